// The gigabit shared code: one `zuvo_hw` record per port with its MAC, PHY, NVM, bus and mailbox state and
// four operation tables that a per-MAC initialiser fills. The code reaches the hardware only through the OS
// glue of zuvo_osdep.h.
#pragma once

#include "vekos.h"
#include "vektypes.h"

// Status values use the signed type because most error codes are negative; register values and
// offsets use the unsigned ones.
typedef INT32 s32;
typedef UINT32 u32;
typedef UINT16 u16;
typedef UINT8 u8;

// ---- Status values ----------------------------------------------------------------------------------------

inline constexpr s32 ZUVO_STATUS_SUCCESS = 0;
// Errors are mostly negative but not without exception, so callers compare with
// ZUVO_STATUS_SUCCESS and do not test for a value below 0.
inline constexpr s32 ZUVO_STATUS_NVM_ERROR = -1;
inline constexpr s32 ZUVO_STATUS_PHY_ERROR = -2;
// Also what many API wrappers return for an empty operation slot, and what the set-up returns for
// an unmapped register window.
inline constexpr s32 ZUVO_STATUS_CONFIG_ERROR = -3;
inline constexpr s32 ZUVO_STATUS_PARAM_ERROR = -4;
// Returned by zuvo_set_mac_type for a device id that is not in the table.
inline constexpr s32 ZUVO_STATUS_MAC_INIT_ERROR = -5;
inline constexpr s32 ZUVO_STATUS_PHY_TYPE_ERROR = -6;
inline constexpr s32 ZUVO_STATUS_FIFO_NOT_EMPTY = -8;
inline constexpr s32 ZUVO_STATUS_RESET_ERROR = -9;
inline constexpr s32 ZUVO_STATUS_MASTER_REQUESTS_PENDING = -10;
// The common answer of the host-interface code: a disabled interface, a command that timed out and
// a command that ended without a valid status all give this value, so it does not tell them apart.
inline constexpr s32 ZUVO_STATUS_HOST_INTERFACE_ERROR = -11;
// A positive code: a test for ret < 0 would take it for a success.
inline constexpr s32 ZUVO_STATUS_PHY_RESET_BLOCKED = 12;
inline constexpr s32 ZUVO_STATUS_SWFW_SYNC_ERROR = -13;
inline constexpr s32 ZUVO_STATUS_NOT_IMPLEMENTED = -14;
inline constexpr s32 ZUVO_STATUS_MAILBOX_ERROR = -15;
// zuvo_load_firmware uses this for a bad buffer or length, while zuvo_host_interface_command
// answers the same mistake with ZUVO_STATUS_HOST_INTERFACE_ERROR.
inline constexpr s32 ZUVO_STATUS_INVALID_ARGUMENT = -16;
inline constexpr s32 ZUVO_STATUS_NO_SPACE = -17;
inline constexpr s32 ZUVO_STATUS_PBA_SECTION_ERROR = -18;
// The second positive value in this list, next to ZUVO_STATUS_PHY_RESET_BLOCKED.
inline constexpr s32 ZUVO_STATUS_I2C_ERROR = 19;
inline constexpr s32 ZUVO_STATUS_INVM_VALUE_NOT_FOUND = -20;

// ---- Enumerations -------------------------------------------------------------------------------------------

enum zuvo_mac_type : u32 {
    // A zeroed record starts with this value. It has no row in the device id table, so
    // zuvo_set_mac_type does not produce it.
    zuvo_undefined = 0,
    // The numbers matter, not just the names: make_device_ids adds them to 0x2D40 to form device
    // ids, zuvo_load_firmware compares them by order, and the forced NVM words use them as bit
    // positions. New types belong where none of these shift.
    zuvo_m103,
    zuvo_m109,
    zuvo_m105,
    zuvo_m101,
    zuvo_m106,
    zuvo_m106_rev_3,
    zuvo_m107,
    zuvo_m107_rev_3,
    zuvo_m102,
    zuvo_m102_rev_2,
    zuvo_m108,
    zuvo_m108_rev_2,
    // Types 13 to 17, zuvo_m111 to zuvo_m121, share zuvo_init_function_pointers_m111; the m130lan
    // behind them has its own.
    zuvo_m111,
    zuvo_m112,
    zuvo_m113,
    zuvo_m114,
    zuvo_m121,
    zuvo_m130lan,
    // The seven chipset-integrated types, 19 to 25. Their derived device ids run from 0x2D53 to
    // 0x2D59.
    zuvo_ukb8lan,
    zuvo_ukb9lan,
    zuvo_ukb10lan,
    zuvo_wdflan,
    zuvo_wdf2lan,
    zuvo_wdf_gdk,
    zuvo_wdf_ytc,
    // From here to zuvo_m145 the types share the m115 initialiser. zuvo_m145 is also the upper
    // limit of the types for which zuvo_load_firmware refuses to load an image.
    zuvo_m115,
    zuvo_m116,
    zuvo_m120,
    zuvo_m144,
    zuvo_m145,
    // Value 31, the highest type whose bit still fits a 32-bit mask of the form 1 << type.
    zuvo_m141,
    zuvo_m142,
    // The virtual functions have types of their own, so code that compares types by order also
    // sees them above the physical controllers.
    zuvo_vfadapt,
    zuvo_vfadapt_m144,
    // One past the last type. It counts zuvo_undefined too, so there are 34 real types; the size
    // of the device id table is built on this value.
    zuvo_num_macs,
};
// Pins values at several places of the enumeration, so that a type inserted or removed in front of
// them stops the build and does not silently move device ids.
static_assert(zuvo_m115 == 26 && zuvo_m144 == 29 && zuvo_m141 == 31 && zuvo_num_macs == 35);

enum zuvo_media_type : u32 {
    // The state of a zeroed record: the medium has not been determined yet.
    zuvo_media_type_unknown = 0,
    zuvo_media_type_copper = 1,
    zuvo_media_type_fiber = 2,
    zuvo_media_type_internal_serdes = 3,
    // A count for range checks and array sizes, not a medium.
    zuvo_num_media_types = 4,
};

enum zuvo_nvm_type : u32 {
    // Unknown means not yet determined, while zuvo_nvm_none records that there is no NVM. The two
    // must not be treated as equal.
    zuvo_nvm_unknown = 0,
    zuvo_nvm_none,
    zuvo_nvm_eeprom_spi,
    zuvo_nvm_eeprom_microwire,
    zuvo_nvm_flash_hw,
    zuvo_nvm_invm,
    zuvo_nvm_flash_sw,
};

enum zuvo_nvm_override : u32 {
    // With 0 the SPI geometry is taken from the EECD register; another value comes first and
    // replaces what the register says (see zuvo_spi_geometry_m111).
    zuvo_nvm_override_none = 0,
    zuvo_nvm_override_spi_small,
    zuvo_nvm_override_spi_large,
    zuvo_nvm_override_microwire_small,
    zuvo_nvm_override_microwire_large,
};

enum zuvo_bus_type : u32 {
    zuvo_bus_type_unknown = 0,
    zuvo_bus_type_pci,
    zuvo_bus_type_pcix,
    zuvo_bus_type_pci_express,
    zuvo_bus_type_reserved,
};

enum zuvo_bus_speed : u32 {
    // These are labels in ascending order, not frequencies: zuvo_bus_speed_133 has the value 5, so
    // the enumerator cannot be used in a calculation.
    zuvo_bus_speed_unknown = 0,
    zuvo_bus_speed_33,
    zuvo_bus_speed_66,
    zuvo_bus_speed_100,
    zuvo_bus_speed_120,
    zuvo_bus_speed_133,
    zuvo_bus_speed_2500,
    zuvo_bus_speed_5000,
    zuvo_bus_speed_reserved,
};

enum zuvo_bus_width : u32 {
    zuvo_bus_width_unknown = 0,
    // The PCI Express values equal the number of lanes, which is why 3, 5, 6 and 7 are missing.
    // The parallel widths just continue at 9 and 10 and are not bit counts.
    zuvo_bus_width_pcie_x1 = 1,
    zuvo_bus_width_pcie_x2 = 2,
    zuvo_bus_width_pcie_x4 = 4,
    zuvo_bus_width_pcie_x8 = 8,
    zuvo_bus_width_32 = 9,
    zuvo_bus_width_64 = 10,
    zuvo_bus_width_reserved = 11,
};

enum zuvo_fc_mode : u32 {
    // Bit 0 is receive pause and bit 1 transmit pause, so full is 1 | 2 = 3. The default value
    // 0xFF is no such combination and must be resolved before the bits are tested.
    zuvo_fc_none = 0,
    zuvo_fc_rx_pause = 1,
    zuvo_fc_tx_pause = 2,
    zuvo_fc_full = 3,
    zuvo_fc_default = 0xFF,
};

// Who becomes clock master on a gigabit copper link: left to the hardware, forced either way, or
// negotiated.
enum zuvo_ms_type : u32 { zuvo_ms_hw_default = 0, zuvo_ms_force_master, zuvo_ms_force_slave, zuvo_ms_auto };
// The default value is separate from on and off, so code can leave the PHY's own setting
// untouched.
enum zuvo_smart_speed : u32 { zuvo_smart_speed_default = 0, zuvo_smart_speed_on, zuvo_smart_speed_off };
enum zuvo_rev_polarity : u32 {
    // Normal is 0, so a polarity that has not been measured needs its own value, 0xFF; a zeroed
    // record reads as normal.
    zuvo_rev_polarity_normal = 0,
    zuvo_rev_polarity_reversed = 1,
    zuvo_rev_polarity_undefined = 0xFF,
};
enum zuvo_1000t_rx_status : u32 {
    // Not OK is the value of a zeroed record; 0xFF says that the receiver status was not read or
    // does not apply.
    zuvo_1000t_rx_status_not_ok = 0,
    zuvo_1000t_rx_status_ok = 1,
    zuvo_1000t_rx_status_undefined = 0xFF,
};
enum zuvo_serdes_link_state : u32 {
    // A zeroed record starts with the link down. Autonegotiation moves through progress to
    // complete, while forced up marks a link that was brought up without it.
    zuvo_serdes_link_down = 0,
    zuvo_serdes_link_autoneg_progress,
    zuvo_serdes_link_autoneg_complete,
    zuvo_serdes_link_forced_up,
};
// PHY families; the values are stored and compared as numbers.
enum zuvo_phy_type : u32 {
    // The numbers are written out because they are stored and compared; a new PHY takes the next
    // free one and leaves these as they are.
    zuvo_phy_unknown = 0,
    zuvo_phy_none = 1,
    zuvo_phy_m88 = 2,
    zuvo_phy_yrd = 3,
    zuvo_phy_yrd_2 = 4,
    zuvo_phy_ggm125 = 5,
    zuvo_phy_yrd_3 = 6,
    zuvo_phy_uzf = 7,
    zuvo_phy_xk = 8,
    zuvo_phy_m118 = 9,
    zuvo_phy_m117 = 10,
    zuvo_phy_m119 = 11,
    zuvo_phy_m143 = 12,
    zuvo_phy_m120 = 13,
    zuvo_phy_vf = 14,
    zuvo_phy_m141 = 15,
};
// Fixes the size at four bytes to match the u32 base, as the values are also kept as plain
// numbers.
static_assert(sizeof(zuvo_phy_type) == 4);

// ---- Operation tables ---------------------------------------------------------------------------------------

struct zuvo_hw;

// ---- Protected NVM blocks -------------------------------------------------------------------------------------

// Kinds of per-board NVM blocks that survive an image write; each is one bit of a type mask.
enum zuvo_nvm_block_type : u32 {
    // Has no bit set, so it matches no type mask, not even zuvo_block_all.
    zuvo_block_undefined = 0,
    // A mask selects kinds by OR: 0x1 | 0x2 = 0x3 asks for the MAC address and the alternative MAC
    // address blocks.
    zuvo_block_mac_address = 0x1,
    zuvo_block_alt_mac_address = 0x2,
    zuvo_block_fcoe_config = 0x4,
    zuvo_block_wol_config = 0x8,
    zuvo_block_pointer = 0x10,
    zuvo_block_general_config = 0x20,
    zuvo_block_preboot_data = 0x40,
    zuvo_block_iscsi_boot_config = 0x80,
    zuvo_block_flash_config = 0x100,
    zuvo_type_lan_core_module = 0x200,
    zuvo_type_san_mac = 0x400,
    zuvo_type_alt_san_mac = 0x800,
    zuvo_type_pxe_vlan = 0x1000,
    // Bit 31. It fits because the enumeration is based on u32; with a signed 32-bit base the value
    // would not be representable.
    zuvo_block_user = 0x80000000,
    zuvo_block_all = 0xFFFFFFFF,
};

// One row of a protected-block table. For a pointer row the word at word_address holds a pointer and the block
// starts at pointer + pointed_word_offset; a block_size of 0 is taken from the pointed-to section.
struct zuvo_nvm_protected_block {
    // Addresses, offsets and sizes in a row count 16-bit words. For a plain row this is the start
    // of the block itself; for a pointer row it is where the pointer is found.
    u32 word_address;
    zuvo_nvm_block_type block_type;
    bool pointer;
    // Used for pointer rows. If the word at word_address holds 0x100 and this is 2, the block
    // starts at word 0x102.
    u32 pointed_word_offset;
    // 0 is a request and not an empty block: the size is then looked up in the section, which
    // needs the image or the NVM to be readable.
    u32 block_size;
    u16 word_mask;
    // Copying a row copies this pointer and not the words, so both rows then refer to the same
    // storage.
    u16 *buffer;
};

// The MAC part of the dispatch. The set-up first installs generic defaults and then lets the
// family's initialiser replace them. A slot may stay null; the wrappers in the frame then answer
// with an error, 0 or nothing, depending on the operation. Code that calls a slot directly has to
// make that test itself.
struct zuvo_mac_operations {
    // Run by zuvo_init_mac_params, after the tables are installed.
    s32 (*init_params)(struct zuvo_hw *);
    s32 (*id_led_init)(struct zuvo_hw *);
    s32 (*blink_led)(struct zuvo_hw *);
    // Called through zuvo_check_mng_mode, where an empty slot reads as false.
    bool (*check_mng_mode)(struct zuvo_hw *);
    s32 (*check_for_link)(struct zuvo_hw *);
    s32 (*cleanup_led)(struct zuvo_hw *);
    void (*clear_hw_cntrs)(struct zuvo_hw *);
    void (*clear_vfta)(struct zuvo_hw *);
    s32 (*get_bus_info)(struct zuvo_hw *);
    // Has no wrapper in the frame, so code that calls it must know that the slot is filled.
    void (*set_lan_id)(struct zuvo_hw *);
    // Behind zuvo_get_speed_and_duplex; both results come back through the pointers, the return
    // value is the status.
    s32 (*get_link_up_info)(struct zuvo_hw *, u16 *speed, u16 *duplex);
    s32 (*led_on)(struct zuvo_hw *);
    s32 (*led_off)(struct zuvo_hw *);
    void (*update_mc_addr_list)(struct zuvo_hw *, u8 *list, u32 count);
    s32 (*reset_hw)(struct zuvo_hw *);
    s32 (*init_hw)(struct zuvo_hw *);
    void (*shutdown_serdes)(struct zuvo_hw *);
    void (*power_up_serdes)(struct zuvo_hw *);
    // Called by zuvo_setup_link, and through it also at the end of zuvo_power_up_phy.
    s32 (*setup_link)(struct zuvo_hw *);
    // The medium-specific part of bringing up a link; it has no wrapper of its own in the frame.
    s32 (*setup_physical_interface)(struct zuvo_hw *);
    s32 (*setup_led)(struct zuvo_hw *);
    void (*write_vfta)(struct zuvo_hw *, u32 offset, u32 value);
    void (*config_collision_dist)(struct zuvo_hw *);
    // Returns a status so that a family can refuse an entry. An empty slot is reported as 0,
    // though nothing was stored.
    s32 (*rar_set)(struct zuvo_hw *, u8 *addr, u32 index);
    // May stay empty: zuvo_read_mac_addr then uses the generic reader.
    s32 (*read_mac_addr)(struct zuvo_hw *);
    s32 (*validate_mdi_setting)(struct zuvo_hw *);
    void (*get_mac_addr)(struct zuvo_hw *, u8 *addr);
    s32 (*set_obff_timer)(struct zuvo_hw *, u32 itr);
    s32 (*get_thermal_sensor_data)(struct zuvo_hw *);
    s32 (*init_thermal_sensor_thresh)(struct zuvo_hw *);
    // The mask names resources by the ZUVO_SWFW_* bits. A successful call must be matched by
    // release_swfw_sync with the same mask, or the resource stays taken for the other ports and
    // the firmware.
    s32 (*acquire_swfw_sync)(struct zuvo_hw *, u16 mask);
    void (*release_swfw_sync)(struct zuvo_hw *, u16 mask);
};
// 32 pointers and nothing else. A slot added or removed needs this number changed, which is a
// reminder to look at the initialisers as well.
static_assert(sizeof(zuvo_mac_operations) == 32 * sizeof(void *));

// The PHY part of the dispatch, installed in the same two steps as the MAC table. Most wrappers
// report an empty slot here as 0, so a family fills just the operations its PHY needs.
struct zuvo_phy_operations {
    s32 (*init_params)(struct zuvo_hw *);
    // Paired with release. The result has to be tested, since a failed acquire must not be
    // followed by a release.
    s32 (*acquire)(struct zuvo_hw *);
    s32 (*cfg_on_link_up)(struct zuvo_hw *);
    s32 (*check_polarity)(struct zuvo_hw *);
    s32 (*check_reset_block)(struct zuvo_hw *);
    s32 (*commit)(struct zuvo_hw *);
    s32 (*force_speed_duplex)(struct zuvo_hw *);
    s32 (*get_cfg_done)(struct zuvo_hw *);
    s32 (*get_cable_length)(struct zuvo_hw *);
    s32 (*get_info)(struct zuvo_hw *);
    s32 (*set_page)(struct zuvo_hw *, u16 page);
    // The offset is 32 bits wide because some PHYs encode a page number above the register number,
    // as ZUVO_PHY_REG does.
    s32 (*read_reg)(struct zuvo_hw *, u32 offset, u16 *data);
    // The plain, locked and page forms share one signature, so an initialiser can put any accessor
    // with these parameters in the slot that suits its locking.
    s32 (*read_reg_locked)(struct zuvo_hw *, u32 offset, u16 *data);
    s32 (*read_reg_page)(struct zuvo_hw *, u32 offset, u16 *data);
    void (*release)(struct zuvo_hw *);
    s32 (*reset)(struct zuvo_hw *);
    // Low-power link-up is switched separately for the D0 and the D3 device power state, as PHYs
    // keep the two settings in different places.
    s32 (*set_d0_lplu_state)(struct zuvo_hw *, bool active);
    s32 (*set_d3_lplu_state)(struct zuvo_hw *, bool active);
    s32 (*write_reg)(struct zuvo_hw *, u32 offset, u16 data);
    s32 (*write_reg_locked)(struct zuvo_hw *, u32 offset, u16 data);
    s32 (*write_reg_page)(struct zuvo_hw *, u32 offset, u16 data);
    // Returns nothing, which is why zuvo_power_up_phy reports the status of the link set-up in its
    // place.
    void (*power_up)(struct zuvo_hw *);
    void (*power_down)(struct zuvo_hw *);
    // An I2C transfer needs the device address as well as the byte offset, hence the signature
    // unlike that of the register accessors.
    s32 (*read_i2c_byte)(struct zuvo_hw *, u8 byte_offset, u8 dev_addr, u8 *data);
    s32 (*write_i2c_byte)(struct zuvo_hw *, u8 byte_offset, u8 dev_addr, u8 data);
};
// 25 pointers; like the other table checks this fails when a slot is added without adjusting the
// number.
static_assert(sizeof(zuvo_phy_operations) == 25 * sizeof(void *));

// The NVM part of the dispatch. Offsets and lengths are in 16-bit words throughout, and `image`
// with `image_words` describes a copy of the NVM contents held in memory.
struct zuvo_nvm_operations {
    s32 (*init_params)(struct zuvo_hw *);
    s32 (*acquire)(struct zuvo_hw *);
    // The frame's own users rely on it too: zuvo_enable_mng_pass_thru reads one word through it
    // and treats a failure as no pass-through.
    s32 (*read)(struct zuvo_hw *, u16 offset, u16 words, u16 *data);
    void (*release)(struct zuvo_hw *);
    void (*reload)(struct zuvo_hw *);
    // Writes a fresh checksum after the contents have changed, while validate compares without
    // writing.
    s32 (*update)(struct zuvo_hw *);
    // Has no wrapper in the frame; the ID-LED code is the natural user of the word it delivers.
    s32 (*valid_led_default)(struct zuvo_hw *, u16 *data);
    s32 (*validate)(struct zuvo_hw *);
    s32 (*write)(struct zuvo_hw *, u16 offset, u16 words, u16 *data);
    s32 (*get_protected_block_size)(struct zuvo_hw *, struct zuvo_nvm_protected_block *block, u16 *image,
                                    u32 image_words);
    // `count` is a pointer because the number of rows travels back to the caller, and type_mask is
    // a combination of zuvo_nvm_block_type bits.
    s32 (*get_protected_blocks)(struct zuvo_hw *, struct zuvo_nvm_protected_block *table_out, u16 *count,
                                u32 type_mask, u16 *image, u32 image_words);
    s32 (*read_protected_blocks)(struct zuvo_hw *, struct zuvo_nvm_protected_block *blocks, u16 count,
                                 u16 *image, u32 image_words);
    s32 (*write_protected_blocks)(struct zuvo_hw *, struct zuvo_nvm_protected_block *blocks, u16 count,
                                  u16 *image, u32 image_words);
};
static_assert(sizeof(zuvo_nvm_operations) == 13 * sizeof(void *));

// The frame itself calls just init_params from this table; the message operations are reached
// through the functions declared in the mailbox section. mbx_id selects the peer: on the physical
// function it is the number of the virtual function.
struct zuvo_mbx_operations {
    s32 (*init_params)(struct zuvo_hw *);
    s32 (*read)(struct zuvo_hw *, u32 *msg, u16 size, u16 mbx_id);
    s32 (*write)(struct zuvo_hw *, u32 *msg, u16 size, u16 mbx_id);
    // The posted forms wait for the other side, the plain ones act at once.
    s32 (*read_posted)(struct zuvo_hw *, u32 *msg, u16 size, u16 mbx_id);
    s32 (*write_posted)(struct zuvo_hw *, u32 *msg, u16 size, u16 mbx_id);
    s32 (*check_for_msg)(struct zuvo_hw *, u16 mbx_id);
    s32 (*check_for_ack)(struct zuvo_hw *, u16 mbx_id);
    s32 (*check_for_rst)(struct zuvo_hw *, u16 mbx_id);
};
// Eight slots, the parameter initialiser included.
static_assert(sizeof(zuvo_mbx_operations) == 8 * sizeof(void *));

// ---- Sub-records ------------------------------------------------------------------------------------------

struct zuvo_thermal_diode_data {
    // Four single bytes, so three sensors take twelve bytes without padding. The current
    // temperature stands next to the two limits it is judged by.
    u8 location;
    u8 temp;
    u8 caution_thresh;
    u8 max_op_thresh;
};

struct zuvo_mac_info {
    // Keeping the table inside the record gives each port its own set of functions, so ports with
    // different controllers can run side by side.
    struct zuvo_mac_operations ops;
    // The address in use, which may differ from the permanent one below when the host has set its
    // own.
    u8 addr[6];
    // The address as the NVM holds it, words 0 to 2 with the low byte first: a word 0 of 0x2211
    // gives the bytes 0x11, 0x22.
    u8 perm_addr[6];
    // Written by zuvo_set_mac_type at the start of the set-up. The family initialisers and later
    // code branch on it, so it must not change afterwards.
    enum zuvo_mac_type type;
    u32 collision_delta;
    // LED control images prepared in advance: the default, mode 1 for idle and mode 2 for
    // identification. zuvo_apply_id_led_word derives both modes from a base value and the NVM's
    // ID-LED word.
    u32 ledctl_default;
    u32 ledctl_mode1;
    u32 ledctl_mode2;
    u32 mc_filter_type;
    u32 tx_packet_delta;
    u32 txcw;
    // The 16-bit values from here to ifs_step_size belong to adaptive inter-frame spacing, which
    // adaptive_ifs switches and in_ifs_mode tracks.
    u16 current_ifs_val;
    u16 ifs_max_val;
    u16 ifs_min_val;
    u16 ifs_ratio;
    u16 ifs_step_size;
    // The number of multicast table registers the controller has. The shadow copy below holds 128
    // words, so a larger count would run past it.
    u16 mta_reg_count;
    u16 uta_reg_count;
    // A copy of the multicast hash table in memory: 128 words of 32 bits, which is 4096 filter
    // bits.
    u32 mta_shadow[128];
    u16 rar_entry_count;
    u8 forced_speed_duplex;
    bool adaptive_ifs;
    // Tells zuvo_enable_mng_pass_thru that the firmware mode can be read from FWSM; without it the
    // function turns to the NVM or to MANC.
    bool has_fwsm;
    // Must be true before the host interface is used: the command path, the DHCP path and the flex
    // read all refuse without it.
    bool arc_subsystem_valid;
    // Cleared, it ends the pass-through test, host-interface commands and flex access early. It is
    // independent of arc_subsystem_valid, and the command path needs both.
    bool asf_firmware_present;
    bool autoneg;
    bool autoneg_failed;
    bool disable_hw_init_bits;
    bool get_link_status;
    bool in_ifs_mode;
    bool report_tx_early;
    enum zuvo_serdes_link_state serdes_link_state;
    bool serdes_has_link;
    // The result of the last zuvo_enable_tx_pkt_filtering_generic call, kept so that later code
    // need not read the cookie again.
    bool tx_pkt_filtering;
    bool is_fpga;
    u32 max_frame_size;
    // Room for three sensors; the limits and the temperatures are handled by two separate
    // operations, init_thermal_sensor_thresh and get_thermal_sensor_data.
    struct zuvo_thermal_diode_data thermal_sensor_data[3];
};

// What is known about the port's PHY, next to the operations that work on it. Zero means unknown
// for the type and the medium, while cable_polarity and the receiver states use 0xFF for that.
struct zuvo_phy_info {
    struct zuvo_phy_operations ops;
    zuvo_phy_type type;
    enum zuvo_1000t_rx_status local_rx;
    enum zuvo_1000t_rx_status remote_rx;
    // The setting in force and, below it, the one to return to after it has been changed
    // temporarily.
    enum zuvo_ms_type ms_type;
    enum zuvo_ms_type original_ms_type;
    enum zuvo_rev_polarity cable_polarity;
    enum zuvo_smart_speed smart_speed;
    u32 addr;
    u32 id;
    u32 reset_delay_us;
    u32 revision;
    // The medium is kept with the PHY and not with the MAC, so code that chooses between copper
    // and fibre looks here.
    enum zuvo_media_type media_type;
    u16 autoneg_advertised;
    u16 autoneg_mask;
    // Lengths are in metres. A cable can often be placed only within a range, so a lower and an
    // upper bound are kept beside the single figure.
    u16 cable_length;
    u16 max_cable_length;
    u16 min_cable_length;
    u8 mdix;
    bool disable_polarity_correction;
    bool is_mdix;
    bool polarity_correction;
    bool reset_disable;
    bool speed_downgraded;
    bool autoneg_wait_to_complete;
};

// Describes the NVM part and how to talk to it. The flash members matter for controllers that keep
// the NVM in flash, the delay, opcode, address and page members for serial EEPROMs.
struct zuvo_nvm_info {
    struct zuvo_nvm_operations ops;
    enum zuvo_nvm_type type;
    enum zuvo_nvm_override override;
    // With the base address below this locates a flash bank: bank n starts at the base plus n
    // times the size.
    u32 flash_bank_size;
    u32 flash_base_addr;
    u32 semaphore_delay;  // milliseconds after each SPI page write
    u16 word_size;        // 16-bit words; 0x8000 stands for 32768
    u16 delay_usec;       // bit-bang clock half-period
    // The number of address bits sent with a command; small SPI parts with 8 bits carry a ninth
    // one in the opcode (see NVM_A8_OPCODE_SPI).
    u16 address_bits;
    u16 opcode_bits;
    u16 page_size;        // SPI write page in bytes
};

// Filled by the bus query of the family. Unknown is 0 in the three enumerations, so a zeroed
// record claims nothing about the bus.
struct zuvo_bus_info {
    enum zuvo_bus_type type;
    enum zuvo_bus_speed speed;
    enum zuvo_bus_width width;
    u16 func;  // PCI function number = LAN port
    u16 pci_cmd_word;
};

struct zuvo_fc_info {
    // Fill levels of the receive buffer: pause is requested above the high mark and lifted below
    // the low one, so the low mark has to stay beneath the high one.
    u32 high_water;
    u32 low_water;
    u16 pause_time;
    u16 refresh_time;
    bool send_xon;
    bool strict_ieee;
    // Kept apart from the requested mode because negotiation with the link partner can lead to
    // less than was asked for; the request survives for the next negotiation.
    enum zuvo_fc_mode current_mode;
    enum zuvo_fc_mode requested_mode;
};

struct zuvo_mbx_stats {
    // Plain 32-bit counters in memory; they wrap to 0 after 2^32 - 1 events.
    u32 msgs_tx;
    u32 msgs_rx;
    u32 acks;
    u32 reqs;
    u32 rsts;
};

struct zuvo_mbx_info {
    // The init_params slot of this table is required in a full set-up, where an empty one gives
    // -3.
    struct zuvo_mbx_operations ops;
    struct zuvo_mbx_stats stats;
    u32 timeout;
    u32 usec_delay;
    u16 size;
};

// As the manageability firmware stores it.
struct zuvo_host_mng_dhcp_cookie {
    // Compared with ZUVO_MNG_IAMT_SIGNATURE. A mismatch makes the filter code distrust the rest of
    // the cookie and keep the filtering on.
    u32 signature;
    // Bit 0 asks for the filtering of transmitted packets; the code here looks at no other bit.
    u8 status;
    u8 reserved0;
    u16 vlan_id;
    u32 reserved1;
    u16 reserved2;
    u8 reserved3;
    // Chosen so that the 16 bytes sum to 0 modulo 256. zuvo_enable_tx_pkt_filtering_generic leaves
    // it at zero in the record after checking it.
    u8 checksum;
};
// The cookie is copied over this struct as raw words, so the size and the offsets have to match
// the firmware's layout; padding slipped in by a changed member would shift the fields.
static_assert(sizeof(zuvo_host_mng_dhcp_cookie) == 16);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, status) == 4);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, vlan_id) == 6);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, reserved1) == 8);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, reserved2) == 12);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, reserved3) == 14);
static_assert(offsetof(zuvo_host_mng_dhcp_cookie, checksum) == 15);

// The SFP module's compliance byte, bit 0 first.
struct sfp_zuvo_flags {
    // The code counts on the first bit-field taking the lowest bit: a compliance byte of 0x08 sets
    // zuvo_base_t alone.
    u8 zuvo_base_sx : 1;
    u8 zuvo_base_lx : 1;
    u8 zuvo_base_cx : 1;
    u8 zuvo_base_t : 1;
    u8 fenn_base_lx : 1;
    u8 fenn_base_fx : 1;
    u8 e10_base_bx10 : 1;
    u8 e10_base_px : 1;
};
// Keeps the flags the size of the byte that is read from the module.
static_assert(sizeof(sfp_zuvo_flags) == 1);

// State for the m102 types. Like the other records of this kind it lives in the dev_spec union, so
// it is valid only on a port of its family.
struct zuvo_dev_spec_m102 {
    // Holds a zuvo_dsp_config value as a plain number, because that enumeration is declared
    // further down.
    u32 dsp_config;  // disabled 0, enabled 1, activated 2, undefined 255
    u32 ffe_config;  // enabled 0, active 1, blocked 2
    // A software picture of the transmit FIFO: its start, its size and the position where the next
    // packet goes, as the FIFO workaround of the m108 needs it.
    u32 tx_fifo_head;
    u32 tx_fifo_start;
    u32 tx_fifo_size;
    u16 dsp_reset_counter;
    u16 spd_default;
    bool phy_init_script;
    bool ttl_workaround;
};
// The m109 record has a member of the same name at another position, so code for one family must
// not read the flag through the other's union member.
struct zuvo_dev_spec_m103 {
    bool dma_fairness;
};
struct zuvo_dev_spec_m109 {
    u32 tbi_compatibility;
    bool dma_fairness;
    bool init_phy_disabled;
};
// Besides the flags this record contains a spin lock, which has to be initialised before its first
// use and must not be copied or cleared while held.
struct zuvo_dev_spec_m111 {
    bool laa_is_present;
    u32 smb_counter;
    VEK_SPIN_LOCK swflag_mutex;
};
struct zuvo_dev_spec_m130lan {
    bool mdic_wa_enable;
};
// One word of an in-memory copy of the NVM with a mark for words that differ from the flash. With
// padding an entry takes four bytes.
struct zuvo_shadow_ram {
    u16 value;
    bool modified;
};
// 2048 entries of four bytes are 8 KiB, which makes the chipset record by far the largest in the
// union and sets the size of zuvo_hw.
inline constexpr u32 ZUVO_SHADOW_RAM_WORDS = 2048;
struct zuvo_dev_spec_ukb8lan {
    bool dvnl_lock_loss_workaround_enabled;
    struct zuvo_shadow_ram shadow_ram[ZUVO_SHADOW_RAM_WORDS];
    // Two separate locks: one for the NVM, one for the software flag shared with the firmware.
    // Code that needs both must take them in one fixed order, or two threads could block each
    // other.
    VEK_SPIN_LOCK nvm_mutex;
    VEK_SPIN_LOCK swflag_mutex;
    bool nvm_k1_enabled;
    bool disable_k1_off;
    bool eee_disable;
    // The link partner's Energy-Efficient Ethernet abilities, kept so that they are available
    // after the negotiation.
    u16 eee_lp_ability;
    bool disable_pll_stop_in_k1;
    bool disable_pll_stop_in_k1_giga;
    bool phy_timing_recovery_workaround;
    // Set while module 0's lock hook holds the software flag it set itself, so that its release never clears a
    // flag that the firmware holds.
    bool swflag_set_by_us;
};
// State for the types from m115 to m145. Several flags describe a pluggable port, where the medium
// can change while the driver runs.
struct zuvo_dev_spec_m115 {
    bool sgmii_active;
    bool global_device_reset;
    bool eee_disable;
    bool module_plugged;
    bool clear_semaphore_once;
    u32 mtu;
    // Decoded compliance byte of the plugged SFP module; without a module the flags mean nothing.
    struct sfp_zuvo_flags eth_flags;
    u8 media_port;
    bool media_changed;
};
struct zuvo_dev_spec_vf {
    u32 vf_number;
    u32 v2p_mailbox;
};

// ---- The port record ----------------------------------------------------------------------------------------

struct zuvo_hw {
    // The OS glue hands this pointer on with each register access, so it must be set before the
    // first one.
    void *back;  // the adapter handle that owns the record; every access of the OS glue passes it to the core
    // The start of the mapped registers. zuvo_setup_init_funcs refuses a null value, and the flex
    // functions add byte offsets to it directly.
    u8 *hw_addr;
    u8 *flash_address;
    // The port's I/O window, needed by zuvo_write_reg_io, which returns -3 and writes nothing
    // without one.
    unsigned long io_base;

    struct zuvo_mac_info mac;
    struct zuvo_fc_info fc;
    struct zuvo_phy_info phy;
    struct zuvo_nvm_info nvm;
    struct zuvo_bus_info bus;
    struct zuvo_mbx_info mbx;
    // The last cookie read by the filter code, with its checksum byte cleared. It is no live view
    // of the firmware's memory.
    struct zuvo_host_mng_dhcp_cookie mng_cookie;

    // One record is in use at a time, the one that goes with mac.type. Writing a different one
    // overwrites the state of the port, spin locks included.
    union {
        struct zuvo_dev_spec_m102 _m102;
        struct zuvo_dev_spec_m103 _m103;
        struct zuvo_dev_spec_m109 _m109;
        struct zuvo_dev_spec_m111 _m111;
        struct zuvo_dev_spec_m130lan _m130lan;
        struct zuvo_dev_spec_ukb8lan ukb8lan;
        struct zuvo_dev_spec_m115 _m115;
        struct zuvo_dev_spec_vf vf;
    } dev_spec;

    // The input of zuvo_set_mac_type, so it is filled from PCI configuration space before the
    // set-up begins.
    u16 device_id;
    u16 subsystem_vendor_id;
    u16 subsystem_device_id;
    u16 vendor_id;
    u8 revision_id;
};

// ---- Registers ---------------------------------------------------------------------------------------------

inline constexpr u32 ZUVO_CTRL = 0x00000;
// Register numbers are byte offsets in the register window. The m103 has its own map, for which
// zuvo_translate_register_m103 converts these standard offsets.
inline constexpr u32 ZUVO_STATUS = 0x00008;
inline constexpr u32 ZUVO_EECD = 0x00010;
// The read register of the NVM. A request and its result share the register, laid out by the
// ZUVO_NVM_RW_* values below.
inline constexpr u32 ZUVO_EERD = 0x00014;
inline constexpr u32 ZUVO_CTRL_EXT = 0x00018;
inline constexpr u32 ZUVO_MDIC = 0x00020;
inline constexpr u32 ZUVO_MPHY_ADDR_CTRL = 0x00024;
inline constexpr u32 ZUVO_DVNL_CTRL_STATUS = 0x00034;
inline constexpr u32 ZUVO_MDICNFG = 0x00E04;
inline constexpr u32 ZUVO_MPHY_DATA = 0x00E10;
inline constexpr u32 ZUVO_PHY_CTRL = 0x00F10;
inline constexpr u32 ZUVO_I2CCMD = 0x01028;
inline constexpr u32 ZUVO_ICR = 0x000C0;
inline constexpr u32 ZUVO_IMC = 0x000D8;
inline constexpr u32 ZUVO_RCTL = 0x00100;
inline constexpr u32 ZUVO_TCTL = 0x00400;
inline constexpr u32 ZUVO_TCTL_EXT = 0x00404;
inline constexpr u32 ZUVO_EXTCNF_CTRL = 0x00F00;
// The same offset is ZUVO_I2CPARAMS on the controllers with the bit-banged I2C master, so which
// meaning applies depends on the MAC type.
inline constexpr u32 ZUVO_EEWR = 0x0102C;
inline constexpr u32 ZUVO_MANC_CFG = 0x01010;
// Base of an array of 32-bit registers. 128 of them fill 0x5200 to 0x53FF, right up to the first
// receive address at 0x5400.
inline constexpr u32 ZUVO_MTA = 0x05200;
// A receive address takes two registers: the low one holds the first four bytes, the high one the
// last two and the valid bit ZUVO_RAH_AV.
inline constexpr u32 ZUVO_RAL0 = 0x05400;
inline constexpr u32 ZUVO_RAH0 = 0x05404;
inline constexpr u32 ZUVO_VFTA = 0x05600;
inline constexpr u32 ZUVO_VT_CTL = 0x0581C;
// The switch control register moved between the two families, so code that sets loopback or
// anti-spoofing has to choose the offset by MAC type.
inline constexpr u32 ZUVO_TXSWC_M116 = 0x03500;
inline constexpr u32 ZUVO_TXSWC_M144 = 0x05ACC;
inline constexpr u32 ZUVO_GCR = 0x05B00;
// The semaphore bits in this register guard ZUVO_SW_FW_SYNC: software takes the semaphore, changes
// the ownership bits there and gives the semaphore back.
inline constexpr u32 ZUVO_SWSM = 0x05B50;
inline constexpr u32 ZUVO_FWSM = 0x05B54;
inline constexpr u32 ZUVO_SW_FW_SYNC = 0x05B5C;
inline constexpr u32 ZUVO_UTA = 0x0A000;

inline constexpr u32 ZUVO_CTRL_GIO_MASTER_DISABLE = 0x00000004;
inline constexpr u32 ZUVO_CTRL_RST = 0x04000000;
inline constexpr u32 ZUVO_CTRL_DEV_RST = 0x20000000;
inline constexpr u32 ZUVO_CTRL_PHY_RST = 0x80000000;
// Bits 3:2 of the status register: a value of 0x8 gives (0x8 & 0xC) >> 2 = 2, the third port.
inline constexpr u32 ZUVO_STATUS_FUNC_MASK = 0x0000000C;
inline constexpr u32 ZUVO_STATUS_FUNC_SHIFT = 2;
inline constexpr u32 ZUVO_STATUS_GIO_MASTER_ENABLE = 0x00080000;
inline constexpr u32 ZUVO_STATUS_DEV_RST_SET = 0x00100000;

// The four serial lines of the EEPROM, clock, chip select, data to the part and data from it,
// which software drives by hand when it bit-bangs a transfer.
inline constexpr u32 ZUVO_EECD_SK = 0x00000001;
inline constexpr u32 ZUVO_EECD_CS = 0x00000002;
inline constexpr u32 ZUVO_EECD_DI = 0x00000004;
inline constexpr u32 ZUVO_EECD_DO = 0x00000008;
// Software sets the request and waits for the grant bit below before it may drive the serial
// lines; the request is dropped when the transfer is over.
inline constexpr u32 ZUVO_EECD_REQ = 0x00000040;
inline constexpr u32 ZUVO_EECD_GNT = 0x00000080;
inline constexpr u32 ZUVO_EECD_PRES = 0x00000100;
inline constexpr u32 ZUVO_EECD_AUTO_RD = 0x00000200;
// Bit 10 decides between the small and the large SPI geometry when no override is set.
inline constexpr u32 ZUVO_EECD_ADDR_BITS = 0x00000400;
// Bits 14:11: a register value of 0x2000 gives 0x2000 >> 11 = 4.
inline constexpr u32 ZUVO_EECD_SIZE_EX_MASK = 0x00007800;
inline constexpr u32 ZUVO_EECD_SIZE_EX_SHIFT = 11;
inline constexpr u32 ZUVO_EECD_ERROR_M120 = 0x00008000;
// Three bits, 17:15, where the m120 has bit 15 alone. A test with the m120's mask would miss two
// of them.
inline constexpr u32 ZUVO_EECD_ERROR_M144 = 0x00038000;
inline constexpr u32 ZUVO_EECD_ERROR_CLR = 0x00040000;
inline constexpr u32 ZUVO_NVM_WORD_SIZE_BASE_SHIFT = 6;

// Layout of the NVM read and write registers. A read of word 0x10 is requested with (0x10 << 2) |
// 1 = 0x41; once the done bit is set, the data is the register shifted right by 16.
inline constexpr u32 ZUVO_NVM_RW_REG_START = 0x1;
inline constexpr u32 ZUVO_NVM_RW_REG_DONE = 0x2;
inline constexpr u32 ZUVO_NVM_RW_ADDR_SHIFT = 2;
// A shift count, not a mask, unlike the start and done values beside it.
inline constexpr u32 ZUVO_NVM_RW_REG_DATA = 16;
// The argument of zuvo_poll_eerd_eewr_done: 0 polls the read register, 1 the write register.
inline constexpr u32 ZUVO_NVM_POLL_READ = 0;
inline constexpr u32 ZUVO_NVM_POLL_WRITE = 1;

inline constexpr u32 ZUVO_CTRL_EXT_EE_RST = 0x00002000;
// Bits 23:22: a register value of 0x00800000 gives link mode 2.
inline constexpr u32 ZUVO_CTRL_EXT_LINK_MODE_MASK = 0x00C00000;
inline constexpr u32 ZUVO_CTRL_EXT_LINK_MODE_SHIFT = 22;

// Two semaphore bits with different partners: SMBI settles the matter between software agents,
// SWESMBI between software and firmware. Both are needed before ZUVO_SW_FW_SYNC is changed.
inline constexpr u32 ZUVO_SWSM_SMBI = 0x1;
inline constexpr u32 ZUVO_SWSM_SWESMBI = 0x2;
// One bit per shared resource. The PHY bits are not consecutive, 0x2, 0x4, 0x20 and 0x40 for ports
// 0 to 3, so the bit of a port cannot be had by shifting the first one.
inline constexpr u32 ZUVO_SWFW_NVM_SM = 0x1;
inline constexpr u32 ZUVO_SWFW_PHY0_SM = 0x2;
inline constexpr u32 ZUVO_SWFW_PHY1_SM = 0x4;
inline constexpr u32 ZUVO_SWFW_PHY2_SM = 0x20;
inline constexpr u32 ZUVO_SWFW_PHY3_SM = 0x40;
inline constexpr u32 ZUVO_SWFW_PWRTS_SM = 0x100;

// Management-bus (MDIO) control register.
inline constexpr u32 ZUVO_MDIC_DATA_MASK = 0x0000FFFF;
// The command word joins register, PHY address and operation: a read of register 2 at PHY address
// 1 is 2 << 16 | 1 << 21 | 0x08000000 = 0x08220000. The data comes back in the low 16 bits.
inline constexpr u32 ZUVO_MDIC_REG_MASK = 0x001F0000;
inline constexpr u32 ZUVO_MDIC_REG_SHIFT = 16;
inline constexpr u32 ZUVO_MDIC_PHY_SHIFT = 21;
inline constexpr u32 ZUVO_MDIC_OP_WRITE = 0x04000000;
inline constexpr u32 ZUVO_MDIC_OP_READ = 0x08000000;
// Ready ends the polling, but it says nothing about success; the error bit has to be tested after
// it.
inline constexpr u32 ZUVO_MDIC_READY = 0x10000000;
inline constexpr u32 ZUVO_MDIC_ERROR = 0x40000000;
// Register and PHY address are five bits each. A larger register number would spill into the PHY
// address field.
inline constexpr u32 ZUVO_MAX_PHY_REG_ADDRESS = 0x1F;
inline constexpr u32 ZUVO_MAX_PHY_ADDR = 0x1F;
// 1920 polls of 50 us allow about 96 ms for one transfer.
inline constexpr u32 ZUVO_GEN_POLL_TIMEOUT = 1920;  // MDIC polls of 50 us

// I2C command register (SGMII PHYs and SFP modules).
inline constexpr u32 ZUVO_I2CCMD_REG_ADDR_SHIFT = 16;
// The address goes in from bit 24, the register number from bit 16, and the data uses the low half
// of the word.
inline constexpr u32 ZUVO_I2CCMD_PHY_ADDR_SHIFT = 24;
inline constexpr u32 ZUVO_I2CCMD_OPCODE_READ = 0x08000000;
inline constexpr u32 ZUVO_I2CCMD_READY = 0x20000000;
inline constexpr u32 ZUVO_I2CCMD_ERROR = 0x80000000;
inline constexpr u32 ZUVO_I2CCMD_PHY_TIMEOUT = 200;
// Highest byte offset in an SFP module: two areas of 256 bytes.
inline constexpr u32 ZUVO_I2CCMD_SFP_DATA_ADDR_MAX = 511;
// The register number has eight bits in the I2C command, against five on the MDIO bus, so the two
// limits are not interchangeable.
inline constexpr u32 ZUVO_MAX_SGMII_PHY_REG_ADDR = 255;

// Interconnect (MAC-to-PHY) control/status register.
inline constexpr u32 ZUVO_DVNL_CTRL_REG_ADDR_SHIFT = 16;
// Mask of the five register bits at the shift above; register 3 becomes 0x00030000. The
// read-enable bit follows directly at bit 21.
inline constexpr u32 ZUVO_DVNL_CTRL_REG_ADDR = 0x001F0000;
inline constexpr u32 ZUVO_DVNL_CTRL_REN = 0x00200000;

// mPHY address/control register.
inline constexpr u32 ZUVO_MPHY_BUSY = 0x00010000;
// The low 16 bits carry the address within the mPHY; the control bits sit above them and have to
// be kept when the address is replaced.
inline constexpr u32 ZUVO_MPHY_ADDRESS_MASK = 0x0000FFFF;
inline constexpr u32 ZUVO_MPHY_ADDRESS_FNC_OVERRIDE = 0x20000000;
inline constexpr u32 ZUVO_MPHY_ENABLE_ACCESS = 0x40000000;
inline constexpr u32 ZUVO_MPHY_DIS_ACCESS = 0x80000000;

// PHY registers (clause 22) and identifier parts.
inline constexpr u32 PHY_CONTROL = 0x00;
inline constexpr u32 PHY_STATUS = 0x01;
// The identifier is put together from this register as the upper half and PHY_ID2 as the lower:
// 0x03C6 and 0x0150 give 0x03C60150.
inline constexpr u32 PHY_ID1 = 0x02;
inline constexpr u32 PHY_ID2 = 0x03;
inline constexpr u32 PHY_AUTONEG_ADV = 0x04;
// The page register differs between the PHY makes, 22 here and 31 for the YRD, so a page written
// through the wrong accessor changes some other register.
inline constexpr u32 PHY_PAGE_SELECT_M88 = 22;
inline constexpr u32 PHY_PAGE_SELECT_YRD = 31;
// Clears the revision nibble before an identifier is compared: 0x03C60153 becomes 0x03C60150.
inline constexpr u32 PHY_REVISION_MASK = 0xFFFFFFF0;
inline constexpr u32 MAX_PHY_MULTI_PAGE_REG = 0xF;

// NVM layout and SPI / Microwire opcodes.
inline constexpr u16 NVM_CHECKSUM_REG = 0x003F;
// The target of the word checksum: the covered words, the checksum word at 0x3F included, have to
// add up to this value modulo 65536.
inline constexpr u16 NVM_SUM = 0xBABA;
inline constexpr u16 NVM_COMPAT = 0x0003;
// Bit 15 of the compatibility word marks a checksum that is kept valid.
inline constexpr u16 NVM_COMPAT_VALID_CSUM = 0x8000;
inline constexpr u16 NVM_ID_LED_SETTINGS = 0x0004;
inline constexpr u16 NVM_INIT_CONTROL3_PORT_A = 0x0024;
inline constexpr u16 ID_LED_DEFAULT_M115 = 0x8911;
inline constexpr u16 ID_LED_DEFAULT_M115_SERDES = 0x1118;
// 0x40 words, with the checksum in the last of them at 0x3F. NVM_LAN_SECTION puts port 0 at 0,
// port 1 at 0x80, port 2 at 0xC0 and port 3 at 0x100; the words from 0x40 to 0x7F belong to no
// port.
inline constexpr u16 NVM_LAN_SECTION_WORDS = 0x40;

inline constexpr u16 NVM_READ_OPCODE_SPI = 0x03;
inline constexpr u16 NVM_WRITE_OPCODE_SPI = 0x02;
// For parts with eight address bits, bit 8 of the byte address is ORed into the opcode: a read at
// byte 0x120 sends 0x0B and then 0x20.
inline constexpr u16 NVM_A8_OPCODE_SPI = 0x08;
// An SPI part accepts a write only after this command, and the permission ends with each write, so
// it is sent again for the next page.
inline constexpr u16 NVM_WREN_OPCODE_SPI = 0x06;
inline constexpr u16 NVM_RDSR_OPCODE_SPI = 0x05;
// Bit 0 of the SPI status is set while the part is busy with a write and clears when it can take a
// command.
inline constexpr u16 NVM_STATUS_RDY_SPI = 0x01;
inline constexpr u16 NVM_MAX_RETRY_SPI = 5000;
// Microwire opcodes include the leading start bit: read is 110 and write 101 in binary. The enable
// and disable commands below take five bits.
inline constexpr u16 NVM_READ_OPCODE_MICROWIRE = 0x6;
inline constexpr u16 NVM_WRITE_OPCODE_MICROWIRE = 0x5;
inline constexpr u16 NVM_EWEN_OPCODE_MICROWIRE = 0x13;
inline constexpr u16 NVM_EWDS_OPCODE_MICROWIRE = 0x10;

// Section of LAN port `port` in the per-port NVM layout (m120, M144, M145).
inline constexpr u16 NVM_LAN_SECTION(u16 port) { return port == 0 ? 0 : static_cast<u16>(0x40 + 0x40 * port); }

// ---- Frame (zuvo_api.cpp) --------------------------------------------------------------------------------------

s32 zuvo_setup_init_funcs(struct zuvo_hw *hw, u8 init_device);
// Part of zuvo_setup_init_funcs, but usable alone to learn the type from a device id; it touches
// no register.
s32 zuvo_set_mac_type(struct zuvo_hw *hw);
// These four run inside the set-up when init_device is not 0. After a set-up with 0 they are
// called separately, in the same order.
s32 zuvo_init_mac_params(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params(struct zuvo_hw *hw);
s32 zuvo_init_phy_params(struct zuvo_hw *hw);
s32 zuvo_init_mbx_params(struct zuvo_hw *hw);

// From here to zuvo_write_protected_blocks an operation the family does not have is an error, -3.
s32 zuvo_check_for_link(struct zuvo_hw *hw);
s32 zuvo_reset_hw(struct zuvo_hw *hw);
s32 zuvo_init_hw(struct zuvo_hw *hw);
s32 zuvo_setup_link(struct zuvo_hw *hw);
s32 zuvo_get_speed_and_duplex(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
s32 zuvo_validate_nvm_checksum(struct zuvo_hw *hw);
s32 zuvo_update_nvm_checksum(struct zuvo_hw *hw);
// offset and words count 16-bit words, so `data` needs room for `words` entries of two bytes.
s32 zuvo_read_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_get_protected_block_size(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                  u32 image_words);
s32 zuvo_get_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *table_out, u16 *count,
                              u32 type_mask, u16 *image, u32 image_words);
s32 zuvo_read_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                               u16 *image, u32 image_words);
s32 zuvo_write_protected_blocks(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                u16 *image, u32 image_words);
// From here to zuvo_set_d3_lplu_state a missing operation counts as done: 0, or false for
// zuvo_check_mng_mode.
s32 zuvo_get_bus_info(struct zuvo_hw *hw);
bool zuvo_check_mng_mode(struct zuvo_hw *hw);
s32 zuvo_setup_led(struct zuvo_hw *hw);
s32 zuvo_cleanup_led(struct zuvo_hw *hw);
s32 zuvo_blink_led(struct zuvo_hw *hw);
s32 zuvo_id_led_init(struct zuvo_hw *hw);
s32 zuvo_led_on(struct zuvo_hw *hw);
s32 zuvo_led_off(struct zuvo_hw *hw);
s32 zuvo_rar_set(struct zuvo_hw *hw, u8 *addr, u32 index);
s32 zuvo_validate_mdi_setting(struct zuvo_hw *hw);
s32 zuvo_set_obff_timer(struct zuvo_hw *hw, u32 itr);
s32 zuvo_get_thermal_sensor_data(struct zuvo_hw *hw);
s32 zuvo_init_thermal_sensor_thresh(struct zuvo_hw *hw);
s32 zuvo_check_polarity(struct zuvo_hw *hw);
s32 zuvo_check_reset_block(struct zuvo_hw *hw);
// Because a missing operation returns 0, success alone does not prove that *data was written.
s32 zuvo_read_phy_reg(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg(struct zuvo_hw *hw, u32 offset, u16 data);
// Success obliges the caller to call zuvo_release_phy on each path out.
s32 zuvo_acquire_phy(struct zuvo_hw *hw);
s32 zuvo_cfg_on_link_up(struct zuvo_hw *hw);
s32 zuvo_get_cable_length(struct zuvo_hw *hw);
s32 zuvo_get_phy_info(struct zuvo_hw *hw);
s32 zuvo_phy_hw_reset(struct zuvo_hw *hw);
s32 zuvo_phy_commit(struct zuvo_hw *hw);
s32 zuvo_set_d0_lplu_state(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d3_lplu_state(struct zuvo_hw *hw, bool active);
// From here to zuvo_shutdown_fiber_serdes_link nothing is returned, so a missing operation goes
// unnoticed.
void zuvo_clear_vfta(struct zuvo_hw *hw);
void zuvo_write_vfta(struct zuvo_hw *hw, u32 offset, u32 value);
void zuvo_update_mc_addr_list(struct zuvo_hw *hw, u8 *list, u32 count);
void zuvo_config_collision_dist(struct zuvo_hw *hw);
void zuvo_get_mac_addr(struct zuvo_hw *hw, u8 *addr);
void zuvo_clear_hw_cntrs(struct zuvo_hw *hw);
void zuvo_release_phy(struct zuvo_hw *hw);
void zuvo_reload_nvm(struct zuvo_hw *hw);
void zuvo_power_down_phy(struct zuvo_hw *hw);
void zuvo_power_up_fiber_serdes_link(struct zuvo_hw *hw);
void zuvo_shutdown_fiber_serdes_link(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr(struct zuvo_hw *hw);
// Its result is that of zuvo_setup_link, which it calls after the optional power-up.
s32 zuvo_power_up_phy(struct zuvo_hw *hw);

// ---- Generic defaults and the MAC pieces the NVM road uses (zuvo_mac.cpp) ------------------------------

void zuvo_init_mac_ops_generic(struct zuvo_hw *hw);
// The default fillers run at the start of zuvo_setup_init_funcs, before the family's own
// initialiser; calling one later would throw away the family's functions.
void zuvo_init_phy_ops_generic(struct zuvo_hw *hw);
void zuvo_init_mbx_ops_generic(struct zuvo_hw *hw);
s32 zuvo_null_ops_generic(struct zuvo_hw *hw);
void zuvo_null_phy_generic(struct zuvo_hw *hw);
void zuvo_set_lan_id_single_port(struct zuvo_hw *hw);
void zuvo_set_lan_id_multi_port_pcie(struct zuvo_hw *hw);
void zuvo_set_lan_id_multi_port_pci(struct zuvo_hw *hw);
s32 zuvo_get_bus_info_pcie_generic(struct zuvo_hw *hw);
// A successful get has to be followed by the put below. The semaphore is shared with the firmware,
// so it should be held briefly.
s32 zuvo_get_hw_semaphore_generic(struct zuvo_hw *hw);
void zuvo_put_hw_semaphore_generic(struct zuvo_hw *hw);
s32 zuvo_disable_pcie_master_generic(struct zuvo_hw *hw);
s32 zuvo_get_auto_rd_done_generic(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_base_generic(struct zuvo_hw *hw);

// ---- Generic MAC: receive filters, LEDs, bus and adapter stop (zuvo_mac_filters.cpp, zuvo_mac_misc.cpp) ----

inline constexpr u32 ZUVO_LEDCTL = 0x00E00;
// Bit 31 of the high address register. Until it is set the controller ignores the entry, so it has
// to be written together with, or after, a complete address.
inline constexpr u32 ZUVO_RAH_AV = 0x80000000;  // receive address valid

// Has the signature of the rar_set slot; together with the next function it fills table entries
// that take more than the record.
s32 zuvo_null_rar_set(struct zuvo_hw *hw, u8 *addr, u32 index);
void zuvo_null_mac_addr(struct zuvo_hw *hw, u8 *addr);
s32 zuvo_rar_set_generic(struct zuvo_hw *hw, u8 *addr, u32 index);
void zuvo_init_rx_addrs_generic(struct zuvo_hw *hw, u16 rar_count);
void zuvo_get_mac_addr_generic(struct zuvo_hw *hw, u8 *mac_addr);
s32 zuvo_check_alt_mac_addr_generic(struct zuvo_hw *hw);
u32 zuvo_hash_mc_addr_generic(struct zuvo_hw *hw, u8 *mc_addr);
// mc_addr_list holds the addresses back to back, six bytes each, so mc_addr_count of 3 means 18
// bytes.
void zuvo_update_mc_addr_list_generic(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count);
void zuvo_write_vfta_generic(struct zuvo_hw *hw, u32 offset, u32 value);
void zuvo_clear_vfta_generic(struct zuvo_hw *hw);

// The idle (mode 1) and identification (mode 2) LED images that an ID-LED word makes of the LED control `base`.
void zuvo_apply_id_led_word(u16 id_led_word, u32 base, u32 *mode1, u32 *mode2);
// Delivers the ID-LED word that zuvo_apply_id_led_word then turns into the two LED images.
s32 zuvo_valid_led_default_generic(struct zuvo_hw *hw, u16 *data);
s32 zuvo_id_led_init_generic(struct zuvo_hw *hw);
s32 zuvo_setup_led_generic(struct zuvo_hw *hw);
s32 zuvo_cleanup_led_generic(struct zuvo_hw *hw);
s32 zuvo_blink_led_generic(struct zuvo_hw *hw);
s32 zuvo_led_on_generic(struct zuvo_hw *hw);
s32 zuvo_led_off_generic(struct zuvo_hw *hw);
s32 zuvo_get_bus_info_pci_generic(struct zuvo_hw *hw);
void zuvo_pcix_mmrbc_workaround_generic(struct zuvo_hw *hw);
// Counterpart of zuvo_disable_pcie_master_generic, which stops the controller from starting bus
// transfers.
s32 zuvo_enable_pcie_master_generic(struct zuvo_hw *hw);
void zuvo_set_pcie_no_snoop_generic(struct zuvo_hw *hw, u32 no_snoop);
s32 zuvo_write_8bit_ctrl_reg_generic(struct zuvo_hw *hw, u32 reg, u32 offset, u8 data);
// The flag is passed by pointer so that the function can see whether the adapter has been stopped
// already and can record that it now is.
void zuvo_stop_adapter(struct zuvo_hw *hw, bool *adapter_stopped);

// Plain forwards of the frame (zuvo_api.cpp).
s32 zuvo_write_8bit_ctrl_reg(struct zuvo_hw *hw, u32 reg, u32 offset, u8 data);
// Returns the hash and changes no filter; the caller decides what to do with the bit position.
u32 zuvo_hash_mc_addr(struct zuvo_hw *hw, u8 *mc_addr);
s32 zuvo_disable_pcie_master(struct zuvo_hw *hw);

// ---- PHY access layer (zuvo_phy.cpp) ---------------------------------------------------------------------------

s32 zuvo_read_phy_reg_mdic(struct zuvo_hw *hw, u32 offset, u16 *data);
// Most register accessors in this section share the signatures of read_reg and write_reg, so an
// initialiser can place them in the PHY table as they are.
s32 zuvo_write_phy_reg_mdic(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_i2c(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_i2c(struct zuvo_hw *hw, u32 offset, u16 data);
// Module data is byte-wide and addressed with 16 bits, hence not usable in the register slots;
// offsets run to ZUVO_I2CCMD_SFP_DATA_ADDR_MAX.
s32 zuvo_read_sfp_data_byte(struct zuvo_hw *hw, u16 offset, u8 *data);
s32 zuvo_write_sfp_data_byte(struct zuvo_hw *hw, u16 offset, u8 data);
s32 zuvo_read_dvnl_reg_generic(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_dvnl_reg_generic(struct zuvo_hw *hw, u32 offset, u16 data);
// The locked variants are for callers that already hold the PHY; the generic ones take and release
// it themselves. Calling a generic one while holding it would wait for a lock the caller owns.
s32 zuvo_read_dvnl_reg_locked(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_dvnl_reg_locked(struct zuvo_hw *hw, u32 offset, u16 data);
bool zuvo_is_mphy_ready(struct zuvo_hw *hw);
// mPHY registers are 32 bits wide, so these two do not fit the read_reg and write_reg slots.
s32 zuvo_read_phy_reg_mphy(struct zuvo_hw *hw, u32 address, u32 *data);
s32 zuvo_write_phy_reg_mphy(struct zuvo_hw *hw, u32 address, u32 data, bool line_override);
s32 zuvo_read_phy_reg_m88(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_m88(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_yrd(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_yrd(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_yrd_locked(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_yrd_locked(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_m146(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_m146(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_set_page_yrd(struct zuvo_hw *hw, u16 page);
s32 zuvo_get_phy_id(struct zuvo_hw *hw);
// Depends on the identifier alone and needs no port record.
zuvo_phy_type zuvo_get_phy_type_from_id(u32 phy_id);
// Has to run before the normal identification when the PHY's bus address is not fixed, since an
// access to the wrong address finds nothing.
s32 zuvo_determine_phy_address(struct zuvo_hw *hw);

// Paged accessors of the chipset-integrated and XK PHYs, the wake-up and debug windows (zuvo_phy_paged.cpp).
s32 zuvo_read_phy_reg_xk(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_xk(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_xk2(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_xk2(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_qj(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_qj(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_qj_locked(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_qj_locked(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_page_qj(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_page_qj(struct zuvo_hw *hw, u32 offset, u16 data);
// Stores in *phy_reg what the matching disable needs to restore, so the same variable goes to both
// calls and must not be changed in between.
s32 zuvo_enable_phy_wakeup_reg_access_xk(struct zuvo_hw *hw, u16 *phy_reg);
s32 zuvo_disable_phy_wakeup_reg_access_xk(struct zuvo_hw *hw, u16 *phy_reg);
// `read` sets the direction of *data. page_set tells the function that the caller has already
// opened the wake-up page, so that it does not open and close it again.
s32 zuvo_access_phy_wakeup_reg_xk(struct zuvo_hw *hw, u32 offset, u16 *data, bool read, bool page_set);
s32 zuvo_access_phy_debug_regs_qj(struct zuvo_hw *hw, u32 offset, u16 *data, bool read);
u32 zuvo_get_phy_addr_for_xk_page(u32 page, u32 reg);
// Depends on the page alone, unlike the xk version, which also looks at the register.
u32 zuvo_get_phy_addr_for_qj_page(u32 page);

// PHY page numbers of the chipset-integrated PHYs: register (page << 5) | register.
inline constexpr u32 ZUVO_PHY_PAGE_SHIFT = 5;
// Packs page and register into one offset: page 769, register 17 is 769 << 5 | 17 = 0x6031. A
// register number above 31 is cut to five bits, so 0x25 would address register 5.
inline constexpr u32 ZUVO_PHY_REG(u32 page, u32 reg) { return (page << ZUVO_PHY_PAGE_SHIFT) | (reg & 0x1F); }
// With the shift of 5 its registers start at offset 0x6400.
inline constexpr u32 ZUVO_WUC_PAGE = 800;
inline constexpr u32 ZUVO_PORT_CTRL_PAGE = 769;
// Pages from 768 up, which include the port control page 769 and the wake-up page 800, are treated
// as the upper range.
inline constexpr u32 ZUVO_QJ_FIRST_UPPER_PAGE = 768;

// Identifiers of our own PHYs (the internal PHYs of the m120 and M144 controllers, the YRD gigabit PHY).
inline constexpr u32 ZUVO_PHY_ID_M120_INTERNAL = 0x03C60150;
// Compared with an identifier whose revision nibble has been cleared; the constants end in 0 for
// that reason.
inline constexpr u32 ZUVO_PHY_ID_M144_INTERNAL = 0x03C60170;
inline constexpr u32 ZUVO_PHY_ID_YRD_GIGABIT = 0x03C60130;
inline constexpr u32 ZUVO_PHY_ID_YRD_GIGABIT_2 = 0x03C60140;

// ---- m115 family PHY (zuvo_m115_phy.cpp) -----------------------------------------------------------------------

s32 zuvo_read_phy_reg_m120(struct zuvo_hw *hw, u32 offset, u16 *data);
// Same signatures as the write_reg slot; which accessor a port gets depends on its MAC type and on
// whether the PHY is attached over SGMII.
s32 zuvo_write_phy_reg_m120(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_sgmii_m115(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_sgmii_m115(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_init_phy_params_m115(struct zuvo_hw *hw);
s32 zuvo_get_phy_id_m115(struct zuvo_hw *hw);
bool zuvo_sgmii_active_m115(struct zuvo_hw *hw);
// An SGMII PHY can hang on the MDIO or on the I2C bus, and this tells which accessors can reach
// it.
bool zuvo_sgmii_uses_mdio_m115(struct zuvo_hw *hw);
s32 zuvo_phy_hw_reset_sgmii_m115(struct zuvo_hw *hw);
s32 zuvo_initialize_M88E1512_phy(struct zuvo_hw *hw);
s32 zuvo_initialize_M88E1543_phy(struct zuvo_hw *hw);
void zuvo_power_down_phy_copper_m115(struct zuvo_hw *hw);
s32 zuvo_reset_mdicnfg_m120(struct zuvo_hw *hw);
// The m115 and the m120 have separate functions for the same slot, so the initialiser must choose
// by type.
s32 zuvo_set_d0_lplu_state_m115(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d0_lplu_state_m120(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d3_lplu_state_m120(struct zuvo_hw *hw, bool active);
// One routine for both directions: with `read` true *data is filled, otherwise it is sent. The
// wrapper below fixes the direction.
s32 __zuvo_access_emi_reg(struct zuvo_hw *hw, u16 address, u16 *data, bool read);
s32 zuvo_read_emi_reg(struct zuvo_hw *hw, u16 address, u16 *data);
// XMDIO registers are addressed by a device number and a 16-bit address, which is why a device
// argument appears beside the address.
s32 __zuvo_access_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 *data, bool read);
s32 zuvo_read_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 *data);
s32 zuvo_write_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 data);

// Bit-banged I2C master, thermal sensors and EEE of the m115 family (zuvo_m115_i2c.cpp).
s32 zuvo_read_i2c_byte_generic(struct zuvo_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
// The two byte functions have the signatures of the I2C slots in the PHY table.
s32 zuvo_write_i2c_byte_generic(struct zuvo_hw *hw, u8 byte_offset, u8 dev_addr, u8 data);
s32 zuvo_set_i2c_bb(struct zuvo_hw *hw);
s32 zuvo_init_thermal_sensor_thresh_generic(struct zuvo_hw *hw);
s32 zuvo_get_thermal_sensor_data_generic(struct zuvo_hw *hw);
// The two flags choose which speeds are advertised with Energy-Efficient Ethernet, 1 Gb/s and 100
// Mb/s separately.
s32 zuvo_set_eee_m144(struct zuvo_hw *hw, bool adv1G, bool adv100M);
s32 zuvo_set_eee_m145(struct zuvo_hw *hw, bool adv1G, bool adv100M);
s32 zuvo_get_eee_status_m145(struct zuvo_hw *hw, bool *status);

inline constexpr u32 ZUVO_I2CPARAMS = 0x0102C;
// Hands the two I2C lines to software. The line bits that follow matter only while this mode is
// on.
inline constexpr u32 ZUVO_I2CPARAMS_I2CBB_EN = 0x00000100;
inline constexpr u32 ZUVO_I2CPARAMS_CLK = 0x00000200;
inline constexpr u32 ZUVO_I2CPARAMS_DATA_OUT = 0x00000400;
// Active low: the data line is driven while this bit is clear and released while it is set.
// Releasing is needed to let the other side answer.
inline constexpr u32 ZUVO_I2CPARAMS_DATA_OE_N = 0x00000800;
inline constexpr u32 ZUVO_I2CPARAMS_DATA_IN = 0x00001000;
inline constexpr u32 ZUVO_I2CPARAMS_CLK_OE_N = 0x00002000;
// Reads the real level of the clock line, which can stay low after software lets go of it, because
// an I2C device may stretch the clock.
inline constexpr u32 ZUVO_I2CPARAMS_CLK_IN = 0x00004000;
inline constexpr u32 ZUVO_THSTAT = 0x08110;
inline constexpr u32 ZUVO_THMJT = 0x08100;
inline constexpr u32 ZUVO_THLOWTC = 0x08104;
inline constexpr u32 ZUVO_THMIDTC = 0x08108;
inline constexpr u32 ZUVO_THHIGHTC = 0x0810C;
inline constexpr u32 ZUVO_IPCNFG = 0x00E38;
inline constexpr u32 ZUVO_EEER = 0x00E30;
inline constexpr u32 ZUVO_EEE_SU = 0x00E34;
inline constexpr u32 ZUVO_PHPM = 0x00E14;
inline constexpr u16 NVM_ETS_CFG = 0x003E;
inline constexpr u8 ZUVO_I2C_THERMAL_SENSOR_ADDR = 0xF8;
// Positive 13, not to be mixed up with ZUVO_STATUS_SWFW_SYNC_ERROR, which is -13.
inline constexpr s32 ZUVO_STATUS_SWFW_SYNC = 13;
// Positive 14, while ZUVO_STATUS_NOT_IMPLEMENTED is -14. A port without a sensor can thus be told
// from a missing function.
inline constexpr s32 ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED = 14;

// ---- PHY information and power (zuvo_phy_info.cpp) ---------------------------------------------------------------

s32 zuvo_phy_has_link_generic(struct zuvo_hw *hw, u32 iterations, u32 usec_interval, bool *success);
void zuvo_power_up_phy_copper(struct zuvo_hw *hw);
// Copper ports only; fibre and serdes ports are switched through the MAC table's serdes
// operations.
void zuvo_power_down_phy_copper(struct zuvo_hw *hw);
// One function per PHY make from here on. The PHY parameter initialiser picks the set that fits
// the identified PHY.
s32 zuvo_get_phy_info_m88(struct zuvo_hw *hw);
s32 zuvo_get_phy_info_yrd(struct zuvo_hw *hw);
s32 zuvo_get_phy_info_uzf(struct zuvo_hw *hw);
s32 zuvo_get_phy_info_m117(struct zuvo_hw *hw);
s32 zuvo_check_polarity_m88(struct zuvo_hw *hw);
s32 zuvo_check_polarity_yrd(struct zuvo_hw *hw);
s32 zuvo_check_polarity_uzf(struct zuvo_hw *hw);
s32 zuvo_check_polarity_m117(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_m88(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_m88_gen2(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_yrd_2(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_m117(struct zuvo_hw *hw);
s32 zuvo_check_downshift_generic(struct zuvo_hw *hw);
s32 zuvo_set_d3_lplu_state_generic(struct zuvo_hw *hw, bool active);
s32 zuvo_link_stall_workaround_qj(struct zuvo_hw *hw);
// PHY resets and the firmware's reset block.
s32 zuvo_phy_sw_reset_generic(struct zuvo_hw *hw);
s32 zuvo_phy_hw_reset_generic(struct zuvo_hw *hw);
// Asks whether the firmware forbids a PHY reset at the moment, so it belongs in front of the
// hardware reset above.
s32 zuvo_check_reset_block_generic(struct zuvo_hw *hw);

// ---- Generic NVM access (zuvo_nvm.cpp) -------------------------------------------------------------------------

void zuvo_init_nvm_ops_generic(struct zuvo_hw *hw);
// Reads through the EERD register, without the bit-banged serial protocol that the SPI and
// Microwire readers use.
s32 zuvo_read_nvm_eerd(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
// ee_reg is ZUVO_NVM_POLL_READ or ZUVO_NVM_POLL_WRITE, not a register offset.
s32 zuvo_poll_eerd_eewr_done(struct zuvo_hw *hw, int ee_reg);
s32 zuvo_read_nvm_spi(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm_spi(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_read_nvm_microwire(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm_microwire(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
// Brackets the bit-banged transfers: the serial lines may be driven only between this and
// zuvo_release_nvm_generic.
s32 zuvo_acquire_nvm_generic(struct zuvo_hw *hw);
void zuvo_release_nvm_generic(struct zuvo_hw *hw);
// *eecd is the caller's image of the control register and is updated along with the line, so the
// next step starts from the current state.
void zuvo_raise_eec_clk(struct zuvo_hw *hw, u32 *eecd);
void zuvo_lower_eec_clk(struct zuvo_hw *hw, u32 *eecd);
// Sends `count` bits of a 16-bit value, so count is at most 16. Opcodes and addresses have
// different lengths, which is why it is a parameter.
void zuvo_shift_out_eec_bits(struct zuvo_hw *hw, u16 data, u16 count);
u16 zuvo_shift_in_eec_bits(struct zuvo_hw *hw, u16 count);
void zuvo_standby_nvm(struct zuvo_hw *hw);
void zuvo_stop_nvm(struct zuvo_hw *hw);
s32 zuvo_ready_nvm_eeprom(struct zuvo_hw *hw);
s32 zuvo_validate_nvm_checksum_generic(struct zuvo_hw *hw);
s32 zuvo_update_nvm_checksum_generic(struct zuvo_hw *hw);
void zuvo_reload_nvm_generic(struct zuvo_hw *hw);
// The fallback of zuvo_read_mac_addr for an empty slot.
s32 zuvo_read_mac_addr_generic(struct zuvo_hw *hw);
// The null functions match the signatures of the NVM slots they stand in for.
s32 zuvo_null_read_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_null_write_nvm(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
void zuvo_null_nvm_generic(struct zuvo_hw *hw);
s32 zuvo_null_led_default(struct zuvo_hw *hw, u16 *data);

// ---- m115 family (zuvo_m115.cpp, zuvo_m115_nvm.cpp) -------------------------------------------------------

void zuvo_init_function_pointers_m115(struct zuvo_hw *hw);
// Reached through the init_params slot and not called by name from the frame.
s32 zuvo_init_mac_params_m115(struct zuvo_hw *hw);
s32 zuvo_get_media_type_m115(struct zuvo_hw *hw);
s32 zuvo_set_sfp_media_type_m115(struct zuvo_hw *hw);
s32 zuvo_set_pcie_completion_timeout(struct zuvo_hw *hw);
s32 zuvo_get_pcs_speed_and_duplex_m115(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
s32 zuvo_get_link_up_info_m115(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
void zuvo_power_up_serdes_link_m115(struct zuvo_hw *hw);
void zuvo_config_collision_dist_m115(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m115(struct zuvo_hw *hw);
void zuvo_write_vfta_m144(struct zuvo_hw *hw, u32 offset, u32 value);
void zuvo_clear_vfta_m144(struct zuvo_hw *hw);
s32 zuvo_get_cfg_done_m115(struct zuvo_hw *hw);
// A plain conversion of a register value, independent of the port.
u16 zuvo_rxpbs_adjust_m120(u32 data);
// ---- m115 family resets and hardware initialisation (zuvo_m115_reset.cpp)
s32 zuvo_reset_hw_m115(struct zuvo_hw *hw);
// The m120 and later types reset the whole device and so need their own version beside the m115's.
s32 zuvo_reset_hw_m120(struct zuvo_hw *hw);
s32 zuvo_reset_init_script_m115(struct zuvo_hw *hw);
s32 zuvo_init_hw_m115(struct zuvo_hw *hw);
// ---- m141 family (zuvo_m141.cpp)
void zuvo_init_function_pointers_m141(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m141(struct zuvo_hw *hw);
bool zuvo_get_flash_presence_m141(struct zuvo_hw *hw);
// The read and write functions here fit the NVM slots; which ones are used depends on whether
// zuvo_get_flash_presence_m141 finds a flash.
s32 zuvo_read_nvm_srrd_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm_srwr_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm_srwr(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_validate_nvm_checksum_m141(struct zuvo_hw *hw);
s32 zuvo_update_nvm_checksum_m141(struct zuvo_hw *hw);
s32 zuvo_update_flash_m141(struct zuvo_hw *hw);
// Waits for the end of an update started by the flash-update bit; contents count as stored only
// after that.
s32 zuvo_pool_flash_update_done_m141(struct zuvo_hw *hw);
s32 zuvo_read_invm_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_read_invm_word_m141(struct zuvo_hw *hw, u8 address, u16 *data);
// Declared ahead of its definition in the NVM contents section, because the next prototype needs
// the name.
struct zuvo_fw_version;
s32 zuvo_read_invm_version(struct zuvo_hw *hw, struct zuvo_fw_version *invm_ver);
s32 zuvo_get_hw_semaphore_m141(struct zuvo_hw *hw);
// Take and release must be given the same mask, made of ZUVO_SWFW_* bits.
s32 zuvo_acquire_swfw_sync_m141(struct zuvo_hw *hw, u16 mask);
void zuvo_release_swfw_sync_m141(struct zuvo_hw *hw, u16 mask);
s32 zuvo_acquire_nvm_m141(struct zuvo_hw *hw);
void zuvo_release_nvm_m141(struct zuvo_hw *hw);
s32 zuvo_valid_led_default_m141(struct zuvo_hw *hw, u16 *data);
s32 zuvo_get_cfg_done_m141(struct zuvo_hw *hw);
s32 zuvo_pll_workaround_m141(struct zuvo_hw *hw);
s32 zuvo_init_hw_m141(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr_m115(struct zuvo_hw *hw);
void zuvo_rx_fifo_flush_m115(struct zuvo_hw *hw);
// ---- end of m115 family resets
void zuvo_vmdq_set_replication_pf(struct zuvo_hw *hw, bool enable);
void zuvo_vmdq_set_loopback_pf(struct zuvo_hw *hw, bool enable);
// Takes the pool number of the physical function as well, since that pool is exempt from the
// check.
void zuvo_vmdq_set_anti_spoofing_pf(struct zuvo_hw *hw, bool enable, int pf);

s32 zuvo_init_nvm_params_m115(struct zuvo_hw *hw);
s32 zuvo_acquire_nvm_m115(struct zuvo_hw *hw);
void zuvo_release_nvm_m115(struct zuvo_hw *hw);
s32 zuvo_acquire_swfw_sync_m115(struct zuvo_hw *hw, u16 mask);
// The way to take the semaphore is passed in, so families with different semaphore functions, such
// as the generic and the m141's, can share the clean-up.
void zuvo_clear_stale_swfw_sync(struct zuvo_hw *hw, u16 mask, s32 (*take_semaphore)(struct zuvo_hw *));
void zuvo_release_swfw_sync_m115(struct zuvo_hw *hw, u16 mask);
s32 zuvo_acquire_phy_m115(struct zuvo_hw *hw);
void zuvo_release_phy_m115(struct zuvo_hw *hw);
// `offset` is the start of a section, for example NVM_LAN_SECTION(1) = 0x80, so one routine serves
// all ports' sections.
s32 zuvo_validate_nvm_checksum_with_offset(struct zuvo_hw *hw, u16 offset);
s32 zuvo_update_nvm_checksum_with_offset(struct zuvo_hw *hw, u16 offset);
// These versions deal with NVMs that hold several port sections, each with its own checksum.
s32 zuvo_validate_nvm_checksum_m144(struct zuvo_hw *hw);
s32 zuvo_update_nvm_checksum_m144(struct zuvo_hw *hw);
s32 zuvo_validate_nvm_checksum_m120(struct zuvo_hw *hw);
s32 zuvo_update_nvm_checksum_m120(struct zuvo_hw *hw);
s32 zuvo_valid_led_default_m115(struct zuvo_hw *hw, u16 *data);
// Matches the get_protected_blocks slot. The m116 and the m120 differ in their block tables and
// share the walk declared below.
s32 zuvo_get_protected_blocks_m116(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 *count,
                                   u32 type_mask, u16 *image, u32 image_words);
s32 zuvo_get_protected_blocks_m120(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 *count,
                                   u32 type_mask, u16 *image, u32 image_words);

// Protected blocks: the size of a section-sized block and the walk over a per-MAC table.
s32 zuvo_get_protected_block_size_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                          u32 image_words);
// `table` with table_rows is the family's fixed description, `blocks` with `count` the result for
// the caller. Rows whose type is not in type_mask are left out.
s32 zuvo_get_protected_blocks_from_table(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *table, u16 table_rows,
                                         struct zuvo_nvm_protected_block *blocks, u16 *count, u32 type_mask,
                                         u16 *image, u32 image_words);

// ---- Link: generic MAC link and flow control (zuvo_link.cpp), PHY link set-up (zuvo_phy_link.cpp), the m115
// family's link (zuvo_m115_link.cpp) ------------------------------------------------------------------------------

s32 zuvo_setup_link_generic(struct zuvo_hw *hw);
// Replaces zuvo_fc_default in the requested mode by a real one, so it belongs before the settings
// are committed.
s32 zuvo_set_default_fc_generic(struct zuvo_hw *hw);
s32 zuvo_commit_fc_settings_generic(struct zuvo_hw *hw);
s32 zuvo_set_fc_watermarks_generic(struct zuvo_hw *hw);
s32 zuvo_force_mac_fc_generic(struct zuvo_hw *hw);
// To be run once the link is up, because the pause mode depends on what both partners advertised.
s32 zuvo_config_fc_after_link_up_generic(struct zuvo_hw *hw);
// There is one check per medium; the initialiser places the fitting one in check_for_link.
s32 zuvo_check_for_copper_link_generic(struct zuvo_hw *hw);
s32 zuvo_check_for_fiber_link_generic(struct zuvo_hw *hw);
s32 zuvo_check_for_serdes_link_generic(struct zuvo_hw *hw);
s32 zuvo_setup_fiber_serdes_link_generic(struct zuvo_hw *hw);
s32 zuvo_poll_fiber_serdes_link_generic(struct zuvo_hw *hw);
// Both results are meaningful only when the status is 0.
s32 zuvo_get_speed_and_duplex_copper_generic(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
s32 zuvo_get_speed_and_duplex_fiber_serdes_generic(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
void zuvo_config_collision_dist_generic(struct zuvo_hw *hw);
s32 zuvo_validate_mdi_setting_generic(struct zuvo_hw *hw);
s32 zuvo_validate_mdi_setting_crossover_generic(struct zuvo_hw *hw);
// Works on the ifs members of the MAC record; the reset below sets their starting values, so it
// comes first.
void zuvo_update_adaptive_generic(struct zuvo_hw *hw);
void zuvo_reset_adaptive_generic(struct zuvo_hw *hw);

s32 zuvo_setup_copper_link_generic(struct zuvo_hw *hw);
// Starts the negotiation with the advertised abilities; zuvo_wait_autoneg waits for its end, up to
// a limit.
s32 zuvo_copper_link_autoneg(struct zuvo_hw *hw);
s32 zuvo_phy_setup_autoneg(struct zuvo_hw *hw);
s32 zuvo_wait_autoneg(struct zuvo_hw *hw);
s32 zuvo_copper_link_setup_m88(struct zuvo_hw *hw);
s32 zuvo_copper_link_setup_m88_gen2(struct zuvo_hw *hw);
s32 zuvo_copper_link_setup_yrd(struct zuvo_hw *hw);
s32 zuvo_copper_link_setup_m117(struct zuvo_hw *hw);
s32 zuvo_set_master_slave_mode(struct zuvo_hw *hw);
// Changes the caller's copy of the PHY control word in *phy_ctrl; the caller still has to write it
// to the PHY.
void zuvo_phy_force_speed_duplex_setup(struct zuvo_hw *hw, u16 *phy_ctrl);
s32 zuvo_phy_force_speed_duplex_m88(struct zuvo_hw *hw);
s32 zuvo_phy_force_speed_duplex_yrd(struct zuvo_hw *hw);
s32 zuvo_phy_force_speed_duplex_uzf(struct zuvo_hw *hw);
s32 zuvo_phy_force_speed_duplex_m117(struct zuvo_hw *hw);
s32 zuvo_phy_reset_dsp_generic(struct zuvo_hw *hw);
// Waits after a reset until the configuration has been loaded; PHY registers written earlier could
// be overwritten by it.
s32 zuvo_get_cfg_done_generic(struct zuvo_hw *hw);
s32 zuvo_phy_init_script_yrd3(struct zuvo_hw *hw);

// Fills the link-related slots of the family, so it is a part of the table installation and not of
// the later initialisation.
void zuvo_init_link_ops_m115(struct zuvo_hw *hw);
s32 zuvo_setup_serdes_link_m115(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_m115(struct zuvo_hw *hw);
s32 zuvo_check_for_link_m115(struct zuvo_hw *hw);
// For ports whose medium can be swapped while running; it works with the media members of the m115
// record.
s32 zuvo_check_for_link_media_swap(struct zuvo_hw *hw);
void zuvo_shutdown_serdes_link_m115(struct zuvo_hw *hw);

// ---- end of link -----------------------------------------------------------------------------------------------

// ---- NVM contents: part number, protected blocks, versions (zuvo_nvm_pba.cpp, zuvo_nvm_image.cpp,
// zuvo_nvm_versions.cpp) ------------------------------------------------------------------------------------------

inline constexpr u16 NVM_PBA_OFFSET_0 = 0x0008;
// In the numeric form this word continues word 8; with the guard in word 8 it is a pointer to the
// string section.
inline constexpr u16 NVM_PBA_OFFSET_1 = 0x0009;
// The value separates the two formats, so a numeric part number must not have this in its first
// word.
inline constexpr u16 NVM_PBA_PTR_GUARD = 0xFAFA;  // word 8: the part number is a string section behind word 9
inline constexpr u16 NVM_VERSION = 0x0005;
inline constexpr u16 NVM_COMB_VER_PTR = 0x003D;
inline constexpr u16 NVM_ETRACK_WORD = 0x0042;
// Upper half of the 32-bit eTrack id: 0x8000 here and 0x1234 in the word before give 0x80001234.
inline constexpr u16 NVM_ETRACK_HIWORD = 0x0043;
inline constexpr u16 NVM_COMB_VER_OFF = 0x0083;
inline constexpr u32 PBA_STRING_WORDS_NUMERIC = 11;  // bytes of the numeric form's text, NUL included

// The part number as the NVM keeps it: words 8 and 9, and the string section when word 8 is the guard.
struct zuvo_pba {
    // Both words are kept together because the second can be read correctly only with the first.
    u16 word[2];
    // Just a pointer to storage held elsewhere. The length in the first word includes that word,
    // so it is one more than the words of text.
    u16 *pba_block;  // the section, its first word its length in words
};

// Versions of the NVM image, its eTrack id and the option ROM, and of the one-time NVM.
struct zuvo_fw_version {
    // Filled by zuvo_get_fw_version, which clears it first; a field that is still 0 can therefore
    // also mean that its words could not be read.
    u32 etrack_id;
    u16 eep_major;
    u16 eep_minor;
    u16 eep_build;
    u8 invm_major;
    u8 invm_minor;
    u8 invm_img_type;
    // The three option ROM members below have a meaning only when this is true.
    bool or_valid;
    u16 or_major;
    u16 or_build;
    u16 or_patch;
};

s32 zuvo_read_pba_num_generic(struct zuvo_hw *hw, u32 *pba_num);
// Gives the size that zuvo_read_pba_string_generic needs, so it is called first to allocate the
// buffer.
s32 zuvo_read_pba_length_generic(struct zuvo_hw *hw, u32 *pba_num_size);
s32 zuvo_read_pba_string_generic(struct zuvo_hw *hw, u8 *pba_num, u32 pba_num_size);
s32 zuvo_get_pba_block_size(struct zuvo_hw *hw, u16 *image, u32 image_words, u16 *pba_block_size);
// max_pba_block_size limits what is copied to pba->pba_block; zuvo_get_pba_block_size delivers the
// size to allocate.
s32 zuvo_read_pba_raw(struct zuvo_hw *hw, u16 *image, u32 image_words, u16 max_pba_block_size, struct zuvo_pba *pba);
s32 zuvo_write_pba_raw(struct zuvo_hw *hw, u16 *image, u32 image_words, struct zuvo_pba *pba);

s32 zuvo_read_protected_block_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                      u32 image_words);
// The plural forms go through `count` rows with the single-block function. Their signatures are
// those of the slots in the NVM table.
s32 zuvo_read_protected_blocks_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                       u16 *image, u32 image_words);
s32 zuvo_write_protected_block_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                       u32 image_words);
s32 zuvo_write_protected_blocks_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                        u16 *image, u32 image_words);

// Fills `fw_vers` (cleared first) from the NVM; the status of the first read that failed, 0 when all succeeded.
// A field whose words could not be read stays cleared.
s32 zuvo_get_fw_version(struct zuvo_hw *hw, struct zuvo_fw_version *fw_vers);

// ---- end of NVM contents -----------------------------------------------------------------------------------------
// ---- manageability, host interface and statistics (zuvo_host_if.cpp) ---------------------------------------

inline constexpr u32 ZUVO_MANC = 0x05820;
inline constexpr u32 ZUVO_FACTPS = 0x05B30;  // function-active register
inline constexpr u32 ZUVO_HICR = 0x08F00;
// Start of the memory shared with the firmware. The flex functions address the same memory byte by
// byte.
inline constexpr u32 ZUVO_HOST_IF = 0x08800;
inline constexpr u32 ZUVO_HIBBA = 0x08F40;   // host-interface block base (firmware load)
inline constexpr u32 ZUVO_FWSTS = 0x01500;

// Required for flex access. Where neither FWSM nor the NVM gives the mode, pass-through needs this
// bit set and the ASF bit below clear.
inline constexpr u32 ZUVO_MANC_SMBUS_EN = 0x00000001;
inline constexpr u32 ZUVO_MANC_ASF_EN = 0x00000002;
inline constexpr u32 ZUVO_MANC_RCV_TCO_EN = 0x00020000;
inline constexpr u32 ZUVO_MANC_BLK_PHY_RST_ON_IDE = 0x00040000;
// Set while the firmware uses the flex window; the host polls it before each byte.
inline constexpr u32 ZUVO_MANC_FLEX_BUSY = 0x40000000;
// Has to be clear for pass-through in the FWSM and NVM cases.
inline constexpr u32 ZUVO_FACTPS_MNGCG = 0x20000000;
inline constexpr u32 ZUVO_FWSM_MODE_MASK = 0x0000000E;
inline constexpr u32 ZUVO_FWSM_MODE_SHIFT = 1;
inline constexpr u32 ZUVO_FWSM_FW_VALID = 0x00008000;
inline constexpr u32 ZUVO_MNG_IAMT_MODE = 0x3;
inline constexpr u32 ZUVO_MNG_PT_MODE = 0x2;
inline constexpr u32 ZUVO_MNG_FW_LOADED_MODE = 0x4;
// Set by the firmware side when it accepts host commands; the driver only tests it.
inline constexpr u32 ZUVO_HICR_EN = 0x001;
// The hand-over bit: the driver sets it when a command is complete in the window, and the firmware
// clears it when it has dealt with it. While it is set the window belongs to the firmware.
inline constexpr u32 ZUVO_HICR_C = 0x002;
// Tested once the command bit has cleared: it tells a reply with a valid status from a command
// that was dropped.
inline constexpr u32 ZUVO_HICR_SV = 0x004;
inline constexpr u32 ZUVO_HICR_FW_RESET_ENABLE = 0x040;
inline constexpr u32 ZUVO_HICR_FW_RESET = 0x080;
inline constexpr u32 ZUVO_HICR_MEMORY_BASE_EN = 0x200;
inline constexpr u32 ZUVO_FWSTS_FWRI = 0x00040000;
// Block n of a firmware image is mapped with 0x10000 + n * 0x400.
inline constexpr u32 ZUVO_HIBBA_BLOCK = 0x10000;
inline constexpr u32 ZUVO_HIBBA_BLOCK_STEP = 0x400;
inline constexpr u16 ZUVO_NVM_INIT_CONTROL2 = 0x000F;
// Two bits, 14:13, of which the pass-through test wants just the upper one set.
inline constexpr u16 ZUVO_NVM_INIT_CTRL2_MNGM = 0x6000;

// 64 fits the one-byte command_id of the header.
inline constexpr u32 ZUVO_MNG_DHCP_TX_PAYLOAD_CMD = 64;
inline constexpr u32 ZUVO_MNG_DHCP_COMMAND_TIMEOUT = 10;  // ms
// The cookie takes the bytes 0x6F0 to 0x6FF, the last 16 of the 1792-byte command area.
inline constexpr u32 ZUVO_MNG_DHCP_COOKIE_OFFSET = 0x6F0;
inline constexpr u32 ZUVO_MNG_DHCP_COOKIE_LENGTH = 0x10;
inline constexpr u32 ZUVO_MNG_IAMT_SIGNATURE = 0x52564756;  // "VGVR" in memory order
inline constexpr u8 ZUVO_MNG_DHCP_COOKIE_STATUS_PARSING = 0x1;
inline constexpr u32 ZUVO_HI_MAX_DATA_LENGTH = 1784;        // offset + length of a DHCP payload
// 1792 is 0x700, so a command of full length ends at 0x8800 + 0x700 = 0x8F00, right before HICR.
inline constexpr u32 ZUVO_HI_MAX_BLOCK_BYTE_LENGTH = 1792;  // a whole command
inline constexpr u32 ZUVO_HI_COMMAND_TIMEOUT = 500;        // ms
// 64 KiB, which is 64 blocks of 1 KiB.
inline constexpr u32 ZUVO_HI_FW_LOAD_MAX_LENGTH = 0x10000;
inline constexpr u32 ZUVO_HI_FW_RESET_TIMEOUT = 1000;      // ms
// 256 words of four bytes equal ZUVO_HIBBA_BLOCK_STEP; the two values have to change together.
inline constexpr u32 ZUVO_HI_FW_BLOCK_WORDS = 256;
inline constexpr u32 ZUVO_FLEX_WINDOW_BYTES = 2048;
inline constexpr u32 ZUVO_FLEX_BUSY_TRIES = 10;
inline constexpr u32 ZUVO_FLEX_BUSY_DELAY_MS = 5;

// The header of a command to the manageability firmware, as the firmware reads it.
struct zuvo_host_mng_command_header {
    u8 command_id;
    // Has two roles: it collects the payload's sum while the payload is written, and then
    // zuvo_mng_write_cmd_header_generic turns it into the checksum over payload and header.
    u8 checksum;
    u16 reserved1;
    u16 reserved2;
    // Length of the payload in bytes, without the eight bytes of the header.
    u16 command_length;
};
// The header is sent as exactly two words, so its size must not change.
static_assert(sizeof(zuvo_host_mng_command_header) == 8);
static_assert(offsetof(zuvo_host_mng_command_header, command_length) == 6);

bool zuvo_check_mng_mode_generic(struct zuvo_hw *hw);
bool zuvo_enable_mng_pass_thru(struct zuvo_hw *hw);
s32 zuvo_mng_enable_host_if_generic(struct zuvo_hw *hw);
u8 zuvo_calculate_checksum(u8 *buffer, u32 length);
// Adds to *sum and does not clear it, so the caller sets the starting value. The result is a plain
// sum, not yet a checksum.
s32 zuvo_mng_host_if_write_generic(struct zuvo_hw *hw, u8 *buffer, u16 length, u16 offset, u8 *sum);
s32 zuvo_mng_write_cmd_header_generic(struct zuvo_hw *hw, struct zuvo_host_mng_command_header *hdr);
s32 zuvo_mng_write_dhcp_info_generic(struct zuvo_hw *hw, u8 *buffer, u16 length);
bool zuvo_enable_tx_pkt_filtering_generic(struct zuvo_hw *hw);
// `buffer` is input and output: on success the reply has replaced the command.
s32 zuvo_host_interface_command(struct zuvo_hw *hw, u8 *buffer, u32 length);
// Restarts the management firmware before it loads the image, so a failure after that point leaves
// the firmware not running as before.
s32 zuvo_load_firmware(struct zuvo_hw *hw, u8 *buffer, u32 length);
s32 zuvo_flex_write(struct zuvo_hw *hw, u32 offset, u8 *buffer, u32 length);
s32 zuvo_flex_read(struct zuvo_hw *hw, u32 offset, u8 *buffer, u32 length);
// Plain forwards of the frame to the functions above.
s32 zuvo_mng_enable_host_if(struct zuvo_hw *hw);
s32 zuvo_mng_write_cmd_header(struct zuvo_hw *hw, struct zuvo_host_mng_command_header *hdr);
s32 zuvo_mng_host_if_write(struct zuvo_hw *hw, u8 *buffer, u16 length, u16 offset, u8 *sum);
bool zuvo_enable_tx_pkt_filtering(struct zuvo_hw *hw);
s32 zuvo_mng_write_dhcp_info(struct zuvo_hw *hw, u8 *buffer, u16 length);

// The part number, plain forwards to the NVM contents code.
s32 zuvo_read_pba_num(struct zuvo_hw *hw, u32 *pba_num);
// pba_num_size is the room in the buffer, in bytes; zuvo_read_pba_length gives the amount needed.
s32 zuvo_read_pba_string(struct zuvo_hw *hw, u8 *pba_num, u32 pba_num_size);
s32 zuvo_read_pba_length(struct zuvo_hw *hw, u32 *pba_num_size);

typedef UINT64 u64;

// The hardware statistics as module 0 accumulates them: the counters clear on read.
struct zuvo_hw_stats {
    // 84 counters of 64 bits. The registers lose their count when read, so each read value is
    // added here, and reading a register without adding it loses those events.
    u64 crcerrs, algnerrc, symerrs, rxerrc, mpc, scc, ecol, mcc, latecol, colc, dc, tncrs, sec, cexterr, rlec,
        xonrxc, xontxc, xoffrxc, xofftxc, fcruc, prc64, prc127, prc255, prc511, prc1023, prc1522, gprc, bprc, mprc,
        gptc, gorc, gotc, rnbc, ruc, rfc, roc, rjc, mgprc, mgpdc, mgptc, tor, tot, tpr, tpt, ptc64, ptc127, ptc255,
        ptc511, ptc1023, ptc1522, mptc, bptc, tsctc, tsctfc, iac, icrxptc, icrxatc, ictxptc, ictxatc, ictxqec,
        ictxqmtc, icrxdmtc, icrxoc, cbtmpc, htdpmc, cbrdpc, cbrmpc, rpthc, dbgc1, dbgc2, dbgc3, dbgc4, hgptc,
        htcbdpc, hgorc, hgotc, lenerrs, scvpc, hrmpc, doosync, o2bgptc, o2bspc, b2ospc, b2ogprc;
};
// 84 * 8 = 672 bytes; the offsets checked below catch a counter that was moved while the total
// stayed the same.
static_assert(sizeof(zuvo_hw_stats) == 672);
static_assert(offsetof(zuvo_hw_stats, gptc) == 29 * 8 && offsetof(zuvo_hw_stats, b2ogprc) == 83 * 8);

// ---- end of manageability, host interface and statistics ---------------------------------------------------

// ---- m111 family and m130lan (zuvo_m111.cpp, zuvo_m111_link.cpp, zuvo_m130lan.cpp) ----------------------------

// The family's fibre, serdes and FPGA development devices and the m130lan's serdes port (the copper devices go by
// the MAC type's own id).
// The M141 built without a flash.
inline constexpr u16 ZUVO_DEV_ID_M141_FLASHLESS = 0x2D63;
// The special devices have ids outside the derived run 0x2D41 to 0x2D62, so they can be added
// without renumbering. A new one also needs a row in a table of zuvo_api.cpp.
inline constexpr u16 ZUVO_DEV_ID_M111_FIBER = 0x2DA0;
inline constexpr u16 ZUVO_DEV_ID_M111_QUAD_FIBER = 0x2DA1;
inline constexpr u16 ZUVO_DEV_ID_M112_FIBER = 0x2DA2;
inline constexpr u16 ZUVO_DEV_ID_M111_SERDES = 0x2DA3;
inline constexpr u16 ZUVO_DEV_ID_M111_QUAD_SERDES = 0x2DA4;
inline constexpr u16 ZUVO_DEV_ID_M112_SERDES = 0x2DA5;
inline constexpr u16 ZUVO_DEV_ID_M114_FPGA = 0x2DA6;
inline constexpr u16 ZUVO_DEV_ID_M130LAN_SERDES = 0x2DA7;
// The m113 whose manageability firmware runs the self test (GVR) from the controller's own flash: of the family
// only the m113 marks its management subsystem valid, so only it reaches the firmware's host interface.
inline constexpr u16 ZUVO_DEV_ID_M113_GVR = 0x2DB0;
// The m115 whose circuit-breaker diagnostics are always on (its firmware leaves them to the host), in the role the
// back end's lists give device 0x3B73.
inline constexpr u16 ZUVO_DEV_ID_M115_CB = 0x2DB1;

// PHY identifiers of the family (revision nibble clear): our second-generation YRD PHY, the m88 PHY of the m113,
// the two of the xk PHY and the GGm125.
inline constexpr u32 ZUVO_PHY_ID_YRD_2 = 0x03C60120;
// The upper bits name the maker and model; the low nibble is left for the revision.
inline constexpr u32 ZUVO_PHY_ID_M88_M113 = 0x01410CC0;
inline constexpr u32 ZUVO_PHY_ID_XK = 0x01410CB0;
// Differs from the first XK identifier in the low nibble alone, the part that PHY_REVISION_MASK
// clears.
inline constexpr u32 ZUVO_PHY_ID_XK_2 = 0x01410CB1;
inline constexpr u32 ZUVO_PHY_ID_GGM125 = 0x01410CA0;

inline constexpr u32 ZUVO_SWSM2 = 0x05B58;
inline constexpr u32 ZUVO_SWSM2_LOCK = 0x00000002;
inline constexpr u32 ZUVO_FLOP = 0x0103C;
// Both bits have to be compared with the mask, since one of them alone does not mean a flash:
// (eecd & mask) == mask.
inline constexpr u32 ZUVO_EECD_FLASH_DETECTED = 0x00018000;  // bits 16:15 both set
inline constexpr u32 ZUVO_EECD_FLUPD = 0x00080000;
inline constexpr u32 ZUVO_EECD_AUPDEN = 0x00100000;
inline constexpr u32 ZUVO_EXTCNF_CTRL_MDIO_SW_OWNERSHIP = 0x00000020;
inline constexpr u32 ZUVO_CTRL_SLU = 0x00000040;
// Forcing the speed and forcing the duplex are separate bits; a fully forced link needs both.
inline constexpr u32 ZUVO_CTRL_FRCSPD = 0x00000800;
inline constexpr u32 ZUVO_CTRL_FRCDPX = 0x00001000;
inline constexpr u32 ZUVO_TXCW = 0x00178;
inline constexpr u32 ZUVO_RXCW = 0x00180;
// Switches autonegotiation on in the transmit configuration word; the RXCW bits below show what is
// received in return.
inline constexpr u32 ZUVO_TXCW_ANE = 0x80000000;
inline constexpr u32 ZUVO_RXCW_SYNCH = 0x40000000;
inline constexpr u32 ZUVO_RXCW_C = 0x20000000;
inline constexpr u32 ZUVO_RXCW_IV = 0x08000000;
inline constexpr u32 ZUVO_GCR2 = 0x05B64;
inline constexpr u32 ZUVO_TIPG = 0x00410;
inline constexpr u32 ZUVO_TXDCTL0 = 0x03828;
// The second queue's registers lie 0x100 above the first one's, here and for TARC.
inline constexpr u32 ZUVO_TXDCTL1 = 0x03928;
inline constexpr u32 ZUVO_TARC0 = 0x03840;
inline constexpr u32 ZUVO_TARC1 = 0x03940;
inline constexpr u32 ZUVO_RFCTL = 0x05008;
// One bit per port, so a port has to wait for its own bit after a reset.
inline constexpr u32 ZUVO_NVM_CFG_DONE_PORT_0 = 0x00040000;
inline constexpr u32 ZUVO_NVM_CFG_DONE_PORT_1 = 0x00080000;
// Eleven entries: an index read from the PHY must be checked to be at most 10 before it is used.
inline constexpr u16 ZUVO_CABLE_LENGTH_TABLE_GGM125[11] = {0, 60, 115, 150, 150, 60, 115, 150, 180, 180, 255};

// Words the family forces on every NVM write, by word address; a row applies to the types of its mask
// (1 << zuvo_mac_type), the flash-only rows only while the NVM is the flash.
struct zuvo_forced_nvm_bits {
    u16 word;
    // One bit per MAC type: zuvo_m114 is type 16 and has the bit 0x10000. A u32 reaches up to type
    // 31.
    u32 type_mask;
    bool flash_only;
    // Bits forced to 1, while `keep` below clears the bits that are 0 in it; a row that changes
    // nothing downwards has 0xFFFF there.
    u16 set;
    u16 keep;  // AND mask
};

// Called for zuvo_m111, m112, m113, m114 and m121.
void zuvo_init_function_pointers_m111(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m111(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m111(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m111(struct zuvo_hw *hw);
s32 zuvo_get_phy_id_m111(struct zuvo_hw *hw);
// The family has three pairs of semaphore functions for its MAC types. Get and put must come from
// the same pair.
s32 zuvo_get_hw_semaphore_m111(struct zuvo_hw *hw);
void zuvo_put_hw_semaphore_m111(struct zuvo_hw *hw);
s32 zuvo_get_hw_semaphore_m113(struct zuvo_hw *hw);
void zuvo_put_hw_semaphore_m113(struct zuvo_hw *hw);
s32 zuvo_get_hw_semaphore_m114(struct zuvo_hw *hw);
void zuvo_put_hw_semaphore_m114(struct zuvo_hw *hw);
// Takes the semaphore and then the NVM; release undoes both in the opposite order.
s32 zuvo_acquire_nvm_m111(struct zuvo_hw *hw);
void zuvo_release_nvm_m111(struct zuvo_hw *hw);
s32 zuvo_write_nvm_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_write_nvm_eewr_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
// Has no return value: it works on the caller's `data` before the write, so the buffer can differ
// from what was passed in.
void zuvo_validate_nvm_bits_m111(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_update_nvm_checksum_m111(struct zuvo_hw *hw);
s32 zuvo_validate_nvm_checksum_m111(struct zuvo_hw *hw);
s32 zuvo_fix_nvm_checksum_m111(struct zuvo_hw *hw);
s32 zuvo_valid_led_default_m111(struct zuvo_hw *hw, u16 *data);
bool zuvo_check_mng_mode_m114(struct zuvo_hw *hw);
bool zuvo_check_phy_m114(struct zuvo_hw *hw);
// Records in the m111 record that a locally administered address is in use, so that a reset can
// restore it.
void zuvo_set_laa_state_m111(struct zuvo_hw *hw, bool state);
bool zuvo_get_laa_state_m111(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr_m111(struct zuvo_hw *hw);

// Reset comes before initialisation, which expects a controller in its reset state.
s32 zuvo_reset_hw_m111(struct zuvo_hw *hw);
s32 zuvo_init_hw_m111(struct zuvo_hw *hw);
void zuvo_initialize_hw_bits_m111(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m111(struct zuvo_hw *hw);
void zuvo_clear_vfta_m111(struct zuvo_hw *hw);
s32 zuvo_setup_link_m111(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_m111(struct zuvo_hw *hw);
s32 zuvo_setup_fiber_serdes_link_m111(struct zuvo_hw *hw);
s32 zuvo_check_for_serdes_link_m111(struct zuvo_hw *hw);
s32 zuvo_get_cfg_done_m111(struct zuvo_hw *hw);
s32 zuvo_led_on_m114(struct zuvo_hw *hw);
// Separate low-power functions for the m111 and the m114; the table holds the one for the port's
// type.
s32 zuvo_set_d0_lplu_state_m111(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d0_lplu_state_m114(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d3_lplu_state_m114(struct zuvo_hw *hw, bool active);
void zuvo_power_down_phy_copper_m111(struct zuvo_hw *hw);
// The SPI EEPROM geometry both families take from EECD: page size and address bits (the override first, else
// EECD bit 10), opcode bits, clock delay, and the size from bits 14:11 (exponent capped at 14).
void zuvo_spi_geometry_m111(struct zuvo_hw *hw, u32 eecd);
// A read, change and write of PHY register `reg`: a failed read writes nothing and returns its status.
s32 zuvo_phy_modify_m111(struct zuvo_hw *hw, u32 reg, u16 clear, u16 set);
// The 30 clear-on-read statistics registers the m111 family and the m130lan read after the base counters.
void zuvo_clear_hw_cntrs_m111_registers(struct zuvo_hw *hw);

// The m130lan has its own initialiser but uses some pieces of the m111 family, such as the SPI
// geometry and the statistics registers.
void zuvo_init_function_pointers_m130lan(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m130lan(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m130lan(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m130lan(struct zuvo_hw *hw);
s32 zuvo_acquire_swfw_sync_m130lan(struct zuvo_hw *hw, u16 mask);
void zuvo_release_swfw_sync_m130lan(struct zuvo_hw *hw, u16 mask);
// Guards the registers used for the MAC-to-PHY interconnect, separately from the PHY lock below.
s32 zuvo_acquire_mac_csr_m130lan(struct zuvo_hw *hw);
void zuvo_release_mac_csr_m130lan(struct zuvo_hw *hw);
s32 zuvo_acquire_phy_m130lan(struct zuvo_hw *hw);
void zuvo_release_phy_m130lan(struct zuvo_hw *hw);
s32 zuvo_acquire_nvm_m130lan(struct zuvo_hw *hw);
void zuvo_release_nvm_m130lan(struct zuvo_hw *hw);
s32 zuvo_read_dvnl_reg_m130lan(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_dvnl_reg_m130lan(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_read_phy_reg_ggm125_m130lan(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_ggm125_m130lan(struct zuvo_hw *hw, u32 offset, u16 data);
s32 zuvo_setup_copper_link_m130lan(struct zuvo_hw *hw);
s32 zuvo_copper_link_setup_ggm125_m130lan(struct zuvo_hw *hw);
s32 zuvo_cfg_on_link_up_m130lan(struct zuvo_hw *hw);
s32 zuvo_cfg_dvnl_1000_m130lan(struct zuvo_hw *hw);
// Takes the duplex because the setting at 10 and 100 Mb/s depends on it; the 1000 Mb/s version
// above needs no such argument.
s32 zuvo_cfg_dvnl_10_100_m130lan(struct zuvo_hw *hw, u16 duplex);
s32 zuvo_phy_force_speed_duplex_m130lan(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_m130lan(struct zuvo_hw *hw);
s32 zuvo_get_link_up_info_m130lan(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
s32 zuvo_get_cfg_done_m130lan(struct zuvo_hw *hw);
s32 zuvo_reset_hw_m130lan(struct zuvo_hw *hw);
s32 zuvo_init_hw_m130lan(struct zuvo_hw *hw);
void zuvo_initialize_hw_bits_m130lan(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m130lan(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr_m130lan(struct zuvo_hw *hw);
void zuvo_power_down_phy_copper_m130lan(struct zuvo_hw *hw);
s32 zuvo_write_nvm_m130lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
// Like the m111 version it corrects the words in place before they are written.
void zuvo_validate_nvm_bits_m130lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);

// ---- end of m111 family and m130lan ------------------------------------------------------------------------------

// ---- Older discrete families: m101, m103, m102, m109 (zuvo_m101.cpp, zuvo_m103.cpp, zuvo_m102.cpp, zuvo_m109.cpp) --

// Fibre, serdes and quad-port devices of the families (the copper devices go by the MAC type's own id).
inline constexpr u16 ZUVO_DEV_ID_M101_FIBER = 0x2DA8;
// Rows for these ids stand in ZUVO_DEV_IDS_OLDER; without one zuvo_set_mac_type would return -5
// for the device.
inline constexpr u16 ZUVO_DEV_ID_M106_FIBER = 0x2DA9;
inline constexpr u16 ZUVO_DEV_ID_M106_REV3_QUAD_FIBER = 0x2DAA;
inline constexpr u16 ZUVO_DEV_ID_M107_FIBER = 0x2DAB;
inline constexpr u16 ZUVO_DEV_ID_M107_REV3_QUAD_FIBER = 0x2DAC;
inline constexpr u16 ZUVO_DEV_ID_M106_REV3_SERDES = 0x2DAD;
inline constexpr u16 ZUVO_DEV_ID_M107_REV3_SERDES = 0x2DAE;
inline constexpr u16 ZUVO_DEV_ID_M109_FIBER = 0x2DAF;
inline constexpr u16 ZUVO_DEV_ID_M105_FIBER = 0x2DB2;

// PHY identifiers (revision nibble clear): the m88 PHYs of the m101 family, the m109 and the m105, and our YRD
// PHY of the first revision that the m102 family integrates.
inline constexpr u32 ZUVO_PHY_ID_M88_M101 = 0x01410C60;
// These m88 identifiers differ in the second nibble from the right, which is the model and
// survives the revision mask.
inline constexpr u32 ZUVO_PHY_ID_M88_M109 = 0x01410C70;
inline constexpr u32 ZUVO_PHY_ID_M88_M105 = 0x01410C80;
inline constexpr u32 ZUVO_PHY_ID_YRD_1 = 0x03C60110;

inline constexpr u32 ZUVO_CTRL_DUPLICATE = 0x00004;  // the copy of CTRL the rev-3 parts reset through
// The same offset as ZUVO_TXDCTL0, under the name used by families with one transmit queue.
inline constexpr u32 ZUVO_TXDCTL = 0x03828;

// The standard register offset on the m103's register map (unchanged where the two agree); module 0's register
// slot takes the same table.
u32 zuvo_translate_register_m103(u32 reg);
// A MAC register written through the I/O port pair; -3 and nothing written when the port has no I/O window.
s32 zuvo_write_reg_io(struct zuvo_hw *hw, u32 reg, u32 value);
// One read of each of the first `count` (at most 30) clear-on-read statistics registers of the families
// after the base counters.
void zuvo_read_stat_registers(struct zuvo_hw *hw, u32 count);
// NVM words 0-2 into `mac.perm_addr`, low byte first; a failed read is traced and returned.
s32 zuvo_read_perm_addr_words(struct zuvo_hw *hw);

// Serves five types, from zuvo_m101 to zuvo_m107_rev_3, which the functions tell apart by
// mac.type.
void zuvo_init_function_pointers_m101(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m101(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m101(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m101(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr_m101(struct zuvo_hw *hw);
s32 zuvo_reset_hw_m101(struct zuvo_hw *hw);
s32 zuvo_init_hw_m101(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_m101(struct zuvo_hw *hw);
s32 zuvo_set_phy_mode_m101(struct zuvo_hw *hw);
s32 zuvo_setup_fiber_serdes_link_m101(struct zuvo_hw *hw);
s32 zuvo_adjust_serdes_amplitude_m101(struct zuvo_hw *hw);
s32 zuvo_set_vco_speed_m101(struct zuvo_hw *hw);
void zuvo_power_down_phy_copper_m101(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m101(struct zuvo_hw *hw);

// The oldest layout: several functions exist here just because the m103 places registers
// differently.
void zuvo_init_function_pointers_m103(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m103(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m103(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m103(struct zuvo_hw *hw);
s32 zuvo_get_bus_info_m103(struct zuvo_hw *hw);
s32 zuvo_read_mac_addr_m103(struct zuvo_hw *hw);
s32 zuvo_rar_set_m103(struct zuvo_hw *hw, u8 *addr, u32 index);
s32 zuvo_led_on_m103(struct zuvo_hw *hw);
s32 zuvo_led_off_m103(struct zuvo_hw *hw);
s32 zuvo_setup_link_m103(struct zuvo_hw *hw);
s32 zuvo_init_hw_m103(struct zuvo_hw *hw);
s32 zuvo_reset_hw_m103(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m103(struct zuvo_hw *hw);

enum zuvo_dsp_config : u32 {
    // The values that dsp_config in the m102 record holds. 255 keeps an undefined state apart from
    // disabled, which is 0.
    zuvo_dsp_config_disabled = 0,
    zuvo_dsp_config_enabled = 1,
    zuvo_dsp_config_activated = 2,
    zuvo_dsp_config_undefined = 255,
};
// The values of ffe_config in the m102 record.
enum zuvo_ffe_config : u32 { zuvo_ffe_config_enabled = 0, zuvo_ffe_config_active = 1, zuvo_ffe_config_blocked = 2 };
// Cable length in metres by the YRD PHY's cable-length index (0 to 127).
extern const u16 zuvo_yrd_cable_length_table[128];

void zuvo_init_function_pointers_m102(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m102(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m102(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m102(struct zuvo_hw *hw);
// Setter and getter of a flag in the m102 record; they are valid only on ports of that family.
void zuvo_set_ttl_workaround_state_m102(struct zuvo_hw *hw, bool state);
bool zuvo_ttl_workaround_enabled_m102(struct zuvo_hw *hw);
s32 zuvo_set_dsp_config_m102(struct zuvo_hw *hw, zuvo_dsp_config value);
s32 zuvo_get_dsp_config_m102(struct zuvo_hw *hw, zuvo_dsp_config *out);
s32 zuvo_set_ffe_config_m102(struct zuvo_hw *hw, zuvo_ffe_config value);
s32 zuvo_get_ffe_config_m102(struct zuvo_hw *hw, zuvo_ffe_config *out);
s32 zuvo_init_script_state_m102(struct zuvo_hw *hw, bool state);
// Moves the head kept in software past a packet of `length` bytes, to be called after the packet
// is handed over; the workaround below checks beforehand whether it fits.
void zuvo_update_tx_fifo_head_m108(struct zuvo_hw *hw, u32 length);
s32 zuvo_fifo_workaround_m108(struct zuvo_hw *hw, u32 length);
s32 zuvo_yrd_ttl_workaround_m108(struct zuvo_hw *hw);
s32 zuvo_reset_hw_m102(struct zuvo_hw *hw);
s32 zuvo_init_hw_m102(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_m102(struct zuvo_hw *hw);
s32 zuvo_check_for_link_m102(struct zuvo_hw *hw);
// link_up says which way the link changed, since the DSP is set up when it comes and put back when
// it goes.
s32 zuvo_config_dsp_after_link_change_m102(struct zuvo_hw *hw, bool link_up);
s32 zuvo_get_link_up_info_m102(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
s32 zuvo_phy_hw_reset_m102(struct zuvo_hw *hw);
s32 zuvo_phy_init_script_m102(struct zuvo_hw *hw);
s32 zuvo_get_cable_length_yrd_m102(struct zuvo_hw *hw);
s32 zuvo_set_d3_lplu_state_m102(struct zuvo_hw *hw, bool active);
s32 zuvo_setup_led_m102(struct zuvo_hw *hw);
s32 zuvo_cleanup_led_m102(struct zuvo_hw *hw);
void zuvo_clear_hw_cntrs_m102(struct zuvo_hw *hw);
void zuvo_power_down_phy_copper_m102(struct zuvo_hw *hw);

// Serves zuvo_m109 and zuvo_m105.
void zuvo_init_function_pointers_m109(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_m109(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_m109(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_m109(struct zuvo_hw *hw);
void zuvo_set_tbi_compatibility_m109(struct zuvo_hw *hw, bool state);
bool zuvo_tbi_compatibility_enabled_m109(struct zuvo_hw *hw);
void zuvo_set_tbi_sbp_m109(struct zuvo_hw *hw, bool state);
bool zuvo_tbi_sbp_enabled_m109(struct zuvo_hw *hw);
// Corrects the counters for one frame that the controller counted as bad but that was accepted,
// which is why length and address are needed.
void zuvo_tbi_adjust_stats_m109(struct zuvo_hw *hw, struct zuvo_hw_stats *stats, u32 frame_len, u8 *mac_addr,
                                u32 max_frame_size);
void zuvo_disable_init_phy_m109(struct zuvo_hw *hw, bool state);
bool zuvo_init_phy_disabled_m109(struct zuvo_hw *hw);
s32 zuvo_read_phy_reg_m109(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_write_phy_reg_m109(struct zuvo_hw *hw, u32 offset, u16 data);
// The management bus is bit-banged on this family: bits go out one at a time between the clock
// steps declared below.
void zuvo_shift_out_mdi_bits_m109(struct zuvo_hw *hw, u32 data, u16 count);
u16 zuvo_shift_in_mdi_bits_m109(struct zuvo_hw *hw);
// As with the NVM clock, *ctrl is the caller's image of the register and follows each change.
void zuvo_raise_mdi_clk_m109(struct zuvo_hw *hw, u32 *ctrl);
void zuvo_lower_mdi_clk_m109(struct zuvo_hw *hw, u32 *ctrl);
s32 zuvo_reset_hw_m109(struct zuvo_hw *hw);
s32 zuvo_init_hw_m109(struct zuvo_hw *hw);
s32 zuvo_setup_link_m109(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_m109(struct zuvo_hw *hw);
s32 zuvo_setup_fiber_link_m109(struct zuvo_hw *hw);
s32 zuvo_check_for_copper_link_m109(struct zuvo_hw *hw);
s32 zuvo_check_for_fiber_link_m109(struct zuvo_hw *hw);
s32 zuvo_config_mac_to_phy_m109(struct zuvo_hw *hw);
s32 zuvo_polarity_reversal_workaround_m109(struct zuvo_hw *hw);
s32 zuvo_phy_force_speed_duplex_m109(struct zuvo_hw *hw);
s32 zuvo_phy_hw_reset_m109(struct zuvo_hw *hw);
s32 zuvo_led_on_m109(struct zuvo_hw *hw);
s32 zuvo_led_off_m109(struct zuvo_hw *hw);
void zuvo_write_vfta_m109(struct zuvo_hw *hw, u32 offset, u32 value);
void zuvo_clear_hw_cntrs_m109(struct zuvo_hw *hw);

// ---- end of the older discrete families --------------------------------------------------------------------------

// ---- PF/VF mailbox (zuvo_mbx.cpp) ----------------------------------------------------------------------------

s32 zuvo_read_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// These go through the operation table to the physical or the virtual function's version,
// according to which initialiser ran.
s32 zuvo_write_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
s32 zuvo_check_for_msg(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_check_for_ack(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_check_for_rst(struct zuvo_hw *hw, u16 mbx_id);
// Waits up to the limits kept in the mailbox record, whereas zuvo_check_for_msg looks once.
s32 zuvo_poll_for_msg(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_poll_for_ack(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_read_posted_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
// Writes and then waits for the acknowledgement, so it can take much longer than zuvo_write_mbx.
s32 zuvo_write_posted_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
u32 zuvo_read_v2p_mailbox(struct zuvo_hw *hw);
s32 zuvo_check_for_bit_vf(struct zuvo_hw *hw, u32 mask);
s32 zuvo_check_for_msg_vf(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_check_for_ack_vf(struct zuvo_hw *hw, u16 mbx_id);
s32 zuvo_check_for_rst_vf(struct zuvo_hw *hw, u16 mbx_id);
// The mailbox memory is shared by both sides; the lock keeps one from writing while the other
// does.
s32 zuvo_obtain_mbx_lock_vf(struct zuvo_hw *hw);
s32 zuvo_write_mbx_vf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
s32 zuvo_read_mbx_vf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id);
s32 zuvo_init_mbx_params_vf(struct zuvo_hw *hw);
s32 zuvo_check_for_bit_pf(struct zuvo_hw *hw, u32 mask);
// On this side the last argument is the number of the virtual function, because there is one
// mailbox for each.
s32 zuvo_check_for_msg_pf(struct zuvo_hw *hw, u16 vf_number);
s32 zuvo_check_for_ack_pf(struct zuvo_hw *hw, u16 vf_number);
s32 zuvo_check_for_rst_pf(struct zuvo_hw *hw, u16 vf_number);
s32 zuvo_obtain_mbx_lock_pf(struct zuvo_hw *hw, u16 vf_number);
s32 zuvo_write_mbx_pf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 vf_number);
s32 zuvo_read_mbx_pf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 vf_number);
// Goes into the init_params slot of controllers on the physical side; the version ending in _vf is
// its counterpart.
s32 zuvo_init_mbx_params_pf(struct zuvo_hw *hw);

// ---- Virtual-function MAC (zuvo_vf.cpp) --------------------------------------------------------------------
// The second virtual-function device of each family (the first goes by the MAC type's own id): the m116's and
// the m144's.
inline constexpr u16 ZUVO_DEV_ID_M116_VF_2 = 0x2DB8;
// The first device of each kind gets its id from the derived run: 0x2D40 + 33 = 0x2D61 and 0x2D40
// + 34 = 0x2D62.
inline constexpr u16 ZUVO_DEV_ID_M144_VF_2 = 0x2DB9;

enum zuvo_promisc_type {
    // Unicast and multicast are single bits and enabled is both: 1 | 2 = 3.
    zuvo_promisc_disabled = 0,
    zuvo_promisc_unicast = 1,
    zuvo_promisc_multicast = 2,
    zuvo_promisc_enabled = 3,
};

// Fills the same tables as for a physical port, so callers use the same wrappers on a virtual
// function.
void zuvo_init_function_pointers_vf(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_vf(struct zuvo_hw *hw);
s32 zuvo_init_nvm_params_vf(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_vf(struct zuvo_hw *hw);
s32 zuvo_acquire_vf(struct zuvo_hw *hw);
void zuvo_release_vf(struct zuvo_hw *hw);
s32 zuvo_setup_link_vf(struct zuvo_hw *hw);
s32 zuvo_get_bus_info_pcie_vf(struct zuvo_hw *hw);
s32 zuvo_reset_hw_vf(struct zuvo_hw *hw);
s32 zuvo_init_hw_vf(struct zuvo_hw *hw);
// A virtual function cannot write the address filter itself; it asks the physical function through
// the mailbox, which may refuse.
s32 zuvo_rar_set_vf(struct zuvo_hw *hw, u8 *addr, u32 index);
s32 zuvo_read_mac_addr_vf(struct zuvo_hw *hw);
// Returns nothing, so a caller that must know the outcome has to use the mailbox functions
// directly.
void zuvo_write_msg_read_ack(struct zuvo_hw *hw, u32 *msg, u16 size);
u32 zuvo_hash_mc_addr_vf(struct zuvo_hw *hw, u8 *mc_addr);
void zuvo_update_mc_addr_list_vf(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count);
// `set` true adds the VLAN, false removes it.
void zuvo_vfta_set_vf(struct zuvo_hw *hw, u16 vid, bool set);
void zuvo_rlpml_set_vf(struct zuvo_hw *hw, u16 max_size);
s32 zuvo_promisc_set_vf(struct zuvo_hw *hw, enum zuvo_promisc_type type);
s32 zuvo_check_for_link_vf(struct zuvo_hw *hw);
s32 zuvo_get_link_up_info_vf(struct zuvo_hw *hw, u16 *speed, u16 *duplex);

// ---- The chipset-integrated LAN controllers (zuvo_ukb8lan.cpp) ----------------------------------------------
// The two FPGA development devices of the family.
inline constexpr u16 ZUVO_DEV_ID_UKB8_FPGA_A = 0x2D88;
// Both FPGA ids map to zuvo_ukb8lan, so code that must treat them differently looks at device_id.
inline constexpr u16 ZUVO_DEV_ID_UKB8_FPGA_B = 0x2D89;
// The two M-variant devices of ukb8 (their PHY configuration flag is bit 0 of 0x0028), the four low-power
// devices of wdf_gdk and wdf_ytc (their own K1 workaround and suspend steps) and the wdf development device with
// PHY tuning.
inline constexpr u16 ZUVO_DEV_ID_UKB8_M_A = 0x2D90;
inline constexpr u16 ZUVO_DEV_ID_UKB8_M_B = 0x2D91;
// The low-power devices share the type of their family and are recognised by device_id.
inline constexpr u16 ZUVO_DEV_ID_GDK_LP_A = 0x2D92;
inline constexpr u16 ZUVO_DEV_ID_GDK_LP_B = 0x2D93;
inline constexpr u16 ZUVO_DEV_ID_YTC_LP_A = 0x2D94;
inline constexpr u16 ZUVO_DEV_ID_YTC_LP_B = 0x2D95;
inline constexpr u16 ZUVO_DEV_ID_WDF_TUNING = 0x2D96;
// One initialiser for seven types, zuvo_ukb8lan to zuvo_wdf_ytc.
void zuvo_init_function_pointers_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_init_mac_params_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_init_phy_params_wdflan(struct zuvo_hw *hw);
// Takes the flag shared with the firmware; swflag_set_by_us in the chipset record remembers who
// set it.
s32 zuvo_acquire_swflag_ukb8lan(struct zuvo_hw *hw);
void zuvo_release_swflag_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_check_reset_block_ukb8lan(struct zuvo_hw *hw);
bool zuvo_check_mng_mode_ukb8lan(struct zuvo_hw *hw);
bool zuvo_check_mng_mode_wdflan(struct zuvo_hw *hw);
s32 zuvo_get_bus_info_ukb8lan(struct zuvo_hw *hw);
void zuvo_power_down_phy_copper_ukb8lan(struct zuvo_hw *hw);
void zuvo_set_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw, bool state);
bool zuvo_get_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw);
// Prepares the flash controller and has to come before each zuvo_flash_cycle_ukb8lan, which starts
// the cycle and waits at most `timeout`.
s32 zuvo_flash_cycle_init_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_flash_cycle_ukb8lan(struct zuvo_hw *hw, u32 timeout);
s32 zuvo_read_flash_data_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 size, u16 *data);
// A separate function, as the plain one returns its data through a 16-bit pointer.
s32 zuvo_read_flash_data32_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 *data);
s32 zuvo_read_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 *data);
s32 zuvo_read_flash_word_ukb8lan(struct zuvo_hw *hw, u32 offset, u16 *data);
s32 zuvo_read_flash_dword_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 *data);
s32 zuvo_write_flash_data_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 size, u16 data);
s32 zuvo_write_flash_data32_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 data);
s32 zuvo_write_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 data);
s32 zuvo_write_flash_word_ukb8lan(struct zuvo_hw *hw, u32 offset, u16 data);
// Writes again when a write fails, for steps where a lost byte would damage the image.
s32 zuvo_retry_write_flash_byte_ukb8lan(struct zuvo_hw *hw, u32 offset, u8 byte);
s32 zuvo_retry_write_flash_dword_ukb8lan(struct zuvo_hw *hw, u32 offset, u32 dword);
// Erases one whole bank. It must not be the bank in use, which zuvo_valid_nvm_bank_detect_ukb8lan
// finds, or the valid image is lost.
s32 zuvo_erase_flash_bank_ukb8lan(struct zuvo_hw *hw, u32 bank);
s32 zuvo_init_nvm_params_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_acquire_nvm_ukb8lan(struct zuvo_hw *hw);
void zuvo_release_nvm_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_valid_nvm_bank_detect_ukb8lan(struct zuvo_hw *hw, u32 *bank);
s32 zuvo_read_nvm_ukb8lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_read_nvm_ytc(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
// Changes the shadow copy in memory; zuvo_update_nvm_checksum_ukb8lan brings the changes to the
// flash, so both are needed for a lasting write.
s32 zuvo_write_nvm_ukb8lan(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data);
s32 zuvo_update_nvm_checksum_ukb8lan(struct zuvo_hw *hw);
// The ytc has its own read and update functions because its flash is accessed in 32-bit units.
s32 zuvo_update_nvm_checksum_ytc(struct zuvo_hw *hw);
s32 zuvo_validate_nvm_checksum_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_valid_led_default_ukb8lan(struct zuvo_hw *hw, u16 *data);
// The power features and the PHY's EMI registers (zuvo_ukb8lan_power.cpp).
s32 __zuvo_access_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 *data, bool read);
// For callers that already hold the PHY; the forms without the suffix take it themselves.
s32 zuvo_read_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 *data);
s32 zuvo_write_emi_reg_locked(struct zuvo_hw *hw, u16 address, u16 data);
s32 zuvo_configure_k1_ukb8lan(struct zuvo_hw *hw, bool k1_enable);
// `link` tells whether the link is up, as the workaround has to be applied in one state and undone
// in the other.
s32 zuvo_k1_gig_workaround_qj(struct zuvo_hw *hw, bool link);
s32 zuvo_k1_workaround_zw(struct zuvo_hw *hw);
s32 zuvo_k1_workaround_gdk_lp(struct zuvo_hw *hw, bool link);
s32 zuvo_set_eee_wdflan(struct zuvo_hw *hw);
s32 zuvo_set_lplu_state_wdflan(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d0_lplu_state_ukb8lan(struct zuvo_hw *hw, bool active);
s32 zuvo_set_d3_lplu_state_ukb8lan(struct zuvo_hw *hw, bool active);
s32 zuvo_dvnl_lock_loss_workaround_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_gig_downshift_workaround_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_zw_jumbo_workaround_ukb8lan(struct zuvo_hw *hw, bool enable);
// The array parameter is really a pointer and its length is not checked: six bytes of a MAC
// address are expected.
u32 zuvo_calc_rx_da_crc(u8 mac[]);
void zuvo_copy_rx_addrs_to_phy_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_platform_pm_wdf_gdk(struct zuvo_hw *hw, bool link);
// A PCI Express latency value has 10 value bits and a 3-bit scale that stands for a factor of 32
// to that power: 0x0864 is 100 with scale 2, so 100 * 1024 = 102400 ns. The largest values exceed
// 32 bits, hence the 64-bit result.
UINT64 zuvo_ltr2ns(u16 ltr);
// Fits the set_obff_timer slot; families without it answer zuvo_set_obff_timer with 0.
s32 zuvo_set_obff_timer_wdf_gdk(struct zuvo_hw *hw, u32 itr);
// PHY steps through MAC registers and single PHY writes (zuvo_ukb8lan_phy.cpp).
s32 zuvo_set_mdio_slow_mode_qj(struct zuvo_hw *hw);
// Holds off the hardware's own PHY configuration while software works on the PHY; it must be
// called again with false afterwards.
void zuvo_gate_hw_phy_config_ukb8lan(struct zuvo_hw *hw, bool gate);
void zuvo_toggle_lanphypc_wdf_gdk(struct zuvo_hw *hw);
void zuvo_lan_init_done_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_write_smbus_addr(struct zuvo_hw *hw);
void zuvo_phy_timing_recovery_workaround_zw(struct zuvo_hw *hw);
s32 zuvo_qj_phy_tuning_workaround_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_zw_phy_workarounds_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_qj_phy_powerdown_workaround_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_yrd3_phy_powerdown_workaround_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_qj_phy_workarounds_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_sw_lcd_config_ukb8lan(struct zuvo_hw *hw);
// d0_state chooses between the settings for full power and those for the lower power states.
s32 zuvo_oem_bits_config_ukb8lan(struct zuvo_hw *hw, bool d0_state);
s32 zuvo_post_phy_reset_ukb8lan(struct zuvo_hw *hw);
// The reset itself; zuvo_post_phy_reset_ukb8lan has to follow it, since a reset drops the
// workarounds and the configuration.
s32 zuvo_phy_hw_reset_ukb8lan(struct zuvo_hw *hw);
bool zuvo_phy_is_accessible_wdflan(struct zuvo_hw *hw);
s32 zuvo_get_cfg_done_ukb8lan(struct zuvo_hw *hw);
// The PHY bring-up of wdf and later and the host's power-management steps (zuvo_ukb8lan_phy.cpp).
s32 zuvo_init_phy_workarounds_wdflan(struct zuvo_hw *hw);
// Suspend and resume belong together: what the first changes for sleep, the second puts back
// before the PHY is used again.
s32 zuvo_suspend_workarounds_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_resume_workarounds_wdflan(struct zuvo_hw *hw);
// Reset, initialisation, link, statistics, receive addresses, multicast and LEDs (zuvo_ukb8lan_link.cpp).
s32 zuvo_reset_hw_ukb8lan(struct zuvo_hw *hw);
void zuvo_initialize_hw_bits_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_init_hw_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_setup_link_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_setup_copper_link_wdf_gdk(struct zuvo_hw *hw);
s32 zuvo_check_for_copper_link_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_get_link_up_info_ukb8lan(struct zuvo_hw *hw, u16 *speed, u16 *duplex);
void zuvo_clear_hw_cntrs_ukb8lan(struct zuvo_hw *hw);
// The wdf2lan and the wdf_gdk have separate versions because they keep additional receive
// addresses in different registers.
s32 zuvo_rar_set_wdf2lan(struct zuvo_hw *hw, u8 *addr, u32 index);
s32 zuvo_rar_set_wdf_gdk(struct zuvo_hw *hw, u8 *addr, u32 index);
void zuvo_update_mc_addr_list_wdf2lan(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count);
// From the wdflan on the LEDs are controlled through the PHY, so the whole set of LED operations
// is replaced and not single functions of it.
s32 zuvo_id_led_init_wdflan(struct zuvo_hw *hw);
s32 zuvo_setup_led_wdflan(struct zuvo_hw *hw);
s32 zuvo_cleanup_led_wdflan(struct zuvo_hw *hw);
s32 zuvo_led_on_wdflan(struct zuvo_hw *hw);
s32 zuvo_led_off_wdflan(struct zuvo_hw *hw);
s32 zuvo_cleanup_led_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_led_on_ukb8lan(struct zuvo_hw *hw);
s32 zuvo_led_off_ukb8lan(struct zuvo_hw *hw);
