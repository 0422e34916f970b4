// The reflected CRC-32 tables of the diagnostics library (IEEE 802.3, Castagnoli), built at compile time from
// their polynomials by one rule.
#pragma once

#include <array>

#include "vektypes.h"

namespace toskcrc {

constexpr UINT32 Reflect(UINT32 Value, int Bits) {
    UINT32 result = 0;
    for (int i = 0; i < Bits; ++i) {
        if ((Value >> i) & 1) result |= 1u << (Bits - 1 - i);
    }
    return result;
}
// Entry i: the reflection of the 8-step most-significant-bit-first division of the reflected index.
constexpr UINT32 TableEntry(UINT32 Index, UINT32 Polynomial) {
    UINT32 crc = Reflect(Index & 0xFF, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ Polynomial : crc << 1;
    return Reflect(crc, 32);
}
constexpr std::array<UINT32, 256> MakeTable(UINT32 Polynomial) {
    std::array<UINT32, 256> table{};
    for (UINT32 i = 0; i < 256; ++i) table[i] = TableEntry(i, Polynomial);
    return table;
}
constexpr UINT32 kCastagnoli = 0x1EDC6F41;  // reflected: 0x82F63B78
constexpr UINT32 kIeee8023 = 0x04C11DB7;    // reflected: 0xEDB88320
static_assert(MakeTable(kIeee8023)[1] == 0x77073096u && MakeTable(kIeee8023)[255] == 0x2D02EF8Du);
static_assert(MakeTable(kCastagnoli)[1] == 0xF26B8303u && MakeTable(kCastagnoli)[128] == 0x82F63B78u);

}  // namespace toskcrc
