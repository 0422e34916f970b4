// The built-in NVM image of the simulated 10 Gb adapter, named "builtin:m402-byte-reversed-vpd".
//
// 2048 words of a dual-port M402 card: pointer words 0x03..0x0F hold 0xFFFF (no section) except the LAN MAC
// pointers, word 9 (port 0) naming the section at 0x60 and word 10 (port 1) the one at 0x68, each a length
// word of 3 followed by the port's MAC address. The VPD pointer word 0x2F names the region at word 0x400,
// whose VPD (identifier, VPD-R with PN, EC, SN and RV, VPD-W with V1, END) is stored with the two bytes of
// every word exchanged. Word 0x3F holds the checksum that makes the words and sections sum to 0xBABA.
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

namespace {

constexpr size_t kWords = 2048;
constexpr uint16_t kChecksumWord = 0x3F;
constexpr uint16_t kVpdPointerWord = 0x2F;
constexpr uint16_t kVpdRegion = 0x400;
constexpr uint16_t kLanPointers[2] = {9, 10};
constexpr uint16_t kLanSections[2] = {0x60, 0x68};
constexpr uint8_t kMacBase[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x10};

// Identifier and VPD-R lengths of 1 mod 4 and an odd VPD-W: the layout a save writes back unchanged.
std::vector<uint8_t> Vpd() {
    std::vector<uint8_t> bytes;
    auto text = [&](const char *t) { bytes.insert(bytes.end(), t, t + std::strlen(t)); };
    auto keyword = [&](const char *key, const char *data) {
        text(key);
        bytes.push_back(static_cast<uint8_t>(std::strlen(data)));
        text(data);
    };
    bytes = {0x82, 17, 0};
    text("OSTRAND VALE 10GB");
    bytes.insert(bytes.end(), {0x90, 41, 0});
    keyword("PN", "M402-2KX");
    keyword("EC", "G18786");
    keyword("SN", "021B219E5210");
    text("RV");
    bytes.push_back(3);
    uint8_t sum = 0;
    for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(-sum), 0, 0});
    bytes.insert(bytes.end(), {0x91, 7, 0});
    keyword("V1", "1.02");
    bytes.push_back(0x78);
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    return bytes;
}

}  // namespace

std::vector<uint16_t> m402_byte_reversed_vpd_image() {
    std::vector<uint16_t> words(kWords, 0xFFFF);
    for (uint16_t i = 0; i < 0x40; ++i) words[i] = 0;
    for (uint16_t p = 3; p <= 0x0F; ++p) words[p] = 0xFFFF;
    for (int port = 0; port < 2; ++port) {
        const uint16_t section = kLanSections[port];
        words[kLanPointers[port]] = section;
        words[section] = 3;
        uint8_t mac[6];
        std::memcpy(mac, kMacBase, sizeof mac);
        mac[5] = static_cast<uint8_t>(mac[5] + port);
        for (int k = 0; k < 3; ++k) words[section + 1 + k] = static_cast<uint16_t>(mac[2 * k] | mac[2 * k + 1] << 8);
    }
    words[kVpdPointerWord] = kVpdRegion;
    const std::vector<uint8_t> vpd = Vpd();
    for (size_t k = 0; k < vpd.size() / 2; ++k) {
        // Byte-reversed: the image's byte 2k in the high half of word k.
        words[kVpdRegion + k] = static_cast<uint16_t>(vpd[2 * k] << 8 | vpd[2 * k + 1]);
    }
    uint16_t sum = 0;
    for (uint16_t i = 0; i < kChecksumWord; ++i) sum = static_cast<uint16_t>(sum + words[i]);
    for (uint16_t p = 3; p <= 0x0E; ++p) {
        const uint16_t pointer = words[p];
        if (pointer == 0 || pointer == 0xFFFF || words[pointer] == 0 || words[pointer] == 0xFFFF) continue;
        for (uint16_t k = 1; k <= words[pointer]; ++k) sum = static_cast<uint16_t>(sum + words[pointer + k]);
    }
    words[kChecksumWord] = static_cast<uint16_t>(0xBABA - sum);
    return words;
}

}  // namespace sim
