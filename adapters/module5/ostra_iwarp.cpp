// iWARP connection ends on a running protocol engine: the engine's tables an end takes (ARP cache, local MAC/IP
// table, accelerated port bit vector), its protection domain, completion queue and queue pair built in that order
// and freed in the reverse one; memory regions registered under steering tags; work requests and completions.
// Each control command is posted and waited for on the CQP's completion queue before the next.
#include "ostra_iwarp.h"

#include <cstring>

#include "ostra_dma.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

// Argument errors return a plain 1 instead of one of these. kBadHandle means no adapter or no
// engine hardware behind the handle, kNotPresent an engine without its CQP, kNotReady a queue or
// region not yet built, and kEngineFailed a refusal by the protocol engine's own code, whose
// detailed code goes only to the debug print.
constexpr VEK_STATUS kBadHandle = 0xC5DA2001u;
constexpr VEK_STATUS kNoMemory = 0xC5DA0002u;
constexpr VEK_STATUS kNotPresent = 0xC5DA1005u;
constexpr VEK_STATUS kNotReady = 0xC5DA0005u;
constexpr VEK_STATUS kOtherDomain = 0xC5DA1007u;
constexpr VEK_STATUS kEngineFailed = 0xC5DA8001u;
// kMaskFailure contains the kMaskShared bit plus 0x200.
constexpr UINT32 kMaskFailure = 0x2000200, kMaskShared = 0x2000000;

// Memory of one queue pair and one completion queue.
constexpr UINT32 kAlign = 128, kShadowBytes = 64, kQ2Bytes = 348, kQueueBytes = 4096, kCqRingBytes = 2048;
constexpr UINT32 kSqSlots = VEK_PE_QUEUE_DEPTH * VEK_PE_MAX_FRAGMENTS;  // 32-byte slots of the send ring
// Bound for an index passed in for deletion: 63 is the last one accepted, 64 is refused before a
// command is posted.
constexpr UINT32 kLocalMacEntries = 64;

// The defaults of the offload records, as the engine takes them when the caller gives none.
constexpr rimoarp_offload_info kDefaultIwarp = {
    .ddp_ver = 0, .rdmap_ver = 0, .ord_size = 4, .ird_size = 0, .wr_rdresp_en = TRUE, .rd_enable = TRUE,
    .snd_mark_en = TRUE, .rcv_mark_en = TRUE, .bind_en = TRUE, .fast_reg_en = TRUE, .priv_mode_en = TRUE,
    .lsmm_present = FALSE, .iwarp_mode = TRUE, .align_hdrs = FALSE, .rcv_no_mpa_crc = TRUE,
    .pd_id = 0, .rcv_mark_offset = 0, .snd_mark_offset = 0, .last_byte_sent = 0,
};
// Starts from a zeroed record, so each field not set here (ports, addresses, sequence numbers) is
// zero until the connection code fills it in.
constexpr rimo_tcp_offload_info DefaultTcp() {
    rimo_tcp_offload_info info{};
    info.ipv4 = TRUE;
    info.no_nagle = TRUE;
    info.drop_ooo_seg = TRUE;
    info.ttl = 255;
    info.snd_mss = info.snd_wnd = info.rcv_wnd = info.cwnd = info.max_snd_window = 1482;
    info.rtt_var = 50;
    info.rexmit_thresh = 50;
    return info;
}
constexpr rimo_tcp_offload_info kDefaultTcp = DefaultTcp();

void Entering(const CHAR *name) { VekMaskedDebugPrint(0x10000, "Entering %s\n", name); }

// Null comes back for a missing handle, a missing interface or an unset PeShared, so the result
// must be tested before use.
rimo_sc_dev *Dev(VEK_ADAPTER_HANDLE Handle) {
    if (Handle == nullptr || Handle->AdapterInterface == nullptr) return nullptr;
    return _VekOstraInterface(Handle)->PeShared;
}

// The device of `Handle` with its CQP, or the status that says why not.
VEK_STATUS Engine(VEK_ADAPTER_HANDLE Handle, rimo_sc_dev *&dev) {
    // `dev` is written even when the call fails, so callers must go by the status and not by
    // whether the pointer is null. The null test comes before the read of `hw`, and the CQP is
    // looked at last.
    dev = Dev(Handle);
    if (dev == nullptr || dev->hw == nullptr) return kBadHandle;
    return dev->cqp == nullptr ? kNotPresent : VEK_SUCCESS;
}

using ostradma::Dma;
using ostradma::FreeDma;

// The memory is zeroed as bytes and no constructor runs, so T has to be a plain record or number.
// Null means out of memory; a non-null result is given back with FreeHost.
template <typename T>
T *Host(UINT32 count = 1) {
    T *p = static_cast<T *>(_VekAllocateMemory(static_cast<UINT32>(sizeof(T)) * count, __FILE__, __LINE__));
    if (p != nullptr) std::memset(static_cast<void *>(p), 0, sizeof(T) * count);
    return p;
}

// Takes the pointer by reference and clears it, so a second call on the same variable does nothing
// and cleanup code may run on pointers that were never filled.
template <typename T>
void FreeHost(T *&pointer) {
    if (pointer != nullptr) _VekFreeMemory(static_cast<void *>(pointer), __FILE__, __LINE__);
    pointer = nullptr;
}

// A posted command: its builder's error printed with `format`, else the wait for `op`.
VEK_STATUS Posted(rimo_sc_dev *dev, rimo_status_code ret, const CHAR *format, UINT8 op,
                  rimo_ccq_cqe_info *done = nullptr) {
    // The command builder has already run by the time this is entered, because its result is the
    // argument `ret`. A failed builder must not be followed by the wait, since no completion would
    // be coming. `format` needs exactly one %x.
    if (ret != RIMO_SUCCESS) {
        VekMaskedDebugPrint(kMaskShared, format, static_cast<UINT32>(ret));
        return kEngineFailed;
    }
    // `op` has to be the code of the command just posted, as that is the completion waited for.
    // `done` receives the completion's details; only the local MAC/IP entry allocation asks for
    // them, to learn its index.
    ret = dev->cqp_ops->poll_for_cqp_op_done(dev->cqp, op, done);
    if (ret != RIMO_SUCCESS) {
        VekMaskedDebugPrint(kMaskShared, "poll_for_cqp_op_done returned error 0x%x \n", static_cast<UINT32>(ret));
        return kEngineFailed;
    }
    return VEK_SUCCESS;
}

// An all-zero address is how a resource record says that it holds no ARP entry.
bool MacSet(const UINT8 (&mac)[6]) {
    for (UINT8 byte : mac)
        if (byte != 0) return true;
    return false;
}

// The queue pair's memory given back and its pointers cleared; the record no longer names a queue pair.
void FreeQpMemory(VEK_ADAPTER_HANDLE Handle, rimo_sc_qp *Qp) {
    // Also serves a half-built queue pair: the initializer stores its pointers in the record
    // before testing them, so whatever was obtained is found here. `uk` refers into *Qp, so the
    // forget call and the frees must come before the final reset, which wipes the same fields.
    rimo_qp_uk &uk = Qp->qp_uk;
    rimo_qp_uk_forget(&uk);
    FreeDma(Handle, uk.shadow_area);
    FreeDma(Handle, Qp->q2_buf);
    FreeDma(Handle, Qp->hw_host_ctx);
    FreeDma(Handle, uk.sq_base);
    FreeDma(Handle, uk.rq_base);
    FreeHost(uk.sq_wrid_array);
    FreeHost(uk.rq_wrid_array);
    *Qp = rimo_sc_qp{};
}

// The reset leaves cq_base null, which is what the teardown and the posting checks read as "no
// completion queue".
void FreeCqMemory(VEK_ADAPTER_HANDLE Handle, rimo_sc_cq *Cq) {
    FreeDma(Handle, Cq->cq_uk.cq_base);
    FreeDma(Handle, Cq->cq_uk.shadow_area);
    *Cq = rimo_sc_cq{};
}

}  // namespace

// ---- Default offload records ---------------------------------------------------------------------------------------

void _VekOstraSetDefaultIwarpOffloadInfo(rimoarp_offload_info *Info) {
    Entering(__func__);
    // The whole record is overwritten, pd_id included, so any value of the caller's own must be
    // set after this call.
    if (Info != nullptr) *Info = kDefaultIwarp;
}

void _VekOstraSetDefaultIwarpTcpOffloadInfo(rimo_tcp_offload_info *Info) {
    Entering(__func__);
    if (Info != nullptr) *Info = kDefaultTcp;
}

// ---- The engine's tables -------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraAllocatePeIpTableEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *EntryIndex) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (EntryIndex == nullptr) return 1;
    // The index comes back in the completion, not from the builder, so it exists only after the
    // wait has succeeded.
    rimo_ccq_cqe_info done{};
    const VEK_STATUS status =
        Posted(dev, dev->cqp_misc_ops->alloc_local_mac_ipaddr_table_entry(dev->cqp, 0, TRUE),
               "alloc_local_mac_ipaddr_entry returned error 0x%x \n", RIMO_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY, &done);
    // Only the low byte is the index: a return value of 0x105 would give entry 5. On failure
    // *EntryIndex is left as it was.
    if (status == VEK_SUCCESS) *EntryIndex = static_cast<UINT8>(done.op_ret_val & 0xFF);
    return status;
}

// EntryIndex is an output for allocate and add and an input for delete, so it is required for all
// of them. The IP addresses only decide whether an add is accepted; the entry itself is filled
// with the MAC address and its index.
VEK_STATUS _VekOstraManagePeIpTable(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 Ipv4Address,
                                    UINT64 Ipv6AddressHi, UINT64 Ipv6AddressLo, VEK_PE_IPTABLE_OPERATIONS Operation,
                                    UINT8 *EntryIndex) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (EntryIndex == nullptr) return 1;
    switch (Operation) {
        case VEK_PE_IP_TABLE_ALLOCATE_ENTRY: return _VekOstraAllocatePeIpTableEntry(Handle, EntryIndex);
        case VEK_PE_IP_TABLE_ADD_ENTRY: {
            if (MacAddress == nullptr) return 1;
            // An IPv4 address other than 0 is enough; without one, both halves of the IPv6 address
            // must be nonzero. The connection setup passes zero for both halves, so a source IPv4
            // address of 0 ends here with status 1.
            if (Ipv4Address == 0 && (Ipv6AddressHi == 0 || Ipv6AddressLo == 0)) return 1;
            UINT8 entry = 0;
            // Allocation goes into a local first, so a failed one leaves *EntryIndex alone. Once
            // allocated, the index is published before the entry is filled; if the fill then
            // fails, *EntryIndex names an entry already given back, and the caller must go by the
            // status.
            VEK_STATUS status = _VekOstraAllocatePeIpTableEntry(Handle, &entry);
            if (status != VEK_SUCCESS) return status;
            *EntryIndex = entry;
            rimo_local_mac_ipaddr_entry_info info{};
            std::memcpy(info.mac_addr, MacAddress, sizeof info.mac_addr);
            info.entry_idx = entry;
            status = Posted(dev, dev->cqp_misc_ops->add_local_mac_ipaddr_entry(dev->cqp, &info, 0, TRUE),
                            "add_local_mac_ipaddr_entry returned error 0x%x \n", RIMO_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
            // An entry allocated but never filled goes back to the device: no caller holds it.
            if (status != VEK_SUCCESS)
                (void)Posted(dev, dev->cqp_misc_ops->del_local_mac_ipaddr_entry(dev->cqp, 0, entry, FALSE, TRUE),
                             "delete_local_ipaddr_entry returned error 0x%x \n", RIMO_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
            return status;
        }
        case VEK_PE_IP_TABLE_DELETE_ENTRY:
            // The index comes from the caller's record, so its range is checked before it reaches
            // the engine.
            if (*EntryIndex >= kLocalMacEntries) return 1;
            return Posted(dev, dev->cqp_misc_ops->del_local_mac_ipaddr_entry(dev->cqp, 0, *EntryIndex, FALSE, TRUE),
                          "delete_local_ipaddr_entry returned error 0x%x \n", RIMO_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
        default: return 1;
    }
}

VEK_STATUS _VekOstraManageAcceleratedPortBitVectorTable(VEK_ADAPTER_HANDLE Handle, UINT16 LocalPort, BOOLEAN AddPort) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    rimo_apbvt_info info{};
    info.port = LocalPort;
    info.add = AddPort;
    return Posted(dev, dev->cqp_misc_ops->manage_apbvt_entry(dev->cqp, &info, 0, TRUE),
                  "manage_apbvt_entry returned error 0x%x \n", RIMO_CQP_OP_MANAGE_APBVT);
}

VEK_STATUS _VekOstraManageQuadHashTable(VEK_ADAPTER_HANDLE Handle, rimo_quad_entry_type EntryType) {
    Entering(__func__);
    (void)Handle;
    (void)EntryType;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraCreateProtectionDomain(VEK_ADAPTER_HANDLE Handle, UINT16 PdId, rimo_sc_pd *Pd) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Pd == nullptr) return 1;
    // No wait follows, unlike for the queues: only the caller's record is set up. Teardown
    // therefore has no command to post for a domain and just clears the record.
    dev->iw_pd_ops->pd_init(dev, Pd, PdId);
    return VEK_SUCCESS;
}

// ---- Completion queues and queue pairs -------------------------------------------------------------------------------

VEK_STATUS _VekOstraInitializePeCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 CqId, rimo_sc_cq *Cq) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Cq == nullptr) return 1;
    UINT64 shadow_pa = 0, ring_pa = 0;
    void *shadow = Dma(Handle, kShadowBytes, kAlign, shadow_pa);
    void *ring = Dma(Handle, kCqRingBytes, kAlign, ring_pa);
    // Both allocations are tried before either is tested, so one branch covers the failure of one
    // or both.
    if (shadow == nullptr || ring == nullptr) {
        FreeDma(Handle, shadow);
        FreeDma(Handle, ring);
        return kNoMemory;
    }
    rimo_cq_init_info info{};
    info.dev = dev;
    // Ring and shadow area are each described twice: by physical address for the device and by
    // virtual address for the host code that polls them.
    info.cq_base_pa = ring_pa;
    info.shadow_area_pa = shadow_pa;
    info.pbl_chunk_size = 1;
    info.cq_uk_init_info.cq_base = static_cast<rimo_ccqe *>(ring);
    info.cq_uk_init_info.shadow_area = static_cast<UINT64 *>(shadow);
    info.cq_uk_init_info.cq_size = VEK_PE_CQ_SIZE;
    info.cq_uk_init_info.cq_id = CqId;
    // Three stages share the cleanup below: cq_init fills in the host record, the doorbell pointer
    // it worked out is tested, and only then does cq_create post the command that makes the queue
    // known to the engine.
    rimo_status_code ret = dev->iw_priv_cq_ops->cq_init(Cq, &info);
    VEK_STATUS status = VEK_SUCCESS;
    if (ret != RIMO_SUCCESS) {
        VekMaskedDebugPrint(kMaskShared, "iwarp_cq_init returned error 0x%x \n", static_cast<UINT32>(ret));
        status = kEngineFailed;
    } else if (Cq->cq_uk.cqe_alloc_reg == nullptr) {
        // The arm doorbell lies past the mapped register space (or nothing is mapped): no CQ is created.
        VekMaskedDebugPrint(kMaskShared, "iwarp_cq_init: no CQ doorbell in the mapped register space\n");
        status = kEngineFailed;
    } else {
        status = Posted(dev, dev->iw_priv_cq_ops->cq_create(Cq, 0, TRUE, TRUE), "iwarp_cq_create returned error 0x%x \n",
                        RIMO_CQP_OP_CREATE_CQ);
    }
    if (status != VEK_SUCCESS) {
        // The local pointers are freed, not those in *Cq, because a failed cq_init may not have
        // stored them. The reset that follows keeps a later teardown from destroying this queue or
        // freeing its memory again.
        FreeDma(Handle, shadow);
        FreeDma(Handle, ring);
        *Cq = rimo_sc_cq{};
    }
    return status;
}

VEK_STATUS _VekOstraDestroyPeCompletionQueue(VEK_ADAPTER_HANDLE Handle, rimo_sc_cq *Cq) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Cq == nullptr) return 1;
    // The ring and shadow area are freed only after the engine has confirmed the destroy, because
    // until then it may still write to them. On failure the record stays whole, so the call can be
    // repeated.
    const VEK_STATUS status = Posted(dev, dev->iw_priv_cq_ops->cq_destroy(Cq, 0, TRUE),
                                     "iwarp_cq_destroy returned error 0x%x \n", RIMO_CQP_OP_DESTROY_CQ);
    if (status != VEK_SUCCESS) return status;
    FreeCqMemory(Handle, Cq);
    return VEK_SUCCESS;
}

// `Info` must already point to the TCP and iWARP offload records and name the completion queue,
// since qp_setctx turns it into the hardware context. The queue pair takes five DMA blocks and two
// host arrays of work request ids; any failure gives all of them back and leaves *Qp cleared.
VEK_STATUS _VekOstraInitializePeQueuePair(VEK_ADAPTER_HANDLE Handle, rimo_sc_pd *Pd, rimo_qp_host_ctx_info *Info,
                                          UINT32 QpId, rimo_sc_qp *Qp) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Pd == nullptr || Info == nullptr || Qp == nullptr) return 1;
    UINT64 shadow_pa = 0, q2_pa = 0, ctx_pa = 0, sq_pa = 0, rq_pa = 0;
    void *shadow = Dma(Handle, kShadowBytes, kAlign, shadow_pa);
    void *q2 = Dma(Handle, kQ2Bytes, kAlign, q2_pa);
    void *ctx = Dma(Handle, RIMO_QP_CTX_SIZE, kAlign, ctx_pa);
    void *sq = Dma(Handle, kQueueBytes, kAlign, sq_pa);
    void *rq = Dma(Handle, kQueueBytes, kAlign, rq_pa);
    // The send side keeps one id per 32-byte ring slot, depth times fragments, while the receive
    // side needs just one per queue entry.
    UINT64 *sq_ids = Host<UINT64>(kSqSlots);
    UINT64 *rq_ids = Host<UINT64>(VEK_PE_QUEUE_DEPTH);
    *Qp = rimo_sc_qp{};
    // The pointers go into the record before they are tested, so that FreeQpMemory can release
    // whichever allocations succeeded when another failed.
    Qp->qp_uk.shadow_area = static_cast<UINT64 *>(shadow);
    Qp->q2_buf = static_cast<UINT8 *>(q2);
    Qp->hw_host_ctx = static_cast<UINT64 *>(ctx);
    Qp->qp_uk.sq_base = static_cast<UINT64 *>(sq);
    Qp->qp_uk.rq_base = static_cast<UINT64 *>(rq);
    Qp->qp_uk.sq_wrid_array = sq_ids;
    Qp->qp_uk.rq_wrid_array = rq_ids;
    if (shadow == nullptr || q2 == nullptr || ctx == nullptr || sq == nullptr || rq == nullptr || sq_ids == nullptr ||
        rq_ids == nullptr) {
        FreeQpMemory(Handle, Qp);
        return kNoMemory;
    }
    rimo_qp_init_info info{};
    // A reference into `info`: what is set through `uk` travels with the outer record to qp_init.
    rimo_qp_uk_init_info &uk = info.qp_uk_init_info;
    uk.sq = static_cast<UINT64 *>(sq);
    uk.rq = static_cast<UINT64 *>(rq);
    uk.shadow_area = static_cast<UINT64 *>(shadow);
    uk.sq_wrid_array = sq_ids;
    uk.rq_wrid_array = rq_ids;
    uk.qp_id = QpId;
    uk.sq_size = VEK_PE_QUEUE_DEPTH;
    uk.rq_size = VEK_PE_QUEUE_DEPTH;
    uk.max_sq_frag_cnt = VEK_PE_MAX_FRAGMENTS;
    uk.max_rq_frag_cnt = VEK_PE_MAX_FRAGMENTS;
    info.pd = Pd;
    info.host_ctx = static_cast<UINT64 *>(ctx);
    info.host_ctx_pa = ctx_pa;
    info.q2 = static_cast<UINT8 *>(q2);
    info.q2_pa = q2_pa;
    info.sq_pa = sq_pa;
    info.rq_pa = rq_pa;
    info.shadow_area_pa = shadow_pa;
    bool ok = dev->iw_priv_qp_ops->qp_init(Qp, &info) == RIMO_SUCCESS;
    // A queue pair whose doorbell lies past the mapped register space (or without one) would never be served.
    if (ok && Qp->qp_uk.wqe_alloc_reg == nullptr) {
        VekMaskedDebugPrint(kMaskShared, "iwarp_qp_init: no QP doorbell in the mapped register space\n");
        ok = false;
    }
    // The context must be complete before qp_create, because the engine loads the queue pair's
    // state from that memory when it carries out the command.
    if (ok) ok = dev->iw_priv_qp_ops->qp_setctx(Qp, static_cast<UINT64 *>(ctx), Info) == RIMO_SUCCESS;
    if (ok) {
        rimo_create_qp_info create{};
        create.cq_num_valid = TRUE;
        // The && keeps the wait from running when the create was not posted; it would otherwise
        // wait for a completion that never arrives.
        ok = dev->iw_priv_qp_ops->qp_create(Qp, &create, 0, TRUE) == RIMO_SUCCESS &&
             dev->cqp_ops->poll_for_cqp_op_done(dev->cqp, RIMO_CQP_OP_CREATE_QP, nullptr) == RIMO_SUCCESS;
    }
    if (!ok) {
        // Each failing stage ends here with the same status; only the doorbell case has printed a
        // reason of its own.
        FreeQpMemory(Handle, Qp);
        return kEngineFailed;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDestroyPeQueuePair(VEK_ADAPTER_HANDLE Handle, rimo_sc_qp *Qp) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Qp == nullptr) return 1;
    // As with the completion queue, memory is released only after a confirmed destroy.
    // FreeQpMemory then leaves sq_base null, so a repeated teardown skips this queue pair.
    const VEK_STATUS status = Posted(dev, dev->iw_priv_qp_ops->qp_destroy(Qp, 0, FALSE, FALSE, TRUE),
                                     "iwarp_qp_destroy returned error 0x%x \n", RIMO_CQP_OP_DESTROY_QP);
    if (status != VEK_SUCCESS) return status;
    FreeQpMemory(Handle, Qp);
    return VEK_SUCCESS;
}

// ---- Connection ends -------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraInitializeIwarpResources(VEK_ADAPTER_HANDLE Handle, VEK_PE_INIT_IWARP_RESOURCES_INFO *InitInfo,
                                             VEK_PE_IWARP_RESOURCES_INFO *Resources) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (InitInfo == nullptr || Resources == nullptr || InitInfo->SourceMacAddress == nullptr) return 1;

    // Only offload records the caller did not supply are allocated. A null own_tcp or own_iwarp
    // means that the caller's record is in use, and release() then leaves that one alone.
    rimo_qp_host_ctx_info *ctx = Host<rimo_qp_host_ctx_info>();
    rimo_tcp_offload_info *own_tcp = InitInfo->TcpOffloadInfo == nullptr ? Host<rimo_tcp_offload_info>() : nullptr;
    rimoarp_offload_info *own_iwarp = InitInfo->IwarpOffloadInfo == nullptr ? Host<rimoarp_offload_info>() : nullptr;
    // If the allocation of a missing record fails, both candidates are null, so `tcp` (and
    // likewise `iwarp`) ends up null and the test below catches it.
    rimo_tcp_offload_info *tcp = own_tcp != nullptr ? own_tcp : InitInfo->TcpOffloadInfo;
    rimoarp_offload_info *iwarp = own_iwarp != nullptr ? own_iwarp : InitInfo->IwarpOffloadInfo;
    // Runs on each way out from here, success included: the three records are needed only until
    // the queue pair's context has been written.
    auto release = [&] {
        FreeHost(ctx);
        FreeHost(own_tcp);
        FreeHost(own_iwarp);
    };
    if (ctx == nullptr || tcp == nullptr || iwarp == nullptr) {
        release();
        return kNoMemory;
    }
    if (own_tcp != nullptr) _VekOstraSetDefaultIwarpTcpOffloadInfo(own_tcp);
    if (own_iwarp != nullptr) _VekOstraSetDefaultIwarpOffloadInfo(own_iwarp);

    // Frees the temporary records but does not undo earlier steps. What was already built stays
    // noted in *Resources, and _VekOstraFreeIwarpResources has to be called to give it back.
    // *Resources is not cleared on entry either, so it should arrive zeroed: leftover values would
    // be taken for things to free.
    auto fail = [&](VEK_STATUS status, const CHAR *message) {
        VekMaskedDebugPrint(kMaskFailure, "%s", message);
        release();
        return status;
    };
    VEK_STATUS status = _VekOstraManagePeArpTable(Handle, InitInfo->SourceMacAddress, InitInfo->ArpTableIndex);
    if (status != VEK_SUCCESS) return fail(status, "Failed to initialize ARP Table entry\n");
    // Each step notes its result in *Resources only after it succeeded, which is what lets the
    // teardown undo exactly the steps that were done. Here the copied MAC bytes are the mark,
    // since index 0 can be a real entry.
    Resources->ArpTableIndex = InitInfo->ArpTableIndex;
    std::memcpy(Resources->SourceMacAddress, InitInfo->SourceMacAddress, sizeof Resources->SourceMacAddress);

    status = _VekOstraManagePeIpTable(Handle, InitInfo->SourceMacAddress, InitInfo->SourceIpv4Address, 0, 0,
                                      VEK_PE_IP_TABLE_ADD_ENTRY, &Resources->IpTableIndex);
    if (status != VEK_SUCCESS) {
        // The failed add may have left the index of an entry that was already given back.
        Resources->IpTableIndex = 0;
        return fail(status, "Failed to initialize IP Table entry\n");
    }
    Resources->SourceIpv4Address = InitInfo->SourceIpv4Address;

    status = _VekOstraManageAcceleratedPortBitVectorTable(Handle, InitInfo->SourcePort, TRUE);
    if (status != VEK_SUCCESS) return fail(status, "Failed to initialize APBVT entry\n");
    Resources->SourcePort = InitInfo->SourcePort;

    status = _VekOstraCreateProtectionDomain(Handle, InitInfo->ProtectionDomainId, &Resources->ProtectionDomain);
    if (status != VEK_SUCCESS) {
        Resources->ProtectionDomain = rimo_sc_pd{};
        return fail(status, "Failed to initialize Protection Domain\n");
    }

    status = _VekOstraInitializePeCompletionQueue(Handle, InitInfo->CompletionQueueId, &Resources->CompletionQueue);
    if (status != VEK_SUCCESS) return fail(status, "Failed to initialize Completion Queue\n");

    // The contexts: the destination is the one asked for (the record takes it only once the end is built), and
    // every completion names the queue pair record the poll follows.
    tcp->src_port = Resources->SourcePort;
    // These writes land in the caller's own offload records when it supplied them, so a record
    // reused for another connection carries this one's ports, addresses and domain until it is set
    // up again.
    tcp->dst_port = InitInfo->DestinationPort;
    tcp->dest_ip_addr3 = InitInfo->DestinationIpv4Address;
    tcp->arp_idx = Resources->ArpTableIndex;
    tcp->tcp_state = 0;
    // Sequence state starts at zero whatever a supplied record held.
    tcp->snd_nxt = tcp->rcv_nxt = tcp->snd_max = tcp->snd_una = tcp->snd_wl1 = tcp->snd_wl2 = 0;
    iwarp->pd_id = Resources->ProtectionDomain.pd_id;
    ctx->tcp_info = tcp;
    ctx->iwarp_info = iwarp;
    // One completion queue serves both directions, so a poll can return a send or a receive.
    ctx->send_cq_num = ctx->rcv_cq_num = InitInfo->CompletionQueueId;
    // The address of the record itself is handed to the engine, so *Resources must not be moved or
    // copied elsewhere while the queue pair exists.
    ctx->qp_compl_ctx = reinterpret_cast<UINT64>(&Resources->QueuePair.qp_uk);
    ctx->push_idx = 0;
    ctx->push_mode_en = FALSE;
    ctx->tcp_info_valid = TRUE;
    ctx->iwarp_info_valid = TRUE;

    status = _VekOstraInitializePeQueuePair(Handle, &Resources->ProtectionDomain, ctx, InitInfo->QueuePairId,
                                            &Resources->QueuePair);
    if (status != VEK_SUCCESS) return fail(status, "Failed to initialize Queue Pair\n");

    status = _VekOstraManageQuadHashTable(Handle, RIMO_QHASH_TYPE_TCP_ESTABLISHED);
    if (status != VEK_SUCCESS) return fail(status, "Failed to initialize Quad Hash entry\n");
    Resources->DestinationIpv4Address = InitInfo->DestinationIpv4Address;
    Resources->DestinationPort = InitInfo->DestinationPort;
    release();
    return VEK_SUCCESS;
}

// Works on complete and on partly built ends, because each part is freed only if its mark in the
// record is set. A mark is cleared once its part is gone, so after an error return the call can be
// repeated and goes on from the step that failed.
VEK_STATUS _VekOstraFreeIwarpResources(VEK_ADAPTER_HANDLE Handle, VEK_PE_IWARP_RESOURCES_INFO *Resources) {
    Entering(__func__);
    if (Resources == nullptr) return 1;
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    auto fail = [](VEK_STATUS status, const CHAR *message) {
        VekMaskedDebugPrint(kMaskFailure, "%s", message);
        return status;
    };
    if (Resources->DestinationIpv4Address != 0 || Resources->DestinationPort != 0) {
        const VEK_STATUS status = _VekOstraManageQuadHashTable(Handle, RIMO_QHASH_TYPE_TCP_ESTABLISHED);
        if (status != VEK_SUCCESS) return fail(status, "Failed to free Quad Hash entry\n");
        Resources->DestinationIpv4Address = 0;
        Resources->DestinationPort = 0;
    }
    // Starts as success so that an end without a queue pair still gets its completion queue
    // destroyed. A failed queue pair destroy skips the completion queue, which that pair still
    // refers to.
    VEK_STATUS status = VEK_SUCCESS;
    if (Resources->QueuePair.qp_uk.sq_base != nullptr)
        status = _VekOstraDestroyPeQueuePair(Handle, &Resources->QueuePair);
    if (status == VEK_SUCCESS && Resources->CompletionQueue.cq_uk.cq_base != nullptr)
        status = _VekOstraDestroyPeCompletionQueue(Handle, &Resources->CompletionQueue);
    // One message covers both destroys; the line printed earlier by Posted tells which command
    // failed.
    if (status != VEK_SUCCESS) return fail(status, "Failed to free Queue Pair\n");
    Resources->ProtectionDomain = rimo_sc_pd{};
    if (Resources->SourcePort != 0) {
        status = _VekOstraManageAcceleratedPortBitVectorTable(Handle, Resources->SourcePort, FALSE);
        if (status != VEK_SUCCESS) return fail(status, "Failed to delete APBVT entry\n");
        Resources->SourcePort = 0;
    }
    // The address is the mark here, not the index, because 0 is also a possible table index.
    if (Resources->SourceIpv4Address != 0) {
        status = _VekOstraManagePeIpTable(Handle, nullptr, 0, 0, 0, VEK_PE_IP_TABLE_DELETE_ENTRY,
                                          &Resources->IpTableIndex);
        if (status != VEK_SUCCESS) return fail(status, "Failed to delete IP Table entry\n");
        Resources->SourceIpv4Address = 0;
        Resources->IpTableIndex = 0;
    }
    // Only the ARP entry this end added (its MAC bytes recorded) is deleted: index 0 of a freed end may be another's.
    if (MacSet(Resources->SourceMacAddress)) {
        // A null MAC address asks for deletion. Failure is only printed: the mark is cleared and
        // the call returns success, so this step, unlike those above, is not repeated by a second
        // call.
        if (_VekOstraManagePeArpTable(Handle, nullptr, Resources->ArpTableIndex) != VEK_SUCCESS)
            VekMaskedDebugPrint(kMaskFailure, "Failed to delete ARP Table entry\n");
        std::memset(Resources->SourceMacAddress, 0, sizeof Resources->SourceMacAddress);
        Resources->ArpTableIndex = 0;
    }
    return VEK_SUCCESS;
}

// ---- Memory regions --------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraRegisterPeSteeringTag(VEK_ADAPTER_HANDLE Handle, rimo_sc_pd *Pd, UINT32 STagId,
                                          UINT32 AllocationAmount, UINT16 AccessRights,
                                          VEK_PE_MEMORY_REGION_WITH_STAG *Region) {
    Entering(__func__);
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    if (Pd == nullptr || Region == nullptr) return 1;
    // The tag is allocated first, then the buffer, and last the two are tied together by the
    // registration. *Region is written only when all three have succeeded.
    rimo_allocate_stag_info stag{};
    stag.total_len = AllocationAmount;
    stag.stag_idx = STagId;
    stag.pd_id = Pd->pd_id;
    stag.remote_access = TRUE;
    stag.use_pf_rid = TRUE;
    VEK_STATUS status = Posted(dev, dev->mr_ops->alloc_stag(dev, &stag, 0, TRUE), "alloc_stag returned error 0x%x \n",
                               RIMO_CQP_OP_ALLOC_STAG);
    if (status != VEK_SUCCESS) return status;
    // From here on a failure gives the tag back as well.
    auto give_back = [&] {
        rimo_dealloc_stag_info info{};
        info.pd_id = Pd->pd_id;
        info.stag_idx = STagId;
        (void)Posted(dev, dev->mr_ops->dealloc_stag(dev, &info, 0, TRUE), "dealloc_stag returned error 0x%x \n",
                     RIMO_CQP_OP_DEALLOC_STAG);
    };
    UINT64 pa = 0;
    // A size of zero takes the same way out as a failed allocation: the tag just obtained is given
    // back and kNoMemory is returned.
    void *buffer = AllocationAmount == 0 ? nullptr : Dma(Handle, AllocationAmount, 0, pa);
    if (buffer == nullptr) {
        give_back();
        return kNoMemory;
    }
    rimo_reg_ns_stag_info reg{};
    // One start address stands for the whole buffer and no page list is filled in, so the buffer
    // has to be physically contiguous.
    reg.reg_addr_pa = pa;
    reg.va = buffer;
    reg.total_len = AllocationAmount;
    reg.page_size = 4096;
    // Zero-based addressing means that work requests name offsets into the region, not virtual
    // addresses. This is why the posting functions use offset 0 for its start.
    reg.addr_type = RIMO_ADDR_TYPE_ZERO_BASED;
    reg.stag_idx = STagId;
    reg.access_rights = AccessRights;
    reg.pd_id = Pd->pd_id;
    reg.use_pf_rid = TRUE;
    status = Posted(dev, dev->mr_ops->mr_reg_non_shared(dev, &reg, 0, TRUE), "mr_reg_non_shared returned error 0x%x \n",
                    RIMO_CQP_OP_REG_MR);
    if (status != VEK_SUCCESS) {
        // The buffer is freed before the tag is returned; the tag was never registered to it.
        FreeDma(Handle, buffer);
        give_back();
        return status;
    }
    Region->VirtualAddress = buffer;
    Region->PhysicalAddress = pa;
    Region->Size = AllocationAmount;
    // Kept as a pointer, not a copy: posting and freeing both read pd_id through it. If the domain
    // lives in a connection's resource record, free the region before that connection, whose
    // teardown clears the domain.
    Region->ProtectionDomain = Pd;
    Region->STagId = STagId;
    Region->AccessRights = AccessRights;
    Region->AddressType = RIMO_ADDR_TYPE_ZERO_BASED;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraFreePeSteeringTag(VEK_ADAPTER_HANDLE Handle, VEK_PE_MEMORY_REGION_WITH_STAG *Region) {
    Entering(__func__);
    if (Region == nullptr) return 1;
    rimo_sc_dev *dev = nullptr;
    if (const VEK_STATUS status = Engine(Handle, dev); status != VEK_SUCCESS) return status;
    // A null domain marks a record that holds no registration, so a region already freed posts no
    // command. The tag goes back while its buffer still exists.
    if (Region->ProtectionDomain != nullptr) {
        rimo_dealloc_stag_info info{};
        info.pd_id = Region->ProtectionDomain->pd_id;
        info.stag_idx = Region->STagId;
        (void)Posted(dev, dev->mr_ops->dealloc_stag(dev, &info, 0, TRUE), "dealloc_stag returned error 0x%x \n",
                     RIMO_CQP_OP_DEALLOC_STAG);
    }
    FreeDma(Handle, Region->VirtualAddress);
    *Region = VEK_PE_MEMORY_REGION_WITH_STAG{};
    return VEK_SUCCESS;
}

// ---- Work requests and completions -----------------------------------------------------------------------------------

namespace {

// Tests run from cheap to dependent: null arguments, then queues and region being built, and only
// then the domain ids, which need the region's domain pointer. Ids are compared, not addresses: a
// region of domain 5 on an end of domain 7 gives kOtherDomain.
VEK_STATUS CheckPost(const VEK_PE_MEMORY_REGION_WITH_STAG *Region, const VEK_PE_IWARP_RESOURCES_INFO *Resources) {
    if (Region == nullptr || Resources == nullptr) return 1;
    if (Resources->QueuePair.qp_uk.sq_base == nullptr || Resources->CompletionQueue.cq_uk.cq_base == nullptr ||
        Region->ProtectionDomain == nullptr)
        return kNotReady;
    if (Region->ProtectionDomain->pd_id != Resources->ProtectionDomain.pd_id) return kOtherDomain;
    return VEK_SUCCESS;
}

// The counterpart of Posted for queue operations: nothing is waited for, because work requests
// finish later and are collected by polling the completion queue.
VEK_STATUS Verb(rimo_status_code ret, const CHAR *name) {
    if (ret == RIMO_SUCCESS) return VEK_SUCCESS;
    VekMaskedDebugPrint(kMaskShared, "%s returned error 0x%x \n", name, static_cast<UINT32>(ret));
    return kEngineFailed;
}

}  // namespace

VEK_STATUS _VekOstraPostWorkRequestToIwarpReceiveQueue(VEK_PE_MEMORY_REGION_WITH_STAG *Region,
                                                       VEK_PE_IWARP_RESOURCES_INFO *Resources, UINT64 WorkRequestId) {
    Entering(__func__);
    if (const VEK_STATUS status = CheckPost(Region, Resources); status != VEK_SUCCESS) return status;
    // The fragment entry is needed only during the post call and is freed right after it; the
    // region's buffer, by contrast, must stay until the request completes.
    rimo_sge *entry = Host<rimo_sge>();
    if (entry == nullptr) return kNoMemory;
    *entry = rimo_sge{0, Region->Size, _VekOstraRegionTag(*Region)};
    rimo_post_rq_info info{};
    // The caller's id is what ties the later completion to this request, so it should be unique
    // among the outstanding ones.
    info.wr_id = WorkRequestId;
    info.sg_list = entry;
    info.num_sges = 1;
    rimo_qp_uk *qp = &Resources->QueuePair.qp_uk;
    const VEK_STATUS status = Verb(qp->ops->iw_post_receive(qp, &info), "iw_post_receive");
    FreeHost(entry);
    return status;
}

VEK_STATUS _VekOstraPostWorkRequestToIwarpSendQueue(VEK_PE_MEMORY_REGION_WITH_STAG *Region,
                                                    VEK_PE_IWARP_RESOURCES_INFO *Resources, UINT64 WorkRequestId) {
    Entering(__func__);
    if (const VEK_STATUS status = CheckPost(Region, Resources); status != VEK_SUCCESS) return status;
    rimo_sge *entry = Host<rimo_sge>();
    if (entry == nullptr) return kNoMemory;
    *entry = rimo_sge{0, Region->Size, _VekOstraRegionTag(*Region)};
    rimo_post_sq_info info{};
    info.wr_id = WorkRequestId;
    info.op_type = 0x03;
    // Asks for a completion entry, without which a successful send would not show up in the poll.
    info.signaled = TRUE;
    // A single fragment covers the whole region, so the message length is always Region->Size.
    info.op.send.sg_list = entry;
    info.op.send.num_sges = 1;
    rimo_qp_uk *qp = &Resources->QueuePair.qp_uk;
    const VEK_STATUS status = Verb(qp->ops->iw_send(qp, &info, 0, TRUE), "iw_send");
    FreeHost(entry);
    return status;
}

VEK_STATUS _VekOstraGetWorkQueueCompletion(VEK_PE_IWARP_RESOURCES_INFO *Resources, rimo_cq_poll_info *Info) {
    Entering(__func__);
    if (Resources == nullptr || Info == nullptr) return 1;
    rimo_cq_uk *cq = &Resources->CompletionQueue.cq_uk;
    // Only the record is checked, since polling reads queue memory directly and posts no control
    // command.
    if (cq->cq_base == nullptr) return kNotReady;
    // Makes a single poll call with no loop or wait, so a caller that expects a completion must
    // call again. Each result other than RIMO_SUCCESS becomes kEngineFailed, with the detailed
    // code only in the debug print.
    return Verb(cq->ops->iw_cq_poll_completion(cq, Info, TRUE), "iw_cq_poll_completion");
}
