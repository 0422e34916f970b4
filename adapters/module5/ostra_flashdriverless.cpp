// Adapter module 5: the flash and the shadow RAM through the operating system's network driver (driverless
// mode): the flash size found by probing, reads of 8, 16 and 32 bits, the whole image and modules in 4 KB pages,
// the shadow-RAM buffer read, and the shadow-RAM image written as one NVM write transaction.
#include <algorithm>
#include <cstring>

#include "linuxdevice_i.h"
#include "ostra_flashmap.h"
#include "ostra_reset.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// These two masks are the topics given to VekMaskedDebugPrint: flash work logs under the first,
// shadow-RAM work under the second.
constexpr UINT32 kFlashTopic = 0x80000, kEepromTopic = 0x40000;
// The budget divided by the pause gives 1800 repeats at most for one request that stays busy.
constexpr UINT32 kBusyRetryMilliseconds = 100, kBusyBudgetMilliseconds = 180000;
// kInitEeprom is a bit tested in Handle->InitFlags before the shadow RAM is written. The firmware
// version offset below counts bytes from the start of the EMP image module.
constexpr UINT32 kPage = 4096, kInitEeprom = 0x20000000;
constexpr UINT32 kFirmwareVersionOffset = 968;

// The adapter comes back by value, so each caller owns its copy. The lambdas given to WhileBusy
// hold that copy by reference, which is sound because the retries end before the caller returns.
VEK_OS_ADAPTER OsAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return os;
}

// A base-driver request asked again every 100 ms while the driver answers "Flash is busy.", for 180 s.
template <class Request> VEK_STATUS WhileBusy(Request request) {
    // The first request goes out without a pause, so a driver that is not busy costs no delay.
    VEK_STATUS status = request();
    // Any status other than busy, success or error, ends the loop at once. `waited` adds up the
    // pauses alone, so the time spent inside the requests comes on top of the 180 s. When the
    // budget runs out the caller gets VEK_FLASH_IS_BUSY itself.
    for (UINT32 waited = 0; status == VEK_FLASH_IS_BUSY && waited < kBusyBudgetMilliseconds;
         waited += kBusyRetryMilliseconds) {
        VekDelayMilliseconds(kBusyRetryMilliseconds);
        status = request();
    }
    return status;
}

// With Pointer 0 the callers here count Offset from the start of flash. A module read passes the
// module's pointer word instead, and Offset then counts from the start of that module.
VEK_STATUS ReadBytes(VEK_ADAPTER_HANDLE Handle, UINT8 Pointer, UINT32 Offset, UINT8 *Data, UINT32 Length) {
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    return WhileBusy([&] { return _VekBaseDriverReadFlash(&os, Pointer, Offset, Data, Length); });
}

// One read of `Bytes` (1, 2 or 4) at a flash byte that leaves room for them inside the flash.
VEK_STATUS ReadSmall(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 *Data, UINT32 Bytes) {
    if (Data == nullptr) return 1;
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetFlashSize(Handle, &size); status != VEK_SUCCESS) return status;
    // Testing Byte against the size first keeps the subtraction from wrapping. With a size of
    // 0x800000, four bytes at 0x7FFFFE are refused because 2 bytes remain, while two bytes there
    // pass.
    if (Byte >= size || size - Byte < Bytes) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    // A 16-bit read across a 4 KB boundary is two byte reads.
    if (Bytes == 2 && Byte % kPage == kPage - 1) {
        // For Byte 0xFFF the two reads go to 0xFFF and 0x1000. If the second one fails, Data[0] is
        // already filled, so a caller must go by the status and not by the buffer.
        if (VEK_STATUS status = ReadBytes(Handle, 0, Byte, Data, 1); status != VEK_SUCCESS) return status;
        return ReadBytes(Handle, 0, Byte + 1, Data + 1, 1);
    }
    return ReadBytes(Handle, 0, Byte, Data, Bytes);
}

}  // namespace

// The size is found once and kept in the handle's FlashInfo. Later calls return the kept value and
// send nothing to the driver.
VEK_STATUS _VekOstraBaseDriverGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return 1;
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.ActualFlashSize != 0) {
        VekMaskedDebugPrint(kFlashTopic, "Flash size read from structure.\n");
        *Size = flash.ActualFlashSize;
        return VEK_SUCCESS;
    }
    // The order must run from large to small: on a 4 MB flash the probe at 0x7FFFFF fails and the
    // one at 0x3FFFFF succeeds, whereas starting with 2 MB would succeed at 0x1FFFFF and report
    // too little.
    for (UINT32 candidate : {0x800000u, 0x400000u, 0x200000u}) {
        UINT8 last = 0;
        // The probe uses ReadBytes because ReadSmall first asks for the flash size, which is the
        // value being looked for here. Whatever the reason for a failed read, the next smaller
        // size is tried.
        if (ReadBytes(Handle, 0, candidate - 1, &last, 1) == VEK_SUCCESS) {
            flash.ActualFlashSize = candidate;
            *Size = candidate;
            VekMaskedDebugPrint(kFlashTopic, "Read flash size is %d.\n", candidate);
            return VEK_SUCCESS;
        }
    }
    // ActualFlashSize is still 0 at this point, so the next call probes again instead of
    // remembering the failure.
    VekMaskedDebugPrint(kFlashTopic, "Error. Flash doesn't exist.\n");
    *Size = 0;
    return VEK_FLASH_DOES_NOT_EXIST;
}

VEK_STATUS _VekOstraBaseDriverReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 *Data) {
    return ReadSmall(Handle, Byte, Data, 1);
}

VEK_STATUS _VekOstraBaseDriverReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 *Data) {
    UINT8 bytes[2] = {};
    // A null Data is handed on as a null buffer, so ReadSmall rejects it with 1 and the assignment
    // below is not reached.
    const VEK_STATUS status = ReadSmall(Handle, Byte, Data == nullptr ? nullptr : bytes, 2);
    // The byte at the lower address is the low half: 0x34 followed by 0x12 gives 0x1234. On
    // failure the caller's value is left as it was.
    if (status == VEK_SUCCESS) *Data = static_cast<UINT16>(bytes[0] | bytes[1] << 8);
    return status;
}

VEK_STATUS _VekOstraBaseDriverReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data) {
    UINT8 bytes[4] = {};
    const VEK_STATUS status = ReadSmall(Handle, Byte, Data == nullptr ? nullptr : bytes, 4);
    // The four bytes are copied in flash order, so the value they form follows the byte order of
    // the host; on a little-endian host the first byte is the lowest. The local array also keeps a
    // failed read away from the caller's variable.
    if (status == VEK_SUCCESS) std::memcpy(Data, bytes, sizeof bytes);
    return status;
}

// Size carries the buffer's capacity in and, when that is too small, the needed size out. After a
// successful read it still holds the capacity the caller gave, not the number of bytes read.
VEK_STATUS _VekOstraBaseDriverReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                             VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Buffer == nullptr || Size == nullptr) return 1;
    UINT32 flash = 0;
    if (VEK_STATUS status = VekGetFlashSize(Handle, &flash); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not retrieve flash size.\n");
        return status;
    }
    // A caller can pass a Size of 0 with a non-null Buffer to learn how much memory the image
    // takes. Nothing has been read from the flash into Buffer at this point.
    if (*Size < flash) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Buffer is too small.\n");
        *Size = flash;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // Rounded up so that a partial last page would still be read; 0x800000 bytes make 2048 pages.
    const UINT32 pages = (flash + kPage - 1) / kPage;
    for (UINT32 page = 0; page < pages; ++page) {
        const UINT32 at = page * kPage, length = std::min(kPage, flash - at);
        // A failed page ends the read, and the pages before it stay in Buffer.
        if (VEK_STATUS status = ReadBytes(Handle, 0, at, Buffer + at, length); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "Error: Can not read Flash page %d (offset: %d).\n", page, at);
            return status;
        }
        // The percentage is taken from the page just read, counted from 0. With 2048 pages the
        // first call reports 0 and the last one 2047 * 100 / 2048 = 99, so completion is told by
        // the returned status.
        if (Progress != nullptr) Progress(static_cast<UINT32>(UINT64{page} * 100 / pages));
    }
    return VEK_SUCCESS;
}

// Reads part of a module. Other modules are reached through their pointer word, but the shadow RAM
// has none, so its pointer stays 0 and Offset is turned into a flash address in the active bank.
VEK_STATUS _VekOstraBaseDriverReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                              UINT8 *Buffer, UINT32 Bytes) {
    UINT8 pointer = 0;
    if (Module != VEK_FLASH_MODULE_SHADOW_RAM) {
        if (VEK_STATUS status = VekGetFlashModulePointerOffset(Handle, Module, &pointer); status != VEK_SUCCESS)
            return status;
    }
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &size); status != VEK_SUCCESS) return status;
    if (Buffer == nullptr || Offset >= size) return 1;
    // Offset is known to be below the size here, so the subtraction cannot wrap, as Offset + Bytes
    // could for large values.
    if (size - Offset < Bytes) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Requested Offset+BufferSize overlaps module size.\n");
        return 1;
    }
    // The buffer is preset to the value of erased flash, so after a failed read the part not
    // reached holds 0xFF and not old data. Parameter errors return earlier and leave the buffer
    // alone.
    std::memset(Buffer, 0xFF, Bytes);
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM) {
        // The active bank: bits 7:6 of its first word 01.
        UINT16 first = 0, second = 0;
        // A failed read of the first word counts the same as an invalid bank, so the second bank
        // still gets its chance.
        const bool bank0 = VekReadEeprom16(Handle, 0, &first) == VEK_SUCCESS && (first & 0xC0) == 0x40;
        if (!bank0) {
            // The reader takes word addresses: word 0x8000 is byte 0x10000, the start of the
            // second bank.
            if (VekReadEeprom16(Handle, 0x8000, &second) != VEK_SUCCESS || (second & 0xC0) != 0x40) {
                VekMaskedDebugPrint(kFlashTopic, "Error: Can't read number of active Shadow RAM bank.\n");
                return VEK_ADAPTER_HAS_NO_EEPROM;
            }
            // Offset was checked against the module size before this shift, so the check must stay
            // above it. Offset 0x20 becomes flash address 0x10020.
            Offset += 0x10000;
        }
    }
    // Counts the pieces read so far and serves the error message alone; it is not a flash page
    // number when Offset is above the first page.
    UINT32 page = 0;
    for (UINT32 done = 0; done < Bytes; ++page) {
        // Each piece stops at a 4 KB boundary. For Offset 0x1F00 and 0x300 bytes the first piece
        // is 0x100 long, and the second takes the other 0x200 from 0x2000 on.
        const UINT32 at = Offset + done, piece = std::min(kPage - at % kPage, Bytes - done);
        if (VEK_STATUS status = ReadBytes(Handle, pointer, at, Buffer + done, piece); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "Error: Can not read Flash Module %d, page %d (offset: %d).\n",
                                static_cast<int>(Module), page, at);
            return status;
        }
        done += piece;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraBaseDriverReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT32 Count,
                                                 UINT16 *Buffer) {
    if (Buffer == nullptr || Count == 0) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Invalid parameter.\n");
        return 1;
    }
    UINT32 size = 0;
    // Whatever went wrong in the size query, the caller sees this one status.
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Can not retrieve Eeprom size.\n");
        return VEK_EEPROM_SIZE_IS_INCORRECT;
    }
    // Word, Count and size are all in 16-bit words here; the change to bytes comes after the
    // check.
    if (Word >= size || size - Word < Count) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Offset is beyond Eeprom limit.\n");
        return 1;
    }
    // Word 0x10 with Count 4 becomes byte offset 0x20 and 8 bytes. The module read finds the
    // active bank, so this method need not know about banks.
    return _VekOstraBaseDriverReadFlashModule(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Word * 2,
                                              reinterpret_cast<UINT8 *>(Buffer), Count * 2);
}

// Closes a transaction after a failed write. Module 0 stands for the shadow RAM and uses pointer
// 0; another module is closed through its own pointer word. The write methods drop this status and
// return the error that led them here.
VEK_STATUS _VekOstraBaseDriverStopTransaction(VEK_ADAPTER_HANDLE Handle, UINT8 Module) {
    UINT8 pointer = 0;
    if (Module != 0) {
        if (VEK_STATUS status =
                VekGetFlashModulePointerOffset(Handle, static_cast<VEK_FLASH_MODULES>(Module), &pointer);
            status != VEK_SUCCESS)
            return status;
    }
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    // The stop request goes through the write call with a length of 1, so it needs a byte to point
    // at.
    UINT8 dummy = 0;
    return WhileBusy([&] { return _VekBaseDriverWriteFlash(&os, VEK_IOCTL_STOP_TRANSACTION, pointer, 0, &dummy, 1); });
}

// Words outside the middle pages are sent one at a time and may be skipped, while the middle goes
// out in whole pages. Current, when given, holds the present contents and must be as long as the
// part of the image that is written. The unnamed flag has no effect.
VEK_STATUS _VekOstraBaseDriverWriteSharedEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                     BOOLEAN WriteMac, BOOLEAN, UINT16 *Current) {
    const char *name = "_VekOstraBaseDriverWriteSharedEepromImage";
    if ((Handle->InitFlags & kInitEeprom) == 0) {
        VekMaskedDebugPrint(kEepromTopic, "%s: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n", name);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT8 stored[4] = {};
    // The version is needed later to tell which words are module pointers, so a failure here stops
    // the work before anything is written.
    if (VEK_STATUS status = VekReadFlashModule(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, kFirmwareVersionOffset, stored, 4);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Can't read flash module.\n");
        return status;
    }
    UINT32 swapped = 0;
    std::memcpy(&swapped, stored, sizeof swapped);
    // The version is stored with its 16-bit halves swapped: 0x00150004 as read becomes 0x00040015.
    const UINT32 version = swapped << 16 | swapped >> 16;
    VekMaskedDebugPrint(kEepromTopic, "FW version from flash: %X.\n", version);
    // The helper gets the caller's own buffer, not a copy, and must run before the loop because
    // the loop sends straight from that buffer.
    if (!WriteMac) {
        if (VEK_STATUS status = _VekOstraWriteMacAddressToImage(Handle, Image, Words); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "%s: Can not update image to write", name);
            return status;
        }
    }
    // Nothing past the shadow RAM is sent.
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetEepromSize(Handle, &size); status != VEK_SUCCESS) return status;
    // The smaller word count is taken before doubling, so an oversized Words cannot wrap the byte
    // count.
    const UINT32 bytes = std::min(Words, size) * 2;
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    // The start request goes with the first write really sent. Skipped words leave `kind` alone,
    // so a transaction still opens properly when the image begins with unchanged words.
    VEK_IOCTL_ACCESS_TYPE kind = VEK_IOCTL_START_TRANSACTION;
    UINT32 grid = 1000;
    for (UINT32 at = 0; at < bytes;) {
        UINT32 chunk = 2;
        // Since the steps before it are 2 bytes long, `at` lands exactly on 0x1000. A full bank
        // takes 14 pages up to 0xF000, then goes on word by word. The pages are sent without a
        // look at Current or at pointer words.
        if (at >= 0x1000 && at < 0xF000) {
            chunk = std::min({kPage, 0xF000 - at, bytes - at});  // whole pages, the last cut at the image's end
            grid = 20000;
        } else {
            const UINT32 word = at / 2;
            grid = 1000;
            // A word is left out when it already has the wanted value, or when it is a module
            // pointer, which must keep describing the layout on the device. Without Current,
            // pointers are the sole reason to skip.
            if ((Current != nullptr && Current[word] == Image[word]) ||
                _VekOstraIsFlashModulePointer(Handle, version, word)) {
                at += 2;
                continue;
            }
        }
        VekMaskedDebugPrint(kEepromTopic, "Write offset: 0x%X, data size %d.\n", at, chunk);
        UINT8 *data = reinterpret_cast<UINT8 *>(Image) + at;
        const VEK_STATUS status =
            WhileBusy([&] { return _VekBaseDriverWriteFlash(&os, kind, 0, at, data, chunk); });
        // A protected region is not an error: the loop carries on past it with the transaction
        // open, so a successful return does not prove that each word was changed.
        if (status != VEK_SUCCESS && status != VEK_FLASH_REGION_PROTECTED) {
            _VekOstraBaseDriverStopTransaction(Handle, 0);
            VekMaskedDebugPrint(kEepromTopic, "Error: Can not write Shadow RAM, offset: %d.\n", at);
            return status;
        }
        // Set after a write that succeeded or met a protected region, so later writes join the
        // open transaction instead of starting another.
        kind = VEK_IOCTL_CONTINUE_TRANSACTION;
        // The next write must wait until the driver has finished this one. A single word is polled
        // on a finer grid (1000) than a page (20000).
        if (VEK_STATUS ready = _VekOstraBaseDriverWaitForDriverReadiness(Handle, 4000, grid); ready != VEK_SUCCESS) {
            // The transaction is not left open: the driver would refuse every access after it.
            _VekOstraBaseDriverStopTransaction(Handle, 0);
            return ready;
        }
        at += chunk;
    }
    // The checksum has to follow the last write because it covers the new contents. The error
    // returns in the loop skip it.
    const VEK_STATUS status = VekUpdateEepromChecksum(Handle);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kEepromTopic, "Error: Can not update Shadow RAM checksum in flash.\n");
    return status;
}

// ---- Module updates through the operating system's network driver ------------------------------------------------

namespace {

constexpr UINT32 kCompletionWaitMs = 180000, kCompletionGridUs = 100000;  // erase and module completion
// The readiness wait takes its time limit in milliseconds and its polling step in microseconds, so
// the two constants of a pair must not be mixed up.
constexpr UINT32 kPageWaitMs = 4000, kPageGridUs = 20000;                  // between pages, and before an update
constexpr UINT32 kResetPauseMs = 5000;

// Erase and write both ask this before they send anything, and both turn a refusal into
// VEK_WRONG_MODULE_FOR_DEVICE.
bool ModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    if (VekIsFlashModuleSupported(Handle, Module)) return true;
    VekMaskedDebugPrint(kFlashTopic, "Error: Flash Module %d is not supported by this device.\n",
                        static_cast<int>(Module));
    return false;
}

}  // namespace

// Erases the free area that stages the module, not the module itself, so the copy in use stays in
// place. The length comes from the module's size and the address from the free area's pointer.
VEK_STATUS _VekOstraBaseDriverEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    if (!ModuleSupported(Handle, Module)) return VEK_WRONG_MODULE_FOR_DEVICE;
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not retrieve module size.\n");
        return status;
    }
    // The lookup can succeed without setting its result, as for the shadow RAM, which has no free
    // area. The count is no module, so the start value does not name a real one by accident.
    auto fpa = static_cast<VEK_FLASH_MODULES>(VEK_FLASH_MODULE_COUNT);
    if ((status = _VekOstraGetFlashModuleFpa(Handle, Module, &fpa)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not retrieve FPA type for specified module.\n");
        return status;
    }
    UINT8 pointer = 0;
    if ((status = VekGetFlashModulePointerOffset(Handle, fpa, &pointer)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not retrieve module pointer for specified FPA.\n");
        return status;
    }
    // The erase request counts 4 KB sectors, rounded up: a module of 0x122000 bytes takes 290.
    const UINT32 units = (size + kPage - 1) / kPage;
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    status = WhileBusy([&] { return _VekBaseDriverEraseFlashModule(&os, pointer, static_cast<UINT16>(units)); });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not erase FPA.\n");
        return status;
    }
    // An accepted request does not mean a finished erase, and a write must not begin before it
    // ends; hence the long limit of 180 s.
    if ((status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kCompletionWaitMs, kCompletionGridUs)) !=
        VEK_SUCCESS)
        VekMaskedDebugPrint(kFlashTopic, "Error: Timeout waiting for erase completion.\n");
    return status;
}

// Writes a whole module from its start in one transaction. The unnamed offset is ignored, and
// Bytes must match the module's size exactly, so a partial update is refused.
VEK_STATUS _VekOstraBaseDriverWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32,
                                               UINT8 *Buffer, UINT32 Bytes) {
    if (!ModuleSupported(Handle, Module)) return VEK_WRONG_MODULE_FOR_DEVICE;
    // The shadow RAM has no pointer word to write through;
    // _VekOstraBaseDriverWriteSharedEepromImage handles it.
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM) return 1;
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &size);
    if (status != VEK_SUCCESS) return status;
    if (Buffer == nullptr || Bytes != size) {
        VekMaskedDebugPrint(kFlashTopic,
                            "Error: Data buffer wrong size or buffer doesn't exist, buffer address %X buffer size: %X, "
                            "module size %X.\n",
                            static_cast<UINT32>(reinterpret_cast<UINTN>(Buffer)), Bytes, size);
        return 1;
    }
    UINT8 pointer = 0;
    if ((status = VekGetFlashModulePointerOffset(Handle, Module, &pointer)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Can not get module pointer.\n");
        return status;
    }
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    for (UINT32 at = 0; at < Bytes; at += kPage) {
        // A module of 0x3000 bytes is sent as start at 0, continue at 0x1000 and stop at 0x2000;
        // one of 0x2000 bytes has no middle page.
        const UINT32 length = std::min(kPage, Bytes - at);
        // The last page closes the transaction (a module of one page is a single access).
        const VEK_IOCTL_ACCESS_TYPE kind = at + length >= Bytes ? VEK_IOCTL_STOP_TRANSACTION
                                           : at == 0            ? VEK_IOCTL_START_TRANSACTION
                                                                : VEK_IOCTL_CONTINUE_TRANSACTION;
        VekMaskedDebugPrint(kFlashTopic, "Write offset: 0x%X, data size %d.\n", at, length);
        status = WhileBusy([&] { return _VekBaseDriverWriteFlash(&os, kind, pointer, at, Buffer + at, length); });
        if (status != VEK_SUCCESS) {
            // The transaction is not left open: the driver would refuse every access after it.
            if (kind != VEK_IOCTL_STOP_TRANSACTION) _VekOstraBaseDriverStopTransaction(Handle, static_cast<UINT8>(Module));
            VekMaskedDebugPrint(kFlashTopic, "Error: Can not write Flash %d, offset: %d.\n", static_cast<int>(Module),
                                at);
            return status;
        }
        // After the last page this short wait is left out, since the completion wait further down
        // covers it with a longer limit.
        if (kind != VEK_IOCTL_STOP_TRANSACTION &&
            (status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kPageWaitMs, kPageGridUs)) != VEK_SUCCESS) {
            _VekOstraBaseDriverStopTransaction(Handle, static_cast<UINT8>(Module));
            return status;
        }
    }
    // Writing this image is followed by an EMP reset. If its end cannot be confirmed, a 5 s pause
    // takes its place and the update is not failed; the readiness wait below decides the result.
    if (Module == VEK_OSTRA_MODULE_EMP_IMAGE) {
        if (_VekOstraWaitForResetCompletion(Handle) != VEK_SUCCESS)
            VekDelayMilliseconds(kResetPauseMs);
        else
            VekMaskedDebugPrint(kFlashTopic, "EMP reset is finished.\n");
    }
    VekMaskedDebugPrint(kFlashTopic, "Waiting for update module 0x%X completion.\n", static_cast<UINT32>(Module));
    // The driver accepting the last page is not the end of the update, so success is reported
    // after it is ready again.
    status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kCompletionWaitMs, kCompletionGridUs);
    if (status == VEK_TIMEOUT_ERROR)
        VekMaskedDebugPrint(kFlashTopic, "Error: Waiting for completion timeout.\n");
    else if (status != VEK_SUCCESS)
        VekMaskedDebugPrint(kFlashTopic, "Error: Can't finish waiting for completion - error 0x%X occus.\n", status);
    return status;
}

// The order is fixed: the driver must be ready, then the free area is erased, then the module is
// written into it. A failure in one step keeps the later ones from starting.
VEK_STATUS _VekOstraBaseDriverUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                                UINT8 *Buffer, UINT32 Bytes) {
    VEK_STATUS status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kPageWaitMs, kPageGridUs);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Waiting for driver readiness failed, probably driver is not supporting "
                                         "extended communication.\n");
        return status;
    }
    // The shadow RAM has no free area to erase. The write below also turns it down and returns 1.
    if (Module != VEK_FLASH_MODULE_SHADOW_RAM) {
        VekMaskedDebugPrint(kFlashTopic, "Erasing FPA for module 0x%X.\n", static_cast<UINT32>(Module));
        if ((status = _VekOstraBaseDriverEraseFlashModuleFpa(Handle, Module)) != VEK_SUCCESS) return status;
    }
    VekMaskedDebugPrint(kFlashTopic, "Writing module 0x%X.\n", static_cast<UINT32>(Module));
    return _VekOstraBaseDriverWriteFlashModule(Handle, Module, Offset, Buffer, Bytes);
}
