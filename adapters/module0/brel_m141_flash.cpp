// The m141 generation's flash: the programming mode, the flash-slot filler that adapts the operations table to
// it, the module map (support, pointers, sizes, offsets on the part and in an image), the protected region,
// ownership, erase, module reads, the verify of a whole image, and the one-time NVM's version text.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekserialflash.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugFlash = 0x80000;
constexpr UINT32 kDebugFlashEntry = 0x90000;
// Register offsets on the adapter. The flash control register is reached both through the FLSW
// helpers and directly here, where the erase clears a bit of it before its second attempt.
constexpr VEK_REGISTER kEec = 0x10, kFla = 0x1201C, kFwsm = 0x5B54, kFlswFlashControl = 0x12044;
constexpr UINT32 kEecFlashPresent = 0x80000, kEecBank1 = 0x2000000;
constexpr UINT32 kFlaSecured = 0x40, kFwsmValid = 0x8000, kFlswRetryBit = 0x80000;
constexpr UINT32 kEraseCommand = 0x3000000;
// The two shadow-RAM banks of 4096 bytes each fill the first 8192 bytes of the part, which is why
// module 7 starts at 8192.
constexpr UINT32 kBankBytes = 4096, kOptionRomStart = 8192, kOneMegabyte = 0x100000;
// These are 16-bit word numbers, not byte offsets: word 0x10 lies at bytes 32 and 33, word 0x40 at
// bytes 128 and 129.
constexpr UINT16 kFirmwarePointerWord = 0x10, kFreeAreaPointerWord = 0x40, kFreeAreaSizeWord = 0x41;
constexpr UINT16 kVpdPointerWord = 0x2F, kAltMacPointerWord = 0x37;
constexpr UINT32 kOwnershipTries = 10, kOwnershipWaitMs = 800;
// A bank is valid when the top two bits of the word at byte 36 are 01. The image checks test the
// same two bits as bits 7:6 of byte 37, the high byte of that little-endian word.
constexpr UINT32 kBankValidMask = 0xC000, kBankValid = 0x4000;
// Shadow-RAM words that may differ between part and image without failing the verify. They include
// the firmware pointer (0x10), the free-area pointer and size (0x40, 0x41) and the word with the
// bank's valid bits (0x12, byte 36).
constexpr UINT16 kSkippedWords[] = {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x30, 0x31, 0x3F, 0x40, 0x41};

constexpr VEK_FLASH_MODULES kShadowRam = VEK_FLASH_MODULE_SHADOW_RAM;
constexpr VEK_FLASH_MODULES kOptionRom = static_cast<VEK_FLASH_MODULES>(7);
constexpr VEK_FLASH_MODULES kFirmware = static_cast<VEK_FLASH_MODULES>(15);
constexpr VEK_FLASH_MODULES kFreeArea = static_cast<VEK_FLASH_MODULES>(24);

// The status is dropped and the value starts at 0, so a failed read that stores nothing looks like
// a register with every bit clear. Callers then see no flash, no security bit, bank 0 and invalid
// firmware.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Register, &value);
    return value;
}

// Decides only whether the erase makes its first FLSW attempt. The programming mode asks
// _VekM141GetFirmwareStatus instead.
bool FirmwareValid(VEK_ADAPTER_HANDLE Handle) { return (Read(Handle, kFwsm) & kFwsmValid) != 0; }

// 0xFFFF is what an erased word reads as. 0 would decode to the start of the shadow RAM, where no
// module that has a pointer can live.
bool EmptyPointer(UINT16 Pointer) { return Pointer == 0 || Pointer == 0xFFFF; }
// Bit 15 set: 4 KB units in bits 0-14; clear: the byte offset itself.
UINT32 DecodePointer(UINT16 Pointer) { return (Pointer & 0x8000) ? static_cast<UINT32>(Pointer & 0x7FFF) << 12 : Pointer; }

// A little-endian word of an image, when the image holds it.
bool BufferWord(const UINT8 *Buffer, UINT32 BufferSize, UINT32 Word, UINT16 *Value) {
    // The end is worked out in 64 bits, so a large word number cannot wrap and pass. Word 0x41
    // ends at byte 132, so an image of 131 bytes does not hold it. On failure the output is left
    // untouched.
    const UINT64 end = 2ull * Word + 2;
    if (Buffer == nullptr || end > BufferSize) return false;
    *Value = static_cast<UINT16>(Buffer[2 * Word] | Buffer[2 * Word + 1] << 8);
    return true;
}

// Every module other than the firmware gets the free-area word, so callers must first narrow the
// module to these two.
UINT16 ModulePointerWord(VEK_FLASH_MODULES Module) {
    return Module == kFirmware ? kFirmwarePointerWord : kFreeAreaPointerWord;
}

// The callback is optional; a null one turns progress reports into nothing.
void Progress(VEK_WRITE_FLASH_CALLBACK Callback, UINT32 Percent) {
    if (Callback != nullptr) Callback(Percent);
}

}  // namespace

// ---- Programming mode and the flash slots ----------------------------------------------------------------------

VEK_FLASH_MODE _VekM141GetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle) {
    // The order matters: without a flash the security bit is not looked at, and a secured part is
    // reported as protected whether or not its firmware is valid.
    if (!(Read(Handle, kEec) & kEecFlashPresent)) return VEK_NO_FLASH_DETECTED;
    if (Read(Handle, kFla) & kFlaSecured) return VEK_PROTECTED_FLASH_MODE;
    // Starts as invalid because the call's status is ignored: a query that fails without storing
    // anything gives the blank mode, not the unprotected one.
    VEK_FIRMWARE_STATUS firmware = VEK_FIRMWARE_INVALID;
    (void)_VekM141GetFirmwareStatus(Handle, &firmware);
    return firmware == VEK_FIRMWARE_VALID ? VEK_UNPROTECTED_FLASH_MODE : VEK_BLANK_FLASH_MODE;
}

namespace {

// The flash slots by programming mode, as rows applied in order: every row of a step that applies stores its
// function, or empties its slot.
enum M141Step : UINT8 {
    kStepAlways = 1,     // step 1: every mode
    kStepNoFlash = 2,    // step 2: mode 2
    kStepFlashless = 4,  // step 3: the flashless device, in any mode
    kStepProtected = 8,  // step 4: mode 0, on the devices with a flash
};
// A common type for storing functions of different signatures in one table. A pointer must be cast
// back to its real type before it is called, which happens when the caller goes through the typed
// member of the operations table.
typedef void (*AnyFunction)();
struct M141SlotRow {
    UINT8 Step;
    UINT16 Slot;
    AnyFunction Function;
};
// Slot is given explicitly as the type of the table's member, so a function whose signature does
// not match fails to compile here, before the cast removes its type.
template <typename Slot>
AnyFunction Erased(Slot Function) {
    return reinterpret_cast<AnyFunction>(Function);
}
// Turns a member into an index by dividing its byte offset by the pointer size: with 8-byte
// pointers, offset 0x40 is slot 8. This holds as long as the operations table is laid out as
// pointer-sized entries.
#define M141_SLOT(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, VekFunc##member) / sizeof(void *))
#define M141_SET(step, member, fn) {step, M141_SLOT(member), Erased<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##member)>(fn)}
#define M141_EMPTY(step, member) {step, M141_SLOT(member), nullptr}

// The value is 6, and a row applies when it shares any bit with the mask, so either condition
// alone empties these slots.
constexpr UINT8 kStepEmptyModules = kStepNoFlash | kStepFlashless;

// Row order is part of the logic, since a later row overwrites an earlier one for the same slot.
// On a flashless device in mode 2, WriteSharedFlashImageEx is set, then emptied, then set again to
// _VekM141WriteFlashImageEx; moving that last row up would leave the slot empty. Slots that no
// later row names, such as GetFlashModuleOffset, keep their first function.
const M141SlotRow kM141FlashSlots[] = {
    M141_SET(kStepAlways, ReadFlash32, VekFlswReadFlash32),
    M141_SET(kStepAlways, ReadFlash16, VekFlswReadFlash16),
    M141_SET(kStepAlways, ReadFlash8, VekFlswReadFlash8),
    M141_SET(kStepAlways, WriteFlash8, VekFlswWriteFlash8),
    M141_SET(kStepAlways, WriteFlash16, VekFlswWriteFlash16),
    M141_SET(kStepAlways, WriteFlash32, VekFlswWriteFlash32),
    M141_SET(kStepAlways, FlashWriteEnable, _VekFlswFlashWriteEnable),
    M141_SET(kStepAlways, FlashWriteDisable, _VekFlswFlashWriteDisable),
    M141_SET(kStepAlways, EraseFlashImage, _VekM141EraseFlashImage),
    M141_SET(kStepAlways, EraseFlashRegion, VekFlswEraseFlashRegion),
    M141_SET(kStepAlways, ReadFlashImage, _VekFlswReadFlashImage),
    M141_SET(kStepAlways, WriteFlashImage, _VekM141WriteFlashImage),
    M141_SET(kStepAlways, WriteSharedFlashImageEx, _VekM141WriteSharedFlashImageEx),
    M141_SET(kStepAlways, WriteFlashRegion, _VekFlswWriteFlashRegion),
    M141_SET(kStepAlways, VerifyFlash, _VekVerifyFlash),
    M141_SET(kStepAlways, IsFlashModuleSupported, _VekM141IsFlashModuleSupported),
    M141_SET(kStepAlways, GetFlashModuleSize, _VekM141GetFlashModuleSize),
    M141_SET(kStepAlways, GetFlashModuleSizeFromBuffer, _VekM141GetFlashModuleSizeFromBuffer),
    M141_SET(kStepAlways, GetFlashModulePointerOffset, _VekM141GetFlashModulePointer),
    M141_SET(kStepAlways, GetFlashModuleOffset, _VekM141GetFlashModuleOffset),
    M141_SET(kStepAlways, ReadFlashModule, _VekM141ReadFlashModule),
    M141_SET(kStepAlways, UpdateFlashModule, _VekM141UpdateFlashModule),
    M141_SET(kStepAlways, AcquireFlashOwnership, _VekM141AcquireFlashOwnership),
    M141_SET(kStepAlways, ReleaseFlashOwnership, _VekM141ReleaseFlashOwnership),
    M141_SET(kStepAlways, VerifyNvm, _VekVerifyNvmM141),
    M141_SET(kStepAlways, VerifyNvmModule, _VekGenericVerifyNvmModule),
    // Without a flash: no access, erase or image write.
    M141_EMPTY(kStepNoFlash, ReadFlash32),
    M141_EMPTY(kStepNoFlash, ReadFlash16),
    M141_EMPTY(kStepNoFlash, ReadFlash8),
    M141_EMPTY(kStepNoFlash, WriteFlash8),
    M141_EMPTY(kStepNoFlash, WriteFlash16),
    M141_EMPTY(kStepNoFlash, WriteFlash32),
    M141_EMPTY(kStepNoFlash, FlashWriteEnable),
    M141_EMPTY(kStepNoFlash, FlashWriteDisable),
    M141_EMPTY(kStepNoFlash, EraseFlashImage),
    M141_EMPTY(kStepNoFlash, EraseFlashRegion),
    M141_EMPTY(kStepNoFlash, WriteFlashImage),
    M141_EMPTY(kStepNoFlash, WriteSharedFlashImageEx),
    M141_EMPTY(kStepNoFlash, WriteFlashRegion),
    // Without a flash, and on the flashless device: no modules and no verify.
    M141_EMPTY(kStepEmptyModules, IsFlashModuleSupported),
    M141_EMPTY(kStepEmptyModules, GetFlashModuleSize),
    M141_EMPTY(kStepEmptyModules, ReadFlashModule),
    M141_EMPTY(kStepEmptyModules, UpdateFlashModule),
    M141_EMPTY(kStepEmptyModules, VerifyFlash),
    M141_EMPTY(kStepEmptyModules, VerifyNvm),
    M141_EMPTY(kStepEmptyModules, VerifyNvmModule),
    M141_SET(kStepFlashless, WriteSharedFlashImageEx, _VekM141WriteFlashImageEx),
    // Protected: the firmware's region is guarded and the part is not erased or written whole.
    M141_EMPTY(kStepProtected, EraseFlashImage),
    M141_EMPTY(kStepProtected, WriteFlashImage),
    M141_SET(kStepProtected, WriteFlashRegion, _VekM141WriteFlashRegionWithProtectionCheck),
    M141_SET(kStepProtected, VerifyFlash, _VekVerifyFlashM141),
};

#undef M141_SET
#undef M141_EMPTY
#undef M141_SLOT

}  // namespace

// Fills the flash part of the adapter's operations table for the M141 only. The mode is read once,
// turned into a mask of steps, and the rows are applied in table order. Slots not named in the
// rows are not touched.
void _VekM141InitFlashFunctions(VEK_ADAPTER_STRUCTURE *Adapter) {
    if ((Adapter->VekMacType & 0xFFFF) != BREL_MAC_M141) return;
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Adapter);
    UINT8 steps = kStepAlways;
    if (mode == VEK_NO_FLASH_DETECTED) steps |= kStepNoFlash;
    // The flashless device is tested first and excludes the protected step, so its unguarded
    // WriteFlashRegion and its emptied VerifyFlash are not replaced even when the security bit is
    // set.
    if (Adapter->VendorInfo.Device == BREL_DEV_ID_M141_FLASHLESS) {
        steps |= kStepFlashless;
    } else if (mode == VEK_PROTECTED_FLASH_MODE) {
        steps |= kStepProtected;
    }
    // Views the operations table as an array of function pointers, matching the indexes that the
    // slot macro computed.
    AnyFunction *slots = reinterpret_cast<AnyFunction *>(&Adapter->NdiFunctions);
    for (const M141SlotRow &row : kM141FlashSlots) {
        if (row.Step & steps) slots[row.Slot] = row.Function;
    }
}

// The secured part answers no identification: a pseudo id whose size the flash access register gives.
VEK_STATUS _VekM141GetSecuredFlashId(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 id = 0xFAFA;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    UINT32 size = 0;
    if (_VekGetFlashChipInformationById(&id, &chip) && chip->FlashSize == 0) {
        // Bits 17 to 19 of the register give the size as a power of two times 64 KB: 0 means 64
        // KB, 4 means 1 MB and 7 means 8 MB. This applies when the chip entry carries no size of
        // its own.
        size = 0x10000u << ((Read(Adapter, kFla) >> 17) & 0x7);
    } else {
        size = chip->FlashSize;
    }
    (void)_VekSerialPopulateFlashInformation(Adapter, chip, size);
    // Stored after the populate call, so the pseudo id and the computed size stand whatever that
    // call put in these fields.
    Adapter->FlashInfo.FlashId = id;
    Adapter->FlashInfo.ActualFlashSize = size;
    return VEK_SUCCESS;
}

// ---- Module map --------------------------------------------------------------------------------------------------

BOOLEAN _VekM141IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    // These three are supported without touching the part. Module 7 needs a flash strictly larger
    // than 1 MB, and a size that cannot be read counts as not supported.
    if (Module == kShadowRam || Module == kFirmware || Module == kFreeArea) return TRUE;
    if (Module == kOptionRom) {
        UINT32 size = 0;
        if (VekGetFlashSize(Handle, &size) == VEK_SUCCESS && size > kOneMegabyte) return TRUE;
    }
    VekMaskedDebugPrint(kDebugFlash, "Flash module not supported: %d\n", static_cast<int>(Module));
    return FALSE;
}

// Gives the number of the shadow-RAM word that holds the module's pointer (0x10 or 0x40), not the
// pointer's value. The shadow RAM and module 7 have fixed places and no pointer, so they are
// refused.
VEK_STATUS _VekM141GetFlashModulePointer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *ModulePointer) {
    if (ModulePointer == nullptr || (Module != kFirmware && Module != kFreeArea)) return VEK_INVALID_PARAMETER;
    if (!_VekM141IsFlashModuleSupported(Handle, Module)) return VEK_INVALID_PARAMETER;
    *ModulePointer = static_cast<UINT8>(ModulePointerWord(Module));
    return VEK_SUCCESS;
}

namespace {

// Module 7's size from the firmware and free-area pointers, wherever they were read from.
VEK_STATUS OptionRomSize(bool FirmwareRead, UINT16 Firmware, bool FreeRead, UINT16 Free, UINT32 *Size) {
    // A failed read and an empty pointer end in the same status. The caller passes the read
    // results as flags so that the device and the image path share this logic.
    if (!FirmwareRead || EmptyPointer(Firmware)) {
        VekMaskedDebugPrint(kDebugFlash, "Could not read correct FW pointer!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    if (!FreeRead || EmptyPointer(Free)) {
        VekMaskedDebugPrint(kDebugFlash, "Could not read correct Free Area pointer!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    // Module 7 runs from 8192 to whichever of the two areas comes first. With firmware 0x8010
    // (0x10000) and free area 0x8050 (0x50000) the size is 0x10000 - 0x2000 = 0xE000. A pointer of
    // 0x8002 decodes to 0x2000 and gives 0, as does anything lower, instead of wrapping.
    const UINT32 end = std::min(DecodePointer(Firmware), DecodePointer(Free));
    *Size = end > kOptionRomStart ? end - kOptionRomStart : 0;
    return VEK_SUCCESS;
}

}  // namespace

// Sizes come from the shadow RAM as the EEPROM reads give it; _VekM141GetFlashModuleSizeFromBuffer
// answers the same question for an image. The two must keep the same rules, since the verify
// compares their results for module 7.
VEK_STATUS _VekM141GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *ModuleSize) {
    if (ModuleSize == nullptr) return VEK_INVALID_PARAMETER;
    if (Module == kShadowRam) {
        *ModuleSize = kBankBytes;
        return VEK_SUCCESS;
    }
    if (Module == kOptionRom) {
        UINT16 firmware = 0, free = 0;
        const bool firmware_read = VekReadEeprom16(Handle, kFirmwarePointerWord, &firmware) == VEK_SUCCESS;
        const bool free_read = VekReadEeprom16(Handle, kFreeAreaPointerWord, &free) == VEK_SUCCESS;
        return OptionRomSize(firmware_read, firmware, free_read, free, ModuleSize);
    }
    // The firmware and the free area share one size word, so both report the same size. It counts
    // 4 KB units in all 16 bits, unlike a pointer, whose bit 15 selects the unit: 0x0040 gives
    // 0x40000 bytes. The largest accepted value, 0xFFFE, still fits in 32 bits after the shift.
    if (Module == kFirmware || Module == kFreeArea) {
        UINT16 size = 0;
        const VEK_STATUS status = VekReadEeprom16(Handle, kFreeAreaSizeWord, &size);
        if (status != VEK_SUCCESS) return status;
        if (EmptyPointer(size)) {
            VekMaskedDebugPrint(kDebugFlash, "Shadow RAM FPA size corrupted!\n");
            return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
        }
        *ModuleSize = static_cast<UINT32>(size) << 12;
        return VEK_SUCCESS;
    }
    return VEK_INVALID_PARAMETER;
}

// The handle is unused: the answer depends on the image alone, so an image can be measured
// whatever the part holds.
VEK_STATUS _VekM141GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *ModuleSize) {
    if (ModuleSize == nullptr) return VEK_INVALID_PARAMETER;
    if (Module == kShadowRam) {
        *ModuleSize = kBankBytes;
        return VEK_SUCCESS;
    }
    if (Module == kOptionRom) {
        if (Buffer == nullptr || BufferSize < 129) return VEK_FLASH_IMAGE_IS_BAD;
        UINT16 firmware = 0, free = 0;
        const bool firmware_read = BufferWord(Buffer, BufferSize, kFirmwarePointerWord, &firmware);
        const bool free_read = BufferWord(Buffer, BufferSize, kFreeAreaPointerWord, &free);
        return OptionRomSize(firmware_read, firmware, free_read, free, ModuleSize);
    }
    if (Module == kFirmware || Module == kFreeArea) {
        UINT16 size = 0;
        // An image too short to hold the word is a bad image, while a word that is there but empty
        // means corrupted pointers. Callers can tell the two apart.
        if (!BufferWord(Buffer, BufferSize, kFreeAreaSizeWord, &size)) return VEK_FLASH_IMAGE_IS_BAD;
        if (EmptyPointer(size)) {
            VekMaskedDebugPrint(kDebugFlash, "Shadow RAM FPA size offset corrupted!\n");
            return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
        }
        *ModuleSize = static_cast<UINT32>(size) << 12;
        return VEK_SUCCESS;
    }
    return VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekM141GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *ModuleOffset) {
    if (ModuleOffset == nullptr) return VEK_INVALID_PARAMETER;
    if (Module == kShadowRam) {
        *ModuleOffset = (Read(Handle, kEec) & kEecBank1) ? kBankBytes : 0;
        return VEK_SUCCESS;
    }
    if (Module == kOptionRom) {
        UINT32 size = 0;
        const VEK_STATUS status = VekGetFlashSize(Handle, &size);
        if (status != VEK_SUCCESS) return status;
        // Module 7 has a fixed start, but only on parts above 1 MB. The limit is repeated here
        // because this function can be called without the support check.
        if (size <= kOneMegabyte) return VEK_FLASH_REGION_EMPTY;
        *ModuleOffset = kOptionRomStart;
        return VEK_SUCCESS;
    }
    if (Module == kFirmware || Module == kFreeArea) {
        UINT16 pointer = 0;
        const VEK_STATUS status = VekReadEeprom16(Handle, ModulePointerWord(Module), &pointer);
        if (status != VEK_SUCCESS) return status;
        if (pointer == 0xFFFF) {
            VekMaskedDebugPrint(kDebugFlash, "Shadow RAM FPA pointer corrupted!\n");
            return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
        }
        *ModuleOffset = DecodePointer(pointer);
        return VEK_SUCCESS;
    }
    return VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekM141GetFlashModuleOffsetFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                  UINT32 BufferSize, UINT32 *ModuleOffset) {
    if (ModuleOffset == nullptr) return VEK_INVALID_PARAMETER;
    if (Module == kShadowRam) {
        // Bank 0 wins when both banks carry the valid bits 01. For example 0x40 to 0x7F in byte 37
        // marks a valid bank, while an erased 0xFF does not. Each length test comes before its
        // byte is read.
        if (Buffer != nullptr && BufferSize > 37 && ((Buffer[37] >> 6) & 0x3) == 1) {
            *ModuleOffset = 0;
            return VEK_SUCCESS;
        }
        if (Buffer != nullptr && BufferSize > kBankBytes + 37 && ((Buffer[kBankBytes + 37] >> 6) & 0x3) == 1) {
            *ModuleOffset = kBankBytes;
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kDebugFlash, "No valid Shadow RAM bank found in image!\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // Module 7's offset is fixed, so the image is not consulted; the size of the fitted flash
    // decides whether the module exists.
    if (Module == kOptionRom) return _VekM141GetFlashModuleOffset(Handle, Module, ModuleOffset);
    if (Module == kFirmware || Module == kFreeArea) {
        UINT16 pointer = 0;
        if (!BufferWord(Buffer, BufferSize, ModulePointerWord(Module), &pointer)) return VEK_FLASH_IMAGE_IS_BAD;
        // In an image an empty pointer means the module is absent, so the status is an empty
        // region and not corrupted pointers.
        if (EmptyPointer(pointer)) {
            VekMaskedDebugPrint(kDebugFlash, "Pointer for module %d is empty\n", static_cast<int>(Module));
            return VEK_FLASH_REGION_EMPTY;
        }
        *ModuleOffset = DecodePointer(pointer);
        return VEK_SUCCESS;
    }
    return VEK_INVALID_PARAMETER;
}

// A module must lie inside the image: offset and size are compared in 64 bits, so a sum that would wrap in 32 bits
// cannot pass.
VEK_STATUS _VekM141GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *ComboBuffer,
                                           UINT32 ComboBufferSize, UINT8 **ModuleBuffer, UINT32 *ModuleBufferSize) {
    if (ComboBuffer == nullptr || ModuleBuffer == nullptr || ModuleBufferSize == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekM141IsFlashModuleSupported(Handle, Module)) return VEK_INVALID_PARAMETER;
    *ModuleBuffer = nullptr;
    // From here on a failure leaves ModuleBuffer null. ModuleBufferSize is set to 0 only by the
    // range check at the end, so callers must go by the status.
    auto failed = [](VEK_STATUS Status) {
        VekMaskedDebugPrint(kDebugFlash, "Error: _VekM141GetModuleFromComboImage returned %x\n", Status);
        return Status;
    };
    UINT32 size = 0;
    VEK_STATUS status = _VekM141GetFlashModuleSizeFromBuffer(Handle, Module, ComboBuffer, ComboBufferSize, &size);
    if (status != VEK_SUCCESS) return failed(status);
    UINT32 offset = 0;
    // Both banks must be present, because the valid one may be the second: at least 8192 bytes,
    // although the module itself is 4096.
    if (Module == kShadowRam && ComboBufferSize < 2 * kBankBytes) {
        VekMaskedDebugPrint(kDebugFlash, "Given image is too small!\n");
        return failed(VEK_FLASH_IMAGE_IS_BAD);
    }
    if (Module == kOptionRom) {
        status = _VekM141GetFlashModuleOffset(Handle, Module, &offset);
        // 0x8002 decodes to 8192, the start of module 7. The image's firmware then begins where
        // the module would, so the module is reported as empty rather than returned with size 0.
        UINT16 firmware = 0;
        if (status == VEK_SUCCESS && BufferWord(ComboBuffer, ComboBufferSize, kFirmwarePointerWord, &firmware) &&
            firmware == 0x8002)
            status = VEK_FLASH_REGION_EMPTY;
    } else {
        status = _VekM141GetFlashModuleOffsetFromBuffer(Handle, Module, ComboBuffer, ComboBufferSize, &offset);
    }
    if (status != VEK_SUCCESS) return failed(status);
    if (static_cast<UINT64>(offset) + size > ComboBufferSize) {
        *ModuleBufferSize = 0;
        VekMaskedDebugPrint(kDebugFlash, "Corrupted image detected!\nModuleOffset + ModuleSize exceeds buffer size\n");
        return failed(VEK_FLASH_IMAGE_IS_BAD);
    }
    *ModuleBuffer = ComboBuffer + offset;
    *ModuleBufferSize = size;
    // The returned pointer points into the caller's image. Nothing is copied, so it lives no
    // longer than that buffer and must not be freed by itself.
    return VEK_SUCCESS;
}

// ---- Protected region ----------------------------------------------------------------------------------------

BOOLEAN _VekM141IsFlashRegionProtected(VEK_ADAPTER_HANDLE Handle, UINT32 RegionStart, UINT32 RegionSize) {
    // The first 8192 bytes hold both shadow-RAM banks and are refused whatever the size of the
    // request. Below, a firmware offset or size that cannot be read also counts as protected, so
    // an unknown layout blocks the write.
    if (RegionStart < kOptionRomStart) return TRUE;
    UINT32 offset = 0, size = 0;
    if (VekGetFlashModuleOffset(Handle, kFirmware, &offset) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error reading FLASH module offset");
        return TRUE;
    }
    if (VekGetFlashModuleSize(Handle, kFirmware, &size) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error reading FLASH module size");
        return TRUE;
    }
    const UINT64 end = static_cast<UINT64>(offset) + size;
    const UINT64 region_end = static_cast<UINT64>(RegionStart) + RegionSize;
    VekMaskedDebugPrint(kDebugFlash, "Protected module Start 0x%x, End 0x%x\n", offset, static_cast<UINT32>(end - 1));
    VekMaskedDebugPrint(kDebugFlash, "Tried to write from 0x%x to 0x%x\n", RegionStart,
                        static_cast<UINT32>(region_end - 1));
    // Both ranges exclude their end, so touching is not overlapping. With firmware from 0x10000 to
    // 0x50000, a write of 0x1000 bytes at 0xF000 passes, one of 0x1001 bytes there is refused, and
    // a write starting at 0x50000 passes.
    if (size != 0 && RegionSize != 0 && RegionStart < end && region_end > offset) {
        VekMaskedDebugPrint(kDebugFlash, "Tried to write to protected region!\n");
        return TRUE;
    }
    return FALSE;
}

// Takes the WriteFlashRegion slot in protected mode. It adds the region check and then hands over
// to the plain FLSW write, so a refused request writes nothing.
VEK_STATUS _VekM141WriteFlashRegionWithProtectionCheck(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                                       UINT32 RegionOffset, VEK_WRITE_FLASH_CALLBACK Callback) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (_VekM141IsFlashRegionProtected(Handle, RegionOffset, ImageSize)) {
        VekMaskedDebugPrint(kDebugFlash, "ERROR: Trying to write to protected region\n");
        return VEK_FLASH_REGION_PROTECTED;
    }
    return _VekFlswWriteFlashRegion(Handle, Image, ImageSize, RegionOffset, Callback);
}

// ---- Ownership and erase --------------------------------------------------------------------------------------

VEK_STATUS _VekM141AcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write) {
    // Reading needs no semaphore, so read ownership succeeds at once without touching the
    // hardware. The release below relies on this split.
    if (Write == FALSE) return VEK_SUCCESS;
    zuvo_hw *hw = _VekBrelHw(Handle);
    for (UINT32 attempt = 0; attempt < kOwnershipTries; ++attempt) {
        if (hw->nvm.ops.acquire != nullptr && hw->nvm.ops.acquire(hw) == ZUVO_STATUS_SUCCESS) return VEK_SUCCESS;
        // No wait follows the last try, so ten failed tries cost nine waits, 7.2 seconds, plus the
        // time of the tries. A missing acquire operation counts as a failed try and ends in the
        // same timeout.
        if (attempt + 1 < kOwnershipTries) VekDelayMilliseconds(kOwnershipWaitMs);
    }
    VekMaskedDebugPrint(kDebugFlash, "Error: Unable to acquire SW semaphore\n");
    return VEK_TIMEOUT_ERROR;
}

// Only write ownership took the NVM semaphore: a read ownership given back leaves it to whoever holds it.
VEK_STATUS _VekM141ReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    // The adapter's write flag must still be set when this runs; if it were cleared first, the
    // semaphore would stay taken.
    if (Handle->FlashInfo.FlashWriteOwnership && hw->nvm.ops.release != nullptr) hw->nvm.ops.release(hw);
    return VEK_SUCCESS;
}

// Tries up to three ways in turn: FLSW with valid firmware, FLSW again after clearing the retry
// bit, then bit-banging. A first attempt that finds the flash busy or the command refused goes
// straight to bit-banging; only a timeout, or invalid firmware, leads to the second FLSW attempt.
VEK_STATUS _VekM141EraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugFlashEntry, "Entering _VekM141EraseFlashmage\n");
    auto bit_banging = [&] {
        VekMaskedDebugPrint(kDebugFlash, "Erase operation failed using FLSW! Trying to erase using Bit-banging\n");
        return _VekSerialEraseFlashImage(Handle);
    };
    if (FirmwareValid(Handle)) {
        // The flash must be idle before a command is written; the same call after the command
        // waits for the erase itself to finish.
        if (_VekGetFlswFlashOperationDone(Handle, nullptr) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Flash not ready!\n");
            return bit_banging();
        }
        if (_VekWriteFlswFlashCommand(Handle, kEraseCommand, 0) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Command not valid!\n");
            return bit_banging();
        }
        if (_VekGetFlswFlashOperationDone(Handle, nullptr) == VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Flash erased successfully.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kDebugFlash, "Flash erase timed out Retrying.\n");
    } else {
        VekMaskedDebugPrint(kDebugFlash, "Firmware is corrupted!.\n");
    }
    (void)VekWriteMacRegister32(Handle, kFlswFlashControl, Read(Handle, kFlswFlashControl) & ~kFlswRetryBit);
    // Reached with the retry bit just cleared in the flash control register, which has to come
    // before the command is issued again. Any failure here leaves bit-banging as the last resort,
    // and its status becomes the result.
    if (_VekWriteFlswFlashCommand(Handle, kEraseCommand, 0) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Command not valid!\n");
    } else if (_VekGetFlswFlashOperationDone(Handle, nullptr) == VEK_SUCCESS) {
        return VEK_SUCCESS;
    } else {
        VekMaskedDebugPrint(kDebugFlash, "Flash erase timed out.\n");
    }
    return bit_banging();
}

// ---- Module read --------------------------------------------------------------------------------------------

VEK_STATUS _VekM141ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 BufferSize) {
    auto failed = [](VEK_STATUS Status) {
        VekMaskedDebugPrint(kDebugFlash, "Error: _VekM141ReadFlashModule returned %x\n", Status);
        return Status;
    };
    UINT32 module_size = 0;
    // The tests run left to right, so the size is only fetched for a supported module. Requiring
    // Offset below the size keeps the subtraction below from wrapping and refuses an empty module.
    if (Buffer == nullptr || !_VekM141IsFlashModuleSupported(Handle, Module) ||
        VekGetFlashModuleSize(Handle, Module, &module_size) != VEK_SUCCESS || Offset >= module_size)
        return failed(VEK_INVALID_PARAMETER);
    // Bytes past the module's end then read like erased flash. The fill comes before the remaining
    // checks, so after a later failure the buffer no longer holds the caller's data.
    std::memset(Buffer, 0xFF, BufferSize);
    UINT32 size = BufferSize;
    // A request past the module's end is shortened, not refused. For a 4096-byte module, offset
    // 4000 and a 200-byte buffer, 96 bytes are read, the last 104 stay 0xFF and the result is
    // still success.
    if (module_size - Offset < BufferSize) {
        size = module_size - Offset;
        VekMaskedDebugPrint(kDebugFlash, "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n", size);
    }
    UINT32 module_offset = 0;
    VEK_STATUS status = VekGetFlashModuleOffset(Handle, Module, &module_offset);
    if (status != VEK_SUCCESS) return failed(status);
    VekMaskedDebugPrint(kDebugFlash, "Requested to read Module=%d of size=0x%X from offset=0x%X\n",
                        static_cast<int>(Module), size, Offset);
    UINT32 flash_size = 0;
    const UINT64 start = static_cast<UINT64>(Offset) + module_offset;
    if (VekGetFlashSize(Handle, &flash_size) != VEK_SUCCESS || start + size >= flash_size) {
        VekMaskedDebugPrint(kDebugFlash, "Error: Requested read region overlaps flash size!\n");
        return failed(VEK_INVALID_PARAMETER);
    }
    // The read works inside whatever ownership the caller holds and leaves it so.
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return failed(ownership.Status());
    UINT32 at = 0;
    // Whole 32-bit words first, then the remaining bytes singly. A size of 10 takes two words and
    // then bytes 8 and 9, so nothing is written past the requested size.
    for (; at + 4 <= size; at += 4) {
        UINT32 dword = 0;
        if (VekReadFlash32(Handle, static_cast<UINT32>(start) + at, &dword) != VEK_SUCCESS) {
            return failed(VEK_FLASH_READ_FAILED);
        }
        // Stores the lowest byte first by shifting, so the buffer has the flash's byte order on
        // any host.
        for (UINT32 b = 0; b < 4; ++b) Buffer[at + b] = static_cast<UINT8>(dword >> (8 * b));
    }
    for (; at < size; ++at) {
        if (VekReadFlash8(Handle, static_cast<UINT32>(start) + at, &Buffer[at]) != VEK_SUCCESS) {
            return failed(VEK_FLASH_READ_FAILED);
        }
    }
    return VEK_SUCCESS;
}

// ---- Verify ----------------------------------------------------------------------------------------------------

namespace {

// Holds what stays the same through one verify, so that each region's comparison passes only its
// offsets, its length and the status for a difference. It owns nothing; the pointers belong to the
// caller and must outlive the run.
struct VerifyRun {
    VEK_ADAPTER_HANDLE Handle;
    UINT8 *Buffer;
    UINT32 BufferSize;
    UINT32 *FailOffset;
    VEK_WRITE_FLASH_CALLBACK Callback;

    // The caller may pass no place for the offset; the status is then the only report.
    void Fail(UINT32 Offset) const {
        if (FailOffset != nullptr) *FailOffset = Offset;
    }
    // Compares `Count` bytes of the part from `FlashOffset` with the image's from `ImageOffset`. A region the
    // image does not hold whole fails before anything is read.
    VEK_STATUS Compare(UINT32 FlashOffset, UINT32 ImageOffset, UINT32 Count, VEK_STATUS Difference,
                       bool (*Skip)(UINT32 Byte, const UINT32 *Regions), const UINT32 *Regions) const {
        if (static_cast<UINT64>(ImageOffset) + Count > BufferSize) {
            Fail(FlashOffset);
            VekMaskedDebugPrint(kDebugFlash, "Image too short for the region at offset 0x%x\n", ImageOffset);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
        for (UINT32 i = 0; i < Count; ++i) {
            // The skip test gets the index within the region, not the flash offset, so the same
            // word list works for either shadow-RAM bank. Skipped bytes are not read from the part
            // at all.
            if (Skip != nullptr && Skip(i, Regions)) continue;
            UINT8 byte = 0;
            if (VekReadFlash8(Handle, FlashOffset + i, &byte) != VEK_SUCCESS) {
                Fail(FlashOffset + i);
                VekMaskedDebugPrint(kDebugFlash, "Flash read error at offset 0x%x\n", FlashOffset + i);
                return VEK_FLASH_READ_FAILED;
            }
            if (byte != Buffer[ImageOffset + i]) {
                Fail(FlashOffset + i);
                VekMaskedDebugPrint(kDebugFlash, "Flash verify error at offset 0x%x\n", FlashOffset + i);
                return Difference;
            }
            // The percentage is taken against the whole image, not the region. The product is
            // formed in 64 bits because i * 100 passes 32 bits once i reaches about 43 million.
            if (i % 1000 == 0 && BufferSize != 0) Progress(Callback, static_cast<UINT32>(static_cast<UINT64>(i) * 100 / BufferSize));
        }
        return VEK_SUCCESS;
    }
};

// The shadow-RAM bytes the verify leaves alone: the skipped words, the VPD area and the alternate MAC words.
bool SkippedShadowByte(UINT32 Byte, const UINT32 *Regions) {
    // Halving maps both bytes of a word to the same number, so a word is skipped whole: bytes 36
    // and 37 are both word 0x12.
    const UINT32 word = Byte / 2;
    for (UINT16 skipped : kSkippedWords) {
        if (word == skipped) return true;
    }
    // The pointer is a word number and 0xFFFF means no such area. A VPD pointer of 0x0100 skips
    // words 0x100 to 0x2FF, which are bytes 512 to 1535. The alternate MAC area is 3 words, the 6
    // bytes of one address.
    if (Regions[0] != 0xFFFF && word >= Regions[0] && word < Regions[0] + 512) return true;
    if (Regions[1] != 0xFFFF && word >= Regions[1] && word < Regions[1] + 3) return true;
    return false;
}

}  // namespace

// Compares in order the shadow RAM, module 7 when present, and the firmware, stopping at the first
// difference. Each region is located separately in the part and in the image, so the two may use
// different banks or firmware positions. It also serves the NVM verify below.
VEK_STATUS _VekVerifyFlashM141(VEK_ADAPTER_HANDLE Handle, UINT32, UINT8 *Buffer, UINT32 BufferSize, UINT32 *FailOffset,
                               VEK_WRITE_FLASH_CALLBACK Callback) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    const VerifyRun run{Handle, Buffer, BufferSize, FailOffset, Callback};
    UINT16 vpd = 0xFFFF, alt_mac = 0xFFFF;
    if (VekReadEeprom16(Handle, kVpdPointerWord, &vpd) != VEK_SUCCESS) {
        // For a failed or corrupted pointer word the reported offset is the word number; Compare
        // reports byte offsets in the flash.
        run.Fail(kVpdPointerWord);
        VekMaskedDebugPrint(kDebugFlash, "Flash read error at offset 0x%x\n", kVpdPointerWord);
        return VEK_FLASH_READ_FAILED;
    }
    if (VekReadEeprom16(Handle, kAltMacPointerWord, &alt_mac) != VEK_SUCCESS) {
        run.Fail(kAltMacPointerWord);
        VekMaskedDebugPrint(kDebugFlash, "Flash read error at offset 0x%x\n", kAltMacPointerWord);
        return VEK_FLASH_READ_FAILED;
    }
    UINT32 shadow_size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, kShadowRam, &shadow_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error reading flash Shadow Ram module siz\n");
        return status;
    }
    UINT16 bank_word = 0;
    if (VekReadFlash16(Handle, 36, &bank_word) != VEK_SUCCESS) {
        run.Fail(36);
        VekMaskedDebugPrint(kDebugFlash, "Flash read error at offset 0x%x\n", 36u);
        return VEK_FLASH_READ_FAILED;
    }
    // The active bank is chosen separately for each side. If the part runs from bank 1 and the
    // image has bank 0 valid, flash bytes from 4096 are compared with image bytes from 0. When
    // bank 0 lacks the valid bits, bank 1 is taken without checking its own.
    const UINT32 flash_bank = (bank_word & kBankValidMask) == kBankValid ? 0 : shadow_size;
    const UINT32 image_bank = BufferSize > 37 && ((Buffer[37] >> 6) & 0x3) == 1 ? 0 : shadow_size;
    const UINT32 regions[2] = {vpd, alt_mac};
    // The skipped areas come from the part's pointers, not the image's. A difference in the shadow
    // RAM returns the read-failed status, while the later regions return invalid parameter.
    status = run.Compare(flash_bank, image_bank, shadow_size, VEK_FLASH_READ_FAILED, SkippedShadowByte, regions);
    if (status != VEK_SUCCESS) return status;

    UINT16 free = 0, firmware = 0;
    if (VekReadEeprom16(Handle, kFreeAreaPointerWord, &free) != VEK_SUCCESS) {
        run.Fail(kFreeAreaPointerWord);
        VekMaskedDebugPrint(kDebugFlash, "Eeprom read error at offset 0x%x\n", kFreeAreaPointerWord);
        return VEK_FLASH_READ_FAILED;
    }
    if (VekReadEeprom16(Handle, kFirmwarePointerWord, &firmware) != VEK_SUCCESS) {
        run.Fail(kFirmwarePointerWord);
        VekMaskedDebugPrint(kDebugFlash, "Eeprom read error at offset 0x%x\n", kFirmwarePointerWord);
        return VEK_FLASH_READ_FAILED;
    }
    if (free == 0xFFFF || firmware == 0xFFFF) {
        run.Fail(free == 0xFFFF ? kFreeAreaPointerWord : kFirmwarePointerWord);
        VekMaskedDebugPrint(kDebugFlash, "Shadow RAM FW pointer corrupted!\n");
        return VEK_FLASH_READ_FAILED;
    }
    // Either pointer at 8192 leaves no room for module 7, so its comparison is skipped and the
    // verify goes on to the firmware.
    if (DecodePointer(free) == kOptionRomStart || DecodePointer(firmware) == kOptionRomStart) {
        VekMaskedDebugPrint(kDebugFlash, "Option ROM not present in Flash ");
    } else {
        UINT32 device_size = 0, image_size = 0;
        status = VekGetFlashModuleSize(Handle, kOptionRom, &device_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error reading flash module size!\n");
            return status;
        }
        status = VekGetFlashModuleSizeFromBuffer(Handle, kOptionRom, Buffer, BufferSize, &image_size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugFlash, "Error reading flash module size from buffer!\n");
            return status;
        }
        // An image without module 7 is accepted even when the part has one. When the image does
        // have it, both sizes must agree before the bytes are compared.
        if (image_size != 0) {
            if (image_size != device_size) {
                run.Fail(kOptionRomStart);
                VekMaskedDebugPrint(kDebugFlash, "Option ROM in file has different size than Option ROM in NVM!\n");
                return VEK_INVALID_PARAMETER;
            }
            status = run.Compare(kOptionRomStart, kOptionRomStart, device_size, VEK_INVALID_PARAMETER, nullptr, nullptr);
            if (status != VEK_SUCCESS) return status;
        }
    }
    UINT16 image_firmware = 0;
    if (!BufferWord(Buffer, BufferSize, kFirmwarePointerWord, &image_firmware)) {
        run.Fail(kFirmwarePointerWord);
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // The length comes from the part, while the start is taken from each side's own pointer. An
    // image pointer that decodes beyond the image is caught by the bounds check in Compare, before
    // any firmware byte is read.
    UINT32 firmware_size = 0;
    status = VekGetFlashModuleSize(Handle, kFirmware, &firmware_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFlash, "Error reading FLASH FW module size");
        return status;
    }
    status = run.Compare(DecodePointer(firmware), DecodePointer(image_firmware), firmware_size, VEK_INVALID_PARAMETER,
                         nullptr, nullptr);
    if (status != VEK_SUCCESS) return status;
    Progress(Callback, 100);
    return VEK_SUCCESS;
}

// The module list is ignored: the whole image is verified, in every programming mode where this
// slot is filled.
VEK_STATUS _VekVerifyNvmM141(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize, VEK_FLASH_MODULES *,
                             UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Callback) {
    return _VekVerifyFlashM141(Handle, 0, Buffer, BufferSize, FailOffset, Callback);
}

// ---- The one-time NVM's version ------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetOtpVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    if (Text == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_fw_version version{};
    const s32 ret = zuvo_read_invm_version(_VekBrelHw(Handle), &version);
    // The shared code's error value is passed on as it is, cast to the status type, and Text is
    // left unwritten.
    if (ret != ZUVO_STATUS_SUCCESS) return static_cast<VEK_STATUS>(ret);
    // The major number is split into its two hex digits, each printed in decimal: major 0x12,
    // minor 3 and image type 1 give "12.3-1". No length is passed in, so the caller must provide
    // room for the whole text and its terminator.
    std::sprintf(Text, "%d%d.%d-%d", version.invm_major >> 4, version.invm_major & 0xF, version.invm_minor,
                 version.invm_img_type);
    return VEK_SUCCESS;
}
