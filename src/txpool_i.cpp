// The transmit buffer pool of an adapter (allocation, round-robin hand-out with per-queue ownership and use
// counts, release, teardown), the transmit-resource count made from it, and access to one ring descriptor in
// place or through a copy.
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kDmaMask = 0x200000;

// Frees the DMA memory of the first `Made` buffers and the array; the pool is left empty.
void FreePool(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Made) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    // Made is passed in rather than read from control.Count, because Count is still 0 when an
    // allocation fails halfway.
    for (UINT32 i = 0; i < Made; ++i) {
        _VekFreeDeviceDmaMemory(Adapter, control.Buffers[i].VirtualAddress, __FILE__, __LINE__);
    }
    _VekFreeMemory(control.Buffers, __FILE__, __LINE__);
    control.Buffers = nullptr;
    control.Count = 0;
    control.Index = 0;
    control.FreeCount = 0;
}

// The range and owner checks of increment and release, made before the lock is taken.
bool HeldBy(const VEK_TX_CONTROL &Control, UINT32 Index, UINT32 Queue) {
    // The order of the tests matters: the array is indexed only after it is known to exist and the
    // index to be in range. Owners are stored plus one so that 0 can mean unowned; queue 0 is
    // stored as 1.
    return Control.Buffers != nullptr && Control.Count != 0 && Index < Control.Count &&
           Control.Buffers[Index].OwnedByQueuePlusOne == Queue + 1;
}

// Device memory is mapped into the process: ring addresses can be used as they are.
bool RingsMapped() { return Global_CanMapUserSpace && Global_DevMemFilePtr > 0; }

UINT32 DescriptorBytes(VEK_GENERIC_DESC_ACCESS_TYPE AccessType) {
    // Relies on the order of the enumeration: values below VEK_GENERIC_DESC_32_BYTE use one
    // descriptor, that value and higher ones use two.
    return AccessType < VEK_GENERIC_DESC_32_BYTE ? sizeof(VEK_GENERIC_DESCRIPTOR) : 2 * sizeof(VEK_GENERIC_DESCRIPTOR);
}

}  // namespace

VEK_STATUS _VekAllocateTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Count, UINT32 Size, UINT32 Alignment) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    // A pool asked for again is made anew: its DMA buffers are freed rather than lost, and an array made for
    // fewer buffers is never filled past its end.
    if (control.Buffers != nullptr) _VekFreeTransmitBuffers(Adapter);
    control.Index = 0;
    control.Size = Size;
    control.Count = 0;
    control.FreeCount = 0;
    // An empty pool is a valid result: no array is made and later requests for a buffer return
    // VEK_NO_TX_BUFFER.
    if (Count == 0) return VEK_SUCCESS;

    const UINT64 bytes = static_cast<UINT64>(Count) * sizeof(VEK_TX_BUFFER);
    // The product is taken in 64 bits and refused above 32, since the allocator is given a UINT32;
    // a cut size would produce an array shorter than Count.
    if (bytes > 0xFFFFFFFFu) return VEK_RESOURCE_ALLOCATION_FAILED;
    control.Buffers =
        static_cast<VEK_TX_BUFFER *>(_VekAllocateMemory(static_cast<UINT32>(bytes), __FILE__, __LINE__));
    if (control.Buffers == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Zeroed entries start with use count 0 and no owner, which is what the hand-out search takes
    // as free.
    std::memset(static_cast<void *>(control.Buffers), 0, static_cast<size_t>(bytes));

    for (UINT32 made = 0; made < Count; ++made) {
        VEK_TX_BUFFER &buffer = control.Buffers[made];
        buffer.VirtualAddress = static_cast<UINT8 *>(
            _VekAllocateDeviceDmaMemory(Adapter, Size, Alignment, &buffer.PhysicalAddress, __FILE__, __LINE__));
        if (buffer.VirtualAddress == nullptr) {
            VekMaskedDebugPrint(kDmaMask, "_VekAllocateTransmitBuffers: Buffer allocation Failed\n");
            // made is the number of complete buffers. If 256 are wanted and the one at index 100
            // fails, the pool keeps 100 when the minimum is no higher than that; otherwise those
            // 100 are freed again.
            if (made >= VEK_MINIMUM_TX_BUFFERS) {
                VekMaskedDebugPrint(kDmaMask,
                                    "_VekAllocateTransmitBuffers: Buffer allocation partially failed. Only "
                                    "allocated %d buffers\n",
                                    static_cast<int>(made));
                control.Count = made;
                control.FreeCount = made;
                return VEK_RESOURCE_ALLOCATION_INCOMPLETE;
            }
            FreePool(Adapter, made);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekKMemset(buffer.VirtualAddress, 0, Size);
    }
    // Count is set only once the buffers exist, so a pool in the making counts as empty.
    control.Count = Count;
    control.FreeCount = Count;
    return VEK_SUCCESS;
}

// Can be repeated: a second call finds both pointers null and frees nothing. The spin lock is not
// taken, so no other thread may be using the pool meanwhile.
VEK_STATUS _VekFreeTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(kDmaMask, "_VekFreeTransmitBuffers Freeing TX buffers.\n");
    VEK_TX_CONTROL &control = Adapter->TxControl;
    if (control.Buffers != nullptr) {
        FreePool(Adapter, control.Count);
    }
    control.Buffers = nullptr;
    control.Count = 0;
    control.Index = 0;
    control.FreeCount = 0;
    if (control.BlastAllocInfo != nullptr) {
        _VekFreeMemory(control.BlastAllocInfo, __FILE__, __LINE__);
        control.BlastAllocInfo = nullptr;
    }
    return VEK_SUCCESS;
}

UINT32 _VekGetNextAvailableTransmitBuffer(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    VekAcquireSpinLock(&control.SpinLock);
    UINT32 found = VEK_NO_TX_BUFFER;
    if (control.Buffers != nullptr && control.Count != 0) {
        const UINT32 start = control.Index < control.Count ? control.Index : 0;
        for (UINT32 step = 0; step < control.Count; ++step) {
            // The search goes once round the array. With Count 4, Index 3 and buffers 3 and 0 in
            // use, it tries 3, 0 and 1, returns 1 and leaves Index at 0.
            const UINT32 at = (start + step) % control.Count;
            if (control.Buffers[at].UseCount == 0) {
                found = at;
                break;
            }
        }
        if (found != VEK_NO_TX_BUFFER) {
            // Owner, use count and FreeCount change together under the lock, so two queues cannot
            // be given the same buffer. If nothing is free, Index does not move.
            control.Buffers[found].OwnedByQueuePlusOne = Queue + 1;
            ++control.Buffers[found].UseCount;
            --control.FreeCount;
            // One past where the search began, not past the buffer found.
            control.Index = start + 1 == control.Count ? 0 : start + 1;
        }
    }
    VekReleaseSpinLock(&control.SpinLock);
    return found;
}

VEK_STATUS _VekIncrementTransmitBufferReferenceAt(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Index, UINT32 Queue) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    if (!HeldBy(control, Index, Queue)) return VEK_INVALID_PARAMETER;
    VekAcquireSpinLock(&control.SpinLock);
    // FreeCount is the number of buffers with use count 0, so it drops only on the step from 0 to
    // 1 and not for further references.
    if (control.Buffers[Index].UseCount++ == 0) --control.FreeCount;
    VekReleaseSpinLock(&control.SpinLock);
    return VEK_SUCCESS;
}

VEK_STATUS _VekReleaseTransmitBufferAt(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Index, UINT32 Queue) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    if (Index == nullptr || !HeldBy(control, *Index, Queue)) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    VekAcquireSpinLock(&control.SpinLock);
    VEK_TX_BUFFER &buffer = control.Buffers[*Index];
    // The count is tested again under the lock because HeldBy ran before it was taken; if it is
    // already 0, the release is refused instead of wrapping.
    if (buffer.UseCount > 0) {
        // Only the last reference clears the owner and makes the buffer free. The caller's index
        // is reset on each successful release, so a holder of several references must keep a copy
        // of it.
        if (--buffer.UseCount == 0) {
            buffer.OwnedByQueuePlusOne = 0;
            ++control.FreeCount;
        }
        *Index = VEK_NO_TX_BUFFER;
        status = VEK_SUCCESS;
    }
    VekReleaseSpinLock(&control.SpinLock);
    return status;
}

VEK_STATUS _VekGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    UINT32 descriptors = 0;
    const VEK_STATUS status = _VekGetTransmitDescriptorCountOnQueue(Handle, Queue, &descriptors);
    // The smaller number limits what can be sent: 512 free descriptors with 256 buffers give 256.
    // On failure *Count is not written, and a null Count asks for the status alone.
    if (status == VEK_SUCCESS && Count != nullptr) {
        const UINT32 buffers = _VekGetTransmitBufferCount(Handle);
        *Count = descriptors < buffers ? descriptors : buffers;
    }
    return status;
}

VEK_GENERIC_DESCRIPTOR *_VekFetchGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Ring, VEK_GENERIC_DESCRIPTOR *Buffer,
                                                   VEK_GENERIC_DESC_ACCESS_TYPE AccessType, BOOLEAN InPlace) {
    // The caller may get the ring entry itself, in which case changes reach the ring at once, or
    // Buffer, so it must go on with the returned pointer. Buffer needs room for two descriptors
    // with the larger access types.
    if (InPlace == TRUE && RingsMapped()) return Ring;
    VekKtoUMemcpy(Buffer, Ring, DescriptorBytes(AccessType));
    return Buffer;
}

void _VekReturnGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Ring, VEK_GENERIC_DESCRIPTOR *Descriptor,
                                 VEK_GENERIC_DESC_ACCESS_TYPE AccessType, BOOLEAN InPlace) {
    // Nothing is left to copy if the descriptor was edited in place. AccessType and InPlace must
    // be the same as in the fetch, or changes made in a copy would be lost.
    if (InPlace == TRUE && RingsMapped()) return;
    VekUtoKMemcpy(Ring, _VekSwapGenericDescriptor(Descriptor), DescriptorBytes(AccessType));
}
