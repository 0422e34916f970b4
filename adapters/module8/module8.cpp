// Adapter module 8, an empty placeholder: it is never active, claims no device and can never be initialised.
#include "vekcodes.h"
#include "vekidentity.h"
#include "vekmodules.h"

// The one row: every device is an unknown one here.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module8AdapterLookupTable[] = {
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};

BOOLEAN VekIsActiveModule8() { return FALSE; }
// Equal to no entry of the core's validity table.
UINT32 VekGetValidityCodeModule8() { return 0; }
BOOLEAN VekIsSupportedDeviceModule8(VEK_DEVICE_LOCATION *) { return FALSE; }
BOOLEAN _VekIsSupportedDeviceModule8FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *) { return FALSE; }

VEK_STATUS VekInitializeAdapterModule8(VEK_DEVICE_LOCATION, VEK_DEVICE *, VEK_ADAPTER_HANDLE *, UINT32) {
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS VekGetDeviceBrandingStringModule8(VEK_DEVICE_LOCATION *, CHAR *, UINT32 *) {
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS _VekGetDeviceBrandingStringModule8FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module8AdapterLookupTable>(VendorInfo, Text, Length);
}

VEK_STATUS _VekGetMacTypeFromPciModule8(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {
    if (MacType != nullptr) *MacType = 0;
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS VekModuleGetDeviceInformationModule8(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
VEK_STATUS VekModuleScanForVirtualDevicesModule8(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule8() { return FALSE; }
