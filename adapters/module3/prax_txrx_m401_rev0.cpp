// Adapter module 3: the first generation of PCI revision 0, whose controller keeps descriptors in memory as the
// bitwise complement of their value. Every descriptor is written complemented; one read back whose dword 1 top byte
// is 0xFF is taken as stored so and complemented before it is looked at (buffer addresses lie below 2^56, so a plain
// descriptor never has that byte set), one whose top byte is 0 is plain.
#include <cstring>

#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Sends and receives frames on rings whose descriptors lie complemented in memory, while the code
// reasons about them in value form. The counting, confirming and loading walks are the common ones
// of prax_txrx, which are handed ReadPlain or Complement as a hook for each descriptor they touch.
// A single send builds the descriptor in value form, complements it last, writes it and then moves
// the tail. A receive starts at RxDescTailIndex, turns the descriptor plain, copies the packet out
// and returns the slot, which moves that index on. The receive setup programs the queue registers
// and the offsets that the later tail writes use.
constexpr UINT32 kDebugTx = 0x20, kDebugRx = 0x18, kDebugRxDone = 0x20;
constexpr VEK_REGISTER kFctrl = 0x5080, kPoolControl = 0x581C, kRxctrlExt = 0x2F00;

using prax_txrx::Dword;
using prax_txrx::Fetch;
using prax_txrx::kCodeContext;
using prax_txrx::kCodeData;
using prax_txrx::kCodeReceive;
using prax_txrx::kDone;
using prax_txrx::Next;
using prax_txrx::Reg;
using prax_txrx::SetDword;
using prax_txrx::SetReg;

// Its own inverse, so the same function stores and restores. A second call undoes the first, so a
// caller has to know which form it holds.
void Complement(VEK_GENERIC_DESCRIPTOR &Descriptor) {
    Descriptor.LowPart = ~Descriptor.LowPart;
    Descriptor.HighPart = ~Descriptor.HighPart;
}
// For a buffer at 0x1234567000 dword 1 is 0x00000012 as a value and 0xFFFFFFED as stored, so the
// top byte alone tells the two forms apart.
bool StoredComplemented(const VEK_GENERIC_DESCRIPTOR &Descriptor) { return (Dword(Descriptor, 1) >> 24) == 0xFF; }
// A descriptor as read from the ring, turned into its value.
void ReadPlain(VEK_GENERIC_DESCRIPTOR &Descriptor) {
    // Testing first leaves a descriptor that is already plain untouched, which lets the common
    // walks pass every descriptor through here whatever its form.
    if (StoredComplemented(Descriptor)) Complement(Descriptor);
}
void PrintTransmit(const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 Queue) {
    VekMaskedDebugPrint(kDebugTx, "Transmit Descriptor (Queue = %X):\n", Queue);
    VekMaskedDebugPrint(kDebugTx, "  Lower: %08X'%08X\n", Dword(Descriptor, 1), Dword(Descriptor, 0));
    VekMaskedDebugPrint(kDebugTx, "  Upper: %08X'%08X\n", Dword(Descriptor, 3), Dword(Descriptor, 2));
}

}  // namespace

// ---- Transmit ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxm401Rev0TransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                            UINT32 Length, UINT32 *, void *Descriptor) {
    if (Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = prax_txrx::TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The copy is what PlacePacket fills with the buffer address and what is complemented later.
    // Copying by bytes also asks no alignment of the caller's pointer.
    VEK_GENERIC_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, Descriptor, sizeof descriptor);
    // Classified while still in value form. Complemented, a context descriptor's 0x20200000 would
    // show 0x00D00000 under the mask and pass for a legacy data descriptor.
    const bool carries_data = prax_txrx::Classify(descriptor) != prax_txrx::Kind::Context;
    // Room is counted by the revision-0 counter, since the done bits in this ring have to be read
    // through the complement. On a refusal nothing has been taken, so the return below needs no
    // cleanup.
    const VEK_STATUS placed = prax_txrx::PlacePacket(Handle, Queue, tx, Data, Length, descriptor,
                                                     _VekPraxm401Rev0GetTransmitDescriptorCountOnQueue, false);
    if (placed != VEK_SUCCESS) return placed;
    // Printed twice, first as a value and then as it will lie in the ring.
    PrintTransmit(descriptor, Queue);
    // Complemented for the ring only: the caller's descriptor stays as given, so it can be sent again.
    Complement(descriptor);
    PrintTransmit(descriptor, Queue);
    // The descriptor must be in the ring before the tail moves, because the device may fetch it as
    // soon as the tail register passes it.
    _VekReturnGenericDescriptor(&tx->TxDescVirtual[tx->TxNextAvailDesc], &descriptor,
                                carries_data ? kCodeData : kCodeContext, FALSE);
    // The index wraps, so in a ring of 128 slot 127 is followed by 0. The tail register gets the
    // slot after the one just filled.
    tx->TxNextAvailDesc = Next(tx->TxNextAvailDesc, tx->TxDescCount);
    (void)VekWriteMacRegister32(Handle, tx->TailOffset, tx->TxNextAvailDesc);
    return VEK_SUCCESS;
}

// A failed send returns its own status and is never polled for. With a Timeout of 0 the packet has
// been handed over, yet the answer is still a time-out.
VEK_STATUS _VekPraxm401Rev0TransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 Length, UINT32 Timeout, UINT32 *Flags) {
    const VEK_STATUS status = _VekPraxTransmitDataOnQueue(Handle, Queue, Data, Length, Flags);
    if (status != VEK_SUCCESS) return status;
    return _VekPraxm401Rev0ConfirmTransmit(Handle, prax_txrx::TxQueue(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekPraxm401Rev0ConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout,
                                           UINT32 Queue) {
    // The done bit has to be tested on the value: in stored form a clear done bit reads as 1, and
    // an unfinished descriptor would look finished.
    return prax_txrx::ConfirmTransmit(Handle, Tx, Timeout, Queue, ReadPlain);
}

// A ring that is not ready counts as 0 free with success, so callers see a lack of room and not an
// error. Counting also has an effect: the pool buffers of finished descriptors it passes go back
// to the pool.
VEK_STATUS _VekPraxm401Rev0GetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    VekMaskedDebugPrint(kDebugTx, "In _VekPraxm401Rev0TransmitDescriptorCountOnQueue function\n");
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_TX_CONTROL_STRUCT *tx = prax_txrx::TxQueue(Handle, Queue);
    *Count = tx == nullptr ? 0 : prax_txrx::CountFreeDescriptors(Handle, tx, Queue, ReadPlain);
    VekMaskedDebugPrint(kDebugTx, "%d TX resources available\n", *Count);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxm401Rev0LoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                       UINT32 PacketSize, UINT32 *PacketCount) {
    // Complement is the store hook here, so each descriptor is built as a value and turned over
    // just before it is written.
    return prax_txrx::LoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount, Complement,
                                  "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned "
                                  "buffer will be transmitted\n");
}

// Hands a run of descriptors to the device with one tail write. With Data the packets are loaded
// first; with null Data the packets already in the ring are sent again, and *PacketCount is
// lowered to what is free.
VEK_STATUS _VekPraxm401Rev0TransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                           UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_TX_CONTROL_STRUCT *tx = prax_txrx::TxQueue(Handle, Queue);
    if (tx == nullptr || PacketCount == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (Data != nullptr) {
        const VEK_STATUS status = VekLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        // The loaded packets count as free until sent and keep their pool buffers until then.
        const UINT32 free = prax_txrx::CountFreeDescriptors(Handle, tx, Queue, ReadPlain, false);
        if (free < *PacketCount) *PacketCount = free;
    }
    // One slot stays unused. Filling all 128 of a 128-slot ring would bring the tail back to where
    // it began, which looks the same as having added nothing, so 127 is the most.
    if (*PacketCount >= tx->TxDescCount) *PacketCount = tx->TxDescCount - 1;
    // The start is the device's tail: one outside the ring is refused before a descriptor is touched.
    UINT32 index = 0;
    if (!prax_txrx::TailInRing(Handle, tx, &index)) return VEK_RESOURCE_IS_UNAVAILABLE;
    for (UINT32 k = 0; k < *PacketCount; ++k, index = Next(index, tx->TxDescCount)) {
        VEK_GENERIC_DESCRIPTOR descriptor = Fetch(tx->TxDescVirtual, index);
        // The reverse of ReadPlain: the stored form is wanted here, so a plain descriptor is
        // complemented and one already stored so is kept.
        if ((Dword(descriptor, 1) >> 24) == 0) Complement(descriptor);
        SetDword(descriptor, 3, Dword(descriptor, 3) | kDone);  // the stored form of a clear done bit
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
    }
    // Written once, after the whole run has been prepared, so the device does not meet a
    // descriptor whose done bit is still to be cleared.
    SetReg(Handle, tx->TailOffset, index);
    // The software index follows the device's tail from which the loop started, so the next single
    // send goes on right behind this run.
    tx->TxNextAvailDesc = index;
    return VEK_SUCCESS;
}

// ---- Receive ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxm401Rev0GetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    // Every method other than head and tail arithmetic is answered by walking done bits, which
    // needs the descriptors turned plain.
    if (Handle->RxResourceMethod == VEK_RESOURCE_HEAD_TAIL_MATH) return _VekPraxGetReceiveResourceCountOnQueue(Handle, Queue, Count);
    PRAX_RX_CONTROL_STRUCT *rx = prax_txrx::RxQueue(Handle, Queue);
    UINT32 done = 0;
    if (rx != nullptr) {
        UINT32 index = rx->RxDescTailIndex;
        // The bound ends the walk when every descriptor is done; otherwise the first unfinished
        // one ends it, so the result is the unbroken run from the software index.
        while (done < rx->RxDescCount) {
            VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
            ReadPlain(descriptor);
            // A legacy write-back has its status in dword 3, an advanced one in dword 2; the done
            // bit is bit 0 of either.
            const UINT32 status = rx->DescriptorType == PRAX_DESC_LEGACY ? Dword(descriptor, 3) : Dword(descriptor, 2);
            if (!(status & 0x1)) break;
            ++done;
            index = Next(index, rx->RxDescCount);
        }
        // The count is kept in the queue record even when Count is null, a case refused only after
        // this update.
        rx->RxDescDoneCount = done;
    }
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    *Count = done;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxm401Rev0ReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                           UINT32 *Length, UINT32 *Flags, void *Descriptor) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PRAX_RX_CONTROL_STRUCT *rx = prax_txrx::RxQueue(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 index = rx->RxDescTailIndex;
    VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
    // The same test as in ReadPlain, written out so that the turn can be logged.
    if (StoredComplemented(descriptor)) {
        VekMaskedDebugPrint(kDebugRx, "Inverting RX descriptor because buffer address starting in FF detected.");
        Complement(descriptor);
    }
    UINT32 length = 0;
    const bool done = prax_txrx::ReadReceived(Handle, Queue, rx, descriptor, &length, Flags, false);
    VEK_STATUS status = VEK_SUCCESS;
    if (!done) {
        VekMaskedDebugPrint(kDebugRxDone, "VekPraxReceiveDataAndDescriptor: Resource not available.  Queue = %X\n", Queue);
        // A descriptor takes 16 bytes, so index 3 lies 0x30 past the ring's start.
        const UINT64 physical = rx->RxDescPhysical + UINT64{index} * sizeof(VEK_GENERIC_DESCRIPTOR);
        VekMaskedDebugPrint(kDebugRxDone, "Descriptor V-Address: %08X\n",
                            static_cast<UINT32>(reinterpret_cast<UINTN>(&rx->RxDescVirtual[index])));
        VekMaskedDebugPrint(kDebugRxDone, "Descriptor Physical:  %08X\n", static_cast<UINT32>(physical));
        status = VEK_RESOURCE_IS_UNAVAILABLE;
    } else {
        // Without a destination or with a length of 0 the packet is not copied, but its slot is
        // still given back below and the packet is consumed.
        if (Data != nullptr && Length != nullptr && *Length != 0) {
            // The packet length comes from the device: never more than the receive buffer holds.
            const UINT32 limit = VekGetMaximumContiguousAllocationSize();
            const UINT32 buffer = limit < 0x4000 ? limit : 0x4000;
            // The smallest of the caller's room, the packet and the receive buffer wins: with room
            // for 1514 and a packet of 60, 60 bytes are copied and *Length becomes 60.
            UINT32 copy = *Length < length ? *Length : length;
            if (copy > buffer) copy = buffer;
            VekKtoUMemcpy(Data, rx->RxBuffersVirtual[index], copy);
            *Length = copy;
        }
        if (Descriptor != nullptr) std::memcpy(Descriptor, &descriptor, sizeof descriptor);
        // Must follow the copy: once the slot is given back, the device may write the next packet
        // into the same buffer.
        _VekPraxm401Rev0GiveRxDescToHardware(Handle, Queue, index);
    }
    // The local copy is printed, so the log shows what was received even though the ring slot may
    // already have been rewritten.
    VekMaskedDebugPrint(kDebugRxDone, "Receive Descriptor (Queue %X):\n", Queue);
    VekMaskedDebugPrint(kDebugRxDone, "  Lower (Buffer Address): %08X'%08X\n", Dword(descriptor, 1), Dword(descriptor, 0));
    VekMaskedDebugPrint(kDebugRxDone, "  Upper: %08X'%08X\n", Dword(descriptor, 3), Dword(descriptor, 2));
    return status;
}

void _VekPraxm401Rev0GiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 Index) {
    PRAX_RX_CONTROL_STRUCT *rx = prax_txrx::RxQueue(Adapter, Queue);
    if (rx == nullptr || Index >= rx->RxDescCount) return;
    VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, Index);
    // Kept exactly as read from the ring, perhaps still complemented, before the slot is
    // overwritten.
    rx->RxDescStored[Index] = descriptor;
    // The buffer address is the queue's own, not what the write-back left: a descriptor written back complemented
    // would otherwise be handed back with its address complemented twice.
    descriptor.LowPart = rx->RxBuffersPhysical[Index];
    // An advanced descriptor carries the buffer address in both halves. A legacy one gets 0 there,
    // which is stored as all ones.
    descriptor.HighPart = rx->DescriptorType == PRAX_DESC_ADVANCED ? rx->RxBuffersPhysical[Index] : 0;
    Complement(descriptor);
    _VekReturnGenericDescriptor(&rx->RxDescVirtual[Index], &descriptor, kCodeReceive, FALSE);
    // The tail names the slot just returned while the software index moves one further. In a ring
    // of 256 a fresh queue has tail 255 and index 0; after slot 0 is returned they are 0 and 1.
    SetReg(Adapter, rx->TailOffset, Index);
    rx->RxDescTailIndex = Next(Index, rx->RxDescCount);
}

VEK_STATUS _VekPraxm401Rev0SetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable) {
        // Each register is read and only the named bits are changed. Enabling also clears bits 8
        // and 9 of kFctrl, and disabling does not bring them back.
        SetReg(Handle, kFctrl, Reg(Handle, kFctrl) & ~0x300u);
        SetReg(Handle, kPoolControl, (Reg(Handle, kPoolControl) & ~3u) | 1);
        SetReg(Handle, kRxctrlExt, Reg(Handle, kRxctrlExt) | 0x20);
    } else {
        SetReg(Handle, kPoolControl, Reg(Handle, kPoolControl) & ~1u);
        SetReg(Handle, kRxctrlExt, Reg(Handle, kRxctrlExt) & ~0x20u);
    }
    return VEK_SUCCESS;
}

// Needs the ring and its buffers allocated. It fills every slot in stored form, then programs the
// queue registers between clearing and setting bit 25 of the control register.
VEK_STATUS _VekPraxm401Rev0SetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_RESOURCE_IS_UNAVAILABLE;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    if (rx->RxDescVirtual == nullptr || rx->RxBuffersPhysical == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The full queue number counts in both ranges: queue 3 has its base at 0x10C0 and its tail at
    // 0x10D8, while queue 64 starts at 0xD000.
    const UINT32 base = (Queue < 64 ? 0x1000 : 0xC000) + 0x40 * Queue;
    rx->TailOffset = base + 0x18;
    rx->HeadOffset = base + 0x10;
    rx->RxDescDoneCount = 0;
    const bool advanced = rx->DescriptorType == PRAX_DESC_ADVANCED;
    for (UINT32 i = 0; i < rx->RxDescCount; ++i) {
        const UINT64 address = ~rx->RxBuffersPhysical[i];
        // Built complemented from the start. The second half is the address again for an advanced
        // ring, or all ones, the stored form of 0, for the others.
        VEK_GENERIC_DESCRIPTOR descriptor{address, advanced ? address : ~UINT64{0}};
        _VekReturnGenericDescriptor(&rx->RxDescVirtual[i], &descriptor, 0, FALSE);
        rx->RxDescStored[i] = VEK_GENERIC_DESCRIPTOR{0, 0};
    }
    const VEK_REGISTER control = base + 0x28;
    UINT32 value = 0;
    (void)VekReadMacRegister32(Adapter, control, &value);
    (void)VekWriteMacRegister32(Adapter, control, value & ~0x02000000u);
    (void)_VekPraxSetupRxDefaultsOnQueue(Adapter, Queue);
    (void)VekWriteMacRegister32(Adapter, base + 0x0, static_cast<UINT32>(rx->RxDescPhysical));
    (void)VekWriteMacRegister32(Adapter, base + 0x4, static_cast<UINT32>(rx->RxDescPhysical >> 32));
    (void)VekWriteMacRegister32(Adapter, base + 0x8, rx->RxDescCount * 16);
    (void)VekWriteMacRegister32(Adapter, base + 0x10, 0);
    (void)VekWriteMacRegister32(Adapter, base + 0x18, rx->RxDescCount - 1);
    // Matches the tail of RxDescCount - 1 written above: reading starts at slot 0, and each
    // returned slot becomes the new tail. The control register is then read afresh, so bits
    // changed since the first read survive.
    rx->RxDescTailIndex = 0;
    (void)VekReadMacRegister32(Adapter, control, &value);
    (void)VekWriteMacRegister32(Adapter, control, value | 0x02000000u);
    return VEK_SUCCESS;
}
