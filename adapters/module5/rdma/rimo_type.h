// The RDMA device library of the 40 Gb family's protocol engine: status codes, record signatures, operation
// codes, register offsets and the records the control queue pair, its completion queue, the event queues, the
// statistics block and the virtual channel share. Hardware-visible layouts are checked when compiling.
#pragma once

#include <cstddef>

#include "ostra_osdep.h"
#include "vektypes.h"

// ---- Status codes --------------------------------------------------------------------------------------------

enum rimo_status_code : INT32 {
// The list carries the numeric values itself, so reordering its lines or inserting one does not
// renumber the other codes.
#define RIMO_STATUS(name, value) name = value,
#include "rimo_status.def"
#undef RIMO_STATUS
};

// ---- Record signatures (ASCII, first letter in the low byte) ----------------------------------------------------

inline constexpr UINT32 RIMO_SIGNATURE(const char (&text)[5]) {
    // The parameter type accepts exactly four characters plus the terminator. The step through
    // UINT8 keeps a character above 0x7F from being sign-extended into the higher bytes. "GSVD" is
    // 47 53 56 44 in hex and gives 0x44565347, so the text reads in order in a little-endian
    // memory dump.
    return static_cast<UINT32>(static_cast<UINT8>(text[0])) | static_cast<UINT32>(static_cast<UINT8>(text[1])) << 8 |
           static_cast<UINT32>(static_cast<UINT8>(text[2])) << 16 | static_cast<UINT32>(static_cast<UINT8>(text[3])) << 24;
}
inline constexpr UINT32 RIMO_SC_DEV_SIGNATURE = RIMO_SIGNATURE("GSVD");
inline constexpr UINT32 RIMO_SC_QP_SIGNATURE = RIMO_SIGNATURE("GSPQ");
inline constexpr UINT32 RIMO_SC_CQ_SIGNATURE = RIMO_SIGNATURE("GSQC");
inline constexpr UINT32 RIMO_SC_CEQ_SIGNATURE = RIMO_SIGNATURE("GSEC");
inline constexpr UINT32 RIMO_SC_AEQ_SIGNATURE = RIMO_SIGNATURE("GSQA");
inline constexpr UINT32 RIMO_SC_PD_SIGNATURE = RIMO_SIGNATURE("GSDP");
inline constexpr UINT32 RIMO_HMC_INFO_SIGNATURE = RIMO_SIGNATURE("GSMH");
inline constexpr UINT32 RIMO_PBLE_INFO_SIGNATURE = RIMO_SIGNATURE("GSIP");
inline constexpr UINT32 RIMO_SRQ_SIGNATURE = RIMO_SIGNATURE("GSRS");
// Pins the byte order as well as the letters: building the value from the first letter downwards
// would give 0x47535644 for the device and stop the build.
static_assert(RIMO_SC_DEV_SIGNATURE == 0x44565347 && RIMO_SC_QP_SIGNATURE == 0x51505347 &&
              RIMO_SC_CQ_SIGNATURE == 0x43515347 && RIMO_SC_CEQ_SIGNATURE == 0x43455347 &&
              RIMO_SC_AEQ_SIGNATURE == 0x41515347 && RIMO_SC_PD_SIGNATURE == 0x50445347 &&
              RIMO_HMC_INFO_SIGNATURE == 0x484D5347 && RIMO_PBLE_INFO_SIGNATURE == 0x50495347 &&
              RIMO_SRQ_SIGNATURE == 0x53525347);

// ---- Debug topics ------------------------------------------------------------------------------------------------

enum rimo_debug_mask : UINT32 {
    // The topics are single bits, so several fit into one UINT32 such as debug_mask:
    // RIMO_DEBUG_WQE together with RIMO_DEBUG_CQP is 0x5000.
    RIMO_DEBUG_ERR = 0x00000001,
    RIMO_DEBUG_INIT = 0x00000002,
    RIMO_DEBUG_DEV = 0x00000004,
    RIMO_DEBUG_CM = 0x00000008,
    RIMO_DEBUG_VERBS = 0x00000010,
    RIMO_DEBUG_PUDA = 0x00000020,
    RIMO_DEBUG_ILQ = 0x00000040,
    RIMO_DEBUG_IEQ = 0x00000080,
    RIMO_DEBUG_QP = 0x00000100,
    RIMO_DEBUG_CQ = 0x00000200,
    RIMO_DEBUG_MR = 0x00000400,
    RIMO_DEBUG_PBLE = 0x00000800,
    RIMO_DEBUG_WQE = 0x00001000,
    RIMO_DEBUG_AEQ = 0x00002000,
    RIMO_DEBUG_CQP = 0x00004000,
    RIMO_DEBUG_HMC = 0x00008000,
    RIMO_DEBUG_USER = 0x00010000,
    RIMO_DEBUG_VIRT = 0x00020000,
    RIMO_DEBUG_DCB = 0x00040000,
    // Bits 19 to 22 have no topic; the numbering jumps from bit 18 to bit 23 here.
    RIMO_DEBUG_CQE = 0x00800000,
    // Includes the bits without a topic, so a topic added later is covered without a change here.
    RIMO_DEBUG_ALL = 0xFFFFFFFF,
};

// ---- Operation codes of the control queue pair ------------------------------------------------------------------

enum rimo_cqp_op : UINT8 {
// The label is dropped in this expansion. A code has to fit the six bits of RIMO_OPCODE_MASK, so
// 0x3F is the highest that can be placed in a work request header.
#define RIMO_OP(name, code, label) name = code,
#include "rimo_opcodes.def"
#undef RIMO_OP
};
// The label of an operation code ("" for a code without one).
const CHAR *rimo_cqp_op_label(UINT8 op_code);

// ---- Registers ---------------------------------------------------------------------------------------------------

// One register as the PF and a VF reach it.
struct rimo_reg_pair {
    // Neither offset can be computed from the other. The tail register lies 0x80 above the
    // doorbell for the PF (0x8080 and 0x8000), but 0x1C00 below it for a VF (0xA000 and 0xBC00).
    UINT32 pf;
    UINT32 vf;
};
inline constexpr rimo_reg_pair RIMO_WQE_ALLOC = {0x4E3000, 0x30000};  // QP doorbell: the QP id
inline constexpr rimo_reg_pair RIMO_CQ_ARM = {0x4C4200, 0x2D000};     // CQ arm doorbell: the CQ id
// Register accesses are 32 bits wide, so the 64-bit address of the host context is split over two
// registers.
inline constexpr rimo_reg_pair RIMO_CQPSQ_CTX_HIGH = {0x8200, 0x9800};  // host context address, high half
inline constexpr rimo_reg_pair RIMO_CQPSQ_CTX_LOW = {0x8180, 0xAC00};   // host context address, low half
inline constexpr rimo_reg_pair RIMO_CQPSTATUS = {0x8100, 0xB800};       // non-zero while the CQP runs
inline constexpr rimo_reg_pair RIMO_CQPERRCODES = {0x8880, 0x9C00};     // 31-16 major, 15-0 minor
inline constexpr rimo_reg_pair RIMO_CQPTAIL = {0x8080, 0xA000};         // 10-0 tail, 31 error
inline constexpr rimo_reg_pair RIMO_CQPDB = {0x8000, 0xBC00};           // the software head
inline constexpr rimo_reg_pair RIMO_CQARM = {0x131080, 0xB400};
inline constexpr rimo_reg_pair RIMO_CQACK = {0x131100, 0xB000};         // CEQ consume
inline constexpr rimo_reg_pair RIMO_AEQALLOC = {0x131180, 0xA400};
inline constexpr UINT32 RIMO_PE_DB_CHECK = 0xBE484;  // bits 5-4 must read 1 or 2 (PF only)
// Mask first, then shift: a register value of 0x20 gives 2 and passes, while 0x00 gives 0 and 0x30
// gives 3, and both fail.
inline constexpr UINT32 RIMO_PE_DB_CHECK_SHIFT = 4, RIMO_PE_DB_CHECK_MASK = 0x30;
// The doorbells lie at a different distance into the mapped registers for a PF and a VF. A PF
// mapping has to be longer than 0x3F0000 bytes to contain them, which is why rimo_hw keeps the
// mapped length.
inline constexpr UINT32 RIMO_PF_DB_OFFSET = 0x3F0000, RIMO_VF_DB_OFFSET = 0x10000;
// The error flag shares the register with the tail, so mask before using the tail as an index:
// 0x80000005 is tail 5 with the error flag set.
inline constexpr UINT32 RIMO_CQPTAIL_ERROR = 0x80000000u, RIMO_CQPTAIL_MASK = 0x7FF;

// ---- Hardware-visible layouts --------------------------------------------------------------------------------

inline constexpr UINT32 RIMO_CQP_WQE_SIZE = 64;
inline constexpr UINT32 RIMO_CQP_CTX_SIZE = 64;
// The short and the long form of a completion entry. The avoid_mem_cflct flag of a completion
// queue tells which of the two strides its buffer has.
inline constexpr UINT32 RIMO_CCQE_SIZE = 32, RIMO_CCQE_SIZE_AVOID_CFLCT = 64;
inline constexpr UINT32 RIMO_CEQE_SIZE = 8, RIMO_AEQE_SIZE = 16;
inline constexpr UINT32 RIMO_CQP_WQE_HEADER = 3;  // the qword of the header
inline constexpr UINT64 RIMO_VALID_BIT = 1ull << 63;
// An operation code of 0x12 becomes 0x1200000000 in the header qword. The code must be widened to
// 64 bits before the shift, since shifting a 32-bit value by 32 is undefined.
inline constexpr UINT32 RIMO_OPCODE_SHIFT = 32;
inline constexpr UINT64 RIMO_OPCODE_MASK = 0x3Full << RIMO_OPCODE_SHIFT;
inline constexpr UINT64 RIMO_CCQE_ERROR = 1ull << 55;
inline constexpr UINT32 RIMO_CCQE_WQEIDX_SHIFT = 32;
// Fourteen bits, 45 to 32, so an index goes up to 16383. The operation code of a work request
// header also starts at bit 32 but is six bits wide; the two belong to different layouts and their
// masks cannot be exchanged.
inline constexpr UINT64 RIMO_CCQE_WQEIDX_MASK = 0x3FFFull << RIMO_CCQE_WQEIDX_SHIFT;

struct rimo_cqp_wqe {
    // The header is qword[RIMO_CQP_WQE_HEADER], the fourth qword and not the first.
    UINT64 qword[8];
};
struct rimo_ccqe {
    // Indexing an array of this type steps by 64 bytes. In a queue with 32-byte entries, entry i
    // starts at qword 4 * i, so its address has to be worked out from qwords or bytes: entry 3 is
    // at byte 96, not 192.
    UINT64 qword[8];  // the first four are the entry; the CCQ uses the 64-byte form
};
struct rimo_ceqe {
    UINT64 value;
};
struct rimo_aeqe {
    UINT64 qword[2];
};
struct rimo_cqp_host_ctx {
    UINT64 qword[8];
};
// These records overlay memory that the engine reads or writes, so a changed size would shift the
// entries after the first one. The completion entry is compared with its 64-byte form.
static_assert(sizeof(rimo_cqp_wqe) == RIMO_CQP_WQE_SIZE && sizeof(rimo_ccqe) == RIMO_CCQE_SIZE_AVOID_CFLCT &&
              sizeof(rimo_ceqe) == RIMO_CEQE_SIZE && sizeof(rimo_aeqe) == RIMO_AEQE_SIZE &&
              sizeof(rimo_cqp_host_ctx) == RIMO_CQP_CTX_SIZE);

// ---- Rings and lists ------------------------------------------------------------------------------------------

struct rimo_ring {
    // The volatile qualifier makes the compiler perform each access to head and tail. It gives
    // neither atomic updates nor ordering between processors, so a ring shared by several threads
    // still needs a lock or barriers.
    volatile UINT32 head;
    volatile UINT32 tail;
    UINT32 size;
};

// An item has no pointer to a payload, so an object that is queued embeds the item and is found
// again from the item's address. The same type serves as list head in rimo_sc_dev.
struct ostra_list_item {
    ostra_list_item *next;
    ostra_list_item *prev;
};

// ---- Forward declarations -----------------------------------------------------------------------------------

struct rimo_sc_dev;
// The records and function tables below mention these types through pointers before their
// definitions, for which the name is enough.
struct rimo_sc_cqp;
struct rimo_sc_cq;
struct rimo_sc_ceq;
struct rimo_sc_aeq;
struct rimo_sc_qp;
struct rimo_sc_pd;
struct rimo_qp_uk;
struct rimo_cq_uk;
struct rimo_vfdev;
struct rimo_hmc_obj_info;
struct rimo_hmc_sd_entry;
struct rimo_hmc_pble_info;
struct rimo_qp_uk_init_info;
struct rimo_cq_uk_init_info;
struct rimo_cq_init_info;
struct rimo_qp_init_info;
struct rimo_qp_host_ctx_info;
struct rimo_fast_reg_stag_info;
struct rimo_update_sds_info;
struct rimo_hmc_fpm_misc;
struct rimo_ccq_cqe_info;
struct rimo_aeqe_info;
struct rimo_dev_hw_stats;
struct rimo_dev_pestat;
struct rimo_hw;

// ---- Host memory cache records (filled by the host memory cache code) ----------------------------------------

struct rimo_hmc_obj_info {
    UINT64 base;
    UINT32 max_cnt;
    UINT32 cnt;
    // The record takes 24 bytes, a figure that enters the size check of the VF record at the end
    // of this header.
    UINT64 size;
};
inline constexpr UINT32 RIMO_HMC_IW_MAX = 15;

struct rimo_hmc_sd_table {
    void *addr;
    UINT32 sd_cnt;
    UINT32 ref_cnt;
    rimo_hmc_sd_entry *sd_entry;
};

struct rimo_hmc_info {
    UINT32 signature;
    UINT8 hmc_fn_id;
    UINT16 first_sd_index;
    rimo_hmc_obj_info *hmc_obj;
    ostra_virt_mem hmc_obj_virt_mem;
    rimo_hmc_sd_table sd_table;
    // This array takes 8192 bytes and makes the whole record too large for a kernel stack; embed
    // it in an allocated record, as rimo_vfdev does.
    UINT16 sd_indexes[4096];
};

struct rimo_hw {
    // Absent when the adapter was opened for register access through configuration space, so go
    // through rimo_rd32 and rimo_wr32 rather than dereferencing it.
    UINT8 *hw_addr;  // the mapped register space
    UINT32 hw_len;   // its mapped bytes: no doorbell is placed past them
    void *back;      // the adapter: the handle of register access
    rimo_hmc_info hmc;
};

// ---- Statistics block -----------------------------------------------------------------------------------------

inline constexpr UINT32 RIMO_HW_STAT_INDEX_MAX_32 = 9, RIMO_HW_STAT_INDEX_MAX_64 = 26;
enum rimo_hw_stat_index_32b : UINT32 {
// Just the 32-bit entries produce an enumerator, so the numbers run from 0 without gaps and match
// the positions in kCounters32 and in the stat_value_32 arrays.
#define RIMO_COUNTER_32(name, pf, vf) RIMO_HW_STAT_INDEX_##name,
#define RIMO_COUNTER_64(name, pf, vf)
#include "rimo_counters.def"
#undef RIMO_COUNTER_32
#undef RIMO_COUNTER_64
    // Stands behind the last counter and so equals their number.
    RIMO_HW_STAT_INDEX_MAX_32B
};
enum rimo_hw_stat_index_64b : UINT32 {
#define RIMO_COUNTER_32(name, pf, vf)
#define RIMO_COUNTER_64(name, pf, vf) RIMO_HW_STAT_INDEX_##name,
#include "rimo_counters.def"
#undef RIMO_COUNTER_32
#undef RIMO_COUNTER_64
    RIMO_HW_STAT_INDEX_MAX_64B
};
// The constants size the arrays and bound the loops, while the enumerators come from the list. A
// counter added to the list without raising its constant stops the build instead of indexing past
// an array.
static_assert(RIMO_HW_STAT_INDEX_MAX_32B == RIMO_HW_STAT_INDEX_MAX_32 &&
              RIMO_HW_STAT_INDEX_MAX_64B == RIMO_HW_STAT_INDEX_MAX_64);

struct rimo_dev_hw_stats {
    // The 32-bit counters also get 64-bit slots, because a running total may pass 2^32 after
    // several wraps of its register.
    UINT64 stat_value_32[RIMO_HW_STAT_INDEX_MAX_32];
    UINT64 stat_value_64[RIMO_HW_STAT_INDEX_MAX_64];
};
// (9 + 26) * 8 bytes. The record also travels as the payload of a statistics message, so its size
// is part of the agreement between the PF and a VF.
static_assert(sizeof(rimo_dev_hw_stats) == 280);

struct rimo_dev_hw_stat_offsets {
    // An offset of 0 marks a counter without a register, which then reads 0 and leaves its total
    // unchanged.
    UINT32 stat_offset_32[RIMO_HW_STAT_INDEX_MAX_32];
    UINT32 stat_offset_64[RIMO_HW_STAT_INDEX_MAX_64];
};

struct iw_device_pestat_ops {
    // Has to be called before the other four, which work from the register access, offsets and
    // baseline it stores. rimo_device_init_pestat sets just the signature and this table's
    // pointer.
    void (*iw_hw_stat_init)(rimo_dev_pestat *, UINT8, rimo_hw *, BOOLEAN);
    void (*iw_hw_stat_read_32)(rimo_dev_pestat *, rimo_hw_stat_index_32b, UINT64 *);
    void (*iw_hw_stat_read_64)(rimo_dev_pestat *, rimo_hw_stat_index_64b, UINT64 *);
    void (*iw_hw_stat_read_all)(rimo_dev_pestat *, rimo_dev_hw_stats *);
    void (*iw_hw_stat_refresh_all)(rimo_dev_pestat *);
};

struct rimo_dev_pestat {
    UINT32 signature;
    rimo_hw *hw;
    const iw_device_pestat_ops *ops;
    // The running totals, handed out by the read functions. rimo_hw_stat_init does not clear them,
    // so the block's memory has to be zeroed beforehand for totals that start at 0.
    rimo_dev_hw_stats hw_stats;
    // The raw register values of the latest read, not totals. Overwriting one of them makes the
    // next read add a wrong difference.
    rimo_dev_hw_stats last_read_hw_stats;
    rimo_dev_hw_stat_offsets hw_stat_offsets;
    // The functions of rimo_pestat.cpp do not take this lock. A read changes the total and the
    // baseline in separate steps, so callers that share a block between threads have to hold it
    // around the call.
    ostra_spinlock stats_lock;
};

// ---- Virtual channel messages ----------------------------------------------------------------------------------

enum iw_vchnl_op : UINT16 {
    // The values are written out because both ends of the channel exchange them: renumbering one
    // breaks communication with a peer built from the earlier list.
    RIMO_VCHNL_OP_GET_VER = 0,
    RIMO_VCHNL_OP_GET_HMC_FCN = 1,
    RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE = 2,
    RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE = 3,
    RIMO_VCHNL_OP_GET_STATS = 4,
};
// Sizes the per-VF arrays of rimo_sc_dev, so an index into them has to be checked to be below 32
// first, above all when it arrives with a message.
inline constexpr UINT32 RIMO_VCHNL_MAX_VF = 32;
inline constexpr UINT32 RIMO_VCHNL_CHNL_VER = 0;

#pragma pack(push, 1)
// Packed and exchanged between a VF and the PF, so the order and widths of the fields are fixed.
// The fields before the payload take 2 + 2 + 2 + 2 + 8 = 16 bytes.
struct rimo_virtchnl_op_buf {
    UINT16 iw_op_code;
    UINT16 iw_op_ver;
    UINT16 iw_chnl_buf_len;
    UINT16 rsvd;
    UINT64 iw_chnl_op_ctx;
    // The first byte of a payload that may run on past the end of the struct. sizeof counts this
    // byte and gives 17, so payload lengths are worked out from RIMO_VCHNL_HEADER instead.
    UINT8 iw_chnl_buf[1];
};
// The header is as long as that of a request, so the payload starts at the same place, but the
// fields are in another order: here the context comes first. A buffer read through the wrong type
// gives a wrong length and context.
struct rimo_virtchnl_resp_buf {
    UINT64 iw_chnl_op_ctx;
    UINT16 iw_chnl_buf_len;
    // Sixteen bits wide while rimo_status_code is 32, so a status has to lie between -32768 and
    // 32767 to arrive unchanged. The sign is kept when it is widened again.
    INT16 iw_op_ret_code;
    UINT16 rsvd[2];
    UINT8 iw_chnl_buf[1];
};
struct rimo_virtchnl_hmc_obj_range {
    UINT16 obj_type;
    // Puts start_index at offset 4, a multiple of its size, in a record that packing leaves
    // without padding.
    UINT16 rsvd;
    UINT32 start_index;
    UINT32 obj_count;
};
#pragma pack(pop)
inline constexpr UINT32 RIMO_VCHNL_HEADER = 16;
// Both payloads must start at byte 16, since the message lengths below are built on that one
// constant.
static_assert(offsetof(rimo_virtchnl_op_buf, iw_chnl_buf) == RIMO_VCHNL_HEADER &&
              offsetof(rimo_virtchnl_resp_buf, iw_chnl_buf) == RIMO_VCHNL_HEADER &&
              sizeof(rimo_virtchnl_hmc_obj_range) == 12);
// Whole message lengths of the requests and responses.
inline constexpr UINT16 RIMO_VCHNL_LEN_NO_DATA = 17;  // a request without data, a result response
// Header plus the 12 bytes of a range, 28 in total. Adding the range to
// sizeof(rimo_virtchnl_op_buf) would give 29, because that size already counts the first payload
// byte.
inline constexpr UINT16 RIMO_VCHNL_LEN_RANGE = RIMO_VCHNL_HEADER + sizeof(rimo_virtchnl_hmc_obj_range);
inline constexpr UINT16 RIMO_VCHNL_LEN_VER = RIMO_VCHNL_HEADER + sizeof(UINT32);
inline constexpr UINT16 RIMO_VCHNL_LEN_HMC_FCN = RIMO_VCHNL_HEADER + sizeof(UINT16);
// 16 + 280 = 296 bytes, the longest of the lengths defined here; it fits the 528 bytes of
// rimo_vchnl_vf_msg_buffer.
inline constexpr UINT16 RIMO_VCHNL_LEN_STATS = RIMO_VCHNL_HEADER + sizeof(rimo_dev_hw_stats);
static_assert(RIMO_VCHNL_LEN_RANGE == 28 && RIMO_VCHNL_LEN_VER == 20 && RIMO_VCHNL_LEN_HMC_FCN == 18 &&
              RIMO_VCHNL_LEN_STATS == 296);

struct rimo_vchnl_vf_msg_buffer {
    rimo_virtchnl_op_buf vchnl_msg;
    // Continues the payload that begins in vchnl_msg.iw_chnl_buf, with no gap since the packed
    // message ends at byte 17. Together they hold 1 + 511 = 512 payload bytes.
    CHAR parm_buffer[511];
};
static_assert(sizeof(rimo_vchnl_vf_msg_buffer) == 528);

struct rimo_virtchnl_req {
    rimo_sc_dev *dev;
    rimo_virtchnl_op_buf *vchnl_msg;
    void *parm;
    UINT32 vf_id;
    UINT16 parm_len;
    // As wide as iw_op_ret_code in the response, so it has the same range limit.
    INT16 ret_code;
};

struct rimo_vchnl_if {
    // The length counts bytes of msg, and msg is an untyped byte buffer, so a receiver has to
    // compare len with the header and the expected payload before it reads the fields.
    rimo_status_code (*vchnl_recv)(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len);
    rimo_status_code (*vchnl_send)(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len);
};

// ---- Operations tables ---------------------------------------------------------------------------------------

struct rimo_cqp_init_info;
// Pointer parameters need no more than the names of these types, which lets the tables stand ahead
// of the record definitions.
struct rimo_ccq_init_info;
struct rimo_ceq_init_info;
struct rimo_aeq_init_info;
struct rimo_create_qp_info;
struct rimo_modify_qp_info;
struct rimo_modify_cq_info;
struct rimo_allocate_stag_info;
struct rimo_reg_ns_stag_info;
struct rimo_register_shared_stag;
struct rimo_dealloc_stag_info;
struct rimo_mw_alloc_info;
struct rimo_local_mac_ipaddr_entry_info;
struct rimo_add_arp_cache_entry_info;
struct rimo_apbvt_info;
struct rimo_qhash_table_info;
struct rimo_cqp_manage_push_page_info;
struct rimo_upload_context_info;
struct rimo_qp_flush_info;
struct rimo_manage_vf_pble_info;
struct rimo_hmc_create_obj_info;
struct rimo_hmc_del_obj_info;
struct rimo_hmc_fcn_info;

struct iw_cqp_ops_t {
    // The device holds pointers to const tables like this one and calls through them, so a new
    // operation needs both a member here and an entry where the table is filled in. A member left
    // out of an initializer is null.
    rimo_status_code (*cqp_init)(rimo_sc_cqp *, rimo_cqp_init_info *);
    rimo_status_code (*cqp_create)(rimo_sc_cqp *, BOOLEAN, UINT16 *, UINT16 *);
    void (*cqp_post_sq)(rimo_sc_cqp *);
    UINT64 *(*cqp_get_next_send_wqe)(rimo_sc_cqp *, UINT64);
    rimo_status_code (*cqp_destroy)(rimo_sc_cqp *);
    rimo_status_code (*poll_for_cqp_op_done)(rimo_sc_cqp *, UINT8, rimo_ccq_cqe_info *);
};
struct iw_ccq_ops_t {
    rimo_status_code (*ccq_init)(rimo_sc_cq *, rimo_ccq_init_info *);
    rimo_status_code (*ccq_create)(rimo_sc_cq *, UINT64, BOOLEAN, BOOLEAN);
    rimo_status_code (*ccq_destroy)(rimo_sc_cq *, UINT64, BOOLEAN);
    rimo_status_code (*ccq_create_done)(rimo_sc_cq *);
    rimo_status_code (*ccq_get_cqe_info)(rimo_sc_cq *, rimo_ccq_cqe_info *);
    void (*ccq_arm)(rimo_sc_cq *);
};
struct iw_ceq_ops_t {
    rimo_status_code (*ceq_init)(rimo_sc_ceq *, rimo_ceq_init_info *);
    rimo_status_code (*ceq_create)(rimo_sc_ceq *, UINT64, BOOLEAN);
    rimo_status_code (*cceq_create_done)(rimo_sc_ceq *);
    rimo_status_code (*cceq_destroy_done)(rimo_sc_ceq *);
    rimo_status_code (*cceq_create)(rimo_sc_ceq *, UINT64);
    rimo_status_code (*ceq_destroy)(rimo_sc_ceq *, UINT64, BOOLEAN);
    void *(*process_ceq)(rimo_sc_dev *, rimo_sc_ceq *);
};
struct iw_aeq_ops_t {
    rimo_status_code (*aeq_init)(rimo_sc_aeq *, rimo_aeq_init_info *);
    rimo_status_code (*aeq_create)(rimo_sc_aeq *, UINT64, BOOLEAN);
    rimo_status_code (*aeq_destroy)(rimo_sc_aeq *, UINT64, BOOLEAN);
    rimo_status_code (*get_next_aeqe)(rimo_sc_aeq *, rimo_aeqe_info *);
    rimo_status_code (*repost_aeq_entries)(rimo_sc_dev *, UINT32);
    rimo_status_code (*aeq_create_done)(rimo_sc_aeq *);
    rimo_status_code (*aeq_destroy_done)(rimo_sc_aeq *);
};
struct iw_pd_ops_t {
    void (*pd_init)(rimo_sc_dev *, rimo_sc_pd *, UINT16);
};
struct iw_priv_qp_ops_t {
    rimo_status_code (*qp_init)(rimo_sc_qp *, rimo_qp_init_info *);
    rimo_status_code (*qp_create)(rimo_sc_qp *, rimo_create_qp_info *, UINT64, BOOLEAN);
    rimo_status_code (*qp_modify)(rimo_sc_qp *, rimo_modify_qp_info *, UINT64, BOOLEAN);
    // The three BOOLEAN parameters have no names here, and the compiler accepts them in a wrong
    // order. Compare a call with the function behind the pointer before changing it.
    rimo_status_code (*qp_destroy)(rimo_sc_qp *, UINT64, BOOLEAN, BOOLEAN, BOOLEAN);
    rimo_status_code (*qp_flush_wqes)(rimo_sc_qp *, rimo_qp_flush_info *, UINT64, BOOLEAN);
    rimo_status_code (*qp_upload_context)(rimo_sc_dev *, rimo_upload_context_info *, UINT64, BOOLEAN);
    // rimo_sc_qp_setctx has this signature. The buffer must cover RIMO_QP_CTX_SIZE bytes, and its
    // old contents matter: bits that no valid field covers are kept, so a new buffer has to be
    // zeroed first.
    rimo_status_code (*qp_setctx)(rimo_sc_qp *, UINT64 *, rimo_qp_host_ctx_info *);
    void (*qp_send_lsmm)(rimo_sc_qp *, void *, UINT32, UINT32);
    void (*qp_send_lsmm_nostag)(rimo_sc_qp *, void *, UINT32);
    void (*qp_send_rtt)(rimo_sc_qp *, BOOLEAN);
    // Takes no separate UINT64, unlike the create, modify and destroy calls above; the identifier
    // of the request is the wr_id in the information record.
    rimo_status_code (*iw_mr_fast_register)(rimo_sc_qp *, rimo_fast_reg_stag_info *, BOOLEAN);
};
struct iw_priv_cq_ops_t {
    rimo_status_code (*cq_init)(rimo_sc_cq *, rimo_cq_init_info *);
    rimo_status_code (*cq_create)(rimo_sc_cq *, UINT64, BOOLEAN, BOOLEAN);
    rimo_status_code (*cq_destroy)(rimo_sc_cq *, UINT64, BOOLEAN);
    rimo_status_code (*cq_modify)(rimo_sc_cq *, rimo_modify_cq_info *, UINT64, BOOLEAN);
};
struct iw_mr_ops_t {
    rimo_status_code (*alloc_stag)(rimo_sc_dev *, rimo_allocate_stag_info *, UINT64, BOOLEAN);
    rimo_status_code (*mr_reg_non_shared)(rimo_sc_dev *, rimo_reg_ns_stag_info *, UINT64, BOOLEAN);
    rimo_status_code (*mr_reg_shared)(rimo_sc_dev *, rimo_register_shared_stag *, UINT64, BOOLEAN);
    rimo_status_code (*dealloc_stag)(rimo_sc_dev *, rimo_dealloc_stag_info *, UINT64, BOOLEAN);
    rimo_status_code (*query_stag)(rimo_sc_dev *, UINT64, UINT32, BOOLEAN);
    rimo_status_code (*mw_alloc)(rimo_sc_dev *, UINT64, UINT32, UINT16, BOOLEAN);
};
struct iw_cqp_misc_ops_t {
    rimo_status_code (*manage_push_page)(rimo_sc_cqp *, rimo_cqp_manage_push_page_info *, UINT64, BOOLEAN);
    // The UINT64 comes right after the queue pair here, but after the information record in calls
    // such as manage_push_page. Integers convert to one another silently, so a UINT64, UINT8 or
    // BOOLEAN in the wrong place still compiles.
    rimo_status_code (*manage_hmc_pm_func_table)(rimo_sc_cqp *, UINT64, UINT8, BOOLEAN, BOOLEAN);
    rimo_status_code (*set_hmc_resource_profile)(rimo_sc_cqp *, UINT64, UINT8, UINT8, BOOLEAN, BOOLEAN);
    rimo_status_code (*commit_fpm_values)(rimo_sc_cqp *, UINT64, UINT8, ostra_dma_mem *, BOOLEAN, UINT8);
    rimo_status_code (*query_fpm_values)(rimo_sc_cqp *, UINT64, UINT8, ostra_dma_mem *, BOOLEAN, UINT8);
    rimo_status_code (*static_hmc_pages_allocated)(rimo_sc_cqp *, UINT64, UINT8, BOOLEAN, BOOLEAN);
    rimo_status_code (*add_arp_cache_entry)(rimo_sc_cqp *, rimo_add_arp_cache_entry_info *, UINT64, BOOLEAN);
    rimo_status_code (*del_arp_cache_entry)(rimo_sc_cqp *, UINT64, UINT16, BOOLEAN);
    rimo_status_code (*query_arp_cache_entry)(rimo_sc_cqp *, UINT64, UINT16, BOOLEAN);
    rimo_status_code (*manage_apbvt_entry)(rimo_sc_cqp *, rimo_apbvt_info *, UINT64, BOOLEAN);
    rimo_status_code (*manage_qhash_table_entry)(rimo_sc_cqp *, rimo_qhash_table_info *, UINT64, BOOLEAN);
    rimo_status_code (*alloc_local_mac_ipaddr_table_entry)(rimo_sc_cqp *, UINT64, BOOLEAN);
    rimo_status_code (*add_local_mac_ipaddr_entry)(rimo_sc_cqp *, rimo_local_mac_ipaddr_entry_info *, UINT64, BOOLEAN);
    rimo_status_code (*del_local_mac_ipaddr_entry)(rimo_sc_cqp *, UINT64, UINT8, UINT8, BOOLEAN);
    rimo_status_code (*cqp_nop)(rimo_sc_cqp *, UINT64, BOOLEAN);
    // This call and the two below take nothing but the control queue pair, so their arguments do
    // not say which of several outstanding commands is meant.
    rimo_status_code (*commit_fpm_values_done)(rimo_sc_cqp *);
    rimo_status_code (*query_fpm_values_done)(rimo_sc_cqp *);
    rimo_status_code (*manage_hmc_pm_func_table_done)(rimo_sc_cqp *);
    rimo_status_code (*update_suspend_qp)(rimo_sc_cqp *, rimo_sc_qp *, UINT64);
    rimo_status_code (*update_resume_qp)(rimo_sc_cqp *, rimo_sc_qp *, UINT64);
};
struct iw_hmc_ops_t {
    rimo_status_code (*init_iw_hmc)(rimo_sc_dev *, UINT8);
    rimo_status_code (*parse_fpm_query_buf)(UINT64 *, rimo_hmc_info *, rimo_hmc_fpm_misc *);
    rimo_status_code (*configure_iw_fpm)(rimo_sc_dev *, UINT8);
    rimo_status_code (*parse_fpm_commit_buf)(UINT64 *, rimo_hmc_obj_info *);
    rimo_status_code (*pf_hmc_init_pble)(rimo_sc_dev *);
    rimo_status_code (*pf_hmc_allocate_pble)(rimo_sc_dev *, UINT32, UINT32 *);
    rimo_status_code (*pfvf_hmc_free_pble)(rimo_sc_dev *, UINT32, UINT32);
    rimo_status_code (*pf_hmc_del_pble_objects)(rimo_sc_dev *, UINT8);
    rimo_status_code (*pf_hmc_pble_get_va)(rimo_sc_dev *, UINT32, UINT32, UINT64 *);
    rimo_status_code (*pf_hmc_pble_get_first_fpm_index)(rimo_sc_dev *, UINT32, UINT32, UINT32 *);
    rimo_status_code (*create_hmc_object)(rimo_sc_dev *, rimo_hmc_create_obj_info *);
    rimo_status_code (*del_hmc_object)(rimo_sc_dev *, rimo_hmc_del_obj_info *);
    rimo_status_code (*pf_init_vfhmc)(rimo_sc_dev *, UINT8, UINT32 *);
    rimo_status_code (*vf_configure_vffpm)(rimo_sc_dev *, UINT32 *);
};
struct iw_vf_cqp_ops_t {
    rimo_status_code (*manage_vf_pble_bp)(rimo_sc_cqp *, rimo_manage_vf_pble_info *, UINT64, BOOLEAN);
};
struct iw_device_uk_ops_t {
    rimo_status_code (*iwarp_cq_uk_init)(rimo_cq_uk *, rimo_cq_uk_init_info *);
    rimo_status_code (*iwarp_qp_uk_init)(rimo_qp_uk *, rimo_qp_uk_init_info *);
};
struct iw_qp_uk_ops_t;
struct iw_cq_ops_t;

// ---- The device ------------------------------------------------------------------------------------------------

struct rimo_dev_uk {
    UINT32 signature;
    const iw_device_uk_ops_t *ops_uk;
};

struct rimo_hmc_fpm_misc {
    UINT32 signature;
    UINT32 max_ceqs;
    UINT32 max_sds;
    UINT32 xf_block_size;
    UINT32 q1_block_size;
    UINT32 ht_multiplier;
    UINT32 timer_bucket;
};

inline constexpr UINT32 RIMO_CQP_CMD_CODES = 31;  // codes 0..30 of the command queue
inline constexpr UINT32 RIMO_MAX_CEQS = 256;

struct rimo_sc_dev {
    ostra_list_item cqp_cmd_head;
    ostra_spinlock cqp_lock;
    rimo_dev_uk dev_uk;
    rimo_dev_pestat dev_pestat;
    ostra_dma_mem vf_fpm_query_buf[RIMO_VCHNL_MAX_VF];
    // Each of the two buffers is held as an address for the engine (_pa) and a pointer for the
    // processor. Both must describe the same memory and be changed together.
    UINT64 fpm_query_buf_pa;
    UINT64 fpm_commit_buf_pa;
    UINT64 *fpm_query_buf;
    UINT64 *fpm_commit_buf;
    void *back_dev;
    rimo_hw *hw;
    UINT8 *db_addr;
    rimo_hmc_info *hmc_info;
    rimo_hmc_pble_info *pble_info;
    rimo_vfdev *vf_dev[RIMO_VCHNL_MAX_VF];
    rimo_sc_cqp *cqp;
    rimo_sc_aeq *aeq;
    // One pointer per possible queue, 256 in all, so a queue id has to be below RIMO_MAX_CEQS
    // before it is used as an index.
    rimo_sc_ceq *ceq[RIMO_MAX_CEQS];
    rimo_sc_cq *ccq;
    // The tables are const and can be shared between devices; giving one device other behaviour
    // means pointing it to another table, not changing an entry.
    const iw_cqp_ops_t *cqp_ops;
    const iw_ccq_ops_t *ccq_ops;
    const iw_ceq_ops_t *ceq_ops;
    const iw_aeq_ops_t *aeq_ops;
    const iw_pd_ops_t *iw_pd_ops;
    const iw_priv_qp_ops_t *iw_priv_qp_ops;
    const iw_priv_cq_ops_t *iw_priv_cq_ops;
    const iw_mr_ops_t *mr_ops;
    const iw_cqp_misc_ops_t *cqp_misc_ops;
    const iw_hmc_ops_t *hmc_ops;
    rimo_vchnl_if vchnl_if;
    UINT32 ilq_count;
    ostra_virt_mem ilq_mem;
    void *ilq;
    UINT32 ieq_count;
    ostra_virt_mem ieq_mem;
    void *ieq;
    const iw_vf_cqp_ops_t *iw_vf_cqp_ops;
    rimo_hmc_fpm_misc hmc_fpm_misc;
    UINT16 qs_handle;
    UINT32 debug_mask;
    // Sixteen bits here, but the queue pair context has room for twelve, so a value above 4095
    // would lose its upper bits there.
    UINT16 exception_lan_queue;
    UINT8 hmc_fn_id;
    BOOLEAN is_pf;
    UINT8 vf_id;
    // One counter per command code, so an index has to be at most 30. A new code needs a larger
    // RIMO_CQP_CMD_CODES.
    UINT64 cqp_cmd_stats[RIMO_CQP_CMD_CODES];
    rimo_vchnl_vf_msg_buffer vchnl_vf_msg_buf;
    // What the engine's start found in the VSI's control registers, put back by the stop.
    UINT32 saved_vsi_rdma_ctrl;
    UINT32 saved_vsi_loopback;
    UINT16 saved_vsi;
    // Zero is a possible content of the saved registers and a possible VSI number, so the saved
    // values alone cannot show whether something was saved.
    BOOLEAN vsi_saved;
    BOOLEAN pe_started;  // the whole start ran (and no stop since): releasing the adapter stops the engine
};

struct rimo_device_init_info {
    UINT64 fpm_query_buf_pa;
    UINT64 fpm_commit_buf_pa;
    UINT64 *fpm_query_buf;
    UINT64 *fpm_commit_buf;
    rimo_hw *hw;
    void *bar0;
    UINT32 bar0_len;  // the bytes mapped at bar0
    // Has the type of the send member of rimo_vchnl_if. The creator of the device supplies just
    // this direction; there is no receive function in this record.
    rimo_status_code (*vchnl_send)(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len);
    UINT16 qs_handle;
    UINT16 exception_lan_queue;
    UINT8 hmc_fn_id;
    BOOLEAN is_pf;
    UINT32 debug_mask;
};

// ---- Control queue pair ---------------------------------------------------------------------------------------

struct rimo_update_sds_info;
using rimo_process_cqp_sds_fn = rimo_status_code (*)(rimo_sc_dev *, rimo_update_sds_info *);

struct rimo_sc_cqp {
    UINT32 signature;
    UINT32 size;
    // The address of the send queue for the engine; sq_base is the processor's pointer to the same
    // memory. host_ctx_pa and host_ctx form a pair in the same way.
    UINT64 sq_pa;
    UINT64 host_ctx_pa;
    void *back_cqp;
    rimo_sc_dev *dev;
    rimo_process_cqp_sds_fn process_cqp_sds;
    ostra_dma_mem sdbuf;
    rimo_ring sq_ring;
    rimo_cqp_wqe *sq_base;
    UINT64 *host_ctx;
    UINT64 *scratch_array;
    UINT32 cqp_id;
    UINT32 sq_size;
    UINT32 hw_sq_size;
    UINT8 struct_ver;
    BOOLEAN polarity;
    BOOLEAN en_datacenter_tcp;
    UINT8 hmc_profile;
    UINT8 enabled_vf_count;
    UINT8 timeout_count;
};
// A written-out number with no assertion beside it, so changing the fields of rimo_sc_cqp means
// comparing it with sizeof by hand.
inline constexpr UINT32 RIMO_SC_CQP_SIZE = 136;

struct rimo_cqp_init_info {
    UINT64 cqp_compl_ctx;
    UINT64 host_ctx_pa;
    UINT64 sq_pa;
    rimo_sc_dev *dev;
    rimo_cqp_wqe *sq;
    UINT64 *host_ctx;
    UINT64 *scratch_array;
    UINT32 sq_size;
    UINT8 struct_ver;
    UINT8 en_datacenter_tcp;
    UINT8 hmc_profile;
    UINT8 enabled_vf_count;
};

// ---- Completion queues (the CCQ and the iWARP CQs) --------------------------------------------------------------

struct iw_cq_ops_t;
struct rimo_cq_uk {
    // Stays the first member of a record that is itself the first member of rimo_sc_cq, so the
    // signature is found at offset 0 of both.
    UINT32 signature;
    rimo_ccqe *cq_base;  // entries of 32 bytes, or 64 with avoid_mem_cflct
    UINT32 *cqe_alloc_reg;
    UINT64 *shadow_area;
    UINT32 cq_id;
    UINT32 cq_size;
    rimo_ring cq_ring;
    UINT8 polarity;
    BOOLEAN avoid_mem_cflct;
    const iw_cq_ops_t *ops;
};

struct rimo_sc_cq {
    // Must remain first: the user-kernel part then has the same address as the whole record, and a
    // pointer to one can be converted into a pointer to the other.
    rimo_cq_uk cq_uk;
    UINT64 cq_pa;
    UINT64 shadow_area_pa;
    rimo_sc_dev *dev;
    void *pbl_list;
    void *back_cq;
    UINT32 ceq_id;
    UINT32 shadow_read_threshold;
    BOOLEAN ceqe_mask;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    UINT8 cq_type;
    BOOLEAN ceq_id_valid;
    BOOLEAN tph_en;
    UINT8 tph_val;
    UINT32 first_pm_pbl_idx;
    BOOLEAN check_overflow;
};
inline constexpr UINT8 RIMO_CQ_TYPE_IWARP = 1, RIMO_CQ_TYPE_CQP = 4;

struct rimo_ccq_init_info {
    UINT64 cq_pa;
    UINT64 shadow_area_pa;
    rimo_sc_dev *dev;
    rimo_ccqe *cq_base;
    UINT64 *shadow_area;
    void *pbl_list;
    UINT32 num_elem;
    UINT32 ceq_id;
    UINT32 shadow_read_threshold;
    BOOLEAN ceqe_mask;
    BOOLEAN ceq_id_valid;
    BOOLEAN tph_en;
    UINT8 tph_val;
    // Selects 64-byte entries, which doubles the memory behind cq_base: 128 entries take 8192
    // bytes instead of 4096.
    BOOLEAN avoid_mem_cflct;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    UINT32 first_pm_pbl_idx;
};

struct rimo_ccq_cqe_info {
    rimo_sc_cqp *cqp;
    UINT64 scratch;
    UINT32 op_ret_val;
    // The major and minor codes are 16 bits each, the same split as in RIMO_CQPERRCODES, where
    // 0x00020005 means major 2 and minor 5.
    UINT16 maj_err_code;
    UINT16 min_err_code;
    UINT8 op_code;
    BOOLEAN error;
};

// ---- Event queues ----------------------------------------------------------------------------------------------

struct rimo_sc_ceq {
    UINT32 signature;
    UINT32 size;
    UINT64 ceq_elem_pa;
    rimo_sc_dev *dev;
    rimo_ceqe *ceqe_base;
    void *pbl_list;
    UINT32 ceq_id;
    // A number of entries, not of bytes. An entry has 8 bytes, so 256 of them need 2048 bytes at
    // ceqe_base.
    UINT32 elem_cnt;
    rimo_ring ceq_ring;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    BOOLEAN tph_en;
    UINT8 tph_val;
    UINT32 first_pm_pbl_idx;
    BOOLEAN polarity;
};
struct rimo_ceq_init_info {
    UINT64 ceqe_pa;
    rimo_sc_dev *dev;
    rimo_ceqe *ceqe_base;
    void *pbl_list;
    UINT32 elem_cnt;
    UINT32 ceq_id;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    BOOLEAN tph_en;
    UINT8 tph_val;
    UINT32 first_pm_pbl_idx;
};

struct rimo_sc_aeq {
    UINT32 signature;
    UINT32 size;
    UINT64 aeq_elem_pa;
    rimo_sc_dev *dev;
    rimo_aeqe *aeqe_base;
    void *pbl_list;
    // Counts entries of 16 bytes, twice the size of a CEQ entry, so 256 of them need 4096 bytes.
    UINT32 elem_cnt;
    rimo_ring aeq_ring;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    UINT32 first_pm_pbl_idx;
    BOOLEAN polarity;
};
struct rimo_aeq_init_info {
    UINT64 aeq_elem_pa;
    rimo_sc_dev *dev;
    rimo_aeqe *aeqe_base;
    void *pbl_list;
    UINT32 elem_cnt;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    UINT32 first_pm_pbl_idx;
};

struct rimo_aeqe_info {
    UINT64 compl_ctx;
    // One number for either kind of queue, so the qp and cq flags have to be looked at before it
    // is used to find a record.
    UINT32 qp_cq_id;
    UINT16 ae_id;
    UINT16 wqe_idx;
    UINT8 tcp_state;
    UINT8 iwarp_state;
    BOOLEAN qp;
    BOOLEAN cq;
    BOOLEAN sq;
    BOOLEAN in_rdrsp_wr;
    BOOLEAN out_rdrsp;
    UINT8 q2_data_written;
    BOOLEAN aeqe_overflow;
};

// ---- Protection domain and queue pair (the records the control commands read) ------------------------------------

struct rimo_sc_pd {
    UINT32 signature;
    UINT32 size;
    rimo_sc_dev *dev;
    UINT16 pd_id;
};
inline constexpr UINT32 RIMO_SC_PD_SIZE = 24;
// 4 + 4 + 8 + 2 bytes and 6 of padding make 24. The 8 bytes of the device pointer are part of
// that, so the assertion holds for 64-bit builds and fails for 32-bit ones.
static_assert(sizeof(rimo_sc_pd) == RIMO_SC_PD_SIZE);

struct iw_qp_uk_ops_t;
struct rimo_qp_uk {
    UINT32 signature;
    UINT64 *sq_base;
    UINT64 *rq_base;
    UINT32 *wqe_alloc_reg;
    UINT64 *sq_wrid_array;
    UINT64 *rq_wrid_array;
    UINT64 *shadow_area;
    UINT32 *push_db;
    UINT64 *push_wqe;
    rimo_ring sq_ring;
    rimo_ring rq_ring;
    rimo_ring initial_ring;
    UINT32 qp_id;
    UINT32 sq_size;
    UINT32 rq_size;
    const iw_qp_uk_ops_t *ops;
    BOOLEAN use_srq;
    UINT8 swqe_polarity;
    UINT8 swqe_polarity_deferred;
    UINT8 rwqe_polarity;
    // Goes into two bits of context qword 0, so it has to be a code from 0 to 3; a byte count such
    // as 32 would be masked down to 0.
    UINT8 rq_wqe_size;
    UINT8 rq_wqe_size_multiplier;
    UINT8 max_sq_frag_cnt;
    UINT8 max_rq_frag_cnt;
    BOOLEAN deferred_flag;
};

struct rimo_sc_qp {
    // Must remain first, so that the user-kernel part and the whole record have the same address.
    // A caller holding the whole record passes the address of this member to the functions of
    // iw_qp_uk_ops_t.
    rimo_qp_uk qp_uk;
    UINT64 sq_pa;
    UINT64 rq_pa;
    UINT64 hw_host_ctx_pa;
    UINT64 shadow_area_pa;
    // Comes from this record, yet rimo_sc_qp_setctx writes it to the context just when the iWARP
    // information is valid, unlike sq_pa and rq_pa, which it writes on each successful call.
    UINT64 q2_pa;
    rimo_sc_dev *dev;
    rimo_sc_pd *pd;
    UINT64 *hw_host_ctx;
    void *llp_stream_handle;
    void *back_qp;
    void *pfpdu;
    UINT8 *q2_buf;
    // rimo_sc_qp_setctx takes the completion context from rimo_qp_host_ctx_info and not from here,
    // so changing this copy alone does not change what the engine is given. The same holds for
    // push_idx.
    UINT64 qp_compl_ctx;
    // The context has ten bits for this handle, so it must stay below 1024. exception_lan_queue
    // has twelve bits and must stay below 4096.
    UINT16 qs_handle;
    UINT16 exception_lan_queue;
    UINT16 push_idx;
    // Written to context qword 22 together with rq_tph_val whether or not the enable flags are
    // set; the flags go to qword 0 separately.
    UINT8 sq_tph_val;
    UINT8 rq_tph_val;
    UINT8 qp_state;
    UINT8 qp_type;
    // Four bits of the context, as is hw_rq_size, so both hold values from 0 to 15 and cannot
    // carry a number of entries like sq_size.
    UINT8 hw_sq_size;
    UINT8 hw_rq_size;
    BOOLEAN sq_tph_en;
    BOOLEAN rq_tph_en;
    BOOLEAN rcv_tph_en;
    BOOLEAN xmit_tph_en;
    BOOLEAN virtual_map;
    BOOLEAN flush_sq;
    BOOLEAN flush_rq;
};

// ---- Work requests and the user-kernel queue set-up ---------------------------------------------------------------

// One fragment of a work request: address or offset, length, steering tag.
struct rimo_sge {
    UINT64 tag_off;
    UINT32 len;
    UINT32 stag;
};

struct rimo_post_send {
    rimo_sge *sg_list;
    UINT8 num_sges;
    UINT32 remote_stag_to_inv;
};
struct rimo_post_inline_send {
    void *data;
    UINT32 len;
    UINT32 remote_stag_to_inv;
};
struct rimo_rdma_write_info {
    // A write gathers its data from a list of local fragments and sends it to the one remote
    // address in rem_addr. A read has a single fragment on both sides.
    rimo_sge *lo_sg_list;
    UINT8 num_lo_sges;
    rimo_sge rem_addr;
};
struct rimo_inline_rdma_write_info {
    void *data;
    UINT32 len;
    rimo_sge rem_addr;
};
struct rimo_rdma_read_info {
    rimo_sge lo_addr;
    rimo_sge rem_addr;
};
// For a region at 0x10000, the byte at offset 0x20 is addressed as 0x10020 when VA-based and as
// 0x20 when zero-based.
enum rimo_addressing_type : UINT32 { RIMO_ADDR_TYPE_ZERO_BASED = 0, RIMO_ADDR_TYPE_VA_BASED = 1 };
struct rimo_bind_window {
    UINT32 mr_stag;
    UINT64 bind_length;
    void *va;
    rimo_addressing_type addressing_type;
    BOOLEAN enable_reads;
    BOOLEAN enable_writes;
    UINT32 mw_stag;
};
struct rimo_inv_local_stag {
    UINT32 target_stag;
};

struct rimo_post_sq_info {
    UINT64 wr_id;
    UINT8 op_type;
    BOOLEAN signaled;
    BOOLEAN read_fence;
    BOOLEAN local_fence;
    BOOLEAN inline_data;
    BOOLEAN defer_flag;
    // The members share their memory and op_type has to tell which one was filled in. Setting a
    // second member overwrites the first. send and send_w_inv have the same type, so the stag to
    // invalidate has a place in both.
    union {
        rimo_post_send send;
        rimo_post_send send_w_inv;
        rimo_post_inline_send inline_send;
        rimo_post_inline_send inline_send_w_inv;
        rimo_rdma_write_info rdma_write;
        rimo_inline_rdma_write_info inline_rdma_write;
        rimo_rdma_read_info rdma_read;
        rimo_bind_window bind_window;
        rimo_inv_local_stag inv_local_stag;
    } op;
};

struct rimo_post_rq_info {
    UINT64 wr_id;
    rimo_sge *sg_list;
    UINT32 num_sges;
};

struct rimo_qp_uk_init_info {
    UINT64 *sq;
    UINT64 *rq;
    UINT32 *wqe_alloc_reg;
    UINT64 *shadow_area;
    UINT64 *sq_wrid_array;
    UINT64 *rq_wrid_array;
    UINT32 *push_db;
    UINT64 *push_wqe;
    UINT32 qp_id;
    UINT32 sq_size;
    UINT32 rq_size;
    UINT8 max_sq_frag_cnt;
    UINT8 max_rq_frag_cnt;
};

struct rimo_cq_uk_init_info {
    UINT32 *cqe_alloc_reg;
    rimo_ccqe *cq_base;
    UINT64 *shadow_area;
    UINT32 cq_size;
    UINT32 cq_id;
    BOOLEAN avoid_mem_cflct;
};

// The sizes are byte counts in steps of 32. The underlying type ends at 255, so a 256-byte size
// would need a wider one.
enum rimo_qp_wqe_size : UINT8 { RIMO_WQE_SIZE_32 = 32, RIMO_WQE_SIZE_64 = 64, RIMO_WQE_SIZE_96 = 96, RIMO_WQE_SIZE_128 = 128 };

struct iw_qp_uk_ops_t {
    // These functions take the user-kernel record and not rimo_sc_qp, so nothing in their
    // arguments points to the device.
    void (*iw_qp_post_wr)(rimo_qp_uk *);
    void (*iw_qp_ring_push_db)(rimo_qp_uk *, UINT32);
    rimo_status_code (*iw_rdma_write)(rimo_qp_uk *, rimo_post_sq_info *, BOOLEAN);
    rimo_status_code (*iw_rdma_read)(rimo_qp_uk *, rimo_post_sq_info *, BOOLEAN, BOOLEAN);
    rimo_status_code (*iw_send)(rimo_qp_uk *, rimo_post_sq_info *, UINT32, BOOLEAN);
    rimo_status_code (*iw_inline_rdma_write)(rimo_qp_uk *, rimo_post_sq_info *, BOOLEAN);
    rimo_status_code (*iw_inline_send)(rimo_qp_uk *, rimo_post_sq_info *, UINT32, BOOLEAN);
    rimo_status_code (*iw_stag_local_invalidate)(rimo_qp_uk *, rimo_post_sq_info *, BOOLEAN);
    rimo_status_code (*iw_mw_bind)(rimo_qp_uk *, rimo_post_sq_info *, BOOLEAN);
    rimo_status_code (*iw_post_receive)(rimo_qp_uk *, rimo_post_rq_info *);
    rimo_status_code (*iw_post_nop)(rimo_qp_uk *, UINT64, BOOLEAN, BOOLEAN);
};

struct rimo_qp_init_info {
    rimo_qp_uk_init_info qp_uk_init_info;
    rimo_sc_pd *pd;
    UINT64 *host_ctx;
    UINT8 *q2;
    UINT64 sq_pa;
    UINT64 rq_pa;
    UINT64 host_ctx_pa;
    UINT64 q2_pa;
    UINT64 shadow_area_pa;
    UINT8 sq_tph_val;
    UINT8 rq_tph_val;
    UINT8 type;
    BOOLEAN sq_tph_en;
    BOOLEAN rq_tph_en;
    BOOLEAN rcv_tph_en;
    BOOLEAN xmit_tph_en;
    BOOLEAN virtual_map;
};

// A fast-register work request: the region's steering tag (index and key), its address (VA-based or an offset),
// the physical buffer list it is laid out by and its rights.
struct rimo_fast_reg_stag_info {
    UINT64 wr_id;
    UINT64 reg_addr_pa;
    UINT64 fbo;
    void *va;
    UINT64 total_len;
    // A code from 0 to 3, not a number of bytes; a size such as 4096 has to be translated before
    // it is stored here.
    UINT32 page_size;  // encoded, 2 bits
    UINT32 chunk_size; // encoded, 2 bits
    UINT32 first_pm_pbl_index;
    rimo_addressing_type addr_type;
    UINT16 access_rights;  // 5 bits
    UINT32 stag_idx;       // 24 bits
    // The low eight bits of the 32-bit steering tag, below the 24-bit index: index 0x123 and key
    // 0x45 make 0x00012345. Changing the key gives the same region a new tag, so an old tag no
    // longer matches.
    UINT8 stag_key;
    BOOLEAN signaled;
    BOOLEAN read_fence;
    BOOLEAN local_fence;
};

struct rimo_cq_init_info {
    rimo_sc_dev *dev;
    UINT64 cq_base_pa;
    UINT64 shadow_area_pa;
    UINT32 ceq_id;
    UINT32 shadow_read_threshold;
    BOOLEAN virtual_map;
    BOOLEAN ceqe_mask;
    UINT8 pbl_chunk_size;
    UINT32 first_pm_pbl_idx;
    BOOLEAN ceq_id_valid;
    BOOLEAN tph_en;
    UINT8 tph_val;
    UINT8 type;
    rimo_cq_uk_init_info cq_uk_init_info;
};

// ---- Completions --------------------------------------------------------------------------------------------------

enum rimo_completion_status : UINT32 {
    RIMO_COMPL_STATUS_SUCCESS = 0,
    // Numbered by position from here on, so a new status in the middle would shift the ones after
    // it. Add at the end.
    RIMO_COMPL_STATUS_FLUSHED,
    RIMO_COMPL_STATUS_INVALID_WQE,
    RIMO_COMPL_STATUS_QP_CATASTROPHIC,
    RIMO_COMPL_STATUS_REMOTE_TERMINATION,
    RIMO_COMPL_STATUS_INVALID_STAG,
    RIMO_COMPL_STATUS_BASE_BOUND_VIOLATION,
    RIMO_COMPL_STATUS_ACCESS_VIOLATION,
    RIMO_COMPL_STATUS_INVALID_PD_ID,
    RIMO_COMPL_STATUS_WRAP_ERROR,
    RIMO_COMPL_STATUS_STAG_INVALID_PDID,
    RIMO_COMPL_STATUS_RDMA_READ_ZERO_ORD,
    RIMO_COMPL_STATUS_QP_NOT_PRIVLEDGED,
    RIMO_COMPL_STATUS_STAG_NOT_INVALID,
    RIMO_COMPL_STATUS_INVALID_PHYS_BUFFER_SIZE,
    RIMO_COMPL_STATUS_INVALID_PHYS_BUFFER_ENTRY,
    RIMO_COMPL_STATUS_INVALID_FBO,
    RIMO_COMPL_STATUS_INVALID_LENGTH,
    RIMO_COMPL_STATUS_INVALID_ACCESS,
    RIMO_COMPL_STATUS_PHYS_BUFFER_LIST_TOO_LONG,
    RIMO_COMPL_STATUS_INVALID_VIRT_ADDRESS,
    RIMO_COMPL_STATUS_INVALID_REGION,
    RIMO_COMPL_STATUS_INVALID_WINDOW,
    RIMO_COMPL_STATUS_INVALID_TOTAL_LENGTH,
};
// Catches a status inserted or removed, since the last one would no longer be 23. Two statuses
// that changed places would go unnoticed.
static_assert(RIMO_COMPL_STATUS_INVALID_TOTAL_LENGTH == 23);

enum rimo_completion_notify : UINT32 { IW_CQ_COMPL_EVENT = 0, IW_CQ_COMPL_SOLICITED = 1 };

struct rimo_cq_poll_info {
    UINT64 wr_id;
    void *qp_handle;
    UINT32 bytes_xfered;
    UINT32 tcp_seq_num;
    UINT32 qp_id;
    // A steering tag of 0 cannot be told from an empty field, so look at stag_invalid_set before
    // using this one.
    UINT32 inv_stag;
    rimo_completion_status comp_status;
    UINT16 major_err;
    UINT16 minor_err;
    UINT8 op_type;
    BOOLEAN stag_invalid_set;
    BOOLEAN push_dropped;
    BOOLEAN error;
    BOOLEAN is_srq;
    BOOLEAN solicited_event;
};

struct iw_cq_ops_t {
    rimo_status_code (*iw_cq_request_notification)(rimo_cq_uk *, rimo_completion_notify);
    rimo_status_code (*iw_cq_poll_completion)(rimo_cq_uk *, rimo_cq_poll_info *, BOOLEAN);
    rimo_status_code (*iw_cq_post_entries)(rimo_cq_uk *, UINT8);
    rimo_status_code (*iw_cq_clean)(void *, rimo_cq_uk *);
};

// ---- Offload records and the queue pair's host context information ---------------------------------------------

struct rimo_tcp_offload_info {
    // The order of these fields is free, because kHostContext names each field with its qword and
    // bits. A new field reaches the engine once it has a row there. Values wider than their bits
    // are cut off without an error, so the ranges below have to be kept by whoever fills the
    // record.
    BOOLEAN ipv4;
    BOOLEAN no_nagle;
    BOOLEAN insert_vlan_tag;
    BOOLEAN time_stamp;
    UINT8 cwnd_inc_limit;
    BOOLEAN drop_ooo_seg;
    // Three bits of the context, so 7 is the highest threshold; 8 would be written as 0.
    UINT8 dup_ack_thresh;
    UINT8 ttl;
    UINT8 src_mac_addr_idx;
    BOOLEAN avoid_stretch_ack;
    UINT8 tos;
    UINT16 src_port;
    UINT16 dst_port;
    UINT32 dest_ip_addr0;
    UINT32 dest_ip_addr1;
    UINT32 dest_ip_addr2;
    UINT32 dest_ip_addr3;
    // Fourteen of its 32 bits are used, so the largest segment size is 16383.
    UINT32 snd_mss;
    UINT16 vlan_tag;
    // Twelve bits of the context: an index of 4096 would select entry 0.
    UINT16 arp_idx;
    // Twenty bits, the width of the flow label in an IPv6 header.
    UINT32 flow_label;
    BOOLEAN wscale;
    BOOLEAN ignore_tcp_opt;
    BOOLEAN ignore_tcp_uns_opt;
    UINT8 tcp_state;
    // Four bits hold this scale and snd_wscale, which is enough as TCP allows shifts up to 14.
    UINT8 rcv_wscale;
    UINT8 snd_wscale;
    UINT32 time_stamp_recent;
    UINT32 time_stamp_age;
    UINT32 snd_nxt;
    UINT32 snd_wnd;
    UINT32 rcv_nxt;
    UINT32 rcv_wnd;
    UINT32 snd_max;
    UINT32 snd_una;
    UINT32 srtt;
    UINT32 rtt_var;
    UINT32 ss_thresh;
    UINT32 cwnd;
    UINT32 snd_wl1;
    UINT32 snd_wl2;
    UINT32 max_snd_window;
    // Six bits, so at most 63.
    UINT8 rexmit_thresh;
    UINT32 local_ipaddr0;
    UINT32 local_ipaddr1;
    UINT32 local_ipaddr2;
    UINT32 local_ipaddr3;
};

struct rimoarp_offload_info {
    UINT8 ddp_ver;
    UINT8 rdmap_ver;
    UINT8 ord_size;
    // Two bits of the context against seven for ord_size, so this is a code from 0 to 3 while
    // ord_size can go up to 127.
    UINT8 ird_size;
    BOOLEAN wr_rdresp_en;
    BOOLEAN rd_enable;
    BOOLEAN snd_mark_en;
    BOOLEAN rcv_mark_en;
    BOOLEAN bind_en;
    BOOLEAN fast_reg_en;
    BOOLEAN priv_mode_en;
    // Has no row in kHostContext, so setting it does not change the context that rimo_sc_qp_setctx
    // writes.
    BOOLEAN lsmm_present;
    BOOLEAN iwarp_mode;
    BOOLEAN align_hdrs;
    BOOLEAN rcv_no_mpa_crc;
    // Fifteen of the sixteen bits reach the context, so the id has to be below 0x8000; 0x8001
    // would be written as protection domain 1.
    UINT16 pd_id;
    // Nine bits, 0 to 511, which matches the distance of 512 bytes between MPA markers.
    // snd_mark_offset has the same range.
    UINT16 rcv_mark_offset;
    UINT16 snd_mark_offset;
    UINT64 last_byte_sent;
};

struct rimo_qp_host_ctx_info {
    UINT64 qp_compl_ctx;
    // Used when it is not null and tcp_info_valid is set. With the flag set and a null pointer,
    // rimo_sc_qp_setctx skips the TCP fields and still returns success; iwarp_info is treated
    // alike.
    rimo_tcp_offload_info *tcp_info;
    rimoarp_offload_info *iwarp_info;
    // The context has seventeen bits for each of the two completion queue numbers, so they must
    // stay below 131072.
    UINT32 send_cq_num;
    UINT32 rcv_cq_num;
    UINT16 push_idx;
    BOOLEAN push_mode_en;
    // When clear, the TCP fields already in the context buffer keep their values and are not
    // zeroed, which allows updating the rest of a context in place.
    BOOLEAN tcp_info_valid;
    BOOLEAN iwarp_info_valid;
};

// The host context a QP create hands the engine: 31 qwords.
inline constexpr UINT32 RIMO_QP_CTX_SIZE = 248;

// ---- The VF record a PF keeps ----------------------------------------------------------------------------------

struct rimo_vfdev {
    rimo_sc_dev *pf_dev;
    // This descriptor lies inside the memory it describes, so it has to be copied out before that
    // memory is released.
    ostra_virt_mem hmc_info_mem;  // this record's own allocation
    rimo_dev_pestat dev_pestat;
    rimo_hmc_pble_info *pble_info;
    rimo_hmc_info hmc_info;
    // A buffer of its own for this VF, so a message being handled for one VF is not overwritten by
    // that of another.
    rimo_vchnl_vf_msg_buffer vf_msg_buffer;
    UINT64 fpm_query_buf_pa;
    UINT64 *fpm_query_buf;
    UINT32 vf_id;
    UINT32 msg_count;
    BOOLEAN pf_hmc_initialized;
    UINT16 pmf_index;
    UINT16 iw_vf_idx;
    BOOLEAN stats_initialized;
};
inline constexpr UINT32 RIMO_VF_DEV_ALLOC_SIZE = 10000;
// Leaves room behind the record for 15 object records of 24 bytes, 360 in all. rimo_hmc_info alone
// contributes more than 8192 of the 10000 bytes, so larger fields here may require a larger
// constant.
static_assert(sizeof(rimo_vfdev) + RIMO_HMC_IW_MAX * sizeof(rimo_hmc_obj_info) <= RIMO_VF_DEV_ALLOC_SIZE);

struct rimo_hmc_fcn_info {
    void (*callback_fcn)(rimo_sc_dev *, void *, rimo_ccq_cqe_info *);
    // Passed around as an untyped pointer, so the type is known just to the code that sets it and
    // the callback that receives it; what it points to has to live until the callback has run.
    void *cqp_callback_param;
    UINT32 vf_id;
    UINT16 iw_vf_idx;
    BOOLEAN free_fcn;
};
struct rimo_virtchnl_work_info {
    void (*callback_fcn)(void *);
    void *worker_vf_dev;
};
