/*
 * Turns accesses to the flash register and the flash window into pin moves, erases, reads and
 * programming of one shared flash part. Each entry point first checks whether the firmware keeps
 * the flash, and in that case leaves the part's contents and pins alone.
 */
#include "flash_access.h"

namespace sim {

uint32_t FlashAccess::read(int function, uint32_t value, bool firmware_keeps) const {
    if (firmware_keeps)  // no pins; busy still follows the part the firmware drives
        return (value & ~(BUSY | GNT | FlashPins::SO)) | FIRMWARE_KEEPS | (flash_.busy() ? BUSY : 0u);
    // Busy is taken from the part and not from the stored register value, so a stale bit cannot
    // show.
    value = pins_.read(flash_, function, value & ~BUSY);
    if (flash_.busy()) value |= BUSY;
    return value;
}

uint32_t FlashAccess::write(int function, uint32_t before, uint32_t after, uint32_t flop, bool firmware_keeps) {
    if (firmware_keeps) return after & ~ERASE;  // neither the pins nor the erase reach the part
    // Ownership is noted before the pins are written, because that write may change it. A function
    // that holds the grant either before or after the write is not reported.
    const bool held = pins_.owner() == function;
    pins_.write(flash_, function, before, after);
    if (((before ^ after) & PINS) != 0 && !held && pins_.owner() != function)
        log_.push_back("violation FLA pins moved without the flash grant (function " + std::to_string(function) + ")");
    const FlashChip &chip = flash_.chip();
    // A whole-part erase wins when both erase bits are set.
    if (after & CHIP_ERASE) {
        flash_.erase(0, chip.size, chip.chip_erase_ns, "fla");
    } else if (after & SECTOR_ERASE) {
        const bool small = chip.small_sector != 0 && (flop & 0xFF) == chip.small_erase;
        const uint32_t sector = small ? chip.small_sector : chip.large_sector != 0 ? chip.large_sector : 0x1000;
        // With 64 KB sectors, a write of 0x20300000 names sector 3 and erases from 0x30000.
        flash_.erase(((after >> 20) & 0x1FF) * sector, sector, small ? chip.small_erase_ns : chip.large_erase_ns, "fla");
    }
    return after & ~ERASE;
}

uint32_t FlashAccess::window_read(uint32_t address, unsigned size, bool firmware_keeps) const {
    // Reads as all ones in the access width, 0xFFFF for two bytes. Four bytes are handled apart
    // because shifting a 32-bit one by 32 is undefined.
    if (firmware_keeps) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(flash_.read(address + i)) << (8 * i);
    return value;
}

void FlashAccess::window_write(uint32_t address, unsigned size, uint32_t value, bool writes_enabled,
                               bool firmware_keeps) {
    // This check comes first, so a write to a protected flash is never logged as a violation, even
    // while writes are disabled.
    if (firmware_keeps) {
        log_.push_back("window write " + flash_hex(address, 6) + " ignored: flash protected");
        return;
    }
    if (!writes_enabled) {
        log_.push_back(std::string(disabled_write_is_violation ? "violation " : "") + "window write " +
                       flash_hex(address, 6) + " ignored: flash writes disabled");
        return;
    }
    uint8_t bytes[4];
    for (unsigned i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    flash_.program(address, bytes, size < 4 ? size : 4, false, "window");
}

}  // namespace sim
