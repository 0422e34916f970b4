// Module 0's transmit and receive rings: allocation and release of the rings, their buffers and the head
// write-back words, the per-queue registers of each controller generation, queue selection, the receive and
// transmit defaults, descriptor types, resource methods, the ring queries and the enabling halves of the unit
// switches. The ring steps of the adapter start are here too.
#include <cstring>
#include <initializer_list>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "zuvo_osdep.h"

namespace {

// Builds, programs and tears down the descriptor rings behind an adapter's transmit and receive
// queues. The shared state is one control structure per queue in the interface record: allocation
// fills its pointers and counts, set-up writes descriptors and registers from them, and queue
// selection and the queries read them. The order is allocate, set up, enable; a start also writes
// the unit-wide defaults once the hardware is initialised. A null ring pointer means the queue has
// no ring: set-up passes it over without error, and selecting it on a multi-queue adapter builds
// it. The MAC type decides which registers a step touches.
constexpr UINT32 kDebugDma = 0x200000, kDebugStart = 0x800, kDebugInit = 0x200, kDebugMethod = 0x18;
// Set to start a queue and cleared to stop it, with a read-modify-write so that the other bits of
// the control register keep their values.
constexpr UINT32 kQueueEnable = 0x02000000;  // bit 25 of a queue's control register
// Marks a BufferIndex entry whose descriptor holds no pool buffer. All bits are set, so filling
// the array with 0xFF bytes writes this value into each entry.
constexpr UINT32 kNoBuffer = 0xFFFFFFFF;
constexpr UINT32 kDescriptorBytes = sizeof(VEK_GENERIC_DESCRIPTOR);
// The ring length register holds byte counts up to this (a multiple of 128): larger rings are refused.
constexpr UINT32 kMaxRingBytes = 0xFFF80;
// 0xFFF80 is 1048448 bytes, so descriptors of 16 bytes would give 65528. That is itself a multiple
// of 8, which lets RingCount round up after the limit test without passing the limit.
constexpr UINT32 kMaxRingDescriptors = kMaxRingBytes / kDescriptorBytes;

// The registers of one queue: its block's base and the offsets inside the block.
struct QueueBlock {
    UINT32 LowBase, LowStride;    // queues 0-3
    UINT32 HighBase, HighStride;  // queues 4 and up
    // The high formula takes the full queue number, not the number less 4, so HighBase is where
    // queue 0 would lie in that layout. Receive queue 2 is at 0x2800 + 0x200 = 0x2A00, and receive
    // queue 5 at 0xC000 + 0x140 = 0xC140.
    constexpr UINT32 Base(UINT32 Queue) const {
        return Queue < 4 ? LowBase + LowStride * Queue : HighBase + HighStride * Queue;
    }
};
constexpr QueueBlock kRxBlock{0x2800, 0x100, 0xC000, 0x40};
constexpr QueueBlock kTxBlock{0x3800, 0x100, 0xE000, 0x40};
// Added to QueueBlock::Base to get a register: the receive tail of queue 1 is 0x2900 + 0x18 =
// 0x2918. The transmit and receive blocks share the base, length, head, tail and control offsets.
// The split control is used here on the receive side and the head write-back pair on the transmit
// side.
enum : UINT32 {
    kBaseLow = 0x00,
    kBaseHigh = 0x04,
    kLength = 0x08,
    kSrrctl = 0x0C,
    kHead = 0x10,
    kTail = 0x18,
    kQueueControl = 0x28,
    kHeadWbLow = 0x38,
    kHeadWbHigh = 0x3C,
};
// VEK MAC type 1 keeps its transmit head and tail apart.
constexpr UINT32 kM103TxHead = 0x430, kM103TxTail = 0x438;

constexpr VEK_REGISTER kRctl = 0x0100, kTctl = 0x0400, kTipg = 0x0410, kRfctl = 0x5008, kMrqc = 0x5818;
constexpr UINT32 kRctlEnable = 0x2;
constexpr UINT32 kRfctlExtended = 0x8000;  // receive filter control bit 15: advanced descriptors
// One register per queue, 4 bytes apart, with no break at queue 4: queue 3 is at 0x5ADC.
VEK_REGISTER Vmolr(UINT32 Queue) { return 0x5AD0 + 4 * Queue; }
// Lies 0x40 into the transmit block of queues 0-3: for queue 1 it is 0x3940, with the block at
// 0x3900. The stride stays 0x100 for higher queues too, unlike kTxBlock, and the callers use it
// for MAC types below BREL_MAC_M115.
VEK_REGISTER TxArbitration(UINT32 Queue) { return 0x3840 + 0x100 * Queue; }

// The low 16 bits carry the type that the range tests compare. Comparing the raw field would put a
// type with upper bits set outside the programmer table, whose last range ends at 0xFFFF.
VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    // The read's status is dropped, so a read that stores nothing comes back as 0. Callers cannot
    // tell that from a register that really holds 0.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// The size of one packet buffer: the largest contiguous block the system gives, capped at 16384
// bytes. Allocation and the receive defaults both call it, and they must agree, because the size
// told to the device has to match the memory behind each descriptor.
UINT32 BufferSize() {
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    return largest < 16384 ? largest : 16384;
}

// Both 0 and all ones ask for the default count. What the default is depends on the caller, the
// direction and the queue number.
bool IsDefaultAmount(UINT32 Amount) { return Amount == 0 || Amount == 0xFFFFFFFF; }

// The amount raised to the next multiple of 8; 0 when no ring of that many descriptors fits the length register.
UINT32 RingCount(UINT32 Amount) {
    // The test comes before the rounding, so adding 7 cannot wrap. 100 becomes 107 & ~7 = 104,
    // while 64 stays 64. Callers treat a 0 result as a failed allocation.
    if (Amount > kMaxRingDescriptors) return 0;
    return (Amount + 7) & ~7u;
}

UINT32 Low32(UINT64 Value) { return static_cast<UINT32>(Value); }
UINT32 High32(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }

// Ring set-up and queue selection use the result without a null test, so the interface record has
// to be in place before they are called.
VEK_ZUVO_INTERFACE *Record(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelInterface(Adapter); }

// A virtual function of the family (its rings are programmed by its physical function).
bool IsVirtual(const VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelIsVirtualFunction(Adapter->VendorInfo.Device); }

// ---- The receive-register programmers, one per controller generation --------------------------------------------

void FinishRxRegisters(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Base, bool SetTail) {
    // The tail stops one short of the ring size because equal head and tail mean an empty ring:
    // with 64 descriptors the tail is 63 and the device owns 0 to 62. Callers pass false for a
    // virtual function, whose tail is then left alone here.
    SetReg(Adapter, Base + kHead, 0);
    if (SetTail) SetReg(Adapter, Base + kTail, Rx->RxDescCount - 1);
    // This is the software's own position, the next buffer to look at, and not a copy of the tail
    // register. It starts at 0 while the register holds the count less one.
    Rx->RxDescTailIndex = 0;
}

// The length register takes bytes, not descriptors. The base is split into two 32-bit halves, so a
// ring may lie above 4 GB.
void WriteRxRing(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Base) {
    SetReg(Adapter, Base + kBaseLow, Low32(Rx->RxDescPhysical));
    SetReg(Adapter, Base + kBaseHigh, High32(Rx->RxDescPhysical));
    SetReg(Adapter, Base + kLength, Rx->RxDescCount * kDescriptorBytes);
}

// Writes only when the bit is clear, so a receiver that already runs does not get its control
// register written again.
void SetRctlEnable(VEK_ADAPTER_STRUCTURE *Adapter) {
    const UINT32 rctl = Reg(Adapter, kRctl);
    if (!(rctl & kRctlEnable)) SetReg(Adapter, kRctl, rctl | kRctlEnable);
}

// Comes last in the programmers that use it: from here on the device may fetch descriptors, so
// base, length, head and tail have to be valid already.
void EnableRxQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Base) {
    SetReg(Adapter, Base + kQueueControl, Reg(Adapter, Base + kQueueControl) | kQueueEnable);
}

// The ring of a running queue must not move under it: a queue found running (a reset of an open adapter, whose
// reset leaves the queue enabled, or the ring steps of a start while the receiver runs) is stopped while its base,
// length, head and tail are written, and the queue is enabled once they are.
void ProgramM120(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Queue) {
    const UINT32 base = kRxBlock.Base(Queue);
    if (VekIsQueueEnabled(Adapter, Queue, FALSE))
        SetReg(Adapter, base + kQueueControl, Reg(Adapter, base + kQueueControl) & ~kQueueEnable);
    WriteRxRing(Adapter, Rx, base);
    (void)_VekBrelSetupRxDefaultsOnQueue(Adapter, Queue);
    SetRctlEnable(Adapter);
    FinishRxRegisters(Adapter, Rx, base, true);
    EnableRxQueue(Adapter, base);
}

// A virtual function gets its base, length and head written, but the receiver enable, the stop of
// a running queue, the tail and the queue enable are all left out. On a physical function the
// queue is stopped before the defaults and ring registers change and is enabled again at the end.
void ProgramM115(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Queue) {
    const UINT32 base = kRxBlock.Base(Queue);
    const bool is_virtual = IsVirtual(Adapter);
    if (!is_virtual) SetRctlEnable(Adapter);
    if (!is_virtual && VekIsQueueEnabled(Adapter, Queue, FALSE))
        SetReg(Adapter, base + kQueueControl, Reg(Adapter, base + kQueueControl) & ~kQueueEnable);
    (void)_VekBrelSetupRxDefaultsOnQueue(Adapter, Queue);
    WriteRxRing(Adapter, Rx, base);
    FinishRxRegisters(Adapter, Rx, base, !is_virtual);
    if (!is_virtual) EnableRxQueue(Adapter, base);
}

// The extended bit must follow the descriptor type in both directions: left set from an earlier
// advanced set-up, it would make the device use a layout that legacy code cannot read. No queue
// enable bit is written for these types.
void ProgramM111(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Queue) {
    const UINT32 base = kRxBlock.Base(Queue);
    UINT32 rfctl = Reg(Adapter, kRfctl);
    rfctl = VekGetRxDescriptorType(Adapter) == VEK_DESC_ADVANCED ? rfctl | kRfctlExtended : rfctl & ~kRfctlExtended;
    SetReg(Adapter, kRfctl, rfctl);
    // Clears bits 11:10 of the receive control register and keeps the rest. The defaults called
    // next clear the same two bits for types 20 to 59, so both places have to change together.
    SetReg(Adapter, kRctl, Reg(Adapter, kRctl) & ~0xC00u);
    (void)_VekBrelSetupRxDefaultsOnQueue(Adapter, Queue);
    WriteRxRing(Adapter, Rx, base);
    FinishRxRegisters(Adapter, Rx, base, !IsVirtual(Adapter));
}

// The plain case writes the ring registers and nothing else. The receive defaults are not applied
// here; on a start they follow once the rings are set up.
void ProgramGeneric(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx, UINT32 Queue) {
    const UINT32 base = kRxBlock.Base(Queue);
    WriteRxRing(Adapter, Rx, base);
    FinishRxRegisters(Adapter, Rx, base, !IsVirtual(Adapter));
    if (MacType(Adapter) == BREL_MAC_M103) {
        // These are queue 1's base low, base high, length, head and tail: the block is at 0x2800 +
        // 0x100 = 0x2900, with offsets 0x00, 0x04, 0x08, 0x10 and 0x18. Zeroing them gives the
        // second ring a length of 0.
        for (VEK_REGISTER reg : {0x2900u, 0x2904u, 0x2908u, 0x2910u, 0x2918u}) SetReg(Adapter, reg, 0);
    }
}

// One row of the dispatch table. From and To are both inclusive and are compared with the masked
// MAC type.
struct RxProgrammer {
    VEK_MAC_TYPE From, To;
    void (*Program)(VEK_ADAPTER_STRUCTURE *, ZUVO_RX_CONTROL_STRUCT *, UINT32);
};
// The ranges meet without gaps or overlap from 0 to 0xFFFF, so each masked MAC type finds exactly
// one programmer. Keep that when adding a row, because a type without a row would leave its ring
// unprogrammed and set-up would still report success.
constexpr RxProgrammer kRxProgrammers[] = {
    {64, 0xFFFF, ProgramM120},  // _VekM120SetupReceiveRegistersPerQueue
    {60, 63, ProgramM115},      // _VekM115SetupReceiveRegistersPerQueue
    {20, 59, ProgramM111},      // _VekM111SetupReceiveRegistersPerQueue
    {0, 19, ProgramGeneric},    // _VekBrelSetupReceiveRegistersPerQueue
};

// The buffer-size bits of the receive control register by buffer size (others: 0x30000).
struct RctlBufferSize {
    UINT32 Size, Bits;
};
// Sizes of 4096 and up carry bit 25 beside the two size bits. The same two-bit pattern therefore
// stands for different sizes: 0x10000 is 1024, and 0x2010000 is 16384.
constexpr RctlBufferSize kRctlBufferSizes[] = {
    {2048, 0x0}, {1024, 0x10000}, {512, 0x20000}, {4096, 0x2030000}, {8192, 0x2020000}, {16384, 0x2010000},
};
constexpr UINT32 kRctlBufferBits = 0x2030000;  // bit 25 (size extension) and bits 17:16

// Matches exact sizes only. A size between two rows, such as 3000, is not rounded to a neighbour
// but falls through to 0x30000.
UINT32 RctlBitsFor(UINT32 Size) {
    for (const RctlBufferSize &row : kRctlBufferSizes) {
        if (row.Size == Size) return row.Bits;
    }
    return 0x30000;
}

// Rings set up before head write-back was chosen have it turned on when it is: each queue's head word first takes
// the head the hardware holds, then the word's address goes in, the enable bit last, so that the confirm and the
// resource count read a word the hardware keeps from then on.
void TurnOnHeadWriteBack(VEK_ADAPTER_HANDLE Handle) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    // Controllers below this type have no head word, and without a record or transmit structures
    // there is nothing to switch. Both cases return quietly, since the method itself has already
    // been stored.
    if (MacType(Handle) < BREL_MAC_M115 || record == nullptr || record->TxControl == nullptr) return;
    for (UINT32 queue = 0; queue < record->NumberOfTxQueues; ++queue) {
        ZUVO_TX_CONTROL_STRUCT &tx = record->TxControl[queue];
        const UINT32 base = kTxBlock.Base(queue);
        // A zero HeadOffset means that set-up has not yet programmed this queue. Such a queue
        // needs nothing here, because its set-up reads the chosen method and turns write-back on
        // itself.
        if (tx.TxDescVirtual == nullptr || tx.TxHeadVirtual == nullptr || tx.HeadOffset == 0) continue;
        // Bit 0 is the enable bit. A queue already writing back is skipped, so choosing the method
        // twice does not overwrite a word the device is updating.
        if (Reg(Handle, base + kHeadWbLow) & 1) continue;
        // The word may be stale from its allocation or an earlier run. Seeding it with the live
        // head, say 12, keeps a reader from seeing an old position before the device's first
        // write-back.
        const UINT32 head = Reg(Handle, tx.HeadOffset);
        VekUtoKMemcpy(tx.TxHeadVirtual, &head, sizeof head);
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        // The high half goes first, because the low half carries the enable bit and the device
        // must not start writing with half an address.
        SetReg(Handle, base + kHeadWbHigh, High32(tx.TxHeadPhysical));
        SetReg(Handle, base + kHeadWbLow, Low32(tx.TxHeadPhysical) | 1);
    }
}

}  // namespace

// ---- Allocation -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    const bool defaults = IsDefaultAmount(AllocationAmount);
    // Sizes the shared buffer pool, not a ring. The default of 64 buffers serves all transmit
    // queues together, and an explicit amount is used for the pool and for each ring alike.
    const UINT32 pool_count = defaults ? 64 : AllocationAmount;
    VEK_STATUS status = VEK_SUCCESS;
    // The pool is built once and kept: a later call, such as one from queue selection, finds
    // buffers present and goes straight to the rings. A partly filled pool is still usable, so
    // only other failures stop here.
    if (Handle->TxControl.Count == 0) {
        status = _VekAllocateTransmitBuffers(Handle, pool_count, BufferSize(), 0);
        if (status != VEK_SUCCESS && status != VEK_RESOURCE_ALLOCATION_INCOMPLETE) return status;
    }
    if (record->TxControl == nullptr || record->NumberOfTxQueues == 0) return status;
    // Every queue is attempted; the first failure is the answer, so that a later success cannot hide it.
    VEK_STATUS first_failure = VEK_SUCCESS;
    for (UINT32 queue = 0; queue < record->NumberOfTxQueues; ++queue) {
        // By default queue 0 gets 32 descriptors and each further queue 8. Both are multiples of
        // 8, so RingCount leaves them as they are.
        const UINT32 amount = defaults ? (queue == 0 ? 32 : 8) : AllocationAmount;
        const VEK_STATUS result =
            _VekBrelAllocateTransmitResourcesPerQueue(Handle, amount, CustomData, &record->TxControl[queue]);
        if (result != VEK_SUCCESS && first_failure == VEK_SUCCESS) first_failure = result;
    }
    return first_failure;
}

// Gives one queue its ring, its buffer index array and, on controllers that have it, its head
// word. A ring that is already there is kept at its size and the amount is ignored, so repeated
// calls do no harm. A failure at any step releases all that the queue holds, including parts from
// an earlier call.
VEK_STATUS _VekBrelAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *,
                                                     ZUVO_TX_CONTROL_STRUCT *TxControl) {
    bool failed = false;
    if (TxControl->TxDescVirtual == nullptr) {
        const UINT32 amount = IsDefaultAmount(AllocationAmount) ? 64 : AllocationAmount;
        VekMaskedDebugPrint(kDebugDma, "VekBrelAllocateTransmitResources: AllocationAmount is %d", amount);
        TxControl->TxDescCount = RingCount(amount);
        if (TxControl->TxDescCount == 0) {
            VekMaskedDebugPrint(kDebugDma, "TX descriptor count is zero - skipping allocation.\n");
            failed = true;
        } else {
            VEK_PHYSICAL_ADDRESS physical = 0;
            TxControl->TxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(_VekAllocateDeviceDmaMemory(
                Handle, TxControl->TxDescCount * kDescriptorBytes, 4096, &physical, __FILE__, __LINE__));
            // The physical address is stored only with a real ring, since the allocation query
            // takes a non-zero address as proof that the ring exists.
            TxControl->TxDescPhysical = TxControl->TxDescVirtual == nullptr ? 0 : physical;
            if (TxControl->TxDescVirtual == nullptr) {
                failed = true;
            } else {
                VekMaskedDebugPrint(kDebugDma, "TX descriptor ring at physical addr: 0x%08X'%08X\n", High32(physical),
                                    Low32(physical));
                // Runs parallel to the ring: entry i names the pool buffer that descriptor i is
                // sending. It starts out all kNoBuffer, because set-up hands each other value back
                // to the pool as a buffer in use.
                TxControl->BufferIndex = static_cast<UINT32 *>(
                    _VekAllocateMemory(TxControl->TxDescCount * sizeof(UINT32), __FILE__, __LINE__));
                if (TxControl->BufferIndex == nullptr) failed = true;
                else std::memset(TxControl->BufferIndex, 0xFF, TxControl->TxDescCount * sizeof(UINT32));
            }
        }
    }
    // Tested apart from the ring, so a queue that has a ring but no head word still gets one. The
    // word is allocated whatever the resource method is, which lets head write-back be chosen
    // later without a new allocation.
    if (!failed && MacType(Handle) >= BREL_MAC_M115 && TxControl->TxHeadVirtual == nullptr) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        TxControl->TxHeadVirtual =
            static_cast<UINT32 *>(_VekAllocateDeviceDmaMemory(Handle, 4, 16, &physical, __FILE__, __LINE__));
        if (TxControl->TxHeadVirtual == nullptr) {
            failed = true;
        } else {
            TxControl->TxHeadPhysical = physical;
            VekMaskedDebugPrint(kDebugDma, "TX head writeback at physical addr: 0x%08X'%08X\n", High32(physical),
                                Low32(physical));
        }
    }
    if (failed) {
        (void)_VekBrelFreeTransmitResourcesPerQueue(Handle, TxControl);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Builds queue 0 only. Further receive queues get their rings when _VekBrelSetCurrentRxQueue first
// selects them, which saves their packet buffers until they are wanted.
VEK_STATUS _VekBrelAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Record(Handle)->RxControl == nullptr) return VEK_SUCCESS;
    return _VekBrelAllocateReceiveResourcesPerQueue(Handle, AllocationAmount, CustomData, 0);
}

// Gives one queue its ring, a stored copy of the descriptors and one packet buffer per descriptor.
// The ring and the buffers are tested separately, so a ring without buffers is completed and not
// rebuilt. The default is 64 descriptors for queue 0 and 16 for others; at the full buffer size of
// 16384 bytes, queue 0 alone takes 1 MB.
VEK_STATUS _VekBrelAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *,
                                                    UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record->RxControl == nullptr || Queue >= record->NumberOfRxQueues) return VEK_RESOURCE_ALLOCATION_FAILED;
    ZUVO_RX_CONTROL_STRUCT *rx = &record->RxControl[Queue];
    const UINT32 amount = IsDefaultAmount(AllocationAmount) ? (Queue == 0 ? 64 : 16) : AllocationAmount;
    // Shared exit for the steps below: it drops everything the queue has gained so far, so a
    // caller sees either a complete queue or an empty one.
    auto fail = [&]() {
        (void)_VekBrelFreeReceiveResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    };
    if (rx->RxDescVirtual == nullptr) {
        rx->RxDescCount = RingCount(amount);
        if (rx->RxDescCount == 0) {
            VekMaskedDebugPrint(kDebugDma, "RX descriptor count is zero - skipping allocation.\n");
            return fail();
        }
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx->RxDescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(_VekAllocateDeviceDmaMemory(
            Handle, rx->RxDescCount * kDescriptorBytes, 4096, &physical, __FILE__, __LINE__));
        if (rx->RxDescVirtual == nullptr) return fail();
        rx->RxDescPhysical = physical;
        VekMaskedDebugPrint(kDebugDma, "RX descriptor ring at physical addr: 0x%08X'%08X\n", High32(physical),
                            Low32(physical));
        // Ordinary memory with the ring's layout and count; the device is not given its address.
        // Set-up clears it entry by entry along with the ring.
        rx->RxDescStored = static_cast<VEK_GENERIC_DESCRIPTOR *>(
            _VekAllocateMemory(rx->RxDescCount * kDescriptorBytes, __FILE__, __LINE__));
        if (rx->RxDescStored == nullptr) return fail();
        std::memset(static_cast<void *>(rx->RxDescStored), 0, rx->RxDescCount * kDescriptorBytes);
    }
    if (rx->RxBuffersPhysical != nullptr && rx->RxBuffersVirtual != nullptr) return VEK_SUCCESS;
    rx->RxBuffersPhysical = static_cast<VEK_PHYSICAL_ADDRESS *>(
        _VekAllocateMemory(rx->RxDescCount * sizeof(VEK_PHYSICAL_ADDRESS), __FILE__, __LINE__));
    rx->RxBuffersVirtual =
        static_cast<UINT8 **>(_VekAllocateMemory(rx->RxDescCount * sizeof(UINT8 *), __FILE__, __LINE__));
    rx->RxNumBuffers = rx->RxDescCount;
    if (rx->RxBuffersPhysical == nullptr || rx->RxBuffersVirtual == nullptr) {
        VekMaskedDebugPrint(kDebugDma, "RX buffers count is zero - skipping allocation.\n");
        return fail();
    }
    // Both arrays are cleared before the first buffer is requested, because the release loop runs
    // over the full count and frees each entry that is not null. If buffer 10 fails, buffers 0 to
    // 9 are freed and the rest are skipped.
    std::memset(rx->RxBuffersPhysical, 0, rx->RxDescCount * sizeof(VEK_PHYSICAL_ADDRESS));
    std::memset(static_cast<void *>(rx->RxBuffersVirtual), 0, rx->RxDescCount * sizeof(UINT8 *));
    const UINT32 size = BufferSize();
    for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        rx->RxBuffersVirtual[i] =
            static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(Handle, size, 256, &physical, __FILE__, __LINE__));
        if (rx->RxBuffersVirtual[i] == nullptr) {
            VekMaskedDebugPrint(kDebugDma, "_VekBrelAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            return fail();
        }
        rx->RxBuffersPhysical[i] = physical;
        VekKMemset(rx->RxBuffersVirtual[i], 0, size);
    }
    return VEK_SUCCESS;
}

// ---- Release ----------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *TxControl) {
    // Nulls each pointer after its memory goes, so a second release finds nothing to free.
    // TxDescCount keeps its old value, so it says nothing about whether a ring exists; test the
    // pointer or the physical address.
    if (TxControl == nullptr) return VEK_SUCCESS;
    if (TxControl->TxDescVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing TX descriptors.\n");
        _VekFreeDeviceDmaMemory(Handle, TxControl->TxDescVirtual, __FILE__, __LINE__);
    }
    TxControl->TxDescVirtual = nullptr;
    TxControl->TxDescPhysical = 0;
    if (TxControl->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing TX Head write-back memory.\n");
        _VekFreeDeviceDmaMemory(Handle, TxControl->TxHeadVirtual, __FILE__, __LINE__);
    }
    TxControl->TxHeadVirtual = nullptr;
    TxControl->TxHeadPhysical = 0;
    _VekFreeMemory(TxControl->BufferIndex, __FILE__, __LINE__);
    TxControl->BufferIndex = nullptr;
    return VEK_SUCCESS;
}

// A missing record or missing transmit structures do not stop the release: the buffer pool belongs
// to the adapter handle and is freed either way. It goes last, after the rings whose index arrays
// name its buffers.
VEK_STATUS _VekBrelFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record != nullptr && record->TxControl != nullptr) {
        for (UINT32 queue = 0; queue < record->NumberOfTxQueues; ++queue) {
            (void)_VekBrelFreeTransmitResourcesPerQueue(Handle, &record->TxControl[queue]);
        }
    }
    return _VekFreeTransmitBuffers(Handle);
}

VEK_STATUS _VekBrelFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record == nullptr || record->RxControl == nullptr || Queue >= record->NumberOfRxQueues) {
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    ZUVO_RX_CONTROL_STRUCT *rx = &record->RxControl[Queue];
    if (rx->RxDescVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing RX descriptors.\n");
        _VekFreeDeviceDmaMemory(Handle, rx->RxDescVirtual, __FILE__, __LINE__);
    }
    rx->RxDescVirtual = nullptr;
    rx->RxDescPhysical = 0;
    if (rx->RxBuffersVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugDma, "Freeing RX buffers.\n");
        // Runs over RxNumBuffers, the count the arrays were allocated with, which is why that
        // field is reset only after the arrays are gone. Null entries come from an allocation that
        // stopped part-way.
        for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) {
            if (rx->RxBuffersVirtual[i] != nullptr) {
                _VekFreeDeviceDmaMemory(Handle, rx->RxBuffersVirtual[i], __FILE__, __LINE__);
            }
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
    return VEK_SUCCESS;
}

// Unlike the transmit side, an adapter with no receive structures or no receive queues is answered
// with an error. Queues that never had a ring pass through the loop without harm.
VEK_STATUS _VekBrelFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record == nullptr || record->RxControl == nullptr || record->NumberOfRxQueues == 0) {
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 queue = 0; queue < record->NumberOfRxQueues; ++queue) {
        status = _VekBrelFreeReceiveResourcesPerQueue(Handle, queue);
    }
    return status;
}

// ---- Ring set-up --------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    (void)_VekBrelSetupReceiveStructures(Adapter);
    (void)_VekBrelSetupTransmitStructures(Adapter);
    // The per-queue results are dropped, since a queue without a ring is normal: on a multi-queue
    // adapter the further receive queues have none until they are selected.
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupTransmitStructures(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_ZUVO_INTERFACE *record = Record(Adapter);
    if (record->TxControl == nullptr) return VEK_SUCCESS;
    for (UINT32 queue = 0; queue < record->NumberOfTxQueues; ++queue) {
        (void)_VekBrelSetupTransmitStructuresPerQueue(Adapter, &record->TxControl[queue], queue);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupReceiveStructures(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_ZUVO_INTERFACE *record = Record(Adapter);
    if (record->RxControl == nullptr) return VEK_SUCCESS;
    for (UINT32 queue = 0; queue < record->NumberOfRxQueues; ++queue) {
        (void)_VekBrelSetupReceiveStructuresPerQueue(Adapter, &record->RxControl[queue], queue);
    }
    return VEK_SUCCESS;
}

// Puts one transmit ring into its empty start state, in memory first and then in the registers. It
// relies on the allocator's rule that a queue with a ring also has a BufferIndex array of
// TxDescCount entries.
VEK_STATUS _VekBrelSetupTransmitStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_TX_CONTROL_STRUCT *Tx,
                                                   UINT32 Queue) {
    if (Tx == nullptr || Tx->TxDescVirtual == nullptr) return VEK_SUCCESS;
    VekKMemset(Tx->TxDescVirtual, 0, Tx->TxDescCount * kDescriptorBytes);
    Tx->TxNextAvailDesc = 0;
    // All descriptors count as free. With the next and oldest indexes both at 0, this count is
    // what tells an empty ring from a full one.
    Tx->TxNumDescAvail = Tx->TxDescCount;
    // The ring starts empty: a frame it still held when the adapter stopped gives its pool buffer back, or the
    // buffer would stay in use with no descriptor left to release it.
    for (UINT32 i = 0; i < Tx->TxDescCount; ++i) {
        if (Tx->BufferIndex[i] != kNoBuffer) (void)_VekReleaseTransmitBufferAt(Adapter, &Tx->BufferIndex[i], Queue);
        Tx->BufferIndex[i] = kNoBuffer;
    }
    Tx->TxOldestUsedDesc = 0;

    const UINT32 base = kTxBlock.Base(Queue);
    SetReg(Adapter, base + kBaseLow, Low32(Tx->TxDescPhysical));
    SetReg(Adapter, base + kBaseHigh, High32(Tx->TxDescPhysical));
    SetReg(Adapter, base + kLength, Tx->TxDescCount * kDescriptorBytes);
    const bool m103 = MacType(Adapter) == BREL_MAC_M103;
    // The head and tail registers are remembered per queue, so later code need not know about the
    // controller with its own offsets. TurnOnHeadWriteBack also takes a non-zero HeadOffset as the
    // sign that this set-up has run.
    Tx->HeadOffset = m103 ? kM103TxHead : base + kHead;
    Tx->TailOffset = m103 ? kM103TxTail : base + kTail;
    SetReg(Adapter, Tx->HeadOffset, 0);
    SetReg(Adapter, Tx->TailOffset, 0);

    // Covers write-back chosen before the ring is set up. If the method is chosen afterwards,
    // TurnOnHeadWriteBack does the same job on the live ring.
    if (MacType(Adapter) >= BREL_MAC_M115 && VekGetCurrentResourceMethod(Adapter, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK &&
        Tx->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        // Bit 0 of the address register is the enable bit, so the word's physical address must
        // have that bit clear. An example: a word at 0x1230 is written as 0x1231.
        const UINT32 low = Low32(Tx->TxHeadPhysical) | 1;
        SetReg(Adapter, base + kHeadWbLow, low);
        VekMaskedDebugPrint(0x8, "Wrote 0x%X to TDWBAL\n", low);
        SetReg(Adapter, base + kHeadWbHigh, High32(Tx->TxHeadPhysical));
        VekMaskedDebugPrint(0x8, "Wrote 0x%X to TDWBAH\n", High32(Tx->TxHeadPhysical));
        VekKMemset(Tx->TxHeadVirtual, 0, 4);
    }
    return VEK_SUCCESS;
}

// Fills the ring with the buffer addresses and then hands it to the programmer for the MAC type.
// The descriptors must be complete first, because some programmers enable the queue and the device
// may read them at once. A queue without a ring or buffers is passed over with success.
VEK_STATUS _VekBrelSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *Rx,
                                                  UINT32 Queue) {
    if (Rx == nullptr || Rx->RxDescVirtual == nullptr || Rx->RxBuffersPhysical == nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(kDebugStart, "_VekBrelSetupReceiveStructuresPerQueue: Queue Number is %d\n", Queue);
    VekMaskedDebugPrint(kDebugStart, "_VekBrelSetupReceiveStructuresPerQueue: RxControl is %p\n",
                        static_cast<void *>(Rx));
    VekMaskedDebugPrint(kDebugStart, "_VekBrelSetupReceiveStructuresPerQueue: Desc Type is %d\n",
                        static_cast<int>(Rx->DescriptorType));
    const UINT32 base = kRxBlock.Base(Queue);
    Rx->HeadOffset = base + kHead;
    Rx->TailOffset = base + kTail;
    Rx->RxDescDoneCount = 0;
    // For advanced descriptors on these controllers the buffer address goes into both quadwords;
    // otherwise the second stays 0. Rewriting each descriptor also clears whatever an earlier run
    // left in it.
    const bool both_quadwords = MacType(Adapter) >= BREL_MAC_M115 && Rx->DescriptorType == VEK_DESC_ADVANCED;
    for (UINT32 i = 0; i < Rx->RxDescCount; ++i) {
        VEK_GENERIC_DESCRIPTOR descriptor{Rx->RxBuffersPhysical[i], both_quadwords ? Rx->RxBuffersPhysical[i] : 0};
        _VekReturnGenericDescriptor(&Rx->RxDescVirtual[i], &descriptor, 0, FALSE);
        Rx->RxDescStored[i] = VEK_GENERIC_DESCRIPTOR{0, 0};
        VekMaskedDebugPrint(kDebugStart, "Setup: setting desc %d buffer address to 0x%08x'%08x\n", i,
                            High32(Rx->RxBuffersPhysical[i]), Low32(Rx->RxBuffersPhysical[i]));
    }
    const VEK_MAC_TYPE type = MacType(Adapter);
    for (const RxProgrammer &row : kRxProgrammers) {
        if (type >= row.From && type <= row.To) {
            row.Program(Adapter, Rx, Queue);
            break;
        }
    }
    return VEK_SUCCESS;
}

// ---- Defaults -------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetupRxDefaults(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelSetupRxDefaultsOnQueue(Adapter, 0); }

// Writes the receive settings shared by the adapter and those of one queue. The programmers call
// it for the queue being set up, and _VekBrelSetRxDescriptorType calls it again so that a new type
// reaches the queue's split control. It changes no ring address, head or tail.
VEK_STATUS _VekBrelSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    const UINT32 size = BufferSize();
    UINT32 rctl = Reg(Adapter, kRctl) | 0x04000020;  // long packets, strip the CRC
    // From BREL_MAC_M115 on, the queue's split control register gives the buffer size, so the
    // shared field is left alone for buffers of 4096 bytes and up. Older controllers have only the
    // shared field and need it for each size.
    if (type < BREL_MAC_M115 || size < 4096) {
        // The size field is replaced, never ORed into an earlier size.
        rctl = (rctl & ~kRctlBufferBits) | RctlBitsFor(size);
    }
    SetReg(Adapter, kRctl, rctl);
    // The register is chosen by queue number, so each queue set up gets its own bits. Bits already
    // set in it are kept.
    if (type >= BREL_MAC_M116) {
        const UINT32 vmolr = Reg(Adapter, Vmolr(Queue)) | 0x59010000;
        SetReg(Adapter, Vmolr(Queue), vmolr);
        VekMaskedDebugPrint(kDebugStart, "Wrote 0x%08x to the VMOLR\n", vmolr);
    }
    if (type >= 20 && type <= 59) {
        rctl &= ~0xC00u;
        SetReg(Adapter, kRctl, rctl);
        VekMaskedDebugPrint(kDebugStart, "Wrote 0x%08x to the RCTL\n", rctl);
        UINT32 rfctl = Reg(Adapter, kRfctl);
        rfctl = VekGetRxDescriptorType(Adapter) == VEK_DESC_ADVANCED ? rfctl | kRfctlExtended : rfctl & ~kRfctlExtended;
        SetReg(Adapter, kRfctl, rfctl);
    }
    VEK_ZUVO_INTERFACE *record = Record(Adapter);
    if (type >= BREL_MAC_M115 && record->RxControl != nullptr && Queue < record->NumberOfRxQueues) {
        const VEK_REGISTER srrctl_offset = kRxBlock.Base(Queue) + kSrrctl;
        UINT32 srrctl = Reg(Adapter, srrctl_offset);
        // The packet buffer size (bits 6:0, in KB) is replaced for every size: a size left from the reset value
        // or an earlier set-up would let the device write past the buffers.
        srrctl = (srrctl & ~0x7Fu) | ((size / 1024) & 0x7F);
        // Clears bits 26:25, the descriptor type, and bits 13:8, so that the OR below cannot mix
        // an old type with the new one. For 16384-byte buffers the low field set above is 16, or
        // 0x10; for 2048 bytes it is 2. Bit 31 is then set as well.
        srrctl &= 0xF9FFC0FF;
        srrctl |= static_cast<UINT32>(record->RxControl[Queue].DescriptorType) << 25 | 0x80000000;
        SetReg(Adapter, srrctl_offset, srrctl);
        VekMaskedDebugPrint(0x100800, "Wrote 0x%08x to the SRRCTL%d\n", srrctl, Queue);
    }
    return VEK_SUCCESS;
}

// Works on registers shared by all transmit queues, so it takes no queue number. The control bits
// are ORed in and keep an enable that is already set, while the gap register is overwritten whole.
VEK_STATUS _VekBrelSetupTxDefaults(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    UINT32 tctl = Reg(Adapter, kTctl) | 0x3F0F8;
    if (type == 50 || type == 51) tctl |= 0x10000000;
    SetReg(Adapter, kTctl, tctl);
    UINT32 tipg = 0x00A0080A;
    // Types up to 2 keep the first value whatever the medium. For later types the two values
    // differ only in the last digit, 8 for copper and 9 for any other medium.
    if (type > 2) tipg = VekGetMediaType(Adapter) == VEK_MEDIA_TYPE_COPPER ? 0x00602008 : 0x00602009;
    SetReg(Adapter, kTipg, tipg);
    return VEK_SUCCESS;
}

// The order matters: set-up passes over queues without rings, so both allocations must succeed
// first. An amount of 0 asks for the defaults. On a second start the allocators keep existing
// rings, and set-up then empties and reprograms them.
VEK_STATUS _VekBrelStartRings(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN HardwareInitialized) {
    if (!(Adapter->InitFlags & VEK_INIT_FLAG_TX_RX)) return VEK_SUCCESS;
    VEK_STATUS status = _VekBrelAllocateTransmitResources(Adapter, 0, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugStart, "_VekBrelStartAdapter failed to allocate TX resources\n");
        return status;
    }
    status = _VekBrelAllocateReceiveResources(Adapter, 0, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugStart, "_VekBrelStartAdapter failed to allocate RX resources\n");
        return status;
    }
    _VekBrelPerformYtcSwWorkaround(Adapter);
    status = _VekBrelSetupTxRxResources(Adapter);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugStart, "_VekBrelStartAdapter setup TX and RX resources\n");
        return status;
    }
    // Without initialised hardware the rings are still built and programmed, but the unit-wide
    // defaults are left out.
    if (HardwareInitialized) {
        VekMaskedDebugPrint(kDebugStart, "Setting up tx/rx defaults by writing to several tx and rx registers\n");
        (void)_VekBrelSetupTxDefaults(Adapter);
        (void)_VekBrelSetupRxDefaults(Adapter);
    }
    return VEK_SUCCESS;
}

// ---- Queue selection -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    // Selecting also prepares the queue: on a multi-queue adapter a missing ring is allocated and
    // set up, then the queue's enable bit is set. _VekBrelEnableTransmitUnit relies on both
    // effects.
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record->TxControl == nullptr || QueueNumber >= record->NumberOfTxQueues) return 1;
    record->CurrentTxQueue = QueueNumber;
    VEK_STATUS status = VEK_SUCCESS;
    ZUVO_TX_CONTROL_STRUCT *tx = &record->TxControl[QueueNumber];
    // With a single queue a missing ring is not built here; that is left to the adapter start or
    // an explicit allocation.
    if (record->NumberOfTxQueues >= 2 && tx->TxDescVirtual == nullptr) {
        status = _VekBrelAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        if (status == VEK_SUCCESS) (void)_VekBrelSetupTransmitStructuresPerQueue(Handle, tx, QueueNumber);
    }
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type >= BREL_MAC_M115) {
        const VEK_REGISTER control = kTxBlock.Base(QueueNumber) + kQueueControl;
        SetReg(Handle, control, Reg(Handle, control) | kQueueEnable);
    } else if (type >= 20 && type <= 59) {
        // These types have no enable bit in a queue control register; bit 10 here serves instead,
        // and _VekBrelIsQueueEnabled reads it back for types 50 to 57. Type 51 also needs the low
        // two bits to be exactly 01, so they are cleared before the 1 goes in.
        UINT32 arbitration = Reg(Handle, TxArbitration(QueueNumber)) | 0x400;
        if (type == 51) arbitration = (arbitration & ~0x3u) | 0x1;
        SetReg(Handle, TxArbitration(QueueNumber), arbitration);
    }
    return status;
}

// Builds a missing ring as the transmit side does, but only for the queue named. It sets no enable
// bit itself: where a queue needs one, the programmer run by set-up does it.
VEK_STATUS _VekBrelSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record->RxControl == nullptr || QueueNumber >= record->NumberOfRxQueues) return 1;
    record->CurrentRxQueue = QueueNumber;
    ZUVO_RX_CONTROL_STRUCT *rx = &record->RxControl[QueueNumber];
    if (record->NumberOfRxQueues >= 2 && rx->RxDescVirtual == nullptr) {
        const VEK_STATUS status = _VekBrelAllocateReceiveResourcesPerQueue(Handle, 0, nullptr, QueueNumber);
        if (status == VEK_SUCCESS) (void)_VekBrelSetupReceiveStructuresPerQueue(Handle, rx, QueueNumber);
        return status;
    }
    return VEK_SUCCESS;
}

UINT32 _VekBrelGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return Record(Handle)->CurrentTxQueue; }
UINT32 _VekBrelGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return Record(Handle)->CurrentRxQueue; }
UINT32 _VekBrelGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Record(Handle)->NumberOfTxQueues; }
UINT32 _VekBrelGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Record(Handle)->NumberOfRxQueues; }

// Reads the hardware's own enable bit where the controller has one. Kinds without a bit to read
// run queue 0 alone, so it counts as enabled and the others do not.
BOOLEAN _VekBrelIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type >= BREL_MAC_M115) {
        const QueueBlock &block = Transmit ? kTxBlock : kRxBlock;
        return (Reg(Handle, block.Base(QueueNumber) + kQueueControl) & kQueueEnable) ? TRUE : FALSE;
    }
    if (Transmit && type >= 50 && type <= 57) return (Reg(Handle, TxArbitration(QueueNumber)) & 0x400) ? TRUE : FALSE;
    // Type 52 has no bit per receive queue: the queues above 0 count as enabled together, as soon
    // as either low bit of the multi-queue register is set.
    if (!Transmit && type == 52) return QueueNumber == 0 || (Reg(Handle, kMrqc) & 0x3) != 0 ? TRUE : FALSE;
    return QueueNumber == 0 ? TRUE : FALSE;
}

// Stops the queue but keeps its ring and buffers. Controllers below BREL_MAC_M115 have no such bit
// and are refused with 1, as is a queue number out of range.
VEK_STATUS _VekBrelDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    if (Queue >= Record(Handle)->NumberOfRxQueues || MacType(Handle) < BREL_MAC_M115) return 1;
    const VEK_REGISTER control = kRxBlock.Base(Queue) + kQueueControl;
    SetReg(Handle, control, Reg(Handle, control) & ~kQueueEnable);
    return VEK_SUCCESS;
}

// ---- Descriptor types and resource methods ------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    // Only the stored type changes here; no register is written for transmit. All queues take the
    // same type, so selecting another queue does not change it.
    if (MacType(Handle) < 20) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (Type > VEK_DESC_ADVANCED) return 1;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    for (UINT32 queue = 0; record->TxControl != nullptr && queue < record->NumberOfTxQueues; ++queue) {
        if (record->TxControl[queue].DescriptorType == Type) continue;
        VekMaskedDebugPrint(kDebugStart, "Setting TX descriptor type %d\n", static_cast<int>(Type));
        record->TxControl[queue].DescriptorType = Type;
    }
    return VEK_SUCCESS;
}

// Stores the type for all receive queues and passes the change on to the hardware. Queues that
// already have the type are skipped together with their register writes.
VEK_STATUS _VekBrelSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type < 20) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (Type > VEK_DESC_ADVANCED) return 1;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    for (UINT32 queue = 0; record->RxControl != nullptr && queue < record->NumberOfRxQueues; ++queue) {
        ZUVO_RX_CONTROL_STRUCT &rx = record->RxControl[queue];
        if (rx.DescriptorType == Type) continue;
        rx.DescriptorType = Type;
        // Up to type 59 the choice is one bit for the whole adapter. Later controllers keep it per
        // queue, in the split control register that the defaults write.
        if (type <= 59) {
            const UINT32 rfctl = Reg(Handle, kRfctl);
            SetReg(Handle, kRfctl, Type == VEK_DESC_ADVANCED ? rfctl | kRfctlExtended : rfctl & ~kRfctlExtended);
        }
        // Writes the new type into the registers of a queue that has a ring. A queue without one
        // picks up the stored type when it is set up.
        if (rx.RxDescVirtual != nullptr) (void)_VekBrelSetupRxDefaultsOnQueue(Handle, queue);
    }
    return VEK_SUCCESS;
}

// Answers for the selected queue. Types below 20, whose setter refuses any change, and adapters
// without transmit structures report legacy.
VEK_DESCRIPTOR_TYPE _VekBrelGetTxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (MacType(Handle) < 20 || record->TxControl == nullptr) return VEK_DESC_LEGACY;
    return record->TxControl[record->CurrentTxQueue].DescriptorType;
}

VEK_DESCRIPTOR_TYPE _VekBrelGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (MacType(Handle) < 20 || record->RxControl == nullptr) return VEK_DESC_LEGACY;
    return record->RxControl[record->CurrentRxQueue].DescriptorType;
}

// An unsupported method is refused before anything is stored, so the earlier method stays in
// force. Head write-back is accepted for transmit only, from BREL_MAC_M115 on, and is the one
// method that also touches the hardware when chosen.
VEK_STATUS _VekBrelSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method,
                                                BOOLEAN Transmit) {
    const CHAR *direction = Transmit ? "transmit" : "receive";
    const CHAR *text = nullptr;
    switch (Method) {
    case VEK_RESOURCE_DEFAULT: text = "Setting %s resource calculation method to default\n"; break;
    case VEK_RESOURCE_WRITEBACK: text = "Setting %s resource calculation method to writeback\n"; break;
    case VEK_RESOURCE_HEAD_TAIL_MATH: text = "Setting %s resource calculation method to head/tail math\n"; break;
    case VEK_RESOURCE_HEAD_WRITEBACK:
        if (!Transmit || MacType(Handle) < BREL_MAC_M115) return 1;
        text = "Setting %s resource calculation method to head writeback\n";
        break;
    default: return 1;
    }
    VekMaskedDebugPrint(kDebugMethod, text, direction);
    (Transmit ? Handle->TxResourceMethod : Handle->RxResourceMethod) = Method;
    if (Method == VEK_RESOURCE_HEAD_WRITEBACK) TurnOnHeadWriteBack(Handle);
    return VEK_SUCCESS;
}

// A bit mask: 3 is the common pair, and the added 4 appears under the same condition on which the
// setter accepts head write-back. Keep the two tests in step.
UINT32 _VekBrelGetSupportedResourceMethods(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit) {
    return Transmit && MacType(Handle) >= BREL_MAC_M115 ? 7 : 3;
}

// ---- Queries -------------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return 1;
    *Count = 0;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    // The physical address decides, because release zeroes it but leaves the old count in the
    // structure. Count is set to 0 beforehand, so a caller that ignores the status does not see a
    // stale number.
    if (record->TxControl == nullptr || record->TxControl[record->CurrentTxQueue].TxDescPhysical == 0) {
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = record->TxControl[record->CurrentTxQueue].TxDescCount;
    return VEK_SUCCESS;
}

// Reports descriptors of the selected receive queue, after rounding: a request for 100 reads back
// as 104.
VEK_STATUS _VekBrelGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return 1;
    *Count = 0;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record->RxControl == nullptr || record->RxControl[record->CurrentRxQueue].RxDescPhysical == 0) {
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = record->RxControl[record->CurrentRxQueue].RxDescCount;
    return VEK_SUCCESS;
}

// Copies the structure as it stands at the moment of the call. Control must have room for a whole
// ZUVO_TX_CONTROL_STRUCT. Indexes in the copy go stale as the queue runs, and its pointers still
// refer to the adapter's own ring, so they must not be used after a release.
VEK_STATUS _VekBrelGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (Control == nullptr || record->TxControl == nullptr || QueueNumber >= record->NumberOfTxQueues) return 1;
    std::memcpy(Control, &record->TxControl[QueueNumber], sizeof(ZUVO_TX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

// The same snapshot for receive: Control needs room for a whole ZUVO_RX_CONTROL_STRUCT, and the
// ring and buffers behind the copied pointers remain the adapter's.
VEK_STATUS _VekBrelGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (Control == nullptr || record->RxControl == nullptr || QueueNumber >= record->NumberOfRxQueues) return 1;
    std::memcpy(Control, &record->RxControl[QueueNumber], sizeof(ZUVO_RX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

// The handle is tested here as well as in the call below, because the selected queue number has to
// be read from the record first.
VEK_STATUS _VekBrelGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekBrelGetTxControlStructureForQueue(Handle, Record(Handle)->CurrentTxQueue, Control);
}

VEK_STATUS _VekBrelGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekBrelGetRxControlStructureForQueue(Handle, Record(Handle)->CurrentRxQueue, Control);
}

// Gives the live structure, not a copy, so writes through it change the queue. With no transmit
// structures the call still succeeds and hands back null, so callers must test the pointer as well
// as the status. Selecting another queue does not move a pointer already given out.
VEK_STATUS _VekBrelGetTxControlPointer(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT **Control) {
    if (Control == nullptr) return 1;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    *Control = record->TxControl == nullptr ? nullptr : &record->TxControl[record->CurrentTxQueue];
    return VEK_SUCCESS;
}

void *_VekBrelGetCurrentRxHwBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    // All ones stands for the selected queue. It has to be replaced before the range test, which
    // would otherwise refuse it.
    if (Queue == 0xFFFFFFFF) Queue = record->CurrentRxQueue;
    if (record->RxControl == nullptr || Queue >= record->NumberOfRxQueues) return nullptr;
    const ZUVO_RX_CONTROL_STRUCT &rx = record->RxControl[Queue];
    // Guards the index below: after a release the buffer array is null and the count is 0, so a
    // stale position gives null and not a freed buffer.
    if (rx.RxBuffersVirtual == nullptr || rx.RxDescTailIndex >= rx.RxNumBuffers) return nullptr;
    return rx.RxBuffersVirtual[rx.RxDescTailIndex];
}

// Goes from the next free descriptor through BufferIndex to the pool buffer. It returns null when
// that descriptor has no buffer attached, as is the case for the whole ring just after set-up. All
// ones is not taken as the selected queue here; it fails the range test.
void *_VekBrelGetCurrentTxHwBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (record->TxControl == nullptr || Queue >= record->NumberOfTxQueues) return nullptr;
    const ZUVO_TX_CONTROL_STRUCT &tx = record->TxControl[Queue];
    if (tx.BufferIndex == nullptr || tx.TxNextAvailDesc >= tx.TxDescCount) return nullptr;
    const UINT32 index = tx.BufferIndex[tx.TxNextAvailDesc];
    if (index == kNoBuffer) return nullptr;
    VEK_TX_BUFFER *buffer = VekGetTxBuffer(Handle, index);
    return buffer == nullptr ? nullptr : buffer->VirtualAddress;
}

// ---- The enabling halves of the unit switches ------------------------------------------------------------------------------------

VEK_STATUS _VekBrelEnableTransmitUnit(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    const UINT32 queue = record->CurrentTxQueue;
    // Selecting a queue of a multi-queue adapter builds its ring when it has none. That happens before the unit goes
    // on: on the kinds whose queue 0 runs whenever the unit is on, a ring programmed afterwards would be written
    // under a running queue.
    if (record->TxControl != nullptr && queue < record->NumberOfTxQueues && record->NumberOfTxQueues >= 2 &&
        record->TxControl[queue].TxDescVirtual == nullptr) {
        (void)VekSetCurrentTxQueue(Handle, queue);
    }
    // Bit 1 turns the whole transmit unit on. The queue is selected again afterwards, since
    // selection is what sets the queue's own enable bit.
    SetReg(Handle, kTctl, Reg(Handle, kTctl) | 0x2);
    (void)VekSetCurrentTxQueue(Handle, queue);
    return VEK_SUCCESS;
}

// Turns the receiver on after the rings are in place. It builds no ring, and its tail writes
// concern queue 0 alone.
VEK_STATUS _VekBrelEnableReceiveUnit(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_MAC_TYPE type = MacType(Handle);
    UINT32 rctl = Reg(Handle, kRctl) | 0x801E;
    if (type >= BREL_MAC_M116 && (Reg(Handle, kMrqc) & 0x3) == 0x3) {
        VekMaskedDebugPrint(kDebugInit,
                            "VMDq is set. Disabling promiscuious modes unicast, multicast, and broadcast in RCTL "
                            "register\n");
        // Takes back three of the bits just added and leaves 0x6 of the 0x801E. Since it works on
        // the combined value, it also clears any of the three that were set before the call.
        rctl &= ~0x8018u;
    }
    SetReg(Handle, kRctl, rctl);
    VEK_ZUVO_INTERFACE *record = Record(Handle);
    if (type == BREL_MAC_M120 && record->Shared.mac.is_fpga && record->RxControl != nullptr) {
        VekDelayMilliseconds(500);
        // On this hardware the tail is written afresh after the wait, with the same count less one
        // that ring set-up uses, so the device sees the descriptors as available.
        SetReg(Handle, kRxBlock.Base(0) + kTail, record->RxControl[0].RxDescCount - 1);
    }
    constexpr VEK_REGISTER kRah0 = 0x05404;
    SetReg(Handle, kRah0, Reg(Handle, kRah0) | 0x80000000);
    if (type >= BREL_MAC_M115) {
        const VEK_REGISTER tail = kRxBlock.Base(0) + kTail;
        // Writes the tail back unchanged. A tail write is what tells the device that descriptors
        // are available, so repeating it now announces the ring to a receiver that was off when
        // set-up wrote the tail.
        SetReg(Handle, tail, Reg(Handle, tail));
    }
    if (Handle->VendorInfo.Device == BREL_DEV_ID_FPGA) SetReg(Handle, 0x2814, Reg(Handle, 0x2814) & ~0x1000u);
    return VEK_SUCCESS;
}
