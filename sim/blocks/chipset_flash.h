// The flash controller of the chipset LAN cards: a small register window in front of the platform's serial
// flash part (sim/blocks/spi_flash.h), whose image holds a flash descriptor and the gigabit region with the two
// NVM banks. Hardware sequencing runs one read, write or erase cycle of up to four bytes at a linear address.
//
// Window (byte offsets):
//   0x00  region: bits 12:0 first 4 KB sector of the gigabit region, bits 28:16 the last (read only)
//   0x04  status (16 bits): bit 0 cycle done, bit 1 cycle error, bit 2 direct-access error (the three cleared by
//         writing 1), bits 4:3 erase block code, bit 5 cycle in progress, bit 14 flash descriptor valid
//   0x06  control (16 bits): bit 0 go, bits 2:1 kind (00 read, 10 write, 11 erase), bits 9:8 byte count - 1
//   0x08  address (24 bits used);  0x10 data (the cycle's first dword)
//   0x90  software sequencing: byte 0 status (bit 0 in progress, bit 2 done, bit 3 error; 2 and 3 cleared by
//         writing 1), bits 31:8 control (bit 1 go, bit 2 prefix opcode first, bit 3 which prefix (0 the low
//         byte of 0x94, 1 the high), bits 6:4 menu entry, bits 13:8 data bytes - 1, bit 14 data)
//   0x94  prefix opcodes, 0x96 opcode types, 0x98/0x9C the opcode menu (eight opcodes, entry 0 lowest)
// A software-sequenced cycle runs the prefix opcode when control bit 2 asks for it (0x06 write enable, 0x50 the
// SST status-write enable), then the menu entry's opcode on the part: the read-id opcodes 0x90, 0xAB, 0x15 and
// 0x9F (the id's bytes in turn, 0xFF where the part does not answer), read 0x03, status read 0x05, program 0x02
// (or the part's own), the part's small and large erase at the address, status write 0x01 (the data register's
// low byte: clearing the protection bits unprotects a part that came up protected), 0x04, 0x06 and 0x50. As on
// the part's pins, a program or erase needs the write enable latch (without it the part ignores the cycle,
// which still completes, and the log calls it a violation) and a status write needs the latch or, on SST
// parts, 0x50 (without them it is ignored and logged). A protected part ignores programs and erases
// likewise (the cycle completes). The part is ready again when its cycle ends.
// A cycle takes virtual time: done (with error when it failed) reads set once it has run; a stuck cycle stays in progress for
// good and leaves the part untouched. The access log records each cycle;
// violations: a cycle started while one runs, a write or erase outside the gigabit region, an access other than
// 32 bits on a window that takes dwords only (the status's own 16-bit read at 0x04 excepted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spi_flash.h"

namespace sim {

class Clock;

class ChipsetFlash {
public:
    struct Config {
        uint32_t region_base = 0, region_limit = 1;  // 4 KB sectors
        unsigned erase_block = 1;                    // 0: 256 bytes, 1: 4 KB, 2: 8 KB, 3: 64 KB
        bool dword_only = false;                      // but the 16-bit read of the status at 0x04
        bool descriptor_valid = true;
        uint32_t region_from_zero = 0;  // bytes: the gigabit region lies at the part's start, whatever 0x00 reads
    };
    struct Faults {
        int64_t cycle_error = 0;  // the N-th cycle (from 1) ends in error
        int64_t stuck_from = 0;   // from the N-th cycle (from 1) on, a cycle never runs nor finishes (0: never)
    };
    static constexpr uint16_t DONE = 0x1, ERROR = 0x2, DAE = 0x4, IN_PROGRESS = 0x20, DESCRIPTOR_VALID = 0x4000;
    static constexpr uint64_t READ_NS = 2'000, WRITE_NS = 10'000, ERASE_NS = 1'000'000;

    ChipsetFlash(Clock &clock, SpiFlash &flash, Config config, Faults faults, std::vector<std::string> &log)
        : clock_(clock), flash_(flash), config_(config), faults_(faults), log_(log) {}

    uint32_t read(uint32_t offset, unsigned size);
    void write(uint32_t offset, unsigned size, uint32_t value);

    uint32_t region_register() const { return config_.region_base | config_.region_limit << 16; }
    uint64_t cycles() const { return cycles_; }

private:
    uint16_t status();
    uint8_t sw_status();
    void sw_start(uint32_t control);
    void start(uint16_t control);
    bool in_region(uint32_t address, uint32_t count) const;
    bool sticks();
    uint32_t dword(uint32_t offset);
    void store(uint32_t offset, uint32_t value);

    Clock &clock_;
    SpiFlash &flash_;
    Config config_;
    Faults faults_;
    std::vector<std::string> &log_;
    uint16_t status_ = 0, control_ = 0;
    uint32_t address_ = 0;
    uint32_t data_[16] = {};
    // As the platform firmware leaves them: prefixes 0x06 and 0x50, opcode types 0xFA6F, the menu 0x01 0x02 0x03
    // 0x04 0x05, read id 0x9F, erases 0x20 and 0xD8.
    uint32_t swseq_[4] = {0, 0xFA6F5006, 0x04030201, 0xD8209F05};
    bool running_ = false, result_error_ = false, stuck_ = false;
    uint64_t ready_ns_ = 0;
    uint8_t sw_flags_ = 0;
    bool sw_running_ = false, sw_error_ = false;
    uint64_t sw_ready_ns_ = 0;
    uint64_t cycles_ = 0;
};

}  // namespace sim
