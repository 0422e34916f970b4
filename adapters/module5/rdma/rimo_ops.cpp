// The operations tables of the RDMA device: one static instance each, shared by every device, slots in their
// fixed order.
#include "rimo.h"

// Gathers the device library's functions into constant tables of function pointers, one per kind
// of object, so that a caller goes through a slot instead of naming the function. The initializers
// are positional: each function lands in the slot its place in the list gives it, so the order
// here must follow the member order of the table's type. The compiler rejects a misplaced entry
// only when the signatures differ.
const iw_cqp_ops_t iw_cqp_ops = {
    rimo_sc_cqp_init, rimo_sc_cqp_create, rimo_sc_cqp_post_sq, rimo_sc_cqp_get_next_send_wqe, rimo_sc_cqp_destroy,
    rimo_sc_poll_for_cqp_op_done,
};

const iw_ccq_ops_t iw_ccq_ops = {
    rimo_sc_ccq_init,        rimo_sc_ccq_create,       rimo_sc_ccq_destroy,
    rimo_sc_ccq_create_done, rimo_sc_ccq_get_cqe_info, rimo_sc_ccq_arm,
};

// The two completion steps sit between create and destroy here, whereas the AEQ table below has
// them last; the order can't be copied from one table to the other.
const iw_ceq_ops_t iw_ceq_ops = {
    rimo_sc_ceq_init,     rimo_sc_ceq_create,  rimo_sc_cceq_create_done, rimo_sc_cceq_destroy_done,
    rimo_sc_cceq_create,  rimo_sc_ceq_destroy, rimo_sc_process_ceq,
};

const iw_aeq_ops_t iw_aeq_ops = {
    rimo_sc_aeq_init,           rimo_sc_aeq_create,      rimo_sc_aeq_destroy,      rimo_sc_get_next_aeqe,
    rimo_sc_repost_aeq_entries, rimo_sc_aeq_create_done, rimo_sc_aeq_destroy_done,
};

const iw_pd_ops_t iw_pd_ops = {rimo_sc_pd_init};

const iw_priv_qp_ops_t iw_priv_qp_ops = {
    rimo_sc_qp_init,
    rimo_sc_qp_create,         rimo_sc_qp_modify, rimo_sc_qp_destroy, rimo_sc_qp_flush_wqes, rimo_sc_qp_upload_context,
    rimo_sc_qp_setctx,
    rimo_sc_send_lsmm,
    rimo_sc_send_lsmm_nostag,
    rimo_sc_send_rtt,
    rimo_sc_mr_fast_register,
};

const iw_priv_cq_ops_t iw_priv_cq_ops = {
    rimo_sc_cq_init,
    rimo_sc_cq_create, rimo_sc_cq_destroy, rimo_sc_cq_modify,
};

const iw_mr_ops_t iw_mr_ops = {
    rimo_sc_alloc_stag,    rimo_sc_mr_reg_non_shared, rimo_sc_mr_reg_shared,
    rimo_sc_dealloc_stag,  rimo_sc_query_stag,        rimo_sc_mw_alloc,
};

// Commit comes before query. Both take the same parameter types, so swapping them would still
// compile and send a commit where a query was meant.
const iw_cqp_misc_ops_t iw_cqp_misc_ops = {
    rimo_sc_manage_push_page,
    rimo_sc_manage_hmc_pm_func_table,
    rimo_sc_set_hmc_resource_profile,
    rimo_sc_commit_fpm_values,
    rimo_sc_query_fpm_values,
    rimo_sc_STATIC_hmc_pages_allocated,
    rimo_sc_add_arp_cache_entry,
    rimo_sc_del_arp_cache_entry,
    rimo_sc_query_arp_cache_entry,
    rimo_sc_manage_apbvt_entry,
    rimo_sc_manage_qhash_table_entry,
    rimo_sc_alloc_local_mac_ipaddr_entry,
    rimo_sc_add_local_mac_ipaddr_entry,
    rimo_sc_del_local_mac_ipaddr_entry,
    rimo_sc_cqp_nop,
    rimo_sc_commit_fpm_values_done,
    rimo_sc_query_fpm_values_done,
    rimo_sc_manage_hmc_pm_func_table_done,
    rimo_sc_suspend_qp,
    rimo_sc_resume_qp,
};

// Init, configure and the PBLE delete share one signature (device, function id), so only their
// position tells them apart. The last two slots are null, and calling through either would jump to
// address zero.
const iw_hmc_ops_t iw_hmc_ops = {
    rimo_sc_init_iw_hmc,
    rimo_sc_parse_fpm_query_buf,
    rimo_sc_configure_iw_fpm,
    rimo_sc_parse_fpm_commit_buf,
    rimo_sc_pf_hmc_init_pble,
    rimo_sc_pf_hmc_alloc_pble,
    rimo_sc_pfvf_hmc_free_pble,
    rimo_sc_pf_hmc_del_pble_objects,
    rimo_sc_pf_hmc_pble_get_va,
    rimo_sc_pf_hmc_pble_get_first_fpm_idx,
    rimo_sc_create_hmc_obj,
    rimo_sc_del_hmc_obj,
    nullptr,  // pf_init_vfhmc: the channel's add range calls rimo_pf_init_vfhmc by name
    nullptr,  // vf_configure_vffpm: no VF driver in this system
};
const iw_vf_cqp_ops_t iw_vf_cqp_ops = {rimo_manage_vf_pble_bp};

// The type lacks the _t suffix the other tables' types have, so an instance named exactly like it
// would hide the type name; hence _table.
const iw_device_pestat_ops iw_device_pestat_ops_table = {
    rimo_hw_stat_init, rimo_hw_stat_read_32, rimo_hw_stat_read_64, rimo_hw_stat_read_all, rimo_hw_stat_refresh_all,
};

const iw_device_uk_ops_t iw_device_uk_ops = {rimo_cq_uk_init, rimo_qp_uk_init};
