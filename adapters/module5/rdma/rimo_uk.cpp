// The user-kernel side of a queue pair and a completion queue: the size rules, their set-up, taking send WQEs
// (a WQE never crosses a 128-byte block of the send queue: the slots before the block's end are padded with
// NOPs), the send, NOP and receive WQEs, and the doorbell rule. WQE bodies are written before their header, whose
// valid bit (the queue's polarity, flipped on every wrap) hands the WQE to the engine.
#include "rimo.h"
#include "rimo_internal.h"
#include "vekmemory.h"

#include <algorithm>
#include <vector>

namespace {

// Builds work requests in the send and receive rings of a queue pair and reads completions back
// from a completion queue. Set-up sizes the rings and fixes their polarity; each send verb then
// takes slots with rimo_qp_get_next_send_wqe, stores the caller's id under the first slot's index,
// fills the body and header, and may ring the doorbell. rimo_cq_poll_completion goes the other
// way: it finds the queue pair record through the handle in the entry, looks the id up by index
// and moves the ring's tail to free slots. The shared state is the head, tail and polarity of each
// ring and the list of known queue pairs, so a queue pair has to be initialised before it is
// posted to or polled.
constexpr UINT32 kSlotBytes = 32, kBlockBytes = 128, kSlotQwords = 4, kHeaderQword = 3;
constexpr UINT8 kOpNop = 0x0C;
// Seven is what fits in a 128-byte WQE: one fragment in bytes 0-15, the header and its neighbour
// in bytes 16-31, and six more of 16 bytes each from byte 32 on.
constexpr UINT32 kMaxFragments = 7;

// The running number of the padding NOPs.
UINT32 nop_signature = 0;

// The size is added before the tail is taken off so that the unsigned difference does not wrap
// when the head is behind the tail: size 8, head 1, tail 6 gives (1 + 8 - 6) % 8 = 3. The ring
// size must not be zero.
UINT32 Used(const rimo_ring &ring) { return (ring.head + ring.size - ring.tail) % ring.size; }
// One slot stays unused, because head equal to tail already means empty; a ring of 8 slots holds
// at most 7.
bool Full(const rimo_ring &ring) { return Used(ring) == ring.size - 1; }
void MoveHead(rimo_ring &ring) { ring.head = (ring.head + 1) % ring.size; }

// The index counts 32-byte slots, not WQEs, so a WQE of 64 bytes at index 8 covers slots 8 and 9.
// It is widened to 64 bits before the multiplication.
UINT64 *Slot(rimo_qp_uk *qp, UINT32 index) { return qp->sq_base + static_cast<UINT64>(index) * kSlotQwords; }

// The polarity is the bit value that means "valid" on the current pass, so on every second pass a
// valid header has this bit clear.
UINT64 Valid(UINT8 polarity) { return polarity != 0 ? RIMO_VALID_BIT : 0; }

// The header of the slot at `index` marked not valid for the polarity its next WQE will carry.
void MarkNotValid(rimo_qp_uk *qp, UINT32 index, UINT8 polarity) {
    // The whole header is overwritten, not just its valid bit, with the bit set to the opposite of
    // `polarity`. Whatever WQE an earlier pass left in the slot loses its opcode and lengths too.
    rimo_set_64(Slot(qp, index) + kHeaderQword, Valid(polarity != 0 ? 0 : 1));
}

// A fragment: address or offset, then length in bits 31-0 and tag in bits 63-32.
void Fragment(UINT64 *wqe, UINT32 byte_offset, const rimo_sge &sge) {
    rimo_set_fragment(wqe, byte_offset, const_cast<rimo_sge *>(&sge));
}

// Fragment k's byte offset in a WQE: 0 for the first, 32 + 16(k - 1) for the others.
UINT32 FragmentOffset(UINT32 k) { return k == 0 ? 0 : 32 + 16 * (k - 1); }

// The field holds the count less one in bits 40-38: 3 fragments give 2 << 38. Counts 0 and 1 both
// give 0, which is why WQEs without fragments have qwords 0 and 1 zeroed by their callers, so that
// they read as one empty fragment.
UINT64 FragmentBits(UINT32 count) { return count > 1 ? static_cast<UINT64>((count - 1) & 7) << 38 : 0; }

// The queue pair records set up here and not yet forgotten: the only ones a CQE may name.
std::vector<const rimo_qp_uk *> &KnownQps() {
    // Built on first use, so the list exists whichever code reaches it first. It holds bare
    // pointers and owns none of the records.
    static std::vector<const rimo_qp_uk *> qps;
    return qps;
}
// Compares addresses without reading through them, so a handle taken from a completion entry can
// be tested before it is followed. Zero is refused outright, which is what rimo_clean_cq relies on
// when it blanks a handle.
bool Known(UINT64 address) {
    const std::vector<const rimo_qp_uk *> &qps = KnownQps();
    return address != 0 &&
           std::find(qps.begin(), qps.end(), reinterpret_cast<const rimo_qp_uk *>(address)) != qps.end();
}

}  // namespace

// ---- Sizes ---------------------------------------------------------------------------------------------------

rimo_status_code rimo_get_wqe_shift(UINT32 depth, UINT8 fragments, UINT8 *shift) {
    // The shift turns a depth in WQEs into 32-byte slots: up to 1 fragment needs 1 slot, 2 or 3
    // need 2, and more need 4. The result is stored before the depth is checked, so it is written
    // even when the size is refused.
    if (shift == nullptr) return RIMO_ERR_BAD_PTR;
    *shift = fragments <= 1 ? 0 : fragments <= 3 ? 1 : 2;
    // A power of two from 4 up keeps the ring a whole number of 128-byte blocks, which the padding
    // depends on. The limit of 16384 slots keeps an index within the 14 bits that the doorbell
    // rule and the completion entries use: depth 8192 passes with 3 fragments, while with 4 it
    // comes to 32768 and is refused.
    if (depth < 4 || (depth & (depth - 1)) != 0 || (static_cast<UINT64>(depth) << *shift) > 16384)
        return RIMO_ERR_INVALID_SIZE;
    return RIMO_SUCCESS;
}

// Takes the smallest size that holds the fragments, the 96-byte one included, since send WQEs vary
// in length from one to the next: 4 fragments end at byte 80 and so take 96 bytes.
rimo_status_code rimo_fragcnt_to_wqesize_sq(UINT32 count, UINT8 *size) {
    if (size == nullptr) return RIMO_ERR_BAD_PTR;
    if (count >= 8) return RIMO_ERR_INVALID_FRAG_COUNT;
    *size = count <= 1 ? RIMO_WQE_SIZE_32 : count <= 3 ? RIMO_WQE_SIZE_64 : count <= 5 ? RIMO_WQE_SIZE_96 : RIMO_WQE_SIZE_128;
    return RIMO_SUCCESS;
}

// Unlike the send side there is no 96-byte step, because receive WQEs lie at a fixed stride of 1,
// 2 or 4 slots. The steps have to agree with rimo_get_wqe_shift: 4 to 7 fragments give 128 bytes
// here and a shift of 2 there.
rimo_status_code rimo_fragcnt_to_wqesize_rq(UINT32 count, UINT8 *size) {
    if (size == nullptr) return RIMO_ERR_BAD_PTR;
    if (count > 7) return RIMO_ERR_INVALID_FRAG_COUNT;
    *size = count <= 1 ? RIMO_WQE_SIZE_32 : count <= 3 ? RIMO_WQE_SIZE_64 : RIMO_WQE_SIZE_128;
    return RIMO_SUCCESS;
}

// A WQE carries its size less the 16 bytes of qword 2 and the header, hence the limits 16, 48, 80
// and 112. For example, 50 bytes of data do not fit in 64 and take 96.
rimo_status_code rimo_inline_data_size_to_wqesize(UINT32 data_size, UINT8 *wqe_size) {
    if (wqe_size == nullptr) return RIMO_ERR_BAD_PTR;
    if (data_size > 112) return RIMO_ERR_INVALID_IMM_DATA_SIZE;
    *wqe_size = data_size <= 16 ? RIMO_WQE_SIZE_32 : data_size <= 48 ? RIMO_WQE_SIZE_64
                : data_size <= 80 ? RIMO_WQE_SIZE_96 : RIMO_WQE_SIZE_128;
    return RIMO_SUCCESS;
}

// ---- Set-up ----------------------------------------------------------------------------------------------------

rimo_status_code rimo_qp_uk_init(rimo_qp_uk *qp, rimo_qp_uk_init_info *info) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // The fragment limits and both depths are checked before the first field is written, so a
    // refused call leaves the record as it was.
    if (info->max_sq_frag_cnt > kMaxFragments || info->max_rq_frag_cnt > kMaxFragments)
        return RIMO_ERR_INVALID_FRAG_COUNT;
    UINT8 sq_shift = 0, rq_shift = 0;
    rimo_status_code ret = rimo_get_wqe_shift(info->sq_size, info->max_sq_frag_cnt, &sq_shift);
    if (ret != RIMO_SUCCESS) return ret;
    ret = rimo_get_wqe_shift(info->rq_size, info->max_rq_frag_cnt, &rq_shift);
    if (ret != RIMO_SUCCESS) return ret;
    qp->signature = RIMO_SC_QP_SIGNATURE;
    qp->sq_base = info->sq;
    qp->rq_base = info->rq;
    qp->wqe_alloc_reg = info->wqe_alloc_reg;
    qp->sq_wrid_array = info->sq_wrid_array;
    qp->rq_wrid_array = info->rq_wrid_array;
    qp->shadow_area = info->shadow_area;
    qp->push_db = info->push_db;
    qp->push_wqe = info->push_wqe;
    qp->qp_id = info->qp_id;
    qp->sq_size = info->sq_size;
    qp->max_sq_frag_cnt = info->max_sq_frag_cnt;
    // The send ring counts 32-byte slots, not WQEs: a depth of 64 with 3 fragments gives 128
    // slots. The array of send ids is indexed by slot, so it needs sq_ring.size entries rather
    // than sq_size.
    qp->sq_ring = {0, 0, info->sq_size << sq_shift};
    qp->initial_ring = qp->sq_ring;
    // Slot 0 is the connection message's: the first WQE of a new queue pair goes to slot 1. Slot 0 counts as
    // written on the first pass (valid bit 1) whether or not a connection message ever goes there: after the ring's
    // first wrap the engine reads it with polarity 0, and a slot left zeroed would pass for a WQE.
    qp->sq_ring.head = 1;
    qp->sq_ring.tail = 1;
    qp->initial_ring.head = 1;
    if (qp->sq_base != nullptr) MarkNotValid(qp, 0, 0);
    // The send head starts at 1, so the first flip in rimo_qp_get_next_send_wqe comes with the
    // first wrap, and the first pass has to start out at 1 already.
    qp->swqe_polarity = 1;
    qp->swqe_polarity_deferred = 1;
    // The receive head starts at 0, where rimo_qp_get_next_recv_wqe flips the polarity, so
    // starting at 0 here makes the first pass run with 1.
    qp->rwqe_polarity = 0;
    qp->use_srq = FALSE;
    qp->rq_size = info->rq_size;
    qp->max_rq_frag_cnt = info->max_rq_frag_cnt;
    // The receive ring counts whole WQEs, unlike the send ring, so an index in it can be used with
    // rq_wrid_array directly.
    qp->rq_ring = {0, 0, info->rq_size};
    qp->rq_wqe_size = rq_shift;
    // The stride of a receive WQE in qwords: a shift of 2 gives 16 qwords, which is 128 bytes.
    qp->rq_wqe_size_multiplier = static_cast<UINT8>(4u << rq_shift);
    qp->deferred_flag = FALSE;
    qp->ops = &iw_qp_uk_ops;
    // A record initialised a second time is already listed and is not added again. The entry stays
    // until rimo_qp_uk_forget, which has to run before the record's memory is given up, or a late
    // completion could still be followed to it.
    if (!Known(reinterpret_cast<UINT64>(qp))) KnownQps().push_back(qp);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_cq_uk_init(rimo_cq_uk *cq, rimo_cq_uk_init_info *info) {
    if (cq == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    if (info->cq_size < 1 || info->cq_size > 0xFFFFF) return RIMO_ERR_INVALID_SIZE;
    cq->signature = RIMO_SC_CQ_SIGNATURE;
    cq->cq_base = info->cq_base;
    cq->cqe_alloc_reg = info->cqe_alloc_reg;
    cq->shadow_area = info->shadow_area;
    cq->cq_id = info->cq_id;
    cq->cq_size = info->cq_size;
    cq->cq_ring = {0, 0, info->cq_size};
    // Entries count as new when their top bit equals this, so a queue whose memory starts out
    // zeroed reads as empty until the engine writes its first entry.
    cq->polarity = 1;
    cq->avoid_mem_cflct = info->avoid_mem_cflct;
    cq->ops = &iw_cq_ops;
    return RIMO_SUCCESS;
}

// ---- Taking WQEs -----------------------------------------------------------------------------------------------

UINT64 *rimo_qp_get_next_send_wqe(rimo_qp_uk *qp, UINT32 *wqe_idx, UINT8 wqe_size) {
    if (qp == nullptr || wqe_idx == nullptr || qp->sq_base == nullptr || qp->sq_ring.size == 0) return nullptr;
    // Sizes are in bytes and must be whole slots up to one block; a larger WQE could not be kept
    // inside a block by any padding.
    if (wqe_size == 0 || wqe_size % kSlotBytes != 0 || wqe_size > kBlockBytes) return nullptr;
    rimo_ring &ring = qp->sq_ring;
    UINT32 index = ring.head;
    // Slot 0 opens a new pass over the ring. The callers build their header from swqe_polarity
    // after this method returns, so the flip has to be made before then.
    if (index == 0) qp->swqe_polarity = qp->swqe_polarity != 0 ? 0 : 1;
    // The left side is the byte where the WQE would end, counted from the start of its block. With
    // the head at slot 6 and a 96-byte WQE it is 2 * 32 + 96 = 160, past 128, so slots 6 and 7
    // become NOPs and the WQE starts at slot 8.
    if ((index % kSlotQwords) * kSlotBytes + wqe_size > kBlockBytes) {
        // NOPs up to the block's end, each valid for the engine to step over.
        while (ring.head % kSlotQwords != 0) {
            const UINT32 next = (ring.head + 1) % ring.size;
            // The following slot is cleared before this NOP turns valid, so the engine cannot step
            // from the NOP onto a header left by an earlier pass. When the following slot is 0 it
            // belongs to the next pass, so the opposite polarity is used for it.
            MarkNotValid(qp, next, next == 0 ? (qp->swqe_polarity != 0 ? 0 : 1) : qp->swqe_polarity);
            UINT64 *nop = Slot(qp, ring.head);
            for (UINT32 q = 0; q < kHeaderQword; ++q) rimo_set_64(nop + q, 0);
            // The signature fills the low bits of the header only to number the NOPs. The fragment
            // field stays zero, so WqeSlots counts each NOP as one slot when the flush walk passes
            // over it.
            rimo_set_64(nop + kHeaderQword, static_cast<UINT64>(nop_signature++) |
                                                static_cast<UINT64>(kOpNop) << RIMO_OPCODE_SHIFT |
                                                Valid(qp->swqe_polarity));
            if (Full(ring)) return nullptr;
            MoveHead(ring);
        }
        index = ring.head;
        // The padding may have run up to the end of the ring, in which case the WQE itself starts
        // the new pass. The NOPs before it keep the old polarity.
        if (index == 0) qp->swqe_polarity = qp->swqe_polarity != 0 ? 0 : 1;
    }
    for (UINT32 k = 0; k < wqe_size / kSlotBytes; ++k) {
        if (Full(ring)) return nullptr;
        MoveHead(ring);
    }
    // The slot after the WQE, inside the same block, is not yet a WQE for the engine.
    if (ring.head % kSlotQwords != 0) MarkNotValid(qp, ring.head, qp->swqe_polarity);
    *wqe_idx = index;
    return Slot(qp, index);
}

UINT64 *rimo_qp_get_next_recv_wqe(rimo_qp_uk *qp, UINT32 *wqe_idx) {
    if (qp == nullptr || wqe_idx == nullptr || qp->rq_base == nullptr || qp->rq_ring.size == 0) return nullptr;
    // Tested before the head or the polarity is touched, so a refused call leaves the ring as it
    // was.
    if (Full(qp->rq_ring)) return nullptr;
    const UINT32 index = qp->rq_ring.head;
    MoveHead(qp->rq_ring);
    // Only the WQE at index 0 starts a new pass, and the caller reads rwqe_polarity afterwards for
    // its header.
    if (index == 0) qp->rwqe_polarity = qp->rwqe_polarity != 0 ? 0 : 1;
    *wqe_idx = index;
    return qp->rq_base + static_cast<UINT64>(qp->rq_wqe_size_multiplier) * index;
}

void rimo_set_fragment(UINT64 *wqe, UINT32 offset, rimo_sge *sge) {
    if (wqe == nullptr || sge == nullptr) return;
    // The offset is in bytes and is turned into qwords, so it must be a multiple of 8: offset 48
    // writes qwords 6 and 7.
    rimo_set_64(wqe + offset / 8, sge->tag_off);
    rimo_set_64(wqe + offset / 8 + 1, static_cast<UINT64>(sge->len) | static_cast<UINT64>(sge->stag) << 32);
}

// ---- Send-side WQEs and the doorbell ---------------------------------------------------------------------------

void rimo_qp_post_wr(rimo_qp_uk *qp) {
    if (qp == nullptr || qp->shadow_area == nullptr) return;
    // The engine keeps its own send position in the low 14 bits of the shadow area's first qword,
    // in the same slot units as sq_ring.head.
    const UINT32 hw_tail = static_cast<UINT32>(rimo_get_64(qp->shadow_area) & 0x3FFF);
    // `from` is the head as it stood at the last doorbell, so the slots from there up to the head
    // are those not yet announced. With from 10 and head 14, a tail of 12 rings and a tail of 8
    // does not. After a wrap, with from 14 and head 2, tails of 15 and 1 both ring.
    const UINT32 head = qp->sq_ring.head, from = qp->initial_ring.head;
    // The engine stopped inside what was posted since the last doorbell: it needs another one.
    const bool posted_since = from <= head ? (hw_tail >= from && hw_tail < head) : (hw_tail >= from || hw_tail < head);
    if (hw_tail != head && posted_since && qp->wqe_alloc_reg != nullptr) VekWriteRegister32(qp->wqe_alloc_reg, qp->qp_id);
    // Moved up even when no doorbell was written: the next call judges only what is posted after
    // this point.
    qp->initial_ring.head = head;
}

rimo_status_code rimo_send(rimo_qp_uk *qp, rimo_post_sq_info *info, UINT32 stag_to_inv, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_post_send &op = info->op.send;
    // The limit given at set-up applies here, not just the general one of seven, and a list must
    // be present whenever the count is not zero.
    if (op.num_sges > qp->max_sq_frag_cnt || (op.num_sges != 0 && op.sg_list == nullptr))
        return RIMO_ERR_INVALID_FRAG_COUNT;
    UINT8 size = 0;
    rimo_status_code ret = rimo_fragcnt_to_wqesize_sq(op.num_sges, &size);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 index = 0;
    // From here on the slots are taken, so the checks that can refuse the request come before this
    // call. It may also flip the polarity, so the header has to be computed after it.
    UINT64 *wqe = rimo_qp_get_next_send_wqe(qp, &index, size);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    // The id is kept under the WQE's first slot, the index under which rimo_cq_poll_completion
    // looks it up again.
    if (qp->sq_wrid_array != nullptr) qp->sq_wrid_array[index] = info->wr_id;
    // The slot may still hold a fragment from an earlier pass, and the header cannot tell 0
    // fragments from 1, so an empty first fragment is written.
    if (op.num_sges == 0) {
        rimo_set_64(wqe, 0);
        rimo_set_64(wqe + 1, 0);
    }
    for (UINT32 k = 0; k < op.num_sges; ++k) Fragment(wqe, FragmentOffset(k), op.sg_list[k]);
    rimo_set_64(wqe + 2, 0);
    // Bits 31-0 hold the tag to invalidate, 37-32 the opcode, 40-38 the fragment count less one,
    // and 60 to 62 the fences and the signaled flag. The opcode comes from the caller and is cut
    // to 6 bits so that it cannot reach the fragment count.
    const UINT64 header = static_cast<UINT64>(stag_to_inv) | static_cast<UINT64>(info->op_type & 0x3F) << 32 |
                          FragmentBits(op.num_sges) | rimo_bit(info->read_fence, 60) |
                          rimo_bit(info->local_fence, 61) | rimo_bit(info->signaled, 62) |
                          Valid(qp->swqe_polarity);
    rimo_set_64(wqe + kHeaderQword, header);
    if (post_sq) rimo_qp_post_wr(qp);
    return RIMO_SUCCESS;
}

namespace {

// The header bits every send-side WQE but the NOP carries: fences, signaled, valid.
UINT64 Common(const rimo_qp_uk *qp, const rimo_post_sq_info *info) {
    return rimo_bit(info->read_fence, 60) | rimo_bit(info->local_fence, 61) | rimo_bit(info->signaled, 62) |
           Valid(qp->swqe_polarity);
}

// A 32-byte WQE of qwords 0-2 and the header (besides the common bits), its id stored; then the doorbell rule.
rimo_status_code Simple(rimo_qp_uk *qp, const rimo_post_sq_info *info, UINT64 q0, UINT64 q1, UINT64 q2, UINT64 header,
                        BOOLEAN post_sq) {
    // Callers have checked both pointers already. The header they pass must leave bits 40-38 and
    // bit 57 clear, since WqeSlots would otherwise count this WQE as longer than one slot when it
    // completes.
    UINT32 index = 0;
    UINT64 *wqe = rimo_qp_get_next_send_wqe(qp, &index, RIMO_WQE_SIZE_32);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (qp->sq_wrid_array != nullptr) qp->sq_wrid_array[index] = info->wr_id;
    rimo_set_64(wqe, q0);
    rimo_set_64(wqe + 1, q1);
    rimo_set_64(wqe + 2, q2);
    rimo_set_64(wqe + kHeaderQword, header | Common(qp, info));
    if (post_sq) rimo_qp_post_wr(qp);
    return RIMO_SUCCESS;
}

}  // namespace

rimo_status_code rimo_rdma_write(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_rdma_write_info &op = info->op.rdma_write;
    if (op.num_lo_sges > qp->max_sq_frag_cnt || (op.num_lo_sges != 0 && op.lo_sg_list == nullptr))
        return RIMO_ERR_INVALID_FRAG_COUNT;
    // Added up in 64 bits, so several large lengths cannot wrap round to a total that passes the
    // limit.
    UINT64 total = 0;
    for (UINT32 k = 0; k < op.num_lo_sges; ++k) total += op.lo_sg_list[k].len;
    if (total > 0x7FC00000ull) return RIMO_ERR_QP_INVALID_MSG_SIZE;
    // A write without a remote tag is refused before a WQE is taken: a taken slot left without its header
    // would stop the engine there.
    if (op.rem_addr.stag == 0) return RIMO_ERR_BAD_STAG;
    UINT8 size = 0;
    const rimo_status_code ret = rimo_fragcnt_to_wqesize_sq(op.num_lo_sges, &size);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 index = 0;
    UINT64 *wqe = rimo_qp_get_next_send_wqe(qp, &index, size);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (qp->sq_wrid_array != nullptr) qp->sq_wrid_array[index] = info->wr_id;
    if (op.num_lo_sges == 0) {
        rimo_set_64(wqe, 0);
        rimo_set_64(wqe + 1, 0);
    }
    for (UINT32 k = 0; k < op.num_lo_sges; ++k) Fragment(wqe, FragmentOffset(k), op.lo_sg_list[k]);
    rimo_set_64(wqe + 2, op.rem_addr.tag_off);
    // No opcode is put into the header because that of an RDMA write is 0, the same value
    // rimo_inline_rdma_write passes on.
    rimo_set_64(wqe + kHeaderQword, static_cast<UINT64>(op.rem_addr.stag) | FragmentBits(op.num_lo_sges) |
                                        Common(qp, info));
    if (post_sq) rimo_qp_post_wr(qp);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_rdma_read(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN inv_stag, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_rdma_read_info &op = info->op.rdma_read;
    // The two opcodes differ only in that 0x0B also invalidates the local tag once the read is
    // done. A read has a single local fragment, so it always fits in one slot.
    const UINT64 opcode = inv_stag ? 0x0B : 0x01;
    return Simple(qp, info, op.lo_addr.tag_off, static_cast<UINT64>(op.lo_addr.len) | static_cast<UINT64>(op.lo_addr.stag) << 32,
                  op.rem_addr.tag_off, static_cast<UINT64>(op.rem_addr.stag) | opcode << 32, post_sq);
}

rimo_status_code rimo_stag_local_invalidate(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // The tag goes into the upper half of qword 1, the place where a fragment carries its tag;
    // everything else in the body is zero.
    return Simple(qp, info, 0, static_cast<UINT64>(info->op.inv_local_stag.target_stag) << 32, 0, 0x0Aull << 32,
                  post_sq);
}

rimo_status_code rimo_mw_bind(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_bind_window &op = info->op.bind_window;
    // Qword 0 is the window's start address, qword 1 the region's tag in the low half and the
    // window's in the high half, and qword 2 the length. Bits 50, 51 and 53 lie where an inline
    // WQE keeps its data length, but with bit 57 clear WqeSlots does not read them as one.
    return Simple(qp, info, reinterpret_cast<UINT64>(op.va),
                  static_cast<UINT64>(op.mr_stag) | static_cast<UINT64>(op.mw_stag) << 32, op.bind_length,
                  0x08ull << 32 | rimo_bit(op.enable_reads, 50) | rimo_bit(op.enable_writes, 51) |
                      rimo_bit(op.addressing_type == RIMO_ADDR_TYPE_VA_BASED, 53),
                  post_sq);
}

void rimo_qp_ring_push_db(rimo_qp_uk *qp, UINT32 wqe_idx) {
    if (qp == nullptr || qp->push_db == nullptr) return;
    // The push doorbell takes the number of the 128-byte block, not of the slot: slot 10 is in
    // block 2. With at most 16384 slots the block number fits in the 12 bits from bit 20 up, above
    // the queue pair id.
    VekWriteRegister32(qp->push_db, (wqe_idx / 4) << 20 | qp->qp_id);
    // These WQEs have now been announced, so the next rimo_qp_post_wr must not count them as
    // waiting for the ordinary doorbell.
    qp->initial_ring.head = qp->sq_ring.head;
}

namespace {

// An inline WQE: data bytes 0-15 in bytes 0-15 of the WQE, the rest from byte 32 on; qword 2 and the header's
// bits 31-0 as the operation has them.
rimo_status_code Inline(rimo_qp_uk *qp, const rimo_post_sq_info *info, const void *data, UINT32 len, UINT64 q2,
                        UINT32 low, UINT8 op_type, BOOLEAN post_sq) {
    if (len != 0 && data == nullptr) return RIMO_ERR_BAD_PTR;
    UINT8 size = 0;
    rimo_status_code ret = rimo_inline_data_size_to_wqesize(len, &size);
    if (ret != RIMO_SUCCESS) return ret;
    UINT32 index = 0;
    UINT64 *wqe = rimo_qp_get_next_send_wqe(qp, &index, size);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (qp->sq_wrid_array != nullptr) qp->sq_wrid_array[index] = info->wr_id;
    // Assembled here, then written body first and header last (and copied whole to the push page).
    UINT64 body[kBlockBytes / 8] = {};
    const UINT8 *bytes_in = static_cast<const UINT8 *>(data);
    UINT8 *bytes = reinterpret_cast<UINT8 *>(body);
    // Bytes 16-31 belong to qword 2 and the header, so data byte 15 stays at 15 and data byte 16
    // lands at 32. The size check above caps the length at 112, which ends exactly at byte 128.
    for (UINT32 k = 0; k < len; ++k) bytes[k < 16 ? k : k + 16] = bytes_in[k];
    body[2] = q2;
    const bool push = qp->push_db != nullptr && qp->push_wqe != nullptr;
    // Bit 57 marks the WQE as inline and bits 54-48 hold the data length; WqeSlots needs both to
    // work out how many slots to free. The 7 bits are enough for the maximum of 112.
    body[kHeaderQword] = static_cast<UINT64>(low) | static_cast<UINT64>(op_type & 0x3F) << 32 |
                         static_cast<UINT64>(len & 0x7F) << 48 | rimo_bit(push, 56) | 1ull << 57 |
                         rimo_bit(info->read_fence, 60) | rimo_bit(info->local_fence, 61) |
                         rimo_bit(info->signaled, 62) | Valid(qp->swqe_polarity);
    // Runs over the WQE's full size, not just the data, so bytes past the data are written as
    // zeros instead of keeping what an earlier pass left there.
    for (UINT32 q = 0; q < size / 8u; ++q)
        if (q != kHeaderQword) rimo_set_64(wqe + q, body[q]);
    rimo_set_64(wqe + kHeaderQword, body[kHeaderQword]);
    if (push) {
        // The WQE goes to the push page as well and is announced on the push doorbell.
        UINT8 *page = reinterpret_cast<UINT8 *>(qp->push_wqe) + ((index * kSlotBytes) & 0x60);
        // Copies as far as the data reaches, counting the 16 bytes it skips: 50 bytes of data copy
        // 66, while 16 or fewer copy the first slot with its header. The copy has to be complete
        // before the push doorbell announces it. This path does not look at post_sq.
        VekUtoKMemcpy(page, body, len > 16 ? len + 16 : kSlotBytes);
        rimo_qp_ring_push_db(qp, index);
    } else if (post_sq) {
        rimo_qp_post_wr(qp);
    }
    return RIMO_SUCCESS;
}

}  // namespace

rimo_status_code rimo_inline_send(rimo_qp_uk *qp, rimo_post_sq_info *info, UINT32 stag_to_inv, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_post_inline_send &op = info->op.inline_send;
    return Inline(qp, info, op.data, op.len, 0, stag_to_inv, info->op_type, post_sq);
}

rimo_status_code rimo_inline_rdma_write(rimo_qp_uk *qp, rimo_post_sq_info *info, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const rimo_inline_rdma_write_info &op = info->op.inline_rdma_write;
    // As with the RDMA write, a write without a remote tag takes no slot.
    if (op.rem_addr.stag == 0) return RIMO_ERR_BAD_STAG;
    return Inline(qp, info, op.data, op.len, op.rem_addr.tag_off, op.rem_addr.stag, 0x00, post_sq);
}

rimo_status_code rimo_nop(rimo_qp_uk *qp, UINT64 wr_id, BOOLEAN signaled, BOOLEAN post_sq) {
    if (qp == nullptr) return RIMO_ERR_BAD_PTR;
    UINT32 index = 0;
    UINT64 *wqe = rimo_qp_get_next_send_wqe(qp, &index, RIMO_WQE_SIZE_32);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (qp->sq_wrid_array != nullptr) qp->sq_wrid_array[index] = wr_id;
    // The slot may hold an old WQE, so its body is cleared before the header turns valid.
    for (UINT32 q = 0; q < kHeaderQword; ++q) rimo_set_64(wqe + q, 0);
    rimo_set_64(wqe + kHeaderQword, static_cast<UINT64>(kOpNop) << 32 | rimo_bit(signaled, 62) | Valid(qp->swqe_polarity));
    if (post_sq) rimo_qp_post_wr(qp);
    return RIMO_SUCCESS;
}

// ---- Receive WQEs ----------------------------------------------------------------------------------------------

rimo_status_code rimo_post_receive(rimo_qp_uk *qp, rimo_post_rq_info *info) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    if (info->num_sges > qp->max_rq_frag_cnt || (info->num_sges != 0 && info->sg_list == nullptr))
        return RIMO_ERR_INVALID_FRAG_COUNT;
    UINT32 index = 0;
    // This may flip rwqe_polarity, so the header below must be built after it.
    UINT64 *wqe = rimo_qp_get_next_recv_wqe(qp, &index);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (qp->rq_wrid_array != nullptr) qp->rq_wrid_array[index] = info->wr_id;
    if (info->num_sges == 0) {
        rimo_set_64(wqe, 0);
        rimo_set_64(wqe + 1, 0);
    }
    rimo_set_64(wqe + 2, 0);
    for (UINT32 k = 0; k < info->num_sges; ++k) Fragment(wqe, FragmentOffset(k), info->sg_list[k]);
    // Written last, since its valid bit is what offers the buffers to the engine. No doorbell is
    // written for receives.
    rimo_set_64(wqe + kHeaderQword, FragmentBits(info->num_sges) | Valid(qp->rwqe_polarity));
    return RIMO_SUCCESS;
}

// The verbs of a queue pair.
const iw_qp_uk_ops_t iw_qp_uk_ops = {
    rimo_qp_post_wr,
    rimo_qp_ring_push_db,
    rimo_rdma_write,
    rimo_rdma_read,
    rimo_send,
    rimo_inline_rdma_write,
    rimo_inline_send,
    rimo_stag_local_invalidate,
    rimo_mw_bind,
    rimo_post_receive,
    rimo_nop,
};

// ---- Completions -----------------------------------------------------------------------------------------------

void rimo_qp_uk_forget(const rimo_qp_uk *qp) {
    // Does nothing for a record that is not listed. Entries still waiting in a completion queue
    // for a forgotten record are answered with RIMO_ERR_BAD_IWARP_CQE and passed over.
    std::vector<const rimo_qp_uk *> &qps = KnownQps();
    qps.erase(std::remove(qps.begin(), qps.end(), qp), qps.end());
}

namespace {

// CQE qword 3.
constexpr UINT32 kCqeIndexShift = 32;
// Fourteen bits at 45-32, counted in 32-byte slots for both kinds of queue.
constexpr UINT64 kCqeIndexMask = 0x3FFFull << kCqeIndexShift;
constexpr UINT32 kPushDropped = 51, kSrq = 52, kStagInvalid = 53, kSolicited = 54, kError = 55, kSendQueue = 62;
constexpr UINT8 kOpReceive = 7;

bool GoodCq(const rimo_cq_uk *cq) {
    return cq != nullptr && cq->signature == RIMO_SC_CQ_SIGNATURE && cq->cq_base != nullptr && cq->cq_ring.size != 0;
}

// Qword `q` of the CQE at `index`: entries of 32 bytes, or 64 with avoid_mem_cflct.
UINT64 *CqeQword(const rimo_cq_uk *cq, UINT32 index, UINT32 q) {
    // The index is scaled in qwords: with 64-byte entries, qword 3 of entry 2 is at 2 * 8 + 3 =
    // 19.
    return reinterpret_cast<UINT64 *>(cq->cq_base) + static_cast<UINT64>(index) * (cq->avoid_mem_cflct ? 8 : 4) + q;
}

// The slots a send WQE takes, read from its header: an inline WQE by its data length, any other by its fragment
// count.
UINT32 WqeSlots(UINT64 header) {
    // Stays in force when the helper below refuses the value, as it does for an inline length
    // above 112 or a fragment field of 7, which stands for 8. The answer is therefore at least one
    // slot, and a walk built on it keeps moving.
    UINT8 size = RIMO_WQE_SIZE_32;
    if ((header >> 57 & 1) != 0) {
        rimo_inline_data_size_to_wqesize(static_cast<UINT32>(header >> 48 & 0x7F), &size);
    } else {
        rimo_fragcnt_to_wqesize_sq(static_cast<UINT32>(header >> 38 & 7) + 1, &size);
    }
    return size / kSlotBytes;
}

}  // namespace

rimo_status_code rimo_cq_poll_completion(rimo_cq_uk *cq, rimo_cq_poll_info *info, BOOLEAN post_cq) {
    if (!GoodCq(cq) || info == nullptr) return RIMO_ERR_BAD_PTR;
    const UINT32 head = cq->cq_ring.head;
    UINT64 *cqe = CqeQword(cq, head, 0);
    const UINT64 word3 = rimo_get_64(cqe + 3);
    // An entry whose top bit does not match the polarity is left over from the previous pass or
    // was never written, so nothing else in it may be used.
    if ((word3 >> 63) != cq->polarity) return RIMO_ERR_QUEUE_EMPTY;

    // Read only after the valid bit has matched, because before that these words may still belong
    // to the previous pass.
    const UINT64 word0 = rimo_get_64(cqe), word2 = rimo_get_64(cqe + 2);
    *info = rimo_cq_poll_info{};
    info->error = (word3 >> kError & 1) != 0 ? TRUE : FALSE;
    info->push_dropped = (word3 >> kPushDropped & 1) != 0 ? TRUE : FALSE;
    if (info->error) {
        info->comp_status = RIMO_COMPL_STATUS_FLUSHED;
        // For a failed entry the low bits of qword 3 hold the error, major in bits 23-16 and minor
        // in bits 7-0: 0x00020005 gives major 2, minor 5.
        info->major_err = static_cast<UINT16>(word3 >> 16 & 0xFF);
        info->minor_err = static_cast<UINT16>(word3 & 0xFF);
    } else {
        info->comp_status = RIMO_COMPL_STATUS_SUCCESS;
    }
    info->tcp_seq_num = static_cast<UINT32>(word0 >> 32 & 0xFF);
    info->qp_id = static_cast<UINT32>(word2 >> 32 & 0x3FFFF);
    info->solicited_event = (word3 >> kSolicited & 1) != 0 ? TRUE : FALSE;
    info->is_srq = (word3 >> kSrq & 1) != 0 ? TRUE : FALSE;

    rimo_status_code ret = RIMO_SUCCESS;
    const UINT64 handle = rimo_get_64(cqe + 1);
    const UINT32 wqe_index = static_cast<UINT32>((word3 & kCqeIndexMask) >> kCqeIndexShift);
    // Only a queue pair record set up here, of the QP the entry names, is followed; no SRQ is ever created, so an
    // SRQ entry names nothing that may be followed either.
    rimo_qp_uk *qp = nullptr;
    // The address is looked up before it is followed. The id comparison below then catches a
    // record that was set up again as a different queue pair after the entry was written.
    if (!info->is_srq && Known(handle)) qp = reinterpret_cast<rimo_qp_uk *>(handle);
    if (qp == nullptr || qp->signature != RIMO_SC_QP_SIGNATURE || qp->qp_id != info->qp_id) {
        // The entry is refused but not kept: control runs on to the head move below, so one bad
        // entry does not block those behind it.
        ret = RIMO_ERR_BAD_IWARP_CQE;
    } else if ((word3 >> kSendQueue & 1) != 0) {
        info->qp_handle = qp;
        rimo_ring &ring = qp->sq_ring;
        if (qp->sq_base == nullptr || ring.size == 0 || wqe_index >= ring.size || ring.tail >= ring.size) {
            ret = RIMO_ERR_BAD_IWARP_CQE;
        } else if (info->error) {
            // Flushed: report the first WQE at the tail that is not a padding NOP; at most one ring is walked.
            UINT32 walked = 0, at = ring.tail;
            UINT8 op = kOpNop;
            // Each turn moves the tail past one WQE. With tail 6, head 11 and NOPs in slots 6 and
            // 7, the third turn finds a 3-fragment WQE at 8, reports it and leaves the tail at 10.
            while (op == kOpNop && walked < ring.size && ring.tail != ring.head) {
                at = ring.tail;
                const UINT64 header = rimo_get_64(Slot(qp, at) + kHeaderQword);
                op = static_cast<UINT8>((header & RIMO_OPCODE_MASK) >> RIMO_OPCODE_SHIFT);
                const UINT32 slots = WqeSlots(header);
                ring.tail = (ring.tail + slots) % ring.size;
                walked += slots;
            }
            info->op_type = op;
            if (qp->sq_wrid_array != nullptr) info->wr_id = qp->sq_wrid_array[at];
        } else {
            if (qp->sq_wrid_array != nullptr) info->wr_id = qp->sq_wrid_array[wqe_index];
            info->op_type = static_cast<UINT8>(word3 >> 56 & 0x3F);
            // The tail jumps past the WQE the entry names, wherever it stood before, so earlier
            // WQEs that asked for no completion are freed with it. In a ring of 16 slots, index 14
            // with 2 slots gives tail 0.
            ring.tail = (wqe_index + WqeSlots(rimo_get_64(Slot(qp, wqe_index) + kHeaderQword))) % ring.size;
        }
    } else {
        info->qp_handle = qp;
        rimo_ring &ring = qp->rq_ring;
        // A flushed entry takes the oldest posted receive instead of the index it carries.
        // Otherwise the index, in 32-byte slots, is turned into a WQE number: 12 with a multiplier
        // of 16 gives 12 * 4 / 16 = 3. A multiplier of 0 yields the ring size, which the next
        // check refuses.
        const UINT32 index = info->error ? ring.tail
                             : qp->rq_wqe_size_multiplier == 0 ? ring.size
                                                               : wqe_index * 4 / qp->rq_wqe_size_multiplier;
        if (ring.size == 0 || index >= ring.size) {
            ret = RIMO_ERR_BAD_IWARP_CQE;
        } else {
            if (qp->rq_wrid_array != nullptr) info->wr_id = qp->rq_wrid_array[index];
            info->op_type = kOpReceive;
            info->stag_invalid_set = (word3 >> kStagInvalid & 1) != 0 ? TRUE : FALSE;
            // The low half of qword 2 is a tag only when the flag is set; without it inv_stag
            // stays at the zero it was cleared to.
            if (info->stag_invalid_set) info->inv_stag = static_cast<UINT32>(word2);
            info->bytes_xfered = static_cast<UINT32>(word0);
            ring.tail = (index + 1) % ring.size;
        }
    }

    if (ret == RIMO_SUCCESS && info->error) {
        // More flushed WQEs behind this one: the entry stays and names the next, so the next poll reports it.
        const rimo_ring &ring = (word3 >> kSendQueue & 1) != 0 ? qp->sq_ring : qp->rq_ring;
        if (ring.tail != ring.head) {
            // Only the index is replaced, so the valid and error bits stay and the next poll
            // accepts the same entry again. Returning here leaves the completion head where it is,
            // so one flushed entry yields one completion for each WQE still in the ring.
            rimo_set_64(cqe + 3, (word3 & ~kCqeIndexMask) | static_cast<UINT64>(ring.tail) << kCqeIndexShift);
            return RIMO_SUCCESS;
        }
    }

    // The head follows what has been polled, the tail what has been given back. With post_cq false
    // the tail waits for rimo_cq_post_entries, and a caller that never gives entries back ends up
    // with RIMO_ERR_RING_FULL.
    if (!Full(cq->cq_ring)) {
        MoveHead(cq->cq_ring);
    } else if (ret == RIMO_SUCCESS) {
        ret = RIMO_ERR_RING_FULL;
    }
    if (cq->cq_ring.head == 0) cq->polarity = cq->polarity != 0 ? 0 : 1;
    if (post_cq) {
        cq->cq_ring.tail = (cq->cq_ring.tail + 1) % cq->cq_ring.size;
        // Publishes the new head in the first qword of the shadow area, so that the engine learns
        // which entries are free again.
        if (cq->shadow_area != nullptr) rimo_set_64(cq->shadow_area, cq->cq_ring.head);
    }
    return ret;
}

rimo_status_code rimo_cq_request_notification(rimo_cq_uk *cq, rimo_completion_notify cq_notify) {
    if (cq == nullptr || cq->signature != RIMO_SC_CQ_SIGNATURE || cq->cq_ring.size == 0 || cq->shadow_area == nullptr)
        return RIMO_ERR_BAD_PTR;
    // Arm word: bits 13-0 kept, 14 the type (1: any completion), 15 armed, 17-16 the arm sequence, one more each time.
    const UINT64 old = rimo_get_64(cq->shadow_area + 4);
    // Two bits, so 3 is followed by 0. For example, an old word of 0x38005 armed for any
    // completion becomes 0xC005: the low bits 5 kept, bits 14 and 15 set, sequence 0.
    const UINT64 sequence = ((old >> 16) + 1) & 3;
    rimo_set_64(cq->shadow_area + 4, (old & 0x3FFF) | rimo_bit(cq_notify == IW_CQ_COMPL_EVENT, 14) | 1ull << 15 |
                                         sequence << 16);
    // The register is written after the arm word, since it is what sends the engine to look at
    // that word.
    if (cq->cqe_alloc_reg != nullptr) VekWriteRegister32(cq->cqe_alloc_reg, cq->cq_id);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_cq_post_entries(rimo_cq_uk *cq, UINT8 count) {
    if (cq == nullptr || cq->signature != RIMO_SC_CQ_SIGNATURE || cq->cq_ring.size == 0 || cq->shadow_area == nullptr)
        return RIMO_ERR_BAD_PTR;
    // Gives back entries polled earlier with post_cq false; the caller keeps the count to those.
    // In a queue of 16, tail 14 and count 4 give tail 2.
    cq->cq_ring.tail = (cq->cq_ring.tail + count) % cq->cq_ring.size;
    rimo_set_64(cq->shadow_area, cq->cq_ring.head);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_clean_cq(void *queue, rimo_cq_uk *cq) {
    if (!GoodCq(cq)) return RIMO_ERR_BAD_PTR;
    // The valid entries from the head on, at most one ring of them: those of the queue no longer name it.
    UINT32 index = cq->cq_ring.head;
    // A local copy, because the scan may pass the end of the queue while the real head and
    // polarity must stay as they are for the next poll.
    UINT8 polarity = cq->polarity;
    for (UINT32 seen = 0; seen < cq->cq_ring.size; ++seen) {
        if ((rimo_get_64(CqeQword(cq, index, 3)) >> 63) != polarity) break;
        // The entry stays in place with its handle zeroed. When its turn comes the poll refuses it
        // without touching the queue pair, which may be gone by then. `queue` must be the same
        // address the engine puts into the entries.
        if (rimo_get_64(CqeQword(cq, index, 1)) == reinterpret_cast<UINT64>(queue)) rimo_set_64(CqeQword(cq, index, 1), 0);
        index = (index + 1) % cq->cq_ring.size;
        // Entries beyond the wrap were written on the engine's next pass and carry the opposite
        // valid bit.
        if (index == 0) polarity = polarity != 0 ? 0 : 1;
    }
    return RIMO_SUCCESS;
}

// The verbs of a completion queue.
const iw_cq_ops_t iw_cq_ops = {
    rimo_cq_request_notification,
    rimo_cq_poll_completion,
    rimo_cq_post_entries,
    rimo_clean_cq,
};

// ---- Privileged set-up -------------------------------------------------------------------------------------------

namespace {

// A doorbell of the register space: NULL when the register space is not mapped or the doorbell lies past what is.
UINT32 *Doorbell(const rimo_sc_dev *dev, rimo_reg_pair reg) {
    if (dev == nullptr || dev->hw == nullptr || dev->hw->hw_addr == nullptr) return nullptr;
    const UINT32 offset = rimo_reg(dev, reg);
    // The sum is made in 64 bits so that an offset near the top of the 32-bit range cannot wrap,
    // and it covers all 4 bytes of the register. A null result is passed on to set-up, and the
    // doorbell methods then skip the write.
    if (static_cast<UINT64>(offset) + 4 > dev->hw->hw_len) return nullptr;
    return reinterpret_cast<UINT32 *>(dev->hw->hw_addr + offset);
}

}  // namespace

rimo_status_code rimo_sc_qp_init(rimo_sc_qp *qp, rimo_qp_init_info *info) {
    if (qp == nullptr || info == nullptr || info->pd == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_sc_dev *dev = info->pd->dev;
    qp->dev = dev;
    qp->sq_pa = info->sq_pa;
    qp->rq_pa = info->rq_pa;
    qp->hw_host_ctx_pa = info->host_ctx_pa;
    qp->q2_pa = info->q2_pa;
    qp->shadow_area_pa = info->shadow_area_pa;
    qp->q2_buf = info->q2;
    qp->pd = info->pd;
    qp->hw_host_ctx = info->host_ctx;
    info->qp_uk_init_info.wqe_alloc_reg = Doorbell(dev, RIMO_WQE_ALLOC);
    // Success puts the record on the list of known queue pairs, so each failure after this point
    // has to take it off again.
    rimo_status_code ret = rimo_qp_uk_init(&qp->qp_uk, &info->qp_uk_init_info);
    if (ret != RIMO_SUCCESS) return ret;
    qp->virtual_map = info->virtual_map;
    if (info->virtual_map) {
        // With a virtual map, sq_pa and rq_pa hold indexes of page-list entries rather than
        // addresses, so they are checked against the number of entries.
        const UINT32 pbles = rimo_pble_count(dev);
        if (info->sq_pa >= pbles || info->rq_pa >= pbles) {
            rimo_qp_uk_forget(&qp->qp_uk);
            return RIMO_ERR_INVALID_PBLE_INDEX;
        }
    }
    qp->llp_stream_handle = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));
    // Type 0 counts as not given and becomes 1.
    qp->qp_type = info->type != 0 ? info->type : 1;
    qp->hw_sq_size = rimo_get_encoded_wqe_size(qp->qp_uk.sq_ring.size, FALSE);
    rimo_debug(dev, RIMO_DEBUG_QP, "%s: hw_sq_size[%04d] sq_ring.size[%04d]\n", __func__, qp->hw_sq_size,
               qp->qp_uk.sq_ring.size);
    UINT8 wqe_size = 0;
    ret = rimo_fragcnt_to_wqesize_rq(qp->qp_uk.max_rq_frag_cnt, &wqe_size);
    if (ret != RIMO_SUCCESS) {
        rimo_qp_uk_forget(&qp->qp_uk);
        return ret;
    }
    // The hardware size is encoded from the number of 32-byte units, not from the depth: 128
    // receives of 128 bytes make 128 * 4 = 512. The send ring above is already counted in such
    // units.
    qp->hw_rq_size = rimo_get_encoded_wqe_size(qp->qp_uk.rq_size * (wqe_size / 32u), FALSE);
    rimo_debug(dev, RIMO_DEBUG_QP, "%s: hw_rq_size[%04d] qp_uk.rq_size[%04d] wqe_size[%04d]\n", __func__,
               qp->hw_rq_size, qp->qp_uk.rq_size, wqe_size);
    qp->sq_tph_val = info->sq_tph_val;
    qp->rq_tph_val = info->rq_tph_val;
    qp->sq_tph_en = info->sq_tph_en;
    qp->rq_tph_en = info->rq_tph_en;
    qp->rcv_tph_en = info->rcv_tph_en;
    qp->xmit_tph_en = info->xmit_tph_en;
    qp->qs_handle = dev == nullptr ? 0 : dev->qs_handle;
    qp->exception_lan_queue = dev == nullptr ? 0 : dev->exception_lan_queue;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_cq_init(rimo_sc_cq *cq, rimo_cq_init_info *info) {
    if (cq == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // Checked before anything is written. The index only has a meaning with a virtual map, so
    // without one it is stored unchecked.
    if (info->virtual_map && info->first_pm_pbl_idx >= rimo_pble_count(info->dev)) return RIMO_ERR_INVALID_PBLE_INDEX;
    cq->cq_pa = info->cq_base_pa;
    cq->dev = info->dev;
    cq->ceq_id = info->ceq_id;
    // Replaces whatever the caller had put there; the doorbell comes from the device's register
    // space.
    info->cq_uk_init_info.cqe_alloc_reg = Doorbell(info->dev, RIMO_CQ_ARM);
    const rimo_status_code ret = rimo_cq_uk_init(&cq->cq_uk, &info->cq_uk_init_info);
    if (ret != RIMO_SUCCESS) return ret;
    cq->virtual_map = info->virtual_map;
    cq->pbl_chunk_size = info->pbl_chunk_size;
    cq->ceqe_mask = info->ceqe_mask;
    cq->cq_type = info->type != 0 ? info->type : 1;
    cq->shadow_area_pa = info->shadow_area_pa;
    cq->shadow_read_threshold = info->shadow_read_threshold;
    cq->ceq_id_valid = info->ceq_id_valid;
    cq->tph_en = info->tph_en;
    cq->tph_val = info->tph_val;
    cq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    cq->pbl_list = nullptr;
    return RIMO_SUCCESS;
}

// ---- WQEs of the privileged layer ----------------------------------------------------------------------------

rimo_status_code rimo_sc_mr_fast_register(rimo_sc_qp *qp, rimo_fast_reg_stag_info *info, BOOLEAN post_sq) {
    if (qp == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    // A value its field cannot hold would land in the neighbouring field: refused before a slot is taken.
    if (info->stag_idx > 0xFFFFFF || info->chunk_size > 3 || info->page_size > 3 || info->access_rights > 0x1F ||
        info->first_pm_pbl_index > 0xFFFFFFF)
        return RIMO_ERR_PARAM;
    rimo_qp_uk *uk = &qp->qp_uk;
    UINT32 index = 0;
    UINT64 *wqe = rimo_qp_get_next_send_wqe(uk, &index, RIMO_WQE_SIZE_32);
    if (wqe == nullptr) return RIMO_ERR_QP_TOOMANY_WRS_POSTED;
    if (uk->sq_wrid_array != nullptr) uk->sq_wrid_array[index] = info->wr_id;
    rimo_debug(qp->dev, RIMO_DEBUG_QP, "%s: wr_id[%llxh] wqe_idx[%04d] location[%p]\n", __func__,
               static_cast<unsigned long long>(info->wr_id), index, static_cast<void *>(wqe));
    const bool va_based = info->addr_type == RIMO_ADDR_TYPE_VA_BASED;
    const UINT64 pbl = info->first_pm_pbl_index;
    rimo_set_64(wqe, va_based ? reinterpret_cast<UINT64>(info->va) : info->fbo);
    // The region's address gives up its low 12 bits, so it has to be 4 KB aligned, and the upper
    // 12 bits of the page-list index go there. The lower 16 go to the top of qword 2: index
    // 0x1234567 splits into 0x123 here and 0x4567 there.
    rimo_set_64(wqe + 1, (info->reg_addr_pa & ~0xFFFull) | (pbl >> 16 & 0xFFF));
    rimo_set_64(wqe + 2, (info->total_len & 0xFFFFFFFFFFFFull) | (pbl & 0xFFFF) << 48);
    // The key fills bits 7-0 and the tag index bits 31-8, so together they form the 32-bit tag.
    // Bits 40-38 and 57 stay clear, so the WQE counts as one slot when it completes.
    const UINT64 header = static_cast<UINT64>(info->stag_key) | static_cast<UINT64>(info->stag_idx) << 8 |
                          static_cast<UINT64>(0x09) << 32 | static_cast<UINT64>(info->chunk_size) << 44 |
                          static_cast<UINT64>(info->page_size) << 46 | static_cast<UINT64>(info->access_rights) << 48 |
                          rimo_bit(va_based, 53) | rimo_bit(info->read_fence, 60) | rimo_bit(info->local_fence, 61) |
                          rimo_bit(info->signaled, 62) | Valid(uk->swqe_polarity);
    rimo_set_64(wqe + kHeaderQword, header);
    if (post_sq) rimo_qp_post_wr(uk);
    return RIMO_SUCCESS;
}

namespace {

// A WQE at slot 0 of the send queue, which no work request takes: body first, then the header with the valid bit.
void SlotZero(rimo_sc_qp *qp, UINT64 q0, UINT64 q1, UINT64 header) {
    // Has to run before the send ring first wraps, since from then on rimo_qp_get_next_send_wqe
    // hands slot 0 out as well. No id is stored and no doorbell is written here.
    if (qp == nullptr || qp->qp_uk.sq_base == nullptr) return;
    UINT64 *wqe = qp->qp_uk.sq_base;
    rimo_set_64(wqe, q0);
    rimo_set_64(wqe + 1, q1);
    rimo_set_64(wqe + 2, 0);
    rimo_set_64(wqe + kHeaderQword, header | Valid(qp->qp_uk.swqe_polarity));
}

constexpr UINT64 kLsmmBits = 1ull << 58 | 1ull << 59;

}  // namespace

void rimo_sc_send_lsmm(rimo_sc_qp *qp, void *lsmm_buf, UINT32 size, UINT32 stag) {
    // Qword 1 is laid out like a fragment, with the length in the low half and the tag in the high
    // half.
    SlotZero(qp, reinterpret_cast<UINT64>(lsmm_buf), static_cast<UINT64>(size) | static_cast<UINT64>(stag) << 32,
             static_cast<UINT64>(0x03) << 32 | kLsmmBits);
}

void rimo_sc_send_lsmm_nostag(rimo_sc_qp *qp, void *lsmm_buf, UINT32 size) {
    // As above but with the tag half of qword 1 left zero.
    SlotZero(qp, reinterpret_cast<UINT64>(lsmm_buf), size, static_cast<UINT64>(0x03) << 32 | kLsmmBits);
}

void rimo_sc_send_rtt(rimo_sc_qp *qp, BOOLEAN read) {
    if (read) {
        // A read of length 0 in the layout of rimo_rdma_read, with fixed tags: 0xABCD for the
        // local side and 0x1234 for the remote side. As no data moves, the addresses stay zero.
        SlotZero(qp, 0, 0xABCDull << 32, static_cast<UINT64>(0x01) << 32 | 0x1234);
    } else {
        // An all-zero header apart from the valid bit is opcode 0, an RDMA write, here with a
        // length of 0.
        SlotZero(qp, 0, 0, 0);
    }
}
