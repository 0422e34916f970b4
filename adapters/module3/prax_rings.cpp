// Adapter module 3: the transmit and receive rings of a physical function. Allocation and release of the rings,
// their receive buffers and head write-back words; the queue register map; ring set-up, the receive and transmit
// defaults and the packet-buffer partition; queue selection, the unit switches, descriptor types, resource
// methods and the control-record queries; the blast allocation.
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Masks given as the first argument of VekMaskedDebugPrint. The method and FIFO messages share the
// mask 0x18, so a debug mask cannot separate them.
constexpr UINT32 kDebugDma = 0x200000, kDebugSetup = 0x800, kDebugMethod = 0x18, kDebugFifo = 0x18;
constexpr UINT32 kQueueEnable = 0x02000000;  // bit 25 of a queue's control register
// The "no pool buffer" mark in a transmit ring's BufferIndex array. Its bytes are all 0xFF, which
// lets the allocation fill the array with one memset; a mark with differing bytes would need a
// loop there.
constexpr UINT32 kNoBuffer = 0xFFFFFFFF;
// Taken from the type, so that ring allocations, the clearing of rings and the length registers
// agree on one descriptor size.
constexpr UINT32 kDescriptorBytes = sizeof(VEK_GENERIC_DESCRIPTOR);
// The ring length registers hold byte counts up to this (a multiple of 128): larger rings are refused.
constexpr UINT32 kMaxRingBytes = 0xFFF80;
// With a 16-byte descriptor this is 0xFFF80 / 16 = 65528, itself a multiple of 8, so RingCount can
// round any accepted amount up without passing the limit.
constexpr UINT32 kMaxRingDescriptors = kMaxRingBytes / kDescriptorBytes;

// ---- The queue register map ------------------------------------------------------------------------------------
// Transmit queue q at 0x6000 + 0x40q; receive queue q at 0x1000 + 0x40q below 64, 0xC000 + 0x40q from 64; SRRCTL
// at 0x2100 + 4q below 16, else inside the receive block.
struct QueueMap {
    // Block bases, the distance between neighbouring queues, and the first receive queue that uses
    // the high block. Stride serves both directions.
    UINT32 TxBlock, RxLowBlock, RxHighBlock, Stride, RxHighFrom;
    UINT32 SrrctlLow, SrrctlLowCount, SrrctlInBlock;
    // Offsets inside a queue's block, the same for transmit and receive; they are added to what
    // Tx() or Rx() returns. The two head write-back offsets are used with transmit blocks.
    UINT32 BaseLow, BaseHigh, Length, Head, Tail, Control, HeadWbLow, HeadWbHigh;
    constexpr UINT32 Tx(UINT32 Queue) const { return TxBlock + Stride * Queue; }
    // The full queue number is multiplied in both halves, not the number less 64: queue 64 is
    // 0xC000 + 0x40 * 64 = 0xD000, and queue 63 is 0x1000 + 0x40 * 63 = 0x1FC0. The queue is not
    // checked here, so callers must pass one that exists.
    constexpr UINT32 Rx(UINT32 Queue) const {
        return (Queue < RxHighFrom ? RxLowBlock : RxHighBlock) + Stride * Queue;
    }
    // Queue 15 is 0x2100 + 4 * 15 = 0x213C in the separate table; queue 16 is Rx(16) + 0x14 =
    // 0x1400 + 0x14 = 0x1414 inside its receive block.
    constexpr UINT32 Srrctl(UINT32 Queue) const {
        return Queue < SrrctlLowCount ? SrrctlLow + 4 * Queue : Rx(Queue) + SrrctlInBlock;
    }
};
constexpr QueueMap kQueues{0x6000, 0x1000, 0xC000, 0x40, 64, 0x2100, 16, 0x14,
                           0x00,   0x04,   0x08,   0x10, 0x18, 0x28, 0x38, 0x3C};
// Checks the map at compile time on both sides of the block change and at the first SRRCTL inside
// a receive block, so a wrong base or stride in the table stops the build.
static_assert(kQueues.Rx(63) == 0x1FC0 && kQueues.Rx(64) == 0xD000 && kQueues.Srrctl(16) == 0x1414);

constexpr VEK_REGISTER kFctrl = 0x5080, kRxctrl = 0x3000, kDmaTxctl = 0x4A80, kHlreg0 = 0x4240, kMhadd = 0x4268;
VEK_REGISTER Vmolr(UINT32 Queue) { return 0xF000 + 4 * Queue; }

// The packet-buffer partition rows: per configuration the registers that get a share of the size, the divisor
// of the share, and the message's unit.
struct PartitionRow {
    // The value of PRAX_RX_FIFO_CONFIG or PRAX_TX_FIFO_CONFIG that selects the row; PartitionFor
    // compares it, so the order of the rows does not matter.
    UINT32 Config;
    UINT32 Buffers;      // registers 0 .. Buffers-1 get size / Buffers; the others are cleared
    // Equal to 1024 * Buffers, which turns the whole size into KB per buffer: 512 KB in 8 buffers
    // prints 524288 / 8192 = 64.
    UINT32 MessageUnit;  // the size printed is size / MessageUnit
    const CHAR *RxMessage, *TxMessage;
};
constexpr PartitionRow kPartitions[] = {
    {0, 1, 1024, "Setting RX FIFO size to %dK\n", "Setting TX FIFO size to %dK\n"},
    {1, 8, 8192, "Setting RX FIFO size to 8 buffers of %dK\n", "Setting TX FIFO size to 8 buffers of %dK\n"},
    {2, 4, 4096, "Setting RX FIFO size to 4 buffers of %dK\n", "Setting TX FIFO size to 4 buffers of %dK\n"},
};
// Bits 10 to 19. A byte count goes into the field unshifted, so the field holds sizes in steps of
// 1024 bytes and the lower ten bits of a share are dropped.
constexpr UINT32 kPacketBufferField = 0xFFC00;
constexpr VEK_REGISTER kRxPacketBuffers = 0x3C00, kTxPacketBuffers = 0xCC00;

VEK_PRAX_INTERFACE *Iface(VEK_ADAPTER_HANDLE Handle) { return _VekPraxInterface(Handle); }
// Separates the M401 controller from the others, which differ here in ring limits, the VMOLR
// registers and the transmit unit switch.
bool IsG1(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType == VEK_PRAX_MAC_M401; }

// The read status is dropped and the value starts at 0, so a read that fails without storing
// anything looks like a register holding 0. Callers that test a bit then see it clear.
UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// The size of one packet buffer: 16 KB, or the largest contiguous allocation when that is smaller.
// The receive allocation and the SRRCTL set-up both ask here, and they must get the same answer,
// or the device would be told of a buffer size other than the one allocated.
UINT32 BufferSize() {
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    return largest < 0x4000 ? largest : 0x4000;
}
// Both 0 and 0xFFFFFFFF ask for the default amount. What the default is depends on the caller: it
// differs by direction and by queue.
bool IsDefaultAmount(UINT32 Amount) { return Amount == 0 || Amount == 0xFFFFFFFF; }
// The amount raised to the next multiple of 8; 0 when no ring of that many descriptors fits the length register
// (rounding near 0xFFFFFFFF would wrap and the byte count overflow).
UINT32 RingCount(UINT32 Amount) { return Amount > kMaxRingDescriptors ? 0 : (Amount + 7) & ~7u; }
UINT32 Low32(UINT64 Value) { return static_cast<UINT32>(Value); }
UINT32 High32(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }

// Writes address, length, head and tail of a receive ring whose descriptors are already filled in.
// The caller stops the queue beforehand and enables it afterwards.
void ProgramRxRing(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_RX_CONTROL_STRUCT *Rx, UINT32 Queue) {
    const UINT32 base = kQueues.Rx(Queue);
    SetReg(Adapter, base + kQueues.BaseLow, Low32(Rx->RxDescPhysical));
    SetReg(Adapter, base + kQueues.BaseHigh, High32(Rx->RxDescPhysical));
    SetReg(Adapter, base + kQueues.Length, Rx->RxDescCount * kDescriptorBytes);
    SetReg(Adapter, base + kQueues.Head, 0);
    // The tail stops one short of the count: with 64 descriptors, head 0 and tail 63 offer entries
    // 0 to 62. A tail equal to the head would mean an empty ring, so one entry is held back.
    SetReg(Adapter, base + kQueues.Tail, Rx->RxDescCount - 1);
}

// A read followed by a write, not one atomic step: a change made to the same register between the
// two accesses is lost. ClearBits works the same way.
void SetBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { SetReg(Handle, Offset, Reg(Handle, Offset) | Bits); }
void ClearBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { SetReg(Handle, Offset, Reg(Handle, Offset) & ~Bits); }

}  // namespace

// The receive ring of a queue written with descriptors in the form its controller stores (prax_txrx_m401_rev0).
VEK_STATUS _VekPraxm401Rev0SetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);

// ---- Allocation -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData) {
    // Builds the pool of packet buffers first and then one ring per transmit queue. Parts that
    // exist are kept, so a repeated call fills in what is missing and does not resize anything.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    const bool defaults = IsDefaultAmount(Count);
    // The pool belongs to the adapter, not to a queue, so it is made once, when its count is still
    // 0.
    if (Handle->TxControl.Count == 0) {
        // By default the pool has one buffer per queue but at least 64: 16 queues get 64 buffers,
        // 128 queues get 128. An explicit count sizes the pool and also each ring, so the queues
        // share that many buffers.
        const UINT32 pool = defaults ? (iface->NumberOfTxQueues > 64 ? iface->NumberOfTxQueues : 64) : Count;
        const VEK_STATUS status = _VekAllocateTransmitBuffers(Handle, pool, BufferSize(), 0);
        // An incomplete pool is accepted, since fewer buffers still allow sending. Any other
        // failure ends the call before a ring is touched.
        if (status != VEK_SUCCESS && status != VEK_RESOURCE_ALLOCATION_INCOMPLETE) return status;
    }
    if (iface->TxControl == nullptr) return VEK_SUCCESS;
    for (UINT32 queue = 0; queue < iface->NumberOfTxQueues; ++queue) {
        // Queue 0 gets the larger default ring, 32 descriptors against 8, which keeps the memory
        // taken by the other queues small.
        const UINT32 amount = defaults ? (queue == 0 ? 32 : 8) : Count;
        const VEK_STATUS status =
            _VekPraxAllocateTransmitResourcesPerQueue(Handle, amount, CustomData, &iface->TxControl[queue]);
        // The queue that failed has already released its own parts. Rings of earlier queues and
        // the pool stay allocated, and a caller that gives up must release them with
        // _VekPraxFreeTransmitResources.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugDma, "Allocating TX resources for %d queues failed at queue %d\n",
                                iface->NumberOfTxQueues, queue);
            return status;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *,
                                                     PRAX_TX_CONTROL_STRUCT *Tx) {
    if (Tx == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    bool failed = false;
    // A ring that exists is kept at its present size and Count is ignored. To change the size,
    // release the queue first.
    if (Tx->TxDescVirtual == nullptr) {
        // The default of 64 applies when this method is called directly with a default mark;
        // _VekPraxAllocateTransmitResources passes its own 32 or 8 instead.
        Tx->TxDescCount = RingCount(IsDefaultAmount(Count) ? 64 : Count);
        if (Tx->TxDescCount == 0) {
            VekMaskedDebugPrint(kDebugDma, "TX descriptor count is zero - skipping allocation.\n");
            failed = true;
        } else {
            VEK_PHYSICAL_ADDRESS physical = 0;
            Tx->TxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(
                _VekAllocateDeviceDmaMemory(Handle, Tx->TxDescCount * kDescriptorBytes, 4096, &physical, __FILE__, __LINE__));
            if (Tx->TxDescVirtual == nullptr) {
                failed = true;
            } else {
                Tx->TxDescPhysical = physical;
                VekMaskedDebugPrint(kDebugDma, "TX descriptor ring at physical addr: 0x%08X'%08X\n", High32(physical),
                                    Low32(physical));
                // One entry per descriptor, naming the pool buffer that descriptor is sending. It
                // is ordinary memory that the device does not read, and it must have as many
                // entries as the ring because set-up walks it by TxDescCount.
                Tx->BufferIndex = static_cast<UINT32 *>(
                    _VekAllocateMemory(Tx->TxDescCount * sizeof(UINT32), __FILE__, __LINE__));
                if (Tx->BufferIndex == nullptr) failed = true;
                else std::memset(Tx->BufferIndex, 0xFF, Tx->TxDescCount * sizeof(UINT32));
            }
        }
    }
    // The word the device writes its head position into. It is allocated whether or not head
    // write-back is in use, so the method can be turned on later without another allocation. Its
    // 16-byte alignment leaves the low address bits 0, and bit 0 of the address register serves as
    // the enable bit.
    if (!failed && Tx->TxHeadVirtual == nullptr) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        Tx->TxHeadVirtual = static_cast<UINT32 *>(_VekAllocateDeviceDmaMemory(Handle, 4, 16, &physical, __FILE__, __LINE__));
        if (Tx->TxHeadVirtual == nullptr) {
            failed = true;
        } else {
            Tx->TxHeadPhysical = physical;
            VekMaskedDebugPrint(kDebugDma, "TX head writeback at physical addr: 0x%08X'%08X\n", High32(physical),
                                Low32(physical));
        }
    }
    // One exit for each failure above. It releases whatever the queue holds, including a ring kept
    // from an earlier call when just the head word could not be had, so a failed queue never stays
    // half built.
    if (failed) {
        (void)_VekPraxFreeTransmitResourcesPerQueue(Handle, Tx);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Releases one queue's ring, head word and index array, and clears the pointers so that a second
// call finds nothing to free. Works on a partly built record, which the failure path of the
// allocation relies on. Pool buffers named in BufferIndex are not given back here; they go with
// the pool.
VEK_STATUS _VekPraxFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx) {
    if (Tx == nullptr) return VEK_SUCCESS;
    if (Tx->TxDescVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing TX descriptors.\n");
        _VekFreeDeviceDmaMemory(Handle, Tx->TxDescVirtual, __FILE__, __LINE__);
    }
    // The pointer and physical address are what mark a ring as present. TxDescCount keeps its old
    // value, so it must not be used to tell whether a ring exists.
    Tx->TxDescVirtual = nullptr;
    Tx->TxDescPhysical = 0;
    if (Tx->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing TX Head write-back memory.\n");
        _VekFreeDeviceDmaMemory(Handle, Tx->TxHeadVirtual, __FILE__, __LINE__);
    }
    Tx->TxHeadVirtual = nullptr;
    Tx->TxHeadPhysical = 0;
    _VekFreeMemory(Tx->BufferIndex, __FILE__, __LINE__);
    Tx->BufferIndex = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface != nullptr && iface->TxControl != nullptr) {
        for (UINT32 queue = 0; queue < iface->NumberOfTxQueues; ++queue)
            (void)_VekPraxFreeTransmitResourcesPerQueue(Handle, &iface->TxControl[queue]);
    }
    // The pool goes last, once no ring refers to its buffers, and it is released even when there
    // are no transmit records. Its status is the answer.
    return _VekFreeTransmitBuffers(Handle);
}

VEK_STATUS _VekPraxAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Iface(Handle)->RxControl == nullptr) return VEK_SUCCESS;
    // Queue 0 alone gets its ring here. Other receive queues get theirs when
    // _VekPraxSetCurrentRxQueue first selects them, because each descriptor costs a buffer of up
    // to 16 KB.
    return _VekPraxAllocateReceiveResourcesPerQueue(Handle, Count, CustomData, 0);
}

// Builds a receive ring, its stored copy and one buffer per descriptor. Any failure releases the
// whole queue, so afterwards the queue is either complete or empty. The ring still has to be
// written and programmed by the set-up.
VEK_STATUS _VekPraxAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_RESOURCE_ALLOCATION_FAILED;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    // The defaults cost 64 buffers for queue 0 and 8 for any other queue; with 16 KB buffers that
    // is 1 MB against 128 KB.
    const UINT32 amount = IsDefaultAmount(Count) ? (Queue == 0 ? 64 : 8) : Count;
    // Shared failure exit. It relies on the release accepting a record at any stage of being
    // built, and the release also sets the counts back to 0.
    auto fail = [&]() {
        (void)_VekPraxFreeReceiveResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    };
    if (rx->RxDescVirtual == nullptr) {
        rx->RxDescCount = RingCount(amount);
        if (rx->RxDescCount == 0) {
            VekMaskedDebugPrint(kDebugDma, "RX descriptor count is zero - skipping allocation.\n");
            return fail();
        }
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx->RxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(
            _VekAllocateDeviceDmaMemory(Handle, rx->RxDescCount * kDescriptorBytes, 4096, &physical, __FILE__, __LINE__));
        if (rx->RxDescVirtual == nullptr) return fail();
        rx->RxDescPhysical = physical;
        VekMaskedDebugPrint(kDebugDma, "RX descriptor ring at physical addr: 0x%08X'%08X\n", High32(physical),
                            Low32(physical));
        // A copy of the ring in ordinary memory, one entry per descriptor. It starts at zero and
        // set-up clears it again entry by entry.
        rx->RxDescStored = static_cast<VEK_GENERIC_DESCRIPTOR *>(
            _VekAllocateMemory(rx->RxDescCount * kDescriptorBytes, __FILE__, __LINE__));
        if (rx->RxDescStored == nullptr) return fail();
        std::memset(static_cast<void *>(rx->RxDescStored), 0, rx->RxDescCount * kDescriptorBytes);
    }
    // A queue with its ring and both arrays is complete, so a repeated call ends here and the
    // requested count has no effect.
    if (rx->RxBuffersPhysical != nullptr && rx->RxBuffersVirtual != nullptr) return VEK_SUCCESS;
    rx->RxBuffersPhysical = static_cast<VEK_PHYSICAL_ADDRESS *>(
        _VekAllocateMemory(rx->RxDescCount * sizeof(VEK_PHYSICAL_ADDRESS), __FILE__, __LINE__));
    rx->RxBuffersVirtual = static_cast<UINT8 **>(_VekAllocateMemory(rx->RxDescCount * sizeof(UINT8 *), __FILE__, __LINE__));
    if (rx->RxBuffersPhysical == nullptr || rx->RxBuffersVirtual == nullptr) {
        // The release frees what exists: neither array is walked while one of them is missing.
        rx->RxNumBuffers = 0;
        VekMaskedDebugPrint(kDebugDma, "RX buffers count is zero - skipping allocation.\n");
        return fail();
    }
    // Both arrays must be zero before the first buffer is allocated: the release tells a filled
    // slot from an empty one by its pointer.
    std::memset(rx->RxBuffersPhysical, 0, rx->RxDescCount * sizeof(VEK_PHYSICAL_ADDRESS));
    std::memset(static_cast<void *>(rx->RxBuffersVirtual), 0, rx->RxDescCount * sizeof(UINT8 *));
    // Set before the loop, not after it, so that a failure part way still lets the release walk
    // the array. If buffer 5 of 8 fails, slots 0 to 4 are freed and the null slots 5 to 7 are
    // skipped.
    rx->RxNumBuffers = rx->RxDescCount;
    const UINT32 size = BufferSize();
    for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx->RxBuffersVirtual[i] =
            static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(Handle, size, 4096, &physical, __FILE__, __LINE__));
        if (rx->RxBuffersVirtual[i] == nullptr) {
            VekMaskedDebugPrint(kDebugDma, "VekPraxAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            return fail();
        }
        // Kept beside the virtual address because the descriptors need the physical one: set-up
        // writes it into the ring anew each time.
        rx->RxBuffersPhysical[i] = physical;
        VekKMemset(rx->RxBuffersVirtual[i], 0, size);
    }
    return VEK_SUCCESS;
}

// Releases a queue in any state of completion. The descriptor type and register offsets in the
// record stay, so a later allocation for this queue keeps the chosen type.
VEK_STATUS _VekPraxFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface == nullptr || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    if (rx->RxDescVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing RX descriptors.\n");
        _VekFreeDeviceDmaMemory(Handle, rx->RxDescVirtual, __FILE__, __LINE__);
    }
    rx->RxDescVirtual = nullptr;
    rx->RxDescPhysical = 0;
    if (rx->RxBuffersVirtual != nullptr) {
        // The walk is bounded by RxNumBuffers, so that count and the array must still be valid
        // here; both are cleared further down, after the buffers are gone.
        for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) {
            if (rx->RxBuffersVirtual[i] == nullptr) continue;
            VekMaskedDebugPrint(kDebugDma, "Freeing RX buffers.\n");
            _VekFreeDeviceDmaMemory(Handle, rx->RxBuffersVirtual[i], __FILE__, __LINE__);
            rx->RxBuffersVirtual[i] = nullptr;
            if (rx->RxBuffersPhysical != nullptr) rx->RxBuffersPhysical[i] = 0;
        }
    }
    _VekFreeMemory(rx->RxBuffersVirtual, __FILE__, __LINE__);
    _VekFreeMemory(rx->RxBuffersPhysical, __FILE__, __LINE__);
    _VekFreeMemory(rx->RxDescStored, __FILE__, __LINE__);
    rx->RxBuffersVirtual = nullptr;
    rx->RxBuffersPhysical = nullptr;
    rx->RxDescStored = nullptr;
    rx->RxNumBuffers = 0;
    // Also cleared because _VekPraxSetReceiveUnit takes a count other than 0 as the sign that
    // there is a ring whose tail can be written.
    rx->RxDescCount = 0;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface == nullptr || iface->RxControl == nullptr) return VEK_SUCCESS;
    // A queue without a ring passes through without harm, so there is no need to know which queues
    // were ever selected.
    for (UINT32 queue = 0; queue < iface->NumberOfRxQueues; ++queue) (void)_VekPraxFreeReceiveResourcesPerQueue(Handle, queue);
    return VEK_SUCCESS;
}

// ---- Blast allocation -----------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxAllocateTxBlastResources(VEK_ADAPTER_HANDLE Handle, UINT32 MaxPacketSize, UINT32 *NumOfPackets) {
    // Replaces the transmit rings and the pool by ones sized for a number of packets of one size.
    // NumOfPackets is read as the wish and written back as the number of descriptors planned over
    // all queues, which rounding can make larger.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (NumOfPackets == nullptr) return VEK_INVALID_PARAMETER;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    const UINT32 buffer = BufferSize();
    // A packet size of 0, above a buffer or wrapping when rounded gives no packets per buffer: refused before
    // anything is freed.
    if (MaxPacketSize == 0 || MaxPacketSize > buffer) return VEK_NOT_ENOUGH_SPACE;
    (void)_VekPraxFreeTransmitResources(Handle);
    // Packets are laid out in steps of 64 bytes: 60 becomes 64 and 1514 becomes 1536. The test
    // above keeps this addition from wrapping.
    const UINT32 packet = (MaxPacketSize + 63) & ~63u;
    const UINT32 queues = iface->TxControl == nullptr ? 0 : iface->NumberOfTxQueues;
    UINT32 amount = 0;
    if (queues != 0) {
        // Division rounded up, in 64 bits so that a count near 0xFFFFFFFF does not wrap. For 1000
        // packets on 3 queues it gives 334, which the next line raises to 336, and the caller is
        // told 336 * 3 = 1008.
        const UINT64 per_queue = (UINT64{*NumOfPackets} + queues - 1) / queues;
        // A wish too large for a ring is replaced by an amount just above the limit. RingCount
        // answers 0 for it, so the ring allocation refuses it even where the test against the
        // controller's limit lets it pass.
        amount = per_queue > kMaxRingDescriptors ? kMaxRingDescriptors + 8 : static_cast<UINT32>((per_queue + 7) & ~7ull);
    }
    *NumOfPackets = amount * queues;
    // Rounding can push a packet past a buffer whose size is no multiple of 64, which gives 0
    // here; the next line tests for that before dividing.
    const UINT32 per_buffer = buffer / packet;
    // Whole buffers per queue, rounded up, so that queues do not share one. With 1536-byte packets
    // in 16384-byte buffers 10 fit; 336 descriptors need 33 full buffers and one for the last 6,
    // so 34 per queue and 102 for 3 queues.
    const UINT32 buffers = per_buffer == 0 ? 0 : queues * (amount / per_buffer + (amount % per_buffer != 0 ? 1 : 0));
    VekMaskedDebugPrint(kDebugDma,
                        "In _VekPraxAllocateTxBlastResources: Going to allocate (%d) Buffers for (%d) Descriptor Per "
                        "(%d)for custom Blasting Q\n",
                        buffers, amount, queues);
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 limit = IsG1(Handle) ? 0x10000 : 0x2000;
    // Two separate limits: the descriptor count the controller is allowed, 65536 on the M401 and
    // 8192 on the others, and the size of one contiguous allocation, since a ring must lie in one
    // piece.
    if (amount > limit || UINT64{amount} * kDescriptorBytes > VekGetMaximumContiguousAllocationSize()) {
        VekMaskedDebugPrint(kDebugDma,
                            "Error in _VekPraxAllocateTxBlastResources: Cannot allocate so many desriptors (%d) in a Q\n",
                            amount);
        status = VEK_NOT_ENOUGH_SPACE;
    }
    for (UINT32 queue = 0; status == VEK_SUCCESS && queue < queues; ++queue) {
        status = _VekPraxAllocateTransmitResourcesPerQueue(Handle, amount, nullptr, &iface->TxControl[queue]);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugDma,
                                "Error in _VekPraxAllocateTxBlastResources: Cannot allocate so many queus stopped at Q %i\n",
                                queue);
        }
    }
    // The pool comes after the rings, and an incomplete pool counts as a failure here, unlike in
    // the normal allocation: the buffers were counted to hold exactly the planned packets.
    if (status == VEK_SUCCESS) status = _VekAllocateTransmitBuffers(Handle, buffers, buffer, 0);
    // The old rings are already gone at this point, so the failure path drops what was built and
    // allocates the default rings and pool again. The caller gets the first error, not the result
    // of this fallback.
    if (status != VEK_SUCCESS) {
        (void)_VekPraxFreeTransmitResources(Handle);
        (void)_VekPraxAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        return status;
    }
    // The new rings go into their queues at once: the device no longer points at the rings just given back, and a
    // blast finds each ring's head and tail registers set.
    for (UINT32 queue = 0; queue < queues; ++queue)
        (void)_VekPraxSetupTransmitStructuresPerQueue(Handle, &iface->TxControl[queue], queue);
    // Records how the packets lie in the buffers. MaxPacketSize stores the size rounded to 64, not
    // the one the caller passed, so that it agrees with PacketsPerBuffer.
    auto *blast = static_cast<VEK_BLAST_INFO *>(_VekAllocateMemory(sizeof(VEK_BLAST_INFO), __FILE__, __LINE__));
    Handle->TxControl.BlastAllocInfo = blast;
    if (blast != nullptr) {
        blast->PacketIndex = 0;
        blast->PacketsPerBuffer = per_buffer;
        blast->MaxPacketSize = packet;
    }
    // The queue selected earlier has a new ring now, so selection starts again from queue 0.
    iface->CurrentTxQueue = 0;
    return VEK_SUCCESS;
}

// ---- Ring set-up ----------------------------------------------------------------------------------------------------

// Both directions are set up; the first failure is the answer (a VF past its PF's queues has no ring registers,
// and a start that answered 0 would leave its caller sending into rings the device never took).
VEK_STATUS _VekPraxSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_STATUS received = _VekPraxSetupReceiveStructures(Adapter);
    const VEK_STATUS transmitted = _VekPraxSetupTransmitStructures(Adapter);
    return received != VEK_SUCCESS ? received : transmitted;
}

// Every queue is set up; the answer is the first queue's failure.
VEK_STATUS _VekPraxSetupTransmitStructures(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    VEK_STATUS result = VEK_SUCCESS;
    // Without transmit records there is nothing to set up, and that counts as success.
    if (iface->TxControl == nullptr) return result;
    for (UINT32 queue = 0; queue < iface->NumberOfTxQueues; ++queue) {
        // A queue without a ring answers that the resource is unavailable, and that becomes the
        // result here; the receive side skips such queues beyond queue 0 instead.
        const VEK_STATUS status = _VekPraxSetupTransmitStructuresPerQueue(Adapter, &iface->TxControl[queue], queue);
        if (result == VEK_SUCCESS) result = status;
    }
    return result;
}

VEK_STATUS _VekPraxSetupTransmitStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_CONTROL_STRUCT *Tx,
                                                   UINT32 Queue) {
    // Puts a transmit ring back to its empty state in memory and then programs it. The memory part
    // comes first, so that the device is not given a ring with old descriptors in it.
    if (Tx == nullptr || Tx->TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekKMemset(Tx->TxDescVirtual, 0, Tx->TxDescCount * kDescriptorBytes);
    Tx->TxNextAvailDesc = 0;
    // With the next and the oldest index both 0, the free count is what says that the ring is
    // empty, not full.
    Tx->TxNumDescAvail = Tx->TxDescCount;
    // The ring starts empty: a frame it still held when the adapter stopped gives its pool buffer back, or the
    // buffer would stay in use with no descriptor left to release it.
    for (UINT32 i = 0; i < Tx->TxDescCount; ++i) {
        if (Tx->BufferIndex[i] != kNoBuffer) (void)_VekReleaseTransmitBufferAt(Adapter, &Tx->BufferIndex[i], Queue);
        Tx->BufferIndex[i] = kNoBuffer;
    }
    Tx->TxOldestUsedDesc = 0;
    // A virtual function has its own register path, which can fail; the physical function's
    // register writes report nothing, hence the fixed success below.
    if (_VekPraxIsVfAdapter(Adapter)) return _VekPraxVirtWriteTransmitRegisterDefaults(Adapter, Tx, Queue);
    _VekPraxWriteTransmitRegisterDefaults(Adapter, Tx, Queue);
    return VEK_SUCCESS;
}

void _VekPraxWriteTransmitRegisterDefaults(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Queue) {
    const UINT32 base = kQueues.Tx(Queue);
    // A queue still running from an earlier start stops while its ring is rewritten (the device must not fetch
    // from it; the first generation's transmit unit is always on) and runs again afterwards.
    const bool running = (Reg(Adapter, base + kQueues.Control) & kQueueEnable) != 0;
    if (running) ClearBits(Adapter, base + kQueues.Control, kQueueEnable);
    SetReg(Adapter, base + kQueues.BaseLow, Low32(Tx->TxDescPhysical));
    SetReg(Adapter, base + kQueues.BaseHigh, High32(Tx->TxDescPhysical));
    SetReg(Adapter, base + kQueues.Length, Tx->TxDescCount * kDescriptorBytes);
    // The absolute register offsets are kept in the record for later head and tail access.
    // TurnOnHeadWriteBack takes a HeadOffset of 0 as the sign that the queue has not been set up.
    Tx->HeadOffset = base + kQueues.Head;
    Tx->TailOffset = base + kQueues.Tail;
    SetReg(Adapter, Tx->HeadOffset, 0);
    SetReg(Adapter, Tx->TailOffset, 0);
    // Done when the method was chosen before set-up. When it is chosen afterwards,
    // TurnOnHeadWriteBack does the same for rings already programmed.
    if (VekGetCurrentResourceMethod(Adapter, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK && Tx->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        // The head register was just set to 0, so the word must say 0 as well: a value left from
        // before would look like descriptors already sent.
        VekKMemset(Tx->TxHeadVirtual, 0, 4);
        // Bit 0 enables the write-back; the word's 16-byte alignment leaves it free in the
        // address.
        SetReg(Adapter, base + kQueues.HeadWbLow, Low32(Tx->TxHeadPhysical) | 1);
        SetReg(Adapter, base + kQueues.HeadWbHigh, High32(Tx->TxHeadPhysical));
    }
    if (running) SetBits(Adapter, base + kQueues.Control, kQueueEnable);
}

// Queue 0 and every other queue that kept its ring from before: a reset cleared their ring registers, and a queue
// that keeps its ring is not set up again when it is made current.
VEK_STATUS _VekPraxSetupReceiveStructures(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    VEK_STATUS result = VEK_SUCCESS;
    if (iface->RxControl == nullptr) return result;
    for (UINT32 queue = 0; queue < iface->NumberOfRxQueues; ++queue) {
        if (queue != 0 && iface->RxControl[queue].RxDescVirtual == nullptr) continue;
        const VEK_STATUS status = _VekPraxSetupReceiveStructuresPerQueue(Adapter, queue);
        // Queue 0 decides the answer. A failure on another queue that kept its ring is not
        // reported.
        if (queue == 0) result = status;
    }
    return result;
}

VEK_STATUS _VekPraxSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    // Revision 0 of the M401 has its own set-up because its descriptors take another form; other
    // controllers use the common one.
    if (IsG1(Adapter) && Adapter->VendorInfo.Revision == 0)
        return _VekPraxm401Rev0SetupReceiveStructuresPerQueue(Adapter, Queue);
    return _VekPraxSetupReceiveStructuresPerQueueEx(Adapter, Queue);
}

// Refills the whole ring with buffer addresses, then stops the queue, applies its defaults,
// programs it and starts it. Frames waiting in the ring are forgotten, so this is a restart of the
// queue and not a refresh.
VEK_STATUS _VekPraxSetupReceiveStructuresPerQueueEx(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    if (_VekPraxIsVfAdapter(Adapter)) return _VekPraxVirtSetupReceiveStructuresPerQueue(Adapter, Queue);
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_RESOURCE_IS_UNAVAILABLE;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    // The descriptors are built from the buffers' physical addresses, so a ring without its buffer
    // array cannot be set up.
    if (rx->RxDescVirtual == nullptr || rx->RxBuffersPhysical == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 base = kQueues.Rx(Queue);
    rx->TailOffset = base + kQueues.Tail;
    rx->HeadOffset = base + kQueues.Head;
    rx->RxDescDoneCount = 0;
    const bool advanced = rx->DescriptorType == PRAX_DESC_ADVANCED;
    for (UINT32 i = 0; i < rx->RxDescCount; ++i) {
        // The first word is the buffer address. The advanced form takes the same address again in
        // the second word, while the legacy form has 0 there. The layout thus depends on the type,
        // which is why a change of type needs a new set-up.
        VEK_GENERIC_DESCRIPTOR descriptor{rx->RxBuffersPhysical[i], advanced ? rx->RxBuffersPhysical[i] : 0};
        _VekReturnGenericDescriptor(&rx->RxDescVirtual[i], &descriptor, 0, FALSE);
        // The stored copy is cleared along with the ring, so no entry of it describes a frame
        // received before the restart.
        rx->RxDescStored[i] = VEK_GENERIC_DESCRIPTOR{0, 0};
    }
    // The ring is programmed with the queue stopped and enabled last: an enabled queue would fetch from the old
    // ring while its registers change.
    const UINT32 control = base + kQueues.Control;
    ClearBits(Adapter, control, kQueueEnable);
    (void)_VekPraxSetupRxDefaultsOnQueue(Adapter, Queue);
    ProgramRxRing(Adapter, rx, Queue);
    // The software position starts at descriptor 0, matching the head register that ProgramRxRing
    // has just set to 0.
    rx->RxDescTailIndex = 0;
    SetBits(Adapter, control, kQueueEnable);
    return VEK_SUCCESS;
}

// ---- Defaults and the packet-buffer partition -------------------------------------------------------------------

VEK_STATUS _VekPraxSetupRxDefaults(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekPraxSetupRxDefaultsOnQueue(Adapter, 0); }

// Sets the receive filter bits and tells the queue its buffer size and descriptor type. It runs
// inside the ring set-up while the queue is stopped, and needs the record's DescriptorType to be
// final by then.
VEK_STATUS _VekPraxSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    const UINT32 size = BufferSize();
    SetBits(Adapter, kFctrl, 0x702);
    const VEK_REGISTER srrctl_offset = kQueues.Srrctl(Queue);
    // Clears the bits this method owns, 0 to 5, 8 to 13 and 25 to 26, and keeps the rest of the
    // register. Without this, OR-ing new values in would mix them with the old ones.
    UINT32 srrctl = Reg(Adapter, srrctl_offset) & ~(0x3Fu | 0x3F00u | 0x6000000u);
    // The buffer size in KB: 16384 bytes give 16. A size that is no whole number of KB cannot be
    // expressed, and 2 is written instead.
    srrctl |= size % 1024 == 0 ? size / 1024 : 2;
    // For a queue without a record the type bits stay 0, as cleared above.
    if (iface->RxControl != nullptr && Queue < iface->NumberOfRxQueues)
        srrctl |= static_cast<UINT32>(iface->RxControl[Queue].DescriptorType) << 25;
    SetReg(Adapter, srrctl_offset, srrctl);
    VekMaskedDebugPrint(0x100800, "Wrote 0x%08x to the SRRCTL%d\n", srrctl, Queue);
    // The M401 is left out: the VMOLR registers are written on the other controllers alone.
    if (!IsG1(Adapter)) {
        const UINT32 vmolr = Reg(Adapter, Vmolr(Queue)) | 0x19000000;
        SetReg(Adapter, Vmolr(Queue), vmolr);
        VekMaskedDebugPrint(kDebugSetup, "Wrote 0x%08x to the VMOLR\n", vmolr);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupTxDefaults(VEK_ADAPTER_STRUCTURE *Adapter) {
    SetBits(Adapter, kHlreg0, 0x404);
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // The frame limit is the buffer size plus 4: a largest allocation of 0x2000 gives 0x2004, and
    // 0x4000 or more gives 0x4004. It follows the same 16 KB cap as BufferSize.
    const UINT32 frame = largest <= 0x3FFF ? largest + 4 : 0x4004;
    // The limit sits in the upper 16 bits; the lower half of the register is kept as read.
    const UINT32 mhadd = (Reg(Adapter, kMhadd) & 0xFFFF) | frame << 16;
    SetReg(Adapter, kMhadd, mhadd);
    VekMaskedDebugPrint(kDebugSetup, "Wrote 0x%08x to MHADD reg\n", mhadd);
    return VEK_SUCCESS;
}

namespace {

// Returns null for a configuration without a row. The two callers treat that case differently.
const PartitionRow *PartitionFor(UINT32 Config) {
    for (const PartitionRow &row : kPartitions) {
        if (row.Config == Config) return &row;
    }
    return nullptr;
}

// Splits Size evenly over the first Row.Buffers of eight registers and clears the size field of
// the others. With 512 KB and configuration 2, registers 0 to 3 get 0x20000 each and 4 to 7 get 0.
void Partition(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER First, UINT32 Size, const PartitionRow &Row, bool Receive) {
    VekMaskedDebugPrint(kDebugFifo, Receive ? Row.RxMessage : Row.TxMessage, Size / Row.MessageUnit);
    const UINT32 share = Size / Row.Buffers;
    for (UINT32 i = 0; i < 8; ++i) {
        const VEK_REGISTER reg = First + 4 * i;
        const UINT32 value = Reg(Adapter, reg);
        if (i < Row.Buffers) {
            // A register already holding its share is not written again. When it is written, the
            // share is the whole new value.
            if ((value & kPacketBufferField) != share) SetReg(Adapter, reg, share & kPacketBufferField);
        } else if ((value & kPacketBufferField) != 0) {
            // The mask is the complement of kPacketBufferField within 32 bits, so just the size is
            // removed and the other bits stay.
            SetReg(Adapter, reg, value & 0xFFF003FF);
        }
    }
}

}  // namespace

VEK_STATUS _VekPraxSetNumberOfRxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_RX_FIFO_CONFIG Config) {
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    // A configuration without a row leaves the registers alone, but it is still recorded below and
    // answered with success.
    if (const PartitionRow *row = PartitionFor(Config)) Partition(Adapter, kRxPacketBuffers, iface->RxFifoSize, *row, true);
    iface->RxFifoCfg = Config;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetNumberOfTxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_FIFO_CONFIG Config) {
    VEK_PRAX_INTERFACE *iface = Iface(Adapter);
    const PartitionRow *row = PartitionFor(Config);
    // Unlike the receive side, an unknown configuration is refused here, and the recorded one
    // stays as it was.
    if (row == nullptr) return VEK_INVALID_PARAMETER;
    Partition(Adapter, kTxPacketBuffers, iface->TxFifoSize, *row, false);
    iface->TxFifoCfg = Config;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetNumberOfRxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_RX_FIFO_CONFIG *Config) {
    // The answer is the configuration last recorded, not one read back from the registers. A null
    // pointer is accepted and nothing is stored.
    if (Config != nullptr) *Config = Iface(Adapter)->RxFifoCfg;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetNumberOfTxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_FIFO_CONFIG *Config) {
    if (Config != nullptr) *Config = Iface(Adapter)->TxFifoCfg;
    return VEK_SUCCESS;
}

// ---- Queue selection ------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues) return VEK_INVALID_PARAMETER;
    // Recorded before the ring is known to exist, so the selection stays changed even when the
    // allocation below fails.
    iface->CurrentTxQueue = Queue;
    VEK_STATUS status = VEK_SUCCESS;
    PRAX_TX_CONTROL_STRUCT *tx = &iface->TxControl[Queue];
    if (tx->TxDescVirtual == nullptr) {
        // This allocates for the whole adapter, not just this queue: queues that have a ring keep
        // it and the others get their defaults. Just the selected queue is programmed here; the
        // others keep their rings in memory.
        status = _VekPraxAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        if (status == VEK_SUCCESS) (void)_VekPraxSetupTransmitStructuresPerQueue(Handle, tx, Queue);
    }
    // The test avoids a needless write and, on FPGA hardware, the 100 microsecond wait that
    // follows an enable.
    if (!_VekPraxIsQueueEnabled(Handle, Queue, TRUE)) {
        SetBits(Handle, kQueues.Tx(Queue) + kQueues.Control, kQueueEnable);
        if (iface->Shared.mac.is_fpga) VekDelayMicroseconds(100);
    }
    if (Handle->OffloadInfo.EnabledOffload == VEK_OFFLOAD_DBC) (void)VekEnableTxRoundRobinQueue(Handle);
    return status;
}

VEK_STATUS _VekPraxSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // As on the transmit side, the selection is changed first and stays changed if the allocation
    // fails.
    iface->CurrentRxQueue = Queue;
    if (iface->RxControl[Queue].RxDescVirtual != nullptr) return VEK_SUCCESS;
    // Here a single queue is allocated. The count 0 asks for the default, so a queue other than 0
    // gets 8 descriptors.
    const VEK_STATUS status = _VekPraxAllocateReceiveResourcesPerQueue(Handle, 0, nullptr, Queue);
    if (status == VEK_SUCCESS) (void)_VekPraxSetupReceiveStructuresPerQueue(Handle, Queue);
    return status;
}

UINT32 _VekPraxGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return Iface(Handle)->CurrentTxQueue; }
UINT32 _VekPraxGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return Iface(Handle)->CurrentRxQueue; }
UINT32 _VekPraxGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Iface(Handle)->NumberOfTxQueues; }
UINT32 _VekPraxGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Iface(Handle)->NumberOfRxQueues; }

VEK_STATUS _VekPraxMoveAndSetupRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    // Both queues must exist: the source's record is read and zeroed.
    if (iface->RxControl == nullptr || Destination >= iface->NumberOfRxQueues || Source >= iface->NumberOfRxQueues ||
        iface->RxControl[Destination].RxDescVirtual != nullptr)
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Three steps in a fixed order: the ring changes owner, the destination's registers are
    // programmed with it, and then the destination becomes current. A failed move leaves the
    // current queue unchanged.
    const VEK_STATUS status = _VekPraxMoveRxResourcesToQueue(Handle, Destination, Source);
    if (status != VEK_SUCCESS) return status;
    (void)_VekPraxSetupReceiveStructuresPerQueue(Handle, Destination);
    iface->CurrentRxQueue = Destination;
    return VEK_SUCCESS;
}

// Hands a ring and its buffers from one queue's record to another without allocating. The
// registers of the destination are not touched, so it must be set up afterwards, as
// _VekPraxMoveAndSetupRxResourcesToQueue does.
VEK_STATUS _VekPraxMoveRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->RxControl == nullptr || Destination >= iface->NumberOfRxQueues || Source >= iface->NumberOfRxQueues)
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Must come before the copy: with one record as both source and destination, the final memset
    // would wipe the ring it was meant to keep.
    if (Destination == Source) return VEK_SUCCESS;
    PRAX_RX_CONTROL_STRUCT *dst = &iface->RxControl[Destination];
    PRAX_RX_CONTROL_STRUCT *src = &iface->RxControl[Source];
    // Copies pointers, not memory, so both records name the same ring until the source is zeroed
    // at the end. The copied head and tail offsets still belong to the source queue until the
    // destination is set up.
    if (dst->RxDescVirtual == nullptr) *dst = *src;
    auto fail = [&](const CHAR *Message) {
        VekMaskedDebugPrint(kDebugDma, "%s", Message);
        // The source's record is the only owner left of what dst shared with it: dst is forgotten, not freed.
        if (dst->RxDescVirtual == src->RxDescVirtual) std::memset(static_cast<void *>(dst), 0, sizeof *dst);
        else (void)_VekPraxFreeReceiveResourcesPerQueue(Handle, Destination);
        std::memset(static_cast<void *>(dst), 0, sizeof *dst);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    };
    if (src->RxBuffersVirtual == nullptr || src->RxBuffersPhysical == nullptr) return fail("RX buffers count is zero - skipping allocation.\n");
    if (dst->RxDescCount == 0) return fail("RX buffers count is zero - skipping allocation.\n");
    const UINT32 size = BufferSize();
    for (UINT32 i = 0; i < dst->RxDescCount && i < src->RxNumBuffers; ++i) {
        if (src->RxBuffersVirtual[i] == nullptr) return fail("VekPraxAllocateReceiveResources: Rx Buffer Alloc Failed\n");
        // Old frame data is wiped, so the destination starts with buffers as clean as newly
        // allocated ones.
        VekKMemset(src->RxBuffersVirtual[i], 0, size);
    }
    // The source queue's registers still name the ring: left running, the hardware would go on writing the frames
    // of the source queue into the ring the destination now owns.
    (void)_VekPraxDisableRxQueue(Handle, Source);
    // Ends the shared ownership. Were the source's pointers left in place, releasing both queues
    // would free the same memory twice. Selecting the source later allocates a new ring for it.
    std::memset(static_cast<void *>(src), 0, sizeof *src);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    if (Queue >= Iface(Handle)->NumberOfRxQueues) return VEK_INVALID_PARAMETER;
    // Clears the enable bit and nothing else: ring, buffers and record stay, so the queue can be
    // enabled again.
    ClearBits(Handle, kQueues.Rx(Queue) + kQueues.Control, kQueueEnable);
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit) {
    // The queue number is used as given, so the caller must make sure that the queue exists.
    const UINT32 base = Transmit ? kQueues.Tx(Queue) : kQueues.Rx(Queue);
    return (Reg(Handle, base + kQueues.Control) & kQueueEnable) != 0 ? TRUE : FALSE;
}

// ---- Units -----------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    UINT32 rxctrl = Reg(Handle, kRxctrl);
    if (Enable) {
        const UINT32 queue = iface->CurrentRxQueue;
        // Enabling covers the current receive queue alone; other queues keep the state they have.
        SetBits(Handle, kQueues.Rx(queue) + kQueues.Control, kQueueEnable);
        // Offers the ring's descriptors again, with the same tail value that ProgramRxRing writes.
        // A queue without a ring has a count of 0, and count - 1 would wrap to 0xFFFFFFFF.
        if (iface->RxControl != nullptr && iface->RxControl[queue].RxDescCount != 0)
            SetReg(Handle, kQueues.Rx(queue) + kQueues.Tail, iface->RxControl[queue].RxDescCount - 1);
        rxctrl |= 0x1;
    } else {
        // Disabling clears the global receive bit and leaves the queues' own enable bits set, so
        // those queues resume when the unit is enabled again.
        rxctrl &= ~0x1u;
    }
    (void)prax_enable_rx_dma(&iface->Shared, rxctrl);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (Enable) {
        (void)VekSetCurrentTxQueue(Handle, iface->CurrentTxQueue);
        // On the M401 there is no unit switch to set: its transmit unit is always on and the
        // queue's enable bit decides alone.
        if (!IsG1(Handle)) SetBits(Handle, kDmaTxctl, 0x1);
        return VEK_SUCCESS;
    }
    // Every transmit queue is stopped before the global bit is cleared, whichever queue is
    // current. Enabling afterwards starts the current queue alone, so the others stay stopped
    // until they are selected.
    for (UINT32 queue = 0; queue < iface->NumberOfTxQueues; ++queue) {
        if (VekIsQueueEnabled(Handle, queue, TRUE)) ClearBits(Handle, kQueues.Tx(queue) + kQueues.Control, kQueueEnable);
    }
    if (!IsG1(Handle)) ClearBits(Handle, kDmaTxctl, 0x1);
    return VEK_SUCCESS;
}

// ---- Descriptor types and resource methods ---------------------------------------------------------------------------

VEK_STATUS _VekPraxSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    // Types above the advanced one are refused, as is an adapter without receive queues, since the
    // type is stored in the queues' records.
    if (Type > PRAX_DESC_ADVANCED || iface->RxControl == nullptr || iface->NumberOfRxQueues == 0) return VEK_INVALID_PARAMETER;
    for (UINT32 queue = 0; queue < iface->NumberOfRxQueues; ++queue) {
        PRAX_RX_CONTROL_STRUCT &rx = iface->RxControl[queue];
        // A queue that already has the type is left alone, because setting it up again would
        // discard the frames waiting in its ring.
        if (rx.DescriptorType == Type) continue;
        VekMaskedDebugPrint(kDebugSetup, "Setting descriptor type %d in queue %d\n", static_cast<int>(Type), queue);
        // Stored before the set-up, which reads it twice: for the layout of the descriptors and
        // for the type bits in SRRCTL. A queue without a ring just keeps the type for its later
        // set-up.
        rx.DescriptorType = Type;
        if (rx.RxDescVirtual != nullptr) (void)_VekPraxSetupReceiveStructuresPerQueue(Handle, queue);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (Type > PRAX_DESC_ADVANCED) return VEK_INVALID_PARAMETER;
    // Transmit rings need no new set-up: they start zeroed and hold no prepared descriptors, so
    // recording the type is enough. Without transmit records nothing is stored and the answer is
    // still success.
    for (UINT32 queue = 0; iface->TxControl != nullptr && queue < iface->NumberOfTxQueues; ++queue) {
        if (iface->TxControl[queue].DescriptorType == Type) continue;
        VekMaskedDebugPrint(kDebugSetup, "Setting TX descriptor type %d for queue %d\n", static_cast<int>(Type), queue);
        iface->TxControl[queue].DescriptorType = Type;
    }
    return VEK_SUCCESS;
}

VEK_DESCRIPTOR_TYPE _VekPraxGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    // Without records the legacy type is reported, so a caller gets a usable type and not an
    // error.
    if (iface->RxControl == nullptr) return PRAX_DESC_LEGACY;
    const VEK_DESCRIPTOR_TYPE type = iface->RxControl[iface->CurrentRxQueue].DescriptorType;
    VekMaskedDebugPrint(kDebugSetup, "Getting RX descriptor type %d for queue %d\n", static_cast<int>(type),
                        iface->CurrentRxQueue);
    return type;
}

VEK_DESCRIPTOR_TYPE _VekPraxGetTxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->TxControl == nullptr) return PRAX_DESC_LEGACY;
    const VEK_DESCRIPTOR_TYPE type = iface->TxControl[iface->CurrentTxQueue].DescriptorType;
    VekMaskedDebugPrint(kDebugSetup, "Getting TX descriptor type %d for queue %d\n", static_cast<int>(type),
                        iface->CurrentTxQueue);
    return type;
}

namespace {

// One row per known method; ReceiveToo is false where the method exists for transmit alone. The
// message has a %s for the direction.
struct MethodRow {
    VEK_RESOURCE_METHOD Method;
    bool ReceiveToo;
    const CHAR *Message;
};
constexpr MethodRow kMethods[] = {
    {VEK_RESOURCE_DEFAULT, true, "Setting %s resource calculation method to default\n"},
    {VEK_RESOURCE_WRITEBACK, true, "Setting %s resource calculation method to descriptor writeback\n"},
    {VEK_RESOURCE_HEAD_TAIL_MATH, true, "Setting %s resource calculation method to head/tail math\n"},
    {VEK_RESOURCE_HEAD_WRITEBACK, false, "Setting %s resource calculation method to head writeback\n"},
};

}  // namespace

namespace {

// Transmit rings set up before head write-back was chosen have it turned on when it is: each queue's head word first
// takes the head the hardware holds, then the word's address goes in, the enable bit last, so that the confirmation
// and the free count read a word the hardware keeps from then on. A VF's rings the same, in its own queue map
// (queue k at 0x2000 + 0x40k), which its register path translates.
constexpr UINT32 kVfTxBlock = 0x2000;
void TurnOnHeadWriteBack(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface == nullptr || iface->TxControl == nullptr) return;
    const bool vf = _VekPraxIsVfAdapter(Handle);
    for (UINT32 queue = 0; queue < iface->NumberOfTxQueues; ++queue) {
        PRAX_TX_CONTROL_STRUCT &tx = iface->TxControl[queue];
        // A virtual function's queues lie at 0x2000 + 0x40 * queue, so queue 2 is 0x2080, whereas
        // the physical function has it at 0x6080. The offsets inside the block are the same.
        const UINT32 base = vf ? kVfTxBlock + kQueues.Stride * queue : kQueues.Tx(queue);
        // Leaves out queues with no ring, no head word or no set-up yet. The last kind gets its
        // write-back turned on by its own set-up, since the method is stored by then.
        if (tx.TxDescVirtual == nullptr || tx.TxHeadVirtual == nullptr || tx.HeadOffset == 0) continue;
        // Already on: the device owns the word, and copying an older head over it could move the
        // reported progress backwards.
        if ((Reg(Handle, base + kQueues.HeadWbLow) & 1) != 0) continue;
        const UINT32 head = Reg(Handle, tx.HeadOffset);
        VekUtoKMemcpy(tx.TxHeadVirtual, &head, sizeof head);
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        SetReg(Handle, base + kQueues.HeadWbHigh, High32(tx.TxHeadPhysical));
        SetReg(Handle, base + kQueues.HeadWbLow, Low32(tx.TxHeadPhysical) | 1);
    }
}

}  // namespace

VEK_STATUS _VekPraxSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method, BOOLEAN Transmit) {
    for (const MethodRow &row : kMethods) {
        if (row.Method != Method) continue;
        // Head write-back is refused for receive before anything is stored, so the method in force
        // stays.
        if (!Transmit && !row.ReceiveToo) return VEK_INVALID_PARAMETER;
        VekMaskedDebugPrint(kDebugMethod, row.Message, Transmit ? "transmit" : "receive");
        (Transmit ? Handle->TxResourceMethod : Handle->RxResourceMethod) = Method;
        // Called after the method is stored, so a ring set up later finds it and turns the feature
        // on by itself. Choosing another method does not turn the write-back off in the hardware.
        if (Transmit && Method == VEK_RESOURCE_HEAD_WRITEBACK) TurnOnHeadWriteBack(Handle);
        return VEK_SUCCESS;
    }
    return VEK_INVALID_PARAMETER;
}

// Transmit answers one bit more than receive, in line with kMethods, where head write-back is for
// transmit alone.
UINT32 _VekPraxGetSupportedResourceMethods(VEK_ADAPTER_HANDLE, BOOLEAN Transmit) { return Transmit ? 7 : 3; }

// ---- Control-record queries ------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    // The physical address is the test for a ring because releasing a transmit ring leaves
    // TxDescCount at its old value. The caller then gets 0 and not that stale count.
    if (iface->TxControl == nullptr || iface->TxControl[iface->CurrentTxQueue].TxDescPhysical == 0)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    *Count = iface->TxControl[iface->CurrentTxQueue].TxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (iface->RxControl == nullptr || iface->RxControl[iface->CurrentRxQueue].RxDescPhysical == 0)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    *Count = iface->RxControl[iface->CurrentRxQueue].RxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (Control == nullptr || iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues) return VEK_INVALID_PARAMETER;
    // A snapshot: the caller's memory must hold a whole PRAX_TX_CONTROL_STRUCT, and later changes
    // of the indexes do not reach it. Its pointers still name the live ring and become invalid
    // when the queue is released.
    std::memcpy(Control, &iface->TxControl[Queue], sizeof(PRAX_TX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    if (Control == nullptr || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_INVALID_PARAMETER;
    // A snapshot like the transmit one: the buffer must hold a PRAX_RX_CONTROL_STRUCT, and the
    // copied ring and buffer pointers stay owned by the adapter.
    std::memcpy(Control, &iface->RxControl[Queue], sizeof(PRAX_RX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control) {
    // Checked here as well as in the called method, because the current queue is read through the
    // handle before that call is made.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekPraxGetTxControlStructureForQueue(Handle, Iface(Handle)->CurrentTxQueue, Control);
}

VEK_STATUS _VekPraxGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekPraxGetRxControlStructureForQueue(Handle, Iface(Handle)->CurrentRxQueue, Control);
}

// Gives the live record, not a copy, so writes through it change the adapter's state. It names the
// queue current at the time of the call and does not follow a later selection.
VEK_STATUS _VekPraxGetTxControlPointer(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT **Control) {
    if (Control == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = Iface(Handle);
    *Control = iface->TxControl == nullptr ? nullptr : &iface->TxControl[iface->CurrentTxQueue];
    // Success does not mean there is a record: without transmit records the caller gets a null
    // pointer and must test for it.
    return VEK_SUCCESS;
}
