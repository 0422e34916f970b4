// Generic NVM access of the gigabit shared code: the default NVM table, word reads through the EEPROM read
// register, bit-banged SPI and Microwire through the EEPROM/flash control register, the request/grant
// handshake, the 0xBABA checksum over words 0x00 to 0x3F, the NVM reload and the station address.
#include "zuvo_osdep.h"

namespace {

// 100000 polls with 5 microseconds between them allow about half a second for one word.
constexpr u32 EERD_EEWR_POLLS = 100000;
constexpr u32 EERD_EEWR_POLL_US = 5;
constexpr u32 NVM_GRANT_ATTEMPTS = 1000;
constexpr u32 MICROWIRE_WRITE_POLLS = 200;
constexpr u32 MICROWIRE_WRITE_POLL_US = 50;

bool nvm_out_of_bounds(struct zuvo_hw *hw, u16 offset, u16 words) {
    const u32 size = hw->nvm.word_size;
    // The order matters: offset is tested first, so size - offset cannot wrap below zero.
    // Comparing against the remainder also avoids overflow in offset + words. With 64 words,
    // offset 60 accepts up to 4 words. A request for zero words is refused as well.
    return offset >= size || words > size - offset || words == 0;
}

s32 zuvo_null_ops_nvm(struct zuvo_hw *) { return ZUVO_STATUS_SUCCESS; }

// Takes the NVM and waits until the part is ready for a command; gives the NVM back when it is not.
s32 acquire_ready_nvm(struct zuvo_hw *hw) {
    s32 ret = hw->nvm.ops.acquire(hw);
    // When the grant is refused nothing is held, so nothing is released. After success here the
    // caller owns the NVM and must release it on each of its own paths.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_ready_nvm_eeprom(hw);
    if (ret != ZUVO_STATUS_SUCCESS) hw->nvm.ops.release(hw);
    return ret;
}

}  // namespace

// ---- Defaults -----------------------------------------------------------------------------------------------

s32 zuvo_null_read_nvm(struct zuvo_hw *, u16, u16, u16 *) {
    DEBUGFUNC("zuvo_null_read_nvm");
    // Reports success without touching the buffer, so the caller sees whatever it had put there.
    // Code that may run with this default has to initialise its variables first.
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_null_write_nvm(struct zuvo_hw *, u16, u16, u16 *) {
    DEBUGFUNC("zuvo_null_write_nvm");
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_null_nvm_generic(struct zuvo_hw *) { DEBUGFUNC("zuvo_null_nvm_generic"); }

s32 zuvo_null_led_default(struct zuvo_hw *, u16 *) {
    DEBUGFUNC("zuvo_null_led_default");
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_init_nvm_ops_generic(struct zuvo_hw *hw) {
    // Fills the table with harmless defaults so that later code can call these entries without
    // testing them. A controller's own initialiser overwrites the ones it supports and must run
    // afterwards, or its choices would be lost. Until then validate and update report success
    // without checking or writing anything.
    struct zuvo_nvm_operations &ops = hw->nvm.ops;
    DEBUGFUNC("zuvo_init_nvm_ops_generic");
    ops.init_params = zuvo_null_ops_nvm;
    ops.acquire = zuvo_null_ops_nvm;
    ops.read = zuvo_null_read_nvm;
    ops.release = zuvo_null_nvm_generic;
    ops.reload = zuvo_reload_nvm_generic;
    ops.update = zuvo_null_ops_nvm;
    ops.valid_led_default = zuvo_null_led_default;
    ops.validate = zuvo_null_ops_nvm;
    ops.write = zuvo_null_write_nvm;
    ops.get_protected_block_size = zuvo_get_protected_block_size_generic;
    // get_protected_blocks is filled by the per-MAC NVM initialiser that has a table.
    // ---- NVM contents (zuvo_nvm_image.cpp)
    ops.read_protected_blocks = zuvo_read_protected_blocks_generic;
    ops.write_protected_blocks = zuvo_write_protected_blocks_generic;
    // ---- end of NVM contents
}

// ---- Register-driven read ----------------------------------------------------------------------------------

s32 zuvo_poll_eerd_eewr_done(struct zuvo_hw *hw, int ee_reg) {
    DEBUGFUNC("zuvo_poll_eerd_eewr_done");
    // Any selector other than the read one picks the write register. Both registers signal
    // completion with the same done bit, so one loop serves both.
    const u32 reg = ee_reg == ZUVO_NVM_POLL_READ ? ZUVO_EERD : ZUVO_EEWR;
    for (u32 i = 0; i < EERD_EEWR_POLLS; ++i) {
        // The done bit is looked at before the delay, so an access that is already complete costs
        // no wait.
        if (ZUVO_READ_REG(hw, reg) & ZUVO_NVM_RW_REG_DONE) return ZUVO_STATUS_SUCCESS;
        usec_delay(EERD_EEWR_POLL_US);
    }
    return ZUVO_STATUS_NVM_ERROR;
}

s32 zuvo_read_nvm_eerd(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_eerd");
    if (nvm_out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    for (u32 i = 0; i < words; ++i) {
        // One register access fetches one word: address and start bit go out together, and the
        // word comes back in the upper part of the same register. The hardware runs the serial
        // protocol itself, so this path neither takes the grant nor drives the clock.
        const u32 eerd = ((offset + i) << ZUVO_NVM_RW_ADDR_SHIFT) | ZUVO_NVM_RW_REG_START;
        ZUVO_WRITE_REG(hw, ZUVO_EERD, eerd);
        const s32 ret = zuvo_poll_eerd_eewr_done(hw, ZUVO_NVM_POLL_READ);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM read error: %d\n", ret);
            // Words read before the failure are already in the caller's buffer and the rest are
            // untouched, so the buffer must not be used after an error.
            return ret;
        }
        data[i] = static_cast<u16>(ZUVO_READ_REG(hw, ZUVO_EERD) >> ZUVO_NVM_RW_REG_DATA);
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Request / grant ----------------------------------------------------------------------------------------

s32 zuvo_acquire_nvm_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_nvm_generic");
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    // The request bit stays set for as long as software owns the NVM, since the bit-banged
    // routines drive pins that are shared with the hardware. The matching zuvo_release_nvm_generic
    // clears it.
    ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd | ZUVO_EECD_REQ);
    eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    for (u32 attempt = 0; attempt < NVM_GRANT_ATTEMPTS; ++attempt) {
        if (eecd & ZUVO_EECD_GNT) return ZUVO_STATUS_SUCCESS;
        usec_delay(5);
        eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    }
    // After 1000 tries of 5 microseconds, about 5 ms, the request is withdrawn. Left set, it would
    // let the grant arrive later with no owner to give it back.
    eecd &= ~ZUVO_EECD_REQ;
    ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
    DEBUGOUT("%s: Could not acquire NVM grant\n");
    return ZUVO_STATUS_NVM_ERROR;
}

void zuvo_release_nvm_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_nvm_generic");
    // The part is deselected while the pins are still owned. Clearing the request first would give
    // up the pins in the middle of a command.
    zuvo_stop_nvm(hw);
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    eecd &= ~ZUVO_EECD_REQ;
    ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
}

// ---- Bit-bang primitives ------------------------------------------------------------------------------------

void zuvo_raise_eec_clk(struct zuvo_hw *hw, u32 *eecd) {
    *eecd |= ZUVO_EECD_SK;
    // The caller's copy of the register is updated along with the hardware, so the next edge
    // starts from the right pin state. The flush pushes the write out before the delay is counted;
    // without it the pulse could come out shorter than the part needs.
    ZUVO_WRITE_REG(hw, ZUVO_EECD, *eecd);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(hw->nvm.delay_usec);
}

void zuvo_lower_eec_clk(struct zuvo_hw *hw, u32 *eecd) {
    *eecd &= ~ZUVO_EECD_SK;
    ZUVO_WRITE_REG(hw, ZUVO_EECD, *eecd);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(hw->nvm.delay_usec);
}

void zuvo_shift_out_eec_bits(struct zuvo_hw *hw, u16 data, u16 count) {
    DEBUGFUNC("zuvo_shift_out_eec_bits");
    if (count == 0) return;
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    // Bits go out highest first, and just the low count bits of data are sent. With data 0x0190
    // and count 8 the part receives 0x90. The count may not exceed 16, the width of data.
    u32 mask = 1u << (count - 1);
    if (hw->nvm.type == zuvo_nvm_eeprom_microwire) eecd &= ~ZUVO_EECD_DO;
    else if (hw->nvm.type == zuvo_nvm_eeprom_spi) eecd |= ZUVO_EECD_DO;
    do {
        eecd &= ~ZUVO_EECD_DI;
        if (data & mask) eecd |= ZUVO_EECD_DI;
        // The data bit is set up and given time to settle before the clock rises, because the part
        // samples it on the rising edge. The clock is low again before the next bit is placed.
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        ZUVO_WRITE_FLUSH(hw);
        usec_delay(hw->nvm.delay_usec);
        zuvo_raise_eec_clk(hw, &eecd);
        zuvo_lower_eec_clk(hw, &eecd);
        mask >>= 1;
    } while (mask != 0);
    // Leaves the data input low, so the last bit sent does not linger on the line when a read
    // follows.
    eecd &= ~ZUVO_EECD_DI;
    ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
}

u16 zuvo_shift_in_eec_bits(struct zuvo_hw *hw, u16 count) {
    DEBUGFUNC("zuvo_shift_in_eec_bits");
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    eecd &= ~(ZUVO_EECD_DO | ZUVO_EECD_DI);
    u16 data = 0;
    for (u16 i = 0; i < count; ++i) {
        data = static_cast<u16>(data << 1);
        zuvo_raise_eec_clk(hw, &eecd);
        // The register is read again while the clock is high, since that is when the part's output
        // bit is taken. The first bit received ends up as the highest: bits 1, 0, 1 with a count
        // of 3 give 5. A count of 0 returns 0.
        eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
        eecd &= ~ZUVO_EECD_DI;
        if (eecd & ZUVO_EECD_DO) data |= 1;
        zuvo_lower_eec_clk(hw, &eecd);
    }
    return data;
}

void zuvo_standby_nvm(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_standby_nvm");
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    if (hw->nvm.type == zuvo_nvm_eeprom_microwire) {
        // On Microwire chip select is active high, so clearing it ends the command. The part gets
        // one clock edge while deselected and is then selected again, ready for the next opcode.
        eecd &= ~(ZUVO_EECD_CS | ZUVO_EECD_SK);
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        ZUVO_WRITE_FLUSH(hw);
        usec_delay(hw->nvm.delay_usec);
        zuvo_raise_eec_clk(hw, &eecd);
        eecd |= ZUVO_EECD_CS;
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        ZUVO_WRITE_FLUSH(hw);
        usec_delay(hw->nvm.delay_usec);
        zuvo_lower_eec_clk(hw, &eecd);
    } else if (hw->nvm.type == zuvo_nvm_eeprom_spi) {
        // Toggling chip select ends the current command and starts the next.
        eecd |= ZUVO_EECD_CS;
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        ZUVO_WRITE_FLUSH(hw);
        usec_delay(hw->nvm.delay_usec);
        eecd &= ~ZUVO_EECD_CS;
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        ZUVO_WRITE_FLUSH(hw);
        usec_delay(hw->nvm.delay_usec);
    }
}

void zuvo_stop_nvm(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_stop_nvm");
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    if (hw->nvm.type == zuvo_nvm_eeprom_spi) {
        eecd |= ZUVO_EECD_CS;  // pull chip select high: the part is deselected
        // Lowering the clock also performs the register write, so the chip select set above
        // reaches the part in the same step.
        zuvo_lower_eec_clk(hw, &eecd);
    } else if (hw->nvm.type == zuvo_nvm_eeprom_microwire) {
        // Here deselecting means driving chip select low, the opposite of SPI. The clock pulse
        // that follows is given with the part already deselected.
        eecd &= ~(ZUVO_EECD_CS | ZUVO_EECD_DI);
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        zuvo_raise_eec_clk(hw, &eecd);
        zuvo_lower_eec_clk(hw, &eecd);
    }
}

s32 zuvo_ready_nvm_eeprom(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_ready_nvm_eeprom");
    u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    if (hw->nvm.type == zuvo_nvm_eeprom_microwire) {
        // Clock and data are brought low before chip select rises, so the part does not take a
        // stray edge as the start of a command. Microwire has no status register to poll here, so
        // this branch succeeds at once.
        eecd &= ~(ZUVO_EECD_DI | ZUVO_EECD_SK);
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        eecd |= ZUVO_EECD_CS;
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
        return ZUVO_STATUS_SUCCESS;
    }
    if (hw->nvm.type != zuvo_nvm_eeprom_spi) return ZUVO_STATUS_SUCCESS;

    // SPI chip select is active low: clearing it selects the part, with the clock at its idle
    // level.
    eecd &= ~(ZUVO_EECD_CS | ZUVO_EECD_SK);
    ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(1);
    // Read the status register until the part is no longer busy with a write cycle.
    for (u32 tries = 0; tries < NVM_MAX_RETRY_SPI; ++tries) {
        zuvo_shift_out_eec_bits(hw, NVM_RDSR_OPCODE_SPI, hw->nvm.opcode_bits);
        const u8 spi_stat = static_cast<u8>(zuvo_shift_in_eec_bits(hw, 8));
        // A clear busy bit means the previous write cycle is over. The part is still selected with
        // the status command open, which is why the callers go through zuvo_standby_nvm before
        // they send their own opcode.
        if ((spi_stat & NVM_STATUS_RDY_SPI) == 0) return ZUVO_STATUS_SUCCESS;
        usec_delay(5);
        // Each status query is a command of its own and has to be closed by a chip select toggle
        // before the opcode can be sent again.
        zuvo_standby_nvm(hw);
    }
    DEBUGOUT("%s: SPI NVM Status error\n");
    return ZUVO_STATUS_NVM_ERROR;
}

// ---- SPI ----------------------------------------------------------------------------------------------------

s32 zuvo_read_nvm_spi(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_spi");
    if (nvm_out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    s32 ret = acquire_ready_nvm(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    zuvo_standby_nvm(hw);
    u16 opcode = NVM_READ_OPCODE_SPI;
    // Addresses count bytes, so 8 address bits reach words 0 to 127. From word 128 the ninth bit
    // is carried in the opcode. Word 200 is byte 0x190: the opcode gets the extra bit and 0x90
    // goes out as the address.
    if (hw->nvm.address_bits == 8 && offset >= 128) opcode |= NVM_A8_OPCODE_SPI;
    zuvo_shift_out_eec_bits(hw, opcode, hw->nvm.opcode_bits);
    zuvo_shift_out_eec_bits(hw, static_cast<u16>(offset * 2), hw->nvm.address_bits);
    // One read command serves the whole range, since the part advances its address by itself after
    // each byte.
    for (u32 i = 0; i < words; ++i) {
        const u16 word_in = zuvo_shift_in_eec_bits(hw, 16);
        // The part delivers the low byte of a word first, and the shift routine places it in the
        // high half. Bytes 0x34, 0x12 arrive as 0x3412 and are stored as 0x1234.
        data[i] = static_cast<u16>((word_in >> 8) | (word_in << 8));
    }
    hw->nvm.ops.release(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_write_nvm_spi(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_spi");
    // The write guard is asked before anything else, so a refused call neither takes the NVM nor
    // moves a pin.
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_spi")) return ZUVO_STATUS_NVM_ERROR;
    if (nvm_out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    s32 ret = ZUVO_STATUS_NVM_ERROR;
    u16 widx = 0;
    // One pass writes one page, and the NVM is taken and released in each pass. An error in a
    // later pass leaves the earlier pages written.
    while (widx < words) {
        ret = acquire_ready_nvm(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        zuvo_standby_nvm(hw);
        // Write enable must be sent before each page, because the part drops it again after a
        // write cycle. The standby after it ends that command, without which the enable would not
        // take effect.
        zuvo_shift_out_eec_bits(hw, NVM_WREN_OPCODE_SPI, hw->nvm.opcode_bits);
        zuvo_standby_nvm(hw);

        // Each page names its own address: on a part with 8 address bits the ninth bit travels in the
        // opcode, so it is chosen from this page's first word, not from the first word of the call.
        const u32 page_word = static_cast<u32>(offset) + widx;
        u16 opcode = NVM_WRITE_OPCODE_SPI;
        if (hw->nvm.address_bits == 8 && page_word >= 128) opcode |= NVM_A8_OPCODE_SPI;
        zuvo_shift_out_eec_bits(hw, opcode, hw->nvm.opcode_bits);
        zuvo_shift_out_eec_bits(hw, static_cast<u16>(page_word * 2), hw->nvm.address_bits);

        while (widx < words) {
            const u16 word_out = static_cast<u16>((data[widx] >> 8) | (data[widx] << 8));
            zuvo_shift_out_eec_bits(hw, word_out, 16);
            ++widx;
            // A page write may not cross a page boundary, as the part would wrap to the start of
            // the same page. With 32-byte pages, offset 10 and 10 words, the first pass writes
            // words 10 to 15 and stops at byte 32; the second writes words 16 to 19.
            if (((static_cast<u32>(offset) + widx) * 2) % hw->nvm.page_size == 0) {
                zuvo_standby_nvm(hw);
                break;
            }
        }
        msec_delay(hw->nvm.semaphore_delay);
        hw->nvm.ops.release(hw);
    }
    return ret;
}

// ---- Microwire ---------------------------------------------------------------------------------------------

s32 zuvo_read_nvm_microwire(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_microwire");
    if (nvm_out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    const s32 ret = acquire_ready_nvm(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    for (u32 i = 0; i < words; ++i) {
        // Unlike the SPI read, each word gets its own opcode and address. Microwire addresses
        // count words, so the offset is not doubled, and no byte swap is needed. The standby after
        // the word ends the command.
        zuvo_shift_out_eec_bits(hw, NVM_READ_OPCODE_MICROWIRE, hw->nvm.opcode_bits);
        zuvo_shift_out_eec_bits(hw, static_cast<u16>(offset + i), hw->nvm.address_bits);
        data[i] = zuvo_shift_in_eec_bits(hw, 16);
        zuvo_standby_nvm(hw);
    }
    hw->nvm.ops.release(hw);
    return ret;
}

s32 zuvo_write_nvm_microwire(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_microwire");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_microwire")) return ZUVO_STATUS_NVM_ERROR;
    if (nvm_out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    s32 ret = acquire_ready_nvm(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The enable and disable commands take two more opcode bits and ignore the rest of the address
    // field. The lengths are shifted by two both ways, so the total stays the same: 3 + 6 bits are
    // sent as 5 + 4.
    const u16 wide_bits = static_cast<u16>(hw->nvm.opcode_bits + 2);
    const u16 pad_bits = static_cast<u16>(hw->nvm.address_bits - 2);
    // Writes are refused by the part until this command has been sent. It holds for all words of
    // the loop, unlike the SPI write enable.
    zuvo_shift_out_eec_bits(hw, NVM_EWEN_OPCODE_MICROWIRE, wide_bits);
    zuvo_shift_out_eec_bits(hw, 0, pad_bits);
    zuvo_standby_nvm(hw);
    for (u32 i = 0; i < words; ++i) {
        zuvo_shift_out_eec_bits(hw, NVM_WRITE_OPCODE_MICROWIRE, hw->nvm.opcode_bits);
        zuvo_shift_out_eec_bits(hw, static_cast<u16>(offset + i), hw->nvm.address_bits);
        zuvo_shift_out_eec_bits(hw, data[i], 16);
        // Toggling chip select starts the internal write of the word just sent. Selected again,
        // the part reports progress on its data output.
        zuvo_standby_nvm(hw);
        bool done = false;
        for (u32 poll = 0; poll < MICROWIRE_WRITE_POLLS; ++poll) {
            // A high data output means the write cycle is over. The limit is 200 polls of 50
            // microseconds, about 10 ms for each word.
            if (ZUVO_READ_REG(hw, ZUVO_EECD) & ZUVO_EECD_DO) {
                done = true;
                break;
            }
            usec_delay(MICROWIRE_WRITE_POLL_US);
        }
        if (!done) {
            DEBUGOUT("%s: NVM Write did not complete\n");
            hw->nvm.ops.release(hw);
            return ZUVO_STATUS_NVM_ERROR;
        }
        zuvo_standby_nvm(hw);
    }
    // Locks the part against writes again once all words are stored, so that stray pin activity
    // cannot change its contents.
    zuvo_shift_out_eec_bits(hw, NVM_EWDS_OPCODE_MICROWIRE, wide_bits);
    zuvo_shift_out_eec_bits(hw, 0, pad_bits);
    hw->nvm.ops.release(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Checksum -------------------------------------------------------------------------------------------------

s32 zuvo_validate_nvm_checksum_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_generic");
    u16 checksum = 0;
    // The checksum word is part of the sum: all 64 words must add up to 0xBABA, keeping the low 16
    // bits. Each word is read through the table, so this works with any of the access methods.
    for (u16 i = 0; i < NVM_CHECKSUM_REG + 1; ++i) {
        u16 nvm_data = 0;
        const s32 ret = hw->nvm.ops.read(hw, i, 1, &nvm_data);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ret;
        }
        // Overflow is intended; the cast drops the carry at each step.
        checksum = static_cast<u16>(checksum + nvm_data);
    }
    if (checksum != NVM_SUM) {
        DEBUGOUT("%s: NVM Checksum Invalid\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_update_nvm_checksum_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_generic");
    u16 checksum = 0;
    // The checksum word is read too: a word that cannot be read is not written.
    for (u16 i = 0; i <= NVM_CHECKSUM_REG; ++i) {
        u16 nvm_data = 0;
        const s32 ret = hw->nvm.ops.read(hw, i, 1, &nvm_data);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error while updating checksum.\n");
            return ret;
        }
        if (i != NVM_CHECKSUM_REG) checksum = static_cast<u16>(checksum + nvm_data);
    }
    // The value that brings the total to 0xBABA. If the first 63 words sum to 0x1234, the result
    // is 0xA886. If they sum to 0xC000 the subtraction goes below zero and the cast gives 0xFABA,
    // which still adds up to 0xBABA in 16 bits.
    checksum = static_cast<u16>(NVM_SUM - checksum);
    // The write goes through the table, so the guard and the bounds test of the chosen write
    // routine apply. With the null write nothing is stored and success is returned.
    const s32 ret = hw->nvm.ops.write(hw, NVM_CHECKSUM_REG, 1, &checksum);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM Write Error while updating checksum.\n");
    return ret;
}

// ---- Reload and station address -----------------------------------------------------------------------------

void zuvo_reload_nvm_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reload_nvm_generic");
    usec_delay(10);
    u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    // Setting this bit makes the hardware read its NVM again. The other bits of the register are
    // carried over, and the flush ensures the request has left before the routine returns.
    // Completion is not awaited here, so that is up to the caller.
    ctrl_ext |= ZUVO_CTRL_EXT_EE_RST;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext);
    ZUVO_WRITE_FLUSH(hw);
}

s32 zuvo_read_mac_addr_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_generic");
    const u32 rar_low = ZUVO_READ_REG(hw, ZUVO_RAL0);
    const u32 rar_high = ZUVO_READ_REG(hw, ZUVO_RAH0);
    // The address comes from the first receive address register pair, lowest byte first. A low
    // word of 0x33221100 and a high word of 0x80005544 give 00 11 22 33 44 55; the upper half of
    // the high word holds no address bytes and is dropped.
    for (u32 i = 0; i < 4; ++i) hw->mac.perm_addr[i] = static_cast<u8>(rar_low >> (i * 8));
    for (u32 i = 0; i < 2; ++i) hw->mac.perm_addr[i + 4] = static_cast<u8>(rar_high >> (i * 8));
    // The working address starts as a copy of the permanent one, so calling this again discards an
    // address that was set in between.
    for (u32 i = 0; i < 6; ++i) hw->mac.addr[i] = hw->mac.perm_addr[i];
    return ZUVO_STATUS_SUCCESS;
}
