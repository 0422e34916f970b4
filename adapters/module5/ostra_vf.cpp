// Adapter module 5: virtual functions of an opened physical function, as the diagnostics' SR-IOV tests use them.
// A VF is a software object on the PF's side: the core's handle, filled here with a private interface record (its
// own shared-code record), a VSI on a VEB of the PF's switch, one MAC/VLAN filter and one queue pair taken from the
// PF's queues, and a VF admin queue programmed through the PF's register space. Every switch command goes through
// the PF's admin queue.
#include "ostra_vf.h"

#include <cstring>

#include "module5.h"
#include "ostra_adminq.h"
#include "ostra_adminq_cmd.h"
#include "ostra_devids.h"
#include "ostra_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekvirtual.h"

namespace {

constexpr UINT32 kTopic = 0x200;
constexpr UINT32 kVfAqEntries = 100;
constexpr UINT32 kVfAqBufferSize = 4096;
constexpr UINT32 kMessageTries = 10;
constexpr UINT32 kMessageWaitMicroseconds = 10'000;

// The VF admin-queue registers in the PF's register space, + 4 x the VF number; bit 31 of a length enables.
struct VfAqRegisters {
    UINT32 SendBaseLow, SendBaseHigh, SendLength, ReceiveBaseLow, ReceiveBaseHigh, ReceiveLength;
    UINT32 SendHead, SendTail, ReceiveHead, ReceiveTail;
};
constexpr VfAqRegisters kVfAq = {0x80800, 0x81000, 0x81800, 0x80C00, 0x81400, 0x81C00,
                                 0x82000, 0x82800, 0x82400, 0x82C00};
constexpr UINT32 kAqLengthEnable = 0x80000000u;
// Each VF register array holds 256 VFs (0x400 bytes) before the next begins, and a VSI names its VF in 8 bits: a
// larger VF number would land on another VF's registers and VSI.
constexpr UINT32 kVfNumbers = 256;

VEK_OSTRA_VF_INTERFACE *Vfi(VEK_VF_ADAPTER_HANDLE Vf) {
    return Vf == nullptr ? nullptr : static_cast<VEK_OSTRA_VF_INTERFACE *>(Vf->VfAdapterInterface);
}

VEK_OSTRA_INTERFACE *Pfi(VEK_VF_ADAPTER_HANDLE Vf) { return _VekOstraInterface(Vf->PfHandle); }

// One of the VF's two admin queues: set its entry count, allocate its ring and buffers (through the PF: the
// shared code's memory routines reach the PF's adapter), and point the VF registers at it.
VEK_STATUS BuildQueue(VEK_VF_ADAPTER_HANDLE Vf, bool Send) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    ostra_hw *hw = &vfi->Shared;
    ostra_adminq_ring &ring = Send ? hw->aq.asq : hw->aq.arq;
    const UINT16 entries = Send ? hw->aq.num_asq_entries : hw->aq.num_arq_entries;
    const UINT16 buffer = Send ? hw->aq.asq_buf_size : hw->aq.arq_buf_size;
    if (ring.count != 0 || entries == 0 || buffer == 0) return VEK_INITIALIZATION_FAILED;
    ring.next_to_use = 0;
    ring.next_to_clean = 0;
    ring.count = entries;
    if ((Send ? ostra_alloc_adminq_asq_ring(hw) : ostra_alloc_adminq_arq_ring(hw)) != OSTRA_SUCCESS) {
        ring.count = 0;
        return VEK_INITIALIZATION_FAILED;
    }
    if ((Send ? ostra_alloc_asq_bufs(hw) : ostra_alloc_arq_bufs(hw)) != OSTRA_SUCCESS) {
        if (Send) ostra_free_adminq_asq(hw);
        else ostra_free_adminq_arq(hw);
        ring.count = 0;
        return VEK_INITIALIZATION_FAILED;
    }
    const UINT32 v = 4 * vfi->VfId;
    const UINT64 address = ring.desc_buf.pa;
    VekWriteMacRegister32(Vf->PfHandle, (Send ? kVfAq.SendBaseHigh : kVfAq.ReceiveBaseHigh) + v, static_cast<UINT32>(address >> 32));
    VekWriteMacRegister32(Vf->PfHandle, (Send ? kVfAq.SendBaseLow : kVfAq.ReceiveBaseLow) + v, static_cast<UINT32>(address));
    VekWriteMacRegister32(Vf->PfHandle, (Send ? kVfAq.SendLength : kVfAq.ReceiveLength) + v, entries | kAqLengthEnable);
    return VEK_SUCCESS;
}

// The queue range of a VF for `Count` pairs, checked against the PF's queues.
VEK_STATUS SetQueueRange(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Count, UINT32 PfQueues, const char *Caller) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr || Count == 0) return VEK_INITIALIZATION_FAILED;
    // Counted in 64 bits: a range that wraps past 32 bits would start on the PF's or another VF's queues.
    const UINT64 first = UINT64{Count} * vfi->VfId + 1;
    vfi->NumberOfQueuePairs = Count;
    vfi->FirstQueuePair = vfi->CurrentQueuePair = static_cast<UINT32>(first);
    if (first + Count >= PfQueues) {
        VekMaskedDebugPrint(kTopic, "%s: invalid number of LQPs to allocate\n", Caller);
        return VEK_INITIALIZATION_FAILED;
    }
    return VEK_SUCCESS;
}

// The range freed: the VF holds that half of its pairs, and their count and current queue lie below the PF's queues.
bool FreeRangeValid(VEK_VF_ADAPTER_HANDLE Vf, bool Transmit, UINT32 PfQueues, const char *Caller) {
    const VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr || vfi->NumberOfQueuePairs == 0 || !(Transmit ? vfi->HoldsTransmit : vfi->HoldsReceive) ||
        UINT64{vfi->NumberOfQueuePairs} + vfi->CurrentQueuePair >= PfQueues) {
        VekMaskedDebugPrint(kTopic, "%s: invalid number of LQPs to free\n", Caller);
        return false;
    }
    return true;
}

// Once both halves of the pairs are given back, in either order, the VF has no queue pairs and no current queue.
void ForgetPairsWhenFreed(VEK_OSTRA_VF_INTERFACE *Vfi) {
    if (!Vfi->HoldsTransmit && !Vfi->HoldsReceive) Vfi->NumberOfQueuePairs = 0;
}

// Frees what a creation built, in the reverse order: the queue pairs it took, the admin queue, the VEB it added,
// the interface (the core's record stays the caller's).
void UndoCreation(VEK_VF_ADAPTER_HANDLE Vf, bool AddedVeb, bool TookTransmit) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return;
    if (TookTransmit) (void)_VekVfFreeTransmitResources(Vf);
    (void)_VekOstraVfShutdownAdminQ(Vf);
    VEK_OSTRA_INTERFACE *pf = Pfi(Vf);
    if (AddedVeb) {
        (void)ostra_aq_delete_element(&pf->Shared, pf->VebCtx.seid, nullptr);
        pf->VebCtx.seid = 0;
        pf->IsVebEnabled = FALSE;
    }
    _VekFreeMemory(vfi, __FILE__, __LINE__);
    Vf->VfAdapterInterface = nullptr;
}

}  // namespace

// ---- Creation and release ------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraVfInitializeAdapter(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfId, VEK_VF_ADAPTER_HANDLE *VfHandle,
                                        UINT32 InitFlags) {
    // The core allocated the handle and set its PF; this fills it.
    if (VfHandle == nullptr || *VfHandle == nullptr) {
        VekMaskedDebugPrint(kTopic, "_VekOstra_VfInitializeAdapter: Unable to allocate memory for VF adapter");
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (VfId >= kVfNumbers) return VEK_INVALID_PARAMETER;
    VEK_VF_ADAPTER_HANDLE vf = *VfHandle;
    vf->VfAdapterInterface = nullptr;
    std::memset(vf->MacAddress, 0, sizeof vf->MacAddress);
    vf->PfHandle = PfHandle;
    auto *vfi = static_cast<VEK_OSTRA_VF_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_OSTRA_VF_INTERFACE), __FILE__, __LINE__));
    if (vfi == nullptr) {
        VekMaskedDebugPrint(kTopic, "_VekOstra_VfInitializeAdapter: Unable to allocate memory for VF interface");
        return VEK_NOT_ENOUGH_SPACE;
    }
    std::memset(static_cast<void *>(vfi), 0, sizeof *vfi);
    vf->VfAdapterInterface = vfi;
    VEK_OSTRA_INTERFACE *pf = _VekOstraInterface(PfHandle);
    ostra_hw &hw = vfi->Shared;
    hw.hw_addr = pf->Shared.hw_addr;
    hw.back = vf;
    hw.adapter_stopped = TRUE;
    hw.device_id = OSTRA_DEV_ID_VF;
    hw.vendor_id = pf->Shared.vendor_id;
    hw.phy.get_link_info = TRUE;
    hw.debug_mask = 0xFFFFFFFF;
    hw.mac.type = OSTRA_MAC_VF;
    hw.pf_id = pf->Shared.pf_id;
    hw.aq.arq_buf_size = kVfAqBufferSize;
    hw.aq.asq_buf_size = kVfAqBufferSize;
    vfi->VfId = VfId;

    if (InitFlags != 0 && pf->IsFwEnabled) (void)_VekOstraVfInitializeAdminQ(vf, kVfAqEntries);
    bool added_veb = false;
    if (!pf->IsVebEnabled) {
        UINT16 veb = 0;
        if (ostra_aq_add_veb(&pf->Shared, pf->VsiCtx.uplink_seid, static_cast<UINT16>(pf->VsiSeid), 0,
                             pf->Shared.pf_id != 0, &veb, FALSE, nullptr) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "_VekOstra_VfInitializeAdapter: VEB enablement failed\n");
            UndoCreation(vf, false, false);
            return VEK_INITIALIZATION_FAILED;
        }
        pf->VebCtx.seid = veb;
        pf->IsVebEnabled = TRUE;
        added_veb = true;
    }
    VEK_STATUS status = _VekVfAllocateTransmitResources(vf, 1, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfInitializeAdapter: Failed to allocate TX resources.\n");
        UndoCreation(vf, added_veb, false);
        return status;
    }
    status = _VekVfAllocateReceiveResources(vf, 1, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfInitializeAdapter: Failed to allocate RX resources.\n");
        UndoCreation(vf, added_veb, true);
        return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraVfReleaseAdapter(VEK_VF_ADAPTER_HANDLE Vf) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return VEK_SUCCESS;
    vfi->Shared.adapter_stopped = TRUE;
    // Whatever the caller did not free goes now: a VSI, its filter or an enabled queue left behind would stay in
    // the PF's switch after the VF is gone.
    if (vfi->HoldsTransmit) (void)_VekVfFreeTransmitResources(Vf);
    if (vfi->HoldsReceive) (void)_VekVfFreeReceiveResources(Vf);
    const VEK_STATUS status = _VekOstraVfShutdownAdminQ(Vf);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Failed to shutdown admin queue for Virtual Function\n");
    // The interface is the module's; the handle is the core's, which frees it.
    _VekFreeMemory(vfi, __FILE__, __LINE__);
    Vf->VfAdapterInterface = nullptr;
    return status;
}

// ---- The VF admin queue --------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraVfInitializeAdminQ(VEK_VF_ADAPTER_HANDLE Vf, UINT32 AqSize) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ostra_hw &hw = vfi->Shared;
    if (vfi->IsAqEnabled) {
        if (AqSize == hw.aq.num_asq_entries) return VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
        // Another size takes the queues down; they are not built again.
        return _VekOstraVfShutdownAdminQ(Vf);
    }
    hw.aq.num_asq_entries = hw.aq.num_arq_entries = static_cast<UINT16>(AqSize);
    if (AqSize == 0 || hw.aq.asq_buf_size == 0 || hw.aq.arq_buf_size == 0) return VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    const UINT32 v = 4 * vfi->VfId;
    hw.aq.asq.head = kVfAq.SendHead + v;
    hw.aq.asq.tail = kVfAq.SendTail + v;
    hw.aq.arq.head = kVfAq.ReceiveHead + v;
    hw.aq.arq.tail = kVfAq.ReceiveTail + v;
    const VEK_STATUS send = _VekOstraVfInitializeAdminSendQ(Vf);
    const VEK_STATUS receive = send == VEK_SUCCESS ? _VekOstraVfInitializeAdminReceiveQ(Vf) : send;
    // A queue that could not be built is reported, and the admin queue is not marked enabled.
    if (send != VEK_SUCCESS || receive != VEK_SUCCESS) {
        (void)_VekOstraVfShutdownAdminQ(Vf);
        return VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    vfi->IsAqEnabled = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraVfInitializeAdminSendQ(VEK_VF_ADAPTER_HANDLE Vf) {
    return Vfi(Vf) == nullptr ? VEK_ADAPTER_HANDLE_IS_INVALID : BuildQueue(Vf, true);
}

VEK_STATUS _VekOstraVfInitializeAdminReceiveQ(VEK_VF_ADAPTER_HANDLE Vf) {
    return Vfi(Vf) == nullptr ? VEK_ADAPTER_HANDLE_IS_INVALID : BuildQueue(Vf, false);
}

VEK_STATUS _VekOstraVfShutdownAdminQ(VEK_VF_ADAPTER_HANDLE Vf) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ostra_hw *hw = &vfi->Shared;
    const UINT32 v = 4 * vfi->VfId;
    if (hw->aq.asq.count != 0) {
        VekWriteMacRegister32(Vf->PfHandle, kVfAq.SendLength + v, 0);
        hw->aq.asq.count = 0;
        ostra_free_asq_bufs(hw);
        ostra_free_adminq_asq(hw);
    }
    if (hw->aq.arq.count != 0) {
        VekWriteMacRegister32(Vf->PfHandle, kVfAq.ReceiveLength + v, 0);
        hw->aq.arq.count = 0;
        ostra_free_arq_bufs(hw);
        ostra_free_adminq_arq(hw);
    }
    // A queue taken down is no longer enabled: a later set-up builds it again.
    vfi->IsAqEnabled = FALSE;
    return VEK_SUCCESS;
}

// ---- Queue pairs ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraVfAllocateTransmitResources(VEK_VF_ADAPTER_HANDLE Vf, UINT32 QueueCount, void *CustomData) {
    VEK_STATUS status = SetQueueRange(Vf, QueueCount, Pfi(Vf)->NumberOfTxQueues, "_VekOstraVfAllocateTransmitResources");
    if (status != VEK_SUCCESS) return status;
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    for (UINT32 q = vfi->FirstQueuePair; q < vfi->FirstQueuePair + vfi->NumberOfQueuePairs; ++q) {
        const VEK_STATUS one = _VekVfAllocateTransmitResourcesPerQueue(Vf, 0, CustomData, q);
        if (status == VEK_SUCCESS) status = one;  // the first failure
    }
    if (status == VEK_SUCCESS) vfi->HoldsTransmit = TRUE;
    return status;
}

VEK_STATUS _VekOstraVfAllocateTransmitResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32, void *, UINT32 Queue) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_OSTRA_INTERFACE *pf = Pfi(Vf);
    ostra_vsi_context &vsi = vfi->VsiCtx;
    std::memset(&vsi, 0, sizeof vsi);
    vsi.pf_num = vfi->Shared.pf_id;
    vsi.vf_num = static_cast<UINT8>(vfi->VfId);
    vsi.flags = 0;
    vsi.connection_type = 1;
    vsi.uplink_seid = pf->VebCtx.seid;
    if (ostra_aq_add_vsi(&pf->Shared, &vsi, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfAllocateTransmitResourcesPerQueue: VSI enablement failed\n");
        return VEK_INITIALIZATION_FAILED;
    }
    ostra_aqc_add_macvlan_element_data filter{};
    std::memcpy(filter.mac_addr, Vf->MacAddress, 6);
    filter.flags = 0x0005;
    filter.queue_number = static_cast<UINT16>(Queue);
    if (ostra_aq_add_macvlan(&pf->Shared, vsi.seid, &filter, 1, nullptr) != OSTRA_SUCCESS)
        VekMaskedDebugPrint(kTopic, "_VekOstraVfAllocateTransmitResourcesPerQueue: failed to add MAC/VLAN pair\n");
    if (_VekVfEnableQueue(Vf, Queue, VEK_TX_QUEUE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfAllocateTransmitResourcesPerQueue: failed to enable queue");
        // The queue pair was not taken: its filter and VSI go again, so that no failed creation leaves them in the
        // switch.
        ostra_aqc_remove_macvlan_element_data added{};
        std::memcpy(added.mac_addr, Vf->MacAddress, 6);
        added.flags = 0x01;
        (void)ostra_aq_remove_macvlan(&pf->Shared, vsi.seid, &added, 1, nullptr);
        (void)ostra_aq_delete_element(&pf->Shared, vsi.seid, nullptr);
        std::memset(&vsi, 0, sizeof vsi);
        return VEK_INITIALIZATION_FAILED;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraVfAllocateReceiveResources(VEK_VF_ADAPTER_HANDLE Vf, UINT32 QueueCount, void *CustomData) {
    VEK_STATUS status = SetQueueRange(Vf, QueueCount, Pfi(Vf)->NumberOfRxQueues, "_VekOstraVfAllocateReceiveResources");
    if (status != VEK_SUCCESS) return status;
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    bool enabled = false;
    for (UINT32 q = vfi->FirstQueuePair; q < vfi->FirstQueuePair + vfi->NumberOfQueuePairs; ++q) {
        const VEK_STATUS one = _VekVfAllocateReceiveResourcesPerQueue(Vf, 0, CustomData, q);
        enabled = enabled || one == VEK_SUCCESS;
        if (status == VEK_SUCCESS) status = one;
    }
    // A receive queue enabled is one the release must disable, even when another of the range failed.
    if (enabled) vfi->HoldsReceive = TRUE;
    return status;
}

VEK_STATUS _VekOstraVfAllocateReceiveResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32, void *, UINT32 Queue) {
    return _VekVfEnableQueue(Vf, Queue, VEK_RX_QUEUE);
}

VEK_STATUS _VekOstraVfFreeTransmitResources(VEK_VF_ADAPTER_HANDLE Vf) {
    if (!FreeRangeValid(Vf, true, Pfi(Vf)->NumberOfTxQueues, "_VekOstraVfFreeTransmitResources"))
        return VEK_INITIALIZATION_FAILED;
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 q = vfi->FirstQueuePair; q < vfi->FirstQueuePair + vfi->NumberOfQueuePairs; ++q) {
        const VEK_STATUS one = _VekVfFreeTransmitResourcesPerQueue(Vf, q);
        if (status == VEK_SUCCESS) status = one;
    }
    vfi->HoldsTransmit = FALSE;
    ForgetPairsWhenFreed(vfi);
    return status;
}

VEK_STATUS _VekOstraVfFreeTransmitResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue) {
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_OSTRA_INTERFACE *pf = Pfi(Vf);
    const VEK_STATUS disabled = _VekVfDisableQueue(Vf, Queue, VEK_TX_QUEUE);
    if (disabled != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfFreeTransmitResourcesPerQueue: Failed to disable queue %u\n", Queue);
        return disabled;
    }
    VEK_STATUS result = VEK_SUCCESS;
    ostra_aqc_remove_macvlan_element_data filter{};
    std::memcpy(filter.mac_addr, Vf->MacAddress, 6);
    filter.flags = 0x01;
    if (ostra_aq_remove_macvlan(&pf->Shared, vfi->VsiCtx.seid, &filter, 1, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfFreeTransmitResourcesPerQueue: failed to remove MAC/VLAN filter.\n");
        result = VEK_INITIALIZATION_FAILED;
    }
    if (ostra_aq_delete_element(&pf->Shared, vfi->VsiCtx.seid, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "_VekOstraVfFreeTransmitResourcesPerQueue: failed to delete VSI.\n");
        return VEK_INITIALIZATION_FAILED;
    }
    std::memset(&vfi->VsiCtx, 0, sizeof vfi->VsiCtx);
    return result;
}

VEK_STATUS _VekOstraVfFreeReceiveResources(VEK_VF_ADAPTER_HANDLE Vf) {
    if (!FreeRangeValid(Vf, false, Pfi(Vf)->NumberOfRxQueues, "_VekOstraVfFreeReceiveResources"))
        return VEK_INITIALIZATION_FAILED;
    VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 q = vfi->FirstQueuePair; q < vfi->FirstQueuePair + vfi->NumberOfQueuePairs; ++q) {
        const VEK_STATUS one = _VekVfFreeReceiveResourcesPerQueue(Vf, q);
        if (one != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "_VekOstraVfFreeReceiveResources: Failed to free RX Queue #%u\n", q);
        if (status == VEK_SUCCESS) status = one;
    }
    vfi->HoldsReceive = FALSE;
    ForgetPairsWhenFreed(vfi);
    return status;
}

VEK_STATUS _VekOstraVfFreeReceiveResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue) {
    return _VekVfDisableQueue(Vf, Queue, VEK_RX_QUEUE);
}

VEK_STATUS _VekOstraVfEnableQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    return _VekEnableQueue(Vf->PfHandle, Queue, Type);
}

VEK_STATUS _VekOstraVfDisableQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    return _VekDisableQueue(Vf->PfHandle, Queue, Type);
}

namespace {
VEK_STATUS CurrentQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue, const char *Caller) {
    const VEK_OSTRA_VF_INTERFACE *vfi = Vfi(Vf);
    if (vfi == nullptr || Queue == nullptr) return VEK_INVALID_PARAMETER;
    if (vfi->NumberOfQueuePairs != 0 && vfi->CurrentQueuePair >= vfi->FirstQueuePair &&
        vfi->CurrentQueuePair < vfi->FirstQueuePair + vfi->NumberOfQueuePairs) {
        *Queue = vfi->CurrentQueuePair;
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kTopic, "%s: current queue invalid. ", Caller);
    return VEK_RESOURCE_IS_UNAVAILABLE;
}
}  // namespace

VEK_STATUS _VekOstraVfGetCurrentTxQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue) {
    return CurrentQueue(Vf, Queue, "_VekOstraVfGetCurrentTxQueue");
}

VEK_STATUS _VekOstraVfGetCurrentRxQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue) {
    return CurrentQueue(Vf, Queue, "_VekOstraVfGetCurrentRxQueue");
}

// ---- Messages ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraVfSendMessageToVf(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, UINT8 *Message, UINT16 Length) {
    if (VfNumber >= kVfNumbers) return VEK_INVALID_PARAMETER;
    ostra_asq_cmd_details details{};
    details.async = TRUE;
    const INT32 status = ostra_aq_send_msg_to_vf(_VekOstraShared(PfHandle), static_cast<UINT16>(VfNumber), 1, 0, Message,
                                                 Length, &details);
    if (status == OSTRA_SUCCESS) return VEK_SUCCESS;
    VekMaskedDebugPrint(kTopic, "Failed to send Admin Queue command from VF to PF\n");
    return status == OSTRA_ERR_ADMIN_QUEUE_TIMEOUT ? VEK_ADMIN_QUEUE_COMMAND_TIMEOUT : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

VEK_STATUS _VekOstraVfReceiveMessageFromVf(VEK_ADAPTER_HANDLE PfHandle, UINT8 *Message, UINT16 *MessageLength) {
    // The caller's buffer holds *MessageLength bytes; the length reported is what was copied.
    const UINT16 capacity = MessageLength != nullptr ? *MessageLength : 0;
    VEK_STATUS status = VEK_NO_RECEIVE_IS_PENDING;
    for (UINT32 tries = 0; tries < kMessageTries; ++tries) {
        ostra_aq_desc event{};
        status = VekReceiveAdminQCmd(PfHandle, reinterpret_cast<UINT8 *>(&event), sizeof event,
                                     capacity != 0 ? Message : nullptr, capacity, nullptr);
        if (status == VEK_SUCCESS && event.cookie_high == 1) {
            if (MessageLength != nullptr) *MessageLength = event.datalen < capacity ? event.datalen : capacity;
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(kMessageWaitMicroseconds);
    }
    return status;
}

VEK_STATUS _VekOstraVfReceiveMessageFromPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 *MessageLength) {
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    for (UINT32 tries = 0; tries < kMessageTries; ++tries) {
        ostra_aq_desc event{};
        const UINT16 capacity = MessageLength != nullptr ? *MessageLength : 0;
        status = _VekOstraVfReceiveAdminQCmd(Vf, reinterpret_cast<UINT8 *>(&event), sizeof event, Message, capacity, nullptr);
        if (status == VEK_SUCCESS && event.cookie_high == 1) {
            if (MessageLength != nullptr) *MessageLength = event.datalen;
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(kMessageWaitMicroseconds);
    }
    return status;
}

VEK_STATUS _VekOstraVfSendMessageToPf(VEK_VF_ADAPTER_HANDLE, UINT8 *, UINT16) { return VEK_SUCCESS; }

VEK_STATUS _VekOstraVfSendAdminQCmd(VEK_VF_ADAPTER_HANDLE, UINT8 *, UINT32, UINT8 *, UINT32, BOOLEAN) {
    return VEK_NOT_IMPLEMENTED;
}
VEK_STATUS _VekOstraVfClearSendAdminQ(VEK_VF_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS _VekOstraVfReceiveAdminQCmd(VEK_VF_ADAPTER_HANDLE, UINT8 *, UINT32, UINT8 *, UINT32, UINT32 *) {
    return VEK_NOT_IMPLEMENTED;
}
VEK_STATUS _VekOstraVfReset(VEK_VF_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
