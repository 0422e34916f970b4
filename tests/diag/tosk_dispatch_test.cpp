// The dispatcher on the recording back end: every test id reaches its test, the progress callback or interval
// timer lives exactly as long as the test, and failures are logged by test name.
#include <cstdint>
#include <cstring>
#include <string>

#include "dispatch_slots.h"
#include "recording_fixture.h"
#include "simapi.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekoffload.h"
#include "vekos.h"

namespace diag_tosk_dispatch_test {

namespace {

using dispatchmap::kSlotOfId;
using recordtest::kAnswer;
using recordtest::kNotImplemented;
using recordtest::RecordingNode;

// The codes here follow the layout severity << 30 | 0x05DB0000 | number, so 0xC5DB7015 is severity
// 3 with number 0x7015. It is the answer id 8 gives when it gets no argument.
constexpr UINT32 kLoopbackFailed = 0xC5DB7015u;
constexpr UINT32 kErrorMask = 0x800000;

VEK_STATUS Eth2FilterPresent(VEK_ADAPTER_HANDLE, UINT8, UINT8, UINT16, BOOLEAN) { return VEK_SUCCESS; }

// Clearing the whole record first makes the fields not set below read as zero instead of whatever
// the caller had in them.
VEK_STATUS FlashPresent(VEK_ADAPTER_HANDLE, VEK_FLASH_INFORMATION *Info) {
    std::memset(Info, 0, sizeof(*Info));
    Info->FlashAddress = 0xFE000000u;
    Info->ActualFlashSize = 0x100000;
    return VEK_SUCCESS;
}

// The base set-up runs first because the lines after it go through node_ and its adapter handle.
// The two function table entries are replaced per node, so the tests behind them find a filter
// call and a flash that succeed.
class Dispatch : public RecordingNode {
  public:
    void SetUp() override {
        RecordingNode::SetUp();
        module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x0FFFFFFF);
        ASSERT_EQ(VekInitializeOffloadCapabilities(node_->AdapterHandle), VEK_SUCCESS);
        node_->AdapterHandle->NdiFunctions.VekFuncEnableEth2FilterRx = Eth2FilterPresent;
        node_->AdapterHandle->NdiFunctions.VekFuncGetFlashInfoStructure = FlashPresent;
    }
    // Every slot answers kAnswer; the family lists the MAC loopback.
    void Answering() {
        // Call this before each run and set a test's own hooks or answers after it, since it
        // overwrites the answer of every slot. kAnswer is a status the tests can recognise: a run
        // that returns it got it from a slot. Slots 9 and 80 must succeed instead.
        Fill();
        Rec().Answers.fill(kAnswer);
        Rec().Answers[9] = VEK_SUCCESS;
        Rec().Answers[80] = VEK_SUCCESS;
        // Slot 80 hands its list back through two pointers recorded as integers: the first
        // receives the number of entries, here 1, and the second the entries, here the single
        // value 5.
        Rec().Hooks[80] = [](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &Call) {
            *reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Call.Args[0])) = 1;
            reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Call.Args[1]))[0] = 5;
        };
    }
    VEK_STATUS Run(UINTN Id, void *Argument = nullptr, TOSK_TEST_CALLBACK Callback = nullptr, UINT32 Interval = 0) {
        UINT32 stop = 0;
        return ToskPerformDiagnosticTest(node_, Callback, Interval, Id, &stop, Argument, report_);
    }
    // A member rather than a local of Run, so that a test can still compare its address with the
    // recorded slot argument after the run.
    CHAR report_[64] = {};
};

TEST_F(Dispatch, EveryIdReachesItsTestOrIsNotImplemented) {
    UINT32 argument = VEK_SPEED_DUPLEX_1000_FULL;
    for (UINTN id = 0; id <= TOSK_HIGHEST_TEST_ID; ++id) {
        if (id == 12) continue;  // the network test, which searches for a responder: a test of its own below
        // Repeated for every id so that calls recorded for an earlier id cannot satisfy the count
        // for this one.
        Answering();
        const VEK_STATUS status = Run(id, &argument);
        const UINT32 slot = kSlotOfId[id];
        if (slot == 0) {
            EXPECT_EQ(status, kNotImplemented) << "id " << id;
            // An id without a test may still cause calls to slots 9 and 80, but a call to any
            // other slot means it reached a test by mistake.
            for (const vektest::RecordedCall &call : Rec().Calls) {
                EXPECT_TRUE(call.Slot == 9 || call.Slot == 80) << "id " << id << " called slot " << call.Slot;
            }
            continue;
        }
        EXPECT_EQ(status, kAnswer) << "id " << id;
        // At least one call, not exactly one, because an id may use its slot repeatedly: id 36
        // calls slot 65 eight times.
        EXPECT_GE(Rec().Count(slot), 1u) << "id " << id << " slot " << slot;
    }
}

TEST_F(Dispatch, TheIdsPassTheirArguments) {
    Answering();
    Run(51);
    // The count is asserted, not just expected, because the next lines index the first recorded
    // call, which must exist.
    ASSERT_EQ(Rec().Count(103), 1u);
    EXPECT_EQ(Rec().Of(103)[0].Args[0], 51u);
    EXPECT_EQ(Rec().Of(103)[0].Args[1], 0u);
    Answering();
    Run(36);
    ASSERT_EQ(Rec().Count(65), 8u);
    Answering();
    Run(35);
    ASSERT_EQ(Rec().Count(65), 1u);
    EXPECT_EQ(Rec().Of(65)[0].Args[1], 4u);
    Answering();
    Run(13);
    ASSERT_EQ(Rec().Count(82), 1u);
    EXPECT_EQ(Rec().Of(82)[0].Args[0], reinterpret_cast<uintptr_t>(report_));
    UINT32 argument = 0;
    Answering();
    Run(8, &argument);
    ASSERT_EQ(Rec().Count(81), 1u);
    EXPECT_EQ(Rec().Of(81)[0].Args[0], reinterpret_cast<uintptr_t>(&argument));
    EXPECT_EQ(Rec().Of(81)[0].Args[1], reinterpret_cast<uintptr_t>(report_));
    Answering();
    Run(6);
    ASSERT_EQ(Rec().Count(48), 1u);
    EXPECT_EQ(Rec().Of(48)[0].Args[0], 1u);
}

TEST_F(Dispatch, ArgumentsTheTestsNeed) {
    Answering();
    // Run passes a null argument by default. Both ids must refuse it before their slot is called,
    // each with its own status.
    EXPECT_EQ(Run(8), kLoopbackFailed);
    EXPECT_EQ(Rec().Count(81), 0u);
    EXPECT_EQ(Run(14), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Rec().Count(41), 0u);
    UINT32 stop = 0;
    for (UINTN id : {1u, 2u, 5u, 8u, 14u, 31u, 63u}) {
        EXPECT_EQ(ToskPerformDiagnosticTest(nullptr, nullptr, 0, id, &stop, &stop, nullptr), VEK_INVALID_PARAMETER)
            << "id " << id;
    }
    // For ids without a test the missing test wins over the null node: the answer is not
    // implemented, not invalid parameter.
    for (UINTN id : {0u, 7u, 9u, 10u, 67u, 68u, 1000u}) {
        EXPECT_EQ(ToskPerformDiagnosticTest(nullptr, nullptr, 0, id, nullptr, nullptr, nullptr), kNotImplemented)
            << "id " << id;
    }
}

TEST_F(Dispatch, FailuresAreLoggedByName) {
    Answering();
    Console(kErrorMask);
    Run(31);
    EXPECT_NE(Written().find("Test 'RX Filters' failed 0x1357 ("), std::string::npos);
    EXPECT_EQ(MaskOf("Test 'RX Filters' failed"), "00800000");
    // An id without a name is run but not logged; id 7 has no test and no line.
    for (UINTN id : {7u, 49u}) {
        Answering();
        Console(kErrorMask);
        EXPECT_NE(Run(id), VEK_SUCCESS);
        EXPECT_EQ(Written().find("failed"), std::string::npos) << "id " << id;
    }
    // A passing test logs nothing.
    Answering();
    // This has to follow Answering, which would set slot 72, the one behind id 31, back to kAnswer
    // and make the test fail again.
    Rec().Answers[72] = VEK_SUCCESS;
    Console(kErrorMask);
    EXPECT_EQ(Run(31), VEK_SUCCESS);
    EXPECT_EQ(Written().find("failed"), std::string::npos);
}

// ---- The progress callback and the timer ----------------------------------------------------------------------------

int g_callbacks = 0;
void CountCallback(void *) { ++g_callbacks; }
void OwnCallback(void *) {}

TEST_F(Dispatch, TheLoopbackIdsMakeTheCallbackTheNodesProgressCallback) {
    for (const auto &c : {std::pair<UINTN, UINT32>{6, 48}, {5, 48}, {65, 20}}) {
        Answering();
        TOSK_TXRX_CALLBACK seen = nullptr;
        UINT32 interval = 0;
        void *context = nullptr;
        // The node's fields are copied from inside the slot call because the dispatcher clears
        // them before it returns. The interval of 0 passed below shows up here as the default of
        // 500.
        Rec().Hooks[c.second] = [&](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) {
            seen = Node->TxRxCallback;
            interval = Node->TxRxCallbackInterval;
            context = Node->TxRxCallbackContext;
        };
        Run(c.first, nullptr, CountCallback, 0);
        EXPECT_EQ(seen, &CountCallback) << "id " << c.first;
        EXPECT_EQ(interval, 500u) << "id " << c.first;
        EXPECT_EQ(context, node_) << "id " << c.first;
        EXPECT_EQ(node_->TxRxCallback, nullptr) << "id " << c.first;
        EXPECT_EQ(node_->TxRxCallbackInterval, 0u) << "id " << c.first;
        EXPECT_EQ(Global_TimerObjects.Active, 0u) << "id " << c.first;
    }
}

TEST_F(Dispatch, OtherIdsRunTheTimerOnVirtualTimeDuringTheTest) {
    Answering();
    g_callbacks = 0;
    int during = -1;
    Rec().Hooks[26] = [&](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &) {
        EXPECT_EQ(Global_TimerObjects.Active, 1u);
        // With the 500 ms default, callbacks fall due at 500 and 1000 ms, so 1200 ms of virtual
        // time gives two.
        sim::advance_ns(1200ull * 1000000);  // the FIFO test takes 1.2 s
        during = g_callbacks;
    };
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(Run(2, nullptr, CountCallback, 0), kAnswer);
    EXPECT_EQ(during, 2);  // every 500 ms
    EXPECT_EQ(Global_TimerObjects.Active, 0u);
    EXPECT_EQ(node_->TxRxCallback, nullptr);
    // The last wait gives a callback due the interval to finish.
    EXPECT_GE(sim::now_ns() - start, 1700ull * 1000000);
    // Had the timer survived the run, the next 3000 ms would add six callbacks at 500 ms each.
    const int after = g_callbacks;
    sim::advance_ns(3000ull * 1000000);
    EXPECT_EQ(g_callbacks, after);
}

TEST_F(Dispatch, WithoutACallbackNothingIsRegisteredAndNoWait) {
    Answering();
    const uint64_t start = sim::now_ns();
    Run(1);
    EXPECT_LT(sim::now_ns() - start, 500ull * 1000000);
    EXPECT_EQ(Global_TimerObjects.Active, 0u);
}

TEST_F(Dispatch, OnlyWhatTheDispatcherRegisteredIsRemoved) {
    // The caller's own progress callback stays when the dispatcher could not register its own.
    Answering();
    int own_context = 0;
    // The interval of 100 and the separate context differ from the 500 and node_ the dispatcher
    // would store, so an overwrite of any field shows.
    ASSERT_EQ(ToskRegisterTxRxCallback(node_, OwnCallback, 100, &own_context), VEK_SUCCESS);
    Run(5, nullptr, CountCallback, 0);
    EXPECT_EQ(node_->TxRxCallback, &OwnCallback);
    EXPECT_EQ(node_->TxRxCallbackInterval, 100u);
    EXPECT_EQ(node_->TxRxCallbackContext, &own_context);
    // The node holds a pointer to the local own_context, so the registration must end before this
    // test does.
    ToskUnregisterTxRxCallback(node_);

    // A timer someone else runs stays running.
    UINT32 period = 250, id = 0;
    ASSERT_EQ(VekRegisterTimerCallback(OwnCallback, &period, nullptr, &id), VEK_SUCCESS);
    Answering();
    Run(1, nullptr, CountCallback, 0);
    EXPECT_EQ(Global_TimerObjects.Active, 1u);
    EXPECT_EQ(Global_TimerObjects.Callback, &OwnCallback);
    EXPECT_EQ(VekUnregisterTimerCallback(id), VEK_SUCCESS);

    // A null node registers nothing.
    g_callbacks = 0;
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(nullptr, CountCallback, 10, 2, &stop, nullptr, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Global_TimerObjects.Active, 0u);
    // At the requested interval of 10 ms, a timer left registered would fire about ten times here.
    sim::advance_ns(100ull * 1000000);
    EXPECT_EQ(g_callbacks, 0);
}

TEST_F(Dispatch, TheNetworkIdRunsThePreconfiguredNetworkTest) {
    Answering();
    UINT32 speed = VEK_SPEED_DUPLEX_100_FULL;
    const VEK_STATUS dispatched = Run(12, &speed);
    UINT32 stop = 0;
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    ASSERT_EQ(_ToskGetDefaultLinkSettings(node_, &settings), VEK_SUCCESS);
    // Rebuilds by hand what the dispatcher should derive from its argument: the default settings
    // with auto-negotiation on, advertising just the given speed. Both runs must then return the
    // same status.
    settings.AutoNegEnabled = TRUE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
    EXPECT_EQ(dispatched, ToskPreconfiguredNetworkTest(node_, &settings, &stop));
    EXPECT_NE(dispatched, kNotImplemented);
    EXPECT_EQ(ToskPerformDiagnosticTest(nullptr, nullptr, 0, 12, &stop, nullptr, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Dispatch, TheStopFlagIsClearedAndMayBeMissing) {
    Answering();
    // Starts at 1 to show that the dispatcher resets a flag left over from an earlier stop
    // request.
    UINT32 stop = 1;
    ToskPerformDiagnosticTest(node_, nullptr, 0, 2, &stop, nullptr, nullptr);
    EXPECT_EQ(stop, 0u);
    Answering();
    EXPECT_EQ(ToskPerformDiagnosticTest(node_, nullptr, 0, 2, nullptr, nullptr, nullptr), kAnswer);
    ASSERT_EQ(Rec().Count(26), 1u);
    // The caller gave no stop flag, yet the slot receives a non-null pointer, so a test can read
    // the flag without checking for null.
    EXPECT_NE(Rec().Of(26)[0].Args[0], 0u);
}

}  // namespace

}  // namespace diag_tosk_dispatch_test
