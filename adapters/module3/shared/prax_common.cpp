// The operations every generation starts from: the default operation set, NVM access through the EEPROM
// read register and over the SPI pins of EEC, the 0xBABA checksum, the NVM records, the software/firmware
// synchronisation, and the start, stop, bus and receive-address operations.
#include <cstring>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// Fills the operation tables of a prax_hw and supplies the register-level routines behind them,
// along with host-interface, thermal, packet-buffer and bypass-controller helpers. NVM requests
// are checked against word_size, so the parameter setup has to come first; data then moves through
// a register with a done bit, or through a hand-clocked serial path that acquires, readies,
// transfers and releases. Sharing with other agents works in two layers: a briefly held semaphore
// guards a sync register, and the bits in that register stand for resources held longer.
// Generation-specific setup is expected to replace or complete table entries afterwards.
u32 prax_eec(const struct prax_hw *hw) { return PRAX_MVAL(hw, PRAX_MVAL_EEC); }
// The shifts are done in int after promotion, and the cast drops the bits pushed above 16: 0x3412
// becomes 0x341234 and then 0x1234.
u16 prax_swap16(u16 value) { return static_cast<u16>(value >> 8 | value << 8); }

}  // namespace

// ---- Defaults ---------------------------------------------------------------------------------------------------

s32 prax_init_ops_generic(struct prax_hw *hw) {
    // Runs before any generation-specific setup: it assigns the slots unconditionally, so entries
    // a generation installed earlier would be lost. One register read decides between the two NVM
    // read paths.
    PRAX_DEBUGFUNC("prax_init_ops_generic");
    const u32 eec = PRAX_READ_REG(hw, prax_eec(hw));

    prax_eeprom_operations &eeprom = hw->eeprom.ops;
    eeprom.init_params = prax_init_eeprom_params_generic;
    // With the presence bit set, reads use the EERD register; without it they are clocked over the
    // pins. Only the read side branches here, because writes are installed as the serial version
    // in both cases.
    if (eec & PRAX_EEC_PRES) {
        eeprom.read = prax_read_eerd_generic;
        eeprom.read_buffer = prax_read_eerd_buffer_generic;
    } else {
        eeprom.read = prax_read_eeprom_bit_bang_generic;
        eeprom.read_buffer = prax_read_eeprom_buffer_bit_bang_generic;
    }
    eeprom.write = prax_write_eeprom_generic;
    eeprom.write_buffer = prax_write_eeprom_buffer_bit_bang_generic;
    // The checksum routines themselves call back through eeprom.ops (read, write, calc_checksum),
    // so replacing one of those entries also changes what validation and update work on.
    eeprom.validate_checksum = prax_validate_eeprom_checksum_generic;
    eeprom.update_checksum = prax_update_eeprom_checksum_generic;
    eeprom.calc_checksum = prax_calc_eeprom_checksum_generic;
    eeprom.get_protected_block_size = prax_get_protected_block_size_generic;
    eeprom.read_protected_blocks = prax_read_protected_blocks_generic;
    eeprom.write_protected_blocks = prax_write_protected_blocks_generic;

    prax_mac_operations &mac = hw->mac.ops;
    mac.init_hw = prax_init_hw_generic;
    mac.start_hw = prax_start_hw_generic;
    mac.enable_rx_dma = prax_enable_rx_dma_generic;
    mac.get_mac_addr = prax_get_mac_addr_generic;
    mac.stop_adapter = prax_stop_adapter_generic;
    mac.get_bus_info = prax_get_bus_info_generic;
    mac.set_lan_id = prax_set_lan_id_multi_port_pcie;
    mac.acquire_swfw_sync = prax_acquire_swfw_sync;
    mac.release_swfw_sync = prax_release_swfw_sync;
    mac.prot_autoc_read = prot_autoc_read_generic;
    mac.prot_autoc_write = prot_autoc_write_generic;
    mac.set_rar = prax_set_rar_generic;
    mac.clear_rar = prax_clear_rar_generic;
    mac.init_rx_addrs = prax_init_rx_addrs_generic;
    mac.enable_rx = prax_enable_rx_generic;
    mac.disable_rx = prax_disable_rx_generic;
    mac.clear_hw_cntrs = prax_clear_hw_cntrs_generic;
    mac.led_on = prax_led_on_generic;
    mac.led_off = prax_led_off_generic;
    mac.blink_led_start = prax_blink_led_start_generic;
    mac.blink_led_stop = prax_blink_led_stop_generic;
    mac.update_uc_addr_list = prax_update_uc_addr_list_generic;
    mac.update_mc_addr_list = prax_update_mc_addr_list_generic;
    mac.enable_mc = prax_enable_mc_generic;
    mac.disable_mc = prax_disable_mc_generic;
    mac.fc_enable = prax_fc_enable_generic;
    mac.setup_fc = prax_setup_fc_generic;
    mac.fc_autoneg = prax_fc_autoneg;

    // nullptr marks a slot with no implementation common to the generations. Code that calls
    // straight through mac.ops has to make sure that such a slot was filled first.
    mac.reset_hw = nullptr;
    mac.get_media_type = nullptr;
    mac.get_supported_physical_layer = nullptr;
    mac.insert_mac_addr = prax_insert_mac_addr_generic;
    mac.set_vmdq = nullptr;
    mac.clear_vmdq = nullptr;
    mac.clear_vfta = nullptr;
    mac.set_vfta = nullptr;
    mac.set_vlvf = nullptr;
    mac.init_uta_tables = nullptr;
    mac.setup_link = nullptr;
    mac.get_link_capabilities = nullptr;
    mac.check_link = nullptr;
    mac.dmac_config = nullptr;
    mac.dmac_update_tcs = nullptr;
    mac.dmac_config_tcs = nullptr;
    return PRAX_SUCCESS;
}

// ---- NVM description ----------------------------------------------------------------------------------------------

s32 prax_init_eeprom_params_generic(struct prax_hw *hw) {
    // Derives the NVM geometry from the EEC register. The bounds checks in the read and write
    // paths rely on word_size, which is why those paths call the parameter setup before they check
    // an offset.
    PRAX_DEBUGFUNC("prax_init_eeprom_params_generic");
    prax_eeprom_info &eeprom = hw->eeprom;
    // The type doubles as a "done" flag, so repeated calls cost nothing and keep a page size
    // measured in between. To derive the values again, type has to be set back to
    // prax_eeprom_uninitialized.
    if (eeprom.type != prax_eeprom_uninitialized) return PRAX_SUCCESS;
    eeprom.type = prax_eeprom_none;
    eeprom.semaphore_delay = 10;
    // Zero means the page size is unknown. The serial write path then sends one word per write
    // command, which is slow but cannot cross a page boundary.
    eeprom.word_page_size = 0;
    const u32 eec = PRAX_READ_REG(hw, prax_eec(hw));
    if (eec & PRAX_EEC_PRES) {
        eeprom.type = prax_eeprom_spi;
        const u32 size = (eec & PRAX_EEC_SIZE) >> PRAX_EEC_SIZE_SHIFT;
        // The size field is an exponent, so capacity doubles with each step. When the presence bit
        // is clear this assignment is skipped and word_size keeps whatever value it had before.
        eeprom.word_size = static_cast<u16>(1u << (size + PRAX_EEPROM_WORD_SIZE_SHIFT));
    }
    // The address width sets how many address bits are clocked out per command. Parts with 8
    // address bits need a ninth bit carried in the opcode for words from 128 upwards.
    eeprom.address_bits = (eec & PRAX_EEC_ADDR_SIZE) ? 16 : 8;
    PRAX_DEBUGOUT("%s: Eeprom params: type = %d, size = %d, address bits: %d\n", eeprom.type, eeprom.word_size,
                  eeprom.address_bits);
    return PRAX_SUCCESS;
}

// ---- EEPROM read and write registers ------------------------------------------------------------------------------

s32 prax_poll_eerd_eewr_done(struct prax_hw *hw, u32 ee_reg) {
    // Waits for the done bit of the register selected by ee_reg: 0 selects EERD and anything else
    // EEWR. The limit is 100000 polls 5 microseconds apart, so a stuck access gives up after at
    // least half a second.
    PRAX_DEBUGFUNC("prax_poll_eerd_eewr_done");
    const u32 reg = ee_reg == 0 ? PRAX_EERD : PRAX_EEWR;
    for (u32 i = 0; i < 100000; ++i) {
        if (PRAX_READ_REG(hw, reg) & PRAX_EEPROM_RW_REG_DONE) return PRAX_SUCCESS;
        usec_delay(5);
    }
    PRAX_DEBUGOUT("%s: EEPROM read/write done polling timed out\n");
    return PRAX_FAIL_NVM_ACCESS;
}

s32 prax_read_eerd_buffer_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    // Fetches words one at a time: start an access, wait for done, pick up the data. On a timeout
    // the words already read stay in data while the call reports failure, so the buffer counts
    // only on success.
    PRAX_DEBUGFUNC("prax_read_eerd_buffer_generic");
    (void)prax_init_eeprom_params(hw);
    if (words == 0) {
        PRAX_DEBUGOUT("%s: Invalid EEPROM words\n");
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    if (offset >= hw->eeprom.word_size) {
        PRAX_DEBUGOUT("%s: Invalid EEPROM offset\n");
        return PRAX_FAIL_NVM_ACCESS;
    }
    for (u32 i = 0; i < words; ++i) {
        // Address and start bit share one register write, so the access begins as soon as the
        // register is written. The arithmetic is done in 32 bits, so offset + i does not wrap at
        // 0xFFFF.
        const u32 eerd = (offset + i) << PRAX_EEPROM_RW_ADDR_SHIFT | PRAX_EEPROM_RW_REG_START;
        PRAX_WRITE_REG(hw, PRAX_EERD, eerd);
        if (prax_poll_eerd_eewr_done(hw, 0) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Eeprom read timed out\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        // The register returns the data in its upper part, above the address and done bits; the
        // shift moves it down and the cast keeps 16 bits.
        data[i] = static_cast<u16>(PRAX_READ_REG(hw, PRAX_EERD) >> PRAX_EEPROM_RW_REG_DATA);
    }
    return PRAX_SUCCESS;
}

s32 prax_read_eerd_generic(struct prax_hw *hw, u16 offset, u16 *data) {
    return prax_read_eerd_buffer_generic(hw, offset, 1, data);
}

s32 prax_write_eewr_buffer_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    // The mirror of the EERD read, with data, address and start bit in one register write. Refusal
    // of NVM writes is tested before anything else, so a read-only adapter sees no register access
    // from here.
    PRAX_DEBUGFUNC("prax_write_eewr_buffer_generic");
    if (prax_nvm_write_refused(hw, "prax_write_eewr_buffer_generic")) return PRAX_FAIL_NVM_ACCESS;
    (void)prax_init_eeprom_params(hw);
    if (words == 0) {
        PRAX_DEBUGOUT("%s: Invalid EEPROM words\n");
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    if (offset >= hw->eeprom.word_size) {
        PRAX_DEBUGOUT("%s: Invalid EEPROM offset\n");
        return PRAX_FAIL_NVM_ACCESS;
    }
    for (u32 i = 0; i < words; ++i) {
        const u32 eewr = (offset + i) << PRAX_EEPROM_RW_ADDR_SHIFT | static_cast<u32>(data[i]) << PRAX_EEPROM_RW_REG_DATA |
                         PRAX_EEPROM_RW_REG_START;
        // Waiting before the write as well keeps a new command from landing on one still in
        // progress, whoever started it.
        if (prax_poll_eerd_eewr_done(hw, 1) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Eeprom write EEWR timed out\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        PRAX_WRITE_REG(hw, PRAX_EEWR, eewr);
        // The second wait confirms this word before the next one is prepared. If it times out,
        // earlier words are already written, so a failed call can leave a partly updated range.
        if (prax_poll_eerd_eewr_done(hw, 1) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Eeprom write EEWR timed out\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
    }
    return PRAX_SUCCESS;
}

s32 prax_write_eewr_generic(struct prax_hw *hw, u16 offset, u16 data) {
    if (prax_nvm_write_refused(hw, "prax_write_eewr_generic")) return PRAX_FAIL_NVM_ACCESS;
    return prax_write_eewr_buffer_generic(hw, offset, 1, &data);
}

// ---- SPI pins --------------------------------------------------------------------------------------------------------

namespace {

s32 prax_acquire_eeprom(struct prax_hw *hw) {
    // Takes the pins in two steps: first the software semaphore, then the hardware grant through
    // REQ and GNT. On success both are held, chip select and clock are low, and the caller must
    // finish with prax_release_eeprom. On failure nothing stays held.
    PRAX_DEBUGFUNC("prax_acquire_eeprom");
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    u32 eec = PRAX_READ_REG(hw, prax_eec(hw));
    PRAX_WRITE_REG(hw, prax_eec(hw), eec | PRAX_EEC_REQ);
    // Up to 1000 polls of 5 microseconds, so the grant is given at least 5 ms to arrive. EEC is
    // read afresh each time, and the pin update below starts from that latest value.
    for (u32 i = 0; i < 1000; ++i) {
        eec = PRAX_READ_REG(hw, prax_eec(hw));
        if (eec & PRAX_EEC_GNT) {
            // Chip select is active low, so clearing CS selects the part. The clock is put low
            // too, so that the first bit shifted out meets a clean rising edge.
            eec &= ~(PRAX_EEC_CS | PRAX_EEC_SK);
            PRAX_WRITE_REG(hw, prax_eec(hw), eec);
            PRAX_WRITE_FLUSH(hw);
            usec_delay(1);
            return PRAX_SUCCESS;
        }
        usec_delay(5);
    }
    // The request is withdrawn before the semaphore is given back, so the next holder does not
    // inherit a pending REQ.
    PRAX_WRITE_REG(hw, prax_eec(hw), eec & ~PRAX_EEC_REQ);
    PRAX_DEBUGOUT("%s: Could not acquire EEPROM grant\n");
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return PRAX_FAIL_NVM_ACCESS;
}

void prax_release_eeprom(struct prax_hw *hw) {
    // Undoes prax_acquire_eeprom in reverse: deselect the part, drop REQ, then free the semaphore.
    // Raising chip select first ends any command still open on the part before another agent can
    // drive the pins.
    PRAX_DEBUGFUNC("prax_release_eeprom");
    u32 eec = PRAX_READ_REG(hw, prax_eec(hw));
    eec |= PRAX_EEC_CS;
    eec &= ~PRAX_EEC_SK;
    PRAX_WRITE_REG(hw, prax_eec(hw), eec);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(1);
    PRAX_WRITE_REG(hw, prax_eec(hw), eec & ~PRAX_EEC_REQ);
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    // The pause follows the release, so the semaphore stays free for semaphore_delay milliseconds
    // before this caller can ask again. Long transfers pay it once per block of up to 256 words.
    msec_delay(hw->eeprom.semaphore_delay);
}

void prax_standby_eeprom(struct prax_hw *hw) {
    // Pulses chip select high and low again. An SPI EEPROM ends its current command when it is
    // deselected and takes the next bits as a new opcode, so this has to separate consecutive
    // commands.
    const u32 eec = PRAX_READ_REG(hw, prax_eec(hw));
    PRAX_WRITE_REG(hw, prax_eec(hw), eec | PRAX_EEC_CS);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(1);
    PRAX_WRITE_REG(hw, prax_eec(hw), eec & ~PRAX_EEC_CS);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(1);
}

void prax_raise_eeprom_clk(struct prax_hw *hw, u32 *eec) {
    *eec |= PRAX_EEC_SK;
    // The caller's copy of EEC is updated along with the register, so a raise and lower pair keeps
    // the other pin states unchanged. The flush makes sure that the delay starts after the write
    // has reached the device.
    PRAX_WRITE_REG(hw, prax_eec(hw), *eec);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(1);
}

void prax_lower_eeprom_clk(struct prax_hw *hw, u32 *eec) {
    *eec &= ~PRAX_EEC_SK;
    PRAX_WRITE_REG(hw, prax_eec(hw), *eec);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(1);
}

void prax_shift_out_eeprom_bits(struct prax_hw *hw, u16 data, u16 count) {
    // Sends the low count bits of data, most significant first. count must be 1 to 16: zero would
    // give a negative shift, and data holds no more than 16 bits. For 0x05 with count 8 the mask
    // starts at 0x80 and the line carries 00000101.
    u32 eec = PRAX_READ_REG(hw, prax_eec(hw));
    u32 mask = 1u << (count - 1);
    for (u16 i = 0; i < count; ++i) {
        // The data line is set while the clock is low and is then left alone for the whole pulse,
        // because the part samples it on the rising edge.
        if (data & mask) eec |= PRAX_EEC_DI;
        else eec &= ~PRAX_EEC_DI;
        PRAX_WRITE_REG(hw, prax_eec(hw), eec);
        PRAX_WRITE_FLUSH(hw);
        usec_delay(1);
        prax_raise_eeprom_clk(hw, &eec);
        prax_lower_eeprom_clk(hw, &eec);
        mask >>= 1;
    }
    // Leaves the data line low after the last bit, so the reply phase that may follow starts from
    // a known level.
    eec &= ~PRAX_EEC_DI;
    PRAX_WRITE_REG(hw, prax_eec(hw), eec);
    PRAX_WRITE_FLUSH(hw);
}

u16 prax_shift_in_eeprom_bits(struct prax_hw *hw, u16 count) {
    // Collects count bits, first bit highest, and returns them right-aligned. Up to 16 fit; with
    // more, the earliest bits would be shifted out of the u16.
    u32 eec = PRAX_READ_REG(hw, prax_eec(hw)) & ~(PRAX_EEC_DO | PRAX_EEC_DI);
    u16 data = 0;
    for (u16 i = 0; i < count; ++i) {
        data = static_cast<u16>(data << 1);
        prax_raise_eeprom_clk(hw, &eec);
        // EEC has to be read again after the clock rises, since DO is a bit of the same register.
        // The bit is taken before the clock falls, as the part moves on to its next bit on the
        // falling edge.
        eec = PRAX_READ_REG(hw, prax_eec(hw)) & ~PRAX_EEC_DI;
        if (eec & PRAX_EEC_DO) data |= 1;
        prax_lower_eeprom_clk(hw, &eec);
    }
    return data;
}

s32 prax_ready_eeprom(struct prax_hw *hw) {
    // Asks for the status register until its busy bit is clear, at most 1000 times. On success the
    // part is still selected with the status command open, so what follows has to begin with
    // prax_standby_eeprom, as the read and write loops do.
    PRAX_DEBUGFUNC("prax_ready_eeprom");
    for (u32 i = 0; i < 1000; ++i) {
        prax_shift_out_eeprom_bits(hw, PRAX_EEPROM_RDSR_OPCODE_SPI, PRAX_EEPROM_OPCODE_BITS);
        const u8 status = static_cast<u8>(prax_shift_in_eeprom_bits(hw, 8));
        if ((status & PRAX_EEPROM_STATUS_RDY_SPI) == 0) return PRAX_SUCCESS;
        usec_delay(5);
        // A new status request needs a fresh opcode, and the part accepts one only after being
        // deselected.
        prax_standby_eeprom(hw);
    }
    PRAX_DEBUGOUT("%s: SPI EEPROM Status error\n");
    return PRAX_FAIL_NVM_ACCESS;
}

// Reads `words` words over SPI while the pins are held and the part is ready.
void prax_spi_read_words(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    u8 read_opcode = PRAX_EEPROM_READ_OPCODE_SPI;
    for (u32 i = 0; i < words; ++i) {
        prax_standby_eeprom(hw);
        // Addresses count bytes, so word 128 is byte 256 and no longer fits in 8 bits. The ninth
        // bit then travels in the opcode. Once set it stays set, which is right because the offset
        // only grows within the loop.
        if (hw->eeprom.address_bits == 8 && offset + i >= 128) read_opcode |= PRAX_EEPROM_A8_OPCODE_SPI;
        prax_shift_out_eeprom_bits(hw, read_opcode, PRAX_EEPROM_OPCODE_BITS);
        // With 8 address bits just the low byte of the address is sent: word 0x90 is byte 0x120,
        // so 0x20 goes out here and the missing 0x100 is what the opcode bit stands for.
        prax_shift_out_eeprom_bits(hw, static_cast<u16>((offset + i) * 2), hw->eeprom.address_bits);
        // The part sends the lower byte address first, and that byte lands in the high half of the
        // shifted value. Swapping restores the little-endian word: bytes 0x34, 0x12 arrive as
        // 0x3412 and are stored as 0x1234.
        data[i] = prax_swap16(prax_shift_in_eeprom_bits(hw, 16));
    }
}

s32 prax_read_eeprom_buffer_bit_bang(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    // One complete serial read under a single acquire and release. Bounds are the caller's duty.
    // The release runs whether or not the part became ready; only a failed acquire skips it,
    // having cleaned up after itself.
    PRAX_DEBUGFUNC("prax_read_eeprom_buffer_bit_bang");
    s32 status = prax_acquire_eeprom(hw);
    if (status != PRAX_SUCCESS) return status;
    if (prax_ready_eeprom(hw) != PRAX_SUCCESS) status = PRAX_FAIL_NVM_ACCESS;
    else prax_spi_read_words(hw, offset, words, data);
    prax_release_eeprom(hw);
    return status;
}

// One SPI write transfer. Every word written is read back before the pins are given up: a part that
// refuses the write or drops it fails the transfer. The page-size measurement writes across pages on
// purpose and asks for no read-back.
s32 prax_write_eeprom_buffer_bit_bang(struct prax_hw *hw, u16 offset, u16 words, u16 *data, bool verify) {
    PRAX_DEBUGFUNC("prax_write_eeprom_buffer_bit_bang");
    if (prax_nvm_write_refused(hw, "prax_write_eeprom_buffer_bit_bang")) return PRAX_FAIL_NVM_ACCESS;
    s32 status = prax_acquire_eeprom(hw);
    if (status != PRAX_SUCCESS) return status;
    if (prax_ready_eeprom(hw) != PRAX_SUCCESS) {
        prax_release_eeprom(hw);
        return PRAX_FAIL_NVM_ACCESS;
    }
    // The page size is used as a bit mask below, so it has to be 0 or a power of two.
    const u32 page_size = hw->eeprom.word_page_size;
    u32 i = 0;
    while (i < words) {
        prax_standby_eeprom(hw);
        // SPI EEPROMs drop their write enable after each write, so WREN is sent before every write
        // command. The standby that follows is also needed: the part latches WREN when it is
        // deselected.
        prax_shift_out_eeprom_bits(hw, PRAX_EEPROM_WREN_OPCODE_SPI, PRAX_EEPROM_OPCODE_BITS);
        prax_standby_eeprom(hw);
        u8 write_opcode = PRAX_EEPROM_WRITE_OPCODE_SPI;
        if (hw->eeprom.address_bits == 8 && offset + i >= 128) write_opcode |= PRAX_EEPROM_A8_OPCODE_SPI;
        prax_shift_out_eeprom_bits(hw, write_opcode, PRAX_EEPROM_OPCODE_BITS);
        prax_shift_out_eeprom_bits(hw, static_cast<u16>((offset + i) * 2), hw->eeprom.address_bits);
        while (i < words) {
            prax_shift_out_eeprom_bits(hw, prax_swap16(data[i]), 16);
            ++i;
            // With the page size unknown, one word ends the command, and the outer loop opens a
            // new one for the next word.
            if (page_size == 0) break;
            // i has already moved on, so offset + i - 1 is the word just sent. The command ends
            // with the last word of a page, because the part would wrap to the page start
            // otherwise. With 32-word pages and offset 30, words 30 and 31 go out, 31 & 31 equals
            // 31, and the next command starts at word 32.
            if (((offset + i - 1) & (page_size - 1)) == page_size - 1) break;
        }
        // Deselecting the part is what starts its internal write cycle. The 10 ms that follow give
        // the cycle time to finish before the next WREN, which a busy part would ignore.
        prax_standby_eeprom(hw);
        msec_delay(10);
    }
    if (verify) {
        // The part must report ready before it is read, since a part still writing does not return
        // its stored data.
        if (prax_ready_eeprom(hw) != PRAX_SUCCESS) {
            status = PRAX_FAIL_NVM_ACCESS;
        } else {
            // Compares in runs of at most 256 words to keep the stack buffer fixed in size. The
            // status test in the loop condition stops further runs after the first mismatch, while
            // the inner break just leaves the current run.
            for (u32 done = 0; done < words && status == PRAX_SUCCESS; done += 256) {
                u16 back[256];
                const u16 run = static_cast<u16>(words - done < 256 ? words - done : 256);
                prax_spi_read_words(hw, static_cast<u16>(offset + done), run, back);
                for (u16 k = 0; k < run; ++k) {
                    if (back[k] != data[done + k]) {
                        PRAX_DEBUGOUT("%s: EEPROM write verification failed at word %d\n", offset + done + k);
                        status = PRAX_FAIL_NVM_ACCESS;
                        break;
                    }
                }
            }
        }
    }
    prax_release_eeprom(hw);
    return status;
}

}  // namespace

s32 prax_read_eeprom_buffer_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    // Bounds-checks the range and splits it into blocks. A failure midway leaves the earlier
    // blocks in data.
    PRAX_DEBUGFUNC("prax_read_eeprom_buffer_bit_bang_generic");
    (void)prax_init_eeprom_params(hw);
    if (words == 0) return PRAX_FAIL_BAD_ARGUMENT;
    // The sum is formed in 32 bits, so an offset near 0xFFFF cannot wrap round and pass the check.
    // A range ending exactly at word_size is accepted.
    if (static_cast<u32>(offset) + words > hw->eeprom.word_size) return PRAX_FAIL_NVM_ACCESS;
    // Each block has its own acquire and release, so other users of the EEPROM get a chance
    // between blocks. A 600-word read is done as 256, 256 and 88 words.
    for (u32 i = 0; i < words; i += 256) {
        const u16 count = static_cast<u16>(words - i > 256 ? 256 : words - i);
        const s32 status = prax_read_eeprom_buffer_bit_bang(hw, static_cast<u16>(offset + i), count, data + i);
        if (status != PRAX_SUCCESS) return status;
    }
    return PRAX_SUCCESS;
}

s32 prax_read_eeprom_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_eeprom_bit_bang_generic");
    (void)prax_init_eeprom_params(hw);
    // A single word needs just this comparison; with offset below word_size, offset + 1 is still
    // within the part.
    if (offset >= hw->eeprom.word_size) return PRAX_FAIL_NVM_ACCESS;
    return prax_read_eeprom_buffer_bit_bang(hw, offset, 1, data);
}

s32 prax_write_eeprom_buffer_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    // Same checks and block split as the serial read, with read-back verification switched on for
    // each block. Blocks before a failing one stay written.
    PRAX_DEBUGFUNC("prax_write_eeprom_buffer_bit_bang_generic");
    (void)prax_init_eeprom_params(hw);
    if (words == 0) return PRAX_FAIL_BAD_ARGUMENT;
    if (static_cast<u32>(offset) + words > hw->eeprom.word_size) return PRAX_FAIL_NVM_ACCESS;
    // Measuring costs trial writes, so it is done only for larger requests and while the size is
    // unknown. The result is ignored because a failed measurement leaves word_page_size at 0. The
    // write still works then, with at least 10 ms per word, or over 2.5 seconds for 256 words.
    if (hw->eeprom.word_page_size == 0 && words > 128) (void)prax_detect_eeprom_page_size_generic(hw, offset);
    for (u32 i = 0; i < words; i += 256) {
        const u16 count = static_cast<u16>(words - i > 256 ? 256 : words - i);
        const s32 status = prax_write_eeprom_buffer_bit_bang(hw, static_cast<u16>(offset + i), count, data + i, true);
        if (status != PRAX_SUCCESS) return status;
    }
    return PRAX_SUCCESS;
}

s32 prax_write_eeprom_generic(struct prax_hw *hw, u16 offset, u16 data) {
    PRAX_DEBUGFUNC("prax_write_eeprom_generic");
    (void)prax_init_eeprom_params(hw);
    if (offset >= hw->eeprom.word_size) return PRAX_FAIL_NVM_ACCESS;
    // data is a by-value parameter, so its address serves as a one-word buffer for the duration of
    // the call.
    return prax_write_eeprom_buffer_bit_bang(hw, offset, 1, &data, true);
}

// The trial write wraps inside the part's page, and the page holding `offset` may start before it: every
// word the trial can reach (the 256 words from `offset` rounded down to 128) is saved first and written back
// afterwards, whether the measurement worked or not.
s32 prax_detect_eeprom_page_size_generic(struct prax_hw *hw, u16 offset) {
    PRAX_DEBUGFUNC("prax_detect_eeprom_page_size_generic");
    // Rounds down to a multiple of 128, the largest page measured. For offset 200 the base is 128
    // and the saved range is words 128 to 383, which covers the trial words 200 to 327.
    const u32 base = offset & ~127u;
    // Near the end of the part fewer than 256 words remain, and reading past them would be refused
    // by the bounds check.
    const u32 reach = hw->eeprom.word_size - base < 256 ? hw->eeprom.word_size - base : 256;
    u16 saved[256];
    s32 status = prax_read_eeprom_buffer(hw, static_cast<u16>(base), static_cast<u16>(reach), saved);
    // Nothing has been written yet, so leaving here is harmless. Past this point the flow has to
    // reach the restore step, whatever the measurement gives.
    if (status != PRAX_SUCCESS) return status;

    u16 data[128];
    for (u16 i = 0; i < 128; ++i) data[i] = i;
    // The field is set to 128 for the trial alone, so that the write loop does not stop after one
    // word. It is cleared at once, and a later failure therefore leaves the size marked as
    // unknown.
    hw->eeprom.word_page_size = 128;
    status = prax_write_eeprom_buffer_bit_bang(hw, offset, 128, data, false);
    hw->eeprom.word_page_size = 0;
    u16 first = 0;
    if (status == PRAX_SUCCESS) status = prax_read_eeprom(hw, offset, &first);
    // The part wrapped the 128 words inside its page: the first word holds 128 less the page size. A value
    // that names no page of 1 to 128 words (the trial write was refused or lost) leaves one word per command.
    const u32 page = 128u - first;
    // Every trial word is its own index. With the trial starting on a page boundary and 32-word
    // pages, the first word is overwritten by 32, 64 and last 96, and 128 - 96 gives 32. A
    // leftover value of 100 would give 28, and 28 & 27 is not zero, so it is rejected as no power
    // of two.
    if (status == PRAX_SUCCESS && (first >= 128 || (page & (page - 1)) != 0)) {
        PRAX_DEBUGOUT("%s: EEPROM page size not detected (word %d reads 0x%04X)\n", offset, first);
        status = PRAX_FAIL_NVM_ACCESS;
    }
    if (status == PRAX_SUCCESS) {
        hw->eeprom.word_page_size = static_cast<u16>(page);
        PRAX_DEBUGOUT("%s: Detected EEPROM page size = %d words.", hw->eeprom.word_page_size);
    }

    u16 now[256];
    // Reading the range back first limits the restore to words that really changed, which spares
    // write cycles and time.
    s32 restore = prax_read_eeprom_buffer(hw, static_cast<u16>(base), static_cast<u16>(reach), now);
    for (u32 i = 0; i < reach && restore == PRAX_SUCCESS;) {
        if (now[i] == saved[i]) {
            ++i;
            continue;
        }
        // Gathers neighbouring changed words into one write. If the size was detected just above,
        // these writes already use whole pages; otherwise they go word by word.
        u32 run = 1;
        while (i + run < reach && now[i + run] != saved[i + run]) ++run;
        restore = prax_write_eeprom_buffer_bit_bang(hw, static_cast<u16>(base + i), static_cast<u16>(run), saved + i,
                                                    true);
        i += run;
    }
    // A failed restore outranks the measurement's own status, because the NVM contents may then
    // differ from what they were before the call.
    if (restore != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM words at %d not restored after the page size measurement\n", base);
        return restore;
    }
    return status;
}

// ---- Checksum ----------------------------------------------------------------------------------------------------------

s32 prax_calc_eeprom_checksum_generic(struct prax_hw *hw) {
    // Returns the checksum word as a non-negative value, or a negative code on failure, so callers
    // test the sign before using it. The sum covers the words below the checksum word and then the
    // sections the pointer words lead to.
    PRAX_DEBUGFUNC("prax_calc_eeprom_checksum_generic");
    u16 checksum = 0;
    u16 word = 0;
    for (u16 i = 0; i < PRAX_EEPROM_CHECKSUM; ++i) {
        if (hw->eeprom.ops.read(hw, i, &word) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: EEPROM read failed\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        checksum = static_cast<u16>(checksum + word);
    }
    for (u16 i = PRAX_PCIE_ANALOG_PTR; i <= PRAX_FW_PTR; ++i) {
        u16 pointer = 0, length = 0;
        if (hw->eeprom.ops.read(hw, i, &pointer) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: EEPROM read failed\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        // Both 0 and 0xFFFF, the value of an erased word, mean that the pointer names no section.
        // The pointer word itself is not skipped by this: if it lies in the range of the first
        // loop it has been summed there.
        if (pointer == 0 || pointer == 0xFFFF) continue;
        if (hw->eeprom.ops.read(hw, pointer, &length) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: EEPROM read failed\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        if (length == 0 || length == 0xFFFF) continue;
        // The length word is not part of the sum; the words after it are. A pointer of 0x100 with
        // length 3 adds words 0x101 to 0x103. j is 32 bits wide because a 16-bit counter would
        // wrap and might never end the loop.
        for (u32 j = static_cast<u32>(pointer) + 1; j <= static_cast<u32>(pointer) + length; ++j) {
            // A section that runs past the end of the NVM (or of the word range) cannot be summed.
            if (j > 0xFFFF || hw->eeprom.ops.read(hw, static_cast<u16>(j), &word) != PRAX_SUCCESS) {
                PRAX_DEBUGOUT("%s: EEPROM read failed\n");
                return PRAX_FAIL_NVM_ACCESS;
            }
            checksum = static_cast<u16>(checksum + word);
        }
    }
    // The result is what has to be added to the sum to reach 0xBABA. For a sum of 0x1000 it is
    // 0xAABA. The u16 cast comes before the widening, so the value stays within 0 to 0xFFFF and is
    // not mistaken for an error code.
    return static_cast<s32>(static_cast<u16>(PRAX_EEPROM_SUM - checksum));
}

s32 prax_validate_eeprom_checksum_generic(struct prax_hw *hw, u16 *checksum_val) {
    PRAX_DEBUGFUNC("prax_validate_eeprom_checksum_generic");
    u16 word = 0;
    // Probes the NVM with one read before the long calculation, so an unreachable part is reported
    // quickly and with the status of the read itself.
    s32 status = hw->eeprom.ops.read(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return status;
    }
    const s32 checksum = hw->eeprom.ops.calc_checksum(hw);
    if (checksum < 0) return checksum;
    u16 stored = 0;
    status = hw->eeprom.ops.read(hw, PRAX_EEPROM_CHECKSUM, &stored);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return status;
    }
    // The calculated value is handed out on a mismatch too, so a caller can show or store it. On
    // the earlier error returns checksum_val is left untouched.
    if (checksum_val != nullptr) *checksum_val = static_cast<u16>(checksum);
    return stored == static_cast<u16>(checksum) ? PRAX_SUCCESS : PRAX_FAIL_NVM_CHECKSUM;
}

s32 prax_update_eeprom_checksum_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_update_eeprom_checksum_generic");
    u16 word = 0;
    const s32 status = hw->eeprom.ops.read(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return status;
    }
    // The sum has to be taken after the other words have their final contents. This call writes
    // nothing except the checksum word.
    const s32 checksum = hw->eeprom.ops.calc_checksum(hw);
    if (checksum < 0) return checksum;
    return hw->eeprom.ops.write(hw, PRAX_EEPROM_CHECKSUM, static_cast<u16>(checksum));
}

// ---- Software/firmware synchronisation ------------------------------------------------------------------------------
//
// A semaphore is only ever given back by the agent that took it: a take that fails leaves the register to
// whoever holds it. The one exception is a resource bit of SW_FW_SYNC busy for all of an acquire's attempts,
// which the acquire clears (see there).

s32 prax_get_eeprom_semaphore(struct prax_hw *hw) {
    // Takes two bits of the SWSM register in a fixed order: SMBI, which arbitrates between
    // drivers, then SWESMBI, which arbitrates with firmware. Both are held on success, and
    // prax_release_eeprom_semaphore gives them back together.
    PRAX_DEBUGFUNC("prax_get_eeprom_semaphore");
    if (hw->mac.debug_mode == 1) return PRAX_SUCCESS;
    const u32 swsm_reg = PRAX_MVAL(hw, PRAX_MVAL_SWSM);
    bool smbi = false;
    for (u32 i = 0; i < 2000; ++i) {
        // No write follows the read that finds SMBI clear: the read itself counts as the take,
        // which is why the failure path further down clears the bit. A stray read of this register
        // elsewhere could therefore claim it by accident. The loop waits at least 100 ms in total.
        if ((PRAX_READ_REG(hw, swsm_reg) & PRAX_SWSM_SMBI) == 0) {
            smbi = true;
            break;
        }
        usec_delay(50);
    }
    if (!smbi) {
        PRAX_DEBUGOUT("%s: Driver can't access the Eeprom - SMBI Semaphore not granted.\n");
        PRAX_DEBUGOUT("%s: Software semaphore SMBI between device drivers not granted.\n\n");
        return PRAX_FAIL_NVM_ACCESS;
    }
    for (u32 i = 0; i < 2000; ++i) {
        const u32 swsm = PRAX_READ_REG(hw, swsm_reg);
        PRAX_WRITE_REG(hw, swsm_reg, swsm | PRAX_SWSM_SWESMBI);
        // Writing the bit is just a request. It has been granted only if it reads back as set, so
        // the read after the write must stay.
        if (PRAX_READ_REG(hw, swsm_reg) & PRAX_SWSM_SWESMBI) return PRAX_SUCCESS;
        usec_delay(50);
    }
    PRAX_DEBUGOUT("%s: SWESMBI Software EEPROM semaphore not granted.\n\n");
    // Only SMBI is ours.
    PRAX_WRITE_REG(hw, swsm_reg, PRAX_READ_REG(hw, swsm_reg) & ~PRAX_SWSM_SMBI);
    PRAX_WRITE_FLUSH(hw);
    return PRAX_FAIL_NVM_ACCESS;
}

void prax_release_eeprom_semaphore(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_release_eeprom_semaphore");
    if (hw->mac.debug_mode) return;
    const u32 swsm_reg = PRAX_MVAL(hw, PRAX_MVAL_SWSM);
    // Clears both bits in one write, so there is no moment at which one layer is free and the
    // other is still held.
    PRAX_WRITE_REG(hw, swsm_reg, PRAX_READ_REG(hw, swsm_reg) & ~(PRAX_SWSM_SMBI | PRAX_SWSM_SWESMBI));
    PRAX_WRITE_FLUSH(hw);
}

s32 prax_acquire_swfw_sync(struct prax_hw *hw, u32 mask) {
    // Claims the software bits in mask in the GSSR register. The register semaphore is held only
    // while the bits are looked at and set, not during the waits, so other agents can release
    // their bits in between.
    PRAX_DEBUGFUNC("prax_acquire_swfw_sync");
    const u32 swmask = mask;
    // The firmware's bits sit five places above the matching software bits: for mask 0x1 the
    // firmware bit is 0x20, and the test covers 0x21. Only the software bit is set on success.
    const u32 fwmask = mask << 5;
    u32 busy = 0;
    for (u32 i = 0; i < 200; ++i) {
        if (prax_get_eeprom_semaphore(hw) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
        const u32 gssr = PRAX_READ_REG(hw, PRAX_GSSR);
        busy = gssr & (fwmask | swmask);
        if (busy == 0) {
            PRAX_WRITE_REG(hw, PRAX_GSSR, gssr | swmask);
            prax_release_eeprom_semaphore(hw);
            return PRAX_SUCCESS;
        }
        prax_release_eeprom_semaphore(hw);
        msec_delay(5);
    }
    // A resource busy for a whole second is held by an agent that is gone (a run killed between its take and its
    // release keeps the bit until the next device reset): its bits, software and firmware alike, are cleared, and
    // this call still fails, so the next attempt takes the resource.
    PRAX_DEBUGOUT("%s: SW/FW resource 0x%X not granted: busy bits 0x%X cleared\n", mask, busy);
    // busy holds what the last attempt saw, so bits outside this request are not touched. The
    // release takes the register semaphore itself, so it has to be called while that semaphore is
    // not held, as is the case here.
    prax_release_swfw_sync(hw, busy);
    msec_delay(5);
    return PRAX_FAIL_SEMAPHORE;
}

void prax_release_swfw_sync(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_release_swfw_sync");
    // Without the register semaphore a read-modify-write of GSSR could undo another agent's
    // change, so the bits are left set and a message is the only trace. The function returns
    // nothing, so the caller cannot tell.
    if (prax_get_eeprom_semaphore(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: SW/FW resource 0x%X not released: no software semaphore\n", mask);
        return;
    }
    PRAX_WRITE_REG(hw, PRAX_GSSR, PRAX_READ_REG(hw, PRAX_GSSR) & ~mask);
    prax_release_eeprom_semaphore(hw);
}

s32 prax_get_swfw_sync_semaphore(struct prax_hw *hw) {
    // The variant for SW_FW_SYNC: SMBI first, then the REGSMP bit of the sync register itself.
    // While both are held the caller may change the resource bits; it ends with
    // prax_release_swfw_sync_semaphore.
    PRAX_DEBUGFUNC("prax_get_swfw_sync_semaphore");
    const u32 swsm_reg = PRAX_MVAL(hw, PRAX_MVAL_SWSM);
    const u32 sync_reg = PRAX_MVAL(hw, PRAX_MVAL_SW_FW_SYNC);
    if (hw->mac.debug_mode != 1) {
        bool smbi = false;
        for (u32 i = 0; i < 2000; ++i) {
            if ((PRAX_READ_REG(hw, swsm_reg) & PRAX_SWSM_SMBI) == 0) {
                smbi = true;
                break;
            }
            usec_delay(50);
        }
        if (!smbi) {
            PRAX_DEBUGOUT("%s: Software semaphore SMBI between device drivers not granted.\n\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
    }
    for (u32 i = 0; i < 2000; ++i) {
        // As with SMBI, the read that finds REGSMP clear is taken as the grant and no write
        // follows. Each of the two waits lasts at least 100 ms before it gives up.
        if ((PRAX_READ_REG(hw, sync_reg) & PRAX_GSSR_REGSMP) == 0) return PRAX_SUCCESS;
        usec_delay(50);
    }
    PRAX_DEBUGOUT("%s: REGSMP Software NVM semaphore not granted.\n\n");
    // REGSMP belongs to its holder; only SMBI is ours.
    if (!hw->mac.debug_mode) PRAX_WRITE_REG(hw, swsm_reg, PRAX_READ_REG(hw, swsm_reg) & ~PRAX_SWSM_SMBI);
    PRAX_WRITE_FLUSH(hw);
    return PRAX_FAIL_NVM_ACCESS;
}

void prax_release_swfw_sync_semaphore(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_release_swfw_sync_semaphore");
    const u32 sync_reg = PRAX_MVAL(hw, PRAX_MVAL_SW_FW_SYNC);
    const u32 swsm_reg = PRAX_MVAL(hw, PRAX_MVAL_SWSM);
    // Released in the reverse order of taking: REGSMP goes first while SMBI still keeps other
    // drivers out.
    PRAX_WRITE_REG(hw, sync_reg, PRAX_READ_REG(hw, sync_reg) & ~PRAX_GSSR_REGSMP);
    if (!hw->mac.debug_mode) PRAX_WRITE_REG(hw, swsm_reg, PRAX_READ_REG(hw, swsm_reg) & ~PRAX_SWSM_SMBI);
    PRAX_WRITE_FLUSH(hw);
}

s32 prax_acquire_swfw_sync_M403(struct prax_hw *hw, u32 mask) {
    // Same scheme as prax_acquire_swfw_sync, but with firmware bits at several positions and a
    // different ending after about a second of waiting: a firmware hold is overridden, while a
    // software hold makes the call fail.
    PRAX_DEBUGFUNC("prax_acquire_swfw_sync_M403");
    const u32 sync_reg = PRAX_MVAL(hw, PRAX_MVAL_SW_FW_SYNC);
    // Keeps just the bits that name software resources, so other bits in mask cannot be written
    // into the register.
    const u32 swmask = mask & 0x1C0F;
    // Each group of software bits has its firmware partner elsewhere. For mask 0x1801 the low bit
    // maps to 0x20 and 0x1800 maps to 0x6000, so the firmware mask is 0x6020. The EEPROM bit is
    // also blocked by the NVM update bit.
    const u32 fwmask = (mask & 0xF) << 5 | ((mask & PRAX_GSSR_EEP_SM) ? PRAX_GSSR_NVM_UPDATE_SM : 0) |
                       (mask & 0x1800) << 2;
    for (u32 i = 0; i < 200; ++i) {
        if (prax_get_swfw_sync_semaphore(hw) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
        const u32 sync = PRAX_READ_REG(hw, sync_reg);
        if ((sync & (swmask | fwmask)) == 0) {
            PRAX_WRITE_REG(hw, sync_reg, sync | swmask);
            prax_release_swfw_sync_semaphore(hw);
            return PRAX_SUCCESS;
        }
        prax_release_swfw_sync_semaphore(hw);
        msec_delay(5);
    }
    // A request for the management semaphore alone ends here and does not go on to the forced
    // steps below.
    if (swmask == PRAX_GSSR_SW_MNG_SM) {
        PRAX_DEBUGOUT("%s: Failed to get SW only semaphore\n");
        return PRAX_FAIL_SEMAPHORE;
    }
    if (prax_get_swfw_sync_semaphore(hw) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const u32 sync = PRAX_READ_REG(hw, sync_reg);
    // The firmware has kept its bit through all attempts, so the software bit is set beside it and
    // the call succeeds. The caller owns the resource and must release it as usual.
    if (sync & fwmask) {
        PRAX_WRITE_REG(hw, sync_reg, sync | swmask);
        prax_release_swfw_sync_semaphore(hw);
        msec_delay(5);
        return PRAX_SUCCESS;
    }
    // Here the bits belong to another software agent. They are cleared and the call still fails,
    // so that a later attempt can find the resource free.
    if (sync & swmask) {
        const u32 rmask = (mask & 0x1800) ? 0x180F : 0xF;
        PRAX_WRITE_REG(hw, sync_reg, sync & ~rmask);
    }
    prax_release_swfw_sync_semaphore(hw);
    return PRAX_FAIL_SEMAPHORE;
}

void prax_release_swfw_sync_M403(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_release_swfw_sync_M403");
    const u32 sync_reg = PRAX_MVAL(hw, PRAX_MVAL_SW_FW_SYNC);
    if (prax_get_swfw_sync_semaphore(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: SW/FW resource 0x%X not released: no register semaphore\n", mask);
        return;
    }
    // Masked the same way as in the acquire, so a release can never clear firmware bits, even if
    // the caller passes them in.
    PRAX_WRITE_REG(hw, sync_reg, PRAX_READ_REG(hw, sync_reg) & ~(mask & 0x1C0F));
    prax_release_swfw_sync_semaphore(hw);
}

void prax_init_swfw_sync_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_swfw_sync_M403");
    // One take and release leaves SMBI and REGSMP clear before normal use begins. If the take
    // times out there is nothing to give back, so no release follows.
    if (prax_get_swfw_sync_semaphore(hw) == PRAX_SUCCESS) prax_release_swfw_sync_semaphore(hw);
}

// ---- Host interface ------------------------------------------------------------------------------------------------

namespace {

constexpr u32 PRAX_HI_RAM = 0x15800;       // command and reply, 32-bit words as laid out in memory
constexpr u32 PRAX_HI_CONTROL = 0x15F00;   // enable, command start / busy, status valid
constexpr u32 PRAX_HI_MEM_ENABLE = 0x15F0C;
constexpr u32 PRAX_HI_MEM_ENABLE_BIT = 0x200;
constexpr u32 PRAX_HICR_EN = 0x1, PRAX_HICR_C = 0x2, PRAX_HICR_SV = 0x4;
constexpr u32 PRAX_STATUS_LAN_ID_1 = 0x4;
constexpr u32 PRAX_DRIVER_VERSION_SENDS = 4;

// The thermal-sensor block of the second generation's NVM and its sensor chip.
constexpr u16 PRAX_ETS_CFG = 0x26;
// The configuration word packs three fields: bits 0 to 2 the number of sensors, bits 3 to 5 the
// type, bits 6 to 10 the threshold delta. 0x0142 means two sensors, type 0 and a delta of 5.
constexpr u16 PRAX_ETS_NUM_SENSORS_MASK = 0x7;
constexpr u16 PRAX_ETS_TYPE_MASK = 0x38, PRAX_ETS_TYPE_SHIFT = 3;
constexpr u16 PRAX_ETS_LTHRES_DELTA_MASK = 0x7C0, PRAX_ETS_LTHRES_DELTA_SHIFT = 6;
constexpr u16 PRAX_ETS_DATA_HTHRESH_MASK = 0xFF;
// Each sensor word holds the limit in bits 0 to 7, the index in bits 8 and 9 and the location in
// bits 10 to 13. 0x0564 gives limit 100, index 1 and location 1.
constexpr u16 PRAX_ETS_DATA_INDEX_MASK = 0x300, PRAX_ETS_DATA_INDEX_SHIFT = 8;
constexpr u16 PRAX_ETS_DATA_LOC_MASK = 0x3C00, PRAX_ETS_DATA_LOC_SHIFT = 10;
constexpr u8 PRAX_I2C_THERMAL_SENSOR_ADDR = 0xF8;
// The number of sensors kept in memory. The 3-bit count in the NVM can be as high as 7, so loops
// that store data have to check against this.
constexpr u32 PRAX_MAX_SENSORS = 3;
// By sensor index: the chip's temperature and limit registers.
constexpr u8 prax_emc_temp_data[4] = {0x00, 0x01, 0x23, 0x2A};
constexpr u8 prax_emc_therm_limit[4] = {0x20, 0x19, 0x1A, 0x30};

// The third generation's sensor inside its PHY (MMD 0x1E).
constexpr u32 PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE = 0x1E;
constexpr u32 PRAX_TEMP_ALARM_REG = 0xC421, PRAX_TEMP_WARNING_REG = 0xC423, PRAX_TEMP_STATUS_REG = 0xC820;

// Only the second generation's function 0 carries the sensor chip.
bool prax_has_thermal_sensor_chip(struct prax_hw *hw) {
    return hw->mac.type == prax_mac_m402EB && (PRAX_READ_REG(hw, PRAX_STATUS) & PRAX_STATUS_LAN_ID_1) == 0;
}

}  // namespace

u8 prax_calculate_checksum(const u8 *buffer, u32 length) {
    // Returns the two's complement of the byte sum, so that adding it to the summed bytes gives 0
    // modulo 256. Bytes 0x10 and 0x20 give 0xD0. A null buffer yields 0.
    PRAX_DEBUGFUNC("prax_calculate_checksum");
    if (buffer == nullptr) return 0;
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + buffer[i]);
    return static_cast<u8>(0 - sum);
}

s32 prax_host_interface_command(struct prax_hw *hw, u32 *buffer, u32 length, u32 timeout, BOOLEAN return_data) {
    // Sends one command through the shared RAM window and waits for the firmware. length is in
    // bytes and covers the whole buffer, which also receives the reply when return_data is set, so
    // it must be large enough for both. Once the semaphore is taken the errors are collected in
    // status, so the single release at the end is reached on all paths.
    PRAX_DEBUGFUNC("prax_host_interface_command");
    // Checked before buffer[0] is read, as an empty buffer has no command byte.
    if (length == 0 || length > PRAX_HI_MAX_BLOCK_BYTE_LENGTH) {
        PRAX_DEBUGOUT("%s: Buffer length failure buffersize=%d.\n", length);
        return PRAX_FAIL_FIRMWARE_COMMAND;
    }
    // The commands that write the shadow RAM or the flash (0x32 to 0x36, 0x38) are refused on an adapter opened
    // with its NVM read-only, before the semaphore is taken.
    const u8 command = static_cast<u8>(buffer[0] & 0xFF);
    const bool writes_nvm = (command >= 0x32 && command <= 0x36) || command == 0x38;
    if (writes_nvm && prax_nvm_write_refused(hw, "Host interface NVM command")) return PRAX_FAIL_NVM_ACCESS;
    const s32 sync = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_SW_MNG_SM);
    if (sync != PRAX_SUCCESS) return sync;

    s32 status = PRAX_SUCCESS;
    PRAX_WRITE_REG(hw, PRAX_HI_MEM_ENABLE, PRAX_READ_REG(hw, PRAX_HI_MEM_ENABLE) | PRAX_HI_MEM_ENABLE_BIT);
    const u32 hicr = PRAX_READ_REG(hw, PRAX_HI_CONTROL);
    if ((hicr & PRAX_HICR_EN) == 0) {
        PRAX_DEBUGOUT("%s: PRAX_HOST_EN bit disabled.\n");
        status = PRAX_FAIL_FIRMWARE_COMMAND;
    } else if (length % 4 != 0) {
        PRAX_DEBUGOUT("%s: Buffer length failure, not aligned to dword");
        status = PRAX_FAIL_BAD_ARGUMENT;
    }
    if (status == PRAX_SUCCESS) {
        for (u32 i = 0; i < length / 4; ++i) PRAX_WRITE_REG(hw, PRAX_HI_RAM + 4 * i, buffer[i]);
        // The start bit is written only after all command words are in the RAM, because the
        // firmware begins on seeing it. The same bit reads as busy until the firmware clears it.
        PRAX_WRITE_REG(hw, PRAX_HI_CONTROL, hicr | PRAX_HICR_C);
        u32 busy_reads = 0;
        for (; busy_reads < timeout; ++busy_reads) {
            if ((PRAX_READ_REG(hw, PRAX_HI_CONTROL) & PRAX_HICR_C) == 0) break;
            msec_delay(1);
        }
        // A cleared busy bit is not enough: the status-valid bit must be set as well. With timeout
        // 0 the wait is skipped and this bit alone decides.
        if ((timeout != 0 && busy_reads == timeout) || (PRAX_READ_REG(hw, PRAX_HI_CONTROL) & PRAX_HICR_SV) == 0) {
            PRAX_DEBUGOUT("%s: Command has failed with no status valid.\n\n");
            status = PRAX_FAIL_FIRMWARE_COMMAND;
        }
    }
    if (status == PRAX_SUCCESS && return_data) {
        buffer[0] = PRAX_READ_REG(hw, PRAX_HI_RAM);
        // The second byte of the reply header gives the length of what follows the first word.
        // That word has to be read first, since the length is not known until then.
        const u32 reply_length = (buffer[0] >> 8) & 0xFF;
        if (reply_length != 0) {
            // The 4 extra bytes are the header word already in the buffer. A reply length of 5
            // needs at least 9 bytes, and rounding up to whole words then reads words 1 and 2. As
            // length is a multiple of 4, the rounded copy still fits.
            if (length < reply_length + 4) {
                PRAX_DEBUGOUT("%s: Buffer not large enough for reply message.\n");
                status = PRAX_FAIL_FIRMWARE_COMMAND;
            } else {
                for (u32 i = 1; i <= (reply_length + 3) / 4; ++i) buffer[i] = PRAX_READ_REG(hw, PRAX_HI_RAM + 4 * i);
            }
        }
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_SW_MNG_SM);
    return status;
}

s32 prax_get_hi_status(struct prax_hw *hw, u8 *status) {
    PRAX_DEBUGFUNC("prax_get_hi_status");
    // Looks at the third byte of the first reply word still in the RAM window. No semaphore is
    // taken here, so the value belongs to the caller's command only as long as no other command
    // has replaced it.
    const u8 reply_status = static_cast<u8>(PRAX_READ_REG(hw, PRAX_HI_RAM) >> 16);
    if (status != nullptr) *status = reply_status;
    if (reply_status == PRAX_FW_CEM_RESP_STATUS_SUCCESS) return PRAX_SUCCESS;
    PRAX_DEBUGOUT("%s: Host interface error=%x.\n", reply_status);
    return PRAX_FAIL_FIRMWARE_COMMAND;
}

s32 prax_set_fw_drv_ver_generic(struct prax_hw *hw, u8 maj, u8 min, u8 build, u8 sub) {
    // Reports the driver version to the firmware. A failed exchange is tried again, up to four
    // sends in all, but once the firmware has answered the answer is final, even if it is a
    // refusal.
    PRAX_DEBUGFUNC("prax_set_fw_drv_ver_generic");
    prax_hic_drv_info fw_cmd{};
    fw_cmd.hdr.cmd = PRAX_FW_CEM_CMD_DRIVER_INFO;
    fw_cmd.hdr.buf_len = PRAX_FW_CEM_CMD_DRIVER_INFO_LEN;
    fw_cmd.hdr.cmd_or_resp.cmd_resv = PRAX_FW_CEM_CMD_RESERVED;
    fw_cmd.port_num = static_cast<u8>(hw->bus.func);
    fw_cmd.ver_maj = maj;
    fw_cmd.ver_min = min;
    fw_cmd.ver_build = build;
    fw_cmd.ver_sub = sub;
    // The checksum field is part of the summed bytes, so it has to be zero during the calculation,
    // and the other fields must have their final values by then.
    fw_cmd.hdr.checksum = 0;
    fw_cmd.hdr.checksum = prax_calculate_checksum(reinterpret_cast<const u8 *>(&fw_cmd),
                                                  sizeof fw_cmd.hdr + fw_cmd.hdr.buf_len);
    s32 ret_val = PRAX_FAIL_FIRMWARE_COMMAND;
    for (u32 i = 0; i < PRAX_DRIVER_VERSION_SENDS; ++i) {
        // The words are copied anew for each attempt because the reply overwrites the buffer.
        // memcpy also avoids treating the packed structure as an array of u32, which could break
        // alignment and aliasing rules.
        u32 words[sizeof fw_cmd / 4];
        std::memcpy(words, &fw_cmd, sizeof fw_cmd);
        ret_val = prax_host_interface_command(hw, words, sizeof fw_cmd, PRAX_HI_COMMAND_TIMEOUT, TRUE);
        if (ret_val != PRAX_SUCCESS) continue;
        prax_hic_drv_info reply{};
        std::memcpy(&reply, words, sizeof reply);
        ret_val = reply.hdr.cmd_or_resp.ret_status == PRAX_FW_CEM_RESP_STATUS_SUCCESS ? PRAX_SUCCESS
                                                                                    : PRAX_FAIL_FIRMWARE_COMMAND;
        break;
    }
    return ret_val;
}

// ---- Thermal sensors ---------------------------------------------------------------------------------------------

s32 prax_init_thermal_sensor_thresh_generic(struct prax_hw *hw) {
    // Writes the NVM's temperature limits into the sensor chip and keeps them for later reporting.
    // It succeeds even if single sensors could not be set up; a missing or foreign description is
    // reported as PRAX_OPERATION_ABSENT.
    PRAX_DEBUGFUNC("prax_init_thermal_sensor_thresh_generic");
    prax_thermal_sensor_data &data = hw->mac.thermal_sensor_data;
    // Cleared before the presence check, so an adapter without the chip does not keep values from
    // an earlier run.
    data = prax_thermal_sensor_data{};
    if (!prax_has_thermal_sensor_chip(hw)) return PRAX_OPERATION_ABSENT;

    u16 ets_offset = 0, ets_cfg = 0;
    if (prax_read_eeprom(hw, PRAX_ETS_CFG, &ets_offset) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", PRAX_ETS_CFG);
        return PRAX_OPERATION_ABSENT;
    }
    if (ets_offset == 0 || ets_offset == 0xFFFF) return PRAX_OPERATION_ABSENT;
    if (prax_read_eeprom(hw, ets_offset, &ets_cfg) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", ets_offset);
        return PRAX_OPERATION_ABSENT;
    }
    // Type 0 is the sole layout decoded here; the index tables would not fit another kind of
    // sensor.
    if ((ets_cfg & PRAX_ETS_TYPE_MASK) >> PRAX_ETS_TYPE_SHIFT != 0) return PRAX_OPERATION_ABSENT;
    const u8 low_thresh_delta = static_cast<u8>((ets_cfg & PRAX_ETS_LTHRES_DELTA_MASK) >> PRAX_ETS_LTHRES_DELTA_SHIFT);
    const u8 num_sensors = static_cast<u8>(ets_cfg & PRAX_ETS_NUM_SENSORS_MASK);
    for (u8 i = 0; i < num_sensors; ++i) {
        const u16 offset = static_cast<u16>(ets_offset + 1 + i);
        u16 ets_sensor = 0;
        if (prax_read_eeprom(hw, offset, &ets_sensor) != PRAX_SUCCESS) {
            // A word that was not read sets no limit.
            PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", offset);
            continue;
        }
        const u8 sensor_index = static_cast<u8>((ets_sensor & PRAX_ETS_DATA_INDEX_MASK) >> PRAX_ETS_DATA_INDEX_SHIFT);
        const u8 sensor_location = static_cast<u8>((ets_sensor & PRAX_ETS_DATA_LOC_MASK) >> PRAX_ETS_DATA_LOC_SHIFT);
        const u8 therm_limit = static_cast<u8>(ets_sensor & PRAX_ETS_DATA_HTHRESH_MASK);
        (void)prax_write_i2c_byte(hw, prax_emc_therm_limit[sensor_index], PRAX_I2C_THERMAL_SENSOR_ADDR, therm_limit);
        // Slots are filled by position in the NVM list, not by the chip's index, and the read
        // function uses the same rule. A location of 0 marks an unused entry, so the slot stays
        // zero.
        if (i < PRAX_MAX_SENSORS && sensor_location != 0) {
            prax_thermal_diode_data &sensor = data.sensor[i];
            sensor.location = sensor_location;
            sensor.caution_thresh = therm_limit;
            // The operating limit lies the delta below the caution limit, never below 0.
            sensor.max_op_thresh = therm_limit > low_thresh_delta ? static_cast<u8>(therm_limit - low_thresh_delta) : 0;
        }
    }
    return PRAX_SUCCESS;
}

s32 prax_get_thermal_sensor_data_generic(struct prax_hw *hw) {
    // Walks the same NVM description as the threshold setup and adds the current temperatures to
    // the stored slots. It does not fill in locations or limits, so the setup should run first. On
    // an error the slots already updated keep their new values.
    PRAX_DEBUGFUNC("prax_get_thermal_sensor_data_generic");
    if (!prax_has_thermal_sensor_chip(hw)) return PRAX_OPERATION_ABSENT;
    u16 ets_offset = 0, ets_cfg = 0;
    s32 status = prax_read_eeprom(hw, PRAX_ETS_CFG, &ets_offset);
    if (status != PRAX_SUCCESS) return status;
    if (ets_offset == 0 || ets_offset == 0xFFFF) return PRAX_OPERATION_ABSENT;
    status = prax_read_eeprom(hw, ets_offset, &ets_cfg);
    if (status != PRAX_SUCCESS) return status;
    if ((ets_cfg & PRAX_ETS_TYPE_MASK) >> PRAX_ETS_TYPE_SHIFT != 0) return PRAX_OPERATION_ABSENT;
    u32 num_sensors = ets_cfg & PRAX_ETS_NUM_SENSORS_MASK;
    if (num_sensors > PRAX_MAX_SENSORS) num_sensors = PRAX_MAX_SENSORS;
    prax_thermal_sensor_data &data = hw->mac.thermal_sensor_data;
    for (u32 i = 0; i < num_sensors; ++i) {
        u16 ets_sensor = 0;
        status = prax_read_eeprom(hw, static_cast<u16>(ets_offset + 1 + i), &ets_sensor);
        if (status != PRAX_SUCCESS) break;
        const u8 sensor_index = static_cast<u8>((ets_sensor & PRAX_ETS_DATA_INDEX_MASK) >> PRAX_ETS_DATA_INDEX_SHIFT);
        const u8 sensor_location = static_cast<u8>((ets_sensor & PRAX_ETS_DATA_LOC_MASK) >> PRAX_ETS_DATA_LOC_SHIFT);
        // Skipped without an error; status still holds the success of the NVM read, so a list
        // ending in unused entries returns PRAX_SUCCESS.
        if (sensor_location == 0) continue;
        status = prax_read_i2c_byte(hw, prax_emc_temp_data[sensor_index], PRAX_I2C_THERMAL_SENSOR_ADDR,
                                    &data.sensor[i].temp);
        if (status != PRAX_SUCCESS) return status;
    }
    return status;
}

namespace {

// The third generation's sensor: on function 0 of the third generation or later, where the firmware enabled it.
s32 prax_thermal_sensor_M403_usable(struct prax_hw *hw) {
    // The comparison depends on the order of the enum, where later generations have larger values.
    // An absent sensor and one that is present but not enabled are reported by different codes.
    if (hw->mac.type < prax_mac_M403 || (PRAX_READ_REG(hw, PRAX_STATUS) & PRAX_STATUS_LAN_ID_1) != 0)
        return PRAX_OPERATION_ABSENT;
    if (!hw->mac.thermal_sensor_enabled) return PRAX_FAIL_FEATURE_UNSUPPORTED;
    return PRAX_SUCCESS;
}

}  // namespace

s32 prax_init_thermal_sensor_thresh_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_thermal_sensor_thresh_M403");
    const s32 usable = prax_thermal_sensor_M403_usable(hw);
    if (usable != PRAX_SUCCESS) return usable;
    prax_thermal_sensor_data &data = hw->mac.thermal_sensor_data;
    // Cleared only after the usable check, so stored data survives a call on a function without
    // the sensor. If a register read below fails, the slot stays zero rather than half filled.
    data = prax_thermal_sensor_data{};
    u16 alarm = 0, warning = 0;
    s32 status = hw->phy.ops.read_reg(hw, PRAX_TEMP_ALARM_REG, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &alarm);
    if (status != PRAX_SUCCESS) return status;
    status = hw->phy.ops.read_reg(hw, PRAX_TEMP_WARNING_REG, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &warning);
    if (status != PRAX_SUCCESS) return status;
    data.sensor[0].location = 1;
    // Both registers carry the whole degrees in their high byte; the low byte is dropped. A
    // reading of 0x6480 is stored as 100.
    data.sensor[0].caution_thresh = static_cast<u8>(alarm >> 8);
    data.sensor[0].max_op_thresh = static_cast<u8>(warning >> 8);
    return PRAX_SUCCESS;
}

s32 prax_get_thermal_sensor_data_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_thermal_sensor_data_M403");
    const s32 usable = prax_thermal_sensor_M403_usable(hw);
    if (usable != PRAX_SUCCESS) return usable;
    u16 temperature = 0;
    const s32 status =
        hw->phy.ops.read_reg(hw, PRAX_TEMP_STATUS_REG, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &temperature);
    if (status != PRAX_SUCCESS) return status;
    hw->mac.thermal_sensor_data.sensor[0].temp = static_cast<u8>(temperature >> 8);
    return PRAX_SUCCESS;
}

// ---- DCB --------------------------------------------------------------------------------------------------------

// Splits the packet memory between the traffic classes: the receive memory left above the headroom equally or
// weighted (the first half of the buffers a quarter larger), the transmit memory always equally with a threshold
// 10 KB below each size; the classes above the buffer count get nothing. More buffers than the eight size
// registers, or a headroom above the receive memory, leave every register as it was.
void prax_set_rxpba_generic(struct prax_hw *hw, s32 num_pb, u32 headroom, s32 strategy) {
    constexpr u32 PRAX_RXPBSIZE = 0x3C00, PRAX_TXPBSIZE = 0xCC00, PRAX_TXPBTHRESH = 0x4950;
    constexpr u32 PRAX_TXPB_MEMORY = 0x28000, PRAX_TXPB_THRESH_MARGIN_KB = 10, PRAX_MAX_PACKET_BUFFERS = 8;
    // Zero is treated as a single buffer, which also keeps the divisions below from dividing by
    // zero.
    if (num_pb == 0) num_pb = 1;
    if (num_pb < 0 || static_cast<u32>(num_pb) > PRAX_MAX_PACKET_BUFFERS) {
        PRAX_DEBUGOUT("%s: %d packet buffers, at most 8: nothing set\n", num_pb);
        return;
    }
    // Without this test the unsigned subtraction would wrap and produce huge buffer sizes.
    if (headroom > hw->mac.rx_pb_size) {
        PRAX_DEBUGOUT("%s: headroom %u KB above the %u KB packet memory: nothing set\n", headroom, hw->mac.rx_pb_size);
        return;
    }
    const u32 buffers = static_cast<u32>(num_pb);
    u32 memory = hw->mac.rx_pb_size - headroom;
    u32 i = 0;
    switch (strategy) {
    case 1: {  // weighted
        // Five quarters of an equal share. With 512 KB and 8 buffers that is 2560 / 32 = 80, so
        // four buffers take 320 KB and the remaining 192 KB give the other four 48 KB each. With
        // one buffer the first loop does not run and the rest is the whole memory.
        const u32 large = memory * 5 / (buffers * 4);
        for (; i < buffers / 2; ++i) PRAX_WRITE_REG(hw, PRAX_RXPBSIZE + 4 * i, large << 10);
        memory -= large * i;
        const u32 rest = memory / (buffers - i);
        for (; i < buffers; ++i) PRAX_WRITE_REG(hw, PRAX_RXPBSIZE + 4 * i, rest << 10);
        break;
    }
    case 0: {  // equal
        const u32 size = memory / buffers;
        // Sizes are calculated in KB and the shift by 10 turns them into bytes for the register.
        // Division remainders stay unassigned.
        for (; i < buffers; ++i) PRAX_WRITE_REG(hw, PRAX_RXPBSIZE + 4 * i, size << 10);
        break;
    }
    // An unknown strategy leaves the receive sizes of the used buffers alone, but the transmit
    // side and the unused buffers are still programmed.
    default:
        break;
    }
    const u32 tx_size = PRAX_TXPB_MEMORY / buffers;
    // The size is in bytes and the threshold in KB. Eight buffers get 0x5000 bytes, or 20 KB, and
    // a threshold of 10. Since eight is the maximum, the subtraction cannot go below zero.
    const u32 tx_thresh = (tx_size >> 10) - PRAX_TXPB_THRESH_MARGIN_KB;
    for (i = 0; i < buffers; ++i) {
        PRAX_WRITE_REG(hw, PRAX_TXPBSIZE + 4 * i, tx_size);
        PRAX_WRITE_REG(hw, PRAX_TXPBTHRESH + 4 * i, tx_thresh);
    }
    // i carries on from the transmit loop, so this covers exactly the buffers above the count and
    // clears leftovers from an earlier, larger setting.
    for (; i < PRAX_MAX_PACKET_BUFFERS; ++i) {
        PRAX_WRITE_REG(hw, PRAX_RXPBSIZE + 4 * i, 0);
        PRAX_WRITE_REG(hw, PRAX_TXPBSIZE + 4 * i, 0);
        PRAX_WRITE_REG(hw, PRAX_TXPBTHRESH + 4 * i, 0);
    }
}

// ---- Bypass controller ------------------------------------------------------------------------------------------

// Whether the bypass controller's answer belongs to `in_reg`: the same command in bits 31:30; a status exchange
// also echoes the mode and watchdog fields and reports a settled state (a bit of 0xC); a compared command echoes
// its 26-bit payload; EEPROM accesses always pass.
BOOLEAN prax_bypass_valid_rd_generic(u32 in_reg, u32 out_reg) {
    constexpr u32 COMMAND = 0xC0000000, STATUS_ECHO = 0x73FF0, STATUS_SETTLED = 0xC, PAYLOAD = 0x03FFFFFF;
    if ((in_reg & COMMAND) != (out_reg & COMMAND)) return FALSE;
    switch (in_reg >> 30) {
    // Command 0 is the status exchange. Both conditions matter: matching fields show that the new
    // setting arrived, and a non-zero state shows that the controller has finished with it.
    case 0:
        return (in_reg & STATUS_ECHO) == (out_reg & STATUS_ECHO) && (out_reg & STATUS_SETTLED) != 0 ? TRUE : FALSE;
    case 1:
        return (in_reg & PAYLOAD) == (out_reg & PAYLOAD) ? TRUE : FALSE;
    default:
        return TRUE;
    }
}

namespace {

// The bypass controller's pins in the extended SDP register, by generation: the serial clock, the data line to
// the controller and the one from it, and their direction bits (set: an output of ours).
struct prax_bypass_pins {
    prax_mac_type mac;
    u32 clock, data_out, data_in;
    u32 clock_dir, data_out_dir, data_in_dir;
};
// Supporting another generation takes one more row here. One without a row gets a null pin set,
// and the exchange refuses it.
constexpr prax_bypass_pins prax_bypass_pin_table[] = {
    {prax_mac_m402EB, 0x80, 0x1, 0x40, 0x8000, 0x100, 0x4000},
    {prax_mac_M403, 0x4, 0x1, 0x2, 0x400, 0x100, 0x200},
};

const prax_bypass_pins *prax_bypass_pins_of(prax_mac_type mac) {
    for (const prax_bypass_pins &pins : prax_bypass_pin_table) {
        if (pins.mac == mac) return &pins;
    }
    return nullptr;
}

// Every pin change is a write, a flush and a millisecond for the controller to see it.
void prax_bypass_drive(struct prax_hw *hw, u32 esdp) {
    PRAX_WRITE_REG(hw, PRAX_ESDP, esdp);
    PRAX_WRITE_FLUSH(hw);
    msec_delay(1);
}

// A status change is read back up to six times before the set call gives up. The two waits are in
// milliseconds.
constexpr u32 PRAX_BYPASS_SET_SETTLE_MS = 100, PRAX_BYPASS_EEPROM_MS = 100, PRAX_BYPASS_READ_BACKS = 6;

}  // namespace

// One 32-bit exchange with the bypass controller: a start condition, the command shifted out most significant
// bit first while its answer is shifted in, a stop condition. The answer keeps its low 30 bits under the
// command's own two.
s32 prax_bypass_rw_generic(struct prax_hw *hw, u32 cmd, u32 *status) {
    if (status == nullptr) return PRAX_FAIL_BAD_PARAMETER;
    *status = 0;
    const prax_bypass_pins *pins = prax_bypass_pins_of(hw->mac.type);
    if (pins == nullptr) return PRAX_FAIL_UNSERVED_DEVICE;

    // The register is read once and the local copy carries the pin states from then on, so its
    // other bits are written back as they were at the start. With a millisecond or more per step,
    // one exchange takes at least 133 ms: 5 steps for start and stop and 4 ms for each of the 32
    // bits.
    u32 esdp = PRAX_READ_REG(hw, PRAX_ESDP);
    esdp |= pins->clock_dir | pins->data_out_dir | pins->clock | pins->data_out;
    esdp &= ~pins->data_in_dir;
    prax_bypass_drive(hw, esdp);
    // Data falling while the clock is high is the start condition, which is why both lines were
    // driven high just before.
    esdp &= ~pins->data_out;  // start
    prax_bypass_drive(hw, esdp);
    esdp &= ~pins->clock;
    prax_bypass_drive(hw, esdp);

    u32 answer = 0;
    for (int bit = 31; bit >= 0; --bit) {
        // The data line changes only while the clock is low, because a change with the clock high
        // would look like a start or a stop.
        esdp = (cmd >> bit) & 1 ? esdp | pins->data_out : esdp & ~pins->data_out;
        prax_bypass_drive(hw, esdp);
        prax_bypass_drive(hw, esdp | pins->clock);
        prax_bypass_drive(hw, esdp);
        // The answer bit is read after the clock has gone low again, one for each command bit
        // sent. Thirty-two left shifts put the first bit read into bit 31.
        answer = (answer << 1) | ((PRAX_READ_REG(hw, PRAX_ESDP) & pins->data_in) != 0 ? 1u : 0u);
        msec_delay(1);
    }

    // The clock rises with data low, and data then rises while the clock stays high, which is the
    // stop condition. Both lines are left high.
    esdp = (esdp | pins->clock) & ~pins->data_out;  // stop
    prax_bypass_drive(hw, esdp);
    prax_bypass_drive(hw, esdp | pins->data_out);

    *status = (answer & ~PRAX_BYPASS_CMD_MASK) | (cmd & PRAX_BYPASS_CMD_MASK);
    return PRAX_SUCCESS;
}

// Changes the fields `event` of the controller's state to `action`: read the state, send the new one, and
// unless that word is a command of its own, read the state back until the controller shows it settled.
s32 prax_bypass_set_generic(struct prax_hw *hw, u32 cmd, u32 event, u32 action) {
    u32 current = 0;
    if (prax_bypass_rw_generic(hw, cmd, &current) != PRAX_SUCCESS) return PRAX_FAIL_BAD_ARGUMENT;
    // Fields outside event keep their current value. action is not masked by event, so bits of it
    // outside those fields would be merged into the preserved state. The top two bits come from
    // cmd by way of current.
    const u32 word = action | PRAX_BYPASS_WRITE | (current & ~event);
    u32 ignored = 0;
    if (prax_bypass_rw_generic(hw, word, &ignored) != PRAX_SUCCESS) return PRAX_FAIL_BAD_ARGUMENT;
    // The read-back compares status fields, which other commands do not carry, so these just get a
    // fixed settling time.
    if ((word & PRAX_BYPASS_CMD_MASK) != 0) {
        msec_delay(PRAX_BYPASS_SET_SETTLE_MS);
        return PRAX_SUCCESS;
    }
    // No extra delay is needed between tries, as an exchange itself takes over 100 ms. If the
    // controller has not settled after the last try, the change was sent but is reported as
    // unconfirmed.
    for (u32 tries = 0; tries < PRAX_BYPASS_READ_BACKS; ++tries) {
        u32 state = 0;
        if (prax_bypass_rw_generic(hw, PRAX_BYPASS_CMD_CTL, &state) != PRAX_SUCCESS) return PRAX_FAIL_BAD_ARGUMENT;
        if (prax_bypass_valid_rd_generic(word, state)) return PRAX_SUCCESS;
    }
    return PRAX_FAIL_BYPASS_EXCHANGE;
}

// One byte of the controller's EEPROM: name the address, give the controller time, read. Addresses wrap inside
// its 256 bytes: a carry into bit 16 would make the read another command.
s32 prax_bypass_rd_eep_generic(struct prax_hw *hw, u32 addr, u8 *value) {
    if (value == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    // The address goes into bits 8 to 15. For address 0x105 the mask leaves 0x05 and the field
    // becomes 0x0500.
    const u32 select = PRAX_BYPASS_CMD_EEPROM | PRAX_BYPASS_WRITE | ((addr & (PRAX_BYPASS_EEPROM_SIZE - 1)) << 8);
    u32 answer = 0;
    if (prax_bypass_rw_generic(hw, select, &answer) != PRAX_SUCCESS) return PRAX_FAIL_BAD_ARGUMENT;
    msec_delay(PRAX_BYPASS_EEPROM_MS);
    // The same word without the write bit fetches the byte selected before. The data comes back in
    // the low eight bits of this second answer; the first answer is not used.
    if (prax_bypass_rw_generic(hw, select & ~PRAX_BYPASS_WRITE, &answer) != PRAX_SUCCESS) return PRAX_FAIL_BAD_ARGUMENT;
    *value = static_cast<u8>(answer);
    return PRAX_SUCCESS;
}

// The receive user-priority to traffic-class map: three bits per priority.
void prax_dcb_get_rtrup2tc_generic(struct prax_hw *hw, u8 *map) {
    constexpr u32 PRAX_RTRUP2TC = 0x3020;
    // map must have room for eight entries, the entry number being the priority. A register value
    // of 0x8 maps priority 1 to class 1 and the others to class 0, while 0xFAC688 maps each
    // priority to the class of the same number.
    const u32 reg = PRAX_READ_REG(hw, PRAX_RTRUP2TC);
    for (u32 i = 0; i < 8; ++i) map[i] = static_cast<u8>((reg >> (3 * i)) & 0x7);
}
