/*
 * Answers a PHY's 16-bit registers and emulates the byte EEPROM behind them on the virtual clock.
 * MDIO accesses call read_register() and write_register(); the I2C callbacks collect bytes into a
 * register number and a value and end in the same two methods. An EEPROM command takes effect at
 * once, and only its completion is delayed, by a deadline that the status register compares with
 * the clock.
 */
#include "eeprom_phy.h"

#include "clock.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {
constexpr uint16_t REG_ID = 0, REG_RELOAD = 13, REG_VERSION = 34, REG_COMMAND = 0x5005, REG_STATUS = 0x5006,
                   REG_OFFSET = 0x5007, REG_READ_DATA = 0x5008, REG_WRITE_DATA = 0x5009;
}

std::vector<FaultSwitch> eeprom_phy_fault_switches() {
    return {{"phy_eeprom_never_done", FaultSwitch::Kind::Bool},
            {"phy_eeprom_drop_write", FaultSwitch::Kind::Int, 1, INT64_MAX}};
}

EepromPhy::EepromPhy(Clock &clock, size_t eeprom_bytes, std::vector<std::string> &log)
    : clock_(clock), log_(log), eeprom_(eeprom_bytes, 0xFF) {
    registers_[REG_ID] = ID;
    registers_[REG_VERSION] = VERSION;
}

void EepromPhy::gather(const FunctionConfig &function) {
    never_done_ |= fault_bool(function, "phy_eeprom_never_done");
    drop_write_ = fault_int(function, "phy_eeprom_drop_write", drop_write_);
}

uint64_t EepromPhy::writes_of(uint16_t reg) const {
    auto found = write_counts_.find(reg);
    return found == write_counts_.end() ? 0 : found->second;
}

uint16_t EepromPhy::read_register(uint16_t reg) {
    if (reg == REG_STATUS) {
        // Before the first command the status reads done. pending_ stays set afterwards, so the
        // deadline alone decides: a read started at 1,000 ns is done at 101,000 ns.
        const bool done = !pending_ || clock_.now_ns() >= done_at_;
        return done && !never_done_ ? 1 : 0;
    }
    auto found = registers_.find(reg);
    return found == registers_.end() ? 0 : found->second;
}

void EepromPhy::write_register(uint16_t reg, uint16_t value) {
    ++write_counts_[reg];
    // Writes to these registers are counted but not stored.
    if (reg == REG_ID || reg == REG_STATUS || reg == REG_VERSION || reg == REG_READ_DATA) return;
    registers_[reg] = value;
    if (reg == REG_RELOAD && value == 0xDEAD) {
        ++reloads_;
        log_.push_back("phy eeprom reload");
        return;
    }
    if (reg != REG_COMMAND) {
        if (reg < 0x5000) log_.push_back("phy reg " + flash_hex(reg, 4) + " = " + flash_hex(value, 4));
        return;
    }
    // An overlapping command is only logged; it still runs and moves the deadline.
    if (pending_ && clock_.now_ns() < done_at_) {
        log_.push_back("violation phy eeprom command while the last one runs");
    }
    const uint16_t offset = registers_[REG_OFFSET];
    const size_t at = offset % eeprom_.size();
    if (value == 1) {
        registers_[REG_READ_DATA] = eeprom_[at];
        done_at_ = clock_.now_ns() + READ_NS;
    } else if (value == 2) {
        const uint8_t byte = static_cast<uint8_t>(registers_[REG_WRITE_DATA]);
        // The count is 1 at the first write, so a drop_write_ of 0 drops none.
        if (++eeprom_writes_ == drop_write_) {
            log_.push_back("phy eeprom write " + flash_hex(offset, 4) + " dropped");
        } else {
            eeprom_[at] = byte;
            log_.push_back("phy eeprom write " + flash_hex(offset, 4) + " " + flash_hex(byte, 2));
        }
        done_at_ = clock_.now_ns() + WRITE_NS;
    } else {
        return;
    }
    pending_ = true;
}

bool EepromPhy::begin(bool read) {
    if (read) read_index_ = 0;
    return true;
}

bool EepromPhy::write(uint8_t byte) {
    written_.push_back(byte);
    if (written_.size() == 2) pointer_ = static_cast<uint16_t>(written_[0] << 8 | written_[1]);
    // The bytes 12 34 AB CD store 0xABCD in register 0x1234; further bytes before end() are
    // accepted and ignored. pointer_ survives end() for a later read.
    if (written_.size() == 4) write_register(pointer_, static_cast<uint16_t>(written_[2] << 8 | written_[3]));
    return true;
}

uint8_t EepromPhy::read() {
    const uint16_t value = read_register(pointer_);
    return static_cast<uint8_t>(read_index_++ == 0 ? value >> 8 : value);
}

void EepromPhy::end() { written_.clear(); }

}  // namespace sim
