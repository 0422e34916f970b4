// The 10 Gb shared code: one `prax_hw` record per adapter with the device's identity, its register-offset
// table, the MAC, PHY, EEPROM, bus and mailbox state, and five operation tables that a generation filler
// sets. The code reaches the hardware only through the OS glue of prax_osdep.h.
#pragma once

#include <cstddef>

#include "vektypes.h"

// Gives the adapter code its shared vocabulary: status values, identity enumerations, register
// offsets and bits, and the exact byte layouts exchanged with the firmware. Control starts from a
// `prax_hw`. Its `mac`, `phy`, `link`, `eeprom` and `mbx` parts each begin with a table of
// function pointers that take the same record back, so operations share state through it rather
// than through long argument lists. Offsets that differ between generations are looked up through
// `mvals`, which therefore has to be set before such a register is touched. The size and offset
// assertions pin the layouts that other code or the firmware depends on.
typedef INT32 s32;
typedef UINT32 u32;
typedef UINT16 u16;
typedef UINT8 u8;

// ---- Status values ------------------------------------------------------------------------------------------

inline constexpr s32 PRAX_SUCCESS = 0;
// Failures are negative and zero is success. The numbering has gaps (nothing at -6, -7 or -9, for
// instance), so a table indexed by the negated status needs holes rather than a dense list.
inline constexpr s32 PRAX_FAIL_NVM_ACCESS = -1;
inline constexpr s32 PRAX_FAIL_NVM_CHECKSUM = -2;
inline constexpr s32 PRAX_FAIL_PHY = -3;
inline constexpr s32 PRAX_FAIL_BAD_CONFIG = -4;
inline constexpr s32 PRAX_FAIL_BAD_PARAMETER = -5;
inline constexpr s32 PRAX_FAIL_LINK_SET_UP = -8;
inline constexpr s32 PRAX_FAIL_BAD_MAC_ADDRESS = -10;
inline constexpr s32 PRAX_FAIL_UNSERVED_DEVICE = -11;
inline constexpr s32 PRAX_FAIL_BUS_REQUESTS_PENDING = -12;
inline constexpr s32 PRAX_FAIL_BAD_LINK_SETTINGS = -13;
inline constexpr s32 PRAX_FAIL_AUTONEG_INCOMPLETE = -14;
inline constexpr s32 PRAX_FAIL_RESET = -15;
inline constexpr s32 PRAX_FAIL_SEMAPHORE = -16;
inline constexpr s32 PRAX_FAIL_NO_PHY_ADDRESS = -17;
inline constexpr s32 PRAX_FAIL_I2C = -18;
inline constexpr s32 PRAX_FAIL_MODULE_UNSUPPORTED = -19;
inline constexpr s32 PRAX_FAIL_MODULE_ABSENT = -20;
inline constexpr s32 PRAX_FAIL_MODULE_NO_INIT_SEQUENCE = -21;
inline constexpr s32 PRAX_FAIL_NO_SAN_POINTER = -22;
inline constexpr s32 PRAX_FAIL_FLOW_TABLE_REINIT = -23;
inline constexpr s32 PRAX_FAIL_NVM_VERSION = -24;
inline constexpr s32 PRAX_FAIL_NO_ROOM = -25;
inline constexpr s32 PRAX_FAIL_OVER_TEMPERATURE = -26;
inline constexpr s32 PRAX_FAIL_PAUSE_NOT_NEGOTIATED = -27;
inline constexpr s32 PRAX_FAIL_MODULE_SET_UP_INCOMPLETE = -30;
inline constexpr s32 PRAX_FAIL_BAD_PBA_SECTION = -31;
inline constexpr s32 PRAX_FAIL_BAD_ARGUMENT = -32;
inline constexpr s32 PRAX_FAIL_FIRMWARE_COMMAND = -33;
inline constexpr s32 PRAX_FAIL_NO_MEMORY = -34;
inline constexpr s32 PRAX_FAIL_BYPASS_EXCHANGE = -35;
inline constexpr s32 PRAX_FAIL_FEATURE_UNSUPPORTED = -36;
inline constexpr s32 PRAX_FAIL_FLOW_COMMAND_INCOMPLETE = -38;
inline constexpr s32 PRAX_FAIL_PHY_TOKEN_REFUSED = -39;
inline constexpr s32 PRAX_FAIL_PHY_TOKEN_BUSY = -40;
inline constexpr s32 PRAX_FAIL_MAILBOX = -100;
// Positive, the largest s32, unlike the failures above. A `status < 0` test lets it through as if
// the call had worked, so compare with PRAX_SUCCESS where an absent operation matters.
inline constexpr s32 PRAX_OPERATION_ABSENT = 0x7FFFFFFF;

// ---- Enumerations ---------------------------------------------------------------------------------------------

enum prax_mac_type : u32 {
    // Zero, so a cleared record reads as unidentified. `prax_no_role` carries the same value,
    // which is how a lookup of an unlisted device id answers.
    prax_mac_unknown = 0,
    prax_mac_m401EB,
    prax_mac_m402EB,
    // Virtual-function types are mixed in with the others, so ordered comparisons need care: `type
    // >= prax_mac_M404` (6) also accepts the three virtual types 9 to 11, and `type >
    // prax_mac_m402EB` (2) starts with m402_vf (3).
    prax_mac_m402_vf,
    prax_mac_M403,
    prax_mac_M403_vf,
    prax_mac_M404,
    prax_mac_M404EM_x,
    prax_mac_M404EM_a,
    prax_mac_M404_vf,
    prax_mac_M404EM_x_vf,
    prax_mac_M404EM_a_vf,
    // Counts the values above, the unknown one included, so it is 12 and an array indexed by type
    // needs 12 slots. A new type has to go before it.
    prax_num_macs
};

// The cleared state (0) means that the type has not been worked out yet and is distinct from
// `prax_eeprom_none` (3), the answer that there is no EEPROM.
enum prax_eeprom_type : u32 { prax_eeprom_uninitialized = 0, prax_eeprom_spi, prax_flash, prax_eeprom_none };

// The values are the speeds themselves, so they can be printed directly: MHz for the parallel
// buses, MT/s per lane for PCI Express (2500, 5000, 8000). The reserved value simply follows the
// last one, as 8001.
enum prax_bus_speed : u32 {
    prax_bus_speed_unknown = 0,
    prax_bus_speed_33 = 33,
    prax_bus_speed_66 = 66,
    prax_bus_speed_100 = 100,
    prax_bus_speed_120 = 120,
    prax_bus_speed_133 = 133,
    prax_bus_speed_2500 = 2500,
    prax_bus_speed_5000 = 5000,
    prax_bus_speed_8000 = 8000,
    prax_bus_speed_reserved
};

// Lanes and data bits share one number range: 8 is a PCI Express x8 link, 32 and 64 are parallel
// bus widths. The number has a unit only together with `prax_bus_info::type`.
enum prax_bus_width : u32 {
    prax_bus_width_unknown = 0,
    prax_bus_width_pcie_x1 = 1,
    prax_bus_width_pcie_x2 = 2,
    prax_bus_width_pcie_x4 = 4,
    prax_bus_width_pcie_x8 = 8,
    prax_bus_width_32 = 32,
    prax_bus_width_64 = 64,
    prax_bus_width_reserved
};

enum prax_bus_type : u32 {
    prax_bus_type_unknown = 0,
    prax_bus_type_pci,
    prax_bus_type_pcix,
    prax_bus_type_pci_express,
    prax_bus_type_internal,
    prax_bus_type_reserved
};

// The first four values work as two bits, 1 for receive and 2 for transmit, and full is 1 | 2 = 3.
// The default value (4) is outside that scheme and must be replaced by a real mode before the bits
// are tested. A cleared record asks for no pause at all, not for the default.
enum prax_fc_mode : u32 { prax_fc_none = 0, prax_fc_rx_pause, prax_fc_tx_pause, prax_fc_full, prax_fc_default };

enum prax_media_type : u32 {
    prax_media_type_unknown = 0,
    prax_media_type_fiber,
    prax_media_type_fiber_fixed,
    prax_media_type_fiber_qsfp,
    prax_media_type_fiber_lco,
    prax_media_type_copper,
    prax_media_type_backplane,
    prax_media_type_cx4,
    prax_media_type_virtual
};

enum prax_ms_type : u32 { prax_ms_hw_default = 0, prax_ms_force_master, prax_ms_force_slave, prax_ms_auto };

enum prax_smart_speed : u32 { prax_smart_speed_auto = 0, prax_smart_speed_on, prax_smart_speed_off };

// Unknown (0) and none (1) are separate answers. Since none is non-zero, testing the field for
// truth does not tell whether a PHY is there.
enum prax_phy_type : u32 {
    prax_phy_unknown = 0,
    prax_phy_none,
    prax_phy_tn,
    prax_phy_aq,
    prax_phy_m404em_kr,
    prax_phy_m404em_kx4,
    prax_phy_m404em_ext_t,
    prax_phy_cu_unknown,
    prax_phy_qt,
    prax_phy_xaui,
    prax_phy_nl,
    prax_phy_sfp_passive_tyco,
    prax_phy_sfp_passive_unknown,
    prax_phy_sfp_active_unknown,
    prax_phy_sfp_avago,
    prax_phy_sfp_ftl,
    prax_phy_sfp_ftl_active,
    prax_phy_sfp_unknown,
    prax_phy_sfp_velok,
    prax_phy_qsfp_passive_unknown,
    prax_phy_qsfp_active_unknown,
    prax_phy_qsfp_velok,
    prax_phy_qsfp_unknown,
    prax_phy_sfp_unsupported,
    prax_phy_cs4227,
    prax_phy_sgmii,
    prax_phy_m88,
    prax_phy_generic
};

// Zero is a real module type here, direct-attach copper, so a cleared record does not read as
// unknown; 0xFFFF or 0xFFFE has to be stored explicitly. From value 3 to 16 the types come in
// core0/core1 pairs with core1 one higher, so a port's type can be had by adding its number: 1g_sx
// on port 1 is 11 + 1 = 12. A new pair has to stay adjacent to keep that.
enum prax_sfp_type : u32 {
    prax_sfp_type_da_cu = 0,
    prax_sfp_type_sr,
    prax_sfp_type_lr,
    prax_sfp_type_da_cu_core0,
    prax_sfp_type_da_cu_core1,
    prax_sfp_type_srlr_core0,
    prax_sfp_type_srlr_core1,
    prax_sfp_type_da_act_lmt_core0,
    prax_sfp_type_da_act_lmt_core1,
    prax_sfp_type_1g_cu_core0,
    prax_sfp_type_1g_cu_core1,
    prax_sfp_type_1g_sx_core0,
    prax_sfp_type_1g_sx_core1,
    prax_sfp_type_1g_lx_core0,
    prax_sfp_type_1g_lx_core1,
    prax_sfp_type_er_core0,
    prax_sfp_type_er_core1,
    prax_sfp_type_not_present = 0xFFFE,
    prax_sfp_type_unknown = 0xFFFF
};

// Single-bit values to be combined into a mask: MAC address and wake-on-LAN settings together are
// 0x1 | 0x8 = 0x9. Undefined (0) matches no mask, and `prax_type_all` matches each defined bit.
// The fixed u32 base is what lets bit 31 and the all-ones value fit.
enum prax_eeprom_block_type : u32 {
    prax_type_undefined = 0,
    prax_type_mac_address = 0x1,
    prax_type_alt_mac_addr = 0x2,
    prax_type_fcoe_config = 0x4,
    prax_type_wol_config = 0x8,
    prax_type_pointer = 0x10,
    prax_type_general_config = 0x20,
    prax_type_preboot_data = 0x40,
    prax_type_iscsi_boot_cfg = 0x80,
    prax_type_flash_config = 0x100,
    prax_type_lan_core_module = 0x200,
    prax_type_san_mac = 0x400,
    prax_type_alt_san_mac = 0x800,
    prax_type_pxe_vlan = 0x1000,
    prax_type_user = 0x80000000,
    prax_type_all = 0xFFFFFFFF
};

// Link-speed sets (`prax_link_speed`, `prax_autoneg_advertised`).
typedef u32 prax_link_speed;
// The same underlying u32 as `prax_link_speed`, so the compiler will not notice one being passed
// for the other.
typedef u32 prax_autoneg_advertised;
inline constexpr u32 PRAX_SPEED_NONE = 0;
// One bit per speed, combined with OR: 1 Gb/s and 10 Gb/s are 0x20 | 0x80 = 0xA0, and adding 100
// Mb/s gives 0xA8. Bit order is not speed order, because 2.5 Gb/s (0x400) and 5 Gb/s (0x800) lie
// above 10 Gb/s (0x80). Picking the fastest speed by the largest number or highest bit therefore
// goes wrong; test the bits one by one.
inline constexpr u32 PRAX_SPEED_10M_FULL = 0x2;
inline constexpr u32 PRAX_SPEED_100M_FULL = 0x8;
inline constexpr u32 PRAX_SPEED_1G_FULL = 0x20;
inline constexpr u32 PRAX_SPEED_10G_FULL = 0x80;
inline constexpr u32 PRAX_SPEED_2500M_FULL = 0x400;
inline constexpr u32 PRAX_SPEED_5G_FULL = 0x800;

// ---- Registers ------------------------------------------------------------------------------------------------

inline constexpr u32 PRAX_CTRL = 0x00000;
inline constexpr u32 PRAX_STATUS = 0x00008;
inline constexpr u32 PRAX_CTRL_EXT = 0x00018;
inline constexpr u32 PRAX_ESDP = 0x00020;
inline constexpr u32 PRAX_EERD = 0x10014;
inline constexpr u32 PRAX_EEWR = 0x10018;
inline constexpr u32 PRAX_SWSM_BASE = 0x10140;
inline constexpr u32 PRAX_FWSM_BASE = 0x10148;
inline constexpr u32 PRAX_GSSR = 0x10160;  // SW/FW synchronisation of the first two generations
inline constexpr u32 PRAX_RAL0 = 0x05400;
inline constexpr u32 PRAX_RAH0 = 0x05404;
inline constexpr u32 PRAX_AUTOC = 0x042A0;
inline constexpr u32 PRAX_LINKS = 0x042A4;
inline constexpr u32 PRAX_AUTOC2 = 0x042A8;
inline constexpr u32 PRAX_ANLP1 = 0x042B0;
inline constexpr u32 PRAX_MSCA = 0x0425C;
inline constexpr u32 PRAX_MSRWD = 0x04260;
inline constexpr u32 PRAX_MMNGC = 0x042D0;
inline constexpr u32 PRAX_CORECTL = 0x14F00;

// EEC bits.
inline constexpr u32 PRAX_EEC_SK = 0x1;
inline constexpr u32 PRAX_EEC_CS = 0x2;
inline constexpr u32 PRAX_EEC_DI = 0x4;
inline constexpr u32 PRAX_EEC_DO = 0x8;
inline constexpr u32 PRAX_EEC_REQ = 0x40;
inline constexpr u32 PRAX_EEC_GNT = 0x80;
inline constexpr u32 PRAX_EEC_PRES = 0x100;
inline constexpr u32 PRAX_EEC_ADDR_SIZE = 0x400;
inline constexpr u32 PRAX_EEC_SIZE = 0x7800;
// Mask before shifting, because presence and address-size bits share the register. A value of
// 0x2100 gives 0x2100 & 0x7800 = 0x2000, and 0x2000 >> 11 = 4. The field spans bits 11 to 14, so
// the result is 0 to 15.
inline constexpr u32 PRAX_EEC_SIZE_SHIFT = 11;
inline constexpr u32 PRAX_EEPROM_WORD_SIZE_SHIFT = 6;

// EERD / EEWR fields.
inline constexpr u32 PRAX_EEPROM_RW_REG_START = 0x1;
inline constexpr u32 PRAX_EEPROM_RW_REG_DONE = 0x2;
// The word address goes between the two control bits and the data half. Starting a read of word
// 0x3F writes (0x3F << 2) | 1 = 0xFD. There are 14 bits of room, so an address above 0x3FFF would
// spill into the data.
inline constexpr u32 PRAX_EEPROM_RW_ADDR_SHIFT = 2;
// A shift count, not a mask, in spite of standing among bit values: the data word is the
// register's upper 16 bits.
inline constexpr u32 PRAX_EEPROM_RW_REG_DATA = 16;

// Software semaphore and SW/FW synchronisation bits.
inline constexpr u32 PRAX_SWSM_SMBI = 0x1;
inline constexpr u32 PRAX_SWSM_SWESMBI = 0x2;
inline constexpr u32 PRAX_GSSR_EEP_SM = 0x1;
inline constexpr u32 PRAX_GSSR_PHY0_SM = 0x2;
inline constexpr u32 PRAX_GSSR_PHY1_SM = 0x4;
inline constexpr u32 PRAX_GSSR_MAC_CSR_SM = 0x8;
inline constexpr u32 PRAX_GSSR_SW_MNG_SM = 0x400;
// Contains both PHY bits (0x2 | 0x4 = 0x6) besides 0x1800, so a holder of this mask also excludes
// the users of either port's PHY, and has to wait for both of them.
inline constexpr u32 PRAX_GSSR_SHARED_I2C_SM = 0x1806;
inline constexpr u32 PRAX_GSSR_NVM_UPDATE_SM = 0x10;
inline constexpr u32 PRAX_GSSR_REGSMP = 0x80000000;

// SPI EEPROM commands.
inline constexpr u8 PRAX_EEPROM_READ_OPCODE_SPI = 0x03;
inline constexpr u8 PRAX_EEPROM_WRITE_OPCODE_SPI = 0x02;
// A modifier to OR into the read or write opcode, not a command of its own. On SPI parts with 8
// address bits it carries the ninth one, so a read in the upper half goes out as 0x03 | 0x08 =
// 0x0B.
inline constexpr u8 PRAX_EEPROM_A8_OPCODE_SPI = 0x08;
inline constexpr u8 PRAX_EEPROM_WREN_OPCODE_SPI = 0x06;
inline constexpr u8 PRAX_EEPROM_RDSR_OPCODE_SPI = 0x05;
// In the status register of SPI EEPROMs this bit is set while a write cycle is still running. The
// part is ready when the bit reads 0, the reverse of what the name suggests.
inline constexpr u8 PRAX_EEPROM_STATUS_RDY_SPI = 0x01;
inline constexpr u16 PRAX_EEPROM_OPCODE_BITS = 8;

// NVM words.
inline constexpr u16 PRAX_EEPROM_CHECKSUM = 0x3F;
inline constexpr u16 PRAX_EEPROM_SUM = 0xBABA;
inline constexpr u16 PRAX_PCIE_ANALOG_PTR = 0x03;
inline constexpr u16 PRAX_FW_PTR = 0x0F;
inline constexpr u16 PRAX_PBANUM0_PTR = 0x15;
inline constexpr u16 PRAX_PBANUM1_PTR = 0x16;
inline constexpr u16 PRAX_ISCSI_FCOE_BLK_PTR = 0x17;
inline constexpr u16 PRAX_ALT_SAN_MAC_ADDR_BLK_PTR = 0x27;
inline constexpr u16 PRAX_SAN_MAC_ADDR_PTR = 0x28;
inline constexpr u16 PRAX_DEVICE_CAPS = 0x2C;
inline constexpr u16 PRAX_ETRACK_ID_LOW = 0x2D;
inline constexpr u16 PRAX_ETRACK_ID_HIGH = 0x2E;
inline constexpr u16 PRAX_PBANUM_PTR_GUARD = 0xFAFA;

// Register-offset table entries (`mvals`).
enum prax_mval_index : u32 {
    // EEC has no offset constant in this header. The PRAX_EEC_* bits apply to the register at
    // `hw->mvals[PRAX_MVAL_EEC]`.
    PRAX_MVAL_EEC = 0,
    PRAX_MVAL_FLA = 1,
    PRAX_MVAL_GRC = 2,
    PRAX_MVAL_EEPROM_RELOAD = 3,
    PRAX_MVAL_FACTPS = 4,
    PRAX_MVAL_SWSM = 5,
    PRAX_MVAL_SW_FW_SYNC = 6,
    PRAX_MVAL_FWSM = 7,
    // The I2C control register's bits (0 where the generation has none) and its offset.
    PRAX_MVAL_I2C_CLK_IN = 16,
    PRAX_MVAL_I2C_CLK_OUT = 17,
    PRAX_MVAL_I2C_DATA_IN = 18,
    PRAX_MVAL_I2C_DATA_OUT = 19,
    PRAX_MVAL_I2C_DATA_OE_N = 20,
    PRAX_MVAL_I2C_BB_EN = 21,
    PRAX_MVAL_I2C_CLK_OE_N = 22,
    PRAX_MVAL_I2C_CTL = 23,
    // Sized by the highest index (23) and not by the number of names, since 8 to 15 are
    // unassigned. A generation's table needs all 24 entries because `mvals` is a bare pointer
    // without a length. Entries 16 to 22 are bit masks while the others are offsets, so the two
    // kinds must not be mixed up when a table is filled.
    PRAX_MVALS_COUNT = 24
};

// ---- The record -------------------------------------------------------------------------------------------------

struct prax_hw;

struct prax_thermal_diode_data {
    u8 location;
    u8 temp;
    u8 caution_thresh;
    u8 max_op_thresh;
};

struct prax_thermal_sensor_data {
    prax_thermal_diode_data sensor[3];
};

// DMA coalescing settings (`prax_dmac_config`; the name also belongs to the wrapper of the same operation).
struct prax_dmac_config_data {
    u16 watchdog_timer;
    BOOLEAN fcoe_en;
    u32 link_speed;
    u8 fcoe_tc;
    u8 num_tcs;
};

// The next 6-byte address of a list and its pool; advances the list position.
typedef u8 *(*prax_mc_addr_itr)(struct prax_hw *hw, u8 **mc_addr_ptr, u32 *vmdq);

struct prax_eeprom_protected_block {
    u32 word_address;
    prax_eeprom_block_type block_type;
    BOOLEAN pointer;
    u32 pointed_word_offset;
    u32 block_size;
    u16 word_mask;
    u16 *buffer;
};

// The filler stores a function in each entry its generation supports. Entries that return void
// have no way to report a failure to the caller. The size assertion catches an added or removed
// entry but not two that changed places, which matters to a table filled by position.
struct prax_mac_operations {
    s32 (*init_hw)(struct prax_hw *);
    s32 (*reset_hw)(struct prax_hw *);
    s32 (*start_hw)(struct prax_hw *);
    s32 (*clear_hw_cntrs)(struct prax_hw *);
    void (*enable_relaxed_ordering)(struct prax_hw *);
    prax_media_type (*get_media_type)(struct prax_hw *);
    u32 (*get_supported_physical_layer)(struct prax_hw *);
    s32 (*get_mac_addr)(struct prax_hw *, u8 *);
    s32 (*get_san_mac_addr)(struct prax_hw *, u8 *);
    s32 (*set_san_mac_addr)(struct prax_hw *, u8 *);
    s32 (*get_device_caps)(struct prax_hw *, u16 *);
    s32 (*get_wwn_prefix)(struct prax_hw *, u16 *, u16 *);
    s32 (*get_fcoe_boot_status)(struct prax_hw *, u16 *);
    s32 (*stop_adapter)(struct prax_hw *);
    s32 (*get_bus_info)(struct prax_hw *);
    void (*set_lan_id)(struct prax_hw *);
    s32 (*read_analog_reg8)(struct prax_hw *, u32, u8 *);
    s32 (*write_analog_reg8)(struct prax_hw *, u32, u8);
    s32 (*setup_sfp)(struct prax_hw *);
    s32 (*enable_rx_dma)(struct prax_hw *, u32);
    s32 (*disable_sec_rx_path)(struct prax_hw *);
    s32 (*enable_sec_rx_path)(struct prax_hw *);
    // The mask is built from PRAX_GSSR_* bits and may name several resources: EEPROM and MAC
    // registers together are 0x1 | 0x8 = 0x9. Acquiring can fail, so check the status before
    // touching the resource, and release exactly the mask that was obtained.
    s32 (*acquire_swfw_sync)(struct prax_hw *, u32);
    void (*release_swfw_sync)(struct prax_hw *, u32);
    void (*init_swfw_sync)(struct prax_hw *);
    s32 (*prot_autoc_read)(struct prax_hw *, BOOLEAN *, u32 *);
    // Takes back the two things `prot_autoc_read` hands out, the register value and the flag. A
    // caller has to carry both from the read to the write, on its error paths too.
    s32 (*prot_autoc_write)(struct prax_hw *, u32, BOOLEAN);
    void (*disable_tx_laser)(struct prax_hw *);
    void (*enable_tx_laser)(struct prax_hw *);
    void (*flap_tx_laser)(struct prax_hw *);
    s32 (*setup_link)(struct prax_hw *, prax_link_speed, BOOLEAN);
    s32 (*setup_mac_link)(struct prax_hw *, prax_link_speed, BOOLEAN);
    s32 (*check_link)(struct prax_hw *, prax_link_speed *, BOOLEAN *, BOOLEAN);
    s32 (*get_link_capabilities)(struct prax_hw *, prax_link_speed *, BOOLEAN *);
    void (*set_rate_select_speed)(struct prax_hw *, prax_link_speed);
    void (*setup_rxpba)(struct prax_hw *, s32, u32, s32);
    s32 (*led_on)(struct prax_hw *, u32);
    s32 (*led_off)(struct prax_hw *, u32);
    s32 (*blink_led_start)(struct prax_hw *, u32);
    s32 (*blink_led_stop)(struct prax_hw *, u32);
    s32 (*set_rar)(struct prax_hw *, u32, u8 *, u32, u32);
    s32 (*set_uc_addr)(struct prax_hw *, u32, u8 *);
    s32 (*clear_rar)(struct prax_hw *, u32);
    s32 (*insert_mac_addr)(struct prax_hw *, u8 *, u32);
    s32 (*set_vmdq)(struct prax_hw *, u32, u32);
    s32 (*set_vmdq_san_mac)(struct prax_hw *, u32);
    s32 (*clear_vmdq)(struct prax_hw *, u32, u32);
    s32 (*init_rx_addrs)(struct prax_hw *);
    // The operation does not know how the address list is laid out. It learns each address from
    // the iterator, which moves the caller's position on with each call, so calling it more often
    // than the count given would run past the list.
    s32 (*update_uc_addr_list)(struct prax_hw *, u8 *, u32, prax_mc_addr_itr);
    s32 (*update_mc_addr_list)(struct prax_hw *, u8 *, u32, prax_mc_addr_itr, BOOLEAN);
    s32 (*enable_mc)(struct prax_hw *);
    s32 (*disable_mc)(struct prax_hw *);
    s32 (*clear_vfta)(struct prax_hw *);
    s32 (*set_vfta)(struct prax_hw *, u32, u32, BOOLEAN, BOOLEAN);
    s32 (*set_vlvf)(struct prax_hw *, u32, u32, BOOLEAN, u32 *, u32, BOOLEAN);
    s32 (*init_uta_tables)(struct prax_hw *);
    void (*set_mac_anti_spoofing)(struct prax_hw *, BOOLEAN, s32);
    void (*set_vlan_anti_spoofing)(struct prax_hw *, BOOLEAN, s32);
    s32 (*fc_enable)(struct prax_hw *);
    s32 (*setup_fc)(struct prax_hw *);
    void (*fc_autoneg)(struct prax_hw *);
    s32 (*set_fw_drv_ver)(struct prax_hw *, u8, u8, u8, u8);
    s32 (*get_thermal_sensor_data)(struct prax_hw *);
    s32 (*init_thermal_sensor_thresh)(struct prax_hw *);
    s32 (*bypass_rw)(struct prax_hw *, u32, u32 *);
    // The one entry in the five tables without a `prax_hw` argument: it judges two values by
    // themselves and has no access to the adapter's state.
    BOOLEAN (*bypass_valid_rd)(u32, u32);
    s32 (*bypass_set)(struct prax_hw *, u32, u32, u32);
    s32 (*bypass_rd_eep)(struct prax_hw *, u32, u8 *);
    void (*get_rtrup2tc)(struct prax_hw *, u8 *);
    void (*disable_rx)(struct prax_hw *);
    void (*enable_rx)(struct prax_hw *);
    void (*set_source_address_pruning)(struct prax_hw *, BOOLEAN, u32);
    void (*set_ethertype_anti_spoofing)(struct prax_hw *, BOOLEAN, s32);
    s32 (*dmac_update_tcs)(struct prax_hw *);
    s32 (*dmac_config_tcs)(struct prax_hw *);
    // The signature carries no settings; they travel in `mac.dmac_config`, which has to be filled
    // in before the call.
    s32 (*dmac_config)(struct prax_hw *);
    s32 (*setup_eee)(struct prax_hw *, BOOLEAN);
    s32 (*read_kwtp_sb_reg)(struct prax_hw *, u32, u32, u32 *);
    s32 (*write_kwtp_sb_reg)(struct prax_hw *, u32, u32, u32);
    void (*disable_mdd)(struct prax_hw *);
    void (*enable_mdd)(struct prax_hw *);
    void (*mdd_event)(struct prax_hw *, u32 *);
    void (*restore_mdd_vf)(struct prax_hw *, u32);
};
static_assert(sizeof(prax_mac_operations) == 83 * sizeof(void *));

struct prax_phy_operations {
    s32 (*identify)(struct prax_hw *);
    s32 (*identify_sfp)(struct prax_hw *);
    s32 (*init)(struct prax_hw *);
    s32 (*reset)(struct prax_hw *);
    s32 (*read_reg)(struct prax_hw *, u32, u32, u16 *);
    s32 (*write_reg)(struct prax_hw *, u32, u32, u16);
    s32 (*read_reg_mdi)(struct prax_hw *, u32, u32, u16 *);
    s32 (*write_reg_mdi)(struct prax_hw *, u32, u32, u16);
    s32 (*setup_link)(struct prax_hw *);
    s32 (*setup_internal_link)(struct prax_hw *);
    s32 (*setup_link_speed)(struct prax_hw *, prax_link_speed, BOOLEAN);
    s32 (*check_link)(struct prax_hw *, prax_link_speed *, BOOLEAN *);
    s32 (*get_firmware_version)(struct prax_hw *, u16 *);
    s32 (*read_i2c_byte)(struct prax_hw *, u8, u8, u8 *);
    s32 (*write_i2c_byte)(struct prax_hw *, u8, u8, u8);
    s32 (*read_i2c_sff8472)(struct prax_hw *, u8, u8 *);
    s32 (*read_i2c_eeprom)(struct prax_hw *, u8, u8 *);
    s32 (*write_i2c_eeprom)(struct prax_hw *, u8, u8);
    void (*i2c_bus_clear)(struct prax_hw *);
    s32 (*check_overtemp)(struct prax_hw *);
    s32 (*set_phy_power)(struct prax_hw *, BOOLEAN);
    s32 (*enter_lplu)(struct prax_hw *);
    s32 (*handle_lasi)(struct prax_hw *);
    // The same signature as `read_i2c_byte`, so the compiler will not catch the two being swapped.
    // The unlocked forms are for a caller that already holds the bus's semaphore; without it,
    // another user of the bus can cut into the transfer.
    s32 (*read_i2c_byte_unlocked)(struct prax_hw *, u8, u8, u8 *);
    s32 (*write_i2c_byte_unlocked)(struct prax_hw *, u8, u8, u8);
};
static_assert(sizeof(prax_phy_operations) == 25 * sizeof(void *));

// Each access exists in a plain and an unlocked form with identical signatures. Choose by whether
// the caller already holds the lock: the plain form inside a locked section would ask for it a
// second time.
struct prax_link_operations {
    s32 (*read_link)(struct prax_hw *, u8, u16, u16 *);
    s32 (*read_link_unlocked)(struct prax_hw *, u8, u16, u16 *);
    s32 (*write_link)(struct prax_hw *, u8, u16, u16);
    s32 (*write_link_unlocked)(struct prax_hw *, u8, u16, u16);
};

struct prax_eeprom_operations {
    s32 (*init_params)(struct prax_hw *);
    s32 (*read)(struct prax_hw *, u16, u16 *);
    s32 (*read_buffer)(struct prax_hw *, u16, u16, u16 *);
    s32 (*write)(struct prax_hw *, u16, u16);
    s32 (*write_buffer)(struct prax_hw *, u16, u16, u16 *);
    s32 (*validate_checksum)(struct prax_hw *, u16 *);
    s32 (*update_checksum)(struct prax_hw *);
    // There is no output pointer, so the checksum itself comes back in the return value. A 16-bit
    // sum is never negative as an s32, which leaves negative values free for failures. Test the
    // sign before narrowing: -1 cut to a u16 looks like the valid checksum 0xFFFF.
    s32 (*calc_checksum)(struct prax_hw *);
    s32 (*get_protected_block_size)(struct prax_hw *, prax_eeprom_protected_block *, u16 *, u32);
    s32 (*get_protected_blocks)(struct prax_hw *, prax_eeprom_protected_block *, u16 *, u32, u16 *, u32);
    s32 (*read_protected_blocks)(struct prax_hw *, prax_eeprom_protected_block *, u16, u16 *, u32);
    s32 (*write_protected_blocks)(struct prax_hw *, prax_eeprom_protected_block *, u16, u16 *, u32);
};
static_assert(sizeof(prax_eeprom_operations) == 12 * sizeof(void *));

struct prax_mbx_operations {
    void (*init_params)(struct prax_hw *);
    s32 (*read)(struct prax_hw *, u32 *, u16, u16);
    s32 (*write)(struct prax_hw *, u32 *, u16, u16);
    s32 (*read_posted)(struct prax_hw *, u32 *, u16, u16);
    s32 (*write_posted)(struct prax_hw *, u32 *, u16, u16);
    s32 (*check_for_msg)(struct prax_hw *, u16);
    s32 (*check_for_ack)(struct prax_hw *, u16);
    s32 (*check_for_rst)(struct prax_hw *, u16);
};

struct prax_mac_info {
    prax_mac_operations ops;
    prax_mac_type type;
    u8 addr[6];
    u8 perm_addr[6];
    u8 san_addr[6];
    u16 wwnn_prefix;
    u16 wwpn_prefix;
    // 128 words of 32 bits make 4096 bits, one for each value of a 12-bit address hash. The upper
    // 7 bits choose the word and the lower 5 the bit: hash 0x123 lands in word 0x123 >> 5 = 9, bit
    // 0x123 & 31 = 3. Different addresses can share a bit, so a bit cannot be cleared just because
    // one address goes away.
    u32 mta_shadow[128];
    s32 mc_filter_type;
    u32 mcft_size;
    u32 vft_size;
    u32 num_rar_entries;
    u32 rar_highwater;
    u32 rx_pb_size;
    u32 max_tx_queues;
    u32 max_rx_queues;
    u32 orig_autoc;
    u8 san_mac_rar_index;
    BOOLEAN get_link_status;
    u32 orig_autoc2;
    u16 max_msix_vectors;
    BOOLEAN arc_subsystem_valid;
    // Tells whether `orig_autoc` and `orig_autoc2` hold anything. Their value alone cannot, since
    // 0 is also what a cleared record contains.
    BOOLEAN orig_link_settings_stored;
    BOOLEAN autotry_restart;
    u8 flags;
    prax_thermal_sensor_data thermal_sensor_data;
    BOOLEAN thermal_sensor_enabled;
    BOOLEAN debug_mode;
    BOOLEAN is_fpga;
    prax_dmac_config_data dmac_config;
    BOOLEAN set_lben;
    u32 max_link_up_time;
};

struct prax_addr_filter_info {
    u32 num_mc_addrs;
    u32 rar_used_count;
    u32 mta_in_use;
    u32 overflow_promisc;
    BOOLEAN user_set_promisc;
};

struct prax_fc_info {
    // Eight entries, one per traffic class, matching the eight-entry pause counters in
    // `prax_hw_stats`.
    u32 high_water[8];
    u32 low_water[8];
    u16 pause_time;
    BOOLEAN send_xon;
    BOOLEAN strict_ieee;
    BOOLEAN disable_fc_autoneg;
    BOOLEAN fc_was_autonegged;
    prax_fc_mode current_mode;
    // Kept apart from `current_mode` so that the outcome of a negotiation does not overwrite what
    // was asked for, and a later link-up can negotiate from the same request.
    prax_fc_mode requested_mode;
};

struct prax_phy_info {
    prax_phy_operations ops;
    prax_phy_type type;
    u32 addr;
    u32 id;
    prax_sfp_type sfp_type;
    BOOLEAN sfp_setup_needed;
    u32 revision;
    prax_media_type media_type;
    u32 phy_semaphore_mask;
    BOOLEAN reset_disable;
    prax_autoneg_advertised autoneg_advertised;
    prax_link_speed speeds_supported;
    prax_ms_type ms_type;
    prax_ms_type original_ms_type;
    prax_smart_speed smart_speed;
    BOOLEAN smart_speed_active;
    BOOLEAN multispeed_fiber;
    BOOLEAN reset_if_overtemp;
    BOOLEAN qsfp_shared_i2c_bus;
    // The board's own selector value. The device table in prax_roles.h gives the value expected
    // for an id, for example 0x20000001 for 0x4AF6, with 0 there meaning that no particular value
    // is expected.
    u32 nw_mng_if_sel;
};

struct prax_link_info {
    prax_link_operations ops;
    u8 addr;
};

struct prax_eeprom_info {
    prax_eeprom_operations ops;
    prax_eeprom_type type;
    u32 semaphore_delay;
    u16 word_size;
    u16 address_bits;
    u16 word_page_size;
    u16 ctrl_word_3;
};

struct prax_bus_info {
    prax_bus_speed speed;
    prax_bus_width width;
    prax_bus_type type;
    u16 func;
    u8 lan_id;
    u16 instance_id;
};

struct prax_mbx_stats {
    u32 msgs_tx;
    u32 msgs_rx;
    u32 acks;
    u32 reqs;
    u32 rsts;
};

struct prax_mbx_info {
    prax_mbx_operations ops;
    prax_mbx_stats stats;
    u32 timeout;
    u32 usec_delay;
    u32 v2p_mailbox;
    u16 size;
};

// With 8-byte pointers and a one-byte BOOLEAN the last field ends at byte 1988, and 4 bytes of
// padding bring the size to 1992. A BOOLEAN added at the end would fall into that padding and
// leave the size assertion true, while a pointer would break it. Swapped fields of equal size also
// go unnoticed, so code built separately against this record has to be rebuilt after a layout
// change.
struct prax_hw {
    u8 *hw_addr;
    void *back;  // the adapter handle
    prax_mac_info mac;
    prax_addr_filter_info addr_ctrl;
    prax_fc_info fc;
    prax_phy_info phy;
    prax_link_info link;
    prax_eeprom_info eeprom;
    prax_bus_info bus;
    prax_mbx_info mbx;
    // Refers to a table instead of holding a copy, so the table must outlive the record. Index it
    // only with `prax_mval_index` values.
    const u32 *mvals;
    // The key for `prax_role_of` and the helpers built on it, so it has to be set before a rule
    // that depends on the role is asked.
    u16 device_id;
    u16 vendor_id;
    u16 subsystem_device_id;
    u16 subsystem_vendor_id;
    u8 revision_id;
    BOOLEAN adapter_stopped;
    s32 api_version;
    BOOLEAN force_full_reset;
    BOOLEAN allow_unsupported_sfp;
    BOOLEAN wol_enabled;
    BOOLEAN need_crosstalk_fix;
};
// The adapter layer's interface record starts with this record and counts on its size.
static_assert(sizeof(prax_hw) == 1992);

// ---- Host-interface command records ------------------------------------------------------------------------

inline constexpr u32 PRAX_HI_MAX_BLOCK_BYTE_LENGTH = 1792;
inline constexpr u32 PRAX_HI_COMMAND_TIMEOUT = 500;  // ms
inline constexpr u8 PRAX_FW_CEM_CMD_DRIVER_INFO = 0xDD;
// Command lengths leave out the 4-byte header and the trailing padding. Here 5 covers `port_num`
// to `ver_maj`, and 4 + 5 = 9 is the span of the checksum.
inline constexpr u8 PRAX_FW_CEM_CMD_DRIVER_INFO_LEN = 5;
inline constexpr u8 PRAX_FW_CEM_CMD_RESERVED = 0;
inline constexpr u8 PRAX_FW_CEM_RESP_STATUS_SUCCESS = 1;
inline constexpr u8 PRAX_HOST_INTERFACE_READ_SHADOW_RAM_CMD = 0x31;
inline constexpr u8 PRAX_HOST_INTERFACE_WRITE_SHADOW_RAM_CMD = 0x33;
inline constexpr u8 PRAX_HOST_INTERFACE_SHADOW_RAM_FLASH_CMD = 0x36;
inline constexpr u8 PRAX_HOST_INTERFACE_READ_SHADOW_RAM_LEN = 6;
// Counts from the end of the header through the data word: 4 for the address, 2 for the length, 2
// for `pad2` and 2 for the data. The read command stops after the length, hence 6.
inline constexpr u8 PRAX_HOST_INTERFACE_WRITE_SHADOW_RAM_LEN = 10;
inline constexpr u8 PRAX_HOST_INTERFACE_CHECKSUM_DEFAULT = 0xFF;

// The first four bytes of every command and reply.
struct prax_hic_hdr {
    u8 cmd;
    u8 buf_len;
    // The same byte is reserved in a command and the status in a reply. When the reply lands in
    // the buffer of the command, `ret_status` means something only after the exchange has
    // finished.
    union {
        u8 cmd_resv;
        u8 ret_status;
    } cmd_or_resp;
    u8 checksum;
};
static_assert(sizeof(prax_hic_hdr) == 4);

// The driver-version command; its checksum covers the first 9 bytes.
struct prax_hic_drv_info {
    prax_hic_hdr hdr;
    u8 port_num;
    u8 ver_sub;
    u8 ver_build;
    u8 ver_min;
    u8 ver_maj;
    // Together with `pad2` fills the record to 12 bytes, a whole number of dwords. These bytes are
    // outside the checksum, so clear them rather than send leftover memory.
    u8 pad;
    u16 pad2;
};
static_assert(sizeof(prax_hic_drv_info) == 12);
static_assert(offsetof(prax_hic_drv_info, port_num) == 4 && offsetof(prax_hic_drv_info, ver_maj) == 8 &&
              offsetof(prax_hic_drv_info, pad2) == 10);

// The header of the shadow-RAM commands: the request keeps a 16-bit length, the reply the status in byte 2.
union prax_hic_hdr2 {
    struct {
        u8 cmd;
        // The length's byte order differs by direction: the request puts the high byte first, the
        // reply the low byte. A length of 0x0123 is sent as 0x01, 0x23, but in a reply byte 1 is
        // the low part and byte 2 holds the status along with the high part. Read each direction
        // through its own view.
        u8 buf_lenh;
        u8 buf_lenl;
        u8 checksum;
    } req;
    struct {
        u8 cmd;
        u8 buf_lenl;
        u8 buf_lenh_status;
        u8 checksum;
    } rsp;
};
static_assert(sizeof(prax_hic_hdr2) == 4);

// A shadow-RAM read or write: address and length big-endian, the written word as laid out in memory.
struct prax_hic_read_shadow_ram {
    prax_hic_hdr2 hdr;
    // Needs a byte swap on a little-endian host, as `length` does: address 0x00010002 must lie in
    // memory as 00 01 00 02. `data` must not be swapped, so converting the whole record in one go
    // would spoil the written word.
    u32 address;
    u16 length;
    // Keeps `data` at offset 12, and its two bytes are counted in the write command's length.
    u16 pad2;
    u16 data;
    u16 pad3;
};
typedef prax_hic_read_shadow_ram prax_hic_write_shadow_ram;
static_assert(sizeof(prax_hic_read_shadow_ram) == 16);
static_assert(offsetof(prax_hic_read_shadow_ram, address) == 4 && offsetof(prax_hic_read_shadow_ram, length) == 8 &&
              offsetof(prax_hic_read_shadow_ram, data) == 12 && offsetof(prax_hic_read_shadow_ram, pad3) == 14);

// The PHY token the SoC-a firmware holds: asked for (0) and given back (1) by port.
struct prax_hic_phy_token_req {
    prax_hic_hdr hdr;
    u8 port_number;
    u8 command_type;
    u16 pad;
};
static_assert(sizeof(prax_hic_phy_token_req) == 8);
static_assert(offsetof(prax_hic_phy_token_req, port_number) == 4 && offsetof(prax_hic_phy_token_req, pad) == 6);
inline constexpr u8 PRAX_FW_PHY_TOKEN_REQ_CMD = 0x0A;
inline constexpr u8 PRAX_FW_PHY_TOKEN_REQ_LEN = 2;
// Get and put go out under the same command code and differ only in `command_type`, so a record
// left cleared is a request for the token, not its return.
inline constexpr u8 PRAX_FW_PHY_TOKEN_GET = 0, PRAX_FW_PHY_TOKEN_PUT = 1;
// Success is 1, not 0, so a test for zero would take a granted token for a failure. A retry answer
// asks for another attempt later; the status list keeps busy and refused apart.
inline constexpr u8 PRAX_FW_PHY_TOKEN_OK = 1, PRAX_FW_PHY_TOKEN_RETRY = 0x80;

// An internal-PHY register through the SoC-a firmware: address and data big-endian.
#pragma pack(push, 1)
struct prax_hic_internal_phy_req {
    prax_hic_hdr hdr;
    u8 port_number;
    u8 command_type;
    u16 address;
    u16 rsv1;
    // Packing is what puts this field at offset 10; with normal alignment it would move to 12 and
    // the record would grow to 20 bytes. It is therefore misaligned for a u32, so use it through
    // the member or copy it rather than pass its address as an ordinary u32 pointer.
    u32 write_data;
    u16 pad;
};
#pragma pack(pop)
static_assert(sizeof(prax_hic_internal_phy_req) == 16);
static_assert(offsetof(prax_hic_internal_phy_req, address) == 6 && offsetof(prax_hic_internal_phy_req, rsv1) == 8 &&
              offsetof(prax_hic_internal_phy_req, write_data) == 10 && offsetof(prax_hic_internal_phy_req, pad) == 14);
// Needs no packing, because the data follows the 4-byte header on its natural boundary. The value
// arrives big-endian and has to be swapped on a little-endian host.
struct prax_hic_internal_phy_resp {
    prax_hic_hdr hdr;
    u32 read_data;
};
static_assert(sizeof(prax_hic_internal_phy_resp) == 8 && offsetof(prax_hic_internal_phy_resp, read_data) == 4);
inline constexpr u8 PRAX_FW_INT_PHY_REQ_CMD = 0x0B;
// 1 for the port, 1 for the type, 2 for the address, 2 reserved and 4 for the data, without the
// final pad. A read uses the same record and length although its data field carries nothing.
inline constexpr u8 PRAX_FW_INT_PHY_REQ_LEN = 10;
inline constexpr u8 PRAX_FW_INT_PHY_REQ_READ = 0, PRAX_FW_INT_PHY_REQ_WRITE = 1;

// The versions the NVM records: ETrack id, NVM, PHY firmware, device starter and option ROM.
struct prax_nvm_version {
    u32 etk_id;
    u8 nvm_major;
    u16 nvm_minor;
    u8 nvm_id;
    u8 phy_fw_maj;
    u16 phy_fw_min;
    u8 phy_fw_id;
    u8 devstart_major;
    u8 devstart_minor;
    u16 oem_specific;
    u8 phy_vend_maj;
    u8 phy_vend_min;
    // Check this before using the `or_` fields, whose zeros could otherwise pass for a real
    // version.
    BOOLEAN or_valid;
    u8 or_major;
    u16 or_build;
    u8 or_patch;
};

// The raw PBA words 0x15 and 0x16 and, for a PBA kept as text, its block (length word first).
struct prax_pba {
    u16 word[2];
    // A pointer to the text block, so copying the record copies the pointer and leaves both copies
    // on the same memory.
    u16 *pba_block;
};

// ---- statistics counters (prax_hw_stats) ------------------------------------------------------------------------
// The accumulated hardware statistics, 200 64-bit counters in this order (1600 bytes).
struct prax_hw_stats {
    // Because each member is a UINT64, the record can also be walked as a flat array; `mpc[0]`,
    // for example, is element 5. The size assertion does not notice a changed order, which such a
    // reader would depend on.
    UINT64 crcerrs, illerrc, errbc, mspdc, mpctotal, mpc[8], mlfc, mrfc, rlec, lxontxc, lxonrxc, lxofftxc, lxoffrxc;
    UINT64 pxontxc[8], pxonrxc[8], pxofftxc[8], pxoffrxc[8];
    UINT64 prc64, prc127, prc255, prc511, prc1023, prc1522, gprc, bprc, mprc, gptc, gorc, gotc, rnbc[8];
    UINT64 ruc, rfc, roc, rjc, mngprc, mngpdc, mngptc, tor, tpr, tpt;
    UINT64 ptc64, ptc127, ptc255, ptc511, ptc1023, ptc1522, mptc, bptc, xec;
    // These arrays hold 16 queues, indexes 0 to 15. Bound loops by that size and not by
    // `mac.max_rx_queues` or `mac.max_tx_queues`, which are set independently.
    UINT64 qprc[16], qptc[16], qbrc[16], qbtc[16], qprdc[16], pxon2offc[8];
    UINT64 fdirustat_add, fdirustat_remove, fdirfstat_fadd, fdirfstat_fremove, fdirmatch, fdirmiss;
    UINT64 fccrc, fclast, fcoerpdc, fcoeprc, fcoeptc, fcoedwrc, fcoedwtc, fcoe_noddp, fcoe_noddp_ext_buff;
    UINT64 ldpcec, pcrc8ec, b2ospc, b2ogprc, o2bgptc, o2bspc;
};
static_assert(sizeof(prax_hw_stats) == 1600);
// ---- end of statistics counters

// ---- flow director (prax_fdir.cpp) --------------------------------------------------------------------------------
// A flow of the flow director, and the mask of the fields it compares (all ones compares, zero ignores). The
// multi-byte fields hold network byte order as the caller fills them; `bkt_hash` is the perfect hash's output.
union prax_atr_input {
    // The fields are arranged to fill 14 dwords without gaps: the pool, flow type and VLAN are
    // dword 0, the two ports dword 12, and `flex_bytes` with `bkt_hash` dword 13. The hash's
    // output thus lies inside the stream, and code that takes dword 13 whole also picks up an
    // earlier result.
    struct {
        u8 vm_pool;
        u8 flow_type;
        u16 vlan_id;
        u32 dst_ip[4];
        u32 src_ip[4];
        u8 inner_mac[6];
        u16 tunnel_type;
        u32 tni_vni;
        u16 src_port;
        u16 dst_port;
        u16 flex_bytes;
        u16 bkt_hash;
    } formatted;
    u32 dword_stream[14];
};
static_assert(sizeof(prax_atr_input) == 56);
static_assert(offsetof(prax_atr_input, formatted.dst_ip) == 4 && offsetof(prax_atr_input, formatted.src_ip) == 20);
static_assert(offsetof(prax_atr_input, formatted.inner_mac) == 36 && offsetof(prax_atr_input, formatted.tunnel_type) == 42);
static_assert(offsetof(prax_atr_input, formatted.tni_vni) == 44 && offsetof(prax_atr_input, formatted.src_port) == 48);
static_assert(offsetof(prax_atr_input, formatted.dst_port) == 50 && offsetof(prax_atr_input, formatted.flex_bytes) == 52);
static_assert(offsetof(prax_atr_input, formatted.bkt_hash) == 54);

// One dword of the signature hash's input.
union prax_atr_hash_dword {
    struct {
        u8 vm_pool;
        u8 flow_type;
        u16 vlan_id;
    } formatted;
    u32 ip;
    struct {
        u16 src;
        u16 dst;
    } port;
    // Covers only the first two bytes of the dword. Clear `dword` before setting it, or the other
    // two bytes keep what an earlier view left there and change the hash.
    u16 flex_bytes;
    u32 dword;
};
static_assert(sizeof(prax_atr_hash_dword) == 4);
// ---- end of flow director
