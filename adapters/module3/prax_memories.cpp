// Adapter module 3: the on-chip memories diagnostics dump and test: the receive and transmit packet buffers (FIFOs)
// through their line windows, the descriptor caches (through the receive DMA memory window and the transmit cache
// line select from the second generation on, through page registers on the first), and the fused manufacturing
// (ULT) data.
#include <iterator>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekndi.h"
#include "vekult.h"

namespace {

// Reads and writes on-chip memories through windows: a line is selected in one register, then its
// dwords pass through data registers, so the select must come before the data access. Packet
// buffers and descriptor caches are each one flat space with the receive part first and the
// transmit part after it. The interface record keeps their sizes in bytes, while ranges and
// indexes given to callers count dwords, hence the divisions by 4. The fuse readers need no
// window; they decode two registers into a record and share one final check.
constexpr UINT32 kFifoTypeRx = 0, kFifoTypeTxManagement = 3, kFifoTypeRxManagement = 4;
constexpr UINT32 kCacheTypeRx = 0;

// Packet-buffer line windows: access register (line address, bit 31 write the latched line, bit 30 read it) and
// the first data register.
constexpr VEK_REGISTER kRxFifoAccess = 0x3600, kRxFifoData = 0x3610, kTxFifoAccess = 0xC600, kTxFifoData = 0xC610;
constexpr UINT32 kFifoLineAddress = 0x7FFF0, kFifoWriteLine = 0x80000000, kFifoReadLine = 0x40000000;
// Line widths in bytes: receive and transmit.
constexpr UINT32 kM402RxLine = 32, kM402TxLine = 16, kM401Line = 16;

// Receive DMA memory window and the transmit descriptor cache of the second generation on.
constexpr VEK_REGISTER kRxDmaAddress = 0x2F30, kRxDmaData = 0x2F34, kTxCacheSelect = 0x82CC, kTxCacheData = 0x82B0;
constexpr UINT32 kTxCacheReady = 0x80000000;
constexpr UINT32 kRxDmaTypeShift = 9, kRxDmaDwordShift = 16;  // line number in bits 8:0, dword in line 19:16
constexpr UINT32 kRxDescriptorCacheMemory = 1;
// First generation: page registers (line number, busy bit 23) and the first of four data registers.
constexpr VEK_REGISTER kM401RxCachePage = 0x2F08, kM401RxCacheData = 0x2F10, kM401TxCachePage = 0x7F08,
                       kM401TxCacheData = 0x7F10;
constexpr UINT32 kM401RxLineMask = 0x7FF800, kM401TxLineMask = 0x3FF800, kM401CacheBusy = 0x800000;

// The receive DMA memories by type: size in dwords and dwords per line; types past the table are empty.
struct DmaMemory {
    UINT32 Dwords;
    UINT32 PerLine;
};
// Indexed by memory type. The line number has nine bits, and the longest entry, 2560 dwords at 5
// per line, fills it exactly with 512 lines. Empty entries still have one dword per line.
constexpr DmaMemory kRxDmaMemories[] = {
    {0, 1},   {540, 4}, {336, 7}, {128, 4}, {2304, 9}, {32, 4},
    {256, 4}, {2560, 5}, {128, 4}, {0, 1},  {1024, 8}, {256, 8},
};

// ULT fuses: low and high dword, first generation and later MAC types.
constexpr VEK_REGISTER kM401UltLow = 0x16004, kM401UltHigh = 0x16008, kUltLow = 0x1603C, kUltHigh = 0x16040;
constexpr UINT32 kUltValidYearFirst = 6, kUltValidYearLast = 12;

VEK_PRAX_INTERFACE *Iface(VEK_ADAPTER_HANDLE Handle) { return _VekPraxInterface(Handle); }

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// Bits First .. First + Width - 1 of Raw, their order reversed.
UINT32 Field(UINT64 Raw, UINT32 First, UINT32 Width) {
    // The mask is built in 64 bits, so fields above bit 31 come out whole. With Raw 0x4, First 2
    // and Width 4 the extracted bits are 0001, which reversed give 8.
    return _VekBitSwap(static_cast<UINT32>((Raw >> First) & ((UINT64{1} << Width) - 1)), Width);
}

// The raw fuse value, or 0.
UINT64 ReadFuses(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Low, VEK_REGISTER High) {
    // A read that yields nothing counts as 0, and both callers take an all-zero value as no data.
    return UINT64{Reg(Handle, High)} << 32 | Reg(Handle, Low);
}

VEK_STATUS FinishUlt(VEK_ULT_DATA *Data) {
    // The fields are already stored when this rejects the year, and Valid is then left as the
    // caller had it.
    if (Data->Ult.Year < kUltValidYearFirst || Data->Ult.Year > kUltValidYearLast) return VEK_NOT_IMPLEMENTED;
    Data->Valid = TRUE;
    return VEK_SUCCESS;
}

}  // namespace

// ---- Packet buffers -----------------------------------------------------------------------------------------------

UINT32 _VekPraxGetFifoSize(VEK_ADAPTER_HANDLE Handle) { return Iface(Handle)->TxFifoSize + Iface(Handle)->RxFifoSize; }

VEK_STATUS _VekPraxGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *Start, UINT32 *End) {
    const UINT32 type = static_cast<UINT32>(Type);
    // Tested before the pointers, so the management types get this answer even with null pointers.
    if (type == kFifoTypeTxManagement || type == kFifoTypeRxManagement) return VEK_NOT_IMPLEMENTED;
    if (Start == nullptr || End == nullptr) return VEK_INVALID_PARAMETER;
    // End is one past the last dword. With 512 receive and 160 transmit bytes the ranges are 0 to
    // 128 and 128 to 168. Whatever is not receive counts as transmit here.
    if (type == kFifoTypeRx) {
        *Start = 0;
        *End = Iface(Handle)->RxFifoSize;
    } else {
        *Start = Iface(Handle)->RxFifoSize;
        *End = VekGetFifoSize(Handle);
    }
    *Start /= 4;
    *End /= 4;
    return VEK_SUCCESS;
}

namespace {

// The access and data registers and the line address of byte offset B of the FIFO space, or false past its end.
bool FifoPlace(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 RxLine, UINT32 TxLine, VEK_REGISTER *Access,
               VEK_REGISTER *Data, UINT32 *Line) {
    UINT32 b = Offset * 4;
    // The first test catches offsets whose byte form wraps: 0x40000000 * 4 is 0 in 32 bits and
    // would pass the size check as the first byte.
    if (Offset >= 0x40000000 || b >= VekGetFifoSize(Handle)) return false;
    const UINT32 rx_size = Iface(Handle)->RxFifoSize;
    // For example, dword 5 with 16-byte lines is byte 20, which gives data register 0x3614 and
    // line address 0x10.
    if (b < rx_size) {
        *Access = kRxFifoAccess;
        *Data = kRxFifoData + b % RxLine;
        *Line = b & kFifoLineAddress;
        return true;
    }
    b -= rx_size;
    *Access = kTxFifoAccess;
    *Data = kTxFifoData + b % TxLine;
    *Line = b & kFifoLineAddress;
    // The second generation addresses its transmit buffer in half lines.
    if (Handle->VekMacType == VEK_PRAX_MAC_M402) *Line *= 2;
    return true;
}

}  // namespace

VEK_STATUS _VekPraxReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 RxLine, UINT32 TxLine, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    VEK_REGISTER access = 0, data = 0;
    UINT32 line = 0;
    if (!FifoPlace(Handle, Offset, RxLine, TxLine, &access, &data, &line)) return VEK_INVALID_PARAMETER;
    // The read command has to precede the data access, because it is what brings the line into the
    // data registers.
    SetReg(Handle, access, line | kFifoReadLine);
    *Value = Reg(Handle, data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 RxLine, UINT32 TxLine, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    VEK_REGISTER access = 0, data = 0;
    UINT32 line = 0;
    if (!FifoPlace(Handle, Offset, RxLine, TxLine, &access, &data, &line)) return VEK_INVALID_PARAMETER;
    // Three steps in fixed order: address the line, load the dword, then repeat the address with
    // the write bit to commit it. Committing earlier would store the line without the new value.
    SetReg(Handle, access, line);
    SetReg(Handle, data, Value);
    SetReg(Handle, access, line | kFifoWriteLine);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxm402ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 value = 0;
    // The shared reader leaves its output alone when it refuses an offset; going through the local
    // makes the caller see 0 in that case.
    const VEK_STATUS status = _VekPraxReadFifo32(Handle, Offset, kM402RxLine, kM402TxLine, &value);
    *Value = value;
    return status;
}

VEK_STATUS _VekPraxm401ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 value = 0;
    // First-generation lines are 16 bytes in both directions, so the same width serves twice.
    const VEK_STATUS status = _VekPraxReadFifo32(Handle, Offset, kM401Line, kM401Line, &value);
    *Value = value;
    return status;
}

VEK_STATUS _VekPraxm402WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    // The widths must match those of the matching read function, or a dword written at an offset
    // would not be found there again.
    return _VekPraxWriteFifo32(Handle, Offset, kM402RxLine, kM402TxLine, Value);
}

VEK_STATUS _VekPraxm401WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    return _VekPraxWriteFifo32(Handle, Offset, kM401Line, kM401Line, Value);
}

// ---- Descriptor caches --------------------------------------------------------------------------------------------

UINT32 _VekPraxGetDescriptorCacheSize(VEK_ADAPTER_HANDLE Handle) {
    return Iface(Handle)->TxDescriptorCacheSize + Iface(Handle)->RxDescriptorCacheSize;
}

VEK_STATUS _VekPraxGetDescriptorCacheRange(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_CACHE_TYPE Type, UINT32 *Start,
                                           UINT32 *End) {
    if (Start == nullptr || End == nullptr) return VEK_INVALID_PARAMETER;
    // Same layout as the packet buffers: receive from 0, and any other type gets the part behind
    // it.
    if (static_cast<UINT32>(Type) == kCacheTypeRx) {
        *Start = 0;
        *End = Iface(Handle)->RxDescriptorCacheSize;
    } else {
        *Start = Iface(Handle)->RxDescriptorCacheSize;
        *End = VekGetDescriptorCacheSize(Handle);
    }
    *Start /= 4;
    *End /= 4;
    return VEK_SUCCESS;
}

UINT32 _VekM402GetReceiveDmaMemorySize(VEK_ADAPTER_HANDLE, UINT32 Type) {
    return Type < std::size(kRxDmaMemories) ? kRxDmaMemories[Type].Dwords : 0;
}

UINT32 _VekM402ReadReceiveDmaMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Type) {
    // A type past the table has size 0, so this check also guards the table lookup and the
    // division below. The 0 returned cannot be told from a stored 0.
    if (Index >= _VekM402GetReceiveDmaMemorySize(Handle, Type)) return 0;
    const UINT32 per_line = kRxDmaMemories[Type].PerLine;
    SetReg(Handle, kRxDmaAddress, Index / per_line | Type << kRxDmaTypeShift | (Index % per_line) << kRxDmaDwordShift);
    // A fixed wait between selecting and reading, as this window is not polled for completion.
    VekDelayMicroseconds(10);
    return Reg(Handle, kRxDmaData);
}

VEK_STATUS _Vekm402ReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    if (Index >= VekGetDescriptorCacheSize(Handle) / 4) return VEK_INVALID_PARAMETER;
    // The receive part is read through the DMA memory window, whose table size, 540 dwords,
    // decides the split.
    if (Index < _VekM402GetReceiveDmaMemorySize(Handle, kRxDescriptorCacheMemory)) {
        *Value = _VekM402ReadReceiveDmaMemory(Handle, Index, kRxDescriptorCacheMemory);
        return VEK_SUCCESS;
    }
    // The offset into the transmit part comes from the interface record instead, so the receive
    // cache must not be larger than those 540 dwords, or the subtraction would wrap.
    const UINT32 t = Index - Iface(Handle)->RxDescriptorCacheSize / 4;
    SetReg(Handle, kTxCacheSelect, t / 4);
    bool ready = false;
    // Waits before each look, so it gives up after about 100 microseconds.
    for (UINT32 i = 0; i < 100 && !ready; ++i) {
        VekDelayMicroseconds(1);
        ready = (Reg(Handle, kTxCacheSelect) & kTxCacheReady) != 0;
    }
    // A line that never came holds nothing of the index asked for.
    if (!ready) return VEK_TIMEOUT_ERROR;
    *Value = Reg(Handle, kTxCacheData + 4 * (t % 4));
    return VEK_SUCCESS;
}

VEK_STATUS _Vekm401ReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    if (Index >= VekGetDescriptorCacheSize(Handle) / 4) return VEK_INVALID_PARAMETER;
    const UINT32 rx_dwords = Iface(Handle)->RxDescriptorCacheSize / 4;
    const bool rx = Index < rx_dwords;
    // Both caches count their lines from 0, so the receive part is taken off transmit indexes.
    const UINT32 t = rx ? Index : Index - rx_dwords;
    const VEK_REGISTER page = rx ? kM401RxCachePage : kM401TxCachePage;
    const UINT32 line_mask = rx ? kM401RxLineMask : kM401TxLineMask;
    // Replaces the line number, keeps the other bits and sets busy to start the fetch. The mask
    // keeps a large line number out of the busy bit. For t = 9 the line is 2, written as 0x1000,
    // and the data is dword 1.
    SetReg(Handle, page, (Reg(Handle, page) & ~line_mask) | kM401CacheBusy | ((t / 4) << 11 & line_mask));
    UINT32 value = Reg(Handle, page);
    // The page is read once at once, then up to ten times at 10 microsecond steps.
    for (UINT32 i = 0; i < 10 && (value & kM401CacheBusy); ++i) {
        VekDelayMicroseconds(10);
        value = Reg(Handle, page);
    }
    // On a timeout Value stays untouched, since the data registers may not hold the line asked
    // for.
    if (value & kM401CacheBusy) return VEK_TIMEOUT_ERROR;
    *Value = Reg(Handle, (rx ? kM401RxCacheData : kM401TxCacheData) + 4 * (t % 4));
    return VEK_SUCCESS;
}

// ---- Manufacturing data -------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data) {
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    const UINT64 raw = ReadFuses(Handle, kM401UltLow, kM401UltHigh);
    if (raw == 0) return VEK_NOT_IMPLEMENTED;
    Data->Raw = raw;
    auto &ult = Data->Ult;
    ult.Fab = static_cast<UINT8>(Field(raw, 0, 2));
    ult.Year = static_cast<UINT8>(Field(raw, 2, 4));
    ult.WorkWeek = static_cast<UINT8>(Field(raw, 6, 6));
    ult.WaferLot = static_cast<UINT16>(Field(raw, 12, 10));
    // The 14 bits are reversed as one field and split afterwards; reversing the two parts
    // separately would swap their places. A result of 0x123 means lot 0x12, run 3.
    const UINT32 lot = Field(raw, 22, 14);
    ult.LotNumber = lot >> 4;
    ult.LotRun = static_cast<UINT8>(lot & 0xF);
    UINT32 x = Field(raw, 36, 7), y = Field(raw, 43, 7);
    // Coordinates are sign and magnitude, with bit 6 as the sign: 0x45 is 5, negative. The flags
    // are written for negative values only, so they need to be FALSE on entry.
    if (x & 0x40) {
        x &= ~0x40u;
        ult.XLocationNegative = TRUE;
    }
    if (y & 0x40) {
        y &= ~0x40u;
        ult.YLocationNegative = TRUE;
    }
    ult.XLocation = static_cast<UINT8>(x);
    ult.YLocation = static_cast<UINT8>(y);
    // The parity bit is stored as read and not compared with the other bits.
    ult.Parity = static_cast<UINT8>((raw >> 50) & 1);
    return FinishUlt(Data);
}

VEK_STATUS _VekPraxm402GetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data) {
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    const UINT64 raw = ReadFuses(Handle, kUltLow, kUltHigh);
    if (raw == 0) return VEK_NOT_IMPLEMENTED;
    Data->Raw = raw;
    auto &ult = Data->Ult;
    ult.Fab = static_cast<UINT8>(Field(raw, 0, 2));
    ult.Year = static_cast<UINT8>(Field(raw, 2, 4));
    ult.WorkWeek = static_cast<UINT8>(Field(raw, 6, 6));
    ult.WaferLot = static_cast<UINT16>(Field(raw, 26, 5));
    // This layout has one 26-bit lot number, bits 31 to 56, and no separate run, so LotRun is not
    // written.
    ult.LotNumber = Field(raw, 31, 26);
    ult.XLocation = static_cast<UINT8>(Field(raw, 13, 6));
    ult.YLocation = static_cast<UINT8>(Field(raw, 20, 6));
    // The signs are single bits of their own, just below each six-bit coordinate, so both flags
    // are set either way.
    ult.XLocationNegative = (raw >> 12) & 1 ? TRUE : FALSE;
    ult.YLocationNegative = (raw >> 19) & 1 ? TRUE : FALSE;
    ult.Parity = static_cast<UINT8>((raw >> 63) & 1);
    return FinishUlt(Data);
}
