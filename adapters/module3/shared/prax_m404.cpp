// The fourth controller generation's discrete controller: its operation set on top of the third generation's,
// its protected blocks, and the NVM through the firmware's shadow RAM, reached by host-interface commands.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

constexpr u32 PRAX_HI_REPLY_DATA = 0x1580C;  // where a shadow-RAM read leaves its words
constexpr u32 PRAX_EEC_M404 = 0x10010;
// 512 words are 1024 bytes, the most that one read command asks for. Longer reads are split up by
// prax_read_ee_hostif_buffer_M404.
constexpr u16 PRAX_SHADOW_RAM_CHUNK_WORDS = 512;
// Words fetched ahead during the section walk. The buffer lies on the stack, so this number also
// costs 512 bytes of stack in prax_checksum_ptr_m404.
constexpr u16 PRAX_CHECKSUM_SECTION_CHUNK = 256;
constexpr u16 PRAX_EEPROM_LAST_WORD = 0x41;
// These sections are summed with a fixed size instead of a length word. The index is the pointer's
// word number less 6: word 6 gives 36 words, words 7 and 8 give 8 each. Sections behind other
// pointers are passed as size 0, which means "read the length from the section".
constexpr u16 PRAX_SECTION_SIZES[] = {36, 8, 8};  // of the sections named by words 6, 7 and 8

// The regions of the fourth generation's NVM that an image write keeps.
const prax_eeprom_protected_block prax_protected_blocks_M404[] = {
    {0x07, prax_type_wol_config, TRUE, 1, 1, 0x0100, nullptr},
    {0x08, prax_type_wol_config, TRUE, 1, 1, 0x0100, nullptr},
    {0x09, prax_type_mac_address, TRUE, 1, 3, 0xFFFF, nullptr},
    {0x0A, prax_type_mac_address, TRUE, 1, 3, 0xFFFF, nullptr},
    {0x09, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x0A, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x17, prax_type_iscsi_boot_cfg, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x28, prax_type_alt_san_mac, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x27, prax_type_san_mac, TRUE, 0, 8, 0xFFFF, nullptr},
    {0x30, prax_type_preboot_data, FALSE, 0, 2, 0xFFFF, nullptr},
    {0x33, prax_type_preboot_data, FALSE, 0, 3, 0xFFFF, nullptr},
    {0x37, prax_type_alt_mac_addr, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x38, prax_type_general_config, FALSE, 0, 1, 0x0003, nullptr},
    {0x06, prax_type_flash_config, TRUE, 7, 1, 0x2000, nullptr},
    {0x00, prax_type_flash_config, FALSE, 0, 1, 0x0700, nullptr},
    {0x06, prax_type_general_config, TRUE, 0x11, 3, 0xFFFF, nullptr},
    {0x20, prax_type_pxe_vlan, TRUE, 0, 0, 0xFFFF, nullptr},
};
constexpr u16 PRAX_PROTECTED_BLOCKS_M404 = sizeof prax_protected_blocks_M404 / sizeof prax_protected_blocks_M404[0];
// Three fewer than the third generation's 20: the rows for the pointer words 0x04, 0x05 and 0x0F
// are not kept here, while the remaining rows are the same in both tables.
static_assert(PRAX_PROTECTED_BLOCKS_M404 == 17);

// Reverses the four bytes: 0x12345678 becomes 0x78563412. Applying it twice gives the old value
// back, so the same function serves for sending and for receiving.
u32 prax_swap32(u32 value) {
    return (value & 0xFF) << 24 | (value & 0xFF00) << 8 | (value >> 8 & 0xFF00) | value >> 24;
}
// The shifts are done in int: 0x1234 first gives 0x123412, and the cast cuts that down to 0x3412.
u16 prax_swap16(u16 value) { return static_cast<u16>(value >> 8 | value << 8); }

// Sends one shadow-RAM record (16 bytes, no read-back) and checks the reply's status.
s32 prax_shadow_ram_command(struct prax_hw *hw, u8 cmd, u8 data_length, u32 byte_address, u16 byte_count,
                            u16 data) {
    // Starts out zeroed, so that bytes of the record which are not assigned below reach the
    // firmware as 0 and not as leftovers from the stack.
    prax_hic_read_shadow_ram record{};
    record.hdr.req.cmd = cmd;
    record.hdr.req.buf_lenh = 0;
    record.hdr.req.buf_lenl = data_length;
    record.hdr.req.checksum = PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT;
    // Address and length go out high byte first, hence the swaps on a little-endian host; the data
    // word is sent as it is. Word 0x20 is byte address 0x40, which is stored here as 0x40000000.
    record.address = prax_swap32(byte_address);
    record.length = prax_swap16(byte_count);
    record.data = data;
    // The host interface takes 32-bit words, and memcpy moves the record over without aliasing or
    // alignment trouble. The record size must be a multiple of four, or this array would be too
    // short for the copy.
    u32 words[sizeof record / 4];
    std::memcpy(words, &record, sizeof record);
    // The reply is not copied back into the array. After a read command the data stays in the
    // registers from PRAX_HI_REPLY_DATA on, and the caller has to fetch it before another command
    // uses them; the callers hold the NVM semaphore across both steps.
    const s32 status = prax_host_interface_command(hw, words, sizeof record, PRAX_HI_COMMAND_TIMEOUT, FALSE);
    if (status != PRAX_SUCCESS) return status;
    // A reply with an error status carries no data.
    return prax_get_hi_status(hw, nullptr);
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------------------------------------

s32 prax_init_ops_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_M404");
    // The third generation's set-up fills the tables first and the lines below replace what
    // differs. Entries that are not mentioned here, such as reset_hw and start_hw, remain those of
    // the third generation.
    const s32 ret_val = prax_init_ops_M403(hw);
    if (hw->device_id == PRAX_DEV_ID_M404_FPGA) hw->mac.is_fpga = TRUE;
    prax_mac_operations &mac = hw->mac.ops;
    mac.dmac_config = prax_dmac_config_M404;
    mac.dmac_config_tcs = prax_dmac_config_tcs_M404;
    mac.dmac_update_tcs = prax_dmac_update_tcs_M404;
    mac.setup_eee = prax_setup_eee_M404;
    mac.set_source_address_pruning = prax_set_source_address_pruning_M404;
    mac.set_ethertype_anti_spoofing = prax_set_ethertype_anti_spoofing_M404;
    mac.get_rtrup2tc = prax_dcb_get_rtrup2tc_generic;
    prax_eeprom_operations &eeprom = hw->eeprom.ops;
    eeprom.init_params = prax_init_eeprom_params_M404;
    eeprom.calc_checksum = prax_calc_eeprom_checksum_M404;
    // From here the NVM is reached by firmware commands, and calc_checksum takes the semaphore
    // itself through the reads it makes. The third generation's validate and update hold the
    // semaphore around calc_checksum, so they would not work with this one: the entries have to be
    // replaced as a set.
    eeprom.read = prax_read_ee_hostif_M404;
    eeprom.read_buffer = prax_read_ee_hostif_buffer_M404;
    eeprom.write = prax_write_ee_hostif_M404;
    eeprom.write_buffer = prax_write_ee_hostif_buffer_M404;
    eeprom.update_checksum = prax_update_eeprom_checksum_M404;
    eeprom.validate_checksum = prax_validate_eeprom_checksum_M404;
    eeprom.get_protected_blocks = prax_get_protected_blocks_M404;
    mac.disable_mdd = prax_disable_mdd_M404;
    mac.enable_mdd = prax_enable_mdd_M404;
    mac.mdd_event = prax_mdd_event_M404;
    mac.restore_mdd_vf = prax_restore_mdd_vf_M404;
    mac.disable_rx = prax_disable_rx_m404;
    // For these two device ids the LED entries lead to the external PHY's LED registers. Other ids
    // keep the LED entries they already have.
    if (hw->device_id == PRAX_DEV_ID_M404EM_X_AQUANTIA || hw->device_id == PRAX_DEV_ID_M404EM_A_AQUANTIA) {
        hw->mac.ops.led_on = prax_led_on_t_M404em;
        hw->mac.ops.led_off = prax_led_off_t_M404em;
    }
    return ret_val;
}

// ---- The SoC-x two-wire multiplexer and the semaphores that switch it ----------------------------------------

namespace {

constexpr u32 PRAX_ESDP_MUX_SELECT = 0x2;  // port 1's side of the two-wire multiplexer
constexpr u32 PRAX_ESDP_MUX_PINS_PORT1 = PRAX_ESDP_MUX_SELECT | 0x100 | 0x10000 | 0x20000;
constexpr u32 PRAX_ESDP_MUX_PINS_PORT0 = 0x100 | 0x10000;
constexpr u32 PRAX_ESDP_MUX_DRIVE_PORT1 = 0x200;
constexpr u32 PRAX_GSSR_I2C_MASK = 0x1800;  // the two-wire bus behind the multiplexer

}  // namespace

void prax_setup_mux_ctl(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_mux_ctl");
    u32 esdp = PRAX_READ_REG(hw, PRAX_ESDP);
    // Port 1 clears the pins 0x30102 and sets 0x200; port 0 clears 0x10100 and leaves the select
    // bit as it is. With the select bit cleared for port 1, the multiplexer starts out on port 0's
    // side.
    if (hw->bus.lan_id != 0) {
        esdp &= ~PRAX_ESDP_MUX_PINS_PORT1;
        esdp |= PRAX_ESDP_MUX_DRIVE_PORT1;
    } else {
        esdp &= ~PRAX_ESDP_MUX_PINS_PORT0;
    }
    PRAX_WRITE_REG(hw, PRAX_ESDP, esdp);
    PRAX_WRITE_FLUSH(hw);
}

void prax_set_mux(struct prax_hw *hw, BOOLEAN state) {
    PRAX_DEBUGFUNC("prax_set_mux");
    // Port 0 needs no switching, because port 0's side is the resting position. Port 1 moves the
    // multiplexer over when it takes the bus and back when it gives the bus up.
    if (hw->bus.lan_id == 0) return;
    u32 esdp = PRAX_READ_REG(hw, PRAX_ESDP);
    esdp = state ? esdp | PRAX_ESDP_MUX_SELECT : esdp & ~PRAX_ESDP_MUX_SELECT;
    PRAX_WRITE_REG(hw, PRAX_ESDP, esdp);
    // The flush pushes the posted write out to the device, so that the multiplexer has been told
    // to switch before the first transfer on the two-wire bus begins.
    PRAX_WRITE_FLUSH(hw);
}

s32 prax_acquire_swfw_sync_M404em(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_acquire_swfw_sync_M404em");
    const s32 status = prax_acquire_swfw_sync_M403(hw, mask);
    if (status != PRAX_SUCCESS) return status;
    // The multiplexer is switched after the semaphore has been obtained. Done earlier, port 1
    // could take the bus away in the middle of a transfer by port 0. Either of the two bits in the
    // mask is enough to cause the switch.
    if (mask & PRAX_GSSR_I2C_MASK) prax_set_mux(hw, TRUE);
    return PRAX_SUCCESS;
}

void prax_release_swfw_sync_M404em(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_release_swfw_sync_M404em");
    // The reverse order of the acquire: the multiplexer goes back while the semaphore is still
    // held, otherwise port 0 could begin a transfer that is still routed to port 1's side.
    if (mask & PRAX_GSSR_I2C_MASK) prax_set_mux(hw, FALSE);
    prax_release_swfw_sync_M403(hw, mask);
}

// ---- LEDs of the external copper PHY ----------------------------------------------------------------------------

namespace {

constexpr u32 PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE = 0x1E;
constexpr u32 PRAX_PHY_LED_PROVISIONING = 0xC430;  // one register per LED, 0 to 2
constexpr u16 PRAX_PHY_LED_MANUAL_SET = 0x100;
constexpr u32 PRAX_PHY_LED_LAST = 2;

// Sets or clears the manual-on bit of one LED. A failed read is returned and nothing written: a value built on
// it would overwrite the LED's other settings; so is a failed write.
s32 prax_led_t_M404em(struct prax_hw *hw, u32 led_idx, bool on) {
    // The index is added to the register number, so an index above 2 would reach a register that
    // belongs to something other than an LED.
    if (led_idx > PRAX_PHY_LED_LAST) return PRAX_FAIL_BAD_PARAMETER;
    // LED 0 is at 0xC430, LED 2 at 0xC432.
    const u32 reg = PRAX_PHY_LED_PROVISIONING + led_idx;
    u16 value = 0;
    const s32 status = prax_read_phy_reg(hw, reg, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    if (status != PRAX_SUCCESS) return status;
    value = on ? static_cast<u16>(value | PRAX_PHY_LED_MANUAL_SET) : static_cast<u16>(value & ~PRAX_PHY_LED_MANUAL_SET);
    return prax_write_phy_reg(hw, reg, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, value);
}

}  // namespace

s32 prax_led_on_t_M404em(struct prax_hw *hw, u32 led_idx) {
    PRAX_DEBUGFUNC("prax_led_on_t_M404em");
    return prax_led_t_M404em(hw, led_idx, true);
}

s32 prax_led_off_t_M404em(struct prax_hw *hw, u32 led_idx) {
    PRAX_DEBUGFUNC("prax_led_off_t_M404em");
    return prax_led_t_M404em(hw, led_idx, false);
}

s32 prax_get_protected_blocks_M404(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_get_protected_blocks_M404");
    if (blocks_size == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    prax_eeprom_protected_block table[PRAX_PROTECTED_BLOCKS_M404];
    for (u16 i = 0; i < PRAX_PROTECTED_BLOCKS_M404; ++i) table[i] = prax_protected_blocks_M404[i];
    return prax_get_protected_blocks_from_table(hw, table, PRAX_PROTECTED_BLOCKS_M404, blocks, blocks_size,
                                                block_type_mask, eeprom_buffer, eeprom_size);
}

// ---- Shadow RAM through the host interface -----------------------------------------------------------------------

s32 prax_init_eeprom_params_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_eeprom_params_M404");
    prax_eeprom_info &eeprom = hw->eeprom;
    // prax_calc_checksum_M404 calls the init_params entry ahead of each calculation, so the repeat
    // has to be cheap: after the first run it ends here without a register read.
    if (eeprom.type != prax_eeprom_uninitialized) return PRAX_SUCCESS;
    eeprom.semaphore_delay = 10;
    eeprom.type = prax_flash;
    // Shifts first and masks afterwards, which leaves the four-bit size field as a value of 0 to
    // 15. The register is read at a fixed offset, so this routine fits controllers that have it
    // there.
    const u32 size = (PRAX_READ_REG(hw, PRAX_EEC_M404) >> PRAX_EEC_SIZE_SHIFT) & 0xF;
    eeprom.word_size = static_cast<u16>(1u << (size + PRAX_EEPROM_WORD_SIZE_SHIFT));
    PRAX_DEBUGOUT("%s: Eeprom params: type = %d, size = %d", eeprom.type, eeprom.word_size);
    return PRAX_SUCCESS;
}

// Leaves the locking to the caller: the command and the register read that picks up its answer
// have to happen under one hold of the NVM semaphore. The word offset is doubled because the
// firmware addresses bytes. On a failure *data keeps its old value.
s32 prax_read_ee_hostif_data_M404(struct prax_hw *hw, u16 offset, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_ee_hostif_data_M404");
    const s32 status = prax_shadow_ram_command(hw, PRAX_HOST_INTERFACE_READ_SHADOW_RAM_CMD,
                                               PRAX_HOST_INTERFACE_READ_SHADOW_RAM_LEN, offset * 2u, 2, 0);
    if (status == PRAX_SUCCESS) *data = static_cast<u16>(PRAX_READ_REG(hw, PRAX_HI_REPLY_DATA));
    return status;
}

s32 prax_read_ee_hostif_M404(struct prax_hw *hw, u16 offset, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_ee_hostif_M404");
    // The locked form for a single word. Code that already holds the NVM semaphore calls
    // prax_read_ee_hostif_data_M404 directly instead.
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status = prax_read_ee_hostif_data_M404(hw, offset, data);
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

s32 prax_read_ee_hostif_buffer_M404(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_ee_hostif_buffer_M404");
    // Taken once for the whole buffer, so the chunks belong to one hold. The acquire's own error
    // code is passed on here, while the single-word read turns it into PRAX_FAIL_SEMAPHORE.
    s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read buffer - semaphore failed");
        return status;
    }
    // Counted in 32 bits, so that offset + done cannot wrap before it is turned into a byte
    // address. With words equal to 0 the loop is not entered and the result is success without a
    // command.
    u32 done = 0;
    while (done < words) {
        // 600 words are fetched as 512 and then 88; the second command starts at byte address
        // (offset + 512) * 2.
        const u16 count = static_cast<u16>(words - done < PRAX_SHADOW_RAM_CHUNK_WORDS ? words - done
                                                                                       : PRAX_SHADOW_RAM_CHUNK_WORDS);
        status = prax_shadow_ram_command(hw, PRAX_HOST_INTERFACE_READ_SHADOW_RAM_CMD,
                                         PRAX_HOST_INTERFACE_READ_SHADOW_RAM_LEN, (offset + done) * 2u,
                                         static_cast<u16>(count * 2), 0);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Host interface command failed");
            // Leaves the loop and not the function, because the semaphore still has to be released
            // below. Chunks that were read before the failure remain in the caller's buffer.
            break;
        }
        // Each 32-bit register carries two words, the lower half first: words 0 and 1 come from
        // the first register, words 2 and 3 from the next one 4 bytes on. With an odd count the
        // upper half of the last register is dropped, so nothing is stored past the caller's last
        // word.
        for (u32 i = 0; i < count; i += 2) {
            const u32 pair = PRAX_READ_REG(hw, PRAX_HI_REPLY_DATA + 2 * i);
            data[done + i] = static_cast<u16>(pair);
            if (i + 1 < count) data[done + i + 1] = static_cast<u16>(pair >> 16);
        }
        done += count;
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

// Expects the semaphore to be held, like its reading counterpart. It alters the shadow RAM; the
// flash receives the change through prax_update_flash_M404, which the checksum update calls at its
// end.
s32 prax_write_ee_hostif_data_M404(struct prax_hw *hw, u16 offset, u16 data) {
    PRAX_DEBUGFUNC("prax_write_ee_hostif_data_M404");
    return prax_shadow_ram_command(hw, PRAX_HOST_INTERFACE_WRITE_SHADOW_RAM_CMD,
                                   PRAX_HOST_INTERFACE_WRITE_SHADOW_RAM_LEN, offset * 2u, 2, data);
}

s32 prax_write_ee_hostif_M404(struct prax_hw *hw, u16 offset, u16 data) {
    PRAX_DEBUGFUNC("prax_write_ee_hostif_M404");
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: write ee hostif failed to get semaphore");
        return PRAX_FAIL_SEMAPHORE;
    }
    const s32 status = prax_write_ee_hostif_data_M404(hw, offset, data);
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

s32 prax_write_ee_hostif_buffer_M404(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    PRAX_DEBUGFUNC("prax_write_ee_hostif_buffer_M404");
    s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM write buffer - semaphore failed");
        return status;
    }
    // One command per word under a single hold of the semaphore. After a failure the words written
    // so far stay changed in the shadow RAM, as nothing here puts them back. The address is cut to
    // 16 bits, so offset + words must not go beyond 0x10000.
    for (u32 i = 0; i < words; ++i) {
        status = prax_write_ee_hostif_data_M404(hw, static_cast<u16>(offset + i), data[i]);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Eeprom buffered write failed");
            break;
        }
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

s32 prax_update_flash_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_update_flash_M404");
    // This command has no payload: the four header bytes are the whole message, and they fit the
    // single word that is passed on.
    prax_hic_hdr2 command{};
    command.req.cmd = PRAX_HOST_INTERFACE_SHADOW_RAM_FLASH_CMD;
    command.req.buf_lenh = 0;
    command.req.buf_lenl = 0;
    command.req.checksum = PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT;
    u32 word = 0;
    std::memcpy(&word, &command, sizeof word);
    return prax_host_interface_command(hw, &word, sizeof word, PRAX_HI_COMMAND_TIMEOUT, FALSE);
}

// With a non-zero size the sum starts at ptr itself; with size 0 the word at ptr is the length and
// the sum starts one word later. The words are added to what *csum already holds, so several
// sections can be run one after another into the same sum. The caller must not hold the NVM
// semaphore when buffer is null, since the device reads take it.
s32 prax_checksum_ptr_m404(struct prax_hw *hw, u16 ptr, u16 size, u16 *csum, u16 *buffer, u32 buffer_size) {
    const u32 word_size = hw->eeprom.word_size;
    u16 local[PRAX_CHECKSUM_SECTION_CHUNK];
    // The section's words come from the caller's image or, chunk by chunk, from the device; no word at or past
    // the end of the shadow RAM is ever asked for.
    u32 chunk_first = 0, chunk_end = 0;
    // Hides from the loop below where a word comes from. For device reads the range from
    // chunk_first up to, but not including, chunk_end lies in local; both start at 0, so the first
    // request always fetches a chunk.
    auto word_at = [&](u32 index, u16 *value) -> s32 {
        if (buffer != nullptr) {
            if (index >= buffer_size) return PRAX_FAIL_BAD_PARAMETER;
            *value = buffer[index];
            return PRAX_SUCCESS;
        }
        if (index >= word_size) return PRAX_FAIL_BAD_PARAMETER;
        // Words are asked for in rising order, so there is one fetch per 256 words. A section of
        // 300 words with its length word needs two, and the chunk fetched for the length word also
        // supplies the first words of the sum.
        if (index < chunk_first || index >= chunk_end) {
            // The last chunk is shortened at the end of the NVM. With 40 words left the firmware
            // is asked for 40 and not for 256.
            const u32 left = word_size - index;
            const u16 count = static_cast<u16>(left < PRAX_CHECKSUM_SECTION_CHUNK ? left : PRAX_CHECKSUM_SECTION_CHUNK);
            const s32 status = prax_read_ee_hostif_buffer_M404(hw, static_cast<u16>(index), count, local);
            if (status != PRAX_SUCCESS) {
                PRAX_DEBUGOUT("%s: Failed to read EEPROM image");
                return status;
            }
            // The range is updated after the read has succeeded, so a failed fetch cannot leave
            // the cache claiming words that did not arrive.
            chunk_first = index;
            chunk_end = index + count;
        }
        *value = local[index - chunk_first];
        return PRAX_SUCCESS;
    };

    u32 first = ptr;
    u32 length = size;
    if (size == 0) {
        u16 length_word = 0;
        const s32 status = word_at(ptr, &length_word);
        if (status != PRAX_SUCCESS) return status;
        // A blank length, or one that runs past the end of the NVM, means the section is left out,
        // and that counts as success. For ptr 0x200 and length 0x30 the last word is 0x230, which
        // must be below word_size.
        if (length_word == 0 || length_word == 0xFFFF || static_cast<u32>(ptr) + length_word >= word_size)
            return PRAX_SUCCESS;
        first = ptr + 1u;
        length = length_word;
    }
    // Checked ahead of the loop, so an image that is too short is refused before any of the
    // section's words has been added to *csum.
    if (buffer != nullptr && first + length > buffer_size) return PRAX_FAIL_BAD_PARAMETER;
    for (u32 i = 0; i < length; ++i) {
        u16 value = 0;
        const s32 status = word_at(first + i, &value);
        if (status != PRAX_SUCCESS) return status;
        *csum = static_cast<u16>(*csum + value);
    }
    return PRAX_SUCCESS;
}

s32 prax_calc_checksum_M404(struct prax_hw *hw, u16 *buffer, u32 buffer_size) {
    PRAX_DEBUGFUNC("prax_calc_checksum_M404");
    (void)hw->eeprom.ops.init_params(hw);
    u16 local[PRAX_EEPROM_LAST_WORD + 1];
    const u16 *words = buffer;
    if (buffer != nullptr) {
        // An image must hold at least the words 0 to 0x41, which are 66. buffer_size counts words
        // and not bytes, as it is compared with word indexes both here and in
        // prax_checksum_ptr_m404.
        if (buffer_size < PRAX_EEPROM_LAST_WORD + 1u) return PRAX_FAIL_BAD_PARAMETER;
    } else {
        const s32 status = prax_read_ee_hostif_buffer_M404(hw, 0, PRAX_EEPROM_LAST_WORD + 1, local);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: Failed to read EEPROM image");
            return status;
        }
        words = local;
    }
    u16 checksum = 0;
    for (u16 i = 0; i <= PRAX_EEPROM_LAST_WORD; ++i) {
        // Here the header is summed up to 0x41, beyond the checksum word, so that word is left out
        // by its index instead of ending the loop.
        if (i != PRAX_EEPROM_CHECKSUM) checksum = static_cast<u16>(checksum + words[i]);
    }
    // Section pointers: words 2, 3 and 6-14; words 4 and 5 are not pointers.
    for (u16 i = 0x02; i <= 0x0E; ++i) {
        if (i == 0x04 || i == 0x05) continue;
        const u16 pointer = words[i];
        if (pointer == 0 || pointer == 0xFFFF || pointer >= hw->eeprom.word_size) continue;
        // Pointer word 7 passes PRAX_SECTION_SIZES[1] = 8; pointer word 2 passes 0 and is measured
        // by its own length word.
        const u16 size = (i >= 0x06 && i <= 0x08) ? PRAX_SECTION_SIZES[i - 0x06] : 0;
        const s32 status = prax_checksum_ptr_m404(hw, pointer, size, &checksum, buffer, buffer_size);
        if (status != PRAX_SUCCESS) return status;
    }
    // As in the third generation, the result is 0 to 0xFFFF or a negative error, and the casts
    // keep a borrow from making it negative.
    return static_cast<s32>(static_cast<u16>(PRAX_EEPROM_SUM - checksum));
}

// A null image makes the calculation read the device. The form with a buffer works out the
// checksum of an image in memory.
s32 prax_calc_eeprom_checksum_M404(struct prax_hw *hw) { return prax_calc_checksum_M404(hw, nullptr, 0); }

s32 prax_validate_eeprom_checksum_M404(struct prax_hw *hw, u16 *checksum_val) {
    PRAX_DEBUGFUNC("prax_validate_eeprom_checksum_M404");
    u16 word = 0;
    // Word 0 serves as a quick proof that the NVM answers before the whole calculation is started.
    s32 status = hw->eeprom.ops.read(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed");
        return status;
    }
    // No semaphore is held around this call, in contrast to the third generation, because the
    // reads beneath it each take and release it. An acquire here would have them ask for what is
    // already held.
    status = hw->eeprom.ops.calc_checksum(hw);
    if (status < 0) return status;
    const u16 checksum = static_cast<u16>(status);
    u16 stored = 0;
    status = prax_read_ee_hostif_M404(hw, PRAX_EEPROM_CHECKSUM, &stored);
    if (status != PRAX_SUCCESS) return status;
    if (stored != checksum) {
        PRAX_DEBUGOUT("%s: Invalid EEPROM checksum");
        status = PRAX_FAIL_NVM_CHECKSUM;
    }
    // Also set when the stored checksum does not match, in which case status already carries
    // PRAX_FAIL_NVM_CHECKSUM.
    if (checksum_val != nullptr) *checksum_val = checksum;
    return status;
}

s32 prax_update_eeprom_checksum_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_update_eeprom_checksum_M404");
    u16 word = 0;
    s32 status = prax_read_ee_hostif_M404(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed");
        return status;
    }
    // Calculated from the shadow RAM as it is now, so other changes to the NVM must have been
    // written before this routine is called. Negative means failure; anything else is the new
    // checksum.
    status = prax_calc_eeprom_checksum_M404(hw);
    if (status < 0) return status;
    status = prax_write_ee_hostif_M404(hw, PRAX_EEPROM_CHECKSUM, static_cast<u16>(status));
    if (status != PRAX_SUCCESS) return status;
    // The commit comes last and is not reached after a failed write, so flash is not given an
    // image with an outdated checksum word.
    return prax_update_flash_M404(hw);
}

// ---- SoC-a: the PHY token the firmware holds, and the semaphores that take it -----------------------------------

namespace {

// Marks the firmware's PHY token within a semaphore mask. It is no semaphore bit of the hardware:
// acquire and release strip it before they pass the mask on to the third generation's routines.
constexpr u32 PRAX_GSSR_TOKEN_SM = 0x40000000;
constexpr u32 PRAX_SOC_A_SYNC_ATTEMPTS = 999;

// Sends one token record; the reply's status comes back in `reply`.
s32 prax_phy_token_command(struct prax_hw *hw, u8 command_type, u8 *reply) {
    prax_hic_phy_token_req token_cmd{};
    token_cmd.hdr.cmd = PRAX_FW_PHY_TOKEN_REQ_CMD;
    token_cmd.hdr.buf_len = PRAX_FW_PHY_TOKEN_REQ_LEN;
    token_cmd.hdr.cmd_or_resp.cmd_resv = 0;
    token_cmd.hdr.checksum = PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT;
    token_cmd.port_number = hw->bus.lan_id;
    token_cmd.command_type = command_type;
    token_cmd.pad = 0;
    u32 words[sizeof token_cmd / 4];
    std::memcpy(words, &token_cmd, sizeof token_cmd);
    // With TRUE the reply overwrites the words that were sent. The copy back into token_cmd is
    // needed to reach ret_status, since the header's command field and reply field share their
    // place.
    const s32 status = prax_host_interface_command(hw, words, sizeof token_cmd, PRAX_HI_COMMAND_TIMEOUT, TRUE);
    if (status != PRAX_SUCCESS) return status;
    std::memcpy(&token_cmd, words, sizeof token_cmd);
    *reply = token_cmd.hdr.cmd_or_resp.ret_status;
    return PRAX_SUCCESS;
}

}  // namespace

s32 prax_get_phy_token(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_phy_token");
    u8 reply = 0;
    const s32 status = prax_phy_token_command(hw, PRAX_FW_PHY_TOKEN_GET, &reply);
    if (status != PRAX_SUCCESS) return status;
    if (reply == PRAX_FW_PHY_TOKEN_OK) return PRAX_SUCCESS;
    // Busy is kept apart from refused because prax_acquire_swfw_sync_M404a tries again after the
    // first and gives up after the second.
    if (reply == PRAX_FW_PHY_TOKEN_RETRY) return PRAX_FAIL_PHY_TOKEN_BUSY;
    return PRAX_FAIL_PHY_TOKEN_REFUSED;
}

s32 prax_put_phy_token(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_put_phy_token");
    u8 reply = 0;
    const s32 status = prax_phy_token_command(hw, PRAX_FW_PHY_TOKEN_PUT, &reply);
    if (status != PRAX_SUCCESS) return status;
    if (reply == PRAX_FW_PHY_TOKEN_OK) return PRAX_SUCCESS;
    PRAX_DEBUGOUT("%s: Put PHY Token host interface command failed");
    return PRAX_FAIL_PHY_TOKEN_REFUSED;
}

s32 prax_acquire_swfw_sync_M404a(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_acquire_swfw_sync_M404a");
    // The mask without the token flag: 0x40000002 becomes 0x2 plus a request for the token. If the
    // token alone is asked for, hmask is 0 and the hardware semaphores are left out of the
    // exchange entirely.
    const u32 hmask = mask & ~PRAX_GSSR_TOKEN_SM;
    s32 status = PRAX_SUCCESS;
    // Semaphore first, token second. When the token is busy the semaphore is given back before the
    // next round, so that its present holder is not locked out by this caller. After 999 rounds
    // the result is PRAX_FAIL_PHY_TOKEN_BUSY and nothing is held.
    for (u32 retries = PRAX_SOC_A_SYNC_ATTEMPTS; retries > 0; --retries) {
        if (hmask != 0) {
            status = prax_acquire_swfw_sync_M403(hw, hmask);
            if (status != PRAX_SUCCESS) return status;
        }
        if ((mask & PRAX_GSSR_TOKEN_SM) == 0) return PRAX_SUCCESS;
        status = prax_get_phy_token(hw);
        if (status == PRAX_SUCCESS) return PRAX_SUCCESS;
        if (hmask != 0) prax_release_swfw_sync_M403(hw, hmask);
        // A refusal or a failed command will not improve by waiting and ends the loop at once. The
        // semaphore was released on the line above, so the caller has nothing to give back.
        if (status != PRAX_FAIL_PHY_TOKEN_BUSY) return status;
    }
    return status;
}

void prax_release_swfw_sync_M404a(struct prax_hw *hw, u32 mask) {
    PRAX_DEBUGFUNC("prax_release_swfw_sync_M404a");
    const u32 hmask = mask & ~PRAX_GSSR_TOKEN_SM;
    // The token goes back while the hardware semaphore is still held, the reverse of the order in
    // which they were taken. This function has no result, so a failed return of the token is
    // dropped.
    if (mask & PRAX_GSSR_TOKEN_SM) (void)prax_put_phy_token(hw);
    if (hmask != 0) prax_release_swfw_sync_M403(hw, hmask);
}

// ---- The internal PHY's registers over the side band ------------------------------------------------------------

namespace {

constexpr u32 PRAX_KWTP_CTRL = 0x11144;
constexpr u32 PRAX_KWTP_DATA = 0x11148;
constexpr u32 PRAX_KWTP_BUSY = 0x80000000;
// Both bits are tested together: either one marks the access as failed. The code that goes into
// the message lies above them, from bit 20 on.
constexpr u32 PRAX_KWTP_ERROR_MASK = 0xC0000;  // bits 19:18
constexpr u32 PRAX_KWTP_ERROR_SHIFT = 20;
constexpr u32 PRAX_KWTP_ERROR_CODE = 0xFF;
constexpr u32 PRAX_KWTP_DEVICE_SHIFT = 28;
constexpr u32 PRAX_KWTP_WAIT_POLLS = 100;
constexpr u32 PRAX_GSSR_BOTH_PHYS = PRAX_GSSR_PHY0_SM | PRAX_GSSR_PHY1_SM;

// One side-band access through the register pair; `value` is written for a write, read back for a read.
s32 prax_kwtp_access_m404(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *value, bool write) {
    // Takes both ports' PHY semaphores, because the control and data registers sit at one offset
    // for either port: two accesses at the same time would overwrite each other's address and
    // data.
    s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_BOTH_PHYS);
    if (status != PRAX_SUCCESS) return status;
    // A command may still be under way, so the busy bit has to clear before the control register
    // is written. If it does not, nothing is written and the time-out is returned.
    status = prax_kwtp_wait(hw, nullptr);
    if (status == PRAX_SUCCESS) {
        // The register number fills the low bits and the device type starts at bit 28: type 2 with
        // register 0x4C gives 0x2000004C.
        PRAX_WRITE_REG(hw, PRAX_KWTP_CTRL, reg_addr | device_type << PRAX_KWTP_DEVICE_SHIFT);
        if (write) PRAX_WRITE_REG(hw, PRAX_KWTP_DATA, *value);
        u32 command = 0;
        status = prax_kwtp_wait(hw, &command);
        // Looked at after a time-out too, as prax_kwtp_wait stores the last register value in
        // either case. For a read, *value is replaced only if there was neither an error bit nor a
        // time-out.
        if (command & PRAX_KWTP_ERROR_MASK) {
            if (write)
                PRAX_DEBUGOUT("%s: Failed to write, error %x\n\n", (command >> PRAX_KWTP_ERROR_SHIFT) & PRAX_KWTP_ERROR_CODE);
            else
                PRAX_DEBUGOUT("%s: Failed to read, error %x\n\n", (command >> PRAX_KWTP_ERROR_SHIFT) & PRAX_KWTP_ERROR_CODE);
            status = PRAX_FAIL_PHY;
        } else if (status == PRAX_SUCCESS && !write) {
            *value = PRAX_READ_REG(hw, PRAX_KWTP_DATA);
        }
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_BOTH_PHYS);
    return status;
}

// One side-band access through the firmware. A reply with an error status carries no data.
s32 prax_kwtp_access_m404a(struct prax_hw *hw, u32 reg_addr, u32 *value, bool write) {
    prax_hic_internal_phy_req request{};
    request.hdr.cmd = PRAX_FW_INT_PHY_REQ_CMD;
    request.hdr.buf_len = PRAX_FW_INT_PHY_REQ_LEN;
    request.hdr.cmd_or_resp.cmd_resv = 0;
    request.hdr.checksum = PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT;
    request.port_number = hw->bus.lan_id;
    request.command_type = write ? PRAX_FW_INT_PHY_REQ_WRITE : PRAX_FW_INT_PHY_REQ_READ;
    // The address is a 16-bit field sent high byte first: 0x420C goes out as 0x0C42. The data is
    // swapped in the same manner, over 32 bits, in both directions.
    request.address = prax_swap16(static_cast<u16>(reg_addr));
    request.write_data = write ? prax_swap32(*value) : 0;
    u32 words[sizeof request / 4];
    std::memcpy(words, &request, sizeof request);
    // A read asks for the reply to be copied back into words, as that is where its data arrives. A
    // write has no data to collect and returns with the command's own status.
    const s32 status =
        prax_host_interface_command(hw, words, sizeof request, PRAX_HI_COMMAND_TIMEOUT, write ? FALSE : TRUE);
    if (status != PRAX_SUCCESS || write) return status;
    prax_hic_internal_phy_resp response{};
    // The reply lies in the array that carried the request, so the response record must not be
    // larger than the request record.
    std::memcpy(&response, words, sizeof response);
    if (response.hdr.cmd_or_resp.ret_status != PRAX_FW_CEM_RESP_STATUS_SUCCESS) {
        PRAX_DEBUGOUT("%s: Failed to read, error %x\n\n", response.hdr.cmd_or_resp.ret_status);
        return PRAX_FAIL_PHY;
    }
    *value = prax_swap32(response.read_data);
    return PRAX_SUCCESS;
}

}  // namespace

s32 prax_kwtp_wait(struct prax_hw *hw, u32 *ctrl) {
    PRAX_DEBUGFUNC("prax_kwtp_wait");
    u32 command = 0;
    u32 i = 0;
    // 100 polls, 10 microseconds apart, make about 1 ms. The counter outlives the loop, because
    // reaching 100 is what tells a time-out from a break on the last poll.
    for (; i < PRAX_KWTP_WAIT_POLLS; ++i) {
        command = PRAX_READ_REG(hw, PRAX_KWTP_CTRL);
        if ((command & PRAX_KWTP_BUSY) == 0) break;
        usec_delay(10);
    }
    // Stored before the time-out test, so that the caller can look at the error bits in either
    // case. Callers that merely wait for an idle bus pass null.
    if (ctrl != nullptr) *ctrl = command;
    if (i == PRAX_KWTP_WAIT_POLLS) {
        PRAX_DEBUGOUT("%s: Wait timed out\n\n");
        return PRAX_FAIL_PHY;
    }
    return PRAX_SUCCESS;
}

s32 prax_read_kwtp_sb_reg_m404(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *data) {
    PRAX_DEBUGFUNC("prax_read_kwtp_sb_reg_m404");
    return prax_kwtp_access_m404(hw, reg_addr, device_type, data, false);
}

s32 prax_write_kwtp_sb_reg_m404(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 data) {
    PRAX_DEBUGFUNC("prax_write_kwtp_sb_reg_m404");
    // The shared routine takes a pointer for both directions, so a write hands it the address of
    // its own parameter.
    return prax_kwtp_access_m404(hw, reg_addr, device_type, &data, true);
}

// Takes the same arguments as the register-pair version, since both are installed in
// read_kwtp_sb_reg. The firmware's request has no field for a device type, so that argument has no
// effect here.
s32 prax_read_kwtp_sb_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *data) {
    PRAX_DEBUGFUNC("prax_read_kwtp_sb_reg_m404a");
    (void)device_type;
    return prax_kwtp_access_m404a(hw, reg_addr, data, false);
}

s32 prax_write_kwtp_sb_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 data) {
    PRAX_DEBUGFUNC("prax_write_kwtp_sb_reg_m404a");
    (void)device_type;
    return prax_kwtp_access_m404a(hw, reg_addr, &data, true);
}

// ---- The SoC internal link ----------------------------------------------------------------------------------

namespace {

constexpr u32 PRAX_KRM_PORT_STRIDE = 0x4000;
constexpr u32 PRAX_KRM_LINK_CTRL_1 = 0x420C;
constexpr u32 PRAX_KRM_AN_CNTL_1 = 0x422C;
constexpr u32 PRAX_KRM_LP_BASE_PAGE_HIGH = 0x436C;
constexpr u32 PRAX_KRM_LINK_S1 = 0x4200;
constexpr u32 PRAX_KRM_SGMII_CTRL = 0x42A0;
constexpr u32 PRAX_KRM_PMD_FLX_MASK = 0x5054;
constexpr u32 PRAX_KRM_FIBER_AN_ADVT = 0x5918, PRAX_KRM_FIBER_AN_LP = 0x591C;
constexpr u32 PRAX_KRM_PORT_CAR_GEN_CTRL = 0x4B00;
constexpr u32 PRAX_KRM_RX_TRN_LINKUP_CTRL = 0x4634, PRAX_KRM_DSP_TXFFE_STATE_4 = 0x4638;
constexpr u32 PRAX_KRM_TX_COEFF_CTRL_1 = 0x05520;
constexpr u32 PRAX_KRM_PMD_DFX_BURNIN = 0x4010, PRAX_KRM_RX_ANA_CTL = 0x4E00;
constexpr u32 PRAX_KX4_LINK_CNTL_1 = 0x4C;  // device type 2, no port offset
constexpr u32 PRAX_SB_IOSF_TARGET_KR_PHY = 0, PRAX_SB_IOSF_TARGET_KX4_PCS = 2;

constexpr u32 PRAX_KRM_RESTART = 1u << 31;
constexpr u32 PRAX_KRM_AN_ENABLE = 1u << 29;
constexpr u32 PRAX_KRM_CAP_KR = 1u << 18, PRAX_KRM_CAP_KX = 1u << 16;
constexpr u32 PRAX_KRM_FORCE_SPEED_MASK = 0x700, PRAX_KRM_FORCE_SPEED_1G = 0x200, PRAX_KRM_FORCE_SPEED_10G = 0x400;
constexpr u32 PRAX_KRM_AN_COMPLETE = 1u << 28;
constexpr u32 PRAX_KRM_AN_SYM_PAUSE = 1u << 28, PRAX_KRM_AN_ASM_PAUSE = 1u << 29;
constexpr u32 PRAX_KRM_LP_SYM_PAUSE = 1u << 10, PRAX_KRM_LP_ASM_PAUSE = 1u << 11;
constexpr u32 PRAX_KRM_FIBER_ADV_SYM = 0x2, PRAX_KRM_FIBER_ADV_ASM = 0x4;
constexpr u32 PRAX_KRM_FIBER_LP_SYM = 0x4, PRAX_KRM_FIBER_LP_ASM = 0x8;
// Each KEEP and MODE pair rewrites the mode bits at the top of the PRAX_KRM_PMD_FLX_MASK register:
// the old value is ANDed with KEEP, then ORed with MODE. For KR, 0x30000123 becomes 0x00000123 and
// then 0x48000123. Bits 0 to 24 keep their value in all three pairs.
constexpr u32 PRAX_KRM_PMD_KR_KEEP = 0x89FFFFFF, PRAX_KRM_PMD_KR_MODE = 0x48000000;
constexpr u32 PRAX_KRM_PMD_SFI_KEEP = 0x81FFFFFF, PRAX_KRM_PMD_SFI_1G = 0x20000000, PRAX_KRM_PMD_SFI_10G = 0x30000000;
constexpr u32 PRAX_KRM_PMD_SGMII_KEEP = 0x87FFFFFF, PRAX_KRM_PMD_SGMII_MODE = 0x26000000;
// The two values differ in 0x200, which is also the forced 1 Gb/s code: plain SGMII fixes the
// speed, while the M88 variant leaves the speed field at 0.
constexpr u32 PRAX_KRM_SGMII_MODES = 0x3200, PRAX_KRM_SGMII_M88_MODES = 0x3000;
constexpr u32 PRAX_KRM_SGMII_CTRL_BITS = 0x81000;
constexpr u32 PRAX_KRM_IXFI_TRAINING = 0x18040, PRAX_KRM_IXFI_TX_COEFF = 0x8000000E;
constexpr u32 PRAX_KRM_CAR_LOOPBACK = 0x4, PRAX_KRM_CAR_IXFI = 0x10;
constexpr u32 PRAX_KX4_RESTART = 1u << 31, PRAX_KX4_FORCE = 1u << 30, PRAX_KX4_AN_ENABLE = 1u << 29;
constexpr u32 PRAX_KX4_CAP_10G = 1u << 17, PRAX_KX4_CAP_1G = 1u << 16, PRAX_KX4_FORCE_2_5G = 0x40000700;

// Port 1's copy of a register lies one stride higher: 0x420C becomes 0x820C. lan_id must therefore
// be read before the first access to the internal PHY.
u32 prax_krm(const struct prax_hw *hw, u32 reg) { return reg + PRAX_KRM_PORT_STRIDE * hw->bus.lan_id; }

// The access route differs between the SoC variants, so it is taken from the operation table. A
// controller without a side band gets PRAX_OPERATION_ABSENT, which the callers hand on like any
// other failure.
s32 prax_sb_read(struct prax_hw *hw, u32 reg, u32 type, u32 *value) {
    return hw->mac.ops.read_kwtp_sb_reg != nullptr ? hw->mac.ops.read_kwtp_sb_reg(hw, reg, type, value)
                                                   : PRAX_OPERATION_ABSENT;
}
s32 prax_sb_write(struct prax_hw *hw, u32 reg, u32 type, u32 value) {
    return hw->mac.ops.write_kwtp_sb_reg != nullptr ? hw->mac.ops.write_kwtp_sb_reg(hw, reg, type, value)
                                                    : PRAX_OPERATION_ABSENT;
}
// Read, change and write back one internal-PHY register of the port: the first failure is returned and nothing
// is written after a failed read.
s32 prax_sb_modify(struct prax_hw *hw, u32 reg, u32 clear, u32 set, u32 *written = nullptr) {
    u32 value = 0;
    s32 status = prax_sb_read(hw, prax_krm(hw, reg), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return status;
    // Clearing comes before setting, so a bit that is named in both masks ends up set.
    value = (value & ~clear) | set;
    // Filled before the write takes place. prax_setup_sgmii_m88 uses it to write the same value a
    // second time.
    if (written != nullptr) *written = value;
    return prax_sb_write(hw, prax_krm(hw, reg), PRAX_SB_IOSF_TARGET_KR_PHY, value);
}
// The first failure of a run of steps that all run.
void prax_keep_first(s32 *first, s32 status) {
    if (*first == PRAX_SUCCESS) *first = status;
}

}  // namespace

s32 prax_restart_an_internal_phy_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_restart_an_internal_phy_m404em");
    u32 value = 0;
    // The restart bit is added to the value the register holds now, so the modes and speeds
    // written just before are kept. Set-up routines write their settings first and call this last.
    s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Auto-negotiation did not complete\n");
        return status;
    }
    // SoC-a restarts both registers; the first write's failure is kept for the result, not taken over by the
    // second's success.
    const s32 first = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY,
                                    value | PRAX_KRM_RESTART);
    // SoC-x has a single restart bit, in the link control register; the second one in
    // PRAX_KRM_PMD_FLX_MASK belongs to SoC-a.
    if (hw->mac.type != prax_mac_M404EM_a) return first;
    status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Auto-negotiation did not complete\n");
        return status;
    }
    status = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY, value | PRAX_KRM_RESTART);
    return first != PRAX_SUCCESS ? first : status;
}

// Every step runs (a failed read ends the run: there is nothing to write); the first failure is the result.
s32 prax_setup_kr_speed_m404em(struct prax_hw *hw, prax_link_speed speed) {
    PRAX_DEBUGFUNC("prax_setup_kr_speed_m404em");
    // 10 Gb/s turns on the KR ability and 1 Gb/s the KX ability. Both together with negotiation
    // give 0x20050000. Speeds other than these two add nothing.
    u32 set = PRAX_KRM_AN_ENABLE;
    if (speed & PRAX_SPEED_10G_FULL) set |= PRAX_KRM_CAP_KR;
    if (speed & PRAX_SPEED_1G_FULL) set |= PRAX_KRM_CAP_KX;
    u32 value = 0;
    s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return status;
    s32 first = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY,
                              (value & ~(PRAX_KRM_CAP_KR | PRAX_KRM_CAP_KX)) | set);
    status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return first != PRAX_SUCCESS ? first : status;
    // The PMD mode is written before the restart below, since the restart is what makes the link
    // come up with the new settings. It is attempted even if the first write failed.
    prax_keep_first(&first, prax_sb_write(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY,
                                          (value & PRAX_KRM_PMD_KR_KEEP) | PRAX_KRM_PMD_KR_MODE));
    prax_keep_first(&first, prax_restart_an_internal_phy_m404em(hw));
    return first;
}

s32 prax_setup_kr_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_kr_m404em");
    // Nothing to do on SoC-a, and reported as success so that a general link set-up does not fail
    // there.
    if (hw->mac.type == prax_mac_M404EM_a) return PRAX_SUCCESS;
    return prax_setup_kr_speed_m404em(hw, hw->phy.autoneg_advertised);
}

s32 prax_setup_kx4_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_kx4_m404em");
    u32 value = 0;
    const s32 status = prax_sb_read(hw, PRAX_KX4_LINK_CNTL_1, PRAX_SB_IOSF_TARGET_KX4_PCS, &value);
    if (status != PRAX_SUCCESS) return status;
    // Other advertised speeds are masked off first, because the comparison below needs 2.5 Gb/s to
    // be the only one left.
    const prax_link_speed advertised =
        hw->phy.autoneg_advertised & (PRAX_SPEED_10G_FULL | PRAX_SPEED_2500M_FULL | PRAX_SPEED_1G_FULL);
    // 2.5 Gb/s is reached by forcing the speed, with negotiation off, and this happens when it is
    // the sole choice. Advertised along with others it is left out: 2.5 and 1 Gb/s together
    // negotiate with the 1 Gb/s ability alone.
    if (advertised == PRAX_SPEED_2500M_FULL) {
        value = (value & ~PRAX_KX4_AN_ENABLE) | PRAX_KX4_FORCE_2_5G;
    } else {
        // Clears a force bit that an earlier 2.5 Gb/s set-up may have left, and both abilities,
        // before the wanted ones are added. The restart bit goes out in the same write.
        value &= ~(PRAX_KX4_FORCE | PRAX_KX4_CAP_10G | PRAX_KX4_CAP_1G);
        value |= PRAX_KX4_AN_ENABLE;
        if (advertised & PRAX_SPEED_10G_FULL) value |= PRAX_KX4_CAP_10G;
        if (advertised & PRAX_SPEED_1G_FULL) value |= PRAX_KX4_CAP_1G;
        value |= PRAX_KX4_RESTART;
    }
    return prax_sb_write(hw, PRAX_KX4_LINK_CNTL_1, PRAX_SB_IOSF_TARGET_KX4_PCS, value);
}

s32 prax_setup_ixfi_m404em_x(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_ixfi_m404em_x");
    // Four read-modify-write steps for SoC-x. The first failure ends the run, and the steps before
    // it stay in effect, so after an error the link has to be set up again from the start.
    s32 status = prax_sb_modify(hw, PRAX_KRM_PORT_CAR_GEN_CTRL, 0, PRAX_KRM_CAR_IXFI);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_RX_TRN_LINKUP_CTRL, PRAX_KRM_IXFI_TRAINING, 0);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_DSP_TXFFE_STATE_4, PRAX_KRM_IXFI_TRAINING, 0);
    if (status != PRAX_SUCCESS) return status;
    return prax_sb_modify(hw, PRAX_KRM_TX_COEFF_CTRL_1, 0, PRAX_KRM_IXFI_TX_COEFF);
}

s32 prax_setup_ixfi_m404em(struct prax_hw *hw, prax_link_speed *speed) {
    PRAX_DEBUGFUNC("prax_setup_ixfi_m404em");
    u32 value = 0;
    s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return status;
    // Negotiation goes off and the speed field is emptied, so that the forced speed chosen below
    // does not mix with an older one: 0x400 left over together with 0x200 would name neither
    // speed.
    value &= ~(PRAX_KRM_AN_ENABLE | PRAX_KRM_FORCE_SPEED_MASK);
    switch (*speed) {
    case PRAX_SPEED_1G_FULL: value |= PRAX_KRM_FORCE_SPEED_1G; break;
    case PRAX_SPEED_10G_FULL: value |= PRAX_KRM_FORCE_SPEED_10G; break;
    // Only exactly 1 or 10 Gb/s can be forced; a mask with both ends up here. The return comes
    // before the write, so the register is unchanged.
    default: return PRAX_FAIL_LINK_SET_UP;
    }
    status = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY, value);
    if (status != PRAX_SUCCESS) return status;
    // These extra settings are for SoC-x. They are made after the speed has been forced and before
    // the restart that puts everything into effect.
    if (hw->mac.type == prax_mac_M404EM_x) {
        status = prax_setup_ixfi_m404em_x(hw);
        if (status != PRAX_SUCCESS) return status;
    }
    return prax_restart_an_internal_phy_m404em(hw);
}

s32 prax_setup_sfi_m404a(struct prax_hw *hw, prax_link_speed *speed) {
    PRAX_DEBUGFUNC("prax_setup_sfi_m404a");
    u32 value = 0;
    const s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return status;
    value &= PRAX_KRM_PMD_SFI_KEEP;
    switch (*speed) {
    case PRAX_SPEED_1G_FULL: value |= PRAX_KRM_PMD_SFI_1G; break;
    case PRAX_SPEED_10G_FULL: value |= PRAX_KRM_PMD_SFI_10G; break;
    // As with the forced XFI speed, anything but a single supported speed is refused before the
    // register is written.
    default: return PRAX_FAIL_LINK_SET_UP;
    }
    s32 first = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_PMD_FLX_MASK), PRAX_SB_IOSF_TARGET_KR_PHY, value);
    prax_keep_first(&first, prax_restart_an_internal_phy_m404em(hw));
    return first;
}

s32 prax_setup_sgmii(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait) {
    PRAX_DEBUGFUNC("prax_setup_sgmii");
    // The internal link is prepared step by step and restarted, and the external PHY is given its
    // speeds last. Each failure returns at once, so the PHY is not set up behind an internal link
    // that is not ready.
    s32 status = prax_sb_modify(hw, PRAX_KRM_LINK_CTRL_1, PRAX_KRM_AN_ENABLE | PRAX_KRM_FORCE_SPEED_MASK,
                                PRAX_KRM_SGMII_MODES);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_SGMII_CTRL, 0, PRAX_KRM_SGMII_CTRL_BITS);
    if (status != PRAX_SUCCESS) return status;
    // The KEEP constant names the bits to leave alone while prax_sb_modify wants the bits to
    // clear, hence the inversion: ~0x87FFFFFF is 0x78000000.
    status = prax_sb_modify(hw, PRAX_KRM_PMD_FLX_MASK, ~PRAX_KRM_PMD_SGMII_KEEP, PRAX_KRM_PMD_SGMII_MODE);
    if (status != PRAX_SUCCESS) return status;
    status = prax_restart_an_internal_phy_m404em(hw);
    if (status != PRAX_SUCCESS) return status;
    return prax_setup_phy_link_speed(hw, speed, autoneg_wait);
}

// The restart's failure is returned (after the PHY's own set-up has run), not taken for success.
s32 prax_setup_sgmii_m88(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait) {
    PRAX_DEBUGFUNC("prax_setup_sgmii_m88");
    u32 control = 0;
    s32 status = prax_sb_modify(hw, PRAX_KRM_LINK_CTRL_1, PRAX_KRM_AN_ENABLE | PRAX_KRM_FORCE_SPEED_MASK,
                                PRAX_KRM_SGMII_M88_MODES, &control);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_SGMII_CTRL, PRAX_KRM_SGMII_CTRL_BITS, 0);
    if (status != PRAX_SUCCESS) return status;
    // Writes the link control value from the first step once more, now that the SGMII control bits
    // have been cleared. It is taken from control and needs no further read.
    status = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_LINK_CTRL_1), PRAX_SB_IOSF_TARGET_KR_PHY, control);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_PMD_FLX_MASK, ~PRAX_KRM_PMD_SGMII_KEEP, PRAX_KRM_PMD_SGMII_MODE);
    if (status != PRAX_SUCCESS) return status;
    const s32 restart = prax_restart_an_internal_phy_m404em(hw);
    status = prax_setup_phy_link_speed(hw, speed, autoneg_wait);
    return restart != PRAX_SUCCESS ? restart : status;
}

s32 prax_setup_phy_loopback_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_phy_loopback_m404em");
    // Forces 10 Gb/s without negotiation and then closes the loop in three more steps, stopping at
    // the first failure. Nothing here takes the settings back, so a normal link needs its own
    // set-up afterwards.
    s32 status = prax_sb_modify(hw, PRAX_KRM_LINK_CTRL_1, PRAX_KRM_AN_ENABLE | PRAX_KRM_FORCE_SPEED_MASK,
                                PRAX_KRM_FORCE_SPEED_10G);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_PMD_DFX_BURNIN, 0, 0xA00);
    if (status != PRAX_SUCCESS) return status;
    status = prax_sb_modify(hw, PRAX_KRM_RX_ANA_CTL, 0, 0x30000);
    if (status != PRAX_SUCCESS) return status;
    return prax_sb_modify(hw, PRAX_KRM_PORT_CAR_GEN_CTRL, 0, PRAX_KRM_CAR_LOOPBACK);
}

// ---- SoC flow control ---------------------------------------------------------------------------------------

namespace {

// The pause bits a requested mode advertises (symmetric, asymmetric); -13 and -4 for modes that cannot be.
s32 prax_fc_pause_bits(struct prax_hw *hw, bool *pause, bool *asm_dir) {
    if (hw->fc.strict_ieee && hw->fc.requested_mode == prax_fc_rx_pause) {
        PRAX_DEBUGOUT("%s: prax_fc_rx_pause not valid in strict IEEE mode\n\n");
        return PRAX_FAIL_BAD_LINK_SETTINGS;
    }
    // The default is replaced in the shared state and not just in a local, so code that later
    // falls back to requested_mode finds full and not default.
    if (hw->fc.requested_mode == prax_fc_default) hw->fc.requested_mode = prax_fc_full;
    switch (hw->fc.requested_mode) {
    case prax_fc_none: *pause = false; *asm_dir = false; break;
    case prax_fc_tx_pause: *pause = false; *asm_dir = true; break;
    // The two advertised bits have no pattern of their own for receive-only, so it is announced
    // like full. Send-only is announced with the asymmetric bit alone.
    case prax_fc_rx_pause:
    case prax_fc_full: *pause = true; *asm_dir = true; break;
    default:
        PRAX_DEBUGOUT("%s: Flow control param set incorrectly\n");
        return PRAX_FAIL_BAD_CONFIG;
    }
    return PRAX_SUCCESS;
}

// The common frame of the SoC-a resolutions: `negotiate` reads the two words and resolves; it returns
// PRAX_SUCCESS when the pause was negotiated.
void prax_fc_autoneg_m404em_a(struct prax_hw *hw, s32 (*negotiate)(struct prax_hw *)) {
    // Starts as "not negotiated", so a disabled negotiation and a link that is down take the same
    // way out as a failed one. link_up likewise starts as FALSE, which makes a link check that
    // failed count as no link.
    s32 status = PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    if (hw->fc.disable_fc_autoneg) {
        PRAX_DEBUGOUT("%s: Flow control autoneg is disabled\n");
    } else {
        prax_link_speed speed = 0;
        BOOLEAN link_up = FALSE;
        (void)prax_check_link(hw, &speed, &link_up, FALSE);
        if (!link_up) {
            PRAX_DEBUGOUT("%s: The link is down\n");
        } else {
            status = negotiate(hw);
        }
    }
    if (status == PRAX_SUCCESS) {
        hw->fc.fc_was_autonegged = TRUE;
        return;
    }
    // The fallback: without a negotiated result the requested mode becomes the current one. On
    // success this function leaves current_mode alone, since settling it belongs to the
    // negotiation.
    hw->fc.fc_was_autonegged = FALSE;
    hw->fc.current_mode = hw->fc.requested_mode;
}

// The internal PHY's negotiation: completion, then the advertisement and partner words by side band.
s32 prax_fc_negotiate_sb(struct prax_hw *hw, u32 adv_reg, u32 lp_reg, u32 adv_sym, u32 adv_asm, u32 lp_sym,
                         u32 lp_asm) {
    u32 link = 0, adv = 0, lp = 0;
    // Completion is tested before the two words are read, because the partner's word means nothing
    // until negotiation has ended. Read failures are turned into "not negotiated", which makes the
    // frame above fall back to the requested mode.
    s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_LINK_S1), PRAX_SB_IOSF_TARGET_KR_PHY, &link);
    if (status != PRAX_SUCCESS || (link & PRAX_KRM_AN_COMPLETE) == 0) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    status = prax_sb_read(hw, prax_krm(hw, adv_reg), PRAX_SB_IOSF_TARGET_KR_PHY, &adv);
    if (status == PRAX_SUCCESS) status = prax_sb_read(hw, prax_krm(hw, lp_reg), PRAX_SB_IOSF_TARGET_KR_PHY, &lp);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    // Four masks are passed because the two words place their pause bits differently: on fibre 0x2
    // and 0x4 in the own word against 0x4 and 0x8 in the partner's, on the backplane bits 28 and
    // 29 against 10 and 11.
    return prax_negotiate_fc(hw, adv, lp, adv_sym, adv_asm, lp_sym, lp_asm);
}

s32 prax_fc_negotiate_fiber_a(struct prax_hw *hw) {
    return prax_fc_negotiate_sb(hw, PRAX_KRM_FIBER_AN_ADVT, PRAX_KRM_FIBER_AN_LP, PRAX_KRM_FIBER_ADV_SYM,
                                PRAX_KRM_FIBER_ADV_ASM, PRAX_KRM_FIBER_LP_SYM, PRAX_KRM_FIBER_LP_ASM);
}
s32 prax_fc_negotiate_backplane_a(struct prax_hw *hw) {
    return prax_fc_negotiate_sb(hw, PRAX_KRM_AN_CNTL_1, PRAX_KRM_LP_BASE_PAGE_HIGH, PRAX_KRM_AN_SYM_PAUSE,
                                PRAX_KRM_AN_ASM_PAUSE, PRAX_KRM_LP_SYM_PAUSE, PRAX_KRM_LP_ASM_PAUSE);
}

constexpr u32 PRAX_MDIO_ZERO_DEV_TYPE = 0;  // a clause-22 PHY ignores the device type
constexpr u32 PRAX_MII_CONTROL = 0, PRAX_MII_STATUS = 1, PRAX_MII_ADVERTISE = 4, PRAX_MII_LP_ABILITY = 5;
constexpr u16 PRAX_MII_AN_COMPLETE = 0x20, PRAX_MII_RESTART = 0x200;
constexpr u16 PRAX_MII_PAUSE = 0x400, PRAX_MII_ASM_DIR = 0x800;

s32 prax_fc_negotiate_sgmii_a(struct prax_hw *hw) {
    u16 status_word = 0, adv = 0, lp = 0;
    // A missing read entry gives a failed status, which leaves through the test below. That test
    // therefore also covers the two later reads, which use the pointer without asking again.
    s32 status = hw->phy.ops.read_reg != nullptr
                     ? hw->phy.ops.read_reg(hw, PRAX_MII_STATUS, PRAX_MDIO_ZERO_DEV_TYPE, &status_word)
                     : PRAX_OPERATION_ABSENT;
    if (status != PRAX_SUCCESS || (status_word & PRAX_MII_AN_COMPLETE) == 0) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    status = hw->phy.ops.read_reg(hw, PRAX_MII_ADVERTISE, PRAX_MDIO_ZERO_DEV_TYPE, &adv);
    if (status == PRAX_SUCCESS) status = hw->phy.ops.read_reg(hw, PRAX_MII_LP_ABILITY, PRAX_MDIO_ZERO_DEV_TYPE, &lp);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    // The own and the partner's word have the same layout in a clause-22 PHY, so the same two
    // masks serve for both.
    return prax_negotiate_fc(hw, adv, lp, PRAX_MII_PAUSE, PRAX_MII_ASM_DIR, PRAX_MII_PAUSE, PRAX_MII_ASM_DIR);
}

}  // namespace

s32 prax_setup_fc_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_fc_M404em");
    bool pause = false, asm_dir = false;
    // Comes before the role test, so a mode that cannot be set is refused on every device,
    // including those whose advertisement is not written.
    s32 status = prax_fc_pause_bits(hw, &pause, &asm_dir);
    if (status != PRAX_SUCCESS) return status;
    if (!prax_role_has(hw->device_id, PRAX_ROLE_PAUSE_AN)) return PRAX_SUCCESS;
    u32 value = 0;
    status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_AN_CNTL_1), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) return status;
    value &= ~(PRAX_KRM_AN_SYM_PAUSE | PRAX_KRM_AN_ASM_PAUSE);
    if (pause) value |= PRAX_KRM_AN_SYM_PAUSE;
    if (asm_dir) value |= PRAX_KRM_AN_ASM_PAUSE;
    status = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_AN_CNTL_1), PRAX_SB_IOSF_TARGET_KR_PHY, value);
    // Switches the negotiated outcome off: with this flag set, an autoneg routine such as
    // prax_fc_autoneg_m404em_a takes the requested mode as the current one. The write's result is
    // still what the caller gets.
    hw->fc.disable_fc_autoneg = TRUE;
    return status;
}

// The advertisement's write failure is returned (after the restart has run), not taken for success.
s32 prax_setup_fc_backplane_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_fc_backplane_m404em_a");
    bool pause = false, asm_dir = false;
    // Checked before the side-band read, so this error is returned without any access to the
    // device. prax_fc_pause_bits makes the same test again further down, where it finds the mode
    // already cleared.
    if (hw->fc.strict_ieee && hw->fc.requested_mode == prax_fc_rx_pause) {
        PRAX_DEBUGOUT("%s: prax_fc_rx_pause not valid in strict IEEE mode\n\n");
        return PRAX_FAIL_BAD_LINK_SETTINGS;
    }
    if (hw->fc.requested_mode == prax_fc_default) hw->fc.requested_mode = prax_fc_full;
    u32 value = 0;
    s32 status = prax_sb_read(hw, prax_krm(hw, PRAX_KRM_AN_CNTL_1), PRAX_SB_IOSF_TARGET_KR_PHY, &value);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return status;
    }
    status = prax_fc_pause_bits(hw, &pause, &asm_dir);
    if (status != PRAX_SUCCESS) return status;
    value &= ~(PRAX_KRM_AN_SYM_PAUSE | PRAX_KRM_AN_ASM_PAUSE);
    if (pause) value |= PRAX_KRM_AN_SYM_PAUSE;
    if (asm_dir) value |= PRAX_KRM_AN_ASM_PAUSE;
    s32 first = prax_sb_write(hw, prax_krm(hw, PRAX_KRM_AN_CNTL_1), PRAX_SB_IOSF_TARGET_KR_PHY, value);
    // The partner sees the new pause bits after a fresh negotiation, so the restart belongs to the
    // change. It drops the link for a moment.
    prax_keep_first(&first, prax_restart_an_internal_phy_m404em(hw));
    return first;
}

s32 prax_setup_fc_fiber_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_fc_fiber_m404em_a");
    // Nothing is advertised on fibre. The flag makes prax_fc_autoneg_m404em_a skip the negotiation
    // and use the requested mode.
    hw->fc.disable_fc_autoneg = TRUE;
    return PRAX_SUCCESS;
}

s32 prax_setup_fc_sgmii_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_fc_sgmii_m404em_a");
    bool pause = false, asm_dir = false;
    s32 status = prax_fc_pause_bits(hw, &pause, &asm_dir);
    if (status != PRAX_SUCCESS) return status;
    // Both entries are tested before the first access, so the advertisement is not read on a PHY
    // to which it could not be written back.
    if (hw->phy.ops.read_reg == nullptr || hw->phy.ops.write_reg == nullptr) return PRAX_OPERATION_ABSENT;
    u16 value = 0;
    status = hw->phy.ops.read_reg(hw, PRAX_MII_ADVERTISE, PRAX_MDIO_ZERO_DEV_TYPE, &value);
    if (status != PRAX_SUCCESS) return status;
    // Clears the pause bits alone; the speed bits in the same register belong to prax_setup_m88,
    // which in turn leaves these two as they are.
    value = static_cast<u16>(value & ~(PRAX_MII_PAUSE | PRAX_MII_ASM_DIR));
    if (pause) value |= PRAX_MII_PAUSE;
    if (asm_dir) value |= PRAX_MII_ASM_DIR;
    status = hw->phy.ops.write_reg(hw, PRAX_MII_ADVERTISE, PRAX_MDIO_ZERO_DEV_TYPE, value);
    if (status != PRAX_SUCCESS) return status;
    status = hw->phy.ops.read_reg(hw, PRAX_MII_CONTROL, PRAX_MDIO_ZERO_DEV_TYPE, &value);
    if (status != PRAX_SUCCESS) return status;
    // Sets the restart bit on top of the control value just read. Without the restart the partner
    // would keep working with the old pause bits.
    return hw->phy.ops.write_reg(hw, PRAX_MII_CONTROL, PRAX_MDIO_ZERO_DEV_TYPE, static_cast<u16>(value | PRAX_MII_RESTART));
}

// The fc_autoneg entry passes nothing but hw, so each kind of media has a small function that
// names its negotiation for the common frame.
void prax_fc_autoneg_fiber_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_autoneg_fiber_m404em_a");
    prax_fc_autoneg_m404em_a(hw, prax_fc_negotiate_fiber_a);
}
void prax_fc_autoneg_backplane_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_autoneg_backplane_m404em_a");
    prax_fc_autoneg_m404em_a(hw, prax_fc_negotiate_backplane_a);
}
void prax_fc_autoneg_sgmii_m404em_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_autoneg_sgmii_m404em_a");
    prax_fc_autoneg_m404em_a(hw, prax_fc_negotiate_sgmii_a);
}

// ---- SoC outside-vendor PHY access and module checks ----------------------------------------------------------

namespace {

constexpr u32 PRAX_MSCA_REG = 0x425C, PRAX_MSRWD_REG = 0x4260;
constexpr u32 PRAX_MSCA_22_FRAME = 0x50000000;  // clause-22 frame, start
constexpr u32 PRAX_MSCA_22_WRITE = 0x4000000, PRAX_MSCA_22_READ = 0x8000000;
// This bit is part of PRAX_MSCA_22_FRAME: writing a command raises it, and it reads as 0 when the
// transfer is over.
constexpr u32 PRAX_MSCA_BUSY = 0x40000000;
constexpr u32 PRAX_MDIO_POLLS = 100;

// Waits for the clause-22 command to end.
bool prax_mdi_22_done(struct prax_hw *hw) {
    // Waits before it looks, 10 microseconds at a time, so a command gets at most about 1 ms.
    for (u32 i = 0; i < PRAX_MDIO_POLLS; ++i) {
        usec_delay(10);
        if ((PRAX_READ_REG(hw, PRAX_MSCA_REG) & PRAX_MSCA_BUSY) == 0) return true;
    }
    return false;
}

u32 prax_mdi_22_command(const struct prax_hw *hw, u32 reg_addr, u32 opcode) {
    // The PHY address starts at bit 21 and the register at bit 16. Reading register 4 of PHY 1
    // gives 0x200000 + 0x40000 + 0x50000000 + 0x8000000 = 0x58240000.
    return hw->phy.addr << 21 | (reg_addr & 0x1F) << 16 | PRAX_MSCA_22_FRAME | opcode;
}

// A clause-22 frame names registers 0-31: a larger number would be another register of the PHY.
constexpr u32 PRAX_MDI_22_LAST_REGISTER = 0x1F;

}  // namespace

s32 prax_read_phy_reg_mdi_22(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    PRAX_DEBUGFUNC("prax_read_phy_reg_mdi_22");
    (void)device_type;
    if (reg_addr > PRAX_MDI_22_LAST_REGISTER) return PRAX_FAIL_BAD_PARAMETER;
    // Takes no semaphore: prax_read_phy_reg_m404a or the M88 routines hold it around this call.
    // The value comes back in the upper half of the data register and has to be fetched before the
    // next command.
    PRAX_WRITE_REG(hw, PRAX_MSCA_REG, prax_mdi_22_command(hw, reg_addr, PRAX_MSCA_22_READ));
    if (!prax_mdi_22_done(hw)) {
        PRAX_DEBUGOUT("%s: PHY read command did not complete.\n\n");
        return PRAX_FAIL_PHY;
    }
    *phy_data = static_cast<u16>(PRAX_READ_REG(hw, PRAX_MSRWD_REG) >> 16);
    return PRAX_SUCCESS;
}

s32 prax_write_phy_reg_mdi_22(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    PRAX_DEBUGFUNC("prax_write_phy_reg_mdi_22");
    (void)device_type;
    if (reg_addr > PRAX_MDI_22_LAST_REGISTER) return PRAX_FAIL_BAD_PARAMETER;
    // The data must be in place first, because writing the command register starts the transfer.
    PRAX_WRITE_REG(hw, PRAX_MSRWD_REG, phy_data);
    PRAX_WRITE_REG(hw, PRAX_MSCA_REG, prax_mdi_22_command(hw, reg_addr, PRAX_MSCA_22_WRITE));
    if (!prax_mdi_22_done(hw)) {
        PRAX_DEBUGOUT("%s: PHY write cmd didn't complete\n\n");
        return PRAX_FAIL_PHY;
    }
    return PRAX_SUCCESS;
}

s32 prax_read_phy_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    PRAX_DEBUGFUNC("prax_read_phy_reg_m404a");
    // The PHY's own semaphore bits plus the firmware's token, so that neither the other software
    // nor the firmware uses the PHY meanwhile. The acquire separates the two again.
    const u32 mask = hw->phy.phy_semaphore_mask | PRAX_GSSR_TOKEN_SM;
    if (prax_acquire_swfw_semaphore(hw, mask) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    // Calls the unlocked MDIO entry while the semaphore is held. Going through read_reg instead
    // would lead back into this function.
    const s32 status = hw->phy.ops.read_reg_mdi != nullptr ? hw->phy.ops.read_reg_mdi(hw, reg_addr, device_type, phy_data)
                                                           : PRAX_OPERATION_ABSENT;
    prax_release_swfw_semaphore(hw, mask);
    return status;
}

s32 prax_write_phy_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    PRAX_DEBUGFUNC("prax_write_phy_reg_m404a");
    // The same hold as for reading. It covers one register access, so a read-modify-write made of
    // two calls is not protected as a whole.
    const u32 mask = hw->phy.phy_semaphore_mask | PRAX_GSSR_TOKEN_SM;
    if (prax_acquire_swfw_semaphore(hw, mask) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status = hw->phy.ops.write_reg_mdi != nullptr
                           ? hw->phy.ops.write_reg_mdi(hw, reg_addr, device_type, phy_data)
                           : PRAX_OPERATION_ABSENT;
    prax_release_swfw_semaphore(hw, mask);
    return status;
}

s32 prax_supported_sfp_modules_M404em(struct prax_hw *hw, BOOLEAN *linear) {
    PRAX_DEBUGFUNC("prax_supported_sfp_modules_M404em");
    switch (hw->phy.sfp_type) {
    // No module has its own code, because the SFP link set-up treats an empty cage as nothing to
    // do and not as an error. *linear is not written here.
    case prax_sfp_type_not_present: return PRAX_FAIL_MODULE_ABSENT;
    case prax_sfp_type_da_cu_core0:
    case prax_sfp_type_da_cu_core1: *linear = TRUE; return PRAX_SUCCESS;
    case prax_sfp_type_srlr_core0:
    case prax_sfp_type_srlr_core1:
    case prax_sfp_type_da_act_lmt_core0:
    case prax_sfp_type_da_act_lmt_core1:
    case prax_sfp_type_1g_sx_core0:
    case prax_sfp_type_1g_sx_core1:
    case prax_sfp_type_1g_lx_core0:
    case prax_sfp_type_1g_lx_core1: *linear = FALSE; return PRAX_SUCCESS;
    // Catches module types that are not listed, including one that has not been identified yet.
    default: return PRAX_FAIL_MODULE_UNSUPPORTED;
    }
}

s32 prax_identify_sfp_module_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_sfp_module_M404em");
    const s32 status = prax_identify_module_generic(hw);
    if (status != PRAX_SUCCESS) return status;
    // Filled in because the check needs somewhere to store it; identification uses just the
    // verdict. A generic identification that worked can still end in "unsupported" here.
    BOOLEAN linear = FALSE;
    return prax_supported_sfp_modules_M404em(hw, &linear);
}

s32 prax_setup_sfp_modules_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_sfp_modules_M404em");
    BOOLEAN linear = FALSE;
    const s32 status = prax_supported_sfp_modules_M404em(hw, &linear);
    if (status != PRAX_SUCCESS) return status;
    // With the module known, the link entries are chosen again, and the PHY reset entry is removed
    // as prax_init_phy_ops_M404em does for a known module.
    prax_init_mac_link_ops_M404em(hw);
    hw->phy.ops.reset = nullptr;
    return PRAX_SUCCESS;
}

s32 prax_init_ext_t_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ext_t_m404em");
    constexpr u32 PRAX_MDIO_PMA_PMD_DEV_TYPE = 0x1, PRAX_MDIO_TX_VENDOR_ALARMS_3 = 0xCC02;
    constexpr u32 PRAX_MDIO_GLOBAL_RES_PR_10 = 0xC479;
    constexpr u16 PRAX_MDIO_RESET_COMPLETE = 0x3, PRAX_MDIO_POWER_UP_STALL = 0x8000;
    u16 value = 0;
    s32 status = prax_read_phy_reg(hw, PRAX_MDIO_TX_VENDOR_ALARMS_3, PRAX_MDIO_PMA_PMD_DEV_TYPE, &value);
    if (status != PRAX_SUCCESS) return status;
    // If neither of the two bits is set there is no finished reset to follow up on, so the PHY is
    // left alone and the call succeeds.
    if ((value & PRAX_MDIO_RESET_COMPLETE) == 0) return PRAX_SUCCESS;
    status = prax_read_phy_reg(hw, PRAX_MDIO_GLOBAL_RES_PR_10, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    if (status != PRAX_SUCCESS) return status;
    // Clears the stall bit, after which the PHY goes on with its power-up. The other bits of the
    // register are written back as they were read.
    return prax_write_phy_reg(hw, PRAX_MDIO_GLOBAL_RES_PR_10, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                              static_cast<u16>(value & ~PRAX_MDIO_POWER_UP_STALL));
}

// ---- The external 10GBASE-T PHY of the SoC copper ids ----------------------------------------------------------

namespace {

// Clause-45 device numbers: PMA, auto-negotiation and the vendor's own block. A register number by
// itself does not identify a register, it needs one of these beside it.
constexpr u32 PRAX_MMD_PMA = 0x1, PRAX_MMD_AN = 0x7, PRAX_MMD_VENDOR = 0x1E;
constexpr u32 PRAX_AN_STATUS = 0x1;
constexpr u16 PRAX_AN_STATUS_LINK = 0x4;
constexpr u32 PRAX_AN_VENDOR_STATUS = 0xC800;
// A three-bit field: 5 stands for 1 Gb/s and 7 for 10 Gb/s. The low-power code drops the lowest
// bit and compares with 2 and 3 instead.
constexpr u16 PRAX_AN_VENDOR_RATE = 0x7, PRAX_AN_VENDOR_RATE_1G = 5, PRAX_AN_VENDOR_RATE_10G = 7;
constexpr u32 PRAX_AN_TX_VENDOR_ALARMS_2 = 0xCC01, PRAX_AN_TX_VENDOR_ALARMS_2_MASK = 0xD401;
constexpr u32 PRAX_AN_INTERRUPT_FLAGS = 0xFC00;
constexpr u16 PRAX_AN_VENDOR_ALARM = 0x200, PRAX_AN_LINK_STATE_CHANGE = 0x1;
// The number 0xFC00 also names PRAX_AN_INTERRUPT_FLAGS. They are two registers in different device
// types, so the constants cannot stand in for each other.
constexpr u32 PRAX_GLOBAL_CHIP_FLAGS = 0xFC00, PRAX_GLOBAL_CHIP_FLAGS_2 = 0xFC01;
constexpr u16 PRAX_GLOBAL_STD_INTERRUPT = 0x1, PRAX_GLOBAL_ALARM_FLAGS_2 = 0x1004;
constexpr u32 PRAX_GLOBAL_ALARM_1 = 0xCC00, PRAX_GLOBAL_FAULT_MSG = 0xC850;
constexpr u16 PRAX_GLOBAL_ALARM_HIGH_TEMP = 0x4000, PRAX_GLOBAL_ALARM_DEVICE_FAULT = 0x10;
constexpr u16 PRAX_GLOBAL_FAULT_OVER_TEMP = 0x8007;
constexpr u32 PRAX_GLOBAL_ALARM_1_MASK = 0xD400, PRAX_GLOBAL_INT_MASK_2 = 0xFF01, PRAX_GLOBAL_INT_MASK = 0xFF00;
// The high-temperature bit 0x4000 and the device-fault bit 0x10 in one mask, the two causes that
// prax_get_lasi_ext_t_m404em looks for in the alarm register.
constexpr u16 PRAX_GLOBAL_ALARM_1_ENABLES = 0x4010;
constexpr u32 PRAX_NW_MNG_IF_SEL_INT_PHY_KR = 0x1000000;
constexpr u32 PRAX_FUSES_SOC_X_LPLU = 0x11158, PRAX_FUSES_LPLU_BITS = 0xC0;  // low power and EEE gates

// Sets bits of one PHY register by read and write; the first failure is returned.
s32 prax_phy_set_bits(struct prax_hw *hw, u32 mmd, u32 reg, u16 bits) {
    // The parameters come as device type and then register, the other way round from
    // prax_read_phy_reg. Both are u32, so a mix-up compiles without a word.
    u16 value = 0;
    const s32 status = prax_read_phy_reg(hw, reg, mmd, &value);
    if (status != PRAX_SUCCESS) return status;
    return prax_write_phy_reg(hw, reg, mmd, static_cast<u16>(value | bits));
}

}  // namespace

s32 prax_ext_phy_t_m404em_get_link(struct prax_hw *hw, BOOLEAN *link_up) {
    PRAX_DEBUGFUNC("prax_ext_phy_t_m404em_get_link");
    *link_up = FALSE;
    u16 status_word = 0;
    // The link bit latches low: the second read is the state now.
    s32 status = prax_read_phy_reg(hw, PRAX_AN_STATUS, PRAX_MMD_AN, &status_word);
    if (status != PRAX_SUCCESS) return status;
    status = prax_read_phy_reg(hw, PRAX_AN_STATUS, PRAX_MMD_AN, &status_word);
    if (status != PRAX_SUCCESS) return status;
    *link_up = (status_word & PRAX_AN_STATUS_LINK) ? TRUE : FALSE;
    return PRAX_SUCCESS;
}

s32 prax_get_lasi_ext_t_m404em(struct prax_hw *hw, BOOLEAN *lsc) {
    PRAX_DEBUGFUNC("prax_get_lasi_ext_t_m404em");
    *lsc = FALSE;
    u16 value = 0;
    // Follows the interrupt from the summary down to its cause: chip flags, second flags, alarm
    // register, then the link side. Reading also clears the alarms, so a second call straight
    // after this one may find nothing.
    s32 status = prax_read_phy_reg(hw, PRAX_GLOBAL_CHIP_FLAGS, PRAX_MMD_VENDOR, &value);
    // One return serves two cases: a failed read gives its error, and a clear summary bit gives
    // success with *lsc still FALSE.
    if (status != PRAX_SUCCESS || (value & PRAX_GLOBAL_STD_INTERRUPT) == 0) return status;
    status = prax_read_phy_reg(hw, PRAX_GLOBAL_CHIP_FLAGS_2, PRAX_MMD_VENDOR, &value);
    if (status != PRAX_SUCCESS || (value & PRAX_GLOBAL_ALARM_FLAGS_2) == 0) return status;
    status = prax_read_phy_reg(hw, PRAX_GLOBAL_ALARM_1, PRAX_MMD_VENDOR, &value);
    if (status != PRAX_SUCCESS) return status;
    // The PHY is switched off before the caller is told, and the result of switching it off is
    // dropped in favour of the temperature error.
    if (value & PRAX_GLOBAL_ALARM_HIGH_TEMP) {
        (void)prax_set_copper_phy_power(hw, FALSE);
        return PRAX_FAIL_OVER_TEMPERATURE;
    }
    // A device fault counts as overheating when its message is 0x8007. With another message the
    // function carries on to the link test.
    if (value & PRAX_GLOBAL_ALARM_DEVICE_FAULT) {
        status = prax_read_phy_reg(hw, PRAX_GLOBAL_FAULT_MSG, PRAX_MMD_VENDOR, &value);
        if (status != PRAX_SUCCESS) return status;
        if (value == PRAX_GLOBAL_FAULT_OVER_TEMP) {
            (void)prax_set_copper_phy_power(hw, FALSE);
            return PRAX_FAIL_OVER_TEMPERATURE;
        }
    }
    // The vendor alarm bit guards the last register, which is read to see whether the link state
    // was the reason. The caller must not take success alone for a link change and has to look at
    // *lsc.
    status = prax_read_phy_reg(hw, PRAX_AN_INTERRUPT_FLAGS, PRAX_MMD_AN, &value);
    if (status != PRAX_SUCCESS || (value & PRAX_AN_VENDOR_ALARM) == 0) return status;
    status = prax_read_phy_reg(hw, PRAX_AN_TX_VENDOR_ALARMS_2, PRAX_MMD_AN, &value);
    if (status == PRAX_SUCCESS && (value & PRAX_AN_LINK_STATE_CHANGE)) *lsc = TRUE;
    return status;
}

s32 prax_handle_lasi_ext_t_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_handle_lasi_ext_t_m404em");
    BOOLEAN lsc = FALSE;
    const s32 status = prax_get_lasi_ext_t_m404em(hw, &lsc);
    // After a link change the internal link is set up anew to fit what the external PHY
    // negotiated. Everything else, the temperature error included, is returned as it came.
    if (status == PRAX_SUCCESS && lsc) return prax_setup_internal_phy(hw);
    return status;
}

s32 prax_enable_lasi_ext_t_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_lasi_ext_t_m404em");
    BOOLEAN lsc = FALSE;
    (void)prax_get_lasi_ext_t_m404em(hw, &lsc);  // reading the alarms clears them
    // The enables are opened from the cause upwards: link state, alarm causes, second-level flags
    // and finally the chip-wide interrupt. A failure in between leaves the top closed, so no
    // interrupt arrives from a half-configured chain.
    s32 status = prax_phy_set_bits(hw, PRAX_MMD_AN, PRAX_AN_TX_VENDOR_ALARMS_2_MASK, PRAX_AN_LINK_STATE_CHANGE);
    if (status != PRAX_SUCCESS) return status;
    status = prax_phy_set_bits(hw, PRAX_MMD_VENDOR, PRAX_GLOBAL_ALARM_1_MASK, PRAX_GLOBAL_ALARM_1_ENABLES);
    if (status != PRAX_SUCCESS) return status;
    status = prax_phy_set_bits(hw, PRAX_MMD_VENDOR, PRAX_GLOBAL_INT_MASK_2, PRAX_GLOBAL_ALARM_FLAGS_2);
    if (status != PRAX_SUCCESS) return status;
    return prax_phy_set_bits(hw, PRAX_MMD_VENDOR, PRAX_GLOBAL_INT_MASK, PRAX_GLOBAL_STD_INTERRUPT);
}

s32 prax_reset_phy_t_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_phy_t_M404em");
    const s32 status = prax_reset_phy_generic(hw);
    if (status != PRAX_SUCCESS) return status;
    // The interrupt enables are set again after each reset of the PHY; without them a link change
    // would go unreported.
    return prax_enable_lasi_ext_t_m404em(hw);
}

s32 prax_setup_internal_phy_t_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_internal_phy_t_m404em");
    if (hw->mac.ops.get_media_type == nullptr || hw->mac.ops.get_media_type(hw) != prax_media_type_copper)
        return PRAX_FAIL_BAD_CONFIG;
    // In KR mode the internal link negotiates both speeds by itself and needs no knowledge of the
    // external link, so the checks below are skipped.
    if (hw->phy.nw_mng_if_sel & PRAX_NW_MNG_IF_SEL_INT_PHY_KR)
        return prax_setup_kr_speed_m404em(hw, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
    BOOLEAN link_up = FALSE;
    // The internal link has to run at the speed of the external one, which is known once that link
    // is up. Without a link there is nothing to match and the result is success.
    s32 status = prax_ext_phy_t_m404em_get_link(hw, &link_up);
    if (status != PRAX_SUCCESS || !link_up) return status;
    u16 rate = 0;
    status = prax_read_phy_reg(hw, PRAX_AN_VENDOR_STATUS, PRAX_MMD_AN, &rate);
    if (status != PRAX_SUCCESS) return status;
    // The link may have gone in between.
    status = prax_ext_phy_t_m404em_get_link(hw, &link_up);
    if (status != PRAX_SUCCESS || !link_up) return status;
    prax_link_speed force_speed = 0;
    // Just these two rates can be forced on the internal link; if the PHY settled on another one,
    // the error is returned and the internal link stays as it was.
    switch (rate & PRAX_AN_VENDOR_RATE) {
    case PRAX_AN_VENDOR_RATE_1G: force_speed = PRAX_SPEED_1G_FULL; break;
    case PRAX_AN_VENDOR_RATE_10G: force_speed = PRAX_SPEED_10G_FULL; break;
    default: return PRAX_FAIL_BAD_LINK_SETTINGS;
    }
    return prax_setup_ixfi_m404em(hw, &force_speed);
}

s32 prax_setup_mac_link_t_M404em(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_t_M404em");
    // Takes the highest wanted speed: a mask with 10 and 1 Gb/s forces 10, and one without 10 Gb/s
    // forces 1, whatever else it holds.
    prax_link_speed force_speed = (speed & PRAX_SPEED_10G_FULL) ? PRAX_SPEED_10G_FULL : PRAX_SPEED_1G_FULL;
    // The internal link is forced ahead of the external set-up and may be corrected by
    // prax_setup_internal_phy_t_m404em after negotiation. In KR mode forcing would break its own
    // negotiation and is skipped.
    if ((hw->phy.nw_mng_if_sel & PRAX_NW_MNG_IF_SEL_INT_PHY_KR) == 0) {
        const s32 status = prax_setup_ixfi_m404em(hw, &force_speed);
        if (status != PRAX_SUCCESS) return status;
    }
    return prax_setup_phy_link_speed(hw, speed, autoneg_wait_to_complete);
}

s32 prax_check_link_t_M404em(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                             BOOLEAN link_up_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_check_link_t_M404em");
    if (hw->mac.ops.get_media_type == nullptr || hw->mac.ops.get_media_type(hw) != prax_media_type_copper)
        return PRAX_FAIL_BAD_CONFIG;
    // This answers for the MAC's side, the internal link. When it is down there is no need to ask
    // the external PHY.
    s32 status = prax_check_mac_link_generic(hw, speed, link_up, link_up_wait_to_complete);
    if (status != PRAX_SUCCESS || !*link_up) return status;
    u16 status_word = 0;
    // Read twice because the link bit latches low: the first read delivers and clears an old loss
    // of link, the second shows the present state.
    status = prax_read_phy_reg(hw, PRAX_AN_STATUS, PRAX_MMD_AN, &status_word);
    if (status != PRAX_SUCCESS) return status;
    status = prax_read_phy_reg(hw, PRAX_AN_STATUS, PRAX_MMD_AN, &status_word);
    if (status != PRAX_SUCCESS) return status;
    // The MAC may see a healthy internal link while the cable is unplugged, so the external PHY
    // can turn the answer to "down". *speed keeps what the MAC reported.
    if ((status_word & PRAX_AN_STATUS_LINK) == 0) *link_up = FALSE;
    return PRAX_SUCCESS;
}

// ---- Low-power link-up of the external copper PHY ----------------------------------------------------------

namespace {

constexpr u32 PRAX_AN_LP_STATUS = 0xE820;
constexpr u16 PRAX_AN_LP_1G_ONLY = 0x8000;
constexpr u16 PRAX_EEPROM_CTRL_WORD_3 = 0x38;
// The first of the two no-10G bits applies to both ports, the second, 0x100, to port 1 alone.
constexpr u16 PRAX_CTRL_WORD_3_LPLU = 0x8, PRAX_CTRL_WORD_3_NO_10G = 0x40, PRAX_CTRL_WORD_3_NO_10G_PORT1 = 0x100;
constexpr u16 PRAX_AN_VENDOR_RATE_LPLU_1G = 2, PRAX_AN_VENDOR_RATE_LPLU_10G = 3;
constexpr u32 PRAX_AN_VENDOR_PROV_1 = 0xCC00, PRAX_AN_10GBT_CTRL = 0x20, PRAX_AN_VENDOR_PROV_1G = 0xC400;

}  // namespace

s32 prax_get_lcd_t_m404em(struct prax_hw *hw, prax_link_speed *lcd_speed) {
    PRAX_DEBUGFUNC("prax_get_lcd_t_m404em");
    *lcd_speed = PRAX_SPEED_NONE;
    u16 partner = 0;
    const s32 status = prax_read_phy_reg(hw, PRAX_AN_LP_STATUS, PRAX_MMD_AN, &partner);
    if (status != PRAX_SUCCESS) return status;
    // A partner restricted to 1 Gb/s decides the speed by itself; the NVM restrictions below are
    // about 10 Gb/s and do not matter then.
    if (partner & PRAX_AN_LP_1G_ONLY) {
        *lcd_speed = PRAX_SPEED_1G_FULL;
        return PRAX_SUCCESS;
    }
    const u16 word = hw->eeprom.ctrl_word_3;
    // The partner could do more, but the NVM rules out 10 Gb/s for this port. The answer stays
    // PRAX_SPEED_NONE with a success status, and prax_enter_lplu_t_m404em then powers the PHY
    // down.
    if ((word & PRAX_CTRL_WORD_3_NO_10G) || (hw->bus.lan_id == 1 && (word & PRAX_CTRL_WORD_3_NO_10G_PORT1)))
        return PRAX_SUCCESS;
    *lcd_speed = PRAX_SPEED_10G_FULL;
    return PRAX_SUCCESS;
}

s32 prax_enter_lplu_t_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enter_lplu_t_m404em");
    // The counterpart of the test in prax_init_phy_ops_M404em, which installs this routine on
    // SoC-x when both fuse bits are 0.
    if (hw->mac.type == prax_mac_M404EM_x && (PRAX_READ_REG(hw, PRAX_FUSES_SOC_X_LPLU) & PRAX_FUSES_LPLU_BITS) != 0)
        return PRAX_SUCCESS;
    if (prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
    BOOLEAN link_up = FALSE;
    s32 status = prax_ext_phy_t_m404em_get_link(hw, &link_up);
    if (status != PRAX_SUCCESS) return status;
    // Refreshes the copy of the control word that prax_get_lcd_t_m404em reads below, so it has to
    // come before that call.
    status = prax_read_eeprom(hw, PRAX_EEPROM_CTRL_WORD_3, &hw->eeprom.ctrl_word_3);
    if (status != PRAX_SUCCESS) return status;
    // The link is kept alive at low power if three things hold: it is up, the NVM allows this
    // mode, and wake-up or management needs it. If one is missing the PHY is switched off.
    if (!link_up || (hw->eeprom.ctrl_word_3 & PRAX_CTRL_WORD_3_LPLU) == 0 || !(hw->wol_enabled || prax_mng_present(hw)))
        return prax_set_copper_phy_power(hw, FALSE);
    prax_link_speed lcd_speed = PRAX_SPEED_NONE;
    status = prax_get_lcd_t_m404em(hw, &lcd_speed);
    if (status != PRAX_SUCCESS) return status;
    if (lcd_speed == PRAX_SPEED_NONE) return prax_set_copper_phy_power(hw, FALSE);
    u16 rate = 0;
    status = prax_read_phy_reg(hw, PRAX_AN_VENDOR_STATUS, PRAX_MMD_AN, &rate);
    if (status != PRAX_SUCCESS) return status;
    status = prax_ext_phy_t_m404em_get_link(hw, &link_up);
    if (status != PRAX_SUCCESS) return prax_set_copper_phy_power(hw, FALSE);
    // Drops the lowest bit of the rate field: 5 (1 Gb/s) becomes 2 and 7 (10 Gb/s) becomes 3, the
    // values compared with below.
    const u16 current = static_cast<u16>((rate >> 1) & 0x3);
    // The link already runs at the speed it should drop to, so it is left untouched and does not
    // have to negotiate again.
    if ((lcd_speed == PRAX_SPEED_1G_FULL && current == PRAX_AN_VENDOR_RATE_LPLU_1G) ||
        (lcd_speed == PRAX_SPEED_10G_FULL && current == PRAX_AN_VENDOR_RATE_LPLU_10G))
        return PRAX_SUCCESS;
    u16 value = 0;
    for (const u32 reg : {PRAX_AN_VENDOR_PROV_1, PRAX_AN_10GBT_CTRL, PRAX_AN_VENDOR_PROV_1G}) {
        status = prax_read_phy_reg(hw, reg, PRAX_MMD_AN, &value);
        if (status != PRAX_SUCCESS) return status;
    }
    // Setting up the link for low power can replace the advertised speeds. The old choice is put
    // back whether or not the set-up worked, so the next normal start uses the speeds that were
    // selected before.
    const prax_autoneg_advertised saved = hw->phy.autoneg_advertised;
    status = hw->mac.ops.setup_link != nullptr ? hw->mac.ops.setup_link(hw, lcd_speed, FALSE) : PRAX_OPERATION_ABSENT;
    hw->phy.autoneg_advertised = saved;
    return status;
}

// ---- The SoC-a SGMII copper PHY (clause 22, paged by register 22) -------------------------------------------

namespace {

constexpr u32 PRAX_M88_PAGE = 22;
constexpr u32 PRAX_M88_CONTROL = 0, PRAX_M88_ADVERTISE = 4, PRAX_M88_1000T_CONTROL = 9, PRAX_M88_COPPER_CONTROL_1 = 16;
// Register 16 appears twice on purpose: on page 2 it is the MAC control, on page 0 the copper
// control. The page register has to be right before either name is used.
constexpr u32 PRAX_M88_MAC_CONTROL = 16, PRAX_M88_PAGE_1_20 = 20;
constexpr u16 PRAX_M88_RESET = 0x8000, PRAX_M88_AN_ENABLE = 0x1000, PRAX_M88_POWER_DOWN = 0x800, PRAX_M88_RESTART = 0x200;
constexpr u16 PRAX_M88_COPPER_POWER_DOWN = 0x4, PRAX_M88_MAC_POWER_DOWN = 0x8;
constexpr u16 PRAX_M88_1000T_FULL = 0x200, PRAX_M88_1000T_MASK = 0x300;
constexpr u16 PRAX_M88_ADV_100_FULL = 0x100, PRAX_M88_ADV_10_FULL = 0x40, PRAX_M88_ADV_MASK = 0x3E0;
constexpr u32 PRAX_M88_ID_A = 0x01410DD0, PRAX_M88_ID_B = 0x01410EA0;

// One run of clause-22 accesses under the caller's semaphore; the first failure stops it.
struct prax_m88 {
    struct prax_hw *hw;
    s32 status = PRAX_SUCCESS;
    // After a failure this returns 0, and a caller goes on to compute a value from that 0. No harm
    // comes of it, since write does nothing once status is set; the sequences below need no check
    // after each step for that reason.
    u16 read(u32 reg) {
        u16 value = 0;
        if (status != PRAX_SUCCESS) return 0;
        status = hw->phy.ops.read_reg_mdi != nullptr ? hw->phy.ops.read_reg_mdi(hw, reg, PRAX_MDIO_ZERO_DEV_TYPE, &value)
                                                     : PRAX_OPERATION_ABSENT;
        return value;
    }
    void write(u32 reg, u16 value) {
        if (status != PRAX_SUCCESS) return;
        status = hw->phy.ops.write_reg_mdi != nullptr ? hw->phy.ops.write_reg_mdi(hw, reg, PRAX_MDIO_ZERO_DEV_TYPE, value)
                                                      : PRAX_OPERATION_ABSENT;
    }
    // Back to page 0, whatever happened before.
    void page_zero() {
        // Bypasses the status test on purpose, as it is called after a failure, when write would
        // do nothing. Its own result is dropped so that the first error is the one reported.
        if (hw->phy.ops.write_reg_mdi != nullptr) (void)hw->phy.ops.write_reg_mdi(hw, PRAX_M88_PAGE, PRAX_MDIO_ZERO_DEV_TYPE, 0);
    }
};

}  // namespace

s32 prax_setup_m88(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_m88");
    // A reset that is blocked or switched off leaves the PHY as it is and still counts as success.
    if (hw->phy.reset_disable || prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
    const u32 mask = hw->phy.phy_semaphore_mask | PRAX_GSSR_TOKEN_SM;
    const s32 sync = prax_acquire_swfw_semaphore(hw, mask);
    if (sync != PRAX_SUCCESS) return sync;
    prax_m88 phy{hw};
    u16 reg = phy.read(PRAX_M88_CONTROL);
    // Written only if the PHY was powered down, and likewise for the copper side below, so a
    // running PHY gets no needless control writes.
    if (reg & PRAX_M88_POWER_DOWN) phy.write(PRAX_M88_CONTROL, static_cast<u16>(reg & ~PRAX_M88_POWER_DOWN));
    reg = phy.read(PRAX_M88_COPPER_CONTROL_1);
    if (reg & PRAX_M88_COPPER_POWER_DOWN) phy.write(PRAX_M88_COPPER_CONTROL_1, static_cast<u16>(reg & ~PRAX_M88_COPPER_POWER_DOWN));
    phy.write(PRAX_M88_PAGE, 2);
    reg = phy.read(PRAX_M88_MAC_CONTROL);
    // Waking the MAC side is followed by a software reset from page 0 and a pause of 50
    // microseconds. The other branch just goes back to page 0, so both leave the page where the
    // code below expects it.
    if (reg & PRAX_M88_MAC_POWER_DOWN) {
        phy.write(PRAX_M88_MAC_CONTROL, static_cast<u16>(reg & ~PRAX_M88_MAC_POWER_DOWN));
        phy.write(PRAX_M88_PAGE, 0);
        reg = phy.read(PRAX_M88_CONTROL);
        phy.write(PRAX_M88_CONTROL, static_cast<u16>(reg | PRAX_M88_RESET));
        if (phy.status == PRAX_SUCCESS) usec_delay(50);
    } else {
        phy.write(PRAX_M88_PAGE, 0);
    }
    reg = phy.read(PRAX_M88_CONTROL);
    if ((reg & PRAX_M88_AN_ENABLE) == 0) phy.write(PRAX_M88_CONTROL, static_cast<u16>(reg | PRAX_M88_AN_ENABLE));
    // The mask 0x300 clears the full and the half duplex ability at 1 Gb/s, and full duplex alone
    // is put back, if advertised.
    reg = static_cast<u16>(phy.read(PRAX_M88_1000T_CONTROL) & ~PRAX_M88_1000T_MASK);
    if (hw->phy.autoneg_advertised & PRAX_SPEED_1G_FULL) reg |= PRAX_M88_1000T_FULL;
    phy.write(PRAX_M88_1000T_CONTROL, reg);
    // The mask 0x3E0 covers bits 5 to 9, the 10 and 100 Mb/s abilities. The pause bits 0x400 and
    // 0x800 lie outside it, so what prax_setup_fc_sgmii_m404em_a wrote there survives.
    reg = static_cast<u16>(phy.read(PRAX_M88_ADVERTISE) & ~PRAX_M88_ADV_MASK);
    if (hw->phy.autoneg_advertised & PRAX_SPEED_100M_FULL) reg |= PRAX_M88_ADV_100_FULL;
    if (hw->phy.autoneg_advertised & PRAX_SPEED_10M_FULL) reg |= PRAX_M88_ADV_10_FULL;
    phy.write(PRAX_M88_ADVERTISE, reg);
    reg = phy.read(PRAX_M88_CONTROL);
    // The new abilities are used from the next negotiation on, so this restart has to follow both
    // advertisement writes.
    phy.write(PRAX_M88_CONTROL, static_cast<u16>(reg | PRAX_M88_RESTART));
    // A complete run ends on page 0 already. After a failure the page is unknown, and later
    // accesses by plain register number would hit the wrong registers without this.
    if (phy.status != PRAX_SUCCESS) phy.page_zero();
    prax_release_swfw_semaphore(hw, mask);
    return phy.status;
}

s32 prax_reset_phy_m88(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_phy_m88");
    if (hw->phy.reset_disable || prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
    const u32 mask = hw->phy.phy_semaphore_mask | PRAX_GSSR_TOKEN_SM;
    const s32 sync = prax_acquire_swfw_semaphore(hw, mask);
    if (sync != PRAX_SUCCESS) return sync;
    prax_m88 phy{hw};
    // The two PHY ids need different preparation: the first a software reset from page 0 and a
    // short pause, the second just page 0. Other ids go straight to the sequence.
    if (hw->phy.id == PRAX_M88_ID_A) {
        phy.write(PRAX_M88_PAGE, 0);
        const u16 reg = phy.read(PRAX_M88_CONTROL);
        phy.write(PRAX_M88_CONTROL, static_cast<u16>(reg | PRAX_M88_RESET));
        if (phy.status == PRAX_SUCCESS) usec_delay(10);
    } else if (hw->phy.id == PRAX_M88_ID_B) {
        phy.write(PRAX_M88_PAGE, 0);
    }
    // Register and value pairs in the order in which they must be written: an entry for the page
    // register decides what the following entries refer to. The control value 0x9340 is reset
    // 0x8000, negotiation 0x1000, restart 0x200 and 0x140.
    struct {
        u32 reg;
        u16 value;
    } const sequence[] = {{PRAX_M88_PAGE, 1},          {PRAX_M88_CONTROL, 0x8140}, {PRAX_M88_PAGE, 18},
                          {PRAX_M88_PAGE_1_20, 0x8001}, {PRAX_M88_PAGE, 1},         {PRAX_M88_CONTROL, 0x9140},
                          {PRAX_M88_PAGE, 0},           {PRAX_M88_MAC_CONTROL, 0x3360}, {PRAX_M88_CONTROL, 0x9340}};
    for (const auto &step : sequence) phy.write(step.reg, step.value);
    if (phy.status != PRAX_SUCCESS) {
        phy.page_zero();
        prax_release_swfw_semaphore(hw, mask);
        return phy.status;
    }
    // Must be released before prax_setup_m88 is called, because that function takes the same
    // semaphore and token itself.
    prax_release_swfw_semaphore(hw, mask);
    // An empty selection would make the set-up below clear every ability. The first reset
    // therefore fills in 1 Gb/s, 100 and 10 Mb/s, and a choice made earlier is kept.
    if (hw->phy.autoneg_advertised == 0)
        hw->phy.autoneg_advertised = PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL;
    return prax_setup_m88(hw);
}

// ---- The SoC SFP link ----------------------------------------------------------------------------------------

namespace {

// The retimer has a line side towards the module and a host side towards the controller, with
// matching registers 0x800 apart: 0x12B0 and 0x1AB0.
constexpr u16 PRAX_CS4227_LINE_SPARE22_MSB = 0x12AD, PRAX_CS4227_LINE_SPARE24_LSB = 0x12B0;
constexpr u16 PRAX_CS4227_HOST_SPARE22_MSB = 0x1AAD, PRAX_CS4227_HOST_SPARE24_LSB = 0x1AB0;
constexpr u16 PRAX_CS4227_EDC_MODE_CX1 = 5, PRAX_CS4227_EDC_MODE_SR = 9, PRAX_CS4227_HOST_1G = 0x8000;
constexpr u32 PRAX_MDIO_ZERO_DEV = 0;
constexpr u32 PRAX_CS4227_GLOBAL_ID = 1;
constexpr u16 PRAX_CS4223_PHY_ID = 0x7003;
constexpr u32 PRAX_KRM_PMD_SFI_LINEARITY = 0x300000, PRAX_KRM_PMD_SFI_NON_LINEAR = 0x100000;

// The module check of the SFP link set-ups: 0 without a module (nothing to set up), the check's failure for a
// module the link cannot take.
s32 prax_sfp_link_module(struct prax_hw *hw, BOOLEAN *linear, bool *absent) {
    const s32 status = prax_supported_sfp_modules_M404em(hw, linear);
    *absent = status == PRAX_FAIL_MODULE_ABSENT;
    return status;
}

s32 prax_write_link(struct prax_hw *hw, u16 reg, u16 value) {
    return hw->link.ops.write_link != nullptr ? hw->link.ops.write_link(hw, hw->link.addr, reg, value)
                                              : PRAX_OPERATION_ABSENT;
}

}  // namespace

// Every retimer write runs; the first failure, or else the internal link's status, is the result.
s32 prax_setup_mac_link_sfp_m404em(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_sfp_m404em");
    (void)autoneg_wait_to_complete;
    BOOLEAN linear = FALSE;
    bool absent = false;
    const s32 status = prax_sfp_link_module(hw, &linear, &absent);
    if (absent) return PRAX_SUCCESS;
    if (status != PRAX_SUCCESS) return status;
    // Each port has its own slice of retimer registers, 0x1000 apart: port 1 reaches the line mode
    // register at 0x12B0 + 0x1000 = 0x22B0.
    const u16 slice = static_cast<u16>(hw->bus.lan_id << 12);
    const u16 mode = linear ? PRAX_CS4227_EDC_MODE_CX1 : PRAX_CS4227_EDC_MODE_SR;
    s32 first = PRAX_SUCCESS;
    // In KR mode the internal link negotiates, and the retimer needs to know no more than the kind
    // of module on its line side.
    if (hw->phy.nw_mng_if_sel & PRAX_NW_MNG_IF_SEL_INT_PHY_KR) {
        prax_keep_first(&first, prax_setup_kr_speed_m404em(hw, speed));
        prax_keep_first(&first, prax_write_link(hw, static_cast<u16>(PRAX_CS4227_LINE_SPARE24_LSB + slice), mode));
        return first;
    }
    // Without KR both sides are given a rate and then a mode. The line side always gets 0 and the
    // SR mode, whereas the host side follows the requested speed and the module.
    prax_keep_first(&first, prax_write_link(hw, static_cast<u16>(PRAX_CS4227_LINE_SPARE22_MSB + slice), 0));
    prax_keep_first(&first, prax_write_link(hw, static_cast<u16>(PRAX_CS4227_LINE_SPARE24_LSB + slice), PRAX_CS4227_EDC_MODE_SR));
    // The host rate is 0 for exactly 10 Gb/s and 0x8000 otherwise, so this routine is meant to be
    // called with one speed and not with a mask.
    prax_keep_first(&first, prax_write_link(hw, static_cast<u16>(PRAX_CS4227_HOST_SPARE22_MSB + slice),
                                            speed == PRAX_SPEED_10G_FULL ? 0 : PRAX_CS4227_HOST_1G));
    prax_keep_first(&first, prax_write_link(hw, static_cast<u16>(PRAX_CS4227_HOST_SPARE24_LSB + slice), mode));
    // The internal link is forced to the speed last, after the retimer has been prepared. An
    // unsupported speed turns up here as an error.
    prax_keep_first(&first, prax_setup_ixfi_m404em(hw, &speed));
    return first;
}

// The MDIO-PHY id's KR step runs first; its failure is the result even when the PHY's mode write succeeds.
s32 prax_setup_mac_link_sfp_m404a(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_sfp_m404a");
    (void)autoneg_wait_to_complete;
    BOOLEAN linear = FALSE;
    bool absent = false;
    s32 status = prax_sfp_link_module(hw, &linear, &absent);
    if (absent) return PRAX_SUCCESS;
    if (status != PRAX_SUCCESS) return status;
    // On this role the module hangs directly on the internal PHY. The two linearity bits are 0 for
    // a linear copper cable and 0x100000 otherwise; they are set before prax_setup_sfi_m404a
    // restarts the link.
    if (prax_role_of(hw->device_id).role == prax_role::sfp) {
        status = prax_sb_modify(hw, PRAX_KRM_PMD_FLX_MASK, PRAX_KRM_PMD_SFI_LINEARITY,
                                linear ? 0 : PRAX_KRM_PMD_SFI_NON_LINEAR);
        if (status != PRAX_SUCCESS) return status;
        return prax_setup_sfi_m404a(hw, &speed);
    }
    s32 first = prax_setup_kr_speed_m404em(hw, speed);
    // 0 and 0xFFFF mean that no PHY address was configured, so the PHY's mode cannot be written.
    // The KR step has been made by then, and its failure takes precedence in the result.
    if (hw->phy.addr == 0 || hw->phy.addr == 0xFFFF) {
        PRAX_DEBUGOUT("%s: Invalid NW_MNG_IF_SEL.MDIO_PHY_ADD value\n");
        return first != PRAX_SUCCESS ? first : PRAX_FAIL_NO_PHY_ADDRESS;
    }
    u16 id = 0;
    status = prax_read_phy_reg(hw, PRAX_CS4227_GLOBAL_ID, PRAX_MDIO_ZERO_DEV, &id);
    if (status != PRAX_SUCCESS) return first != PRAX_SUCCESS ? first : status;
    // A PHY with this id serves the ports of two controller instances, so the instance counts as
    // well: port 1 of instance 1 is 1 + 2 * 1 = 3, and its register 0x12B0 + 0x3000 = 0x42B0. With
    // other ids the port number is used alone.
    const u32 port = id == PRAX_CS4223_PHY_ID ? hw->bus.lan_id + 2u * hw->bus.instance_id : hw->bus.lan_id;
    prax_keep_first(&first, prax_write_phy_reg(hw, PRAX_CS4227_LINE_SPARE24_LSB + (port << 12), PRAX_MDIO_ZERO_DEV,
                                               linear ? PRAX_CS4227_EDC_MODE_CX1 : PRAX_CS4227_EDC_MODE_SR));
    return first;
}

// ---- The SoC-x retimer and its reset line -------------------------------------------------------------------

namespace {

constexpr u8 PRAX_PE = 0xE0;  // the port expander on the two-wire bus
constexpr u8 PRAX_PE_OUTPUT = 1, PRAX_PE_CONFIG = 3, PRAX_PE_BIT1 = 0x2;
constexpr u16 PRAX_CS4227_SCRATCH = 2, PRAX_CS4227_GLOBAL_ID_MSB = 0x181, PRAX_CS4227_EFUSE_STATUS = 0x5001;
constexpr u16 PRAX_CS4227_RESET_COMPLETE = 0x5AA5, PRAX_CS4227_RESET_PENDING = 0x1357;
constexpr u32 PRAX_CS4227_RETRIES = 15, PRAX_CS4227_CHECK_DELAY_MS = 30;
constexpr u32 PRAX_CS4227_RESET_HOLD_US = 500, PRAX_CS4227_RESET_DELAY_MS = 450, PRAX_CS4227_SETTLE_MS = 10;

// Two separate transfers on the two-wire bus, so the caller has to hold the bus semaphore across
// the call: another writer in between would lose its change.
s32 prax_pe_modify(struct prax_hw *hw, u8 reg, u8 clear, u8 set) {
    u8 value = 0;
    s32 status = prax_read_pe(hw, reg, &value);
    if (status != PRAX_SUCCESS) return status;
    return prax_write_pe(hw, reg, static_cast<u8>((value & ~clear) | set));
}

}  // namespace

// Uses the unlocked entry because its callers, the reset and the check, hold the semaphore
// already. The link set-up goes through prax_write_link and the locked entry instead.
s32 prax_read_cs4227(struct prax_hw *hw, u16 reg, u16 *value) {
    return hw->link.ops.read_link_unlocked != nullptr ? hw->link.ops.read_link_unlocked(hw, hw->link.addr, reg, value)
                                                      : PRAX_OPERATION_ABSENT;
}

s32 prax_write_cs4227(struct prax_hw *hw, u16 reg, u16 value) {
    return hw->link.ops.write_link_unlocked != nullptr ? hw->link.ops.write_link_unlocked(hw, hw->link.addr, reg, value)
                                                       : PRAX_OPERATION_ABSENT;
}

s32 prax_read_pe(struct prax_hw *hw, u8 reg, u8 *value) {
    // The unlocked bus access again: the semaphore is the caller's business. A failure is logged
    // and returned, without a further try at this level.
    const s32 status = prax_read_i2c_byte_unlocked(hw, reg, PRAX_PE, value);
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: port expander access failed with %d\n\n", status);
    return status;
}

s32 prax_write_pe(struct prax_hw *hw, u8 reg, u8 value) {
    const s32 status = prax_write_i2c_byte_unlocked(hw, reg, PRAX_PE, value);
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: port expander access failed with %d\n\n", status);
    return status;
}

s32 prax_reset_cs4227(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_cs4227");
    // The output value is set to high while the pin may still be an input. Once the next step
    // turns it into an output, it starts high and does not pull the reset line down by accident.
    s32 status = prax_pe_modify(hw, PRAX_PE_OUTPUT, 0, PRAX_PE_BIT1);
    if (status != PRAX_SUCCESS) return status;
    // A cleared bit in the configuration register makes the pin an output. From here the line can
    // be driven: low for 500 microseconds, then high, then 450 ms for the retimer to start.
    status = prax_pe_modify(hw, PRAX_PE_CONFIG, PRAX_PE_BIT1, 0);
    if (status != PRAX_SUCCESS) return status;
    status = prax_pe_modify(hw, PRAX_PE_OUTPUT, PRAX_PE_BIT1, 0);
    if (status != PRAX_SUCCESS) return status;
    usec_delay(PRAX_CS4227_RESET_HOLD_US);
    status = prax_pe_modify(hw, PRAX_PE_OUTPUT, 0, PRAX_PE_BIT1);
    if (status != PRAX_SUCCESS) return status;
    msec_delay(PRAX_CS4227_RESET_DELAY_MS);
    // Up to 15 tries, 30 ms apart, which is another 450 ms. A failed read counts as "not ready
    // yet" and not as an error, since the retimer may not answer while it starts.
    for (u32 retry = 0; retry < PRAX_CS4227_RETRIES; ++retry) {
        u16 value = 0;
        if (prax_read_cs4227(hw, PRAX_CS4227_GLOBAL_ID_MSB, &value) == PRAX_SUCCESS && value == 1) {
            value = 0;
            // The id reads 1, so the retimer is awake; the lowest status bit now tells whether it
            // loaded its settings. If not, waiting longer is of no use and the reset fails at
            // once.
            if (prax_read_cs4227(hw, PRAX_CS4227_EFUSE_STATUS, &value) == PRAX_SUCCESS && (value & 0x1)) return PRAX_SUCCESS;
            PRAX_DEBUGOUT("%s: CS4227 EEPROM did not load successfully.\n");
            return PRAX_FAIL_PHY;
        }
        msec_delay(PRAX_CS4227_CHECK_DELAY_MS);
    }
    PRAX_DEBUGOUT("%s: CS4227 reset did not complete.\n");
    return PRAX_FAIL_PHY;
}

void prax_check_cs4227(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_check_cs4227");
    const u32 mask = hw->phy.phy_semaphore_mask;
    bool reset = false;
    // The scratch register is a note passed between the users of the retimer: "complete" means
    // nothing to do, "pending" means another one is resetting it, anything else calls for a reset.
    // The loop waits out a pending reset for up to 15 passes.
    for (u32 pass = 0; pass < PRAX_CS4227_RETRIES && !reset; ++pass) {
        const s32 status = prax_acquire_swfw_semaphore(hw, mask);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: semaphore failed with %d\n", status);
            msec_delay(PRAX_CS4227_CHECK_DELAY_MS);
            continue;
        }
        u16 scratch = 0;
        // A retimer that does not answer gets a reset too. In both cases that set the flag, the
        // loop is left with the semaphore held, and the code after it relies on that.
        if (prax_read_cs4227(hw, PRAX_CS4227_SCRATCH, &scratch) != PRAX_SUCCESS) {
            reset = true;  // the semaphore stays held for the reset
            break;
        }
        // The usual way out: the retimer has been reset before and is left alone, which keeps a
        // running link on the other port alive.
        if (scratch == PRAX_CS4227_RESET_COMPLETE) {
            prax_release_swfw_semaphore(hw, mask);
            msec_delay(hw->eeprom.semaphore_delay);
            return;
        }
        if (scratch != PRAX_CS4227_RESET_PENDING) {
            reset = true;
            break;
        }
        // Released before the pause, because the one doing the reset needs the semaphore to write
        // its completion note.
        prax_release_swfw_semaphore(hw, mask);
        msec_delay(PRAX_CS4227_CHECK_DELAY_MS);
    }
    // Reached without the semaphore when the passes ran out, so it is taken here. The retimer is
    // then reset regardless, since the pending reset evidently did not finish.
    if (!reset) {
        const s32 status = prax_acquire_swfw_semaphore(hw, mask);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: semaphore failed with %d\n", status);
            return;
        }
    }
    const s32 status = prax_reset_cs4227(hw);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: CS4227 reset failed: %d", status);
    } else {
        (void)prax_write_cs4227(hw, PRAX_CS4227_SCRATCH, PRAX_CS4227_RESET_PENDING);
        // The note says "pending" while the semaphore is free for the 10 ms of settling, so that
        // others who look in between wait instead of starting a second reset. "Complete" is
        // written after the semaphore has been taken again.
        prax_release_swfw_semaphore(hw, mask);
        msec_delay(PRAX_CS4227_SETTLE_MS);
        const s32 again = prax_acquire_swfw_semaphore(hw, mask);
        if (again != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: semaphore failed with %d\n", again);
            // Nothing is held at this point, so the common release below must be skipped. The note
            // stays at "pending".
            return;
        }
        (void)prax_write_cs4227(hw, PRAX_CS4227_SCRATCH, PRAX_CS4227_RESET_COMPLETE);
    }
    prax_release_swfw_semaphore(hw, mask);
    msec_delay(hw->eeprom.semaphore_delay);
}

// ---- The SoC variants' set-up --------------------------------------------------------------------------------

namespace {

constexpr u32 PRAX_NW_MNG_IF_SEL = 0x11178;
constexpr u32 PRAX_NW_MNG_IF_SEL_MDIO_ACT = 0x2;
constexpr u32 PRAX_NW_MNG_IF_SEL_MDIO_PHY_ADD_SHIFT = 3, PRAX_NW_MNG_IF_SEL_MDIO_PHY_ADD = 0x1F << 3;
constexpr u32 PRAX_MDIO_CLOCK_REG = 0x4240, PRAX_MDIO_CLOCK_SELECT = 0x10000;
constexpr u32 PRAX_CTRL_REG = 0x0, PRAX_CTRL_RESET = 0x8, PRAX_CTRL_LINK_RESET = 0x4000000;
constexpr u32 PRAX_RAR_ENTRIES_M404 = 128;
constexpr u32 PRAX_PHYSICAL_LAYER_10GBASE_T = 0x1, PRAX_PHYSICAL_LAYER_1000BASE_T = 0x2;
constexpr u32 PRAX_PHYSICAL_LAYER_10GBASE_KX4 = 0x80, PRAX_PHYSICAL_LAYER_1000BASE_KX = 0x200,
              PRAX_PHYSICAL_LAYER_10GBASE_KR = 0x800;
constexpr u32 PRAX_MDIO_PHY_EXT_ABILITY = 0x0B;
constexpr u16 PRAX_MDIO_PHY_10GBASET_ABILITY = 0x4, PRAX_MDIO_PHY_1000BASET_ABILITY = 0x20;
constexpr u8 PRAX_CS4227_I2C_ADDRESS = 0xBE;

bool prax_is_soc_a(const struct prax_hw *hw) { return hw->mac.type == prax_mac_M404EM_a; }
prax_role prax_role_here(const struct prax_hw *hw) { return prax_role_of(hw->device_id).role; }
bool prax_is_fiber(prax_media_type media) {
    return media == prax_media_type_fiber || media == prax_media_type_fiber_fixed || media == prax_media_type_fiber_qsfp;
}
// Returns unknown when no entry is installed. The function asks the device's role through the
// table each time and does not use the recorded media type.
prax_media_type prax_media_now(struct prax_hw *hw) {
    return hw->mac.ops.get_media_type != nullptr ? hw->mac.ops.get_media_type(hw) : prax_media_type_unknown;
}
// The media type is recorded at the first start; until then (an adapter opened and not yet started) the device's
// role tells it, so that a fibre port never reports what a backplane or copper port would.
prax_media_type prax_media_recorded_or_now(struct prax_hw *hw) {
    return hw->phy.media_type != prax_media_type_unknown ? hw->phy.media_type : prax_media_now(hw);
}

// Stand in for register access on PHYs without MDIO registers, so the generic accessors cannot
// send commands to an address where nothing answers.
s32 prax_phy_reg_absent_m404em(struct prax_hw *, u32, u32, u16 *) { return PRAX_OPERATION_ABSENT; }
s32 prax_phy_reg_write_absent_m404em(struct prax_hw *, u32, u32, u16) { return PRAX_OPERATION_ABSENT; }

}  // namespace

// The internal backplane PHY has no MDIO registers of its own.
s32 prax_read_phy_reg_m404em(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    return prax_phy_reg_absent_m404em(hw, reg_addr, device_type, phy_data);
}
s32 prax_write_phy_reg_m404em(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    return prax_phy_reg_write_absent_m404em(hw, reg_addr, device_type, phy_data);
}

s32 prax_read_mng_if_sel_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_read_mng_if_sel_m404em");
    hw->phy.nw_mng_if_sel = PRAX_READ_REG(hw, PRAX_NW_MNG_IF_SEL);
    // On SoC-a the register also carries the PHY address, valid when bit 1 is set: the value 0x0A
    // has that bit, and (0x0A & 0xF8) >> 3 gives address 1. Without the bit the address stays as
    // it was.
    if (prax_is_soc_a(hw) && (hw->phy.nw_mng_if_sel & PRAX_NW_MNG_IF_SEL_MDIO_ACT))
        hw->phy.addr = (hw->phy.nw_mng_if_sel & PRAX_NW_MNG_IF_SEL_MDIO_PHY_ADD) >> PRAX_NW_MNG_IF_SEL_MDIO_PHY_ADD_SHIFT;
    // A value other than the expected one for the device is logged and nothing more; the value
    // that was read is used in any case. 0 means there is no expectation.
    const u32 expected = prax_role_of(hw->device_id).mng_if_sel;
    if (expected != 0 && expected != hw->phy.nw_mng_if_sel)
        PRAX_DEBUGOUT("%s: Invalid NW_MNG_IF_SEL: 0x%08X for device: 0x%04X\n", hw->phy.nw_mng_if_sel, hw->device_id);
    else
        PRAX_DEBUGOUT("%s: NW_MNG_IF_SEL value: 0x%08X for device: 0x%04X\n", hw->phy.nw_mng_if_sel, hw->device_id);
    return PRAX_SUCCESS;
}

s32 prax_identify_phy_m404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_phy_m404em");
    // The port number comes first, because the multiplexer, the register slices and the internal
    // PHY's offsets are chosen by it.
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    (void)prax_read_mng_if_sel_m404em(hw);
    switch (prax_role_here(hw)) {
    case prax_role::kr: hw->phy.type = prax_phy_m404em_kr; return PRAX_SUCCESS;
    case prax_role::kx4: hw->phy.type = prax_phy_m404em_kx4; return PRAX_SUCCESS;
    case prax_role::sfp_mux:
        // The order matters: the bus has to be routed and the retimer brought out of reset before
        // the module behind them can be read.
        prax_setup_mux_ctl(hw);
        prax_check_cs4227(hw);
        return prax_identify_module_generic(hw);
    case prax_role::ext_copper:
    case prax_role::sgmii_copper: return prax_identify_phy_generic(hw);
    case prax_role::sfp: return prax_identify_module_generic(hw);
    case prax_role::sfp_mdio_phy: {
        const s32 status = prax_identify_module_generic(hw);
        // The PHY behind the cage exists even if the module cannot be identified, so its type is
        // recorded and its register access stays usable. The module's error is still returned.
        if (status != PRAX_SUCCESS) hw->phy.type = prax_phy_cs4227;
        return status;
    }
    // A role without a case here succeeds and leaves phy.type unchanged. For the SGMII backplane
    // the type is set by prax_get_media_type_M404em.
    default: return PRAX_SUCCESS;
    }
}

prax_media_type prax_get_media_type_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_media_type_M404em");
    switch (prax_role_here(hw)) {
    case prax_role::kr:
    case prax_role::kx4: return prax_media_type_backplane;
    case prax_role::sgmii_backplane:
        // A side effect in a query: the SGMII backplane gets its PHY type here and not in the
        // identification. The media type must have been asked for before phy.type is used, as
        // prax_init_phy_ops_M404em does.
        hw->phy.type = prax_phy_sgmii;
        return prax_media_type_backplane;
    case prax_role::sfp_mux:
    case prax_role::sfp:
    case prax_role::sfp_mdio_phy:
    case prax_role::sfp_other: return prax_media_type_fiber;
    case prax_role::ext_copper:
    case prax_role::sgmii_copper: return prax_media_type_copper;
    default: return prax_media_type_unknown;
    }
}

s32 prax_get_link_capabilities_M404em(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    PRAX_DEBUGFUNC("prax_get_link_capabilities_M404em");
    if (hw->mac.is_fpga) {
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = FALSE;
        return PRAX_SUCCESS;
    }
    if (prax_is_fiber(prax_media_recorded_or_now(hw))) {
        *autoneg = FALSE;
        // A 1 Gb/s module limits the port whatever else is set. Other modules allow 10 Gb/s, and 1
        // Gb/s besides if the fibre is marked as multispeed.
        switch (hw->phy.sfp_type) {
        case prax_sfp_type_1g_sx_core0:
        case prax_sfp_type_1g_sx_core1:
        case prax_sfp_type_1g_lx_core0:
        case prax_sfp_type_1g_lx_core1: *speed = PRAX_SPEED_1G_FULL; return PRAX_SUCCESS;
        default: break;
        }
        *speed = hw->phy.multispeed_fiber ? PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL : PRAX_SPEED_10G_FULL;
        return PRAX_SUCCESS;
    }
    *autoneg = TRUE;
    // On copper and backplane the PHY type decides, so the PHY should have been identified before.
    // A type without a case is reported as 10 and 1 Gb/s.
    switch (hw->phy.type) {
    case prax_phy_sgmii: *speed = PRAX_SPEED_1G_FULL; break;
    case prax_phy_m88: *speed = PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL; break;
    case prax_phy_m404em_kx4: *speed = PRAX_SPEED_10G_FULL | PRAX_SPEED_2500M_FULL | PRAX_SPEED_1G_FULL; break;
    default: *speed = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL; break;
    }
    return PRAX_SUCCESS;
}

s32 prax_get_bus_info_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_bus_info_M404em");
    // The controller is part of the SoC and reports no slot width or speed. What the caller does
    // need from here is the port number, which is read as for other controllers.
    hw->bus.width = prax_bus_width_unknown;
    hw->bus.speed = prax_bus_speed_unknown;
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    return PRAX_SUCCESS;
}

u32 prax_get_supported_physical_layer_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_supported_physical_layer_M404em");
    // Identification comes first, as the switch below works on phy.type; its status is dropped,
    // and a type that stays unknown gives 0.
    if (hw->phy.ops.identify != nullptr) (void)hw->phy.ops.identify(hw);
    u32 layer = 0;
    switch (hw->phy.type) {
    case prax_phy_m404em_kx4: layer = PRAX_PHYSICAL_LAYER_10GBASE_KX4 | PRAX_PHYSICAL_LAYER_1000BASE_KX; break;
    case prax_phy_m404em_kr: layer = PRAX_PHYSICAL_LAYER_10GBASE_KR | PRAX_PHYSICAL_LAYER_1000BASE_KX; break;
    case prax_phy_m404em_ext_t: {
        u16 ability = 0;
        (void)prax_read_phy_reg(hw, PRAX_MDIO_PHY_EXT_ABILITY, 0x1, &ability);
        if (ability & PRAX_MDIO_PHY_10GBASET_ABILITY) layer |= PRAX_PHYSICAL_LAYER_10GBASE_T;
        if (ability & PRAX_MDIO_PHY_1000BASET_ABILITY) layer |= PRAX_PHYSICAL_LAYER_1000BASE_T;
        break;
    }
    default: break;
    }
    // On fibre the module decides and not the PHY type, so the value worked out above is replaced.
    if (prax_is_fiber(prax_media_recorded_or_now(hw))) layer = prax_get_supported_phy_sfp_layer_generic(hw);
    return layer;
}

void prax_set_mdio_speed(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_set_mdio_speed");
    if (!prax_role_has(hw->device_id, PRAX_ROLE_MDIO_CLOCK)) return;
    // Clears the clock select bit on devices whose role has the flag. The reset calls this twice:
    // once before the PHY is used and once after the controller reset, which can restore the
    // register's old value.
    PRAX_WRITE_REG(hw, PRAX_MDIO_CLOCK_REG, PRAX_READ_REG(hw, PRAX_MDIO_CLOCK_REG) & ~PRAX_MDIO_CLOCK_SELECT);
}

void prax_init_mac_link_ops_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_mac_link_ops_M404em");
    prax_mac_operations &mac = hw->mac.ops;
    const prax_role role = prax_role_here(hw);
    // The media type is asked for anew, since this runs during set-up, before the recorded one can
    // be relied on, and again after a module has been identified.
    switch (prax_media_now(hw)) {
    case prax_media_type_copper:
        // Both variants force or negotiate the internal link in their set-up, but SoC-a keeps the
        // general link check. Elsewhere copper ports also ask the external PHY, through
        // prax_check_link_t_M404em.
        if (prax_is_soc_a(hw)) {
            mac.setup_link = role == prax_role::sgmii_copper ? prax_setup_sgmii_m88 : prax_setup_mac_link_t_M404em;
        } else {
            mac.setup_link = prax_setup_mac_link_t_M404em;
            mac.check_link = prax_check_link_t_M404em;
        }
        break;
    case prax_media_type_backplane:
        // The other backplane roles keep the set-up entry they already have, which leads to the
        // PHY's own setup_link.
        if (role == prax_role::sgmii_backplane) mac.setup_link = prax_setup_sgmii;
        break;
    case prax_media_type_fiber:
        // There is no laser control on these ports, so the entries are emptied and code that would
        // switch the laser has to test for null.
        mac.disable_tx_laser = nullptr;
        mac.enable_tx_laser = nullptr;
        mac.flap_tx_laser = nullptr;
        mac.setup_link = prax_setup_mac_link_multispeed_fiber;
        mac.set_rate_select_speed = prax_set_soft_rate_select_speed;
        // The SFP routines go beneath the multispeed entry. Which one fits depends on whether the
        // module sits behind a retimer on the two-wire bus or is reached by the SoC-a ways.
        mac.setup_mac_link = role == prax_role::sfp || role == prax_role::sfp_mdio_phy ? prax_setup_mac_link_sfp_m404a
                                                                                       : prax_setup_mac_link_sfp_m404em;
        break;
    default: break;
    }
}

s32 prax_init_phy_ops_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_phy_ops_M404em");
    prax_phy_operations &phy = hw->phy.ops;
    const prax_role role = prax_role_here(hw);
    // The port is known before the PHY semaphore bit is chosen by it.
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    // Modules are read over the shared two-wire bus, so its semaphore becomes the PHY semaphore
    // and the multiplexer is set before identification uses the bus.
    if (prax_is_fiber(prax_media_now(hw))) {
        hw->phy.phy_semaphore_mask = PRAX_GSSR_SHARED_I2C_SM;
        prax_setup_mux_ctl(hw);
        phy.identify_sfp = prax_identify_sfp_module_M404em;
    }
    switch (role) {
    case prax_role::sfp_mux: hw->phy.phy_semaphore_mask = PRAX_GSSR_SHARED_I2C_SM; break;
    case prax_role::sgmii_copper:
        // Clause-22 access goes in first, and the fallthrough then adds the locking wrappers,
        // which call these two entries inside their hold.
        phy.read_reg_mdi = prax_read_phy_reg_mdi_22;
        phy.write_reg_mdi = prax_write_phy_reg_mdi_22;
        [[fallthrough]];
    case prax_role::ext_copper:
    case prax_role::sfp_mdio_phy:
        // On SoC-x these roles keep the general register access and semaphore choice; the wrappers
        // with the firmware token are for SoC-a.
        if (!prax_is_soc_a(hw)) break;
        phy.read_reg = prax_read_phy_reg_m404a;
        phy.write_reg = prax_write_phy_reg_m404a;
        // Added to the mask and not assigned: for the SFP role with an MDIO PHY it already holds
        // the two-wire bus bits from above, and both are needed.
        hw->phy.phy_semaphore_mask |= hw->bus.lan_id ? PRAX_GSSR_PHY1_SM : PRAX_GSSR_PHY0_SM;
        break;
    default: break;
    }
    // Comes after the accessors and the semaphore mask are in place, because identification reads
    // the PHY or the module through them. Its result is kept for the end, and the entries below
    // are filled in even if it failed.
    const s32 status = phy.identify != nullptr ? phy.identify(hw) : PRAX_OPERATION_ABSENT;
    prax_init_mac_link_ops_M404em(hw);
    if (hw->phy.sfp_type != prax_sfp_type_unknown) phy.reset = nullptr;
    // Works on the type just found, so this switch cannot be moved ahead of the identification.
    switch (hw->phy.type) {
    case prax_phy_m404em_kr:
        phy.setup_link = prax_setup_kr_m404em;
        phy.read_reg = prax_read_phy_reg_m404em;
        phy.write_reg = prax_write_phy_reg_m404em;
        break;
    case prax_phy_m404em_kx4:
        phy.setup_link = prax_setup_kx4_m404em;
        phy.read_reg = prax_read_phy_reg_m404em;
        phy.write_reg = prax_write_phy_reg_m404em;
        break;
    case prax_phy_m404em_ext_t:
        phy.setup_internal_link = prax_setup_internal_phy_t_m404em;
        phy.enter_lplu = nullptr;
        // Low-power link-up is offered on SoC-x when both fuse bits are 0; in other cases the
        // entry remains null.
        if (hw->mac.type == prax_mac_M404EM_x && (PRAX_READ_REG(hw, PRAX_FUSES_SOC_X_LPLU) & PRAX_FUSES_LPLU_BITS) == 0)
            phy.enter_lplu = prax_enter_lplu_t_m404em;
        phy.handle_lasi = prax_handle_lasi_ext_t_m404em;
        phy.reset = prax_reset_phy_t_M404em;
        break;
    case prax_phy_m88:
        phy.setup_link = prax_setup_m88;
        phy.reset = prax_reset_phy_m88;
        break;
    // The SGMII backplane has no external PHY to configure, so the set-up entry is emptied.
    case prax_phy_sgmii: phy.setup_link = nullptr; break;
    default: break;
    }
    return status;
}

s32 prax_reset_hw_M404em(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_M404em");
    s32 status = prax_stop_adapter(hw);
    if (status != PRAX_SUCCESS) return status;
    prax_clear_tx_pending(hw);
    // Before the PHY initialisation, which makes the first MDIO accesses of the reset.
    prax_set_mdio_speed(hw);
    status = hw->phy.ops.init != nullptr ? hw->phy.ops.init(hw) : PRAX_SUCCESS;
    // The type is known after the init above. The external copper PHY may be waiting in a stalled
    // power-up and has to be released before it can be reset or asked for its link.
    if (hw->phy.type == prax_phy_m404em_ext_t) {
        status = prax_init_ext_t_m404em(hw);
        if (status != PRAX_SUCCESS) return status;
    }
    // The flag is cleared whatever the set-up returns, so one identified module leads to one
    // attempt.
    if (hw->phy.sfp_setup_needed) {
        status = hw->mac.ops.setup_sfp != nullptr ? hw->mac.ops.setup_sfp(hw) : PRAX_OPERATION_ABSENT;
        hw->phy.sfp_setup_needed = FALSE;
    }
    if (!hw->phy.reset_disable && hw->phy.ops.reset != nullptr) (void)hw->phy.ops.reset(hw);
    // A second pass is made when bit 0 of the flags is set. Clearing the bit and the limit of 2
    // both make sure that it stays at that.
    for (u32 pass = 0; pass < 2; ++pass) {
        u32 reset_bit = PRAX_CTRL_RESET;
        // With the link up, bit 26 is used for the reset instead of bit 3. force_full_reset skips
        // the question and keeps bit 3. The choice is made again for a second pass, as the first
        // may have taken the link down.
        if (!hw->force_full_reset) {
            prax_link_speed speed = 0;
            BOOLEAN link_up = FALSE;
            if (prax_check_link(hw, &speed, &link_up, FALSE) == PRAX_SUCCESS && link_up) reset_bit = PRAX_CTRL_LINK_RESET;
        }
        PRAX_WRITE_REG(hw, PRAX_CTRL_REG, PRAX_READ_REG(hw, PRAX_CTRL_REG) | reset_bit);
        PRAX_WRITE_FLUSH(hw);
        bool done = false;
        for (u32 i = 0; i < 10; ++i) {
            usec_delay(1);
            if ((PRAX_READ_REG(hw, PRAX_CTRL_REG) & (PRAX_CTRL_RESET | PRAX_CTRL_LINK_RESET)) == 0) {
                done = true;
                break;
            }
        }
        // The time-out is noted and the set-up below still runs, so the addresses are in place
        // even when the result is PRAX_FAIL_RESET. The wait asks for both reset bits to be clear,
        // whichever was written.
        if (!done) {
            status = PRAX_FAIL_RESET;
            PRAX_DEBUGOUT("%s: Reset polling failed to complete.\n");
        }
        msec_delay(50);
        if ((hw->mac.flags & 0x1) == 0) break;
        hw->mac.flags &= static_cast<u8>(~0x1);
    }
    if (hw->mac.ops.get_mac_addr != nullptr) (void)hw->mac.ops.get_mac_addr(hw, hw->mac.perm_addr);
    // Restored ahead of init_rx_addrs, which works with this count.
    hw->mac.num_rar_entries = PRAX_RAR_ENTRIES_M404;
    if (hw->mac.ops.init_rx_addrs != nullptr) (void)hw->mac.ops.init_rx_addrs(hw);
    // Set again because the controller reset has happened in between; the multiplexer pins below
    // are set up again for the same reason.
    prax_set_mdio_speed(hw);
    if (prax_role_here(hw) == prax_role::sfp_mux) prax_setup_mux_ctl(hw);
    return status;
}

s32 prax_init_ops_M404EM(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_M404EM");
    const s32 ret_val = prax_init_ops_M404(hw);
    prax_mac_operations &mac = hw->mac.ops;
    // These features are taken away again after the discrete controller's set-up installed them.
    // Callers have to find a null entry and treat the feature as missing.
    mac.get_thermal_sensor_data = nullptr;
    mac.init_thermal_sensor_thresh = nullptr;
    mac.bypass_rw = nullptr;
    mac.bypass_valid_rd = nullptr;
    mac.bypass_set = nullptr;
    mac.bypass_rd_eep = nullptr;
    mac.get_san_mac_addr = nullptr;
    mac.set_san_mac_addr = nullptr;
    mac.get_wwn_prefix = nullptr;
    mac.get_fcoe_boot_status = nullptr;
    mac.disable_sec_rx_path = nullptr;
    mac.enable_sec_rx_path = nullptr;
    mac.prot_autoc_read = nullptr;
    mac.prot_autoc_write = nullptr;
    hw->mac.thermal_sensor_enabled = FALSE;
    hw->bus.type = prax_bus_type_internal;

    mac.get_bus_info = prax_get_bus_info_M404em;
    mac.setup_sfp = prax_setup_sfp_modules_M404em;
    mac.get_media_type = prax_get_media_type_M404em;
    mac.get_link_capabilities = prax_get_link_capabilities_M404em;
    mac.reset_hw = prax_reset_hw_M404em;
    mac.get_supported_physical_layer = prax_get_supported_physical_layer_M404em;
    // Has to follow the assignment of get_media_type above: asked earlier, the third generation's
    // entry would answer copper for each device.
    const prax_media_type media = prax_media_now(hw);
    mac.setup_fc = media == prax_media_type_copper ? prax_setup_fc_generic : prax_setup_fc_M404em;
    if (!prax_role_has(hw->device_id, PRAX_ROLE_PAUSE_AN)) mac.setup_eee = nullptr;
    hw->phy.ops.init = prax_init_phy_ops_M404em;
    hw->phy.ops.identify = prax_identify_phy_m404em;
    // Powering the PHY up and down is meant for copper ports; on other media the entry would
    // address a PHY that is not there.
    if (media != prax_media_type_copper) hw->phy.ops.set_phy_power = nullptr;
    if (prax_role_here(hw) == prax_role::fpga) hw->mac.is_fpga = TRUE;

    prax_eeprom_operations &eeprom = hw->eeprom.ops;
    // Back to the third generation's routine, which looks the control register up for the
    // controller. The discrete controller's version reads it at a fixed offset.
    eeprom.init_params = prax_init_eeprom_params_M403;
    eeprom.read = prax_read_ee_hostif_M404;
    eeprom.read_buffer = prax_read_ee_hostif_buffer_M404;
    eeprom.write = prax_write_ee_hostif_M404;
    eeprom.write_buffer = prax_write_ee_hostif_buffer_M404;
    eeprom.update_checksum = prax_update_eeprom_checksum_M404;
    eeprom.validate_checksum = prax_validate_eeprom_checksum_M404;
    eeprom.calc_checksum = prax_calc_eeprom_checksum_M404;
    return ret_val;
}

s32 prax_init_ops_M404EM_x(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_M404EM_x");
    const s32 ret_val = prax_init_ops_M404EM(hw);
    prax_mac_operations &mac = hw->mac.ops;
    // SoC-x reaches the internal PHY through the register pair, and its semaphore routines also
    // switch the multiplexer.
    mac.read_kwtp_sb_reg = prax_read_kwtp_sb_reg_m404;
    mac.write_kwtp_sb_reg = prax_write_kwtp_sb_reg_m404;
    mac.acquire_swfw_sync = prax_acquire_swfw_sync_M404em;
    mac.release_swfw_sync = prax_release_swfw_sync_M404em;
    hw->link.addr = PRAX_CS4227_I2C_ADDRESS;
    // Each access to the retimer comes in two forms. The plain ones take the bus semaphore and
    // serve the link set-up; the unlocked ones are for the reset and the check, which hold it over
    // several steps.
    hw->link.ops.read_link = prax_read_i2c_combined_generic;
    hw->link.ops.read_link_unlocked = prax_read_i2c_combined_generic_unlocked;
    hw->link.ops.write_link = prax_write_i2c_combined_generic;
    hw->link.ops.write_link_unlocked = prax_write_i2c_combined_generic_unlocked;
    return ret_val;
}

s32 prax_init_ops_M404EM_a(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_M404EM_a");
    const s32 ret_val = prax_init_ops_M404EM(hw);
    prax_mac_operations &mac = hw->mac.ops;
    const prax_role role = prax_role_here(hw);
    // The SGMII backplane role reaches the internal PHY through the register pair as on SoC-x; the
    // other SoC-a roles ask the firmware.
    if (role == prax_role::sgmii_backplane) {
        mac.read_kwtp_sb_reg = prax_read_kwtp_sb_reg_m404;
        mac.write_kwtp_sb_reg = prax_write_kwtp_sb_reg_m404;
    } else {
        mac.read_kwtp_sb_reg = prax_read_kwtp_sb_reg_m404a;
        mac.write_kwtp_sb_reg = prax_write_kwtp_sb_reg_m404a;
    }
    // These understand the token flag in a mask. The PHY accessors of SoC-a depend on them, as the
    // plain third-generation routines would take that flag for a semaphore bit.
    mac.acquire_swfw_sync = prax_acquire_swfw_sync_M404a;
    mac.release_swfw_sync = prax_release_swfw_sync_M404a;
    // Pause negotiation is read from different places on fibre and on the backplane, so each gets
    // its own pair of entries. Copper keeps prax_setup_fc_generic from the common set-up.
    switch (prax_media_now(hw)) {
    case prax_media_type_fiber:
        mac.setup_fc = prax_setup_fc_fiber_m404em_a;
        mac.fc_autoneg = prax_fc_autoneg_fiber_m404em_a;
        break;
    case prax_media_type_backplane:
        mac.setup_fc = prax_setup_fc_backplane_m404em_a;
        mac.fc_autoneg = prax_fc_autoneg_backplane_m404em_a;
        break;
    default: break;
    }
    // SGMII copper counts as copper and matched no case above, yet its PHY speaks clause 22 and
    // needs its own pair.
    if (role == prax_role::sgmii_copper) {
        mac.setup_fc = prax_setup_fc_sgmii_m404em_a;
        mac.fc_autoneg = prax_fc_autoneg_sgmii_m404em_a;
    }
    return ret_val;
}

// ---- Fourth-generation MAC features ---------------------------------------------------------------------------

namespace {

constexpr u32 PRAX_EEE_CTRL = 0x43A0, PRAX_EEE_TX_RX_LPI = 0x30000;
constexpr u32 PRAX_FUSES_SOC_X = 0x11158, PRAX_FUSES_EEE_ALLOWED = 0xC0;
constexpr u32 PRAX_MDIO_AUTO_NEG_EEE_ADVT = 0x3C;
constexpr u16 PRAX_AUTO_NEG_EEE_ADVT_BITS = 0xE;  // 100 Mb/s, 1 Gb/s, 10 Gb/s
constexpr u32 PRAX_KRM_EEE_ADVERTISE = 0x05000000, PRAX_KRM_EEE_OFF = 0x8000;
constexpr u32 PRAX_DMATXCTL = 0x4A80, PRAX_DMATXCTL_MDD = 0x60;
constexpr u32 PRAX_RDRXCTL = 0x2F00, PRAX_RDRXCTL_MDD = 0x30000000;
constexpr u32 PRAX_MRQC_ARRANGEMENT = 0x5818;
constexpr u32 PRAX_LDBGTLH = 0x8130, PRAX_RDDBGTLH = 0x2FB0;  // MDD flags, write 1 to clear
constexpr u32 PRAX_MDD_WORDS = 4;
constexpr u32 PRAX_SPOOF_CTRL = 0x8200, PRAX_SPOOF_ETHERTYPE_SHIFT = 16;
constexpr u32 PRAX_ANTI_SPOOFING_FUNCTIONS = 64;  // eight registers of eight functions
constexpr u32 PRAX_PRUNING_LOW = 0x50B0, PRAX_PRUNING_HIGH = 0x50B4, PRAX_PRUNING_POOLS = 64;
constexpr u32 PRAX_DMACR = 0x2400, PRAX_DMACR_ENABLE = 0x80000000, PRAX_DMACR_LEAVE = 0xFF000000;
constexpr u32 PRAX_DMACR_ON = 0x90000000, PRAX_DMACR_FCOE_MASK = 0xFF0000, PRAX_DMACR_FCOE_TC_LAST = 7;
constexpr u32 PRAX_DMCTH = 0x3300, PRAX_DMCTH_MASK = 0x1FF;
constexpr u32 PRAX_RXPBSIZE = 0x3C00, PRAX_RXPBSIZE_SHIFT = 10, PRAX_RXPBSIZE_MASK = 0x3FF;
constexpr u32 PRAX_MAXFRS = 0x4268, PRAX_MAXFRS_SHIFT = 26;
constexpr u32 PRAX_TRAFFIC_CLASSES = 8;
constexpr u32 PRAX_RXCTRL = 0x3000, PRAX_RXCTRL_RXEN = 0x1;
constexpr u32 PRAX_PFDTXGSWC = 0x8220, PRAX_PFDTXGSWC_LBEN = 0x1;
constexpr u8 PRAX_FW_DISABLE_RXEN_CMD = 0xDE, PRAX_FW_DISABLE_RXEN_LEN = 1;

struct prax_hic_disable_rxen {
    prax_hic_hdr hdr;
    u8 port_number;
    u8 pad2;
    u16 pad3;
};
// The firmware reads this record by position: the port number directly after the four header
// bytes, eight bytes in all. The size also has to be a multiple of four for the copy into 32-bit
// words.
static_assert(sizeof(prax_hic_disable_rxen) == 8 && offsetof(prax_hic_disable_rxen, port_number) == 4);

bool prax_eee_kr_device(const struct prax_hw *hw) { return prax_role_of(hw->device_id).role == prax_role::kr; }

// Queues per function from the arrangement: the shift of a queue number to its function.
u32 prax_mdd_shift(struct prax_hw *hw) {
    // Values 10 and 13 mean four queues per function (shift 2), 12 means eight (shift 3), and
    // anything else is taken as two (shift 1).
    switch (PRAX_READ_REG(hw, PRAX_MRQC_ARRANGEMENT) & 0xF) {
    case 10:
    case 13: return 2;
    case 12: return 3;
    default: return 1;
    }
}

// Sets or clears the PHY's EEE advertisement (discrete controller) or the internal link's (SoC KR ids). A
// failed read writes nothing and is returned.
s32 prax_eee_advertise_m404(struct prax_hw *hw, bool on) {
    // The discrete controller has an external PHY with a standard advertisement register, reached
    // by its PHY operations; the SoC takes the side-band route below.
    if (hw->mac.type == prax_mac_M404) {
        if (hw->phy.ops.read_reg == nullptr || hw->phy.ops.write_reg == nullptr) return PRAX_OPERATION_ABSENT;
        u16 value = 0;
        const s32 status = hw->phy.ops.read_reg(hw, PRAX_MDIO_AUTO_NEG_EEE_ADVT, PRAX_MMD_AN, &value);
        if (status != PRAX_SUCCESS) return status;
        value = on ? static_cast<u16>(value | PRAX_AUTO_NEG_EEE_ADVT_BITS) : static_cast<u16>(value & ~PRAX_AUTO_NEG_EEE_ADVT_BITS);
        return hw->phy.ops.write_reg(hw, PRAX_MDIO_AUTO_NEG_EEE_ADVT, PRAX_MMD_AN, value);
    }
    // SoC devices other than KR have no such advertisement. They succeed without a change, so that
    // the caller can still switch the MAC's part.
    if (!prax_eee_kr_device(hw)) return PRAX_SUCCESS;
    // The advertisement and the "off" bit exclude each other, so each direction clears the one
    // while it sets the other in a single write.
    return on ? prax_sb_modify(hw, PRAX_KRM_LINK_CTRL_1, PRAX_KRM_EEE_OFF, PRAX_KRM_EEE_ADVERTISE)
              : prax_sb_modify(hw, PRAX_KRM_LINK_CTRL_1, PRAX_KRM_EEE_ADVERTISE, PRAX_KRM_EEE_OFF);
}

}  // namespace

s32 prax_enable_eee_m404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_eee_m404");
    return prax_eee_advertise_m404(hw, true);
}

s32 prax_disable_eee_m404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_disable_eee_m404");
    return prax_eee_advertise_m404(hw, false);
}

s32 prax_setup_eee_M404(struct prax_hw *hw, BOOLEAN enable_eee) {
    PRAX_DEBUGFUNC("prax_setup_eee_M404");
    u32 eeer = PRAX_READ_REG(hw, PRAX_EEE_CTRL);
    s32 status = PRAX_SUCCESS;
    if (enable_eee) {
        // When both fuse bits are 0, enabling ends here with success and without any change.
        // Disabling does not ask for the fuses and is always carried out.
        if (hw->mac.type == prax_mac_M404EM_x && (PRAX_READ_REG(hw, PRAX_FUSES_SOC_X) & PRAX_FUSES_EEE_ALLOWED) == 0)
            return PRAX_SUCCESS;
        status = prax_enable_eee_m404(hw);
        eeer |= PRAX_EEE_TX_RX_LPI;
    } else {
        status = prax_disable_eee_m404(hw);
        eeer &= ~PRAX_EEE_TX_RX_LPI;
    }
    // The MAC's register is written after the PHY's advertisement has succeeded, so a failure does
    // not leave the MAC in a state that the link does not advertise.
    if (status != PRAX_SUCCESS) return status;
    PRAX_WRITE_REG(hw, PRAX_EEE_CTRL, eeer);
    return PRAX_SUCCESS;
}

void prax_enable_mdd_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_mdd_M404");
    // Detection is switched for both directions, transmit here and receive on the next line, and
    // the registers' other bits are kept.
    PRAX_WRITE_REG(hw, PRAX_DMATXCTL, PRAX_READ_REG(hw, PRAX_DMATXCTL) | PRAX_DMATXCTL_MDD);
    PRAX_WRITE_REG(hw, PRAX_RDRXCTL, PRAX_READ_REG(hw, PRAX_RDRXCTL) | PRAX_RDRXCTL_MDD);
}

void prax_disable_mdd_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_disable_mdd_M404");
    PRAX_WRITE_REG(hw, PRAX_DMATXCTL, PRAX_READ_REG(hw, PRAX_DMATXCTL) & ~PRAX_DMATXCTL_MDD);
    PRAX_WRITE_REG(hw, PRAX_RDRXCTL, PRAX_READ_REG(hw, PRAX_RDRXCTL) & ~PRAX_RDRXCTL_MDD);
}

void prax_mdd_event_M404(struct prax_hw *hw, u32 *vf_bitmap) {
    PRAX_DEBUGFUNC("prax_mdd_event_M404");
    const u32 shift = prax_mdd_shift(hw);
    for (u32 i = 0; i < PRAX_MDD_WORDS; ++i) {
        // Transmit and receive flags are merged, so a function is reported whichever direction
        // went wrong. Reading leaves the flags standing; prax_restore_mdd_vf_M404 clears them.
        const u32 word = PRAX_READ_REG(hw, PRAX_LDBGTLH + 4 * i) | PRAX_READ_REG(hw, PRAX_RDDBGTLH + 4 * i);
        for (u32 j = 0; j < 32; ++j) {
            if ((word & (1u << j)) == 0) continue;
            // Turns a queue number into its function: with shift 2, bit 5 of word 1 is queue 37
            // and belongs to function 9. With shift 1, queue 127 gives function 63, so the
            // caller's bitmap needs two words. Bits are added to it, so it must come in zeroed.
            const u32 vf = (32 * i + j) >> shift;
            vf_bitmap[vf / 32] |= 1u << (vf % 32);
        }
    }
}

// A function whose queues lie past the four flag registers has none to restore: nothing is written.
void prax_restore_mdd_vf_M404(struct prax_hw *hw, u32 vf) {
    PRAX_DEBUGFUNC("prax_restore_mdd_vf_M404");
    const u32 shift = prax_mdd_shift(hw);
    const u32 queues = 1u << shift, mask = (1u << queues) - 1;
    // The limit follows from 128 queues: 64 functions with two queues each, 32 with four and 16
    // with eight.
    if (vf >= 32 * PRAX_MDD_WORDS / queues) return;
    const u32 start = vf * queues;
    const u32 idx = start / 32;
    // For function 9 with four queues: start 36, word 1, and 0xF shifted by 4 gives 0xF0. The
    // queue count divides 32, so one function's flags lie within one register and a single write
    // for each direction clears them.
    const u32 value = mask << (start % 32);
    PRAX_WRITE_REG(hw, PRAX_LDBGTLH + 4 * idx, value);
    PRAX_WRITE_REG(hw, PRAX_RDDBGTLH + 4 * idx, value);
}

// A function out of the registers' range (negative, or 64 and above) is ignored.
void prax_set_ethertype_anti_spoofing_M404(struct prax_hw *hw, BOOLEAN enable, s32 vf) {
    PRAX_DEBUGFUNC("prax_set_ethertype_anti_spoofing_M404");
    if (vf < 0 || static_cast<u32>(vf) >= PRAX_ANTI_SPOOFING_FUNCTIONS) return;
    // Eight functions share a register and their bits start at 16: function 13 uses register
    // 0x8204 and bit 16 + 5 = 21.
    const u32 reg = PRAX_SPOOF_CTRL + 4 * (static_cast<u32>(vf) / 8);
    const u32 bit = 1u << (PRAX_SPOOF_ETHERTYPE_SHIFT + static_cast<u32>(vf) % 8);
    const u32 value = PRAX_READ_REG(hw, reg);
    PRAX_WRITE_REG(hw, reg, enable ? value | bit : value & ~bit);
}

void prax_set_source_address_pruning_M404(struct prax_hw *hw, BOOLEAN enable, u32 pool) {
    PRAX_DEBUGFUNC("prax_set_source_address_pruning_M404");
    if (pool >= PRAX_PRUNING_POOLS) return;
    // The 64 pools are spread over two registers, which are joined into one value so that a single
    // shift finds the bit. Pool 40 ends up as bit 8 of the high register. The constant 1 must be
    // 64 bits wide, or the shift would fail for pools from 32 up.
    std::uint64_t pfflp = static_cast<std::uint64_t>(PRAX_READ_REG(hw, PRAX_PRUNING_HIGH)) << 32 | PRAX_READ_REG(hw, PRAX_PRUNING_LOW);
    if (enable) pfflp |= 1ull << pool;
    else pfflp &= ~(1ull << pool);
    PRAX_WRITE_REG(hw, PRAX_PRUNING_LOW, static_cast<u32>(pfflp));
    PRAX_WRITE_REG(hw, PRAX_PRUNING_HIGH, static_cast<u32>(pfflp >> 32));
}

s32 prax_dmac_config_tcs_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_dmac_config_tcs_M404");
    u32 headroom = 0;
    // The room that stays free in the packet buffer while interrupts are held back. It grows with
    // the speed, since more data arrives in the same time, and a speed without a case gets the
    // largest value.
    switch (hw->mac.dmac_config.link_speed) {
    case PRAX_SPEED_10M_FULL:
    case PRAX_SPEED_100M_FULL: headroom = 1; break;
    case PRAX_SPEED_1G_FULL: headroom = 9; break;
    default: headroom = 85; break;
    }
    // The upper six bits give the largest frame in coarse units: 0x26000000 >> 26 = 9. This is the
    // lower limit for each threshold, so that one full frame always fits below it.
    const u32 max_frame = PRAX_READ_REG(hw, PRAX_MAXFRS) >> PRAX_MAXFRS_SHIFT;
    for (u32 tc = 0; tc < PRAX_TRAFFIC_CLASSES; ++tc) {
        u32 reg = PRAX_READ_REG(hw, PRAX_DMCTH + 4 * tc) & ~PRAX_DMCTH_MASK;
        // Classes that are not in use still get their register written, with a threshold of 0, so
        // that nothing from an earlier configuration stays behind.
        if (tc < hw->mac.dmac_config.num_tcs) {
            const u32 size = (PRAX_READ_REG(hw, PRAX_RXPBSIZE + 4 * tc) >> PRAX_RXPBSIZE_SHIFT) & PRAX_RXPBSIZE_MASK;
            // At 1 Gb/s with a buffer of 48 the threshold is 48 - 9 = 39. A buffer no larger than
            // the headroom gives 0 instead of wrapping below it, and the frame limit then raises
            // the value.
            u32 value = headroom < size ? size - headroom : 0;
            if (value < max_frame) value = max_frame;
            reg |= value & PRAX_DMCTH_MASK;
        }
        PRAX_WRITE_REG(hw, PRAX_DMCTH + 4 * tc, reg);
    }
    return PRAX_SUCCESS;
}

s32 prax_dmac_update_tcs_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_dmac_update_tcs_M404");
    // Coalescing is off while the thresholds change and is switched on afterwards without asking
    // whether it was on before, so this call is for a controller that has it configured.
    PRAX_WRITE_REG(hw, PRAX_DMACR, PRAX_READ_REG(hw, PRAX_DMACR) & ~PRAX_DMACR_ENABLE);
    (void)prax_dmac_config_tcs_M404(hw);
    PRAX_WRITE_REG(hw, PRAX_DMACR, PRAX_READ_REG(hw, PRAX_DMACR) | PRAX_DMACR_ENABLE);
    return PRAX_SUCCESS;
}

// An FCoE class above 7 has no bit in the control register: -5, and nothing written.
s32 prax_dmac_config_M404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_dmac_config_M404");
    const prax_dmac_config_data &config = hw->mac.dmac_config;
    if (config.watchdog_timer != 0 && config.fcoe_en && config.fcoe_tc > PRAX_DMACR_FCOE_TC_LAST)
        return PRAX_FAIL_BAD_PARAMETER;
    u32 reg = PRAX_READ_REG(hw, PRAX_DMACR) & ~PRAX_DMACR_ENABLE;
    // Switched off before anything else changes. A watchdog time of 0 means that it stays off, and
    // the function is finished after this write.
    PRAX_WRITE_REG(hw, PRAX_DMACR, reg);
    if (config.watchdog_timer == 0) return PRAX_SUCCESS;
    (void)prax_dmac_config_tcs_M404(hw);
    // Keeps the top byte and clears the lower 24 bits, so that an old watchdog time and an old
    // FCoE class do not mix with the new ones.
    reg = PRAX_READ_REG(hw, PRAX_DMACR) & PRAX_DMACR_LEAVE;
    // Converts the configured time to the register's unit by times 100 and a shift of 12: 1000
    // gives 100000 >> 12 = 24. The multiplication is done in 32 bits and the fraction is dropped,
    // so times below 41 become 0.
    reg |= (static_cast<u32>(config.watchdog_timer) * 100) >> 12;
    // One bit per traffic class from bit 16 on: class 3 gives 0x80000.
    if (config.fcoe_en) reg |= (0x10000u << config.fcoe_tc) & PRAX_DMACR_FCOE_MASK;
    // Contains the enable bit, so coalescing goes on in the same write that brings the new time
    // and class, with the thresholds already in place.
    reg |= PRAX_DMACR_ON;
    PRAX_WRITE_REG(hw, PRAX_DMACR, reg);
    return PRAX_SUCCESS;
}

void prax_disable_rx_m404(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_disable_rx_m404");
    const u32 rxctrl = PRAX_READ_REG(hw, PRAX_RXCTRL);
    // Reception is off already, so neither the loopback switch nor the remembered set_lben is
    // touched. An earlier note in set_lben survives a second call.
    if ((rxctrl & PRAX_RXCTRL_RXEN) == 0) return;
    const u32 pfdtxgswc = PRAX_READ_REG(hw, PRAX_PFDTXGSWC);
    // Loopback is switched off before reception, and set_lben records that it was on, so that
    // whoever enables reception again can restore it.
    if (pfdtxgswc & PRAX_PFDTXGSWC_LBEN) {
        PRAX_WRITE_REG(hw, PRAX_PFDTXGSWC, pfdtxgswc & ~PRAX_PFDTXGSWC_LBEN);
        hw->mac.set_lben = TRUE;
    } else {
        hw->mac.set_lben = FALSE;
    }
    prax_hic_disable_rxen command{};
    command.hdr.cmd = PRAX_FW_DISABLE_RXEN_CMD;
    command.hdr.buf_len = PRAX_FW_DISABLE_RXEN_LEN;
    command.hdr.cmd_or_resp.cmd_resv = 0;
    command.hdr.checksum = PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT;
    command.port_number = hw->bus.lan_id;
    u32 words[sizeof command / 4];
    std::memcpy(words, &command, sizeof command);
    // The firmware is asked to stop reception, and the function waits for its reply, whose status
    // is checked as well as the transfer itself.
    s32 status = prax_host_interface_command(hw, words, sizeof command, PRAX_HI_COMMAND_TIMEOUT, TRUE);
    // A reply with an error status is a command the firmware did not carry out.
    if (status == PRAX_SUCCESS) status = prax_get_hi_status(hw, nullptr);
    if (status != PRAX_SUCCESS) {
        // The way out when the firmware did not do it: the enable bit is cleared directly. The
        // register is read again, as the value from the start may be outdated after the command.
        const u32 now = PRAX_READ_REG(hw, PRAX_RXCTRL);
        if (now & PRAX_RXCTRL_RXEN) PRAX_WRITE_REG(hw, PRAX_RXCTRL, now & ~PRAX_RXCTRL_RXEN);
    }
}
