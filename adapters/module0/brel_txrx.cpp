// Module 0's transmit, receive and confirm: caller data into a pool buffer and a descriptor, the free
// descriptors by the transmit resource methods, the wait for one transmit, bulk loading and sending of a burst,
// one received frame out of the current receive descriptor and the descriptor handed back, and the counters of
// the statistics operation. Everything is polled.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kDebugTx = 0x20, kDebugCount = 0x20, kDebugRx = 0x40;
constexpr UINT32 kNoBuffer = 0xFFFFFFFF;
constexpr UINT32 kEop = 0x01000000;      // dword 2 bit 24
constexpr UINT32 kDone = 0x1;            // dword 3 bit 0 of a transmit descriptor
constexpr VEK_GENERIC_DESC_ACCESS_TYPE kCodeReceive = 0, kCodeContext = 1, kCodeData = 2;

VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }

UINT32 Dword(const VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index) {
    const UINT64 quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    return static_cast<UINT32>(quad >> (32 * (Index & 1)));
}
void SetDword(VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index, UINT32 Value) {
    UINT64 &quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    const unsigned shift = 32 * (Index & 1);
    quad = (quad & ~(UINT64{0xFFFFFFFF} << shift)) | UINT64{Value} << shift;
}

// What dword 2 & 0x20F00000 says a descriptor is.
enum class DescriptorKind { Legacy, ExtendedContext, ExtendedData, AdvancedContext, AdvancedData };
struct KindRow {
    UINT32 Bits;
    DescriptorKind Kind;
};
constexpr KindRow kKinds[] = {
    {0x20000000, DescriptorKind::ExtendedContext},
    {0x20100000, DescriptorKind::ExtendedData},
    {0x20200000, DescriptorKind::AdvancedContext},
    {0x20300000, DescriptorKind::AdvancedData},
};
constexpr UINT32 kExtended = 0x20000000;
static_assert(std::all_of(std::begin(kKinds), std::end(kKinds),
                          [](const KindRow &Row) { return (Row.Bits & kExtended) != 0; }));
DescriptorKind Classify(const VEK_GENERIC_DESCRIPTOR &Descriptor) {
    const UINT32 bits = Dword(Descriptor, 2) & 0x20F00000;
    // A descriptor without the extended bit, which every row has, is legacy (most frames sent are).
    if ((bits & kExtended) == 0) return DescriptorKind::Legacy;
    for (const KindRow &row : kKinds) {
        if (row.Bits == bits) return row.Kind;
    }
    return DescriptorKind::Legacy;
}
bool IsContext(DescriptorKind Kind) {
    return Kind == DescriptorKind::ExtendedContext || Kind == DescriptorKind::AdvancedContext;
}

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

VEK_GENERIC_DESCRIPTOR Fetch(VEK_GENERIC_DESCRIPTOR *Ring, UINT32 Index) {
    VEK_GENERIC_DESCRIPTOR copy{0, 0};
    const VEK_GENERIC_DESCRIPTOR *at = _VekFetchGenericDescriptor(&Ring[Index], &copy, kCodeData, FALSE);
    return *at;
}

UINT32 Next(UINT32 Index, UINT32 Count) { return Index + 1 >= Count ? 0 : Index + 1; }
UINT32 Previous(UINT32 Index, UINT32 Count) { return Index == 0 ? Count - 1 : Index - 1; }

ZUVO_TX_CONTROL_STRUCT *TxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (record == nullptr || record->TxControl == nullptr || Queue >= record->NumberOfTxQueues) return nullptr;
    ZUVO_TX_CONTROL_STRUCT *tx = &record->TxControl[Queue];
    return tx->TxDescVirtual == nullptr || tx->TxDescCount == 0 ? nullptr : tx;
}

ZUVO_RX_CONTROL_STRUCT *RxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (record == nullptr || record->RxControl == nullptr || Queue >= record->NumberOfRxQueues) return nullptr;
    ZUVO_RX_CONTROL_STRUCT *rx = &record->RxControl[Queue];
    return rx->RxDescVirtual == nullptr || rx->RxDescCount == 0 || rx->RxBuffersVirtual == nullptr ? nullptr : rx;
}

void Release(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *Tx, UINT32 Index, UINT32 Queue) {
    if (Tx->BufferIndex[Index] == kNoBuffer) return;
    (void)_VekReleaseTransmitBufferAt(Handle, &Tx->BufferIndex[Index], Queue);
}

// Receive status flags of the error bits: (bit of the source, flag).
struct FlagBit {
    UINT32 Bit, Flag;
};
constexpr FlagBit kLegacyErrorFlags[] = {{0x01, 0x2}, {0x02, 0x4}, {0x04, 0x8}, {0x10, 0x10},
                                         {0x20, 0x20}, {0x40, 0x40}, {0x80, 0x80}};
constexpr FlagBit kAdvancedErrorFlags[] = {{1u << 25, 0x4},  {1u << 26, 0x8},  {1u << 28, 0x10},
                                           {1u << 29, 0x20}, {1u << 30, 0x40}, {1u << 31, 0x80}};

// The flags of every value of the byte at `Shift` that holds a table's bits, made from its rows: a frame's flags
// are one look-up.
template <UINT32 Shift, size_t N>
constexpr std::array<UINT8, 256> FlagsByByte(const FlagBit (&Table)[N]) {
    std::array<UINT8, 256> flags{};
    for (UINT32 value = 0; value < 256; ++value) {
        for (const FlagBit &row : Table) {
            if ((value << Shift) & row.Bit) flags[value] = static_cast<UINT8>(flags[value] | row.Flag);
        }
    }
    return flags;
}
// Whether every row's bit lies in the byte at `Shift` and its flag in a byte.
template <UINT32 Shift, size_t N>
constexpr bool InByte(const FlagBit (&Table)[N]) {
    return std::all_of(std::begin(Table), std::end(Table),
                       [](const FlagBit &Row) {
                           const UINT32 byte = Row.Bit >> Shift;
                           return byte << Shift == Row.Bit && byte <= 0xFF && Row.Flag <= 0xFF;
                       });
}
static_assert(InByte<0>(kLegacyErrorFlags) && InByte<24>(kAdvancedErrorFlags));
constexpr std::array<UINT8, 256> kLegacyErrorFlagsByByte = FlagsByByte<0>(kLegacyErrorFlags);
constexpr std::array<UINT8, 256> kAdvancedErrorFlagsByByte = FlagsByByte<24>(kAdvancedErrorFlags);

}  // namespace

// ---- Transmit -----------------------------------------------------------------------------------------------------------

namespace {

UINT32 CountFreeDescriptors(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *tx, UINT32 Queue, bool ReleaseFinished);

void NoteTransmitEntry() {
    if (VekDebugMaskEnabled(kDebugTx)) {
        VekMaskedDebugPrint(kDebugTx, "In VekTransmitDataAndDescriptorOnQueue function\n");
    }
}

// The free resources of a queue as the public resource count makes them. Behind the module's own slots that count's
// checks are those its caller has passed (a valid handle, a queue below the queue count, found in the record), so
// the count is made here at once; a slot set otherwise is asked through the public call.
VEK_STATUS CountTransmitResources(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *tx, UINT32 Queue, UINT32 *Free) {
    const VEK_NDI_FUNCTION_TABLE &slots = Handle->NdiFunctions;
    if (slots.VekFuncGetTransmitResourceCountOnQueue != _VekGetTransmitResourceCountOnQueue ||
        slots.VekFuncGetTransmitDescriptorCountOnQueue != _VekBrelGetTransmitDescriptorCountOnQueue ||
        slots.VekFuncGetTxQueueCount != _VekBrelGetTxQueueCount) {
        return VekGetTransmitResourceCountOnQueue(Handle, Queue, Free);
    }
    const UINT32 descriptors = CountFreeDescriptors(Handle, tx, Queue, true);
    const UINT32 buffers = _VekGetTransmitBufferCount(Handle);
    *Free = descriptors < buffers ? descriptors : buffers;
    return VEK_SUCCESS;
}

// One descriptor (with the caller's data copied into a pool buffer when it carries data) on a queue found in the
// record.
VEK_STATUS SendOnQueue(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *tx, UINT32 Queue, void *Data,
                       UINT32 DataLength, const VEK_GENERIC_DESCRIPTOR &Descriptor) {
    VEK_GENERIC_DESCRIPTOR descriptor = Descriptor;
    const DescriptorKind kind = Classify(descriptor);
    const bool carries_data = !IsContext(kind);
    const VEK_GENERIC_DESC_ACCESS_TYPE code = carries_data ? kCodeData : kCodeContext;
    const bool with_data = Data != nullptr && carries_data;
    // A frame larger than a pool buffer would be copied past it: refused before anything is taken.
    if (with_data && DataLength > Handle->TxControl.Size) return VEK_INVALID_PARAMETER;

    UINT32 free = 0;
    const VEK_STATUS counted = Data != nullptr ? CountTransmitResources(Handle, tx, Queue, &free)
                                               : _VekBrelGetTransmitDescriptorCountOnQueue(Handle, Queue, &free);
    if (counted != VEK_SUCCESS) return counted;
    tx->TxNumDescAvail = free;
    const bool end_of_packet = (Dword(descriptor, 2) & kEop) != 0;
    if (free < 3 || (free == 3 && !end_of_packet)) return VEK_RESOURCE_IS_UNAVAILABLE;

    if (with_data) {
        const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (index == kNoBuffer) return VEK_RESOURCE_IS_UNAVAILABLE;
        // A buffer handed out lies in the pool.
        const VEK_TX_BUFFER &buffer = Handle->TxControl.Buffers[index];
        tx->BufferIndex[tx->TxNextAvailDesc] = index;
        if (VekDebugMaskEnabled(kDebugTx)) {
            VekMaskedDebugPrint(kDebugTx, "Copying buffer - transmit flags = NULL\n");
        }
        VekUtoKMemcpy(buffer.VirtualAddress, Data, DataLength);
        descriptor.LowPart = buffer.PhysicalAddress;
        SetDword(descriptor, 2, Dword(descriptor, 2) | (DataLength & 0xFFFF));
        const VEK_MAC_TYPE type = MacType(Handle);
        const bool segmenting = (Handle->OffloadInfo.EnabledOffload & 0x2000) != 0 &&
                                (Handle->PacketContextInfo.PacketType & 0x10) != 0;
        if ((kind == DescriptorKind::ExtendedData || kind == DescriptorKind::AdvancedData) && type >= BREL_MAC_M115 &&
            !segmenting) {
            SetDword(descriptor, 3, (Dword(descriptor, 3) & 0x3FFF) | DataLength << 14);
        }
        const UINT32 status_bits = (type == 31 || type > 51) ? 0xF : 0xFF;
        SetDword(descriptor, 3, Dword(descriptor, 3) & ~status_bits);
    }
    if (VekDebugMaskEnabled(kDebugTx)) {
        VekMaskedDebugPrint(kDebugTx, "Transmitting with: Tx Desc: Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n",
                            Dword(descriptor, 1), Dword(descriptor, 0), Dword(descriptor, 3), Dword(descriptor, 2));
    }
    _VekReturnGenericDescriptor(&tx->TxDescVirtual[tx->TxNextAvailDesc], &descriptor, code, FALSE);
    tx->TxNextAvailDesc = Next(tx->TxNextAvailDesc, tx->TxDescCount);
    if (VekDebugMaskEnabled(kDebugTx)) {
        VekMaskedDebugPrint(kDebugTx, "Tailoffset = 0x%08X and NextAvailDesc = %08X\n", tx->TailOffset,
                            tx->TxNextAvailDesc);
    }
    SetReg(Handle, tx->TailOffset, tx->TxNextAvailDesc);
    return VEK_SUCCESS;
}

// A frame on a queue found in the record: a legacy descriptor goes out at once, the others with the offload
// set-up and its context descriptor first, through the public slots.
VEK_STATUS TransmitOnQueue(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *tx, UINT32 Queue, void *Data,
                           UINT32 DataLength, UINT32 *TransmitFlags) {
    const bool last = TransmitFlags == nullptr || (*TransmitFlags & 0x1);
    VEK_GENERIC_DESCRIPTOR data{0, 0};
    if (tx->DescriptorType == VEK_DESC_LEGACY) {
        UINT32 dword2 = last ? 0x0B000000 : 0x0A000000, dword3 = 0;
        if (TransmitFlags != nullptr && (*TransmitFlags & 0x4)) {
            dword2 |= 0x40000000;
            dword3 |= *TransmitFlags & 0xFFFF0000;
        }
        SetDword(data, 2, dword2);
        SetDword(data, 3, dword3);
        NoteTransmitEntry();
        return SendOnQueue(Handle, tx, Queue, Data, DataLength, data);
    }
    SetDword(data, 2, (last ? 0x2B000000 : 0x2A000000) | (MacType(Handle) < BREL_MAC_M115 ? 0x00100000 : 0x00300000));
    VEK_GENERIC_DESCRIPTOR context{0, 0};
    BOOLEAN context_used = FALSE;
    VEK_STATUS status = _VekBrelSetupHwOffloadInDesc(Handle, Queue, &data, &context, &context_used);
    if (status != VEK_SUCCESS) return status;
    if (context_used) {
        status = _VekBrelTransmitDescriptorOnQueue(Handle, Queue, &context);
        if (status != VEK_SUCCESS) return status;
    }
    return _VekBrelTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, TransmitFlags, &data);
}

// The wait for the last descriptor handed to the hardware, by the queue's resource method.
VEK_STATUS ConfirmOnQueue(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *Tx, VEK_RESOURCE_METHOD Method,
                          UINT32 Timeout, UINT32 Queue) {
    const bool head_writeback = Method == VEK_RESOURCE_HEAD_WRITEBACK && Tx->TxHeadVirtual != nullptr;
    const UINT32 watched = Previous(Tx->TxNextAvailDesc, Tx->TxDescCount);
    const UINT32 tail = Reg(Handle, Tx->TailOffset);
    if (Timeout == 0) return VEK_TRANSMIT_PACKET_TIMED_OUT;
    bool stopped = false;
    UINT32 stop_at = watched;
    for (UINT32 attempt = 0; attempt < Timeout && !stopped; ++attempt) {
        if (head_writeback) {
            UINT32 head = 0;
            VekKtoUMemcpy(&head, Tx->TxHeadVirtual, sizeof head);
            if (head == tail) {
                stopped = true;
                stop_at = head;
            }
        } else if (Dword(Fetch(Tx->TxDescVirtual, watched), 3) & kDone) {
            stopped = true;
        }
        if (!stopped) VekDelayMicroseconds(1);
    }
    if (!stopped) return VEK_TRANSMIT_PACKET_TIMED_OUT;
    if (stop_at < Tx->TxDescCount) Release(Handle, Tx, stop_at, Queue);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekBrelTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 DataLength,
                                       UINT32 *TransmitFlags) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    return TransmitOnQueue(Handle, tx, Queue, Data, DataLength, TransmitFlags);
}

VEK_STATUS _VekBrelTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 DataLength, UINT32 *, void *TxDescriptor) {
    NoteTransmitEntry();
    if (!_VekIsHandleValid(Handle) || TxDescriptor == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    VEK_GENERIC_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, TxDescriptor, sizeof descriptor);
    return SendOnQueue(Handle, tx, Queue, Data, DataLength, descriptor);
}

VEK_STATUS _VekBrelTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *TxDescriptor) {
    return _VekBrelTransmitDataAndDescriptorOnQueue(Handle, Queue, nullptr, 0, nullptr, TxDescriptor);
}

// The queue is found once for the frame and its wait: sending changes nothing of the record.
VEK_STATUS _VekBrelTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                 UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const VEK_STATUS status = TransmitOnQueue(Handle, tx, Queue, Data, DataLength, TransmitFlags);
    if (status != VEK_SUCCESS) return status;
    return ConfirmOnQueue(Handle, tx, Handle->TxResourceMethod, Timeout, Queue);
}

VEK_STATUS _VekBrelTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                        UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags,
                                                        void *TxDescriptor) {
    const VEK_STATUS status =
        _VekBrelTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, TransmitFlags, TxDescriptor);
    if (status != VEK_SUCCESS) return status;
    return _VekBrelConfirmTransmit(Handle, TxQueue(Handle, Queue), Timeout, Queue);
}

VEK_STATUS _VekBrelConfirmTransmit(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *Tx, UINT32 Timeout,
                                   UINT32 Queue) {
    if (Tx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    return ConfirmOnQueue(Handle, Tx, VekGetCurrentResourceMethod(Handle, TRUE), Timeout, Queue);
}

// ---- Free transmit descriptors -------------------------------------------------------------------------------------------

namespace {

// The free transmit descriptors of a queue by the adapter's resource method. With `ReleaseFinished` the pool
// buffers of the finished descriptors the count passes go back to the pool, as the resource count does; without
// it the count changes nothing, for a caller that is about to hand those descriptors to the hardware.
UINT32 CountFreeDescriptors(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *tx, UINT32 Queue, bool ReleaseFinished) {
    const VEK_MAC_TYPE type = MacType(Handle);
    const UINT32 count = tx->TxDescCount;
    if ((type == 30 || type == 31) && Handle->TxResourceMethod == VEK_RESOURCE_DEFAULT) {
        Handle->TxResourceMethod = VEK_RESOURCE_WRITEBACK;
    }
    // Every caller has checked the handle: its transmit resource method as it stands.
    const VEK_RESOURCE_METHOD method = Handle->TxResourceMethod;
    if (method == VEK_RESOURCE_WRITEBACK) {
        UINT32 counted = 0;
        UINT32 index = tx->TxNextAvailDesc;
        for (UINT32 step = 0; step < count; ++step, index = Next(index, count)) {
            const VEK_GENERIC_DESCRIPTOR descriptor = Fetch(tx->TxDescVirtual, index);
            const DescriptorKind kind = Classify(descriptor);
            const bool clean = descriptor.LowPart == 0 && descriptor.HighPart == 0;
            const bool context = (kind == DescriptorKind::ExtendedContext && type >= 21 && type <= 59) ||
                                 (kind == DescriptorKind::AdvancedContext && type >= BREL_MAC_M115);
            if (!clean && !context) {
                if (!(Dword(descriptor, 3) & kDone)) {
                    VekMaskedDebugPrint(kDebugCount, "Desc index %d not clean, TX resources available: %d\n", index,
                                        counted);
                    break;
                }
                if (ReleaseFinished) Release(Handle, tx, index, Queue);
            }
            ++counted;
        }
        return counted == 0 ? 0 : counted - 1;
    }
    UINT32 head = 0;
    if (method == VEK_RESOURCE_HEAD_WRITEBACK && tx->TxHeadVirtual != nullptr) {
        VekMaskedDebugPrint(kDebugCount, "Using Head-Writeback to calculate TX resource count\n");
        VekKtoUMemcpy(&head, tx->TxHeadVirtual, sizeof head);
        if (head >= count) {
            VekMaskedDebugPrint(kDebugCount, "Invalid value read from head writeback: Head = 0x%x, Descriptors 0x%x\n",
                                head, count);
            return 0;
        }
    } else {
        if (VekDebugMaskEnabled(kDebugCount)) {
            VekMaskedDebugPrint(kDebugCount, "Using Head/Tail position for TX resource count\n");
        }
        head = Reg(Handle, tx->HeadOffset);
        // A head the ring cannot have is no count of anything.
        if (head >= count) return 0;
    }
    const UINT32 tail = Reg(Handle, tx->TailOffset) % count;
    UINT32 free = 0;
    if (head > tail) {
        free = head - tail - 1;
        if (VekDebugMaskEnabled(kDebugCount)) {
            VekMaskedDebugPrint(kDebugCount, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                tail, head, count, free);
        }
    } else {
        free = count - (tail - head) - 1;
        if (VekDebugMaskEnabled(kDebugCount)) {
            VekMaskedDebugPrint(kDebugCount, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                                tail, head, count, free);
        }
    }
    if (ReleaseFinished) {
        UINT32 index = Previous(head, count);
        for (UINT32 step = 0; step < free; ++step, index = Previous(index, count)) {
            if (tx->BufferIndex[index] == kNoBuffer) {
                // A context descriptor holds no buffer: the walk goes on past it (else the frames queued behind
                // context descriptors would keep their buffers until the pool runs dry), and stops at a data
                // descriptor whose buffer is back already.
                if (!IsContext(Classify(Fetch(tx->TxDescVirtual, index)))) break;
                continue;
            }
            Release(Handle, tx, index, Queue);
        }
    }
    return free;
}

}  // namespace

VEK_STATUS _VekBrelGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (ResourceCount == nullptr) return 1;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    *ResourceCount = tx == nullptr ? 0 : CountFreeDescriptors(Handle, tx, Queue, true);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *ResourceCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekGetTransmitResourceCountOnQueue(Handle, _VekBrelInterface(Handle)->CurrentTxQueue, ResourceCount);
}

// ---- Bulk load and send -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr || Data == nullptr || PacketCount == nullptr || PacketSize == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (PacketSize > Handle->TxControl.Size) return VEK_INVALID_PARAMETER;
    UINT32 frames = BufferSize / PacketSize;
    UINT32 free = 0;
    (void)VekGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (frames == 0) frames = 1;
    if (free == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    auto *list = static_cast<UINT32 *>(_VekAllocateMemory(frames * sizeof(UINT32), __FILE__, __LINE__));
    if (list == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    if (*PacketCount == 0xFFFFFFFF) *PacketCount = tx->TxDescCount;
    else if (*PacketCount > free) *PacketCount = free;
    for (UINT32 i = 0; i < frames; ++i) {
        const UINT32 index = _VekGetNextAvailableTransmitBuffer(Handle, Queue);
        if (index == kNoBuffer) {
            if (i == 0) {
                VekMaskedDebugPrint(kDebugTx, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n",
                                    i, frames);
                _VekFreeMemory(list, __FILE__, __LINE__);
                return VEK_RESOURCE_IS_UNAVAILABLE;
            }
            VekMaskedDebugPrint(kDebugTx,
                                "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned "
                                "buffer will be transmitted\n",
                                i, frames);
            frames = i;
            break;
        }
        list[i] = index;
        VekUtoKMemcpy(VekGetTxBuffer(Handle, index)->VirtualAddress, static_cast<UINT8 *>(Data) + i * PacketSize,
                      PacketSize);
    }
    VEK_GENERIC_DESCRIPTOR descriptor{0, 0};
    SetDword(descriptor, 2,
             tx->DescriptorType == VEK_DESC_LEGACY ? (PacketSize | 0x0B000000) : (PacketSize | 0x2B000000 | 0x00300000));
    SetDword(descriptor, 3, kDone);  // counted as finished until sent
    UINT32 index = Reg(Handle, tx->TailOffset) % tx->TxDescCount;
    for (UINT32 k = 0; k < *PacketCount; ++k) {
        const UINT32 buffer = list[k % frames];
        VekMaskedDebugPrint(kDebugTx, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                            k % frames, index, PacketSize);
        if (k >= frames) (void)_VekIncrementTransmitBufferReferenceAt(Handle, buffer, Queue);
        // The descriptor's earlier buffer goes back before the new one is recorded: a descriptor loaded by the last
        // run and never sent (a send stops one short of the ring) still holds its use, which no count gives back
        // once the record is overwritten, and run after run the pool would run dry.
        Release(Handle, tx, index, Queue);
        tx->BufferIndex[index] = buffer;
        descriptor.LowPart = VekGetTxBuffer(Handle, buffer)->PhysicalAddress;
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
        index = Next(index, tx->TxDescCount);
    }
    _VekFreeMemory(list, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_TX_CONTROL_STRUCT *tx = TxQueue(Handle, Queue);
    if (tx == nullptr || PacketCount == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    if (Data != nullptr) {
        const VEK_STATUS status = VekLoadPackets(Handle, Queue, Data, BufferSize, PacketSize, PacketCount);
        VekMaskedDebugPrint(kDebugTx, "Packet Count from VekLoadPackets = %d\n", *PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        // The frames to send are those loaded from the tail on, and those descriptors count as free until they
        // go: a resource count here would give their buffers back to the pool while the hardware still has to
        // read them, and the next transmit on any queue could take one and overwrite a frame reported sent.
        // So the cap is counted without giving anything back, and without the pool's free buffers, which a send
        // of loaded frames does not take.
        const UINT32 free = CountFreeDescriptors(Handle, tx, Queue, false);
        if (free < *PacketCount) *PacketCount = free;
        VekMaskedDebugPrint(kDebugTx, "Packet Count = %d\n", *PacketCount);
    }
    if (*PacketCount == tx->TxDescCount) --*PacketCount;
    const UINT32 tail = Reg(Handle, tx->TailOffset);
    if (tail >= tx->TxDescCount) {
        VekMaskedDebugPrint(kDebugTx, "Tail value is incorrect (out of the Tx descriptor count range), Index = %d\n",
                            tail);
        return VEK_HARDWARE_FAILURE;
    }
    const UINT32 count = *PacketCount < tx->TxDescCount ? *PacketCount : tx->TxDescCount;
    UINT32 index = tail;
    for (UINT32 k = 0; k < count; ++k, index = Next(index, tx->TxDescCount)) {
        VEK_GENERIC_DESCRIPTOR descriptor = Fetch(tx->TxDescVirtual, index);
        SetDword(descriptor, 3, Dword(descriptor, 3) & ~kDone);
        _VekReturnGenericDescriptor(&tx->TxDescVirtual[index], &descriptor, kCodeData, FALSE);
    }
    SetReg(Handle, tx->TailOffset, index);
    tx->TxNextAvailDesc = index;
    return VEK_SUCCESS;
}

namespace {

// A receive descriptor of a queue found in the record (`Index` below its count) back to the hardware with its
// buffer, and the tail moved to it.
void GiveToHardware(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *rx, UINT32 DescIndex) {
    VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, DescIndex);
    rx->RxDescStored[DescIndex] = descriptor;
    const VEK_PHYSICAL_ADDRESS buffer = rx->RxBuffersPhysical[DescIndex];
    if (MacType(Adapter) >= BREL_MAC_M115 && rx->DescriptorType != VEK_DESC_LEGACY) {
        descriptor.LowPart = descriptor.HighPart = buffer;
        if (VekDebugMaskEnabled(kDebugRx)) {
            VekMaskedDebugPrint(kDebugRx, "Setting desc %d buffer address to 0x%08x'%08x\n", DescIndex,
                                static_cast<UINT32>(buffer >> 32), static_cast<UINT32>(buffer));
        }
    } else {
        descriptor.HighPart = 0;
        if (rx->DescriptorType == VEK_DESC_ADVANCED) descriptor.LowPart = buffer;
    }
    _VekReturnGenericDescriptor(&rx->RxDescVirtual[DescIndex], &descriptor, kCodeReceive, FALSE);
    SetReg(Adapter, rx->TailOffset, DescIndex);
    rx->RxDescTailIndex = Next(DescIndex, rx->RxDescCount);
}

}  // namespace

// ---- Receive -------------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                   UINT32 *DataLength, UINT32 *StatusFlags, void *RxDescriptor) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_RX_CONTROL_STRUCT *rx = RxQueue(Handle, Queue);
    if (rx == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 index = rx->RxDescTailIndex;
    VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
    const VEK_MAC_TYPE type = MacType(Handle);
    bool done = false;
    UINT32 length = 0;
    const UINT32 dword2 = Dword(descriptor, 2), dword3 = Dword(descriptor, 3);
    if (rx->DescriptorType == VEK_DESC_LEGACY) {
        done = (dword3 & 0x1) != 0;
        length = dword2 & 0xFFFF;
        if (done && StatusFlags != nullptr) {
            if (dword3 & 0x2) {
                const UINT32 errors = (dword3 >> 8) & 0xFF;
                *StatusFlags = 1;
                if (VekDebugMaskEnabled(kDebugRx)) {
                    VekMaskedDebugPrint(kDebugRx, "Legacy Descriptor Rx Error byte = 0x%08x\n", errors);
                }
                *StatusFlags |= kLegacyErrorFlagsByByte[errors];
            }
            if (dword3 & 0x8) {
                *StatusFlags |= dword3 & 0xFFFF0000;
                if (VekDebugMaskEnabled(kDebugRx)) {
                    VekMaskedDebugPrint(kDebugRx, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", dword3 >> 16);
                }
            }
        }
    } else if (rx->DescriptorType == VEK_DESC_ADVANCED) {
        done = (dword2 & 0x1) != 0;
        length = dword3 & 0xFFFF;
        if (done && StatusFlags != nullptr) {
            const bool end = (dword2 & 0x2) != 0;
            if (type >= BREL_MAC_M115 || end) {
                *StatusFlags = end ? ((dword2 & kEop) ? 3 : 1) : 0;
                *StatusFlags |= kAdvancedErrorFlagsByByte[dword2 >> 24];
                if (*StatusFlags & 1) {
                    VEK_GENERIC_DESCRIPTOR *at = &descriptor;
                    if (_VekBrelCheckIpSecInRxDesc(Handle, Queue, &at, StatusFlags) == VEK_FEATURE_NOT_ENABLED_IN_HW) {
                        (void)_VekBrelCheckHalVexInRxDesc(Handle, Queue, &at, StatusFlags);
                    }
                }
            } else {
                *StatusFlags = 0;
            }
            const UINT32 dword0 = Dword(descriptor, 0);
            // The m116's packet-type indication (the ethertype filter that took the frame) goes above the security
            // flags of bits 16-18, in bits 22:20, where the congestion-notification test reads the filter's number.
            if (type == BREL_MAC_M116 && (dword0 & 0x8000)) *StatusFlags |= ((dword0 >> 4) & 0x7) << 20;
            if (type >= BREL_MAC_M120) {
                VEK_GENERIC_DESCRIPTOR *at = &descriptor;
                (void)_VekBrelCheckRssInRxDesc(Handle, Queue, &at, StatusFlags);
            }
        }
    }
    if (!done) {
        VekMaskedDebugPrint(kDebugRx, "VekBrelReceiveDataAndDescriptor: Resource not available\n");
        VekMaskedDebugPrint(kDebugRx, "Descriptor:\n");
        VekMaskedDebugPrint(kDebugRx, "  Buffer Address: %08X'%08X\n", Dword(descriptor, 1), Dword(descriptor, 0));
        VekMaskedDebugPrint(kDebugRx, "  Length: 0x%X\n", length);
        VekMaskedDebugPrint(kDebugRx, "  Status: 0x%X\n", dword3 & 0xFF);
        VekMaskedDebugPrint(kDebugRx, "  Errors: 0x%X\n", (dword3 >> 8) & 0xFF);
        VekMaskedDebugPrint(kDebugRx, "Descriptor V-Address: %08X\n",
                            static_cast<UINT32>(reinterpret_cast<uintptr_t>(&rx->RxDescVirtual[index])));
        VekMaskedDebugPrint(kDebugRx, "Descriptor Physical:  %08X\n",
                            static_cast<UINT32>(rx->RxDescPhysical + index * sizeof(VEK_GENERIC_DESCRIPTOR)));
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    if (Data != nullptr && DataLength != nullptr && *DataLength != 0) {
        if (length < *DataLength) *DataLength = length;
        // Never past the receive buffer, whatever length the descriptor claims.
        const UINT32 largest = VekGetMaximumContiguousAllocationSize();
        const UINT32 buffer_size = largest < 16384 ? largest : 16384;
        if (*DataLength > buffer_size) *DataLength = buffer_size;
        VekKtoUMemcpy(Data, rx->RxBuffersVirtual[index], *DataLength);
        if (VekDebugMaskEnabled(kDebugRx)) {
            VekMaskedDebugPrint(kDebugRx, "%d) Length of packet = %d\n", index, length);
            VekMaskedDebugPrint(kDebugRx, "%d) Buffer Address: %08X'%08X\n", index, Dword(descriptor, 1),
                                Dword(descriptor, 0));
            VekMaskedDebugPrint(kDebugRx, "%d) RX Ctrls Buffer Address: %08X'%08X\n", index,
                                static_cast<UINT32>(rx->RxBuffersPhysical[index] >> 32),
                                static_cast<UINT32>(rx->RxBuffersPhysical[index]));
        }
    }
    if (RxDescriptor != nullptr) std::memcpy(RxDescriptor, &descriptor, sizeof descriptor);
    if (index < rx->RxDescCount) GiveToHardware(Handle, rx, index);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *DataLength,
                                      UINT32 *ReceiveFlags) {
    return _VekBrelReceiveDataAndDescriptorOnQueue(Handle, Queue, Data, DataLength, ReceiveFlags, nullptr);
}

void _VekBrelGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 DescIndex) {
    ZUVO_RX_CONTROL_STRUCT *rx = RxQueue(Adapter, Queue);
    if (rx == nullptr || DescIndex >= rx->RxDescCount) return;
    GiveToHardware(Adapter, rx, DescIndex);
}

VEK_STATUS _VekBrelGiveCurrentRxResourceBackToHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (Queue == 0xFFFFFFFF) Queue = record->CurrentRxQueue;
    if (Queue >= record->NumberOfRxQueues) return 1;
    ZUVO_RX_CONTROL_STRUCT *rx = RxQueue(Handle, Queue);
    if (rx != nullptr) _VekBrelGiveRxDescToHardware(Handle, Queue, rx->RxDescTailIndex);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    ZUVO_RX_CONTROL_STRUCT *rx = RxQueue(Handle, Queue);
    UINT32 count = 0;
    if (rx != nullptr) {
        if (VekGetCurrentResourceMethod(Handle, FALSE) == VEK_RESOURCE_HEAD_TAIL_MATH) {
            // The hardware owns the descriptors from the head up to the tail; the one at the tail, handed back
            // last, is not its yet. The frames waiting are those after the tail and before the head.
            const UINT32 head = Reg(Handle, rx->HeadOffset), tail = Reg(Handle, rx->TailOffset);
            if (head < rx->RxDescCount && tail < rx->RxDescCount)
                count = (head + rx->RxDescCount - tail - 1) % rx->RxDescCount;
        } else {
            UINT32 index = rx->RxDescTailIndex;
            const bool legacy = rx->DescriptorType == VEK_DESC_LEGACY;
            while (count < rx->RxDescCount) {
                const VEK_GENERIC_DESCRIPTOR descriptor = Fetch(rx->RxDescVirtual, index);
                const UINT32 status = legacy ? Dword(descriptor, 3) : Dword(descriptor, 2);
                if (!(status & 0x1)) break;
                ++count;
                index = Next(index, rx->RxDescCount);
            }
        }
        rx->RxDescDoneCount = count;
    }
    if (ResourceCount == nullptr) return 1;
    *ResourceCount = count;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *ResourceCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekBrelGetReceiveResourceCountOnQueue(Handle, _VekBrelInterface(Handle)->CurrentRxQueue, ResourceCount);
}

// ---- Counters --------------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats) {
    zuvo_hw_stats &stats = _VekBrelInterface(Handle)->HwStats;
    if (TxStats) stats.tpt += Reg(Handle, 0x40D4);
    if (RxStats) stats.tpr += Reg(Handle, 0x40D0);
    return VEK_SUCCESS;
}

UINT32 _VekBrelGetHwStatFailures(VEK_ADAPTER_HANDLE Handle) {
    zuvo_hw_stats &stats = _VekBrelInterface(Handle)->HwStats;
    stats.crcerrs += Reg(Handle, 0x4000);
    UINT32 failures = static_cast<UINT32>(stats.crcerrs);
    if (MacType(Handle) >= 3) {
        stats.algnerrc += Reg(Handle, 0x4004);
        failures += static_cast<UINT32>(stats.algnerrc);
    }
    return failures;
}
