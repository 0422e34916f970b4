/*
 * Models a register file reached through one control register: a write either stores data or
 * records a read request, and read() derives the answer from the stored request and the time.
 */
#include "interconnect.h"

#include <cstdio>

namespace sim {

namespace {

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

// Mode 2 is kept as 0x0008, already in place for bits 3:2.
InterconnectRegisters::InterconnectRegisters(unsigned mode) : mode_(static_cast<uint16_t>((mode & 0x3) << 2)) {
    reset();
}

void InterconnectRegisters::reset() {
    regs_.fill(0);
    regs_[MODE_REGISTER] = mode_;
    control_ = 0;
    ready_ns_ = 0;
}

void InterconnectRegisters::write(uint32_t value, uint64_t now_ns, bool held, std::vector<std::string> &log) {
    const unsigned number = (value >> NUMBER_SHIFT) & NUMBER_MASK;
    // The violation is only logged; the access still takes effect.
    if (!held) log.push_back("violation interconnect register " + hex(number, 2) + " accessed without its semaphore");
    // Clearing the data bits makes early reads give 0 there and lets read() OR the value in.
    control_ = value & ~0xFFFFu;
    if (value & READ_REQUEST) {
        ready_ns_ = now_ns + READ_NS;
        log.push_back("interconnect read " + hex(number, 2));
        return;
    }
    uint16_t data = static_cast<uint16_t>(value);
    // With mode bits 0x0008, writing 0xFFFF stores 0xFFFB.
    if (number == MODE_REGISTER) data = static_cast<uint16_t>((data & ~MODE_BITS) | mode_);
    regs_[number] = data;
    log.push_back("interconnect write " + hex(number, 2) + " " + hex(data, 4));
}

uint32_t InterconnectRegisters::read(uint64_t now_ns) const {
    if (!(control_ & READ_REQUEST) || now_ns < ready_ns_) return control_;
    return control_ | regs_[(control_ >> NUMBER_SHIFT) & NUMBER_MASK];
}

}  // namespace sim
