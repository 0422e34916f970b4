// The m111 family (m111, m112, m113, m114, m121): set-up and operation slots, the inter-port, software/firmware
// and MDIO semaphores, NVM geometry, writes with the forced bits, the flash commit and checksum fix, LED default,
// management mode and the locally administered address.
#include "zuvo_osdep.h"

namespace {

constexpr u32 SEMAPHORE_POLL_US = 50;
constexpr u32 MDIO_OWNERSHIP_TRIES = 10;
constexpr u32 MDIO_OWNERSHIP_WAIT_MS = 2;
constexpr u32 FLASH_UPDATE_POLLS = 2000;  // of 1 ms
constexpr u32 EEWR_WORDS = 0x4000;        // the words EEWR bits 15:2 reach
constexpr u32 FLOP_HOST_IF_MARK = 0xDB;
constexpr u32 HICR_FLASH_UPDATE_FIRST = 0x40, HICR_FLASH_UPDATE_SECOND = 0x80;
// Two uses of the same value: the first is word number 0x10, the second is a mask for bit 4 of the
// word read from there.
constexpr u16 NVM_INIT_CONTROL1 = 0x0010, NVM_INIT_CONTROL1_SKIP_FIX = 0x0010;
constexpr u16 NVM_COMPAT_FIXED = 0x0023, NVM_COMPAT_FIXED_MARK = 0x8000;
constexpr u16 ID_LED_DEFAULT_M111 = 0x8911, ID_LED_DEFAULT_M113 = 0x1811, ID_LED_RESERVED_F746 = 0xF746;
// 1 << 14 is 16384 words, the same reach as EEWR_WORDS, and it keeps the computed word_size well
// inside its u16 field.
constexpr u32 NVM_SIZE_EXPONENT_CAP = 14;
constexpr u16 FLASH_WORDS = 2048;
constexpr u16 PHY_REG_1000T_STATUS = 10, PHY_REG_XK_21 = 21;

// The shift is defined only for type numbers below 32, so a runtime type must go through is(),
// which checks that first.
constexpr u32 type_bit(zuvo_mac_type type) { return 1u << type; }
constexpr u32 FAMILY = type_bit(zuvo_m111) | type_bit(zuvo_m112) | type_bit(zuvo_m113) | type_bit(zuvo_m114) |
                       type_bit(zuvo_m121);
constexpr u32 YRD_TYPES = type_bit(zuvo_m111) | type_bit(zuvo_m112);
constexpr u32 XK_TYPES = type_bit(zuvo_m114) | type_bit(zuvo_m121);

// The bits every NVM write of the family forces, in table order.
constexpr zuvo_forced_nvm_bits forced_bits_m111[] = {
    {0x19, FAMILY, false, 0x1000, 0xFFFF},
    {0x1B, type_bit(zuvo_m114), false, 0x0000, 0xFFBF},
    {0x1B, FAMILY & ~type_bit(zuvo_m114), false, 0x0000, 0xFC3F},
    {0x4A, type_bit(zuvo_m113) | XK_TYPES, true, 0x0000, 0xFFDF},
};

// A type number of 32 or more matches no mask, because the range test runs before the shift.
bool is(const struct zuvo_hw *hw, u32 mask) { return hw->mac.type < 32 && (type_bit(hw->mac.type) & mask) != 0; }

struct DeviceMedia {
    u16 device_id;
    zuvo_media_type media;
};
// Only devices with fiber or serdes media are listed. zuvo_init_mac_params_m111 starts from
// copper, so a device id missing here is set up as copper.
constexpr DeviceMedia media_by_device[] = {
    {ZUVO_DEV_ID_M111_FIBER, zuvo_media_type_fiber},        {ZUVO_DEV_ID_M111_QUAD_FIBER, zuvo_media_type_fiber},
    {ZUVO_DEV_ID_M112_FIBER, zuvo_media_type_fiber},        {ZUVO_DEV_ID_M111_SERDES, zuvo_media_type_internal_serdes},
    {ZUVO_DEV_ID_M111_QUAD_SERDES, zuvo_media_type_internal_serdes},
    {ZUVO_DEV_ID_M112_SERDES, zuvo_media_type_internal_serdes},
};

// The inter-port semaphore left by a driver that did not end cleanly is cleared once per card.
void clear_inter_port_semaphore(struct zuvo_hw *hw) {
    if (is(hw, YRD_TYPES)) {
        // On m111 and m112 the SWSM2 lock bit records that the clearing has been done. The first
        // function to arrive finds it clear, sets it and goes on to clear SMBI; a later one finds
        // it set and leaves SWSM alone, since SMBI may by then be held by the other port.
        const u32 swsm2 = ZUVO_READ_REG(hw, ZUVO_SWSM2);
        if (swsm2 & ZUVO_SWSM2_LOCK) {
            hw->dev_spec._m111.smb_counter = 0;
            return;
        }
        ZUVO_WRITE_REG(hw, ZUVO_SWSM2, swsm2 | ZUVO_SWSM2_LOCK);
    }
    const u32 swsm = ZUVO_READ_REG(hw, ZUVO_SWSM);
    if (swsm & ZUVO_SWSM_SMBI) DEBUGOUT("%s: Please update your m111 Fembrio\n");
    // SMBI is cleared whether or not it was found set; the other SWSM bits are written back as
    // read.
    ZUVO_WRITE_REG(hw, ZUVO_SWSM, swsm & ~ZUVO_SWSM_SMBI);
    hw->dev_spec._m111.smb_counter = 0;
}

// 2000 tests of the flash-update bit, 1 ms apart.
s32 wait_flash_update_idle(struct zuvo_hw *hw) {
    for (u32 i = 0; i < FLASH_UPDATE_POLLS; ++i) {
        // The delay comes before the test, so even an idle flash costs 1 ms, and a stuck one gives
        // up after about 2 seconds.
        msec_delay(1);
        if ((ZUVO_READ_REG(hw, ZUVO_EECD) & ZUVO_EECD_FLUPD) == 0) return ZUVO_STATUS_SUCCESS;
    }
    return ZUVO_STATUS_NVM_ERROR;
}

// Rewrites the caller's buffer in place, so data may differ on return from what was passed in.
// With offset 0x18 and 4 words, data[1] is word 0x19 and data[3] is word 0x1B: on m111 a data[1]
// of 0x0123 becomes 0x1123, and a data[3] of 0xFFFF becomes 0xFC3F. Words with no matching row
// stay as they are.
void apply_forced_bits(const struct zuvo_hw *hw, const zuvo_forced_nvm_bits *rows, u32 count, u16 offset, u16 words,
                       u16 *data) {
    for (u32 i = 0; i < words; ++i) {
        // Added in 32 bits, so an offset near 0xFFFF cannot wrap round and match a low word
        // number.
        const u32 address = static_cast<u32>(offset) + i;
        for (u32 r = 0; r < count; ++r) {
            const zuvo_forced_nvm_bits &row = rows[r];
            if (row.word != address || !is(hw, row.type_mask)) continue;
            // Rows marked flash_only depend on nvm.type, so zuvo_init_nvm_params_m111 must have
            // settled it before the first write.
            if (row.flash_only && hw->nvm.type != zuvo_nvm_flash_hw) continue;
            // The mask is applied before the set bits, so a bit that a row both drops and sets
            // ends up set.
            data[i] = static_cast<u16>((data[i] & row.keep) | row.set);
        }
    }
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------------------------------------

void zuvo_init_function_pointers_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m111");
    // These slots only register the three set-up steps. The MAC step has to run before the PHY
    // step, which reads the media_type and is_fpga that it stores. The NVM step supplies
    // word_size, from which zuvo_get_hw_semaphore_m111 takes its poll count.
    hw->mac.ops.init_params = zuvo_init_mac_params_m111;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m111;
    hw->phy.ops.init_params = zuvo_init_phy_params_m111;
}

s32 zuvo_init_mac_params_m111(struct zuvo_hw *hw) {
    struct zuvo_mac_info &mac = hw->mac;
    struct zuvo_mac_operations &ops = mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m111");
    // The media type is settled first because the switch below picks the link slots by it, and
    // zuvo_init_phy_params_m111 later skips all PHY set-up unless it is copper.
    hw->phy.media_type = zuvo_media_type_copper;
    for (const DeviceMedia &row : media_by_device) {
        if (row.device_id == hw->device_id) hw->phy.media_type = row.media;
    }
    switch (hw->phy.media_type) {
    case zuvo_media_type_fiber:
        ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_m111;
        ops.check_for_link = zuvo_check_for_fiber_link_generic;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
        break;
    case zuvo_media_type_internal_serdes:
        ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_m111;
        ops.check_for_link = zuvo_check_for_serdes_link_m111;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
        break;
    default:
        ops.setup_physical_interface = zuvo_setup_copper_link_m111;
        ops.check_for_link = zuvo_check_for_copper_link_generic;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_copper_generic;
        break;
    }
    if (hw->device_id == ZUVO_DEV_ID_M114_FPGA) mac.is_fpga = true;
    mac.mta_reg_count = 128;
    // The last of these entries, index 14, is the one zuvo_set_laa_state_m111 writes.
    mac.rar_entry_count = 15;
    mac.asf_firmware_present = true;
    mac.adaptive_ifs = true;
    ops.get_bus_info = zuvo_get_bus_info_pcie_generic;
    ops.reset_hw = zuvo_reset_hw_m111;
    ops.init_hw = zuvo_init_hw_m111;
    ops.setup_link = zuvo_setup_link_m111;
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_generic;
    ops.clear_vfta = zuvo_clear_vfta_m111;
    ops.read_mac_addr = zuvo_read_mac_addr_m111;
    ops.id_led_init = zuvo_id_led_init_generic;
    ops.setup_led = zuvo_setup_led_generic;
    ops.cleanup_led = zuvo_cleanup_led_generic;
    ops.led_off = zuvo_led_off_generic;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m111;
    // The management and LED slots differ by type. m114 and m121 read the management mode from the
    // NVM rather than FWSM, and this function does not assign blink_led or set has_fwsm for them.
    // The default branch also takes any type outside the family without an error.
    switch (mac.type) {
    case zuvo_m113:
        mac.has_fwsm = true;
        ops.set_lan_id = zuvo_set_lan_id_single_port;
        ops.check_mng_mode = zuvo_check_mng_mode_generic;
        ops.led_on = zuvo_led_on_generic;
        ops.blink_led = zuvo_blink_led_generic;
        mac.arc_subsystem_valid = (ZUVO_READ_REG(hw, ZUVO_FWSM) & ZUVO_FWSM_MODE_MASK) != 0;
        break;
    case zuvo_m114:
    case zuvo_m121:
        ops.set_lan_id = zuvo_set_lan_id_single_port;
        ops.check_mng_mode = zuvo_check_mng_mode_m114;
        ops.led_on = zuvo_led_on_m114;
        break;
    default:
        mac.has_fwsm = true;
        ops.check_mng_mode = zuvo_check_mng_mode_generic;
        ops.led_on = zuvo_led_on_generic;
        ops.blink_led = zuvo_blink_led_generic;
        break;
    }
    // Both paths through this call also zero smb_counter, so the semaphore code starts with its
    // full first-phase wait after each set-up.
    clear_inter_port_semaphore(hw);
    return ZUVO_STATUS_SUCCESS;
}

// Works from the EECD value the caller has already read and fills in SPI EEPROM settings.
// zuvo_init_nvm_params_m111 replaces the type and size afterwards when it finds flash.
void zuvo_spi_geometry_m111(struct zuvo_hw *hw, u32 eecd) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    nvm.opcode_bits = 8;
    nvm.delay_usec = 1;
    // The address-bits flag in EECD gives the default, and an explicit override wins over it in
    // either direction.
    bool large = (eecd & ZUVO_EECD_ADDR_BITS) != 0;
    if (nvm.override == zuvo_nvm_override_spi_small) large = false;
    if (nvm.override == zuvo_nvm_override_spi_large) large = true;
    nvm.page_size = large ? 32 : 8;
    nvm.address_bits = large ? 16 : 8;
    nvm.type = zuvo_nvm_eeprom_spi;
    u32 exponent = ((eecd & ZUVO_EECD_SIZE_EX_MASK) >> ZUVO_EECD_SIZE_EX_SHIFT) + ZUVO_NVM_WORD_SIZE_BASE_SHIFT;
    // A size field that adds up to 15 is cut to 14, giving 16384 words. Without the cap, an
    // exponent of 16 would turn into a word_size of 0 in the u16 cast.
    if (exponent > NVM_SIZE_EXPONENT_CAP) exponent = NVM_SIZE_EXPONENT_CAP;
    nvm.word_size = static_cast<u16>(1u << exponent);
}

// Reads a PHY register, drops the clear bits, then adds the set bits, so a bit named in both ends
// up set. A register holding 0x1234 with clear 0x00F0 and set 0x0050 is written back as 0x1254. If
// the read fails, nothing is written.
s32 zuvo_phy_modify_m111(struct zuvo_hw *hw, u32 reg, u16 clear, u16 set) {
    u16 data = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, reg, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->phy.ops.write_reg(hw, reg, static_cast<u16>((data & ~clear) | set));
}

s32 zuvo_init_nvm_params_m111(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m111");
    const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    zuvo_spi_geometry_m111(hw, eecd);
    // Compared with the whole mask, not with zero, so every bit of the mask must be set before the
    // part counts as flash.
    if (is(hw, type_bit(zuvo_m113) | XK_TYPES) && (eecd & ZUVO_EECD_FLASH_DETECTED) == ZUVO_EECD_FLASH_DETECTED) {
        nvm.type = zuvo_nvm_flash_hw;
        nvm.word_size = FLASH_WORDS;
        // With AUPDEN off, the commit to flash is requested explicitly through FLUPD in
        // zuvo_update_nvm_checksum_m111.
        ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd & ~ZUVO_EECD_AUPDEN);
    }
    nvm.ops.read = zuvo_read_nvm_eerd;
    nvm.ops.update = zuvo_update_nvm_checksum_m111;
    nvm.ops.validate = zuvo_validate_nvm_checksum_m111;
    nvm.ops.valid_led_default = zuvo_valid_led_default_m111;
    nvm.ops.write = zuvo_write_nvm_m111;
    // On m114 and m121 the NVM lock is the same MDIO ownership bit that guards the PHY. The other
    // types use the SWSM semaphore, with an extra NVM request on all but m113.
    if (is(hw, XK_TYPES)) {
        nvm.ops.acquire = zuvo_get_hw_semaphore_m114;
        nvm.ops.release = zuvo_put_hw_semaphore_m114;
    } else {
        nvm.ops.acquire = zuvo_acquire_nvm_m111;
        nvm.ops.release = zuvo_release_nvm_m111;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m111(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    struct zuvo_phy_operations &ops = phy.ops;
    DEBUGFUNC("zuvo_init_phy_params_m111");
    // Fiber and serdes parts have no copper PHY to drive: this succeeds with the type set to none
    // and leaves the PHY operation slots untouched.
    if (phy.media_type != zuvo_media_type_copper) {
        phy.type = zuvo_phy_none;
        return ZUVO_STATUS_SUCCESS;
    }
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    ops.check_reset_block = zuvo_check_reset_block_generic;
    ops.reset = zuvo_phy_hw_reset_generic;
    ops.power_up = zuvo_power_up_phy_copper;
    ops.power_down = zuvo_power_down_phy_copper_m111;
    switch (hw->mac.type) {
    case zuvo_m111:
    case zuvo_m112:
        phy.type = zuvo_phy_yrd_2;
        ops.get_cfg_done = zuvo_get_cfg_done_m111;
        ops.get_info = zuvo_get_phy_info_yrd;
        ops.check_polarity = zuvo_check_polarity_yrd;
        ops.force_speed_duplex = zuvo_phy_force_speed_duplex_yrd;
        ops.get_cable_length = zuvo_get_cable_length_yrd_2;
        ops.read_reg = zuvo_read_phy_reg_yrd;
        ops.write_reg = zuvo_write_phy_reg_yrd;
        // The PHY takes the same SWSM semaphore as zuvo_acquire_nvm_m111, so PHY and NVM accesses
        // shut each other out.
        ops.acquire = zuvo_get_hw_semaphore_m111;
        ops.release = zuvo_put_hw_semaphore_m111;
        ops.set_d0_lplu_state = zuvo_set_d0_lplu_state_m111;
        ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_generic;
        break;
    case zuvo_m113:
        phy.type = zuvo_phy_m88;
        ops.get_cfg_done = zuvo_get_cfg_done_generic;
        ops.get_info = zuvo_get_phy_info_m88;
        ops.check_polarity = zuvo_check_polarity_m88;
        ops.commit = zuvo_phy_sw_reset_generic;
        ops.force_speed_duplex = zuvo_phy_force_speed_duplex_m88;
        ops.get_cable_length = zuvo_get_cable_length_m88;
        ops.read_reg = zuvo_read_phy_reg_m88;
        ops.write_reg = zuvo_write_phy_reg_m88;
        ops.acquire = zuvo_get_hw_semaphore_m111;
        ops.release = zuvo_put_hw_semaphore_m111;
        ops.set_d0_lplu_state = zuvo_set_d0_lplu_state_m111;
        ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_generic;
        break;
    case zuvo_m114:
    case zuvo_m121:
        DEBUGOUT("%s: Shared code requesting mutex init, we ignore\n");
        // An FPGA part keeps the m114 locking and low-power slots but is reached through the m88
        // register routines.
        phy.type = hw->mac.is_fpga ? zuvo_phy_m88 : zuvo_phy_xk;
        ops.get_cfg_done = zuvo_get_cfg_done_generic;
        ops.get_info = zuvo_get_phy_info_m88;
        ops.check_polarity = zuvo_check_polarity_m88;
        ops.commit = zuvo_phy_sw_reset_generic;
        ops.force_speed_duplex = zuvo_phy_force_speed_duplex_m88;
        ops.get_cable_length = zuvo_get_cable_length_m88;
        ops.read_reg = hw->mac.is_fpga ? zuvo_read_phy_reg_m88 : zuvo_read_phy_reg_xk2;
        ops.write_reg = hw->mac.is_fpga ? zuvo_write_phy_reg_m88 : zuvo_write_phy_reg_xk2;
        ops.acquire = zuvo_get_hw_semaphore_m114;
        ops.release = zuvo_put_hw_semaphore_m114;
        ops.set_d0_lplu_state = zuvo_set_d0_lplu_state_m114;
        ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_m114;
        break;
    default:
        return ZUVO_STATUS_PHY_ERROR;
    }
    // Must follow the switch above: on m114 and m121 the id is read through the read_reg slot that
    // has just been installed.
    const s32 ret = zuvo_get_phy_id_m111(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error getting PHY ID\n");
        return ret;
    }
    bool known = false;
    switch (hw->mac.type) {
    case zuvo_m111:
    case zuvo_m112: known = phy.id == ZUVO_PHY_ID_YRD_2; break;
    case zuvo_m113: known = phy.id == ZUVO_PHY_ID_M88_M113; break;
    // Only m114 and m121 get here, since any other type has already left through the PHY error
    // above.
    default: known = phy.id == ZUVO_PHY_ID_XK || phy.id == ZUVO_PHY_ID_XK_2; break;
    }
    if (!known) {
        DEBUGOUT("%s: PHY ID unknown: type = 0x%08x\n", phy.id);
        return ZUVO_STATUS_PHY_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_phy_id_m111(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_get_phy_id_m111");
    switch (hw->mac.type) {
    case zuvo_m111:
    case zuvo_m112:
        // The id is assigned, not read, so on m111 and m112 the later comparison in
        // zuvo_init_phy_params_m111 always succeeds.
        phy.id = ZUVO_PHY_ID_YRD_2;
        return ZUVO_STATUS_SUCCESS;
    case zuvo_m113:
        return zuvo_get_phy_id(hw);
    case zuvo_m114:
    case zuvo_m121: {
        u16 value = 0;
        s32 ret = phy.ops.read_reg(hw, PHY_ID1, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The id is built from two 16-bit halves: reads of 0x0123 and 0x4567 give id 0x01234567
        // and revision 7. The low four bits stay in the id as well, so the comparison with the
        // known ids covers them. If the second read fails, phy.id is left holding just the upper
        // half.
        phy.id = static_cast<u32>(value) << 16;
        usec_delay(20);
        ret = phy.ops.read_reg(hw, PHY_ID2, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        phy.id |= value;
        phy.revision = value & 0xF;
        return ZUVO_STATUS_SUCCESS;
    }
    default:
        return ZUVO_STATUS_PHY_ERROR;
    }
}

// ---- Semaphores ------------------------------------------------------------------------------------------------

s32 zuvo_get_hw_semaphore_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_hw_semaphore_m111");
    // The poll count grows with the NVM size: 2048 words give 2049 polls of 50 us, about 100 ms
    // for a phase. The added 1 guarantees one attempt even while word_size is still 0.
    const u32 timeout = static_cast<u32>(hw->nvm.word_size) + 1;
    // After three first-phase timeouts smb_counter is 3, and from then on SMBI is tested just once
    // per call, so a bit that stays set no longer costs the full wait each time.
    const u32 first_phase = hw->dev_spec._m111.smb_counter > 2 ? 1 : timeout;
    u32 i = 0;
    for (; i < first_phase; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_SWSM) & ZUVO_SWSM_SMBI) == 0) break;
        usec_delay(SEMAPHORE_POLL_US);
    }
    // The loop index reaches first_phase only when no test found SMBI clear, because a break
    // leaves it lower.
    if (i == first_phase) {
        DEBUGOUT("%s: Driver can't access device - SMBI bit is set.\n");
        hw->dev_spec._m111.smb_counter++;
    }
    for (i = 0; i < timeout; ++i) {
        ZUVO_WRITE_REG(hw, ZUVO_SWSM, ZUVO_READ_REG(hw, ZUVO_SWSM) | ZUVO_SWSM_SWESMBI);
        // The write alone proves nothing; the semaphore is held only if the bit reads back as set.
        if (ZUVO_READ_REG(hw, ZUVO_SWSM) & ZUVO_SWSM_SWESMBI) return ZUVO_STATUS_SUCCESS;
        usec_delay(SEMAPHORE_POLL_US);
    }
    // Failure must not leave either bit behind, so a caller that gets an error has nothing to
    // release.
    zuvo_put_hw_semaphore_m111(hw);
    DEBUGOUT("%s: Driver can't access the NVM\n");
    return ZUVO_STATUS_NVM_ERROR;
}

void zuvo_put_hw_semaphore_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_put_hw_semaphore_m111");
    // Both bits go at once and nothing counts nested holds, so an inner release would also end an
    // outer hold.
    ZUVO_WRITE_REG(hw, ZUVO_SWSM, ZUVO_READ_REG(hw, ZUVO_SWSM) & ~(ZUVO_SWSM_SMBI | ZUVO_SWSM_SWESMBI));
}

s32 zuvo_get_hw_semaphore_m113(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_hw_semaphore_m113");
    // Read once, before the loop, so every try writes the same value: the other bits as found,
    // plus the ownership bit.
    const u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
    for (u32 i = 0; i < MDIO_OWNERSHIP_TRIES; ++i) {
        ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, extcnf | ZUVO_EXTCNF_CTRL_MDIO_SW_OWNERSHIP);
        // As with SWESMBI, ownership is proved by reading the bit back. Ten tries with 2 ms
        // between them make the limit about 20 ms.
        if (ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & ZUVO_EXTCNF_CTRL_MDIO_SW_OWNERSHIP) return ZUVO_STATUS_SUCCESS;
        msec_delay(MDIO_OWNERSHIP_WAIT_MS);
    }
    zuvo_put_hw_semaphore_m113(hw);
    DEBUGOUT("%s: Driver can't access the PHY\n");
    return ZUVO_STATUS_PHY_ERROR;
}

void zuvo_put_hw_semaphore_m113(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_put_hw_semaphore_m113");
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL,
                   ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & ~ZUVO_EXTCNF_CTRL_MDIO_SW_OWNERSHIP);
}

// Adds log lines round the MDIO ownership bit. This also serves as the NVM acquire slot on m114
// and m121, so an NVM caller there can receive a PHY error code. On failure the m113 routine has
// already dropped the bit.
s32 zuvo_get_hw_semaphore_m114(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_hw_semaphore_m114");
    DEBUGOUT("%s: Shared code requesting mutex acquire, we ignore\n");
    const s32 ret = zuvo_get_hw_semaphore_m113(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Shared code requesting mutex release, we ignore\n");
    return ret;
}

void zuvo_put_hw_semaphore_m114(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_put_hw_semaphore_m114");
    zuvo_put_hw_semaphore_m113(hw);
    DEBUGOUT("%s: Shared code requesting mutex release, we ignore\n");
}

s32 zuvo_acquire_nvm_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_nvm_m111");
    s32 ret = zuvo_get_hw_semaphore_m111(hw);
    // m113 needs the semaphore alone. The other types go on to the generic NVM request, and if
    // that fails the semaphore is given back so that nothing stays held.
    if (ret != ZUVO_STATUS_SUCCESS || hw->mac.type == zuvo_m113) return ret;
    ret = zuvo_acquire_nvm_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) zuvo_put_hw_semaphore_m111(hw);
    return ret;
}

void zuvo_release_nvm_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_nvm_m111");
    // Released in the reverse order of taking, so the NVM request is dropped while the semaphore
    // still protects it.
    zuvo_release_nvm_generic(hw);
    zuvo_put_hw_semaphore_m111(hw);
}

// ---- NVM writes and checksums -----------------------------------------------------------------------------------

s32 zuvo_write_nvm_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_m111");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_m111")) return ZUVO_STATUS_NVM_ERROR;
    // The forced bits go in before the write is dispatched, so SPI and EEWR parts both get them.
    // The caller's buffer is changed, so it must be writable and may not match the original values
    // afterwards.
    zuvo_validate_nvm_bits_m111(hw, offset, words, data);
    switch (hw->mac.type) {
    case zuvo_m111:
    case zuvo_m112: return zuvo_write_nvm_spi(hw, offset, words, data);
    case zuvo_m113:
    case zuvo_m114:
    case zuvo_m121: return zuvo_write_nvm_eewr_m111(hw, offset, words, data);
    default: return ZUVO_STATUS_NVM_ERROR;
    }
}

// Writes word by word through EEWR. It does not apply the forced bits or take a semaphore itself;
// a caller that comes here directly, not through zuvo_write_nvm_m111, bypasses the forced bits.
s32 zuvo_write_nvm_eewr_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_eewr_m111");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_eewr_m111")) return ZUVO_STATUS_NVM_ERROR;
    const u16 size = hw->nvm.word_size;
    // The offset is checked first so that size - offset cannot go negative. With 2048 words,
    // offset 2047 and 2 words are refused because only 1 is left. A request for zero words is an
    // error too, not an empty success.
    if (offset >= size || words > size - offset || words == 0) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    // EEWR's word field is bits 15:2: a word number above it would spill into the data's low bit and land on
    // another word. Refused, nothing written.
    if (static_cast<u32>(offset) + words > EEWR_WORDS) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    for (u16 i = 0; i < words; ++i) {
        // Polled before each write so that a command still running is not overwritten, and again
        // after it so that the last word has finished before success is returned. A timeout part
        // way leaves the earlier words written.
        s32 ret = zuvo_poll_eerd_eewr_done(hw, ZUVO_NVM_POLL_WRITE);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Word 0x10 lands in the address field as 0x40, the data sits above that field, and the
        // start bit sets the write off.
        const u32 eewr = static_cast<u32>(data[i]) << ZUVO_NVM_RW_REG_DATA |
                         static_cast<u32>(offset + i) << ZUVO_NVM_RW_ADDR_SHIFT | ZUVO_NVM_RW_REG_START;
        ZUVO_WRITE_REG(hw, ZUVO_EEWR, eewr);
        ret = zuvo_poll_eerd_eewr_done(hw, ZUVO_NVM_POLL_WRITE);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_validate_nvm_bits_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_validate_nvm_bits_m111");
    apply_forced_bits(hw, forced_bits_m111, sizeof forced_bits_m111 / sizeof forced_bits_m111[0], offset, words, data);
}

s32 zuvo_update_nvm_checksum_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_m111");
    s32 ret = zuvo_update_nvm_checksum_generic(hw);
    // For anything but flash the generic update is the whole job; flash needs the commit below, or
    // the new contents are not stored there.
    if (ret != ZUVO_STATUS_SUCCESS || hw->nvm.type != zuvo_nvm_flash_hw) return ret;
    ret = wait_flash_update_idle(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Looks at bits 15:8 of FLOP: 0x0000DB00 shifted right by 8 gives 0xDB and takes this branch.
    // The flush pushes the first HICR value out to the device before the second is written.
    if (((ZUVO_READ_REG(hw, ZUVO_FLOP) >> 8) & 0xFF) == FLOP_HOST_IF_MARK) {
        ZUVO_WRITE_REG(hw, ZUVO_HICR, HICR_FLASH_UPDATE_FIRST);
        ZUVO_WRITE_FLUSH(hw);
        ZUVO_WRITE_REG(hw, ZUVO_HICR, HICR_FLASH_UPDATE_SECOND);
    }
    // FLUPD starts the commit and reads as clear once it is finished, which is what the last wait
    // tests. With the wait before it, a commit can take up to about 4 seconds.
    ZUVO_WRITE_REG(hw, ZUVO_EECD, ZUVO_READ_REG(hw, ZUVO_EECD) | ZUVO_EECD_FLUPD);
    return wait_flash_update_idle(hw);
}

s32 zuvo_validate_nvm_checksum_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_m111");
    // Validation can therefore write to flash. The result of the fix is dropped on purpose:
    // whether it worked, failed or had nothing to do, the generic check below decides the outcome.
    if (hw->nvm.type == zuvo_nvm_flash_hw) (void)zuvo_fix_nvm_checksum_m111(hw);
    return zuvo_validate_nvm_checksum_generic(hw);
}

s32 zuvo_fix_nvm_checksum_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_fix_nvm_checksum_m111");
    if (hw->nvm.type != zuvo_nvm_flash_hw) return ZUVO_STATUS_SUCCESS;
    u16 data = 0;
    s32 ret = hw->nvm.ops.read(hw, NVM_INIT_CONTROL1, 1, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Two words can end the fix early: bit 4 of word 0x10 rules it out, and bit 15 of word 0x23
    // shows that it has already been made. The second keeps this from rewriting flash on every
    // validation.
    if (data & NVM_INIT_CONTROL1_SKIP_FIX) return ZUVO_STATUS_SUCCESS;
    ret = hw->nvm.ops.read(hw, NVM_COMPAT_FIXED, 1, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (data & NVM_COMPAT_FIXED_MARK) return ZUVO_STATUS_SUCCESS;
    // A word 0x23 of 0x0001 is written back as 0x8001. The checksum update has to come after the
    // write, since it must cover the changed word and also commits it to flash.
    data |= NVM_COMPAT_FIXED_MARK;
    ret = hw->nvm.ops.write(hw, NVM_COMPAT_FIXED, 1, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->nvm.ops.update(hw);
}

s32 zuvo_valid_led_default_m111(struct zuvo_hw *hw, u16 *data) {
    DEBUGFUNC("zuvo_valid_led_default_m111");
    // A failed read is turned into 0xFFFF and the function still returns success, so callers
    // cannot learn of the failure from the status.
    if (hw->nvm.ops.read(hw, NVM_ID_LED_SETTINGS, 1, data) != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        *data = 0xFFFF;
    }
    // The value replaced depends on the type. On m113, m114 and m121 just 0xF746 becomes 0x1811,
    // and 0xFFFF is passed on as it is; on the other types 0x0000 and 0xFFFF become 0x8911.
    if (is(hw, type_bit(zuvo_m113) | XK_TYPES)) {
        if (*data == ID_LED_RESERVED_F746) *data = ID_LED_DEFAULT_M113;
    } else if (*data == 0x0000 || *data == 0xFFFF) {
        *data = ID_LED_DEFAULT_M111;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Management, PHY test, locally administered address, MAC address -------------------------------------------

bool zuvo_check_mng_mode_m114(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_mng_mode_m114");
    u16 data = 0;
    // Needs the NVM read slot, so zuvo_init_nvm_params_m111 must have run. An unreadable word
    // counts as management mode off.
    if (hw->nvm.ops.read(hw, ZUVO_NVM_INIT_CONTROL2, 1, &data) != ZUVO_STATUS_SUCCESS) return false;
    return (data & ZUVO_NVM_INIT_CTRL2_MNGM) != 0;
}

// True means that both registers show all ones, not that the PHY is working. Register 21 must read
// 0xFFFF and the low byte of register 10 must be 0xFF, so 0x7CFF there passes and 0x7CFE does not.
// A failed read gives false.
bool zuvo_check_phy_m114(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_phy_m114");
    u16 data = 0;
    if (hw->phy.ops.read_reg(hw, PHY_REG_XK_21, &data) != ZUVO_STATUS_SUCCESS || data != 0xFFFF) return false;
    if (hw->phy.ops.read_reg(hw, PHY_REG_1000T_STATUS, &data) != ZUVO_STATUS_SUCCESS) return false;
    return (data & 0xFF) == 0xFF;
}

void zuvo_set_laa_state_m111(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_set_laa_state_m111");
    if (hw->mac.type != zuvo_m111) return;
    hw->dev_spec._m111.laa_is_present = state;
    // The address goes into the last receive address entry, 15 - 1 = 14, so mac.addr must already
    // hold the wanted address. Passing false clears the flag but leaves that entry as it was.
    if (state) (void)hw->mac.ops.rar_set(hw, hw->mac.addr, hw->mac.rar_entry_count - 1u);
}

bool zuvo_get_laa_state_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_laa_state_m111");
    return hw->mac.type == zuvo_m111 && hw->dev_spec._m111.laa_is_present;
}

s32 zuvo_read_mac_addr_m111(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_m111");
    // Only m111 looks for an alternate address, and it does so before the generic read; an error
    // there ends the call with no address read.
    if (hw->mac.type == zuvo_m111) {
        const s32 ret = zuvo_check_alt_mac_addr_generic(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_read_mac_addr_generic(hw);
}

// ---- The m130lan's forced bits: the same table rows for its type ------------------------------------------------

void zuvo_validate_nvm_bits_m130lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    // m130lan is not part of FAMILY, so the m111 table would never match it and it needs rows of
    // its own. Their set and keep values equal those m111 gets for words 0x19 and 0x1B.
    static constexpr zuvo_forced_nvm_bits rows[] = {
        {0x19, type_bit(zuvo_m130lan), false, 0x1000, 0xFFFF},
        {0x1B, type_bit(zuvo_m130lan), false, 0x0000, 0xFC3F},
    };
    DEBUGFUNC("zuvo_validate_nvm_bits_m130lan");
    // The count is written out by hand and must be changed along with the rows above.
    apply_forced_bits(hw, rows, 2, offset, words, data);
}
