// The NVM images and machine files the programs' end-to-end tests run on: the quad-port gigabit card of the
// repair tool (m144), the dual-port 10 Gb card of the byte-order tool (m402), and cards both only list (m502, the
// m111 family and the m130lan). One builder per card, shared by the scenario tests and the fault sweep.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/nvm_seal.h"

namespace e2e_card_images {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// NVM files hold little-endian 16-bit words.
inline std::string ToFile(const Words &nvm) {
    std::string bytes;
    bytes.reserve(nvm.size() * 2);
    for (uint16_t word : nvm) {
        bytes.push_back(static_cast<char>(word & 0xFF));
        bytes.push_back(static_cast<char>(word >> 8));
    }
    return bytes;
}

using testsupport::Seal;

inline Words FromFile(const std::string &bytes) {
    Words nvm(bytes.size() / 2);
    for (size_t k = 0; k < nvm.size(); ++k) {
        nvm[k] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * k]) | static_cast<uint8_t>(bytes[2 * k + 1]) << 8);
    }
    return nvm;
}

// ---- The quad-port gigabit card (pyrmend) ---------------------------------------------------------------------------

namespace m144 {

constexpr size_t kNvmWords = 4096;
constexpr uint16_t kSections[] = {0x000, 0x080, 0x0C0, 0x100};
constexpr uint16_t kPointerWord = 0x2F;
constexpr uint16_t kRegion = 0x200;
constexpr size_t kRegionWords = 256;
constexpr uint8_t kMac[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};

inline uint16_t SectionSum(const Words &nvm, uint16_t section) {
    uint16_t sum = 0;
    for (uint16_t k = 0; k < 0x40; ++k) sum = static_cast<uint16_t>(sum + nvm[section + k]);
    return sum;
}

struct NvmLayout {
    uint16_t pointer = kRegion;
    uint16_t fill = 0xFFFF;  // the region's words not covered by `vpd`
    Bytes vpd;
};

// 4096 words: the four LAN sections (port p's address kMac + p), each sealed to 0xBABA at its word 0x3F, the
// VPD pointer word and the region at 0x200 holding `vpd`, the rest 0xFFFF.
inline Words MakeNvm(const NvmLayout &layout) {
    Words nvm(kNvmWords, 0xFFFF);
    for (uint16_t port = 0; port < 4; ++port) {
        const uint16_t section = kSections[port];
        std::fill(nvm.begin() + section, nvm.begin() + section + 0x40, 0);
        for (uint16_t k = 0; k < 3; ++k) {
            nvm[section + k] = static_cast<uint16_t>(kMac[2 * k] | kMac[2 * k + 1] << 8);
        }
        nvm[section + 2] = static_cast<uint16_t>(nvm[section + 2] + (port << 8));
        nvm[section + 0x10] = static_cast<uint16_t>(0x0100 * port + 0x21);
    }
    nvm[kPointerWord] = layout.pointer;
    std::fill(nvm.begin() + kRegion, nvm.begin() + kRegion + kRegionWords, layout.fill);
    for (size_t k = 0; k < layout.vpd.size(); ++k) {
        uint16_t &word = nvm[kRegion + k / 2];
        if (k % 2 == 0) word = static_cast<uint16_t>((word & 0xFF00) | layout.vpd[k]);
        else word = static_cast<uint16_t>((word & 0x00FF) | layout.vpd[k] << 8);
    }
    testsupport::SealSections(nvm, kSections);
    return nvm;
}

// A machine of the card's ports (functions 0 to 3 of bus 3) sharing nvm.bin; `faults` is the body of the
// first listed port's "faults" object, `top` further top-level keys (each followed by a comma).
// `first` more keys of the first listed port (each preceded by a comma).
inline std::string Machine(const std::vector<int> &ports, const std::string &faults = "", const std::string &top = "",
                           const std::string &first = "") {
    std::string functions;
    for (int port : ports) {
        functions += std::string(functions.empty() ? "" : ", ") + R"({"location": "0000:03:00.)" +
                     std::to_string(port) +
                     R"(", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4",)"
                     R"( "model": "m144", "nvm": "nvm.bin")" +
                     (functions.empty() && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") +
                     (functions.empty() ? first : "") + "}";
    }
    return "{" + top + "\"functions\": [" + functions + "]}";
}

}  // namespace m144

// ---- The dual-port 10 Gb card (pyrswap) -----------------------------------------------------------------------------

namespace m402 {

constexpr size_t kNvmWords = 2048;
constexpr uint16_t kVpdPointerWord = 0x2F;
constexpr uint16_t kVpdRegion = 0x400;
constexpr uint16_t kChecksumWord = 0x3F;
constexpr uint16_t kLanPointerPort0 = 9;
constexpr uint16_t kLanPointerPort1 = 10;
constexpr uint16_t kLanSectionPort0 = 0x60;
constexpr uint16_t kLanSectionPort1 = 0x68;

inline uint16_t Swap(uint16_t Word) { return static_cast<uint16_t>(Word << 8 | Word >> 8); }

// The NVM checksum: word 0x3F makes words 0x00..0x3F and the sections of pointer words 0x03..0x0E sum to 0xBABA.
inline uint16_t Checksum(const Words &Nvm) {
    return testsupport::SealWord(Nvm, kChecksumWord, testsupport::kM402SealPointers);
}

// A VPD image already laid out by the second edition's rules (identifier and VPD-R lengths 1 mod 4, VPD-W
// odd), so a save of it writes these very bytes: identifier, PN, EC, SN, RV, one VPD-W keyword, END.
inline Bytes VpdBytes() {
    Bytes bytes;
    auto text = [&](const char *Text) { bytes.insert(bytes.end(), Text, Text + std::strlen(Text)); };
    auto keyword = [&](const char *Key, const char *Data) {
        text(Key);
        bytes.push_back(static_cast<uint8_t>(std::strlen(Data)));
        text(Data);
    };
    const char *identifier = "OSTRAND VALE 10GB";  // 17
    bytes = {0x82, 17, 0};
    text(identifier);
    bytes.insert(bytes.end(), {0x90, 41, 0});
    keyword("PN", "M402-2KX");      // 11
    keyword("EC", "G18786");        // 9
    keyword("SN", "0123456789AB");  // 15
    text("RV");                     // 6 with its three data bytes: 41
    bytes.push_back(3);
    const size_t checksumAt = bytes.size();
    bytes.insert(bytes.end(), {0, 0, 0});
    uint8_t sum = 0;
    for (size_t i = 0; i < checksumAt; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[checksumAt] = static_cast<uint8_t>(-sum);
    bytes.insert(bytes.end(), {0x91, 7, 0});
    keyword("V1", "1.02");  // 7
    bytes.push_back(0x78);
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    return bytes;
}

inline Words VpdWords() {
    const Bytes bytes = VpdBytes();
    Words words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return words;
}

// A 2048-word NVM: LAN MAC sections for both ports, no other sections, the VPD region at 0x400 (its words
// given, the rest 0xFFFF), and a correct checksum.
inline Words MakeNvm(const Words &Region, uint16_t Pointer = kVpdRegion) {
    Words nvm(kNvmWords, 0xFFFF);
    for (size_t i = 0; i < 0x40; ++i) nvm[i] = 0;
    for (size_t p = 3; p <= 0x0F; ++p) nvm[p] = 0xFFFF;
    nvm[kLanPointerPort0] = kLanSectionPort0;
    nvm[kLanPointerPort1] = kLanSectionPort1;
    const uint16_t macs[2][3] = {{0x1B02, 0x3C21, 0x5A4D}, {0x1B02, 0x3C21, 0x5B4D}};
    for (int port = 0; port < 2; ++port) {
        const uint16_t section = port == 0 ? kLanSectionPort0 : kLanSectionPort1;
        nvm[section] = 3;
        for (int i = 0; i < 3; ++i) nvm[section + 1 + i] = macs[port][i];
    }
    nvm[kVpdPointerWord] = Pointer;
    std::copy(Region.begin(), Region.end(), nvm.begin() + kVpdRegion);
    nvm[kChecksumWord] = Checksum(nvm);
    return nvm;
}

inline Words Reversed(Words Region) {
    for (uint16_t &word : Region) word = Swap(word);
    return Region;
}

// One function of the adapter: the target's ids, the model, the card's NVM file and its fault switches.
inline std::string Function(const std::string &Location, const std::string &Faults = "",
                            const std::string &SubDevice = "0xD85B") {
    std::string text = R"({"location": ")" + Location +
                       R"(", "vendor": "0xC41A", "device": "0x4A9C", "subsystem_vendor": "0xE6B9", "subsystem_device": ")" +
                       SubDevice + R"(", "model": "m402", "nvm": "nvm.bin")";
    if (!Faults.empty()) text += R"(, "faults": )" + Faults;
    return text + "}";
}

inline std::string Machine(const std::vector<std::string> &Functions) {
    std::string text = R"({"functions": [)";
    for (size_t i = 0; i < Functions.size(); ++i) text += (i == 0 ? "" : ", ") + Functions[i];
    return text + "]}";
}

inline std::string Card(const std::string &Faults = "") {
    return Machine({Function("0000:03:00.0", Faults), Function("0000:03:00.1", Faults)});
}

}  // namespace m402

// ---- The 40 Gb card (listed by both programs) ----------------------------------------------------------------------

namespace m502 {

// A shadow RAM of 2048 words: the map and structure versions, and the LAN table the EMP settings (word 0x48)
// point to, four words a function, holding 02:A7:E5:40:00:1f for function f. The file's bytes.
inline std::string ShadowRam() {
    Words words(2048);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x4000 + i);
    words[0x29] = 0x2020;
    words[0x2B] = 0x2001;
    words[0x48] = 0x120;
    words[0x138] = 0x10;  // the table at 0x138 + 0x10 + 1
    for (uint16_t f = 0; f < 2; ++f) {
        words[0x149 + 4 * f] = 0xA702;
        words[0x14A + 4 * f] = 0x40E5;
        words[0x14B + 4 * f] = static_cast<uint16_t>(0x1000 | f << 8);
    }
    return ToFile(words);
}

}  // namespace m502

// ---- The m111 family and the m130lan (listed by both programs) -----------------------------------------------------

namespace m111 {

constexpr size_t kNvmWords = 512;       // an SPI part with 16 address bits
constexpr size_t kSmallNvmWords = 256;  // one with 8 address bits

// Words 0x00-0x3F sealed to 0xBABA at word 0x3F, the station address 02:A1:E5:07:00:00, the rest 0xFFFF.
inline Words MakeNvm(size_t words = kNvmWords) {
    Words nvm(words, 0xFFFF);
    std::fill(nvm.begin(), nvm.begin() + 0x40, 0);
    nvm[0] = 0xA102;
    nvm[1] = 0x07E5;
    Seal(nvm, 0x3F);
    return nvm;
}

inline bool ChecksumHolds(const Words &nvm) {
    uint16_t sum = 0;
    for (size_t k = 0; k <= 0x3F; ++k) sum = static_cast<uint16_t>(sum + nvm[k]);
    return sum == 0xBABA;
}

// A two-port card of `model` sharing "nvm.bin" ("variant" when not empty); `faults` go to port 0, `top` is the
// machine's top-level keys, each followed by a comma.
inline std::string Machine(const std::string &model, const std::string &device, const std::string &variant,
                           const std::string &faults, const std::string &top) {
    std::string functions;
    for (int f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:07:00.)" + std::to_string(f) +
                     R"(", "vendor": "C41A", "device": ")" + device + R"(", "model": ")" + model +
                     R"(", "nvm": "nvm.bin")" + (variant.empty() ? "" : R"(, "variant": ")" + variant + "\"") +
                     (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
    }
    return "{" + top + R"("functions": [)" + functions + "]}";
}

}  // namespace m111

// ---- The third- and fourth-generation 10 Gb cards (listed by both programs) ---------------------------------------

namespace m403 {

constexpr size_t kFlashWords = 0x20000 / 2;  // the "family128k" part
constexpr size_t kShadowWords = 4096;        // bank 0, marked valid by bits 7:6 of its word 0

// The flash image of a two-port card: in bank 0 a shadow RAM whose LAN sections (pointer words 9 and 10) hold
// 02:1B:21:9E:<Fifth>:20 and :21, every other pointer unused; the rest of the part erased.
inline Words Flash(uint8_t Fifth) {
    Words flash(kFlashWords, 0xFFFF);
    for (size_t i = 0; i < kShadowWords; ++i) flash[i] = static_cast<uint16_t>(0x1000 + i * 7);
    flash[0] = 0x0040;
    for (size_t p = 0x02; p <= 0x0F; ++p) flash[p] = 0xFFFF;
    flash[0x27] = 0xFFFF;  // no SAN addresses
    for (uint16_t port = 0; port < 2; ++port) {
        const uint16_t section = static_cast<uint16_t>(0x60 + 8 * port);
        flash[0x09 + port] = section;
        flash[section] = 3;
        flash[section + 1] = 0x1B02;
        flash[section + 2] = 0x9E21;
        flash[section + 3] = static_cast<uint16_t>((0x20 + port) << 8 | Fifth);
    }
    return flash;
}

}  // namespace m403

}  // namespace e2e_card_images
