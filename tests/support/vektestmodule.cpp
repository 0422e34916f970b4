// The test module's entry points and operations.
#include "vektestmodule.h"

#include <cstring>

#include "vekcodes.h"
#include "vekmemory.h"

namespace vektest {
namespace {

TestModule *g_module = nullptr;

struct Record {
    TestModule *Module;
};

TestModule &Of(VEK_ADAPTER_HANDLE Handle) { return *static_cast<Record *>(Handle->AdapterInterface)->Module; }

BOOLEAN IsActive() { return TRUE; }
UINT32 ValidityCode() { return Global_DeviceValidityTable[9]; }

BOOLEAN IsSupported(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr || g_module == nullptr) return FALSE;
    VEK_DEVICE device;
    std::memset(&device, 0, sizeof(device));
    if (VekGetDeviceInformation(*Location, &device) != VEK_SUCCESS) return FALSE;
    return device.VendorId == g_module->Vendor && device.DeviceId == g_module->Device;
}
BOOLEAN IsSupportedFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *Info) {
    return g_module != nullptr && Info->Vendor == g_module->Vendor && Info->Device == g_module->Device;
}

VEK_STATUS EepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    Handle->EepromInfo.SizeInWords = static_cast<UINT32>(Of(Handle).Nvm.size());
    *Size = Handle->EepromInfo.SizeInWords;
    return VEK_SUCCESS;
}
VEK_STATUS ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    TestModule &m = Of(Handle);
    if (Word >= m.Nvm.size() || Word == m.FailWordAt) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = m.Nvm[Word];
    return VEK_SUCCESS;
}
VEK_STATUS WriteWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    TestModule &m = Of(Handle);
    if (Word >= m.Nvm.size() || Word == m.FailWordAt) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    m.Nvm[Word] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS ReadBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    for (UINT32 i = 0; i < Words; ++i) {
        const VEK_STATUS status = ReadWord(Handle, Offset + i, &Buffer[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
VEK_STATUS WriteBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    for (UINT32 i = 0; i < Words; ++i) {
        const VEK_STATUS status = WriteWord(Handle, Offset + i, Buffer[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
VEK_STATUS CalculateChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    UINT16 sum = 0;
    for (UINT32 i = 0; i < kChecksumWord; ++i) sum = static_cast<UINT16>(sum + Of(Handle).Nvm[i]);
    *Checksum = static_cast<UINT16>(kChecksumTarget - sum);
    return VEK_SUCCESS;
}
VEK_STATUS UpdateChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0;
    CalculateChecksum(Handle, &checksum);
    return WriteWord(Handle, kChecksumWord, checksum);
}
VEK_STATUS ValidateChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0;
    CalculateChecksum(Handle, &checksum);
    return Of(Handle).Nvm[kChecksumWord] == checksum ? VEK_SUCCESS : VEK_EEPROM_IMAGE_IS_BAD;
}
VEK_STATUS AdapterMac(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    std::memcpy(Mac, Of(Handle).Mac, 6);
    return VEK_SUCCESS;
}
VEK_STATUS FlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    *Size = static_cast<UINT32>(Of(Handle).Flash.size());
    return VEK_SUCCESS;
}
VEK_STATUS ReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    if (Offset >= Of(Handle).Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Of(Handle).Flash[Offset];
    return VEK_SUCCESS;
}
VEK_STATUS WriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    if (Offset >= Of(Handle).Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    Of(Handle).Flash[Offset] = Value;
    return VEK_SUCCESS;
}
VEK_DEVICE_FAMILY Family(VEK_ADAPTER_HANDLE) { return 9; }

VEK_STATUS CtsSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Kind, UINT32 *Low, UINT32 *High,
                            UINT32 *SkipOffset, UINT32 *GreOffset, UINT32 *NibbleOffset) {
    TestModule &m = Of(Handle);
    const TestModule::TagValues *values = nullptr;
    switch (static_cast<UINT32>(Kind)) {
        case 0x10000000: values = &m.CtsL2; break;
        case 0x20000000: values = &m.CtsL3; break;
        case 0x40000000: values = &m.Sia; break;
        default: return VEK_INVALID_PARAMETER;
    }
    if (Low != nullptr) *Low = values->Low;
    if (High != nullptr) *High = values->High;
    if (SkipOffset != nullptr) *SkipOffset = values->SkipOffset;
    if (GreOffset != nullptr) *GreOffset = values->GreOffset;
    if (NibbleOffset != nullptr) *NibbleOffset = values->NibbleOffset;
    return VEK_SUCCESS;
}
VEK_STATUS EnableDoubleVlanTag(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    Of(Handle).DoubleVlan = Enable;
    return VEK_SUCCESS;
}
VEK_STATUS UpdateSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High) {
    TestModule &m = Of(Handle);
    m.Sia.Low = Low;
    m.Sia.High = High;
    ++m.SiaUpdates;
    return VEK_SUCCESS;
}

VEK_STATUS Release(VEK_ADAPTER_HANDLE Handle) {
    auto *record = static_cast<Record *>(Handle->AdapterInterface);
    ++record->Module->Releases;
    --record->Module->LiveRecords;
    _VekFreeMemory(record, __FILE__, __LINE__);
    Handle->AdapterInterface = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS Initialize(VEK_DEVICE_LOCATION Location, VEK_DEVICE *, VEK_ADAPTER_HANDLE *Handle, UINT32) {
    if (!IsSupported(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    auto *record = static_cast<Record *>(_VekAllocateMemory(sizeof(Record), __FILE__, __LINE__));
    if (record == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    record->Module = g_module;
    ++g_module->LiveRecords;
    if (g_module->FailInitialize) {
        // The contract of every module: a failing initialiser frees what it allocated.
        --g_module->LiveRecords;
        _VekFreeMemory(record, __FILE__, __LINE__);
        return VEK_HARDWARE_FAILURE;
    }
    VEK_ADAPTER_HANDLE adapter = *Handle;
    adapter->AdapterInterface = record;
    adapter->VekMacType = 9u << 16 | 1;
    adapter->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(g_module->OffloadMode);
    adapter->TsoInfo.Mss = g_module->TsoMss;
    FillSlots(&adapter->NdiFunctions);
    return VEK_SUCCESS;
}

VEK_STATUS Branding(VEK_DEVICE_LOCATION *, CHAR *, UINT32 *) { return VEK_WRONG_MODULE_FOR_DEVICE; }
VEK_STATUS BrandingFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *, CHAR *, UINT32 *) { return VEK_WRONG_MODULE_FOR_DEVICE; }
VEK_STATUS MacTypeFromPci(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {
    *MacType = 9u << 16 | 1;
    return VEK_SUCCESS;
}
VEK_STATUS DeviceInformation(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
VEK_STATUS ScanForVirtualDevices(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN Anvm() { return FALSE; }

const VEK_MODULE_STAND_IN kStandIn = {
    IsActive,       ValidityCode,   IsSupported,       IsSupportedFromVendorInfo, Initialize,           Branding,
    BrandingFromVendorInfo, MacTypeFromPci, DeviceInformation, ScanForVirtualDevices, Anvm,
};

}  // namespace

void FillSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncReleaseAdapter = Release;
    Table->VekFuncGetEepromSize = EepromSize;
    Table->VekFuncReadEeprom16 = ReadWord;
    Table->VekFuncWriteEeprom16 = WriteWord;
    Table->VekFuncReadEepromBuffer16 = ReadBuffer;
    Table->VekFuncWriteEepromBuffer16 = WriteBuffer;
    Table->VekFuncCalculateEepromChecksum = CalculateChecksum;
    Table->VekFuncUpdateEepromChecksum = UpdateChecksum;
    Table->VekFuncValidateEepromChecksum = ValidateChecksum;
    Table->VekFuncReadAdapterMacAddress = AdapterMac;
    Table->VekFuncGetFlashSize = FlashSize;
    Table->VekFuncReadFlash8 = ReadFlash8;
    Table->VekFuncWriteFlash8 = WriteFlash8;
    Table->VekFuncGetAdapterFamily = Family;
    Table->VekFuncGetCtsSiaHeaderInfo = CtsSiaHeaderInfo;
    Table->VekFuncEnableDoubleVlanTag = EnableDoubleVlanTag;
    Table->VekFuncUpdateSiaHeaderInfo = UpdateSiaHeaderInfo;
}

void Install(TestModule *Module) {
    g_module = Module;
    Global_VekModule9StandIn = &kStandIn;
}

void Uninstall() {
    Global_VekModule9StandIn = nullptr;
    g_module = nullptr;
}

}  // namespace vektest
