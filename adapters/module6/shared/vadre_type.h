// The switch-host-interface family's shared code: the hardware record, its operations tables, the mailbox
// record and the TLV message tables. Register numbers are dword indexes (bit 31: the global register space).
#pragma once

#include <cstddef>

#include "vektypes.h"

// ---- Status values ------------------------------------------------------------------------------------------
inline constexpr INT32 VADRE_SUCCESS = 0;
// Failures are negative, so callers can test for `err < 0`.
inline constexpr INT32 VADRE_ERR_DEVICE_NOT_SUPPORTED = -1;
inline constexpr INT32 VADRE_ERR_PARAM = -2;
inline constexpr INT32 VADRE_ERR_NO_RESOURCES = -3;
inline constexpr INT32 VADRE_ERR_REQUESTS_PENDING = -4;
inline constexpr INT32 VADRE_ERR_RESET_REQUESTED = -5;
inline constexpr INT32 VADRE_ERR_DMA_PENDING = -6;
inline constexpr INT32 VADRE_ERR_RESET_FAILED = -7;
inline constexpr INT32 VADRE_ERR_INVALID_MAC_ADDR = -8;
inline constexpr INT32 VADRE_ERR_INVALID_VALUE = -9;
// Positive, unlike the failures, so a test for `err < 0` lets it through. The TLV parser relies on
// this to go on after an unknown attribute.
inline constexpr INT32 VADRE_NOT_IMPLEMENTED = 0x7FFFFFFF;
// Mailbox status values.
inline constexpr INT32 VADRE_MBX_ERR_CRC = -497;
inline constexpr INT32 VADRE_MBX_ERR_RSVD0 = -498;
inline constexpr INT32 VADRE_MBX_ERR_BUSY = -500;
inline constexpr INT32 VADRE_MBX_ERR_SIZE = -501;
inline constexpr INT32 VADRE_MBX_ERR_TYPE = -503;
inline constexpr INT32 VADRE_MBX_ERR_VER = -504;
inline constexpr INT32 VADRE_MBX_ERR_HEAD = -506;
inline constexpr INT32 VADRE_MBX_ERR_TAIL = -507;
inline constexpr INT32 VADRE_MBX_ERR_NO_SPACE = -509;
inline constexpr INT32 VADRE_MBX_ERR_NO_MBX = -511;

inline constexpr UINT16 VADRE_VENDOR_ID = 0xC41A;
inline constexpr UINT32 VADRE_MAX_QUEUES = 256;
inline constexpr UINT32 VADRE_MAX_QUEUES_PF = 128;
inline constexpr UINT32 VADRE_MAX_VSI = 64;

// ---- Per-queue and global registers (dword indexes; per-queue at base + 0x40 q) ----------------------------
constexpr UINT32 VADRE_QREG(UINT32 base, UINT32 q) { return base + 0x40 * q; }
// These are the numbers for queue 0; VADRE_QREG adds 0x40 for each further queue, so
// VADRE_QREG(VADRE_TDBAL, 3) is 0x80C0.
inline constexpr UINT32 VADRE_TDBAL = 0x8000, VADRE_TDBAH = 0x8001, VADRE_TPH_TXCTRL = 0x8002,
                        VADRE_TXDCTL = 0x8006, VADRE_TXQCTL = 0x8007, VADRE_TQDLOC = 0x800C,
                        VADRE_TX_SGLORT = 0x800D, VADRE_PFVTCTL = 0x8003;
// With a step of 0x40, 256 queues from 0x4000 end just below 0x8000, where the block above begins.
// A queue number past VADRE_MAX_QUEUES - 1 would run into it.
inline constexpr UINT32 VADRE_RDBAL = 0x4000, VADRE_RDBAH = 0x4001, VADRE_RXQCTL = 0x4007,
                        VADRE_RXCTL = 0x4006, VADRE_RX_SGLORT = 0x400E, VADRE_RPCTL = 0x4003;
inline constexpr UINT32 VADRE_TXDCTL_ENABLE = 1u << 14, VADRE_RXCTL_ENABLE = 1u << 0;
inline constexpr UINT32 VADRE_QPTC = 0x8009, VADRE_QBTC_L = 0x800A, VADRE_QPRC = 0x400A, VADRE_QPRDC = 0x400B,
                        VADRE_QBRC_L = 0x400C;
inline constexpr UINT32 VADRE_DMA_CTRL = 0x20C3, VADRE_DMA_CTRL2 = 0x20C4, VADRE_DMA_CTRL2_SWITCH_READY = 1u << 13;
inline constexpr UINT32 VADRE_DMA_CTRL_DATAPATH_RESET = 0x20000000;
inline constexpr UINT32 VADRE_DMA_CTRL_BUSY = 0x88;
inline constexpr UINT32 VADRE_ERR_SM_MBX = 0x13000, VADRE_RESET_DONE = 1u << 8;
inline constexpr UINT32 VADRE_FPGA_REG = 0x1884A;
inline constexpr UINT32 VADRE_SM_AREA_CTRL = 0x18842;
inline constexpr UINT32 VADRE_SM_MBMEM_WRITE = 0x18600, VADRE_SM_MBMEM_READ = 0x18400;
inline constexpr UINT32 VADRE_PF_MBX = 0x18800, VADRE_PF_MBMEM = 0x18000;
inline constexpr UINT32 VADRE_VF_MBX = 0x10, VADRE_VF_MBMEM = 0x28;
inline constexpr UINT32 VADRE_SAL = 0x28, VADRE_SAH = 0x29;
inline constexpr UINT32 VADRE_VLAN_TABLE = 0x14000, VADRE_DGLORTMAP = 0x30, VADRE_DGLORTDEC = 0x38;
inline constexpr UINT32 VADRE_ITR2 = 0x12800, VADRE_ITR2_PF = 0x12A00, VADRE_INT_CTRL = 0x12000;
inline constexpr UINT32 VADRE_MSIX_VECTOR_CTRL = 0x11003;
// VADRE_TQMAP plus 2048 is exactly VADRE_RQMAP, so with one dword per entry an index past the end
// of the first map lands in the second.
inline constexpr UINT32 VADRE_TQMAP = 0x2800, VADRE_RQMAP = 0x3000, VADRE_QMAP_ENTRIES = 2048;
inline constexpr UINT32 VADRE_TC_CREDIT = 0x2000, VADRE_TC_MAXCREDIT = 0x2040, VADRE_TC_RATE = 0x2080;
inline constexpr UINT32 VADRE_PFVFLRE = 0x18846;
inline constexpr UINT32 VADRE_RETA = 0x1000, VADRE_RSSRK = 0x800, VADRE_MRQC = 0x2100;

// ---- Records ------------------------------------------------------------------------------------------------
struct vadre_hw;
// Declared ahead because the operations tables take pointers to both records, while the records
// themselves hold those tables by value and can only be defined later.
struct vadre_mbx_info;

enum vadre_mac_type : UINT32 { vadre_mac_unknown = 0, vadre_mac_pf = 1, vadre_mac_vf = 2, vadre_num_macs = 3 };
// The values are the speeds as plain numbers, and the reserved one sits just above the highest, so
// they can be compared by size.
enum vadre_bus_speed : UINT32 {
    vadre_bus_speed_unknown = 0,
    vadre_bus_speed_2500 = 2500,
    vadre_bus_speed_5000 = 5000,
    vadre_bus_speed_8000 = 8000,
    vadre_bus_speed_reserved = 8001
};
// The value is the lane count itself, with 9 as the first number past the widest link listed.
enum vadre_bus_width : UINT32 {
    vadre_bus_width_unknown = 0,
    vadre_bus_width_pcie_x1 = 1,
    vadre_bus_width_pcie_x2 = 2,
    vadre_bus_width_pcie_x4 = 4,
    vadre_bus_width_pcie_x8 = 8,
    vadre_bus_width_reserved = 9
};
// Unlike speed and width these are codes, not sizes: a code n from 1 to 3 stands for 128 << (n -
// 1) bytes, so 3 means 512.
enum vadre_bus_payload : UINT32 {
    vadre_bus_payload_unknown = 0,
    vadre_bus_payload_128 = 1,
    vadre_bus_payload_256 = 2,
    vadre_bus_payload_512 = 3,
    vadre_bus_payload_reserved = 4
};

struct vadre_bus_info {
    vadre_bus_speed speed;
    vadre_bus_width width;
    vadre_bus_payload payload;
};

// A 64-bit count followed by two 32-bit words, 16 bytes without padding.
struct vadre_hw_stat {
    UINT64 count;
    UINT32 base_l;
    UINT32 base_h;
};
struct vadre_hw_stats_q {
    vadre_hw_stat tx_bytes, tx_packets, rx_bytes, rx_packets, rx_drops;
};
// Has room for the queues of a PF, VADRE_MAX_QUEUES_PF, not for VADRE_MAX_QUEUES, so a queue index
// must stay below 128.
struct vadre_hw_stats {
    vadre_hw_stat timeout, ur, ca, um, xec, vlan_drop, loopback_drop, nodesc_drop;
    vadre_hw_stats_q q[VADRE_MAX_QUEUES_PF];
};
// Eight counters of 16 bytes make 128, and 128 queues with five counters each make 10240, together
// 10368. Adding a counter or changing the queue limit breaks this size and whatever copies the
// record by it.
static_assert(sizeof(vadre_hw_stat) == 16 && sizeof(vadre_hw_stats) == 10368, "statistics record as the layer copies it");

struct vadre_dglort_cfg {
    UINT16 glort;
    UINT16 queue_b;
    UINT8 vsi_b, idx, rss_l, pc_l, vsi_l, queue_l, shared_l, inner_rss;
};

struct vadre_fault {
    UINT64 address;
    UINT32 specinfo;
    UINT8 type;
    UINT8 func;
};

struct vadre_vf_info;

// Each operation gets the hardware record as its first argument, so the table itself carries no
// device state.
struct vadre_mac_ops {
    INT32 (*reset_hw)(vadre_hw *);
    INT32 (*init_hw)(vadre_hw *);
    INT32 (*start_hw)(vadre_hw *);
    INT32 (*stop_hw)(vadre_hw *);
    INT32 (*get_bus_info)(vadre_hw *);
    INT32 (*get_host_state)(vadre_hw *, BOOLEAN *);
    INT32 (*request_lport_map)(vadre_hw *);
    BOOLEAN (*is_slot_appropriate)(vadre_hw *);
    INT32 (*update_vlan)(vadre_hw *, UINT32, UINT8, BOOLEAN);
    INT32 (*read_mac_addr)(vadre_hw *);
    INT32 (*update_uc_addr)(vadre_hw *, UINT16, const UINT8 *, UINT16, BOOLEAN, UINT8);
    INT32 (*update_mc_addr)(vadre_hw *, UINT16, const UINT8 *, UINT16, BOOLEAN);
    INT32 (*update_xcast_mode)(vadre_hw *, UINT16, UINT8);
    void (*update_int_moderator)(vadre_hw *);
    INT32 (*update_lport_state)(vadre_hw *, UINT16, UINT16, BOOLEAN);
    void (*update_hw_stats)(vadre_hw *, vadre_hw_stats *);
    void (*rebind_hw_stats)(vadre_hw *, vadre_hw_stats *);
    INT32 (*configure_dglort_map)(vadre_hw *, vadre_dglort_cfg *);
    void (*set_dma_mask)(vadre_hw *, UINT64);
    INT32 (*get_fault)(vadre_hw *, int, vadre_fault *);
};

struct vadre_mac_info {
    vadre_mac_ops ops;
    vadre_mac_type type;
    UINT8 addr[6];
    UINT8 perm_addr[6];
    UINT16 default_vid;
    UINT16 max_msix_vectors;
    UINT16 max_queues;
    BOOLEAN vlan_override;
    // A flag that shares its name with an operation: `mac.get_host_state` is this value,
    // `mac.ops.get_host_state` the function pointer.
    BOOLEAN get_host_state;
    BOOLEAN tx_ready;
    UINT32 dglort_map;
    UINT8 itr_scale;
    UINT64 reset_while_pending;
};
// vadre_mac_info::dglort_map has 32 bits, so this is 0x0000FFFF there and not all ones.
inline constexpr UINT32 VADRE_DGLORTMAP_NONE = 0xFFFF;

struct vadre_iov_ops {
    INT32 (*assign_resources)(vadre_hw *, UINT16, UINT16);
    INT32 (*configure_tc)(vadre_hw *, UINT16, int);
    INT32 (*assign_int_moderator)(vadre_hw *, UINT16);
    INT32 (*assign_default_mac_vlan)(vadre_hw *, vadre_vf_info *);
    INT32 (*reset_resources)(vadre_hw *, vadre_vf_info *);
    INT32 (*set_lport)(vadre_hw *, vadre_vf_info *, UINT16, UINT8);
    void (*reset_lport)(vadre_hw *, vadre_vf_info *);
    void (*update_stats)(vadre_hw *, vadre_hw_stats_q *, UINT16);
};

struct vadre_iov_info {
    vadre_iov_ops ops;
    UINT16 total_vfs;
    UINT16 num_vfs;
    UINT16 num_pools;
};

struct vadre_swapi_table_info {
    UINT32 used;
    UINT32 avail;
};
// Has the same fields in the same order as vadre_swapi_error, the form in which the report travels
// in a message. Only that one has its size pinned by an assertion.
struct vadre_swapi_info {
    UINT32 status;
    vadre_swapi_table_info mac, nexthop, ffu;
};

// ---- TLV tables ---------------------------------------------------------------------------------------------
enum vadre_tlv_type : UINT32 {
    // The type picks the length rule in vadre_tlv_attr_validate, so a new type needs a case there
    // or its attributes are refused.
    VADRE_TLV_NULL_STRING = 0,
    VADRE_TLV_MAC_ADDR = 1,
    VADRE_TLV_BOOL = 2,
    VADRE_TLV_UNSIGNED = 3,
    VADRE_TLV_SIGNED = 4,
    VADRE_TLV_LE_STRUCT = 5,
    VADRE_TLV_NESTED = 6,
    VADRE_TLV_MAX_TYPE = 7
};
// Ids in a header have 16 bits, so none can equal this value, and being the largest number it also
// stops the search through a table with rising ids.
inline constexpr UINT32 VADRE_TLV_TABLE_END = 0xFFFFFFFF;
// The number of slots in a results array. Attribute ids index it directly, so a table can only use
// ids 0 to 31.
inline constexpr UINT32 VADRE_TLV_RESULTS_MAX = 32;

// `len` depends on the type: for strings it is the greatest length with the NUL, for numbers and
// structures the exact length, and for MAC addresses, bools and nested attributes validation does
// not read it.
struct vadre_tlv_attr {
    UINT32 id;
    vadre_tlv_type type;
    UINT16 len;
};
// The second argument is an array of VADRE_TLV_RESULTS_MAX pointers indexed by attribute id, NULL
// where an attribute is absent. They point into the received message, so a handler must copy what
// it wants to keep.
typedef INT32 (*vadre_msg_handler)(vadre_hw *, UINT32 **, vadre_mbx_info *);
// Rows stand in rising order of id and end with VADRE_TLV_TABLE_END. `attr` may be NULL, which
// hands the handler the whole message in slot 0; `func` must be set in every row, the last
// included, because it is called without a test.
struct vadre_msg_data {
    UINT32 id;
    const vadre_tlv_attr *attr;
    vadre_msg_handler func;
};

// ---- Mailbox ------------------------------------------------------------------------------------------------
struct vadre_mbx_fifo {
    UINT32 *buffer;
    UINT16 head;
    UINT16 tail;
    UINT16 size;
};

// The operations without a vadre_hw argument are handed only the mailbox record; the others also
// get the hardware record.
struct vadre_mbx_ops {
    INT32 (*connect)(vadre_hw *, vadre_mbx_info *);
    void (*disconnect)(vadre_hw *, vadre_mbx_info *);
    BOOLEAN (*rx_ready)(vadre_mbx_info *);
    BOOLEAN (*tx_ready)(vadre_mbx_info *, UINT16);
    BOOLEAN (*tx_complete)(vadre_mbx_info *);
    // The message comes without a length argument; its size can be read from the length bits of
    // its header dword.
    INT32 (*enqueue_tx)(vadre_hw *, vadre_mbx_info *, const UINT32 *);
    INT32 (*process)(vadre_hw *, vadre_mbx_info *);
    INT32 (*register_handlers)(vadre_mbx_info *, const vadre_msg_data *);
};

enum vadre_mbx_state : UINT32 {
    VADRE_STATE_CLOSED = 0,
    VADRE_STATE_CONNECT = 1,
    VADRE_STATE_OPEN = 2,
    VADRE_STATE_DISCONNECT = 3
};

inline constexpr UINT16 VADRE_MBX_TX_BUFFER_SIZE = 512, VADRE_MBX_RX_BUFFER_SIZE = 128;
// 512 and 128 make 640 dwords, or 2560 bytes, held by value in each mailbox record. This makes
// vadre_hw and vadre_vf_info too large for a small kernel stack.
inline constexpr UINT32 VADRE_MBX_BUFFER_SIZE = VADRE_MBX_TX_BUFFER_SIZE + VADRE_MBX_RX_BUFFER_SIZE;

struct vadre_mbx_info {
    vadre_mbx_ops ops;
    const vadre_msg_data *msg_data;
    vadre_mbx_fifo rx;
    vadre_mbx_fifo tx;
    UINT32 timeout;
    UINT32 usec_delay;
    UINT32 mbx_reg;
    UINT32 mbmem_reg;
    UINT32 mbx_lock;
    UINT32 mbx_hdr;
    UINT16 max_size;
    UINT16 mbmem_len;
    UINT16 tail, tail_len, pulled;
    UINT16 head, head_len, pushed;
    UINT16 local, remote;
    vadre_mbx_state state;
    // Written by vadre_tlv_msg_test when the other side answers a test message: 0 if its check
    // passed, otherwise the status it failed with. If the answer can't be read, the old value
    // stays.
    INT32 test_result;
    UINT64 tx_busy, tx_dropped, tx_messages, tx_dwords, tx_mbmem_pulled;
    UINT64 rx_messages, rx_dwords, rx_mbmem_pushed, rx_parse_err;
    UINT32 buffer[VADRE_MBX_BUFFER_SIZE];
};

// One VF as the PF keeps it; its mailbox comes first, so the VF's handlers receive this record as mailbox.
struct vadre_vf_info {
    vadre_mbx_info mbx;
    int rate;
    UINT16 glort;
    UINT16 sw_vid;
    UINT16 pf_vid;
    UINT8 mac[6];
    UINT8 vsi;
    UINT8 vf_idx;
    UINT8 vf_flags;
    BOOLEAN trusted;
};
static_assert(offsetof(vadre_vf_info, mbx) == 0, "the VF's handlers take its record as the mailbox");

// ---- The hardware record ------------------------------------------------------------------------------------
struct vadre_hw {
    // Being a pointer to dwords, it is indexed with the register numbers above as they stand:
    // register 0x8000 lies at byte offset 0x20000.
    UINT32 *hw_addr;
    void *back;
    vadre_mac_info mac;
    vadre_bus_info bus;
    vadre_bus_info bus_caps;
    vadre_iov_info iov;
    // The device's own mailbox, apart from the one that each vadre_vf_info holds for its VF.
    vadre_mbx_info mbx;
    vadre_swapi_info swapi;
    UINT16 device_id;
    UINT16 vendor_id;
    UINT16 subsystem_device_id;
    UINT16 subsystem_vendor_id;
    UINT8 revision_id;
    BOOLEAN fpga;
};

// The switch manager's error report (attribute 0 of its error messages), and a MAC/VLAN update to it.
struct vadre_global_table_data {
    UINT32 used;
    UINT32 avail;
};
struct vadre_swapi_error {
    UINT32 status;
    vadre_global_table_data mac, nexthop, ffu;
};
// 4 bytes of status and three pairs of 4-byte counts make 28. The attribute tables of the error
// and map messages give the same number, and a report of another length fails validation.
static_assert(sizeof(vadre_swapi_error) == 28, "error report as carried");
#pragma pack(push, 1)
// The 48-bit address is split into 32 and 16 bits. The fields add up to 12 bytes, a multiple of 4,
// as vadre_tlv_attr_put_le_struct requires of a structure it carries.
struct vadre_mac_update {
    UINT32 mac_lower;
    UINT16 mac_upper;
    UINT16 vlan;
    UINT16 glort;
    UINT8 flags;
    UINT8 action;
};
#pragma pack(pop)
static_assert(sizeof(vadre_mac_update) == 12, "MAC/VLAN update as carried");
