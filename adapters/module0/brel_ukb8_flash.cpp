// The chipset LAN's flash (VEK MAC types 50 to 57): the gigabit region of the platform flash reached through the
// chipset flash controller by the shared code's hardware-sequenced cycles. Byte indexes count from the region's
// start; each access identifies the flash first and stays inside the region.
#include "module0.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekos.h"
#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace {

// Reads, writes and erases of the flash go one of two ways. The hardware-sequenced functions pass
// through Reach, which checks handle, pointer and range, and then use the shared code's routines,
// split by whether the part takes dwords only. The software-sequenced functions all run through
// RunSingle, which readies the controller, sets address and control, starts the cycle and polls
// for its end. Those cycles pick their opcodes from a menu, so _VekUkbFlashControlInitSwSeq has to
// load it before they mean anything. _VekUkbDetectFlashComponents puts the software-sequenced
// functions into the adapter's slots when the descriptor is not valid.
template <typename T>
VEK_STATUS Reach(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width, const T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Only the reads can fail here: Write passes the address of its own parameter, which is not
    // null.
    if (Value == nullptr) return VEK_STATUS{1};
    // Identification comes before the range test, because the test uses the usable size kept in
    // FlashInfo.
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    // The sum is made in 64 bits so that an index near the top cannot wrap: 0xFFFFFFFE + 4 would
    // be 2 in 32 bits and pass. With a usable size of 0x1000, a 4-byte access at 0xFFC passes and
    // one at 0xFFD is refused.
    if (UINT64{ByteIndex} + Width > Handle->FlashInfo.UsableFlashSize) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    return VEK_SUCCESS;
}

// Chooses the dword path over the byte and word path, for reads in ReadBytes and for writes in
// Write.
bool Ytc(zuvo_hw *hw) { return hw->mac.type == zuvo_wdf_ytc; }

// wdf_ytc reads by dwords only: the dword that holds the byte index, cut to the bytes asked for.
s32 ReadBytes(zuvo_hw *hw, UINT32 ByteIndex, UINT32 Width, UINT32 *Value) {
    if (Ytc(hw)) {
        UINT32 low = 0, high = 0;
        // Bytes are numbered from the low end of the dword, so the shift brings the first byte
        // asked for down to bits 7:0. For index 0x103 and width 2 the dwords at 0x100 and 0x104
        // are read, and the shift is 24.
        const UINT32 shift = 8 * (ByteIndex & 3);
        s32 ret = zuvo_read_flash_data32_ukb8lan(hw, ByteIndex & ~3u, &low);
        // The next dword is read only when the bytes run into it. An aligned 4-byte read (0 + 4)
        // does not, so a read of the region's last dword never goes past the region.
        if (ret == ZUVO_STATUS_SUCCESS && (ByteIndex & 3) + Width > 4)
            ret = zuvo_read_flash_data32_ukb8lan(hw, (ByteIndex & ~3u) + 4, &high);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Both dwords are joined before the shift, so bytes from either side of the boundary end
        // up next to each other. Width 4 skips the mask because 1u << 32 is undefined; width 2
        // masks with 0xFFFF.
        const UINT64 both = (UINT64{high} << 32 | low) >> shift;
        *Value = static_cast<UINT32>(Width == 4 ? both : both & ((1u << (8 * Width)) - 1));
        return ZUVO_STATUS_SUCCESS;
    }
    // Four bytes are read as two words, the low word first, and joined only when both reads
    // succeeded.
    if (Width == 4) {
        u16 low = 0, high = 0;
        s32 ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex, 2, &low);
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex + 2, 2, &high);
        if (ret == ZUVO_STATUS_SUCCESS) *Value = UINT32{high} << 16 | low;
        return ret;
    }
    u16 data = 0;
    // Widths 1 and 2 go straight to the shared code, which takes the width in bytes. A failed read
    // leaves *Value alone.
    const s32 ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex, static_cast<u8>(Width), &data);
    if (ret == ZUVO_STATUS_SUCCESS) *Value = data;
    return ret;
}

// The type of Value sets the width, so the three public readers share this one body. Whatever
// error the shared code gives becomes VEK_FLASH_READ_FAILED.
template <typename T>
VEK_STATUS Read(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T *Value) {
    const VEK_STATUS reached = Reach(Handle, ByteIndex, sizeof(T), Value);
    if (reached != VEK_SUCCESS) return reached;
    // The bytes land in a local first, so the caller's value changes only on success.
    UINT32 data = 0;
    if (ReadBytes(_VekBrelHw(Handle), ByteIndex, sizeof(T), &data) != ZUVO_STATUS_SUCCESS) return VEK_FLASH_READ_FAILED;
    *Value = static_cast<T>(data);
    return VEK_SUCCESS;
}

// wdf_ytc writes by dwords only: each dword the bytes fall in is read, the bytes put in, and the dword written back
// whole (its other bytes with the values they hold, which a flash write leaves as they are).
s32 WriteDwords(zuvo_hw *hw, UINT32 ByteIndex, UINT32 Width, UINT32 Value) {
    // The first and last dword the bytes touch. Index 0x102 with width 4 gives 0x100 and 0x104; an
    // access inside one dword gives the same address twice and so a single pass.
    const UINT32 first = ByteIndex & ~3u, last = (ByteIndex + Width - 1) & ~3u;
    for (UINT32 at = first; at <= last; at += 4) {
        UINT32 dword = 0;
        s32 ret = zuvo_read_flash_data32_ukb8lan(hw, at, &dword);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Each pass takes only the bytes that belong to its dword. Writing 0xAABBCCDD at 0x102,
        // the pass at 0x100 puts DD in bits 23:16 and CC in bits 31:24, and the pass at 0x104 puts
        // BB in bits 7:0 and AA in bits 15:8.
        for (UINT32 i = 0; i < Width; ++i) {
            const UINT32 byte = ByteIndex + i;
            if ((byte & ~3u) != at) continue;
            const UINT32 shift = 8 * (byte & 3);
            dword = (dword & ~(0xFFu << shift)) | ((Value >> (8 * i)) & 0xFFu) << shift;
        }
        ret = zuvo_write_flash_data32_ukb8lan(hw, at, dword);
        // When the second dword fails, the first one has already been written and stays so.
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

// The public writers widen their value to 32 bits and give the width apart from it; the widths in
// use are 1, 2 and 4.
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width, UINT32 Value) {
    const VEK_STATUS reached = Reach(Handle, ByteIndex, Width, &Value);
    if (reached != VEK_SUCCESS) return reached;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // The dword-only part leaves here, so the byte and word routines below are not called for it.
    if (Ytc(hw)) return WriteDwords(hw, ByteIndex, Width, Value) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (Width == 1) ret = zuvo_write_flash_byte_ukb8lan(hw, ByteIndex, static_cast<u8>(Value));
    else if (Width == 2) ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex, 2, static_cast<u16>(Value));
    else {
        // Low word first, at the lower index. If it fails, the high word is not tried; if the high
        // word fails, the low one is already in the flash.
        ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex, 2, static_cast<u16>(Value));
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex + 2, 2, static_cast<u16>(Value >> 16));
    }
    return ret == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
}

// Both NVM banks; the first failed bank erase is reported.
VEK_STATUS EraseBanks(VEK_ADAPTER_HANDLE Handle) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    // A failure on bank 0 returns at once, so bank 1 is then not erased.
    for (u32 bank = 0; bank < 2; ++bank) {
        if (zuvo_erase_flash_bank_ukb8lan(hw, bank) != ZUVO_STATUS_SUCCESS) return VEK_FLASH_WRITE_FAILED;
    }
    return VEK_SUCCESS;
}

}  // namespace

// In these three readers the pointer type selects the instance of Read and with it the width of
// the access and of the range check.
VEK_STATUS _VekUkb8ReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) { return Read(Handle, ByteIndex, Value); }
VEK_STATUS _VekUkb8ReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) { return Read(Handle, ByteIndex, Value); }
VEK_STATUS _VekUkb8ReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) { return Read(Handle, ByteIndex, Value); }
// The width is passed as a number here, since Write takes every value as a UINT32 and could not
// tell it from the type.
VEK_STATUS _VekUkb8WriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) { return Write(Handle, ByteIndex, 1, Value); }
VEK_STATUS _VekUkb8WriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) { return Write(Handle, ByteIndex, 2, Value); }
VEK_STATUS _VekUkb8WriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) { return Write(Handle, ByteIndex, 4, Value); }

VEK_STATUS _VekUkb8EraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    return EraseBanks(Handle);
}

VEK_STATUS _VekUkb8EraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    // The start is rounded down to 4 KB: 0x1234 becomes 0x1000.
    const UINT64 start = RegionOffset & ~UINT32{0xFFF};
    // The size is rounded up to 4 KB, so 1 becomes 0x1000. Widening first keeps a size near 4 GB
    // from wrapping to a small one that would pass the check.
    const UINT64 size = (UINT64{RegionSize} + 0xFFF) & ~UINT64{0xFFF};
    if (Handle->FlashInfo.UsableFlashSize < start + size) return VEK_STATUS{1};
    // The region decides only whether the call goes on; the erase itself takes in both banks.
    return EraseBanks(Handle);
}

// ---- Software sequencing ------------------------------------------------------------------------------------
// Single serial-flash cycles run by the chipset flash controller from an opcode menu; used when the flash
// descriptor is not valid and the hardware-sequenced cycles are refused.

namespace {

// Offsets into the window that Window returns. The dword at kSwStatus holds the status flags in
// its low byte and the control value in the bytes above it.
constexpr UINT32 kSwStatus = 0x90, kSwPrefix = 0x94, kSwTypes = 0x96, kSwMenuLow = 0x98, kSwMenuHigh = 0x9C;
constexpr UINT32 kHwStatus = 0x04, kAddress = 0x08, kData = 0x10;
constexpr UINT8 kSwInProgress = 0x01, kSwDone = 0x04, kSwError = 0x08;
// Counted in the control value, which starts at bit 8 of the register, so this is bit 9 of the
// dword.
constexpr UINT32 kSwGo = 0x02;
constexpr UINT16 kOpcodeTypes = 0xFA6F;
// Poll counts, with a 1 microsecond delay before each poll: at least 5 ms for a short cycle and 15
// s for an erase before it is given up.
constexpr UINT32 kShortCycle = 5000, kEraseCycle = 15000000;
constexpr UINT32 kSector = 4096;
constexpr UINT8 kReadIdOpcodes[] = {0x90, 0xAB, 0x15, 0x9F};

u8 *Window(VEK_ADAPTER_HANDLE Handle) { return _VekBrelHw(Handle)->flash_address; }

// How a cycle edits the control value: the clear bits go off first, then the set bits go on. The
// third field is the poll limit.
struct SingleCycle {
    UINT32 clear, set, timeout;
};
// Bits 6:4 of each set value equal the position of its opcode in the menu that
// _VekUkbFlashControlInitSwSeq writes: 0x4250 gives 5, the read-id opcode, 0x64 gives 6, the small
// sector erase, and 0x74 gives 7, the large one. Reordering the menu means changing these values
// too.
constexpr SingleCycle kReadId{0x374, 0x4250, kShortCycle}, kReadByte{0x374, 0x4020, kShortCycle},
    kProgramByte{0x378, 0x4014, kShortCycle}, kWriteDisable{0x4370, 0x30, kShortCycle},
    kStatusWrite{0x370, 0x400C, kShortCycle}, kSectorErase{0x4078, 0x64, kEraseCycle},
    kBlockErase{0x4378, 0x74, kEraseCycle};

// One cycle: start, address, control with the cycle's bits, run. A cycle that programs, erases or writes the
// status register is refused on an adapter opened with the NVM read-only, and while an identification cycle runs.
VEK_STATUS RunSingle(VEK_ADAPTER_HANDLE Handle, UINT32 Address, const SingleCycle &cycle) {
    // Cycles are told apart by address, so callers must pass the constants themselves; a copy of
    // kProgramByte would not count as a change and would miss the refusal below.
    const bool changes = &cycle == &kProgramByte || &cycle == &kStatusWrite || &cycle == &kSectorErase ||
                         &cycle == &kBlockErase;
    if (changes && _VekFlashProgramRefused(Handle, "Software-sequenced flash cycle")) {
        return _VekFlashProgramRefusal(Handle);
    }
    // Waits for a running cycle and clears the old done and error flags. A done flag left from the
    // cycle before would end the poll of this one at once.
    VEK_STATUS status = _VekUkbFlashControlSSInitCycle(Handle);
    if (status != VEK_SUCCESS) return status;
    // The address register is given the low 24 bits only.
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kAddress, Address & 0xFFFFFF);
    // Read, edit, write back: a control of 0x4250 left by a read-id cycle becomes 0x4020 for a
    // byte read. The go bit is left to _VekUkbFlashControlSSCycle, so nothing starts before
    // address and control are both in place.
    UINT32 control = 0;
    (void)_VekUkbFlashControlSSReadCtrl(Handle, &control);
    (void)_VekUkbFlashControlSSWriteCtrl(Handle, (control & ~cycle.clear) | cycle.set);
    return _VekUkbFlashControlSSCycle(Handle, cycle.timeout);
}

// Tells whether there are flash registers to use at all. It reads the adapter structure only and
// touches no register.
bool Mapped(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    return type >= 50 && type <= 57 && Window(Handle) != nullptr;
}

}  // namespace

// A register dword of 0x00425004 gives a control value of 0x4250; the status byte 0x04 is shifted
// out.
VEK_STATUS _VekUkbFlashControlSSReadCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 *Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Control = _VekZUVOReadUkb8Reg(Handle, Window(Handle), kSwStatus) >> 8;
    return VEK_SUCCESS;
}

// The shift leaves zeros in the status byte. Its flags are cleared by writing ones, so a control
// write does not disturb them.
VEK_STATUS _VekUkbFlashControlSSWriteCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 Control) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kSwStatus, Control << 8);
    return VEK_SUCCESS;
}

// A byte access, so the value holds the flags without the control bits above them.
VEK_STATUS _VekUkbFlashControlSSReadStatus(VEK_ADAPTER_HANDLE Handle, UINT8 *Status) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *Status = _VekZUVOReadUkb8Reg8(Handle, Window(Handle), kSwStatus);
    return VEK_SUCCESS;
}

// A byte-wide write changes the status flags and leaves the control bytes next to them as they
// are.
VEK_STATUS _VekUkbFlashControlSSWriteStatus(VEK_ADAPTER_HANDLE Handle, UINT8 Status) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekZUVOWriteUkb8Reg8(Handle, Window(Handle), kSwStatus, Status);
    return VEK_SUCCESS;
}

// The eight opcodes fill two registers, one dword for each half. Menu must not be null.
VEK_STATUS _VekUkbFlashControlSSWriteOpcodeMenu(VEK_ADAPTER_HANDLE Handle, const SW_SEQ_OPCODE_MENU *Menu) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kSwMenuLow, Menu->OpcodeMenuLow32());
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kSwMenuHigh, Menu->OpcodeMenuHigh32());
    return VEK_SUCCESS;
}

// Written as 16 bits because the prefix opcodes at 0x94 share the same dword and must keep their
// value.
VEK_STATUS _VekUkbFlashControlSSWriteOpcodeTypes(VEK_ADAPTER_HANDLE Handle, UINT16 OpcodeTypes) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekZUVOWriteUkb8Reg16(Handle, Window(Handle), kSwTypes, OpcodeTypes);
    return VEK_SUCCESS;
}

VEK_STATUS _VekUkbFlashControlSSInitCycle(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT8 status = 0;
    (void)_VekUkbFlashControlSSReadStatus(Handle, &status);
    // A status with the error flag up skips the wait and goes straight to the clearing write.
    if (!(status & kSwError)) {
        UINT32 poll = 0;
        // Up to 5000 polls, about 5 ms. The loop ends early when the in-progress flag drops, and
        // the last status read decides whether it timed out.
        for (; poll < 5000 && (status & kSwInProgress); ++poll) {
            VekDelayMicroseconds(1);
            (void)_VekUkbFlashControlSSReadStatus(Handle, &status);
        }
        if (status & kSwInProgress) return VEK_TIMEOUT_ERROR;
    }
    // Done and error are cleared by writing ones to them: a status of 0x04 is written back as
    // 0x0C.
    return _VekUkbFlashControlSSWriteStatus(Handle, static_cast<UINT8>(status | kSwDone | kSwError));
}

// Only starts and watches the cycle; address, data and control must be set beforehand, as
// RunSingle does.
VEK_STATUS _VekUkbFlashControlSSCycle(VEK_ADAPTER_HANDLE Handle, UINT32 TimeOut) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 control = 0;
    (void)_VekUkbFlashControlSSReadCtrl(Handle, &control);
    (void)_VekUkbFlashControlSSWriteCtrl(Handle, control | kSwGo);
    // The go bit is already set at this point, so a zero limit starts the cycle and reports a
    // time-out without looking at the result.
    if (TimeOut == 0) return VEK_TIMEOUT_ERROR;
    for (UINT32 poll = 0; poll < TimeOut; ++poll) {
        VekDelayMicroseconds(1);
        UINT8 status = 0;
        (void)_VekUkbFlashControlSSReadStatus(Handle, &status);
        // Error is tested before done, so a cycle that raises both counts as failed.
        if (status & kSwError) return VEK_HARDWARE_FAILURE;
        if (status & kSwDone) return VEK_SUCCESS;
    }
    return VEK_TIMEOUT_ERROR;
}

// The part's id by the menu's read-id entry. Only a cycle that completed sets the id.
VEK_STATUS _VekUkbFlashControlGetFlashId(VEK_ADAPTER_HANDLE Handle, UINT16 *FlashId) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (FlashId == nullptr) return VEK_STATUS{1};
    const VEK_STATUS status = RunSingle(Handle, 0, kReadId);
    if (status != VEK_SUCCESS) return status;
    const UINT32 data = _VekZUVOReadUkb8Reg(Handle, Window(Handle), kData);
    // The first byte received is the low one and becomes the high half of the id: data 0x25BF
    // gives 0xBF25. An answer that repeats one byte is rebuilt with 0xEF on top, so 0x1313 becomes
    // 0xEF13; 0 and 0xFFFF are kept.
    UINT16 id = static_cast<UINT16>((data & 0xFF) << 8 | ((data >> 8) & 0xFF));
    // A part that did not answer (all ones) is left as it is, so that the next read-id opcode is tried.
    if (id != 0 && id != 0xFFFF && (id >> 8) == (id & 0xFF)) id = static_cast<UINT16>(0xEF00 | (id >> 8));
    *FlashId = id;
    return VEK_SUCCESS;
}

// One byte for each cycle, taken from the data register once the cycle is done. *Data is not
// touched on failure.
VEK_STATUS _VekUkbFlashControlSSReadData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr) return VEK_STATUS{1};
    const VEK_STATUS status = RunSingle(Handle, Offset, kReadByte);
    if (status == VEK_SUCCESS) *Data = _VekZUVOReadUkb8Reg8(Handle, Window(Handle), kData);
    return status;
}

VEK_STATUS _VekUkbFlashControlSSWriteData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The data register is loaded next, so any running cycle has to be over first; RunSingle's own
    // wait would come too late for that.
    VEK_STATUS status = _VekUkbFlashControlSSInitCycle(Handle);
    if (status != VEK_SUCCESS) return status;
    // Loaded before RunSingle, because the cycle takes the byte from here as soon as it starts.
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kData, Data);
    return RunSingle(Handle, Offset, kProgramByte);
}

// RunSingle does not count this cycle as a change, so it also runs on an adapter opened with the
// NVM read-only.
VEK_STATUS VekUkbFlashControlWriteDisable(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return RunSingle(Handle, 0, kWriteDisable);
}

VEK_STATUS _VekUkbFlashSSTWriteEnable(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT8 status = 0;
    (void)_VekUkbFlashControlSSReadStatus(Handle, &status);
    if (!(status & (kSwDone | kSwError))) return VEK_SUCCESS;
    VekDelayMilliseconds(1);
    const UINT8 kept = status & 0x32;
    (void)_VekUkbFlashControlSSInitCycle(Handle);
    _VekZUVOWriteUkb8Reg(Handle, Window(Handle), kData, kept);
    return RunSingle(Handle, 0, kStatusWrite);
}

VEK_STATUS _VekUkbFlashControlWriteEnable(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Only a part whose id has 0xBF in its high byte, such as 0xBF25, needs the status write; for
    // the others this succeeds without a cycle.
    if ((Handle->FlashInfo.FlashChipInfo.FlashId >> 8) != 0xBF) return VEK_SUCCESS;
    return _VekUkbFlashSSTWriteEnable(Handle);
}

// Every 4 KB sector the region touches, from its rounded-down start to its rounded-up end.
VEK_STATUS VekUkbFlashControlSSEraseRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    (void)_VekUkbFlashSSTWriteEnable(Handle);
    // In 64 bits, so offset plus size cannot wrap; a region that ends exactly at 4 GB is still
    // accepted.
    const UINT64 end = UINT64{RegionOffset} + RegionSize;
    if (RegionSize == 0 || end > 0x100000000ull) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_STATUS status = VEK_SUCCESS;
    // Offset 0x1800 with size 0x1000 ends at 0x2800, so the sectors at 0x1000 and 0x2000 are
    // erased, including the bytes in them outside the region. The first failure ends the loop, and
    // sectors already erased stay erased.
    for (UINT64 at = RegionOffset & ~UINT64{kSector - 1}; at < end && status == VEK_SUCCESS; at += kSector)
        status = RunSingle(Handle, static_cast<UINT32>(at), kSectorErase);
    return status;
}

VEK_STATUS VekUkbFlashControlSSEraseFlash(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_FLASH_CHIP_INFORMATION &chip = Handle->FlashInfo.FlashChipInfo;
    // Guards the division below when no part has been identified or the table gave no large sector
    // size.
    if (chip.LargeSectorSize == 0) return VEK_FLASH_COULD_NOT_BE_ERASED;
    // A 0x100000-byte part with 0x10000-byte blocks gives 16 erases.
    const UINT32 blocks = chip.FlashSize / chip.LargeSectorSize;
    VEK_STATUS status = _VekUkbFlashControlSSInitCycle(Handle);
    for (UINT32 block = 0; block < blocks && status == VEK_SUCCESS; ++block) {
        status = RunSingle(Handle, block * chip.LargeSectorSize, kBlockErase);
        if (status != VEK_SUCCESS) return status;
        // Waits for the controller and clears the flags after each block; a failure here ends the
        // loop through its condition and is returned.
        status = _VekUkbFlashControlSSInitCycle(Handle);
    }
    return status;
}

// Swaps six slots and touches no register. The menu these functions depend on is loaded by
// _VekUkbFlashControlInitSwSeq.
VEK_STATUS _VekUkbSetSoftwareSequencing(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_NDI_FUNCTION_TABLE &slots = Handle->NdiFunctions;
    slots.VekFuncWriteFlash8 = _VekUkbFlashControlSSWriteData;
    slots.VekFuncReadFlash8 = _VekUkbFlashControlSSReadData;
    slots.VekFuncEraseFlashImage = VekUkbFlashControlSSEraseFlash;
    slots.VekFuncEraseFlashRegion = VekUkbFlashControlSSEraseRegion;
    slots.VekFuncFlashWriteEnable = _VekUkbFlashControlWriteEnable;
    slots.VekFuncFlashWriteDisable = VekUkbFlashControlWriteDisable;
    return VEK_SUCCESS;
}

// Tries the read-id opcodes in turn; the first id the flash table accepts identifies the part and loads its
// erase opcodes and prefix opcodes.
VEK_STATUS _VekUkbFlashControlInitSwSeq(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!Mapped(Handle)) return VEK_FLASH_IMAGE_IS_BAD;
    for (UINT8 opcode : kReadIdOpcodes) {
        // Position 5 is the one that changes from try to try. Positions 6 and 7 stay zero until
        // the part is known, because its erase opcodes come from the flash table.
        SW_SEQ_OPCODE_MENU menu{{0x01, 0x02, 0x03, 0x04, 0x05, opcode, 0, 0}};
        (void)_VekUkbFlashControlSSWriteOpcodeMenu(Handle, &menu);
        (void)_VekUkbFlashControlSSWriteOpcodeTypes(Handle, kOpcodeTypes);
        UINT16 id = 0;
        // A failed cycle is not fatal; it only means the next opcode is tried.
        if (_VekUkbFlashControlGetFlashId(Handle, &id) != VEK_SUCCESS) continue;
        if (_VekLookupFlashChipIdAndStatus(id, nullptr) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x10200, "FlashId 0x%04x is not recognized, trying another method to ID\n", id);
            continue;
        }
        // Reached only with an id the table lookup accepted, as the entry is dereferenced on the
        // next lines.
        const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
        (void)_VekGetFlashChipInformationById(&id, &chip);
        (void)_VekSerialPopulateFlashInformation(Handle, chip, chip->FlashSize);
        // Positions 6 and 7 are what kSectorErase and kBlockErase select, so the menu is written
        // again before any erase can run.
        menu.Opcodes[6] = chip->SmallSectorErase;
        menu.Opcodes[7] = chip->LargeSectorErase;
        (void)_VekUkbFlashControlSSWriteOpcodeMenu(Handle, &menu);
        _VekZUVOWriteUkb8Reg16(Handle, Window(Handle), kSwPrefix, chip->PreOpMenu);
        // A size of zero would leave VekUkbFlashControlSSEraseFlash with no blocks to erase.
        if (Handle->FlashInfo.FlashChipInfo.FlashSize == 0) {
            VekMaskedDebugPrint(0x10200, "Flash 0x%04x not in table, setting size to 64k default\n", id);
            Handle->FlashInfo.FlashChipInfo.FlashSize = 0x10000;
        }
        return VEK_SUCCESS;
    }
    return VEK_FLASH_IMAGE_IS_BAD;
}

// With the descriptor not valid the flash slots switch to software sequencing; the first component's size
// comes from the descriptor. A failed read leaves FlashInfo as it was.
VEK_STATUS _VekUkbDetectFlashComponents(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The switch comes before the reads below, so that they already go through the slots it sets.
    if (!(_VekZUVOReadUkb8Reg16(Handle, Window(Handle), kHwStatus) & 0x4000)) (void)_VekUkbSetSoftwareSequencing(Handle);
    UINT8 bytes[6] = {};
    for (UINT32 i = 0; i < 6; ++i) {
        const VEK_STATUS status = VekReadFlash8(Handle, i, &bytes[i]);
        if (status != VEK_SUCCESS) return status;
    }
    // Low byte first: the bytes 5A A5 F0 0F make 0x0FF0A55A. The cast on the top byte keeps a
    // value of 0x80 or more from being shifted into the sign of an int.
    const UINT32 signature = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<UINT32>(bytes[3]) << 24;
    if (signature != 0x0FF0A55A) return VEK_FLASH_IMAGE_IS_BAD;
    UINT8 component = 0;
    // The fifth byte counts in units of 16 bytes: 0x03 points at offset 0x30.
    const VEK_STATUS status = VekReadFlash8(Handle, static_cast<UINT32>(bytes[4]) << 4, &component);
    if (status != VEK_SUCCESS) return status;
    // The low three bits are a power of two over 512 KB: 0 gives 512 KB, 4 gives 8 MB and 7 gives
    // 64 MB.
    const UINT32 size = 0x80000u << (component & 7);
    // Stored only after every read has succeeded. UsableFlashSize is the limit that Reach tests
    // later accesses against.
    Handle->FlashInfo.FlashChipInfo.FlashSize = size;
    Handle->FlashInfo.ActualFlashSize = size;
    Handle->FlashInfo.UsableFlashSize = size;
    return VEK_SUCCESS;
}
