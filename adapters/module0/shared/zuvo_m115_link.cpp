// Link of the m115 family: the MAC operations of the link, SerDes (PCS) and copper set-up, the link checks of
// both media and of the dual-media PHY, and SerDes power.
#include "zuvo_osdep.h"

namespace {

constexpr u32 CTRL_FD = 0x1, CTRL_SLU = 0x40, CTRL_SPD_1000 = 0x200, CTRL_FRCSPD = 0x800, CTRL_FRCDPX = 0x1000,
              CTRL_SWDPIN0 = 0x40000, CTRL_SWDPIO0 = 0x80000;
constexpr u32 CTRL_EXT_SDP3_DATA = 0x80;
constexpr u32 SCTL = 0x0024, SCTL_DISABLE_SERDES_LOOPBACK = 0x0400;
constexpr u32 PCS_CFG0 = 0x4200, PCS_CFG_PCS_EN = 0x8;
constexpr u32 PCS_LCTL = 0x4208, PCS_ANADV = 0x4218;
constexpr u32 PCS_LCTL_FLV_LINK_UP = 0x1, PCS_LCTL_FSV_1000 = 0x4, PCS_LCTL_FDV_FULL = 0x8, PCS_LCTL_FSD = 0x10,
              PCS_LCTL_FORCE_LINK = 0x20, PCS_LCTL_FORCE_FCTRL = 0x80, PCS_LCTL_AN_ENABLE = 0x10000,
              PCS_LCTL_AN_RESTART = 0x20000, PCS_LCTL_AN_TIMEOUT = 0x40000;
constexpr u32 TXCW_ASM_DIR = 0x100, TXCW_PAUSE = 0x80;
constexpr u32 LINK_MODE_1000BASE_KX = 1, LINK_MODE_SGMII = 2;
constexpr u16 NVM_COMPAT_WORD = 0x0003, NVM_COMPAT_NO_AUTONEG = 0x4000;
constexpr u32 PHPM_GO_LINK_DISCONNECT = 0x20;
constexpr u32 M88_PAGE_SELECT = 22;
constexpr u16 MII_SR_LINK_STATUS = 0x0004;
constexpr u8 MEDIA_PORT_COPPER = 1, MEDIA_PORT_FIBRE = 2;
constexpr u32 kM88Gen2Ids[] = {0x01410C00, 0x01410C90, 0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};

u32 link_mode(struct zuvo_hw *hw) {
    return (ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ZUVO_CTRL_EXT_LINK_MODE_MASK) >> ZUVO_CTRL_EXT_LINK_MODE_SHIFT;
}

// A copper PHY attached over SGMII also runs through the PCS, so both set-up and shutdown of the
// SerDes have to include it.
bool serdes_or_sgmii(struct zuvo_hw *hw) {
    return hw->phy.media_type == zuvo_media_type_internal_serdes || hw->dev_spec._m115.sgmii_active;
}

// The whole ID must match an entry. An M88 PHY missing from the list is set up by
// zuvo_copper_link_setup_m88.
bool m88_gen2(u32 id) {
    for (u32 known : kM88Gen2Ids) {
        if (id == known) return true;
    }
    return false;
}

}  // namespace

// The link operations of the family's MAC table; the media decide the physical interface.
void zuvo_init_link_ops_m115(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &mac = hw->mac.ops;
    mac.setup_link = zuvo_setup_link_generic;
    // The choice is made once, from the media type at this moment, so phy.media_type must be known
    // before the call, and a later change of media needs the table filled again.
    mac.setup_physical_interface = hw->phy.media_type == zuvo_media_type_copper ? zuvo_setup_copper_link_m115
                                                                                : zuvo_setup_serdes_link_m115;
    mac.shutdown_serdes = zuvo_shutdown_serdes_link_m115;
    mac.power_up_serdes = zuvo_power_up_serdes_link_m115;
    mac.check_for_link = zuvo_check_for_link_m115;
    mac.get_link_up_info = zuvo_get_link_up_info_m115;
    mac.config_collision_dist = zuvo_config_collision_dist_m115;
    // For the older MAC types the pointer keeps whatever it held before.
    if (hw->mac.type > zuvo_m116) mac.validate_mdi_setting = zuvo_validate_mdi_setting_crossover_generic;
}

// ---- Set-up ------------------------------------------------------------------------------------------------------------

s32 zuvo_setup_serdes_link_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_serdes_link_m115");
    // The copper set-up calls this as well, so plain copper without SGMII has to pass through with
    // success and no register touched.
    if (!serdes_or_sgmii(hw)) return ZUVO_STATUS_SUCCESS;
    ZUVO_WRITE_REG(hw, SCTL, SCTL_DISABLE_SERDES_LOOPBACK);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~CTRL_EXT_SDP3_DATA);

    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_SLU;
    if (hw->mac.type == zuvo_m115 || hw->mac.type == zuvo_m116) ctrl |= CTRL_SWDPIN0 | CTRL_SWDPIO0;
    u32 lctl = ZUVO_READ_REG(hw, PCS_LCTL);
    // Starts from the configured setting and is then overridden: SGMII always negotiates,
    // 1000BASE-KX never does, and on two MAC types an NVM bit can turn negotiation off.
    bool pcs_autoneg = hw->mac.autoneg;
    const u32 mode = link_mode(hw);
    if (mode == LINK_MODE_SGMII) {
        lctl &= ~PCS_LCTL_AN_TIMEOUT;
        pcs_autoneg = true;
    } else {
        if (mode == LINK_MODE_1000BASE_KX) pcs_autoneg = false;
        if (hw->mac.type == zuvo_m115 || hw->mac.type == zuvo_m116) {
            u16 word = 0;
            // A missing read hook is treated like a failed read. Either way the function leaves
            // before CTRL and PCS_LCTL are written.
            const s32 ret = hw->nvm.ops.read != nullptr ? hw->nvm.ops.read(hw, NVM_COMPAT_WORD, 1, &word)
                                                        : ZUVO_STATUS_CONFIG_ERROR;
            if (ret != ZUVO_STATUS_SUCCESS) {
                DEBUGOUT("%s: NVM Read Error\n");
                return ret;
            }
            if (word & NVM_COMPAT_NO_AUTONEG) pcs_autoneg = false;
        }
        // Outside SGMII the speed is 1000 full duplex, and it is set in both the PCS and the MAC
        // even when negotiation stays on.
        lctl |= PCS_LCTL_FSV_1000 | PCS_LCTL_FDV_FULL;
        ctrl |= CTRL_SPD_1000 | CTRL_FRCSPD | CTRL_FRCDPX | CTRL_FD;
    }
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    // Drops the link mode left by an earlier call, so that exactly one of the two branches below
    // decides between negotiation and a forced link.
    lctl &= ~(PCS_LCTL_FLV_LINK_UP | PCS_LCTL_FSD | PCS_LCTL_FORCE_LINK | PCS_LCTL_AN_ENABLE);

    if (pcs_autoneg) {
        lctl |= PCS_LCTL_AN_ENABLE | PCS_LCTL_AN_RESTART;
        lctl &= ~PCS_LCTL_FORCE_FCTRL;
        // The old pause bits are cleared first so that a changed request does not add to them.
        // Receive-only advertises the same 0x180 as full, transmit-only advertises 0x100, and
        // other modes advertise neither bit.
        u32 anadv = ZUVO_READ_REG(hw, PCS_ANADV) & ~(TXCW_ASM_DIR | TXCW_PAUSE);
        switch (hw->fc.requested_mode) {
        case zuvo_fc_rx_pause:
        case zuvo_fc_full: anadv |= TXCW_ASM_DIR | TXCW_PAUSE; break;
        case zuvo_fc_tx_pause: anadv |= TXCW_ASM_DIR; break;
        default: break;
        }
        ZUVO_WRITE_REG(hw, PCS_ANADV, anadv);
        DEBUGOUT("%s: Configuring Autoneg:PCS_LCTL=0x%08X\n", lctl);
    } else {
        lctl |= PCS_LCTL_FSD | PCS_LCTL_FORCE_FCTRL;
        DEBUGOUT("%s: Configuring Forced Link:PCS_LCTL=0x%08X\n", lctl);
    }
    ZUVO_WRITE_REG(hw, PCS_LCTL, lctl);
    // A forced link negotiates no pause settings, so the MAC's flow control is set directly. With
    // SGMII active this is skipped.
    if (!pcs_autoneg && !hw->dev_spec._m115.sgmii_active) (void)zuvo_force_mac_fc_generic(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_setup_copper_link_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m115");
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // Clearing the force bits lets the MAC follow the speed and duplex the PHY settles on.
    ctrl = (ctrl | CTRL_SLU) & ~(CTRL_FRCSPD | CTRL_FRCDPX);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    switch (hw->mac.type) {
    case zuvo_m120:
    case zuvo_m144:
    case zuvo_m141:
    case zuvo_m142:
        ZUVO_WRITE_REG(hw, ZUVO_PHPM, ZUVO_READ_REG(hw, ZUVO_PHPM) & ~PHPM_GO_LINK_DISCONNECT);
        break;
    default: break;
    }
    // The PCS is configured before the PHY reset and set-up, because an SGMII PHY reaches the MAC
    // through it.
    s32 ret = zuvo_setup_serdes_link_m115(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The 300 ms wait and the reset apply only to SGMII, and only where resets are allowed. A
    // missing reset hook counts as success.
    if (hw->dev_spec._m115.sgmii_active && !hw->phy.reset_disable) {
        msec_delay(300);
        ret = hw->phy.ops.reset != nullptr ? hw->phy.ops.reset(hw) : ZUVO_STATUS_SUCCESS;
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error resetting the PHY.\n");
            return ret;
        }
    }
    switch (hw->phy.type) {
    case zuvo_phy_m88:
    case zuvo_phy_m141:
        // Both PHY types share this case, so the PHY ID and not the type picks the routine. An
        // unknown type ends in an error before the generic link set-up runs.
        ret = m88_gen2(hw->phy.id) ? zuvo_copper_link_setup_m88_gen2(hw) : zuvo_copper_link_setup_m88(hw);
        break;
    case zuvo_phy_yrd_3: ret = zuvo_copper_link_setup_yrd(hw); break;
    case zuvo_phy_m120: ret = zuvo_copper_link_setup_m117(hw); break;
    default: ret = ZUVO_STATUS_PHY_ERROR; break;
    }
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

// ---- Link state --------------------------------------------------------------------------------------------------------

s32 zuvo_check_for_link_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_link_m115");
    if (hw->phy.media_type == zuvo_media_type_copper) return zuvo_check_for_copper_link_generic(hw);
    u16 speed = 0, duplex = 0;
    (void)zuvo_get_pcs_speed_and_duplex_m115(hw, &speed, &duplex);
    // The flag means the link still needs checking, so it stays true while the SerDes has no link.
    // serdes_has_link is read after the PCS query above; the speed and duplex it returns are not
    // used here.
    hw->mac.get_link_status = !hw->mac.serdes_has_link;
    const s32 ret = zuvo_config_fc_after_link_up_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    return ret;
}

// The dual-media PHY: page 0 is the copper side, page 1 the fibre side; a fibre link wins.
s32 zuvo_check_for_link_media_swap(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_link_media_swap");
    struct zuvo_phy_info &phy = hw->phy;
    u16 copper = 0, fibre = 0;
    s32 ret = phy.ops.write_reg(hw, M88_PAGE_SELECT, 0);
    // The same status register is read on both pages, so the page selected beforehand decides
    // which side answers.
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy.ops.read_reg(hw, PHY_STATUS, &copper);
    if (ret == ZUVO_STATUS_SUCCESS) {
        ret = phy.ops.write_reg(hw, M88_PAGE_SELECT, 1);
        if (ret == ZUVO_STATUS_SUCCESS) ret = phy.ops.read_reg(hw, PHY_STATUS, &fibre);
        // Page 0 again when the fibre side could not be read: the port's other PHY accesses expect it.
        if (ret != ZUVO_STATUS_SUCCESS) (void)phy.ops.write_reg(hw, M88_PAGE_SELECT, 0);
    }
    if (ret != ZUVO_STATUS_SUCCESS) return ret;

    u8 port = 0;
    // With both links up, fibre is tested first and port becomes 2; copper is considered only when
    // fibre is down.
    if (fibre & MII_SR_LINK_STATUS) port = MEDIA_PORT_FIBRE;
    else if (copper & MII_SR_LINK_STATUS) port = MEDIA_PORT_COPPER;
    // No link on either side is not a media change, so media_port keeps the last medium that had
    // one. The link check runs with page 1 still selected, and page 0 is restored after it.
    if (port == 0) {
        ret = zuvo_check_for_link_m115(hw);
        const s32 page = phy.ops.write_reg(hw, M88_PAGE_SELECT, 0);
        return ret != ZUVO_STATUS_SUCCESS ? ret : page;
    }
    // media_changed is only ever set here, so it stays set until other code clears it, even if the
    // link moves back in the meantime.
    if (port != hw->dev_spec._m115.media_port) {
        hw->dev_spec._m115.media_port = port;
        hw->dev_spec._m115.media_changed = true;
    }
    if (port == MEDIA_PORT_FIBRE) {
        // The check runs while the fibre page is selected, and only then is page 0 restored. An
        // error from the check takes precedence over one from the page write.
        ret = zuvo_check_for_link_m115(hw);
        const s32 page = phy.ops.write_reg(hw, M88_PAGE_SELECT, 0);
        return ret != ZUVO_STATUS_SUCCESS ? ret : page;
    }
    // The copper check reads the PHY itself, so page 0 must be back before it; if that fails, the
    // check is not run.
    ret = phy.ops.write_reg(hw, M88_PAGE_SELECT, 0);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_check_for_link_m115(hw);
}

// ---- SerDes power --------------------------------------------------------------------------------------------------------

// Manageability pass-through keeps the SerDes powered: the firmware still talks through the port.
void zuvo_shutdown_serdes_link_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_shutdown_serdes_link_m115");
    if (!serdes_or_sgmii(hw) || zuvo_enable_mng_pass_thru(hw)) return;
    ZUVO_WRITE_REG(hw, PCS_CFG0, ZUVO_READ_REG(hw, PCS_CFG0) & ~PCS_CFG_PCS_EN);
    // This sets the bit that zuvo_setup_serdes_link_m115 clears, so the next set-up undoes it.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) | CTRL_EXT_SDP3_DATA);
    // The flush makes both writes reach the device before the 1 ms wait begins, so the wait covers
    // the power-down itself.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
}
