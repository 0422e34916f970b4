// The quel shared code: the first 10 Gb family's hardware library beneath module 2's adapter layer (serial
// EEPROM with its 64-word shadow and checksum, MAC reset and initialisation, receive addresses, multicast and
// VLAN tables, flow control, MDIO to the optical transceiver, link, LED, counters and MAC loopback). It reaches
// the device only through the adapter handle in `back`.
#pragma once

#include <cstddef>

#include "vektypes.h"

typedef enum _quel_fc_type : UINT32 {
    quel_fc_none = 0,
    quel_fc_rx_pause = 1,
    quel_fc_tx_pause = 2,
    quel_fc_full = 3,
    quel_fc_default = 0xFF,
} quel_fc_type;
typedef enum _quel_bus_type : UINT32 { quel_bus_type_unknown = 0, quel_bus_type_pci = 1, quel_bus_type_pcix = 2 } quel_bus_type;
typedef enum _quel_bus_speed : UINT32 {
    quel_bus_speed_unknown = 0,
    quel_bus_speed_33 = 1,
    quel_bus_speed_66 = 2,
    quel_bus_speed_100 = 3,
    quel_bus_speed_133 = 4,
    quel_bus_speed_reserved = 5,
} quel_bus_speed;
typedef enum _quel_bus_width : UINT32 { quel_bus_width_unknown = 0, quel_bus_width_32 = 1, quel_bus_width_64 = 2 } quel_bus_width;
typedef enum _quel_mac_type : UINT32 { quel_mac_unknown = 0, quel_m301 = 1, quel_num_macs = 2 } quel_mac_type;
typedef enum _quel_phy_type : UINT32 {
    quel_phy_type_unknown = 0,
    quel_phy_type_r510 = 1,
    quel_phy_type_r520 = 2,
    quel_phy_type_s7300 = 3,
    quel_phy_type_s7400 = 4,
} quel_phy_type;
typedef enum _quel_lbm_type : UINT32 { quel_lbm_none = 0, quel_lbm_mac = 1, quel_lbm_count = 2, quel_lbm_invalid = 0xFF } quel_lbm_type;
typedef enum _quel_xpak_vendor : UINT32 { quel_xpak_vendor_velok = 0, quel_xpak_vendor_infineon = 1 } quel_xpak_vendor;
static_assert(quel_fc_full == 3 && quel_fc_default == 0xFF && quel_bus_speed_reserved == 5 && quel_bus_width_64 == 2);
static_assert(quel_num_macs == 2 && quel_phy_type_s7400 == 4 && quel_lbm_invalid == 0xFF && quel_lbm_count == 2);
static_assert(sizeof(quel_fc_type) == 4 && sizeof(quel_phy_type) == 4);

typedef struct _quel_fc {
    UINT32 high_water;
    UINT32 low_water;
    UINT16 pause_time;
    BOOLEAN send_xon;
    quel_fc_type type;
} quel_fc;
static_assert(sizeof(quel_fc) == 16 && offsetof(quel_fc, type) == 12);

typedef struct _quel_bus {
    quel_bus_speed speed;
    quel_bus_width width;
    quel_bus_type type;
} quel_bus;

inline constexpr UINT32 QUEL_EEPROM_WORDS = 64;
inline constexpr UINT16 QUEL_EEPROM_SUM = 0xBABA;
inline constexpr UINT32 QUEL_CHECKSUM_WORD = 63;

typedef struct _quel_hw {
    UINT8 *hw_addr;
    void *back;
    quel_fc fc;
    quel_bus bus;
    UINT32 phy_id;
    UINT32 phy_addr;
    quel_mac_type mac_type;
    quel_phy_type phy_type;
    UINT32 max_frame_size;
    UINT32 mc_filter_type;
    UINT32 num_mc_addrs;
    UINT8 curr_mac_addr[6];
    UINT32 num_tx_desc;
    UINT32 num_rx_desc;
    UINT32 rx_buffer_size;
    BOOLEAN link_up;
    BOOLEAN adapter_stopped;
    UINT16 device_id;
    UINT16 vendor_id;
    UINT8 revision_id;
    UINT16 subsystem_vendor_id;
    UINT16 subsystem_id;
    UINT32 bar0, bar1, bar2, bar3;
    UINT16 pci_cmd_word;
    UINT16 eeprom[QUEL_EEPROM_WORDS];
    unsigned long io_base;
    UINT32 lastLFC;
    UINT32 lastRFC;
} quel_hw;
static_assert(offsetof(quel_hw, fc) == 16 && offsetof(quel_hw, bus) == 32 && offsetof(quel_hw, phy_id) == 44);
static_assert(offsetof(quel_hw, curr_mac_addr) == 72 && offsetof(quel_hw, num_tx_desc) == 80);
static_assert(offsetof(quel_hw, link_up) == 92 && offsetof(quel_hw, device_id) == 94);
static_assert(offsetof(quel_hw, subsystem_vendor_id) == 100 && offsetof(quel_hw, bar0) == 104);
static_assert(offsetof(quel_hw, eeprom) == 122 && offsetof(quel_hw, io_base) == 256 && sizeof(quel_hw) == 272);

// The EEPROM image's fields, as word indexes (byte offset / 2).
enum : UINT32 {
    QUEL_EE_COMPATIBILITY = 3,
    QUEL_EE_PBA_LOW = 8,
    QUEL_EE_PBA_HIGH = 9,
    QUEL_EE_INIT_CTRL_1 = 10,
    QUEL_EE_SUBSYSTEM_ID = 11,
    QUEL_EE_SUBVENDOR_ID = 12,
    QUEL_EE_DEVICE_ID = 13,
    QUEL_EE_VENDOR_ID = 14,
    QUEL_EE_INIT_CTRL_2 = 15,
    QUEL_EE_SWDPINS = 32,
    QUEL_EE_POWER = 34,  // d3 power in the low byte, d0 power in the high byte
};

// Registers of the family (byte offsets in the register window).
enum : UINT32 {
    QUEL_CTRL0 = 0x00000,
    QUEL_CTRL1 = 0x00008,
    QUEL_STATUS = 0x00010,
    QUEL_EECTL = 0x00018,
    QUEL_MFS = 0x00020,
    QUEL_ICR = 0x00080,
    QUEL_ICS = 0x00088,
    QUEL_IMS = 0x00090,
    QUEL_IMC = 0x00098,
    QUEL_RCTL = 0x00100,
    QUEL_FCRTL = 0x00108,
    QUEL_FCRTH = 0x00110,
    QUEL_RDBAL = 0x00118,
    QUEL_RDBAH = 0x0011C,
    QUEL_RDLEN = 0x00120,
    QUEL_RDH = 0x00128,
    QUEL_RDT = 0x00130,
    QUEL_RAL0 = 0x00180,
    QUEL_MTA = 0x00200,
    QUEL_VFTA = 0x00400,
    QUEL_TCTL = 0x00600,
    QUEL_TDBAL = 0x00608,
    QUEL_TDBAH = 0x0060C,
    QUEL_TDLEN = 0x00610,
    QUEL_TDH = 0x00618,
    QUEL_TDT = 0x00620,
    QUEL_PAP = 0x00640,
    QUEL_XPCSS = 0x00720,
    QUEL_MDIRW = 0x00758,
    QUEL_MDIO_DATA = 0x00760,
    QUEL_LFC = 0x02190,
    QUEL_RFC = 0x02188,
    QUEL_MACLB = 0x04050,
};
inline constexpr UINT32 QUEL_CTRL0_LINK_RESET = 0x8, QUEL_CTRL0_MAC_LOOPBACK = 0x20, QUEL_CTRL0_LED_OFF = 0x40000,
                        QUEL_CTRL0_RX_PAUSE = 0x08000000, QUEL_CTRL0_TX_PAUSE = 0x10000000,
                        QUEL_CTRL0_FC_NONE = 0x80, QUEL_CTRL0_GLOBAL_RESET = 0x07F40000;
inline constexpr UINT32 QUEL_CTRL1_EE_RESET = 0x2000;
inline constexpr UINT32 QUEL_STATUS_LINK_UP = 0x2, QUEL_XPCSS_ALIGNED = 0x1000;
inline constexpr UINT32 QUEL_EECTL_SK = 0x1, QUEL_EECTL_CS = 0x2, QUEL_EECTL_DI = 0x4, QUEL_EECTL_DO = 0x8;
inline constexpr UINT32 QUEL_RAR_ENTRIES = 3, QUEL_MTA_REGS = 128, QUEL_VFTA_REGS = 128;

// ---- EEPROM (quel_eeprom.cpp) ------------------------------------------------------------------------------
UINT16 quel_read_eeprom(quel_hw *hw, UINT16 offset);
// Writes one word and invalidates the shadow. TRUE when the part reported ready after its write cycle (the
// caller reads the word back to see it took).
BOOLEAN quel_write_eeprom(quel_hw *hw, UINT16 offset, UINT16 data);
BOOLEAN quel_get_eeprom_data(quel_hw *hw);
BOOLEAN quel_check_and_get_eeprom_data(quel_hw *hw);
BOOLEAN quel_validate_eeprom_checksum(quel_hw *hw);
// Writes word 63; the write's result as quel_write_eeprom.
BOOLEAN quel_update_eeprom_checksum(quel_hw *hw);
UINT16 quel_get_eeprom_word(quel_hw *hw, UINT16 index);
UINT16 quel_get_ee_compatibility(quel_hw *hw);
UINT32 quel_get_ee_pba_number(quel_hw *hw);
UINT16 quel_get_ee_init_ctrl_reg_1(quel_hw *hw);
UINT16 quel_get_ee_subsystem_id(quel_hw *hw);
UINT16 quel_get_ee_subvendor_id(quel_hw *hw);
UINT16 quel_get_ee_device_id(quel_hw *hw);
UINT16 quel_get_ee_vendor_id(quel_hw *hw);
UINT16 quel_get_ee_init_ctrl_reg_2(quel_hw *hw);
UINT16 quel_get_ee_swdpins_reg(quel_hw *hw);
UINT8 quel_get_ee_d3_power(quel_hw *hw);
UINT8 quel_get_ee_d0_power(quel_hw *hw);
// Copies the permanent address; FALSE (output untouched) when the shadow cannot be made valid.
BOOLEAN quel_get_ee_mac_addr(quel_hw *hw, UINT8 *mac_addr);
// Line steps.
void quel_setup_eeprom(quel_hw *hw);
void quel_standby_eeprom(quel_hw *hw);
void quel_raise_clock(quel_hw *hw, UINT32 *eecd);
void quel_lower_clock(quel_hw *hw, UINT32 *eecd);
void quel_shift_out_bits(quel_hw *hw, UINT16 data, UINT16 count);

// ---- MAC and transceiver (quel_mac.cpp) --------------------------------------------------------------------
BOOLEAN quel_init_hw(quel_hw *hw);
UINT32 quel_mac_reset(quel_hw *hw);
BOOLEAN quel_adapter_stop(quel_hw *hw);
void quel_identify_phy(quel_hw *hw);
quel_phy_type quel_identify_xpak_vendor(quel_hw *hw);
void quel_init_rx_addrs(quel_hw *hw);
void quel_rar_set(quel_hw *hw, const UINT8 *addr, UINT32 index);
void quel_mc_addr_list_update(quel_hw *hw, const UINT8 *mc_addr_list, UINT32 mc_addr_count, UINT32 pad);
UINT32 quel_hash_mc_addr(quel_hw *hw, const UINT8 *mc_addr);
void quel_clear_vfta(quel_hw *hw);
void quel_write_vfta(quel_hw *hw, UINT32 offset, UINT32 value);
BOOLEAN quel_setup_fc(quel_hw *hw);
void quel_check_for_link(quel_hw *hw);
BOOLEAN quel_link_reset(quel_hw *hw);
BOOLEAN quel_check_for_bad_link(quel_hw *hw);
UINT16 quel_read_phy_reg(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type);
void quel_write_phy_reg(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 data);
// The same MDIO cycles, FALSE when a cycle never completed (nothing is then stored in *data).
BOOLEAN quel_mdio_read(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 *data);
BOOLEAN quel_mdio_write(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 data);
void quel_led_on(quel_hw *hw);
void quel_led_off(quel_hw *hw);
void quel_clear_hw_cntrs(quel_hw *hw);
// Reads every counter once (they clear on read), whatever adapter_stopped says.
void quel_read_all_cntrs(quel_hw *hw);
BOOLEAN quel_set_loopback_mode(quel_hw *hw, quel_lbm_type mode);
BOOLEAN quel_set_mac_loopback(quel_hw *hw);
BOOLEAN mac_addr_valid(const UINT8 *mac_addr);

// The transceiver role of a device id of the family (a column of module 2's device table).
typedef enum _QUEL_DEVICE_ROLE : UINT32 {
    QUEL_ROLE_XPAK = 0,
    QUEL_ROLE_R520 = 1,
    QUEL_ROLE_S7400 = 2,
    QUEL_ROLE_OTHER = 3,
} QUEL_DEVICE_ROLE;
QUEL_DEVICE_ROLE quel_device_role(UINT16 device_id);

// Register access of the shared code: reads through _VekReadMacReg, writes through VekWriteMacRegister32.
UINT32 quel_read_reg(quel_hw *hw, UINT32 offset);
void quel_write_reg(quel_hw *hw, UINT32 offset, UINT32 value);
