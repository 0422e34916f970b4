// The test module's flash images: NVM modules kept in its flash, an EEPROM emulated in the flash, shared EEPROM
// images and its manageability CRC. Stored at open when the module asks for them (TestModule::FlashImages).
#include <cstring>

#include "vekcodes.h"
#include "vekeepromcrc.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

// Serves flash module requests from a module's in-memory state. OpenFlashImages puts the functions
// here into the adapter's function table. The module functions look an id up through Find, which
// yields an entry with an offset and size inside the Flash byte vector, or inside an image the
// caller passes. Shared EEPROM writes go to the separate Nvm word vector instead. An unknown id
// gives VEK_WRONG_MODULE_FOR_DEVICE before any other argument is checked.
constexpr VEK_EEPROM_TYPE kEmulated = static_cast<VEK_EEPROM_TYPE>(2);

// The result points into the module's own map, so it is good only while that entry stays there;
// null means the id has no entry.
const TestModule::FlashModule *Find(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    const auto &map = ModuleOf(Handle).FlashModules;
    const auto found = map.find(static_cast<UINT32>(Module));
    return found == map.end() ? nullptr : &found->second;
}

BOOLEAN IsModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    return Find(Handle, Module) != nullptr ? TRUE : FALSE;
}

VEK_STATUS ModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    const TestModule::FlashModule *module = Find(Handle, Module);
    if (module == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    *Size = module->Size;
    return VEK_SUCCESS;
}

VEK_STATUS ModuleFromImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image, UINT32 ImageSize,
                           UINT8 **Data, UINT32 *Size) {
    const TestModule::FlashModule *module = Find(Handle, Module);
    if (module == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    if (Image == nullptr || Data == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    // An entry of size zero counts as supported but empty, and is reported before the image bounds
    // are looked at.
    if (module->Size == 0) return VEK_FLASH_REGION_EMPTY;
    // The sum is made in 64 bits because offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32
    // bits and pass. On success the caller gets a pointer into its own image, not a copy.
    if (static_cast<UINT64>(module->Offset) + module->Size > ImageSize) return VEK_FLASH_IMAGE_IS_BAD;
    *Data = Image + module->Offset;
    *Size = module->Size;
    return VEK_SUCCESS;
}

VEK_STATUS ReadModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                      UINT32 Size) {
    const TestModule::FlashModule *module = Find(Handle, Module);
    const std::vector<UINT8> &flash = ModuleOf(Handle).Flash;
    if (module == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    // Offset counts from the module's start. For a module of 0x40 bytes, offset 0x30 with size
    // 0x10 passes and size 0x11 fails. The second test keeps the whole module inside the flash, so
    // the copy below cannot run past its end.
    if (static_cast<UINT64>(Offset) + Size > module->Size ||
        static_cast<UINT64>(module->Offset) + module->Size > flash.size()) {
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    std::memcpy(Buffer, flash.data() + module->Offset + Offset, Size);
    return VEK_SUCCESS;
}

VEK_STATUS UpdateModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                        UINT32 Size) {
    TestModule &m = ModuleOf(Handle);
    const TestModule::FlashModule *module = Find(Handle, Module);
    if (module == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    // The switched-on failure returns before the range check and the copy, leaving both the flash
    // and ModulesUpdated as they were.
    if (m.FailModuleUpdate == static_cast<UINT32>(Module)) return m.FailStatus;
    if (static_cast<UINT64>(Offset) + Size > module->Size ||
        static_cast<UINT64>(module->Offset) + module->Size > m.Flash.size()) {
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    std::memcpy(m.Flash.data() + module->Offset + Offset, Buffer, Size);
    // Only successful updates are logged, in order, with repeats kept.
    m.ModulesUpdated.push_back(static_cast<UINT32>(Module));
    return VEK_SUCCESS;
}

VEK_STATUS WriteSharedEeprom(VEK_ADAPTER_HANDLE Handle, UINT16 *Words, UINT32 Count, BOOLEAN, BOOLEAN, UINT16 *) {
    TestModule &m = ModuleOf(Handle);
    if (Words == nullptr) return VEK_INVALID_PARAMETER;
    if (Count > m.Nvm.size()) return VEK_EEPROM_SIZE_IS_INCORRECT;
    // Words past Count keep their old values.
    std::copy(Words, Words + Count, m.Nvm.begin());
    ++m.SharedEepromWrites;
    return VEK_SUCCESS;
}

VEK_STATUS EvaluateCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN Update) {
    return _VekEvaluateEepromAsf2Crc(Handle, Image, Size, ModuleOf(Handle).CrcPointerWord, Update);
}

}  // namespace

void OpenFlashImages(TestModule &Module, VEK_ADAPTER_STRUCTURE *Adapter) {
    if (!Module.FlashImages) return;
    Adapter->EepromInfo.Type = kEmulated;
    Adapter->EepromInfo.Present = TRUE;
    Adapter->EepromInfo.Detected = TRUE;
    // Taken once at open, whereas WriteSharedEeprom checks against the current size of Nvm.
    Adapter->EepromInfo.SizeInWords = static_cast<UINT32>(Module.Nvm.size());
    VEK_NDI_FUNCTION_TABLE &t = Adapter->NdiFunctions;
    t.VekFuncIsFlashModuleSupported = IsModuleSupported;
    t.VekFuncGetFlashModuleSize = ModuleSize;
    t.VekFuncGetModuleFromComboImage = ModuleFromImage;
    t.VekFuncReadFlashModule = ReadModule;
    t.VekFuncUpdateFlashModule = UpdateModule;
    t.VekFuncWriteSharedEepromImage = WriteSharedEeprom;
    t.VekFuncEvaluateManageabilityCrcs = EvaluateCrcs;
}

}  // namespace vektest
