// Adapter identity: the lookup and copy rules of product names, physical-layer names, and the entry points
// of adapter modules 1, 2, 4, 6, 7, 8 and 9, alone and on a scanned simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../adapters/module0/module0.h"
#include "../../adapters/module1/module1.h"
#include "../../adapters/module2/module2.h"
#include "../../adapters/module4/module4.h"
#include "../../adapters/module6/module6.h"
#include "../../adapters/module7/module7.h"
#include "accessmode.h"
#include "pci_i.h"
#include "simapi.h"
#include "tablerows.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekidentity.h"
#include "vekmodules.h"

namespace unit_identity_test {

namespace {

using testsupport::CatchAllName;
using testsupport::RowName;

// ---- Lookup and copy rules -------------------------------------------------------------------------------------

constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY kTable[] = {
    {0xC41A, 0x1111, 0xC41A, 0x0001, 0xFF, 0xFF, 0, "Exact", ""},
    {0xC41A, 0x1111, 0xFFFF, 0xFFFF, 0x02, 0xFF, 0, "Revision two", ""},
    {0xC41A, 0x1111, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Any subsystem", ""},
    {0xC41A, 0x2222, 0xC41A, 0x0002, 0xFF, 0xFF, 0, "Only one subsystem", ""},
    {0xC41A, 0x3333, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, nullptr, ""},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
// The table is a template argument, so its checks run at compile time. Rows are tried from the top
// and the first match ends the search, which is why narrow rows stand above wide ones. 0xFFFF in
// an id column and 0xFF in the revision column match anything.
static_assert(VEK_LOOKUP_TABLE<kTable>::Count == 6);

// A table without a named catch-all does not compile as a lookup table; these rows show why.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY kNoName = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, nullptr, ""};
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY kNotCatchAll = {0xC41A, 0x1, 0xC41A, 0x1, 0xFF, 0xFF, 0, "Name", ""};
// Each row fails one half of the rule: the first matches every device but has no name, the second
// has a name but matches only one device. A table's last row needs both, so that a lookup always
// ends in a usable string.
static_assert(!_VekIsNamedCatchAllRow(kNoName));
static_assert(!_VekIsNamedCatchAllRow(kNotCatchAll));
static_assert(_VekIsNamedCatchAllRow(kTable[5]));

TEST(Branding, FirstMatchingRowOrTheCatchAll) {
    struct Case {
        VEK_ADAPTER_VENDOR_INFO Ids;
        const char *Name;
    } cases[] = {
        {{0xC41A, 0x1111, 0xC41A, 0x0001, 5}, "Exact"},
        {{0xC41A, 0x1111, 0xC41A, 0x0009, 2}, "Revision two"},
        {{0xC41A, 0x1111, 0xC41A, 0x0009, 3}, "Any subsystem"},
        {{0xC41A, 0x2222, 0xC41A, 0x0003, 0}, "Unknown Device"},  // no later row for its subsystem
        {{0xC41A, 0x3333, 0, 0, 0}, "Unknown Device"},            // a matching row without a name
        {{0x1234, 0x1111, 0xC41A, 0x0001, 0}, "Unknown Device"},
    };
    // Revision 5 still gets "Exact" because that row accepts any revision. Under subsystem 0x0009,
    // revision 2 stops at the second row while revision 3 passes on to the third. Device 0x3333
    // matches a row without a name and gets the catch-all's name instead of a null pointer.
    for (const Case &c : cases) {
        UINT32 length = 0;
        const CHAR *name = _VekLookupBrandingString(&c.Ids, &length, kTable, 6);
        EXPECT_STREQ(name, c.Name);
        // The reported length leaves out the terminator.
        EXPECT_EQ(length, std::strlen(c.Name));
    }
}

TEST(Branding, OneCopyRuleTerminatesAndReportsTheNeededLength) {
    struct Case {
        UINT32 Size;
        const char *Text;
        VEK_STATUS Status;
    } cases[] = {
        {5, "Unkn", VEK_NOT_ENOUGH_SPACE},
        {10, "Unknown D", VEK_NOT_ENOUGH_SPACE},
        {14, "Unknown Devic", VEK_NOT_ENOUGH_SPACE},  // no room for the terminator: cut, not unterminated
        {15, "Unknown Device", VEK_SUCCESS},
        {0, "untouched", VEK_NOT_ENOUGH_SPACE},  // nothing written, not even before the buffer
    };
    for (const Case &c : cases) {
        CHAR buffer[32];
        // The marker shows that a size of 0 leaves the buffer alone. Size - 1, the place for the
        // terminator, would wrap round for an unsigned 0.
        std::strcpy(buffer, "untouched");
        UINT32 length = c.Size;
        EXPECT_EQ(_VekCopyName("Unknown Device", buffer, &length), c.Status) << c.Size;
        EXPECT_STREQ(buffer, c.Text);
        // The length comes back as 14 whatever the buffer's size, without the terminator. A caller
        // that tries again needs one more: 14 still fails and 15 succeeds.
        EXPECT_EQ(length, 14u);
    }
}

TEST(Branding, VendorInformationThroughTheModules) {
    CHAR text[64];
    UINT32 length = sizeof(text);
    // These ids belong to no module. Asked by vendor information, module 8 still answers with its
    // table's catch-all name and success. Asked by location, below, the same module refuses the
    // device.
    VEK_ADAPTER_VENDOR_INFO any = {0x1234, 0x5678, 0, 0, 0};
    EXPECT_EQ(_VekGetDeviceBrandingStringModule8FromVendorInfo(&any, text, &length), VEK_SUCCESS);
    EXPECT_STREQ(text, "Unknown Device");
    EXPECT_EQ(length, 14u);
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
    length = sizeof(text);
    EXPECT_EQ(VekGetDeviceBrandingStringModule8(&location, text, &length), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(VekGetDeviceBrandingStringModule9(&location, text, &length), VEK_WRONG_MODULE_FOR_DEVICE);

    // Module 4's first device with subsystem ids no row names: the second device's row, the table's last.
    VEK_ADAPTER_VENDOR_INFO heln = {VEK_MODULE4_VENDOR, VEK_MODULE4_FIRST_DEVICE, 0x9999, 0x9999, 0};
    // The length is the buffer size going in and the name's length coming out, so it is set again
    // before each call that needs the full buffer.
    length = sizeof(text);
    EXPECT_EQ(_VekGetDeviceBrandingStringModule4FromVendorInfo(&heln, text, &length), VEK_SUCCESS);
    EXPECT_STREQ(text, Global_Module4AdapterLookupTable[Global_Module4AdapterLookupTableRows - 1].AdapterName);

    // The registry's answer: the claiming module's table, or the core's generic one.
    VEK_ADAPTER_VENDOR_INFO fast = {0xC41A, 0xF101, 0xC41A, 0x0001, 0x08};
    length = 10;
    EXPECT_EQ(VekGetDeviceBrandingStringFromVendorInfo(&fast, text, &length), VEK_NOT_ENOUGH_SPACE);
    // The expected name is taken from the module's own table, so a changed product name does not
    // break the test.
    const std::string fast_name = RowName(Global_Module1AdapterLookupTable, Global_Module1AdapterLookupTableRows,
                                          0xC41A, 0xF101, 0xC41A, 0x0001, 0x08);
    // A size of 10 leaves room for nine characters and the terminator, while the length still
    // reports the whole name.
    EXPECT_EQ(std::string(text), fast_name.substr(0, 9));
    EXPECT_EQ(length, fast_name.size());
    // The device id is read from a row of the core's table, so the case follows that row if its id
    // changes. No module claims the device, and the core's table answers.
    VEK_ADAPTER_VENDOR_INFO generic = {0xC41A, Global_GenericAdapterLookupTable[2].Device, 0, 0, 0};
    length = sizeof(text);
    EXPECT_EQ(VekGetDeviceBrandingStringFromVendorInfo(&generic, text, &length), VEK_SUCCESS);
    EXPECT_STREQ(text, Global_GenericAdapterLookupTable[2].AdapterName);
    EXPECT_EQ(VekGetDeviceBrandingStringFromVendorInfo(&generic, nullptr, &length), VEK_INVALID_PARAMETER);
}

// The core's own table names devices of the maker that no module serves: each row's device, under any
// subsystem, gets that row's name, and no two rows name the same device.
TEST(Branding, TheCoresTableNamesTheMakersDevicesNoModuleServes) {
    // The loop stops one short of the end because the last row is the catch-all, which names no
    // device of its own. It is checked after the loop.
    for (UINT32 i = 0; i + 1 < VEK_GENERIC_LOOKUP_TABLE_ROWS; ++i) {
        const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &row = Global_GenericAdapterLookupTable[i];
        SCOPED_TRACE(row.AdapterName);
        EXPECT_EQ(row.Vendor, 0xC41A);
        // The subsystem ids and the revision are arbitrary. The row's name must come back all the
        // same, so a row tied to one subsystem would fail here.
        VEK_ADAPTER_VENDOR_INFO ids = {row.Vendor, row.Device, 0x7357, 0x2468, 0x01};
        UINT32 module = 0xFFFFFFFF;
        EXPECT_FALSE(VekDoesAnyModuleSupportDeviceFromVendorInfo(&ids, &module)) << module;
        CHAR text[80];
        UINT32 length = sizeof(text);
        EXPECT_EQ(VekGetDeviceBrandingStringFromVendorInfo(&ids, text, &length), VEK_SUCCESS);
        EXPECT_STREQ(text, row.AdapterName);
        EXPECT_STRNE(text, "Unknown Device");
        // The first matching row wins, so a second row for the same device could never be reached.
        for (UINT32 k = 0; k < i; ++k) EXPECT_NE(Global_GenericAdapterLookupTable[k].Device, row.Device);
    }
    EXPECT_STREQ(CatchAllName(Global_GenericAdapterLookupTable, VEK_GENERIC_LOOKUP_TABLE_ROWS), "Unknown Device");
}

// ---- Physical-layer names ------------------------------------------------------------------------------------------

UINT32 g_phy_type = 0;

TEST(PhyLayerNames, ExactValuesOnly) {
    VEK_ADAPTER_STRUCTURE adapter{};
    // A handle is accepted only while its adapter is listed in the global table, so the table is
    // emptied and this adapter is entered by hand.
    _VekClearAdapterTable();
    Global_VekAdapters[0] = &adapter;
    // The type is compared as a whole and not bit by bit: 0x3 has a name, while 0x5, which shares
    // its lowest bit, gets "None". Zero is a case of its own and reads "Unknown".
    struct Case {
        UINT32 Type;
        const char *Name;
    } cases[] = {{0x3, "10GBase-T / 1000Base-T"}, {0x5, "None"}, {0x0, "Unknown"}, {0x1000000, "40GBase-XLPPI"},
                 {0x1000, "None"},                {0xFFFFFFFF, "None"}, {0xA80, "10GBase-KR / 10GBase-KX4 / 1000Base-KX"}};
    // The function table takes plain function pointers, so the lambda cannot capture and the loop
    // hands it each type through g_phy_type.
    adapter.NdiFunctions.VekFuncGetSupportedPhysicalLayerType = [](VEK_ADAPTER_HANDLE,
                                                                   VEK_PHYSICAL_LAYER_TYPE *Type) -> VEK_STATUS {
        *Type = static_cast<VEK_PHYSICAL_LAYER_TYPE>(g_phy_type);
        return VEK_SUCCESS;
    };
    for (const Case &c : cases) {
        g_phy_type = c.Type;
        CHAR text[64];
        UINT32 length = sizeof(text);
        EXPECT_EQ(VekGetPhyLayerTypeString(&adapter, text, &length), VEK_SUCCESS);
        EXPECT_STREQ(text, c.Name) << std::hex << c.Type;
    }
    // A family that cannot tell: "Unknown". A short buffer: cut and terminated.
    adapter.NdiFunctions.VekFuncGetSupportedPhysicalLayerType = nullptr;
    CHAR text[4];
    UINT32 length = sizeof(text);
    // "Unknown" has seven letters. Four bytes hold three of them and the terminator, and the
    // length reports all seven.
    EXPECT_EQ(VekGetPhyLayerTypeString(&adapter, text, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_STREQ(text, "Unk");
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(VekGetPhyLayerTypeString(nullptr, text, &length), VEK_ADAPTER_HANDLE_IS_INVALID);
    // The table still points to a local variable. It has to be emptied before the test returns, or
    // later tests would find a dangling adapter.
    _VekClearAdapterTable();
}

// ---- Entry points without a device ----------------------------------------------------------------------------------

TEST(ModuleEntryPoints, PlaceholdersRefuseEverything) {
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
    // A marker address that is only compared and never followed: the refused open must leave the
    // caller's handle as it was.
    VEK_ADAPTER_HANDLE handle = reinterpret_cast<VEK_ADAPTER_HANDLE>(0x1);
    VEK_MAC_TYPE mac = 0x1234;
    EXPECT_FALSE(VekIsActiveModule8());
    EXPECT_FALSE(VekIsActiveModule9());
    // An inactive module is told by its code, which must differ from the entry the core's table
    // holds for it. For active modules the next test requires the two to be equal.
    EXPECT_NE(VekGetValidityCodeModule8(), Global_DeviceValidityTable[8]);
    EXPECT_NE(VekGetValidityCodeModule9(), Global_DeviceValidityTable[9]);
    EXPECT_EQ(VekInitializeAdapterModule9(location, nullptr, &handle, 0), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(handle, reinterpret_cast<VEK_ADAPTER_HANDLE>(0x1));
    EXPECT_EQ(_VekGetMacTypeFromPciModule8(&location, &mac), VEK_WRONG_MODULE_FOR_DEVICE);
    // Unlike the handle above, the MAC type is overwritten on refusal: 0x1234 becomes 0.
    EXPECT_EQ(mac, 0u);
    EXPECT_FALSE(VekIsAnvmSupportedByAdapterFamilyModule9());
}

TEST(ModuleEntryPoints, ActiveModulesCarryTheCoresStamps) {
    const UINT32 stamps[] = {VekGetValidityCodeModule1(), VekGetValidityCodeModule2(), VekGetValidityCodeModule4(),
                             VekGetValidityCodeModule6(), VekGetValidityCodeModule7()};
    // This list runs parallel to the stamps above. Another module has to be added to both, in the
    // same place, and to the loop's bound.
    const UINT32 modules[] = {1, 2, 4, 6, 7};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(VekModuleIsActive(modules[i]));
        EXPECT_EQ(stamps[i], Global_DeviceValidityTable[modules[i]]) << modules[i];
    }
}

TEST(ModuleEntryPoints, VendorInformationClaims) {
    struct Case {
        VEK_ADAPTER_VENDOR_INFO Ids;
        UINT32 Module;  // 0xFFFFFFFF: nobody
    } cases[] = {
        {{0xC41A, 0xF101, 0, 0, 0}, 1},
        {{0xC41A, 0xF133, 0, 0, 0}, 1},
        {{0xC41A, 0xF203, 0, 0, 0}, 2},
        {{VEK_MODULE4_VENDOR, VEK_MODULE4_SECOND_DEVICE, 0, 0, 0}, 4},
        {{0xC41A, VEK_MODULE4_SECOND_DEVICE, 0, 0, 0}, 0xFFFFFFFF},  // module 4 needs its own vendor
        {{0xC41A, 0xF60A, 0, 0, 0}, 6},
        {{0x1234, 0xF701, 0, 0, 0}, 0xFFFFFFFF},  // module 7 claims its device under the maker's vendor only
        {{0x1234, 0xF101, 0, 0, 0}, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        UINT32 module = 0xFFFFFFFF;
        // The function takes a non-const pointer, while the cases are walked as const.
        const BOOLEAN claimed = VekDoesAnyModuleSupportDeviceFromVendorInfo(const_cast<VEK_ADAPTER_VENDOR_INFO *>(&c.Ids),
                                                                             &module);
        EXPECT_EQ(claimed, c.Module != 0xFFFFFFFF) << std::hex << c.Ids.Device;
        // The module number is compared only after a claim. For an unclaimed device the test makes
        // no demand on the output.
        if (claimed) {
            EXPECT_EQ(module, c.Module) << std::hex << c.Ids.Device;
        }
    }
    EXPECT_EQ(_VekIsSupportedDeviceModule1FromVendorInfo(nullptr), FALSE);
    FENN_UKB_LOOKUP_TABLE_ENTRY row{};
    // An id that is not in the module's table is reported by the return value, so a caller must
    // check that before it uses the row.
    EXPECT_FALSE(_VekCoskLookupDeviceIdInfo(0x1234, &row));
}

// ---- A scanned simulated machine: each function lands with its module ------------------------------------------------

struct Expected {
    // Location and ids are text because they are pasted into the machine's JSON as they stand. The
    // location is later parsed back to find the function among the scan's results.
    const char *Location;
    const char *Vendor;
    const char *Device;
    const char *SubVendor;
    const char *SubDevice;
    const char *Revision;
    // 0xFFFFFFFF stands for a device that no module claims.
    UINT32 Module;
    // In the rows below the upper 16 bits repeat the module number, as in 0x60002 for module 6. It
    // is 0 where there is no module.
    VEK_MAC_TYPE MacType;
    const char *Name;
};

// The claimed rows take their names from the modules' own tables, so the test checks that the
// right row is picked and not how a product is spelled.
const Expected kFunctions[] = {
    {"0000:02:00.0", "C41A", "F101", "C41A", "0001", "08", 1, 0x10008,
     RowName(Global_Module1AdapterLookupTable, Global_Module1AdapterLookupTableRows, 0xC41A, 0xF101, 0xC41A, 0x0001,
             0x08)},
    {"0000:02:01.0", "C41A", "F12E", "0000", "0000", "03", 1, 0x10011,
     RowName(Global_Module1AdapterLookupTable, Global_Module1AdapterLookupTableRows, 0xC41A, 0xF12E)},
    {"0000:03:00.0", "C41A", "F202", "C41A", "7036", "00", 2, 0x20001,
     RowName(Global_Module2AdapterLookupTable, Global_Module2AdapterLookupTableRows, 0xC41A, 0xF202, 0xC41A, 0x7036)},
    {"0000:04:00.0", "1678", "4401", "1678", "0002", "00", 4, 0x40001,
     RowName(Global_Module4AdapterLookupTable, Global_Module4AdapterLookupTableRows, VEK_MODULE4_VENDOR,
             VEK_MODULE4_FIRST_DEVICE, VEK_MODULE4_VENDOR, 0x0002)},
    // No subsystem row of the first device: the second device's own row, the table's last.
    {"0000:04:00.1", "1678", "4401", "7357", "0001", "00", 4, 0x40001,
     CatchAllName(Global_Module4AdapterLookupTable, Global_Module4AdapterLookupTableRows)},
    {"0000:05:00.0", "C41A", "F601", "C41A", "0001", "00", 6, 0x60001,
     RowName(Global_Module6AdapterLookupTable, Global_Module6AdapterLookupTableRows, 0xC41A, 0xF601, 0xC41A, 0x0001)},
    {"0000:05:00.1", "C41A", "F60A", "0000", "0000", "00", 6, 0x60002,
     RowName(Global_Module6AdapterLookupTable, Global_Module6AdapterLookupTableRows, 0xC41A, 0xF60A)},
    {"0000:06:00.0", "C41A", "F701", "0000", "0000", "00", 7, 0x70001,
     RowName(Global_Module7AdapterLookupTable, Global_Module7AdapterLookupTableRows, 0xC41A, VEK_MODULE7_DEVICE)},
    // Another maker's device that carries module 7's device id: not the family's, no module.
    {"0000:06:00.1", "7357", "F701", "0000", "0000", "00", 0xFFFFFFFF, 0, "Unknown Device"},
    // Another maker's device: no module, and the core's table does not name it.
    {"0000:07:00.0", "7357", "2468", "0000", "0000", "00", 0xFFFFFFFF, 0, "Unknown Device"},
};

std::string MachineOf(const Expected *Functions, size_t Count) {
    std::string json = R"({"functions": [)";
    for (size_t i = 0; i < Count; ++i) {
        const Expected &f = Functions[i];
        // The comma goes before each entry except the first, which keeps the list valid JSON for
        // any count. The text is inserted without escaping, so fields must not contain quotes or
        // backslashes.
        json += std::string(i ? "," : "") + R"({"location": ")" + f.Location + R"(", "vendor": ")" + f.Vendor +
                R"(", "device": ")" + f.Device + R"(", "subsystem_vendor": ")" + f.SubVendor +
                R"(", "subsystem_device": ")" + f.SubDevice + R"(", "revision": ")" + f.Revision + R"("})";
    }
    return json + "]}";
}

// The parameter chooses the access path: true runs without the driver, false connects to it first.
// Each test runs once per path and must find the same devices.
class ScannedMachine : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // Descriptor, mode and PCI tables are global and may hold what an earlier test left. They
        // are reset before the new machine is loaded, so that no lookup answers from the old one.
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        sim::load_machine(MachineOf(kFunctions, std::size(kFunctions)));
        if (GetParam()) {
            Global_XjDriverLessMode = TRUE;
        } else {
            // An open maps the function's registers and allocates the kernel-mode context: in this run's mode.
            ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        }
        // This comes after the connection, so the test starts with an empty adapter table in both
        // modes. If the connection fails, the fatal assertion leaves SetUp and the test body does
        // not run.
        _VekClearAdapterTable();
    }
    // The mode, the descriptor, the tables and the machine are process-wide. Tests that run later
    // expect the default machine.
    void TearDown() override {
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }
};

TEST_P(ScannedMachine, EachFunctionLandsWithItsModule) {
    // The first call has no array and only learns the number of devices. The second fills an array
    // of exactly that size.
    UINT32 count = 0;
    VekScanForDevices(nullptr, &count);
    ASSERT_EQ(count, std::size(kFunctions));
    std::vector<VEK_DEVICE_LOCATION> scanned(count);
    ASSERT_EQ(VekScanForDevices(scanned.data(), &count), VEK_SUCCESS);

    for (size_t i = 0; i < std::size(kFunctions); ++i) {
        const Expected &expected = kFunctions[i];
        SCOPED_TRACE(expected.Location);
        // The scan's location in the library's form, and the same function as a plain PCI slot.
        unsigned segment = 0, bus = 0, device = 0, function = 0;
        // The parts of a location are hexadecimal: "0000:04:00.1" gives segment 0, bus 4, device 0
        // and function 1.
        std::sscanf(expected.Location, "%x:%x:%x.%x", &segment, &bus, &device, &function);
        VEK_DEVICE_LOCATION plain = _VekMakePciLocation(segment, bus, device, function);
        VEK_DEVICE_LOCATION *found = nullptr;
        for (VEK_DEVICE_LOCATION &location : scanned) {
            // The segment is left out of the comparison, which is enough because every function of
            // this machine is in segment 0.
            if (location.Pci.Bus == bus && location.Pci.Device == device && location.Pci.Function == function) {
                found = &location;
            }
        }
        ASSERT_NE(found, nullptr);
        // The scan's own location and one built by hand from the numbers must give the same
        // family, MAC type and name, so callers need not scan before they ask.
        for (VEK_DEVICE_LOCATION *location : {found, &plain}) {
            EXPECT_EQ(VekGetDeviceFamily(location), expected.Module);
            EXPECT_EQ(VekModuleGetMacTypeFromPci(location), expected.MacType);
            CHAR name[80];
            UINT32 length = sizeof(name);
            EXPECT_EQ(VekGetDeviceBrandingString(location, name, &length), VEK_SUCCESS);
            EXPECT_STREQ(name, expected.Name);
        }
        const BOOLEAN anvm = VekIsAnvmSupportedByAdapterFamily(found);
        // Of the modules on this machine only module 7 reports this support, and an unclaimed
        // device has none.
        EXPECT_EQ(anvm, expected.Module == 7 ? TRUE : FALSE);
        if (expected.Module != 0xFFFFFFFF) {
            // A module's own branding refuses a device it does not claim.
            CHAR name[80];
            UINT32 length = sizeof(name);
            // Any module but the claiming one will do: module 2 for module 1's devices, and module
            // 1 for the rest.
            const UINT32 other = expected.Module == 1 ? 2 : 1;
            EXPECT_EQ(VekModuleGetDeviceBrandingString(found, name, &length, other), VEK_WRONG_MODULE_FOR_DEVICE);
        }
    }
}

TEST_P(ScannedMachine, OpeningGoesToTheClaimingModule) {
    // The claiming module's initialiser runs: module 7's finds no registers (driverless) or no firmware behind
    // this bare function and refuses, and the open leaves the adapter table as it was.
    VEK_ADAPTER_HANDLE handle = nullptr;
    const VEK_STATUS opened = VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, 0x60000000);
    // Either status differs from the wrong-module answer below, which shows that the open got as
    // far as module 7's initialiser before it failed.
    EXPECT_EQ(opened, GetParam() ? VEK_ADAPTER_INITIALIZATION_FAILED : VEK_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &handle, 0x60000000),
              VEK_WRONG_MODULE_FOR_DEVICE);
    // Another maker's device with module 7's device id: no initialiser reaches it.
    EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 1), nullptr, &handle, 0x60000000),
              VEK_WRONG_MODULE_FOR_DEVICE);
    // A refused open must not leave an entry behind, since a listed adapter would pass for a valid
    // handle.
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) EXPECT_EQ(entry, nullptr);
}

// The lambda turns the parameter into the last part of the test's name, "Driver" for false and
// "Sysfs" for true. GoogleTest requires these suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(Modes, ScannedMachine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Sysfs" : "Driver"; });

// ---- The adapter's own product name --------------------------------------------------------------------------------

UINT16 g_word3 = 0;

TEST(AdapterBranding, NvmBitPicksTheProductName) {
    // Machine, adapter and expected name are all built from this one set of ids. They have to
    // agree, because the test compares the adapter's name with the row looked up for the same ids.
    const VEK_ADAPTER_VENDOR_INFO &ids = VEK_NVM_BRANDED_IDS;
    char machine[256];
    std::snprintf(machine, sizeof machine,
                  R"({"functions": [{"location": "0000:03:00.0", "vendor": "%04X", "device": "%04X", )"
                  R"("subsystem_vendor": "%04X", "subsystem_device": "%04X"}]})",
                  ids.Vendor, ids.Device, ids.SubVendor, ids.SubDevice);
    sim::load_machine(machine);
    // A board of the gigabit family: module 0 serves it and names the full-height board.
    UINT32 module = 0xFFFFFFFF;
    VEK_ADAPTER_VENDOR_INFO claimed = ids;
    ASSERT_TRUE(VekDoesAnyModuleSupportDeviceFromVendorInfo(&claimed, &module));
    EXPECT_EQ(module, 0u);
    const std::string board = RowName(Global_Module0AdapterLookupTable, Global_Module0AdapterLookupTableRows,
                                      ids.Vendor, ids.Device, ids.SubVendor, ids.SubDevice);
    // The two names must differ, or the cases below could not tell which one was returned.
    EXPECT_NE(board, VEK_NVM_BRANDED_NAME);
    Global_XjDriverLessMode = TRUE;
    Global_VekDeviceFileDescriptor = -1;
    _VekClearPciTables();
    _VekClearAdapterTable();
    VEK_ADAPTER_STRUCTURE adapter{};
    // The slot is arbitrary. Being listed anywhere in the table makes the handle valid.
    Global_VekAdapters[3] = &adapter;
    adapter.DeviceLocation = _VekMakePciLocation(0, 3, 0, 0);
    adapter.VendorInfo = VEK_NVM_BRANDED_IDS;
    adapter.InitFlags = VEK_INIT_FLAG_EEPROM;
    adapter.NdiFunctions.VekFuncReadEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32 Word, UINT16 *Value) -> VEK_STATUS {
        // The check sits inside the stub, so reading any other word fails the test even if the
        // resulting name is right.
        EXPECT_EQ(Word, VEK_NVM_BRANDED_WORD);
        *Value = g_word3;
        return VEK_SUCCESS;
    };
    const std::string fixed = VEK_NVM_BRANDED_NAME;
    // The third case needs a buffer that holds the lookup's name and cuts the fixed one. That is
    // possible only if the fixed name is at least two characters longer.
    ASSERT_LT(board.size() + 1, fixed.size());
    const UINT32 between = static_cast<UINT32>(board.size() + 1);  // room for the lookup's name, not the fixed one
    struct Case {
        UINT16 Word;
        UINT32 InitFlags;
        UINT32 Size;
        VEK_STATUS Status;
        std::string Text;
    } cases[] = {
        {VEK_NVM_BRANDED_BIT, VEK_INIT_FLAG_EEPROM, 100, VEK_SUCCESS, board},  // the lookup's name
        {0, VEK_INIT_FLAG_EEPROM, 100, VEK_SUCCESS, fixed},                    // bit clear: the fixed name
        // The fixed name cut to the buffer and terminated; the status stays the lookup's.
        {0, VEK_INIT_FLAG_EEPROM, between, VEK_SUCCESS, fixed.substr(0, between - 1)},
        // A buffer too short for the lookup's name: the lookup's answer, nothing replaced.
        {0, VEK_INIT_FLAG_EEPROM, 20, VEK_NOT_ENOUGH_SPACE, board.substr(0, 19)},
        {0, 0, 100, VEK_SUCCESS, board},  // no EEPROM access
    };
    // With the bit set the lookup's name stays, and with it clear the fixed name replaces it. The
    // replacement happens only after the lookup has succeeded, so a cut fixed name still reports
    // success and the status does not reveal the cut.
    for (const Case &c : cases) {
        g_word3 = c.Word;
        // The last case clears this flag while the word is 0, a value that would otherwise choose
        // the fixed name. Getting the board's name proves that the word is ignored without EEPROM
        // access.
        adapter.InitFlags = c.InitFlags;
        CHAR text[100];
        UINT32 length = c.Size;
        EXPECT_EQ(VekGetAdapterBrandingString(&adapter, text, &length), c.Status) << c.Size;
        EXPECT_EQ(std::string(text), c.Text);
    }
    CHAR text[16];
    UINT32 length = sizeof(text);
    EXPECT_EQ(VekGetAdapterBrandingString(nullptr, text, &length), VEK_ADAPTER_HANDLE_IS_INVALID);
    // A valid object that is missing from the table is refused just like a null handle.
    VEK_ADAPTER_STRUCTURE unlisted{};
    EXPECT_EQ(VekGetAdapterBrandingString(&unlisted, text, &length), VEK_ADAPTER_HANDLE_IS_INVALID);

    // The table points to the local adapter, so it is emptied before the adapter goes out of
    // scope. The mode, the PCI tables and the machine are then put back for the tests that follow.
    _VekClearAdapterTable();
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    sim::load_default_machine();
}

}  // namespace

}  // namespace unit_identity_test
