// Generic MAC, PHY and mailbox defaults of the gigabit shared code, and the generic MAC pieces that the NVM
// road and the m115 family use: LAN port, PCI Express bus information, the hardware software semaphore,
// bus-master disabling, the NVM auto-read wait and the base counters.
#include "zuvo_osdep.h"

namespace {

// Gives each operation-table slot that the initialisers fill a function that can be called at
// once, in many slots a stub that reports success without touching a register. The initialisers
// overwrite their slots unconditionally, so device-specific functions have to be installed after
// them. The register helpers further down share state through hw->bus: the bus query sets the
// type, without which the master-disable routine returns early, and then calls the installed
// set_lan_id slot for the port number. The semaphore, master-disable and auto-read waits poll a
// bounded number of times, so a stuck bit ends in an error code and not in a hang.
void zuvo_null_mac_generic(struct zuvo_hw *) { DEBUGFUNC("zuvo_null_mac_generic"); }
s32 zuvo_null_link_info(struct zuvo_hw *, u16 *, u16 *) {
    DEBUGFUNC("zuvo_null_link_info");
    return ZUVO_STATUS_SUCCESS;
}
bool zuvo_null_mng_mode(struct zuvo_hw *) {
    DEBUGFUNC("zuvo_null_mng_mode");
    return false;
}
void zuvo_null_update_mc(struct zuvo_hw *, u8 *, u32) { DEBUGFUNC("zuvo_null_update_mc"); }
void zuvo_null_write_vfta(struct zuvo_hw *, u32, u32) { DEBUGFUNC("zuvo_null_write_vfta"); }
s32 zuvo_null_set_obff_timer(struct zuvo_hw *, u32) {
    DEBUGFUNC("zuvo_null_set_obff_timer");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_null_set_page(struct zuvo_hw *, u16) {
    DEBUGFUNC("zuvo_null_set_page");
    return ZUVO_STATUS_SUCCESS;
}
// A PHY read without a PHY succeeds with 0, never with whatever the caller's buffer held.
s32 zuvo_null_read_reg(struct zuvo_hw *, u32, u16 *data) {
    DEBUGFUNC("zuvo_null_read_reg");
    if (data != nullptr) *data = 0;
    return ZUVO_STATUS_SUCCESS;
}
// Accepts the value and drops it, so a later read through the stub above still yields 0.
s32 zuvo_null_write_reg(struct zuvo_hw *, u32, u16) {
    DEBUGFUNC("zuvo_null_write_reg");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_null_lplu_state(struct zuvo_hw *, bool) {
    DEBUGFUNC("zuvo_null_lplu_state");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_read_i2c_byte_null(struct zuvo_hw *, u8, u8, u8 *) {
    DEBUGFUNC("zuvo_read_i2c_byte_null");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_write_i2c_byte_null(struct zuvo_hw *, u8, u8, u8) {
    DEBUGFUNC("zuvo_write_i2c_byte_null");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_null_mbx_transact(struct zuvo_hw *, u32 *, u16, u16) {
    DEBUGFUNC("zuvo_null_mbx_transact");
    return ZUVO_STATUS_SUCCESS;
}
s32 zuvo_null_mbx_check_for_flag(struct zuvo_hw *, u16) {
    DEBUGFUNC("zuvo_null_mbx_check_for_flag");
    return ZUVO_STATUS_SUCCESS;
}

// With the 100 microsecond delay in the loop that uses it, 800 polls give pending requests about
// 80 ms to drain.
constexpr u32 MASTER_DISABLE_POLLS = 800;
// One poll per millisecond, so the wait gives up after about 10 ms.
constexpr u32 AUTO_READ_DONE_POLLS = 10;
// Only the pause is fixed here; the number of tries comes from the NVM size in the semaphore code.
constexpr u32 SW_SEMAPHORE_POLL_US = 50;

}  // namespace

// The common stub for slots that take only the hardware structure and return a status. It has
// external linkage, unlike the stubs above, so other code can install it too.
s32 zuvo_null_ops_generic(struct zuvo_hw *) {
    DEBUGFUNC("zuvo_null_ops_generic");
    return ZUVO_STATUS_SUCCESS;
}

// ---- Table defaults ----------------------------------------------------------------------------------------

// The MAC defaults of the generic MAC code. Slots whose generic functions live with the link code stay empty
// until that code is present; their wrappers then answer as for an empty slot.
void zuvo_init_mac_ops_generic(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &mac = hw->mac.ops;
    DEBUGFUNC("zuvo_init_mac_ops_generic");
    mac.init_params = zuvo_null_ops_generic;
    mac.init_hw = zuvo_null_ops_generic;
    mac.reset_hw = zuvo_null_ops_generic;
    mac.setup_physical_interface = zuvo_null_ops_generic;
    mac.get_bus_info = zuvo_null_ops_generic;
    // This default takes the port number from the device status register. A single-port or
    // conventional PCI device has to replace it with one of the other set_lan_id forms below,
    // before the bus query calls the slot.
    mac.set_lan_id = zuvo_set_lan_id_multi_port_pcie;
    mac.read_mac_addr = zuvo_read_mac_addr_generic;
    mac.config_collision_dist = zuvo_config_collision_dist_generic;
    mac.validate_mdi_setting = zuvo_validate_mdi_setting_generic;
    mac.get_mac_addr = zuvo_get_mac_addr_generic;
    mac.rar_set = zuvo_rar_set_generic;
    // Counters, VLAN table and multicast list get stubs although working generic forms exist. A
    // device that has these blocks must install those forms itself, or calls through the slots
    // will succeed or return without any effect on the hardware.
    mac.clear_hw_cntrs = zuvo_null_mac_generic;
    mac.clear_vfta = zuvo_null_mac_generic;
    mac.get_link_up_info = zuvo_null_link_info;
    mac.set_obff_timer = zuvo_null_set_obff_timer;
    mac.check_mng_mode = zuvo_null_mng_mode;
    mac.update_mc_addr_list = zuvo_null_update_mc;
    mac.write_vfta = zuvo_null_write_vfta;
    mac.cleanup_led = zuvo_null_ops_generic;
    mac.setup_led = zuvo_null_ops_generic;
    mac.blink_led = zuvo_null_ops_generic;
    mac.led_on = zuvo_null_ops_generic;
    mac.led_off = zuvo_null_ops_generic;
    mac.setup_link = zuvo_null_ops_generic;
    mac.check_for_link = zuvo_null_ops_generic;
}

// Counterpart of zuvo_null_ops_generic for slots without a return value: release, power_up and
// power_down.
void zuvo_null_phy_generic(struct zuvo_hw *) { DEBUGFUNC("zuvo_null_phy_generic"); }

// Makes a device without a PHY usable through the normal call paths: acquire and release pair up
// without taking a lock, register reads give 0 and writes vanish. A PHY driver replaces the slots
// it implements afterwards.
void zuvo_init_phy_ops_generic(struct zuvo_hw *hw) {
    struct zuvo_phy_operations &phy = hw->phy.ops;
    DEBUGFUNC("zuvo_init_phy_ops_generic");
    phy.acquire = zuvo_null_ops_generic;
    phy.cfg_on_link_up = zuvo_null_ops_generic;
    phy.check_polarity = zuvo_null_ops_generic;
    phy.check_reset_block = zuvo_null_ops_generic;
    phy.commit = zuvo_null_ops_generic;
    phy.force_speed_duplex = zuvo_null_ops_generic;
    phy.get_cfg_done = zuvo_null_ops_generic;
    phy.get_cable_length = zuvo_null_ops_generic;
    phy.get_info = zuvo_null_ops_generic;
    phy.reset = zuvo_null_ops_generic;
    phy.set_page = zuvo_null_set_page;
    // The plain, locked and paged variants share one stub because they differ only in locking and
    // page handling, and here there is neither.
    phy.read_reg = zuvo_null_read_reg;
    phy.read_reg_locked = zuvo_null_read_reg;
    phy.read_reg_page = zuvo_null_read_reg;
    phy.write_reg = zuvo_null_write_reg;
    phy.write_reg_locked = zuvo_null_write_reg;
    phy.write_reg_page = zuvo_null_write_reg;
    phy.set_d0_lplu_state = zuvo_null_lplu_state;
    phy.set_d3_lplu_state = zuvo_null_lplu_state;
    phy.release = zuvo_null_phy_generic;
    phy.power_up = zuvo_null_phy_generic;
    phy.power_down = zuvo_null_phy_generic;
    phy.read_i2c_byte = zuvo_read_i2c_byte_null;
    phy.write_i2c_byte = zuvo_write_i2c_byte_null;
}

// The empty mailbox: transfers and checks that do nothing, and the waiting forms of the mailbox code.
void zuvo_init_mbx_ops_generic(struct zuvo_hw *hw) {
    struct zuvo_mbx_operations &mbx = hw->mbx.ops;
    DEBUGFUNC("zuvo_init_mbx_ops_generic");
    mbx.init_params = zuvo_null_ops_generic;
    mbx.read = zuvo_null_mbx_transact;
    mbx.write = zuvo_null_mbx_transact;
    mbx.read_posted = zuvo_read_posted_mbx;
    mbx.write_posted = zuvo_write_posted_mbx;
    mbx.check_for_msg = zuvo_null_mbx_check_for_flag;
    mbx.check_for_ack = zuvo_null_mbx_check_for_flag;
    mbx.check_for_rst = zuvo_null_mbx_check_for_flag;
}

// ---- LAN port and bus ----------------------------------------------------------------------------------------

void zuvo_set_lan_id_single_port(struct zuvo_hw *hw) { hw->bus.func = 0; }

// Masks the function field out of the status register and shifts it down, so bus.func holds a
// plain number such as 0 or 1. Other code uses that number to pick per-port data, for example the
// alternate MAC address in the NVM.
void zuvo_set_lan_id_multi_port_pcie(struct zuvo_hw *hw) {
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    hw->bus.func = static_cast<u16>((status & ZUVO_STATUS_FUNC_MASK) >> ZUVO_STATUS_FUNC_SHIFT);
}

void zuvo_set_lan_id_multi_port_pci(struct zuvo_hw *hw) {
    u16 header = 0;
    // Offset 0x0E of PCI configuration space is the header type, and its bit 7 marks a
    // multi-function device. Because header starts at 0, a read that stores nothing leads to
    // function 0.
    zuvo_read_pci_cfg(hw, 0x0E, &header);
    if (header & 0x80) zuvo_set_lan_id_multi_port_pcie(hw);
    else hw->bus.func = 0;
}

// Fills hw->bus from the link status register of the PCI Express capability. A failed read is not
// passed on: speed and width become unknown, the port number is still set, and the result is
// success.
s32 zuvo_get_bus_info_pcie_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_bus_info_pcie_generic");
    hw->bus.type = zuvo_bus_type_pci_express;
    u16 link_status = 0;
    if (zuvo_read_pcie_cap_reg(hw, 0x12, &link_status) != ZUVO_STATUS_SUCCESS) {
        hw->bus.width = zuvo_bus_width_unknown;
        hw->bus.speed = zuvo_bus_speed_unknown;
    } else {
        // The low four bits hold the link speed code and bits 4 to 9 the number of lanes. A value
        // of 0x1041 therefore gives speed code 1, which is 2500, and a width of 0x40 >> 4 = 4
        // lanes.
        switch (link_status & 0xF) {
        case 1: hw->bus.speed = zuvo_bus_speed_2500; break;
        case 2: hw->bus.speed = zuvo_bus_speed_5000; break;
        default: hw->bus.speed = zuvo_bus_speed_unknown; break;
        }
        // The lane count is cast directly, so the enumerators of zuvo_bus_width have to equal the
        // lane numbers.
        hw->bus.width = static_cast<zuvo_bus_width>((link_status & 0x3F0) >> 4);
    }
    // Goes through the table so that a device's own way of finding its port is respected. The slot
    // must be filled before this function runs.
    hw->mac.ops.set_lan_id(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Hardware software semaphore --------------------------------------------------------------------------

s32 zuvo_get_hw_semaphore_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_hw_semaphore_generic");
    // The number of tries scales with the NVM size, and the added 1 guarantees one try even while
    // word_size is still 0. A word_size of 64 gives 65 tries, or about 3.25 ms in each of the two
    // loops.
    const u32 timeout = static_cast<u32>(hw->nvm.word_size) + 1;
    u32 i = 0;
    for (; i < timeout; ++i) {
        // First stage: wait until SMBI reads as clear. On timeout the function returns without
        // releasing anything, since the bit belongs to another holder at that point.
        if ((ZUVO_READ_REG(hw, ZUVO_SWSM) & ZUVO_SWSM_SMBI) == 0) break;
        usec_delay(SW_SEMAPHORE_POLL_US);
    }
    if (i == timeout) {
        DEBUGOUT("%s: Driver can't access device - SMBI bit is set.\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    for (i = 0; i < timeout; ++i) {
        // Second stage: request SWESMBI and read it back. Only a bit that is still set after the
        // write counts as ownership, so the read-back must not be dropped.
        ZUVO_WRITE_REG(hw, ZUVO_SWSM, ZUVO_READ_REG(hw, ZUVO_SWSM) | ZUVO_SWSM_SWESMBI);
        if (ZUVO_READ_REG(hw, ZUVO_SWSM) & ZUVO_SWSM_SWESMBI) return ZUVO_STATUS_SUCCESS;
        usec_delay(SW_SEMAPHORE_POLL_US);
    }
    // The first stage has already been passed, so giving up here must clear both bits; otherwise
    // later callers could time out on SMBI.
    zuvo_put_hw_semaphore_generic(hw);
    DEBUGOUT("%s: Driver can't access the NVM\n");
    return ZUVO_STATUS_NVM_ERROR;
}

// Clears both bits in one write and keeps the rest of the register. It ends a successful acquire
// and also cleans up a half-finished one, and it does not check who holds the semaphore, so call
// it only as the holder.
void zuvo_put_hw_semaphore_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_put_hw_semaphore_generic");
    ZUVO_WRITE_REG(hw, ZUVO_SWSM, ZUVO_READ_REG(hw, ZUVO_SWSM) & ~(ZUVO_SWSM_SMBI | ZUVO_SWSM_SWESMBI));
}

// ---- Bus mastering, auto-read, counters -------------------------------------------------------------------

s32 zuvo_disable_pcie_master_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_disable_pcie_master_generic");
    // Relies on bus.type having been set earlier, by the bus query for instance. Any other type
    // counts as nothing to do and reports success.
    if (hw->bus.type != zuvo_bus_type_pci_express) return ZUVO_STATUS_SUCCESS;
    // Sets the request to stop mastering; the device confirms it by clearing the enable bit in the
    // status register. After a timeout the request stays set.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_GIO_MASTER_DISABLE);
    for (u32 i = 0; i < MASTER_DISABLE_POLLS; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_STATUS) & ZUVO_STATUS_GIO_MASTER_ENABLE) == 0) return ZUVO_STATUS_SUCCESS;
        usec_delay(100);
    }
    DEBUGOUT("%s: Master requests are pending.\n");
    return ZUVO_STATUS_MASTER_REQUESTS_PENDING;
}

// Waits for the hardware to finish loading its settings from the NVM, which it signals with the
// AUTO_RD bit. A timeout is reported as a reset error, not as an NVM error.
s32 zuvo_get_auto_rd_done_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_auto_rd_done_generic");
    for (u32 i = 0; i < AUTO_READ_DONE_POLLS; ++i) {
        if (ZUVO_READ_REG(hw, ZUVO_EECD) & ZUVO_EECD_AUTO_RD) return ZUVO_STATUS_SUCCESS;
        msec_delay(1);
    }
    DEBUGOUT("%s: Auto read by HW from NVM has not completed.\n");
    return ZUVO_STATUS_RESET_ERROR;
}

// The statistics registers clear when read, so reading each one and discarding the value resets
// it. Counts not collected beforehand are lost.
void zuvo_clear_hw_cntrs_base_generic(struct zuvo_hw *hw) {
    static constexpr u32 counters[] = {0x4000, 0x4008, 0x4010, 0x4014, 0x4018, 0x401C, 0x4020, 0x4028,
                                       0x4030, 0x4038, 0x4040, 0x4048, 0x404C, 0x4050, 0x4054, 0x4058,
                                       0x4074, 0x4078, 0x407C, 0x4080, 0x4088, 0x408C, 0x4090, 0x4094,
                                       0x40A0, 0x40A4, 0x40A8, 0x40AC, 0x40B0, 0x40C0, 0x40C4, 0x40C8,
                                       0x40CC, 0x40D0, 0x40D4, 0x40F0, 0x40F4};
    // Catches an entry dropped or added by accident; a deliberate change to the list has to update
    // this number.
    static_assert(sizeof counters / sizeof counters[0] == 37);
    DEBUGFUNC("zuvo_clear_hw_cntrs_base_generic");
    for (u32 reg : counters) (void)ZUVO_READ_REG(hw, reg);
}
