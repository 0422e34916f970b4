// Adapter module 3: the flash modules of the third and fourth generations. The shadow RAM finds each module through
// a pointer word; a combo image (an NVM update file) has the same layout, with the shadow RAM banks at its start.
// Module offsets and sizes on the device and in an image, module reads, the firmware version and the PHY firmware
// reload.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "prax_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemflash.h"

namespace {

// Marks a module without a pointer word in the table. The same number is compared as a literal
// where a pointer read from the flash is checked.
constexpr UINT16 kNoPointer = 0xFFFF;
constexpr UINT32 kPointerPage = 4096;

// WhenOffsetReadable is settled at run time: the module counts as supported if its pointer can be
// read from the device and is not rejected.
enum class Support { No, Yes, WhenOffsetReadable };
enum class G3Size { None, ShadowRam, OptionRom, Area };
enum class G4Size { None, ShadowRam, FreeArea, PhyConfig };

// One module of the family: its pointer word on each generation (kNoPointer: none), where it is supported and how
// its size is found.
struct ModuleRow {
    VEK_FLASH_MODULES Module;
    // Word indexes, not byte offsets: in an image, index 0x3A lies at byte 0x74 of the bank. They
    // must stay below 0x100 because GetPointer returns them as UINT8.
    UINT16 PointerG3, PointerG4;
    Support SupportG3, SupportG4, SupportSoc;
    G3Size SizeG3;
    G4Size SizeG4;
};
// Row returns the first match, so a module may appear only once. On the fourth generation
// PHY_CONFIG and 1ST_FREE_AREA share word 0x40, and ComboImageModule reads it from different
// places for the two.
constexpr ModuleRow kModules[] = {
    {VEK_FLASH_MODULE_SHADOW_RAM, kNoPointer, kNoPointer, Support::Yes, Support::Yes, Support::Yes, G3Size::ShadowRam,
     G4Size::ShadowRam},
    {VEK_FLASH_MODULE_OPTION_ROM, 0x05, 0x05, Support::Yes, Support::WhenOffsetReadable, Support::WhenOffsetReadable,
     G3Size::OptionRom, G4Size::FreeArea},
    {VEK_FLASH_MODULE_PHY_FW, 0x04, 0x04, Support::Yes, Support::Yes, Support::No, G3Size::Area, G4Size::FreeArea},
    {VEK_FLASH_MODULE_EMP_IMAGE, 0x0F, 0x3A, Support::Yes, Support::Yes, Support::Yes, G3Size::Area, G4Size::FreeArea},
    {VEK_FLASH_MODULE_PHY_CONFIG, kNoPointer, 0x40, Support::No, Support::No, Support::Yes, G3Size::None,
     G4Size::PhyConfig},
    {VEK_FLASH_MODULE_1ST_FREE_AREA, 0x3E, 0x40, Support::Yes, Support::Yes, Support::Yes, G3Size::Area,
     G4Size::FreeArea},
};

constexpr UINT32 kShadowRamBytesG3 = 4096, kShadowRamBytesG4 = 0x4000;
constexpr UINT32 kAreaBytesG3 = 0x40000, kOptionRomBytesG3 = 0x80000, kPhyConfigBytes = 0x2000;
constexpr UINT32 kSecondBankG3 = 0x1000, kSecondBankG4 = 0x4000;
// Twice the bank size of each generation (2 * 0x1000 and 2 * 0x4000), so that an accepted image
// holds both banks in full.
constexpr UINT32 kMinimumImageG3 = 8192, kMinimumImageG4 = 0x8000;
constexpr UINT32 kSocAHeader = 0x1000;
// An index in 16-bit words; in a buffer the size is at byte 2 * 0x41 = 0x82 of the bank.
constexpr UINT32 kFreeAreaSizeWord = 0x41;
constexpr UINT32 kEecSecondBank = 0x2000000;

const ModuleRow *Row(VEK_FLASH_MODULES Module) {
    for (const ModuleRow &row : kModules)
        if (row.Module == Module) return &row;
    return nullptr;
}

bool IsSoc(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VekMacType == VEK_PRAX_MAC_M404EM_X || Handle->VekMacType == VEK_PRAX_MAC_M404EM_A;
}

// Bit 15 selects the unit: with it set, the other 15 bits count 4096-byte pages, so 0x8010 becomes
// 0x10 * 4096 = 0x10000; without it, 0x1234 stays 0x1234. The largest result is 0x7FFF000, so
// nothing overflows.
UINT32 PointerToOffset(UINT16 Pointer) {
    return (Pointer & 0x8000) != 0 ? static_cast<UINT32>(Pointer & 0x7FFF) * kPointerPage : Pointer;
}

// Put together byte by byte, low byte first, so the address may be odd and the host's byte order
// plays no part: bytes 34 12 give 0x1234.
UINT16 ImageWord(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | Bytes[1] << 8); }

// The offset of the valid shadow RAM bank of an image (bits 7:6 of its first byte 01b), or -1.
INT64 ValidBank(const UINT8 *Image, UINT32 ImageSize, UINT32 SecondBank) {
    // The first bank wins when both are valid. A first byte of 0x5A passes, as 0x5A & 0xC0 is
    // 0x40; an erased 0xFF gives 0xC0 and fails. The size test comes first so that a short image
    // is not read past its end.
    for (const UINT32 bank : {0u, SecondBank}) {
        if (bank < ImageSize && (Image[bank] & 0xC0) == 0x40) return bank;
    }
    return -1;
}

bool IsSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, bool G3) {
    const ModuleRow *row = Row(Module);
    if (row == nullptr) return false;
    // G3 takes precedence over the SoC test, so the SoC column matters only for the fourth
    // generation.
    const Support support = G3 ? row->SupportG3 : IsSoc(Handle) ? row->SupportSoc : row->SupportG4;
    if (support != Support::WhenOffsetReadable) return support == Support::Yes;
    UINT32 offset = 0;
    // Reads the device, so the answer depends on the flash content: an option ROM pointer of
    // 0xFFFF makes the module unsupported.
    return _VekM404GetFlashModuleOffset(Handle, Module, &offset) == VEK_SUCCESS;
}

VEK_STATUS GetPointer(VEK_FLASH_MODULES Module, UINT8 *Pointer, bool G3) {
    const ModuleRow *row = Row(Module);
    const UINT16 word = row == nullptr ? kNoPointer : G3 ? row->PointerG3 : row->PointerG4;
    // On failure *Pointer is left as it was.
    if (word == kNoPointer || Pointer == nullptr) return VEK_INVALID_PARAMETER;
    *Pointer = static_cast<UINT8>(word);
    return VEK_SUCCESS;
}

// A module's offset on the device from its pointer word.
VEK_STATUS DeviceOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset, bool G3) {
    if (Offset == nullptr) return VEK_INVALID_PARAMETER;
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM) {
        UINT32 eec = 0;
        // Only the third generation asks the register which bank is in use; for the fourth eec
        // stays 0 and the offset is 0.
        if (G3) VekReadMacRegister32(Handle, PRAX_REG_EEC, &eec);
        *Offset = (eec & kEecSecondBank) != 0 ? kSecondBankG3 : 0;
        return VEK_SUCCESS;
    }
    // PHY_CONFIG is refused here although the table gives it a pointer word: its place is found
    // only in an image.
    if (Module != VEK_FLASH_MODULE_OPTION_ROM && Module != VEK_FLASH_MODULE_PHY_FW &&
        Module != VEK_FLASH_MODULE_EMP_IMAGE && Module != VEK_FLASH_MODULE_1ST_FREE_AREA)
        return VEK_INVALID_PARAMETER;
    UINT8 index = 0;
    // The result can be ignored: all four modules let through above have a pointer word on both
    // generations.
    GetPointer(Module, &index, G3);
    UINT16 pointer = 0;
    const VEK_STATUS status = VekReadEeprom16(Handle, index, &pointer);
    if (status != VEK_SUCCESS) return status;
    // 0xFFFF is what erased flash reads as. A pointer of 0 is refused for the third generation
    // only; the fourth takes it as offset 0.
    if (pointer == 0xFFFF || (G3 && pointer == 0)) {
        VekMaskedDebugPrint(0x80000, "Shadow RAM pointer corrupted!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    *Offset = PointerToOffset(pointer);
    return VEK_SUCCESS;
}

// The fourth generation's free-area size from a word 0x41.
VEK_STATUS FreeAreaSize(UINT16 Word, UINT32 *Size, const char *Message) {
    if (Word == 0 || Word == 0xFFFF) {
        VekMaskedDebugPrint(0x80000, "%s", Message);
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    *Size = static_cast<UINT32>(Word) * kPointerPage;
    return VEK_SUCCESS;
}

// The third generation's option ROM: 0x80000 bytes, cut to what lies between its offset and Limit (the usable flash
// or the buffer); an offset at or beyond Limit is a corrupted pointer.
VEK_STATUS OptionRomSizeG3(VEK_ADAPTER_HANDLE Handle, UINT32 Limit, UINT32 *Size) {
    UINT32 offset = 0;
    const VEK_STATUS status = DeviceOffset(Handle, VEK_FLASH_MODULE_OPTION_ROM, &offset, true);
    if (status != VEK_SUCCESS) return status;
    if (offset >= Limit) {
        VekMaskedDebugPrint(0x80000, "Shadow RAM pointer corrupted!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    *Size = kOptionRomBytesG3;
    if (UINT64{offset} + kOptionRomBytesG3 > Limit) {
        *Size = Limit - offset;
        VekMaskedDebugPrint(0x80000, "Warning! OROM size decreased to 0x%x", *Size);
    }
    return VEK_SUCCESS;
}

// Limit matters only for the option ROM; the shadow RAM and the areas have fixed sizes and need no
// access to the device.
VEK_STATUS SizeG3(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Limit, UINT32 *Size) {
    const ModuleRow *row = Row(Module);
    if (row == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    switch (row->SizeG3) {
        case G3Size::None: return VEK_INVALID_PARAMETER;
        case G3Size::ShadowRam: *Size = kShadowRamBytesG3; return VEK_SUCCESS;
        case G3Size::Area: *Size = kAreaBytesG3; return VEK_SUCCESS;
        case G3Size::OptionRom: return OptionRomSizeG3(Handle, Limit, Size);
    }
    return VEK_INVALID_PARAMETER;
}

// FreeAreaWord is looked at only for free-area modules, so callers may pass 0 for the others.
// Modules of that kind all get the same size, since there is one size word for them.
VEK_STATUS SizeG4(VEK_FLASH_MODULES Module, UINT32 *Size, UINT16 FreeAreaWord, const char *Message) {
    const ModuleRow *row = Row(Module);
    if (row == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    switch (row->SizeG4) {
        case G4Size::None: return VEK_INVALID_PARAMETER;
        case G4Size::ShadowRam: *Size = kShadowRamBytesG4; return VEK_SUCCESS;
        case G4Size::PhyConfig: *Size = kPhyConfigBytes; return VEK_SUCCESS;
        case G4Size::FreeArea: return FreeAreaSize(FreeAreaWord, Size, Message);
    }
    return VEK_INVALID_PARAMETER;
}

// On success *ModuleStart points into the caller's image; nothing is copied, so it is valid only
// as long as that buffer.
VEK_STATUS ComboImageModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image, UINT32 ImageSize,
                            UINT8 **ModuleStart, UINT32 *ModuleSize, bool G3) {
    if (Image == nullptr || ModuleStart == nullptr || ModuleSize == nullptr || !IsSupported(Handle, Module, G3))
        return VEK_INVALID_PARAMETER;
    *ModuleStart = nullptr;
    // Must precede the header skip below, because the fourth generation's size function does its
    // own skip. Given an already advanced image whose first bank is invalid, it would skip another
    // 0x1000 bytes.
    VEK_STATUS status = G3 ? VekGetFlashModuleSize(Handle, Module, ModuleSize)
                           : VekGetFlashModuleSizeFromBuffer(Handle, Module, Image, ImageSize, ModuleSize);
    if (status != VEK_SUCCESS) return status;
    // A SoC-a image may start with 0x1000 bytes ahead of the banks. They are assumed present when
    // the first byte lacks the mark of a valid bank; from here on offsets count from the advanced
    // start.
    if (!G3 && Handle->VekMacType == VEK_PRAX_MAC_M404EM_A && ImageSize > kSocAHeader && (Image[0] & 0xC0) != 0x40) {
        Image += kSocAHeader;
        ImageSize -= kSocAHeader;
    }
    if (ImageSize < (G3 ? kMinimumImageG3 : kMinimumImageG4)) {
        VekMaskedDebugPrint(0x80000, "Given image is too small!\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const INT64 bank = ValidBank(Image, ImageSize, G3 ? kSecondBankG3 : kSecondBankG4);
    if (bank < 0) {
        VekMaskedDebugPrint(0x80000, "No valid Shadow RAM bank found in image!\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const UINT8 *bankStart = Image + bank;
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM) {
        *ModuleStart = Image + bank;
        return VEK_SUCCESS;
    }
    if (!G3 && Module == VEK_FLASH_MODULE_OPTION_ROM && (ImageWord(bankStart + 2 * 16) & 0x800) != 0)
        return VEK_FLASH_REGION_EMPTY;
    UINT8 index = 0;
    status = G3 ? _VekM403GetFlashModulePointer(Handle, Module, &index) : _VekM404GetFlashModulePointer(Handle, Module, &index);
    if (status != VEK_SUCCESS) return status;
    // PHY_CONFIG takes its pointer from the first bank even if the second is the valid one: with
    // the valid bank at 0x4000 its word 0x40 is read at byte 0x80, while the EMP image's word 0x3A
    // is read at 0x4074.
    const UINT8 *pointerBase = Module == VEK_FLASH_MODULE_PHY_CONFIG ? Image : bankStart;
    if (static_cast<UINT64>(pointerBase - Image) + 2u * index + 2 > ImageSize) return VEK_FLASH_IMAGE_IS_BAD;
    const UINT16 pointer = ImageWord(pointerBase + 2 * index);
    if (pointer == 0 || pointer == 0xFFFF) {
        *ModuleSize = 0;
        VekMaskedDebugPrint(0x80000, "Pointer for module %d is empty\n", static_cast<int>(Module));
        return VEK_FLASH_REGION_EMPTY;
    }
    // Module offsets count from the start of the image, not from the bank that held the pointer.
    const UINT32 offset = PointerToOffset(pointer);
    // Added in 64 bits so that a large offset cannot wrap and pass. The check also makes the first
    // byte of the module readable for the PHY_CONFIG test below.
    if (UINT64{offset} + *ModuleSize > ImageSize) {
        *ModuleSize = 0;
        VekMaskedDebugPrint(0x80000, "Corrupted image detected!\nModuleOffset + ModuleSize exceeds buffer size\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    *ModuleStart = Image + offset;
    if (!G3 && Module == VEK_FLASH_MODULE_PHY_CONFIG && **ModuleStart == 0xFF) {
        *ModuleStart = nullptr;
        *ModuleSize = 0;
        VekMaskedDebugPrint(0x80000, "Pointer for module %d is empty\n", static_cast<int>(Module));
        return VEK_FLASH_REGION_EMPTY;
    }
    return VEK_SUCCESS;
}

VEK_STATUS ReadModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer, UINT32 Size,
                      bool G3) {
    UINT32 moduleSize = 0;
    // An unsupported module, a failed size query and an offset beyond the module all give the same
    // result. Offset < moduleSize is also what keeps the subtraction below from wrapping.
    if (Buffer == nullptr || !IsSupported(Handle, Module, G3) ||
        VekGetFlashModuleSize(Handle, Module, &moduleSize) != VEK_SUCCESS || Offset >= moduleSize)
        return VEK_INVALID_PARAMETER;
    // Bytes past the module's end then look like erased flash. For a 0x2000-byte module, Offset
    // 0x1F00 and Size 0x200 read 0x100 bytes, and the other 0x100 stay 0xFF. The buffer is
    // overwritten even if a later step fails.
    std::memset(Buffer, 0xFF, Size);
    UINT32 readSize = Size;
    if (readSize > moduleSize - Offset) {
        readSize = moduleSize - Offset;
        VekMaskedDebugPrint(0x80000, "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n",
                            readSize);
    }
    UINT32 moduleOffset = 0;
    VEK_STATUS status = DeviceOffset(Handle, Module, &moduleOffset, G3);
    if (status != VEK_SUCCESS) return status;
    VekMaskedDebugPrint(0x80000, "Requested to read Module=%d of size=0x%X from offset=0x%X\n",
                        static_cast<int>(Module), readSize, Offset);
    UINT32 flashSize = 0;
    status = VekGetFlashSize(Handle, &flashSize);
    if (status != VEK_SUCCESS) return status;
    const UINT64 start = UINT64{moduleOffset} + Offset;
    if (start + readSize > flashSize) {
        VekMaskedDebugPrint(0x80000, "Error: Requested read region overlaps flash size!\n");
        return VEK_INVALID_PARAMETER;
    }
    const UINT32 at = static_cast<UINT32>(start);
    if (G3) return VekMemReadFlashData(Handle, at, readSize, Buffer, nullptr);
    // The host interface reads only multiples of 4, so 0x103 bytes become one read of 0x100 and
    // three single-byte reads. The cast is harmless for an unaligned Buffer, since the callee
    // turns it back into a byte pointer.
    const UINT32 whole = readSize & ~3u;
    if (whole != 0) status = _VekPraxHostIfReadFlashData(Handle, at, whole, reinterpret_cast<UINT32 *>(Buffer), nullptr);
    // The first failure is the result: a later good read does not hide it.
    for (UINT32 i = whole; i < readSize && status == VEK_SUCCESS; ++i)
        status = _VekPraxHostIfReadFlash8(Handle, at + i, Buffer + i);
    return status;
}

// Passes the status through unchanged, so it can wrap a return expression; the name printed is
// that of the public function, not of the helper that failed.
VEK_STATUS Reported(VEK_STATUS Status, const char *Function) {
    if (Status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: %s returned %x\n", Function, Status);
    return Status;
}

}  // namespace

BOOLEAN _VekM403IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    return IsSupported(Handle, Module, true) ? TRUE : FALSE;
}
BOOLEAN _VekM404IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    return IsSupported(Handle, Module, false) ? TRUE : FALSE;
}
// Same body as the M404 function: IsSupported picks the SoC column from the handle's MAC type, not
// from which of the two was called.
BOOLEAN _VekM405IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    return IsSupported(Handle, Module, false) ? TRUE : FALSE;
}

// Answers from the table alone. The handle is unnamed because it is unused, and the result is the
// index of the pointer word, not its content.
VEK_STATUS _VekM403GetFlashModulePointer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Pointer) {
    return GetPointer(Module, Pointer, true);
}
VEK_STATUS _VekM404GetFlashModulePointer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Pointer) {
    return GetPointer(Module, Pointer, false);
}

VEK_STATUS _VekM403GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    return DeviceOffset(Handle, Module, Offset, true);
}
VEK_STATUS _VekM404GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    return DeviceOffset(Handle, Module, Offset, false);
}

VEK_STATUS _VekM403GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    // The option ROM is cut at the usable flash size, which may not be read before the flash was
    // identified.
    return SizeG3(Handle, Module, Handle->FlashInfo.UsableFlashSize, Size);
}

VEK_STATUS _VekM404GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    UINT16 word = 0;
    const ModuleRow *row = Row(Module);
    // Only free-area modules need the device; shadow RAM and PHY configuration sizes are returned
    // without reading the EEPROM.
    if (row != nullptr && row->SizeG4 == G4Size::FreeArea) {
        const VEK_STATUS status = VekReadEeprom16(Handle, kFreeAreaSizeWord, &word);
        if (status != VEK_SUCCESS) return status;
    }
    return SizeG4(Module, Size, word, "Shadow RAM FPA size corrupted!\n");
}

VEK_STATUS _VekM403GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *Size) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    // Only the buffer's size counts, as the limit for the option ROM; its bytes are not looked at.
    return SizeG3(Handle, Module, BufferSize, Size);
}

// The free-area size comes from the image's valid bank; a buffer that does not hold that word is bad.
VEK_STATUS _VekM404GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *Size) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 word = 0;
    const ModuleRow *row = Row(Module);
    if (row != nullptr && row->SizeG4 == G4Size::FreeArea) {
        // The same test as in ComboImageModule, so both find the banks at the same place. Buffer
        // and BufferSize are local copies; the caller's pointer does not move.
        if (Handle->VekMacType == VEK_PRAX_MAC_M404EM_A && BufferSize > kSocAHeader && (Buffer[0] & 0xC0) != 0x40) {
            Buffer += kSocAHeader;
            BufferSize -= kSocAHeader;
        }
        const INT64 bank = ValidBank(Buffer, BufferSize, kSecondBankG4);
        // The word is at byte 0x82 with the first bank and at 0x4082 with the second. Without a
        // valid bank the first one is used; ComboImageModule makes its own bank check afterwards.
        const UINT64 at = static_cast<UINT64>(bank < 0 ? 0 : bank) + 2 * kFreeAreaSizeWord;
        if (at + 2 > BufferSize) return VEK_FLASH_IMAGE_IS_BAD;
        word = ImageWord(Buffer + at);
    }
    return SizeG4(Module, Size, word, "Shadow RAM FPA size offset corrupted!\n");
}

VEK_STATUS _VekM403GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **ModuleStart, UINT32 *ModuleSize) {
    return Reported(ComboImageModule(Handle, Module, Image, ImageSize, ModuleStart, ModuleSize, true),
                    "_VekM403GetModuleFromComboImage");
}
VEK_STATUS _VekM404GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **ModuleStart, UINT32 *ModuleSize) {
    return Reported(ComboImageModule(Handle, Module, Image, ImageSize, ModuleStart, ModuleSize, false),
                    "_VekM404GetModuleFromComboImage");
}

VEK_STATUS _VekM403ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size) {
    return Reported(ReadModule(Handle, Module, Offset, Buffer, Size, true), "_VekM403ReadFlashModule");
}
VEK_STATUS _VekM404ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size) {
    return Reported(ReadModule(Handle, Module, Offset, Buffer, Size, false), "_VekM404ReadFlashModule");
}

VEK_STATUS _VekM403ReloadPhyImage(VEK_ADAPTER_HANDLE Handle) {
    const VEK_REGISTER control = static_cast<VEK_REGISTER>(_VekPraxShared(Handle)->mvals[3]);
    UINT32 value = 0;
    // The register's address comes from the shared code's per-MAC table. Bit 0x40 is set and then
    // cleared, both from the value read here, so the other bits are written back as they were.
    VekReadMacRegister32(Handle, control, &value);
    VekWriteMacRegister32(Handle, control, value | 0x40);
    VekWriteMacRegister32(Handle, control, value & ~0x40u);
    // In the MDIO register model, device address 30 is set aside for vendor-specific registers.
    constexpr UINT32 kVendorDevice = 30;
    UINT16 phy = 0;
    VekReadPhyRegister16Ex(Handle, kVendorDevice, 0xC474, &phy);
    // Read, change, write: only bit 0 is cleared here and only bit 0 is set in the next register,
    // while the other bits keep their values. The second that follows gives the PHY time before
    // the caller goes on.
    VekWritePhyRegister16Ex(Handle, kVendorDevice, 0xC474, static_cast<UINT16>(phy & ~1u));
    VekReadPhyRegister16Ex(Handle, kVendorDevice, 0xC442, &phy);
    VekWritePhyRegister16Ex(Handle, kVendorDevice, 0xC442, static_cast<UINT16>(phy | 1u));
    VekDelayMilliseconds(1000);
    return VEK_SUCCESS;
}

VEK_STATUS _VekM404GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    // Checked first because the module offset below comes from a pointer word that means nothing
    // without a flash.
    if (VekGetFlashProgrammingMode(Handle) == VEK_NO_FLASH_DETECTED) {
        VekMaskedDebugPrint(0x840000, "Flash not present");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    UINT32 offset = 0;
    VEK_STATUS status = _VekM404GetFlashModuleOffset(Handle, VEK_FLASH_MODULE_EMP_IMAGE, &offset);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x840000, "Error reading EEPROM");
        return status;
    }
    UINT16 version = 0;
    status = VekReadFlash16(Handle, offset + 0x290, &version);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Error reading FLASH");
        return status;
    }
    // The high byte is the major number and the low byte the minor, both decimal: 0x0215 gives
    // "REV:2.21". Text needs room for 12 bytes, as the longest result is "REV:255.255" with its
    // terminator. A null Text only checks that the version can be read.
    if (Text != nullptr) std::sprintf(Text, "REV:%d.%d", version >> 8, version & 0xFF);
    return VEK_SUCCESS;
}
