// The third controller generation: its operation set, NVM word access through the read and write registers,
// the checksum that leaves two pointers out, the commit of the shadow RAM to flash, reset, start, link and the
// generation's protected blocks.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

constexpr u32 PRAX_CTRL_LNK_RST = 0x4000000;
// Bits 26 and 3. The reset below sets bit 26, but its wait needs both to read 0, so either bit
// still standing counts as a reset in progress.
constexpr u32 PRAX_CTRL_RST_MASK = 0x4000008;
constexpr u32 PRAX_EEC_FLUP = 0x800000;     // start a flash update
constexpr u32 PRAX_EEC_SEC1VAL = 0x2000000; // second flash sector valid
constexpr u32 PRAX_EEC_FLUDONE = 0x4000000; // flash update done
constexpr u32 PRAX_RXPBSIZE0 = 0x3C00;
constexpr u32 PRAX_RXPBSIZE_M403 = 0x60000;
constexpr u32 PRAX_FWSM_THERMAL_ENABLED = 0x1;
constexpr u32 PRAX_FWSM_MODE_MASK = 0xE;
constexpr u32 PRAX_RAH_AV = 0x80000000;
constexpr u32 PRAX_CLEAR_VMDQ_ALL = 0xFFFFFFFF;
// Together with the delays below this bounds one wait for the flash: 20000 polls of 5 ms are 100
// seconds, and with the FPGA's 150 ms they are 50 minutes. Whoever calls the flash update while
// holding a semaphore may hold it that long.
constexpr u32 PRAX_FLUDONE_ATTEMPTS = 20000;
constexpr u32 PRAX_FLUDONE_DELAY_MS = 5, PRAX_FLUDONE_DELAY_FPGA_MS = 150;
constexpr u32 PRAX_MDIO_PHY_EXT_ABILITY = 0xB;
constexpr u32 PRAX_MDIO_PMA_PMD_DEV_TYPE = 0x1;
constexpr u16 PRAX_MDIO_PHY_10GBASET_ABILITY = 0x4, PRAX_MDIO_PHY_1000BASET_ABILITY = 0x20,
              PRAX_MDIO_PHY_100BASETX_ABILITY = 0x80;
constexpr u32 PRAX_PHYSICAL_LAYER_10GBASE_T = 0x1, PRAX_PHYSICAL_LAYER_1000BASE_T = 0x2,
              PRAX_PHYSICAL_LAYER_100BASE_TX = 0x4;

// The regions of the third generation's NVM that an image write keeps (a size of 0 is worked out on the walk).
const prax_eeprom_protected_block prax_protected_blocks_M403[] = {
    {0x07, prax_type_wol_config, TRUE, 0x1, 1, 0x0100, nullptr},
    {0x08, prax_type_wol_config, TRUE, 0x1, 1, 0x0100, nullptr},
    {0x09, prax_type_mac_address, TRUE, 0x1, 3, 0xFFFF, nullptr},
    {0x0A, prax_type_mac_address, TRUE, 0x1, 3, 0xFFFF, nullptr},
    {0x09, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x0A, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x17, prax_type_iscsi_boot_cfg, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x28, prax_type_alt_san_mac, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x27, prax_type_san_mac, TRUE, 0, 8, 0xFFFF, nullptr},
    {0x30, prax_type_preboot_data, FALSE, 0, 2, 0xFFFF, nullptr},
    {0x33, prax_type_preboot_data, FALSE, 0, 3, 0xFFFF, nullptr},
    {0x37, prax_type_alt_mac_addr, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x38, prax_type_general_config, FALSE, 0, 1, 0x0003, nullptr},
    {0x06, prax_type_flash_config, TRUE, 0x7, 1, 0x2000, nullptr},
    {0x00, prax_type_flash_config, FALSE, 0, 1, 0x0700, nullptr},
    {0x04, prax_type_pointer, FALSE, 0, 1, 0xFFFF, nullptr},
    {0x0F, prax_type_pointer, FALSE, 0, 1, 0xFFFF, nullptr},
    {0x05, prax_type_pointer, FALSE, 0, 1, 0xFFFF, nullptr},
    {0x06, prax_type_general_config, TRUE, 0x11, 3, 0xFFFF, nullptr},
    {0x20, prax_type_pxe_vlan, TRUE, 0, 0, 0xFFFF, nullptr},
};
constexpr u16 PRAX_PROTECTED_BLOCKS_M403 = sizeof prax_protected_blocks_M403 / sizeof prax_protected_blocks_M403[0];
// Stops the build when a row is added to or dropped from the table without the number being
// changed too. The same count sizes the working copy made in prax_get_protected_blocks_M403.
static_assert(PRAX_PROTECTED_BLOCKS_M403 == 20);

// Goes through the PRAX_MVAL lookup for the controller at hand instead of a fixed offset, and
// reads the device afresh on each call. The polling loop and the second-sector test depend on that
// fresh read; a cached value would never show the update's end.
u32 prax_eec(struct prax_hw *hw) { return PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_EEC)); }

bool prax_is_fpga_M403(const struct prax_hw *hw) { return hw->device_id == PRAX_DEV_ID_M403_FPGA; }

// Takes the NVM resource around one register-path operation.
template <typename Operation>
s32 prax_with_nvm_resource(struct prax_hw *hw, Operation operation) {
    // A failed acquire is reported as PRAX_FAIL_SEMAPHORE whatever code it came with, and the
    // operation is not run. Since the operation runs with the semaphore held, the callers below
    // pass the generic register routines and not the _M403 ones, which would come back here and
    // ask for the same semaphore again.
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status = operation();
    // The operation's status is kept in a local first, so that the semaphore is given back after a
    // failure as well as after a success.
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

// Starts one flash update and waits for it; prints the outcome.
s32 prax_flash_update_once(struct prax_hw *hw) {
    // Asked once more for each single start, although prax_update_flash_M403 has asked already:
    // raising PRAX_EEC_FLUP is the step that makes shadow RAM contents permanent, so it is guarded
    // at the place where it happens.
    if (prax_nvm_write_refused(hw, "prax_flash_update_once")) return PRAX_FAIL_NVM_ACCESS;
    // The update bit is added to the value just read, which leaves the register's other fields as
    // they are.
    PRAX_WRITE_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_EEC), prax_eec(hw) | PRAX_EEC_FLUP);
    const s32 status = prax_poll_flash_update_done_M403(hw);
    if (status == PRAX_SUCCESS) PRAX_DEBUGOUT("%s: Flash update complete\n");
    else PRAX_DEBUGOUT("%s: Flash update time out\n");
    return status;
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------------------------------------

s32 prax_init_ops_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_M403");
    (void)prax_init_phy_ops_generic(hw);
    // Both generic set-ups come before the assignments below, which replace part of the entries;
    // run afterwards, they could put generic entries back over this generation's. The result of
    // this call is what the caller gets at the end, the PHY part's result is dropped, and the rest
    // of the set-up runs even after a failure.
    const s32 ret_val = prax_init_ops_generic(hw);
    // Must be settled before the MAC table is filled, because setup_link is left null on an FPGA
    // board. The flag also picks the flash polling delay, the extra wait in the reset and the
    // fixed link capabilities.
    hw->mac.is_fpga = prax_is_fpga_M403(hw) ? TRUE : FALSE;

    prax_eeprom_operations &eeprom = hw->eeprom.ops;
    eeprom.init_params = prax_init_eeprom_params_M403;
    // The read and write entries take the NVM semaphore themselves, whereas calc_checksum expects
    // its caller to hold it. Validation and update are written around that difference, so
    // replacing one entry alone can make a routine ask twice for the semaphore or not at all.
    eeprom.read = prax_read_eerd_M403;
    eeprom.read_buffer = prax_read_eerd_buffer_M403;
    eeprom.write = prax_write_eewr_M403;
    eeprom.write_buffer = prax_write_eewr_buffer_M403;
    eeprom.update_checksum = prax_update_eeprom_checksum_M403;
    eeprom.validate_checksum = prax_validate_eeprom_checksum_M403;
    eeprom.calc_checksum = prax_calc_eeprom_checksum_M403;
    eeprom.get_protected_blocks = prax_get_protected_blocks_M403;

    hw->phy.ops.init = prax_init_phy_ops_generic;
    hw->phy.ops.reset = nullptr;
    hw->phy.ops.set_phy_power = prax_set_copper_phy_power;

    prax_mac_operations &mac = hw->mac.ops;
    mac.read_analog_reg8 = nullptr;
    mac.write_analog_reg8 = nullptr;
    mac.reset_hw = prax_reset_hw_M403;
    mac.enable_relaxed_ordering = prax_enable_relaxed_ordering_gen2;
    mac.get_media_type = prax_get_media_type_M403;
    mac.get_supported_physical_layer = prax_get_supported_physical_layer_M403;
    mac.start_hw = prax_start_hw_M403;
    mac.get_san_mac_addr = prax_get_san_mac_addr_generic;
    mac.set_san_mac_addr = prax_set_san_mac_addr_generic;
    mac.get_device_caps = prax_get_device_caps_generic;
    mac.get_wwn_prefix = prax_get_wwn_prefix_generic;
    mac.get_fcoe_boot_status = prax_get_fcoe_boot_status_generic;
    mac.acquire_swfw_sync = prax_acquire_swfw_sync_M403;
    mac.release_swfw_sync = prax_release_swfw_sync_M403;
    mac.init_swfw_sync = prax_init_swfw_sync_M403;
    mac.disable_sec_rx_path = prax_disable_sec_rx_path_generic;
    mac.enable_sec_rx_path = prax_enable_sec_rx_path_generic;
    mac.set_vmdq = prax_set_vmdq_generic;
    mac.set_vmdq_san_mac = prax_set_vmdq_san_mac_generic;
    mac.clear_vmdq = prax_clear_vmdq_generic;
    mac.insert_mac_addr = prax_insert_mac_addr_generic;
    mac.set_vfta = prax_set_vfta_generic;
    mac.set_vlvf = prax_set_vlvf_generic;
    mac.clear_vfta = prax_clear_vfta_generic;
    mac.init_uta_tables = prax_init_uta_tables_generic;
    mac.set_mac_anti_spoofing = prax_set_mac_anti_spoofing;
    mac.set_vlan_anti_spoofing = prax_set_vlan_anti_spoofing;
    mac.get_link_capabilities = prax_get_link_capabilities_M403;
    mac.setup_link = hw->mac.is_fpga ? nullptr : prax_setup_mac_link_M403;
    mac.check_link = prax_check_mac_link_generic;
    mac.get_thermal_sensor_data = prax_get_thermal_sensor_data_M403;
    mac.init_thermal_sensor_thresh = prax_init_thermal_sensor_thresh_M403;
    mac.blink_led_start = prax_blink_led_start_M403;
    mac.blink_led_stop = prax_blink_led_stop_M403;
    mac.set_fw_drv_ver = prax_set_fw_drv_ver_generic;
    mac.setup_rxpba = prax_set_rxpba_generic;
    mac.get_rtrup2tc = prax_dcb_get_rtrup2tc_generic;
    mac.bypass_valid_rd = prax_bypass_valid_rd_generic;
    mac.bypass_rw = prax_bypass_rw_generic;
    mac.bypass_set = prax_bypass_set_generic;
    mac.bypass_rd_eep = prax_bypass_rd_eep_generic;
    hw->mbx.ops.init_params = prax_init_mbx_params_pf;

    hw->mac.mcft_size = 128;
    hw->mac.vft_size = 128;
    // The full count of receive-address registers. prax_reset_hw_M403 lowers it to 127 when a
    // valid SAN address claims the last one, so later readers may find either number.
    hw->mac.num_rar_entries = 128;
    hw->mac.rar_highwater = 1;
    // The same size that the reset writes to PRAX_RXPBSIZE0, in units of 1024: 0x60000 >> 10 =
    // 384. The two have to be changed together.
    hw->mac.rx_pb_size = 384;
    hw->mac.max_rx_queues = 128;
    hw->mac.max_tx_queues = 128;
    hw->mac.max_msix_vectors = prax_get_pcie_msix_count_generic(hw);
    // A non-zero mode field in bits 1 to 3 is what makes the subsystem count as valid. Bit 0 of
    // the same register is outside the mask; the reset reads it separately for the thermal sensor.
    hw->mac.arc_subsystem_valid =
        (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FWSM)) & PRAX_FWSM_MODE_MASK) != 0 ? TRUE : FALSE;
    return ret_val;
}

// ---- NVM ------------------------------------------------------------------------------------------------------------

s32 prax_init_eeprom_params_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_eeprom_params_M403");
    prax_eeprom_info &eeprom = hw->eeprom;
    // The type doubles as the "already done" mark: once it is set, further calls return without
    // touching the register. word_size has to be filled in by this routine before a checksum is
    // calculated, since the section walk uses it as its limit.
    if (eeprom.type != prax_eeprom_uninitialized) return PRAX_SUCCESS;
    eeprom.semaphore_delay = 10;
    eeprom.type = prax_flash;
    const u32 size = (prax_eec(hw) & PRAX_EEC_SIZE) >> PRAX_EEC_SIZE_SHIFT;
    // The size field is added to a base exponent, so each step doubles the word count: field 1
    // gives twice the words of field 0. The result is stored in 16 bits, which holds it as long as
    // the exponent is at most 15.
    eeprom.word_size = static_cast<u16>(1u << (size + PRAX_EEPROM_WORD_SIZE_SHIFT));
    PRAX_DEBUGOUT("%s: Eeprom params: type = %d, size = %d\n", eeprom.type, eeprom.word_size);
    return PRAX_SUCCESS;
}

s32 prax_read_eerd_M403(struct prax_hw *hw, u16 offset, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_eerd_M403");
    return prax_with_nvm_resource(hw, [&] { return prax_read_eerd_generic(hw, offset, data); });
}

s32 prax_read_eerd_buffer_M403(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_eerd_buffer_M403");
    return prax_with_nvm_resource(hw, [&] { return prax_read_eerd_buffer_generic(hw, offset, words, data); });
}

s32 prax_write_eewr_M403(struct prax_hw *hw, u16 offset, u16 data) {
    PRAX_DEBUGFUNC("prax_write_eewr_M403");
    // The refusal is checked before the semaphore is taken, so a refused write neither waits for
    // the semaphore nor touches the registers.
    if (prax_nvm_write_refused(hw, "prax_write_eewr_M403")) return PRAX_FAIL_NVM_ACCESS;
    return prax_with_nvm_resource(hw, [&] { return prax_write_eewr_generic(hw, offset, data); });
}

s32 prax_write_eewr_buffer_M403(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    PRAX_DEBUGFUNC("prax_write_eewr_buffer_M403");
    if (prax_nvm_write_refused(hw, "prax_write_eewr_buffer_M403")) return PRAX_FAIL_NVM_ACCESS;
    return prax_with_nvm_resource(hw, [&] { return prax_write_eewr_buffer_generic(hw, offset, words, data); });
}

// Needs the NVM semaphore to be held by the caller, as it reads with the generic routines and
// takes nothing itself. The result shares one s32 with the errors: 0 to 0xFFFF is a checksum, a
// negative value is a failure. Callers therefore test for status >= 0 and must not compare with
// PRAX_SUCCESS.
s32 prax_calc_eeprom_checksum_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_calc_eeprom_checksum_M403");
    const u16 word_size = hw->eeprom.word_size;
    // One read brings in the header words including the checksum word. The pointers are taken from
    // this copy further down, so that the header is not read from the device a second time.
    u16 words[PRAX_EEPROM_CHECKSUM + 1];
    if (prax_read_eerd_buffer_generic(hw, 0, PRAX_EEPROM_CHECKSUM + 1, words) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return PRAX_FAIL_NVM_ACCESS;
    }
    u16 checksum = 0;
    // Stops before the checksum word, since the value being worked out cannot be part of its own
    // sum. The addition wraps at 16 bits: 0xFFFF + 2 leaves 1.
    for (u16 i = 0; i < PRAX_EEPROM_CHECKSUM; ++i) checksum = static_cast<u16>(checksum + words[i]);
    // Pointer words 0x03 and 0x06-0x0E; 0x04 and 0x05 are not summed.
    for (u16 i = PRAX_PCIE_ANALOG_PTR; i <= 0x0E; ++i) {
        if (i == 0x04 || i == 0x05) continue;
        const u16 pointer = words[i];
        // 0 and 0xFFFF both stand for a section that is not there. A pointer beyond the end of the
        // NVM is treated the same way: the section adds nothing and the calculation goes on.
        if (pointer == 0 || pointer == 0xFFFF || pointer >= word_size) continue;
        u16 length = 0;
        // The first word of a section holds the number of words after it. It steers the loop below
        // but is not added to the sum.
        if (prax_read_eerd_generic(hw, pointer, &length) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: EEPROM read failed\n");
            return PRAX_FAIL_NVM_ACCESS;
        }
        // With pointer 0x100 and length 0x10 the words 0x101 to 0x110 are summed, provided that
        // 0x110 is below word_size. The sum is formed in 32 bits because two 16-bit values could
        // wrap and make an overlong section look short.
        if (length == 0 || length == 0xFFFF || static_cast<u32>(pointer) + length >= word_size) continue;
        for (u32 j = pointer + 1u; j <= static_cast<u32>(pointer) + length; ++j) {
            u16 word = 0;
            if (prax_read_eerd_generic(hw, static_cast<u16>(j), &word) != PRAX_SUCCESS) {
                PRAX_DEBUGOUT("%s: EEPROM read failed\n");
                return PRAX_FAIL_NVM_ACCESS;
            }
            checksum = static_cast<u16>(checksum + word);
        }
    }
    // The value which, added to the summed words, gives PRAX_EEPROM_SUM modulo 0x10000. The inner
    // cast to u16 removes a borrow, so that the result cannot turn negative and be taken for an
    // error.
    return static_cast<s32>(static_cast<u16>(PRAX_EEPROM_SUM - checksum));
}

s32 prax_validate_eeprom_checksum_M403(struct prax_hw *hw, u16 *checksum_val) {
    PRAX_DEBUGFUNC("prax_validate_eeprom_checksum_M403");
    u16 word = 0;
    // A trial read of word 0. It goes through the operation, which takes and returns the semaphore
    // by itself, and therefore has to come before the acquire below. If the NVM cannot be read,
    // the caller gets that error before the section walk starts.
    s32 status = hw->eeprom.ops.read(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return status;
    }
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    // From here status is first a checksum or an error and then, after the stored word has been
    // fetched, a plain status again. The checksum is moved to its own variable before that
    // happens.
    status = hw->eeprom.ops.calc_checksum(hw);
    if (status >= 0) {
        const u16 checksum = static_cast<u16>(status);
        u16 stored = 0;
        status = prax_read_eerd_generic(hw, PRAX_EEPROM_CHECKSUM, &stored);
        if (status == PRAX_SUCCESS) {
            if (stored != checksum) {
                PRAX_DEBUGOUT("%s: Invalid EEPROM checksum\n");
                status = PRAX_FAIL_NVM_CHECKSUM;
            }
            // Handed out on a mismatch as well, so the caller can see what the checksum word would
            // have to be. After a failed read it is left untouched.
            if (checksum_val != nullptr) *checksum_val = checksum;
        }
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

s32 prax_update_eeprom_checksum_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_update_eeprom_checksum_M403");
    u16 word = 0;
    s32 status = hw->eeprom.ops.read(hw, 0, &word);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: EEPROM read failed\n");
        return status;
    }
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    status = hw->eeprom.ops.calc_checksum(hw);
    if (status >= 0) {
        // Uses the generic write because the semaphore is already held; the write entry of the
        // table would ask for it again. The commit follows while it is still held and is skipped
        // after a failed write, otherwise flash would receive an image whose checksum word is out
        // of date.
        status = prax_write_eewr_generic(hw, PRAX_EEPROM_CHECKSUM, static_cast<u16>(status));
        if (status == PRAX_SUCCESS) status = prax_update_flash_M403(hw);
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_EEP_SM);
    return status;
}

s32 prax_poll_flash_update_done_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_poll_flash_update_done_M403");
    // FPGA boards get the longer pause per poll while the number of polls stays the same, so their
    // whole wait grows thirtyfold.
    const u32 delay = hw->mac.is_fpga ? PRAX_FLUDONE_DELAY_FPGA_MS : PRAX_FLUDONE_DELAY_MS;
    for (u32 i = 0; i < PRAX_FLUDONE_ATTEMPTS; ++i) {
        if (prax_eec(hw) & PRAX_EEC_FLUDONE) return PRAX_SUCCESS;
        msec_delay(delay);
    }
    PRAX_DEBUGOUT("%s: Flash update status polling timed out\n");
    return PRAX_FAIL_NVM_ACCESS;
}

s32 prax_update_flash_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_update_flash_M403");
    if (prax_nvm_write_refused(hw, "prax_update_flash_M403")) return PRAX_FAIL_NVM_ACCESS;
    // An update that is still running has to end before the next one is started, so the done bit
    // is awaited once before the start and again after it.
    if (prax_poll_flash_update_done_M403(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Flash update time out\n");
        return PRAX_FAIL_NVM_ACCESS;
    }
    const s32 status = prax_flash_update_once(hw);
    // Other controllers and later revisions are finished after one update. The type is tested
    // along with the revision, because revision 0 of a different controller does not ask for the
    // second step.
    if (hw->mac.type != prax_mac_M403 || hw->revision_id != 0) return status;
    // Revision 0 commits the second sector with a second update; a first update that failed stays the result.
    if (prax_eec(hw) & PRAX_EEC_SEC1VAL) {
        const s32 second = prax_flash_update_once(hw);
        return status != PRAX_SUCCESS ? status : second;
    }
    return status;
}

s32 prax_get_protected_blocks_M403(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_get_protected_blocks_M403");
    if (blocks_size == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    // A working copy for this call: block sizes found are not kept between calls.
    prax_eeprom_protected_block table[PRAX_PROTECTED_BLOCKS_M403];
    for (u16 i = 0; i < PRAX_PROTECTED_BLOCKS_M403; ++i) table[i] = prax_protected_blocks_M403[i];
    return prax_get_protected_blocks_from_table(hw, table, PRAX_PROTECTED_BLOCKS_M403, blocks, blocks_size,
                                                block_type_mask, eeprom_buffer, eeprom_size);
}

// ---- Reset, start and link ----------------------------------------------------------------------------------------

s32 prax_reset_hw_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_M403");
    // If the adapter cannot be stopped, the reset ends here and the control register has not been
    // written.
    s32 status = prax_stop_adapter(hw);
    if (status != PRAX_SUCCESS) return status;
    prax_clear_tx_pending(hw);
    // Normally one pass. Bit 0 of the flags asks for a second reset and is cleared before the loop
    // goes round, so the loop ends after two passes unless the bit is set again in between.
    for (;;) {
        PRAX_WRITE_REG(hw, PRAX_CTRL, PRAX_READ_REG(hw, PRAX_CTRL) | PRAX_CTRL_LNK_RST);
        PRAX_WRITE_FLUSH(hw);
        u32 ctrl = 0;
        // Ten polls, 1 microsecond apart. ctrl keeps the last value read, which lets the test
        // after the loop tell a finished reset from a time-out.
        for (u32 i = 0; i < 10; ++i) {
            usec_delay(1);
            ctrl = PRAX_READ_REG(hw, PRAX_CTRL);
            if ((ctrl & PRAX_CTRL_RST_MASK) == 0) break;
        }
        if (hw->mac.is_fpga) msec_delay(1000);
        if (ctrl & PRAX_CTRL_RST_MASK) {
            // The time-out is remembered and not returned at once: packet buffer, addresses and
            // prefixes are still set up, and the caller learns of it from the result at the end. A
            // second pass that succeeds does not clear it.
            status = PRAX_FAIL_RESET;
            PRAX_DEBUGOUT("%s: Reset polling failed to complete.\n\n");
        }
        msec_delay(100);
        if ((hw->mac.flags & 0x1) == 0) break;
        hw->mac.flags &= static_cast<u8>(~0x1);
    }
    PRAX_WRITE_REG(hw, PRAX_RXPBSIZE0, PRAX_RXPBSIZE_M403);

    (void)hw->mac.ops.get_mac_addr(hw, hw->mac.perm_addr);
    // Back to the full count before the addresses are initialised. An earlier reset may have left
    // 127 here, and without this line each further reset with a SAN address would lose one more
    // register.
    hw->mac.num_rar_entries = 128;
    (void)hw->mac.ops.init_rx_addrs(hw);

    (void)prax_get_san_mac_addr(hw, hw->mac.san_addr);
    if (prax_validate_mac_addr(hw->mac.san_addr) == PRAX_SUCCESS) {
        // Register 127 of 0 to 127. Lowering the count to 127 afterwards takes it out of the range
        // handed out for ordinary addresses, which would otherwise overwrite the SAN address.
        hw->mac.san_mac_rar_index = static_cast<u8>(hw->mac.num_rar_entries - 1);
        // Its pools are cleared before the address is written: clearing the last pool of a written address
        // frees the register, which would lose the SAN address again.
        (void)prax_clear_vmdq(hw, hw->mac.san_mac_rar_index, PRAX_CLEAR_VMDQ_ALL);
        (void)prax_set_rar(hw, hw->mac.san_mac_rar_index, hw->mac.san_addr, 0, PRAX_RAH_AV);
        hw->mac.num_rar_entries--;
    }
    (void)prax_get_wwn_prefix(hw, &hw->mac.wwnn_prefix, &hw->mac.wwpn_prefix);
    if (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FWSM)) & PRAX_FWSM_THERMAL_ENABLED)
        hw->mac.thermal_sensor_enabled = TRUE;
    return status;
}

s32 prax_start_hw_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_start_hw_M403");
    // The second-generation step builds on the generic start, so a failure there ends the sequence
    // and is returned unchanged.
    const s32 status = prax_start_hw_generic(hw);
    if (status != PRAX_SUCCESS) return status;
    return prax_start_hw_gen2(hw);
}

prax_media_type prax_get_media_type_M403(struct prax_hw *) { return prax_media_type_copper; }

s32 prax_get_link_capabilities_M403(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    PRAX_DEBUGFUNC("prax_get_link_capabilities_M403");
    // An FPGA board reports a fixed 1 Gb/s without negotiation, and the PHY is not accessed at all
    // on this path.
    if (hw->mac.is_fpga) {
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = FALSE;
        return PRAX_SUCCESS;
    }
    // The PHY's abilities are read under its semaphore, which the identification chooses by the port: an
    // adapter asks for its capabilities before the PHY was looked for or its port read.
    if (hw->phy.type == prax_phy_unknown && hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    (void)prax_identify_phy(hw);
    (void)prax_get_copper_link_capabilities_generic(hw, speed, autoneg);
    return PRAX_SUCCESS;
}

s32 prax_setup_mac_link_M403(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_M403");
    return prax_setup_phy_link_speed(hw, speed, autoneg_wait_to_complete);
}

u32 prax_get_supported_physical_layer_M403(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_supported_physical_layer_M403");
    // Starts at 0 because the results of both calls below are dropped: when the ability register
    // cannot be read, no bit is set and the reported layer is 0.
    u16 ext_ability = 0;
    (void)prax_identify_phy(hw);
    (void)prax_read_phy_reg(hw, PRAX_MDIO_PHY_EXT_ABILITY, PRAX_MDIO_PMA_PMD_DEV_TYPE, &ext_ability);
    u32 layer = 0;
    if (ext_ability & PRAX_MDIO_PHY_10GBASET_ABILITY) layer |= PRAX_PHYSICAL_LAYER_10GBASE_T;
    if (ext_ability & PRAX_MDIO_PHY_1000BASET_ABILITY) layer |= PRAX_PHYSICAL_LAYER_1000BASE_T;
    if (ext_ability & PRAX_MDIO_PHY_100BASETX_ABILITY) layer |= PRAX_PHYSICAL_LAYER_100BASE_TX;
    return layer;
}
