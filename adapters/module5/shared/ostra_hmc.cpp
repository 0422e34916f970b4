// The host memory cache's segment and page descriptors.
#include "ostra_hmc.h"

#include <cstring>

namespace {

// Backs the cache's address space with DMA memory, one segment at a time, and takes that memory
// away again by reference count. A segment is added first and then, if it is paged, its pages;
// removal runs the other way, because a descriptor page is given up only when no page in it is
// valid. Adding a segment writes no register: the caller that programs its descriptor also sets
// its valid flag. The prep functions settle the counts, the _new functions clear the hardware
// descriptor and free the memory, and the plain segment removals chain the two.
constexpr UINT32 kDebugTopic = 0x40;

UINT32 Low32(UINT64 value) { return static_cast<UINT32>(value); }
UINT32 High32(UINT64 value) { return static_cast<UINT32>(value >> 32); }

// Writes segment `idx`'s descriptor: the address of its page-descriptor page or direct page and its low bits.
void ProgramSegment(ostra_hw *hw, UINT32 idx, UINT64 address, UINT32 low_bits) {
    // The data registers are filled before the command, which names the segment they apply to. The
    // backing memory is requested with 4096-byte alignment, so the low 12 address bits are zero
    // and free for the flags.
    wr32(hw, OSTRA_PFHMC_SDDATAHIGH, High32(address));
    wr32(hw, OSTRA_PFHMC_SDDATALOW, Low32(address) | low_bits);
    wr32(hw, OSTRA_PFHMC_SDCMD, idx | OSTRA_SDCMD_WRITE);
}

}  // namespace

INT32 ostra_add_sd_table_entry(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 sd_index, ostra_sd_entry_type type,
                               UINT64 direct_mode_sz) {
    constexpr const CHAR *kRoutine = "ostra_add_sd_table_entry";
    if (hmc_info->sd_table.sd_entry == nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_add_sd_table_entry: bad sd_entry\n", kRoutine);
        return OSTRA_ERR_BAD_PTR;
    }
    if (sd_index >= hmc_info->sd_table.sd_cnt) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_add_sd_table_entry: bad sd_index\n", kRoutine);
        return OSTRA_ERR_INVALID_SD_INDEX;
    }
    ostra_hmc_sd_entry *entry = &hmc_info->sd_table.sd_entry[sd_index];
    // Memory is allocated only for an entry that is not valid, and the entry leaves here still not
    // valid. ostra_create_lan_hmc_object sets the flag once the pages are in, and it must be set
    // before the same segment is added again.
    if (!entry->valid) {
        const bool paged = type == OSTRA_SD_TYPE_PAGED;
        const UINT64 size = paged ? OSTRA_HMC_PAGED_BP_SIZE : direct_mode_sz;
        ostra_dma_mem mem{};
        INT32 status = ostra_allocate_dma_mem(hw, &mem, paged ? ostra_mem_pd : ostra_mem_bp_jumbo, size,
                                              OSTRA_HMC_PD_BP_BUF_ALIGNMENT);
        if (status != OSTRA_SUCCESS) return status;
        ostra_memset_xj(mem.va, 0, static_cast<UINT32>(size), OSTRA_DMA_MEM);
        if (paged) {
            ostra_virt_mem records{};
            status = ostra_allocate_virt_mem(hw, &records, sizeof(ostra_hmc_pd_entry) * OSTRA_HMC_PD_CNT_IN_SD);
            if (status != OSTRA_SUCCESS) {
                ostra_free_dma_mem(hw, &mem);
                return status;
            }
            std::memset(records.va, 0, records.size);
            entry->u.pd_table = {};
            entry->u.pd_table.pd_page_addr = mem;
            entry->u.pd_table.pd_entry_virt_mem = records;
            entry->u.pd_table.pd_entry = static_cast<ostra_hmc_pd_entry *>(records.va);
            entry->u.pd_table.sd_index = sd_index;
        } else {
            entry->u.bp = {};
            entry->u.bp.addr = mem;
            entry->u.bp.sd_pd_index = sd_index;
            entry->u.bp.entry_type = OSTRA_SD_TYPE_DIRECT;
        }
        entry->entry_type = type;
        ++hmc_info->sd_table.ref_cnt;
    }
    // A direct segment counts its holders here; a paged one is held through the count of its valid
    // pages.
    if (entry->entry_type == OSTRA_SD_TYPE_DIRECT) ++entry->u.bp.ref_cnt;
    return OSTRA_SUCCESS;
}

INT32 ostra_add_pd_table_entry(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 pd_index, ostra_dma_mem *rsrc_pg) {
    // Page 1000 lies in segment 1 (1000 / 512) at relative index 488, so its descriptor starts at
    // byte 3904 of that segment's descriptor page.
    const UINT32 sd_idx = pd_index / OSTRA_HMC_PD_CNT_IN_SD;
    if (hmc_info->sd_table.sd_entry == nullptr || sd_idx >= hmc_info->sd_table.sd_cnt) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_add_pd_table_entry: bad pd_index\n", "ostra_add_pd_table_entry");
        return OSTRA_ERR_INVALID_PAGE_DESC_INDEX;
    }
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[sd_idx];
    if (sd->entry_type != OSTRA_SD_TYPE_PAGED) return OSTRA_SUCCESS;
    ostra_hmc_pd_table *table = &sd->u.pd_table;
    if (table->pd_entry == nullptr) return OSTRA_ERR_INVALID_PAGE_DESC_INDEX;  // its records were released
    const UINT32 rel = pd_index % OSTRA_HMC_PD_CNT_IN_SD;
    ostra_hmc_pd_entry *pd = &table->pd_entry[rel];
    if (!pd->valid) {
        ostra_dma_mem page{};
        if (rsrc_pg != nullptr) {
            pd->rsrc_pg = TRUE;
            page = *rsrc_pg;
        } else {
            const INT32 status = ostra_allocate_dma_mem(hw, &page, ostra_mem_bp, OSTRA_HMC_PAGED_BP_SIZE,
                                                        OSTRA_HMC_PD_BP_BUF_ALIGNMENT);
            if (status != OSTRA_SUCCESS) return status;
            ostra_memset_xj(page.va, 0, OSTRA_HMC_PAGED_BP_SIZE, OSTRA_DMA_MEM);
            pd->rsrc_pg = FALSE;
        }
        pd->bp.addr = page;
        pd->bp.sd_pd_index = pd_index;
        pd->bp.entry_type = OSTRA_SD_TYPE_PAGED;
        // Bit 0 marks the page descriptor valid. The 4096-byte alignment keeps that bit out of the
        // address, so a page passed in by the caller has to be aligned too.
        UINT64 descriptor = page.pa | 0x1;
        ostra_memcpy_xj(static_cast<UINT8 *>(table->pd_page_addr.va) + 8 * rel, &descriptor, sizeof descriptor,
                        OSTRA_NONDMA_TO_DMA);
        pd->sd_index = sd_idx;
        pd->valid = TRUE;
        ++table->ref_cnt;
    }
    // Every successful add of a page counts one user, whether the page is new or was already
    // there, and ostra_remove_pd_bp drops one user per call.
    ++pd->bp.ref_cnt;
    return OSTRA_SUCCESS;
}

INT32 ostra_remove_pd_bp(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx) {
    constexpr const CHAR *kRoutine = "ostra_remove_pd_bp";
    const UINT32 sd_idx = idx / OSTRA_HMC_PD_CNT_IN_SD;
    if (hmc_info->sd_table.sd_entry == nullptr || sd_idx >= hmc_info->sd_table.sd_cnt) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_remove_pd_bp: bad idx\n", kRoutine);
        return OSTRA_ERR_INVALID_PAGE_DESC_INDEX;
    }
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[sd_idx];
    if (sd->entry_type != OSTRA_SD_TYPE_PAGED) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_remove_pd_bp: wrong sd_entry type\n", kRoutine);
        return OSTRA_ERR_INVALID_SD_TYPE;
    }
    ostra_hmc_pd_table *table = &sd->u.pd_table;
    const UINT32 rel = idx % OSTRA_HMC_PD_CNT_IN_SD;
    if (table->pd_entry == nullptr || !table->pd_entry[rel].valid) return OSTRA_SUCCESS;  // nothing to remove
    ostra_hmc_pd_entry *pd = &table->pd_entry[rel];
    if (pd->bp.ref_cnt > 0) --pd->bp.ref_cnt;
    if (pd->bp.ref_cnt != 0) return OSTRA_SUCCESS;
    pd->valid = FALSE;
    --table->ref_cnt;
    // The descriptor is zeroed and the invalidate register written before the page is freed, so
    // that the device does not keep using a released address. Index 5 writes 0x50000: segment 0 in
    // the low bits, page 5 from bit 16 up.
    ostra_memset_xj(static_cast<UINT8 *>(table->pd_page_addr.va) + 8 * rel, 0, 8, OSTRA_DMA_MEM);
    wr32(hw, OSTRA_PFHMC_PDINV, (idx >> 9) | (idx << 16));
    if (!pd->rsrc_pg) {
        const INT32 status = ostra_free_dma_mem(hw, &pd->bp.addr);
        if (status != OSTRA_SUCCESS) return status;
    }
    // The records go with the last valid page, and the null pointer tells later calls so. Here pd
    // points into the freed records and must not be used any more.
    if (table->ref_cnt == 0) {
        ostra_free_virt_mem(hw, &table->pd_entry_virt_mem);
        table->pd_entry = nullptr;
    }
    return OSTRA_SUCCESS;
}

INT32 ostra_prep_remove_sd_bp(ostra_hmc_info *hmc_info, UINT32 idx) {
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[idx];
    // Only the step from 1 to 0 releases the segment: 2 becomes 1 and 0 stays 0, and both report
    // not ready. The index and the direct type are not checked here, so the caller has to know
    // them.
    const UINT32 before = sd->u.bp.ref_cnt;
    if (before > 0) --sd->u.bp.ref_cnt;
    if (before != 1) return OSTRA_ERR_NOT_READY;
    --hmc_info->sd_table.ref_cnt;
    sd->valid = FALSE;
    return OSTRA_SUCCESS;
}

INT32 ostra_remove_sd_bp_new(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf) {
    if (!is_pf) return OSTRA_NOT_SUPPORTED;
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[idx];
    // The hardware descriptor is invalidated before its memory is freed; 0x802 is the valid direct
    // pattern 0x803 with bit 0 clear.
    ProgramSegment(hw, idx, 0, OSTRA_SDDATALOW_INVALID_DIRECT);
    return ostra_free_dma_mem(hw, &sd->u.bp.addr);
}

INT32 ostra_remove_sd_bp(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx) {
    const INT32 status = ostra_prep_remove_sd_bp(hmc_info, idx);
    // Not ready means that the segment stays, which is a normal outcome of a removal.
    if (status == OSTRA_ERR_NOT_READY) return OSTRA_SUCCESS;
    return ostra_remove_sd_bp_new(hw, hmc_info, idx, TRUE);
}

INT32 ostra_prep_remove_pd_page(ostra_hmc_info *hmc_info, UINT32 idx) {
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[idx];
    // Nothing is counted down here, unlike for a direct segment: ostra_remove_pd_bp has already
    // lowered this count page by page.
    if (sd->u.pd_table.ref_cnt != 0) return OSTRA_ERR_NOT_READY;
    sd->valid = FALSE;
    --hmc_info->sd_table.ref_cnt;
    return OSTRA_SUCCESS;
}

INT32 ostra_remove_pd_page_new(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf) {
    if (!is_pf) return OSTRA_NOT_SUPPORTED;
    ostra_hmc_sd_entry *sd = &hmc_info->sd_table.sd_entry[idx];
    ProgramSegment(hw, idx, 0, OSTRA_SDDATALOW_INVALID_PAGED);
    return ostra_free_dma_mem(hw, &sd->u.pd_table.pd_page_addr);
}

INT32 ostra_remove_pd_page(ostra_hw *hw, ostra_hmc_info *hmc_info, UINT32 idx) {
    const INT32 status = ostra_prep_remove_pd_page(hmc_info, idx);
    if (status == OSTRA_ERR_NOT_READY) return OSTRA_SUCCESS;
    return ostra_remove_pd_page_new(hw, hmc_info, idx, TRUE);
}
