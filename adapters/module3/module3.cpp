// Adapter module 3, the second 10 Gb family: the entry points the module registry calls, the family's device
// recognition (through the shared code's generation detection) and its table of product names.
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "pci_i.h"
#include "prax_api.h"

namespace {

constexpr UINT32 kValidityCode = 0x56454B33u;

// The family's devices: device id and product name. The generation of each id is the shared code's
// (prax_set_mac_type); this list only names them, with the generation's model code M401 to M404.
#define VEK_MODULE3_DEVICES(X) \
    X(0x4A80, "Velok 10 Gigabit M401 Server Adapter (4A80)") \
    X(0x4A81, "Velok 10 Gigabit M401 Server Adapter (4A81)") \
    X(0x4A82, "Velok 10 Gigabit M401 Server Adapter (4A82)") \
    X(0x4A83, "Velok 10 Gigabit M401 Server Adapter (4A83)") \
    X(0x4A84, "Velok 10 Gigabit M401 Server Adapter (4A84)") \
    X(0x4A85, "Velok 10 Gigabit M401 Server Adapter (4A85)") \
    X(0x4A86, "Velok 10 Gigabit M401 Server Adapter (4A86)") \
    X(0x4A87, "Velok 10 Gigabit M401 Server Adapter (4A87)") \
    X(0x4A88, "Velok 10 Gigabit M401 Server Adapter (4A88)") \
    X(0x4A89, "Velok 10 Gigabit M401 Server Adapter (4A89)") \
    X(0x4A8A, "Velok 10 Gigabit M401 Server Adapter (4A8A)") \
    X(0x4A8B, "Velok 10 Gigabit M401 Server Adapter (4A8B)") \
    X(0x4A9C, "Velok 10 Gigabit M402 KX4 Backplane Connection") \
    X(0x4A9D, "Velok 10 Gigabit M402 Network Connection (4A9D)") \
    X(0x4A9E, "Velok 10 Gigabit M402 Network Connection (4A9E)") \
    X(0x4A9F, "Velok 10 Gigabit M402 Network Connection (4A9F)") \
    X(0x4AA0, "Velok 10 Gigabit M402 Network Connection (4AA0)") \
    X(0x4AA1, "Velok 10 Gigabit M402 Network Connection (4AA1)") \
    X(0x4AA2, "Velok 10 Gigabit M402 Network Connection (4AA2)") \
    X(0x4AA3, "Velok 10 Gigabit M402 Network Connection (4AA3)") \
    X(0x4AA4, "Velok 10 Gigabit M402 Network Connection (4AA4)") \
    X(0x4AA5, "Velok 10 Gigabit M402 Network Connection (4AA5)") \
    X(0x4AA6, "Velok 10 Gigabit M402 Network Connection (4AA6)") \
    X(0x4AA7, "Velok 10 Gigabit M402 Network Connection (4AA7)") \
    X(0x4AA8, "Velok 10 Gigabit M402 Network Connection (4AA8)") \
    X(0x4AA9, "Velok 10 Gigabit M402 Network Connection (4AA9)") \
    X(0x4AAA, "Velok 10 Gigabit M402 Network Connection (4AAA)") \
    X(0x4AAB, "Velok 10 Gigabit M402 Dual Port Bypass Server Adapter") \
    X(0x4AAC, "Velok 10 Gigabit M402 Network Connection (4AAC)") \
    X(0x4AAD, "Velok 10 Gigabit M402 Network Connection (4AAD)") \
    X(0x4AAE, "Velok 10 Gigabit M402 Network Connection (4AAE)") \
    X(0x4AAF, "Velok 10 Gigabit M402 Network Connection (4AAF)") \
    X(0x4AB0, "Velok 10 Gigabit M402 Virtual Function (4AB0)") \
    X(0x4AB1, "Velok 10 Gigabit M402 Virtual Function (4AB1)") \
    X(0x4AC0, "Velok 10 Gigabit M403 Network Connection (4AC0)") \
    X(0x4AC1, "Velok 10 Gigabit M403 Network Connection (4AC1)") \
    X(0x4AC2, "Velok 10 Gigabit M403 Dual Port Bypass Server Adapter") \
    X(0x4AC3, "Velok 10 Gigabit M403 Network Connection (4AC3)") \
    X(0x4AC4, "Velok 10 Gigabit M403 Network Connection (4AC4)") \
    X(0x4AC5, "Velok 10 Gigabit M403 Virtual Function (4AC5)") \
    X(0x4AC6, "Velok 10 Gigabit M403 Virtual Function (4AC6)") \
    X(0x4AD0, "Velok 10 Gigabit M404 Network Connection (4AD0)") \
    X(0x4AD1, "Velok 10 Gigabit M404 Network Connection (4AD1)") \
    X(0x4AD2, "Velok 10 Gigabit M404 Network Connection (4AD2)") \
    X(0x4AD3, "Velok 10 Gigabit M404 Network Connection (4AD3)") \
    X(0x4AD4, "Velok 10 Gigabit M404 Virtual Function (4AD4)") \
    X(0x4AD5, "Velok 10 Gigabit M404 Virtual Function (4AD5)") \
    X(0x4AE0, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE0)") \
    X(0x4AE1, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE1)") \
    X(0x4AE2, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE2)") \
    X(0x4AE3, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE3)") \
    X(0x4AE4, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE4)") \
    X(0x4AE5, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE5)") \
    X(0x4AE6, "Velok 10 Gigabit M404 SoC-x Network Connection (4AE6)") \
    X(0x4AE7, "Velok 10 Gigabit M404 SoC-x Virtual Function (4AE7)") \
    X(0x4AE8, "Velok 10 Gigabit M404 SoC-x Virtual Function (4AE8)") \
    X(0x4AF0, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF0)") \
    X(0x4AF1, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF1)") \
    X(0x4AF2, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF2)") \
    X(0x4AF3, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF3)") \
    X(0x4AF4, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF4)") \
    X(0x4AF5, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF5)") \
    X(0x4AF6, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF6)") \
    X(0x4AF7, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF7)") \
    X(0x4AF8, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF8)") \
    X(0x4AF9, "Velok 10 Gigabit M404 SoC-a Network Connection (4AF9)") \
    X(0x4AFA, "Velok 10 Gigabit M404 SoC-a Network Connection (4AFA)") \
    X(0x4AFB, "Velok 10 Gigabit M404 SoC-a Network Connection (4AFB)") \
    X(0x4AFC, "Velok 10 Gigabit M404 SoC-a Network Connection (4AFC)") \
    X(0x4AFD, "Velok 10 Gigabit M404 SoC-a Network Connection (4AFD)") \
    X(0x4AFE, "Velok 10 Gigabit M404 SoC-a Virtual Function (4AFE)") \
    X(0x4AFF, "Velok 10 Gigabit M404 SoC-a Virtual Function (4AFF)")

// Device groups named by the module.
constexpr UINT16 kVirtualFunctionIds[] = {0x4AB0, 0x4AB1, 0x4AC5, 0x4AC6};  // second and third generation
// Searched by VekIsAnvmSupportedByAdapterFamilyModule3. An id outside the pair, such as 0x4AF2
// from the same SoC-a group, gets FALSE there.
constexpr UINT16 kAlternateNvmIds[] = {0x4AF0, 0x4AF1};                     // SoC-a variant

}  // namespace

// Subsystem rows ahead of each device's wildcard row, the catch-all last.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module3AdapterLookupTable[] = {
    {VEK_PRAX_VENDOR_ID, PRAX_DEV_ID_M402_KX4, 0xE6B9, 0xD85B, 0xFF, 0xFF, 0,
     "Ostrand Vale 10 Gigabit Dual Port Backplane Mezzanine", ""},
#define VEK_DEVICE_ROW(id, name) {VEK_PRAX_VENDOR_ID, id, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, name, ""},
    VEK_MODULE3_DEVICES(VEK_DEVICE_ROW)
#undef VEK_DEVICE_ROW
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 10 Gigabit Network Connection", ""},
};
using Module3Table = VEK_LOOKUP_TABLE<Global_Module3AdapterLookupTable>;
const UINT32 Global_Module3AdapterLookupTableRows = Module3Table::Count;

// ---- Recognition ---------------------------------------------------------------------------------------------

VEK_MAC_TYPE _VekPraxGetMacTypeFromSharedCode(struct prax_hw *Hw) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxGetMacTypeFromSharedCode\n");
    // Written before any test, so that a foreign vendor leaves a definite type in the caller's
    // record and a value from an earlier call cannot reach the switch below.
    Hw->mac.type = prax_mac_unknown;
    // A device id means something only together with its vendor: 0x4A80 under another vendor is a
    // different product. The test therefore comes ahead of the shared code's detection, which is
    // not entered for foreign devices.
    if (Hw->vendor_id != VEK_PRAX_VENDOR_ID) return 0;
    prax_set_mac_type(Hw);
    // prax_set_mac_type leaves its answer in mac.type, and the switch turns it into the VEK
    // numbering. The six physical types map one to one, which keeps the order that module3.h
    // relies on.
    switch (Hw->mac.type) {
        case prax_mac_m401EB: return VEK_PRAX_MAC_M401;
        case prax_mac_m402EB: return VEK_PRAX_MAC_M402;
        case prax_mac_M403: return VEK_PRAX_MAC_M403;
        case prax_mac_M404: return VEK_PRAX_MAC_M404;
        case prax_mac_M404EM_x: return VEK_PRAX_MAC_M404EM_X;
        case prax_mac_M404EM_a: return VEK_PRAX_MAC_M404EM_A;
        case prax_mac_m402_vf:
        case prax_mac_M403_vf:
        case prax_mac_M404_vf:
        case prax_mac_M404EM_x_vf:
        // Five virtual function types share one value. The generation behind a VF is gone from the
        // returned type and survives only in Hw->mac.type.
        case prax_mac_M404EM_a_vf: return VEK_PRAX_MAC_VF;
        // prax_mac_unknown ends up here, as does a shared-code type with no case above. Callers
        // compare the result with 0, so a new generation stays unclaimed until it gets a case of
        // its own.
        default: return 0;
    }
}

namespace {
// Classifies a set of ids with a throw-away record; 0 when the record cannot be allocated.
VEK_MAC_TYPE Classify(UINT16 Device, UINT8 Revision, UINT16 Vendor, UINT16 SubDevice, UINT16 SubVendor,
                      BOOLEAN *Allocated) {
    auto *hw = static_cast<struct prax_hw *>(_VekAllocateMemory(sizeof(struct prax_hw), __FILE__, __LINE__));
    // Set before the early return, because a result of 0 is ambiguous: it stands for a failed
    // allocation as well as for an unrecognised device. A caller that does not need the difference
    // passes nullptr.
    if (Allocated != nullptr) *Allocated = hw != nullptr;
    if (hw == nullptr) return 0;
    // These five ids are all that is filled in for the classification. No register mapping is set,
    // so detection has to work from the ids.
    hw->device_id = Device;
    hw->revision_id = Revision;
    hw->vendor_id = Vendor;
    hw->subsystem_device_id = SubDevice;
    hw->subsystem_vendor_id = SubVendor;
    // Taken into a local because the record is released on the next line; nothing of it outlives
    // the call.
    const VEK_MAC_TYPE type = _VekPraxGetMacTypeFromSharedCode(hw);
    _VekFreeMemory(hw, __FILE__, __LINE__);
    return type;
}
}  // namespace

// A result of 0 covers three cases: a null header, ids outside the family, and a record that could
// not be allocated. Passing nullptr for the flag merges the last two.
VEK_MAC_TYPE _VekPraxGetMacTypeFromPci(PCI_DEVICE *Header) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxGetMacTypeFromPci\n");
    if (Header == nullptr) return 0;
    return Classify(Header->DeviceId, Header->RevisionId, Header->VendorId, Header->SubsystemId,
                    Header->SubsystemVendorId, nullptr);
}

// Any nonzero type counts, so virtual functions (0x30064) are accepted along with the physical
// generations. The claim functions further down take this predicate as their callback.
BOOLEAN _VekIsZelPraxDevice(PCI_DEVICE *Header) { return _VekPraxGetMacTypeFromPci(Header) != 0; }

// Works from the ids stored in Adapter->VendorInfo, not from configuration space, so they must be
// filled in before the call. FALSE has two meanings: after a failed allocation VekMacType keeps
// its former value, after an unrecognised id it holds 0.
BOOLEAN _VekPraxSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_ADAPTER_VENDOR_INFO &ids = Adapter->VendorInfo;
    BOOLEAN allocated = FALSE;
    const VEK_MAC_TYPE type = Classify(ids.Device, ids.Revision, ids.Vendor, ids.SubDevice, ids.SubVendor, &allocated);
    if (!allocated) {
        VekMaskedDebugPrint(0x200000, "prax_hw mem allocation failed!");
        return FALSE;
    }
    Adapter->VekMacType = type;
    return type != 0;
}

namespace {
// A synthetic location the library made for a VF (whether it names one is the VF bring-up's question).
bool IsVfLocation(VEK_DEVICE_LOCATION *Location) {
    // The Vf part is read only after the library has accepted the location as one of its own; the
    // short-circuit keeps that order, so an ordinary bus location is not interpreted as a VF's.
    return VekIsDeviceLocationAVekDeviceLocation(Location) && Location->Vf.IsVirtualDevice == 1;
}
}  // namespace

// Membership in kVirtualFunctionIds, which ends with the third generation: 0x4AC5 gives TRUE,
// 0x4AD4 gives FALSE. _VekPraxIsVfAdapter is the wider test and goes by the MAC type.
BOOLEAN _VekPraxIsVirtualFunction(UINT16 DeviceId) {
    for (UINT16 id : kVirtualFunctionIds) {
        if (id == DeviceId) return TRUE;
    }
    return FALSE;
}

// ---- Entry points ------------------------------------------------------------------------------------------------

BOOLEAN VekIsActiveModule3() { return TRUE; }
UINT32 VekGetValidityCodeModule3() { return kValidityCode; }

// Module 3 reports no virtual devices through this entry and writes neither argument.
VEK_STATUS VekModuleScanForVirtualDevicesModule3(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }

BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule3(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    VEK_DEVICE device{};
    // Location is dereferenced to pass it by value, hence the null test above. A device whose
    // information cannot be obtained answers FALSE, just like one that is not in the list.
    if (VekGetDeviceInformation(*Location, &device) != VEK_SUCCESS) return FALSE;
    const UINT16 id = device.DeviceId;
    for (UINT16 anvm : kAlternateNvmIds) {
        if (anvm == id) return TRUE;
    }
    return FALSE;
}

// The device record of a VF location this module made: the generation's VF id with its parent's other ids.
VEK_STATUS VekModuleGetDeviceInformationModule3(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device) {
    // Handed on as received: whether the location names a VF at all is settled in the VF code, not
    // here.
    return _VekPraxGetVirtualDeviceInformation(Location, Device);
}

// No support check comes first, unlike in VekGetDeviceBrandingStringModule3; the caller's ids go
// straight to the table lookup. The table is a template argument, so it is fixed at compile time.
VEK_STATUS _VekGetDeviceBrandingStringModule3FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module3AdapterLookupTable>(VendorInfo, Text, Length);
}

// The family's own part is the callback, which turns a configuration header into a MAC type; the
// rest is left to the common helper.
VEK_STATUS _VekGetMacTypeFromPciModule3(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    return _VekMacTypeFromConfiguration(Location, MacType, _VekPraxGetMacTypeFromPci);
}

BOOLEAN _VekIsSupportedDeviceModule3FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, _VekIsZelPraxDevice);
}

BOOLEAN VekIsSupportedDeviceModule3(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    // A VF location has no configuration space on the bus: it is this module's when this module made it.
    if (IsVfLocation(Location)) return Location->Vf.SupportedModule == 3;
    // Any other location is decided by the family predicate, the same one that
    // _VekIsSupportedDeviceModule3FromVendorInfo hands over, so both routes accept the same ids.
    return _VekClaimLocation(Location, _VekIsZelPraxDevice);
}

VEK_STATUS VekGetDeviceBrandingStringModule3(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // A null location is turned away here too, since the support check answers FALSE for it. Text
    // and Length are not touched on this path.
    if (!VekIsSupportedDeviceModule3(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module3AdapterLookupTable>(Location, Text, Length);
}

// A synthetic location of a VF goes to the VF bring-up (which refuses one that names no VF), any other to the
// physical function's.
VEK_STATUS VekInitializeAdapterModule3(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    VEK_DEVICE_LOCATION location = Location;
    // Comes before either bring-up, so for a foreign location Device and Handle stay untouched.
    // Past this point a VF location is known to carry module number 3, and the routing below only
    // has to tell a VF from a physical function.
    if (!VekIsSupportedDeviceModule3(&location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    if (IsVfLocation(&location)) return _VekPraxVirtInitializeAdapter(location, Device, Handle, InitFlags);
    return _VekPraxInitializeAdapter(location, Device, Handle, InitFlags);
}
