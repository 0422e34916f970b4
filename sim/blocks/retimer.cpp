/*
 * Models three two-wire devices on their base classes' protocols. The retimer refuses starts while
 * in reset or booting, and otherwise serves registers from its own map or the EEPROM block. The
 * expander recomputes its pin levels after each written byte. The mux picks a branch at a start
 * and forwards to it until `end`.
 */
#include "retimer.h"

#include "clock.h"
#include "eeprom_phy.h"

namespace sim {

Retimer::Retimer(Clock &clock, std::vector<std::string> &log) : clock_(clock), log_(log) { power_on(); }

void Retimer::power_on() {
    registers().clear();
    registers()[GLOBAL_ID_MSB] = 1;
    // Sampled here only, so a changed `eeprom_fails` shows after the next reset release.
    registers()[EFUSE_STATUS] = eeprom_fails ? 0 : 1;
}

bool Retimer::begin(bool read) {
    if (!line_high_ || clock_.now_ns() < ready_at_) return false;
    return I2cRegister16::begin(read);
}

namespace {
// The registers of the configuration EEPROM's interface.
bool eeprom_register(uint16_t reg) {
    return reg == 0 || reg == 13 || reg == 17 || reg == 20 || reg == 34 || (reg >= 0x5005 && reg <= 0x5009);
}
}  // namespace

uint16_t Retimer::load(uint16_t reg) {
    if (eeprom != nullptr && eeprom_register(reg)) return eeprom->read_register(reg);
    return I2cRegister16::load(reg);
}

void Retimer::store(uint16_t reg, uint16_t value) {
    if (eeprom != nullptr && eeprom_register(reg)) {
        eeprom->write_register(reg, value);
        return;
    }
    I2cRegister16::store(reg, value);
}

void Retimer::set_reset_line(bool high) {
    if (high == line_high_) return;
    line_high_ = high;
    // The falling edge only silences the device; registers reload and the boot wait starts on
    // release.
    if (!high) return;
    ++resets_;
    power_on();
    ready_at_ = clock_.now_ns() + BOOT_NS;
    log_.push_back("retimer reset");
}

PortExpander::PortExpander() {
    bytes()[OUTPUT] = 0xFF;
    bytes()[CONFIG] = 0xFF;
    bytes()[INPUT] = levels();
    levels_ = levels();
}

uint8_t PortExpander::levels() const {
    const uint8_t config = bytes()[CONFIG];
    // CONFIG 0xFE with OUTPUT 0x00 gives 0xFE: pin 0 driven low, the rest pulled high.
    return static_cast<uint8_t>(config | (bytes()[OUTPUT] & ~config));
}

bool PortExpander::write(uint8_t byte) {
    const uint8_t input = bytes()[INPUT];
    const bool ack = I2cMemory::write(byte);
    bytes()[INPUT] = input;  // the input register follows the pins, not the master
    const uint8_t now = levels();
    if (now != levels_) {
        const uint8_t before = levels_;
        // Updated before the callback, so a write made from `on_pins` compares against the new
        // levels.
        levels_ = now;
        bytes()[INPUT] = now;
        if (on_pins) on_pins(before, now);
    }
    return ack;
}

uint8_t PortExpander::read() {
    // Polarity affects reads only: levels 0xFE with POLARITY 0x01 read 0xFF, while `on_pins` gets
    // raw levels.
    bytes()[INPUT] = static_cast<uint8_t>(levels() ^ bytes()[POLARITY]);
    return I2cMemory::read();
}

bool I2cMux::begin(bool read) {
    // A repeated start without `end` keeps its branch, even if the selection has changed.
    if (current_ == nullptr) {
        const unsigned branch = select_();
        current_ = branch < branches.size() ? branches[branch] : nullptr;
    }
    return current_ != nullptr && current_->begin(read);
}

void I2cMux::end() {
    if (current_ != nullptr) current_->end();
    current_ = nullptr;
}

}  // namespace sim
