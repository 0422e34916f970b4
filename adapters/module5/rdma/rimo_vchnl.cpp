// The virtual channel between a VF's RDMA device and its PF: requests for the channel version, the VF's HMC
// function, HMC object ranges and the VF's statistics, carried by the send function the device's creator
// supplies. A VF takes only the answer to its pending request; a request nobody answers fails as timed out.
// The PF checks a request's length before it reads or copies it.
#include <cstring>

#include "rimo.h"
#include "rimo_internal.h"

namespace {

// The whole request length of each operation (no data beyond the header but the one byte the sizes count).
UINT16 RequestLength(UINT16 op) {
    // The VF side uses this length to clear and send its buffer, the PF side as the least length
    // it accepts. An unknown operation needs only a header, so on the PF it passes the length
    // check and reaches the default case of rimo_vchnl_recv_pf, which answers it as not
    // implemented.
    switch (op) {
        case RIMO_VCHNL_OP_GET_VER:
        case RIMO_VCHNL_OP_GET_HMC_FCN: return RIMO_VCHNL_LEN_NO_DATA;
        case RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE:
        case RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE: return RIMO_VCHNL_LEN_RANGE;
        case RIMO_VCHNL_OP_GET_STATS: return RIMO_VCHNL_LEN_STATS;
        default: return RIMO_VCHNL_HEADER;
    }
}

// Sends one request from the device's message buffer and waits for its answer; `parm` receives the
// answer's data of `parm_len` bytes.
rimo_status_code VfRequest(rimo_sc_dev *dev, UINT16 op, const void *data, UINT16 data_len, void *parm,
                           UINT16 parm_len, const CHAR *failure) {
    if (dev == nullptr) return RIMO_ERR_PARAM;
    if (dev->vchnl_if.vchnl_send == nullptr) return RIMO_ERR_NOT_READY;
    // The device has one message buffer, so one request can be pending at a time: a second call
    // before the first returns would overwrite the first one's context.
    rimo_vchnl_vf_msg_buffer &buffer = dev->vchnl_vf_msg_buf;
    rimo_virtchnl_op_buf *msg = &buffer.vchnl_msg;
    const UINT16 length = RequestLength(op);
    // Clears just the bytes that will be sent, so nothing of an earlier request goes out with this
    // one. The caller's data has to fit in the length minus the header.
    std::memset(&buffer, 0, length);
    rimo_virtchnl_req req{dev, msg, parm, 0, parm_len, RIMO_ERR_TIMEOUT};  // unanswered until a response says
    msg->iw_op_code = op;
    msg->iw_op_ver = 0;
    msg->iw_chnl_buf_len = length;
    // The context is the address of the local req. The PF copies it unchanged into its answer, and
    // rimo_vchnl_recv_vf compares it with the value kept here to match answer and request.
    msg->iw_chnl_op_ctx = reinterpret_cast<UINT64>(&req);
    if (data_len != 0) std::memcpy(msg->iw_chnl_buf, data, data_len);
    rimo_status_code ret = dev->vchnl_if.vchnl_send(dev, 0, reinterpret_cast<UINT8 *>(msg), length);
    if (ret != RIMO_SUCCESS) {
        // req dies when this function returns, so its address must not stay behind as a pending
        // context; rimo_vchnl_recv_vf would follow it.
        msg->iw_chnl_op_ctx = 0;
        rimo_debug(dev, RIMO_DEBUG_VIRT, "%s Send message failed 0x%0x\n", __func__, static_cast<UINT32>(ret));
        if (failure != nullptr) rimo_debug(dev, RIMO_DEBUG_VIRT, failure, __func__, static_cast<UINT32>(ret));
        return ret;
    }
    // The wait returns nothing to check. Its outcome is read from req.ret_code, which is still
    // RIMO_ERR_TIMEOUT unless rimo_vchnl_recv_vf replaced it.
    rimo_vf_wait_vchnl_resp(dev);
    msg->iw_chnl_op_ctx = 0;  // a late answer finds nobody waiting
    return static_cast<rimo_status_code>(req.ret_code);
}

// A response to `request`: its context, the whole length, the result and `data_len` bytes of data.
rimo_status_code PfAnswer(rimo_sc_dev *dev, UINT32 vf_id, const rimo_virtchnl_op_buf *request, INT16 result,
                          const void *data, UINT16 data_len, UINT16 length, const CHAR *failure) {
    // Sized for the statistics answer and zeroed, so bytes between the end of the data and the
    // sent length go out as zero.
    UINT8 message[RIMO_VCHNL_LEN_STATS] = {};
    auto *resp = reinterpret_cast<rimo_virtchnl_resp_buf *>(message);
    // Without the request's context the VF would drop the answer as belonging to no pending
    // request.
    resp->iw_chnl_op_ctx = request->iw_chnl_op_ctx;
    resp->iw_chnl_buf_len = length;
    resp->iw_op_ret_code = result;
    if (data_len != 0) std::memcpy(resp->iw_chnl_buf, data, data_len);
    const rimo_status_code ret = dev->vchnl_if.vchnl_send(dev, vf_id, message, length);
    // Here the text is used as the format without a null check, unlike in VfRequest, so each
    // caller has to pass one that takes a string and a number.
    if (ret != RIMO_SUCCESS) rimo_debug(dev, RIMO_DEBUG_VIRT, failure, __func__, static_cast<UINT32>(ret));
    return ret;
}

void FreeVfDev(rimo_sc_dev *dev, rimo_vfdev *vf_dev) {
    // The descriptor lies inside the block it describes, so it is copied out first; the free call
    // then works on memory that outlives the record.
    ostra_virt_mem mem = vf_dev->hmc_info_mem;
    rimo_free_virt_mem(dev->hw, &mem);
}

}  // namespace

// ---- VF side -----------------------------------------------------------------------------------------------------

rimo_status_code rimo_vchnl_vf_get_ver(rimo_sc_dev *dev, UINT32 *vchnl_ver) {
    // The PF answers with a UINT32, the same size as the target here, which the length check in
    // rimo_vchnl_recv_vf depends on. No text of its own is given, so a failed send logs only the
    // general message.
    return VfRequest(dev, RIMO_VCHNL_OP_GET_VER, nullptr, 0, vchnl_ver, sizeof *vchnl_ver, nullptr);
}

rimo_status_code rimo_vchnl_vf_get_hmc_fcn(rimo_sc_dev *dev, UINT16 *hmc_fcn) {
    // The answer's two bytes are written straight to hmc_fcn, which keeps its old value if the
    // request fails or times out.
    return VfRequest(dev, RIMO_VCHNL_OP_GET_HMC_FCN, nullptr, 0, hmc_fcn, sizeof *hmc_fcn,
                     "%s: vchnl_send_get_hmc_fcn_req: virt channel send failed 0x%x\n");
}

rimo_status_code rimo_vchnl_vf_add_hmc_objs(rimo_sc_dev *dev, UINT16 rsrc_type, UINT32 start_index, UINT32 rsrc_count) {
    const rimo_virtchnl_hmc_obj_range range{rsrc_type, 0, start_index, rsrc_count};
    // The range travels as request data and no answer data is expected, so the PF's status is the
    // whole result.
    return VfRequest(dev, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, &range, sizeof range, nullptr, 0,
                     "%s: vchnl_vf_send_add_hmc_objs_req: virt channel send failed 0x%x\n");
}

rimo_status_code rimo_vchnl_vf_del_hmc_obj(rimo_sc_dev *dev, UINT16 rsrc_type, UINT32 start_index, UINT32 rsrc_count) {
    const rimo_virtchnl_hmc_obj_range range{rsrc_type, 0, start_index, rsrc_count};
    return VfRequest(dev, RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE, &range, sizeof range, nullptr, 0, nullptr);
}

rimo_status_code rimo_vchnl_vf_get_pe_stats(rimo_sc_dev *dev, rimo_dev_hw_stats *hw_stats) {
    // The statistics are copied into hw_stats while this call waits, so the structure must stay
    // valid until it returns.
    return VfRequest(dev, RIMO_VCHNL_OP_GET_STATS, nullptr, 0, hw_stats, sizeof *hw_stats,
                     "%s: vchnl_vf_send_get_pe_stats_req: virt channel send failed 0x%x\n");
}

rimo_status_code rimo_vchnl_recv_vf(rimo_sc_dev *dev, UINT32, UINT8 *msg, UINT16 len) {
    if (dev == nullptr || msg == nullptr || len < RIMO_VCHNL_HEADER) return RIMO_ERR_PARAM;
    rimo_virtchnl_resp_buf resp{};
    // Only the header is copied to the local, which gives properly aligned fields whatever the
    // alignment of msg. The data is taken from msg later, once its length is known to match.
    std::memcpy(&resp, msg, RIMO_VCHNL_HEADER);
    const UINT64 pending = dev->vchnl_vf_msg_buf.vchnl_msg.iw_chnl_op_ctx;
    // The context from the message is only compared, never followed; the pointer used below is the
    // device's own. A zero context means that nobody waits, so a late or repeated answer ends
    // here.
    if (pending == 0 || resp.iw_chnl_op_ctx != pending) {
        rimo_debug(dev, RIMO_DEBUG_VIRT, "%s: response to no pending request dropped\n", __func__);
        return RIMO_ERR_PARAM;
    }
    auto *req = reinterpret_cast<rimo_virtchnl_req *>(pending);
    // The result is stored before the length is checked. An error answer to a request that
    // expected data has another length, yet its code still reaches the waiting caller, and parm is
    // left untouched.
    req->ret_code = resp.iw_op_ret_code;
    dev->vchnl_vf_msg_buf.vchnl_msg.iw_chnl_op_ctx = 0;  // answered once
    if (len == req->parm_len + RIMO_VCHNL_HEADER) {
        if (req->parm != nullptr && req->parm_len != 0) std::memcpy(req->parm, msg + RIMO_VCHNL_HEADER, req->parm_len);
        rimo_debug(dev, RIMO_DEBUG_VIRT, "%s: Got response, data size %u\n", __func__, static_cast<UINT32>(req->parm_len));
    } else {
        rimo_debug(dev, RIMO_DEBUG_VIRT, "%s: error length on response, Got %u, expected %u\n", __func__,
                   static_cast<UINT32>(len), static_cast<UINT32>(req->parm_len + RIMO_VCHNL_HEADER));
    }
    return RIMO_SUCCESS;
}

// ---- PF side -----------------------------------------------------------------------------------------------------

rimo_status_code vchnl_pf_send_error_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg,
                                          INT16 op_ret_code) {
    // Despite its name this sends any answer that is a status without data: AnswerRange uses it
    // for successful range requests as well.
    return PfAnswer(dev, vf_id, vchnl_msg, op_ret_code, nullptr, 0, RIMO_VCHNL_LEN_NO_DATA,
                    "%s: vchnl_send_unsupported_resp: virt channel send failed 0x%x\n");
}

rimo_status_code vchnl_pf_send_get_hmc_fcn_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg,
                                                UINT16 hmc_fcn) {
    // Used both when the function is already known and when the CQP completion has just delivered
    // it, so the VF sees the same answer either way.
    return PfAnswer(dev, vf_id, vchnl_msg, 0, &hmc_fcn, sizeof hmc_fcn, RIMO_VCHNL_LEN_HMC_FCN,
                    "%s: vchnl_send_get_hmc_fcn_resp: virt channel send failed 0x%x\n");
}

rimo_status_code vchnl_pf_send_get_ver_resp(rimo_sc_dev *dev, UINT32 vf_id, rimo_virtchnl_op_buf *vchnl_msg) {
    const UINT32 version = RIMO_VCHNL_CHNL_VER;
    return PfAnswer(dev, vf_id, vchnl_msg, 0, &version, sizeof version, RIMO_VCHNL_LEN_VER,
                    "%s: vchnl_pf_send_get_ver_resp: virt channel send failed 0x%x\n");
}

rimo_status_code rimo_vchnl_recv_pf(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len) {
    // Refusals up to the length checks go back to the caller only. The VF gets no answer, and its
    // request ends as timed out.
    if (dev == nullptr || msg == nullptr || len == 0) return RIMO_ERR_PARAM;
    if (dev->vchnl_if.vchnl_send == nullptr) return RIMO_ERR_NOT_READY;
    // The header first, then the whole request as its operation needs it, within the message buffer.
    if (len < RIMO_VCHNL_HEADER || len > sizeof(rimo_vchnl_vf_msg_buffer)) return RIMO_ERR_PARAM;
    rimo_virtchnl_op_buf header{};
    std::memcpy(&header, msg, RIMO_VCHNL_HEADER);
    // The length the sender wrote must equal the length received, and both must cover what the
    // operation needs. A range request cut off after its header fails here, so RequestedRange can
    // later read a full range. The upper bound above lets the whole message fit the copy in the VF
    // record.
    if (header.iw_chnl_buf_len != len || len < RequestLength(header.iw_op_code)) return RIMO_ERR_PARAM;
    auto *request = reinterpret_cast<rimo_virtchnl_op_buf *>(msg);

    // The version needs no VF record, so it is answered before the lookup, even while another
    // request of the same VF is in progress.
    if (header.iw_op_code == RIMO_VCHNL_OP_GET_VER) {
        vchnl_pf_send_get_ver_resp(dev, vf_id, request);
        return RIMO_SUCCESS;
    }

    rimo_vfdev *vf_dev = nullptr;
    // RIMO_VCHNL_MAX_VF stands for no free slot. The loop covers the whole table because a VF's
    // record may lie behind an empty slot: with slot 0 taken, slot 1 empty and slot 2 holding VF
    // 7, a request from VF 7 finds slot 2, while a new VF gets slot 1.
    UINT32 free_slot = RIMO_VCHNL_MAX_VF;
    for (UINT32 i = 0; i < RIMO_VCHNL_MAX_VF; ++i) {
        if (dev->vf_dev[i] == nullptr) {
            if (free_slot == RIMO_VCHNL_MAX_VF) free_slot = i;
        } else if (dev->vf_dev[i]->vf_id == vf_id) {
            vf_dev = dev->vf_dev[i];
        }
    }
    if (vf_dev != nullptr) {
        // msg_count marks the record's message buffer as in use. A further request is dropped
        // without an answer, because copying it in would overwrite the one that a callback or
        // worker has still to read. Whoever finishes a request sets the count back to 0, after the
        // answer.
        if (vf_dev->msg_count != 0) {
            rimo_debug(dev, RIMO_DEBUG_VIRT, "VF%u already has a channel message in progress.\n", vf_id);
            return RIMO_SUCCESS;
        }
        vf_dev->msg_count = 1;
    }

    switch (header.iw_op_code) {
        case RIMO_VCHNL_OP_GET_HMC_FCN: {
            // A VF that already has a record gets its stored index again; nothing is allocated and
            // no CQP command is issued.
            if (vf_dev != nullptr) {
                vchnl_pf_send_get_hmc_fcn_resp(dev, vf_id, request, vf_dev->pmf_index);
                vf_dev->msg_count = 0;
                break;
            }
            ostra_virt_mem mem{};
            // The slot is tested first, so a full table never allocates. Both failures give the VF
            // the same RIMO_ERR_NO_MEMORY.
            if (free_slot == RIMO_VCHNL_MAX_VF || rimo_allocate_virt_mem(dev->hw, &mem, RIMO_VF_DEV_ALLOC_SIZE) != RIMO_SUCCESS) {
                if (free_slot != RIMO_VCHNL_MAX_VF)
                    rimo_debug(dev, RIMO_DEBUG_VIRT, "VF%u Unable to allocate a VF device structure.\n", vf_id);
                vchnl_pf_send_error_resp(dev, vf_id, request, RIMO_ERR_NO_MEMORY);
                break;
            }
            std::memset(mem.va, 0, mem.size);
            vf_dev = static_cast<rimo_vfdev *>(mem.va);
            // Kept in the record so that FreeVfDev can release the block later.
            vf_dev->hmc_info_mem = mem;
            vf_dev->pf_dev = dev;
            vf_dev->vf_id = vf_id;
            vf_dev->msg_count = 1;
            // The object table starts directly behind the record in the same allocation, so
            // RIMO_VF_DEV_ALLOC_SIZE has to cover both, and freeing the record frees the table
            // too.
            vf_dev->hmc_info.hmc_obj = reinterpret_cast<rimo_hmc_obj_info *>(vf_dev + 1);
            vf_dev->iw_vf_idx = static_cast<UINT16>(free_slot);
            vf_dev->pf_hmc_initialized = FALSE;
            vf_dev->stats_initialized = FALSE;
            // The record enters the table before the command is issued, since the completion
            // callback clears this very slot on error.
            dev->vf_dev[free_slot] = vf_dev;
            rimo_debug(dev, RIMO_DEBUG_VIRT, "vf_dev %p, hmc_info %p, hmc_obj %p\n", static_cast<void *>(vf_dev),
                       static_cast<void *>(&vf_dev->hmc_info), static_cast<void *>(vf_dev->hmc_info.hmc_obj));
            // The completion answers from this copy, because the answer needs the request's
            // context and msg belongs to the caller.
            std::memcpy(&vf_dev->vf_msg_buffer, msg, len);
            rimo_hmc_fcn_info info{pf_cqp_get_hmc_fcn_callback, vf_dev, vf_id, vf_dev->iw_vf_idx, FALSE};
            if (rimo_cqp_manage_hmc_fcn_cmd(dev, &info) != RIMO_SUCCESS)
                rimo_debug(dev, RIMO_DEBUG_VIRT, "VF%u error CQP HMC Function operation.\n", vf_id);
            if (rimo_device_init_pestat(&vf_dev->dev_pestat) != RIMO_SUCCESS) {
                rimo_debug(dev, RIMO_DEBUG_VIRT, "VF%u - rimo_device_init_pestat failed\n", vf_id);
            } else {
                vf_dev->dev_pestat.ops->iw_hw_stat_init(&vf_dev->dev_pestat, static_cast<UINT8>(vf_dev->pmf_index),
                                                        dev->hw, FALSE);
                vf_dev->stats_initialized = TRUE;
            }
            break;  // the HMC function's completion answers
        }
        case RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE:
        case RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE: {
            // Without a record there is no HMC function to work on. The request is left
            // unanswered, so it times out on the VF.
            if (vf_dev == nullptr) break;
            // The worker reads the range and the context from this copy, not from msg; msg_count
            // keeps it unchanged until AnswerRange is done.
            std::memcpy(&vf_dev->vf_msg_buffer, msg, len);
            rimo_virtchnl_work_info work{header.iw_op_code == RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE ? pf_add_hmc_obj_callback
                                                                                            : pf_del_hmc_obj_callback,
                                         vf_dev};
            rimo_cqp_spawn_worker(dev, &work, vf_dev->iw_vf_idx);
            break;
        }
        case RIMO_VCHNL_OP_GET_STATS: {
            if (vf_dev == nullptr) break;
            rimo_dev_hw_stats stats{};
            // The counters are read into a local under the lock and sent after its release, so the
            // send function does not run with the spinlock held.
            ostra_acquire_spinlock_xj(&dev->dev_pestat.stats_lock);
            vf_dev->dev_pestat.ops->iw_hw_stat_read_all(&vf_dev->dev_pestat, &stats);
            ostra_release_spinlock_xj(&dev->dev_pestat.stats_lock);
            PfAnswer(dev, vf_id, request, 0, &stats, sizeof stats, RIMO_VCHNL_LEN_STATS,
                     "%s: vchnl_pf_send_get_pe_stats_resp: virt channel send failed 0x%x\n");
            vf_dev->msg_count = 0;
            break;
        }
        default:
            rimo_debug(dev, RIMO_DEBUG_VIRT, "%s: rimo_vchnl_recv_pf: Invalid OpCode 0x%x\n", __func__,
                       header.iw_op_code);
            // Answered even when the VF has no record, so it learns of the refusal at once and
            // need not wait for its timeout.
            vchnl_pf_send_error_resp(dev, vf_id, request, RIMO_ERR_NOT_IMPLEMENTED);
            if (vf_dev != nullptr) vf_dev->msg_count = 0;
            break;
    }
    // Success means the message was taken. How the operation itself went is told to the VF in the
    // answer, not to this caller.
    return RIMO_SUCCESS;
}

void pf_cqp_get_hmc_fcn_callback(rimo_sc_dev *dev, void *callback_param, rimo_ccq_cqe_info *cqe_info) {
    auto *vf_dev = static_cast<rimo_vfdev *>(callback_param);
    if (cqe_info->error) {
        rimo_debug(dev, RIMO_DEBUG_VIRT, "CQP Completion Error on Get HMC Function.  Maj = 0x%04x, Minor = 0x%04x\n",
                   cqe_info->maj_err_code, cqe_info->min_err_code);
        // The slot is emptied first, so the VF's next request for its function starts afresh. The
        // answer must precede the free, because the request it reads lies inside the record.
        dev->vf_dev[vf_dev->iw_vf_idx] = nullptr;
        vchnl_pf_send_error_resp(dev, vf_dev->vf_id, &vf_dev->vf_msg_buffer.vchnl_msg, RIMO_ERR_CQP_COMPL_ERROR);
        FreeVfDev(dev, vf_dev);
        return;
    }
    rimo_debug(dev, RIMO_DEBUG_VIRT, "CQP Completion Operation Return information = 0x%08x\n", cqe_info->op_ret_val);
    // Only the low 16 bits are kept. The limit of 8 bits is applied later, when
    // pf_add_hmc_obj_callback first sets up the VF's cache.
    vf_dev->pmf_index = static_cast<UINT16>(cqe_info->op_ret_val);
    vchnl_pf_send_get_hmc_fcn_resp(dev, vf_dev->vf_id, &vf_dev->vf_msg_buffer.vchnl_msg, vf_dev->pmf_index);
    vf_dev->msg_count = 0;
}

namespace {

// The object range of the add or delete request the VF record holds.
rimo_virtchnl_hmc_obj_range RequestedRange(const rimo_vfdev *vf_dev) {
    rimo_virtchnl_hmc_obj_range range{};
    // The data follows the header directly in the stored message; copying it out avoids any demand
    // on its alignment there.
    std::memcpy(&range, reinterpret_cast<const UINT8 *>(&vf_dev->vf_msg_buffer) + RIMO_VCHNL_HEADER, sizeof range);
    return range;
}

void AnswerRange(rimo_vfdev *vf_dev, rimo_status_code result) {
    // The answer goes out before msg_count is cleared: it takes the context from vf_msg_buffer,
    // which the next request may overwrite once the count is 0. The status is narrowed to 16 bits
    // for the message, and VfRequest converts it back.
    vchnl_pf_send_error_resp(vf_dev->pf_dev, vf_dev->vf_id, &vf_dev->vf_msg_buffer.vchnl_msg,
                             static_cast<INT16>(result));
    vf_dev->msg_count = 0;
}

}  // namespace

// A VF's first range sets up its cache (the maxima as counts); the range is created in the VF's cache on the
// PF's device: paged segments for PBLEs, direct ones otherwise.
void pf_add_hmc_obj_callback(void *work_vf_dev) {
    auto *vf_dev = static_cast<rimo_vfdev *>(work_vf_dev);
    rimo_sc_dev *dev = vf_dev->pf_dev;
    // Runs until it succeeds once. On failure the flag stays FALSE, so the VF's next add request
    // tries the setup again. As an example of the check below, an index of 0x0105 cut to 8 bits
    // would become function 5.
    if (!vf_dev->pf_hmc_initialized) {
        // A function id past 8 bits is no VF's: refused as one, not cut down to another function's.
        const rimo_status_code ret = vf_dev->pmf_index > 0xFF
                                         ? RIMO_ERR_INVALID_HMCFN_ID
                                         : rimo_pf_init_vfhmc(dev, static_cast<UINT8>(vf_dev->pmf_index), nullptr);
        if (ret != RIMO_SUCCESS) {
            AnswerRange(vf_dev, ret);
            return;
        }
        vf_dev->pf_hmc_initialized = TRUE;
    }
    const rimo_virtchnl_hmc_obj_range range = RequestedRange(vf_dev);
    rimo_hmc_create_obj_info info{};
    // The VF's own HMC information is used with the PF's device, and is_pf is FALSE to tell the
    // two apart.
    info.hmc_info = &vf_dev->hmc_info;
    info.rsrc_type = range.obj_type;
    info.start_idx = range.start_index;
    info.count = range.obj_count;
    info.entry_type = range.obj_type == RIMO_HMC_IW_PBLE ? RIMO_SD_TYPE_PAGED : RIMO_SD_TYPE_DIRECT;
    info.is_pf = FALSE;
    rimo_debug(dev, RIMO_DEBUG_VIRT, "RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE.  Add %u type %u objects\n", info.count,
               info.rsrc_type);
    const rimo_status_code ret = rimo_sc_create_hmc_obj(dev, &info);
    // Recorded only after the objects exist; a failed creation leaves the count as it was.
    if (ret == RIMO_SUCCESS) vf_dev->hmc_info.hmc_obj[info.rsrc_type].cnt = info.count;
    AnswerRange(vf_dev, ret);
}

// Before the VF's cache is set up there is nothing to delete.
void pf_del_hmc_obj_callback(void *work_vf_dev) {
    auto *vf_dev = static_cast<rimo_vfdev *>(work_vf_dev);
    // Starts as success, so a delete from a VF that never added a range is answered as done
    // without touching the hardware.
    rimo_status_code ret = RIMO_SUCCESS;
    if (vf_dev->pf_hmc_initialized) {
        const rimo_virtchnl_hmc_obj_range range = RequestedRange(vf_dev);
        rimo_hmc_del_obj_info info{};
        info.hmc_info = &vf_dev->hmc_info;
        info.rsrc_type = range.obj_type;
        info.start_idx = range.start_index;
        info.count = range.obj_count;
        info.is_pf = FALSE;
        rimo_debug(vf_dev->pf_dev, RIMO_DEBUG_VIRT, "RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE.  Delete %u type %u objects\n",
                   info.count, info.rsrc_type);
        // The cache stays set up after a delete, so a later add goes straight to creating its
        // range.
        ret = rimo_sc_del_hmc_obj(vf_dev->pf_dev, &info);
    }
    AnswerRange(vf_dev, ret);
}
