/*
 * Runs serial-flash commands that a driver issues through registers of a clause-45 PHY. The
 * constructor adds the registers, and a write with the execute bit goes straight to `command()`,
 * which finishes before the register write returns. Address and data live in the PHY's own
 * registers and are reached with `peek` and `poke`, so results appear where the driver reads them.
 * The driver hands the flash over first, then sets address and data, and writes the command
 * register last. `wel_` carries the write enable from one command to the next.
 */
#include "nvr_flash.h"

#include "clause45_phy.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {
constexpr unsigned VENDOR = Clause45Phy::VENDOR;
constexpr unsigned COMMAND = 0x100, ADDRESS_HIGH = 0x102, ADDRESS_LOW = 0x103, DATA_HIGH = 0x104, DATA_LOW = 0x105,
                   PROVISIONING_3 = 0xC452;
constexpr uint16_t BUSY = 0x0100, KEEP_OPEN = 0x0400, DATA_PHASE = 0x4000, EXECUTE = 0x8000;
}  // namespace

std::vector<FaultSwitch> nvr_fault_switches() {
    return {{"nvr_stuck_busy", FaultSwitch::Kind::Bool}, {"phy_keeps_flash", FaultSwitch::Kind::Bool}};
}

NvrFlash::NvrFlash(Clause45Phy &phy, SpiFlash &flash, std::vector<std::string> &log)
    : phy_(phy), flash_(flash), log_(log) {
    // Execute and busy are masked out on each read, so a polling driver sees the command done at
    // once; the stuck fault puts busy back.
    phy_.add(VENDOR, COMMAND, {.on_read = [this](uint16_t value) {
                                   return static_cast<uint16_t>((value & ~(EXECUTE | BUSY)) | (stuck_busy_ ? BUSY : 0));
                               },
                               .on_write = [this](uint16_t, uint16_t after) {
                                   if (after & EXECUTE) command(after);
                               }});
    for (unsigned reg : {ADDRESS_HIGH, ADDRESS_LOW, DATA_HIGH, DATA_LOW, 0xC001u, 0xC006u, 0xC450u, 0xC451u, PROVISIONING_3})
        phy_.add(VENDOR, reg, {});
}

void NvrFlash::gather(const FunctionConfig &function) {
    stuck_busy_ |= fault_bool(function, "nvr_stuck_busy");
    keeps_flash_ |= fault_bool(function, "phy_keeps_flash");
}

// Looked up anew for each command, so writing a value other than 3 takes the flash away again.
bool NvrFlash::handed_over() const { return !keeps_flash_ && phy_.peek(VENDOR, PROVISIONING_3) == 3; }

uint32_t NvrFlash::address() const {
    return static_cast<uint32_t>(phy_.peek(VENDOR, ADDRESS_HIGH)) << 16 | phy_.peek(VENDOR, ADDRESS_LOW);
}

void NvrFlash::advance(uint32_t by) {
    // Added as one 32-bit number so that the carry reaches the high register: 0x0000FFFC + 4 gives
    // high 1, low 0.
    const uint32_t next = address() + by;
    phy_.poke(VENDOR, ADDRESS_HIGH, static_cast<uint16_t>(next >> 16));
    phy_.poke(VENDOR, ADDRESS_LOW, static_cast<uint16_t>(next));
}

void NvrFlash::set_data(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // The first byte goes into the low half of DATA_LOW: bytes 1F 24 give 0x241F.
    phy_.poke(VENDOR, DATA_LOW, static_cast<uint16_t>(b1 << 8 | b0));
    phy_.poke(VENDOR, DATA_HIGH, static_cast<uint16_t>(b3 << 8 | b2));
}

void NvrFlash::command(uint16_t value) {
    phy_.poke(VENDOR, COMMAND, static_cast<uint16_t>(value & ~EXECUTE));
    const uint8_t opcode = static_cast<uint8_t>(value);
    // A refused command leaves the flash, the latch and the command count alone. The data
    // registers are filled with ones, so an old result cannot pass for an answer.
    if (!handed_over()) {
        log_.push_back(keeps_flash_ ? "nvr command " + flash_hex(value, 4) + " refused: the PHY keeps the flash"
                                    : "violation nvr command " + flash_hex(value, 4) + " without the hand-over");
        set_data(0xFF, 0xFF, 0xFF, 0xFF);
        return;
    }
    ++commands_;
    if (before_command) before_command();
    const FlashChip &chip = flash_.chip();
    // These parts need no write enable: the `wel_` checks below apply only when `paged` is false.
    const bool paged = chip.jedec[1] == 0x24 && chip.jedec[0] == 0x1F;
    const bool data_phase = (value & DATA_PHASE) != 0;
    const uint16_t low = phy_.peek(VENDOR, DATA_LOW), high = phy_.peek(VENDOR, DATA_HIGH);
    // The inverse of `set_data()`: DATA_LOW 0x2211 and DATA_HIGH 0x4433 give 11 22 33 44.
    const uint8_t group[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high),
                              static_cast<uint8_t>(high >> 8)};
    switch (opcode) {
        case 0x9F: set_data(chip.jedec[0], chip.jedec[1], chip.jedec[2], 0); break;
        case 0x05: set_data(static_cast<uint8_t>((flash_.busy() ? 1 : 0) | (wel_ ? 2 : 0)), 0, 0, 0); break;
        // Busy has the opposite sense to opcode 0x05: an idle part reads 0x81, a busy one 0x01.
        case 0xD7: set_data(static_cast<uint8_t>((flash_.busy() ? 0 : 0x80) | 1), 0, 0, 0); break;
        case 0x06:
            wel_ = true;
            log_.push_back("nvr wren");
            break;
        case 0x04:
            wel_ = false;
            log_.push_back("nvr wrdi");
            break;
        case 0x3D: log_.push_back("nvr page size configured"); break;
        case 0xC7:
            if (!paged && !wel_) {
                log_.push_back("violation nvr chip erase without write enable");
                break;
            }
            flash_.erase(0, chip.size, chip.chip_erase_ns, "nvr");
            wel_ = false;
            break;
        case 0x0B:
            // Only the first byte of the group is programmed, and the address stays where it is,
            // unlike after a group.
            if (data_phase) {  // a byte write
                if (!paged && !wel_) {
                    log_.push_back("violation nvr byte write without write enable");
                    break;
                }
                flash_.program(address(), group, 1, true, "nvr");
                wel_ = false;
            } else {
                // The four bytes are fetched before the address advances, so repeated reads walk
                // through the flash without a new address.
                const uint32_t at = address();
                set_data(flash_.read(at), flash_.read(at + 1), flash_.read(at + 2), flash_.read(at + 3));
                advance(4);
            }
            break;
        case 0x02:
        case 0x82: {
            if (!paged && !wel_) {
                log_.push_back("violation nvr page program without write enable");
                break;
            }
            // The latch survives while the transfer is kept open. A 256-byte page takes 64 groups:
            // the first 63 keep it open, and the last one clears the latch, so the next page needs
            // a new write enable.
            const bool last = (value & KEEP_OPEN) == 0;
            flash_.program(address(), group, 4, last, "nvr");
            advance(4);
            if (last) wel_ = false;
            break;
        }
        default: log_.push_back("nvr unknown command " + flash_hex(value, 4)); break;
    }
}

}  // namespace sim
