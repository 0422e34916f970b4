// PHY link set-up of the gigabit shared code: the generic copper link (autonegotiation with the advertised
// abilities, or forced speed and duplex), the copper configuration of each PHY family (crossover, polarity,
// downshift, master/slave), the forced-mode programmes, the DSP reset, the configuration wait and the register
// script of the third-generation YRD PHY.
#include "zuvo_osdep.h"

namespace {

// Control register 0.
constexpr u16 MII_CR_SPEED_100 = 0x2000, MII_CR_AUTO_NEG_EN = 0x1000, MII_CR_RESTART_AUTO_NEG = 0x0200,
              MII_CR_FULL_DUPLEX = 0x0100, MII_CR_SPEED_1000 = 0x0040;
// Status register 1.
constexpr u16 MII_SR_AUTONEG_COMPLETE = 0x0020;
// Advertisement register 4.
constexpr u16 NWAY_AR_10T_HD = 0x0020, NWAY_AR_10T_FD = 0x0040, NWAY_AR_100TX_HD = 0x0080, NWAY_AR_100TX_FD = 0x0100,
              NWAY_AR_PAUSE = 0x0400, NWAY_AR_ASM_DIR = 0x0800;
// The four 10 and 100 Mb/s ability bits together: 0x0020 + 0x0040 + 0x0080 + 0x0100 = 0x01E0.
// Clearing this mask drops old abilities without touching the pause bits.
constexpr u16 NWAY_AR_SPEEDS = 0x01E0;
// 1000BASE-T control register 9.
constexpr u32 PHY_1000T_CTRL = 9;
// CR_1000T_MS_VALUE picks master (set) or slave (clear) and counts only while CR_1000T_MS_ENABLE
// is set; with the enable bit clear the two ends negotiate the roles.
constexpr u16 CR_1000T_HD = 0x0100, CR_1000T_FD = 0x0200, CR_1000T_MS_VALUE = 0x0800, CR_1000T_MS_ENABLE = 0x1000;
// Abilities in `autoneg_advertised` and `forced_speed_duplex`.
constexpr u16 ADVERTISE_10_HALF = 0x01, ADVERTISE_10_FULL = 0x02, ADVERTISE_100_HALF = 0x04,
              ADVERTISE_100_FULL = 0x08, ADVERTISE_1000_HALF = 0x10, ADVERTISE_1000_FULL = 0x20;
// Masks over the ADVERTISE_ values: 0x05 is 10 half plus 100 half, 0x0C is 100 half plus 100 full.
// A forced value of 0x04 matches both and means 100 half; 0x08 matches only the second and means
// 100 full.
constexpr u8 FORCED_HALF_DUPLEX = 0x05, FORCED_100 = 0x0C;
// MAC device control for forced links.
constexpr u32 CTRL_FD = 0x0001, CTRL_ASDE = 0x0020, CTRL_SPD_SEL = 0x0300, CTRL_SPD_100 = 0x0100, CTRL_FRCSPD = 0x0800,
              CTRL_FRCDPX = 0x1000;
// M88 / XK specific control register 16 and extended control register 20.
constexpr u32 M88_PHY_SPEC_CTRL = 16, M88_EXT_PHY_SPEC_CTRL = 20;
// The crossover field is two bits wide and MDI is its zero value, so the field has to be cleared
// before a mode is ORed in. M88_PSCR_AUTO equals the whole mask, so clearing AUTO selects MDI.
constexpr u16 M88_PSCR_POLARITY_REVERSAL = 0x0002, M88_PSCR_MDIX_MASK = 0x0060, M88_PSCR_MDI = 0x0000,
              M88_PSCR_MDIX = 0x0020, M88_PSCR_AUTO_1000 = 0x0040, M88_PSCR_AUTO = 0x0060,
              M88_PSCR_ASSERT_CRS_ON_TX = 0x0800, M88_PSCR_DOWNSHIFT_MASK = 0x7000, M88_PSCR_DOWNSHIFT_6X = 0x5000;
// Two layouts of register 20 share these bits: the separate master and slave downshift fields
// (0x0C00 and 0x0300) overlap the single field 0x0E00. Code must pick one layout for a given PHY
// and clear that mask only.
constexpr u16 M88_EPSCR_TX_CLK_25 = 0x0070, M88_EPSCR_MASTER_DOWNSHIFT_MASK = 0x0C00,
              M88_EPSCR_SLAVE_DOWNSHIFT_MASK = 0x0300, M88_EPSCR_MASTER_DOWNSHIFT_1X = 0x0000,
              M88_EPSCR_SLAVE_DOWNSHIFT_1X = 0x0100, M88_EC_DOWNSHIFT_MASK = 0x0E00, M88_EC_DOWNSHIFT_5X = 0x0800;
constexpr u16 M118_EPSCR_LINK_DOWN_MASK = 0x001C, M118_EPSCR_CRS_ON_TX = 0x0020;
constexpr u32 M88_DEBUG_ADDRESS = 29, M88_DEBUG_DATA = 30;
// YRD.
constexpr u32 YRD_PORT_CONFIG = 16, YRD_PORT_CTRL = 18;
// The two crossover bits of the port control register: automatic (0x1000) and forced MDI-X
// (0x2000). With both clear the port stays at MDI.
constexpr u16 YRD_PSCR_SMART_SPEED = 0x0080, YRD_PCR_AUTO_MDIX = 0x1000, YRD_PCR_FORCE_MDI_MDIX = 0x2000,
              YRD_PCR_MDIX_MASK = 0x3000;
// m117 family.
constexpr u32 M117_CFG = 22, M117_PHY_CTRL_2 = 18;
constexpr u16 M117_CFG_ENABLE_DOWNSHIFT = 0x0C00, M117_CFG_ASSERT_CRS_ON_TX = 0x8000;
// Both bits clear means manual MDI, which is why no constant exists for that mode.
constexpr u16 M117_PHY_CTRL2_MDIX_MASK = 0x0600, M117_PHY_CTRL2_MANUAL_MDIX = 0x0200, M117_PHY_CTRL2_AUTO_MDIX = 0x0400;
// UZF fast-ethernet PHY.
constexpr u32 UZF_PHY_MDIX = 28;
constexpr u16 UZF_MDIX_MASK = 0x00C0;

// These are compared with phy.id for equality; the silicon revision is tested separately through
// phy.revision.
constexpr u32 M141_PHY_ID = 0x01410C00, M88_DUAL_MEDIA_ID = 0x01410C90, M88E1149_ID = 0x01410CB1,
              M88E1111_ID = 0x01410CC0, M88_FPGA_ID = 0x01410CD0, M88E1340_ID = 0x01410DF0,
              M88E1512_ID = 0x01410DD0, M88E1543_ID = 0x01410EA0, M88E1112_ID = 0x01410DC0;
// 45 polls of 100 ms bound the autonegotiation wait at about 4.5 seconds.
constexpr u32 PHY_AUTO_NEG_POLLS = 45, PHY_AUTO_NEG_POLL_MS = 100;
// 20 polls of 100,000 microseconds bound one forced-link wait at about 2 seconds; callers that
// wait twice can take about 4.
constexpr u32 PHY_FORCE_POLLS = 20, PHY_FORCE_POLL_US = 100000;

// The newer M88 PHYs that keep their own forced-mode settings.
bool m88_keeps_forced_settings(u32 id) {
    constexpr u32 ids[] = {M141_PHY_ID, M88_DUAL_MEDIA_ID, M88E1112_ID, M88E1512_ID, M88E1340_ID, M88E1543_ID};
    for (u32 known : ids) {
        if (id == known) return true;
    }
    return false;
}

// A PHY without a commit operation counts as committed, so set-up code can call this without
// checking the pointer. A failure is logged here and passed on, and the callers stop at it.
s32 commit_traced(struct zuvo_hw *hw) {
    const s32 ret = hw->phy.ops.commit != nullptr ? hw->phy.ops.commit(hw) : ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error committing the PHY changes\n");
    return ret;
}

// Reads `reg`, lets `change` edit it and writes it back; a failed read writes nothing.
template <typename Change>
s32 modify(struct zuvo_hw *hw, u32 reg, Change change) {
    u16 value = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, reg, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The edit works on the value just read, so bits the callback leaves alone go back unchanged.
    // Callbacks may capture outside variables, as the forced-mode code does to log the new value.
    change(value);
    return hw->phy.ops.write_reg(hw, reg, value);
}

// The crossover field of the M88 control register for `mdix`: 1 MDI, 2 MDI-X, 3 automatic at 1000 Mb/s only,
// anything else automatic.
u16 m88_crossover(u8 mdix, bool auto_1000_is_auto) {
    // The result lies within M88_PSCR_MDIX_MASK, so callers clear that mask and OR this in. For
    // mdix 3 the flag decides between 0x0060 and 0x0040; the dual-media PHY is the one that passes
    // true.
    switch (mdix) {
    case 1: return M88_PSCR_MDI;
    case 2: return M88_PSCR_MDIX;
    case 3: return auto_1000_is_auto ? M88_PSCR_AUTO : M88_PSCR_AUTO_1000;
    default: return M88_PSCR_AUTO;
    }
}

// The wait that ends every forced-mode programme when the caller wants the link: up to 20 checks 100 ms
// apart, and once more after "Link taking longer than expected.".
s32 wait_forced_link(struct zuvo_hw *hw, bool *link) {
    s32 ret = zuvo_phy_has_link_generic(hw, PHY_FORCE_POLLS, PHY_FORCE_POLL_US, link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (!*link) DEBUGOUT("%s: Link taking longer than expected.\n");
    // The second wait runs in either case and *link holds its result. A link that stays down is
    // not an error: the return value reports only whether the checks themselves worked.
    return zuvo_phy_has_link_generic(hw, PHY_FORCE_POLLS, PHY_FORCE_POLL_US, link);
}

// The forced-mode steps the YRD, UZF and m117 forms share: register 0 through the set-up.
s32 force_control_register(struct zuvo_hw *hw) {
    // The read comes first because the set-up also changes the MAC control register and the flow
    // control mode; if the read fails, neither has been touched. The MAC is therefore forced just
    // before the PHY gets its matching value.
    u16 control = 0;
    s32 ret = hw->phy.ops.read_reg(hw, PHY_CONTROL, &control);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    zuvo_phy_force_speed_duplex_setup(hw, &control);
    return hw->phy.ops.write_reg(hw, PHY_CONTROL, control);
}

struct PhyScriptPair {
    u16 reg, value;
};
// The third-generation YRD PHY after a reset without NVM: registers above 15 are paged offsets.
constexpr PhyScriptPair kYrd3Script[] = {
    {0x2F5B, 0x9018}, {0x2F52, 0x0000}, {0x2FB1, 0x8B24}, {0x2FB2, 0xF8F0}, {0x2010, 0x10B0}, {0x2011, 0x0000},
    {0x20DD, 0x249A}, {0x20DE, 0x00D3}, {0x28B4, 0x04CE}, {0x2F70, 0x29E4}, {0x0000, 0x0140}, {0x1F30, 0x1606},
    {0x1F31, 0xB814}, {0x1F35, 0x002A}, {0x1F3E, 0x0067}, {0x1F54, 0x0065}, {0x1F55, 0x002A}, {0x1F56, 0x002A},
    {0x1F72, 0x3FB0}, {0x1F76, 0xC0FF}, {0x1F77, 0x1DEC}, {0x1F78, 0xF9EF}, {0x1F79, 0x0210}, {0x1895, 0x0003},
    {0x1796, 0x0008}, {0x1798, 0xD008}, {0x1898, 0xD918}, {0x187A, 0x0800}, {0x0019, 0x008D}, {0x001B, 0x2080},
    {0x0014, 0x0045}, {0x0000, 0x1340},
};
// Fixes the script at 32 pairs, so a pair lost or added by accident during an edit stops the
// build.
static_assert(sizeof kYrd3Script / sizeof kYrd3Script[0] == 32);

}  // namespace

// ---- Copper link ------------------------------------------------------------------------------------------------------

s32 zuvo_setup_copper_link_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_generic");
    s32 ret = ZUVO_STATUS_SUCCESS;
    // mac.autoneg chooses the path. Both paths only program the PHY and may return before a link
    // exists, so the check below is shared by them.
    if (hw->mac.autoneg) {
        ret = zuvo_copper_link_autoneg(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    } else {
        DEBUGOUT("%s: Forcing Speed and Duplex\n");
        ret = hw->phy.ops.force_speed_duplex != nullptr ? hw->phy.ops.force_speed_duplex(hw) : ZUVO_STATUS_SUCCESS;
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error Forcing Speed and Duplex\n");
            return ret;
        }
    }
    bool link = false;
    // A brief look, 10 checks 10 microseconds apart; the long waits belong to the paths above and
    // run only when autoneg_wait_to_complete is set.
    ret = zuvo_phy_has_link_generic(hw, 10, 10, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // No link yet is a normal outcome, for example with no cable plugged in, so it returns success
    // and leaves collision distance and flow control alone.
    if (!link) {
        DEBUGOUT("%s: Unable to establish link!!!\n");
        return ZUVO_STATUS_SUCCESS;
    }
    DEBUGOUT("%s: Valid link established!!!\n");
    // Collision distance and flow control depend on the speed, duplex and pause result of a real
    // link, so they are set only once it is up.
    if (hw->mac.ops.config_collision_dist != nullptr) hw->mac.ops.config_collision_dist(hw);
    return zuvo_config_fc_after_link_up_generic(hw);
}

// Restarting autonegotiation rewrites register 0 from its value as read: without a good read nothing is
// written, since a value assumed 0 would switch autonegotiation, speed and duplex settings off.
s32 zuvo_copper_link_autoneg(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copper_link_autoneg");
    struct zuvo_phy_info &phy = hw->phy;
    phy.autoneg_advertised &= phy.autoneg_mask;
    // An empty selection means everything the PHY may offer. With a mask of 0x2F, a request of
    // only 0x10 becomes 0 after masking and then 0x2F.
    if (phy.autoneg_advertised == 0) phy.autoneg_advertised = phy.autoneg_mask;
    DEBUGOUT("%s: Reconfiguring auto-neg advertisement params\n");
    s32 ret = zuvo_phy_setup_autoneg(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error Setting up Auto-Negotiation\n");
        return ret;
    }
    DEBUGOUT("%s: Restarting Auto-Neg\n");
    // The restart comes after the advertisement registers are written, because the partner learns
    // the new abilities only in a new negotiation.
    ret = modify(hw, PHY_CONTROL, [](u16 &control) { control |= MII_CR_AUTO_NEG_EN | MII_CR_RESTART_AUTO_NEG; });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (phy.autoneg_wait_to_complete) {
        ret = zuvo_wait_autoneg(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error while waiting for autoneg to complete\n");
            return ret;
        }
    }
    // Raised last, after the steps that can fail, so an error return leaves the flag as it was.
    hw->mac.get_link_status = true;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_phy_setup_autoneg(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_setup_autoneg");
    struct zuvo_phy_info &phy = hw->phy;
    // Masked again so the function can also be called on its own. Unlike zuvo_copper_link_autoneg
    // it has no fallback: an empty result advertises no speed at all.
    phy.autoneg_advertised &= phy.autoneg_mask;
    u16 adv = 0, gbt = 0;
    s32 ret = phy.ops.read_reg(hw, PHY_AUTONEG_ADV, &adv);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Register 9 is read and written only when the mask allows 1000 full, so a PHY limited to 10
    // and 100 Mb/s never sees an access to it.
    const bool gigabit = (phy.autoneg_mask & ADVERTISE_1000_FULL) != 0;
    if (gigabit) {
        ret = phy.ops.read_reg(hw, PHY_1000T_CTRL, &gbt);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // Old speed bits go first so that a withdrawn ability does not linger. With register 4 at
    // 0x0DE1, abilities 0x0F and no flow control: 0x0C01 after this line, 0x0DE1 with the four
    // speeds added, 0x01E1 once the pause bits are cleared.
    adv = static_cast<u16>(adv & ~NWAY_AR_SPEEDS);
    gbt = static_cast<u16>(gbt & ~(CR_1000T_HD | CR_1000T_FD));
    DEBUGOUT("%s: autoneg_advertised %x\n", static_cast<u32>(phy.autoneg_advertised));
    if (phy.autoneg_advertised & ADVERTISE_10_HALF) {
        DEBUGOUT("%s: Advertise 10mb Half duplex\n");
        adv |= NWAY_AR_10T_HD;
    }
    if (phy.autoneg_advertised & ADVERTISE_10_FULL) {
        DEBUGOUT("%s: Advertise 10mb Full duplex\n");
        adv |= NWAY_AR_10T_FD;
    }
    if (phy.autoneg_advertised & ADVERTISE_100_HALF) {
        DEBUGOUT("%s: Advertise 100mb Half duplex\n");
        adv |= NWAY_AR_100TX_HD;
    }
    if (phy.autoneg_advertised & ADVERTISE_100_FULL) {
        DEBUGOUT("%s: Advertise 100mb Full duplex\n");
        adv |= NWAY_AR_100TX_FD;
    }
    // Half duplex at gigabit is only logged: its bit was cleared above and is not set again.
    if (phy.autoneg_advertised & ADVERTISE_1000_HALF) DEBUGOUT("%s: Advertise 1000mb Half duplex request denied!\n");
    if (phy.autoneg_advertised & ADVERTISE_1000_FULL) {
        DEBUGOUT("%s: Advertise 1000mb Full duplex\n");
        gbt |= CR_1000T_FD;
    }
    // Receive-only pause has no encoding of its own in the advertisement, so it is offered like
    // full pause with both bits. Transmit-only pause is the asymmetric bit alone.
    switch (hw->fc.current_mode) {
    case zuvo_fc_none: adv = static_cast<u16>(adv & ~(NWAY_AR_ASM_DIR | NWAY_AR_PAUSE)); break;
    case zuvo_fc_rx_pause:
    case zuvo_fc_full: adv |= NWAY_AR_ASM_DIR | NWAY_AR_PAUSE; break;
    case zuvo_fc_tx_pause:
        adv |= NWAY_AR_ASM_DIR;
        adv = static_cast<u16>(adv & ~NWAY_AR_PAUSE);
        break;
    default:
        DEBUGOUT("%s: Flow control param set incorrectly\n");
        // Returns before either register is written, so a bad flow control mode leaves the old
        // advertisement in place.
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    ret = phy.ops.write_reg(hw, PHY_AUTONEG_ADV, adv);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: Auto-Neg Advertising %x\n", static_cast<u32>(adv));
    if (gigabit) ret = phy.ops.write_reg(hw, PHY_1000T_CTRL, gbt);
    return ret;
}

s32 zuvo_wait_autoneg(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_wait_autoneg");
    // Without a read operation there is nothing to poll, and the wait counts as done.
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    s32 ret = ZUVO_STATUS_SUCCESS;
    for (u32 i = 0; i < PHY_AUTO_NEG_POLLS; ++i) {
        u16 status = 0;
        ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The status register is read twice because link status latches a drop until it is read;
        // the first read clears that and only the second value is tested.
        ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (status & MII_SR_AUTONEG_COMPLETE) break;
        msec_delay(PHY_AUTO_NEG_POLL_MS);
    }
    // Running out of polls returns the success of the last read, so callers cannot take success as
    // proof that negotiation finished.
    return ret;
}

s32 zuvo_set_master_slave_mode(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_master_slave_mode");
    u16 control = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, PHY_1000T_CTRL, &control);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Records what the PHY was set to before the change below: 0x1800 in these two bits gives
    // force master, 0x1000 force slave, and a clear enable bit gives automatic whatever the value
    // bit holds.
    hw->phy.original_ms_type = (control & CR_1000T_MS_ENABLE)
                                   ? ((control & CR_1000T_MS_VALUE) ? zuvo_ms_force_master : zuvo_ms_force_slave)
                                   : zuvo_ms_auto;
    switch (hw->phy.ms_type) {
    case zuvo_ms_force_master: control |= CR_1000T_MS_ENABLE | CR_1000T_MS_VALUE; break;
    case zuvo_ms_force_slave:
        control |= CR_1000T_MS_ENABLE;
        control = static_cast<u16>(control & ~CR_1000T_MS_VALUE);
        break;
    case zuvo_ms_auto: control = static_cast<u16>(control & ~CR_1000T_MS_ENABLE); break;
    // An ms_type outside the three modes keeps the PHY's present setting; the register is then
    // written back as read.
    default: break;
    }
    return hw->phy.ops.write_reg(hw, PHY_1000T_CTRL, control);
}

// ---- Copper configuration per PHY family --------------------------------------------------------------------------------

s32 zuvo_copper_link_setup_m88(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copper_link_setup_m88");
    struct zuvo_phy_info &phy = hw->phy;
    // With resets disabled the whole set-up is skipped, since the settings below need a commit to
    // finish.
    if (phy.reset_disable) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    s32 ret = phy.ops.read_reg(hw, M88_PHY_SPEC_CTRL, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // XK PHYs keep the bit as read at this point; one of them gets it in a separate step below.
    if (phy.type != zuvo_phy_xk) data |= M88_PSCR_ASSERT_CRS_ON_TX;
    data = static_cast<u16>((data & ~M88_PSCR_MDIX_MASK) | m88_crossover(phy.mdix, false));
    // Setting this bit turns polarity correction off, so it is cleared first and set only on
    // request. That way an earlier request does not survive.
    data = static_cast<u16>(data & ~M88_PSCR_POLARITY_REVERSAL);
    if (phy.disable_polarity_correction) data |= M88_PSCR_POLARITY_REVERSAL;
    // This PHY takes the register in two steps: commit with carrier sense on transmit off, then
    // write the same value with the bit on. The common commit further down covers the second
    // write.
    if (phy.type == zuvo_phy_xk && phy.id == M88E1149_ID) {
        ret = phy.ops.write_reg(hw, M88_PHY_SPEC_CTRL, static_cast<u16>(data & ~M88_PSCR_ASSERT_CRS_ON_TX));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = commit_traced(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        data |= M88_PSCR_ASSERT_CRS_ON_TX;
    }
    ret = phy.ops.write_reg(hw, M88_PHY_SPEC_CTRL, data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (phy.type == zuvo_phy_m88 && phy.revision < 4 && phy.id != M88E1149_ID) {
        ret = modify(hw, M88_EXT_PHY_SPEC_CTRL, [&](u16 &ext) {
            ext |= M88_EPSCR_TX_CLK_25;
            // Revision 2 of this PHY uses the single downshift field. Starting from 0x0F70, it
            // ends at 0x0970, while the other PHYs end at 0x0170.
            if (phy.revision == 2 && phy.id == M88E1111_ID) {
                ext = static_cast<u16>((ext & ~M88_EC_DOWNSHIFT_MASK) | M88_EC_DOWNSHIFT_5X);
            } else {
                ext = static_cast<u16>(ext & ~(M88_EPSCR_MASTER_DOWNSHIFT_MASK | M88_EPSCR_SLAVE_DOWNSHIFT_MASK));
                // The master value is zero, so this OR only adds the slave bit; clearing both
                // masks on the line before is what sets the master field.
                ext |= M88_EPSCR_MASTER_DOWNSHIFT_1X | M88_EPSCR_SLAVE_DOWNSHIFT_1X;
            }
        });
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (phy.type == zuvo_phy_xk && phy.id == M88E1149_ID) {
        // Register 29 selects what register 30 addresses, so this order must stay, and the data is
        // written only if the selection worked.
        ret = phy.ops.write_reg(hw, M88_DEBUG_ADDRESS, 0x0003);
        if (ret == ZUVO_STATUS_SUCCESS) ret = phy.ops.write_reg(hw, M88_DEBUG_DATA, 0x0000);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // One commit after the register 16, register 20 and debug writes covers them together; moving
    // it up would leave later writes uncommitted.
    ret = commit_traced(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (phy.type == zuvo_phy_m118) {
        // Done after the commit, and no further commit follows.
        return modify(hw, M88_EXT_PHY_SPEC_CTRL, [](u16 &ext) {
            ext = static_cast<u16>((ext | M118_EPSCR_CRS_ON_TX) & ~M118_EPSCR_LINK_DOWN_MASK);
        });
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_copper_link_setup_m88_gen2(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copper_link_setup_m88_gen2");
    struct zuvo_phy_info &phy = hw->phy;
    if (phy.reset_disable) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    s32 ret = phy.ops.read_reg(hw, M88_PHY_SPEC_CTRL, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // With mdix 3 the dual-media PHY gets 0x0060, fully automatic, and the others 0x0040.
    data = static_cast<u16>((data & ~M88_PSCR_MDIX_MASK) | m88_crossover(phy.mdix, phy.id == M88_DUAL_MEDIA_ID));
    data = static_cast<u16>(data & ~M88_PSCR_POLARITY_REVERSAL);
    if (phy.disable_polarity_correction) data |= M88_PSCR_POLARITY_REVERSAL;
    // This PHY is first committed with carrier sense on transmit off; the common write below then
    // turns the bit on and commits again.
    if (phy.id == M88E1543_ID) {
        ret = phy.ops.write_reg(hw, M88_PHY_SPEC_CTRL, static_cast<u16>(data & ~M88_PSCR_ASSERT_CRS_ON_TX));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = commit_traced(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // The downshift field is cleared before the new count goes in, so old bits cannot mix with it.
    // A value of 0x0060 becomes 0x5860.
    data = static_cast<u16>((data & ~M88_PSCR_DOWNSHIFT_MASK) | M88_PSCR_DOWNSHIFT_6X | M88_PSCR_ASSERT_CRS_ON_TX);
    ret = phy.ops.write_reg(hw, M88_PHY_SPEC_CTRL, data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = commit_traced(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Comes last, after both commits, and its own register 9 write is not followed by another
    // commit.
    return zuvo_set_master_slave_mode(hw);
}

s32 zuvo_copper_link_setup_yrd(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copper_link_setup_yrd");
    struct zuvo_phy_info &phy = hw->phy;
    if (phy.reset_disable) return ZUVO_STATUS_SUCCESS;
    // The reset goes first because it could wipe the settings made below; its failure ends the
    // set-up.
    s32 ret = phy.ops.reset != nullptr ? phy.ops.reset(hw) : ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error resetting the PHY.\n");
        return ret;
    }
    // Gives the PHY time to come out of reset before the next register access.
    msec_delay(100);
    // The D3 setting is changed only on this PHY type, the D0 setting on whichever PHY supplies
    // the operation. A missing operation is skipped, not an error.
    if (phy.type == zuvo_phy_yrd && phy.ops.set_d3_lplu_state != nullptr) {
        ret = phy.ops.set_d3_lplu_state(hw, false);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error Disabling LPLU D3\n");
            return ret;
        }
    }
    if (phy.ops.set_d0_lplu_state != nullptr) {
        ret = phy.ops.set_d0_lplu_state(hw, false);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error Disabling LPLU D0\n");
            return ret;
        }
    }
    // mdix 1 clears both crossover bits and mdix 2 leaves only the forced MDI-X bit. Any other
    // value sets the automatic bit and keeps the forced bit as read.
    ret = modify(hw, YRD_PORT_CTRL, [&](u16 &data) {
        data = static_cast<u16>(data & ~YRD_PCR_AUTO_MDIX);
        if (phy.mdix == 1) data = static_cast<u16>(data & ~YRD_PCR_FORCE_MDI_MDIX);
        else if (phy.mdix == 2) data |= YRD_PCR_FORCE_MDI_MDIX;
        else data |= YRD_PCR_AUTO_MDIX;
    });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // What follows concerns negotiation only, so a forced link is finished here.
    if (!hw->mac.autoneg) return ZUVO_STATUS_SUCCESS;
    // With 1000 full as the only ability there is no lower speed to fall back to, so SmartSpeed
    // goes off. The manual master/slave bit is cleared too, so zuvo_set_master_slave_mode below
    // reads it as clear and records the original type as automatic.
    if (phy.autoneg_advertised == ADVERTISE_1000_FULL) {
        ret = modify(hw, YRD_PORT_CONFIG, [](u16 &data) { data = static_cast<u16>(data & ~YRD_PSCR_SMART_SPEED); });
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = modify(hw, PHY_1000T_CTRL, [](u16 &data) { data = static_cast<u16>(data & ~CR_1000T_MS_ENABLE); });
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_set_master_slave_mode(hw);
}

s32 zuvo_copper_link_setup_m117(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copper_link_setup_m117");
    struct zuvo_phy_info &phy = hw->phy;
    if (phy.reset_disable) return ZUVO_STATUS_SUCCESS;
    s32 ret = ZUVO_STATUS_SUCCESS;
    // Only this type is reset here, before the writes that follow; the other types go straight to
    // them.
    if (phy.type == zuvo_phy_m120) {
        ret = phy.ops.reset != nullptr ? phy.ops.reset(hw) : ZUVO_STATUS_SUCCESS;
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error resetting the PHY.\n");
            return ret;
        }
    }
    ret = modify(hw, M117_CFG, [&](u16 &data) {
        // Two types are left out of carrier sense on transmit, but downshift is enabled for every
        // type that comes through here.
        if (phy.type != zuvo_phy_m119 && phy.type != zuvo_phy_m143) data |= M117_CFG_ASSERT_CRS_ON_TX;
        data |= M117_CFG_ENABLE_DOWNSHIFT;
    });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = modify(hw, M117_PHY_CTRL_2, [&](u16 &data) {
        data = static_cast<u16>(data & ~M117_PHY_CTRL2_MDIX_MASK);
        if (phy.mdix == 2) data |= M117_PHY_CTRL2_MANUAL_MDIX;
        else if (phy.mdix != 1) data |= M117_PHY_CTRL2_AUTO_MDIX;
    });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_set_master_slave_mode(hw);
}

// ---- Forced speed and duplex ---------------------------------------------------------------------------------------------

void zuvo_phy_force_speed_duplex_setup(struct zuvo_hw *hw, u16 *phy_ctrl) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_setup");
    // Pause is agreed through negotiation, which a forced link does not have, so flow control is
    // switched off.
    hw->fc.current_mode = zuvo_fc_none;
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // The MAC has to stop detecting speed by itself and take speed and duplex from this register,
    // or it could disagree with the PHY.
    ctrl = (ctrl & ~(CTRL_ASDE | CTRL_SPD_SEL)) | CTRL_FRCSPD | CTRL_FRCDPX;
    *phy_ctrl = static_cast<u16>(*phy_ctrl & ~MII_CR_AUTO_NEG_EN);
    // Worked case for forced value 0x04 and register 0 at 0x1140: clearing autonegotiation gives
    // 0x0140, half duplex 0x0040, and 100 Mb/s 0x2000.
    if (hw->mac.forced_speed_duplex & FORCED_HALF_DUPLEX) {
        ctrl &= ~CTRL_FD;
        *phy_ctrl = static_cast<u16>(*phy_ctrl & ~MII_CR_FULL_DUPLEX);
        DEBUGOUT("%s: Half Duplex\n");
    } else {
        ctrl |= CTRL_FD;
        *phy_ctrl |= MII_CR_FULL_DUPLEX;
        DEBUGOUT("%s: Full Duplex\n");
    }
    // There is no gigabit branch: a value with neither 100 Mb/s bit is programmed as 10 Mb/s.
    if (hw->mac.forced_speed_duplex & FORCED_100) {
        ctrl |= CTRL_SPD_100;
        *phy_ctrl = static_cast<u16>((*phy_ctrl | MII_CR_SPEED_100) & ~MII_CR_SPEED_1000);
        DEBUGOUT("%s: Forcing 100mb\n");
    } else {
        ctrl &= ~CTRL_SPD_SEL;
        *phy_ctrl = static_cast<u16>(*phy_ctrl & ~(MII_CR_SPEED_1000 | MII_CR_SPEED_100));
        DEBUGOUT("%s: Forcing 10mb\n");
    }
    if (hw->mac.ops.config_collision_dist != nullptr) hw->mac.ops.config_collision_dist(hw);
    // The MAC gets its new value in one write. The PHY half is only returned through phy_ctrl, and
    // the caller has to write it.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
}

s32 zuvo_phy_force_speed_duplex_m88(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_m88");
    struct zuvo_phy_info &phy = hw->phy;
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (phy.type != zuvo_phy_m141) {
        u16 data = 0;
        ret = phy.ops.read_reg(hw, M88_PHY_SPEC_CTRL, &data);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Clears the whole crossover field, which fixes the port at MDI while the speed is forced.
        data = static_cast<u16>(data & ~M88_PSCR_AUTO);
        ret = phy.ops.write_reg(hw, M88_PHY_SPEC_CTRL, data);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        DEBUGOUT("%s: M88 PSCR: %X\n", static_cast<u32>(data));
    }
    ret = force_control_register(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = phy.ops.commit != nullptr ? phy.ops.commit(hw) : ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) return ret;

    // Only PHYs of the plain M88 type whose id is not in the list get the DSP reset and the
    // register repair at the end; the rest keep their own settings.
    const bool older_m88 = phy.type == zuvo_phy_m88 && !m88_keeps_forced_settings(phy.id);
    if (phy.autoneg_wait_to_complete) {
        DEBUGOUT("%s: Waiting for forced speed/duplex link on M88 phy.\n");
        bool link = false;
        ret = zuvo_phy_has_link_generic(hw, PHY_FORCE_POLLS, PHY_FORCE_POLL_US, &link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (!link) {
            if (older_m88) {
                // Points the debug window at the DSP register before the reset, because
                // zuvo_phy_reset_dsp_generic writes only the data register.
                ret = phy.ops.write_reg(hw, M88_DEBUG_ADDRESS, 0x001D);
                if (ret != ZUVO_STATUS_SUCCESS) return ret;
                ret = zuvo_phy_reset_dsp_generic(hw);
                if (ret != ZUVO_STATUS_SUCCESS) return ret;
            } else {
                DEBUGOUT("%s: Link taking longer than expected.\n");
            }
        }
        // Checked again whether or not the link was up; link is not read afterwards, so only a
        // failed check ends the function early.
        ret = zuvo_phy_has_link_generic(hw, PHY_FORCE_POLLS, PHY_FORCE_POLL_US, &link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (!older_m88) return ZUVO_STATUS_SUCCESS;
    // These two edits come after the commit and any DSP reset, so neither can undo them.
    ret = modify(hw, M88_EXT_PHY_SPEC_CTRL, [](u16 &data) { data |= M88_EPSCR_TX_CLK_25; });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return modify(hw, M88_PHY_SPEC_CTRL, [](u16 &data) { data |= M88_PSCR_ASSERT_CRS_ON_TX; });
}

s32 zuvo_phy_force_speed_duplex_yrd(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_yrd");
    s32 ret = force_control_register(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 data = 0;
    ret = modify(hw, YRD_PORT_CTRL, [&](u16 &value) {
        // Both crossover bits are cleared, which leaves plain MDI instead of automatic crossover.
        value = static_cast<u16>(value & ~YRD_PCR_MDIX_MASK);
        data = value;
    });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: YRD PSCR: %X\n", static_cast<u32>(data));
    usec_delay(1);
    if (!hw->phy.autoneg_wait_to_complete) return ZUVO_STATUS_SUCCESS;
    DEBUGOUT("%s: Waiting for forced speed/duplex link on YRD phy.\n");
    bool link = false;
    // The link result is dropped, so the caller sees success even when the forced link has not
    // come up.
    return wait_forced_link(hw, &link);
}

s32 zuvo_phy_force_speed_duplex_uzf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_uzf");
    s32 ret = force_control_register(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 data = 0;
    ret = modify(hw, UZF_PHY_MDIX, [&](u16 &value) {
        // The new value is copied out only for the log line; modify writes it to the PHY.
        value = static_cast<u16>(value & ~UZF_MDIX_MASK);
        data = value;
    });
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: UZF PMC: %X\n", static_cast<u32>(data));
    usec_delay(1);
    if (!hw->phy.autoneg_wait_to_complete) return ZUVO_STATUS_SUCCESS;
    DEBUGOUT("%s: Waiting for forced speed/duplex link on UZF phy.\n");
    bool link = false;
    return wait_forced_link(hw, &link);
}

s32 zuvo_phy_force_speed_duplex_m117(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_m117");
    // Unlike the YRD and UZF forms, this one leaves the crossover setting alone and changes
    // register 0 only.
    const s32 ret = force_control_register(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    usec_delay(1);
    if (!hw->phy.autoneg_wait_to_complete) return ZUVO_STATUS_SUCCESS;
    DEBUGOUT("%s: Waiting for forced speed/duplex link on m117 phy\n");
    bool link = false;
    return wait_forced_link(hw, &link);
}

// ---- DSP, configuration, script ---------------------------------------------------------------------------------------------

s32 zuvo_phy_reset_dsp_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_reset_dsp_generic");
    if (hw->phy.ops.write_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    // Writes a value and then zero through the debug data register. Register 29 must already
    // select the target, as the M88 forced-mode code arranges.
    const s32 ret = hw->phy.ops.write_reg(hw, M88_DEBUG_DATA, 0x00C1);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->phy.ops.write_reg(hw, M88_DEBUG_DATA, 0x0000);
}

s32 zuvo_get_cfg_done_generic(struct zuvo_hw *) {
    DEBUGFUNC("zuvo_get_cfg_done_generic");
    // A fixed wait with no completion bit to poll, so it cannot fail and does not touch the
    // hardware structure.
    msec_delay(10);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_phy_init_script_yrd3(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_init_script_yrd3");
    DEBUGOUT("%s: Running YRD 3 PHY init script\n");
    // Pairs go out in table order, which matters: register 0 appears twice and the last pair
    // decides what it ends up holding. Write results are dropped, so one failed write does not
    // stop the rest.
    for (const PhyScriptPair &pair : kYrd3Script) (void)hw->phy.ops.write_reg(hw, pair.reg, pair.value);
    return ZUVO_STATUS_SUCCESS;
}
