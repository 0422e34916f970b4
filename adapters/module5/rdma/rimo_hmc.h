// The protocol engine's host memory cache (its per-object state in host pages the engine reaches through its
// function's private address space) and the pool of physical buffer list entries that lives in one of its object
// types: the records of segment descriptors (SDs, 2 MB each, direct or paged) and page descriptors (PDs, 4 KB),
// the SD update command, the pool's chunk tables, and the functions behind the operations tables' slots.
#pragma once

#include "rimo_type.h"

// Object types of the cache (index into the object table).
enum rimo_hmc_rsrc_type : UINT32 {
    RIMO_HMC_IW_QP = 0,
    RIMO_HMC_IW_CQ = 1,
    RIMO_HMC_IW_SRQ = 2,
    RIMO_HMC_IW_HTE = 3,
    RIMO_HMC_IW_ARP = 4,
    RIMO_HMC_IW_APBVT_ENTRY = 5,
    RIMO_HMC_IW_MR = 6,
    RIMO_HMC_IW_XF = 7,
    RIMO_HMC_IW_XFFL = 8,
    RIMO_HMC_IW_Q1 = 9,
    RIMO_HMC_IW_Q1FL = 10,
    RIMO_HMC_IW_TIMER = 11,
    RIMO_HMC_IW_FSIMC = 12,
    RIMO_HMC_IW_FSIAV = 13,
    RIMO_HMC_IW_PBLE_TYPE = 14,  // RIMO_HMC_IW_PBLE (rimo_internal.h) as an enumerator
};

enum rimo_sd_entry_type : UINT32 {
    RIMO_SD_TYPE_INVALID = 0,
    RIMO_SD_TYPE_PAGED = 1,
    RIMO_SD_TYPE_DIRECT = 2,
};

inline constexpr UINT64 RIMO_HMC_SD_SIZE = 0x200000;        // one segment
inline constexpr UINT32 RIMO_HMC_PAGE_SIZE = 4096;          // one page
inline constexpr UINT32 RIMO_HMC_PD_CNT_IN_SD = 512;        // page descriptors of a paged segment
inline constexpr UINT32 RIMO_HMC_MAX_SD_GROUP = 11;         // SD entries one update command carries
inline constexpr UINT32 RIMO_HMC_SD_INDEXES = 4096;         // SD indexes one add or delete collects at a time
inline constexpr UINT32 RIMO_HMC_MAX_FN_ID = 46;            // function ids 0..46
inline constexpr UINT32 RIMO_HMC_FIRST_VF_FN_ID = 16;       // a VF's function ids start here
inline constexpr UINT32 RIMO_PFHMC_PDINV = 0xC0300;         // the PF's PD invalidate register
inline constexpr UINT32 RIMO_VFHMC_PDINV_BASE = 0xC82C0;    // + 4 x function id: a VF's
inline constexpr UINT32 RIMO_PDINV_PF_BIT = 0x8000;

struct rimo_hmc_bp {
    rimo_sd_entry_type entry_type;
    ostra_dma_mem addr;
    UINT32 sd_pd_index;
    UINT32 ref_cnt;
};

struct rimo_hmc_pd_entry {
    rimo_hmc_bp bp;
    UINT32 sd_index;
    BOOLEAN rsrc_pg;  // the page is the caller's: not freed here
    BOOLEAN valid;
};
static_assert(sizeof(rimo_hmc_pd_entry) == 48, "the PD array of a segment is 512 x 48 = 24576 bytes");

struct rimo_hmc_pd_table {
    ostra_dma_mem pd_page_addr;  // 512 eight-byte PD entries the engine reads
    rimo_hmc_pd_entry *pd_entry;
    ostra_virt_mem pd_entry_virt_mem;
    UINT32 ref_cnt;  // valid PDs
    UINT32 sd_index;
};

struct rimo_hmc_sd_entry {
    rimo_sd_entry_type entry_type;
    BOOLEAN valid;
    union {
        rimo_hmc_pd_table pd_table;
        rimo_hmc_bp bp;
    } u;
};
static_assert(sizeof(rimo_hmc_sd_entry) == 64, "the SD array is allocated as 64 bytes per segment");

struct rimo_hmc_create_obj_info {
    rimo_hmc_info *hmc_info;
    ostra_virt_mem add_sd_virt_mem;
    UINT32 rsrc_type;
    UINT32 start_idx;
    UINT32 count;
    UINT32 add_sd_cnt;
    rimo_sd_entry_type entry_type;
    BOOLEAN is_pf;
};

struct rimo_hmc_del_obj_info {
    rimo_hmc_info *hmc_info;
    ostra_virt_mem del_sd_virt_mem;
    UINT32 rsrc_type;
    UINT32 start_idx;
    UINT32 count;
    UINT32 del_sd_cnt;
    BOOLEAN is_pf;
};

struct update_sd_entry {
    UINT64 cmd;
    UINT64 data;
};
struct rimo_update_sds_info {
    UINT32 cnt;
    UINT8 hmc_fn_id;
    update_sd_entry entry[RIMO_HMC_MAX_SD_GROUP];
};
// An SD command word and its data words.
inline constexpr UINT64 RIMO_SD_CMD(UINT32 sd_index) { return 0x80008000ull | sd_index; }
inline constexpr UINT64 RIMO_SD_SET(UINT64 pa, rimo_sd_entry_type type) {
    return pa | 0x801 | (type == RIMO_SD_TYPE_DIRECT ? 2u : 0u);
}
inline constexpr UINT64 RIMO_SD_CLEAR(rimo_sd_entry_type type) { return type == RIMO_SD_TYPE_DIRECT ? 0x802 : 0x800; }

// ---- The PBLE pool -------------------------------------------------------------------------------------------

enum rimo_chunk_size : UINT32 {
    RIMO_PBLE_256 = 0,  // 32 PBLEs
    RIMO_PBLE_4K = 1,   // 512 PBLEs
    RIMO_PBLE_16K = 2,  // not set up
    RIMO_PBLE_MAX = 3,
    RIMO_PBLE_INVALID = 3,
};

struct rimo_pble_chunk_info {
    UINT64 start_va;
    UINT32 first_pble_idx;
    BOOLEAN inuse;
    BOOLEAN bp_valid;
};
static_assert(sizeof(rimo_pble_chunk_info) == 16);

struct rimo_pble_type_info {
    UINT32 first_fpm_idx;
    UINT32 max_chunk_cnt;
    UINT32 next_avail;
    UINT32 last_added_chunk;  // all ones: none
    UINT32 chunk_size;
    rimo_pble_chunk_info *chunk_info;
};

struct rimo_hmc_pble_info {
    UINT32 signature;
    rimo_pble_type_info type_info[3];
};

struct rimo_manage_vf_pble_info {
    UINT32 sd_index;
    UINT16 first_pd_index;
    UINT16 pd_entry_cnt;
    UINT8 inv_pd_ent;
    UINT64 pd_pl_pba;
};

// ---- Host memory cache ---------------------------------------------------------------------------------------

rimo_status_code rimo_sc_init_iw_hmc(rimo_sc_dev *dev, UINT8 hmc_fn_id);
rimo_status_code rimo_sc_parse_fpm_query_buf(UINT64 *buf, rimo_hmc_info *hmc_info, rimo_hmc_fpm_misc *misc);
rimo_status_code rimo_sc_configure_iw_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id);
rimo_status_code rimo_sc_parse_fpm_commit_buf(UINT64 *buf, rimo_hmc_obj_info *info);
rimo_status_code rimo_sc_create_hmc_obj(rimo_sc_dev *dev, rimo_hmc_create_obj_info *info);
rimo_status_code rimo_sc_del_hmc_obj(rimo_sc_dev *dev, rimo_hmc_del_obj_info *info);
rimo_status_code rimo_config_fpm_values(rimo_sc_dev *dev, UINT32 qp_count);
rimo_status_code rimo_sc_commit_fpm_values(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, ostra_dma_mem *commit_fpm_mem,
                                           BOOLEAN post_sq, UINT8 wait_type);
rimo_status_code rimo_sc_query_fpm_values(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, ostra_dma_mem *query_fpm_mem,
                                          BOOLEAN post_sq, UINT8 wait_type);
rimo_status_code rimo_sc_STATIC_hmc_pages_allocated(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, BOOLEAN post_sq,
                                                    BOOLEAN poll_registers);
rimo_status_code rimo_sc_set_hmc_resource_profile(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_profile_type,
                                                  UINT8 vf_num, BOOLEAN post_sq, BOOLEAN poll_registers);
rimo_status_code rimo_pf_init_vfhmc(rimo_sc_dev *dev, UINT8 vf_hmc_fn_id, UINT32 *vf_cnt_array);

// Wait types of the FPM query and commit.
inline constexpr UINT8 RIMO_CQP_WAIT_POLL_REGS = 1, RIMO_CQP_WAIT_POLL_CQ = 2, RIMO_CQP_WAIT_EVENT = 3;

rimo_status_code rimo_add_sd_table_entry(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 sd_index,
                                         rimo_sd_entry_type type, UINT64 direct_mode_sz);
rimo_status_code rimo_add_pd_table_entry(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 pd_index, ostra_dma_mem *rsrc_pg);
rimo_status_code rimo_remove_pd_bp(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf);
rimo_status_code rimo_prep_remove_sd_bp(rimo_hmc_info *hmc_info, UINT32 idx);
rimo_status_code rimo_prep_remove_pd_page(rimo_hmc_info *hmc_info, UINT32 idx);
rimo_status_code rimo_hmc_sd_one(rimo_sc_dev *dev, UINT8 hmc_fn_id, UINT64 pa, UINT32 sd_idx, rimo_sd_entry_type type,
                                 BOOLEAN setsd);
rimo_status_code rimo_hmc_sd_grp(rimo_sc_dev *dev, rimo_hmc_info *hmc_info, UINT32 sd_index, UINT32 sd_cnt,
                                 BOOLEAN setsd);
rimo_status_code rimo_hmc_finish_add_sd_reg(rimo_sc_dev *dev, rimo_hmc_create_obj_info *info);
rimo_status_code rimo_finish_del_sd_reg(rimo_sc_dev *dev, rimo_hmc_del_obj_info *info);
rimo_status_code cqp_sds_wqe_fill(rimo_sc_cqp *cqp, rimo_update_sds_info *info, UINT64 scratch);
rimo_status_code rimo_update_pe_sds(rimo_sc_dev *dev, rimo_update_sds_info *info, UINT64 scratch);
rimo_vfdev *rimo_vfdev_from_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id);
rimo_hmc_info *rimo_vf_hmcinfo_from_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id);
// The HMC record of function `hmc_fn_id`: the device's own or its VF's (null when none).
rimo_hmc_info *rimo_hmc_info_of(rimo_sc_dev *dev, UINT8 hmc_fn_id);
// Frees the SD array and every page the segments still hold, without device commands (for a record whose device
// side is gone or never programmed).
void rimo_hmc_release_pages(rimo_hw *hw, rimo_hmc_info *hmc_info);

// ---- PBLE pool -----------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_pf_hmc_init_pble(rimo_sc_dev *dev);
rimo_status_code rimo_sc_pf_hmc_alloc_pble(rimo_sc_dev *dev, UINT32 type, UINT32 *index);
rimo_status_code rimo_sc_pfvf_hmc_free_pble(rimo_sc_dev *dev, UINT32 type, UINT32 index);
rimo_status_code rimo_sc_pf_hmc_del_pble_objects(rimo_sc_dev *dev, UINT8 hmc_fn_id);
rimo_status_code rimo_sc_pf_hmc_pble_get_va(rimo_sc_dev *dev, UINT32 type, UINT32 index, UINT64 *va);
rimo_status_code rimo_sc_pf_hmc_pble_get_first_fpm_idx(rimo_sc_dev *dev, UINT32 type, UINT32 index, UINT32 *first);
rimo_status_code rimo_pf_hmc_add_bp_for_pble(rimo_sc_dev *dev, UINT8 hmc_fn_id, UINT32 type);
rimo_status_code rimo_vf_hmc_alloc_pble(rimo_sc_dev *dev, UINT32 type, UINT32 *first_pble_idx, UINT64 *va,
                                        UINT32 *chunk);
rimo_status_code rimo_vf_hmc_add_bp(rimo_sc_dev *dev, ostra_dma_mem *page, rimo_sd_entry_type sd_type, UINT32 type,
                                    UINT32 *pd_sd_idx);
rimo_status_code rimo_vf_free_pbl_chunk_bp(rimo_sc_dev *dev);
rimo_status_code rimo_pf_configure_vf_bp_for_pbles(rimo_sc_dev *dev, UINT8 hmc_fn_id, rimo_sd_entry_type sd_type,
                                                   UINT32 pd_sd_idx, UINT64 pa);
rimo_status_code rimo_pf_unconfigure_vf_pble_bp(rimo_sc_dev *dev, UINT8 hmc_fn_id);
rimo_status_code rimo_manage_vf_pble_bp(rimo_sc_cqp *cqp, rimo_manage_vf_pble_info *info, UINT64 scratch,
                                        BOOLEAN post_sq);
