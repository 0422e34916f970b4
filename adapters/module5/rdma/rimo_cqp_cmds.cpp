// The control commands: one builder per command, each taking the next WQE of the control queue pair, writing
// the command's qwords and the header last (operation code, valid bit = the CQP's polarity), and handing it
// to the engine when asked. A value a field cannot hold is refused before a WQE is taken, so that it never
// lands in a neighbouring field or the valid bit. Below them the queue that holds commands while the ring is
// full.
#include <array>

#include "rimo.h"
#include "rimo_internal.h"

namespace {

// A width of 64 is handled on its own because shifting a 64-bit value by 64 is undefined. Mask(5)
// gives 0x1F.
constexpr UINT64 Mask(UINT32 bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
// True when no bit of the value lies at or above the given width. Fits(31, 5) holds, while
// Fits(32, 5) fails because bit 5 survives the inverted mask 0x1F. The builders call it on the
// unshifted value, before it is moved to its place in a qword.
constexpr bool Fits(UINT64 value, UINT32 bits) { return (value & ~Mask(bits)) == 0; }

// A MAC address as the engine reads it: the first byte in bits 47-40, the sixth in bits 7-0.
UINT64 Mac(const UINT8 (&mac)[6]) {
    // Each pass shifts what has been gathered up by one byte and puts the next byte below it, so
    // 12:34:56:78:9A:BC becomes 0x123456789ABC and bits 63-48 stay zero.
    UINT64 value = 0;
    for (UINT8 byte : mac) value = value << 8 | byte;
    return value;
}

using Body = rimo_wqe_body;

// Writes the body into a taken (cleared) WQE, then the header, and posts it when asked.
void Fill(rimo_sc_cqp *cqp, UINT64 *wqe, const Body &body, UINT64 header_fields, UINT8 op, const CHAR *label,
          BOOLEAN post_sq) {
    // Zero qwords are skipped, which is correct only because the WQE arrives cleared; a slot still
    // holding an older command would keep its stale values there. The header's index is skipped
    // too, so anything a builder puts in that element of the body is dropped.
    for (UINT32 q = 0; q < 8; ++q) {
        if (q != RIMO_CQP_WQE_HEADER && body.q[q] != 0) rimo_set_64(wqe + q, body.q[q]);
    }
    // The header goes last because it carries the valid bit, and the engine must not see a valid
    // WQE whose other qwords are still being written. The polarity is read here, after the slot
    // was taken, so it is the one in force for this slot.
    rimo_set_64(wqe + RIMO_CQP_WQE_HEADER, header_fields | rimo_op_header(op, cqp->polarity));
    rimo_debug_buf(cqp->dev, RIMO_DEBUG_WQE, label, wqe, RIMO_CQP_WQE_SIZE);
    // With post_sq false the finished WQE stays in the ring unannounced, and the caller has to
    // post the queue later.
    if (post_sq) rimo_sc_cqp_post_sq(cqp);
}

// The builders' shared last step. They do their range checks first and then return its status
// directly, so a refused argument costs no ring slot.
rimo_status_code Build(rimo_sc_cqp *cqp, UINT64 scratch, const Body &body, UINT64 header_fields, UINT8 op,
                       const CHAR *label, BOOLEAN post_sq) {
    return rimo_cqp_build(cqp, scratch, body, header_fields, op, label, post_sq);
}

// Finds the control queue pair through the protection domain's device. A missing link in that
// chain gives null, which rimo_cqp_build turns into RIMO_ERR_BAD_PTR.
rimo_sc_cqp *QpCqp(const rimo_sc_qp *qp) {
    if (qp == nullptr || qp->pd == nullptr || qp->pd->dev == nullptr) return nullptr;
    return qp->pd->dev->cqp;
}

// The CQs the create command built, by device, until their destroy command: the CQs a CEQ entry may name.
struct KnownCq {
    // The device is stored beside the CQ so that a lookup for one device never returns a CQ of
    // another. A null cq marks a free slot.
    const rimo_sc_dev *dev;
    rimo_sc_cq *cq;
};
std::array<KnownCq, 64> &KnownCqs() {
    static std::array<KnownCq, 64> known{};
    return known;
}
void Remember(rimo_sc_cq *cq) {
    // The whole table is searched for the CQ before a free slot is looked for. If slot 0 had been
    // freed and the CQ sat in slot 1, a single pass would enter it a second time in slot 0.
    for (KnownCq &entry : KnownCqs())
        if (entry.cq == cq) return;
    for (KnownCq &entry : KnownCqs()) {
        if (entry.cq == nullptr) {
            entry = {cq->dev, cq};
            return;
        }
    }
}
// Clearing an entry sets its cq to null, which makes the slot available to Remember again.
void Forget(const rimo_sc_cq *cq) {
    for (KnownCq &entry : KnownCqs())
        if (entry.cq == cq) entry = {};
}

// The CQ fields of the create, modify and destroy commands: qword 0 the size, 1 the record's address halved,
// 4 the ring's address (0 when paged), 5 the shadow area, 6 the first PBLE (paged), 7 the TPH value.
Body CqBody(const rimo_sc_cq *cq, BOOLEAN with_ring, BOOLEAN with_tph) {
    Body body;
    body.q[0] = cq->cq_uk.cq_size;
    body.q[1] = reinterpret_cast<UINT64>(cq) >> 1;
    // Exactly one of qwords 4 and 6 describes the ring. With cq_pa 0x10000 and no paging, qword 4
    // is 0x10000 and qword 6 is 0; when paged with first index 40, qword 4 is 0 and qword 6 is 40.
    // The destroy command leaves qword 4 at zero in both cases.
    if (with_ring) body.q[4] = cq->virtual_map ? 0 : cq->cq_pa;
    body.q[5] = cq->shadow_area_pa;
    body.q[6] = cq->virtual_map ? cq->first_pm_pbl_idx : 0;
    if (with_tph) body.q[7] = cq->tph_val;
    return body;
}
// Header bits common to the three CQ commands: the CQ number from bit 0, the CEQ number from bit
// 24, the chunk size in bits 44-45, then single flags. Bits 43 (resize) and 46 (overflow check)
// are left clear for the callers that use them. The CEQ number is written only when it is valid,
// so a stale number in the record does not reach the engine.
UINT64 CqHeader(const rimo_sc_cq *cq) {
    return static_cast<UINT64>(cq->cq_uk.cq_id) | (cq->ceq_id_valid ? static_cast<UINT64>(cq->ceq_id) << 24 : 0) |
           static_cast<UINT64>(cq->pbl_chunk_size) << 44 | rimo_bit(cq->virtual_map, 47) |
           rimo_bit(cq->ceqe_mask, 48) | rimo_bit(cq->ceq_id_valid, 49) | rimo_bit(cq->tph_en, 60) |
           rimo_bit(cq->cq_uk.avoid_mem_cflct, 61);
}
// Guards the fields CqHeader shifts into place: the CQ number must fit 17 bits and the chunk size
// 2 bits, or they would spill into their neighbours. The CEQ number is checked only when it is
// marked valid, since otherwise it is not written.
rimo_status_code CheckCq(const rimo_sc_cq *cq) {
    if (cq == nullptr || cq->dev == nullptr) return RIMO_ERR_BAD_PTR;
    if (cq->cq_uk.cq_id > 0x1FFFF) return RIMO_ERR_INVALID_CQ_ID;
    if (cq->ceq_id_valid && cq->ceq_id > RIMO_MAX_CEQ_ID) return RIMO_ERR_INVALID_CEQ_ID;
    if (cq->pbl_chunk_size > 3) return RIMO_ERR_PARAM;
    return RIMO_SUCCESS;
}

}  // namespace

// Takes the slot and fills it. Nothing after the slot is taken can fail, so a WQE is never left
// half written in the ring. A full ring is reported as RIMO_ERR_RING_FULL with nothing changed,
// and the caller may try again.
rimo_status_code rimo_cqp_build(rimo_sc_cqp *cqp, UINT64 scratch, const rimo_wqe_body &body, UINT64 header_fields,
                                UINT8 op, const CHAR *label, BOOLEAN post_sq) {
    if (cqp == nullptr) return RIMO_ERR_BAD_PTR;
    UINT64 *wqe = rimo_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return RIMO_ERR_RING_FULL;
    Fill(cqp, wqe, body, header_fields, op, label, post_sq);
    return RIMO_SUCCESS;
}

// Turns an address into a CQ by comparing it with the known ones, and never dereferences it, so a
// stale or foreign value gives null. It expects the full address, not the halved form that CqBody
// writes into qword 1.
rimo_sc_cq *rimo_known_cq(const rimo_sc_dev *dev, UINT64 address) {
    if (dev == nullptr || address == 0) return nullptr;
    // The device's own ccq is compared directly because it is reached through the device and need
    // not be in the table.
    if (dev->ccq != nullptr && reinterpret_cast<UINT64>(dev->ccq) == address) return dev->ccq;
    for (const KnownCq &entry : KnownCqs())
        if (entry.dev == dev && entry.cq != nullptr && reinterpret_cast<UINT64>(entry.cq) == address) return entry.cq;
    return nullptr;
}

// ---- Queue pairs -------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_qp_create(rimo_sc_qp *qp, rimo_create_qp_info *info, UINT64 scratch, BOOLEAN post_sq) {
    // Queue pair number 0 is refused here, and the upper limit keeps the number within 18 bits.
    const UINT32 qp_id = qp->qp_uk.qp_id;
    if (qp_id < 1 || qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    // The state occupies bits 60-62, so a value of 8 would spill into bit 63. The type has the two
    // bits 48-49.
    if (info->next_iwarp_state > 7 || qp->qp_type > 3) return RIMO_ERR_PARAM;
    Body body;
    body.q[2] = qp->hw_host_ctx_pa;
    body.q[5] = qp->shadow_area_pa;
    const UINT64 header = qp_id | rimo_bit(info->ord_valid, 42) | rimo_bit(info->tcp_ctx_valid, 43) |
                          rimo_bit(qp->virtual_map, 45) | rimo_bit(info->cq_num_valid, 47) |
                          static_cast<UINT64>(qp->qp_type) << 48 | rimo_bit(info->static_rsrc, 53) |
                          rimo_bit(info->arp_cache_idx_valid, 59) | static_cast<UINT64>(info->next_iwarp_state) << 60;
    return Build(QpCqp(qp), scratch, body, header, RIMO_CQP_OP_CREATE_QP, "QP_CREATE WQE", post_sq);
}

rimo_status_code rimo_sc_qp_modify(rimo_sc_qp *qp, rimo_modify_qp_info *info, UINT64 scratch, BOOLEAN post_sq) {
    if (qp->qp_uk.qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    // Each limit is the width of its field: 3 bits for the state, 4 for the terminate length, 14
    // for the segment size and 2 for the type.
    if (info->next_iwarp_state > 7 || info->termlen > 0xF || info->new_mss > 0x3FFF || qp->qp_type > 3)
        return RIMO_ERR_PARAM;
    Body body;
    // The values are widened before the shift, since moving a 32-bit value by 32 or more is
    // undefined. A new_mss of 1460 (0x5B4) with a termlen of 2 gives 0x0002_05B4_0000_0000.
    body.q[1] = static_cast<UINT64>(info->new_mss) << 32 | static_cast<UINT64>(info->termlen) << 48;
    body.q[2] = qp->hw_host_ctx_pa;
    body.q[5] = qp->shadow_area_pa;
    // The two flags that hold back the FIN and the terminate message are passed on only when the
    // next state is 5. For other states they are ignored without an error.
    const bool terminating = info->next_iwarp_state == 5;
    const UINT64 header = qp->qp_uk.qp_id | rimo_bit(info->ord_valid, 42) | rimo_bit(info->tcp_ctx_valid, 43) |
                          rimo_bit(info->cached_var_valid, 44) | rimo_bit(qp->virtual_map, 45) |
                          rimo_bit(info->force_loopback, 46) | rimo_bit(info->cq_num_valid, 47) |
                          static_cast<UINT64>(qp->qp_type) << 48 | rimo_bit(info->mss_change, 52) |
                          rimo_bit(info->static_rsrc, 53) | rimo_bit(info->remove_hash_idx, 55) |
                          (terminating ? rimo_bit(info->dont_send_fin, 56) | rimo_bit(info->dont_send_term, 57) : 0) |
                          rimo_bit(info->reset_tcp_conn, 58) | rimo_bit(info->arp_cache_idx_valid, 59) |
                          static_cast<UINT64>(info->next_iwarp_state) << 60;
    return Build(QpCqp(qp), scratch, body, header, RIMO_CQP_OP_MODIFY_QP, "QP_MODIFY WQE", post_sq);
}

// Reuses the context and shadow addresses from creation, so both must still be set in the record
// when the queue pair is destroyed.
rimo_status_code rimo_sc_qp_destroy(rimo_sc_qp *qp, UINT64 scratch, BOOLEAN remove_hash_idx, BOOLEAN ignore_mw_bnd,
                                    BOOLEAN post_sq) {
    if (qp->qp_uk.qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    if (qp->qp_type > 3) return RIMO_ERR_PARAM;
    Body body;
    body.q[2] = qp->hw_host_ctx_pa;
    body.q[5] = qp->shadow_area_pa;
    const UINT64 header = qp->qp_uk.qp_id | static_cast<UINT64>(qp->qp_type) << 48 | rimo_bit(ignore_mw_bnd, 54) |
                          rimo_bit(remove_hash_idx, 55);
    return Build(QpCqp(qp), scratch, body, header, RIMO_CQP_OP_DESTROY_QP, "QP_DESTROY WQE", post_sq);
}

rimo_status_code rimo_sc_qp_flush_wqes(rimo_sc_qp *qp, rimo_qp_flush_info *info, UINT64 scratch, BOOLEAN post_sq) {
    if (qp->qp_uk.qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    if (info->ae_source > 0xF) return RIMO_ERR_PARAM;
    // Each direction is flushed at most once: a request for one whose flag is already set in the
    // record is dropped. With both requested and the send queue already flushed, the command
    // covers the receive queue alone.
    const BOOLEAN flush_sq = info->sq && !qp->flush_sq ? TRUE : FALSE;
    const BOOLEAN flush_rq = info->rq && !qp->flush_rq ? TRUE : FALSE;
    if (!flush_sq && !flush_rq) return RIMO_SUCCESS;  // nothing new to flush
    Body body;
    if (info->generate_ae) body.q[1] = info->ae_code | static_cast<UINT64>(info->ae_source) << 16;
    // The caller's completion codes share qword 2, with the receive queue in the low half and the
    // send queue in the high half, minor code below major. Major 1 and minor 2 for both queues
    // give 0x0001000200010002. A direction that is not being flushed leaves its half zero.
    if (info->userflushcode) {
        if (flush_rq) body.q[2] |= info->rq_minor_code | static_cast<UINT64>(info->rq_major_code) << 16;
        if (flush_sq) body.q[2] |= static_cast<UINT64>(info->sq_minor_code) << 32 | static_cast<UINT64>(info->sq_major_code) << 48;
    }
    const UINT64 header = qp->qp_uk.qp_id | rimo_bit(info->generate_ae, 59) | rimo_bit(info->userflushcode, 60) |
                          rimo_bit(flush_sq, 61) | rimo_bit(flush_rq, 62);
    const rimo_status_code ret = Build(QpCqp(qp), scratch, body, header, RIMO_CQP_OP_FLUSH_WQES, "QP_FLUSH WQE", post_sq);
    // The flags are set only once the WQE exists. If they were set earlier, a full ring would
    // leave the queue marked as flushed, and the retry would return success without doing
    // anything.
    if (ret == RIMO_SUCCESS) {
        if (flush_sq) qp->flush_sq = TRUE;
        if (flush_rq) qp->flush_rq = TRUE;
    }
    return ret;
}

// Works from a bare number and type and needs no queue pair record. The type may use four bits
// here, where the other queue pair commands allow two.
rimo_status_code rimo_sc_qp_upload_context(rimo_sc_dev *dev, rimo_upload_context_info *info, UINT64 scratch,
                                           BOOLEAN post_sq) {
    if (info->qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    if (info->qp_type > 0xF) return RIMO_ERR_PARAM;
    Body body;
    body.q[2] = info->buf_pa;
    const UINT64 header = info->qp_id | static_cast<UINT64>(info->qp_type) << 48 | rimo_bit(info->raw_format, 61) |
                          rimo_bit(info->freeze_qp, 62);
    return Build(dev->cqp, scratch, body, header, RIMO_CQP_OP_UPLOAD_CONTEXT, "QP_UPLOAD_CTX WQE", post_sq);
}

// Takes no posting flag: the suspend and resume commands are always posted at once.
rimo_status_code rimo_sc_suspend_qp(rimo_sc_cqp *cqp, rimo_sc_qp *qp, UINT64 scratch) {
    if (qp->qp_uk.qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    return Build(cqp, scratch, Body{}, qp->qp_uk.qp_id, RIMO_CQP_OP_SUSPEND_QP, "SUSPEND_QP WQE", TRUE);
}

rimo_status_code rimo_sc_resume_qp(rimo_sc_cqp *cqp, rimo_sc_qp *qp, UINT64 scratch) {
    if (qp->qp_uk.qp_id > 0x3FFFF) return RIMO_ERR_INVALID_QP_ID;
    Body body;
    // Resuming also hands over the queue set handle, which suspending does not need.
    body.q[2] = qp->qs_handle;
    return Build(cqp, scratch, body, qp->qp_uk.qp_id, RIMO_CQP_OP_RESUME_QP, "RESUME_QP WQE", TRUE);
}

// ---- Completion queues ---------------------------------------------------------------------------------------

rimo_status_code rimo_build_cq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq,
                                      const CHAR *label) {
    // Checking first lets the code below rely on a non-null CQ and device, and on header fields
    // that fit.
    const rimo_status_code checked = CheckCq(cq);
    if (checked != RIMO_SUCCESS) return checked;
    Body body = CqBody(cq, TRUE, TRUE);
    // The threshold is cut to 18 bits and not refused when it is larger: 0x40001 is written as 1.
    body.q[2] = cq->shadow_read_threshold & 0x3FFFF;
    const rimo_status_code ret = Build(cq->dev->cqp, scratch, body, CqHeader(cq) | rimo_bit(check_overflow, 46),
                                       RIMO_CQP_OP_CREATE_CQ, label, post_sq);
    // The record keeps the setting because rimo_sc_cq_modify writes it again from there when the
    // caller does not change it.
    if (ret == RIMO_SUCCESS) cq->check_overflow = check_overflow;
    return ret;
}

// Adds the table entry to what rimo_build_cq_create does. A caller using that function directly
// gets a CQ that rimo_known_cq does not find through the table.
rimo_status_code rimo_sc_cq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq) {
    const rimo_status_code ret = rimo_build_cq_create(cq, scratch, check_overflow, post_sq, "CQ_CREATE WQE");
    if (ret == RIMO_SUCCESS) Remember(cq);
    return ret;
}

rimo_status_code rimo_sc_cq_destroy(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN post_sq) {
    const rimo_status_code checked = CheckCq(cq);
    if (checked != RIMO_SUCCESS) return checked;
    const rimo_status_code ret = Build(cq->dev->cqp, scratch, CqBody(cq, FALSE, FALSE), CqHeader(cq),
                                       RIMO_CQP_OP_DESTROY_CQ, "CQ_DESTROY WQE", post_sq);
    // The CQ leaves the table as soon as the command is built, without waiting for the engine to
    // finish it. If the build fails the CQ stays known, and the destroy can be repeated.
    if (ret == RIMO_SUCCESS) Forget(cq);
    return ret;
}

// Changes the record and writes the command from it. It takes its WQE itself and calls Fill,
// because the record may be altered only once a slot is certain. Every check therefore stands
// before the slot is taken, and a refused or ring-full call leaves the record as it was.
rimo_status_code rimo_sc_cq_modify(rimo_sc_cq *cq, rimo_modify_cq_info *info, UINT64 scratch, BOOLEAN post_sq) {
    if (cq == nullptr || cq->dev == nullptr) return RIMO_ERR_BAD_PTR;
    if (info->ceq_valid && info->ceq_id > RIMO_MAX_CEQ_ID) return RIMO_ERR_INVALID_CEQ_ID;
    // The first index matters only for a resize to a paged ring, and must lie below the device's
    // PBLE count: with 1024 entries, 1023 is the last one accepted.
    if (info->cq_resize && info->virtual_map && info->first_pm_pbl_idx >= rimo_pble_count(cq->dev))
        return RIMO_ERR_INVALID_PBLE_INDEX;
    if (cq->cq_uk.cq_id > 0x1FFFF) return RIMO_ERR_INVALID_CQ_ID;
    if (info->cq_resize && info->pbl_chunk_size > 3) return RIMO_ERR_PARAM;
    // When the CEQ is not being changed, the header takes the number already in the record, so
    // that one has to be checked instead.
    if (!info->ceq_change && cq->ceq_id_valid && cq->ceq_id > RIMO_MAX_CEQ_ID) return RIMO_ERR_INVALID_CEQ_ID;
    rimo_sc_cqp *cqp = cq->dev->cqp;
    if (cqp == nullptr) return RIMO_ERR_BAD_PTR;
    UINT64 *wqe = rimo_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return RIMO_ERR_RING_FULL;

    // The record takes the new values, then the command is written from it.
    cq->cq_pa = info->cq_pa;
    cq->pbl_list = info->pbl_list;
    if (info->cq_resize) cq->cq_uk.cq_size = info->cq_size;
    if (info->ceq_change) {
        cq->ceq_id = info->ceq_id;
        cq->ceq_id_valid = info->ceq_valid;
    }
    if (info->cq_resize) {
        cq->virtual_map = info->virtual_map;
        // An unpaged ring gets a chunk size and first index of zero, so values left from an
        // earlier paged ring cannot reach the header or qword 6.
        cq->pbl_chunk_size = info->virtual_map ? info->pbl_chunk_size : 0;
        cq->first_pm_pbl_idx = info->virtual_map ? info->first_pm_pbl_idx : 0;
    }
    if (info->check_overflow_change) cq->check_overflow = info->check_overflow;
    Body body = CqBody(cq, TRUE, TRUE);
    body.q[2] = info->shadow_read_threshold & 0x3FFFF;
    // The overflow bit comes from the record, which holds either the value just given or the
    // earlier one. A modify that does not mention it therefore does not switch it off.
    Fill(cqp, wqe, body, CqHeader(cq) | rimo_bit(info->cq_resize, 43) | rimo_bit(cq->check_overflow, 46),
         RIMO_CQP_OP_MODIFY_CQ, "CQ_MODIFY WQE", post_sq);
    return RIMO_SUCCESS;
}

// ---- Steering tags and memory regions ------------------------------------------------------------------------------

rimo_status_code rimo_sc_alloc_stag(rimo_sc_dev *dev, rimo_allocate_stag_info *info, UINT64 scratch, BOOLEAN post_sq) {
    // Each width matches the room in the WQE: 46 bits of length stay below the protection domain
    // at bit 48, and 15 bits of domain end at bit 62.
    if (!Fits(info->access_rights, 5) || !Fits(info->pd_id, 15) || !Fits(info->chunk_size, 2) ||
        !Fits(info->total_len, 46) || !Fits(info->hmc_fcn_index, 6) || !Fits(info->stag_idx, 24))
        return RIMO_ERR_PARAM;
    Body body;
    // A length of 0x2000 in protection domain 5 gives 0x0005000000002000.
    body.q[1] = info->total_len | static_cast<UINT64>(info->pd_id) << 48;
    body.q[2] = static_cast<UINT64>(info->stag_idx) << 8;
    body.q[5] = info->hmc_fcn_index;
    // Bit 43 marks a memory region. rimo_sc_mw_alloc issues the same operation code with it clear,
    // and rimo_sc_dealloc_stag sets it from the caller's mr flag. Only the lowest bit of page_size
    // is used.
    const UINT64 header = 1ull << 43 | static_cast<UINT64>(info->chunk_size) << 44 |
                          static_cast<UINT64>(info->page_size & 1) << 46 | static_cast<UINT64>(info->access_rights) << 48 |
                          rimo_bit(info->remote_access, 53) | rimo_bit(info->use_hmc_fcn_index, 60) |
                          rimo_bit(info->use_pf_rid, 61);
    return Build(dev->cqp, scratch, body, header, RIMO_CQP_OP_ALLOC_STAG, "ALLOC_STAG WQE", post_sq);
}

// Allocates a memory window's tag with the region's operation code. The header fields are zero, so
// bit 43 is clear; that is what separates the two, and no length or access rights are given.
rimo_status_code rimo_sc_mw_alloc(rimo_sc_dev *dev, UINT64 scratch, UINT32 mw_stag_index, UINT16 pd_id,
                                  BOOLEAN post_sq) {
    if (!Fits(pd_id, 15) || !Fits(mw_stag_index, 24)) return RIMO_ERR_PARAM;
    Body body;
    body.q[1] = static_cast<UINT64>(pd_id) << 48;
    body.q[2] = static_cast<UINT64>(mw_stag_index) << 8;
    return Build(dev->cqp, scratch, body, 0, RIMO_CQP_OP_ALLOC_STAG, "MW_ALLOC WQE", post_sq);
}

rimo_status_code rimo_sc_mr_reg_non_shared(rimo_sc_dev *dev, rimo_reg_ns_stag_info *info, UINT64 scratch,
                                           BOOLEAN post_sq) {
    // A chunk size of zero means the region is described by one physical address, so the index is
    // then neither checked nor written. Otherwise it must lie below the device's PBLE count.
    if (info->chunk_size != 0 && info->first_pm_pbl_index >= rimo_pble_count(dev)) return RIMO_ERR_INVALID_PBLE_INDEX;
    if (!Fits(info->access_rights, 5) || !Fits(info->pd_id, 15) || !Fits(info->chunk_size, 2) ||
        !Fits(info->total_len, 46) || !Fits(info->hmc_fcn_index, 6) || !Fits(info->stag_idx, 24))
        return RIMO_ERR_PARAM;
    const bool va_based = info->addr_type == RIMO_ADDR_TYPE_VA_BASED;
    Body body;
    // Qword 0 is the region's virtual address for VA-based addressing, and the first-byte offset
    // otherwise. Bit 59 of the header tells the engine which of the two it holds, so they must
    // change together.
    body.q[0] = va_based ? reinterpret_cast<UINT64>(info->va) : info->fbo;
    body.q[1] = info->total_len | static_cast<UINT64>(info->pd_id) << 48;
    // The index sits above the 8-bit key, as in the tag itself: index 0x1234 with key 0x56 gives
    // 0x123456.
    body.q[2] = static_cast<UINT64>(info->stag_idx) << 8 | info->stag_key;
    body.q[4] = info->chunk_size != 0 ? 0 : info->reg_addr_pa;
    body.q[5] = info->hmc_fcn_index;
    body.q[6] = info->chunk_size != 0 ? info->first_pm_pbl_index : 0;
    // The remote access bit 53 is derived from bits 2 and 3 of the rights, so the two cannot
    // disagree. Rights of 0x5 set it (0x5 & 0xC is 4), while 0x3 leaves it clear.
    // rimo_sc_alloc_stag takes it from a separate flag instead.
    const UINT64 header = 1ull << 43 | static_cast<UINT64>(info->chunk_size) << 44 |
                          static_cast<UINT64>(info->page_size & 1) << 46 | static_cast<UINT64>(info->access_rights) << 48 |
                          rimo_bit((info->access_rights & 0xC) != 0, 53) | rimo_bit(va_based, 59) |
                          rimo_bit(info->use_hmc_fcn_index, 60) | rimo_bit(info->use_pf_rid, 61);
    return Build(dev->cqp, scratch, body, header, RIMO_CQP_OP_REG_MR, "MR_REG_NS WQE", post_sq);
}

// Registers a new tag for memory that the parent tag already covers, so it passes no length,
// physical address or PBLE index.
rimo_status_code rimo_sc_mr_reg_shared(rimo_sc_dev *dev, rimo_register_shared_stag *info, UINT64 scratch,
                                       BOOLEAN post_sq) {
    if (!Fits(info->access_rights, 5) || !Fits(info->pd_id, 15) || !Fits(info->new_stag_idx, 24) ||
        !Fits(info->parent_stag_idx, 24))
        return RIMO_ERR_PARAM;
    const bool va_based = info->addr_type == RIMO_ADDR_TYPE_VA_BASED;
    const UINT64 va = reinterpret_cast<UINT64>(info->va);
    Body body;
    // Without VA-based addressing only the offset within a 4096-byte page is kept: 0x7F001234
    // becomes 0x234.
    body.q[0] = va_based ? va : va & 0xFFF;
    body.q[1] = static_cast<UINT64>(info->pd_id) << 48;
    // The new index and key fill bits 0-31 exactly, 24 and 8 bits, and the parent's index starts
    // right above them at bit 32.
    body.q[2] = static_cast<UINT64>(info->new_stag_idx) << 8 | info->new_stag_key |
                static_cast<UINT64>(info->parent_stag_idx) << 32;
    const UINT64 header = 1ull << 43 | static_cast<UINT64>(info->access_rights) << 48 |
                          rimo_bit((info->access_rights & 0xC) != 0, 53) | rimo_bit(va_based, 59);
    return Build(dev->cqp, scratch, body, header, RIMO_CQP_OP_REG_SMR, "MR_REG_SHARED WQE", post_sq);
}

// The tag is named by its index and protection domain, without the key. The mr flag must match how
// the tag was allocated, as bit 43 tells a region from a window.
rimo_status_code rimo_sc_dealloc_stag(rimo_sc_dev *dev, rimo_dealloc_stag_info *info, UINT64 scratch, BOOLEAN post_sq) {
    if (!Fits(info->pd_id, 15) || !Fits(info->stag_idx, 24)) return RIMO_ERR_PARAM;
    Body body;
    body.q[1] = static_cast<UINT64>(info->pd_id) << 48;
    body.q[2] = static_cast<UINT64>(info->stag_idx) << 8;
    return Build(dev->cqp, scratch, body, rimo_bit(info->mr, 43), RIMO_CQP_OP_DEALLOC_STAG, "DEALLOC_STAG WQE",
                 post_sq);
}

rimo_status_code rimo_sc_query_stag(rimo_sc_dev *dev, UINT64 scratch, UINT32 stag_index, BOOLEAN post_sq) {
    if (!Fits(stag_index, 24)) return RIMO_ERR_PARAM;
    Body body;
    body.q[2] = static_cast<UINT64>(stag_index) << 8;
    return Build(dev->cqp, scratch, body, 0, RIMO_CQP_OP_QUERY_STAG, "QUERY_STAG WQE", post_sq);
}

// ---- Tables of the engine: local MAC/IP entries, ARP cache, push pages, port bit vector, quad hash ------------

rimo_status_code rimo_sc_alloc_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, UINT64 scratch, BOOLEAN post_sq) {
    return Build(cqp, scratch, Body{}, 0, RIMO_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY, "ALLOCATE_LOCAL_MAC_IPADDR WQE",
                 post_sq);
}

// The 6-bit index picks the table entry and goes in the lowest bits of the header, while the
// address travels in the body.
rimo_status_code rimo_sc_add_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, rimo_local_mac_ipaddr_entry_info *info,
                                                    UINT64 scratch, BOOLEAN post_sq) {
    if (!Fits(info->entry_idx, 6)) return RIMO_ERR_PARAM;
    Body body;
    body.q[4] = Mac(info->mac_addr);
    return Build(cqp, scratch, body, info->entry_idx, RIMO_CQP_OP_MANAGE_LOC_MAC_IP_TABLE, "ADD_LOCAL_MAC_IPADDR WQE",
                 post_sq);
}

rimo_status_code rimo_sc_del_local_mac_ipaddr_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 entry_idx,
                                                    UINT8 ignore_ref_count, BOOLEAN post_sq) {
    if (!Fits(entry_idx, 6)) return RIMO_ERR_PARAM;
    // Deleting uses the same operation code as adding, and bit 62 makes the difference. Bit 61 is
    // added for a nonzero ignore_ref_count.
    const UINT64 header = entry_idx | rimo_bit(ignore_ref_count != 0, 61) | 1ull << 62;
    return Build(cqp, scratch, Body{}, header, RIMO_CQP_OP_MANAGE_LOC_MAC_IP_TABLE, "DEL_LOCAL_MAC_IPADDR WQE",
                 post_sq);
}

// Adding, deleting and querying share one operation code and are told apart by header bits: 42 for
// an add, 44 for a query, neither for a delete. The limit of 4095 keeps the index within 12 bits,
// clear of those flags.
rimo_status_code rimo_sc_add_arp_cache_entry(rimo_sc_cqp *cqp, rimo_add_arp_cache_entry_info *info, UINT64 scratch,
                                             BOOLEAN post_sq) {
    if (info->arp_index > 4095) return RIMO_ERR_INVALID_ARP_INDEX;
    Body body;
    body.q[1] = info->reach_max;
    body.q[2] = Mac(info->mac_addr);
    const UINT64 header = info->arp_index | 1ull << 42 | rimo_bit(info->permanent, 43);
    return Build(cqp, scratch, body, header, RIMO_CQP_OP_MANAGE_ARP, "ARP_CACHE_ENTRY WQE", post_sq);
}

rimo_status_code rimo_sc_del_arp_cache_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT16 arp_index, BOOLEAN post_sq) {
    if (arp_index > 4095) return RIMO_ERR_INVALID_ARP_INDEX;
    return Build(cqp, scratch, Body{}, arp_index, RIMO_CQP_OP_MANAGE_ARP, "ARP_CACHE_DEL_ENTRY WQE", post_sq);
}

// Bit 44 is what makes this a query; without it the same header would delete the entry.
rimo_status_code rimo_sc_query_arp_cache_entry(rimo_sc_cqp *cqp, UINT64 scratch, UINT16 arp_index, BOOLEAN post_sq) {
    if (arp_index > 4095) return RIMO_ERR_INVALID_ARP_INDEX;
    return Build(cqp, scratch, Body{}, arp_index | 1ull << 44, RIMO_CQP_OP_MANAGE_ARP, "QUERY_ARP_CACHE_ENTRY WQE",
                 post_sq);
}

rimo_status_code rimo_sc_manage_push_page(rimo_sc_cqp *cqp, rimo_cqp_manage_push_page_info *info, UINT64 scratch,
                                          BOOLEAN post_sq) {
    if (!Fits(info->push_idx, 10)) return RIMO_ERR_INVALID_PUSH_PAGE_INDEX;
    Body body;
    body.q[2] = info->qs_handle;
    // Bit 62 turns the request into a release of the page; with it clear the command allocates
    // one.
    const UINT64 header = info->push_idx | rimo_bit(info->free_page != 0, 62);
    return Build(cqp, scratch, body, header, RIMO_CQP_OP_MANAGE_PUSH_PAGES, "MANAGE_PUSH_PAGES WQE", post_sq);
}

rimo_status_code rimo_sc_manage_hmc_pm_func_table(rimo_sc_cqp *cqp, UINT64 scratch, UINT8 vf_index,
                                                  BOOLEAN free_pm_fcn, BOOLEAN post_sq) {
    // The highest index accepted, 126, fits 7 bits, far below the free flag at bit 62.
    if (vf_index > 126) return RIMO_ERR_INVALID_VF_ID;
    const UINT64 header = vf_index | rimo_bit(free_pm_fcn, 62);
    return Build(cqp, scratch, Body{}, header, RIMO_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE, "MANAGE_HMC_PM_FUNC_TABLE WQE",
                 post_sq);
}

rimo_status_code rimo_sc_manage_apbvt_entry(rimo_sc_cqp *cqp, rimo_apbvt_info *info, UINT64 scratch, BOOLEAN post_sq) {
    Body body;
    body.q[2] = info->port;
    // Here bit 62 means add, the reverse of the push page, function table and local MAC commands,
    // where it frees or deletes. Take care when copying a header between them.
    return Build(cqp, scratch, body, rimo_bit(info->add, 62), RIMO_CQP_OP_MANAGE_APBVT, "MANAGE_APBVT WQE", post_sq);
}

// Builds one entry of the quad hash. An established TCP connection is matched on both ends, so its
// source port and address are written; for other entry types they are left out, though the source
// port must still be in range.
rimo_status_code rimo_sc_manage_qhash_table_entry(rimo_sc_cqp *cqp, rimo_qhash_table_info *info, UINT64 scratch,
                                                  BOOLEAN post_sq) {
    if (!Fits(info->dest_port, 16) || !Fits(info->src_port, 16) || !Fits(info->qp_num, 18) ||
        !Fits(info->vlan_id, 12) || !Fits(info->entry_type, 3) || !Fits(info->manage, 2))
        return RIMO_ERR_PARAM;
    const bool established = info->entry_type == RIMO_QHASH_TYPE_TCP_ESTABLISHED;
    Body body;
    body.q[0] = Mac(info->mac_addr);
    // Destination port 80, source port 5000 and queue pair 7 give 0x0000000713880050 for an
    // established connection, and 0x0000000700000050 for other types.
    body.q[1] = info->dest_port | (established ? static_cast<UINT64>(info->src_port) << 16 : 0) |
                static_cast<UINT64>(info->qp_num) << 32;
    // The queue set handle comes from the device, not the caller, and is cut to 10 bits. The VLAN
    // number is written only when it is marked valid, in step with header bit 59.
    body.q[2] = (cqp->dev->qs_handle & 0x3FFu) | (info->vlan_valid ? static_cast<UINT64>(info->vlan_id) << 32 : 0);
    // An address takes two qwords, the lower-numbered word of each pair in the high half; IPv4 only the first.
    auto place = [&body, ipv4 = info->ipv4_valid](const UINT32 (&ip)[4], UINT32 low_qword) {
        // For IPv6, words 0 and 1 go to the higher qword and words 2 and 3 to the lower, so the
        // destination fills qwords 7 and 6 and the source 5 and 4. For IPv4 the upper qword stays
        // zero, and header bit 60 tells the engine how to read the pair.
        if (ipv4) {
            body.q[low_qword] = ip[0];
        } else {
            body.q[low_qword + 1] = static_cast<UINT64>(ip[0]) << 32 | ip[1];
            body.q[low_qword] = static_cast<UINT64>(ip[2]) << 32 | ip[3];
        }
    };
    place(info->dest_ip, 6);
    if (established) place(info->src_ip, 4);
    const UINT64 header = static_cast<UINT64>(info->entry_type) << 42 | rimo_bit(info->vlan_valid, 59) |
                          rimo_bit(info->ipv4_valid, 60) | static_cast<UINT64>(info->manage) << 61;
    return Build(cqp, scratch, body, header, RIMO_CQP_OP_MANAGE_QUAD_HASH_TABLE_ENTRY, "MANAGE_QHASH WQE", post_sq);
}

rimo_status_code rimo_sc_cqp_nop(rimo_sc_cqp *cqp, UINT64 scratch, BOOLEAN post_sq) {
    return Build(cqp, scratch, Body{}, 0, RIMO_CQP_OP_NOP, "NOP WQE", post_sq);
}

rimo_status_code rimo_sc_commit_fpm_values_done(rimo_sc_cqp *cqp) {
    return rimo_sc_poll_for_cqp_op_done(cqp, RIMO_CQP_OP_COMMIT_FPM_VALUES, nullptr);
}
rimo_status_code rimo_sc_query_fpm_values_done(rimo_sc_cqp *cqp) {
    return rimo_sc_poll_for_cqp_op_done(cqp, RIMO_CQP_OP_QUERY_FPM_VALUES, nullptr);
}
rimo_status_code rimo_sc_manage_hmc_pm_func_table_done(rimo_sc_cqp *cqp) {
    return rimo_sc_poll_for_cqp_op_done(cqp, RIMO_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE, nullptr);
}

// ---- The command queue -----------------------------------------------------------------------------------------

rimo_status_code rimo_exec_cqp_cmd(rimo_sc_dev *dev, cqp_commands_info *pcmdinfo) {
    // Runs one stored command by handing its arguments to the matching builder. It takes no lock
    // itself: both callers below hold cqp_lock. The info structures are passed by address from
    // inside the command, so it must stay valid for the whole call.
    const UINT8 code = pcmdinfo->cqp_cmd;
    // The bound is checked before the code is used as an index into the statistics. The count goes
    // up before the command runs, so failed commands are counted too, as are codes in range that
    // the switch does not handle.
    if (code >= RIMO_CQP_CMD_CODES) return RIMO_NOT_SUPPORTED;
    ++dev->cqp_cmd_stats[code];
    const BOOLEAN post = pcmdinfo->post_sq ? TRUE : FALSE;
    auto &in = pcmdinfo->in.u;
    switch (code) {
        case OP_DELETE_LOCAL_MAC_IPADDR_ENTRY: {
            auto &a = in.del_local_mac_ipaddr_entry;
            return rimo_sc_del_local_mac_ipaddr_entry(a.cqp, a.scratch, a.entry_idx, a.ignore_ref_count, post);
        }
        case OP_CEQ_DESTROY: return rimo_sc_ceq_destroy(in.ceq_destroy.ceq, in.ceq_destroy.scratch, post);
        case OP_AEQ_DESTROY: return rimo_sc_aeq_destroy(in.aeq_destroy.aeq, in.aeq_destroy.scratch, post);
        case OP_DELETE_ARP_CACHE_ENTRY: {
            auto &a = in.del_arp_cache_entry;
            return rimo_sc_del_arp_cache_entry(a.cqp, a.scratch, a.arp_index, post);
        }
        case OP_MANAGE_APBVT_ENTRY: {
            auto &a = in.manage_apbvt_entry;
            return rimo_sc_manage_apbvt_entry(a.cqp, &a.info, a.scratch, post);
        }
        case OP_CEQ_CREATE: return rimo_sc_ceq_create(in.ceq_create.ceq, in.ceq_create.scratch, post);
        case OP_AEQ_CREATE: return rimo_sc_aeq_create(in.aeq_create.aeq, in.aeq_create.scratch, post);
        case OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY: {
            auto &a = in.alloc_local_mac_ipaddr_entry;
            return rimo_sc_alloc_local_mac_ipaddr_entry(a.cqp, a.scratch, post);
        }
        case OP_ADD_LOCAL_MAC_IPADDR_ENTRY: {
            auto &a = in.add_local_mac_ipaddr_entry;
            return rimo_sc_add_local_mac_ipaddr_entry(a.cqp, &a.info, a.scratch, post);
        }
        case OP_MANAGE_QHASH_TABLE_ENTRY: {
            auto &a = in.manage_qhash_table_entry;
            return rimo_sc_manage_qhash_table_entry(a.cqp, &a.info, a.scratch, post);
        }
        case OP_QP_MODIFY: return rimo_sc_qp_modify(in.qp_modify.qp, &in.qp_modify.info, in.qp_modify.scratch, post);
        case OP_QP_UPLOAD_CONTEXT: {
            auto &a = in.qp_upload_context;
            return rimo_sc_qp_upload_context(a.dev, &a.info, a.scratch, post);
        }
        case OP_CQ_CREATE: {
            auto &a = in.cq_create;
            return rimo_sc_cq_create(a.cq, a.scratch, a.check_overflow, post);
        }
        case OP_CQ_DESTROY: return rimo_sc_cq_destroy(in.cq_destroy.cq, in.cq_destroy.scratch, post);
        case OP_QP_CREATE: return rimo_sc_qp_create(in.qp_create.qp, &in.qp_create.info, in.qp_create.scratch, post);
        case OP_QP_DESTROY: {
            auto &a = in.qp_destroy;
            return rimo_sc_qp_destroy(a.qp, a.scratch, a.remove_hash_idx, a.ignore_mw_bnd, post);
        }
        case OP_ALLOC_STAG: return rimo_sc_alloc_stag(in.alloc_stag.dev, &in.alloc_stag.info, in.alloc_stag.scratch, post);
        case OP_MR_REG_NON_SHARED: {
            auto &a = in.mr_reg_non_shared;
            return rimo_sc_mr_reg_non_shared(a.dev, &a.info, a.scratch, post);
        }
        case OP_DEALLOC_STAG: {
            auto &a = in.dealloc_stag;
            return rimo_sc_dealloc_stag(a.dev, &a.info, a.scratch, post);
        }
        case OP_MW_ALLOC: {
            auto &a = in.mw_alloc;
            return rimo_sc_mw_alloc(a.dev, a.scratch, a.mw_stag_index, a.pd_id, post);
        }
        case OP_QP_FLUSH_WQES: {
            auto &a = in.qp_flush_wqes;
            return rimo_sc_qp_flush_wqes(a.qp, &a.info, a.scratch, post);
        }
        case OP_ADD_ARP_CACHE_ENTRY: {
            auto &a = in.add_arp_cache_entry;
            return rimo_sc_add_arp_cache_entry(a.cqp, &a.info, a.scratch, post);
        }
        case OP_MANAGE_PUSH_PAGE: {
            auto &a = in.manage_push_page;
            return rimo_sc_manage_push_page(a.cqp, &a.info, a.scratch, post);
        }
        case OP_MANAGE_HMC_PM_FUNC_TABLE: {
            auto &a = in.manage_hmc_pm;
            // This command and the ones through the operation tables below are always posted,
            // whatever the stored post_sq says.
            return rimo_sc_manage_hmc_pm_func_table(a.cqp, a.scratch, a.vf_index, a.free_pm_fcn, TRUE);
        }
        case OP_SUSPEND: {
            auto &a = in.suspend_resume;
            return rimo_sc_suspend_qp(a.cqp, a.qp, a.scratch);
        }
        case OP_RESUME: {
            auto &a = in.suspend_resume;
            return rimo_sc_resume_qp(a.cqp, a.qp, a.scratch);
        }
        case OP_MANAGE_VF_PBLE_BP: {
            auto &a = in.manage_vf_pble_bp;
            // The operation tables are optional: a device without the table, or without this entry
            // in it, gets RIMO_ERR_NOT_IMPLEMENTED, and no WQE is taken.
            if (dev->iw_vf_cqp_ops == nullptr || dev->iw_vf_cqp_ops->manage_vf_pble_bp == nullptr)
                return RIMO_ERR_NOT_IMPLEMENTED;
            return dev->iw_vf_cqp_ops->manage_vf_pble_bp(a.cqp, a.info, a.scratch, TRUE);
        }
        case OP_QUERY_FPM_VALUES: {
            auto &a = in.query_fpm_values;
            if (dev->cqp_misc_ops == nullptr || dev->cqp_misc_ops->query_fpm_values == nullptr)
                return RIMO_ERR_NOT_IMPLEMENTED;
            return dev->cqp_misc_ops->query_fpm_values(a.cqp, a.scratch, a.hmc_fn_id, &a.query_fpm_mem, TRUE, 3);
        }
        case OP_COMMIT_FPM_VALUES: {
            auto &a = in.commit_fpm_values;
            if (dev->cqp_misc_ops == nullptr || dev->cqp_misc_ops->commit_fpm_values == nullptr)
                return RIMO_ERR_NOT_IMPLEMENTED;
            return dev->cqp_misc_ops->commit_fpm_values(a.cqp, a.scratch, a.hmc_fn_id, &a.commit_fpm_mem, TRUE, 3);
        }
        case OP_UPDATE_PE_SDS: {
            auto &a = in.update_pe_sds;
            return rimo_update_pe_sds(a.dev, a.info, a.scratch);
        }
        default: return RIMO_NOT_SUPPORTED;
    }
}

// Runs a command at once or queues it. Success can mean either, and an error in a queued command
// shows up only in rimo_process_bh. The queue links the caller's own structure without copying it,
// so it must stay alive and untouched until it has run.
rimo_status_code rimo_process_cqp_cmd(rimo_sc_dev *dev, cqp_commands_info *pcmdinfo) {
    ostra_acquire_spinlock_xj(&dev->cqp_lock);
    rimo_status_code ret = RIMO_SUCCESS;
    // A command also waits when others are already queued, even if the ring has room again. If A
    // was queued on a full ring and a slot frees up before B arrives, running B directly would
    // overtake A. The lock keeps the test and the use of the slot together.
    if (rimo_ring_full(dev->cqp) || !rimo_list_is_empty(&dev->cqp_cmd_head)) {
        rimo_list_add_tail(&dev->cqp_cmd_head, &pcmdinfo->cqp_cmd_entry);
    } else {
        ret = rimo_exec_cqp_cmd(dev, pcmdinfo);
    }
    ostra_release_spinlock_xj(&dev->cqp_lock);
    return ret;
}

// Runs waiting commands in arrival order while the ring has room. An empty queue or a full ring
// gives success with nothing done.
rimo_status_code rimo_process_bh(rimo_sc_dev *dev) {
    ostra_acquire_spinlock_xj(&dev->cqp_lock);
    rimo_status_code ret = RIMO_SUCCESS;
    // The ring is tested again before each command, because the previous one may have taken the
    // last slot.
    while (!rimo_list_is_empty(&dev->cqp_cmd_head) && !rimo_ring_full(dev->cqp)) {
        // The cast from list entry to command works only while cqp_cmd_entry is the first member
        // of cqp_commands_info.
        auto *cmd = reinterpret_cast<cqp_commands_info *>(rimo_remove_head(&dev->cqp_cmd_head));
        ret = rimo_exec_cqp_cmd(dev, cmd);
        // The first failure ends the pass and is returned. The failed command has already left the
        // queue, and those behind it stay there for the next call.
        if (ret != RIMO_SUCCESS) break;
    }
    ostra_release_spinlock_xj(&dev->cqp_lock);
    return ret;
}
