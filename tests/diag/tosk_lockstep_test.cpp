// Lock-step transmit and receive on the loopback adapter: the main engine's passes and faults, its VLAN
// handling, the burst, transmit-offload and manageability-tolerant engines.
#include <functional>

#include "refusedalloc.h"
#include "loopback_fixture.h"

// The allocation size the test program's wrapped allocator refuses (0: none).

namespace looptest {
namespace diag_tosk_lockstep_test {

// BufferAllocationFailure reaches RunLockStep(), params_ and node_ through a plain LockStep
// reference, which C++ refuses for protected members, so the fixture has to keep them public.
class LockStep : public LoopbackNode {};

TEST_F(LockStep, ThousandFramesInMacLoopback) {
    Open();
    params_->PacketsToSend = 1000;
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 1000u);
    EXPECT_EQ(Stats().PacketsReceived, 1000u);
    EXPECT_EQ(Stats().DataComparePasses, 1000u);
    EXPECT_EQ(Stats().DataCompareErrors, 0u);
    EXPECT_EQ(node_->CurrentTestStatus, 7u);
    // The two counters are added, so the check holds however the 1000 calls divide between them;
    // what it pins is one call per frame.
    EXPECT_EQ(module_.Calls[58] + module_.Calls[57], 1000);
}

// One fault of the loopback adapter and what the main engine makes of it.
struct FaultCase {
    const char *Name;
    // MainEngine runs this twice, before and after the adapter opens, so a setup has to assign its
    // values; one that added to them would count double.
    std::function<void(vektest::TestModule &, TOSK_TXRX_PARAMETERS &)> Setup;
    UINT32 Result;
    // Counts the frame at which the run stopped as well, unless its transmit itself failed:
    // corrupting frame 10 gives 11 sent, failing the transmit of frame 3 gives 3.
    UINT64 Sent;
    UINT64 CompareErrors;
    const char *Console;  // a line the run prints, or nullptr
};

// Frame numbers in the setups start at 0 and MainEngine asks for 20 frames. A row that expects 20
// sent therefore ran to its end, and a smaller number shows at which frame the engine gave up.
const FaultCase kFaults[] = {
    {"corrupted frame then silence", [](auto &m, auto &) { m.Loop.Corrupt = {10}; }, kFailedValidation, 11, 1,
     "Incrementing packet validation error count\n"},
    {"corrupted frame, later cycles pass",
     [](auto &m, auto &p) {
         // With the continue switch the corrupted frame is still counted as one compare error, but
         // it no longer decides the result: the remaining frames go out and the run passes.
         m.Loop.Corrupt = {10};
         p.ContinueAfterVerifyError = 1;
     },
     VEK_SUCCESS, 20, 1, "Breaking due to corrupted packet\n"},
    {"corrupted copy then the right frame", [](auto &m, auto &) { m.Loop.CorruptCopyBefore = {10}; }, VEK_SUCCESS,
     20, 0, "We'll attempt to receive again to see if other packets are pending.\n"},
    {"dropped frame", [](auto &m, auto &) { m.Loop.Drop = {5}; }, kMissing, 6, 0,
     "Expected packet not received, total rx packets so far: 5\n"},
    {"dropped frame, later frames come",
     [](auto &m, auto &p) {
         // Frame 5 is lost as in the row above, yet frames 6 to 19 arrive after it, and that turns
         // the missing frame into a pass.
         m.Loop.Drop = {5};
         p.ContinueOnMissingPacket = 1;
     },
     VEK_SUCCESS, 20, 0, "Expected packet is not received. No data corruption occurred, but packet is missing\n"},
    {"dropped last frame, earlier ones came",
     [](auto &m, auto &p) {
         // Frame 19 is the last of the 20, so nothing can arrive after it. The continue switch
         // does not help here, and the run ends as missing although 19 frames came back.
         m.Loop.Drop = {19};
         p.ContinueOnMissingPacket = 1;
     },
     kMissing, 20, 0, nullptr},
    // Every attempt of the cycle brings a frame that differs: the frame sent never came back intact.
    {"mismatches through every attempt",
     [](auto &m, auto &) {
         // The 500 differing copies come ahead of frame 4 and the frame itself is dropped, so no
         // attempt can succeed. The mismatches of this one cycle add up to a single compare error,
         // not one per copy.
         m.Loop.CorruptCopyBefore = {4};
         m.Loop.CorruptCopies = 500;
         m.Loop.Drop = {4};
     },
     kFailedValidation, 5, 1, nullptr},
    {"only foreign frames", [](auto &m, auto &) { m.Loop.ForeignOnly = true; }, kFailedValidation, 1, 0,
     "Packet is not destined for me or header is corrupted.  Queue = 0\n"},
    {"foreign frame before the right one", [](auto &m, auto &) { m.Loop.ForeignBefore = {3}; }, VEK_SUCCESS, 20, 0,
     nullptr},
    {"transmit failure", [](auto &m, auto &) { m.Loop.FailTransmit = {3}; }, 0xC5DA2019u, 3, 0,
     "VekTransmitDataAndConfirm on queue 0 failed code c5da2019"},
    {"CRC error in the write-back",
     [](auto &m, auto &p) {
         // The write-back error counts as a failed compare and stops the run at the third frame
         // only because StopOnDescWbError is set; the next row has the same error without the
         // switch and passes.
         m.Loop.CrcError = {2};
         p.StopOnDescWbError = 1;
     },
     kFailedValidation, 3, 1, "Descriptor write-back shows a CRC error! Stopping the loop\n"},
    {"CRC error not watched", [](auto &m, auto &) { m.Loop.CrcError = {2}; }, VEK_SUCCESS, 20, 0, nullptr},
    {"receive of a frame fails", [](auto &m, auto &) { m.Loop.FailReceive = {4}; }, kMissing, 5, 0, nullptr},
    {"no partner outside loopback",
     [](auto &m, auto &) {
         // Both ways for a frame to come back are taken away, the link and the loopback mode, so
         // the engine quits before sending anything.
         m.Loop.NoLink = true;
         m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
     },
     kNoLink, 0, 0, "Quitting because no valid link or loopback state.\n"},
    {"external loopback plug",
     [](auto &m, auto &) {
         // The loopback mode is off as in the row above, but a plug brings the frames back, and
         // that is enough for a full run.
         m.Loop.Plug = true;
         m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
     },
     VEK_SUCCESS, 20, 0, nullptr},
    {"frame too large to build", [](auto &, auto &p) { p.PacketSize = 20000; }, kTransmitFailure, 0, 0,
     "VekTransmitDataAndConfirm on queue 0 failed code c5db7004"},
};

class LockStepFaults : public LoopbackNode, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LockStepFaults, MainEngine) {
    const FaultCase &c = GetParam();
    // A throwaway block: the first call of Setup matters for what it does to module_, and whatever
    // it writes here is lost. The second call repeats the parameter part on the real block.
    TOSK_TXRX_PARAMETERS before{};
    c.Setup(module_, before);  // the module's switches, read as the adapter opens
    Open();
    c.Setup(module_, *params_);
    // Set after Setup, so no row can change the number of frames that its expected counts are
    // based on.
    params_->PacketsToSend = 20;
    Console();
    EXPECT_EQ(RunLockStep(), c.Result);
    EXPECT_EQ(Stats().PacketsTransmitted, c.Sent);
    EXPECT_EQ(Stats().DataCompareErrors, c.CompareErrors);
    const std::string console = Written();
    // Rows without a console line skip the search, since std::string::find must not be given a
    // null pointer.
    if (c.Console != nullptr) {
        EXPECT_NE(console.find(c.Console), std::string::npos) << console;
    }
    // Checked for every row, so the closing statistics have to be printed on the failing paths
    // too, including those that sent no frame.
    EXPECT_NE(console.find("_ToskGenericTransmitAndReceiveLockStep Finish stats:\n"), std::string::npos);
}

// GoogleTest builds the test names from the row names, and they must be unique within the suite.
// Two rows whose names differ only in spaces or punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Loopback, LockStepFaults, ::testing::ValuesIn(kFaults),
                         [](const auto &Info) {
                             std::string name = Info.param.Name;
                             // Test names may hold letters, digits and underscores only: "CRC
                             // error in the write-back" becomes CRC_error_in_the_write_back. The
                             // cast is needed because std::isalnum is undefined for negative char
                             // values.
                             for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST_F(LockStep, DroppedFrameCostsOneReceiveWait) {
    // Losing the very first frame ends the run at once, as ContinueOnMissingPacket is not set, so
    // the time measured holds exactly one receive wait even though five frames were asked for.
    Loop().Drop = {0};
    Open();
    params_->PacketsToSend = 5;
    VEK_STATUS status = 0;
    // 100 ms link poll and 1000 ms settling, then one 200 ms receive wait.
    const double ms = Millis([&] { status = RunLockStep(); });
    EXPECT_EQ(status, kMissing);
    // The parts add up to 100 + 1000 + 200 = 1300 ms. The upper bound leaves less than 1 ms for
    // everything else, so a second receive wait, which would give 1500 ms, fails the test.
    EXPECT_GE(ms, 1300.0);
    EXPECT_LT(ms, 1301.0);
}

TEST_F(LockStep, StopFlagSetOnEntry) {
    Open();
    UINT32 stop = 1;
    params_->PacketsToSend = 5;
    double ms = 0;
    // A stop flag that is already set comes back as the no-link status, not as a success with zero
    // frames.
    EXPECT_EQ(RunLockStep(&stop), kNoLink);
    // The second run is there for its time: under 1 ms means that neither the 100 ms link poll nor
    // the 1000 ms settling was gone through.
    ms = Millis([&] { RunLockStep(&stop); });
    EXPECT_LT(ms, 1.0);
    EXPECT_EQ(Loop().Sent, 0u);
}

TEST_F(LockStep, NoLimitEndsThroughTheStopFlag) {
    Open();
    struct Stopper {
        UINT32 Flag = 0;
        int Calls = 0;
    } stopper;
    // The third callback sets the flag whose address goes to RunLockStep() below, so the engine
    // sees the stop from inside its own loop. Stopper has to live until the run is over, because
    // the callback writes through the pointer.
    ASSERT_EQ(ToskRegisterTxRxCallback(
                  node_,
                  [](void *Context) {
                      auto *s = static_cast<Stopper *>(Context);
                      if (++s->Calls == 3) s->Flag = 1;
                  },
                  1, &stopper),
              VEK_SUCCESS);
    // This count stands for no limit and the receive limit of 0 does not end the run either, so
    // the stop flag is the only planned way out.
    params_->PacketsToSend = 0xFFFFFFFF;
    params_->PacketsToReceive = 0;
    params_->PacketPacingMicrosecondValue = 400;  // each cycle lasts long enough for the 1 ms callback
    EXPECT_EQ(RunLockStep(&stopper.Flag), VEK_SUCCESS);
    EXPECT_EQ(stopper.Flag, 1u);
    EXPECT_GT(Stats().PacketsTransmitted, 0u);
    // How many frames fit before the stop depends on timing, so no fixed count can be expected.
    // Equality shows that the stop did not cut a cycle in half: each frame sent was also compared.
    EXPECT_EQ(Stats().PacketsTransmitted, Stats().DataComparePasses);
}

TEST_F(LockStep, ReceiveLimitAndTransmitCountOfTheRun) {
    Open();
    // Counts of an earlier run are not this run's: it still sends its own 4 frames.
    node_->DiagsStats.PacketsTransmitted = 100;
    params_->PacketsToSend = 4;
    params_->PacketsToReceive = 2;
    Console();
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    // The counter is added to, not reset: 100 + 4 = 104. It also shows that reaching the receive
    // limit of 2 does not end the sending early.
    EXPECT_EQ(Stats().PacketsTransmitted, 104u);
    EXPECT_NE(Written().find("RxDone - PacketsSent = 2/2\n"), std::string::npos);
}

// ---- VLAN --------------------------------------------------------------------------------------------------------

std::vector<UINT32> VlanIdsSent(const vektest::TestModule &m) {
    std::vector<UINT32> ids;
    // Bit 0x4 marks a tagged frame and the upper 16 bits hold the id, so 0x00050005 gives 5. An
    // untagged frame gives 0xFFFFFFFF, which a 32-bit value shifted right by 16 can never be, and
    // so stays distinct from a tag with id 0.
    for (UINT32 flags : m.Loop.TxFlags) ids.push_back((flags & 0x4) != 0 ? flags >> 16 : 0xFFFFFFFF);
    return ids;
}

TEST_F(LockStep, VlanFilteringWithNoEnabledIdTagsEveryFrameWithIdZero) {
    Loop().VlanFiltering = true;
    Open();
    params_->VlanFilteringEnabled = 1;
    // Without this the run would stop at the first lost frame, and the list of ids below would
    // hold one entry instead of three.
    params_->ContinueOnMissingPacket = 1;
    params_->PacketsToSend = 3;
    // The filter drops every frame: none comes back.
    EXPECT_EQ(RunLockStep(), kMissing);
    EXPECT_EQ(VlanIdsSent(module_), (std::vector<UINT32>{0, 0, 0}));
}

TEST_F(LockStep, VlanFilteringCyclesThroughEnabledIds) {
    Loop().VlanFiltering = true;
    Loop().VlanStripping = true;
    // Two enabled ids against four frames make the engine wrap around: 5, 9, then 5 again.
    // Filtering and stripping are switched on both in the adapter and in the parameters, so that
    // both sides agree.
    Loop().VlanIds = {5, 9};
    Open();
    params_->VlanFilteringEnabled = 1;
    params_->VlanStrippingEnabled = 1;
    params_->PacketsToSend = 4;
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    EXPECT_EQ(VlanIdsSent(module_), (std::vector<UINT32>{5, 9, 5, 9}));
}

TEST_F(LockStep, VlanStrippingStepsTheIdAndChecksTheStrippedTag) {
    Loop().VlanStripping = true;
    Open();
    params_->VlanStrippingEnabled = 1;
    params_->PacketsToSend = 3;
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    // With stripping alone there is no list of enabled ids to walk, so the id starts at 1 and goes
    // up by one per frame.
    EXPECT_EQ(VlanIdsSent(module_), (std::vector<UINT32>{1, 2, 3}));
}

TEST_F(LockStep, DifferingStrippedTagFailsValidation) {
    Loop().VlanStripping = true;
    // Frame 1 is the second one and carries id 2, but its stripped tag is reported as 3. The run
    // stops there, with two of the three frames sent.
    Loop().WrongTag = {1};
    Open();
    params_->VlanStrippingEnabled = 1;
    params_->PacketsToSend = 3;
    Console();
    EXPECT_EQ(RunLockStep(), kVlanValidation);
    EXPECT_EQ(Stats().PacketsTransmitted, 2u);
    EXPECT_NE(Written().find("Error in expected VLAN tag in received packet.  Expected = 0x0002, Received = 0x0003\n"),
              std::string::npos);
}

TEST_F(LockStep, VlanResultTable) {
    Loop().VlanIds = {7};
    Open();
    // Status is what the receive returned and Expected is what the VLAN rules make of it. The
    // upper half of TxFlags and RxFlags holds the tag: 0x00080005 was sent with id 8.
    struct Row {
        BOOLEAN Filtering, Stripping;
        UINT32 TxFlags, RxFlags, VlanId;
        VEK_STATUS Status, Expected;
    };
    // Id 7 is the one enabled. With filtering on, a missing frame is right for id 8 and wrong for
    // id 7, and an arriving frame with id 8 is the error. With stripping on, the tags are
    // compared, so 7 sent and 6 received fails.
    const Row rows[] = {
        {1, 0, 0x00080005, 0, 8, kMissing, VEK_SUCCESS},            // filter dropped a disabled id
        {1, 0, 0x00070005, 0, 7, kMissing, kMissing},               // an enabled id went missing
        {1, 0, 0x00080005, 0, 8, VEK_SUCCESS, kVlanValidation},     // a disabled id came through
        {1, 1, 0x00070005, 0x00070000, 7, VEK_SUCCESS, VEK_SUCCESS},
        {1, 1, 0x00070005, 0x00060000, 7, VEK_SUCCESS, kVlanValidation},
        {0, 1, 0x00030005, 0x00030000, 3, VEK_SUCCESS, VEK_SUCCESS},
        {0, 0, 0x00030005, 0x00090000, 3, VEK_SUCCESS, VEK_SUCCESS},  // nothing to judge
    };
    for (const Row &r : rows) {
        params_->VlanFilteringEnabled = r.Filtering;
        params_->VlanStrippingEnabled = r.Stripping;
        EXPECT_EQ(_ToskGetVlanResult(node_, params_, r.TxFlags, r.RxFlags, r.VlanId, r.Status), r.Expected)
            << r.TxFlags << " " << r.RxFlags;
    }
}

// ---- Sister engines -------------------------------------------------------------------------------------------------

TEST_F(LockStep, ManageabilityTolerantEngineIgnoresForeignFrames) {
    // The same switch makes the main engine fail at its first frame, as the "only foreign frames"
    // row shows; here it has to be harmless.
    Loop().ForeignOnly = true;
    Open();
    params_->PacketsToSend = 5;
    Console();
    EXPECT_EQ(_ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(node_, params_, node_->PermanentNetAddress, 0,
                                                                          nullptr, nullptr),
              VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 5u);
    // One message per cycle: five frames sent, five foreign ones ignored, and none of them counts
    // as missing or corrupted.
    EXPECT_EQ(Count(Written(), "Unexpected packet detected, possibly MNG packet. Ignoring\n"), 5u);
}

TEST_F(LockStep, ManageabilityTolerantEngineFaults) {
    struct Row {
        std::function<void(vektest::TestModule &)> Setup;
        BOOLEAN ContinueAfterVerifyError, ContinueOnMissingPacket;
        UINT32 Result;
        UINT64 Sent;
    };
    // Each fault comes once without and once with its continue switch. Without it the run stops at
    // the faulty frame, so corrupting frame 2 gives 3 sent and dropping frame 1 gives 2; with it
    // all 6 go out.
    const Row rows[] = {
        {[](auto &m) { m.Loop.Corrupt = {2}; }, 0, 0, kFailedValidation, 3},
        {[](auto &m) { m.Loop.Corrupt = {2}; }, 1, 0, VEK_SUCCESS, 6},
        {[](auto &m) { m.Loop.Drop = {1}; }, 0, 0, kMissing, 2},
        {[](auto &m) { m.Loop.Drop = {1}; }, 0, 1, VEK_SUCCESS, 6},
    };
    for (const Row &r : rows) {
        // A fresh adapter per row keeps the faults and counts of one row out of the next. The
        // setup is handed over so that the switches are in place when the adapter opens.
        Reopen(r.Setup);
        params_->PacketsToSend = 6;
        params_->ContinueAfterVerifyError = r.ContinueAfterVerifyError;
        params_->ContinueOnMissingPacket = r.ContinueOnMissingPacket;
        EXPECT_EQ(_ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(node_, params_, node_->PermanentNetAddress,
                                                                              0, nullptr, nullptr),
                  r.Result);
        EXPECT_EQ(Stats().PacketsTransmitted, r.Sent);
    }
}

TEST_F(LockStep, BurstEngineSendsBurstsWithTheMoreFlag) {
    Open();
    // Room for three frames of 128 bytes, so the nine frames go out as three bursts.
    params_->BytesPerTransmit = 3 * 128;
    params_->PacketsToSend = 9;
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 9u);
    EXPECT_EQ(Stats().PacketsReceived, 9u);
    std::vector<UINT32> more;
    // Bit 0x2 says that more frames of the burst follow. It is set on the first two frames and
    // clear on the third, which closes the burst.
    for (UINT32 flags : Loop().TxFlags) more.push_back(flags & 0x2);
    EXPECT_EQ(more, (std::vector<UINT32>{2, 2, 0, 2, 2, 0, 2, 2, 0}));
}

TEST_F(LockStep, BurstSmallerThanTheFrameSendsSingleFrames) {
    Open();
    // Ten bytes do not fill one frame, and the count is rounded up to a burst of one. No frame
    // then carries the more flag, so the flags are a plain 1.
    params_->BytesPerTransmit = 10;
    params_->PacketsToSend = 3;
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    EXPECT_EQ(Loop().TxFlags, (std::vector<UINT32>{1, 1, 1}));
}

// A burst of 0xFFFFFFFF bytes is as many frames as those bytes fill: counted in 32 bits the ceiling wrapped to a
// burst of no frame, and the run passed having sent nothing until its caller stopped it.
TEST_F(LockStep, BurstOfNearlyFourGigabytesSendsFrames) {
    Open();
    // Ends the run at the fifth frame. Its own status code tells this end apart from one forced by
    // the caller's stop flag, and four frames counted as sent prove that the burst was not empty.
    Loop().FailTransmit = {4};
    // The caller stops a run that never ends at the callback's fourth run, some cycles into the loop.
    struct Caller {
        UINT32 Stop = 0;
        int Runs = 0;
    } caller;
    ToskRegisterTxRxCallback(
        node_,
        [](void *Context) {
            auto *c = static_cast<Caller *>(Context);
            if (++c->Runs == 4) c->Stop = 1;
        },
        1, &caller);
    // With 128-byte frames this is 33554432 frames, rounded up. In 32 bits, adding 127 before the
    // division would wrap to 126, and 126 / 128 is 0.
    params_->BytesPerTransmit = 0xFFFFFFFF;
    params_->PacketsToSend = 9;
    EXPECT_EQ(RunLockStep(&caller.Stop), 0xC5DA2019u);
    EXPECT_EQ(Stats().PacketsTransmitted, 4u);
}

TEST_F(LockStep, BurstEngineFaults) {
    struct Row {
        std::function<void(vektest::TestModule &, TOSK_TXRX_PARAMETERS &)> Setup;
        UINT32 Result;
        UINT64 Sent;
    };
    // A whole burst of three is sent before its frames are received. A fault at frame 1 therefore
    // shows 3 sent, and one at frame 4, in the second burst, shows 6. A failed transmit stops at
    // once, hence 4.
    const Row rows[] = {
        // A build of no bytes is a failed transmit, not a division by zero.
        {[](auto &, auto &p) { p.PacketSize = 20000; }, kTransmitFailure, 0},
        // A receive call that fails inside a burst is a missing frame, whatever came before it.
        {[](auto &m, auto &) { m.Loop.FailReceive = {1}; }, kMissing, 3},
        // Frames of a burst are alike: past the corrupted one the next takes its place and the last is missing.
        {[](auto &m, auto &) { m.Loop.Corrupt = {4}; }, kMissing, 6},
        {[](auto &m, auto &) { m.Loop.CorruptCopyBefore = {4}; }, VEK_SUCCESS, 109},
        {[](auto &m, auto &) { m.Loop.FailTransmit = {4}; }, 0xC5DA2019u, 4},
        // The run's own count: 100 frames of an earlier run do not end this one.
        {[](auto &, auto &) {}, VEK_SUCCESS, 109},
    };
    for (const Row &r : rows) {
        Reopen();
        r.Setup(module_, *params_);
        node_->DiagsStats.PacketsTransmitted = r.Result == VEK_SUCCESS ? 100 : 0;  // counts of an earlier run
        // Taken from the packet size after Setup has run, so a row that changes the size still
        // asks for bursts of three.
        params_->BytesPerTransmit = 3 * params_->PacketSize;
        params_->PacketsToSend = 9;
        EXPECT_EQ(RunLockStep(), r.Result);
        EXPECT_EQ(Stats().PacketsTransmitted, r.Sent);
    }
}

TEST_F(LockStep, OffloadEngineRunsWhenTheHardwareChangesTheFrame) {
    // The offload mode below is one of the supported bits, and both are set before the adapter
    // opens. RunLockStep() then ends up in the offload engine by itself, which the console line at
    // the end confirms.
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x5);
    module_.OffloadMode = 0x1;
    Open();
    params_->PacketsToSend = 4;
    Console();
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 4u);
    EXPECT_EQ(Stats().PacketsReceived, 4u);
    EXPECT_NE(Written().find("Entering _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload\n"), std::string::npos);
}

TEST_F(LockStep, OffloadEngineMissingFramesToleratedTenTimes) {
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x5);
    module_.OffloadMode = 0x1;
    Loop().DropAll = true;
    Open();
    params_->PacketsToSend = 50;
    params_->ContinueOnMissingPacket = 1;
    EXPECT_EQ(RunLockStep(), kMissing);
    // Ten missing frames are tolerated and the eleventh ends the run, long before the 50 asked
    // for, even though ContinueOnMissingPacket is set.
    EXPECT_EQ(Stats().PacketsTransmitted, 11u);
}

}  // namespace diag_tosk_lockstep_test
}  // namespace looptest

namespace looptest {
namespace diag_tosk_lockstep_test {

TEST_F(LockStep, OffloadEngineComparesEverySegment) {
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2005);
    module_.OffloadMode = 0x2000;
    // The segment size is given twice, to the module that cuts the frame and to the adapter handle
    // below. Both have to agree, or the segments would not match what is expected of them.
    module_.TsoMss = 500;
    Open();
    node_->AdapterHandle->TsoInfo.Mss = 500;
    params_->PacketFormat = 0xFFFFFFFFFF060000ull;
    params_->PacketSize = 1514;
    params_->PacketsToSend = 3;
    Console();
    EXPECT_EQ(RunLockStep(), VEK_SUCCESS) << Written();
    EXPECT_EQ(Stats().PacketsTransmitted, 3u);
    // Transmits count whole frames and receives count segments. Without its headers a 1514-byte
    // frame carries more than 1000 and at most 1500 bytes, which makes three segments of up to
    // 500, and 3 x 3 = 9.
    EXPECT_EQ(Stats().PacketsReceived, 9u);  // three segments a frame
    EXPECT_EQ(Stats().DataCompareErrors, 0u);
    EXPECT_EQ(node_->CorruptedPacket.BadOffset, 0u);
}

}  // namespace diag_tosk_lockstep_test
}  // namespace looptest

namespace looptest {
namespace diag_tosk_lockstep_test {

// Without its two buffers a run cannot send: it reports the allocation, not a lost frame.
TEST_F(LockStep, BufferAllocationFailure) {
    Open();
    params_->PacketsToSend = 3;
    struct Row {
        const char *Name;
        std::function<VEK_STATUS(LockStep &)> Run;
    };
    // The order matters: the burst row leaves BytesPerTransmit at 512, which would turn a later
    // RunLockStep() into a burst run. The main row comes before it, and the rows after it call
    // their engines directly.
    const Row rows[] = {
        {"main", [](LockStep &t) { return t.RunLockStep(); }},
        {"burst",
         [](LockStep &t) {
             t.params_->BytesPerTransmit = 512;
             return t.RunLockStep();
         }},
        {"manageability-tolerant",
         [](LockStep &t) {
             return _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(t.node_, t.params_,
                                                                               t.node_->PermanentNetAddress, 0,
                                                                               nullptr, nullptr);
         }},
        {"transmit offload",
         [](LockStep &t) {
             return _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload(t.node_, t.params_,
                                                                            t.node_->PermanentNetAddress, 0, nullptr,
                                                                            nullptr);
         }},
    };
    for (const Row &r : rows) {
        g_refused_size = TOSK_MAX_PACKET_SIZE;
        const VEK_STATUS status = r.Run(*this);
        // Lifted before the checks, so that the refusal covers the run alone and cannot hit an
        // allocation made by the test framework or the teardown.
        g_refused_size = 0;
        EXPECT_EQ(status, kNotEnoughSpace) << r.Name;
        // The adapter is not reopened between rows, so a frame sent by one engine would also fail
        // the rows after it.
        EXPECT_EQ(Loop().Sent, 0u) << r.Name;
    }
}

// A back end fills the test table with the engine's pieces; the tests reach them through it.
TEST_F(LockStep, ThroughTheTestTableAsABackEndFillsIt) {
    Open();
    // A reference, so the assignments below change the node's own table and not a copy.
    TOSK_FUNCTION_TABLE &table = node_->FunctionTable;
    table.ToskFuncTestTransmitAndReceiveLockStep = _ToskGenericTestTransmitAndReceiveLockStep;
    table.ToskFuncTestForLink = _ToskGenericTestForLink;
    table.ToskFuncUpdateTxStats = _ToskUpdateTxStats;
    table.ToskFuncCalculateCurrentWireSpeed = _ToskCalculateCurrentWireSpeed;
    params_->PacketsToSend = 10;
    params_->UseToskHardwareStats = 1;
    UINT32 stop = 0;
    EXPECT_EQ(table.ToskFuncTestForLink(node_, &stop), VEK_SUCCESS);
    // The same stop flag serves the link test and the run; it is still 0 here, otherwise the run
    // would end without sending.
    EXPECT_EQ(table.ToskFuncTestTransmitAndReceiveLockStep(node_, params_, node_->PermanentNetAddress, 0, nullptr,
                                                           &stop),
              VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 10u);
    EXPECT_EQ(Stats().DataComparePasses, 10u);
    EXPECT_EQ(table.ToskFuncCalculateCurrentWireSpeed(node_), VEK_SUCCESS);
}

}  // namespace diag_tosk_lockstep_test
}  // namespace looptest
