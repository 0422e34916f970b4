// Adapter module 4: the controller's own SPI flash command register (0x28) and data register (0x2C), the flash
// identity, reads, erases and image transfer.
#include <cstring>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// Both the status polls and the FIFO poll wait 1 microsecond per turn, so a loop that runs out has
// spent at least 10 seconds in delays, with the register reads on top.
constexpr UINT32 kPolls = 10000000;
constexpr UINT32 kArgumentMask = 0xFFFFFF;
constexpr UINT32 kBusy = 0x1;
// Ready means exactly bit 1 set and bit 2 clear: a masked value of 0x2 passes, while 0x0, 0x4 and
// 0x6 do not.
constexpr UINT32 kFifoMask = 0x6, kFifoReady = 0x2;
constexpr UINT32 kWriteInProgress = 0x1;

// The SPI opcodes the controller takes.
constexpr UINT8 kWriteStatus = 0x01, kPageProgram = 0x02, kReadStatus = 0x05, kWriteEnable = 0x06,
                kFastRead = 0x0B, kChipErase = 0xC7, kSectorErase = 0xD8;
// _VekHelnWriteFlashCommand sends nothing that is missing from this list, so a new opcode has to
// be added here as well as to the constants above.
constexpr UINT8 kOpcodes[] = {kWriteStatus, kPageProgram, kReadStatus, kWriteEnable, kFastRead, kChipErase,
                              kSectorErase};

// The one part the family carries.
constexpr VEK_FLASH_CHIP_INFORMATION kChip = {
    0x2020, 0x100000, 0, 0x10000, "Numonyx M25P080", VEK_FLASH_ATMEL_STRATEGY, kChipErase, 0, kSectorErase,
    kFastRead, kPageProgram, kWriteEnable, FALSE};

// The parameter is 32 bits wide on purpose of the comparison: a value above 0xFF matches no entry,
// so the later shift by 24 cannot drop opcode bits.
bool KnownOpcode(UINT32 Opcode) {
    for (UINT8 known : kOpcodes) {
        if (known == Opcode) return true;
    }
    return false;
}

UINT32 ReadRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// Serial flash parts drop their write-enable latch after each program, erase or status write, so
// this has to run again before every such command. It goes through _VekHelnWriteFlashCommand, so a
// read-only open is refused here, before the changing command is tried.
VEK_STATUS WriteEnable(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status = _VekHelnWriteFlashCommand(Handle, kWriteEnable, 0);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Failed to enable flash for write\n");
    return status;
}

bool FifoReady(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        if ((ReadRegister(Handle, HELN_FLASH_COMMAND) & kFifoMask) == kFifoReady) return true;
        VekDelayMicroseconds(1);
    }
    return false;
}

// The size reads are bounded by: the identity's when known, else what the 24-bit argument reaches.
UINT32 ReadableBytes(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 size = Handle->FlashInfo.FlashChipInfo.FlashSize;
    return size != 0 ? size : kArgumentMask + 1;
}

// Chunking of image transfers: one per cent of the image in 32-bit words, 100 chunks; small images word by word.
struct Chunking {
    // Whole 32-bit words in a chunk; ForEachChunk replaces this number for the last of 100 chunks.
    UINT32 Words;
    UINT32 Count;
};
// A 1048576-byte image gives 1048576 / 400 = 2621 words in each of 100 chunks. Below 400 bytes the
// division gives 0, and the chunks become single words, at most 99 of them (399 / 4), so a Count
// of 100 always means the percentage split. A size under 4 gives no chunks.
Chunking ChunksOf(UINT32 ImageSize) {
    const UINT32 words = ImageSize / 400;
    if (words != 0) return {words, 100};
    return {1, ImageSize / 4};
}

// Runs `Step`(byte offset, words) over the whole words of an image of `Size` bytes, chunk by chunk (each in pieces
// that fit a dword buffer), reporting progress after each chunk.
constexpr UINT32 kPieceWords = 1024;
template <typename Step>
VEK_STATUS ForEachChunk(UINT32 Size, VEK_WRITE_FLASH_CALLBACK Callback, Step StepFunction) {
    // For 1048576 bytes, 99 chunks of 2621 words cover 1037916 bytes and the last takes the
    // remaining 10660 bytes, 2665 words. One to three bytes past the last whole word are never
    // passed to the step, so the caller has to deal with them.
    const Chunking chunking = ChunksOf(Size);
    UINT32 offset = 0;
    for (UINT32 chunk = 0; chunk < chunking.Count; ++chunk) {
        // With 100 chunks the last one takes every remaining whole word.
        const UINT32 words = chunking.Count == 100 && chunk == 99 ? (Size - offset) / 4 : chunking.Words;
        for (UINT32 done = 0; done < words;) {
            // A piece never exceeds kPieceWords, the size of the callers' stack buffers: 2621
            // words run as 1024, 1024 and 573.
            const UINT32 piece = words - done < kPieceWords ? words - done : kPieceWords;
            const VEK_STATUS status = StepFunction(offset + 4 * done, piece);
            if (status != VEK_SUCCESS) return status;
            done += piece;
        }
        // With 100 chunks the callback gets 0 to 99. With fewer it starts higher: a 40-byte image
        // has 10 chunks and reports 90 to 99. The value 100 is not reported, and a failed step
        // returns before its chunk is reported.
        if (Callback != nullptr) Callback(static_cast<UINT8>(100 - (chunking.Count - chunk)));
        offset += 4 * words;
    }
    return VEK_SUCCESS;
}

}  // namespace

// The identity comes from the kChip table and not from the part. For another VekMacType the flash
// fields stay as they were and the result is still success. The program and erase routines take
// their opcodes from the copy stored here, so it must be in place before them.
VEK_STATUS _VekHelnMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (Adapter->VekMacType != 0x40001) return VEK_SUCCESS;
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    flash.FlashId = kChip.FlashId;
    flash.UsableFlashSize = kChip.FlashSize;
    flash.ActualFlashSize = kChip.FlashSize;
    flash.SerialFlash = TRUE;
    flash.FlashChipInfo = kChip;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *ChipId) {
    *ChipId = Handle->FlashInfo.FlashId;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    *Size = Handle->FlashInfo.FlashChipInfo.FlashSize;
    return VEK_SUCCESS;
}

// The length is in and out, and counts the terminator: "Numonyx M25P080" has 15 characters, so a
// length of 15 is refused and set to 16. On success the caller's length is left unchanged.
VEK_STATUS _VekHelnGetFlashChipIdString(VEK_ADAPTER_HANDLE Handle, CHAR *IdString, UINT32 *IdStringLength) {
    const CHAR *name = Handle->FlashInfo.FlashChipInfo.StringName;
    if (name == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 length = static_cast<UINT32>(std::strlen(name));
    if (*IdStringLength <= length) {
        *IdStringLength = length + 1;
        return VEK_NOT_ENOUGH_SPACE;
    }
    std::memcpy(IdString, name, length + 1);
    return VEK_SUCCESS;
}

// ---- The command register ---------------------------------------------------------------------------------------

VEK_STATUS _VekHelnPollFlashCmdNotBusy(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        if ((ReadRegister(Handle, HELN_FLASH_COMMAND) & kBusy) == 0) return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    VekMaskedDebugPrint(0x80000, "Flash command register busy timeout. Fatal flash controller error\n");
    return VEK_TIMEOUT_ERROR;
}

// Sends one command and returns once the controller is idle again. Opcode 0x0B with argument
// 0x1234 goes out as 0x0B001234; argument bits above 24 are cut off. For an erase or program the
// part itself may still be working on return, which is what _VekHelnPollFlashCmdWorkDone waits
// for.
VEK_STATUS _VekHelnWriteFlashCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Opcode, UINT32 Argument) {
    // Every command but the reads changes the part (write enable first of all): refused on a read-only open.
    if (Opcode != kReadStatus && Opcode != kFastRead && _VekFlashProgramRefused(Handle, "Flash command")) {
        return _VekFlashProgramRefusal(Handle);
    }
    // The register must be idle before it is written, or a command still running would be
    // overwritten.
    VEK_STATUS status = _VekHelnPollFlashCmdNotBusy(Handle);
    if (status != VEK_SUCCESS) return status;
    // An opcode outside the list, such as a 0 from chip information that was not filled in, ends
    // here without reaching the register.
    if (!KnownOpcode(Opcode)) return HELN_FLASH_BAD_OPCODE;
    VekWriteMacRegister32(Handle, HELN_FLASH_COMMAND, Opcode << 24 | (Argument & kArgumentMask));
    // Waiting here lets the read callers take the data register straight after a successful
    // return.
    return _VekHelnPollFlashCmdNotBusy(Handle);
}

// Asks the part for its status register until the write-in-progress bit clears. Each turn is a
// full command, and a failed one counts as not finished, so the data register is judged only after
// a successful status read.
VEK_STATUS _VekHelnPollFlashCmdWorkDone(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        if (_VekHelnWriteFlashCommand(Handle, kReadStatus, 0) == VEK_SUCCESS &&
            (ReadRegister(Handle, HELN_FLASH_DATA) & kWriteInProgress) == 0) {
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(1);
    }
    VekMaskedDebugPrint(0x80000, "Flash command is in progress. Fatal flash controller error\n");
    return VEK_TIMEOUT_ERROR;
}

// The transmit FIFO must be ready before a data write. A FIFO that is not ready gets a status-register write as
// recovery; one still not ready after it is a failure, so that nothing is written behind a stuck FIFO.
VEK_STATUS _VekHelnPollFlashFifoStatus(VEK_ADAPTER_HANDLE Handle) {
    if (FifoReady(Handle)) return VEK_SUCCESS;
    VEK_STATUS status = WriteEnable(Handle);
    if (status != VEK_SUCCESS) return status;
    status = _VekHelnWriteFlashCommand(Handle, kWriteStatus, 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to write flash status register\n");
        return status;
    }
    // The answer is only kept here; the rest of the recovery runs either way and the answer is
    // judged at the end.
    const bool ready = FifoReady(Handle);
    VekWriteMacRegister32(Handle, HELN_FLASH_DATA, 0);
    status = _VekHelnPollFlashCmdWorkDone(Handle);
    if (status == VEK_SUCCESS) status = WriteEnable(Handle);
    if (status == VEK_SUCCESS) {
        status = _VekHelnWriteFlashCommand(Handle, kWriteStatus, 0);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Failed to write flash status register\n");
    }
    // An earlier failure keeps its own status; the timeout is reported only when the recovery
    // commands all succeeded but the FIFO had not become ready.
    if (status == VEK_SUCCESS && !ready) {
        VekMaskedDebugPrint(0x80000, "Flash FIFO not ready. Fatal flash controller error\n");
        status = VEK_TIMEOUT_ERROR;
    }
    return status;
}

// ---- Reads ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    if (ByteIndex >= ReadableBytes(Handle)) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    const VEK_STATUS status = _VekHelnWriteFlashCommand(Handle, kFastRead, ByteIndex);
    if (status != VEK_SUCCESS) return status;
    *Value = ReadRegister(Handle, HELN_FLASH_DATA);
    return VEK_SUCCESS;
}

// Takes the data register to hold the whole dword around the index, low address in the low bits:
// index 4 selects bits 0-15 and index 6 bits 16-31.
VEK_STATUS _VekHelnReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    UINT32 word = 0;
    const VEK_STATUS status = _VekHelnReadFlash32(Handle, ByteIndex, &word);
    if (status != VEK_SUCCESS) return status;
    *Value = static_cast<UINT16>((ByteIndex & 2) != 0 ? word >> 16 : word);
    return VEK_SUCCESS;
}

// Bit 1 of the index has already picked the half, so only bit 0 is left to pick the byte: index 7
// ends up as bits 24-31 of the dword at 4.
VEK_STATUS _VekHelnReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    UINT16 half = 0;
    const VEK_STATUS status = _VekHelnReadFlash16(Handle, ByteIndex, &half);
    if (status != VEK_SUCCESS) return status;
    *Value = static_cast<UINT8>((ByteIndex & 1) != 0 ? half >> 8 : half);
    return VEK_SUCCESS;
}

// The start is rounded down to a dword, so 0x1003 reads from 0x1000. _VekHelnReadFlash32 checks
// the range for each word, and on a failure the words read before it stay in Buffer.
VEK_STATUS _VekHelnReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 StartOffset, UINT32 Words, UINT32 *Buffer) {
    const UINT32 start = StartOffset & 0xFFFFFC;
    for (UINT32 i = 0; i < Words; ++i) {
        const VEK_STATUS status = _VekHelnReadFlash32(Handle, start + 4 * i, &Buffer[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// ---- Program and erase ------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 *Source, UINT32 DestAddr, UINT32 Words) {
    VEK_STATUS status = _VekHelnPollFlashFifoStatus(Handle);
    if (status != VEK_SUCCESS) return status;
    const UINT8 program = Handle->FlashInfo.FlashChipInfo.BulkWrite;
    const UINT32 start = DestAddr & 0xFFFFFC;
    for (UINT32 i = 0; i < Words && status == VEK_SUCCESS; ++i) {
        // The data register is loaded before the program command that sends it, and loaded anew
        // for each word. The status must be waited for before the next word, since the part takes
        // no new program while one is in progress.
        VekWriteMacRegister32(Handle, HELN_FLASH_DATA, Source[i]);
        status = WriteEnable(Handle);
        if (status == VEK_SUCCESS) status = _VekHelnWriteFlashCommand(Handle, program, start + 4 * i);
        if (status == VEK_SUCCESS) status = _VekHelnPollFlashCmdWorkDone(Handle);
    }
    return status;
}

// Erases from address 0 in whole sectors, so contents behind the image in its last sector are lost
// too. It stops at the first failure, leaving the earlier sectors erased.
VEK_STATUS _VekHelnEraseFlashSectors(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 ImageSize, UINT8 Opcode,
                                     UINT32 SectorSize) {
    if (SectorSize == 0) return VEK_TIMEOUT_ERROR;
    // A partial sector counts as a full one: 0x18000 bytes in sectors of 0x10000 give 1 + 1 = 2,
    // starting at 0 and 0x10000.
    const UINT32 sectors = ImageSize / SectorSize + (ImageSize % SectorSize != 0 ? 1 : 0);
    // This initial value is also the result when ImageSize is 0, as the loop then erases nothing.
    VEK_STATUS result = VEK_TIMEOUT_ERROR;
    for (UINT32 k = 0; k < sectors; ++k) {
        const UINT32 start = k * SectorSize;
        VekMaskedDebugPrint(0x80000, "Erasing Sector cmd(%x) range %d-%d\n", Opcode, start, start + SectorSize);
        result = WriteEnable(Adapter);
        if (result != VEK_SUCCESS) return result;
        result = _VekHelnWriteFlashCommand(Adapter, Opcode, start);
        if (result != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Failed to erase Sector range %d-%d\n", start, start + SectorSize);
            return result;
        }
        result = _VekHelnPollFlashCmdWorkDone(Adapter);
        if (result != VEK_SUCCESS) return result;
    }
    return result;
}

VEK_STATUS _VekHelnEraseEntireFlashImage(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x80000, "Entering _VekHelnEraseEntireFlashImage ...\n");
    VEK_STATUS status = WriteEnable(Handle);
    if (status != VEK_SUCCESS) return status;
    status = _VekHelnWriteFlashCommand(Handle, Handle->FlashInfo.FlashChipInfo.ChipErase, 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to erase entire flash\n");
        return status;
    }
    // The command returns when the controller is idle, long before the part has finished a chip
    // erase, so the part's own status is polled as well.
    return _VekHelnPollFlashCmdWorkDone(Handle);
}

// Checks the arguments, erases the sectors under the image, then programs the whole words and last
// the odd bytes. Nothing is erased until the checks have passed, but a failure after that leaves
// the flash partly erased or written.
VEK_STATUS _VekHelnWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Callback) {
    VekMaskedDebugPrint(0x80000, "Entering _VekHelnWriteFlashImage...\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_FLASH_CHIP_INFORMATION &chip = Handle->FlashInfo.FlashChipInfo;
    UINT32 flash_size = 0;
    VekGetFlashSize(Handle, &flash_size);
    if (Image == nullptr || ImageSize > flash_size) return VEK_FLASH_IMAGE_IS_BAD;
    if (!Handle->FlashInfo.SerialFlash && (chip.LargeSectorErase == 0 || ImageSize <= chip.SmallSectorSize)) {
        return VEK_FLASH_ID_IS_UNKNOWN;
    }
    VEK_STATUS status = _VekHelnEraseFlashSectors(Handle, ImageSize, chip.LargeSectorErase, chip.LargeSectorSize);
    if (status != VEK_SUCCESS) return status;

    status = ForEachChunk(ImageSize, Callback, [&](UINT32 Offset, UINT32 Words) {
        // The copy gives _VekHelnWriteFlashData aligned dwords whatever the alignment of the
        // caller's byte pointer.
        UINT32 buffer[kPieceWords];
        std::memcpy(buffer, Image + Offset, Words * 4);
        return _VekHelnWriteFlashData(Handle, buffer, Offset, Words);
    });
    if (status != VEK_SUCCESS) return status;
    // This matches what ForEachChunk covered. For 1027 bytes, 99 chunks of 2 words and a last one
    // of 58 make 1024 bytes, and the 3 left over go out below with one 0xFF, which leaves that
    // flash byte erased. The callback is not called for this word.
    const UINT32 written = ImageSize & ~3u;
    // The last one to three bytes go out in a word padded with erased bytes.
    if (written < ImageSize) {
        UINT8 tail[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(tail, Image + written, ImageSize - written);
        UINT32 word = 0;
        std::memcpy(&word, tail, sizeof word);
        status = _VekHelnWriteFlashData(Handle, &word, written, 1);
    }
    return status;
}

// A null Buffer or a too small *DataSize asks for the size: the needed byte count is stored and
// nothing is read. On success *DataSize keeps the caller's value, even if it is larger than the
// flash.
VEK_STATUS _VekHelnReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Callback) {
    VekMaskedDebugPrint(0x80000, "Entering _VekHelnReadFlashImage ...\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 flash_size = 0;
    VekGetFlashSize(Handle, &flash_size);
    if (Buffer == nullptr || *DataSize < flash_size) {
        *DataSize = flash_size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // The whole flash: what lies past it cannot be read.
    return ForEachChunk(flash_size, Callback, [&](UINT32 Offset, UINT32 Words) {
        // Each piece reaches the caller's buffer only after all its words were read, so a failure
        // leaves whole earlier pieces there and nothing of the failed one.
        UINT32 buffer[kPieceWords];
        const VEK_STATUS status = _VekHelnReadFlashData(Handle, Offset, Words, buffer);
        if (status == VEK_SUCCESS) std::memcpy(Buffer + Offset, buffer, Words * 4);
        return status;
    });
}
