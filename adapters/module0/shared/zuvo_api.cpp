// The frame of the gigabit shared code: set-up, the MAC type of a device id, the parameter initialisers and
// the API wrappers that dispatch through the four operation tables.
#include "zuvo_osdep.h"

// ---- MAC type by device id ------------------------------------------------------------------------------

namespace {

// One row of the table that zuvo_set_mac_type scans. A row matches one exact device id; several
// rows may lead to the same MAC type, but a device id may stand in one row only.
struct zuvo_device_id_entry {
    u16 device_id;
    enum zuvo_mac_type type;
};

// One run of device ids per MAC type, 0x2D41 for type 1 up to 0x2D62 for type 34, the M145's two backplane
// devices (1 Gb/s and 2.5 Gb/s) 0x2D7A and 0x2D7B, and the quad-port M144 adapter's own id 0x2D7F.
constexpr u16 ZUVO_DEV_ID_BASE = 0x2D40;
// These two ids lie outside the run that make_device_ids derives from the enumeration. The M145
// has a derived id as well, 0x2D40 + 30 = 0x2D5E, so three device ids lead to its type.
constexpr u16 ZUVO_DEV_ID_M145_BACKPLANE = 0x2D7A, ZUVO_DEV_ID_M145_BACKPLANE_2500 = 0x2D7B;
// This id is in none of the lists below: make_device_ids writes it into the last row itself, where
// device_ids_distinct looks for it as the sign that the table is full.
constexpr u16 ZUVO_DEV_ID_M144_QUAD = 0x2D7F;
// The m111 family's fibre, serdes and FPGA devices and the m130lan's serdes port (zuvo_hw.h).
constexpr zuvo_device_id_entry ZUVO_DEV_IDS_M111_M130LAN[] = {
    {ZUVO_DEV_ID_M111_FIBER, zuvo_m111},        {ZUVO_DEV_ID_M111_QUAD_FIBER, zuvo_m111},
    {ZUVO_DEV_ID_M112_FIBER, zuvo_m112},        {ZUVO_DEV_ID_M111_SERDES, zuvo_m111},
    {ZUVO_DEV_ID_M111_QUAD_SERDES, zuvo_m111},  {ZUVO_DEV_ID_M112_SERDES, zuvo_m112},
    {ZUVO_DEV_ID_M114_FPGA, zuvo_m114},         {ZUVO_DEV_ID_M130LAN_SERDES, zuvo_m130lan},
    {ZUVO_DEV_ID_M113_GVR, zuvo_m113},
};
// Counted from the array, nine rows here, so a row added above enlarges the lookup table without a
// second edit.
constexpr u32 ZUVO_DEV_IDS_M111_M130LAN_ROWS = sizeof ZUVO_DEV_IDS_M111_M130LAN / sizeof ZUVO_DEV_IDS_M111_M130LAN[0];
// ---- the m101 and m109 families' fibre, serdes and quad-port devices (zuvo_hw.h)
constexpr zuvo_device_id_entry ZUVO_DEV_IDS_OLDER[] = {
    {ZUVO_DEV_ID_M101_FIBER, zuvo_m101},           {ZUVO_DEV_ID_M106_FIBER, zuvo_m106},
    {ZUVO_DEV_ID_M106_REV3_QUAD_FIBER, zuvo_m106_rev_3},      {ZUVO_DEV_ID_M107_FIBER, zuvo_m107},
    {ZUVO_DEV_ID_M107_REV3_QUAD_FIBER, zuvo_m107_rev_3},      {ZUVO_DEV_ID_M106_REV3_SERDES, zuvo_m106_rev_3},
    {ZUVO_DEV_ID_M107_REV3_SERDES, zuvo_m107_rev_3}, {ZUVO_DEV_ID_M109_FIBER, zuvo_m109},
    {ZUVO_DEV_ID_M105_FIBER, zuvo_m105},
    {ZUVO_DEV_ID_M141_FLASHLESS, zuvo_m141},
};
constexpr u32 ZUVO_DEV_IDS_OLDER_ROWS = sizeof ZUVO_DEV_IDS_OLDER / sizeof ZUVO_DEV_IDS_OLDER[0];
// ---- end of the older families' devices
// ---- the second virtual-function device of the m116 and the m144 (zuvo_hw.h)
constexpr zuvo_device_id_entry ZUVO_DEV_IDS_VF[] = {
    {ZUVO_DEV_ID_M116_VF_2, zuvo_vfadapt},
    {ZUVO_DEV_ID_M144_VF_2, zuvo_vfadapt_m144},
};
constexpr u32 ZUVO_DEV_IDS_VF_ROWS = sizeof ZUVO_DEV_IDS_VF / sizeof ZUVO_DEV_IDS_VF[0];
// ---- devices named by role: the m115 with circuit-breaker diagnostics always on (zuvo_hw.h)
constexpr zuvo_device_id_entry ZUVO_DEV_IDS_ROLES[] = {
    {ZUVO_DEV_ID_M115_CB, zuvo_m115},
};
constexpr u32 ZUVO_DEV_IDS_ROLES_ROWS = sizeof ZUVO_DEV_IDS_ROLES / sizeof ZUVO_DEV_IDS_ROLES[0];
// ---- the chipset LAN's M-variant, low-power, PHY-tuning and FPGA development devices (zuvo_hw.h)
constexpr zuvo_device_id_entry ZUVO_DEV_IDS_CHIPSET[] = {
    {ZUVO_DEV_ID_UKB8_M_A, zuvo_ukb8lan},  {ZUVO_DEV_ID_UKB8_M_B, zuvo_ukb8lan}, {ZUVO_DEV_ID_GDK_LP_A, zuvo_wdf_gdk},
    {ZUVO_DEV_ID_GDK_LP_B, zuvo_wdf_gdk},  {ZUVO_DEV_ID_YTC_LP_A, zuvo_wdf_ytc}, {ZUVO_DEV_ID_YTC_LP_B, zuvo_wdf_ytc},
    {ZUVO_DEV_ID_WDF_TUNING, zuvo_wdflan},
    {ZUVO_DEV_ID_UKB8_FPGA_A, zuvo_ukb8lan}, {ZUVO_DEV_ID_UKB8_FPGA_B, zuvo_ukb8lan},
};
constexpr u32 ZUVO_DEV_IDS_CHIPSET_ROWS = sizeof ZUVO_DEV_IDS_CHIPSET / sizeof ZUVO_DEV_IDS_CHIPSET[0];
// zuvo_num_macs is 35, which covers the 34 derived rows of types 1 to 34 and the closing M144 row;
// the 2 is for the M145 backplane ids. With 9, 10, 2, 9 and 1 listed rows the table has 68. A new
// list needs its count here and its own copy loop in make_device_ids.
constexpr u32 ZUVO_DEV_ID_ROWS = zuvo_num_macs + 2 + ZUVO_DEV_IDS_M111_M130LAN_ROWS + ZUVO_DEV_IDS_OLDER_ROWS +
                                 ZUVO_DEV_IDS_VF_ROWS + ZUVO_DEV_IDS_CHIPSET_ROWS + ZUVO_DEV_IDS_ROLES_ROWS;

// Builds the lookup table at compile time. The array is wrapped in a local struct because a
// function cannot return a plain array, and the return type is auto because the struct has no name
// outside.
constexpr auto make_device_ids() {
    struct table {
        zuvo_device_id_entry rows[ZUVO_DEV_ID_ROWS];
    } ids{};
    // Index of the next free row. If the lists outgrew ZUVO_DEV_ID_ROWS, the write past the array
    // would not be a constant expression and the build would stop.
    u32 row = 0;
    // Starts at type 1, so zuvo_undefined gets no device id. Type 26, zuvo_m115, becomes 0x2D40 +
    // 26 = 0x2D5A. Since the id follows the enumerator's value, reordering zuvo_mac_type changes
    // which hardware a row matches.
    for (u32 type = zuvo_m103; type < zuvo_num_macs; ++type)
        ids.rows[row++] = {static_cast<u16>(ZUVO_DEV_ID_BASE + type), static_cast<zuvo_mac_type>(type)};
    ids.rows[row++] = {ZUVO_DEV_ID_M145_BACKPLANE, zuvo_m145};
    ids.rows[row++] = {ZUVO_DEV_ID_M145_BACKPLANE_2500, zuvo_m145};
    for (const zuvo_device_id_entry &entry : ZUVO_DEV_IDS_M111_M130LAN) ids.rows[row++] = entry;
    for (const zuvo_device_id_entry &entry : ZUVO_DEV_IDS_OLDER) ids.rows[row++] = entry;
    for (const zuvo_device_id_entry &entry : ZUVO_DEV_IDS_VF) ids.rows[row++] = entry;
    for (const zuvo_device_id_entry &entry : ZUVO_DEV_IDS_CHIPSET) ids.rows[row++] = entry;
    for (const zuvo_device_id_entry &entry : ZUVO_DEV_IDS_ROLES) ids.rows[row++] = entry;
    // After 34 + 2 + 9 + 10 + 2 + 9 + 1 rows the index is 67, the last of 68. The row is written
    // by index and not by ROWS - 1, so a wrong count leaves the last row without this id.
    ids.rows[row] = {ZUVO_DEV_ID_M144_QUAD, zuvo_m144};
    return ids;
}
constexpr auto zuvo_device_ids = make_device_ids();

// Compares each pair of rows once. Unfilled rows are zero from the initialiser: two of them fail
// here as duplicates of id 0, and a single one fails the test of the last row below.
constexpr bool device_ids_distinct() {
    for (u32 i = 0; i < ZUVO_DEV_ID_ROWS; ++i) {
        for (u32 j = i + 1; j < ZUVO_DEV_ID_ROWS; ++j) {
            if (zuvo_device_ids.rows[i].device_id == zuvo_device_ids.rows[j].device_id) return false;
        }
    }
    return zuvo_device_ids.rows[ZUVO_DEV_ID_ROWS - 1].device_id == ZUVO_DEV_ID_M144_QUAD;
}
static_assert(device_ids_distinct(), "a device id appears twice, or a row is left empty");

}  // namespace

// Needs hw->device_id to be filled beforehand. An unknown id returns -5 and leaves mac.type as it
// was, so the type may be used only after a success.
s32 zuvo_set_mac_type(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_mac_type");
    for (const zuvo_device_id_entry &entry : zuvo_device_ids.rows) {
        // The first match ends the scan; as the ids are proved distinct at compile time, the order
        // of the rows does not change the result.
        if (entry.device_id == hw->device_id) {
            hw->mac.type = entry.type;
            return ZUVO_STATUS_SUCCESS;
        }
    }
    return ZUVO_STATUS_MAC_INIT_ERROR;
}

// ---- Set-up ---------------------------------------------------------------------------------------------------

s32 zuvo_init_mac_params(struct zuvo_hw *hw) {
    // The slot is filled while zuvo_setup_init_funcs installs the tables. Called before that on a
    // zeroed record, this returns -3 without touching the hardware.
    if (hw->mac.ops.init_params == nullptr) {
        DEBUGOUT("%s: mac.init_mac_params was NULL\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    const s32 ret = hw->mac.ops.init_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: MAC Initialization Error\n");
    return ret;
}

s32 zuvo_init_nvm_params(struct zuvo_hw *hw) {
    // Set ahead of the family's initialiser, so that one which needs another delay than 10 ms can
    // replace it. The value is stored even when the slot is empty and the call fails.
    hw->nvm.semaphore_delay = 10;
    if (hw->nvm.ops.init_params == nullptr) {
        DEBUGOUT("%s: nvm.init_nvm_params was NULL\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    const s32 ret = hw->nvm.ops.init_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM Initialization Error\n");
    return ret;
}

s32 zuvo_init_phy_params(struct zuvo_hw *hw) {
    // Same contract as the MAC step: -3 for an empty slot, otherwise the initialiser's own status
    // is passed on unchanged.
    if (hw->phy.ops.init_params == nullptr) {
        DEBUGOUT("%s: phy.init_phy_params was NULL\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    const s32 ret = hw->phy.ops.init_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: PHY Initialization Error\n");
    return ret;
}

s32 zuvo_init_mbx_params(struct zuvo_hw *hw) {
    // An empty slot is an error here too, so a family without a mailbox still needs some
    // initialiser in this slot to pass the full set-up.
    if (hw->mbx.ops.init_params == nullptr) {
        DEBUGOUT("%s: mbx.init_mbx_params was NULL\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    const s32 ret = hw->mbx.ops.init_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Mailbox Initialization Error\n");
    return ret;
}

// Turns a record with a device id and a mapped register window into one with filled operation
// tables. With a non-zero init_device it also runs the four parameter initialisers. On a failure
// the tables may be partly filled, so the record must not be used through the wrappers.
s32 zuvo_setup_init_funcs(struct zuvo_hw *hw, u8 init_device) {
    DEBUGFUNC("zuvo_setup_init_funcs");
    s32 ret = zuvo_set_mac_type(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: ERROR: MAC type could not be set properly.\n");
        return ret;
    }
    // Tested after the type lookup, so mac.type is already set when this fails, but before the
    // first initialiser that might read a register.
    if (hw->hw_addr == nullptr) {
        DEBUGOUT("%s: ERROR: Registers not mapped\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }

    // The defaults go in first and the family's initialiser runs afterwards, so its entries
    // replace the generic ones. In the opposite order the defaults would overwrite the family's
    // functions.
    zuvo_init_mac_ops_generic(hw);
    zuvo_init_phy_ops_generic(hw);
    zuvo_init_nvm_ops_generic(hw);
    zuvo_init_mbx_ops_generic(hw);

    // The families whose initialisers are present; every other type is refused like an unsupported one.
    switch (hw->mac.type) {
    // ---- the older discrete families
    case zuvo_m103:
        zuvo_init_function_pointers_m103(hw);
        break;
    // Types that share an initialiser are told apart inside it by hw->mac.type, which the lookup
    // has already set.
    case zuvo_m109:
    case zuvo_m105:
        zuvo_init_function_pointers_m109(hw);
        break;
    case zuvo_m101:
    case zuvo_m106:
    case zuvo_m106_rev_3:
    case zuvo_m107:
    case zuvo_m107_rev_3:
        zuvo_init_function_pointers_m101(hw);
        break;
    case zuvo_m102:
    case zuvo_m102_rev_2:
    case zuvo_m108:
    case zuvo_m108_rev_2:
        zuvo_init_function_pointers_m102(hw);
        break;
    // ---- end of the older discrete families
    case zuvo_m111:
    case zuvo_m112:
    case zuvo_m113:
    case zuvo_m114:
    case zuvo_m121:
        zuvo_init_function_pointers_m111(hw);
        break;
    case zuvo_m130lan:
        zuvo_init_function_pointers_m130lan(hw);
        break;
    case zuvo_m115:
    case zuvo_m116:
    case zuvo_m120:
    case zuvo_m144:
    case zuvo_m145:
        zuvo_init_function_pointers_m115(hw);
        break;
    case zuvo_m141:
    case zuvo_m142:
        zuvo_init_function_pointers_m141(hw);
        break;
    // Both virtual-function types share one initialiser, although the controllers they belong to
    // are handled with the m115 family above.
    case zuvo_vfadapt:
    case zuvo_vfadapt_m144:
        zuvo_init_function_pointers_vf(hw);
        break;
    case zuvo_ukb8lan:
    case zuvo_ukb9lan:
    case zuvo_ukb10lan:
    case zuvo_wdflan:
    case zuvo_wdf2lan:
    case zuvo_wdf_gdk:
    case zuvo_wdf_ytc:
        zuvo_init_function_pointers_ukb8lan(hw);
        break;
    // The 34 types in the id table each have a case above. This branch catches an enumerator that
    // gets an id from the derived run but no initialiser here.
    default:
        DEBUGOUT("%s: Hardware not supported\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }

    // With 0 the caller gets filled tables and no parameters; it can then run the four
    // zuvo_init_*_params functions itself.
    if (init_device == 0) return ZUVO_STATUS_SUCCESS;
    // MAC, NVM, PHY and mailbox run in this order and the first failure ends the sequence, so the
    // initialisers behind it have not run when an error comes back.
    ret = zuvo_init_mac_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_init_nvm_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_init_phy_params(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_init_mbx_params(hw);
}

// ---- API wrappers -------------------------------------------------------------------------------------------

#define ZUVO_CALL_OR(table, slot, empty, ...) \
    return hw->table.ops.slot != nullptr ? hw->table.ops.slot(hw __VA_OPT__(, ) __VA_ARGS__) : (empty)
// The do-while makes the macro one statement that takes a semicolon. __VA_OPT__ supplies the comma
// after hw only when there are further arguments. Both macros expect a parameter named hw in the
// function around them.
#define ZUVO_CALL_VOID(table, slot, ...)                                         \
    do {                                                                          \
        if (hw->table.ops.slot != nullptr) hw->table.ops.slot(hw __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Empty slot: -3.
s32 zuvo_check_for_link(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, check_for_link, ZUVO_STATUS_CONFIG_ERROR); }
// In this group a missing operation is an error, because a caller must not go on as if the reset,
// the initialisation or the link set-up had happened.
s32 zuvo_reset_hw(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, reset_hw, ZUVO_STATUS_CONFIG_ERROR); }
s32 zuvo_init_hw(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, init_hw, ZUVO_STATUS_CONFIG_ERROR); }
s32 zuvo_setup_link(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, setup_link, ZUVO_STATUS_CONFIG_ERROR); }
// With an empty slot speed and duplex are left unwritten, so the status has to be tested before
// they are read.
s32 zuvo_get_speed_and_duplex(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    ZUVO_CALL_OR(mac, get_link_up_info, ZUVO_STATUS_CONFIG_ERROR, speed, duplex);
}
s32 zuvo_validate_nvm_checksum(struct zuvo_hw *hw) { ZUVO_CALL_OR(nvm, validate, ZUVO_STATUS_CONFIG_ERROR); }
s32 zuvo_update_nvm_checksum(struct zuvo_hw *hw) { ZUVO_CALL_OR(nvm, update, ZUVO_STATUS_CONFIG_ERROR); }
s32 zuvo_read_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    ZUVO_CALL_OR(nvm, read, ZUVO_STATUS_CONFIG_ERROR, offset, words, data);
}
// Nothing is written without a write operation: the write reports the failure like the read does.
s32 zuvo_write_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    ZUVO_CALL_OR(nvm, write, ZUVO_STATUS_CONFIG_ERROR, offset, words, data);
}
// The four protected-block calls pass the image pointer and its length in words straight through;
// checking them is left to the function in the slot.
s32 zuvo_get_protected_block_size(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                  u32 image_words) {
    ZUVO_CALL_OR(nvm, get_protected_block_size, ZUVO_STATUS_CONFIG_ERROR, block, image, image_words);
}
s32 zuvo_get_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *table_out, u16 *count,
                              u32 type_mask, u16 *image, u32 image_words) {
    ZUVO_CALL_OR(nvm, get_protected_blocks, ZUVO_STATUS_CONFIG_ERROR, table_out, count, type_mask, image,
                 image_words);
}
s32 zuvo_read_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                               u16 *image, u32 image_words) {
    ZUVO_CALL_OR(nvm, read_protected_blocks, ZUVO_STATUS_CONFIG_ERROR, blocks, count, image, image_words);
}
s32 zuvo_write_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                u16 *image, u32 image_words) {
    ZUVO_CALL_OR(nvm, write_protected_blocks, ZUVO_STATUS_CONFIG_ERROR, blocks, count, image, image_words);
}

// Empty slot: 0 (false).
s32 zuvo_get_bus_info(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, get_bus_info, ZUVO_STATUS_SUCCESS); }
// A family without this operation counts as having no management mode, which makes
// zuvo_enable_tx_pkt_filtering_generic switch the filtering off.
bool zuvo_check_mng_mode(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, check_mng_mode, false); }
s32 zuvo_setup_led(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, setup_led, ZUVO_STATUS_SUCCESS); }
s32 zuvo_cleanup_led(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, cleanup_led, ZUVO_STATUS_SUCCESS); }
s32 zuvo_blink_led(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, blink_led, ZUVO_STATUS_SUCCESS); }
s32 zuvo_id_led_init(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, id_led_init, ZUVO_STATUS_SUCCESS); }
s32 zuvo_led_on(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, led_on, ZUVO_STATUS_SUCCESS); }
s32 zuvo_led_off(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, led_off, ZUVO_STATUS_SUCCESS); }
// Success with an empty slot means there was nothing to do, not that the address was stored in
// entry `index`.
s32 zuvo_rar_set(struct zuvo_hw *hw, u8 *addr, u32 index) { ZUVO_CALL_OR(mac, rar_set, ZUVO_STATUS_SUCCESS, addr, index); }
s32 zuvo_validate_mdi_setting(struct zuvo_hw *hw) { ZUVO_CALL_OR(mac, validate_mdi_setting, ZUVO_STATUS_SUCCESS); }
s32 zuvo_set_obff_timer(struct zuvo_hw *hw, u32 itr) { ZUVO_CALL_OR(mac, set_obff_timer, ZUVO_STATUS_SUCCESS, itr); }
s32 zuvo_get_thermal_sensor_data(struct zuvo_hw *hw) {
    ZUVO_CALL_OR(mac, get_thermal_sensor_data, ZUVO_STATUS_SUCCESS);
}
s32 zuvo_init_thermal_sensor_thresh(struct zuvo_hw *hw) {
    ZUVO_CALL_OR(mac, init_thermal_sensor_thresh, ZUVO_STATUS_SUCCESS);
}
s32 zuvo_check_polarity(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, check_polarity, ZUVO_STATUS_SUCCESS); }
s32 zuvo_check_reset_block(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, check_reset_block, ZUVO_STATUS_SUCCESS); }
// An empty slot gives 0 and leaves *data as the caller had it. A caller that may meet a family
// without this operation should therefore preset *data.
s32 zuvo_read_phy_reg(struct zuvo_hw *hw, u32 offset, u16 *data) {
    ZUVO_CALL_OR(phy, read_reg, ZUVO_STATUS_SUCCESS, offset, data);
}
s32 zuvo_write_phy_reg(struct zuvo_hw *hw, u32 offset, u16 data) {
    ZUVO_CALL_OR(phy, write_reg, ZUVO_STATUS_SUCCESS, offset, data);
}
// A family that needs no PHY lock leaves the slot empty and the acquire succeeds; zuvo_release_phy
// then does nothing, so callers can keep the pair in either case.
s32 zuvo_acquire_phy(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, acquire, ZUVO_STATUS_SUCCESS); }
s32 zuvo_cfg_on_link_up(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, cfg_on_link_up, ZUVO_STATUS_SUCCESS); }
s32 zuvo_get_cable_length(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, get_cable_length, ZUVO_STATUS_SUCCESS); }
s32 zuvo_get_phy_info(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, get_info, ZUVO_STATUS_SUCCESS); }
s32 zuvo_phy_hw_reset(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, reset, ZUVO_STATUS_SUCCESS); }
s32 zuvo_phy_commit(struct zuvo_hw *hw) { ZUVO_CALL_OR(phy, commit, ZUVO_STATUS_SUCCESS); }
s32 zuvo_set_d0_lplu_state(struct zuvo_hw *hw, bool active) {
    ZUVO_CALL_OR(phy, set_d0_lplu_state, ZUVO_STATUS_SUCCESS, active);
}
s32 zuvo_set_d3_lplu_state(struct zuvo_hw *hw, bool active) {
    ZUVO_CALL_OR(phy, set_d3_lplu_state, ZUVO_STATUS_SUCCESS, active);
}

// Empty slot: nothing.
void zuvo_clear_vfta(struct zuvo_hw *hw) { ZUVO_CALL_VOID(mac, clear_vfta); }
void zuvo_write_vfta(struct zuvo_hw *hw, u32 offset, u32 value) { ZUVO_CALL_VOID(mac, write_vfta, offset, value); }
void zuvo_update_mc_addr_list(struct zuvo_hw *hw, u8 *list, u32 count) {
    ZUVO_CALL_VOID(mac, update_mc_addr_list, list, count);
}
void zuvo_config_collision_dist(struct zuvo_hw *hw) { ZUVO_CALL_VOID(mac, config_collision_dist); }
// Nothing reports an empty slot here: addr keeps its old bytes.
void zuvo_get_mac_addr(struct zuvo_hw *hw, u8 *addr) { ZUVO_CALL_VOID(mac, get_mac_addr, addr); }
void zuvo_clear_hw_cntrs(struct zuvo_hw *hw) { ZUVO_CALL_VOID(mac, clear_hw_cntrs); }
void zuvo_release_phy(struct zuvo_hw *hw) { ZUVO_CALL_VOID(phy, release); }
void zuvo_reload_nvm(struct zuvo_hw *hw) { ZUVO_CALL_VOID(nvm, reload); }
void zuvo_power_down_phy(struct zuvo_hw *hw) { ZUVO_CALL_VOID(phy, power_down); }
void zuvo_power_up_fiber_serdes_link(struct zuvo_hw *hw) { ZUVO_CALL_VOID(mac, power_up_serdes); }
void zuvo_shutdown_fiber_serdes_link(struct zuvo_hw *hw) { ZUVO_CALL_VOID(mac, shutdown_serdes); }

// Special.
s32 zuvo_read_mac_addr(struct zuvo_hw *hw) {
    // The one wrapper whose empty slot falls back to a working generic function and not to a fixed
    // value.
    if (hw->mac.ops.read_mac_addr != nullptr) return hw->mac.ops.read_mac_addr(hw);
    return zuvo_read_mac_addr_generic(hw);
}

s32 zuvo_power_up_phy(struct zuvo_hw *hw) {
    // Power-up is optional and returns nothing, so the result comes from the link set-up alone: -3
    // when that slot is empty, even if the PHY was powered up.
    if (hw->phy.ops.power_up != nullptr) hw->phy.ops.power_up(hw);
    return zuvo_setup_link(hw);
}

// Plain forwards to the generic MAC code.
s32 zuvo_write_8bit_ctrl_reg(struct zuvo_hw *hw, u32 reg, u32 offset, u8 data) {
    // These three do not look at the operation tables, so a family cannot replace them by filling
    // a slot.
    return zuvo_write_8bit_ctrl_reg_generic(hw, reg, offset, data);
}
u32 zuvo_hash_mc_addr(struct zuvo_hw *hw, u8 *mc_addr) { return zuvo_hash_mc_addr_generic(hw, mc_addr); }
s32 zuvo_disable_pcie_master(struct zuvo_hw *hw) { return zuvo_disable_pcie_master_generic(hw); }
