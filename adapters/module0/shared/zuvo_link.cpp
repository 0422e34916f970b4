// Generic MAC link and flow control of the gigabit shared code: link set-up with IEEE 802.3x pause frames (the
// default mode from the NVM, pause address and type, receive watermarks, transmit configuration word, the
// MAC's pause enables), the pause resolution after autonegotiation for copper and SerDes, the link checks of
// copper, fibre and internal SerDes, fibre/SerDes set-up with its poll and forced-link fallback, speed and
// duplex, the collision distance, the MDI setting check and adaptive inter-frame spacing.
#include "zuvo_osdep.h"

namespace {

constexpr u32 CTRL_FD = 0x00000001, CTRL_LRST = 0x00000008, CTRL_SLU = 0x00000040, CTRL_SWDPIN1 = 0x00080000;
constexpr u32 CTRL_RFCE = 0x08000000, CTRL_TFCE = 0x10000000;
constexpr u32 STATUS_FD = 0x01, STATUS_LU = 0x02, STATUS_SPEED_100 = 0x40, STATUS_SPEED_1000 = 0x80;
constexpr u32 FCAL = 0x0028, FCAH = 0x002C, FCT = 0x0030, FCTTV = 0x0170, TXCW = 0x0178, RXCW = 0x0180;
constexpr u32 AIT = 0x0458, FCRTL = 0x2160, FCRTH = 0x2168;
// The address is split over two registers with the low-order byte first: 0x00C28001 gives the
// bytes 01 80 C2 00 and 0x0100 gives 00 01.
constexpr u32 FLOW_CONTROL_ADDRESS_LOW = 0x00C28001, FLOW_CONTROL_ADDRESS_HIGH = 0x0100, FLOW_CONTROL_TYPE = 0x8808;
// These bits go into the TXCW register and into its cached copy, hw->mac.txcw. The ANE bit also
// tells the SerDes check whether the link is currently negotiated or forced.
constexpr u32 TXCW_ANE = 0x80000000, TXCW_FD = 0x0020, TXCW_PAUSE = 0x0080, TXCW_ASM_DIR = 0x0100;
constexpr u32 RXCW_C = 0x20000000, RXCW_SYNCH = 0x40000000, RXCW_IV = 0x08000000;
constexpr u32 FCRTL_XONE = 0x80000000;
constexpr u32 PCS_LCTL = 0x4208, PCS_LSTAT = 0x420C, PCS_ANADV = 0x4218, PCS_LPAB = 0x421C;
constexpr u32 PCS_LCTL_FORCE_FCTRL = 0x80, PCS_LSTS_AN_COMPLETE = 0x10000;
constexpr u32 PCS_PAUSE = 0x0080, PCS_ASM_DIR = 0x0100;
constexpr u16 MII_SR_AUTONEG_COMPLETE = 0x0020;
constexpr u16 NWAY_AR_PAUSE = 0x0400, NWAY_AR_ASM_DIR = 0x0800;
constexpr u32 PHY_LP_ABILITY = 5;
constexpr u32 TCTL_COLD = 0x003FF000, COLLISION_DISTANCE = 63, TCTL_COLD_SHIFT = 12;
constexpr u16 NVM_INIT_CONTROL2_REG = 0x000F, NVM_WORD0F_PAUSE_MASK = 0x3000, NVM_WORD0F_ASM_DIR = 0x2000;
constexpr u32 FIBER_LINK_POLLS = 50, FIBER_LINK_POLL_MS = 10;
constexpr u16 IFS_MIN = 40, IFS_MAX = 80, IFS_STEP = 10, IFS_RATIO = 4;
constexpr u32 MIN_NUM_XMITS = 1000;

// The pause mode both ends of a link agree on, from our advertisement and the partner's: `pause` and `asm_dir`
// are the two bits in the registers compared.
zuvo_fc_mode resolve_pause(struct zuvo_hw *hw, u32 ours, u32 partner, u32 pause, u32 asm_dir) {
    // Callers pass the bit pair because copper and PCS registers place it differently:
    // 0x0400/0x0800 for copper, 0x0080/0x0100 for PCS.
    const u32 both = pause | asm_dir;
    if ((ours & pause) && (partner & pause)) {
        // Rx-only is advertised with the same bits as full, so the advertisement alone cannot tell
        // them apart. The requested mode settles it: a request for rx-only yields rx-only even if
        // the partner offers symmetric pause.
        if (hw->fc.requested_mode == zuvo_fc_full) {
            DEBUGOUT("%s: Flow Control = FULL.\n");
            return zuvo_fc_full;
        }
        DEBUGOUT("%s: Flow Control = Rx PAUSE frames only.\n");
        return zuvo_fc_rx_pause;
    }
    // We offer only the asymmetric bit and the partner offers both, so we may send pause frames
    // but not receive them. On copper that is ours 0x0800 against partner 0x0C00. A partner with
    // 0x0400 alone falls through to none.
    if ((ours & both) == asm_dir && (partner & both) == both) {
        DEBUGOUT("%s: Flow Control = Tx PAUSE frames only.\n");
        return zuvo_fc_tx_pause;
    }
    // The mirror case: ours 0x0C00 against partner 0x0800 leaves the partner as the only sender of
    // pause frames.
    if ((ours & both) == both && (partner & both) == asm_dir) {
        DEBUGOUT("%s: Flow Control = Rx PAUSE frames only.\n");
        return zuvo_fc_rx_pause;
    }
    DEBUGOUT("%s: Flow Control = NONE.\n");
    return zuvo_fc_none;
}

s32 force_fc_traced(struct zuvo_hw *hw) {
    const s32 ret = zuvo_force_mac_fc_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error forcing flow control settings\n");
    return ret;
}

// The two link-forcing steps the fibre and SerDes checks share: autonegotiation off, link forced up at full
// duplex, and the pause mode resolved for the forced link.
s32 force_link_without_autoneg(struct zuvo_hw *hw, u32 ctrl) {
    DEBUGOUT("%s: NOT Rx'ing /C/, disable AutoNeg and force link.\n");
    // Only the register loses the ANE bit; hw->mac.txcw keeps it, so restore_autoneg can write the
    // full word back later. With full flow control the cached word is 0x800001A0 and the register
    // gets 0x000001A0.
    ZUVO_WRITE_REG(hw, TXCW, hw->mac.txcw & ~TXCW_ANE);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | CTRL_SLU | CTRL_FD);
    // This must follow the CTRL write: the pause code reads CTRL back and changes only the two
    // pause enables, so the forced link and duplex bits survive. Both callers get here with
    // autoneg_failed set, which makes that function apply current_mode on fibre and SerDes.
    const s32 ret = zuvo_config_fc_after_link_up_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    return ret;
}

void restore_autoneg(struct zuvo_hw *hw, u32 ctrl) {
    DEBUGOUT("%s: Rx'ing /C/, enable AutoNeg and stop forcing link.\n");
    ZUVO_WRITE_REG(hw, TXCW, hw->mac.txcw);
    // Uses the CTRL value the caller read at its start, so nothing may change CTRL between that
    // read and this write, or the change is lost.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~CTRL_SLU);
    // In the SerDes check this is provisional: ANE is on again, so its closing block runs next and
    // can set the flag back to false.
    hw->mac.serdes_has_link = true;
}

}  // namespace

// ---- Link and flow-control set-up ------------------------------------------------------------------------------

s32 zuvo_setup_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_link_generic");
    // Firmware that owns the PHY keeps the link as it set it.
    if (hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != ZUVO_STATUS_SUCCESS)
        return ZUVO_STATUS_SUCCESS;
    // The default is replaced in requested_mode itself, so the NVM is consulted once and later
    // calls keep the result. A failed read ends this call with an error but leaves full as the
    // request, so the next call goes ahead with that.
    if (hw->fc.requested_mode == zuvo_fc_default) {
        const s32 ret = zuvo_set_default_fc_generic(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // This comes before the physical set-up because zuvo_commit_fc_settings_generic builds the
    // advertisement from current_mode. The two fields then part: link-up resolution rewrites
    // current_mode, while requested_mode keeps what was asked for.
    hw->fc.current_mode = hw->fc.requested_mode;
    DEBUGOUT("%s: After fix-ups FlowControl is now = %x\n", static_cast<u32>(hw->fc.current_mode));
    if (hw->mac.ops.setup_physical_interface != nullptr) {
        const s32 ret = hw->mac.ops.setup_physical_interface(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    DEBUGOUT("%s: Initializing the Flow Control address, type and timer regs\n");
    // The type, address and timer are written whatever the mode, even none. Whether pause frames
    // are used depends on the enables set in zuvo_force_mac_fc_generic.
    ZUVO_WRITE_REG(hw, FCT, FLOW_CONTROL_TYPE);
    ZUVO_WRITE_REG(hw, FCAH, FLOW_CONTROL_ADDRESS_HIGH);
    ZUVO_WRITE_REG(hw, FCAL, FLOW_CONTROL_ADDRESS_LOW);
    ZUVO_WRITE_REG(hw, FCTTV, hw->fc.pause_time);
    return zuvo_set_fc_watermarks_generic(hw);
}

s32 zuvo_set_default_fc_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_default_fc_generic");
    u16 offset = NVM_INIT_CONTROL2_REG;
    // On this MAC type, functions other than 0 have their own NVM section, so function 1 reads
    // word 0x0F plus NVM_LAN_SECTION(1). Function 0 and other MAC types read word 0x0F.
    if (hw->mac.type == zuvo_m144 && hw->bus.func != 0)
        offset = static_cast<u16>(NVM_INIT_CONTROL2_REG + NVM_LAN_SECTION(hw->bus.func));
    u16 word = 0;
    // A missing read hook takes the same path as a failed read: full is requested and an error is
    // returned.
    const s32 ret = hw->nvm.ops.read != nullptr ? hw->nvm.ops.read(hw, offset, 1, &word) : ZUVO_STATUS_CONFIG_ERROR;
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        hw->fc.requested_mode = zuvo_fc_full;
        return ret;
    }
    // Of the two masked bits, 0x0000 gives none, 0x2000 gives tx-only, and both 0x1000 and 0x3000
    // give full. Rx-only cannot come from the NVM; it has to be requested explicitly.
    if ((word & NVM_WORD0F_PAUSE_MASK) == 0) hw->fc.requested_mode = zuvo_fc_none;
    else if ((word & NVM_WORD0F_PAUSE_MASK) == NVM_WORD0F_ASM_DIR) hw->fc.requested_mode = zuvo_fc_tx_pause;
    else hw->fc.requested_mode = zuvo_fc_full;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_fc_watermarks_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_fc_watermarks_generic");
    u32 low = 0, high = 0;
    // The marks matter only when this MAC sends pause frames, so both stay zero otherwise. The bit
    // test means that full must include the tx_pause bit in its value.
    if (hw->fc.current_mode & zuvo_fc_tx_pause) {
        low = hw->fc.low_water;
        // The XON enable shares the register with the low mark, as bit 31, so low_water must leave
        // that bit clear. For example, a mark of 0x5000 with XON on is written as 0x80005000.
        if (hw->fc.send_xon) low |= FCRTL_XONE;
        high = hw->fc.high_water;
    }
    ZUVO_WRITE_REG(hw, FCRTL, low);
    ZUVO_WRITE_REG(hw, FCRTH, high);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_commit_fc_settings_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_commit_fc_settings_generic");
    u32 txcw = 0;
    switch (hw->fc.current_mode) {
    case zuvo_fc_none: txcw = TXCW_ANE | TXCW_FD; break;
    case zuvo_fc_rx_pause:
    // There is no distinct way to advertise rx-only, so it offers both bits like full
    // (0x800001A0), and resolve_pause narrows the result later. Tx-only gives 0x80000120 and none
    // gives 0x80000020.
    case zuvo_fc_full: txcw = TXCW_ANE | TXCW_FD | TXCW_PAUSE | TXCW_ASM_DIR; break;
    case zuvo_fc_tx_pause: txcw = TXCW_ANE | TXCW_FD | TXCW_ASM_DIR; break;
    // An unresolved zuvo_fc_default also ends here, so the mode must be settled first. The
    // register and the cached word both keep their earlier values.
    default:
        DEBUGOUT("%s: Flow control param set incorrectly\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    ZUVO_WRITE_REG(hw, TXCW, txcw);
    // The cached copy is what force_link_without_autoneg and restore_autoneg start from, so it
    // must match the last advertisement committed.
    hw->mac.txcw = txcw;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_force_mac_fc_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_force_mac_fc_generic");
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGOUT("%s: hw->fc.current_mode = %u\n", static_cast<u32>(hw->fc.current_mode));
    // Both enables are cleared first so that none left by an earlier mode survives, for example
    // when full gives way to tx-only. The other CTRL bits are kept as read.
    ctrl &= ~(CTRL_TFCE | CTRL_RFCE);
    switch (hw->fc.current_mode) {
    case zuvo_fc_none: break;
    case zuvo_fc_rx_pause: ctrl |= CTRL_RFCE; break;
    case zuvo_fc_tx_pause: ctrl |= CTRL_TFCE; break;
    case zuvo_fc_full: ctrl |= CTRL_TFCE | CTRL_RFCE; break;
    // Returns before the write, so CTRL keeps its previous pause enables.
    default:
        DEBUGOUT("%s: Flow control param set incorrectly\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    return ZUVO_STATUS_SUCCESS;
}

// The pause mode after link-up. A failed PHY read ends the resolution with its status before the MAC's pause
// enables are touched: a mode resolved from a value never read would be a guess.
s32 zuvo_config_fc_after_link_up_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_config_fc_after_link_up_generic");
    const zuvo_media_type media = hw->phy.media_type;
    const bool fibre_or_serdes = media == zuvo_media_type_fiber || media == zuvo_media_type_internal_serdes;
    // Applies current_mode as it stands. For fibre and SerDes this serves a link whose negotiation
    // failed; for copper it sets a starting state, which stays in force if the negotiation below
    // is not complete yet.
    if ((hw->mac.autoneg_failed && fibre_or_serdes) || (!hw->mac.autoneg_failed && media == zuvo_media_type_copper)) {
        const s32 ret = force_fc_traced(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }

    if (media == zuvo_media_type_copper && hw->mac.autoneg) {
        u16 status = 0, ours = 0, partner = 0;
        s32 ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        // Some MII status bits are latched, so the first reading may describe the past. It is
        // overwritten and only the second is used.
        if (ret == ZUVO_STATUS_SUCCESS) ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Incomplete negotiation is not an error: the function reports success and leaves
        // current_mode as it was.
        if ((status & MII_SR_AUTONEG_COMPLETE) == 0) {
            DEBUGOUT("%s: Copper PHY and Auto Neg has not completed.\n");
            return ZUVO_STATUS_SUCCESS;
        }
        ret = hw->phy.ops.read_reg(hw, PHY_AUTONEG_ADV, &ours);
        if (ret == ZUVO_STATUS_SUCCESS) ret = hw->phy.ops.read_reg(hw, PHY_LP_ABILITY, &partner);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        hw->fc.current_mode = resolve_pause(hw, ours, partner, NWAY_AR_PAUSE, NWAY_AR_ASM_DIR);

        u16 speed = 0, duplex = 0;
        ret = hw->mac.ops.get_link_up_info != nullptr ? hw->mac.ops.get_link_up_info(hw, &speed, &duplex)
                                                       : ZUVO_STATUS_CONFIG_ERROR;
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error getting link speed and duplex\n");
            return ret;
        }
        // Duplex 1 means half, the code zuvo_get_speed_and_duplex_copper_generic returns. Pause
        // frames are defined for full duplex only, so a half-duplex link overrides whatever was
        // negotiated, and this must happen before the enables are written.
        if (duplex == 1) hw->fc.current_mode = zuvo_fc_none;
        return force_fc_traced(hw);
    }

    if (media == zuvo_media_type_internal_serdes && hw->mac.autoneg) {
        if ((ZUVO_READ_REG(hw, PCS_LSTAT) & PCS_LSTS_AN_COMPLETE) == 0) {
            DEBUGOUT("%s: PCS Auto Neg has not completed.\n");
            return ZUVO_STATUS_SUCCESS;
        }
        // Here both abilities come from PCS registers rather than from the PHY, but the same
        // resolution rules apply.
        const u32 ours = ZUVO_READ_REG(hw, PCS_ANADV), partner = ZUVO_READ_REG(hw, PCS_LPAB);
        hw->fc.current_mode = resolve_pause(hw, ours, partner, PCS_PAUSE, PCS_ASM_DIR);
        ZUVO_WRITE_REG(hw, PCS_LCTL, ZUVO_READ_REG(hw, PCS_LCTL) | PCS_LCTL_FORCE_FCTRL);
        return force_fc_traced(hw);
    }
    // Fibre ends here, as does any media with mac.autoneg off; the forcing step at the top is all
    // they get.
    return ZUVO_STATUS_SUCCESS;
}

// ---- Link checks ----------------------------------------------------------------------------------------------------

s32 zuvo_check_for_copper_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_copper_link_generic");
    // get_link_status acts as a request to look. While the link is down it stays set and each call
    // queries the PHY again; once it is clear, calls return at once.
    if (!hw->mac.get_link_status) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    // A link that is down is reported as success, with the request still pending.
    if (ret != ZUVO_STATUS_SUCCESS || !link) return ret;
    // Cleared before the steps below, so an error from them does not make the next call repeat the
    // check; the flag has to be set again for that.
    hw->mac.get_link_status = false;
    (void)zuvo_check_downshift_generic(hw);
    // A forced link needs no resolution.
    if (!hw->mac.autoneg) return ZUVO_STATUS_CONFIG_ERROR;
    if (hw->mac.ops.config_collision_dist != nullptr) hw->mac.ops.config_collision_dist(hw);
    ret = zuvo_config_fc_after_link_up_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    return ret;
}

s32 zuvo_check_for_fiber_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_fiber_link_generic");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    const u32 rxcw = ZUVO_READ_REG(hw, RXCW);
    // Three conditions together: the signal pin is set, the MAC reports no link, and no /C/
    // codewords arrive from the partner. That suggests a partner that is present but does not
    // negotiate.
    if ((ctrl & CTRL_SWDPIN1) && !(status & STATUS_LU) && !(rxcw & RXCW_C)) {
        // The first such call only records the failure, giving negotiation until the next call. A
        // second one forces the link. zuvo_poll_fiber_serdes_link_generic sets the flag
        // beforehand, so its call can force straight away.
        if (!hw->mac.autoneg_failed) {
            hw->mac.autoneg_failed = true;
            return ZUVO_STATUS_SUCCESS;
        }
        return force_link_without_autoneg(hw, ctrl);
    }
    // The link was forced, but the partner now sends /C/, so it can negotiate after all.
    if ((ctrl & CTRL_SLU) && (rxcw & RXCW_C)) restore_autoneg(hw, ctrl);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_serdes_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_serdes_link_generic");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    u32 rxcw = ZUVO_READ_REG(hw, RXCW);
    // Same two-step rule as the fibre check, but without the signal pin condition.
    if (!(status & STATUS_LU) && !(rxcw & RXCW_C)) {
        if (!hw->mac.autoneg_failed) {
            hw->mac.autoneg_failed = true;
            return ZUVO_STATUS_SUCCESS;
        }
        // Forcing clears ANE in the register, so the closing block is skipped in this call.
        // serdes_has_link is left alone until a later call reaches the forced-link test below.
        const s32 ret = force_link_without_autoneg(hw, ctrl);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    } else if ((ctrl & CTRL_SLU) && (rxcw & RXCW_C)) {
        restore_autoneg(hw, ctrl);
    } else if (!(ZUVO_READ_REG(hw, TXCW) & TXCW_ANE)) {
        // Reached when the link runs forced. RXCW is read again after a short wait, so the verdict
        // rests on a fresh sample rather than on the one taken at entry.
        usec_delay(10);
        rxcw = ZUVO_READ_REG(hw, RXCW);
        if (rxcw & RXCW_SYNCH) {
            // Synchronised but with invalid codewords leaves serdes_has_link as it was; only loss
            // of sync clears it here. The negotiated case below is stricter and clears it for
            // both.
            if (!(rxcw & RXCW_IV)) {
                hw->mac.serdes_has_link = true;
                DEBUGOUT("%s: SERDES: Link up - forced.\n");
            }
        } else {
            hw->mac.serdes_has_link = false;
            DEBUGOUT("%s: SERDES: Link down - force failed.\n");
        }
    }
    // With autonegotiation on, the outcome of the negotiation decides.
    if (ZUVO_READ_REG(hw, TXCW) & TXCW_ANE) {
        if (ZUVO_READ_REG(hw, ZUVO_STATUS) & STATUS_LU) {
            usec_delay(10);
            rxcw = ZUVO_READ_REG(hw, RXCW);
            if (rxcw & RXCW_SYNCH) {
                if (!(rxcw & RXCW_IV)) {
                    hw->mac.serdes_has_link = true;
                    DEBUGOUT("%s: SERDES: Link up - autoneg completed successfully.\n");
                } else {
                    hw->mac.serdes_has_link = false;
                    DEBUGOUT("%s: SERDES: Link down - invalid codewords detected in autoneg.\n");
                }
            } else {
                hw->mac.serdes_has_link = false;
                DEBUGOUT("%s: SERDES: Link down - no sync.\n");
            }
        } else {
            hw->mac.serdes_has_link = false;
            DEBUGOUT("%s: SERDES: Link down - autoneg failed\n");
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Fibre and SerDes set-up ------------------------------------------------------------------------------------------

s32 zuvo_setup_fiber_serdes_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_fiber_serdes_link_generic");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    if (hw->mac.ops.config_collision_dist != nullptr) hw->mac.ops.config_collision_dist(hw);
    // The advertisement has to be in TXCW before the link reset is released below, so that
    // negotiation starts with the right word. An invalid mode stops here with the reset bit
    // untouched.
    const s32 ret = zuvo_commit_fc_settings_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: Auto-negotiation enabled\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~CTRL_LRST);
    // Pushes the register write out to the device, so that the delay counts from the actual
    // release.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
    // Without a signal on fibre, polling would only waste its full wait, so this returns success
    // with no link. SerDes has no such test and always polls.
    if (hw->phy.media_type == zuvo_media_type_fiber && !(ctrl & CTRL_SWDPIN1)) {
        DEBUGOUT("%s: No signal detected\n");
        return ZUVO_STATUS_SUCCESS;
    }
    return zuvo_poll_fiber_serdes_link_generic(hw);
}

s32 zuvo_poll_fiber_serdes_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_poll_fiber_serdes_link_generic");
    // Waits before each look, 50 times 10 ms, so a link that never comes up costs about half a
    // second.
    for (u32 i = 0; i < FIBER_LINK_POLLS; ++i) {
        msec_delay(FIBER_LINK_POLL_MS);
        if (ZUVO_READ_REG(hw, ZUVO_STATUS) & STATUS_LU) {
            hw->mac.autoneg_failed = false;
            DEBUGOUT("%s: Valid Link Found\n");
            return ZUVO_STATUS_SUCCESS;
        }
    }
    DEBUGOUT("%s: Never got a valid link from auto-neg!!!\n");
    // Must be set before the check hook runs: with the flag set, the generic checks force the link
    // at once instead of waiting for another call.
    hw->mac.autoneg_failed = true;
    const s32 ret = hw->mac.ops.check_for_link != nullptr ? hw->mac.ops.check_for_link(hw) : ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error while checking for link\n");
        return ret;
    }
    // Cleared again after a successful check, so later checks start their two-step count afresh.
    // If the hook fails, the flag stays set.
    hw->mac.autoneg_failed = false;
    return ZUVO_STATUS_SUCCESS;
}

// ---- Speed, duplex, collision distance, MDI -----------------------------------------------------------------------------

s32 zuvo_get_speed_and_duplex_copper_generic(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_speed_and_duplex_copper_generic");
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    // The speed bits are tested from the top down, so the gigabit bit wins if both are set, and
    // neither set means 10.
    if (status & STATUS_SPEED_1000) {
        *speed = 1000;
        DEBUGOUT("%s: 1000 Mbs, ");
    } else if (status & STATUS_SPEED_100) {
        *speed = 100;
        DEBUGOUT("%s: 100 Mbs, ");
    } else {
        *speed = 10;
        DEBUGOUT("%s: 10 Mbs, ");
    }
    // Duplex is reported as 2 for full and 1 for half; zuvo_config_fc_after_link_up_generic
    // depends on the value 1.
    if (status & STATUS_FD) {
        *duplex = 2;
        DEBUGOUT("%s: Full Duplex\n");
    } else {
        *duplex = 1;
        DEBUGOUT("%s: Half Duplex\n");
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_speed_and_duplex_fiber_serdes_generic(struct zuvo_hw *, u16 *speed, u16 *duplex) {
    // These links have one fixed speed and duplex, so no register is read. The values say nothing
    // about whether the link is up.
    DEBUGFUNC("zuvo_get_speed_and_duplex_fiber_serdes_generic");
    *speed = 1000;
    *duplex = 2;
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_config_collision_dist_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_config_collision_dist_generic");
    u32 tctl = ZUVO_READ_REG(hw, ZUVO_TCTL);
    // The whole field is cleared before the new value goes in, so no old bits mix with it: 63
    // shifted by 12 is 0x0003F000, inside the mask 0x003FF000.
    tctl = (tctl & ~TCTL_COLD) | (COLLISION_DISTANCE << TCTL_COLD_SHIFT);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, tctl);
    ZUVO_WRITE_FLUSH(hw);
}

s32 zuvo_validate_mdi_setting_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_mdi_setting_generic");
    // With autonegotiation off, settings 0 and 3 are refused. The field is corrected to 1 but the
    // error is still returned, so the caller learns of the change and a repeated call passes.
    if (!hw->mac.autoneg && (hw->phy.mdix == 0 || hw->phy.mdix == 3)) {
        DEBUGOUT("%s: Invalid MDI setting detected\n");
        hw->phy.mdix = 1;
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_validate_mdi_setting_crossover_generic(struct zuvo_hw *) {
    // Accepts any setting, with or without autonegotiation, and leaves mdix unchanged.
    DEBUGFUNC("zuvo_validate_mdi_setting_crossover_generic");
    return ZUVO_STATUS_SUCCESS;
}

// ---- Adaptive inter-frame spacing -------------------------------------------------------------------------------------------

void zuvo_reset_adaptive_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_adaptive_generic");
    struct zuvo_mac_info &mac = hw->mac;
    if (!mac.adaptive_ifs) {
        DEBUGOUT("%s: Not in Adaptive IFS mode!\n");
        return;
    }
    // Puts the state back to no extra spacing and reloads the limits that
    // zuvo_update_adaptive_generic works with, replacing any set before.
    mac.current_ifs_val = 0;
    mac.ifs_min_val = IFS_MIN;
    mac.ifs_max_val = IFS_MAX;
    mac.ifs_step_size = IFS_STEP;
    mac.ifs_ratio = IFS_RATIO;
    mac.in_ifs_mode = false;
    ZUVO_WRITE_REG(hw, AIT, 0);
}

void zuvo_update_adaptive_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_adaptive_generic");
    struct zuvo_mac_info &mac = hw->mac;
    if (!mac.adaptive_ifs) {
        DEBUGOUT("%s: Not in Adaptive IFS mode!\n");
        return;
    }
    // The product is formed in 64 bits so that a large collision count cannot wrap. With ratio 4,
    // 300 collisions against 1100 packets give 1200 > 1100, which counts as heavy collisions.
    if (static_cast<UINT64>(mac.collision_delta) * mac.ifs_ratio > mac.tx_packet_delta) {
        // More than 1000 packets are needed before spacing grows; with heavy collisions but less
        // traffic, nothing changes.
        if (mac.tx_packet_delta > MIN_NUM_XMITS) {
            mac.in_ifs_mode = true;
            // With the reset values, successive calls give 40, 50, 60, 70 and 80, then stop, and
            // AIT is written only when the value changes. The limit is tested before the step is
            // added, so a step that does not divide the range evenly could pass the maximum.
            if (mac.current_ifs_val < mac.ifs_max_val) {
                if (mac.current_ifs_val == 0) mac.current_ifs_val = mac.ifs_min_val;
                else mac.current_ifs_val = static_cast<u16>(mac.current_ifs_val + mac.ifs_step_size);
                ZUVO_WRITE_REG(hw, AIT, mac.current_ifs_val);
            }
        }
    } else if (mac.in_ifs_mode && mac.tx_packet_delta <= MIN_NUM_XMITS) {
        // Spacing is dropped in one go, and only when collisions are low and traffic is at most
        // 1000 packets. Under heavier traffic it stays, even after collisions ease.
        mac.current_ifs_val = 0;
        mac.in_ifs_mode = false;
        ZUVO_WRITE_REG(hw, AIT, 0);
    }
}
