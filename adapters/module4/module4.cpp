// Adapter module 4: the entry points the module registry calls.
#include "module4.h"

#include "vekcodes.h"

namespace {
constexpr UINT16 kVendor = VEK_MODULE4_VENDOR;
constexpr UINT16 kFirst = VEK_MODULE4_FIRST_DEVICE;
constexpr UINT16 kSecond = VEK_MODULE4_SECOND_DEVICE;
// The subsystem vendor of the boards built for another vendor.
constexpr UINT16 kOemVendor = 0xE6B9;
constexpr UINT32 kValidityCode = 0x56454B34u;
// Must stay nonzero: _VekIsZelHelnDevice reads a 0 from the type lookup as "not ours", so a type
// of 0 would make the module refuse its own devices.
constexpr VEK_MAC_TYPE kMacType = 0x40001;
}  // namespace

// The family's two controllers carry the model codes M901 and M902. The first device has subsystem rows only;
// the second device's own row is the table's catch-all, so every device of the module that no row names gets
// the second device's name.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module4AdapterLookupTable[] = {
    {kVendor, kFirst, kVendor, 0x0001, 0xFF, 0xFF, 0, "Heln 10 Gigabit M901 Server Adapter", ""},
    {kVendor, kFirst, kVendor, 0x0002, 0xFF, 0xFF, 0, "Heln 10 Gigabit M901 Dual Port Server Adapter", ""},
    {kVendor, kFirst, kOemVendor, 0x0301, 0xFF, 0xFF, 0, "Heln 10 Gigabit M901 Server Adapter (OEM)", ""},
    {kVendor, kSecond, kVendor, 0x0011, 0xFF, 0xFF, 0, "Heln 10 Gigabit M902 CX4 Server Adapter", ""},
    {kVendor, kSecond, kVendor, 0x0012, 0xFF, 0xFF, 0, "Heln 10 Gigabit M902 CX4 Dual Port Server Adapter", ""},
    {kVendor, kSecond, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Heln 10 Gigabit M902 Network Connection", ""},
};
using Module4Table = VEK_LOOKUP_TABLE<Global_Module4AdapterLookupTable>;
// The header declares the table without a bound, so other files cannot take its size; this count
// is derived from the array itself and follows when a row is added.
const UINT32 Global_Module4AdapterLookupTableRows = Module4Table::Count;

// VendorInfo is read at once and must not be null. Vendor 0x1678 with device 0x4402 gives 0x40001;
// the same vendor with 0x4403 gives 0.
VEK_MAC_TYPE _VekHelnGetMacTypeFromVendorInfo(const VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    if (VendorInfo->Vendor != kVendor) return 0;
    if (VendorInfo->Device != VEK_MODULE4_FIRST_DEVICE && VendorInfo->Device != VEK_MODULE4_SECOND_DEVICE) return 0;
    return kMacType;
}

BOOLEAN _VekIsZelHelnDevice(PCI_DEVICE *Header) {
    if (Header == nullptr) return FALSE;
    // The braces fill the record by position, so this order has to match the field order of
    // VEK_ADAPTER_VENDOR_INFO. Only vendor and device decide the match; the subsystem ids matter
    // to the name table.
    const VEK_ADAPTER_VENDOR_INFO ids = {Header->VendorId, Header->DeviceId, Header->SubsystemVendorId,
                                         Header->SubsystemId, Header->RevisionId};
    return _VekHelnGetMacTypeFromVendorInfo(&ids) != 0 ? TRUE : FALSE;
}

BOOLEAN VekIsActiveModule4() { return TRUE; }
UINT32 VekGetValidityCodeModule4() { return kValidityCode; }

// Gives the shared claim helper the same device test as the vendor-info form below, so both judge
// a device by one rule.
BOOLEAN VekIsSupportedDeviceModule4(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, _VekIsZelHelnDevice);
}

BOOLEAN _VekIsSupportedDeviceModule4FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, _VekIsZelHelnDevice);
}

VEK_STATUS VekInitializeAdapterModule4(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    // Location is a by-value copy, so the claim works on this function's own copy, and a refused
    // device leaves Device and Handle untouched.
    if (!VekIsSupportedDeviceModule4(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekHelnInitializeAdapter(Location, Device, Handle, InitFlags);
}

VEK_STATUS VekGetDeviceBrandingStringModule4(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    if (!VekIsSupportedDeviceModule4(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module4AdapterLookupTable>(Location, Text, Length);
}

// Unlike the location form, this goes straight to the table without the device test, so it has no
// wrong-module result of its own.
VEK_STATUS _VekGetDeviceBrandingStringModule4FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module4AdapterLookupTable>(VendorInfo, Text, Length);
}

// The location is ignored: the answer is the same for any device, so it means something only for
// one this module has claimed.
VEK_STATUS _VekGetMacTypeFromPciModule4(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {
    if (MacType == nullptr) return VEK_INVALID_PARAMETER;
    *MacType = kMacType;
    return VEK_SUCCESS;
}

VEK_STATUS VekModuleGetDeviceInformationModule4(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
// Succeeds without touching its arguments, so the caller's number keeps the value it had before
// the call.
VEK_STATUS VekModuleScanForVirtualDevicesModule4(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule4() { return FALSE; }
