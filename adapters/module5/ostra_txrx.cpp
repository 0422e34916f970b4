// Adapter module 5: queue enable and disable through the queues' enable registers.
#include "ostra_txrx.h"

#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "ostra_lan_hmc.h"

namespace {

constexpr UINT32 kPreDisable = 0xE6500;  // + 4 x (global queue / 128)
constexpr UINT32 kPolls = 20;            // 5 ms apart: 100 ms
constexpr UINT32 kQueueTopic = 0x18;

UINT32 EnableRegister(UINT32 Queue, VEK_QUEUE_TYPE Type) {
    return (Type != VEK_RX_QUEUE ? OSTRA_QTX_ENA : OSTRA_QRX_ENA) + 4 * Queue;
}

UINT32 Read(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return _VekReadMacReg(Handle, Offset); }

// Marks the global queue in the transmit pre-disable register: set-disable or clear-disable.
void PreDisable(VEK_ADAPTER_HANDLE Handle, UINT32 Global, UINT32 Flag) {
    const UINT32 reg = kPreDisable + 4 * (Global / 128);
    VekWriteMacRegister32(Handle, reg, (Read(Handle, reg) & ~0x7FFu) | Flag | (Global % 128));
}

}  // namespace

UINT32 _VekOstraGetQueueGlobalIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekOstraInterface(Handle)->QueueBaseIndex + Queue;
}

BOOLEAN _VekOstraIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit) {
    const UINT32 reg = EnableRegister(Queue, Transmit ? VEK_TX_QUEUE : VEK_RX_QUEUE);
    return (Read(Handle, reg) & OSTRA_QENA_STAT) != 0 ? TRUE : FALSE;
}

VEK_STATUS _VekOstraEnableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) != 0 && !_VekOstraShared(Handle)->mac.is_fpga) return VEK_SUCCESS;
    if (Type != VEK_RX_QUEUE) PreDisable(Handle, global, 0x80000000u);
    VekWriteMacRegister32(Handle, reg, Read(Handle, reg) | OSTRA_QENA_REQ);
    VekDelayMilliseconds(5);
    UINT32 value = Read(Handle, reg);
    for (UINT32 polls = 0; (value & OSTRA_QENA_STAT) == 0; ++polls) {
        if (polls == kPolls) {
            VekMaskedDebugPrint(kQueueTopic,
                                "Error in the _VekOstraEnableQueue: Could not enable the %s queue no %d, (global queue "
                                "index %d), although tried for 100 milliseconds\n",
                                Type != VEK_RX_QUEUE ? "Tx" : "Rx", static_cast<int>(Queue), static_cast<int>(global));
            return VEK_FAILED_TO_ENABLE_QUEUE;
        }
        VekDelayMilliseconds(5);
        value = Read(Handle, reg);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) == 0) return VEK_SUCCESS;
    if (Type != VEK_RX_QUEUE) {
        PreDisable(Handle, global, 0x40000000u);
        VekDelayMilliseconds(20);
    }
    VekWriteMacRegister32(Handle, reg, Read(Handle, reg) & ~OSTRA_QENA_REQ);
    VekDelayMilliseconds(5);
    UINT32 value = Read(Handle, reg);
    for (UINT32 polls = 0; (value & OSTRA_QENA_STAT) != 0; ++polls) {
        if (polls == kPolls) {
            VekMaskedDebugPrint(kQueueTopic,
                                "Error in the _VekOstraDisableQueue: Could not disable the %s queue no %d, (global "
                                "queue index %d), although tried for 100 milliseconds\n",
                                Type != VEK_RX_QUEUE ? "Tx" : "Rx", static_cast<int>(Queue), static_cast<int>(global));
            VekDelayMilliseconds(50);
            return VEK_FAILED_TO_DISABLE_QUEUE;
        }
        VekDelayMilliseconds(5);
        value = Read(Handle, reg);
    }
    VekDelayMilliseconds(50);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekOstraDisableQueue(Handle, Queue, VEK_RX_QUEUE);
}

// ---- Counts, current queues, control records, resource methods ----------------------------------------------------

UINT32 _VekOstraGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->NumberOfTxQueues; }
UINT32 _VekOstraGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->NumberOfRxQueues; }
UINT32 _VekOstraGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->CurrentTxQueue; }
UINT32 _VekOstraGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->CurrentRxQueue; }

VEK_STATUS _VekOstraGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const OSTRA_TX_CONTROL_STRUCT *tx = iface->TxControl == nullptr ? nullptr : &iface->TxControl[iface->CurrentTxQueue];
    if (tx == nullptr || tx->TxDescPhysical == 0) {
        *Count = 0;
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = tx->TxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const OSTRA_RX_CONTROL_STRUCT *rx = iface->RxControl == nullptr ? nullptr : &iface->RxControl[iface->CurrentRxQueue];
    if (rx == nullptr || rx->RxDescPhysical == 0) {
        *Count = 0;
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = rx->RxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= VekGetTxQueueCount(Handle) || iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues)
        return static_cast<VEK_STATUS>(1);
    std::memcpy(Buffer, &iface->TxControl[Queue], sizeof(OSTRA_TX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= VekGetRxQueueCount(Handle) || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues)
        return static_cast<VEK_STATUS>(1);
    std::memcpy(Buffer, &iface->RxControl[Queue], sizeof(OSTRA_RX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetTxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentTxQueue, Buffer);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetRxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentRxQueue, Buffer);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method, BOOLEAN Transmit) {
    const CHAR *format = nullptr;
    if (Method == VEK_RESOURCE_DEFAULT) format = "Setting %s resource calculation method to default\n";
    else if (Method == VEK_RESOURCE_WRITEBACK) format = "Setting %s resource calculation method to descriptor writeback\n";
    else if (Method == VEK_RESOURCE_HEAD_WRITEBACK && Transmit)
        format = "Setting %s resource calculation method to head writeback\n";
    if (format == nullptr) return static_cast<VEK_STATUS>(1);
    VekMaskedDebugPrint(kQueueTopic, format, Transmit ? "transmit" : "receive");
    (Transmit ? Handle->TxResourceMethod : Handle->RxResourceMethod) = Method;
    return VEK_SUCCESS;
}

UINT32 _VekOstraGetSupportedResourceMethods(VEK_ADAPTER_HANDLE, BOOLEAN Transmit) {
    return Transmit ? (VEK_RESOURCE_WRITEBACK | VEK_RESOURCE_HEAD_WRITEBACK) : VEK_RESOURCE_WRITEBACK;
}

VEK_STATUS _VekOstraSetTransmitUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS _VekOstraSetReceiveUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }

// ---- Rings and buffers of one queue -------------------------------------------------------------------------------

namespace {

constexpr UINT32 kResourceTopic = 0x200000;
constexpr UINT32 kDescriptorBytes = 16;
constexpr UINT32 kRingAlignment = 4096;

UINT32 BufferBytes() {
    const UINT32 contiguous = VekGetMaximumContiguousAllocationSize();
    return contiguous < 0x3000 ? contiguous : 0x3000;
}

UINT32 RequestedCount(UINT32 Amount) { return Amount == 0 || Amount == 0xFFFFFFFF ? 64 : Amount; }

void *AllocateHost(UINT32 Bytes) {
    void *memory = Bytes == 0 ? nullptr : _VekAllocateMemory(Bytes, __FILE__, __LINE__);
    if (memory != nullptr) std::memset(memory, 0, Bytes);
    return memory;
}

template <class T>
void FreeHost(T *&Memory) {
    if (Memory != nullptr) _VekFreeMemory(Memory, __FILE__, __LINE__);
    Memory = nullptr;
}

template <class T>
void FreeDevice(VEK_ADAPTER_HANDLE Handle, T *&Memory) {
    if (Memory != nullptr) _VekFreeDeviceDmaMemory(Handle, Memory, __FILE__, __LINE__);
    Memory = nullptr;
}

}  // namespace

VEK_STATUS _VekOstraAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *, UINT32 Queue) {
    OSTRA_TX_CONTROL_STRUCT &tx = _VekOstraInterface(Handle)->TxControl[Queue];
    if (tx.TxDescVirtual == nullptr) {
        const UINT32 requested = RequestedCount(Amount);
        VekMaskedDebugPrint(kResourceTopic, "_VekOstraAllocateTransmitResourcesPerQueue: AllocationAmount is %d\n",
                            static_cast<int>(requested));
        tx.TxDescCount = (requested + 7) & ~7u;
        if (tx.TxDescCount == 0 || tx.TxDescCount > OSTRA_MAX_RING_DESCRIPTORS) {
            if (tx.TxDescCount == 0) VekMaskedDebugPrint(kResourceTopic, "TX descriptor count is zero - skipping allocation.\n");
            (void)_VekOstraFreeTransmitResourcesPerQueue(Handle, Queue);
            tx.TxDescCount = 0;
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VEK_PHYSICAL_ADDRESS physical = 0;
        tx.TxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(_VekAllocateDeviceDmaMemory(
            Handle, tx.TxDescCount * kDescriptorBytes, kRingAlignment, &physical, __FILE__, __LINE__));
        tx.TxDescPhysical = tx.TxDescVirtual == nullptr ? 0 : physical;
        VekMaskedDebugPrint(kResourceTopic, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                            static_cast<UINT32>(tx.TxDescPhysical >> 32), static_cast<UINT32>(tx.TxDescPhysical));
        tx.TxDescCache = static_cast<VEK_GENERIC_DESCRIPTOR *>(AllocateHost(tx.TxDescCount * kDescriptorBytes));
        tx.BufferIndex = static_cast<UINT32 *>(AllocateHost(tx.TxDescCount * sizeof(UINT32)));
        // A queue without its ring or host arrays is not left to be used: it is released.
        if (tx.TxDescVirtual == nullptr || tx.TxDescCache == nullptr || tx.BufferIndex == nullptr) {
            (void)_VekOstraFreeTransmitResourcesPerQueue(Handle, Queue);
            tx.TxDescCount = 0;
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
    }
    if (tx.TxHeadVirtual == nullptr) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        tx.TxHeadVirtual = _VekAllocateDeviceDmaMemory(Handle, 4, 16, &physical, __FILE__, __LINE__);
        tx.TxHeadPhysical = tx.TxHeadVirtual == nullptr ? 0 : physical;
        VekMaskedDebugPrint(kResourceTopic, "TX head writeback at physical addr: 0x%08X'%08X\n",
                            static_cast<UINT32>(tx.TxHeadPhysical >> 32), static_cast<UINT32>(tx.TxHeadPhysical));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *, UINT32 Queue) {
    OSTRA_RX_CONTROL_STRUCT &rx = _VekOstraInterface(Handle)->RxControl[Queue];
    const UINT32 requested = RequestedCount(Amount);
    if (rx.RxDescVirtual == nullptr) {
        const UINT32 count = requested <= 32 ? requested : (requested + 31) & ~31u;
        if (count == 0 || count > OSTRA_MAX_RING_DESCRIPTORS) return VEK_RESOURCE_ALLOCATION_FAILED;
        rx.RxDescCount = count;
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx.RxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(_VekAllocateDeviceDmaMemory(
            Handle, rx.RxDescCount * kDescriptorBytes, kRingAlignment, &physical, __FILE__, __LINE__));
        rx.RxDescPhysical = rx.RxDescVirtual == nullptr ? 0 : physical;
        VekMaskedDebugPrint(kResourceTopic, "RX descriptor ring at physical addr: 0x%08X'%08X\n",
                            static_cast<UINT32>(rx.RxDescPhysical >> 32), static_cast<UINT32>(rx.RxDescPhysical));
        rx.RxDescStored = static_cast<VEK_GENERIC_DESCRIPTOR *>(AllocateHost(rx.RxDescCount * kDescriptorBytes));
    }
    if (rx.RxBuffersVirtual != nullptr) return VEK_SUCCESS;
    rx.RxBuffersPhysical = static_cast<UINT64 *>(AllocateHost(rx.RxDescCount * sizeof(UINT64)));
    rx.RxBuffersVirtual = static_cast<UINT8 **>(AllocateHost(rx.RxDescCount * sizeof(UINT8 *)));
    rx.RxNumBuffers = rx.RxDescCount;
    if (rx.RxDescVirtual == nullptr || rx.RxDescStored == nullptr || rx.RxBuffersPhysical == nullptr ||
        rx.RxBuffersVirtual == nullptr || rx.RxNumBuffers == 0) {
        VekMaskedDebugPrint(kResourceTopic, "RX buffers count is zero - skipping allocation.\n");
        (void)_VekOstraFreeReceiveResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    const UINT32 bytes = BufferBytes();
    for (UINT32 i = 0; i < rx.RxNumBuffers; ++i) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx.RxBuffersVirtual[i] =
            static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(Handle, bytes, kRingAlignment, &physical, __FILE__, __LINE__));
        if (rx.RxBuffersVirtual[i] == nullptr) {
            VekMaskedDebugPrint(kResourceTopic, "_VekOstraAllocateReceiveResourcesPerQueue: Rx Buffer Alloc Failed\n");
            (void)_VekOstraFreeReceiveResourcesPerQueue(Handle, Queue);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekKMemset(rx.RxBuffersVirtual[i], 0, bytes);
        rx.RxBuffersPhysical[i] = physical;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    if (_VekOstraIsQueueEnabled(Handle, Queue, TRUE)) {
        VekMaskedDebugPrint(kResourceTopic,
                            "Error in _VekOstraFreeTransmitResourcesPerQueue: Tx queue no %d is still enabled. Disable "
                            "queue prior to freeing its resources. \n",
                            static_cast<int>(Queue));
        return VEK_FAILED_TO_DISABLE_QUEUE;
    }
    (void)ostra_clear_lan_tx_queue_context(_VekOstraShared(Handle), static_cast<UINT16>(Queue));
    OSTRA_TX_CONTROL_STRUCT &tx = _VekOstraInterface(Handle)->TxControl[Queue];
    if (tx.TxDescVirtual != nullptr) VekMaskedDebugPrint(kResourceTopic, "Freeing TX descriptors.\n");
    FreeDevice(Handle, tx.TxDescVirtual);
    tx.TxDescPhysical = 0;
    FreeHost(tx.TxDescCache);
    if (tx.TxHeadVirtual != nullptr) VekMaskedDebugPrint(kResourceTopic, "Freeing TX Head write-back memory.\n");
    FreeDevice(Handle, tx.TxHeadVirtual);
    tx.TxHeadPhysical = 0;
    FreeHost(tx.BufferIndex);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (iface->RxControl == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (_VekOstraIsQueueEnabled(Handle, Queue, FALSE)) {
        VekMaskedDebugPrint(kResourceTopic,
                            "Error in _VekOstraFreeReceiveResourcesPerQueue: Rx queue no %d is still enabled. Disable "
                            "queue prior to freeing its resources. \n",
                            static_cast<int>(Queue));
        return VEK_FAILED_TO_DISABLE_QUEUE;
    }
    (void)ostra_clear_lan_rx_queue_context(_VekOstraShared(Handle), static_cast<UINT16>(Queue));
    OSTRA_RX_CONTROL_STRUCT &rx = iface->RxControl[Queue];
    if (rx.RxDescVirtual != nullptr) VekMaskedDebugPrint(kResourceTopic, "Freeing RX descriptors.\n");
    FreeDevice(Handle, rx.RxDescVirtual);
    rx.RxDescPhysical = 0;
    if (rx.RxBuffersVirtual != nullptr) {
        VekMaskedDebugPrint(kResourceTopic, "Freeing RX buffers.\n");
        for (UINT32 i = 0; i < rx.RxNumBuffers; ++i) FreeDevice(Handle, rx.RxBuffersVirtual[i]);
    }
    FreeHost(rx.RxBuffersVirtual);
    FreeHost(rx.RxBuffersPhysical);
    FreeHost(rx.RxDescStored);
    rx.RxNumBuffers = 0;
    return VEK_SUCCESS;
}

// ---- Every queue ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    if (Handle->TxControl.Count == 0) {
        const UINT32 buffers = Amount != 0 && Amount != 0xFFFFFFFF ? Amount
                                                                     : (iface->NumberOfTxQueues > 64 ? iface->NumberOfTxQueues : 64);
        status = _VekAllocateTransmitBuffers(Handle, buffers, BufferBytes(), 0);
        if (status != VEK_SUCCESS && status != VEK_RESOURCE_ALLOCATION_INCOMPLETE) return status;
    }
    if (iface->TxControl == nullptr) return status;
    return _VekOstraAllocateTransmitResourcesPerQueue(Handle, Amount, CustomData, 0);
}

VEK_STATUS _VekOstraAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData) {
    if (_VekOstraInterface(Handle)->RxControl == nullptr) return static_cast<VEK_STATUS>(1);
    return _VekOstraAllocateReceiveResourcesPerQueue(Handle, Amount, CustomData, 0);
}

// The pool is freed only when no queue kept its descriptors: a queue that would not disable may still point at
// pool buffers.
VEK_STATUS _VekOstraFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    bool kept = false;
    if (iface->TxControl != nullptr) {
        for (UINT32 q = 0; q < iface->NumberOfTxQueues; ++q) {
            if (_VekOstraDisableQueue(Handle, q, VEK_TX_QUEUE) != VEK_SUCCESS)
                VekMaskedDebugPrint(kResourceTopic, "Error in _VekOstraFreeTransmitResources: Could not disable Tx queue no %d\n",
                                    static_cast<int>(q));
            if (_VekOstraFreeTransmitResourcesPerQueue(Handle, q) != VEK_SUCCESS) kept = true;
        }
    }
    if (kept) return VEK_FAILED_TO_DISABLE_QUEUE;
    return _VekFreeTransmitBuffers(Handle);
}

VEK_STATUS _VekOstraFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (iface->RxControl == nullptr || iface->NumberOfRxQueues == 0) return VEK_SUCCESS;
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 q = 0; q < iface->NumberOfRxQueues; ++q) {
        if (_VekOstraDisableQueue(Handle, q, VEK_RX_QUEUE) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kResourceTopic, "Error in _VekOstraFreeReceiveResources: Could not disable Rx queue no %d\n",
                                static_cast<int>(q));
            result = VEK_FAILED_TO_DISABLE_QUEUE;
            continue;
        }
        (void)_VekOstraFreeReceiveResourcesPerQueue(Handle, q);
    }
    return result;
}

// ---- Ring set-up through the queue contexts -----------------------------------------------------------------------

namespace {

constexpr UINT32 kQtxCtl = 0x104000;   // + 4q: 4 x PF index + 2
constexpr UINT32 kQtxHead = 0xE4000;   // + 4q
constexpr UINT32 kQtxTail = 0x108000;  // + 4q
constexpr UINT32 kQrxTail = 0x128000;  // + 4q

}  // namespace

UINT32 _VekOstraGetPhysicalFunctionIndex(VEK_ADAPTER_HANDLE Handle) { return _VekOstraShared(Handle)->pf_id; }

VEK_STATUS _VekOstraSetupTransmitStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Control,
                                                    UINT32 Queue) {
    OSTRA_TX_CONTROL_STRUCT &tx = *Control;
    if (tx.TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekKMemset(tx.TxDescVirtual, 0, tx.TxDescCount * kDescriptorBytes);
    VekWriteMacRegister32(Handle, kQtxCtl + 4 * Queue, 4 * _VekOstraGetPhysicalFunctionIndex(Handle) + 2);
    tx.TxNextAvailDesc = 0;
    tx.TxNumDescAvail = tx.TxDescCount;
    for (UINT32 i = 0; i < tx.TxDescCount; ++i) tx.BufferIndex[i] = 0xFFFFFFFF;
    tx.TxOldestUsedDesc = 0;
    tx.TailOffset = 0;
    VekWriteMacRegister32(Handle, kQtxTail + 4 * Queue, 0);
    VekWriteMacRegister32(Handle, kQtxHead + 4 * Queue, 0);

    ostra_hmc_obj_txq context{};
    if (VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK) {
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        context.head_wb_ena = 1;
        context.head_wb_addr = tx.TxHeadPhysical;
    }
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    context.new_context = 1;
    context.base = tx.TxDescPhysical >> 7;
    context.qena_req = 1;
    context.qena_stat = 1;
    context.qlen = static_cast<UINT16>(tx.TxDescCount);
    context.rdylist = iface->VsiCtx.info.qs_handle[0];
    context.timesync_ena = (Handle->OffloadInfo.EnabledOffload & 0x10000) != 0 ? 1 : 0;
    ostra_hw *hw = _VekOstraShared(Handle);
    const INT32 cleared = ostra_clear_lan_tx_queue_context(hw, static_cast<UINT16>(Queue));
    const INT32 written = ostra_set_lan_tx_queue_context(hw, static_cast<UINT16>(Queue), &context);
    if (cleared != OSTRA_SUCCESS || written != OSTRA_SUCCESS) return VEK_CONFIGURATION_FAILED;
    return _VekOstraEnableQueue(Handle, Queue, VEK_TX_QUEUE);
}

VEK_STATUS _VekOstraSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    OSTRA_RX_CONTROL_STRUCT &rx = _VekOstraInterface(Handle)->RxControl[Queue];
    if (rx.RxDescVirtual == nullptr) return VEK_SUCCESS;
    // A running queue (a new descriptor size) is stopped first: the hardware takes a queue's context only when the
    // queue is enabled, and must not fetch from a ring being rewritten.
    if (_VekOstraDisableQueue(Handle, Queue, VEK_RX_QUEUE) != VEK_SUCCESS) return VEK_FAILED_TO_DISABLE_QUEUE;
    rx.RxDescDoneCount = 0;
    const bool wide = static_cast<UINT32>(rx.DescriptorType) == 1;
    const UINT32 multiplier = wide ? 2 : 1;
    const UINT32 descriptors = rx.RxDescCount / multiplier;
    UINT8 *ring = reinterpret_cast<UINT8 *>(rx.RxDescVirtual);
    UINT8 *stored = reinterpret_cast<UINT8 *>(rx.RxDescStored);
    for (UINT32 i = 0; i < descriptors; ++i) {
        const UINT32 slot = i * multiplier;
        UINT8 *descriptor = ring + slot * kDescriptorBytes;
        VekKMemset(descriptor, 0, multiplier * kDescriptorBytes);
        const UINT64 address = rx.RxBuffersPhysical != nullptr ? rx.RxBuffersPhysical[slot] : 0;
        for (UINT32 b = 0; b < 8; ++b) descriptor[b] = static_cast<UINT8>(address >> (8 * b));
        if (stored != nullptr) std::memset(stored + slot * kDescriptorBytes, 0, multiplier * kDescriptorBytes);
    }
    const UINT32 contiguous = VekGetMaximumContiguousAllocationSize();
    ostra_hmc_obj_rxq context{};
    context.qlen = static_cast<UINT16>(descriptors);
    context.base = rx.RxDescPhysical >> 7;
    context.dbuff = static_cast<UINT16>(contiguous < 0x3000 ? contiguous >> 7 : 0x3000 >> 7);
    context.crcstrip = 1;
    context.dsize = wide ? 1 : 0;
    context.rxmax = contiguous < 0x3000 ? 5 * contiguous : 0xF000;
    ostra_hw *hw = _VekOstraShared(Handle);
    const INT32 cleared = ostra_clear_lan_rx_queue_context(hw, static_cast<UINT16>(Queue));
    const INT32 written = ostra_set_lan_rx_queue_context(hw, static_cast<UINT16>(Queue), &context);
    // A queue whose context was not written is not enabled: the hardware would run on whatever it held.
    if (cleared != OSTRA_SUCCESS || written != OSTRA_SUCCESS) return VEK_CONFIGURATION_FAILED;
    rx.TailOffset = descriptors - 1;
    VekWriteMacRegister32(Handle, kQrxTail + 4 * Queue, 0);
    VekWriteMacRegister32(Handle, kQrxTail + 4 * Queue, rx.TailOffset);
    const VEK_STATUS status = _VekOstraEnableQueue(Handle, Queue, VEK_RX_QUEUE);
    rx.RxDescTailIndex = 0;
    return status;
}

VEK_STATUS _VekOstraSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_STATUS result = VEK_SUCCESS;
    if (iface->TxControl == nullptr) return result;
    for (UINT32 q = 0; q < iface->NumberOfTxQueues; ++q) {
        const VEK_STATUS status = _VekOstraSetupTransmitStructuresPerQueue(Handle, &iface->TxControl[q], q);
        // A queue without a ring gets one when it is first made current.
        if (status != VEK_SUCCESS && status != VEK_RESOURCE_IS_UNAVAILABLE && result == VEK_SUCCESS) result = status;
    }
    return result;
}

VEK_STATUS _VekOstraSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    if (_VekOstraInterface(Handle)->RxControl == nullptr) return VEK_SUCCESS;
    return _VekOstraSetupReceiveStructuresPerQueue(Handle, 0);
}

VEK_STATUS _VekOstraSetupTxRxResources(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS transmit = _VekOstraSetupTransmitStructures(Handle);
    const VEK_STATUS receive = _VekOstraSetupReceiveStructures(Handle);
    return transmit != VEK_SUCCESS ? transmit : receive;
}

// ---- Current queues, descriptor type, moving receive buffers ------------------------------------------------------

VEK_STATUS _VekOstraSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= iface->NumberOfTxQueues || iface->TxControl == nullptr) return static_cast<VEK_STATUS>(1);
    iface->CurrentTxQueue = Queue;
    VEK_STATUS status = VEK_SUCCESS;
    if (iface->TxControl[Queue].TxDescVirtual == nullptr) {
        status = _VekOstraAllocateTransmitResourcesPerQueue(Handle, 0xFFFFFFFF, nullptr, Queue);
        if (status == VEK_SUCCESS) status = _VekOstraSetupTransmitStructuresPerQueue(Handle, &iface->TxControl[Queue], Queue);
        if (status != VEK_SUCCESS) return status;
    }
    if (!_VekOstraIsQueueEnabled(Handle, Queue, TRUE)) return _VekOstraEnableQueue(Handle, Queue, VEK_TX_QUEUE);
    return status;
}

VEK_STATUS _VekOstraSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= iface->NumberOfRxQueues || iface->RxControl == nullptr) return static_cast<VEK_STATUS>(1);
    iface->CurrentRxQueue = Queue;
    VEK_STATUS status = VEK_SUCCESS;
    if (iface->RxControl[Queue].RxDescVirtual == nullptr) {
        status = _VekOstraAllocateReceiveResourcesPerQueue(Handle, 0xFFFFFFFF, nullptr, Queue);
        if (status == VEK_SUCCESS) status = _VekOstraSetupReceiveStructuresPerQueue(Handle, Queue);
        if (status != VEK_SUCCESS) return status;
    }
    if (!_VekOstraIsQueueEnabled(Handle, Queue, FALSE)) return _VekOstraEnableQueue(Handle, Queue, VEK_RX_QUEUE);
    return status;
}

VEK_STATUS _VekOstraSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (static_cast<UINT32>(Type) > 1 || iface->RxControl == nullptr || iface->NumberOfRxQueues == 0)
        return static_cast<VEK_STATUS>(1);
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 q = 0; q < iface->NumberOfRxQueues; ++q) {
        OSTRA_RX_CONTROL_STRUCT &rx = iface->RxControl[q];
        if (rx.DescriptorType == Type) continue;
        VekMaskedDebugPrint(0x800, "Setting descriptor type %d in queue %d\n", static_cast<int>(Type), static_cast<int>(q));
        rx.DescriptorType = Type;
        if (rx.RxDescVirtual == nullptr) continue;
        const VEK_STATUS status = _VekOstraSetupReceiveStructuresPerQueue(Handle, q);
        if (status != VEK_SUCCESS && result == VEK_SUCCESS) result = status;
    }
    return result;
}

VEK_DESCRIPTOR_TYPE _VekOstraGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const UINT32 q = iface->CurrentRxQueue;
    if (iface->RxControl == nullptr || q >= iface->NumberOfRxQueues) return static_cast<VEK_DESCRIPTOR_TYPE>(0);
    const VEK_DESCRIPTOR_TYPE type = iface->RxControl[q].DescriptorType;
    VekMaskedDebugPrint(0x800, "Getting RX descriptor type %d for queue %d\n", static_cast<int>(type), static_cast<int>(q));
    return type;
}

// The source's buffers go to the destination, entry by entry, when both hold the same number; what the
// destination held before and the source's own ring are freed, so nothing is left behind.
VEK_STATUS _VekOstraMoveAndSetupRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Destination >= iface->NumberOfRxQueues || Source >= iface->NumberOfRxQueues || iface->RxControl == nullptr)
        return VEK_RESOURCE_ALLOCATION_FAILED;
    OSTRA_RX_CONTROL_STRUCT &d = iface->RxControl[Destination];
    OSTRA_RX_CONTROL_STRUCT &s = iface->RxControl[Source];
    if (Destination == Source) {
        // Onto itself: nothing moves; the queue is set up again and made current.
        if (s.RxBuffersVirtual == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        (void)_VekOstraSetupReceiveStructuresPerQueue(Handle, Destination);
        iface->CurrentRxQueue = Destination;
        return VEK_SUCCESS;
    }
    if (s.RxBuffersVirtual != nullptr && _VekOstraDisableQueue(Handle, Source, VEK_RX_QUEUE) != VEK_SUCCESS)
        return VEK_FAILED_TO_DISABLE_QUEUE;
    if (d.RxDescVirtual == nullptr) {
        d = s;
        std::memset(&s, 0, sizeof s);
        (void)ostra_clear_lan_rx_queue_context(_VekOstraShared(Handle), static_cast<UINT16>(Source));
    }
    bool moved = s.RxBuffersVirtual == nullptr && d.RxBuffersVirtual != nullptr;  // taken whole
    if (!moved && s.RxBuffersVirtual != nullptr && d.RxNumBuffers != 0 && d.RxBuffersVirtual != nullptr &&
        d.RxNumBuffers == s.RxNumBuffers) {
        const UINT32 bytes = BufferBytes();
        moved = true;
        for (UINT32 i = 0; i < s.RxNumBuffers; ++i) {
            if (s.RxBuffersVirtual[i] == nullptr) {
                VekMaskedDebugPrint(kResourceTopic, "VekOstraAllocateReceiveResources: Rx Buffer Alloc Failed\n");
                moved = false;
                break;
            }
        }
        if (moved) {
            if (_VekOstraDisableQueue(Handle, Destination, VEK_RX_QUEUE) != VEK_SUCCESS) return VEK_FAILED_TO_DISABLE_QUEUE;
            (void)ostra_clear_lan_rx_queue_context(_VekOstraShared(Handle), static_cast<UINT16>(Source));
            for (UINT32 i = 0; i < s.RxNumBuffers; ++i) {
                FreeDevice(Handle, d.RxBuffersVirtual[i]);
                d.RxBuffersVirtual[i] = s.RxBuffersVirtual[i];
                d.RxBuffersPhysical[i] = s.RxBuffersPhysical[i];
                VekKMemset(d.RxBuffersVirtual[i], 0, bytes);
            }
            FreeDevice(Handle, s.RxDescVirtual);
            FreeHost(s.RxBuffersVirtual);
            FreeHost(s.RxBuffersPhysical);
            FreeHost(s.RxDescStored);
            std::memset(&s, 0, sizeof s);
        }
    } else if (!moved && d.RxNumBuffers == 0) {
        VekMaskedDebugPrint(kResourceTopic, "RX buffers count is zero - skipping allocation.\n");
    }
    if (!moved) {
        if (_VekOstraFreeReceiveResourcesPerQueue(Handle, Destination) == VEK_SUCCESS) std::memset(&d, 0, sizeof d);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    (void)_VekOstraSetupReceiveStructuresPerQueue(Handle, Destination);
    iface->CurrentRxQueue = Destination;
    return VEK_SUCCESS;
}

// ---- Receive controls -----------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    const UINT16 seid = static_cast<UINT16>(iface->VsiSeid);
    const UINT32 mode = static_cast<UINT32>(Mode);
    if (ostra_aq_set_vsi_broadcast(hw, seid, (mode & 0x4) != 0, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kQueueTopic, "_VekOstraSetPromiscueousMode: Failed to set/remove broadcast filters");
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (ostra_aq_set_vsi_unicast_promiscuous(hw, seid, (mode & 0x1) != 0, nullptr, FALSE) != OSTRA_SUCCESS ||
        ostra_aq_set_vsi_multicast_promiscuous(hw, seid, (mode & 0x2) != 0, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kQueueTopic, "_VekOstraSetPromiscueousMode: Failed to set/remove unicast filters");
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return VEK_SUCCESS;
}
