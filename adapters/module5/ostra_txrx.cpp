// Adapter module 5: queue enable and disable through the queues' enable registers.
#include "ostra_txrx.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "ostra_lan_hmc.h"

namespace {

// One register serves 128 global queues. Queue 300 uses the register at 0xE6508 with index 44.
constexpr UINT32 kPreDisable = 0xE6500;  // + 4 x (global queue / 128)
constexpr UINT32 kPolls = 20;            // 5 ms apart: 100 ms
constexpr UINT32 kQueueTopic = 0x18;

// Every type other than VEK_RX_QUEUE counts as transmit, here and in the tests below. The offset
// takes the queue number within this function, not the global index.
UINT32 EnableRegister(UINT32 Queue, VEK_QUEUE_TYPE Type) {
    return (Type != VEK_RX_QUEUE ? OSTRA_QTX_ENA : OSTRA_QRX_ENA) + 4 * Queue;
}

UINT32 Read(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return _VekReadMacReg(Handle, Offset); }

// A queue of this function: past its count the enable register would be another function's queue or, further
// on, another register block (queue 0x2000's receive enable is queue 0's receive tail).
bool OwnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    return Queue < (Type != VEK_RX_QUEUE ? iface->NumberOfTxQueues : iface->NumberOfRxQueues);
}

// Marks the global queue in the transmit pre-disable register: set-disable or clear-disable.
void PreDisable(VEK_ADAPTER_HANDLE Handle, UINT32 Global, UINT32 Flag) {
    const UINT32 reg = kPreDisable + 4 * (Global / 128);
    VekWriteMacRegister32(Handle, reg, (Read(Handle, reg) & ~0x7FFu) | Flag | (Global % 128));
}

}  // namespace

// The function's queues lie one after another from QueueBaseIndex. The global number is needed for
// the pre-disable register and the messages, while the enable, head and tail registers take the
// local one.
UINT32 _VekOstraGetQueueGlobalIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekOstraInterface(Handle)->QueueBaseIndex + Queue;
}

// Reads the status bit, which tells what the hardware does, and not the request bit, which tells
// what was asked. A queue outside this function's count reads as disabled.
BOOLEAN _VekOstraIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit) {
    if (!OwnQueue(Handle, Queue, Transmit ? VEK_TX_QUEUE : VEK_RX_QUEUE)) return FALSE;
    const UINT32 reg = EnableRegister(Queue, Transmit ? VEK_TX_QUEUE : VEK_RX_QUEUE);
    return (Read(Handle, reg) & OSTRA_QENA_STAT) != 0 ? TRUE : FALSE;
}

// Sets the request bit and waits for the status bit to follow. A transmit queue first has its
// pre-disable mark cleared. The queue's context must have been written before, as the set-up
// functions do, because the hardware takes it when the queue is enabled.
VEK_STATUS _VekOstraEnableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    if (!OwnQueue(Handle, Queue, Type)) return VEK_INVALID_PARAMETER;
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    // An enabled queue needs nothing more, except on an FPGA, where the request is always made
    // again.
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) != 0 && !_VekOstraShared(Handle)->mac.is_fpga) return VEK_SUCCESS;
    if (Type != VEK_RX_QUEUE) PreDisable(Handle, global, 0x80000000u);
    VekWriteMacRegister32(Handle, reg, Read(Handle, reg) | OSTRA_QENA_REQ);
    VekDelayMilliseconds(5);
    UINT32 value = Read(Handle, reg);
    // The first look comes 5 ms after the request, then up to 20 more follow 5 ms apart before the
    // queue is reported as failed.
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

// The mirror of the enable: drops the request bit and waits for the status bit to clear. A queue
// that is already off returns at once, without any of the delays, so calling it twice costs
// nothing.
VEK_STATUS _VekOstraDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    if (!OwnQueue(Handle, Queue, Type)) return VEK_INVALID_PARAMETER;
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) == 0) return VEK_SUCCESS;
    // A transmit queue is announced in the pre-disable register and given 20 ms before its request
    // bit is dropped. Receive queues have no such step.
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
            // The 50 ms settling time is spent after a timeout as well as after a success.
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

// Reports the ring size of the current queue. Without a control array or a ring it stores 0 and
// reports the resource as unavailable. Count must not be null.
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

// Copies the whole control record, so Buffer needs room for sizeof(OSTRA_TX_CONTROL_STRUCT). The
// pointers inside the copy still refer to the module's own ring and arrays: they must not be
// freed, and they go stale when the queue's resources are released.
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

// The result of the copy is dropped: when the current queue has no control record, Buffer keeps
// its old contents and the call still returns VEK_SUCCESS.
VEK_STATUS _VekOstraGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetTxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentTxQueue, Buffer);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetRxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentRxQueue, Buffer);
    return VEK_SUCCESS;
}

// The chosen format string doubles as the validity test: a combination that sets none is refused
// and changes nothing. Head write-back is accepted for transmit only, since receive completion is
// read from the descriptors themselves.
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

// Both unit switches only report success; queues are started and stopped one by one through their
// enable registers.
VEK_STATUS _VekOstraSetTransmitUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS _VekOstraSetReceiveUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }

// ---- Rings and buffers of one queue -------------------------------------------------------------------------------

namespace {

constexpr UINT32 kResourceTopic = 0x200000;
constexpr UINT32 kDescriptorBytes = 16;
// Used for the rings and for the receive buffers. The queue contexts take the ring base in units
// of 128 bytes, so the low 7 address bits must be zero, and the receive path also relies on bit 0
// of a buffer address being zero.
constexpr UINT32 kRingAlignment = 4096;

// A packet buffer is one contiguous block of at most 0x3000 (12288) bytes, or less when the
// system's largest contiguous allocation is smaller. The receive context below derives its buffer
// size from the same limit, so the two must change together.
UINT32 BufferBytes() {
    const UINT32 contiguous = VekGetMaximumContiguousAllocationSize();
    return contiguous < 0x3000 ? contiguous : 0x3000;
}

// 0 and 0xFFFFFFFF both mean that the caller has no wish, and give 64 descriptors.
UINT32 RequestedCount(UINT32 Amount) { return Amount == 0 || Amount == 0xFFFFFFFF ? 64 : Amount; }

// Zero bytes give null, which callers treat like a failed allocation. The zero fill matters: when
// receive buffers run out half way, the clean-up walks the whole list and must find null in the
// entries not yet filled.
void *AllocateHost(UINT32 Bytes) {
    void *memory = Bytes == 0 ? nullptr : _VekAllocateMemory(Bytes, __FILE__, __LINE__);
    if (memory != nullptr) std::memset(memory, 0, Bytes);
    return memory;
}

// Takes the pointer by reference and clears it, so a second release does nothing, and the null
// tests that stand for "not allocated" hold afterwards.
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

// Gives back the pool buffers the prepared descriptors hold and empties the cache (below, with the load).
void ForgetPrepared(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT &Tx, UINT32 Queue);

}  // namespace

// Allocates only what is missing: the descriptor ring with its two host arrays, then the head
// write-back word. When a ring already exists, Amount is ignored and the ring keeps its size. The
// queue is neither set up nor enabled here.
VEK_STATUS _VekOstraAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *, UINT32 Queue) {
    OSTRA_TX_CONTROL_STRUCT &tx = _VekOstraInterface(Handle)->TxControl[Queue];
    if (tx.TxDescVirtual == nullptr) {
        const UINT32 requested = RequestedCount(Amount);
        VekMaskedDebugPrint(kResourceTopic, "_VekOstraAllocateTransmitResourcesPerQueue: AllocationAmount is %d\n",
                            static_cast<int>(requested));
        // Rounds up to a multiple of 8: 100 becomes 104 and 64 stays. A request within 7 of the
        // 32-bit limit wraps to 0, which is why zero is tested along with the upper limit.
        tx.TxDescCount = (requested + 7) & ~7u;
        if (tx.TxDescCount == 0 || tx.TxDescCount > OSTRA_MAX_RING_DESCRIPTORS) {
            if (tx.TxDescCount == 0) VekMaskedDebugPrint(kResourceTopic, "TX descriptor count is zero - skipping allocation.\n");
            (void)_VekOstraFreeTransmitResourcesPerQueue(Handle, Queue);
            // The count is cleared only after the release, because the release uses it to walk the
            // descriptor cache. A zero count also makes the packet functions refuse the queue.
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
    // A failure here does not fail the call. The pointer stays null, and both the descriptor count
    // and the confirmation then fall back to reading the descriptors.
    if (tx.TxHeadVirtual == nullptr) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        tx.TxHeadVirtual = _VekAllocateDeviceDmaMemory(Handle, 4, 16, &physical, __FILE__, __LINE__);
        tx.TxHeadPhysical = tx.TxHeadVirtual == nullptr ? 0 : physical;
        VekMaskedDebugPrint(kResourceTopic, "TX head writeback at physical addr: 0x%08X'%08X\n",
                            static_cast<UINT32>(tx.TxHeadPhysical >> 32), static_cast<UINT32>(tx.TxHeadPhysical));
    }
    return VEK_SUCCESS;
}

// Allocates the ring and its host copy if missing, then one buffer per 16-byte descriptor if there
// are no buffers yet. A failure at any stage after the ring request releases everything the queue
// holds, so no half-filled ring is left.
VEK_STATUS _VekOstraAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *, UINT32 Queue) {
    OSTRA_RX_CONTROL_STRUCT &rx = _VekOstraInterface(Handle)->RxControl[Queue];
    const UINT32 requested = RequestedCount(Amount);
    if (rx.RxDescVirtual == nullptr) {
        // Up to 32 the count is taken as it is, above that it is rounded up to a multiple of 32:
        // 20 stays 20, 33 becomes 64 and 100 becomes 128. A request that wraps in the rounding
        // gives 0 and is refused.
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
    // Set before the buffers exist, so that the release after a failure walks the whole list.
    // Entries still null are skipped there.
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

// Refuses while the hardware still reports the queue as enabled, because it could go on reading
// the ring or writing the head word after they were freed. The caller has to disable the queue
// first; this function does not do it.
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
    // The prepared descriptors are the only record of which pool buffers the cache holds, so their
    // references go back before the cache is freed.
    if (tx.TxDescCache != nullptr && tx.BufferIndex != nullptr) ForgetPrepared(Handle, tx, Queue);
    FreeHost(tx.TxDescCache);
    if (tx.TxHeadVirtual != nullptr) VekMaskedDebugPrint(kResourceTopic, "Freeing TX Head write-back memory.\n");
    FreeDevice(Handle, tx.TxHeadVirtual);
    tx.TxHeadPhysical = 0;
    FreeHost(tx.BufferIndex);
    return VEK_SUCCESS;
}

// Works like the transmit release: an enabled queue is refused, since the hardware could still
// write into its buffers. The control record itself stays, along with its descriptor count and
// type; only the memory it points to goes.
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
        // The individual buffers are freed before the list that holds their addresses. The count
        // is reset only at the end.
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
    // The packet pool is shared by all transmit queues and is created once, when it has no
    // buffers. Only queue 0 gets its ring here; another queue gets one when it is first made
    // current.
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    if (Handle->TxControl.Count == 0) {
        // Without a wish from the caller the pool gets at least 64 buffers, and one per queue when
        // there are more than 64 queues: 128 queues give 128 buffers.
        const UINT32 buffers = Amount != 0 && Amount != 0xFFFFFFFF ? Amount
                                                                     : (iface->NumberOfTxQueues > 64 ? iface->NumberOfTxQueues : 64);
        status = _VekAllocateTransmitBuffers(Handle, buffers, BufferBytes(), 0);
        // A pool that came out smaller than asked is still used; any other failure ends the call
        // before a ring is allocated.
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
            // The release is tried even when the disable failed. It checks the hardware state
            // itself and refuses a queue that is still running, which is what sets the kept mark.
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
    // A queue that will not stop is skipped with its memory intact, and the remaining queues are
    // still released. The failure is reported at the end.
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

// Resets the ring and its indexes, writes the queue's context and enables the queue. The order
// counts: the ring, the registers and the context have to be ready before the enable, when the
// hardware takes them up. A queue without a ring is reported as unavailable, which the loop over
// all queues accepts.
VEK_STATUS _VekOstraSetupTransmitStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Control,
                                                    UINT32 Queue) {
    OSTRA_TX_CONTROL_STRUCT &tx = *Control;
    if (tx.TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekKMemset(tx.TxDescVirtual, 0, tx.TxDescCount * kDescriptorBytes);
    VekWriteMacRegister32(Handle, kQtxCtl + 4 * Queue, 4 * _VekOstraGetPhysicalFunctionIndex(Handle) + 2);
    tx.TxNextAvailDesc = 0;
    tx.TxNumDescAvail = tx.TxDescCount;
    // The ring starts empty: a frame it still held when the adapter stopped gives its pool buffer back, or the
    // buffer would stay in use with no descriptor left to release it.
    for (UINT32 i = 0; i < tx.TxDescCount; ++i) {
        if (tx.BufferIndex[i] != 0xFFFFFFFF) (void)_VekReleaseTransmitBufferAt(Handle, &tx.BufferIndex[i], Queue);
        tx.BufferIndex[i] = 0xFFFFFFFF;
    }
    tx.TxOldestUsedDesc = 0;
    tx.TailOffset = 0;
    // The hardware's tail and head start at 0 together with TxNextAvailDesc. Equal head and tail
    // mean an empty ring.
    VekWriteMacRegister32(Handle, kQtxTail + 4 * Queue, 0);
    VekWriteMacRegister32(Handle, kQtxHead + 4 * Queue, 0);

    ostra_hmc_obj_txq context{};
    // Head write-back makes the hardware store its position in the host word at TxHeadPhysical,
    // which the count and the confirmation read in place of the descriptors.
    if (VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK) {
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        context.head_wb_ena = 1;
        context.head_wb_addr = tx.TxHeadPhysical;
    }
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    context.new_context = 1;
    // The base is given in units of 128 bytes: a ring at 0x12345000 is written as 0x2468A0. The
    // 4096-byte alignment makes sure that nothing is lost in the shift.
    context.base = tx.TxDescPhysical >> 7;
    context.qena_req = 1;
    context.qena_stat = 1;
    context.qlen = static_cast<UINT16>(tx.TxDescCount);
    context.rdylist = iface->VsiCtx.info.qs_handle[0];
    context.timesync_ena = (Handle->OffloadInfo.EnabledOffload & 0x10000) != 0 ? 1 : 0;
    ostra_hw *hw = _VekOstraShared(Handle);
    // The old context is cleared before the new one is written. Both calls are made and checked
    // together, and a failure in either leaves the queue without an enable request.
    const INT32 cleared = ostra_clear_lan_tx_queue_context(hw, static_cast<UINT16>(Queue));
    const INT32 written = ostra_set_lan_tx_queue_context(hw, static_cast<UINT16>(Queue), &context);
    if (cleared != OSTRA_SUCCESS || written != OSTRA_SUCCESS) return VEK_CONFIGURATION_FAILED;
    return _VekOstraEnableQueue(Handle, Queue, VEK_TX_QUEUE);
}

// Rebuilds the ring from the buffers the queue already owns, writes the context, hands the
// descriptors over and enables the queue. A queue without a ring counts as success, because there
// is nothing to set up.
VEK_STATUS _VekOstraSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    OSTRA_RX_CONTROL_STRUCT &rx = _VekOstraInterface(Handle)->RxControl[Queue];
    if (rx.RxDescVirtual == nullptr) return VEK_SUCCESS;
    // A running queue (a new descriptor size) is stopped first: the hardware takes a queue's context only when the
    // queue is enabled, and must not fetch from a ring being rewritten.
    if (_VekOstraDisableQueue(Handle, Queue, VEK_RX_QUEUE) != VEK_SUCCESS) return VEK_FAILED_TO_DISABLE_QUEUE;
    rx.RxDescDoneCount = 0;
    // A descriptor of type 1 takes two 16-byte units, so the same memory holds half as many. With
    // RxDescCount 64 there are 32 descriptors, which use the buffers 0, 2, 4 up to 62; the odd
    // ones stay allocated but idle.
    const bool wide = static_cast<UINT32>(rx.DescriptorType) == 1;
    const UINT32 multiplier = wide ? 2 : 1;
    const UINT32 descriptors = rx.RxDescCount / multiplier;
    UINT8 *ring = reinterpret_cast<UINT8 *>(rx.RxDescVirtual);
    UINT8 *stored = reinterpret_cast<UINT8 *>(rx.RxDescStored);
    for (UINT32 i = 0; i < descriptors; ++i) {
        const UINT32 slot = i * multiplier;
        UINT8 *descriptor = ring + slot * kDescriptorBytes;
        VekKMemset(descriptor, 0, multiplier * kDescriptorBytes);
        // The ring is DMA memory: the buffer address goes in through the library's copy.
        const UINT64 address = rx.RxBuffersPhysical != nullptr ? rx.RxBuffersPhysical[slot] : 0;
        UINT8 bytes[8];
        // The address is laid out byte by byte with the lowest byte first, so the order in the
        // descriptor does not depend on the host.
        for (UINT32 b = 0; b < 8; ++b) bytes[b] = static_cast<UINT8>(address >> (8 * b));
        VekUtoKMemcpy(descriptor, bytes, sizeof bytes);
        if (stored != nullptr) std::memset(stored + slot * kDescriptorBytes, 0, multiplier * kDescriptorBytes);
    }
    const UINT32 contiguous = VekGetMaximumContiguousAllocationSize();
    ostra_hmc_obj_rxq context{};
    context.qlen = static_cast<UINT16>(descriptors);
    context.base = rx.RxDescPhysical >> 7;
    // The buffer size is given in units of 128 bytes, so 0x3000 becomes 96. The largest packet is
    // five buffers, 0xF000 bytes. With a contiguous limit of 4096 the values are 32 and 20480.
    context.dbuff = static_cast<UINT16>(contiguous < 0x3000 ? contiguous >> 7 : 0x3000 >> 7);
    context.crcstrip = 1;
    context.dsize = wide ? 1 : 0;
    context.rxmax = contiguous < 0x3000 ? 5 * contiguous : 0xF000;
    ostra_hw *hw = _VekOstraShared(Handle);
    const INT32 cleared = ostra_clear_lan_rx_queue_context(hw, static_cast<UINT16>(Queue));
    const INT32 written = ostra_set_lan_rx_queue_context(hw, static_cast<UINT16>(Queue), &context);
    // A queue whose context was not written is not enabled: the hardware would run on whatever it held.
    if (cleared != OSTRA_SUCCESS || written != OSTRA_SUCCESS) return VEK_CONFIGURATION_FAILED;
    // The tail points to the last descriptor, 31 in a ring of 32. Reading starts at descriptor 0,
    // which is why RxDescTailIndex is set to 0 below.
    rx.TailOffset = descriptors - 1;
    VekWriteMacRegister32(Handle, kQrxTail + 4 * Queue, 0);
    VekWriteMacRegister32(Handle, kQrxTail + 4 * Queue, rx.TailOffset);
    const VEK_STATUS status = _VekOstraEnableQueue(Handle, Queue, VEK_RX_QUEUE);
    rx.RxDescTailIndex = 0;
    return status;
}

// Goes on after a failure so that the other queues still come up, and returns the first real
// failure.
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

// Queue 0 and every other queue that kept its ring from before a stop: the stop took their contexts with the cache,
// and a queue that keeps its ring is not set up again when it is made current.
VEK_STATUS _VekOstraSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_STATUS result = VEK_SUCCESS;
    if (iface->RxControl == nullptr) return result;
    for (UINT32 q = 0; q < iface->NumberOfRxQueues; ++q) {
        if (q != 0 && iface->RxControl[q].RxDescVirtual == nullptr) continue;
        const VEK_STATUS status = _VekOstraSetupReceiveStructuresPerQueue(Handle, q);
        if (status != VEK_SUCCESS && result == VEK_SUCCESS) result = status;
    }
    return result;
}

// Both directions are set up even if transmit fails; its failure takes precedence over one from
// receive.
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

// The receive counterpart, with the same first-use allocation. A queue that already has a ring is
// not set up again here, so its context must still be valid.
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

// Applies the type to every receive queue that differs from it. A queue with a ring is stopped and
// rebuilt, which drops packets it had not yet delivered; a queue without one only remembers the
// type for its later set-up. Types above 1 are refused before anything changes.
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
        // The loop goes on after a failure, so the first error is returned while the later queues
        // still receive the new type.
        if (status != VEK_SUCCESS && result == VEK_SUCCESS) result = status;
    }
    return result;
}

// Answers for the current queue only. Without a control array, or with a current queue out of
// range, the answer is type 0.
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
    // The source must have stopped before its buffers change owner, or the hardware could still
    // write into them through the old ring.
    if (s.RxBuffersVirtual != nullptr && _VekOstraDisableQueue(Handle, Source, VEK_RX_QUEUE) != VEK_SUCCESS)
        return VEK_FAILED_TO_DISABLE_QUEUE;
    // A destination without a ring takes over the source's whole record, ring and descriptor type
    // included. The source record is zeroed at once, so that only one record owns the memory.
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
        // The whole list is checked before the first buffer moves, so a gap can never leave the
        // buffers divided between the two queues.
        for (UINT32 i = 0; i < s.RxNumBuffers; ++i) {
            if (s.RxBuffersVirtual[i] == nullptr) {
                VekMaskedDebugPrint(kResourceTopic, "VekOstraAllocateReceiveResources: Rx Buffer Alloc Failed\n");
                moved = false;
                break;
            }
        }
        if (moved) {
            // The destination's buffers are about to be freed, so it has to be stopped first as
            // well.
            if (_VekOstraDisableQueue(Handle, Destination, VEK_RX_QUEUE) != VEK_SUCCESS) return VEK_FAILED_TO_DISABLE_QUEUE;
            (void)ostra_clear_lan_rx_queue_context(_VekOstraShared(Handle), static_cast<UINT16>(Source));
            for (UINT32 i = 0; i < s.RxNumBuffers; ++i) {
                // Each old destination buffer is freed just before its entry is overwritten. The
                // virtual and the physical address move as a pair, because the set-up writes the
                // physical one into the descriptor while the receive reads through the virtual
                // one.
                FreeDevice(Handle, d.RxBuffersVirtual[i]);
                d.RxBuffersVirtual[i] = s.RxBuffersVirtual[i];
                d.RxBuffersPhysical[i] = s.RxBuffersPhysical[i];
                VekKMemset(d.RxBuffersVirtual[i], 0, bytes);
            }
            FreeDevice(Handle, s.RxDescVirtual);
            // Only the arrays are freed here. The buffers they listed now belong to the
            // destination, so the per-queue release, which would free them too, must not be used
            // for the source.
            FreeHost(s.RxBuffersVirtual);
            FreeHost(s.RxBuffersPhysical);
            FreeHost(s.RxDescStored);
            std::memset(&s, 0, sizeof s);
        }
    } else if (!moved && d.RxNumBuffers == 0) {
        VekMaskedDebugPrint(kResourceTopic, "RX buffers count is zero - skipping allocation.\n");
    }
    if (!moved) {
        // When nothing could be moved, the destination is emptied completely. Its record is zeroed
        // only if the release succeeded, since otherwise a running queue would lose track of its
        // memory.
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

// ---- Packets on the rings ---------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kPacketTopic = 0x20;
constexpr UINT32 kNoBuffer = 0xFFFFFFFF;
// Transmit qword 1: type (bits 3:0), end of packet, report status, insert FCS, insert the VLAN tag of bits 63:48.
constexpr UINT64 kTxType = 0xF, kTxContext = 0x1, kTxDone = 0xF;
constexpr UINT64 kTxEop = 0x10, kTxRs = 0x20, kTxIcrc = 0x40, kTxVlan = 0x80;
constexpr UINT32 kTxLengthShift = 34, kTxMaxLength = 0x3FFF;  // 14 bits
// Receive write-back qword 1: done, end of packet, first tag present; filter status bits 13:12; length from bit 38.
constexpr UINT64 kRxDone = 0x1, kRxEop = 0x2, kRxTag = 0x4;
// Tells the library's fetch and return helpers which kind of descriptor they handle.
constexpr VEK_GENERIC_DESC_ACCESS_TYPE kCodeData = 2, kCodeContext = 1;
// One receive call passes over at most this many LLDP frames.
constexpr UINT32 kLldpSkips = 4;

// The receive error bits 19-24 and the receive flags each gives (bit 19 also ends the packet as 0x1 does).
struct ErrorFlag {
    UINT32 Bit, Flag;
};
constexpr ErrorFlag kRxErrorFlags[] = {{19, 0x100000}, {20, 0x200000}, {21, 0x400000},
                                       {22, 0x40},     {23, 0x20},     {24, 0x1000000}};
// The packet types of an RSS-hashed frame and the receive flags they give (any other: 0x7800000).
struct RssFlag {
    UINT32 PacketType, Flag;
};
constexpr RssFlag kRssFlags[] = {{23, 0x1000000}, {26, 0x800000}, {89, 0x2800000}, {92, 0x1800000}};

// The common gate for the packet functions: gives the queue's record only when it has a ring, a
// count and its buffer index array, and null otherwise, so callers need a single test. The
// descriptor cache is not covered; the load and the batch transmit test that themselves.
OSTRA_TX_CONTROL_STRUCT *TxRing(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (iface == nullptr || iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues) return nullptr;
    OSTRA_TX_CONTROL_STRUCT *tx = &iface->TxControl[Queue];
    return tx->TxDescVirtual == nullptr || tx->TxDescCount == 0 || tx->BufferIndex == nullptr ? nullptr : tx;
}

// The same gate for receive. It also demands both buffer arrays, since the receive path uses them
// without a further test.
OSTRA_RX_CONTROL_STRUCT *RxRing(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (iface == nullptr || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return nullptr;
    OSTRA_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    return rx->RxDescVirtual == nullptr || rx->RxDescCount == 0 || rx->RxBuffersVirtual == nullptr ||
                   rx->RxBuffersPhysical == nullptr
               ? nullptr
               : rx;
}

// Steps around the ring: in a ring of 64, 63 is followed by 0, and Previous turns 0 into 63. An
// index already past the end also comes back to 0.
UINT32 Next(UINT32 Index, UINT32 Count) { return Index + 1 >= Count ? 0 : Index + 1; }
UINT32 Previous(UINT32 Index, UINT32 Count) { return Index == 0 ? Count - 1 : Index - 1; }

VEK_GENERIC_DESCRIPTOR FetchTx(OSTRA_TX_CONTROL_STRUCT *Tx, UINT32 Index) {
    VEK_GENERIC_DESCRIPTOR copy{0, 0};
    return *_VekFetchGenericDescriptor(&Tx->TxDescVirtual[Index], &copy, kCodeData, FALSE);
}

// The head write-back word of a ring, read as every other DMA word of the module is: through the library's copy,
// a plain load with device memory mapped and a driver request otherwise (the address is then the driver's). Whether
// the operating system could map memory does not say whether the library did.
UINT32 HeadWord(const OSTRA_TX_CONTROL_STRUCT &Tx) {
    UINT32 head = 0;
    VekKtoUMemcpy(&head, Tx.TxHeadVirtual, sizeof head);
    return head;
}

// Gives back the reference that a ring position holds on its pool buffer, if it has one. The entry
// is passed by address, and the buffer may have further holders, so this does not by itself return
// it to the pool.
void ReleaseAt(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Tx, UINT32 Index, UINT32 Queue) {
    if (Tx->BufferIndex[Index] != kNoBuffer) (void)_VekReleaseTransmitBufferAt(Handle, &Tx->BufferIndex[Index], Queue);
}

// ---- Prepared descriptors and their pool buffers. The cache holds one reference to each buffer a load placed
// (taken with the buffer) and each ring position that carries one holds its own (released by a free count or a
// confirmation), so buffers the cache points at stay out of the pool however often the cache is sent.

bool PreparedData(const VEK_GENERIC_DESCRIPTOR &Descriptor) {
    return (Descriptor.HighPart & kTxType) == 0 && Descriptor.LowPart != 0;
}

// The queue's pool buffers by bus address.
std::unordered_map<UINT64, UINT32> HeldBuffers(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    std::unordered_map<UINT64, UINT32> held;
    const VEK_TX_CONTROL &pool = Handle->TxControl;
    for (UINT32 b = 0; pool.Buffers != nullptr && b < pool.Count; ++b)
        if (pool.Buffers[b].UseCount != 0 && pool.Buffers[b].OwnedByQueuePlusOne == Queue + 1)
            held.emplace(pool.Buffers[b].PhysicalAddress, b);
    return held;
}

// Ring position `Index` is about to carry the prepared descriptor there: it takes a reference of its own to the
// descriptor's buffer (giving back a different one it still held).
void HoldPreparedAt(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT &Tx, UINT32 Index, UINT32 Queue,
                    const std::unordered_map<UINT64, UINT32> &Held) {
    const VEK_GENERIC_DESCRIPTOR &prepared = Tx.TxDescCache[Index];
    if (!PreparedData(prepared)) return;
    const auto found = Held.find(prepared.LowPart);
    // A position that already holds this very buffer keeps its single reference, so sending the
    // same cache again does not pile up references.
    if (found == Held.end() || Tx.BufferIndex[Index] == found->second) return;
    ReleaseAt(Handle, &Tx, Index, Queue);
    if (_VekIncrementTransmitBufferReferenceAt(Handle, found->second, Queue) == VEK_SUCCESS) Tx.BufferIndex[Index] = found->second;
}

// Drops the cache's own references and empties all entries. References held by ring positions are
// left alone, so a buffer still waiting to be sent stays out of the pool.
void ForgetPrepared(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT &Tx, UINT32 Queue) {
    const std::unordered_map<UINT64, UINT32> held = HeldBuffers(Handle, Queue);
    std::unordered_set<UINT32> released;
    for (UINT32 i = 0; i < Tx.TxDescCount; ++i) {
        VEK_GENERIC_DESCRIPTOR &prepared = Tx.TxDescCache[i];
        if (PreparedData(prepared)) {
            const auto found = held.find(prepared.LowPart);
            // One buffer can stand in many entries but carries only one cache reference. With 2
            // buffers spread over 6 entries, the set makes sure that there are two releases and
            // not six.
            if (found != held.end() && released.insert(found->second).second) {
                UINT32 index = found->second;
                (void)_VekReleaseTransmitBufferAt(Handle, &index, Queue);
            }
        }
        prepared = {0, 0};
    }
}

UINT32 ReceiveMultiplier(const OSTRA_RX_CONTROL_STRUCT &Rx) { return static_cast<UINT32>(Rx.DescriptorType) == 1 ? 2 : 1; }

// The checksum fields of a data descriptor for the offloads `Enabled`; FALSE when a header length does not fit its
// field (MAC length 7 bits of 2 bytes, IP length 7 bits and L4 length 4 bits of 4 bytes).
BOOLEAN ChecksumFields(VEK_ADAPTER_HANDLE Handle, UINT32 Enabled, VEK_GENERIC_DESCRIPTOR *Data) {
    const VEK_PACKET_CONTEXT_INFO &p = Handle->PacketContextInfo;
    const UINT32 mac = p.MacLength / 2u, ip = p.IpHeaderLength >> 2, l4 = p.L4HeaderLength >> 2;
    if (mac > 0x7F || ip > 0x7F || l4 > 0xF) return FALSE;
    // For a 14-byte MAC header and 20-byte IP and L4 headers the fields are 7, 5 and 5, placed
    // from bits 16, 23 and 30: 0x70000, 0x2800000 and 0x140000000.
    UINT64 q1 = Data->HighPart | kTxIcrc | UINT64{mac} << 16 | UINT64{ip} << 23 | UINT64{l4} << 30;
    const UINT32 type = p.PacketType;
    // An offload is requested only when it is enabled and the packet is of a matching type, so a
    // mixed stream can run with all offloads switched on.
    if ((Enabled & 0x1) != 0 && (type & 0x3) != 0) q1 |= p.IpPacketType == 1 ? 0x600 : p.IpPacketType == 0 ? 0x200 : 0x400;
    if (((Enabled & 0x4) != 0 && (type & 0x10) != 0) || ((Enabled & 0x8) != 0 && (type & 0x20) != 0) ||
        ((Enabled & 0x200000) != 0 && (type & 0x30) != 0)) {
        if (p.L4PacketType == 1) q1 |= 0x1000;
        else if (p.L4PacketType == 0) q1 |= 0x3000;
        else if (p.L4PacketType == 2) q1 |= 0x2000;
    }
    Data->HighPart = q1;
    return TRUE;
}

}  // namespace

// Uses the adapter's enabled offloads as they stand, without segmentation or tunnels; the function
// below handles those.
VEK_STATUS _VekOstraSetupChecksumOffloadInDesc(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Data) {
    return ChecksumFields(Handle, static_cast<UINT32>(Handle->OffloadInfo.EnabledOffload), Data) ? VEK_SUCCESS
                                                                                                 : VEK_INVALID_PARAMETER;
}

// Fills the offload fields of the data descriptor and, for segmentation or tunnels, those of a
// context descriptor. ContextUsed tells the caller to send the context first. After a failure
// neither descriptor may be sent, even if ContextUsed is already TRUE.
VEK_STATUS _VekOstraSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Data,
                                         VEK_GENERIC_DESCRIPTOR *Context, BOOLEAN *ContextUsed) {
    const VEK_PACKET_CONTEXT_INFO &p = Handle->PacketContextInfo;
    UINT32 enabled = static_cast<UINT32>(Handle->OffloadInfo.EnabledOffload);
    const UINT32 type = p.PacketType;
    *ContextUsed = FALSE;
    if ((enabled & 0x2000) != 0 && (type & 0x10) != 0) {
        // Segmentation asks the checksums of this packet's headers; the adapter's offloads stay as they are.
        if (p.IpPacketType == 1) enabled |= 0x1;
        if (p.L4PacketType == 1) enabled |= 0x4;
        else if (p.L4PacketType == 0) enabled |= 0x8;
        else if (p.L4PacketType == 2) enabled |= 0x200000;
        // The segment size has 14 bits at the top of the qword. A larger value would lose its
        // upper bits in the shift, so it is refused.
        if (p.Mss > 0x3FFF || !ChecksumFields(Handle, enabled, Data)) return VEK_INVALID_PARAMETER;
        Context->LowPart = 0;
        Context->HighPart = 0x11 | UINT64{p.Mss} << 50 | UINT64{p.PayLength} << 30;
        *ContextUsed = TRUE;
        return VEK_SUCCESS;
    }
    if ((enabled & (0x1 | 0x4 | 0x8 | 0x200000)) == 0) return VEK_SUCCESS;
    if ((type & (0x800 | 0x1000)) != 0) {
        const UINT32 outer = p.OuterIpLength / 4u, tunnel = p.TunnelLength / 2u;
        if (outer > 0x3F || tunnel > 0x7F) return VEK_INVALID_PARAMETER;
        // An outer IP header of 20 bytes gives 5 from bit 2, and a tunnel header of 16 bytes gives
        // 8 from bit 12. With packet type bit 0x1000 the low qword is 0x8217.
        Context->LowPart = 3 | outer << 2 | ((type & 0x800) != 0 ? 0x400u : 0x200u) | tunnel << 12;
        Context->HighPart = kTxContext;
        *ContextUsed = TRUE;
    }
    return ChecksumFields(Handle, enabled, Data) ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}

// Builds the data descriptor from the flags, the resource method and the packet's offloads, sends
// a context descriptor ahead of it when one is needed, and then sends the data. Null Flags mean
// one complete packet without a VLAN tag.
VEK_STATUS _VekOstraTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_GENERIC_DESCRIPTOR context{0, 0}, data{0, 0};
    const VEK_RESOURCE_METHOD method = VekGetCurrentResourceMethod(Handle, TRUE);
    // Report status makes the hardware mark the finished descriptor, and the default and
    // write-back methods find free descriptors by that mark. Head write-back does without it and
    // reads the head word instead.
    data.HighPart = method == VEK_RESOURCE_DEFAULT || method == VEK_RESOURCE_WRITEBACK ? kTxIcrc | kTxRs : kTxIcrc;
    if (Flags == nullptr || (*Flags & 0x1) != 0) data.HighPart |= kTxEop;
    // The tag comes from the upper half of the flags: 0x00640005 ends the packet and inserts VLAN
    // 100.
    if (Flags != nullptr && (*Flags & 0x4) != 0) data.HighPart |= kTxVlan | UINT64{*Flags >> 16} << 48;
    BOOLEAN context_used = FALSE;
    if (Handle->OffloadInfo.EnabledOffload != 0 && Handle->PacketContextInfo.PacketType != 0) {
        Handle->PacketContextInfo.UpdatedContext = FALSE;
        // Offload fields that do not fit their bits send nothing.
        if (_VekOstraSetupHwOffloadInDesc(Handle, &data, &context, &context_used) != VEK_SUCCESS) return VEK_INVALID_PARAMETER;
    }
    if (iface->IsVsiLbEnabled) {
        // Bit 0x10 of the context marks segmentation. Its segment size and the loopback's VSI
        // number both go into bits 63:50, so one context cannot carry both.
        if (context_used && (context.HighPart & 0x10) != 0) {
            VekMaskedDebugPrint(0, "ERROR: TSO Offload is mutually exclusive with VSI Loopback.\n");
            return VEK_INVALID_PARAMETER;
        }
        context.HighPart |= 0x301 | UINT64{iface->VsiSeid & 0x3FFF} << 50;
        context_used = TRUE;
    }
    if (context_used) {
        // The context has to take the ring position directly before its data. It does not move the
        // tail register, so the hardware sees neither until the data descriptor follows.
        const VEK_STATUS status = VekTransmitDescriptorOnQueue(Handle, Queue, &context);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x8, "ERROR: Failed to trensmit context descriptor.\n");
            return status;
        }
    }
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, &data);
}

// Places one descriptor on the ring, with a pool buffer when there is data. The caller's
// Descriptor is copied and never changed. Data given along with a context descriptor is not sent,
// since a context carries no buffer.
VEK_STATUS _VekOstraTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                     UINT32 *, void *Descriptor) {
    if (Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    OSTRA_TX_CONTROL_STRUCT *tx = TxRing(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VEK_GENERIC_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, Descriptor, sizeof descriptor);
    const bool context = (descriptor.HighPart & kTxType) == kTxContext;
    const bool with_data = Data != nullptr && !context;
    // A packet longer than a pool buffer would be copied past it, and one above 14 bits would spill out of its
    // length field: refused before anything is taken.
    if (with_data && (Length > Handle->TxControl.Size || Length > kTxMaxLength)) return VEK_INVALID_PARAMETER;
    UINT32 free = 0;
    // The count also reclaims finished descriptors, so calling it here is what keeps the ring
    // moving under steady traffic. Which count is used depends on whether Data was given.
    const VEK_STATUS counted = Data != nullptr ? _VekGetTransmitResourceCountOnQueue(Handle, Queue, &free)
                                               : _VekOstraGetTransmitDescriptorCountOnQueue(Handle, Queue, &free);
    if (counted != VEK_SUCCESS) return counted;
    tx->TxNumDescAvail = free;
    // With exactly three free, a descriptor without the end-of-packet bit is refused, so that room
    // remains for the one that has to follow it.
    if (free < 3 || (free == 3 && (descriptor.HighPart & kTxEop) == 0)) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT32 index = kNoBuffer;
    if (with_data) {
        // The buffer is secured before the ring is touched, so an empty pool leaves the ring
        // position and its old buffer as they were.
        index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (index == kNoBuffer) return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    // A position a load prepared but never sent still holds its packet's buffer: given back, not lost.
    ReleaseAt(Handle, tx, tx->TxNextAvailDesc, Queue);
    if (with_data) {
        VEK_TX_BUFFER *buffer = VekGetTxBuffer(Handle, index);
        tx->BufferIndex[tx->TxNextAvailDesc] = index;
        // The packet has to be in its buffer, and the descriptor in the ring, before the tail
        // write below, which is the signal for the hardware to fetch both.
        VekUtoKMemcpy(buffer->VirtualAddress, Data, Length);
        descriptor.LowPart = buffer->PhysicalAddress;
        descriptor.HighPart |= UINT64{Length & kTxMaxLength} << kTxLengthShift;
    }
    _VekReturnGenericDescriptor(&tx->TxDescVirtual[tx->TxNextAvailDesc], &descriptor, context ? kCodeContext : kCodeData,
                                FALSE);
    tx->TxNextAvailDesc = Next(tx->TxNextAvailDesc, tx->TxDescCount);
    // A context alone does not advance the tail. The data descriptor after it moves the tail past
    // both.
    if (!context) VekWriteMacRegister32(Handle, kQtxTail + 4 * Queue, tx->TxNextAvailDesc);
    return VEK_SUCCESS;
}

// Sends a bare descriptor through the library's entry with no data, so the descriptor count
// decides whether there is room.
VEK_STATUS _VekOstraTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor) {
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, nullptr, 0, nullptr, Descriptor);
}

// Counts the positions that can be filled and gives the pool buffers of finished ones back on the
// way, so it changes state and is more than a query. The result is two below the real number,
// which keeps the tail from running into the head.
VEK_STATUS _VekOstraGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    OSTRA_TX_CONTROL_STRUCT *tx = TxRing(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 n = tx->TxDescCount;
    UINT32 available = 0;
    if (VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK && tx->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(kPacketTopic, "Using Head-Writeback to calculate TX resource count\n");
        const UINT32 head = HeadWord(*tx);
        // The word is written by the device. A value outside the ring counts as no free
        // descriptors, so it never serves as an index.
        if (head >= n) {
            VekMaskedDebugPrint(kPacketTopic, "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n",
                                head, n);
        } else {
            const UINT32 tail = _VekReadMacReg(Handle, kQtxTail + 4 * Queue);
            if (tail < head) {
                available = head - tail;
                VekMaskedDebugPrint(kPacketTopic, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                    tail, head, n, available);
            } else {
                // In a ring of 64 with head 10 and tail 60 this gives 14, the positions from 60
                // round to 9. With head equal to tail the ring is empty and all 64 are available.
                // In the other branch, head 20 and tail 5 give 15.
                available = n + head - tail;
                VekMaskedDebugPrint(kPacketTopic, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                    tail, head, n, available);
            }
            // The descriptors the hardware has passed give their pool buffers back, newest first.
            UINT32 index = Previous(head, n);
            for (UINT32 walked = 0; walked < available && tx->BufferIndex[index] != kNoBuffer; ++walked) {
                ReleaseAt(Handle, tx, index, Queue);
                index = Previous(index, n);
            }
        }
    } else {
        VekMaskedDebugPrint(kPacketTopic, "Using Writeback for TX resource count\n");
        UINT32 index = tx->TxNextAvailDesc;
        // Starts at the next position to fill, which is the oldest one in use when the ring is
        // full, and goes on while positions are reusable: empty, marked done, or a context, which
        // counts as reusable without a mark. The first data descriptor still pending ends the
        // walk.
        for (UINT32 walked = 0; walked < n; ++walked) {
            const VEK_GENERIC_DESCRIPTOR d = FetchTx(tx, index);
            const UINT64 type = d.HighPart & kTxType;
            if (type == kTxDone) {
                ReleaseAt(Handle, tx, index, Queue);
            } else if (!(d.LowPart == 0 && d.HighPart == 0) && type != kTxContext) {
                VekMaskedDebugPrint(kPacketTopic, "Desc index %d not clean, TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                                    index, available, static_cast<UINT32>(d.HighPart >> 32), static_cast<UINT32>(d.HighPart),
                                    static_cast<UINT32>(d.LowPart >> 32), static_cast<UINT32>(d.LowPart));
                break;
            }
            ++available;
            index = Next(index, n);
        }
    }
    *Count = available < 3 ? 0 : available - 2;
    VekMaskedDebugPrint(kPacketTopic, "%d TX resources available (lowered by 2 from total available)\n", *Count);
    return VEK_SUCCESS;
}

// Waits until the newest descriptor was sent and then releases its pool buffer. It watches the
// position before TxNextAvailDesc, so it has to run before anything else is queued. Only that one
// buffer is released here; the next count takes care of older ones.
VEK_STATUS _VekOstraConfirmTransmit(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Tx, UINT32 Timeout, UINT32 Queue) {
    if (Tx == nullptr || Tx->TxDescVirtual == nullptr || Tx->TxDescCount == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 watched = Previous(Tx->TxNextAvailDesc, Tx->TxDescCount);
    const UINT32 tail = _VekReadMacReg(Handle, kQtxTail + 4 * Queue);
    const bool head_writeback =
        VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK && Tx->TxHeadVirtual != nullptr;
    for (UINT32 waits = 0;; ++waits) {
        bool done;
        if (head_writeback) {
            // The hardware has caught up when its head equals the tail. The tail was read once
            // before the loop, as nothing is queued while waiting.
            done = HeadWord(*Tx) == tail;
        } else {
            done = (FetchTx(Tx, watched).HighPart & kTxType) == kTxDone;
        }
        if (done) break;
        // The state is looked at before every wait and once more after the last: a timeout of 0
        // means a look, a wait of 1 microsecond and a second look. After a timeout the buffer
        // stays with its position.
        if (waits == Timeout + 1) return VEK_TRANSMIT_PACKET_TIMED_OUT;
        VekDelayMicroseconds(1);
    }
    ReleaseAt(Handle, Tx, watched, Queue);
    return VEK_SUCCESS;
}

// If the send is refused there is nothing to wait for, and its status is returned unchanged.
VEK_STATUS _VekOstraTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                  UINT32 Timeout, UINT32 *Flags) {
    const VEK_STATUS status = _VekOstraTransmitDataOnQueue(Handle, Queue, Data, Length, Flags);
    if (status != VEK_SUCCESS) return status;
    return _VekOstraConfirmTransmit(Handle, TxRing(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekOstraTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 Length, UINT32 Timeout, UINT32 *Flags, void *Descriptor) {
    const VEK_STATUS status = VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, Descriptor);
    if (status != VEK_SUCCESS) return status;
    return _VekOstraConfirmTransmit(Handle, TxRing(Handle, Queue), Timeout, Queue);
}

// ---- Receive ------------------------------------------------------------------------------------------------------

void _VekOstraGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Index) {
    OSTRA_RX_CONTROL_STRUCT *rx = RxRing(Handle, Queue);
    if (rx == nullptr) return;
    const UINT32 m = ReceiveMultiplier(*rx);
    const UINT32 slot = Index * m;
    UINT8 *descriptor = reinterpret_cast<UINT8 *>(rx->RxDescVirtual) + slot * kDescriptorBytes;
    if (rx->RxDescStored != nullptr)
        VekKtoUMemcpy(reinterpret_cast<UINT8 *>(rx->RxDescStored) + slot * kDescriptorBytes, descriptor, m * kDescriptorBytes);
    UINT8 fresh[2 * kDescriptorBytes] = {};
    const UINT64 address = rx->RxBuffersPhysical[slot];
    std::memcpy(fresh, &address, 8);
    // The second qword held the done bit. Writing the address over it clears that bit, because
    // buffers are aligned to 4096 bytes and bit 0 of their address is 0. Without this the receive
    // would take the old descriptor for a new packet.
    std::memcpy(fresh + 8, &address, 8);
    VekUtoKMemcpy(descriptor, fresh, m * kDescriptorBytes);
    // The tail follows the software one descriptor behind: it names the one just returned, while
    // RxDescTailIndex names the next one to read.
    VekWriteMacRegister32(Handle, kQrxTail + 4 * Queue, Index);
    rx->RxDescTailIndex = Next(Index, rx->RxDescCount / m);
}

// Bits 13:12 must both be set for the descriptor to carry a hash; otherwise nothing is stored. The
// hash is the upper half of qword 0, and the packet type in bits 37:30 selects the flag. Flags may
// be null.
VEK_STATUS _VekOstraCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, const void *Descriptor, UINT32 *Flags) {
    UINT64 words[2];
    std::memcpy(words, Descriptor, sizeof words);
    if (((words[1] >> 12) & 0x3) != 3) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    Handle->RssInfo.CurrentRssHash = static_cast<UINT32>(words[0] >> 32);
    const UINT32 type = static_cast<UINT32>((words[1] >> 30) & 0xFF);
    UINT32 flag = 0x7800000;
    for (const RssFlag &row : kRssFlags)
        if (row.PacketType == type) flag = row.Flag;
    if (Flags != nullptr) *Flags |= flag;
    return VEK_SUCCESS;
}

// Takes the next finished descriptor, reports its flags, copies the packet and hands the
// descriptor back. On entry *Length is the room in Data, on return the bytes copied. It never
// waits: when no packet is ready it returns at once. Data, Length, Flags and Descriptor may each
// be null.
VEK_STATUS _VekOstraReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                                    UINT32 *Flags, void *Descriptor) {
    VekMaskedDebugPrint(kPacketTopic, "%s (RX Queue = %d)\n", "_VekOstraReceiveDataAndDescriptorOnQueue", Queue);
    OSTRA_RX_CONTROL_STRUCT *rx = RxRing(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 m = ReceiveMultiplier(*rx);
    // Kept aside because *Length is overwritten with each packet, and a skipped frame must not
    // shrink the room for the next one.
    const UINT32 room = Length != nullptr ? *Length : 0;
    for (UINT32 skipped = 0;; ++skipped) {
        const UINT32 i = rx->RxDescTailIndex;
        UINT8 written[2 * kDescriptorBytes] = {};
        // Works on a copy taken in one go, so all the fields below come from the same state of the
        // descriptor. For the 16-byte type the upper half of the copy stays zero.
        VekKtoUMemcpy(written, reinterpret_cast<UINT8 *>(rx->RxDescVirtual) + i * m * kDescriptorBytes, m * kDescriptorBytes);
        UINT64 q0 = 0, q1 = 0, q2 = 0;
        std::memcpy(&q0, written, 8);
        std::memcpy(&q1, written + 8, 8);
        std::memcpy(&q2, written + 16, 8);
        if ((q1 & kRxDone) == 0) {
            VekMaskedDebugPrint(kPacketTopic, "_VekOstraReceiveDataAndDescriptorOnQueue: Resource not available.  Queue = %X\n", Queue);
            VekMaskedDebugPrint(kPacketTopic, "Descriptor Physical:  %08X'%08X\n", static_cast<UINT32>(rx->RxDescPhysical >> 32),
                                static_cast<UINT32>(rx->RxDescPhysical));
            return VEK_RESOURCE_IS_UNAVAILABLE;
        }
        if (Flags != nullptr) {
            UINT32 flags = 0;
            // Only the last descriptor of a packet reports flags; for an earlier one *Flags is 0.
            if ((q1 & kRxEop) != 0) {
                flags = 0x1;
                for (const ErrorFlag &row : kRxErrorFlags)
                    if ((q1 >> row.Bit) & 1) flags |= row.Flag;
                if ((q1 & kRxTag) != 0) {
                    const UINT32 tag = static_cast<UINT32>(q0 >> 16) & 0xFFFF;
                    // The tag goes into the upper half of the flags, as the transmit side takes
                    // it: VLAN 100 in an otherwise clean packet gives 0x00640001.
                    flags |= tag << 16;
                    VekMaskedDebugPrint(kPacketTopic, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", tag);
                }
                if (m == 2 && (q2 & 1) != 0) {
                    const UINT32 tag2 = static_cast<UINT32>(written[22] | written[23] << 8);
                    // Only the 32-byte descriptor has room for a second tag. When there is one, it
                    // replaces the first in the upper half.
                    flags = (flags & 0xFFFF) | tag2 << 16;
                    VekMaskedDebugPrint(kPacketTopic, "Vlan packet is identified.  VLAN Tag 2 = 0x%04X\n", tag2);
                }
                (void)_VekOstraCheckRssInRxDesc(Handle, Queue, written, &flags);
            }
            *Flags = flags;
        }
        const UINT8 *buffer = rx->RxBuffersVirtual[i * m];
        UINT32 packet = static_cast<UINT32>(q1 >> 38);
        // The EtherType comes from the received buffer itself: the caller's may be absent or shorter.
        UINT8 ethertype[2] = {};
        // The EtherType lies at offset 12, behind the two MAC addresses, so a frame shorter than
        // 14 bytes has none to check.
        if (packet >= 14 && buffer != nullptr) VekKtoUMemcpy(ethertype, buffer + 12, 2);
        if (Data != nullptr && Length != nullptr && room != 0) {
            const UINT32 copied = _VekCopyReceivedPacket(Handle, Data, room, buffer, packet, BufferBytes());
            *Length = copied;
            VekMaskedDebugPrint(kPacketTopic, "%d) Length of packet = %d\n", i, copied);
            VekMaskedDebugPrint(kPacketTopic, "%d) Buffer Address: %08X'%08X\n", i, static_cast<UINT32>(q0 >> 32),
                                static_cast<UINT32>(q0));
            VekMaskedDebugPrint(kPacketTopic, "%d) Raw Fields: %08X'%08X\n", i, static_cast<UINT32>(q1 >> 32),
                                static_cast<UINT32>(q1));
        } else if (Length != nullptr) {
            *Length = 0;
        }
        if (Descriptor != nullptr) std::memcpy(Descriptor, written, m * kDescriptorBytes);
        // This comes after the copy, because from here on the hardware may fill the same buffer
        // with a new packet.
        _VekOstraGiveRxDescToHardware(Handle, Queue, i);
        const bool lldp = ethertype[0] == 0x88 && ethertype[1] == 0xCC;
        // EtherType 0x88CC is LLDP. Up to four such frames in one call are dropped and the next
        // descriptor is tried; a fifth is returned like any other packet, so the loop ends.
        if (!lldp || skipped >= kLldpSkips) return VEK_SUCCESS;
        if (Length != nullptr) *Length = room;
    }
}

VEK_STATUS _VekOstraReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    return VekReceiveDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, nullptr);
}

VEK_STATUS _VekOstraGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    OSTRA_RX_CONTROL_STRUCT *rx = RxRing(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 m = ReceiveMultiplier(*rx), n = rx->RxDescCount / m;
    UINT32 done = 0;
    // Counts the finished descriptors from the next one to be read up to the first that is not
    // done. The bound of one full ring stops the walk when all are done. Nothing is consumed.
    for (UINT32 index = rx->RxDescTailIndex; done < n; index = Next(index, n)) {
        UINT64 q1 = 0;
        VekKtoUMemcpy(&q1, reinterpret_cast<UINT8 *>(rx->RxDescVirtual) + index * m * kDescriptorBytes + 8, sizeof q1);
        if ((q1 & kRxDone) == 0) break;
        ++done;
    }
    rx->RxDescDoneCount = done;
    *Count = done;
    return VEK_SUCCESS;
}

// ---- Load-then-transmit -------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                                UINT32 *PacketCount) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    OSTRA_TX_CONTROL_STRUCT *tx = TxRing(Handle, Queue);
    if (tx == nullptr || tx->TxDescCache == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // A packet longer than a pool buffer or its 14-bit length field is refused as the single transmit refuses it.
    if (Data == nullptr || PacketCount == nullptr || PacketSize == 0 || PacketSize > kTxMaxLength ||
        PacketSize > Handle->TxControl.Size)
        return VEK_INVALID_PARAMETER;
    // The whole packets contained in Data: 6000 bytes at 1500 each give 4, and a remainder is
    // ignored.
    UINT32 loaded = BufferSize / PacketSize;
    UINT32 free = 0;
    (void)VekGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (loaded == 0) return VEK_INVALID_PARAMETER;
    if (free == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Preparation starts at the hardware tail, because the batch transmit starts there as well.
    // Anything queued in between would shift the two apart.
    UINT32 tail = _VekReadMacReg(Handle, kQtxTail + 4 * Queue);
    if (tail >= tx->TxDescCount) return VEK_RESOURCE_IS_UNAVAILABLE;  // no ring position to prepare from
    auto *list = static_cast<UINT32 *>(_VekAllocateMemory(loaded * sizeof(UINT32), __FILE__, __LINE__));
    if (list == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // The previous load's packets go back to the pool once no ring position carries them.
    ForgetPrepared(Handle, *tx, Queue);
    // 0xFFFFFFFF asks for the full ring, so that it can be sent round after round. Any other
    // number is limited to the free descriptors.
    UINT32 count = *PacketCount == 0xFFFFFFFF ? tx->TxDescCount : (*PacketCount < free ? *PacketCount : free);
    if (count > tx->TxDescCount) count = tx->TxDescCount;
    // With loopback each packet takes a context and a data entry, so an odd count would end in a
    // context without its packet.
    if (iface->IsVsiLbEnabled) count &= ~1u;
    for (UINT32 i = 0; i < loaded; ++i) {
        const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (index == kNoBuffer) {
            if (i == 0) {
                VekMaskedDebugPrint(kPacketTopic, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n",
                                    0, loaded);
                _VekFreeMemory(list, __FILE__, __LINE__);
                *PacketCount = 0;
                return VEK_RESOURCE_IS_UNAVAILABLE;
            }
            VekMaskedDebugPrint(kPacketTopic,
                                "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buffer "
                                "will be transmitted\n",
                                i, loaded);
            // When the pool runs dry part way, the packets loaded so far are used and repeated
            // over all the entries.
            loaded = i;
            break;
        }
        list[i] = index;
        VekUtoKMemcpy(VekGetTxBuffer(Handle, index)->VirtualAddress, static_cast<UINT8 *>(Data) + UINT64{i} * PacketSize,
                      PacketSize);
    }
    const UINT64 data_template = kTxEop | kTxRs | kTxIcrc | UINT64{PacketSize & kTxMaxLength} << kTxLengthShift;
    const UINT64 loopback_template = 0x301 | UINT64{iface->VsiSeid & 0x3FFF} << 50;
    UINT32 placed = 0;
    for (UINT32 j = 0; j < count; ++j) {
        VEK_GENERIC_DESCRIPTOR &cached = tx->TxDescCache[tail];
        // Even entries carry the loopback context that applies to the data entry after them. They
        // need no buffer, so the position gives up the one it may still hold.
        if (iface->IsVsiLbEnabled && j % 2 == 0) {
            ReleaseAt(Handle, tx, tail, Queue);
            cached = {0, loopback_template};
        } else {
            // The buffers are used in rotation: 4 loaded packets in 10 entries come out as 0, 1,
            // 2, 3, 0, 1, 2, 3, 0, 1. The index counts data entries only, so contexts in between
            // do not skip a packet.
            const UINT32 buffer = list[placed % loaded];
            VekMaskedDebugPrint(kPacketTopic, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                                placed % loaded, tail, PacketSize);
            // The buffer's first reference is the cache's; the ring position takes one of its own.
            ReleaseAt(Handle, tx, tail, Queue);
            (void)_VekIncrementTransmitBufferReferenceAt(Handle, buffer, Queue);
            tx->BufferIndex[tail] = buffer;
            cached = {VekGetTxBuffer(Handle, buffer)->PhysicalAddress, data_template};
            ++placed;
        }
        tail = Next(tail, tx->TxDescCount);
    }
    _VekFreeMemory(list, __FILE__, __LINE__);
    *PacketCount = count;
    return VEK_SUCCESS;
}

// Sends a batch with a single tail write. With Data it loads the cache first; with null Data it
// sends again what an earlier load prepared. *PacketCount returns the number of descriptors
// actually handed over.
VEK_STATUS _VekOstraTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                    UINT32 PacketSize, UINT32 *PacketCount) {
    OSTRA_TX_CONTROL_STRUCT *tx = TxRing(Handle, Queue);
    if (tx == nullptr || tx->TxDescCache == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    if (Data != nullptr) {
        const VEK_STATUS status = VekLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        VekMaskedDebugPrint(kPacketTopic, "Packet Count from VekLoadPackets = %d\n", *PacketCount);
        // A full ring is cut by two, since sending every position would bring the tail round to
        // the head, which reads as an empty ring.
        if (*PacketCount == tx->TxDescCount) *PacketCount -= 2;
        if (status != VEK_SUCCESS) return status;
    } else {
        UINT32 free = 0;
        (void)_VekOstraGetTransmitDescriptorCountOnQueue(Handle, Queue, &free);
        if (free < *PacketCount) *PacketCount = free;
        VekMaskedDebugPrint(kPacketTopic, "Packet Count = %d\n", *PacketCount);
    }
    UINT32 index = _VekReadMacReg(Handle, kQtxTail + 4 * Queue);
    if (index >= tx->TxDescCount) {
        VekMaskedDebugPrint(0x800000, "Index was invalid at %d re-reading Tail Offset\n", index);
        index = _VekReadMacReg(Handle, kQtxTail + 4 * Queue);
        if (index >= tx->TxDescCount) return VEK_RESOURCE_IS_UNAVAILABLE;  // never a position outside the ring
    }
    UINT32 sending = *PacketCount < tx->TxDescCount ? *PacketCount : tx->TxDescCount;
    // Only what a load prepared is sent: an empty cache entry would send a buffer at bus address 0.
    for (UINT32 k = 0, at = index; k < sending; ++k, at = Next(at, tx->TxDescCount)) {
        const VEK_GENERIC_DESCRIPTOR &prepared = tx->TxDescCache[at];
        if (prepared.LowPart == 0 && prepared.HighPart == 0) {
            sending = k;
            *PacketCount = k;
            break;
        }
    }
    // Built once per batch: the loop only adds references to buffers the cache already holds, so
    // their owner and address do not change.
    const std::unordered_map<UINT64, UINT32> held = HeldBuffers(Handle, Queue);
    for (UINT32 k = 0; k < sending; ++k) {
        // The position needs its own reference before the hardware can finish with it. Otherwise
        // the release after sending would use up the cache's reference, and the pool could hand
        // the buffer out while the cache still points at it.
        HoldPreparedAt(Handle, *tx, index, Queue, held);
        VEK_GENERIC_DESCRIPTOR descriptor = tx->TxDescCache[index];
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
        index = Next(index, tx->TxDescCount);
    }
    // Written once, after all the descriptors are in place. TxNextAvailDesc follows, so a
    // confirmation afterwards watches the last descriptor of the batch.
    if (sending != 0) VekWriteMacRegister32(Handle, kQtxTail + 4 * Queue, index);
    tx->TxNextAvailDesc = index;
    return VEK_SUCCESS;
}

// Bit 31 is the switch. Enabling also clears the low nine bits, while disabling leaves them as
// they are.
VEK_STATUS _VekOstraSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    constexpr UINT32 kStoreBadPackets = 0x256BE0;
    UINT32 value = _VekReadMacReg(Handle, kStoreBadPackets);
    value = Enable ? ((value & ~0x1FFu) | 0x80000000u) : (value & ~0x80000000u);
    VekWriteMacRegister32(Handle, kStoreBadPackets, value);
    return VEK_SUCCESS;
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

namespace {

// One statistic of the register map: where it lies in the record, its low register (the port's or the VSI's
// offset added), whether a high register at + 4 makes it a 48-bit counter, and when it is read.
enum class StatScope : UINT8 { Port, Vsi, VsiWord };  // + 8 x port, + 8 x VSI number, + 4 x VSI number
enum class StatGroup : UINT8 { Transmit, Receive, Error };
// Each row ties a counter to its 64-bit field, so one loop can serve all of them. Field is an
// offset into the whole record, and both HwStats and HwStatsBase are addressed with it.
struct StatRow {
    UINT32 Field;  // byte offset in OSTRA_HW_STATS
    UINT32 Low;
    bool Wide;
    StatScope Scope;
    StatGroup Group;
};

#define OSTRA_PORT_STAT(member) static_cast<UINT32>(offsetof(OSTRA_HW_STATS, Port) + offsetof(ostra_hw_port_stats, member))
#define OSTRA_ETH_STAT(part, member) static_cast<UINT32>(offsetof(OSTRA_HW_STATS, part) + offsetof(ostra_eth_stats, member))
#define OSTRA_PORT_ETH_STAT(member) static_cast<UINT32>(offsetof(OSTRA_HW_STATS, Port) + offsetof(ostra_hw_port_stats, eth) + \
                                                        offsetof(ostra_eth_stats, member))

// The table is built at compile time. Its rows are 10 port totals, 10 for the sizes up to 1023, 2
// for the big sizes, 15 single error counters and 40 for the eight priorities, 77 in all. A new
// row needs a larger array size, or the build stops.
constexpr auto kStatRows = [] {
    using enum StatScope;
    using enum StatGroup;
    std::array<StatRow, 77> rows{};
    size_t n = 0;
    auto add = [&](UINT32 field, UINT32 low, bool wide, StatScope scope, StatGroup group) {
        rows[n++] = {field, low, wide, scope, group};
    };
    add(OSTRA_PORT_ETH_STAT(rx_bytes), 0x300000, true, Port, Receive);
    add(OSTRA_PORT_ETH_STAT(rx_unicast), 0x3005A0, true, Port, Receive);
    add(OSTRA_PORT_ETH_STAT(rx_multicast), 0x3005C0, true, Port, Receive);
    add(OSTRA_PORT_ETH_STAT(rx_broadcast), 0x3005E0, true, Port, Receive);
    add(OSTRA_PORT_ETH_STAT(rx_discards), 0x300600, false, Port, Receive);
    add(OSTRA_PORT_ETH_STAT(tx_bytes), 0x300680, true, Port, Transmit);
    add(OSTRA_PORT_ETH_STAT(tx_unicast), 0x3009C0, true, Port, Transmit);
    add(OSTRA_PORT_ETH_STAT(tx_multicast), 0x3009E0, true, Port, Transmit);
    add(OSTRA_PORT_ETH_STAT(tx_broadcast), 0x300A00, true, Port, Transmit);
    add(OSTRA_PORT_ETH_STAT(tx_discards), 0x348000, false, Port, Transmit);
    const UINT32 rx_sizes[] = {OSTRA_PORT_STAT(rx_size_64), OSTRA_PORT_STAT(rx_size_127), OSTRA_PORT_STAT(rx_size_255),
                               OSTRA_PORT_STAT(rx_size_511), OSTRA_PORT_STAT(rx_size_1023)};
    const UINT32 tx_sizes[] = {OSTRA_PORT_STAT(tx_size_64), OSTRA_PORT_STAT(tx_size_127), OSTRA_PORT_STAT(tx_size_255),
                               OSTRA_PORT_STAT(tx_size_511), OSTRA_PORT_STAT(tx_size_1023)};
    // The size counters lie 0x20 apart, so the last receive one of the loop is at 0x300500 and the
    // big size follows at 0x300520.
    for (UINT32 i = 0; i < 5; ++i) {
        add(rx_sizes[i], 0x300480 + 0x20 * i, true, Port, Receive);
        add(tx_sizes[i], 0x3006A0 + 0x20 * i, true, Port, Transmit);
    }
    add(OSTRA_PORT_STAT(rx_size_big), 0x300520, true, Port, Receive);
    add(OSTRA_PORT_STAT(tx_size_big), 0x300740, true, Port, Transmit);
    add(OSTRA_PORT_STAT(mac_local_faults), 0x300020, false, Port, Error);
    add(OSTRA_PORT_STAT(mac_remote_faults), 0x300040, false, Port, Error);
    add(OSTRA_PORT_STAT(mac_short_packet_dropped), 0x300060, false, Port, Error);
    add(OSTRA_PORT_STAT(crc_errors), 0x300080, false, Port, Error);
    add(OSTRA_PORT_STAT(rx_length_errors), 0x3000A0, false, Port, Error);
    add(OSTRA_PORT_STAT(error_bytes), 0x3000C0, false, Port, Error);
    add(OSTRA_PORT_STAT(illegal_bytes), 0x3000E0, false, Port, Error);
    add(OSTRA_PORT_STAT(rx_undersize), 0x300100, false, Port, Error);
    add(OSTRA_PORT_STAT(rx_oversize), 0x300120, false, Port, Error);
    add(OSTRA_PORT_STAT(link_xon_rx), 0x300140, false, Port, Error);
    add(OSTRA_PORT_STAT(link_xoff_rx), 0x300160, false, Port, Error);
    add(OSTRA_PORT_STAT(rx_fragments), 0x300560, false, Port, Error);
    add(OSTRA_PORT_STAT(rx_jabber), 0x300580, false, Port, Error);
    add(OSTRA_PORT_STAT(link_xon_tx), 0x300980, false, Port, Error);
    add(OSTRA_PORT_STAT(link_xoff_tx), 0x3009A0, false, Port, Error);
    for (UINT32 i = 0; i < 8; ++i) {
        // The field step is 8 because each priority has its own 64-bit entry in the record, while
        // the registers of neighbouring priorities are 0x20 apart.
        add(OSTRA_PORT_STAT(priority_xon_rx) + 8 * i, 0x300180 + 0x20 * i, false, Port, Error);
        add(OSTRA_PORT_STAT(priority_xoff_rx) + 8 * i, 0x300280 + 0x20 * i, false, Port, Error);
        add(OSTRA_PORT_STAT(priority_xon_2_xoff) + 8 * i, 0x300380 + 0x20 * i, false, Port, Error);
        add(OSTRA_PORT_STAT(priority_xon_tx) + 8 * i, 0x300780 + 0x20 * i, false, Port, Error);
        add(OSTRA_PORT_STAT(priority_xoff_tx) + 8 * i, 0x300880 + 0x20 * i, false, Port, Error);
    }
    return std::pair{rows, n};
}();
static_assert(kStatRows.second == kStatRows.first.size(), "the port rows fill the table");

constexpr StatRow kVsiStatRows[] = {
    {OSTRA_ETH_STAT(Vsi, rx_bytes), 0x358000, true, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, rx_unicast), 0x36C000, true, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, rx_multicast), 0x36CC00, true, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, rx_broadcast), 0x36D800, true, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, rx_discards), 0x310000, false, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, rx_unknown_protocol), 0x36E400, false, StatScope::Vsi, StatGroup::Receive},
    {OSTRA_ETH_STAT(Vsi, tx_bytes), 0x328000, true, StatScope::Vsi, StatGroup::Transmit},
    {OSTRA_ETH_STAT(Vsi, tx_unicast), 0x33C000, true, StatScope::Vsi, StatGroup::Transmit},
    {OSTRA_ETH_STAT(Vsi, tx_multicast), 0x33CC00, true, StatScope::Vsi, StatGroup::Transmit},
    {OSTRA_ETH_STAT(Vsi, tx_broadcast), 0x33D800, true, StatScope::Vsi, StatGroup::Transmit},
    {OSTRA_ETH_STAT(Vsi, tx_errors), 0x344000, false, StatScope::VsiWord, StatGroup::Transmit},
};

#undef OSTRA_PORT_STAT
#undef OSTRA_ETH_STAT
#undef OSTRA_PORT_ETH_STAT

// Field has to be an offset taken from the tables, which point at 64-bit members; any other value
// would write into a neighbouring field.
UINT64 &StatField(OSTRA_HW_STATS &Stats, UINT32 Field) {
    return *reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(&Stats) + Field);
}
UINT64 StatValue(const OSTRA_HW_STATS &Stats, UINT32 Field) {
    UINT64 value = 0;
    std::memcpy(&value, reinterpret_cast<const UINT8 *>(&Stats) + Field, sizeof value);
    return value;
}

// Adds the port's or the VSI's offset to a row's register. Port 2 reads CRC errors at 0x300090.
// VSI 5 reads its received bytes at 0x358028, and its transmit errors, one word per VSI, at
// 0x344014.
UINT32 StatRegister(VEK_ADAPTER_HANDLE Handle, const StatRow &Row) {
    const UINT32 vsi = _VekOstraInterface(Handle)->VsiCtx.vsi_number;
    switch (Row.Scope) {
        case StatScope::Port: return Row.Low + 8 * (_VekReadMacReg(Handle, 0x1C0480) & 0x3);
        case StatScope::Vsi: return Row.Low + 8 * vsi;
        case StatScope::VsiWord: return Row.Low + 4 * vsi;
    }
    return Row.Low;
}

// The rows of `Group`, port rows first, each read into `Stats` less its base.
void ReadStats(VEK_ADAPTER_HANDLE Handle, StatGroup Group, OSTRA_HW_STATS &Stats) {
    const OSTRA_HW_STATS &base = _VekOstraInterface(Handle)->HwStatsBase;
    auto read = [&](const StatRow &row) {
        if (row.Group != Group) return;
        const UINT32 low = StatRegister(Handle, row);
        _VekOstraComputeStat(Handle, low, row.Wide ? low + 4 : 0, &StatField(Stats, row.Field),
                             StatValue(base, row.Field));
    };
    for (size_t i = 0; i < kStatRows.second; ++i) read(kStatRows.first[i]);
    for (const StatRow &row : kVsiStatRows) read(row);
}

// The whole read: transmit, receive and error fields into `Buffer`.
void ReadAllStats(VEK_ADAPTER_HANDLE Handle, OSTRA_HW_STATS &Into) {
    ReadStats(Handle, StatGroup::Transmit, Into);
    ReadStats(Handle, StatGroup::Receive, Into);
    ReadStats(Handle, StatGroup::Error, Into);
}

}  // namespace

// The counters run on in the hardware, so a clear only moves the base. With a 32-bit base of
// 0xFFFFFFF0 and a counter that now reads 0x10, the result is 0x20. A High of 0 marks a counter
// without a high register.
void _VekOstraComputeStat(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High, UINT64 *Statistic, UINT64 Base) {
    // A 48-bit pair or a 32-bit counter: the growth since the base, modulo the counter's width (a counter that
    // wrapped since the clear still reads its true growth).
    const UINT64 mask = High != 0 ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull;
    UINT64 counter = _VekReadMacReg(Handle, Low);
    if (High != 0) counter |= UINT64{_VekReadMacReg(Handle, High)} << 32;
    *Statistic = ((counter & mask) - Base) & mask;
}

// Refreshes the module's own record for the chosen directions. The error group is not read here,
// so those fields keep the values of the last full read.
VEK_STATUS _VekOstraUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive) {
    OSTRA_HW_STATS &stats = _VekOstraInterface(Handle)->HwStats;
    if (Transmit) ReadStats(Handle, StatGroup::Transmit, stats);
    if (Receive) ReadStats(Handle, StatGroup::Receive, stats);
    // The Ejk PHY's own counters follow in the adapter's PHY record (a failed read leaves them as they were).
    if (_VekOstraIsEjkDevice(Handle)) (void)_VekOstraEjkGetTxRxStatistics(Handle, Transmit, Receive);
    return VEK_SUCCESS;
}

// Refreshes all three groups and copies the whole record. A buffer too small for it is refused
// without a partial copy; a larger one is filled only up to the record's size.
VEK_STATUS _VekOstraGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    if (Size < sizeof(OSTRA_HW_STATS)) return VEK_NOT_ENOUGH_SPACE;
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    // A handle the core refuses fills nothing and says so.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ReadAllStats(Handle, iface->HwStats);
    if (_VekOstraIsEjkDevice(Handle)) (void)_VekOstraEjkGetTxRxStatistics(Handle, TRUE, TRUE);
    std::memcpy(Buffer, &iface->HwStats, sizeof iface->HwStats);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    std::memset(&iface->HwStats, 0, sizeof iface->HwStats);
    // The base has to be zero during the following read, so that it yields the raw counter values.
    // These then become the new base, and later reads start from 0.
    std::memset(&iface->HwStatsBase, 0, sizeof iface->HwStatsBase);
    OSTRA_HW_STATS counters{};
    ReadAllStats(Handle, counters);
    iface->HwStatsBase = counters;
    std::memset(&iface->HwStats, 0, sizeof iface->HwStats);
    // The Ejk PHY's counters are cleared in the PHY itself, and its record with them.
    if (_VekOstraIsEjkDevice(Handle)) {
        (void)_VekOstraEjkClearStatiscs(Handle);
        std::memset(&Handle->PhyInfo.TxRxStatistics, 0, sizeof Handle->PhyInfo.TxRxStatistics);
    }
    return VEK_SUCCESS;
}

// Reads the CRC error counter of this port alone, without a full statistics pass. The subtraction
// is done in 32 bits, so a counter that wrapped since the last clear still gives the right growth.
UINT32 _VekOstraGetHwStatFailures(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const UINT32 port = _VekReadMacReg(Handle, 0x1C0480) & 0x3;
    iface->HwStats.Port.crc_errors = _VekReadMacReg(Handle, 0x300080 + 8 * port);
    return static_cast<UINT32>(iface->HwStats.Port.crc_errors) - static_cast<UINT32>(iface->HwStatsBase.Port.crc_errors);
}

// ---- Station address and port VLAN ----------------------------------------------------------------------------------

VEK_STATUS _VekOstraSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32, UINT8 *Address) {
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_aqc_add_macvlan_element_data element{};
    std::memcpy(element.mac_addr, Address, sizeof element.mac_addr);
    element.flags = 5;
    return ostra_aq_add_macvlan(&iface->Shared, iface->VsiCtx.seid, &element, 1, nullptr) == OSTRA_SUCCESS
               ? VEK_SUCCESS
               : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// Answers from one flag that covers the whole filter range. Ids from 0 to 127 all get the same
// answer, and higher ones are reported as off.
BOOLEAN _VekOstraIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId) {
    return VlanId < 128 ? _VekOstraInterface(Handle)->VlanRangeEnabled : FALSE;
}

// Fetches the VSI's current settings first and then changes the port VLAN in them, because the
// update sends the whole record and would otherwise write back stale values.
VEK_STATUS _VekOstraChangeVlanTag(VEK_ADAPTER_HANDLE Handle, UINT16 Tag) {
    static constexpr const CHAR *kName = "_VekOstraChangeVlanTag";
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    INT32 code = ostra_aq_get_vsi_params(hw, &iface->VsiCtx, nullptr);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(0x800000, "%s: Error - failed to read VSI configuration (SC %d)\n", kName, code);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    iface->VsiCtx.info.valid_sections = 5;
    iface->VsiCtx.info.pvid = Tag;
    code = ostra_aq_update_vsi_params(hw, &iface->VsiCtx, nullptr);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(0x800000, "%s: Error - failed to setup VSI configuration (SC %d)\n", kName, code);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return VEK_SUCCESS;
}

// ---- VLAN filtering on the module's VSI -------------------------------------------------------------------------

namespace {

constexpr UINT32 kVlanTopic = 0x10000, kVlanErrorTopic = 0x18, kVsiErrorTopic = 0x800800;
constexpr UINT16 kVlanRange = 127;  // tags T .. T + 126 without a port VLAN
constexpr UINT8 kVlanFilterFlags = 1;

// The filter list: n elements, each the station address with tag `Tag` + i and flags 1.
template <typename Element>
std::vector<Element> VlanFilterList(const UINT8 *Station, UINT16 Count, UINT16 Tag) {
    std::vector<Element> list(Count);
    for (UINT16 i = 0; i < Count; ++i) {
        std::memcpy(list[i].mac_addr, Station, sizeof list[i].mac_addr);
        list[i].vlan_tag = static_cast<UINT16>(Tag + i);
        list[i].flags = kVlanFilterFlags;
    }
    return list;
}

}  // namespace

// Switches VLAN filtering on or off, either for one port VLAN or for a range of 127 tags. Any
// filters in place are removed first, then the VSI is changed and the new ones are added. Receive
// descriptors become the wide type in either case, which is the form that can report a second tag.
VEK_STATUS _VekOstraSetupVlanFilteringEx(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, BOOLEAN PortVlan, UINT16 VlanTag) {
    static constexpr const CHAR *kName = "_VekOstraSetupVlanFilteringEx";
    VekMaskedDebugPrint(kVlanTopic, "Entering: %s\n", kName);
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    (void)VekSetRxDescriptorType(Handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));  // 32-byte receive descriptors
    UINT8 station[6] = {};
    if (const VEK_STATUS read = VekReadAdapterMacAddress(Handle, station); read != VEK_SUCCESS) return read;
    const UINT16 count = PortVlan ? 1 : kVlanRange;
    const UINT16 seid = static_cast<UINT16>(iface->VsiSeid);
    VEK_STATUS status = VEK_SUCCESS;
    if (iface->VlanRangeEnabled) {
        // The removal list is built from this call's arguments. To take off what an earlier call
        // added, the same PortVlan and VlanTag have to be passed again.
        auto removal = VlanFilterList<ostra_aqc_remove_macvlan_element_data>(station, count, VlanTag);
        const INT32 removed = ostra_aq_remove_macvlan(hw, seid, removal.data(), count, nullptr);
        if (!Enable && PortVlan) {
            INT32 code = ostra_aq_get_vsi_params(hw, &iface->VsiCtx, nullptr);
            if (code != OSTRA_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
            iface->VsiCtx.info.valid_sections = 5;
            iface->VsiCtx.info.port_vlan_flags = 3;
            code = ostra_aq_update_vsi_params(hw, &iface->VsiCtx, nullptr);
            if (code != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kVsiErrorTopic, "%s: Error - failed to setup VSI loopback (SC %d)\n", kName, code);
                return VEK_ADMIN_QUEUE_COMMAND_FAILED;
            }
            iface->VlanRangeEnabled = FALSE;
        } else {
            iface->VlanRangeEnabled = FALSE;
            if (removed != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kVlanErrorTopic, "Unable to disable VLAN tagging\n");
                // When filtering is being enabled, a failed removal does not stop the work: the
                // new filters are still set, and this status is returned at the end.
                status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
                if (!Enable) return status;
            }
        }
    }
    if (!Enable) return status;
    iface->VsiCtx.seid = seid;
    ostra_aqc_vsi_properties_data &info = iface->VsiCtx.info;
    if (PortVlan) {
        info.valid_sections = 5;
        info.port_vlan_flags = 0x1F;
        info.pvid = VlanTag;
    } else {
        // The two security bits are added to those already set, and section bit 0x2 is included on
        // top of the 5 used for a port VLAN.
        info.sec_flags = static_cast<UINT8>(info.sec_flags | 6);
        info.valid_sections = 7;
        info.port_vlan_flags = 3;
    }
    if (const INT32 code = ostra_aq_update_vsi_params(hw, &iface->VsiCtx, nullptr); code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kVsiErrorTopic, "%s: Error - failed to setup VSI loopback (SC %d)\n", kName, code);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    auto addition = VlanFilterList<ostra_aqc_add_macvlan_element_data>(station, count, VlanTag);
    // A range the firmware did not take is a failure, not a success with nothing filtered.
    if (ostra_aq_add_macvlan(hw, seid, addition.data(), count, nullptr) != OSTRA_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    // Set only after the firmware accepted the list, so the next call knows that there are filters
    // to remove.
    iface->VlanRangeEnabled = TRUE;
    return status;
}

// The plain form covers the tags 1 to 127 without a port VLAN, both when enabling and when
// disabling, so the two calls match.
VEK_STATUS _VekOstraSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    return _VekOstraSetupVlanFilteringEx(Handle, Enable, FALSE, 1);
}

// ---- Default link settings --------------------------------------------------------------------------------------

VEK_STATUS _VekOstraSetDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    static constexpr UINT32 kLinkTopic = 0x2000;
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    std::memset(static_cast<void *>(Settings), 0, sizeof *Settings);
    Settings->Size = sizeof *Settings;
    Settings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    Settings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_10GB_FULL;
    Settings->AutoNegEnabled = TRUE;
    Settings->WaitForAutoNegToComplete = TRUE;
    VEK_STATUS status = VEK_SUCCESS;
    ostra_hw *hw = _VekOstraShared(Handle);
    // An FPGA has its link fixed here: 1 Gb/s full duplex is advertised and the forced speed stays
    // at 10 Gb/s. No capability query is sent to the firmware.
    if (hw->mac.is_fpga) {
        Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL;
    } else {
        VEK_SPEED_DUPLEX capabilities{};
        (void)VekGetLinkCapabilities(Handle, &capabilities);
        Settings->AutoNegAdvertisedSpeedDuplex = capabilities;
        Settings->ForcedSpeedDuplex = capabilities;
        ostra_aq_get_phy_abilities_resp abilities{};
        // Asks the firmware for the PHY's abilities. Autonegotiation is switched off only when the
        // answer arrives with bit 0x10 clear.
        const INT32 code = ostra_aq_get_phy_capabilities(hw, FALSE, TRUE, &abilities, nullptr);
        if (code != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kLinkTopic, "ERROR: Cannot get PHY abilities - AQ cmd failed 0x%X\n", code);
            status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
        } else if ((abilities.abilities & 0x10) == 0) {
            Settings->AutoNegEnabled = FALSE;
        }
    }
    VekMaskedDebugPrint(kLinkTopic, "_VekOstraSetDefaultLinkSettings - link settings:\n");
    VekMaskedDebugPrint(kLinkTopic, " AutoNegEnabled               = %d\n", Settings->AutoNegEnabled);
    VekMaskedDebugPrint(kLinkTopic, " AutoNegAdvertisedFlowControl = 0x%X\n", Settings->AutoNegAdvertisedFlowControl);
    VekMaskedDebugPrint(kLinkTopic, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", Settings->AutoNegAdvertisedSpeedDuplex);
    VekMaskedDebugPrint(kLinkTopic, " ForcedSpeedDuplex            = 0x%X\n", Settings->ForcedSpeedDuplex);
    VekMaskedDebugPrint(kLinkTopic, " LoopbackMode                 = 0x%X\n", Settings->LoopbackMode);
    return status;
}
