// Adapter module 5: the 40 Gb NVM's flash layout. Sections and modules map to shadow-RAM pointer words
// (bit 15 clear: a word address in the bank; set: 4 KB sectors from the start of flash); a module has a size,
// a free area (FPA) that stages it during an update and may be signed; a flat (adaptive) NVM carries only the
// shadow RAM, the option ROM and the whole NVM. Modules are found on the device and inside a whole image held
// in memory, whose offsets are checked against the image before any access.
#include <array>
#include <vector>

#include "ostra_devids.h"
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"

namespace {

constexpr UINT32 kFlashTopic = 0x80000;
constexpr UINT32 kBankBytes = 0x10000;
// Bits 7:6 of a bank's first word must read 01. Erased flash gives 11 there and zeroed flash 00,
// so neither passes as a bank.
constexpr UINT16 kBankValidMask = 0xC0, kBankValid = 0x40;
constexpr UINT32 kStructureVersionWord = 0x2B, kMapVersionWord = 0x29;
// The limit itself still means the pointer-based layout: 0x3FFF is not flat, 0x4000 is.
constexpr UINT16 kFlatStructure = 0x3FFF;  // above: a flat NVM
// Stands in for a pointer word where a module has none. It is returned together with success, so a
// caller must not take it for a real pointer.
constexpr UINT8 kNoPointer = 1;

bool FirstGeneration(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_OSTRA_MAC_M502; }
bool SocVariant(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_OSTRA_MAC_M503; }

// The first generation's two parts that carry the PHY firmware module.
constexpr UINT16 kPhyFirmwareDevices[] = {OSTRA_DEV_ID_M502_SFP_FIRST, OSTRA_DEV_ID_M502_QSFP_FIRST};

// The rules that Supported() resolves. Some need just the MAC type or the device ID, while
// PhyActivity and Metadata can read the NVM and so depend on its contents.
enum class Support { Yes, FirstGeneration, Soc, PhyFirmware, PhyActivity, Metadata, No };
// Tells ModuleSize where a size comes from: the row itself, the MAC type, or a word in the shadow
// RAM.
enum class Size { Fixed, Image, FreeArea };

// One row holds everything the lookups below need for a module on an NVM that is not flat. For a
// flat NVM the support, pointer and free-area lookups use their own fixed answers.
struct ModuleRow {
    VEK_FLASH_MODULES Module;
    UINT8 Pointer;   // 0: the bank (module 0) or none (the whole NVM)
    Size Kind;
    UINT32 Bytes;    // fixed size, or for a free area the word after its pointer
    VEK_FLASH_MODULES Fpa;  // VEK_FLASH_MODULE_INVALID: leave the caller's value
    Support Supported;
    Support Signed;  // Yes, FirstGeneration or No
};

// Modules with this mark have no free area, and the lookup then leaves the caller's variable
// untouched.
constexpr VEK_FLASH_MODULES kKeep = VEK_FLASH_MODULE_INVALID;
// The first free area, for example, has its pointer in word 0x40 and its length in word 0x41. The
// array length must follow the number of rows: too many do not compile, and too few leave
// zero-filled rows at the end that a search could match.
constexpr std::array<ModuleRow, 18> kModules = {{
    {VEK_FLASH_MODULE_SHADOW_RAM, 0, Size::Fixed, 0x10000, kKeep, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_PCIE_ANALOG, 0x03, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::FirstGeneration,
     Support::FirstGeneration},
    {VEK_OSTRA_MODULE_PHY_ANALOG, 0x04, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::FirstGeneration,
     Support::FirstGeneration},
    {VEK_OSTRA_MODULE_EMP_GLOBAL, 0x09, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_MNG, 0x0E, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_EMP_SETTINGS, 0x0F, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::Yes,
     Support::No},
    {VEK_OSTRA_MODULE_OPTION_ROM, 0x05, Size::Image, 0, VEK_OSTRA_MODULE_1ST_FREE_AREA, Support::Yes, Support::Yes},
    {VEK_OSTRA_MODULE_PE_IMAGE, 0x0C, Size::Image, 0, VEK_OSTRA_MODULE_1ST_FREE_AREA, Support::Soc, Support::Yes},
    {VEK_OSTRA_MODULE_PHY_FW, 0x4F, Size::Fixed, 0x20000, VEK_OSTRA_MODULE_3RD_FREE_AREA, Support::PhyFirmware,
     Support::No},
    {VEK_OSTRA_MODULE_PE_SETTINGS, 0x53, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA, Support::Soc,
     Support::No},
    {VEK_OSTRA_MODULE_PHY_ACTIVITY_LIST, 0x3D, Size::Fixed, 0x2000, VEK_OSTRA_MODULE_2ND_FREE_AREA,
     Support::PhyActivity, Support::No},
    {VEK_OSTRA_MODULE_CONFIGURATION_METADATA, 0x4D, Size::Fixed, 0x20000, VEK_OSTRA_MODULE_3RD_FREE_AREA,
     Support::Metadata, Support::No},
    {VEK_OSTRA_MODULE_NVM, 0, Size::Fixed, 0x200000, kKeep, Support::No, Support::Yes},
    {VEK_OSTRA_MODULE_EMP_IMAGE, 0x0B, Size::Image, 0, VEK_OSTRA_MODULE_1ST_FREE_AREA, Support::Yes, Support::Yes},
    {VEK_OSTRA_MODULE_1ST_FREE_AREA, 0x40, Size::FreeArea, 0x41, kKeep, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_2ND_FREE_AREA, 0x46, Size::FreeArea, 0x47, kKeep, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_3RD_FREE_AREA, 0x44, Size::FreeArea, 0x45, kKeep, Support::Yes, Support::No},
    {VEK_OSTRA_MODULE_4TH_FREE_AREA, 0x42, Size::FreeArea, 0x43, kKeep, Support::Yes, Support::No},
}};

// The table is expanded from the same kind of list macro as its names, so a section's position in
// the list is its index here. The order of the list must therefore match the section enumeration.
constexpr UINT8 kSectionWords[] = {
#define VEK_OSTRA_SECTION_WORD(name, word) word,
    VEK_OSTRA_FLASH_SECTIONS(VEK_OSTRA_SECTION_WORD)
#undef VEK_OSTRA_SECTION_WORD
};
// Holds the table to the length of the enumeration, so a section below the count cannot index past
// the end.
static_assert(std::size(kSectionWords) == VEK_OSTRA_FLASH_SECTION_COUNT);

// Returns null for a module without a row, such as the count value. The pointer leads into the
// constant table and stays valid for the whole run.
const ModuleRow *Row(VEK_FLASH_MODULES Module) {
    for (const ModuleRow &row : kModules)
        if (row.Module == Module) return &row;
    return nullptr;
}

// Built byte by byte, so it works at odd addresses and on a host of either byte order: 0x40, 0x1F
// gives 0x1F40.
UINT16 Le16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | Bytes[1] << 8); }

// The tested bits lie in the low byte, which comes first in flash. Callers with an image in memory
// can therefore pass its first byte alone.
bool BankValid(UINT16 Word0) { return (Word0 & kBankValidMask) == kBankValid; }

// The device's NVM map version (0 when it cannot be read).
UINT16 MapVersion(VEK_ADAPTER_HANDLE Handle) {
    UINT16 map = 0;
    // The 0 returned on failure lies below each minimum version asked for here, so an unreadable
    // version turns the feature off.
    if (_VekOstraGetNvmMapVersion(Handle, &map, nullptr, nullptr, 0) != VEK_SUCCESS) return 0;
    return map;
}

// The SoC variant's rule for the PHY activity list and the newer PE-settings pointer: revision 0 from map
// version `rev0`, revision 1 from `rev1`.
bool SocMapAtLeast(VEK_ADAPTER_HANDLE Handle, UINT16 Rev0, UINT16 Rev1) {
    const UINT8 revision = Handle->VendorInfo.Revision;
    // A revision above 1 has no rule, and is refused before the NVM is read.
    if (revision > 1) return false;
    const UINT16 map = MapVersion(Handle);
    // With the limits 0x1035 and 0x1025, map version 0x1030 is too old for revision 0 but enough
    // for revision 1.
    return revision == 0 ? map >= Rev0 : map >= Rev1;
}

// The first generation has the list at any map version, the SoC variant from a minimum version on,
// and other MAC types not at all.
bool PhyActivitySupported(VEK_ADAPTER_HANDLE Handle) {
    if (FirstGeneration(Handle)) return true;
    if (SocVariant(Handle)) return SocMapAtLeast(Handle, 0x1035, 0x1025);
    return false;
}

// The firmware version stored in the EMP image (halves swapped there).
bool MetadataSupported(VEK_ADAPTER_HANDLE Handle) {
    UINT32 stored = 0;
    // The EMP image has a row with Support::Yes, so asking for its support does not lead back to
    // this rule. If the version cannot be read, the metadata module counts as unsupported, on the
    // SoC variant too.
    if (VekReadFlashModule(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, 968, reinterpret_cast<UINT8 *>(&stored), 4) !=
        VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Can't read flash module.\n");
        return false;
    }
    // Putting the halves back in order makes the value comparable: 0x00160004 as stored becomes
    // 0x00040016.
    const UINT32 flash = stored << 16 | stored >> 16;
    // The version kept in the hardware structure goes into the log line; the decision rests on the
    // one from flash.
    const ostra_hw *hw = _VekOstraShared(Handle);
    VekMaskedDebugPrint(kFlashTopic, "FW version from: structure: %X, flash: %X.\n",
                        static_cast<UINT32>(hw->aq.fw_maj_ver) << 16 | hw->aq.fw_min_ver, flash);
    // The limit is exclusive: 0x40015 is refused and 0x40016 accepted. The SoC variant passes with
    // any version.
    if (SocVariant(Handle) || flash > 0x40015) return true;
    VekMaskedDebugPrint(kFlashTopic, "WARNING: FW do not support ANVM images skipping Metadata module update.\n");
    return false;
}

bool Supported(VEK_ADAPTER_HANDLE Handle, const ModuleRow &Row) {
    switch (Row.Supported) {
        case Support::Yes: return true;
        case Support::FirstGeneration: return FirstGeneration(Handle);
        case Support::Soc: return SocVariant(Handle);
        case Support::PhyFirmware:
            // The MAC type alone does not settle it: the device ID must also be one of the two
            // listed parts.
            if (!FirstGeneration(Handle)) return false;
            for (UINT16 device : kPhyFirmwareDevices)
                if (Handle->VendorInfo.Device == device) return true;
            return false;
        case Support::PhyActivity: return PhyActivitySupported(Handle);
        case Support::Metadata: return MetadataSupported(Handle);
        case Support::No: return false;
    }
    // Reached if the row holds a value outside the enumeration; such a module is treated as
    // unsupported.
    return false;
}

// A pointer word's flash byte address relative to `Bank` (word addresses) or the flash start (sectors).
UINT32 PointerTarget(UINT16 Value, UINT32 Bank) {
    // Bit 15 picks the unit. 0x8010 is sector 0x10, flash byte 0x10000, whatever the bank; 0x0100
    // with a bank at 0x10000 is byte 0x10200.
    return (Value & 0x8000) != 0 ? static_cast<UINT32>(Value & 0x7FFF) * 4096 : Bank + static_cast<UINT32>(Value) * 2;
}

}  // namespace

VEK_STATUS _VekOstraGetFlashSectionPointerOffset(VEK_ADAPTER_HANDLE, VEK_OSTRA_FLASH_SECTION_TYPE Section, UINT8 *Word) {
    // The section is used as an index right after this, so the range check has to come first.
    if (Section >= VEK_OSTRA_FLASH_SECTION_COUNT || Word == nullptr) return 1;
    *Word = kSectionWords[Section];
    return VEK_SUCCESS;
}

// Without an image the answer describes the device's NVM, otherwise the image's. Flat is written
// on success alone, so callers check the status before using it.
VEK_STATUS _VekOstraIsFlatNvmImage(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Flat, UINT8 *Image, UINT32 Bytes) {
    if (Flat == nullptr) return 1;
    UINT16 structure = 0;
    VEK_STATUS status = VEK_SUCCESS;
    if (Image == nullptr) {
        status = _VekOstraGetNvmMapVersion(Handle, nullptr, &structure, nullptr, 0);
    } else {
        UINT8 *module = nullptr;
        UINT32 size = 0;
        // This call checks module support, which asks this method again, but without an image.
        // That second pass takes the device branch and ends there. So judging an image also needs
        // a device whose NVM versions can be read.
        status = _VekOstraGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Bytes, &module, &size);
        if (status != VEK_SUCCESS) return status;
        // The words are copied out because the image is a byte buffer that may be unaligned; size
        // / 2 is the count of 16-bit words in the bank.
        std::vector<UINT16> words(size / 2);
        for (UINT32 i = 0; i < words.size(); ++i) words[i] = Le16(module + 2 * i);
        status = _VekOstraGetNvmMapVersion(Handle, nullptr, &structure, words.data(), static_cast<UINT32>(words.size()));
    }
    if (status != VEK_SUCCESS) return status;
    *Flat = structure > kFlatStructure;
    return VEK_SUCCESS;
}

BOOLEAN _VekOstraIsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    BOOLEAN flat = FALSE;
    // With an unknown layout no module counts as supported, which makes the lookups that start
    // with this check refuse too.
    if (_VekOstraIsFlatNvmImage(Handle, &flat, nullptr, 0) != VEK_SUCCESS) return FALSE;
    if (flat)
        return Module == VEK_FLASH_MODULE_SHADOW_RAM || Module == VEK_OSTRA_MODULE_OPTION_ROM ||
               Module == VEK_OSTRA_MODULE_NVM;
    // On this layout the whole-NVM module is refused by its row, although the flat branch above
    // accepts it.
    const ModuleRow *row = Row(Module);
    return row != nullptr && Supported(Handle, *row);
}

VEK_STATUS _VekOstraGetFlashModulePointerOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Word) {
    // The support check comes first because the row is later used without a null test.
    if (Word == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    BOOLEAN flat = FALSE;
    // The support check does not hand back the layout, so it is asked for again here.
    if (VEK_STATUS status = _VekOstraIsFlatNvmImage(Handle, &flat, nullptr, 0); status != VEK_SUCCESS) return status;
    // The same words mean different things in the two layouts: 0x44 and 0x42 lead to the option
    // ROM and the whole NVM here, but to the third and fourth free area on an NVM that is not
    // flat. The shadow RAM gets the no-pointer mark.
    if (flat) {
        *Word = Module == VEK_OSTRA_MODULE_OPTION_ROM ? 0x44 : Module == VEK_OSTRA_MODULE_NVM ? 0x42 : kNoPointer;
        return VEK_SUCCESS;
    }
    // The row exists: on an NVM that is not flat, a module without one has already failed the
    // support check.
    const ModuleRow &row = *Row(Module);
    UINT8 word = row.Pointer;
    if (Module == VEK_OSTRA_MODULE_PE_SETTINGS) {
        // On the SoC variant, revision 0 with map version 0x1034 gives 0x3D and 0x1035 gives 0x53.
        // The limits equal those of the PHY activity list, which takes over word 0x3D from the
        // same version on, so the two modules do not claim it together. The limits must be changed
        // in both places.
        word = FirstGeneration(Handle) || (SocVariant(Handle) && SocMapAtLeast(Handle, 0x1035, 0x1025)) ? 0x53 : 0x3D;
    } else if (Module == VEK_OSTRA_MODULE_PHY_ACTIVITY_LIST) {
        word = PhyActivitySupported(Handle) ? 0x3D : kNoPointer;
    } else if (Module == VEK_OSTRA_MODULE_NVM) {
        word = kNoPointer;
    }
    *Word = word;
    return VEK_SUCCESS;
}

// Names the free area that stages a module. Success does not mean that Fpa was written, so a
// caller should set it beforehand to a value it can recognise.
VEK_STATUS _VekOstraGetFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, VEK_FLASH_MODULES *Fpa) {
    if (Fpa == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    BOOLEAN flat = FALSE;
    if (VEK_STATUS status = _VekOstraIsFlatNvmImage(Handle, &flat, nullptr, 0); status != VEK_SUCCESS) return status;
    // A flat NVM has no separate free areas in its module list, so each module is its own.
    if (flat) {
        *Fpa = Module;
    } else if (const ModuleRow *row = Row(Module); row->Fpa != kKeep) {
        *Fpa = row->Fpa;
    }
    return VEK_SUCCESS;
}

namespace {

// A module's size; free areas read the word after their pointer from `Image` when given (inside it, else 1).
VEK_STATUS ModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, const UINT8 *Image, UINT32 Bytes,
                      UINT32 *Size) {
    const ModuleRow *row = Row(Module);
    // Support is not checked here, so a size may be returned for a module the device does not
    // carry.
    if (Size == nullptr || row == nullptr) return 1;
    BOOLEAN flat = FALSE;
    // The layout is taken from the device even if an image was passed. If it cannot be read, the
    // option ROM falls through to the size from the table.
    if (Module == VEK_OSTRA_MODULE_OPTION_ROM && _VekOstraIsFlatNvmImage(Handle, &flat, nullptr, 0) == VEK_SUCCESS &&
        flat) {
        *Size = 0xAF000;
        return VEK_SUCCESS;
    }
    switch (row->Kind) {
        case Size::Fixed: *Size = row->Bytes; return VEK_SUCCESS;
        // The size depends on the MAC type, not on what is stored: 312 sectors of 4 KB on the SoC
        // variant and 290 on the others.
        case Size::Image: *Size = SocVariant(Handle) ? 0x138000 : 0x122000; return VEK_SUCCESS;
        case Size::FreeArea: {
            UINT16 units = 0;
            if (Image != nullptr) {
                // The buffer is read as a bank from its first byte: word 0x41 lies at byte 0x82,
                // so the buffer needs at least 0x84 bytes.
                const UINT32 at = row->Bytes * 2;
                if (at + 2 > Bytes) return 1;
                // The word counts 4 KB sectors: 0x0122 becomes 0x122000 bytes.
                units = Le16(Image + at);
            } else if (VEK_STATUS status = VekReadEeprom16(Handle, row->Bytes, &units); status != VEK_SUCCESS) {
                return status;
            }
            *Size = static_cast<UINT32>(units) * 4096;
            return VEK_SUCCESS;
        }
    }
    return 1;
}

}  // namespace

VEK_STATUS _VekOstraGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Bytes) {
    // A null image makes free areas read their length from the device.
    return ModuleSize(Handle, Module, nullptr, 0, Bytes);
}

VEK_STATUS _VekOstraGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                 UINT32 Bytes, UINT32 *Size) {
    // A null Image is not an error here: the length then comes from the device, as in the method
    // above.
    return ModuleSize(Handle, Module, Image, Bytes, Size);
}

// Finds a module inside an image held in memory. ModuleStart points into the caller's buffer, so
// nothing is copied and the result lives as long as the image does. Both outputs are set together
// on success and left alone otherwise.
VEK_STATUS _VekOstraGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                            UINT32 Bytes, UINT8 **ModuleStart, UINT32 *ModuleBytes) {
    if (Image == nullptr || ModuleStart == nullptr || ModuleBytes == nullptr ||
        !_VekOstraIsFlashModuleSupported(Handle, Module))
        return 1;
    UINT32 bank = 0;
    // The first bank wins when both are valid. The length is tested before each access, so a short
    // image ends in the error below and not in a read past its end.
    if (Bytes >= 2 && BankValid(Image[0])) {
        bank = 0;
    } else if (Bytes >= kBankBytes + 2 && BankValid(Image[kBankBytes])) {
        bank = kBankBytes;
    } else {
        VekMaskedDebugPrint(kFlashTopic, "Error: Both SR basic banks are invalid. Status: %x\n", VEK_FLASH_IMAGE_IS_BAD);
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    UINT32 start = bank;
    if (Module != VEK_FLASH_MODULE_SHADOW_RAM) {
        UINT8 word = 0;
        if (VEK_STATUS status = _VekOstraGetFlashModulePointerOffset(Handle, Module, &word); status != VEK_SUCCESS)
            return status;
        // The pointer words belong to the chosen bank: word 0x05 with the second bank is image
        // byte 0x1000A.
        const UINT32 at = bank + static_cast<UINT32>(word) * 2;
        if (at + 2 > Bytes) {
            VekMaskedDebugPrint(kFlashTopic, "Error: Module offset exceeds buffer size. Status: %x\n", 1);
            return 1;
        }
        const UINT16 value = Le16(Image + at);
        // These are the two values with all 15 address bits set, with and without the sector bit;
        // both mean that no module is recorded.
        if (value == 0xFFFF || value == 0x7FFF) {
            VekMaskedDebugPrint(kFlashTopic, "Error: Invalid module pointer. Status: %x\n",
                                VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
            return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        }
        // Counted from the image's start, as the stored images are laid out.
        start = PointerTarget(value, 0);
    }
    // Besides catching a pointer beyond the image, this keeps the subtraction below from wrapping.
    if (start >= Bytes) {
        VekMaskedDebugPrint(kFlashTopic, "Error: Module offset exceeds buffer size. Status: %x\n", 1);
        return 1;
    }
    UINT32 size = 0;
    // The family's own size: a blank NVM has no module slots, and its image writer still takes modules.
    if (VEK_STATUS status = _VekOstraGetFlashModuleSize(Handle, Module, &size); status != VEK_SUCCESS) return status;
    // In an image of 0x200000 bytes, a module at 0x100000 has 0x100000 bytes left, so a size of
    // 0x122000 is refused.
    if (size > Bytes - start) return 1;  // the module must lie wholly inside the image
    *ModuleStart = Image + start;
    *ModuleBytes = size;
    return VEK_SUCCESS;
}

// Gives a module's place on the device. The shadow RAM is found by testing both banks, other
// modules through their pointer word.
VEK_STATUS _VekOstraGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    const char *name = "_VekOstraGetFlashModuleOffset";
    if (Offset == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM) {
        UINT16 first = 0, second = 0;
        // The control words are read by flash address, since a read through the shadow RAM would
        // already depend on which bank is in force.
        if (VEK_STATUS status = VekReadFlash16(Handle, 0, &first); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "%s: ERROR - failed to read first basic bank control word\n", name);
            return status;
        }
        // The second bank is read when the first one is not valid, so a fault there cannot disturb
        // a device running from the first.
        if (BankValid(first)) {
            *Offset = 0;
            return VEK_SUCCESS;
        }
        if (VEK_STATUS status = VekReadFlash16(Handle, kBankBytes, &second); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "%s: ERROR - failed to read second basic bank control word\n", name);
            return status;
        }
        if (!BankValid(second)) {
            // No valid bank: there is no offset to give, and the caller's is left as it was.
            VekMaskedDebugPrint(kFlashTopic, "Error: Both SR basic banks are invalid. Status: %x\n", VEK_FLASH_IMAGE_IS_BAD);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
        *Offset = kBankBytes;
        return VEK_SUCCESS;
    }
    UINT8 word = 0;
    if (VEK_STATUS status = _VekOstraGetFlashModulePointerOffset(Handle, Module, &word); status != VEK_SUCCESS)
        return status;
    UINT16 value = 0;
    const VEK_STATUS status = VekReadEeprom16(Handle, word, &value);
    // A sector pointer such as 0x8123 gives 0x123000. For a word pointer the status is still
    // success but Offset keeps its old value, so a caller should preset it to tell the two cases
    // apart.
    if (status == VEK_SUCCESS && (value & 0x8000) != 0) *Offset = static_cast<UINT32>(value & 0x7FFF) * 4096;
    return status;
}

BOOLEAN _VekOstraIsFlashModuleSigned(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    const ModuleRow *row = Row(Module);
    // Modules numbered 16 and above are reported as unsigned whatever their row says, so a new
    // row's Signed entry has an effect below that number alone.
    if (row == nullptr || Module >= 16 || !_VekOstraIsFlashModuleSupported(Handle, Module)) return FALSE;
    return row->Signed == Support::Yes || (row->Signed == Support::FirstGeneration && FirstGeneration(Handle));
}

// Answers the same question for the image and for the device. Both flags start as FALSE and are
// set together at the end, so an error on either side leaves both FALSE.
VEK_STATUS _VekOstraIsAdaptiveNvmEnabled(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, BOOLEAN *InImage,
                                         BOOLEAN *InFlash) {
    if (InImage == nullptr || InFlash == nullptr) return 1;
    *InImage = *InFlash = FALSE;
    UINT8 *module = nullptr;
    UINT32 size = 0;
    VEK_STATUS status = _VekOstraGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Bytes, &module, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR 0x%X: Cannot get ShadowRAM module from image\n", status);
        return status;
    }
    // All three words must hold a real value. One word of 0x7FFF or 0xFFFF is enough to give
    // FALSE, because bit 15 is masked off before the comparison.
    constexpr UINT32 kWords[] = {0x4D, 0x49, 0x4E};
    auto enabled = [](const std::array<UINT16, 3> &values) {
        for (UINT16 v : values)
            if ((v & 0x7FFF) == 0x7FFF) return false;
        return true;
    };
    // Starting from 0xFFFF makes a side whose words are not read come out as not enabled.
    std::array<UINT16, 3> image{0xFFFF, 0xFFFF, 0xFFFF}, flash{0xFFFF, 0xFFFF, 0xFFFF};
    // Map version 0x2023 is still too old; the words are looked at from 0x2024 on. The image is
    // judged by its own version, the device by the one read below.
    if (Le16(module + kMapVersionWord * 2) > 0x2023)
        for (UINT32 i = 0; i < 3; ++i) image[i] = Le16(module + kWords[i] * 2);
    UINT16 map = 0;
    status = _VekOstraGetNvmMapVersion(Handle, &map, nullptr, nullptr, 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR 0x%X: Failed to get NVM map version\n", status);
        return status;
    }
    if (map > 0x2023)
        for (UINT32 i = 0; i < 3; ++i)
            if (status = VekReadEeprom16(Handle, kWords[i], &flash[i]); status != VEK_SUCCESS) return status;
    *InImage = enabled(image);
    *InFlash = enabled(flash);
    return VEK_SUCCESS;
}

// Finds a section by plain flash reads: first the bank, then the section's pointer word inside it,
// then the address that word describes.
VEK_STATUS _VekOstraBlankFlashGetSectionPointer(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FLASH_SECTION_TYPE Section,
                                                UINT32 *Address) {
    const char *name = "_VekOstraBlankFlashGetSectionPointer";
    UINT8 word = 0;
    if (Address == nullptr || _VekOstraGetFlashSectionPointerOffset(Handle, Section, &word) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s: invalid parameter\n", name);
        return 1;
    }
    // The bank's byte address is needed twice: to reach the pointer word, and as the base for
    // pointers that are word addresses.
    UINT32 bank = 0;
    if (VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s: failed to get Shadow RAM pointer\n", name);
        return status;
    }
    UINT16 value = 0;
    // Sections use word numbers, so they are doubled to bytes. With the bank at 0x10000, a pointer
    // of 0x0200 gives 0x10400, while 0x8020 gives 0x20000 without regard to the bank.
    if (VEK_STATUS status = _VekOstraReadFlash16(Handle, bank + static_cast<UINT32>(word) * 2, &value);
        status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s: flash read failed\n", name);
        return status;
    }
    *Address = (value & 0x8000) != 0 && (value & 0x7FFF) != 0 ? PointerTarget(value, bank)
                                                                : bank + static_cast<UINT32>(value) * 2;
    return VEK_SUCCESS;
}

// Splits a pointer value without touching the device. Sector 0 is the answer for a section inside
// the shadow RAM: 0x0350 gives 0, while 0x8012 gives sector 0x12.
VEK_STATUS _VekOstraBlankFlashIsSectionInShadowRam(VEK_ADAPTER_HANDLE, UINT16 Pointer, UINT32 *Sector) {
    if (Sector == nullptr) {
        VekMaskedDebugPrint(kFlashTopic, "%s: invalid parameter\n", "_VekOstraBlankFlashIsSectionInShadowRam");
        return 1;
    }
    *Sector = (Pointer & 0x8000) != 0 ? Pointer & 0x7FFFu : 0;
    return VEK_SUCCESS;
}
