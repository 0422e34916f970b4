// A parallel (byte-wide) flash part behind a flash window: JEDEC-style command cycles written as bytes to the
// window, one part per programming family, each a row of parallel_chips() (its id, size, page size and
// times); the behaviour is one class for all of them.
//
// Byte-cycle parts (toggle-polled and page parts): a command is 0xAA at 0x5555, 0x55 at 0x2AAA, then the
// command byte at 0x5555: 0x90 id mode (byte 0 reads the maker, byte 1 the device), 0xF0 back to reading,
// 0xA0 program (toggle-polled: the next write stores one byte; page parts: the bytes written next are loaded
// into one page and programmed together once software pauses, that is at its next read or at a write 20
// microseconds or more after the last load), 0x80 erase set-up followed by a second prefix and 0x10 (chip
// erase). Two-command parts take single writes at any address: 0x40 then the data byte programs it, 0xC0
// program verify, 0x20 twice erases the chip, 0xA0 erase verify, 0x90 id mode, 0xF0 or 0xFF reading.
// While the part is busy every read answers with bit 6 toggled from the read before (DQ6); a write while busy
// is a violation and is ignored. Programs only clear bits.
//
// Fault switch: "parallel_weak_byte" offset (programs never change the byte at that offset).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"
#include "device_model.h"
#include "block_hooks.h"

namespace sim {

class Clock;

struct ParallelChip {
    enum class Family { TwoCommand, TogglePolled, Page };
    std::string name;
    uint16_t id = 0;  // maker << 8 | device
    Family family = Family::TogglePolled;
    uint32_t size = 0;
    uint32_t page = 0;  // bytes of a page (page parts)
    uint64_t byte_ns = 20'000, page_ns = 5'000'000, erase_ns = 100'000'000;
};

// One part per family, in order, then the larger toggle-polled part; find by name (null when unknown).
const std::vector<ParallelChip> &parallel_chips();
const ParallelChip *find_parallel_chip(const std::string &name);
// parallel_flash_part_names(), for the machine parser: declared in block_hooks.h.
std::vector<FaultSwitch> parallel_fault_switches();

class ParallelFlash {
public:
    // `image` names the host file that holds the content (written through); empty: held in memory, erased.
    ParallelFlash(Clock &clock, const ParallelChip &chip, const std::string &image, std::vector<std::string> &log);
    ~ParallelFlash();
    ParallelFlash(const ParallelFlash &) = delete;
    ParallelFlash &operator=(const ParallelFlash &) = delete;

    void gather(const FunctionConfig &function);
    const ParallelChip &chip() const { return chip_; }
    uint32_t size() const { return chip_.size; }
    uint8_t peek(uint32_t address) const { return bytes_[address % chip_.size]; }
    bool busy() const;
    uint64_t bus_writes() const { return bus_writes_; }

    // A byte read and a byte write of the window.
    uint8_t read(uint32_t address);
    void write(uint32_t address, uint8_t value);

private:
    enum class State { Read, Prefix1, Prefix2, Program, PageLoad, EraseSetup, ErasePrefix1, ErasePrefix2, Id,
                       TwoProgram, TwoErase };

    void store(uint32_t address, uint8_t value);
    void erase_chip();
    void commit_page();
    void byte_cycle(uint32_t address, uint8_t value);
    void two_command(uint32_t address, uint8_t value);

    Clock &clock_;
    ParallelChip chip_;
    std::vector<std::string> &log_;
    std::vector<uint8_t> bytes_;
    ImageFile file_;  // after bytes_, which it fills
    int64_t weak_byte_ = -1;
    State state_ = State::Read;
    bool id_mode_ = false;
    uint64_t busy_until_ = 0;
    uint8_t toggle_ = 0;
    uint64_t bus_writes_ = 0;
    // The page being loaded.
    std::vector<std::pair<uint32_t, uint8_t>> page_;
    uint64_t last_load_ns_ = 0;
};

}  // namespace sim
