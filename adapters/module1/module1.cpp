// Adapter module 1, the fast-ethernet family: the entry points the module registry calls.
#include "module1.h"

#include "vekcodes.h"

namespace {
// Used both to recognise the family's devices and as the vendor column of the two tables below.
constexpr UINT16 kVendor = 0xC41A;
// The subsystem vendor of the boards built for another vendor.
constexpr UINT16 kOemVendor = 0xE6B9;
// Returned unchanged by VekGetValidityCodeModule1.
constexpr UINT32 kValidityCode = 0x56454B31u;
}  // namespace

// The family's controllers: device id, chipset generation (0 for a discrete controller), product name. The
// discrete controllers are the M201 to M205; a chipset generation g brings the six M2g0 to M2g5.
#define VEK_MODULE1_DEVICES(X) \
    X(0xF101, 0, "Velok Fast Ethernet M201 Desktop Adapter") \
    X(0xF102, 0, "Velok Fast Ethernet M202 Server Adapter") \
    X(0xF103, 0, "Velok Fast Ethernet M203 Management Adapter") \
    X(0xF104, 0, "Velok Fast Ethernet M204 Desktop Adapter") \
    X(0xF105, 0, "Velok Fast Ethernet M205 Server Adapter") \
    X(0xF110, 2, "Velok Fast Ethernet M220 Network Connection (UKB2)") \
    X(0xF111, 2, "Velok Fast Ethernet M221 Network Connection (UKB2)") \
    X(0xF112, 2, "Velok Fast Ethernet M222 Network Connection (UKB2)") \
    X(0xF113, 2, "Velok Fast Ethernet M223 Network Connection (UKB2)") \
    X(0xF114, 2, "Velok Fast Ethernet M224 Network Connection (UKB2)") \
    X(0xF115, 2, "Velok Fast Ethernet M225 Network Connection (UKB2)") \
    X(0xF116, 3, "Velok Fast Ethernet M230 Network Connection (UKB3)") \
    X(0xF117, 3, "Velok Fast Ethernet M231 Network Connection (UKB3)") \
    X(0xF118, 3, "Velok Fast Ethernet M232 Network Connection (UKB3)") \
    X(0xF119, 3, "Velok Fast Ethernet M233 Network Connection (UKB3)") \
    X(0xF11A, 3, "Velok Fast Ethernet M234 Network Connection (UKB3)") \
    X(0xF11B, 3, "Velok Fast Ethernet M235 Network Connection (UKB3)") \
    X(0xF11C, 4, "Velok Fast Ethernet M240 Network Connection (UKB4)") \
    X(0xF11D, 4, "Velok Fast Ethernet M241 Network Connection (UKB4)") \
    X(0xF11E, 4, "Velok Fast Ethernet M242 Network Connection (UKB4)") \
    X(0xF11F, 4, "Velok Fast Ethernet M243 Network Connection (UKB4)") \
    X(0xF120, 4, "Velok Fast Ethernet M244 Network Connection (UKB4)") \
    X(0xF121, 4, "Velok Fast Ethernet M245 Network Connection (UKB4)") \
    X(0xF122, 5, "Velok Fast Ethernet M250 Network Connection (UKB5)") \
    X(0xF123, 5, "Velok Fast Ethernet M251 Network Connection (UKB5)") \
    X(0xF124, 5, "Velok Fast Ethernet M252 Network Connection (UKB5)") \
    X(0xF125, 5, "Velok Fast Ethernet M253 Network Connection (UKB5)") \
    X(0xF126, 5, "Velok Fast Ethernet M254 Network Connection (UKB5)") \
    X(0xF127, 5, "Velok Fast Ethernet M255 Network Connection (UKB5)") \
    X(0xF128, 6, "Velok Fast Ethernet M260 Network Connection (UKB6)") \
    X(0xF129, 6, "Velok Fast Ethernet M261 Network Connection (UKB6)") \
    X(0xF12A, 6, "Velok Fast Ethernet M262 Network Connection (UKB6)") \
    X(0xF12B, 6, "Velok Fast Ethernet M263 Network Connection (UKB6)") \
    X(0xF12C, 6, "Velok Fast Ethernet M264 Network Connection (UKB6)") \
    X(0xF12D, 6, "Velok Fast Ethernet M265 Network Connection (UKB6)") \
    X(0xF12E, 7, "Velok Fast Ethernet M270 Network Connection (UKB7)") \
    X(0xF12F, 7, "Velok Fast Ethernet M271 Network Connection (UKB7)") \
    X(0xF130, 7, "Velok Fast Ethernet M272 Network Connection (UKB7)") \
    X(0xF131, 7, "Velok Fast Ethernet M273 Network Connection (UKB7)") \
    X(0xF132, 7, "Velok Fast Ethernet M274 Network Connection (UKB7)") \
    X(0xF133, 7, "Velok Fast Ethernet M275 Network Connection (UKB7)")

// Each device of the list gives one row, so X(0xF116, 3, ...) becomes {0xC41A, 0xF116, 3}. The
// discrete controllers are included with generation 0, since this table also decides which devices
// belong to the family. The list has 41 entries, and the declared row count must change with it:
// too small a count does not compile, too large a one leaves zeroed rows at the end.
const FENN_UKB_LOOKUP_TABLE_ENTRY Global_FENNUkbLookupTable[VEK_MODULE1_CHIPSET_ROWS] = {
#define VEK_CHIPSET_ROW(id, ukb, name) {kVendor, id, ukb},
    VEK_MODULE1_DEVICES(VEK_CHIPSET_ROW)
#undef VEK_CHIPSET_ROW
};

// Most specific rows first, then each device's own row, then the catch-all.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module1AdapterLookupTable[] = {
    {kVendor, 0xF101, kVendor, 0x0001, 0x08, 0xFF, 0, "Velok Fast Ethernet M201 Desktop Adapter (rev 8)", ""},
    {kVendor, 0xF101, kVendor, 0x0001, 0xFF, 0xFF, 0, "Velok Fast Ethernet M201 Desktop Adapter (OEM)", ""},
    {kVendor, 0xF102, kVendor, 0x0010, 0xFF, 0xFF, 0, "Velok Fast Ethernet M202 Dual Port Server Adapter", ""},
    {kVendor, 0xF104, kOemVendor, 0x0105, 0xFF, 0xFF, 0, "Velok Fast Ethernet M204 Desktop Adapter (OEM)", ""},
#define VEK_DEVICE_ROW(id, ukb, name) {kVendor, id, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, name, ""},
    VEK_MODULE1_DEVICES(VEK_DEVICE_ROW)
#undef VEK_DEVICE_ROW
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
using Module1Table = VEK_LOOKUP_TABLE<Global_Module1AdapterLookupTable>;
// Taken from the table type, so it follows the table when rows are added or removed.
const UINT32 Global_Module1AdapterLookupTableRows = Module1Table::Count;

// Searches the chipset table from the top by device id alone; the vendor is the caller's to check.
// Returns FALSE for an unknown id and then leaves Row untouched.
BOOLEAN _VekCoskLookupDeviceIdInfo(UINT16 DeviceId, FENN_UKB_LOOKUP_TABLE_ENTRY *Row) {
    for (const FENN_UKB_LOOKUP_TABLE_ENTRY &entry : Global_FENNUkbLookupTable) {
        if (entry.DeviceId == DeviceId) {
            // A null Row turns the lookup into a plain membership test, which is how
            // VekIsZel100Device uses it.
            if (Row != nullptr) *Row = entry;
            return TRUE;
        }
    }
    return FALSE;
}

// The test behind both support checks below. The vendor is compared first, because the lookup
// would accept another vendor's device with the same id. A null header is not a match.
BOOLEAN VekIsZel100Device(PCI_DEVICE *Header) {
    return Header != nullptr && Header->VendorId == kVendor && _VekCoskLookupDeviceIdInfo(Header->DeviceId, nullptr);
}

namespace {
VEK_MAC_TYPE MacTypeFromHeader(PCI_DEVICE *Header) {
    // The row is zeroed because the lookup's result is not checked: an id outside the table leaves
    // the generation at 0 and is treated like a discrete controller.
    FENN_UKB_LOOKUP_TABLE_ENTRY row{};
    _VekCoskLookupDeviceIdInfo(Header->DeviceId, &row);
    // All chipset generations, 2 to 7, share this one MAC type, and their revision is ignored.
    if (row.UkbVersion != 0) return 0x10011;
    // A discrete controller is told apart by its PCI revision in the low byte: revision 8 gives
    // 0x10008.
    return 0x10000 | Header->RevisionId;
}
}  // namespace

// The module reports itself active without any condition.
BOOLEAN VekIsActiveModule1() { return TRUE; }
UINT32 VekGetValidityCodeModule1() { return kValidityCode; }

// The family's own part is only the header test; _VekClaimLocation is handed that test together
// with the location.
BOOLEAN VekIsSupportedDeviceModule1(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, VekIsZel100Device);
}

// The same test for a caller that has vendor information in place of a location, so both ways of
// asking follow one rule.
BOOLEAN _VekIsSupportedDeviceModule1FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, VekIsZel100Device);
}

VEK_STATUS VekInitializeAdapterModule1(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    // The device is checked before anything is initialized, so a device of another family gets
    // VEK_WRONG_MODULE_FOR_DEVICE and Handle is not touched here.
    if (!VekIsSupportedDeviceModule1(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekCoskInitializeAdapter(Location, Device, Handle, InitFlags);
}

VEK_STATUS VekGetDeviceBrandingStringModule1(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // The name table ends in a catch-all row, so the family check comes first; a foreign device
    // gets an error here and not the name "Unknown Device".
    if (!VekIsSupportedDeviceModule1(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module1AdapterLookupTable>(Location, Text, Length);
}

VEK_STATUS _VekGetDeviceBrandingStringModule1FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    // Unlike the form above, this one makes no family check of its own before going to the table.
    return _VekBrandingFromVendorInfoTable<Global_Module1AdapterLookupTable>(VendorInfo, Text, Length);
}

// Supplies only the rule that turns a PCI header into a MAC type; the helper is given the location
// and the output pointer.
VEK_STATUS _VekGetMacTypeFromPciModule1(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    return _VekMacTypeFromConfiguration(Location, MacType, MacTypeFromHeader);
}

// The family adds nothing to the device information: the call succeeds and the device is left as
// it was.
VEK_STATUS VekModuleGetDeviceInformationModule1(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
// Succeeds without writing to either argument, so the count keeps whatever value the caller gave
// it.
VEK_STATUS VekModuleScanForVirtualDevicesModule1(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
// A fixed answer for the whole family, with no look at the device.
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule1() { return FALSE; }
