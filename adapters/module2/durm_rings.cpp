// Adapter module 2: the one transmit and one receive ring (allocation, programming, transmit, preloading,
// receive) and the statistics, whose layout (register to raw and 64-bit entry) is written once as data.
#include <array>
#include <cstring>

#include "durm.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// The static_assert on Descriptor below fixes this at 16 bytes; ring lengths and descriptor copies
// are derived from it.
constexpr UINT32 kDescriptorBytes = sizeof(VEK_GENERIC_DESCRIPTOR);
constexpr UINT32 kDefaultAmount = 64;
// The ring length registers hold 20 bits of bytes, in multiples of 128.
constexpr UINT32 kMaxRingBytes = 0xFFF80;
// 0xFFF80 / 16 gives 65528 descriptors, itself a multiple of 8, so rounding an accepted amount up
// cannot pass the limit.
constexpr UINT32 kMaxRingDescriptors = kMaxRingBytes / kDescriptorBytes;
constexpr UINT32 kBufferBytes = 0x4000;
// Bits of descriptor dword 2. A nonzero field under kTypeMask marks a descriptor that carries
// data. kCmdData has bit 20 set and so passes that test, and kCmdPreload equals kCmdData with
// kCmdEop added.
constexpr UINT32 kTypeMask = 0x00F00000;
constexpr UINT32 kCmdData = 0x08100000, kCmdEop = 0x01000000, kCmdPreload = 0x09100000;
// Status bits in byte 12 of a descriptor, which is the first byte of dword 3.
constexpr UINT8 kDone = 0x1, kEndOfPacket = 0x2;

VEK_DURM_INTERFACE *Iface(VEK_ADAPTER_HANDLE Handle) { return _VekDurmInterface(Handle); }
UINT32 Reg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return _VekReadMacReg(Handle, Offset); }
void SetReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) { VekWriteMacRegister32(Handle, Offset, Value); }
UINT32 Low(UINT64 Value) { return static_cast<UINT32>(Value); }
UINT32 High(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }

// Both the size of each allocated buffer and the limit on each copy. Allocation and copying call
// this separately, so its answer must not grow while buffers exist, or a copy could run past the
// end of one.
UINT32 BufferSize() {
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    return largest < kBufferBytes ? largest : kBufferBytes;
}

// The amount as a descriptor count (a multiple of 8); 0 when no ring of that many fits the length register.
UINT32 RingCount(UINT32 Amount) {
    // Zero and all ones both ask for the default of 64.
    if (Amount == 0 || Amount == 0xFFFFFFFF) Amount = kDefaultAmount;
    if (Amount > kMaxRingDescriptors) return 0;
    // Eight descriptors of 16 bytes make the 128-byte step of the length register. An amount of 65
    // becomes 72, while 64 stays as it is.
    return (Amount + 7) & ~7u;
}

// A descriptor of a ring in DMA memory, copied out and back.
struct Descriptor {
    // Bytes 0 to 7 hold the buffer address, dword 2 the command and length, and dword 3 begins
    // with the status byte. Access goes through memcpy, which avoids alignment and aliasing
    // trouble.
    UINT8 Bytes[kDescriptorBytes];
    UINT32 Dword(UINT32 Index) const {
        UINT32 value = 0;
        std::memcpy(&value, Bytes + 4 * Index, 4);
        return value;
    }
    void SetDword(UINT32 Index, UINT32 Value) { std::memcpy(Bytes + 4 * Index, &Value, 4); }
    void SetAddress(UINT64 Address) { std::memcpy(Bytes, &Address, 8); }
};
static_assert(sizeof(Descriptor) == 16);

// Returns a snapshot. The device can change the ring afterwards, so a caller waiting for a status
// bit has to fetch again.
Descriptor Fetch(VEK_GENERIC_DESCRIPTOR *Ring, UINT32 Index) {
    Descriptor d{};
    VekKtoUMemcpy(d.Bytes, Ring + Index, kDescriptorBytes);
    return d;
}
void Store(VEK_GENERIC_DESCRIPTOR *Ring, UINT32 Index, const Descriptor &D) {
    VekUtoKMemcpy(Ring + Index, D.Bytes, kDescriptorBytes);
}

// One direction's ring and buffers, whichever direction.
struct RingParts {
    VEK_PHYSICAL_ADDRESS &DescPhysical;
    VEK_GENERIC_DESCRIPTOR *&DescVirtual;
    UINT32 &DescCount;
    VEK_PHYSICAL_ADDRESS *&BuffersPhysical;
    void **&BuffersVirtual;
    UINT32 &BufferCount;
};
RingParts TxParts(QUEL_TX_CONTROL_STRUCT &c) {
    return {c.TxDescPhysical, c.TxDescVirtual, c.TxDescCount, c.TxBuffersPhysical, c.TxBuffersVirtual, c.TxBuffersCount};
}
RingParts RxParts(QUEL_RX_CONTROL_STRUCT &c) {
    return {c.RxDescPhysical, c.RxDescVirtual, c.RxDescCount, c.RxBuffersPhysical, c.RxBuffersVirtual, c.RxNumBuffers};
}

// Walks DescCount slots and skips null ones, so a partly filled array is released correctly.
// DescCount must still hold the ring's size at this point, which is why FreeRing clears it only
// afterwards.
void FreeBuffers(VEK_ADAPTER_HANDLE Handle, RingParts r) {
    if (r.BuffersVirtual != nullptr) {
        for (UINT32 i = 0; i < r.DescCount; ++i) {
            if (r.BuffersVirtual[i] != nullptr) _VekFreeDeviceDmaMemory(Handle, r.BuffersVirtual[i], __FILE__, __LINE__);
        }
    }
    _VekFreeMemory(r.BuffersVirtual, __FILE__, __LINE__);
    _VekFreeMemory(r.BuffersPhysical, __FILE__, __LINE__);
    r.BuffersVirtual = nullptr;
    r.BuffersPhysical = nullptr;
    r.BufferCount = 0;
}

// Buffers go first, then the descriptor ring. Clearing the pointers and counts lets a later
// Allocate start from nothing and makes a new Amount count again.
void FreeRing(VEK_ADAPTER_HANDLE Handle, RingParts r) {
    FreeBuffers(Handle, r);
    if (r.DescVirtual != nullptr) _VekFreeDeviceDmaMemory(Handle, r.DescVirtual, __FILE__, __LINE__);
    r.DescVirtual = nullptr;
    r.DescPhysical = 0;
    r.DescCount = 0;
}

// Works in two stages, the descriptor ring and then one buffer per descriptor, and skips a stage
// that is already in place. Amount matters only when there is no ring yet: a call for 128 with a
// ring of 64 present succeeds and keeps 64. A failure in the buffer stage frees the ring as well,
// so a ring is not left behind without its buffers.
VEK_STATUS Allocate(VEK_ADAPTER_HANDLE Handle, RingParts r, UINT32 Amount) {
    if (r.DescVirtual == nullptr) {
        const UINT32 count = RingCount(Amount);
        if (count == 0) return VEK_RESOURCE_ALLOCATION_FAILED;
        r.DescVirtual = static_cast<VEK_GENERIC_DESCRIPTOR *>(
            _VekAllocateDeviceDmaMemory(Handle, count * kDescriptorBytes, 4096, &r.DescPhysical, __FILE__, __LINE__));
        if (r.DescVirtual == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        // The count is stored only once the ring memory exists, since the free routines and the
        // length registers rely on it.
        r.DescCount = count;
    }
    if (r.BuffersVirtual != nullptr) return VEK_SUCCESS;
    const UINT32 count = r.DescCount;
    r.BuffersVirtual = static_cast<void **>(_VekAllocateMemory(count * sizeof(void *), __FILE__, __LINE__));
    r.BuffersPhysical = static_cast<VEK_PHYSICAL_ADDRESS *>(
        _VekAllocateMemory(count * sizeof(VEK_PHYSICAL_ADDRESS), __FILE__, __LINE__));
    if (r.BuffersVirtual == nullptr || r.BuffersPhysical == nullptr || count == 0) {
        FreeRing(Handle, r);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Null marks a slot without a buffer. If the allocation for slot 5 fails in the loop below,
    // FreeRing releases slots 0 to 4 and passes over the rest.
    std::memset(static_cast<void *>(r.BuffersVirtual), 0, count * sizeof(void *));
    std::memset(static_cast<void *>(r.BuffersPhysical), 0, count * sizeof(VEK_PHYSICAL_ADDRESS));
    r.BufferCount = count;
    const UINT32 size = BufferSize();
    for (UINT32 i = 0; i < count; ++i) {
        r.BuffersVirtual[i] = _VekAllocateDeviceDmaMemory(Handle, size, 0, &r.BuffersPhysical[i], __FILE__, __LINE__);
        if (r.BuffersVirtual[i] == nullptr) {
            FreeRing(Handle, r);
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        VekKMemset(r.BuffersVirtual[i], 0, size);
    }
    return VEK_SUCCESS;
}

// A head or tail read from the device: past the ring (a dead device reads all ones) it is refused.
bool InRing(UINT32 Value, UINT32 Count) { return Value < Count; }

// ---- The statistics layout ------------------------------------------------------------------------------------

// Runs of registers: the first, how many, the step, and whether each is a low/high pair.
struct StatRun {
    UINT32 First, Count, Step;
    bool Pair;
};
// The order of the runs fixes the index of every statistic in both blocks. Inserting or moving a
// run shifts all the entries after it, and callers receive these blocks as they stand.
constexpr StatRun kStatRuns[] = {
    {0x2000, 1, 8, true},  {0x2008, 8, 8, true},  {0x2048, 4, 8, false}, {0x2068, 1, 8, false},
    {0x2070, 3, 8, false}, {0x2100, 1, 8, true},  {0x2108, 8, 8, true},  {0x2148, 1, 8, false},
    {0x2150, 1, 8, false}, {0x2170, 14, 8, false},
};
struct StatRow {
    UINT32 Register;
    UINT32 Raw;   // raw entry of the low register (the high one is Raw + 1)
    UINT32 Stat;  // 64-bit entry
    bool Pair;
};
// Adds up to 42 rows. It is evaluated at compile time because the array below needs its size as a
// constant.
constexpr UINT32 CountRows() {
    UINT32 n = 0;
    for (const StatRun &run : kStatRuns) n += run.Count;
    return n;
}
// Expands the runs into one row per statistic while compiling. The first nine rows are pairs and
// take raw entries 0 to 17, so the register at 0x2048 gets raw entry 18 and 64-bit entry 9.
constexpr auto kStatRows = [] {
    std::array<StatRow, CountRows()> rows{};
    UINT32 raw = 0, stat = 0, n = 0;
    for (const StatRun &run : kStatRuns) {
        for (UINT32 i = 0; i < run.Count; ++i) {
            rows[n++] = {run.First + i * run.Step, raw, stat, run.Pair};
            raw += run.Pair ? 2 : 1;
            ++stat;
        }
    }
    return rows;
}();
// These checks tie the table to the named indexes used elsewhere. The runs hold 18 pairs and 24
// single registers, which makes 18 × 2 + 24 = 60 raw entries, the last being entry 59 at register
// 0x21D8. A change to a run that shifts a checked entry stops the build.
static_assert(kStatRows.size() == VEK_DURM_STATISTICS);
static_assert(kStatRows.back().Raw == VEK_DURM_RAW_STATISTICS - 1 && kStatRows.back().Register == 0x21D8);
static_assert(kStatRows[VEK_DURM_STAT_FAILURES].Register == 0x2068 && kStatRows[VEK_DURM_STAT_FAILURES].Raw == 22);
static_assert(kStatRows[VEK_DURM_STAT_TX_PACKETS].Register == 0x2100 && kStatRows[17].Raw == 26);
static_assert(kStatRows[VEK_DURM_STAT_RX_BYTES].Register == 0x2040 && kStatRows[VEK_DURM_STAT_TX_BYTES].Register == 0x2140);
static_assert(kStatRows[16].Register == 0x2080 && kStatRows[16].Raw == VEK_DURM_RAW_MISSED);

// Reads one row's registers once and adds them to both blocks.
void Accumulate(VEK_ADAPTER_HANDLE Handle, const StatRow &Row) {
    VEK_DURM_INTERFACE *iface = Iface(Handle);
    const UINT32 low = Reg(Handle, Row.Register);
    iface->RawStatistics[Row.Raw] += low;
    UINT64 value = low;
    if (Row.Pair) {
        const UINT32 high = Reg(Handle, Row.Register + 4);
        iface->RawStatistics[Row.Raw + 1] += high;
        value |= static_cast<UINT64>(high) << 32;
    }
    iface->Statistics[Row.Stat] += value;
}

}  // namespace

// The unnamed last parameter is ignored, here and in the receive counterpart; the work is done by
// Allocate on the ring for that direction.
VEK_STATUS VekDurmAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return Allocate(Handle, TxParts(Iface(Handle)->TxControl), Amount);
}

VEK_STATUS VekDurmAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return Allocate(Handle, RxParts(Iface(Handle)->RxControl), Amount);
}

// An invalid handle counts as success, since there is nothing to free. The receive counterpart
// does the same.
VEK_STATUS VekDurmFreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    FreeRing(Handle, TxParts(Iface(Handle)->TxControl));
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmFreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    FreeRing(Handle, RxParts(Iface(Handle)->RxControl));
    return VEK_SUCCESS;
}

// Needs a receive ring with its buffers in place and a count above zero, because the tail is
// computed as the count less one.
void _VekDurmSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle) {
    QUEL_RX_CONTROL_STRUCT &rx = Iface(Handle)->RxControl;
    rx.RxDescTailIndex = rx.RxDescDoneCount = 0;
    for (UINT32 i = 0; i < rx.RxDescCount; ++i) {
        // Each descriptor is rebuilt from zero, which clears any old done bit. Otherwise the
        // receive path could take a leftover descriptor for a new packet.
        Descriptor d{};
        d.SetAddress(rx.RxBuffersPhysical[i]);
        Store(rx.RxDescVirtual, i, d);
    }
    SetReg(Handle, QUEL_RDBAL, Low(rx.RxDescPhysical));
    SetReg(Handle, QUEL_RDBAH, High(rx.RxDescPhysical));
    SetReg(Handle, QUEL_RDLEN, rx.RxDescCount * kDescriptorBytes);
    SetReg(Handle, QUEL_RDH, 0);
    // The tail goes to the last slot, 63 for a ring of 64, one behind software index 0. A tail
    // equal to the head would offer the device no descriptors. _VekDurmGiveRxDescToHardware keeps
    // this distance of one.
    SetReg(Handle, QUEL_RDT, rx.RxDescCount - 1);
}

void _VekDurmSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle) {
    QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    // Clearing the whole ring removes old done bits and commands before the device is pointed at
    // it. Head and tail then both become 0, which stands for an empty ring.
    VekKMemset(tx.TxDescVirtual, 0, tx.TxDescCount * kDescriptorBytes);
    tx.TxNextAvailDesc = tx.TxOldestUsedDesc = 0;
    tx.TxNumDescAvail = tx.TxDescCount;
    SetReg(Handle, QUEL_TDBAL, Low(tx.TxDescPhysical));
    SetReg(Handle, QUEL_TDBAH, High(tx.TxDescPhysical));
    SetReg(Handle, QUEL_TDLEN, tx.TxDescCount * kDescriptorBytes);
    SetReg(Handle, QUEL_TDH, 0);
    SetReg(Handle, QUEL_TDT, 0);
}

// Both rings must exist before either is programmed, so a missing one leaves the registers
// untouched. The handle is not checked here. Running it again discards the positions of both rings
// and starts them over at slot 0.
VEK_STATUS _VekDurmSetupTxRxResources(VEK_ADAPTER_HANDLE Handle) {
    const VEK_DURM_INTERFACE *iface = Iface(Handle);
    if (iface->RxControl.RxDescVirtual == nullptr || iface->TxControl.TxDescVirtual == nullptr) {
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    _VekDurmSetupReceiveStructures(Handle);
    _VekDurmSetupTransmitStructures(Handle);
    return VEK_SUCCESS;
}

// Counts free descriptors from the device's own head and tail. In a ring of 64, head 10 and tail
// 14 leave 64 - 4 = 60 free, and head 10 and tail 4 leave 6. Equal values mean empty and give 64,
// so senders must not fill the ring until the tail meets the head. The queue number is ignored, as
// there is one ring.
VEK_STATUS _VekDurmGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, UINT32 *Count) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    const QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    const UINT32 head = Reg(Handle, QUEL_TDH), tail = Reg(Handle, QUEL_TDT);
    if (!InRing(head, tx.TxDescCount) || !InRing(tail, tx.TxDescCount)) return VEK_HARDWARE_FAILURE;
    *Count = head > tail ? head - tail : tx.TxDescCount - (tail - head);
    return VEK_SUCCESS;
}

// Queues one descriptor, first copying Data into the slot's own DMA buffer when the descriptor is
// of a data type. The caller's memory is free for reuse on return, while the device may still be
// sending from the copy. Flags is not used here.
VEK_STATUS _VekDurmTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 Length, UINT32 *, void *DescriptorIn) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (DescriptorIn == nullptr) return VEK_INVALID_PARAMETER;
    QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    UINT32 free = 0;
    const VEK_STATUS counted = _VekDurmGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (counted != VEK_SUCCESS) return counted;
    tx.TxNumDescAvail = free;
    // At least three free descriptors are required, so the tail moved below cannot catch up with
    // the head and make a full ring look empty.
    if (free <= 2 || tx.TxBuffersVirtual == nullptr || tx.TxBuffersVirtual[tx.TxNextAvailDesc] == nullptr) {
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    Descriptor d{};
    std::memcpy(d.Bytes, DescriptorIn, kDescriptorBytes);
    // Without Data, or with a type field of zero, the caller's descriptor goes out unchanged,
    // including its own address field.
    if ((d.Dword(2) & kTypeMask) != 0 && Data != nullptr) {
        // The length field holds 16 bits and the buffer its size: a longer frame is refused, nothing queued.
        if (Length > BufferSize() || Length > 0xFFFF) return VEK_PACKET_SIZE_TOO_LARGE;
        VekUtoKMemcpy(tx.TxBuffersVirtual[tx.TxNextAvailDesc], Data, Length);
        // The length is ORed in, so the low 16 bits of the caller's dword 2 should be zero. A
        // 60-byte frame with kCmdData and kCmdEop gives 0x0910003C.
        d.SetDword(2, d.Dword(2) | Length);
        d.SetAddress(tx.TxBuffersPhysical[tx.TxNextAvailDesc]);
    }
    // The descriptor and its data must be in memory before the tail register moves, because the
    // tail write is what lets the device fetch them.
    Store(tx.TxDescVirtual, tx.TxNextAvailDesc, d);
    tx.TxNextAvailDesc = tx.TxNextAvailDesc + 1 == tx.TxDescCount ? 0 : tx.TxNextAvailDesc + 1;
    SetReg(Handle, QUEL_TDT, tx.TxNextAvailDesc);
    return VEK_SUCCESS;
}

// Passing null Data means no copy is made and the descriptor's address and length are used as the
// caller set them.
VEK_STATUS _VekDurmTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor) {
    return _VekDurmTransmitDataAndDescriptorOnQueue(Handle, Queue, nullptr, 0, nullptr, Descriptor);
}

VEK_STATUS _VekDurmTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *Flags) {
    Descriptor d{};
    // With no Flags the buffer is a whole packet. With Flags given, bit 0 says whether this buffer
    // ends the packet, so a frame can be spread over several calls.
    d.SetDword(2, kCmdData | (Flags == nullptr || (*Flags & 1) != 0 ? kCmdEop : 0));
    return _VekDurmTransmitDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, d.Bytes);
}

VEK_STATUS _VekDurmTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags) {
    const VEK_STATUS status = _VekDurmTransmitDataOnQueue(Handle, Queue, Data, Length, Flags);
    if (status != VEK_SUCCESS) return status;
    const QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    // The descriptor just queued is the one before the next free slot, wrapping from 0 to the last
    // slot. Another transmit in between would make this point at the wrong descriptor.
    const UINT32 index = tx.TxNextAvailDesc == 0 ? tx.TxDescCount - 1 : tx.TxNextAvailDesc - 1;
    // Polls at intervals of one microsecond, so Timeout is roughly in microseconds, and a Timeout
    // of 0 reports a time-out without looking. The descriptor was stored with dword 3 zero, so a
    // done bit seen here was set after queuing. A time-out does not take the packet back from the
    // ring.
    for (UINT32 i = 0; i < Timeout; ++i) {
        if ((Fetch(tx.TxDescVirtual, index).Bytes[12] & kDone) != 0) return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    return VEK_TRANSMIT_PACKET_TIMED_OUT;
}

// Packets are copied from Data with the offset wrapping to 0 before a packet would cross BufferSize, into the
// buffers from the transmit tail on; the tail itself is not moved.
VEK_STATUS _VekDurmLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize_,
                               UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr || PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    // A packet no larger than the source guarantees that offset 0 always fits after a wrap. The
    // other two limits are the DMA buffer and the 16-bit length field.
    if (PacketSize > BufferSize_ || PacketSize > BufferSize() || PacketSize > 0xFFFF) return VEK_PACKET_SIZE_TOO_LARGE;
    UINT32 free = 0;
    VEK_STATUS status = _VekDurmGetTransmitResourceCountOnQueue(Handle, Queue, &free);
    if (status != VEK_SUCCESS) return status;
    // The count is lowered in the caller's variable, which is how the caller learns how many
    // packets were really loaded.
    if (free < *PacketCount) *PacketCount = free;
    UINT32 index = Reg(Handle, QUEL_TDT);
    if (*PacketCount == 0 || tx.TxDescCount == 0) return VEK_SUCCESS;
    if (!InRing(index, tx.TxDescCount)) return VEK_HARDWARE_FAILURE;
    const auto *source = static_cast<const UINT8 *>(Data);
    UINT32 offset = 0;
    for (UINT32 i = 0; i < *PacketCount && i < tx.TxDescCount; ++i) {
        // With a source of 100 bytes and packets of 40, the offsets run 0, 40, 0, 40: the third
        // packet would end at 120 and so starts over.
        if (offset + PacketSize > BufferSize_) offset = 0;
        VekUtoKMemcpy(tx.TxBuffersVirtual[index], source + offset, PacketSize);
        Descriptor d{};
        d.SetAddress(tx.TxBuffersPhysical[index]);
        // Every packet fits one descriptor, so the command includes end of packet.
        d.SetDword(2, PacketSize | kCmdPreload);
        Store(tx.TxDescVirtual, index, d);
        index = index + 1 == tx.TxDescCount ? 0 : index + 1;
        offset += PacketSize;
    }
    return VEK_SUCCESS;
}

// With Data, the ring is loaded first and then released. Without Data, the descriptors already
// standing from the tail on are released again, which lets a loaded ring be sent repeatedly
// without copying. PacketCount returns the number actually released.
VEK_STATUS _VekDurmTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize_,
                                   UINT32 PacketSize, UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (PacketCount == nullptr) return VEK_INVALID_PARAMETER;
    QUEL_TX_CONTROL_STRUCT &tx = Iface(Handle)->TxControl;
    if (Data != nullptr) {
        const VEK_STATUS status = VekLoadPackets(Handle, Queue, Data, BufferSize_, PacketSize, PacketCount);
        if (status != VEK_SUCCESS) return status;
    } else {
        UINT32 free = 0;
        const VEK_STATUS status = VekGetTransmitResourceCount(Handle, &free);
        if (status != VEK_SUCCESS) return status;
        if (free < *PacketCount) *PacketCount = free;
    }
    if (tx.TxDescCount == 0) return VEK_SUCCESS;
    // Advancing by the whole ring would put the tail back where it was, and nothing would be sent.
    // A request for 64 in a ring of 64 is therefore cut to 63.
    if (*PacketCount == tx.TxDescCount) --*PacketCount;
    const UINT32 tail = Reg(Handle, QUEL_TDT);
    if (!InRing(tail, tx.TxDescCount)) return VEK_HARDWARE_FAILURE;
    // With a ring of 64, tail 60 and 10 packets give 70 % 64 = 6.
    const UINT32 next = (tail + *PacketCount) % tx.TxDescCount;
    // One tail write releases the whole batch. The software index follows it, so that a later
    // single transmit uses the slot the device will look at next.
    SetReg(Handle, QUEL_TDT, next);
    tx.TxNextAvailDesc = next;
    return VEK_SUCCESS;
}

VEK_STATUS _VekDurmGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, UINT32 *Count) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    QUEL_RX_CONTROL_STRUCT &rx = Iface(Handle)->RxControl;
    UINT32 n = 0;
    UINT32 index = rx.RxDescTailIndex;
    // Counts finished descriptors from the next one to be received and stops at the first that is
    // not done. Nothing is consumed. The bound on n ends the loop when the whole ring is done.
    while (n < rx.RxDescCount && (Fetch(rx.RxDescVirtual, index).Bytes[12] & kDone) != 0) {
        ++n;
        index = index + 1 == rx.RxDescCount ? 0 : index + 1;
    }
    rx.RxDescDoneCount = n;
    *Count = n;
    return VEK_SUCCESS;
}

// Takes one descriptor from the ring, and on success gives it back to the device. Flags and
// DescriptorOut are filled even when the descriptor is not done yet, so their contents count only
// if the return is success.
VEK_STATUS _VekDurmReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32, void *Data, UINT32 *Length,
                                                   UINT32 *Flags, void *DescriptorOut) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    QUEL_RX_CONTROL_STRUCT &rx = Iface(Handle)->RxControl;
    if (rx.RxDescVirtual == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const Descriptor d = Fetch(rx.RxDescVirtual, rx.RxDescTailIndex);
    const UINT8 status = d.Bytes[12];
    if (Flags != nullptr) *Flags = (status & kEndOfPacket) != 0 ? 1 : 0;
    if (DescriptorOut != nullptr) std::memcpy(DescriptorOut, d.Bytes, kDescriptorBytes);
    if ((status & kDone) == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Without a buffer, or with a Length of 0, the packet is consumed without being copied.
    if (Data != nullptr && Length != nullptr && *Length != 0) {
        // The descriptor's length is the device's word: never more than the buffer is copied.
        UINT32 length = d.Dword(2) & 0xFFFF;
        if (length > BufferSize()) length = BufferSize();
        // Length is the room on entry and the bytes copied on return. A 1500-byte packet with room
        // for 512 gives 512, and the rest is dropped once the descriptor is returned. With room
        // for 2000 it gives 1500.
        if (*Length > length) *Length = length;
        VekKtoUMemcpy(Data, rx.RxBuffersVirtual[rx.RxDescTailIndex], *Length);
    }
    // Must follow the copy: after this call the device may write a new packet into the same
    // buffer.
    _VekDurmGiveRxDescToHardware(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekDurmReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                      UINT32 *Flags) {
    return _VekDurmReceiveDataAndDescriptorOnQueue(Handle, Queue, Data, Length, Flags, nullptr);
}

VEK_STATUS VekDurmTransmitDescriptor(VEK_ADAPTER_HANDLE Handle, void *Descriptor) {
    return _VekDurmTransmitDescriptorOnQueue(Handle, 0, Descriptor);
}
VEK_STATUS VekDurmTransmitDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags,
                                            void *Descriptor) {
    return _VekDurmTransmitDataAndDescriptorOnQueue(Handle, 0, Data, Length, Flags, Descriptor);
}
VEK_STATUS VekDurmTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags) {
    return _VekDurmTransmitDataOnQueue(Handle, 0, Data, Length, Flags);
}
VEK_STATUS VekDurmGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    return _VekDurmGetTransmitResourceCountOnQueue(Handle, 0, Count);
}
VEK_STATUS VekDurmReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags) {
    return _VekDurmReceiveDataOnQueue(Handle, 0, Data, Length, Flags);
}
VEK_STATUS VekDurmReceiveDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags,
                                           void *Descriptor) {
    return _VekDurmReceiveDataAndDescriptorOnQueue(Handle, 0, Data, Length, Flags, Descriptor);
}
VEK_STATUS VekDurmGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    return _VekDurmGetReceiveResourceCountOnQueue(Handle, 0, Count);
}

// Recycles the current descriptor and moves on by one. The receive path calls it after taking a
// packet; calling it for a descriptor that is not done would skip a slot the device has yet to
// fill.
void _VekDurmGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle) {
    QUEL_RX_CONTROL_STRUCT &rx = Iface(Handle)->RxControl;
    Descriptor d = Fetch(rx.RxDescVirtual, rx.RxDescTailIndex);
    // Clearing dwords 2 and 3 wipes the length and status but keeps the buffer address in dwords 0
    // and 1. A done bit left behind would make the slot look filled on the next round.
    d.SetDword(2, 0);
    d.SetDword(3, 0);
    Store(rx.RxDescVirtual, rx.RxDescTailIndex, d);
    // The tail is set to the slot just returned and only then does the index advance, so the
    // register stays one slot behind the index. From index 0 in a fresh ring, the tail becomes 0
    // and the index 1.
    SetReg(Handle, QUEL_RDT, rx.RxDescTailIndex);
    rx.RxDescTailIndex = rx.RxDescTailIndex + 1 == rx.RxDescCount ? 0 : rx.RxDescTailIndex + 1;
}

// Out must have room for the whole structure. The copy is a snapshot of counts and indexes, but
// its pointers still refer to the live ring and buffers, which remain owned by the adapter.
VEK_STATUS VekDurmGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Out == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(Out, &Iface(Handle)->TxControl, sizeof(QUEL_TX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Out == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(Out, &Iface(Handle)->RxControl, sizeof(QUEL_RX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

// Hands out the live structure, not a copy, so changes made through it take effect at once. No
// lock is taken, and the matching release only checks the handle.
VEK_STATUS VekDurmAcquireTxControlPointer(VEK_ADAPTER_HANDLE Handle, QUEL_TX_CONTROL_STRUCT **Control) {
    if (Control == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Control = &Iface(Handle)->TxControl;
    return VEK_SUCCESS;
}
VEK_STATUS VekDurmAcquireRxControlPointer(VEK_ADAPTER_HANDLE Handle, QUEL_RX_CONTROL_STRUCT **Control) {
    if (Control == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Control = &Iface(Handle)->RxControl;
    return VEK_SUCCESS;
}
VEK_STATUS VekDurmReleaseTxControlPointer(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? VEK_SUCCESS : VEK_ADAPTER_HANDLE_IS_INVALID;
}
VEK_STATUS VekDurmReleaseRxControlPointer(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? VEK_SUCCESS : VEK_ADAPTER_HANDLE_IS_INVALID;
}

// Reports the rounded ring size, not the amount once asked for: a request for 65 reads back as 72,
// and a freed ring as 0.
VEK_STATUS _VekDurmGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Amount == nullptr) return VEK_INVALID_PARAMETER;
    *Amount = Iface(Handle)->TxControl.TxDescCount;
    return VEK_SUCCESS;
}
VEK_STATUS _VekDurmGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Amount == nullptr) return VEK_INVALID_PARAMETER;
    *Amount = Iface(Handle)->RxControl.RxDescCount;
    return VEK_SUCCESS;
}

// Refreshes only the packet counters, the TX_PACKETS row and row 0 for receive. What is read goes
// into the running totals, so a later full read still adds up. Only the exact value TRUE selects a
// direction.
VEK_STATUS VekDurmUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Tx, BOOLEAN Rx) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Tx == TRUE) Accumulate(Handle, kStatRows[VEK_DURM_STAT_TX_PACKETS]);
    if (Rx == TRUE) Accumulate(Handle, kStatRows[0]);
    return VEK_SUCCESS;
}

UINT32 _VekDurmGetHwStatFailures(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return 0;
    Accumulate(Handle, kStatRows[VEK_DURM_STAT_FAILURES]);
    // Returns the running total, not the increase since the last call, cut to its low 32 bits.
    return Low(Iface(Handle)->Statistics[VEK_DURM_STAT_FAILURES]);
}

VEK_STATUS VekDurmGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // All counters are gathered before Buffer is looked at, so a call with a null Buffer still
    // brings the totals up to date, although it returns an error.
    for (const StatRow &row : kStatRows) Accumulate(Handle, row);
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DURM_INTERFACE *iface = Iface(Handle);
    // The size chooses between the 64-bit and the raw block and must match one of them exactly. A
    // larger buffer is refused as well.
    if (Size == VEK_DURM_STATISTICS_BYTES) {
        std::memcpy(Buffer, iface->Statistics, Size);
    } else if (Size == VEK_DURM_RAW_STATISTICS_BYTES) {
        std::memcpy(Buffer, iface->RawStatistics, Size);
    } else {
        return VEK_NOT_ENOUGH_SPACE;
    }
    return VEK_SUCCESS;
}

// The counters are read (and so cleared) whether or not the adapter is stopped, so no count comes back.
VEK_STATUS VekDurmClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_DURM_INTERFACE *iface = Iface(Handle);
    quel_read_all_cntrs(&iface->Shared);
    // Both blocks are cleared together, after the registers, so the raw and the 64-bit totals
    // start again from the same point.
    std::memset(iface->RawStatistics, 0, sizeof iface->RawStatistics);
    std::memset(iface->Statistics, 0, sizeof iface->Statistics);
    return VEK_SUCCESS;
}
