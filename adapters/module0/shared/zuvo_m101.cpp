// The m101 family (m101, m106, m106 rev 3, m107, m107 rev 3): set-up, the MAC address of the second function,
// the reset through the I/O port pair or the duplicate control register, initialisation, copper, fibre and serdes
// link set-up with the m88 PHY's class-A mode, serdes amplitude and VCO speed, PHY power-down and statistics.
#include "zuvo_osdep.h"

namespace {

constexpr u32 CTRL_EXT_RO_DIS = 0x00020000;
constexpr u32 EECD_SIZE_256 = 0x00000200;
constexpr u32 TCTL_RESET_VALUE = 0x8;
constexpr u32 VET = 0x0038;
constexpr u32 MANC_ARP_EN = 0x2000;
constexpr u32 TXDCTL_WTHRESH_MASK = 0x003F0000, TXDCTL_WTHRESH_1 = 0x00010000, TXDCTL_COUNT_DESC = 0x01000000;
constexpr u16 NVM_SERDES_AMPLITUDE = 0x06, NVM_PHY_CLASS_WORD = 0x07;
constexpr u16 NVM_RESERVED_WORD = 0xFFFF, NVM_PHY_CLASS_A = 0x8000, NVM_SERDES_AMPLITUDE_MASK = 0x000F;
constexpr u32 M88_PHY_SPEC_CTRL = 16, M88_PHY_SPEC_CTRL_BIT3 = 0x0008;
constexpr u32 M88_EXT_CTRL = 26, M88_PAGE_SELECT = 29, M88_PAGE_DATA = 30;
constexpr u16 M88_CLASS_A_PAGE = 0x000B, M88_CLASS_A_VALUE = 0x8104;
constexpr u16 M88_VCO_PAGE_5 = 5, M88_VCO_PAGE_5_BIT = 0x0100, M88_VCO_PAGE_4 = 4, M88_VCO_PAGE_4_BIT = 0x0800;
constexpr u32 M101_STAT_REGISTERS = 21;

// These two types take the reset through the duplicate control register, set an extra PHY bit on
// copper and tune the PHY before fibre or serdes link set-up. Adding a type here changes all of
// those paths at once.
bool rev_3(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m106_rev_3 || hw->mac.type == zuvo_m107_rev_3; }
bool pcix_burst_types(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m101 || hw->mac.type == zuvo_m106; }

struct DeviceMedia {
    u16 device_id;
    zuvo_media_type media;
};
// Only devices that are not copper appear here. A device ID without a row keeps the copper default
// that zuvo_init_mac_params_m101 sets before it walks the table.
constexpr DeviceMedia media_by_device[] = {
    {ZUVO_DEV_ID_M101_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M106_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M106_REV3_QUAD_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M107_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M107_REV3_QUAD_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M106_REV3_SERDES, zuvo_media_type_internal_serdes},
    {ZUVO_DEV_ID_M107_REV3_SERDES, zuvo_media_type_internal_serdes},
};
constexpr u16 quad_port_devices[] = {ZUVO_DEV_ID_M106_REV3_QUAD_FIBER, ZUVO_DEV_ID_M107_REV3_QUAD_FIBER};

}  // namespace

// Installs only the three init_params hooks. They fill in the remaining operations, so they have
// to run before any reset, initialisation or link call goes through the ops tables.
void zuvo_init_function_pointers_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m101");
    hw->mac.ops.init_params = zuvo_init_mac_params_m101;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m101;
    hw->phy.ops.init_params = zuvo_init_phy_params_m101;
}

s32 zuvo_init_mac_params_m101(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &ops = hw->mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m101");
    hw->phy.media_type = zuvo_media_type_copper;
    for (const DeviceMedia &row : media_by_device) {
        if (row.device_id == hw->device_id) hw->phy.media_type = row.media;
    }
    hw->mac.mta_reg_count = 128;
    hw->mac.rar_entry_count = 15;
    ops.get_bus_info = zuvo_get_bus_info_pci_generic;
    ops.set_lan_id = zuvo_set_lan_id_multi_port_pci;
    ops.reset_hw = zuvo_reset_hw_m101;
    ops.init_hw = zuvo_init_hw_m101;
    ops.setup_link = zuvo_setup_link_generic;
    // The choice depends on the media type settled by the table walk above. Fibre and serdes share
    // set-up and speed reporting and differ only in how the link is checked.
    switch (hw->phy.media_type) {
    case zuvo_media_type_fiber:
        ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_m101;
        ops.check_for_link = zuvo_check_for_fiber_link_generic;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
        break;
    case zuvo_media_type_internal_serdes:
        ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_m101;
        ops.check_for_link = zuvo_check_for_serdes_link_generic;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
        break;
    default:
        ops.setup_physical_interface = zuvo_setup_copper_link_m101;
        ops.check_for_link = zuvo_check_for_copper_link_generic;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_copper_generic;
        break;
    }
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_generic;
    ops.clear_vfta = zuvo_clear_vfta_generic;
    ops.read_mac_addr = zuvo_read_mac_addr_m101;
    ops.id_led_init = zuvo_id_led_init_generic;
    ops.setup_led = zuvo_setup_led_generic;
    ops.cleanup_led = zuvo_cleanup_led_generic;
    ops.led_on = zuvo_led_on_generic;
    ops.led_off = zuvo_led_off_generic;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m101;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_m101(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m101");
    const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    nvm.type = zuvo_nvm_eeprom_microwire;
    nvm.delay_usec = 50;
    nvm.opcode_bits = 3;
    // An override beats the size bit in EECD. With no microwire override and bit 0x200 clear, the
    // part counts as small: 64 words and 6 address bits.
    const bool small = nvm.override == zuvo_nvm_override_microwire_small ||
                       (nvm.override != zuvo_nvm_override_microwire_large && (eecd & EECD_SIZE_256) == 0);
    nvm.word_size = small ? 64 : 256;
    // Address bits and word count must agree, since 6 bits reach exactly 64 words and 8 bits reach
    // 256. A mismatch would shift the serial command and address the wrong word.
    nvm.address_bits = small ? 6 : 8;
    nvm.ops.acquire = zuvo_acquire_nvm_generic;
    nvm.ops.read = zuvo_read_nvm_microwire;
    nvm.ops.release = zuvo_release_nvm_generic;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = zuvo_valid_led_default_generic;
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    nvm.ops.write = zuvo_write_nvm_microwire;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m101(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_init_phy_params_m101");
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 10000;
    phy.type = zuvo_phy_m88;
    phy.ops.check_polarity = zuvo_check_polarity_m88;
    phy.ops.commit = zuvo_phy_sw_reset_generic;
    phy.ops.force_speed_duplex = zuvo_phy_force_speed_duplex_m88;
    phy.ops.get_cable_length = zuvo_get_cable_length_m88;
    phy.ops.get_cfg_done = zuvo_get_cfg_done_generic;
    phy.ops.get_info = zuvo_get_phy_info_m88;
    phy.ops.read_reg = zuvo_read_phy_reg_m88;
    phy.ops.reset = zuvo_phy_hw_reset_generic;
    phy.ops.write_reg = zuvo_write_phy_reg_m88;
    phy.ops.power_up = zuvo_power_up_phy_copper;
    phy.ops.power_down = zuvo_power_down_phy_copper_m101;
    const s32 ret = zuvo_get_phy_id(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The range test relies on the enum listing the family without gaps, from zuvo_m101 to
    // zuvo_m107_rev_3. A type inserted between them would be accepted here too.
    const bool family = hw->mac.type >= zuvo_m101 && hw->mac.type <= zuvo_m107_rev_3;
    return family && phy.id == ZUVO_PHY_ID_M88_M101 ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_PHY_ERROR;
}

// Both functions of a dual-port device share one stored address, so the second function derives
// its own from it. A failed read returns before mac.addr is touched.
s32 zuvo_read_mac_addr_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_m101");
    const s32 ret = zuvo_read_perm_addr_words(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The exclusive-or flips the lowest bit without a carry into the other bytes: a last byte of
    // 0x10 becomes 0x11, and 0x11 becomes 0x10. perm_addr itself is changed, so the copy below
    // picks up the derived address.
    if (hw->bus.func == 1) hw->mac.perm_addr[5] ^= 0x01;
    for (u32 i = 0; i < 6; ++i) hw->mac.addr[i] = hw->mac.perm_addr[i];
    return ZUVO_STATUS_SUCCESS;
}

// Quiesces the device, resets it and then masks interrupts a second time. If the I/O write fails,
// the function returns with interrupts masked and the receiver and transmitter already stopped.
s32 zuvo_reset_hw_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m101");
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_RESET_VALUE);
    // The flush pushes the posted writes out to the device, so that the delay below starts after
    // the stop has really been requested.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);
    DEBUGOUT("%s: Issuing a global reset to m101/m106/m107 MAC\n");
    // The current control bits are kept and only the reset bit is added, whichever path carries
    // the write.
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_RST;
    if (rev_3(hw)) {
        ZUVO_WRITE_REG(hw, ZUVO_CTRL_DUPLICATE, ctrl);
    } else {
        // These MACs cannot acknowledge the memory write that resets them.
        const s32 ret = zuvo_write_reg_io(hw, ZUVO_CTRL, ctrl);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    msec_delay(5);
    ZUVO_WRITE_REG(hw, ZUVO_MANC, ZUVO_READ_REG(hw, ZUVO_MANC) & ~MANC_ARP_EN);
    // The reset can bring the interrupt mask back to its default, so the masking done before it is
    // repeated. The ICR read that follows is made for its side effect and its value is dropped.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    return ZUVO_STATUS_SUCCESS;
}

// Expects a device that has been reset and ops tables that are filled. A failed link set-up does
// not stop the remaining steps; its status is held and returned at the end.
s32 zuvo_init_hw_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m101");
    // A failure to set up the identification LED is only logged, because the device can pass
    // traffic without it.
    if (hw->mac.ops.id_led_init(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error initializing identification LED\n");
    DEBUGOUT("%s: Initializing the IEEE VLAN\n");
    if (pcix_burst_types(hw)) ZUVO_WRITE_REG(hw, VET, 0);
    hw->mac.ops.clear_vfta(hw);
    zuvo_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
        ZUVO_WRITE_FLUSH(hw);
    }
    if (pcix_burst_types(hw)) zuvo_pcix_mmrbc_workaround_generic(hw);
    const s32 ret = hw->mac.ops.setup_link(hw);
    const u32 txdctl = ZUVO_READ_REG(hw, ZUVO_TXDCTL);
    // Clears the six-bit threshold field at bits 16 to 21 before putting 1 into it, so that old
    // bits cannot mix with the new value. For example, 0x00080000 becomes 0x01010000.
    ZUVO_WRITE_REG(hw, ZUVO_TXDCTL, (txdctl & ~TXDCTL_WTHRESH_MASK) | TXDCTL_WTHRESH_1 | TXDCTL_COUNT_DESC);
    // Statistics are cleared after link set-up, so that events counted during it do not show up as
    // traffic.
    zuvo_clear_hw_cntrs_m101(hw);
    for (u16 device : quad_port_devices) {
        if (device == hw->device_id)
            ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) | CTRL_EXT_RO_DIS);
    }
    return ret;
}

// Prepares the MAC, then the PHY mode, then the m88 settings, and finally runs the generic link
// start. Each PHY step must succeed before the next one is tried.
s32 zuvo_setup_copper_link_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m101");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // Sets link-up and drops both force bits in one write, so that speed and duplex are not pinned
    // by the MAC while the PHY negotiates.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, (ctrl | ZUVO_CTRL_SLU) & ~(ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX));
    s32 ret = zuvo_set_phy_mode_m101(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (rev_3(hw)) {
        // The third argument holds the bits to clear and the fourth the bits to set, so this call
        // only adds bit 3.
        ret = zuvo_phy_modify_m111(hw, M88_PHY_SPEC_CTRL, 0, M88_PHY_SPEC_CTRL_BIT3);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ret = zuvo_copper_link_setup_m88(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

// Applies class-A mode when the NVM asks for it. Types other than zuvo_m106_rev_3 return success
// without reading the NVM.
s32 zuvo_set_phy_mode_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_phy_mode_m101");
    if (hw->mac.type != zuvo_m106_rev_3) return ZUVO_STATUS_SUCCESS;
    u16 word = 0;
    const s32 ret = hw->nvm.ops.read(hw, NVM_PHY_CLASS_WORD, 1, &word);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // A word of 0xFFFF also has bit 15 set, so it needs its own test, or a blank word would pass
    // as a class-A request. 0x8000 goes on to the writes, while 0x7FFF ends here.
    if (word == NVM_RESERVED_WORD || (word & NVM_PHY_CLASS_A) == 0) return ZUVO_STATUS_SUCCESS;
    // The page has to be selected before its data is written. The short-circuit makes sure that a
    // failed select never leads to a write into whatever page was active.
    if (hw->phy.ops.write_reg(hw, M88_PAGE_SELECT, M88_CLASS_A_PAGE) != ZUVO_STATUS_SUCCESS ||
        hw->phy.ops.write_reg(hw, M88_PAGE_DATA, M88_CLASS_A_VALUE) != ZUVO_STATUS_SUCCESS)
        return ZUVO_STATUS_PHY_ERROR;
    hw->phy.reset_disable = false;
    return ZUVO_STATUS_SUCCESS;
}

// Both media run the VCO step on the rev 3 types, but only internal serdes gets an amplitude. The
// other types go straight to the generic set-up.
s32 zuvo_setup_fiber_serdes_link_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_fiber_serdes_link_m101");
    if (rev_3(hw)) {
        if (hw->phy.media_type == zuvo_media_type_internal_serdes) {
            const s32 ret = zuvo_adjust_serdes_amplitude_m101(hw);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        const s32 ret = zuvo_set_vco_speed_m101(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_setup_fiber_serdes_link_generic(hw);
}

s32 zuvo_adjust_serdes_amplitude_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_adjust_serdes_amplitude_m101");
    u16 word = 0;
    const s32 ret = hw->nvm.ops.read(hw, NVM_SERDES_AMPLITUDE, 1, &word);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // A blank NVM word keeps the PHY's current amplitude. With no write operation installed there
    // is nothing to program, and that counts as success.
    if (word == NVM_RESERVED_WORD || hw->phy.ops.write_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    // Only the low four bits are passed on, so an NVM word of 0x1234 writes 0x0004.
    return hw->phy.ops.write_reg(hw, M88_EXT_CTRL, static_cast<u16>(word & NVM_SERDES_AMPLITUDE_MASK));
}

s32 zuvo_set_vco_speed_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_vco_speed_m101");
    if (hw->phy.ops.read_reg == nullptr || hw->phy.ops.write_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    // The caller's page is remembered because both changes below move the page select. The final
    // write puts it back, so later paged accesses find the page they expect.
    u16 saved_page = 0;
    s32 ret = hw->phy.ops.read_reg(hw, M88_PAGE_SELECT, &saved_page);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Register 29 chooses the page that register 30 reaches, so each change needs its select
    // first. Every step runs only if the one before succeeded; otherwise a bit meant for page 4
    // could land on page 5.
    ret = hw->phy.ops.write_reg(hw, M88_PAGE_SELECT, M88_VCO_PAGE_5);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_phy_modify_m111(hw, M88_PAGE_DATA, M88_VCO_PAGE_5_BIT, 0);
    if (ret == ZUVO_STATUS_SUCCESS) ret = hw->phy.ops.write_reg(hw, M88_PAGE_SELECT, M88_VCO_PAGE_4);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_phy_modify_m111(hw, M88_PAGE_DATA, 0, M88_VCO_PAGE_4_BIT);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->phy.ops.write_reg(hw, M88_PAGE_SELECT, saved_page);
}

// The PHY stays powered while the SMBus bit in MANC is set, since management traffic may still
// depend on it.
void zuvo_power_down_phy_copper_m101(struct zuvo_hw *hw) {
    if ((ZUVO_READ_REG(hw, ZUVO_MANC) & ZUVO_MANC_SMBUS_EN) == 0) zuvo_power_down_phy_copper(hw);
}

void zuvo_clear_hw_cntrs_m101(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m101");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_read_stat_registers(hw, M101_STAT_REGISTERS);
}
