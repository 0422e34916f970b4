// The test dispatcher: one row per test id with the test it runs, the progress callback or interval timer
// around the run, and the failure line by test name.
#include <array>
#include <cstring>

#include "toskpeer.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// The three masks are separate single bits, so no kind of line printed here shares its bit with
// another.
constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x800000;

// What a row's test is given.
struct DispatchContext {
    // May be null: the dispatcher does not refuse a null node, so each row either checks it or
    // hands it on to its test as it is.
    TOSK_ADAPTER_NODE *Node;
    // Not null inside a row, because the dispatcher puts a local flag in place of a missing one.
    // It is set to 0 before the row runs.
    UINT32 *StopFlag;
    // Untyped, and its meaning depends on the row: 8 and 14 need it and pass it on, 12 reads a
    // UINT32 through it if it is given, and the other rows ignore it.
    void *TestArgument;
    // Only rows 8 and 13 pass this on, and neither checks it for null first.
    CHAR *Report;
    // Points to a local of the dispatcher, so it is valid only while the row runs and must not be
    // kept. NetworkTest changes it in place, and the change ends with the call.
    VEK_LINK_SETTINGS *LinkSettings;  // the family defaults
};

// Run is a plain function pointer, so a row's lambda cannot capture anything; whatever a test
// needs has to arrive through the context. This also lets the whole table be constant data.
struct DispatchRow {
    UINT32 Id;
    VEK_STATUS (*Run)(const DispatchContext &);
};

// The test comes from the node's own function table, so the null check on the node has to come
// before the slot is read. An empty slot gives the same code as an id without a row, but since row
// 8 exists, that failure can still be logged by name.
VEK_STATUS ExternalLoopback(const DispatchContext &C) {
    if (C.Node == nullptr) return VEK_INVALID_PARAMETER;
    if (C.TestArgument == nullptr) return _ToskMakeCode(TOSK_STATUS_LOOPBACK_FAILED);
    const TOSK_TEST_EXTERNAL_LOOPBACK slot = C.Node->FunctionTable.ToskFuncTestExternalLoopback;
    if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    return slot(C.Node, C.TestArgument, C.Report, C.StopFlag);
}

// The argument is optional: without it the test runs with the default link settings. With it, the
// caller must point to a readable UINT32, whose value replaces the advertised speed and duplex,
// and autonegotiation is switched on so that the advertisement applies.
VEK_STATUS NetworkTest(const DispatchContext &C) {
    if (C.TestArgument != nullptr) {
        C.LinkSettings->AutoNegEnabled = TRUE;
        C.LinkSettings->AutoNegAdvertisedSpeedDuplex =
            static_cast<VEK_SPEED_DUPLEX>(*static_cast<const UINT32 *>(C.TestArgument));
    }
    if (C.Node == nullptr) return VEK_INVALID_PARAMETER;
    return ToskPreconfiguredNetworkTest(C.Node, C.LinkSettings, C.StopFlag);
}

// The ids in ascending order; an id without a row answers 0xC5DA0003.
constexpr DispatchRow kRows[] = {
    {1, [](const DispatchContext &C) { return ToskTestEeprom(C.Node); }},
    {2, [](const DispatchContext &C) { return ToskTestFifo(C.Node, C.StopFlag); }},
    {3,
     [](const DispatchContext &C) {
         // Whatever count the test leaves here is dropped; the caller sees only the returned
         // status.
         UINT32 errors = 0;
         return ToskTestAdapterRegisters(C.Node, &errors, C.StopFlag);
     }},
    {4, [](const DispatchContext &C) { return ToskTestAdapterInterrupt(C.Node); }},
    {5, [](const DispatchContext &C) { return ToskPreconfiguredMacLoopbackTest(C.Node, C.StopFlag); }},
    {6, [](const DispatchContext &C) { return ToskPreconfiguredPhyLoopbackTest(C.Node, C.StopFlag); }},
    {8, ExternalLoopback},
    {11, [](const DispatchContext &C) { return ToskTestForLink(C.Node, C.StopFlag); }},
    {12, NetworkTest},
    {13, [](const DispatchContext &C) { return ToskTestTdr(C.Node, C.Report, C.StopFlag); }},
    {14,
     [](const DispatchContext &C) {
         // A lambda without a declared return type must deduce the same type from both returns,
         // hence the cast of the constant to VEK_STATUS.
         if (C.TestArgument == nullptr) return static_cast<VEK_STATUS>(VEK_INVALID_PARAMETER);
         return ToskTestIPSecurity(C.Node, C.TestArgument, C.StopFlag);
     }},
    {15, [](const DispatchContext &C) { return ToskTestForModem(C.Node, C.StopFlag); }},
    {16, [](const DispatchContext &C) { return ToskTestGvr(C.Node); }},
    {17, [](const DispatchContext &C) { return ToskPreconfiguredLoopbackTest(C.Node, C.StopFlag); }},
    {18, [](const DispatchContext &C) { return ToskPreconfiguredExtendedLoopbackTest(C.Node, C.StopFlag); }},
    {19,
     [](const DispatchContext &C) {
         VekMaskedDebugPrint(kProgressMask, "Calling Preconfigured Tso Test\n");
         return ToskPreconfiguredTsoTest(C.Node, C.StopFlag);
     }},
    {20, [](const DispatchContext &C) { return ToskTestTxChecksumOffload(C.Node, nullptr, C.StopFlag); }},
    {21, [](const DispatchContext &C) { return ToskTestRxChecksumOffload(C.Node, nullptr, C.StopFlag); }},
    {22, [](const DispatchContext &C) { return ToskTestVlan(C.Node, nullptr, C.StopFlag); }},
    {23, [](const DispatchContext &C) { return ToskTestVMDqSupportInHw(C.Node, nullptr, C.StopFlag); }},
    {24, [](const DispatchContext &C) { return ToskTestNfsPacketIdentification(C.Node, nullptr, C.StopFlag); }},
    {25, [](const DispatchContext &C) { return ToskTestDceArbiters(C.Node, nullptr, C.StopFlag); }},
    {26, [](const DispatchContext &C) { return ToskTestMultipleRxQueues(C.Node, nullptr, C.StopFlag); }},
    {27, [](const DispatchContext &C) { return ToskTestMacSecOffload(C.Node, nullptr, C.StopFlag); }},
    {28, [](const DispatchContext &C) { return ToskTestIpSecOffload(C.Node, nullptr, C.StopFlag); }},
    {29, [](const DispatchContext &C) { return ToskTestIpSecTsoOffload(C.Node, nullptr, C.StopFlag); }},
    {30, [](const DispatchContext &C) { return ToskTestTimeSyncOffload(C.Node, nullptr, C.StopFlag); }},
    {31, [](const DispatchContext &C) { return ToskPreconfiguredRxFilterTest(C.Node, C.StopFlag); }},
    {32, [](const DispatchContext &C) { return ToskTestTupleOffload(C.Node, nullptr, C.StopFlag); }},
    {33, [](const DispatchContext &C) { return ToskTestSctpTxCrcOffload(C.Node, nullptr, C.StopFlag); }},
    {34, [](const DispatchContext &C) { return ToskTestBcnTx(C.Node, nullptr, C.StopFlag); }},
    {35, [](const DispatchContext &C) { return ToskTestBcnRx(C.Node, nullptr, 1, C.StopFlag); }},
    {36, [](const DispatchContext &C) { return ToskTestBcnRx(C.Node, nullptr, 2, C.StopFlag); }},
    {37, [](const DispatchContext &C) { return ToskTestRscOffload(C.Node, nullptr, C.StopFlag); }},
    {38, [](const DispatchContext &C) { return ToskTestIov(C.Node, C.StopFlag); }},
    {39, [](const DispatchContext &C) { return ToskTestFcoeTxRxFeatures(C.Node, nullptr, C.StopFlag); }},
    {40, [](const DispatchContext &C) { return ToskTestSctpRxCrcOffload(C.Node, nullptr, C.StopFlag); }},
    {41, [](const DispatchContext &C) { return ToskTestRss(C.Node, nullptr, C.StopFlag); }},
    {42, [](const DispatchContext &C) { return ToskTestPhyPowerDown(C.Node); }},
    // The third argument is not read by the test.
    {43, [](const DispatchContext &C) { return ToskTestLinkDisconnect(C.Node, TRUE, nullptr); }},
    {44, [](const DispatchContext &C) { return ToskTestAdapterMsiXInterrupt(C.Node); }},
    {45, [](const DispatchContext &C) { return ToskTestFlowDirectorOffload(C.Node, nullptr, C.StopFlag); }},
    {46, [](const DispatchContext &C) { return ToskTestWakeUpFilters(C.Node, C.StopFlag); }},
    {47, [](const DispatchContext &C) { return ToskTestHwAlarm(C.Node); }},
    {48, [](const DispatchContext &C) { return ToskTestEee(C.Node, nullptr, C.StopFlag); }},
    {49, [](const DispatchContext &C) { return ToskTestShadowRam(C.Node); }},
    {50, [](const DispatchContext &C) { return ToskTestDmac(C.Node); }},
    {51, [](const DispatchContext &C) { return ToskTestQavBandwidth1Q(C.Node, 0, C.StopFlag); }},
    {52, [](const DispatchContext &C) { return ToskTestQavBandwidth2Q(C.Node, 0, C.StopFlag); }},
    {53, [](const DispatchContext &C) { return ToskTestQavPriority(C.Node, 0, C.StopFlag); }},
    {54, [](const DispatchContext &C) { return ToskTestQavFetchConst(C.Node, 0, C.StopFlag); }},
    {55, [](const DispatchContext &C) { return ToskTestFlashSecurity(C.Node); }},
    {56, [](const DispatchContext &C) { return ToskPreconfiguredSwitchLoopbackTest(C.Node, C.StopFlag); }},
    {57, [](const DispatchContext &C) { return ToskTestNvgreFiltering(C.Node, nullptr, C.StopFlag); }},
    {58, [](const DispatchContext &C) { return ToskTestNvgreOffload(C.Node, nullptr, C.StopFlag); }},
    {59, [](const DispatchContext &C) { return ToskTestVxlanFiltering(C.Node, nullptr, C.StopFlag); }},
    {60, [](const DispatchContext &C) { return ToskTestVxlanOffload(C.Node, nullptr, C.StopFlag); }},
    {61, [](const DispatchContext &C) { return ToskTestPushMode(C.Node, C.StopFlag); }},
    {62, [](const DispatchContext &C) { return ToskPreconfiguredPeBasicTest(C.Node); }},
    {63, [](const DispatchContext &C) { return ToskTestFlash(C.Node); }},
    {64, [](const DispatchContext &C) { return ToskTestAutoload(C.Node, C.StopFlag); }},
    {65, [](const DispatchContext &C) { return ToskPreconfiguredPcsPhyLoopbackTest(C.Node, C.StopFlag); }},
    {66, [](const DispatchContext &C) { return ToskTestPortVlan(C.Node, 0, C.StopFlag); }},
};

// Compares each row with the one before it, starting at the second. Equal ids fail as well, so
// this also rules out duplicates: 6 followed by 8 passes, 8 followed by 8 does not.
constexpr bool RowsAscend() {
    for (size_t i = 1; i < std::size(kRows); ++i) {
        if (kRows[i].Id <= kRows[i - 1].Id) return false;
    }
    return true;
}
static_assert(RowsAscend(), "dispatch rows are in ascending id order");
// Ids 1 to 66 less 7, 9 and 10 make 63 rows. Adding or removing a row means changing this count
// and its message too.
static_assert(std::size(kRows) == 63, "ids 0, 7, 9, 10 and those above 66 have no test");

// Compares at the full width of UINTN, so an id such as 0x100000001 does not match row 1 by its
// low 32 bits. Ids are unique, so the first match is the only one; null means there is no test.
const DispatchRow *RowOf(UINTN TestId) {
    for (const DispatchRow &row : kRows) {
        if (row.Id == TestId) return &row;
    }
    return nullptr;
}

// The ids whose callback is driven by the transmit/receive loop; the others get the interval timer.
bool UsesProgressCallback(UINTN TestId) { return TestId == 5 || TestId == 6 || TestId == 12 || TestId == 65; }

// An id without a row in the name table gets the name "Unknown"; its failures are not logged by name.
bool HasName(UINTN TestId) {
    // The name lookup takes 32 bits, and the cast would cut a wider id down to another test's
    // number: 0x100000001 would be looked up as 1.
    if (TestId >= 0xFFFFFFFFu) return false;
    const CHAR *name = ToskGetTestNameString(static_cast<UINT32>(TestId));
    return name != nullptr && std::strcmp(name, "Unknown") != 0;
}

}  // namespace

// Runs one test synchronously and returns its status unchanged. A callback that could not be
// registered does not stop the run and does not show in the result. The node is handed over as the
// callback's context, so it must stay alive until this returns.
VEK_STATUS ToskPerformDiagnosticTest(TOSK_ADAPTER_NODE *Node, TOSK_TEST_CALLBACK Callback, UINT32 IntervalMs,
                                     UINTN TestId, UINT32 *StopFlag, void *TestArgument, CHAR *Report) {
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", "ToskPerformDiagnosticTest");
    VEK_LINK_SETTINGS settings;
    // Cleared first, so a field that the defaults call does not fill reads as zero, not as stack
    // content.
    std::memset(&settings, 0, sizeof(settings));
    _ToskGetDefaultLinkSettings(Node, &settings);
    UINT32 local_stop = 0;
    // Tests can use the flag without a null check. The caller's flag is cleared just below, so a
    // stop requested before this call is lost; it has to be set while the test runs.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    *stop = 0;

    // Only what this call registered is removed afterwards: nothing for a null node, and neither a callback
    // the caller had registered itself nor a timer that another user holds.
    UINT32 interval = IntervalMs != 0 ? IntervalMs : TOSK_DEFAULT_CALLBACK_INTERVAL_MS;
    bool progress_registered = false;
    bool timer_registered = false;
    // Holds a usable id only when timer_registered is true.
    UINT32 timer_id = 0;
    if (Callback != nullptr && Node != nullptr) {
        if (UsesProgressCallback(TestId)) {
            // Ids 5, 6, 12 and 65 come this way; id 4, for example, gets the timer instead. The
            // timer call receives the address of interval, so the closing delay uses whatever
            // value is there after registration.
            progress_registered = ToskRegisterTxRxCallback(Node, Callback, interval, Node) == VEK_SUCCESS;
        } else {
            timer_registered = VekRegisterTimerCallback(Callback, &interval, Node, &timer_id) == VEK_SUCCESS;
        }
    }

    // The lookup follows the registration, so an id without a row still registers a given callback
    // and waits out the interval: id 7 with a node, a registered timer and an interval left at 100
    // returns its code after a 100 ms delay.
    const DispatchRow *row = RowOf(TestId);
    // The values follow the member order of DispatchContext. TestArgument is a void pointer and
    // would accept another object pointer without an error, so a reordering there must be repeated
    // here.
    const DispatchContext context = {Node, stop, TestArgument, Report, &settings};
    const VEK_STATUS status = row != nullptr ? row->Run(context) : _ToskMakeCode(VEK_NOT_IMPLEMENTED);

    // An id without a test (7 among them, though it has a name) answers 0xC5DA0003 without a line.
    if (row != nullptr && status != VEK_SUCCESS && HasName(TestId)) {
        // The description may be null, and printing a null string with %s is undefined, so an
        // empty one takes its place below.
        const CHAR *text = VekGetStatusCodeDescription(status);
        VekMaskedDebugPrint(kErrorMask, "Test '%s' failed 0x%x (%s)\n", ToskGetTestNameString(static_cast<UINT32>(TestId)),
                            status, text != nullptr ? text : "");
    }

    // Removal comes before the delay so that the wait covers only a call already in progress. With
    // no callback registered, both the removal and the wait are skipped.
    if (progress_registered) ToskUnregisterTxRxCallback(Node);
    if (timer_registered) VekUnregisterTimerCallback(timer_id);
    // A last callback may still be running: give it the interval to finish.
    if (progress_registered || timer_registered) VekDelayMilliseconds(interval);
    return status;
}
