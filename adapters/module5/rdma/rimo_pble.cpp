// The pool of physical buffer list entries (PBLEs, 8 bytes each) in the host memory cache's object type 14:
// chunks of 32 PBLEs (256 bytes) and of 512 (one 4 KB page), backed by host pages as they are first handed out;
// and the VF-side counterparts with the command that manages a VF's PBLE backing pages.
#include "rimo.h"
#include "rimo_internal.h"

namespace {

// Splits one range of physical buffer list entries into large and small chunks and ties each chunk
// to host memory. Init lays out the two chunk types; after that an allocation marks a chunk as
// taken, lookups turn its index into a host address or entry number, and a free only clears the
// mark. Backing grows strictly in chunk order, so last_added_chunk decides where the next page
// goes. A cache address splits into a 2 MB segment (address >> 21) and a 4 KB page (address >>
// 12), and a segment is either one direct block or a table of 512 pages. On the VF side a caller
// supplies the page and gets back an index, the same form of index that the PF side takes to
// program the device. Teardown walks the valid segments of the same range and drops their records.
constexpr UINT32 kAllOnes = 0xFFFFFFFFu;

bool GoodDev(const rimo_sc_dev *dev) { return dev != nullptr && dev->dev_uk.signature == RIMO_SC_DEV_SIGNATURE; }

// Reads dev without a null check, so callers test the device or obtain its cache record first. A
// null result covers both a pool that was never attached and a type number past the two known
// ones.
rimo_pble_type_info *TypeInfo(rimo_sc_dev *dev, UINT32 type) {
    if (dev->pble_info == nullptr || type > RIMO_PBLE_4K) return nullptr;
    return &dev->pble_info->type_info[type];
}

// The chunk `index` of `type` that has a backing page; -34 for a number past the pool or a chunk not backed yet.
rimo_status_code BackedChunk(rimo_sc_dev *dev, UINT32 type, UINT32 index, const CHAR *message,
                             rimo_pble_chunk_info *&chunk) {
    // GoodDev has to run before TypeInfo, which dereferences dev; a bad device thus ends in the
    // same null test as a missing pool.
    rimo_pble_type_info *ti = GoodDev(dev) ? TypeInfo(dev, type) : nullptr;
    if (ti == nullptr || ti->chunk_info == nullptr) return RIMO_ERR_BAD_PTR;
    if (index >= ti->max_chunk_cnt || !ti->chunk_info[index].bp_valid) {
        // The message must take a string and then a 32-bit number. __func__ here names this
        // helper, which is why callers spell their own name inside the message.
        rimo_debug(dev, RIMO_DEBUG_PBLE, message, __func__, index);
        return RIMO_ERR_INVALID_PBLE_INDEX;
    }
    chunk = &ti->chunk_info[index];
    return RIMO_SUCCESS;
}

// The PBLE range's segments [first, limit) of a cache record (limit 0 when the type holds nothing).
void PbleSds(const rimo_hmc_info *hi, bool include_upper, UINT32 &first, UINT32 &limit) {
    const rimo_hmc_obj_info &pble = hi->hmc_obj[RIMO_HMC_IW_PBLE];
    // Every early return leaves first equal to limit, so a caller's loop runs zero times instead
    // of working on stale numbers.
    first = limit = 0;
    UINT64 bytes = 0, last = 0;
    // An empty range, or one whose size or last byte does not fit in 64 bits, counts as holding
    // nothing. Without the empty test, bytes - 1 would wrap.
    if (pble.cnt == 0 || __builtin_mul_overflow(static_cast<UINT64>(pble.cnt), pble.size, &bytes) || bytes == 0 ||
        __builtin_add_overflow(pble.base, bytes - 1, &last))
        return;
    // Works from the last byte, not the end, so a range that stops exactly on a 2 MB boundary does
    // not claim the next segment. Base 0x3FF000 with 1024 entries of 8 bytes ends at 0x400FFF,
    // giving first 1 and limit 3.
    first = static_cast<UINT32>(pble.base >> 21);
    // With include_upper the walk covers one segment more than the range touches; either way the
    // limit is cut to the table's sd_cnt so that indexing stays in bounds.
    const UINT64 end = (last >> 21) + (include_upper ? 2 : 1);
    limit = static_cast<UINT32>(end < hi->sd_table.sd_cnt ? end : hi->sd_table.sd_cnt);
}

}  // namespace

// Sets the layout and counters only. The chunk_info arrays must be attached separately and hold
// max_chunk_cnt records per type; until then the functions that hand out or back chunks return a
// bad-pointer error.
rimo_status_code rimo_sc_pf_hmc_init_pble(rimo_sc_dev *dev) {
    if (!GoodDev(dev)) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pf_hmc_init_pble: bad dev ptr\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    rimo_hmc_info *hi = dev->hmc_info;
    if (hi == nullptr || hi->signature != RIMO_HMC_INFO_SIGNATURE || hi->hmc_obj == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pf_hmc_init_pble: bad hmc_info->signature\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    if (dev->pble_info == nullptr) return RIMO_ERR_BAD_PTR;
    const UINT32 n = hi->hmc_obj[RIMO_HMC_IW_PBLE].cnt;
    const UINT64 base = hi->hmc_obj[RIMO_HMC_IW_PBLE].base;
    // Half of the entries go to each type: 1024 entries give one chunk of 512 and sixteen chunks
    // of 32.
    UINT32 chunks_4k = n >> 10;
    const UINT32 chunks_256 = n / 64;
    // Both divisions round down, so the sum matches only when the count is a multiple of 1024.
    // With 1088 entries it is (17 + 16) * 32 = 1056 and init is refused; zero passes and yields an
    // empty pool.
    if (static_cast<UINT64>(n) != (static_cast<UINT64>(chunks_256) + 16ull * chunks_4k) * 32) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pf_hmc_init_pble: wrong chunk cnt calculation\n", __func__);
        return RIMO_ERR_INVALID_SIZE;
    }
    VekDebugPrint("[%s,%04d] base[%llxh] total_pble_cnt[x%04X] chunk_cnt_4k[x%04X] chunk_cnt_256[x%04X] \n",
                  __func__, 1, static_cast<unsigned long long>(base), n, chunks_4k, chunks_256);
    rimo_hmc_pble_info *pool = dev->pble_info;
    pool->signature = RIMO_PBLE_INFO_SIGNATURE;
    UINT32 initial = 0;
    // Large chunks must each fill exactly one 4 KB page, so entries before the first page boundary
    // are skipped. A base ending in 0xF00 leaves 256 bytes, hence 32 skipped entries, and one
    // large chunk is given up to make room for the shift.
    if ((base & 0xFFF) != 0) {
        initial = static_cast<UINT32>((4096 - (base & 0xFFF)) >> 3);
        if (chunks_4k > 0) --chunks_4k;
        VekDebugPrint("[%s,%04d] initial_fpm_idx[%04d] chunk_cnt_4k[%04d] \n", __func__, 2, initial, chunks_4k);
    }
    rimo_pble_type_info &t4k = pool->type_info[RIMO_PBLE_4K];
    t4k.first_fpm_idx = initial;
    t4k.max_chunk_cnt = chunks_4k;
    t4k.chunk_size = 512;
    rimo_pble_type_info &t256 = pool->type_info[RIMO_PBLE_256];
    // Small chunks start right after the last large one. With no skip and two large chunks they
    // begin at entry 1024, which is again on a page boundary.
    t256.first_fpm_idx = initial + 512 * chunks_4k;
    t256.max_chunk_cnt = chunks_256;
    t256.chunk_size = 32;
    for (UINT32 i = 0; i < 2; ++i) {
        rimo_pble_type_info &ti = pool->type_info[i];
        ti.next_avail = 0;
        // All ones means that no chunk is backed yet. Adding 1 wraps to 0, so the add functions
        // need no special case for the first chunk.
        ti.last_added_chunk = kAllOnes;
        VekDebugPrint("[%s,%04d] i=%d first_fpm_idx[x%04X] max_chunk_cnt[x%04X] next_avail[x%04X]last_added_chunk[x%04X] "
                      "chunk_size[x%04X]\n",
                      __func__, 3, static_cast<int>(i), ti.first_fpm_idx, ti.max_chunk_cnt, ti.next_avail,
                      ti.last_added_chunk, ti.chunk_size);
    }
    return RIMO_SUCCESS;
}

// Backs the chunk after last_added_chunk and as many following ones as the same page or segment
// can hold. It creates the segment and page records when needed, tells the device, and marks the
// chunks usable last.
rimo_status_code rimo_pf_hmc_add_bp_for_pble(rimo_sc_dev *dev, UINT8 hmc_fn_id, UINT32 type) {
    rimo_hmc_info *hi = rimo_hmc_info_of(dev, hmc_fn_id);
    if (hi == nullptr || hi->hmc_obj == nullptr || hi->sd_table.sd_entry == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_hmc_add_bp_for_pble: bad hmc_info\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    rimo_pble_type_info *ti = TypeInfo(dev, type);
    if (ti == nullptr || ti->chunk_info == nullptr) return RIMO_ERR_BAD_PTR;
    // The function number, not dev->is_pf, decides whether a direct segment may be tried and
    // whether the device is told of a new segment here.
    const bool pf = hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID;
    const rimo_hmc_obj_info &pble = hi->hmc_obj[RIMO_HMC_IW_PBLE];
    const UINT32 next = ti->last_added_chunk + 1;  // 0 when none was added
    if (next >= ti->max_chunk_cnt) return RIMO_ERR_BACKING_PAGE_ERROR;
    const UINT64 first_pble = static_cast<UINT64>(next) * ti->chunk_size + ti->first_fpm_idx;
    const UINT64 fpm_addr = first_pble * pble.size + pble.base;
    // The segment number indexes sd_table directly, while pd_idx counts pages across the whole
    // cache and is reduced to its low nine bits inside a segment. Address 0x405000 is segment 2
    // and page 0x405, so page 5 of that segment.
    const UINT32 sd_idx = static_cast<UINT32>(fpm_addr >> 21);
    const UINT32 pd_idx = static_cast<UINT32>(fpm_addr >> 12);
    if (sd_idx >= hi->sd_table.sd_cnt) return RIMO_ERR_INVALID_SD_INDEX;
    rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[sd_idx];
    const bool new_sd = !sd->valid;
    rimo_status_code ret = RIMO_SUCCESS;
    if (new_sd) {
        // Starting from an error makes the paged attempt below run both when a direct segment is
        // not allowed and when allocating one failed.
        ret = RIMO_ERR_PARAM;
        // One 2 MB block can serve only when the new chunk lies in the first page of its segment;
        // otherwise the segment is built from single pages.
        if ((pd_idx & 0x1FF) == 0 && pf)
            ret = rimo_add_sd_table_entry(dev->hw, hi, sd_idx, RIMO_SD_TYPE_DIRECT, RIMO_HMC_SD_SIZE);
        if (ret != RIMO_SUCCESS) ret = rimo_add_sd_table_entry(dev->hw, hi, sd_idx, RIMO_SD_TYPE_PAGED, 0);
        if (ret != RIMO_SUCCESS) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: pf_hmc_add_bp_for_pble: error\n", __func__);
            return ret;
        }
    }
    const UINT64 byte_addr = pble.base + first_pble * 8;
    UINT32 count = 0;
    UINT64 start_va = 0, reg_pa = 0;
    bool new_pd = false;
    if (sd->entry_type == RIMO_SD_TYPE_PAGED) {
        const UINT32 rel = pd_idx & 0x1FF;
        // Noted before the page is added, because afterwards the entry is valid and the VF step at
        // the end could no longer tell that it is new.
        new_pd = sd->u.pd_table.pd_entry == nullptr || !sd->u.pd_table.pd_entry[rel].valid;
        if (new_pd) {
            ret = rimo_add_pd_table_entry(dev->hw, hi, pd_idx, nullptr);
            if (ret != RIMO_SUCCESS) return ret;
        }
        const UINT32 offset = static_cast<UINT32>(byte_addr & 0xFFF);
        // A page holds one large chunk or up to sixteen small ones, counted from the chunk's
        // offset. Offset 0x300 leaves 16 - 3 = 13 small chunks.
        count = type == RIMO_PBLE_4K ? 1 : 16 - offset / 256;
        start_va = reinterpret_cast<UINT64>(sd->u.pd_table.pd_entry[rel].bp.addr.va) + offset;
        // For a paged segment the device gets the address of the page that holds the table, not
        // that of a data page; for a direct one it gets the 2 MB block itself.
        reg_pa = sd->u.pd_table.pd_page_addr.pa;
    } else {
        const UINT32 offset = static_cast<UINT32>(byte_addr & 0x1FFFFF);
        // The same count over a whole 2 MB block: 512 large or 8192 small chunks, less those that
        // lie before the offset.
        count = type == RIMO_PBLE_4K ? 512 - offset / 4096 : 8192 - offset / 256;
        start_va = reinterpret_cast<UINT64>(sd->u.bp.addr.va) + offset;
        reg_pa = sd->u.bp.addr.pa;
    }
    if (new_sd) {
        sd->valid = TRUE;
        if (pf) {
            ret = rimo_hmc_sd_one(dev, hmc_fn_id, reg_pa, sd_idx, sd->entry_type, TRUE);
            if (ret != RIMO_SUCCESS) {
                rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: CQP FAILURE\n", __func__);
                return ret;
            }
        }
    }
    if (static_cast<UINT64>(next) + count > ti->max_chunk_cnt) {
        if (type == RIMO_PBLE_4K && ti->last_added_chunk != kAllOnes) return RIMO_ERR_BACKING_PAGE_ERROR;
        // Keeps the loop below inside chunk_info when the page reaches past the end of the pool.
        // With 20 small chunks, next 16 and count 16, only 4 are added.
        count = ti->max_chunk_cnt - next;
    }
    VekDebugPrint("[%s,%04d] cnt_to_allocate[x%04x]\n", __func__, 1, count);
    if (!dev->is_pf) {
        // The request goes over the virtual channel before any chunk is marked, so a refusal
        // leaves the chunk records and last_added_chunk as they were. It is counted in entries,
        // not chunks.
        ret = rimo_vchnl_vf_add_hmc_objs(dev, RIMO_HMC_IW_PBLE, static_cast<UINT32>(first_pble), count * ti->chunk_size);
        if (ret != RIMO_SUCCESS) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "Add PBLEs (%u starting at 0x%08X) failed (%d)\n", count * ti->chunk_size,
                       static_cast<UINT32>(first_pble), static_cast<int>(ret));
            return ret;
        }
    }
    for (UINT32 i = 0; i < count; ++i) {
        rimo_pble_chunk_info &chunk = ti->chunk_info[next + i];
        chunk.start_va = start_va + 8ull * ti->chunk_size * i;
        // Entry numbers count from the start of the whole range, not of the type. Small chunk 3
        // with first_fpm_idx 512 starts at entry 3 * 32 + 512 = 608.
        chunk.first_pble_idx = (next + i) * ti->chunk_size + ti->first_fpm_idx;
        chunk.bp_valid = TRUE;
        chunk.inuse = FALSE;
    }
    // For the first add this also relies on wrapping: all ones plus a count of 16 gives 15, the
    // index of the last backed chunk.
    ti->last_added_chunk += count;
    // Runs only for a page that was added in this call, after the chunks are already recorded. In
    // this tool the hook returns success without doing anything.
    if (!dev->is_pf && new_pd) {
        rimo_manage_vf_pble_info info{};
        info.sd_index = sd_idx;
        if (rimo_cqp_manage_vf_pble_bp(dev, &info) != RIMO_SUCCESS) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: pf_hmc_add_bp_for_pble for VF: error\n", __func__);
            return RIMO_ERR_CQP_COMPL_ERROR;
        }
    }
    return RIMO_SUCCESS;
}

// Takes the lowest free chunk and backs it on demand, unlike the VF allocator, which rotates and
// never adds memory. A null index is accepted, but the chunk is still taken.
rimo_status_code rimo_sc_pf_hmc_alloc_pble(rimo_sc_dev *dev, UINT32 type, UINT32 *index) {
    if (!GoodDev(dev)) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pf_hmc_alloc_pble: bad dev ptr\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    rimo_pble_type_info *ti = TypeInfo(dev, type);
    if (ti == nullptr || ti->chunk_info == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pf_hmc_alloc_pble: bad chunk_info ptr\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    // The scan starts at 0 each time and does not use next_avail. Low chunks are thus reused
    // before the pool grows, which keeps the free chunk found no further than one past the last
    // backed one.
    UINT32 k = 0;
    while (k < ti->max_chunk_cnt && ti->chunk_info[k].inuse) ++k;
    if (k >= ti->max_chunk_cnt) return RIMO_ERR_NO_PBLCHUNKS_AVAILABLE;
    if (!ti->chunk_info[k].bp_valid) {
        const rimo_status_code ret = rimo_pf_hmc_add_bp_for_pble(dev, dev->hmc_fn_id, type);
        if (ret != RIMO_SUCCESS) return ret;
        // The add function backs whatever follows last_added_chunk and is not told about k, so
        // success alone does not prove that this chunk got memory.
        if (!ti->chunk_info[k].bp_valid) return RIMO_ERR_BACKING_PAGE_ERROR;
    }
    if (index != nullptr) *index = k;
    ti->chunk_info[k].inuse = TRUE;
    ti->next_avail = k;
    VekDebugPrint("[%s,%04d] next_avail[%04d] \n", __func__, 1, ti->next_avail);
    return RIMO_SUCCESS;
}

// Clears only the mark. The page stays, with bp_valid and start_va intact, so the next allocation
// of this chunk costs no memory or device command. Freeing a chunk that is already free succeeds
// and changes nothing.
rimo_status_code rimo_sc_pfvf_hmc_free_pble(rimo_sc_dev *dev, UINT32 type, UINT32 index) {
    rimo_pble_type_info *ti = GoodDev(dev) ? TypeInfo(dev, type) : nullptr;
    if (ti == nullptr || ti->chunk_info == nullptr) return RIMO_ERR_BAD_PTR;
    if (index >= ti->max_chunk_cnt) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_sc_pfvf_hmc_free_pble: invalid pble index 0x%x\n", __func__, index);
        return RIMO_ERR_INVALID_PBLE_INDEX;
    }
    ti->chunk_info[index].inuse = FALSE;
    return RIMO_SUCCESS;
}

// Depends on backing, not on ownership: a chunk that is free but backed still returns its address.
rimo_status_code rimo_sc_pf_hmc_pble_get_va(rimo_sc_dev *dev, UINT32 type, UINT32 index, UINT64 *va) {
    rimo_pble_chunk_info *chunk = nullptr;
    const rimo_status_code ret =
        BackedChunk(dev, type, index, "%s: rimo_sc_pf_hmc_pble_get_va: invalid pble index 0x%x\n", chunk);
    if (ret != RIMO_SUCCESS) return ret;
    VekDebugPrint("[%s,%04d]: type_info[%p] chunk_size[%04d] idx[%04d]  max_chunk_cnt[%04d]\n", __func__, 1,
                  static_cast<void *>(TypeInfo(dev, type)), TypeInfo(dev, type)->chunk_size, index,
                  TypeInfo(dev, type)->max_chunk_cnt);
    VekDebugPrint("[%s,%04d] va[%llxh] \n", __func__, 2, static_cast<unsigned long long>(chunk->start_va));
    if (va != nullptr) *va = chunk->start_va;
    return RIMO_SUCCESS;
}

// Gives the chunk's first entry number within the whole range, the value recorded when its page
// was added, so the skipped entries and the large chunks ahead of it are included.
rimo_status_code rimo_sc_pf_hmc_pble_get_first_fpm_idx(rimo_sc_dev *dev, UINT32 type, UINT32 index, UINT32 *first) {
    rimo_pble_chunk_info *chunk = nullptr;
    const rimo_status_code ret =
        BackedChunk(dev, type, index, "%s: pble_get_first_fpm_idx: invalid pble index 0x%x\n", chunk);
    if (ret != RIMO_SUCCESS) return ret;
    VekDebugPrint("[%s,%04d]  type_info[%p] indx[x%04x] max_chunk_cnt[x%04x] first_pble_idx[x%04x]\n", __func__, 1,
                  static_cast<void *>(TypeInfo(dev, type)), index, TypeInfo(dev, type)->max_chunk_cnt,
                  chunk->first_pble_idx);
    if (first != nullptr) *first = chunk->first_pble_idx;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_pf_hmc_del_pble_objects(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    rimo_hmc_info *hi = rimo_hmc_info_of(dev, hmc_fn_id);
    if (hi == nullptr || hi->hmc_obj == nullptr || hi->sd_table.sd_entry == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_hmc_delete_pble_objects: bad hmc_info or hmc_info->sd_table.sd_entry\n",
                   __func__);
        return RIMO_ERR_BAD_PTR;
    }
    // Register writes and segment commands are issued only when a PF tears down its own function.
    // For another function number just the host-side records and memory are handled here.
    const bool pf = dev->is_pf && hmc_fn_id == dev->hmc_fn_id;
    UINT32 first = 0, limit = 0;
    PbleSds(hi, false, first, limit);
    rimo_status_code ret = RIMO_SUCCESS;
    for (UINT32 j = first; j < limit; ++j) {
        rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[j];
        if (!sd->valid) continue;
        if (sd->entry_type == RIMO_SD_TYPE_PAGED) {
            rimo_hmc_pd_table &table = sd->u.pd_table;
            for (UINT32 rel = 0; table.pd_entry != nullptr && rel < RIMO_HMC_PD_CNT_IN_SD; ++rel) {
                rimo_hmc_pd_entry &pd = table.pd_entry[rel];
                if (!pd.valid) continue;
                VekDebugPrint("%s,%04d] index[%04d] pd_entry[%p] rsrc_pg[%llxh] \n", __func__, 1, rel,
                              static_cast<void *>(&pd), static_cast<unsigned long long>(pd.rsrc_pg));
                // Order matters: the entry in the table page is zeroed, then the device is told to
                // drop it, and only then may the page be freed, or the device could still reach
                // returned memory.
                rimo_set_64(static_cast<UINT64 *>(table.pd_page_addr.va) + rel, 0);
                // The segment number sits in the low bits and the page number starts at bit 16, so
                // page 5 of segment 3 contributes 0x50003 besides the PF bit.
                if (pf) rimo_wr32(dev->hw, RIMO_PFHMC_PDINV, j | RIMO_PDINV_PF_BIT | rel << 16);
                // With rsrc_pg set, the page was supplied by someone else and is only forgotten
                // here.
                if (!pd.rsrc_pg) rimo_free_dma_mem(dev->hw, &pd.bp.addr);
                pd = {};
                // The last page takes the array with it. The entry is cleared before this, since
                // pd points into the array being freed, and the break stops the loop from reading
                // it again.
                if (--table.ref_cnt == 0) {
                    rimo_free_virt_mem(dev->hw, &table.pd_entry_virt_mem);
                    table.pd_entry = nullptr;
                    break;
                }
            }
            if (!dev->is_pf) {
                rimo_manage_vf_pble_info info{};
                info.sd_index = j;
                rimo_cqp_manage_vf_pble_bp(dev, &info);
            }
        }
        // The device forgets the segment before its page goes, paged or direct.
        if (pf) {
            VekDebugPrint("%s,%04d] calling rimo_hmc_sd_one\n", __func__, 2);
            // A failure ends the sweep. Segments before j are already gone, while this one and the
            // later ones stay valid and keep their backing.
            ret = rimo_hmc_sd_one(dev, hmc_fn_id, 0, j, sd->entry_type, FALSE);
            if (ret != RIMO_SUCCESS) {
                rimo_debug(dev, RIMO_DEBUG_PBLE, "%s,%04d] CLEAR SD CQP CMD failed\n", __func__, 3);
                return ret;
            }
        }
        // The two segment kinds share a union, so entry_type must still be intact here to pick the
        // 2 MB block or the table page.
        ostra_dma_mem &page = sd->entry_type == RIMO_SD_TYPE_DIRECT ? sd->u.bp.addr : sd->u.pd_table.pd_page_addr;
        // Catches an array that the page loop did not release, for example when no page in it was
        // valid.
        if (sd->entry_type == RIMO_SD_TYPE_PAGED && sd->u.pd_table.pd_entry != nullptr) {
            rimo_free_virt_mem(dev->hw, &sd->u.pd_table.pd_entry_virt_mem);
            sd->u.pd_table.pd_entry = nullptr;
        }
        if (page.va != nullptr) rimo_free_dma_mem(dev->hw, &page);
        page = {};
        sd->valid = FALSE;
        sd->entry_type = RIMO_SD_TYPE_INVALID;
        --hi->sd_table.ref_cnt;
    }
    return ret;
}

// ---- The VF side --------------------------------------------------------------------------------------------------

rimo_status_code rimo_manage_vf_pble_bp(rimo_sc_cqp *cqp, rimo_manage_vf_pble_info *info, UINT64 scratch,
                                        BOOLEAN post_sq) {
    // Only builds the command, and posts it if post_sq says so; info is read during the call and
    // no pool record changes.
    if (cqp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // The limits are the widths of the packed fields (10, 9 and 12 bits), so no value can spill
    // into a neighbouring one.
    if (info->pd_entry_cnt > 0x3FF || info->first_pd_index > 0x1FF || info->sd_index > 0xFFF) return RIMO_ERR_PARAM;
    rimo_wqe_body body;
    // Count 3, first page 5 and segment 2 pack to 0x0000000200050003.
    body.q[2] = static_cast<UINT64>(info->pd_entry_cnt) | static_cast<UINT64>(info->first_pd_index) << 16 |
                static_cast<UINT64>(info->sd_index) << 32;
    // The low three bits are cleared, so the list address reaches the device as a multiple of 8.
    body.q[4] = info->pd_pl_pba & ~0x7ull;
    return rimo_cqp_build(cqp, scratch, body, rimo_bit(info->inv_pd_ent != 0, 62), RIMO_CQP_OP_MANAGE_VF_PBLE_BP,
                          "MANAGE VF_PBLE_BP WQE", post_sq);
}

// Hands out chunks in rotation from next_avail and relies on rimo_vf_hmc_add_bp having supplied
// the memory earlier. Each of the three results is optional.
rimo_status_code rimo_vf_hmc_alloc_pble(rimo_sc_dev *dev, UINT32 type, UINT32 *first_pble_idx, UINT64 *va,
                                        UINT32 *chunk) {
    rimo_pble_type_info *ti = GoodDev(dev) ? TypeInfo(dev, type) : nullptr;
    // The zero count has to be refused here because the search below takes remainders by it.
    if (ti == nullptr || ti->chunk_info == nullptr || ti->max_chunk_cnt == 0) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_alloc_pble: bad dev ptr\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    // Reducing the start keeps it in range. With 4 chunks, next_avail 3 and chunk 3 taken, the
    // search goes on to 0; if that is free, next_avail becomes 1. Coming back to the start means
    // that all are taken.
    const UINT32 start = ti->next_avail % ti->max_chunk_cnt;
    UINT32 k = start;
    while (ti->chunk_info[k].inuse) {
        k = (k + 1) % ti->max_chunk_cnt;
        if (k == start) return RIMO_ERR_NO_PBLCHUNKS_AVAILABLE;
    }
    // Stops at the first free chunk even if a later one is backed, and leaves next_avail alone, so
    // a retry after adding a page looks at the same chunk.
    if (!ti->chunk_info[k].bp_valid) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_alloc_pble: backing page no valid\n", __func__);
        return RIMO_ERR_BACKING_PAGE_ERROR;
    }
    if (first_pble_idx != nullptr) *first_pble_idx = ti->chunk_info[k].first_pble_idx;
    if (va != nullptr) *va = ti->chunk_info[k].start_va;
    if (chunk != nullptr) *chunk = k;
    ti->chunk_info[k].inuse = TRUE;
    ti->next_avail = (k + 1) % ti->max_chunk_cnt;
    return RIMO_SUCCESS;
}

// Records a page supplied by the caller as backing for the next chunks. On success
// rimo_vf_free_pbl_chunk_bp frees that page later, so the caller must not; on an error it stays
// with the caller. The returned index is a segment number for a direct block and a cache-wide page
// number otherwise.
rimo_status_code rimo_vf_hmc_add_bp(rimo_sc_dev *dev, ostra_dma_mem *page, rimo_sd_entry_type sd_type, UINT32 type,
                                    UINT32 *pd_sd_idx) {
    if (pd_sd_idx == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_add_bp: invalid pd_sd_idx 0x%p\n", __func__,
                   static_cast<void *>(pd_sd_idx));
        return RIMO_ERR_BAD_PTR;
    }
    if (page == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_add_bp: bad bp ptr\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    rimo_hmc_info *hi = GoodDev(dev) ? dev->hmc_info : nullptr;
    rimo_pble_type_info *ti = GoodDev(dev) ? TypeInfo(dev, type) : nullptr;
    if (hi == nullptr || hi->hmc_obj == nullptr || hi->sd_table.sd_entry == nullptr || ti == nullptr ||
        ti->chunk_info == nullptr)
        return RIMO_ERR_BAD_PTR;
    const rimo_hmc_obj_info &pble = hi->hmc_obj[RIMO_HMC_IW_PBLE];
    const UINT32 next = ti->last_added_chunk + 1;
    if (next >= ti->max_chunk_cnt) return RIMO_ERR_BACKING_PAGE_ERROR;
    const UINT64 addr = (static_cast<UINT64>(next) * ti->chunk_size + ti->first_fpm_idx) * pble.size + pble.base;
    const UINT32 sd_idx = static_cast<UINT32>(addr >> 21), pd_idx = static_cast<UINT32>(addr >> 12);
    if (sd_idx >= hi->sd_table.sd_cnt) return RIMO_ERR_INVALID_SD_INDEX;
    rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[sd_idx];
    const bool was_valid = sd->valid;
    UINT32 count = 0;
    if (sd_type == RIMO_SD_TYPE_DIRECT) {
        // A direct block covers the whole segment, so it cannot be added where anything is
        // recorded already.
        if (sd->valid) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_add_bp: invalid pble idx sd\n", __func__);
            return RIMO_ERR_INVALID_PBLE_INDEX;
        }
        sd->entry_type = RIMO_SD_TYPE_DIRECT;
        sd->u.bp = {};
        sd->u.bp.entry_type = RIMO_SD_TYPE_DIRECT;
        sd->u.bp.addr = *page;
        sd->u.bp.sd_pd_index = sd_idx;
        sd->u.bp.ref_cnt = 1;
        *pd_sd_idx = sd_idx;
        count = type == RIMO_PBLE_4K ? 512 : 8192;
    } else {
        // The union is cleared only for an unused segment; a valid one already holds pages that
        // must survive. As valid is set further down, a failed array allocation leaves the segment
        // unused and the next try starts afresh.
        if (!sd->valid) {
            sd->u.pd_table = {};
            sd->entry_type = RIMO_SD_TYPE_PAGED;
        }
        rimo_hmc_pd_table &table = sd->u.pd_table;
        if (table.pd_entry == nullptr) {
            const rimo_status_code ret = rimo_allocate_virt_mem(dev->hw, &table.pd_entry_virt_mem,
                                                                sizeof(rimo_hmc_pd_entry) * RIMO_HMC_PD_CNT_IN_SD);
            if (ret != RIMO_SUCCESS) return ret;
            table.pd_entry = static_cast<rimo_hmc_pd_entry *>(table.pd_entry_virt_mem.va);
        }
        rimo_hmc_pd_entry &pd = table.pd_entry[pd_idx & 0x1FF];
        if (pd.valid) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_hmc_add_bp: invalid pble idx pd\n", __func__);
            return RIMO_ERR_INVALID_PBLE_INDEX;
        }
        pd = {};
        pd.bp.addr = *page;
        pd.bp.entry_type = RIMO_SD_TYPE_PAGED;
        pd.bp.ref_cnt = 1;
        pd.sd_index = sd_idx;
        pd.rsrc_pg = TRUE;
        pd.valid = TRUE;
        ++table.ref_cnt;
        *pd_sd_idx = pd_idx;
        count = type == RIMO_PBLE_4K ? 1 : 16;
    }
    // Counts the segment once, however many pages are added to it later.
    if (!was_valid) {
        sd->valid = TRUE;
        ++hi->sd_table.ref_cnt;
    }
    if (static_cast<UINT64>(next) + count > ti->max_chunk_cnt) count = ti->max_chunk_cnt - next;
    // Each new chunk starts a chunk's worth of PBLEs after the one before it on the page.
    for (UINT32 i = 0; i < count; ++i) {
        rimo_pble_chunk_info &chunk = ti->chunk_info[next + i];
        chunk.start_va = reinterpret_cast<UINT64>(page->va) + 8ull * ti->chunk_size * i;
        chunk.first_pble_idx = (next + i) * ti->chunk_size + ti->first_fpm_idx;
        chunk.bp_valid = TRUE;
        chunk.inuse = FALSE;
    }
    ti->last_added_chunk += count;
    return RIMO_SUCCESS;
}

// Frees the pages that rimo_vf_hmc_add_bp recorded, whatever rsrc_pg says, and sends nothing to
// the device. That flag makes rimo_sc_pf_hmc_del_pble_objects skip the same pages, so the two
// teardowns are not interchangeable.
rimo_status_code rimo_vf_free_pbl_chunk_bp(rimo_sc_dev *dev) {
    rimo_hmc_info *hi = dev != nullptr ? dev->hmc_info : nullptr;
    if (hi == nullptr || hi->hmc_obj == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_free_pbl_chunk_bp: bad hmc_info ptr = NULL\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    if (hi->sd_table.sd_entry == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_vf_free_pbl_chunk_bp: bad sd_entry ptr = NULL\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    UINT32 first = 0, limit = 0;
    PbleSds(hi, false, first, limit);
    for (UINT32 j = first; j < limit; ++j) {
        rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[j];
        if (!sd->valid) continue;
        if (sd->entry_type == RIMO_SD_TYPE_PAGED) {
            rimo_hmc_pd_table &table = sd->u.pd_table;
            for (UINT32 rel = 0; table.pd_entry != nullptr && rel < RIMO_HMC_PD_CNT_IN_SD; ++rel) {
                if (table.pd_entry[rel].valid) rimo_free_dma_mem(dev->hw, &table.pd_entry[rel].bp.addr);
                table.pd_entry[rel] = {};
            }
            if (table.pd_entry != nullptr) rimo_free_virt_mem(dev->hw, &table.pd_entry_virt_mem);
            table = {};
        } else {
            rimo_free_dma_mem(dev->hw, &sd->u.bp.addr);
            sd->u.bp = {};
        }
        sd->valid = FALSE;
        sd->entry_type = RIMO_SD_TYPE_INVALID;
        --hi->sd_table.ref_cnt;
    }
    return RIMO_SUCCESS;
}

// The PF's half of adding a VF page: pd_sd_idx has the form that rimo_vf_hmc_add_bp returns, and
// pa is the page's physical address. Only function numbers in the VF range are accepted.
rimo_status_code rimo_pf_configure_vf_bp_for_pbles(rimo_sc_dev *dev, UINT8 hmc_fn_id, rimo_sd_entry_type sd_type,
                                                   UINT32 pd_sd_idx, UINT64 pa) {
    if (hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID || hmc_fn_id > RIMO_HMC_MAX_FN_ID) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_configure_vf_bp_for_pbles: invalid hmc_fn_id 0x%x\n", __func__,
                   hmc_fn_id);
        return RIMO_ERR_INVALID_HMCFN_ID;
    }
    rimo_hmc_info *hi = rimo_vf_hmcinfo_from_fpm(dev, hmc_fn_id);
    if (hi == nullptr || hi->sd_table.sd_entry == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_configure_vf_bp_for_pbles: invalid hmc_info\n", __func__);
        return RIMO_ERR_INVALID_HMCFN_ID;
    }
    if (sd_type == RIMO_SD_TYPE_DIRECT) {
        if (pd_sd_idx >= hi->sd_table.sd_cnt || hi->sd_table.sd_entry[pd_sd_idx].valid) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_configure_vf_bp_for_pbles: invalid sd index \n", __func__);
            return RIMO_ERR_INVALID_SD_INDEX;
        }
        rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[pd_sd_idx];
        sd->entry_type = RIMO_SD_TYPE_DIRECT;
        sd->u.bp = {};
        sd->u.bp.entry_type = RIMO_SD_TYPE_DIRECT;
        sd->u.bp.addr.pa = pa;  // the VF's page: recorded, never freed here
        sd->u.bp.ref_cnt = 1;
        sd->valid = TRUE;
        ++hi->sd_table.ref_cnt;
        const rimo_status_code ret = rimo_hmc_sd_one(dev, hmc_fn_id, pa, pd_sd_idx, RIMO_SD_TYPE_DIRECT, TRUE);
        if (ret != RIMO_SUCCESS) {
            // The device did not take the segment: the record does not claim it either.
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: CQP FAILURE\n", __func__);
            *sd = {};
            --hi->sd_table.ref_cnt;
        }
        return ret;
    }
    // Page number 1029 splits into segment 2 and page 5 of that segment.
    const UINT32 sd_idx = pd_sd_idx / RIMO_HMC_PD_CNT_IN_SD;
    if (sd_idx >= hi->sd_table.sd_cnt) return RIMO_ERR_INVALID_SD_INDEX;
    rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[sd_idx];
    // Only the first page of a segment creates the table and tells the device; later pages just
    // fill further entries.
    if (!sd->valid) {
        rimo_status_code ret = rimo_add_sd_table_entry(dev->hw, hi, sd_idx, RIMO_SD_TYPE_PAGED, 0);
        if (ret != RIMO_SUCCESS) return ret;
        sd->valid = TRUE;
        ret = rimo_hmc_sd_one(dev, hmc_fn_id, sd->u.pd_table.pd_page_addr.pa, sd_idx, RIMO_SD_TYPE_PAGED, TRUE);
        if (ret != RIMO_SUCCESS) {
            // The device did not take the segment: its PD page and array go, and the record forgets it.
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: CQP FAILURE\n", __func__);
            rimo_hmc_pd_table &table = sd->u.pd_table;
            if (table.pd_entry != nullptr) rimo_free_virt_mem(dev->hw, &table.pd_entry_virt_mem);
            if (table.pd_page_addr.va != nullptr) rimo_free_dma_mem(dev->hw, &table.pd_page_addr);
            *sd = {};
            --hi->sd_table.ref_cnt;
            return ret;
        }
    }
    rimo_hmc_pd_table &table = sd->u.pd_table;
    if (table.pd_entry == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_hmc_pd_entry &pd = table.pd_entry[pd_sd_idx % RIMO_HMC_PD_CNT_IN_SD];
    // An entry in use is refused, not overwritten, so a repeated request cannot replace a page the
    // device may be using.
    if (pd.valid) return RIMO_ERR_INVALID_PAGE_DESC_INDEX;
    pd = {};
    pd.bp.addr.pa = pa;
    pd.bp.ref_cnt = 1;
    // Marks the page as belonging to the VF. Only its physical address is known here, so there is
    // nothing the PF could free.
    pd.rsrc_pg = TRUE;
    pd.sd_index = sd_idx;
    pd.valid = TRUE;
    ++table.ref_cnt;
    // Written last, once the record is complete: the device finds the page through this entry,
    // which is the address with bit 0 set. Removal writes 0 in its place.
    rimo_set_64(static_cast<UINT64 *>(table.pd_page_addr.va) + pd_sd_idx % RIMO_HMC_PD_CNT_IN_SD, pa | 1);
    return RIMO_SUCCESS;
}

// Accepts a VF number or the device's own function. A failed command returns at once, with the
// earlier segments already removed and the rest untouched.
rimo_status_code rimo_pf_unconfigure_vf_pble_bp(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    if (dev == nullptr || hmc_fn_id > RIMO_HMC_MAX_FN_ID ||
        (hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID && hmc_fn_id != dev->hmc_fn_id)) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_unconfigure_vf_pble_bp: invalid hmc_fn_id 0x%x\n", __func__,
                   hmc_fn_id);
        return RIMO_ERR_INVALID_HMCFN_ID;
    }
    rimo_hmc_info *hi = rimo_hmc_info_of(dev, hmc_fn_id);
    if (hi == nullptr || hi->hmc_obj == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_unconfigure_vf_pble_bp: bad hmc_info ptr = NULL\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    if (hi->sd_table.sd_entry == nullptr) {
        rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: rimo_pf_unconfigure_vf_pble_bp: bad sd_entry ptr = NULL\n", __func__);
        return RIMO_ERR_BAD_PTR;
    }
    UINT32 first = 0, limit = 0;
    // Asks for the one extra segment past the range; segments that are not valid are skipped, so
    // it costs nothing when unused.
    PbleSds(hi, true, first, limit);
    rimo_status_code ret = RIMO_SUCCESS;
    for (UINT32 j = first; j < limit; ++j) {
        rimo_hmc_sd_entry *sd = &hi->sd_table.sd_entry[j];
        if (!sd->valid) continue;
        // The device forgets the segment first; only then does its page go.
        ret = rimo_hmc_sd_one(dev, hmc_fn_id, 0, j, sd->entry_type, FALSE);
        if (ret != RIMO_SUCCESS) {
            rimo_debug(dev, RIMO_DEBUG_PBLE, "%s: CQP FAILURE\n", __func__);
            return ret;
        }
        if (sd->entry_type == RIMO_SD_TYPE_PAGED) {
            rimo_hmc_pd_table &table = sd->u.pd_table;
            for (UINT32 rel = 0; table.pd_entry != nullptr && rel < RIMO_HMC_PD_CNT_IN_SD; ++rel) {
                if (!table.pd_entry[rel].valid) continue;
                if (dev->is_pf) {
                    // The PF has a single register and adds its PF bit, while VFs have one
                    // register each, four bytes apart and indexed by function number.
                    if (hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID)
                        rimo_wr32(dev->hw, RIMO_PFHMC_PDINV, j | RIMO_PDINV_PF_BIT | rel << 16);
                    else
                        rimo_wr32(dev->hw, RIMO_VFHMC_PDINV_BASE + 4 * hmc_fn_id, j | rel << 16);
                }
                // The data page is forgotten, not freed, since it is the VF's own memory. Only the
                // array and the table page, both allocated on this side, are released below.
                table.pd_entry[rel] = {};
            }
            if (table.pd_entry != nullptr) rimo_free_virt_mem(dev->hw, &table.pd_entry_virt_mem);
            if (table.pd_page_addr.va != nullptr) rimo_free_dma_mem(dev->hw, &table.pd_page_addr);
            table = {};
        } else {
            // A direct block is likewise just dropped from the record.
            sd->u.bp = {};
        }
        sd->valid = FALSE;
        sd->entry_type = RIMO_SD_TYPE_INVALID;
        --hi->sd_table.ref_cnt;
    }
    return ret;
}
