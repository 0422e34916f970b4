// The chipset-integrated LAN controllers (ukb8lan ... wdf_ytc): set-up, the software flag, the flash cycle
// engine of the chipset's flash controller and the NVM kept in two banks of the platform flash.
#include <array>

#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace {

constexpr u32 EXTCNF_CTRL_SWFLAG = 0x20;
constexpr u32 FWSM_FW_VALID = 0x8000, FWSM_MODE_MASK = 0x000E, FWSM_MODE_IAMT = 0x0004, FWSM_RSPCIPHY = 0x40;
// Polls are 1 ms apart: at least 100 ms for the flag to become free, then up to about a second for
// it to read back as set.
constexpr u32 SWFLAG_CLEAR_POLLS = 100, SWFLAG_SET_POLLS = 1000;
// 31 reads with 10 ms between them, so a blocked reset is reported after about 300 ms.
constexpr u32 RESET_BLOCK_READS = 31;

// Flash register window.
constexpr u32 FLASH_REGION = 0x00, FLASH_STATUS = 0x04, FLASH_CONTROL = 0x06, FLASH_ADDRESS = 0x08,
              FLASH_DATA = 0x10;
constexpr u16 HSFSTS_DONE = 0x0001, HSFSTS_ERROR = 0x0002, HSFSTS_DAEL = 0x0004, HSFSTS_BLOCK_MASK = 0x0018,
              HSFSTS_IN_PROGRESS = 0x0020, HSFSTS_DESCRIPTOR_VALID = 0x4000;
// The kind field is two bits wide: 0 is a read, 0x0004 a write and 0x0006 an erase. The count
// field in bits 8 and 9 holds the byte count less one.
constexpr u16 HSFCTL_GO = 0x0001, HSFCTL_KIND_MASK = 0x0006, HSFCTL_WRITE = 0x0004, HSFCTL_ERASE = 0x0006,
              HSFCTL_COUNT_MASK = 0x0300;
// Both count polls of 1 µs, so a stuck controller holds the caller for 10 seconds or more.
constexpr u32 CYCLE_TIMEOUT = 10'000'000, CYCLE_INIT_POLLS = 10'000'000;
constexpr u32 CYCLE_ATTEMPTS = 11, ERASE_FAILURES = 10, WRITE_RETRIES = 100;
constexpr u32 FLASH_LINEAR_MAX = 0xFFFFFF;

constexpr u32 NVM_WORDS = ZUVO_SHADOW_RAM_WORDS;
// Word 0x13 carries the bank signature in its top two bits. As the flash stores the low byte
// first, these are the top bits of byte 0x27 (0x13 * 2 + 1).
constexpr u16 SIGNATURE_WORD = 0x13;
constexpr u32 SIGNATURE_BYTE = 0x27;
constexpr u8 SIGNATURE_MASK = 0xC0, SIGNATURE_VALID = 0x80;
// The bank choice in EECD counts only when both bits of the valid mask are set; one of them alone
// is not enough.
constexpr u32 EECD_SEC1VAL = 0x00400000, EECD_SEC1VAL_VALID_MASK = 0x00000300;
constexpr u32 STRAP = 0x000C;
constexpr u32 YTC_FLASH_WINDOW = 0xE000;

bool ytc(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_wdf_ytc; }

// The window of wdf_ytc takes 32-bit accesses only: its status is the low half of the dword at 0x04.
u16 flash_status(struct zuvo_hw *hw) {
    if (ytc(hw)) return static_cast<u16>(_VekZUVOReadUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS));
    return _VekZUVOReadUkb8Reg16(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS);
}

// On wdf_ytc this dword write also covers the control half, which receives zeros. Control
// therefore has to be set up after the status has been written, as the cycle code does.
void write_status(struct zuvo_hw *hw, u16 value) {
    if (ytc(hw)) _VekZUVOWriteUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS, value);
    else _VekZUVOWriteUkb8Reg16(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS, value);
}

// FLASH_CONTROL is 0x06, the upper half of the dword at 0x04, hence the shift by 16 on wdf_ytc.
u16 read_control(struct zuvo_hw *hw) {
    if (ytc(hw)) return static_cast<u16>(_VekZUVOReadUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS) >> 16);
    return _VekZUVOReadUkb8Reg16(zuvo_adapter(hw), hw->flash_address, FLASH_CONTROL);
}

// On wdf_ytc the status half is written as zeros. The done and error flags are cleared by writing
// ones, so this leaves them as they are.
void write_control(struct zuvo_hw *hw, u16 value) {
    if (ytc(hw)) _VekZUVOWriteUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_STATUS, static_cast<u32>(value) << 16);
    else _VekZUVOWriteUkb8Reg16(zuvo_adapter(hw), hw->flash_address, FLASH_CONTROL, value);
}

// Drops pending writes: an entry that is not modified is read from flash, and its 0xFFFF is not
// used.
void clear_shadow_ram(struct zuvo_hw *hw) {
    for (zuvo_shadow_ram &entry : hw->dev_spec.ukb8lan.shadow_ram) {
        entry.modified = false;
        entry.value = 0xFFFF;
    }
}

// One read or write cycle of `size` bytes (1, 2 or 4) with up to 11 attempts; `data` in and out.
s32 flash_cycle_rw(struct zuvo_hw *hw, u32 offset, u32 size, bool write, u32 *data) {
    // The offset is relative to the NVM region; the controller wants a linear flash address, so
    // the region's base is added after the mask.
    const u32 address = (offset & FLASH_LINEAR_MAX) + hw->nvm.flash_base_addr;
    s32 ret = ZUVO_STATUS_NVM_ERROR;
    for (u32 attempt = 0; attempt < CYCLE_ATTEMPTS; ++attempt) {
        usec_delay(1);
        // Has to run before each attempt, because it clears the error and done flags of the
        // previous one. Its failure ends the call at once, as the controller is then busy or
        // cannot run these cycles.
        ret = zuvo_flash_cycle_init_ukb8lan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        u16 control = read_control(hw);
        // Kind and count are both replaced, since the register still holds the previous cycle's
        // settings. A two-byte write gives 0x0100 | 0x0004 and a four-byte read 0x0300 with kind
        // 0.
        control = static_cast<u16>((control & ~(HSFCTL_KIND_MASK | HSFCTL_COUNT_MASK)) | ((size - 1) << 8) |
                                   (write ? HSFCTL_WRITE : 0));
        write_control(hw, control);
        _VekZUVOWriteUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_ADDRESS, address);
        if (write) {
            // The bytes beyond `size` are sent as zero.
            const u32 value = size == 1 ? (*data & 0xFF) : size == 2 ? (*data & 0xFFFF) : *data;
            _VekZUVOWriteUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_DATA, value);
        }
        // Control, address and, for a write, the data must be in place by now, as this call sets
        // the go bit.
        ret = zuvo_flash_cycle_ukb8lan(hw, CYCLE_TIMEOUT);
        if (ret == ZUVO_STATUS_SUCCESS) {
            if (!write) {
                const u32 value = _VekZUVOReadUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_DATA);
                *data = size == 1 ? (value & 0xFF) : size == 2 ? (value & 0xFFFF) : value;
            }
            return ZUVO_STATUS_SUCCESS;
        }
        const u16 status = flash_status(hw);
        // Neither done nor error means the wait ran out, and another attempt could cost the full
        // timeout again, so it stops here. A cycle that ended with an error is tried again.
        if ((status & (HSFSTS_ERROR | HSFSTS_DONE)) == 0) {
            DEBUGOUT("%s: Timeout error - flash cycle did not complete.\n");
            return ret;
        }
    }
    return ret;
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------------------

void zuvo_init_function_pointers_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_ukb8lan");
    hw->mac.ops.init_params = zuvo_init_mac_params_ukb8lan;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_ukb8lan;
    // The chip tests in this set-up compare types by their order in the enum: up to ukb10lan is
    // one PHY family, what follows is the other.
    hw->phy.ops.init_params = hw->mac.type <= zuvo_ukb10lan ? zuvo_init_phy_params_ukb8lan : zuvo_init_phy_params_wdflan;
}

s32 zuvo_init_mac_params_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_mac_params_ukb8lan");
    hw->phy.media_type = zuvo_media_type_copper;
    hw->mac.mta_reg_count = 32;
    hw->mac.rar_entry_count = hw->mac.type == zuvo_ukb8lan ? 6 : 7;
    hw->mac.asf_firmware_present = true;
    hw->mac.has_fwsm = true;
    hw->mac.arc_subsystem_valid = false;
    hw->mac.adaptive_ifs = true;
    struct zuvo_mac_operations &ops = hw->mac.ops;
    // Three groups come out of these two flags: `early` up to ukb10lan, `later` from wdf_gdk on,
    // and the types between them, which get the wdflan operations but not those of wdf_gdk. A new
    // type has to take its place in the enum by generation to land in the right group.
    const bool early = hw->mac.type <= zuvo_ukb10lan, later = hw->mac.type >= zuvo_wdf_gdk;
    ops.get_bus_info = zuvo_get_bus_info_ukb8lan;
    ops.set_lan_id = zuvo_set_lan_id_single_port;
    ops.reset_hw = zuvo_reset_hw_ukb8lan;
    ops.init_hw = zuvo_init_hw_ukb8lan;
    ops.setup_link = zuvo_setup_link_ukb8lan;
    ops.setup_physical_interface = later ? zuvo_setup_copper_link_wdf_gdk : zuvo_setup_copper_link_ukb8lan;
    ops.check_for_link = zuvo_check_for_copper_link_ukb8lan;
    ops.get_link_up_info = zuvo_get_link_up_info_ukb8lan;
    ops.update_mc_addr_list =
        hw->mac.type >= zuvo_wdf2lan ? zuvo_update_mc_addr_list_wdf2lan : zuvo_update_mc_addr_list_generic;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_ukb8lan;
    if (hw->mac.type == zuvo_wdf2lan) ops.rar_set = zuvo_rar_set_wdf2lan;
    if (later) ops.rar_set = zuvo_rar_set_wdf_gdk;
    ops.check_mng_mode = early ? zuvo_check_mng_mode_ukb8lan : zuvo_check_mng_mode_wdflan;
    ops.id_led_init = early ? zuvo_id_led_init_generic : zuvo_id_led_init_wdflan;
    ops.blink_led = zuvo_blink_led_generic;
    ops.setup_led = early ? zuvo_setup_led_generic : zuvo_setup_led_wdflan;
    ops.cleanup_led = early ? zuvo_cleanup_led_ukb8lan : zuvo_cleanup_led_wdflan;
    ops.led_on = early ? zuvo_led_on_ukb8lan : zuvo_led_on_wdflan;
    ops.led_off = early ? zuvo_led_off_ukb8lan : zuvo_led_off_wdflan;
    if (later) ops.set_obff_timer = zuvo_set_obff_timer_wdf_gdk;
    if (hw->mac.type >= zuvo_wdflan) {
        u16 revision = 0;
        zuvo_read_pci_cfg(hw, 8, &revision);
        // The revision ID is the low byte at offset 8 of PCI configuration space; the 16-bit read
        // brings the next byte along and the mask drops it. wdf_ytc keeps all eight bits, the
        // other types four: 0x21 stays 0x21 there and becomes 1 elsewhere.
        hw->revision_id = static_cast<u8>(ytc(hw) ? (revision & 0xFF) : (revision & 0x0F));
    }
    // These two lines override the 6 or 7 set at the top, so they must stay below it: wdf2lan ends
    // with 5 entries, wdf_gdk and later with 12.
    if (hw->mac.type == zuvo_wdf2lan) hw->mac.rar_entry_count = 5;
    if (hw->mac.type >= zuvo_wdf_gdk) hw->mac.rar_entry_count = 12;
    if (hw->mac.type == zuvo_ukb8lan) zuvo_set_dvnl_lock_loss_workaround_ukb8lan(hw, true);
    if (hw->device_id == ZUVO_DEV_ID_UKB8_FPGA_A || hw->device_id == ZUVO_DEV_ID_UKB8_FPGA_B) hw->mac.is_fpga = true;
    return ZUVO_STATUS_SUCCESS;
}

// The PHY set-up installs the PHY operations of the generation (software flag, reset block, reset, configuration
// done, LPLU, the PHY accessors) and the PHY address, then identifies the PHY.
static void init_phy_common(struct zuvo_hw *hw) {
    // A starting value; the paged accessors set the address anew for their accesses.
    hw->phy.addr = 1;
    hw->phy.reset_delay_us = 100;
    hw->phy.ops.acquire = zuvo_acquire_swflag_ukb8lan;
    hw->phy.ops.release = zuvo_release_swflag_ukb8lan;
    hw->phy.ops.check_reset_block = zuvo_check_reset_block_ukb8lan;
    hw->phy.ops.power_down = zuvo_power_down_phy_copper_ukb8lan;
    hw->phy.ops.power_up = zuvo_power_up_phy_copper;
    hw->phy.ops.get_cfg_done = zuvo_get_cfg_done_ukb8lan;
    hw->phy.ops.reset = zuvo_phy_hw_reset_ukb8lan;
    // The older family gets neither locked nor page accessors here. Its set-up adds locked ones
    // later, for the yrd_3.
    if (hw->mac.type <= zuvo_ukb10lan) {
        hw->phy.ops.get_cable_length = zuvo_get_cable_length_yrd_2;
        hw->phy.ops.read_reg = zuvo_read_phy_reg_yrd;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_yrd;
        hw->phy.ops.set_d0_lplu_state = zuvo_set_d0_lplu_state_ukb8lan;
        hw->phy.ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_ukb8lan;
    } else {
        // The three pairs differ in what the caller has done already: nothing, taken the software
        // flag, or taken it and selected the page with `set_page`.
        hw->phy.ops.read_reg = zuvo_read_phy_reg_qj;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_qj;
        hw->phy.ops.read_reg_locked = zuvo_read_phy_reg_qj_locked;
        hw->phy.ops.write_reg_locked = zuvo_write_phy_reg_qj_locked;
        hw->phy.ops.read_reg_page = zuvo_read_phy_reg_page_qj;
        hw->phy.ops.write_reg_page = zuvo_write_phy_reg_page_qj;
        hw->phy.ops.set_page = zuvo_set_page_yrd;
        hw->phy.ops.set_d0_lplu_state = zuvo_set_lplu_state_wdflan;
        hw->phy.ops.set_d3_lplu_state = zuvo_set_lplu_state_wdflan;
    }
}

namespace {

constexpr u32 PHY_ID_POLLS = 100;

// What a PHY of the LAN function brings: its autonegotiation mask and its information, polarity, forced speed and
// duplex, cable length and commit operations (a null one left as the common set-up made it).
struct lan_phy {
    using operation = s32 (*)(struct zuvo_hw *);
    // The key of the row: set_lan_phy takes the first row whose type matches.
    enum zuvo_phy_type type;
    u16 autoneg_mask;
    operation get_info, check_polarity, force_speed_duplex, get_cable_length, commit;
};

// The PHYs of the ukb8 to ukb10 functions, and those of the wdf functions on.
constexpr lan_phy UKB8_PHYS[] = {
    {zuvo_phy_uzf, 0x0F, zuvo_get_phy_info_uzf, zuvo_check_polarity_uzf, zuvo_phy_force_speed_duplex_uzf, nullptr,
     nullptr},
    {zuvo_phy_xk, 0x2F, zuvo_get_phy_info_m88, zuvo_check_polarity_m88, zuvo_phy_force_speed_duplex_m88, nullptr,
     zuvo_phy_sw_reset_generic},
    {zuvo_phy_yrd_3, 0x2F, zuvo_get_phy_info_yrd, zuvo_check_polarity_yrd, zuvo_phy_force_speed_duplex_yrd, nullptr,
     nullptr},
};
// The three PHYs of this kind differ in their type alone, so one function builds their rows.
constexpr lan_phy M117_PHY(enum zuvo_phy_type type) {
    return {type, 0x2F, zuvo_get_phy_info_m117, zuvo_check_polarity_m117, zuvo_phy_force_speed_duplex_m117,
            zuvo_get_cable_length_m117, zuvo_phy_sw_reset_generic};
}
constexpr lan_phy WDF_PHYS[] = {
    {zuvo_phy_m118, 0x2F, zuvo_get_phy_info_m88, zuvo_check_polarity_m88, zuvo_phy_force_speed_duplex_m88,
     zuvo_get_cable_length_m88, nullptr},
    M117_PHY(zuvo_phy_m117),
    M117_PHY(zuvo_phy_m119),
    M117_PHY(zuvo_phy_m143),
};

// The row of `type` in `phys` set in the PHY's mask and operations; false when the function carries no such PHY.
template <size_t N>
bool set_lan_phy(struct zuvo_hw *hw, enum zuvo_phy_type type, const lan_phy (&phys)[N]) {
    for (const lan_phy &row : phys) {
        if (row.type != type) continue;
        struct zuvo_phy_operations &ops = hw->phy.ops;
        hw->phy.autoneg_mask = row.autoneg_mask;
        ops.get_info = row.get_info;
        ops.check_polarity = row.check_polarity;
        ops.force_speed_duplex = row.force_speed_duplex;
        // A null operation must not overwrite the one in place: a yrd_3, for example, keeps the
        // cable length function that the common set-up installed.
        if (row.get_cable_length != nullptr) ops.get_cable_length = row.get_cable_length;
        if (row.commit != nullptr) ops.commit = row.commit;
        return true;
    }
    return false;
}

}  // namespace

s32 zuvo_init_phy_params_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_params_ukb8lan");
    init_phy_common(hw);
    struct zuvo_phy_operations &ops = hw->phy.ops;
    // The first search uses the yrd accessors from the common set-up. If no PHY answers, the xk
    // accessors are installed and the search is run once more, since an xk is addressed by page.
    s32 ret = zuvo_determine_phy_address(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        ops.read_reg = zuvo_read_phy_reg_xk;
        ops.write_reg = zuvo_write_phy_reg_xk;
        ret = zuvo_determine_phy_address(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Cannot determine PHY addr. Erroring out\n");
            return ret;
        }
    }
    // Reset so that an ID left by an earlier set-up cannot end the loop below before the PHY has
    // been read.
    hw->phy.id = 0;
    // Waits for an ID of a known type, at most 100 reads with 1 ms before each. A failed read ends
    // the set-up at once, while an ID that stays unknown falls through to the table lookup, which
    // rejects it.
    for (u32 poll = 0; poll < PHY_ID_POLLS && zuvo_get_phy_type_from_id(hw->phy.id) == zuvo_phy_unknown; ++poll) {
        msec_delay(1);
        ret = zuvo_get_phy_id(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    const enum zuvo_phy_type type = zuvo_get_phy_type_from_id(hw->phy.id);
    if (!set_lan_phy(hw, type, UKB8_PHYS)) return ZUVO_STATUS_PHY_ERROR;
    // Stored after the lookup succeeded, so a PHY this function does not carry leaves the type as
    // it was.
    hw->phy.type = type;
    // The xk and the yrd_3 reach their registers their own way.
    if (type == zuvo_phy_xk) {
        ops.read_reg = zuvo_read_phy_reg_xk;
        ops.write_reg = zuvo_write_phy_reg_xk;
    } else if (type == zuvo_phy_yrd_3) {
        ops.read_reg_locked = zuvo_read_phy_reg_yrd_locked;
        ops.write_reg_locked = zuvo_write_phy_reg_yrd_locked;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_params_wdflan");
    init_phy_common(hw);
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.id = 0;
    // May already fill in the PHY ID, so the ID is cleared before the call and tested after it. A
    // zero means the PHY still has to be identified here.
    s32 ret = zuvo_init_phy_workarounds_wdflan(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (hw->phy.id == 0) {
        // Types before wdf2lan try the ID at normal MDIO speed first. From wdf2lan on this read is
        // skipped, and the zero ID leads straight to slow mode.
        if (hw->mac.type < zuvo_wdf2lan) {
            ret = zuvo_get_phy_id(hw);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        // Zero and 0xFFFFFFF0, which is all ones with the low four bits cleared, both mean that no
        // usable ID was read. Slow mode is then set and the ID read once more; a bad ID after that
        // is left to the table lookup.
        if (hw->phy.id == 0 || hw->phy.id == 0xFFFFFFF0) {
            ret = zuvo_set_mdio_slow_mode_qj(hw);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            ret = zuvo_get_phy_id(hw);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
    }
    hw->phy.type = zuvo_get_phy_type_from_id(hw->phy.id);
    // The type is stored before this check, so a rejected PHY still shows its type to a caller
    // that looks after the error.
    if (!set_lan_phy(hw, hw->phy.type, WDF_PHYS)) return ZUVO_STATUS_PHY_ERROR;
    if (hw->phy.type != zuvo_phy_m118) {
        hw->dev_spec.ukb8lan.disable_pll_stop_in_k1 = false;
        hw->dev_spec.ukb8lan.disable_pll_stop_in_k1_giga = false;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Software flag, reset block, manageability ---------------------------------------------------------------

s32 zuvo_acquire_swflag_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_swflag_ukb8lan");
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex acquire, we ignore\n");
    u32 extcnf = 0;
    u32 polls = 0;
    // Waits for the flag to be free before asking for it. The flag does not nest: a second acquire
    // while this driver holds it sees the bit set, polls 100 times and fails. Code that holds it
    // must therefore use the locked accessors.
    for (; polls < SWFLAG_CLEAR_POLLS; ++polls) {
        extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
        if ((extcnf & EXTCNF_CTRL_SWFLAG) == 0) break;
        msec_delay(1);
    }
    if (polls == SWFLAG_CLEAR_POLLS) {
        DEBUGOUT("%s: SW has already locked the resource.\n");
        VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex release, we ignore\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    // Writing the bit is a request, not yet ownership. `extcnf` comes from the read that found the
    // flag clear, so its other bits are written back unchanged.
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, extcnf | EXTCNF_CTRL_SWFLAG);
    for (polls = 0; polls < SWFLAG_SET_POLLS; ++polls) {
        extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
        if (extcnf & EXTCNF_CTRL_SWFLAG) {
            // Set once the bit has been read back, so that the release can tell a flag taken here
            // from one held by someone else.
            hw->dev_spec.ukb8lan.swflag_set_by_us = true;
            return ZUVO_STATUS_SUCCESS;
        }
        msec_delay(1);
    }
    DEBUGOUT("%s: Failed to acquire the semaphore, FW or HW has it: FWSM=0x%8.8x EXTCNF_CTRL=0x%8.8x)\n",
             ZUVO_READ_REG(hw, ZUVO_FWSM), extcnf);
    // Withdraws the request. Left in place, it could be granted later with nobody to release it.
    // `swflag_set_by_us` stays false on this path.
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, extcnf & ~EXTCNF_CTRL_SWFLAG);
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex release, we ignore\n");
    return ZUVO_STATUS_CONFIG_ERROR;
}

// Gives back only a flag the acquire took: after a failed acquire (a caller that goes on to its release, as the PHY
// bring-up's re-take does) the flag is the firmware's.
void zuvo_release_swflag_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_swflag_ukb8lan");
    if (!hw->dev_spec.ukb8lan.swflag_set_by_us) {
        DEBUGOUT("%s: Semaphore not held, not released\n");
        return;
    }
    // Cleared before the register is touched, so a second release does nothing, even when the flag
    // is found already gone.
    hw->dev_spec.ukb8lan.swflag_set_by_us = false;
    const u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
    if (extcnf & EXTCNF_CTRL_SWFLAG) ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, extcnf & ~EXTCNF_CTRL_SWFLAG);
    else DEBUGOUT("%s: Semaphore unexpectedly released by sw/fw/hw\n");
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex release, we ignore\n");
}

// Success means a PHY reset is allowed. `reset_disable` blocks it without reading the register;
// otherwise a set FWSM_RSPCIPHY bit permits it, and the firmware gets about 300 ms to set that
// bit.
s32 zuvo_check_reset_block_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_reset_block_ukb8lan");
    if (hw->phy.reset_disable) return ZUVO_STATUS_PHY_RESET_BLOCKED;
    for (u32 read = 0; read < RESET_BLOCK_READS; ++read) {
        if (ZUVO_READ_REG(hw, ZUVO_FWSM) & FWSM_RSPCIPHY) return ZUVO_STATUS_SUCCESS;
        // No pause after the last read, as nothing would look at the result.
        if (read + 1 < RESET_BLOCK_READS) msec_delay(10);
    }
    return ZUVO_STATUS_PHY_RESET_BLOCKED;
}

// The whole mode field must match, along with the firmware-valid bit: FWSM 0x8004 passes, 0x8006
// does not.
bool zuvo_check_mng_mode_ukb8lan(struct zuvo_hw *hw) {
    return (ZUVO_READ_REG(hw, ZUVO_FWSM) & (FWSM_FW_VALID | FWSM_MODE_MASK)) == (FWSM_FW_VALID | FWSM_MODE_IAMT);
}

// Tests one mode bit and ignores the rest of the field, so 0x8006 passes here although
// zuvo_check_mng_mode_ukb8lan turns it down.
bool zuvo_check_mng_mode_wdflan(struct zuvo_hw *hw) {
    return (ZUVO_READ_REG(hw, ZUVO_FWSM) & (FWSM_FW_VALID | FWSM_MODE_IAMT)) == (FWSM_FW_VALID | FWSM_MODE_IAMT);
}

s32 zuvo_get_bus_info_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_bus_info_ukb8lan");
    const s32 ret = zuvo_get_bus_info_pcie_generic(hw);
    // An integrated controller may report no link width; x1 is then filled in. The status of the
    // generic call is returned unchanged.
    if (hw->bus.width == zuvo_bus_width_unknown) hw->bus.width = zuvo_bus_width_pcie_x1;
    return ret;
}

// The PHY stays powered while management firmware is using it or while a reset is blocked. Neither
// case is reported, as the function returns nothing. The second check can take about 300 ms.
void zuvo_power_down_phy_copper_ukb8lan(struct zuvo_hw *hw) {
    if (hw->mac.ops.check_mng_mode != nullptr && hw->mac.ops.check_mng_mode(hw)) return;
    if (zuvo_check_reset_block_ukb8lan(hw) != ZUVO_STATUS_SUCCESS) return;
    zuvo_power_down_phy_copper(hw);
}

// Stores a switch that has a meaning for ukb8lan alone. On other types the call is logged and
// ignored, and the getter answers false.
void zuvo_set_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_set_dvnl_lock_loss_workaround_ukb8lan");
    if (hw->mac.type != zuvo_ukb8lan) {
        DEBUGOUT("%s: Workaround applies to UKB8 only.\n");
        return;
    }
    hw->dev_spec.ukb8lan.dvnl_lock_loss_workaround_enabled = state;
}

bool zuvo_get_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_dvnl_lock_loss_workaround_ukb8lan");
    if (hw->mac.type != zuvo_ukb8lan) {
        DEBUGOUT("%s: Workaround applies to UKB8 only.\n");
        return false;
    }
    return hw->dev_spec.ukb8lan.dvnl_lock_loss_workaround_enabled;
}

// ---- Flash cycle engine -------------------------------------------------------------------------------------

s32 zuvo_flash_cycle_init_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_flash_cycle_init_ukb8lan");
    u16 status = flash_status(hw);
    // Without a valid descriptor the cycle engine used here cannot run, and there is no other path
    // to fall back on, so reads, writes and erases all fail.
    if ((status & HSFSTS_DESCRIPTOR_VALID) == 0) {
        DEBUGOUT("%s: Flash descriptor invalid.  SW Sequencing must be used.\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    // The error flags are cleared by writing ones to them. Left set, an old error would make the
    // next cycle look failed.
    status = static_cast<u16>(status | HSFSTS_ERROR | HSFSTS_DAEL);
    write_status(hw, status);
    if ((status & HSFSTS_IN_PROGRESS) == 0) {
        // Done is cleared the same way, once no cycle is running. zuvo_flash_cycle_ukb8lan waits
        // for this bit, so a stale one would end its wait before the new cycle had finished.
        write_status(hw, static_cast<u16>(status | HSFSTS_DONE));
        return ZUVO_STATUS_SUCCESS;
    }
    // A cycle started by someone else may still be running; wait for it to end before taking the
    // controller. On a timeout nothing has been started.
    for (u32 poll = 0; poll < CYCLE_INIT_POLLS; ++poll) {
        status = flash_status(hw);
        if ((status & HSFSTS_IN_PROGRESS) == 0) {
            write_status(hw, static_cast<u16>(status | HSFSTS_DONE));
            return ZUVO_STATUS_SUCCESS;
        }
        usec_delay(1);
    }
    DEBUGOUT("%s: Flash controller busy, cannot get access\n");
    return ZUVO_STATUS_NVM_ERROR;
}

// Starts the cycle that the caller prepared and waits for it, 1 µs a poll and at most `timeout`
// polls. Success needs done without error. Both failures return the same code, so callers read the
// status again to tell an error from a timeout.
s32 zuvo_flash_cycle_ukb8lan(struct zuvo_hw *hw, u32 timeout) {
    DEBUGFUNC("zuvo_flash_cycle_ukb8lan");
    write_control(hw, static_cast<u16>(read_control(hw) | HSFCTL_GO));
    u16 status = flash_status(hw);
    for (u32 wait = 0; (status & HSFSTS_DONE) == 0 && wait < timeout; ++wait) {
        usec_delay(1);
        status = flash_status(hw);
    }
    return (status & HSFSTS_DONE) && !(status & HSFSTS_ERROR) ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_NVM_ERROR;
}

// Takes a byte offset within the NVM region and a size of 1 or 2. `*data` is written on success
// alone, so a failed read leaves the caller's value; a one-byte read fills the low byte and zeroes
// the high one.
s32 zuvo_read_flash_data_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 size, u16 *data) {
    DEBUGFUNC("zuvo_read_flash_data_ukb8lan");
    if (size < 1 || size > 2 || offset > FLASH_LINEAR_MAX || data == nullptr) return ZUVO_STATUS_NVM_ERROR;
    u32 value = 0;
    const s32 ret = flash_cycle_rw(hw, offset, size, false, &value);
    if (ret == ZUVO_STATUS_SUCCESS) *data = static_cast<u16>(value);
    return ret;
}

// Four-byte cycles are accepted for reading on wdf_ytc alone; other types get an error before any
// cycle.
s32 zuvo_read_flash_data32_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 *data) {
    DEBUGFUNC("zuvo_read_flash_data32_ukb8lan");
    if (!ytc(hw) || offset > FLASH_LINEAR_MAX || data == nullptr) return ZUVO_STATUS_NVM_ERROR;
    u32 value = 0;
    const s32 ret = flash_cycle_rw(hw, offset, 4, false, &value);
    if (ret == ZUVO_STATUS_SUCCESS) *data = value;
    return ret;
}

// Refused on wdf_ytc, where detect_bank reads a whole dword and picks out the byte it needs.
s32 zuvo_read_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 *data) {
    if (ytc(hw) || data == nullptr) return ZUVO_STATUS_NVM_ERROR;
    u16 word = 0;
    const s32 ret = zuvo_read_flash_data_ukb8lan(hw, offset, 1, &word);
    if (ret == ZUVO_STATUS_SUCCESS) *data = static_cast<u8>(word);
    return ret;
}

// The offset counts words, unlike the byte offset of the functions above: word 0x13 is read at
// byte 0x26.
s32 zuvo_read_flash_word_ukb8lan(struct zuvo_hw *hw, u32 offset, u16 *data) {
    if (data == nullptr) return ZUVO_STATUS_NVM_ERROR;
    return zuvo_read_flash_data_ukb8lan(hw, offset << 1, 2, data);
}

// This offset counts 16-bit words too, not dwords, so consecutive dwords are two apart.
s32 zuvo_read_flash_dword_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 *data) {
    if (data == nullptr) return ZUVO_STATUS_NVM_ERROR;
    return zuvo_read_flash_data32_ukb8lan(hw, offset << 1, data);
}

// Callers pass a byte offset. wdf_ytc takes size 4 here and the other types 1 or 2, so the byte
// and word writers below fail on wdf_ytc. A write can turn ones into zeros but not back; that
// takes an erase.
s32 zuvo_write_flash_data_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 size, u16 data) {
    DEBUGFUNC("zuvo_write_flash_data_ukb8lan");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_flash_data_ukb8lan")) return ZUVO_STATUS_NVM_ERROR;
    if (ytc(hw) ? size != 4 : (size < 1 || size > 2)) return ZUVO_STATUS_NVM_ERROR;
    if (offset > FLASH_LINEAR_MAX) return ZUVO_STATUS_NVM_ERROR;
    u32 value = data;
    return flash_cycle_rw(hw, offset, size, true, &value);
}

s32 zuvo_write_flash_data32_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 data) {
    DEBUGFUNC("zuvo_write_flash_data32_ukb8lan");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_flash_data32_ukb8lan")) return ZUVO_STATUS_NVM_ERROR;
    if (ytc(hw) && offset > FLASH_LINEAR_MAX) return ZUVO_STATUS_NVM_ERROR;
    u32 value = data;
    return flash_cycle_rw(hw, offset, 4, true, &value);
}

s32 zuvo_write_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 data) {
    return zuvo_write_flash_data_ukb8lan(hw, offset, 1, data);
}

s32 zuvo_write_flash_word_ukb8lan(struct zuvo_hw *hw, u32 offset, u16 data) {
    return zuvo_write_flash_data_ukb8lan(hw, offset << 1, 2, data);
}

// One write and up to 100 more, 100 µs apart, on top of the attempts inside each cycle call.
// `offset` counts bytes. A failure of whatever kind comes back as ZUVO_STATUS_NVM_ERROR.
s32 zuvo_retry_write_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 byte) {
    s32 ret = zuvo_write_flash_byte_ukb8lan(hw, offset, byte);
    for (u32 retry = 0; ret != ZUVO_STATUS_SUCCESS && retry < WRITE_RETRIES; ++retry) {
        DEBUGOUT("%s: Retrying Byte %2.2X at offset %u\n", byte, offset);
        usec_delay(100);
        ret = zuvo_write_flash_byte_ukb8lan(hw, offset, byte);
    }
    return ret == ZUVO_STATUS_SUCCESS ? ret : ZUVO_STATUS_NVM_ERROR;
}

s32 zuvo_retry_write_flash_dword_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 dword) {
    // This function takes a word offset, whereas its byte counterpart takes a byte offset. The
    // shift happens once, ahead of the loop, so retries go to the same address.
    offset <<= 1;
    s32 ret = zuvo_write_flash_data32_ukb8lan(hw, offset, dword);
    for (u32 retry = 0; ret != ZUVO_STATUS_SUCCESS && retry < WRITE_RETRIES; ++retry) {
        DEBUGOUT("%s: Retrying Byte %8.8X at offset %u\n", dword, offset);
        usec_delay(100);
        ret = zuvo_write_flash_data32_ukb8lan(hw, offset, dword);
    }
    return ret == ZUVO_STATUS_SUCCESS ? ret : ZUVO_STATUS_NVM_ERROR;
}

// One NVM bank, sector by sector in the controller's erase block. A block larger than the bank, or a bank
// that does not start on a block boundary, would take the other bank with it: refused before any cycle.
s32 zuvo_erase_flash_bank_ukb8lan(struct zuvo_hw *hw, u32 bank) {
    DEBUGFUNC("zuvo_erase_flash_bank_ukb8lan");
    if (zuvo_nvm_write_refused(hw, "zuvo_erase_flash_bank_ukb8lan")) return ZUVO_STATUS_NVM_ERROR;
    // `flash_bank_size` counts 16-bit words.
    const u32 bank_bytes = hw->nvm.flash_bank_size * 2;
    const u16 status = flash_status(hw);
    static constexpr std::array<u32, 4> BLOCKS = {256, 4096, 8192, 65536};
    // The two-bit field selects the erase size: a status with 0x0008 set in it gives code 1, a
    // block of 4096 bytes.
    const u32 code = (status & HSFSTS_BLOCK_MASK) >> 3;
    const u32 sector = BLOCKS[code];
    const u32 start = hw->nvm.flash_base_addr + (bank ? bank_bytes : 0);
    // With banks of 4096 bytes, 256 and 4096 pass, while 8192 is refused because it would reach
    // beyond the bank. An address that is not a multiple of the block is refused since the
    // controller erases whole aligned blocks.
    if (bank_bytes == 0 || sector > bank_bytes || (start % sector) != 0) {
        DEBUGOUT("%s: Erase block does not fit the NVM bank\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    // Only the 256-byte size needs a loop: a bank of 4096 bytes takes 16 cycles. With the larger
    // sizes one block is erased, from the start of the bank.
    const u32 sectors = code == 0 ? bank_bytes / sector : 1;
    u32 failures = 0;
    // `j` moves on after a success alone, so a failed sector is erased again before the next one.
    for (u32 j = 0; j < sectors;) {
        s32 ret = zuvo_flash_cycle_init_ukb8lan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        write_control(hw, static_cast<u16>((read_control(hw) & ~HSFCTL_KIND_MASK) | HSFCTL_ERASE));
        _VekZUVOWriteUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_ADDRESS, start + j * sector);
        ret = zuvo_flash_cycle_ukb8lan(hw, CYCLE_TIMEOUT);
        if (ret == ZUVO_STATUS_SUCCESS) {
            ++j;
            continue;
        }
        if ((flash_status(hw) & (HSFSTS_ERROR | HSFSTS_DONE)) == 0) return ret;
        // The count runs over the whole bank and is not reset per sector: the tenth failure ends
        // the erase, leaving the bank partly erased.
        if (++failures >= ERASE_FAILURES) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- NVM in flash -------------------------------------------------------------------------------------------

namespace {

// The valid bank: `read_failed` tells a failed flash read apart from two readable signatures of which none is
// valid.
s32 detect_bank(struct zuvo_hw *hw, u32 *bank, bool *read_failed) {
    *read_failed = false;
    // These two types can name the valid bank in a register, which spares the flash reads. If the
    // register does not vouch for its answer, the signatures decide as on the other types.
    if (hw->mac.type == zuvo_ukb8lan || hw->mac.type == zuvo_ukb9lan) {
        const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
        if ((eecd & EECD_SEC1VAL_VALID_MASK) == EECD_SEC1VAL_VALID_MASK) {
            *bank = (eecd & EECD_SEC1VAL) ? 1 : 0;
            return ZUVO_STATUS_SUCCESS;
        }
        DEBUGOUT("%s: Unable to determine valid NVM bank via EEC - reading flash signature\n");
    }
    // Bank 0 is looked at first and wins if both banks carry a valid signature. This is why a
    // commit has to retire the old bank after marking the new one.
    for (u32 b = 0; b < 2; ++b) {
        u8 signature = 0;
        s32 ret;
        if (ytc(hw)) {
            u32 dword = 0;
            ret = zuvo_read_flash_dword_ukb8lan(hw, b * hw->nvm.flash_bank_size + SIGNATURE_WORD, &dword);
            // Word 0x13 begins at byte 0x26, so byte 0x27 is in bits 8 to 15 of the dword read
            // from there.
            signature = static_cast<u8>(dword >> 8);
        } else {
            // A byte offset, hence the bank size in words is doubled: with banks of 2048 words the
            // signature of bank 1 is at 4096 + 0x27 = 0x1027.
            ret = zuvo_read_flash_byte_ukb8lan(hw, b * 2 * hw->nvm.flash_bank_size + SIGNATURE_BYTE, &signature);
        }
        if (ret != ZUVO_STATUS_SUCCESS) {
            *read_failed = true;
            return ret;
        }
        // Valid is 10b in the top two bits. Erased flash reads 11b and a retired bank 00b, and
        // both fail this test.
        if ((signature & SIGNATURE_MASK) == SIGNATURE_VALID) {
            *bank = b;
            return ZUVO_STATUS_SUCCESS;
        }
    }
    DEBUGOUT("%s: ERROR: No valid NVM bank present\n");
    return ZUVO_STATUS_NVM_ERROR;
}

// The remaining length is compared instead of `offset + words`, and the first test keeps the
// subtraction from going negative. With 2048 words, offset 2040 allows 8 words but not 9. A
// request for zero words is refused as well.
bool nvm_bounds_bad(struct zuvo_hw *hw, u16 offset, u16 words) {
    return offset >= hw->nvm.word_size || words > hw->nvm.word_size - offset || words == 0;
}

// The word at `index` of the image being committed: the shadow value where modified, else `flash`.
u16 commit_word(struct zuvo_hw *hw, u32 index, u16 flash) {
    const zuvo_shadow_ram &entry = hw->dev_spec.ukb8lan.shadow_ram[index];
    u16 word = entry.modified ? entry.value : flash;
    // Both signature bits go in as ones, so detect_bank does not accept the bank while it is being
    // filled. The commit later clears bit 14 to give 10b, which flash allows without an erase. A
    // word 0x8A40 is thus written as 0xCA40 and ends as 0x8A40 again.
    if (index == SIGNATURE_WORD) word |= 0xC000;
    return word;
}

// The commit's start: the generic checksum update, the bank to fill (a failed flash read ends the commit with
// nothing erased; two readable signatures of which none is valid mean bank 0) and its erase.
s32 commit_begin(struct zuvo_hw *hw, u32 *old_offset, u32 *new_offset) {
    // The new bank ends marked valid (signature 10b in word 0x13): the checksum is sealed over that mark, so that a
    // commit from a bank not marked valid (a part with neither bank valid is read from bank 0) leaves a bank whose
    // words sum up.
    u16 signature = 0;
    // Skipped when the word already has 10b at the top. Otherwise its low 14 bits are kept, so
    // 0xFFFF becomes 0xBFFF. With the write operation installed here the change goes to the shadow
    // RAM, from which commit_word picks it up.
    if (hw->nvm.type == zuvo_nvm_flash_sw && hw->nvm.ops.read(hw, SIGNATURE_WORD, 1, &signature) == ZUVO_STATUS_SUCCESS &&
        (signature & 0xC000) != 0x8000) {
        signature = static_cast<u16>((signature & 0x3FFF) | 0x8000);
        (void)hw->nvm.ops.write(hw, SIGNATURE_WORD, 1, &signature);
    }
    s32 ret = zuvo_update_nvm_checksum_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // 1 is not an error: it tells the update functions that there is no flash bank to commit. They
    // return success at once, and nothing has been acquired at this point.
    if (hw->nvm.type != zuvo_nvm_flash_sw) return 1;
    hw->nvm.ops.acquire(hw);
    u32 bank = 0;
    bool read_failed = false;
    if (detect_bank(hw, &bank, &read_failed) != ZUVO_STATUS_SUCCESS) {
        if (read_failed) {
            hw->nvm.ops.release(hw);
            return ZUVO_STATUS_NVM_ERROR;
        }
        DEBUGOUT("%s: Could not detect valid bank, assuming bank 0\n");
        bank = 0;
    }
    *old_offset = bank ? hw->nvm.flash_bank_size : 0;
    *new_offset = bank ? 0 : hw->nvm.flash_bank_size;
    // The bank that is not in use is erased, so the valid one stays whole until the copy is
    // complete. With banks of 2048 words and bank 0 valid, the old offset is 0, the new one 2048,
    // and bank 1 is erased.
    ret = zuvo_erase_flash_bank_ukb8lan(hw, bank ? 0 : 1);
    // After a success the NVM stays acquired: the caller must finish through commit_end or release
    // it on its own failure path.
    if (ret != ZUVO_STATUS_SUCCESS) hw->nvm.ops.release(hw);
    return ret;
}

s32 commit_end(struct zuvo_hw *hw) {
    // Reached once the new bank is valid and the old one retired. The pending values are then in
    // flash, so dropping the shadow entries loses nothing and later reads come from the new bank.
    clear_shadow_ram(hw);
    hw->nvm.ops.release(hw);
    if (hw->nvm.ops.reload != nullptr) hw->nvm.ops.reload(hw);
    msec_delay(10);
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_init_nvm_params_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_nvm_params_ukb8lan");
    hw->nvm.type = zuvo_nvm_flash_sw;
    if (ytc(hw)) {
        hw->nvm.flash_base_addr = 0;
        // The five-bit strap field counts 4096-byte units less one, and two banks of 16-bit words
        // share them, which leaves 1024 words a unit for each bank. A field of 1 gives banks of
        // 2048 words.
        hw->nvm.flash_bank_size = (((ZUVO_READ_REG(hw, STRAP) >> 1) & 0x1F) + 1) * 1024;
        hw->flash_address = hw->hw_addr + YTC_FLASH_WINDOW;
    } else {
        if (hw->flash_address == nullptr) {
            DEBUGOUT("%s: ERROR: Flash registers not mapped\n");
            return ZUVO_STATUS_CONFIG_ERROR;
        }
        const u32 region = _VekZUVOReadUkb8Reg(zuvo_adapter(hw), hw->flash_address, FLASH_REGION);
        // Base and limit are in units of 4096 bytes, and the limit is inclusive.
        const u32 base = region & 0x1FFF, last = (region >> 16) & 0x1FFF;
        // A limit below the base would wrap the bank size.
        if (last < base) {
            DEBUGOUT("%s: ERROR: Flash region limit below its base\n");
            return ZUVO_STATUS_NVM_ERROR;
        }
        hw->nvm.flash_base_addr = base * 4096;
        // The region's bytes divided by 4: by two for the banks and by two for bytes to words. A
        // region register of 0x00020001 has base 1 and limit 2, so 8192 bytes from 0x1000 and
        // banks of 2048 words.
        hw->nvm.flash_bank_size = ((last - base + 1) * 4096) / 4;
    }
    // Banks smaller than the NVM would overlap: a commit could erase the valid one.
    if (hw->nvm.flash_bank_size < NVM_WORDS) {
        DEBUGOUT("%s: ERROR: NVM banks smaller than the NVM\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    hw->nvm.word_size = NVM_WORDS;
    // No write is pending after set-up, so the first reads come from flash.
    clear_shadow_ram(hw);
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex init, we ignore\n");
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex init, we ignore\n");
    hw->nvm.ops.acquire = zuvo_acquire_nvm_ukb8lan;
    hw->nvm.ops.release = zuvo_release_nvm_ukb8lan;
    // wdf_ytc needs its own reader and commit, since its flash window takes dword accesses. Writes
    // go to the shadow RAM alone and can share one function.
    hw->nvm.ops.read = ytc(hw) ? zuvo_read_nvm_ytc : zuvo_read_nvm_ukb8lan;
    hw->nvm.ops.update = ytc(hw) ? zuvo_update_nvm_checksum_ytc : zuvo_update_nvm_checksum_ukb8lan;
    hw->nvm.ops.valid_led_default = zuvo_valid_led_default_ukb8lan;
    hw->nvm.ops.validate = zuvo_validate_nvm_checksum_ukb8lan;
    hw->nvm.ops.write = zuvo_write_nvm_ukb8lan;
    return ZUVO_STATUS_SUCCESS;
}

// Takes no lock and cannot fail, which is why callers here ignore its result. Anything that must
// not run in parallel, such as two commits, has to be kept apart by the caller.
s32 zuvo_acquire_nvm_ukb8lan(struct zuvo_hw *) {
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex acquire, we ignore\n");
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_release_nvm_ukb8lan(struct zuvo_hw *) { VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex release, we ignore\n"); }

// For callers that do not need to know whether a failed read or the lack of a valid signature
// caused the error.
s32 zuvo_valid_nvm_bank_detect_ukb8lan(struct zuvo_hw *hw, u32 *bank) {
    bool read_failed = false;
    return detect_bank(hw, bank, &read_failed);
}

// The start of an NVM read: the words inside the NVM, the NVM acquired and the offset of the valid bank (bank 0 when
// none is found); its messages carry the reader's name.
static s32 begin_nvm_read(struct zuvo_hw *hw, u16 offset, u16 words, u32 *bank_offset, const char *reader) {
    if (nvm_bounds_bad(hw, offset, words)) {
        VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "%s: nvm parameter(s) out of bounds\n", reader);
        return ZUVO_STATUS_NVM_ERROR;
    }
    // Taken after the bounds check, so an error return holds nothing. On success the reader must
    // release.
    hw->nvm.ops.acquire(hw);
    u32 bank = 0;
    if (zuvo_valid_nvm_bank_detect_ukb8lan(hw, &bank) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "%s: Could not detect valid bank, assuming bank 0\n", reader);
        bank = 0;
    }
    *bank_offset = bank ? hw->nvm.flash_bank_size : 0;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_nvm_ukb8lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_ukb8lan");
    u32 bank_offset = 0;
    if (begin_nvm_read(hw, offset, words, &bank_offset, __func__) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_NVM_ERROR;
    s32 ret = ZUVO_STATUS_SUCCESS;
    for (u32 i = 0; i < words; ++i) {
        const zuvo_shadow_ram &entry = hw->dev_spec.ukb8lan.shadow_ram[offset + i];
        // A pending write is returned before it has been committed, so a caller reads back what it
        // wrote.
        if (entry.modified) {
            data[i] = entry.value;
            continue;
        }
        u16 word = 0;
        ret = zuvo_read_flash_word_ukb8lan(hw, bank_offset + offset + i, &word);
        // Words copied before the failure stay in `data`; the failed one is not stored.
        if (ret != ZUVO_STATUS_SUCCESS) break;
        data[i] = word;
    }
    hw->nvm.ops.release(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM read error: %d\n", ret);
    return ret;
}

s32 zuvo_read_nvm_ytc(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_ytc");
    u32 bank_offset = 0;
    if (begin_nvm_read(hw, offset, words, &bank_offset, __func__) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_NVM_ERROR;
    const zuvo_shadow_ram *shadow = hw->dev_spec.ukb8lan.shadow_ram;
    s32 ret = ZUVO_STATUS_SUCCESS;
    // Works in pairs of words, as a flash cycle delivers two. An odd count leaves a last single
    // word, handled by the first branch.
    for (u32 i = 0; i < words; i += 2) {
        const u32 k = offset + i, f = bank_offset + k;
        u32 dword = 0;
        if (words - i == 1) {
            if (shadow[k].modified) {
                data[i] = shadow[k].value;
                continue;
            }
            // Rounds down to an even word and then picks the half: for word 5 the dword at word 4
            // is read and its upper 16 bits are taken.
            ret = zuvo_read_flash_dword_ukb8lan(hw, f & ~1u, &dword);
            if (ret != ZUVO_STATUS_SUCCESS) break;
            data[i] = static_cast<u16>((f & 1) ? dword >> 16 : dword);
            continue;
        }
        // With both words pending no flash cycle is needed. With one pending the dword is read and
        // each half is chosen separately.
        if (shadow[k].modified && shadow[k + 1].modified) {
            data[i] = shadow[k].value;
            data[i + 1] = shadow[k + 1].value;
            continue;
        }
        ret = zuvo_read_flash_dword_ukb8lan(hw, f, &dword);
        if (ret != ZUVO_STATUS_SUCCESS) break;
        data[i] = shadow[k].modified ? shadow[k].value : static_cast<u16>(dword);
        data[i + 1] = shadow[k + 1].modified ? shadow[k + 1].value : static_cast<u16>(dword >> 16);
    }
    hw->nvm.ops.release(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM read error: %d\n", ret);
    return ret;
}

s32 zuvo_write_nvm_ukb8lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_ukb8lan");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_ukb8lan")) return ZUVO_STATUS_NVM_ERROR;
    if (nvm_bounds_bad(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    hw->nvm.ops.acquire(hw);
    // The flash is not touched here. The values stay in the shadow RAM until the update operation
    // commits them, and are lost if the driver is set up again before that.
    for (u32 i = 0; i < words; ++i) hw->dev_spec.ukb8lan.shadow_ram[offset + i] = {data[i], true};
    hw->nvm.ops.release(hw);
    return ZUVO_STATUS_SUCCESS;
}

// The commit: the shadow RAM over the valid bank into the other one, read back and compared before the new
// bank is marked valid; only then is the old bank retired. Any failure leaves the old bank valid and the
// shadow RAM as it was.
s32 zuvo_update_nvm_checksum_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_ukb8lan");
    if (zuvo_nvm_write_refused(hw, "zuvo_update_nvm_checksum_ukb8lan")) return ZUVO_STATUS_NVM_ERROR;
    u32 old_offset = 0, new_offset = 0;
    // On success the other bank has been erased and the NVM is held.
    s32 ret = commit_begin(hw, &old_offset, &new_offset);
    if (ret == 1) return ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM update error: %d\n", ret);
        return ret;
    }
    // Static, so the buffer does not burden the stack. It is shared by all calls, so two commits
    // must not overlap. It keeps what was written for the comparison below.
    static u16 image[NVM_WORDS];
    for (u32 i = 0; i < NVM_WORDS && ret == ZUVO_STATUS_SUCCESS; ++i) {
        u16 flash = 0;
        // A modified word needs no flash read, as commit_word ignores the flash value for it.
        if (!hw->dev_spec.ukb8lan.shadow_ram[i].modified) ret = zuvo_read_flash_word_ukb8lan(hw, old_offset + i, &flash);
        if (ret != ZUVO_STATUS_SUCCESS) break;
        image[i] = commit_word(hw, i, flash);
        const u32 at = (new_offset + i) << 1;
        usec_delay(100);
        // Low byte first, then the high byte at the next address, which is the order in which a
        // word read returns them.
        ret = zuvo_retry_write_flash_byte_ukb8lan(hw, at, static_cast<u8>(image[i]));
        if (ret != ZUVO_STATUS_SUCCESS) break;
        usec_delay(100);
        ret = zuvo_retry_write_flash_byte_ukb8lan(hw, at + 1, static_cast<u8>(image[i] >> 8));
    }
    // Compares the complete bank before it is marked valid. The signature word still holds 11b in
    // both the image and the flash, so it matches too.
    for (u32 i = 0; i < NVM_WORDS && ret == ZUVO_STATUS_SUCCESS; ++i) {
        u16 back = 0;
        ret = zuvo_read_flash_word_ukb8lan(hw, new_offset + i, &back);
        if (ret == ZUVO_STATUS_SUCCESS && back != image[i]) ret = ZUVO_STATUS_NVM_ERROR;
    }
    u16 signature = 0;
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_flash_word_ukb8lan(hw, new_offset + SIGNATURE_WORD, &signature);
    if (ret == ZUVO_STATUS_SUCCESS) {
        // Clears bit 14 to turn 11b into 10b. Only the high byte is written, in a single byte
        // cycle, and from then on the bank counts as valid.
        signature &= static_cast<u16>(~0x4000);
        ret = zuvo_retry_write_flash_byte_ukb8lan(hw, (new_offset << 1) + SIGNATURE_BYTE, static_cast<u8>(signature >> 8));
    }
    // Zero in the signature byte gives 00b, so the old bank no longer passes detect_bank. This has
    // to follow the marking of the new bank: in the other order a stop in between would leave no
    // valid bank.
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_retry_write_flash_byte_ukb8lan(hw, (old_offset << 1) + SIGNATURE_BYTE, 0);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Flash commit failed.\n");
        hw->nvm.ops.release(hw);
        DEBUGOUT("%s: NVM update error: %d\n", ret);
        return ret;
    }
    return commit_end(hw);
}

s32 zuvo_update_nvm_checksum_ytc(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_ytc");
    u32 old_offset = 0, new_offset = 0;
    // Performs the erase and its write check. After that this function takes the same steps as
    // zuvo_update_nvm_checksum_ukb8lan, but in dwords.
    s32 ret = commit_begin(hw, &old_offset, &new_offset);
    if (ret == 1) return ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM update error: %d\n", ret);
        return ret;
    }
    // One entry per dword, so the word index `i` is halved. Static and shared between calls, as in
    // the other commit.
    static u32 image[NVM_WORDS / 2];
    for (u32 i = 0; i < NVM_WORDS && ret == ZUVO_STATUS_SUCCESS; i += 2) {
        u32 dword = 0;
        ret = zuvo_read_flash_dword_ukb8lan(hw, old_offset + i, &dword);
        if (ret != ZUVO_STATUS_SUCCESS) break;
        // Each half is merged on its own: flash 0x22221111 with only the odd word pending as
        // 0x3333 gives 0x33331111. The low word has the even index.
        dword = commit_word(hw, i, static_cast<u16>(dword)) | static_cast<u32>(commit_word(hw, i + 1, static_cast<u16>(dword >> 16))) << 16;
        image[i / 2] = dword;
        usec_delay(100);
        ret = zuvo_retry_write_flash_dword_ukb8lan(hw, new_offset + i, dword);
    }
    for (u32 i = 0; i < NVM_WORDS && ret == ZUVO_STATUS_SUCCESS; i += 2) {
        u32 back = 0;
        ret = zuvo_read_flash_dword_ukb8lan(hw, new_offset + i, &back);
        if (ret == ZUVO_STATUS_SUCCESS && back != image[i / 2]) ret = ZUVO_STATUS_NVM_ERROR;
    }
    u32 dword = 0;
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_flash_dword_ukb8lan(hw, new_offset + 0x12, &dword);
    // Word 0x13 is the upper half of the dword at word 0x12, so its bit 14 is bit 30 here.
    // Clearing it turns 11b into 10b and marks the new bank valid.
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_retry_write_flash_dword_ukb8lan(hw, new_offset + 0x12, dword & ~0x40000000u);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_flash_dword_ukb8lan(hw, old_offset + 0x12, &dword);
    // Clears the high byte of word 0x13, and the signature with it. Cycles on wdf_ytc write whole
    // dwords, so the other three bytes are read first and written back as they were.
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_retry_write_flash_dword_ukb8lan(hw, old_offset + 0x12, dword & 0x00FFFFFF);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Flash commit failed.\n");
        hw->nvm.ops.release(hw);
        DEBUGOUT("%s: NVM update error: %d\n", ret);
        return ret;
    }
    return commit_end(hw);
}

s32 zuvo_validate_nvm_checksum_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_ukb8lan");
    const bool late = hw->mac.type >= zuvo_wdf_gdk;
    // The word and bit that tell whether the checksum has been brought up to date: bit 0 of word
    // 0x03 from wdf_gdk on, bit 6 of word 0x19 before.
    const u16 word = late ? 0x03 : 0x19, mask = late ? 0x0001 : 0x0040;
    u16 data = 0;
    s32 ret = hw->nvm.ops.read(hw, word, 1, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Validation can thus write flash: with the bit clear, it is set in the shadow RAM and a full
    // commit follows, which also carries out other pending writes. The bit is then stored, so a
    // later validation skips this.
    if ((data & mask) == 0) {
        data |= mask;
        ret = hw->nvm.ops.write(hw, word, 1, &data);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = hw->nvm.ops.update(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_validate_nvm_checksum_generic(hw);
}

s32 zuvo_valid_led_default_ukb8lan(struct zuvo_hw *hw, u16 *data) {
    DEBUGFUNC("zuvo_valid_led_default_ukb8lan");
    const s32 ret = hw->nvm.ops.read(hw, 0x04, 1, data);
    // All zeros and all ones are taken as an unprogrammed word. A failed read gets the same
    // default, so the caller sees success with a usable value in each case.
    if (ret != ZUVO_STATUS_SUCCESS || *data == 0x0000 || *data == 0xFFFF) *data = 0x1981;
    return ZUVO_STATUS_SUCCESS;
}
