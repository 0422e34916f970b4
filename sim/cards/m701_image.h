// The built-in flash content of the "m701" card ("builtin:m701-flash"), header-only so that tests that run the
// programs as processes can write it to a file: a base configuration at 0 (bank A in use, image version 02.03.1,
// ETrack id 0x80000A51), the serial-numbers module at 0x1000 (PEP p's address 02:00:00:07:01:p in the entry at
// 8 + 8 p, serial data at 92), the switch configuration at 0x2000, banks A and B (8 KB each) at 0x10000 and
// 0x20000, every checksum valid; the rest erased.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

namespace m701_detail {

// The built-in flash: base configuration, serial numbers, switch configuration, banks A and B.
inline constexpr uint32_t kSerial = 0x1000, kSwitchConfig = 0x2000, kBankA = 0x10000, kBankB = 0x20000;

inline uint16_t module_sum(const std::vector<uint8_t> &bytes, uint32_t from, uint32_t count, int64_t skip) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int64_t>(i) == skip || static_cast<int64_t>(i) == skip + 1) continue;
        sum = static_cast<uint16_t>(sum + bytes[from + i]);
    }
    return static_cast<uint16_t>(sum - 0x4546);
}
inline void put16(std::vector<uint8_t> &bytes, uint32_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void put24(std::vector<uint8_t> &bytes, uint32_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 16);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    bytes[at + 2] = static_cast<uint8_t>(value);
}

}  // namespace m701_detail

inline std::vector<uint8_t> m701_flash_image(uint32_t size) {
    using namespace m701_detail;
    std::vector<uint8_t> bytes(size, 0xFF);
    std::fill(bytes.begin(), bytes.begin() + 4096, 0);
    put24(bytes, 1, kBankA);                               // the bank in use
    bytes[5] = 0x01, bytes[6] = 0x02, bytes[7] = 0x03;    // image version 02.03.1
    bytes[11] = 0;                                         // bank A in use
    bytes[12] = 1, put24(bytes, 13, kSerial);
    bytes[16] = 1, put24(bytes, 17, kSwitchConfig);
    bytes[20] = 2, put24(bytes, 21, kBankA);
    bytes[24] = 2, put24(bytes, 25, kBankB);
    const uint32_t etrack = 0x80000A51;
    for (unsigned i = 0; i < 4; ++i) bytes[84 + i] = static_cast<uint8_t>(etrack >> (8 * i));
    // Serial numbers: PEP p's entry at 8 + 8p, its address 02:00:00:07:01:p (bytes 4-6, then 1-3 of the entry).
    std::fill(bytes.begin() + kSerial, bytes.begin() + kSerial + 4096, 0);
    for (uint32_t p = 0; p < 9; ++p) {
        const uint32_t e = kSerial + 8 + 8 * p;
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x07, 0x01, static_cast<uint8_t>(p)};
        bytes[e + 4] = mac[0], bytes[e + 5] = mac[1], bytes[e + 6] = mac[2];
        bytes[e + 1] = mac[3], bytes[e + 2] = mac[4], bytes[e + 3] = mac[5];
    }
    const char serial[] = "M701-SN-000417";
    std::copy(serial, serial + sizeof serial - 1, bytes.begin() + kSerial + 92);
    put16(bytes, kSerial + 4094, module_sum(bytes, kSerial, 4096, 4094));
    for (uint32_t i = 8; i < 4096; ++i) bytes[kSwitchConfig + i] = static_cast<uint8_t>(i * 7);
    put16(bytes, kSwitchConfig + 4, module_sum(bytes, kSwitchConfig, 4096, 4));
    for (uint32_t i = 0; i < 0x2000; ++i) bytes[kBankA + i] = static_cast<uint8_t>(0xA0 ^ i ^ (i >> 8));
    for (uint32_t i = 0; i < 0x2000; ++i) bytes[kBankB + i] = static_cast<uint8_t>(0xB0 ^ (i * 3));
    const uint16_t base = module_sum(bytes, 0, 126, -2), bank = module_sum(bytes, kBankA, 0x2000, -2);
    put16(bytes, 126, static_cast<uint16_t>(base + bank + 0x4546));
    return bytes;
}

}  // namespace sim
