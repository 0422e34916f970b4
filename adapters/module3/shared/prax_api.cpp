// Generation detection, the set-up dispatch and the flat API over the operation tables.
#include "prax_api.h"

#include "prax_osdep.h"

// ---- Register-offset tables -------------------------------------------------------------------------------------

#define PRAX_MVALS_REGISTERS_BASE 0x10010, 0x1001C, 0x10200, 0x10210, 0x10150, 0x10140, 0x10160, 0x10148
// Stands in for the eight base offsets, in the same order; only the M404EM_a table uses it.
#define PRAX_MVALS_REGISTERS_SOC_A 0x15FF8, 0x15F68, 0x15F64, 0x15F6C, 0x15FEC, 0x15F70, 0x15F78, 0x15F74
// The same six positions as in prax_mvals_base, with each mask one bit higher: 0x1 becomes 0x2 and
// 0x1000000 becomes 0x2000000.
#define PRAX_MVALS_MASKS_LATER 0x2, 0x4, 0x8, 0x2000000, 0x4000000, 0x8000000
// The three zeros keep their places, so that the last entry has the same index as in the
// fourth-generation list.
#define PRAX_MVALS_I2C_FIRST 0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0x28
#define PRAX_MVALS_I2C_FOURTH 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000, 0x15F5C

// The tables are positional: eight register offsets, six masks, two more offsets and eight I2C
// values, 24 in all. Code indexes whichever table hw->mvals points to, so a value must sit at the
// same index in all five. Too few initialisers would compile and leave zeros at the end; too many
// would not compile.
const u32 prax_mvals_base[PRAX_MVALS_COUNT] = {PRAX_MVALS_REGISTERS_BASE, 0x1, 0x2, 0x4, 0x1000000, 0x2000000,
                                                0x4000000, 0x11088, 0x1108C, PRAX_MVALS_I2C_FIRST};
// Differs from prax_mvals_base only in the six masks.
const u32 prax_mvals_M403[PRAX_MVALS_COUNT] = {PRAX_MVALS_REGISTERS_BASE, PRAX_MVALS_MASKS_LATER, 0x11088, 0x1108C,
                                               PRAX_MVALS_I2C_FIRST};
// Against M403, the pair 0x11088 and 0x1108C moves to 0x11508 and 0x11510, and the I2C values
// change.
const u32 prax_mvals_M404[PRAX_MVALS_COUNT] = {PRAX_MVALS_REGISTERS_BASE, PRAX_MVALS_MASKS_LATER, 0x11508, 0x11510,
                                               PRAX_MVALS_I2C_FOURTH};
// Holds the same values as prax_mvals_M404 but is a table of its own, so either can change without
// touching the other.
const u32 prax_mvals_M404EM_x[PRAX_MVALS_COUNT] = {PRAX_MVALS_REGISTERS_BASE, PRAX_MVALS_MASKS_LATER, 0x11508,
                                                   0x11510, PRAX_MVALS_I2C_FOURTH};
// Differs from prax_mvals_M404EM_x only in the first eight offsets.
const u32 prax_mvals_M404EM_a[PRAX_MVALS_COUNT] = {PRAX_MVALS_REGISTERS_SOC_A, PRAX_MVALS_MASKS_LATER, 0x11508,
                                                   0x11510, PRAX_MVALS_I2C_FOURTH};

// ---- Device ids by generation -------------------------------------------------------------------------------------

namespace {

// One row maps a run of ids to a MAC type and an offset table. The runs do not overlap, so their
// order does not affect the result; a new row must keep it that way. VF rows point to the table of
// their physical function's generation.
struct prax_id_group {
    u16 first;  // a run of consecutive ids
    // The run ends before first + count: 0x4AC0 with 5 covers 0x4AC0 to 0x4AC4, and 0x4AC5 already
    // belongs to the VF row.
    u16 count;
    prax_mac_type type;
    // Points to one of the constant tables above, which live as long as the program, so hw can
    // keep the pointer without owning it.
    const u32 *mvals;
};

// The family's device ids, written as runs. The second generation's ids from 0x4A9C on follow the media
// groups of prax_get_media_type_m402.
constexpr prax_id_group prax_id_groups[] = {
    {0x4A80, 12, prax_mac_m401EB, prax_mvals_base},
    {0x4A9C, 20, prax_mac_m402EB, prax_mvals_base},
    {0x4AB0, 2, prax_mac_m402_vf, prax_mvals_base},
    {0x4AC0, 5, prax_mac_M403, prax_mvals_M403},
    {0x4AC5, 2, prax_mac_M403_vf, prax_mvals_M403},
    {0x4AD0, 4, prax_mac_M404, prax_mvals_M404},
    {0x4AE0, 7, prax_mac_M404EM_x, prax_mvals_M404EM_x},
    {0x4AF0, 14, prax_mac_M404EM_a, prax_mvals_M404EM_a},
    {0x4AD4, 2, prax_mac_M404_vf, prax_mvals_M404},
    {0x4AE7, 2, prax_mac_M404EM_x_vf, prax_mvals_M404EM_x},
    {0x4AFE, 2, prax_mac_M404EM_a_vf, prax_mvals_M404EM_a},
};

}  // namespace

// Sets mac.type and mvals from the PCI ids, so vendor_id and device_id must be filled in
// beforehand. A wrong vendor returns before either field is touched. An unknown device id of the
// right vendor gets the base table but keeps its previous mac.type.
s32 prax_set_mac_type(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_set_mac_type");
    if (hw->vendor_id != PRAX_VENDOR_ID) {
        PRAX_DEBUGOUT("%s: Unsupported vendor id: %x\n", hw->vendor_id);
        return PRAX_FAIL_UNSERVED_DEVICE;
    }
    // Set before the search so that mvals points to a table even when no row matches.
    hw->mvals = prax_mvals_base;
    s32 ret_val = PRAX_FAIL_UNSERVED_DEVICE;
    for (const prax_id_group &group : prax_id_groups) {
        // The u16 operands are promoted to int, so the sum cannot wrap. Device 0x4AD4 fails the
        // M404 row, which ends before 0x4AD4, and goes on to match the M404_vf row.
        if (hw->device_id >= group.first && hw->device_id < group.first + group.count) {
            hw->mac.type = group.type;
            hw->mvals = group.mvals;
            ret_val = PRAX_SUCCESS;
            break;
        }
    }
    if (ret_val != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: Unsupported device id: %x\n", hw->device_id);
    PRAX_DEBUGOUT("%s: prax_set_mac_type found mac: %d, returns: %d\n", hw->mac.type, ret_val);
    return ret_val;
}

// Run this before the wrappers below: it picks the routine that sets up the operation tables for
// the detected generation. Until a slot is filled, its wrapper can only report the operation as
// absent or do nothing.
s32 prax_init_shared_code(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_shared_code");
    (void)prax_set_mac_type(hw);
    s32 status;
    // The choice rests on mac.type, not on the result of the detection. When detection fails, the
    // type is whatever hw held before, so hw should start with a type that falls to the default.
    switch (hw->mac.type) {
    case prax_mac_m401EB:
        status = prax_init_ops_m401(hw);
        break;
    case prax_mac_m402EB:
        status = prax_init_ops_m402(hw);
        break;
    case prax_mac_M403:
        status = prax_init_ops_M403(hw);
        break;
    case prax_mac_M404:
        status = prax_init_ops_M404(hw);
        break;
    case prax_mac_M404EM_x:
        status = prax_init_ops_M404EM_x(hw);
        break;
    case prax_mac_M404EM_a:
        status = prax_init_ops_M404EM_a(hw);
        break;
    // All five VF types share one set-up routine; what still tells them apart afterwards is
    // mac.type and the table in mvals.
    case prax_mac_m402_vf:
    case prax_mac_M403_vf:
    case prax_mac_M404_vf:
    case prax_mac_M404EM_x_vf:
    case prax_mac_M404EM_a_vf:
        status = prax_init_ops_vf(hw);
        break;
    default:
        status = PRAX_FAIL_UNSERVED_DEVICE;
        break;
    }
    // Assigned after the dispatch, so it replaces any value a set-up routine stored, and it is set
    // on the failing path too.
    hw->mac.max_link_up_time = 90;
    return status;
}

// ---- Wrappers ---------------------------------------------------------------------------------------------------

// A call of one operation slot: the slot's result, or PRAX_OPERATION_ABSENT when it is empty.
#define PRAX_CALL(slot, ...) ((slot) != nullptr ? (slot)(__VA_ARGS__) : PRAX_OPERATION_ABSENT)
// A void operation: nothing when its slot is empty.
#define PRAX_CALL_VOID(slot, ...) \
    do {                          \
        if ((slot) != nullptr) (slot)(__VA_ARGS__); \
    } while (0)

// This and the wrappers that follow mostly hand their arguments to one slot and return its result
// unchanged. hw must not be null, because the slot is read through it, and the arguments are not
// checked here.
s32 prax_init_hw(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.init_hw, hw); }
s32 prax_reset_hw(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.reset_hw, hw); }
s32 prax_start_hw(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.start_hw, hw); }
s32 prax_clear_hw_cntrs(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.clear_hw_cntrs, hw); }
// A void operation cannot report that its slot is empty; a caller that needs to know must look at
// the slot itself.
void prax_enable_relaxed_ordering(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.enable_relaxed_ordering, hw); }

// The return type is a media type, not a status, so an empty slot is reported as
// prax_media_type_unknown rather than PRAX_OPERATION_ABSENT.
prax_media_type prax_get_media_type(struct prax_hw *hw) {
    return hw->mac.ops.get_media_type != nullptr ? hw->mac.ops.get_media_type(hw) : prax_media_type_unknown;
}

// An empty slot gives 0 here, since a status code would be mistaken for a layer value.
u32 prax_get_supported_physical_layer(struct prax_hw *hw) {
    return hw->mac.ops.get_supported_physical_layer != nullptr ? hw->mac.ops.get_supported_physical_layer(hw) : 0;
}

// With an empty slot nothing is written to mac_addr. The same holds for the other wrappers with
// output pointers, so check the result before using the output.
s32 prax_get_mac_addr(struct prax_hw *hw, u8 *mac_addr) { return PRAX_CALL(hw->mac.ops.get_mac_addr, hw, mac_addr); }
s32 prax_get_san_mac_addr(struct prax_hw *hw, u8 *san_mac_addr) {
    return PRAX_CALL(hw->mac.ops.get_san_mac_addr, hw, san_mac_addr);
}
s32 prax_set_san_mac_addr(struct prax_hw *hw, u8 *san_mac_addr) {
    return PRAX_CALL(hw->mac.ops.set_san_mac_addr, hw, san_mac_addr);
}
s32 prax_get_device_caps(struct prax_hw *hw, u16 *device_caps) {
    return PRAX_CALL(hw->mac.ops.get_device_caps, hw, device_caps);
}
s32 prax_get_wwn_prefix(struct prax_hw *hw, u16 *wwnn_prefix, u16 *wwpn_prefix) {
    return PRAX_CALL(hw->mac.ops.get_wwn_prefix, hw, wwnn_prefix, wwpn_prefix);
}
s32 prax_get_fcoe_boot_status(struct prax_hw *hw, u16 *bs) { return PRAX_CALL(hw->mac.ops.get_fcoe_boot_status, hw, bs); }
s32 prax_get_bus_info(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.get_bus_info, hw); }
// The queue counts are plain fields of hw->mac, read without calling an operation; they mean
// something only once set-up has stored them.
u32 prax_get_num_of_tx_queues(struct prax_hw *hw) { return hw->mac.max_tx_queues; }
u32 prax_get_num_of_rx_queues(struct prax_hw *hw) { return hw->mac.max_rx_queues; }
s32 prax_stop_adapter(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.stop_adapter, hw); }
// Both part-number readers call the generic routine directly. No slot is involved, so a generation
// cannot replace them through its table.
s32 prax_read_pba_num(struct prax_hw *hw, u32 *pba_num) { return prax_read_pba_num_generic(hw, pba_num); }
s32 prax_read_pba_string(struct prax_hw *hw, u8 *pba_num, u32 pba_num_size) {
    return prax_read_pba_string_generic(hw, pba_num, pba_num_size);
}

// Identification runs only while the type is prax_phy_unknown; after that, calls return
// PRAX_SUCCESS at once without touching the slot.
s32 prax_identify_phy(struct prax_hw *hw) {
    if (hw->phy.type != prax_phy_unknown) return PRAX_SUCCESS;
    return PRAX_CALL(hw->phy.ops.identify, hw);
}

// An unknown PHY is identified first. If that fails for whatever reason, an empty identify slot
// included, the caller sees PRAX_FAIL_PHY and the reset slot is not called.
s32 prax_reset_phy(struct prax_hw *hw) {
    if (hw->phy.type == prax_phy_unknown && prax_identify_phy(hw) != PRAX_SUCCESS) return PRAX_FAIL_PHY;
    return PRAX_CALL(hw->phy.ops.reset, hw);
}

s32 prax_get_phy_firmware_version(struct prax_hw *hw, u16 *firmware_version) {
    return PRAX_CALL(hw->phy.ops.get_firmware_version, hw, firmware_version);
}

// An id of 0 triggers an identification attempt, but its result is dropped and the read goes ahead
// anyway. The attempt does nothing if phy.type is already known, because prax_identify_phy tests
// the type, not the id.
s32 prax_read_phy_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    if (hw->phy.id == 0) (void)prax_identify_phy(hw);
    return PRAX_CALL(hw->phy.ops.read_reg, hw, reg_addr, device_type, phy_data);
}

// Follows the same path as prax_read_phy_reg, so a first write can also cause an identification
// beforehand.
s32 prax_write_phy_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    if (hw->phy.id == 0) (void)prax_identify_phy(hw);
    return PRAX_CALL(hw->phy.ops.write_reg, hw, reg_addr, device_type, phy_data);
}

s32 prax_setup_phy_link(struct prax_hw *hw) { return PRAX_CALL(hw->phy.ops.setup_link, hw); }
// An empty slot counts as success here, unlike in the neighbouring PHY wrappers: having no
// internal link to set up is not an error.
s32 prax_setup_internal_phy(struct prax_hw *hw) {
    return hw->phy.ops.setup_internal_link != nullptr ? hw->phy.ops.setup_internal_link(hw) : PRAX_SUCCESS;
}
// Goes through the PHY table; prax_check_link below uses the MAC table and takes an extra flag for
// waiting.
s32 prax_check_phy_link(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up) {
    return PRAX_CALL(hw->phy.ops.check_link, hw, speed, link_up);
}
s32 prax_setup_phy_link_speed(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    return PRAX_CALL(hw->phy.ops.setup_link_speed, hw, speed, static_cast<BOOLEAN>(autoneg_wait_to_complete));
}
s32 prax_set_phy_power(struct prax_hw *hw, BOOLEAN on) { return PRAX_CALL(hw->phy.ops.set_phy_power, hw, on); }
s32 prax_enter_lplu(struct prax_hw *hw) { return PRAX_CALL(hw->phy.ops.enter_lplu, hw); }
s32 prax_handle_lasi(struct prax_hw *hw) { return PRAX_CALL(hw->phy.ops.handle_lasi, hw); }
// The three laser wrappers use the MAC table, not the PHY table, and do nothing when the slot is
// empty.
void prax_disable_tx_laser(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.disable_tx_laser, hw); }
void prax_enable_tx_laser(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.enable_tx_laser, hw); }
void prax_flap_tx_laser(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.flap_tx_laser, hw); }
s32 prax_setup_link(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    return PRAX_CALL(hw->mac.ops.setup_link, hw, speed, autoneg_wait_to_complete);
}
// A slot separate from that of prax_setup_link. Neither wrapper falls back on the other, so a
// generation that supports both must fill both.
s32 prax_setup_mac_link(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    return PRAX_CALL(hw->mac.ops.setup_mac_link, hw, speed, autoneg_wait_to_complete);
}
s32 prax_check_link(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up, BOOLEAN link_up_wait_to_complete) {
    return PRAX_CALL(hw->mac.ops.check_link, hw, speed, link_up, link_up_wait_to_complete);
}
s32 prax_get_link_capabilities(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    return PRAX_CALL(hw->mac.ops.get_link_capabilities, hw, speed, autoneg);
}
void prax_set_rate_select_speed(struct prax_hw *hw, prax_link_speed speed) {
    PRAX_CALL_VOID(hw->mac.ops.set_rate_select_speed, hw, speed);
}
s32 prax_led_on(struct prax_hw *hw, u32 index) { return PRAX_CALL(hw->mac.ops.led_on, hw, index); }
s32 prax_led_off(struct prax_hw *hw, u32 index) { return PRAX_CALL(hw->mac.ops.led_off, hw, index); }
s32 prax_blink_led_start(struct prax_hw *hw, u32 index) { return PRAX_CALL(hw->mac.ops.blink_led_start, hw, index); }
s32 prax_blink_led_stop(struct prax_hw *hw, u32 index) { return PRAX_CALL(hw->mac.ops.blink_led_stop, hw, index); }

// The EEPROM wrappers use their own table, hw->eeprom.ops. No wrapper calls this one first, so any
// order between initialising the parameters and the reads or writes is up to the caller.
s32 prax_init_eeprom_params(struct prax_hw *hw) { return PRAX_CALL(hw->eeprom.ops.init_params, hw); }
s32 prax_write_eeprom(struct prax_hw *hw, u16 offset, u16 data) { return PRAX_CALL(hw->eeprom.ops.write, hw, offset, data); }
// words counts 16-bit units, as the type of data shows, so the buffer must hold twice that many
// bytes.
s32 prax_write_eeprom_buffer(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    return PRAX_CALL(hw->eeprom.ops.write_buffer, hw, offset, words, data);
}
s32 prax_read_eeprom(struct prax_hw *hw, u16 offset, u16 *data) { return PRAX_CALL(hw->eeprom.ops.read, hw, offset, data); }
s32 prax_read_eeprom_buffer(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    return PRAX_CALL(hw->eeprom.ops.read_buffer, hw, offset, words, data);
}
s32 prax_validate_eeprom_checksum(struct prax_hw *hw, u16 *checksum_val) {
    return PRAX_CALL(hw->eeprom.ops.validate_checksum, hw, checksum_val);
}
s32 prax_update_eeprom_checksum(struct prax_hw *hw) { return PRAX_CALL(hw->eeprom.ops.update_checksum, hw); }
s32 prax_get_protected_block_size(struct prax_hw *hw, prax_eeprom_protected_block *block, u16 *eeprom_buffer,
                                  u32 eeprom_size) {
    return PRAX_CALL(hw->eeprom.ops.get_protected_block_size, hw, block, eeprom_buffer, eeprom_size);
}
// blocks_size is a pointer here but a plain value in the read and write wrappers below, so this
// operation is able to hand a changed count back to its caller.
s32 prax_get_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                              u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size) {
    return PRAX_CALL(hw->eeprom.ops.get_protected_blocks, hw, blocks, blocks_size, block_type_mask, eeprom_buffer,
                     eeprom_size);
}
s32 prax_read_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                               u16 *eeprom_buffer, u32 eeprom_size) {
    return PRAX_CALL(hw->eeprom.ops.read_protected_blocks, hw, blocks, blocks_size, eeprom_buffer, eeprom_size);
}
s32 prax_write_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                u16 *eeprom_buffer, u32 eeprom_size) {
    return PRAX_CALL(hw->eeprom.ops.write_protected_blocks, hw, blocks, blocks_size, eeprom_buffer, eeprom_size);
}

// Takes no table index, whereas prax_set_rar writes to the index its caller names.
s32 prax_insert_mac_addr(struct prax_hw *hw, u8 *addr, u32 vmdq) {
    return PRAX_CALL(hw->mac.ops.insert_mac_addr, hw, addr, vmdq);
}
s32 prax_set_rar(struct prax_hw *hw, u32 index, u8 *addr, u32 vmdq, u32 enable_addr) {
    return PRAX_CALL(hw->mac.ops.set_rar, hw, index, addr, vmdq, enable_addr);
}
s32 prax_clear_rar(struct prax_hw *hw, u32 index) { return PRAX_CALL(hw->mac.ops.clear_rar, hw, index); }
s32 prax_set_vmdq(struct prax_hw *hw, u32 rar, u32 vmdq) { return PRAX_CALL(hw->mac.ops.set_vmdq, hw, rar, vmdq); }
s32 prax_set_vmdq_san_mac(struct prax_hw *hw, u32 vmdq) { return PRAX_CALL(hw->mac.ops.set_vmdq_san_mac, hw, vmdq); }
s32 prax_clear_vmdq(struct prax_hw *hw, u32 rar, u32 vmdq) { return PRAX_CALL(hw->mac.ops.clear_vmdq, hw, rar, vmdq); }
s32 prax_init_rx_addrs(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.init_rx_addrs, hw); }
// Read straight from hw->mac like the queue counts, so there is no absent case to handle.
u32 prax_get_num_rx_addrs(struct prax_hw *hw) { return hw->mac.num_rar_entries; }
// The list is not walked here; func goes to the operation together with the raw list pointer and
// the count, and must fit the layout of that list.
s32 prax_update_uc_addr_list(struct prax_hw *hw, u8 *addr_list, u32 addr_count, prax_mc_addr_itr func) {
    return PRAX_CALL(hw->mac.ops.update_uc_addr_list, hw, addr_list, addr_count, func);
}
s32 prax_update_mc_addr_list(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count, prax_mc_addr_itr func,
                             BOOLEAN clear) {
    return PRAX_CALL(hw->mac.ops.update_mc_addr_list, hw, mc_addr_list, mc_addr_count, func, clear);
}
s32 prax_enable_mc(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.enable_mc, hw); }
s32 prax_disable_mc(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.disable_mc, hw); }
s32 prax_clear_vfta(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.clear_vfta, hw); }
s32 prax_set_vfta(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass) {
    return PRAX_CALL(hw->mac.ops.set_vfta, hw, vlan, vind, vlan_on, vlvf_bypass);
}
// vfta_delta is a pointer and vfta a value: the caller supplies the current word and keeps the
// variable through which a change can come back.
s32 prax_set_vlvf(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, u32 *vfta_delta, u32 vfta,
                  BOOLEAN vlvf_bypass) {
    return PRAX_CALL(hw->mac.ops.set_vlvf, hw, vlan, vind, vlan_on, vfta_delta, vfta, vlvf_bypass);
}
s32 prax_fc_enable(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.fc_enable, hw); }
s32 prax_setup_fc(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.setup_fc, hw); }
s32 prax_set_fw_drv_ver(struct prax_hw *hw, u8 maj, u8 min, u8 build, u8 ver) {
    return PRAX_CALL(hw->mac.ops.set_fw_drv_ver, hw, maj, min, build, ver);
}
s32 prax_get_thermal_sensor_data(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.get_thermal_sensor_data, hw); }
s32 prax_init_thermal_sensor_thresh(struct prax_hw *hw) {
    return PRAX_CALL(hw->mac.ops.init_thermal_sensor_thresh, hw);
}
// With an empty slot, map is left as it was, and the void return does not show it; fill map with a
// default before the call.
void prax_dcb_get_rtrup2tc(struct prax_hw *hw, u8 *map) { PRAX_CALL_VOID(hw->mac.ops.get_rtrup2tc, hw, map); }
s32 prax_dmac_config(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.dmac_config, hw); }
s32 prax_dmac_update_tcs(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.dmac_update_tcs, hw); }
s32 prax_dmac_config_tcs(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.dmac_config_tcs, hw); }
s32 prax_setup_eee(struct prax_hw *hw, BOOLEAN enable_eee) { return PRAX_CALL(hw->mac.ops.setup_eee, hw, enable_eee); }
s32 prax_read_kwtp_sb_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *phy_data) {
    return PRAX_CALL(hw->mac.ops.read_kwtp_sb_reg, hw, reg_addr, device_type, phy_data);
}
s32 prax_write_kwtp_sb_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 phy_data) {
    return PRAX_CALL(hw->mac.ops.write_kwtp_sb_reg, hw, reg_addr, device_type, phy_data);
}
void prax_disable_mdd(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.disable_mdd, hw); }
void prax_enable_mdd(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.enable_mdd, hw); }
// An empty slot leaves *vf_bitmap untouched, so clear it beforehand to be able to read the result
// as no events.
void prax_mdd_event(struct prax_hw *hw, u32 *vf_bitmap) { PRAX_CALL_VOID(hw->mac.ops.mdd_event, hw, vf_bitmap); }
void prax_restore_mdd_vf(struct prax_hw *hw, u32 vf) { PRAX_CALL_VOID(hw->mac.ops.restore_mdd_vf, hw, vf); }
s32 prax_bypass_rw(struct prax_hw *hw, u32 cmd, u32 *status) { return PRAX_CALL(hw->mac.ops.bypass_rw, hw, cmd, status); }
// The slot takes only the two register values, without hw. An empty slot gives 0xFF, which is
// neither TRUE nor FALSE but passes a plain truth test, so a caller that must tell the cases apart
// has to compare the value.
BOOLEAN prax_bypass_valid_rd(struct prax_hw *hw, u32 in_reg, u32 out_reg) {
    return hw->mac.ops.bypass_valid_rd != nullptr ? hw->mac.ops.bypass_valid_rd(in_reg, out_reg) : BOOLEAN{0xFF};
}
s32 prax_bypass_set(struct prax_hw *hw, u32 cmd, u32 event, u32 action) {
    return PRAX_CALL(hw->mac.ops.bypass_set, hw, cmd, event, action);
}
s32 prax_bypass_rd_eep(struct prax_hw *hw, u32 addr, u8 *value) {
    return PRAX_CALL(hw->mac.ops.bypass_rd_eep, hw, addr, value);
}
s32 prax_read_analog_reg8(struct prax_hw *hw, u32 reg, u8 *val) { return PRAX_CALL(hw->mac.ops.read_analog_reg8, hw, reg, val); }
s32 prax_write_analog_reg8(struct prax_hw *hw, u32 reg, u8 val) {
    return PRAX_CALL(hw->mac.ops.write_analog_reg8, hw, reg, val);
}
s32 prax_init_uta_tables(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.init_uta_tables, hw); }
s32 prax_read_i2c_byte(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    return PRAX_CALL(hw->phy.ops.read_i2c_byte, hw, byte_offset, dev_addr, data);
}
// The unlocked forms have slots of their own. An empty one is reported as absent rather than being
// served by the ordinary slot, and the same goes for the link wrappers below.
s32 prax_read_i2c_byte_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    return PRAX_CALL(hw->phy.ops.read_i2c_byte_unlocked, hw, byte_offset, dev_addr, data);
}
s32 prax_write_i2c_byte(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    return PRAX_CALL(hw->phy.ops.write_i2c_byte, hw, byte_offset, dev_addr, data);
}
s32 prax_write_i2c_byte_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    return PRAX_CALL(hw->phy.ops.write_i2c_byte_unlocked, hw, byte_offset, dev_addr, data);
}
// Unlike the byte wrappers, the EEPROM forms take no device address; the operation has to supply
// it.
s32 prax_read_i2c_eeprom(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data) {
    return PRAX_CALL(hw->phy.ops.read_i2c_eeprom, hw, byte_offset, eeprom_data);
}
s32 prax_write_i2c_eeprom(struct prax_hw *hw, u8 byte_offset, u8 eeprom_data) {
    return PRAX_CALL(hw->phy.ops.write_i2c_eeprom, hw, byte_offset, eeprom_data);
}
// The link wrappers use a fourth table, hw->link.ops, beside those of the MAC, PHY and EEPROM.
s32 prax_read_link(struct prax_hw *hw, u8 addr, u16 reg, u16 *val) { return PRAX_CALL(hw->link.ops.read_link, hw, addr, reg, val); }
s32 prax_read_link_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 *val) {
    return PRAX_CALL(hw->link.ops.read_link_unlocked, hw, addr, reg, val);
}
s32 prax_write_link(struct prax_hw *hw, u8 addr, u16 reg, u16 val) { return PRAX_CALL(hw->link.ops.write_link, hw, addr, reg, val); }
s32 prax_write_link_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 val) {
    return PRAX_CALL(hw->link.ops.write_link_unlocked, hw, addr, reg, val);
}
s32 prax_enable_rx_dma(struct prax_hw *hw, u32 regval) { return PRAX_CALL(hw->mac.ops.enable_rx_dma, hw, regval); }
// No state is kept here about whether the path is on or off, so each caller must pair this with
// prax_enable_sec_rx_path, on its error paths too.
s32 prax_disable_sec_rx_path(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.disable_sec_rx_path, hw); }
s32 prax_enable_sec_rx_path(struct prax_hw *hw) { return PRAX_CALL(hw->mac.ops.enable_sec_rx_path, hw); }
// Test the result before going on: PRAX_OPERATION_ABSENT means that nothing was acquired. The
// release below returns nothing, so a mismatched mask would not be noticed in these wrappers.
s32 prax_acquire_swfw_semaphore(struct prax_hw *hw, u32 mask) { return PRAX_CALL(hw->mac.ops.acquire_swfw_sync, hw, mask); }
void prax_release_swfw_semaphore(struct prax_hw *hw, u32 mask) { PRAX_CALL_VOID(hw->mac.ops.release_swfw_sync, hw, mask); }
void prax_init_swfw_semaphore(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.init_swfw_sync, hw); }
void prax_disable_rx(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.disable_rx, hw); }
void prax_enable_rx(struct prax_hw *hw) { PRAX_CALL_VOID(hw->mac.ops.enable_rx, hw); }
// The setting concerns one pool per call; a caller that wants it for several pools has to loop.
void prax_set_source_address_pruning(struct prax_hw *hw, BOOLEAN enable, u32 pool) {
    PRAX_CALL_VOID(hw->mac.ops.set_source_address_pruning, hw, enable, pool);
}
// vf is signed here, while prax_restore_mdd_vf takes an unsigned one; it is passed on without a
// range check, so the caller must keep it within the VFs in use.
void prax_set_ethertype_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf) {
    PRAX_CALL_VOID(hw->mac.ops.set_ethertype_anti_spoofing, hw, enable, vf);
}
