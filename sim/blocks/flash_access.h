// The gigabit and 10 Gb cards' flash access register (FLA) and flash window, shared by every card that puts a
// serial flash part behind them.
//
// FLA: bits 0-3 the bit-banged pins of FlashPins (clock, chip select, data in, data out), bit 4 the request,
// bit 5 the grant (pins moved by a function without it reach nothing and are a violation); bit 30 reads busy while the part is; a write of bit 31 erases the whole part, a write of
// bit 29 the sector numbered in bits 20-28 (the small sector when FLOP's low byte holds the part's small-sector
// opcode, else the large one). The erase bits never read back. While the firmware keeps the flash ("firmware
// keeps": the fourth 10 Gb generation's FLA bit 6) neither the pins nor the erases reach the part.
//
// The window maps the part's bytes into the register BAR, lowest address in the low byte; a write programs its
// bytes only while the card's EEC enables flash writes, else it is ignored and logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spi_flash.h"

namespace sim {

class FlashAccess {
public:
    static constexpr uint32_t PINS = FlashPins::PINS, REQ = FlashPins::REQ, GNT = FlashPins::GNT;
    static constexpr uint32_t SECTOR_ERASE = 0x20000000, BUSY = 0x40000000, CHIP_ERASE = 0x80000000;
    static constexpr uint32_t ERASE = 0xBFF00000;  // sector number, sector erase, chip erase
    static constexpr uint32_t FIRMWARE_KEEPS = 0x40;
    // What a write of the register may change.
    static constexpr uint32_t WRITABLE = PINS | REQ | ERASE;

    FlashAccess(SpiFlash &flash, FlashPins &pins, std::vector<std::string> &log) : flash_(flash), pins_(pins), log_(log) {}

    SpiFlash &flash() { return flash_; }
    // A card whose driver must enable flash writes before it writes: a write while they are disabled is logged as
    // a violation rather than only ignored.
    bool disabled_write_is_violation = false;

    // FLA as `function` reads it.
    uint32_t read(int function, uint32_t value, bool firmware_keeps) const;
    // A write of FLA by `function` (`flop`: the card's FLOP); answers what the register holds afterwards.
    uint32_t write(int function, uint32_t before, uint32_t after, uint32_t flop, bool firmware_keeps);

    // The window: `size` bytes from `address` of the part.
    uint32_t window_read(uint32_t address, unsigned size, bool firmware_keeps) const;
    void window_write(uint32_t address, unsigned size, uint32_t value, bool writes_enabled, bool firmware_keeps);

private:
    SpiFlash &flash_;
    FlashPins &pins_;
    std::vector<std::string> &log_;
};

}  // namespace sim
