// The 10 Gb back end's test table and supported-test list, table-driven over their records of adapter facts:
// each generation and edge case gives, slot by slot, the rows the table names (stored or pending), and the list
// its ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "prax_d.h"
#include "prax_d_cable.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"

namespace module3_prax_d_test {

namespace {

using Table = std::map<UINT32, std::string>;

// Runs the slot chooser on one set of facts and turns its array into a map from slot number to
// function name, the form in which the expected tables are written. An empty slot gets no key, so
// comparing two maps finds an extra row as well as a missing or wrong one.
Table Describe(const PRAX_DIAG_FACTS &Facts) {
    // The array starts uninitialised and the loop below reads every entry, so the chooser has to
    // write all TOSK_SLOT_COUNT of them, with a null Name for each slot it leaves empty.
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskPraxChooseSlots(&Facts, choices);
    Table table;
    for (UINT32 i = 0; i < TOSK_SLOT_COUNT; ++i) {
        // The null check must come before the string is built, because constructing a std::string
        // from a null pointer is undefined.
        if (choices[i].Name == nullptr) continue;
        // The key is the slot number, not the array index: index 0 is TOSK_FIRST_SLOT. The suffix
        // makes a pending row differ from the plain name in an expected table, so a row that falls
        // back to pending fails the comparison.
        table[i + TOSK_FIRST_SLOT] = std::string(choices[i].Name) + (choices[i].Pending ? " (pending)" : "");
    }
    return table;
}

PRAX_DIAG_FACTS Facts(VEK_MAC_TYPE G, bool TxRx = false, UINT32 Phy = 0, UINT32 Layers = 0, bool TimeSync = false) {
    // Value initialisation zeroes any field that has no parameter here, so a case depends only on
    // the facts it names.
    PRAX_DIAG_FACTS facts{};
    facts.Generation = G;
    facts.TxRx = TxRx ? TRUE : FALSE;
    facts.PhyType = Phy;
    facts.PhysicalLayers = Layers;
    facts.TimeSyncGranted = TimeSync ? TRUE : FALSE;
    return facts;
}

// The m402 (g = 0x30002) opened as the byte-order tool opens it: without init flag bit 31.
const Table kM402 = {
    {2, "_ToskPraxLoopback"},
    {3, "_ToskGenericTransmitAndReceiveSamePacket"},
    {4, "_ToskGenericTransmitSamePacket"},
    {5, "_ToskCustomBlastTransmit"},
    {7, "_ToskPraxUpdateTxStats"},
    {8, "_ToskPraxAllocateHwStats"},
    {9, "_ToskPraxGetDefaultLinkSettings"},
    {10, "_ToskPraxGetIeeeStats"},
    {12, "_ToskPraxReceiveAndCheckIpv4Checksum"},
    {13, "_ToskPraxAdapterSpecificInit"},
    {14, "_ToskPraxTestIovMailbox"},
    {15, "_ToskPraxValidateSctpTxRxOffload"},
    {16, "_ToskPraxConfigureTupleFiltersForTest"},
    {17, "_ToskGenericSetupVMDqForTest"},
    {18, "_ToskPraxTestLoopback"},
    {21, "_ToskPraxTestMacLoopback"},
    {23, "_ToskPraxTestTransceiverLoopback"},
    {24, "_ToskPraxm402TestAdapterRegisters"},
    {25, "_ToskPraxTestAdapterInterrupt"},
    {26, "_ToskPraxTestFifo"},
    {27, "_ToskGenericTestForLink"},
    {28, "_ToskGenericTestTransmit"},
    {29, "_ToskGenericTestBlastTransmit"},
    {30, "_ToskGenericTestReceive"},
    {31, "_ToskGenericPerformBerTransmit"},
    {32, "_ToskGenericPerformBerReceive"},
    {33, "_ToskGenericTestTransmitAndReceive"},
    {34, "_ToskGenericTestSender"},
    {35, "_ToskGenericTestResponder"},
    {36, "_ToskPraxTestEeprom"},
    {39, "_ToskGenericTestTransmitAndReceiveLockStep"},
    {40, "_ToskGenericTestTransmitAndReceiveIncPayload"},
    {48, "_ToskPraxPreconfiguredLoopbackTest"},
    {49, "_ToskPraxPreconfiguredExtendedLoopbackTest"},
    {51, "_ToskGenericTestTxChecksumOffload"},
    {52, "_ToskGenericTestVlan"},
    {54, "_ToskGenericTestVMDqSupportInHw"},
    {55, "_Toskm402TestDceArbiters"},
    {56, "_Toskm402TestMultipleRxQueues"},
    {57, "_ToskGenericTestRxChecksumOffload"},
    {58, "_ToskPraxTestNfsPacketIdentification"},
    {61, "_ToskGenericTestMacSecOffload"},
    {62, "_ToskGenericTestIpSecOffload"},
    {63, "_ToskGenericTestIpSecWithTsoOffload"},
    {65, "_ToskGenericTestBcnRx"},
    {66, "_ToskGenericTestBcnTx"},
    {67, "_ToskGenericTestIov"},
    {68, "_ToskGenericTestTimeSyncSupportinHw"},
    {69, "_ToskGenericTestWakeUpFilters"},
    {70, "_ToskGenericTestSctpTxCrcOffload"},
    {71, "_ToskGenericTestSctpRxCrcOffload"},
    {72, "_ToskGenericTestRxFilters"},
    {73, "_ToskGenericTestRscOffload"},
    {74, "_ToskPraxTestFcoeTxCrcOffload"},
    {77, "_ToskCalculateCurrentWireSpeed"},
    {78, "_ToskPraxGetTotalBytesTransmitted"},
    {79, "_ToskPraxGetTotalBytesReceived"},
    {80, "_ToskPraxGetSupportedTests"},
    {81, "_ToskPraxExternalLoopbackTest"},
    {84, "_ToskPraxTestFanFailure"},
    {85, "_ToskGenericTestTupleOffload"},
    {86, "_ToskGenericTestRssOffload"},
    {87, "_ToskGenericTestFcoeTxRxFeatures"},
    {88, "_ToskPraxTestMsiXInterrupts"},
    {89, "_ToskGenericTestFlowDirectorOffload"},
    {94, "_ToskPraxTestMemoryShorts"},
    {95, "_ToskPraxTestEcc"},
};

// The fourth generation's changes from the m402's table, shared by its variants and the virtual functions.
const Table kFourth = {{16, ""},
                       {24, "_ToskPraxM403TestAdapterRegisters"},
                       {58, ""},
                       {68, "_ToskM404TestTimeSyncSupportinHw"},
                       {85, ""},
                       {90, "_ToskGenericTestNvgreFiltering"},
                       {91, "_ToskGenericTestNvgreOffload"},
                       {92, "_ToskGenericTestVxlanFiltering"},
                       {93, "_ToskGenericTestVxlanOffload"},
                       {101, "_ToskM403TestShadowRam"},
                       {102, "_ToskM404TestDmac"},
                       {106, "_ToskM404ConfigureFiltersForTunneledPackets"}};

// Lays More over a copy of Base, with More winning where both name a slot. An empty name is copied
// like any other, so Plus(kFourth, {{66, ""}}) carries a removal of slot 66 that takes effect only
// when RowsSlotBySlot applies the changes. Base is taken by value, which leaves the shared kFourth
// untouched.
Table Plus(Table Base, const Table &More) {
    for (const auto &entry : More) Base[entry.first] = entry.second;
    return Base;
}

// One row of the table test: the facts given to the chooser and the expected result, written as
// differences from kM402.
struct TableCase {
    const char *Name;
    PRAX_DIAG_FACTS Given;
    // A name replaces or adds the slot's row, and an empty string says that the slot must be
    // absent.
    Table Changes;
};

// These cases copy kFourth while static objects are being initialised, so kFourth has to be
// defined above them in the same source. Among the TXRX cases, PHY types 2 and 6 add slots 19, 44
// and 96, while type 4 with layer 0x800 adds slot 44 alone, and type 4 with an empty layer set
// adds nothing.
const TableCase kTables[] = {
    {"m402 without bit 31: no PHY loopback, cable or alarm slot", Facts(0x30002), {}},
    {"first generation",
     Facts(0x30001),
     {{16, ""}, {24, "_ToskPraxTestAdapterRegisters"}, {55, "_ToskGenericTestDceArbiters"},
      {56, "_ToskPraxTestMultipleRxQueues"}, {61, ""}, {62, ""}, {63, ""}, {65, ""}, {66, ""}, {67, ""},
      {68, ""}, {69, ""}, {70, ""}, {71, ""}, {73, ""}, {74, ""}, {85, ""}, {86, ""}, {87, ""}, {89, ""}, {95, ""}}},
    {"third generation",
     Facts(0x30003),
     {{24, "_ToskPraxM403TestAdapterRegisters"}, {101, "_ToskM403TestShadowRam"}}},
    {"fourth generation", Facts(0x30004), kFourth},
    {"system-on-chip x: NVM autoload", Facts(0x30005),
     Plus(kFourth, {{76, "_ToskM404emVerifyNvmAutoload"}})},
    {"system-on-chip a: no congestion transmit test", Facts(0x30006), Plus(kFourth, {{66, ""}})},
    {"virtual function", Facts(0x30064), Plus(kFourth, {{66, ""}})},
    {"TXRX with the first copper PHY: PHY loopback, its cable grade, the alarm",
     Facts(0x30002, true, 2),
     {{19, "_ToskPraxTestPhyLoopback"}, {44, "_ToskPraxGetCableQuality"},
      {96, "_ToskPraxCheckHwAlarm"}}},
    {"TXRX with an external copper PHY",
     Facts(0x30002, true, 6),
     {{19, "_ToskPraxTestPhyLoopback"}, {44, "_ToskPraxGetCableQualityAq"},
      {96, "_ToskPraxCheckHwAlarm"}}},
    {"TXRX on a serial link (10GBASE-KR)", Facts(0x30002, true, 4, 0x800),
     {{44, "_ToskPraxGetCableQualitySerialLink"}}},
    {"TXRX on 10GBASE-T without a known PHY: no cable grade", Facts(0x30002, true, 0, 0x1), {}},
    {"TXRX on a set that could not be read: no cable grade", Facts(0x30002, true, 4, 0), {}},
    {"full time sync granted: master and slave tests",
     Facts(0x30002, false, 0, 0, true),
     {{37, "_ToskGenericTestTimesyncMasterMode"}, {38, "_ToskGenericTestTimesyncSlaveMode"}}},
};

class PraxTable : public ::testing::TestWithParam<TableCase> {};

// Builds the full expected table from a copy of kM402 and the case's changes. For the third
// generation, slot 24 gets another name and slot 101 is added, while every other m402 row must
// still be there unchanged.
TEST_P(PraxTable, RowsSlotBySlot) {
    Table expected = kM402;
    for (const auto &[slot, name] : GetParam().Changes) {
        if (name.empty()) {
            expected.erase(slot);
        } else {
            expected[slot] = name;
        }
    }
    EXPECT_EQ(Describe(GetParam().Given), expected);
}

// No name generator is passed, so gtest labels each case with its index in kTables: 0 is the m402
// without bit 31 and 2 the third generation. Inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(EdgeCases, PraxTable, ::testing::ValuesIn(kTables));

// Sweeps the facts that add rows, with TXRX on, every layer bit set and time sync granted, over 7
// generations and 9 PHY types. That gives 63 tables, each checked for 26 slots. A new row in one
// of these slots means taking its number out of the list.
TEST(PraxTableNeverFills, SlotsOfOtherFamiliesStayEmpty) {
    const UINT32 never[] = {6,  11, 20, 22, 41, 42, 43, 45,  46,  47,  50,  53,  59,
                            60, 64, 75, 82, 83, 97, 98, 99, 100, 103, 104, 105, 107};
    for (VEK_MAC_TYPE g : {0x30001u, 0x30002u, 0x30003u, 0x30004u, 0x30005u, 0x30006u, 0x30064u}) {
        for (UINT32 phy = 0; phy <= 8; ++phy) {
            const Table table = Describe(Facts(g, true, phy, 0xFFFFFFFF, true));
            // The failure message prints the generation in decimal, so 0x30004 appears as 196612.
            for (UINT32 slot : never) EXPECT_EQ(table.count(slot), 0u) << g << " " << phy << " " << slot;
        }
    }
}

// Describe compares names only. This test goes on through _ToskStoreSlotChoices and compares
// addresses, so a row whose name is right but whose function or table field is wrong fails here.
TEST(PraxTableStore, StoredRowsHoldTheFunctions) {
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    const PRAX_DIAG_FACTS facts = Facts(0x30004);
    _ToskPraxChooseSlots(&facts, choices);
    TOSK_FUNCTION_TABLE table;
    // Zeroed first, so that a field the store step does not write reads as null and not as stack
    // garbage.
    std::memset(static_cast<void *>(&table), 0, sizeof table);
    _ToskStoreSlotChoices(choices, &table);
    EXPECT_EQ(table.ToskFuncTestForLink, &_ToskGenericTestForLink);
    EXPECT_EQ(table.ToskFuncCustomBlastTransmit, &_ToskCustomBlastTransmit);
    EXPECT_EQ(table.ToskFuncAdapterSpecificInit, &_ToskPraxAdapterSpecificInit);
    EXPECT_EQ(table.ToskFuncGetIeeeStats, &_ToskPraxGetIeeeStats);
    EXPECT_EQ(table.ToskFuncTestMacLoopback, &_ToskPraxTestMacLoopback);
    // This row differs between the m402 and the fourth generation, so it also shows that the
    // choice made for 0x30004 reaches the stored table.
    EXPECT_EQ(table.ToskFuncTestTimeSyncOffload, &_ToskM404TestTimeSyncSupportinHw);
}

// The cable-quality grades were the last rows to come: none is pending, and each kind's grade is stored.
TEST(PraxPending, NoRowIsPendingAndEachCableKindHasItsGrade) {
    // Starts at a value other than the expected 0, so the check below passes only if the call
    // really writes the count. The returned pointer must be non-null even though there are no
    // rows.
    UINT32 count = 7;
    EXPECT_NE(_ToskPraxPendingSlots(&count), nullptr);
    EXPECT_EQ(count, 0u);
    // The grade is held as void * so that one field can stand for any of the three functions or
    // for none.
    struct Kind {
        UINT32 phyType, layers;
        void *grade;
    };
    // Types 3 and 6 share one grade. The two rows of type 5 differ only in their layers: 0x0800
    // selects the serial-link grade, and an empty set leaves the field null.
    const Kind kinds[] = {{2, 0, reinterpret_cast<void *>(&_ToskPraxGetCableQuality)},
                          {3, 0, reinterpret_cast<void *>(&_ToskPraxGetCableQualityAq)},
                          {6, 0, reinterpret_cast<void *>(&_ToskPraxGetCableQualityAq)},
                          {5, 0x0800, reinterpret_cast<void *>(&_ToskPraxGetCableQualitySerialLink)},
                          {5, 0, nullptr}};
    for (const Kind &kind : kinds) {
        PRAX_DIAG_FACTS facts{};
        facts.Generation = 0x30002;
        facts.TxRx = TRUE;
        facts.PhyType = kind.phyType;
        facts.PhysicalLayers = kind.layers;
        TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
        _ToskPraxChooseSlots(&facts, choices);
        TOSK_FUNCTION_TABLE table;
        std::memset(static_cast<void *>(&table), 0, sizeof table);
        _ToskStoreSlotChoices(choices, &table);
        EXPECT_EQ(reinterpret_cast<void *>(table.ToskFuncGetCableQuality), kind.grade) << kind.phyType;
    }
}

// ---- The supported-test list --------------------------------------------------------------------------------------

PRAX_LIST_FACTS List(VEK_MAC_TYPE G, UINT32 Media = 3, UINT32 Layers = 0x80) {
    // The default media and layers are those of the backplane case, and the other facts start at
    // zero or FALSE. List(0x30002) is therefore the baseline from which most cases change a single
    // fact.
    PRAX_LIST_FACTS facts{};
    facts.Generation = G;
    facts.MediaType = static_cast<VEK_MEDIA_TYPE>(Media);
    facts.PhysicalLayers = Layers;
    return facts;
}
// Edits and returns its own copy of the facts. Change is a plain function pointer, so a lambda
// passed here cannot capture; the auto parameter in the cases is deduced from this signature.
PRAX_LIST_FACTS With(PRAX_LIST_FACTS Facts, void (*Change)(PRAX_LIST_FACTS &)) {
    Change(Facts);
    return Facts;
}

// Concatenates the parts in the order given and keeps duplicates, since the tests compare order
// and repetition as well as membership.
std::vector<UINT32> Join(std::initializer_list<std::vector<UINT32>> Parts) {
    std::vector<UINT32> all;
    for (const auto &part : Parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<UINT32> kHead = {1, 3, 4, 12, 5};
const std::vector<UINT32> kMiddle = {7, 11, 17, 18, 19, 20, 21, 22, 23};
const std::vector<UINT32> kQueues = {25, 26, 31, 44};
// The second and third generation cases use this block whole. The fourth generation,
// system-on-chip and virtual function cases spell out their own shorter runs, all without 32, so a
// change here does not reach them.
const std::vector<UINT32> kSecond = {32, 33, 34, 36, 37, 39, 28, 29, 27, 41, 40, 45, 46};
const std::vector<UINT32> kFourthOn = {50, 55, 57, 58, 59, 60};

struct ListCase {
    const char *Name;
    PRAX_LIST_FACTS Given;
    std::vector<UINT32> Expected;
};

// On fiber, id 8 depends on the whole layer set and not on single bits: exactly 0x1 or exactly 0x2
// leaves it out, while 0x3 and the empty set keep it. Optional ids have fixed places too: 63 goes
// before the head, and 6 or 8 just before 2.
const ListCase kLists[] = {
    {"m402 on the backplane", List(0x30002), Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
    {"blocked PHY reset", With(List(0x30002), [](auto &f) { f.PhyResetBlocked = TRUE; }), {1, 3}},
    {"flash at an address", With(List(0x30002), [](auto &f) { f.FlashAtNonZeroAddress = TRUE; }),
     Join({{63}, kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
    {"copper", List(0x30002, 0), Join({kHead, {6, 2}, kMiddle, {24}, kQueues, kSecond})},
    {"copper FPGA", With(List(0x30002, 0), [](auto &f) { f.IsFpga = TRUE; }),
     Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
    {"fiber whose set could not be read (empty)", List(0x30002, 1, 0),
     Join({kHead, {8, 2}, kMiddle, {24}, kQueues, kSecond})},
    {"fiber exactly 10GBASE-T", List(0x30002, 1, 0x1), Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
    {"fiber exactly 1000BASE-T", List(0x30002, 1, 0x2), Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
    {"fiber with both copper layers", List(0x30002, 1, 0x3), Join({kHead, {8, 2}, kMiddle, {24}, kQueues, kSecond})},
    {"the external-loopback device", With(List(0x30002), [](auto &f) { f.NodeDeviceId = PRAX_DEV_ID_EXTERNAL_LOOPBACK; }),
     Join({kHead, {8, 2}, kMiddle, {24}, kQueues, kSecond})},
    {"first generation", List(0x30001), Join({kHead, kMiddle, {24}, kQueues})},
    {"third generation", List(0x30003), Join({kHead, {8, 2}, kMiddle, {24}, kQueues, kSecond, {49}})},
    {"fourth generation with a KR PHY", With(List(0x30004), [](auto &f) { f.PhyType = 4; }),
     Join({kHead, {8, 2}, kMiddle, kQueues, {33, 34, 36, 37, 39, 28, 29, 27, 41, 40, 45, 46, 49}, kFourthOn, {6}})},
    {"system-on-chip x", List(0x30005),
     Join({kHead, {2}, kMiddle, kQueues, {33, 34, 36, 37, 39, 41, 40, 45, 46, 49}, kFourthOn, {64}})},
    {"virtual function", List(0x30064),
     Join({kHead, {2}, kMiddle, kQueues, {33, 36, 37, 39, 41, 40, 45, 46, 49}, kFourthOn})},
    {"time sync", With(List(0x30002), [](auto &f) { f.TimeSyncGranted = TRUE; }),
     Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond, {30}})},
    {"time sync on the device without it",
     With(List(0x30002), [](auto &f) {
         f.TimeSyncGranted = TRUE;
         // The grant is set as well, so the missing id 30 shows that the device id overrides it.
         // This rule reads SharedDeviceId, whereas the external-loopback case sets NodeDeviceId.
         f.SharedDeviceId = PRAX_DEV_ID_NO_TIME_SYNC;
     }),
     Join({kHead, {2}, kMiddle, {24}, kQueues, kSecond})},
};

class PraxList : public ::testing::TestWithParam<ListCase> {};

TEST_P(PraxList, IdsInTheirOrder) {
    UINT32 ids[67];
    // The count goes in as the capacity of ids and comes out as the length of the list. The
    // longest list expected here, the fourth generation with a KR PHY, has 40 ids and fits.
    UINT32 count = 67;
    EXPECT_EQ(_ToskPraxListSupportedTests(&GetParam().Given, &count, ids), VEK_SUCCESS);
    // A failed status check does not stop the test, so the clamp keeps the range inside ids even
    // if the count comes back larger than the array.
    EXPECT_EQ(std::vector<UINT32>(ids, ids + std::min(count, 67u)), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, PraxList, ::testing::ValuesIn(kLists));

TEST(PraxListProtocol, CapacityZeroWritesNothingAndCountsAll) {
    const PRAX_LIST_FACTS facts = List(0x30002);
    // The filler is not an id of any expected list, so an element that still holds it was not
    // written.
    UINT32 ids[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    UINT32 count = 0;
    EXPECT_EQ(_ToskPraxListSupportedTests(&facts, &count, ids), VEK_NOT_ENOUGH_SPACE);
    // The total for the baseline is 5 + 1 + 9 + 1 + 4 + 13 = 33 ids, reported in full whatever the
    // capacity was.
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(ids[0], 0xEEu);
    // The count must be set again before each call: the 33 left by the last one would be taken as
    // the capacity of a four-element array. With 3, the first three ids are stored and the fourth
    // element stays as it was.
    count = 3;
    EXPECT_EQ(_ToskPraxListSupportedTests(&facts, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(std::vector<UINT32>(ids, ids + 4), (std::vector<UINT32>{1, 3, 4, 0xEE}));
    const PRAX_LIST_FACTS blocked = With(List(0x30002), [](auto &f) { f.PhyResetBlocked = TRUE; });
    // A blocked PHY reset leaves only ids 1 and 3, so a capacity of 2 is an exact fit and must
    // succeed.
    count = 2;
    EXPECT_EQ(_ToskPraxListSupportedTests(&blocked, &count, ids), VEK_SUCCESS);
    EXPECT_EQ(count, 2u);
    count = 8;
    // A null array counts as no room even when the stated capacity of 8 would hold both ids, and
    // the count still reports the 2 needed. A null count is refused outright, as there is nowhere
    // to report to.
    EXPECT_EQ(_ToskPraxListSupportedTests(&blocked, &count, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(_ToskPraxListSupportedTests(&blocked, nullptr, ids), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace module3_prax_d_test
