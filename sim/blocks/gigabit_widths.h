// The implemented bits of the gigabit controllers' plain set-up registers (from the m109 on, the m111 family
// too): the bits a write stores and a read returns; the others read 0. The registers themselves come from the
// card and its blocks (rings, link, filters); this only narrows what they keep, hooks untouched.
#pragma once

#include <cstdint>

#include "device.h"

namespace sim {

struct RegisterWidth {
    uint32_t offset;
    uint32_t bits;
};

inline constexpr RegisterWidth kGigabitRegisterWidths[] = {
    {0x0038, 0x0000FFFF},  // VLAN ether type
    {0x0170, 0x0000FFFF},  // flow-control refresh timer
    {0x0178, 0xC000FFFF},  // transmit configuration word
    {0x0410, 0x3FFFFFFF},  // transmit inter-packet gap
    {0x2160, 0x8000FFF8},  // receive flow-control thresholds, low and high
    {0x2168, 0x0000FFF8},
    {0x2800, 0xFFFFFFF0},  // receive ring: base (16-byte aligned), length (128-byte units), head, tail, delay
    {0x2808, 0x000FFF80},
    {0x2810, 0x0000FFFF},
    {0x2818, 0x0000FFFF},
    {0x2820, 0x0000FFFF},
    {0x3800, 0xFFFFFFF0},  // transmit ring: the same
    {0x3808, 0x000FFF80},
    {0x3810, 0x0000FFFF},
    {0x3818, 0x0000FFFF},
    {0x3820, 0x0000FFFF},
};

// The m103's, at its own offsets: a second receive ring at 0x0138, the flow-control thresholds swapped (0x0160 the
// high one), the transmit ring at 0x0420; its ring bases keep bits 31:12.
inline constexpr RegisterWidth kM103RegisterWidths[] = {
    {0x0038, 0x0000FFFF}, {0x0110, 0xFFFFF000}, {0x0114, 0xFFFFFFFF}, {0x0118, 0x000FFF80}, {0x0120, 0x0000FFFF},
    {0x0128, 0x0000FFFF}, {0x0138, 0xFFFFF000}, {0x013C, 0xFFFFFFFF}, {0x0140, 0x000FFF80}, {0x0148, 0x0000FFFF},
    {0x0150, 0x0000FFFF}, {0x0160, 0x0000FFF8}, {0x0168, 0x8000FFF8}, {0x0170, 0x0000FFFF}, {0x0178, 0xC000FFFF},
    {0x0408, 0xFFFFFFC0}, {0x040C, 0xFFFFFFFF}, {0x0410, 0x3FFFFFFF}, {0x0420, 0xFFFFF000}, {0x0424, 0xFFFFFFFF},
    {0x0428, 0x000FFF80}, {0x0430, 0x0000FFFF}, {0x0438, 0x0000FFFF}, {0x0440, 0x0000FFFF},
};

// Gives the registers of `widths` their implemented bits (a block's own mask, such as the ring engine's 128-byte
// ring alignment, gives way to the part's); one the card and its blocks did not add is added, stored only.
template <typename Widths> void narrow_registers(RegisterFile &regs, const Widths &widths) {
    for (const RegisterWidth &width : widths) {
        Register *reg = regs.find(width.offset);
        if (reg == nullptr) {
            regs.add({.offset = width.offset, .name = "stored", .writable = width.bits});
            continue;
        }
        reg->writable = width.bits;
        reg->reset &= width.bits;
        regs.poke(width.offset, regs.peek(width.offset) & width.bits);
    }
}

}  // namespace sim
