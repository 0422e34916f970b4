// The RDMA device library: device set-up, the control queue pair with its completion queue and event queues,
// the control commands and their queue, the statistics block and the virtual channel, with the operating-system
// glue beneath them. The records are in rimo_type.h.
#pragma once

#include "rimo_type.h"
#include "rimo_hmc.h"

// ---- Argument records of the control commands -----------------------------------------------------------------

struct rimo_create_qp_info {
    // The states and valid bits here all reappear in rimo_modify_qp_info, so a change to one of
    // these fields usually concerns both records. A valid bit tells whether a setting is meant at
    // all, which the setting's own value cannot do when 0 is a legal value.
    UINT8 next_iwarp_state;
    BOOLEAN ord_valid;
    BOOLEAN tcp_ctx_valid;
    BOOLEAN cq_num_valid;
    BOOLEAN static_rsrc;
    BOOLEAN arp_cache_idx_valid;
};
// Unlike the create record, this one carries values beside its flags, such as new_mss beside
// mss_change. Clear the whole record before filling it: a flag left over from an earlier use would
// ask for a change the caller did not intend.
struct rimo_modify_qp_info {
    UINT64 rx_win0;
    UINT64 rx_win1;
    UINT16 new_mss;
    UINT8 next_iwarp_state;
    UINT8 termlen;
    BOOLEAN ord_valid;
    BOOLEAN tcp_ctx_valid;
    BOOLEAN cq_num_valid;
    BOOLEAN static_rsrc;
    BOOLEAN arp_cache_idx_valid;
    BOOLEAN reset_tcp_conn;
    BOOLEAN remove_hash_idx;
    BOOLEAN dont_send_term;
    BOOLEAN dont_send_fin;
    BOOLEAN cached_var_valid;
    BOOLEAN mss_change;
    BOOLEAN force_loopback;
};
// cq_pa and cq_base are two separate forms of address: an integer and a CPU pointer typed as
// rimo_ccqe. Arithmetic on cq_base moves by whole entries, while arithmetic on cq_pa moves by
// bytes, so an offset worked out for one cannot be added unchanged to the other.
struct rimo_modify_cq_info {
    UINT64 cq_pa;
    rimo_ccqe *cq_base;
    void *pbl_list;
    UINT32 ceq_id;
    UINT32 cq_size;
    UINT32 shadow_read_threshold;
    BOOLEAN virtual_map;
    UINT8 pbl_chunk_size;
    BOOLEAN check_overflow;
    BOOLEAN cq_resize;
    // The change flags are kept apart from the values (ceq_id, check_overflow), because FALSE or 0
    // is itself a possible new value and so cannot also mean "leave it as it is".
    BOOLEAN ceq_change;
    BOOLEAN check_overflow_change;
    UINT32 first_pm_pbl_idx;
    BOOLEAN ceq_valid;
};
struct rimo_allocate_stag_info {
    UINT64 total_len;
    UINT32 chunk_size;
    UINT32 stag_idx;
    UINT32 page_size;
    UINT16 pd_id;
    UINT16 access_rights;
    BOOLEAN remote_access;
    // The flag is needed beside hmc_fcn_index because index 0 cannot be told from an index that
    // was never filled in.
    BOOLEAN use_hmc_fcn_index;
    UINT8 hmc_fcn_index;
    BOOLEAN use_pf_rid;
};
struct rimo_reg_ns_stag_info {
    UINT64 reg_addr_pa;
    UINT64 fbo;
    void *va;
    UINT64 total_len;
    UINT32 page_size;
    UINT32 chunk_size;
    UINT32 first_pm_pbl_index;
    rimo_addressing_type addr_type;
    UINT32 stag_idx;
    UINT16 access_rights;
    UINT16 pd_id;
    // The 8-bit key is held apart from stag_idx. The two together make up an STag, so the index
    // alone must not be handed to a peer or put in a work request as if it were the whole tag.
    UINT8 stag_key;
    BOOLEAN use_hmc_fcn_index;
    UINT8 hmc_fcn_index;
    BOOLEAN use_pf_rid;
};
// Two indexes are in play: new_stag_idx names the registration being made and parent_stag_idx the
// existing one it shares. Both are plain UINT32, so swapping them compiles. Note also that
// access_rights is 32 bits wide here but 16 bits in rimo_reg_ns_stag_info.
struct rimo_register_shared_stag {
    void *va;
    rimo_addressing_type addr_type;
    UINT32 new_stag_idx;
    UINT32 parent_stag_idx;
    UINT32 access_rights;
    UINT16 pd_id;
    UINT8 new_stag_key;
};
struct rimo_dealloc_stag_info {
    UINT32 stag_idx;
    UINT16 pd_id;
    BOOLEAN mr;
    BOOLEAN dealloc_pbl;
};
// entry_idx is an input. rimo_sc_alloc_local_mac_ipaddr_entry has no output parameter for an
// index, so the caller must already have obtained the index by other means before filling this
// record.
struct rimo_local_mac_ipaddr_entry_info {
    UINT8 mac_addr[6];
    UINT8 entry_idx;
};
struct rimo_add_arp_cache_entry_info {
    UINT8 mac_addr[6];
    UINT32 reach_max;
    UINT16 arp_index;
    BOOLEAN permanent;
};
struct rimo_apbvt_info {
    UINT16 port;
    BOOLEAN add;
};
// The fixed UINT32 type sets the size of the field in rimo_qhash_table_info. DELETE is 0, so a
// zero-filled record asks for a delete; set `manage` explicitly for an add or a modify.
enum rimo_quad_hash_manage_type : UINT32 {
    RIMO_QHASH_MANAGE_TYPE_DELETE = 0,
    RIMO_QHASH_MANAGE_TYPE_ADD = 1,
    RIMO_QHASH_MANAGE_TYPE_MODIFY = 2,
};
// Values start at 1, so the 0 of a cleared record matches neither type and entry_type has to be
// set by the caller.
enum rimo_quad_entry_type : UINT32 {
    RIMO_QHASH_TYPE_TCP_ESTABLISHED = 1,
    RIMO_QHASH_TYPE_TCP_SYN = 2,
};
struct rimo_qhash_table_info {
    rimo_quad_hash_manage_type manage;
    rimo_quad_entry_type entry_type;
    BOOLEAN vlan_valid;
    BOOLEAN ipv4_valid;
    UINT8 mac_addr[6];
    UINT16 vlan_id;
    UINT16 qs_handle;
    UINT32 qp_num;
    // Four 32-bit words hold 128 bits, enough for an IPv6 address; an IPv4 address needs just one
    // of them, and ipv4_valid tells the two cases apart.
    UINT32 dest_ip[4];
    UINT32 src_ip[4];
    // TCP ports are 16-bit numbers but the field is 32 bits wide, so a value such as 70000 is
    // stored here without complaint although it is no port. rimo_apbvt_info uses UINT16 instead,
    // where the same value would be cut to 4464 (70000 - 65536).
    UINT32 dest_port;
    UINT32 src_port;
};
struct rimo_cqp_manage_push_page_info {
    UINT32 push_idx;
    UINT16 qs_handle;
    UINT8 free_page;
};
struct rimo_upload_context_info {
    UINT64 buf_pa;
    BOOLEAN freeze_qp;
    BOOLEAN raw_format;
    UINT32 qp_id;
    UINT8 qp_type;
};
// The send and receive sides have their own code pairs and their own select flags (sq, rq), so one
// command can describe a flush of either queue or of both with different reasons.
struct rimo_qp_flush_info {
    UINT16 sq_minor_code;
    UINT16 sq_major_code;
    UINT16 rq_minor_code;
    UINT16 rq_major_code;
    UINT16 ae_code;
    UINT8 ae_source;
    BOOLEAN sq;
    BOOLEAN rq;
    BOOLEAN userflushcode;
    BOOLEAN generate_ae;
};

// ---- The command queue -----------------------------------------------------------------------------------------

// Codes of queued commands (0 and codes above 30 are refused).
enum rimo_cqp_cmd_code : UINT8 {
    // Numbering starts at 1 so that a zero-filled command record carries code 0 and is refused
    // instead of being run as a real command.
    OP_DELETE_LOCAL_MAC_IPADDR_ENTRY = 1,
    OP_CEQ_DESTROY = 2,
    OP_AEQ_DESTROY = 3,
    OP_DELETE_ARP_CACHE_ENTRY = 4,
    OP_MANAGE_APBVT_ENTRY = 5,
    OP_CEQ_CREATE = 6,
    OP_AEQ_CREATE = 7,
    OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY = 8,
    OP_ADD_LOCAL_MAC_IPADDR_ENTRY = 9,
    OP_MANAGE_QHASH_TABLE_ENTRY = 10,
    OP_QP_MODIFY = 11,
    OP_QP_UPLOAD_CONTEXT = 12,
    OP_CQ_CREATE = 13,
    OP_CQ_DESTROY = 14,
    OP_QP_CREATE = 15,
    OP_QP_DESTROY = 16,
    OP_ALLOC_STAG = 17,
    OP_MR_REG_NON_SHARED = 18,
    OP_DEALLOC_STAG = 19,
    OP_MW_ALLOC = 20,
    OP_QP_FLUSH_WQES = 21,
    OP_ADD_ARP_CACHE_ENTRY = 22,
    OP_MANAGE_PUSH_PAGE = 23,
    OP_UPDATE_PE_SDS = 24,
    OP_MANAGE_HMC_PM_FUNC_TABLE = 25,
    // Suspend and resume share one argument record, suspend_resume; the code is the only thing
    // that tells them apart.
    OP_SUSPEND = 26,
    OP_RESUME = 27,
    OP_MANAGE_VF_PBLE_BP = 28,
    OP_QUERY_FPM_VALUES = 29,
    OP_COMMIT_FPM_VALUES = 30,
    // Not a command but the array size that lets a code serve directly as an index: 31 elements
    // cover indexes 0 to 30, with element 0 matching no command. A new command needs this value
    // and the upper limit for accepted codes raised together.
    OP_SIZE_CQP_STAT_ARRAY = 31,
};

// Only pointers to these two records are used below, so the names are enough here. Holding them by
// value in cqp_info, as is done with the other info records, would need their full definitions
// first.
struct rimo_manage_vf_pble_info;
struct rimo_update_sds_info;

// The arguments of one queued command: the target record, the info record the builder takes, the builder's
// scalar arguments and the scratch value.
struct cqp_info {
    // The union has no tag of its own: cqp_cmd in cqp_commands_info decides which member is valid.
    // scratch does not sit at one common offset, since with 8-byte pointers it is at byte 8 in
    // cq_destroy but after the whole info record in qp_create. Read it through the member that
    // belongs to the command's code.
    union {
        struct { rimo_sc_qp *qp; rimo_create_qp_info info; UINT64 scratch; } qp_create;
        struct { rimo_sc_qp *qp; rimo_modify_qp_info info; UINT64 scratch; } qp_modify;
        // The members follow the parameters of rimo_sc_qp_destroy except post_sq, which is stored
        // once for the whole command in cqp_commands_info. The same split holds for the other
        // builders that take post_sq.
        struct { rimo_sc_qp *qp; UINT64 scratch; BOOLEAN remove_hash_idx; BOOLEAN ignore_mw_bnd; } qp_destroy;
        struct { rimo_sc_cq *cq; UINT64 scratch; BOOLEAN check_overflow; } cq_create;
        struct { rimo_sc_cq *cq; UINT64 scratch; } cq_destroy;
        struct { rimo_sc_dev *dev; rimo_allocate_stag_info info; UINT64 scratch; } alloc_stag;
        struct { rimo_sc_dev *dev; UINT64 scratch; UINT32 mw_stag_index; UINT16 pd_id; } mw_alloc;
        struct { rimo_sc_dev *dev; rimo_reg_ns_stag_info info; UINT64 scratch; } mr_reg_non_shared;
        struct { rimo_sc_dev *dev; rimo_dealloc_stag_info info; UINT64 scratch; } dealloc_stag;
        struct { rimo_sc_cqp *cqp; rimo_local_mac_ipaddr_entry_info info; UINT64 scratch; } add_local_mac_ipaddr_entry;
        struct { rimo_sc_cqp *cqp; UINT64 scratch; UINT8 entry_idx; UINT8 ignore_ref_count; } del_local_mac_ipaddr_entry;
        struct { rimo_sc_cqp *cqp; UINT64 scratch; } alloc_local_mac_ipaddr_entry;
        struct { rimo_sc_cqp *cqp; rimo_add_arp_cache_entry_info info; UINT64 scratch; } add_arp_cache_entry;
        struct { rimo_sc_cqp *cqp; UINT64 scratch; UINT16 arp_index; } del_arp_cache_entry;
        struct { rimo_sc_cqp *cqp; rimo_cqp_manage_push_page_info info; UINT64 scratch; } manage_push_page;
        struct { rimo_sc_dev *dev; rimo_upload_context_info info; UINT64 scratch; } qp_upload_context;
        struct { rimo_sc_cqp *cqp; UINT64 scratch; UINT8 vf_index; BOOLEAN free_pm_fcn; } manage_hmc_pm;
        struct { rimo_sc_ceq *ceq; UINT64 scratch; } ceq_create;
        struct { rimo_sc_ceq *ceq; UINT64 scratch; } ceq_destroy;
        struct { rimo_sc_aeq *aeq; UINT64 scratch; } aeq_create;
        struct { rimo_sc_aeq *aeq; UINT64 scratch; } aeq_destroy;
        struct { rimo_sc_qp *qp; rimo_qp_flush_info info; UINT64 scratch; } qp_flush_wqes;
        struct { rimo_sc_cqp *cqp; rimo_apbvt_info info; UINT64 scratch; } manage_apbvt_entry;
        struct { rimo_sc_cqp *cqp; rimo_qhash_table_info info; UINT64 scratch; } manage_qhash_table_entry;
        // info is a pointer here and in manage_vf_pble_bp, whereas the other info records are
        // copied into the union. The record pointed to must therefore stay alive and unchanged
        // until the queued command has run; a local variable of a function that returns earlier
        // will not do.
        struct { rimo_sc_dev *dev; rimo_update_sds_info *info; UINT64 scratch; } update_pe_sds;
        struct { rimo_sc_cqp *cqp; rimo_manage_vf_pble_info *info; UINT64 scratch; } manage_vf_pble_bp;
        // query_fpm_mem is a copy of the descriptor, not of the memory it describes. The buffer
        // must outlive the command, and freeing it through another copy leaves this one stale.
        struct { rimo_sc_cqp *cqp; UINT64 scratch; UINT8 hmc_fn_id; ostra_dma_mem query_fpm_mem; } query_fpm_values;
        struct { rimo_sc_cqp *cqp; UINT64 scratch; UINT8 hmc_fn_id; ostra_dma_mem commit_fpm_mem; } commit_fpm_values;
        // Both pointers are needed because rimo_sc_suspend_qp and rimo_sc_resume_qp take the
        // control queue pair as well as the queue pair they act on. Neither has a post_sq
        // parameter.
        struct { rimo_sc_cqp *cqp; rimo_sc_qp *qp; UINT64 scratch; } suspend_resume;
    } u;
};

struct cqp_commands_info {
    // The link lives inside the record, so queuing needs no allocation, but the record can be on
    // only one list at a time and must not be freed while linked. As the first member it shares
    // the record's address; code that turns a list item back into a command by a plain cast
    // depends on that position.
    ostra_list_item cqp_cmd_entry;
    // Holds a rimo_cqp_cmd_code, whose underlying type is also UINT8. It must agree with the
    // member filled in `in.u`: a mismatch compiles and makes the command read its arguments from
    // the wrong layout.
    UINT8 cqp_cmd;
    UINT8 post_sq;
    cqp_info in;
};

// ---- Operations tables -------------------------------------------------------------------------------------------

extern const iw_cqp_ops_t iw_cqp_ops;
// The extern matters: a const object at namespace scope in C++ is otherwise local to its source
// file. The file defining a table needs to see this declaration, or the other files will fail to
// link.
extern const iw_ccq_ops_t iw_ccq_ops;
extern const iw_ceq_ops_t iw_ceq_ops;
extern const iw_aeq_ops_t iw_aeq_ops;
extern const iw_pd_ops_t iw_pd_ops;
extern const iw_priv_qp_ops_t iw_priv_qp_ops;
extern const iw_qp_uk_ops_t iw_qp_uk_ops;

// The user-kernel queue pair and completion queue: sizes, set-up, WQEs, the doorbell rule.
rimo_status_code rimo_get_wqe_shift(UINT32 depth, UINT8 fragments, UINT8 *shift);
// The send and receive variants have the same signature, so the compiler cannot catch one used for
// the other. The size comes back through the pointer and the return value is the status, which has
// to be checked before the size is used.
rimo_status_code rimo_fragcnt_to_wqesize_sq(UINT32 count, UINT8 *size);
rimo_status_code rimo_fragcnt_to_wqesize_rq(UINT32 count, UINT8 *size);
rimo_status_code rimo_inline_data_size_to_wqesize(UINT32 data_size, UINT8 *wqe_size);
rimo_status_code rimo_qp_uk_init(rimo_qp_uk *qp, rimo_qp_uk_init_info *info);
rimo_status_code rimo_cq_uk_init(rimo_cq_uk *cq, rimo_cq_uk_init_info *info);
// The send side takes a size since its WQEs vary in length; the receive call below takes none.
// There is no status here, only the slot pointer and its index, so the pointer must be tested
// before anything is written through it. Indexing it moves 8 bytes per step: byte offset 16 is
// wqe[2].
UINT64 *rimo_qp_get_next_send_wqe(rimo_qp_uk *qp, UINT32 *wqe_idx, UINT8 wqe_size);
UINT64 *rimo_qp_get_next_recv_wqe(rimo_qp_uk *qp, UINT32 *wqe_idx);
void rimo_set_fragment(UINT64 *wqe, UINT32 offset, rimo_sge *sge);
void rimo_qp_post_wr(rimo_qp_uk *qp);
// stag_to_inv is a separate argument and not part of the info record, so a caller reusing one info
// record for several sends still chooses the tag for each send.
rimo_status_code rimo_send(rimo_qp_uk *qp, rimo_post_sq_info *info, UINT32 stag_to_inv, BOOLEAN post_sq);
rimo_status_code rimo_nop(rimo_qp_uk *qp, UINT64 wr_id, BOOLEAN signaled, BOOLEAN post_sq);
void rimo_qp_ring_push_db(rimo_qp_uk *qp, UINT32 wqe_idx);
rimo_status_code rimo_rdma_write(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq);
rimo_status_code rimo_rdma_read(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN inv_stag, BOOLEAN post_sq);
rimo_status_code rimo_stag_local_invalidate(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq);
rimo_status_code rimo_mw_bind(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq);
rimo_status_code rimo_inline_send(rimo_qp_uk *qp, rimo_post_sq_info *info, UINT32 stag_to_inv, BOOLEAN post_sq);
rimo_status_code rimo_inline_rdma_write(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq);
// There is no post flag here, unlike the send-side verbs, so a caller cannot ask for a receive to
// be held back and announced together with later ones.
rimo_status_code rimo_post_receive(rimo_qp_uk *qp, rimo_post_rq_info *info);
// A queue pair record the poll may follow from a CQE: every record set up by rimo_qp_uk_init is one until
// whoever frees its memory forgets it here.
void rimo_qp_uk_forget(const rimo_qp_uk *qp);
// The completion queue verbs.
rimo_status_code rimo_cq_poll_completion(rimo_cq_uk *cq, rimo_cq_poll_info *info, BOOLEAN post_cq);
rimo_status_code rimo_cq_request_notification(rimo_cq_uk *cq, rimo_completion_notify cq_notify);
// count is 8 bits wide, so one call covers at most 255 entries. A larger number is silently
// reduced: 300 arrives as 44 (300 - 256). Split bigger batches over several calls.
rimo_status_code rimo_cq_post_entries(rimo_cq_uk *cq, UINT8 count);
// queue is untyped, so the compiler accepts a pointer to the wrong record without a warning.
rimo_status_code rimo_clean_cq(void *queue, rimo_cq_uk *cq);
extern const iw_cq_ops_t iw_cq_ops;
// The privileged set-up of a queue pair and a completion queue record. A doorbell lies in the mapped register
// space or is NULL.
rimo_status_code rimo_sc_qp_init(rimo_sc_qp *qp, rimo_qp_init_info *info);
rimo_status_code rimo_sc_cq_init(rimo_sc_cq *cq, rimo_cq_init_info *info);
// The send-queue WQEs the privileged layer writes itself: a fast register takes a slot and follows the doorbell
// rule; the connection message (with or without its tag) and the ready-to-receive message are written at slot 0,
// which no work request takes, and ring no doorbell.
rimo_status_code rimo_sc_mr_fast_register(rimo_sc_qp *qp, rimo_fast_reg_stag_info *info, BOOLEAN post_sq);
// This call and the two after it return nothing, so the caller learns of no failure from them and
// has to make sure beforehand that the queue pair is set up.
void rimo_sc_send_lsmm(rimo_sc_qp *qp, void *lsmm_buf, UINT32 size, UINT32 stag);
void rimo_sc_send_lsmm_nostag(rimo_sc_qp *qp, void *lsmm_buf, UINT32 size);
void rimo_sc_send_rtt(rimo_sc_qp *qp, BOOLEAN read);
extern const iw_priv_cq_ops_t iw_priv_cq_ops;
extern const iw_mr_ops_t iw_mr_ops;
extern const iw_cqp_misc_ops_t iw_cqp_misc_ops;
extern const iw_hmc_ops_t iw_hmc_ops;
extern const iw_vf_cqp_ops_t iw_vf_cqp_ops;
// The type has no _t ending here, unlike the other table types, so the object carries the _table
// ending to keep the two names apart.
extern const iw_device_pestat_ops iw_device_pestat_ops_table;
extern const iw_device_uk_ops_t iw_device_uk_ops;

// ---- Device ----------------------------------------------------------------------------------------------------

rimo_status_code rimo_device_init(rimo_sc_dev *dev, rimo_device_init_info *info);
rimo_status_code rimo_device_init_uk(rimo_dev_uk *dev);
void rimo_sc_pd_init(rimo_sc_dev *dev, rimo_sc_pd *pd, UINT16 pd_id);

// ---- Control queue pair ----------------------------------------------------------------------------------------

rimo_status_code rimo_sc_cqp_init(rimo_sc_cqp *cqp, rimo_cqp_init_info *info);
// The two error halves come back through pointers in addition to the status, so the caller
// provides storage for both.
rimo_status_code rimo_sc_cqp_create(rimo_sc_cqp *cqp, BOOLEAN disable_pfpdus, UINT16 *maj_err, UINT16 *min_err);
rimo_status_code rimo_sc_cqp_destroy(rimo_sc_cqp *cqp);
// scratch is the caller's own 64-bit value, wide enough for a pointer, handed over when the slot
// is taken. If it holds a pointer, its target must live until the command's completion has been
// handled. The result is a bare pointer with no status, so test it before writing the WQE.
UINT64 *rimo_sc_cqp_get_next_send_wqe(rimo_sc_cqp *cqp, UINT64 scratch);
void rimo_sc_cqp_post_sq(rimo_sc_cqp *cqp);
rimo_status_code rimo_sc_poll_for_cqp_op_done(rimo_sc_cqp *cqp, UINT8 op_code, rimo_ccq_cqe_info *compl_info);
// No completion record is passed in, unlike rimo_sc_poll_for_cqp_op_done, so the caller gets a
// status but no details of the finished command.
rimo_status_code rimo_cqp_poll_registers(rimo_sc_cqp *cqp, UINT32 tail, UINT32 count);
BOOLEAN rimo_ring_full(rimo_sc_cqp *cqp);
UINT8 rimo_get_encoded_wqe_size(UINT32 wqsize, BOOLEAN cqpsq);
rimo_status_code rimo_update_sds_noccq(rimo_sc_dev *dev, rimo_update_sds_info *info);

// ---- CCQ -------------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_ccq_init(rimo_sc_cq *cq, rimo_ccq_init_info *info);
rimo_status_code rimo_sc_ccq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq);
rimo_status_code rimo_sc_ccq_destroy(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN post_sq);
// Creation is split in two: rimo_sc_ccq_create issues the command and this call deals with its
// completion. It takes no scratch value, so the caller cannot use it to pick out one among several
// commands.
rimo_status_code rimo_sc_ccq_create_done(rimo_sc_cq *cq);
// Fills one record per call, so emptying the queue takes a loop that ends on the returned status.
rimo_status_code rimo_sc_ccq_get_cqe_info(rimo_sc_cq *cq, rimo_ccq_cqe_info *info);
void rimo_sc_ccq_arm(rimo_sc_cq *cq);

// ---- CEQ and AEQ -----------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_ceq_init(rimo_sc_ceq *ceq, rimo_ceq_init_info *info);
rimo_status_code rimo_sc_ceq_create(rimo_sc_ceq *ceq, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_ceq_destroy(rimo_sc_ceq *ceq, UINT64 scratch, BOOLEAN post_sq);
// Has no post_sq parameter, unlike rimo_sc_ceq_create, so the caller has no say in when the
// command is posted.
rimo_status_code rimo_sc_cceq_create(rimo_sc_ceq *ceq, UINT64 scratch);
rimo_status_code rimo_sc_cceq_create_done(rimo_sc_ceq *ceq);
rimo_status_code rimo_sc_cceq_destroy_done(rimo_sc_ceq *ceq);
// The result is untyped; the caller has to know which record it points to and test it for NULL
// before following it.
void *rimo_sc_process_ceq(rimo_sc_dev *dev, rimo_sc_ceq *ceq);
rimo_status_code rimo_sc_aeq_init(rimo_sc_aeq *aeq, rimo_aeq_init_info *info);
rimo_status_code rimo_sc_aeq_create(rimo_sc_aeq *aeq, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_aeq_destroy(rimo_sc_aeq *aeq, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_aeq_create_done(rimo_sc_aeq *aeq);
rimo_status_code rimo_sc_aeq_destroy_done(rimo_sc_aeq *aeq);
rimo_status_code rimo_sc_get_next_aeqe(rimo_sc_aeq *aeq, rimo_aeqe_info *info);
// The caller supplies the number of entries, so it has to count those it took with
// rimo_sc_get_next_aeqe; the two calls are made separately and one takes the queue, the other the
// device.
rimo_status_code rimo_sc_repost_aeq_entries(rimo_sc_dev *dev, UINT32 count);

// ---- Control commands ------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_qp_create(rimo_sc_qp *qp, rimo_create_qp_info *info, UINT64 scratch, BOOLEAN post_sq);
// Writes the QP host context (RIMO_QP_CTX_SIZE bytes at `qp_ctx`) from the QP record and `info`.
rimo_status_code rimo_sc_qp_setctx(rimo_sc_qp *qp, UINT64 *qp_ctx, rimo_qp_host_ctx_info *info);
rimo_status_code rimo_sc_qp_modify(rimo_sc_qp *qp, rimo_modify_qp_info *info, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_qp_destroy(rimo_sc_qp *qp, UINT64 scratch, BOOLEAN remove_hash_idx, BOOLEAN ignore_mw_bnd,
                                    BOOLEAN post_sq);
rimo_status_code rimo_sc_qp_flush_wqes(rimo_sc_qp *qp, rimo_qp_flush_info *info, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_qp_upload_context(rimo_sc_dev *dev, rimo_upload_context_info *info, UINT64 scratch,
                                           BOOLEAN post_sq);
rimo_status_code rimo_sc_cq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq);
rimo_status_code rimo_sc_cq_destroy(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN post_sq);
// Has no code in rimo_cqp_cmd_code, so it can only be called directly and not put in a
// cqp_commands_info. The same is true of rimo_sc_mr_reg_shared, rimo_sc_query_stag,
// rimo_sc_query_arp_cache_entry and rimo_sc_cqp_nop.
rimo_status_code rimo_sc_cq_modify(rimo_sc_cq *cq, rimo_modify_cq_info *info, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_alloc_stag(rimo_sc_dev *dev, rimo_allocate_stag_info *info, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_mr_reg_non_shared(rimo_sc_dev *dev, rimo_reg_ns_stag_info *info, UINT64 scratch,
                                           BOOLEAN post_sq);
rimo_status_code rimo_sc_mr_reg_shared(rimo_sc_dev *dev, rimo_register_shared_stag *info, UINT64 scratch,
                                       BOOLEAN post_sq);
rimo_status_code rimo_sc_dealloc_stag(rimo_sc_dev *dev, rimo_dealloc_stag_info *info, UINT64 scratch, BOOLEAN post_sq);
// There is no output parameter: the returned status is all this call gives back directly, and the
// tag's data cannot be read from it.
rimo_status_code rimo_sc_query_stag(rimo_sc_dev *dev, UINT64 scratch, UINT32 stag_index, BOOLEAN post_sq);
rimo_status_code rimo_sc_mw_alloc(rimo_sc_dev *dev, UINT64 scratch, UINT32 mw_stag_index, UINT16 pd_id,
                                  BOOLEAN post_sq);
rimo_status_code rimo_sc_manage_push_page(rimo_sc_cqp *cqp, rimo_cqp_manage_push_page_info *info, UINT64 scratch,
                                          BOOLEAN post_sq);
// One builder serves both directions, with free_pm_fcn choosing between giving and taking back.
// rimo_sc_manage_hmc_pm_func_table_done is the matching completion step.
rimo_status_code rimo_sc_manage_hmc_pm_func_table(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 vf_index,
                                                  BOOLEAN free_pm_fcn, BOOLEAN post_sq);
rimo_status_code rimo_sc_add_arp_cache_entry(rimo_sc_cqp *cqp, rimo_add_arp_cache_entry_info *info, UINT64 scratch,
                                             BOOLEAN post_sq);
rimo_status_code rimo_sc_del_arp_cache_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT16 arp_index, BOOLEAN post_sq);
rimo_status_code rimo_sc_query_arp_cache_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT16 arp_index, BOOLEAN post_sq);
rimo_status_code rimo_sc_manage_apbvt_entry(rimo_sc_cqp *cqp, rimo_apbvt_info *info, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_manage_qhash_table_entry(rimo_sc_cqp *cqp, rimo_qhash_table_info *info, UINT64 scratch,
                                                  BOOLEAN post_sq);
rimo_status_code rimo_sc_alloc_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_add_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, rimo_local_mac_ipaddr_entry_info *info,
                                                    UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_del_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 entry_idx,
                                                    UINT8 ignore_ref_count, BOOLEAN post_sq);
rimo_status_code rimo_sc_cqp_nop(rimo_sc_cqp *cqp, UINT64 scratch, BOOLEAN post_sq);
rimo_status_code rimo_sc_commit_fpm_values_done(rimo_sc_cqp *cqp);
rimo_status_code rimo_sc_query_fpm_values_done(rimo_sc_cqp *cqp);
rimo_status_code rimo_sc_manage_hmc_pm_func_table_done(rimo_sc_cqp *cqp);
rimo_status_code rimo_sc_suspend_qp(rimo_sc_cqp *cqp, rimo_sc_qp *qp, UINT64 scratch);
rimo_status_code rimo_sc_resume_qp(rimo_sc_cqp *cqp, rimo_sc_qp *qp, UINT64 scratch);

// Takes a command record whose cqp_cmd and matching union member are already filled. The record
// contains its own list link, so it must stay allocated for as long as the command may still be
// waiting.
rimo_status_code rimo_process_cqp_cmd(rimo_sc_dev *dev, cqp_commands_info *pcmdinfo);
// Gets no command record, so the commands it works on have to be reached through the device.
rimo_status_code rimo_process_bh(rimo_sc_dev *dev);
rimo_status_code rimo_exec_cqp_cmd(rimo_sc_dev *dev, cqp_commands_info *pcmdinfo);

// ---- Statistics and flow control ---------------------------------------------------------------------------------

rimo_status_code rimo_device_init_pestat(rimo_dev_pestat *pestat);
void rimo_hw_stat_init(rimo_dev_pestat *pestat, UINT8 fcn_idx, rimo_hw *hw, BOOLEAN is_pf);
// The 32-bit and 64-bit counters have separate index types, which keeps an index of one set from
// being passed to the other by mistake. Both calls deliver a UINT64, so callers can add up the
// results alike.
void rimo_hw_stat_read_32(rimo_dev_pestat *pestat, rimo_hw_stat_index_32b index, UINT64 *value);
void rimo_hw_stat_read_64(rimo_dev_pestat *pestat, rimo_hw_stat_index_64b index, UINT64 *value);
void rimo_hw_stat_read_all(rimo_dev_pestat *pestat, rimo_dev_hw_stats *stats);
void rimo_hw_stat_refresh_all(rimo_dev_pestat *pestat);
void rimo_set_fc(rimo_sc_dev *dev);

// ---- Virtual channel ---------------------------------------------------------------------------------------------

rimo_status_code rimo_vchnl_vf_get_ver(rimo_sc_dev *dev, UINT32 *vchnl_ver);
// The function number is 16 bits wide here but 8 bits in the stag and FPM records. A value above
// 255 would lose its upper byte when copied there: 0x0102 becomes 0x02.
rimo_status_code rimo_vchnl_vf_get_hmc_fcn(rimo_sc_dev *dev, UINT16 *hmc_fcn);
rimo_status_code rimo_vchnl_vf_add_hmc_objs(rimo_sc_dev *dev, UINT16 rsrc_type, UINT32 start_index, UINT32 rsrc_count);
rimo_status_code rimo_vchnl_vf_del_hmc_obj(rimo_sc_dev *dev, UINT16 rsrc_type, UINT32 start_index, UINT32 rsrc_count);
rimo_status_code rimo_vchnl_vf_get_pe_stats(rimo_sc_dev *dev, rimo_dev_hw_stats *hw_stats);
// This and rimo_vchnl_recv_pf have identical parameters, so registering or calling the wrong one
// compiles. len is 16 bits, which limits a message to 65535 bytes.
rimo_status_code rimo_vchnl_recv_vf(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len);
rimo_status_code rimo_vchnl_recv_pf(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len);
// op_ret_code is a signed 16-bit value, so a status passed here must lie between -32768 and 32767
// to reach the VF unchanged.
rimo_status_code vchnl_pf_send_error_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg,
                                          INT16 op_ret_code);
rimo_status_code vchnl_pf_send_get_hmc_fcn_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg,
                                                UINT16 hmc_fcn);
rimo_status_code vchnl_pf_send_get_ver_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg);
void pf_cqp_get_hmc_fcn_callback(rimo_sc_dev *dev, void *callback_param, rimo_ccq_cqe_info *cqe_info);
// This callback and the next receive a bare void pointer, unlike the control-command callback
// above, so whoever schedules them must pass the record they expect; the compiler cannot check it.
void pf_add_hmc_obj_callback(void *work_vf_dev);
void pf_del_hmc_obj_callback(void *work_vf_dev);

// ---- Operating-system glue -----------------------------------------------------------------------------------------

rimo_status_code rimo_allocate_virt_mem(rimo_hw *hw, ostra_virt_mem *mem, UINT32 size);
// No size is passed, so the descriptor itself must be the one filled by rimo_allocate_virt_mem.
// DMA memory has its own pair of calls, and the two descriptor types are not interchangeable.
rimo_status_code rimo_free_virt_mem(rimo_hw *hw, ostra_virt_mem *mem);
rimo_status_code rimo_allocate_dma_mem(rimo_hw *hw, ostra_dma_mem *mem, UINT64 size, UINT32 alignment);
rimo_status_code rimo_free_dma_mem(rimo_hw *hw, ostra_dma_mem *mem);
// The attribute makes GCC and Clang check the arguments against the format: parameter 3 is the
// format string and the checked arguments start at 4. Adding or removing a parameter before the
// format means changing both numbers.
void rimo_debug(rimo_sc_dev *dev, UINT32 mask, const CHAR *format, ...) __attribute__((format(printf, 3, 4)));
void rimo_debug_buf(rimo_sc_dev *dev, UINT32 mask, const CHAR *label, UINT64 *buf, UINT32 size);
// A head has to be initialised before any other list call touches it, because the others read its
// links.
void rimo_list_init_head(ostra_list_item *head);
BOOLEAN rimo_list_is_empty(const ostra_list_item *head);
void rimo_list_add_tail(ostra_list_item *head, ostra_list_item *entry);
// Takes no head: the neighbours are found from the entry's own links, so the entry must really be
// on a list when this is called.
void rimo_list_delete_entry(ostra_list_item *entry);
ostra_list_item *rimo_remove_head(ostra_list_item *head);
rimo_status_code rimo_cqp_sds_cmd(rimo_sc_dev *dev, rimo_update_sds_info *info);
rimo_status_code rimo_cqp_query_fpm_values_cmd(rimo_sc_dev *dev, ostra_dma_mem *values_mem, UINT8 hmc_fn_id);
rimo_status_code rimo_cqp_commit_fpm_values_cmd(rimo_sc_dev *dev, ostra_dma_mem *values_mem, UINT8 hmc_fn_id);
rimo_status_code rimo_alloc_query_fpm_buf(rimo_sc_dev *dev, ostra_dma_mem *mem);
// Frees the VFs' FPM buffers that rimo_alloc_query_fpm_buf gave and clears the VF records' pointers to them.
void rimo_free_vf_query_fpm_bufs(rimo_sc_dev *dev);
rimo_status_code rimo_cqp_manage_vf_pble_bp(rimo_sc_dev *dev, rimo_manage_vf_pble_info *info);
rimo_status_code rimo_cqp_manage_hmc_fcn_cmd(rimo_sc_dev *dev, rimo_hmc_fcn_info *info);
void rimo_cqp_spawn_worker(rimo_sc_dev *dev, rimo_virtchnl_work_info *work_info, UINT32 iw_vf_idx);
rimo_status_code rimo_vf_wait_vchnl_resp(rimo_sc_dev *dev);

// Registers and device-visible memory of the library: registers through the adapter's MAC register calls
// (the `back` of the device's rimo_hw), memory 8 bytes at a time through the core's copy calls.
UINT32 rimo_rd32(rimo_hw *hw, UINT32 reg);
// No status comes back from a register write, so a caller that needs to know it took effect has to
// look at the device's state.
void rimo_wr32(rimo_hw *hw, UINT32 reg, UINT32 value);
UINT64 rimo_get_64(const void *addr);
// The address is untyped and there is no offset parameter, so the caller does the arithmetic in
// bytes: the fourth 8-byte word of a block starts at byte 24.
void rimo_set_64(void *addr, UINT64 value);
