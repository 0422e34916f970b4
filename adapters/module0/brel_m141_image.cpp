// The m141 generation's flash image writers: the plain whole-image write, the protected combo-image write that
// stages a new firmware in the free area for the running firmware to authenticate, the shared-image write that
// adds the NVM portion, and the module update with the firmware hand-over and the MAC address kept.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"

namespace {

// Writes new contents into the adapter's flash at three levels. The whole-image writer erases and
// writes from offset 0. The combo-image writer takes the option ROM and firmware modules out of an
// image, picks a place for the firmware that leaves the running copy alone, and sends each through
// _VekM141UpdateFlashModule, which finds the target offset and calls _VekM141WriteFlashModule. The
// shared-image writer runs the combo write first and then writes the NVM words. The steps are tied
// together by NVM words 0x40 and 0x41, which locate the free area, and by the update register,
// whose done bit must be set before a new firmware is accepted.
constexpr UINT32 kDebugEntry = 0x10000;
constexpr UINT32 kDebugFlash = 0x80000;
constexpr UINT32 kDebugFlashError = 0x880000;
constexpr UINT32 kDebugEeprom = 0xC0000;
constexpr VEK_REGISTER kEec = 0x10, kFirmwareUpdate = 0x12108;
constexpr UINT32 kEecDumpGood = 0x4000000;
// The done bit says the last update has finished, and the bad bit is looked at only once done is
// set. The start bit is set by the driver to hand over a new firmware.
constexpr UINT32 kUpdateDone = 0x20000000, kUpdateBad = 0x40000000, kUpdateStart = 0x80000000;
constexpr UINT32 kAuthenticationWaitMs = 200, kAuthenticationPolls = 25;
// NVM word numbers, used both as addresses for VekWriteEeprom16 and VekReadEeprom16 and as indexes
// into the word array of the shared-image write.
constexpr UINT16 kFreeAreaPointerWord = 0x40, kFreeAreaSizeWord = 0x41;
constexpr UINT32 kMdnsSizeWord = 41;

constexpr VEK_FLASH_MODULES kShadowRam = VEK_FLASH_MODULE_SHADOW_RAM;
constexpr VEK_FLASH_MODULES kOptionRom = static_cast<VEK_FLASH_MODULES>(7);
constexpr VEK_FLASH_MODULES kFirmware = static_cast<VEK_FLASH_MODULES>(15);
// Used only to look up an offset, on the device or in an image. Data meant for the free area is
// still passed on as kFirmware, because that value selects the authentication path in
// _VekM141WriteFlashModule.
constexpr VEK_FLASH_MODULES kFreeArea = static_cast<VEK_FLASH_MODULES>(24);

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    // The status of the read is dropped, so the zero start value matters: a read that fails
    // without storing anything shows all bits clear, and the callers then treat the done and
    // dump-good bits as not set.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Register, &value);
    return value;
}

void Progress(VEK_WRITE_FLASH_CALLBACK Callback, UINT32 Percent) {
    if (Callback != nullptr) Callback(Percent);
}

// Turns a byte offset into a pointer word counting 4 KB units, with bit 15 set to mark the unit:
// 0xC0000 becomes 0xC0 and then 0x80C0. The low 12 bits are lost, so offsets should lie on a 4 KB
// boundary.
UINT16 PointerWord(UINT32 Offset) { return static_cast<UINT16>((Offset >> 12) | 0x8000); }

}  // namespace

// ---- Plain whole-image write ------------------------------------------------------------------------------------

VEK_STATUS _VekM141WriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                     VEK_WRITE_FLASH_CALLBACK Callback) {
    VekMaskedDebugPrint(kDebugEntry, "Entering _VekM141WriteFlashImage\n");
    UINT32 flash_size = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &flash_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlashError, "Flash size cannot be defined\n");
        return status;
    }
    // An image smaller than the flash is accepted. The bytes behind it are not written, so after
    // the erase they stay erased.
    if (Image == nullptr || ImageSize == 0 || ImageSize > flash_size) {
        VekMaskedDebugPrint(kDebugFlash, "Flash image doesn't fit flash device\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // Tested before the erase, so a call without the as-is flag is refused while the old contents
    // are still intact.
    if (!(Flags & VEK_FLASH_WRITE_IMAGE_AS_IS)) {
        VekMaskedDebugPrint(kDebugFlash, "MAC address preservation not supported.\n");
        return VEK_NOT_IMPLEMENTED;
    }
    // With the skip flag the image is written over whatever the flash holds, so the caller answers
    // for its state. Without it, a failed erase ends the call before any image byte is written.
    if (!(Flags & VEK_FLASH_WRITE_SKIP_ERASE)) {
        status = VekEraseFlashImage(Handle);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Flash region cannot be erased\n");
            return status;
        }
    }
    status = _VekFlswWriteFlashData(Handle, 0, ImageSize, Image, Callback);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kDebugFlash, "Flash region cannot be written\n");
    return status;
}

VEK_STATUS _VekM141WriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Callback) {
    // The as-is flag is required here, since the Ex form returns VEK_NOT_IMPLEMENTED without it.
    // The skip-erase flag is not passed, so this form erases first.
    return _VekM141WriteFlashImageEx(Handle, Image, ImageSize, VEK_FLASH_WRITE_IMAGE_AS_IS, Callback);
}

// ---- Module write and update ----------------------------------------------------------------------------------

// A firmware module goes to the free area and is handed to the running firmware, which authenticates it; the
// LAN MAC address is stored first and written back once the new firmware is in charge. A last NVM dump that
// failed stops the update before anything is written.
VEK_STATUS _VekM141WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 ModuleOffset,
                                    UINT8 *Buffer, UINT32 *BufferSize) {
    auto failed = [](VEK_STATUS Status) {
        VekMaskedDebugPrint(kDebugFlash, "Error: _VekM141WriteFlashModule returned %x\n", Status);
        return Status;
    };
    if (Buffer == nullptr || BufferSize == nullptr || !_VekM141IsFlashModuleSupported(Handle, Module)) {
        VekMaskedDebugPrint(kDebugFlash, "Flash module not supported.\n");
        return failed(VEK_INVALID_PARAMETER);
    }
    VEK_STATUS status = VEK_SUCCESS;
    // Modules other than the firmware are written straight to ModuleOffset and are finished at
    // that point: no hand-over, no authentication and no MAC handling.
    if (Module != kFirmware) {
        status = VekWriteFlashRegion(Handle, Buffer, *BufferSize, ModuleOffset, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Writing flash region failed.\n");
            return failed(status);
        }
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugFlash, "Upgrading EMP Image - redirecting writes to 1st free area\n");
    // The done bit must still be set from the last update. A clear bit means that update has not
    // finished, and starting another one would mix the two in the same register.
    if (!(Read(Handle, kFirmwareUpdate) & kUpdateDone)) {
        VekMaskedDebugPrint(kDebugFlash, "Previous FW update not succeeded.\n");
        return failed(VEK_CURRENT_FIRMWARE_AUTHENTICATION_FAILED);
    }
    VekMaskedDebugPrint(kDebugFlash, "Previous FW update succeeded.\n");
    if (!(Read(Handle, kEec) & kEecDumpGood)) {
        VekMaskedDebugPrint(kDebugFlash, "Previous EEPROM dump not succeeded.\n");
        return failed(VEK_FLASH_WRITE_FAILED);
    }
    VekMaskedDebugPrint(kDebugFlash, "Previous EEPROM dump succeeded.\n");
    VekMaskedDebugPrint(kDebugFlash, "Storing current MAC address.\n");
    // Read before the flash write and the trigger, while the current firmware's NVM contents still
    // apply. The copy lives only in this array and is written back only on the path where the new
    // firmware was authenticated.
    UINT8 mac[6] = {};
    status = VekReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, mac);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Cannot read MAC address!\n");
        return failed(status);
    }
    VekMaskedDebugPrint(kDebugFlash, "Writing new image to free area\n");
    status = VekWriteFlashRegion(Handle, Buffer, *BufferSize, ModuleOffset, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Writing flash region failed.\n");
        return failed(status);
    }
    // One write sets the start bit and clears the done bit. If done stayed set from the previous
    // update, the first poll below would take that old result for the new one.
    VekMaskedDebugPrint(kDebugFlash, "Triggering the update\n");
    (void)VekWriteMacRegister32(Handle, kFirmwareUpdate, (Read(Handle, kFirmwareUpdate) | kUpdateStart) & ~kUpdateDone);
    VekDelayMilliseconds(kAuthenticationWaitMs);
    VekMaskedDebugPrint(kDebugFlash, "Waiting for authentication\n");
    UINT32 value = 0;
    bool done = false;
    // Up to 25 polls 200 ms apart. With the wait before the loop that is 200 + 24 * 200 = 5000 ms
    // before the timeout, and no delay follows the last poll. The loop leaves in value the reading
    // that showed done, so the bad bit tested afterwards belongs to the same reading.
    for (UINT32 poll = 0; poll < kAuthenticationPolls && !done; ++poll) {
        value = Read(Handle, kFirmwareUpdate);
        done = (value & kUpdateDone) != 0;
        if (!done && poll + 1 < kAuthenticationPolls) VekDelayMilliseconds(kAuthenticationWaitMs);
    }
    if (!done) {
        VekMaskedDebugPrint(kDebugFlash, "FW authentication timeout.\n");
        return failed(VEK_FIRMWARE_AUTHENTICATION_TIMEOUT);
    }
    VekMaskedDebugPrint(kDebugFlash, "FW Image authentication finished.\n");
    if (value & kUpdateBad) {
        VekMaskedDebugPrint(kDebugFlash, "Bad FW image!\n");
        return failed(VEK_FLASHIMAGE_AUTHENTICATION_FAILED);
    }
    VekMaskedDebugPrint(kDebugFlash, "FW image authenticated.\n");
    VekMaskedDebugPrint(kDebugFlash, "Reverting MAC Address\n");
    // The checksum and CRC are refreshed only after the address has been written, because they
    // have to match the changed words. A failure of either step is returned even though the new
    // firmware is already authenticated.
    status = VekWriteMacAddressToEeprom(Handle, VEK_MAC_ADDRESS_LAN, mac);
    if (status == VEK_SUCCESS) status = VekUpdateEepromChecksumAndCrc(Handle);
    return status == VEK_SUCCESS ? VEK_SUCCESS : failed(status);
}

// A partial update (Offset not 0) rewrites the whole module with the caller's bytes at Offset; bytes that would
// reach past the module would overwrite the next one, so such an update is refused.
VEK_STATUS _VekM141UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                     UINT32 BufferSize) {
    auto failed = [](VEK_STATUS Status) {
        VekMaskedDebugPrint(kDebugFlash, "Error: _VekM141UpdateFlashModule returned %x\n", Status);
        return Status;
    };
    if (!_VekM141IsFlashModuleSupported(Handle, Module)) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Flash module not supported.\n");
        return VEK_INVALID_PARAMETER;
    }
    if (Buffer == nullptr || BufferSize == 0) return failed(VEK_INVALID_PARAMETER);
    std::vector<UINT8> data;
    UINT32 size = BufferSize;
    VEK_STATUS status = VEK_SUCCESS;
    // With Offset 0 just BufferSize bytes are written and the rest of the module is not read. The
    // size is not compared with the module here, so the caller has to make sure it fits, as the
    // combo write does for the option ROM.
    if (Offset == 0) {
        data.assign(Buffer, Buffer + BufferSize);
    } else {
        UINT32 module_size = 0;
        status = VekGetFlashModuleSize(Handle, Module, &module_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error reading module size.\n");
            return failed(status);
        }
        if (Offset >= BufferSize) {
            VekMaskedDebugPrint(kDebugFlash, "Error: Requested Offset is bigger than BufferSize.\n");
            return failed(VEK_INVALID_PARAMETER);
        }
        // The sum is formed in 64 bits so that it cannot wrap to a small number and pass. For a
        // module of 0x10000 bytes, Offset 0x8000 with 0x9000 bytes gives 0x11000 and is refused.
        if (static_cast<UINT64>(Offset) + BufferSize > module_size) {
            VekMaskedDebugPrint(kDebugFlash, "Error: Requested region reaches past the module.\n");
            return failed(VEK_INVALID_PARAMETER);
        }
        data.assign(module_size, 0xFF);
        // The current contents must be read in full before the caller's bytes are laid over them.
        // A failed read ends the update here, so the 0xFF filling never reaches the flash.
        status = VekReadFlashModule(Handle, Module, 0, data.data(), module_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error reading module %d.\n", static_cast<int>(Module));
            return failed(status);
        }
        std::memcpy(data.data() + Offset, Buffer, BufferSize);
        size = module_size;
    }
    UINT32 target = 0;
    // Firmware is aimed at the free area and not at its own place, so the running copy is not
    // overwritten. For a partial firmware update this means the merged data, read from the current
    // module, lands in the free area.
    status = VekGetFlashModuleOffset(Handle, Module == kFirmware ? kFreeArea : Module, &target);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Could not get flash module offset.\n");
        return failed(status);
    }
    status = _VekM141WriteFlashModule(Handle, Module, target, data.data(), &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error writing module %d.\n", static_cast<int>(Module));
        return failed(status);
    }
    return VEK_SUCCESS;
}

// ---- Protected combo-image write ---------------------------------------------------------------------------------

// An update while the previous one is still unauthenticated is refused before anything is written: the pointer
// words would otherwise move towards a firmware the part never takes.
VEK_STATUS _VekM141WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Callback) {
    Progress(Callback, 0);
    if (!(Read(Handle, kFirmwareUpdate) & kUpdateDone)) {
        VekMaskedDebugPrint(kDebugFlash, "Previous FW update not succeeded.\n");
        return VEK_CURRENT_FIRMWARE_AUTHENTICATION_FAILED;
    }
    // Becomes false only when the image's option ROM is larger than the present module and has to
    // wait until after the firmware. A skipped, unsupported or empty option ROM counts as done, so
    // the progress steps still add up.
    bool option_rom_done = true;
    UINT8 *option_rom = nullptr;
    UINT32 option_rom_size = 0;
    VEK_STATUS status = VEK_SUCCESS;
    if (!_VekM141IsFlashModuleSupported(Handle, kOptionRom) || (Flags & VEK_FLASH_WRITE_SKIP_OPTION_ROM)) {
        Progress(Callback, 30);
    } else {
        status = _VekM141GetModuleFromComboImage(Handle, kOptionRom, Image, ImageSize, &option_rom, &option_rom_size);
        if (status == VEK_FLASH_REGION_EMPTY) {
            VekMaskedDebugPrint(kDebugFlash, "Warning: Empty module pointer %x\n", static_cast<UINT32>(kOptionRom));
            Progress(Callback, 30);
        } else if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error: Problem getting module %x from combo image\n", static_cast<UINT32>(kOptionRom));
            return status;
        } else {
            UINT32 current = 0;
            status = VekGetFlashModuleSize(Handle, kOptionRom, &current);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kDebugFlash, "Error: Could not get module size: %x\n", status);
                return status;
            }
            // An option ROM that fits its present module is written at once. A larger one could
            // run into what follows, so it is held back until the firmware and the free-area words
            // have been updated.
            if (current >= option_rom_size) {
                status = _VekM141UpdateFlashModule(Handle, kOptionRom, 0, option_rom, option_rom_size);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kDebugFlash, "Error: Problem updating module %x\n", static_cast<UINT32>(kOptionRom));
                    return status;
                }
                Progress(Callback, 30);
            } else {
                option_rom_done = false;
            }
        }
    }
    UINT8 *firmware = nullptr;
    UINT32 firmware_size = 0;
    status = _VekM141GetModuleFromComboImage(Handle, kFirmware, Image, ImageSize, &firmware, &firmware_size);
    // An image without firmware is not an error: the call ends with success before any pointer
    // word is touched.
    if (status == VEK_FLASH_REGION_EMPTY) {
        VekMaskedDebugPrint(kDebugFlash, "Warning: Empty module pointer %x\n", static_cast<UINT32>(kFirmware));
        return VEK_SUCCESS;
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Problem getting module %x from combo image\n", static_cast<UINT32>(kFirmware));
        return status;
    }
    UINT32 current = 0, image_firmware = 0, image_free = 0;
    status = VekGetFlashModuleOffset(Handle, kFirmware, &current);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Could not get flash module offset.\n");
        return status;
    }
    status = _VekM141GetFlashModuleOffsetFromBuffer(Handle, kFirmware, Image, ImageSize, &image_firmware);
    if (status == VEK_SUCCESS)
        status = _VekM141GetFlashModuleOffsetFromBuffer(Handle, kFreeArea, Image, ImageSize, &image_free);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Could not get flash module offset from buffer.\n");
        return status;
    }
    // The image names two places, one for the firmware and one for the free area. The lower of
    // them is the first choice for the new firmware, whichever role it has in the image.
    const UINT32 placed = std::min(image_firmware, image_free);
    UINT32 target = placed;
    // The lower place is usable if the running firmware starts at least firmware_size above it.
    // With placed 0x40000 and firmware_size 0x70000, a current offset of 0xC0000 leaves 0x80000
    // and the lower place is kept. A current offset of 0x40000 leaves 0, so a place further up is
    // needed.
    if (current - placed < firmware_size) {
        UINT32 current_size = 0;
        status = VekGetFlashModuleSize(Handle, kFirmware, &current_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Could not get flash module size.\n");
            return status;
        }
        // The upper place must clear both the running firmware and the room the new one would take
        // at the lower place. With placed and current at 0x40000, a new size of 0x70000 and a
        // current size of 0x80000, this is max(0xB0000, 0xC0000) = 0xC0000.
        target = std::max(placed + firmware_size, current + current_size);
        UINT32 flash_size = 0;
        status = VekGetFlashSize(Handle, &flash_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Could not get correct flash size\n");
            return status;
        }
        UINT32 mdns = 0;
        // The size word is stored low byte first at bytes 82 and 83 of the firmware, so the module
        // must be longer than 83 bytes to be read. A value of 0 or 0xFFFF is taken as no size,
        // logged and counted as 0, without stopping the write.
        if (2 * kMdnsSizeWord + 1 < firmware_size)
            mdns = static_cast<UINT32>(firmware[2 * kMdnsSizeWord] | firmware[2 * kMdnsSizeWord + 1] << 8);
        if (mdns == 0 || mdns == 0xFFFF) {
            VekMaskedDebugPrint(kDebugFlash, "mDNS size is incorrect\n");
            mdns = 0;
        }
        // Checked before the pointer word is changed and the firmware is written. The 64-bit sum
        // keeps a large target from wrapping below flash_size.
        if (static_cast<UINT64>(target) + firmware_size + mdns > flash_size) {
            VekMaskedDebugPrint(kDebugFlash, "Flash device too small\n");
            return VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
        }
    }
    VekMaskedDebugPrint(kDebugFlash, "New FW pointer: %x\n", target);
    // Must come before the update call, which asks for the free area's offset to decide where the
    // firmware goes.
    status = VekWriteEeprom16(Handle, kFreeAreaPointerWord, PointerWord(target));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "New FPA pointer write failed.\n");
        return status;
    }
    status = _VekM141UpdateFlashModule(Handle, kFirmware, 0, firmware, firmware_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Problem updating module %x\n", static_cast<UINT32>(kFirmware));
        return status;
    }
    // The free area becomes the place the new firmware did not take. In the examples above, a
    // target of 0x40000 moves it to 0xB0000, while a target of 0xC0000 moves it back to 0x40000.
    // This is done only after authentication, since the update call returns success no earlier.
    const UINT32 free_area = target == placed ? placed + firmware_size : placed;
    VekMaskedDebugPrint(kDebugFlash, "New FPA pointer: %x\n", free_area);
    status = VekWriteEeprom16(Handle, kFreeAreaPointerWord, PointerWord(free_area));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Writing FPA pointer failed.\n");
        return status;
    }
    // Stored in 4 KB units like the pointer, so 0x70000 bytes are written as 0x70.
    status = VekWriteEeprom16(Handle, kFreeAreaSizeWord, static_cast<UINT16>(firmware_size >> 12));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Writing new FPA size failed.\n");
        return status;
    }
    // A postponed option ROM still has work left, hence 40 now and 70 after it. The combo write
    // stops at 70; the 100 is reported by the shared-image write once the NVM portion is in.
    Progress(Callback, option_rom_done ? 70 : 40);
    if (!option_rom_done) {
        status = _VekM141UpdateFlashModule(Handle, kOptionRom, 0, option_rom, option_rom_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error: Problem updating module %x\n", static_cast<UINT32>(kOptionRom));
            return status;
        }
        Progress(Callback, 70);
    }
    return status;
}

// ---- Shared-image write ------------------------------------------------------------------------------------------

VEK_STATUS _VekM141WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Callback) {
    auto failed = [](VEK_STATUS Status) {
        VekMaskedDebugPrint(kDebugFlash, "Error: _VekM141WriteSharedFlashImageEx returned %x\n", Status);
        return Status;
    };
    // Runs first because it settles the free-area words, which are read back from the NVM further
    // down.
    VEK_STATUS status = _VekM141WriteProtectedFlashImageEx(Handle, Image, ImageSize, Flags, Callback);
    if (status != VEK_SUCCESS) return failed(status);
    UINT8 *shadow = nullptr;
    UINT32 shadow_size = 0;
    status = _VekM141GetModuleFromComboImage(Handle, kShadowRam, Image, ImageSize, &shadow, &shadow_size);
    // Here an empty module is a failure, unlike in the combo write: it is logged as a warning
    // only, but the status is still returned, although the firmware may already have been updated.
    if (status != VEK_SUCCESS) {
        if (status == VEK_FLASH_REGION_EMPTY)
            VekMaskedDebugPrint(kDebugFlash, "Warning: Empty module pointer %x\n", static_cast<UINT32>(kShadowRam));
        else
            VekMaskedDebugPrint(kDebugFlash, "Error: Problem updating module %x\n", static_cast<UINT32>(kShadowRam));
        return failed(status);
    }
    std::unique_ptr<UINT16[]> words(new (std::nothrow) UINT16[shadow_size / 2]);
    if (words == nullptr) return failed(VEK_RESOURCE_ALLOCATION_FAILED);
    // Joins the bytes into words low byte first: 0x34 followed by 0x12 gives 0x1234.
    for (UINT32 i = 0; i < shadow_size / 2; ++i) words[i] = static_cast<UINT16>(shadow[2 * i] | shadow[2 * i + 1] << 8);
    // Replaces the image's free-area pointer and size with the values now in the NVM. Writing the
    // image's own values would undo what the combo write has just set, and the next update would
    // look for the free area in the wrong place.
    for (UINT16 word : {kFreeAreaPointerWord, kFreeAreaSizeWord}) {
        status = VekReadEeprom16(Handle, word, &words[word]);
        if (status != VEK_SUCCESS) return failed(status);
    }
    VekMaskedDebugPrint(kDebugEeprom, "Writing EEPROM portion of shared flash image.\n");
    // No callback is passed down, so the caller's progress goes from 70 straight to 100 when this
    // write has succeeded.
    status = VekWriteEepromImage(Handle, words.get(), shadow_size / 2, (Flags & VEK_FLASH_WRITE_IMAGE_AS_IS) ? TRUE : FALSE,
                                 nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Problem updating module %x\n", static_cast<UINT32>(kShadowRam));
        return failed(status);
    }
    Progress(Callback, 100);
    return VEK_SUCCESS;
}

// Keeps the NVM's LAN MAC address in an image about to be written: its first byte at image byte 0. No operation of
// the module calls it.
VEK_STATUS _VekM141ProtectMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize) {
    UINT8 mac[6] = {};
    const VEK_STATUS status = VekReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, mac);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlashError, "MAC Address cannot be saved\n");
        return status;
    }
    // An address of six 0x00 or six 0xFF bytes counts as not programmed. The image is then left as
    // it is and the call still succeeds, as it does for a null or empty image.
    const bool zeros = std::all_of(mac, mac + 6, [](UINT8 b) { return b == 0x00; });
    const bool ones = std::all_of(mac, mac + 6, [](UINT8 b) { return b == 0xFF; });
    if (zeros || ones || Image == nullptr || ImageSize == 0) return VEK_SUCCESS;
    Image[0] = mac[0];
    return VEK_SUCCESS;
}
