/*
 * Carries out register accesses that a host starts through a control and a data register. A
 * control write records the command and its end time, a data write before completion turns the
 * access into a write, and the first control read at or after the end time completes it. No timer
 * runs, so an access stays pending until the control register is polled. The direct read() and
 * write() use the same register map and hooks without the busy time.
 */
#include "side_band.h"

#include <cstdio>

#include "clock.h"
#include "device.h"

namespace sim {

namespace {
std::string line(const char *what, uint32_t type, uint32_t address, uint32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "sb %s %u 0x%05X 0x%08X", what, type, address, value);
    return text;
}
}  // namespace

void SideBand::install(RegisterFile &regs, uint32_t control, uint32_t data, std::function<bool()> permitted) {
    regs.add({.offset = control, .name = "SB_CTRL", .writable = 0xFFFFFFFF,
              .on_read = [this, control, data](RegisterFile &file, uint32_t) { return control_read(file, control, data); },
              .on_write = [this, control, permitted](RegisterFile &file, uint32_t, uint32_t after) {
                  if (permitted && !permitted()) log_.push_back("violation side band without SW_FW_SYNC bits 0x6");
                  if (pending_) log_.push_back("violation side band written while busy");
                  pending_ = true;
                  // Each control write starts out as a read and drops data given for an unfinished
                  // access, so the data must follow the control write.
                  write_ = false;
                  command_ = after & ~BUSY;
                  done_ns_ = clock_.now_ns() + ACCESS_NS;
                  file.poke(control, command_ | BUSY);
              }});
    regs.add({.offset = data, .name = "SB_DATA", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  if (pending_) {
                      write_ = true;
                      value_ = after;
                  }
              }});
}

uint32_t SideBand::control_read(RegisterFile &regs, uint32_t control, uint32_t data) {
    if (pending_ && !faults.stuck && clock_.now_ns() >= done_ns_) finish(regs, control, data);
    return regs.peek(control);
}

void SideBand::finish(RegisterFile &regs, uint32_t control, uint32_t data) {
    pending_ = false;
    const uint32_t type = command_ >> 28, address = command_ & 0x0FFFFFFF;
    const uint32_t status = command_;
    if (faults.error) {
        log_.push_back(line(write_ ? "write error" : "read error", type, address, 0));
        // The busy bit is already out of `status`; the error bits and code OR 0x5C0000 into it,
        // and neither the data register nor the register map changes.
        regs.poke(control, status | ERROR_BITS | ERROR_CODE << 20);
        return;
    }
    if (write_) {
        log_.push_back(line("write", type, address, value_));
        write(type, address, value_);
    } else {
        const uint32_t value = read(type, address);
        log_.push_back(line("read", type, address, value));
        regs.poke(data, value);
    }
    regs.poke(control, status);
}

uint32_t SideBand::read(uint32_t type, uint32_t address) {
    const auto found = registers_.find(key(type, address));
    const uint32_t value = found == registers_.end() ? 0u : found->second;
    return on_read ? on_read(type, address, value) : value;
}

void SideBand::write(uint32_t type, uint32_t address, uint32_t value) {
    uint32_t &slot = registers_[key(type, address)];
    const uint32_t before = slot;
    slot = value;
    // Runs after the value is stored, so a hook that reads the register back finds the new value.
    // A register not yet in the map reports 0 as its old value.
    if (on_write) on_write(type, address, before, value);
}

}  // namespace sim
