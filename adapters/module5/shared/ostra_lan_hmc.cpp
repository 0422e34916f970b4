// The LAN objects of the host memory cache and the queue contexts.
#include "ostra_lan_hmc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// Lays out four kinds of objects one after another in the cache's address space, backs that space
// with memory, and reads and writes queue contexts inside it. ostra_init_lan_hmc sizes the layout
// and allocates the host tables; ostra_configure_lan_hmc then creates the backing and gives the
// hardware each kind's base and count. Only after that can a queue context be reached, and
// ostra_shutdown_lan_hmc takes it all down. These calls share the state in hw->hmc. A context call
// looks up the object's host address, copies the bytes out, packs or unpacks them by a field
// table, and copies them back.
#define OSTRA_HMC_ROW(type_name, name, type, bits, lsb) \
    {static_cast<UINT16>(offsetof(type_name, name)), static_cast<UINT16>(sizeof(type)), bits, lsb},
#define OSTRA_HMC_TXQ_ROW(name, type, bits, lsb) OSTRA_HMC_ROW(ostra_hmc_obj_txq, name, type, bits, lsb)
#define OSTRA_HMC_RXQ_ROW(name, type, bits, lsb) OSTRA_HMC_ROW(ostra_hmc_obj_rxq, name, type, bits, lsb)

// A row holds a member's offset and size in the structure, then its width and lowest bit in the
// context. The closing row of zeros ends the loops of ostra_set_hmc_context and
// ostra_get_hmc_context, which stop at width 0, so no real field may have that width.
const ostra_context_ele ostra_hmc_txq_ce_info[] = {OSTRA_HMC_TXQ_FIELDS(OSTRA_HMC_TXQ_ROW){0, 0, 0, 0}};
const ostra_context_ele ostra_hmc_rxq_ce_info[] = {OSTRA_HMC_RXQ_FIELDS(OSTRA_HMC_RXQ_ROW){0, 0, 0, 0}};

#undef OSTRA_HMC_TXQ_ROW
#undef OSTRA_HMC_RXQ_ROW
#undef OSTRA_HMC_ROW

namespace {

constexpr UINT32 kDebugTopic = 0x40;

// The sizing registers of each object (transmit, receive, FCoE context, FCoE filter) and the per-function base and
// count registers the hardware reads them from.
struct ObjectRegisters {
    ostra_hmc_lan_rsrc_type type;
    UINT32 max_reg;
    UINT32 size_reg;
    // The spacing between objects does not come from here but from size_reg, read in
    // ostra_init_lan_hmc.
    UINT32 fixed_size;  // bytes per object in the space's size
    const CHAR *what;   // name in the sizing message
};
// The row order is at once the layout order in the space, the order of the counts arrays below and
// the k of the base and count registers, so a row cannot move without the others. Transmit and
// receive read their limit from the same register.
constexpr ObjectRegisters kObjects[] = {
    {OSTRA_HMC_LAN_TX, 0xC2008, 0xC2004, 128, "Tx context"},
    {OSTRA_HMC_LAN_RX, 0xC2008, 0xC200C, 32, "Rx context"},
    {OSTRA_HMC_FCOE_CTX, 0xC2014, 0xC2010, 64, "FCoE context"},
    {OSTRA_HMC_FCOE_FILT, 0xC20D0, 0xC2018, 64, "FCoE filter"},
};
// Each kind has a block of 0x200 bytes with one 4-byte register per function: kind 2 of function 3
// has its base at 0xC660C and its count at 0xC670C.
constexpr UINT32 ObjectBaseRegister(UINT32 k, UINT32 fn) { return 0xC6200 + 0x200 * k + 4 * fn; }
constexpr UINT32 ObjectCountRegister(UINT32 k, UINT32 fn) { return 0xC6300 + 0x200 * k + 4 * fn; }

// A segment spans 2 MB and a page 4 KB; the difference of 9 between the shifts matches the 512
// pages of a segment.
constexpr UINT32 kSegmentShift = 21;
constexpr UINT32 kPageShift = 12;

// The first page and the page after the last of an object range, clipped to segment `sd`.
void PagesInSegment(UINT32 sd, UINT64 pd_first, UINT64 pd_end, UINT64 *from, UINT64 *to) {
    *from = std::max<UINT64>(pd_first, static_cast<UINT64>(sd) * OSTRA_HMC_PD_CNT_IN_SD);
    *to = std::min<UINT64>(pd_end, static_cast<UINT64>(sd + 1) * OSTRA_HMC_PD_CNT_IN_SD);
}

// Undoes what a creation added to segment `sd`: the pages of the range in [from, to), then the segment itself
// (freed only when nothing else holds it).
INT32 UndoSegment(ostra_hw *hw, ostra_hmc_info *info, UINT32 sd, UINT64 from, UINT64 to) {
    ostra_hmc_sd_entry *entry = &info->sd_table.sd_entry[sd];
    // The pages have to go first, because ostra_remove_pd_page leaves a segment alone while any of
    // its pages is valid. A direct segment only loses one holder here, so another object's hold on
    // it survives.
    switch (entry->entry_type) {
        case OSTRA_SD_TYPE_PAGED:
            for (UINT64 i = from; i < to; ++i) ostra_remove_pd_bp(hw, info, static_cast<UINT32>(i));
            return ostra_remove_pd_page(hw, info, sd);
        case OSTRA_SD_TYPE_DIRECT: return ostra_remove_sd_bp(hw, info, sd);
        default: return OSTRA_ERR_INVALID_SD_TYPE;
    }
}

// Reads `size_of` bytes of a structure member as an unsigned number.
UINT64 ReadMember(const UINT8 *structure, const ostra_context_ele &row) {
    // Starting from zero matters: a 2-byte member fills only the low two bytes. A member may be at
    // most 8 bytes wide.
    UINT64 value = 0;
    std::memcpy(&value, structure + row.offset, row.size_of);  // little-endian host
    return value;
}

// Stores the low size_of bytes, so the whole member is overwritten and value bits beyond it are
// dropped.
void WriteMember(UINT8 *structure, const ostra_context_ele &row, UINT64 value) {
    std::memcpy(structure + row.offset, &value, row.size_of);
}

// Width 64 is handled apart because shifting a 64-bit number by 64 is undefined; width 13 gives
// 0x1FFF.
UINT64 FieldMask(UINT32 width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

}  // namespace

// Rounds up to the next multiple of 512, the unit of the base registers: 1 and 512 both give 512,
// 513 gives 1024, and 0 stays 0.
UINT64 ostra_align_l2obj_base(UINT64 offset) { return (offset + 511) & ~511ull; }

// Rounds up after each kind, so that the next one starts on a 512-byte boundary. Three transmit
// queues take 384 bytes, rounded to 512; three receive queues bring that to 608, rounded to 1024;
// kinds with a count of zero add nothing.
UINT64 ostra_calculate_l2fpm_size(UINT32 txq_num, UINT32 rxq_num, UINT32 fcoe_cntx_num, UINT32 fcoe_filt_num) {
    UINT64 size = 0;
    const UINT32 counts[] = {txq_num, rxq_num, fcoe_cntx_num, fcoe_filt_num};
    for (size_t k = 0; k < std::size(kObjects); ++k)
        size = ostra_align_l2obj_base(size + static_cast<UINT64>(counts[k]) * kObjects[k].fixed_size);
    return size;
}

// Computes the layout and allocates the host-side tables only; no backing memory exists until
// ostra_configure_lan_hmc runs. Tables left from an earlier call are kept, so a start that failed
// part way can be repeated.
INT32 ostra_init_lan_hmc(ostra_hw *hw, UINT32 txq_num, UINT32 rxq_num, UINT32 fcoe_cntx_num, UINT32 fcoe_filt_num) {
    constexpr const CHAR *kRoutine = "ostra_init_lan_hmc";
    ostra_hmc_info *info = &hw->hmc;
    info->signature = OSTRA_HMC_INFO_SIGNATURE;
    info->hmc_fn_id = hw->pf_id;
    // A retried start finds the array of its first attempt: it is used again rather than lost.
    if (info->hmc_obj == nullptr) {
        const INT32 status =
            ostra_allocate_virt_mem(hw, &info->hmc_obj_virt_mem, sizeof(ostra_hmc_obj_info) * OSTRA_HMC_LAN_MAX);
        if (status != OSTRA_SUCCESS) return status;
        info->hmc_obj = static_cast<ostra_hmc_obj_info *>(info->hmc_obj_virt_mem.va);
    }
    // The totals of the full object are built with += below, so a repeated call has to start from
    // zero. This also leaves the full object's base at 0.
    std::memset(info->hmc_obj, 0, sizeof(ostra_hmc_obj_info) * OSTRA_HMC_LAN_MAX);
    ostra_hmc_obj_info &full = info->hmc_obj[OSTRA_HMC_LAN_FULL];

    const UINT32 counts[] = {txq_num, rxq_num, fcoe_cntx_num, fcoe_filt_num};
    UINT64 next_base = 0;
    for (size_t k = 0; k < std::size(kObjects); ++k) {
        ostra_hmc_obj_info &obj = info->hmc_obj[kObjects[k].type];
        obj.cnt = counts[k];
        obj.max_cnt = rd32(hw, kObjects[k].max_reg);
        obj.base = k == 0 ? 0 : ostra_align_l2obj_base(next_base);
        // The low six bits of the register are the power of two of the object size: 7 means 128
        // bytes.
        obj.size = 1ull << (rd32(hw, kObjects[k].size_reg) & 0x3F);
        if (obj.cnt > obj.max_cnt) {
            ostra_debug(hw, kDebugTopic, "%s: ostra_init_lan_hmc: %s: asks for 0x%x but max allowed is 0x%x, returns error %d\n",
                        kRoutine, kObjects[k].what, obj.cnt, obj.max_cnt,
                        static_cast<int>(OSTRA_ERR_INVALID_HMC_OBJ_COUNT));
            return OSTRA_ERR_INVALID_HMC_OBJ_COUNT;
        }
        full.max_cnt += obj.max_cnt;
        full.cnt += obj.cnt;
        // This is the unrounded end of the kind; the next pass aligns it before using it as a
        // base.
        next_base = obj.base + obj.cnt * obj.size;
    }

    info->first_sd_index = 0;
    info->sd_table.ref_cnt = 0;
    const UINT64 space = ostra_calculate_l2fpm_size(txq_num, rxq_num, fcoe_cntx_num, fcoe_filt_num);
    if (info->sd_table.sd_entry == nullptr) {
        // Rounds up to whole 2 MB segments: 0x200001 bytes need two. A table that already exists
        // keeps its first segment count, and creation refuses a range that reaches past it.
        info->sd_table.sd_cnt = (static_cast<UINT32>(space) + 0x1FFFFF) >> kSegmentShift;
        const INT32 status =
            ostra_allocate_virt_mem(hw, &info->sd_table.addr, sizeof(ostra_hmc_sd_entry) * info->sd_table.sd_cnt);
        if (status != OSTRA_SUCCESS) return status;
        std::memset(info->sd_table.addr.va, 0, info->sd_table.addr.size);
        info->sd_table.sd_entry = static_cast<ostra_hmc_sd_entry *>(info->sd_table.addr.va);
    }
    // The full object has base 0 and the whole space as its size, so index 0 with a count of 1
    // covers every kind at once. Configuration and shutdown rely on that.
    full.size = space;
    return OSTRA_SUCCESS;
}

// Backs a range of objects with memory, segment by segment, and makes each new segment valid in
// the hardware. It is all or nothing: on a failure the holds taken on earlier segments in this
// call are dropped again.
INT32 ostra_create_lan_hmc_object(ostra_hw *hw, ostra_hmc_lan_create_obj_info *info) {
    constexpr const CHAR *kRoutine = "ostra_create_lan_hmc_object";
    if (info == nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_create_lan_hmc_object: bad info ptr\n", kRoutine);
        return OSTRA_ERR_BAD_PTR;
    }
    if (info->hmc_info == nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_create_lan_hmc_object: bad hmc_info ptr\n", kRoutine);
        return OSTRA_ERR_BAD_PTR;
    }
    ostra_hmc_info *hmc = info->hmc_info;
    if (hmc->signature != OSTRA_HMC_INFO_SIGNATURE || hmc->hmc_obj == nullptr || hmc->sd_table.sd_entry == nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_create_lan_hmc_object: bad signature\n", kRoutine);
        return OSTRA_ERR_BAD_PTR;
    }
    const ostra_hmc_obj_info &obj = hmc->hmc_obj[info->rsrc_type];
    INT32 status = OSTRA_SUCCESS;
    // The sum is formed in 64 bits, so a large start and count cannot wrap round and pass the
    // test. With no objects at all, even index 0 is refused.
    if (info->start_idx >= obj.cnt) status = OSTRA_ERR_INVALID_HMC_OBJ_INDEX;
    else if (static_cast<UINT64>(info->start_idx) + info->count > obj.cnt) status = OSTRA_ERR_INVALID_HMC_OBJ_COUNT;
    if (status != OSTRA_SUCCESS) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_create_lan_hmc_object: returns error %d\n", kRoutine,
                    static_cast<int>(status));
        return status;
    }
    const UINT64 first = obj.base + static_cast<UINT64>(info->start_idx) * obj.size;
    // This is the address of the last byte, not one past it, so a range ending exactly on a
    // boundary does not claim the next segment. Bytes 0x1FFF00 to 0x2000FF give segments 0 and 1,
    // and pages 511 and 512.
    const UINT64 last = first + static_cast<UINT64>(info->count) * obj.size - 1;
    const UINT64 sd_first = first >> kSegmentShift;
    const UINT64 sd_end = (last >> kSegmentShift) + 1;
    if (sd_end > hmc->sd_table.sd_cnt) return OSTRA_ERR_INVALID_SD_INDEX;
    const UINT64 pd_first = first >> kPageShift;
    const UINT64 pd_end = (last >> kPageShift) + 1;
    // A direct size of zero stands for a full 2 MB segment; ostra_configure_lan_hmc passes the
    // size of the space instead.
    const UINT64 direct_size = info->direct_mode_sz == 0 ? OSTRA_HMC_DIRECT_BP_SIZE : info->direct_mode_sz;

    for (UINT64 j = sd_first; j < sd_end; ++j) {
        const UINT32 sd = static_cast<UINT32>(j);
        status = ostra_add_sd_table_entry(hw, hmc, sd, info->entry_type, direct_size);
        ostra_hmc_sd_entry *entry = &hmc->sd_table.sd_entry[sd];
        UINT64 from = 0;
        UINT64 to = 0;
        // Segment 1 holds pages 512 to 1023, so a range of pages 100 up to but not including 700
        // is clipped to 512 up to 700 here, and to 100 up to 512 in segment 0.
        PagesInSegment(sd, pd_first, pd_end, &from, &to);
        // The entry's own type decides, not the requested one, because a segment that was already
        // valid keeps the type it was created with.
        if (status == OSTRA_SUCCESS && entry->entry_type == OSTRA_SD_TYPE_PAGED) {
            for (UINT64 i = from; i < to; ++i) {
                status = ostra_add_pd_table_entry(hw, hmc, static_cast<UINT32>(i), nullptr);
                if (status != OSTRA_SUCCESS) {
                    // A segment with pages missing never becomes valid: its pages of this call go, then the
                    // segment unless another object holds it.
                    UndoSegment(hw, hmc, sd, from, i);
                    // This leaves only the page loop; the failed status then skips the programming
                    // and leads to the undo of the earlier segments.
                    break;
                }
            }
        }
        // Only a new segment is programmed, and only with all its pages of this range in place, so
        // the hardware never gets a valid descriptor for a half-filled one. A segment shared with
        // an earlier object has its descriptor already.
        if (status == OSTRA_SUCCESS && !entry->valid) {
            if (entry->entry_type == OSTRA_SD_TYPE_PAGED) {
                entry->valid = TRUE;
                const UINT64 pa = entry->u.pd_table.pd_page_addr.pa;
                wr32(hw, OSTRA_PFHMC_SDDATAHIGH, static_cast<UINT32>(pa >> 32));
                wr32(hw, OSTRA_PFHMC_SDDATALOW, static_cast<UINT32>(pa) | OSTRA_SDDATALOW_VALID_PAGED);
                wr32(hw, OSTRA_PFHMC_SDCMD, sd | OSTRA_SDCMD_WRITE);
            } else if (entry->entry_type == OSTRA_SD_TYPE_DIRECT) {
                entry->valid = TRUE;
                const UINT64 pa = entry->u.bp.addr.pa;
                wr32(hw, OSTRA_PFHMC_SDDATAHIGH, static_cast<UINT32>(pa >> 32));
                wr32(hw, OSTRA_PFHMC_SDDATALOW, static_cast<UINT32>(pa) | OSTRA_SDDATALOW_VALID_DIRECT);
                wr32(hw, OSTRA_PFHMC_SDCMD, sd | OSTRA_SDCMD_WRITE);
            } else {
                status = OSTRA_ERR_INVALID_SD_TYPE;
            }
        }
        if (status != OSTRA_SUCCESS) {
            // Undo the earlier segments of this call, newest first.
            for (UINT64 k = j; k-- > sd_first;) {
                const UINT32 back = static_cast<UINT32>(k);
                PagesInSegment(back, pd_first, pd_end, &from, &to);
                // The caller gets the error that stopped the creation; of the errors met while
                // undoing, only a wrong segment type replaces it.
                if (UndoSegment(hw, hmc, back, from, to) == OSTRA_ERR_INVALID_SD_TYPE)
                    status = OSTRA_ERR_INVALID_SD_TYPE;
            }
            return status;
        }
    }
    return OSTRA_SUCCESS;
}

// Drops this range's hold on its pages and segments; memory that another object still uses stays,
// since the removals go by reference count. It stops at the first failure, and what was removed by
// then stays removed.
INT32 ostra_delete_lan_hmc_object(ostra_hw *hw, ostra_hmc_lan_delete_obj_info *info) {
    constexpr const CHAR *kRoutine = "ostra_delete_lan_hmc_object";
    const CHAR *fault = nullptr;
    // Each test relies on the ones before it, so the order has to stay: hmc_info may be read only
    // once info is known not to be null.
    if (info == nullptr) fault = "bad info ptr";
    else if (info->hmc_info == nullptr) fault = "bad info->hmc_info ptr";
    else if (info->hmc_info->signature != OSTRA_HMC_INFO_SIGNATURE) fault = "bad hmc_info->signature";
    else if (info->hmc_info->sd_table.sd_entry == nullptr) fault = "bad sd_entry";
    else if (info->hmc_info->hmc_obj == nullptr) fault = "bad hmc_info->hmc_obj";
    if (fault != nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_delete_hmc_object: %s\n", kRoutine, fault);
        return OSTRA_ERR_BAD_PTR;
    }
    ostra_hmc_info *hmc = info->hmc_info;
    const ostra_hmc_obj_info &obj = hmc->hmc_obj[info->rsrc_type];
    INT32 status = OSTRA_SUCCESS;
    if (info->start_idx >= obj.cnt) status = OSTRA_ERR_INVALID_HMC_OBJ_INDEX;
    else if (static_cast<UINT64>(info->start_idx) + info->count > obj.cnt) status = OSTRA_ERR_INVALID_HMC_OBJ_COUNT;
    if (status != OSTRA_SUCCESS) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_delete_hmc_object: returns error %d\n", kRoutine,
                    static_cast<int>(status));
        return status;
    }
    const UINT64 first = obj.base + static_cast<UINT64>(info->start_idx) * obj.size;
    const UINT64 last = first + static_cast<UINT64>(info->count) * obj.size - 1;
    const UINT64 sd_first = first >> kSegmentShift;
    const UINT64 sd_end = (last >> kSegmentShift) + 1;
    if (sd_end > hmc->sd_table.sd_cnt) return OSTRA_ERR_INVALID_SD_INDEX;

    // All pages go before any segment, because a descriptor page is released only when its count
    // of valid pages has reached zero.
    for (UINT64 i = first >> kPageShift; i <= (last >> kPageShift); ++i) {
        const ostra_hmc_sd_entry &entry = hmc->sd_table.sd_entry[i / OSTRA_HMC_PD_CNT_IN_SD];
        // A removed segment keeps its paged type while its records are gone, so the type alone
        // does not show that the records can be read.
        if (entry.entry_type != OSTRA_SD_TYPE_PAGED || entry.u.pd_table.pd_entry == nullptr) continue;
        if (!entry.u.pd_table.pd_entry[i % OSTRA_HMC_PD_CNT_IN_SD].valid) continue;
        status = ostra_remove_pd_bp(hw, hmc, static_cast<UINT32>(i));
        if (status != OSTRA_SUCCESS) return status;
    }
    for (UINT64 j = sd_first; j < sd_end; ++j) {
        const UINT32 sd = static_cast<UINT32>(j);
        const ostra_hmc_sd_entry &entry = hmc->sd_table.sd_entry[sd];
        // A segment that was never created or is already gone is passed over without an error.
        if (!entry.valid) continue;
        if (entry.entry_type == OSTRA_SD_TYPE_PAGED) status = ostra_remove_pd_page(hw, hmc, sd);
        else if (entry.entry_type == OSTRA_SD_TYPE_DIRECT) status = ostra_remove_sd_bp(hw, hmc, sd);
        if (status != OSTRA_SUCCESS) return status;
    }
    return OSTRA_SUCCESS;
}

// Creates the backing for the whole space, then publishes the layout to the hardware.
// ostra_init_lan_hmc must have run, since the object array and the size of the space come from it.
INT32 ostra_configure_lan_hmc(ostra_hw *hw, ostra_hmc_model model) {
    ostra_hmc_info *hmc = &hw->hmc;
    if (hmc->hmc_obj == nullptr) return OSTRA_ERR_BAD_PTR;
    ostra_hmc_lan_create_obj_info info{};
    info.hmc_info = hmc;
    info.rsrc_type = OSTRA_HMC_LAN_FULL;
    info.start_idx = 0;
    info.count = 1;
    info.direct_mode_sz = hmc->hmc_obj[OSTRA_HMC_LAN_FULL].size;
    INT32 status = OSTRA_SUCCESS;
    switch (model) {
        case OSTRA_HMC_MODEL_DIRECT_PREFERRED:
        case OSTRA_HMC_MODEL_DIRECT_ONLY:
            info.entry_type = OSTRA_SD_TYPE_DIRECT;
            status = ostra_create_lan_hmc_object(hw, &info);
            // With direct preferred, a failure goes on to the paged attempt below. That works
            // because the failed creation has undone its segments, so they can be added again with
            // the other type.
            if (status != OSTRA_SUCCESS && model == OSTRA_HMC_MODEL_DIRECT_ONLY) return status;
            if (status == OSTRA_SUCCESS) break;
            [[fallthrough]];
        case OSTRA_HMC_MODEL_PAGED_ONLY:
            info.entry_type = OSTRA_SD_TYPE_PAGED;
            status = ostra_create_lan_hmc_object(hw, &info);
            if (status != OSTRA_SUCCESS) return status;
            break;
        default:
            ostra_debug(hw, kDebugTopic, "%s: ostra_configure_lan_hmc: Unknown SD type: %d\n", "ostra_configure_lan_hmc",
                        static_cast<int>(model));
            return OSTRA_ERR_INVALID_SD_TYPE;
    }
    for (UINT32 k = 0; k < std::size(kObjects); ++k) {
        const ostra_hmc_obj_info &obj = hmc->hmc_obj[kObjects[k].type];
        // The base is written in units of 512 bytes, so base 1024 becomes 2; the 512-byte
        // alignment of each base means the shift loses nothing. These registers are written only
        // after the backing has been created.
        wr32(hw, ObjectBaseRegister(k, hmc->hmc_fn_id), static_cast<UINT32>((obj.base & 0xFFFFFF) >> 9));
        wr32(hw, ObjectCountRegister(k, hmc->hmc_fn_id), obj.cnt);
    }
    return OSTRA_SUCCESS;
}

// The host tables are released even when the deletion fails, and its status is still returned. A
// second call finds no tables, frees nothing and returns OSTRA_ERR_BAD_PTR.
INT32 ostra_shutdown_lan_hmc(ostra_hw *hw) {
    ostra_hmc_info *hmc = &hw->hmc;
    ostra_hmc_lan_delete_obj_info info{};
    info.hmc_info = hmc;
    info.rsrc_type = OSTRA_HMC_LAN_FULL;
    info.start_idx = 0;
    info.count = 1;
    const INT32 status = ostra_delete_lan_hmc_object(hw, &info);
    if (hmc->sd_table.sd_entry != nullptr) ostra_free_virt_mem(hw, &hmc->sd_table.addr);
    hmc->sd_table.sd_cnt = 0;
    // The null pointers here and below are what ostra_init_lan_hmc tests, so a later start
    // allocates both tables afresh.
    hmc->sd_table.sd_entry = nullptr;
    if (hmc->hmc_obj != nullptr) ostra_free_virt_mem(hw, &hmc->hmc_obj_virt_mem);
    hmc->hmc_obj = nullptr;
    return status;
}

// Turns an object index into a host address by walking the same segment and page tables that the
// creation filled. The object base is written only on success.
INT32 ostra_hmc_get_object_va(ostra_hw *hw, UINT8 **object_base, ostra_hmc_lan_rsrc_type rsrc_type, UINT32 obj_idx) {
    constexpr const CHAR *kRoutine = "ostra_hmc_get_object_va";
    const CHAR *fault = nullptr;
    if (hw == nullptr) fault = "bad hmc_info ptr";
    else if (hw->hmc.hmc_obj == nullptr) fault = "bad hmc_info->hmc_obj ptr";
    else if (object_base == nullptr) fault = "bad object_base ptr";
    else if (hw->hmc.signature != OSTRA_HMC_INFO_SIGNATURE) fault = "bad hmc_info->signature";
    if (fault != nullptr) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_hmc_get_object_va: %s\n", kRoutine, fault);
        return OSTRA_ERR_BAD_PTR;
    }
    const ostra_hmc_info &hmc = hw->hmc;
    const ostra_hmc_obj_info &obj = hmc.hmc_obj[rsrc_type];
    if (obj_idx >= obj.cnt) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_hmc_get_object_va: returns error %d\n", kRoutine,
                    static_cast<int>(OSTRA_ERR_INVALID_HMC_OBJ_INDEX));
        return OSTRA_ERR_INVALID_HMC_OBJ_INDEX;
    }
    // With base 1024 and size 32, object 100 lies at 4224, or 0x1080: segment 0, page 1, offset
    // 0x80 within the page.
    const UINT64 address = obj.base + static_cast<UINT64>(obj_idx) * obj.size;
    const UINT64 sd = address >> kSegmentShift;
    // Before configuration (or after shutdown) the segment or its page is not there: nothing may be reached.
    if (hmc.sd_table.sd_entry == nullptr || sd >= hmc.sd_table.sd_cnt || !hmc.sd_table.sd_entry[sd].valid) {
        ostra_debug(hw, kDebugTopic, "%s: ostra_hmc_get_object_va: returns error %d\n", kRoutine,
                    static_cast<int>(OSTRA_ERR_INVALID_SD_INDEX));
        return OSTRA_ERR_INVALID_SD_INDEX;
    }
    const ostra_hmc_sd_entry &entry = hmc.sd_table.sd_entry[sd];
    if (entry.entry_type == OSTRA_SD_TYPE_PAGED) {
        const ostra_hmc_pd_entry *pd =
            entry.u.pd_table.pd_entry == nullptr ? nullptr
                                                 : &entry.u.pd_table.pd_entry[(address >> kPageShift) & 0x1FF];
        if (pd == nullptr || !pd->valid || pd->bp.addr.va == nullptr) {
            ostra_debug(hw, kDebugTopic, "%s: ostra_hmc_get_object_va: returns error %d\n", kRoutine,
                        static_cast<int>(OSTRA_ERR_INVALID_PAGE_DESC_INDEX));
            return OSTRA_ERR_INVALID_PAGE_DESC_INDEX;
        }
        *object_base = static_cast<UINT8 *>(pd->bp.addr.va) + (address & 0xFFF);
    } else {
        // A direct segment is one piece of memory, so the low 21 bits of the address are the
        // offset into it.
        if (entry.u.bp.addr.va == nullptr) return OSTRA_ERR_INVALID_SD_INDEX;
        *object_base = static_cast<UINT8 *>(entry.u.bp.addr.va) + (address & 0x1FFFFF);
    }
    return OSTRA_SUCCESS;
}

// Each field is written bit group by bit group, so a field that crosses the member's width keeps its top bits
// and the bits around it stay as they were.
INT32 ostra_set_hmc_context(UINT8 *context_bytes, const ostra_context_ele *ce_info, UINT8 *dest) {
    // Packs fields from the lowest bit up. A 13-bit field at bit 5 takes 3 bits in byte 0, 8 in
    // byte 1 and 2 in byte 2.
    for (const ostra_context_ele *row = ce_info; row->width != 0; ++row) {
        // Here dest is the source: the structure is read and the context bytes are written. A
        // value too wide for its field loses its top bits, so 9 in a 3-bit field is stored as 1.
        UINT64 value = ReadMember(dest, *row) & FieldMask(row->width);
        UINT32 bit = row->lsb;
        for (UINT32 left = row->width; left != 0;) {
            const UINT32 shift = bit % 8;
            const UINT32 take = std::min<UINT32>(8 - shift, left);
            // Shift 5 with 3 bits to take gives 0xE0, so the low five bits of that byte survive
            // the update.
            const UINT8 mask = static_cast<UINT8>(((1u << take) - 1) << shift);
            UINT8 &byte = context_bytes[bit / 8];
            byte = static_cast<UINT8>((byte & ~mask) | ((static_cast<UINT32>(value) << shift) & mask));
            value >>= take;
            bit += take;
            left -= take;
        }
    }
    return OSTRA_SUCCESS;
}

// The reverse of ostra_set_hmc_context. Members without a row in the table are left as they were.
INT32 ostra_get_hmc_context(UINT8 *context_bytes, const ostra_context_ele *ce_info, UINT8 *dest) {
    for (const ostra_context_ele *row = ce_info; row->width != 0; ++row) {
        UINT64 value = 0;
        UINT32 bit = row->lsb;
        for (UINT32 got = 0; got < row->width;) {
            const UINT32 shift = bit % 8;
            const UINT32 take = std::min<UINT32>(8 - shift, row->width - got);
            const UINT64 part = (context_bytes[bit / 8] >> shift) & ((1u << take) - 1);
            // The groups arrive lowest first, so each is placed above the bits already collected;
            // the 13-bit field at bit 5 is joined at positions 0, 3 and 11.
            value |= part << got;
            bit += take;
            got += take;
        }
        WriteMember(dest, *row, value);
    }
    return OSTRA_SUCCESS;
}

// Clears as many bytes as the hardware's object size says, so the buffer must be at least that
// long; QueueContext checks this before it calls.
INT32 ostra_clear_hmc_context(ostra_hw *hw, UINT8 *context_bytes, ostra_hmc_lan_rsrc_type hmc_type) {
    std::memset(context_bytes, 0, static_cast<size_t>(hw->hmc.hmc_obj[hmc_type].size));
    return OSTRA_SUCCESS;
}

namespace {

// The context lies in DMA memory, which the process may not reach directly (registers and DMA memory reached
// through the driver): it is read into a copy, worked on there, and written back.
constexpr UINT32 kMaxContextBytes = 128;

// Runs one operation on a queue's context. The address lookup comes first and fails for a queue
// beyond the configured count or before the backing exists, in which case apply is not run.
template <class Context>
INT32 QueueContext(ostra_hw *hw, UINT16 queue, ostra_hmc_lan_rsrc_type type, Context &&apply) {
    UINT8 *context = nullptr;
    const INT32 status = ostra_hmc_get_object_va(hw, &context, type, queue);
    if (status != OSTRA_SUCCESS) return status;
    // This keeps the copies below within the 128-byte buffer. Sizes are powers of two and bases
    // multiples of 512, so an object of at most 128 bytes also never crosses a 4 KB page, and one
    // copy reaches all of it.
    if (hw->hmc.hmc_obj[type].size > kMaxContextBytes) return OSTRA_ERR_PARAM;
    const auto size = static_cast<UINT32>(hw->hmc.hmc_obj[type].size);
    UINT8 copy[kMaxContextBytes] = {};
    ostra_memcpy_xj(copy, context, size, OSTRA_DMA_TO_NONDMA);
    const INT32 applied = apply(copy);
    // The bytes go back whatever apply returned, and after a get as well, where the copy is
    // unchanged.
    ostra_memcpy_xj(context, copy, size, OSTRA_NONDMA_TO_DMA);
    return applied;
}

}  // namespace

// Setting a context leaves the bits outside its fields alone, so clearing first is what removes
// old contents there.
INT32 ostra_clear_lan_tx_queue_context(ostra_hw *hw, UINT16 queue) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_TX,
                        [hw](UINT8 *context) { return ostra_clear_hmc_context(hw, context, OSTRA_HMC_LAN_TX); });
}

INT32 ostra_set_lan_tx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_txq *s) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_TX, [s](UINT8 *context) {
        return ostra_set_hmc_context(context, ostra_hmc_txq_ce_info, reinterpret_cast<UINT8 *>(s));
    });
}

INT32 ostra_get_lan_tx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_txq *s) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_TX, [s](UINT8 *context) {
        return ostra_get_hmc_context(context, ostra_hmc_txq_ce_info, reinterpret_cast<UINT8 *>(s));
    });
}

INT32 ostra_clear_lan_rx_queue_context(ostra_hw *hw, UINT16 queue) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_RX,
                        [hw](UINT8 *context) { return ostra_clear_hmc_context(hw, context, OSTRA_HMC_LAN_RX); });
}

// A receive maximum beyond its 14-bit field is stored as the field's maximum, not wrapped to a small size.
INT32 ostra_set_lan_rx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_rxq *s) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_RX, [s](UINT8 *context) {
        // The limit is applied to a copy, so the caller's structure keeps the value it asked for.
        ostra_hmc_obj_rxq stored = *s;
        stored.rxmax = std::min(stored.rxmax, OSTRA_HMC_RXQ_RXMAX_LIMIT);
        return ostra_set_hmc_context(context, ostra_hmc_rxq_ce_info, reinterpret_cast<UINT8 *>(&stored));
    });
}

// The receive maximum comes back as it was stored, which can be less than the caller once set.
INT32 ostra_get_lan_rx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_rxq *s) {
    return QueueContext(hw, queue, OSTRA_HMC_LAN_RX, [s](UINT8 *context) {
        return ostra_get_hmc_context(context, ostra_hmc_rxq_ce_info, reinterpret_cast<UINT8 *>(s));
    });
}
