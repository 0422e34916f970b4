// The flash image of an "m801" card as the tests and benchmarks build it (plain data, no simulator needed):
// two 64 KB Shadow RAM banks at 0 and 0x10000, of which one is valid (bits 7:6 of its first byte 01), the
// NVM module (pointer word 0x42, size word 0x43) and the option ROM (0x44, 0x45), the rest erased. sim/README.md
// ("m801") describes the layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace sim::m801 {

inline constexpr uint32_t BANK_BYTES = 0x10000, SR_WORDS = BANK_BYTES / 2, MODULE_UNIT = 4096;
inline constexpr uint16_t NVM_POINTER = 0x8020, NVM_UNITS = 4;   // the NVM module at 0x20000, 16 KB
inline constexpr uint16_t OROM_POINTER = 0x8028, OROM_UNITS = 2;  // the option ROM at 0x28000, 8 KB
inline constexpr uint16_t PBA_BLOCK = 0x1E0;

struct ImageLayout {
    uint32_t bytes = 0x40000;  // a power of two, 128 KB to 16 MB
    unsigned valid_bank = 0;   // 0 or 1; the other bank's first byte reads 0x80 (not valid)
    uint16_t nvm_version = 0x1234, map_version = 0x2010;
    uint32_t etrack = 0x80001234;
    bool seal = true;  // word 0x3F the checksum
};

// The checksum of a Shadow RAM: word 0x3F excluded, the 512-word areas at words 0x2F and 0x3E skipped.
inline uint16_t checksum(const std::vector<uint16_t> &w) {
    const uint32_t p1 = w[0x2F], p2 = w[0x3E];
    uint16_t sum = 0;
    for (uint32_t i = 0; i < w.size(); ++i) {
        if (i == 0x3F || (i >= p1 && i < p1 + 512) || (i >= p2 && i < p2 + 512)) continue;
        sum = static_cast<uint16_t>(sum + w[i]);
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

// The valid bank's words: 0x4000 + index, then words 0-2 the address 42:A7:E5:80:01:00 (its first byte the
// bank's control byte), the version words, the ETrack id, the excluded areas (0x2F = 0x400, 0x3E = 0x600), the
// part number "VK8010-001" at PBA_BLOCK (flags 0x15 = 0xFAFA), the module pointers and sizes.
inline std::vector<uint16_t> shadow_ram(const ImageLayout &layout = {}) {
    std::vector<uint16_t> w(SR_WORDS);
    for (uint32_t i = 0; i < SR_WORDS; ++i) w[i] = static_cast<uint16_t>(0x4000 + i);
    w[0] = 0xA742;
    w[1] = 0x80E5;
    w[2] = 0x0001;
    w[0x15] = 0xFAFA;
    w[0x16] = PBA_BLOCK;
    w[0x18] = layout.nvm_version;
    w[0x29] = layout.map_version;
    w[0x2D] = static_cast<uint16_t>(layout.etrack);
    w[0x2E] = static_cast<uint16_t>(layout.etrack >> 16);
    w[0x2F] = 0x400;
    w[0x3E] = 0x600;
    w[0x42] = NVM_POINTER;
    w[0x43] = NVM_UNITS;
    w[0x44] = OROM_POINTER;
    w[0x45] = OROM_UNITS;
    const char pba[] = "VK8010-001";
    w[PBA_BLOCK] = 6;
    for (uint32_t i = 0; i < 5; ++i) w[PBA_BLOCK + 1 + i] = static_cast<uint16_t>(pba[2 * i] << 8 | pba[2 * i + 1]);
    if (layout.seal) w[0x3F] = checksum(w);
    return w;
}

// The whole flash: the valid bank, the other bank's control byte 0x80, module bytes (module m, byte i:
// m ^ i), the rest 0xFF.
inline std::vector<uint8_t> flash_image(const ImageLayout &layout = {}) {
    std::vector<uint8_t> bytes(layout.bytes, 0xFF);
    const std::vector<uint16_t> sr = shadow_ram(layout);
    const uint32_t valid = layout.valid_bank * BANK_BYTES, other = (1 - layout.valid_bank) * BANK_BYTES;
    std::memcpy(bytes.data() + valid, sr.data(), BANK_BYTES);
    bytes[other] = 0x80;
    for (const auto &[pointer, units, tag] : {std::tuple{NVM_POINTER, NVM_UNITS, 13}, std::tuple{OROM_POINTER, OROM_UNITS, 7}}) {
        const uint32_t base = (pointer & 0x7FFFu) * MODULE_UNIT;
        for (uint32_t i = 0; i < units * MODULE_UNIT && base + i < bytes.size(); ++i)
            bytes[base + i] = static_cast<uint8_t>(tag ^ i);
    }
    return bytes;
}

}  // namespace sim::m801
