// A FLSW flash sequencer in front of a serial flash part: three registers a card places where it likes.
//
// Control: a write of opcode (bits 24-27: 0 read, 1 write, 2 erase the 4 KB sector) and byte address (bits
// 0-23) starts a command; bit 28 reads 1 once the sequencer accepted it, bit 29 while the part is busy, bit 30
// when the last operation is done, bit 31 when the sequencer is ready (bits 30 and 31 only with bit 29 clear).
// Count: the burst length in bytes (12 bits). Data: after a read command every read gives the next 32 bits of
// the burst (lowest address in bits 0-7); after a write command every write programs the next 4 bytes (fewer
// at the end of the burst), the part busy for its program time.
//
// Fault switches (read by the card): "flsw_reject" (no command is accepted: bit 28 stays clear, nothing
// happens), "flsw_never_done" (bit 30 never sets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class SpiFlash;

std::vector<FaultSwitch> flsw_fault_switches();

class FlswSequencer {
public:
    static constexpr uint32_t ACCEPTED = 0x10000000, BUSY = 0x20000000, DONE = 0x40000000, READY = 0x80000000;
    static constexpr uint64_t SECTOR_ERASE_NS = 40'000'000;

    FlswSequencer(SpiFlash &flash, std::vector<std::string> &log) : flash_(flash), log_(log) {}

    void gather(const FunctionConfig &function);

    uint32_t read_control() const;
    void write_control(uint32_t value);
    uint32_t read_count() const { return count_; }
    void write_count(uint32_t value) { count_ = value & 0xFFF; }
    uint32_t read_data();
    void write_data(uint32_t value);
    uint64_t commands() const { return commands_; }

private:
    enum class Op { None, Read, Write };

    SpiFlash &flash_;
    std::vector<std::string> &log_;
    bool reject_ = false, never_done_ = false;
    uint32_t control_ = 0;
    uint32_t count_ = 0;
    Op op_ = Op::None;
    uint32_t address_ = 0, left_ = 0;
    uint64_t commands_ = 0;
};

}  // namespace sim
