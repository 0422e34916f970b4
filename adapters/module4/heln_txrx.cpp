// Adapter module 4: transmit and receive through the port's one NIC queue pair. Sends take a buffer of the
// library's transmit pool and one 64-byte work request; receives use the queue's own buffers, receive work
// request i always on buffer i.
#include <algorithm>
#include <cstring>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Used for the transmit pool and for the receive buffers alike when the caller leaves the amount
// open.
constexpr UINT32 kDefaultBuffers = 32;
constexpr UINT32 kDefaultIndexEntries = 64;
constexpr UINT32 kReceiveWorkAtStart = 30;
constexpr UINT32 kConfirmFlag = 0x8;
// kConfirmFlag is the bit a caller sets in TransmitFlags; kConfirmBit is what it becomes in the
// control word of the work request. The two are not interchangeable.
constexpr UINT32 kConfirmBit = 0x80000000u;
constexpr UINT32 kSendWork = 0x800000;
// Keeps the low 18 bits of a queue number, so that it cannot run into kSendWork at bit 23 or the
// count from bit 24 up in the doorbell word.
constexpr UINT32 kQueueMask = 0x3FFFF;
// The registers that the promiscuous-mode and receive-default routines treat as one set: the first
// clears all four before choosing, the second turns all four on.
constexpr UINT32 kRxFilters[] = {0x6020, 0x6028, 0x6018, 0x6030};

// Computed anew at each use rather than stored, so the receive allocation, the length in the work
// requests and the clearing of a buffer all depend on it giving the same result. The cap of 4096
// equals the alignment asked for receive buffers, which keeps each of them inside one 4096-byte
// block.
UINT32 BufferBytes() { return std::min<UINT32>(VekGetMaximumContiguousAllocationSize(), 4096); }
// Both 0 and 0xFFFFFFFF mean that the caller has no wish: Amount(0, 32) and Amount(0xFFFFFFFF, 32)
// give 32, while Amount(5, 32) gives 5.
UINT32 Amount(UINT32 Requested, UINT32 Default) {
    return Requested == 0 || Requested == 0xFFFFFFFF ? Default : Requested;
}
// Each port's registers lie 0x200 apart: lan_id 0 gives 0, lan_id 1 gives 0x200, lan_id 2 gives
// 0x400.
UINT32 PortBase(VEK_ADAPTER_HANDLE Handle) { return static_cast<UINT32>(_VekHelnHw(Handle)->lan_id) << 9; }
// Steps to the following ring slot and wraps: with Size 4, slot 2 gives 3 and slot 3 gives 0. A
// Size of 0 also gives 0.
UINT32 Next(UINT32 Slot, UINT32 Size) { return Slot + 1 >= Size ? 0 : Slot + 1; }

// The QP whose send ring exists, or null.
HELN_SW_QP_CONTEXT *RunningQp(VEK_ADAPTER_HANDLE Handle) {
    // The senders rely on all of these conditions: BaseVirtual is written through, Size is a
    // divisor when Head advances, and TxBufferIndex is read for every request placed. A QP that
    // lacks one of them is treated as if there were none.
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    return qp != nullptr && qp->SQ.BaseVirtual != nullptr && qp->SQ.Size != 0 && qp->TxBufferIndex != nullptr ? qp
                                                                                                              : nullptr;
}

// Describes a frame that lies whole in one fragment, so the same length appears twice: as the
// total and in the upper half of tag_val_frag0_len. A length of 60 gives 0x003C0000 there. The
// length must fit in 16 bits, which the callers ensure by checking it against the pool's buffer
// size.
heln_sq_wqe SendWqe(UINT32 Control, UINT32 Length, VEK_PHYSICAL_ADDRESS Buffer) {
    heln_sq_wqe wqe{};
    wqe.checksum_lso_ctrl = Control;
    wqe.total_payload_len = Length;
    wqe.tag_val_frag0_len = Length << 16;
    wqe.frag0_addr = Buffer;
    return wqe;
}

// Records the buffer of the send ring's next slot and writes the request there. The slot's earlier buffer goes
// back before the new one is recorded: a request a burst loaded and never sent (a burst send stops one short of
// the ring) still holds its use, which no completion gives back once the record is overwritten, and burst after
// burst the pool would run dry. A slot whose send was confirmed holds no buffer any more.
void PutSendWqe(VEK_ADAPTER_HANDLE Handle, HELN_SW_QP_CONTEXT *Qp, const heln_sq_wqe &Wqe, UINT32 Buffer) {
    // A reference into the index, not a copy: the release works on the slot's own record, and the
    // assignment after it stores the new buffer in the same place.
    UINT32 &held = Qp->TxBufferIndex[Qp->SQ.Tail];
    if (held != VEK_NO_TX_BUFFER) (void)_VekReleaseTransmitBufferAt(Handle, &held, 0);
    held = Buffer;
    // The slot's byte position is Tail times the request size, so slot 3 starts at byte 192. Tail
    // moves only after the copy, and nothing reaches the hardware until the doorbell is written.
    VekUtoKMemcpy(static_cast<UINT8 *>(Qp->SQ.BaseVirtual) + Qp->SQ.Tail * HELN_WQE_BYTES, &Wqe, sizeof(Wqe));
    Qp->SQ.Tail = Next(Qp->SQ.Tail, Qp->SQ.Size);
}

// A failed query counts as no resources, so callers have a single case to handle: with 0, a burst
// load reports zero packets and touches no ring slot.
UINT32 TransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    UINT32 count = 0;
    if (VekGetTransmitResourceCountOnQueue(Handle, Queue, &count) != VEK_SUCCESS) return 0;
    return count;
}

}  // namespace

// ---- Resources ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    // Each of the two parts is made only if it is absent, so repeated calls, such as the one on
    // every change of transmit queue, keep the existing pool and index. The pool is made even when
    // there is no QP yet. The status speaks for the pool; without an index RunningQp gives null
    // and the senders find no ring to use.
    VEK_STATUS status = VEK_SUCCESS;
    if (Handle->TxControl.Buffers == nullptr)
        status = _VekAllocateTransmitBuffers(Handle, Amount(AllocationAmount, kDefaultBuffers), BufferBytes(), 0);
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp != nullptr && qp->TxBufferIndex == nullptr)
        _VekHelnAllocateTransmitResourcesPerQueue(Handle, AllocationAmount, CustomData, qp);
    return status;
}

// The index has a place for every slot of the send ring, whatever amount is asked.
VEK_STATUS _VekHelnAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE, UINT32 AllocationAmount, void *,
                                                     HELN_SW_QP_CONTEXT *Qp) {
    // The index is addressed by the send ring's Tail, so it must cover the whole ring: a request
    // for 10 entries is raised to HELN_WQ_ENTRIES, while a larger amount is kept.
    const UINT32 entries = std::max(Amount(AllocationAmount, kDefaultIndexEntries), HELN_WQ_ENTRIES);
    Qp->TxBufferIndex = static_cast<UINT32 *>(_VekAllocateMemory(entries * sizeof(UINT32), __FILE__, __LINE__));
    // Marks each slot as holding no buffer. Otherwise the first request placed in a slot would
    // release whatever number happened to be in the memory.
    if (Qp->TxBufferIndex != nullptr) std::fill_n(Qp->TxBufferIndex, entries, VEK_NO_TX_BUFFER);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData) {
    // Having no QP is not an error here: the call succeeds and nothing is allocated. The queue
    // passed on is 0 because the port has just one set of receive buffers, kept in the QP.
    if (_VekHelnQp(Handle) == nullptr) return VEK_SUCCESS;
    return _VekHelnAllocateReceiveResourcesPerQueue(Handle, AllocationAmount, CustomData, 0);
}

// At most one buffer per slot of the receive ring.
VEK_STATUS _VekHelnAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *,
                                                    UINT32 Queue) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr) return VEK_SUCCESS;
    // A non-null RxBuffersVirtual marks the buffers as present, so a second call keeps them and
    // ignores a different amount. The free routine sets it back to null, after which a new amount
    // takes effect.
    if (qp->RxBuffersVirtual != nullptr) return VEK_SUCCESS;
    const UINT32 count = std::min(Amount(AllocationAmount, kDefaultBuffers), HELN_WQ_ENTRIES);
    qp->RxBuffersPhysical = static_cast<UINT64 *>(_VekAllocateMemory(count * sizeof(UINT64), __FILE__, __LINE__));
    qp->RxBuffersVirtual = static_cast<void **>(_VekAllocateMemory(count * sizeof(void *), __FILE__, __LINE__));
    // Gives up both arrays if either is missing and sets both pointers to null, so that the test
    // at entry sees nothing allocated and a later call can try again.
    if (qp->RxBuffersPhysical == nullptr || qp->RxBuffersVirtual == nullptr) {
        VekMaskedDebugPrint(0x200000, "RX buffers count is zero - skipping allocation.\n");
        _VekFreeMemory(qp->RxBuffersPhysical, __FILE__, __LINE__);
        _VekFreeMemory(qp->RxBuffersVirtual, __FILE__, __LINE__);
        qp->RxBuffersPhysical = nullptr;
        qp->RxBuffersVirtual = nullptr;
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // The arrays are cleared and RxNumBuffers is set before the first buffer is requested, because
    // the failure path below frees by walking all the entries. If buffer 5 of 32 fails, entries 0
    // to 4 hold real buffers and 5 to 31 are null instead of stray pointers.
    std::fill_n(qp->RxBuffersPhysical, count, 0);
    std::fill_n(qp->RxBuffersVirtual, count, nullptr);
    qp->RxNumBuffers = count;
    const UINT32 bytes = BufferBytes();
    for (UINT32 i = 0; i < count; ++i) {
        VEK_PHYSICAL_ADDRESS physical = 0;
        void *buffer = _VekAllocateDeviceDmaMemory(Handle, bytes, 4096, &physical, __FILE__, __LINE__);
        if (buffer == nullptr) {
            VekMaskedDebugPrint(0x200000, "VekHelnAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            _VekHelnFreeReceiveResourcesPerQueue(Handle, Queue);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekKMemset(buffer, 0, bytes);
        // The virtual and physical addresses of a buffer share an index. The work requests take
        // the physical one and the receive path reads through the virtual one, so the two arrays
        // must stay in step.
        qp->RxBuffersVirtual[i] = buffer;
        qp->RxBuffersPhysical[i] = physical;
    }
    return VEK_SUCCESS;
}

// Work requests already written to the receive ring are left as they are and still carry the
// physical addresses, so the hardware must have stopped receiving into these buffers before they
// are freed. A second call finds a null pointer and returns success.
VEK_STATUS _VekHelnFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr || qp->RxBuffersVirtual == nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x200000, "Freeing RX buffers.\n");
    for (UINT32 i = 0; i < qp->RxNumBuffers; ++i) {
        _VekFreeDeviceDmaMemory(Handle, qp->RxBuffersVirtual[i], __FILE__, __LINE__);
        qp->RxBuffersVirtual[i] = nullptr;
        qp->RxBuffersPhysical[i] = 0;
    }
    _VekFreeMemory(qp->RxBuffersPhysical, __FILE__, __LINE__);
    _VekFreeMemory(qp->RxBuffersVirtual, __FILE__, __LINE__);
    qp->RxBuffersPhysical = nullptr;
    qp->RxBuffersVirtual = nullptr;
    qp->RxNumBuffers = 0;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    if (_VekHelnQp(Handle) == nullptr) return VEK_SUCCESS;
    // The per-queue routine ignores its queue number and frees the QP's single set, so the first
    // pass does the work and further passes return at once.
    for (UINT32 queue = 0; queue < _VekHelnInterface(Handle)->NumberOfRxQueues; ++queue)
        _VekHelnFreeReceiveResourcesPerQueue(Handle, queue);
    return VEK_SUCCESS;
}

// Frees only the record of which buffer each slot holds; the buffers belong to the pool and are
// not released here. From then on RunningQp gives null, so nothing can be sent until the index is
// allocated again.
VEK_STATUS _VekHelnFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE, HELN_SW_QP_CONTEXT *Qp) {
    if (Qp == nullptr) return VEK_SUCCESS;
    _VekFreeMemory(Qp->TxBufferIndex, __FILE__, __LINE__);
    Qp->TxBufferIndex = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    // The index goes before the pool, so no slot is left naming a buffer of a pool that is gone.
    // The pool is freed even when there is no QP, and its status is the one returned.
    if (qp != nullptr) {
        for (UINT32 queue = 0; queue < _VekHelnInterface(Handle)->NumberOfTxQueues; ++queue)
            _VekHelnFreeTransmitResourcesPerQueue(Handle, qp);
    }
    return _VekFreeTransmitBuffers(Handle);
}

// ---- Work posting -------------------------------------------------------------------------------------------------

// The hardware takes posted send requests in ring order from where it stopped: the send ring's Head follows it,
// so that the next request is written where the hardware will look for it.
VEK_STATUS _VekHelnPostTransmitWorktoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count) {
    // The doorbell word holds the count from bit 24 up, the send mark at bit 23 and the queue in
    // the low bits: one request on queue 5 gives 0x01800005. Only 8 bits are there for the count,
    // so it must stay below 256. Queue is the NIC queue number, which callers get from
    // _VekHelnNicStartQueue, not the library's queue index.
    VekWriteMacRegister32(Handle, HELN_WORK_DOORBELL, Count << 24 | kSendWork | (Queue & kQueueMask));
    // Head wraps with the ring: with Size 64, Head 63 and a count of 1 it returns to 0. RunningQp
    // guarantees that Size is not 0 here.
    if (HELN_SW_QP_CONTEXT *qp = RunningQp(Handle)) qp->SQ.Head = (qp->SQ.Head + Count) % qp->SQ.Size;
    return VEK_SUCCESS;
}

// Same word as for sends but without the send mark: 30 requests on queue 5 give 0x1E000005. No
// ring position changes here; the receive path moves the Tail itself as completions arrive.
VEK_STATUS _VekHelnPostReceiveWorktoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count) {
    VekWriteMacRegister32(Handle, HELN_WORK_DOORBELL, Count << 24 | (Queue & kQueueMask));
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetupTxRxResources(VEK_ADAPTER_HANDLE Handle) {
    _VekHelnSetupReceiveStructures(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    return _VekHelnSetupReceiveStructuresPerQueue(Handle, 0);
}

VEK_STATUS _VekHelnSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    // Without a QP or a receive ring there is nothing to set up, and this counts as success.
    if (qp == nullptr || qp->RQ.BaseVirtual == nullptr) return VEK_SUCCESS;
    qp->ReceiveDataPending = FALSE;
    // Writes one request per buffer and pairs them by index. The receive path relies on this
    // pairing: it finds a frame's buffer from the ring slot alone, without reading the request
    // back.
    for (UINT32 i = 0; i < qp->RxNumBuffers; ++i) {
        heln_rq_wqe wqe{};
        wqe.frag1_frag0_len = BufferBytes();
        wqe.frag0_addr = qp->RxBuffersPhysical[i];
        VekUtoKMemcpy(static_cast<UINT8 *>(qp->RQ.BaseVirtual) + i * HELN_WQE_BYTES, &wqe, sizeof(wqe));
    }
    // The positions go back to 0 before the doorbell is rung, so the first completion is matched
    // with slot 0. With 32 buffers 30 requests are then posted, with 20 buffers only 20.
    qp->RQ.Head = qp->RQ.Tail = 0;
    // Never more work than there are buffers behind it.
    _VekHelnPostReceiveWorktoHw(Handle, _VekHelnNicStartQueue(Handle), std::min(kReceiveWorkAtStart, qp->RxNumBuffers));
    return VEK_SUCCESS;
}

// ---- Sending --------------------------------------------------------------------------------------------------------

// A frame that a buffer cannot hold gives 1; no free buffer 0xC5DA2014; nothing is posted then.
VEK_STATUS _VekHelnTransmitDataOnQueueBase(VEK_ADAPTER_HANDLE Handle, UINT32, void *Data, UINT32 Length,
                                           UINT32 *TransmitFlags) {
    HELN_SW_QP_CONTEXT *qp = RunningQp(Handle);
    if (qp == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // These checks come before a buffer is taken from the pool, so a rejected frame leaves the
    // pool unchanged. The upper limit is the size of one pool buffer, since a frame is never
    // split.
    if (Data == nullptr || Length == 0 || Length > Handle->TxControl.Size) return VEK_INVALID_PARAMETER;
    const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, 0);
    if (index == VEK_NO_TX_BUFFER) return VEK_RESOURCE_IS_UNAVAILABLE;
    const VEK_TX_BUFFER &buffer = Handle->TxControl.Buffers[index];
    // The frame is copied into the pool buffer, so the request refers to memory of the pool and
    // not to the caller's Data.
    VekUtoKMemcpy(buffer.VirtualAddress, Data, Length);
    const UINT32 flags = TransmitFlags != nullptr ? *TransmitFlags : 0;
    // Requests a burst loaded and left unsent are passed over: this one goes where the hardware looks next.
    qp->SQ.Tail = qp->SQ.Head;
    // From here the ring slot holds the buffer: its index is recorded with the request so that it
    // can be given back later. The request must be in the ring before the doorbell below tells the
    // hardware to fetch it.
    PutSendWqe(Handle, qp, SendWqe((flags & kConfirmFlag) != 0 ? kConfirmBit : 0, Length, buffer.PhysicalAddress), index);
    ++qp->UnackedSqWqes;
    _VekHelnPostTransmitWorktoHw(Handle, _VekHelnNicStartQueue(Handle), 1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32, UINT32 *TransmitFlags) {
    // The confirm flag is added to a local copy, so the caller's flags stay as they were. Without
    // it the request would carry no confirm bit, and the completion check below would have nothing
    // asked for to wait on.
    UINT32 flags = (TransmitFlags != nullptr ? *TransmitFlags : 0) | kConfirmFlag;
    const VEK_STATUS status = _VekHelnTransmitDataOnQueueBase(Handle, Queue, Data, Length, &flags);
    if (status != VEK_SUCCESS) return status;
    return _VekHelnCheckCompletionForNICWqe(Handle, _VekHelnNicStartQueue(Handle), TRUE, 0, 0);
}

VEK_STATUS _VekHelnTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *TransmitFlags) {
    // A plain send is passed to the confirming call with the default timeout, so the caller gets
    // that call's status and not merely the news that the frame was posted.
    return VekTransmitDataOnQueueAndConfirm(Handle, Queue, Data, Length, VEK_DEFAULT_CONFIRM_TIMEOUT, TransmitFlags);
}

// The burst is loaded into the send ring, not posted. Each distinct packet of the data has a buffer of its own;
// when the data restarts, the packet's buffer is shared by reference.
VEK_STATUS _VekHelnLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount) {
    // Requiring PacketSize to be non-zero and no larger than BufferSize also makes the number of
    // distinct packets at least 1, which the division and the remainder below depend on.
    if (Data == nullptr || PacketCount == nullptr || PacketSize == 0 || PacketSize > BufferSize ||
        PacketSize > Handle->TxControl.Size)
        return VEK_INVALID_PARAMETER;
    HELN_SW_QP_CONTEXT *qp = RunningQp(Handle);
    const UINT32 resources = TransmitResources(Handle, Queue);
    if (qp == nullptr || resources == 0) {
        *PacketCount = 0;
        return VEK_SUCCESS;
    }
    // A count of 0xFFFFFFFF asks for a full ring; other counts are limited by the available
    // resources. The ring size caps both, since a longer burst would overwrite its own first
    // requests.
    const UINT32 count = std::min(*PacketCount == 0xFFFFFFFF ? qp->SQ.Size : std::min(*PacketCount, resources),
                                  qp->SQ.Size);
    if (count == 0) {
        *PacketCount = 0;
        return VEK_SUCCESS;
    }
    // Whole packets only: 350 bytes of data with packets of 100 give 3 distinct packets, and the
    // last 50 bytes are not sent. A count of 5 then loads packets 0, 1, 2, 0, 1 from offsets 0,
    // 100, 200, 0, 100.
    const UINT32 distinct = BufferSize / PacketSize;
    UINT32 buffers[HELN_WQ_ENTRIES];
    UINT32 loaded = 0;
    // A burst is loaded from where the hardware takes the next request, over whatever an earlier one left unsent.
    qp->SQ.Tail = qp->SQ.Head;
    for (; loaded < count; ++loaded) {
        const UINT32 packet = loaded % distinct;
        const UINT32 offset = packet * PacketSize;
        UINT32 index = 0;
        if (loaded < distinct) {
            index = _VekGetNextAvailableTransmitBuffer(Handle, 0);
            // An empty pool ends the burst early instead of failing it: the packets loaded so far
            // stay in the ring and their number is reported. Only a burst without a single packet
            // returns an error.
            if (index == VEK_NO_TX_BUFFER) break;
            buffers[packet] = index;
            VekMaskedDebugPrint(0x20, "Copying buffer offset %d to descriptor index %d for packetsize %d\n", offset,
                                qp->SQ.Tail, PacketSize);
            VekUtoKMemcpy(Handle->TxControl.Buffers[index].VirtualAddress, static_cast<UINT8 *>(Data) + offset,
                          PacketSize);
        } else {
            // The packet's data is already in its buffer from the first round, so it is not copied
            // again. The extra reference is needed because every slot gives back one use of its
            // own; without it the buffer would return to the pool while other slots still point at
            // it.
            index = buffers[packet];
            _VekIncrementTransmitBufferReferenceAt(Handle, index, 0);
        }
        // Every request of a burst carries the confirm bit, whatever flags a caller may use for
        // single sends. The call also moves Tail, while Head stays put until the requests are
        // posted.
        PutSendWqe(Handle, qp, SendWqe(kConfirmBit, PacketSize, Handle->TxControl.Buffers[index].PhysicalAddress), index);
    }
    *PacketCount = loaded;
    return loaded == 0 ? VEK_RESOURCE_IS_UNAVAILABLE : VEK_SUCCESS;
}

VEK_STATUS _VekHelnTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount) {
    if (PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    HELN_SW_QP_CONTEXT *qp = RunningQp(Handle);
    if (qp == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // With data the burst is loaded first and then sent; without data the call sends what an
    // earlier load left in the ring, limited by the resources available. In both cases PacketCount
    // ends up as the number of packets to post.
    if (Data != nullptr) {
        const VEK_STATUS status = _VekHelnLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        VekMaskedDebugPrint(0x20, "Packet Count from VekLoadPackets = %d\n", *PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        *PacketCount = std::min(TransmitResources(Handle, Queue), *PacketCount);
        VekMaskedDebugPrint(0x20, "Packet Count = %d\n", *PacketCount);
    }
    // A completely full ring is sent one short: with Size 64 a burst of 64 becomes 63, and the
    // caller sees 63. The request left over keeps its buffer until its slot is written again.
    if (*PacketCount == qp->SQ.Size) --*PacketCount;
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    // The doorbell is rung once per request, so Head advances by one each time and UnackedSqWqes
    // grows by one for each request handed over.
    for (UINT32 i = 0; i < *PacketCount && i < qp->SQ.Size; ++i) {
        _VekHelnPostTransmitWorktoHw(Handle, nic, 1);
        ++qp->UnackedSqWqes;
    }
    return VEK_SUCCESS;
}

// ---- Receiving ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, void *Buffer, UINT32 *DataLength, UINT32 *) {
    VekMaskedDebugPrint(0x20, "In VekReceiveDataAndDescriptorOnQueue function\n");
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr || qp->RQ.BaseVirtual == nullptr || qp->RQ.Size == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    UINT32 length = 0, slot = 0;
    for (;;) {
        UINT32 error = 0;
        // Any status other than success ends the call before Tail moves, so the next call waits
        // for the same slot.
        const VEK_STATUS status = _VekHelnCheckCompletionForReceiveWqe(Handle, nic, &length, &error);
        if (status != VEK_SUCCESS) return status;
        // The completion is matched with a buffer by position alone: the oldest slot not yet taken
        // is the one that completed. Tail must therefore advance exactly once per completion,
        // including those in error, or later frames would be read from the wrong buffers.
        slot = qp->RQ.Tail;
        qp->RQ.Tail = Next(qp->RQ.Tail, qp->RQ.Size);
        if (error == 0) break;
        // A frame taken in error is no frame: its buffer goes back to the hardware and the wait goes on.
        VekMaskedDebugPrint(0x20, "%d) Receive error 0x%x, packet dropped\n", slot, error);
        if (slot < qp->RxNumBuffers) VekKMemset(qp->RxBuffersVirtual[slot], 0, BufferBytes());
        _VekHelnPostReceiveWorktoHw(Handle, nic, 1);
    }
    // A caller that passes no buffer, no length or a length of 0 still consumes the frame: nothing
    // is copied, and the call returns success.
    if (Buffer != nullptr && DataLength != nullptr && *DataLength != 0 && slot < qp->RxNumBuffers) {
        const UINT32 bytes = BufferBytes();
        const UINT32 copied =
            _VekCopyReceivedPacket(Handle, Buffer, *DataLength, qp->RxBuffersVirtual[slot], length, bytes);
        // Cleared only after the copy and before the buffer is posted again, so that a shorter
        // frame arriving later is not followed by remains of this one.
        VekKMemset(qp->RxBuffersVirtual[slot], 0, bytes);
        *DataLength = copied;
        VekMaskedDebugPrint(0x20, "%d) Length of packet = %d\n", slot, copied);
    }
    // One request goes back for each frame taken, even when nothing was copied; otherwise the
    // queue would have one request fewer after each frame. It comes last because the hardware may
    // write to the buffer again as soon as the request is posted.
    _VekHelnPostReceiveWorktoHw(Handle, nic, 1);
    return VEK_SUCCESS;
}

// The receive completions waiting in the NIC CQ of the port's one receive queue.
VEK_STATUS _VekHelnGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    if (Queue >= _VekHelnInterface(Handle)->NumberOfRxQueues) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Count = 0;
    // The receive queue's completions are in the CQ one above its number, so queue 0 is looked up
    // as CQ 1. If that CQ does not exist, the count stays 0 and the call succeeds.
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, Queue + 1);
    if (cq == nullptr || cq->BaseVirt == nullptr) return VEK_SUCCESS;
    // Looks at every entry of the CQ without consuming any, so a later receive still finds them
    // and repeated calls may count the same ones.
    for (UINT32 index = 0; index < cq->Size; ++index) {
        heln_rq_cqe cqe{};
        VekKtoUMemcpy(&cqe, static_cast<UINT8 *>(cq->BaseVirt) + index * sizeof(cqe), sizeof(cqe));
        const UINT32 word = cqe.validbits_err_pktlen;
        // An entry is considered only with bit 31 set and bits 16 to 23 clear; bit 24 then
        // separates transmit from receive. So 0x8000003C is counted, 0x8100003C is a transmit
        // entry and 0x8001003C is skipped.
        if ((word & 0x80000000u) == 0 || (word & 0x00FF0000) != 0) continue;
        if ((word & 0x01000000) != 0) {
            VekMaskedDebugPrint(0x100000, "Transmit CQE found\n");
        } else {
            VekMaskedDebugPrint(0x20, "Receive CQE found\n");
            ++*Count;
        }
    }
    return VEK_SUCCESS;
}

// ---- Units, queues and filters --------------------------------------------------------------------------------------

VEK_STATUS _VekHelnSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    // The register is chosen by port: 0x2000 for lan_id 0 and 0x2200 for lan_id 1. The receive
    // unit below works the same way from 0x200C.
    _VekHelnWriteIndexedMacRegister32(Handle, PortBase(Handle) + 0x2000, Enable ? 1 : 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    _VekHelnWriteIndexedMacRegister32(Handle, PortBase(Handle) + 0x200C, Enable ? 1 : 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (Queue >= iface->NumberOfTxQueues || qp == nullptr) return VEK_INVALID_PARAMETER;
    iface->CurrentTxQueue = Queue;
    // The amount 0xFFFFFFFF selects the defaults. Resources that already exist are kept, so
    // switching queues does not disturb buffers in use.
    const VEK_STATUS status = _VekHelnAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
    return qp->QpContext != nullptr ? VEK_SUCCESS : status;
}

VEK_STATUS _VekHelnSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    if (Queue >= iface->NumberOfRxQueues || _VekHelnQp(Handle) == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The number is only recorded: the buffers belong to the QP, so the allocation below does
    // nothing when they already exist.
    iface->CurrentRxQueue = Queue;
    return _VekHelnAllocateReceiveResourcesPerQueue(Handle, 0xFFFFFFFF, nullptr, Queue);
}

UINT32 _VekHelnGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekHelnInterface(Handle)->NumberOfTxQueues; }
UINT32 _VekHelnGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekHelnInterface(Handle)->NumberOfRxQueues; }
UINT32 _VekHelnGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekHelnInterface(Handle)->CurrentTxQueue; }
UINT32 _VekHelnGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekHelnInterface(Handle)->CurrentRxQueue; }

VEK_STATUS _VekHelnGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE, UINT32, UINT32 *Count) {
    if (Count != nullptr) *Count = HELN_WQ_ENTRIES;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Reports the slots of the send ring, not the number of buffers in the transmit pool, which
    // can differ.
    if (Count != nullptr) *Count = qp->SQ.Size;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (Count != nullptr) *Count = qp->RQ.Size;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetupTxDefaults(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }
UINT32 _VekHelnGetTxDescriptorType(VEK_ADAPTER_HANDLE) { return 0; }
UINT32 _VekHelnGetRxDescriptorType(VEK_ADAPTER_HANDLE) { return 0; }

VEK_STATUS _VekHelnSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, UINT32 Mode) {
    // All four filters are cleared first, so the result depends on Mode alone and not on earlier
    // calls. Mode 3 then turns on 0x6020, 0x6028 and 0x6018 and leaves 0x6030 off; Mode 0 leaves
    // all four off.
    for (UINT32 offset : kRxFilters) _VekHelnWriteIndexedMacRegister32(Handle, offset, 0);
    if ((Mode & 4) != 0) _VekHelnWriteIndexedMacRegister32(Handle, 0x6030, 1);
    if ((Mode & 2) != 0) {
        _VekHelnWriteIndexedMacRegister32(Handle, 0x6020, 1);
        _VekHelnWriteIndexedMacRegister32(Handle, 0x6028, 1);
    }
    if ((Mode & 1) != 0) _VekHelnWriteIndexedMacRegister32(Handle, 0x6018, 1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetupRxDefaults(VEK_ADAPTER_HANDLE Handle) {
    // Turns on the same four filters that the promiscuous-mode routine manages, so whichever of
    // the two runs last decides their state. Register 0x5800 is not touched by that routine.
    for (UINT32 offset : kRxFilters) _VekHelnWriteIndexedMacRegister32(Handle, offset, 1);
    _VekHelnWriteIndexedMacRegister32(Handle, 0x5800, 0x10002);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable) _VekHelnWriteIndexedMacRegister32(Handle, 0x5800, 1);
    _VekHelnWriteIndexedMacRegister32(Handle, 0x5800, 0);
    return VEK_SUCCESS;
}
