#include "retimer.h"

#include "clock.h"

namespace sim {

Retimer::Retimer(Clock &clock, std::vector<std::string> &log) : clock_(clock), log_(log) { power_on(); }

void Retimer::power_on() {
    registers().clear();
    registers()[GLOBAL_ID_MSB] = 1;
    registers()[EFUSE_STATUS] = eeprom_fails ? 0 : 1;
}

bool Retimer::begin(bool read) {
    if (!line_high_ || clock_.now_ns() < ready_at_) return false;
    return I2cRegister16::begin(read);
}

void Retimer::set_reset_line(bool high) {
    if (high == line_high_) return;
    line_high_ = high;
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
    return static_cast<uint8_t>(config | (bytes()[OUTPUT] & ~config));
}

bool PortExpander::write(uint8_t byte) {
    const uint8_t input = bytes()[INPUT];
    const bool ack = I2cMemory::write(byte);
    bytes()[INPUT] = input;  // the input register follows the pins, not the master
    const uint8_t now = levels();
    if (now != levels_) {
        const uint8_t before = levels_;
        levels_ = now;
        bytes()[INPUT] = now;
        if (on_pins) on_pins(before, now);
    }
    return ack;
}

uint8_t PortExpander::read() {
    bytes()[INPUT] = static_cast<uint8_t>(levels() ^ bytes()[POLARITY]);
    return I2cMemory::read();
}

bool I2cMux::begin(bool read) {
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
