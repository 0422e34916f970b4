// Adapter module 5, the 40 Gb family: the entry points the module registry calls, the family's device
// recognition (through the shared code's classification) and its table of product names.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "module5.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"

namespace {

// Decides whether a PCI device belongs to this family and gives it a MAC type and a name. All
// recognition goes through Classify, which lets the shared code judge a temporary record of the
// ids; a type of 0 means the device is not claimed. Names come from a constant table built by
// macros, separate from recognition, so a new device needs both a row here and support in
// ostra_set_mac_type. The location-based naming and the initialisation check the claim first and
// answer VEK_WRONG_MODULE_FOR_DEVICE to foreign devices.
constexpr UINT32 kValidityCode = 0x56454B35u;

// The family's devices: device id and product name. The generation of each id is the shared code's
// (ostra_set_mac_type); this list only names them.
#define VEK_MODULE5_DEVICES(X)                                                        \
    X(0x5C20, "Velok 40 Gigabit M502 FPGA Validation Platform")                       \
    X(0x5C22, "Velok 40 Gigabit M502 SFP+ Network Connection (5C22)")                 \
    X(0x5C23, "Velok 40 Gigabit M502 SFP+ Network Connection (5C23)")                 \
    X(0x5C24, "Velok 40 Gigabit M502 SFP+ Network Connection (5C24)")                 \
    X(0x5C28, "Velok 40 Gigabit M502 QSFP+ Network Connection (5C28)")                \
    X(0x5C29, "Velok 40 Gigabit M502 QSFP+ Network Connection (5C29)")                \
    X(0x5C2A, "Velok 40 Gigabit M502 KR4 Backplane Connection (5C2A)")                \
    X(0x5C2B, "Velok 40 Gigabit M502 KR4 Backplane Connection (5C2B)")                \
    X(0x5C2C, "Velok 40 Gigabit M502 10GBASE-T Network Connection (5C2C)")            \
    X(0x5C2D, "Velok 40 Gigabit M502 10GBASE-T Network Connection (5C2D)")            \
    X(0x5C2E, "Velok 40 Gigabit M502 Partitioned Network Connection (5C2E)")          \
    X(0x5C2F, "Velok 40 Gigabit M502 Partitioned Network Connection (5C2F)")          \
    X(0x5C30, "Velok 40 Gigabit M502 20G KR2 Backplane Connection (5C30)")            \
    X(0x5C31, "Velok 40 Gigabit M502 20G KR2 Backplane Connection (5C31)")            \
    X(0x5C32, "Velok 40 Gigabit M502 25G SFP28 Network Connection (5C32)")            \
    X(0x5C33, "Velok 40 Gigabit M502 25G SFP28 Network Connection (5C33)")            \
    X(0x5C3A, "Velok 40 Gigabit M502 Pre-production Network Connection")              \
    X(0x5D40, "Velok 40 Gigabit M503 KX Backplane Connection")                        \
    X(0x5D41, "Velok 40 Gigabit M503 QSFP+ Network Connection")                       \
    X(0x5D44, "Velok 40 Gigabit M503 SFP+ Network Connection (5D44)")                 \
    X(0x5D45, "Velok 40 Gigabit M503 SFP+ Network Connection (5D45)")                 \
    X(0x5D46, "Velok 40 Gigabit M503 10GBASE-T Network Connection (5D46)")            \
    X(0x5D47, "Velok 40 Gigabit M503 10GBASE-T Network Connection (5D47)")            \
    X(0x5D48, "Velok 40 Gigabit M503 1000BASE-T Network Connection (5D48)")           \
    X(0x5D49, "Velok 40 Gigabit M503 Backplane Connection with External PHY (5D49)") \
    X(0x5D4E, "Velok 40 Gigabit M503 FPGA Validation Platform")

// The production devices that carry board rows.
#define VEK_MODULE5_M502_PRODUCTS(X, B) \
    X(0x5C22, B) X(0x5C23, B) X(0x5C24, B) X(0x5C28, B) X(0x5C29, B) X(0x5C2A, B) X(0x5C2B, B) X(0x5C2C, B) \
    X(0x5C2D, B) X(0x5C2E, B) X(0x5C2F, B) X(0x5C30, B) X(0x5C31, B) X(0x5C32, B) X(0x5C33, B)
// The row macro is passed in as B, so the id list is kept apart from the layout of its rows. Each
// of the eight ids expands to three board rows, 24 in all. The FPGA part 0x5D4E is left out
// because it has a board row of its own.
#define VEK_MODULE5_M503_PRODUCTS(X, B) \
    X(0x5D40, B) X(0x5D41, B) X(0x5D44, B) X(0x5D45, B) X(0x5D46, B) X(0x5D47, B) X(0x5D48, B) X(0x5D49, B)

// Devices that take the alternate NVM procedure: three of the first generation and the second generation but
// its last id and its FPGA part.
constexpr UINT16 kAlternateNvmIds[] = {0x5C28, 0x5C29, 0x5C2A, 0x5D40, 0x5D41, 0x5D44,
                                       0x5D45, 0x5D46, 0x5D47, 0x5D48};

}  // namespace

// Board rows of each production device (four M502 boards, three M503 boards, the FPGA boards), the device
// rows, the catch-all last.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module5AdapterLookupTable[] = {
#define VEK_M502_ROWS(id)                                                                                           \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0001, 0xFF, 0xFF, 0, "Velok 40 Gigabit M502 Server Adapter", ""},      \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0002, 0xFF, 0xFF, 0, "Velok 40 Gigabit M502 Dual Port Server Adapter", \
     ""},                                                                                                           \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0004, 0xFF, 0xFF, 0, "Velok 40 Gigabit M502 Quad Port Server Adapter", \
     ""},                                                                                                           \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0008, 0xFF, 0xFF, 0, "Velok 40 Gigabit M502 OCP Mezzanine Adapter", ""},
#define VEK_M503_ROWS(id)                                                                                            \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0101, 0xFF, 0xFF, 0, "Velok 40 Gigabit M503 Embedded Network Connection", \
     ""},                                                                                                            \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0102, 0xFF, 0xFF, 0,                                                    \
     "Velok 40 Gigabit M503 Dual Port Embedded Connection", ""},                                                     \
    {OSTRA_VENDOR_ID, id, OSTRA_VENDOR_ID, 0x0104, 0xFF, 0xFF, 0,                                                    \
     "Velok 40 Gigabit M503 Quad Port Embedded Connection", ""},
#define VEK_PRODUCT(id, ROWS) ROWS(id)
    VEK_MODULE5_M502_PRODUCTS(VEK_PRODUCT, VEK_M502_ROWS)
    VEK_MODULE5_M503_PRODUCTS(VEK_PRODUCT, VEK_M503_ROWS)
    {OSTRA_VENDOR_ID, 0x5C20, OSTRA_VENDOR_ID, 0x0F00, 0xFF, 0xFF, 0, "Velok 40 Gigabit M502 FPGA Development Board", ""},
    {OSTRA_VENDOR_ID, 0x5D4E, OSTRA_VENDOR_ID, 0x0F00, 0xFF, 0xFF, 0, "Velok 40 Gigabit M503 FPGA Development Board", ""},
#define VEK_DEVICE_ROW(id, name) {OSTRA_VENDOR_ID, id, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, name, ""},
    VEK_MODULE5_DEVICES(VEK_DEVICE_ROW)
#undef VEK_DEVICE_ROW
#undef VEK_PRODUCT
#undef VEK_M502_ROWS
#undef VEK_M503_ROWS
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok 40 Gigabit Network Connection", ""},
};
using Module5Table = VEK_LOOKUP_TABLE<Global_Module5AdapterLookupTable>;
// The sum is 15 ids of 4 boards, 8 ids of 3 boards, 2 FPGA boards, 26 device rows and the
// catch-all: 60 + 24 + 2 + 26 + 1 = 113. A new production device adds its device row and its board
// rows, so 5 for M502 or 4 for M503, and this number has to follow.
static_assert(Module5Table::Count == 113, "module 5 names 113 rows, the catch-all last");
// Taken from the table's own count, so the published number cannot drift from the rows.
const UINT32 Global_Module5AdapterLookupTableRows = Module5Table::Count;

// ---- Recognition ---------------------------------------------------------------------------------------------

namespace {
// Classifies a set of ids with a throw-away record; 0 when the record cannot be allocated.
VEK_MAC_TYPE Classify(UINT16 Vendor, UINT16 Device, UINT16 SubVendor, UINT16 SubDevice, UINT8 Revision,
                      BOOLEAN *Allocated) {
    auto *hw = static_cast<ostra_hw *>(_VekAllocateMemory(sizeof(ostra_hw), __FILE__, __LINE__));
    // Written before the early return, because a result of 0 alone does not tell a failed
    // allocation from an unknown device.
    if (Allocated != nullptr) *Allocated = hw != nullptr;
    if (hw == nullptr) return 0;
    // The shared code sees zero in every field not filled below. The cast to void pointer marks
    // the raw clearing of a structure as intended.
    std::memset(static_cast<void *>(hw), 0, sizeof *hw);
    // Only the five ids are filled in, so the classification has to work from them and cannot
    // count on a mapped or opened adapter.
    hw->vendor_id = Vendor;
    hw->device_id = Device;
    hw->subsystem_vendor_id = SubVendor;
    hw->subsystem_device_id = SubDevice;
    hw->revision_id = Revision;
    VEK_MAC_TYPE type = 0;
    // An error and a MAC type other than the three listed end alike, with the type left at 0.
    if (ostra_set_mac_type(hw) == OSTRA_SUCCESS) {
        if (hw->mac.type == OSTRA_MAC_M502) type = VEK_OSTRA_MAC_M502;
        else if (hw->mac.type == OSTRA_MAC_M503) type = VEK_OSTRA_MAC_M503;
        else if (hw->mac.type == OSTRA_MAC_VF) type = VEK_OSTRA_MAC_VF;
    }
    // The type has been copied out by now, and both outcomes of the classification pass through
    // here, so the record is freed once on either.
    _VekFreeMemory(hw, __FILE__, __LINE__);
    return type;
}
}  // namespace

// A missing header gives the same 0 as an unknown device. So does a failed allocation, since no
// flag is passed to ask about it.
VEK_MAC_TYPE _VekOstraGetMacTypeFromPci(PCI_DEVICE *Header) {
    if (Header == nullptr) return 0;
    return Classify(Header->VendorId, Header->DeviceId, Header->SubsystemVendorId, Header->SubsystemId,
                    Header->RevisionId, nullptr);
}

// Any nonzero type counts, so virtual functions are claimed along with the M502 and M503 parts.
BOOLEAN _VekIsZelOstraDevice(PCI_DEVICE *Header) { return _VekOstraGetMacTypeFromPci(Header) != 0; }

// Works from the ids already stored in the adapter and reads no configuration space, so VendorInfo
// must be filled beforehand. The adapter pointer is used unchecked.
BOOLEAN _VekOstraSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_ADAPTER_VENDOR_INFO &ids = Adapter->VendorInfo;
    BOOLEAN allocated = FALSE;
    const VEK_MAC_TYPE type = Classify(ids.Vendor, ids.Device, ids.SubVendor, ids.SubDevice, ids.Revision, &allocated);
    // Stored even when it is 0, so a type from an earlier call does not survive a failed
    // recognition.
    Adapter->VekMacType = type;
    return type != 0;
}

// ---- Entry points ------------------------------------------------------------------------------------------------

BOOLEAN VekIsActiveModule5() { return TRUE; }
UINT32 VekGetValidityCodeModule5() { return kValidityCode; }

// Module 5 reports no virtual devices and writes neither argument.
VEK_STATUS VekModuleScanForVirtualDevicesModule5(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
VEK_STATUS VekModuleGetDeviceInformationModule5(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }

// A null location or a failed device query answers FALSE, so a caller cannot tell these from a
// device without support.
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule5(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    VEK_DEVICE device{};
    if (VekGetDeviceInformation(*Location, &device) != VEK_SUCCESS) return FALSE;
    // The decision rests on the device id alone; vendor and subsystem ids are not looked at, so
    // this is no test of whether the family owns the device.
    return _VekOstraIsAlternateNvmDevice(device.DeviceId);
}

BOOLEAN _VekOstraIsAlternateNvmDevice(UINT16 DeviceId) {
    // An exact match against the list, with no ranges: 0x5C2A is found, while its neighbour 0x5C2B
    // and the last M503 id 0x5D49 are not.
    return std::find(std::begin(kAlternateNvmIds), std::end(kAlternateNvmIds), DeviceId) != std::end(kAlternateNvmIds);
}

// Unlike the variant that takes a location, this makes no claim check of its own and hands the ids
// straight to the table lookup.
VEK_STATUS _VekGetDeviceBrandingStringModule5FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                            UINT32 *Length) {
    return _VekBrandingFromVendorInfoTable<Global_Module5AdapterLookupTable>(VendorInfo, Text, Length);
}

VEK_STATUS _VekGetMacTypeFromPciModule5(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType) {
    // The classifier goes along as a function, so this path and the claim checks judge a header by
    // the same rule.
    return _VekMacTypeFromConfiguration(Location, MacType, _VekOstraGetMacTypeFromPci);
}

// Uses the same predicate as the check by location, so the two differ only in where the ids come
// from.
BOOLEAN _VekIsSupportedDeviceModule5FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    return _VekClaimVendorInfo(VendorInfo, _VekIsZelOstraDevice);
}

BOOLEAN VekIsSupportedDeviceModule5(VEK_DEVICE_LOCATION *Location) {
    return _VekClaimLocation(Location, _VekIsZelOstraDevice);
}

VEK_STATUS VekGetDeviceBrandingStringModule5(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length) {
    // The check has to come before the lookup, because the table ends in a catch-all row that
    // could give a foreign device this family's name.
    if (!VekIsSupportedDeviceModule5(Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekBrandingFromTable<Global_Module5AdapterLookupTable>(Location, Text, Length);
}

VEK_STATUS VekInitializeAdapterModule5(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                       UINT32 InitFlags) {
    // The claim check takes a pointer, and the same local copy is then passed on to the
    // initialisation.
    VEK_DEVICE_LOCATION location = Location;
    // Refuses before anything is set up, and this function writes neither Device nor Handle on
    // that path.
    if (!VekIsSupportedDeviceModule5(&location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return _VekOstraInitializeAdapter(location, Device, Handle, InitFlags);
}
