// Packet-buffer memory of a function: dwords the MAC keeps frames in, reached by the driver's diagnostics
// through a window of a BAR (dword i at window offset 4i).
//
//     PacketBuffer pb(64 * 1024, log);
//     pb.gather(function);                       // its fault switches
//     pb.write(index, value); pb.read(index);
//
// Fault switches: "pb_stuck_bit": N (bit N mod 32 of dword N / 32 always reads 1) and "pb_wrong_once": N (the
// first read of dword N after it was written returns the complement of what it holds; reads after that are
// right). Log lines: "pb stuck bit <bit> of dword 0x<index>" (the first time a stuck bit shows),
// "pb dword 0x<index> read wrong once", and "violation pb access 0x<index> past the end".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class RegisterFile;

class PacketBuffer {
public:
    PacketBuffer(uint32_t bytes, std::vector<std::string> &log) : dwords_(bytes / 4, 0), log_(log) {}

    static std::vector<FaultSwitch> fault_switches();
    void gather(const FunctionConfig &function);

    uint32_t size_bytes() const { return static_cast<uint32_t>(dwords_.size() * 4); }
    uint32_t read(uint32_t index);
    void write(uint32_t index, uint32_t value);
    // The stored dword without faults or logging.
    uint32_t peek(uint32_t index) const { return index < dwords_.size() ? dwords_[index] : 0; }
    uint64_t reads() const { return reads_; }
    uint64_t writes() const { return writes_; }

    int64_t stuck_bit = -1;   // dword * 32 + bit, -1 none
    int64_t wrong_once = -1;  // dword index, -1 none

private:
    std::vector<uint32_t> dwords_;
    std::vector<std::string> &log_;
    uint64_t reads_ = 0, writes_ = 0;
    bool wrong_pending_ = false;
    bool stuck_logged_ = false;
};

// ---- line windows: a packet buffer reached a line at a time (the 10 Gb cards' 0x3600/0xC600 windows). The access
// register names a line: its byte address is (value AND address_mask) / address_scale, aligned down to the line;
// a written bit 30 loads the line into the data registers, a written bit 31 stores them into it. A line past the
// buffer's end is the buffer's "violation pb access ..." line. An ECC control register (`ecc`), read/write, 0 at
// start: while its bit 0 is set a loaded line reads as zeros; stores go through unchanged.
struct PacketBufferLineWindow {
    static constexpr uint32_t READ_LINE = 0x40000000, WRITE_LINE = 0x80000000;
    uint32_t access = 0, data = 0;  // the access register and the first data register
    uint32_t line_bytes = 16;       // bytes per line, one data register per dword
    uint32_t address_mask = 0x7FFF0;
    uint32_t address_scale = 1;     // 2: the access register counts half bytes (the second generation's transmit)
    uint32_t ecc = 0;               // the buffer's ECC control register (0: none): while its bit 0 is set, a line
                                    // loads as zeros (the data words are taken for check bits)

    void install(RegisterFile &regs, PacketBuffer &buffer) const;
};
// ---- end of line windows

}  // namespace sim
