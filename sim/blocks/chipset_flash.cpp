/*
 * Serves reads and writes of the flash window and turns a go bit in either sequencer's control
 * into a cycle on the serial part. A cycle takes effect on the part inside the register write that
 * starts it; only its completion is delayed, by a ready time that status() and sw_status() compare
 * with the clock when something asks. Hardware and software sequencing keep separate running and
 * error state but share the address, the data registers, the cycle count and the stuck state.
 * Software therefore loads address and data first, then writes go, then polls.
 */
#include "chipset_flash.h"

#include <algorithm>

#include "clock.h"

namespace sim {

namespace {
constexpr uint32_t REGION = 0x00, STATUS = 0x04, CONTROL = 0x06, ADDRESS = 0x08, DATA = 0x10, DATA_END = 0x50,
                   SWSEQ = 0x90, SWSEQ_END = 0xA0;
constexpr uint16_t CONTROL_GO = 0x1;
// Indexed by the same two-bit code that status() shows in bits 4:3; each size is a power of two,
// which the rounding in start() relies on.
constexpr uint32_t ERASE_BLOCKS[] = {256, 4096, 8192, 65536};
}  // namespace

// The whole range must fit, not just its first byte: with the default sectors 0 to 1 the region
// ends at 0x2000, so four bytes at 0x1FFE are refused because they end at 0x2002. The sums are
// 64-bit so that they cannot wrap. A nonzero region_from_zero takes precedence over base and
// limit.
bool ChipsetFlash::in_region(uint32_t address, uint32_t count) const {
    if (config_.region_from_zero != 0) return address + static_cast<uint64_t>(count) <= config_.region_from_zero;
    const uint64_t first = static_cast<uint64_t>(config_.region_base) * 4096;
    const uint64_t end = (static_cast<uint64_t>(config_.region_limit) + 1) * 4096;
    return address >= first && address + static_cast<uint64_t>(count) <= end;
}

// Counts the cycle being started; true when it is one that never runs.
bool ChipsetFlash::sticks() {
    // Both sequencers count here, so the fault numbers refer to their common order of cycles.
    // stuck_ latches: with stuck_from 3, cycles 1 and 2 run, and from the third on no completion
    // is reported by either status method.
    ++cycles_;
    if (faults_.stuck_from > 0 && static_cast<int64_t>(cycles_) >= faults_.stuck_from) stuck_ = true;
    return stuck_;
}

uint16_t ChipsetFlash::status() {
    // Completion is only noticed here, so any code that depends on running_ or the done bit calls
    // this method first.
    if (running_ && !stuck_ && clock_.now_ns() >= ready_ns_) {
        running_ = false;
        // A cycle that fails is done as well, with its error bit.
        status_ = static_cast<uint16_t>(status_ | (result_error_ ? ERROR | DONE : DONE));
    }
    uint16_t value = static_cast<uint16_t>(status_ & (DONE | ERROR | DAE));
    value = static_cast<uint16_t>(value | (config_.erase_block & 3) << 3);
    if (running_) value |= IN_PROGRESS;
    if (config_.descriptor_valid) value |= DESCRIPTOR_VALID;
    return value;
}

// Settling the status first lets a cycle whose time is up count as finished instead of blocking
// the new one. A refused start changes neither the cycle count nor the flags.
void ChipsetFlash::start(uint16_t control) {
    (void)status();
    if (running_) {
        log_.push_back("violation cycle started while one runs");
        return;
    }
    const bool stuck = sticks();
    // For example 0x0305 has go set, kind 2 (write) and a count field of 3, so four bytes are
    // written.
    const unsigned kind = (control >> 1) & 3;
    const uint32_t count = ((control >> 8) & 3) + 1u;
    const uint32_t address = address_ & 0xFFFFFF;
    static const char *const KINDS[] = {"read", "kind1", "write", "erase"};
    log_.push_back(std::string("cycle ") + KINDS[kind] + " " + flash_hex(address, 6) + " " + std::to_string(count));
    // The last cycle's done and error go away here, while a direct-access error stays until
    // software clears it.
    status_ = static_cast<uint16_t>(status_ & ~(DONE | ERROR));
    running_ = true;
    // Returning with running_ set and no new ready time is enough, as status() ignores the clock
    // once stuck_ is set.
    if (stuck) {
        log_.push_back("cycle stuck");
        return;
    }
    // cycle_error hits exactly one cycle, and 0 turns it off because counting begins at 1. A cycle
    // failed here never reaches the part and still takes READ_NS.
    bool error = !config_.descriptor_valid || (faults_.cycle_error > 0 && static_cast<int64_t>(cycles_) == faults_.cycle_error);
    uint64_t time = READ_NS;
    if (!error && kind == 0) {
        uint32_t value = 0;
        // The byte at the lowest address lands in the lowest bits; bytes beyond the count become 0
        // in data_[0].
        for (uint32_t i = 0; i < count; ++i) value |= static_cast<uint32_t>(flash_.read(address + i)) << (8 * i);
        data_[0] = value;
    } else if (!error && kind == 2) {
        time = WRITE_NS;
        if (!in_region(address, count)) {
            log_.push_back("violation write outside the gigabit region at " + flash_hex(address, 6));
            error = true;
        } else {
            uint8_t bytes[4];
            for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(data_[0] >> (8 * i));
            error = !flash_.program(address, bytes, count, false, "chipset");
        }
    } else if (!error && kind == 3) {
        time = ERASE_NS;
        const uint32_t block = ERASE_BLOCKS[config_.erase_block & 3];
        // The address is rounded down to its block before the region check, so 0x1234 with 4 KB
        // blocks erases from 0x1000, and the whole block must lie in the region.
        const uint32_t at = address & ~(block - 1);
        if (!in_region(at, block)) {
            log_.push_back("violation erase outside the gigabit region at " + flash_hex(at, 6));
            error = true;
        } else {
            error = !flash_.erase(at, block, 0, "chipset");
        }
    } else if (!error) {
        // Kind 1 has no operation and ends in error.
        error = true;
    }
    if (error) log_.push_back("cycle error");
    result_error_ = error;
    ready_ns_ = clock_.now_ns() + time;
}

uint8_t ChipsetFlash::sw_status() {
    if (sw_running_ && !stuck_ && clock_.now_ns() >= sw_ready_ns_) {
        sw_running_ = false;
        // A failed cycle raises only bit 3 and a good one only bit 2, so a poll has to look at
        // both.
        sw_flags_ = static_cast<uint8_t>(sw_flags_ | (sw_error_ ? 0x8 : 0x4));
    }
    return static_cast<uint8_t>((sw_flags_ & 0xC) | (sw_running_ ? 1 : 0));
}

// The argument is the register shifted down by 8, so bit 1 is go. With the initial menu, writing
// 0x6600 to 0x90 gives 0x66: entry 6, opcode 0x20, after the low prefix 0x06.
void ChipsetFlash::sw_start(uint32_t control) {
    (void)sw_status();
    (void)status();
    // Both sequencers were settled above, because a cycle running on either one refuses this
    // start.
    if (sw_running_ || running_) {
        log_.push_back("violation cycle started while one runs");
        return;
    }
    const bool stuck = sticks();
    const unsigned entry = (control >> 4) & 7;
    const uint32_t count = ((control >> 8) & 0x3F) + 1u;
    const bool data = (control & 0x4000) != 0;
    const bool atomic = (control & 0x4) != 0;
    const uint8_t prefix = static_cast<uint8_t>(swseq_[1] >> ((control & 0x8) ? 8 : 0));
    const uint64_t menu = swseq_[2] | static_cast<uint64_t>(swseq_[3]) << 32;
    const uint8_t opcode = static_cast<uint8_t>(menu >> (8 * entry));
    const uint32_t address = address_ & 0xFFFFFF;
    log_.push_back("cycle sw " + flash_hex(opcode, 2) + " " + flash_hex(address, 6) + " " +
                   std::to_string(data ? count : 0) + (atomic ? " after " + flash_hex(prefix, 2) : ""));
    sw_flags_ = static_cast<uint8_t>(sw_flags_ & ~0xC);
    sw_running_ = true;
    if (stuck) {
        log_.push_back("cycle stuck");
        return;
    }
    bool error = faults_.cycle_error > 0 && static_cast<int64_t>(cycles_) == faults_.cycle_error;
    uint64_t time = READ_NS;
    const FlashChip &chip = flash_.chip();
    uint8_t bytes[64] = {};
    const uint32_t n = std::min<uint32_t>(count, 64);
    // Repeats a two-byte id, high byte first: 0x1234 read as four bytes gives 12 34 12 34.
    auto id_bytes = [&](uint16_t id) {
        for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? id >> 8 : id);
    };
    // The prefix has to reach the part before the opcode, since the program, erase and status
    // write below depend on the enable it sets.
    if (!error && atomic) flash_.controller_command(prefix, "chipset sw");
    // An injected error sends neither prefix nor opcode to the part.
    if (error) {
    } else if (opcode == 0x9F) {
        for (uint32_t i = 0; i < n; ++i) bytes[i] = chip.answers_jedec ? chip.jedec[i % 3] : 0xFF;
    } else if (opcode == 0x90) {
        id_bytes(chip.id_90);
    } else if (opcode == 0xAB) {
        id_bytes(chip.id_ab);
    } else if (opcode == 0x15) {
        id_bytes(chip.id_15);
    } else if (opcode == 0x03) {
        for (uint32_t i = 0; i < n; ++i) bytes[i] = flash_.read(address + i);
    } else if (opcode == 0x02 || opcode == chip.program) {
        time = WRITE_NS;
        for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(data_[i / 4] >> (8 * (i % 4)));
        // The part ignores a program without its write enable, or while protected (the part logs that); the
        // cycle itself completes, as the controller only sends the command.
        if (flash_.take_write_enable("program")) (void)flash_.program(address, bytes, n, false, "chipset sw");
    } else if (opcode != 0 && (opcode == chip.small_erase || opcode == chip.large_erase)) {
        time = ERASE_NS;
        const uint32_t sector = opcode == chip.small_erase ? chip.small_sector : chip.large_sector;
        // A sector size of 0 must not reach the rounding, where sector - 1 would wrap and the mask
        // would turn the address into 0.
        if (sector == 0) error = true;
        else if (flash_.take_write_enable("erase")) (void)flash_.erase(address & ~(sector - 1), sector, 0, "chipset sw");
    } else if (opcode == 0x01) {
        time = WRITE_NS;
        (void)flash_.controller_write_status(static_cast<uint8_t>(data_[0]), "chipset sw");
    } else if (opcode == 0x04 || opcode == 0x06 || opcode == 0x50) {
        flash_.controller_command(opcode, "chipset sw");
    } else if (opcode == 0x05) {
        for (uint32_t i = 0; i < n; ++i) bytes[i] = flash_.status();
    }
    // Only opcodes that return bytes replace the data registers. Whole dwords are stored, so a
    // six-byte read also zeroes the top half of data_[1]. An opcode no branch knows leaves them
    // alone and still completes.
    if (!error && (opcode == 0x9F || opcode == 0x90 || opcode == 0xAB || opcode == 0x15 || opcode == 0x03 || opcode == 0x05)) {
        for (uint32_t i = 0; i < n; i += 4)
            data_[i / 4] = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    }
    if (error) log_.push_back("cycle error");
    sw_error_ = error;
    sw_ready_ns_ = clock_.now_ns() + time;
}

uint32_t ChipsetFlash::dword(uint32_t offset) {
    if (offset == REGION) return region_register();
    if (offset == STATUS) return status() | static_cast<uint32_t>(control_) << 16;
    if (offset == ADDRESS) return address_;
    if (offset >= DATA && offset < DATA_END) return data_[(offset - DATA) / 4];
    // The low byte is always the live status; the stored dword supplies only the control bits.
    if (offset == SWSEQ) return (swseq_[0] & ~0xFFu) | sw_status();
    if (offset >= SWSEQ && offset < SWSEQ_END) return swseq_[(offset - SWSEQ) / 4];
    return 0;
}

// The region register and unassigned offsets match nothing here, so writes to them are dropped.
void ChipsetFlash::store(uint32_t offset, uint32_t value) {
    if (offset == ADDRESS) address_ = value & 0xFFFFFF;
    else if (offset >= DATA && offset < DATA_END) data_[(offset - DATA) / 4] = value;
    else if (offset >= SWSEQ && offset < SWSEQ_END) swseq_[(offset - SWSEQ) / 4] = value;
}

uint32_t ChipsetFlash::read(uint32_t offset, unsigned size) {
    // A window of dwords still answers the 16-bit read of the status.
    if (config_.dword_only && size != 4 && !(offset == STATUS && size == 2))
        log_.push_back("violation " + std::to_string(8 * size) + "-bit read at " + flash_hex(offset, 2));
    // Narrow reads take their bytes from the aligned dword: two bytes at 0x06 are the dword at
    // 0x04 shifted right by 16, the control half.
    const uint32_t value = dword(offset & ~3u) >> (8 * (offset & 3));
    return size >= 4 ? value : value & ((1u << (8 * size)) - 1);
}

void ChipsetFlash::write(uint32_t offset, unsigned size, uint32_t value) {
    if (config_.dword_only && size != 4)
        log_.push_back("violation " + std::to_string(8 * size) + "-bit write at " + flash_hex(offset, 2));
    const uint32_t base = offset & ~3u, shift = 8 * (offset & 3);
    if (base == STATUS) {
        // The status half: writing ones clears done, error and direct-access error; the control half may start a cycle.
        const bool status_half = shift == 0, control_half = shift + 8 * size > 16;
        // A finished cycle must post its done bit before the ones are applied, or the bit would
        // appear after software had cleared it. Clearing also comes before the start below, so one
        // 32-bit write can do both.
        if (status_half) {
            (void)status();
            status_ = static_cast<uint16_t>(status_ & ~(value & (DONE | ERROR | DAE)));
        }
        if (control_half) {
            const uint16_t control = static_cast<uint16_t>(shift == 0 ? value >> 16 : value);
            // Go is never stored, so the control reads back without it.
            control_ = static_cast<uint16_t>(control & ~CONTROL_GO);
            if (control & CONTROL_GO) start(control);
        }
        return;
    }
    // Selects the bytes being written: two bytes at 0x96 give 0xFFFF0000. Size 4 is handled apart
    // because a shift by 32 is undefined.
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    if (base == SWSEQ) {
        const uint32_t incoming = (value << shift) & mask;
        if (mask & 0xFF) {
            (void)sw_status();
            sw_flags_ = static_cast<uint8_t>(sw_flags_ & ~(incoming & 0xC));
        }
        const uint32_t control_mask = mask & ~0xFFu;
        swseq_[0] = (swseq_[0] & ~control_mask) | (incoming & control_mask & ~0x200u);
        // The cycle takes its fields from this write, not from the stored control, so they must
        // come together with go.
        if (incoming & control_mask & 0x200u) sw_start(incoming >> 8);
        return;
    }
    store(base, (dword(base) & ~mask) | ((value << shift) & mask));
}

}  // namespace sim
