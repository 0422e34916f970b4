/*
 * Models serial flash parts bit by bit behind chip-select, clock and data pins, with sizes, ids,
 * opcodes and timings taken from a table. Pin changes become clock edges: rising edges collect
 * opcode, address and data bytes, falling edges shift answers out, and programs, erases and
 * enables take effect at deselect. Controller models have a second way in, with whole programs,
 * erases and status writes by method call. Both ways share the bytes, status bits, busy time and
 * fault counters, and DataFlash parts branch off to a command set of their own.
 */
#include "spi_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

constexpr uint8_t OP_JEDEC = 0x9F, OP_ID_90 = 0x90, OP_ID_AB = 0xAB, OP_ID_15 = 0x15, OP_READ = 0x03,
                  OP_FAST_READ = 0x0B, OP_STATUS = 0x05, OP_WREN = 0x06, OP_WRDI = 0x04, OP_EWSR = 0x50,
                  OP_WRSR = 0x01;
// STATUS_WRITABLE leaves out WIP and WEL, so a status write can neither make the part look busy
// nor set the write-enable latch. It does cover the PROTECTION bits that writable() tests.
constexpr uint8_t WIP = 0x01, WEL = 0x02, PROTECTION = 0x1C, STATUS_WRITABLE = 0x9C;
constexpr uint32_t PAGE = 256;

// The parts as data. Sizes and ids are the parts' own; erase and program times are round figures.
std::vector<FlashChip> make_chips() {
    // The first row is the part make_function_flash() takes when no name is configured, so a new
    // row belongs after it.
    std::vector<FlashChip> chips;
    // An erase opcode of 0 in a row means the part lacks that command; decode() refuses opcode 0
    // before comparing, so a zero byte on the wire does not match such an entry.
    auto add = [&chips](FlashChip chip) { chips.push_back(std::move(chip)); };
    // The 2 MB part of the 10 Gb card (the default): JEDEC only, protected at power-up.
    add({.name = "page2m", .jedec = {0xC2, 0x24, 0x15}, .id_90 = 0xC214, .id_ab = 0x1414, .size = 0x200000,
         .small_sector = 0x1000, .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8,
         .protected_at_power_up = true});
    add({.name = "page512k", .jedec = {0x1F, 0x44, 0x01}, .size = 0x80000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8, .protected_at_power_up = true});
    add({.name = "family128k", .jedec = {0x20, 0x20, 0x11}, .id_ab = 0x1010, .size = 0x20000, .large_sector = 0x8000,
         .large_erase = 0xD8, .chip_erase = {0xC7, 0}});
    add({.name = "capacity2m", .jedec = {0xEF, 0x40, 0x15}, .id_90 = 0xEF14, .size = 0x200000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8});
    // An SST part whose JEDEC answer the table does not know: 0x90 finds it.
    add({.name = "word512k", .jedec = {0xBF, 0x25, 0x8D}, .id_90 = 0xBF8D, .id_ab = 0xBF8D, .size = 0x80000,
         .small_sector = 0x1000, .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8, .sst = true,
         .program = 0xAD, .protected_at_power_up = true});
    // A part without JEDEC id and without chip erase.
    add({.name = "nojedec512k", .answers_jedec = false, .id_90 = 0x9D7E, .id_ab = 0x9D7E, .size = 0x80000,
         .small_sector = 0x1000, .large_sector = 0x10000, .small_erase = 0xD7, .large_erase = 0xD8,
         .chip_erase = {0, 0}});
    // An older part that answers 0x90 with its maker byte twice and no JEDEC id.
    add({.name = "twin1m", .answers_jedec = false, .id_90 = 0xC2C2, .size = 0x100000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8});
    // A legacy part that answers only 0x15.
    add({.name = "legacy64k", .answers_jedec = false, .id_15 = 0x1F65, .size = 0x10000, .large_sector = 0x8000,
         .large_erase = 0x52, .chip_erase = {0x62, 0}});
    // A page-addressed part (256-byte pages configured), the PHY firmware part behind an NVR interface.
    add({.name = "paged512k", .jedec = {0x1F, 0x24, 0x00}, .size = 0x80000, .small_sector = 0x100,
         .large_sector = 0x800, .small_erase = 0x81, .large_erase = 0x50, .chip_erase = {0xC7, 0}, .program = 0x82});
    // A plain 512 KB part a PHY's NVR interface can name by its capacity byte; program and erase need the write
    // enable latch.
    add({.name = "capacity512k", .jedec = {0xEF, 0x40, 0x13}, .size = 0x80000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8});
    // The 4 MB part behind the 40 Gb cards' flash pins.
    add({.name = "sector4m", .jedec = {0x01, 0x02, 0x16}, .size = 0x400000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8});
    // A 16 MB part of a family the identification knows only by name (no sector sizes).
    add({.name = "family16m", .jedec = {0x20, 0x20, 0x18}, .size = 0x1000000, .large_sector = 0x40000,
         .large_erase = 0xD8, .chip_erase = {0xC7, 0}});
    // The 1 MB part of the heln controllers, behind their flash command register: 64 KB sectors, quick programs
    // (the controller programs one dword a command).
    add({.name = "heln1m", .jedec = {0x7E, 0x20, 0x14}, .size = 0x100000, .large_sector = 0x10000,
         .large_erase = 0xD8, .chip_erase = {0xC7, 0}, .page_ns = 2'000, .large_erase_ns = 2'000'000,
         .chip_erase_ns = 20'000'000});
    // DataFlash parts of 8192 pages, coming up with pages of 512 or of 528 bytes (JEDEC 1F 27: density code 7).
    add({.name = "dataflash4m", .jedec = {0x1F, 0x27, 0x01}, .size = 8192 * 512, .chip_erase = {0, 0}, .program = 0x82,
         .page_ns = 3'000'000, .small_erase_ns = 45'000'000, .chip_erase_ns = 1'000'000'000, .dataflash_page = 512});
    // Same JEDEC id as the row above, so the id does not tell the two apart; bit 0 of the
    // DataFlash status does. The size is 8192 * 528 = 4325376 bytes, no power of two, which is why
    // addresses wrap by modulo and not by a mask.
    add({.name = "dataflash4m528", .jedec = {0x1F, 0x27, 0x01}, .size = 8192 * 528, .chip_erase = {0, 0},
         .program = 0x82, .page_ns = 3'000'000, .small_erase_ns = 45'000'000, .chip_erase_ns = 1'000'000'000,
         .dataflash_page = 528});
    // A DataFlash part of 512 pages of 512 bytes (density code 3) that the library's table does not list.
    add({.name = "dataflash256k", .jedec = {0x1F, 0x23, 0x01}, .size = 512 * 512, .chip_erase = {0, 0},
         .program = 0x82, .page_ns = 3'000'000, .small_erase_ns = 45'000'000, .chip_erase_ns = 1'000'000'000,
         .dataflash_page = 512});
    // A 6 MB part, a size no power of two: the system-on-chip's SPI controller finds it by probing.
    add({.name = "sector6m", .jedec = {0x01, 0x02, 0x7E}, .size = 0x600000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8});
    // The 1 MB part of the gigabit cards' flash lines: 4 KB and 64 KB sectors, quick whole-part erase.
    add({.name = "sector1m", .jedec = {0x1F, 0x45, 0x01}, .size = 0x100000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8, .chip_erase_ns = 50'000'000});
    // 512 KB parts the library's table does not know, each taking only some erase opcodes (a controller's onboard
    // NVM commit finds out which): the device erase 0x60 only; 0xC7 only (4 KB sectors by 0xD7); no device erase,
    // 256-byte sectors by 0xDB; none of these.
    add({.name = "erase60only512k", .jedec = {0x7C, 0x30, 0x13}, .size = 0x80000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x20, .large_erase = 0xD8, .chip_erase = {0x60, 0},
         .chip_erase_ns = 50'000'000});
    add({.name = "erasec7only512k", .jedec = {0x7C, 0x31, 0x13}, .size = 0x80000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0xD7, .large_erase = 0xD8, .chip_erase = {0xC7, 0},
         .chip_erase_ns = 50'000'000});
    add({.name = "sectordb512k", .jedec = {0x7C, 0x32, 0x13}, .size = 0x80000, .small_sector = 0x100,
         .large_sector = 0x10000, .small_erase = 0xDB, .large_erase = 0xD8, .chip_erase = {0, 0}});
    add({.name = "noerase512k", .jedec = {0x7C, 0x33, 0x13}, .size = 0x80000, .small_sector = 0x1000,
         .large_sector = 0x10000, .small_erase = 0x81, .large_erase = 0xD8, .chip_erase = {0, 0}});
    return chips;
}

// These codes overlap the ordinary set: 0x50 is OP_EWSR there and a block erase here, and 0xD7 is
// a sector erase on some rows above and the status read here. The two sets therefore need separate
// decoders.
constexpr uint8_t DF_STATUS = 0xD7, DF_PAGE_ERASE = 0x81, DF_BLOCK_ERASE = 0x50, DF_CHIP_ERASE = 0xC7,
                  DF_CONFIGURE = 0x3D;
// The three long values are the bytes that must follow the opcode. They arrive through the address
// phase and are compared with the raw 24-bit address_.
constexpr uint32_t DF_BLOCK_PAGES = 8, DF_CHIP_ERASE_TAIL = 0x94809A, DF_PAGES_512 = 0x2A80A6, DF_PAGES_528 = 0x2A80A7;

}  // namespace

// Both bits are cleared first and worked out afresh, so a function that does not own the pins
// reads them as 0 whatever value it is given.
uint32_t FlashPins::read(const SpiFlash &flash, int function, uint32_t value) const {
    value &= ~(GNT | SO);
    if (owner_ == function) {
        value |= GNT;
        if (flash.data_out()) value |= SO;
    }
    return value;
}

// Ownership is settled before the pins. A request takes them only when nobody holds them; dropping
// it deselects the flash first, which lets a complete command run, and then frees them. CS is
// active low, so a cleared CS bit selects the part.
void FlashPins::write(SpiFlash &flash, int function, uint32_t before, uint32_t after) {
    if ((after & REQ) && owner_ < 0) {
        owner_ = function;
        flash.pins((after & CS) == 0, (after & SCK) != 0, (after & SI) != 0);
    } else if ((after & REQ) == 0 && owner_ == function) {
        flash.pins(false, false, false);
        owner_ = -1;
    }
    // When the same write has just taken the grant, this repeats the levels already passed on,
    // which SpiFlash::pins() sees as no edge.
    if (((before ^ after) & PINS) != 0 && owner_ == function)
        flash.pins((after & CS) == 0, (after & SCK) != 0, (after & SI) != 0);
}

// The digit count is a minimum width: 0x1234 with 6 digits gives 0x001234, and a longer value is
// printed in full.
std::string flash_hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The table is built once, on first use, and lives until the program ends, so the pointers
// find_flash_chip() returns stay valid.
const std::vector<FlashChip> &flash_chips() {
    static const std::vector<FlashChip> chips = make_chips();
    return chips;
}

std::vector<std::string> serial_flash_part_names() {
    std::vector<std::string> names;
    for (const FlashChip &chip : flash_chips()) names.push_back(chip.name);
    return names;
}

// The match is exact, and an unknown name gives null, which the caller must check.
const FlashChip *find_flash_chip(const std::string &name) {
    for (const FlashChip &chip : flash_chips()) {
        if (chip.name == name) return &chip;
    }
    return nullptr;
}

// The two counted switches start at 1 because the counters are raised before they are compared.
std::vector<FaultSwitch> flash_fault_switches() {
    return {{"flash_write_protect", FaultSwitch::Kind::Bool},
            {"flash_stuck_busy", FaultSwitch::Kind::Bool},
            {"flash_drop_program", FaultSwitch::Kind::Int, 1, INT64_MAX},
            {"flash_stuck_byte", FaultSwitch::Kind::Int, 0, 0xFFFFFFF},
            {"flash_dies_after", FaultSwitch::Kind::Int, 1, INT64_MAX}};
}

SpiFlash::SpiFlash(Clock &clock, const FlashChip &chip, const std::string &image, std::vector<std::string> &log)
    : clock_(clock), chip_(chip), log_(log), bytes_(chip.size, 0xFF), file_(image, bytes_, chip.name) {
    // A part protected at power-up refuses programs and erases until a status write clears these
    // bits.
    status_bits_ = chip.protected_at_power_up ? PROTECTION : 0;
    df_page_ = df_next_page_ = chip.dataflash_page;
    df_buffer_.assign(chip.dataflash_page, 0xFF);
}

SpiFlash::~SpiFlash() = default;

// Can be called for several functions sharing the part. The boolean faults add up, while a number
// keeps its earlier value by being handed in as the fallback. Write protection also sets the
// protection bits, and since status writes are refused under that fault, they cannot be cleared
// again that way.
void SpiFlash::gather(const FunctionConfig &function) {
    faults_.write_protect |= fault_bool(function, "flash_write_protect");
    faults_.stuck_busy |= fault_bool(function, "flash_stuck_busy");
    faults_.drop_program = fault_int(function, "flash_drop_program", faults_.drop_program);
    faults_.stuck_byte = fault_int(function, "flash_stuck_byte", faults_.stuck_byte);
    faults_.dies_after = fault_int(function, "flash_dies_after", faults_.dies_after);
    if (faults_.write_protect) status_bits_ |= PROTECTION;
}

// A stuck part is busy whatever the clock says. Otherwise the busy time ends exactly at
// busy_until_, where the part already counts as ready.
bool SpiFlash::busy() const { return stuck_ || clock_.now_ns() < busy_until_; }

// WIP is worked out on each call and is not kept in status_bits_, so it drops by itself as virtual
// time passes.
uint8_t SpiFlash::status() const { return static_cast<uint8_t>(status_bits_ | (busy() ? WIP : 0)); }

// Takes no notice of the busy state, and an address past the end wraps silently here, unlike in
// alias().
uint8_t SpiFlash::read(uint32_t address) const { return dead() ? 0xFF : bytes_[address % chip_.size]; }

// Counts a program or erase about to run; false (and nothing done) when the part has died.
bool SpiFlash::changes(const char *what) {
    if (dead()) {
        log_.push_back(std::string("flash dead: ") + what + " ignored");
        return false;
    }
    // The change that reaches the limit is still carried out: with dies_after 3, the third one
    // logs this line and returns true. A program dropped by flash_drop_program counts as well,
    // since this runs before the drop is decided.
    if (++changes_ == faults_.dies_after) log_.push_back("flash dies");
    return true;
}

// Counts from now and replaces the earlier end time, even when that was later.
void SpiFlash::make_busy(uint64_t ns) { busy_until_ = clock_.now_ns() + ns; }

bool SpiFlash::writable(const char *what) {
    if ((status_bits_ & PROTECTION) == 0) return true;
    log_.push_back(std::string("flash protected: ") + what + " ignored");
    return false;
}

// Lets an address past the end wrap while leaving a violation in the log: on a part of 0x80000
// bytes, 0x80010 becomes 0x10.
uint32_t SpiFlash::alias(uint32_t address, const char *what) {
    if (address < chip_.size) return address;
    log_.push_back(std::string("violation flash ") + what + " at " + flash_hex(address, 6) + " past the part's end (" +
                   flash_hex(chip_.size, 6) + ")");
    return address % chip_.size;
}

// Programming can only clear bits, hence the AND: 0xF0 over 0x3C leaves 0x30. The stuck byte is
// skipped without a log line. The address is used as it is, so callers must have brought it into
// range.
void SpiFlash::store(uint32_t address, uint8_t value) {
    if (static_cast<int64_t>(address) == faults_.stuck_byte) return;
    bytes_[address] &= value;
    file_.write(bytes_, address, 1);
}

// Works on the array directly, so the stuck byte is erased along with the rest. The caller must
// keep first + count within the part.
void SpiFlash::erase_range(uint32_t first, uint32_t count) {
    std::fill(bytes_.begin() + first, bytes_.begin() + first + count, 0xFF);
    file_.write(bytes_, first, count);
}

// The controller's way to program. It does not look at the write-enable latch, for which
// take_write_enable() is there, and it does not wrap inside a page: each byte goes to the next
// address. False means the part was busy or protected.
bool SpiFlash::program(uint32_t address, const uint8_t *data, size_t count, bool timed, const char *who) {
    if (busy()) {
        log_.push_back(std::string("violation ") + who + " program while the flash is busy");
        return false;
    }
    if (!writable("program")) return false;
    // A dead part still returns true: the command was accepted, only without effect, and the log
    // tells the difference.
    if (!changes("program")) return true;
    log_.push_back(std::string(who) + " program " + flash_hex(address, 6) + " " + std::to_string(count));
    // Serial programs raise the same counter, so the N-th program is dropped whichever way it
    // came. A dropped one still keeps the part busy.
    if (++programs_ == faults_.drop_program) {
        log_.push_back("flash program dropped");
    } else {
        for (size_t i = 0; i < count; ++i) store(alias(static_cast<uint32_t>(address + i), "program"), data[i]);
    }
    if (timed) make_busy(chip_.word_ns);
    if (faults_.stuck_busy) stuck_ = true;
    return true;
}

// Takes effect at once, where the serial path waits for deselect. Opcodes other than these do
// nothing, and so does OP_EWSR on a part that is not SST.
void SpiFlash::controller_command(uint8_t opcode, const char *who) {
    if (opcode == OP_WREN) {
        status_bits_ |= WEL;
        log_.push_back(std::string(who) + " wren");
    } else if (opcode == OP_WRDI) {
        status_bits_ &= static_cast<uint8_t>(~WEL);
        log_.push_back(std::string(who) + " wrdi");
    } else if (opcode == OP_EWSR && chip_.sst) {
        ewsr_ = true;
    }
}

bool SpiFlash::controller_write_status(uint8_t value, const char *who) {
    // Read before the next two lines clear both enables. They are spent even when the write is
    // then refused, so a retry needs a new enable.
    const bool enabled = (status_bits_ & WEL) != 0 || (chip_.sst && ewsr_);
    status_bits_ &= static_cast<uint8_t>(~WEL);
    ewsr_ = false;
    if (!enabled) {
        log_.push_back(std::string(who) + " status write " + flash_hex(value, 2) + " ignored: no write enable");
        return false;
    }
    if (faults_.write_protect) {
        log_.push_back(std::string(who) + " status write " + flash_hex(value, 2) + " ignored: write protect");
        return false;
    }
    status_bits_ = static_cast<uint8_t>(value & STATUS_WRITABLE);
    log_.push_back(std::string(who) + " wrsr " + flash_hex(value, 2));
    return true;
}

// Tests and clears the latch in one step, so one write enable serves one operation.
bool SpiFlash::take_write_enable(const char *what) {
    const bool latched = (status_bits_ & WEL) != 0;
    status_bits_ &= static_cast<uint8_t>(~WEL);
    if (!latched) log_.push_back(std::string("violation flash ") + what + " without write enable");
    return latched;
}

// Puts the bytes in place outright, so bits can go from 0 to 1 without an erase; busy time,
// protection, the stuck byte and the fault counters play no part. The range is cut at the end of
// the part: 32 bytes at 0x7FFF0 of 0x80000 store 16. The test for a start past the end must come
// first, or the subtraction would wrap.
void SpiFlash::firmware_write(uint32_t address, const uint8_t *data, size_t count, const char *who) {
    if (count == 0 || address >= chip_.size) return;
    count = std::min<size_t>(count, chip_.size - address);
    log_.push_back(std::string(who) + " write " + flash_hex(address, 6) + " " + std::to_string(count));
    std::copy(data, data + count, bytes_.begin() + address);
    file_.write(bytes_, address, static_cast<uint32_t>(count));
}

bool SpiFlash::erase(uint32_t address, uint32_t sector_bytes, uint64_t busy_ns, const char *who) {
    if (busy()) {
        log_.push_back(std::string("violation ") + who + " erase while the flash is busy");
        return false;
    }
    if (!writable("erase")) return false;
    if (!changes("erase")) return true;
    // Rounds down to the sector start, so 0x12345 with 4096-byte sectors erases from 0x12000.
    // sector_bytes must not be zero.
    const uint32_t first = alias(address, "erase") / sector_bytes * sector_bytes;
    log_.push_back(std::string(who) + " erase " + flash_hex(first, 6) + " " + std::to_string(sector_bytes));
    // The minimum keeps a last sector that does not fit from running past the array.
    erase_range(first, std::min(sector_bytes, chip_.size - first));
    make_busy(busy_ns);
    if (faults_.stuck_busy) stuck_ = true;
    return true;
}

// Erases sector by sector so that each is checked, counted and logged on its own. A false return
// can leave earlier sectors erased.
bool SpiFlash::erase_sectors(uint32_t address, uint32_t sector_bytes, unsigned count, uint64_t busy_ns,
                             const char *who) {
    for (unsigned i = 0; i < count; ++i) {
        if (i > 0) {
            if (stuck_) return false;
            // Without this, the busy time set by the sector before would make the next erase()
            // fail, as no virtual time passes inside the loop.
            busy_until_ = 0;  // the controller waited for the sector before
        }
        if (!erase(address + i * sector_bytes, sector_bytes, busy_ns, who)) return false;
    }
    // Replaces the time of the last sector by that of the whole run: 3 sectors of 2 ms keep the
    // part busy for 6 ms from now.
    if (!stuck_) make_busy(count * busy_ns);
    return true;
}

uint64_t SpiFlash::busy_for() const {
    // The largest value stands for "never ready"; adding it to a current time would overflow.
    if (stuck_) return UINT64_MAX;
    const uint64_t now = clock_.now_ns();
    return busy_until_ > now ? busy_until_ - now : 0;
}

// ---- The serial interface ------------------------------------------------------------------------------------

void SpiFlash::pins(bool cs_selected, bool clock_high, bool data_in) {
    // A chip-select change wins over a clock change in the same call: the clock level is only
    // recorded, so selecting or deselecting does not also shift a bit.
    if (cs_selected != selected_) {
        select(cs_selected);
        sck_ = clock_high;
        return;
    }
    // The level is followed while deselected too, so the first edge after a select is judged
    // against the real clock level.
    if (!selected_ || clock_high == sck_) {
        sck_ = clock_high;
        return;
    }
    sck_ = clock_high;
    if (clock_high) {
        rising(data_in);
    } else {
        falling();
    }
}

void SpiFlash::select(bool on) {
    // Must come before the resets below, because end_command() works from the phase, address and
    // data collected so far.
    if (!on && selected_) end_command();
    selected_ = on;
    phase_ = on ? Phase::Opcode : Phase::Idle;
    so_ = true;
    bits_ = 0;
    shift_ = 0;
    address_bytes_ = 0;
    address_ = 0;
    data_.clear();
    out_count_ = 0;
}

// Shifts in one bit, most significant first, and acts on every eighth. While output runs or the
// command is ignored, the data-in level has no effect.
void SpiFlash::rising(bool si) {
    if (phase_ == Phase::Output || phase_ == Phase::Ignore || phase_ == Phase::Idle) return;
    shift_ = shift_ << 1 | (si ? 1u : 0u);
    if (++bits_ < 8) return;
    const uint8_t byte = static_cast<uint8_t>(shift_);
    bits_ = 0;
    shift_ = 0;
    switch (phase_) {
        case Phase::Opcode:
            opcode_ = byte;
            decode();
            break;
        case Phase::Address:
            address_ = address_ << 8 | byte;
            // The bytes 01 23 45 build address 0x012345, and nothing is decided until the third
            // has arrived. The count stays at 3, which end_command() takes as proof of a complete
            // address.
            if (++address_bytes_ < 3) break;
            if (dataflash()) {
                // Only reads are translated here. Other commands keep the raw value, because some
                // of them carry a fixed key in place of an address.
                if (opcode_ == OP_READ || opcode_ == OP_FAST_READ) address_ = df_physical(address_, "read");
                if (opcode_ == OP_READ) {
                    start_output();
                } else if (opcode_ == OP_FAST_READ) {
                    phase_ = Phase::Dummy;
                } else {
                    phase_ = opcode_ == chip_.program ? Phase::Data : Phase::Ignore;  // the others act at deselect
                }
                break;
            }
            if (opcode_ == OP_READ || opcode_ == OP_ID_90 || opcode_ == OP_ID_AB) {
                start_output();
            } else if (opcode_ == OP_FAST_READ) {
                phase_ = Phase::Dummy;
            } else if (opcode_ == chip_.program) {
                phase_ = Phase::Data;
            } else {
                phase_ = Phase::Ignore;  // an erase: it acts at deselect
            }
            break;
        case Phase::Dummy: start_output(); break;
        case Phase::Data: data_.push_back(byte); break;
        default: break;
    }
}

void SpiFlash::falling() {
    if (phase_ != Phase::Output) return;
    // start_output() puts bit 7 out on the rising edge that completed the last input byte. The
    // falling edge of that same clock must not move on, or the master would miss bit 7 at its next
    // rising edge.
    if (hold_first_) {
        hold_first_ = false;
        return;
    }
    // Once bit 0 has been out, the next byte is fetched, so output runs on for as long as the
    // clock does. Status bytes are thus sampled anew, and a poll within one select can see the
    // part become ready.
    if (--out_bit_ < 0) {
        out_ = next_output();
        out_bit_ = 7;
    }
    so_ = (out_ >> out_bit_) & 1;
}

void SpiFlash::start_output() {
    phase_ = Phase::Output;
    out_ = next_output();
    out_bit_ = 7;
    so_ = (out_ >> 7) & 1;
    hold_first_ = true;
}

uint8_t SpiFlash::next_output() {
    const unsigned index = out_count_++;
    // A dead part answers 0xFF to a status read as well, so WIP looks set and a poll for ready
    // does not end.
    if (dead()) return 0xFF;
    // Two-byte ids repeat with the high byte first: 0xEF14 gives EF, 14, EF, 14.
    auto id_byte = [index](uint16_t id) { return static_cast<uint8_t>(index % 2 == 0 ? id >> 8 : id); };
    switch (opcode_) {
        case OP_JEDEC: return index < 3 ? chip_.jedec[index] : 0xFF;
        case OP_ID_90: return id_byte(chip_.id_90);
        case OP_ID_AB: return id_byte(chip_.id_ab);
        case OP_ID_15: return id_byte(chip_.id_15);
        case OP_STATUS: return status();
        case DF_STATUS:
            if (dataflash()) return df_status();
            return bytes_[address_++ % chip_.size];
        default: return bytes_[address_++ % chip_.size];  // reads run on and wrap at the end
    }
}

void SpiFlash::decode() {
    if (dataflash()) return df_decode();
    // The opcode is kept, but no address or data byte is collected after it, so end_command()
    // finds nothing complete to act on.
    if (busy() && opcode_ != OP_STATUS) {
        log_.push_back("violation flash command " + flash_hex(opcode_, 2) + " while busy");
        phase_ = Phase::Ignore;
        return;
    }
    const bool chip_erase = opcode_ != 0 && (opcode_ == chip_.chip_erase[0] || opcode_ == chip_.chip_erase[1]);
    const bool sector_erase = opcode_ != 0 && (opcode_ == chip_.small_erase || opcode_ == chip_.large_erase);
    if (opcode_ == OP_JEDEC) {
        if (chip_.answers_jedec) {
            start_output();
        } else {
            phase_ = Phase::Ignore;
        }
    } else if (opcode_ == OP_ID_90 || opcode_ == OP_ID_AB) {
        // An id of 0xFFFF means the part does not answer this command. The others need three
        // address bytes first, whose value does not matter.
        phase_ = (opcode_ == OP_ID_90 ? chip_.id_90 : chip_.id_ab) == 0xFFFF ? Phase::Ignore : Phase::Address;
    } else if (opcode_ == OP_ID_15) {
        if (chip_.id_15 != 0xFFFF) {
            start_output();
        } else {
            phase_ = Phase::Ignore;
        }
    } else if (opcode_ == OP_READ || opcode_ == OP_FAST_READ) {
        phase_ = Phase::Address;
    } else if (opcode_ == OP_STATUS) {
        ++status_reads_;
        start_output();
    } else if (opcode_ == OP_WRSR) {
        phase_ = Phase::Data;
    } else if (opcode_ == chip_.program) {
        // Once a word-program run is open, an SST part gets the opcode followed directly by data;
        // the address comes only with the first command.
        phase_ = chip_.sst && aai_ ? Phase::Data : Phase::Address;
    } else if (sector_erase) {
        phase_ = Phase::Address;
    } else if (chip_erase || opcode_ == OP_WREN || opcode_ == OP_WRDI || opcode_ == OP_EWSR) {
        phase_ = Phase::Ignore;  // acts at deselect
        // A count the address phase cannot reach, so end_command() can tell a one-byte command
        // from one cut off during its address.
        address_bytes_ = 0xFF;   // marks a whole opcode
    } else {
        phase_ = Phase::Ignore;
        opcode_ = 0;
    }
}

void SpiFlash::end_command() {
    // Deselected before a whole opcode had arrived: opcode_ may still be that of an earlier
    // command and must not run again.
    if (phase_ == Phase::Opcode || phase_ == Phase::Idle) return;
    if (dataflash()) return df_end_command();
    const bool whole = address_bytes_ == 0xFF;
    // Copied here because several branches below clear WEL before they call needs_enable(), which
    // judges by this copy.
    const bool latched = (status_bits_ & WEL) != 0;
    auto needs_enable = [this, latched](const std::string &what) {
        if (!latched) log_.push_back("violation flash " + what + " without write enable");
        return latched;
    };
    if (whole && opcode_ == OP_WREN) {
        status_bits_ |= WEL;
        log_.push_back("flash wren");
    } else if (whole && opcode_ == OP_WRDI) {
        status_bits_ &= static_cast<uint8_t>(~WEL);
        if (aai_) log_.push_back("flash word program ends");
        aai_ = false;
        log_.push_back("flash wrdi");
    } else if (whole && opcode_ == OP_EWSR) {
        ewsr_ = true;
    } else if (opcode_ == OP_WRSR && !data_.empty()) {
        // On SST parts OP_EWSR can stand in for the latch. Both enables are cleared below whether
        // or not the write is accepted.
        if (!latched && !(chip_.sst && ewsr_)) {
            log_.push_back("violation flash status write without write enable");
        } else if (faults_.write_protect) {
            log_.push_back("flash status write " + flash_hex(data_[0], 2) + " ignored: write protect");
        } else {
            status_bits_ = static_cast<uint8_t>(data_[0] & STATUS_WRITABLE);
            log_.push_back("flash wrsr " + flash_hex(data_[0], 2));
            make_busy(chip_.status_ns);
        }
        status_bits_ &= static_cast<uint8_t>(~WEL);
        ewsr_ = false;
    } else if (opcode_ == chip_.program && chip_.sst) {
        // The first word needs a full address, write enable and no protection. Later ones carry
        // just two bytes and go on where the last ended: address 0x1000 with AA BB fills 0x1000
        // and 0x1001, then CC DD fills 0x1002 and 0x1003. WEL stays set, and WRDI closes the run.
        if (data_.size() < 2 || (!aai_ && address_bytes_ != 3)) return;
        if (!aai_) {
            if (!needs_enable("word program") || !writable("word program")) return;
            aai_ = true;
            aai_address_ = address_;
        }
        if (!changes("word program")) return;
        const uint32_t at = aai_address_;
        // Moves on even when the program is dropped, so the words after it still land in their
        // places.
        aai_address_ += 2;
        log_.push_back("flash word " + flash_hex(at, 6));
        if (++programs_ == faults_.drop_program) {
            log_.push_back("flash program dropped");
        } else {
            for (uint32_t i = 0; i < 2; ++i) store(alias(at + i, "word program"), data_[i]);
        }
        make_busy(chip_.word_ns);
        if (faults_.stuck_busy) stuck_ = true;
    } else if (opcode_ == chip_.program) {
        // A program cut short before its first data byte does nothing and keeps the latch. A
        // complete one spends it below, even if it is then refused.
        if (address_bytes_ != 3 || data_.empty()) return;
        status_bits_ &= static_cast<uint8_t>(~WEL);
        if (!needs_enable("page program") || !writable("page program")) return;
        if (!changes("page program")) return;
        const uint32_t start = alias(address_, "page program");
        const uint32_t page = start / PAGE * PAGE;
        // The address wraps inside the page: 32 bytes at 0x10F0 fill 0x10F0 to 0x10FF and then
        // 0x1000 to 0x100F.
        if (start % PAGE + data_.size() > PAGE) {
            log_.push_back("violation flash page program at " + flash_hex(address_, 6) + " of " +
                           std::to_string(data_.size()) + " bytes wraps inside its page");
        }
        log_.push_back("flash program " + flash_hex(start, 6) + " " + std::to_string(data_.size()));
        if (++programs_ == faults_.drop_program) {
            log_.push_back("flash program dropped");
        } else {
            // More than a page: the last 256 bytes sent are the ones that stay.
            const size_t skip = data_.size() > PAGE ? data_.size() - PAGE : 0;
            // Of 300 bytes the first 44 are skipped, while i keeps counting from the first byte
            // sent so that positions stay right. Storing them all would be wrong, because store()
            // ANDs and two values for one byte would mix.
            for (size_t i = skip; i < data_.size(); ++i) {
                store(page + static_cast<uint32_t>((start % PAGE + i) % PAGE), data_[i]);
            }
        }
        make_busy(chip_.page_ns);
        if (faults_.stuck_busy) stuck_ = true;
    } else if (whole && (opcode_ == chip_.chip_erase[0] || opcode_ == chip_.chip_erase[1])) {
        status_bits_ &= static_cast<uint8_t>(~WEL);
        if (!needs_enable("chip erase") || !writable("chip erase")) return;
        if (!changes("chip erase")) return;
        log_.push_back("flash chip erase");
        erase_range(0, chip_.size);
        make_busy(chip_.chip_erase_ns);
        if (faults_.stuck_busy) stuck_ = true;
    } else if (address_bytes_ == 3 && (opcode_ == chip_.small_erase || opcode_ == chip_.large_erase)) {
        status_bits_ &= static_cast<uint8_t>(~WEL);
        const bool small = opcode_ == chip_.small_erase;
        // The opcode chooses the size: at 0x012345, a 4 KB erase starts at 0x012000 and a 64 KB
        // erase at 0x010000.
        const uint32_t sector = small ? chip_.small_sector : chip_.large_sector;
        if (!needs_enable("erase") || !writable("erase")) return;
        if (!changes("erase")) return;
        const uint32_t first = alias(address_, "erase") / sector * sector;
        log_.push_back("flash erase " + flash_hex(opcode_, 2) + " " + flash_hex(first, 6));
        erase_range(first, std::min(sector, chip_.size - first));
        make_busy(small ? chip_.small_erase_ns : chip_.large_erase_ns);
        if (faults_.stuck_busy) stuck_ = true;
    }
}

// ---- DataFlash ------------------------------------------------------------------------------------------------

uint8_t SpiFlash::df_status() const {
    // Bit 7 is set when ready, the opposite sense of WIP. An unprotected part with 512-byte pages
    // reads 0xB5 when ready and 0x35 while busy; with 528-byte pages it reads 0xB4 when ready.
    const bool protect = (status_bits_ & PROTECTION) != 0;
    return static_cast<uint8_t>((busy() ? 0 : 0x80) | 0x34 | (protect ? 0x02 : 0) | (df_page_ == 512 ? 0x01 : 0));
}

// Where an address of a command lies in the part's bytes.
uint32_t SpiFlash::df_physical(uint32_t address, const char *what) {
    if (df_page_ == 512) return alias(address, what);
    // With 528-byte pages the low 10 bits are the byte and the rest the page: 0x000C05 is byte 5
    // of page 3, so 3 * 528 + 5 = 1589. Byte values from 528 up are logged and wrapped, 600
    // becoming 72.
    uint32_t byte = address & 0x3FF, page = address >> 10;
    if (byte >= 528) {
        log_.push_back(std::string("violation flash ") + what + " at " + flash_hex(address, 6) + ": byte " +
                       std::to_string(byte) + " of a 528-byte page");
        byte %= 528;
    }
    const uint32_t pages = chip_.size / 528;
    if (page >= pages) {
        log_.push_back(std::string("violation flash ") + what + " at " + flash_hex(address, 6) + " past the part's end");
        page %= pages;
    }
    return page * 528 + byte;
}

void SpiFlash::df_decode() {
    if (busy() && opcode_ != DF_STATUS) {
        log_.push_back("violation flash command " + flash_hex(opcode_, 2) + " while busy");
        phase_ = Phase::Ignore;
        return;
    }
    switch (opcode_) {
        case OP_JEDEC: start_output(); break;
        case DF_STATUS:
            ++status_reads_;
            start_output();
            break;
        case OP_READ:
        case OP_FAST_READ:
        case DF_PAGE_ERASE:
        case DF_BLOCK_ERASE:
        case DF_CHIP_ERASE:
        case DF_CONFIGURE: phase_ = Phase::Address; break;
        default:
            if (opcode_ == chip_.program) {
                phase_ = Phase::Address;
            } else {
                // The status write 0x01 lands here too, so the serial commands of these parts
                // cannot change the protection bits.
                phase_ = Phase::Ignore;  // 0x06, 0x04 and anything else: nothing
                opcode_ = 0;
            }
    }
}

void SpiFlash::df_end_command() {
    const bool changes_pages = opcode_ == chip_.program || opcode_ == DF_PAGE_ERASE || opcode_ == DF_BLOCK_ERASE;
    // Reads also reach a count of 3 and have already done their work, so they are sorted out here.
    // No write enable is asked for in any of the commands below.
    if (address_bytes_ != 3 || opcode_ == OP_READ || opcode_ == OP_FAST_READ || opcode_ == OP_JEDEC) return;
    const uint32_t page_bytes = df_page_;
    auto erase_pages = [&](uint32_t first_page, uint32_t pages, uint64_t ns, const std::string &what) {
        if (!writable(what.c_str()) || !changes(what.c_str())) return;
        const uint32_t first = first_page * page_bytes;
        log_.push_back("flash " + what + " " + flash_hex(first, 6));
        erase_range(first, std::min(pages * page_bytes, chip_.size - first));
        make_busy(ns);
        if (faults_.stuck_busy) stuck_ = true;
    };
    // The chip erase and configure keys are not addresses; translating them could log a false
    // violation.
    const uint32_t physical = changes_pages ? df_physical(address_, "command") : 0, page = physical / page_bytes;
    if (opcode_ == chip_.program) {
        if (data_.empty()) return;
        const uint32_t start = physical % page_bytes;
        // Data goes through a page buffer that keeps its contents between programs, so bytes not
        // sent come from the buffer and not from the page. It wraps: 20 bytes from 500 on a
        // 512-byte page fill 500 to 511 and 0 to 7. A program refused below has still changed the
        // buffer.
        for (size_t i = 0; i < data_.size(); ++i) df_buffer_[(start + i) % page_bytes] = data_[i];
        if (!writable("page program") || !changes("page program")) return;
        const uint32_t first = page * page_bytes;
        log_.push_back("flash program " + flash_hex(first, 6) + " " + std::to_string(data_.size()));
        if (++programs_ == faults_.drop_program) {
            log_.push_back("flash program dropped");
        } else {
            // The page is erased first, so the AND in store() leaves exactly the buffer's bytes.
            // The stuck byte is erased but not stored, and reads 0xFF afterwards.
            erase_range(first, page_bytes);
            for (uint32_t i = 0; i < page_bytes; ++i) store(first + i, df_buffer_[i]);
        }
        make_busy(chip_.page_ns);
        if (faults_.stuck_busy) stuck_ = true;
    } else if (opcode_ == DF_PAGE_ERASE) {
        erase_pages(page, 1, chip_.page_ns, "page erase");
    } else if (opcode_ == DF_BLOCK_ERASE) {
        // Rounds down to a group of eight pages: page 13 erases pages 8 to 15, which with 512-byte
        // pages starts at 0x1000.
        erase_pages(page / DF_BLOCK_PAGES * DF_BLOCK_PAGES, DF_BLOCK_PAGES, chip_.small_erase_ns, "block erase");
    } else if (opcode_ == DF_CHIP_ERASE && address_ == DF_CHIP_ERASE_TAIL) {
        erase_pages(0, chip_.size / page_bytes, chip_.chip_erase_ns, "chip erase");
    } else if (opcode_ == DF_CONFIGURE && (address_ == DF_PAGES_512 || address_ == DF_PAGES_528)) {
        // Only the size for later is noted. Address translation and the status go on using
        // df_page_, so commands that follow keep the present layout.
        df_next_page_ = address_ == DF_PAGES_512 ? 512 : 528;
        log_.push_back("flash page size " + std::to_string(df_next_page_) + " from the next power-up");
    }
}

std::unique_ptr<SpiFlash> make_function_flash(Clock &clock, const FunctionConfig &function,
                                              std::vector<std::string> &log) {
    // An empty name selects the first row of the table; an unknown one throws, so a misspelled
    // part does not fall back to the default.
    const FlashChip *chip = function.flash.chip.empty() ? &flash_chips().front() : find_flash_chip(function.flash.chip);
    if (chip == nullptr) throw std::runtime_error("unknown flash part " + function.flash.chip);
    return std::make_unique<SpiFlash>(clock, *chip, function.flash.image, log);
}

std::vector<std::string> flash_log_problems(const std::vector<std::string> &log) {
    std::vector<std::string> problems;
    for (const std::string &line : log) {
        // Only lines that begin with the prefix count. Effects of the fault switches, such as
        // "flash program dropped", are expected and stay out of the list.
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
    }
    return problems;
}

}  // namespace sim
