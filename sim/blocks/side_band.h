// The side band of the fourth generation's SoC cards: the internal PHY's registers behind a control and a data
// register. A control write (register address in bits 27:0, device type in 31:28) starts an access that keeps
// bit 31 (busy) set for a virtual time; a data write while it is busy makes the access a write, else the data
// register reads the register's value once it ends. The register file holds every device type's registers by
// address; the same registers serve the SoC-a firmware's side-band command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Clock;
class RegisterFile;

class SideBand {
public:
    static constexpr uint32_t BUSY = 0x80000000;
    static constexpr uint32_t ERROR_BITS = 0xC0000, ERROR_CODE = 0x05;  // bits 19:18, code in 27:20
    static constexpr uint64_t ACCESS_NS = 20'000;

    struct Faults {
        bool stuck = false;  // busy never clears
        bool error = false;  // every access ends with the error bits and no data
    };

    SideBand(Clock &clock, std::vector<std::string> &log) : clock_(clock), log_(log) {}
    SideBand(const SideBand &) = delete;
    SideBand &operator=(const SideBand &) = delete;

    // Adds the control and data registers to `regs`; `permitted` tells whether the host holds what the
    // access needs (a control write without it is a violation in the log).
    void install(RegisterFile &regs, uint32_t control, uint32_t data, std::function<bool()> permitted);

    // The registers, as the firmware reaches them (no busy time) and as tests look at them.
    uint32_t read(uint32_t type, uint32_t address);
    void write(uint32_t type, uint32_t address, uint32_t value);
    // A register's value as reset leaves it.
    void preset(uint32_t type, uint32_t address, uint32_t value) { registers_[key(type, address)] = value; }
    // Called after every write of a register (type, address, value before, value after).
    std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)> on_write;
    // Called before a register is read; may change the value the read sees.
    std::function<uint32_t(uint32_t, uint32_t, uint32_t)> on_read;

    Faults faults;

private:
    static uint64_t key(uint32_t type, uint32_t address) { return static_cast<uint64_t>(type) << 32 | address; }
    uint32_t control_read(RegisterFile &regs, uint32_t control, uint32_t data);
    void finish(RegisterFile &regs, uint32_t control, uint32_t data);

    Clock &clock_;
    std::vector<std::string> &log_;
    std::map<uint64_t, uint32_t> registers_;
    bool pending_ = false, write_ = false;
    uint32_t command_ = 0, value_ = 0;
    uint64_t done_ns_ = 0;
};

}  // namespace sim
