/*
 * Models one-time-programmable memory behind device registers. The constructor loads the content
 * into `bytes_` and `dwords_`, and `install()` connects the registers to it. A data or lock write
 * goes through `enabled()`, which needs the write-enable value in the control register first, and
 * then starts a busy period that the driver polls through the same register. Programming can only
 * set bits, and a locked group refuses further changes. `dwords_` answers reads, while `bytes_`
 * mirrors it for the backing file, so the two must change together.
 */
#include "otp.h"

#include <cstdio>
#include <stdexcept>

#include "clock.h"
#include "device.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::vector<FaultSwitch> otp_fault_switches() {
    return {{"otp_never_ready", FaultSwitch::Kind::Bool}, {"otp_stuck_bit", FaultSwitch::Kind::Int, 0, 31}};
}

namespace {

// The built-in content: the station address 02:A1:E5:07:00:00 in three word records.
const std::string BUILTIN_STATION = "builtin:station";
// Any other path yields zeros here; the constructor rejects unknown built-in names.
std::vector<uint8_t> builtin_bytes(const std::string &path) {
    std::vector<uint8_t> bytes(4 * OtpMemory::DWORDS, 0);
    if (path != BUILTIN_STATION) return bytes;
    const uint16_t words[3] = {0xA102, 0x07E5, 0x0000};
    for (uint32_t i = 0; i < 3; ++i) {
        // The word goes in the upper half, its index from bit 9, and bit 0 is set: i = 1 gives
        // 0x07E50201, stored low byte first as 01 02 E5 07.
        const uint32_t record = static_cast<uint32_t>(words[i]) << 16 | i << 9 | 1;
        for (uint32_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(record >> (8 * b));
    }
    return bytes;
}

}  // namespace

OtpMemory::OtpMemory(Clock &clock, const std::string &path, uint32_t write_enable, std::vector<std::string> &log)
    : clock_(clock), write_enable_(write_enable), log_(log), bytes_(builtin_bytes(path)),
      file_(path.rfind("builtin:", 0) == 0 ? std::string() : path, bytes_, "otp"), dwords_(DWORDS) {
    if (path.rfind("builtin:", 0) == 0 && path != BUILTIN_STATION)
        throw std::runtime_error("unknown built-in OTP \"" + path + "\" (\"" + BUILTIN_STATION + "\")");
    // Little-endian, matching `program()`. The top byte is widened to unsigned before its shift,
    // since a value of 0x80 or more would reach the sign bit of an int.
    for (unsigned i = 0; i < DWORDS; ++i)
        dwords_[i] = static_cast<uint32_t>(bytes_[4 * i] | bytes_[4 * i + 1] << 8 | bytes_[4 * i + 2] << 16 |
                                           static_cast<uint32_t>(bytes_[4 * i + 3]) << 24);
}

void OtpMemory::gather(const FunctionConfig &function) {
    never_ready_ |= fault_bool(function, "otp_never_ready");
    // The fallback of -1 means no stuck bit, so a function without the switch leaves an earlier
    // setting in place.
    const int64_t stuck = fault_int(function, "otp_stuck_bit", -1);
    if (stuck >= 0) stuck_bit_ = stuck;
}

// The handlers capture `this`, so the object must stay at its address for as long as the registers
// are used.
void OtpMemory::install(RegisterFile &regs, Layout layout) {
    for (unsigned i = 0; i < DWORDS; ++i) {
        regs.add({.offset = layout.data + 4 * i, .name = "OTP_DATA", .writable = 0xFFFFFFFF,
                  .on_read = [this, i](RegisterFile &, uint32_t) { return dwords_[i]; },
                  .on_write = [this, i](RegisterFile &, uint32_t, uint32_t after) { program(i, after); }});
    }
    for (unsigned g = 0; g < GROUPS; ++g) {
        regs.add({.offset = layout.locks + 4 * g, .name = "OTP_LOCK", .writable = 0xFFFFFFFF,
                  .on_read = [this, g](RegisterFile &, uint32_t) { return locks_[g] ? 1u : 0u; },
                  .on_write = [this, g](RegisterFile &, uint32_t, uint32_t after) { lock(g, after); }});
    }
    // Reads return the ready or busy status, not the value last written.
    regs.add({.offset = layout.control, .name = "OTP_CONTROL", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return control_read(); },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  control_ = after;
                  log_.push_back("otp control " + hex32(after));
              }});
    regs.add({.offset = layout.protection, .name = "OTP_PROTECTION"});
}

uint32_t OtpMemory::control_read() const {
    if (never_ready_ || clock_.now_ns() < busy_until_) return BUSY;
    return READY;
}

bool OtpMemory::enabled(const char *what) {
    // The whole register must match, and it stays enabled for later writes until control is
    // written with something else.
    if (control_ == write_enable_) return true;
    log_.push_back(std::string("violation OTP ") + what + " programmed without the write enable");
    return false;
}

void OtpMemory::program(unsigned index, uint32_t value) {
    if (!enabled("dword")) return;
    // Set before the lock test, so a write to a locked group also takes the programming time and
    // is counted.
    busy_until_ = clock_.now_ns() + PROGRAM_NS;
    ++programs_;
    // Two dwords share a lock: dwords 6 and 7 belong to group 3.
    if (locks_[index / 2]) {
        log_.push_back("otp write " + std::to_string(index) + " ignored: group locked");
        return;
    }
    // The stuck bit is removed from the new value only, so it keeps its stored state. With 0x05
    // stored, writing 0x0A gives 0x0F, or 0x0D if bit 1 is stuck.
    if (stuck_bit_ >= 0) value &= ~(1u << stuck_bit_);
    dwords_[index] |= value;
    log_.push_back("otp write " + std::to_string(index) + " " + hex32(dwords_[index]));
    for (unsigned b = 0; b < 4; ++b) bytes_[4 * index + b] = static_cast<uint8_t>(dwords_[index] >> (8 * b));
    file_.write(bytes_, 4 * index, 4);
}

void OtpMemory::lock(unsigned group, uint32_t value) {
    if (!enabled("lock bit")) return;
    busy_until_ = clock_.now_ns() + PROGRAM_NS;
    ++programs_;
    // Writing 0 does not unlock, and locking twice changes nothing, yet both have already cost a
    // busy period.
    if ((value & 1) == 0 || locks_[group]) return;
    locks_[group] = true;
    log_.push_back("otp lock " + std::to_string(group));
}

}  // namespace sim
