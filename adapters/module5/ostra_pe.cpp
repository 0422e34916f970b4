// The RDMA protocol engine's start and stop on one VSI of an open 40 Gb adapter: the RDMA device record, the
// control queue pair (CQP), the engine's host memory cache with its PBLE pool, the CQP's completion queue (CCQ),
// the completion event queue it reports to (CCEQ) and the asynchronous event queue (AEQ), built in that order and
// taken down in the reverse one; and the engine's ARP cache entries.
#include <cstring>

#include "module5.h"
#include "ostra_dma.h"
#include "rimo.h"
#include "rimo_internal.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

// Results of the start and stop steps: kBadHandle answers a handle that Present refuses,
// kNotPresent a queue whose record pointer is null, kDestroyFailed a destroy the shared code
// refused and kEngineFailed a failed start command. An argument out of range is answered with a
// plain 1.
constexpr VEK_STATUS kBadHandle = 0xC5DA2001u;
constexpr VEK_STATUS kNoMemory = 0xC5DA0002u;
constexpr VEK_STATUS kNotPresent = 0xC5DA1005u;
constexpr VEK_STATUS kDestroyFailed = 0xC5DA1004u;
constexpr VEK_STATUS kEngineFailed = 0xC5DA8001u;

constexpr UINT32 kPeEnable = 0xB81A0;        // bit 0: the engine is enabled in this function
// One 32-bit register per VSI: VSI 5 has its RDMA bits at 0x20D800 + 20 = 0x20D814. kVsiCount
// bounds the index, so the last register reached is 0x20DDFC; a larger number would write into
// whatever follows the block.
constexpr UINT32 kVsiRdmaCtrl = 0x20D800;    // + 4 x VSI
constexpr UINT32 kVsiLoopback = 0x209800;    // + 4 x VSI
constexpr UINT32 kVsiCount = 384;
// kUdaEnable is three bits (2, 3 and 5) that are switched together; with kIwarpEnable the full set
// is 0x2E.
constexpr UINT32 kIwarpEnable = 0x2, kUdaEnable = 0x2C, kVsiLoopbackEnable = 0x100000;

constexpr UINT32 kFpmBufferBytes = 128;
// Counted in entries, not bytes: it sizes the CQP's ring and also the scratch array, which gets
// one UINT64 per entry, so the two cannot drift apart.
constexpr UINT32 kCqpSqSize = 4;
constexpr UINT32 kCcqEntries = 4;
constexpr UINT32 kHmcQueuePairs = 128;
constexpr UINT32 kMaskFailure = 0x2000200, kMaskShared = 0x2000000;

void Entering(const CHAR *name) { VekMaskedDebugPrint(0x10000, "Entering %s\n", name); }

// Reads through the adapter's interface without a check of its own, so an entry point calls it
// only after Present has accepted the handle.
rimo_sc_dev *Dev(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->PeShared; }

using ostradma::Dma;
using ostradma::FreeDma;

// The size is a 32-bit product and no constructor runs, so T has to be a plain record with a small
// count. The result is null when the allocation fails, which every caller tests.
template <typename T>
T *Host(UINT32 count = 1) {
    return static_cast<T *>(_VekAllocateMemory(static_cast<UINT32>(sizeof(T)) * count, __FILE__, __LINE__));
}

// Clears only the variable it is given. Called on a local copy such as `cqp`, it leaves dev->cqp
// pointing at freed memory, which is why the callers set the device's pointer to null on the next
// line. A null pointer is skipped.
template <typename T>
void FreeHost(T *&pointer) {
    if (pointer != nullptr) _VekFreeMemory(static_cast<void *>(pointer), __FILE__, __LINE__);
    pointer = nullptr;
}

// A shared-code command of a start step: 0 when it succeeded, else its error printed with `format` and
// 0xC5DA8001.
VEK_STATUS Submitted(rimo_status_code ret, const CHAR *format) {
    if (ret == RIMO_SUCCESS) return VEK_SUCCESS;
    VekMaskedDebugPrint(kMaskShared, format, static_cast<UINT32>(ret));
    return kEngineFailed;
}

// The order of the tests matters: each one makes the next dereference possible, from the handle to
// its interface, the RDMA device record and the record's hw pointer.
bool Present(VEK_ADAPTER_HANDLE Handle) {
    return Handle != nullptr && Handle->AdapterInterface != nullptr && Dev(Handle) != nullptr &&
           Dev(Handle)->hw != nullptr;
}

// Changes only `Bits` and keeps the rest of the register. When the read fails nothing is written,
// since the other bits would then be unknown.
VEK_STATUS ReadModifyWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Bits, BOOLEAN Set) {
    UINT32 value = 0;
    VEK_STATUS status = VekReadMacRegister32(Handle, Offset, &value);
    if (status != VEK_SUCCESS) return status;
    value = Set ? value | Bits : value & ~Bits;
    return VekWriteMacRegister32(Handle, Offset, value);
}

}  // namespace

// ---- Steps of the start ------------------------------------------------------------------------------------------

BOOLEAN _VekOstraIsProtocolEngineEnabled(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsPf) {
    Entering(__func__);
    // The comparison is with TRUE itself, so another non-zero value counts as no physical
    // function. A register that cannot be read is answered as a disabled engine, which makes the
    // start refuse rather than go on.
    if (Handle == nullptr || IsPf != TRUE) return FALSE;
    UINT32 value = 0;
    if (VekReadMacRegister32(Handle, kPeEnable, &value) != VEK_SUCCESS) return FALSE;
    return (value & 1) != 0 ? TRUE : FALSE;
}

// Both features are set in one read and one write, so the VSI never passes through a state with
// only one of them changed. From a register of 0, both on gives 0x2E; both off clears exactly
// those bits.
VEK_STATUS _VekOstraEnableProtocolEngineForVsi(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN IwarpEnable,
                                               BOOLEAN UdaEnable) {
    Entering(__func__);
    if (Handle == nullptr) return kBadHandle;
    // Only the low 16 bits name the VSI: 0x10005 is taken as VSI 5. The range check must follow
    // the mask, as the masked number is what forms the register offset.
    const UINT32 vsi = VsiNumber & 0xFFFF;
    if (vsi >= kVsiCount) return 1;
    UINT32 value = 0;
    VEK_STATUS status = VekReadMacRegister32(Handle, kVsiRdmaCtrl + 4 * vsi, &value);
    if (status != VEK_SUCCESS) return status;
    value = IwarpEnable ? value | kIwarpEnable : value & ~kIwarpEnable;
    value = UdaEnable ? value | kUdaEnable : value & ~kUdaEnable;
    return VekWriteMacRegister32(Handle, kVsiRdmaCtrl + 4 * vsi, value);
}

VEK_STATUS _VekOstraEnableVsiLoopback(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN LoopbackEnable,
                                      BOOLEAN LocalLoopbackEnable) {
    Entering(__func__);
    (void)LocalLoopbackEnable;
    if (Handle == nullptr) return kBadHandle;
    const UINT32 vsi = VsiNumber & 0xFFFF;
    if (vsi >= kVsiCount) return 1;
    return ReadModifyWrite(Handle, kVsiLoopback + 4 * vsi, kVsiLoopbackEnable, LoopbackEnable);
}

// Gives the shared code its two 128-byte buffers, the register mapping and the function number.
// After a success the buffers belong to the device record and are freed by
// _VekOstraFreeProtocolEngineSharedCodeDevice; after a failure they are freed here.
VEK_STATUS _VekOstraInitializeProtocolEngineSharedCodeDevice(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsPf) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    UINT64 query_pa = 0, commit_pa = 0;
    void *query = Dma(Handle, kFpmBufferBytes, 4, query_pa);
    void *commit = Dma(Handle, kFpmBufferBytes, 4, commit_pa);
    // Preset to an error so that a failed allocation, which skips rimo_device_init, takes the same
    // cleanup path as a refused init.
    rimo_status_code ret = RIMO_ERR_NO_MEMORY;
    if (query != nullptr && commit != nullptr) {
        rimo_device_init_info info{};
        info.fpm_query_buf = static_cast<UINT64 *>(query);
        info.fpm_query_buf_pa = query_pa;
        info.fpm_commit_buf = static_cast<UINT64 *>(commit);
        info.fpm_commit_buf_pa = commit_pa;
        info.hw = dev->hw;
        info.bar0 = Handle->RegisterSet;
        info.bar0_len = _VekOstraMappedRegisterSpace(Handle);
        info.hmc_fn_id = _VekOstraShared(Handle)->pf_id;
        info.is_pf = IsPf;
        ret = rimo_device_init(dev, &info);
    }
    if (ret != RIMO_SUCCESS) {
        FreeDma(Handle, query);
        FreeDma(Handle, commit);
        // The init may already have stored the buffers in the record before it failed. Left there,
        // a non-null fpm_query_buf would make the next start take the engine for a started one and
        // release these buffers a second time.
        dev->fpm_query_buf = dev->fpm_commit_buf = nullptr;
        dev->fpm_query_buf_pa = dev->fpm_commit_buf_pa = 0;
        return kEngineFailed;
    }
    return VEK_SUCCESS;
}

// Needs the device record initialized first, since it works through dev->cqp_ops. Two host blocks
// (record and scratch array) and two DMA blocks (ring and context) are gathered and checked
// together, so one cleanup serves any mix of failures.
VEK_STATUS _VekOstraInitializePeControlQueuePair(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    UINT64 *scratch = Host<UINT64>(kCqpSqSize);
    rimo_sc_cqp *cqp = Host<rimo_sc_cqp>();
    // Published before the outcome is known. The failure path has to clear it again, because the
    // stop and the next start take a non-null dev->cqp for a CQP that was created.
    dev->cqp = cqp;
    UINT64 sq_pa = 0, ctx_pa = 0;
    void *sq = Dma(Handle, kCqpSqSize * RIMO_CQP_WQE_SIZE, 128, sq_pa);
    void *ctx = Dma(Handle, RIMO_CQP_CTX_SIZE, 128, ctx_pa);
    VEK_STATUS status = VEK_SUCCESS;
    if (scratch == nullptr || cqp == nullptr || sq == nullptr || ctx == nullptr) {
        status = kNoMemory;
    } else {
        rimo_cqp_init_info info{};
        info.dev = dev;
        info.sq = static_cast<rimo_cqp_wqe *>(sq);
        info.sq_pa = sq_pa;
        info.host_ctx = static_cast<UINT64 *>(ctx);
        info.host_ctx_pa = ctx_pa;
        info.scratch_array = scratch;
        info.sq_size = kCqpSqSize;
        UINT16 major = 0, minor = 0;
        rimo_status_code ret = dev->cqp_ops->cqp_init(cqp, &info);
        // Creation follows only a successful init. When it was the init that failed, the message
        // below shows major and minor still at 0.
        if (ret == RIMO_SUCCESS) ret = dev->cqp_ops->cqp_create(cqp, FALSE, &major, &minor);
        if (ret != RIMO_SUCCESS) {
            VekMaskedDebugPrint(kMaskShared, "cqp_create returned error 0x%x major 0x%x minor 0x%x\n",
                                static_cast<UINT32>(ret), major, minor);
            status = kEngineFailed;
        }
    }
    if (status != VEK_SUCCESS) {
        FreeDma(Handle, sq);
        FreeDma(Handle, ctx);
        FreeHost(scratch);
        FreeHost(cqp);
        dev->cqp = nullptr;
    }
    return status;
}

// Builds the engine's host memory in order: object counts from the FPM values, backing pages per
// object type, the commit through the CQP, then the PBLE pool. The CQP must already run, because
// the commit is a CQP command.
VEK_STATUS _VekOstraAllocateHmcForProtocolEngine(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_hmc_info *hi = Host<rimo_hmc_info>();
    rimo_hmc_obj_info *objects = Host<rimo_hmc_obj_info>(RIMO_HMC_IW_MAX);
    if (hi == nullptr || objects == nullptr) {
        FreeHost(hi);
        FreeHost(objects);
        return kNoMemory;
    }
    hi->signature = RIMO_HMC_INFO_SIGNATURE;
    hi->hmc_obj = objects;
    // From here the device record owns both blocks. Later failures therefore go through
    // _VekOstraFreeHmcForProtocolEngine at the end, whereas the allocation failure above had to
    // free them by hand.
    dev->hmc_info = hi;
    VEK_STATUS status = Submitted(rimo_config_fpm_values(dev, kHmcQueuePairs), "Init PE HMC FPM failed 0x%X\n");
    // Stops at the first type that fails, as the status is part of the loop condition. Types with
    // a count of 0 get no pages; the counts are read only after rimo_config_fpm_values has
    // succeeded.
    for (UINT32 type = 0; status == VEK_SUCCESS && type < RIMO_HMC_IW_MAX; ++type) {
        if (objects[type].cnt == 0) continue;
        rimo_hmc_create_obj_info info{};
        info.hmc_info = hi;
        info.rsrc_type = type;
        info.count = objects[type].cnt;
        info.entry_type = RIMO_SD_TYPE_PAGED;
        info.is_pf = TRUE;
        const rimo_status_code ret = dev->hmc_ops->create_hmc_object(dev, &info);
        if (ret != RIMO_SUCCESS) {
            VekMaskedDebugPrint(kMaskShared, "Create_hmc_object returned error 0x%x for type 0x%X, count 0x%X\n",
                                static_cast<UINT32>(ret), type, objects[type].cnt);
            status = kEngineFailed;
        }
    }
    if (status == VEK_SUCCESS)
        status = Submitted(dev->cqp_misc_ops->static_hmc_pages_allocated(dev->cqp, 0, dev->hmc_fn_id, TRUE, TRUE),
                           "static_hmc_pages_allocated returned error 0x%x \n");
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskShared, "PBLE hmc initialization \n");
        const UINT32 pbles = objects[RIMO_HMC_IW_PBLE].cnt;
        rimo_hmc_pble_info *pool = Host<rimo_hmc_pble_info>();
        dev->pble_info = pool;
        // Chunk records for the two pool sizes: 4096 PBLEs give 64 small and 4 large records. With
        // 1000 PBLEs the large count is 0, so no block is requested and the null pointer is not a
        // failure; the check below tests the count for that reason.
        rimo_pble_chunk_info *small = pbles >> 6 != 0 ? Host<rimo_pble_chunk_info>(pbles >> 6) : nullptr;
        rimo_pble_chunk_info *large = pbles >> 10 != 0 ? Host<rimo_pble_chunk_info>(pbles >> 10) : nullptr;
        if (pool != nullptr) {
            pool->type_info[RIMO_PBLE_256].chunk_info = small;
            pool->type_info[RIMO_PBLE_4K].chunk_info = large;
        }
        if (pool == nullptr || (pbles >> 6 != 0 && small == nullptr) || (pbles >> 10 != 0 && large == nullptr)) {
            // With a pool record both arrays are already stored in it and go with the common
            // release. Without one nothing refers to them, so they are freed here.
            if (pool == nullptr) {
                FreeHost(small);
                FreeHost(large);
            }
            status = kNoMemory;
        }
    }
    if (status == VEK_SUCCESS)
        status = Submitted(dev->hmc_ops->pf_hmc_init_pble(dev), "pf_hmc_init_pble returned error 0x%x \n");
    if (status == VEK_SUCCESS)
        status = Submitted(dev->hmc_ops->pf_hmc_allocate_pble(dev, RIMO_PBLE_4K, nullptr),
                           "pf_hmc_allocate_pble returned error 0x%x \n");
    if (status != VEK_SUCCESS) _VekOstraFreeHmcForProtocolEngine(Handle);
    return status;
}

// Builds the CCQ's record, ring and shadow area, then has the shared code initialize and create
// it. It comes after the CQP and the HMC, and its failure leaves both of those standing for the
// caller to release.
VEK_STATUS _VekOstraInitializePeControlCompletionQueue(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_cq *ccq = Host<rimo_sc_cq>();
    dev->ccq = ccq;
    UINT64 ring_pa = 0, shadow_pa = 0;
    // The entry size used for the ring goes with avoid_mem_cflct = TRUE below; changing one
    // without the other would make the ring's length disagree with its layout.
    void *ring = Dma(Handle, kCcqEntries * RIMO_CCQE_SIZE_AVOID_CFLCT, 128, ring_pa);
    void *shadow = Dma(Handle, 64, 128, shadow_pa);
    VEK_STATUS status = VEK_SUCCESS;
    if (ccq == nullptr || ring == nullptr || shadow == nullptr) {
        status = kNoMemory;
    } else {
        rimo_ccq_init_info info{};
        info.dev = dev;
        info.cq_base = static_cast<rimo_ccqe *>(ring);
        info.cq_pa = ring_pa;
        info.shadow_area = static_cast<UINT64 *>(shadow);
        info.shadow_area_pa = shadow_pa;
        info.num_elem = kCcqEntries;
        info.avoid_mem_cflct = TRUE;
        info.pbl_chunk_size = 1;
        rimo_status_code ret = dev->ccq_ops->ccq_init(ccq, &info);
        if (ret == RIMO_SUCCESS) ret = dev->ccq_ops->ccq_create(ccq, 0, TRUE, TRUE);
        status = Submitted(ret, "ccq_create returned error 0x%x \n");
    }
    if (status != VEK_SUCCESS) {
        FreeDma(Handle, ring);
        FreeDma(Handle, shadow);
        FreeHost(ccq);
        dev->ccq = nullptr;
        // The CQP programs segments on the registers again.
        if (dev->cqp != nullptr) dev->cqp->process_cqp_sds = rimo_update_sds_noccq;
    }
    return status;
}

VEK_STATUS _VekOstraInitializePeControlCompletionEventQueue(VEK_ADAPTER_HANDLE Handle, UINT32 CceqElements) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    // The upper bound also keeps the ring size within 32 bits: 0x1FFFF elements of 64 bytes are
    // 0x7FFFC0 bytes.
    if (CceqElements < 1 || CceqElements > 0x1FFFF) return 1;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_ceq *ceq = Host<rimo_sc_ceq>();
    dev->ceq[0] = ceq;
    UINT64 ring_pa = 0;
    void *ring = Dma(Handle, CceqElements * 64, 255, ring_pa);
    VEK_STATUS status = VEK_SUCCESS;
    if (ceq == nullptr || ring == nullptr) {
        status = kNoMemory;
    } else {
        rimo_ceq_init_info info{};
        info.dev = dev;
        info.ceqe_base = static_cast<rimo_ceqe *>(ring);
        info.ceqe_pa = ring_pa;
        info.elem_cnt = CceqElements;
        rimo_status_code ret = dev->ceq_ops->ceq_init(ceq, &info);
        if (ret == RIMO_SUCCESS) ret = dev->ceq_ops->cceq_create(ceq, 0);
        status = Submitted(ret, "cceq_create returned error 0x%x \n");
    }
    if (status != VEK_SUCCESS) {
        FreeDma(Handle, ring);
        FreeHost(ceq);
        dev->ceq[0] = nullptr;
    }
    return status;
}

VEK_STATUS _VekOstraInitializePeAsynchronousEventQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AeqElements) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    // At the upper bound the ring takes 0x7FFFF x 128 = 0x3FFFF80 bytes, still within the 32-bit
    // size.
    if (AeqElements < 1 || AeqElements > 0x7FFFF) return 1;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_aeq *aeq = Host<rimo_sc_aeq>();
    dev->aeq = aeq;
    UINT64 ring_pa = 0;
    void *ring = Dma(Handle, AeqElements * 128, 255, ring_pa);
    VEK_STATUS status = VEK_SUCCESS;
    if (aeq == nullptr || ring == nullptr) {
        status = kNoMemory;
    } else {
        rimo_aeq_init_info info{};
        info.dev = dev;
        info.aeqe_base = static_cast<rimo_aeqe *>(ring);
        info.aeq_elem_pa = ring_pa;
        info.elem_cnt = AeqElements;
        rimo_status_code ret = dev->aeq_ops->aeq_init(aeq, &info);
        if (ret == RIMO_SUCCESS) ret = dev->aeq_ops->aeq_create(aeq, 0, TRUE);
        // Creation has a second half: aeq_create_done runs only after aeq_create succeeded, and
        // the queue counts as built only when both did.
        if (ret == RIMO_SUCCESS) ret = dev->aeq_ops->aeq_create_done(aeq);
        status = Submitted(ret, "aeq_create returned error 0x%x \n");
    }
    if (status != VEK_SUCCESS) {
        FreeDma(Handle, ring);
        FreeHost(aeq);
        dev->aeq = nullptr;
    }
    return status;
}

// ---- Steps of the stop -------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraDestroyPeAsynchronousEventQueue(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_aeq *aeq = dev->aeq;
    if (aeq == nullptr) return kNotPresent;
    rimo_status_code ret = dev->aeq_ops->aeq_destroy(aeq, 0, TRUE);
    if (ret == RIMO_SUCCESS) ret = dev->aeq_ops->aeq_destroy_done(aeq);
    if (ret != RIMO_SUCCESS) return kDestroyFailed;
    // The ring's address is kept only in the record, so the ring has to go before the record does.
    FreeDma(Handle, aeq->aeqe_base);
    FreeHost(aeq);
    dev->aeq = nullptr;
    return VEK_SUCCESS;
}

// Same rule as for the AEQ: both destroy steps must succeed before the ring and the record are
// freed, and dev->ceq[0] stays set on a refusal.
VEK_STATUS _VekOstraDestroyPeControlCompletionEventQueue(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_ceq *ceq = dev->ceq[0];
    if (ceq == nullptr) return kNotPresent;
    rimo_status_code ret = dev->ceq_ops->ceq_destroy(ceq, 0, TRUE);
    if (ret == RIMO_SUCCESS) ret = dev->ceq_ops->cceq_destroy_done(ceq);
    if (ret != RIMO_SUCCESS) return kDestroyFailed;
    FreeDma(Handle, ceq->ceqe_base);
    FreeHost(ceq);
    dev->ceq[0] = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDestroyPeControlCompletionQueuePair(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_cq *ccq = dev->ccq;
    if (ccq == nullptr) return kNotPresent;
    if (dev->ccq_ops->ccq_destroy(ccq, 0, TRUE) != RIMO_SUCCESS) return kDestroyFailed;
    // The ring and the shadow area are two separate DMA blocks whose addresses live in the record,
    // so both are freed ahead of it.
    FreeDma(Handle, ccq->cq_uk.cq_base);
    FreeDma(Handle, ccq->cq_uk.shadow_area);
    FreeHost(ccq);
    dev->ccq = nullptr;
    return VEK_SUCCESS;
}

// Also the cleanup of a half-finished allocation, so each part is tested before it is touched. It
// must run while the CQP still exists, because segments are cleared through it. Failed deletions
// are logged and passed over: the memory is released and success returned all the same.
VEK_STATUS _VekOstraFreeHmcForProtocolEngine(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_hmc_info *hi = dev->hmc_info;
    if (hi == nullptr) return 1;
    // Without segment entries no object can have been given pages, so there is nothing to delete
    // from the device and only host memory is left to free.
    if (hi->hmc_obj != nullptr && hi->sd_table.sd_entry != nullptr) {
        for (UINT32 type = 0; type < RIMO_HMC_IW_MAX; ++type) {
            if (hi->hmc_obj[type].cnt == 0) continue;
            rimo_hmc_del_obj_info info{};
            info.hmc_info = hi;
            info.rsrc_type = type;
            info.count = hi->hmc_obj[type].cnt;
            info.is_pf = TRUE;
            const rimo_status_code ret = dev->hmc_ops->del_hmc_object(dev, &info);
            if (ret != RIMO_SUCCESS)
                VekMaskedDebugPrint(kMaskShared, "delete_hmc_object returned error 0x%x for type 0x%X, count 0x%X\n",
                                    static_cast<UINT32>(ret), type, hi->hmc_obj[type].cnt);
        }
        dev->hmc_ops->pf_hmc_del_pble_objects(dev, hi->hmc_fn_id);
    }
    // Segments the device never took (or still holds after a failed clear) are released with the record; the
    // device's view of them went with the failed command.
    rimo_hmc_release_pages(dev->hw, hi);
    if (hi->sd_table.addr != nullptr) _VekFreeMemory(hi->sd_table.addr, __FILE__, __LINE__);
    hi->sd_table.addr = nullptr;
    hi->sd_table.sd_entry = nullptr;
    // The chunk arrays hang off the pool record and are freed before it. Here FreeHost gets the
    // device's own field, so pble_info is null afterwards.
    if (dev->pble_info != nullptr) {
        FreeHost(dev->pble_info->type_info[RIMO_PBLE_256].chunk_info);
        FreeHost(dev->pble_info->type_info[RIMO_PBLE_4K].chunk_info);
        FreeHost(dev->pble_info);
    }
    FreeHost(hi->hmc_obj);
    FreeHost(hi);
    dev->hmc_info = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDestroyPeControlQueuePair(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    rimo_sc_cqp *cqp = dev->cqp;
    if (cqp == nullptr) return kNotPresent;
    // The ring, the context and the scratch array stay in use until the destroy is confirmed; a
    // refusal frees none of them and leaves dev->cqp set.
    if (dev->cqp_ops->cqp_destroy(cqp) != RIMO_SUCCESS) return kDestroyFailed;
    FreeDma(Handle, cqp->sq_base);
    FreeDma(Handle, cqp->host_ctx);
    FreeHost(cqp->scratch_array);
    FreeHost(cqp);
    dev->cqp = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraFreeProtocolEngineSharedCodeDevice(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    FreeDma(Handle, dev->fpm_commit_buf);
    FreeDma(Handle, dev->fpm_query_buf);
    dev->fpm_query_buf_pa = dev->fpm_commit_buf_pa = 0;
    rimo_free_vf_query_fpm_bufs(dev);
    return VEK_SUCCESS;
}

// ---- Start and stop ----------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReleaseProtocolEngine(VEK_ADAPTER_HANDLE Handle) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    dev->pe_started = FALSE;
    if (dev->aeq != nullptr && _VekOstraDestroyPeAsynchronousEventQueue(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to deinitialize PE: Failed to destroy AEQ\n");
        return kDestroyFailed;
    }
    if (dev->ceq[0] != nullptr && _VekOstraDestroyPeControlCompletionEventQueue(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to deinitialize PE: Failed to destroy CCEQ\n");
        return kDestroyFailed;
    }
    if (dev->ccq != nullptr && _VekOstraDestroyPeControlCompletionQueuePair(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to deinitialize PE: Failed to destroy CCQ\n");
        return kDestroyFailed;
    }
    if (dev->hmc_info != nullptr && _VekOstraFreeHmcForProtocolEngine(Handle) != VEK_SUCCESS)
        VekMaskedDebugPrint(kMaskFailure, "Failed to free HMC structure\n");
    if (dev->cqp != nullptr && _VekOstraDestroyPeControlQueuePair(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to deinitialize PE: Failed to destroy CQP\n");
        return kDestroyFailed;
    }
    // The VSI's RDMA and loopback bits go back to what the start found, so that its LAN frames stop looping.
    if (dev->vsi_saved) {
        VekWriteMacRegister32(Handle, kVsiRdmaCtrl + 4 * dev->saved_vsi, dev->saved_vsi_rdma_ctrl);
        VekWriteMacRegister32(Handle, kVsiLoopback + 4 * dev->saved_vsi, dev->saved_vsi_loopback);
        dev->vsi_saved = FALSE;
    }
    // Last, since every step above works through the operations and buffers of the device record.
    return _VekOstraFreeProtocolEngineSharedCodeDevice(Handle);
}

// Checks, stops an engine that is already up, initializes the device record, notes the VSI's
// registers and then runs the build steps. pe_started becomes TRUE only after the last of them.
VEK_STATUS _VekOstraInitializeProtocolEngine(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN IsPf) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    const UINT32 vsi = VsiNumber & 0xFFFF;
    if (vsi >= kVsiCount) return 1;
    if (!_VekOstraIsProtocolEngineEnabled(Handle, IsPf)) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to initialize PE: Protocol Engine is disabled\n");
        return kEngineFailed;
    }
    rimo_sc_dev *dev = Dev(Handle);
    // A started engine is stopped first: a second start would lose what the first one built.
    if (dev->cqp != nullptr || dev->hmc_info != nullptr || dev->fpm_query_buf != nullptr) {
        const VEK_STATUS stopped = _VekOstraReleaseProtocolEngine(Handle);
        if (stopped != VEK_SUCCESS) return stopped;
    }
    VEK_STATUS status = _VekOstraInitializeProtocolEngineSharedCodeDevice(Handle, IsPf);
    // The device step frees its own buffers on failure and nothing else exists yet, so there is
    // nothing to release here.
    if (status != VEK_SUCCESS) return status;

    UINT32 rdma = 0, loopback = 0;
    // Read before the next steps change the bits. The values are kept only as a pair: if either
    // read fails nothing is saved, and the start goes on without a state to restore.
    if (VekReadMacRegister32(Handle, kVsiRdmaCtrl + 4 * vsi, &rdma) == VEK_SUCCESS &&
        VekReadMacRegister32(Handle, kVsiLoopback + 4 * vsi, &loopback) == VEK_SUCCESS) {
        dev->saved_vsi = static_cast<UINT16>(vsi);
        dev->saved_vsi_rdma_ctrl = rdma;
        dev->saved_vsi_loopback = loopback;
        dev->vsi_saved = TRUE;
    }
    const CHAR *failure = nullptr;
    // Each step runs only when the one before it succeeded, so `status` and `failure` belong to
    // the same, first failing step. The order follows the dependencies: the HMC needs the CQP, and
    // the CCQ needs both.
    if ((status = _VekOstraEnableProtocolEngineForVsi(Handle, vsi, TRUE, TRUE)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Can't enable RDMA and UDA for corresponding VSI\n";
    } else if ((status = _VekOstraEnableVsiLoopback(Handle, vsi, TRUE, TRUE)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Can't enable VSI loopback\n";
    } else if ((status = _VekOstraInitializePeControlQueuePair(Handle)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Failed to initialize CQP\n";
    } else if ((status = _VekOstraAllocateHmcForProtocolEngine(Handle)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Failed to setup HMC for Protocol Engine\n";
    } else if ((status = _VekOstraInitializePeControlCompletionQueue(Handle)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Failed to initialize CCQ/CQ0\n";
    } else if ((status = _VekOstraInitializePeControlCompletionEventQueue(Handle, 1)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Failed to initialize CCEQ/CEQ0\n";
    } else if ((status = _VekOstraInitializePeAsynchronousEventQueue(Handle, 1)) != VEK_SUCCESS) {
        failure = "Failed to initialize PE: Failed to initialize AEQ\n";
    }
    if (failure != nullptr) {
        VekMaskedDebugPrint(kMaskFailure, "%s", failure);
        // What the start built goes in the reverse order, as the stop takes it: the HMC's segments are cleared
        // through the CQP before the CQP goes.
        _VekOstraReleaseProtocolEngine(Handle);
        // The status of the failed step is returned, not that of the release.
        return status;
    }
    dev->pe_started = TRUE;
    VekMaskedDebugPrint(kMaskFailure, "Protocol Engine initialization completed successfully\n");
    return VEK_SUCCESS;
}

// ---- The engine's ARP cache --------------------------------------------------------------------------------------

VEK_STATUS _VekOstraManagePeArpTable(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 ArpTableIndex) {
    Entering(__func__);
    if (!Present(Handle)) return kBadHandle;
    rimo_sc_dev *dev = Dev(Handle);
    if (dev->cqp == nullptr) return kNotPresent;
    // The index is cast to 16 bits below; without this check 0x10003 would silently change entry
    // 3.
    if (ArpTableIndex > 0xFFFF) return 1;
    VEK_STATUS status = VEK_SUCCESS;
    if (MacAddress != nullptr) {
        rimo_add_arp_cache_entry_info info{};
        // Copies as many bytes as the entry's address field holds, so the caller's array must be
        // at least that long.
        std::memcpy(info.mac_addr, MacAddress, sizeof info.mac_addr);
        info.arp_index = static_cast<UINT16>(ArpTableIndex);
        info.permanent = TRUE;
        info.reach_max = 0xFFFFFFFF;
        status = Submitted(dev->cqp_misc_ops->add_arp_cache_entry(dev->cqp, &info, 0, TRUE),
                           "add_arp_cache_entry returned error 0x%x \n");
    } else {
        status = Submitted(dev->cqp_misc_ops->del_arp_cache_entry(dev->cqp, 0, static_cast<UINT16>(ArpTableIndex), TRUE),
                           "delete_arp_cache_entry returned error 0x%x \n");
    }
    // A command that was never accepted has no completion to wait for, so the poll is skipped.
    if (status != VEK_SUCCESS) return status;
    return Submitted(dev->cqp_ops->poll_for_cqp_op_done(dev->cqp, RIMO_CQP_OP_MANAGE_ARP, nullptr),
                     "poll_for_cqp_op_done returned error 0x%x \n");
}
