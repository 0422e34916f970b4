// The 40 Gb shared code's register routines: receive-control access through the firmware, the filter control,
// the MDIO master and the PHY address table, the GPIO and external-PHY LEDs, the transmit pre-queue disable, the
// fixed register set-up; the self-tests of the shared code; and the partition start-up through the alternate RAM.
#pragma once

#include <array>
#include <cstddef>

#include "ostra_adminq_cmd.h"
#include "ostra_type.h"

// ---- Filter control ------------------------------------------------------------------------------------------------

enum ostra_hash_filter_size : UINT32 {
    OSTRA_HASH_FILTER_SIZE_1K = 0,
    OSTRA_HASH_FILTER_SIZE_2K = 1,
    OSTRA_HASH_FILTER_SIZE_4K = 2,
    OSTRA_HASH_FILTER_SIZE_8K = 3,
    OSTRA_HASH_FILTER_SIZE_16K = 4,
    OSTRA_HASH_FILTER_SIZE_32K = 5,
    OSTRA_HASH_FILTER_SIZE_64K = 6,
    OSTRA_HASH_FILTER_SIZE_128K = 7,
    OSTRA_HASH_FILTER_SIZE_256K = 8,
    OSTRA_HASH_FILTER_SIZE_512K = 9,
    OSTRA_HASH_FILTER_SIZE_1M = 10,
};
enum ostra_dma_cntx_size : UINT32 {
    OSTRA_DMA_CNTX_SIZE_512 = 0,
    OSTRA_DMA_CNTX_SIZE_1K = 1,
    OSTRA_DMA_CNTX_SIZE_2K = 2,
    OSTRA_DMA_CNTX_SIZE_4K = 3,
    OSTRA_DMA_CNTX_SIZE_8K = 4,
    OSTRA_DMA_CNTX_SIZE_16K = 5,
    OSTRA_DMA_CNTX_SIZE_32K = 6,
    OSTRA_DMA_CNTX_SIZE_64K = 7,
    OSTRA_DMA_CNTX_SIZE_128K = 8,
    OSTRA_DMA_CNTX_SIZE_256K = 9,
};
enum ostra_hash_lut_size : UINT32 { OSTRA_HASH_LUT_SIZE_128 = 0, OSTRA_HASH_LUT_SIZE_512 = 1 };

struct ostra_filter_control_settings {
    ostra_hash_filter_size pe_filt_num;
    ostra_dma_cntx_size pe_cntx_num;
    ostra_hash_filter_size fcoe_filt_num;
    ostra_dma_cntx_size fcoe_cntx_num;
    ostra_hash_lut_size hash_lut_size;
    BOOLEAN enable_fdir;
    BOOLEAN enable_ethtype;
    BOOLEAN enable_macvlan;
};

// ---- Switch configuration records -----------------------------------------------------------------------------------

struct ostra_aqc_switch_config_element_resp {
    UINT8 element_type;
    UINT8 revision;
    UINT16 seid;
    UINT16 uplink_seid;
    UINT16 downlink_seid;
    UINT8 reserved[3];
    UINT8 connection_type;
    UINT16 scheduler_id;
    UINT16 element_info;
};
static_assert(sizeof(ostra_aqc_switch_config_element_resp) == 16);
static_assert(offsetof(ostra_aqc_switch_config_element_resp, connection_type) == 11 &&
              offsetof(ostra_aqc_switch_config_element_resp, element_info) == 14);

struct ostra_aqc_get_switch_config_header_resp {
    UINT16 num_reported;
    UINT16 num_total;
    UINT8 reserved[12];
};
struct ostra_aqc_get_switch_config_resp {
    ostra_aqc_get_switch_config_header_resp header;
    ostra_aqc_switch_config_element_resp element[1];
};
static_assert(sizeof(ostra_aqc_get_switch_config_header_resp) == 16);
static_assert(offsetof(ostra_aqc_get_switch_config_resp, element) == 16);

struct ostra_aqc_switch_resource_alloc_element_resp {
    UINT8 resource_type;
    UINT8 reserved1;
    UINT16 guaranteed;
    UINT16 total;
    UINT16 used;
    UINT16 total_unalloced;
    UINT8 reserved2[6];
};
static_assert(sizeof(ostra_aqc_switch_resource_alloc_element_resp) == 16);
static_assert(offsetof(ostra_aqc_switch_resource_alloc_element_resp, total_unalloced) == 8);

// Switch element types the adapter reads.
inline constexpr UINT8 OSTRA_AQ_SW_ELEM_TYPE_MAC = 1, OSTRA_AQ_SW_ELEM_TYPE_PF = 2, OSTRA_AQ_SW_ELEM_TYPE_VEB = 17,
                       OSTRA_AQ_SW_ELEM_TYPE_VSI = 19;

#pragma pack(push, 1)
struct ostra_aqc_configure_partition_bw_data {
    UINT16 pf_valid_bits;  // bit n: function n present
    UINT8 min_bw[16];
    UINT8 max_bw[16];
};
#pragma pack(pop)
static_assert(sizeof(ostra_aqc_configure_partition_bw_data) == 34);

// ---- Registers ------------------------------------------------------------------------------------------------------

inline constexpr UINT32 OSTRA_GLHMC_FCOEFMAX = 0xC20D0;     // bits 15:0 the FCoE filter limit
inline constexpr UINT32 OSTRA_PFQF_CTL_0 = 0x1C0AC0;        // filter control
inline constexpr UINT32 OSTRA_GLGEN_MSCA = 0x8818C;         // + 4 x MDIO port: MDIO command
inline constexpr UINT32 OSTRA_GLGEN_MSRWD = 0x8819C;        // + 4 x MDIO port: MDIO data
inline constexpr UINT32 OSTRA_GLGEN_MDIO_I2C_SEL = 0x881C0; // + 4 x MDIO port: PHY address table
inline constexpr UINT32 OSTRA_GLGEN_GPIO_CTL = 0x88100;     // + 4 x pin
inline constexpr UINT32 OSTRA_GLGEN_CSR_DEBUG_C = 0x12A500; // bit 0: PXE mode cleared (FPGA parts)
inline constexpr UINT32 OSTRA_GLLAN_TXPRE_QDIS = 0xE6500;   // + 4 x (queue >> 7)
inline constexpr UINT32 OSTRA_GLGEN_CORE_RESET = 0xB8190;   // bit 0: core reset
inline constexpr UINT32 OSTRA_GLNVM_ULD = 0xB6008;          // bit 3: core reset done
inline constexpr UINT32 OSTRA_GLGEN_PCIFCNCNT = 0x1C0AB4;   // bits 4:0 physical functions
inline constexpr UINT32 OSTRA_PRTGEN_MFP_MODE = 0xBE4C0;    // bit 1: partition (Skiv10) mode

// ---- Receive control, filter control ---------------------------------------------------------------------------------

UINT32 ostra_read_rx_ctl(ostra_hw *hw, UINT32 reg_addr);
void ostra_write_rx_ctl(ostra_hw *hw, UINT32 reg_addr, UINT32 reg_val);
INT32 ostra_validate_filter_settings(ostra_hw *hw, ostra_filter_control_settings *settings);
INT32 ostra_set_filter_control(ostra_hw *hw, ostra_filter_control_settings *settings);

// ---- MDIO master, PHY address table ------------------------------------------------------------------------------------

UINT8 ostra_get_phy_address(ostra_hw *hw, UINT8 dev_num);
INT32 ostra_write_phy_register_clause22(ostra_hw *hw, UINT16 reg, UINT8 phy_addr, UINT16 value);
INT32 ostra_read_phy_register_clause22(ostra_hw *hw, UINT16 reg, UINT8 phy_addr, UINT16 *value);
INT32 ostra_write_phy_register_clause45(ostra_hw *hw, UINT8 page, UINT16 reg, UINT8 phy_addr, UINT16 value);
INT32 ostra_read_phy_register_clause45(ostra_hw *hw, UINT8 page, UINT16 reg, UINT8 phy_addr, UINT16 *value);

// ---- LEDs -----------------------------------------------------------------------------------------------------------

UINT32 ostra_led_is_mine(ostra_hw *hw, INT32 idx);
UINT32 ostra_led_get(ostra_hw *hw);
void ostra_led_set(ostra_hw *hw, UINT32 mode, BOOLEAN blink);
INT32 ostra_led_get_phy(ostra_hw *hw, UINT16 *led_addr, UINT16 *val);
INT32 ostra_led_set_phy(ostra_hw *hw, BOOLEAN on, UINT16 led_addr, UINT32 mode);
INT32 ostra_blink_phy_link_led(ostra_hw *hw, UINT32 time, UINT32 interval);

// ---- Set-up and small switches ----------------------------------------------------------------------------------------

void ostra_clear_pxe_mode(ostra_hw *hw);
void ostra_pre_tx_queue_cfg(ostra_hw *hw, UINT32 queue, BOOLEAN enable);
INT32 ostra_configure_hw(ostra_hw *hw);

// ---- Switch: the filter that prunes transmitted flow-control frames --------------------------------------------------

void ostra_add_filter_to_drop_tx_flow_control_frames(ostra_hw *hw, UINT16 seid);

// ---- Alternate RAM and the partition start-up ---------------------------------------------------------------------------

inline constexpr UINT32 OSTRA_MAX_PF_COUNT = 16;  // the alternate RAM holds 64 dwords for each of 16 functions
INT32 ostra_configure_alternate_structure(ostra_hw *hw, UINT32 pf_count);
INT32 ostra_init_mfp_altram(ostra_hw *hw, UINT32 mode);

// ---- Self-tests ----------------------------------------------------------------------------------------------------

struct ostra_diag_reg_test_info {
    UINT32 offset;    // first register
    UINT32 mask;      // bits under test
    UINT32 elements;  // number of registers
    UINT32 stride;    // bytes between them
};
// The register blocks the register test walks, ended by a record with offset 0. Constant: each run works on a
// copy whose counts it fills from the function's capabilities.
extern const ostra_diag_reg_test_info ostra_reg_list[];

INT32 ostra_diag_reg_test(ostra_hw *hw);
// Word 0's valid-bank bits and the software checksum; the caller holds the NVM lock.
INT32 ostra_diag_eeprom_test(ostra_hw *hw);
INT32 ostra_diag_fw_alive_test(ostra_hw *hw);
INT32 ostra_diag_set_loopback(ostra_hw *hw, ostra_lb_mode mode);

// ---- Receive packet-type decode table ----------------------------------------------------------------------------

// One row of the receive packet-type decode table: the packet type its index stands for, then the decode bytes
// (all 0, "not known", until the receive path fills them).
struct ostra_rx_ptype_decoded {
    UINT8 ptype;
    UINT8 decode[3];
};
static_assert(sizeof(ostra_rx_ptype_decoded) == 4);

inline constexpr UINT32 OSTRA_PTYPE_TABLE_SIZE = 256;
extern const std::array<ostra_rx_ptype_decoded, OSTRA_PTYPE_TABLE_SIZE> ostra_ptype_lookup;

// Logs the table's size and every row whose packet type is not its index (topic 0x40).
void ostra_internally_validate_ptype_table(ostra_hw *hw);
// The same check on any table of `rows` entries (the routine above runs it on `ostra_ptype_lookup`).
void ostra_validate_ptype_rows(ostra_hw *hw, const ostra_rx_ptype_decoded *table, UINT32 rows);
