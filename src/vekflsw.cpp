// Flash through the FLSW registers.
#include "vekflsw.h"

#include <algorithm>
#include <vector>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// This is the budget of one wait, not of a transfer: the burst loops wait after each word, and
// each of those waits starts counting afresh.
constexpr UINT32 kDonePolls = 10000000;
// 64 words are 256 bytes. _VekFlswWriteFlashData takes write ownership once per burst, so this
// also sets how much is written under one such scope. Its progress formula carries the same number
// as 6400 (64 * 100), and both must change together.
constexpr UINT32 kWriteBurstWords = 64;
// The largest whole number of words the count register check allows: 1023 * 4 = 4092 bytes, while
// 1024 words would be 4096 and exceed VEK_FLSW_MAX_BURST. The 102300 in the read progress formula
// is this value times 100.
constexpr UINT32 kReadBurstWords = 1023;
// Four sectors. It must stay a multiple of VEK_FLSW_SECTOR, because the erase loop steps through a
// window sector by sector and starts the next window exactly this far on.
constexpr UINT32 kEraseWindow = 0x4000;
constexpr UINT32 kErasePauseMilliseconds = 10;

VEK_REGISTER Ctl(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.FlswFlashOffsets.FlashFlswCtlRegister.RegisterOffset; }
VEK_REGISTER DataReg(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.FlswFlashOffsets.FlashFlswDataRegister.RegisterOffset; }
VEK_REGISTER Cnt(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.FlswFlashOffsets.FlashFlswCntRegister.RegisterOffset; }

// Whether the adapter names a flash sequencer: without one its registers would be offset 0, the device control
// register, which a command or a burst count must never reach (and a wait for done would poll it for ten seconds).
bool NoSequencer(VEK_ADAPTER_HANDLE Handle) {
    // Only the control offset is tested; the data and count offsets are taken to be filled in
    // together with it.
    if (Ctl(Handle) != 0) return false;
    VekMaskedDebugPrint(0x880000, "The adapter has no flash sequencer\n");
    return true;
}

// Works in 64 bits so that a value near 4 GB does not wrap. With a unit of 0x1000, 0x1234 becomes
// 0x2000, and 0x2000 stays as it is.
UINT64 RoundUp(UINT64 Value, UINT32 Unit) { return (Value + Unit - 1) / Unit * Unit; }

// Write ownership for one transfer, inside the caller's: write ownership the caller holds is used and kept, and
// read ownership the caller holds is taken again afterwards.
class WriteOwnership : public VekFlashOwnershipScope {
  public:
    explicit WriteOwnership(VEK_ADAPTER_HANDLE Handle) : VekFlashOwnershipScope(Handle, TRUE) {}
};

// The flash size the range checks use, and whether the range [Offset, Offset + Length) lies inside it.
VEK_STATUS RangeInside(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT64 Length, bool *Inside, UINT32 *Size = nullptr) {
    // Starts at 0, so if the size query stores nothing, a range of nonzero length counts as
    // outside the flash.
    UINT32 size = 0;
    const VEK_STATUS status = VekGetFlashSize(Handle, &size);
    *Inside = static_cast<UINT64>(Offset) + Length <= size;
    if (Size != nullptr) *Size = size;
    return status;
}

}  // namespace

// Nothing has to be switched on or off around a write: the write and erase commands go to the
// control register with no enable step, so both functions succeed without touching the adapter.
VEK_STATUS _VekFlswFlashWriteEnable(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }
VEK_STATUS _VekFlswFlashWriteDisable(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// The transfers here set the count before they issue the command it applies to. An erase command
// needs no count.
VEK_STATUS _VekSetFlswFlashBurstCounter(VEK_ADAPTER_HANDLE Handle, UINT32 Count) {
    if (Count > VEK_FLSW_MAX_BURST) return VEK_INVALID_PARAMETER;
    if (NoSequencer(Handle)) return VEK_FLASH_DOES_NOT_EXIST;
    return VekWriteMacRegister32(Handle, Cnt(Handle), Count);
}

VEK_STATUS _VekWriteFlswFlashCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Opcode, UINT32 Address) {
    // The two fields are ORed into one word, so neither may spill into the other. A read (opcode
    // 0) at address 0x1000000 would otherwise turn into a write command at address 0. This also
    // limits the reachable flash to the first 16 MB.
    if ((Opcode & ~0x0F000000u) != 0 || (Address & ~0x00FFFFFFu) != 0) return VEK_INVALID_PARAMETER;
    if (NoSequencer(Handle)) return VEK_FLASH_DOES_NOT_EXIST;
    // Every command but a read changes the part.
    if (Opcode != VEK_FLSW_OPCODE_READ && _VekFlashProgramRefused(Handle, "Flash sequencer write or erase")) {
        return _VekFlashProgramRefusal(Handle);
    }
    VekWriteMacRegister32(Handle, Ctl(Handle), Address | Opcode);
    // The register is read back once for the accepted bit. Acceptance is not completion, which
    // callers wait for with _VekGetFlswFlashOperationDone. Starting from 0 means that a register
    // read that stores nothing counts as a rejection.
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Ctl(Handle), &value);
    if ((value & VEK_FLSW_ACCEPTED) != 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x80000, "Hardware rejected opcode=%x, addr=%x\n", Opcode, Address);
    return VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekGetFlswFlashOperationDone(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Ready) {
    if (NoSequencer(Handle)) return VEK_FLASH_DOES_NOT_EXIST;
    for (UINT32 i = 0; i < kDonePolls; ++i) {
        // Cleared in each round, so a register read that stores nothing shows no done bit and the
        // polling goes on instead of ending on an old value.
        UINT32 value = 0;
        VekReadMacRegister32(Handle, Ctl(Handle), &value);
        const bool idle = (value & VEK_FLSW_BUSY) == 0;
        if (Ready != nullptr) *Ready = idle && (value & VEK_FLSW_READY) != 0;
        // Busy being clear is not enough; the done bit must be set in the same read. *Ready does
        // not decide the result, and after a timeout it holds the state of the last poll.
        if (idle && (value & VEK_FLSW_DONE) != 0) return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    return VEK_TIMEOUT_ERROR;
}

// Reads up to four bytes as one burst: wait for idle, set the count, issue the command, wait
// again, fetch the data register. The whole 32-bit register is handed back, and the 8-bit and
// 16-bit readers cut it down to their width.
VEK_STATUS _VekFlswReadData(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Width, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr || Width > 4) return VEK_INVALID_PARAMETER;
    bool inside = false;
    VEK_STATUS status = RangeInside(Handle, ByteIndex, Width, &inside);
    if (!inside) {
        VekMaskedDebugPrint(0x80000, "Error: Trying to read beyond Flash Size\n");
        return VEK_INVALID_PARAMETER;
    }
    // An earlier operation may still be running, so the sequencer must be done before its count
    // and control registers are written.
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) return status;
    if ((status = _VekSetFlswFlashBurstCounter(Handle, Width)) != VEK_SUCCESS) return status;
    if ((status = _VekWriteFlswFlashCommand(Handle, VEK_FLSW_OPCODE_READ, ByteIndex)) != VEK_SUCCESS) return status;
    // The data register holds the word only once the sequencer is done: a failed wait is the read's failure.
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) return status;
    return VekReadMacRegister32(Handle, DataReg(Handle), Value);
}

VEK_STATUS _VekFlswWriteData(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Width, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Width > 4) return VEK_INVALID_PARAMETER;
    bool inside = false;
    VEK_STATUS status = RangeInside(Handle, ByteIndex, Width, &inside);
    if (!inside) {
        VekMaskedDebugPrint(0x80000, "Error: Trying to write beyond Flash Size");
        return VEK_INVALID_PARAMETER;
    }
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) return status;
    // Held until the function returns, so it covers the count, the command, the data word and the
    // final wait. It is requested only after the range check and the idle wait have passed.
    WriteOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    if ((status = _VekSetFlswFlashBurstCounter(Handle, Width)) != VEK_SUCCESS) return status;
    if ((status = _VekWriteFlswFlashCommand(Handle, VEK_FLSW_OPCODE_WRITE, ByteIndex)) != VEK_SUCCESS) return status;
    _VekGetFlswFlashOperationDone(Handle, nullptr);
    VekWriteMacRegister32(Handle, DataReg(Handle), Value);
    // The part is still busy with the word at this point, so the outcome of this last wait is the
    // outcome of the write.
    return _VekGetFlswFlashOperationDone(Handle, nullptr);
}

// *Value is stored on failure too: word starts at 0, so a read that fails before the data register
// is reached gives 0. Callers must look at the status to tell that from a real 0 byte.
VEK_STATUS VekFlswReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 word = 0;
    const VEK_STATUS status = _VekFlswReadData(Handle, ByteIndex, 1, &word);
    *Value = static_cast<UINT8>(word);
    return status;
}

VEK_STATUS VekFlswReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 word = 0;
    const VEK_STATUS status = _VekFlswReadData(Handle, ByteIndex, 2, &word);
    *Value = static_cast<UINT16>(word);
    return status;
}

// Passes the caller's pointer straight through, so unlike the narrower readers it leaves *Value
// alone when the read fails before the data register. The null check happens in _VekFlswReadData.
VEK_STATUS VekFlswReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    return _VekFlswReadData(Handle, ByteIndex, 4, Value);
}

VEK_STATUS VekFlswWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    // This check sits in the public entry points only. _VekFlswWriteData checks the handle, width
    // and range, and _VekWriteFlswFlashCommand adds the programming refusal.
    if (_VekCoreCallRefused(VEK_CALL_VekFlswWriteFlash8, Handle, &refused)) return refused;
    return _VekFlswWriteData(Handle, ByteIndex, 1, Value);
}
VEK_STATUS VekFlswWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekFlswWriteFlash16, Handle, &refused)) return refused;
    return _VekFlswWriteData(Handle, ByteIndex, 2, Value);
}
VEK_STATUS VekFlswWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekFlswWriteFlash32, Handle, &refused)) return refused;
    return _VekFlswWriteData(Handle, ByteIndex, 4, Value);
}

// Programs without erasing, so the caller must have erased the range first. Whole words go out in
// bursts and the last one to three bytes as single byte writes: a Length of 518 gives 129 words in
// bursts of 64, 64 and 1, then 2 bytes.
VEK_STATUS _VekFlswWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Data,
                                  VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekFlswWriteFlashData\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    bool inside = false;
    VEK_STATUS status = RangeInside(Handle, Offset, Length, &inside);
    if (status != VEK_SUCCESS) return status;
    if (!inside) return VEK_INVALID_PARAMETER;
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Flash not ready!\n");
        return status;
    }
    // For a Length below 4 this is 0; the burst loop is then skipped, and the division by words in
    // the progress formula is never reached.
    const UINT32 words = Length / 4;
    UINT32 fullBursts = 0;
    for (UINT32 done = 0; done < words;) {
        const UINT32 burst = words - done < kWriteBurstWords ? words - done : kWriteBurstWords;
        const UINT32 address = Offset + done * 4;
        if ((status = _VekSetFlswFlashBurstCounter(Handle, burst * 4)) != VEK_SUCCESS) return status;
        if ((status = _VekWriteFlswFlashCommand(Handle, VEK_FLSW_OPCODE_WRITE, address)) != VEK_SUCCESS) return status;
        _VekGetFlswFlashOperationDone(Handle, nullptr);
        {
            // The inner block ends this scope before Progress runs, so the callback is not called
            // under ownership taken here.
            WriteOwnership ownership(Handle);
            if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
            for (UINT32 i = 0; i < burst && status == VEK_SUCCESS; ++i) {
                const UINT8 *bytes = Data + (done + i) * 4;
                // Builds the word with the first byte lowest, whatever the host byte order or the
                // alignment of Data: bytes 11 22 33 44 become 0x44332211. _VekFlswReadFlashData
                // unpacks in the same order.
                const UINT32 word = static_cast<UINT32>(bytes[0]) | static_cast<UINT32>(bytes[1]) << 8 |
                                    static_cast<UINT32>(bytes[2]) << 16 | static_cast<UINT32>(bytes[3]) << 24;
                VekWriteMacRegister32(Handle, DataReg(Handle), word);
                status = _VekGetFlswFlashOperationDone(Handle, nullptr);
            }
        }
        if (burst == kWriteBurstWords) ++fullBursts;
        done += burst;
        // Only full bursts count. With 130 words the reports are 49, 98 and again 98, since the
        // short last burst adds nothing.
        if (Progress != nullptr) Progress(static_cast<UINT32>(6400ull * fullBursts / words));
        if (status != VEK_SUCCESS) return status;
    }
    if (Length % 4 == 0) return VEK_SUCCESS;
    // words * 4 is the first byte the bursts did not cover, 516 for a Length of 518.
    for (UINT32 i = words * 4; i < Length; ++i) {
        status = VekWriteFlash8(Handle, Offset + i, Data[i]);
        if (status != VEK_SUCCESS) break;
    }
    if (Progress != nullptr) Progress(100);
    return status;
}

// Reads whole words only: Length must be a multiple of 4, unlike in the writer, so
// _VekFlswWriteFlashRegion rounds its span down before calling. One command starts a burst of up
// to 1023 words, and the data register then delivers them one after another.
VEK_STATUS _VekFlswReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Data,
                                 VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekFlswReadFlashData\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    bool inside = false;
    VEK_STATUS status = RangeInside(Handle, Offset, Length, &inside);
    if (status != VEK_SUCCESS) return status;
    if (Length % 4 != 0 || !inside) return VEK_INVALID_PARAMETER;
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Flash not ready!\n");
        return status;
    }
    const UINT32 words = Length / 4;
    UINT32 fullBursts = 0;
    for (UINT32 done = 0; done < words;) {
        const UINT32 burst = words - done < kReadBurstWords ? words - done : kReadBurstWords;
        if ((status = _VekSetFlswFlashBurstCounter(Handle, burst * 4)) != VEK_SUCCESS) return status;
        if ((status = _VekWriteFlswFlashCommand(Handle, VEK_FLSW_OPCODE_READ, Offset + done * 4)) != VEK_SUCCESS) {
            return status;
        }
        if (burst == kReadBurstWords) ++fullBursts;
        for (UINT32 i = 0; i < burst && status == VEK_SUCCESS; ++i) {
            // The register holds one word at a time, so each word needs its own wait before it is
            // fetched. On failure, the words already stored in Data stay there.
            status = _VekGetFlswFlashOperationDone(Handle, nullptr);
            UINT32 word = 0;
            // A word that could not be read is no data: its failure ends the read.
            if (status == VEK_SUCCESS) status = VekReadMacRegister32(Handle, DataReg(Handle), &word);
            if (status != VEK_SUCCESS) break;
            UINT8 *bytes = Data + (done + i) * 4;
            for (int b = 0; b < 4; ++b) bytes[b] = static_cast<UINT8>(word >> (8 * b));
        }
        done += burst;
        // Counts full bursts only, in 64 bits. For 2048 words the reports are 49, 99 and 99, the
        // last for the two words left over.
        if (Progress != nullptr) Progress(static_cast<UINT32>(102300ull * fullBursts / words));
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// A call with a null Buffer, or one too small, stores the flash size in *DataSize and answers
// VEK_NOT_ENOUGH_SPACE. Calling again with that size and a buffer reads the whole flash.
VEK_STATUS _VekFlswReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x80000, "Entering _VekFlswReadFlashImage\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (DataSize == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 size = 0;
    VekGetFlashSize(Handle, &size);
    if (Buffer != nullptr && *DataSize >= size) return _VekFlswReadFlashData(Handle, 0, *DataSize, Buffer, Progress);
    *DataSize = size;
    return VEK_NOT_ENOUGH_SPACE;
}

VEK_STATUS VekFlswEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    VekMaskedDebugPrint(0x10000, "Entering VekFlswEraseFlashRegion\n");
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekFlswEraseFlashRegion, Handle, &refused)) return refused;
    // Every sector that holds a byte of the region: from the start rounded down to the end rounded up.
    const UINT64 start = RegionOffset / VEK_FLSW_SECTOR * VEK_FLSW_SECTOR;
    // A region at 0x1F00 of 0x200 bytes ends at 0x2100, so start is 0x1000 and end 0x3000: two
    // sectors go, including bytes outside the region. A caller that needs those bytes must save
    // them first, as _VekFlswWriteFlashRegion does.
    const UINT64 end = RoundUp(static_cast<UINT64>(RegionOffset) + RegionSize, VEK_FLSW_SECTOR);
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    // Tested on the rounded end and before the first command, so a region that does not fit erases
    // nothing.
    if (end > size) {
        VekMaskedDebugPrint(0x80000, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n", RegionOffset,
                            RegionSize, size);
        return VEK_INVALID_PARAMETER;
    }
    if ((status = _VekGetFlswFlashOperationDone(Handle, nullptr)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Flash not ready!\n");
        return status;
    }
    // Windows count from start, not from multiples of 16 KB: sectors 0x1000 to 0x7000 give one
    // window of four sectors at 0x1000 and one of two at 0x5000.
    for (UINT64 window = start; window < end && status == VEK_SUCCESS; window += kEraseWindow) {
        {
            WriteOwnership ownership(Handle);
            if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
            for (UINT64 sector = window; sector < window + kEraseWindow && sector < end; sector += VEK_FLSW_SECTOR) {
                const UINT32 address = static_cast<UINT32>(sector);
                status = _VekWriteFlswFlashCommand(Handle, VEK_FLSW_OPCODE_ERASE, address);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(0x80000, "Cannot erase sector %08x\n", address);
                    break;
                }
                // The next sector's command may go out only when this erase is done. The break
                // leaves just the inner loop; the status then stops the outer one, and sectors
                // erased before the failure stay erased.
                status = _VekGetFlswFlashOperationDone(Handle, nullptr);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(0x80000, "Sector erase timed out for sector %08x\n", address);
                    break;
                }
            }
        }
        // The pause comes after the ownership scope has closed, which leaves other users of the
        // flash a gap between windows. The last window needs none.
        if (status == VEK_SUCCESS && window + kEraseWindow < end) VekDelayMilliseconds(kErasePauseMilliseconds);
    }
    return status;
}

// Rewrites whole sectors through a memory copy: read what must be kept, lay the image over it,
// erase, write, read back, compare. The reading has to come before the erase, so a failed read
// leaves the flash unchanged.
VEK_STATUS _VekFlswWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                    VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekFlswWriteFlashRegion\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    bool inside = false;
    UINT32 size = 0;
    VEK_STATUS status = RangeInside(Handle, RegionOffset, ImageSize, &inside, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash size cannot be defined\n");
        return status;
    }
    if (Image == nullptr || ImageSize == 0 || !inside) {
        VekMaskedDebugPrint(0x880000, "Flash image doesn't fit flash device\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // The erase takes whole sectors: what the region does not cover of its first and last sector is read
    // first and written back with it.
    const UINT32 first = RegionOffset / VEK_FLSW_SECTOR * VEK_FLSW_SECTOR;
    // For an image of 0x1000 bytes at 0x1800, first is 0x1000 and last 0x3000. The span is 0x2000,
    // the image lands at index 0x800, and the bytes at 0x1000-0x17FF and 0x2800-0x2FFF are put
    // back from the copy.
    UINT64 last = RoundUp(static_cast<UINT64>(RegionOffset) + ImageSize, VEK_FLSW_SECTOR);
    // Takes effect only when the flash size is not a whole number of sectors, since the range
    // itself was found to fit.
    if (last > size) last = size;
    const UINT32 span = static_cast<UINT32>(last - first);
    std::vector<UINT8> sectors(span, 0xFF);
    // An image that starts and ends on sector borders replaces everything that is erased, so the
    // first read is skipped.
    const bool partial = first != RegionOffset || last != static_cast<UINT64>(RegionOffset) + ImageSize;
    if (partial && (status = _VekFlswReadFlashData(Handle, first, span & ~3u, sectors.data(), nullptr)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash region cannot be read\n");
        return status;
    }
    std::copy(Image, Image + ImageSize, sectors.begin() + (RegionOffset - first));
    // Takes the region itself, because VekFlswEraseFlashRegion does its own rounding to the same
    // sectors. From here until the write succeeds, the kept neighbouring bytes exist only in the
    // sectors buffer.
    if ((status = VekEraseFlashRegion(Handle, RegionOffset, ImageSize)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash region cannot be erased\n");
        return status;
    }
    // Writes the whole span, not just the image, to restore the neighbours. Progress follows this
    // step alone; the reads before and after it report nothing.
    if ((status = _VekFlswWriteFlashData(Handle, first, span, sectors.data(), Progress)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash region cannot be written\n");
        return status;
    }
    std::vector<UINT8> back(span, 0);
    if ((status = _VekFlswReadFlashData(Handle, first, span & ~3u, back.data(), nullptr)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash region cannot be read back\n");
        return status;
    }
    // Compares exactly the words that were read back, kept neighbours included, and stops at the
    // first difference, which is logged as a flash address.
    for (UINT32 i = 0; i < (span & ~3u); ++i) {
        if (back[i] != sectors[i]) {
            VekMaskedDebugPrint(0x880000, "Flash region differs at offset %08x\n", first + i);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}
