// Adapter module 2, the first 10 Gb family: the entry points the module registry calls.
#include "module2.h"
#include "quel_hw.h"

#include "vekcodes.h"

namespace {
// Serves both as the gate in the device check and as the vendor and subsystem vendor in the naming
// rows, so the two cannot drift apart.
constexpr UINT16 kVendor = 0xC41A;
constexpr UINT32 kValidityCode = 0x56454B32u;
constexpr VEK_MAC_TYPE kMacType = 0x20001;
// The model code of the family's one controller, the MAC-type text of its rows.
constexpr CHAR kModel[] = "M301";
}  // namespace

// The family's devices, each with the transceiver role its id stands for.
struct Module2Device {
    // Compared with the PCI device id alone; the vendor is checked separately.
    UINT16 Id;
    QUEL_DEVICE_ROLE Role;
};
// The id list and the role lookup are both derived from this array, but the naming table repeats
// the ids and has to be edited alongside it.
constexpr Module2Device kDevices[VEK_MODULE2_DEVICE_COUNT] = {
    {0xF201, QUEL_ROLE_XPAK},
    {0xF202, QUEL_ROLE_R520},
    {0xF203, QUEL_ROLE_S7400},
    {0xF204, QUEL_ROLE_OTHER},
};
// Compares each pair once, six comparisons for four devices. The role lookup stops at the first
// match, so a repeated id would hide the later entry's role.
constexpr bool IdsDistinct() {
    for (UINT32 i = 0; i < VEK_MODULE2_DEVICE_COUNT; ++i) {
        for (UINT32 j = i + 1; j < VEK_MODULE2_DEVICE_COUNT; ++j) {
            if (kDevices[i].Id == kDevices[j].Id) return false;
        }
    }
    return true;
}
static_assert(IdsDistinct());

// The elements are written out one by one, so raising VEK_MODULE2_DEVICE_COUNT needs another entry
// here; otherwise the remaining ids would be zero.
const UINT16 Global_Module2DeviceIds[VEK_MODULE2_DEVICE_COUNT] = {kDevices[0].Id, kDevices[1].Id, kDevices[2].Id,
                                                                   kDevices[3].Id};

QUEL_DEVICE_ROLE quel_device_role(UINT16 device_id) {
    for (const Module2Device &device : kDevices) {
        if (device.Id == device_id) return device.Role;
    }
    // An id outside the family gets the same role as 0xF204, so the result alone does not show
    // whether the device is known.
    return QUEL_ROLE_OTHER;
}

// Most specific rows first, then each device's own row, then the catch-all.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module2AdapterLookupTable[] = {
    {kVendor, 0xF201, kVendor, 0xA01F, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 LR Server Adapter", kModel},
    {kVendor, 0xF201, kVendor, 0xA11F, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 LR Server Adapter (OEM)", kModel},
    {kVendor, 0xF201, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 LR Network Connection", kModel},
    {kVendor, 0xF202, kVendor, 0x7036, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 SR Server Adapter", kModel},
    {kVendor, 0xF202, kVendor, 0x7037, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 SR Server Adapter (OEM)", kModel},
    {kVendor, 0xF202, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 SR Network Connection", kModel},
    {kVendor, 0xF203, kVendor, 0xA12F, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 CX4 Server Adapter", kModel},
    {kVendor, 0xF203, kVendor, 0xA13F, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 CX4 Server Adapter (OEM)", kModel},
    {kVendor, 0xF203, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 CX4 Network Connection", kModel},
    {kVendor, 0xF204, kVendor, 0xA15F, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 LR Dual Port Server Adapter", kModel},
    {kVendor, 0xF204, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 10 Gigabit M301 Dual Port Network Connection", kModel},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
using Module2Table = VEK_LOOKUP_TABLE<Global_Module2AdapterLookupTable>;
const UINT32 Global_Module2AdapterLookupTableRows = Module2Table::Count;

// The shared test behind both claim functions. It looks only at vendor and device id, so 0xC41A
// with 0xF203 matches whatever the subsystem ids are, while 0xC41A with 0xF205 does not.
BOOLEAN VekIsZel10GbeDevice(PCI_DEVICE *Header) {
    // The null test has to come first, since the vendor comparison reads through Header.
    if (Header == nullptr || Header->VendorId != kVendor) return FALSE;
    for (UINT16 id : Global_Module2DeviceIds) {
        if (Header->DeviceId == id) return TRUE;
    }
    return FALSE;
}

BOOLEAN VekIsActiveModule2() { return TRUE; }
UINT32 VekGetValidityCodeModule2() { return kValidityCode; }

// Supplies only the family test; the claim helper does the work on the location.
BOOLEAN VekIsSupportedDeviceModule2(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, VekIsZel10GbeDevice);
}

BOOLEAN _VekIsSupportedDeviceModule2FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, VekIsZel10GbeDevice);
}

VEK_STATUS VekInitializeAdapterModule2(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    // Location is a by-value parameter, so the check works on the local copy, and that same copy
    // goes on to the initialiser. A foreign device is refused before Device or Handle is used.
    if (!VekIsSupportedDeviceModule2(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekDurmInitializeAdapter(Location, Device, Handle, InitFlags);
}

VEK_STATUS VekGetDeviceBrandingStringModule2(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // On refusal the function returns without touching Text or Length.
    if (!VekIsSupportedDeviceModule2(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module2AdapterLookupTable>(Location, Text, Length);
}

VEK_STATUS _VekGetDeviceBrandingStringModule2FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    // Unlike the location variant, this goes straight to the table helper with no device check of
    // its own.
    return _VekBrandingFromVendorInfoTable<Global_Module2AdapterLookupTable>(VendorInfo, Text, Length);
}

// The location is ignored because the whole family shares one MAC type; a null MacType is the only
// failure.
VEK_STATUS _VekGetMacTypeFromPciModule2(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {
    if (MacType == nullptr) return VEK_INVALID_PARAMETER;
    *MacType = kMacType;
    return VEK_SUCCESS;
}

// Reports success without using either argument, so the device record stays as the caller left it.
VEK_STATUS VekModuleGetDeviceInformationModule2(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
// Nothing is written through the pointers, so the caller's UINT32 keeps its earlier value despite
// the success code.
VEK_STATUS VekModuleScanForVirtualDevicesModule2(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule2() { return FALSE; }
