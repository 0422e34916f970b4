// Adapter module 5: the system-on-chip variant's own SPI controller, which reaches its flash in blank or debug
// mode: reads and programs of up to 64 bytes, 4 KB sector erases, the flash size found by probing, the whole
// erase and the whole-image write.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kTopic = 0x80000;
// Each transaction writes operation, address and length first and the command last, because the
// command write is what starts it; a program also fills the write port before that. Both data
// ports are used at one fixed offset for all the dwords of a transaction, so the dwords must go
// through them in buffer order.
constexpr VEK_REGISTER kOperation = 0xB70F4, kAddress = 0xB70F8, kLength = 0xB70FC, kCommand = 0xB7020,
                       kStatus = 0xB7024, kWritePort = 0xB7100, kReadPort = 0xB7300;
constexpr UINT32 kOpRead = 0x11000, kOpProgram = 0x21000, kOpErase = 0x41000;
// A read adds its dword count to the start value from bit 8 up: 64 bytes are 16 dwords, so the
// command becomes 0x80001003. Programs and erases send kStartWrite as it stands.
constexpr UINT32 kStartRead = 0x80000003, kStartWrite = 0xC0000003;
constexpr UINT32 kStatusSpiError = 0x80000000, kStatusSizeMismatch = 0x40000000;
constexpr UINT32 kSector = 4096, kTransaction = 64, kEraseLength = 16, kProgressStep = 10000;

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { VekWriteMacRegister32(Handle, Offset, Value); }

// The controller moves whole dwords: a length of 4 to 64 bytes in dwords, so no port access reaches past the
// caller's buffer.
bool LengthFits(UINT32 Length) { return Length >= 4 && Length <= kTransaction && Length % 4 == 0; }

// The transaction started: busy cleared within 500 ms (1 ms steps) and no error in the status register.
enum class Outcome { Done, Busy, SizeMismatch, SpiError };
// Every transaction ends here. The busy wait comes first because the status bits are judged only
// once the controller is idle. The erase passes a delay of 10, read and program a delay of 1.
Outcome Finish(VEK_ADAPTER_HANDLE Handle, UINT32 DelayMs) {
    if (_VekOstraIsFlashBusy(Handle, 500, DelayMs)) return Outcome::Busy;
    const UINT32 status = Read(Handle, kStatus);
    if ((status & kStatusSizeMismatch) != 0) return Outcome::SizeMismatch;
    if ((status & kStatusSpiError) != 0) return Outcome::SpiError;
    return Outcome::Done;
}

}  // namespace

// Length must be a multiple of 4 from 4 to 64, or the call returns 1 before touching a register.
// Buffer is filled only after the transaction ended without an error, so a failed read leaves it
// as it was.
VEK_STATUS _VekTdnReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Buffer, UINT8 Length) {
    if (Buffer == nullptr || !LengthFits(Length)) return 1;
    // The controller has one set of registers, so an operation still running must end before the
    // next one overwrites its address and length.
    if (_VekOstraIsFlashBusy(Handle, 500, 1)) {
        VekMaskedDebugPrint(kTopic, "ERROR: Flash is busy. Read did not succeed.\n");
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    const UINT32 dwords = Length / 4u;
    Write(Handle, kOperation, kOpRead);
    Write(Handle, kAddress, Address);
    Write(Handle, kLength, Length);
    Write(Handle, kCommand, kStartRead | dwords << 8);
    switch (Finish(Handle, 1)) {
        case Outcome::Busy:
            VekMaskedDebugPrint(kTopic, "ERROR: Flash is busy. Read flash dword failed (Offset: 0x%X).\n", Address);
            return VEK_FLASH_READ_FAILED;
        case Outcome::SizeMismatch:
            VekMaskedDebugPrint(kTopic, "ERROR: Read flash dword failed, expected data size mismatch (Offset: 0x%X).\n",
                                Address);
            return VEK_FLASH_READ_FAILED;
        case Outcome::SpiError:
            VekMaskedDebugPrint(kTopic, "ERROR: Read flash dword failed (Offset: 0x%X).\n", Address);
            return VEK_FLASH_READ_FAILED;
        case Outcome::Done: break;
    }
    // Each read of the port yields the next dword. The copy goes through memcpy because Buffer is
    // a byte pointer that need not be aligned for a dword access.
    for (UINT32 i = 0; i < dwords; ++i) {
        const UINT32 value = Read(Handle, kReadPort);
        std::memcpy(Buffer + 4 * i, &value, sizeof value);
    }
    return VEK_SUCCESS;
}

// A failed read leaves *Data untouched, unlike the 16-bit and 8-bit reads below, which store 0 in
// that case.
VEK_STATUS _VekTdnReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Data) {
    if (Data == nullptr) return 1;
    UINT8 bytes[4] = {};
    const VEK_STATUS status = _VekTdnReadFlash(Handle, Address, bytes, sizeof bytes);
    if (status == VEK_SUCCESS) std::memcpy(Data, bytes, sizeof bytes);
    return status;
}

// Reads a whole dword starting at Address itself, not at a rounded-down address, and keeps its low
// half, since the controller takes no length below 4. A failed read stores 0, so the status has to
// be checked before the value is used.
VEK_STATUS _VekTdnReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT16 *Data) {
    if (Data == nullptr) return 1;
    UINT32 value = 0;
    const VEK_STATUS status = _VekTdnReadFlash32(Handle, Address, &value);
    *Data = static_cast<UINT16>(value);
    return status;
}

VEK_STATUS _VekTdnReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Data) {
    if (Data == nullptr) return 1;
    UINT32 value = 0;
    const VEK_STATUS status = _VekTdnReadFlash32(Handle, Address, &value);
    *Data = static_cast<UINT8>(value);
    return status;
}

// Programs 4 to 64 bytes in one transaction and erases nothing; the sector write erases
// beforehand, and the image write does so unless its mode says otherwise.
VEK_STATUS _VekTdnWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Data, UINT32 Length) {
    if (Data == nullptr || !LengthFits(Length)) return 1;
    VekMaskedDebugPrint(kTopic, "Write flash: offset 0x%X, size %dB.\n", Address, Length);
    if (_VekOstraIsFlashBusy(Handle, 500, 1)) {
        VekMaskedDebugPrint(kTopic, "ERROR: Write flash not started - flash is busy.\n");
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    Write(Handle, kOperation, kOpProgram);
    Write(Handle, kAddress, Address);
    Write(Handle, kLength, Length);
    // The data has to be in the write port before the command below starts the program.
    for (UINT32 i = 0; i < Length / 4; ++i) {
        UINT32 value = 0;
        std::memcpy(&value, Data + 4 * i, sizeof value);
        Write(Handle, kWritePort, value);
    }
    Write(Handle, kCommand, kStartWrite);
    switch (Finish(Handle, 1)) {
        case Outcome::Busy:
            VekMaskedDebugPrint(kTopic, "ERROR: Write flash failed - flash is busy.\n");
            return VEK_FLASH_READ_FAILED;
        case Outcome::SizeMismatch:
            VekMaskedDebugPrint(kTopic, "ERROR: Write flash failed - expected data size mismatch.\n");
            return VEK_FLASH_READ_FAILED;
        case Outcome::SpiError:
            VekMaskedDebugPrint(kTopic, "ERROR: Write flash failed - error on SPI.\n");
            return VEK_FLASH_READ_FAILED;
        case Outcome::Done: break;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekTdnWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Data) {
    if (Data == nullptr) return 1;
    UINT8 bytes[4];
    std::memcpy(bytes, Data, sizeof bytes);
    return _VekTdnWriteFlash(Handle, Address, bytes, sizeof bytes);
}

// Sector is an index, not an address: sector 3 starts at 0x3000. A sector at or past the flash
// size is refused with 1 before any register is written.
VEK_STATUS _VekTdnEraseFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector) {
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetFlashSize(Handle, &size); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: Get flash size failed.\n");
        return status;
    }
    // The product is taken in 64 bits: sector 0x100000 gives 0x100000000, which in 32 bits would
    // wrap to 0, pass the size test and erase the first sector.
    const UINT64 address = UINT64{Sector} * kSector;
    if (address >= size) {
        VekMaskedDebugPrint(kTopic, "ERROR: Offset out of flash size.\n");
        return 1;
    }
    if (_VekOstraIsFlashBusy(Handle, 500, 10)) {
        VekMaskedDebugPrint(kTopic, "ERROR: Flash is busy. Erase did not succeed.\n");
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    Write(Handle, kOperation, kOpErase);
    Write(Handle, kAddress, static_cast<UINT32>(address));
    Write(Handle, kLength, kEraseLength);
    Write(Handle, kCommand, kStartWrite);
    switch (Finish(Handle, 10)) {
        case Outcome::Busy:
            VekMaskedDebugPrint(kTopic, "ERROR: Flash is busy. Erase failed in the middle of operation (Offset: 0x%X).\n",
                                static_cast<UINT32>(address));
            return VEK_FLASH_COULD_NOT_BE_ERASED;
        case Outcome::SpiError:
            VekMaskedDebugPrint(kTopic, "ERROR: Erase flash sector failed, try one more time (Offset: 0x%X).\n",
                                static_cast<UINT32>(address));
            return VEK_FLASH_COULD_NOT_BE_ERASED;
        case Outcome::SizeMismatch:
        case Outcome::Done: break;
    }
    return VEK_SUCCESS;
}

// Erases the sector and programs it in 64 transactions of 64 bytes. Data must hold at least 4096
// bytes, and anything beyond them is ignored. A failure part way leaves the sector erased and only
// partly written.
VEK_STATUS _VekTdnWriteFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Data, UINT32 Length) {
    if (Data == nullptr || Length < kSector) {
        VekMaskedDebugPrint(kTopic, "ERROR: InvalidParameter\n");
        return 1;
    }
    if (VEK_STATUS status = _VekTdnEraseFlashSector(Handle, Sector); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: failed to erase sector: 0x%X\n", Sector);
        return status;
    }
    for (UINT32 at = 0; at < kSector; at += kTransaction) {
        // The 32-bit product cannot wrap here, because the erase above has already refused a
        // sector whose address lies outside the flash size.
        if (VEK_STATUS status = _VekTdnWriteFlash(Handle, Sector * kSector + at, Data + at, kTransaction);
            status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "ERROR: failed to write sector: 0x%X, byte: 0x%X\n", Sector, at);
            return status;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekTdnEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetFlashSize(Handle, &size); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: Get flash size failed.\n");
        return status;
    }
    VekMaskedDebugPrint(kTopic, "Flash erase started.\n");
    VEK_STATUS status = VEK_SUCCESS;
    // Only whole sectors are erased, and the first failure ends the loop, leaving the later
    // sectors as they were.
    for (UINT32 sector = 0; sector < size / kSector && status == VEK_SUCCESS; ++sector)
        status = _VekTdnEraseFlashSector(Handle, sector);
    VekMaskedDebugPrint(kTopic, "Flash erase done.\n");
    return status;
}

// Finds the end of the flash by bisection, taking a successful dword read as proof that the
// address exists. Eleven probes with steps from 4 MB down to 4 KB cover sizes up to 8 MB.
VEK_STATUS _VekTdnDiscoverFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return 1;
    UINT32 size = 0, step = 0x400000;
    bool found = true;  // the start counts as a success: the first probe is at 4 MB
    for (UINT32 probe = 0; probe < 11; ++probe, step /= 2) {
        size = found ? size + step : size - step;
        UINT32 value = 0;
        found = _VekTdnReadFlash32(Handle, size, &value) == VEK_SUCCESS;
    }
    // For a 1 MB part the probes at 4, 2 and 1 MB fail, 0x80000 and the following ones succeed,
    // and the last success is at 0xFF000; adding one sector gives 0x100000. When the last probe
    // fails, its address is itself the end. If every probe fails, the search stops at 0x1000,
    // which is reported as 0.
    if (found)
        size += kSector;
    else if (size == kSector)
        size = 0;
    *Size = size;
    return VEK_SUCCESS;
}

VEK_STATUS _VekTdnGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return 1;
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    VEK_STATUS status = VEK_SUCCESS;
    // The probing runs only in debug mode and only until it has found a size. A search that finds
    // nothing leaves the valid flag clear, so the next call probes again.
    if (iface->IsDebugModeOn && !iface->IsDebugModeFlashSizeValid) {
        UINT32 found = 0;
        status = _VekTdnDiscoverFlashSize(Handle, &found);
        // A part that answered nothing keeps the window's size: a window of no bytes maps nothing.
        if (status == VEK_SUCCESS && found != 0) {
            flash.ActualFlashSize = found;
            VekMaskedDebugPrint(kTopic, "Flash size updated to: 0x%X (debug mode ON).\n", found);
            iface->IsDebugModeFlashSizeValid = TRUE;
            // The old mapping is released with the old size, so this has to come before
            // UsableFlashSize changes. The pointer is cleared at once, so a mapping that fails
            // below leaves null and not a stale address.
            if (flash.MappedFlashAddress != nullptr) {
                VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
                flash.MappedFlashAddress = nullptr;
            }
            flash.UsableFlashSize = found;
            if (flash.FlashAddress != 0) {
                UINT32 length = found;
                void *mapped = nullptr;
                if (VekMmapAddress(&mapped, flash.FlashAddress, &length) == VEK_SUCCESS && mapped != nullptr) {
                    flash.MappedFlashAddress = mapped;
                    VekMaskedDebugPrint(kTopic, "%s: Flash was re-mapped.\n", "_VekTdnGetFlashSize");
                }
            }
        }
    }
    *Size = flash.UsableFlashSize;
    return status;
}

// Mode bit 0x1 skips the erase and bit 0x2 skips keeping the device's own MAC addresses. The order
// is: check the size, merge the addresses into a copy, take ownership, erase, program dword by
// dword, verify, then update the checksum if addresses were kept.
VEK_STATUS _VekTdnWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Mode,
                                    VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Image == nullptr || Bytes == 0) return 1;
    if (!_VekOstraImageFitsFlash(Handle, Bytes)) return 1;
    UINT8 all = 0xFF;
    // The bytes are combined with AND, so the result stays 0xFF only when all ten are 0xFF. A
    // single other byte marks the flash as holding an image.
    for (UINT32 i = 0; i < 10; ++i) {
        UINT8 value = 0xFF;
        VekReadFlash8(Handle, i, &value);
        all &= value;
    }
    const bool keep_device = all != 0xFF && (Mode & 0x2) == 0;
    // The MAC carry works on a copy: a failure leaves the caller's image as it was and the flash untouched.
    std::vector<UINT8> copy;
    if (keep_device) {
        VekMaskedDebugPrint(kTopic, "Valid image found in flash - preserve MAC addresses\n");
        copy.assign(Image, Image + Bytes);
        if (VEK_STATUS status = _VekOstraCarryMacAddressesIntoFlashImage(Handle, copy.data(), Bytes,
                                                                          "ERROR: Problem getting SR module pointer\n");
            status != VEK_SUCCESS)
            return status;
        Image = copy.data();
    }
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: Failed to acquire flash ownership\n");
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    VEK_STATUS result = VEK_SUCCESS;
    if ((Mode & 0x1) == 0) {
        result = VekEraseFlashImage(Handle);
        if (result != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "ERROR: Flash erase failed\n");
    }
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Flash write started.\n");
        for (UINT32 at = 0; at < Bytes && result == VEK_SUCCESS; at += 4) {
            // A last part-dword is padded with erased bytes, which program nothing.
            UINT32 value = 0xFFFFFFFF;
            std::memcpy(&value, Image + at, std::min<UINT32>(4, Bytes - at));
            // Erased flash already reads as ones, so such a dword needs no transaction. When the
            // erase was skipped, old data can remain under it, and the read-back below then fails
            // the write.
            if (value != 0xFFFFFFFF) {
                // Each dword gets up to four attempts; only the last status counts.
                for (UINT32 attempt = 0; attempt < 4; ++attempt) {
                    result = _VekTdnWriteFlash32(Handle, at, &value);
                    if (result == VEK_SUCCESS) break;
                }
                if (result != VEK_SUCCESS)
                    VekMaskedDebugPrint(kTopic, "ERROR: Flash write failed on offset 0x%X (Status: 0x%X).\n", at, result);
            }
            // The offset is always a multiple of 4, so this reports once per 10000 bytes. The
            // multiplication is done in 64 bits because at * 100 passes 32 bits from about 43 MB
            // on.
            if (Progress != nullptr && at % kProgressStep < 4) Progress(static_cast<UINT32>(UINT64{at} * 100 / Bytes));
        }
        // Read back through the controller: a dword that did not take fails the write.
        for (UINT32 at = 0; at < Bytes && result == VEK_SUCCESS; at += kTransaction) {
            // The last piece is rounded up to whole dwords: with 6 bytes left, 8 are read, and the
            // two extra ones are expected to be 0xFF, matching the padding used when programming.
            const UINT32 piece = std::min<UINT32>(kTransaction, (Bytes - at + 3) & ~3u);
            UINT8 stored[kTransaction];
            UINT8 expected[kTransaction];
            std::memset(stored, 0xFF, sizeof stored);
            std::memset(expected, 0xFF, sizeof expected);
            std::memcpy(expected, Image + at, std::min(piece, Bytes - at));
            const bool read = _VekTdnReadFlash(Handle, at, stored, static_cast<UINT8>(piece)) == VEK_SUCCESS;
            if (!read || std::memcmp(stored, expected, piece) != 0) {
                // Looks for the first differing byte for the message. After a failed read there is
                // nothing to compare, so the start of the piece is reported.
                UINT32 first = at;
                while (read && first + 1 < at + piece && stored[first - at] == expected[first - at]) ++first;
                VekMaskedDebugPrint(0x880000, "ERROR: Flash verification failed at offset 0x%X\n", first);
                result = VEK_FLASH_WRITE_FAILED;
            }
        }
        VekMaskedDebugPrint(kTopic, "Flash write done.\n");
    }
    if (result == VEK_SUCCESS && keep_device) {
        result = _VekOstraBlankFlashUpdateChecksum(Handle);
        if (result != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "ERROR: Failed to update checksum\n");
    }
    // Reported after a failure as well: 100 means that the work has ended, and only the returned
    // status tells how.
    if (Progress != nullptr) Progress(100);
    return result;
}

VEK_STATUS _VekTdnWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes,
                                  VEK_WRITE_FLASH_CALLBACK Progress) {
    return _VekTdnWriteFlashImageEx(Handle, Image, Bytes, 0, Progress);
}
