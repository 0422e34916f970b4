// Parallel flash: the parts as data, identification, the two erases and the three image programmers.
#include "vekparallelflash.h"

#include <array>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// Each row of the .def file expands to one initializer here, so a new part is added there and the
// row count asserted below changes with it.
constexpr VEK_PARALLEL_FLASH_PART kParts[] = {
#define VEK_PARALLEL_FLASH(id, family, page, size) {id, family, page, size},
#include "vekparallelflash.def"
};

// Runs at compile time and guards what the lookups rely on: a size of 0 is the answer for an
// unknown id, and a second row with the same id would never be reached because the search stops at
// the first match.
constexpr bool PartsAreSound() {
    for (size_t i = 0; i < std::size(kParts); ++i) {
        const VEK_PARALLEL_FLASH_PART &part = kParts[i];
        if (part.Size == 0) return false;
        // Both sides must agree: a page part with page size 0 fails, and so does a part of another
        // family with page size 128.
        if ((part.Family == VEK_PARALLEL_PAGE) != (part.PageSize != 0)) return false;
        for (size_t j = i + 1; j < std::size(kParts); ++j) {
            if (kParts[j].FlashId == part.FlashId) return false;
        }
    }
    return true;
}
static_assert(std::size(kParts) == 25, "every parallel part has its row");
static_assert(PartsAreSound(), "a parallel part is listed twice, or a page size does not fit its family");

// The meaning of a command byte depends on the family: 0xA0 programs a part that takes the
// prefixed commands, but verifies an erase on a two-command part.
constexpr UINT8 kCommandReadId = 0x90;
constexpr UINT8 kCommandResetId = 0xF0;
constexpr UINT8 kCommandProgram = 0xA0;
constexpr UINT8 kCommandEraseSetup = 0x80;
constexpr UINT8 kCommandChipErase = 0x10;
constexpr UINT8 kTwoCommandProgram = 0x40;
constexpr UINT8 kTwoCommandProgramVerify = 0xC0;
constexpr UINT8 kTwoCommandErase = 0x20;
constexpr UINT8 kTwoCommandEraseVerify = 0xA0;
constexpr UINT8 kToggleBit = 0x40;

constexpr UINT32 kProgramAttempts = 25;
// One wait makes up to 1000 pairs of reads with 10 microseconds after each, so it lasts at least
// 10 ms before giving up; the run limits below multiply that time.
constexpr UINT32 kToggleReads = 1000;
constexpr UINT32 kSixCycleErasePolls = 100000;
constexpr UINT32 kTwoCommandEraseAttempts = 10;
constexpr UINT32 kPollingProgramToggleRuns = 200;
constexpr UINT32 kPageToggleRuns = 100;
constexpr UINT32 kPageVerifyPasses = 10;

void Prefix(VEK_ADAPTER_HANDLE Handle) {
    VekWriteFlash8(Handle, VEK_PARALLEL_COMMAND_ADDRESS, 0xAA);
    VekWriteFlash8(Handle, VEK_PARALLEL_PREFIX_ADDRESS, 0x55);
}

// The prefix has to be sent again for every command byte, which makes each command three bus
// writes.
void Command(VEK_ADAPTER_HANDLE Handle, UINT8 Byte) {
    Prefix(Handle);
    VekWriteFlash8(Handle, VEK_PARALLEL_COMMAND_ADDRESS, Byte);
}

// A byte as the part answers it; a failed read gives `Unreadable`.
UINT8 ReadByte(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Unreadable) {
    UINT8 value = 0;
    // The erase checks pass 0 as the fallback, so an unreadable byte differs from 0xFF and counts
    // as not erased.
    return VekReadFlash8(Handle, Offset, &value) == VEK_SUCCESS ? value : Unreadable;
}

// Done is 64 bits wide so that the multiplication by 100 cannot wrap for a 32-bit offset. 3072 of
// 8192 gives 37, and a Total of 0 is skipped because it would divide by zero.
void Report(VEK_WRITE_FLASH_CALLBACK Progress, UINT64 Done, UINT32 Total) {
    if (Progress != nullptr && Total != 0) Progress(static_cast<UINT32>(Done * 100 / Total));
}

}  // namespace

// ---- Identification cycles ------------------------------------------------------------------------------------

namespace {
// The adapter whose identification cycle is running, or null between cycles. It is one value for
// the whole process, not one per adapter.
const VEK_ADAPTER_STRUCTURE *Global_VekFlashIdCycleAdapter = nullptr;
}  // namespace

// Outer takes the previous adapter before the body overwrites it, so cycles can nest: one on B
// inside one on A saves A, and its destructor puts A back. Cycles must therefore end in the
// reverse order of their start.
VekFlashIdCycle::VekFlashIdCycle(const VEK_ADAPTER_STRUCTURE *Adapter) : Outer(Global_VekFlashIdCycleAdapter) {
    Global_VekFlashIdCycleAdapter = Adapter;
}

VekFlashIdCycle::~VekFlashIdCycle() { Global_VekFlashIdCycleAdapter = Outer; }

bool _VekFlashIdCycleRunning(const VEK_ADAPTER_STRUCTURE *Adapter) {
    // Without the null test, a null adapter would equal the idle value of the global and count as
    // running a cycle.
    return Adapter != nullptr && Adapter == Global_VekFlashIdCycleAdapter;
}

// The erases and the image programmers ask this before their first bus write; on true they must
// send nothing and return the status from _VekFlashProgramRefusal.
bool _VekFlashProgramRefused(const VEK_ADAPTER_STRUCTURE *Adapter, const CHAR *What) {
    if (_VekFlashIdCycleRunning(Adapter)) {
        VekMaskedDebugPrint(0x880000, "%s refused: an identification cycle programs nothing\n", What);
        return true;
    }
    return _VekNvmWriteRefused(Adapter, What);
}

// Looks at the adapter again instead of being told the reason, so an adapter that is both
// read-only and in an identification cycle reports read-only.
VEK_STATUS _VekFlashProgramRefusal(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return _VekNvmIsReadOnly(Adapter) ? VEK_STATUS_NVM_READ_ONLY : VEK_FLASH_WRITE_FAILED;
}

const VEK_PARALLEL_FLASH_PART *_VekFindParallelFlashPart(UINT16 FlashId) {
    for (const VEK_PARALLEL_FLASH_PART &part : kParts) {
        if (part.FlashId == FlashId) return &part;
    }
    return nullptr;
}

// An unknown id becomes a family value of its own, which spares callers a null test and lets the
// chip erase reject the part.
VEK_PARALLEL_FLASH_FAMILY _VekGetParallelFlashFamily(UINT16 FlashId) {
    const VEK_PARALLEL_FLASH_PART *part = _VekFindParallelFlashPart(FlashId);
    return part == nullptr ? VEK_PARALLEL_NO_FAMILY : part->Family;
}

UINT32 _VekGetFlashSizeById(UINT16 FlashId) {
    const VEK_PARALLEL_FLASH_PART *part = _VekFindParallelFlashPart(FlashId);
    if (part != nullptr) return part->Size;
    VekMaskedDebugPrint(0x80000, "Flash ID 0x%04x not recognized\n", FlashId);
    return 0;
}

// Size and FlashId are written only when both reads succeed. Maker 0x12 and device 0x34 give id
// 0x1234. An id that is not in the table still returns success, with a size of 0.
VEK_STATUS _VekGetFlashIdAndSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size, UINT16 *FlashId) {
    VekMaskedDebugPrint(0x10200, "Entering _VekGetFlashIdAndSize - Issuing Parallel Flash ID Command\n");
    if (Size == nullptr || FlashId == nullptr) return VEK_INVALID_PARAMETER;
    // The cycle reaches the part through the adapter's own flash slots (the adapter is being opened, possibly
    // with its NVM read-only): it enables the bus, sends the id command and the reset, and programs nothing.
    const VekFlashIdCycle cycle(Handle);
    VEK_NDI_FUNCTION_TABLE &slots = Handle->NdiFunctions;
    auto bus = [&](UINT32 Offset, UINT8 Byte) {
        if (slots.VekFuncWriteFlash8 != nullptr) (void)slots.VekFuncWriteFlash8(Handle, Offset, Byte);
    };
    // The same three writes as Command, but sent through the adapter's slots instead of
    // VekWriteFlash8.
    auto command = [&](UINT8 Byte) {
        bus(VEK_PARALLEL_COMMAND_ADDRESS, 0xAA);
        bus(VEK_PARALLEL_PREFIX_ADDRESS, 0x55);
        bus(VEK_PARALLEL_COMMAND_ADDRESS, Byte);
    };
    if (slots.VekFuncFlashWriteEnable != nullptr) (void)slots.VekFuncFlashWriteEnable(Handle);
    command(kCommandReadId);
    VekDelayMicroseconds(10);
    UINT8 maker = 0;
    UINT8 device = 0;
    VEK_STATUS status = VekReadFlash8(Handle, 0, &maker);
    // The second read is skipped after a failed first one, so status keeps the first failure until
    // the part has been reset and writes are disabled again.
    if (status == VEK_SUCCESS) status = VekReadFlash8(Handle, 1, &device);
    // The part leaves id mode whatever the reads gave.
    command(kCommandResetId);
    VekDelayMicroseconds(10);
    if (slots.VekFuncFlashWriteDisable != nullptr) (void)slots.VekFuncFlashWriteDisable(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Parallel flash id could not be read: 0x%X\n", status);
        return status;
    }
    *FlashId = static_cast<UINT16>(maker << 8 | device);
    *Size = _VekGetFlashSizeById(*FlashId);
    return VEK_SUCCESS;
}

// TRUE means the flash needs erasing, and an invalid handle also gives TRUE. A usable size of 0
// would give FALSE, so callers have to rule that out first.
BOOLEAN _VekCheckFlashFilled(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return TRUE;
    for (UINT32 i = 0; i < Handle->FlashInfo.UsableFlashSize; ++i) {
        UINT8 value = 0xFF;
        // A byte that cannot be read may hold anything: the flash is not taken for blank.
        if (VekReadFlash8(Handle, i, &value) != VEK_SUCCESS || value != 0xFF) return TRUE;
    }
    return FALSE;
}

// While the part is busy, bit 6 flips between successive reads; two equal readings mean it is
// idle. VEK_FLASH_WRITE_FAILED here means only that it was still toggling at the end, and callers
// take it as a reason to wait again.
VEK_STATUS _VekFlashWaitBit6Toggle(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < kToggleReads; ++i) {
        // A part that cannot be read cannot be polled: its read's failure ends the wait (taken for a toggle, it
        // kept a chip erase polling for a quarter of an hour).
        UINT8 first = 0;
        UINT8 second = 0;
        const VEK_STATUS read = VekReadFlash8(Handle, 0, &first);
        if (read != VEK_SUCCESS) return read;
        const VEK_STATUS again = VekReadFlash8(Handle, 0, &second);
        if (again != VEK_SUCCESS) return again;
        // Only bit 6 counts: 0x40 then 0x00 leaves 0x40, still busy, while 0xFF twice leaves 0,
        // idle.
        if (((first ^ second) & kToggleBit) == 0) return VEK_SUCCESS;
        VekDelayMicroseconds(10);
    }
    return VEK_FLASH_WRITE_FAILED;
}

VEK_STATUS VekGenericEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekGenericEraseFlashImage, Handle, &refused)) return refused;
    // The commands are a parallel part's, sent through its window: without a window there is no part to erase (a
    // "blank" answer would report an erase that never happened), and a serial part would program them as bytes.
    if (Handle->FlashInfo.MappedFlashAddress == nullptr || Handle->FlashInfo.UsableFlashSize == 0) {
        VekMaskedDebugPrint(0x880000, "VekGenericEraseFlashImage: no flash window\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    if (Handle->FlashInfo.SerialFlash) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    // A part of no parallel family takes none of the erase commands (a part behind a controller of its own would
    // read back unchanged and the erase answer 0), and nothing could program it again: it is not erased.
    if (_VekGetParallelFlashFamily(Handle->FlashInfo.FlashId) == VEK_PARALLEL_NO_FAMILY) {
        VekMaskedDebugPrint(0x880000, "VekGenericEraseFlashImage: flash id %04x is of no parallel family\n",
                            Handle->FlashInfo.FlashId);
        return VEK_FLASH_ID_IS_UNKNOWN;
    }
    UINT32 size = 0;
    VekGetFlashSize(Handle, &size);
    // A blank part is reported as erased without a command being sent. This must follow the window
    // test above, since a usable size of 0 would pass for blank.
    if (!_VekCheckFlashFilled(Handle)) return VEK_SUCCESS;
    if (_VekGetParallelFlashFamily(Handle->FlashInfo.FlashId) == VEK_PARALLEL_TWO_COMMAND) {
        return _VekTwoByteCommandErase(Handle);
    }
    // Every parallel family except the two-command one, page parts included, is erased this way.
    return _VekSixByteCommandErase(Handle);
}

VEK_STATUS _VekSixByteCommandErase(VEK_ADAPTER_HANDLE Handle) {
    // The refusal comes before the write enable, so a refused erase leaves the bus untouched.
    if (_VekFlashProgramRefused(Handle, "Parallel flash chip erase")) return _VekFlashProgramRefusal(Handle);
    VekFlashWriteEnable(Handle);
    // Together the two commands put six writes on the bus, with the data bytes AA 55 80 AA 55 10.
    Command(Handle, kCommandEraseSetup);
    Command(Handle, kCommandChipErase);
    for (UINT32 i = 0; i < kSixCycleErasePolls; ++i) {
        VekDelayMicroseconds(50);
        const VEK_STATUS polled = _VekFlashWaitBit6Toggle(Handle);
        if (polled != VEK_FLASH_WRITE_FAILED) {  // idle, or a read that failed
            VekFlashWriteDisable(Handle);
            return polled;
        }
    }
    // The polls ran out with the bit still toggling, so the contents decide: the erase succeeds
    // only if every usable byte reads 0xFF.
    VekFlashWriteDisable(Handle);
    VekMaskedDebugPrint(0x80000, "Flash polling didnt work. Checking flash manually\n");
    for (UINT32 i = 0; i < Handle->FlashInfo.UsableFlashSize; ++i) {
        const UINT8 value = ReadByte(Handle, i, 0);
        if (value != 0xFF) {
            VekMaskedDebugPrint(0x80000, "Byte %d did not erase. Contains: %02x\n", i, value);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}

// This family has no toggle polling here: the erase gets a fixed 20 ms and is then checked byte by
// byte. The first byte that is not 0xFF starts a new attempt over the whole chip, up to ten in
// all.
VEK_STATUS _VekTwoByteCommandErase(VEK_ADAPTER_HANDLE Handle) {
    if (_VekFlashProgramRefused(Handle, "Parallel flash chip erase")) return _VekFlashProgramRefusal(Handle);
    VekFlashWriteEnable(Handle);
    for (UINT32 attempt = 0; attempt < kTwoCommandEraseAttempts; ++attempt) {
        VekWriteFlash8(Handle, 0, kTwoCommandErase);
        VekWriteFlash8(Handle, 0, kTwoCommandErase);
        VekDelayMilliseconds(20);
        bool erased = true;
        for (UINT32 i = 0; i < Handle->FlashInfo.UsableFlashSize; ++i) {
            // The verify command goes to the address about to be read, so it is repeated for each
            // byte.
            VekWriteFlash8(Handle, i, kTwoCommandEraseVerify);
            VekDelayMicroseconds(10);
            if (ReadByte(Handle, i, 0) != 0xFF) {
                erased = false;
                break;
            }
        }
        if (erased) {
            VekFlashWriteDisable(Handle);
            return VEK_SUCCESS;
        }
    }
    VekFlashWriteDisable(Handle);
    return VEK_IO_FAILURE;
}

// Uses fixed delays and a read-back instead of polling, and programs every byte, 0xFF included.
// Unlike the erases, the three image programmers do not switch write enable themselves.
VEK_STATUS _VekNonPollingFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                         VEK_WRITE_FLASH_CALLBACK Progress) {
    if (_VekFlashProgramRefused(Handle, "Parallel flash program")) return _VekFlashProgramRefusal(Handle);
    if (ImageSize == 0) return VEK_SUCCESS;
    for (UINT32 i = 0; i < ImageSize; ++i) {
        // Progress is reported once per 1024 bytes, before the byte is written: a 4096-byte image
        // reports 0, 25, 50 and 75.
        if (i % 1024 == 0) Report(Progress, i, ImageSize);
        bool written = false;
        // Each attempt repeats the whole program and verify sequence, and a failed read counts as
        // a mismatch.
        for (UINT32 attempt = 0; attempt < kProgramAttempts && !written; ++attempt) {
            VekWriteFlash8(Handle, 0, kTwoCommandProgram);
            VekWriteFlash8(Handle, i, Image[i]);
            VekDelayMicroseconds(20);
            VekWriteFlash8(Handle, 0, kTwoCommandProgramVerify);
            VekDelayMicroseconds(10);
            UINT8 value = 0;
            written = VekReadFlash8(Handle, i, &value) == VEK_SUCCESS && value == Image[i];
        }
        if (!written) {
            VekMaskedDebugPrint(0x880000, "Flash write failed for offset 0x%x\n", i);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPollingFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    if (_VekFlashProgramRefused(Handle, "Parallel flash program")) return _VekFlashProgramRefusal(Handle);
    for (UINT32 i = 0; i < ImageSize; ++i) {
        if (i % 1024 == 0) Report(Progress, i, ImageSize);
        // Skipped bytes are not read back either, so the result matches the image only if the part
        // was erased beforehand.
        if (Image[i] == 0xFF) continue;  // erased already
        Command(Handle, kCommandProgram);
        VekWriteFlash8(Handle, i, Image[i]);
        VekDelayMicroseconds(50);
        // However this wait ends, the read-back below decides whether the byte was written.
        for (UINT32 run = 0; run < kPollingProgramToggleRuns; ++run) {
            if (_VekFlashWaitBit6Toggle(Handle) != VEK_FLASH_WRITE_FAILED) break;  // idle, or unreadable
            VekDelayMicroseconds(50);
        }
        bool written = false;
        // These attempts only read again, 50 microseconds apart; the byte is not programmed a
        // second time.
        for (UINT32 read = 0; read < kProgramAttempts && !written; ++read) {
            UINT8 value = 0;
            written = VekReadFlash8(Handle, i, &value) == VEK_SUCCESS && value == Image[i];
            if (!written) VekDelayMicroseconds(50);
        }
        if (!written) {
            (void)ReadByte(Handle, 0, 0);
            VekMaskedDebugPrint(0x880000, "Flash write failed for offset 0x%x\n", i);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    Report(Progress, 100, 100);
    (void)ReadByte(Handle, 0, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPageFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Progress) {
    if (_VekFlashProgramRefused(Handle, "Parallel flash program")) return _VekFlashProgramRefusal(Handle);
    const VEK_PARALLEL_FLASH_PART *part = _VekFindParallelFlashPart(Handle->FlashInfo.FlashId);
    // An id without a page size in the table is programmed in pages of 128 bytes.
    const UINT32 page = part != nullptr && part->PageSize != 0 ? part->PageSize : 128;
    if (ImageSize == 0) return VEK_SUCCESS;
    UINT32 pages = 0;
    for (UINT32 start = 0; start < ImageSize; start += page, ++pages) {
        // The product equals start. With 128-byte pages, progress is reported on every eighth
        // page.
        if (start % 1024 == 0) Report(Progress, static_cast<UINT64>(pages) * page, ImageSize);
        // The last page may be short: 300 bytes in pages of 128 go out as 128, 128 and 44.
        const UINT32 length = ImageSize - start < page ? ImageSize - start : page;
        // One command opens the whole page, and the data bytes then follow without a prefix of
        // their own.
        Command(Handle, kCommandProgram);
        VekDelayMicroseconds(10);
        for (UINT32 k = 0; k < length; ++k) VekWriteFlash8(Handle, start + k, Image[start + k]);
        VekDelayMicroseconds(50);
        for (UINT32 run = 0; run < kPageToggleRuns; ++run) {
            if (_VekFlashWaitBit6Toggle(Handle) != VEK_FLASH_WRITE_FAILED) break;  // idle, or unreadable
        }
        bool same = false;
        // A pass stops at the first byte that differs, and the next one starts again from the
        // beginning of the page. The passes only read; the page is not written again.
        for (UINT32 pass = 0; pass < kPageVerifyPasses && !same; ++pass) {
            same = true;
            for (UINT32 k = 0; k < length && same; ++k) {
                UINT8 value = 0;
                same = VekReadFlash8(Handle, start + k, &value) == VEK_SUCCESS && value == Image[start + k];
            }
        }
        if (!same) {
            // A page that still differs after its last pass is a failed write, as for the byte programmers.
            VekMaskedDebugPrint(0x880000, "Flash page at offset 0x%x did not verify\n", start);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}
