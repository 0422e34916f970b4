// The m111 family: global reset, hardware initialisation with the fixed bits each type needs, statistics and VLAN
// clearing, copper, fibre and serdes link set-up, the serdes link state machine, LED on, low-power link-up, PHY
// power-down and the configuration-done wait.
#include "zuvo_osdep.h"

namespace {

constexpr u32 CFG_DONE_TRIES = 100;  // of 1 ms
constexpr u32 PHY_REG_YRD_POWER_MGMT = 0x19, YRD_POWER_MGMT_D0_LPLU = 0x0002;
constexpr u32 PHY_REG_YRD_PORT_CONFIG = 0x10, YRD_PORT_CONFIG_SMART_SPEED = 0x0080;
constexpr u32 PHY_CTRL_D0A_LPLU = 0x2, PHY_CTRL_NOND0A_LPLU = 0x4;
constexpr u32 TCTL_EN = 0x2, TCTL_MULR = 0x10000000;
constexpr u32 CTRL_EXT_M111_BIT_19 = 0x80000, CTRL_EXT_400000 = 0x400000, CTRL_EXT_800000 = 0x800000;
constexpr u32 REG_1100 = 0x1100, REG_0024 = 0x0024, SERDES_CONTROL_0024_VALUE = 0x400;
constexpr u32 LEDCTL_MODE_LED_ON = 0x0E, LEDCTL_INVERT = 0x40;
// One bit for each of the 4096 VLAN ids, 32 to a word. zuvo_clear_vfta_m111 also uses 128 as an
// index that matches no word.
constexpr u32 VFTA_WORDS = 128;

// These two helpers split the family by behaviour. zuvo_m113 belongs to neither group, so code
// that concerns it has to test for it separately.
bool yrd_type(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m111 || hw->mac.type == zuvo_m112; }
bool xk_type(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m114 || hw->mac.type == zuvo_m121; }

// Clears before it sets, so a bit given in both masks ends up set. It does not flush, so a caller
// that depends on timing must flush afterwards, and nothing here locks the read and write against
// another writer of the same register.
void modify(struct zuvo_hw *hw, u32 reg, u32 clear, u32 set) {
    ZUVO_WRITE_REG(hw, reg, (ZUVO_READ_REG(hw, reg) & ~clear) | set);
}


}  // namespace

// ---- Reset and initialisation -----------------------------------------------------------------------------------

s32 zuvo_reset_hw_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m111");
    // A failure here is logged and the reset still goes ahead.
    if (zuvo_disable_pcie_master_generic(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: PCI-E Master disable polling has failed.\n");
    DEBUGOUT("%s: Masking off all interrupts\n");
    // Interrupts, receive and transmit are stopped before the reset. The flush pushes these writes
    // out to the device, so that the 10 ms pause counts from their arrival.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    modify(hw, ZUVO_TCTL, TCTL_EN, 0);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);

    // Starts as success so that types without a semaphore pass the check after the reset, where
    // the inner type tests then release nothing. If taking the semaphore fails, the reset is still
    // issued, but the release is skipped because nothing is held.
    s32 owned = ZUVO_STATUS_SUCCESS;
    if (hw->mac.type == zuvo_m113) owned = zuvo_get_hw_semaphore_m113(hw);
    else if (xk_type(hw)) owned = zuvo_get_hw_semaphore_m114(hw);
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGOUT("%s: Issuing a global reset to MAC\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    if (owned == ZUVO_STATUS_SUCCESS) {
        if (hw->mac.type == zuvo_m113) zuvo_put_hw_semaphore_m113(hw);
        else if (xk_type(hw)) zuvo_put_hw_semaphore_m114(hw);
    }
    // With flash NVM an extra EE_RST is requested, 10 us after the MAC reset and before the wait
    // for the automatic NVM read below.
    if (hw->nvm.type == zuvo_nvm_flash_hw) {
        usec_delay(10);
        modify(hw, ZUVO_CTRL_EXT, 0, ZUVO_CTRL_EXT_EE_RST);
        ZUVO_WRITE_FLUSH(hw);
    }
    // A failure ends the reset early: interrupts are not masked a second time and the serdes state
    // keeps its old value.
    s32 ret = zuvo_get_auto_rd_done_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (yrd_type(hw)) modify(hw, ZUVO_EECD, ZUVO_EECD_REQ | ZUVO_EECD_GNT, 0);
    else msec_delay(25);
    // The mask is written again because the reset may have undone the first one. Reading ICR then
    // discards causes that are still pending.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    // On this type the alternate MAC address is checked before the LAA state is switched on.
    // zuvo_init_hw_m111 reads that state later to hold back one receive address entry.
    if (hw->mac.type == zuvo_m111) {
        ret = zuvo_check_alt_mac_addr_generic(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        zuvo_set_laa_state_m111(hw, true);
    }
    // From the down state, the next zuvo_check_for_serdes_link_m111 that sees clean
    // synchronisation starts autonegotiation afresh.
    if (hw->phy.media_type == zuvo_media_type_internal_serdes) hw->mac.serdes_link_state = zuvo_serdes_link_down;
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_initialize_hw_bits_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_initialize_hw_bits_m111");
    // One flag switches off the whole set of fixed bits, for all types.
    if (hw->mac.disable_hw_init_bits) return;
    modify(hw, ZUVO_TXDCTL0, 0, 0x400000);
    modify(hw, ZUVO_TXDCTL1, 0, 0x400000);
    u32 set = 0;
    if (yrd_type(hw)) set = 0x07800000;
    else if (xk_type(hw)) set = 0x04000000;
    // The inverted constant is 0x78000000, so bits 27 to 30 are cleared for every type. The yrd
    // types then gain bits 23 to 26, the xk types bit 26, and zuvo_m113 gains none.
    modify(hw, ZUVO_TARC0, ~0x87FFFFFFu, set);
    if (yrd_type(hw)) {
        // Clears bits 29 and 30 and sets bits 22, 24, 25 and 26. Bit 28 is then made the opposite
        // of TCTL_MULR as it stands now, so a later change of MULR is not reflected here.
        u32 tarc1 = (ZUVO_READ_REG(hw, ZUVO_TARC1) & ~0x60000000u) | 0x07400000;
        if (ZUVO_READ_REG(hw, ZUVO_TCTL) & TCTL_MULR) tarc1 &= ~0x10000000u;
        else tarc1 |= 0x10000000;
        ZUVO_WRITE_REG(hw, ZUVO_TARC1, tarc1);
    } else {
        modify(hw, ZUVO_CTRL, 0x20000000, 0);
        // The two bits are swapped in a single write: bit 23 goes off as bit 22 goes on.
        modify(hw, ZUVO_CTRL_EXT, CTRL_EXT_800000, CTRL_EXT_400000);
    }
    if (hw->mac.type == zuvo_m111) modify(hw, REG_1100, 0, 0x1);
    if (yrd_type(hw)) modify(hw, ZUVO_CTRL_EXT, CTRL_EXT_M111_BIT_19, 0);
    if (!xk_type(hw)) modify(hw, ZUVO_RFCTL, 0, 0x30000);
    if (xk_type(hw)) {
        modify(hw, ZUVO_GCR, 0, 0x400000);
        modify(hw, ZUVO_GCR2, 0, 0x1);
    }
}

s32 zuvo_init_hw_m111(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    DEBUGFUNC("zuvo_init_hw_m111");
    const u16 rar_count = mac.rar_entry_count;
    zuvo_initialize_hw_bits_m111(hw);
    // An identification LED that fails to initialise is logged and does not stop the
    // initialisation.
    if (mac.ops.id_led_init(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error initializing identification LED\n");
    DEBUGOUT("%s: Initializing the IEEE VLAN\n");
    mac.ops.clear_vfta(hw);
    // With the LAA state on, the last receive address entry is left out of the count, so that it
    // stays reserved. A table of 16 entries, for instance, would be passed as 15.
    zuvo_init_rx_addrs_generic(hw, zuvo_get_laa_state_m111(hw) ? static_cast<u16>(rar_count - 1) : rar_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < mac.mta_reg_count; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
    // The link result is held until the end, so the transmit queue settings and counter clearing
    // below take place even when link set-up fails.
    const s32 ret = mac.ops.setup_link(hw);
    // The mask covers bits 16 to 22 and bit 24. Bit 22 was already set by
    // zuvo_initialize_hw_bits_m111, so the new value must carry it again, along with bits 16 and
    // 24.
    modify(hw, ZUVO_TXDCTL0, 0x017F0000, 0x01410000);
    switch (mac.type) {
    // Turns on transmit packet filtering and then shares the GCR step with the xk types. These
    // three types leave the second transmit queue alone, while the others give it the same
    // settings as the first.
    case zuvo_m113:
        (void)zuvo_enable_tx_pkt_filtering_generic(hw);
        [[fallthrough]];
    case zuvo_m114:
    case zuvo_m121:
        modify(hw, ZUVO_GCR, 0, 0x08000000);
        break;
    default:
        modify(hw, ZUVO_TXDCTL1, 0x017F0000, 0x01410000);
        break;
    }
    // Comes last so that whatever was counted during link set-up is thrown away.
    zuvo_clear_hw_cntrs_m111(hw);
    return ret;
}

// Reading is what clears these counters, so the values are dropped. A count above 30 is cut to the
// table size, and zero reads nothing.
void zuvo_read_stat_registers(struct zuvo_hw *hw, u32 count) {
    static constexpr u32 counters[] = {0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x40D8, 0x40DC, 0x40E0, 0x40E4,
                                       0x40E8, 0x40EC, 0x4004, 0x400C, 0x4034, 0x403C, 0x40F8, 0x40FC, 0x40B4, 0x40B8,
                                       0x40BC, 0x4100, 0x4124, 0x4104, 0x4108, 0x410C, 0x4110, 0x4118, 0x411C, 0x4120};
    // Ties the literal 30 in the loop to the table, so that adding or removing an entry fails to
    // compile until both agree.
    static_assert(sizeof counters / sizeof counters[0] == 30);
    for (u32 i = 0; i < count && i < 30; ++i) (void)ZUVO_READ_REG(hw, counters[i]);
}

void zuvo_clear_hw_cntrs_m111_registers(struct zuvo_hw *hw) { zuvo_read_stat_registers(hw, 30); }

void zuvo_clear_hw_cntrs_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m111");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_clear_hw_cntrs_m111_registers(hw);
}

void zuvo_clear_vfta_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_vfta_m111");
    // The last valid index is 127, so starting at 128 means no word is kept unless a management
    // VLAN is found below.
    u32 keep_word = VFTA_WORDS, keep_bit = 0;
    const bool mng_vlan = hw->mac.type == zuvo_m113 || xk_type(hw);
    // The management VLAN must survive the clearing, or management traffic on it would be filtered
    // out. An id of 0 counts as no VLAN.
    if (mng_vlan && hw->mng_cookie.vlan_id != 0) {
        // The upper bits of the id choose the word and the lower five the bit. Id 100 gives word 3
        // and bit 4, so word 3 is written as 0x10 and its other VLANs are still dropped.
        keep_word = (hw->mng_cookie.vlan_id >> 5) & 0x7F;
        keep_bit = 1u << (hw->mng_cookie.vlan_id & 0x1F);
    }
    for (u32 i = 0; i < VFTA_WORDS; ++i) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, i, i == keep_word ? keep_bit : 0);
        ZUVO_WRITE_FLUSH(hw);
    }
}

// ---- Link ---------------------------------------------------------------------------------------------------------

s32 zuvo_setup_link_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_link_m111");
    // Must precede the generic set-up, which works from the requested mode. The default is
    // replaced in the hw structure itself and so stays replaced, while an explicit choice is left
    // untouched.
    if ((hw->mac.type == zuvo_m113 || xk_type(hw)) && hw->fc.requested_mode == zuvo_fc_default)
        hw->fc.requested_mode = zuvo_fc_full;
    return zuvo_setup_link_generic(hw);
}

s32 zuvo_setup_copper_link_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m111");
    // Removes forced speed and duplex and sets SLU before the PHY is configured. This has already
    // happened when an unsupported PHY type returns the error preset below.
    modify(hw, ZUVO_CTRL, ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX, ZUVO_CTRL_SLU);
    s32 ret = ZUVO_STATUS_PHY_ERROR;
    switch (hw->phy.type) {
    case zuvo_phy_m88:
    case zuvo_phy_xk: ret = zuvo_copper_link_setup_m88(hw); break;
    case zuvo_phy_yrd_2: ret = zuvo_copper_link_setup_yrd(hw); break;
    default: break;
    }
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

s32 zuvo_setup_fiber_serdes_link_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_fiber_serdes_link_m111");
    // The yrd types need this register written before the generic serdes set-up starts.
    if (yrd_type(hw)) ZUVO_WRITE_REG(hw, REG_0024, SERDES_CONTROL_0024_VALUE);
    return zuvo_setup_fiber_serdes_link_generic(hw);
}

// Meant to be called repeatedly: each call makes at most one state change. From down it goes to
// autonegotiation in progress, and from there to complete if the partner answers or to forced up
// if it stays silent. serdes_link_state carries the position between calls, and serdes_has_link is
// the result for callers.
s32 zuvo_check_for_serdes_link_m111(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    DEBUGFUNC("zuvo_check_for_serdes_link_m111");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    (void)ZUVO_READ_REG(hw, ZUVO_RXCW);
    // The RXCW value read just before is discarded, and the decision rests on the one taken 10 us
    // later.
    usec_delay(10);
    u32 rxcw = ZUVO_READ_REG(hw, ZUVO_RXCW);
    auto down = [&] {
        mac.serdes_has_link = false;
        mac.serdes_link_state = zuvo_serdes_link_down;
        DEBUGOUT("%s: ANYSTATE  -> DOWN\n");
    };
    // Synchronised with no invalid symbols is the normal case and runs the state machine. Invalid
    // symbols or lost synchronisation are handled after this block, whatever the state.
    if ((rxcw & (ZUVO_RXCW_SYNCH | ZUVO_RXCW_IV)) == ZUVO_RXCW_SYNCH) {
        // Set while the partner is sending configuration words, meaning that it is trying to
        // autonegotiate.
        const bool words = (rxcw & ZUVO_RXCW_C) != 0;
        const bool link = (status & 0x2) != 0;
        switch (mac.serdes_link_state) {
        case zuvo_serdes_link_autoneg_complete:
            if (link) {
                mac.serdes_has_link = true;
            } else {
                mac.serdes_link_state = zuvo_serdes_link_autoneg_progress;
                mac.serdes_has_link = false;
                DEBUGOUT("%s: AN_UP     -> AN_PROG\n");
            }
            break;
        case zuvo_serdes_link_forced_up:
            // Silence from the partner keeps the forced link. Configuration words mean it can now
            // negotiate, so the full TXCW is restored, SLU is dropped and negotiation starts
            // again.
            if (!words) {
                mac.serdes_has_link = true;
            } else {
                ZUVO_WRITE_REG(hw, ZUVO_TXCW, mac.txcw);
                ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~ZUVO_CTRL_SLU);
                mac.serdes_link_state = zuvo_serdes_link_autoneg_progress;
                mac.serdes_has_link = false;
                DEBUGOUT("%s: FORCED_UP -> AN_PROG\n");
            }
            break;
        case zuvo_serdes_link_autoneg_progress:
            if (words && link) {
                mac.serdes_link_state = zuvo_serdes_link_autoneg_complete;
                mac.serdes_has_link = true;
                DEBUGOUT("%s: AN_PROG   -> AN_UP\n");
            } else if (words) {
                // Words arrive but no link follows. Going down makes the next call restart
                // negotiation; serdes_has_link was already cleared when this state was entered.
                mac.serdes_link_state = zuvo_serdes_link_down;
                DEBUGOUT("%s: AN_PROG   -> DOWN\n");
            } else {
                // No configuration words came, so the partner is taken as not negotiating: ANE is
                // removed from what is sent and the link is forced up.
                ZUVO_WRITE_REG(hw, ZUVO_TXCW, mac.txcw & ~ZUVO_TXCW_ANE);
                ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_SLU | 0x1);
                const s32 ret = zuvo_config_fc_after_link_up_generic(hw);
                // The state is still autonegotiation in progress when this returns, so the next
                // call can try forcing the link again.
                if (ret != ZUVO_STATUS_SUCCESS) {
                    DEBUGOUT("%s: Error config flow control\n");
                    return ret;
                }
                mac.serdes_link_state = zuvo_serdes_link_forced_up;
                mac.serdes_has_link = true;
                DEBUGOUT("%s: AN_PROG   -> FORCED_UP\n");
            }
            break;
        default:
            ZUVO_WRITE_REG(hw, ZUVO_TXCW, mac.txcw);
            ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~ZUVO_CTRL_SLU);
            mac.serdes_link_state = zuvo_serdes_link_autoneg_progress;
            mac.serdes_has_link = false;
            DEBUGOUT("%s: DOWN      -> AN_PROG\n");
            break;
        }
        return ZUVO_STATUS_SUCCESS;
    }
    if ((rxcw & ZUVO_RXCW_SYNCH) == 0) {
        down();
        return ZUVO_STATUS_SUCCESS;
    }
    // Synchronised but with invalid symbols: five more samples, 10 us apart, decide. One with both
    // SYNCH and C is accepted even if IV is set; one with IV but lacking either of them takes the
    // link down.
    for (u32 i = 0; i < 5; ++i) {
        usec_delay(10);
        rxcw = ZUVO_READ_REG(hw, ZUVO_RXCW);
        if ((rxcw & ZUVO_RXCW_SYNCH) && (rxcw & ZUVO_RXCW_C)) continue;
        if (rxcw & ZUVO_RXCW_IV) {
            down();
            return ZUVO_STATUS_SUCCESS;
        }
    }
    // No sample condemned the link, so negotiation is enabled on top of the current TXCW contents.
    ZUVO_WRITE_REG(hw, ZUVO_TXCW, ZUVO_READ_REG(hw, ZUVO_TXCW) | ZUVO_TXCW_ANE);
    mac.serdes_link_state = zuvo_serdes_link_autoneg_progress;
    mac.serdes_has_link = false;
    DEBUGOUT("%s: ANYSTATE  -> AN_PROG\n");
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_cfg_done_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cfg_done_m111");
    for (u32 i = 0; i < CFG_DONE_TRIES; ++i) {
        // Checked before each wait, so a finished configuration costs no delay. Otherwise the
        // function gives up after about 100 ms with a reset error.
        if (ZUVO_READ_REG(hw, ZUVO_MANC_CFG) & ZUVO_NVM_CFG_DONE_PORT_0) return ZUVO_STATUS_SUCCESS;
        msec_delay(1);
    }
    DEBUGOUT("%s: MNG configuration cycle has not completed.\n");
    return ZUVO_STATUS_RESET_ERROR;
}

// ---- LED, low-power link-up, power-down ---------------------------------------------------------------------------

s32 zuvo_led_on_m114(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_on_m114");
    u32 ctrl = hw->mac.ledctl_mode2;
    // Without link, each LED byte whose mode is exactly LED_ON also gets the invert bit. A
    // ledctl_mode2 of 0x0E00 matches in byte 1 and is written as 0x4E00. With link, the stored
    // value is written unchanged.
    if ((ZUVO_READ_REG(hw, ZUVO_STATUS) & 0x2) == 0) {
        for (u32 shift = 0; shift < 32; shift += 8) {
            if (((hw->mac.ledctl_mode2 >> shift) & 0xFF) == LEDCTL_MODE_LED_ON) ctrl |= LEDCTL_INVERT << shift;
        }
    }
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, ctrl);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_d0_lplu_state_m111(struct zuvo_hw *hw, bool active) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_set_d0_lplu_state_m111");
    // Without a PHY read function there is nothing to change, and this counts as success.
    if (phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    s32 ret = phy.ops.read_reg(hw, PHY_REG_YRD_POWER_MGMT, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (active) {
        ret = phy.ops.write_reg(hw, PHY_REG_YRD_POWER_MGMT, static_cast<u16>(data | YRD_POWER_MGMT_D0_LPLU));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // SmartSpeed is off while LPLU is on.
        return zuvo_phy_modify_m111(hw, PHY_REG_YRD_PORT_CONFIG, YRD_PORT_CONFIG_SMART_SPEED, 0);
    }
    (void)phy.ops.write_reg(hw, PHY_REG_YRD_POWER_MGMT, static_cast<u16>(data & ~YRD_POWER_MGMT_D0_LPLU));
    // Leaving low-power link-up restores SmartSpeed to the configured setting. For any other value
    // of smart_speed the PHY bit stays as it is.
    if (phy.smart_speed == zuvo_smart_speed_on) return zuvo_phy_modify_m111(hw, PHY_REG_YRD_PORT_CONFIG, 0, YRD_PORT_CONFIG_SMART_SPEED);
    if (phy.smart_speed == zuvo_smart_speed_off) return zuvo_phy_modify_m111(hw, PHY_REG_YRD_PORT_CONFIG, YRD_PORT_CONFIG_SMART_SPEED, 0);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_d0_lplu_state_m114(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d0_lplu_state_m114");
    // The setting lives in a MAC register on these types, so no PHY access is needed and the call
    // cannot fail.
    modify(hw, ZUVO_PHY_CTRL, active ? 0 : PHY_CTRL_D0A_LPLU, active ? PHY_CTRL_D0A_LPLU : 0);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_d3_lplu_state_m114(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d3_lplu_state_m114");
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_PHY_CTRL);
    const u16 advertised = hw->phy.autoneg_advertised;
    // Switching off is unconditional. Switching on takes effect for just these three advertisement
    // masks; with any other, the register is written back as read.
    if (!active) ctrl &= ~PHY_CTRL_NOND0A_LPLU;
    else if (advertised == 0x2F || advertised == 0x0F || advertised == 0x03) ctrl |= PHY_CTRL_NOND0A_LPLU;
    ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, ctrl);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_power_down_phy_copper_m111(struct zuvo_hw *hw) {
    if (hw->phy.ops.check_reset_block == nullptr) return;
    // The PHY stays powered while management mode is on or a PHY reset is blocked, since
    // management may still need the link.
    if (!hw->mac.ops.check_mng_mode(hw) && hw->phy.ops.check_reset_block(hw) == 0) zuvo_power_down_phy_copper(hw);
}
