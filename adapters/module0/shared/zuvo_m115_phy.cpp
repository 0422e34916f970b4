// PHY register access of the m115 family: the internal PHY over MDIO under the port's PHY semaphore, and an
// SGMII PHY over the I2C command register.
#include "zuvo_osdep.h"

s32 zuvo_read_phy_reg_m120(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_m120");
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = zuvo_read_phy_reg_mdic(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}

s32 zuvo_write_phy_reg_m120(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_m120");
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = zuvo_write_phy_reg_mdic(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}

s32 zuvo_read_phy_reg_sgmii_m115(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_sgmii_m115");
    if (offset > ZUVO_MAX_SGMII_PHY_REG_ADDR) {
        DEBUGOUT("%s: PHY Address %u is out of range\n", offset);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = zuvo_read_phy_reg_i2c(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}

s32 zuvo_write_phy_reg_sgmii_m115(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_sgmii_m115");
    if (offset > ZUVO_MAX_SGMII_PHY_REG_ADDR) {
        DEBUGOUT("%s: PHY Address %d is out of range\n", offset);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = zuvo_write_phy_reg_i2c(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}
