// Adapter module 1: the command-block ring that carries transmit blocks, the ring of receive frame descriptors
// that the receive unit fills, and the statistics the controller dumps into a small device-visible area.
#include <algorithm>
#include <cstring>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kRingAlignment = 4096;
// sizeof does not evaluate its operand, so the null pointer is never followed; this is just a way
// to name the member's size.
constexpr UINT32 kStatsBytes = sizeof(((VEK_COSK_INTERFACE *)nullptr)->HwStats);
constexpr UINT32 kStatsAlignment = 4;
// Positions in HwStats. They depend on the order in which DumpCounters adds the controller's
// counters, so a change of the dump layout must be carried over here.
constexpr UINT32 kRcvCrcErrors = 10, kRcvAlignmentErrors = 11;
// These two are kept by the driver, not taken from here as error counts: the first grows when
// finished blocks are reclaimed, the second with each received frame.
constexpr UINT32 kTotalBytesTransmitted = 21, kTotalBytesReceived = 22;
constexpr UINT32 kUnitSwitchMilliseconds = 10, kDumpMilliseconds = 20;
// Like 0, this stands for "use the default" when a ring is allocated.
constexpr UINT32 kDefaultAmount = 0xFFFFFFFFu;

// The common gate for the functions below: an invalid handle gives null, which each caller turns
// into its own error.
VEK_COSK_INTERFACE *Record(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? _VekCoskInterface(Handle) : nullptr;
}

// With a default of 64, asking for 0 or 0xFFFFFFFF gives 64 and asking for 8 gives 8.
UINT32 Amount(UINT32 Asked, UINT32 Default) { return Asked == 0 || Asked == kDefaultAmount ? Default : Asked; }

// Counts by walking Next until it comes back to Head, so a node linked to itself counts as 1 and
// no ring as 0. The ring must be closed, or the walk does not end.
template <typename Node>
UINT32 RingSize(const Node *Head) {
    if (Head == nullptr) return 0;
    UINT32 count = 1;
    for (const Node *node = Head->Next; node != Head; node = node->Next) ++count;
    return count;
}

// A ring of `Count` nodes in one array, each with a zeroed device-visible record of `Bytes` below 4 GB; the
// caller's `Extra` gives a node what else it needs. NULL when anything failed (nothing is then left behind).
template <typename Node, typename Record, typename Free, typename Extra>
Node *AllocateRing(VEK_ADAPTER_HANDLE Handle, UINT32 Count, UINT32 Bytes, Free FreeRing, Extra WithExtra) {
    // The byte count below is computed in 32 bits. With a 64-byte node, for example, any count
    // above 67,108,863 would wrap round and allocate far too little.
    if (Count == 0 || Count > UINT32_MAX / sizeof(Node)) return nullptr;
    auto *nodes = static_cast<Node *>(_VekAllocateMemory(Count * static_cast<UINT32>(sizeof(Node)), __FILE__, __LINE__));
    if (nodes == nullptr) return nullptr;
    // Zeroed so that the release functions can tell nodes that got their memory from those that
    // were not reached yet.
    std::memset(nodes, 0, Count * sizeof(Node));
    // All links are made before the first device allocation, because the release functions find
    // the node count by walking the ring. For 4 nodes, node 0 gets 1 and 3 as neighbours and node
    // 3 gets 0 and 2; adding Count before subtracting 1 avoids going below zero.
    for (UINT32 i = 0; i < Count; ++i) {
        nodes[i].Next = &nodes[(i + 1) % Count];
        nodes[i].Previous = &nodes[(i + Count - 1) % Count];
    }
    for (UINT32 i = 0; i < Count; ++i) {
        Node &node = nodes[i];
        node.KernelVirtual = static_cast<Record *>(
            _VekAllocateDeviceDmaMemory(Handle, Bytes, kRingAlignment, &node.KernelPhysical, __FILE__, __LINE__));
        // The controller's links are 32 bits wide: a record it cannot reach is no use.
        const bool reachable = node.KernelVirtual != nullptr && _VekCoskBelow4G(node.KernelPhysical, Bytes);
        // The extra allocation is tried only for a usable record. A record that lies too high is
        // already stored in its node, so FreeRing gives it back together with the earlier ones.
        if (!reachable || !WithExtra(node)) {
            FreeRing(Handle, nodes);
            return nullptr;
        }
        VekKMemset(node.KernelVirtual, 0, Bytes);
    }
    return nodes;
}

// Indexes the nodes as an array, so it must get the first element, which is the queue head and not
// one of the moving pointers. The null checks let it release a ring that was only partly built.
void FreeCbRing(VEK_ADAPTER_HANDLE Handle, FENN_CB *Nodes) {
    const UINT32 count = RingSize(Nodes);
    for (UINT32 i = 0; i < count; ++i) {
        if (Nodes[i].KernelVirtual != nullptr) _VekFreeDeviceDmaMemory(Handle, Nodes[i].KernelVirtual, __FILE__, __LINE__);
        if (Nodes[i].LoadedPacket != nullptr) _VekFreeMemory(Nodes[i].LoadedPacket, __FILE__, __LINE__);
    }
    // Last, because the nodes hold the pointers to everything freed above.
    _VekFreeMemory(Nodes, __FILE__, __LINE__);
}

// Works like FreeCbRing, but receive nodes have no preload buffer to release.
void FreeRxRing(VEK_ADAPTER_HANDLE Handle, FENN_RX *Nodes) {
    const UINT32 count = RingSize(Nodes);
    for (UINT32 i = 0; i < count; ++i) {
        if (Nodes[i].KernelVirtual != nullptr) _VekFreeDeviceDmaMemory(Handle, Nodes[i].KernelVirtual, __FILE__, __LINE__);
    }
    _VekFreeMemory(Nodes, __FILE__, __LINE__);
}

// Copies the start of the device record into host memory. The result is a snapshot: the controller
// may change the status right afterwards, so polling has to call this again each time. Header must
// match the layout at the very start of the record.
template <typename Header, typename Node>
Header ReadHeader(const Node *N) {
    Header header{};
    VekKtoUMemcpy(&header, N->KernelVirtual, sizeof(header));
    return header;
}
bool Completed(const FENN_CB *Node) {
    return (ReadHeader<FENN_COMMAND_BLOCK_HEADER>(Node).Status & FENN_CB_STATUS_C) != 0;
}
// The first 16 bytes of a receive descriptor, its buffer left out.
struct RfdHeader {
    UINT16 Status, Command;
    UINT32 Link, RbdAddress;
    UINT16 ActualSize, Size;
};
// The fields add up to 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes without padding. The struct is copied raw
// to and from the descriptor, so a field of another width would shift all that follow.
static_assert(sizeof(RfdHeader) == FENN_RFD_HEADER_BYTES);
bool Received(const FENN_RX *Node) { return (ReadHeader<RfdHeader>(Node).Status & FENN_CB_STATUS_C) != 0; }

// Dumps the controller's counters into the area and adds them to HwStats (a started adapter with an area).
VEK_STATUS DumpCounters(VEK_ADAPTER_HANDLE Handle, VEK_COSK_INTERFACE *Iface) {
    CoskHostBuffer copy(sizeof(FENN_KERNEL_HW_STATS));
    if (!copy) {
        VekMaskedDebugPrint(0x200, "_VekCoskGetAdapterStatistics: Memory allocation failed\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Without an area there is nothing to dump into; this is a success and HwStats keeps its
    // numbers.
    if (Iface->StatsKernel == nullptr) return VEK_SUCCESS;
    _VekCoskCsrIssueCommand(Handle, FENN_CU_DUMP_RESET, 0);
    // The controller writes the area on its own, so it gets a fixed time and the marker read below
    // shows whether it finished.
    VekDelayMilliseconds(kDumpMilliseconds);
    auto *stats = copy.As<FENN_KERNEL_HW_STATS>();
    VekKtoUMemcpy(stats, Iface->StatsKernel, sizeof(*stats));
    UINT32 done = 0;
    std::memcpy(&done, reinterpret_cast<const UINT8 *>(stats) + FENN_DUMP_DONE_OFFSET, sizeof(done));
    // Without the marker the area may be stale or half written, so none of it is added; the totals
    // simply stay as they were.
    if (done != FENN_DUMP_RESET_DONE) return VEK_SUCCESS;
    const UINT32 zero = 0;
    // The marker is wiped after use. Otherwise the next call could take this dump's marker for its
    // own and add the same counters twice.
    VekUtoKMemcpy(static_cast<UINT8 *>(Iface->StatsKernel) + FENN_DUMP_DONE_OFFSET, &zero, sizeof(zero));
    // The counters are taken as one run of 32-bit values starting at XmtGoodFrames, in the order
    // of HwStats.
    const UINT32 *counters = &stats->XmtGoodFrames;
    // The dump command also resets the controller's counters, so each dump is an increment: 5
    // frames and then 3 make 8.
    for (UINT32 i = 0; i < FENN_HW_COUNTERS; ++i) Iface->HwStats[i] += counters[i];
    return VEK_SUCCESS;
}

}  // namespace

// ---- Allocation and release --------------------------------------------------------------------------------------

VEK_STATUS _VekCoskAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Freeing also stops an adapter that is running, so it has to be started again after its ring
    // is replaced.
    _VekCoskFreeTransmitResources(Handle);  // a ring already there is not left behind
    const UINT32 count = Amount(AllocationAmount, VEK_COSK_DEFAULT_CBS);
    // Besides its device record each node gets a host buffer of the same size, which
    // _VekCoskLoadPackets fills in advance. Returning false here makes the whole ring fail.
    FENN_CB *ring = AllocateRing<FENN_CB, FENN_COMMAND_BLOCK>(Handle, count, FENN_CB_BYTES, FreeCbRing, [](FENN_CB &Node) {
        Node.LoadedPacket = static_cast<UINT8 *>(_VekAllocateMemory(FENN_CB_BYTES, __FILE__, __LINE__));
        return Node.LoadedPacket != nullptr;
    });
    if (ring == nullptr) {
        VekMaskedDebugPrint(0x200, "CB resource allocation failed.\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Equal send and clean-up pointers mean that nothing is queued. The head stays on the first
    // array element for the ring's life, since the release depends on it.
    iface->CuControlQueueHead = iface->CbToCleanUp = iface->CbToSend = ring;
    VekMaskedDebugPrint(0x200, "CB descriptor ring at physical addr: 0x%08X'%08X\n",
                        static_cast<UINT32>(ring->KernelPhysical >> 32), static_cast<UINT32>(ring->KernelPhysical));
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekCoskFreeReceiveResources(Handle);
    const UINT32 count = Amount(AllocationAmount, VEK_COSK_DEFAULT_RFDS);
    // Receive nodes need nothing beyond the descriptor, whose frame buffer is part of FENN_RFD.
    FENN_RX *ring = AllocateRing<FENN_RX, FENN_RFD>(Handle, count, sizeof(FENN_RFD), FreeRxRing,
                                                    [](FENN_RX &) { return true; });
    if (ring == nullptr) {
        VekMaskedDebugPrint(0x200, "RX resource allocation failed.\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Reading starts at the head, where the receive unit will also start.
    iface->RuControlQueueHead = iface->RxToProcess = ring;
    VekMaskedDebugPrint(0x200, "RX descriptor ring at physical addr: 0x%08X'%08X\n",
                        static_cast<UINT32>(ring->KernelPhysical >> 32), static_cast<UINT32>(ring->KernelPhysical));
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) {
        VekMaskedDebugPrint(0x200, "_VekCoskFreeTransmitResources: Handle is not valid\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    // No ring is a success, which lets the allocation call this without looking first.
    if (iface->CuControlQueueHead == nullptr) return VEK_SUCCESS;
    // The units own blocks while the adapter runs.
    if (iface->AdapterStarted) _VekCoskStopAdapter(Handle);
    VekMaskedDebugPrint(0x200, "_VekCoskFreeTransmitResources: freeing virtual memory.\n");
    FreeCbRing(Handle, iface->CuControlQueueHead);
    // All three pointers go together: later calls then report a missing resource instead of
    // walking freed nodes.
    iface->CuControlQueueHead = iface->CbToCleanUp = iface->CbToSend = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (iface->RuControlQueueHead == nullptr) return VEK_SUCCESS;
    // The receive unit writes into these descriptors by itself, so it must be halted before their
    // memory goes back.
    if (iface->AdapterStarted) _VekCoskStopAdapter(Handle);
    FreeRxRing(Handle, iface->RuControlQueueHead);
    iface->RuControlQueueHead = iface->RxToProcess = nullptr;
    return VEK_SUCCESS;
}

// ---- Ring set-up at start --------------------------------------------------------------------------------------

void _VekCoskSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || iface->CuControlQueueHead == nullptr) return;
    CoskHostBuffer image(FENN_CB_BYTES);
    if (!image) return;
    auto *block = image.As<FENN_COMMAND_BLOCK>();
    FENN_CB *node = iface->CuControlQueueHead;
    // Tested at the end because the walk begins on the node it stops at; a plain while loop would
    // do nothing.
    do {
        std::memset(block, 0, FENN_CB_BYTES);
        block->u.Tcb.TcbByteCount = FENN_TCB_END_OF_FRAME;
        block->u.Tcb.TbdArray = FENN_NO_TBD_ARRAY;
        // The controller follows physical addresses. The cast loses nothing, as AllocateRing
        // accepted only records below 4 GB. The last block links to the first, so the controller
        // sees a ring as well.
        block->Link = static_cast<UINT32>(node->Next->KernelPhysical);
        VekUtoKMemcpy(node->KernelVirtual, block, FENN_CB_BYTES);
        node->TxBytes = 0;
        node = node->Next;
    } while (node != iface->CuControlQueueHead);
    // Anything queued before is forgotten: both pointers on the head mean an empty ring.
    iface->CbToSend = iface->CbToCleanUp = iface->CuControlQueueHead;
    _VekCoskDebugPrintTransmitRing(Handle);
}

void _VekCoskSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || iface->RuControlQueueHead == nullptr) return;
    FENN_RX *node = iface->RuControlQueueHead;
    do {
        RfdHeader header{};
        header.RbdAddress = FENN_NO_TBD_ARRAY;
        header.Size = FENN_RFD_BUFFER_BYTES;
        header.Link = static_cast<UINT32>(node->Next->KernelPhysical);
        // Only the last descriptor ends the list: in a ring of three the commands are 0, 0 and the
        // end mark. It keeps the receive unit from running round into descriptors the driver has
        // not read yet.
        header.Command = node->Next == iface->RuControlQueueHead ? FENN_CB_END_OF_LIST : 0;
        // The descriptor with its buffer is zeroed first and the header laid over it; the other
        // order would wipe the link.
        VekKMemset(node->KernelVirtual, 0, sizeof(FENN_RFD));
        VekUtoKMemcpy(node->KernelVirtual, &header, sizeof(header));
        node = node->Next;
    } while (node != iface->RuControlQueueHead);
    iface->RxToProcess = iface->RuControlQueueHead;
}

// ---- Transmit ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskTransmitFrame(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data, UINT32 DataLength) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || Block == nullptr || (Data == nullptr && DataLength != 0)) return VEK_INVALID_PARAMETER;
    // A longer frame is cut to the maximum without an error, which keeps the copy within the
    // block's data area.
    const UINT32 length = std::min(DataLength, FENN_MAX_FRAME);
    if (length != 0) std::memcpy(Block->u.Tcb.ImmediateData, Data, length);
    // The byte count and the end-of-frame flag share one 16-bit word.
    Block->u.Tcb.TcbByteCount = static_cast<UINT16>(length | FENN_TCB_END_OF_FRAME);
    // Counted in steps of 8 bytes, so 1000 bytes give 125. The field has 8 bits, so FENN_MAX_FRAME
    // must stay below 2048 for the value to fit.
    Block->u.Tcb.Threshold = static_cast<UINT8>(length / 8);
    Block->Command = FENN_CB_TRANSMIT;
    Block->u.Tcb.TbdArray = FENN_NO_TBD_ARRAY;
    Block->u.Tcb.TbdNumber = 1;
    // Noted on the current node, so this callback has to run before the send pointer moves on. The
    // count is added to the byte total when the block is reclaimed.
    iface->CbToSend->TxBytes = length;
    return VEK_SUCCESS;
}

// There is a single ring, so the queue number and flags are not used. The frame itself is built by
// _VekCoskTransmitFrame, called back with the block that _VekCoskExecuteCb prepares.
VEK_STATUS _VekCoskTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, void *Data, UINT32 Length, UINT32 *) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!iface->CommandUnitRunning) {
        VekMaskedDebugPrint(0x200, "_VekCoskTransmitData: VEK_ADAPTER_START_REQUIRED!!!\n");
        return VEK_ADAPTER_START_REQUIRED;
    }
    return _VekCoskExecuteCb(Handle, Data, Length, _VekCoskTransmitFrame);
}

VEK_STATUS _VekCoskTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = _VekCoskTransmitDataOnQueue(Handle, Queue, Data, Length, Flags);
    if (status != VEK_SUCCESS) return status;
    // Queuing has moved the send pointer on, so the block just filled is the one before it. This
    // holds only as long as nobody else queues a block in between.
    const FENN_CB *queued = iface->CbToSend->Previous;
    // Timeout counts polls with 1 microsecond of delay each, so the real wait is somewhat longer.
    // With 0 the result is a timeout without a look at the block; in either case the frame stays
    // queued.
    for (UINT32 i = 0; i < Timeout; ++i) {
        if (Completed(queued)) return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    return VEK_TRANSMIT_PACKET_TIMED_OUT;
}

// Works on a host image of full block size. The link has to survive the wipe, since without it the
// controller's ring would be broken at this block.
void _VekCoskCleanCb(FENN_COMMAND_BLOCK *Block) {
    const UINT32 link = Block->Link;
    std::memset(Block, 0, FENN_CB_BYTES);
    Block->Link = link;
    Block->u.Tcb.TbdArray = FENN_NO_TBD_ARRAY;
}

VEK_STATUS _VekCoskGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, UINT32 *Count) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    if (iface->CbToSend == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Equal pointers mean that nothing is outstanding, so there is nothing to reclaim.
    if (iface->CbToSend != iface->CbToCleanUp) {
        // The newest completed block: the unit is suspended on it, every older one is done with.
        FENN_CB *newest = nullptr;
        // Goes backwards from the send pointer, so the first completed block met is the newest. In
        // a ring of 8 with blocks 0 to 2 done, clean-up at 0 and send at 3, it looks at 3 and
        // stops at 2.
        for (FENN_CB *node = iface->CbToSend; node != iface->CbToCleanUp; node = node->Previous) {
            if (Completed(node)) {
                newest = node;
                break;
            }
        }
        if (newest != nullptr && iface->CbToCleanUp != newest) {
            CoskHostBuffer image(FENN_CB_BYTES);
            if (!image) {
                VekMaskedDebugPrint(0x200, "_VekCoskGetTransmitResourceCountOnQueue: Memory allocation failed\n");
                return VEK_RESOURCE_ALLOCATION_FAILED;
            }
            auto *block = image.As<FENN_COMMAND_BLOCK>();
            // Reclaims from the old clean-up pointer up to, but not including, the newest
            // completed block. In the example blocks 0 and 1 are reset and clean-up moves to 2.
            for (FENN_CB *node = iface->CbToCleanUp; node != newest; node = node->Next) {
                // The header is enough: _VekCoskCleanCb keeps just the link from it and rebuilds
                // the rest.
                VekKtoUMemcpy(block, node->KernelVirtual, sizeof(FENN_COMMAND_BLOCK_HEADER));
                // TxBytes is set to zero right after being added, so a frame is counted once.
                // Blocks that carried no frame add nothing.
                if ((block->Status & FENN_CB_STATUS_C) != 0) iface->HwStats[kTotalBytesTransmitted] += node->TxBytes;
                node->TxBytes = 0;
                _VekCoskCleanCb(block);
                // This also removes the completion bit from the device record, so on the next lap
                // the block is not mistaken for one already sent.
                VekUtoKMemcpy(node->KernelVirtual, block, FENN_CB_BYTES);
            }
            iface->CbToCleanUp = newest;
        }
    }
    UINT32 free = 0;
    // Counts the blocks after the send pointer. In the example these are 4, 5, 6, 7, 0 and 1, so 6
    // are free. The block at the send pointer is not counted, which keeps a full ring
    // distinguishable from an empty one.
    for (FENN_CB *node = iface->CbToSend->Next; node != iface->CbToCleanUp && node != iface->CbToSend; node = node->Next) {
        ++free;
    }
    // An empty ring offers all blocks but one: 7 of 8.
    if (iface->CbToSend == iface->CbToCleanUp) free = RingSize(iface->CuControlQueueHead) - 1;
    *Count = free;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr || PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    // Every packet lies wholly inside the buffer and fits a preload buffer.
    if (PacketSize == 0 || PacketSize > Handle->MaxPacketSize || PacketSize > BufferSize || PacketSize > FENN_CB_BYTES) {
        return VEK_INVALID_PARAMETER;
    }
    UINT32 free = 0;
    // Asking for the count also reclaims finished blocks, so the number is up to date.
    const VEK_STATUS status = _VekCoskGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (status != VEK_SUCCESS) return status;
    *PacketCount = std::min(*PacketCount, free);
    const auto *bytes = static_cast<const UINT8 *>(Data);
    UINT32 offset = 0;
    // A local walk: the preload buffers are filled, but nothing is queued and the send pointer
    // stays where it is.
    FENN_CB *node = iface->CbToSend;
    for (UINT32 i = 0; i < *PacketCount; ++i, node = node->Next) {
        // Starts over when less than a whole packet is left. With 100 bytes and packets of 40 the
        // offsets are 0, 40, 0, 40. The offset does not exceed BufferSize, so the subtraction
        // cannot wrap.
        if (BufferSize - offset < PacketSize) offset = 0;
        std::memcpy(node->LoadedPacket, bytes + offset, PacketSize);
        node->LoadedPacketSize = PacketSize;
        offset += PacketSize;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    if (iface->CbToSend == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Taken before the first send. Each frame queued moves the ring's send pointer on, and this
    // pointer keeps step with it through the preloaded buffers.
    FENN_CB *node = iface->CbToSend;
    VEK_STATUS status = VEK_SUCCESS;
    // With data the packets are loaded first. Without it the packets from an earlier load are sent
    // again, so the buffers must have been filled before; only the number is limited to the free
    // blocks.
    if (Data != nullptr) {
        status = VekLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        UINT32 free = 0;
        status = _VekCoskGetTransmitResourceCountOnQueue(Handle, Queue, &free);
        if (status != VEK_SUCCESS) return status;
        *PacketCount = std::min(*PacketCount, free);
        VekMaskedDebugPrint(0x200, "Packet Count = %d\n", static_cast<int>(*PacketCount));
    }
    // Stops at the first frame that could not be queued; the count says how many were.
    UINT32 sent = 0;
    for (; sent < *PacketCount; ++sent, node = node->Next) {
        // The stored size goes with each buffer, so packets from loads of different sizes can
        // follow each other.
        status = VekTransmitData(Handle, node->LoadedPacket, node->LoadedPacketSize, nullptr);
        if (status != VEK_SUCCESS) break;
    }
    *PacketCount = sent;
    return status;
}

// ---- Unit switches -----------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) {
        if (iface->CommandUnitRunning) return VEK_SUCCESS;
        if (!iface->AdapterStarted) VekMaskedDebugPrint(0x200, "_VekCoskSetTransmitUnit: WARNING!!! AdapterStarted is FALSE!\n");
        VekMaskedDebugPrint(0x200, "Enabling the command unit!\n");
        // The first block needs a start command of its own; later ones go through
        // _VekCoskExecuteCb.
        return _VekCoskIssueFirstCb(Handle);
    }
    VekMaskedDebugPrint(0x200, "Disabling the command unit!\n");
    // The unit is switched off by a block queued in the ring, not by a register write. The running
    // flag is cleared whatever the result, so further transmits are refused until the unit is
    // enabled again.
    const VEK_STATUS status = _VekCoskExecuteCb(Handle, nullptr, 0, _VekCoskDisableCommandUnit);
    iface->CommandUnitRunning = FALSE;
    return status;
}

// The masked bits are returned unshifted, ready to be compared with the FENN_RU values. If the
// register cannot be read and nothing was stored, the result is 0.
UINT8 _VekCoskGetReceiveUnitStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT16 status = 0;
    VekReadMacRegister16(Handle, COSK_CSR_STATUS, &status);
    return static_cast<UINT8>(status & FENN_RU_STATUS_MASK);
}

VEK_STATUS _VekCoskSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) {
        if (iface->ReceiveUnitRunning) return VEK_SUCCESS;
        if (iface->RxToProcess == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
        VekMaskedDebugPrint(0x200, "Enabling the receive unit\n");
        // The unit starts at the descriptor the driver will read next, not at the head, so that
        // both stay in step after a stop in the middle of the ring.
        const VEK_STATUS status =
            _VekCoskCsrIssueCommand(Handle, FENN_RU_START, static_cast<UINT32>(iface->RxToProcess->KernelPhysical));
        VekDelayMilliseconds(kUnitSwitchMilliseconds);
        const UINT8 unit = _VekCoskGetReceiveUnitStatus(Handle);
        // The unit's own state is the proof: the running flag is set only after it reports ready,
        // and a unit that does not is reported as such whatever the command returned.
        if (unit != FENN_RU_READY) {
            VekMaskedDebugPrint(0x200, "RU did not start RuStatus = %02X\n", unit);
            return VEK_ADAPTER_START_REQUIRED;
        }
        iface->ReceiveUnitRunning = TRUE;
        return status;
    }
    if (!iface->ReceiveUnitRunning) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x200, "Stopping the receive unit\n");
    const VEK_STATUS status = _VekCoskCsrIssueCommand(Handle, FENN_RU_ABORT, 0);
    VekDelayMilliseconds(kUnitSwitchMilliseconds);
    // The flag stays set when the unit is still ready, so calling again repeats the abort instead
    // of returning early.
    if (_VekCoskGetReceiveUnitStatus(Handle) == FENN_RU_READY) {
        VekMaskedDebugPrint(0x200, "RU did not stop\n");
        return VEK_ADAPTER_START_REQUIRED;
    }
    iface->ReceiveUnitRunning = FALSE;
    return status;
}

// ---- Receive -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskSetReceiveUnitAfterRnr(VEK_ADAPTER_HANDLE Handle) {
    // Makes no checks of its own: the handle must be valid and the receive ring present, as
    // _VekCoskCheckReceiveNoResources makes sure. The unit restarts on the descriptor at
    // RxToProcess, which has to be free by then.
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    return _VekCoskCsrIssueCommand(Handle, FENN_RU_START, static_cast<UINT32>(iface->RxToProcess->KernelPhysical));
}

void _VekCoskCheckReceiveNoResources(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || iface->RxToProcess == nullptr) return;
    // Only a unit that ran out of descriptors is restarted; one that is ready or stopped is left
    // alone.
    if (_VekCoskGetReceiveUnitStatus(Handle) != FENN_RU_NO_RESOURCES) return;
    VekMaskedDebugPrint(0x200, "RNR at Rx pointers: RxToProcess=%8p\n", static_cast<void *>(iface->RxToProcess));
    _VekCoskSetReceiveUnitAfterRnr(Handle);
}

// Reads the header first, so that the link to the next descriptor survives the rewrite. The order
// matters: the descriptor becomes the new end of the list before the old end loses its mark, so
// the list has an end at every moment. In a ring of 4, giving back 0 marks 0 and then unmarks 3.
void _VekCoskReturnRfdToRfa(VEK_ADAPTER_HANDLE, FENN_RX *Node) {
    RfdHeader header = ReadHeader<RfdHeader>(Node);
    header.Status = 0;
    header.Command = FENN_CB_END_OF_LIST;
    header.ActualSize = 0;
    header.RbdAddress = FENN_NO_TBD_ARRAY;
    header.Size = FENN_RFD_BUFFER_BYTES;
    VekUtoKMemcpy(Node->KernelVirtual, &header, sizeof(header));
    // The previous end of the list hands on to the descriptor just given back.
    RfdHeader previous = ReadHeader<RfdHeader>(Node->Previous);
    previous.Command = 0;
    VekUtoKMemcpy(Node->Previous->KernelVirtual, &previous, sizeof(previous));
}

VEK_STATUS _VekCoskReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, void *Data, UINT32 *Length,
                                      UINT32 *StatusFlags) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (iface->RxToProcess == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    FENN_RX *node = iface->RxToProcess;
    // One snapshot serves for the status, flags and length, so they belong together.
    const RfdHeader header = ReadHeader<RfdHeader>(node);
    if ((header.Status & FENN_CB_STATUS_C) == 0) {
        // Nothing to read may mean that the unit has stopped for want of descriptors, so an idle
        // poll also gets it going again.
        _VekCoskCheckReceiveNoResources(Handle);
        return VEK_NO_RECEIVE_IS_PENDING;
    }
    // Both flags must be set for the count to be complete. If not, the call reports a failure but
    // still copies the data and gives the descriptor back, so one bad frame does not block the
    // ring.
    VEK_STATUS status = (header.ActualSize & (FENN_RFD_EOF | FENN_RFD_F)) == (FENN_RFD_EOF | FENN_RFD_F)
                            ? VEK_SUCCESS
                            : VEK_HARDWARE_FAILURE;
    if (StatusFlags != nullptr) *StatusFlags = header.ActualSize & FENN_RFD_EOF;
    // The flags share the 16-bit word with the count and are masked off here.
    UINT32 length = header.ActualSize & FENN_RFD_COUNT;
    // A length past the descriptor's buffer is the controller's fault: no more than the buffer is read.
    if (length > FENN_RFD_BUFFER_BYTES) {
        status = VEK_HARDWARE_FAILURE;
        length = FENN_RFD_BUFFER_BYTES;
    }
    // On entry Length is the room in Data, on return the bytes copied: room for 100 and a frame of
    // 1500 gives 100, and the rest is gone with the descriptor. Without Data the frame's full
    // length is returned, but the frame is used up all the same.
    if (Data != nullptr && Length != nullptr && length != 0) {
        *Length = std::min(*Length, length);
        VekKtoUMemcpy(Data, node->KernelVirtual->Buffer, *Length);
    } else if (Length != nullptr) {
        *Length = length;
    }
    // Counts the frame's length, even when less was copied.
    iface->HwStats[kTotalBytesReceived] += length;
    _VekCoskReturnRfdToRfa(Handle, node);
    // This must come before RxToProcess moves on, because a restart begins at that pointer. When
    // all descriptors were full, the one just given back is the only free one; the unit goes on
    // there while the driver reads the next, older frame.
    _VekCoskCheckReceiveNoResources(Handle);
    iface->RxToProcess = node->Next;
    return status;
}

VEK_STATUS _VekCoskGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, UINT32 *Count) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = 0;
    if (iface->RxToProcess == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const FENN_RX *node = iface->RxToProcess;
    // Stops at the first descriptor not yet filled, or after one lap when all of them are.
    do {
        if (!Received(node)) break;
        ++*Count;
        node = node->Next;
    } while (node != iface->RxToProcess);
    // Done only when nothing is pending. Otherwise RxToProcess is an unread frame, and a restart
    // there would overwrite it.
    if (*Count == 0) _VekCoskCheckReceiveNoResources(Handle);
    return VEK_SUCCESS;
}

// ---- Queue-0 forms -----------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags) {
    // The forms without a queue number pass 0, which the functions above ignore.
    return _VekCoskTransmitDataOnQueue(Handle, 0, Data, Length, Flags);
}
VEK_STATUS _VekCoskTransmitDataAndConfirm(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 Timeout,
                                          UINT32 *Flags) {
    return _VekCoskTransmitDataOnQueueAndConfirm(Handle, 0, Data, Length, Timeout, Flags);
}
VEK_STATUS _VekCoskReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *StatusFlags) {
    return _VekCoskReceiveDataOnQueue(Handle, 0, Data, Length, StatusFlags);
}
VEK_STATUS _VekCoskGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    return _VekCoskGetTransmitResourceCountOnQueue(Handle, 0, Count);
}
VEK_STATUS _VekCoskGetReceivePacketsPending(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    return _VekCoskGetReceiveResourceCountOnQueue(Handle, 0, Count);
}

// ---- Control structures and amounts ------------------------------------------------------------------------------

VEK_STATUS _VekCoskGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Copy) {
    if (Copy == nullptr) return VEK_INVALID_PARAMETER;
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (iface->CuControlQueueHead == nullptr) return VEK_ADAPTER_START_REQUIRED;
    // A flat copy of the first node: its pointers still refer to the live ring and go stale when
    // that is freed. Copy needs room for a whole FENN_CB.
    std::memcpy(Copy, iface->CuControlQueueHead, sizeof(FENN_CB));
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Copy) {
    if (Copy == nullptr) return VEK_INVALID_PARAMETER;
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (iface->RuControlQueueHead == nullptr) return VEK_ADAPTER_START_REQUIRED;
    // As for transmit, the copy shares the ring's memory, and Copy needs room for a whole FENN_RX.
    std::memcpy(Copy, iface->RuControlQueueHead, sizeof(FENN_RX));
    return VEK_SUCCESS;
}

// Counted from the ring itself, so it gives what was really allocated, including the default when
// 0 was asked for. A count of 0 means that there is no ring.
VEK_STATUS _VekCoskGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount) {
    if (Amount == nullptr) return VEK_INVALID_PARAMETER;
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Amount = RingSize(iface->CuControlQueueHead);
    return *Amount != 0 ? VEK_SUCCESS : VEK_RESOURCE_IS_UNAVAILABLE;
}

// Counts every receive descriptor, filled or not; the number of waiting frames comes from
// _VekCoskGetReceiveResourceCountOnQueue.
VEK_STATUS _VekCoskGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount) {
    if (Amount == nullptr) return VEK_INVALID_PARAMETER;
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Amount = RingSize(iface->RuControlQueueHead);
    return *Amount != 0 ? VEK_SUCCESS : VEK_RESOURCE_IS_UNAVAILABLE;
}

// ---- Statistics ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskAllocateStatisticsArea(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // An area already in place is kept, so repeated calls neither leak memory nor repeat the
    // address command.
    if (iface->StatsKernel != nullptr) return VEK_SUCCESS;
    VEK_PHYSICAL_ADDRESS physical = 0;
    void *area = _VekAllocateDeviceDmaMemory(Handle, kStatsBytes, kStatsAlignment, &physical, __FILE__, __LINE__);
    if (area != nullptr) {
        VekMaskedDebugPrint(0x200, "Allocated stats memory at 0x%08x'%08x\n", static_cast<UINT32>(physical >> 32),
                            static_cast<UINT32>(physical));
    }
    // The whole area must be reachable through the 32-bit dump address.
    if (area == nullptr || !_VekCoskBelow4G(physical, kStatsBytes)) {
        // The pointer has not been stored yet, so this is the last chance to give the area back.
        if (area != nullptr) _VekFreeDeviceDmaMemory(Handle, area, __FILE__, __LINE__);
        VekMaskedDebugPrint(0x200, "Stats memory either out of range for adapter or failed to allocate\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Zeroed before the controller learns the address, so that no leftover value is taken for the
    // marker of a finished dump.
    VekKMemset(area, 0, kStatsBytes);
    iface->StatsKernel = area;
    VekMaskedDebugPrint(0x200, "Issuing CSR command giving HW stats memory address\n");
    // The dump command in DumpCounters carries no address and relies on this one having been sent.
    // The cast loses nothing, as the range was checked above.
    _VekCoskCsrIssueCommand(Handle, FENN_CU_DUMP_ADDRESS, static_cast<UINT32>(physical));
    return VEK_SUCCESS;
}

void _VekCoskFreeStatisticsArea(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || iface->StatsKernel == nullptr) return;
    _VekFreeDeviceDmaMemory(Handle, iface->StatsKernel, __FILE__, __LINE__);
    // Null makes DumpCounters skip the dump and lets a later call allocate a new area.
    iface->StatsKernel = nullptr;
}

VEK_STATUS _VekCoskGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Remains the result when the adapter is stopped; the buffer is then still filled, with the
    // totals gathered so far.
    VEK_STATUS status = VEK_ADAPTER_START_REQUIRED;
    if (iface->AdapterStarted) {
        // Runs before the buffer is checked, so a call without a buffer still brings the totals up
        // to date.
        status = DumpCounters(Handle, iface);
        if (status != VEK_SUCCESS) return status;
    }
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    if (Size < kStatsBytes) return VEK_NOT_ENOUGH_SPACE;
    std::memcpy(Buffer, iface->HwStats, kStatsBytes);
    return status;
}

VEK_STATUS _VekCoskUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN, BOOLEAN) {
    // The call is made for the dump alone. It reports the missing buffer as an invalid parameter,
    // which is expected and therefore dropped.
    _VekCoskGetAdapterStatistics(Handle, nullptr, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Draws off what the controller has counted so far. Without it, events from before the
    // clearing would turn up in the new totals.
    VekUpdateTxRxStatistics(Handle, FALSE, FALSE);
    std::memset(iface->HwStats, 0, kStatsBytes);
    // Wipes the last dump too, along with its marker, so that nothing of it can be added later.
    if (iface->StatsKernel != nullptr) VekKMemset(iface->StatsKernel, 0, sizeof(FENN_KERNEL_HW_STATS));
    return VEK_SUCCESS;
}

// An invalid handle gives 0, the same as no failures. The totals are refreshed first, which on a
// started adapter takes the time of a dump.
UINT32 _VekCoskGetHwStatFailures(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return 0;
    _VekCoskUpdateTxRxStatistics(Handle, FALSE, FALSE);
    return static_cast<UINT32>(iface->HwStats[kRcvCrcErrors] + iface->HwStats[kRcvAlignmentErrors]);
}

// ---- Debug prints ----------------------------------------------------------------------------------------------------

void _VekCoskDebugPrintTransmitRing(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    // The mask is tested up front because the loop copies a header from device memory for every
    // block, which would be wasted when nothing is printed.
    if (iface == nullptr || iface->CuControlQueueHead == nullptr || (VekGetCurrentDebugPrintMask() & 0x200) == 0) return;
    VekMaskedDebugPrint(0x200, "Tx pointers: CbToSend=%8p, CbToCleanUp=%8p\n", static_cast<void *>(iface->CbToSend),
                        static_cast<void *>(iface->CbToCleanUp));
    const FENN_CB *node = iface->CuControlQueueHead;
    do {
        // Read while the controller may be working, so the lines of one listing can come from
        // slightly different moments.
        const FENN_COMMAND_BLOCK_HEADER header = ReadHeader<FENN_COMMAND_BLOCK_HEADER>(node);
        VekMaskedDebugPrint(0x200, "CB %08X: status %04X command %04X link %08X\n",
                            static_cast<UINT32>(node->KernelPhysical), header.Status, header.Command, header.Link);
        node = node->Next;
    } while (node != iface->CuControlQueueHead);
}

void _VekCoskDebugPrintReceiveRing(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    // Same early exit as for the transmit ring: without the mask no descriptor is read.
    if (iface == nullptr || iface->RuControlQueueHead == nullptr || (VekGetCurrentDebugPrintMask() & 0x200) == 0) return;
    VekMaskedDebugPrint(0x200, "Rx pointers: RxToProcess=%8p\n", static_cast<void *>(iface->RxToProcess));
    const FENN_RX *node = iface->RuControlQueueHead;
    do {
        const RfdHeader header = ReadHeader<RfdHeader>(node);
        VekMaskedDebugPrint(0x200, "RFD %08X: status %04X command %04X size %04X\n",
                            static_cast<UINT32>(node->KernelPhysical), header.Status, header.Command, header.ActualSize);
        node = node->Next;
    } while (node != iface->RuControlQueueHead);
}
