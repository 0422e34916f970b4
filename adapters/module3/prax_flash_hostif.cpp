// Adapter module 3: the fourth generation's flash through its firmware. The host hands the firmware one command
// record at a time through the shared code's host interface (under the software/firmware semaphore) and holds
// flash ownership around each flash command; the operations built on them are installed in the operations table
// after the flash was identified.
#include <algorithm>
#include <cstring>
#include <vector>

#include "prax_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekmemflash.h"
#include "vekserialflash.h"

namespace {

constexpr UINT32 kSector = 0x1000;
constexpr UINT32 kThreeSectors = 3 * kSector;
constexpr UINT8 kHostIfStatusLowNibbleOk = 0x1;

// One command of the firmware's flash set: its code, record size, the fixed BufferLength, the time-out and
// whether the answer is read back into the record.
struct HostIfCommand {
    UINT8 Code;
    // Must equal the size of the record type sent with the command: Send fills its word buffer
    // from sizeof(Record) but passes this number on as the length, and nothing compares the two.
    UINT32 RecordSize;
    // Kept in host order, since FillHeader swaps it. For a write it is only the fixed part: 5 data
    // bytes are announced as 8 + 5 = 13.
    UINT16 BufferLength;
    UINT32 TimeoutMs;
    // With FALSE the record still holds the request after Send, so its fields must not be read as
    // an answer.
    BOOLEAN ReadBack;
};
constexpr HostIfCommand kFlashRead{0x30, sizeof(PRAX_HOSTIF_FLASH_READ), 6, 500, FALSE};
constexpr HostIfCommand kFlashWrite{0x32, sizeof(PRAX_HOSTIF_FLASH_WRITE), 8, 500, FALSE};  // + the data bytes
constexpr HostIfCommand kFlashModuleUpdate{0x34, sizeof(PRAX_HOSTIF_FLASH_MODULE_UPDATE), 1, 5000, FALSE};
constexpr HostIfCommand kFlashBlockErase{0x35, sizeof(PRAX_HOSTIF_FLASH_BLOCK_ERASE), 5, 1000, FALSE};
constexpr HostIfCommand kFlashInfo{0x37, sizeof(PRAX_HOSTIF_FLASH_INFO), 0, 500, TRUE};
constexpr HostIfCommand kFlashApplyUpdate{0x38, sizeof(PRAX_HOSTIF_FLASH_APPLY_UPDATE), 0, 0, FALSE};
constexpr HostIfCommand kGetFlashUpdateBehavior{0x39, sizeof(PRAX_HOSTIF_GET_FLASH_UPDATE_BEHAVIOR), 0, 5000, TRUE};

// Module ids of the module update command.
struct ModuleIdRow {
    VEK_FLASH_MODULES Module;
    UINT8 Id;
};
// A module without a row gets id 0 from _VekM404GetModuleId, so a new module that goes through the
// module update command needs its row here.
constexpr ModuleIdRow kModuleIds[] = {
    {VEK_FLASH_MODULE_SHADOW_RAM, 0xFF}, {VEK_FLASH_MODULE_OPTION_ROM, 0xFE}, {VEK_FLASH_MODULE_PHY_FW, 0x05},
    {VEK_FLASH_MODULE_EMP_IMAGE, 0x01},  {VEK_FLASH_MODULE_PHY_CONFIG, 0x04},
};

// Swaps the two bytes of a little-endian host's value for a field sent high byte first: 0x0100
// becomes 0x0001. The shifts work on an int, and the cast drops what moved above bit 15.
constexpr UINT16 BigEndian16(UINT16 Value) { return static_cast<UINT16>(Value >> 8 | Value << 8); }
// Mirrors the four bytes: 0x00012345 becomes 0x45230100. The swap is its own inverse, so the same
// function turns the FlashSize of the information reply back into a host number.
constexpr UINT32 BigEndian32(UINT32 Value) {
    return (Value & 0xFF) << 24 | (Value & 0xFF00) << 8 | (Value >> 8 & 0xFF00) | Value >> 24;
}

// Has to run before the caller stores an address, a length or a module id, because it clears the
// whole record first. Fields that a command does not set therefore go out as zero. The size must
// be a multiple of 4 because Send passes the record on as 32-bit words.
template <typename Record>
void FillHeader(Record &Out, const HostIfCommand &Command, UINT16 BufferLength) {
    static_assert(sizeof(Record) % 4 == 0);
    std::memset(&Out, 0, sizeof Out);
    Out.Header.Command = Command.Code;
    Out.Header.BufferLength = BigEndian16(BufferLength);
    Out.Header.Checksum = 0xFF;
}

// Sends a record; the answer, when read back, replaces it. Result: the shared code's status.
template <typename Record>
s32 Send(VEK_ADAPTER_HANDLE Handle, const HostIfCommand &Command, Record &InOut) {
    static_assert(sizeof(Record) <= 16);
    u32 words[sizeof(Record) / 4];
    // The shared code works on an array of u32, so the record travels through a copy; this way its
    // own alignment and type do not matter.
    std::memcpy(words, &InOut, sizeof InOut);
    const s32 status =
        prax_host_interface_command(_VekPraxShared(Handle), words, Command.RecordSize, Command.TimeoutMs, Command.ReadBack);
    // After a failure the caller's record still holds its own request, so reply fields may be used
    // only once success was checked.
    if (Command.ReadBack && status == PRAX_SUCCESS) std::memcpy(&InOut, words, sizeof InOut);
    return status;
}

// The command went through and the firmware's status reports success.
template <typename Record>
bool SendAndCheck(VEK_ADAPTER_HANDLE Handle, const HostIfCommand &Command, Record &InOut) {
    // Two results are combined here: Send tells whether the exchange took place, the status call
    // what the firmware made of it. A failed exchange returns first, so no status is consulted for
    // a command that did not go through.
    if (Send(Handle, Command, InOut) != PRAX_SUCCESS) return false;
    return prax_get_hi_status(_VekPraxShared(Handle), nullptr) == PRAX_SUCCESS;
}

// Total must not be zero; the callers ensure it by reporting only from inside a loop that runs
// while bytes remain. The 64-bit product matters: in 32 bits Done * 100 would overflow above
// 42949672 bytes.
UINT8 Percent(UINT64 Done, UINT64 Total) { return static_cast<UINT8>(Done * 100 / Total); }

// A read of Size (a multiple of 4) bytes at Start into Out, chunk by chunk.
VEK_STATUS ReadBytes(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, UINT8 *Out,
                     VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxHostIfReadFlashData\n");
    UINT32 flashSize = 0;
    const VEK_STATUS sizeStatus = VekGetFlashSize(Handle, &flashSize);
    if (sizeStatus != VEK_SUCCESS) return sizeStatus;
    // The sum is formed in 64 bits, since Start 0xFFFFFFFC plus 4 would wrap to 0 in 32 bits and
    // pass the check. A Size of 0 is accepted and returns success without sending a command.
    if (Out == nullptr || Size % 4 != 0 || UINT64{Start} + Size > flashSize) return VEK_INVALID_PARAMETER;
    for (UINT32 done = 0; done < Size;) {
        // With Size a multiple of 4, a last chunk shorter than the maximum is one too, so the
        // dword loop below leaves no remainder.
        const UINT32 chunk = std::min(Size - done, PRAX_HOSTIF_FLASH_CHUNK);
        PRAX_HOSTIF_FLASH_READ record;
        FillHeader(record, kFlashRead, kFlashRead.BufferLength);
        record.Address = BigEndian32(Start + done);
        record.LengthToRead = BigEndian16(static_cast<UINT16>(chunk));
        // Taken anew for each chunk, so a long read does not hold the flash throughout. The object
        // lives to the end of the pass and so also covers fetching the data registers, whose
        // content belongs to this command. FALSE asks for ownership for reading; the write and
        // erase paths pass TRUE.
        const VekFlashOwnershipScope ownership(Handle, FALSE);
        if (ownership.Status() != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Failed to obtain flash ownership!\n");
            return ownership.Status();
        }
        const bool sent = Send(Handle, kFlashRead, record) == PRAX_SUCCESS;
        u8 reply = 0;
        // A read also passes when the status call reports failure but the low four bits of the
        // reply are 1: a reply of 0x41 is accepted that way, 0x42 is not. Writes and erases go
        // through SendAndCheck and have no such exception.
        const bool statusOk = prax_get_hi_status(_VekPraxShared(Handle), &reply) == PRAX_SUCCESS ||
                              (reply & 0xF) == kHostIfStatusLowNibbleOk;
        if (!sent || !statusOk) {
            VekMaskedDebugPrint(0x80000, "Failed to read offset 0x%X, breaking!\n", Start);
            return VEK_FLASH_READ_FAILED;
        }
        for (UINT32 i = 0; i < chunk / 4; ++i) {
            UINT32 value = 0;
            VekReadMacRegister32(Handle, PRAX_REG_HOSTIF_FLASH_DATA + 4 * i, &value);
            // Copying bytes instead of storing a UINT32 lets Out have any alignment, which callers
            // with plain byte buffers rely on.
            std::memcpy(Out + done + 4 * i, &value, 4);
        }
        if (Progress != nullptr) Progress(Percent(done, Size));
        done += chunk;
    }
    return VEK_SUCCESS;
}

// A write of Size bytes of Data at Start, chunk by chunk. The last dword of a chunk that is not a multiple of 4
// is padded with 0xFF: nothing beyond the caller's bytes is read.
VEK_STATUS WriteBytes(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, const UINT8 *Data,
                      VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxHostIfReadFlashData\n");
    UINT32 flashSize = 0;
    const VEK_STATUS sizeStatus = VekGetFlashSize(Handle, &flashSize);
    if (sizeStatus != VEK_SUCCESS) return sizeStatus;
    // Size needs no multiple of 4 here, unlike in ReadBytes. The flash is not erased on the way,
    // so the caller must have erased the range if bits have to go from 0 to 1.
    if (Data == nullptr || UINT64{Start} + Size > flashSize) return VEK_INVALID_PARAMETER;
    for (UINT32 done = 0; done < Size;) {
        const UINT32 chunk = std::min(Size - done, PRAX_HOSTIF_FLASH_CHUNK);
        // The data registers are filled before the command that consumes them. For a 5-byte chunk
        // the loop runs twice: the first dword takes 4 bytes, the second takes 1 and keeps 0xFF in
        // the other three.
        for (UINT32 i = 0; 4 * i < chunk; ++i) {
            UINT32 value = 0xFFFFFFFF;
            std::memcpy(&value, Data + done + 4 * i, std::min<UINT32>(4, chunk - 4 * i));
            VekWriteMacRegister32(Handle, PRAX_REG_HOSTIF_FLASH_DATA + 4 * i, value);
        }
        PRAX_HOSTIF_FLASH_WRITE record;
        // The length covers the data actually sent, without the padding, and so does
        // LengthToWrite; the padding bytes are thus never announced as data.
        FillHeader(record, kFlashWrite, static_cast<UINT16>(kFlashWrite.BufferLength + chunk));
        record.Address = BigEndian32(Start + done);
        record.LengthToWrite = BigEndian16(static_cast<UINT16>(chunk));
        bool written = false;
        {
            // The inner block ends the ownership before the error message and the progress
            // callback, so a slow callback does not keep others from the flash.
            const VekFlashOwnershipScope ownership(Handle, TRUE);
            if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
            written = SendAndCheck(Handle, kFlashWrite, record);
        }
        // Chunks written before the failing one stay in the flash; nothing is rolled back.
        if (!written) {
            VekMaskedDebugPrint(0x80000, "Failed to write byte 0x%X, breaking!\n", Start + done);
            return VEK_FLASH_WRITE_FAILED;
        }
        done += chunk;
        if (Progress != nullptr) Progress(Percent(done, Size));
    }
    return VEK_SUCCESS;
}

// The dword at the index, or, for the flash's last bytes, the last dword of the flash; Shift gives the byte of the
// index in it.
VEK_STATUS ReadHoldingDword(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width, UINT32 *Value, UINT32 *Shift) {
    UINT32 flashSize = 0;
    const VEK_STATUS sizeStatus = VekGetFlashSize(Handle, &flashSize);
    if (sizeStatus != VEK_SUCCESS) return sizeStatus;
    // ByteIndex + Width within the flash also guarantees that the wanted bytes lie inside the
    // dword chosen below. A flash under 4 bytes is refused because flashSize - 4 would wrap.
    if (Value == nullptr || flashSize < 4 || UINT64{ByteIndex} + Width > flashSize) return VEK_INVALID_PARAMETER;
    // The index needs no alignment; only the end of the flash moves the start back. With a flash
    // of 0x100000 bytes and index 0xFFFFE, the read starts at 0xFFFFC and Shift is 8 * 2 = 16;
    // index 0x10 is read at 0x10 with Shift 0.
    const UINT32 start = UINT64{ByteIndex} + 4 > flashSize ? flashSize - 4 : ByteIndex;
    *Shift = 8 * (ByteIndex - start);
    return ReadBytes(Handle, start, 4, reinterpret_cast<UINT8 *>(Value), nullptr);
}

}  // namespace

VEK_STATUS _VekPraxHostIfReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, UINT32 *Out,
                                       VEK_WRITE_FLASH_CALLBACK Progress) {
    return ReadBytes(Handle, Start, Size, reinterpret_cast<UINT8 *>(Out), Progress);
}

// The address may be unaligned, but all four bytes must lie within the flash: unlike the narrower
// reads, this one does not move its start back.
VEK_STATUS _VekPraxHostIfReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    return ReadBytes(Handle, ByteIndex, 4, reinterpret_cast<UINT8 *>(Value), nullptr);
}

VEK_STATUS _VekPraxHostIfReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    UINT32 dword = 0, shift = 0;
    // A null Value is passed on as a null dword pointer, so ReadHoldingDword rejects it and the
    // store below is never reached. The cast then keeps the low 16 bits after the shift.
    const VEK_STATUS status = ReadHoldingDword(Handle, ByteIndex, 2, Value == nullptr ? nullptr : &dword, &shift);
    if (status == VEK_SUCCESS) *Value = static_cast<UINT16>(dword >> shift);
    return status;
}

VEK_STATUS _VekPraxHostIfReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    UINT32 dword = 0, shift = 0;
    const VEK_STATUS status = ReadHoldingDword(Handle, ByteIndex, 1, Value == nullptr ? nullptr : &dword, &shift);
    if (status == VEK_SUCCESS) *Value = static_cast<UINT8>(dword >> shift);
    return status;
}

VEK_STATUS _VekPraxHostIfReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 flashSize = 0;
    const VEK_STATUS status = VekGetFlashSize(Handle, &flashSize);
    if (status != VEK_SUCCESS) return status;
    // This doubles as the size query: a null Buffer or too small a *Size yields the needed byte
    // count in *Size, and the flash itself is not read.
    if (Buffer == nullptr || *Size < flashSize) {
        *Size = flashSize;
        return VEK_NOT_ENOUGH_SPACE;
    }
    return ReadBytes(Handle, 0, *Size, Buffer, Progress);
}

VEK_STATUS _VekPraxHostIfWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, UINT32 *Data,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    return WriteBytes(Handle, Start, Size, reinterpret_cast<const UINT8 *>(Data), Progress);
}

// The value in the bytes the reads return it from: the low bytes of the data dword, in memory order.
VEK_STATUS _VekPraxHostIfWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    return WriteBytes(Handle, ByteIndex, 4, reinterpret_cast<const UINT8 *>(&Value), nullptr);
}

// WriteBytes gets the two bytes in memory order and pads the dword: 0x1234 goes into the data
// register as 0xFFFF1234, with a length of 2.
VEK_STATUS _VekPraxHostIfWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    return WriteBytes(Handle, ByteIndex, 2, reinterpret_cast<const UINT8 *>(&Value), nullptr);
}

VEK_STATUS _VekPraxHostIfWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    return WriteBytes(Handle, ByteIndex, 1, &Value, nullptr);
}

// Works in whole sectors, so bytes that share a sector with the region are erased as well. A
// caller that needs them must save them first, as _VekPraxHostIfWriteFlashRegion does.
VEK_STATUS _VekPraxHostIfEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxHostIfEraseFlashRegion\n");
    UINT32 flashSize = 0;
    const VEK_STATUS sizeStatus = VekGetFlashSize(Handle, &flashSize);
    if (sizeStatus != VEK_SUCCESS) return sizeStatus;
    // Every sector the region touches: an offset inside a sector moves the end past the next boundary too.
    UINT64 start = RegionOffset & ~UINT64{kSector - 1};
    // Offset 0x1800 with size 0x1000 gives start 0x1000 and end 0x3000, thus two sectors. The
    // 64-bit arithmetic keeps a region near the top of the 32-bit range from wrapping to a small
    // end that would pass the size check.
    const UINT64 end = (UINT64{RegionOffset} + RegionSize + kSector - 1) & ~UINT64{kSector - 1};
    if (end > flashSize) {
        VekMaskedDebugPrint(0x80000, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n",
                            RegionOffset, RegionSize, flashSize);
        return VEK_INVALID_PARAMETER;
    }
    while (start < end) {
        // Three sectors go in one command only while more than three remain, otherwise one at a
        // time: five sectors are erased as 3, 1, 1, and exactly three as 1, 1, 1. Either way the
        // step never passes end.
        const UINT8 sectors = end - start > kThreeSectors ? 3 : 1;
        PRAX_HOSTIF_FLASH_BLOCK_ERASE record;
        FillHeader(record, kFlashBlockErase, kFlashBlockErase.BufferLength);
        record.Address = BigEndian32(static_cast<UINT32>(start));
        record.NumberOfSectorsToErase = sectors;
        bool erased = false;
        {
            const VekFlashOwnershipScope ownership(Handle, TRUE);
            if (ownership.Status() != VEK_SUCCESS) return ownership.Status();  // nothing is erased without ownership
            erased = SendAndCheck(Handle, kFlashBlockErase, record);
        }
        if (!erased) {
            VekMaskedDebugPrint(0x80000, "Failed to erase region 0x%X, breaking!\n", static_cast<UINT32>(start));
            return VEK_FLASH_WRITE_FAILED;
        }
        start += UINT64{sectors} * kSector;
        // A pause between commands, taken after ownership was given up; none follows the last one.
        if (start < end) VekDelayMilliseconds(10);
    }
    return VEK_SUCCESS;
}

// The sectors the region touches are erased whole; the bytes of them outside the region are read first and
// written back.
VEK_STATUS _VekPraxHostIfWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                          UINT32 RegionOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxHostIfWriteFlashRegion\n");
    UINT32 flashSize = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &flashSize);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash size cannot be defined\n");
        return status;
    }
    const UINT64 regionEnd = UINT64{RegionOffset} + ImageSize;
    if (Image == nullptr || ImageSize == 0 || regionEnd > flashSize) {
        VekMaskedDebugPrint(0x880000, "Flash image doesn't fit flash device\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // For offset 0x1002 and 0x10 bytes: first is 0x1000, last 0x2000, head 2, regionEnd 0x1012 and
    // tailAligned 0x1010.
    const UINT32 first = RegionOffset & ~(kSector - 1);
    const UINT32 last = static_cast<UINT32>(std::min<UINT64>((regionEnd + kSector - 1) & ~UINT64{kSector - 1}, flashSize));
    const UINT32 head = RegionOffset - first;
    const UINT32 tailAligned = static_cast<UINT32>(regionEnd) & ~3u;
    // Both buffers are widened to whole dwords because ReadBytes takes only multiples of 4. In the
    // example the head buffer holds 4 bytes although 2 are needed, and the tail buffer 0xFF0
    // bytes, of which the first 2 belong to the region.
    std::vector<UINT8> headBytes((head + 3) & ~3u), tailBytes(last - tailAligned);
    if (!headBytes.empty()) status = ReadBytes(Handle, first, static_cast<UINT32>(headBytes.size()), headBytes.data(), nullptr);
    if (status == VEK_SUCCESS && !tailBytes.empty())
        status = ReadBytes(Handle, tailAligned, static_cast<UINT32>(tailBytes.size()), tailBytes.data(), nullptr);
    // Both neighbours must be in memory before the erase, which destroys them; a failed read ends
    // here with the flash unchanged.
    if (status != VEK_SUCCESS) return status;
    status = VekEraseFlashRegion(Handle, first, last - first);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Flash region cannot be erased\n");
        return status;
    }
    // The number of region bytes at the front of the tail buffer, 2 in the example. They are
    // skipped when writing back, as they hold the old content and would land on top of the new
    // image.
    const UINT32 tailSkip = static_cast<UINT32>(regionEnd) - tailAligned;
    // From here on the old content exists only in the two buffers, so a failed write leaves the
    // sectors partly filled. The first failure stops the later writes and is the result.
    if (head != 0) status = WriteBytes(Handle, first, head, headBytes.data(), nullptr);
    if (status == VEK_SUCCESS) status = WriteBytes(Handle, RegionOffset, ImageSize, Image, Progress);
    if (status == VEK_SUCCESS && tailBytes.size() > tailSkip)
        status = WriteBytes(Handle, static_cast<UINT32>(regionEnd), static_cast<UINT32>(tailBytes.size() - tailSkip),
                            tailBytes.data() + tailSkip, nullptr);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x880000, "Flash region cannot be written\n");
    return status;
}

UINT8 _VekM404GetModuleId(VEK_FLASH_MODULES Module) {
    for (const ModuleIdRow &row : kModuleIds)
        if (row.Module == Module) return row.Id;
    return 0;
}

VEK_STATUS _VekPraxHostIfFlashModuleUpdate(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    PRAX_HOSTIF_FLASH_MODULE_UPDATE record;
    FillHeader(record, kFlashModuleUpdate, kFlashModuleUpdate.BufferLength);
    record.ModuleId = _VekM404GetModuleId(Module);
    // Set from the firmware's status and not just from delivery: the firmware can take the command
    // and still refuse the module.
    bool authenticated = false;
    {
        const VekFlashOwnershipScope ownership(Handle, TRUE);
        if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
        authenticated = SendAndCheck(Handle, kFlashModuleUpdate, record);
    }
    if (!authenticated) {
        VekMaskedDebugPrint(0x80000, "Error authenticating module 0x%02x\n", record.ModuleId);
        return VEK_FLASHIMAGE_AUTHENTICATION_FAILED;
    }
    // For the other modules the update command is the whole job. The EMP image additionally has to
    // be applied, which shows as a rise of the firmware's reset counter.
    if (Module != VEK_FLASH_MODULE_EMP_IMAGE) return VEK_SUCCESS;
    UINT32 resets = 0;
    // Read before the apply command is sent; read afterwards, it could already include the reset
    // that the loop waits for.
    VekReadMacRegister32(Handle, PRAX_REG_FW_RESET_COUNT, &resets);
    PRAX_HOSTIF_FLASH_APPLY_UPDATE apply;
    FillHeader(apply, kFlashApplyUpdate, kFlashApplyUpdate.BufferLength);
    if (Send(Handle, kFlashApplyUpdate, apply) != PRAX_SUCCESS) return VEK_FLASHIMAGE_AUTHENTICATION_FAILED;
    // At most 200 polls with 1 ms between them, so the wait is roughly 200 ms plus the register
    // reads. After a rise the function waits another second before it returns, so callers go on
    // only then.
    for (UINT32 i = 0; i < 200; ++i) {
        UINT32 now = 0;
        VekReadMacRegister32(Handle, PRAX_REG_FW_RESET_COUNT, &now);
        if (now > resets) {
            VekMaskedDebugPrint(0x80000, "Succesfully applied FW update\n");
            VekDelayMilliseconds(1000);
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(1);
    }
    // The module update command had succeeded by this point; the result only says that no reset
    // was seen in time.
    return VEK_FIRMWARE_AUTHENTICATION_TIMEOUT;
}

// Has no way to report an error: if the exchange or the firmware's status fails, the result is 1,
// which a caller cannot tell from a real answer of 1.
UINT8 _VekM404GetNvmUpdateBehavior(VEK_ADAPTER_HANDLE Handle) {
    PRAX_HOSTIF_GET_FLASH_UPDATE_BEHAVIOR record;
    FillHeader(record, kGetFlashUpdateBehavior, kGetFlashUpdateBehavior.BufferLength);
    const bool sent = Send(Handle, kGetFlashUpdateBehavior, record) == PRAX_SUCCESS;
    u8 reply = 0;
    const bool statusOk = prax_get_hi_status(_VekPraxShared(Handle), &reply) == PRAX_SUCCESS;
    if (!sent || !statusOk) {
        VekMaskedDebugPrint(0x80000, "Unable to read Update Behavior 0x%02x\n", reply);
        return 1;
    }
    return record.SystemFirmwareUpdateControl;
}

// The part as the firmware describes it. A flash-information command that fails leaves the flash unidentified.
VEK_STATUS _VekM404GetSecuredFlashId(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 id = Adapter->FlashInfo.FlashId;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    _VekGetFlashChipInformationById(&id, &chip);
    PRAX_HOSTIF_FLASH_INFO record;
    FillHeader(record, kFlashInfo, kFlashInfo.BufferLength);
    // The command reads its answer back, so from here on the record holds the firmware's
    // description instead of the request.
    if (!SendAndCheck(Adapter, kFlashInfo, record)) {
        VekMaskedDebugPrint(0x80000, "Flash information not available from the firmware\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The id is used only when bit 7 of the bank byte is set: manufacturer 0x12 and first byte
    // 0x34 give 0x1234. Otherwise the fixed id 0xFAFA is looked up.
    id = (record.JedecIdBank & 0x80) != 0
             ? static_cast<UINT16>(record.JedecIdManufacturer << 8 | record.JedecId1stByte)
             : static_cast<UINT16>(0xFAFA);
    _VekGetFlashChipInformationById(&id, &chip);
    // The size comes from the firmware's reply, while the chip entry comes from the lookup by id.
    _VekSerialPopulateFlashInformation(Adapter, chip, BigEndian32(record.FlashSize));
    return VEK_SUCCESS;
}

// ---- Slot installation --------------------------------------------------------------------------------------------

namespace {

enum class FlashCondition {
    Always,
    SocVariant,         // 0x30005, 0x30006
    NotSocVariant,
    ProtectedOrSocA,    // protected mode, or the SoC-a variant in any mode
    OutsideProtected,   // not protected and not the SoC-a variant
    Blank,              // ... and blank
    Unprotected,        // ... and unprotected
};

using FlashSlotStore = void (*)(VEK_ADAPTER_STRUCTURE &Adapter);
// The lambdas capture nothing and so convert to plain function pointers, which lets the table be
// constexpr. Each one stores a single function in a single slot.
#define VEK_FLASH_SLOT(member, function) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = function; }

struct FlashSlotRow {
    FlashCondition When;
    FlashSlotStore Store;
};

// Applied in order: a later row overwrites an earlier store of the same slot.
constexpr FlashSlotRow kM404FlashSlots[] = {
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncReadFlash32, _VekPraxHostIfReadFlash32)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncReadFlash16, _VekPraxHostIfReadFlash16)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncReadFlash8, _VekPraxHostIfReadFlash8)},
    {FlashCondition::Blank, VEK_FLASH_SLOT(VekFuncReadFlash8, VekMemReadFlash8)},
    {FlashCondition::Unprotected, VEK_FLASH_SLOT(VekFuncReadFlash8, VekSerialReadFlash8)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncWriteFlash8, _VekPraxHostIfWriteFlash8)},
    {FlashCondition::Blank, VEK_FLASH_SLOT(VekFuncWriteFlash8, VekMemWriteFlash8)},
    {FlashCondition::Unprotected, VEK_FLASH_SLOT(VekFuncWriteFlash8, VekSerialWriteFlash8)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncWriteFlash16, _VekPraxHostIfWriteFlash16)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncWriteFlash32, _VekPraxHostIfWriteFlash32)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncFlashWriteEnable, _VekFlswFlashWriteEnable)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncFlashWriteDisable, _VekFlswFlashWriteDisable)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncEraseFlashRegion, _VekPraxHostIfEraseFlashRegion)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncReadFlashImage, _VekPraxHostIfReadFlashImage)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncWriteFlashRegion, _VekPraxHostIfWriteFlashRegion)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncVerifyFlash, _VekVerifyFlash)},
    {FlashCondition::OutsideProtected, VEK_FLASH_SLOT(VekFuncVerifyFlash, _VekM404DebugVerifyFlash)},
    {FlashCondition::ProtectedOrSocA, VEK_FLASH_SLOT(VekFuncWriteFlashImage, _VekM404WriteProtectedFlashImage)},
    {FlashCondition::OutsideProtected, VEK_FLASH_SLOT(VekFuncWriteFlashImage, _VekM404DebugWriteFlashImage)},
    {FlashCondition::OutsideProtected, VEK_FLASH_SLOT(VekFuncEraseFlashImage, _VekSerialEraseFlashImage)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncGetFlashModuleSizeFromBuffer, _VekM404GetFlashModuleSizeFromBuffer)},
    {FlashCondition::SocVariant, VEK_FLASH_SLOT(VekFuncIsFlashModuleSupported, _VekM405IsFlashModuleSupported)},
    {FlashCondition::NotSocVariant, VEK_FLASH_SLOT(VekFuncIsFlashModuleSupported, _VekM404IsFlashModuleSupported)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncGetFlashModuleSize, _VekM404GetFlashModuleSize)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncGetFlashModulePointerOffset, _VekM404GetFlashModulePointer)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncGetFlashModuleOffset, _VekM404GetFlashModuleOffset)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncReadFlashModule, _VekM404ReadFlashModule)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncWriteSharedFlashImageEx, _VekM404WriteSharedFlashImageEx)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncValidateImageForUpdate, _VekM404ValidateImageForUpdate)},
    {FlashCondition::Always, VEK_FLASH_SLOT(VekFuncUpdateFlashModule, _VekM404UpdateFlashModule)},
};

#undef VEK_FLASH_SLOT

// Decides for one row from the MAC type and the flash mode alone, so the same adapter state
// selects the same set of rows each time.
bool FlashRowApplies(FlashCondition When, VEK_MAC_TYPE Type, VEK_FLASH_MODE Mode) {
    const bool socA = Type == VEK_PRAX_MAC_M404EM_A;
    // The SoC-a variant counts as protected whatever its mode. In blank mode it therefore gets no
    // Blank row and keeps the host interface functions for single bytes.
    const bool outside = Mode != VEK_PROTECTED_FLASH_MODE && !socA;
    switch (When) {
        case FlashCondition::Always: return true;
        case FlashCondition::SocVariant: return Type == VEK_PRAX_MAC_M404EM_X || socA;
        // Names the one type instead of negating the line above, so a further MAC type would match
        // neither condition and keep what the slot held before.
        case FlashCondition::NotSocVariant: return Type == VEK_PRAX_MAC_M404;
        case FlashCondition::ProtectedOrSocA: return !outside;
        case FlashCondition::OutsideProtected: return outside;
        case FlashCondition::Blank: return outside && Mode == VEK_BLANK_FLASH_MODE;
        case FlashCondition::Unprotected: return outside && Mode == VEK_UNPROTECTED_FLASH_MODE;
    }
    return false;
}

}  // namespace

void _VekM404InitFlashFunctions(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Relies on the order of the enumeration: types before VEK_PRAX_MAC_M404 keep their slots
    // untouched.
    if (Adapter->VekMacType < VEK_PRAX_MAC_M404) return;
    // Asked once for all rows, so that one pass cannot mix two modes.
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Adapter);
    // On a blank M404 the 8-bit read slot first gets the host interface function and then the
    // VekMem one, which stays. The 16- and 32-bit reads have no later row and remain on the host
    // interface.
    for (const FlashSlotRow &row : kM404FlashSlots)
        if (FlashRowApplies(row.When, Adapter->VekMacType, mode)) row.Store(*Adapter);
}
