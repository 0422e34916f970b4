// The transmit, receive and loopback tests of the public interface on the recording back end.
#include <cstdint>
#include <cstring>
#include <string>

#include "recording_fixture.h"
#include "vekoffload.h"

namespace diag_tosk_txrx_wrappers_test {

namespace {

using recordtest::kAnswer;
using recordtest::kFailedValidation;
using recordtest::kNotImplemented;
using recordtest::RecordingNode;

// kMissing is scripted as a slot's answer, to drive the retries of the lock step test with link
// and to show that a failure keeps its own code. The other two are only compared with results.
constexpr UINT32 kMissing = 0xC5DB7014u;
constexpr UINT32 kNoLink = 0xC5DA2008u;
constexpr UINT32 kListEmpty = 0xC5DB600Eu;

// Recorded arguments are integers, so a pointer has to become one before it can be compared. This
// checks identity only: the memory behind the pointer is not looked at.
uintptr_t Address(const void *P) { return reinterpret_cast<uintptr_t>(P); }

// Adds a base record and two buffers to the recording node. They are public because the lambdas in
// the table below reach them through a TrafficTests reference, which a derived test class may not
// do with protected members.
class TrafficTests : public RecordingNode {
  public:
    // Returns a fresh zeroed record by value, so a test can change its copy without touching
    // another's. DontResetAdapter is set here, so a test that counts resets has to clear it first.
    TOSK_TXRX_PARAMETERS Params() {
        TOSK_TXRX_PARAMETERS p;
        std::memset(&p, 0, sizeof(p));
        p.PacketSize = 256;
        p.PacketFormat = 0xFFFFFFFFFF020001ull;
        p.VerifyReceiveData = TRUE;
        p.DontResetAdapter = TRUE;
        return p;
    }
    // The recorded calls are checked for the address of this buffer, not for its bytes.
    UINT8 destination_[6] = {2, 4, 6, 8, 10, 12};
    // Passed with lengths of 4 and 8, which stay inside the 32 bytes. A larger length in a new
    // case needs a larger buffer.
    UINT8 data_[32] = {};
};

// Format 0xFFFFFFFFFF020003 makes the transmit wrapper insist on caller data. The refused calls
// come first, while the recorder is still empty, so an empty call list proves that no slot was
// reached.
TEST_F(TrafficTests, TransmitOfCallerDataNeedsTheData) {
    TOSK_TXRX_PARAMETERS p = Params();
    p.PacketFormat = 0xFFFFFFFFFF020003ull;
    UINT32 stop = 0;
    // Taken before the refused calls and compared after them: the parameter check has to come
    // before the wrapper touches the adapter.
    const int calls = AdapterCalls();
    // Three incomplete pairs are refused: no length and no data, data with length 0, and length 8
    // with no data. Both halves are needed.
    EXPECT_EQ(ToskTestTransmit(node_, nullptr, destination_, 0, nullptr, &stop, p), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestTransmit(node_, nullptr, destination_, 0, data_, &stop, p), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestTransmit(node_, nullptr, destination_, 8, nullptr, &stop, p), VEK_INVALID_PARAMETER);
    EXPECT_EQ(AdapterCalls(), calls) << "no adapter call";
    EXPECT_TRUE(Rec().Calls.empty());
    // The blast test gets null here where the table further down passes "frames.blast", and it too
    // must refuse before its slot is called.
    EXPECT_EQ(ToskTestBlastTransmit(node_, nullptr, destination_, nullptr, &stop, p), VEK_INVALID_PARAMETER);
    EXPECT_TRUE(Rec().Calls.empty());
    // With the data the slot gets it all.
    Rec().Answers[28] = kAnswer;
    p.TxQueueNumber = 0;
    EXPECT_EQ(ToskTestTransmit(node_, nullptr, destination_, 8, data_, &stop, p), kAnswer);
    ASSERT_EQ(Rec().Count(28), 1u);
    // Copied out of the recorder, so the checks below do not depend on what the recorder does
    // later.
    const vektest::RecordedCall call = Rec().Of(28)[0];
    // The status recorded with the call is 1, while the node's own status reads 0 after the
    // return: the wrapper sets it for the run and puts it back.
    EXPECT_EQ(call.TestStatus, 1u);
    EXPECT_EQ(call.Params.PacketFormat, 0xFFFFFFFFFF020003ull);
    // Args[1] holds the link settings, which were passed as null. The destination, length, data
    // and stop flag follow in the order of the wrapper's parameters.
    EXPECT_EQ(call.Args[1], 0u);
    EXPECT_EQ(call.Args[2], Address(destination_));
    EXPECT_EQ(call.Args[3], 8u);
    EXPECT_EQ(call.Args[4], Address(data_));
    EXPECT_EQ(call.Args[5], Address(&stop));
    EXPECT_EQ(node_->CurrentTestStatus, 0u);
}

// The plain traffic tests: slot, whether the record's queues are set, whether the adapter is started.
TEST_F(TrafficTests, ThePlainTrafficTestsRunTheirSlots) {
    const struct {
        const char *name;
        UINT32 slot;
        // A plain function pointer, so the lambdas can capture nothing. The fixture, the stop flag
        // and the record are handed in as arguments instead.
        VEK_STATUS (*run)(TrafficTests &, UINT32 *, const TOSK_TXRX_PARAMETERS &);
        // Whether the wrapper zeroes the caller's stop flag before the run. LockStep is the one
        // row that leaves it as it was.
        bool clears_stop;
    } cases[] = {
        {"Transmit", 28,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestTransmit(T.node_, nullptr, T.destination_, 0, nullptr, S, P);
         },
         true},
        {"Blast", 29,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestBlastTransmit(T.node_, nullptr, T.destination_, "frames.blast", S, P);
         },
         true},
        {"Receive", 30,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestReceive(T.node_, nullptr, 4, T.data_, S, P);
         },
         true},
        {"TransmitAndReceive", 33,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestTransmitAndReceive(T.node_, nullptr, T.destination_, 4, T.data_, S, P);
         },
         true},
        {"LockStep", 39,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestTransmitAndReceiveLockStep(T.node_, T.destination_, 4, T.data_, S, P);
         },
         false},
        {"IncPayload", 40,
         [](TrafficTests &T, UINT32 *S, const TOSK_TXRX_PARAMETERS &P) {
             return ToskTestTransmitAndReceiveIncPayload(T.node_, T.destination_, S, P);
         },
         true},
    };
    // Each case runs its wrapper three times: with a filled slot, with a null node and with an
    // emptied slot. The order matters, because the slot stays empty once ClearSlot has run.
    for (const auto &c : cases) {
        // Fill() drops the calls, answers and hooks left by the case before, so the count of one
        // below belongs to this case alone.
        Fill();
        Rec().Answers[c.slot] = kAnswer;
        // Starts at 3 so that both outcomes show: a wrapper that clears the flag leaves 0, and one
        // that does not leaves 3. A start value of 0 could not tell them apart.
        UINT32 stop = 3;
        TOSK_TXRX_PARAMETERS p = Params();
        // Differs from the 256 of Params(), so finding 333 in the recorded call proves that this
        // record reached the slot.
        p.PacketSize = 333;
        EXPECT_EQ(c.run(*this, &stop, p), kAnswer) << c.name;
        ASSERT_EQ(Rec().Count(c.slot), 1u) << c.name;
        const vektest::RecordedCall call = Rec().Of(c.slot)[0];
        EXPECT_EQ(call.TestStatus, 1u) << c.name;
        EXPECT_EQ(call.Params.PacketSize, 333u) << c.name;
        // The number of arguments differs between these slots, but the stop flag is the last one
        // in all six, so back() finds it without an index per case.
        EXPECT_EQ(call.Args.back(), Address(&stop)) << c.name;
        EXPECT_EQ(stop, c.clears_stop ? 0u : 3u) << c.name;
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << c.name;
        // Null node and empty slot.
        EXPECT_EQ(([&] {
                      // The lambdas read node_ from the fixture, so it is swapped for null around
                      // the call. It has to be restored at once, because ClearSlot below needs the
                      // real node.
                      TOSK_ADAPTER_NODE *saved = node_;
                      node_ = nullptr;
                      const VEK_STATUS s = c.run(*this, &stop, p);
                      node_ = saved;
                      return s;
                  }()),
                  VEK_INVALID_PARAMETER)
            << c.name;
        // An empty slot must give kNotImplemented and not a call through a null pointer. This
        // comes last because the earlier checks need the slot filled.
        vektest::ClearSlot(node_, c.slot);
        EXPECT_EQ(c.run(*this, &stop, p), kNotImplemented) << c.name;
    }
}

// Compares the reset counter before and after each call. The returned status is ignored, since
// only the effect of DontResetAdapter matters here.
TEST_F(TrafficTests, ReceiveResetsUnlessAskedNotTo) {
    TOSK_TXRX_PARAMETERS p = Params();
    p.DontResetAdapter = FALSE;
    int resets = Loop().Resets;
    ToskTestReceive(node_, nullptr, 0, nullptr, nullptr, p);
    EXPECT_EQ(Loop().Resets - resets, 1);
    p.DontResetAdapter = TRUE;
    // Read again after the first run, because that run has already raised the counter by one.
    resets = Loop().Resets;
    ToskTestReceive(node_, nullptr, 0, nullptr, nullptr, p);
    EXPECT_EQ(Loop().Resets, resets);
}

// ---- Loopbacks ------------------------------------------------------------------------------------------------------

using LoopbackTest = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *, UINT16, UINT8 *, UINT32 *,
                                    TOSK_TXRX_PARAMETERS);
// One row per loopback wrapper. The table serves both the test of arguments and log lines and the
// test of data compare errors, so a new row is put through both.
struct LoopbackCase {
    const char *Name;
    LoopbackTest Run;
    UINT32 Slot;
    // Null means that no beginning line is checked for this wrapper.
    const char *Begin;
    // Only the fixed start of the line. The test appends "00001357 - ", the scripted answer as it
    // is printed, before searching. Null skips the check.
    const char *End;
};
// The six wrappers share one signature and use the consecutive slots 18 to 23, so a single loop
// can drive them all.
const LoopbackCase kLoopbacks[] = {
    {"Loopback", ToskTestLoopback, 18, nullptr, "Loopback Test ending returning "},
    {"Phy", ToskTestPhyLoopback, 19, "\nPHY Loopback Test Beginning\n", "PHY Loopback Test ending returning "},
    {"PcsPhy", ToskTestPcsPhyLoopback, 20, "\nPCS PHY Loopback Test Beginning\n", "PCS PHY Loopback Test ending returning "},
    {"Mac", ToskTestMacLoopback, 21, "\nMAC Loopback Test Beginning\n", "MAC Loopback Test ending returning "},
    {"Switch", ToskTestSwitchLoopback, 22, "\nSwitch Loopback Test Beginning\n", "Switch Loopback Test ending returning "},
    {"Tcvr", ToskTestTcvrLoopback, 23, nullptr, nullptr},
};

TEST_F(TrafficTests, LoopbacksRunTheirSlotsWithTheirLines) {
    VEK_LINK_SETTINGS settings{};
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    for (const LoopbackCase &c : kLoopbacks) {
        Fill();
        Rec().Answers[c.Slot] = kAnswer;
        // Raised on entry so that the check for 0 after the run proves that the wrapper clears it.
        UINT32 stop = 1;
        Console();
        EXPECT_EQ(c.Run(node_, &settings, 8, data_, &stop, Params()), kAnswer) << c.Name;
        ASSERT_EQ(Rec().Count(c.Slot), 1u) << c.Name;
        const vektest::RecordedCall call = Rec().Of(c.Slot)[0];
        EXPECT_EQ(call.TestStatus, 1u) << c.Name;
        // The arguments from index 1 on follow the wrapper's parameters: settings, length, data,
        // stop flag. Index 5, the loopback mode, has a test of its own below.
        EXPECT_EQ(call.Args[1], Address(&settings)) << c.Name;
        EXPECT_EQ(call.Args[2], 8u) << c.Name;
        EXPECT_EQ(call.Args[3], Address(data_)) << c.Name;
        EXPECT_EQ(call.Args[4], Address(&stop)) << c.Name;
        EXPECT_EQ(stop, 0u) << c.Name;
        if (c.Begin != nullptr) {
            // MaskOf returns the mask as eight digits of text, so the line is checked for its
            // level as well as for its wording.
            EXPECT_EQ(MaskOf(c.Begin), "00100000") << c.Name;
        }
        if (c.End != nullptr) {
            EXPECT_EQ(MaskOf(std::string(c.End) + "00001357 - "), "00100000") << c.Name;
        }
        // Read through the public getter here, where the traffic tests above read the node's field
        // directly.
        EXPECT_EQ(ToskGetCurrentTestStatus(node_), 0u);
        vektest::ClearSlot(node_, c.Slot);
        EXPECT_EQ(c.Run(node_, &settings, 8, data_, &stop, Params()), kNotImplemented) << c.Name;
        EXPECT_EQ(c.Run(nullptr, &settings, 8, data_, &stop, Params()), VEK_INVALID_PARAMETER) << c.Name;
    }
    // The transceiver loopback names itself.
    Fill();
    Console();
    // Both calls matter for their log lines only. The first names the function when the node is
    // null, and the second shows the line written for a valid node.
    ToskTestTcvrLoopback(nullptr, nullptr, 0, nullptr, nullptr, Params());
    EXPECT_EQ(MaskOf("ToskTestTcvrLoopback Adapter node is invalid\n"), "00010000");
    ToskTestTcvrLoopback(node_, nullptr, 0, nullptr, nullptr, Params());
    EXPECT_EQ(MaskOf("Calling ToskFuncTestTcvrLoopback\n"), "00010000");
}

// Settings and node are given different modes, so a mix-up shows. With settings the slot receives
// their mode, and with null settings it receives the node's DefaultLoopbackMode.
TEST_F(TrafficTests, TheLoopbackModeComesFromTheSettingsOrTheNode) {
    VEK_LINK_SETTINGS settings{};
    settings.LoopbackMode = VEK_LOOPBACK_MODE_TRANSCEIVER;
    node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    ToskTestLoopback(node_, &settings, 0, nullptr, nullptr, Params());
    ToskTestLoopback(node_, nullptr, 0, nullptr, nullptr, Params());
    // Calls are listed in the order they were made: index 0 is the run with settings, index 1 the
    // run without.
    const auto calls = Rec().Of(18);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Args[5], static_cast<UINT64>(VEK_LOOPBACK_MODE_TRANSCEIVER));
    EXPECT_EQ(calls[1].Args[5], static_cast<UINT64>(VEK_LOOPBACK_MODE_MAC));
}

// Compare errors turn a pass into kFailedValidation only when VerifyReceiveData is set. With
// answer 0 and 3 errors the result is a failed validation; with answer kMissing and the same 3
// errors it stays kMissing.
TEST_F(TrafficTests, FailedDataComparesFailOnlyAPassingRun) {
    const struct {
        const char *name;
        UINT64 answer;
        BOOLEAN verify;
        UINT64 compare_errors;
        VEK_STATUS expected;
    } cases[] = {
        {"clean pass", 0, TRUE, 0, VEK_SUCCESS},
        {"pass with bad data", 0, TRUE, 3, kFailedValidation},
        {"failure with bad data keeps its code", kMissing, TRUE, 3, kMissing},
        {"bad data not checked", 0, FALSE, 3, VEK_SUCCESS},
    };
    // Each of the six loopbacks goes through the four cases, so the rule is held to be the same
    // for all of them.
    for (const LoopbackCase &l : kLoopbacks) {
        for (const auto &c : cases) {
            Fill();
            Rec().Answers[l.Slot] = c.answer;
            const UINT64 errors = c.compare_errors;
            // The errors are planted while the slot runs, as a real loopback would count them, so
            // the wrapper has to read the statistics after the slot returns. The count is captured
            // by value, so the stored hook does not refer to the loop variable.
            Rec().Hooks[l.Slot] = [errors](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) {
                Node->DiagsStats.DataCompareErrors = errors;
            };
            TOSK_TXRX_PARAMETERS p = Params();
            p.VerifyReceiveData = c.verify;
            EXPECT_EQ(l.Run(node_, nullptr, 0, nullptr, nullptr, p), c.expected) << l.Name << ": " << c.name;
        }
    }
}

// The hook looks at the statistics from inside the slot: the 9 left from before must already be 0
// when the loopback starts, not just when it has ended.
TEST_F(TrafficTests, ClearedStatisticsAndResetsFollowTheRecord) {
    TOSK_TXRX_PARAMETERS p = Params();
    p.DontResetAdapter = FALSE;
    p.ClearStatsCounts = TRUE;
    node_->DiagsStats.PacketsReceived = 9;
    // Starts at 99, so the check for 0 also fails if the hook never ran.
    UINT64 seen = 99;
    Rec().Hooks[21] = [&](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) { seen = Node->DiagsStats.PacketsReceived; };
    const int resets = Loop().Resets;
    ToskTestMacLoopback(node_, nullptr, 0, nullptr, nullptr, p);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(Loop().Resets - resets, 1);
}

// ---- Recipe P and the preconfigured loopbacks -----------------------------------------------------------------------

TOSK_TXRX_PARAMETERS RecipeP() {
    // The record that the generic fallbacks must hand to their slot, written out field by field.
    // Fields not named here, DontResetAdapter among them, are expected to be zero.
    TOSK_TXRX_PARAMETERS p;
    // The record is compared with memcmp, padding included, so all of it has to be zeroed before
    // the fields are set.
    std::memset(&p, 0, sizeof(p));
    p.PacketsToSend = 50000;
    p.PacketSize = 1008;
    // With GenerateRandomPacketSize set, these two bound the frame sizes, from 100 to 1024 bytes.
    p.MinRandomPacketSize = 100;
    p.MaxRandomPacketSize = 1024;
    p.PacketVerifyPercentage = 100;
    p.PacketFormat = 0xFFFFFFFFFF020001ull;
    p.HwStatErrorThreshold = 1;
    p.ClearStatsCounts = TRUE;
    p.StopOnDescWbError = TRUE;
    p.ConfirmEveryTransmit = TRUE;
    p.ContinueOnMissingPacket = TRUE;
    p.GenerateRandomPacketData = TRUE;
    p.GenerateRandomPayloadData = TRUE;
    p.GenerateRandomPacketSize = TRUE;
    p.StopOnHwStatError = TRUE;
    p.VerifyReceiveData = TRUE;
    return p;
}

// The MAC and PHY tests try slot 48 first and turn to the generic loopback when it answers
// kNotImplemented. The PCS PHY and switch tests go straight to the generic one.
TEST_F(TrafficTests, PreconfiguredLoopbacksFallBackToTheGenericTestWithRecipeP) {
    const struct {
        const char *name;
        VEK_STATUS (*run)(TOSK_ADAPTER_NODE *, UINT32 *);
        // When not negative, this is the first argument expected at slot 48: 0 from the MAC test
        // and 1 from the PHY test.
        int family_mode;  // -1: no family attempt
        // Decides the PHY fallback: copper leads to slot 19, the PHY loopback, and fiber to slot
        // 23, the transceiver loopback.
        VEK_MEDIA_TYPE media;
        UINT32 generic_slot;
        const char *line;
    } cases[] = {
        {"Mac", ToskPreconfiguredMacLoopbackTest, 0, VEK_MEDIA_TYPE_COPPER, 21, "Using generic preconfigured MAC loopback\n"},
        {"Phy copper", ToskPreconfiguredPhyLoopbackTest, 1, VEK_MEDIA_TYPE_COPPER, 19,
         "Using generic preconfigured PHY loopback\n"},
        {"Phy fiber", ToskPreconfiguredPhyLoopbackTest, 1, VEK_MEDIA_TYPE_FIBER, 23,
         "Using generic preconfigured PHY loopback\n"},
        {"PcsPhy", ToskPreconfiguredPcsPhyLoopbackTest, -1, VEK_MEDIA_TYPE_COPPER, 20,
         "Using generic preconfigured PHY PCS loopback\n"},
        {"Switch", ToskPreconfiguredSwitchLoopbackTest, -1, VEK_MEDIA_TYPE_COPPER, 22,
         "Using generic preconfigured Switch loopback\n"},
    };
    for (const auto &c : cases) {
        module_.Media = c.media;
        // The family's own test answers: it is the result.
        Fill();
        Rec().Answers[48] = kAnswer;
        UINT32 stop = 0;
        // Compared only for the tests that try slot 48. For the others this run has already gone
        // to the generic loopback, and the check is that slot 48 stayed unused.
        const VEK_STATUS own = c.run(node_, &stop);
        if (c.family_mode >= 0) {
            EXPECT_EQ(own, kAnswer) << c.name;
            ASSERT_EQ(Rec().Count(48), 1u) << c.name;
            EXPECT_EQ(Rec().Of(48)[0].Args[0], static_cast<UINT64>(c.family_mode)) << c.name;
            // Once the family's test has answered, even with a failure code, the generic loopback
            // must not run as well.
            EXPECT_EQ(Rec().Count(c.generic_slot), 0u) << c.name;
        } else {
            EXPECT_EQ(Rec().Count(48), 0u) << c.name;
        }
        // The family leaves it to the generic loopback: 50000 frames of 100 to 1024 bytes.
        Fill();
        // This answer is the one that means "not handled here" and lets the wrapper go on to the
        // generic loopback.
        Rec().Answers[48] = kNotImplemented;
        Console(0x100000);
        c.run(node_, &stop);
        ASSERT_EQ(Rec().Count(c.generic_slot), 1u) << c.name;
        const vektest::RecordedCall call = Rec().Of(c.generic_slot)[0];
        const TOSK_TXRX_PARAMETERS want = RecipeP();
        // Compares the whole record at once, so an extra field set by the wrapper fails the test
        // just as a wrong value does.
        EXPECT_EQ(std::memcmp(&call.Params, &want, sizeof(want)), 0) << c.name;
        EXPECT_EQ(call.Params.PacketsToSend, 50000u) << c.name;
        EXPECT_EQ(call.Args[1], 0u) << c.name << ": no link settings";
        EXPECT_EQ(MaskOf(c.line), "00100000") << c.name;
        // Refusals.
        EXPECT_EQ(c.run(nullptr, &stop), VEK_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(c.run(node_, nullptr), VEK_INVALID_PARAMETER) << c.name;
        // A stop flag that is already raised is refused, not cleared as the plain loopbacks do.
        // The empty call list shows that neither slot 48 nor the generic slot was tried.
        stop = 1;
        Fill();
        EXPECT_EQ(c.run(node_, &stop), VEK_INVALID_PARAMETER) << c.name;
        EXPECT_TRUE(Rec().Calls.empty()) << c.name;
    }
}

// PHY and transceiver modes both end at slot 48 with argument 1, and the switch mode at slot 22.
// The MAC mode runs only if the query at slot 80 lists it, and otherwise gives kNotImplemented.
TEST_F(TrafficTests, ThePreconfiguredLoopbackFollowsTheNodesMode) {
    const struct {
        UINT32 mode;
        // Whether slot 80 is made to report a list. The last row repeats the MAC mode without it
        // and relies on Fill() to drop the hook of the row before.
        bool lists_mac;
        UINT32 slot;  // 0: not implemented
        // Read only for rows that end at slot 48; the 0 in the other rows is a filler.
        UINT64 family_mode;
    } cases[] = {{VEK_LOOPBACK_MODE_PHY, false, 48, 1}, {VEK_LOOPBACK_MODE_TRANSCEIVER, false, 48, 1},
                 {VEK_LOOPBACK_MODE_SWITCH, false, 22, 0}, {VEK_LOOPBACK_MODE_MAC, true, 48, 0},
                 {VEK_LOOPBACK_MODE_MAC, false, 0, 0}};
    for (const auto &c : cases) {
        Fill();
        node_->DefaultLoopbackMode = c.mode;
        if (c.lists_mac) {
            Rec().Hooks[80] = [](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &Call) {
                *reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Call.Args[0])) = 1;
                // Slot 80 answers through pointers recorded as integers: the count goes through
                // the first argument and the list through the second. A list of one entry, 5, is
                // enough to send the MAC mode to slot 48.
                reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Call.Args[1]))[0] = 5;
            };
        }
        Rec().Answers[48] = kAnswer;
        UINT32 stop = 0;
        Console(0x100000);
        const VEK_STATUS status = ToskPreconfiguredLoopbackTest(node_, &stop);
        if (c.slot == 0) {
            EXPECT_EQ(status, kNotImplemented) << c.mode;
            // Slot 0 marks a row without a run, so the checks on recorded calls do not apply.
            continue;
        }
        ASSERT_EQ(Rec().Count(c.slot), 1u) << c.mode;
        if (c.slot == 48) {
            EXPECT_EQ(Rec().Of(48)[0].Args[0], c.family_mode) << c.mode;
        }
        if (c.mode == VEK_LOOPBACK_MODE_SWITCH) {
            EXPECT_EQ(MaskOf("And here comes the Switch loopback test...\n"), "00100000");
        }
    }
    UINT32 stop = 0;
    EXPECT_EQ(ToskPreconfiguredLoopbackTest(nullptr, &stop), VEK_INVALID_PARAMETER);
}

// The offload mode is read at three points: set to receive checksum before, found to be TSO inside
// the slot, and back at receive checksum afterwards.
TEST_F(TrafficTests, TheTsoLoopbackSetsTsoForTheRunAndPutsTheModeBack) {
    // Set before the capabilities are initialised, so that both offload modes used here are
    // supported.
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x7FFFFFFF);
    ASSERT_EQ(VekInitializeOffloadCapabilities(node_->AdapterHandle), VEK_SUCCESS);
    // A starting mode other than TSO is needed, or a wrapper that forgot to restore the mode would
    // pass.
    ASSERT_EQ(VekSetOffloadMode(node_->AdapterHandle, VEK_OFFLOAD_IPV4_RX_CHECKSUM), VEK_SUCCESS);
    UINT32 during = 0;
    Rec().Hooks[18] = [&](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) {
        during = static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle));
    };
    Rec().Answers[18] = kAnswer;
    UINT32 stop = 0;
    EXPECT_EQ(ToskPreconfiguredTsoTest(node_, &stop), kAnswer);
    EXPECT_EQ(during, static_cast<UINT32>(VEK_OFFLOAD_TSO));
    EXPECT_EQ(static_cast<UINT32>(VekGetOffloadMode(node_->AdapterHandle)), static_cast<UINT32>(VEK_OFFLOAD_IPV4_RX_CHECKSUM));
    EXPECT_EQ(module_.Offload.TxDescriptorType, 1);
    ASSERT_EQ(Rec().Count(18), 1u);
    // Recipe P with six changes: sizes from 64 to 1514, no verify percentage, another packet
    // format, TSO enabled and no adapter reset.
    TOSK_TXRX_PARAMETERS want = RecipeP();
    want.MinRandomPacketSize = 64;
    want.MaxRandomPacketSize = 1514;
    want.PacketVerifyPercentage = 0;
    want.PacketFormat = 0xFFFFFFFFFF060001ull;
    want.EnableOffloads = VEK_OFFLOAD_TSO;
    want.DontResetAdapter = TRUE;
    EXPECT_EQ(std::memcmp(&Rec().Of(18)[0].Params, &want, sizeof(want)), 0);
    EXPECT_EQ(ToskPreconfiguredTsoTest(nullptr, &stop), VEK_INVALID_PARAMETER);
}

// ---- Link, external loopback, lock step with link -------------------------------------------------------------------

TEST_F(TrafficTests, TheLinkAndExternalLoopbackTestsAreLogged) {
    Rec().Answers[27] = kAnswer;
    Rec().Answers[81] = kAnswer;
    // Not zero on entry, so the 0 after the link test proves that the wrapper cleared it.
    UINT32 stop = 4;
    Console(0x100000);
    EXPECT_EQ(ToskTestForLink(node_, &stop), kAnswer);
    EXPECT_EQ(stop, 0u);
    EXPECT_EQ(MaskOf("\nLink Test Beginning\n"), "00100000");
    EXPECT_EQ(MaskOf("Link Test ending returning 00001357 - "), "00100000");
    ASSERT_EQ(Rec().Count(27), 1u);
    EXPECT_EQ(Rec().Of(27)[0].TestStatus, 1u);
    UINT32 argument = 0;
    CHAR report[8] = {};
    // The stop flag is left out on purpose, and the wrapper must still give its slot one to read.
    EXPECT_EQ(ToskTestExternalLoopback(node_, &argument, report, nullptr), kAnswer);
    ASSERT_EQ(Rec().Count(81), 1u);
    const vektest::RecordedCall call = Rec().Of(81)[0];
    EXPECT_EQ(call.Args[0], Address(&argument));
    EXPECT_EQ(call.Args[1], Address(report));
    // Checked for being set and nothing more: the flag lived inside the wrapper's call, so the
    // recorded address must not be followed now.
    EXPECT_NE(call.Args[2], 0u) << "a local stop flag replaces a missing one";
    EXPECT_EQ(call.TestStatus, 1u);
    EXPECT_EQ(MaskOf("\nExternal Loopback Test Beginning\n"), "00100000");
    EXPECT_EQ(MaskOf("External Loopback ending returning 00001357 - "), "00100000");
    EXPECT_EQ(ToskTestForLink(nullptr, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestExternalLoopback(nullptr, &argument, report, &stop), VEK_INVALID_PARAMETER);
}

TEST_F(TrafficTests, LockStepWithLinkNeedsLinkAndRetriesMissingFrames) {
    TOSK_TXRX_PARAMETERS p = Params();
    UINT32 stop = 0;
    // The node and the stop flag are both required. A missing flag is refused here, unlike in the
    // external loopback test, which supplies its own.
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(nullptr, nullptr, destination_, 0, nullptr, &stop, p),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node_, nullptr, destination_, 0, nullptr, nullptr, p),
              VEK_INVALID_PARAMETER);
    // Missing frames are retried while the record says to go on.
    p.ContinueOnMissingPacket = TRUE;
    // Queued answers are used up one per call: two missing frames, then kAnswer. The wrapper must
    // therefore call the slot three times and return the third answer.
    Rec().Queued[39] = {kMissing, kMissing, kAnswer};
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node_, nullptr, destination_, 4, data_, &stop, p), kAnswer);
    EXPECT_EQ(Rec().Count(39), 3u);
    EXPECT_EQ(Rec().Of(39)[0].TestStatus, 1u);
    EXPECT_EQ(node_->CurrentTestStatus, 0u);
    Fill();
    p.ContinueOnMissingPacket = FALSE;
    // With ContinueOnMissingPacket off, the first kMissing is final. The second queued answer
    // stays unused, which the count of one confirms.
    Rec().Queued[39] = {kMissing, kAnswer};
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node_, nullptr, destination_, 4, data_, &stop, p), kMissing);
    EXPECT_EQ(Rec().Count(39), 1u);
    // A stop flag set during the run ends it as a pass, also while frames go missing.
    Fill();
    p.ContinueOnMissingPacket = TRUE;
    // A standing answer, given to each call, so the retries would go on without end if the hook
    // did not raise the stop flag.
    Rec().Answers[39] = kMissing;
    Rec().Hooks[39] = [](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &Call) {
        static int calls = 0;
        // The fifth call raises the flag through the recorded pointer. That call still answers
        // kMissing, yet the wrapper returns success after exactly five calls: a stop outranks a
        // missing frame.
        if (++calls == 5) *reinterpret_cast<UINT32 *>(static_cast<uintptr_t>(Call.Args[4])) = 1;
    };
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node_, nullptr, destination_, 4, data_, &stop, p), VEK_SUCCESS);
    EXPECT_EQ(Rec().Count(39), 5u);
    // Without link nothing is sent.
    Restart([](vektest::TestModule &m) { m.Loop.NoLink = true; m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE; });
    // The hook left the flag at 1. It is lowered so that the missing link, not a raised flag,
    // decides the result.
    stop = 0;
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node_, nullptr, destination_, 4, data_, &stop, p), kNoLink);
    EXPECT_EQ(Rec().Count(39), 0u);
}

// ---- Multi-adapter and multi-queue ---------------------------------------------------------------------------------

TEST_F(TrafficTests, MultiAdapterAndMultiQueueRefusals) {
    // The list is not tied to a node, so entries left by another test would hide the empty-list
    // answer. It is cleared again after the checks for the same reason.
    ToskClearTxRxList();
    TOSK_TXRX_PARAMETERS p = Params();
    EXPECT_EQ(ToskTestMultipleAdapterTransmitAndReceive(&p, nullptr, 0, nullptr, nullptr), kListEmpty);
    // With one entry in the list, the refusal that follows can come only from the null record.
    ASSERT_EQ(ToskAddAdapterToTxRxList(node_, destination_, 1), VEK_SUCCESS);
    EXPECT_EQ(ToskTestMultipleAdapterTransmitAndReceive(nullptr, nullptr, 0, nullptr, nullptr), VEK_INVALID_PARAMETER);
    ToskClearTxRxList();

    UINT32 stop = 0;
    EXPECT_EQ(ToskMultiQueueReceive(nullptr, nullptr, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskMultiQueueReceive(node_, nullptr, nullptr), VEK_INVALID_PARAMETER);
    // With all queues off, a valid node and stop flag still leave nothing to receive on. The
    // wrapper logs this and reports an invalid parameter.
    ASSERT_EQ(ToskEnableMultiQueueReceiveOnQueue(node_, TOSK_ALL_QUEUES_OFF), VEK_SUCCESS);
    Console(0x100000);
    EXPECT_EQ(ToskMultiQueueReceive(node_, nullptr, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(MaskOf("ToskMultiQueueReceive exiting. No queues enabled\n"), "00100000");
}

}  // namespace

}  // namespace diag_tosk_txrx_wrappers_test
