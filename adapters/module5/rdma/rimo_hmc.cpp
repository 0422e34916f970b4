// The protocol engine's host memory cache: the FPM query and commit with their buffer layouts, the count policy,
// object creation and deletion with their segment (SD) and page (PD) bookkeeping, and the control commands that
// program segments, whether register-polled before a CCQ runs or completed on the CCQ after.
#include <array>

#include "rimo.h"
#include "rimo_internal.h"

namespace {

// ---- The FPM query buffer: where each type's maximum and log2 size lie -----------------------------------------

struct FpmQword {
    // One row ties an object type to the query qword that describes it: the maximum count sits in
    // the low cnt_bits bits, and the log2 of the object size starts at bit 32.
    UINT32 type;
    UINT32 qword;
    UINT32 cnt_bits;
};
// APBVT_ENTRY has no row, because its count and size come from FixSizes. A type with neither a row
// here nor a fixed value there would keep whatever its table entry held before the query.
constexpr std::array<FpmQword, 14> kQueryLayout = {{
    {RIMO_HMC_IW_QP, 1, 19},    {RIMO_HMC_IW_CQ, 2, 18},    {RIMO_HMC_IW_SRQ, 3, 32},   {RIMO_HMC_IW_HTE, 4, 32},
    {RIMO_HMC_IW_ARP, 5, 32},   {RIMO_HMC_IW_MR, 6, 32},    {RIMO_HMC_IW_XF, 7, 32},    {RIMO_HMC_IW_XFFL, 8, 32},
    {RIMO_HMC_IW_Q1, 9, 32},    {RIMO_HMC_IW_Q1FL, 10, 32}, {RIMO_HMC_IW_TIMER, 11, 32}, {RIMO_HMC_IW_FSIMC, 12, 32},
    {RIMO_HMC_IW_FSIAV, 13, 32}, {RIMO_HMC_IW_PBLE_TYPE, 14, 32},
}};
// Qwords 8 and 10 are read twice. Their low half is the XFFL or Q1FL maximum, taken through
// kQueryLayout, and their high half is a block size, not a log2 object size.
constexpr UINT32 kQueryMiscQword = 0, kQueryCeqQword = 15, kXfBlockQword = 8, kQ1BlockQword = 10;
constexpr UINT32 kFpmQwords = 16;

// Shifting a 64-bit value by 64 is undefined in C++, so that width gets its own branch. Mask(19)
// gives 0x7FFFF.
constexpr UINT64 Mask(UINT32 bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// Sizes the cache fixes whatever the device answers.
void FixSizes(rimo_hmc_obj_info *obj) {
    // One entry of 8192 bytes, whatever the table held before.
    obj[RIMO_HMC_IW_APBVT_ENTRY].max_cnt = 1;
    obj[RIMO_HMC_IW_APBVT_ENTRY].size = 8192;
    // For XFFL and Q1FL the query loop has just derived a size from bits that really hold a block
    // size, so these two lines must run after it to replace that result.
    obj[RIMO_HMC_IW_XFFL].size = 4;
    obj[RIMO_HMC_IW_Q1FL].size = 4;
    obj[RIMO_HMC_IW_PBLE_TYPE].size = 8;
}

// The device's own function passes whatever its number is. Another id passes only between
// RIMO_HMC_FIRST_VF_FN_ID and RIMO_HMC_MAX_FN_ID, so one PF cannot name another PF's cache.
bool BadFnId(const rimo_sc_dev *dev, UINT8 f) {
    return f > RIMO_HMC_MAX_FN_ID || (f != dev->hmc_fn_id && f < RIMO_HMC_FIRST_VF_FN_ID);
}

// Σ cnt x size over the types; false when it does not fit 64 bits.
bool BytesNeeded(rimo_sc_dev *dev, const rimo_hmc_obj_info *obj, const CHAR *label, UINT64 &sum) {
    // The label is used as the format string, so it must take, in this order, a string, the type
    // index, the byte count, the object count and the object size.
    sum = 0;
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) {
        UINT64 bytes = 0;
        // On overflow the walk stops at once and sum holds no usable total, so callers must test
        // the result before they read it.
        if (__builtin_mul_overflow(static_cast<UINT64>(obj[t].cnt), obj[t].size, &bytes) ||
            __builtin_add_overflow(sum, bytes, &sum))
            return false;
        rimo_debug(dev, RIMO_DEBUG_HMC, label, __func__, t, static_cast<unsigned long long>(bytes), obj[t].cnt,
                   static_cast<unsigned long long>(obj[t].size));
    }
    return true;
}

// The FPM range of `count` objects of a type from `start`, as first and limit SD; false when it overflows.
struct FpmRange {
    // Both ends are inclusive, so shifting last right by 12 or 21 gives the final page or segment
    // in use, and callers add 1 to turn that into a loop limit.
    UINT64 first = 0;  // the first byte
    UINT64 last = 0;   // the last byte
};
// With base 0x200000, size 512, start 8 and count 16, the offset is 4096 and the length 8192, so
// first is 0x201000 and last is 0x202FFF.
bool RangeOf(const rimo_hmc_obj_info &obj, UINT32 start, UINT32 count, FpmRange &range) {
    UINT64 offset = 0, length = 0;
    // A zero count or size is refused because length - 1 would wrap to the largest 64-bit value.
    // After a false return the range may be partly written and must not be used.
    if (count == 0 || __builtin_mul_overflow(static_cast<UINT64>(start), obj.size, &offset) ||
        __builtin_mul_overflow(static_cast<UINT64>(count), obj.size, &length) || length == 0 ||
        __builtin_add_overflow(obj.base, offset, &range.first) ||
        __builtin_add_overflow(range.first, length - 1, &range.last))
        return false;
    return true;
}

rimo_status_code CqpTail(rimo_sc_cqp *cqp, UINT32 &tail) {
    // One register read yields both the error flag and the tail. With the error flag set, tail is
    // left untouched and the caller stops before it posts anything.
    const UINT32 value = rimo_rd32(cqp->dev->hw, rimo_reg(cqp->dev, RIMO_CQPTAIL));
    if ((value & RIMO_CQPTAIL_ERROR) != 0) return RIMO_ERR_CQP_COMPL_ERROR;
    tail = value & RIMO_CQPTAIL_MASK;
    return RIMO_SUCCESS;
}

// The FPM query or commit: qword 2 the function, 4 the buffer.
rimo_status_code FpmCommand(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 f, ostra_dma_mem *mem, BOOLEAN post_sq,
                            UINT8 wait_type, UINT8 op) {
    if (cqp == nullptr || mem == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_wqe_body body;
    // The buffer is handed over by its physical address, so mem must stay allocated until the
    // command has completed.
    body.q[2] = f;
    body.q[4] = mem->pa;
    rimo_status_code ret = rimo_cqp_build(cqp, scratch, body, 0, op, rimo_cqp_op_label(op), FALSE);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 tail = 0;
    // The tail is sampled before the post, as the starting point for rimo_cqp_poll_registers.
    // Sampled after the post, it could already include this command's completion, and the poll
    // would wait for a movement that has passed.
    ret = CqpTail(cqp, tail);
    if (ret != RIMO_SUCCESS) return ret;
    // Without post_sq the command is built but left unposted, so success here says nothing about
    // the contents of the buffer.
    if (!post_sq) return RIMO_SUCCESS;
    rimo_sc_cqp_post_sq(cqp);
    // Register polling needs no completion queue, while RIMO_CQP_WAIT_POLL_CQ picks the done
    // routine that matches the opcode. With another wait type the function returns right after the
    // post, and the caller must await the completion before it reads or reuses the buffer.
    switch (wait_type) {
        case RIMO_CQP_WAIT_POLL_REGS: return rimo_cqp_poll_registers(cqp, tail, 100000);
        case RIMO_CQP_WAIT_POLL_CQ:
            return op == RIMO_CQP_OP_QUERY_FPM_VALUES ? rimo_sc_query_fpm_values_done(cqp)
                                                      : rimo_sc_commit_fpm_values_done(cqp);
        default: return RIMO_SUCCESS;
    }
}

// A command of the static-pages or profile kind: qword 2 given, register polling or a CCQ wait.
rimo_status_code MiscCommand(rimo_sc_cqp *cqp, UINT64 scratch, UINT64 qword2, UINT8 op, BOOLEAN post_sq,
                             BOOLEAN poll_registers, UINT32 reads) {
    if (cqp == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_wqe_body body;
    // The whole request fits in qword 2, so unlike FpmCommand this path has no buffer to keep
    // alive.
    body.q[2] = qword2;
    rimo_status_code ret = rimo_cqp_build(cqp, scratch, body, 0, op, rimo_cqp_op_label(op), FALSE);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 tail = 0;
    // The tail is read even when the wait will be on the CCQ, since the same read reports a queue
    // in error and keeps the command from being posted to it.
    ret = CqpTail(cqp, tail);
    if (ret != RIMO_SUCCESS) return ret;
    if (!post_sq) return RIMO_SUCCESS;
    rimo_sc_cqp_post_sq(cqp);
    // The reads argument bounds the register poll only. The CCQ wait below doesn't use it.
    if (poll_registers) return rimo_cqp_poll_registers(cqp, tail, reads);
    return rimo_sc_poll_for_cqp_op_done(cqp, op, nullptr);
}

// There is no range check here, so the index must already be known to lie within the allocated
// table.
rimo_hmc_sd_entry *Sd(rimo_hmc_info *hi, UINT32 index) { return &hi->sd_table.sd_entry[index]; }

// The page a segment's register value points at: the PD page of a paged SD, the block of a direct one.
ostra_dma_mem &SdPage(rimo_hmc_sd_entry *sd) {
    // The two members share a union, and entry_type says which one is live. It must therefore be
    // set before this is called; a type other than DIRECT is read as the paged layout.
    return sd->entry_type == RIMO_SD_TYPE_DIRECT ? sd->u.bp.addr : sd->u.pd_table.pd_page_addr;
}

// Frees what a segment holds in host and DMA memory (its PD array and its page) and leaves it invalid.
void ReleaseSd(rimo_hw *hw, rimo_hmc_info *hi, UINT32 index) {
    // Two things are left to the caller: the table's ref_cnt, which the prep functions or
    // UndoCreate lower, and entry_type, which stays as it was. Pages held by PD entries must be
    // gone beforehand, because freeing the array loses their addresses.
    rimo_hmc_sd_entry *sd = Sd(hi, index);
    if (sd->entry_type == RIMO_SD_TYPE_PAGED && sd->u.pd_table.pd_entry != nullptr) {
        rimo_free_virt_mem(hw, &sd->u.pd_table.pd_entry_virt_mem);
        sd->u.pd_table.pd_entry = nullptr;
    }
    ostra_dma_mem &page = SdPage(sd);
    if (page.va != nullptr) rimo_free_dma_mem(hw, &page);
    // Clearing the descriptor makes a second release of the same segment harmless: va is then null
    // and the free is skipped.
    page = {};
    sd->valid = FALSE;
}

// Programs the listed SDs in the device, 11 to a command: set with their pages, or cleared.
rimo_status_code ProgramSds(rimo_sc_dev *dev, rimo_hmc_info *hi, const UINT16 *indexes, UINT32 count, BOOLEAN setsd) {
    if (dev->cqp == nullptr || dev->cqp->process_cqp_sds == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_update_sds_info info{};
    // The function id comes from the cache and not from the device, which lets a PF program
    // segments on behalf of a VF.
    info.hmc_fn_id = hi->hmc_fn_id;
    for (UINT32 i = 0; i < count; ++i) {
        rimo_hmc_sd_entry *sd = Sd(hi, indexes[i]);
        // SdPage supplies the address that goes to the device when setting, so the segment's
        // memory must be allocated by then. Clearing sends just the index and the type.
        info.entry[info.cnt].cmd = RIMO_SD_CMD(indexes[i]);
        info.entry[info.cnt].data =
            setsd ? RIMO_SD_SET(SdPage(sd).pa, sd->entry_type) : RIMO_SD_CLEAR(sd->entry_type);
        // A command goes out when the group is full or the list ends: 25 indexes give commands of
        // 11, 11 and 3. A count of 0 sends nothing and succeeds.
        if (++info.cnt == RIMO_HMC_MAX_SD_GROUP || i + 1 == count) {
            // A failure ends the walk, but groups sent earlier stay programmed; nothing here rolls
            // them back.
            const rimo_status_code ret = dev->cqp->process_cqp_sds(dev, &info);
            if (ret != RIMO_SUCCESS) {
                rimo_debug(dev, RIMO_DEBUG_HMC, "rimo_hmc_sd_grp: sd_programming failed\n");
                return ret;
            }
            info.cnt = 0;
        }
    }
    return RIMO_SUCCESS;
}

// The SDs one delete collected: cleared in the device (on a PF), then their pages freed. A PF clears a VF's
// segments too (a delete on the VF's behalf): it programmed them, and the device would go on using freed pages.
rimo_status_code FlushDeleted(rimo_sc_dev *dev, rimo_hmc_del_obj_info *info) {
    // The segments listed in sd_indexes were already marked invalid by the prep functions. What
    // remains is the device's view of them and their memory, in that order.
    rimo_hmc_info *hi = info->hmc_info;
    rimo_status_code ret = RIMO_SUCCESS;
    if (info->del_sd_cnt == 0) return ret;
    if (info->is_pf || dev->is_pf) {
        ret = ProgramSds(dev, hi, hi->sd_indexes, info->del_sd_cnt, FALSE);
        if (ret != RIMO_SUCCESS) {
            // A segment the device may still use keeps its page: freeing it would hand the engine freed memory.
            rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error cqp sd sd_grp\n", __func__);
            // The list is emptied on failure as well, so a later flush doesn't pick up these
            // indexes again. The segments keep their entry_type, which is how
            // rimo_hmc_release_pages can still find the pages.
            info->del_sd_cnt = 0;
            return ret;
        }
    }
    for (UINT32 i = 0; i < info->del_sd_cnt; ++i) {
        rimo_hmc_sd_entry *sd = Sd(hi, hi->sd_indexes[i]);
        // A missing page is reported but doesn't stop the loop, so the remaining segments are
        // still released and the error is returned at the end.
        if (SdPage(sd).va == nullptr) {
            rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error cqp sd mem\n", __func__);
            ret = RIMO_ERR_BAD_PTR;
        }
        ReleaseSd(dev->hw, hi, hi->sd_indexes[i]);
    }
    info->del_sd_cnt = 0;
    return ret;
}

void WritePdInvalidate(rimo_hw *hw, UINT8 f, BOOLEAN pf_register, UINT32 sd_index, UINT32 pd_in_sd) {
    // The shift binds tighter than the OR, so the segment index lies in the low bits and the
    // page's place from bit 16 up: segment 2, page 5 gives 0x50002, plus the PF bit in the PF
    // form.
    if (pf_register) {
        rimo_wr32(hw, RIMO_PFHMC_PDINV, sd_index | RIMO_PDINV_PF_BIT | pd_in_sd << 16);
    } else {
        // VF registers lie 4 bytes apart and are indexed by the function id itself, so function 20
        // uses the base plus 80.
        rimo_wr32(hw, RIMO_VFHMC_PDINV_BASE + 4 * f, sd_index | pd_in_sd << 16);
    }
}

}  // namespace

// ---- Function records -----------------------------------------------------------------------------------------

rimo_vfdev *rimo_vfdev_from_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    if (dev == nullptr) return nullptr;
    // The match is on pmf_index, not on the slot number, and empty slots are skipped. The result
    // is null when no VF record carries the id.
    for (rimo_vfdev *vf : dev->vf_dev)
        if (vf != nullptr && vf->pmf_index == hmc_fn_id) return vf;
    return nullptr;
}

// The pointer leads into the VF record itself, so it is good only as long as that record exists.
rimo_hmc_info *rimo_vf_hmcinfo_from_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    rimo_vfdev *vf = rimo_vfdev_from_fpm(dev, hmc_fn_id);
    return vf == nullptr ? nullptr : &vf->hmc_info;
}

// This picks the cache for either kind of function. A null result means an unknown id or a device
// without a cache, and the caller has to test for it.
rimo_hmc_info *rimo_hmc_info_of(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    if (dev == nullptr) return nullptr;
    return hmc_fn_id == dev->hmc_fn_id ? dev->hmc_info : rimo_vf_hmcinfo_from_fpm(dev, hmc_fn_id);
}

// ---- Buffers --------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_parse_fpm_query_buf(UINT64 *buf, rimo_hmc_info *hmc_info, rimo_hmc_fpm_misc *misc) {
    if (buf == nullptr || hmc_info == nullptr || hmc_info->hmc_obj == nullptr || misc == nullptr)
        return RIMO_ERR_BAD_PTR;
    rimo_hmc_obj_info *obj = hmc_info->hmc_obj;
    const UINT64 first = rimo_get_64(buf + kQueryMiscQword);
    // The first segment index takes bits 0 to 13 and the segment maximum bits 32 to 45. For
    // 0x0000010000000020 that is first index 32 and maximum 256.
    hmc_info->first_sd_index = static_cast<UINT16>(first & 0x3FFF);
    const UINT32 max_sds = static_cast<UINT32>((first >> 32) & 0x3FFF);
    // For now sd_cnt is an upper bound for segment indexes, 288 in that example. A VF cache keeps
    // this value, while rimo_config_fpm_values later replaces it for the own function with the
    // number really needed.
    hmc_info->sd_table.sd_cnt = max_sds + hmc_info->first_sd_index;
    misc->max_sds = max_sds;
    for (const FpmQword &at : kQueryLayout) {
        const UINT64 value = rimo_get_64(buf + at.qword);
        obj[at.type].max_cnt = static_cast<UINT32>(value & Mask(at.cnt_bits));
        // The field is a log2, so 9 stands for 512 bytes. Masking it to 6 bits keeps the shift
        // below 64.
        obj[at.type].size = 1ull << ((value >> 32) & 0x3F);
    }
    // The block sizes are taken undecoded from the high halves. They later serve as divisors,
    // which is why rimo_config_fpm_values refuses a zero.
    misc->xf_block_size = static_cast<UINT32>(rimo_get_64(buf + kXfBlockQword) >> 32);
    misc->q1_block_size = static_cast<UINT32>(rimo_get_64(buf + kQ1BlockQword) >> 32);
    const UINT64 ceqs = rimo_get_64(buf + kQueryCeqQword);
    misc->max_ceqs = static_cast<UINT32>(ceqs & 0xFF);
    misc->ht_multiplier = static_cast<UINT32>((ceqs >> 16) & 0xF);
    misc->timer_bucket = static_cast<UINT32>((ceqs >> 32) & 0xFFFF);
    // This must follow the loop, which has just filled some of the same size fields from the
    // buffer.
    FixSizes(obj);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_parse_fpm_commit_buf(UINT64 *buf, rimo_hmc_obj_info *info) {
    if (buf == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // In this buffer the type number is the qword index, unlike in the query buffer with its own
    // layout table. The buffer must hold RIMO_HMC_IW_MAX qwords.
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) {
        const UINT64 value = rimo_get_64(buf + t);
        // A zero in the low half leaves the host's count as it was. APBVT_ENTRY depends on this:
        // it is sent as 0, and a 0 coming back must not wipe out its count.
        if (static_cast<UINT32>(value) != 0) info[t].cnt = static_cast<UINT32>(value);
        // The base arrives in units of 512 bytes, so a high half of 3 means byte offset 1536.
        info[t].base = (value >> 32) * 512;
    }
    return RIMO_SUCCESS;
}

// ---- Query, commit and the other cache commands ------------------------------------------------------------------

rimo_status_code rimo_sc_query_fpm_values(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, ostra_dma_mem *query_fpm_mem,
                                          BOOLEAN post_sq, UINT8 wait_type) {
    // The buffer holds the device's answer only once the command has completed, so parse it after
    // a call that both posted and waited.
    return FpmCommand(cqp, scratch, hmc_fn_id, query_fpm_mem, post_sq, wait_type, RIMO_CQP_OP_QUERY_FPM_VALUES);
}

rimo_status_code rimo_sc_commit_fpm_values(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, ostra_dma_mem *commit_fpm_mem,
                                           BOOLEAN post_sq, UINT8 wait_type) {
    // The buffer works in both directions: it carries the wanted counts out and the device's
    // counts and bases back, as rimo_sc_configure_iw_fpm shows.
    return FpmCommand(cqp, scratch, hmc_fn_id, commit_fpm_mem, post_sq, wait_type, RIMO_CQP_OP_COMMIT_FPM_VALUES);
}

rimo_status_code rimo_sc_STATIC_hmc_pages_allocated(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_fn_id, BOOLEAN post_sq,
                                                    BOOLEAN poll_registers) {
    // The function id is cut to the 6 bits of its field, and the register poll gets a short limit
    // of 1000 reads.
    return MiscCommand(cqp, scratch, hmc_fn_id & 0x3F, RIMO_CQP_OP_SHMC_PAGES_ALLOCATED, post_sq, poll_registers, 1000);
}

rimo_status_code rimo_sc_set_hmc_resource_profile(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 hmc_profile_type,
                                                  UINT8 vf_num, BOOLEAN post_sq, BOOLEAN poll_registers) {
    // The profile takes bits 0 to 2 and the VF number bits 32 to 37, so profile 2 for VF 5 gives
    // 0x0000000500000002. The cast comes before the shift because shifting a 32-bit value by 32 is
    // undefined.
    const UINT64 qword2 = (hmc_profile_type & 0x7ull) | static_cast<UINT64>(vf_num & 0x3F) << 32;
    return MiscCommand(cqp, scratch, qword2, RIMO_CQP_OP_SET_HMC_RESOURCE_PROFILE, post_sq, poll_registers, 1000000);
}

rimo_status_code cqp_sds_wqe_fill(rimo_sc_cqp *cqp, rimo_update_sds_info *info, UINT64 scratch) {
    if (cqp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // The limit also protects info->entry and the queue's side buffer, both of which are indexed
    // by this count below.
    if (info->cnt == 0 || info->cnt > RIMO_HMC_MAX_SD_GROUP) return RIMO_ERR_INVALID_SIZE;
    // Three entries travel in the command itself and the rest in sdbuf: a count of 3 leaves none
    // for the buffer, and a count of 11 leaves 8.
    const UINT32 in_buf = info->cnt > 3 ? info->cnt - 3 : 0;
    if (in_buf != 0 && cqp->sdbuf.va == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_wqe_body body;
    body.q[0] = info->entry[0].cmd & 0xFFFFFFFFull;
    body.q[1] = info->entry[0].data;
    // The buffer's address shares this qword with the function id in bits 0 to 5, so sdbuf must be
    // aligned to at least 64 bytes or the two would mix.
    body.q[2] = (info->hmc_fn_id & 0x3Full) | (in_buf != 0 ? cqp->sdbuf.pa : 0);
    if (info->cnt >= 2) {
        // The second and third entries carry the valid bit because they are optional within the
        // command. The first needs no such mark, as a count of 0 was refused above.
        body.q[4] = info->entry[1].cmd | RIMO_VALID_BIT;
        body.q[5] = info->entry[1].data;
    }
    if (info->cnt >= 3) {
        body.q[6] = info->entry[2].cmd | RIMO_VALID_BIT;
        body.q[7] = info->entry[2].data;
    }
    UINT64 *sdbuf = static_cast<UINT64 *>(cqp->sdbuf.va);
    // An entry takes two qwords, command then data: entry 3 goes to qwords 0 and 1, entry 10 to
    // qwords 14 and 15. A full group therefore needs 128 bytes of sdbuf.
    for (UINT32 i = 0; i < in_buf; ++i) {
        rimo_set_64(sdbuf + 2 * i, info->entry[3 + i].cmd);
        rimo_set_64(sdbuf + 2 * i + 1, info->entry[3 + i].data);
    }
    // Building doesn't post. The side buffer is already filled here, so the caller may post
    // straight away. There is one sdbuf per queue, so it must not be refilled while a posted
    // update may still read it.
    return rimo_cqp_build(cqp, scratch, body, in_buf & 0xF, RIMO_CQP_OP_UPDATE_PE_SDS, "UPDATE_PE_SDS WQE", FALSE);
}

rimo_status_code rimo_update_sds_noccq(rimo_sc_dev *dev, rimo_update_sds_info *info) {
    if (dev == nullptr || dev->cqp == nullptr) return RIMO_ERR_BAD_PTR;
    // This variant needs no completion queue: it fills the command, samples the tail, posts and
    // then polls the registers, the same order as in FpmCommand.
    rimo_sc_cqp *cqp = dev->cqp;
    rimo_status_code ret = cqp_sds_wqe_fill(cqp, info, 0);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 tail = 0;
    ret = CqpTail(cqp, tail);
    if (ret != RIMO_SUCCESS) return ret;
    rimo_sc_cqp_post_sq(cqp);
    return rimo_cqp_poll_registers(cqp, tail, 100000);
}

rimo_status_code rimo_update_pe_sds(rimo_sc_dev *dev, rimo_update_sds_info *info, UINT64 scratch) {
    if (dev == nullptr || dev->cqp == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_status_code ret = cqp_sds_wqe_fill(dev->cqp, info, scratch);
    if (ret != RIMO_SUCCESS) return ret;
    // Success means posted, not done. The caller has to await the completion before it relies on
    // the segments or sends another update that uses sdbuf.
    rimo_sc_cqp_post_sq(dev->cqp);
    return RIMO_SUCCESS;
}

// While a CCQ runs, a segment update is posted and its completion awaited there: the segments are programmed
// before the caller goes on (and before it frees a page it cleared).
rimo_status_code rimo_cqp_sds_cmd(rimo_sc_dev *dev, rimo_update_sds_info *info) {
    const rimo_status_code ret = rimo_update_pe_sds(dev, info, 0);
    if (ret != RIMO_SUCCESS) return ret;
    // The wait names the opcode of the command just posted. The null argument means that no
    // completion details are asked for.
    return rimo_sc_poll_for_cqp_op_done(dev->cqp, RIMO_CQP_OP_UPDATE_PE_SDS, nullptr);
}

// ---- Initialisation, the count policy and the commit -------------------------------------------------------------

rimo_status_code rimo_sc_init_iw_hmc(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    if (dev == nullptr) return RIMO_ERR_BAD_PTR;
    if (BadFnId(dev, hmc_fn_id)) return RIMO_ERR_INVALID_HMCFN_ID;
    rimo_debug(dev, RIMO_DEBUG_HMC, "hmc_fn_id %u, dev->hmc_fn_id %u\n", hmc_fn_id, dev->hmc_fn_id);
    // The own function and a VF differ in where the buffer comes from, in how the query is sent,
    // and in the commit that follows for a VF alone.
    const bool own = hmc_fn_id == dev->hmc_fn_id;
    rimo_hmc_info *hi = nullptr;
    rimo_vfdev *vf = nullptr;
    ostra_dma_mem query{};
    if (own) {
        hi = dev->hmc_info;
        query.va = dev->fpm_query_buf;
        query.pa = dev->fpm_query_buf_pa;
        // 128 bytes are 16 qwords, which covers the highest one the parser reads, number 15.
        query.size = 128;
    } else {
        vf = rimo_vfdev_from_fpm(dev, hmc_fn_id);
        if (vf == nullptr) {
            rimo_debug(dev, RIMO_DEBUG_HMC, "rimo_sc_init_iw_hmc: incorrect vf_dev\n");
            return RIMO_ERR_BAD_PTR;
        }
        hi = &vf->hmc_info;
        rimo_debug(dev, RIMO_DEBUG_HMC, "vf_dev %p, hmc_info %p, hmc_obj %p\n", static_cast<void *>(vf),
                   static_cast<void *>(hi), static_cast<void *>(hi->hmc_obj));
        // A VF's buffer is set up on first use. The memory belongs to the device's slot for that
        // VF index and the VF record just borrows it, so a new VF record at the same index reuses
        // the old allocation.
        if (vf->fpm_query_buf == nullptr) {
            // The index is checked before it selects a slot in the device's array.
            if (vf->iw_vf_idx >= RIMO_VCHNL_MAX_VF) return RIMO_ERR_INVALID_VF_ID;
            ostra_dma_mem &slot = dev->vf_fpm_query_buf[vf->iw_vf_idx];
            if (slot.va == nullptr) {
                const rimo_status_code ret = rimo_alloc_query_fpm_buf(dev, &slot);
                if (ret != RIMO_SUCCESS) return ret;
            }
            vf->fpm_query_buf = static_cast<UINT64 *>(slot.va);
            vf->fpm_query_buf_pa = slot.pa;
        }
        query.va = vf->fpm_query_buf;
        query.pa = vf->fpm_query_buf_pa;
        query.size = 128;
    }
    // These checks serve both branches and come before the first write through hi.
    if (hi == nullptr || hi->hmc_obj == nullptr || query.va == nullptr) return RIMO_ERR_BAD_PTR;
    hi->hmc_fn_id = hmc_fn_id;
    // The signature is what rimo_sc_configure_iw_fpm looks for. It is set before the query, so it
    // shows that init was attempted for this cache, not that the query succeeded.
    hi->signature = RIMO_HMC_INFO_SIGNATURE;
    // The own function polls registers, so it can run before a CCQ exists. The VF query takes the
    // command routine instead.
    rimo_status_code ret = own ? rimo_sc_query_fpm_values(dev->cqp, 0, hmc_fn_id, &query, TRUE, RIMO_CQP_WAIT_POLL_REGS)
                               : rimo_cqp_query_fpm_values_cmd(dev, &query, hmc_fn_id);
    if (ret != RIMO_SUCCESS) return ret;
    ret = rimo_sc_parse_fpm_query_buf(static_cast<UINT64 *>(query.va), hi, &dev->hmc_fpm_misc);
    if (ret != RIMO_SUCCESS) return ret;
    if (!own) {
        // The VF asks for its maxima; the device answers in the same buffer with the counts it grants and each
        // type's base, which the commit parser takes.
        UINT64 *values = static_cast<UINT64 *>(query.va);
        // The query answer has been parsed by now, so its buffer can be overwritten with the
        // request. APBVT_ENTRY is sent as 0, as in rimo_sc_configure_iw_fpm.
        for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t)
            rimo_set_64(values + t, t == RIMO_HMC_IW_APBVT_ENTRY ? 0 : hi->hmc_obj[t].max_cnt);
        ret = rimo_cqp_commit_fpm_values_cmd(dev, &query, hmc_fn_id);
        if (ret != RIMO_SUCCESS) return ret;
        rimo_sc_parse_fpm_commit_buf(static_cast<UINT64 *>(query.va), hi->hmc_obj);
        // A second init of the same VF keeps the table it already has, and with it the segments
        // recorded there.
        if (hi->sd_table.sd_entry == nullptr) {
            ostra_virt_mem mem{};
            // An entry is given 64 bytes, so rimo_hmc_sd_entry must not grow beyond that. The
            // table is sized by the segment maximum from the query, not by the counts.
            ret = rimo_allocate_virt_mem(dev->hw, &mem, (hi->first_sd_index + hi->sd_table.sd_cnt) * 64u);
            if (ret != RIMO_SUCCESS) return ret;
            hi->sd_table.addr = mem.va;
            hi->sd_table.sd_entry = static_cast<rimo_hmc_sd_entry *>(mem.va);
        }
        rimo_debug(dev, RIMO_DEBUG_HMC, "TBD: Free SD table on VF reset once implemented in the client interface!!!!");
    }
    FixSizes(hi->hmc_obj);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_configure_iw_fpm(rimo_sc_dev *dev, UINT8 hmc_fn_id) {
    if (dev == nullptr) return RIMO_ERR_BAD_PTR;
    if (BadFnId(dev, hmc_fn_id)) return RIMO_ERR_INVALID_HMCFN_ID;
    const bool own = hmc_fn_id == dev->hmc_fn_id;
    rimo_hmc_info *hi = rimo_hmc_info_of(dev, hmc_fn_id);
    // The signature check refuses a cache that has not been through rimo_sc_init_iw_hmc, whose
    // counts would mean nothing.
    if (hi == nullptr || hi->signature != RIMO_HMC_INFO_SIGNATURE || hi->hmc_obj == nullptr ||
        dev->fpm_commit_buf == nullptr)
        return RIMO_ERR_BAD_PTR;
    UINT64 *buf = dev->fpm_commit_buf;
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) rimo_set_64(buf + t, t == RIMO_HMC_IW_APBVT_ENTRY ? 0 : hi->hmc_obj[t].cnt);
    // The device has one commit buffer for whichever function is being committed, so the answer
    // must be parsed before the next commit overwrites it.
    ostra_dma_mem commit{buf, dev->fpm_commit_buf_pa, 128};
    const rimo_status_code ret = rimo_sc_commit_fpm_values(dev->cqp, 0, hmc_fn_id, &commit, TRUE,
                                                           own ? RIMO_CQP_WAIT_POLL_REGS : RIMO_CQP_WAIT_POLL_CQ);
    if (ret != RIMO_SUCCESS) return ret;
    // After this, base is valid for each type and cnt is what the device granted, which may differ
    // from what was asked. Object ranges must not be computed earlier.
    return rimo_sc_parse_fpm_commit_buf(buf, hi->hmc_obj);
}

rimo_status_code rimo_config_fpm_values(rimo_sc_dev *dev, UINT32 qp_count) {
    if (dev == nullptr || dev->hmc_info == nullptr || dev->hmc_info->hmc_obj == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_hmc_info *hi = dev->hmc_info;
    rimo_hmc_obj_info *obj = hi->hmc_obj;
    rimo_hmc_fpm_misc &misc = dev->hmc_fpm_misc;
    misc.signature = RIMO_HMC_INFO_SIGNATURE;
    // A failed query leaves the table unfilled: nothing below may size from it.
    rimo_status_code ret = rimo_sc_init_iw_hmc(dev, dev->hmc_fn_id);
    if (ret != RIMO_SUCCESS) return ret;

    UINT64 sum = 0;
    // This first total uses the counts left from before and feeds the debug line. Its one effect
    // on the result is that an overflow ends the call.
    if (!BytesNeeded(dev, obj, "%s: i[%04d] bytes_needed[x%08llX] cnt[x%04X] size[x%08llX]\n", sum))
        return RIMO_ERR_INVALID_SIZE;
    rimo_debug(dev, RIMO_DEBUG_HMC, "%s: FW initial max sd_count[%08lld] first_sd_index[%04d]\n", __func__,
               static_cast<long long>((sum >> 21) + 1), hi->first_sd_index);
    // Starting from the maxima matters for CQ, whose count is only ever lowered in the loop below.
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) obj[t].cnt = obj[t].max_cnt;
    rimo_debug(dev, RIMO_DEBUG_HMC, "%s: wkmarker var sd count %d where max sd is %d\n", __func__,
               static_cast<int>(hi->sd_table.sd_cnt), static_cast<int>(misc.max_sds));
    // Both values divide counts in the loop, so a zero has to be caught before it.
    if (misc.xf_block_size == 0 || misc.q1_block_size == 0) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: the device gave a block size of 0\n", __func__);
        return RIMO_ERR_CONFIG;
    }

    // The wanted QP count is the smaller of the request and the device's maximum.
    UINT32 qpwanted = obj[RIMO_HMC_IW_QP].max_cnt < qp_count ? obj[RIMO_HMC_IW_QP].max_cnt : qp_count;
    UINT32 mrwanted = 512;
    UINT32 pblewanted = 0x80000;
    // A round derives the counts from the wanted numbers, totals their bytes and stops once the
    // segments suffice. Otherwise it lowers the wanted numbers and tries again. With qp_count 16,
    // MR falls 512, 352, 192, 32, and PBLE_TYPE falls by 16000 a round from 524288 to 12288.
    for (;;) {
        obj[RIMO_HMC_IW_QP].cnt = qpwanted;
        // Two CQs per QP, computed in 64 bits so the doubling cannot wrap before it is compared
        // with the present count.
        const UINT64 cq = 2ull * qpwanted;
        if (cq < obj[RIMO_HMC_IW_CQ].cnt) obj[RIMO_HMC_IW_CQ].cnt = static_cast<UINT32>(cq);
        obj[RIMO_HMC_IW_SRQ].cnt = 0;
        // The QP count is rounded up to a power of two before it is scaled: 100 QPs give 128, and
        // with a multiplier of 2 that makes 256 HTE entries. The 64-bit type lets the doubling
        // pass the largest 32-bit count and so end.
        UINT64 powerof2 = 1;
        while (powerof2 < qpwanted) powerof2 <<= 1;
        obj[RIMO_HMC_IW_HTE].cnt = static_cast<UINT32>(powerof2 * misc.ht_multiplier);
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: wkmarker  powerof2round[x%04X] hteactual[x%04X]\n", __func__,
                   static_cast<UINT32>(powerof2), obj[RIMO_HMC_IW_HTE].cnt);
        obj[RIMO_HMC_IW_ARP].cnt = obj[RIMO_HMC_IW_ARP].max_cnt;
        obj[RIMO_HMC_IW_APBVT_ENTRY].cnt = 1;
        obj[RIMO_HMC_IW_MR].cnt = mrwanted;
        obj[RIMO_HMC_IW_XF].cnt = 2 * qpwanted;
        // The free-list counts follow from the entries they cover: 128 QPs give 256 XF entries,
        // and a block size of 64 then gives 4 XFFL entries. Q1 works the same way, with 4096
        // entries and 64.
        obj[RIMO_HMC_IW_XFFL].cnt = obj[RIMO_HMC_IW_XF].cnt / misc.xf_block_size;
        obj[RIMO_HMC_IW_Q1].cnt = 32 * qpwanted;
        obj[RIMO_HMC_IW_Q1FL].cnt = obj[RIMO_HMC_IW_Q1].cnt / misc.q1_block_size;
        // The buckets grow by one set for each full 512 QPs: 511 QPs get one times timer_bucket,
        // 512 get two and 1024 get three.
        obj[RIMO_HMC_IW_TIMER].cnt = misc.timer_bucket * ((qpwanted >> 9) + 1);
        obj[RIMO_HMC_IW_FSIMC].cnt = 0;
        obj[RIMO_HMC_IW_FSIAV].cnt = 0;
        obj[RIMO_HMC_IW_PBLE_TYPE].cnt = pblewanted;
        const bool fits = BytesNeeded(dev, obj, "%s: i[%04d] bytes_needed[x%08llX] cnt[x%04X] size[x%08llX]\n", sum);
        // A segment spans 2 MB, hence the shift by 21. This asks for ten more than the sd_cnt
        // formula used after the commit, so the granted counts can grow somewhat and still pass
        // that later check. A total of 100 MB needs 61 here and 51 there. An overflow counts as
        // the largest possible need.
        const UINT64 sds_needed = fits ? (sum >> 21) + 11 : ~0ull;
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: calculated sd_count[%08lld] first_sd_index[%04d]\n", __func__,
                   static_cast<long long>(sds_needed), hi->first_sd_index);
        if (fits && misc.max_sds >= sds_needed) break;
        bool reduced = false;
        if (qpwanted > qp_count) {
            qpwanted -= qp_count;
            reduced = true;
        }
        // A step is taken only while the number is larger than the step, so the subtraction cannot
        // wrap or reach zero.
        if (mrwanted > 10 * qp_count) {
            mrwanted -= 10 * qp_count;
            reduced = true;
        }
        if (pblewanted > 1000 * qp_count) {
            pblewanted -= 1000 * qp_count;
            reduced = true;
        }
        // Without this exit the loop would repeat with the same numbers for ever.
        if (!reduced) {
            // No reduction is left and the counts still need more segments than the device has.
            rimo_debug(dev, RIMO_DEBUG_HMC, "%s: no count reduction left for max sd %d\n", __func__,
                       static_cast<int>(misc.max_sds));
            return fits ? RIMO_ERR_CONFIG : RIMO_ERR_INVALID_SIZE;
        }
    }

    // The commit replaces the counts with what the device grants and fills in the bases, so the
    // byte total has to be computed again afterwards.
    ret = rimo_sc_configure_iw_fpm(dev, dev->hmc_fn_id);
    if (ret != RIMO_SUCCESS) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "configure_iw_fpm returned error_cde[x%08X]\n",
                   rimo_rd32(dev->hw, rimo_reg(dev, RIMO_CQPERRCODES)));
        return ret;
    }
    if (!BytesNeeded(dev, obj, "%s i[%04d] bytes_needed[x%08llX] cnt[x%04X] size[x%08llX]\n", sum))
        return RIMO_ERR_INVALID_SIZE;
    const UINT64 sd_cnt = (sum >> 21) + 1;
    // Counts the device granted beyond what its segments can back are refused before any segment is built.
    if (sd_cnt > misc.max_sds) return RIMO_ERR_INVALID_SIZE;
    // From here sd_cnt is the number of segments the counts need, no longer the bound from the
    // query. The add, create and delete functions check their indexes against it.
    hi->sd_table.sd_cnt = static_cast<UINT32>(sd_cnt);
    ostra_virt_mem mem{};
    ret = rimo_allocate_virt_mem(dev->hw, &mem, static_cast<UINT32>((sd_cnt + hi->first_sd_index + 1) * 64));
    if (ret != RIMO_SUCCESS) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: failed to allocate memory for sd_entry buffer\n", __func__);
        return ret;
    }
    hi->sd_table.addr = mem.va;
    hi->sd_table.sd_entry = static_cast<rimo_hmc_sd_entry *>(mem.va);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_pf_init_vfhmc(rimo_sc_dev *dev, UINT8 vf_hmc_fn_id, UINT32 *vf_cnt_array) {
    // PF functions are kept out, since their cache is set up by rimo_config_fpm_values.
    if (vf_hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID || vf_hmc_fn_id > 47) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "rimo_pf_init_vfhmc: invalid vf_hmc_fn_id  0x%x\n", vf_hmc_fn_id);
        return RIMO_ERR_INVALID_HMCFN_ID;
    }
    // This queries the VF's maxima, commits them and makes sure its segment table exists.
    const rimo_status_code ret = rimo_sc_init_iw_hmc(dev, vf_hmc_fn_id);
    if (ret != RIMO_SUCCESS) return ret;
    rimo_hmc_info *hi = rimo_vf_hmcinfo_from_fpm(dev, vf_hmc_fn_id);
    if (hi == nullptr || hi->hmc_obj == nullptr) return RIMO_ERR_BAD_PTR;
    // The counts are only stored here; rimo_sc_configure_iw_fpm is what sends them to the device.
    // A given array must have RIMO_HMC_IW_MAX elements, and without one the maxima apply.
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t)
        hi->hmc_obj[t].cnt = vf_cnt_array != nullptr ? vf_cnt_array[t] : hi->hmc_obj[t].max_cnt;
    return RIMO_SUCCESS;
}

// ---- Segments and pages -----------------------------------------------------------------------------------------

rimo_status_code rimo_add_sd_table_entry(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 sd_index,
                                         rimo_sd_entry_type type, UINT64 direct_mode_sz) {
    if (hmc_info == nullptr || hmc_info->sd_table.sd_entry == nullptr) return RIMO_ERR_BAD_PTR;
    if (sd_index >= hmc_info->sd_table.sd_cnt) return RIMO_ERR_INVALID_SD_INDEX;
    rimo_hmc_sd_entry *sd = Sd(hmc_info, sd_index);
    // An existing segment keeps its type and memory, whatever type was asked for. A new one is
    // allocated here but not marked valid: that is the caller's step once its pages are in place,
    // as in rimo_sc_create_hmc_obj.
    if (!sd->valid) {
        if (type == RIMO_SD_TYPE_PAGED) {
            rimo_hmc_pd_table &pd = sd->u.pd_table;
            // Wiping the member clears reference counts and pointers left from an earlier use of
            // the union.
            pd = {};
            rimo_status_code ret = rimo_allocate_dma_mem(hw, &pd.pd_page_addr, RIMO_HMC_PAGE_SIZE, RIMO_HMC_PAGE_SIZE);
            if (ret != RIMO_SUCCESS) return ret;
            // The segment needs two things: a DMA page with the descriptors the device reads,
            // allocated above, and this host array that tracks them. If the second allocation
            // fails, the first is given back.
            ret = rimo_allocate_virt_mem(hw, &pd.pd_entry_virt_mem, sizeof(rimo_hmc_pd_entry) * RIMO_HMC_PD_CNT_IN_SD);
            if (ret != RIMO_SUCCESS) {
                rimo_free_dma_mem(hw, &pd.pd_page_addr);
                pd.pd_page_addr = {};
                return ret;
            }
            pd.pd_entry = static_cast<rimo_hmc_pd_entry *>(pd.pd_entry_virt_mem.va);
            pd.sd_index = sd_index;
        } else if (type == RIMO_SD_TYPE_DIRECT) {
            rimo_hmc_bp &bp = sd->u.bp;
            bp = {};
            // A direct segment is one contiguous block without page descriptors.
            const rimo_status_code ret = rimo_allocate_dma_mem(hw, &bp.addr, direct_mode_sz, RIMO_HMC_PAGE_SIZE);
            if (ret != RIMO_SUCCESS) return ret;
            bp.entry_type = RIMO_SD_TYPE_DIRECT;
            bp.sd_pd_index = sd_index;
        } else {
            return RIMO_ERR_INVALID_SD_TYPE;
        }
        // The type is recorded once the memory exists, because SdPage and rimo_hmc_release_pages
        // use it to decide what there is to free.
        sd->entry_type = type;
        ++hmc_info->sd_table.ref_cnt;
    }
    // A direct segment counts its users here, once per add. A paged one counts its valid PDs
    // instead, in rimo_add_pd_table_entry.
    if (sd->entry_type == RIMO_SD_TYPE_DIRECT) ++sd->u.bp.ref_cnt;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_add_pd_table_entry(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 pd_index, ostra_dma_mem *rsrc_pg) {
    if (hmc_info == nullptr || hmc_info->sd_table.sd_entry == nullptr) return RIMO_ERR_BAD_PTR;
    // Page indexes run through the whole cache. With 512 pages of 4 KB to a 2 MB segment, page
    // 1030 is segment 2, place 6.
    const UINT32 sd_index = pd_index / RIMO_HMC_PD_CNT_IN_SD;
    if (sd_index >= hmc_info->sd_table.sd_cnt) return RIMO_ERR_INVALID_PAGE_DESC_INDEX;
    rimo_hmc_sd_entry *sd = Sd(hmc_info, sd_index);
    // A direct segment has no pages to add, so callers need not tell the two types apart.
    if (sd->entry_type != RIMO_SD_TYPE_PAGED) return RIMO_SUCCESS;
    rimo_hmc_pd_table &table = sd->u.pd_table;
    if (table.pd_entry == nullptr) {
        // The array went with the segment's last page; a segment that is still valid gets it back.
        const rimo_status_code ret =
            rimo_allocate_virt_mem(hw, &table.pd_entry_virt_mem, sizeof(rimo_hmc_pd_entry) * RIMO_HMC_PD_CNT_IN_SD);
        if (ret != RIMO_SUCCESS) return ret;
        table.pd_entry = static_cast<rimo_hmc_pd_entry *>(table.pd_entry_virt_mem.va);
    }
    const UINT32 rel = pd_index % RIMO_HMC_PD_CNT_IN_SD;
    rimo_hmc_pd_entry *pd = &table.pd_entry[rel];
    if (!pd->valid) {
        if (rsrc_pg != nullptr) {
            // A page supplied by the caller stays the caller's: the mark keeps rimo_remove_pd_bp
            // and rimo_hmc_release_pages from freeing it.
            pd->rsrc_pg = TRUE;
            pd->bp.addr = *rsrc_pg;
        } else {
            const rimo_status_code ret = rimo_allocate_dma_mem(hw, &pd->bp.addr, RIMO_HMC_PAGE_SIZE, RIMO_HMC_PAGE_SIZE);
            if (ret != RIMO_SUCCESS) return ret;
            pd->rsrc_pg = FALSE;
        }
        // The descriptor is the page's physical address with bit 0 set to mark it present, so the
        // page must be aligned for that bit to be free. Removal writes 0 in its place.
        rimo_set_64(static_cast<UINT64 *>(table.pd_page_addr.va) + rel, pd->bp.addr.pa | 1);
        pd->sd_index = sd_index;
        pd->bp.entry_type = RIMO_SD_TYPE_PAGED;
        pd->bp.sd_pd_index = pd_index;
        pd->valid = TRUE;
        ++table.ref_cnt;
        // The device is told after the descriptor is written, so that it doesn't go on with an
        // older copy. PF ids use the PF register. Other ids use their VF register, unless the
        // cache is that of the function this code runs on.
        if (hmc_info->hmc_fn_id < RIMO_HMC_FIRST_VF_FN_ID) {
            WritePdInvalidate(hw, hmc_info->hmc_fn_id, TRUE, sd_index, rel);
        } else if (hmc_info->hmc_fn_id != hw->hmc.hmc_fn_id) {
            WritePdInvalidate(hw, hmc_info->hmc_fn_id, FALSE, sd_index, rel);
        }
    }
    // Adding a page that is already valid just counts another user, and as many removals are
    // needed before it goes.
    ++pd->bp.ref_cnt;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_remove_pd_bp(rimo_hw *hw, rimo_hmc_info *hmc_info, UINT32 idx, BOOLEAN is_pf) {
    if (hmc_info == nullptr || hmc_info->sd_table.sd_entry == nullptr) return RIMO_ERR_BAD_PTR;
    const UINT32 sd_index = idx / RIMO_HMC_PD_CNT_IN_SD;
    if (sd_index >= hmc_info->sd_table.sd_cnt) return RIMO_ERR_INVALID_PAGE_DESC_INDEX;
    rimo_hmc_sd_entry *sd = Sd(hmc_info, sd_index);
    if (sd->entry_type != RIMO_SD_TYPE_PAGED) return RIMO_ERR_INVALID_SD_TYPE;
    rimo_hmc_pd_table &table = sd->u.pd_table;
    const UINT32 rel = idx % RIMO_HMC_PD_CNT_IN_SD;
    if (table.pd_entry == nullptr || !table.pd_entry[rel].valid) return RIMO_ERR_INVALID_PAGE_DESC_INDEX;
    rimo_hmc_pd_entry *pd = &table.pd_entry[rel];
    // The count is tested before it is lowered so that it cannot wrap. While other users remain,
    // the page stays and the call still succeeds.
    if (pd->bp.ref_cnt > 0) --pd->bp.ref_cnt;
    if (pd->bp.ref_cnt > 0) return RIMO_SUCCESS;
    pd->valid = FALSE;
    --table.ref_cnt;
    // The order matters: clear the descriptor, tell the device, then free the page. Freeing first
    // would leave the device with a descriptor that points at released memory.
    rimo_set_64(static_cast<UINT64 *>(table.pd_page_addr.va) + rel, 0);
    // The register takes the page's place within its segment, on removal as on addition.
    WritePdInvalidate(hw, hmc_info->hmc_fn_id, is_pf, sd_index, rel);
    // A page brought in by the caller is left alone, and its descriptor is simply forgotten.
    if (!pd->rsrc_pg) rimo_free_dma_mem(hw, &pd->bp.addr);
    *pd = {};
    // With the last page gone the host array goes too. The segment itself and its descriptor page
    // stay, because the device still points there until rimo_prep_remove_pd_page and the clearing
    // that follows.
    if (table.ref_cnt == 0) {
        rimo_free_virt_mem(hw, &table.pd_entry_virt_mem);
        table.pd_entry = nullptr;
    }
    return RIMO_SUCCESS;
}

rimo_status_code rimo_prep_remove_sd_bp(rimo_hmc_info *hmc_info, UINT32 idx) {
    rimo_hmc_sd_entry *sd = Sd(hmc_info, idx);
    // One user of a direct segment leaves. RIMO_ERR_NOT_READY means that others remain, which
    // rimo_sc_del_hmc_obj treats as a segment to keep and not as a failure.
    if (sd->u.bp.ref_cnt > 0) --sd->u.bp.ref_cnt;
    if (sd->u.bp.ref_cnt > 0) return RIMO_ERR_NOT_READY;
    // Only the bookkeeping changes here. The memory is freed in FlushDeleted, after the device has
    // let go of the segment.
    sd->valid = FALSE;
    --hmc_info->sd_table.ref_cnt;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_prep_remove_pd_page(rimo_hmc_info *hmc_info, UINT32 idx) {
    rimo_hmc_sd_entry *sd = Sd(hmc_info, idx);
    // Unlike the direct case nothing is counted down here, since rimo_remove_pd_bp lowered this
    // count as the pages went. The pages must therefore be removed first.
    if (sd->u.pd_table.ref_cnt != 0) return RIMO_ERR_NOT_READY;
    sd->valid = FALSE;
    --hmc_info->sd_table.ref_cnt;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_hmc_sd_one(rimo_sc_dev *dev, UINT8 hmc_fn_id, UINT64 pa, UINT32 sd_idx, rimo_sd_entry_type type,
                                 BOOLEAN setsd) {
    // Programs a single segment from the caller's address, without consulting the segment table.
    // When clearing, pa is ignored.
    if (dev == nullptr || dev->cqp == nullptr || dev->cqp->process_cqp_sds == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_update_sds_info info{};
    info.cnt = 1;
    info.hmc_fn_id = hmc_fn_id;
    info.entry[0].cmd = RIMO_SD_CMD(sd_idx);
    info.entry[0].data = setsd ? RIMO_SD_SET(pa, type) : RIMO_SD_CLEAR(type);
    return dev->cqp->process_cqp_sds(dev, &info);
}

rimo_status_code rimo_hmc_sd_grp(rimo_sc_dev *dev, rimo_hmc_info *hmc_info, UINT32 sd_index, UINT32 sd_cnt,
                                 BOOLEAN setsd) {
    if (dev == nullptr || hmc_info == nullptr || hmc_info->sd_table.sd_entry == nullptr) return RIMO_ERR_BAD_PTR;
    std::array<UINT16, RIMO_HMC_MAX_SD_GROUP> group{};
    UINT32 n = 0;
    // The end is computed in 64 bits so that index plus count cannot wrap, and a range reaching
    // past the table is cut short without an error.
    for (UINT64 i = sd_index; i < static_cast<UINT64>(sd_index) + sd_cnt && i < hmc_info->sd_table.sd_cnt; ++i) {
        const BOOLEAN valid = Sd(hmc_info, static_cast<UINT32>(i))->valid;
        // Setting takes the valid segments and clearing the invalid ones, so the prep functions
        // must have marked a segment before a clear will include it.
        if ((setsd && !valid) || (!setsd && valid)) continue;
        group[n++] = static_cast<UINT16>(i);
        if (n == group.size()) {
            const rimo_status_code ret = ProgramSds(dev, hmc_info, group.data(), n, setsd);
            if (ret != RIMO_SUCCESS) return ret;
            n = 0;
        }
    }
    // Whatever did not fill a group goes out last, and an empty remainder sends no command.
    return n == 0 ? RIMO_SUCCESS : ProgramSds(dev, hmc_info, group.data(), n, setsd);
}

rimo_status_code rimo_hmc_finish_add_sd_reg(rimo_sc_dev *dev, rimo_hmc_create_obj_info *info) {
    rimo_hmc_info *hi = info->hmc_info;
    const rimo_hmc_obj_info &obj = hi->hmc_obj[info->rsrc_type];
    // The object range is checked again because this function can also be called on its own,
    // outside rimo_sc_create_hmc_obj.
    if (info->start_idx >= obj.cnt) return RIMO_ERR_INVALID_HMC_OBJ_INDEX;
    if (info->count > obj.cnt - info->start_idx) return RIMO_ERR_INVALID_HMC_OBJ_COUNT;
    if (info->add_sd_cnt == 0) return RIMO_SUCCESS;
    const rimo_status_code ret = ProgramSds(dev, hi, hi->sd_indexes, info->add_sd_cnt, TRUE);
    // The list restarts after success and failure alike, which lets the create loop fill it again
    // from index 0.
    info->add_sd_cnt = 0;
    return ret;
}

rimo_status_code rimo_finish_del_sd_reg(rimo_sc_dev *dev, rimo_hmc_del_obj_info *info) {
    return FlushDeleted(dev, info);
}

// ---- Objects ------------------------------------------------------------------------------------------------------

namespace {

// Undoes what one create did to the segments it handled, last first: the PDs it added in each, and each segment
// it made valid (never programmed: the programming comes after the walk).
void UndoCreate(rimo_sc_dev *dev, rimo_hmc_info *hi, const FpmRange &range, UINT32 first_sd, UINT32 end_sd,
                UINT64 pd_end, const bool *made_valid, bool add_pds) {
    // The decrement sits in the test so the unsigned index can count down to first_sd: an end of 5
    // and a first of 3 visit 4 and 3, and equal values visit none.
    for (UINT32 j = end_sd; j-- > first_sd;) {
        rimo_hmc_sd_entry *sd = Sd(hi, j);
        if (add_pds && sd->entry_type == RIMO_SD_TYPE_PAGED) {
            // The first segment may begin in the middle, at the range's first page, while later
            // ones begin at their own first page. pd_end is the page at which the create stopped,
            // so the page that failed is not removed.
            const UINT64 from = j == first_sd ? range.first >> 12 : static_cast<UINT64>(j) * RIMO_HMC_PD_CNT_IN_SD;
            const UINT64 to = static_cast<UINT64>(j + 1) * RIMO_HMC_PD_CNT_IN_SD < pd_end
                                  ? static_cast<UINT64>(j + 1) * RIMO_HMC_PD_CNT_IN_SD
                                  : pd_end;
            // The PF register is right here because pages are added only for the device's own
            // cache, on a PF.
            for (UINT64 pd = from; pd < to; ++pd) rimo_remove_pd_bp(dev->hw, hi, static_cast<UINT32>(pd), TRUE);
        }
        // This returns the reference that the create took, also on a segment that existed before
        // and has to survive the undo.
        if (sd->entry_type == RIMO_SD_TYPE_DIRECT && sd->u.bp.ref_cnt > 0) --sd->u.bp.ref_cnt;
        if (made_valid[j - first_sd]) {
            --hi->sd_table.ref_cnt;
            ReleaseSd(dev->hw, hi, j);
            // ReleaseSd leaves the type in place. Resetting it shows rimo_hmc_release_pages that
            // nothing is left to free.
            sd->entry_type = RIMO_SD_TYPE_INVALID;
        }
    }
}

}  // namespace

rimo_status_code rimo_sc_create_hmc_obj(rimo_sc_dev *dev, rimo_hmc_create_obj_info *info) {
    if (dev == nullptr || info == nullptr || info->hmc_info == nullptr || info->hmc_info->hmc_obj == nullptr)
        return RIMO_ERR_BAD_PTR;
    if (info->rsrc_type >= RIMO_HMC_IW_MAX) return RIMO_ERR_INVALID_HMC_OBJ_INDEX;
    rimo_hmc_info *hi = info->hmc_info;
    const rimo_hmc_obj_info &obj = hi->hmc_obj[info->rsrc_type];
    if (info->start_idx >= obj.cnt) return RIMO_ERR_INVALID_HMC_OBJ_INDEX;
    // Subtracting from cnt avoids the wrap that start_idx + count could have. The check above has
    // made sure the difference is at least 1.
    if (info->count > obj.cnt - info->start_idx) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error type %u, start = %u, req cnt %u, cnt = %u\n", __func__,
                   info->rsrc_type, info->start_idx, info->count, obj.cnt);
        return RIMO_ERR_INVALID_HMC_OBJ_COUNT;
    }
    // A VF builds no segments itself. It asks the PF over the virtual channel and returns that
    // result.
    if (!dev->is_pf) return rimo_vchnl_vf_add_hmc_objs(dev, static_cast<UINT16>(info->rsrc_type), 0, info->count);
    if (info->count == 0) return RIMO_SUCCESS;
    FpmRange range;
    if (!RangeOf(obj, info->start_idx, info->count, range)) return RIMO_ERR_INVALID_SD_INDEX;
    // A range from 0x1FF000 to 0x400FFF touches segments 0, 1 and 2, so first_sd is 0 and limit_sd
    // is 3.
    const UINT64 first_sd = range.first >> 21, limit_sd = (range.last >> 21) + 1;
    if (hi->sd_table.sd_entry == nullptr || first_sd >= hi->sd_table.sd_cnt || limit_sd > hi->sd_table.sd_cnt)
        return RIMO_ERR_INVALID_SD_INDEX;
    // For a VF's cache and for PBLE this call makes just the segments and adds no pages to them.
    const bool add_pds = hi == dev->hmc_info && info->rsrc_type != RIMO_HMC_IW_PBLE;
    const UINT64 pd_end = (range.last >> 12) + 1;
    ostra_virt_mem marks{};
    // One flag per segment records which ones this call created, and so which to program on
    // success or release on failure. Segments that were valid before don't get their flag written,
    // so the marks must come zeroed from the allocator.
    rimo_status_code ret = rimo_allocate_virt_mem(dev->hw, &marks, static_cast<UINT32>(limit_sd - first_sd));
    if (ret != RIMO_SUCCESS) return ret;
    bool *made_valid = static_cast<bool *>(marks.va);
    info->add_sd_cnt = 0;
    for (UINT64 j = first_sd; j < limit_sd; ++j) {
        rimo_hmc_sd_entry *sd = Sd(hi, static_cast<UINT32>(j));
        // The state is read before the add, so that a failure can tell new segments from those
        // shared with earlier objects.
        const bool was_valid = sd->valid;
        ret = rimo_add_sd_table_entry(dev->hw, hi, static_cast<UINT32>(j), info->entry_type, RIMO_HMC_SD_SIZE);
        const bool sd_added = ret == RIMO_SUCCESS;
        // This is the value UndoCreate sees if the segment itself could not be added: its own
        // first page, so that the earlier segments are undone in full.
        UINT64 pd_reached = j * RIMO_HMC_PD_CNT_IN_SD;
        if (sd_added && add_pds && sd->entry_type == RIMO_SD_TYPE_PAGED) {
            const UINT64 from = j == first_sd ? range.first >> 12 : j * RIMO_HMC_PD_CNT_IN_SD;
            const UINT64 to = (j + 1) * RIMO_HMC_PD_CNT_IN_SD < pd_end ? (j + 1) * RIMO_HMC_PD_CNT_IN_SD : pd_end;
            for (pd_reached = from; pd_reached < to; ++pd_reached) {
                ret = rimo_add_pd_table_entry(dev->hw, hi, static_cast<UINT32>(pd_reached), nullptr);
                if (ret != RIMO_SUCCESS) break;
            }
        }
        if (ret != RIMO_SUCCESS) {
            // Nothing of this call stays: its PDs and the segments it made valid go, and the create fails.
            made_valid[j - first_sd] = sd_added && !was_valid;
            // The failing segment is included only if it was added, because its pages so far then
            // need undoing too.
            UndoCreate(dev, hi, range, static_cast<UINT32>(first_sd), static_cast<UINT32>(sd_added ? j + 1 : j),
                       pd_reached, made_valid, add_pds);
            rimo_free_virt_mem(dev->hw, &marks);
            info->add_sd_cnt = 0;
            return ret;
        }
        if (!was_valid) {
            // The segment counts as valid only after its pages are in place, and it is programmed
            // after that in the second loop.
            sd->valid = TRUE;
            made_valid[j - first_sd] = true;
        }
    }
    // Program the new segments, a group of collected indexes at a time.
    for (UINT64 j = first_sd; j < limit_sd; ++j) {
        if (!made_valid[j - first_sd]) continue;
        // The index list is one per cache and is used by create and delete alike, so the two must
        // not run at the same time on one cache.
        hi->sd_indexes[info->add_sd_cnt++] = static_cast<UINT16>(j);
        if (info->add_sd_cnt == RIMO_HMC_SD_INDEXES) {
            ret = rimo_hmc_finish_add_sd_reg(dev, info);
            if (ret != RIMO_SUCCESS) break;
        }
    }
    // This sends the last, partly filled group. After an error in the loop it is skipped and that
    // error is returned.
    if (ret == RIMO_SUCCESS) ret = rimo_hmc_finish_add_sd_reg(dev, info);
    rimo_free_virt_mem(dev->hw, &marks);
    return ret;
}

rimo_status_code rimo_sc_del_hmc_obj(rimo_sc_dev *dev, rimo_hmc_del_obj_info *info) {
    if (dev == nullptr || info == nullptr || info->hmc_info == nullptr || info->hmc_info->hmc_obj == nullptr)
        return RIMO_ERR_BAD_PTR;
    if (info->rsrc_type >= RIMO_HMC_IW_MAX) return RIMO_ERR_INVALID_HMC_OBJ_INDEX;
    rimo_hmc_info *hi = info->hmc_info;
    const rimo_hmc_obj_info &obj = hi->hmc_obj[info->rsrc_type];
    if (info->start_idx >= obj.cnt) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error start_idx[%04d]  >= [type %04d].cnt[%04d]\n", __func__,
                   info->start_idx, info->rsrc_type, obj.cnt);
        return RIMO_ERR_INVALID_HMC_OBJ_INDEX;
    }
    if (info->count > obj.cnt - info->start_idx) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error start_idx[%04d] + count %04d  >= [type %04d].cnt[%04d]\n",
                   __func__, info->start_idx, info->count, info->rsrc_type, obj.cnt);
        return RIMO_ERR_INVALID_HMC_OBJ_COUNT;
    }
    if (!dev->is_pf) {
        const rimo_status_code ret =
            rimo_vchnl_vf_del_hmc_obj(dev, static_cast<UINT16>(info->rsrc_type), 0, info->count);
        // For other types the PF's answer ends the matter. For PBLE the VF goes on, to release the
        // pages and segments in its own table.
        if (info->rsrc_type != RIMO_HMC_IW_PBLE) return ret;
    }
    if (info->count == 0) return RIMO_SUCCESS;
    FpmRange range;
    // If the range cannot be computed, the values derived from it on the next line mean nothing,
    // which is why ranged is the first thing tested below.
    const bool ranged = RangeOf(obj, info->start_idx, info->count, range);
    const UINT64 first_sd = range.first >> 21, limit_sd = (range.last >> 21) + 1;
    // The segment range is checked before the walk reads a segment.
    if (!ranged || hi->sd_table.sd_entry == nullptr || first_sd >= hi->sd_table.sd_cnt ||
        limit_sd > hi->sd_table.sd_cnt) {
        rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error invalid sd_idx\n", __func__);
        return RIMO_ERR_INVALID_SD_INDEX;
    }
    // Pages go before segments, because rimo_prep_remove_pd_page refuses a segment that still has
    // valid pages.
    for (UINT64 pd = range.first >> 12; pd <= range.last >> 12; ++pd) {
        rimo_hmc_sd_entry *sd = Sd(hi, static_cast<UINT32>(pd / RIMO_HMC_PD_CNT_IN_SD));
        // Holes are normal, for example pages that were not added, so they are skipped and not
        // reported.
        if (!sd->valid || sd->entry_type != RIMO_SD_TYPE_PAGED || sd->u.pd_table.pd_entry == nullptr ||
            !sd->u.pd_table.pd_entry[pd % RIMO_HMC_PD_CNT_IN_SD].valid)
            continue;
        const rimo_status_code ret = rimo_remove_pd_bp(dev->hw, hi, static_cast<UINT32>(pd), info->is_pf);
        if (ret != RIMO_SUCCESS) {
            rimo_debug(dev, RIMO_DEBUG_HMC, "%s: error\n", __func__);
            return ret;
        }
    }
    info->del_sd_cnt = 0;
    rimo_status_code ret = RIMO_SUCCESS;
    for (UINT64 j = first_sd; j < limit_sd; ++j) {
        rimo_hmc_sd_entry *sd = Sd(hi, static_cast<UINT32>(j));
        if (!sd->valid) continue;
        const rimo_status_code prep = sd->entry_type == RIMO_SD_TYPE_PAGED
                                          ? rimo_prep_remove_pd_page(hi, static_cast<UINT32>(j))
                                          : rimo_prep_remove_sd_bp(hi, static_cast<UINT32>(j));
        // A segment that other objects still use stays valid and programmed, and the delete as a
        // whole still succeeds. This happens when two object types meet within the same 2 MB.
        if (prep != RIMO_SUCCESS) continue;
        hi->sd_indexes[info->del_sd_cnt++] = static_cast<UINT16>(j);
        // A full list is flushed at once, which resets the count and so keeps the next index
        // within sd_indexes.
        if (info->del_sd_cnt == RIMO_HMC_SD_INDEXES) {
            ret = FlushDeleted(dev, info);
            if (ret != RIMO_SUCCESS) return ret;
        }
    }
    return rimo_finish_del_sd_reg(dev, info);
}

// Frees the memory of the whole cache without regard to reference counts and without a command to
// the device, so the device must have stopped using the segments by then. The segment table itself
// isn't freed here.
void rimo_hmc_release_pages(rimo_hw *hw, rimo_hmc_info *hmc_info) {
    if (hmc_info == nullptr || hmc_info->sd_table.sd_entry == nullptr) return;
    for (UINT32 j = 0; j < hmc_info->sd_table.sd_cnt; ++j) {
        rimo_hmc_sd_entry *sd = Sd(hmc_info, j);
        if (sd->entry_type == RIMO_SD_TYPE_PAGED && sd->u.pd_table.pd_entry != nullptr) {
            for (UINT32 rel = 0; rel < RIMO_HMC_PD_CNT_IN_SD; ++rel) {
                rimo_hmc_pd_entry &pd = sd->u.pd_table.pd_entry[rel];
                // The pages go before ReleaseSd frees the array that holds their addresses. Pages
                // supplied by a caller are skipped.
                if (pd.valid && !pd.rsrc_pg) rimo_free_dma_mem(hw, &pd.bp.addr);
                pd = {};
            }
        }
        // The type decides here, not the valid flag, so a segment that was marked invalid but kept
        // its page after a failed clear is freed as well.
        if (sd->entry_type != RIMO_SD_TYPE_INVALID) ReleaseSd(hw, hmc_info, j);
        sd->entry_type = RIMO_SD_TYPE_INVALID;
    }
    hmc_info->sd_table.ref_cnt = 0;
}
