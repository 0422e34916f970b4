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
// At 100 us a poll the first limit comes to 150 ms of waiting; at 5 ms a poll the second comes to
// 105 ms.
constexpr u32 LAN_INIT_DONE_POLLS = 1500, LANPHYPC_DONE_POLLS = 21;

// Register numbers above 31 do not fit the low five bits, so their upper part moves to bit 21 and
// above. PhyReg(800, 70) is 0x6400 | 0x06 | 0x400000 = 0x406406.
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
    // The unlocked accessors are used here, so callers in this file call it without holding the
    // flag; zuvo_phy_is_accessible_wdflan() gives the flag up for this reason.
    u16 value = 0;
    const s32 ret = phy_read(hw, PHY_MODE_CONTROL, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return phy_write(hw, PHY_MODE_CONTROL, static_cast<u16>(value | SLOW_MDIO));
}

void zuvo_gate_hw_phy_config_ukb8lan(struct zuvo_hw *hw, bool gate) {
    DEBUGFUNC("zuvo_gate_hw_phy_config_ukb8lan");
    // Types up to zuvo_wdflan are left alone, so callers such as
    // zuvo_init_phy_workarounds_wdflan() can call this without testing the type.
    if (hw->mac.type <= zuvo_wdflan) return;
    const u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
    // Callers close the gate before a PHY reset and open it after the software's own steps. With
    // the gate left closed the hardware would not configure the PHY by itself.
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, gate ? extcnf | EXTCNF_CTRL_GATE_PHY_CFG : extcnf & ~EXTCNF_CTRL_GATE_PHY_CFG);
}

void zuvo_toggle_lanphypc_wdf_gdk(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_toggle_lanphypc_wdf_gdk");
    // The configuration counter is set before the power cycle, so that it is in place when the PHY
    // comes back up.
    ZUVO_WRITE_REG(hw, FEXTNVM3,
                   (ZUVO_READ_REG(hw, FEXTNVM3) & ~FEXTNVM3_PHY_CFG_COUNTER_MASK) | FEXTNVM3_PHY_CFG_COUNTER_50MS);
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // Override with the value bit at 0 means that software drives the line low, which takes the
    // power from the PHY. The second write drops the override and gives the line back.
    ctrl = (ctrl | CTRL_LANPHYPC_OVERRIDE) & ~CTRL_LANPHYPC_VALUE;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    // The flush makes the 1 ms count from the moment the line is really low; without it the write
    // could still be on its way.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~(CTRL_LANPHYPC_OVERRIDE | CTRL_LANPHYPC_VALUE));
    ZUVO_WRITE_FLUSH(hw);
    // Types before zuvo_wdf_gdk are given a fixed 50 ms here; the later ones are polled for the
    // done bit instead.
    if (hw->mac.type < zuvo_wdf_gdk) {
        msec_delay(50);
        return;
    }
    // The bit is looked at after the delay, so at least 5 ms pass. Running out of polls is not
    // reported; callers learn whether the PHY is back by trying to reach it.
    for (u32 poll = 0; poll < LANPHYPC_DONE_POLLS; ++poll) {
        msec_delay(5);
        if (ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & CTRL_EXT_LANPHYPC_DONE) break;
    }
    // This settling time is added whether the done bit was seen or the polls ran out.
    msec_delay(30);
}

void zuvo_lan_init_done_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_lan_init_done_ukb8lan");
    u32 status = 0;
    u32 poll = 0;
    // The status is sampled before the delay, so even a bit that is already set costs one 100 us
    // wait.
    for (; poll < LAN_INIT_DONE_POLLS; ++poll) {
        status = ZUVO_READ_REG(hw, ZUVO_STATUS);
        usec_delay(100);
        if (status & STATUS_LAN_INIT_DONE) break;
    }
    if ((status & STATUS_LAN_INIT_DONE) == 0) DEBUGOUT("%s: LAN_INIT_DONE not set, increase timeout\n");
    // The bit is cleared so that the next reset's completion can be told from this one. That
    // happens after a time-out as well.
    ZUVO_WRITE_REG(hw, ZUVO_STATUS, ZUVO_READ_REG(hw, ZUVO_STATUS) & ~STATUS_LAN_INIT_DONE);
}

// The strap's SMBus address (and on the m143 PHY its frequency) into 768:26; the software flag is held.
s32 zuvo_write_smbus_addr(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_write_smbus_addr");
    // The address comes from bits 23:17 of the strap and the frequency from bits 13:12. A strap of
    // 0x00C82000 holds address 0x64 and frequency 2; on a register of 0 that gives 0x02E4, and
    // 0x03E4 on the m143 PHY.
    const u32 strap = ZUVO_READ_REG(hw, STRAP);
    const u32 frequency = (strap >> 12) & 0x3;
    u16 value = 0;
    s32 ret = zuvo_read_phy_reg_qj_locked(hw, PHY_SMBUS_ADDRESS, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    value = static_cast<u16>((value & ~SMBUS_ADDRESS_MASK) | ((strap >> 17) & SMBUS_ADDRESS_MASK) | SMBUS_ADDRESS_VALID |
                             SMBUS_PEC);
    if (hw->phy.type == zuvo_phy_m143) {
        // Frequencies 1, 2 and 3 become codes 0, 1 and 2, so neither bit, the low bit or the high
        // bit is set. A strap of 0 leaves the frequency bits as read, and the address is still
        // written.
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
    // The test relies on the order of the PHY enumeration: types up to zuvo_phy_m117 have nothing
    // to do here.
    if (hw->phy.type <= zuvo_phy_m117) return;
    const u16 base = hw->phy.type == zuvo_phy_m119 ? 0x2C0F : 0xAA0E;
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base - 6), 1);
    (void)zuvo_write_emi_reg_locked(hw, base, 1);
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 6), 1);
    // Four pairs of registers four apart get 1 and 7. With the m119 base of 0x2C0F they run from
    // 0x2C2F and 0x2C31 to 0x2C3B and 0x2C3D.
    for (u16 k = 0; k < 4; ++k) {
        (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 32 + 4 * k), 1);
        (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 34 + 4 * k), 7);
    }
    (void)zuvo_write_emi_reg_locked(hw, static_cast<u16>(base + 90), 0);
}

s32 zuvo_qj_phy_tuning_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_qj_phy_tuning_workaround_ukb8lan");
    // The writes form a chain: after the first failure the others are skipped and its status is
    // returned.
    s32 ret = phy_write(hw, PHY_PORT_GENERAL, 0x4431);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, PHY_770_16, 0xA204);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, 0x69, 0x66C0);
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, 0x5E, 0xFFFF);
    return ret;
}

s32 zuvo_zw_phy_workarounds_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_zw_phy_workarounds_ukb8lan");
    // Other MAC types return success, so a caller need not know which generation the step belongs
    // to.
    if (hw->mac.type != zuvo_wdf2lan) return ZUVO_STATUS_SUCCESS;
    // Slow mode is set before the flag is taken because it goes through the unlocked accessors.
    // The two EMI writes then share one hold of the flag.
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
    // Other PHYs, and devices with a revision above 2, return success with nothing written.
    if (hw->phy.type != zuvo_phy_m117 || hw->revision_id > 2) return ZUVO_STATUS_SUCCESS;
    return phy_write(hw, PHY_OEM_BITS, 0x0444);
}

s32 zuvo_yrd3_phy_powerdown_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_yrd3_phy_powerdown_workaround_ukb8lan");
    if (hw->phy.type != zuvo_phy_yrd_3) return ZUVO_STATUS_SUCCESS;
    // The first pass normally does the work. If the mode does not read back, the PHY is reset and
    // the sequence is repeated once; the second pass ends the loop whatever it reads, so at most
    // one reset is issued.
    for (u32 pass = 0; pass < 2; ++pass) {
        // Gigabit is disabled for both D0 and the other power states before the regulator is shut
        // down, and again after a reset.
        ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL,
                       ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) | PHY_CTRL_NOND0A_GBE_DISABLE | PHY_CTRL_GBE_DISABLE);
        if (hw->mac.type == zuvo_ukb8lan) (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
        u16 value = 0;
        s32 ret = phy_read(hw, PHY_VR_CONTROL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;  // nothing written after a failed read
        // The mode field is bits 9:8; it is cleared first so that an old value cannot mix with the
        // new one.
        ret = phy_write(hw, PHY_VR_CONTROL, static_cast<u16>((value & ~VR_SHUTDOWN_MASK) | VR_SHUTDOWN));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = phy_read(hw, PHY_VR_CONTROL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if ((value & VR_SHUTDOWN_MASK) == VR_SHUTDOWN || pass == 1) break;
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_PHY_RESET);
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Configuration from the NVM, OEM bits, reset and configuration done ------------------------------------

namespace {

constexpr u32 FEXTNVM = 0x0028, EXTCNF_SIZE = 0x0F08, LED_CONTROL = 0x0E00, EECD = 0x0010;
constexpr u32 FEXTNVM_SW_CONFIG = 0x00000001, FEXTNVM_SW_CONFIG_LATER = 0x08000000;
constexpr u32 EXTCNF_CTRL_LCD_WRITE_ENABLE = 0x01, EXTCNF_CTRL_OEM_WRITE_ENABLE = 0x08;
constexpr u32 STATUS_PHY_RESET_ASSERTED = 0x400, EECD_SIGNATURE_VALID = 0x100;
constexpr u32 PHY_CTRL_D0A_LPLU = 0x02, PHY_CTRL_NOND0A_LPLU = 0x04;
constexpr u32 PHY_LED_CONFIG = PhyReg(768, 30), PHY_PORT_GENERAL_CONFIG = PhyReg(769, 17);
constexpr u16 OEM_LPLU = 0x0004, OEM_GBE_DISABLE = 0x0040, OEM_RESTART_AN = 0x0400, HOST_WAKEUP = 0x0010;
constexpr u16 PAGE_SELECT_ENTRY = 0x1F;

bool reset_blocked(struct zuvo_hw *hw) {
    return hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != ZUVO_STATUS_SUCCESS;
}

s32 phy_write_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg_locked != nullptr ? hw->phy.ops.write_reg_locked(hw, offset, data)
                                                   : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_read_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg_locked != nullptr ? hw->phy.ops.read_reg_locked(hw, offset, data)
                                                  : ZUVO_STATUS_PHY_ERROR;
}

}  // namespace

// The PHY configuration the NVM's extended-configuration area holds: entries of data and address words; an
// address of 0x1F sets the page ORed into the addresses that follow.
s32 zuvo_sw_lcd_config_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_sw_lcd_config_ukb8lan");
    u32 mask = 0;
    // The enable bit of FEXTNVM depends on the device: bit 0 for the two M devices, bit 27 for the
    // others. Combinations not named here have no software-loaded configuration and return success
    // before the flag is taken.
    if (hw->mac.type == zuvo_ukb8lan && hw->phy.type == zuvo_phy_yrd_3) {
        mask = hw->device_id == ZUVO_DEV_ID_UKB8_M_A || hw->device_id == ZUVO_DEV_ID_UKB8_M_B ? FEXTNVM_SW_CONFIG
                                                                                             : FEXTNVM_SW_CONFIG_LATER;
    } else if (hw->mac.type >= zuvo_wdflan) {
        mask = FEXTNVM_SW_CONFIG_LATER;
    } else {
        return ZUVO_STATUS_SUCCESS;
    }
    // The flag is held from here to the end, as the entries have to reach the PHY without other
    // accesses between them. An exit below must therefore release it.
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if ((ZUVO_READ_REG(hw, FEXTNVM) & mask) == 0) {
        release(hw);
        return ZUVO_STATUS_SUCCESS;
    }
    const u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
    if (hw->mac.type <= zuvo_wdflan && (extcnf & EXTCNF_CTRL_LCD_WRITE_ENABLE)) {
        release(hw);  // the hardware loads the configuration itself
        return ZUVO_STATUS_SUCCESS;
    }
    // This is the number of entries, not of words: an entry takes two words of the NVM.
    const u32 length = (ZUVO_READ_REG(hw, EXTCNF_SIZE) >> 16) & 0xFF;
    if (length == 0) {
        release(hw);
        return ZUVO_STATUS_SUCCESS;
    }
    // On zuvo_wdflan software writes the SMBus address and LED configuration when the hardware is
    // not set to write them; later types leave it to software in any case.
    if ((hw->mac.type == zuvo_wdflan && (extcnf & EXTCNF_CTRL_OEM_WRITE_ENABLE) == 0) || hw->mac.type > zuvo_wdflan) {
        ret = zuvo_write_smbus_addr(hw);
        if (ret == ZUVO_STATUS_SUCCESS)
            ret = zuvo_write_phy_reg_qj_locked(hw, PHY_LED_CONFIG, static_cast<u16>(ZUVO_READ_REG(hw, LED_CONTROL)));
        if (ret != ZUVO_STATUS_SUCCESS) {
            release(hw);
            return ret;
        }
    }
    // The field in bits 27:16 counts double words, while the NVM is read in words, so it is
    // doubled: 0x040 becomes word 0x080. Entry i then has its data at 0x080 + 2i and its address
    // one word further on.
    u32 pointer = ((extcnf >> 16) & 0xFFF) * 2;
    u16 page = 0;
    for (u32 i = 0; i < length; ++i, pointer += 2) {
        u16 data = 0, address = 0;
        ret = hw->nvm.ops.read(hw, static_cast<u16>(pointer), 1, &data);
        if (ret == ZUVO_STATUS_SUCCESS) ret = hw->nvm.ops.read(hw, static_cast<u16>(pointer + 1), 1, &address);
        if (ret != ZUVO_STATUS_SUCCESS) break;
        // A page entry writes nothing to the PHY and holds until the next one. Its data must
        // already be in offset form, as it is ORed in unshifted: after a page of 0x6020, address
        // 0x11 goes to 0x6031.
        if (address == PAGE_SELECT_ENTRY) {
            page = data;
            continue;
        }
        ret = phy_write_locked(hw, (address & 0x1F) | page, data);
        // The first failure stops the loading. The entries written before it stay in the PHY, and
        // the caller gets the status.
        if (ret != ZUVO_STATUS_SUCCESS) break;
    }
    release(hw);
    return ret;
}

s32 zuvo_oem_bits_config_ukb8lan(struct zuvo_hw *hw, bool d0_state) {
    DEBUGFUNC("zuvo_oem_bits_config_ukb8lan");
    if (hw->mac.type <= zuvo_ukb10lan) return ZUVO_STATUS_SUCCESS;
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Nothing is written when zuvo_wdflan hardware handles these bits itself or when the NVM has
    // not enabled the software configuration. `ret` is still success then.
    const bool skip = (hw->mac.type == zuvo_wdflan && (ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & EXTCNF_CTRL_OEM_WRITE_ENABLE)) ||
                      (ZUVO_READ_REG(hw, FEXTNVM) & FEXTNVM_SW_CONFIG_LATER) == 0;
    if (!skip) {
        const u32 phy_ctrl = ZUVO_READ_REG(hw, ZUVO_PHY_CTRL);
        u16 oem = 0;
        ret = phy_read_locked(hw, PHY_OEM_BITS, &oem);
        if (ret == ZUVO_STATUS_SUCCESS) {
            // Both bits are cleared first, so the PHY ends up matching PHY_CTRL even when a
            // restriction has been lifted since the last call.
            oem = static_cast<u16>(oem & ~(OEM_GBE_DISABLE | OEM_LPLU));
            // In D0 just the two D0 bits count; in the other states a restriction for either state
            // applies. With PHY_CTRL at 0x08 gigabit stays allowed in D0 and is disabled outside
            // it.
            if (d0_state) {
                if (phy_ctrl & PHY_CTRL_GBE_DISABLE) oem |= OEM_GBE_DISABLE;
                if (phy_ctrl & PHY_CTRL_D0A_LPLU) oem |= OEM_LPLU;
            } else {
                if (phy_ctrl & (PHY_CTRL_GBE_DISABLE | PHY_CTRL_NOND0A_GBE_DISABLE)) oem |= OEM_GBE_DISABLE;
                if (phy_ctrl & (PHY_CTRL_D0A_LPLU | PHY_CTRL_NOND0A_LPLU)) oem |= OEM_LPLU;
            }
            // Restarting negotiation lets the new limits take effect on the link. zuvo_wdflan
            // outside D0 is left out; zuvo_suspend_workarounds_ukb8lan() resets its PHY after this
            // call instead.
            if ((d0_state || hw->mac.type != zuvo_wdflan) && !reset_blocked(hw)) oem |= OEM_RESTART_AN;
            ret = phy_write_locked(hw, PHY_OEM_BITS, oem);
        }
    }
    release(hw);
    return ret;
}

s32 zuvo_post_phy_reset_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_post_phy_reset_ukb8lan");
    // If resets are blocked there is nothing for software to restore, so the steps are skipped
    // with success.
    if (reset_blocked(hw)) return ZUVO_STATUS_SUCCESS;
    msec_delay(10);
    s32 ret = ZUVO_STATUS_SUCCESS;
    // The generation's workarounds come first because they make the PHY dependable on MDIO, for
    // instance by slow mode; the writes after them rely on that.
    if (hw->mac.type == zuvo_wdflan) ret = zuvo_qj_phy_workarounds_ukb8lan(hw);
    else if (hw->mac.type == zuvo_wdf2lan) ret = zuvo_zw_phy_workarounds_ukb8lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (hw->device_id == ZUVO_DEV_ID_WDF_TUNING) {
        ret = zuvo_qj_phy_tuning_workaround_ukb8lan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (hw->mac.type > zuvo_ukb10lan) {
        // Clears the host wake-up bit; a failed read writes nothing.
        u16 value = 0;
        if (phy_read(hw, PHY_PORT_GENERAL_CONFIG, &value) == ZUVO_STATUS_SUCCESS)
            (void)phy_write(hw, PHY_PORT_GENERAL_CONFIG, static_cast<u16>(value & ~HOST_WAKEUP));
    }
    // The NVM's configuration follows the workarounds, so its values win where both write the same
    // register. The OEM bits come after it for the same reason.
    ret = zuvo_sw_lcd_config_ukb8lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_oem_bits_config_ukb8lan(hw, true);
    if (hw->mac.type != zuvo_wdf2lan) return ret;
    // This opens the gate that was closed before the reset when no valid firmware was there. The
    // 10 ms put some distance between the software's writes and the hardware's own configuration.
    if ((ZUVO_READ_REG(hw, ZUVO_FWSM) & 0x8000) == 0) {
        msec_delay(10);
        zuvo_gate_hw_phy_config_ukb8lan(hw, false);
    }
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_write_emi_reg_locked(hw, 0x4805, 0x1387);
    release(hw);
    return ret;
}

s32 zuvo_phy_hw_reset_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_hw_reset_ukb8lan");
    // The gate is closed before the reset, since the hardware would otherwise start its
    // configuration as soon as the PHY came back. zuvo_post_phy_reset_ukb8lan() opens it again
    // under the same condition.
    if (hw->mac.type == zuvo_wdf2lan && (ZUVO_READ_REG(hw, ZUVO_FWSM) & 0x8000) == 0)
        zuvo_gate_hw_phy_config_ukb8lan(hw, true);
    const s32 ret = zuvo_phy_hw_reset_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_post_phy_reset_ukb8lan(hw);
}

s32 zuvo_get_cfg_done_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cfg_done_ukb8lan");
    (void)zuvo_get_cfg_done_generic(hw);
    // Types after zuvo_ukb9lan report readiness through the LAN-init-done bit, the older ones
    // through the auto-read-done check. A time-out of either is logged and does not fail the call.
    if (hw->mac.type > zuvo_ukb9lan) {
        zuvo_lan_init_done_ukb8lan(hw);
    } else if (zuvo_get_auto_rd_done_generic(hw) != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Auto Read Done did not complete\n");
    }
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    // The bit is cleared once seen, so that the next PHY reset shows up as a new event.
    if (status & STATUS_PHY_RESET_ASSERTED) ZUVO_WRITE_REG(hw, ZUVO_STATUS, status & ~STATUS_PHY_RESET_ASSERTED);
    else DEBUGOUT("%s: PHY Reset Asserted not set - needs delay\n");
    if (hw->mac.type > zuvo_ukb9lan) {
        u32 bank = 0;
        // This check serves to find out whether a valid NVM is present, and the bank number is not
        // used here. It is the one failure this function returns.
        if (zuvo_valid_nvm_bank_detect_ukb8lan(hw, &bank) != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: EEPROM not present\n");
            return ZUVO_STATUS_CONFIG_ERROR;
        }
    } else if ((ZUVO_READ_REG(hw, EECD) & EECD_SIGNATURE_VALID) == 0 && hw->phy.type == zuvo_phy_yrd_3) {
        (void)zuvo_phy_init_script_yrd3(hw);
    }
    return ZUVO_STATUS_SUCCESS;
}

// The first-generation (wdf) PHY steps after a reset.
s32 zuvo_qj_phy_workarounds_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_qj_phy_workarounds_ukb8lan");
    if (hw->mac.type != zuvo_wdflan) return ZUVO_STATUS_SUCCESS;
    const bool m117 = hw->phy.type == zuvo_phy_m117, m118 = hw->phy.type == zuvo_phy_m118;
    const u32 revision = hw->phy.revision;
    s32 ret = ZUVO_STATUS_SUCCESS;
    // Slow MDIO is set first on this PHY because the steps that follow are MDIO accesses
    // themselves.
    if (m117) {
        ret = zuvo_set_mdio_slow_mode_qj(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // Two different revisions are combined here: `revision_id` belongs to the device, `revision`
    // to the PHY. The result is used again further down.
    const bool early_m117 = hw->revision_id == 2 && m117 && (revision == 2 || revision == 3);
    if (early_m117) {
        static constexpr u16 PAIRS[][2] = {{0x8823, 0x0018}, {0x8824, 0x0016}, {0x8825, 0x001A}, {0x888C, 0x0007},
                                           {0x888D, 0x0007}, {0x888E, 0x0007}, {0x8827, 0x0001}, {0x8835, 0x0001},
                                           {0x8834, 0x0001}, {0x8833, 0x0002}};
        // For a pair, register 16 takes the first number and register 17 the second. The statuses
        // are dropped, so one failed write does not end the list.
        for (const auto &pair : PAIRS) {
            (void)phy_write(hw, 16, pair[0]);
            (void)phy_write(hw, 17, pair[1]);
        }
    }
    // These are PHY revisions, and the two writes are the first two of
    // zuvo_qj_phy_tuning_workaround_ukb8lan().
    if ((m117 && (revision == 1 || revision == 2)) || (m118 && revision == 1)) {
        ret = phy_write(hw, PHY_PORT_GENERAL, 0x4431);
        if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, PHY_770_16, 0xA204);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (m118) {
        // The device revision decides here, the PHY revision in the next test, so an m118 can need
        // one, both or neither.
        if (hw->revision_id < 3) {
            ret = phy_write(hw, 0x69, 0x66C0);
            if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, 0x5E, 0xFFFF);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        if (revision < 2) {
            (void)zuvo_phy_sw_reset_generic(hw);
            (void)phy_write(hw, 0, 0x3140);
        }
    }
    if (early_m117) {
        // The same value is written twice on purpose; the second write is made when the first has
        // succeeded.
        ret = phy_write(hw, PHY_OEM_BITS, 0x0400);
        if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write(hw, PHY_OEM_BITS, 0x0400);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The address is set before the raw MDIC write that uses it, and both happen under the flag
    // because other PHY accesses share them.
    hw->phy.addr = 1;
    ret = zuvo_write_phy_reg_mdic(hw, 31, 0);
    release(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The flag is released before this call and taken again after it. The link is passed as up,
    // although none has been checked at this point.
    ret = zuvo_k1_gig_workaround_qj(hw, true);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 value = 0;
    ret = phy_read_locked(hw, PHY_PORT_GENERAL_CONFIG, &value);  // a failed read writes nothing
    // The upper byte is cleared and the lower one kept. The read, this write and the EMI write
    // share one hold of the flag, and a failure skips what follows.
    if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write_locked(hw, PHY_PORT_GENERAL_CONFIG, static_cast<u16>(value & 0xFF));
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_emi_reg_locked(hw, 0x0887, 0x0034);
    release(hw);
    return ret;
}

// Whether the LAN PHY answers on MDIO (software flag held): its id is read, twice at most, and taken when none is
// known yet. A different id on wdf/wdf2 gets one more try at slow MDIO speed; on the later types a successful
// read is enough. Without valid firmware the later types then take the PHY and the MAC out of SMBus mode.
bool zuvo_phy_is_accessible_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_is_accessible_wdflan");
    constexpr u32 PHY_SMBUS_CONTROL = PhyReg(769, 23);
    constexpr u16 SMBUS_FORCE = 0x0001;
    constexpr u32 CTRL_EXT_FORCE_SMBUS = 0x800, FWSM_FW_VALID = 0x8000;
    const bool later = hw->mac.type >= zuvo_wdf_gdk;
    u16 id_high = 0, id_low = 0;
    u32 phy_id = 0;
    // Starting from an error keeps the later types from passing on an id that was never read.
    s32 ret = ZUVO_STATUS_PHY_ERROR;
    // A register reading all ones is no answer: a PHY that is not there (or in SMBus mode) reads so, and must
    // not pass for an accessible one.
    for (int attempt = 0; attempt < 2 && phy_id == 0; ++attempt) {
        ret = phy_read_locked(hw, 2, &id_high);
        if (ret == ZUVO_STATUS_SUCCESS && id_high == 0xFFFF) ret = ZUVO_STATUS_PHY_ERROR;
        if (ret != ZUVO_STATUS_SUCCESS) continue;
        ret = phy_read_locked(hw, 3, &id_low);
        if (ret == ZUVO_STATUS_SUCCESS && id_low == 0xFFFF) ret = ZUVO_STATUS_PHY_ERROR;
        if (ret != ZUVO_STATUS_SUCCESS) continue;
        // The low four bits are the revision and are kept out of the id: reads of 0x1234 and
        // 0x5678 give id 0x12345670 and revision 8. A non-zero id also ends the loop.
        phy_id = static_cast<u32>(id_high) << 16 | (id_low & 0xFFF0u);
    }
    if (hw->phy.id == 0 && phy_id != 0) {
        hw->phy.id = phy_id;
        hw->phy.revision = id_low & 0xF;
    } else if (hw->phy.id != phy_id || phy_id == 0) {
        if (later) {
            if (ret != ZUVO_STATUS_SUCCESS) return false;
        } else {
            // zuvo_set_mdio_slow_mode_qj() uses the unlocked accessors, so the flag is given up
            // for the retry. It is taken back afterwards because the caller expects to hold it
            // still.
            release(hw);
            ret = zuvo_set_mdio_slow_mode_qj(hw);
            if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_get_phy_id(hw);
            const s32 taken = acquire(hw);
            if (ret != ZUVO_STATUS_SUCCESS || taken != ZUVO_STATUS_SUCCESS) return false;
        }
    }
    // Valid firmware may be using SMBus mode itself, so the mode is left alone when the firmware
    // bit is set.
    if (later && (ZUVO_READ_REG(hw, ZUVO_FWSM) & FWSM_FW_VALID) == 0) {
        u16 smbus = 0;
        if (phy_read_locked(hw, PHY_SMBUS_CONTROL, &smbus) == ZUVO_STATUS_SUCCESS)
            phy_write_locked(hw, PHY_SMBUS_CONTROL, static_cast<u16>(smbus & ~SMBUS_FORCE));
        // The PHY is taken out of the mode before the MAC. The MAC's bit is cleared even when the
        // PHY's register could not be read.
        ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~CTRL_EXT_FORCE_SMBUS);
    }
    return true;
}

// ---- The PHY bring-up and the host's power-management steps --------------------------------------------------------

namespace {

constexpr u32 FWSM_VALID = 0x8000, CTRL_EXT_FORCE_SMBUS = 0x800, PHY_CONTROL_GBE_DISABLE = 0x40;
constexpr u32 PHY_LPI_CONTROL = PhyReg(772, 20), PHY_EEE_PLAV = PhyReg(772, 18), PHY_772_26 = PhyReg(772, 26),
              PHY_772_29 = PhyReg(772, 29), PHY_769_28 = PhyReg(769, 28), PHY_PROXY_CONTROL = PhyReg(800, 70);
constexpr u16 LPI_BIT_12 = 0x1000, PLAV_BIT_11 = 0x0800, BIT_4 = 0x0010, BIT_1 = 0x0002, BIT_12 = 0x1000,
              PROXY_AUTO_DISABLE = 0x0080;
constexpr u16 EMI_M143_EEE_ADVERTISEMENT = 0x8001;

bool later_type(const struct zuvo_hw *hw) { return hw->mac.type >= zuvo_wdf_gdk; }
bool low_power_device(const struct zuvo_hw *hw) {
    return hw->device_id == ZUVO_DEV_ID_GDK_LP_A || hw->device_id == ZUVO_DEV_ID_GDK_LP_B ||
           hw->device_id == ZUVO_DEV_ID_YTC_LP_A || hw->device_id == ZUVO_DEV_ID_YTC_LP_B;
}

// Read-modify-write of a PHY register under the flag: a failed read writes nothing.
s32 modify_locked(struct zuvo_hw *hw, u32 offset, u16 clear, u16 set) {
    // Of the two masks, clear is applied first, so callers can pass 0 for the one they do not
    // need. The flag must be held on entry.
    u16 value = 0;
    const s32 ret = phy_read_locked(hw, offset, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return phy_write_locked(hw, offset, static_cast<u16>((value & ~clear) | set));
}

// Step 3 of the bring-up, with the flag held: the PHY made reachable on MDIO, by the generation's road.
s32 make_phy_accessible(struct zuvo_hw *hw, u32 fwsm, bool *released) {
    const zuvo_mac_type type = hw->mac.type;
    // If the PHY does not answer, it may be in SMBus mode, so the MAC is put in the same mode and
    // given 50 ms before the next try. zuvo_phy_is_accessible_wdflan() takes both out again when
    // it succeeds without valid firmware.
    if (later_type(hw)) {
        if (zuvo_phy_is_accessible_wdflan(hw)) return ZUVO_STATUS_SUCCESS;
        ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) | CTRL_EXT_FORCE_SMBUS);
        msec_delay(50);
    }
    // For the later types this is the second try, now with SMBus forced; for zuvo_wdf2lan it is
    // the first.
    if (type >= zuvo_wdf2lan && zuvo_phy_is_accessible_wdflan(hw)) return ZUVO_STATUS_SUCCESS;
    // With valid firmware on zuvo_wdflan no power cycle is made. The flag is released here, and
    // *released tells the caller not to release it a second time.
    if (type == zuvo_wdflan && (fwsm & FWSM_VALID)) {
        release(hw);
        *released = true;
        return ZUVO_STATUS_SUCCESS;
    }
    // A blocked reset also forbids the power cycle, and nothing else is left to try. The flag
    // stays held for the caller to release.
    if (reset_blocked(hw)) {
        DEBUGOUT("%s: Required LANPHYPC toggle blocked by JW\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    zuvo_toggle_lanphypc_wdf_gdk(hw);
    // Earlier types are not probed after the power cycle; success here means that it was carried
    // out.
    if (!later_type(hw)) return ZUVO_STATUS_SUCCESS;
    if (zuvo_phy_is_accessible_wdflan(hw)) return ZUVO_STATUS_SUCCESS;
    // The power cycle may have brought the PHY back in normal mode while the MAC still forces
    // SMBus. If the try with SMBus fails, the MAC's bit is cleared for the last one.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~CTRL_EXT_FORCE_SMBUS);
    if (zuvo_phy_is_accessible_wdflan(hw)) return ZUVO_STATUS_SUCCESS;
    return ZUVO_STATUS_PHY_ERROR;
}

}  // namespace

// The LAN PHY brought into a known state before software talks to it: the automatic configuration gated, the
// PHY out of SMBus mode (a LANPHYPC power cycle where it does not answer), then reset.
s32 zuvo_init_phy_workarounds_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_workarounds_wdflan");
    // The firmware state is read once, so the tests below agree with each other even if the
    // firmware becomes valid in the meantime.
    const u32 fwsm = ZUVO_READ_REG(hw, ZUVO_FWSM);
    zuvo_gate_hw_phy_config_ukb8lan(hw, true);
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Failed to initialize PHY flow\n");
    } else {
        bool released = false;
        ret = make_phy_accessible(hw, fwsm, &released);
        // This applies to the later types with EEE enabled and no valid firmware. The PHY is
        // written just when bit 12 is found set.
        if (ret == ZUVO_STATUS_SUCCESS && !released && later_type(hw) && !hw->dev_spec.ukb8lan.eee_disable &&
            (fwsm & FWSM_VALID) == 0) {
            msec_delay(1);
            u16 value = 0;
            if (phy_read_locked(hw, PHY_LPI_CONTROL, &value) == ZUVO_STATUS_SUCCESS && (value & LPI_BIT_12))
                (void)phy_write_locked(hw, PHY_LPI_CONTROL, static_cast<u16>(value & ~LPI_BIT_12));
        }
        // make_phy_accessible() may have released the flag already; a second release would give up
        // a flag that is no longer held here.
        if (!released) release(hw);
        if (ret == ZUVO_STATUS_SUCCESS && !reset_blocked(hw)) {
            ret = zuvo_phy_hw_reset_generic(hw);
            // After a successful reset the result is a fresh look at the block state, so the call
            // fails if the PHY has become blocked meanwhile.
            if (ret == ZUVO_STATUS_SUCCESS) ret = hw->phy.ops.check_reset_block(hw);
        }
    }
    // This stands outside the branches above, so the gate is opened on the failure paths too and
    // the hardware can still configure the PHY.
    if (hw->mac.type == zuvo_wdf2lan && (fwsm & FWSM_VALID) == 0) {
        msec_delay(10);
        zuvo_gate_hw_phy_config_ukb8lan(hw, false);
    }
    return ret;
}

s32 zuvo_suspend_workarounds_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_suspend_workarounds_ukb8lan");
    // The value is built up here and written once further down, because the m143 steps may still
    // take the low-power link-up bits out of it.
    u32 phy_ctrl = ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) | PHY_CONTROL_GBE_DISABLE;
    if (hw->phy.type == zuvo_phy_m143) {
        if (low_power_device(hw) || hw->mac.type == zuvo_wdf_ytc)
            ZUVO_WRITE_REG(hw, 0x0010, ZUVO_READ_REG(hw, 0x0010) & ~0x100u);
        // Without the flag these PHY steps are left out and the suspend goes on with the MAC's
        // part.
        if (acquire(hw) == ZUVO_STATUS_SUCCESS) {
            bool ok = true;
            if (!hw->dev_spec.ukb8lan.eee_disable) {
                u16 advertised = 0;
                // If the advertisement cannot be read, the remaining PHY steps are skipped, but
                // PHY_CTRL is still written.
                if (zuvo_read_emi_reg_locked(hw, EMI_M143_EEE_ADVERTISEMENT, &advertised) != ZUVO_STATUS_SUCCESS) {
                    ok = false;
                } else if ((advertised & BIT_1) && (hw->dev_spec.ukb8lan.eee_lp_ability & BIT_1) &&
                           (hw->phy.autoneg_advertised & 0x8)) {
                    (void)modify_locked(hw, PHY_EEE_PLAV, 0, PLAV_BIT_11);
                    // Bit 1 has to be set both in the own advertisement and in the partner's
                    // ability that the link check keeps, along with 0x8 in autoneg_advertised. In
                    // that case the link need not drop to low-power link-up, so 0x02 and 0x04 are
                    // cleared.
                    phy_ctrl &= ~(PHY_CTRL_D0A_LPLU | PHY_CTRL_NOND0A_LPLU);
                }
            }
            if (ok) {
                // Valid firmware looks after these registers itself, so they are changed just when
                // there is none.
                if ((ZUVO_READ_REG(hw, ZUVO_FWSM) & FWSM_VALID) == 0) {
                    (void)modify_locked(hw, PHY_PROXY_CONTROL, 0, PROXY_AUTO_DISABLE);
                    (void)modify_locked(hw, PHY_769_28, 0, BIT_12);
                    (void)modify_locked(hw, PHY_772_26, BIT_4, 0);
                }
                (void)modify_locked(hw, PHY_772_29, 0, BIT_1);
            }
            release(hw);
        }
    }
    // This has to come before zuvo_oem_bits_config_ukb8lan(), which reads PHY_CTRL back and copies
    // its limits into the PHY.
    ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, phy_ctrl);
    if (hw->mac.type == zuvo_ukb8lan) (void)zuvo_gig_downshift_workaround_ukb8lan(hw);
    if (hw->mac.type <= zuvo_ukb10lan) return ZUVO_STATUS_SUCCESS;
    (void)zuvo_oem_bits_config_ukb8lan(hw, false);
    // On this type the OEM step does not restart negotiation outside D0; the PHY reset makes the
    // new bits take effect.
    if (hw->mac.type == zuvo_wdflan) (void)zuvo_phy_hw_reset_generic(hw);
    s32 ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The SMBus address is written after the reset, so it is the last thing the PHY is given
    // before sleep. The flag is held because the function uses the locked accessors.
    ret = zuvo_write_smbus_addr(hw);
    release(hw);
    return ret;
}

s32 zuvo_resume_workarounds_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_resume_workarounds_wdflan");
    // Types up to zuvo_wdflan need nothing on resume.
    if (hw->mac.type <= zuvo_wdflan) return ZUVO_STATUS_SUCCESS;
    // The PHY may come out of sleep unreachable, so it is brought up and reset before a register
    // of it is touched.
    s32 ret = zuvo_init_phy_workarounds_wdflan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Failed to init PHY flow ret_val=%d\n", ret);
        return ret;
    }
    if (hw->phy.type != zuvo_phy_m143) return ZUVO_STATUS_SUCCESS;
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Failed to setup pLAV\n");
        return ret;
    }
    (void)modify_locked(hw, PHY_EEE_PLAV, PLAV_BIT_11, 0);
    // Without valid firmware, bit 4 of 772:26, cleared by the suspend, is set again. The proxy
    // register is then written as a whole with 0, so no read of it is needed.
    if ((ZUVO_READ_REG(hw, ZUVO_FWSM) & FWSM_VALID) == 0) {
        ret = modify_locked(hw, PHY_772_26, 0, BIT_4);
        if (ret == ZUVO_STATUS_SUCCESS) ret = phy_write_locked(hw, PHY_PROXY_CONTROL, 0);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error %d in resume workarounds\n", ret);
            release(hw);
            return ret;
        }
    }
    // This takes back the bit 1 that the suspend set whether or not firmware was present, so it
    // stands outside the firmware test. Its status is the function's result.
    ret = modify_locked(hw, PHY_772_29, BIT_1, 0);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error %d in resume workarounds\n", ret);
    release(hw);
    return ret;
}
