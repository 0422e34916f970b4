// Set-up and MAC operations of the m115 family (MAC types 26 to 30, the M144 quad-port adapter among them).
#include <cstring>
#include <initializer_list>

#include "zuvo_osdep.h"

namespace {

// Link mode values are compared with, and written to, the CTRL_EXT field after it is shifted down
// to bit 0.
constexpr u32 LINK_MODE_COPPER = 0;
constexpr u32 LINK_MODE_1000BASE_KX = 1;
constexpr u32 LINK_MODE_SGMII = 2;
constexpr u32 PCS_LSTAT = 0x0420C;
constexpr u32 PCS_LSTS_LINK_OK = 0x1, PCS_LSTS_SPEED_100 = 0x2, PCS_LSTS_SPEED_1000 = 0x4, PCS_LSTS_FDX = 0x8;
constexpr u32 PCS_CFG0 = 0x04200, PCS_CFG_PCS_EN = 0x8;
constexpr u32 CTRL_EXT_SDP3_DATA = 0x80;
constexpr u32 CFG_DONE_POLLS = 100;
constexpr u32 VFTA_ENTRIES = 128;
// Writing and clearing the filter table share this repeat count, so both treat a word alike.
constexpr u32 VFTA_WRITES = 10;

}  // namespace

void zuvo_init_function_pointers_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m115");
    // Only the four init_params hooks are installed here. The MAC table is filled when
    // zuvo_init_mac_params_m115 runs, so its other entries must not be relied on before that.
    hw->mac.ops.init_params = zuvo_init_mac_params_m115;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m115;
    hw->phy.ops.init_params = zuvo_init_phy_params_m115;
    hw->mbx.ops.init_params = zuvo_init_mbx_params_pf;
}

namespace {

constexpr u32 LINK_MODE_SERDES = 3;
constexpr u32 CTRL_EXT_I2C_ENABLE = 0x02000000;
constexpr u32 SFP_TRIES = 3;
constexpr u32 SFP_RETRY_MS = 100;
constexpr u16 SFP_IDENTIFIER = 0, SFP_ETH_COMPLIANCE = 6;
constexpr u8 SFP_ID_SOLDERED = 2, SFP_ID_SFP = 3;
constexpr u8 SFP_1000BASE_SX = 0x1, SFP_1000BASE_LX = 0x2, SFP_1000BASE_T = 0x8, SFP_100BASE_FX = 0x20;

u8 eth_flags_byte(const struct sfp_zuvo_flags &flags) {
    u8 byte = 0;
    // Copying the byte out lets the flags be tested with the same masks as the raw compliance
    // byte, without depending on the layout of the structure. zuvo_set_sfp_media_type_m115 stores
    // it the same way.
    std::memcpy(&byte, &flags, 1);
    return byte;
}

void set_link_mode(struct zuvo_hw *hw, u32 mode) {
    const u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    // Other bits of the register are kept. The mode is shifted without masking, so it must fit the
    // field or it would spill into neighbouring bits.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT,
                   (ctrl_ext & ~ZUVO_CTRL_EXT_LINK_MODE_MASK) | (mode << ZUVO_CTRL_EXT_LINK_MODE_SHIFT));
}

}  // namespace

// Identifies the module in the SFP cage: its identifier and Ethernet compliance codes decide the medium.
s32 zuvo_set_sfp_media_type_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_sfp_media_type_m115");
    struct zuvo_dev_spec_m115 &m115 = hw->dev_spec._m115;
    // This copy has SDP3 cleared but does not include the I2C enable added in the next write.
    // Writing it back at the end therefore undoes that enable and leaves SDP3 low.
    const u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~CTRL_EXT_SDP3_DATA;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext | CTRL_EXT_I2C_ENABLE);
    // The I2C enable must have reached the device before the first module read.
    ZUVO_WRITE_FLUSH(hw);

    s32 ret = ZUVO_STATUS_SUCCESS;
    u8 identifier = 0, compliance = 0;
    bool read = false;
    // Retries cover the identifier read: up to three attempts with 100 ms after each failure, so
    // an empty cage costs about 300 ms. Once it succeeds, the compliance byte is tried a single
    // time and the loop ends either way.
    for (u32 attempt = 0; attempt < SFP_TRIES && !read; ++attempt) {
        ret = zuvo_read_sfp_data_byte(hw, SFP_IDENTIFIER, &identifier);
        if (ret != ZUVO_STATUS_SUCCESS) {
            msec_delay(SFP_RETRY_MS);
            continue;
        }
        ret = zuvo_read_sfp_data_byte(hw, SFP_ETH_COMPLIANCE, &compliance);
        read = ret == ZUVO_STATUS_SUCCESS;
        // Kept in raw form because zuvo_get_media_type_m115 looks at the 100BASE-FX bit after this
        // function returns.
        if (read) std::memcpy(&m115.eth_flags, &compliance, 1);
        break;
    }
    if (read) {
        // Starts as unknown, which is what remains for a foreign identifier or an unrecognised
        // compliance code, although the return value is still success. If the reads failed, the
        // medium is not touched at all.
        hw->phy.media_type = zuvo_media_type_unknown;
        if (identifier == SFP_ID_SOLDERED || identifier == SFP_ID_SFP) {
            m115.module_plugged = true;
            // Order decides when several bits are set. A compliance byte of 0x21 has both SX and
            // FX; the SX test comes first, so the port becomes serdes without SGMII.
            if (compliance & (SFP_1000BASE_SX | SFP_1000BASE_LX)) {
                hw->phy.media_type = zuvo_media_type_internal_serdes;
            } else if (compliance & SFP_100BASE_FX) {
                m115.sgmii_active = true;
                hw->phy.media_type = zuvo_media_type_internal_serdes;
            } else if (compliance & SFP_1000BASE_T) {
                m115.sgmii_active = true;
                hw->phy.media_type = zuvo_media_type_copper;
            } else {
                DEBUGOUT("%s: PHY module has not been recognized\n");
            }
        }
    }
    // Reached on success and on failure alike, so the added I2C enable never outlives this
    // function.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext);
    return ret;
}

// Media from the link mode; SerDes ports and SGMII ports whose PHY is not on MDIO ask the SFP module.
s32 zuvo_get_media_type_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_media_type_m115");
    struct zuvo_dev_spec_m115 &m115 = hw->dev_spec._m115;
    // Both flags describe the module found by this call, so leftovers from an earlier one are
    // dropped first.
    m115.module_plugged = false;
    m115.sgmii_active = false;
    const u32 link_mode =
        (ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ZUVO_CTRL_EXT_LINK_MODE_MASK) >> ZUVO_CTRL_EXT_LINK_MODE_SHIFT;
    if (link_mode == LINK_MODE_COPPER) {
        hw->phy.media_type = zuvo_media_type_copper;
        return ZUVO_STATUS_SUCCESS;
    }
    if (link_mode == LINK_MODE_1000BASE_KX) {
        hw->phy.media_type = zuvo_media_type_internal_serdes;
        return ZUVO_STATUS_SUCCESS;
    }
    // An SGMII port with its PHY on MDIO is plain copper and needs no module. Other SGMII ports
    // carry on to the module read.
    if (link_mode == LINK_MODE_SGMII && zuvo_sgmii_uses_mdio_m115(hw)) {
        hw->phy.media_type = zuvo_media_type_copper;
        m115.sgmii_active = true;
        return ZUVO_STATUS_SUCCESS;
    }
    const s32 ret = zuvo_set_sfp_media_type_m115(hw);
    // Success alone is not enough: an unrecognised module also returns success, but with an
    // unknown medium, and must take the fallback below.
    if (ret == ZUVO_STATUS_SUCCESS && hw->phy.media_type != zuvo_media_type_unknown) {
        // 100BASE-FX keeps the link mode found in the register, with the SGMII flag and serdes
        // medium already set by the module read.
        if (eth_flags_byte(m115.eth_flags) & SFP_100BASE_FX) return ZUVO_STATUS_SUCCESS;
        // The hardware link mode is rewritten to match the module, so a port configured as serdes
        // switches to SGMII when a copper module is plugged in.
        set_link_mode(hw, hw->phy.media_type == zuvo_media_type_copper ? LINK_MODE_SGMII : LINK_MODE_SERDES);
        return ZUVO_STATUS_SUCCESS;
    }
    // Fallback when the module gave no answer: the medium follows the link mode, copper for SGMII
    // and serdes otherwise. Any read error is still passed to the caller.
    hw->phy.media_type = zuvo_media_type_internal_serdes;
    if (link_mode == LINK_MODE_SGMII) {
        hw->phy.media_type = zuvo_media_type_copper;
        m115.sgmii_active = true;
    }
    return ret;
}

// The medium is detected before anything else is set. Its return value can be ignored because
// zuvo_get_media_type_m115 leaves a usable medium on every path, including failed module reads.
s32 zuvo_init_mac_params_m115(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    struct zuvo_dev_spec_m115 &m115 = hw->dev_spec._m115;
    DEBUGFUNC("zuvo_init_mac_params_m115");

    (void)zuvo_get_media_type_m115(hw);

    mac.mta_reg_count = 128;
    // The receive address table grows with the type: 16, 24 or 32 entries. A type not named here
    // gets 16.
    switch (mac.type) {
    case zuvo_m115: mac.rar_entry_count = 16; break;
    case zuvo_m116:
    case zuvo_m120: mac.rar_entry_count = 24; break;
    case zuvo_m144:
    case zuvo_m145: mac.rar_entry_count = 32; break;
    default: mac.rar_entry_count = 16; break;
    }
    mac.uta_reg_count = mac.type == zuvo_m115 ? 0 : 128;
    // Comparisons such as this one depend on the order of the MAC type enumerators, so a new type
    // must be placed in the enum with care.
    if (mac.type > zuvo_m120) m115.eee_disable = false;
    if (mac.type > zuvo_m145) m115.clear_semaphore_once = true;
    mac.asf_firmware_present = true;
    mac.has_fwsm = true;
    // True when at least one of bits 1 to 3 of FWSM is set.
    mac.arc_subsystem_valid = (ZUVO_READ_REG(hw, ZUVO_FWSM) & 0xE) != 0;

    mac.ops.get_bus_info = zuvo_get_bus_info_pcie_generic;
    zuvo_init_link_ops_m115(hw);
    mac.ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m115;
    mac.ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    // These two types need the repeated filter table writes, so both the write and the clear
    // function are replaced together.
    const bool m144_vfta = mac.type == zuvo_m144 || mac.type == zuvo_m145;
    mac.ops.write_vfta = m144_vfta ? zuvo_write_vfta_m144 : zuvo_write_vfta_generic;
    mac.ops.clear_vfta = m144_vfta ? zuvo_clear_vfta_m144 : zuvo_clear_vfta_generic;
    mac.ops.id_led_init = zuvo_id_led_init_generic;
    mac.ops.blink_led = zuvo_blink_led_generic;
    mac.ops.setup_led = zuvo_setup_led_generic;
    mac.ops.cleanup_led = zuvo_cleanup_led_generic;
    mac.ops.led_on = zuvo_led_on_generic;
    mac.ops.led_off = zuvo_led_off_generic;
    mac.ops.get_thermal_sensor_data = zuvo_get_thermal_sensor_data_generic;
    mac.ops.init_thermal_sensor_thresh = zuvo_init_thermal_sensor_thresh_generic;
    mac.ops.check_mng_mode = zuvo_check_mng_mode_generic;
    // Selects three functions at once: both semaphore operations and the hardware initialisation.
    // Acquire and release must come from the same variant to match.
    const bool m141 = mac.type == zuvo_m141 || mac.type == zuvo_m142;
    mac.ops.acquire_swfw_sync = m141 ? zuvo_acquire_swfw_sync_m141 : zuvo_acquire_swfw_sync_m115;
    mac.ops.release_swfw_sync = m141 ? zuvo_release_swfw_sync_m141 : zuvo_release_swfw_sync_m115;
    // ---- resets and hardware initialisation (zuvo_m115_reset.cpp)
    mac.ops.reset_hw = mac.type <= zuvo_m116 ? zuvo_reset_hw_m115 : zuvo_reset_hw_m120;
    mac.ops.init_hw = m141 ? zuvo_init_hw_m141 : zuvo_init_hw_m115;
    mac.ops.read_mac_addr = zuvo_read_mac_addr_m115;
    // ---- end of resets and hardware initialisation

    mac.ops.set_lan_id(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_pcie_completion_timeout(struct zuvo_hw *hw) {
    u32 gcr = ZUVO_READ_REG(hw, ZUVO_GCR);
    // A timeout is filled in just when bits 12 to 15 are zero and bit 18 is clear, so an existing
    // setting is respected. Bit 16 is cleared in every case: 0x10000 becomes 0x1000.
    if ((gcr & 0xF000) == 0 && (gcr & 0x40000) == 0) gcr |= 0x1000;
    gcr &= ~0x10000u;
    ZUVO_WRITE_REG(hw, ZUVO_GCR, gcr);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Link state of the PCS ---------------------------------------------------------------------------

s32 zuvo_get_pcs_speed_and_duplex_m115(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_pcs_speed_and_duplex_m115");
    const u32 pcs = ZUVO_READ_REG(hw, PCS_LSTAT);
    // No link is not an error. Callers have to look at serdes_has_link or a speed of 0, since the
    // return value is success in both cases.
    if ((pcs & PCS_LSTS_LINK_OK) == 0) {
        hw->mac.serdes_has_link = false;
        *speed = 0;
        *duplex = 0;
        return ZUVO_STATUS_SUCCESS;
    }
    // The 1000 bit takes precedence over the 100 bit, and 10 is reported when neither is set.
    // Duplex is 2 for full and 1 for half.
    hw->mac.serdes_has_link = true;
    *speed = (pcs & PCS_LSTS_SPEED_1000) ? 1000 : (pcs & PCS_LSTS_SPEED_100) ? 100 : 10;
    *duplex = (pcs & PCS_LSTS_FDX) ? 2 : 1;
    // The PCS bits read above have no value for 2500, so on this type STATUS bits 12 and 13 are
    // consulted as well. A field value of 1 overrides both results.
    if (hw->mac.type == zuvo_m145 && ((ZUVO_READ_REG(hw, ZUVO_STATUS) >> 12) & 0x3) == 1) {
        *speed = 2500;
        *duplex = 2;
        DEBUGOUT("%s: 2500 Mbs, ");
        DEBUGOUT("%s: Full Duplex\n");
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_link_up_info_m115(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_link_up_info_m115");
    // Copper ports get their speed from the generic copper function; all other media use the PCS
    // status, which also updates serdes_has_link.
    if (hw->phy.media_type == zuvo_media_type_copper) return zuvo_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    return zuvo_get_pcs_speed_and_duplex_m115(hw, speed, duplex);
}

// ---- Smaller operations -------------------------------------------------------------------------------

void zuvo_power_up_serdes_link_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_up_serdes_link_m115");
    // Copper ports without SGMII do not use the PCS, so they are left alone.
    if (hw->phy.media_type != zuvo_media_type_internal_serdes && !hw->dev_spec._m115.sgmii_active) return;
    ZUVO_WRITE_REG(hw, PCS_CFG0, ZUVO_READ_REG(hw, PCS_CFG0) | PCS_CFG_PCS_EN);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~CTRL_EXT_SDP3_DATA);
    // Flushed first so that the 1 ms pause starts once the PCS enable and the SDP3 change have
    // reached the device.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
}

void zuvo_config_collision_dist_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_config_collision_dist_m115");
    u32 tctl_ext = ZUVO_READ_REG(hw, ZUVO_TCTL_EXT);
    // Replaces the ten-bit field at bits 10 to 19 with 63, which is 0xFC00 in place, and keeps the
    // rest of the register.
    tctl_ext = (tctl_ext & ~0x000FFC00u) | (0x3Fu << 10);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL_EXT, tctl_ext);
    ZUVO_WRITE_FLUSH(hw);
}

void zuvo_clear_hw_cntrs_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m115");
    zuvo_clear_hw_cntrs_base_generic(hw);
    // The values are discarded because reading is what clears the counters. This range covers six
    // registers, 0x405C to 0x4070 inclusive.
    for (u32 reg = 0x405C; reg <= 0x4070; reg += 4) (void)ZUVO_READ_REG(hw, reg);
    for (u32 reg = 0x40D8; reg <= 0x40EC; reg += 4) (void)ZUVO_READ_REG(hw, reg);
    for (u32 reg : {0x4004u, 0x400Cu, 0x4034u, 0x403Cu, 0x40F8u, 0x40FCu, 0x40B4u, 0x40B8u, 0x40BCu})
        (void)ZUVO_READ_REG(hw, reg);
    for (u32 reg = 0x4100; reg <= 0x4124; reg += 4) {
        // 0x4114 lies inside the range but is deliberately not read.
        if (reg != 0x4114) (void)ZUVO_READ_REG(hw, reg);
    }
    (void)ZUVO_READ_REG(hw, 0x402C);
    for (u32 reg = 0x4128; reg <= 0x4138; reg += 4) (void)ZUVO_READ_REG(hw, reg);
    // This register is read just for ports that use the PCS, the same condition as in
    // zuvo_power_up_serdes_link_m115.
    if (hw->phy.media_type == zuvo_media_type_internal_serdes || hw->dev_spec._m115.sgmii_active)
        (void)ZUVO_READ_REG(hw, 0x4228);
}

void zuvo_write_vfta_m144(struct zuvo_hw *hw, u32 offset, u32 value) {
    DEBUGFUNC("zuvo_write_vfta_m144");
    // Every repetition writes the same value to the same word, and one flush at the end pushes
    // them all out.
    for (u32 i = 0; i < VFTA_WRITES; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset, value);
    ZUVO_WRITE_FLUSH(hw);
}

void zuvo_clear_vfta_m144(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_vfta_m144");
    for (u32 offset = 0; offset < VFTA_ENTRIES; ++offset) {
        for (u32 i = 0; i < VFTA_WRITES; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset, 0);
        // Flushed once per word, after its ten writes, rather than once for the whole table.
        ZUVO_WRITE_FLUSH(hw);
    }
}

s32 zuvo_get_cfg_done_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cfg_done_m115");
    // Each port has its own done bit: function 0 waits for 0x40000, function 1 for 0x80000 and
    // function 3 for 0x200000. bus.func must therefore be set before this call.
    const u32 mask = 0x40000u << hw->bus.func;
    u32 timeout = 0;
    for (; timeout < CFG_DONE_POLLS; ++timeout) {
        if (ZUVO_READ_REG(hw, ZUVO_MANC_CFG) & mask) break;
        msec_delay(1);
    }
    // A timeout after about 100 ms is logged and the function still returns success, unlike
    // zuvo_get_cfg_done_m111, which reports a reset error.
    if (timeout == CFG_DONE_POLLS) DEBUGOUT("%s: MNG configuration cycle has not completed.\n");
    // Without an NVM the third-generation YRD PHY gets its settings from the driver.
    if ((ZUVO_READ_REG(hw, ZUVO_EECD) & ZUVO_EECD_PRES) == 0 && hw->phy.type == zuvo_phy_yrd_3)
        (void)zuvo_phy_init_script_yrd3(hw);
    return ZUVO_STATUS_SUCCESS;
}

u16 zuvo_rxpbs_adjust_m120(u32 data) {
    static constexpr u16 sizes[] = {36, 72, 144, 1, 2, 4, 8, 16, 35, 70, 140};
    // The register value is an index into the table: 2 gives 144 and 3 gives 1. Anything from 11
    // upwards gives 0, which no valid entry uses.
    return data < sizeof sizes / sizeof sizes[0] ? sizes[data] : 0;
}

void zuvo_vmdq_set_replication_pf(struct zuvo_hw *hw, bool enable) {
    u32 vt_ctl = ZUVO_READ_REG(hw, ZUVO_VT_CTL);
    // Bit 30 alone changes, so other settings in this register survive.
    vt_ctl = enable ? vt_ctl | 0x40000000u : vt_ctl & ~0x40000000u;
    ZUVO_WRITE_REG(hw, ZUVO_VT_CTL, vt_ctl);
}

namespace {
// Finds the switch control register, whose location differs by type. Zero means the type has none,
// and both callers then return without doing anything.
u32 txswc_register(struct zuvo_hw *hw) {
    if (hw->mac.type == zuvo_m116) return ZUVO_TXSWC_M116;
    if (hw->mac.type == zuvo_m144 || hw->mac.type == zuvo_m145) return ZUVO_TXSWC_M144;
    return 0;
}
}  // namespace

void zuvo_vmdq_set_loopback_pf(struct zuvo_hw *hw, bool enable) {
    const u32 reg = txswc_register(hw);
    if (reg == 0) return;
    u32 txswc = ZUVO_READ_REG(hw, reg);
    // Loopback is bit 31 of a register that also holds the anti-spoofing bits, so the rest must be
    // preserved.
    txswc = enable ? txswc | 0x80000000u : txswc & ~0x80000000u;
    ZUVO_WRITE_REG(hw, reg, txswc);
}

void zuvo_vmdq_set_anti_spoofing_pf(struct zuvo_hw *hw, bool enable, int pf) {
    const u32 reg = txswc_register(hw);
    if (reg == 0) return;
    u32 txswc = ZUVO_READ_REG(hw, reg);
    if (enable) {
        txswc |= 0xFFFF;
        txswc ^= 1u << pf;
        txswc ^= 1u << (pf + 7);
    } else {
        // Switching off clears the low 16 bits for all pools, whatever pf is, and leaves the
        // loopback bit as it was.
        txswc &= ~0xFFFFu;
    }
    ZUVO_WRITE_REG(hw, reg, txswc);
}
