// The second controller generation: its operation set, its EEPROM read path, MAC reset and start-up, link
// capabilities and set-up, firmware-protected link control, SFP set-up, analog registers and protected blocks.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

constexpr u32 PRAX_CTRL_RST = 0x8;
constexpr u32 PRAX_CTRL_LNK_RST = 0x4000000;
// The completion poll tests both bits, whichever of the two resets was started.
constexpr u32 PRAX_CTRL_RST_MASK = PRAX_CTRL_RST | PRAX_CTRL_LNK_RST;
// This value is already in its register position, whereas the LMS_ enumerators below must be
// shifted by PRAX_AUTOC_LMS_SHIFT before they are written.
constexpr u32 PRAX_AUTOC_LMS_10G_SERIAL = 0x6000;
constexpr u32 PRAX_AUTOC_AN_RESTART = 0x1000;
constexpr u32 PRAX_AUTOC_1G_PMA_PMD = 0x200;
constexpr u32 PRAX_AUTOC_10G_PMA_PMD = 0x180;
constexpr u32 PRAX_AUTOC_KR_SUPP = 0x10000;
constexpr u32 PRAX_AUTOC_KX_SUPP = 0x40000000;
constexpr u32 PRAX_AUTOC_KX4_SUPP = 0x80000000;
constexpr u32 PRAX_AUTOC2_10G_SERIAL_SELECT = 0x30000;
// The mask covers the three-bit field and the next constant is one value in it. Resets clear the
// whole field, not just that value.
constexpr u32 PRAX_AUTOC2_LINK_DISABLE_MASK = 0x70000000;
constexpr u32 PRAX_AUTOC2_LINK_DISABLE_ON_D3 = 0x50000000;
constexpr u32 PRAX_LINKS_KX_AN_COMP = 0x80000000;
constexpr u32 PRAX_ANLP1_AN_STATE_MASK = 0xF0000;
constexpr u32 PRAX_ESDP_SDP0 = 0x1;
constexpr u32 PRAX_ESDP_SDP1 = 0x2;
constexpr u32 PRAX_ESDP_SDP3 = 0x8;
constexpr u32 PRAX_ESDP_SDP5 = 0x20;
constexpr u32 PRAX_ESDP_SDP0_DIR = 0x100;
constexpr u32 PRAX_ESDP_SDP5_DIR = 0x2000;
constexpr u32 PRAX_CORECTL_WRITE_CMD = 0x10000;

enum : u32 {
    LMS_1G_NO_AN = 0,
    LMS_10G_NO_AN = 1,
    LMS_1G_AN = 2,
    LMS_10G_SERIAL = 3,
    LMS_KX4_KX_KR = 4,
    LMS_1G_100M_NO_AN = 5,
    LMS_KX4_KX_KR_1G_AN = 6,
    LMS_KX4_KX_KR_SGMII = 7,
};

// The modes that negotiate over the backplane. In these, the KX, KX4 and KR bits select the speeds
// and a set-up can wait for completion.
bool prax_lms_backplane(u32 lms) {
    return lms == LMS_KX4_KX_KR || lms == LMS_KX4_KX_KR_1G_AN || lms == LMS_KX4_KX_KR_SGMII;
}

// A row covers a half-open run of device ids: first belongs to it, first + count does not. With
// 0x4A9C and 7 the last match is 0x4AA2.
struct prax_media_row {
    u16 first;
    u16 count;
    prax_media_type media;
};
// The second generation's device ids by medium (the runs of prax_set_mac_type's table from 0x4A9C).
constexpr prax_media_row prax_media_m402[] = {
    {0x4A9C, 7, prax_media_type_backplane},   {PRAX_DEV_ID_M402_CX4, 1, prax_media_type_cx4},
    {PRAX_DEV_ID_M402_T3, 2, prax_media_type_copper}, {0x4AA6, 7, prax_media_type_fiber},
    {0x4AAD, 1, prax_media_type_fiber_lco},   {PRAX_DEV_ID_M402_QSFP, 1, prax_media_type_fiber_qsfp},
    {PRAX_DEV_ID_M402_SFP_FIXED, 1, prax_media_type_fiber_fixed},
};

// The regions of the second generation's NVM that an image write keeps.
const prax_eeprom_protected_block prax_protected_blocks_m402[] = {
    {0x07, prax_type_wol_config, TRUE, 1, 1, 0x0100, nullptr},
    {0x08, prax_type_wol_config, TRUE, 1, 1, 0x0100, nullptr},
    {0x09, prax_type_mac_address, TRUE, 1, 3, 0xFFFF, nullptr},
    {0x0A, prax_type_mac_address, TRUE, 1, 3, 0xFFFF, nullptr},
    {0x09, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x0A, prax_type_lan_core_module, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x17, prax_type_iscsi_boot_cfg, TRUE, 0, 0, 0xFFFF, nullptr},
    {0x28, prax_type_alt_san_mac, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x27, prax_type_san_mac, TRUE, 0, 8, 0xFFFF, nullptr},
    {0x30, prax_type_preboot_data, FALSE, 0, 7, 0xFFFF, nullptr},
    {0x37, prax_type_alt_mac_addr, TRUE, 0, 6, 0xFFFF, nullptr},
    {0x38, prax_type_general_config, FALSE, 0, 1, 0x0003, nullptr},
    {0x06, prax_type_flash_config, TRUE, 7, 1, 0x2700, nullptr},
    {0x06, prax_type_general_config, TRUE, 0x11, 3, 0xFFFF, nullptr},
    {0x20, prax_type_pxe_vlan, TRUE, 0, 0, 0xFFFF, nullptr},
};
constexpr u16 PRAX_PROTECTED_BLOCKS_M402 = sizeof prax_protected_blocks_m402 / sizeof prax_protected_blocks_m402[0];
// The assertion ties the table to its expected length, so adding or losing a row stops the build
// until the number is changed as well.
static_assert(PRAX_PROTECTED_BLOCKS_M402 == 15);

bool prax_is_copper_phy(const struct prax_hw *hw) {
    return hw->phy.type == prax_phy_tn || hw->phy.type == prax_phy_aq || hw->phy.type == prax_phy_cu_unknown;
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------------------------------

s32 prax_init_ops_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_m402");
    (void)prax_init_phy_ops_generic(hw);
    // Generic entries come first and are overridden below, so this order must stay. The returned
    // status is theirs; a failure does not stop the rest of the set-up.
    const s32 ret_val = prax_init_ops_generic(hw);

    hw->phy.ops.identify = prax_identify_phy_m402;
    hw->phy.ops.init = prax_init_phy_ops_m402;

    prax_mac_operations &mac = hw->mac.ops;
    mac.reset_hw = prax_reset_hw_m402;
    mac.enable_relaxed_ordering = prax_enable_relaxed_ordering_gen2;
    mac.get_media_type = prax_get_media_type_m402;
    mac.get_supported_physical_layer = prax_get_supported_physical_layer_m402;
    mac.disable_sec_rx_path = prax_disable_sec_rx_path_generic;
    mac.enable_sec_rx_path = prax_enable_sec_rx_path_generic;
    mac.enable_rx_dma = prax_enable_rx_dma_m402;
    mac.read_analog_reg8 = prax_read_analog_reg8_m402;
    mac.write_analog_reg8 = prax_write_analog_reg8_m402;
    // Revision 0 gets a self-contained start-up that does not go through prax_start_hw_generic.
    // revision_id has to be set before this call.
    mac.start_hw = hw->revision_id == 0 ? prax_start_hw_rev_0_m402 : prax_start_hw_m402;
    mac.get_san_mac_addr = prax_get_san_mac_addr_generic;
    mac.set_san_mac_addr = prax_set_san_mac_addr_generic;
    mac.get_device_caps = prax_get_device_caps_generic;
    mac.get_wwn_prefix = prax_get_wwn_prefix_generic;
    mac.get_fcoe_boot_status = prax_get_fcoe_boot_status_generic;
    mac.prot_autoc_read = prot_autoc_read_m402;
    mac.prot_autoc_write = prot_autoc_write_m402;
    mac.set_vmdq = prax_set_vmdq_generic;
    mac.set_vmdq_san_mac = prax_set_vmdq_san_mac_generic;
    mac.clear_vmdq = prax_clear_vmdq_generic;
    mac.clear_vfta = prax_clear_vfta_generic;
    mac.init_uta_tables = prax_init_uta_tables_generic;
    mac.insert_mac_addr = prax_insert_mac_addr_generic;
    mac.set_vfta = prax_set_vfta_generic;
    mac.set_vlvf = prax_set_vlvf_generic;
    mac.check_link = prax_check_mac_link_generic;
    mac.set_fw_drv_ver = prax_set_fw_drv_ver_generic;
    mac.get_thermal_sensor_data = prax_get_thermal_sensor_data_generic;
    mac.init_thermal_sensor_thresh = prax_init_thermal_sensor_thresh_generic;
    mac.setup_rxpba = prax_set_rxpba_generic;
    mac.get_rtrup2tc = prax_dcb_get_rtrup2tc_generic;
    mac.bypass_valid_rd = prax_bypass_valid_rd_generic;
    mac.bypass_rw = prax_bypass_rw_generic;
    mac.bypass_set = prax_bypass_set_generic;
    mac.bypass_rd_eep = prax_bypass_rd_eep_generic;
    mac.setup_sfp = prax_setup_sfp_modules_m402;
    mac.set_mac_anti_spoofing = prax_set_mac_anti_spoofing;
    mac.set_vlan_anti_spoofing = prax_set_vlan_anti_spoofing;
    mac.get_link_capabilities = prax_get_link_capabilities_m402;
    // The link operations are chosen by medium, so this must follow the assignment of
    // get_media_type. The choice is made again once the PHY or module has been identified.
    prax_init_mac_link_ops_m402(hw);
    hw->mbx.ops.init_params = prax_init_mbx_params_pf;

    prax_eeprom_operations &eeprom = hw->eeprom.ops;
    eeprom.read = prax_read_eeprom_m402;
    eeprom.read_buffer = prax_read_eeprom_buffer_m402;
    eeprom.get_protected_blocks = prax_get_protected_blocks_m402;

    hw->mac.rar_highwater = 1;
    hw->mac.mcft_size = 128;
    hw->mac.vft_size = 128;
    // prax_reset_hw_m402 lowers this count by one when the last entry is reserved for a SAN
    // address.
    hw->mac.num_rar_entries = 128;
    hw->mac.rx_pb_size = 512;
    hw->mac.max_rx_queues = 128;
    hw->mac.max_tx_queues = 128;
    hw->mac.max_msix_vectors = prax_get_pcie_msix_count_generic(hw);
    // This device id fixes the link capabilities at 1 Gb/s without auto-negotiation.
    hw->mac.is_fpga = hw->device_id == PRAX_DEV_ID_M402_SFP_EM;
    // The management processor counts as valid when any of the three bits in 0xE is set.
    hw->mac.arc_subsystem_valid = (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FWSM)) & 0xE) != 0;
    return ret_val;
}

// Selects the laser and link set-up operations from the current PHY state. It runs from
// prax_init_ops_m402, prax_init_phy_ops_m402 and prax_setup_sfp_modules_m402, so each run must be
// able to replace the choices of an earlier one.
void prax_init_mac_link_ops_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_mac_link_ops_m402");
    prax_mac_operations &mac = hw->mac.ops;
    // The driver controls the laser on fiber ports without active management. Elsewhere the
    // entries are set to nullptr, which also undoes a previous selection. This media query must
    // come before multispeed_fiber is tested, because it can set that flag.
    if (prax_get_media_type(hw) == prax_media_type_fiber && !prax_mng_enabled(hw)) {
        mac.disable_tx_laser = prax_disable_tx_laser_multispeed_fiber;
        mac.enable_tx_laser = prax_enable_tx_laser_multispeed_fiber;
        mac.flap_tx_laser = prax_flap_tx_laser_multispeed_fiber;
    } else {
        mac.disable_tx_laser = nullptr;
        mac.enable_tx_laser = nullptr;
        mac.flap_tx_laser = nullptr;
    }
    // For multispeed fiber, setup_link becomes the routine that handles several speeds and
    // setup_mac_link the one that sets up a single speed. Fixed fiber modules select the rate by
    // software, the others by a pin.
    if (hw->phy.multispeed_fiber) {
        mac.setup_link = prax_setup_mac_link_multispeed_fiber;
        mac.setup_mac_link = prax_setup_mac_link_m402;
        mac.set_rate_select_speed = prax_get_media_type(hw) == prax_media_type_fiber_fixed
                                        ? prax_set_soft_rate_select_speed
                                        : prax_set_hard_rate_select_speed;
    } else if (prax_get_media_type(hw) == prax_media_type_backplane &&
               (hw->phy.smart_speed == prax_smart_speed_auto || hw->phy.smart_speed == prax_smart_speed_on) &&
               !prax_verify_lesm_fw_enabled_m402(hw)) {
        // Smartspeed is for backplane ports where it is on or automatic. It gives way when the
        // firmware's own link management is enabled, so that the two do not both steer the link.
        mac.setup_link = prax_setup_mac_link_smartspeed;
    } else {
        mac.setup_link = prax_setup_mac_link_m402;
    }
}

s32 prax_init_phy_ops_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_phy_ops_m402");
    // The QSFP port shares its I2C bus, so the request pin and the bus-aware byte operations must
    // be ready before identification, which may need to read the module.
    if (hw->device_id == PRAX_DEV_ID_M402_QSFP) {
        hw->phy.qsfp_shared_i2c_bus = TRUE;
        u32 esdp = PRAX_READ_REG(hw, PRAX_ESDP);
        // SDP0 becomes an output and is driven low, meaning no request is pending. prax_qsfp_bus
        // later raises it to ask for the bus.
        esdp |= PRAX_ESDP_SDP0_DIR;
        esdp &= ~(PRAX_ESDP_SDP0 | 0x200u | 0x10000u | 0x20000u);
        PRAX_WRITE_REG(hw, PRAX_ESDP, esdp);
        PRAX_WRITE_FLUSH(hw);
        hw->phy.ops.read_i2c_byte = prax_read_i2c_byte_m402;
        hw->phy.ops.write_i2c_byte = prax_write_i2c_byte_m402;
    }
    const s32 status = hw->phy.ops.identify != nullptr ? hw->phy.ops.identify(hw) : PRAX_OPERATION_ABSENT;
    // Identification can change the PHY type and the multispeed flag, so the link operations are
    // chosen afresh. The copper overrides below must stay after this call, or it would replace
    // their setup_link.
    prax_init_mac_link_ops_m402(hw);
    // A recognized SFP module needs no PHY reset. With the entry at nullptr, prax_reset_hw_m402
    // skips that step.
    if (hw->phy.sfp_type != prax_sfp_type_unknown) hw->phy.ops.reset = nullptr;
    if (prax_get_media_type(hw) == prax_media_type_copper) {
        hw->mac.ops.setup_link = prax_setup_copper_link_m402;
        hw->mac.ops.get_link_capabilities = prax_get_copper_link_capabilities_generic;
    }
    switch (hw->phy.type) {
    case prax_phy_tn:
        hw->phy.ops.setup_link = prax_setup_phy_link_tnx;
        hw->phy.ops.check_link = prax_check_phy_link_tnx;
        hw->phy.ops.get_firmware_version = prax_get_phy_firmware_version_tnx;
        break;
    case prax_phy_aq:
        hw->phy.ops.get_firmware_version = prax_get_phy_firmware_version_generic;
        break;
    default:
        break;
    }
    return status;
}

// Looks for an external PHY first and then for a pluggable module. Copper ports stop after the
// first step, because they have no module to fall back on.
s32 prax_identify_phy_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_phy_m402");
    s32 status = prax_identify_phy_generic(hw);
    if (status != PRAX_SUCCESS) {
        if (prax_get_media_type(hw) == prax_media_type_copper) return status;
        status = prax_identify_module_generic(hw);
    }
    // If the type is still unknown after that, the port is taken to have no PHY, and this counts
    // as success whatever the searches returned.
    if (hw->phy.type == prax_phy_unknown) {
        hw->phy.type = prax_phy_none;
        status = PRAX_SUCCESS;
    }
    // An unsupported module overrides the status, so callers see the failure even when the
    // identification itself succeeded.
    if (hw->phy.type == prax_phy_sfp_unsupported) status = PRAX_FAIL_MODULE_UNSUPPORTED;
    return status;
}

// ---- EEPROM reads ----------------------------------------------------------------------------------------------------

s32 prax_read_eeprom_m402(struct prax_hw *hw, u16 offset, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_eeprom_m402");
    // The register read path is used for word offsets up to 0x3FFF on SPI parts. Higher offsets
    // and other EEPROM types go through the bit-banged path.
    if (hw->eeprom.type == prax_eeprom_spi && offset <= 0x3FFF) return prax_read_eerd_generic(hw, offset, data);
    return prax_read_eeprom_bit_bang_generic(hw, offset, data);
}

s32 prax_read_eeprom_buffer_m402(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    PRAX_DEBUGFUNC("prax_read_eeprom_buffer_m402");
    // The last word decides, and the whole request takes one path. Two words from 0x3FFE end at
    // 0x3FFF and fit; three end at 0x4000 and are bit-banged. The cast to u32 keeps the sum from
    // wrapping at 16 bits.
    if (hw->eeprom.type == prax_eeprom_spi && static_cast<u32>(offset) + words - 1 <= 0x3FFF)
        return prax_read_eerd_buffer_generic(hw, offset, words, data);
    return prax_read_eeprom_buffer_bit_bang_generic(hw, offset, words, data);
}

s32 prax_get_protected_blocks_m402(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_get_protected_blocks_m402");
    // The size pointer is the one argument checked here. The rest is handed with the table to the
    // shared routine.
    if (blocks_size == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    return prax_get_protected_blocks_from_table(hw, prax_protected_blocks_m402, PRAX_PROTECTED_BLOCKS_M402, blocks,
                                                blocks_size, block_type_mask, eeprom_buffer, eeprom_size);
}

// ---- Reset and start-up ------------------------------------------------------------------------------------------------

s32 prax_reset_hw_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_m402");
    s32 status = prax_stop_adapter(hw);
    if (status != PRAX_SUCCESS) return status;
    // Pending transmits are flushed after the adapter has been stopped and before the reset
    // begins.
    prax_clear_tx_pending(hw);
    // Besides identifying the PHY, init can replace or remove the reset operation used a few lines
    // below, so it has to come first.
    status = hw->phy.ops.init != nullptr ? hw->phy.ops.init(hw) : PRAX_SUCCESS;
    // A newly found module is set up once. The request flag is cleared whatever the outcome, and
    // the result replaces the status of init.
    if (hw->phy.sfp_setup_needed) {
        status = hw->mac.ops.setup_sfp != nullptr ? hw->mac.ops.setup_sfp(hw) : PRAX_OPERATION_ABSENT;
        hw->phy.sfp_setup_needed = FALSE;
    }
    if (!hw->phy.reset_disable && hw->phy.ops.reset != nullptr) (void)hw->phy.ops.reset(hw);
    // The link mode is saved before the reset, because the restore step may have to keep the mode
    // that management or wake-up is using.
    const u32 curr_lms = PRAX_READ_REG(hw, PRAX_AUTOC) & PRAX_AUTOC_LMS_MASK;

    // A second pass follows if bit 0 of mac.flags is set. The bit is cleared after the first pass,
    // and the loop bound limits the passes to two.
    for (u32 pass = 0; pass < 2; ++pass) {
        // The full reset is the default. If the link is up and no full reset is forced, the
        // lighter link reset is used. The choice is made anew in each pass, as the link state may
        // have changed.
        u32 reset_bit = PRAX_CTRL_RST;
        if (!hw->force_full_reset) {
            prax_link_speed speed = 0;
            BOOLEAN link_up = FALSE;
            if (prax_check_link(hw, &speed, &link_up, FALSE) == PRAX_SUCCESS && link_up) reset_bit = PRAX_CTRL_LNK_RST;
        }
        PRAX_WRITE_REG(hw, PRAX_CTRL, PRAX_READ_REG(hw, PRAX_CTRL) | reset_bit);
        PRAX_WRITE_FLUSH(hw);
        bool done = false;
        for (u32 i = 0; i < 10; ++i) {
            usec_delay(1);
            if ((PRAX_READ_REG(hw, PRAX_CTRL) & PRAX_CTRL_RST_MASK) == 0) {
                done = true;
                break;
            }
        }
        if (!done) {
            // A time-out is recorded but does not end the function, so the settle delay and the
            // restoring of settings still take place.
            status = PRAX_FAIL_RESET;
            PRAX_DEBUGOUT("%s: Reset polling failed to complete.\n");
        }
        msec_delay(50);
        if ((hw->mac.flags & 0x1) == 0) break;
        hw->mac.flags &= static_cast<u8>(~0x1);
    }

    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC);
    u32 autoc2 = PRAX_READ_REG(hw, PRAX_AUTOC2);
    // Clears the link-disable field that prax_stop_mac_link_on_d3_m402 may have set; left in
    // place, it would keep the link off after a resume. This comes before the baseline is stored,
    // so the saved copy has the field clear.
    if (autoc2 & PRAX_AUTOC2_LINK_DISABLE_MASK) {
        autoc2 &= ~PRAX_AUTOC2_LINK_DISABLE_MASK;
        PRAX_WRITE_REG(hw, PRAX_AUTOC2, autoc2);
        PRAX_WRITE_FLUSH(hw);
    }
    if (hw->mac.orig_link_settings_stored) {
        // When management uses a multispeed port or wake-on-LAN is enabled, the baseline takes
        // over the link mode from before the reset. Restoring the old mode could interrupt a link
        // that is still needed.
        if ((hw->phy.multispeed_fiber && prax_mng_enabled(hw)) || hw->wol_enabled)
            hw->mac.orig_autoc = (hw->mac.orig_autoc & ~PRAX_AUTOC_LMS_MASK) | curr_lms;
        if (autoc != hw->mac.orig_autoc) {
            status = hw->mac.ops.prot_autoc_write(hw, hw->mac.orig_autoc, FALSE);
            if (status != PRAX_SUCCESS) return status;
        }
        // The comparison and the restore cover the upper 16 bits alone; the lower half stays as
        // the hardware has it. With a saved 0x00010000 and a current 0x00001234, the value written
        // is 0x00011234.
        if ((autoc2 & 0xFFFF0000) != (hw->mac.orig_autoc2 & 0xFFFF0000)) {
            PRAX_WRITE_REG(hw, PRAX_AUTOC2, (hw->mac.orig_autoc2 & 0xFFFF0000) | (autoc2 & 0x0000FFFF));
        }
    } else {
        // The first reset stores the baseline that later resets, the capability query and the link
        // set-up work from.
        hw->mac.orig_autoc = autoc;
        hw->mac.orig_autoc2 = autoc2;
        hw->mac.orig_link_settings_stored = TRUE;
    }

    (void)prax_get_mac_addr(hw, hw->mac.perm_addr);
    // The count is set back to 128 because the SAN branch below lowers it. Without this line, each
    // reset with a SAN address would lose one more entry.
    hw->mac.num_rar_entries = 128;
    (void)prax_init_rx_addrs(hw);
    (void)prax_get_san_mac_addr(hw, hw->mac.san_addr);
    if (prax_validate_mac_addr(hw->mac.san_addr) == PRAX_SUCCESS) {
        // The SAN address takes the last register, index 127. Lowering the count to 127 afterwards
        // leaves indices 0 to 126 for ordinary addresses.
        hw->mac.san_mac_rar_index = static_cast<u8>(hw->mac.num_rar_entries - 1);
        // Its pools are cleared before the address is written: clearing the last pool of a written address
        // frees the register, which would lose the SAN address again.
        (void)prax_clear_vmdq(hw, hw->mac.san_mac_rar_index, 0xFFFFFFFF);
        (void)prax_set_rar(hw, hw->mac.san_mac_rar_index, hw->mac.san_addr, 0, 0x80000000);
        --hw->mac.num_rar_entries;
    }
    (void)prax_get_wwn_prefix(hw, &hw->mac.wwnn_prefix, &hw->mac.wwpn_prefix);
    return status;
}

// Runs the generic start-up and then the part specific to this generation. Either failure ends it
// before the laser flap is armed.
s32 prax_start_hw_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_start_hw_m402");
    s32 status = prax_start_hw_generic(hw);
    if (status != PRAX_SUCCESS) return status;
    status = prax_start_hw_gen2(hw);
    if (status != PRAX_SUCCESS) return status;
    // Arms one laser flap, which prax_flap_tx_laser_multispeed_fiber uses up.
    hw->mac.autotry_restart = TRUE;
    return PRAX_SUCCESS;
}

// Traces no entry line, like the protected link-control access and the laser and pipeline helpers.
s32 prax_start_hw_rev_0_m402(struct prax_hw *hw) {
    // The medium is read before identification here, so it reflects the PHY type known at that
    // moment.
    hw->phy.media_type = prax_get_media_type(hw);
    if (hw->phy.ops.identify != nullptr) (void)hw->phy.ops.identify(hw);
    (void)prax_init_rx_addrs(hw);
    (void)prax_clear_vfta(hw);
    (void)prax_clear_hw_cntrs(hw);
    PRAX_WRITE_REG(hw, PRAX_CTRL_EXT, PRAX_READ_REG(hw, PRAX_CTRL_EXT) | 0x10000);
    PRAX_WRITE_FLUSH(hw);
    PRAX_WRITE_REG(hw, 0x2F08, 0);
    PRAX_WRITE_FLUSH(hw);
    // These two registers act as a window: the queue number is written first, and the following
    // write of 0 applies to that queue. Swapping the two writes would hit the queue selected
    // before.
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q) {
        PRAX_WRITE_REG(hw, 0x4904, q);
        PRAX_WRITE_REG(hw, 0x4984, 0);
    }
    PRAX_WRITE_FLUSH(hw);
    PRAX_WRITE_PCIE_WORD(hw, 0xC8, static_cast<u16>(PRAX_READ_PCIE_WORD(hw, 0xC8) | 0x5));
    // The adapter is marked as running after the register writes have been made.
    hw->adapter_stopped = FALSE;
    return PRAX_SUCCESS;
}

// ---- Media, layers and link capabilities -----------------------------------------------------------------------------------

prax_media_type prax_get_media_type_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_media_type_m402");
    // A copper PHY outranks the device id table.
    if (prax_is_copper_phy(hw)) return prax_media_type_copper;
    for (const prax_media_row &row : prax_media_m402) {
        if (hw->device_id >= row.first && hw->device_id < row.first + row.count) {
            // This query has a side effect: a fixed fiber device is marked as multispeed.
            // prax_init_mac_link_ops_m402 relies on it when it tests that flag after asking for
            // the medium.
            if (row.media == prax_media_type_fiber_fixed) hw->phy.multispeed_fiber = TRUE;
            return row.media;
        }
    }
    return prax_media_type_unknown;
}

u32 prax_get_supported_physical_layer_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_supported_physical_layer_m402");
    // Identification is refreshed first, because the copper test and the module-based layers rely
    // on the PHY and module types.
    if (hw->phy.ops.identify != nullptr) (void)hw->phy.ops.identify(hw);
    if (prax_is_copper_phy(hw)) {
        u16 ability = 0;
        if (hw->phy.ops.read_reg != nullptr) (void)hw->phy.ops.read_reg(hw, 0x000B, 1, &ability);
        return prax_copper_layers(ability);
    }
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC);
    switch (prax_autoc_lms(autoc)) {
    case LMS_1G_NO_AN:
    case LMS_1G_AN:
        // With the PMA bit set, the result is 0x600, a combination of two layer bits. With it
        // clear, the layer depends on the plugged module.
        return (autoc & PRAX_AUTOC_1G_PMA_PMD) ? 0x600 : prax_get_supported_phy_sfp_layer_generic(hw);
    case LMS_10G_NO_AN:
        switch (autoc & PRAX_AUTOC_10G_PMA_PMD) {
        case 0x100:
            return 0x100;
        case 0x80:
            return 0x80;
        case 0:
            return 0x1000;
        default:
            return 0;
        }
    case LMS_10G_SERIAL:
        // A nonzero serial select means a module decides the layer. Zero means the port is wired
        // for the KR layer, 0x800, which is the same value the KR bit gives below.
        return (PRAX_READ_REG(hw, PRAX_AUTOC2) & PRAX_AUTOC2_10G_SERIAL_SELECT) ? prax_get_supported_phy_sfp_layer_generic(hw)
                                                                                 : 0x800;
    case LMS_KX4_KX_KR:
    case LMS_KX4_KX_KR_1G_AN: {
        // The bits add up, so a port that supports KX, KX4 and KR reports 0xA80. Modes 5 and 7
        // have no case and return 0.
        u32 layer = 0;
        if (autoc & PRAX_AUTOC_KX_SUPP) layer |= 0x200;
        if (autoc & PRAX_AUTOC_KX4_SUPP) layer |= 0x80;
        if (autoc & PRAX_AUTOC_KR_SUPP) layer |= 0x800;
        return layer;
    }
    default:
        return 0;
    }
}

s32 prax_get_link_capabilities_m402(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    PRAX_DEBUGFUNC("prax_get_link_capabilities_m402");
    if (hw->mac.is_fpga) {
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = FALSE;
        return PRAX_SUCCESS;
    }
    // The range test depends on the order of the enumeration: the 1 Gb/s module types must stay
    // together between these two names. Such modules limit the port to 1 Gb/s, whatever AUTOC
    // says.
    if (hw->phy.sfp_type >= prax_sfp_type_1g_cu_core0 && hw->phy.sfp_type <= prax_sfp_type_1g_lx_core1) {
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = TRUE;
        return PRAX_SUCCESS;
    }
    // The baseline is used once it is stored, because a set-up may have removed speeds from the
    // live register. Reading that one would turn a temporary restriction into a lasting one.
    const u32 autoc = hw->mac.orig_link_settings_stored ? hw->mac.orig_autoc : PRAX_READ_REG(hw, PRAX_AUTOC);
    switch (prax_autoc_lms(autoc)) {
    case LMS_1G_NO_AN:
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = FALSE;
        break;
    case LMS_10G_NO_AN:
    case LMS_10G_SERIAL:
        *speed = PRAX_SPEED_10G_FULL;
        *autoneg = FALSE;
        break;
    case LMS_1G_AN:
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = TRUE;
        break;
    case LMS_1G_100M_NO_AN:
        *speed = PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL;
        *autoneg = FALSE;
        break;
    // The three backplane modes end up here. A support mask with KR and KX gives 10 and 1 Gb/s,
    // and the SGMII mode adds 100 Mb/s.
    default:
        *speed = PRAX_SPEED_NONE;
        if (autoc & (PRAX_AUTOC_KR_SUPP | PRAX_AUTOC_KX4_SUPP)) *speed |= PRAX_SPEED_10G_FULL;
        if (autoc & PRAX_AUTOC_KX_SUPP) *speed |= PRAX_SPEED_1G_FULL;
        if (prax_autoc_lms(autoc) == LMS_KX4_KX_KR_SGMII) *speed |= PRAX_SPEED_100M_FULL;
        *autoneg = TRUE;
        break;
    }
    // Multispeed fiber can be switched to either speed, so both are added to whatever the current
    // mode offers. QSFP ports report no auto-negotiation.
    if (hw->phy.multispeed_fiber) {
        *speed |= PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL;
        *autoneg = hw->phy.media_type == prax_media_type_fiber_qsfp ? FALSE : TRUE;
    }
    return PRAX_SUCCESS;
}

// ---- Link set-up ----------------------------------------------------------------------------------------------------------

namespace {

// Polls the backplane auto-negotiation complete bit: 45 times, 100 ms apart.
bool prax_wait_kx_an(struct prax_hw *hw) {
    for (u32 i = 0; i < 45; ++i) {
        // The bit is tested before the delay, so a finished negotiation returns at once. A failed
        // wait takes about 4.5 seconds.
        if (PRAX_READ_REG(hw, PRAX_LINKS) & PRAX_LINKS_KX_AN_COMP) return true;
        msec_delay(100);
    }
    return false;
}

}  // namespace

// Works out a new AUTOC value for the requested speeds and writes it through the protected path.
// If the mode cannot be switched or the value would not change, it returns success without
// restarting the link.
s32 prax_setup_mac_link_m402(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_m402");
    const u32 current = PRAX_READ_REG(hw, PRAX_AUTOC);
    const u32 autoc2 = PRAX_READ_REG(hw, PRAX_AUTOC2);
    prax_link_speed capabilities = 0;
    BOOLEAN autoneg = FALSE;
    s32 status = prax_get_link_capabilities(hw, &capabilities, &autoneg);
    if (status != PRAX_SUCCESS) return status;
    // Speeds the port cannot offer are removed. If none remain, the call fails before a register
    // is written.
    speed &= capabilities;
    if (speed == PRAX_SPEED_NONE) return PRAX_FAIL_LINK_SET_UP;
    // The baseline tells which 10 Gb/s layers the board supports. The live value cannot, because
    // an earlier set-up may have cleared those bits.
    const u32 orig = hw->mac.orig_link_settings_stored ? hw->mac.orig_autoc : current;
    const u32 lms = prax_autoc_lms(current);
    u32 autoc = current;
    if (prax_lms_backplane(lms)) {
        // The three support bits are rebuilt from the request. KX4 and KR return if the baseline
        // had them, and KR stays off while smart_speed_active is set, which is how smartspeed
        // falls back to the slower layers.
        autoc &= ~(PRAX_AUTOC_KX4_SUPP | PRAX_AUTOC_KX_SUPP | PRAX_AUTOC_KR_SUPP);
        if (speed & PRAX_SPEED_10G_FULL) {
            autoc |= orig & PRAX_AUTOC_KX4_SUPP;
            if (!hw->phy.smart_speed_active) autoc |= orig & PRAX_AUTOC_KR_SUPP;
        }
        if (speed & PRAX_SPEED_1G_FULL) autoc |= PRAX_AUTOC_KX_SUPP;
    } else if ((autoc2 & PRAX_AUTOC2_10G_SERIAL_SELECT) == 0x20000) {
        // The direct switches below need exactly one requested speed. From a 1 Gb/s mode a request
        // for 10 Gb/s selects the serial mode; a request for both speeds leaves the mode alone.
        if ((lms == LMS_1G_NO_AN || lms == LMS_1G_AN) && (current & PRAX_AUTOC_1G_PMA_PMD) == 0 &&
            speed == PRAX_SPEED_10G_FULL) {
            autoc = (current & ~PRAX_AUTOC_LMS_MASK) | PRAX_AUTOC_LMS_10G_SERIAL;
        } else if (lms == LMS_10G_SERIAL && (current & PRAX_AUTOC_1G_PMA_PMD) == 0 && speed == PRAX_SPEED_1G_FULL) {
            // Clearing the field selects mode 0, 1 Gb/s without auto-negotiation. Mode 2 is put in
            // when negotiation is available or the PHY type requires it.
            autoc = current & ~PRAX_AUTOC_LMS_MASK;
            if (autoneg || hw->phy.type == prax_phy_qsfp_velok) autoc |= LMS_1G_AN << PRAX_AUTOC_LMS_SHIFT;
        } else {
            return PRAX_SUCCESS;
        }
    } else {
        return PRAX_SUCCESS;
    }
    if (autoc == current) return PRAX_SUCCESS;
    // FALSE means that no semaphore is held yet, so the write takes one itself when the firmware
    // shares the register.
    status = hw->mac.ops.prot_autoc_write(hw, autoc, FALSE);
    if (status != PRAX_SUCCESS) return status;
    // The mode test uses lms from before the write, which is still valid because the backplane
    // branch does not alter the mode field. An incomplete negotiation is reported after the same
    // 50 ms delay as a success.
    if (autoneg_wait_to_complete && prax_lms_backplane(lms) && !prax_wait_kx_an(hw)) {
        status = PRAX_FAIL_AUTONEG_INCOMPLETE;
        PRAX_DEBUGOUT("%s: Autoneg did not complete.\n");
    }
    msec_delay(50);
    return status;
}

// Tries the advertised speeds three times, then once without KR, and finally restores KR if that
// did not help either. A link that stays down is not an error: the function then returns the
// status of the last set-up.
s32 prax_setup_mac_link_smartspeed(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_smartspeed");
    // Read before the first attempt, since the attempts may rewrite the support bits that the
    // fallback test needs.
    const u32 autoc_reg = PRAX_READ_REG(hw, PRAX_AUTOC);
    hw->phy.autoneg_advertised = speed & (PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL);
    hw->phy.smart_speed_active = FALSE;
    prax_link_speed link_speed = 0;
    BOOLEAN link_up = FALSE;
    s32 status = PRAX_SUCCESS;

    // One set-up followed by `checks` link checks, 100 ms apart; true when the link came up.
    auto attempt = [&](u32 checks) -> bool {
        // Clearing KR happens inside this call by way of smart_speed_active. When attempt returns
        // false, status tells the two cases apart: success means the link is merely down, anything
        // else is an error to pass on.
        status = prax_setup_mac_link_m402(hw, speed, autoneg_wait_to_complete);
        if (status != PRAX_SUCCESS) return false;
        for (u32 i = 0; i < checks; ++i) {
            msec_delay(100);
            status = prax_check_link(hw, &link_speed, &link_up, FALSE);
            if (status != PRAX_SUCCESS) return false;
            if (link_up) return true;
        }
        return false;
    };

    // Five checks at 100 ms give each attempt half a second, on top of the time the set-up itself
    // takes.
    for (u32 j = 0; j < 3; ++j) {
        if (attempt(5)) goto out;
        if (status != PRAX_SUCCESS) return status;
    }
    // Falling back makes sense when KR was advertised and KX4 or KX is there to replace it.
    // Otherwise the function stops here with the link down.
    if ((autoc_reg & PRAX_AUTOC_KR_SUPP) == 0 || (autoc_reg & (PRAX_AUTOC_KX4_SUPP | PRAX_AUTOC_KX_SUPP)) == 0)
        return PRAX_SUCCESS;
    hw->phy.smart_speed_active = TRUE;
    if (attempt(6)) goto out;
    if (status != PRAX_SUCCESS) return status;
    // The fallback did not bring up a link, so the flag is cleared and a last set-up advertises KR
    // again.
    hw->phy.smart_speed_active = FALSE;
    return prax_setup_mac_link_m402(hw, speed, autoneg_wait_to_complete);

out:
    if (link_up && link_speed == PRAX_SPEED_1G_FULL)
        PRAX_DEBUGOUT("%s: Smartspeed has downgraded the link speed from the maximum advertised\n");
    return status;
}

// Restarts the link logic by changing the mode and changing it back. AUTOC and AUTOC2 are
// rewritten here, so when the firmware shares these registers the caller must hold the MAC
// semaphore.
s32 prax_reset_pipeline_m402(struct prax_hw *hw) {
    const u32 autoc2 = PRAX_READ_REG(hw, PRAX_AUTOC2);
    // A link that is disabled could not leave its idle state, and the poll below would time out.
    if (autoc2 & PRAX_AUTOC2_LINK_DISABLE_MASK) {
        PRAX_WRITE_REG(hw, PRAX_AUTOC2, autoc2 & ~PRAX_AUTOC2_LINK_DISABLE_MASK);
        PRAX_WRITE_FLUSH(hw);
    }
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC) | PRAX_AUTOC_AN_RESTART;
    // Bit 0x8000 is flipped for the first write and restored by the second. An AUTOC of 0x6000 is
    // written as 0xF000 and then as 0x7000, both with the restart bit.
    PRAX_WRITE_REG(hw, PRAX_AUTOC, autoc ^ 0x8000);
    s32 status = PRAX_FAIL_RESET;
    // Up to ten polls at 4 ms wait for a nonzero negotiation state, 40 ms in total.
    for (u32 i = 0; i < 10; ++i) {
        msec_delay(4);
        if (PRAX_READ_REG(hw, PRAX_ANLP1) & PRAX_ANLP1_AN_STATE_MASK) {
            status = PRAX_SUCCESS;
            break;
        }
    }
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: auto negotiation not completed\n");
    // The intended value is written back after a time-out as well; otherwise the port would stay
    // in the flipped mode.
    PRAX_WRITE_REG(hw, PRAX_AUTOC, autoc);
    PRAX_WRITE_FLUSH(hw);
    return status;
}

s32 prax_start_mac_link_m402(struct prax_hw *hw, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_start_mac_link_m402");
    // The semaphore is taken if the firmware manages the link too. Failing to get it ends the call
    // before AUTOC is touched, while the result of the pipeline reset itself is dropped.
    if (prax_verify_lesm_fw_enabled_m402(hw)) {
        const s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        if (status != PRAX_SUCCESS) return status;
        (void)prax_reset_pipeline_m402(hw);
        prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
    } else {
        (void)prax_reset_pipeline_m402(hw);
    }
    // The mode is read again after the reset. Other than backplane modes have nothing to wait for
    // here.
    if (autoneg_wait_to_complete && prax_lms_backplane(prax_autoc_lms(PRAX_READ_REG(hw, PRAX_AUTOC))) &&
        !prax_wait_kx_an(hw)) {
        PRAX_DEBUGOUT("%s: Autoneg did not complete.\n");
        msec_delay(50);
        return PRAX_FAIL_AUTONEG_INCOMPLETE;
    }
    msec_delay(50);
    return PRAX_SUCCESS;
}

// The PHY is set up before the MAC link is restarted. The caller gets the PHY's status, and the
// restart result is dropped.
s32 prax_setup_copper_link_m402(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_copper_link_m402");
    const s32 status = hw->phy.ops.setup_link_speed != nullptr
                           ? hw->phy.ops.setup_link_speed(hw, speed, autoneg_wait_to_complete)
                           : PRAX_OPERATION_ABSENT;
    (void)prax_start_mac_link_m402(hw, autoneg_wait_to_complete);
    return status;
}

// ---- Firmware-protected link control ------------------------------------------------------------------------------------

BOOLEAN prax_verify_lesm_fw_enabled_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_verify_lesm_fw_enabled_m402");
    u16 fw_offset = 0, fw_lesm_param_offset = 0, fw_lesm_state = 0;
    if (hw->eeprom.ops.read == nullptr) return FALSE;
    if (hw->eeprom.ops.read(hw, PRAX_FW_PTR, &fw_offset) != PRAX_SUCCESS) return FALSE;
    if (fw_offset == 0 || fw_offset == 0xFFFF) return FALSE;
    if (hw->eeprom.ops.read(hw, static_cast<u16>(fw_offset + 2), &fw_lesm_param_offset) != PRAX_SUCCESS) return FALSE;
    if (fw_lesm_param_offset == 0 || fw_lesm_param_offset == 0xFFFF) return FALSE;
    if (hw->eeprom.ops.read(hw, static_cast<u16>(fw_lesm_param_offset + 1), &fw_lesm_state) != PRAX_SUCCESS)
        return FALSE;
    return (fw_lesm_state & 0x8000) != 0;
}

// Reads AUTOC and may return with the MAC semaphore held. The caller must pass *locked on to
// prot_autoc_write_m402, which releases it. On failure nothing is held and *reg_val is not
// written.
s32 prot_autoc_read_m402(struct prax_hw *hw, BOOLEAN *locked, u32 *reg_val) {
    *locked = FALSE;
    if (prax_verify_lesm_fw_enabled_m402(hw)) {
        if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
        *locked = TRUE;
    }
    *reg_val = PRAX_READ_REG(hw, PRAX_AUTOC);
    return PRAX_SUCCESS;
}

// Completes a read-modify-write begun by prot_autoc_read_m402, or does a separate write when
// locked is FALSE. A blocked write returns success, so that status does not prove the register
// changed.
s32 prot_autoc_write_m402(struct prax_hw *hw, u32 autoc, BOOLEAN locked) {
    bool held = locked != 0;
    // A write the manageability veto holds back still gives back the semaphore its read took.
    if (prax_check_reset_blocked(hw)) {
        if (held) prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        return PRAX_SUCCESS;
    }
    // With locked TRUE the semaphore must not be requested again, because it is already held from
    // the read.
    if (!held && prax_verify_lesm_fw_enabled_m402(hw)) {
        if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
        held = true;
    }
    PRAX_WRITE_REG(hw, PRAX_AUTOC, autoc);
    // The new value takes effect through the pipeline reset, which reads AUTOC back. It therefore
    // belongs after the write and under the same semaphore.
    const s32 status = prax_reset_pipeline_m402(hw);
    if (held) prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
    return status;
}

// Checks the firmware version on fiber ports; other media pass without a read. The search goes
// from the firmware pointer to the word at +4, and from there to the version at +7. A version of 6
// passes and 5 does not, and a blank pointer counts as a failure.
s32 prax_verify_fw_version_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_verify_fw_version_m402");
    if (prax_get_media_type(hw) != prax_media_type_fiber) return PRAX_SUCCESS;
    u16 fw_offset = 0, fw_ptp_cfg_offset = 0, fw_version = 0;
    if (hw->eeprom.ops.read(hw, PRAX_FW_PTR, &fw_offset) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", PRAX_FW_PTR);
        return PRAX_FAIL_NVM_VERSION;
    }
    if (fw_offset == 0 || fw_offset == 0xFFFF) return PRAX_FAIL_NVM_VERSION;
    if (hw->eeprom.ops.read(hw, static_cast<u16>(fw_offset + 4), &fw_ptp_cfg_offset) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", fw_offset + 4);
        return PRAX_FAIL_NVM_VERSION;
    }
    if (fw_ptp_cfg_offset == 0 || fw_ptp_cfg_offset == 0xFFFF) return PRAX_FAIL_NVM_VERSION;
    if (hw->eeprom.ops.read(hw, static_cast<u16>(fw_ptp_cfg_offset + 7), &fw_version) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", fw_ptp_cfg_offset + 7);
        return PRAX_FAIL_NVM_VERSION;
    }
    return fw_version > 0x5 ? PRAX_SUCCESS : PRAX_FAIL_NVM_VERSION;
}

// ---- SFP modules ------------------------------------------------------------------------------------------------------------

s32 prax_setup_sfp_modules_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_sfp_modules_m402");
    if (hw->phy.sfp_type == prax_sfp_type_unknown) return PRAX_SUCCESS;
    // The module may have changed the PHY state, so the link operations are chosen again before it
    // is programmed.
    prax_init_mac_link_ops_m402(hw);
    hw->phy.ops.reset = nullptr;
    u16 list_offset = 0, data_offset = 0;
    s32 status = prax_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset);
    // A module without a sequence needs no programming and counts as set up.
    if (status == PRAX_FAIL_MODULE_NO_INIT_SEQUENCE) return PRAX_SUCCESS;
    if (status != PRAX_SUCCESS) return status;
    // Held for the whole sequence, so that the firmware cannot access the core registers between
    // two of its writes. Both ways out of the loop release it.
    if (prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    for (;;) {
        // The increment comes first, so the word at data_offset itself is skipped: with 0x0300 the
        // first value is read from 0x0301. The sequence ends at 0xFFFF, which is not written.
        ++data_offset;
        u16 data_value = 0;
        if (hw->eeprom.ops.read(hw, data_offset, &data_value) != PRAX_SUCCESS) {
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
            msec_delay(hw->eeprom.semaphore_delay);
            PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", data_offset);
            return PRAX_FAIL_PHY;
        }
        if (data_value == 0xFFFF) break;
        PRAX_WRITE_REG(hw, PRAX_CORECTL, data_value);
        PRAX_WRITE_FLUSH(hw);
    }
    prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
    msec_delay(hw->eeprom.semaphore_delay);
    // The semaphore was released above because this call is made with locked FALSE and may take it
    // for itself.
    status = hw->mac.ops.prot_autoc_write(hw, hw->mac.orig_autoc | PRAX_AUTOC_LMS_10G_SERIAL, FALSE);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: sfp module setup not complete\n");
        return PRAX_FAIL_MODULE_SET_UP_INCOMPLETE;
    }
    return PRAX_SUCCESS;
}

// ---- Laser and rate select -----------------------------------------------------------------------------------------------

void prax_disable_tx_laser_multispeed_fiber(struct prax_hw *hw) {
    // While management blocks resets, the laser stays on, since the firmware may be using the
    // link.
    if (prax_check_reset_blocked(hw)) return;
    // SDP3 high switches the laser off and low switches it on.
    PRAX_WRITE_REG(hw, PRAX_ESDP, PRAX_READ_REG(hw, PRAX_ESDP) | PRAX_ESDP_SDP3);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(100);
}

void prax_enable_tx_laser_multispeed_fiber(struct prax_hw *hw) {
    PRAX_WRITE_REG(hw, PRAX_ESDP, PRAX_READ_REG(hw, PRAX_ESDP) & ~PRAX_ESDP_SDP3);
    PRAX_WRITE_FLUSH(hw);
    // Switching on waits 100 ms, much longer than the 100 µs after switching off, to give the
    // laser and the link partner time.
    msec_delay(100);
}

void prax_flap_tx_laser_multispeed_fiber(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_flap_tx_laser_multispeed_fiber");
    if (prax_check_reset_blocked(hw)) return;
    // One flap is allowed for each time autotry_restart is armed. Clearing the flag keeps repeated
    // set-ups from interrupting the link again.
    if (hw->mac.autotry_restart) {
        prax_disable_tx_laser_multispeed_fiber(hw);
        prax_enable_tx_laser_multispeed_fiber(hw);
        hw->mac.autotry_restart = FALSE;
    }
}

// Drives SDP5 as an output, high for 10 Gb/s and low for 1 Gb/s. For other speeds, including a
// combination of both, the register stays unchanged.
void prax_set_hard_rate_select_speed(struct prax_hw *hw, prax_link_speed speed) {
    u32 esdp = PRAX_READ_REG(hw, PRAX_ESDP);
    switch (speed) {
    case PRAX_SPEED_10G_FULL:
        esdp |= PRAX_ESDP_SDP5_DIR | PRAX_ESDP_SDP5;
        break;
    case PRAX_SPEED_1G_FULL:
        esdp |= PRAX_ESDP_SDP5_DIR;
        esdp &= ~PRAX_ESDP_SDP5;
        break;
    default:
        PRAX_DEBUGOUT("%s: Invalid fixed module speed\n");
        return;
    }
    PRAX_WRITE_REG(hw, PRAX_ESDP, esdp);
    PRAX_WRITE_FLUSH(hw);
}

void prax_stop_mac_link_on_d3_m402(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_stop_mac_link_on_d3_m402");
    // Preset to 0, so a failed EEPROM read leaves the link enabled.
    u16 word = 0;
    (void)prax_read_eeprom(hw, 1, &word);
    // The link is disabled on power-down when nothing needs it: no management, no wake-up, and bit
    // 0x2 set in the EEPROM word. prax_reset_hw_m402 and prax_reset_pipeline_m402 clear the field
    // again.
    if (!prax_mng_present(hw) && !hw->wol_enabled && (word & 0x2))
        PRAX_WRITE_REG(hw, PRAX_AUTOC2, PRAX_READ_REG(hw, PRAX_AUTOC2) | PRAX_AUTOC2_LINK_DISABLE_ON_D3);
}

// ---- Analog registers, QSFP I2C bus, receive DMA ---------------------------------------------------------------------------

s32 prax_read_analog_reg8_m402(struct prax_hw *hw, u32 reg, u8 *val) {
    PRAX_DEBUGFUNC("prax_read_analog_reg8_m402");
    if (reg > PRAX_ANALOG_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    // The flag marks a request to read, whatever its name suggests; the write function below
    // leaves it out. Reading register 0x24 writes 0x12400, and the result is picked up from the
    // same register after 10 µs.
    PRAX_WRITE_REG(hw, PRAX_CORECTL, reg << 8 | PRAX_CORECTL_WRITE_CMD);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(10);
    *val = static_cast<u8>(PRAX_READ_REG(hw, PRAX_CORECTL));
    return PRAX_SUCCESS;
}

s32 prax_write_analog_reg8_m402(struct prax_hw *hw, u32 reg, u8 val) {
    PRAX_DEBUGFUNC("prax_write_analog_reg8_m402");
    if (reg > PRAX_ANALOG_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    // The value is in the low byte and the register number above it: writing 0x0F to register 0x24
    // gives 0x240F.
    PRAX_WRITE_REG(hw, PRAX_CORECTL, val | reg << 8);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(10);
    return PRAX_SUCCESS;
}

namespace {

// Runs `transfer` with the QSFP shared I2C bus granted by the management controller.
template <typename Transfer>
s32 prax_qsfp_bus(struct prax_hw *hw, const char *name, Transfer transfer) {
    // On a bus that is not shared, the transfer runs without a request.
    if (!hw->phy.qsfp_shared_i2c_bus) return transfer();
    // Raising SDP0 requests the bus, and SDP1 shows the grant. The loop allows 200 polls at 5 ms,
    // about one second.
    PRAX_WRITE_REG(hw, PRAX_ESDP, PRAX_READ_REG(hw, PRAX_ESDP) | PRAX_ESDP_SDP0);
    PRAX_WRITE_FLUSH(hw);
    bool granted = false;
    for (u32 i = 0; i < 200; ++i) {
        if (PRAX_READ_REG(hw, PRAX_ESDP) & PRAX_ESDP_SDP1) {
            granted = true;
            break;
        }
        msec_delay(5);
    }
    // This is the result if no grant arrives, in which case the transfer is not run.
    s32 status = PRAX_FAIL_I2C;
    if (granted) status = transfer();
    else VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: Driver can't access resource, acquiring I2C bus timeout.\n", name);
    // The request is withdrawn after a time-out too, so that a late grant does not leave the bus
    // reserved.
    PRAX_WRITE_REG(hw, PRAX_ESDP, PRAX_READ_REG(hw, PRAX_ESDP) & ~PRAX_ESDP_SDP0);
    PRAX_WRITE_FLUSH(hw);
    return status;
}

}  // namespace

// The bus is requested and returned for a single byte, so another user can get in between two
// bytes of a longer read.
s32 prax_read_i2c_byte_m402(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    PRAX_DEBUGFUNC("prax_read_i2c_byte_m402");
    return prax_qsfp_bus(hw, "prax_read_i2c_byte_m402",
                         [&] { return prax_read_i2c_byte_generic(hw, byte_offset, dev_addr, data); });
}

s32 prax_write_i2c_byte_m402(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    PRAX_DEBUGFUNC("prax_write_i2c_byte_m402");
    return prax_qsfp_bus(hw, "prax_write_i2c_byte_m402",
                         [&] { return prax_write_i2c_byte_generic(hw, byte_offset, dev_addr, data); });
}

// The security receive path is stopped while the receiver is switched and started again
// afterwards, so no packet is in it during the change. Bit 0 of regval selects on or off; its
// other bits are ignored, unlike in prax_enable_rx_dma_m401, which writes the whole value.
s32 prax_enable_rx_dma_m402(struct prax_hw *hw, u32 regval) {
    PRAX_DEBUGFUNC("prax_enable_rx_dma_m402");
    (void)prax_disable_sec_rx_path(hw);
    if (regval & 0x1) prax_enable_rx(hw);
    else prax_disable_rx(hw);
    (void)prax_enable_sec_rx_path(hw);
    return PRAX_SUCCESS;
}
