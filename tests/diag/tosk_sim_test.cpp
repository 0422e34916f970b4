// Adapter lists and nodes on the simulated platform, through the driver and driverless: scan, list types,
// the caller's filter, sorting, opening and releasing nodes with the test-only adapter module, failed opens,
// and freeing lists so that no adapter stays open.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accessmode.h"
#include "pci_i.h"
#include "refusedalloc.h"
#include "simapi.h"
#include "tosk.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"


namespace diag_tosk_sim_test {

namespace {

// Claimed ones (the test module's ids) and others, on two segments and several buses, in no order.
constexpr const char *kMachine = R"({
  "functions": [
    {"location": "0001:02:00.0", "vendor": "0x7357", "device": "0x2468"},
    {"location": "0000:05:00.1", "vendor": "0x7357", "device": "0x2468"},
    {"location": "0000:03:00.0", "vendor": "0x7E57", "device": "0x1357", "subsystem_vendor": "0x7E57"},
    {"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2468"},
    {"location": "0000:00:1f.0", "vendor": "0x7357", "device": "0xA123", "class": "0x060100"},
    {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}
  ]
})";

// Builds the text the expected lists are written in, so segment 1, bus 2, device 0, function 0
// becomes "0001:02:00.0". The location is read without a null check, so the node must exist.
std::string Name(TOSK_ADAPTER_NODE *Node) {
    const VEK_DEVICE_LOCATION *location = ToskGetDeviceLocationStruct(Node);
    // The usual text takes 12 characters and the terminator, and snprintf cuts a longer one
    // instead of writing past the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", static_cast<unsigned>(location->Pci.Segment),
                  static_cast<unsigned>(location->Pci.Bus), static_cast<unsigned>(location->Pci.Device),
                  static_cast<unsigned>(location->Pci.Function));
    return text;
}

// Walks by index, so the result keeps the list's order and the comparisons also check sorting. A
// null list must count as 0 nodes: ListTypesAndTheCallersFilter passes one and expects an empty
// vector.
std::vector<std::string> Names(TOSK_ADAPTER_NODE *List) {
    std::vector<std::string> names;
    for (UINT32 i = 0; i < ToskGetNumberOfAdaptersInList(List); ++i) names.push_back(Name(ToskGetNthAdapter(List, i)));
    return names;
}

// Counts over the library's whole table and not over a list, so an adapter that stays open without
// a node holding it is still noticed. Each comparison adds 0 or 1.
UINT32 OpenAdapters() {
    UINT32 open = 0;
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) open += entry != nullptr;
    return open;
}

// The functions of kMachine with ids 0x7357:0x2468, in the order the sorted list must have.
// 0000:00:1f.0 shares the vendor but not the device id. 0001:02:00.0 comes last although its bus
// is lower than 5, because the segment is compared first.
const std::vector<std::string> kSupported = {"0000:01:00.0", "0000:05:00.0", "0000:05:00.1", "0001:02:00.0"};

// The parameter: TRUE driverless (sysfs), FALSE through the driver.
class ToskOnMachine : public ::testing::TestWithParam<bool> {
  protected:
    // A fatal failure inside Load counts as one of SetUp, and GoogleTest then skips the test body.
    void SetUp() override { Load(kMachine); }
    // Two tests also call this by hand before loading another machine, and GoogleTest calls it
    // again at their end, so it must work on a fixture that is already torn down.
    void TearDown() override {
        // Ends the refusal that AnElementThatCannotBeAppendedReleasesItsAdapter sets up, so that
        // it cannot reach the next test if that one ends early.
        g_refused_size = 0;
        ToskFreeAdapterList(&list_);
        ToskFreeUserAdapterFilter();
        // The list is freed first, so this finds only adapters that no node of list_ held. The
        // entry is a copy of the pointer, so the loop does not depend on what the release does to
        // the slot.
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        // Install was given the address of a fixture member, so the module has to be withdrawn
        // before the fixture object is destroyed. It follows the releases, which still need the
        // module in place.
        vektest::Uninstall();
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }
    // Descriptor, mode and both tables are reset before the new machine is loaded, so nothing
    // found on the previous one carries over. The mode is chosen only afterwards, because
    // connecting to the driver needs the machine to be there.
    void Load(const char *Machine) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(Machine);
        if (GetParam()) {
            Global_XjDriverLessMode = TRUE;
        } else {
            // ASSERT_EQ leaves only the function it stands in, which must return void. On failure
            // Load ends here and the test module is not installed.
            ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        }
        vektest::Install(&module_);
    }

    // GoogleTest builds a new fixture for each test, so the exact release and record counts below
    // cover one test alone.
    vektest::TestModule module_;
    // Kept in the fixture so that TearDown frees it even when an ASSERT ends the test early. Null
    // means an empty list.
    TOSK_ADAPTER_NODE *list_ = nullptr;
};

// Runs each TEST_P once per mode, with names ending in /Driver and /Sysfs. GoogleTest requires
// these suffixes to be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, ToskOnMachine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Sysfs" : "Driver"; });

// The tools' road: list the supported adapters sorted, open each for EEPROM and flash, release, free.
TEST_P(ToskOnMachine, SupportedListOpensEachNodeAndFreesToAnEmptyTable) {
    // FALSE lists the nodes without opening them; ScanThatOpensListsFailedOpensWithoutHandle
    // passes TRUE.
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    EXPECT_EQ(Names(list_), kSupported);
    for (UINT32 i = 0; i < ToskGetNumberOfAdaptersInList(list_); ++i) {
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, i);
        EXPECT_EQ(ToskGetAdapterHandle(node), nullptr);  // listed, not opened
        EXPECT_EQ(node->DeviceInfo.VendorId, 0x7357);
        EXPECT_EQ(node->VekDevice.DeviceId, 0x2468);

        // 0x60000000 includes the bit 0x20000000, with which OpeningTwiceReleasesTheFirstHandle
        // sees the station address filled in. The address check below depends on that bit.
        ASSERT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS) << Name(node);
        VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(node);
        ASSERT_TRUE(_VekIsHandleValid(handle));
        EXPECT_EQ(ToskGetVekInitFlags(node), 0x60000000u);
        // Both addresses are copied into vectors because bare arrays would be compared by pointer;
        // a mismatch also prints the six bytes.
        EXPECT_EQ(std::vector<UINT8>(node->PermanentNetAddress, node->PermanentNetAddress + 6),
                  std::vector<UINT8>(module_.Mac, module_.Mac + 6));
        EXPECT_EQ(VekGetAdapterAppContext(handle), node);
        // No back end claims the family: the table stays empty and the node is open all the same.
        EXPECT_EQ(node->FunctionTable.ToskFuncAdapterSpecificInit, nullptr);
        EXPECT_EQ(ToskGetHardwareStatsStruct(node), nullptr);
        EXPECT_EQ(node->PacketInfo, nullptr);
        EXPECT_EQ(node->RxQueueArray, nullptr);
    }
    EXPECT_EQ(OpenAdapters(), 4u);
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB6006), "Function table init failure");

    // The tools open every node twice: once for the listing, once for the work.
    TOSK_ADAPTER_NODE *first = ToskGetNthAdapter(list_, 0);
    // The node stays in the list after its release and can be opened again; only its handle goes.
    EXPECT_EQ(ToskReleaseAdapter(first), VEK_SUCCESS);
    EXPECT_EQ(ToskGetAdapterHandle(first), nullptr);
    EXPECT_EQ(ToskInitializeAdapter(0x60000000, first), VEK_SUCCESS);

    ToskFreeAdapterList(&list_);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(OpenAdapters(), 0u);
    EXPECT_EQ(module_.LiveRecords, 0);
    // One release by hand plus four from freeing the list: the first node was opened again and so
    // counts twice.
    EXPECT_EQ(module_.Releases, 5);
}

// Functions of several adapter modules: each module claims its own, the list is one sorted list, and
// whatever a family's open answers, a node is open exactly when its handle is valid.
TEST_P(ToskOnMachine, FunctionsOfSeveralModulesInOneSortedList) {
    // SetUp has already loaded kMachine and installed the module, so both are taken down before
    // the second machine is loaded.
    TearDown();
    Load(R"({
      "functions": [
        {"location": "0000:07:00.0", "vendor": "0xC41A", "device": "0xF101"},
        {"location": "0002:00:00.0", "vendor": "0x7357", "device": "0x2468"},
        {"location": "0000:02:00.1", "vendor": "0xC41A", "device": "0xF201"},
        {"location": "0000:02:00.0", "vendor": "0xC41A", "device": "0xF601"},
        {"location": "0000:01:00.0", "vendor": "0x7E57", "device": "0x1357"}
      ]
    })");
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    // 0000:01:00.0 is missing because no module claims vendor 0x7E57. The rest sort by segment,
    // bus, device and function, whatever their order in the machine text.
    EXPECT_EQ(Names(list_), (std::vector<std::string>{"0000:02:00.0", "0000:02:00.1", "0000:07:00.0", "0002:00:00.0"}));
    std::vector<UINT32> families;
    for (TOSK_ADAPTER_NODE *node = list_; node != nullptr; node = _ToskNextAdapter(node)) {
        families.push_back(VekGetDeviceFamily(ToskGetDeviceLocationStruct(node)));
        const VEK_STATUS status = ToskInitializeAdapter(0x60000000, node);
        // Whether the other families open is left undecided here; status and handle only have to
        // agree. Comparing with TRUE turns the BOOLEAN into a bool for the outer comparison.
        EXPECT_EQ(status == VEK_SUCCESS, _VekIsHandleValid(ToskGetAdapterHandle(node)) == TRUE) << Name(node);
        EXPECT_EQ(status == VEK_SUCCESS, ToskGetAdapterHandle(node) != nullptr) << Name(node);
    }
    // In list order: device 0xF601 gives 6, 0xF201 gives 2, 0xF101 gives 1, and the test module's
    // function gives 9.
    EXPECT_EQ(families, (std::vector<UINT32>{6, 2, 1, 9}));
    // Index 3 is 0002:00:00.0, the test module's function and the one node here that has to open.
    EXPECT_TRUE(_VekIsHandleValid(ToskGetAdapterHandle(ToskGetNthAdapter(list_, 3))));
    ToskFreeAdapterList(&list_);
    EXPECT_EQ(OpenAdapters(), 0u);
    EXPECT_EQ(module_.LiveRecords, 0);
}

TEST_P(ToskOnMachine, ListTypesAndTheCallersFilter) {
    const std::vector<std::string> all = {"0000:00:1f.0", "0000:01:00.0", "0000:03:00.0",
                                          "0000:05:00.0", "0000:05:00.1", "0001:02:00.0"};
    // Everything except 0000:00:1f.0, whose class is 0x060100. The other functions name no class
    // in the machine text and count as network devices.
    const std::vector<std::string> network = {"0000:01:00.0", "0000:03:00.0", "0000:05:00.0", "0000:05:00.1",
                                              "0001:02:00.0"};
    TOSK_ADAPTER_FILTER_ENTRY other_maker[] = {{0x7E57, 0xFFFF, 0xFFFF, 0xFFFF}};
    // The entries are alternatives: the first matches no function of the machine, and 0xFFFF
    // matches any value, so the second lets all of them through.
    TOSK_ADAPTER_FILTER_ENTRY everything[] = {{0x1234, 0x1234, 0x1234, 0x1234}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
    // All four fields of an entry must match. 0000:03:00.0 has subsystem vendor 0x7E57 but not
    // subsystem device 0x0001, so the first entry drops it; the second takes the four functions
    // 0x7357:0x2468, whose subsystem vendor is 0.
    TOSK_ADAPTER_FILTER_ENTRY subsystem[] = {{0xFFFF, 0xFFFF, 0x7E57, 0x0001}, {0x7357, 0x2468, 0x0000, 0xFFFF}};
    const struct {
        TOSK_ADAPTER_LIST_TYPE type;
        TOSK_ADAPTER_FILTER_ENTRY *filter;
        UINT32 entries;
        // An empty vector also sets the expected status and a null list pointer: a scan that finds
        // nothing answers with an error and not with an empty list.
        std::vector<std::string> expected;
    } cases[] = {
        {TOSK_LIST_ALL_DEVICES, nullptr, 0, all},
        {TOSK_LIST_NETWORK_DEVICES, nullptr, 0, network},
        {TOSK_LIST_SUPPORTED_DEVICES, nullptr, 0, kSupported},
        {TOSK_LIST_NVM_UPDATE_DEVICES, nullptr, 0, {}},
        {5, nullptr, 0, {}},
        {0, nullptr, 0, {}},
        {TOSK_LIST_ALL_DEVICES, other_maker, 1, {"0000:03:00.0"}},
        {TOSK_LIST_SUPPORTED_DEVICES, other_maker, 1, {}},  // the list type decides first
        {TOSK_LIST_NETWORK_DEVICES, everything, 2, network},
        {TOSK_LIST_ALL_DEVICES, subsystem, 2, kSupported},
        {TOSK_LIST_ALL_DEVICES, other_maker, 0, all},  // a filter without entries is ignored
    };
    for (const auto &c : cases) {
        Global_UserAdapterFilter = c.filter;
        Global_UserAdapterFilterSize = c.entries;
        // Each case generates into the list_ of the case before, so the run also covers replacing
        // a full list by an empty result and the reverse.
        const VEK_STATUS status = ToskGenerateAdapterList(c.type, FALSE, &list_);
        EXPECT_EQ(status, c.expected.empty() ? VEK_STATUS{TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED} : VEK_STATUS{VEK_SUCCESS}) << c.type;
        EXPECT_EQ(Names(list_), c.expected) << "type " << c.type << ", " << c.entries << " filter entries";
        EXPECT_EQ(list_ == nullptr, c.expected.empty());
    }
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB7016), "Adapter list was not generated");
    EXPECT_EQ(OpenAdapters(), 0u);
}

TEST_P(ToskOnMachine, AMachineWithoutFunctionsGivesNoList) {
    TearDown();
    Load(R"({"functions": []})");
    TOSK_ADAPTER_NODE *stale = nullptr;
    // The location is added although the machine has no function there: without opening, the node
    // does not need the device to exist.
    ASSERT_NE(ToskAddDeviceLocationToList(&stale, _VekMakePciLocation(0, 1, 0, 0), nullptr, FALSE, 0), nullptr);
    list_ = stale;  // generating into a list frees the old one first
    EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_ALL_DEVICES, FALSE, &list_), TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_ALL_DEVICES, FALSE, nullptr), VEK_INVALID_PARAMETER);
}

// A scan that opens nodes lists the ones that fail to open with no handle; freeing releases exactly the open.
TEST_P(ToskOnMachine, ScanThatOpensListsFailedOpensWithoutHandle) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_ALL_DEVICES, TRUE, &list_), VEK_SUCCESS);
    // All six functions are listed, but only the four the test module claims get a handle.
    // 0000:00:1f.0 and 0000:03:00.0 stay in the list closed.
    ASSERT_EQ(ToskGetNumberOfAdaptersInList(list_), 6u);
    std::vector<std::string> open;
    for (TOSK_ADAPTER_NODE *node = list_; node != nullptr; node = _ToskNextAdapter(node)) {
        if (ToskGetAdapterHandle(node) == nullptr) continue;
        open.push_back(Name(node));
        EXPECT_EQ(ToskGetVekInitFlags(node), 0u);
        // The context is the list element, never the scan's temporary node.
        EXPECT_EQ(VekGetAdapterAppContext(ToskGetAdapterHandle(node)), node);
        EXPECT_EQ(ToskGetAdapterNodeFromHandle(ToskGetAdapterHandle(node), list_), node);
    }
    EXPECT_EQ(open, kSupported);
    EXPECT_EQ(OpenAdapters(), 4u);
    ToskFreeAdapterList(&list_);
    EXPECT_EQ(OpenAdapters(), 0u);
    // One release for each open adapter. A higher count would mean that the scan opened one twice
    // or that freeing touched a closed node.
    EXPECT_EQ(module_.Releases, 4);
    EXPECT_EQ(module_.LiveRecords, 0);
}

TEST_P(ToskOnMachine, FreeingAPartlyOpenListReleasesTheOpenNodes) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    // Indexes 1 and 3 are opened and 0 and 2 left closed, so freeing meets closed and open nodes
    // in turn and may not stop at the first closed one.
    ASSERT_EQ(ToskInitializeAdapter(0x20000000, ToskGetNthAdapter(list_, 1)), VEK_SUCCESS);
    ASSERT_EQ(ToskInitializeAdapter(0x20000000, ToskGetNthAdapter(list_, 3)), VEK_SUCCESS);
    EXPECT_EQ(OpenAdapters(), 2u);
    ToskFreeAdapterList(&list_);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(OpenAdapters(), 0u);
    EXPECT_EQ(module_.Releases, 2);
}

// An element that cannot be appended does not take its open adapter with it into oblivion.
TEST_P(ToskOnMachine, AnElementThatCannotBeAppendedReleasesItsAdapter) {
    // Only allocations of exactly this size are refused, so the adapters still open and the
    // failure comes when the list element is made.
    g_refused_size = sizeof(TOSK_ADAPTER_LIST_ELEMENT);
    EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, TRUE, &list_),
              TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(OpenAdapters(), 0u);
    // Four releases show that all four supported adapters were opened, and that the scan went on
    // after the first refused element.
    EXPECT_EQ(module_.Releases, 4);
    EXPECT_EQ(module_.LiveRecords, 0);
    // Adding a single known location with opening must clean up in the same way as the scan.
    TOSK_ADAPTER_NODE *added = ToskAddDeviceLocationToList(&list_, _VekMakePciLocation(0, 1, 0, 0), nullptr, TRUE, 0);
    EXPECT_EQ(added, nullptr);
    EXPECT_EQ(OpenAdapters(), 0u);
    g_refused_size = 0;
}

TEST_P(ToskOnMachine, OpeningTwiceReleasesTheFirstHandle) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 2);
    // The filler shows whether an open wrote the address: it has to survive the open with flags 0
    // and be gone after the one with 0x20000000.
    std::memset(node->PermanentNetAddress, 0xEE, 6);
    ASSERT_EQ(ToskInitializeAdapter(0, node), VEK_SUCCESS);
    EXPECT_EQ(node->PermanentNetAddress[0], 0xEE);  // flags 0 read no address
    // Opens the node again without a release in between. The old adapter must go by itself, which
    // leaves one open adapter, one release and one live record.
    ASSERT_EQ(ToskInitializeAdapter(0x20000000, node), VEK_SUCCESS);
    EXPECT_EQ(node->PermanentNetAddress[0], module_.Mac[0]);
    EXPECT_TRUE(_VekIsHandleValid(ToskGetAdapterHandle(node)));
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_EQ(module_.Releases, 1);
    EXPECT_EQ(module_.LiveRecords, 1);
    EXPECT_EQ(ToskReleaseAdapter(node), VEK_SUCCESS);
    EXPECT_EQ(ToskReleaseAdapter(node), VEK_INVALID_PARAMETER);  // nothing left to release
    EXPECT_EQ(OpenAdapters(), 0u);
}

TEST_P(ToskOnMachine, OpensThatFailLeaveTheNodeClosed) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_ALL_DEVICES, FALSE, &list_), VEK_SUCCESS);
    // In the list of all devices index 2 is 0000:03:00.0 and index 1 is 0000:01:00.0, the first
    // function the test module claims. The name check guards that assumption.
    TOSK_ADAPTER_NODE *unclaimed = ToskGetNthAdapter(list_, 2);
    ASSERT_EQ(Name(unclaimed), "0000:03:00.0");
    EXPECT_EQ(ToskInitializeAdapter(0x60000000, unclaimed), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(ToskGetAdapterHandle(unclaimed), nullptr);

    module_.FailInitialize = true;
    TOSK_ADAPTER_NODE *claimed = ToskGetNthAdapter(list_, 1);
    EXPECT_EQ(ToskInitializeAdapter(0x60000000, claimed), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(ToskGetAdapterHandle(claimed), nullptr);
    EXPECT_EQ(OpenAdapters(), 0u);
    // The module's initialisation failed after the adapter was claimed, so both the table slot and
    // the module's record have to be given back.
    EXPECT_EQ(module_.LiveRecords, 0);

    // A failed open must not spoil the node: the same one opens once the module answers normally.
    module_.FailInitialize = false;
    EXPECT_EQ(ToskInitializeAdapter(0x60000000, claimed), VEK_SUCCESS);
    EXPECT_EQ(OpenAdapters(), 1u);
}

TEST_P(ToskOnMachine, KnownLocationsAreAddedWithoutAScan) {
    const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 5, 0, 1);
    // Adding to a null list makes the new node its head. TRUE opens it at once with the flags
    // given last, here the bit that reads the station address.
    TOSK_ADAPTER_NODE *first = ToskAddDeviceLocationToList(&list_, location, nullptr, TRUE, 0x20000000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list_, first);
    EXPECT_TRUE(_VekIsHandleValid(ToskGetAdapterHandle(first)));
    EXPECT_EQ(first->PermanentNetAddress[5], module_.Mac[5]);
    EXPECT_EQ(first->DeviceInfo.DeviceId, 0x2468);
    EXPECT_EQ(first->VekDevice.VendorId, 0x7357);

    TOSK_ADAPTER_NODE *second = ToskAddPciLocationToList(&list_, _VekMakePciLocation(0, 3, 0, 0), nullptr, FALSE, 0);
    ASSERT_NE(second, nullptr);
    // Nodes added by hand go to the end and are not sorted: 0000:03:00.0 stands behind
    // 0000:05:00.1.
    EXPECT_EQ(ToskGetNthAdapter(list_, 1), second);
    EXPECT_EQ(second->DeviceInfo.VendorId, 0x7E57);
    EXPECT_EQ(second->DeviceInfo.SubsystemVendorId, 0x7E57);
    EXPECT_EQ(ToskGetAdapterHandle(second), nullptr);

    TOSK_ADAPTER_NODE described;
    // Fills the node with a pattern so that the null handle checked below must have been written
    // by the call. The cast to void pointer keeps compilers from warning about memset on a class
    // type.
    std::memset(static_cast<void *>(&described), 0xCC, sizeof(described));
    EXPECT_EQ(ToskGenerateAdapterNode(nullptr, &described), VEK_INVALID_PARAMETER);
    VEK_DEVICE_LOCATION plain = _VekMakePciLocation(1, 2, 0, 0);
    EXPECT_EQ(ToskGenerateAdapterNode(&plain, &described), VEK_SUCCESS);
    EXPECT_EQ(described.AdapterHandle, nullptr);
    EXPECT_EQ(described.DeviceInfo.DeviceId, 0x2468);
    EXPECT_EQ(described.DeviceLocation.Pci.Segment, 1u);

    ToskFreeAdapterList(&list_);
    EXPECT_EQ(OpenAdapters(), 0u);
}

// ---- Interrupt-test data ------------------------------------------------------------------------------------

VEK_STATUS MsixMask5(VEK_ADAPTER_HANDLE, UINT32 *Mask, VEK_PHYSICAL_ADDRESS *Table, UINT32 *Offset, UINT32 *Capability,
                     BOOLEAN *Present) {
    *Mask = 0x5;
    *Table = 0xC0010000;
    *Offset = 0x10000;
    *Capability = 0x70;
    *Present = TRUE;
    return VEK_SUCCESS;
}
// Reports MSI at 0x50, while MsixMask5 reports MSI-X at 0x70, so the test would notice the two
// offsets being swapped.
VEK_STATUS MsiPresent(VEK_ADAPTER_HANDLE, UINT32 *Capability, BOOLEAN *Present) {
    *Capability = 0x50;
    *Present = TRUE;
    return VEK_SUCCESS;
}

// Counts the DMA blocks in use in the whole table. Callers compare with an earlier count, as
// blocks of other owners may be in it.
UINT32 DmaBlocks() {
    UINT32 used = 0;
    for (const VEK_LINUX_DMA_PCI_MEMORY_ENTRY &entry : Global_LinuxDmaPciMemoryTable) used += entry.Used != 0;
    return used;
}

// The vectors and both message pages belong to the node: a second call replaces them, the release frees them.
TEST_P(ToskOnMachine, InterruptDataIsReplacedAndFreedWithTheAdapter) {
    if (GetParam()) GTEST_SKIP() << "DMA memory needs the driver";
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
    ASSERT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(node);
    // The slots are set in the open handle, after ToskInitializeAdapter, because the module itself
    // fills neither.
    handle->NdiFunctions.VekFuncGetMsiXCapabilities = MsixMask5;
    handle->NdiFunctions.VekFuncGetMsiCapabilities = MsiPresent;
    const UINT32 before = DmaBlocks();

    for (int call = 0; call < 2; ++call) {
        ToskSetExtendedInterruptCapabilities(node);
        const TOSK_INTERRUPT_INFO &info = node->InterruptInfo;
        // Mask 0x5 has bits 0 and 2 set, so two vectors are made, with VectorBit 0x1 and 0x4.
        ASSERT_EQ(info.MsixVectorCount, 2u);
        ASSERT_NE(info.MsixVectors, nullptr);
        ASSERT_NE(info.MsixMessagePage, nullptr);
        EXPECT_EQ(info.MsixVectors[0].VectorBit, 0x1u);
        EXPECT_EQ(info.MsixVectors[0].InverseMask, ~0x1u);
        EXPECT_EQ(info.MsixVectors[0].MessageSlot, info.MsixMessagePage);
        EXPECT_EQ(info.MsixVectors[1].VectorBit, 0x4u);
        // Message slots are 4 bytes each and follow the vector's index, not its bit number: bit 2
        // is the second vector and lies at offset 4, not 8. The message addresses step in the same
        // way.
        EXPECT_EQ(info.MsixVectors[1].MessageSlot, static_cast<UINT8 *>(info.MsixMessagePage) + 4);
        EXPECT_EQ(info.MsixVectors[1].MessageAddress, info.MsixVectors[0].MessageAddress + 4);
        EXPECT_NE(info.MsixVectors[0].MessageAddress, 0u);
        EXPECT_EQ(info.MsixTableOffset, 0x10000u);
        EXPECT_EQ(info.MsixCapabilityOffset, 0x70u);
        EXPECT_NE(info.MsiMessagePage, nullptr);
        EXPECT_NE(info.MsiMessagePagePhysical, 0u);
        EXPECT_EQ(info.MsiCapabilityOffset, 0x50u);
        // One block is the MSI-X page and one the MSI page. The count is the same after the second
        // call, which shows that the first pair was freed; otherwise it would be before + 4.
        EXPECT_EQ(DmaBlocks(), before + 2) << "call " << call;
    }

    EXPECT_EQ(ToskReleaseAdapter(node), VEK_SUCCESS);
    EXPECT_EQ(DmaBlocks(), before);
    EXPECT_EQ(node->InterruptInfo.MsixVectors, nullptr);
    EXPECT_EQ(node->InterruptInfo.MsixVectorCount, 0u);
    EXPECT_EQ(node->InterruptInfo.MsiMessagePage, nullptr);
}

TEST_P(ToskOnMachine, AnAdapterWithoutMsiXGetsNoVectors) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
    ASSERT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS);
    ToskSetExtendedInterruptCapabilities(node);  // the module fills neither capability slot
    EXPECT_EQ(node->InterruptInfo.MsixVectorCount, 0u);
    EXPECT_EQ(node->InterruptInfo.MsixVectors, nullptr);
    EXPECT_EQ(node->InterruptInfo.MsiMessagePage, nullptr);
    // A null node has to be accepted without a crash; the call returns nothing to check.
    ToskSetExtendedInterruptCapabilities(nullptr);
}

// The receive-queue array keeps the length it was opened with, whatever the module reports later.
UINT32 EightQueues(VEK_ADAPTER_HANDLE) { return 8; }
TEST_P(ToskOnMachine, QueueIndexesAreCheckedAgainstTheNodesArray) {
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
    ASSERT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS);
    // Comes from the library's own allocator because ToskReleaseAdapter frees the array together
    // with the node's adapter.
    node->RxQueueArray = static_cast<TOSK_RX_QUEUE_ENTRY *>(
        _VekAllocateMemory(2 * sizeof(TOSK_RX_QUEUE_ENTRY), __FILE__, __LINE__));
    node->RxQueueCount = 2;
    node->RxQueueArray[1].PacketsReceived = 11;
    // The module now claims 8 queues while the array holds 2, so index 5 passes a check against
    // the module but not one against the node.
    ToskGetAdapterHandle(node)->NdiFunctions.VekFuncGetRxQueueCount = EightQueues;
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node, 1), 11u);
    // Reading a queue past the array answers 0, while enabling one is refused with an error.
    // TOSK_ALL_QUEUES_ON is no index and is exempt from the range check.
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node, 5), 0u);
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node, 5), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node, TOSK_ALL_QUEUES_ON), VEK_SUCCESS);
    EXPECT_EQ(ToskReleaseAdapter(node), VEK_SUCCESS);
    EXPECT_EQ(node->RxQueueArray, nullptr);
    EXPECT_EQ(node->RxQueueCount, 0u);
}

}  // namespace

}  // namespace diag_tosk_sim_test
