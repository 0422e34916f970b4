// The 40 Gb family's flash map over a whole NVM image held in memory (the combo image an update hands
// over): the shadow-RAM bank, every module found through its pointer word, the module sizes read from the
// image, the flat and adaptive NVM tests. The device's own NVM (map version, free-area sizes) is answered from
// the start of the input. A module found must lie wholly inside the image; the image buffer has exactly the
// input's size, so a read past it is caught.
//
// Input layout: 2 control bytes (generation, revision), 64 device words (low byte first), then the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "module5.h"
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("flash map", Holds, Property); }

constexpr UINT32 kDeviceWords = 64;
UINT16 Device[kDeviceWords];

VEK_STATUS DeviceWord(UINT32 Index, UINT16 *Value) {
    if (Index >= kDeviceWords) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Device[Index];
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE, UINT32 Index, UINT16 *Value) { return DeviceWord(Index, Value); }
VEK_STATUS VekReadFlash16(VEK_ADAPTER_HANDLE, UINT32 Offset, UINT16 *Value) { return DeviceWord(Offset / 2, Value); }
VEK_STATUS _VekOstraReadFlash16(VEK_ADAPTER_HANDLE, UINT32 Offset, UINT16 *Value) { return DeviceWord(Offset / 2, Value); }
VEK_STATUS VekReadFlashModule(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES, UINT32, UINT8 *, UINT32) {
    return VEK_NOT_IMPLEMENTED;
}
VEK_STATUS _VekOstraBlankFlashGetShadowRamPointer(VEK_ADAPTER_HANDLE, UINT32 *Pointer) {
    *Pointer = 0;
    return VEK_SUCCESS;
}
// The map and structure versions (words 0x29 and 0x2B) of the given shadow-RAM words or of the device.
VEK_STATUS _VekOstraGetNvmMapVersion(VEK_ADAPTER_HANDLE, UINT16 *Map, UINT16 *Structure, UINT16 *Image,
                                     UINT32 ImageWords) {
    return fuzzsupport::MapVersion(DeviceWord, Map, Structure, Image, ImageWords);
}
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 2 + 2 * kDeviceWords) return 0;
    static VEK_ADAPTER_STRUCTURE Adapter;
    std::memset(static_cast<void *>(&Adapter), 0, sizeof Adapter);
    Adapter.VekMacType = (Data[0] & 1) ? VEK_OSTRA_MAC_M503 : VEK_OSTRA_MAC_M502;
    Adapter.VendorInfo.Revision = Data[1] & 3;
    std::memcpy(Device, Data + 2, sizeof Device);
    Data += 2 + sizeof Device;
    Size -= 2 + sizeof Device;
    std::vector<UINT8> Image(Data, Data + Size);
    UINT8 *const Begin = Image.empty() ? nullptr : Image.data();
    const UINT32 Bytes = static_cast<UINT32>(Image.size());
    VEK_ADAPTER_HANDLE const Handle = &Adapter;

    for (UINT32 Module = 0; Module < 32; ++Module) {
        UINT8 *Start = nullptr;
        UINT32 ModuleBytes = 0;
        const auto M = static_cast<VEK_FLASH_MODULES>(Module);
        if (_VekOstraGetModuleFromComboImage(Handle, M, Begin, Bytes, &Start, &ModuleBytes) == VEK_SUCCESS) {
            Require(Start >= Begin && static_cast<UINT32>(Start - Begin) + static_cast<UINT64>(ModuleBytes) <= Bytes,
                    "a module found lies inside the image");
        }
        UINT32 Sized = 0;
        _VekOstraGetFlashModuleSizeFromBuffer(Handle, M, Begin, Bytes, &Sized);
    }
    BOOLEAN Flat = FALSE, InImage = FALSE, InFlash = FALSE;
    if (Begin != nullptr) {
        _VekOstraIsFlatNvmImage(Handle, &Flat, Begin, Bytes);
        _VekOstraIsAdaptiveNvmEnabled(Handle, Begin, Bytes, &InImage, &InFlash);
    }
    return 0;
}
