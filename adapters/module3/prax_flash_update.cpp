// Adapter module 3: writers of flash modules and whole NVM images of the third and fourth generations. A module
// is written into the first free area (or its own area) and then made active: on the third generation by swapping
// its pointer with the area's, on the fourth by the firmware's authentication (and, for the firmware image, its
// apply). The image writers walk a combo image module by module; the fourth generation checks an image against the
// device first and, outside protected mode, keeps the device's MAC addresses in the image it writes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "prax_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"

namespace {

// Carries flash updates down one chain: the shared-image writers have WriteProtectedImage walk the
// modules of a combo image and pass them on to VekUpdateFlashModule, while UpdateModule checks the
// range and picks the writer that matches the device's MAC type. The shadow RAM comes last, after
// the module walk has succeeded. File-local functions do the work and return a plain status; most
// exported ones wrap them in Reported. Nothing is cached here: the shared state is in the device,
// as EEPROM pointer words, their checksum, and an update mark that the fourth-generation writer
// holds while it writes flash.
constexpr UINT32 kFirstModule = 1, kLastModule = 21;
// Bits of the image writers' Flags argument. The validator's Checks argument is a separate set
// that reuses some of the same values: 0x4 and 0x20 there select trailer comparisons, so the two
// must not be mixed.
constexpr UINT32 kFlagWriteMac = 0x2, kFlagNoOptionRom = 0x4, kFlagSkipChecks = 0x20;
constexpr UINT32 kImageUpdateBit = 0x200;
// The version is two bytes of the PHY firmware data, at 0x5FE and 0x5FF, copied to EEPROM word
// 0x19. The shortest data accepted for that module is therefore 0x600 bytes.
constexpr UINT32 kPhyFirmwareWord = 0x19, kPhyFirmwareVersionByte = 0x5FE;
// The area's size sits in the word right after its pointer; the validator relies on the same
// layout when it takes pointer + 1 as the size word.
constexpr UINT32 kFreeAreaSizeWord = 0x41, kFreeAreaPointerWord = 0x40;

// Hands the status through unchanged, so it can wrap a return expression. Where wrapped functions
// call one another, a single failure is logged once per level, from the innermost outwards.
VEK_STATUS Reported(VEK_STATUS Status, const char *Function) {
    if (Status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: %s returned %x\n", Function, Status);
    return Status;
}

// Anything other than this MAC type is handled as fourth generation by the callers.
bool G3(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_PRAX_MAC_M403; }

// The fourth generation's image-update mark in SW_FW_SYNC, read and changed under the register semaphore (a plain
// read of the register takes that semaphore). Taking a mark that is already set: 0xC5DA2044.
VEK_STATUS ChangeImageUpdateMark(VEK_ADAPTER_HANDLE Handle, bool Take) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (prax_get_swfw_sync_semaphore(hw) != PRAX_SUCCESS) return VEK_TIMEOUT_ERROR;
    // The register's address is taken from the shared code's per-device table instead of a
    // constant.
    const VEK_REGISTER sync = static_cast<VEK_REGISTER>(hw->mvals[6]);
    UINT32 value = 0;
    VekReadMacRegister32(Handle, sync, &value);
    VEK_STATUS status = VEK_SUCCESS;
    if (!Take) {
        // Clears this one bit and leaves the rest of the register as read: 0x205 becomes 0x005.
        VekWriteMacRegister32(Handle, sync, value & ~kImageUpdateBit);
    } else if ((value & kImageUpdateBit) != 0) {
        VekMaskedDebugPrint(0x80000, "Another image update in progress, wait until it's finished and retry\n");
        status = VEK_IMAGE_UPDATE_IN_PROGRESS;
    } else {
        VekWriteMacRegister32(Handle, sync, value | kImageUpdateBit);
    }
    // Reached on the in-progress path too; returning early from the branches above would leave the
    // semaphore held.
    prax_release_swfw_sync_semaphore(hw);
    return status;
}

// The image's little-endian words as a buffer.
std::vector<UINT16> Words(const UINT8 *Bytes, UINT32 Size) {
    // An odd last byte is left out: 5 bytes give 2 words. The allocation may throw, so callers
    // wrap the call in a try block and return VEK_RESOURCE_ALLOCATION_FAILED.
    std::vector<UINT16> words(Size / 2);
    // Low byte first: the bytes 0x34, 0x12 become 0x1234.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<UINT16>(Bytes[2 * i] | Bytes[2 * i + 1] << 8);
    return words;
}

// Writes the data first and touches the pointers afterwards, so for a module that goes through the
// free area a failed flash write leaves the old copy active. Option ROM and PHY firmware are
// written over their own area instead, and there a failure part way has already changed the
// module.
VEK_STATUS WriteModuleG3(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size) {
    if (Data == nullptr || Size == nullptr || !VekIsFlashModuleSupported(Handle, Module)) return VEK_INVALID_PARAMETER;
    const VEK_FLASH_MODULES target = Module == VEK_FLASH_MODULE_OPTION_ROM || Module == VEK_FLASH_MODULE_PHY_FW
                                         ? Module
                                         : VEK_FLASH_MODULE_1ST_FREE_AREA;
    UINT32 offset = 0, area = 0;
    VEK_STATUS status = _VekM403GetFlashModuleOffset(Handle, target, &offset);
    if (status == VEK_SUCCESS) status = VekGetFlashModuleSize(Handle, target, &area);
    if (status != VEK_SUCCESS) return status;
    // The limit is the size of the area being written: the module's own for option ROM and PHY
    // firmware, otherwise the free area's.
    if (*Size > area) {
        VekMaskedDebugPrint(0x80000, "Module too big for provisioning area.\n");
        return VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
    }
    VekMaskedDebugPrint(0x80000, "Writing new image to free area\n");
    status = VekWriteFlashRegion(Handle, Data, *Size, offset, nullptr);
    if (status != VEK_SUCCESS) return status;
    if (Module == VEK_FLASH_MODULE_OPTION_ROM || Module == VEK_FLASH_MODULE_SHADOW_RAM) return VEK_SUCCESS;
    // The module's pointer and the area's change places; a failed second write puts the first back.
    UINT8 modulePointer = 0, areaPointer = 0;
    // For PHY firmware the target is the module itself, so both calls give the same pointer and
    // the exchange below stores the value that was already there.
    _VekM403GetFlashModulePointer(Handle, Module, &modulePointer);
    _VekM403GetFlashModulePointer(Handle, target, &areaPointer);
    // Both values are held in memory before the first write, because after it both words contain
    // areaValue. With 0x0A00 in the module's word and 0x0F00 in the area's, the words go to
    // 0x0F00/0x0F00 and then 0x0F00/0x0A00; the module's old place becomes the next free area.
    UINT16 moduleValue = 0, areaValue = 0;
    status = VekReadEeprom16(Handle, modulePointer, &moduleValue);
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, areaPointer, &areaValue);
    if (status == VEK_SUCCESS) status = VekWriteEeprom16(Handle, modulePointer, areaValue);
    if (status != VEK_SUCCESS) return status;
    status = VekWriteEeprom16(Handle, areaPointer, moduleValue);
    if (status != VEK_SUCCESS) {
        VekWriteEeprom16(Handle, modulePointer, moduleValue);
        return status;
    }
    // Done once both words are in place, so the checksum covers the finished exchange and not the
    // state between the two writes.
    status = VekUpdateEepromChecksumAndCrc(Handle);
    if (status != VEK_SUCCESS) return status;
    if (Module == VEK_FLASH_MODULE_PHY_FW) VekReloadPhyImage(Handle);
    return VEK_SUCCESS;
}

// Sends the data to the free area whatever the module, then asks the firmware to take it over; no
// pointer is changed here. The LAN MAC address is read before the write and put back after the
// takeover, so an address carried by the new data does not replace the device's own.
VEK_STATUS WriteModuleG4(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size) {
    // Comes before the argument checks: on an FPGA device a PHY firmware write reports success
    // without looking at the data or touching flash.
    if (_VekPraxShared(Handle)->mac.is_fpga && Module == VEK_FLASH_MODULE_PHY_FW) return VEK_SUCCESS;
    if (Data == nullptr || Size == nullptr || !VekIsFlashModuleSupported(Handle, Module)) return VEK_INVALID_PARAMETER;
    // The PHY firmware's version word is taken from the data: data too short to hold it is refused up front.
    if (Module == VEK_FLASH_MODULE_PHY_FW && *Size < kPhyFirmwareVersionByte + 2) return VEK_FLASH_IMAGE_IS_BAD;
    UINT32 offset = 0, area = 0;
    VEK_STATUS status = _VekM404GetFlashModuleOffset(Handle, VEK_FLASH_MODULE_1ST_FREE_AREA, &offset);
    if (status == VEK_SUCCESS) status = VekGetFlashModuleSize(Handle, VEK_FLASH_MODULE_1ST_FREE_AREA, &area);
    if (status != VEK_SUCCESS) return status;
    if (*Size > area) {
        VekMaskedDebugPrint(0x80000, "Module too big for provisioning area.\n");
        return VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
    }
    VekMaskedDebugPrint(0x80000, "Upgrading NVM module - redirecting writes to 1st free area\n");
    VekMaskedDebugPrint(0x80000, "Storing current MAC address.\n");
    UINT8 mac[6] = {};
    // Must succeed before any flash is written, since without the saved address there would be
    // nothing to restore.
    status = VekReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, mac);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error: Cannot read MAC address!\n");
        return status;
    }
    VekMaskedDebugPrint(0x80000, "Writing new image to free area\n");
    // If another update holds the mark, the function ends here with the flash untouched.
    status = ChangeImageUpdateMark(Handle, true);
    if (status != VEK_SUCCESS) return status;
    status = VekWriteFlashRegion(Handle, Data, *Size, offset, nullptr);
    // Dropped before the write's status is looked at, so a failed write does not leave the device
    // marked as busy.
    ChangeImageUpdateMark(Handle, false);
    if (status != VEK_SUCCESS) return status;
    // On failure the MAC address, checksum and PHY version word are not rewritten.
    status = _VekPraxHostIfFlashModuleUpdate(Handle, Module);
    if (status != VEK_SUCCESS) return status;
    VekMaskedDebugPrint(0x80000, "Reverting MAC Address\n");
    status = VekWriteMacAddressToEeprom(Handle, VEK_MAC_ADDRESS_LAN, mac);
    if (status == VEK_SUCCESS) status = VekUpdateEepromChecksumAndCrc(Handle);
    if (status != VEK_SUCCESS) return status;
    if (Module == VEK_FLASH_MODULE_PHY_FW) {
        // High byte first, the reverse of the order Words uses: 0x12, 0x34 at 0x5FE and 0x5FF give
        // 0x1234.
        const UINT16 version = static_cast<UINT16>(Data[kPhyFirmwareVersionByte] << 8 | Data[kPhyFirmwareVersionByte + 1]);
        VekWriteEeprom16(Handle, kPhyFirmwareWord, version);
        VekReloadPhyImage(Handle);
    }
    return VEK_SUCCESS;
}

// Replaces part or all of a module. The writers start at the beginning of an area, so a change at
// a nonzero offset is made by reading the whole module, patching it in memory and writing it back
// in full.
VEK_STATUS UpdateModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data, UINT32 Size) {
    if (!VekIsFlashModuleSupported(Handle, Module)) return VEK_INVALID_PARAMETER;
    UINT32 moduleSize = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &moduleSize);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error reading module size.\n");
        return status;
    }
    // The first test keeps moduleSize - Offset from wrapping, and the subtraction avoids a sum
    // that could: Offset 0x100 with Size 0xFFFFFFF0 would add up to 0xF0 and seem to fit. A module
    // of size 0 refuses any request.
    if (Offset >= moduleSize || Size > moduleSize - Offset) {
        VekMaskedDebugPrint(0x80000, "Error: Requested Offset+BufferSize overlaps module size.\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // Chosen by the device's MAC type, not by which exported update function was called.
    const auto write = G3(Handle) ? _VekM403WriteFlashModule : _VekM404WriteFlashModule;
    // At offset 0 the data is passed on as the complete module: if it is shorter than the module,
    // the remainder of the old contents is not merged in.
    if (Offset == 0) {
        status = write(Handle, Module, Data, &Size);
    } else {
        std::vector<UINT8> merged;
        try {
            merged.assign(moduleSize, 0xFF);
        } catch (...) {
            return VEK_RESOURCE_ALLOCATION_FAILED;
        }
        status = VekReadFlashModule(Handle, Module, 0, merged.data(), moduleSize);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error reading module %d.\n", static_cast<int>(Module));
            return status;
        }
        // With a module of 0x1000 bytes, Offset 0x200 and Size 0x10, bytes 0x200 to 0x20F change
        // and 0x1000 bytes are written. Null data leaves the copy as read, so the module is
        // rewritten with its own contents. The range check above keeps the copy inside the buffer.
        if (Data != nullptr) std::memcpy(merged.data() + Offset, Data, Size);
        status = write(Handle, Module, merged.data(), &moduleSize);
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error writing module %d.\n", static_cast<int>(Module));
    return status;
}

// Updates the supported modules one after another and stops at the first that fails. There is no
// rollback: modules written before the failure stay as they are.
VEK_STATUS WriteProtectedImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                               VEK_WRITE_FLASH_CALLBACK Progress) {
    // Collected before anything is written, because the progress percentage needs the total.
    std::vector<VEK_FLASH_MODULES> listed;
    for (UINT32 m = kFirstModule; m <= kLastModule; ++m) {
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        if (VekIsFlashModuleSupported(Handle, module)) listed.push_back(module);
    }
    if (Progress != nullptr) Progress(0);
    if (listed.empty()) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 handled = 0;
    for (const VEK_FLASH_MODULES module : listed) {
        // Counted before the skips, so left-out and empty modules advance the percentage without a
        // callback of their own.
        ++handled;
        if (module == VEK_FLASH_MODULE_OPTION_ROM && (Flags & kFlagNoOptionRom) != 0) continue;
        UINT8 *start = nullptr;
        UINT32 bytes = 0;
        status = VekGetModuleFromComboImage(Handle, module, Image, Size, &start, &bytes);
        if (status == VEK_FLASH_REGION_EMPTY) {
            VekMaskedDebugPrint(0x80000, "Warning: Empty module pointer %x\n", static_cast<UINT32>(module));
            if (!G3(Handle)) status = VEK_SUCCESS;
            continue;
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error: Problem updating module %x\n", static_cast<UINT32>(module));
            break;
        }
        // Offset 0 makes the image's copy replace the module as a whole instead of being merged
        // with the device's.
        status = VekUpdateFlashModule(Handle, module, 0, start, bytes);
        if (status != VEK_SUCCESS) break;
        // Integer division rounds down: with 8 modules the first reports 100 * 1 / 8 = 12 and the
        // third 37.
        if (Progress != nullptr) Progress(static_cast<UINT8>(100 * handled / listed.size()));
    }
    return status;
}

// The image's shadow RAM as words, written to the device's NVM. Words 0x40 and 0x41 (fourth generation) come from
// the device: `DeviceWords` holds them.
VEK_STATUS WriteShadowRamPart(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                              const UINT16 *DeviceWords) {
    UINT8 *start = nullptr;
    UINT32 bytes = 0;
    VEK_STATUS status = VekGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Size, &start, &bytes);
    // Unlike in the fourth generation's module walk, an empty region is passed back as the result
    // here, so the shared-image writer reports it as an error.
    if (status == VEK_FLASH_REGION_EMPTY) {
        VekMaskedDebugPrint(0x80000, "Warning: Empty module pointer %x\n", 0u);
        return status;
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error: Problem updating module %x\n", 0u);
        return status;
    }
    std::vector<UINT16> words;
    try {
        words = Words(start, bytes);
    } catch (...) {
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // More than 0x41 words means that indexes 0x40 and 0x41 both exist; a shorter image is written
    // with its own contents. The third generation passes null and keeps the image's words.
    if (DeviceWords != nullptr && words.size() > kFreeAreaSizeWord) {
        words[kFreeAreaPointerWord] = DeviceWords[0];
        words[kFreeAreaSizeWord] = DeviceWords[1];
    }
    VekMaskedDebugPrint(0xC0000, "Writing EEPROM portion of shared flash image.\n");
    return VekWriteSharedEepromImage(Handle, words.data(), static_cast<UINT32>(words.size()),
                                     (Flags & kFlagWriteMac) != 0 ? TRUE : FALSE, TRUE, nullptr);
}

// Compares a field of a module's trailer in the image with the device's.
struct TrailerCheck {
    // Bit in the validator's Checks that turns the row on. The validator also recognises 0x1 by
    // value, to compare by order instead of equality.
    UINT32 Flag;
    // In bytes, counted from the start of the trailer. Length must not exceed 0x104, the size of
    // the validator's buffer for the device's bytes.
    UINT32 Offset, Length;
    // Both texts are used as format strings with the status first and the module number second, so
    // a new one needs a %X and then a %d.
    const char *ReadError;
    const char *Mismatch;
};
// Rows are tried in this order for each module, and the first failure ends the validation, so the
// order decides which error is logged.
constexpr TrailerCheck kTrailerChecks[] = {
    {0x4, 60, 4, "ERROR 0x%X: Could not read LAD ModuleID for module %d\n",
     "ERROR 0x%X: LAD ModuleID for module %d do not match\n"},
    {0x8, 24, 4, "ERROR 0x%X: Could not read Module Size for module %d\n",
     "ERROR 0x%X: Module Size for module %d do not match\n"},
    {0x1, 40, 4, "ERROR 0x%X: Could not read module %d Security Revision\n",
     "ERROR 0x%X: Module %d has Security Revision lower than one in NVM\n"},
    {0x10, 0x284, 2, "ERROR 0x%X: Could not read DeviceID for module %d\n",
     "ERROR 0x%X: Device ID for module %d do not match\n"},
    {0x20, 128, 0x104, "ERROR 0x%X: Could not read module %d RSA Private Key\n",
     "ERROR 0x%X: RSA Private Key for module %d do not match\n"},
};
// The furthest field ends at 0x284 + 2 = 0x286, so once a module is known to hold this many bytes
// the rows above stay inside it. A row reaching further would need a larger value.
constexpr UINT32 kTrailerBytes = 0x294;

// Bytes are widened before the shift, since a top byte of 0x80 or more shifted by 24 would not fit
// a signed int. 0x78, 0x56, 0x34, 0x12 give 0x12345678.
UINT32 Little32(const UINT8 *Bytes) {
    return static_cast<UINT32>(Bytes[0]) | static_cast<UINT32>(Bytes[1]) << 8 | static_cast<UINT32>(Bytes[2]) << 16 |
           static_cast<UINT32>(Bytes[3]) << 24;
}

// The image's MAC addresses replaced by the device's, its checksum made anew: the caller's image changes.
VEK_STATUS PreserveMacAddresses(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size) {
    UINT8 *start = nullptr;
    UINT32 bytes = 0;
    const VEK_STATUS status =
        VekGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Size, &start, &bytes);
    if (status != VEK_SUCCESS) return status;
    std::vector<UINT16> words;
    try {
        words = Words(start, bytes);
    } catch (...) {
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Works on the copy and must come before the checksum, which has to cover the new addresses.
    _VekPraxWriteMacAddressToImage(Handle, words.data(), static_cast<UINT32>(words.size()));
    const s32 checksum = prax_calc_checksum_M404(_VekPraxShared(Handle), words.data(), static_cast<u32>(words.size()));
    // A negative result is no checksum and is not stored; the length test keeps index 0x3F within
    // a short image.
    if (checksum >= 0 && words.size() > 0x3F) words[0x3F] = static_cast<UINT16>(checksum);
    // The inverse of Words: 0x1234 goes back as 0x34, 0x12. An odd last byte of the module stays
    // as it was.
    for (size_t i = 0; i < words.size(); ++i) {
        start[2 * i] = static_cast<UINT8>(words[i]);
        start[2 * i + 1] = static_cast<UINT8>(words[i] >> 8);
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekM403WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size) {
    return Reported(WriteModuleG3(Handle, Module, Data, Size), "_VekM403WriteFlashModule");
}
VEK_STATUS _VekM404WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size) {
    return Reported(WriteModuleG4(Handle, Module, Data, Size), "_VekM404WriteFlashModule");
}

// Shares UpdateModule with the fourth-generation entry below; the two differ in the name they log.
VEK_STATUS _VekM403UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data,
                                     UINT32 Size) {
    return Reported(UpdateModule(Handle, Module, Offset, Data, Size), "_VekM403UpdateFlashModule");
}
VEK_STATUS _VekM404UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data,
                                     UINT32 Size) {
    return Reported(UpdateModule(Handle, Module, Offset, Data, Size), "_VekM404UpdateFlashModule");
}

VEK_STATUS _VekM403WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Progress) {
    return Reported(WriteProtectedImage(Handle, Image, Size, Flags, Progress), "_VekM403WriteProtectedFlashImageEx");
}
VEK_STATUS _VekM404WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Progress) {
    return Reported(WriteProtectedImage(Handle, Image, Size, Flags, Progress), "_VekM404WriteProtectedFlashImageEx");
}
// With no flags set, the option ROM is written along with the other modules.
VEK_STATUS _VekM404WriteProtectedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                            VEK_WRITE_FLASH_CALLBACK Progress) {
    return _VekM404WriteProtectedFlashImageEx(Handle, Image, Size, 0, Progress);
}

VEK_STATUS _VekM403WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Progress) {
    UINT32 offset = 0;
    // With corrupted pointers the module walk has no areas to aim at, so this is probed first.
    // Flags has no effect on that path.
    if (_VekM403GetFlashModuleOffset(Handle, VEK_FLASH_MODULE_EMP_IMAGE, &offset) ==
        VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED)
        return VekGenericWriteSharedFlashImage(Handle, Image, Size, Progress);  // a blank NVM: the whole image
    VEK_STATUS status = _VekM403WriteProtectedFlashImageEx(Handle, Image, Size, Flags, Progress);
    // Runs after the module walk has returned success; any other status leaves the shadow RAM
    // unwritten by this step.
    if (status == VEK_SUCCESS) status = WriteShadowRamPart(Handle, Image, Size, Flags, nullptr);
    return Reported(status, "_VekM403WriteSharedFlashImageEx");
}

// A chain in which each step runs while the status is still success: validation, reading the
// device's words, modules, shadow RAM. Validation applies in protected mode alone, with every
// check bit set, and flag 0x20 turns it off.
VEK_STATUS _VekM404WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS status = VEK_SUCCESS;
    if (VekGetFlashProgrammingMode(Handle) == VEK_PROTECTED_FLASH_MODE && (Flags & kFlagSkipChecks) == 0)
        status = VekValidateImageForUpdate(Handle, 0xFFFFFFFF, Image, Size);
    // The device's free-area words go into the shadow RAM written; without them nothing is written.
    UINT16 deviceWords[2] = {};
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, kFreeAreaPointerWord, &deviceWords[0]);
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, kFreeAreaSizeWord, &deviceWords[1]);
    if (status == VEK_SUCCESS) status = _VekM404WriteProtectedFlashImageEx(Handle, Image, Size, Flags, Progress);
    if (status == VEK_SUCCESS) status = WriteShadowRamPart(Handle, Image, Size, Flags, deviceWords);
    return Reported(status, "_VekM404WriteSharedFlashImageEx");
}

// Compares the image with the device and writes to neither. Bit 0x2 of Checks compares the free
// area's size; the other bits select rows of kTrailerChecks, applied to the supported modules
// found in the image. The first failed read or mismatch is returned.
VEK_STATUS _VekM404ValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32 Checks, UINT8 *Image, UINT32 Size) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", "_VekM404ValidateImageForUpdate");
    UINT8 *start = nullptr;
    UINT32 bytes = 0;
    VEK_STATUS status = VEK_SUCCESS;
    if ((Checks & 0x2) != 0) {
        status = VekGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Size, &start, &bytes);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "ERROR 0x%X: Cannot get module %d from image\n", status, 0);
            return status;
        }
        UINT8 pointer = 0;
        UINT16 deviceWord = 0;
        status = VekGetFlashModulePointerOffset(Handle, VEK_FLASH_MODULE_1ST_FREE_AREA, &pointer);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "ERROR 0x%X: Cannot get FPA module %d pointer offset\n", status,
                                static_cast<int>(VEK_FLASH_MODULE_1ST_FREE_AREA));
            return status;
        }
        // With the pointer at word 0x40 this is word 0x41, found in the image at bytes 0x82 and
        // 0x83.
        const UINT32 word = pointer + 1u;
        status = VekReadEeprom16(Handle, word, &deviceWord);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "ERROR 0x%X: Cannot get FPA module %d size\n", status,
                                static_cast<int>(VEK_FLASH_MODULE_1ST_FREE_AREA));
            return status;
        }
        // The length test comes first so that a short image is refused before its bytes are read.
        if (2 * word + 2 > bytes || static_cast<UINT16>(start[2 * word] | start[2 * word + 1] << 8) != deviceWord) {
            VekMaskedDebugPrint(0x80000, "ERROR 0x%X: FPA Module %d size mismatch\n", VEK_FLASH_IMAGE_IS_BAD,
                                static_cast<int>(VEK_FLASH_MODULE_1ST_FREE_AREA));
            return VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    const bool anyBehaviour = (Checks & 0x1) != 0;
    // The device is asked when the security revision check is on; otherwise the value is not used.
    // A behaviour of 3 lets a lower revision pass.
    const UINT8 behaviour = anyBehaviour ? _VekM404GetNvmUpdateBehavior(Handle) : 1;
    for (UINT32 m = kFirstModule; m <= kLastModule; ++m) {
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        if (!VekIsFlashModuleSupported(Handle, module)) continue;
        status = VekGetModuleFromComboImage(Handle, module, Image, Size, &start, &bytes);
        if (status == VEK_FLASH_REGION_EMPTY) continue;
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "ERROR 0x%X: Cannot get module %d from image\n", status, static_cast<int>(m));
            return status;
        }
        // Placed after the lookup, so a PHY configuration that cannot be fetched from the image
        // still fails the validation, though its contents are not compared.
        if (module == VEK_FLASH_MODULE_PHY_CONFIG) continue;
        // Stays 0 for the EMP image, whose fields are at the start of the module. For the others
        // it is counted back from the end: a module of 0x1000 bytes has its trailer at 0x1000 -
        // 0x294 = 0xD6C.
        UINT32 trailer = 0;
        if (module != VEK_FLASH_MODULE_EMP_IMAGE) {
            // A module smaller than its trailer has none: nothing before the module is read.
            if (bytes < kTrailerBytes) return VEK_FLASH_IMAGE_IS_BAD;
            trailer = bytes - kTrailerBytes;
        }
        // This is the length check for the EMP image, which skipped the one above. The 64-bit sum
        // cannot wrap.
        if (UINT64{trailer} + kTrailerBytes > bytes) return VEK_FLASH_IMAGE_IS_BAD;
        for (const TrailerCheck &check : kTrailerChecks) {
            if ((Checks & check.Flag) == 0) continue;
            UINT8 device[0x104] = {};
            status = VekReadFlashModule(Handle, module, trailer + check.Offset, device, check.Length);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x80000, check.ReadError, status, static_cast<int>(m));
                return status;
            }
            const UINT8 *ours = start + trailer + check.Offset;
            // Security revisions are ordered numbers: image 3 against device 2 passes, 2 against 3
            // fails unless the behaviour is 3. The other fields must match byte for byte.
            const bool match = check.Flag == 0x1 ? behaviour == 3 || Little32(ours) >= Little32(device)
                                                 : std::memcmp(ours, device, check.Length) == 0;
            if (!match) {
                VekMaskedDebugPrint(0x80000, check.Mismatch, VEK_FLASH_IMAGE_IS_BAD, static_cast<int>(m));
                return VEK_FLASH_IMAGE_IS_BAD;
            }
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekM404PreserveMacAddressInFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size) {
    return PreserveMacAddresses(Handle, Image, Size);
}

// The caller's buffer is changed before the write, and if that step fails nothing is written.
VEK_STATUS _VekM404DebugWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    const VEK_STATUS status = PreserveMacAddresses(Handle, Image, Size);
    if (status != VEK_SUCCESS) return status;
    return VekGenericWriteFlashImage(Handle, Image, Size, Progress);
}

// Makes the same replacement as the write, since the flash holds the device's addresses and an
// unchanged image would differ there. Buffer must therefore be a combo image whose shadow RAM can
// be found, and it is modified even though this is a comparison.
VEK_STATUS _VekM404DebugVerifyFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT8 *Buffer, UINT32 Size,
                                    UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    const VEK_STATUS status = PreserveMacAddresses(Handle, Buffer, Size);
    if (status != VEK_SUCCESS) return status;
    return _VekVerifyFlash(Handle, Start, Buffer, Size, FailOffset, Progress);
}
