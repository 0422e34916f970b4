// PHY register access of the m115 family: the internal PHY over MDIO under the port's PHY semaphore, and an
// SGMII PHY over the I2C command register.
#include <algorithm>
#include <iterator>

#include "zuvo_osdep.h"

// Chooses the PHY operations of a port, identifies the PHY behind it and runs the start-up script
// some PHYs need. zuvo_init_phy_params_m115 leads: it sets the semaphore operations, then the
// register access pair, then reads the identifier and looks it up in kFamilyPhys for the rest. The
// order matters, because identification and the scripts already go through the operations set
// before them. State is shared through hw->phy, above all its address, identifier and operation
// pointers. The register wrappers take the port's PHY semaphore around a single access, so a
// sequence of accesses is not covered as a whole.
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
    // The status is kept rather than returned at once, so that the semaphore is released after a
    // failed access too.
    const s32 status = zuvo_write_phy_reg_mdic(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}

s32 zuvo_read_phy_reg_sgmii_m115(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_sgmii_m115");
    // The range is checked before the semaphore is taken, so this exit has nothing to release.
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
    // From here the order is that of the read: a failed acquire returns without a release, a
    // failed access does not.
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = zuvo_write_phy_reg_i2c(hw, offset, data);
    hw->phy.ops.release(hw);
    return status;
}

// ---- Identification and the PHY initialiser ---------------------------------------------------------------------

namespace {

constexpr u32 MDIC_DEST = 0x80000000;          // SGMII PHY on MDIO (MDIC on types 26, 27; MDICNFG above)
constexpr u32 MDIC_PHY_MASK = 0x03E00000;
constexpr u32 CTRL_EXT_SDP3_DATA = 0x00000080;  // PHY/SFP power pin
constexpr u32 CTRL_EXT_I2C_ENABLE = 0x02000000;
// The upper half of the M88 identifiers below: 0x01410DD0 >> 16 is 0x0141. The search over I2C
// compares just this part, as it reads one 16-bit identifier register.
constexpr u16 M88_VENDOR = 0x0141;
constexpr u32 M88E1512_ID = 0x01410DD0, M88E1543_ID = 0x01410EA0, M88_DUAL_MEDIA_ID = 0x01410C90;

struct PhyRegValue {
    u16 reg, value;
};
// Register 22 selects the page that the writes after it land on, so the pairs must stay in order:
// {7, 0xC00D} is meant for page 0x00FB. The last pair returns to page 0.
constexpr PhyRegValue kM88E1543Script[] = {
    {22, 0x00FF}, {17, 0x214B}, {16, 0x2144}, {17, 0x0C28}, {16, 0x2146}, {17, 0xB233}, {16, 0x214D}, {17, 0xDC0C},
    {16, 0x2159}, {22, 0x00FB}, {7, 0xC00D},  {22, 0x0012}, {20, 0x8001}, {22, 0x0001}, {0, 0x9140},  {22, 0x0000},
};
// Differs from the script above in two values, 0xCC0C for register 17 and 0x000D for register 7,
// and has no write to register 0 on page 1. The two cannot stand in for each other.
constexpr PhyRegValue kM88E1512Script[] = {
    {22, 0x00FF}, {17, 0x214B}, {16, 0x2144}, {17, 0x0C28}, {16, 0x2146}, {17, 0xB233}, {16, 0x214D},
    {17, 0xCC0C}, {16, 0x2159}, {22, 0x00FB}, {7, 0x000D},  {22, 0x0012}, {20, 0x8001}, {22, 0x0000},
};

// Writes the pairs in order, commits, then waits. The identifier is compared first, so calling it
// for another PHY does nothing and reports success. It needs write_reg and commit to be set in
// hw->phy.ops.
template <size_t N>
s32 run_phy_script(struct zuvo_hw *hw, u32 id, const PhyRegValue (&script)[N]) {
    if (hw->phy.id != id) return ZUVO_STATUS_SUCCESS;
    for (const PhyRegValue &pair : script) {
        const s32 ret = hw->phy.ops.write_reg(hw, pair.reg, pair.value);
        if (ret != ZUVO_STATUS_SUCCESS) {
            // The script ends on page 0, where the port's other PHY accesses expect the PHY: a script cut short
            // puts it back there.
            (void)hw->phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, 0);
            return ret;
        }
    }
    const s32 ret = hw->phy.ops.commit(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error committing the PHY changes\n");
        return ret;
    }
    // The PHY gets a full second after the commit before the caller goes on, so running a script
    // is slow by design of this step.
    msec_delay(1000);
    return ZUVO_STATUS_SUCCESS;
}

// A range over the type enumeration, so a new type placed between these two is taken in without
// further change.
bool mdio_config_type(const struct zuvo_hw *hw) { return hw->mac.type >= zuvo_m115 && hw->mac.type <= zuvo_m142; }

// Meaningful just for types that pass mdio_config_type, so both users test that first. Types up to
// the m116 keep the destination bit and PHY address in MDIC itself, later ones in MDICNFG.
u32 mdio_config_register(const struct zuvo_hw *hw) { return hw->mac.type <= zuvo_m116 ? ZUVO_MDIC : ZUVO_MDICNFG; }

}  // namespace

// Reads a flag that must be settled before the PHY is initialised: the reset routine, the I2C
// enable bit and the access pair all follow from it.
bool zuvo_sgmii_active_m115(struct zuvo_hw *hw) { return hw->dev_spec._m115.sgmii_active; }

// False for a type outside the range, which sends an SGMII port to the I2C routines.
bool zuvo_sgmii_uses_mdio_m115(struct zuvo_hw *hw) {
    if (!mdio_config_type(hw)) return false;
    return (ZUVO_READ_REG(hw, mdio_config_register(hw)) & MDIC_DEST) != 0;
}

s32 zuvo_initialize_M88E1512_phy(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_initialize_M88E1512_phy");
    return run_phy_script(hw, M88E1512_ID, kM88E1512Script);
}

s32 zuvo_initialize_M88E1543_phy(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_initialize_M88E1543_phy");
    return run_phy_script(hw, M88E1543_ID, kM88E1543Script);
}

s32 zuvo_get_phy_id_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_id_m115");
    // The result of this first read is dropped; the paths below read the identifier again and
    // decide what is returned.
    if (hw->mac.type == zuvo_m145) (void)zuvo_get_phy_id(hw);
    if (!zuvo_sgmii_active_m115(hw)) {
        // Without SGMII the PHY is expected at address 1, and no search is made.
        hw->phy.addr = 1;
        return zuvo_get_phy_id(hw);
    }
    if (zuvo_sgmii_uses_mdio_m115(hw)) {
        if (!mdio_config_type(hw)) return ZUVO_STATUS_PHY_ERROR;
        // The mask covers bits 21 to 25, five bits, enough for the addresses 0 to 31.
        hw->phy.addr = (ZUVO_READ_REG(hw, mdio_config_register(hw)) & MDIC_PHY_MASK) >> ZUVO_MDIC_PHY_SHIFT;
        return zuvo_get_phy_id(hw);
    }
    // An SGMII PHY only on I2C: power it, then look for the vendor at addresses 1 to 7.
    const u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext & ~CTRL_EXT_SDP3_DATA);
    // The flush pushes the register write out to the device, so that the 300 ms count from the
    // moment the power pin really changes.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(300);
    bool found = false;
    // The search counts in hw->phy.addr itself, so a match leaves the address in place for
    // zuvo_get_phy_id and the later accesses. Without a match it ends at 8 and is set to 0 below.
    for (hw->phy.addr = 1; hw->phy.addr < 8; ++hw->phy.addr) {
        u16 vendor = 0;
        // An address that does not answer is an expected result of the search, so it moves on to
        // the next one. The read takes and releases the PHY semaphore each time, which needs the
        // acquire operation to be set already.
        if (zuvo_read_phy_reg_sgmii_m115(hw, PHY_ID1, &vendor) != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: PHY address %u was unreadable\n", hw->phy.addr);
            continue;
        }
        DEBUGOUT("%s: Vendor ID 0x%08X read at address %u\n", static_cast<u32>(vendor), hw->phy.addr);
        if (vendor == M88_VENDOR) {
            found = true;
            break;
        }
    }
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (!found) {
        hw->phy.addr = 0;
        ret = ZUVO_STATUS_PHY_ERROR;
    } else {
        ret = zuvo_get_phy_id(hw);
    }
    // Both outcomes come through here, so the power pin goes back to the state it had before the
    // search even when no PHY was found.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext);
    return ret;
}

s32 zuvo_reset_mdicnfg_m120(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_mdicnfg_m120");
    // Other types and ports without SGMII have nothing to restore, which counts as success.
    if (hw->mac.type != zuvo_m120 || !zuvo_sgmii_active_m115(hw)) return ZUVO_STATUS_SUCCESS;
    u16 word = 0;
    // Each port has its own copy of the word, at the section offset of its function: port 2 reads
    // NVM_INIT_CONTROL3_PORT_A + 0xC0.
    const s32 ret = hw->nvm.ops.read(hw, static_cast<u16>(NVM_INIT_CONTROL3_PORT_A + NVM_LAN_SECTION(hw->bus.func)), 1, &word);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    u32 mdicnfg = ZUVO_READ_REG(hw, ZUVO_MDICNFG);
    // This bit is what zuvo_sgmii_uses_mdio_m115 tests later, so the NVM decides between MDIO and
    // I2C. Bits are added here but not removed: a 0 in the NVM leaves the register bit as it was.
    if (word & 0x4) mdicnfg |= MDIC_DEST;
    if (word & 0x8) mdicnfg |= 0x40000000;
    ZUVO_WRITE_REG(hw, ZUVO_MDICNFG, mdicnfg);
    return ZUVO_STATUS_SUCCESS;
}

namespace {

// PHY operations by identifier: what the family sets for the PHYs it knows.
struct PhyFamilyOps {
    u32 id;
    zuvo_phy_type type;
    s32 (*force_speed_duplex)(struct zuvo_hw *);
    s32 (*check_polarity)(struct zuvo_hw *);
    s32 (*get_info)(struct zuvo_hw *);
    s32 (*get_cable_length)(struct zuvo_hw *);
    // Null in the two low-power link-up fields means that the initialiser leaves the port's
    // present operation in place. The four pointers above are copied without such a test, so a row
    // must fill them.
    s32 (*set_d0_lplu_state)(struct zuvo_hw *, bool);
    s32 (*set_d3_lplu_state)(struct zuvo_hw *, bool);
};
// A PHY missing from this table makes the initialiser fail, so support for a new one starts with a
// row here. Identifiers must be unique, as the last matching row would win. Rows of one type can
// still differ: 0x01410CC0 and 0x01410CD0 use the older M88 cable length routine, the other M88
// rows the gen2 one.
constexpr PhyFamilyOps kFamilyPhys[] = {
    {0x01410C00, zuvo_phy_m141, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2,
     zuvo_set_d0_lplu_state_m120, zuvo_set_d3_lplu_state_m120},
    {M88_DUAL_MEDIA_ID, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2, nullptr, nullptr},
    {0x01410CC0, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88, nullptr, nullptr},
    {0x01410CD0, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88, nullptr, nullptr},
    {0x01410DC0, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2, nullptr, nullptr},
    {M88E1512_ID, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2, nullptr, nullptr},
    {0x01410DF0, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2, nullptr, nullptr},
    {M88E1543_ID, zuvo_phy_m88, zuvo_phy_force_speed_duplex_m88, zuvo_check_polarity_m88, zuvo_get_phy_info_m88, zuvo_get_cable_length_m88_gen2, nullptr, nullptr},
    {ZUVO_PHY_ID_M120_INTERNAL, zuvo_phy_m120, zuvo_phy_force_speed_duplex_m117, zuvo_check_polarity_m117, zuvo_get_phy_info_m117, zuvo_get_cable_length_m117,
     zuvo_set_d0_lplu_state_m120, zuvo_set_d3_lplu_state_m120},
    {ZUVO_PHY_ID_M144_INTERNAL, zuvo_phy_m120, zuvo_phy_force_speed_duplex_m117, zuvo_check_polarity_m117, zuvo_get_phy_info_m117, zuvo_get_cable_length_m117,
     zuvo_set_d0_lplu_state_m120, zuvo_set_d3_lplu_state_m120},
    {ZUVO_PHY_ID_YRD_GIGABIT, zuvo_phy_yrd_3, zuvo_phy_force_speed_duplex_yrd, zuvo_check_polarity_yrd, zuvo_get_phy_info_yrd, zuvo_get_cable_length_yrd_2,
     zuvo_set_d0_lplu_state_m115, zuvo_set_d3_lplu_state_generic},
    {ZUVO_PHY_ID_YRD_GIGABIT_2, zuvo_phy_yrd_3, zuvo_phy_force_speed_duplex_yrd, zuvo_check_polarity_yrd, zuvo_get_phy_info_yrd, zuvo_get_cable_length_yrd_2,
     zuvo_set_d0_lplu_state_m115, zuvo_set_d3_lplu_state_generic},
};

}  // namespace

s32 zuvo_init_phy_params_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_params_m115");
    struct zuvo_phy_info &phy = hw->phy;
    // Set ahead of the media test, so that ports without copper have the I2C byte operations too.
    phy.ops.read_i2c_byte = zuvo_read_i2c_byte_generic;
    phy.ops.write_i2c_byte = zuvo_write_i2c_byte_generic;
    // Without copper there is no PHY to identify. The remaining operations keep their values,
    // which is why the reset and power-down routines below test some pointers for null.
    if (phy.media_type != zuvo_media_type_copper) {
        phy.type = zuvo_phy_none;
        return ZUVO_STATUS_SUCCESS;
    }
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    phy.ops.power_up = zuvo_power_up_phy_copper;
    phy.ops.power_down = zuvo_power_down_phy_copper_m115;
    // These have to be in place before the identification further down, which already takes the
    // semaphore through them.
    phy.ops.acquire = zuvo_acquire_phy_m115;
    phy.ops.release = zuvo_release_phy_m115;
    phy.ops.check_reset_block = zuvo_check_reset_block_generic;
    phy.ops.commit = zuvo_phy_sw_reset_generic;
    phy.ops.get_cfg_done = zuvo_get_cfg_done_m115;

    u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    // The I2C interface is switched on for SGMII and explicitly off otherwise, so a setting left
    // from an earlier configuration does not persist.
    if (zuvo_sgmii_active_m115(hw)) {
        phy.ops.reset = zuvo_phy_hw_reset_sgmii_m115;
        ctrl_ext |= CTRL_EXT_I2C_ENABLE;
    } else {
        phy.ops.reset = zuvo_phy_hw_reset_generic;
        ctrl_ext &= ~CTRL_EXT_I2C_ENABLE;
    }
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext);
    (void)zuvo_reset_mdicnfg_m120(hw);

    // Tested after zuvo_reset_mdicnfg_m120, since that call may set the bit which says that the
    // PHY is on MDIO. An SGMII PHY on MDIO falls through to the branches by type.
    if (zuvo_sgmii_active_m115(hw) && !zuvo_sgmii_uses_mdio_m115(hw)) {
        phy.ops.read_reg = zuvo_read_phy_reg_sgmii_m115;
        phy.ops.write_reg = zuvo_write_phy_reg_sgmii_m115;
    } else if (hw->mac.type >= zuvo_m120 && hw->mac.type <= zuvo_m145) {
        phy.ops.read_reg = zuvo_read_phy_reg_m120;
        phy.ops.write_reg = zuvo_write_phy_reg_m120;
    } else if (hw->mac.type == zuvo_m141 || hw->mac.type == zuvo_m142) {
        phy.ops.read_reg = zuvo_read_phy_reg_m146;
        phy.ops.write_reg = zuvo_write_phy_reg_m146;
    } else {
        phy.ops.read_reg = zuvo_read_phy_reg_yrd;
        phy.ops.write_reg = zuvo_write_phy_reg_yrd;
    }

    s32 ret = ZUVO_STATUS_SUCCESS;
    // Overrides the semaphore operations set above with ones that do nothing, before the PHY
    // address is looked for.
    if (hw->mac.is_fpga) {
        phy.ops.acquire = zuvo_null_ops_generic;
        phy.ops.release = zuvo_null_phy_generic;
        (void)zuvo_determine_phy_address(hw);
    } else {
        ret = zuvo_get_phy_id_m115(hw);
    }

    // The family knows these PHYs; any other leaves the type as it was.
    const PhyFamilyOps *known = nullptr;
    for (const PhyFamilyOps &row : kFamilyPhys) {
        if (row.id == phy.id) known = &row;
    }
    // This also catches a failed identification that left no known identifier behind. Type and the
    // operations copied below are then untouched, but the access pair set above stays.
    if (known == nullptr) return ZUVO_STATUS_PHY_ERROR;
    phy.type = known->type;
    phy.ops.force_speed_duplex = known->force_speed_duplex;
    phy.ops.check_polarity = known->check_polarity;
    phy.ops.get_info = known->get_info;
    phy.ops.get_cable_length = known->get_cable_length;
    // A null here must not overwrite the pointer, as the port may already have a usable operation.
    if (known->set_d0_lplu_state != nullptr) phy.ops.set_d0_lplu_state = known->set_d0_lplu_state;
    if (known->set_d3_lplu_state != nullptr) phy.ops.set_d3_lplu_state = known->set_d3_lplu_state;
    if (phy.id == M88_DUAL_MEDIA_ID) {
        ret = phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, 2);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        u16 data = 0;
        ret = phy.ops.read_reg(hw, 16, &data);
        // The mode is read on page 2; every other access of the port expects the PHY on page 0.
        const s32 page_zero = phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, 0);
        // The page has been put back by now whatever the read returned. The read error is reported
        // first, since the mode in data means nothing after it.
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (page_zero != ZUVO_STATUS_SUCCESS) return page_zero;
        // Modes 2 and 3 (copper and fibre) check the link on the side that has it.
        const u16 mode = static_cast<u16>((data >> 7) & 0x7);
        // The mode sits in bits 7 to 9: a value of 0x0180 gives 0x0180 >> 7 = 3 and swaps the link
        // check, 0x0080 gives 1 and leaves it alone.
        if (mode == 2 || mode == 3) hw->mac.ops.check_for_link = zuvo_check_for_link_media_swap;
    } else if (phy.id == M88E1512_ID) {
        ret = zuvo_initialize_M88E1512_phy(hw);
    } else if (phy.id == M88E1543_ID) {
        ret = zuvo_initialize_M88E1543_phy(hw);
    }
    // For a PHY without a set-up step of its own this is still the status of the identification.
    return ret;
}

s32 zuvo_phy_hw_reset_sgmii_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_hw_reset_sgmii_m115");
    DEBUGOUT("%s: Soft resetting SGMII attached PHY...\n");
    // Without register access, as on a port whose initialiser stopped at the media test, there is
    // nothing to reset and that is no error.
    if (hw->phy.ops.write_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    s32 ret = hw->phy.ops.write_reg(hw, 27, 0x8084);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = hw->phy.ops.commit(hw);
    // The M88E1512 gets its start-up script again after the commit. The script commits a second
    // time and waits a second, so a reset takes noticeably longer on this PHY.
    if (ret == ZUVO_STATUS_SUCCESS && hw->phy.id == M88E1512_ID) ret = zuvo_initialize_M88E1512_phy(hw);
    return ret;
}

// Powers the PHY down when check_reset_block exists and reports success; in the other cases the
// PHY stays powered and the caller is not told.
void zuvo_power_down_phy_copper_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_down_phy_copper_m115");
    // Manageability pass-through is not known yet in this build; it counts as off.
    if (hw->phy.ops.check_reset_block == nullptr) return;
    if (hw->phy.ops.check_reset_block(hw) == ZUVO_STATUS_SUCCESS) zuvo_power_down_phy_copper(hw);
}
