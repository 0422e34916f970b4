// The port-side registers of the "m502"/"m503" cards beside the admin queue: the MDIO master in front of the
// card's PHYs (a clause-45 PHY per port with its LED registers, a clause-22 PHY), the PHY address table, the
// GPIO LED pins, the core reset, the partition-mode and function-count registers, the transmit pre-queue
// disable, the filter-control registers, the sideband fabric and the blocks the register self-test walks. sim/README.md ("m502")
// lists registers and keys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clause45_phy.h"
#include "eeprom_phy.h"
#include "ejk_phy.h"
#include "i2c.h"
#include "machine.h"
#include "mdio_phy.h"
#include "nvr_flash.h"
#include "spi_flash.h"

namespace sim {

class RegisterFile;

// The two-byte register device of the combined protocol on port 0 of the m502/m503: a write is answered by a
// read of 0xFF (taken), and the clock is held low for `stretch` after each byte.
class CombinedDevice : public I2cRegister16 {
public:
    bool begin(bool read) override;
    uint8_t read() override;
    uint64_t stretch_ns() const override { return stretch; }
    uint64_t stretch = 0;
    unsigned forced_reads = 0;                  // the next N reads answer `forced` instead
    std::array<uint8_t, 3> forced{0xBA, 0xDA, 0xBD};  // value high, value low, checksum
    unsigned reads_started = 0;

private:
    size_t seen_writes_ = 0;
    bool write_answer_ = false;
    size_t forced_index_ = 0;
    bool forcing_ = false;
};

// The Cortina-kind PHY with its EEPROM (sim/blocks/eeprom_phy.h) reached by the combined protocol: its registers
// stand behind the device's; `before_access` runs before each of its register reads and writes.
class CombinedPhy : public CombinedDevice {
public:
    explicit CombinedPhy(EepromPhy &phy) : phy_(phy) {}
    std::function<void()> before_access;

protected:
    uint16_t load(uint16_t reg) override;
    void store(uint16_t reg, uint16_t value) override;

private:
    EepromPhy &phy_;
};

class M502Port {
public:
    static constexpr uint32_t MSCA = 0x8818C, MSRWD = 0x8819C, PHY_TABLE = 0x881C0, GPIO = 0x88100;
    static constexpr uint32_t CORE_RESET = 0xB8190, MFP_MODE = 0xBE4C0, FUNC_COUNT = 0x1C0AB4, PXE = 0x12A500;
    static constexpr uint32_t TXPRE_QDIS = 0xE6500, FILTER_CONTROL = 0x1C0AC0, FCOE_LIMIT = 0xC20D0;
    static constexpr uint32_t ULD = 0xB6008, ULD_CORE_DONE = 0x8;
    static constexpr uint32_t QALLOC = 0x1C0400, TXPRE_SET_DISABLE = 0x40000000, TXPRE_CLEAR_DISABLE = 0x80000000;
    static constexpr unsigned PHY22_ADDRESS = 16;  // the clause-22 PHY; port p's clause-45 PHY is at p + 1
    static constexpr uint64_t CORE_RESET_NS = 200'000'000, CORE_RESET_SLOW_NS = 60'000'000'000;
    // The sideband fabric: a command (register bits 15:0, port parity bit 16, target bits 30:28) and a data
    // register; each access keeps the command's busy bit 31 set for SB_BUSY_NS, errors show in bits 19:18.
    static constexpr uint32_t SB_COMMAND = 0xBE708, SB_DATA = 0xBE70C, SB_BUSY = 0x80000000, SB_ERROR = 0x000C0000;
    static constexpr uint64_t SB_BUSY_NS = 20'000;
    // Port p's I2C command engine (I2C_CMD + 4p: data 15:0, offset 23:16, device select 26:24 for address
    // 0x50 + select, bit 27 read, bit 29 ready, bit 31 error) on its bus, and its parameter register (bit 8: the
    // bus belongs to the pins, the engine refuses). The PHY-ID EEPROM of the m503 sits at 0x54.
    static constexpr uint32_t I2C_CMD = 0x881E0, I2C_PARAMS = 0x881AC, I2C_SOFTWARE = 0x100;
    static constexpr uint32_t I2C_READY = 0x20000000, I2C_ERROR = 0x80000000, I2C_READ = 0x08000000;
    static constexpr uint64_t I2C_BYTE_NS = 25'000;  // a byte and its acknowledge at 400 kHz, rounded up
    static constexpr uint8_t PHY_ID_NVM = 0x54;
    // Port 0's pins in its parameter register: bit 8 software control, 9 clock out, 10 data out, 11 data
    // released, 12 data in, 13 clock released, 14 clock in; 0xB612C reads to flush a write. The combined
    // device sits at 0x58 (address byte 0xB0).
    static constexpr uint32_t PIN_CLK_OUT = 0x200, PIN_DATA_OUT = 0x400, PIN_DATA_OFF = 0x800, PIN_DATA_IN = 0x1000;
    static constexpr uint32_t PIN_CLK_OFF = 0x2000, PIN_CLK_IN = 0x4000, FLUSH = 0xB612C;
    static constexpr uint8_t COMBINED_DEVICE = 0x58;
    // The Cortina-kind PHY answers the combined protocol at 0x5F (address byte 0xBE) on port 0; its EEPROM holds
    // 64 KB.
    static constexpr uint8_t CORTINA_PHY = 0x5F;
    static constexpr size_t CORTINA_EEPROM_BYTES = 0x10000;

    M502Port(Clock &clock, std::vector<std::string> &log);
    // Reads the card's keys from one of its functions (a key on any function acts on the card).
    void gather(const FunctionConfig &function);
    // Adds the registers to a function's BAR 0; `reset` is called with the trigger bits GLGEN_RTRIG was written
    // with (bit 0 core, bit 1 global, bit 2 EMP reset).
    void attach(RegisterFile &regs, uint32_t function, std::function<void(uint32_t trigger)> reset);

    Clause45Phy &phy45(unsigned port) { return *phy45_[port & 3]; }
    // The Aquantia-kind PHY's flash (behind the third PHY address), null on other cards.
    NvrFlash *nvr() { return nvr_.get(); }
    SpiFlash *phy_flash() { return phy_flash_.get(); }
    static constexpr unsigned FLASH_PHY = 2;  // the PHY of the third address (PHY address 3)
    Clause22Phy &phy22() { return *phy22_; }
    I2cBus &i2c(unsigned port) { return i2c_[port & 3]; }
    CombinedDevice &combined() { return combined_; }
    // The Cortina-kind PHY and its combined-protocol face, null on other cards.
    EepromPhy *eeprom_phy() { return eeprom_phy_.get(); }
    // The Ejk PHY of a port (on its clause-45 PHY), null on other cards.
    EjkPhy *ejk(unsigned port) { return ejk_[port & 3].get(); }
    // The Ejk PHY's reset pins: GPIO 16 (ports 0-1) and 17 (ports 2-3), their status and command registers.
    static constexpr uint32_t GPIO_STATUS = 0x8817C, GPIO_COMMAND = 0x88184, EJK_RESET_PIN = 16;
    CombinedPhy *combined_phy() { return combined_phy_.get(); }
    // Where a port's PHY loops frames back: its system side (the Aquantia kind's PHY loopback, the Ejk PMA
    // loopback), the Ejk PCS, or its line side (the Aquantia kind's external loopback); None: it passes them.
    enum class PhyLoop { None, Phy, Pcs, External };
    PhyLoop phy_loop(unsigned port) const;
    // A frame of `bytes` passing port p's Ejk PHY (nothing without one): counted in the counter block of the link
    // speed (the firmware's speed bits: 100 Mb the 0xB010 block, 10 and 25 Gb the 0xA010 block, others none).
    void ejk_count(unsigned port, bool transmit, uint8_t link_speed, size_t bytes);
    // Whether port p's Ejk PHY loops frames from the line back to it (its line loopback).
    bool ejk_line_loopback(unsigned port) const;
    // Every write to a GPIO pin of an LED, at its virtual time: the pin and the value written.
    struct LedChange {
        uint64_t ns;
        uint32_t pin, value;
    };
    const std::vector<LedChange> &led_changes() const { return led_changes_; }
    // A register of the sideband fabric: target 0-7, register 0-0xFFFF (0 until written).
    uint32_t sideband(uint32_t target, uint32_t reg) const {
        const auto found = sideband_.find(target << 16 | reg);
        return found == sideband_.end() ? 0 : found->second;
    }

private:
    Clock &clock_;
    std::vector<std::string> &log_;
    std::unique_ptr<Clause45Phy> phy45_[4];
    std::unique_ptr<Clause22Phy> phy22_;
    unsigned phy22_address_ = PHY22_ADDRESS;  // the 1000BASE-T id's PHY answers at its port's address instead
    std::unique_ptr<SpiFlash> phy_flash_;
    std::unique_ptr<NvrFlash> nvr_;
    MdioBus mdio_;
    bool mfp_mode_ = false, core_reset_slow_ = false;
    uint32_t function_count_ = 2;
    std::vector<std::pair<uint32_t, uint32_t>> stuck_;  // "reg_stuck": (offset, bits)
    std::map<uint32_t, uint32_t> sideband_;  // target << 16 | register -> value
    uint32_t sb_command_ = 0, sb_data_ = 0;
    uint64_t sb_busy_until_ns_ = 0;
    bool kwtp_stuck_ = false, kwtp_error_ = false, sb_written_ = true;
    // "phy_loopback_never" (earlier "phy_loopback_stuck"): the PHY's loopback bits take no effect.
    bool phy_loopback_stuck_ = false;
    unsigned phy_loopback(const Clause45Phy &phy) const;
    I2cBus i2c_[4];
    std::unique_ptr<I2cMemory> module_a0_[4], module_a2_[4], phy_id_nvm_;
    uint32_t i2c_command_[4] = {};
    uint64_t i2c_ready_at_[4] = {};
    bool i2c_engine_stuck_ = false;
    CombinedDevice combined_;
    std::unique_ptr<EepromPhy> eeprom_phy_;
    std::unique_ptr<CombinedPhy> combined_phy_;
    std::unique_ptr<EjkPhy> ejk_[4];
    bool copper_registers_ = false;  // the Aquantia kind's identifier and test registers are on the PHYs
    bool gpio_reset_unconfigured_ = false;
    bool led_pin_function_ = false;  // "led_pin_function": the LED pins carry the LED function (bits 9:7 001)
    std::vector<LedChange> led_changes_;
    uint32_t gpio_status_ = 0x30000;  // pins 16 and 17 high
    std::unique_ptr<I2cPins> pins_;
};

}  // namespace sim
