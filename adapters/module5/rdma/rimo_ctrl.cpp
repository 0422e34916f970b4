// The RDMA device: its set-up, the control queue pair (CQP) through which every privileged command reaches the
// engine, the CQP's completion queue (CCQ), the completion event queues and the asynchronous event queue.
#include "rimo.h"
#include "rimo_internal.h"

namespace {

// At 10 us apart, 100001 tries add up to about one second of delay, and register reads come on
// top, so a caller can be held that long before it sees RIMO_ERR_TIMEOUT.
constexpr UINT32 kPollTries = 100001;  // CQP create, destroy and op-done waits, 10 us apart
constexpr UINT32 kPollDelayUs = 10;

// A ring index one step on.
UINT32 Next(UINT32 index, UINT32 size) { return (index + 1) % size; }

// Finds one 64-bit word of a ring entry whose size is known only at run time. The product is
// widened to 64 bits so that a large index cannot overflow it. With 64-byte entries, index 3 and
// qword 1 lead to byte 192 + 8 = 200. The index is not checked here, so callers keep it inside the
// ring.
UINT64 *Qword(void *base, UINT32 entry_bytes, UINT32 index, UINT32 qword) {
    return reinterpret_cast<UINT64 *>(static_cast<UINT8 *>(base) + static_cast<UINT64>(entry_bytes) * index) + qword;
}

}  // namespace

// A device without its HMC object table counts as having no PBLEs. The queue init functions refuse
// a paged queue whose first index is not below this count, so with 0 they refuse every paged
// queue.
UINT32 rimo_pble_count(const rimo_sc_dev *dev) {
    if (dev == nullptr || dev->hmc_info == nullptr || dev->hmc_info->hmc_obj == nullptr) return 0;
    return dev->hmc_info->hmc_obj[RIMO_HMC_IW_PBLE].cnt;
}

// The choice rests on is_pf, so no register may be picked through this helper before
// rimo_device_init has copied that flag.
UINT32 rimo_reg(const rimo_sc_dev *dev, rimo_reg_pair reg) { return dev->is_pf ? reg.pf : reg.vf; }

// One slot stays unused, since head equal to tail has to mean empty. With size 8, head 2 and tail
// 3, (8 + 2 - 3) % 8 = 7, which is size - 1, so the ring is full with 7 entries. Adding size first
// keeps the unsigned subtraction from wrapping, and a ring of size 0 is reported as not full
// without reaching the modulo.
BOOLEAN rimo_ring_is_full(const rimo_ring &ring) {
    return ring.size != 0 && (ring.size + ring.head - ring.tail) % ring.size == ring.size - 1 ? TRUE : FALSE;
}

// ---- Device ----------------------------------------------------------------------------------------------------

rimo_status_code rimo_device_init_uk(rimo_dev_uk *dev) {
    // The completion and event paths compare this stamp before they follow a device pointer, so a
    // device that skipped this step has its entries turned away.
    dev->signature = RIMO_SC_DEV_SIGNATURE;
    dev->ops_uk = &iw_device_uk_ops;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_device_init(rimo_sc_dev *dev, rimo_device_init_info *info) {
    if (dev == nullptr || info == nullptr || info->hw == nullptr) return RIMO_ERR_PARAM;
    ostra_init_spinlock_xj(&dev->cqp_lock);
    rimo_list_init_head(&dev->cqp_cmd_head);
    rimo_device_init_uk(&dev->dev_uk);
    dev->debug_mask = info->debug_mask;
    rimo_status_code ret = rimo_device_init_pestat(&dev->dev_pestat);
    if (ret != RIMO_SUCCESS) {
        rimo_debug(dev, RIMO_DEBUG_INIT, "%s: rimo_device_init_pestat failed\n", __func__);
        return ret;
    }
    // This is the final value for a PF. A VF starts with it too, but replaces it below once the PF
    // has told it its HMC function.
    dev->hmc_fn_id = info->hmc_fn_id;
    dev->qs_handle = info->qs_handle;
    dev->exception_lan_queue = info->exception_lan_queue;
    dev->is_pf = info->is_pf;
    dev->fpm_query_buf_pa = info->fpm_query_buf_pa;
    dev->fpm_query_buf = info->fpm_query_buf;
    dev->fpm_commit_buf_pa = info->fpm_commit_buf_pa;
    dev->fpm_commit_buf = info->fpm_commit_buf;
    dev->hw = info->hw;
    dev->hw->hw_addr = static_cast<UINT8 *>(info->bar0);
    // A null BAR is accepted and gets length 0, so the length never describes a mapping that does
    // not exist.
    dev->hw->hw_len = info->bar0 == nullptr ? 0 : info->bar0_len;
    if (dev->is_pf) {
        dev->dev_pestat.ops->iw_hw_stat_init(&dev->dev_pestat, dev->hmc_fn_id, dev->hw, TRUE);
        ostra_init_spinlock_xj(&dev->dev_pestat.stats_lock);
        const UINT32 check = rimo_rd32(dev->hw, RIMO_PE_DB_CHECK);
        const UINT32 bits = (check & RIMO_PE_DB_CHECK_MASK) >> RIMO_PE_DB_CHECK_SHIFT;
        // Only the values 1 and 2 of this field let a PF go on. Any other value ends set-up here,
        // before the doorbell address and the operation tables are filled in, so the device is not
        // usable after this error.
        if (bits != 1 && bits != 2) {
            rimo_debug(dev, RIMO_DEBUG_INIT, "%s: PE doorbell is not enabled in CSR val 0x%x\n", __func__, check);
            return RIMO_ERR_PE_DOORBELL_NOT_ENABLED;
        }
        // Adding the offset to a null base would give a pointer that is not null but leads
        // nowhere, so null is kept as null.
        dev->db_addr = dev->hw->hw_addr == nullptr ? nullptr : dev->hw->hw_addr + RIMO_PF_DB_OFFSET;
    } else {
        dev->db_addr = dev->hw->hw_addr == nullptr ? nullptr : dev->hw->hw_addr + RIMO_VF_DB_OFFSET;
    }
    dev->cqp_ops = &iw_cqp_ops;
    dev->ccq_ops = &iw_ccq_ops;
    dev->ceq_ops = &iw_ceq_ops;
    dev->aeq_ops = &iw_aeq_ops;
    dev->cqp_misc_ops = &iw_cqp_misc_ops;
    dev->iw_pd_ops = &iw_pd_ops;
    dev->iw_priv_qp_ops = &iw_priv_qp_ops;
    dev->iw_priv_cq_ops = &iw_priv_cq_ops;
    dev->mr_ops = &iw_mr_ops;
    dev->hmc_ops = &iw_hmc_ops;
    // Set before the VF branch below starts its exchanges with the PF over this channel.
    dev->vchnl_if.vchnl_send = info->vchnl_send;
    if (dev->is_pf) {
        dev->vchnl_if.vchnl_recv = rimo_vchnl_recv_pf;
    } else {
        dev->vchnl_if.vchnl_recv = rimo_vchnl_recv_vf;
        UINT32 version = 0;
        ret = rimo_vchnl_vf_get_ver(dev, &version);
        rimo_debug(dev, RIMO_DEBUG_INIT, "%s: Get Channel version rc = 0x%0x, version is %u\n", __func__,
                   static_cast<UINT32>(ret), version);
        // The function number is asked for only once the version request has succeeded. If either
        // request fails, hmc_fn_id keeps the value from info and the error becomes the result of
        // the whole function, although the operation tables are set by then.
        if (ret == RIMO_SUCCESS) {
            UINT16 hmc_fcn = 0;
            ret = rimo_vchnl_vf_get_hmc_fcn(dev, &hmc_fcn);
            rimo_debug(dev, RIMO_DEBUG_INIT, "%s Get HMC function rc = 0x%0x, hmc fcn is %u\n", __func__,
                       static_cast<UINT32>(ret), hmc_fcn);
            if (ret == RIMO_SUCCESS) dev->hmc_fn_id = static_cast<UINT8>(hmc_fcn);
        }
    }
    dev->iw_vf_cqp_ops = &iw_vf_cqp_ops;
    return ret;
}

void rimo_sc_pd_init(rimo_sc_dev *dev, rimo_sc_pd *pd, UINT16 pd_id) {
    pd->signature = RIMO_SC_PD_SIGNATURE;
    pd->size = RIMO_SC_PD_SIZE;
    pd->pd_id = pd_id;
    pd->dev = dev;
}

// For powers of two from 8 up, this is the base-2 logarithm less 2, plus 1 for a CQP queue. With
// cqpsq set, 4 gives 1, 8 gives 2, 16 gives 3 and 2048 gives 10. Sizes up to 7 return the starting
// value. Other sizes are rounded down without notice: 12 encodes the same as 8.
UINT8 rimo_get_encoded_wqe_size(UINT32 wqsize, BOOLEAN cqpsq) {
    UINT8 encoded = cqpsq ? 1 : 0;
    if (wqsize <= 7) return encoded;
    wqsize >>= 3;
    for (;;) {
        ++encoded;
        if (wqsize <= 1) break;
        wqsize >>= 1;
    }
    return encoded;
}

// ---- Control queue pair ----------------------------------------------------------------------------------------

rimo_status_code rimo_sc_cqp_init(rimo_sc_cqp *cqp, rimo_cqp_init_info *info) {
    const UINT32 size = info->sq_size;
    // The size must be a power of two because the encoding below would round anything else down,
    // and the engine would be told a different size from the one the ring uses. For 6, 6 & 5 = 4
    // is not zero, so it is refused.
    if (size < 4 || size > 2048 || (size & (size - 1)) != 0) return RIMO_ERR_INVALID_SIZE;
    cqp->size = RIMO_SC_CQP_SIZE;
    cqp->sq_size = size;
    cqp->hw_sq_size = rimo_get_encoded_wqe_size(size, TRUE);
    cqp->sq_base = info->sq;
    cqp->host_ctx = info->host_ctx;
    cqp->sq_pa = info->sq_pa;
    cqp->host_ctx_pa = info->host_ctx_pa;
    cqp->dev = info->dev;
    cqp->struct_ver = info->struct_ver;
    // Indexed by the same slot number as the send queue, so it must hold at least sq_size entries.
    cqp->scratch_array = info->scratch_array;
    // The polarity flips whenever slot 0 is handed out, the first time included. Starting at 0
    // therefore makes the first lap run with polarity 1, the second with 0, and so on.
    cqp->polarity = 0;
    cqp->en_datacenter_tcp = info->en_datacenter_tcp;
    cqp->enabled_vf_count = info->enabled_vf_count;
    cqp->hmc_profile = info->hmc_profile;
    cqp->signature = RIMO_SC_QP_SIGNATURE;
    // The device keeps one CQP. Queue commands are built on it, and completions that name another
    // one are refused, so this init must come before any queue is created or destroyed.
    info->dev->cqp = cqp;
    cqp->sq_ring = {0, 0, size};
    rimo_debug(cqp->dev, RIMO_DEBUG_WQE,
               "%s: sq_size[%04d] hw_sq_size[%04d] sq_base[%p] sq_pa[%llxh] cqp[%p] polarity[x%04X]\n", __func__,
               cqp->sq_size, cqp->hw_sq_size, static_cast<void *>(cqp->sq_base),
               static_cast<unsigned long long>(cqp->sq_pa), static_cast<void *>(cqp), cqp->polarity);
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_cqp_create(rimo_sc_cqp *cqp, BOOLEAN disable_pfpdus, UINT16 *maj_err, UINT16 *min_err) {
    rimo_sc_dev *dev = cqp->dev;
    rimo_status_code ret = rimo_allocate_dma_mem(dev->hw, &cqp->sdbuf, 128, 256);
    if (ret != RIMO_SUCCESS) return ret;

    // The context must be complete before its address is written to the registers below, since the
    // engine may read it from then on. In this word a queue of 2048 entries has the encoded size
    // 10, which appears as 0xA00 in bits 11-8.
    rimo_set_64(cqp->host_ctx + 0, (disable_pfpdus ? 1ull : 0ull) << 1 | static_cast<UINT64>(cqp->hw_sq_size & 0xF) << 8 |
                                       static_cast<UINT64>(cqp->struct_ver) << 24);
    rimo_set_64(cqp->host_ctx + 1, cqp->sq_pa);
    rimo_set_64(cqp->host_ctx + 2, static_cast<UINT64>(cqp->hmc_profile & 0x7) |
                                       static_cast<UINT64>(cqp->enabled_vf_count & 0x3F) << 32);
    // The CQP's own address is the engine's handle for it. rimo_sc_ccq_get_cqe_info expects the
    // same value in qword 1 of each completion, so the object must not move while the queue is in
    // use.
    rimo_set_64(cqp->host_ctx + 3, reinterpret_cast<UINT64>(cqp));
    for (UINT32 q = 4; q < 8; ++q) rimo_set_64(cqp->host_ctx + q, 0);

    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_HIGH), static_cast<UINT32>(cqp->host_ctx_pa >> 32));
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_LOW), static_cast<UINT32>(cqp->host_ctx_pa));
    for (UINT32 tries = 0; tries < kPollTries; ++tries) {
        VekDelayMicroseconds(kPollDelayUs);
        if (rimo_rd32(dev->hw, rimo_reg(dev, RIMO_CQPSTATUS)) != 0) {
            // No CCQ is in use at this point, so segment updates have to be confirmed through the
            // registers. rimo_sc_ccq_create switches to the other routine.
            cqp->process_cqp_sds = rimo_update_sds_noccq;
            return RIMO_SUCCESS;
        }
    }
    // The engine never started: take the context address back before its memory can be reused, so that a
    // late start cannot read a freed or reused page.
    const UINT32 codes = rimo_rd32(dev->hw, rimo_reg(dev, RIMO_CQPERRCODES));
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_HIGH), 0);
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_LOW), 0);
    rimo_free_dma_mem(dev->hw, &cqp->sdbuf);
    // One register holds both codes, the major one in the upper half: 0x00020005 gives major 2 and
    // minor 5. Both outputs are optional and are written only on a timeout, not when the DMA
    // allocation fails.
    if (maj_err != nullptr) *maj_err = static_cast<UINT16>(codes >> 16);
    if (min_err != nullptr) *min_err = static_cast<UINT16>(codes);
    return RIMO_ERR_TIMEOUT;
}

// Undoes the start by writing a context address of zero, then waits for the status register to
// read 0, the opposite of the condition that rimo_sc_cqp_create waits for.
rimo_status_code rimo_sc_cqp_destroy(rimo_sc_cqp *cqp) {
    rimo_sc_dev *dev = cqp->dev;
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_HIGH), 0);
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQPSQ_CTX_LOW), 0);
    rimo_status_code ret = RIMO_ERR_TIMEOUT;
    for (UINT32 tries = 0; tries < kPollTries; ++tries) {
        VekDelayMicroseconds(kPollDelayUs);
        if (rimo_rd32(dev->hw, rimo_reg(dev, RIMO_CQPSTATUS)) == 0) {
            ret = RIMO_SUCCESS;
            break;
        }
    }
    rimo_free_dma_mem(dev->hw, &cqp->sdbuf);
    return ret;
}

BOOLEAN rimo_ring_full(rimo_sc_cqp *cqp) { return rimo_ring_is_full(cqp->sq_ring); }

// Reserves the slot at head and returns it cleared, or null when the ring is full. The engine
// learns of it only when rimo_sc_cqp_post_sq writes the new head, so the caller must have filled
// the WQE by then. A reserved slot is not given back here, even if the caller drops it.
UINT64 *rimo_sc_cqp_get_next_send_wqe(rimo_sc_cqp *cqp, UINT64 scratch) {
    if (rimo_ring_full(cqp)) {
        rimo_debug(cqp->dev, RIMO_DEBUG_WQE, "%s: ring is full head %x tail %x size %x\n", __func__,
                   cqp->sq_ring.head, cqp->sq_ring.tail, cqp->sq_ring.size);
        return nullptr;
    }
    const UINT32 index = cqp->sq_ring.head;
    cqp->sq_ring.head = Next(index, cqp->sq_ring.size);
    // Flipped before the WQE is filled, so that slot 0 already belongs to the new lap.
    if (index == 0) cqp->polarity = !cqp->polarity;
    // Kept beside the ring rather than in the WQE. The completion names the slot, and
    // rimo_sc_ccq_get_cqe_info uses that index to hand the value back.
    cqp->scratch_array[index] = scratch;
    UINT64 *wqe = cqp->sq_base[index].qword;
    // The slot may still hold a command from an earlier lap, and fields that the new command does
    // not set must not carry over.
    for (UINT32 q = 0; q < 8; ++q) rimo_set_64(wqe + q, 0);
    return wqe;
}

// The doorbell carries the head, not a count, so one write announces every WQE reserved since the
// last one. This is what lets callers build several commands with post_sq FALSE and post them
// together.
void rimo_sc_cqp_post_sq(rimo_sc_cqp *cqp) {
    rimo_wr32(cqp->dev->hw, rimo_reg(cqp->dev, RIMO_CQPDB), cqp->sq_ring.head);
    rimo_debug(cqp->dev, RIMO_DEBUG_WQE, "%s: HEAD_TAIL[%04d,%04d,%04d]\n", __func__, cqp->sq_ring.head,
               cqp->sq_ring.tail, cqp->sq_ring.size);
}

// Waits for a given command by consuming CCQ entries until one carries its opcode. Successful
// entries with another opcode are used up along the way: they are logged, their details are
// dropped, and the next try follows without a delay. Two waits running on the same CCQ would
// therefore take each other's completions.
rimo_status_code rimo_sc_poll_for_cqp_op_done(rimo_sc_cqp *cqp, UINT8 op_code, rimo_ccq_cqe_info *compl_info) {
    rimo_sc_cq *ccq = cqp->dev->ccq;
    if (ccq == nullptr) return RIMO_ERR_NOT_READY;
    for (UINT32 tries = 0; tries < kPollTries; ++tries) {
        rimo_ccq_cqe_info info{};
        const rimo_status_code got = rimo_sc_ccq_get_cqe_info(ccq, &info);
        if (got == RIMO_ERR_BAD_PTR) return got;  // an entry that leads nowhere never goes away
        if (got != RIMO_SUCCESS) {
            VekDelayMicroseconds(kPollDelayUs);
            continue;
        }
        // An error ends the wait whatever the opcode, so the failure may belong to an earlier
        // command. compl_info tells the caller which one.
        if (info.error) {
            if (compl_info != nullptr) *compl_info = info;
            return RIMO_ERR_CQP_COMPL_ERROR;
        }
        if (info.op_code == op_code) {
            if (compl_info != nullptr) *compl_info = info;
            return RIMO_SUCCESS;
        }
        rimo_debug(cqp->dev, RIMO_DEBUG_WQE, "%s: opcode mismatch for my op code 0x%x, returned opcode %x\n", __func__,
                   op_code, info.op_code);
    }
    return RIMO_ERR_TIMEOUT;
}

// Waits for a command without a CCQ, by watching the engine's tail register. The caller must pass
// the tail it read before ringing the doorbell, as any change from that value counts as done. No
// completion entry will release the send queue slot, so the software tail is advanced here, by
// one: only one command may be outstanding.
rimo_status_code rimo_cqp_poll_registers(rimo_sc_cqp *cqp, UINT32 tail, UINT32 count) {
    rimo_sc_dev *dev = cqp->dev;
    for (UINT32 i = 0; i < count; ++i) {
        const UINT32 value = rimo_rd32(dev->hw, rimo_reg(dev, RIMO_CQPTAIL));
        if ((value & RIMO_CQPTAIL_ERROR) != 0) return RIMO_ERR_CQP_COMPL_ERROR;
        if ((value & RIMO_CQPTAIL_MASK) != tail) {
            cqp->sq_ring.tail = Next(cqp->sq_ring.tail, cqp->sq_ring.size);
            return RIMO_SUCCESS;
        }
        VekDelayMicroseconds(kPollDelayUs);
    }
    return RIMO_ERR_TIMEOUT;
}

// ---- CCQ -------------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_ccq_init(rimo_sc_cq *cq, rimo_ccq_init_info *info) {
    if (info->num_elem < 1 || info->num_elem > 0xFFFFF) return RIMO_ERR_INVALID_SIZE;
    if (info->ceq_id > RIMO_MAX_CEQS) return RIMO_ERR_INVALID_CEQ_ID;
    if (info->virtual_map && info->first_pm_pbl_idx >= rimo_pble_count(info->dev)) return RIMO_ERR_INVALID_PBLE_INDEX;
    cq->cq_pa = info->cq_pa;
    cq->cq_uk.signature = RIMO_SC_CQ_SIGNATURE;
    cq->cq_uk.cq_base = info->cq_base;
    cq->shadow_area_pa = info->shadow_area_pa;
    cq->cq_uk.shadow_area = info->shadow_area;
    cq->shadow_read_threshold = info->shadow_read_threshold;
    cq->dev = info->dev;
    cq->ceq_id = info->ceq_id;
    cq->cq_uk.cq_size = info->num_elem;
    cq->cq_type = RIMO_CQ_TYPE_CQP;
    cq->ceqe_mask = info->ceqe_mask;
    cq->cq_uk.cq_ring = {0, 0, info->num_elem};
    cq->cq_uk.cq_id = 0;
    cq->ceq_id_valid = info->ceq_id_valid;
    cq->tph_en = info->tph_en;
    cq->tph_val = info->tph_val;
    cq->cq_uk.avoid_mem_cflct = info->avoid_mem_cflct;
    cq->pbl_list = info->pbl_list;
    cq->virtual_map = info->virtual_map;
    cq->pbl_chunk_size = info->pbl_chunk_size;
    cq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    // The first lap's entries are valid when their top bit is 1, so a ring that starts out zeroed
    // reads as empty until the engine writes to it.
    cq->cq_uk.polarity = 1;
    cq->cq_uk.cqe_alloc_reg = nullptr;
    // rimo_sc_poll_for_cqp_op_done finds the CCQ through this pointer and returns
    // RIMO_ERR_NOT_READY while it is null.
    info->dev->ccq = cq;
    return RIMO_SUCCESS;
}

// When post_sq is set, the wait for the create command reads the very ring being created, so its
// completion is also the first proof that the CCQ works. Otherwise the caller posts the command
// and calls rimo_sc_ccq_create_done itself.
rimo_status_code rimo_sc_ccq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq) {
    rimo_status_code ret = rimo_build_cq_create(cq, scratch, check_overflow, post_sq, "CCQ_CREATE WQE");
    if (ret != RIMO_SUCCESS) return ret;
    if (post_sq) {
        ret = rimo_sc_ccq_create_done(cq);
        if (ret != RIMO_SUCCESS) return ret;
    }
    cq->dev->cqp->process_cqp_sds = rimo_cqp_sds_cmd;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_ccq_destroy(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN post_sq) {
    rimo_sc_cqp *cqp = cq->dev->cqp;
    if (cq->ceq_id_valid && cq->ceq_id > RIMO_MAX_CEQ_ID) return RIMO_ERR_INVALID_CEQ_ID;
    rimo_wqe_body body;
    body.q[0] = cq->cq_uk.cq_size;
    // Halving the address loses nothing, because an aligned object has bit 0 clear, and it leaves
    // the top bit free. The event queues report a CQ in the same form, and their readers shift it
    // back.
    body.q[1] = reinterpret_cast<UINT64>(cq) >> 1;
    body.q[5] = cq->shadow_area_pa;
    const UINT64 header = static_cast<UINT64>(cq->cq_uk.cq_id & 0x1FFFF) |
                          (cq->ceq_id_valid ? static_cast<UINT64>(cq->ceq_id) << 24 : 0) |
                          rimo_bit(cq->ceqe_mask, 48) | rimo_bit(cq->ceq_id_valid, 49) | rimo_bit(cq->tph_en, 60) |
                          rimo_bit(cq->cq_uk.avoid_mem_cflct, 61);
    // Built without posting, so that the tail can be read before the doorbell rings. Were it read
    // afterwards, the command might already be done, and the poll would wait for a second move
    // that never comes.
    const rimo_status_code built =
        rimo_cqp_build(cqp, scratch, body, header, RIMO_CQP_OP_DESTROY_CQ, "CCQ_DESTROY WQE", FALSE);
    if (built != RIMO_SUCCESS) return built;
    const UINT32 value = rimo_rd32(cq->dev->hw, rimo_reg(cq->dev, RIMO_CQPTAIL));
    if ((value & RIMO_CQPTAIL_ERROR) != 0) return RIMO_ERR_CQP_COMPL_ERROR;
    if (!post_sq) return RIMO_SUCCESS;
    rimo_sc_cqp_post_sq(cqp);
    // The queue that would report this command is the one going away, so completion is watched in
    // the registers, for at most 1000 tries or about 10 ms.
    const rimo_status_code ret = rimo_cqp_poll_registers(cqp, value & RIMO_CQPTAIL_MASK, 1000);
    // Without a CCQ, segment updates wait on the registers again.
    if (ret == RIMO_SUCCESS) cqp->process_cqp_sds = rimo_update_sds_noccq;
    return ret;
}

rimo_status_code rimo_sc_ccq_create_done(rimo_sc_cq *cq) {
    return rimo_sc_poll_for_cqp_op_done(cq->dev->cqp, RIMO_CQP_OP_CREATE_CQ, nullptr);
}

// Takes one completion off the CCQ. RIMO_ERR_QUEUE_EMPTY and RIMO_ERR_BAD_PTR leave the ring
// untouched, so a refused entry is met again on the next call; this is why the op-done wait gives
// up on the latter. Consuming an entry also frees a slot in the CQP's send queue, so completions
// must be drained for new commands to find room.
rimo_status_code rimo_sc_ccq_get_cqe_info(rimo_sc_cq *cq, rimo_ccq_cqe_info *info) {
    if (cq == nullptr || info == nullptr || cq->cq_uk.cq_base == nullptr) return RIMO_ERR_BAD_PTR;
    rimo_cq_uk &uk = cq->cq_uk;
    const UINT32 entry_bytes = uk.avoid_mem_cflct ? RIMO_CCQE_SIZE_AVOID_CFLCT : RIMO_CCQE_SIZE;
    const UINT32 head = uk.cq_ring.head;
    const UINT64 word3 = rimo_get_64(Qword(uk.cq_base, entry_bytes, head, 3));
    // The top bit tells fresh entries from those of the previous lap. With 4 entries, slots 0 to 3
    // are first accepted with bit 1; after the wrap slot 0 still holds that 1 but 0 is now
    // expected, so it counts as empty until it is rewritten.
    if (((word3 >> 63) & 1) != uk.polarity) return RIMO_ERR_QUEUE_EMPTY;

    // The entry names the CQP it completes: only this device's own CQP is believed, and only a WQE index
    // inside its ring; anything else is not followed.
    const UINT64 context = rimo_get_64(Qword(uk.cq_base, entry_bytes, head, 1));
    rimo_sc_cqp *cqp = cq->dev == nullptr ? nullptr : cq->dev->cqp;
    if (cqp == nullptr || context != reinterpret_cast<UINT64>(cqp)) return RIMO_ERR_BAD_PTR;
    if (cqp->signature != RIMO_SC_QP_SIGNATURE || cqp->sq_base == nullptr || cqp->dev == nullptr ||
        cqp->dev->dev_uk.signature != RIMO_SC_DEV_SIGNATURE)
        return RIMO_ERR_BAD_PTR;
    const UINT32 wqe_index = static_cast<UINT32>((word3 & RIMO_CCQE_WQEIDX_MASK) >> RIMO_CCQE_WQEIDX_SHIFT);
    // The index comes from the entry and is used below on both scratch_array and sq_base, so it
    // has to be checked first.
    if (wqe_index >= cqp->sq_size) return RIMO_ERR_BAD_PTR;

    info->error = (word3 & RIMO_CCQE_ERROR) != 0 ? TRUE : FALSE;
    info->min_err_code = static_cast<UINT16>(word3);
    // The major code is reported only with the error flag, while the minor one is copied in either
    // case. With the flag set, low bits 0x00030007 give major 3 and minor 7.
    info->maj_err_code = info->error ? static_cast<UINT16>(word3 >> 16) : 0;
    info->scratch = cqp->scratch_array[wqe_index];
    info->op_ret_val = static_cast<UINT32>(rimo_get_64(Qword(uk.cq_base, entry_bytes, head, 2)));
    // The opcode is read back from the original WQE in the send queue. This is sound only while
    // the slot has not been reused, so it must happen before the send queue tail moves below.
    const UINT64 header = rimo_get_64(&cqp->sq_base[wqe_index].qword[RIMO_CQP_WQE_HEADER]);
    info->op_code = static_cast<UINT8>((header & RIMO_OPCODE_MASK) >> RIMO_OPCODE_SHIFT);
    info->cqp = cqp;

    rimo_status_code ret = RIMO_SUCCESS;
    if (!rimo_ring_is_full(uk.cq_ring)) {
        uk.cq_ring.head = Next(uk.cq_ring.head, uk.cq_ring.size);
    } else {
        ret = RIMO_ERR_RING_FULL;
    }
    // Back at slot 0, the next lap's entries carry the opposite top bit.
    if (uk.cq_ring.head == 0) uk.polarity ^= 1;
    uk.cq_ring.tail = Next(uk.cq_ring.tail, uk.cq_ring.size);
    // The first shadow word receives the new head, so the consumer position is also visible
    // outside this structure.
    rimo_set_64(uk.shadow_area, uk.cq_ring.head);
    // Releases one send queue slot per completion. It comes last because the scratch value and the
    // opcode above were read from that slot's data.
    cqp->sq_ring.tail = Next(cqp->sq_ring.tail, cqp->sq_ring.size);
    return ret;
}

void rimo_sc_ccq_arm(rimo_sc_cq *cq) {
    UINT64 word = rimo_get_64(cq->cq_uk.shadow_area + 4);
    // A two-bit counter that steps with each arming and wraps: after 3 comes 0. It makes each arm
    // word differ from the one before.
    const UINT64 sequence = ((word >> 16) + 1) & 0x3;
    // The mask 0xBFFF keeps bits 0-13 and 15 of the old word. Bit 14 is set again, the counter
    // goes to bits 17-16, and everything above is cleared.
    word = (word & 0xBFFF) | 1ull << 14 | sequence << 16;
    rimo_set_64(cq->cq_uk.shadow_area + 4, word);
    // Written after the shadow word, so that the new word is in place when the engine is told to
    // look at it.
    rimo_wr32(cq->dev->hw, rimo_reg(cq->dev, RIMO_CQARM), cq->cq_uk.cq_id);
}

// ---- CEQ -------------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_ceq_init(rimo_sc_ceq *ceq, rimo_ceq_init_info *info) {
    if (info->elem_cnt < 1 || info->elem_cnt > 131071) return RIMO_ERR_INVALID_SIZE;
    // The id is also the index into the device's ceq table below, so this check guards that store
    // as well.
    if (info->ceq_id >= RIMO_MAX_CEQS) return RIMO_ERR_INVALID_CEQ_ID;
    if (info->virtual_map && info->first_pm_pbl_idx >= rimo_pble_count(info->dev)) return RIMO_ERR_INVALID_PBLE_INDEX;
    ceq->size = 72;
    ceq->ceq_elem_pa = info->ceqe_pa;
    ceq->dev = info->dev;
    ceq->ceqe_base = info->ceqe_base;
    ceq->ceq_id = info->ceq_id;
    ceq->elem_cnt = info->elem_cnt;
    ceq->virtual_map = info->virtual_map;
    // The paging fields are cleared for a contiguous ring, so leftovers in info can neither reach
    // the command header nor fail the chunk size check in BuildCeq.
    ceq->pbl_chunk_size = info->virtual_map ? info->pbl_chunk_size : 0;
    ceq->first_pm_pbl_idx = info->virtual_map ? info->first_pm_pbl_idx : 0;
    ceq->pbl_list = info->virtual_map ? info->pbl_list : nullptr;
    ceq->tph_en = info->tph_en;
    ceq->tph_val = info->tph_val;
    // As with the CCQ, the first lap expects a top bit of 1, so the ring memory should start
    // zeroed.
    ceq->polarity = 1;
    ceq->ceq_ring = {0, 0, info->elem_cnt};
    ceq->signature = RIMO_SC_CEQ_SIGNATURE;
    info->dev->ceq[info->ceq_id] = ceq;
    return RIMO_SUCCESS;
}

namespace {

// Create and destroy CEQ: qword 0 the element count, 4 the ring's address (0 when paged), 6 the first PBLE
// (paged), 7 the TPH value; header bits 7-0 the CEQ id, 45-44 chunk size, 47 paged, 60 TPH.
rimo_status_code BuildCeq(rimo_sc_ceq *ceq, UINT64 scratch, BOOLEAN post_sq, UINT8 op) {
    rimo_sc_cqp *cqp = ceq->dev->cqp;
    // The field has two bits. A value of 4 shifted by 44 would set bit 46, outside the field, so
    // it is refused before a send queue slot is taken.
    if (ceq->pbl_chunk_size > 3) return RIMO_ERR_PARAM;
    rimo_wqe_body body;
    body.q[0] = ceq->elem_cnt;
    body.q[4] = ceq->virtual_map ? 0 : ceq->ceq_elem_pa;
    body.q[6] = ceq->virtual_map ? ceq->first_pm_pbl_idx : 0;
    body.q[7] = ceq->tph_val;
    const UINT64 header = static_cast<UINT64>(ceq->ceq_id & 0xFF) | static_cast<UINT64>(ceq->pbl_chunk_size) << 44 |
                          rimo_bit(ceq->virtual_map, 47) | rimo_bit(ceq->tph_en, 60);
    return rimo_cqp_build(cqp, scratch, body, header, op, rimo_cqp_op_label(op), post_sq);
}

// Create and destroy AEQ: qword 0 the element count, 4 the ring's address (0 when paged), 6 the first PBLE
// (paged); header bits 45-44 chunk size, 47 paged.
rimo_status_code BuildAeq(rimo_sc_aeq *aeq, UINT64 scratch, BOOLEAN post_sq, UINT8 op) {
    rimo_sc_cqp *cqp = aeq->dev->cqp;
    // The same two-bit limit as for a CEQ. The header carries no queue id, in keeping with the
    // single aeq pointer in the device.
    if (aeq->pbl_chunk_size > 3) return RIMO_ERR_PARAM;
    rimo_wqe_body body;
    body.q[0] = aeq->elem_cnt;
    body.q[4] = aeq->virtual_map ? 0 : aeq->aeq_elem_pa;
    body.q[6] = aeq->virtual_map ? aeq->first_pm_pbl_idx : 0;
    const UINT64 header = static_cast<UINT64>(aeq->pbl_chunk_size) << 44 | rimo_bit(aeq->virtual_map, 47);
    return rimo_cqp_build(cqp, scratch, body, header, op, rimo_cqp_op_label(op), post_sq);
}

}  // namespace

rimo_status_code rimo_sc_ceq_create(rimo_sc_ceq *ceq, UINT64 scratch, BOOLEAN post_sq) {
    return BuildCeq(ceq, scratch, post_sq, RIMO_CQP_OP_CREATE_CEQ);
}

rimo_status_code rimo_sc_ceq_destroy(rimo_sc_ceq *ceq, UINT64 scratch, BOOLEAN post_sq) {
    return BuildCeq(ceq, scratch, post_sq, RIMO_CQP_OP_DESTROY_CEQ);
}

// Creates the queue and waits for the result on the CCQ, which must therefore exist already.
// Without one the command is still posted, but the wait returns RIMO_ERR_NOT_READY.
rimo_status_code rimo_sc_cceq_create(rimo_sc_ceq *ceq, UINT64 scratch) {
    const rimo_status_code ret = rimo_sc_ceq_create(ceq, scratch, TRUE);
    if (ret != RIMO_SUCCESS) return ret;
    return rimo_sc_cceq_create_done(ceq);
}

rimo_status_code rimo_sc_cceq_create_done(rimo_sc_ceq *ceq) {
    return rimo_sc_poll_for_cqp_op_done(ceq->dev->cqp, RIMO_CQP_OP_CREATE_CEQ, nullptr);
}

rimo_status_code rimo_sc_cceq_destroy_done(rimo_sc_ceq *ceq) {
    rimo_sc_cqp *cqp = ceq->dev->cqp;
    // Changed before the wait, so segment updates go through the registers from here on, even if
    // the wait fails.
    cqp->process_cqp_sds = rimo_update_sds_noccq;
    return rimo_sc_poll_for_cqp_op_done(cqp, RIMO_CQP_OP_DESTROY_CEQ, nullptr);
}

// Returns the CQ named by the next event, or null when there is no new entry or the entry does not
// lead to a known, fully set-up CQ. A null return moves neither the tail nor the polarity. For
// example, with polarity 1 the entry 0x8000000000000800 is valid and stands for the CQ at address
// 0x1000.
void *rimo_sc_process_ceq(rimo_sc_dev *dev, rimo_sc_ceq *ceq) {
    const UINT64 value = rimo_get_64(&ceq->ceqe_base[ceq->ceq_ring.tail].value);
    if (((value >> 63) & 1) != static_cast<UINT64>(ceq->polarity ? 1 : 0)) return nullptr;
    // The entry carries a CQ's address halved: only a CQ this device knows is followed.
    rimo_sc_cq *cq = rimo_known_cq(dev, (value & ~RIMO_VALID_BIT) << 1);
    if (cq == nullptr || cq->cq_uk.signature != RIMO_SC_CQ_SIGNATURE || cq->dev == nullptr ||
        cq->dev->dev_uk.signature != RIMO_SC_DEV_SIGNATURE || cq->dev->cqp == nullptr ||
        cq->dev->cqp->signature != RIMO_SC_QP_SIGNATURE || cq->dev->cqp->sq_base == nullptr ||
        cq->dev->cqp->dev == nullptr || cq->dev->cqp->dev->dev_uk.signature != RIMO_SC_DEV_SIGNATURE)
        return nullptr;
    ceq->ceq_ring.tail = Next(ceq->ceq_ring.tail, ceq->ceq_ring.size);
    // The expected top bit changes each time the tail returns to slot 0, so entries of the
    // finished lap are not taken twice.
    if (ceq->ceq_ring.tail == 0) ceq->polarity = !ceq->polarity;
    // The acknowledgement names the CQ, and is sent only after the entry has been accepted and
    // consumed.
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_CQACK), cq->cq_uk.cq_id);
    return cq;
}

// ---- AEQ -------------------------------------------------------------------------------------------------------

rimo_status_code rimo_sc_aeq_init(rimo_sc_aeq *aeq, rimo_aeq_init_info *info) {
    if (info->elem_cnt < 1 || info->elem_cnt > 0x7FFFF) return RIMO_ERR_INVALID_SIZE;
    if (info->virtual_map && info->first_pm_pbl_idx >= rimo_pble_count(info->dev)) return RIMO_ERR_INVALID_PBLE_INDEX;
    aeq->size = 72;
    aeq->signature = RIMO_SC_AEQ_SIGNATURE;
    aeq->polarity = 1;
    aeq->aeq_elem_pa = info->aeq_elem_pa;
    aeq->dev = info->dev;
    aeq->aeqe_base = info->aeqe_base;
    aeq->elem_cnt = info->elem_cnt;
    aeq->virtual_map = info->virtual_map;
    aeq->pbl_list = info->virtual_map ? info->pbl_list : nullptr;
    aeq->pbl_chunk_size = info->virtual_map ? info->pbl_chunk_size : 0;
    aeq->first_pm_pbl_idx = info->virtual_map ? info->first_pm_pbl_idx : 0;
    aeq->aeq_ring = {0, 0, info->elem_cnt};
    // The device holds a single AEQ, so a second init replaces the pointer to the first.
    info->dev->aeq = aeq;
    return RIMO_SUCCESS;
}

rimo_status_code rimo_sc_aeq_create(rimo_sc_aeq *aeq, UINT64 scratch, BOOLEAN post_sq) {
    return BuildAeq(aeq, scratch, post_sq, RIMO_CQP_OP_CREATE_AEQ);
}

rimo_status_code rimo_sc_aeq_destroy(rimo_sc_aeq *aeq, UINT64 scratch, BOOLEAN post_sq) {
    return BuildAeq(aeq, scratch, post_sq, RIMO_CQP_OP_DESTROY_AEQ);
}

rimo_status_code rimo_sc_aeq_create_done(rimo_sc_aeq *aeq) {
    return rimo_sc_poll_for_cqp_op_done(aeq->dev->cqp, RIMO_CQP_OP_CREATE_AEQ, nullptr);
}

// The completion arrives through the CCQ, so the AEQ has to be destroyed while the CCQ is still
// working.
rimo_status_code rimo_sc_aeq_destroy_done(rimo_sc_aeq *aeq) {
    return rimo_sc_poll_for_cqp_op_done(aeq->dev->cqp, RIMO_CQP_OP_DESTROY_AEQ, nullptr);
}

// Decodes one asynchronous event and consumes it. With polarity 1, the word 0x80140000000C000C is
// valid and gives id 12, WQE index 3 and source 5, which is reported as a QP event on the send
// queue. RIMO_ERR_QUEUE_EMPTY leaves info as the caller passed it.
rimo_status_code rimo_sc_get_next_aeqe(rimo_sc_aeq *aeq, rimo_aeqe_info *info) {
    rimo_aeqe *entry = &aeq->aeqe_base[aeq->aeq_ring.tail];
    const UINT64 context = rimo_get_64(&entry->qword[0]);
    const UINT64 word = rimo_get_64(&entry->qword[1]);
    if (((word >> 63) & 1) != static_cast<UINT64>(aeq->polarity ? 1 : 0)) return RIMO_ERR_QUEUE_EMPTY;
    *info = rimo_aeqe_info{};
    info->qp_cq_id = static_cast<UINT32>(word & 0x3FFFF);
    // Held back in a local because only some sources report it; for the others info->wqe_idx stays
    // 0.
    const UINT16 wqe_idx = static_cast<UINT16>((word >> 18) & 0x3FFF);
    info->aeqe_overflow = (word >> 33) & 1 ? TRUE : FALSE;
    info->ae_id = static_cast<UINT16>((word >> 34) & 0xFFFF);
    const UINT32 source = static_cast<UINT32>((word >> 50) & 0xF);
    info->iwarp_state = static_cast<UINT8>((word >> 54) & 0x7);
    info->tcp_state = static_cast<UINT8>((word >> 57) & 0xF);
    info->q2_data_written = static_cast<UINT8>((word >> 61) & 0x3);
    // The source decides what the id and the context mean. Sources 9, 11, 13 and 15 set flags only
    // and leave compl_ctx at 0. An unlisted source sets no flag at all, yet its entry is still
    // consumed, so it cannot block the queue; callers should be ready for an event with neither qp
    // nor cq set.
    switch (source) {
        case 1: case 3:
            info->qp = TRUE;
            info->wqe_idx = wqe_idx;
            info->compl_ctx = context;
            break;
        case 5: case 7:
            info->qp = info->sq = TRUE;
            info->wqe_idx = wqe_idx;
            info->compl_ctx = context;
            break;
        case 2: case 6: case 10: case 14:
            info->cq = TRUE;
            // A CQ's context is its address halved, so it is doubled here, unlike a QP's, which is
            // passed on unchanged.
            info->compl_ctx = context << 1;
            break;
        case 9: case 11:
            info->qp = info->in_rdrsp_wr = TRUE;
            break;
        case 13: case 15:
            info->qp = info->out_rdrsp = TRUE;
            break;
        default:
            break;
    }
    aeq->aeq_ring.tail = Next(aeq->aeq_ring.tail, aeq->aeq_ring.size);
    if (aeq->aeq_ring.tail == 0) aeq->polarity = !aeq->polarity;
    return RIMO_SUCCESS;
}

// Returns consumed AEQ slots to the engine by count. A call takes at most 255, and a larger number
// is refused rather than split, so a caller that drained 300 events reports them as 255 and then
// 45.
rimo_status_code rimo_sc_repost_aeq_entries(rimo_sc_dev *dev, UINT32 count) {
    if (count > 255) return RIMO_ERR_INVALID_SIZE;
    rimo_wr32(dev->hw, rimo_reg(dev, RIMO_AEQALLOC), count);
    return RIMO_SUCCESS;
}
