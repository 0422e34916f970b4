// The MAC-to-PHY interconnect's register file behind a gigabit MAC's interconnect control/status register
// (0x0034): 32 registers of 16 bits. A write with bit 21 clear stores bits 15:0 in the register numbered by bits
// 20:16; a write with bit 21 (read request) asks for that register, whose value appears in bits 15:0 of the control
// register 2 virtual microseconds later (reads before then give 0 there). Register 0x1F bits 3:2 hold the
// interconnect's MDIO mode, which writes do not change. Every access is logged; an access while the function does
// not hold the interconnect's software/firmware bit is a violation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class InterconnectRegisters {
public:
    static constexpr uint32_t NUMBER_SHIFT = 16, NUMBER_MASK = 0x1F, READ_REQUEST = 0x00200000;
    static constexpr uint64_t READ_NS = 2'000;
    static constexpr unsigned MODE_REGISTER = 0x1F;
    static constexpr uint16_t MODE_BITS = 0x000C;

    // `mode`: the value of register 0x1F bits 3:2 (0 to 3).
    explicit InterconnectRegisters(unsigned mode);

    // A write of the control register at `now_ns`; `held`: the function holds the interconnect's bit.
    void write(uint32_t value, uint64_t now_ns, bool held, std::vector<std::string> &log);
    // The control register as read at `now_ns`.
    uint32_t read(uint64_t now_ns) const;

    uint16_t peek(unsigned number) const { return regs_[number & NUMBER_MASK]; }
    // Every register back to its reset value (0; register 0x1F keeps its mode bits).
    void reset();

private:
    std::array<uint16_t, 32> regs_{};
    uint16_t mode_ = 0;
    uint32_t control_ = 0;
    uint64_t ready_ns_ = 0;
};

}  // namespace sim
