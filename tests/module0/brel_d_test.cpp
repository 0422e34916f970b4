// The gigabit back end's test table and supported-test list, table-driven over their records of adapter facts:
// each edge case gives, slot by slot, the rows the table names (stored or pending), and the list its ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "brel_d.h"
#include "brel_d_cable.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"

namespace module0_brel_d_test {

namespace {

// A slot's choice as text: the function's name, with " (pending)" when its code is not part of this build.
using Table = std::map<UINT32, std::string>;

// Turns the chooser's array into a map keyed by slot number, so two tables can be compared with
// ==. The array is not initialised here, so the chooser has to write each of its TOSK_SLOT_COUNT
// entries, empty ones included.
Table Describe(const BREL_DIAG_FACTS &Facts) {
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskBrelChooseSlots(&Facts, choices);
    Table table;
    for (UINT32 i = 0; i < TOSK_SLOT_COUNT; ++i) {
        // An empty slot gets no key at all, so a slot filled by mistake and a slot missing by
        // mistake both make the maps unequal.
        if (choices[i].Name == nullptr) continue;
        // Array index 0 stands for slot TOSK_FIRST_SLOT, hence the offset. The suffix makes a
        // pending row differ from the plain name that the expected tables hold.
        table[i + TOSK_FIRST_SLOT] = std::string(choices[i].Name) + (choices[i].Pending ? " (pending)" : "");
    }
    return table;
}

// Builds facts with all else zeroed. Media counts only when TxRx is true: Facts(65, false, 0, 8)
// ends up with media type 0xFFFF, not 0, which is how the cases without bit 31 stay free of cable
// slots.
BREL_DIAG_FACTS Facts(VEK_MAC_TYPE M, bool TxRx = false, UINT32 Media = 0xFFFF, UINT32 P = 13) {
    BREL_DIAG_FACTS facts{};
    facts.MacType = M;
    facts.TxRx = TxRx ? TRUE : FALSE;
    facts.MediaType = static_cast<VEK_MEDIA_TYPE>(TxRx ? Media : 0xFFFF);
    facts.PhyType = P;
    return facts;
}

// The m144 (M = 65) opened as both tools open it: without init flag bit 31.
const Table kM144 = {
    {2, "_ToskBrelLoopback"},
    {3, "_ToskGenericTransmitAndReceiveSamePacket"},
    {4, "_ToskGenericTransmitSamePacket"},
    {6, "_ToskBrelSetupExternalLoopback"},
    {7, "_ToskBrelUpdateTxStats"},
    {8, "_ToskBrelAllocateHwStats"},
    {9, "_ToskBrelGetDefaultLinkSettings"},
    {10, "_ToskBrelGetIeeeStats"},
    {12, "_ToskBrelReceiveAndCheckIpv4Checksum"},
    {13, "_ToskBrelAdapterSpecificInit"},
    {14, "_ToskBrelTestIovMailbox"},
    {15, "_ToskBrelValidateSctpTxRxOffload"},
    {16, "_ToskBrelConfigureTupleFiltersForTest"},
    {17, "_ToskGenericSetupVMDqForTest"},
    {18, "_ToskBrelTestLoopback"},
    {19, "_ToskBrelTestPhyLoopback"},
    {21, "_ToskBrelTestMacLoopback"},
    {23, "_ToskBrelTestTransceiverLoopback"},
    {24, "_ToskM115TestAdapterRegisters"},
    {25, "_ToskBrelTestAdapterInterrupt"},
    {26, "_ToskGenericTestFifo"},
    {27, "_ToskGenericTestForLink"},
    {28, "_ToskGenericTestTransmit"},
    {30, "_ToskGenericTestReceive"},
    {31, "_ToskGenericPerformBerTransmit"},
    {32, "_ToskGenericPerformBerReceive"},
    {33, "_ToskGenericTestTransmitAndReceive"},
    {34, "_ToskGenericTestSender"},
    {35, "_ToskGenericTestResponder"},
    {36, "_ToskBrelTestEeprom"},
    {39, "_ToskGenericTestTransmitAndReceiveLockStep"},
    {40, "_ToskGenericTestTransmitAndReceiveIncPayload"},
    {45, "_ToskBrelTestFirmwareInterface"},
    {46, "_ToskBrelTestGvr"},
    {47, "_ToskBrelGetGvrStatus"},
    {48, "_ToskBrelPreconfiguredLoopbackTest"},
    {49, "_ToskBrelPreconfiguredExtendedLoopbackTest"},
    {50, "_ToskM115TestCircuitBreakerFilter"},
    {51, "_ToskGenericTestTxChecksumOffload"},
    {52, "_ToskGenericTestVlan"},
    {54, "_ToskGenericTestVMDqSupportInHw"},
    {55, "_ToskGenericTestDceArbiters"},
    {57, "_ToskGenericTestRxChecksumOffload"},
    {61, "_ToskGenericTestMacSecOffload"},
    {62, "_ToskGenericTestIpSecOffload"},
    {63, "_ToskGenericTestIpSecWithTsoOffload"},
    {65, "_ToskGenericTestBcnRx"},
    {66, "_ToskGenericTestBcnTx"},
    {68, "_ToskGenericTestTimeSyncSupportinHw"},
    {69, "_ToskGenericTestWakeUpFilters"},
    {70, "_ToskGenericTestSctpTxCrcOffload"},
    {71, "_ToskGenericTestSctpRxCrcOffload"},
    {72, "_ToskGenericTestRxFilters"},
    {77, "_ToskCalculateCurrentWireSpeed"},
    {78, "_ToskBrelGetTotalBytesTransmitted"},
    {79, "_ToskBrelGetTotalBytesReceived"},
    {80, "_ToskBrelGetSupportedTests"},
    {81, "_ToskBrelExternalLoopbackTest"},
    {85, "_ToskGenericTestTupleOffload"},
    {86, "_ToskGenericTestRssOffload"},
    {88, "_ToskBrelTestAdapterMsiXInterrupts"},
    {97, "_ToskBrelTestOverheatingAlarms"},
    {98, "_ToskGenericTestEee"},
};

// One edge case: its facts and how its table differs from the m144's ("" for a slot left empty).
struct TableCase {
    const char *Name;
    BREL_DIAG_FACTS Given;
    // Keyed by slot number and laid over kM144. Only differences need listing, but repeating an
    // unchanged name does no harm, as the M = 52 case does for slot 36.
    Table Changes;
};

// Facts comes in by value, so the caller's record is untouched and these helpers can be nested
// inside a table initialiser.
BREL_DIAG_FACTS WithFlashMode(BREL_DIAG_FACTS Facts, UINT32 Mode) {
    Facts.FlashMode = static_cast<VEK_FLASH_MODE>(Mode);
    return Facts;
}
BREL_DIAG_FACTS WithTimeSync(BREL_DIAG_FACTS Facts) {
    Facts.TimeSyncGranted = TRUE;
    return Facts;
}

// An empty change list means the table must equal kM144 exactly. Several cases work in pairs that
// differ in one fact: M = 68 with flash mode 2 loses slot 36 and with mode 0 keeps it, all other
// changes being the same. With PHY type 13 on copper, M = 65 gets the QjLsi function in slot 44
// while M = 67 gets the M88 one, which shows the MAC type overriding the PHY's row.
const TableCase kTables[] = {
    {"m144 without bit 31", Facts(65), {}},
    {"m144 with bit 31, fiber", Facts(65, true, 1), {}},
    {"m144 with bit 31, copper: no transceiver loopback, cable slots by the PHY",
     Facts(65, true, 0),
     {{23, ""}, {44, "_ToskQjLsiGetCableQuality"}, {82, "_ToskBrelTdrTest"}}},
    {"copper with an M88-class family MAC (M = 8) and its transceiver slot",
     Facts(8, true, 0, 2),
     {{15, ""}, {16, ""}, {23, ""}, {24, "_ToskBrelTestAdapterRegisters"}, {44,
      "_ToskBrelM88GetCableQuality"}, {50, ""}, {52, ""}, {69, ""}, {70, ""}, {71, ""}, {82,
      "_ToskM101TdrTest"}, {85, ""}, {86, ""}, {97, ""}, {98, ""}}},
    {"M = 8 not copper: the transceiver slot holds the PHY loopback",
     Facts(8, true, 1, 2),
     {{15, ""}, {16, ""}, {23, "_ToskBrelTestPhyLoopback"}, {24, "_ToskBrelTestAdapterRegisters"},
      {50, ""}, {52, ""}, {69, ""}, {70, ""}, {71, ""}, {85, ""}, {86, ""}, {97, ""}, {98, ""}}},
    {"copper PHY of type 6: power-down and link-disconnect tests, first cable row",
     Facts(65, true, 0, 6),
     {{23, ""}, {44, "_ToskBrelTirvoGetCableQuality"}, {59, "_ToskBrelTestPhyPowerDown"},
      {60, "_ToskBrelTestLinkDisconnect"}, {82, "_ToskBrelTdrTest"}}},
    {"PHY of type 8 without bit 31: power-down and link-disconnect, no cable slots",
     Facts(65, false, 0, 8),
     {{59, "_ToskBrelTestPhyPowerDown"}, {60, "_ToskBrelTestLinkDisconnect"}}},
    {"M = 69: no EEPROM test",
     Facts(69),
     {{16, ""}, {36, ""}, {54, ""}, {85, ""}, {97, ""}}},
    {"M = 68 with flash mode 2: no EEPROM test; shadow RAM, DMAC, shaping and flash security",
     WithFlashMode(Facts(68), 2),
     {{16, ""}, {36, ""}, {54, ""}, {75, "_ToskGenericTestFlashSecurity"}, {85, ""}, {97, ""},
      {101, "_ToskM141TestShadowRam"}, {102, "_ToskM141TestDmac"},
      {103, "_ToskM141QavTestsEngine"}}},
    {"M = 68 with flash mode 0 keeps the EEPROM test",
     WithFlashMode(Facts(68), 0),
     {{16, ""}, {54, ""}, {75, "_ToskGenericTestFlashSecurity"}, {85, ""}, {97, ""},
      {101, "_ToskM141TestShadowRam"}, {102, "_ToskM141TestDmac"},
      {103, "_ToskM141QavTestsEngine"}}},
    {"M = 6: no MAC loopback",
     Facts(6),
     {{15, ""}, {16, ""}, {21, ""}, {24, "_ToskBrelTestAdapterRegisters"}, {50, ""}, {52, ""}, {69, ""},
      {70, ""}, {71, ""}, {85, ""}, {86, ""}, {97, ""}, {98, ""}}},
    {"M = 67 copper: the M88 cable quality and gigabit TDR override the PHY's row",
     Facts(67, true, 0, 13),
     {{16, ""}, {23, ""}, {44, "_ToskBrelM88GetCableQuality"}, {82, "_ToskBrelTdrTest"},
      {85, ""}}},
    {"M = 69 copper without a known PHY: the override fills both cable slots",
     Facts(69, true, 0, 0),
     {{16, ""}, {23, ""}, {36, ""}, {44, "_ToskBrelM88GetCableQuality"}, {54, ""},
      {82, "_ToskBrelTdrTest"}, {85, ""}, {97, ""}}},
    {"chipset-integrated M = 52: the client VLAN test, the circuit breaker, the NVM test with its flash check",
     Facts(52),
     {{15, ""}, {16, ""}, {24, "_ToskBrelTestAdapterRegisters"}, {36, "_ToskBrelTestEeprom"},
      {52, "_ToskClientTestVlan"}, {69, ""}, {70, ""}, {71, ""}, {85, ""}, {86, ""}, {97, ""}, {98, ""}}},
    {"time sync granted: master and slave tests",
     WithTimeSync(Facts(65)),
     {{37, "_ToskGenericTestTimesyncMasterMode"}, {38, "_ToskGenericTestTimesyncSlaveMode"}}},
};

// Adds nothing to the gtest base; TEST_P needs a named fixture through which GetParam hands over
// one TableCase.
class BrelTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(BrelTable, RowsSlotBySlot) {
    // A copy, because kM144 is the shared baseline of all the cases.
    Table expected = kM144;
    for (const auto &[slot, name] : GetParam().Changes) {
        if (name.empty()) {
            // Erasing a slot that the baseline lacks does nothing, so an empty name is also valid
            // for a slot that was never there.
            expected.erase(slot);
        } else {
            // Indexing both replaces and inserts: for the M = 8 copper case it swaps the name in
            // slot 24 and adds slot 44, which kM144 does not have.
            expected[slot] = name;
        }
    }
    EXPECT_EQ(Describe(GetParam().Given), expected);
}

// No name generator is given, so gtest numbers the cases by position from 0: a failure in
// RowsSlotBySlot/2 is the m144 copper case. Inserting a case shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(EdgeCases, BrelTable, ::testing::ValuesIn(kTables));

// Slots module 0 never fills, whatever the facts.
TEST(BrelTableNeverFills, SlotsOfOtherFamiliesStayEmpty) {
    // These numbers must stay disjoint from the keys of kM144 and of every change list above. If
    // the chooser starts to fill one of them, take it out here and add it to the expected tables.
    const UINT32 never[] = {5, 11, 20, 22, 29, 41, 42, 43, 53, 56, 58, 64, 67, 73, 74, 76, 83, 84, 87, 89, 90, 91, 92,
                            93, 94, 95, 96, 99, 100, 104, 105, 106, 107};
    // Sweeps 69 MAC types, 2 media, 16 PHY types and both TxRx settings, 4416 combinations,
    // instead of picking edge cases, since the claim is about absence.
    for (VEK_MAC_TYPE m = 1; m <= 69; ++m) {
        for (UINT32 media : {0u, 1u}) {
            for (UINT32 p = 0; p <= 15; ++p) {
                for (bool txrx : {false, true}) {
                    // Time sync is granted throughout because it fills two more slots, 37 and 38.
                    // When txrx is false, Facts replaces the media type, so both media passes then
                    // give the same record.
                    BREL_DIAG_FACTS facts = WithTimeSync(WithFlashMode(Facts(m, txrx, media, p), 2));
                    const Table table = Describe(facts);
                    for (UINT32 slot : never) EXPECT_EQ(table.count(slot), 0u) << m << " " << p << " " << slot;
                }
            }
        }
    }
}

// The stored rows hold the functions themselves, and a node's table takes exactly the stored ones.
TEST(BrelTableStore, StoredRowsHoldTheFunctionsAndPendingOnesStayEmpty) {
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    // Copper with TxRx set gives both outcomes in one table: the cable slots 44 and 82 are filled
    // and the transceiver slot is empty.
    const BREL_DIAG_FACTS facts = Facts(65, true, 0);
    _ToskBrelChooseSlots(&facts, choices);
    TOSK_FUNCTION_TABLE table;
    // With a non-zero pattern in place, the null checks below prove that the store writes null
    // into empty slots. A slot it skipped would still hold 0xA5 bytes and fail.
    std::memset(static_cast<void *>(&table), 0xA5, sizeof table);  // whatever was there goes
    _ToskStoreSlotChoices(choices, &table);
    // Describe compares only names; these lines compare the stored addresses, so a row whose name
    // and function pointer disagree is caught here.
    EXPECT_EQ(table.ToskFuncTestTransmitAndReceiveLockStep, &_ToskGenericTestTransmitAndReceiveLockStep);
    EXPECT_EQ(table.ToskFuncTestForLink, &_ToskGenericTestForLink);
    EXPECT_EQ(table.ToskFuncAllocateHwStats, &_ToskBrelAllocateHwStats);
    EXPECT_EQ(table.ToskFuncAdapterSpecificInit, &_ToskBrelAdapterSpecificInit);
    EXPECT_EQ(table.ToskFuncGetSupportedTests, &_ToskBrelGetSupportedTests);
    EXPECT_EQ(table.ToskFuncCalculateCurrentWireSpeed, &_ToskCalculateCurrentWireSpeed);
    EXPECT_EQ(table.ToskFuncTestMacLoopback, &_ToskBrelTestMacLoopback);
    EXPECT_EQ(table.ToskFuncConfigureTupleFiltersForTest, &_ToskBrelConfigureTupleFiltersForTest);
    // The facts carry PHY type 13 by default, so this is the same choice as the m144 copper case
    // in kTables.
    EXPECT_EQ(table.ToskFuncGetCableQuality, &_ToskQjLsiGetCableQuality);
    EXPECT_EQ(table.ToskFuncTestTdr, &_ToskBrelTdrTest);
    EXPECT_EQ(table.ToskFuncTestTcvrLoopback, nullptr); // empty for copper
    // Slot 64 is on the never-filled list above, yet the store still has to clear its field.
    EXPECT_EQ(table.ReservedSlot64, nullptr);
}

// Every row of the table now names a function of this build: no slot waits.
TEST(BrelPending, NoRowIsPending) {
    // Starts at a value that cannot be the right answer, so the zero below shows that the call
    // really wrote the count.
    UINT32 count = 7;
    const TOSK_PENDING_SLOT *pending = _ToskBrelPendingSlots(&count);
    EXPECT_NE(pending, nullptr);
    EXPECT_EQ(count, 0u);
    UINT32 again = 7;
    // A repeated call returns the same pointer, so callers get one lasting table and not a fresh
    // allocation each time.
    EXPECT_EQ(_ToskBrelPendingSlots(&again), pending);
    EXPECT_EQ(again, 0u);
}

// ---- The supported-test list --------------------------------------------------------------------------------------

BREL_LIST_FACTS List(VEK_MAC_TYPE M, UINT32 Media = 0, VEK_LINK_MODE Link = 2) {
    BREL_LIST_FACTS facts{};
    facts.MacType = M;
    facts.MediaType = static_cast<VEK_MEDIA_TYPE>(Media);
    facts.LinkMode = Link;
    facts.PhyType = 13;
    return facts;
}

// The count goes in as capacity and comes back as the full number of ids, whether or not they
// fitted. The vector has one element more than Capacity, so data() points at real storage even for
// a capacity of 0.
std::vector<UINT32> Ids(const BREL_LIST_FACTS &Facts, UINT32 Capacity = 67, VEK_STATUS *Status = nullptr) {
    std::vector<UINT32> ids(Capacity + 1, 0xEEEEEEEE);
    UINT32 count = Capacity;
    const VEK_STATUS status = _ToskBrelListSupportedTests(&Facts, &count, ids.data());
    if (Status != nullptr) *Status = status;
    // The returned count can exceed what was written: capacity 5 on the m144 copper list comes
    // back as 23, and the result is cut to the 5 ids in the array.
    ids.resize(std::min(count, Capacity));
    return ids;
}

struct ListCase {
    const char *Name;
    BREL_LIST_FACTS Given;
    // Compared as a vector, so the order of the ids counts as well as their presence.
    std::vector<UINT32> Expected;
};

// Change is a plain function pointer, so only lambdas without captures convert to it; their auto
// parameter is deduced from this signature. The edit lands on the copy, leaving the argument as it
// was.
BREL_LIST_FACTS With(BREL_LIST_FACTS Facts, void (*Change)(BREL_LIST_FACTS &)) {
    Change(Facts);
    return Facts;
}

// Holds 23 ids. It must stay defined above kLists, which copies it during start-up in order of
// definition. The protocol tests take their sizes from it, so they follow when it changes.
const std::vector<UINT32> kM144Copper = {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 33, 40,
                                         46, 47, 48};

// Cases are best read against their neighbours. The offload value 0x1010000 has two bits set and
// inserts 30 and 41 between 23 and 33; 0xC000, also two bits, inserts 27 and 28 at the same place.
// For M = 67, going from link mode 2 to 3 adds 8 and 13 after 6. For M = 68, flash mode 2 removes
// 1, 49 and 55.
const ListCase kLists[] = {
    {"m144 copper", List(65), kM144Copper},
    {"m144 copper, time sync and RSS granted",
     With(List(65), [](auto &f) { f.Offloads = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1010000); }),
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 30, 41, 33, 40, 46, 47, 48}},
    {"IPsec with segmentation needs both of its bits",
     With(List(65), [](auto &f) { f.Offloads = static_cast<VEK_OFFLOAD_CAPABILITIES>(0xC000); }),
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 27, 28, 33, 40, 46, 47, 48}},
    {"blocked PHY reset", With(List(65), [](auto &f) { f.PhyResetBlocked = TRUE; }), {3, 1}},
    {"blocked PHY reset, flash at address 0",
     With(List(65), [](auto &f) {
         // Blocking the PHY reset cuts the m144 list from 23 ids to {3, 1}; flash at address 0
         // still adds 63 behind them.
         f.PhyResetBlocked = TRUE;
         f.FlashAtAddressZero = TRUE;
     }),
     {3, 1, 63}},
    {"blocked PHY reset on M = 69", With(List(69), [](auto &f) { f.PhyResetBlocked = TRUE; }), {3}},
    {"flash mode 2: no EEPROM test",
     With(List(65), [](auto &f) { f.FlashMode = static_cast<VEK_FLASH_MODE>(2); }),
     {3, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 33, 40, 46, 47, 48}},
    {"M = 6 copper: no MAC loopback, no external loopback", List(6),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6}},
    {"M = 6 of device 0x3B71: external loopback and TDR",
     With(List(6, 1), [](auto &f) { f.NodeDeviceId = BREL_DEV_ID_EXTERNAL_LOOPBACK; }),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 8, 13}},
    {"M = 67 copper, link mode Copper: no external loopback",
     List(67),
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 5, 44, 19, 22, 20, 21, 23, 33, 40, 46}},
    {"M = 67 copper, link mode SGMII: external loopback, no EEE",
     List(67, 0, 3),
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 33, 40, 46}},
    {"M = 64 SGMII fiber without SFP: no PHY loopback, no MAC loopback",
     List(64, 1, 3),
     {3, 1, 4, 12, 11, 17, 18, 31, 44, 19, 22, 20, 21, 23, 33, 40, 46}},
    {"M = 64 SGMII fiber with an SFP plugged",
     With(List(64, 1, 3), [](auto &f) { f.SfpPlugged = TRUE; }),
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 44, 19, 22, 20, 21, 23, 33, 40, 46}},
    {"M = 40 fiber: no PHY loopback", List(40, 1),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 5, 19, 22, 20, 21}},
    {"M = 62 with a PHY of type 8",
     With(List(62), [](auto &f) { f.PhyType = 8; }),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 34, 36, 42, 43}},
    {"chipset ukb10lan", With(List(52, 1, 4), [](auto &f) { f.SharedMacType = 21; }),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 5, 19, 22, 20, 21, 23}},
    {"GVR of the GVR device on onboard flash with both bits of word 0x10",
     With(List(40, 1), [](auto &f) {
         f.PciDeviceId = BREL_DEV_ID_GVR;
         f.OnboardNvmFlash = TRUE;
         // 0x000C is 0x0004 and 0x0008 together, and puts id 16 between 5 and 19. The next case
         // keeps the device and flash facts but sets 0x0008 alone, and 16 is gone.
         f.NvmWord10 = 0x000C;
     }),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 5, 16, 19, 22, 20, 21}},
    {"word 0x10 with one bit only (or unread, cleared): no GVR",
     With(List(40, 1), [](auto &f) {
         f.PciDeviceId = BREL_DEV_ID_GVR;
         f.OnboardNvmFlash = TRUE;
         f.NvmWord10 = 0x0008;
     }),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 5, 19, 22, 20, 21}},
    {"M = 68", List(68),
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48, 49, 50, 55, 51, 52, 54, 53}},
    {"M = 68 without a flash (mode 2): no EEPROM, shadow RAM or NVM security test",
     With(List(68), [](auto &f) { f.FlashMode = static_cast<VEK_FLASH_MODE>(2); }),
     {3, 2, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48, 50, 51, 52, 54, 53}},
};

class BrelList : public ::testing::TestWithParam<ListCase> {};

// A capacity of 67 exceeds the longest expected list, so nothing is cut off and the whole order is
// checked.
TEST_P(BrelList, IdsInTheirOrder) {
    VEK_STATUS status = 1;
    EXPECT_EQ(Ids(GetParam().Given, 67, &status), GetParam().Expected);
    // Has to follow the line above, since it is the call to Ids that fills status.
    EXPECT_EQ(status, VEK_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, BrelList, ::testing::ValuesIn(kLists));

TEST(BrelListProtocol, CapacityDecidesWhatIsWrittenNotWhatIsCounted) {
    const BREL_LIST_FACTS facts = List(65);
    const UINT32 full = static_cast<UINT32>(kM144Copper.size());
    UINT32 ids[67];
    // The marker value shows which elements the call touched.
    std::fill(std::begin(ids), std::end(ids), 0xEEEEEEEE);
    UINT32 count = 0;
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, full);
    EXPECT_EQ(ids[0], 0xEEEEEEEEu);  // capacity 0 writes nothing

    // The call before left the full count, 23, in this variable, so the capacity has to be set
    // again before each call.
    count = 5;
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, full);
    EXPECT_EQ(std::vector<UINT32>(ids, ids + 5), std::vector<UINT32>(kM144Copper.begin(), kM144Copper.begin() + 5));
    // The first element past the capacity is untouched, although the reported count is 23.
    EXPECT_EQ(ids[5], 0xEEEEEEEEu);

    // The exact fit is the boundary: a capacity equal to the number of ids already succeeds.
    count = full;
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, &count, ids), VEK_SUCCESS);
    EXPECT_EQ(count, full);
}

TEST(BrelListProtocol, NullArrayCountsAsNoRoomAndNullCountIsRefused) {
    const BREL_LIST_FACTS facts = List(65);
    // 40 is more than the 23 ids need, so the refusal below can come only from the null array. The
    // count is still filled in, so a null array serves to ask for the size.
    UINT32 count = 40;
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, &count, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, kM144Copper.size());
    UINT32 ids[4];
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, nullptr, ids), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskBrelGetSupportedTests(nullptr, &count, ids), VEK_INVALID_PARAMETER);
}

// Switches on nearly everything that adds ids. PhyResetBlocked stays clear because it would cut
// the list to a few, and the flash mode stays 0 because mode 2 drops ids.
TEST(BrelListProtocol, AtMostFortyThreeIds) {
    BREL_LIST_FACTS facts = List(68);
    facts.PhyType = 8;
    facts.FlashAtAddressZero = TRUE;
    facts.PciDeviceId = BREL_DEV_ID_GVR;
    facts.OnboardNvmFlash = TRUE;
    facts.NvmWord10 = 0xFFFF;
    facts.Offloads = static_cast<VEK_OFFLOAD_CAPABILITIES>(0xFFFFFFFF);
    UINT32 ids[67];
    UINT32 count = 67;
    EXPECT_EQ(_ToskBrelListSupportedTests(&facts, &count, ids), VEK_SUCCESS);
    EXPECT_LE(count, 43u);
    // The plain M = 68 list has 29 ids, so at least 9 more must come from the facts set above. The
    // lower bound keeps the upper one from passing merely because those facts stopped having an
    // effect.
    EXPECT_GE(count, 38u);
}

}  // namespace

}  // namespace module0_brel_d_test
