// Two-wire devices around a dual-port SFP+ retimer, as the SoC-x SFP card carries them.
//
// - `Retimer`: the retimer's two-byte registers (the combined protocol of `I2cRegister16`). After power-on or a
//   reset it reads its global id MSB (0x181) as 1 and its eFuse status (0x5001) bit 0 as loaded; everything else,
//   the scratch register 2 the port drivers share among them, reads 0. Its reset line is held low: it answers
//   nothing; released, it restarts and answers again `BOOT_NS` of virtual time later with the power-on values
//   ("retimer reset" in the log). `eeprom_fails` leaves the eFuse status at 0 after each restart. With `eeprom`
//   set, the registers of the configuration EEPROM behind it (sim/blocks/eeprom_phy.h: 0 the id, 13, 17, 20, 34,
//   0x5005-0x5009) are that block's.
// - `PortExpander`: an 8-bit port expander: register 0 the input levels, 1 the outputs (0xFF at power-on), 2 the
//   polarity, 3 the direction (1 input, 0xFF at power-on), each behind an 8-bit pointer as `I2cMemory`. A pin is
//   driven when its direction bit is 0, pulled high otherwise; `on_pins` hears every change of the levels.
// - `I2cMux`: one bus address leading to one of several devices, chosen by `select` at each start; nothing
//   answers where the chosen branch is empty.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "i2c.h"

namespace sim {

class Clock;
class EepromPhy;

class Retimer : public I2cRegister16 {
public:
    static constexpr uint16_t GLOBAL_ID_MSB = 0x181, EFUSE_STATUS = 0x5001, SCRATCH = 2;
    static constexpr uint64_t BOOT_NS = 100'000'000;

    Retimer(Clock &clock, std::vector<std::string> &log);

    bool begin(bool read) override;
    // The reset line: false holds the retimer in reset; its release restarts it.
    void set_reset_line(bool high);
    unsigned resets() const { return resets_; }
    bool eeprom_fails = false;
    EepromPhy *eeprom = nullptr;  // the configuration EEPROM's registers, or none

protected:
    uint16_t load(uint16_t reg) override;
    void store(uint16_t reg, uint16_t value) override;

private:
    void power_on();
    Clock &clock_;
    std::vector<std::string> &log_;
    bool line_high_ = true;
    uint64_t ready_at_ = 0;
    unsigned resets_ = 0;
};

class PortExpander : public I2cMemory {
public:
    static constexpr uint8_t INPUT = 0, OUTPUT = 1, POLARITY = 2, CONFIG = 3;
    PortExpander();

    bool write(uint8_t byte) override;
    uint8_t read() override;
    // The pins as they are: driven outputs, the rest pulled high.
    uint8_t levels() const;
    std::function<void(uint8_t before, uint8_t after)> on_pins = nullptr;

private:
    uint8_t levels_ = 0xFF;
};

class I2cMux : public I2cDevice {
public:
    I2cMux(std::function<unsigned()> select) : select_(std::move(select)) {}
    std::array<I2cDevice *, 2> branches{};

    bool begin(bool read) override;
    bool write(uint8_t byte) override { return current_ != nullptr && current_->write(byte); }
    uint8_t read() override { return current_ != nullptr ? current_->read() : 0xFF; }
    void end() override;
    uint64_t stretch_ns() const override { return current_ != nullptr ? current_->stretch_ns() : 0; }

private:
    std::function<unsigned()> select_;
    I2cDevice *current_ = nullptr;
};

}  // namespace sim
