// Adapter module 0: the eleven entry points the module registry calls, the family's device identification
// (device id to shared-code MAC type to the module's MAC type code) and the product names of its adapters.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekmodules.h"

namespace {

// "VEK0": the value the registry expects of module 0.
constexpr UINT32 kModule0ValidityCode = 0x56454B30u;

// Debug masks for VekMaskedDebugPrint, one for entry traces and one for allocation failures. Each
// is a single bit and the two differ, so a filter can select either kind of message alone.
constexpr UINT32 kDebugEntry = 0x10000;
constexpr UINT32 kDebugAllocation = 0x200000;

// Shared-code MAC type (the index) to the module's code.
constexpr UINT8 kMacTypeCodes[zuvo_num_macs] = {
    0,                   // zuvo_undefined
    1,                   // zuvo_m103
    3,                   // zuvo_m109
    6,                   // zuvo_m105
    7,                   // zuvo_m101
    8,  8,  8,  8,       // zuvo_m106, zuvo_m106_rev_3, zuvo_m107, zuvo_m107_rev_3
    11, 11,              // zuvo_m102, zuvo_m102_rev_2
    13, 13,              // zuvo_m108, zuvo_m108_rev_2
    20, 20,              // zuvo_m111, zuvo_m112
    30,                  // zuvo_m113
    31, 31,              // zuvo_m114, zuvo_m121
    40,                  // zuvo_m130lan
    50, 51, 52,          // zuvo_ukb8lan, zuvo_ukb9lan, zuvo_ukb10lan
    53, 54, 55,          // zuvo_wdflan, zuvo_wdf2lan, zuvo_wdf_gdk
    57,                  // zuvo_wdf_ytc (56 is never produced)
    60, 62, 64,          // zuvo_m115, zuvo_m116, zuvo_m120
    65,                  // zuvo_m144
    67,                  // zuvo_m145
    68, 69,              // zuvo_m141, zuvo_m142
    63,                  // zuvo_vfadapt
    67,                  // zuvo_vfadapt_m144, the same code as zuvo_m145
};
// The table is positional: its row comments bind nothing, so an enumerator added or moved in the
// middle would shift the codes after it without a compile error. These four spot checks catch such
// a shift where it reaches them. Too short a list would also compile, with the missing tail filled
// with 0, the code that means "not identified".
static_assert(kMacTypeCodes[zuvo_m144] == 65 && kMacTypeCodes[zuvo_wdf_ytc] == 57 &&
              kMacTypeCodes[zuvo_vfadapt_m144] == 67 && kMacTypeCodes[zuvo_m142] == 69);

// The first device id of each shared-code MAC type: 0x2D40 + the type.
constexpr UINT16 DeviceIdOf(zuvo_mac_type Type) { return static_cast<UINT16>(0x2D40 + Type); }

// Builds a row that fixes only vendor and device and leaves both subsystem ids and the revision as
// wildcards. A row for one particular board must therefore stand before the BREL_ROW of the same
// device, as the 0xE6B9/0xB3E4 row does for BREL_DEV_ID_M144_QUAD; placed after it, the board's
// own name would not be reached.
#define BREL_ROW(device, name, mac) {BREL_VENDOR_ID, (device), VEK_ANY_ID, VEK_ANY_ID, VEK_ANY_REVISION, 0xFF, 0, (name), (mac)}

}  // namespace

// Product names, first match wins; the last row names every other device of the family. A row names the maker,
// the speed, the controller's model code (also the row's MAC-type text) and the board.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module0AdapterLookupTable[] = {
    {BREL_VENDOR_ID, BREL_DEV_ID_M144_QUAD, 0xE6B9, 0xB3E4, VEK_ANY_REVISION, 0xFF, 1,
     "ZQ Ethernet 1Gb 4-port 428KTB Adapter", "M144"},
    BREL_ROW(BREL_DEV_ID_M144_QUAD, "Velok Gigabit M144 Quad Port Server Adapter", "M144"),
    BREL_ROW(DeviceIdOf(zuvo_m103), "Velok Gigabit M103 Adapter", "M103"),
    BREL_ROW(DeviceIdOf(zuvo_m109), "Velok Gigabit M109 Adapter", "M109"),
    BREL_ROW(DeviceIdOf(zuvo_m105), "Velok Gigabit M105 Adapter", "M105"),
    BREL_ROW(DeviceIdOf(zuvo_m101), "Velok Gigabit M101 Adapter", "M101"),
    BREL_ROW(DeviceIdOf(zuvo_m106), "Velok Gigabit M106 Adapter", "M106"),
    BREL_ROW(DeviceIdOf(zuvo_m106_rev_3), "Velok Gigabit M106 Adapter", "M106"),
    BREL_ROW(DeviceIdOf(zuvo_m107), "Velok Gigabit M107 Adapter", "M107"),
    BREL_ROW(DeviceIdOf(zuvo_m107_rev_3), "Velok Gigabit M107 Adapter", "M107"),
    BREL_ROW(DeviceIdOf(zuvo_m102), "Velok Gigabit M102 Adapter", "M102"),
    BREL_ROW(DeviceIdOf(zuvo_m102_rev_2), "Velok Gigabit M102 Adapter", "M102"),
    BREL_ROW(DeviceIdOf(zuvo_m108), "Velok Gigabit M108 Adapter", "M108"),
    BREL_ROW(DeviceIdOf(zuvo_m108_rev_2), "Velok Gigabit M108 Adapter", "M108"),
    BREL_ROW(DeviceIdOf(zuvo_m111), "Velok Gigabit M111 Server Adapter", "M111"),
    BREL_ROW(DeviceIdOf(zuvo_m112), "Velok Gigabit M112 Server Adapter", "M112"),
    BREL_ROW(DeviceIdOf(zuvo_m113), "Velok Gigabit M113 Network Connection", "M113"),
    BREL_ROW(DeviceIdOf(zuvo_m114), "Velok Gigabit M114 Network Connection", "M114"),
    BREL_ROW(DeviceIdOf(zuvo_m121), "Velok Gigabit M121 Network Connection", "M121"),
    BREL_ROW(DeviceIdOf(zuvo_m130lan), "Velok Gigabit M130 LAN Network Connection", "M130LAN"),
    // The m111 family's fibre, serdes and FPGA devices and the m130lan's serdes port.
    BREL_ROW(ZUVO_DEV_ID_M111_FIBER, "Velok Gigabit M111 Fiber Server Adapter", "M111"),
    BREL_ROW(ZUVO_DEV_ID_M111_QUAD_FIBER, "Velok Gigabit M111 Quad Port Fiber Server Adapter", "M111"),
    BREL_ROW(ZUVO_DEV_ID_M112_FIBER, "Velok Gigabit M112 Fiber Server Adapter", "M112"),
    BREL_ROW(ZUVO_DEV_ID_M111_SERDES, "Velok Gigabit M111 SerDes Connection", "M111"),
    BREL_ROW(ZUVO_DEV_ID_M111_QUAD_SERDES, "Velok Gigabit M111 Quad Port SerDes Connection", "M111"),
    BREL_ROW(ZUVO_DEV_ID_M112_SERDES, "Velok Gigabit M112 SerDes Connection", "M112"),
    BREL_ROW(ZUVO_DEV_ID_M114_FPGA, "Velok Gigabit M114 FPGA Development Board", "M114"),
    BREL_ROW(ZUVO_DEV_ID_M130LAN_SERDES, "Velok Gigabit M130 LAN SerDes Connection", "M130LAN"),
    BREL_ROW(ZUVO_DEV_ID_M113_GVR, "Velok Gigabit M113 Network Connection with Manageability", "M113"),
    // ---- the m101 and m109 families' fibre, serdes and quad-port devices
    BREL_ROW(ZUVO_DEV_ID_M101_FIBER, "Velok Gigabit M101 Fiber Adapter", "M101"),
    BREL_ROW(ZUVO_DEV_ID_M106_FIBER, "Velok Gigabit M106 Fiber Adapter", "M106"),
    BREL_ROW(ZUVO_DEV_ID_M106_REV3_QUAD_FIBER, "Velok Gigabit M106 Quad Port Fiber Server Adapter", "M106"),
    BREL_ROW(ZUVO_DEV_ID_M107_FIBER, "Velok Gigabit M107 Fiber Adapter", "M107"),
    BREL_ROW(ZUVO_DEV_ID_M107_REV3_QUAD_FIBER, "Velok Gigabit M107 Quad Port Fiber Server Adapter", "M107"),
    BREL_ROW(ZUVO_DEV_ID_M106_REV3_SERDES, "Velok Gigabit M106 SerDes Connection", "M106"),
    BREL_ROW(ZUVO_DEV_ID_M107_REV3_SERDES, "Velok Gigabit M107 SerDes Connection", "M107"),
    BREL_ROW(ZUVO_DEV_ID_M109_FIBER, "Velok Gigabit M109 Fiber Adapter", "M109"),
    BREL_ROW(ZUVO_DEV_ID_M105_FIBER, "Velok Gigabit M105 Fiber Adapter", "M105"),
    // ---- end of the older families' devices
    BREL_ROW(DeviceIdOf(zuvo_ukb8lan), "Velok Gigabit UKB8 LAN Connection", "UKB8LAN"),
    BREL_ROW(DeviceIdOf(zuvo_ukb9lan), "Velok Gigabit UKB9 LAN Connection", "UKB9LAN"),
    BREL_ROW(DeviceIdOf(zuvo_ukb10lan), "Velok Gigabit UKB10 LAN Connection", "UKB10LAN"),
    BREL_ROW(DeviceIdOf(zuvo_wdflan), "Velok Gigabit WDF LAN Connection", "WDFLAN"),
    BREL_ROW(DeviceIdOf(zuvo_wdf2lan), "Velok Gigabit WDF2 LAN Connection", "WDF2LAN"),
    BREL_ROW(DeviceIdOf(zuvo_wdf_gdk), "Velok Gigabit WDF-GDK LAN Connection", "WDFGDK"),
    BREL_ROW(DeviceIdOf(zuvo_wdf_ytc), "Velok Gigabit WDF-YTC LAN Connection", "WDFYTC"),
    // The chipset LAN's M-variant, low-power, PHY-tuning and FPGA development devices.
    BREL_ROW(ZUVO_DEV_ID_UKB8_M_A, "Velok Gigabit UKB8-M LAN Connection", "UKB8LAN"),
    BREL_ROW(ZUVO_DEV_ID_UKB8_M_B, "Velok Gigabit UKB8-M LAN Connection", "UKB8LAN"),
    BREL_ROW(ZUVO_DEV_ID_GDK_LP_A, "Velok Gigabit WDF-GDK-LP LAN Connection", "WDFGDK"),
    BREL_ROW(ZUVO_DEV_ID_GDK_LP_B, "Velok Gigabit WDF-GDK-LP LAN Connection", "WDFGDK"),
    BREL_ROW(ZUVO_DEV_ID_YTC_LP_A, "Velok Gigabit WDF-YTC-LP LAN Connection", "WDFYTC"),
    BREL_ROW(ZUVO_DEV_ID_YTC_LP_B, "Velok Gigabit WDF-YTC-LP LAN Connection", "WDFYTC"),
    BREL_ROW(ZUVO_DEV_ID_WDF_TUNING, "Velok Gigabit WDF LAN Development Connection", "WDFLAN"),
    BREL_ROW(ZUVO_DEV_ID_UKB8_FPGA_A, "Velok Gigabit UKB8 LAN FPGA Development Connection", "UKB8LAN"),
    BREL_ROW(ZUVO_DEV_ID_UKB8_FPGA_B, "Velok Gigabit UKB8 LAN FPGA Development Connection", "UKB8LAN"),
    // The quad-port board whose low-profile variant the core names from its NVM (VEK_NVM_BRANDED_IDS).
    {BREL_VENDOR_ID, DeviceIdOf(zuvo_m115), BREL_VENDOR_ID, 0x0001, VEK_ANY_REVISION, 0xFF, 0,
     "Velok Gigabit M115 Quad Port Server Adapter", "M115"},
    BREL_ROW(DeviceIdOf(zuvo_m115), "Velok Gigabit M115 Server Adapter", "M115"),
    BREL_ROW(ZUVO_DEV_ID_M115_CB, "Velok Gigabit M115 Server Adapter with Circuit Breaker", "M115"),
    BREL_ROW(DeviceIdOf(zuvo_m116), "Velok Gigabit M116 Server Adapter", "M116"),
    BREL_ROW(DeviceIdOf(zuvo_m120), "Velok Gigabit M120 Server Adapter", "M120"),
    BREL_ROW(DeviceIdOf(zuvo_m144), "Velok Gigabit M144 Server Adapter", "M144"),
    BREL_ROW(DeviceIdOf(zuvo_m145), "Velok Gigabit M145 Network Connection", "M145"),
    BREL_ROW(BREL_DEV_ID_M145_BACKPLANE, "Velok Gigabit M145 Backplane Connection", "M145"),
    BREL_ROW(BREL_DEV_ID_M145_BACKPLANE_2500, "Velok 2.5 Gigabit M145 Backplane Connection", "M145"),
    BREL_ROW(DeviceIdOf(zuvo_m141), "Velok Gigabit M141 Network Connection", "M141"),
    BREL_ROW(DeviceIdOf(zuvo_m142), "Velok Gigabit M142 Network Connection", "M142"),
    BREL_ROW(BREL_DEV_ID_M141_FLASHLESS, "Velok Gigabit M141 Flashless Network Connection", "M141"),
    BREL_ROW(DeviceIdOf(zuvo_vfadapt), "Velok Gigabit Virtual Function", "VFADAPT"),
    BREL_ROW(DeviceIdOf(zuvo_vfadapt_m144), "Velok Gigabit M144 Virtual Function", "VFADAPT_M144"),
    BREL_ROW(ZUVO_DEV_ID_M116_VF_2, "Velok Gigabit Virtual Function", "VFADAPT"),
    BREL_ROW(ZUVO_DEV_ID_M144_VF_2, "Velok Gigabit M144 Virtual Function", "VFADAPT_M144"),
    {VEK_ANY_ID, VEK_ANY_ID, VEK_ANY_ID, VEK_ANY_ID, VEK_ANY_REVISION, 0xFF, 0, "Velok Gigabit Network Connection",
     "ZUVO"},
};
using Module0Table = VEK_LOOKUP_TABLE<Global_Module0AdapterLookupTable>;
// Taken from the table's own type, so adding or removing a row needs no second edit here.
const UINT32 Global_Module0AdapterLookupTableRows = Module0Table::Count;
#undef BREL_ROW

namespace {

// Virtual-function device ids of the family.
constexpr UINT16 kVirtualFunctionIds[] = {DeviceIdOf(zuvo_vfadapt), DeviceIdOf(zuvo_vfadapt_m144), ZUVO_DEV_ID_M116_VF_2,
                                          ZUVO_DEV_ID_M144_VF_2};

// Gives the identification the one-argument shape that _VekMacTypeFromConfiguration is handed as a
// callback. Passing no zuvo_hw makes the lookup work on a temporary one, so no adapter's state
// changes.
VEK_MAC_TYPE MacTypeOfHeader(PCI_DEVICE *Header) { return _VekBrelGetMacIdFromPci(Header, nullptr); }

}  // namespace

// ---- Identification -----------------------------------------------------------------------------------------------

VEK_MAC_TYPE _VekBrelMacTypeCode(UINT32 ZuvoMacType) {
    // zuvo_num_macs is also the array's size, so this test keeps the index in bounds; the
    // parameter is unsigned, so a negative value converted to it fails as well. The mapping cannot
    // be reversed: zuvo_m145 and zuvo_vfadapt_m144 both give 67, and four types share 8.
    return ZuvoMacType < zuvo_num_macs ? kMacTypeCodes[ZuvoMacType] : 0;
}

// Copies the PCI ids into a zuvo_hw, lets the shared code choose the MAC type from it and
// translates that type through kMacTypeCodes. For example, device id 0x2D42 is the first id of
// zuvo_m109, type 2, whose code is 3. A result of 0 covers a null header, a failed allocation and
// an unrecognised device alike. When the caller supplies Hw, the ids and mac.type stay in it
// afterwards, so the call also prepares that structure.
VEK_MAC_TYPE _VekBrelGetMacIdFromPci(PCI_DEVICE *Header, zuvo_hw *Hw) {
    VekMaskedDebugPrint(kDebugEntry, "Entering _VekBrelGetMacIdFromPci\n");
    if (Header == nullptr) return 0;
    zuvo_hw *scratch = nullptr;
    // Without a caller's structure this is a pure lookup on temporary memory. The scratch pointer
    // stays null when Hw was supplied, which keeps the release at the end away from memory the
    // caller owns.
    if (Hw == nullptr) {
        scratch = static_cast<zuvo_hw *>(_VekAllocateMemory(sizeof(zuvo_hw), __FILE__, __LINE__));
        if (scratch == nullptr) {
            VekMaskedDebugPrint(kDebugAllocation, "Failed to allocate memory\n");
            return 0;
        }
        Hw = scratch;
    }
    // zuvo_set_mac_type receives nothing but Hw, so the ids have to be in place before it is
    // called.
    Hw->device_id = Header->DeviceId;
    Hw->revision_id = Header->RevisionId;
    Hw->vendor_id = Header->VendorId;
    Hw->subsystem_device_id = Header->SubsystemId;
    Hw->subsystem_vendor_id = Header->SubsystemVendorId;
    // Two device ids are replaced by the id of an equivalent device before the type is chosen.
    // Only the copy in Hw changes: the header keeps the id the device reported, so the two can
    // differ for these devices.
    if (Hw->device_id == BREL_DEV_ID_M103_EARLY) Hw->device_id = BREL_DEV_ID_M103;
    if (Hw->device_id == BREL_DEV_ID_FPGA_2) Hw->device_id = BREL_DEV_ID_FPGA;
    // Clearing the type first matters because the status of the next call is discarded. If that
    // call leaves the type alone, the result is code 0 and not the type left in a reused Hw by an
    // earlier identification.
    Hw->mac.type = zuvo_undefined;
    (void)zuvo_set_mac_type(Hw);
    // The code is read before the release, because Hw may point at the scratch memory.
    const VEK_MAC_TYPE code = _VekBrelMacTypeCode(Hw->mac.type);
    _VekFreeMemory(scratch, __FILE__, __LINE__);
    return code;
}

// The vendor is compared before the lookup, so a device of another maker is turned down without
// allocating a temporary zuvo_hw, and a matching device id under another vendor is not enough.
BOOLEAN VekIsZel1000Device(PCI_DEVICE *Header) {
    return Header != nullptr && Header->VendorId == BREL_VENDOR_ID && _VekBrelGetMacIdFromPci(Header, nullptr) != 0;
}

// Identifies an adapter from the ids already stored in its VendorInfo, which must be filled in
// beforehand; Adapter is dereferenced without a null test. Handing over the adapter's own zuvo_hw
// leaves the ids and MAC type there for later shared-code calls. On FALSE, VekMacType has been set
// to 0.
BOOLEAN _VekBrelSetMacIdFromPci(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Value initialisation zeroes the header fields that are not assigned below.
    PCI_DEVICE header{};
    header.VendorId = Adapter->VendorInfo.Vendor;
    header.DeviceId = Adapter->VendorInfo.Device;
    header.SubsystemVendorId = Adapter->VendorInfo.SubVendor;
    header.SubsystemId = Adapter->VendorInfo.SubDevice;
    header.RevisionId = Adapter->VendorInfo.Revision;
    Adapter->VekMacType = _VekBrelGetMacIdFromPci(&header, _VekBrelHw(Adapter));
    return Adapter->VekMacType != 0;
}

// Vf is read only after the location has passed the null and validity tests, so the order of the
// three conditions matters. The flag must be exactly 1; another nonzero value does not count as
// virtual.
BOOLEAN _VekBrelVirtIsVirtualDevice(const VEK_DEVICE_LOCATION *Location) {
    return Location != nullptr && VekIsDeviceLocationAVekDeviceLocation(Location) && Location->Vf.IsVirtualDevice == 1;
}

// Goes by device id alone, without looking at the vendor, so the answer means something only for a
// device already known to belong to this family. It is independent of the IsVirtualDevice flag
// that _VekBrelVirtIsVirtualDevice reads from a location.
BOOLEAN _VekBrelIsVirtualFunction(UINT16 DeviceId) {
    for (UINT16 id : kVirtualFunctionIds) {
        if (id == DeviceId) return TRUE;
    }
    return FALSE;
}

// ---- Registry entry points -------------------------------------------------------------------------------------

BOOLEAN VekIsActiveModule0() { return TRUE; }

UINT32 VekGetValidityCodeModule0() { return kModule0ValidityCode; }

// Reports success without touching either argument, so the caller's list and count stay as they
// were.
VEK_STATUS VekModuleScanForVirtualDevicesModule0(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }

BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule0() { return FALSE; }

// Virtual functions of the family are described from their physical function's SR-IOV capability.
VEK_STATUS VekModuleGetDeviceInformationModule0(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device) {
    return _VekBrelGetVirtualDeviceInformation(Location, Device);
}

BOOLEAN VekIsSupportedDeviceModule0(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    // For a virtual device the module number recorded in the location decides, and the answer is
    // final: one recorded for another module is refused here and does not go on to the PCI id test
    // below.
    if (_VekBrelVirtIsVirtualDevice(Location)) return Location->Vf.SupportedModule == 0;
    return _VekClaimLocation(Location, VekIsZel1000Device);
}

// Uses the same predicate as the location path for physical devices, so both apply one definition
// of the family. There is no location here, hence no virtual-device flag to consult.
BOOLEAN _VekIsSupportedDeviceModule0FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, VekIsZel1000Device);
}

// Unlike the location variant below, this function makes no family check of its own before using
// the table, whose last row has wildcards for all ids.
VEK_STATUS _VekGetDeviceBrandingStringModule0FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module0AdapterLookupTable>(VendorInfo, Text, Length);
}

VEK_STATUS VekGetDeviceBrandingStringModule0(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // The check has to come before the table, since the closing wildcard row would fit another
    // maker's device too and give it the family's general name. A null location ends here with the
    // same status.
    if (!VekIsSupportedDeviceModule0(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module0AdapterLookupTable>(Location, Text, Length);
}

// The identification runs through MacTypeOfHeader, so asking for the type needs no initialised
// adapter.
VEK_STATUS _VekGetMacTypeFromPciModule0(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    return _VekMacTypeFromConfiguration(Location, MacType, MacTypeOfHeader);
}

VEK_STATUS VekInitializeAdapterModule0(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    // The support check takes a non-const pointer; it works on this copy, and the same copy is
    // then passed on to whichever initialiser is chosen.
    VEK_DEVICE_LOCATION location = Location;
    if (!VekIsSupportedDeviceModule0(&location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    // A virtual function is an adapter of its own beside its physical function.
    if (_VekBrelVirtIsVirtualDevice(&location)) return _VekBrelVirtInitializeAdapter(location, Device, Handle, InitFlags);
    // Reached only by physical devices of the family: the check above has turned away other
    // devices, and virtual ones have taken their own initialiser.
    return _VekBrelInitializeAdapter(location, Device, Handle, InitFlags);
}
