// NVM images the simulator builds in memory, named by "nvm": "builtin:<name>" in a machine file.
//
// "m144-placeholder-serial": 4096 words of a quad-port M144 card. The four LAN sections (words 0x000, 0x080,
// 0x0C0, 0x100; 0x40 words each) hold their port's MAC address in their first three words and end with the
// checksum word that makes the section sum to 0xBABA; word 0x12 of each section carries the signature 01 in its
// bits 15:14 that marks a configured image. The VPD pointer word 0x2F names the region at word
// 0x200, which holds a VPD that parses but whose serial number is the factory placeholder "~ZQ-SER--~".
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvm.h"

namespace sim {

namespace {

constexpr size_t kWords = 4096;
constexpr uint16_t kSections[] = {0x000, 0x080, 0x0C0, 0x100};
constexpr uint16_t kSectionWords = 0x40;
constexpr uint16_t kVpdPointerWord = 0x2F;
constexpr uint16_t kSignatureWord = 0x12, kSignature = 0x4000;
constexpr uint16_t kVpdRegion = 0x200;
constexpr uint8_t kMacBase[6] = {0x02, 0x36, 0x9F, 0x4E, 0x0C, 0x70};

// A small VPD image: identifier string, VPD-R with PN, EC, SN and RV, VPD-W with V1, END.
std::vector<uint8_t> PlaceholderVpd() {
    std::vector<uint8_t> bytes;
    auto item = [&](uint8_t tag, size_t length) {
        bytes.push_back(tag);
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
    };
    auto keyword = [&](const char *key, const char *text) {
        bytes.push_back(static_cast<uint8_t>(key[0]));
        bytes.push_back(static_cast<uint8_t>(key[1]));
        bytes.push_back(static_cast<uint8_t>(std::strlen(text)));
        bytes.insert(bytes.end(), text, text + std::strlen(text));
    };
    const char name[] = "ZQ Ethernet 1Gb 4-port 428KTB Adapter";
    item(0x82, std::strlen(name));
    bytes.insert(bytes.end(), name, name + std::strlen(name));
    const char *pn = "730941-118", *ec = "B-2817", *sn = "~ZQ-SER--~";
    item(0x90, (3 + std::strlen(pn)) + (3 + std::strlen(ec)) + (3 + std::strlen(sn)) + 4);
    keyword("PN", pn);
    keyword("EC", ec);
    keyword("SN", sn);
    bytes.push_back('R');
    bytes.push_back('V');
    bytes.push_back(1);
    uint8_t sum = 0;
    for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
    bytes.push_back(static_cast<uint8_t>(-sum));
    const char *v1 = "1.0.02";
    item(0x91, 3 + std::strlen(v1));
    keyword("V1", v1);
    bytes.push_back(0x78);
    if (bytes.size() % 2) bytes.push_back(0xFF);
    return bytes;
}

std::vector<uint16_t> M144PlaceholderSerial() {
    std::vector<uint16_t> words(kWords, 0xFFFF);
    for (uint16_t port = 0; port < 4; ++port) {
        const uint16_t section = kSections[port];
        for (uint16_t k = 0; k < kSectionWords; ++k) words[section + k] = 0x0000;
        uint8_t mac[6];
        std::memcpy(mac, kMacBase, sizeof mac);
        mac[5] = static_cast<uint8_t>(mac[5] + port);
        for (uint16_t k = 0; k < 3; ++k) words[section + k] = static_cast<uint16_t>(mac[2 * k] | mac[2 * k + 1] << 8);
        words[section + kSignatureWord] = kSignature;
    }
    words[kVpdPointerWord] = kVpdRegion;
    const std::vector<uint8_t> vpd = PlaceholderVpd();
    for (size_t k = 0; k < vpd.size() / 2; ++k) {
        words[kVpdRegion + k] = static_cast<uint16_t>(vpd[2 * k] | vpd[2 * k + 1] << 8);
    }
    for (uint16_t section : kSections) {
        uint16_t sum = 0;
        for (uint16_t k = 0; k < kSectionWords - 1; ++k) sum = static_cast<uint16_t>(sum + words[section + k]);
        words[section + kSectionWords - 1] = static_cast<uint16_t>(0xBABA - sum);
    }
    return words;
}

}  // namespace

// nvm_images_m402.cpp
std::vector<uint16_t> m402_byte_reversed_vpd_image();
// m901.cpp
std::vector<uint16_t> m901_dual_image();

std::vector<uint16_t> builtin_nvm_image(const std::string &name) {
    if (name == "m144-placeholder-serial") return M144PlaceholderSerial();
    if (name == "m402-byte-reversed-vpd") return m402_byte_reversed_vpd_image();
    if (name == "m901-dual") return m901_dual_image();
    throw std::runtime_error("no built-in NVM image \"" + name +
                             "\" (known: m144-placeholder-serial, m402-byte-reversed-vpd, m901-dual)");
}

}  // namespace sim
