// The bit-error-rate tests: the plain transmitter and receiver, and the smart pair that agrees on the frame count
// with command packets, each against a far end written here, through the public wrappers and the test module's
// back end.
#include "peer_fixture.h"

namespace diag_tosk_ber_test {

namespace {

using namespace peertest;

// Shares the frame builders and the state word among the tests below. The frames carry the
// broadcast and far addresses, so they can stand for the far end's traffic when a test hands them
// to Arrive or Feed.
class Ber : public PeerPair {
  public:
    std::vector<UINT8> Data(UINT32 Size = 128) { return EthernetFrame(tosk_peer::kBroadcast, kFarAddress.data(), Size); }
    // Size is the length of the whole frame and is independent of PayloadSize, so a caller can ask
    // for a frame too short to hold its payload, as the 34-byte start command further down does.
    std::vector<UINT8> Command(UINT32 Code, const void *Payload = nullptr, UINT32 PayloadSize = 0, UINT32 Size = 100) {
        return CommandFrame(tosk_peer::kBroadcast, kFarAddress.data(), Code, Payload, PayloadSize, Size);
    }
    UINT32 state_ = 0;
};

// ---- The smart pair ------------------------------------------------------------------------------------------------

TEST_F(Ber, TheSmartReceiverCountsTheTransmittersFramesAndItsStopCommand) {
    Open(1);
    // The far transmitter answers the start command with N - 1 data frames (two of them with a CRC error) and the
    // stop command.
    UINT64 asked = 0;
    // The callback sees the frames node 0 sends and answers from inside the send. It holds asked
    // by reference, which lets the test check afterwards which count really travelled in the start
    // command.
    FarEnd(0, [&](const std::vector<UINT8> &Frame) {
        if (_ToskIdentifyCommandPacket(Frame.data(), static_cast<UINT32>(Frame.size())) != TOSK_COMMAND_START_BER) return;
        ASSERT_TRUE(_ToskReadStartCommandCount(Frame.data(), static_cast<UINT32>(Frame.size()), &asked));
        // Written as i + 1 < asked because the count is unsigned: asked - 1 would wrap to a huge
        // number for a count of 0. With 10 asked, i runs from 0 to 8, and the third and sixth
        // frames carry the error flag.
        for (UINT64 i = 0; i + 1 < asked; ++i) Arrive(0, Data(), i == 2 || i == 5 ? 0x2 : 0);
        Arrive(0, Command(TOSK_COMMAND_STOP));
    });
    TOSK_IEEE_STATS stats{};
    EXPECT_EQ(ToskTestPeformSmartBerReceive(nodes_[0], 32, 10, &state_, &stats), VEK_SUCCESS);
    EXPECT_EQ(asked, 10u);
    ASSERT_FALSE(sent_[0].empty());
    EXPECT_EQ(0, std::memcmp(sent_[0][0].data(), tosk_peer::kBroadcast, 6)) << "the start command is broadcast";
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 10u) << "nine data frames and the stop command";
    EXPECT_EQ(stats.ExpectedPackets, 10u);
    EXPECT_EQ(stats.TotalPacketsReceived, 10u);
    EXPECT_EQ(stats.CrcErrors, 2u);
    // The stop command counts as a good packet: 9 data frames + 1 command = 10 received, less 2
    // with CRC errors = 8.
    EXPECT_EQ(stats.GoodPacketsReceived, 8u);
    EXPECT_EQ(state_, TOSK_BER_DONE);
    EXPECT_EQ(nodes_[0]->CurrentTestStatus, 0u);
    EXPECT_EQ(ToskTestPeformSmartBerReceive(nodes_[0], 32, 10, &state_, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Ber, ASmartReceiverWithoutLinkStillFillsTheStatistics) {
    module_.Loop.NoLink = true;
    Open(1);
    FarEnd(0);
    TOSK_IEEE_STATS stats{};
    // A non-zero start value is needed here, since a zero afterwards would otherwise not show that
    // the failed run wrote the field.
    stats.MissedPackets = 99;  // the family fills what it counts
    EXPECT_EQ(ToskTestPeformSmartBerReceive(nodes_[0], 32, 7, &state_, &stats), kNoLink);
    EXPECT_EQ(stats.ExpectedPackets, 7u);
    EXPECT_EQ(stats.MissedPackets, 0u);
    EXPECT_TRUE(sent_[0].empty()) << "no start command without link";
    EXPECT_EQ(state_, TOSK_BER_DONE);
}

TEST_F(Ber, TheSmartTransmitterSendsOneFrameFewerThanAskedThenTheStopCommand) {
    struct Case {
        UINT64 Asked;
        UINT32 DataFrames;
    };
    // Asked counts the stop command as well, so 5 means four data frames and the stop, and 1 means
    // the stop command alone.
    for (const Case c : {Case{5, 4}, Case{1, 0}}) {
        SCOPED_TRACE(c.Asked);
        // Each case needs a fresh fixture. TearDown runs first, while the module still holds the
        // state the nodes were opened on; then the module and both frame records are reset before
        // SetUp. The framework's own SetUp and TearDown around the test keep the pairs balanced.
        TearDown();
        module_ = vektest::TestModule{};
        sent_ = {};
        feed_ = {};
        SetUp();
        Open(1);
        FarEnd(0);
        // A runt start command carries no count of its own and is passed over.
        const UINT64 wrong = 1000;
        // The order matters: the runt comes first with a count of 1000, so a transmitter that took
        // it would send far more than the frames expected below.
        Feed(0, {Command(TOSK_COMMAND_START_BER, &wrong, sizeof(wrong), 34),
                 Command(TOSK_COMMAND_START_BER, &c.Asked, sizeof(c.Asked))});
        EXPECT_EQ(ToskTestPeformSmartBerTransmit(nodes_[0], 8, &state_), VEK_SUCCESS);
        ASSERT_EQ(sent_[0].size(), c.DataFrames + 1u);
        for (UINT32 i = 0; i < c.DataFrames; ++i) {
            EXPECT_EQ(0, std::memcmp(sent_[0][i].data(), tosk_peer::kBroadcast, 6));
            EXPECT_EQ(_ToskIdentifyCommandPacket(sent_[0][i].data(), static_cast<UINT32>(sent_[0][i].size())), 0u);
        }
        const std::vector<UINT8> &last = sent_[0].back();
        EXPECT_EQ(_ToskIdentifyCommandPacket(last.data(), static_cast<UINT32>(last.size())), TOSK_COMMAND_STOP);
        EXPECT_EQ(module_.LinkSettings.AutoNegAdvertisedSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL) << "4 or 8: 8";
        EXPECT_EQ(nodes_[0]->CurrentTestStatus, 0u);
    }
}

TEST_F(Ber, OutOfMemoryIsReportedAndTheAdapterStopped) {
    Open(1);
    FarEnd(0);
    // Set only after Open and put back to 0 before the test ends, because the variable is global
    // and would go on refusing buffers of this size in later tests.
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    TOSK_IEEE_STATS stats{};
    const int stops = module_.Loop.Stops;
    EXPECT_EQ(_ToskGenericPerformSmartBerReceive(nodes_[0], nullptr, nullptr, &state_, &stats), VEK_INVALID_PARAMETER);
    TOSK_TXRX_PARAMETERS params{};
    params.PacketsToReceive = 3;
    EXPECT_EQ(_ToskGenericPerformSmartBerReceive(nodes_[0], nullptr, &params, &state_, &stats), kAllocationFailed);
    EXPECT_EQ(_ToskGenericPerformSmartBerTransmit(nodes_[0], nullptr, &params, &state_), kAllocationFailed);
    params.PacketsToSend = 3;
    EXPECT_EQ(_ToskGenericPerformBerTransmit(nodes_[0], nullptr, &params, &state_), kAllocationFailed);
    g_refused_size = 0;
    // Four calls add three stops: the one refused for its null parameters never gets as far as the
    // adapter, while the three that fail for memory still have to stop it.
    EXPECT_EQ(module_.Loop.Stops, stops + 3);
    EXPECT_TRUE(sent_[0].empty());
}

// ---- The plain pair ------------------------------------------------------------------------------------------------

TEST_F(Ber, ThePlainTransmitterSendsTheCountAskedAtThePacketSize) {
    Open(1);
    FarEnd(0);
    EXPECT_EQ(ToskTestPerformBerTransmit(nodes_[0], 2, 6, &state_), VEK_SUCCESS);
    ASSERT_EQ(sent_[0].size(), 6u);
    for (const auto &frame : sent_[0]) EXPECT_EQ(frame.size(), 1024u);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 6u);
    EXPECT_EQ(module_.LinkSettings.AutoNegEnabled, FALSE) << "10 full is forced";
    EXPECT_EQ(module_.LinkSettings.ForcedSpeedDuplex, VEK_SPEED_DUPLEX_10_FULL);
    // A successful plain transmit leaves the state at running, unlike the smart receiver, which
    // ends at done. Only the failed run at the end of this test reaches done here.
    EXPECT_EQ(state_, TOSK_BER_RUNNING);

    sent_[0].clear();
    EXPECT_EQ(ToskTestPerformBerTransmit(nodes_[0], 32, 0, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(sent_[0].empty()) << "a count of 0 sends nothing";

    // The adapter is already open and has had link in the runs above, so the present link is taken
    // away as well as any new one.
    module_.Loop.NoLink = true;
    module_.Loop.LinkUp = false;
    EXPECT_EQ(ToskTestPerformBerTransmit(nodes_[0], 32, 5, &state_), kNoLink);
    EXPECT_EQ(state_, TOSK_BER_DONE);
}

TEST_F(Ber, ThePlainReceiverStopsAtItsCount) {
    struct Case {
        UINT64 Count;
        UINT64 Taken;
    };
    // A count of 0 still takes one frame, where the transmitter sends nothing for 0. Six frames
    // are fed in both cases, so the count ends the run and not an empty queue.
    for (const Case c : {Case{4, 4}, Case{0, 1}}) {
        SCOPED_TRACE(c.Count);
        TearDown();
        module_ = vektest::TestModule{};
        feed_ = {};
        SetUp();
        Open(1);
        Feed(0, {Data(), Data(), Data(), Data(), Data(), Data()});
        // No state word: the wrapper's run ends by its count alone.
        EXPECT_EQ(ToskTestPerformBerReceive(nodes_[0], 16, c.Count, nullptr), VEK_SUCCESS);
        EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, c.Taken);
        EXPECT_EQ(module_.LinkSettings.AutoNegAdvertisedSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL) << "16 or 32: 32";
        EXPECT_EQ(Port(0).TotalPackets, c.Taken);
    }
}

TEST_F(Ber, EmptySlotsAndMissingNodesAreRefused) {
    Open(1);
    EXPECT_EQ(ToskTestPerformBerTransmit(nullptr, 2, 6, &state_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestPerformBerReceive(nullptr, 2, 6, &state_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestPeformSmartBerTransmit(nullptr, 2, &state_), VEK_INVALID_PARAMETER);
    // The slots are cleared only after the null-node checks. A valid node with an empty slot must
    // give a different status from a missing node, and the statistics slot further down follows
    // the same order.
    nodes_[0]->FunctionTable.ToskFuncTestPerformBerTransmit = nullptr;
    nodes_[0]->FunctionTable.ToskFuncTestPerformBerReceive = nullptr;
    EXPECT_EQ(ToskTestPerformBerTransmit(nodes_[0], 2, 6, &state_), kNotImplemented);
    EXPECT_EQ(ToskTestPerformBerReceive(nodes_[0], 2, 6, &state_), kNotImplemented);
    TOSK_IEEE_STATS stats{};
    EXPECT_EQ(ToskGetIeeeStats(nodes_[0], nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetIeeeStats(nullptr, &stats), VEK_INVALID_PARAMETER);
    nodes_[0]->FunctionTable.ToskFuncGetIeeeStats = nullptr;
    EXPECT_EQ(ToskGetIeeeStats(nodes_[0], &stats), kNotImplemented);
}

}  // namespace

}  // namespace diag_tosk_ber_test
