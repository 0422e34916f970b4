// Adapter module 3: packets on the rings of a physical function. One packet into a pool buffer and a
// descriptor, the free transmit descriptors by the resource methods, the wait for a transmit, the bulk paths
// (load-then-transmit and blast), one received packet off the current receive descriptor and the descriptor
// handed back.
#include <cstring>

#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Transmit and receive share one mask bit, so their messages are switched on and off together.
constexpr UINT32 kDebugTx = 0x20, kDebugRx = 0x20, kDebugTail = 0x800000;

using prax_txrx::Dword;
using prax_txrx::Fetch;
using prax_txrx::kCodeContext;
using prax_txrx::kCodeData;
using prax_txrx::kCodeReceive;
using prax_txrx::kDone;
using prax_txrx::kEop;
using prax_txrx::kMaxLength;
using prax_txrx::kNoBuffer;
using prax_txrx::Next;
using prax_txrx::Previous;
using prax_txrx::Reg;
using prax_txrx::SetDword;
using prax_txrx::SetReg;

// Gives back the pool buffer recorded for one ring slot. A slot marked kNoBuffer is passed over,
// so this may be called on slots that hold nothing. Index must be below TxDescCount; it is not
// checked here.
void Release(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Index, UINT32 Queue) {
    if (Tx->BufferIndex[Index] != kNoBuffer) (void)_VekReleaseTransmitBufferAt(Handle, &Tx->BufferIndex[Index], Queue);
}

// Receive flags of the error bits: (bit of the source, flag).
struct FlagBit {
    UINT32 Bit, Flag;
};
// Rows match the error byte after it has been shifted down to bit 0. Bit 0x04 has no row, so it
// raises no flag.
constexpr FlagBit kLegacyErrorFlags[] = {{0x01, 0x2},   {0x02, 0x100}, {0x08, 0x200}, {0x10, 0x400},
                                         {0x20, 0x800}, {0x40, 0x20},  {0x80, 0x40}};
// The same errors as in the legacy table, 24 bits higher, since the advanced status dword is
// passed in unshifted. Both tables must yield the same flags, or callers would see different
// errors for the two descriptor types.
constexpr FlagBit kAdvancedErrorFlags[] = {{1u << 24, 0x2},   {1u << 25, 0x100}, {1u << 27, 0x200}, {1u << 28, 0x400},
                                           {1u << 29, 0x800}, {1u << 30, 0x20},  {1u << 31, 0x40}};
template <size_t N>
UINT32 Flags(const FlagBit (&Table)[N], UINT32 Bits) {
    // Flags of several errors add up: legacy error bits 0x21 give 0x2 | 0x800 = 0x802.
    UINT32 flags = 0;
    for (const FlagBit &row : Table) {
        if (Bits & row.Bit) flags |= row.Flag;
    }
    return flags;
}

}  // namespace

namespace prax_txrx {

VEK_STATUS PlacePacket(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, PRAX_TX_CONTROL_STRUCT *Tx, void *Data, UINT32 Length,
                       VEK_GENERIC_DESCRIPTOR &Descriptor, CountFunction CountDescriptors, bool PayloadLength) {
    // This function prepares a packet but does not send it: it checks for room, takes a pool
    // buffer, copies the data and completes the caller's Descriptor. Writing the ring slot,
    // advancing TxNextAvailDesc and moving the tail are left to the caller, which must do so
    // before placing the next packet, because the buffer is recorded under the current
    // TxNextAvailDesc.
    const Kind kind = Classify(Descriptor);
    // A context descriptor carries no packet, so any Data given with one is not copied.
    const bool with_data = Data != nullptr && kind != Kind::Context;
    // A packet larger than a pool buffer would be copied past it, and a length above 16 bits would spill into
    // the command bits: refused before anything is taken.
    if (with_data && (Length > Handle->TxControl.Size || Length > kMaxLength)) return VEK_INVALID_PARAMETER;

    UINT32 free = 0;
    const VEK_STATUS counted = Data != nullptr ? _VekGetTransmitResourceCountOnQueue(Handle, Queue, &free)
                                               : CountDescriptors(Handle, Queue, &free);
    if (counted != VEK_SUCCESS) return counted;
    Tx->TxNumDescAvail = free;
    const bool end_of_packet = (Dword(Descriptor, 2) & kEop) != 0;
    // The last room is kept for closing a packet. With 3 free, a descriptor with the end-of-packet
    // bit is accepted and one without it is refused, so an unfinished packet cannot use up the
    // slots its end needs.
    if (free < 3 || (free == 3 && !end_of_packet)) return VEK_RESOURCE_IS_UNAVAILABLE;
    // A context or data-less descriptor goes on as the caller built it; no buffer is taken.
    if (!with_data) return VEK_SUCCESS;

    const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
    if (index == kNoBuffer) return VEK_RESOURCE_IS_UNAVAILABLE;
    VEK_TX_BUFFER *buffer = VekGetTxBuffer(Handle, index);
    // This record is how Release later finds the buffer when the slot has been sent.
    Tx->BufferIndex[Tx->TxNextAvailDesc] = index;
    VekUtoKMemcpy(buffer->VirtualAddress, Data, Length);
    Descriptor.LowPart = buffer->PhysicalAddress;
    if (kind == Kind::Legacy) {
        // The length is ORed in, so the low 16 bits of dword 2 have to arrive as zero. The
        // advanced form below replaces them instead.
        SetDword(Descriptor, 2, Dword(Descriptor, 2) | (Length & 0xFFFF));
        // Nothing of the caller's low byte is kept: the done bit is later looked for in this
        // dword.
        SetDword(Descriptor, 3, Dword(Descriptor, 3) & 0xFFFFFF00);
        return VEK_SUCCESS;
    }
    SetDword(Descriptor, 2, (Dword(Descriptor, 2) & 0xFFFF0000) | Length);
    if (PayloadLength) {
        const UINT32 enabled = Handle->OffloadInfo.EnabledOffload;
        const bool segmenting = (enabled & 0x2000) != 0 && (Handle->PacketContextInfo.PacketType & 0x10) != 0;
        const bool fcoe = (enabled & 0x800000) != 0 && Handle->PacketContextInfo.FcoeFrameLength == 0;
        // The payload length sits from bit 14 up: a Length of 60 adds 0xF0000. With segmentation,
        // or with FCoE and no frame length set, the value the descriptor brought along is kept, as
        // it need not equal the length of this buffer.
        if (!segmenting && !fcoe) SetDword(Descriptor, 3, (Dword(Descriptor, 3) & 0x3FFF) | Length << 14);
    }
    SetDword(Descriptor, 3, Dword(Descriptor, 3) & 0xFFFFFFF0);
    return VEK_SUCCESS;
}

// Callers rely on a non-null result to mean that Queue is in range and the ring, its descriptor
// count and its buffer records exist, so they can index the ring and take remainders by
// TxDescCount without further checks.
PRAX_TX_CONTROL_STRUCT *TxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    if (iface == nullptr || iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues) return nullptr;
    PRAX_TX_CONTROL_STRUCT *tx = &iface->TxControl[Queue];
    return tx->TxDescVirtual == nullptr || tx->TxDescCount == 0 || tx->BufferIndex == nullptr ? nullptr : tx;
}

// The receive counterpart: a non-null result vouches for the ring, a nonzero count and the virtual
// buffer addresses.
PRAX_RX_CONTROL_STRUCT *RxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    if (iface == nullptr || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return nullptr;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    return rx->RxDescVirtual == nullptr || rx->RxDescCount == 0 || rx->RxBuffersVirtual == nullptr ? nullptr : rx;
}

bool TailInRing(VEK_ADAPTER_HANDLE Handle, const PRAX_TX_CONTROL_STRUCT *Tx, UINT32 *Tail) {
    *Tail = Reg(Handle, Tx->TailOffset);
    // The value stays in Tail even when it is refused, so that ReadTail can print it. A device
    // gone from the bus typically reads as 0xFFFFFFFF, which no ring contains.
    return *Tail < Tx->TxDescCount;
}

}  // namespace prax_txrx

using prax_txrx::RxQueue;
using prax_txrx::TxQueue;

// ---- Transmit ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Without Flags the data counts as a whole packet.
    const bool last = Flags == nullptr || (*Flags & 0x1);
    VEK_GENERIC_DESCRIPTOR data{0, 0};
    if (tx->DescriptorType == PRAX_DESC_LEGACY) {
        // The two values differ in bit 24, which marks the end of the packet; the advanced pair
        // below differs in the same bit.
        UINT32 dword2 = last ? 0x0B000000 : 0x0A000000, dword3 = 0;
        // The VLAN tag travels in the upper half of Flags. Flags 0x00640005 (last, with tag 0x64)
        // gives dword 2 0x4B000000 and dword 3 0x00640000. The legacy receive path returns a tag
        // in the same place.
        if (Flags != nullptr && (*Flags & 0x4)) {
            dword2 |= 0x40000000;
            dword3 |= *Flags & 0xFFFF0000;
        }
        SetDword(data, 2, dword2);
        SetDword(data, 3, dword3);
    } else {
        SetDword(data, 2, last ? 0x2B300000 : 0x2A300000);
        // Without an enabled offload or a packet type there is nothing to describe to the
        // hardware, and the plain data descriptor goes out alone.
        if (Handle->OffloadInfo.EnabledOffload != 0 && Handle->PacketContextInfo.PacketType != 0) {
            Handle->PacketContextInfo.UpdatedContext = 0;
            VEK_GENERIC_DESCRIPTOR context{0, 0};
            BOOLEAN context_used = FALSE;
            // The data descriptor is passed in along with the context because the set-up may
            // change both.
            const VEK_STATUS status = _VekPraxSetupHwOffloadInDesc(Handle, Queue, &data, &context, &context_used);
            // A context the offload fields could not hold stops the packet: nothing goes without its context.
            if (status == VEK_INVALID_PARAMETER) return status;
            if (status == VEK_SUCCESS && context_used) {
                // The context has to enter the ring ahead of the data it applies to. If it finds
                // no room the data is not sent either; once it has gone, a failure of the data
                // transmit below does not take it back.
                const VEK_STATUS sent = _VekPraxTransmitDescriptorOnQueue(Handle, Queue, &context);
                if (sent != VEK_SUCCESS) return sent;
            }
        }
    }
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, &data);
}

VEK_STATUS _VekPraxTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                    UINT32 *, void *Descriptor) {
    if (Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VEK_GENERIC_DESCRIPTOR descriptor;
    // The work is done on a copy, so the caller's descriptor keeps its contents and can be used
    // again. It also need not be aligned.
    std::memcpy(&descriptor, Descriptor, sizeof descriptor);
    const bool carries_data = prax_txrx::Classify(descriptor) != prax_txrx::Kind::Context;
    const VEK_STATUS placed =
        prax_txrx::PlacePacket(Handle, Queue, tx, Data, Length, descriptor, _VekPraxGetTransmitDescriptorCountOnQueue,
                               true);
    if (placed != VEK_SUCCESS) return placed;
    // The descriptor must be in the ring before the tail moves, since the tail write is what hands
    // it to the hardware.
    _VekReturnGenericDescriptor(&tx->TxDescVirtual[tx->TxNextAvailDesc], &descriptor,
                                carries_data ? kCodeData : kCodeContext, FALSE);
    // The tail names the slot after the last one filled. In a ring of 512 with the next slot at
    // 511, the descriptor goes to 511 and the tail becomes 0.
    tx->TxNextAvailDesc = Next(tx->TxNextAvailDesc, tx->TxDescCount);
    // A tail the register path refuses hands the packet to nobody (a VF past its PF's queues has no tail): not sent.
    const VEK_STATUS handed = VekWriteMacRegister32(Handle, tx->TailOffset, tx->TxNextAvailDesc);
    if (handed != VEK_SUCCESS) return handed;
    if (_VekPraxIsVfAdapter(Handle)) {
        // A VF counts what it sends itself.
        prax_hw_stats &stats = _VekPraxInterface(Handle)->HwStats.Named;
        stats.gotc += Length;
        stats.gptc += 1;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor) {
    // With no data and a length of 0, PlacePacket checks for room and lets the descriptor through
    // unchanged.
    return VekTransmitDataAndDescriptorOnQueue(Handle, Queue, nullptr, 0, nullptr, Descriptor);
}

VEK_STATUS _VekPraxTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags) {
    // A packet that was not queued is not waited for: the slot before TxNextAvailDesc would then
    // belong to an earlier packet.
    const VEK_STATUS status = _VekPraxTransmitDataOnQueue(Handle, Queue, Data, Length, Flags);
    if (status != VEK_SUCCESS) return status;
    return _VekPraxConfirmTransmit(Handle, TxQueue(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekPraxTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                        UINT32 Length, UINT32 Timeout, UINT32 *Flags, void *Descriptor) {
    // The same sequence for a descriptor built by the caller.
    const VEK_STATUS status = VekTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, Descriptor);
    if (status != VEK_SUCCESS) return status;
    return _VekPraxConfirmTransmit(Handle, TxQueue(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekPraxConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout, UINT32 Queue) {
    return prax_txrx::ConfirmTransmit(Handle, Tx, Timeout, Queue, nullptr);
}

VEK_STATUS prax_txrx::ConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout,
                                      UINT32 Queue, Transform Read) {
    if (Tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The packet waited for is the one queued last, in the slot before TxNextAvailDesc: for 0 in a
    // ring of 512 that is slot 511. Anything queued on this queue in between would change which
    // packet is confirmed.
    const UINT32 watched = Previous(Tx->TxNextAvailDesc, Tx->TxDescCount);
    const UINT32 tail = Reg(Handle, Tx->TailOffset);
    // A Timeout of 0 gives a timeout without looking once; it means neither an endless wait nor a
    // single poll.
    if (Timeout == 0) return VEK_TRANSMIT_PACKET_TIMED_OUT;
    // The write-back word is consulted only if the method in force maintains it and the word was
    // allocated; otherwise the descriptor's done bit decides.
    const bool head_writeback =
        VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK && Tx->TxHeadVirtual != nullptr;
    for (UINT32 attempt = 0; attempt < Timeout; ++attempt) {
        bool done = false;
        if (head_writeback) {
            UINT32 head = 0;
            VekKtoUMemcpy(&head, Tx->TxHeadVirtual, sizeof head);
            // Equality with the tail read before the loop means the hardware has fetched
            // everything queued up to then, not merely the last packet.
            done = head == tail;
        } else {
            VEK_GENERIC_DESCRIPTOR descriptor = Fetch(Tx->TxDescVirtual, watched);
            // Read lets a caller convert the descriptor to the layout expected here. It works on
            // the local copy, so the ring is untouched.
            if (Read != nullptr) Read(descriptor);
            done = (Dword(descriptor, 3) & kDone) != 0;
        }
        if (done) {
            // The buffer goes back to the pool at once. Buffers of earlier slots are left for the
            // next count of free descriptors.
            Release(Handle, Tx, watched, Queue);
            return VEK_SUCCESS;
        }
        // One microsecond per failed poll, so a Timeout of 1000 waits for about a millisecond,
        // plus the time of the polls themselves.
        VekDelayMicroseconds(1);
    }
    return VEK_TRANSMIT_PACKET_TIMED_OUT;
}

// ---- Free transmit descriptors -------------------------------------------------------------------------------------

namespace prax_txrx {

UINT32 CountFreeDescriptors(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Queue, Transform Read,
                            bool ReleaseFinished) {
    // Two ways to count: by walking the descriptors and their done bits, or by arithmetic on the
    // head and tail. Unless ReleaseFinished is false, counting also gives the buffers of finished
    // slots back to the pool, so it is more than a query.
    const UINT32 count = Tx->TxDescCount;
    const VEK_RESOURCE_METHOD method = Handle->TxResourceMethod;
    VekMaskedDebugPrint(kDebugTx, "Resource method %d\n", static_cast<int>(method));
    if (method != VEK_RESOURCE_HEAD_TAIL_MATH && method != VEK_RESOURCE_HEAD_WRITEBACK) {
        UINT32 counted = 0;
        UINT32 index = Tx->TxNextAvailDesc;
        // The walk starts at the slot to be filled next, which is the oldest one in use when the
        // ring is full, and stops at the first unfinished descriptor. The step limit ends it after
        // one round when all are finished.
        for (UINT32 step = 0; step < count; ++step, index = Next(index, count)) {
            VEK_GENERIC_DESCRIPTOR descriptor = Fetch(Tx->TxDescVirtual, index);
            if (Read != nullptr) Read(descriptor);
            // An all-zero descriptor has not been used and counts as free. Context descriptors are
            // counted without a look at their done bit.
            const bool clean = descriptor.LowPart == 0 && descriptor.HighPart == 0;
            if (!clean && Classify(descriptor) != Kind::Context) {
                if (!(Dword(descriptor, 3) & kDone)) {
                    VekMaskedDebugPrint(kDebugTx,
                                        "Desc index %d not clean,\n TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                                        index, counted, Dword(descriptor, 1), Dword(descriptor, 0),
                                        Dword(descriptor, 3), Dword(descriptor, 2));
                    break;
                }
                if (ReleaseFinished) Release(Handle, Tx, index, Queue);
            }
            ++counted;
        }
        // One slot stays unused, because a completely filled ring would have its tail equal to its
        // head, just like an empty one. A ring of 512 finished descriptors gives 511, and a count
        // of 0 must not wrap.
        return counted == 0 ? 0 : counted - 1;
    }
    UINT32 head = 0;
    if (method == VEK_RESOURCE_HEAD_WRITEBACK) {
        if (Tx->TxHeadVirtual != nullptr) VekKtoUMemcpy(&head, Tx->TxHeadVirtual, sizeof head);
        if (head >= count) {
            VekMaskedDebugPrint(kDebugTx, "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n",
                                head, count);
            return 0;
        }
    } else {
        head = Reg(Handle, Tx->HeadOffset);
    }
    const UINT32 tail = Reg(Handle, Tx->TailOffset);
    // Indexes read from the device are used only inside the ring.
    if (head >= count || tail >= count) return 0;
    UINT32 available = 0;
    // With 512 descriptors, tail 10 and head 100 leave 89 free. In the other branch, tail and head
    // both at 10 leave 511, and tail 511 with head 0 leaves none.
    if (tail < head) {
        available = head - tail - 1;
        VekMaskedDebugPrint(kDebugTx, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail,
                            head, count, available);
    } else {
        available = count + head - tail - 1;
        VekMaskedDebugPrint(kDebugTx, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail,
                            head, count, available);
    }
    // Finished slots lie behind the head, so the release walks backwards from there. With head 100
    // and tail 10 it can go from 99 down to 11, which keeps it off slots still waiting to be sent.
    // It ends early at the first slot that holds no buffer.
    UINT32 index = Previous(head, count);
    for (UINT32 k = 0; ReleaseFinished && k < available; ++k, index = Previous(index, count)) {
        if (Tx->BufferIndex[index] == kNoBuffer) break;
        Release(Handle, Tx, index, Queue);
    }
    return available;
}

}  // namespace prax_txrx

VEK_STATUS _VekPraxGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    VekMaskedDebugPrint(kDebugTx, "In _VekPraxGetTransmitDescriptorCountOnQueue function (TX Queue = %X)\n", Queue);
    // A queue that does not exist is not an error here: it answers 0 descriptors with VEK_SUCCESS.
    // Only a null Count is refused.
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    *Count = tx == nullptr ? 0 : prax_txrx::CountFreeDescriptors(Handle, tx, Queue, nullptr);
    VekMaskedDebugPrint(kDebugTx, "%d TX resources available\n", *Count);
    return VEK_SUCCESS;
}

// ---- Load-then-transmit and blast -----------------------------------------------------------------------------------

namespace prax_txrx {

VEK_STATUS LoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                       UINT32 *PacketCount, Transform Store, const CHAR *PartialMessage) {
    // Fills ring slots from the device's tail onwards, but moves neither the tail nor
    // TxNextAvailDesc, so nothing is sent until _VekPraxTransmitPackets runs. Data is cut into
    // frames of PacketSize, one pool buffer each, and the frames are repeated over the slots until
    // PacketCount is reached.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (Data == nullptr || PacketCount == nullptr || PacketSize == 0 || PacketSize > kMaxLength ||
        PacketSize > Handle->TxControl.Size)
        return VEK_INVALID_PARAMETER;
    // A remainder is left out: 1000 bytes at a PacketSize of 300 make 3 frames, and the last 100
    // bytes are not loaded.
    UINT32 frames = BufferSize / PacketSize;
    UINT32 free = 0;
    (void)VekGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (frames == 0) return VEK_INVALID_PARAMETER;
    if (free == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Holds the pool index of each frame for the fill loop. Every return below has to free it.
    auto *list = static_cast<UINT32 *>(_VekAllocateMemory(frames * sizeof(UINT32), __FILE__, __LINE__));
    if (list == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    *PacketCount = *PacketCount == 0xFFFFFFFF ? tx->TxDescCount : (*PacketCount < free ? *PacketCount : free);
    // 0xFFFFFFFF has just been turned into the whole ring regardless of the free count; any other
    // request was cut to what is free. With 511 free, 600 becomes 511. This cap keeps the fill
    // loop to a single round even if the free count exceeds the ring.
    if (*PacketCount > tx->TxDescCount) *PacketCount = tx->TxDescCount;
    for (UINT32 i = 0; i < frames; ++i) {
        const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (index == kNoBuffer) {
            // Running out at the first frame fails the call. Later on, the frames already copied
            // are used: if the pool ends after 5 of 8, frames becomes 5 and those 5 are repeated
            // over the requested slots.
            if (i == 0) {
                VekMaskedDebugPrint(kDebugTx, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n", i,
                                    frames);
                _VekFreeMemory(list, __FILE__, __LINE__);
                return VEK_RESOURCE_IS_UNAVAILABLE;
            }
            // PartialMessage serves as the format string and must take two integers: the buffers
            // obtained and the frames wanted.
            VekMaskedDebugPrint(kDebugTx, PartialMessage, i, frames);
            frames = i;
            break;
        }
        list[i] = index;
        VekUtoKMemcpy(VekGetTxBuffer(Handle, index)->VirtualAddress, static_cast<UINT8 *>(Data) + UINT64{i} * PacketSize,
                      PacketSize);
    }
    // The start is the device's tail: one outside the ring is refused before a descriptor is written.
    UINT32 index = 0;
    if (!TailInRing(Handle, tx, &index)) {
        _VekFreeMemory(list, __FILE__, __LINE__);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    VEK_GENERIC_DESCRIPTOR templ{0, 0};
    // OR and addition give the same result here, because PacketSize fits 16 bits and the constants
    // have those bits clear. Each frame is marked as a whole packet.
    SetDword(templ, 2, tx->DescriptorType == PRAX_DESC_LEGACY ? (0x0B000000 | PacketSize) : (0x2B300000 + PacketSize));
    SetDword(templ, 3, kDone);  // loaded descriptors count as free until transmitted
    for (UINT32 k = 0; k < *PacketCount; ++k) {
        // With 3 frames and 8 packets the slots take frames 0, 1, 2, 0, 1, 2, 0, 1.
        const UINT32 buffer = list[k % frames];
        // The first use of a buffer is covered by taking it from the pool. Each further slot that
        // shares it adds a reference, since each slot releases it once; without this the buffer
        // would return to the pool while other slots still point at it.
        if (k >= frames) (void)_VekIncrementTransmitBufferReferenceAt(Handle, buffer, Queue);
        // The descriptor's earlier buffer goes back first: one loaded by the last run and never sent would keep
        // its use for good once the record is overwritten, and run after run the pool would run dry.
        Release(Handle, tx, index, Queue);
        tx->BufferIndex[index] = buffer;
        VEK_GENERIC_DESCRIPTOR descriptor = templ;
        descriptor.LowPart = VekGetTxBuffer(Handle, buffer)->PhysicalAddress;
        // Store converts the finished descriptor to the layout a caller's hardware needs, so it
        // comes after the address has been filled in.
        if (Store != nullptr) Store(descriptor);
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
        index = Next(index, tx->TxDescCount);
    }
    _VekFreeMemory(list, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

// The tail register read again while it is outside the ring, at most 20 times; false when it never came back.
bool ReadTail(VEK_ADAPTER_HANDLE Handle, const PRAX_TX_CONTROL_STRUCT *Tx, UINT32 *Tail) {
    // The reads follow one another without a delay.
    for (UINT32 read = 0; read < 20; ++read) {
        if (TailInRing(Handle, Tx, Tail)) return true;
        VekMaskedDebugPrint(kDebugTail, "Index was invalid at %d re-reading Tail Offset\n", *Tail);
    }
    return false;
}

}  // namespace prax_txrx

VEK_STATUS _VekPraxLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                               UINT32 *PacketCount) {
    return prax_txrx::LoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount, nullptr,
                                  "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned "
                                  "buffer will be transmited\n");
}

VEK_STATUS _VekPraxTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr || PacketCount == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Data is loaded and sent in one call; a null Data sends what an earlier load left in the
    // ring. In both cases PacketCount is lowered to the number really handed over.
    if (Data != nullptr) {
        const VEK_STATUS status = VekLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugTx, "Packet Count from VekLoadPackets = %d\n", *PacketCount);
            return status;
        }
    } else {
        // The packets to send are those loaded from the tail on, and they count as free until sent: their pool
        // buffers stay with them (a count that gave them back would let the next transmit overwrite a packet
        // still to go).
        const UINT32 free = prax_txrx::CountFreeDescriptors(Handle, tx, Queue, nullptr, false);
        if (free < *PacketCount) *PacketCount = free;
        VekMaskedDebugPrint(kDebugTx, "Packet Count = %d\n", *PacketCount);
    }
    // Moving the tail by a full ring would bring it back to where it stands and send nothing, so
    // at most 511 of 512 go out at a time.
    if (*PacketCount >= tx->TxDescCount) *PacketCount = tx->TxDescCount - 1;
    UINT32 index = 0;
    if (!prax_txrx::ReadTail(Handle, tx, &index)) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT64 octets = 0;
    for (UINT32 k = 0; k < *PacketCount; ++k, index = Next(index, tx->TxDescCount)) {
        VEK_GENERIC_DESCRIPTOR descriptor = Fetch(tx->TxDescVirtual, index);
        // Loading set the done bit so that the slots counted as free. It has to go before the tail
        // moves, or a confirm or a count would take the packet for finished before the hardware
        // has sent it.
        SetDword(descriptor, 3, Dword(descriptor, 3) & ~kDone);
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
        // Sums the length fields for the counters a VF keeps itself.
        octets += Dword(descriptor, 2) & 0xFFFF;
    }
    // A tail the register path refuses sends none of them (a VF past its PF's queues has no tail).
    const VEK_STATUS handed = VekWriteMacRegister32(Handle, tx->TailOffset, index);
    if (handed != VEK_SUCCESS) return handed;
    // Loading left TxNextAvailDesc alone, so it is brought level with the tail here.
    // ConfirmTransmit then finds the last packet in the slot before it.
    tx->TxNextAvailDesc = index;
    if (_VekPraxIsVfAdapter(Handle)) {
        prax_hw_stats &stats = _VekPraxInterface(Handle)->HwStats.Named;
        stats.gotc += octets;
        stats.gptc += *PacketCount;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxLoadBlastPacket(VEK_ADAPTER_HANDLE Handle, UINT8 *Packet, UINT32 Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    // Loads one frame per call and keeps its place in shared state: pool.Index and PacketIndex
    // name the next piece of buffer, CurrentTxQueue and that queue's TxNextAvailDesc the next
    // descriptor. Calls fill a buffer and then the next one, a ring and then the next queue.
    VEK_TX_CONTROL &pool = Handle->TxControl;
    VEK_BLAST_INFO *blast = pool.BlastAllocInfo;
    // The blast record, the current queue and the pool buffer must all exist: the load walks past neither the
    // last queue nor the last buffer.
    if (blast == nullptr || blast->PacketsPerBuffer == 0 || Packet == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Each frame has MaxPacketSize bytes of the buffer; a longer one would run into its neighbour.
    if (Size > blast->MaxPacketSize) return VEK_INVALID_PARAMETER;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, iface->CurrentTxQueue);
    if (tx == nullptr || pool.Index >= pool.Count) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The allocation's rings hold as many frames as it answered, whatever room its last buffer has left: a load
    // past them would overwrite the last ring's first frames.
    const UINT64 loaded = UINT64{pool.Index} * blast->PacketsPerBuffer + blast->PacketIndex;
    // With 4 packets per buffer, pool.Index 2 and PacketIndex 3, 11 frames are loaded. The
    // capacity is worked out from the current queue's ring, which takes the rings to be of equal
    // size.
    if (loaded >= UINT64{iface->NumberOfTxQueues} * tx->TxDescCount) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 slot = tx->TxNextAvailDesc;
    VEK_TX_BUFFER *buffer = VekGetTxBuffer(Handle, pool.Index);
    if (buffer == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Frames lie at a fixed stride whatever their own size: PacketIndex 3 with a MaxPacketSize of
    // 1536 starts at 4608. The same offset is applied to the virtual and the physical address.
    const UINT32 offset = blast->PacketIndex * blast->MaxPacketSize;
    VekUtoKMemcpy(static_cast<UINT8 *>(buffer->VirtualAddress) + offset, Packet, Size);
    VEK_GENERIC_DESCRIPTOR descriptor{buffer->PhysicalAddress + offset, 0};
    SetDword(descriptor, 2, tx->DescriptorType == PRAX_DESC_LEGACY ? (0x0B000000 | Size) : (0x2B300000 + Size));
    // Marked done as in LoadPackets, so the descriptor walk counts the slot as free.
    SetDword(descriptor, 3, kDone);
    _VekReturnGenericDescriptor(&tx->TxDescVirtual[slot], &descriptor, kCodeData, FALSE);
    // The blast's frames lie in pool buffers it never took: the slot holds none, so that a later completion gives
    // back no buffer a frame sent since still waits in.
    tx->BufferIndex[slot] = kNoBuffer;
    // The buffer is full, so the next call starts the following one.
    if (++blast->PacketIndex == blast->PacketsPerBuffer) {
        blast->PacketIndex = 0;
        ++pool.Index;
    }
    // The ring is full, so loading moves on to the next queue.
    if (++tx->TxNextAvailDesc == tx->TxDescCount) {
        tx->TxNextAvailDesc = 0;
        ++iface->CurrentTxQueue;
        // Stays on the last queue so that the index remains valid. The capacity check above then
        // refuses further frames.
        if (iface->CurrentTxQueue >= iface->NumberOfTxQueues) iface->CurrentTxQueue = iface->NumberOfTxQueues - 1;
    }
    return VEK_SUCCESS;
}

// Sends what the blast load left in the ring by moving the tail alone; no descriptor is rewritten,
// so the call can be repeated to send the same frames again.
VEK_STATUS _VekPraxBlastTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    // A ring never set up has no head and tail registers: its offsets would name register 0, the device control.
    if (tx == nullptr || tx->TxDescVirtual == nullptr || tx->TxDescCount == 0 || tx->TailOffset == 0 ||
        tx->HeadOffset == 0)
        return VEK_RESOURCE_IS_UNAVAILABLE;
    // The head comes from the write-back word only when the hardware keeps that word, as it does under the head
    // write-back method; otherwise from the head register: a word never written would name the same head on every
    // pass, and a tail written where it already stands sends nothing while the ring less one is answered as sent.
    UINT32 head = 0;
    if (VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK && tx->TxHeadVirtual != nullptr) {
        VekKtoUMemcpy(&head, tx->TxHeadVirtual, sizeof head);
    } else {
        head = Reg(Handle, tx->HeadOffset);
    }
    // The frames sent are those the tail moves over: a queue that has not yet sent what the last pass handed it
    // takes only the descriptors it has finished since, not the ring less one again.
    const UINT32 previous = Reg(Handle, tx->TailOffset);
    // Both indexes come from the device and enter the arithmetic below, which holds only for
    // values inside the ring.
    if (head >= tx->TxDescCount || previous >= tx->TxDescCount) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 count = tx->TxDescCount;
    // The tail goes right behind the head, the furthest it can go without meeting it: head 100
    // gives 99 and head 0 gives 511 in a ring of 512. Adding count first keeps the unsigned value
    // from wrapping.
    const UINT32 tail = (count + head - 1) % count;
    SetReg(Handle, tx->TailOffset, tail);
    tx->TxNextAvailDesc = tail;
    // The distance the tail moved, round the ring if need be: from 50 to 99 is 49, from 500 to 99
    // in a ring of 512 is 111, and an unmoved tail gives 0.
    if (PacketCount != nullptr) *PacketCount = (count + tail - previous) % count;
    return VEK_SUCCESS;
}

// ---- Receive ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    PRAX_RX_CONTROL_STRUCT *rx = RxQueue(Handle, Queue);
    UINT32 done = 0;
    if (rx != nullptr) {
        if (Handle->RxResourceMethod == VEK_RESOURCE_HEAD_TAIL_MATH) {
            // The hardware owns the descriptors from the head up to the tail; the one at the tail, handed back
            // last, is not its yet. The frames waiting are those after the tail and before the head.
            const UINT32 head = Reg(Handle, rx->HeadOffset), tail = Reg(Handle, rx->TailOffset);
            // In a ring of 512 with the tail at 511, head 0 means no frame is waiting and head 5
            // means five are. An index outside the ring leaves the count at 0.
            if (head < rx->RxDescCount && tail < rx->RxDescCount)
                done = (head + rx->RxDescCount - tail - 1) % rx->RxDescCount;
        } else {
            // Otherwise the done bits are followed from the next descriptor to be read, for one
            // round at most.
            UINT32 index = rx->RxDescTailIndex;
            while (done < rx->RxDescCount) {
                const VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
                // The done bit is bit 0 in both layouts, but of a different dword.
                const UINT32 status = rx->DescriptorType == PRAX_DESC_LEGACY ? Dword(descriptor, 3) : Dword(descriptor, 2);
                if (!(status & 0x1)) break;
                ++done;
                index = Next(index, rx->RxDescCount);
            }
        }
        rx->RxDescDoneCount = done;
    }
    // Tested last, so a call with a null Count still refreshes RxDescDoneCount before it is
    // refused. A missing queue answers 0 with success.
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = done;
    return VEK_SUCCESS;
}

namespace prax_txrx {

bool ReadReceived(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const PRAX_RX_CONTROL_STRUCT *Rx,
                  const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 *Length, UINT32 *ReceiveFlags, bool Offloads) {
    // Decodes one descriptor and changes nothing in the ring. ReceiveFlags is written even if the
    // descriptor is not done, so the result has to be checked before it or Length is used. A
    // descriptor type that is neither legacy nor advanced reads as not done.
    const UINT32 dword2 = Dword(Descriptor, 2), dword3 = Dword(Descriptor, 3);
    bool done = false;
    UINT32 flags = 0;
    if (Rx->DescriptorType == PRAX_DESC_LEGACY) {
        done = (dword3 & 0x1) != 0;
        *Length = dword2 & 0xFFFF;
        // Flags are filled in for the descriptor that ends a packet; flag 1 means the same as on
        // the transmit side. Dword 3 of 0x0064000B, with no error bits, gives 0x00640001: last,
        // with VLAN tag 0x64.
        if (dword3 & 0x2) {
            flags = 1 | Flags(kLegacyErrorFlags, (dword3 >> 8) & 0xFF);
            if (dword3 & 0x8) {
                flags |= dword3 & 0xFFFF0000;
                VekMaskedDebugPrint(kDebugRx, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", dword3 >> 16);
            }
        }
    } else if (Rx->DescriptorType == PRAX_DESC_ADVANCED) {
        done = (dword2 & 0x1) != 0;
        *Length = dword3 & 0xFFFF;
        // The error bits stay in place, as the advanced table is laid out for the whole dword.
        if (dword2 & 0x2) flags = 1 | Flags(kAdvancedErrorFlags, dword2);
        // Runs outside the end-of-packet test and adds to the flags gathered so far.
        if (Offloads) prax_txrx::ReceiveOffloadFlags(Handle, Queue, Descriptor, &flags);
    }
    if (ReceiveFlags != nullptr) *ReceiveFlags = flags;
    return done;
}

}  // namespace prax_txrx

VEK_STATUS _VekPraxReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                                   UINT32 *Flags, void *Descriptor) {
    VekMaskedDebugPrint(kDebugRx, "In VekReceiveDataAndDescriptorOnQueue function (RX Queue = %X)\n", Queue);
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_RX_CONTROL_STRUCT *rx = RxQueue(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 index = rx->RxDescTailIndex;
    // A copy is taken because the slot is rewritten when it is handed back, while the length and
    // the caller's Descriptor are still needed.
    const VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
    UINT32 length = 0;
    // Nothing has been moved at this point, so the caller can poll the same slot again.
    if (!prax_txrx::ReadReceived(Handle, Queue, rx, descriptor, &length, Flags, true)) {
        VekMaskedDebugPrint(kDebugRx, "VekPraxReceiveDataAndDescriptor: Resource not available.  Queue = %X\n", Queue);
        const UINT64 physical = rx->RxDescPhysical + UINT64{index} * sizeof(VEK_GENERIC_DESCRIPTOR);
        VekMaskedDebugPrint(kDebugRx, "Descriptor Physical:  %08X'%08X\n", static_cast<UINT32>(physical >> 32),
                            static_cast<UINT32>(physical));
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    // On entry Length is the room in Data, on return what the copy reported. Without Data, or with
    // no room, the packet is not copied but its descriptor is still consumed, which drops the
    // frame. The copy must come before the hand-back, after which the hardware may fill the buffer
    // again.
    if (Data != nullptr && Length != nullptr && *Length != 0) {
        // The limit passed to the copy is the smaller of 0x4000 and the largest contiguous
        // allocation.
        const UINT32 largest = VekGetMaximumContiguousAllocationSize();
        *Length = _VekCopyReceivedPacket(Handle, Data, *Length, rx->RxBuffersVirtual[index], length,
                                         largest < 0x4000 ? largest : 0x4000);
        VekMaskedDebugPrint(kDebugRx, "%d) Length of packet = %d\n", index, length);
    }
    if (Descriptor != nullptr) std::memcpy(Descriptor, &descriptor, sizeof descriptor);
    if (_VekPraxIsVfAdapter(Handle)) {
        _VekPraxVirtGiveRxDescToHardware(Handle, Queue, index);
        prax_hw_stats &stats = _VekPraxInterface(Handle)->HwStats.Named;
        // Counts the length from the descriptor, not the part that fitted into Data.
        stats.gorc += length;
        stats.gprc += 1;
        stats.tor = stats.gorc;
    } else {
        // A physical function keeps no such counters here; it just returns the descriptor.
        _VekPraxGiveRxDescToHardware(Handle, Queue, index);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    // The same receive without handing out the descriptor.
    return VekReceiveDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, nullptr);
}

void _VekPraxGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 Index) {
    PRAX_RX_CONTROL_STRUCT *rx = RxQueue(Adapter, Queue);
    if (rx == nullptr || Index >= rx->RxDescCount) return;
    VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, Index);
    // Keeps the descriptor as the hardware wrote it, since the slot is about to be rewritten.
    rx->RxDescStored[Index] = descriptor;
    // For a legacy descriptor this clears the length and status, done bit included, while LowPart
    // keeps the buffer address.
    descriptor.HighPart = 0;
    // The hardware writes its results over an advanced descriptor's address, so that is restored
    // from the ring's own record. HighPart must not have bit 0 set, because that is the done bit
    // the receive path tests; an even buffer address ensures it.
    if (rx->DescriptorType == PRAX_DESC_ADVANCED) descriptor.LowPart = descriptor.HighPart = rx->RxBuffersPhysical[Index];
    _VekReturnGenericDescriptor(&rx->RxDescVirtual[Index], &descriptor, kCodeReceive, FALSE);
    // The slot must be rewritten before the tail hands it over. The tail gets this slot's index
    // and not the next one: after slot 7 the tail is 7 and the next read is at 8. The head and
    // tail count of waiting frames relies on that.
    SetReg(Adapter, rx->TailOffset, Index);
    rx->RxDescTailIndex = Next(Index, rx->RxDescCount);
}
