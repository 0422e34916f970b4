// The switch-host-interface family's rings and queues: allocation and set-up of the rings, queue selection and
// enable, transmit in pull and push mode, receive, the counting methods and freeing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vadre_api.h"
#include "vadre_rings.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// An amount the caller leaves open becomes 32 transmit or 128 receive descriptors per ring. The
// 4096-byte alignment serves the descriptor rings, the receive buffers and the transmit buffer
// pool alike.
constexpr UINT32 kDefaultTxDescriptors = 32, kDefaultRxDescriptors = 128, kRingAlignment = 4096;
// All ones is a second way, beside 0, for a caller to ask for the default amount; RoundedAmount
// and _VekVadreAllocateTransmitResources both test for it before they do any arithmetic on the
// amount.
constexpr UINT32 kDefaultAmount = 0xFFFFFFFF;
// 21 polls of 5 ms make 105 ms, the longest _VekVadreDisableQueue spends on one queue, and so
// kModeChangeStopUs below comes to 105000.
constexpr UINT32 kDisablePolls = 21, kDisablePollMs = 5;
// How long a transmit mode change waits for its queue to stop, in microseconds: the queue disable's whole time.
constexpr UINT32 kModeChangeStopUs = kDisablePolls * kDisablePollMs * 1000;

// The status of the read is dropped: value starts at 0, so a failed read that stores nothing looks
// like a register holding 0. A caller that must tell the two apart uses VekReadMacRegister32
// itself, as _VekVadreGetQueueTxMode does.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Register, &value);
    return value;
}
// This goes through the general register entry point rather than _VekVadreWriteMacRegister32. Most
// set-up code ignores the status it returns; the transmit and descriptor return paths pass it on.
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value) {
    return VekWriteMacRegister32(Handle, Register, Value);
}
// Each queue has its own copy of the per-queue registers, VADRE_QUEUE_STRIDE register indexes
// apart, so queue 0 uses Base itself. The queue number is not checked here; callers bound it
// first, mostly by way of Tx or Rx.
VEK_REGISTER Q(VEK_REGISTER Base, UINT32 Queue) { return Base + VADRE_QUEUE_STRIDE * Queue; }

VEK_VADRE_INTERFACE *Vadre(VEK_ADAPTER_HANDLE Handle) { return _VekVadreInterface(Handle); }

// This is the gate to a queue's transmit state: null means no interface, no control array or a
// queue number past NumberOfTxQueues. A non-null result only says that the control entry exists;
// whether the ring has been allocated is a separate test of TxDescVirtual, which callers make
// before they touch descriptors.
VADRE_TX_CONTROL_STRUCT *Tx(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (vadre == nullptr || vadre->TxControl == nullptr || Queue >= vadre->NumberOfTxQueues) return nullptr;
    return &vadre->TxControl[Queue];
}
// The receive twin of Tx, with the same three reasons for null. The ring and its packet buffers
// may still be missing, so users of the result also test RxDescVirtual and, where they need it,
// RxBuffersVirtual.
VADRE_RX_CONTROL_STRUCT *Rx(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (vadre == nullptr || vadre->RxControl == nullptr || Queue >= vadre->NumberOfRxQueues) return nullptr;
    return &vadre->RxControl[Queue];
}

// The size of every packet buffer: the largest packet, or less where the system cannot give that
// much contiguous memory. Receive passes the same value to the copy routine as the buffer's size,
// so allocation and receive must keep using this one function.
UINT32 BufferSize() { return std::min(VekGetMaximumContiguousAllocationSize(), VADRE_MAX_PACKET); }

// A requested amount raised to the next multiple of 8 in 32 bits (amounts near the top wrap to 0).
UINT32 RoundedAmount(UINT32 Amount, UINT32 Default) {
    // The default is put in before rounding, because all ones plus 7 would wrap. A request for 33
    // gives 40, and 40 stays 40; 0xFFFFFFFA wraps to 0, which RingBytes turns into 0 bytes and the
    // allocators refuse.
    if (Amount == 0 || Amount == kDefaultAmount) Amount = Default;
    return (Amount + 7) & ~7u;
}

// A ring's bytes, or 0 when they do not fit 32 bits.
UINT32 RingBytes(UINT32 Count, UINT32 DescriptorBytes) {
    // The product is formed in 64 bits so that an overflow is seen instead of wrapping into a
    // small ring with a large count. With 16-byte descriptors, a count of 0x10000000 makes
    // 0x100000000 bytes and gives 0.
    const UINT64 bytes = UINT64{Count} * DescriptorBytes;
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<UINT32>(bytes);
}

// Whatever is not pull mode prints as push, the same split that PushMode makes.
const CHAR *ModeName(VEK_TX_MODE Mode) { return Mode != VEK_TX_MODE_PULL ? "Push" : "Pull"; }

// In push mode descriptors reach the hardware through the push window and the tail register is never written, so
// only the descriptors' own write-back tells which are free.
bool PushMode(VEK_ADAPTER_HANDLE Handle) { return Handle->TxMode != VEK_TX_MODE_PULL; }

// Set-up zeroes the whole transmit ring, so a descriptor of nothing but zero bytes is one that has
// not been queued since. The counting walks use this to take such a slot as free even though the
// hardware never marked it done.
bool AllZero(const vadre_tx_desc &Descriptor) {
    const auto *bytes = reinterpret_cast<const UINT8 *>(&Descriptor);
    return std::all_of(bytes, bytes + sizeof Descriptor, [](UINT8 b) { return b == 0; });
}

// Gives one reference on the slot's pool buffer back and marks the slot empty. The
// VEK_NO_TX_BUFFER test makes a second call for the same slot harmless, which matters because
// confirming, counting, loading, set-up and freeing can all reach the same slot.
void ReleaseBuffer(VEK_ADAPTER_HANDLE Handle, VADRE_TX_CONTROL_STRUCT *Tx, UINT32 Index, UINT32 Queue) {
    if (Tx->BufferIndex[Index] == VEK_NO_TX_BUFFER) return;
    _VekReleaseTransmitBufferAt(Handle, &Tx->BufferIndex[Index], Queue);
    Tx->BufferIndex[Index] = VEK_NO_TX_BUFFER;
}

// Null is skipped here, so the freeing methods can run on a queue that was allocated only in part,
// or not at all.
void FreeDma(VEK_ADAPTER_HANDLE Handle, void *Virtual) {
    if (Virtual != nullptr) _VekFreeDeviceDmaMemory(Handle, Virtual, __FILE__, __LINE__);
}

}  // namespace

// ---- Control arrays ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreAllocateControlArrays(VEK_ADAPTER_HANDLE Handle) {
    // The interface must exist and its queue counts must be set before this call: the counts size
    // the arrays, and Tx and Rx later use the same counts as their bounds. Raising a count
    // afterwards without allocating again would let queue numbers run past the end of an array.
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    const UINT32 tx_bytes = vadre->NumberOfTxQueues * sizeof(VADRE_TX_CONTROL_STRUCT);
    const UINT32 rx_bytes = vadre->NumberOfRxQueues * sizeof(VADRE_RX_CONTROL_STRUCT);
    vadre->TxControl = static_cast<VADRE_TX_CONTROL_STRUCT *>(_VekAllocateMemory(tx_bytes, __FILE__, __LINE__));
    vadre->RxControl = static_cast<VADRE_RX_CONTROL_STRUCT *>(_VekAllocateMemory(rx_bytes, __FILE__, __LINE__));
    // Either array may have been obtained when the other failed. Freeing both leaves both pointers
    // null, so Tx and Rx answer null afterwards.
    if (vadre->TxControl == nullptr || vadre->RxControl == nullptr) {
        _VekVadreFreeControlArrays(Handle);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Zeroed entries carry the rule the rest of the code relies on: a null TxDescVirtual,
    // RxDescVirtual or buffer pointer means not allocated yet. Without this the allocators would
    // take leftover bytes for existing rings and skip their work.
    std::memset(static_cast<void *>(vadre->TxControl), 0, tx_bytes);
    std::memset(static_cast<void *>(vadre->RxControl), 0, rx_bytes);
    return VEK_SUCCESS;
}

// Frees only the arrays, not the rings and buffers their entries point to. Those have to go first,
// through the transmit and receive freeing methods, since their addresses are lost with the
// arrays.
void _VekVadreFreeControlArrays(VEK_ADAPTER_HANDLE Handle) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (vadre == nullptr) return;
    // The pointers are set to null further down, so a second call finds nothing to free.
    if (vadre->TxControl != nullptr) _VekFreeMemory(vadre->TxControl, __FILE__, __LINE__);
    if (vadre->RxControl != nullptr) _VekFreeMemory(vadre->RxControl, __FILE__, __LINE__);
    vadre->TxControl = nullptr;
    vadre->RxControl = nullptr;
}

// ---- Allocation -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    const bool by_default = AllocationAmount == 0 || AllocationAmount == kDefaultAmount;
    // By default the pool gets at least 32 buffers, or one per queue when there are more queues
    // than that: 128 queues give 128 buffers, 8 queues give 32. An explicit amount is used both
    // for the pool and for each queue's ring.
    const UINT32 buffers = by_default ? std::max(vadre->NumberOfTxQueues, kDefaultTxDescriptors) : AllocationAmount;
    const UINT32 per_queue = by_default ? kDefaultTxDescriptors : AllocationAmount;
    VEK_STATUS status = VEK_SUCCESS;
    // The pool belongs to the adapter and is shared by its queues, so it is built only while it is
    // empty. A pool that came out smaller than asked is good enough to go on with; that status is
    // kept and returned at the end so the caller learns of it.
    if (Handle->TxControl.Count == 0) {
        status = _VekAllocateTransmitBuffers(Handle, buffers, BufferSize(), kRingAlignment);
        if (status != VEK_SUCCESS && status != VEK_RESOURCE_ALLOCATION_INCOMPLETE) return status;
    }
    if (vadre->TxControl == nullptr) return status;
    for (UINT32 q = 0; q < vadre->NumberOfTxQueues; ++q) {
        // Queues that already have a ring return success at once, so a repeated call fills in only
        // what is missing. On failure the rings made for earlier queues stay allocated.
        const VEK_STATUS queue = _VekVadreAllocateTransmitResourcesPerQueue(Handle, per_queue, CustomData, q);
        if (queue != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800, "%s: ERROR: Cannot allocate resources for all queues (%d), stopped at Q %d\n",
                                __func__, vadre->NumberOfTxQueues, q);
            return queue;
        }
    }
    return status;
}

VEK_STATUS _VekVadreAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *,
                                                      UINT32 Queue) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // An existing ring is kept as it is, even if the amount now asked for differs. To change its
    // size, the queue's resources have to be freed first.
    if (tx->TxDescVirtual != nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x800, "_VekVadreAllocateTransmitResourcesPerQueue: AllocationAmount is %d\n", AllocationAmount);
    // The count is stored before the memory is obtained, since the ring, its stored copy, the
    // index array and the later walks all have to agree on it.
    tx->TxDescCount = RoundedAmount(AllocationAmount, kDefaultTxDescriptors);
    const UINT32 bytes = RingBytes(tx->TxDescCount, sizeof(vadre_tx_desc));
    if (bytes == 0) {
        VekMaskedDebugPrint(0x800, "TX descriptor count is zero - skipping allocation.\n");
        _VekVadreFreeTransmitResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Three parallel arrays with one entry per descriptor: the ring the hardware reads, an
    // ordinary memory block of the same size, and the pool buffer attached to each slot. Only the
    // ring needs a physical address.
    tx->TxDescVirtual = static_cast<vadre_tx_desc *>(
        _VekAllocateDeviceDmaMemory(Handle, bytes, kRingAlignment, &tx->TxDescPhysical, __FILE__, __LINE__));
    tx->TxDescStored = static_cast<vadre_tx_desc *>(_VekAllocateMemory(bytes, __FILE__, __LINE__));
    tx->BufferIndex = static_cast<UINT32 *>(_VekAllocateMemory(tx->TxDescCount * 4, __FILE__, __LINE__));
    if (tx->TxDescVirtual == nullptr || tx->TxDescStored == nullptr || tx->BufferIndex == nullptr) {
        _VekVadreFreeTransmitResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Index 0 is a valid pool buffer, so empty slots need their own marker. ReleaseBuffer would
    // otherwise give back buffers this queue never took.
    std::fill(tx->BufferIndex, tx->BufferIndex + tx->TxDescCount, VEK_NO_TX_BUFFER);
    VekMaskedDebugPrint(0x800, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                        static_cast<UINT32>(tx->TxDescPhysical >> 32), static_cast<UINT32>(tx->TxDescPhysical));
    // One 4-byte word of DMA memory from which the head write-back method reads the head position.
    // Those who read it test the pointer first, so the ring does not depend on it.
    if (tx->TxHeadVirtual == nullptr) {
        tx->TxHeadVirtual = static_cast<UINT32 *>(
            _VekAllocateDeviceDmaMemory(Handle, 4, 4, &tx->TxHeadPhysical, __FILE__, __LINE__));
        VekMaskedDebugPrint(0x800, "TX head writeback at physical addr: 0x%08X'%08X\n",
                            static_cast<UINT32>(tx->TxHeadPhysical >> 32), static_cast<UINT32>(tx->TxHeadPhysical));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    // Only queue 0 gets its ring and buffers here. Other queues get theirs when
    // _VekVadreSetCurrentRxQueue first selects them, which saves a full set of packet buffers for
    // each queue that is never used. Without a control array there is nothing to do, and that
    // counts as success.
    if (Vadre(Handle)->RxControl == nullptr) return VEK_SUCCESS;
    return _VekVadreAllocateReceiveResourcesPerQueue(Handle, AllocationAmount, CustomData, 0);
}

VEK_STATUS _VekVadreAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *,
                                                     UINT32 Queue) {
    VekMaskedDebugPrint(0x800, "Entering %s (Queue=%4d)\n", __func__, Queue);
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The ring and the packet buffers are checked separately, so a call that finds the ring but no
    // buffers goes on to allocate just the buffers.
    if (rx->RxDescVirtual == nullptr) {
        rx->RxDescCount = RoundedAmount(AllocationAmount, kDefaultRxDescriptors);
        const UINT32 bytes = RingBytes(rx->RxDescCount, sizeof(vadre_rx_desc));
        if (bytes == 0) {
            VekMaskedDebugPrint(0x800, "RX descriptor count is zero - skipping allocation.\n");
            _VekVadreFreeReceiveResourcesPerQueue(Handle, Queue);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekMaskedDebugPrint(0x800, "Allocating RX descriptors ring\n");
        rx->RxDescVirtual = static_cast<vadre_rx_desc *>(
            _VekAllocateDeviceDmaMemory(Handle, bytes, kRingAlignment, &rx->RxDescPhysical, __FILE__, __LINE__));
        rx->RxDescStored = static_cast<vadre_rx_desc *>(_VekAllocateMemory(bytes, __FILE__, __LINE__));
        if (rx->RxDescVirtual == nullptr || rx->RxDescStored == nullptr) {
            _VekVadreFreeReceiveResourcesPerQueue(Handle, Queue);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekMaskedDebugPrint(0x800, "RX descriptor ring at physical addr: 0x%08X'%08X (virtual: 0x%08X)\n",
                            static_cast<UINT32>(rx->RxDescPhysical >> 32), static_cast<UINT32>(rx->RxDescPhysical),
                            static_cast<UINT32>(reinterpret_cast<UINT64>(rx->RxDescVirtual)));
    }
    if (rx->RxBuffersVirtual != nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x800, "Allocating RX Buffers\n");
    // Every descriptor owns one buffer for as long as the ring lives. The number is kept apart
    // from RxDescCount so that freeing walks exactly the entries these two arrays have.
    rx->RxNumBuffers = rx->RxDescCount;
    rx->RxBuffersPhysical = static_cast<VEK_PHYSICAL_ADDRESS *>(
        _VekAllocateMemory(rx->RxNumBuffers * sizeof(VEK_PHYSICAL_ADDRESS), __FILE__, __LINE__));
    rx->RxBuffersVirtual =
        static_cast<void **>(_VekAllocateMemory(rx->RxNumBuffers * sizeof(void *), __FILE__, __LINE__));
    if (rx->RxBuffersPhysical == nullptr || rx->RxBuffersVirtual == nullptr) {
        _VekVadreFreeReceiveResourcesPerQueue(Handle, Queue);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Null marks a buffer not obtained yet. If the loop below fails at buffer 40 of 128, the
    // freeing method walks all 128 entries and passes over the 88 null ones.
    std::fill(rx->RxBuffersVirtual, rx->RxBuffersVirtual + rx->RxNumBuffers, nullptr);
    std::fill(rx->RxBuffersPhysical, rx->RxBuffersPhysical + rx->RxNumBuffers, 0);
    const UINT32 size = BufferSize();
    for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) {
        rx->RxBuffersVirtual[i] =
            _VekAllocateDeviceDmaMemory(Handle, size, kRingAlignment, &rx->RxBuffersPhysical[i], __FILE__, __LINE__);
        if (rx->RxBuffersVirtual[i] == nullptr) {
            VekMaskedDebugPrint(0x800, "VekVadreAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            _VekVadreFreeReceiveResourcesPerQueue(Handle, Queue);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        // Clears the fresh buffer, so a packet copied out later cannot carry bytes that were in
        // this memory before.
        VekKMemset(rx->RxBuffersVirtual[i], 0, size);
    }
    return VEK_SUCCESS;
}

// ---- Set-up -----------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreSetupTxRxResources(VEK_ADAPTER_HANDLE Handle) {
    // Receive is set up before transmit. Queues without a ring are passed over by the per-queue
    // methods, whose statuses are not collected, so this method reports success even when some
    // queues were skipped.
    _VekVadreSetupReceiveStructures(Handle);
    VekMaskedDebugPrint(0x800, "Setting DGLORTMAP registers\n");
    // Eight registers, 0x30 to 0x37 with both ends included, get the same value.
    for (VEK_REGISTER r = 0x30; r <= 0x37; ++r) Write(Handle, r, 0xFFFF0000);
    VekMaskedDebugPrint(0x800, "_VekVadreSetupTxRxResources: Set TX mode on all queues to %s\n",
                        ModeName(VekGetTxMode(Handle)));
    _VekVadreSetupTransmitStructures(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x800, "%s: initializing receive structures for all RX queues\n", __func__);
    // The per-queue method answers VEK_RESOURCE_IS_UNAVAILABLE for a queue whose ring is not
    // allocated. That is normal here, since as a rule only queue 0 has one at this point.
    for (UINT32 q = 0; q < Vadre(Handle)->NumberOfRxQueues; ++q) _VekVadreSetupReceiveStructuresPerQueue(Handle, q);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x800, "%s: initializing transmit structures for all TX queues\n", __func__);
    for (UINT32 q = 0; q < Vadre(Handle)->NumberOfTxQueues; ++q) _VekVadreSetupTransmitStructuresPerQueue(Handle, q);
    return VEK_SUCCESS;
}

// Brings a queue's ring to its starting state and starts it: descriptors first, then the base and
// length registers, then head and tail, and the control register last, so that the hardware does
// not run on a ring that is only half described. Whatever the ring held before is dropped, so this
// must not be called while packets are still wanted from it.
VEK_STATUS _VekVadreSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    if (rx == nullptr || rx->RxDescVirtual == nullptr || rx->RxBuffersVirtual == nullptr)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    rx->RxDescDoneCount = 0;
    rx->DescriptorType = VADRE_DESC_ADVANCED;
    // Read, change and write back: this register is shared by all queues and by both directions.
    // Bit 0x10 is the one _VekVadreSetReceiveUnit turns on and off, while transmit uses bit 0x1,
    // so the other bits must survive.
    Write(Handle, VADRE_DMA_CONTROL, Read(Handle, VADRE_DMA_CONTROL) | 0x110);
    for (UINT32 i = 0; i < rx->RxDescCount; ++i) {
        vadre_rx_desc desc{};
        // Header and packet address name the same buffer, so a received packet lies in one piece
        // whichever of the two the hardware uses.
        desc.q.pkt_addr = desc.q.hdr_addr = rx->RxBuffersPhysical[i];
        VekUtoKMemcpy(&rx->RxDescVirtual[i], &desc, sizeof desc);
        rx->RxDescStored[i] = vadre_rx_desc{};
    }
    Write(Handle, Q(VADRE_RX_BASE_LOW, Queue), static_cast<UINT32>(rx->RxDescPhysical));
    Write(Handle, Q(VADRE_RX_BASE_HIGH, Queue), static_cast<UINT32>(rx->RxDescPhysical >> 32));
    Write(Handle, Q(VADRE_RX_LENGTH, Queue), rx->RxDescCount * sizeof(vadre_rx_desc));
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // The low bits hold the buffer size in units of 256 bytes. A contiguous limit of 4096, if
    // below VADRE_MAX_PACKET, gives 4096 >> 8 = 0x10 and so 0x8110. The value should match what
    // BufferSize gave the allocation, or the hardware could write past a buffer.
    const UINT32 srrctl = largest >= VADRE_MAX_PACKET ? 0x813C : (0x8100 | (largest >> 8));
    VekMaskedDebugPrint(0x800, "Setting PCIE_SRRCTL to 0x%08x (sizeof(VEK_DESCRIPTOR)=%d)\n", srrctl, 32);
    Write(Handle, Q(VADRE_RX_SRRCTL, Queue), srrctl);
    Write(Handle, Q(0x4007, Queue), 0x301);
    // The register numbers are kept in the control structure, so later code can reach head and
    // tail without working them out from the queue number. They are valid only once this set-up
    // has run.
    rx->HeadOffset = Q(VADRE_RX_HEAD, Queue);
    rx->TailOffset = Q(VADRE_RX_TAIL, Queue);
    Write(Handle, rx->HeadOffset, 0);
    // The hardware may fill descriptors from the head up to, but not including, the tail. With 128
    // descriptors and a tail of 127 it owns 0 to 126; one slot stays back, because equal head and
    // tail would mean that it owns none.
    Write(Handle, rx->TailOffset, rx->RxDescCount - 1);
    // Despite its name this is the next descriptor software looks at, one past the tail register:
    // tail 127 goes with index 0. _VekVadreGiveRxDescToHardware keeps the two in that step.
    rx->RxDescTailIndex = 0;
    Write(Handle, Q(0x4003, Queue), 0);
    Write(Handle, Q(VADRE_RX_CONTROL, Queue), Read(Handle, Q(VADRE_RX_CONTROL, Queue)) | 0xFD);
    // The tail is written again now that the control register has been set, so the running queue
    // is told of its descriptors.
    Write(Handle, rx->TailOffset, rx->RxDescCount - 1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreSetupTransmitStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The ring starts empty: the pool buffers still attached to its descriptors (sent, never confirmed or counted)
    // go back to the pool, or every stop and start would keep them from it for good.
    for (UINT32 i = 0; i < tx->TxDescCount; ++i) ReleaseBuffer(Handle, tx, i, Queue);
    // Zeroed descriptors are what the counting walks take as unused slots; stale ones without the
    // done bit would look as if they were still in flight and stop the count.
    VekKMemset(tx->TxDescVirtual, 0, tx->TxDescCount * sizeof(vadre_tx_desc));
    tx->TxNextAvailDesc = 0;
    // Next, oldest and available must describe the same empty ring as the head and tail registers
    // below, which both become 0. The sending code takes its slot from TxNextAvailDesc, not from
    // the tail register.
    tx->TxNumDescAvail = tx->TxDescCount;
    tx->TxOldestUsedDesc = 0;
    Write(Handle, Q(VADRE_TX_BASE_LOW, Queue), static_cast<UINT32>(tx->TxDescPhysical));
    Write(Handle, Q(VADRE_TX_BASE_HIGH, Queue), static_cast<UINT32>(tx->TxDescPhysical >> 32));
    Write(Handle, Q(VADRE_TX_LENGTH, Queue), tx->TxDescCount * sizeof(vadre_tx_desc));
    tx->HeadOffset = Q(VADRE_TX_HEAD, Queue);
    tx->TailOffset = Q(VADRE_TX_TAIL, Queue);
    Write(Handle, tx->HeadOffset, 0);
    Write(Handle, tx->TailOffset, 0);
    Write(Handle, Q(0x8003, Queue), 0);
    Write(Handle, Q(0x800E, Queue), 1);
    Write(Handle, Q(0x8007, Queue), 0);
    // The multiplication binds before the OR, so queue 3 writes 0x50018.
    Write(Handle, Q(0x800C, Queue), Queue * 8 | 0x50000);
    // The mode must be set before the queue is enabled: when it differs from the current one, the
    // change overwrites the whole control register and so clears the enable bit. Swapping these
    // two steps would leave such a queue stopped.
    _VekVadreSetQueueTxMode(Handle, Queue, Handle->TxMode);
    // The OR keeps the push bit that the line above may just have set.
    Write(Handle, Q(VADRE_TX_CONTROL, Queue), Read(Handle, Q(VADRE_TX_CONTROL, Queue)) | VADRE_TX_ENABLE);
    return VEK_SUCCESS;
}

// ---- Queue selection and enable ------------------------------------------------------------------------------------

VEK_STATUS _VekVadreSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, QueueNumber);
    if (rx == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    Vadre(Handle)->CurrentRxQueue = QueueNumber;
    VEK_STATUS status = VEK_SUCCESS;
    if (rx->RxDescVirtual == nullptr) {
        // An amount of 0 asks for the default of 128 descriptors. The fresh ring is set up at
        // once, since its registers still know nothing of it. A queue that already has a ring
        // keeps its contents and position.
        status = _VekVadreAllocateReceiveResourcesPerQueue(Handle, 0, nullptr, QueueNumber);
        if (status == VEK_SUCCESS) _VekVadreSetupReceiveStructuresPerQueue(Handle, QueueNumber);
    }
    if (!_VekVadreIsQueueEnabled(Handle, QueueNumber, FALSE)) {
        Write(Handle, Q(VADRE_RX_CONTROL, QueueNumber), Read(Handle, Q(VADRE_RX_CONTROL, QueueNumber)) | VADRE_RX_ENABLE);
    }
    return status;
}

VEK_STATUS _VekVadreSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    VekMaskedDebugPrint(0x800, "Entering %s\n", __func__);
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, QueueNumber);
    if (tx == nullptr) return VEK_INVALID_PARAMETER;
    // The choice is recorded before the ring is allocated, so it stays in force even when the
    // allocation fails and its status is returned.
    Vadre(Handle)->CurrentTxQueue = QueueNumber;
    VEK_STATUS status = VEK_SUCCESS;
    if (tx->TxDescVirtual == nullptr) {
        // All ones stands for the default of 32 descriptors. Set-up also applies the adapter's
        // transmit mode, so a queue first selected after a change of the default starts in the new
        // mode.
        status = _VekVadreAllocateTransmitResourcesPerQueue(Handle, kDefaultAmount, nullptr, QueueNumber);
        if (status == VEK_SUCCESS) _VekVadreSetupTransmitStructuresPerQueue(Handle, QueueNumber);
    }
    // A queue that has a ring but was stopped, for example by a mode change or by
    // _VekVadreSetTransmitUnit, is started again here. This is how callers bring such a queue back
    // without losing its ring.
    if (!_VekVadreIsQueueEnabled(Handle, QueueNumber, TRUE)) {
        Write(Handle, Q(VADRE_TX_CONTROL, QueueNumber), Read(Handle, Q(VADRE_TX_CONTROL, QueueNumber)) | VADRE_TX_ENABLE);
    }
    return status;
}

UINT32 _VekVadreGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return Vadre(Handle)->CurrentTxQueue; }
UINT32 _VekVadreGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return Vadre(Handle)->CurrentRxQueue; }
UINT32 _VekVadreGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Vadre(Handle)->NumberOfTxQueues; }
UINT32 _VekVadreGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return Vadre(Handle)->NumberOfRxQueues; }

// A control register reading all ones belongs to a queue the function does not have (a VF's queues past its own)
// or to a device that is gone: such a queue runs nothing, as the shared code's queue disable counts it, and waiting
// for its enable bit to clear would only spend the disable's whole time on every stop.
BOOLEAN _VekVadreIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit) {
    const UINT32 control = Read(Handle, Q(Transmit ? VADRE_TX_CONTROL : VADRE_RX_CONTROL, QueueNumber));
    if (control == 0xFFFFFFFFu) return FALSE;
    // Enable sits in a different register for each direction, so both the register and the bit
    // follow from Transmit.
    return (control & (Transmit ? VADRE_TX_ENABLE : VADRE_RX_ENABLE)) != 0 ? TRUE : FALSE;
}

// Clears the queue's enable bit and waits until the hardware shows it clear, because until then it
// may still reach the ring and buffers. The ring and its memory stay as they are. Success
// therefore tells the caller that the memory may be changed or freed.
VEK_STATUS _VekVadreDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const bool transmit = Type == VADRE_QUEUE_TX;
    VekMaskedDebugPrint(0x800, "Entering %s. Disabling %5d %s queue.\n", __func__, Queue,
                        transmit ? "Transmit" : "Receive ");
    const UINT32 count = transmit ? Vadre(Handle)->NumberOfTxQueues : Vadre(Handle)->NumberOfRxQueues;
    if (Queue >= count) return VEK_INVALID_PARAMETER;
    // A queue that is not running returns success without any wait. This keeps a stop over many
    // unused queues quick, as each could otherwise cost up to 105 ms.
    if (!_VekVadreIsQueueEnabled(Handle, Queue, transmit ? TRUE : FALSE)) return VEK_SUCCESS;
    if (transmit) {
        const UINT32 head = Read(Handle, Q(VADRE_TX_HEAD, Queue)), tail = Read(Handle, Q(VADRE_TX_TAIL, Queue));
        // Unequal head and tail mean that descriptors are queued but not yet fetched. This is only
        // reported; the queue is stopped regardless.
        if (head != tail) VekMaskedDebugPrint(0x800, "_VekVadreDisableQueue: Warning: TDH = %d, TDT = %d.\n", head, tail);
    }
    const VEK_REGISTER control = Q(transmit ? VADRE_TX_CONTROL : VADRE_RX_CONTROL, Queue);
    const UINT32 bit = transmit ? VADRE_TX_ENABLE : VADRE_RX_ENABLE;
    Write(Handle, control, Read(Handle, control) & ~bit);
    for (UINT32 poll = 0; poll < kDisablePolls; ++poll) {
        // The bit is read before the first delay, so a queue that stops at once costs no waiting.
        // Only a queue that never stops spends all 21 delays.
        if ((Read(Handle, control) & bit) == 0) return VEK_SUCCESS;
        VekDelayMilliseconds(kDisablePollMs);
    }
    VekMaskedDebugPrint(0x800, "%s: Error could not disable the %s queue no %d\n", __func__, transmit ? "Tx" : "Rx",
                        Queue);
    return VEK_FAILED_TO_DISABLE_QUEUE;
}

VEK_STATUS _VekVadreDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekVadreDisableQueue(Handle, Queue, VADRE_QUEUE_RX);
}

VEK_STATUS _VekVadreSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    // Turning on selects the current queue first, which allocates and starts it if needed, and
    // only then sets the shared receive bit. Turning off goes the other way: the queues stop
    // first, then the bit is cleared. Results of the single steps are not passed on; the method
    // reports success.
    if (Enable) {
        VekSetCurrentRxQueue(Handle, vadre->CurrentRxQueue);
        Write(Handle, VADRE_DMA_CONTROL, Read(Handle, VADRE_DMA_CONTROL) | 0x10);
        const VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, vadre->CurrentRxQueue);
        // Repeats the tail write now that the receive bit is on. A count of 0 means that the queue
        // never got a ring, and 0 - 1 would write all ones.
        if (rx != nullptr && rx->RxDescCount != 0) Write(Handle, rx->TailOffset, rx->RxDescCount - 1);
        return VEK_SUCCESS;
    }
    for (UINT32 q = 0; q < vadre->NumberOfRxQueues; ++q) _VekVadreDisableQueue(Handle, q, VADRE_QUEUE_RX);
    Write(Handle, VADRE_DMA_CONTROL, Read(Handle, VADRE_DMA_CONTROL) & ~0x10u);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(0x800, "Entering %s (to %s)\n", __func__, Enable == 1 ? "Enable" : "DISABLE");
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (!Enable) {
        // Every queue is stopped, not just the current one, and this happens before the shared
        // transmit bit goes off. Turning the unit on again restarts only the current queue; the
        // others start when they are selected.
        for (UINT32 q = 0; q < vadre->NumberOfTxQueues; ++q) _VekVadreDisableQueue(Handle, q, VADRE_QUEUE_TX);
        Write(Handle, VADRE_DMA_CONTROL, Read(Handle, VADRE_DMA_CONTROL) & ~0x1u);
        return VEK_SUCCESS;
    }
    VekSetCurrentTxQueue(Handle, vadre->CurrentTxQueue);
    Write(Handle, VADRE_DMA_CONTROL, Read(Handle, VADRE_DMA_CONTROL) | 0x1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    // The out value has been set to 0 already, so a caller that ignores the status still reads a
    // defined count. The number reported is the one after rounding: a request for 33 reports 40.
    const VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Vadre(Handle)->CurrentTxQueue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    *Count = tx->TxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    const VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Vadre(Handle)->CurrentRxQueue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    *Count = rx->RxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Out) {
    const VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, QueueNumber);
    if (tx == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    // A plain copy of the bytes: Out must have room for the whole structure, and the pointers in
    // it still refer to the live ring and arrays. The copy owns nothing, and its pointers are dead
    // once the queue is freed.
    std::memcpy(Out, tx, sizeof *tx);
    return VEK_SUCCESS;
}
VEK_STATUS _VekVadreGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Out) {
    const VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, QueueNumber);
    if (rx == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    // As for transmit, the copy is a snapshot that shares the ring and buffers with the adapter;
    // indexes in it go stale with the next packet received.
    std::memcpy(Out, rx, sizeof *rx);
    return VEK_SUCCESS;
}
VEK_STATUS _VekVadreGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out) {
    return _VekVadreGetTxControlStructureForQueue(Handle, Vadre(Handle)->CurrentTxQueue, Out);
}
VEK_STATUS _VekVadreGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out) {
    return _VekVadreGetRxControlStructureForQueue(Handle, Vadre(Handle)->CurrentRxQueue, Out);
}

// ---- Transmit modes ---------------------------------------------------------------------------------------------------

VEK_TX_MODE _VekVadreGetTxMode(VEK_ADAPTER_HANDLE Handle) { return Handle->TxMode; }

VEK_STATUS _VekVadreSetTxMode(VEK_ADAPTER_HANDLE Handle, VEK_TX_MODE Mode) {
    // This sets only the adapter's default. Queues already set up keep their hardware mode until
    // set-up runs again or _VekVadreSetQueueTxMode is called, yet the sending and counting code
    // looks at this field. Both therefore need changing together for a running queue.
    Handle->TxMode = Mode;
    VekMaskedDebugPrint(0x800, "Set the default TX mode to %s\n", ModeName(Mode));
    return VEK_SUCCESS;
}

// The mode is read from the hardware, not from Handle->TxMode, so it shows what the queue really
// does. A register that cannot be read gives VEK_TX_MODE_UNSUPPORTED.
VEK_TX_MODE _VekVadreGetQueueTxMode(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    UINT32 control = 0;
    if (VekReadMacRegister32(Handle, Q(VADRE_TX_CONTROL, Queue), &control) != VEK_SUCCESS)
        return VEK_TX_MODE_UNSUPPORTED;
    return (control & VADRE_TX_PUSH) != 0 ? VEK_TX_MODE_PUSH : VEK_TX_MODE_PULL;
}

VEK_STATUS _VekVadreSetQueueTxMode(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_TX_MODE Mode) {
    const VEK_TX_MODE current = _VekVadreGetQueueTxMode(Handle, Queue);
    // A queue already in the wanted mode is left running, because the write below would stop it. A
    // control register that cannot be read also ends here with success.
    if (current == VEK_TX_MODE_UNSUPPORTED || current == Mode) return VEK_SUCCESS;
    const VEK_REGISTER control = Q(VADRE_TX_CONTROL, Queue);
    // This has to be read before the write, which clears the enable bit along with everything else
    // in the register.
    const bool was_running = (Read(Handle, control) & VADRE_TX_ENABLE) != 0;
    // The whole register is replaced, not just the push bit, so the queue comes out disabled. The
    // caller has to enable it again, as set-up and _VekVadreSetCurrentTxQueue do.
    const VEK_STATUS status = Write(Handle, control, Mode == VEK_TX_MODE_PUSH ? VADRE_TX_PUSH : 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "Error: Setting TX mode = %s on queue %d failed.\n", ModeName(Mode), Queue);
        return status;
    }
    // The write stops a running queue, which takes the hardware a moment: the mode change is done once the enable
    // bit reads clear, so that a selection of the queue right after it finds the queue stopped and starts it again
    // (while the bit still reads set it would leave the queue to stop for good).
    if (!was_running) return VEK_SUCCESS;
    // Polling in steps of one microsecond lets a quick stop return quickly; the bound of 105000
    // steps is that of the ordinary disable.
    for (UINT32 wait = 0; wait < kModeChangeStopUs; ++wait) {
        if (!_VekVadreIsQueueEnabled(Handle, Queue, TRUE)) return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    VekMaskedDebugPrint(0x800, "%s: Error could not disable the %s queue no %d\n", __func__, "Tx", Queue);
    return VEK_FAILED_TO_DISABLE_QUEUE;
}

VEK_STATUS _VekVadreSetTxModeInAllQueues(VEK_ADAPTER_HANDLE Handle, VEK_TX_MODE Mode) {
    VekMaskedDebugPrint(0x800, "_VekVadreSetTxModeInAllQueues: Set TX mode on all queues to %s\n", ModeName(Mode));
    VEK_STATUS status = VEK_SUCCESS;
    // The loop ends at the first queue that fails, so the queues after it keep their old mode.
    // Queue 0 is then read back from the hardware as a check, which is only printed and does not
    // change the status.
    for (UINT32 q = 0; q < Vadre(Handle)->NumberOfTxQueues && status == VEK_SUCCESS; ++q) {
        status = _VekVadreSetQueueTxMode(Handle, q, Mode);
    }
    const VEK_TX_MODE first = _VekVadreGetQueueTxMode(Handle, 0);
    VekMaskedDebugPrint(0x800, "Queue 0 is in %s mode.\n", ModeName(first));
    if (first != Mode) {
        VekMaskedDebugPrint(0x800, "Error: queue 0 TX mode=%s is different than TxMode to set = %s\n", ModeName(first),
                            ModeName(Mode));
    }
    return status;
}

// ---- Transmit ---------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 DataLength,
                                        UINT32 *TransmitFlags) {
    // Builds the descriptor for one whole packet, applies the caller's flags and any offload, and
    // hands over to the data-and-descriptor path, which adds the buffer address and length. The
    // descriptor is a local copy until then, so an offload failure leaves the ring untouched.
    vadre_tx_desc desc{};
    desc.flags = VADRE_TXD_LAST | VADRE_TXD_BASE | VADRE_TXD_CSUM;
    if (TransmitFlags != nullptr) {
        // With bit 0x4 set, the upper 16 bits of the flags are the VLAN tag: 0x00640004 sends tag
        // 0x64. Without that bit they are ignored.
        if ((*TransmitFlags & 0x4) != 0) desc.vlan = static_cast<UINT16>(*TransmitFlags >> 16);
        // Checksum work is on by default and bit 0x10 switches it off.
        if ((*TransmitFlags & 0x10) != 0) desc.flags &= static_cast<UINT8>(~VADRE_TXD_CSUM);
        if ((*TransmitFlags & 0x1) != 0) desc.flags |= VADRE_TXD_LAST;
    }
    // Offload is set up only when one of these offloads is enabled and a packet type is known. The
    // call may fail, and the packet is then not sent at all rather than sent without the offload.
    if ((Handle->OffloadInfo.EnabledOffload & 0x2200D) != 0 && Handle->PacketContextInfo.PacketType != 0) {
        const VEK_STATUS status =
            _VekVadreSetupHwOffloadInDesc(Handle, Queue, reinterpret_cast<VEK_GENERIC_DESCRIPTOR *>(&desc));
        if (status != VEK_SUCCESS) return status;
    }
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, TransmitFlags, &desc);
}

VEK_STATUS _VekVadreTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                     UINT32 DataLength, UINT32 *, void *TxDescriptor) {
    if (TxDescriptor == nullptr) return VEK_INVALID_PARAMETER;
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    vadre_tx_desc desc;
    // The caller's descriptor is copied, so the buffer address and flags filled in below do not
    // show up in the caller's memory.
    std::memcpy(&desc, TxDescriptor, sizeof desc);
    // Pool buffers are TxControl.Size bytes long, and a longer packet would overrun one in the
    // copy below. With no Data there is nothing to copy and the length is ignored.
    if (Data != nullptr && DataLength > Handle->TxControl.Size) return VEK_INVALID_PARAMETER;
    const VEK_STATUS counted = _VekGetTransmitResourceCountOnQueue(Handle, Queue, &tx->TxNumDescAvail);
    if (counted != VEK_SUCCESS) return counted;
    // At least three descriptors must be free, and four when this one does not end a packet. With
    // exactly 3 free, a descriptor carrying VADRE_TXD_LAST goes through and one without it is
    // refused, which leaves room for the rest of its packet.
    if (tx->TxNumDescAvail < 3 || (tx->TxNumDescAvail == 3 && (desc.flags & VADRE_TXD_LAST) == 0))
        return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 at = tx->TxNextAvailDesc;
    if (Data != nullptr) {
        const UINT32 buffer = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (buffer == VEK_NO_TX_BUFFER) return VEK_RESOURCE_IS_UNAVAILABLE;
        // Records which pool buffer the slot holds, so that confirming, counting or freeing can
        // give it back later. Without this entry the buffer would never return to the pool.
        tx->BufferIndex[at] = buffer;
        const VEK_TX_BUFFER *pool = VekGetTxBuffer(Handle, buffer);
        VekUtoKMemcpy(pool->VirtualAddress, Data, DataLength);
        desc.buffer_addr = pool->PhysicalAddress;
        desc.buflen = static_cast<UINT16>(DataLength);
        if (Handle->PacketContextInfo.FabricTagEnabled == 1) {
            VekMaskedDebugPrint(0x800, "Setting FTAG bit in TX descriptor\n");
            desc.flags |= VADRE_TXD_FTAG;
        }
        // Done must be clear when the descriptor is handed over. A bit left over from the caller's
        // descriptor would make the packet count as sent before the hardware has touched it.
        desc.flags &= static_cast<UINT8>(~VADRE_TXD_DONE);
    }
    // The descriptor must be in the ring before the tail moves, since the tail write is what
    // allows the hardware to fetch it. Without Data the caller's own buffer address and length go
    // out unchanged.
    VekUtoKMemcpy(&tx->TxDescVirtual[at], &desc, sizeof desc);
    tx->TxNextAvailDesc = (at + 1) % tx->TxDescCount;
    if (Handle->TxMode != VEK_TX_MODE_PULL) return _VekVadrePushDescriptor(Handle, Queue, at, &desc);
    // The tail names the slot after the last one queued: sending from slot 31 of a 32-descriptor
    // ring writes 0.
    return Write(Handle, tx->TailOffset, tx->TxNextAvailDesc);
}

VEK_STATUS _VekVadrePushDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 DescIndex,
                                   const vadre_tx_desc *Descriptor) {
    // The window has room for only VADRE_PUSH_DESCRIPTORS slots per queue. A higher index would
    // land in the registers that follow, so rings used in push mode must not be longer than that.
    if (DescIndex >= VADRE_PUSH_DESCRIPTORS) {
        VekMaskedDebugPrint(0x800, "Error: Descriptor index too large in push mode (%d).\n", DescIndex);
        return VEK_INVALID_PARAMETER;
    }
    UINT32 dwords[4];
    std::memcpy(dwords, Descriptor, sizeof dwords);
    // Each descriptor takes four dword registers and each queue 0x400 of them. Queue 2, descriptor
    // 5 starts at 0x800 + 0x14 = 0x814 past the window's base.
    const VEK_REGISTER base = VADRE_PUSH_WINDOW + 0x400 * Queue + 4 * DescIndex;
    for (UINT32 i = 0; i < 4; ++i) {
        const VEK_STATUS status = Write(Handle, base + i, dwords[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *TxDescriptor) {
    // With null Data no pool buffer is taken, so the descriptor must already hold everything the
    // hardware needs. Going through the general entry point keeps one path for all sends.
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, nullptr, 0, nullptr, TxDescriptor);
}

VEK_STATUS _VekVadreTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                  UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags) {
    const VEK_STATUS status = VekTransmitDataOnQueue(Handle, Queue, Data, DataLength, TransmitFlags);
    if (status != VEK_SUCCESS) return status;
    // Confirming looks at the last descriptor queued, so nothing else may be sent on this queue
    // between the send above and this call. A timeout here does not take the packet back; it may
    // still go out.
    return _VekVadreConfirmTransmit(Handle, Tx(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekVadreTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags,
                                                         void *TxDescriptor) {
    const VEK_STATUS status =
        VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, TransmitFlags, TxDescriptor);
    if (status != VEK_SUCCESS) return status;
    return _VekVadreConfirmTransmit(Handle, Tx(Handle, Queue), Timeout, Queue);
}

// The watched descriptor is the last one queued; on success the pool buffer attached to it is released (once:
// its entry is cleared, so the counting walk does not release it again).
VEK_STATUS _VekVadreConfirmTransmit(VEK_ADAPTER_HANDLE Handle, VADRE_TX_CONTROL_STRUCT *Control, UINT32 Timeout,
                                    UINT32 Queue) {
    if (Control == nullptr || Control->TxDescVirtual == nullptr || Control->TxDescCount == 0)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    // Adding the count before subtracting 1 keeps the step back from slot 0 right: with 40
    // descriptors, (0 + 40 - 1) % 40 = 39, whereas 0 - 1 would wrap and give 15.
    const UINT32 watched = (Control->TxNextAvailDesc + Control->TxDescCount - 1) % Control->TxDescCount;
    const UINT32 tail = Read(Handle, Control->TailOffset);
    if (Timeout == 0) return VEK_TRANSMIT_PACKET_TIMED_OUT;
    const bool head_writeback = Handle->TxResourceMethod == VEK_RESOURCE_HEAD_WRITEBACK;
    // Timeout counts attempts about one microsecond apart, so the real wait is somewhat longer
    // because of the reads. A Timeout of 0 has already returned as timed out, without looking at
    // the descriptor.
    for (UINT32 attempt = 0; attempt < Timeout; ++attempt) {
        bool done = false;
        if (head_writeback) {
            UINT32 head = 0;
            if (Control->TxHeadVirtual != nullptr) VekKtoUMemcpy(&head, Control->TxHeadVirtual, 4);
            // Head and tail are equal once the hardware has worked through everything queued,
            // which includes the watched descriptor. The tail was read once before the loop, as
            // only software moves it.
            done = head == tail;
        } else {
            vadre_tx_desc desc;
            VekKtoUMemcpy(&desc, &Control->TxDescVirtual[watched], sizeof desc);
            done = (desc.flags & VADRE_TXD_DONE) != 0;
        }
        if (done) {
            ReleaseBuffer(Handle, Control, watched, Queue);
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(1);
    }
    return VEK_TRANSMIT_PACKET_TIMED_OUT;
}

// Puts packets into the ring without sending them: data goes into pool buffers and descriptors are
// written from the next free slot on, but neither TxNextAvailDesc nor the tail moves.
// _VekVadreTransmitPackets later starts from the same slot and sends them. A second load before
// that overwrites the first.
VEK_STATUS _VekVadreLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize_,
                                UINT32 PacketSize, UINT32 *PacketCount) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (Data == nullptr || PacketCount == nullptr || PacketSize == 0 || PacketSize > Handle->TxControl.Size ||
        BufferSize_ < PacketSize)
        return VEK_INVALID_PARAMETER;
    // Data holds equal packets laid end to end: 1000 bytes at 300 each are 3 packets, and the last
    // 100 bytes are not used.
    const UINT32 in_buffer = std::max(BufferSize_ / PacketSize, 1u);
    UINT32 free_resources = 0;
    VekGetTransmitResourceCountOnQueue(Handle, Queue, &free_resources);
    // A count of 0xFFFFFFFF asks for a whole ring; any other count is cut to the free resources
    // just read. With 20 free, a request for 50 becomes 20.
    if (free_resources == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    *PacketCount = *PacketCount == 0xFFFFFFFF ? tx->TxDescCount : std::min(free_resources, *PacketCount);
    std::vector<UINT32> buffers;
    for (UINT32 i = 0; i < in_buffer; ++i) {
        const UINT32 buffer = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        // Running out of buffers is an error only before the first packet. After that, the buffers
        // obtained so far are used in turn for all the descriptors.
        if (buffer == VEK_NO_TX_BUFFER) {
            if (i == 0) {
                VekMaskedDebugPrint(0x800, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n",
                                    i, in_buffer);
                return VEK_RESOURCE_IS_UNAVAILABLE;
            }
            VekMaskedDebugPrint(0x800,
                                "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned "
                                "buffer will be transmitted\n",
                                i, in_buffer);
            break;
        }
        VekUtoKMemcpy(VekGetTxBuffer(Handle, buffer)->VirtualAddress, static_cast<UINT8 *>(Data) + i * PacketSize,
                      PacketSize);
        buffers.push_back(buffer);
    }
    vadre_tx_desc templ{};
    // Done is set on purpose: loaded descriptors are not in flight yet. _VekVadreTransmitPackets
    // clears it from each one as it hands it over.
    templ.flags = VADRE_TXD_LAST | VADRE_TXD_BASE | VADRE_TXD_CSUM | VADRE_TXD_DONE;
    if (Handle->PacketContextInfo.FabricTagEnabled == 1) templ.flags |= VADRE_TXD_FTAG;
    templ.buflen = static_cast<UINT16>(PacketSize);
    // The packets go where the transmit takes them from: the next descriptor not yet queued. (The tail register
    // says the same in pull mode, but push mode never moves it.)
    UINT32 at = tx->TxNextAvailDesc;
    for (UINT32 n = 0; n < *PacketCount; ++n) {
        // The buffers are used in rotation when more packets are wanted than there are buffers:
        // with 3 buffers, packets 0 to 7 use 0, 1, 2, 0, 1, 2, 0, 1.
        const UINT32 buffer = buffers[n % buffers.size()];
        VekMaskedDebugPrint(0x800, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                            static_cast<UINT32>(n % buffers.size()), at, PacketSize);
        // The first use is covered by the reference taken when the buffer was obtained. Every
        // further use needs its own, because each slot releases its buffer separately; with 3
        // buffers and 8 packets, 5 references are added. Without them the buffer would return to
        // the pool while other slots still point at it.
        if (n >= buffers.size()) _VekIncrementTransmitBufferReferenceAt(Handle, buffer, Queue);
        // The slot may still hold a buffer from an earlier send. It has to be released before its
        // entry is overwritten, or it would be lost to the pool.
        ReleaseBuffer(Handle, tx, at, Queue);
        tx->BufferIndex[at] = buffer;
        vadre_tx_desc desc = templ;
        desc.buffer_addr = VekGetTxBuffer(Handle, buffer)->PhysicalAddress;
        VekUtoKMemcpy(&tx->TxDescVirtual[at], &desc, sizeof desc);
        at = (at + 1) % tx->TxDescCount;
    }
    return VEK_SUCCESS;
}

// Sends a batch. With Data it loads the ring first; without Data it sends what an earlier load
// left in the slots from TxNextAvailDesc on. PacketCount is both input and output and ends up as
// the number of packets queued.
VEK_STATUS _VekVadreTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize_,
                                    UINT32 PacketSize, UINT32 *PacketCount) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    if (Data != nullptr) {
        status = VekLoadPackets(Handle, Queue, Data, BufferSize_, PacketSize, PacketCount);
        VekMaskedDebugPrint(0x800, "Packet Count from VekLoadPackets = %d\n", *PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        UINT32 free_descriptors = 0;
        // This count also returns finished buffers to the pool and already keeps one slot back, so
        // the request is cut to what the ring can really take.
        _VekVadreGetTransmitDescriptorCountOnQueue(Handle, Queue, &free_descriptors);
        *PacketCount = std::min(*PacketCount, free_descriptors);
        VekMaskedDebugPrint(0x800, "TX Packet Count = %d\n", *PacketCount);
    }
    // Sending a full ring would bring the tail back to where it started, which the hardware reads
    // as nothing to do. A ring of 32 therefore sends at most 31 at a time.
    if (*PacketCount == tx->TxDescCount) --*PacketCount;
    UINT32 at = tx->TxNextAvailDesc;
    for (UINT32 n = 0; n < *PacketCount; ++n) {
        vadre_tx_desc desc;
        // The descriptor is read back from the ring, so what a load put there, address and length
        // included, is kept and only the flags change.
        VekKtoUMemcpy(&desc, &tx->TxDescVirtual[at], sizeof desc);
        desc.flags &= static_cast<UINT8>(~VADRE_TXD_DONE);
        if (Handle->PacketContextInfo.FabricTagEnabled == 1) desc.flags |= VADRE_TXD_FTAG;
        UINT32 words[4];
        std::memcpy(words, &desc, sizeof words);
        VekMaskedDebugPrint(0x800, "Setting TX descriptor to: 0x%08x'%08x (Queue=%4d, Packet=%4d)\n", words[3], words[2],
                            Queue, n);
        VekUtoKMemcpy(&tx->TxDescVirtual[at], &desc, sizeof desc);
        // In push mode each descriptor goes out as soon as it is ready. In pull mode nothing is
        // sent until the single tail write after the loop, which releases the whole batch at once.
        if (Handle->TxMode == VEK_TX_MODE_PUSH) _VekVadrePushDescriptor(Handle, Queue, at, &desc);
        at = (at + 1) % tx->TxDescCount;
    }
    if (Handle->TxMode == VEK_TX_MODE_PULL) Write(Handle, tx->TailOffset, at);
    // Updated in both modes, since in push mode this index is the only record of where the next
    // packet goes.
    tx->TxNextAvailDesc = at;
    return status;
}

// ---- Receive ----------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, const vadre_rx_desc *Descriptor,
                                     UINT32 *StatusFlags) {
    // The low four bits give the hash type, and 0 means that the hardware computed no hash. In
    // that case the flags and the last stored hash stay as they were. A type of 1 adds 0x800000 to
    // the flags.
    const UINT32 type = Descriptor->w.pkt_info & 0xF;
    if (type == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    *StatusFlags |= type << 23;
    // The 32-bit hash arrives as two halves: lower 0x5678 and upper 0x1234 give 0x12345678. It is
    // kept per adapter, so it belongs to the latest hashed packet of whichever queue.
    Handle->RssInfo.CurrentRssHash = UINT32{Descriptor->w.rss_lower} | UINT32{Descriptor->w.rss_upper} << 16;
    return VEK_SUCCESS;
}

// Takes one descriptor from the ring: checks that the hardware is done with it, translates its
// status, copies the packet out and returns the slot. Any of the output pointers may be null, but
// the packet is used up all the same. Two callers on one queue would read the same slot, so the
// calls have to be kept apart.
VEK_STATUS _VekVadreReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 *DataLength, UINT32 *ReceiveFlags, void *RxDescriptor) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    if (rx == nullptr || rx->RxDescVirtual == nullptr || rx->RxBuffersVirtual == nullptr)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 at = rx->RxDescTailIndex;
    vadre_rx_desc desc;
    // Works from one local copy, so the checks, the flags and the caller's copy all see the same
    // state of the descriptor.
    VekKtoUMemcpy(&desc, &rx->RxDescVirtual[at], sizeof desc);
    // Not done means that no packet is waiting. Nothing has changed at this point, so the caller
    // may simply try again.
    if ((desc.w.status & VADRE_RXD_DONE) == 0) {
        VekMaskedDebugPrint(0x800, "%s: Resource not available (Queue = %d). Descriptor Physical:  %08X'%08X\n",
                            __func__, Queue, static_cast<UINT32>(rx->RxDescPhysical >> 32),
                            static_cast<UINT32>(rx->RxDescPhysical + at * sizeof desc));
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    const UINT16 status = desc.w.status;
    const UINT32 length = desc.w.length;
    const bool small = (desc.w.hdr_info & 0x8000) != 0;
    // Bit 15 marks a small packet and the ten bits from bit 5 up hold the header length: 0x8800
    // means small with a header of 64 bytes.
    const UINT32 header_length = (desc.w.hdr_info >> 5) & 0x3FF;
    VekMaskedDebugPrint(0x800, "RX descriptor: status = 0x%04x, packet length = %d, hdr length = %d, small = %d\n",
                        status, length, header_length, small ? 1 : 0);
    if (ReceiveFlags != nullptr) {
        UINT32 flags = 0;
        // The status bits are translated only on the last descriptor of a packet; on earlier ones
        // the flags carry at most the VLAN tag.
        if ((status & VADRE_RXD_EOP) != 0) {
            flags = (status & (1u << 13)) != 0 ? 0x100001 : 1;
            if ((status & (1u << 10)) != 0) flags |= 0x400000;
            if ((status & ((1u << 15) | (1u << 12))) != 0) flags |= 0x40;
            if ((status & ((1u << 11) | (1u << 14))) != 0) flags |= 0x20;
            // The hash is picked up only here, so a caller that passes no ReceiveFlags leaves the
            // adapter's stored hash unchanged.
            if ((flags & 1) != 0) _VekVadreCheckRssInRxDesc(Handle, Queue, &desc, &flags);
        }
        if (desc.w.vlan != 0) {
            flags |= UINT32{desc.w.vlan} << 16;
            VekMaskedDebugPrint(0x800, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", desc.w.vlan);
        }
        *ReceiveFlags = flags;
    }
    if (Data != nullptr && DataLength != nullptr && *DataLength != 0) {
        // A small packet is its header alone.
        const UINT32 bound = _VekCopyReceivedPacket(Handle, Data, *DataLength, rx->RxBuffersVirtual[at],
                                                    small ? std::min(length, header_length) : length, BufferSize());
        if (small) {
            VekMaskedDebugPrint(0x800, "%d) Length of the small packet = %d\n", at, bound);
        } else {
            VekMaskedDebugPrint(0x800, "%d) Length of the packet = %d\n", at, bound);
            if (length > VADRE_MAX_PACKET)
                VekMaskedDebugPrint(0x800, "Error: too large packet received (length = %d)\n", length);
            if (length < 15) VekMaskedDebugPrint(0x800, "Error: too small packet received (length = %d)\n", length);
        }
        VekMaskedDebugPrint(0x800, "%d) Buffer Address: %08X\n", at, static_cast<UINT32>(rx->RxBuffersPhysical[at]));
        *DataLength = bound;
    }
    if (RxDescriptor != nullptr) std::memcpy(RxDescriptor, &desc, sizeof desc);
    // Returning the slot comes last: from then on the hardware may write a new packet into the
    // buffer, so the data and the descriptor must have been copied before.
    return _VekVadreGiveRxDescToHardware(Handle, Queue, at);
}

VEK_STATUS _VekVadreReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *DataLength,
                                       UINT32 *ReceiveFlags) {
    return VekReceiveDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, ReceiveFlags, nullptr);
}

VEK_STATUS _VekVadreGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 DescIndex) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    // The index is checked against the ring because it is used for the descriptors, the stored
    // copies and the buffer addresses alike.
    if (rx == nullptr || rx->RxDescVirtual == nullptr || DescIndex >= rx->RxDescCount) return VEK_INVALID_PARAMETER;
    // Keeps the descriptor as the hardware left it, since the ring's own copy is overwritten next.
    VekKtoUMemcpy(&rx->RxDescStored[DescIndex], &rx->RxDescVirtual[DescIndex], sizeof(vadre_rx_desc));
    vadre_rx_desc desc{};
    // The slot keeps its buffer for life, so the same address is written back each time. The fresh
    // descriptor also removes the old status, so the packet just read is not taken as a new one.
    desc.q.pkt_addr = desc.q.hdr_addr = rx->RxBuffersPhysical[DescIndex];
    VekUtoKMemcpy(&rx->RxDescVirtual[DescIndex], &desc, sizeof desc);
    // The tail moves onto the slot just returned, which stays back until the next one follows. In
    // a ring of 128 the tail starts at 127 with index 0; after the first packet the tail is 0 and
    // the index 1. Slots therefore have to be returned in ring order.
    const VEK_STATUS status = Write(Handle, rx->TailOffset, DescIndex);
    rx->RxDescTailIndex = (DescIndex + 1) % rx->RxDescCount;
    return status;
}

VEK_STATUS _VekVadreSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    // The advanced format is the only one supported, and a request for another is refused before
    // any queue is touched.
    if (Type != VADRE_DESC_ADVANCED || vadre->RxControl == nullptr || vadre->NumberOfRxQueues == 0)
        return VEK_INVALID_PARAMETER;
    for (UINT32 q = 0; q < vadre->NumberOfRxQueues; ++q) {
        VADRE_RX_CONTROL_STRUCT &rx = vadre->RxControl[q];
        // Queues already in this format are left alone, because the set-up below starts the ring
        // afresh and drops packets waiting in it.
        if (rx.DescriptorType == VADRE_DESC_ADVANCED) continue;
        VekMaskedDebugPrint(0x800, "Setting descriptor type %d in queue %d\n", Type, q);
        rx.DescriptorType = VADRE_DESC_ADVANCED;
        if (rx.RxDescVirtual != nullptr) _VekVadreSetupReceiveStructuresPerQueue(Handle, q);
    }
    return VEK_SUCCESS;
}

VEK_DESCRIPTOR_TYPE _VekVadreGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle) {
    const VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Vadre(Handle)->CurrentRxQueue);
    // Without a valid current queue the legacy type is reported.
    const VEK_DESCRIPTOR_TYPE type = rx != nullptr ? rx->DescriptorType : VADRE_DESC_LEGACY;
    VekMaskedDebugPrint(0x800, "Getting RX descriptor type %d for queue %d\n", type, Vadre(Handle)->CurrentRxQueue);
    return type;
}

// ---- Counting ---------------------------------------------------------------------------------------------------------

UINT32 _VekVadreGetSupportedResourceMethods(VEK_ADAPTER_HANDLE, BOOLEAN Transmit) { return Transmit ? 7 : 3; }

VEK_STATUS _VekVadreSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method,
                                                 BOOLEAN Transmit) {
    const CHAR *side = Transmit ? "transmit" : "receive";
    // The method is checked and printed first and stored only after the switch, so a refused value
    // leaves the old one in force. It is kept per adapter and direction, and applies to every
    // queue from the next count on.
    switch (Method) {
        case VEK_RESOURCE_DEFAULT:
            VekMaskedDebugPrint(0x800, "Setting %s resource calculation method to default\n", side);
            break;
        case VEK_RESOURCE_WRITEBACK:
            VekMaskedDebugPrint(0x800, "Setting %s resource calculation method to descriptor writeback\n", side);
            break;
        case VEK_RESOURCE_HEAD_TAIL_MATH:
            VekMaskedDebugPrint(0x800, "Setting %s resource calculation method to head/tail math\n", side);
            break;
        case VEK_RESOURCE_HEAD_WRITEBACK:
            // The head write-back word exists only in the transmit control structure, so receive
            // cannot use this method.
            if (!Transmit) return VEK_INVALID_PARAMETER;
            VekMaskedDebugPrint(0x800, "Setting %s resource calculation method to head writeback\n", side);
            break;
        default: return VEK_INVALID_PARAMETER;
    }
    (Transmit ? Handle->TxResourceMethod : Handle->RxResourceMethod) = Method;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    if (rx == nullptr || rx->RxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT32 count = 0;
    const VEK_RESOURCE_METHOD method = Handle->RxResourceMethod;
    if (method == VEK_RESOURCE_WRITEBACK || method == VEK_RESOURCE_HEAD_WRITEBACK) {
        // Counts finished descriptors from the next one to be read up to the first that is not
        // done. The count also bounds the walk, so a ring in which every descriptor is done ends
        // after one round. Nothing is taken from the ring.
        for (UINT32 i = rx->RxDescTailIndex; count < rx->RxDescCount; i = (i + 1) % rx->RxDescCount, ++count) {
            vadre_rx_desc desc;
            VekKtoUMemcpy(&desc, &rx->RxDescVirtual[i], sizeof desc);
            if ((desc.w.status & VADRE_RXD_DONE) == 0) break;
        }
    } else {
        const UINT32 head = Read(Handle, rx->HeadOffset), tail = Read(Handle, rx->TailOffset);
        count = tail < head ? head - tail : rx->RxDescCount + head - tail;
    }
    if (ResourceCount == nullptr) return VEK_INVALID_PARAMETER;
    rx->RxDescDoneCount = count;
    *ResourceCount = count;
    return VEK_SUCCESS;
}

// Counts free slots without side effects: unlike _VekVadreGetTransmitDescriptorCountOnQueue it
// releases no buffers and keeps no slot back. An idle ring of 32 therefore gives 32 here and 31
// there.
VEK_STATUS _VekVadreGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) {
        VekMaskedDebugPrint(0x800, "%s: ERROR: no descriptors allocated for Queue %d\n", __func__, Queue);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    UINT32 count = 0;
    if (Handle->TxResourceMethod == VEK_RESOURCE_WRITEBACK || PushMode(Handle)) {
        for (UINT32 i = tx->TxNextAvailDesc; count < tx->TxDescCount; i = (i + 1) % tx->TxDescCount, ++count) {
            vadre_tx_desc desc;
            VekKtoUMemcpy(&desc, &tx->TxDescVirtual[i], sizeof desc);
            // A slot is free if it was never used since set-up or the hardware has marked it done.
            // Anything else is still in flight, and so are the slots queued after it, so the walk
            // ends.
            if (!AllZero(desc) && (desc.flags & VADRE_TXD_DONE) == 0) {
                VekMaskedDebugPrint(0x800, "Desc index %d not clean, TX resources available: %d\n", i, count);
                break;
            }
        }
    } else {
        const UINT32 head = Read(Handle, tx->HeadOffset), tail = Read(Handle, tx->TailOffset);
        // The slots between tail and head are free. With 32 descriptors, head 10 and tail 5 give
        // 5; head 5 and tail 10 give 27; equal values mean an empty ring and give 32.
        count = tail < head ? head - tail : tx->TxDescCount + head - tail;
    }
    if (ResourceCount == nullptr) return VEK_INVALID_PARAMETER;
    *ResourceCount = count;
    return VEK_SUCCESS;
}

// Counts the descriptors that may be queued now and, on the way, gives the buffers of finished
// ones back to the pool. Senders depend on that second effect: a queue that is never counted or
// confirmed keeps its buffers until it is set up again or freed.
VEK_STATUS _VekVadreGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue,
                                                      UINT32 *ResourceCount) {
    VekMaskedDebugPrint(0x800, "Entering %s: (TX Queue = %X)\n", __func__, Queue);
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr || tx->TxDescVirtual == nullptr) {
        VekMaskedDebugPrint(0x800, "%s: ERROR: no descriptors allocated for Queue %d\n", __func__, Queue);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    const UINT32 n = tx->TxDescCount;
    UINT32 count = 0;
    const VEK_RESOURCE_METHOD method = Handle->TxResourceMethod;
    // Both methods rest on the tail register, which push mode never moves. In push mode, and for
    // any other method, the descriptors themselves are examined instead.
    if ((method == VEK_RESOURCE_HEAD_TAIL_MATH || method == VEK_RESOURCE_HEAD_WRITEBACK) && !PushMode(Handle)) {
        UINT32 head = 0;
        if (method == VEK_RESOURCE_HEAD_TAIL_MATH) {
            VekMaskedDebugPrint(0x800, "Using Head/Tail position for TX resource count\n");
            head = Read(Handle, tx->HeadOffset);
        } else {
            VekMaskedDebugPrint(0x800, "Using Head-Writeback to calculate TX resource count\n");
            if (tx->TxHeadVirtual != nullptr) VekKtoUMemcpy(&head, tx->TxHeadVirtual, 4);
        }
        // A head outside the ring (a device that answers all ones) counts nothing and walks nothing.
        if (head >= n) {
            VekMaskedDebugPrint(0x800, "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n",
                                head, n);
        } else {
            // The remainder keeps a nonsensical tail inside the ring, so the subtraction below
            // cannot produce a count larger than the ring.
            const UINT32 tail = Read(Handle, tx->TailOffset) % n;
            if (head > tail) {
                // One slot is always held back, because a full ring would have equal head and tail
                // and look empty. With 32 descriptors, head 10 and tail 5 give 4; head 5 and tail
                // 10 give 26; equal values give 31.
                count = head - tail - 1;
                VekMaskedDebugPrint(0x800, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                    tail, head, n, count);
            } else {
                count = head + n - tail - 1;
                VekMaskedDebugPrint(0x800, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                    tail, head, n, count);
            }
            // Walks backwards from the slot just before the head, the one finished last: head 10
            // starts at 9, then 8, and head 0 starts at 31. The count keeps the walk out of slots
            // still in flight, and it ends at the first slot that holds no buffer.
            for (UINT32 k = 0, i = (head + n - 1) % n; k < count; ++k, i = (i + n - 1) % n) {
                if (tx->BufferIndex[i] == VEK_NO_TX_BUFFER) break;
                ReleaseBuffer(Handle, tx, i, Queue);
            }
        }
    } else {
        VekMaskedDebugPrint(0x800, "Using Writeback for TX resource count\n");
        for (UINT32 i = tx->TxNextAvailDesc, k = 0; k < n; i = (i + 1) % n, ++k) {
            vadre_tx_desc desc;
            VekKtoUMemcpy(&desc, &tx->TxDescVirtual[i], sizeof desc);
            // Done is tested before the all-zero check: a done slot gives its buffer back, a never
            // used one has none to give. The first slot that is neither is in flight and ends the
            // walk.
            if ((desc.flags & VADRE_TXD_DONE) != 0) {
                ReleaseBuffer(Handle, tx, i, Queue);
            } else if (!AllZero(desc)) {
                UINT32 words[4];
                std::memcpy(words, &desc, sizeof words);
                VekMaskedDebugPrint(0x800,
                                    "Desc index %d not clean, TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                                    i, count, words[1], words[0], words[3], words[2]);
                break;
            }
            ++count;
        }
        // Holds one slot back, as the head and tail branch does. The test for 0 prevents a wrap to
        // 0xFFFFFFFF.
        if (count != 0) --count;
    }
    // Checked only now, so a call with a null pointer fails but has still released the finished
    // buffers.
    if (ResourceCount == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(0x800, "%d TX resources available\n", count);
    *ResourceCount = count;
    return VEK_SUCCESS;
}

// ---- Freeing ----------------------------------------------------------------------------------------------------------

// Every queue stops before anything it may still reach is freed; a queue that does not stop is reported, and
// everything is freed all the same.
VEK_STATUS _VekVadreFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (vadre->TxControl == nullptr) {
        VekMaskedDebugPrint(0x800, "%s: ERROR No resourcess allocated\n", __func__);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 q = 0; q < vadre->NumberOfTxQueues; ++q) {
        // Queues without a ring were never started by this code and need no stop.
        if (vadre->TxControl[q].TxDescVirtual == nullptr) continue;
        const VEK_STATUS disabled = _VekVadreDisableQueue(Handle, q, VADRE_QUEUE_TX);
        if (disabled != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800, "%s: ERROR disable queue %d failed\n", __func__, q);
            // The last failure is the one returned. The loop goes on, so that the remaining queues
            // are stopped too.
            status = disabled;
        }
    }
    // This is a second loop because the queues share one buffer pool: none is taken apart until
    // all have been told to stop. The pool itself goes last, since freeing a queue still releases
    // its buffers into it.
    for (UINT32 q = 0; q < vadre->NumberOfTxQueues; ++q) _VekVadreFreeTransmitResourcesPerQueue(Handle, q);
    _VekFreeTransmitBuffers(Handle);
    return status;
}

// Frees one queue's memory and clears each pointer, so a repeated call does nothing and a later
// allocation starts afresh. It does not stop the queue; the caller has to do that first if the
// queue may be running.
VEK_STATUS _VekVadreFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VADRE_TX_CONTROL_STRUCT *tx = Tx(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (tx->TxDescVirtual != nullptr) VekMaskedDebugPrint(0x800, "Freeing TX descriptors.\n");
    FreeDma(Handle, tx->TxDescVirtual);
    tx->TxDescVirtual = nullptr;
    tx->TxDescPhysical = 0;
    if (tx->TxDescStored != nullptr) _VekFreeMemory(tx->TxDescStored, __FILE__, __LINE__);
    tx->TxDescStored = nullptr;
    if (tx->TxHeadVirtual != nullptr) VekMaskedDebugPrint(0x800, "Freeing TX Head write-back memory.\n");
    FreeDma(Handle, tx->TxHeadVirtual);
    tx->TxHeadVirtual = nullptr;
    tx->TxHeadPhysical = 0;
    if (tx->BufferIndex != nullptr) {
        // Buffers still attached go back to the pool before the array that names them is freed;
        // afterwards nothing would know that this queue held them. TxDescCount must still be the
        // count the array was allocated with.
        for (UINT32 i = 0; i < tx->TxDescCount; ++i) ReleaseBuffer(Handle, tx, i, Queue);
        _VekFreeMemory(tx->BufferIndex, __FILE__, __LINE__);
    }
    tx->BufferIndex = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    if (vadre->RxControl == nullptr) {
        VekMaskedDebugPrint(0x800, "%s: ERROR No resourcess allocated\n", __func__);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    for (UINT32 q = 0; q < vadre->NumberOfRxQueues; ++q) {
        // Each queue is stopped just before its own memory goes. Unlike on the transmit side there
        // is no shared pool, so one loop is enough. A queue that does not stop is freed as well,
        // and the method still reports success.
        if (vadre->RxControl[q].RxDescVirtual != nullptr) _VekVadreDisableQueue(Handle, q, VADRE_QUEUE_RX);
        _VekVadreFreeReceiveResourcesPerQueue(Handle, q);
    }
    return VEK_SUCCESS;
}

// Frees a ring with all its packet buffers and also serves the allocator as clean-up after a
// failure partway, which is why every pointer is tested. As on the transmit side, stopping the
// queue is up to the caller.
VEK_STATUS _VekVadreFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VADRE_RX_CONTROL_STRUCT *rx = Rx(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (rx->RxDescVirtual != nullptr) VekMaskedDebugPrint(0x800, "Freeing RX descriptors.\n");
    FreeDma(Handle, rx->RxDescVirtual);
    rx->RxDescVirtual = nullptr;
    rx->RxDescPhysical = 0;
    if (rx->RxDescStored != nullptr) _VekFreeMemory(rx->RxDescStored, __FILE__, __LINE__);
    rx->RxDescStored = nullptr;
    if (rx->RxBuffersVirtual != nullptr) {
        VekMaskedDebugPrint(0x800, "Freeing RX buffers.\n");
        // The buffers go before the array holding their addresses. Slots still null after an
        // incomplete allocation are passed over by FreeDma.
        for (UINT32 i = 0; i < rx->RxNumBuffers; ++i) FreeDma(Handle, rx->RxBuffersVirtual[i]);
        _VekFreeMemory(rx->RxBuffersVirtual, __FILE__, __LINE__);
    }
    if (rx->RxBuffersPhysical != nullptr) _VekFreeMemory(rx->RxBuffersPhysical, __FILE__, __LINE__);
    rx->RxBuffersVirtual = nullptr;
    rx->RxBuffersPhysical = nullptr;
    rx->RxNumBuffers = 0;
    return VEK_SUCCESS;
}

// ---- Other ------------------------------------------------------------------------------------------------------------

UINT32 _VekVadreCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle) {
    // The largest packet is whatever fits one buffer, so it is the size the buffers are allocated
    // with. The result is stored in the handle as well as returned.
    Handle->MaxPacketSize = BufferSize();
    return Handle->MaxPacketSize;
}

VEK_STATUS _VekVadreUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN, BOOLEAN) {
    VEK_VADRE_INTERFACE *vadre = Vadre(Handle);
    // Both flags are ignored: the shared code refreshes its whole statistics structure, for
    // transmit and receive together.
    vadre_update_hw_stats(&vadre->Shared, &vadre->HwStats);
    return VEK_SUCCESS;
}

UINT32 _VekVadreGetHwStatFailures(VEK_ADAPTER_HANDLE) {
    VekMaskedDebugPrint(0x10000, "Entering ***EMPTY*** %s\n", __func__);
    return 0;
}

VEK_STATUS _VekVadreSetStoreBadPacket(VEK_ADAPTER_HANDLE, BOOLEAN) {
    VekMaskedDebugPrint(0x10000, "Entering ***EMPTY*** %s\n", __func__);
    return VEK_NOT_IMPLEMENTED;
}

VEK_STATUS _VekVadreSetMacAddress(VEK_ADAPTER_HANDLE, UINT32, UINT8 *) { return VEK_NOT_IMPLEMENTED; }
