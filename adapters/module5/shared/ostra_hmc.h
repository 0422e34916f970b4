// The host memory cache's backing store: segment descriptors (2 MB each) that point either at one direct page
// or at a page of 512 page descriptors (4 KB pages), and the routines that add and remove them.
#pragma once

#include "ostra_osdep.h"
#include "ostra_type.h"

inline constexpr UINT32 OSTRA_HMC_INFO_SIGNATURE = 0x484D5347;  // "GSMH" in memory order
inline constexpr UINT32 OSTRA_HMC_PD_CNT_IN_SD = 512;
inline constexpr UINT32 OSTRA_HMC_DIRECT_BP_SIZE = 0x200000;
inline constexpr UINT32 OSTRA_HMC_PAGED_BP_SIZE = 4096;
inline constexpr UINT32 OSTRA_HMC_PD_BP_BUF_ALIGNMENT = 4096;

enum ostra_sd_entry_type : UINT32 {
    OSTRA_SD_TYPE_INVALID = 0,
    OSTRA_SD_TYPE_PAGED = 1,
    OSTRA_SD_TYPE_DIRECT = 2,
};

// A backing page: a page of a paged segment, or the whole memory of a direct one.
struct ostra_hmc_bp {
    ostra_sd_entry_type entry_type;
    ostra_dma_mem addr;
    UINT32 sd_pd_index;
    UINT32 ref_cnt;
};

struct ostra_hmc_pd_entry {
    ostra_hmc_bp bp;
    UINT32 sd_index;
    BOOLEAN rsrc_pg;  // the caller's page: not freed here
    BOOLEAN valid;
};

struct ostra_hmc_pd_table {
    ostra_dma_mem pd_page_addr;  // 512 eight-byte page descriptors
    ostra_hmc_pd_entry *pd_entry;
    ostra_virt_mem pd_entry_virt_mem;
    UINT32 ref_cnt;  // valid pages
    UINT32 sd_index;
};

struct ostra_hmc_sd_entry {
    ostra_sd_entry_type entry_type;
    BOOLEAN valid;
    union {
        ostra_hmc_pd_table pd_table;
        ostra_hmc_bp bp;
    } u;
};

// The hardware registers of the cache (fn: the programmed function).
inline constexpr UINT32 OSTRA_PFHMC_SDDATAHIGH = 0xC0200;
inline constexpr UINT32 OSTRA_PFHMC_SDDATALOW = 0xC0100;
inline constexpr UINT32 OSTRA_PFHMC_SDCMD = 0xC0000;
inline constexpr UINT32 OSTRA_PFHMC_PDINV = 0xC0300;
inline constexpr UINT32 OSTRA_SDDATALOW_VALID_PAGED = 0x801;
inline constexpr UINT32 OSTRA_SDDATALOW_VALID_DIRECT = 0x803;
inline constexpr UINT32 OSTRA_SDDATALOW_INVALID_PAGED = 0x800;
inline constexpr UINT32 OSTRA_SDDATALOW_INVALID_DIRECT = 0x802;
inline constexpr UINT32 OSTRA_SDCMD_WRITE = 0x80000000;

INT32 ostra_add_sd_table_entry(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 sd_index, ostra_sd_entry_type type,
                               UINT64 direct_mode_sz);
INT32 ostra_add_pd_table_entry(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 pd_index, ostra_dma_mem *rsrc_pg);
INT32 ostra_remove_pd_bp(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx);
INT32 ostra_prep_remove_sd_bp(ostra_hmc_info *hmc_info, UINT32 idx);
INT32 ostra_remove_sd_bp_new(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf);
INT32 ostra_remove_sd_bp(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx);
INT32 ostra_prep_remove_pd_page(ostra_hmc_info *hmc_info, UINT32 idx);
INT32 ostra_remove_pd_page_new(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf);
INT32 ostra_remove_pd_page(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx);
