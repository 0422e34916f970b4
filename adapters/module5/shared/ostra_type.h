// The 40 Gb family's shared-code types: status codes, MAC types, the hardware record `ostra_hw` and its
// sub-records. The admin-queue records live in ostra_adminq.h, which this header includes because the
// hardware record holds the queue.
#pragma once

#include <cstddef>

#include "ostra_adminq.h"
#include "ostra_devids.h"
#include "vektypes.h"

// ---- Status codes ----------------------------------------------------------------------------------------

enum ostra_status_code : INT32 {
#define OSTRA_STATUS(name, value) name = (value),
#include "ostra_status.def"
#undef OSTRA_STATUS
};
static_assert(OSTRA_ERR_PARAM == -5 && OSTRA_ERR_NO_MEMORY == -18 && OSTRA_ERR_INVALID_SIZE == -26);
static_assert(OSTRA_ERR_QUEUE_EMPTY == -32 && OSTRA_ERR_TIMEOUT == -37 && OSTRA_ERR_ADMIN_QUEUE_ERROR == -53);
static_assert(OSTRA_ERR_ADMIN_QUEUE_TIMEOUT == -54 && OSTRA_ERR_ADMIN_QUEUE_FULL == -56);
static_assert(OSTRA_ERR_ADMIN_QUEUE_NO_WORK == -57 && OSTRA_ERR_NVM_BLANK_MODE == -59);
static_assert(OSTRA_ERR_NOT_IMPLEMENTED == -60 && OSTRA_ERR_NOT_READY == -63 && OSTRA_ERR_FIRMWARE_API_VERSION == -65);

// The name of a status code ("OSTRA_ERR_PARAM"), or "unknown status".
const char *ostra_stat_str(ostra_status_code status);

// ---- MAC types ---------------------------------------------------------------------------------------------

enum ostra_mac_type : UINT32 {
    OSTRA_MAC_UNKNOWN = 0,
    OSTRA_MAC_M501 = 1,
    OSTRA_MAC_M502 = 2,
    OSTRA_MAC_VF = 3,
    OSTRA_MAC_M503 = 4,
    OSTRA_MAC_M503_VF = 5,
    OSTRA_MAC_GENERIC = 6,
};

enum ostra_media_type : UINT32 {
    OSTRA_MEDIA_TYPE_UNKNOWN = 0,
    OSTRA_MEDIA_TYPE_FIBER = 1,
    OSTRA_MEDIA_TYPE_BASET = 2,
    OSTRA_MEDIA_TYPE_BACKPLANE = 3,
    OSTRA_MEDIA_TYPE_CX4 = 4,
    OSTRA_MEDIA_TYPE_DA = 5,
    OSTRA_MEDIA_TYPE_VIRTUAL = 6,
};

enum ostra_fc_mode : UINT32 {
    OSTRA_FC_NONE = 0,
    OSTRA_FC_RX_PAUSE = 1,
    OSTRA_FC_TX_PAUSE = 2,
    OSTRA_FC_FULL = 3,
    OSTRA_FC_PFC = 4,
    OSTRA_FC_DEFAULT = 5,
};

// The firmware's PHY types (bit n of a PHY-abilities `phy_type` word is type n).
enum ostra_aq_phy_type : UINT32 {
    OSTRA_PHY_TYPE_SGMII = 0,
    OSTRA_PHY_TYPE_1000BASE_KX = 1,
    OSTRA_PHY_TYPE_10GBASE_KX4 = 2,
    OSTRA_PHY_TYPE_10GBASE_KR = 3,
    OSTRA_PHY_TYPE_40GBASE_KR4 = 4,
    OSTRA_PHY_TYPE_XAUI = 5,
    OSTRA_PHY_TYPE_XFI = 6,
    OSTRA_PHY_TYPE_SFI = 7,
    OSTRA_PHY_TYPE_XLAUI = 8,
    OSTRA_PHY_TYPE_XLPPI = 9,
    OSTRA_PHY_TYPE_40GBASE_CR4_CU = 10,
    OSTRA_PHY_TYPE_10GBASE_CR1_CU = 11,
    OSTRA_PHY_TYPE_10GBASE_AOC = 12,
    OSTRA_PHY_TYPE_40GBASE_AOC = 13,
    OSTRA_PHY_TYPE_100BASE_TX = 17,
    OSTRA_PHY_TYPE_1000BASE_T = 18,
    OSTRA_PHY_TYPE_10GBASE_T = 19,
    OSTRA_PHY_TYPE_10GBASE_SR = 20,
    OSTRA_PHY_TYPE_10GBASE_LR = 21,
    OSTRA_PHY_TYPE_10GBASE_SFPP_CU = 22,
    OSTRA_PHY_TYPE_10GBASE_CR1 = 23,
    OSTRA_PHY_TYPE_40GBASE_CR4 = 24,
    OSTRA_PHY_TYPE_40GBASE_SR4 = 25,
    OSTRA_PHY_TYPE_40GBASE_LR4 = 26,
    OSTRA_PHY_TYPE_1000BASE_SX = 27,
    OSTRA_PHY_TYPE_1000BASE_LX = 28,
    OSTRA_PHY_TYPE_1000BASE_T_OPTICAL = 29,
    OSTRA_PHY_TYPE_20GBASE_KR2 = 30,
    OSTRA_PHY_TYPE_25GBASE_KR = 31,
    OSTRA_PHY_TYPE_25GBASE_CR = 32,
    OSTRA_PHY_TYPE_25GBASE_SR = 33,
    OSTRA_PHY_TYPE_25GBASE_LR = 34,
    OSTRA_PHY_TYPE_MAX = 35,
};
enum ostra_aq_link_speed : UINT32 {
    OSTRA_LINK_SPEED_UNKNOWN = 0,
    OSTRA_LINK_SPEED_100MB = 2,
    OSTRA_LINK_SPEED_1GB = 4,
    OSTRA_LINK_SPEED_10GB = 8,
    OSTRA_LINK_SPEED_40GB = 16,
    OSTRA_LINK_SPEED_20GB = 32,
    OSTRA_LINK_SPEED_25GB = 64,
};

enum ostra_bus_speed : UINT32 { ostra_bus_speed_unknown = 0 };
enum ostra_bus_width : UINT32 { ostra_bus_width_unknown = 0 };
enum ostra_bus_type : UINT32 { ostra_bus_type_unknown = 0, ostra_bus_type_pci_express = 3 };

enum ostra_nvmupd_state : UINT32 {
    OSTRA_NVMUPD_STATE_INIT = 0,
    OSTRA_NVMUPD_STATE_READING = 1,
    OSTRA_NVMUPD_STATE_WRITING = 2,
    OSTRA_NVMUPD_STATE_INIT_WAIT = 3,
    OSTRA_NVMUPD_STATE_WRITE_WAIT = 4,
};

enum ostra_acpi_programming_method : UINT32 {
    OSTRA_ACPI_PROGRAMMING_METHOD_HW_KPW = 0,
    OSTRA_ACPI_PROGRAMMING_METHOD_AQC_TDN = 1,
};

// ---- Sub-records of the hardware record -----------------------------------------------------------------------

struct ostra_link_status {
    ostra_aq_phy_type phy_type;
    ostra_aq_link_speed link_speed;
    UINT8 link_info;
    UINT8 an_info;
    UINT8 ext_info;
    UINT8 loopback;
    BOOLEAN lse_enable;
    UINT16 max_frame_size;
    BOOLEAN crc_enable;
    UINT8 pacing;
    UINT8 requested_speeds;
    UINT8 module_type[3];
};

struct ostra_phy_info {
    ostra_link_status link_info;
    ostra_link_status link_info_old;
    BOOLEAN get_link_info;  // TRUE: the link status must be read again
    ostra_media_type media_type;
    UINT64 phy_types;
};

inline constexpr UINT32 OSTRA_ETH_LENGTH_OF_ADDRESS = 6;

struct ostra_mac_info {
    ostra_mac_type type;
    UINT8 addr[OSTRA_ETH_LENGTH_OF_ADDRESS];
    UINT8 perm_addr[OSTRA_ETH_LENGTH_OF_ADDRESS];
    UINT8 san_addr[OSTRA_ETH_LENGTH_OF_ADDRESS];
    UINT8 port_addr[OSTRA_ETH_LENGTH_OF_ADDRESS];
    UINT16 max_fcoeq;
    BOOLEAN is_fpga;
};

struct ostra_bus_info {
    ostra_bus_speed speed;
    ostra_bus_width width;
    ostra_bus_type type;
    UINT16 func;
    UINT16 device;
    UINT16 lan_id;
};

// The shadow RAM (the NVM as the controller presents it) and the firmware's NVM lock.
struct ostra_nvm_info {
    UINT64 hw_semaphore_timeout;  // global-timer instant (µs) at which a held NVM lock lapses; 0 when none
    UINT32 timeout;               // NVM lock budget in ms
    UINT32 sr_size;               // shadow-RAM size in words (up to 65,536: held in 32 bits)
    BOOLEAN blank_nvm_mode;       // no valid NVM
    UINT16 version;               // filled by the admin-queue bring-up
    UINT32 eetrack;
    UINT32 oem_ver;
};

struct ostra_fc_info {
    ostra_fc_mode current_mode;
    ostra_fc_mode requested_mode;
};

inline constexpr UINT32 OSTRA_HW_CAP_MAX_GPIO = 30;

struct ostra_hw_capabilities {
    UINT32 switch_mode;
    UINT32 management_mode;
    UINT32 npar_enable;
    UINT32 os2bmc;
    UINT32 valid_functions;
    BOOLEAN sr_iov_1_1;
    BOOLEAN vmdq;
    BOOLEAN evb_802_1_qbg;
    BOOLEAN evb_802_1_qbh;
    BOOLEAN dcb;
    BOOLEAN fcoe;
    BOOLEAN iscsi;
    BOOLEAN skiv10_enable;
    BOOLEAN skiv10_capable;
    UINT32 skiv10_mode;
    UINT32 skiv10_status;
    BOOLEAN sec_rev_disabled;
    BOOLEAN update_disabled;
    BOOLEAN mgmt_cem;
    BOOLEAN ieee_1588;
    BOOLEAN iwarp;
    BOOLEAN fd;
    UINT32 fd_filters_guaranteed;
    UINT32 fd_filters_best_effort;
    BOOLEAN rss;
    UINT32 rss_table_size;
    UINT32 rss_table_entry_width;
    BOOLEAN led[OSTRA_HW_CAP_MAX_GPIO];
    BOOLEAN sdp[OSTRA_HW_CAP_MAX_GPIO];
    UINT32 nvm_image_type;
    UINT32 num_flow_director_filters;
    UINT32 num_vfs;
    UINT32 vf_base_id;
    UINT32 num_vsis;
    UINT32 num_rx_qp;
    UINT32 num_tx_qp;
    UINT32 base_queue;
    UINT32 num_msix_vectors;
    UINT32 num_msix_vectors_vf;
    UINT32 led_pin_num;
    UINT32 sdp_pin_num;
    UINT32 mdio_port_num;
    UINT32 mdio_port_mode;
    UINT8 rx_buf_chain_len;
    UINT32 enabled_tcmap;
    UINT32 maxtc;
    UINT64 wr_csr_prot;
    BOOLEAN apm_wol_support;
    ostra_acpi_programming_method acpi_prog_method;
    BOOLEAN proxy_support;
};

// The host memory cache's state (ostra_hmc.h holds the records it points to). 72 bytes on an 8-byte boundary
// (offset 1024 of the hardware record): the records that hold the hardware record keep their size.
struct ostra_hmc_obj_info;
struct ostra_hmc_sd_entry;

struct ostra_hmc_sd_table {
    ostra_virt_mem addr;              // the allocation holding the entry array
    UINT32 sd_cnt;                    // segments of the space
    UINT32 ref_cnt;                   // valid segments
    ostra_hmc_sd_entry *sd_entry;     // the entry array
};
static_assert(sizeof(ostra_hmc_sd_table) == 32);

struct alignas(8) ostra_hmc_info {
    UINT32 signature;                 // OSTRA_HMC_INFO_SIGNATURE once sized
    UINT8 hmc_fn_id;                  // function whose registers are programmed
    UINT16 first_sd_index;
    ostra_hmc_obj_info *hmc_obj;      // OSTRA_HMC_LAN_MAX objects
    ostra_virt_mem hmc_obj_virt_mem;  // the allocation holding them
    ostra_hmc_sd_table sd_table;
    UINT8 reserved[8];
};
static_assert(sizeof(ostra_hmc_info) == 72 && alignof(ostra_hmc_info) == 8);
static_assert(offsetof(ostra_hmc_info, hmc_obj) == 8 && offsetof(ostra_hmc_info, sd_table) == 32);

// ---- DCB configuration ------------------------------------------------------------------------------------------

inline constexpr UINT32 OSTRA_MAX_TRAFFIC_CLASS = 8;
inline constexpr UINT32 OSTRA_MAX_USER_PRIORITY = 8;
inline constexpr UINT32 OSTRA_DCBX_MAX_APPS = 32;

// Enhanced transmission selection: a configuration, and the recommendation sent to the peer, in the same form.
struct ostra_dcb_ets_config {
    UINT8 willing;
    UINT8 cbs;     // credit-based shaper supported
    UINT8 maxtcs;  // traffic classes supported
    UINT8 prioritytable[OSTRA_MAX_USER_PRIORITY];  // user priority -> traffic class
    UINT8 tcbwtable[OSTRA_MAX_TRAFFIC_CLASS];      // bandwidth share of each traffic class, in percent
    UINT8 tsatable[OSTRA_MAX_TRAFFIC_CLASS];       // transmission selection algorithm of each traffic class
};
static_assert(sizeof(ostra_dcb_ets_config) == 27 && offsetof(ostra_dcb_ets_config, prioritytable) == 3);
static_assert(offsetof(ostra_dcb_ets_config, tcbwtable) == 11 && offsetof(ostra_dcb_ets_config, tsatable) == 19);

// Priority flow control.
struct ostra_dcb_pfc_config {
    UINT8 willing;
    UINT8 mbc;        // MACsec bypass capability
    UINT8 pfccap;     // traffic classes that can have PFC at once
    UINT8 pfcenable;  // bit n: PFC on for user priority n
};
static_assert(sizeof(ostra_dcb_pfc_config) == 4);

// One application-priority entry: frames of the protocol go out with the priority.
struct ostra_dcb_app_priority_table {
    UINT8 priority;
    UINT8 selector;    // what `protocolid` names: an EtherType, a TCP/SCTP port, a UDP/DCCP port, ...
    UINT16 protocolid;
};
static_assert(sizeof(ostra_dcb_app_priority_table) == 4);

// A DCB configuration (the adapter keeps the local, the remote and the desired one).
struct ostra_dcbx_config {
    UINT8 dcbx_mode;
    UINT8 app_mode;
    UINT16 numapps;     // entries of `app` in use
    UINT32 tlv_status;  // status bits of the TLVs received
    ostra_dcb_ets_config etscfg;
    ostra_dcb_ets_config etsrec;
    ostra_dcb_pfc_config pfc;
    ostra_dcb_app_priority_table app[OSTRA_DCBX_MAX_APPS];
};
static_assert(sizeof(ostra_dcbx_config) == 196 && offsetof(ostra_dcbx_config, tlv_status) == 4);
static_assert(offsetof(ostra_dcbx_config, etscfg) == 8 && offsetof(ostra_dcbx_config, etsrec) == 35);
static_assert(offsetof(ostra_dcbx_config, pfc) == 62 && offsetof(ostra_dcbx_config, app) == 66);

// ---- The hardware record ------------------------------------------------------------------------------------

struct ostra_hw {
    UINT8 *hw_addr;  // the mapped register space (NULL in configuration-space access mode)
    void *back;      // the adapter handle: every register access, allocation and delay goes through it
    ostra_phy_info phy;
    ostra_mac_info mac;
    ostra_bus_info bus;
    ostra_nvm_info nvm;
    ostra_fc_info fc;
    UINT16 device_id;
    UINT16 vendor_id;
    UINT16 subsystem_device_id;
    UINT16 subsystem_vendor_id;
    UINT8 revision_id;
    UINT8 port;
    BOOLEAN adapter_stopped;
    ostra_hw_capabilities dev_caps;
    ostra_hw_capabilities func_caps;
    UINT16 fdir_shared_filter_count;
    UINT8 pf_id;
    UINT16 main_vsi_seid;
    UINT16 partition_id;
    UINT16 num_partitions;
    UINT16 num_ports;
    UINT16 numa_node;
    ostra_adminq_info aq;
    BOOLEAN aq_dbg_ena;    // TRUE: the admin queue runs on the tools register set
    BOOLEAN xj_force_init;  // TRUE: a firmware API major version above 1 is accepted
    ostra_nvmupd_state nvmupd_state;
    ostra_aq_desc nvm_wb_desc;
    ostra_virt_mem nvm_buff;
    BOOLEAN nvm_release_on_done;
    UINT16 nvm_wait_opcode;
    ostra_hmc_info hmc;
    UINT16 dcbx_status;
    ostra_dcbx_config local_dcbx_config;
    ostra_dcbx_config remote_dcbx_config;
    ostra_dcbx_config desired_dcbx_config;
    UINT16 num_wol_proxy_filters;
    UINT16 wol_proxy_vsi_seid;
    UINT64 flags;  // bit 0: the shadow RAM is read through the admin queue
    UINT32 debug_mask;
};
// The records that hold the hardware record keep their size: the DCB configurations took room of the host
// memory cache's reserve.
static_assert(sizeof(ostra_hw) == 1712 && offsetof(ostra_hw, hmc) == 1024 && offsetof(ostra_hw, dcbx_status) == 1096);
static_assert(offsetof(ostra_hw, local_dcbx_config) == 1100 && offsetof(ostra_hw, remote_dcbx_config) == 1296);
static_assert(offsetof(ostra_hw, desired_dcbx_config) == 1492 && offsetof(ostra_hw, num_wol_proxy_filters) == 1688);
static_assert(offsetof(ostra_hw, flags) == 1696 && offsetof(ostra_hw, debug_mask) == 1704);

inline constexpr UINT64 OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE = 0x1;

// ---- Shared-code bring-up --------------------------------------------------------------------------------------

INT32 ostra_set_mac_type(ostra_hw *hw);
INT32 ostra_init_shared_code(ostra_hw *hw);
INT32 ostra_pf_reset(ostra_hw *hw);
void ostra_clear_hw(ostra_hw *hw);
// Sends one capability list (device 0x000B or function 0x000A) and stores what it answered; `*data_size`
// receives the size the firmware wrote back, whatever the outcome.
INT32 ostra_aq_discover_capabilities(ostra_hw *hw, void *buff, UINT16 buff_size, UINT16 *data_size,
                                     UINT16 list_type_opc, struct ostra_asq_cmd_details *details);
void ostra_parse_discover_capabilities(ostra_hw *hw, void *buff, UINT32 cap_count, UINT16 list_type_opc);

// ---- Registers the shared code names --------------------------------------------------------------------------

inline constexpr UINT32 OSTRA_GLNVM_GENS = 0xB6100;    // bits 7:5 shadow-RAM size exponent
inline constexpr UINT32 OSTRA_GLNVM_FLA = 0xB6108;     // bit 6: a valid NVM is present
inline constexpr UINT32 OSTRA_GLNVM_SRCTL = 0xB6110;   // shadow-RAM control
inline constexpr UINT32 OSTRA_GLNVM_SRDATA = 0xB6114;  // shadow-RAM data
inline constexpr UINT32 OSTRA_GLVFGEN_TIMER = 0x881BC;  // free-running microseconds

inline constexpr UINT32 OSTRA_GLNVM_GENS_SR_SIZE_SHIFT = 5, OSTRA_GLNVM_GENS_SR_SIZE_MASK = 0x7u << 5;
inline constexpr UINT32 OSTRA_GLNVM_FLA_LOCKED = 0x40;
inline constexpr UINT32 OSTRA_GLNVM_SRCTL_DONE = 0x80000000u, OSTRA_GLNVM_SRCTL_START = 0x40000000u;
inline constexpr UINT32 OSTRA_GLNVM_SRCTL_WRITE = 0x20000000u, OSTRA_GLNVM_SRCTL_ADDR_SHIFT = 14;
inline constexpr UINT32 OSTRA_GLNVM_SRCTL_ADDR_MASK = 0x7FFFu << 14;
inline constexpr UINT32 OSTRA_GLNVM_SRDATA_RDDATA_SHIFT = 16;

// Shadow-RAM words the admin-queue bring-up reads.
inline constexpr UINT16 OSTRA_SR_NVM_OEM_VERSION_PTR = 0x17;
inline constexpr UINT16 OSTRA_SR_NVM_DEV_STARTER_VERSION = 0x18;
inline constexpr UINT16 OSTRA_SR_NVM_EETRACK_LO = 0x2D;
inline constexpr UINT16 OSTRA_SR_NVM_EETRACK_HI = 0x2E;
inline constexpr UINT16 OSTRA_NVM_OEM_VER_OFF = 0x83;

// The shadow RAM's layout words and the checksum rule.
inline constexpr UINT32 OSTRA_SR_SECTOR_SIZE_IN_WORDS = 2048;  // one 4 KB sector
inline constexpr UINT16 OSTRA_SR_VPD_PTR = 0x2F;
inline constexpr UINT16 OSTRA_SR_PCIE_ALT_AUTO_LOAD_PTR = 0x3E;
inline constexpr UINT16 OSTRA_SR_SW_CHECKSUM_WORD = 0x3F;
inline constexpr UINT32 OSTRA_SR_MODULE_WORDS = 512;  // the VPD and PCIe ALT modules the checksum skips
inline constexpr UINT16 OSTRA_SR_SW_CHECKSUM_BASE = 0xBABA;
inline constexpr UINT16 OSTRA_SR_PBA_FLAGS = 0x15, OSTRA_SR_PBA_BLOCK_PTR = 0x16;

inline constexpr UINT32 OSTRA_NVM_RESOURCE_ID = 1;
inline constexpr UINT32 OSTRA_RESOURCE_READ = 1, OSTRA_RESOURCE_WRITE = 2;

// The statistics the hardware counts for a port or a VSI (the order is the reported record's).
struct ostra_eth_stats {
    UINT64 rx_bytes, rx_unicast, rx_multicast, rx_broadcast, rx_discards, rx_unknown_protocol;
    UINT64 tx_bytes, tx_unicast, tx_multicast, tx_broadcast, tx_discards, tx_errors;
};
static_assert(sizeof(ostra_eth_stats) == 96);
struct ostra_hw_port_stats {
    ostra_eth_stats eth;
    UINT64 tx_dropped_link_down, crc_errors, illegal_bytes, error_bytes, mac_local_faults, mac_remote_faults,
        rx_length_errors, link_xon_rx, link_xoff_rx;
    UINT64 priority_xon_rx[8], priority_xoff_rx[8];
    UINT64 link_xon_tx, link_xoff_tx;
    UINT64 priority_xon_tx[8], priority_xoff_tx[8], priority_xon_2_xoff[8];
    UINT64 rx_size_64, rx_size_127, rx_size_255, rx_size_511, rx_size_1023, rx_size_1522, rx_size_big;
    UINT64 rx_undersize, rx_fragments, rx_oversize, rx_jabber;
    UINT64 tx_size_64, tx_size_127, tx_size_255, tx_size_511, tx_size_1023, tx_size_1522, tx_size_big;
    UINT64 mac_short_packet_dropped, checksum_error, fd_atr_match, fd_sb_match, fd_atr_tunnel_match;
    UINT32 fd_atr_status, fd_sb_status, tx_lpi_status, rx_lpi_status;
    UINT64 tx_lpi_count, rx_lpi_count;
};
static_assert(sizeof(ostra_hw_port_stats) == 720);
