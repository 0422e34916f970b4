// The chipset-integrated LAN controllers' PHY steps that work through MAC registers and single PHY writes: the
// PHY configuration gate, the LANPHYPC power cycle, slow MDIO, LAN init done, the SMBus address, and the
// tuning and power-down workarounds of the PHY generations.
#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace {

constexpr u32 STATUS_LAN_INIT_DONE = 0x200, STRAP = 0x000C, FEXTNVM3 = 0x003C;
constexpr u32 CTRL_LANPHYPC_OVERRIDE = 0x10000, CTRL_LANPHYPC_VALUE = 0x20000, CTRL_PHY_RESET = 0x80000000;
constexpr u32 CTRL_EXT_LANPHYPC_DONE = 0x4;
constexpr u32 EXTCNF_CTRL_GATE_PHY_CFG = 0x80;
constexpr u32 FEXTNVM3_PHY_CFG_COUNTER_MASK = 0x0C000000, FEXTNVM3_PHY_CFG_COUNTER_50MS = 0x08000000;
constexpr u32 PHY_CTRL_NOND0A_GBE_DISABLE = 0x08, PHY_CTRL_GBE_DISABLE = 0x40;
constexpr u32 LAN_INIT_DONE_POLLS = 1500, LANPHYPC_DONE_POLLS = 21;

constexpr u32 PhyReg(u32 page, u32 reg) { return (reg & 0x1F) | (page << 5) | ((reg & ~0x1Fu) << 16); }
constexpr u32 PHY_OEM_BITS = PhyReg(768, 25), PHY_SMBUS_ADDRESS = PhyReg(768, 26), PHY_MODE_CONTROL = PhyReg(769, 16),
              PHY_PORT_GENERAL = PhyReg(769, 25), PHY_770_16 = PhyReg(770, 16), PHY_VR_CONTROL = PhyReg(776, 18);
constexpr u16 SLOW_MDIO = 0x0400;
constexpr u16 SMBUS_ADDRESS_MASK = 0x007F, SMBUS_ADDRESS_VALID = 0x0080, SMBUS_PEC = 0x0200,
              SMBUS_FREQ_LOW = 0x0100, SMBUS_FREQ_HIGH = 0x1000;
constexpr u16 VR_SHUTDOWN_MASK = 0x0300, VR_SHUTDOWN = 0x0200;

s32 phy_read(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_write(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
s32 acquire(struct zuvo_hw *hw) { return hw->phy.ops.acquire != nullptr ? hw->phy.ops.acquire(hw) : ZUVO_STATUS_SUCCESS; }
void release(struct zuvo_hw *hw) {
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
}

}  // namespace

s32 zuvo_set_mdio_slow_mode_qj(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_mdio_slow_mode_qj");
    u16 value = 0;
    const s32 ret = phy_read(hw, PHY_MODE_CONTROL, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return phy_write(hw, PHY_MODE_CONTROL, static_cast<u16>(value | SLOW_MDIO));
}

void zuvo_gate_hw_phy_config_ukb8lan(struct zuvo_hw *hw, bool gate) {
    DEBUGFUNC("zuvo_gate_hw_phy_config_ukb8lan");
    if (hw->mac.type <= zuvo_wdflan) return;
    const u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, gate ? extcnf | EXTCNF_CTRL_GATE_PHY_CFG : extcnf & ~EXTCNF_CTRL_GATE_PHY_CFG);
}

void zuvo_toggle_lanphypc_wdf_gdk(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_toggle_lanphypc_wdf_gdk");
    ZUVO_WRITE_REG(hw, FEXTNVM3,
                   (ZUVO_READ_REG(hw, FEXTNVM3) & ~FEXTNVM3_PHY_CFG_COUNTER_MASK) | FEXTNVM3_PHY_CFG_COUNTER_50MS);
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    ctrl = (ctrl | CTRL_LANPHYPC_OVERRIDE) & ~CTRL_LANPHYPC_VALUE;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~(CTRL_LANPHYPC_OVERRIDE | CTRL_LANPHYPC_VALUE));
    ZUVO_WRITE_FLUSH(hw);
    if (hw->mac.type < zuvo_wdf_gdk) {
        msec_delay(50);
        return;
    }
    for (u32 poll = 0; poll < LANPHYPC_DONE_POLLS; ++poll) {
        msec_delay(5);
        if (ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & CTRL_EXT_LANPHYPC_DONE) break;
    }
    msec_delay(30);
}

void zuvo_lan_init_done_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_lan_init_done_ukb8lan");
    u32 status = 0;
    u32 poll = 0;
    for (; poll < LAN_INIT_DONE_POLLS; ++poll) {
        status = ZUVO_READ_REG(hw, ZUVO_STATUS);
        usec_delay(100);
        if (status & STATUS_LAN_INIT_DONE) break;
    }
    if ((status & STATUS_LAN_INIT_DONE) == 0) DEBUGOUT("%s: LAN_INIT_DONE not set, increase timeout\n");
    ZUVO_WRITE_REG(hw, ZUVO_STATUS, ZUVO_READ_REG(hw, ZUVO_STATUS) & ~STATUS_LAN_INIT_DONE);
}

// The strap's SMBus address (and on the m143 PHY its frequency) into 768:26; the software flag is held.
s32 zuvo_write_smbus_addr(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_write_smbus_addr");
    const u32 strap = ZUVO_READ_REG(hw, STRAP);
    const u32 frequency = (strap >> 12) & 0x3;
    u16 value = 0;
    s32 ret = zuvo_read_phy_reg_qj_locked(hw, PHY_SMBUS_ADDRESS, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    value = static_cast<u16>((value & ~SMBUS_ADDRESS_MASK) | ((strap >> 17) & SMBUS_ADDRESS_MASK) | SMBUS_ADDRESS_VALID |
                             SMBUS_PEC);
    if (hw->phy.type == zuvo_phy_m143) {
        if (frequency != 0) {
            const u32 code = frequency - 1;
            value = static_cast<u16>(value & ~(SMBUS_FREQ_LOW | SMBUS_FREQ_HIGH));
            if (code & 1) value |= SMBUS_FREQ_LOW;
            if (code & 2) value |= SMBUS_FREQ_HIGH;
        } else {
            DEBUGOUT("%s: Unsupported SMB frequency in PHY\n");
        }
    }
    return zuvo_write_phy_reg_qj_locked(hw, PHY_SMBUS_ADDRESS, value);
}

// The timing-recovery EMI values of the later PHYs; the software flag is held and statuses are not looked at.
void zuvo_phy_timing_recovery_workaround_zw(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_timing_recovery_workaround_zw");
    if (hw->phy.type <= zuvo_phy_m117) return;
    const u16 base = hw->phy.type == zuvo_phy_m119 ? 0x2C0F : 0xAA0E;
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base - 6), 1);
    (void)zuvo_write_emi_reg_locked(hw, base, 1);
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 6), 1);
    for (u16 k = 0; k < 4; ++k) {
        (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 32 + 4 * k), 1);
        (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 34 + 4 * k), 7);
    }
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 90), 0);
}

s32 zuvo_qj_phy_tuning_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_qj_phy_tuning_workaround_ukb8lan");
    s32 ret = phy_write(hw, PHY_PORT_GENERAL, 0x4431);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, PHY_770_16, 0xA204);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, 0x69, 0x66C0);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, 0x5E, 0xFFFF);
    return ret;
}

s32 zuvo_zw_phy_workarounds_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_zw_phy_workarounds_ukb8lan");
    if (hw->mac.type != zuvo_wdf2lan) return ZUVO_STATUS_SUCCESS;
    s32 ret = zuvo_set_mdio_slow_mode_qj(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_write_emi_reg_locked(hw, 0x084F, 0x0034);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_emi_reg_locked(hw, 0x2411, 0x0005);
    release(hw);
    return ret;
}

s32 zuvo_qj_phy_powerdown_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_qj_phy_powerdown_workaround_ukb8lan");
    if (hw->phy.type != zuvo_phy_m117 || hw->revision_id > 2) return ZUVO_STATUS_SUCCESS;
    return phy_write(hw, PHY_OEM_BITS, 0x0444);
}

s32 zuvo_yrd3_phy_powerdown_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_yrd3_phy_powerdown_workaround_ukb8lan");
    if (hw->phy.type != zuvo_phy_yrd_3) return ZUVO_STATUS_SUCCESS;
    for (u32 pass = 0; pass < 2; ++pass) {
        ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL,
                       ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) | PHY_CTRL_NOND0A_GBE_DISABLE | PHY_CTRL_GBE_DISABLE);
        if (hw->mac.type == zuvo_ukb8lan) (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
        u16 value = 0;
        s32 ret = phy_read(hw, PHY_VR_CONTROL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;  // nothing written after a failed read
        ret = phy_write(hw, PHY_VR_CONTROL, static_cast<u16>((value & ~VR_SHUTDOWN_MASK) | VR_SHUTDOWN));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = phy_read(hw, PHY_VR_CONTROL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if ((value & VR_SHUTDOWN_MASK) == VR_SHUTDOWN || pass == 1) break;
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_PHY_RESET);
    }
    return ZUVO_STATUS_SUCCESS;
}
