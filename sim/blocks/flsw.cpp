/*
 * Turns register accesses into reads, programs and erases of the flash part. A command latches its
 * address and the burst length set beforehand, and the data accesses then advance both. Busy is
 * taken from the flash part on demand, not tracked here.
 */
#include "flsw.h"

#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

std::vector<FaultSwitch> flsw_fault_switches() {
    return {{"flsw_reject", FaultSwitch::Kind::Bool}, {"flsw_never_done", FaultSwitch::Kind::Bool}};
}

void FlswSequencer::gather(const FunctionConfig &function) {
    reject_ |= fault_bool(function, "flsw_reject");
    never_done_ |= fault_bool(function, "flsw_never_done");
}

uint32_t FlswSequencer::read_control() const {
    uint32_t value = control_ & 0x1FFFFFFF;
    if (flash_.busy()) return value | BUSY;
    value |= READY;
    if (!never_done_) value |= DONE;
    return value;
}

void FlswSequencer::write_control(uint32_t value) {
    // The status bits are dropped and the old burst ended first, so a command refused below leaves
    // ACCEPTED clear and no burst open.
    control_ = value & 0x0FFFFFFF;
    op_ = Op::None;
    if (reject_) {
        log_.push_back("flsw rejected " + flash_hex(value, 8));
        return;
    }
    if (flash_.busy()) {
        log_.push_back("violation flsw command " + flash_hex(value, 8) + " while the sequencer is busy");
        return;
    }
    ++commands_;
    const uint32_t opcode = value >> 24 & 0xF;
    address_ = value & 0xFFFFFF;
    // Copied, so a later count write leaves the running burst alone; with a count of 0 reads give
    // all ones.
    left_ = count_;
    switch (opcode) {
        case 0: op_ = Op::Read; break;
        case 1: op_ = Op::Write; break;
        case 2: flash_.erase(address_, 0x1000, SECTOR_ERASE_NS, "flsw"); break;
        default: log_.push_back("flsw unknown opcode " + flash_hex(opcode, 1)); return;
    }
    control_ |= ACCEPTED;
}

uint32_t FlswSequencer::read_data() {
    if (op_ != Op::Read || left_ == 0) return 0xFFFFFFFF;
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(flash_.read(address_ + i)) << (8 * i);
    address_ += 4;
    // A 6-byte burst leaves 2 after the first read; the second still returns four bytes and ends
    // it.
    left_ = left_ > 4 ? left_ - 4 : 0;
    return word;
}

void FlswSequencer::write_data(uint32_t value) {
    if (op_ != Op::Write || left_ == 0) {
        log_.push_back("violation flsw data written without a write command");
        return;
    }
    // Six bytes program as 4, then 2.
    const uint32_t n = left_ < 4 ? left_ : 4;
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    flash_.program(address_, bytes, n, true, "flsw");
    address_ += n;
    left_ -= n;
}

}  // namespace sim
