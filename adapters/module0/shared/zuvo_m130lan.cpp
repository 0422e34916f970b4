// The m130lan: set-up, the software/firmware synchronisation of NVM, PHYs and interconnect, the interconnect
// register access, the GGm125 PHY's paged registers with the page-select check, copper link set-up and the
// speed-dependent interconnect settings, forced speed, cable length, reset, initialisation and NVM write.
#include <initializer_list>

#include "zuvo_osdep.h"

namespace {

// Drives a controller whose NVM, PHY and MAC registers are shared with firmware. Set-up fills the
// operation tables; the MAC parameters must come before the PHY parameters, which read the media
// type chosen there. Each paged PHY access takes the SW_FW_SYNC lock of its PCI function and each
// interconnect access the MAC CSR lock, and both give it back before returning. Link set-up,
// link-up tuning and forced speed are built on these accessors, so they must not be called with
// the same lock held. The flag mdic_wa_enable, settled at the end of initialisation, changes how
// PHY accesses run.
constexpr u32 SWFW_SYNC_ATTEMPTS = 50;
// With 50 attempts and this wait after each, an acquire spends about 250 ms waiting before it
// gives up.
constexpr u32 SWFW_SYNC_WAIT_MS = 5;
constexpr u16 SWFW_MAC_CSR = 0x8;
constexpr u32 DVNL_REGISTERS = 32;
constexpr u32 DVNL_SETTLE_US = 2;
constexpr u32 MDIC_WA_GAP_US = 200;
constexpr u32 CFG_DONE_TRIES = 100;  // of 1 ms
constexpr u32 GGM125_PAGE_SELECT = 22, GGM125_PAGE_SELECT_ALT = 29;
constexpr u32 GGM125_PAGE_LIMIT = 0x10000;  // the page-select register holds 16 bits
constexpr u32 TCTL_MULR = 0x10000000;
constexpr u32 PHY_PSCR = 16, PHY_REG_26 = 26, PHY_REG_85 = 85, PHY_CABLE_INDEX = 186;
constexpr u32 PHY_6192 = 6192, PHY_6196 = 6196, PHY_6226 = 6226;
constexpr u16 PHY_6192_HALF_DUPLEX = 0x0800;
constexpr u32 DVNL_KMRN_CTRL = 0x00, DVNL_REG_02 = 0x02, DVNL_REG_04 = 0x04, DVNL_REG_09 = 0x09;
constexpr u32 DVNL_HALF_DUPLEX = 0x10, DVNL_REG_1F = 0x1F;
constexpr u16 DVNL_FAR_END_LOOPBACK_OFF = 0x0200;
constexpr u32 TIPG_MASK = 0x3FF;
constexpr u32 STABLE_READ_PAIRS = 5;

// Can set bits but not clear them. The read and the write are two separately locked accesses, and
// a failed read returns before anything is written.
s32 dvnl_modify(struct zuvo_hw *hw, u32 reg, u16 set) {
    u16 data = 0;
    s32 ret = zuvo_read_dvnl_reg_m130lan(hw, reg, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_write_dvnl_reg_m130lan(hw, reg, static_cast<u16>(data | set));
}

// A failure is traced and dropped, so reset and initialisation go on even when the bit could not
// be set.
void far_end_loopback_off(struct zuvo_hw *hw) {
    if (dvnl_modify(hw, DVNL_REG_09, DVNL_FAR_END_LOOPBACK_OFF) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: Error disabling far-end loopback\n");
}

// PHY 6192 read until two reads in a row agree (five pairs at most; the last value stands), then bit 0x0800.
s32 set_phy_6192_duplex_bit(struct zuvo_hw *hw, bool half) {
    u16 first = 0, second = 0;
    for (u32 pair = 0; pair < STABLE_READ_PAIRS; ++pair) {
        s32 ret = hw->phy.ops.read_reg(hw, PHY_6192, &first);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = hw->phy.ops.read_reg(hw, PHY_6192, &second);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The comparison is within a pair, not across pairs. Reads of 0x0100, 0x0900, 0x0900,
        // 0x0900 stop after the second pair with 0x0900; half then writes 0x0900 back, and full
        // duplex writes 0x0100.
        if (first == second) break;
    }
    const u16 value = half ? static_cast<u16>(second | PHY_6192_HALF_DUPLEX)
                           : static_cast<u16>(second & ~PHY_6192_HALF_DUPLEX);
    return hw->phy.ops.write_reg(hw, PHY_6192, value);
}

void set_tipg(struct zuvo_hw *hw, u32 gap) {
    // gap is not masked, so it must fit in ten bits or it would spill into the fields kept here.
    // TIPG 0x00602008 with gap 9 becomes 0x00602009.
    ZUVO_WRITE_REG(hw, ZUVO_TIPG, (ZUVO_READ_REG(hw, ZUVO_TIPG) & ~TIPG_MASK) | gap);
}

// One locked PHY transaction: select the page, check it if the workaround is on, then read or
// write the register. The lock is held throughout so that no other owner can change the page in
// between. Once it is taken, errors travel in ret instead of returning, because every path has to
// reach the release.
s32 ggm125_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    const u32 page = offset >> ZUVO_PHY_PAGE_SHIFT, reg = offset & ZUVO_MAX_PHY_REG_ADDRESS;
    // A page the page-select register cannot hold would be cut and reach another page.
    if (page >= GGM125_PAGE_LIMIT) {
        DEBUGOUT("%s: PHY register 0x%x is outside the paged space\n", offset);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    s32 ret = zuvo_acquire_phy_m130lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Register 29 is still reached through page-select register 22; from register 30 up,
    // page-select register 29 is used.
    const u32 select = reg < 30 ? GGM125_PAGE_SELECT : GGM125_PAGE_SELECT_ALT;
    ret = zuvo_write_phy_reg_mdic(hw, select, static_cast<u16>(page));
    if (ret == ZUVO_STATUS_SUCCESS && hw->dev_spec._m130lan.mdic_wa_enable) {
        usec_delay(MDIC_WA_GAP_US);
        u16 back = 0;
        // The page is read back from the same select register. A different value becomes PHY_ERROR
        // and the access below is skipped, so it cannot land on the wrong page.
        ret = zuvo_read_phy_reg_mdic(hw, select, &back);
        if (ret == ZUVO_STATUS_SUCCESS && back != page) ret = ZUVO_STATUS_PHY_ERROR;
        if (ret == ZUVO_STATUS_SUCCESS) usec_delay(MDIC_WA_GAP_US);
    }
    if (ret == ZUVO_STATUS_SUCCESS) {
        ret = read ? zuvo_read_phy_reg_mdic(hw, reg, data) : zuvo_write_phy_reg_mdic(hw, reg, *data);
        // This gap also follows a failed access, and it runs before the lock is given back, so the
        // next owner starts after it.
        if (hw->dev_spec._m130lan.mdic_wa_enable) usec_delay(MDIC_WA_GAP_US);
    }
    zuvo_release_phy_m130lan(hw);
    return ret;
}

// Function 0 uses the PHY0 lock and any other function the PHY1 lock, so bus.func must be right
// before the first PHY access. A change between acquire and release would free the wrong lock.
u16 phy_swfw_mask(const struct zuvo_hw *hw) { return hw->bus.func == 0 ? ZUVO_SWFW_PHY0_SM : ZUVO_SWFW_PHY1_SM; }

}  // namespace

// ---- Set-up --------------------------------------------------------------------------------------------------

void zuvo_init_function_pointers_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m130lan");
    // Only the three init_params hooks are set here; the other operations stay unset by this code
    // until those hooks have been called.
    hw->mac.ops.init_params = zuvo_init_mac_params_m130lan;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m130lan;
    hw->phy.ops.init_params = zuvo_init_phy_params_m130lan;
}

s32 zuvo_init_mac_params_m130lan(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    struct zuvo_mac_operations &ops = mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m130lan");
    // The device ID alone decides the media type. Everything that is not the serdes device is
    // treated as copper, and later steps branch on this choice.
    if (hw->device_id == ZUVO_DEV_ID_M130LAN_SERDES) {
        hw->phy.media_type = zuvo_media_type_internal_serdes;
        ops.check_for_link = zuvo_check_for_serdes_link_generic;
        ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_generic;
    } else {
        hw->phy.media_type = zuvo_media_type_copper;
        ops.check_for_link = zuvo_check_for_copper_link_generic;
        ops.setup_physical_interface = zuvo_setup_copper_link_m130lan;
    }
    // This count bounds the loop in zuvo_init_hw_m130lan that zeroes the table.
    mac.mta_reg_count = 128;
    mac.rar_entry_count = 15;
    mac.asf_firmware_present = true;
    mac.has_fwsm = true;
    // The subsystem counts as valid when the FWSM mode field is non-zero at this moment; it is not
    // read again here later.
    mac.arc_subsystem_valid = (ZUVO_READ_REG(hw, ZUVO_FWSM) & ZUVO_FWSM_MODE_MASK) != 0;
    mac.adaptive_ifs = false;
    ops.get_bus_info = zuvo_get_bus_info_pcie_generic;
    ops.reset_hw = zuvo_reset_hw_m130lan;
    ops.init_hw = zuvo_init_hw_m130lan;
    ops.setup_link = zuvo_setup_link_generic;
    ops.check_mng_mode = zuvo_check_mng_mode_generic;
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_generic;
    ops.clear_vfta = zuvo_clear_vfta_generic;
    ops.read_mac_addr = zuvo_read_mac_addr_m130lan;
    ops.id_led_init = zuvo_id_led_init_generic;
    ops.blink_led = zuvo_blink_led_generic;
    ops.setup_led = zuvo_setup_led_generic;
    ops.cleanup_led = zuvo_cleanup_led_generic;
    ops.led_on = zuvo_led_on_generic;
    ops.led_off = zuvo_led_off_generic;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m130lan;
    ops.get_link_up_info = zuvo_get_link_up_info_m130lan;
    // The PHY lock depends on the PCI function.
    if (ops.set_lan_id != nullptr) ops.set_lan_id(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_m130lan(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m130lan");
    zuvo_spi_geometry_m111(hw, ZUVO_READ_REG(hw, ZUVO_EECD));
    nvm.ops.acquire = zuvo_acquire_nvm_m130lan;
    nvm.ops.release = zuvo_release_nvm_m130lan;
    // Reads go through EERD, while the write hook ends in zuvo_write_nvm_spi, so the two
    // directions take different paths to the same NVM.
    nvm.ops.read = zuvo_read_nvm_eerd;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = zuvo_valid_led_default_generic;
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    nvm.ops.write = zuvo_write_nvm_m130lan;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m130lan(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    struct zuvo_phy_operations &ops = phy.ops;
    DEBUGFUNC("zuvo_init_phy_params_m130lan");
    // Without copper the PHY hooks are left unset and the type is none, so callers have to look at
    // the media type before they use a PHY operation.
    if (phy.media_type != zuvo_media_type_copper) {
        phy.type = zuvo_phy_none;
        return ZUVO_STATUS_SUCCESS;
    }
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    phy.type = zuvo_phy_ggm125;
    ops.power_up = zuvo_power_up_phy_copper;
    ops.power_down = zuvo_power_down_phy_copper_m130lan;
    ops.acquire = zuvo_acquire_phy_m130lan;
    ops.release = zuvo_release_phy_m130lan;
    ops.check_polarity = zuvo_check_polarity_m88;
    ops.check_reset_block = zuvo_check_reset_block_generic;
    ops.commit = zuvo_phy_sw_reset_generic;
    ops.get_cfg_done = zuvo_get_cfg_done_m130lan;
    ops.get_info = zuvo_get_phy_info_m88;
    ops.reset = zuvo_phy_hw_reset_generic;
    ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_generic;
    ops.force_speed_duplex = zuvo_phy_force_speed_duplex_m130lan;
    ops.get_cable_length = zuvo_get_cable_length_m130lan;
    ops.read_reg = zuvo_read_phy_reg_ggm125_m130lan;
    ops.write_reg = zuvo_write_phy_reg_ggm125_m130lan;
    ops.cfg_on_link_up = zuvo_cfg_on_link_up_m130lan;
    const s32 ret = zuvo_get_phy_id(hw);
    // The ID is compared before the read status is looked at: a wrong ID gives PHY_ERROR whatever
    // the read returned, and a read error is passed on only when the ID matches.
    if (phy.id != ZUVO_PHY_ID_GGM125) return ZUVO_STATUS_PHY_ERROR;
    return ret;
}

// ---- Synchronisation -------------------------------------------------------------------------------------------

s32 zuvo_acquire_swfw_sync_m130lan(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_acquire_swfw_sync_m130lan");
    // Software claims sit in the low half of SW_FW_SYNC and firmware claims for the same resource
    // in the high half. Mask 0x8 gives 0x00000008 and 0x00080000, and either bit set means busy.
    const u32 swmask = mask, fwmask = static_cast<u32>(mask) << 16;
    for (u32 attempt = 0; attempt < SWFW_SYNC_ATTEMPTS; ++attempt) {
        // The hardware semaphore guards only the read and update of SW_FW_SYNC. Failing to get it
        // ends the acquire at once, without using the attempts that are left.
        if (zuvo_get_hw_semaphore_generic(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC_ERROR;
        const u32 sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
        if ((sync & (swmask | fwmask)) == 0) {
            ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, sync | swmask);
            zuvo_put_hw_semaphore_generic(hw);
            return ZUVO_STATUS_SUCCESS;
        }
        // Given back before the wait; the present owner needs the semaphore to clear its own
        // claim.
        zuvo_put_hw_semaphore_generic(hw);
        msec_delay(SWFW_SYNC_WAIT_MS);
    }
    DEBUGOUT("%s: Driver can't access resource, SW_FW_SYNC timeout.\n");
    // Whatever the helper does about the claim, this call still fails, and the caller owns
    // nothing.
    zuvo_clear_stale_swfw_sync(hw, mask, zuvo_get_hw_semaphore_generic);
    return ZUVO_STATUS_SWFW_SYNC_ERROR;
}

// The hardware semaphore is tried as often as the acquire tries it; when it never comes, the bits are cleared all
// the same (the resource is ours to give back) and the trace says so.
void zuvo_release_swfw_sync_m130lan(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_release_swfw_sync_m130lan");
    bool held = false;
    for (u32 attempt = 0; attempt < SWFW_SYNC_ATTEMPTS && !held; ++attempt) {
        held = zuvo_get_hw_semaphore_generic(hw) == ZUVO_STATUS_SUCCESS;
        if (!held) msec_delay(SWFW_SYNC_WAIT_MS);
    }
    if (!held) DEBUGOUT("%s: Hardware semaphore not granted, releasing SW_FW_SYNC 0x%x without it\n", mask);
    // Only the bits in mask are cleared; claims on other resources are written back as they were
    // read.
    ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC) & ~static_cast<u32>(mask));
    if (held) zuvo_put_hw_semaphore_generic(hw);
}

s32 zuvo_acquire_mac_csr_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_mac_csr_m130lan");
    return zuvo_acquire_swfw_sync_m130lan(hw, SWFW_MAC_CSR);
}
void zuvo_release_mac_csr_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_mac_csr_m130lan");
    zuvo_release_swfw_sync_m130lan(hw, SWFW_MAC_CSR);
}
s32 zuvo_acquire_phy_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_phy_m130lan");
    return zuvo_acquire_swfw_sync_m130lan(hw, phy_swfw_mask(hw));
}
void zuvo_release_phy_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_phy_m130lan");
    zuvo_release_swfw_sync_m130lan(hw, phy_swfw_mask(hw));
}
s32 zuvo_acquire_nvm_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_nvm_m130lan");
    s32 ret = zuvo_acquire_swfw_sync_m130lan(hw, ZUVO_SWFW_NVM_SM);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_acquire_nvm_generic(hw);
    // The NVM needs two grants. When the second is refused the first is given back, so a failed
    // acquire leaves nothing held.
    if (ret != ZUVO_STATUS_SUCCESS) zuvo_release_swfw_sync_m130lan(hw, ZUVO_SWFW_NVM_SM);
    return ret;
}
void zuvo_release_nvm_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_nvm_m130lan");
    // Released in reverse order: the NVM grant goes before SW_FW_SYNC lets another owner in.
    zuvo_release_nvm_generic(hw);
    zuvo_release_swfw_sync_m130lan(hw, ZUVO_SWFW_NVM_SM);
}

// ---- Interconnect and GGm125 registers ----------------------------------------------------------------------------

// A register number the five-bit field cannot hold is refused: cut to five bits it would reach another register.
s32 zuvo_read_dvnl_reg_m130lan(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_dvnl_reg_m130lan");
    if (offset >= DVNL_REGISTERS) return ZUVO_STATUS_PARAM_ERROR;
    const s32 ret = zuvo_acquire_mac_csr_m130lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Request and answer share one register: REN asks for a read, and the low 16 bits hold the
    // value after the settling time. The lock has to cover both steps, or another access could
    // replace the answer.
    ZUVO_WRITE_REG(hw, ZUVO_DVNL_CTRL_STATUS, (offset << ZUVO_DVNL_CTRL_REG_ADDR_SHIFT) | ZUVO_DVNL_CTRL_REN);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(DVNL_SETTLE_US);
    *data = static_cast<u16>(ZUVO_READ_REG(hw, ZUVO_DVNL_CTRL_STATUS));
    zuvo_release_mac_csr_m130lan(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_write_dvnl_reg_m130lan(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_dvnl_reg_m130lan");
    if (offset >= DVNL_REGISTERS) return ZUVO_STATUS_PARAM_ERROR;
    const s32 ret = zuvo_acquire_mac_csr_m130lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Without REN this is a write, with the value in the low 16 bits beside the register number.
    ZUVO_WRITE_REG(hw, ZUVO_DVNL_CTRL_STATUS, (offset << ZUVO_DVNL_CTRL_REG_ADDR_SHIFT) | data);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(DVNL_SETTLE_US);
    zuvo_release_mac_csr_m130lan(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_phy_reg_ggm125_m130lan(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_ggm125_m130lan");
    return ggm125_access(hw, offset, data, true);
}

s32 zuvo_write_phy_reg_ggm125_m130lan(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_ggm125_m130lan");
    // data is this function's own copy; its address is passed so that reads and writes can share
    // one path.
    return ggm125_access(hw, offset, &data, false);
}

// ---- Link -----------------------------------------------------------------------------------------------------------

s32 zuvo_setup_copper_link_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m130lan");
    // One write requests link up and drops the force bits, so a speed or duplex forced earlier
    // does not survive link set-up.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL,
                   (ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_SLU) & ~(ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX));
    // The interconnect is prepared before the PHY. Each step runs only if the one before it
    // succeeded, and the first error is what the caller gets.
    s32 ret = zuvo_write_dvnl_reg_m130lan(hw, DVNL_REG_04, 0xFFFF);
    if (ret == ZUVO_STATUS_SUCCESS) ret = dvnl_modify(hw, DVNL_REG_09, 0x3F);
    if (ret == ZUVO_STATUS_SUCCESS) ret = dvnl_modify(hw, DVNL_REG_02, 0x10);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_copper_link_setup_ggm125_m130lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

s32 zuvo_copper_link_setup_ggm125_m130lan(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_copper_link_setup_ggm125_m130lan");
    s32 ret = ZUVO_STATUS_SUCCESS;
    // This block ends in a PHY reset, so reset_disable skips it whole, crossover and polarity
    // settings included. The interconnect and management settings after it are made either way.
    if (!phy.reset_disable) {
        ret = zuvo_phy_modify_m111(hw, PHY_REG_85, 0, 0x17);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        u16 pscr = 0;
        ret = phy.ops.read_reg(hw, PHY_PSCR, &pscr);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        pscr &= ~0x0060;
        // mdix 1 gives 0x00, 2 gives 0x20, and any other value, 0 included, gives 0x60. PSCR
        // 0x0078 with mdix 2 becomes 0x0038.
        pscr |= phy.mdix == 1 ? 0x00 : phy.mdix == 2 ? 0x20 : 0x60;
        if (phy.disable_polarity_correction) pscr |= 0x2;
        else pscr &= ~0x2;
        ret = phy.ops.write_reg(hw, PHY_PSCR, pscr);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The commit hook is the PHY software reset, so PSCR has to be written before it.
        ret = phy.ops.commit(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error Resetting the PHY\n");
            return ret;
        }
    }
    ret = zuvo_write_dvnl_reg_m130lan(hw, DVNL_KMRN_CTRL, 0x0808);
    if (ret == ZUVO_STATUS_SUCCESS) ret = dvnl_modify(hw, DVNL_REG_1F, 0x2000);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_phy_modify_m111(hw, PHY_REG_26, 0x2000, 0);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) & ~ZUVO_CTRL_EXT_LINK_MODE_MASK);
    u16 data = 0;
    ret = phy.ops.read_reg(hw, PHY_6196, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // In management mode PHY registers 6196 and 6192 are left as they are. The read above happens
    // in both modes, and its failure ends the set-up.
    if (!hw->mac.ops.check_mng_mode(hw)) {
        ret = phy.ops.write_reg(hw, PHY_6196, static_cast<u16>(data | 0x1));
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_phy_modify_m111(hw, PHY_6192, PHY_6192_HALF_DUPLEX, 0);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_phy_modify_m111(hw, PHY_6226, 0, 0x10);
}

s32 zuvo_cfg_on_link_up_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_cfg_on_link_up_m130lan");
    if (hw->phy.media_type != zuvo_media_type_copper) return ZUVO_STATUS_SUCCESS;
    u16 speed = 0, duplex = 0;
    const s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, &speed, &duplex);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Only 1000 takes the gigabit settings; every other speed, 0 included, takes those for 10/100.
    return speed == 1000 ? zuvo_cfg_dvnl_1000_m130lan(hw) : zuvo_cfg_dvnl_10_100_m130lan(hw, duplex);
}

s32 zuvo_cfg_dvnl_1000_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_cfg_dvnl_1000_m130lan");
    const s32 ret = zuvo_write_dvnl_reg_m130lan(hw, DVNL_HALF_DUPLEX, 0x0000);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    set_tipg(hw, 8);
    // Duplex is not looked at for gigabit: the half-duplex bit is cleared in any case.
    return set_phy_6192_duplex_bit(hw, false);
}

s32 zuvo_cfg_dvnl_10_100_m130lan(struct zuvo_hw *hw, u16 duplex) {
    DEBUGFUNC("zuvo_cfg_dvnl_10_100_m130lan");
    // Register 0x10 follows the speed, not the duplex: 4 for 10/100 in both duplex modes, 0 for
    // gigabit.
    const s32 ret = zuvo_write_dvnl_reg_m130lan(hw, DVNL_HALF_DUPLEX, 0x0004);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    set_tipg(hw, 9);
    // A duplex of 1 means half; any other value clears the bit in PHY register 6192.
    return set_phy_6192_duplex_bit(hw, duplex == 1);
}

s32 zuvo_phy_force_speed_duplex_m130lan(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_phy_force_speed_duplex_m130lan");
    // No read hook means that no copper PHY was set up, which is answered with success and no
    // access.
    if (phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    s32 ret = phy.ops.read_reg(hw, PHY_PSCR, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Clears the two crossover bits 0x60, which is the setting that link set-up writes for mdix 1.
    data &= 0xFF9F;
    ret = phy.ops.write_reg(hw, PHY_PSCR, data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: GGm125 PSCR: %X\n", data);
    ret = phy.ops.read_reg(hw, PHY_CONTROL, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    zuvo_phy_force_speed_duplex_setup(hw, &data);
    // Bit 15 of the standard MII control register resets the PHY. It goes out in the same write as
    // the forced speed and duplex.
    data |= 0x8000;
    ret = phy.ops.write_reg(hw, PHY_CONTROL, data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    usec_delay(1);
    if (phy.autoneg_wait_to_complete) {
        DEBUGOUT("%s: Waiting for forced speed/duplex link on GGm125 phy.\n");
        bool link = false;
        ret = zuvo_phy_has_link_generic(hw, 20, 100000, &link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // A missing link is answered with a DSP reset, after which the wait below gives it a
        // second chance.
        if (!link) {
            ret = zuvo_phy_reset_dsp_generic(hw);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        // Also runs when the first wait already saw a link. A link that is still missing is no
        // error here; only a failed call is.
        ret = zuvo_phy_has_link_generic(hw, 20, 100000, &link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ret = phy.ops.read_reg(hw, PHY_REG_85, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    data &= ~0x7;
    // Non-zero low bits in forced_speed_duplex select 4, zero selects 5. Register value 0x0067
    // with forced value 0x1 becomes 0x0074: 0x60, plus 4, plus the 0x10 set below.
    data |= (hw->mac.forced_speed_duplex & 0x3) != 0 ? 4 : 5;
    data |= 0x10;
    return phy.ops.write_reg(hw, PHY_REG_85, data);
}

s32 zuvo_get_cable_length_m130lan(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_get_cable_length_m130lan");
    if (phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    const s32 ret = phy.ops.read_reg(hw, PHY_CABLE_INDEX, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const u16 index = data & 0x7;
    // The maximum sits five entries after the minimum, so index 2 reads entries 2 and 7. Index 5
    // reaches entry 10, which the table must have; 6 and 7 are refused before any field changes.
    if (index > 5) return ZUVO_STATUS_PHY_ERROR;
    phy.min_cable_length = ZUVO_CABLE_LENGTH_TABLE_GGM125[index];
    phy.max_cable_length = ZUVO_CABLE_LENGTH_TABLE_GGM125[index + 5];
    // The mean is rounded down: 50 and 81 give 65.
    phy.cable_length = static_cast<u16>((phy.min_cable_length + phy.max_cable_length) / 2);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_link_up_info_m130lan(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_link_up_info_m130lan");
    if (hw->phy.media_type != zuvo_media_type_copper)
        return zuvo_get_speed_and_duplex_fiber_serdes_generic(hw, speed, duplex);
    // The link-up tuning that follows runs even when this read failed. It reads speed and duplex
    // again for itself and its status is dropped, so the caller sees only the result of this read.
    const s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    (void)hw->phy.ops.cfg_on_link_up(hw);
    return ret;
}

s32 zuvo_get_cfg_done_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cfg_done_m130lan");
    // Function 1 waits for the port 1 bit, every other function for the port 0 bit.
    const u32 bit = hw->bus.func == 1 ? ZUVO_NVM_CFG_DONE_PORT_1 : ZUVO_NVM_CFG_DONE_PORT_0;
    for (u32 i = 0; i < CFG_DONE_TRIES; ++i) {
        if (ZUVO_READ_REG(hw, ZUVO_MANC_CFG) & bit) return ZUVO_STATUS_SUCCESS;
        msec_delay(1);
    }
    DEBUGOUT("%s: MNG configuration cycle has not completed.\n");
    // After about 100 ms without the bit the wait is reported as an error, not just traced.
    return ZUVO_STATUS_RESET_ERROR;
}

// ---- Reset and initialisation ----------------------------------------------------------------------------------------

s32 zuvo_reset_hw_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m130lan");
    if (zuvo_disable_pcie_master_generic(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: PCI-E Master disable polling has failed.\n");
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, 0x8);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // The PHY lock keeps the reset from cutting into another owner's PHY access. If it cannot be
    // had, the function returns without a reset, leaving interrupts masked and receive and
    // transmit off.
    s32 ret = zuvo_acquire_phy_m130lan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: Issuing a global reset to MAC\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    zuvo_release_phy_m130lan(hw);
    far_end_loopback_off(hw);
    ret = zuvo_get_auto_rd_done_generic(hw);
    // A missing auto-read completion ends the reset here, before the second masking and the
    // address check.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    return zuvo_check_alt_mac_addr_generic(hw);
}

void zuvo_initialize_hw_bits_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_initialize_hw_bits_m130lan");
    if (hw->mac.disable_hw_init_bits) return;
    for (u32 reg : {ZUVO_TXDCTL0, ZUVO_TXDCTL1}) ZUVO_WRITE_REG(hw, reg, ZUVO_READ_REG(hw, reg) | 0x400000);
    // Both masks clear bits 27 to 30 of TARC0; the one for other media than copper also clears bit
    // 20.
    const u32 keep = hw->phy.media_type == zuvo_media_type_copper ? 0x87FFFFFF : 0x87EFFFFF;
    ZUVO_WRITE_REG(hw, ZUVO_TARC0, ZUVO_READ_REG(hw, ZUVO_TARC0) & keep);
    u32 tarc1 = ZUVO_READ_REG(hw, ZUVO_TARC1);
    // Bit 28 of TARC1 is kept the opposite of MULR in TCTL. TCTL is sampled once, so code that
    // changes MULR later has to adjust this bit as well.
    if (ZUVO_READ_REG(hw, ZUVO_TCTL) & TCTL_MULR) tarc1 &= ~0x10000000u;
    else tarc1 |= 0x10000000;
    ZUVO_WRITE_REG(hw, ZUVO_TARC1, tarc1);
    ZUVO_WRITE_REG(hw, ZUVO_RFCTL, ZUVO_READ_REG(hw, ZUVO_RFCTL) | 0x30000);
}

s32 zuvo_init_hw_m130lan(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    DEBUGFUNC("zuvo_init_hw_m130lan");
    zuvo_initialize_hw_bits_m130lan(hw);
    if (mac.ops.id_led_init(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error initializing identification LED\n");
    DEBUGOUT("%s: Initializing the IEEE VLAN\n");
    mac.ops.clear_vfta(hw);
    zuvo_init_rx_addrs_generic(hw, mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < mac.mta_reg_count; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
    s32 ret = mac.ops.setup_link(hw);
    // A failed link set-up skips everything below: the transmit settings, the decision on
    // mdic_wa_enable and the clearing of the counters.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    far_end_loopback_off(hw);
    // The mask clears bits 16 to 22 and 24 before 0x01410000 is set. Bit 0x400000, set earlier by
    // zuvo_initialize_hw_bits_m130lan, is among those cleared and is set again by the new value.
    for (u32 reg : {ZUVO_TXDCTL0, ZUVO_TXDCTL1})
        ZUVO_WRITE_REG(hw, reg, (ZUVO_READ_REG(hw, reg) & 0xFE80FFFF) | 0x01410000);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, ZUVO_READ_REG(hw, ZUVO_TCTL) | 0x01000000);
    // Bits 10 to 19 are replaced by 64, since 0x10000 is 64 shifted left by 10.
    ZUVO_WRITE_REG(hw, ZUVO_TCTL_EXT, (ZUVO_READ_REG(hw, ZUVO_TCTL_EXT) & 0xFFF003FF) | 0x10000);
    // The gigabit gap is the starting value; zuvo_cfg_dvnl_10_100_m130lan changes it to 9 when a
    // slower link comes up.
    set_tipg(hw, 8);
    ZUVO_WRITE_REG(hw, 0x5F04, ZUVO_READ_REG(hw, 0x5F04) & ~0x00100000u);
    // Switched on before the register is read, so a failed read leaves the workaround on. Only 0x4
    // in the bits 0xC turns it off: mode 0x0004 does, 0x000C does not.
    hw->dev_spec._m130lan.mdic_wa_enable = true;
    u16 mode = 0;
    ret = zuvo_read_dvnl_reg_m130lan(hw, DVNL_REG_1F, &mode);
    if (ret == ZUVO_STATUS_SUCCESS && (mode & 0xC) == 0x4) hw->dev_spec._m130lan.mdic_wa_enable = false;
    zuvo_clear_hw_cntrs_m130lan(hw);
    // This is the status of the mode read; the counters have been cleared even if that read
    // failed.
    return ret;
}

void zuvo_clear_hw_cntrs_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m130lan");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_clear_hw_cntrs_m111_registers(hw);
}

s32 zuvo_read_mac_addr_m130lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_m130lan");
    // The alternate address check goes first, and if it fails the address is not read.
    const s32 ret = zuvo_check_alt_mac_addr_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_read_mac_addr_generic(hw);
}

void zuvo_power_down_phy_copper_m130lan(struct zuvo_hw *hw) {
    // Power goes off only without management mode and when check_reset_block returns 0. Otherwise
    // the PHY stays on and the caller is not told.
    if (!hw->mac.ops.check_mng_mode(hw) && hw->phy.ops.check_reset_block(hw) == 0) zuvo_power_down_phy_copper(hw);
}

s32 zuvo_write_nvm_m130lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_m130lan");
    // Tested before the bit check and the SPI write, so a refused write reaches neither of them.
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_m130lan")) return ZUVO_STATUS_NVM_ERROR;
    zuvo_validate_nvm_bits_m130lan(hw, offset, words, data);
    return zuvo_write_nvm_spi(hw, offset, words, data);
}
