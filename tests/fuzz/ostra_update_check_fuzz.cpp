// The 40 Gb family's checks of an update image before it is written: the 1st and 2nd free areas' sizes in the
// image's shadow RAM against the device's, then for each signed module found in the image the header fields
// the flags ask for (module id, size, security revision, device id, key) against the device's copy. The image
// buffer has exactly the size the check is told, so a read past it is caught; the device's words, its modules'
// bytes and its capabilities come from the input. Only the calls the check can make are answered here, so a
// write to the device would not even link.
//
// The images are large (a signed module is over a megabyte), so the input describes one sparsely:
// 5 control bytes (generation and revision, capability and security-revision switches; the check's flags;
// the image size, 24 bits), 128 device words (low byte first), the device modules' bytes (a 16-bit length, then
// that many bytes, repeated through a module), then pieces laid into an erased image: a 24-bit offset, a 16-bit
// length and its bytes, until the input ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "fuzz_support.h"
#include "module5.h"
#include "ostra_devids.h"
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("update image check", Holds, Property); }

constexpr UINT32 kDeviceWords = 128;
constexpr UINT32 kMostImageBytes = 4u << 20, kTail = 64;
UINT16 Device[kDeviceWords];
const UINT8 *DeviceBytes = nullptr;
UINT32 DeviceByteCount = 0;
bool CapabilitiesFail = false, SecurityRevisionOff = false;

VEK_STATUS DeviceWord(UINT32 Index, UINT16 *Value) {
    if (Index >= kDeviceWords) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Device[Index];
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE, UINT32 Index, UINT16 *Value) { return DeviceWord(Index, Value); }

VEK_STATUS VekGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Bytes) {
    return _VekOstraGetFlashModuleSize(Handle, Module, Bytes);
}

// A module on the device: the input's device bytes repeated through it; a read must stay inside the module.
VEK_STATUS VekReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                              UINT32 Length) {
    UINT32 Size = 0;
    if (_VekOstraGetFlashModuleSize(Handle, Module, &Size) != VEK_SUCCESS) return VEK_FLASH_READ_FAILED;
    Require(static_cast<UINT64>(Offset) + Length <= Size, "a read of a device module stays inside the module");
    for (UINT32 i = 0; i < Length; ++i)
        Buffer[i] = DeviceByteCount == 0 ? 0xFF : DeviceBytes[(static_cast<UINT64>(Offset) + i) % DeviceByteCount];
    return VEK_SUCCESS;
}

// The map and structure versions (words 0x29 and 0x2B) of the given shadow-RAM words or of the device.
VEK_STATUS _VekOstraGetNvmMapVersion(VEK_ADAPTER_HANDLE, UINT16 *Map, UINT16 *Structure, UINT16 *Image,
                                     UINT32 ImageWords) {
    return fuzzsupport::MapVersion(DeviceWord, Map, Structure, Image, ImageWords);
}

VEK_STATUS _VekOstraDiscoverCapabilities(VEK_ADAPTER_HANDLE Handle, BOOLEAN) {
    if (CapabilitiesFail) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    _VekOstraShared(Handle)->dev_caps.sec_rev_disabled = SecurityRevisionOff ? TRUE : FALSE;
    return VEK_SUCCESS;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 5 + 2 * kDeviceWords + 2) return 0;
    static VEK_ADAPTER_STRUCTURE Adapter;
    static VEK_OSTRA_INTERFACE Interface;
    std::memset(static_cast<void *>(&Adapter), 0, sizeof Adapter);
    std::memset(static_cast<void *>(&Interface), 0, sizeof Interface);
    Adapter.AdapterInterface = &Interface;
    Adapter.VekMacType = (Data[0] & 1) ? VEK_OSTRA_MAC_M503 : VEK_OSTRA_MAC_M502;
    Adapter.VendorInfo.Revision = (Data[0] >> 1) & 1;
    Adapter.VendorInfo.Device = (Data[0] & 4) ? OSTRA_DEV_ID_M502_SFP_FIRST : 0;
    CapabilitiesFail = (Data[0] & 8) != 0;
    SecurityRevisionOff = (Data[0] & 16) != 0;
    const UINT32 Flags = Data[1] & 0x3F;
    UINT32 Bytes = static_cast<UINT32>(Data[2] | Data[3] << 8 | Data[4] << 16);
    if (Bytes > kMostImageBytes) Bytes = kMostImageBytes;
    std::memcpy(Device, Data + 5, sizeof Device);
    Data += 5 + sizeof Device;
    Size -= 5 + sizeof Device;
    DeviceByteCount = static_cast<UINT32>(Data[0] | Data[1] << 8);
    Data += 2;
    Size -= 2;
    if (DeviceByteCount > Size) DeviceByteCount = static_cast<UINT32>(Size);
    DeviceBytes = Data;
    Data += DeviceByteCount;
    Size -= DeviceByteCount;

    // One store for every run (a fresh allocation of megabytes costs more than the check): the image ends at a
    // poisoned tail of the store, so a read past it is caught, and the part before it is poisoned too.
    static std::vector<UINT8> Store(kMostImageBytes + kTail);
    UINT8 *const Image = Store.data() + (kMostImageBytes - Bytes);
    ASAN_UNPOISON_MEMORY_REGION(Store.data(), kMostImageBytes);
    ASAN_POISON_MEMORY_REGION(Store.data(), kMostImageBytes - Bytes);
    ASAN_POISON_MEMORY_REGION(Store.data() + kMostImageBytes, kTail);
    std::memset(Image, 0xFF, Bytes);
    while (Size >= 5 && Bytes != 0) {
        const UINT32 At = static_cast<UINT32>(Data[0] | Data[1] << 8 | Data[2] << 16) % Bytes;
        size_t Length = static_cast<size_t>(Data[3] | Data[4] << 8);
        Data += 5;
        Size -= 5;
        if (Length > Size) Length = Size;
        if (Length > Bytes - At) Length = Bytes - At;
        std::memcpy(Image + At, Data, Length);
        Data += Length;
        Size -= Length;
    }

    const VEK_STATUS Status =
        _VekOstraValidateImageForUpdate(&Adapter, Flags, Bytes == 0 ? nullptr : Image, Bytes);
    Require(Bytes != 0 || Status != VEK_SUCCESS, "no image passes the check");
    return 0;
}
