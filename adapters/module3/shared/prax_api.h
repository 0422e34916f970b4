// The 10 Gb shared code's functions: generation detection and set-up, the API wrappers the adapter layer
// calls, the generic operations the generation fillers install, and the second generation's operations.
#pragma once

#include "prax_roles.h"
#include "prax_type.h"

// ---- Device ids ------------------------------------------------------------------------------------------------

inline constexpr u16 PRAX_VENDOR_ID = 0xC41A;
// The byte-order tool's target: a second-generation backplane device.
inline constexpr u16 PRAX_DEV_ID_M402_KX4 = 0x4A9C;
// Second-generation devices by role.
inline constexpr u16 PRAX_DEV_ID_M402_CX4 = 0x4AA3;
// The ids are not grouped by role: the backplane parts sit at 0x4A9C and 0x4A9D, this copper part
// at 0x4AA4 and the SFI part at 0x4AA7. Compare a device id for equality with one of these
// constants; a numeric range would take in parts with another role.
inline constexpr u16 PRAX_DEV_ID_M402_T3 = 0x4AA4;  // copper with the second-generation copper PHY
inline constexpr u16 PRAX_DEV_ID_M402_SFP_EM = 0x4AAC;  // FPGA emulation
inline constexpr u16 PRAX_DEV_ID_M402_QSFP = 0x4AAE;
inline constexpr u16 PRAX_DEV_ID_M402_SFP_FIXED = 0x4AAF;
inline constexpr u16 PRAX_DEV_ID_M402_XAUI = 0x4A9D;  // backplane with a XAUI interface
inline constexpr u16 PRAX_DEV_ID_M402_SFI = 0x4AA7;   // SFP+ with an SFI interface
// Device ids by role of the LED and FPGA rules, one table: the second-generation device whose blink also drives
// LED 1's mode byte, and the FPGA models of the third and fourth generations.
inline constexpr u16 PRAX_DEV_ID_M402_BLINK_LED1 = 0x4AA5;
// This id is a literal, while the fourth generation's below comes from the role lookup, so a
// change to the device table does not reach this line.
inline constexpr u16 PRAX_DEV_ID_M403_FPGA = 0x4AC4;
// The lookup initialises a constexpr, so it has to resolve while compiling and costs nothing at
// run time. The result is checked below against 0x4AD3.
inline constexpr u16 PRAX_DEV_ID_M404_FPGA = prax_only_id(prax_mac_M404, prax_role::fpga);
// The SoC devices with the external copper PHY that carries the port's LEDs (the SoC-x one's blink also parks
// the PHY's LED provisioning).
inline constexpr u16 PRAX_DEV_ID_M404EM_X_AQUANTIA = prax_only_id(prax_mac_M404EM_x, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS);
// This lookup passes PRAX_ROLE_PHY_LEDS as a third argument, which the FPGA, SFP and bypass
// lookups omit. The result, 0x4AF3, differs from the SoC-x id 0x4AE5, so code that handles the
// PHY's LEDs on both SoC families has to test both constants.
inline constexpr u16 PRAX_DEV_ID_M404EM_A_AQUANTIA = prax_only_id(prax_mac_M404EM_a, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS);
// The SoC devices whose PHY keeps its configuration in an EEPROM: over the two-wire bus (SoC-x), over MDIO (SoC-a).
inline constexpr u16 PRAX_DEV_ID_M404EM_X_CORTINA = prax_only_id(prax_mac_M404EM_x, prax_role::sfp_mux);
// The role differs from the SoC-x line (sfp_mdio_phy instead of sfp_mux) because the access path
// differs. Code that picks a bus from the device id must keep 0x4AE6 and 0x4AF4 apart.
inline constexpr u16 PRAX_DEV_ID_M404EM_A_CORTINA = prax_only_id(prax_mac_M404EM_a, prax_role::sfp_mdio_phy);
// The bypass adapters, one per generation that has the controller's pins.
inline constexpr u16 PRAX_DEV_ID_M402_BYPASS = prax_only_id(prax_mac_m402EB, prax_role::bypass);
// The role is the same as on the line above and the MAC type alone changes, which moves the result
// from 0x4AAB to 0x4AC2.
inline constexpr u16 PRAX_DEV_ID_M403_BYPASS = prax_only_id(prax_mac_M403, prax_role::bypass);
// Ties the looked-up ids to their expected numbers. If an edit to the role table made a lookup
// yield another device, the build would stop here and the bypass code would not quietly follow the
// wrong adapter.
static_assert(PRAX_DEV_ID_M402_BYPASS == 0x4AAB && PRAX_DEV_ID_M403_BYPASS == 0x4AC2);
// The same check for the ids looked up for the fourth generation and the SoC parts. When a device
// table entry is changed on purpose, change the number here in the same edit.
static_assert(PRAX_DEV_ID_M404_FPGA == 0x4AD3 && PRAX_DEV_ID_M404EM_X_AQUANTIA == 0x4AE5 &&
              PRAX_DEV_ID_M404EM_A_AQUANTIA == 0x4AF3 && PRAX_DEV_ID_M404EM_X_CORTINA == 0x4AE6 &&
              PRAX_DEV_ID_M404EM_A_CORTINA == 0x4AF4);

// ---- Link fields the first two generations share --------------------------------------------------------------

// The link mode select of AUTOC (bits 15:13).
inline constexpr u32 PRAX_AUTOC_LMS_MASK = 0xE000, PRAX_AUTOC_LMS_SHIFT = 13;
// Masks before shifting, so bits above 15 cannot leak into the result and it stays within 0 to 7.
// For example, 0x12346000 is masked to 0x6000 and shifted down by 13 to give 3.
inline constexpr u32 prax_autoc_lms(u32 autoc) { return (autoc & PRAX_AUTOC_LMS_MASK) >> PRAX_AUTOC_LMS_SHIFT; }
// The physical layers a copper PHY's extended abilities (PMA/PMD register 0xB) name: 10GBASE-T, 1000BASE-T,
// 100BASE-TX.
inline constexpr u32 prax_copper_layers(u16 ability) {
    // The source bits 2, 5 and 7 are not adjacent, so they are tested one by one and packed into
    // bits 0, 1 and 2. An ability of 0x24 gives 0x1 | 0x2 = 0x3, and 0xA4 gives 0x7. Other ability
    // bits are ignored, so a PHY that sets none of the three yields 0.
    return ((ability & 0x4) ? 0x1u : 0u) | ((ability & 0x20) ? 0x2u : 0u) | ((ability & 0x80) ? 0x4u : 0u);
}

// ---- Hardware record and generation set-up ------------------------------------------------------------------

s32 prax_set_mac_type(struct prax_hw *hw);
// The functions in this group share one signature, a hardware record in and a status out. They
// take the record by pointer, so what they detect or install stays in it for later calls, and the
// status has to be checked before the record is relied on.
s32 prax_init_shared_code(struct prax_hw *hw);
s32 prax_init_ops_generic(struct prax_hw *hw);
s32 prax_init_ops_m401(struct prax_hw *hw);
s32 prax_init_ops_m402(struct prax_hw *hw);
s32 prax_init_ops_M403(struct prax_hw *hw);
// The SoC variants of this generation have their own fillers, prax_init_ops_M404EM with its _x and
// _a forms, declared with the fourth-generation functions further down.
s32 prax_init_ops_M404(struct prax_hw *hw);

// The extern matters: a const array at namespace scope otherwise has internal linkage in C++, and
// its definition would be invisible to other source files. The source that defines these tables
// therefore needs these declarations in view. The five tables have the same length, so one index,
// from 0 to PRAX_MVALS_COUNT - 1, names the same entry in each of them. A new index needs a value
// in all five, since an initialiser that is too short still compiles and leaves the last entries
// 0.
extern const u32 prax_mvals_base[PRAX_MVALS_COUNT];
extern const u32 prax_mvals_M403[PRAX_MVALS_COUNT];
extern const u32 prax_mvals_M404[PRAX_MVALS_COUNT];
extern const u32 prax_mvals_M404EM_x[PRAX_MVALS_COUNT];
extern const u32 prax_mvals_M404EM_a[PRAX_MVALS_COUNT];

// ---- API wrappers ---------------------------------------------------------------------------------------------

s32 prax_init_hw(struct prax_hw *hw);
// The wrapper has the same parameters as the generation functions behind it, such as
// prax_reset_hw_m401, prax_reset_hw_m402 and prax_reset_hw_M403. That lets one function pointer
// type hold whichever was installed. To change the parameters of an operation, change the wrapper,
// the generic form and the generation forms together.
s32 prax_reset_hw(struct prax_hw *hw);
s32 prax_start_hw(struct prax_hw *hw);
s32 prax_clear_hw_cntrs(struct prax_hw *hw);
void prax_enable_relaxed_ordering(struct prax_hw *hw);
// Returns the media type itself, with no separate status, so a failure can be expressed only as
// one of the enumeration's values.
prax_media_type prax_get_media_type(struct prax_hw *hw);
// The return value is a set of layer bits and leaves no room for a status. Bits such as those of
// prax_copper_layers can be combined with OR, so test single bits and not the whole value.
u32 prax_get_supported_physical_layer(struct prax_hw *hw);
// The buffer's length is not passed. An Ethernet address takes six bytes, so the caller has to
// provide at least that much room.
s32 prax_get_mac_addr(struct prax_hw *hw, u8 *mac_addr);
s32 prax_get_san_mac_addr(struct prax_hw *hw, u8 *san_mac_addr);
// The address is an input here, but the parameter is not const, so a caller that holds a const
// address has to copy it to a local buffer first.
s32 prax_set_san_mac_addr(struct prax_hw *hw, u8 *san_mac_addr);
s32 prax_get_device_caps(struct prax_hw *hw, u16 *device_caps);
// Both results are u16 pointers, so the compiler accepts them in either order. The node name
// prefix comes first and the port name prefix second.
s32 prax_get_wwn_prefix(struct prax_hw *hw, u16 *wwnn_prefix, u16 *wwpn_prefix);
s32 prax_get_fcoe_boot_status(struct prax_hw *hw, u16 *bs);
s32 prax_get_bus_info(struct prax_hw *hw);
u32 prax_get_num_of_tx_queues(struct prax_hw *hw);
u32 prax_get_num_of_rx_queues(struct prax_hw *hw);
s32 prax_stop_adapter(struct prax_hw *hw);
s32 prax_read_pba_num(struct prax_hw *hw, u32 *pba_num);
// Unlike prax_read_pba_num, which stores a single number, this fills a byte buffer, and
// pba_num_size tells the callee how much room it has. Pass the size of the whole buffer, not the
// length of the text expected.
s32 prax_read_pba_string(struct prax_hw *hw, u8 *pba_num, u32 pba_num_size);
s32 prax_identify_phy(struct prax_hw *hw);
s32 prax_reset_phy(struct prax_hw *hw);
s32 prax_get_phy_firmware_version(struct prax_hw *hw, u16 *firmware_version);
// The register comes before the MDIO device, and both are u32, so swapped arguments compile. To
// read the extended abilities that prax_copper_layers decodes, reg_addr is 0xB and device_type is
// 1, the number IEEE 802.3 gives the PMA/PMD device.
s32 prax_read_phy_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
s32 prax_setup_phy_link(struct prax_hw *hw);
s32 prax_setup_internal_phy(struct prax_hw *hw);
// Two results come back through pointers besides the status. Check the status first, then link_up,
// and use the speed after both.
s32 prax_check_phy_link(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up);
s32 prax_setup_phy_link_speed(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_set_phy_power(struct prax_hw *hw, BOOLEAN on);
s32 prax_enter_lplu(struct prax_hw *hw);
s32 prax_handle_lasi(struct prax_hw *hw);
void prax_disable_tx_laser(struct prax_hw *hw);
void prax_enable_tx_laser(struct prax_hw *hw);
void prax_flap_tx_laser(struct prax_hw *hw);
s32 prax_setup_link(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
// The parameters match those of prax_setup_link exactly, so the compiler will not notice if one is
// called in place of the other. The generation functions named prax_setup_mac_link_* have this
// same parameter list.
s32 prax_setup_mac_link(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
// With link_up_wait_to_complete set, the call may hold the caller while the link comes up, so pass
// FALSE from a context that must not wait.
s32 prax_check_link(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up, BOOLEAN link_up_wait_to_complete);
s32 prax_get_link_capabilities(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
void prax_set_rate_select_speed(struct prax_hw *hw, prax_link_speed speed);
s32 prax_led_on(struct prax_hw *hw, u32 index);
s32 prax_led_off(struct prax_hw *hw, u32 index);
s32 prax_blink_led_start(struct prax_hw *hw, u32 index);
s32 prax_blink_led_stop(struct prax_hw *hw, u32 index);
s32 prax_init_eeprom_params(struct prax_hw *hw);
// Offsets count 16-bit words, not bytes, which is why data is a u16. Byte address 0x5A in an image
// is word 0x2D here.
s32 prax_write_eeprom(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_eeprom_buffer(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_read_eeprom(struct prax_hw *hw, u16 offset, u16 *data);
// Reads consecutive words, and data must have room for as many as words says. With offset 0x2D and
// words 2 the buffer receives both halves of the ETrack id: data[0] is the low half and data[1]
// the high half, so 0x5678 and 0x1234 make 0x12345678.
s32 prax_read_eeprom_buffer(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_validate_eeprom_checksum(struct prax_hw *hw, u16 *checksum_val);
s32 prax_update_eeprom_checksum(struct prax_hw *hw);
s32 prax_get_protected_block_size(struct prax_hw *hw, prax_eeprom_protected_block *block, u16 *eeprom_buffer,
                                  u32 eeprom_size);
// The block count is passed by pointer here, so the callee can report a number back through it.
// The read and write calls below take the count by value. Fetch the list first, then pass the
// resulting count on to them.
s32 prax_get_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                              u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_read_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                               u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_write_protected_blocks(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                u16 *eeprom_buffer, u32 eeprom_size);
// Has no index parameter, unlike prax_set_rar, so the choice of receive address entry is left to
// the callee. Use prax_set_rar when the caller owns a particular entry.
s32 prax_insert_mac_addr(struct prax_hw *hw, u8 *addr, u32 vmdq);
s32 prax_set_rar(struct prax_hw *hw, u32 index, u8 *addr, u32 vmdq, u32 enable_addr);
s32 prax_clear_rar(struct prax_hw *hw, u32 index);
// The receive address entry comes first and the pool second. Both are u32, so swapped arguments
// compile and would tie the wrong entry to the wrong pool.
s32 prax_set_vmdq(struct prax_hw *hw, u32 rar, u32 vmdq);
// Takes a pool but no entry index: the entry that holds the SAN address has to be known from the
// hardware record.
s32 prax_set_vmdq_san_mac(struct prax_hw *hw, u32 vmdq);
s32 prax_clear_vmdq(struct prax_hw *hw, u32 rar, u32 vmdq);
s32 prax_init_rx_addrs(struct prax_hw *hw);
u32 prax_get_num_rx_addrs(struct prax_hw *hw);
// The list is a plain byte pointer and func steps through it, so the spacing of the addresses is
// known to the iterator and not to this call. addr_count counts addresses, not bytes. The iterator
// type is shared with the multicast call below, which also has a flag for clearing.
s32 prax_update_uc_addr_list(struct prax_hw *hw, u8 *addr_list, u32 addr_count, prax_mc_addr_itr func);
s32 prax_update_mc_addr_list(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count, prax_mc_addr_itr func,
                             BOOLEAN clear);
s32 prax_enable_mc(struct prax_hw *hw);
s32 prax_disable_mc(struct prax_hw *hw);
s32 prax_clear_vfta(struct prax_hw *hw);
// vlan and vind are neighbouring u32 values, as vlan_on and vlvf_bypass are neighbouring flags.
// Check the order at each call, since the compiler cannot tell them apart.
s32 prax_set_vfta(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass);
// vfta_delta is a pointer and vfta a value: the callee can change the pending difference for the
// caller but sees the filter word only as a copy. Read the difference back after the call, not
// before.
s32 prax_set_vlvf(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, u32 *vfta_delta, u32 vfta,
                  BOOLEAN vlvf_bypass);
s32 prax_fc_enable(struct prax_hw *hw);
s32 prax_setup_fc(struct prax_hw *hw);
// Each part of the version is a u8, so larger numbers are cut to their low eight bits: a build
// number of 300 would arrive as 44.
s32 prax_set_fw_drv_ver(struct prax_hw *hw, u8 maj, u8 min, u8 build, u8 ver);
s32 prax_get_thermal_sensor_data(struct prax_hw *hw);
s32 prax_init_thermal_sensor_thresh(struct prax_hw *hw);
void prax_dcb_get_rtrup2tc(struct prax_hw *hw, u8 *map);
void prax_dcb_get_rtrup2tc_generic(struct prax_hw *hw, u8 *map);
void prax_set_rxpba_generic(struct prax_hw *hw, s32 num_pb, u32 headroom, s32 strategy);
// Takes no hardware record, unlike the wrapper prax_bypass_valid_rd, so its answer can rest only
// on the two words given. A caller has to pass the word it sent as in_reg and the word it got back
// as out_reg.
BOOLEAN prax_bypass_valid_rd_generic(u32 in_reg, u32 out_reg);
s32 prax_bypass_rw_generic(struct prax_hw *hw, u32 cmd, u32 *status);
s32 prax_bypass_set_generic(struct prax_hw *hw, u32 cmd, u32 event, u32 action);
// Reads a single byte of the controller's EEPROM. The address field of the command word is eight
// bits wide, so addr has to stay below PRAX_BYPASS_EEPROM_SIZE.
s32 prax_bypass_rd_eep_generic(struct prax_hw *hw, u32 addr, u8 *value);
// The bypass controller's command word: the command in bits 31:30 (0 status and control, 1 compared payload, 2
// and 3 its EEPROM), bit 29 write; an EEPROM access carries the address in bits 15:8 and the data in bits 7:0.
inline constexpr u32 PRAX_BYPASS_CMD_MASK = 0xC0000000, PRAX_BYPASS_CMD_CTL = 0x00000000, PRAX_BYPASS_WRITE = 0x20000000;
// Reading address 0x12 makes the word 0x80000000 | (0x12 << 8) = 0x80001200, and writing 0x34
// there adds the write bit and the data for 0xA0001234. Both give 0x80000000 under
// PRAX_BYPASS_CMD_MASK. Command 3 also belongs to the EEPROM but masks to 0xC0000000, so a
// comparison with this constant alone does not match it. Address 256 would spill into bit 16,
// which is why the size is the limit.
inline constexpr u32 PRAX_BYPASS_CMD_EEPROM = 0x80000000, PRAX_BYPASS_EEPROM_SIZE = 256;
s32 prax_dmac_config(struct prax_hw *hw);
s32 prax_dmac_update_tcs(struct prax_hw *hw);
s32 prax_dmac_config_tcs(struct prax_hw *hw);
s32 prax_setup_eee(struct prax_hw *hw, BOOLEAN enable_eee);
// The data is 32 bits wide here, while prax_read_phy_reg stores 16 bits. The two calls therefore
// need result variables of different types although their other parameters look alike.
s32 prax_read_kwtp_sb_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *phy_data);
s32 prax_write_kwtp_sb_reg(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 phy_data);
void prax_disable_mdd(struct prax_hw *hw);
void prax_enable_mdd(struct prax_hw *hw);
// The pointer carries no length. Virtual function indexes run from 0 to 63 and a u32 has 32 bits,
// so a map of all of them takes two words: index 40 would be bit 8 of the second word.
void prax_mdd_event(struct prax_hw *hw, u32 *vf_bitmap);
// Takes one function's index where prax_mdd_event reports a bitmap, so a caller has to walk the
// set bits and call this for each function it wants restored.
void prax_restore_mdd_vf(struct prax_hw *hw, u32 vf);
s32 prax_bypass_rw(struct prax_hw *hw, u32 cmd, u32 *status);
BOOLEAN prax_bypass_valid_rd(struct prax_hw *hw, u32 in_reg, u32 out_reg);
s32 prax_bypass_set(struct prax_hw *hw, u32 cmd, u32 event, u32 action);
s32 prax_bypass_rd_eep(struct prax_hw *hw, u32 addr, u8 *value);
s32 prax_read_analog_reg8(struct prax_hw *hw, u32 reg, u8 *val);
// reg is a u32, but the value must not exceed PRAX_ANALOG_REG_MAX. Register 0x12 becomes 0x1200 in
// the window, whereas 0x100 would become 0x10000, which is bit 16, the read bit.
s32 prax_write_analog_reg8(struct prax_hw *hw, u32 reg, u8 val);
s32 prax_init_uta_tables(struct prax_hw *hw);
// The offset inside the device comes first and the device's bus address second. Both are u8, so a
// swapped pair compiles and addresses another device.
s32 prax_read_i2c_byte(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
// Leaves out the lock that the plain form takes, so the caller must already hold it. Use this form
// for several transfers that belong together under one hold of the lock.
s32 prax_read_i2c_byte_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
s32 prax_write_i2c_byte(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
s32 prax_write_i2c_byte_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
// Has no device address parameter: the callee supplies the module EEPROM's address. To reach
// another device on the bus, use prax_read_i2c_byte.
s32 prax_read_i2c_eeprom(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data);
s32 prax_write_i2c_eeprom(struct prax_hw *hw, u8 byte_offset, u8 eeprom_data);
s32 prax_read_link(struct prax_hw *hw, u8 addr, u16 reg, u16 *val);
s32 prax_read_link_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 *val);
s32 prax_write_link(struct prax_hw *hw, u8 addr, u16 reg, u16 val);
s32 prax_write_link_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 val);
s32 prax_enable_rx_dma(struct prax_hw *hw, u32 regval);
s32 prax_disable_sec_rx_path(struct prax_hw *hw);
s32 prax_enable_sec_rx_path(struct prax_hw *hw);
// The mask names the resources wanted. Acquiring can fail, so check the status before touching
// them, and afterwards release the same mask. Do not release after a failed acquire, since the
// resources then belong to someone else.
s32 prax_acquire_swfw_semaphore(struct prax_hw *hw, u32 mask);
void prax_release_swfw_semaphore(struct prax_hw *hw, u32 mask);
void prax_init_swfw_semaphore(struct prax_hw *hw);
void prax_disable_rx(struct prax_hw *hw);
void prax_enable_rx(struct prax_hw *hw);
void prax_set_source_address_pruning(struct prax_hw *hw, BOOLEAN enable, u32 pool);
// The function index is signed here, while the pool of prax_set_source_address_pruning is
// unsigned. Check the index before the call, because a negative number passes the compiler.
void prax_set_ethertype_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf);

// ---- EEPROM access and checksum -------------------------------------------------------------------------------

s32 prax_init_eeprom_params_generic(struct prax_hw *hw);
s32 prax_read_eerd_generic(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_eerd_buffer_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_write_eewr_generic(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_eewr_buffer_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
// One poll serves both directions, and ee_reg tells it which register to watch. Pass the one that
// was just started, or the wait ends on the state of the other.
s32 prax_poll_eerd_eewr_done(struct prax_hw *hw, u32 ee_reg);
s32 prax_read_eeprom_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_eeprom_buffer_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_write_eeprom_generic(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_eeprom_buffer_bit_bang_generic(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_detect_eeprom_page_size_generic(struct prax_hw *hw, u16 offset);
// There is no output parameter, so the s32 carries both the checksum and a failure. A 16-bit
// checksum fills 0 to 65535 and leaves the negative values free. Test the result before narrowing
// it to u16: -1 would turn into 0xFFFF, which looks like a real checksum.
s32 prax_calc_eeprom_checksum_generic(struct prax_hw *hw);
s32 prax_validate_eeprom_checksum_generic(struct prax_hw *hw, u16 *checksum_val);
s32 prax_update_eeprom_checksum_generic(struct prax_hw *hw);

// ---- NVM records ----------------------------------------------------------------------------------------------

s32 prax_read_pba_num_generic(struct prax_hw *hw, u32 *pba_num);
s32 prax_read_pba_string_generic(struct prax_hw *hw, u8 *pba_num, u32 pba_num_size);
s32 prax_get_pba_block_size(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, u16 *pba_block_size);
// Two limits are passed: eeprom_buf_size for the image in memory and max_pba_block_size for the
// room the caller has for the block. Find the size with prax_get_pba_block_size first when that
// room has to be allocated.
s32 prax_read_pba_raw(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, u16 max_pba_block_size,
                      struct prax_pba *pba);
s32 prax_write_pba_raw(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, struct prax_pba *pba);
// Returns nothing, so a failed read cannot be seen from the call itself. A caller has to judge by
// the contents of nvm_ver.
void prax_get_nvm_version(struct prax_hw *hw, struct prax_nvm_version *nvm_ver);
// The ETrack id of words 0x2D and 0x2E; the first failing read's status.
s32 prax_read_etrack_id(struct prax_hw *hw, u32 *etrack_id);
// Writes the low half to word 0x2D, then the high half to word 0x2E; the first failing write's status.
s32 prax_write_etrack_id(struct prax_hw *hw, u32 etrack_id);
s32 prax_get_san_mac_addr_offset(struct prax_hw *hw, u16 *san_mac_offset);
s32 prax_get_san_mac_addr_generic(struct prax_hw *hw, u8 *san_mac_addr);
s32 prax_set_san_mac_addr_generic(struct prax_hw *hw, u8 *san_mac_addr);
s32 prax_get_wwn_prefix_generic(struct prax_hw *hw, u16 *wwnn_prefix, u16 *wwpn_prefix);
s32 prax_get_fcoe_boot_status_generic(struct prax_hw *hw, u16 *bs);
s32 prax_get_device_caps_generic(struct prax_hw *hw, u16 *device_caps);
s32 prax_get_protected_block_size_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                          u16 *eeprom_buffer, u32 eeprom_size);
// The parameters are those of prax_get_protected_blocks plus a table and its entry count. Those
// two are what a generation function such as prax_get_protected_blocks_m402 has to add to use this
// routine. The table is const and can be shared between adapters, while the result goes to the
// caller's blocks.
s32 prax_get_protected_blocks_from_table(struct prax_hw *hw, const prax_eeprom_protected_block *table,
                                         u16 table_entries, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                         u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_read_eeprom_protected_block_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                             u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_read_protected_blocks_generic(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                       u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_write_eeprom_protected_block_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                              u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_write_protected_blocks_generic(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                        u16 *eeprom_buffer, u32 eeprom_size);

// ---- Software/firmware synchronisation ----------------------------------------------------------------------

s32 prax_get_eeprom_semaphore(struct prax_hw *hw);
void prax_release_eeprom_semaphore(struct prax_hw *hw);
s32 prax_acquire_swfw_sync(struct prax_hw *hw, u32 mask);
void prax_release_swfw_sync(struct prax_hw *hw, u32 mask);
s32 prax_get_swfw_sync_semaphore(struct prax_hw *hw);
void prax_release_swfw_sync_semaphore(struct prax_hw *hw);
s32 prax_acquire_swfw_sync_M403(struct prax_hw *hw, u32 mask);
// Pair this with prax_acquire_swfw_sync_M403 and not with the plain prax_release_swfw_sync. The
// signatures are the same, so a mixed pair compiles, and the two operation pointers have to be
// installed together.
void prax_release_swfw_sync_M403(struct prax_hw *hw, u32 mask);
void prax_init_swfw_sync_M403(struct prax_hw *hw);

// ---- Host interface, driver version and thermal sensors --------------------------------------------------------

s32 prax_host_interface_command(struct prax_hw *hw, u32 *buffer, u32 length, u32 timeout, BOOLEAN return_data);
u8 prax_calculate_checksum(const u8 *buffer, u32 length);
s32 prax_get_hi_status(struct prax_hw *hw, u8 *status);
s32 prax_set_fw_drv_ver_generic(struct prax_hw *hw, u8 maj, u8 min, u8 build, u8 sub);
s32 prax_init_thermal_sensor_thresh_generic(struct prax_hw *hw);
s32 prax_get_thermal_sensor_data_generic(struct prax_hw *hw);
s32 prax_init_thermal_sensor_thresh_M403(struct prax_hw *hw);
s32 prax_get_thermal_sensor_data_M403(struct prax_hw *hw);

// ---- Start, stop, bus and receive path ----------------------------------------------------------------------

s32 prax_init_hw_generic(struct prax_hw *hw);
s32 prax_start_hw_generic(struct prax_hw *hw);
s32 prax_start_hw_gen2(struct prax_hw *hw);
s32 prax_stop_adapter_generic(struct prax_hw *hw);
s32 prax_disable_pcie_master(struct prax_hw *hw);
u32 prax_pcie_timeout_poll(struct prax_hw *hw);
void prax_clear_tx_pending(struct prax_hw *hw);
s32 prax_get_bus_info_generic(struct prax_hw *hw);
// Takes a link status word that the caller has already read, and has no status to return. The
// results can reach the caller only through the hardware record.
void prax_set_pci_config_data_generic(struct prax_hw *hw, u16 link_status);
void prax_set_lan_id_multi_port_pcie(struct prax_hw *hw);
u16 prax_get_pcie_msix_count_generic(struct prax_hw *hw);
void prax_enable_relaxed_ordering_gen2(struct prax_hw *hw);
void prax_enable_rx_generic(struct prax_hw *hw);
void prax_disable_rx_generic(struct prax_hw *hw);
s32 prax_enable_rx_dma_generic(struct prax_hw *hw, u32 regval);
s32 prax_disable_sec_rx_path_generic(struct prax_hw *hw);
s32 prax_enable_sec_rx_path_generic(struct prax_hw *hw);
s32 prax_get_mac_addr_generic(struct prax_hw *hw, u8 *mac_addr);
BOOLEAN prax_mng_present(struct prax_hw *hw);
BOOLEAN prax_mng_enabled(struct prax_hw *hw);
// Reports through locked whether a lock was taken for the register access. Hand that flag
// unchanged to prot_autoc_write_generic once the new value is ready, so that the write knows
// whether a lock is already held. The second-generation pair follows the same pattern, and a read
// from one pair belongs with the write of the same pair.
s32 prot_autoc_read_generic(struct prax_hw *hw, BOOLEAN *locked, u32 *reg_val);
s32 prot_autoc_write_generic(struct prax_hw *hw, u32 reg_val, BOOLEAN locked);

// ---- Receive addresses and pools ------------------------------------------------------------------------------

s32 prax_validate_mac_addr(u8 *mac_addr);
s32 prax_init_rx_addrs_generic(struct prax_hw *hw);
s32 prax_set_rar_generic(struct prax_hw *hw, u32 index, u8 *addr, u32 vmdq, u32 enable_addr);
s32 prax_clear_rar_generic(struct prax_hw *hw, u32 index);
s32 prax_set_vmdq_generic(struct prax_hw *hw, u32 rar, u32 vmdq);
s32 prax_clear_vmdq_generic(struct prax_hw *hw, u32 rar, u32 vmdq);
s32 prax_set_vmdq_san_mac_generic(struct prax_hw *hw, u32 vmdq);
s32 prax_clear_vfta_generic(struct prax_hw *hw);
s32 prax_init_uta_tables_generic(struct prax_hw *hw);
void prax_set_mac_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf);
void prax_set_vlan_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf);

s32 prax_insert_mac_addr_generic(struct prax_hw *hw, u8 *addr, u32 vmdq);
// Returns no status, so an address that finds no room cannot be reported to the caller directly.
void prax_add_uc_addr(struct prax_hw *hw, u8 *addr, u32 vmdq);
s32 prax_update_uc_addr_list_generic(struct prax_hw *hw, u8 *addr_list, u32 addr_count, prax_mc_addr_itr next);
s32 prax_mta_vector(struct prax_hw *hw, u8 *mc_addr);
void prax_set_mta(struct prax_hw *hw, u8 *mc_addr);
// The clear flag decides whether the earlier multicast filter is dropped before the new list is
// added. Without it the new addresses join those already there.
s32 prax_update_mc_addr_list_generic(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count, prax_mc_addr_itr next,
                                     BOOLEAN clear);
s32 prax_enable_mc_generic(struct prax_hw *hw);
s32 prax_disable_mc_generic(struct prax_hw *hw);
// The slot number and a failure share the s32 result. Check it before using it as an index: a
// value of -1 converted to u32 is 0xFFFFFFFF, far beyond a filter table.
s32 prax_find_vlvf_slot(struct prax_hw *hw, u32 vlan, BOOLEAN vlvf_bypass);
s32 prax_set_vfta_generic(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass);
s32 prax_set_vlvf_generic(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, u32 *vfta_delta, u32 vfta,
                          BOOLEAN vlvf_bypass);

// ---- Statistics, flow control, LEDs and the MAC link check ---------------------------------------------------

s32 prax_clear_hw_cntrs_generic(struct prax_hw *hw);
s32 prax_setup_fc_generic(struct prax_hw *hw);
s32 prax_fc_enable_generic(struct prax_hw *hw);
// Returns nothing, whereas the fibre, backplane and copper routines below return a status, so
// their failures have to be dealt with before control returns from here.
void prax_fc_autoneg(struct prax_hw *hw);
s32 prax_fc_autoneg_fiber(struct prax_hw *hw);
s32 prax_fc_autoneg_backplane(struct prax_hw *hw);
s32 prax_fc_autoneg_copper(struct prax_hw *hw);
// Takes the two advertisement words and then the masks for the pause bits in each, because media
// place those bits differently. In IEEE 802.3, 1000BASE-X uses 0x80 for symmetric and 0x100 for
// asymmetric pause, while twisted-pair pages use 0x400 and 0x800. All six values are u32, so keep
// the order: both words, the local masks, then the partner's.
s32 prax_negotiate_fc(struct prax_hw *hw, u32 adv_reg, u32 lp_reg, u32 adv_sym, u32 adv_asm, u32 lp_sym,
                      u32 lp_asm);
BOOLEAN prax_device_supports_autoneg_fc(struct prax_hw *hw);
s32 prax_led_on_generic(struct prax_hw *hw, u32 index);
s32 prax_led_off_generic(struct prax_hw *hw, u32 index);
s32 prax_blink_led_start_generic(struct prax_hw *hw, u32 index);
s32 prax_blink_led_stop_generic(struct prax_hw *hw, u32 index);
s32 prax_blink_led_start_M403(struct prax_hw *hw, u32 index);
// Start and stop have to come from the same family, so install this one together with
// prax_blink_led_start_M403.
s32 prax_blink_led_stop_M403(struct prax_hw *hw, u32 index);
s32 prax_check_mac_link_generic(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                                BOOLEAN link_up_wait_to_complete);

// ---- PHY layer -------------------------------------------------------------------------------------------------

s32 prax_init_phy_ops_generic(struct prax_hw *hw);
s32 prax_identify_phy_generic(struct prax_hw *hw);
// An MDIO port address has five bits, so a search for the PHY covers 0 to 31.
BOOLEAN prax_probe_phy(struct prax_hw *hw, u16 phy_addr);
BOOLEAN prax_validate_phy_addr(struct prax_hw *hw, u32 phy_addr);
s32 prax_get_phy_id(struct prax_hw *hw);
// Needs no hardware record: the answer depends on the identifier alone. An identifier has to be
// read first, as prax_get_phy_id does for the record.
prax_phy_type prax_get_phy_type_from_id(u32 phy_id);
s32 prax_read_phy_reg_mdi(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg_mdi(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
s32 prax_read_phy_reg_generic(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg_generic(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
s32 prax_get_copper_link_capabilities_generic(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
s32 prax_setup_phy_link_generic(struct prax_hw *hw);
s32 prax_setup_phy_link_tnx(struct prax_hw *hw);
s32 prax_setup_phy_link_speed_generic(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_check_phy_link_tnx(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up);
s32 prax_reset_phy_generic(struct prax_hw *hw);
s32 prax_set_copper_phy_power(struct prax_hw *hw, BOOLEAN on);
BOOLEAN prax_check_reset_blocked(struct prax_hw *hw);
s32 prax_get_phy_firmware_version_generic(struct prax_hw *hw, u16 *firmware_version);
s32 prax_get_phy_firmware_version_tnx(struct prax_hw *hw, u16 *firmware_version);
s32 prax_tn_check_overtemp(struct prax_hw *hw);
// Two offsets come back, the list first and the data second. Both are u16 pointers, so the
// compiler does not catch a swap.
s32 prax_get_sfp_init_sequence_offsets(struct prax_hw *hw, u16 *list_offset, u16 *data_offset);
s32 prax_identify_module_generic(struct prax_hw *hw);
s32 prax_reset_phy_nl(struct prax_hw *hw);

// ---- I2C layer ---------------------------------------------------------------------------------------------------

// The combined transfers carry the register in 15 bits.
inline constexpr u16 PRAX_I2C_COMBINED_REG_MAX = 0x7FFF;
// The analog core's register field is bits 15:8 of its window: a larger register would set the read bit (16) or
// bits above it, and a write would read instead.
inline constexpr u32 PRAX_ANALOG_REG_MAX = 0xFF;
// These primitives build a transfer in the usual I2C order. A byte read is start, device address
// with write, acknowledge, offset, acknowledge, start again, device address with read,
// acknowledge, data in, then stop. For device 0xA0 the second address byte is 0xA1, since bit 0
// selects reading. A transfer that breaks off early still needs a stop to free the bus.
void prax_i2c_start(struct prax_hw *hw);
void prax_i2c_stop(struct prax_hw *hw);
// The control word is passed by pointer, so the callee can bring the caller's copy up to date.
// Carry the same variable from step to step, because a stale copy could move a line that should
// stay still.
void prax_raise_i2c_clk(struct prax_hw *hw, u32 *i2cctl);
void prax_lower_i2c_clk(struct prax_hw *hw, u32 *i2cctl);
// Returns a status, unlike the two clock routines. On I2C the data line may change only while the
// clock is low; a change while it is high means start or stop.
s32 prax_set_i2c_data(struct prax_hw *hw, u32 *i2cctl, BOOLEAN data);
BOOLEAN prax_get_i2c_data(struct prax_hw *hw, u32 *i2cctl);
s32 prax_clock_out_i2c_bit(struct prax_hw *hw, BOOLEAN data);
s32 prax_clock_in_i2c_bit(struct prax_hw *hw, BOOLEAN *data);
// I2C sends the highest bit first: 0xA0 goes out as 1, 0, 1, 0, 0, 0, 0, 0. The acknowledge
// belongs to a ninth clock and is fetched separately with prax_get_i2c_ack.
s32 prax_clock_out_i2c_byte(struct prax_hw *hw, u8 data);
s32 prax_clock_in_i2c_byte(struct prax_hw *hw, u8 *data);
// The receiver acknowledges by holding the data line low during the ninth clock, so the sender has
// to let go of the line first. A high level means that no device answered or that the byte was
// refused.
s32 prax_get_i2c_ack(struct prax_hw *hw);
s32 prax_out_i2c_byte_ack(struct prax_hw *hw, u8 byte);
s32 prax_in_i2c_byte_ack(struct prax_hw *hw, u8 *byte);
// Meant for a bus on which a device still holds the data line low after a broken transfer. Further
// clock pulses let it finish its byte and release the line.
void prax_i2c_bus_clear(struct prax_hw *hw);
BOOLEAN prax_is_sfp_probe(struct prax_hw *hw, u8 offset, u8 addr);
// The lock flag separates the two public forms below: the plain one and the unlocked one have the
// same parameters and differ in who holds the lock.
s32 prax_read_i2c_byte_generic_int(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data, BOOLEAN lock);
s32 prax_write_i2c_byte_generic_int(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data, BOOLEAN lock);
s32 prax_read_i2c_byte_generic(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
s32 prax_read_i2c_byte_generic_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
s32 prax_write_i2c_byte_generic(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
s32 prax_write_i2c_byte_generic_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
s32 prax_read_i2c_eeprom_generic(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data);
// The monitoring data of SFF-8472 sits at bus address 0xA2 and the module's identity at 0xA0, so
// the same byte_offset means different data here and in prax_read_i2c_eeprom_generic.
s32 prax_read_i2c_sff8472_generic(struct prax_hw *hw, u8 byte_offset, u8 *sff8472_data);
s32 prax_write_i2c_eeprom_generic(struct prax_hw *hw, u8 byte_offset, u8 eeprom_data);
// Ones' complement addition folds the carry back into the low end: 0xF0 + 0x20 is 0x110, which
// becomes 0x10 + 1 = 0x11. A plain u8 addition would lose that carry and give 0x10.
u8 prax_ones_comp_byte_add(u8 add1, u8 add2);
// reg must not exceed PRAX_I2C_COMBINED_REG_MAX although its type allows more: 0x8000 has its one
// set bit outside the 15 that are sent. The lock flag works as in the byte transfers.
s32 prax_read_i2c_combined_generic_int(struct prax_hw *hw, u8 addr, u16 reg, u16 *val, BOOLEAN lock);
s32 prax_write_i2c_combined_generic_int(struct prax_hw *hw, u8 addr, u16 reg, u16 val, BOOLEAN lock);
s32 prax_read_i2c_combined_generic(struct prax_hw *hw, u8 addr, u16 reg, u16 *val);
s32 prax_read_i2c_combined_generic_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 *val);
s32 prax_write_i2c_combined_generic(struct prax_hw *hw, u8 addr, u16 reg, u16 val);
s32 prax_write_i2c_combined_generic_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 val);
s32 prax_identify_sfp_module_generic(struct prax_hw *hw);
s32 prax_identify_qsfp_module_generic(struct prax_hw *hw);
u32 prax_get_supported_phy_sfp_layer_generic(struct prax_hw *hw);
void prax_set_soft_rate_select_speed(struct prax_hw *hw, prax_link_speed speed);
s32 prax_setup_mac_link_multispeed_fiber(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);

// ---- Second generation -----------------------------------------------------------------------------------------

// ---- First generation ----
s32 prax_init_phy_ops_m401(struct prax_hw *hw);
s32 prax_reset_hw_m401(struct prax_hw *hw);
s32 prax_reset_hw_rev_0_m401(struct prax_hw *hw);
s32 prax_start_hw_m401(struct prax_hw *hw);
void prax_enable_relaxed_ordering_m401(struct prax_hw *hw);
void prax_set_pcie_completion_timeout(struct prax_hw *hw);
prax_media_type prax_get_media_type_m401(struct prax_hw *hw);
u32 prax_get_supported_physical_layer_m401(struct prax_hw *hw);
s32 prax_get_link_capabilities_m401(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
s32 prax_start_mac_link_m401(struct prax_hw *hw, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_mac_link_m401(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_copper_link_m401(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_validate_link_ready(struct prax_hw *hw);
s32 prax_check_mac_link_m401(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                             BOOLEAN link_up_wait_to_complete);
s32 prax_fc_enable_m401(struct prax_hw *hw);
// The device address comes first here and the offset second, the reverse of prax_read_i2c_byte.
// Both are u8, so a call copied from the byte functions compiles with the two exchanged.
s32 prax_read_i2c_phy_m401(struct prax_hw *hw, u8 dev_addr, u8 byte_offset, u8 *eeprom_data);
s32 prax_read_i2c_eeprom_m401(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data);
s32 prax_read_i2c_sff8472_m401(struct prax_hw *hw, u8 byte_offset, u8 *sff8472_data);
s32 prax_set_vmdq_m401(struct prax_hw *hw, u32 rar, u32 vmdq);
// Has the parameters of prax_clear_vmdq_generic, so it can be installed in its place. Set and
// clear have to come from the same generation, as both work on the same pool assignment.
s32 prax_clear_vmdq_m401(struct prax_hw *hw, u32 rar, u32 vmdq);
s32 prax_set_vfta_m401(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass);
s32 prax_clear_vfta_m401(struct prax_hw *hw);
s32 prax_read_analog_reg8_m401(struct prax_hw *hw, u32 reg, u8 *val);
s32 prax_write_analog_reg8_m401(struct prax_hw *hw, u32 reg, u8 val);
s32 prax_enable_rx_dma_m401(struct prax_hw *hw, u32 regval);
void prax_set_rxpba_m401(struct prax_hw *hw, s32 num_pb, u32 headroom, s32 strategy);
void prax_set_lan_id_multi_port_pcie_m401(struct prax_hw *hw);

s32 prax_read_eeprom_m402(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_eeprom_buffer_m402(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_reset_hw_m402(struct prax_hw *hw);
s32 prax_start_hw_m402(struct prax_hw *hw);
s32 prax_start_hw_rev_0_m402(struct prax_hw *hw);
prax_media_type prax_get_media_type_m402(struct prax_hw *hw);
u32 prax_get_supported_physical_layer_m402(struct prax_hw *hw);
s32 prax_get_link_capabilities_m402(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
s32 prax_setup_mac_link_m402(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_mac_link_smartspeed(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_copper_link_m402(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_start_mac_link_m402(struct prax_hw *hw, BOOLEAN autoneg_wait_to_complete);
s32 prax_reset_pipeline_m402(struct prax_hw *hw);
s32 prot_autoc_read_m402(struct prax_hw *hw, BOOLEAN *locked, u32 *reg_val);
// locked must be the value that prot_autoc_read_m402 reported. A wrong TRUE would claim a lock
// nobody holds, and a wrong FALSE would hide one that is held.
s32 prot_autoc_write_m402(struct prax_hw *hw, u32 autoc, BOOLEAN locked);
BOOLEAN prax_verify_lesm_fw_enabled_m402(struct prax_hw *hw);
s32 prax_verify_fw_version_m402(struct prax_hw *hw);
s32 prax_setup_sfp_modules_m402(struct prax_hw *hw);
s32 prax_init_phy_ops_m402(struct prax_hw *hw);
s32 prax_identify_phy_m402(struct prax_hw *hw);
void prax_init_mac_link_ops_m402(struct prax_hw *hw);
void prax_enable_tx_laser_multispeed_fiber(struct prax_hw *hw);
void prax_disable_tx_laser_multispeed_fiber(struct prax_hw *hw);
void prax_flap_tx_laser_multispeed_fiber(struct prax_hw *hw);
// Has the same signature as prax_set_soft_rate_select_speed, so either can be installed as the
// rate select operation. Neither returns a status.
void prax_set_hard_rate_select_speed(struct prax_hw *hw, prax_link_speed speed);
void prax_stop_mac_link_on_d3_m402(struct prax_hw *hw);
s32 prax_read_analog_reg8_m402(struct prax_hw *hw, u32 reg, u8 *val);
s32 prax_write_analog_reg8_m402(struct prax_hw *hw, u32 reg, u8 val);
s32 prax_read_i2c_byte_m402(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
s32 prax_write_i2c_byte_m402(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
s32 prax_enable_rx_dma_m402(struct prax_hw *hw, u32 regval);
s32 prax_get_protected_blocks_m402(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size);

// ---- Third generation ---------------------------------------------------------------------------------------------

s32 prax_init_eeprom_params_M403(struct prax_hw *hw);
s32 prax_read_eerd_M403(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_eerd_buffer_M403(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_write_eewr_M403(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_eewr_buffer_M403(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_calc_eeprom_checksum_M403(struct prax_hw *hw);
s32 prax_validate_eeprom_checksum_M403(struct prax_hw *hw, u16 *checksum_val);
// Updating the checksum and writing the flash are separate functions here, and waiting for the
// flash to finish is a third. A change to the words has to come before the checksum that covers
// them.
s32 prax_update_eeprom_checksum_M403(struct prax_hw *hw);
s32 prax_poll_flash_update_done_M403(struct prax_hw *hw);
s32 prax_update_flash_M403(struct prax_hw *hw);
s32 prax_get_protected_blocks_M403(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_reset_hw_M403(struct prax_hw *hw);
s32 prax_start_hw_M403(struct prax_hw *hw);
prax_media_type prax_get_media_type_M403(struct prax_hw *hw);
s32 prax_get_link_capabilities_M403(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
s32 prax_setup_mac_link_M403(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
u32 prax_get_supported_physical_layer_M403(struct prax_hw *hw);

// ---- Fourth generation: protected blocks and the shadow RAM through the host interface --------------------------

s32 prax_get_protected_blocks_M404(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                   u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size);
s32 prax_init_eeprom_params_M404(struct prax_hw *hw);
void prax_setup_mux_ctl(struct prax_hw *hw);
void prax_set_mux(struct prax_hw *hw, BOOLEAN state);
s32 prax_acquire_swfw_sync_M404em(struct prax_hw *hw, u32 mask);
void prax_release_swfw_sync_M404em(struct prax_hw *hw, u32 mask);
s32 prax_acquire_swfw_sync_M404a(struct prax_hw *hw, u32 mask);
// The M404em and M404a pairs have identical signatures. Release through the pair that acquired,
// because the compiler does not notice a mixture.
void prax_release_swfw_sync_M404a(struct prax_hw *hw, u32 mask);
s32 prax_get_phy_token(struct prax_hw *hw);
// Giving the token back returns a status, unlike the semaphore release functions, so this step can
// be seen to fail.
s32 prax_put_phy_token(struct prax_hw *hw);
s32 prax_kwtp_wait(struct prax_hw *hw, u32 *ctrl);
s32 prax_read_kwtp_sb_reg_m404(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *data);
s32 prax_write_kwtp_sb_reg_m404(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 data);
s32 prax_read_kwtp_sb_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 *data);
s32 prax_write_kwtp_sb_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 data);
s32 prax_restart_an_internal_phy_m404em(struct prax_hw *hw);
// Takes the speed by value, whereas prax_setup_ixfi_m404em and prax_setup_sfi_m404a take a
// pointer. For those two a caller needs a variable to point at and must allow for its value being
// changed.
s32 prax_setup_kr_speed_m404em(struct prax_hw *hw, prax_link_speed speed);
s32 prax_setup_kr_m404em(struct prax_hw *hw);
s32 prax_setup_kx4_m404em(struct prax_hw *hw);
s32 prax_setup_ixfi_m404em(struct prax_hw *hw, prax_link_speed *speed);
s32 prax_setup_ixfi_m404em_x(struct prax_hw *hw);
s32 prax_setup_sfi_m404a(struct prax_hw *hw, prax_link_speed *speed);
s32 prax_setup_sgmii(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait);
s32 prax_setup_sgmii_m88(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait);
s32 prax_setup_phy_loopback_m404em(struct prax_hw *hw);
s32 prax_setup_fc_M404em(struct prax_hw *hw);
s32 prax_setup_fc_backplane_m404em_a(struct prax_hw *hw);
s32 prax_setup_fc_fiber_m404em_a(struct prax_hw *hw);
s32 prax_setup_fc_sgmii_m404em_a(struct prax_hw *hw);
// The three autonegotiation routines of this family return nothing, although the generic ones for
// fibre, backplane and copper return a status. They cannot be called where that status is
// expected.
void prax_fc_autoneg_fiber_m404em_a(struct prax_hw *hw);
void prax_fc_autoneg_backplane_m404em_a(struct prax_hw *hw);
void prax_fc_autoneg_sgmii_m404em_a(struct prax_hw *hw);
s32 prax_init_ops_M404EM(struct prax_hw *hw);
s32 prax_init_ops_M404EM_x(struct prax_hw *hw);
s32 prax_init_ops_M404EM_a(struct prax_hw *hw);
s32 prax_init_phy_ops_M404em(struct prax_hw *hw);
s32 prax_identify_phy_m404em(struct prax_hw *hw);
s32 prax_identify_sfp_module_M404em(struct prax_hw *hw);
void prax_init_mac_link_ops_M404em(struct prax_hw *hw);
s32 prax_read_mng_if_sel_m404em(struct prax_hw *hw);
prax_media_type prax_get_media_type_M404em(struct prax_hw *hw);
s32 prax_get_link_capabilities_M404em(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg);
s32 prax_get_bus_info_M404em(struct prax_hw *hw);
u32 prax_get_supported_physical_layer_M404em(struct prax_hw *hw);
s32 prax_reset_hw_M404em(struct prax_hw *hw);
void prax_set_mdio_speed(struct prax_hw *hw);
s32 prax_read_phy_reg_m404em(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg_m404em(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
s32 prax_read_phy_reg_mdi_22(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg_mdi_22(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
s32 prax_read_phy_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 prax_write_phy_reg_m404a(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
// The status says whether the module is supported, and linear is a second result. Read linear only
// after the status shows success.
s32 prax_supported_sfp_modules_M404em(struct prax_hw *hw, BOOLEAN *linear);
s32 prax_setup_sfp_modules_M404em(struct prax_hw *hw);
s32 prax_init_ext_t_m404em(struct prax_hw *hw);
// Registers here are 16 bits wide in both number and value, so the byte transfers with their u8
// offset cannot reach them in one step. prax_read_pe below works with 8-bit registers and values.
s32 prax_read_cs4227(struct prax_hw *hw, u16 reg, u16 *value);
s32 prax_write_cs4227(struct prax_hw *hw, u16 reg, u16 value);
s32 prax_read_pe(struct prax_hw *hw, u8 reg, u8 *value);
s32 prax_write_pe(struct prax_hw *hw, u8 reg, u8 value);
s32 prax_reset_cs4227(struct prax_hw *hw);
void prax_check_cs4227(struct prax_hw *hw);
s32 prax_ext_phy_t_m404em_get_link(struct prax_hw *hw, BOOLEAN *link_up);
// lsc is a result of its own, separate from the status: a call can succeed and still report that
// no link change took place.
s32 prax_get_lasi_ext_t_m404em(struct prax_hw *hw, BOOLEAN *lsc);
s32 prax_handle_lasi_ext_t_m404em(struct prax_hw *hw);
s32 prax_enable_lasi_ext_t_m404em(struct prax_hw *hw);
s32 prax_reset_phy_t_M404em(struct prax_hw *hw);
s32 prax_setup_internal_phy_t_m404em(struct prax_hw *hw);
s32 prax_setup_mac_link_t_M404em(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_check_link_t_M404em(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                             BOOLEAN link_up_wait_to_complete);
// Takes the wanted state as a flag, whereas the enable and disable functions below each do one
// half and take no flag.
s32 prax_setup_eee_M404(struct prax_hw *hw, BOOLEAN enable_eee);
s32 prax_enable_eee_m404(struct prax_hw *hw);
s32 prax_disable_eee_m404(struct prax_hw *hw);
void prax_enable_mdd_M404(struct prax_hw *hw);
void prax_disable_mdd_M404(struct prax_hw *hw);
void prax_mdd_event_M404(struct prax_hw *hw, u32 *vf_bitmap);
void prax_restore_mdd_vf_M404(struct prax_hw *hw, u32 vf);
void prax_set_ethertype_anti_spoofing_M404(struct prax_hw *hw, BOOLEAN enable, s32 vf);
void prax_set_source_address_pruning_M404(struct prax_hw *hw, BOOLEAN enable, u32 pool);
s32 prax_dmac_config_M404(struct prax_hw *hw);
s32 prax_dmac_config_tcs_M404(struct prax_hw *hw);
s32 prax_dmac_update_tcs_M404(struct prax_hw *hw);
void prax_disable_rx_m404(struct prax_hw *hw);
s32 prax_setup_mac_link_sfp_m404em(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_mac_link_sfp_m404a(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete);
s32 prax_setup_m88(struct prax_hw *hw);
s32 prax_reset_phy_m88(struct prax_hw *hw);
s32 prax_get_lcd_t_m404em(struct prax_hw *hw, prax_link_speed *lcd_speed);
s32 prax_enter_lplu_t_m404em(struct prax_hw *hw);
s32 prax_led_on_t_M404em(struct prax_hw *hw, u32 led_idx);
s32 prax_led_off_t_M404em(struct prax_hw *hw, u32 led_idx);
s32 prax_read_ee_hostif_data_M404(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_ee_hostif_M404(struct prax_hw *hw, u16 offset, u16 *data);
s32 prax_read_ee_hostif_buffer_M404(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_write_ee_hostif_data_M404(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_ee_hostif_M404(struct prax_hw *hw, u16 offset, u16 data);
s32 prax_write_ee_hostif_buffer_M404(struct prax_hw *hw, u16 offset, u16 words, u16 *data);
s32 prax_update_flash_M404(struct prax_hw *hw);
// Stores through csum and keeps the return value for the status, unlike the calc functions, where
// one s32 carries both. Passing the sum by pointer lets several sections be added one after
// another into the same variable.
s32 prax_checksum_ptr_m404(struct prax_hw *hw, u16 ptr, u16 size, u16 *csum, u16 *buffer, u32 buffer_size);
// Takes an EEPROM image from memory, while prax_calc_eeprom_checksum_M404 takes none. As with the
// generic form, test the s32 before narrowing it to u16.
s32 prax_calc_checksum_M404(struct prax_hw *hw, u16 *buffer, u32 buffer_size);
s32 prax_calc_eeprom_checksum_M404(struct prax_hw *hw);
s32 prax_validate_eeprom_checksum_M404(struct prax_hw *hw, u16 *checksum_val);
s32 prax_update_eeprom_checksum_M404(struct prax_hw *hw);

// ---- Physical/virtual function mailbox ---------------------------------------------------------------------------

s32 prax_read_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// size counts 32-bit message words, since msg is a u32 pointer. size and mbx_id are both u16 and
// stand side by side, so a swapped pair compiles.
s32 prax_write_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// These checks return an s32 status and not a BOOLEAN. Compare the result with the success status
// and do not use it as a truth value.
s32 prax_check_for_msg(struct prax_hw *hw, u16 mbx_id);
s32 prax_check_for_ack(struct prax_hw *hw, u16 mbx_id);
s32 prax_check_for_rst(struct prax_hw *hw, u16 mbx_id);
s32 prax_poll_for_msg(struct prax_hw *hw, u16 mbx_id);
s32 prax_poll_for_ack(struct prax_hw *hw, u16 mbx_id);
s32 prax_read_posted_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// Differs from prax_write_mbx in name alone, not in parameters. The poll functions above provide
// the wait for the other side, so a caller should expect this form to take longer.
s32 prax_write_posted_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
void prax_init_mbx_ops_generic(struct prax_hw *hw);
void prax_init_mbx_params_vf(struct prax_hw *hw);
void prax_init_mbx_params_pf(struct prax_hw *hw);
u32 prax_read_v2p_mailbox(struct prax_hw *hw);
s32 prax_check_for_msg_vf(struct prax_hw *hw, u16 mbx_id);
s32 prax_check_for_ack_vf(struct prax_hw *hw, u16 mbx_id);
s32 prax_check_for_rst_vf(struct prax_hw *hw, u16 mbx_id);
s32 prax_write_mbx_vf(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
s32 prax_read_mbx_vf(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// The functions for the physical side name the last parameter vf_number: the mailbox id is there
// the index of the virtual function addressed. The _vf forms keep the generic name.
s32 prax_check_for_msg_pf(struct prax_hw *hw, u16 vf_number);
s32 prax_check_for_ack_pf(struct prax_hw *hw, u16 vf_number);
s32 prax_check_for_rst_pf(struct prax_hw *hw, u16 vf_number);
s32 prax_write_mbx_pf(struct prax_hw *hw, u32 *msg, u16 size, u16 vf_number);
s32 prax_read_mbx_pf(struct prax_hw *hw, u32 *msg, u16 size, u16 vf_number);
// A virtual function's register offset in its physical function's window, for VF index `vf` (0-63);
// PRAX_VF_NO_REGISTER for a queue register of a function whose queues would lie past the PF's 128.
inline constexpr u32 PRAX_VF_NO_REGISTER = 0xFFFFFFFF;
// Compare the result with PRAX_VF_NO_REGISTER before using it as an offset. With two queues for
// each function, index 63 covers queues 126 and 127, the last two. With four, index 32 would
// already start at 128 and has no queue register.
u32 prax_virt_get_mac_register_offset(u32 offset, u32 vf);
// The MAC operations of a virtual function.
s32 prax_init_ops_vf(struct prax_hw *hw);
s32 prax_init_hw_vf(struct prax_hw *hw);
s32 prax_reset_hw_vf(struct prax_hw *hw);
s32 prax_start_hw_vf(struct prax_hw *hw);
s32 prax_get_mac_addr_vf(struct prax_hw *hw, u8 *mac_addr);
s32 prax_stop_adapter_vf(struct prax_hw *hw);
s32 prax_setup_mac_link_vf(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait);
s32 prax_check_mac_link_vf(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up, BOOLEAN wait);
s32 prax_set_rar_vf(struct prax_hw *hw, u32 index, u8 *addr, u32 vmdq, u32 enable_addr);
// Takes an index and an address but no pool or enable value, unlike prax_set_rar_vf, so it cannot
// be installed in its place.
s32 praxvf_set_uc_addr_vf(struct prax_hw *hw, u32 index, u8 *addr);
s32 prax_update_mc_addr_list_vf(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count, prax_mc_addr_itr next,
                                BOOLEAN clear);
s32 prax_set_vfta_vf(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN bypass);
// One size covers both buffers, so retmsg must have room for as many words as msg even when the
// answer is shorter.
s32 praxvf_write_msg_read_ack(struct prax_hw *hw, u32 *msg, u32 *retmsg, u16 size);
// max_size is a u16, so a frame length above 65535 would be cut before the call: 65536 would
// arrive as 0.
s32 praxvf_rlpml_set_vf(struct prax_hw *hw, u16 max_size);
s32 praxvf_negotiate_api_version(struct prax_hw *hw, s32 api);
s32 praxvf_update_xcast_mode(struct prax_hw *hw, s32 xcast_mode);
// Both results are u32 pointers: the number of traffic classes first, the default class second.
s32 praxvf_get_queues(struct prax_hw *hw, u32 *num_tcs, u32 *default_tc);
u32 prax_get_num_of_tx_queues_vf(struct prax_hw *hw);
u32 prax_get_num_of_rx_queues_vf(struct prax_hw *hw);
void prax_virt_clr_reg(struct prax_hw *hw);
// ---- flow director (prax_fdir.cpp)
u32 prax_atr_compute_sig_hash_m402(union prax_atr_hash_dword input, union prax_atr_hash_dword common);
// Returns nothing, and both unions are passed by non-const pointer, so the hash can come back only
// through them. Compute it before handing input to a function that takes no mask, such as
// prax_fdir_write_perfect_filter_m402.
void prax_atr_compute_perfect_hash_m402(union prax_atr_input *input, union prax_atr_input *input_mask);
u32 prax_get_fdirtcpm_m402(union prax_atr_input *input_mask);
s32 prax_init_fdir_signature_m402(struct prax_hw *hw, u32 fdirctrl);
// cloud_mode appears again when the mask is set and when filters are written. Use the same value
// throughout, because filters have to match the mode the table was set up in.
s32 prax_init_fdir_perfect_m402(struct prax_hw *hw, u32 fdirctrl, BOOLEAN cloud_mode);
s32 prax_fdir_enable_m402(struct prax_hw *hw, u32 fdirctrl);
// The two hash words are passed by value, so the caller's copies stay as they are. queue is a u8
// and holds 0 to 255.
s32 prax_fdir_add_signature_filter_m402(struct prax_hw *hw, union prax_atr_hash_dword input,
                                        union prax_atr_hash_dword common, u8 queue);
// Set the mask before adding filters, and pass the same mask to prax_fdir_add_perfect_filter_m402,
// since the hash stored with a filter depends on it.
s32 prax_fdir_set_input_mask_m402(struct prax_hw *hw, union prax_atr_input *input_mask, BOOLEAN cloud_mode);
s32 prax_fdir_write_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input, u16 soft_id, u8 queue,
                                        BOOLEAN cloud_mode);
// Takes the mask as well as the input, so it can compute the hash itself.
// prax_fdir_write_perfect_filter_m402 has no mask parameter and needs an input that is already
// complete.
s32 prax_fdir_add_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input,
                                      union prax_atr_input *input_mask, u16 soft_id, u8 queue, BOOLEAN cloud_mode);
// Identifies the filter by input and soft_id together, so keep both from the time it was added.
// Neither the queue nor cloud_mode is needed to remove it.
s32 prax_fdir_erase_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input, u16 soft_id);
// Returns the last command word through fdircmd besides the status, so the caller can inspect its
// bits without another register read.
s32 prax_fdir_check_cmd_complete(struct prax_hw *hw, u32 *fdircmd);
s32 prax_reinit_fdir_tables_m402(struct prax_hw *hw);
// Returns no status, and dropqueue is a u8, so a queue number above 255 would be cut to its low
// eight bits.
void prax_set_fdir_drop_queue_m402(struct prax_hw *hw, u8 dropqueue);
// ---- end of flow director
