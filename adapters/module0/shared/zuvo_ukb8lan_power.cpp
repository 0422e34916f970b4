// The chipset-integrated LAN controllers' power features: the interconnect's K1 state, Low Power Link Up,
// Energy Efficient Ethernet, latency tolerance and buffer flush/fill, the jumbo-frame mode of the later
// generations; and the EMI access of their PHYs that these use.
#include <cstdint>

#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace {

// Used by zuvo_configure_k1_ukb8lan for its brief forced-speed pulse: the speed field is cleared
// while the force and bypass bits are set.
constexpr u32 CTRL_SPEED_BITS = 0x00000300, CTRL_FORCE_SPEED = 0x00000800, CTRL_EXT_SPEED_BYPASS = 0x00008000;
constexpr u32 STATUS_FULL_DUPLEX = 0x01, STATUS_SPEED_100 = 0x40, STATUS_SPEED_1000 = 0x80;
constexpr u32 FEXTNVM6 = 0x0010, FEXTNVM4 = 0x0024, OBFF_CONTROL = 0x00F0, OBFF_HIGH_WATER = 0x00F4,
              LTR_VALUE = 0x00F8, PACKET_BUFFER = 0x1000, RX_FILTER_DEBUG = 0x5F04, RX_ADDRESS_CRC = 0x5F50;
constexpr u32 FEXTNVM6_REQUEST_PLL_CLOCK = 0x100, FEXTNVM6_K1_ENTRY = 0x200;
constexpr u32 FEXTNVM4_BEACON_MASK = 0x7, FEXTNVM4_BEACON_16US = 0x3;
constexpr u32 PHY_CTRL_D0A_LPLU = 0x02, PHY_CTRL_NOND0A_LPLU = 0x04, PHY_CTRL_NOND0A_GBE_DISABLE = 0x08,
              PHY_CTRL_GBE_DISABLE = 0x40;
constexpr u32 RCTL_STRIP_CRC = 0x04000000;
constexpr u32 OBFF_ENABLE = 0x1, OBFF_UNMASK = 0x1000;
constexpr u32 LTR_SNOOP_REQUIRED = 0x8000, LTR_NO_SNOOP_REQUIRED = 0x80000000, LTR_SEND = 0x40000000;
constexpr u32 PLATFORM_SNOOP_LATENCY = 0xA8, PLATFORM_NO_SNOOP_LATENCY = 0xAA;

constexpr u32 DVNL_CONTROL = 1, DVNL_DIAGNOSTICS = 3, DVNL_K1_CONFIG = 7, DVNL_HALF_DUPLEX = 16;
constexpr u16 DVNL_K1_ENABLE = 0x0002, DVNL_DIAG_DOWNSHIFT = 0x1000, DVNL_JUMBO = 0x0001, DVNL_HD_MASK = 0x0F00,
              DVNL_HD_JUMBO = 0x0B00;
constexpr u32 K1_SETTLE_US = 20;

// A PHY register as page:register; registers from 32 on keep their upper bits above the page.
constexpr u32 PhyReg(u32 page, u32 reg) { return (reg & 0x1F) | (page << 5) | ((reg & ~0x1Fu) << 16); }
// The page sits above the five low register bits, so 769:20 becomes 0x6020 | 0x14 = 0x6034. A
// register number past 31 is split: 800:35 gives 0x206403, with 3 in the low bits and the
// remaining 32 shifted up by 16.
constexpr u32 PHY_OEM_BITS = PhyReg(768, 25), PHY_RX_CONFIG = PhyReg(769, 20),
              PHY_MODE_CONTROL = PhyReg(769, 16), PHY_SMBUS_CONTROL = PhyReg(769, 23), PHY_K1_CONFIG = PhyReg(770, 17),
              PHY_K1_ENTRY = PhyReg(770, 18), PHY_LINK_STALL = PhyReg(770, 19), PHY_LPI_CONTROL = PhyReg(772, 20),
              PHY_JUMBO_20 = PhyReg(776, 20), PHY_JUMBO_23 = PhyReg(776, 23);
// These registers carry no page. Numbers 16 and 17 are also the EMI address and data pair below,
// so which meaning applies depends on the PHY type the calling code has checked.
constexpr u32 PHY_LINK_STATUS_M118 = 17, PHY_LINK_STATUS_M117 = 26, PHY_LP_ABILITY = 5, PHY_PORT_CONFIG = 16;
constexpr u32 PHY_EMI_ADDRESS = 16, PHY_EMI_DATA = 17;
constexpr u16 OEM_LPLU = 0x0004, OEM_RESTART_AN = 0x0400, RX_PATH_STOP = 0x4000, SMART_SPEED = 0x0080;
constexpr u16 LPI_100_ENABLE = 0x2000, LPI_1000_ENABLE = 0x4000;
constexpr u16 EEE_100 = 0x0002, EEE_1000 = 0x0004, LP_100_FULL = 0x0100;
// EMI addresses differ between the two PHY types that zuvo_set_eee_wdflan handles, so it picks one
// set of three before any access.
constexpr u16 EMI_M119_ADVERTISEMENT = 0x040E, EMI_M119_LP_ABILITY = 0x040F, EMI_M119_PCS_STATUS = 0x182E,
              EMI_M143_ADVERTISEMENT = 0x8001, EMI_M143_LP_ABILITY = 0x8002, EMI_M143_PCS_STATUS = 0x9401,
              EMI_M119_LPI_TUNING = 0x4412;

constexpr u32 LOCK_LOSS_TRIES = 10;

// A missing operation is reported as a PHY error and leaves *data untouched, so callers start from
// a zeroed variable and check the status before using it.
s32 phy_read(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_write(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
// The _locked accessors are for code already between acquire and release; the functions here that
// hold the PHY use these instead of phy_read and phy_write.
s32 phy_read_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg_locked != nullptr ? hw->phy.ops.read_reg_locked(hw, offset, data)
                                                  : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_write_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg_locked != nullptr ? hw->phy.ops.write_reg_locked(hw, offset, data)
                                                   : ZUVO_STATUS_PHY_ERROR;
}
// A PHY without an acquire operation counts as acquired, and release is then equally optional.
// Every successful acquire in this code must be paired with a release, also on error paths.
s32 acquire(struct zuvo_hw *hw) { return hw->phy.ops.acquire != nullptr ? hw->phy.ops.acquire(hw) : ZUVO_STATUS_SUCCESS; }
void release(struct zuvo_hw *hw) {
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
}
// Without a check operation a reset counts as allowed; any status other than success counts as
// blocked.
bool reset_blocked(struct zuvo_hw *hw) {
    return hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != ZUVO_STATUS_SUCCESS;
}

// Read-modify-write of a PHY register without the flag: a failed read writes nothing.
s32 phy_modify(struct zuvo_hw *hw, u32 offset, u16 clear, u16 set) {
    u16 value = 0;
    const s32 ret = phy_read(hw, offset, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Clearing comes before setting, so a field is replaced by passing its whole mask as clear and
    // the new value as set: mask 0x0FE0 with 0x37 << 5 (0x06E0) rewrites bits 5 to 11 and keeps
    // the rest.
    return phy_write(hw, offset, static_cast<u16>((value & ~clear) | set));
}
// The interconnect counterpart of phy_modify, with the same rule that a failed read writes
// nothing. It goes through the generic accessors, and its callers here do not hold the PHY.
s32 dvnl_modify(struct zuvo_hw *hw, u32 reg, u16 clear, u16 set) {
    u16 value = 0;
    const s32 ret = zuvo_read_dvnl_reg_generic(hw, reg, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_write_dvnl_reg_generic(hw, reg, static_cast<u16>((value & ~clear) | set));
}

// Address of the low half of receive address entry i; the high half is 4 bytes further on. Entries
// are 8 bytes apart in two separate blocks, so entry 17 is at 0x054E0 + 8 = 0x054E8.
u32 rar_low(u32 i) { return i < 16 ? ZUVO_RAL0 + 8 * i : 0x054E0 + 8 * (i - 16); }

// The SmartSpeed setting of PHY register 16 after an LPLU change on the third-generation PHY.
s32 smart_speed(struct zuvo_hw *hw, bool clear_always) {
    // Turning LPLU on clears SmartSpeed whatever the configured setting. Turning it off applies
    // the setting, and a value that is neither on nor off leaves the register alone.
    if (clear_always || hw->phy.smart_speed == zuvo_smart_speed_off) return phy_modify(hw, PHY_PORT_CONFIG, SMART_SPEED, 0);
    if (hw->phy.smart_speed == zuvo_smart_speed_on) return phy_modify(hw, PHY_PORT_CONFIG, 0, SMART_SPEED);
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

// ---- EMI registers ----------------------------------------------------------------------------------------

s32 __zuvo_access_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 *data, bool read) {
    DEBUGFUNC("__zuvo_access_emi_reg_locked");
    // Indirect access: the address register selects what the data register refers to. The caller
    // must hold the PHY across both steps, since another address write in between would redirect
    // the data access.
    const s32 ret = phy_write_locked(hw, PHY_EMI_ADDRESS, address);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // For a read, data receives the result; for a write, it supplies the value and is not changed.
    return read ? phy_read_locked(hw, PHY_EMI_DATA, data) : phy_write_locked(hw, PHY_EMI_DATA, *data);
}

s32 zuvo_read_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 *data) {
    return __zuvo_access_emi_reg_locked(hw, address, data, true);
}

s32 zuvo_write_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 data) {
    return __zuvo_access_emi_reg_locked(hw, address, &data, false);
}

// ---- K1 ---------------------------------------------------------------------------------------------------

s32 zuvo_configure_k1_ukb8lan(struct zuvo_hw *hw, bool k1_enable) {
    DEBUGFUNC("zuvo_configure_k1_ukb8lan");
    u16 reg = 0;
    // Uses locked accessors only, so the caller must already hold the PHY, as
    // zuvo_k1_gig_workaround_qj does.
    s32 ret = zuvo_read_dvnl_reg_locked(hw, DVNL_K1_CONFIG, &reg);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    reg = static_cast<u16>(k1_enable ? reg | DVNL_K1_ENABLE : reg & ~DVNL_K1_ENABLE);
    ret = zuvo_write_dvnl_reg_locked(hw, DVNL_K1_CONFIG, reg);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    usec_delay(K1_SETTLE_US);
    // Both registers are kept whole so that the pulse below can be undone exactly, including any
    // speed forcing that was already set.
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL), ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    // The MAC is put into forced speed with the bypass bit for one settle time, then returned to
    // its saved settings. Each flush pushes the writes out to the device, so that the delay after
    // it starts from the real register change.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, (ctrl & ~CTRL_SPEED_BITS) | CTRL_FORCE_SPEED);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext | CTRL_EXT_SPEED_BYPASS);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(K1_SETTLE_US);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(K1_SETTLE_US);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_k1_gig_workaround_qj(struct zuvo_hw *hw, bool link) {
    DEBUGFUNC("zuvo_k1_gig_workaround_qj");
    if (hw->mac.type != zuvo_wdflan) return ZUVO_STATUS_SUCCESS;
    // The NVM setting is the default. The link status can only turn K1 off for this call, and the
    // stored setting is not altered, so a later call without link restores it.
    bool k1 = hw->dev_spec.ukb8lan.nvm_k1_enabled;
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The value for no link; with link, bit 14 is left out and 0x0100 is written.
    u16 stall = 0x4100;
    if (link) {
        u16 status = 0;
        if (hw->phy.type == zuvo_phy_m118) {
            ret = phy_read_locked(hw, PHY_LINK_STATUS_M118, &status);
            // K1 goes off when bits 15, 11 and 10 are set and bit 14 is clear. A status of 0xAC00
            // masks to 0x8C00 and matches; 0x6C00 masks to 0x4C00 and keeps the NVM setting.
            if (ret == ZUVO_STATUS_SUCCESS && (status & 0xCC00) == 0x8C00) k1 = false;
        } else if (hw->phy.type == zuvo_phy_m117) {
            ret = phy_read_locked(hw, PHY_LINK_STATUS_M117, &status);
            // The same decision for the other PHY's layout: bits 12, 9 and 6 set and bit 8 clear.
            if (ret == ZUVO_STATUS_SUCCESS && (status & 0x1340) == 0x1240) k1 = false;
        }
        stall = 0x0100;
    }
    // The link stall value is written before K1 is configured, and a failed status read skips
    // both. Control still reaches the release below.
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write_locked(hw, PHY_LINK_STALL, stall);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_configure_k1_ukb8lan(hw, k1);
    release(hw);
    return ret;
}

s32 zuvo_k1_workaround_zw(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_k1_workaround_zw");
    if (hw->mac.type != zuvo_wdf2lan) return ZUVO_STATUS_SUCCESS;
    u16 status = 0;
    const s32 ret = phy_read(hw, PHY_LINK_STATUS_M117, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Both bits, 0x1000 and 0x0040, must be set; with only one of them nothing is changed and
    // success is returned.
    if ((status & 0x1040) != 0x1040) return ZUVO_STATUS_SUCCESS;
    // Any nonzero value in bits 8 and 9 takes the PHY route: status 0x1240 clears bit 14 of 770:17
    // and returns, while 0x1040 falls through to the beacon setting.
    if (status & 0x0300) return phy_modify(hw, PHY_K1_CONFIG, 0x4000, 0);
    // Only the three-bit beacon field is replaced; the other bits of FEXTNVM4 are written back as
    // read.
    ZUVO_WRITE_REG(hw, FEXTNVM4, (ZUVO_READ_REG(hw, FEXTNVM4) & ~FEXTNVM4_BEACON_MASK) | FEXTNVM4_BEACON_16US);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_k1_workaround_gdk_lp(struct zuvo_hw *hw, bool link) {
    DEBUGFUNC("zuvo_k1_workaround_gdk_lp");
    u32 fextnvm6 = ZUVO_READ_REG(hw, FEXTNVM6);
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    // At 1000 Mb/s the PLL clock request is switched on while K1 is held off. The register value
    // read at the start is written back afterwards, so K1 ends in whatever state it was in before.
    if (link && (status & STATUS_SPEED_1000)) {
        s32 ret = acquire(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        u16 reg = 0;
        ret = zuvo_read_dvnl_reg_locked(hw, DVNL_K1_CONFIG, &reg);
        if (ret == ZUVO_STATUS_SUCCESS)
            ret = zuvo_write_dvnl_reg_locked(hw, DVNL_K1_CONFIG, static_cast<u16>(reg & ~DVNL_K1_ENABLE));
        // The clock request is set only once K1 has been turned off successfully; after a failed
        // read or write FEXTNVM6 stays unchanged.
        if (ret == ZUVO_STATUS_SUCCESS) {
            usec_delay(10);
            ZUVO_WRITE_REG(hw, FEXTNVM6, fextnvm6 | FEXTNVM6_REQUEST_PLL_CLOCK);
            ret = zuvo_write_dvnl_reg_locked(hw, DVNL_K1_CONFIG, reg);
        }
        release(hw);
        return ret;
    }
    // With no link, or at a lower speed, the clock request is withdrawn. This is only a change to
    // the local copy until the single write at the end.
    fextnvm6 &= ~FEXTNVM6_REQUEST_PLL_CLOCK;
    const bool full_100 = (status & STATUS_SPEED_100) && (status & STATUS_FULL_DUPLEX);
    // Past this point the link is at 10 or 100 Mb/s. 100 full duplex, later PHY revisions and a
    // missing link skip the entry time and just drop the clock request.
    if (link && hw->phy.revision <= 5 && !full_100) {
        u16 value = 0;
        s32 ret = phy_read(hw, PHY_K1_ENTRY, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        fextnvm6 &= ~FEXTNVM6_K1_ENTRY;
        // Bits 8 to 13 hold the entry value: 5 (0x0500) for 100 half duplex, 0x32 (0x3200) for 10
        // Mb/s. The K1 entry flag in FEXTNVM6 is set only with the larger one.
        value = static_cast<u16>(value & ~0x3F00);
        if (status & STATUS_SPEED_100) {
            value = static_cast<u16>(value | 5 << 8);
        } else {
            value = static_cast<u16>(value | 0x32 << 8);
            fextnvm6 |= FEXTNVM6_K1_ENTRY;
        }
        // The PHY is written before FEXTNVM6, so a failure here returns with the MAC register
        // untouched.
        ret = phy_write(hw, PHY_K1_ENTRY, value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ZUVO_WRITE_REG(hw, FEXTNVM6, fextnvm6);
    return ZUVO_STATUS_SUCCESS;
}

// ---- EEE and LPLU -------------------------------------------------------------------------------------------

s32 zuvo_set_eee_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_eee_wdflan");
    u16 advertisement_at = 0, ability_at = 0, pcs_status_at = 0;
    if (hw->phy.type == zuvo_phy_m119) {
        advertisement_at = EMI_M119_ADVERTISEMENT, ability_at = EMI_M119_LP_ABILITY, pcs_status_at = EMI_M119_PCS_STATUS;
    } else if (hw->phy.type == zuvo_phy_m143) {
        advertisement_at = EMI_M143_ADVERTISEMENT, ability_at = EMI_M143_LP_ABILITY, pcs_status_at = EMI_M143_PCS_STATUS;
    } else {
        // PHYs other than these two are left as they are, and this is not an error.
        return ZUVO_STATUS_SUCCESS;
    }
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    zuvo_dev_spec_ukb8lan &lan = hw->dev_spec.ukb8lan;
    u16 lpi = 0, value = 0;
    ret = phy_read_locked(hw, PHY_LPI_CONTROL, &lpi);
    // Both enable bits start cleared and are added back only when both sides agree. With
    // eee_disable set, the final write therefore turns Low Power Idle off.
    lpi = static_cast<u16>(lpi & ~(LPI_100_ENABLE | LPI_1000_ENABLE));
    if (ret == ZUVO_STATUS_SUCCESS && !lan.eee_disable) {
        u16 advertised = 0;
        // The partner's ability is stored in the device state, not just used here, so it remains
        // available after the call. It is not refreshed while EEE is disabled.
        ret = zuvo_read_emi_reg_locked(hw, ability_at, &lan.eee_lp_ability);
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_emi_reg_locked(hw, advertisement_at, &advertised);
        const u16 common = static_cast<u16>(advertised & lan.eee_lp_ability);
        if (ret == ZUVO_STATUS_SUCCESS && (common & EEE_1000)) lpi |= LPI_1000_ENABLE;
        // 100 Mb/s needs more than a common EEE bit: the partner must also offer 100 full duplex
        // in register 5. If both sides report 0x0006 but register 5 lacks 0x0100, only the 1000
        // enable is set and the stored ability shrinks to 0x0004.
        if (ret == ZUVO_STATUS_SUCCESS && (common & EEE_100)) {
            ret = phy_read_locked(hw, PHY_LP_ABILITY, &value);
            if (ret == ZUVO_STATUS_SUCCESS && (value & LP_100_FULL)) lpi |= LPI_100_ENABLE;
            else if (ret == ZUVO_STATUS_SUCCESS) lan.eee_lp_ability = static_cast<u16>(lan.eee_lp_ability & ~EEE_100);
        }
    }
    // This PHY also needs bit 2 of its tuning register cleared, whether or not EEE is enabled.
    if (ret == ZUVO_STATUS_SUCCESS && hw->phy.type == zuvo_phy_m119) {
        ret = zuvo_read_emi_reg_locked(hw, EMI_M119_LPI_TUNING, &value);
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_emi_reg_locked(hw, EMI_M119_LPI_TUNING, static_cast<u16>(value & ~0x4));
    }
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_emi_reg_locked(hw, pcs_status_at, &value);  // clears it
    // Written last, so any earlier failure leaves the enable bits in the PHY as they were.
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write_locked(hw, PHY_LPI_CONTROL, lpi);
    release(hw);
    return ret;
}

s32 zuvo_set_lplu_state_wdflan(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_lplu_state_wdflan");
    u16 oem = 0;
    const s32 ret = phy_read(hw, PHY_OEM_BITS, &oem);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    oem = static_cast<u16>(active ? oem | OEM_LPLU : oem & ~OEM_LPLU);
    // The new LPLU state is written together with an autonegotiation restart. While resets are
    // blocked the bit is still changed, but no restart is requested.
    if (!reset_blocked(hw)) oem |= OEM_RESTART_AN;
    return phy_write(hw, PHY_OEM_BITS, oem);
}

s32 zuvo_set_d0_lplu_state_ukb8lan(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d0_lplu_state_ukb8lan");
    u32 phy_ctrl = ZUVO_READ_REG(hw, ZUVO_PHY_CTRL);
    // This PHY type is left alone entirely; the register read above has no further use for it.
    if (hw->phy.type == zuvo_phy_uzf) return ZUVO_STATUS_SUCCESS;
    phy_ctrl = active ? phy_ctrl | PHY_CTRL_D0A_LPLU : phy_ctrl & ~PHY_CTRL_D0A_LPLU;
    ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, phy_ctrl);
    // Only the third-generation PHY needs the downshift pulse and the SmartSpeed update; for the
    // others the MAC bit is the whole change.
    if (hw->phy.type != zuvo_phy_yrd_3) return ZUVO_STATUS_SUCCESS;
    // The result of the pulse is dropped on purpose of the flow: SmartSpeed is updated either way,
    // and its status is what the caller gets.
    if (active && hw->mac.type == zuvo_ukb8lan) (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
    return smart_speed(hw, active);
}

s32 zuvo_set_d3_lplu_state_ukb8lan(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d3_lplu_state_ukb8lan");
    u32 phy_ctrl = ZUVO_READ_REG(hw, ZUVO_PHY_CTRL);
    if (active) {
        const u16 advertised = hw->phy.autoneg_advertised;
        // LPLU outside D0 is turned on only for exactly these three advertisement masks. Any other
        // value returns success with the register unwritten, so success does not prove that LPLU
        // is on. Turning it off has no such condition.
        if (advertised != 0x03 && advertised != 0x0F && advertised != 0x2F) return ZUVO_STATUS_SUCCESS;
        phy_ctrl |= PHY_CTRL_NOND0A_LPLU;
    } else {
        phy_ctrl &= ~PHY_CTRL_NOND0A_LPLU;
    }
    ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, phy_ctrl);
    if (hw->phy.type != zuvo_phy_yrd_3) return ZUVO_STATUS_SUCCESS;
    if (active && hw->mac.type == zuvo_ukb8lan) (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
    return smart_speed(hw, active);
}

// ---- Type 19 interconnect workarounds ------------------------------------------------------------------------

s32 zuvo_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_dvnl_lock_loss_workaround_ukb8lan");
    if (!hw->dev_spec.ukb8lan.dvnl_lock_loss_workaround_enabled) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    // A missing link or a failed link check ends the workaround quietly, because lock can only be
    // judged while the link is up.
    if (ret != ZUVO_STATUS_SUCCESS || !link) return ZUVO_STATUS_SUCCESS;
    for (u32 i = 0; i < LOCK_LOSS_TRIES; ++i) {
        u16 value = 0;
        ret = phy_read(hw, PHY_LINK_STALL, &value);  // the first read clears the latched state
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = phy_read(hw, PHY_LINK_STALL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The second read shows the current state: bit 1 clear means that lock is held and nothing
        // more is needed. Otherwise the PHY is reset and given 5 ms, for up to ten rounds, or at
        // least 50 ms in all.
        if ((value & 0x2) == 0) return ZUVO_STATUS_SUCCESS;
        if (hw->phy.ops.reset != nullptr) (void)hw->phy.ops.reset(hw);
        msec_delay(5);
    }
    // When lock never holds, gigabit is disabled through both control bits and the downshift pulse
    // is run. The error returned afterwards reports the lost lock, not a failure of these steps.
    ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL,
                   ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) | PHY_CTRL_NOND0A_GBE_DISABLE | PHY_CTRL_GBE_DISABLE);
    (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
    return ZUVO_STATUS_PHY_ERROR;
}

s32 zuvo_gig_downshift_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_gig_downshift_workaround_ukb8lan");
    if (hw->mac.type != zuvo_ukb8lan || hw->phy.type == zuvo_phy_uzf) return ZUVO_STATUS_SUCCESS;
    u16 reg = 0;
    s32 ret = zuvo_read_dvnl_reg_generic(hw, DVNL_DIAGNOSTICS, &reg);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // A pulse on one bit: set, then cleared. Both values come from the single read, so the other
    // bits keep their value and the downshift bit ends at zero.
    ret = zuvo_write_dvnl_reg_generic(hw, DVNL_DIAGNOSTICS, static_cast<u16>(reg | DVNL_DIAG_DOWNSHIFT));
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_write_dvnl_reg_generic(hw, DVNL_DIAGNOSTICS, static_cast<u16>(reg & ~DVNL_DIAG_DOWNSHIFT));
}

// ---- Jumbo frames -------------------------------------------------------------------------------------------

u32 zuvo_calc_rx_da_crc(u8 mac[]) {
    u32 crc = 0xFFFFFFFF;
    // The array must hold at least six bytes; they are taken in address order, least significant
    // bit first.
    for (u32 i = 0; i < 6; ++i) {
        crc ^= mac[i];
        // The reflected Ethernet CRC-32 without a branch: 0 - (crc & 1) is all ones for a set low
        // bit and zero otherwise. From 0xFFFFFFFF one such step gives 0x7FFFFFFF ^ 0xEDB88320 =
        // 0x92477CDF.
        for (u32 bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void zuvo_copy_rx_addrs_to_phy_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_copy_rx_addrs_to_phy_ukb8lan");
    // Takes the PHY itself, so it must be called without holding it. There is no return value, so
    // a caller cannot tell that the copy was skipped.
    if (acquire(hw) != ZUVO_STATUS_SUCCESS) return;
    u16 saved = 0;
    if (zuvo_enable_phy_wakeup_reg_access_xk(hw, &saved) == ZUVO_STATUS_SUCCESS && hw->phy.ops.write_reg_page != nullptr) {
        // Each entry fills four 16-bit registers on page 800, from 16 + 4 * i. Entry 4 starts at
        // register 32, where PhyReg moves the upper part above the page: 0x206400.
        for (u32 i = 0; i < hw->mac.rar_entry_count; ++i) {
            const u32 low = ZUVO_READ_REG(hw, rar_low(i)), high = ZUVO_READ_REG(hw, rar_low(i) + 4);
            hw->phy.ops.write_reg_page(hw, PhyReg(800, 16 + 4 * i), static_cast<u16>(low));
            hw->phy.ops.write_reg_page(hw, PhyReg(800, 17 + 4 * i), static_cast<u16>(low >> 16));
            hw->phy.ops.write_reg_page(hw, PhyReg(800, 18 + 4 * i), static_cast<u16>(high));
            // Only the address-valid flag is carried over from the upper half; its other bits are
            // written as zero.
            hw->phy.ops.write_reg_page(hw, PhyReg(800, 19 + 4 * i), static_cast<u16>((high & ZUVO_RAH_AV) >> 16));
        }
        (void)zuvo_disable_phy_wakeup_reg_access_xk(hw, &saved);
    }
    release(hw);
}

namespace {

// The steps of the jumbo mode between stopping and restarting the receive path; the first failure is returned.
s32 jumbo_steps(struct zuvo_hw *hw, bool enable) {
    s32 ret = ZUVO_STATUS_SUCCESS;
    // Records the first failure and returns false from then on. Joined with &&, the calls stop
    // there, because the remaining arguments are never evaluated. Registers already written are
    // not rolled back.
    auto step = [&ret](s32 status) {
        if (ret == ZUVO_STATUS_SUCCESS) ret = status;
        return ret == ZUVO_STATUS_SUCCESS;
    };
    if (enable) {
        for (u32 i = 0; i < hw->mac.rar_entry_count; ++i) {
            const u32 high = ZUVO_READ_REG(hw, rar_low(i) + 4);
            // Entries not marked valid are skipped, and their CRC register keeps its old contents.
            if ((high & ZUVO_RAH_AV) == 0) continue;
            const u32 low = ZUVO_READ_REG(hw, rar_low(i));
            // The address is stored low byte first: low 0x33221100 with a high half ending in
            // 0x5544 gives 00 11 22 33 44 55.
            u8 address[6] = {static_cast<u8>(low), static_cast<u8>(low >> 8), static_cast<u8>(low >> 16),
                             static_cast<u8>(low >> 24), static_cast<u8>(high), static_cast<u8>(high >> 8)};
            ZUVO_WRITE_REG(hw, RX_ADDRESS_CRC + 4 * i, zuvo_calc_rx_da_crc(address));
        }
        // This acquires the PHY on its own, so the mode change as a whole must not run with it
        // held.
        zuvo_copy_rx_addrs_to_phy_ukb8lan(hw);
        // Bit 14 is cleared and bits 15 to 17 are set; leaving jumbo mode clears all four.
        ZUVO_WRITE_REG(hw, RX_FILTER_DEBUG, (ZUVO_READ_REG(hw, RX_FILTER_DEBUG) & ~0x4000u) | 0x38000u);
        ZUVO_WRITE_REG(hw, ZUVO_RCTL, ZUVO_READ_REG(hw, ZUVO_RCTL) | RCTL_STRIP_CRC);
        (void)(step(dvnl_modify(hw, DVNL_CONTROL, 0, DVNL_JUMBO)) && step(dvnl_modify(hw, DVNL_HALF_DUPLEX, DVNL_HD_MASK, DVNL_HD_JUMBO)) &&
            step(phy_modify(hw, PHY_SMBUS_CONTROL, 0x0FE0, 0x37 << 5)) && step(phy_modify(hw, PHY_MODE_CONTROL, 0x2000, 0)) &&
            step(phy_modify(hw, PHY_JUMBO_20, 0x0FFC, 0x1F << 2)) && step(phy_write(hw, PHY_JUMBO_23, 0xF100)) &&
            step(phy_modify(hw, PHY_K1_CONFIG, 0, 0x0400)));
    } else {
        // Mirrors the enabling order, MAC first, then interconnect, then PHY. The half-duplex
        // field gets the same 0x0B00 in both directions, while the other fields get their own
        // values for normal frames.
        ZUVO_WRITE_REG(hw, RX_FILTER_DEBUG, ZUVO_READ_REG(hw, RX_FILTER_DEBUG) & ~0x3C000u);
        ZUVO_WRITE_REG(hw, ZUVO_RCTL, ZUVO_READ_REG(hw, ZUVO_RCTL) & ~RCTL_STRIP_CRC);
        (void)(step(dvnl_modify(hw, DVNL_CONTROL, DVNL_JUMBO, 0)) && step(dvnl_modify(hw, DVNL_HALF_DUPLEX, DVNL_HD_MASK, DVNL_HD_JUMBO)) &&
            step(phy_modify(hw, PHY_SMBUS_CONTROL, 0x0FE0, 0)) && step(phy_modify(hw, PHY_MODE_CONTROL, 0, 0x2000)) &&
            step(phy_modify(hw, PHY_JUMBO_20, 0x0FFC, 8 << 2)) && step(phy_write(hw, PHY_JUMBO_23, 0x7E00)) &&
            step(phy_modify(hw, PHY_K1_CONFIG, 0x0400, 0)));
    }
    return ret;
}

}  // namespace

// The receive path is stopped (769:20 bit 14) for the change and always started again: a failed read of 769:20
// ends the mode change before any write, and a failure midway still restarts the path before it is returned.
s32 zuvo_zw_jumbo_workaround_ukb8lan(struct zuvo_hw *hw, bool enable) {
    DEBUGFUNC("zuvo_zw_jumbo_workaround_ukb8lan");
    // Relies on the order of the MAC type enumeration: types declared before zuvo_wdf2lan need no
    // change, and new ones must be placed accordingly.
    if (hw->mac.type < zuvo_wdf2lan) return ZUVO_STATUS_SUCCESS;
    u16 rx_config = 0;
    s32 ret = phy_read(hw, PHY_RX_CONFIG, &rx_config);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = phy_write(hw, PHY_RX_CONFIG, static_cast<u16>(rx_config | RX_PATH_STOP));
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = jumbo_steps(hw, enable);
    // Built from the value read at the start, with the stop bit cleared even if it was already set
    // then. The steps in between do not touch 769:20, so no change of theirs is lost.
    const s32 restarted = phy_write(hw, PHY_RX_CONFIG, static_cast<u16>(rx_config & ~RX_PATH_STOP));
    return ret != ZUVO_STATUS_SUCCESS ? ret : restarted;
}

// ---- Latency tolerance and buffer flush/fill ------------------------------------------------------------

UINT64 zuvo_ltr2ns(u16 ltr) {
    // Ten bits of value and three bits of scale, each scale step multiplying by 32: 0x0C64 is 100
    // at scale 3, or 100 << 15 = 3276800 ns.
    const UINT64 value = ltr & 0x3FF, scale = (ltr >> 10) & 0x7;
    return value << (5 * scale);
}

s32 zuvo_platform_pm_wdf_gdk(struct zuvo_hw *hw, bool link) {
    DEBUGFUNC("zuvo_platform_pm_wdf_gdk");
    u32 encoded = 0, high_water = 0;
    if (link) {
        // Frame size and speed are needed for the latency, and speed is also a divisor. Both
        // checks come before any register write, so an error leaves the earlier settings in force.
        if (hw->mac.max_frame_size == 0) {
            DEBUGOUT("%s: max_frame_size not set.\n");
            return ZUVO_STATUS_CONFIG_ERROR;
        }
        u16 speed = 0, duplex = 0;
        if (hw->mac.ops.get_link_up_info != nullptr) (void)hw->mac.ops.get_link_up_info(hw, &speed, &duplex);
        if (speed == 0) {
            DEBUGOUT("%s: Speed not set.\n");
            return ZUVO_STATUS_CONFIG_ERROR;
        }
        const u32 rxa = ZUVO_READ_REG(hw, PACKET_BUFFER) & 0xFFFF;
        // Time the receive buffer can absorb at line rate after reserving two full frames, in ns.
        // With 26 KB, 1522-byte frames and 1000 Mb/s: (26624 - 3044) * 8000 / 1000 = 188640.
        // Signed arithmetic lets a too small buffer come out as 0.
        int64_t latency = (static_cast<int64_t>(rxa) * 1024 - 2 * static_cast<int64_t>(hw->mac.max_frame_size)) * 8 * 1000;
        latency = latency < 0 ? 0 : latency / speed;
        int64_t value = latency;
        u32 scale = 0;
        // Reduces the latency to ten bits, rounding up at each division: 188640 becomes 5895, then
        // 185 at scale 2, encoded as 0x08B9. Scales above 5 are rejected.
        while (value > 1023) {
            value = (value + 31) / 32;
            ++scale;
        }
        if (scale > 5) {
            DEBUGOUT("%s: Invalid LTR latency scale %d\n", scale);
            return ZUVO_STATUS_CONFIG_ERROR;
        }
        encoded = scale << 10 | static_cast<u32>(value);
        u16 snoop = 0, no_snoop = 0;
        zuvo_read_pci_cfg(hw, PLATFORM_SNOOP_LATENCY, &snoop);
        zuvo_read_pci_cfg(hw, PLATFORM_NO_SNOOP_LATENCY, &no_snoop);
        const u16 platform = snoop > no_snoop ? snoop : no_snoop;
        // The larger platform limit caps the request, and the latency is recomputed from it so
        // that the high water mark matches what is announced. A limit of 0x0864 stands for 102400
        // ns.
        if (encoded > platform) {
            encoded = platform;
            latency = static_cast<int64_t>(zuvo_ltr2ns(platform));
        }
        int64_t mark = 0;
        // Buffer size less the kilobytes arriving during the latency: 26 - 23 = 3 for 188640 ns at
        // 1000 Mb/s, or 26 - 12 = 14 for the capped 102400 ns. Zero latency gives a mark of 0.
        if (latency != 0) mark = static_cast<int64_t>(rxa) - (latency * speed * 1000 / 8) / 1'000'000'000;
        // The mark must fit the five-bit field written below.
        if (mark < 0 || mark > 31) {
            DEBUGOUT("%s: Invalid high water mark %d\n", static_cast<int>(mark));
            return ZUVO_STATUS_CONFIG_ERROR;
        }
        high_water = static_cast<u32>(mark);
    }
    // The same code goes into the snoop and no-snoop halves. Without link both are zero and the
    // requirement bits stay off, but the message is still sent, which withdraws an earlier
    // request.
    u32 ltr = encoded | encoded << 16 | LTR_SEND;
    if (link) ltr |= LTR_SNOOP_REQUIRED | LTR_NO_SNOOP_REQUIRED;
    ZUVO_WRITE_REG(hw, LTR_VALUE, ltr);
    ZUVO_WRITE_REG(hw, OBFF_HIGH_WATER, (ZUVO_READ_REG(hw, OBFF_HIGH_WATER) & ~0x1Fu) | high_water);
    ZUVO_WRITE_REG(hw, OBFF_CONTROL, ZUVO_READ_REG(hw, OBFF_CONTROL) | OBFF_ENABLE | OBFF_UNMASK);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_obff_timer_wdf_gdk(struct zuvo_hw *hw, u32 itr) {
    DEBUGFUNC("zuvo_set_obff_timer_wdf_gdk");
    // Scales by 256 / 1000, so 2000 becomes 512. Limiting itr to 20 bits keeps the product at
    // 268435200 or less, within 32 bits.
    const u32 timer = ((itr & 0xFFFFF) * 256) / 1000;
    // The timer occupies the upper half. Keeping the lower half preserves the enable and unmask
    // bits set by zuvo_platform_pm_wdf_gdk.
    ZUVO_WRITE_REG(hw, OBFF_CONTROL, (ZUVO_READ_REG(hw, OBFF_CONTROL) & 0xFFFF) | (timer & 0xFFFF) << 16);
    return ZUVO_STATUS_SUCCESS;
}
