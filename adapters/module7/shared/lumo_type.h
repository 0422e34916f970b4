// The 100 Gb family's shared code: the control-queue descriptor and its records, status and return codes,
// opcodes, register sets, the hardware record `lumo_hw` and the entry points of the control queues, the admin
// commands, the hardware initialisation and the NVM layer. Byte layouts that the firmware reads are checked
// at compile time.
#pragma once

#include <cstddef>

#include "vektypes.h"

// ---- Status codes of the shared code (signed; 0 is success) --------------------------------------------------

enum lumo_status_code : INT32 {
    LUMO_SUCCESS = 0,
    LUMO_ERR_PARAM = -1,
    LUMO_ERR_NOT_IMPLEMENTED = -2,
    LUMO_ERR_NOT_READY = -3,
    LUMO_NOT_SUPPORTED = -4,
    LUMO_ERR_BAD_PTR = -5,
    LUMO_ERR_INVALID_SIZE = -6,
    LUMO_ERR_TIMEOUT = -7,
    LUMO_ERR_DEVICE_NOT_SUPPORTED = -8,
    LUMO_ERR_RESET_FAILED = -9,
    LUMO_ERR_FW_API_VERSION = -10,
    // The NVM checksum returns this when its sector buffer cannot be allocated.
    LUMO_ERR_NO_MEMORY = -11,
    LUMO_ERR_CONFIG = -12,
    LUMO_ERR_OUT_OF_RANGE = -13,
    // Returned by the NVM range check, so it can mean that no command was sent at all.
    LUMO_ERR_NVM = -50,
    // Covers two cases: a stored checksum that differs from the computed one, and a read that
    // failed while the sum was being built.
    LUMO_ERR_NVM_CHECKSUM = -51,
    LUMO_ERR_BUF_TOO_SHORT = -52,
    // lumo_init_nvm returns this after it has set sr_size and the blank flag, so both fields are
    // valid despite the error.
    LUMO_ERR_NVM_BLANK_MODE = -53,
    LUMO_ERR_UNKNOWN_PHY = -60,
    LUMO_ERR_PHY = -61,
    LUMO_ERR_INVALID_MAC_ADDR = -70,
    LUMO_ERR_MAC_TYPE = -71,
    LUMO_ERR_QP_INVALID_MSG_SIZE = -90,
    LUMO_ERR_QP_TOOMANY_WRS_POSTED = -99,
    LUMO_ERR_AQ_ERROR = -100,
    // The one status on which lumo_release_nvm tries again.
    LUMO_ERR_AQ_TIMEOUT = -101,
    LUMO_ERR_AQ_FULL = -102,
    LUMO_ERR_AQ_NO_WORK = -103,
    LUMO_ERR_AQ_EMPTY = -104,
    LUMO_ERR_DIAG_TEST_FAILED = -110,
};

// The firmware's return codes (low byte of `retval`).
enum lumo_admin_queue_err : UINT16 {
    // These are a separate number space from lumo_status_code: the functions return the negative
    // status, while the firmware's code is kept in the queue's sq_last_status and logged beside
    // it.
    LUMO_AQ_RC_OK = 0, LUMO_AQ_RC_EPERM = 1, LUMO_AQ_RC_ENOENT = 2, LUMO_AQ_RC_ESRCH = 3, LUMO_AQ_RC_EINTR = 4,
    LUMO_AQ_RC_EIO = 5, LUMO_AQ_RC_ENXIO = 6, LUMO_AQ_RC_E2BIG = 7, LUMO_AQ_RC_EAGAIN = 8, LUMO_AQ_RC_ENOMEM = 9,
    LUMO_AQ_RC_EACCES = 10, LUMO_AQ_RC_EFAULT = 11, LUMO_AQ_RC_EBUSY = 12, LUMO_AQ_RC_EEXIST = 13,
    LUMO_AQ_RC_EINVAL = 14, LUMO_AQ_RC_ENOTTY = 15, LUMO_AQ_RC_ENOSPC = 16, LUMO_AQ_RC_ENOSYS = 17,
    LUMO_AQ_RC_ERANGE = 18, LUMO_AQ_RC_EFLUSHED = 19, LUMO_AQ_RC_BAD_ADDR = 20, LUMO_AQ_RC_EMODE = 21,
    LUMO_AQ_RC_EFBIG = 22, LUMO_AQ_RC_ESBCOMP = 23,
};

// Command and event codes.
enum lumo_admin_queue_opc : UINT16 {
    lumo_aqc_opc_get_version = 0x0001,
    lumo_aqc_opc_driver_version = 0x0002,
    lumo_aqc_opc_q_shutdown = 0x0003,
    lumo_aqc_opc_set_pf_context = 0x0004,
    lumo_aqc_opc_get_expanded_error = 0x0005,
    lumo_aqc_opc_req_res = 0x0008,
    lumo_aqc_opc_release_res = 0x0009,
    // The two capability lists have their own opcodes, and lumo_aq_discover_capabilities and its
    // parser both take the opcode; pass the same one to both.
    lumo_aqc_opc_list_func_caps = 0x000A,
    lumo_aqc_opc_list_dev_caps = 0x000B,
    lumo_aqc_opc_manage_mac_read = 0x0107,
    lumo_aqc_opc_manage_mac_write = 0x0108,
    lumo_aqc_opc_get_sw_cfg = 0x0200,
    lumo_aqc_opc_set_port_params = 0x0203,
    lumo_aqc_opc_get_res_alloc = 0x0204,
    // Allocate and free go through one function, lumo_aq_alloc_free_resource, which is told by
    // opcode which of them to do.
    lumo_aqc_opc_alloc_res = 0x0208,
    lumo_aqc_opc_free_res = 0x0209,
    lumo_aqc_opc_get_allocd_res_desc = 0x020A,
    lumo_aqc_opc_add_vsi = 0x0210,
    lumo_aqc_opc_update_vsi = 0x0211,
    lumo_aqc_opc_get_vsi_params = 0x0212,
    lumo_aqc_opc_free_vsi = 0x0213,
    lumo_aqc_opc_set_storm_cfg = 0x0280,
    lumo_aqc_opc_get_storm_cfg = 0x0281,
    // The three rule commands likewise share lumo_aq_switch_rules and differ by the opcode passed.
    lumo_aqc_opc_add_sw_rules = 0x02A0,
    lumo_aqc_opc_update_sw_rules = 0x02A1,
    lumo_aqc_opc_remove_sw_rules = 0x02A2,
    lumo_aqc_opc_get_dflt_topo = 0x0400,
    lumo_aqc_opc_add_sched_elems = 0x0401,
    lumo_aqc_opc_cfg_sched_elems = 0x0403,
    lumo_aqc_opc_get_sched_elems = 0x0404,
    lumo_aqc_opc_get_phy_caps = 0x0600,
    lumo_aqc_opc_set_phy_cfg = 0x0601,
    lumo_aqc_opc_nvm_read = 0x0701,
    lumo_aqc_opc_nvm_erase = 0x0702,
    lumo_aqc_opc_nvm_update = 0x0703,
    lumo_aqc_opc_send_msg_to_pf = 0x0801,
    lumo_aqc_opc_send_msg_to_vf = 0x0802,
    lumo_aqc_opc_send_msg_to_peer = 0x0803,
    lumo_aqc_opc_add_txqs = 0x0C20,
    lumo_aqc_opc_dis_txqs = 0x0C21,
    lumo_aqc_opc_debug_read_reg = 0xFF03,
    lumo_aqc_opc_debug_write_reg = 0xFF04,
    lumo_aqc_opc_debug_modify_reg = 0xFF07,
    lumo_aqc_opc_debug_dump_internals = 0xFF08,
};

// ---- The control-queue descriptor ---------------------------------------------------------------------------

inline constexpr UINT16 LUMO_AQ_FLAG_ERR = 0x0004;
// Each flag is a single bit of the descriptor's 16-bit `flags`, so they combine by OR: BUF with RD
// is 0x1400.
inline constexpr UINT16 LUMO_AQ_FLAG_LB = 0x0200;
inline constexpr UINT16 LUMO_AQ_FLAG_RD = 0x0400;
inline constexpr UINT16 LUMO_AQ_FLAG_BUF = 0x1000;
inline constexpr UINT16 LUMO_AQ_FLAG_SI = 0x2000;
inline constexpr UINT16 LUMO_AQ_LARGE_BUF = 512;

#pragma pack(push, 1)
// A fixed 32-byte record: 16 bytes of header, then 16 bytes of parameters whose meaning depends on
// the opcode. Field order and widths are the firmware's, so a field cannot be added or moved.
struct lumo_aq_desc {
    UINT16 flags;
    UINT16 opcode;
    UINT16 datalen;
    // Only the low byte holds a lumo_admin_queue_err value; mask it before comparing.
    UINT16 retval;
    UINT32 cookie_high;
    UINT32 cookie_low;
    // Two views of the same 16 bytes: four 32-bit words, or raw bytes for commands with another
    // layout. Writing one view overwrites the other.
    union {
        struct {
            UINT32 param0;
            UINT32 param1;
            // The high half comes first, at byte 24, and the low half at byte 28. A 64-bit address
            // has to be split into the two fields; one 64-bit store on a little-endian host would
            // swap the halves.
            UINT32 addr_high;
            UINT32 addr_low;
        } generic;
        UINT8 raw[16];
    } params;
};
// One element of a capability list.
struct lumo_aqc_list_capabilities_data_elem {
    // Elements follow each other in the answer at a stride of 32 bytes, so element 2 starts at
    // byte 64.
    UINT16 capability;
    UINT8 major_ver;
    UINT8 minor_ver;
    UINT32 number;
    UINT32 logical_id;
    UINT32 physical_id;
    // The reserved fields supply half of the stride: without them an element would be 16 bytes and
    // the second one would be read from the wrong place.
    UINT64 rsvd1;
    UINT64 rsvd2;
};
// One element of an allocate or free resources buffer.
struct lumo_aqc_res_elem {
    // Three 16-bit fields make 6 bytes.
    UINT16 resource_type;
    UINT16 num_elements;
    UINT16 element_id;
};
// The manage-MAC read answer.
struct lumo_aqc_manage_mac_read_resp {
    // Four groups of six bytes: the LAN address at 0, reserved bytes at 6, the port address at 12
    // and the wake address at 18.
    UINT8 lan_mac_addr[6];
    UINT8 rsvd[6];
    UINT8 port_mac_addr[6];
    UINT8 wol_mac_addr[6];
};
#pragma pack(pop)
// These checks stop the build when an edit or a lost pack setting changes a layout, instead of
// letting the firmware misread a command.
static_assert(sizeof(lumo_aq_desc) == 32 && offsetof(lumo_aq_desc, params) == 16);
static_assert(offsetof(lumo_aq_desc, cookie_high) == 8 && offsetof(lumo_aq_desc, cookie_low) == 12);
static_assert(sizeof(lumo_aqc_list_capabilities_data_elem) == 32);
static_assert(sizeof(lumo_aqc_res_elem) == 6 && sizeof(lumo_aqc_manage_mac_read_resp) == 24);

// ---- OS glue records -----------------------------------------------------------------------------------------

struct lumo_hw;

// One DMA block seen from both sides: `va` is the pointer the code uses, `pa` the address given to
// the device. A null `va` means there is nothing to free, and lumo_free_dma_mem_xj restores that
// state.
struct lumo_dma_mem {
    void *va;
    UINT64 pa;
    // The requested size in bytes. The field is 64-bit, but the allocator refuses zero and
    // anything above 0xFFFFFFFF.
    UINT64 size;
};

// Holds no state; the lock functions do not touch it.
struct lumo_lock {
    UINT32 unused;
};

// Directions of lumo_memcpy_xj / lumo_memset_xj.
inline constexpr UINT32 LUMO_NONDMA_MEM = 0, LUMO_NONDMA_TO_DMA = 1, LUMO_DMA_TO_DMA = 2, LUMO_DMA_TO_NONDMA = 3;

void lumo_init_lock_xj(lumo_lock *lock);
void lumo_acquire_lock_xj(lumo_lock *lock);
void lumo_release_lock_xj(lumo_lock *lock);
void lumo_destroy_lock_xj(lumo_lock *lock);
// Returns the same pointer that it stores in mem->va, or NULL. Keep the record, since the free
// takes it and not the pointer.
void *lumo_alloc_dma_mem_xj(lumo_hw *hw, lumo_dma_mem *mem, UINT64 size);
void lumo_free_dma_mem_xj(lumo_hw *hw, lumo_dma_mem *mem);
// Zeroed host memory; NULL when none is left.
void *lumo_alloc_host_xj(UINT32 bytes);
// Accepts NULL, so error paths can call it without a test.
void lumo_free_host_xj(void *ptr);
// Takes only LUMO_NONDMA_MEM and LUMO_NONDMA_TO_DMA.
void lumo_memset_xj(void *ptr, INT32 value, UINT32 n, UINT32 type);
// The direction must match where the two blocks lie. The plain memory case is memcpy, so the
// blocks must not overlap.
void lumo_memcpy_xj(void *dst, const void *src, UINT32 n, UINT32 type);
// A formatted line (at most 511 characters) printed at debug topic 0x40; `mask` is not consulted.
void lumo_debug(lumo_hw *hw, UINT32 mask, const CHAR *format, ...) __attribute__((format(printf, 3, 4)));
// `reg` is a register offset handed to the core with the adapter handle, not a mapped address.
UINT32 lumo_rd32(lumo_hw *hw, UINT32 reg);
void lumo_wr32(lumo_hw *hw, UINT32 reg, UINT32 value);
void lumo_msec_delay(UINT32 ms);

// ---- Control queues -----------------------------------------------------------------------------------------

enum lumo_ctl_q : UINT32 {
    LUMO_CTL_Q_UNKNOWN = 0,
    LUMO_CTL_Q_ADMIN = 1,
    LUMO_CTL_Q_MAILBOX = 2,
    LUMO_CTL_Q_SBIO = 3,
};

struct lumo_rq_event_info {
    lumo_aq_desc desc;
    UINT16 msg_len;
    UINT16 buf_len;
    UINT8 *msg_buf;
};

// The send ring's cmd_buf is an array of these, one per descriptor, so the details of descriptor 3
// start at byte 96.
struct lumo_sq_cmd_details {
    void (*callback)(lumo_hw *hw, lumo_aq_desc *desc);
    UINT64 cookie;
    UINT16 flags_ena;
    UINT16 flags_dis;
    BOOLEAN async;
    BOOLEAN postpone;
    lumo_aq_desc *wb_desc;
};
static_assert(sizeof(lumo_sq_cmd_details) == 32);

// The state of one direction of a queue. Send and receive use the same type, although the details
// array exists only on the send side.
struct lumo_ctl_q_ring {
    lumo_dma_mem dma_head;  // the buffer records (host memory held in `va`)
    lumo_dma_mem desc_buf;
    lumo_dma_mem cmd_buf;   // send queue: one lumo_sq_cmd_details per descriptor
    lumo_dma_mem *r;
    UINT16 count;
    UINT16 rx_buf_len;
    UINT16 next_to_use;
    UINT16 next_to_clean;
    // The same five registers appear per direction in lumo_ctl_q_regs, there as constant offsets
    // for each queue.
    UINT32 head, tail, len, bah, bal;
    UINT32 len_mask, len_ena_mask, head_mask;
};

// One queue pair with its limits and last firmware codes; lumo_hw holds three of them, and the NVM
// layer relies on the admin one.
struct lumo_ctl_q_info {
    lumo_ctl_q qtype;
    lumo_ctl_q_ring rq;
    lumo_ctl_q_ring sq;
    // lumo_release_nvm uses this as its retry count with 1 ms between tries, so there it works as
    // a limit in milliseconds.
    UINT32 sq_cmd_timeout;
    UINT16 num_rq_entries;
    UINT16 num_sq_entries;
    UINT16 rq_buf_size;
    UINT16 sq_buf_size;
    lumo_lock sq_lock;
    lumo_lock rq_lock;
    // The send side's last firmware code. Read it right after the failing call, before another
    // command can replace it.
    lumo_admin_queue_err sq_last_status;
    lumo_admin_queue_err rq_last_status;
};

// A queue's register offsets, as data.
struct lumo_ctl_q_regs {
    // The tables below are filled by position in this order: tail, head, len, bal, bah. Reordering
    // the fields would compile and silently assign the wrong registers.
    UINT32 sq_tail, sq_head, sq_len, sq_bal, sq_bah;
    UINT32 rq_tail, rq_head, rq_len, rq_bal, rq_bah;
};
// The receive registers lie 0x80 above their send counterparts: tail 0x80400 and 0x80480.
inline constexpr lumo_ctl_q_regs LUMO_ADMINQ_REGS = {0x80400, 0x80300, 0x80200, 0x80000, 0x80100,
                                                     0x80480, 0x80380, 0x80280, 0x80080, 0x80180};
// Here the receive registers lie 0x5000 above the send ones: tail 0x224680 and 0x229680.
inline constexpr lumo_ctl_q_regs LUMO_MAILBOXQ_REGS = {0x224680, 0x223680, 0x222680, 0x220680, 0x221680,
                                                       0x229680, 0x228680, 0x227680, 0x225680, 0x226680};
// Length and head use the low ten bits, so values go up to 1023. The enable bit is bit 31, outside
// the length, and the two can be combined: 64 entries enabled is 0x80000040.
inline constexpr UINT32 LUMO_CQ_LEN_MASK = 0x3FF, LUMO_CQ_HEAD_MASK = 0x3FF, LUMO_CQ_ENABLE = 0x80000000u;
// Used as sq_cmd_timeout, this allows the NVM release 250 retries after its first attempt.
inline constexpr UINT32 LUMO_SQ_CMD_TIMEOUT = 250;

// ---- Capabilities, contexts and the hardware record --------------------------------------------------------

struct lumo_hw_common_capabilities {
    UINT32 switching_mode, mgmt_mode, mgmt_protocols_mctp, os2bmc, valid_functions;
    BOOLEAN sr_iov_1_1, vmdq, evb_802_1_qbg, evb_802_1_qbh, dcb, iscsi, ieee_1588, mgmt_cem, iwarp;
    UINT32 active_tc_bitmap, maxtc, rss_table_size, rss_table_entry_width, num_rx_q, rx_q_first_id, num_tx_q,
        tx_q_first_id, num_msix_vectors, num_msix_vectors_vf, max_mtu;
    // Fixed arrays of 12 and 8 entries: a pin number taken from a capability element must be
    // checked against these bounds before it is used as an index.
    BOOLEAN led[12];
    BOOLEAN sdp[8];
    UINT32 led_pin_num, sdp_pin_num;
    BOOLEAN mdio;
    UINT32 mdio_mode, mdio_port;
    UINT64 wr_csr_prot;
    BOOLEAN apm_wol_support, acpi_prog_method, proxy_support;
    UINT32 num_wol_proxy_filters, wol_proxy_vsi_seid;
    BOOLEAN egress_inline_ipsec;
    UINT32 egress_target_select;
    BOOLEAN ingress_inline_ipsec;
    UINT32 ingress_target_select;
};
struct lumo_hw_dev_capabilities {
    // Device and function records embed the same common part, so code that handles common
    // capabilities can work on either; only the counts after it differ.
    lumo_hw_common_capabilities common_cap;
    UINT32 num_vfs_exposed, num_vsi_allocated_to_host, num_flow_director_filters;
};
struct lumo_hw_func_capabilities {
    lumo_hw_common_capabilities common_cap;
    UINT32 num_allocated_vfs, guaranteed_num_vsi, fd_filters_guaranteed, fd_filters_best_effort, vf_base_id;
};

// One field of a packed context: where it lies in the unpacked record and in the context.
struct lumo_ctx_ele {
    // `offset` and `size_of` locate the field in the unpacked record, `width` and `lsb` in the
    // packed context. A field with lsb 10 and width 4 takes bits 10 to 13, inside the second byte.
    UINT16 offset;
    UINT16 size_of;
    UINT16 width;
    UINT16 lsb;
};
static_assert(sizeof(lumo_ctx_ele) == 8);

// The unpacked form, with ordinary alignment: `base` starts at byte 8, after padding. It therefore
// cannot be copied to the hardware as it is and has to be packed through lumo_rlan_ctx_info.
struct lumo_rlan_ctx {
    UINT16 head;
    UINT16 cpuid;
    UINT64 base;
    UINT16 qlen;
    UINT16 dbuff;
    UINT16 hbuff;
    UINT8 dtype, dsize, crcstrip, l2tsel, hsplit_0, hsplit_1, dsi, showiv;
    UINT32 rxmax;
    UINT8 tphrdesc_ena, tphwdesc_ena, tphdata_ena, tphhead_ena, adv_desc;
    UINT16 lrxqthresh;
};
// Declared without a length, and lumo_set_ctx and lumo_get_ctx take no count either, so the table
// itself has to mark its end.
extern const lumo_ctx_ele lumo_rlan_ctx_info[];
// 8 dwords are 32 bytes, or 256 bits, so the last bit of a packed field can be at most 255.
inline constexpr UINT32 LUMO_RXQ_CTX_SIZE_DWORDS = 8;

// Four version bytes and 32 bytes of text, 36 in all with no padding, as the check below requires.
struct lumo_driver_version {
    UINT8 major_version, minor_version, build_version, subbuild_version;
    UINT8 driver_string[32];
};
static_assert(sizeof(lumo_driver_version) == 36);

// One record serves the add, update, get and free VSI commands. It is the driver's own form and is
// not packed, so it is not a firmware layout as a whole.
struct lumo_vsi_context {
    UINT16 vsi_number;
    BOOLEAN alloc_from_pool;
    UINT16 vsis_allocated;
    UINT16 vsis_unallocated;
    UINT8 vf_num;
    UINT16 flags;
    UINT8 info[128];
};

enum lumo_mac_type : UINT32 { LUMO_MAC_UNKNOWN = 0, LUMO_MAC_FPGA = 1, LUMO_MAC_VF = 2, LUMO_MAC_GENERIC = 3 };
enum lumo_media_type : UINT32 { LUMO_MEDIA_UNKNOWN = 0 };
enum lumo_reset_request : UINT32 { LUMO_RESET_PFR = 0, LUMO_RESET_CORER = 1, LUMO_RESET_GLOBR = 2, LUMO_RESET_EMPR = 3 };

struct lumo_mac_info {
    // These 24 bytes resemble lumo_aqc_manage_mac_read_resp, but perm_addr stands where the answer
    // has reserved bytes. Copy address by address; a block copy would fill perm_addr with the
    // reserved bytes.
    UINT8 lan_addr[6], perm_addr[6], port_addr[6], wol_addr[6];
};
struct lumo_phy_info {
    BOOLEAN get_link_info;
    lumo_media_type media_type;
    UINT64 phy_type;
};
struct lumo_per_port_info {
    lumo_mac_info mac;
    lumo_phy_info phy;
    UINT8 logical_port, physical_port;
};
struct lumo_bus_info {
    UINT16 speed, width, type, domain_num;
    UINT8 bus_num;
    UINT16 device;
    UINT8 func;
};
struct lumo_nvm_info {
    // Expiry of the NVM lease in timer units. The field is 64-bit but the value is modulo 2^32, so
    // compare it by 32-bit difference. It is set to 0 when the wait for the resource runs out.
    UINT64 hw_semaphore_timeout;
    // Set to 18000 by lumo_init_nvm outside blank mode. The wait in lumo_acquire_nvm runs on its
    // own constants, so changing this field does not change that wait.
    UINT32 timeout;
    // Counted in 16-bit words, not bytes. The largest size, 65536, does not fit 16 bits.
    UINT32 sr_size;
    // While set, acquiring and releasing the NVM resource are successful no-ops.
    BOOLEAN blank_nvm_mode;
    UINT16 version;
    UINT32 eetrack;
    UINT32 oem_ver;
};

struct lumo_hw {
    UINT8 *hw_addr;
    // The adapter handle that register access and DMA memory go through. Without it a DMA
    // allocation returns NULL.
    void *back;
    lumo_lock test_lock;
    lumo_mac_type mac_type;
    lumo_per_port_info port_info;
    lumo_bus_info bus;
    // lumo_init_nvm must fill this before the first read or write: while sr_size is 0, every
    // request for at least one word is refused.
    lumo_nvm_info nvm;
    lumo_hw_dev_capabilities dev_caps;
    lumo_hw_func_capabilities func_caps;
    lumo_ctl_q_info adminq, sbioq, mailboxq;
    UINT8 api_maj_ver, api_min_ver, fw_maj_ver, fw_min_ver;
    UINT32 fw_build;
    UINT16 device_id, vendor_id, subsystem_device_id, subsystem_vendor_id;
    UINT8 revision_id, pf_id;
    UINT16 ctl_vsi_idx;
    // lumo_debug does not consult this mask, so changing it does not silence that output.
    UINT64 debug_mask;
    BOOLEAN is_fpga, dbg_ena, xj_force_init;
};

// The family's ids: the maker's vendor id and the physical function (the virtual function is the next id).
inline constexpr UINT16 LUMO_VENDOR_ID = 0xC41A;
inline constexpr UINT16 LUMO_DEV_ID_PF = 0xF701;
// 0xF702.
inline constexpr UINT16 LUMO_DEV_ID_VF = LUMO_DEV_ID_PF + 1;

// ---- Control-queue engine ----------------------------------------------------------------------------------

void lumo_adminq_init_regs(lumo_hw *hw);
void lumo_mailbox_init_regs(lumo_hw *hw);
void lumo_sb_io_init_regs(lumo_hw *hw);
INT32 lumo_init_all_controlq(lumo_hw *hw);
INT32 lumo_init_controlq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_init_sq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_init_rq(lumo_hw *hw, lumo_ctl_q_info *cq);
// The steps of a ring's bring-up: the descriptor ring (the send side with its details array), one DMA buffer per
// descriptor (the receive side's descriptors armed for events), and the registers (read back: LUMO_ERR_AQ_ERROR on a
// mismatch). An allocation that fails leaves nothing of its own step: LUMO_ERR_NO_MEMORY.
INT32 lumo_alloc_controlq_sq_ring(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_alloc_controlq_rq_ring(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_alloc_sq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_alloc_rq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq);
// Their counterparts: every buffer of a ring (last first) with its buffer records, and the descriptor ring with
// the send side's details array. Each frees what is there and leaves its pointers null.
void lumo_free_sq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq);
void lumo_free_rq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq);
void lumo_free_controlq_sq(lumo_hw *hw, lumo_ctl_q_info *cq);
void lumo_free_controlq_rq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_config_sq_regs(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_config_rq_regs(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_init_check_adminq(lumo_hw *hw);
void lumo_resume_aq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_shutdown_all_controlq(lumo_hw *hw);
INT32 lumo_shutdown_controlq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_shutdown_sq(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_shutdown_rq(lumo_hw *hw, lumo_ctl_q_info *cq);
// buf_size is 16-bit, so larger transfers have to be cut into several commands; the NVM layer
// sends at most 4096 bytes in each.
INT32 lumo_sq_send_command(lumo_hw *hw, lumo_ctl_q_info *cq, lumo_aq_desc *desc, void *buf, UINT16 buf_size,
                           lumo_sq_cmd_details *details);
UINT16 lumo_clean_sq(lumo_hw *hw, lumo_ctl_q_info *cq);
BOOLEAN lumo_sq_done(lumo_hw *hw, lumo_ctl_q_info *cq);
INT32 lumo_clean_rq_element(lumo_hw *hw, lumo_ctl_q_info *cq, lumo_rq_event_info *e, UINT16 *pending);
void lumo_fill_default_direct_cmd_desc(lumo_aq_desc *desc, UINT16 opcode);
BOOLEAN lumo_check_sq_alive(lumo_hw *hw, lumo_ctl_q_info *cq);
BOOLEAN lumo_check_asq_alive(lumo_hw *hw);
void lumo_idle_aq(lumo_hw *hw, lumo_ctl_q_info *cq);
void lumo_debug_cq(lumo_hw *hw, UINT64 mask, const lumo_aq_desc *desc, const void *buf, UINT16 buf_len);

// ---- Admin commands ----------------------------------------------------------------------------------------

INT32 lumo_aq_get_fw_version(lumo_hw *hw, lumo_sq_cmd_details *cd);
INT32 lumo_aq_send_driver_version(lumo_hw *hw, const lumo_driver_version *dv, lumo_sq_cmd_details *cd);
INT32 lumo_aq_queue_shutdown(lumo_hw *hw, BOOLEAN unloading);
// `timeout` points to milliseconds. After success lumo_acquire_nvm takes it as the length of the
// lease; after a failure a nonzero value makes it wait and ask again, and 0 makes it give up.
INT32 lumo_aq_request_resource(lumo_hw *hw, UINT16 resource, UINT16 access, UINT32 number, UINT64 *timeout,
                               lumo_sq_cmd_details *cd);
INT32 lumo_aq_release_resource(lumo_hw *hw, UINT16 resource, UINT32 number, lumo_sq_cmd_details *cd);
INT32 lumo_aq_discover_capabilities(lumo_hw *hw, void *buf, UINT16 buf_size, UINT16 *data_size, UINT16 opcode,
                                    lumo_sq_cmd_details *cd);
// `count` is a number of 32-byte elements, not a byte length.
void lumo_parse_discover_capabilities(lumo_hw *hw, const void *buf, UINT32 count, UINT16 opcode);
INT32 lumo_aq_manage_mac_read(lumo_hw *hw, void *buf, UINT16 buf_size, lumo_sq_cmd_details *cd);
INT32 lumo_aq_manage_mac_write(lumo_hw *hw, void *buf, UINT16 buf_size, const UINT8 *mac, UINT16 write_type,
                               lumo_sq_cmd_details *cd);
INT32 lumo_aq_set_port_parameters(lumo_hw *hw, UINT16 bad_frame_vsi, BOOLEAN save_bad_pac, BOOLEAN pad_short_pac,
                                  BOOLEAN double_vlan, lumo_sq_cmd_details *cd);
INT32 lumo_aq_alloc_free_resource(lumo_hw *hw, UINT16 count, void *buf, UINT16 buf_size, UINT16 opcode,
                                  lumo_sq_cmd_details *cd);
INT32 lumo_alloc_switch(lumo_hw *hw, BOOLEAN stats, UINT16 *switch_id, UINT16 *counter_id);
INT32 lumo_free_switch(lumo_hw *hw, UINT16 switch_id, UINT16 counter_id);
INT32 lumo_aq_add_vsi(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd);
INT32 lumo_aq_update_vsi(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd);
INT32 lumo_aq_get_vsi_params(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd);
INT32 lumo_aq_free_vsi(lumo_hw *hw, lumo_vsi_context *ctx, BOOLEAN keep_alloc, lumo_sq_cmd_details *cd);
INT32 lumo_aq_set_storm_control(lumo_hw *hw, UINT32 bcast, UINT32 mcast, UINT32 ctl, lumo_sq_cmd_details *cd);
INT32 lumo_aq_get_storm_control(lumo_hw *hw, UINT32 *bcast, UINT32 *mcast, UINT32 *ctl, lumo_sq_cmd_details *cd);
INT32 lumo_aq_switch_rules(lumo_hw *hw, void *buf, UINT16 buf_size, UINT16 opcode, lumo_sq_cmd_details *cd);
// `pcaps` comes without a length, so the caller alone is responsible for a large enough buffer.
INT32 lumo_aq_get_phy_capabilities(lumo_hw *hw, UINT8 port, BOOLEAN qual_mods, BOOLEAN report_init, void *pcaps,
                                   lumo_sq_cmd_details *cd);
// Offset and length are in bytes here, whereas lumo_read_nvm_aq takes words and doubles them. This
// call is below the range check, so code calling it directly must keep to the sector rules itself.
INT32 lumo_aq_read_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, void *data, BOOLEAN last,
                       lumo_sq_cmd_details *cd);
INT32 lumo_aq_erase_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, BOOLEAN last,
                        lumo_sq_cmd_details *cd);
INT32 lumo_aq_update_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, void *data, BOOLEAN last,
                         lumo_sq_cmd_details *cd);
INT32 lumo_aq_add_lan_txq(lumo_hw *hw, void *groups, UINT8 count, lumo_sq_cmd_details *cd);
INT32 lumo_aq_debug_read_register(lumo_hw *hw, UINT32 address, UINT64 *value, lumo_sq_cmd_details *cd);
INT32 lumo_aq_debug_write_register(lumo_hw *hw, UINT32 address, UINT64 value, lumo_sq_cmd_details *cd);
INT32 lumo_aq_debug_modify_register(lumo_hw *hw, UINT32 address, UINT32 clear, UINT32 set, UINT32 *value,
                                    lumo_sq_cmd_details *cd);

inline constexpr UINT32 LUMO_PHY_CAPS_BYTES = 536;
// Bytes per group: three groups take 120. lumo_aq_add_lan_txq receives only the group count, so
// the buffer must really hold that many.
inline constexpr UINT32 LUMO_TXQ_GROUP_BYTES = 40;

// ---- Hardware initialisation, reset, contexts, part number -------------------------------------------------

INT32 lumo_init_hw(lumo_hw *hw);
INT32 lumo_set_mac_type(lumo_hw *hw);
BOOLEAN lumo_is_vf(lumo_hw *hw);
INT32 lumo_reset(lumo_hw *hw, lumo_reset_request request);
INT32 lumo_pf_reset(lumo_hw *hw);
INT32 lumo_read_pba_string(lumo_hw *hw, CHAR *buffer, UINT32 size);
// Neither this nor lumo_get_ctx takes buffer lengths: `dest` must be large enough for every field
// in the table.
INT32 lumo_set_ctx(const UINT8 *src, UINT8 *dest, const lumo_ctx_ele *info);
INT32 lumo_get_ctx(const UINT8 *src, UINT8 *dest, const lumo_ctx_ele *info);
INT32 lumo_write_rxq_context(lumo_hw *hw, const lumo_rlan_ctx *ctx, UINT32 rxq_index);
// Takes the context as 32-bit words, whereas lumo_write_rxq_context takes the unpacked record.
INT32 lumo_copy_rxq_context_to_hw(lumo_hw *hw, const UINT32 *ctx, UINT32 rxq_index);
INT32 lumo_clear_rxq_context(lumo_hw *hw, UINT32 rxq_index);

// ---- NVM ------------------------------------------------------------------------------------------------------

inline constexpr UINT16 LUMO_NVM_RESOURCE_ID = 1;
// The read wrappers and the checksum validation ask for READ. The write functions below acquire
// nothing, so a writer takes the resource itself and gives it back afterwards.
inline constexpr UINT16 LUMO_RESOURCE_READ = 1, LUMO_RESOURCE_WRITE = 2;
// 2048 words are 4096 bytes. The type must stay UINT32, because std::min in the NVM layer needs
// both arguments of the same type.
inline constexpr UINT32 LUMO_SR_SECTOR_WORDS = 2048;
// Word offsets, not byte offsets. The words at 0x2F and 0x3E hold the start of the two ranges that
// the checksum leaves out.
inline constexpr UINT16 LUMO_SR_PBA_FLAGS = 0x15, LUMO_SR_PBA_BLOCK_PTR = 0x16, LUMO_SR_NVM_VERSION = 0x18,
                        LUMO_SR_NVM_MAP_VERSION = 0x29, LUMO_SR_ETRACK_LO = 0x2D, LUMO_SR_ETRACK_HI = 0x2E,
                        LUMO_SR_EXCLUDED_PTR_1 = 0x2F, LUMO_SR_EXCLUDED_PTR_2 = 0x3E, LUMO_SR_SW_CHECKSUM_WORD = 0x3F;
inline constexpr UINT16 LUMO_SR_SW_CHECKSUM_BASE = 0xBABA;
// Length of each excluded range, 1024 bytes. It must match the stored images, or a valid checksum
// would no longer compare equal.
inline constexpr UINT32 LUMO_SR_EXCLUDED_WORDS = 512;
// Registers of the NVM layer.
inline constexpr UINT32 LUMO_GLNVM_GENS = 0xB6100, LUMO_GLNVM_FLA = 0xB6108, LUMO_GLGEN_TIMER = 0xB8214;

// Call this before the other NVM functions; it sets the size they check against and the blank
// flag.
INT32 lumo_init_nvm(lumo_hw *hw);
// Pair each success with one lumo_release_nvm. It can block for about 18 s while another party
// holds the resource.
INT32 lumo_acquire_nvm(lumo_hw *hw, UINT16 access);
INT32 lumo_release_nvm(lumo_hw *hw);
INT32 lumo_read_nvm_aq(lumo_hw *hw, UINT8 module, UINT32 offset, UINT32 words, void *data, BOOLEAN last);
INT32 lumo_write_nvm_aq(lumo_hw *hw, UINT8 module, UINT32 offset, UINT32 words, void *data, BOOLEAN last);
INT32 lumo_read_nvm_word_aq(lumo_hw *hw, UINT16 offset, UINT16 *data);
INT32 __lumo_read_nvm_word(lumo_hw *hw, UINT16 offset, UINT16 *data);
// `words` is both input and output: the request going in, the count actually read coming out.
INT32 lumo_read_nvm_buffer_aq(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
INT32 __lumo_read_nvm_buffer(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
INT32 lumo_read_nvm_word(lumo_hw *hw, UINT16 offset, UINT16 *data);
INT32 lumo_read_nvm_buffer(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
INT32 __lumo_write_nvm_word(lumo_hw *hw, UINT32 offset, UINT16 *data);
INT32 __lumo_write_nvm_buffer(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 words, void *data);
// Reads the whole Shadow RAM sector by sector without taking the resource; hold it for the full
// call.
INT32 lumo_calc_nvm_checksum(lumo_hw *hw, UINT16 *checksum);
// Call this after changing summed words and while still holding the resource, otherwise the stored
// checksum no longer matches.
INT32 lumo_update_nvm_checksum(lumo_hw *hw);
// Acquires the resource itself, so call it without holding it. `checksum` may be NULL when only
// the verdict matters.
INT32 lumo_validate_nvm_checksum(lumo_hw *hw, UINT16 *checksum);
