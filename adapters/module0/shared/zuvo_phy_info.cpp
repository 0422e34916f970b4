// PHY information and power of the gigabit shared code: the link test and copper PHY power-up and power-down.
#include "zuvo_osdep.h"

namespace {

constexpr u16 MII_SR_LINK_STATUS = 0x0004;
constexpr u16 MII_CR_POWER_DOWN = 0x0800;

void wait_interval(u32 usec_interval) {
    if (usec_interval >= 1000)
        msec_delay(usec_interval / 1000);
    else
        usec_delay(usec_interval);
}

}  // namespace

// Reads the status register up to `iterations` times for link. The count is as wide as `iterations`; a failed
// read reports no link.
s32 zuvo_phy_has_link_generic(struct zuvo_hw *hw, u32 iterations, u32 usec_interval, bool *success) {
    DEBUGFUNC("zuvo_phy_has_link_generic");
    *success = false;
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    s32 ret = ZUVO_STATUS_SUCCESS;
    u32 i = 0;
    for (; i < iterations; ++i) {
        u16 status = 0;
        // The link bit latches low: the first read clears a past loss, the second gives the current state.
        if (hw->phy.ops.read_reg(hw, PHY_STATUS, &status) != ZUVO_STATUS_SUCCESS) wait_interval(usec_interval);
        ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (status & MII_SR_LINK_STATUS) break;
        wait_interval(usec_interval);
    }
    *success = i < iterations;
    return ret;
}

// Power up and down change only the power-down bit of the control register; without a good read of the
// register nothing is written, so autonegotiation and speed settings are never lost.
void zuvo_power_up_phy_copper(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_up_phy_copper");
    u16 control = 0;
    if (hw->phy.ops.read_reg(hw, PHY_CONTROL, &control) != ZUVO_STATUS_SUCCESS) return;
    hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control & ~MII_CR_POWER_DOWN));
}

void zuvo_power_down_phy_copper(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_down_phy_copper");
    u16 control = 0;
    if (hw->phy.ops.read_reg(hw, PHY_CONTROL, &control) != ZUVO_STATUS_SUCCESS) return;
    hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control | MII_CR_POWER_DOWN));
    msec_delay(1);
}
