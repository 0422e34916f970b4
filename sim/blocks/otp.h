// A one-time-programmable memory of 64 dwords behind a controller's registers: the data at `data` + 4i, a lock
// bit per group of two dwords at `locks` + 4g (bit 0), the control register at `control` and the protection
// register at `protection` (bit 0, as the machine file gives it). Programming only sets bits and needs the
// write-enable value in the control register (otherwise the write is ignored and logged as a violation); a
// write to a group whose lock bit is set is ignored. The control register reads ready (bit 0 set, bit 2 clear)
// except for a virtual programming time after each write.
//
// The content is the host file the machine file's "otp" names (256 bytes, little-endian dwords, written through;
// an empty file is filled with zeros), or memory only: zeros, or with "builtin:station" the station address
// 02:A1:E5:07:00:00 in three word records.
//
// Fault switches (read by the card): "otp_never_ready" (the control register never reads ready), "otp_stuck_bit"
// N (bit N of every dword, 0-31, is never programmed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"
#include "image_file.h"

namespace sim {

class Clock;
class RegisterFile;

std::vector<FaultSwitch> otp_fault_switches();

class OtpMemory {
public:
    static constexpr unsigned DWORDS = 64, GROUPS = 32;
    static constexpr uint32_t READY = 0x1, BUSY = 0x4;
    static constexpr uint64_t PROGRAM_NS = 10'000;

    struct Layout {
        uint32_t data = 0, locks = 0, control = 0, protection = 0;
    };

    OtpMemory(Clock &clock, const std::string &path, uint32_t write_enable, std::vector<std::string> &log);
    OtpMemory(const OtpMemory &) = delete;
    OtpMemory &operator=(const OtpMemory &) = delete;

    void gather(const FunctionConfig &function);
    void install(RegisterFile &regs, Layout layout);

    uint32_t dword(unsigned index) const { return index < DWORDS ? dwords_[index] : 0; }
    bool locked(unsigned group) const { return group < GROUPS && locks_[group]; }
    uint64_t programs() const { return programs_; }

private:
    void program(unsigned index, uint32_t value);
    void lock(unsigned group, uint32_t value);
    bool enabled(const char *what);
    uint32_t control_read() const;
    void store();

    Clock &clock_;
    uint32_t write_enable_;
    std::vector<std::string> &log_;
    std::vector<uint8_t> bytes_;
    ImageFile file_;
    std::vector<uint32_t> dwords_;
    bool locks_[GROUPS] = {};
    uint32_t control_ = 0;
    uint64_t busy_until_ = 0, programs_ = 0;
    bool never_ready_ = false;
    int64_t stuck_bit_ = -1;
};

}  // namespace sim
