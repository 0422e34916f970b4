// Adapter module 6, the switch-host-interface family: the entry points the module registry calls.
#include "module6.h"

#include "vadre_api.h"
#include "vekcodes.h"

namespace {
// The device test doesn't use this constant: vadre_set_mac_type compares with VADRE_VENDOR_ID. The
// two must hold the same value, or a claimed device won't meet its own rows in the lookup table.
constexpr UINT16 kVendor = 0xC41A;
constexpr UINT32 kValidityCode = 0x56454B36u;

}  // namespace

// Most specific rows first, then each device's own row, then the catch-all.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module6AdapterLookupTable[] = {
    {kVendor, 0xF601, kVendor, 0x0001, 0xFF, 0xFF, 0, "Velok Switch Host M701 Adapter", ""},
    {kVendor, 0xF602, kVendor, 0x0002, 0xFF, 0xFF, 0, "Velok Switch Host M702 Dual Port Adapter", ""},
    {kVendor, 0xF601, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Switch Host M701 Connection", ""},
    {kVendor, 0xF602, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Switch Host M702 Dual Port Connection", ""},
    {kVendor, 0xF603, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Switch Host M703 Quad Port Connection", ""},
    {kVendor, 0xF60A, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Switch Host M710 Virtual Function", ""},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
using Module6Table = VEK_LOOKUP_TABLE<Global_Module6AdapterLookupTable>;
// The header declares the table without a bound, so other files can't take its size and need this
// count. It includes the catch-all, which makes it 7 here.
const UINT32 Global_Module6AdapterLookupTableRows = Module6Table::Count;

// The ids of the header put to the shared code's device table.
VEK_MAC_TYPE _VekVadreGetMacTypeFromPci(PCI_DEVICE *Header) {
    // 0 stands for "not this family" throughout the module, so a missing header is simply not
    // claimed.
    if (Header == nullptr) return 0;
    // A throwaway record with just the ids filled in. Its back handle stays null, so nothing
    // called on it may touch a register; vadre_set_mac_type only compares ids.
    vadre_hw hw{};
    hw.vendor_id = Header->VendorId;
    hw.device_id = Header->DeviceId;
    hw.revision_id = Header->RevisionId;
    hw.subsystem_vendor_id = Header->SubsystemVendorId;
    hw.subsystem_device_id = Header->SubsystemId;
    if (vadre_set_mac_type(&hw) != 0) return 0;
    switch (hw.mac.type) {
        // Device 0xF602 is a physical function and gives 0x60001, while 0xF60A gives 0x60002. A
        // further type in the shared device table needs a case here too, or its devices fall to 0
        // and are not claimed.
        case vadre_mac_pf: return VEK_MODULE6_PF_MAC_TYPE;
        case vadre_mac_vf: return VEK_MODULE6_VF_MAC_TYPE;
        default: return 0;
    }
}

BOOLEAN _VekIsZelVadreDevice(PCI_DEVICE *Header) { return _VekVadreGetMacTypeFromPci(Header) != 0 ? TRUE : FALSE; }

BOOLEAN VekIsActiveModule6() { return TRUE; }
UINT32 VekGetValidityCodeModule6() { return kValidityCode; }

BOOLEAN VekIsSupportedDeviceModule6(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, _VekIsZelVadreDevice);
}

BOOLEAN _VekIsSupportedDeviceModule6FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, _VekIsZelVadreDevice);
}

// The claim test is repeated here, so a location of another family gets
// VEK_WRONG_MODULE_FOR_DEVICE before the family initialiser runs. Location is a by-value copy, and
// the test is given the copy's address.
VEK_STATUS VekInitializeAdapterModule6(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    if (!VekIsSupportedDeviceModule6(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekVadreInitializeAdapter(Location, Device, Handle, InitFlags);
}

VEK_STATUS VekGetDeviceBrandingStringModule6(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // The claim comes first because the table ends in a catch-all row, which is not meant to name
    // another family's device.
    if (!VekIsSupportedDeviceModule6(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module6AdapterLookupTable>(Location, Text, Length);
}

VEK_STATUS _VekGetDeviceBrandingStringModule6FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    // There is no claim test at this level, unlike the location form above; the vendor info goes
    // straight to the table helper.
    return _VekBrandingFromVendorInfoTable<Global_Module6AdapterLookupTable>(VendorInfo, Text, Length);
}

VEK_STATUS _VekGetMacTypeFromPciModule6(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    // Handing over the same id function as the claim test uses keeps the reported type and the
    // claim in step.
    return _VekMacTypeFromConfiguration(Location, MacType, _VekVadreGetMacTypeFromPci);
}

// This and the scan below succeed without writing through their pointers, so a caller's buffers
// and counts keep the values they had.
VEK_STATUS VekModuleGetDeviceInformationModule6(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
VEK_STATUS VekModuleScanForVirtualDevicesModule6(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule6() { return FALSE; }
