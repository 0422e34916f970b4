// Adapter module 5: byte access to the 40 Gb flash in every mode. Reads go through the flash window when it is
// mapped, the serial pins in blank mode, else the firmware's NVM read; writes (blank or debug mode only) go
// through the window or the byte-program register pair. The blank NVM adds 4 KB sectors, the whole-flash erase,
// the valid bank, whole-image read and write, the checksum kept in flash, and the flash-module reads.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemflash.h"
#include "vekos.h"
#include "vekserialflash.h"

namespace {

// These are log topics: kFlashTopic carries the flow of flash operations, while kErrorTopic marks
// a byte program that failed, an image too large for the part and a failed read-back.
constexpr UINT32 kFlashTopic = 0x80000, kErrorTopic = 0x880000;
constexpr VEK_REGISTER kFlashCtl = 0xB6120, kFlashData = 0xB6124, kSpiCommand = 0xB7020;
// Bits of OSTRA_REG_FLA. The sector erase bit is combined with a sector number in the same write,
// whereas the whole-flash erase bit is merged into the value the register already holds.
constexpr UINT32 kFlaBusy = 0x40000000, kFlaSectorErase = 0x20000000, kFlaWholeErase = 0x80000000;
// Bits of kFlashCtl. Done, busy and error are polled as status; kCtlProgram is the command, placed
// above the 24 address bits in the same register.
constexpr UINT32 kCtlDone = 0x80000000, kCtlBusy = 0x40000000, kCtlError = 0x08000000, kCtlProgram = 0x05000000;
// A bank of 0x10000 bytes spans 16 sectors, so the second bank begins at sector 16. kProgressStep
// is the distance in bytes between two progress callbacks.
constexpr UINT32 kSector = 4096, kBankBytes = 0x10000, kProgressStep = 10000;

ostra_hw *Hw(VEK_ADAPTER_HANDLE Handle) { return _VekOstraShared(Handle); }
bool Blank(VEK_ADAPTER_HANDLE Handle) { return Hw(Handle)->nvm.blank_nvm_mode != 0; }
bool Debug(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->IsDebugModeOn != 0; }
bool Mapped(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.MappedFlashAddress != nullptr; }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// Shared refusal for both erase routines when the part is still busy before they start. Nothing
// has been written to the erase register at that point.
VEK_STATUS FlashBusy() {
    VekMaskedDebugPrint(kFlashTopic, "Flash is busy (or you are in the normal programming mode)and is not clearing. "
                                     "Erase did not succeed.\n");
    return VEK_FLASH_WRITE_FAILED;
}

// Polls FLA every 10 ms while busy, up to `Polls` times; true once idle.
bool WaitIdle(VEK_ADAPTER_HANDLE Handle, UINT32 Polls) {
    // Each poll that finds the part busy costs 10 ms, so 200 polls wait about 2 seconds and 40000
    // about 400 seconds. The read after the loop catches an erase that ended during the last
    // delay.
    for (UINT32 poll = 0; poll < Polls; ++poll) {
        if ((Read(Handle, OSTRA_REG_FLA) & kFlaBusy) == 0) return true;
        VekDelayMilliseconds(10);
    }
    return (Read(Handle, OSTRA_REG_FLA) & kFlaBusy) == 0;
}

}  // namespace

// Waits for the part to go idle rather than only sampling it, so a caller can be held for the
// whole timeout before TRUE comes back. Zero for either time selects its default, 500 ms in steps
// of 10 ms.
BOOLEAN _VekOstraIsFlashBusy(VEK_ADAPTER_HANDLE Handle, UINT32 TimeoutMs, UINT32 DelayMs) {
    const UINT32 timeout = TimeoutMs == 0 ? 500 : TimeoutMs, delay = DelayMs == 0 ? 10 : DelayMs;
    // The busy bit alone: an erase runs whether or not the serial pins were requested.
    const bool soc = Handle->VekMacType == VEK_OSTRA_MAC_M503;
    const VEK_REGISTER reg = soc ? kSpiCommand : OSTRA_REG_FLA;
    const UINT32 bit = soc ? 0x80000000u : kFlaBusy;
    // The register is read before the time is checked, so an idle part returns at once and a last
    // read follows the final delay. With the defaults that is 51 reads and 50 delays. A timeout
    // that is not a multiple of the step is rounded up: 25 ms in 10 ms steps waits 30 ms.
    for (UINT32 waited = 0;; waited += delay) {
        if ((Read(Handle, reg) & bit) == 0) return FALSE;
        if (waited >= timeout) return TRUE;
        VekDelayMilliseconds(delay);
    }
}

// Length is an access code, not a byte count: the firmware path and the write path turn it into
// bytes with 1 << Length, so the 8, 16 and 32 bit codes must stay 0, 1 and 2. The order of the
// paths matters: a mapped window wins even in blank mode, and the firmware is asked only when
// neither of the others applies.
VEK_STATUS _VekOstraReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data, UINT32 Length) {
    if (Data == nullptr || Length > VEK_FLASH_32BIT_ACCESS) return 1;
    if (Mapped(Handle)) {
        if (_VekOstraIsFlashBusy(Handle, 0, 0)) {
            VekMaskedDebugPrint(kFlashTopic, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
            return VEK_FLASH_READ_FAILED;
        }
        if (Length == VEK_FLASH_8BIT_ACCESS) {
            // The narrow reads go through a local of the right width, so the upper bits of *Data
            // end up zero. *Data is stored even when the read fails, so the caller has to look at
            // the status first.
            UINT8 value = 0;
            const VEK_STATUS status = VekMemReadFlash8(Handle, Byte, &value);
            *Data = value;
            return status;
        }
        if (Length == VEK_FLASH_16BIT_ACCESS) {
            UINT16 value = 0;
            const VEK_STATUS status = VekMemReadFlash16(Handle, Byte, &value);
            *Data = value;
            return status;
        }
        return VekMemReadFlash32(Handle, Byte, Data);
    }
    if (Blank(Handle)) {
        // From here on every path must reach the release below, which is why the three widths
        // record a status instead of returning.
        if (_VekOstraRequestSerialFlashAccess(Handle) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "FLASH bit banging read failed - FLASH access was not granted.\n");
            return VEK_FLASH_READ_FAILED;
        }
        VEK_STATUS status = VEK_SUCCESS;
        if (Length == VEK_FLASH_8BIT_ACCESS) {
            UINT8 value = 0;
            status = VekSerialReadFlash8(Handle, Byte, &value);
            *Data = value;
        } else if (Length == VEK_FLASH_16BIT_ACCESS) {
            UINT16 value = 0;
            status = VekSerialReadFlash16(Handle, Byte, &value);
            *Data = value;
        } else {
            status = VekSerialReadFlash32(Handle, Byte, Data);
        }
        _VekOstraReleaseSerialFlashAccess(Handle);
        return status;
    }
    // The firmware's NVM read, under the ownership the caller holds or, when it holds none, under read
    // ownership taken for this read alone.
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return VEK_FLASH_READ_FAILED;
    // Only 1, 2 or 4 bytes are filled in by the read, so the zero start keeps the upper bytes
    // clean for the short lengths.
    UINT32 value = 0;
    const INT32 read =
        ostra_aq_read_nvm(Hw(Handle), 0, Byte, static_cast<UINT16>(1u << Length), &value, TRUE, nullptr);
    // Ownership ends before the result is examined, so success and failure give it up alike. On
    // this path a failure leaves *Data as it was.
    ownership.End();
    if (read != OSTRA_SUCCESS) return VEK_FLASH_READ_FAILED;
    *Data = value;
    return VEK_SUCCESS;
}

// The value passes through a zeroed 32-bit local, so a failed read that delivers nothing stores 0
// in *Data along with the error status.
VEK_STATUS _VekOstraReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 *Data) {
    if (Data == nullptr) return 1;
    UINT32 value = 0;
    const VEK_STATUS status = _VekOstraReadFlash(Handle, Byte, &value, VEK_FLASH_8BIT_ACCESS);
    *Data = static_cast<UINT8>(value);
    return status;
}

VEK_STATUS _VekOstraReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 *Data) {
    if (Data == nullptr) return 1;
    UINT32 value = 0;
    const VEK_STATUS status = _VekOstraReadFlash(Handle, Byte, &value, VEK_FLASH_16BIT_ACCESS);
    *Data = static_cast<UINT16>(value);
    return status;
}

VEK_STATUS _VekOstraReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data) {
    return _VekOstraReadFlash(Handle, Byte, Data, VEK_FLASH_32BIT_ACCESS);
}

// Programs one byte in two phases: wait for the controller to be ready, then load data and command
// and wait for done. The status tells the phases apart: VEK_RESOURCE_IS_UNAVAILABLE means it never
// became ready and nothing was sent, VEK_FLASH_WRITE_FAILED means the command was sent but was
// refused or did not finish. It does not erase, and it does not check the mode;
// _VekOstraWriteFlash does that for its callers.
VEK_STATUS _VekOstraEmpWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 Data) {
    VEK_STATUS status = VEK_RESOURCE_IS_UNAVAILABLE;
    for (UINT32 poll = 0; poll < 100; ++poll) {
        const UINT32 ctl = Read(Handle, kFlashCtl);
        // Ready means done set with both busy and error clear, so an error bit that stays set also
        // keeps a new command from being sent. The wait is at most 100 polls of 5 microseconds,
        // about half a millisecond.
        if ((ctl & kCtlDone) != 0 && (ctl & (kCtlBusy | kCtlError)) == 0) {
            status = VEK_SUCCESS;
            break;
        }
        VekDelayMicroseconds(5);
    }
    if (status == VEK_SUCCESS) {
        // The data register has to be loaded first, because the next write carries the program
        // command that uses it.
        VekWriteMacRegister32(Handle, kFlashData, Data);
        // Address and command share one register: byte 0x1234 gives 0x05001234. The mask keeps
        // address bits out of the command byte.
        VekWriteMacRegister32(Handle, kFlashCtl, (Byte & 0xFFFFFF) | kCtlProgram);
        // Failure is assumed before polling, so running out of the 200 polls of 20 microseconds,
        // about 4 ms, is reported as a failed write.
        status = VEK_FLASH_WRITE_FAILED;
        for (UINT32 poll = 0; poll < 200; ++poll) {
            const UINT32 ctl = Read(Handle, kFlashCtl);
            if ((ctl & kCtlDone) != 0) {
                // A program the controller refused reports its error bit with done.
                if ((ctl & kCtlError) == 0) status = VEK_SUCCESS;
                break;
            }
            VekDelayMicroseconds(20);
        }
    }
    if (status != VEK_SUCCESS)
        VekMaskedDebugPrint(kErrorTopic, "%s: ERROR 0x%X - failed to write flash at offset: 0x%X\n",
                            "_VekOstraEmpWriteFlash8", status, Byte);
    return status;
}

namespace {

// The window is used for writes only when the flash is both mapped and in blank mode. A mapped
// flash in debug mode still goes through the register pair.
VEK_STATUS WriteByte(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 Data) {
    if (Mapped(Handle) && Blank(Handle)) {
        if (_VekOstraIsFlashBusy(Handle, 0, 0)) {
            VekMaskedDebugPrint(kFlashTopic, "FLASH mem-mapped write failed - it seems the FLASH is busy.\n");
            return VEK_FLASH_WRITE_FAILED;
        }
        const VEK_STATUS status = VekMemWriteFlash8(Handle, Byte, Data);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "8 bit FLASH mem-mapped write error on address 0x%x.", Byte);
        return status;
    }
    return _VekOstraEmpWriteFlash8(Handle, Byte, Data);
}

}  // namespace

// The gate for the writes of all three widths: outside blank and debug mode nothing is touched.
// The value is split into single byte programs, so it is not atomic; if a byte fails, those before
// it are already in the flash.
VEK_STATUS _VekOstraWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 Data, UINT32 Length) {
    if (!Blank(Handle) && !Debug(Handle)) return VEK_NOT_IMPLEMENTED;
    if (Length > VEK_FLASH_32BIT_ACCESS) return 1;
    const UINT32 bytes = 1u << Length;
    // Low byte first: 0x11223344 written at 0x100 puts 0x44 at 0x100 and 0x11 at 0x103.
    for (UINT32 i = 0; i < bytes; ++i)
        if (VEK_STATUS status = WriteByte(Handle, Byte + i, static_cast<UINT8>(Data >> (8 * i))); status != VEK_SUCCESS)
            return status;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 Data) {
    return _VekOstraWriteFlash(Handle, Byte, Data, VEK_FLASH_8BIT_ACCESS);
}
VEK_STATUS _VekOstraWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 Data) {
    return _VekOstraWriteFlash(Handle, Byte, Data, VEK_FLASH_16BIT_ACCESS);
}
VEK_STATUS _VekOstraWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 Data) {
    return _VekOstraWriteFlash(Handle, Byte, Data, VEK_FLASH_32BIT_ACCESS);
}

// ---- Sectors, banks and the whole flash --------------------------------------------------------------------------

namespace {

// A 4 KB sector wholly inside the part: FLA's erase keeps 11 bits of the number and the part's serial reads wrap,
// so a sector past the end would reach one at its start.
bool SectorInPart(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, const char *Who) {
    UINT32 size = 0;
    // The product is taken in 64 bits because sector 0x100000 times 4096 would wrap to 0 in 32
    // bits and pass. For a part of 0x400000 bytes, sector 0x3FF ends exactly at the size and is
    // accepted, while 0x400 is refused. A size that cannot be read also refuses the sector.
    if (VekGetFlashSize(Handle, &size) == VEK_SUCCESS && UINT64{Sector} * kSector + kSector <= size) return true;
    VekMaskedDebugPrint(kFlashTopic, "%s error: sector 0x%X is outside the flash (0x%X bytes)\n", Who, Sector, size);
    return false;
}

}  // namespace

// *Length is the capacity on entry and becomes 4096 on success. After a failed read it keeps the
// caller's value, and the buffer may hold the first part of the sector.
VEK_STATUS _VekOstraBlankFlashReadSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 *Length) {
    if (Buffer == nullptr || Length == nullptr) {
        VekMaskedDebugPrint(kFlashTopic, "_VekOstraReadFlashSector error: Invalid argument\n");
        return 1;
    }
    if (*Length < kSector) {
        VekMaskedDebugPrint(kFlashTopic, "_VekOstraReadFlashSector error: buffer too small\n");
        return VEK_FLASH_READ_FAILED;
    }
    if (!SectorInPart(Handle, Sector, "_VekOstraReadFlashSector")) return 1;
    for (UINT32 i = 0; i < kSector; ++i) {
        if (VEK_STATUS status = VekReadFlash8(Handle, Sector * kSector + i, Buffer + i); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "_VekOstraReadFlashSector error: flash read failed");
            return status;
        }
    }
    *Length = kSector;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraBlankFlashEraseSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector) {
    if (!SectorInPart(Handle, Sector, "_VekOstraEraseFlashSector")) return 1;
    if (_VekOstraIsFlashBusy(Handle, 0, 0)) return FlashBusy();
    // The sector number sits in bits 18 to 28, just below the erase bit: sector 3 writes
    // 0x200C0000. The shift binds tighter than the OR, so only the number is shifted.
    VekWriteMacRegister32(Handle, OSTRA_REG_FLA, kFlaSectorErase | (Sector & 0x7FF) << 18);
    return WaitIdle(Handle, 200) ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
}

// Replaces one sector: erase first, since programming alone cannot turn cleared bits back to ones,
// then 4096 byte programs. Bytes of the buffer beyond the first 4096 are ignored. A failure after
// the erase leaves the sector's old content gone, so callers that change a few bytes must pass the
// whole sector.
VEK_STATUS _VekOstraBlankFlashWriteSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 Length) {
    if (Buffer == nullptr || Length < kSector) {
        VekMaskedDebugPrint(kFlashTopic, "_VekOstraWriteFlashSector: InvalidParameter\n");
        return 1;
    }
    if (VEK_STATUS status = _VekOstraBlankFlashEraseSector(Handle, Sector); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "_VekOstraWriteFlashSector: error erasing sector: 0x%X\n", Sector);
        return status;
    }
    for (UINT32 i = 0; i < kSector; ++i) {
        // Goes through the write that checks the mode, so the caller has to be in blank or debug
        // mode for the bytes to be accepted.
        if (VEK_STATUS status = _VekOstraWriteFlash8(Handle, Sector * kSector + i, Buffer[i]); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "_VekOstraWriteFlashSector: error writing sector: 0x%X, byte: 0x%X\n",
                                Sector, i);
            return status;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (_VekOstraIsFlashBusy(Handle, 0, 0)) return FlashBusy();
    // Read, then written back with the erase bit added, so the register's other bits keep their
    // values.
    VekWriteMacRegister32(Handle, OSTRA_REG_FLA, Read(Handle, OSTRA_REG_FLA) | kFlaWholeErase);
    if (WaitIdle(Handle, 40000)) return VEK_SUCCESS;
    VekMaskedDebugPrint(kFlashTopic, "FL_BUSY bit indicates Flash is busy and is not clearing. Erase did not succeed.\n");
    return VEK_FLASH_WRITE_FAILED;
}

// Finds which of the two 64 KB banks is active from the first word of each. Code that turns shadow
// RAM word offsets into flash addresses adds this start to them.
VEK_STATUS _VekOstraBlankFlashGetShadowRamPointer(VEK_ADAPTER_HANDLE Handle, UINT32 *BankStart) {
    if (BankStart == nullptr) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid parameter\n");
        return 1;
    }
    UINT16 first = 0, second = 0;
    if (VEK_STATUS status = _VekOstraReadFlash16(Handle, 0, &first); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Flash read failed\n");
        return status;
    }
    if (VEK_STATUS status = _VekOstraReadFlash16(Handle, kBankBytes, &second); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: flash read failed\n");
        return status;
    }
    // A bank is valid when bits 7 and 6 of its first word are 01. An erased word, 0xFFFF, gives 11
    // and is not valid. Two valid banks are an error because neither can be preferred; when bank 0
    // is not valid the answer is 0x10000, without asking that the second be valid.
    const bool valid0 = (first & 0xC0) == 0x40, valid1 = (second & 0xC0) == 0x40;
    if (valid0 && valid1) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: both banks marked valid\n");
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    *BankStart = valid0 ? 0 : kBankBytes;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                   VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Size == nullptr) return 1;
    UINT32 flash = 0;
    VekGetFlashSize(Handle, &flash);
    // This doubles as the size query: a null or short buffer gets the needed size in *Size. It is
    // answered before the mapping and busy checks, so a caller can ask for the size in any state.
    if (Buffer == nullptr || *Size < flash) {
        *Size = flash;
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (!Mapped(Handle)) {
        VekMaskedDebugPrint(kFlashTopic, "FLASH mem-mapped read failed - it seems the FLASH in not MM.\n");
        return VEK_FLASH_READ_FAILED;
    }
    if (_VekOstraIsFlashBusy(Handle, 0, 0)) {
        VekMaskedDebugPrint(kFlashTopic, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
        return VEK_FLASH_READ_FAILED;
    }
    if (flash == 0) return VEK_ADAPTER_HANDLE_IS_INVALID;
    for (UINT32 at = 0; at < flash; at += 4) {
        UINT32 value = 0;
        if (VEK_STATUS status = VekReadFlash32(Handle, at, &value); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR 0x%X: Read flash failed.\n", status);
            return status;
        }
        // Copied rather than stored through a cast pointer, since the caller's byte buffer need
        // not be aligned for 32-bit access.
        std::memcpy(Buffer + at, &value, sizeof value);
        // Both the offset and 10000 are multiples of 4, so the remainder is below 4 only at exact
        // multiples of 10000. The percentage is computed in 64 bits to keep at * 100 from
        // wrapping; 100 itself is not reported, as the offset stays below the size.
        if (Progress != nullptr && at % kProgressStep < 4) Progress(static_cast<UINT32>(UINT64{at} * 100 / flash));
    }
    return VEK_SUCCESS;
}

// The device's MAC addresses carried into the image's shadow-RAM module; `NoModule` is logged when the image
// has none.
VEK_STATUS _VekOstraCarryMacAddressesIntoFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                                   const char *NoModule) {
    UINT8 *module = nullptr;
    UINT32 bytes = 0;
    // The module pointer must point into Image itself, because the copy at the end edits the
    // caller's image through it.
    if (VEK_STATUS status = _VekOstraGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Size, &module, &bytes);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s", NoModule);
        return status;
    }
    // The addresses are patched in a separate array of words, which is properly aligned where the
    // module inside a byte image may not be. An odd last byte is neither copied nor changed.
    std::vector<UINT16> words(bytes / 2);
    std::memcpy(words.data(), module, words.size() * 2);
    const VEK_STATUS status =
        _VekOstraWriteMacAddressToImage(Handle, words.data(), static_cast<UINT32>(words.size()));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Can not update image to write");
        return status;
    }
    // Copied back only after the patch succeeded, so a failure leaves the image as it came in.
    std::memcpy(module, words.data(), words.size() * 2);
    return VEK_SUCCESS;
}

// Refuses only on proof: if the size cannot be read or comes back as 0, the answer is TRUE. A
// caller must not take TRUE to mean that the size was checked.
BOOLEAN _VekOstraImageFitsFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Size) {
    UINT32 flash = 0;
    if (VekGetFlashSize(Handle, &flash) != VEK_SUCCESS || flash == 0 || Size <= flash) return TRUE;
    VekMaskedDebugPrint(kErrorTopic, "ERROR: The image (0x%X bytes) is larger than the flash (0x%X bytes)\n", Size, flash);
    return FALSE;
}

// Writes a whole image in a fixed order: carry the addresses into a copy, erase, program, read
// back, renew the checksum. Flag 0x1 skips the erase and flag 0x2 skips the carrying of the
// addresses. Once the erase has begun the old content is lost, so the steps that can refuse the
// image come before it.
VEK_STATUS _VekOstraWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Image == nullptr || Size == 0) return 1;
    if (!_VekOstraImageFitsFlash(Handle, Size)) return 1;
    UINT8 all = 0xFF;
    // The first ten bytes are ANDed together, so the result stays 0xFF only if all ten read as
    // 0xFF, the sign of an erased part. A single 0x42 among them makes it 0x42.
    for (UINT32 i = 0; i < 10; ++i) {
        UINT8 value = 0xFF;
        VekReadFlash8(Handle, i, &value);
        all &= value;
    }
    // An erased part has no addresses worth keeping, so it takes the image unchanged, as it does
    // with flag 0x2.
    const bool keep_device = all != 0xFF && (Flags & 0x2) == 0;
    // The MAC carry works on a copy, so a failure leaves the caller's image as it was, and nothing is erased or
    // programmed after it.
    std::vector<UINT8> copy;
    if (keep_device) {
        copy.assign(Image, Image + Size);
        if (VEK_STATUS status = _VekOstraCarryMacAddressesIntoFlashImage(Handle, copy.data(), Size, "ERROR: Problem geting SR module pointer\n"); status != VEK_SUCCESS) return status;
        Image = copy.data();
    }
    if ((Flags & 0x1) == 0) {
        VEK_STATUS erased = VEK_FLASH_WRITE_FAILED;
        // Up to ten attempts, ending at the first success; the status of the last attempt is the
        // one returned.
        for (UINT32 attempt = 0; attempt < 10 && erased != VEK_SUCCESS; ++attempt) erased = VekEraseFlashImage(Handle);
        if (erased != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Flash erase failed\n");
            return erased;
        }
        VekDelayMicroseconds(100);
    }
    UINT8 first = 0;
    VekReadFlash8(Handle, 0, &first);
    VekFlashWriteEnable(Handle);
    VEK_STATUS result = VEK_SUCCESS;
    // The loop ends through its condition instead of returning, so the write disable below it runs
    // after a failed byte too.
    for (UINT32 at = 0; at < Size && result == VEK_SUCCESS; ++at) {
        // An erased byte already reads 0xFF, so programming it would only cost time. When flag 0x1
        // skipped the erase, a location that should be 0xFF but is not shows up in the read-back.
        if (Image[at] != 0xFF) result = _VekOstraEmpWriteFlash8(Handle, at, Image[at]);
        if (Progress != nullptr && at % kProgressStep == 0) Progress(static_cast<UINT32>(UINT64{at} * 100 / Size));
    }
    VekFlashWriteDisable(Handle);
    // Read back: a byte that did not take fails the write.
    for (UINT32 at = 0; at < Size && result == VEK_SUCCESS; ++at) {
        UINT8 value = 0;
        const VEK_STATUS read = VekReadFlash8(Handle, at, &value);
        if (read != VEK_SUCCESS || value != Image[at]) {
            VekMaskedDebugPrint(kErrorTopic, "ERROR: Flash verification failed at offset 0x%X\n", at);
            result = VEK_FLASH_WRITE_FAILED;
        }
    }
    // The carried addresses change words that the image's own checksum covered, so it is computed
    // again. This has to follow the read-back, since the new checksum bytes would differ from the
    // image.
    if (result == VEK_SUCCESS && keep_device) {
        result = _VekOstraBlankFlashUpdateChecksum(Handle);
        if (result != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to update checksum\n");
    }
    return result;
}

// With no flags set, the flash is erased first and the device's addresses are kept unless its
// first bytes are blank.
VEK_STATUS _VekOstraWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress) {
    return _VekOstraWriteFlashImageEx(Handle, Image, Size, 0, Progress);
}

// ---- The checksum kept in a blank flash --------------------------------------------------------------------------

VEK_STATUS _VekOstraBlankFlashCalculateChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    if (Checksum == nullptr) return 1;
    UINT32 bank = 0, vpd = 0, alt = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Failed to get Shadow RAM pointer\n");
        return status;
    }
    // Both section pointers are compared with flash byte addresses in the loop below, so they have
    // to be in the same terms as bank, not relative to it.
    if (VEK_STATUS status = _VekOstraBlankFlashGetSectionPointer(Handle, VEK_OSTRA_FLASH_SECTION_VPD_MODULE, &vpd);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Failed to get VPD pointer\n");
        return status;
    }
    if (VEK_STATUS status = _VekOstraBlankFlashGetSectionPointer(Handle, VEK_OSTRA_FLASH_SECTION_PCIE_ALT_AUTO_LOAD, &alt);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Failed to get PCIe ALT Auto-Load pointer\n");
        return status;
    }
    UINT16 sum = 0;
    // The sum wraps at 16 bits, and the checksum is what brings the total to 0xBABA. A sum of
    // 0x1234 gives 0xA886; a sum of 0xC000 wraps round to 0xFABA.
    const UINT32 end = bank + kBankBytes;
    for (UINT32 x = bank; x < end; x += 2) {
        // The word at 0x7E holds the checksum itself and must stay out of its own sum.
        if (x == bank + 0x7E) continue;
        // Each of the two sections is left out as a block of 0x400 bytes. This test comes before
        // the one for alt so that an alt section right behind it is skipped as well: with vpd at
        // bank + 0x1000 and alt at bank + 0x1400, x goes straight to bank + 0x1800.
        if (x == vpd) x += 0x400;
        // A jump can land at or past the end of the bank, and reading on would add words that do
        // not belong to it.
        if (x >= end) break;
        if (x == alt) x += 0x400;
        if (x >= end) break;
        UINT16 word = 0;
        // On a failed read the caller still gets a value, made from the words summed so far, so
        // only the status says whether it counts.
        if (VEK_STATUS status = _VekOstraReadFlash16(Handle, x, &word); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "Failed to read flash at offset: %x\n", x);
            *Checksum = static_cast<UINT16>(0xBABA - sum);
            return status;
        }
        sum = static_cast<UINT16>(sum + word);
    }
    *Checksum = static_cast<UINT16>(0xBABA - sum);
    return VEK_SUCCESS;
}

// Computes the checksum from what is in the flash now, so other changes to the bank must be
// written before this is called. Two bytes change, but the erase unit is 4 KB, so the sector is
// read, patched and written back whole.
VEK_STATUS _VekOstraBlankFlashUpdateChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT32 bank = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get ShadowRam pointer\n");
        return status;
    }
    UINT16 checksum = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashCalculateChecksum(Handle, &checksum); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed calculate checksum\n");
        return status;
    }
    std::vector<UINT8> sector(kSector, 0);
    UINT32 length = kSector;
    // With the second bank active this is 0x1007E, which lies in sector 16.
    const UINT32 at = bank + 126;
    if (VEK_STATUS status = _VekOstraBlankFlashReadSector(Handle, at / kSector, sector.data(), &length);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to read flash sector\n");
        return status;
    }
    // The mask turns the flash address into an offset within the sector, 0x7E for either bank. The
    // low byte goes first, matching the 16-bit reads.
    sector[at & 0xFFE] = static_cast<UINT8>(checksum);
    sector[(at & 0xFFE) + 1] = static_cast<UINT8>(checksum >> 8);
    // The system-on-chip rewrites its sector through its SPI controller.
    const VEK_STATUS status = Handle->VekMacType > VEK_OSTRA_MAC_M502
                                  ? _VekTdnWriteFlashSector(Handle, at / kSector, sector.data(), kSector)
                                  : _VekOstraBlankFlashWriteSector(Handle, at / kSector, sector.data(), kSector);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to write new checksum\n");
    return status;
}

// ---- Flash modules -------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                    UINT32 Bytes) {
    if (Buffer == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    // From here there is one way out: failures are kept in status so that the release at the end
    // is reached.
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT32 size = 0;
    UINT8 pointer = 0;
    bool nothing = false;  // an offset at or past the module's end reads nothing
    status = VekGetFlashModuleSize(Handle, Module, &size);
    if (status == VEK_SUCCESS) {
        nothing = Offset >= size;
        // Written as a subtraction because Offset + Bytes could wrap; size - Offset cannot, as an
        // offset past the end was ruled out just before. With size 0x1000, offset 0xF00 and 0x200
        // bytes wanted, only 0x100 remain and the request is refused.
        if (!nothing && size - Offset < Bytes) {
            VekMaskedDebugPrint(kFlashTopic, "Error: Requested Offset+BufferSize overlaps module size.\n");
            status = 1;
        }
    }
    if (status == VEK_SUCCESS && !nothing) {
        // Two ways of addressing: shadow RAM is read with pointer 0 and an offset moved to the
        // active bank, while other modules keep the caller's offset and name the module through
        // pointer.
        if (Module == VEK_FLASH_MODULE_SHADOW_RAM) {
            UINT32 bank = 0;
            status = _VekOstraGetFlashModuleOffset(Handle, Module, &bank);
            Offset += bank;
        } else {
            status = _VekOstraGetFlashModulePointerOffset(Handle, Module, &pointer);
        }
    }
    if (status == VEK_SUCCESS && !nothing) {
        // Parts that a later failure leaves unread look like erased flash instead of old buffer
        // content. When there is nothing to read, the buffer is not touched.
        std::memset(Buffer, 0xFF, Bytes);
        for (UINT32 done = 0; done < Bytes && status == VEK_SUCCESS;) {
            const UINT32 at = Offset + done;
            // No piece crosses a 4 KB boundary. Offset 0xF00 with 0x1200 bytes is read as 0x100,
            // 0x1000 and 0x100.
            const UINT32 piece = std::min(kSector - at % kSector, Bytes - done);
            // Read ownership for each piece, or the ownership the caller holds, which stays the caller's.
            VekFlashOwnershipScope ownership(Handle, FALSE);
            if (ownership.Status() != VEK_SUCCESS) {
                status = VEK_RESOURCE_IS_UNAVAILABLE;
                break;
            }
            // Only the final piece is marked as the last command of the read.
            const BOOLEAN last = done + piece >= Bytes;
            if (ostra_aq_read_nvm(Hw(Handle), pointer, at, static_cast<UINT16>(piece), Buffer + done, last, nullptr) !=
                OSTRA_SUCCESS)
                status = VEK_FLASH_READ_FAILED;
            done += piece;
        }
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "Error: _VekOstraReadFlashModule returned %x\n", status);
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

// ---- MAC addresses and immediate fields written into a blank flash ----------------------------------------------

namespace {

// The 4 KB sector rewritten whole: through the system-on-chip's SPI controller, else the byte-program pair.
VEK_STATUS ReplaceSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer) {
    return Handle->VekMacType > VEK_OSTRA_MAC_M502 ? _VekTdnWriteFlashSector(Handle, Sector, Buffer, kSector)
                                                   : _VekOstraBlankFlashWriteSector(Handle, Sector, Buffer, kSector);
}

// Bytes stored at flash byte addresses, each sector read once and written back once, in the order reached.
VEK_STATUS StoreBytes(VEK_ADAPTER_HANDLE Handle, const UINT32 *Addresses, const UINT8 *Bytes, UINT32 Count) {
    // One buffer serves all sectors in turn, since each pass fills it completely before patching
    // it.
    std::vector<UINT8> sector(kSector);
    for (UINT32 i = 0; i < Count;) {
        const UINT32 number = Addresses[i] / kSector;
        UINT32 length = kSector;
        if (VEK_STATUS status = _VekOstraBlankFlashReadSector(Handle, number, sector.data(), &length);
            status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to read Flash sector\n");
            return status;
        }
        // This inner loop is what advances i, and it takes at least one byte because number came
        // from the current address. Only neighbouring entries are merged: addresses 0xFFF and
        // 0x1000 cost two sector rewrites, and a list that returns to an earlier sector rewrites
        // it again. A failure leaves the sectors before it already changed.
        for (; i < Count && Addresses[i] / kSector == number; ++i) sector[Addresses[i] % kSector] = Bytes[i];
        if (VEK_STATUS status = ReplaceSector(Handle, number, sector.data()); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to replace Flash sector\n");
            return status;
        }
    }
    return VEK_SUCCESS;
}

}  // namespace

// Follows the pointer in the active bank to a list of ID and value pairs and replaces the value of
// the first pair whose ID matches. It does not add a missing ID. The checksum word is left alone;
// _VekOstraBlankFlashUpdateChecksum is the separate step that renews it.
VEK_STATUS _VekOstraBlankFlashWriteImmediateField(VEK_ADAPTER_HANDLE Handle, UINT16 Id, UINT16 Value) {
    UINT16 structure = 0;
    if (VEK_STATUS status = _VekOstraGetNvmMapVersion(Handle, nullptr, &structure, nullptr, 0); status != VEK_SUCCESS)
        return status;
    if (structure > 0x3FFF) return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    // The module lies in the active bank, where the shadow RAM's words are read from.
    UINT32 bank = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank); status != VEK_SUCCESS) return status;
    UINT16 pointer = 0, count = 0;
    // Word 0x4E is at byte 0x9C of the bank.
    if (VEK_STATUS status = VekReadFlash16(Handle, bank + 0x4E * 2, &pointer); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get Immediate Fiels module offset\n");
        return status;
    }
    if (pointer == 0xFFFF || pointer == 0x7FFF) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid Immediate Field module pointer\n");
        return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    }
    // Bit 15 of the pointer selects its unit. 0x8012 counts sectors from the start of the flash
    // and gives 0x12000; 0x1200 counts words within the bank and gives bank + 0x2400.
    const UINT32 start = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * kSector : bank + pointer * 2u;
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetFlashSize(Handle, &size); status != VEK_SUCCESS) return status;
    // The module, its size word and its pairs, inside the part: past its end the part's reads wrap to its start.
    if (UINT64{start} + 2 > size) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid Immediate Field module pointer\n");
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    if (VEK_STATUS status = VekReadFlash16(Handle, start, &count); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get Immediate Fiels module size\n");
        return status;
    }
    for (UINT32 i = 0; i < count; i += 2) {
        // Word 0 is the size, so a pair has its ID at word i + 1 and its value at word i + 2, and
        // ends at word i + 3. The first pair takes bytes 2 to 5, so 6 bytes must fit. Checking
        // each pair as it is reached stops a corrupt count from running past the part.
        if (UINT64{start} + (UINT64{i} + 3) * 2 > size) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid Immediate Field module size\n");
            return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        }
        UINT16 id = 0;
        if (VEK_STATUS status = VekReadFlash16(Handle, start + (i + 1) * 2, &id); status != VEK_SUCCESS) return status;
        if (id != Id) continue;
        const UINT32 at = start + (i + 2) * 2;
        // start is even, so both bytes of the value share a sector and the change costs one
        // rewrite.
        const UINT32 addresses[2] = {at, at + 1};
        const UINT8 bytes[2] = {static_cast<UINT8>(Value), static_cast<UINT8>(Value >> 8)};
        return StoreBytes(Handle, addresses, bytes, 2);
    }
    VekMaskedDebugPrint(kFlashTopic, "ERROR: Did not found requested Immediate Field ID (0x%X)\n", Id);
    return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
}

// Stores an address in up to two places: as immediate fields for the two types that can have them,
// then in the bank's tables for every type. The first is best effort, and the status returned
// comes from the second.
VEK_STATUS _VekOstraBlankFlashWriteMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                                     UINT32 Index) {
    VekMaskedDebugPrint(kFlashTopic, "Entering %s (MAC Address type: %d)\n", "_VekOstraBlankFlashWriteMacAddressByIndex",
                        static_cast<int>(Type));
    if (Mac == nullptr) return 1;
    if (Type == VEK_MAC_ADDRESS_PCI_SERIAL || Type == VEK_MAC_ADDRESS_PORT) {
        UINT16 field = 0;
        if (_VekOstraGetMacAddressImmediateFiledId(Handle, Type, &field) == VEK_SUCCESS) {
            // The address takes three consecutive field IDs, one word each, and each successful
            // write rewrites a whole sector.
            for (UINT16 i = 0; i < 3; ++i) {
                // The first byte of a pair becomes the low byte of the word: 0x00 followed by 0x1B
                // gives 0x1B00, which is stored low byte first and so keeps the order of the
                // address.
                const UINT16 word = static_cast<UINT16>(Mac[2 * i] | Mac[2 * i + 1] << 8);
                if (_VekOstraBlankFlashWriteImmediateField(Handle, static_cast<UINT16>(field + i), word) != VEK_SUCCESS)
                    break;  // a field not there, or not written: the tables below still get the address
            }
        }
    }
    UINT32 offset = 0, high = 0;
    if (VEK_STATUS status = _VekOstraGetMacAddressOffset(Handle, Type, Index, &offset, &high, nullptr, 0);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get MAC address offset\n");
        return status;
    }
    // The offsets are words of the active bank, whose words they were read from.
    UINT32 bank = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank); status != VEK_SUCCESS) return status;
    UINT32 addresses[VEK_MAC_ADDRESS_LENGTH];
    for (UINT32 i = 0; i < VEK_MAC_ADDRESS_LENGTH; ++i) {
        const bool upper = Type == VEK_MAC_ADDRESS_PORT && i >= 4;  // the port address's third word lies apart
        // offset and high count words, hence the doubling. For a port address with bank 0x10000,
        // offset 0x100 and high 0x200, bytes 0 to 3 go to 0x10200 to 0x10203 and bytes 4 and 5 to
        // 0x10400 and 0x10401. Other types use six bytes in a row.
        addresses[i] = bank + (upper ? high * 2 + (i - 4) : offset * 2 + i);
    }
    return StoreBytes(Handle, addresses, Mac, VEK_MAC_ADDRESS_LENGTH);
}
