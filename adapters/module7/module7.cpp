// Adapter module 7, the 100 Gb family: the entry points the module registry calls.
#include "module7.h"

#include "vekcodes.h"

namespace {
constexpr UINT32 kValidityCode = 0x56454B37u;
}  // namespace

// The family's one controller, model code M801, named under the maker's vendor id only.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module7AdapterLookupTable[] = {
    {VEK_MODULE7_VENDOR, VEK_MODULE7_DEVICE, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 100 Gigabit M801 Network Controller", "M801"},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
using Module7Table = VEK_LOOKUP_TABLE<Global_Module7AdapterLookupTable>;
const UINT32 Global_Module7AdapterLookupTableRows = Module7Table::Count;

// The family's device under the maker's vendor id only: another maker's device that happens to carry the same
// device id is not the family's, and the module never opens it (its bring-up writes the device's registers).
VEK_MAC_TYPE _VekLumoGetMacTypeFromPci(PCI_DEVICE *Header) {
    return Header != nullptr && Header->VendorId == VEK_MODULE7_VENDOR && Header->DeviceId == VEK_MODULE7_DEVICE
               ? VEK_MODULE7_MAC_TYPE
               : 0;
}

BOOLEAN _VekIsZelLumoDevice(PCI_DEVICE *Header) { return _VekLumoGetMacTypeFromPci(Header) != 0 ? TRUE : FALSE; }

BOOLEAN VekIsActiveModule7() { return TRUE; }
UINT32 VekGetValidityCodeModule7() { return kValidityCode; }

BOOLEAN VekIsSupportedDeviceModule7(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, _VekIsZelLumoDevice);
}

BOOLEAN _VekIsSupportedDeviceModule7FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, _VekIsZelLumoDevice);
}

VEK_STATUS VekInitializeAdapterModule7(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    if (!VekIsSupportedDeviceModule7(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekLumoInitializeAdapter(Location, Device, Handle, InitFlags);
}

VEK_STATUS VekGetDeviceBrandingStringModule7(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    if (!VekIsSupportedDeviceModule7(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module7AdapterLookupTable>(Location, Text, Length);
}

VEK_STATUS _VekGetDeviceBrandingStringModule7FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module7AdapterLookupTable>(VendorInfo, Text, Length);
}

VEK_STATUS _VekGetMacTypeFromPciModule7(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    return _VekMacTypeFromConfiguration(Location, MacType, _VekLumoGetMacTypeFromPci);
}

VEK_STATUS VekModuleGetDeviceInformationModule7(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
VEK_STATUS VekModuleScanForVirtualDevicesModule7(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
// The whole family takes the alternate NVM procedure.
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule7() { return TRUE; }
