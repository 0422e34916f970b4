// Module 0's packet-buffer FIFOs for diagnostics: the total size, the dword range of a FIFO kind and 32-bit
// access at a dword offset, in the four ways the controller generations lay out and reach their FIFO memory.
#include <array>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

// Sizes are decoded anew from registers or NVM on each call, and each family's range and access
// functions build on its own size functions. A dword offset counts through the kinds' areas laid
// end to end, receive first, and the plain read and write functions answer 1 past the total.
// Access goes either through memory mapped at 0x10000, on the m115 one 4 KB page at a time, or
// through a window whose control register picks a 16-byte line for four data registers. No lock is
// taken here, so a page or line select and the data accesses after it must not be interleaved with
// another access.
enum : VEK_REGISTER {
    kPacketBufferAllocation = 0x1000,
    kRxBufferSize = 0x2404,
    kSwitchBufferSize = 0x3004,
    kTxBufferSize = 0x3404,
    kFunctionActive = 0x5B30,
    kFifoControl = 0x3100,
    kFifoData = 0x3110,
    kFifoPage = 0x3400,
    kFifoMapped = 0x10000,
};
// The selects sit in bits 19 and 20, above the 18 line-address bits, so select, line and command
// bit can be ORed into one control value.
constexpr UINT32 kSelectRx = 0, kSelectTx = 0x80000, kSelectSwitch = 0x100000, kSelectStep = 0x80000;
constexpr UINT32 kReadLine = 0x40000000, kWriteLine = 0x80000000;
constexpr UINT32 kLineAddress = 0x3FFFF;      // 18 bits
constexpr UINT32 kM141LineAddress = 0x3FFF0;  // bits 17:4
constexpr UINT32 kUkb9lanFifoLimit = 0x5800;
constexpr UINT32 kM120RxMngEnd = 0x9200;
constexpr UINT32 kPageBytes = 4096;
constexpr UINT32 kKilobyte = 1024;

// The m120 generation's packet-buffer size codes: receive and transmit bytes.
struct SizeCode {
    UINT32 Rx;
    UINT32 Tx;
};
// The code is the index, so the order of the rows must not change: code 1 is 0x12000 bytes of
// receive and 0xA000 of transmit. Codes from 11 up have no row and must be tested for before
// indexing.
constexpr std::array<SizeCode, 11> kM120SizeCodes = {{
    {0x9000, 0x5000}, {0x12000, 0xA000}, {0x24000, 0x14000}, {0x400, 0x400}, {0x800, 0x800}, {0x1000, 0x1000},
    {0x2000, 0x2000}, {0x4000, 0x4000}, {0x8C00, 0x4C00}, {0x11800, 0x9800}, {0x23000, 0x13000},
}};
constexpr UINT32 kM120PortPresent[4] = {1u << 2, 1u << 8, 1u << 12, 1u << 16};
constexpr UINT16 kNvmRxFifoWord = 0x13;
constexpr UINT32 kNvmRxFifoShift = 8, kNvmRxFifoMask = 0xF;

VEK_MAC_TYPE MacType(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType & 0xFFFF; }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

UINT32 Field(UINT32 Value, UINT32 Low, UINT32 Width) { return (Value >> Low) & ((1u << Width) - 1); }

// The byte offset of a dword offset into a FIFO of Size bytes: false at or past its end, also for an offset whose
// byte offset does not fit 32 bits (taken modulo 4 GB it would land on the FIFO's first dwords).
bool ByteOffsetWithin(UINT32 DwordOffset, UINT32 Size, UINT32 *Byte) {
    const UINT64 byte = 4ull * DwordOffset;
    if (byte >= Size) return false;
    *Byte = static_cast<UINT32>(byte);
    return true;
}

// ---- Espilu: the three sizes in KB fields ----
UINT32 EspiluRx(VEK_ADAPTER_HANDLE Handle) {
    // The area is split over two fields, bits 6:0 and 22:16, which are added: 0x00200020 is 32 +
    // 32 KB, or 0x10000 bytes.
    const UINT32 v = Read(Handle, kRxBufferSize);
    return (Field(v, 0, 7) + Field(v, 16, 7)) * kKilobyte;
}
UINT32 EspiluTx(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 v = Read(Handle, kTxBufferSize);
    return (Field(v, 0, 6) + Field(v, 16, 6)) * kKilobyte;
}
UINT32 EspiluSwitch(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 v = Read(Handle, kSwitchBufferSize);
    return (Field(v, 0, 5) + Field(v, 16, 5)) * kKilobyte;
}

// ---- Generic: receive and transmit KB of the allocation register ----
UINT32 GenericRx(VEK_ADAPTER_HANDLE Handle) { return Field(Read(Handle, kPacketBufferAllocation), 0, 10) * kKilobyte; }
UINT32 GenericTx(VEK_ADAPTER_HANDLE Handle) { return Field(Read(Handle, kPacketBufferAllocation), 16, 16) * kKilobyte; }

// The window access of the Espilu and m120 members: load the line, then read or replace one of its dwords.
VEK_STATUS WindowRead(VEK_ADAPTER_HANDLE Handle, UINT32 Select, UINT32 Line, UINT32 DwordOffset, UINT32 *Value) {
    (void)VekWriteMacRegister32(Handle, kFifoControl, Select | kReadLine | (Line & kLineAddress));
    // The line must be selected before this read. The low two bits of the dword offset pick one of
    // the four data registers, 0x3110 to 0x311C.
    return VekReadMacRegister32(Handle, kFifoData + 4 * (DwordOffset & 3), Value);
}
// Memory is stored a whole line at a time, so the line is loaded, one data register replaced and
// the line stored. Without the load, the other three dwords would be overwritten with what an
// earlier access left in the data registers.
VEK_STATUS WindowWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Select, UINT32 Line, UINT32 DwordOffset, UINT32 Data) {
    (void)VekWriteMacRegister32(Handle, kFifoControl, Select | kReadLine | (Line & kLineAddress));
    (void)VekWriteMacRegister32(Handle, kFifoData + 4 * (DwordOffset & 3), Data);
    return VekWriteMacRegister32(Handle, kFifoControl, Select | (Line & kLineAddress) | kWriteLine);
}

// The m141 ranges in bytes, in memory order: receive, receive management, transmit, transmit management.
std::array<UINT32, 4> M141Sizes(VEK_ADAPTER_HANDLE Handle) {
    // The order must match the kinds listed in _VekM141GetFifoRange, which pairs the two arrays by
    // index.
    return {_VekM141GetRxFifoSize(Handle), _VekM141GetMngRxFifoSize(Handle), _VekM141GetTxFifoSize(Handle),
            _VekM141GetMngTxFifoSize(Handle)};
}

}  // namespace

// ---- Generic member -----------------------------------------------------------------------------------------

UINT32 _VekBrelGetFifoSize(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = GenericRx(Handle) + GenericTx(Handle);
    if (_VekBrelHw(Handle)->mac.type == zuvo_ukb9lan && size > kUkb9lanFifoLimit) size = kUkb9lanFifoLimit;
    return size;
}

// The end is exclusive, and a kind other than receive gets the transmit range. An allocation
// register of 0x00100030 means 48 KB of receive and 16 KB of transmit: dwords 0 to 0x3000 and
// 0x3000 to 0x4000.
VEK_STATUS _VekBrelGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword) {
    const UINT32 rx = GenericRx(Handle) / 4;
    if (Type == VEK_FIFO_TYPE_RX) {
        *StartDword = 0;
        *EndDword = rx;
    } else {
        *StartDword = rx;
        *EndDword = rx + GenericTx(Handle) / 4;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value) {
    // The offset is tested in dwords before it is multiplied, so 4 * DwordOffset cannot overflow
    // below.
    if (!_VekIsHandleValid(Handle) || Value == nullptr || DwordOffset >= _VekBrelGetFifoSize(Handle) / 4) return 1;
    const UINT32 bytes = 4 * DwordOffset;
    if (MacType(Handle) != BREL_MAC_M115) return VekReadMacRegister32(Handle, kFifoMapped + bytes, Value);
    // The m115 shows one 4 KB page of the FIFO at a time, so the page is set before the mapped
    // access. Dword 0x1401 is byte 0x5004: page 5, read at 0x10004.
    const UINT32 page = bytes >> 12;
    (void)VekWriteMacRegister32(Handle, kFifoPage, page);
    return VekReadMacRegister32(Handle, kFifoMapped + (bytes - kPageBytes * page), Value);
}

VEK_STATUS _VekBrelWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data) {
    if (!_VekIsHandleValid(Handle) || DwordOffset >= _VekBrelGetFifoSize(Handle) / 4) return 1;
    const UINT32 bytes = 4 * DwordOffset;
    if (MacType(Handle) != BREL_MAC_M115) return VekWriteMacRegister32(Handle, kFifoMapped + bytes, Data);
    const UINT32 page = bytes >> 12;
    (void)VekWriteMacRegister32(Handle, kFifoPage, page);
    // On the m115 a write covers the 16-byte line around the dword: four dwords are read, one is
    // replaced and all four go back. Dword 0x1402 is byte 0x5008, so on page 5 the line starts at
    // 0x10000 and index 2 is replaced.
    const UINT32 line = kFifoMapped + ((bytes - kPageBytes * page) & ~0xFu);
    UINT32 dwords[4] = {};
    for (UINT32 k = 0; k < 4; ++k) (void)VekReadMacRegister32(Handle, line + 4 * k, &dwords[k]);
    dwords[DwordOffset & 3] = Data;
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 k = 0; k < 4; ++k) status = VekWriteMacRegister32(Handle, line + 4 * k, dwords[k]);
    return status;
}

// ---- Espilu member --------------------------------------------------------------------------------------------

UINT32 _VekEspiluGetFifoSize(VEK_ADAPTER_HANDLE Handle) {
    return EspiluRx(Handle) + EspiluTx(Handle) + EspiluSwitch(Handle);
}

// The areas follow one another as receive, transmit, switch; a kind that is neither receive nor
// switch gets the transmit range. With 64, 32 and 16 KB they are dwords 0 to 0x4000, 0x4000 to
// 0x6000 and 0x6000 to 0x7000.
VEK_STATUS _VekEspiluGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword,
                                  UINT32 *EndDword) {
    const UINT32 r = EspiluRx(Handle) / 4, t = EspiluTx(Handle) / 4, s = EspiluSwitch(Handle) / 4;
    if (Type == VEK_FIFO_TYPE_RX) {
        *StartDword = 0;
        *EndDword = r;
    } else if (Type == VEK_FIFO_TYPE_SWITCH) {
        *StartDword = r + t;
        *EndDword = r + t + s;
    } else {
        *StartDword = r;
        *EndDword = r + t;
    }
    return VEK_SUCCESS;
}

namespace {

// The select and the line of byte B in the Espilu's three areas; the line keeps all 18 address bits.
bool EspiluLine(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Select, UINT32 *Line) {
    UINT32 b = 0;
    if (!ByteOffsetWithin(DwordOffset, VekGetFifoSize(Handle), &b)) return false;
    const UINT32 r = EspiluRx(Handle), t = EspiluTx(Handle);
    if (b < r) {
        *Select = kSelectRx;
        *Line = b & ~0xFu;
    } else if (b < r + t) {
        *Select = kSelectTx;
        *Line = (b - r) & ~0xFu;
    } else {
        *Select = kSelectSwitch;
        *Line = b - (r + t);
    }
    *Line &= kLineAddress;
    return true;
}

}  // namespace

VEK_STATUS _VekEspiluReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value) {
    UINT32 select = 0, line = 0;
    if (!EspiluLine(Handle, DwordOffset, &select, &line)) return 1;
    (void)WindowRead(Handle, select, line, DwordOffset, Value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekEspiluWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data) {
    UINT32 select = 0, line = 0;
    if (!EspiluLine(Handle, DwordOffset, &select, &line)) return 1;
    return WindowWrite(Handle, select, line, DwordOffset, Data);
}

// ---- m120 member ----------------------------------------------------------------------------------------------

UINT32 _Vekm120GetRxFifoSize(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 code = Read(Handle, kRxBufferSize);
    return code < kM120SizeCodes.size() ? kM120SizeCodes[code].Rx : 0;
}

UINT32 _Vekm120GetTxFifoSize(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 code = Read(Handle, kTxBufferSize);
    return code < kM120SizeCodes.size() ? kM120SizeCodes[code].Tx : 0;
}

UINT32 _Vekm120DecodeRxFifoSizeFromEeprom(VEK_ADAPTER_HANDLE Handle, UINT32 Port) {
    UINT16 word = 0;
    if (Port > 3 || VekReadEeprom16(Handle, NVM_LAN_SECTION(static_cast<u16>(Port)) + kNvmRxFifoWord, &word) != VEK_SUCCESS)
        return 0;
    // The code is in bits 11:8: a word of 0x0200 gives code 2, so 0x24000 bytes. Codes 11 to 15
    // fit the field but have no row and count as 0.
    const UINT32 code = (word >> kNvmRxFifoShift) & kNvmRxFifoMask;
    return code < kM120SizeCodes.size() ? kM120SizeCodes[code].Rx : 0;
}

UINT32 _Vekm120GetCombinedRxFifoSize(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 active = Read(Handle, kFunctionActive);
    UINT32 total = 0;
    for (UINT32 port = 0; port < 4; ++port) {
        // An active value of 0x104 marks ports 0 and 1 as present; with code 0 in NVM for both,
        // the total is 0x12000 bytes.
        if (active & kM120PortPresent[port]) total += _Vekm120DecodeRxFifoSizeFromEeprom(Handle, port);
    }
    return total;
}

UINT32 _Vekm120GetFifoSize(VEK_ADAPTER_HANDLE Handle) { return _Vekm120GetRxFifoSize(Handle) + _Vekm120GetTxFifoSize(Handle); }

// Receive management lies behind the receive areas of all present ports: a combined size of
// 0x12000 bytes starts it at dword 0x4800. Its end is a fixed dword number, not a size.
VEK_STATUS _Vekm120GetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword) {
    const UINT32 r = _Vekm120GetRxFifoSize(Handle) / 4;
    if (Type == VEK_FIFO_TYPE_RX) {
        *StartDword = 0;
        *EndDword = r;
    } else if (Type == VEK_FIFO_TYPE_RX_MNG) {
        *StartDword = _Vekm120GetCombinedRxFifoSize(Handle) / 4;
        *EndDword = kM120RxMngEnd;
    } else {
        *StartDword = r;
        *EndDword = r + _Vekm120GetTxFifoSize(Handle) / 4;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _Vekm120ReadSelectedFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, VEK_FIFO_TYPE Type,
                                      UINT32 *Value) {
    UINT32 b = 0;
    if (!ByteOffsetWithin(DwordOffset, _Vekm120GetFifoSize(Handle), &b)) return 1;
    const UINT32 port = _VekBrelGetLanPort(Handle);
    const UINT32 r = _Vekm120GetRxFifoSize(Handle);
    UINT32 select = 0, line = 0;
    if (Type == VEK_FIFO_TYPE_RX) {
        line = port * r + (b & ~0xFu);
    } else if (Type == VEK_FIFO_TYPE_RX_MNG) {
        line = b & ~0xFu;
    } else {
        // The numeric value of the kind forms the select, so the values of VEK_FIFO_TYPE matter
        // here: 1 gives kSelectTx, 2 gives kSelectSwitch.
        select = static_cast<UINT32>(Type) * kSelectStep;
        line = ((b - r) & ~0xFu) + port * _Vekm120GetTxFifoSize(Handle);
    }
    return WindowRead(Handle, select, line, DwordOffset, Value);
}

VEK_STATUS _Vekm120ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value) {
    // An offset equal to the receive size is already transmit. The 64-bit product keeps a huge
    // offset from wrapping into receive; the selected read then refuses it.
    const bool transmit = 4ull * DwordOffset >= _Vekm120GetRxFifoSize(Handle);
    return _Vekm120ReadSelectedFifo32(Handle, DwordOffset, transmit ? VEK_FIFO_TYPE_TX : VEK_FIFO_TYPE_RX, Value);
}

// Writes reach the slice of the same LAN port that reads do.
VEK_STATUS _Vekm120WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data) {
    UINT32 b = 0;
    if (!ByteOffsetWithin(DwordOffset, _Vekm120GetFifoSize(Handle), &b)) return 1;
    const UINT32 port = _VekBrelGetLanPort(Handle);
    const UINT32 r = _Vekm120GetRxFifoSize(Handle);
    if (b < r) return WindowWrite(Handle, kSelectRx, port * r + (b & ~0xFu), DwordOffset, Data);
    return WindowWrite(Handle, kSelectTx, port * _Vekm120GetTxFifoSize(Handle) + ((b - r) & ~0xFu), DwordOffset,
                       Data);
}

// ---- m141 member ----------------------------------------------------------------------------------------------

UINT32 _VekM141GetRxFifoSize(VEK_ADAPTER_HANDLE Handle) { return Field(Read(Handle, kRxBufferSize), 0, 6) * kKilobyte; }
UINT32 _VekM141GetMngRxFifoSize(VEK_ADAPTER_HANDLE Handle) { return Field(Read(Handle, kRxBufferSize), 6, 6) * kKilobyte; }
UINT32 _VekM141GetTxFifoSize(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 v = Read(Handle, kTxBufferSize);
    // Four 6-bit fields are added; bits 29:24 are left out, as they count for management.
    // 0x00041041 holds 1 in each of the four, so 4 KB.
    return (Field(v, 0, 6) + Field(v, 6, 6) + Field(v, 12, 6) + Field(v, 18, 6)) * kKilobyte;
}
UINT32 _VekM141GetMngTxFifoSize(VEK_ADAPTER_HANDLE Handle) { return Field(Read(Handle, kTxBufferSize), 24, 6) * kKilobyte; }

UINT32 _VekM141GetFifoSize(VEK_ADAPTER_HANDLE Handle) {
    UINT32 total = 0;
    for (UINT32 size : M141Sizes(Handle)) total += size;
    return total;
}

VEK_STATUS _VekM141GetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword) {
    const std::array<UINT32, 4> sizes = M141Sizes(Handle);
    // Kinds in memory order; the switch kind is the empty range at the end.
    const VEK_FIFO_TYPE order[4] = {VEK_FIFO_TYPE_RX, VEK_FIFO_TYPE_RX_MNG, VEK_FIFO_TYPE_TX, VEK_FIFO_TYPE_TX_MNG};
    UINT32 start = 0;
    // A running byte start is carried through the kinds until the wanted one is met. With 10, 20,
    // 4 and 2 KB, transmit starts after 30 KB and is dwords 0x1E00 to 0x2200.
    for (UINT32 i = 0; i < 4; ++i) {
        if (order[i] == Type) {
            *StartDword = start / 4;
            *EndDword = (start + sizes[i]) / 4;
            return VEK_SUCCESS;
        }
        start += sizes[i];
    }
    *StartDword = *EndDword = start / 4;
    return VEK_SUCCESS;
}

VEK_STATUS _VekM141FifoAccess32(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsItFifoWrite, UINT32 DwordOffset, UINT32 *Value) {
    UINT32 b = 0;
    if (!ByteOffsetWithin(DwordOffset, _VekM141GetFifoSize(Handle), &b)) return 1;
    (void)VekWriteMacRegister32(Handle, kFifoControl, (b & kM141LineAddress) | kReadLine);
    if (!IsItFifoWrite) {
        (void)VekReadMacRegister32(Handle, kFifoData + (b & 0xC), Value);
    } else {
        (void)VekWriteMacRegister32(Handle, kFifoData + (b & 0xC), *Value);
        (void)VekWriteMacRegister32(Handle, kFifoControl, (b & kM141LineAddress) | kWriteLine);
    }
    return VEK_SUCCESS;
}

// Past the FIFO the access answers 1, as on the other members.
VEK_STATUS _VekM141ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value) {
    return _VekM141FifoAccess32(Handle, FALSE, DwordOffset, Value);
}
VEK_STATUS _VekM141WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data) {
    return _VekM141FifoAccess32(Handle, TRUE, DwordOffset, &Data);
}

VEK_STATUS _VekM141ReadSelectedFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, VEK_FIFO_TYPE Type,
                                      UINT32 *Value) {
    (void)Type;
    const UINT32 b = 4 * DwordOffset;
    (void)VekWriteMacRegister32(Handle, kFifoControl, (b & kM141LineAddress) | kReadLine);
    (void)VekReadMacRegister32(Handle, kFifoData + 4 * (DwordOffset & 3), Value);
    return VEK_SUCCESS;
}
