// The peer tests against the simulator's scripted peers: a test-module adapter whose function's wire (machine
// file) names a scripted far host, run through the public entry points. The sender against an echo responder that
// answers only some frames, the responder against a station sending commands, the command answerer against the
// diagnostics' command packets, the strict network test against a peer that falls silent, the spanning-tree wait
// against a bridge, the slave against a PTP master and the master against a PTP slave across a wire delay; and the
// module's link following its wire end.
#include "peer_fixture.h"
#include "peers.h"
#include "vekoffload.h"
#include "vektxrx.h"
#include "wire.h"

namespace diag_tosk_peer_sim_test {

namespace {

using namespace peertest;

constexpr const char *kFunction0 = "0000:01:00.0";
constexpr UINT32 kTimesyncFrameSize = 96;  // Ethernet, PTP, IPv4 and TCP headers and the 8-byte value

sim::MacAddress MacOf(const UINT8 *Bytes) {
    sim::MacAddress mac{};
    std::memcpy(mac.data(), Bytes, 6);
    return mac;
}

// The PeerPair functions on a machine whose function entries carry the given "wire" keys (JSON values; empty for
// none).
class ScriptedPeerTest : public PeerPair {
  public:
    void OpenOn(const std::string &Wire0, const std::string &Wire1 = "", UINT32 Count = 1) { Open(Count, Wire0, Wire1); }
    sim::ScriptedPeer &Peer() { return sim::wire_peer(kFunction0); }
    // Frames the function sends, seen as they leave (the scripted peer still gets them).
    void Watch(UINT32 I, std::function<void(const std::vector<UINT8> &)> Seen) {
        Port(I).FarEnd = [Seen](UINT32, const std::vector<UINT8> &Frame) { Seen(Frame); };
    }
    void Restart() {
        TearDown();
        module_ = vektest::TestModule{};
        sent_ = {};
        feed_ = {};
        SetUp();
    }
    UINT32 stop_ = 0;
};

// ---- The link follows the wire end ------------------------------------------------------------------------------------

class ScriptedPeerLink : public ScriptedPeerTest {
  public:
    VEK_LINK_STATE State(UINT32 I) {
        VEK_LINK_STATE state{};
        state.Size = sizeof(state);
        EXPECT_EQ(VekGetLinkState(Handle(I), &state), VEK_SUCCESS);
        return state;
    }
};

TEST_F(ScriptedPeerLink, TwoAdaptersOnACableLinkAtTheirHighestCommonSpeedAndAStoppedOneTakesItDown) {
    Port(0).LinkCapabilities = VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_100_FULL | VEK_SPEED_DUPLEX_1000_FULL;
    Port(1).LinkCapabilities = VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_100_FULL;
    module_.LinkSettings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_NONE;  // every speed it can
    OpenOn(R"({"cable": "0000:01:00.1"})", R"({"cable": "0000:01:00.0"})", 2);
    for (UINT32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const VEK_LINK_STATE state = State(i);
        EXPECT_EQ(state.LinkEstablished, TRUE);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    }
    EXPECT_EQ(sim::wire_link(kFunction0).speed_mbps, 100u);
    VekHasLinkChanged(Handle(0));  // the second adapter's opening changed the speed
    EXPECT_EQ(VekHasLinkChanged(Handle(0)), FALSE);

    // Stopped: its end advertises down, and the other side loses link too; started again, both link.
    ASSERT_EQ(VekStopAdapter(Handle(1)), VEK_SUCCESS);
    EXPECT_EQ(State(0).LinkEstablished, FALSE);
    EXPECT_EQ(State(1).LinkEstablished, FALSE);
    EXPECT_EQ(VekHasLinkChanged(Handle(0)), TRUE);
    ASSERT_EQ(VekStartAdapter(Handle(1)), VEK_SUCCESS);
    EXPECT_EQ(State(0).LinkEstablished, TRUE);
    EXPECT_EQ(VekHasLinkChanged(Handle(0)), TRUE);
    EXPECT_EQ(VekHasLinkChanged(Handle(0)), FALSE);

    // A link reset advertising only 1000: no common speed with the other side.
    VEK_LINK_SETTINGS settings = module_.LinkSettings;
    settings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL;
    ASSERT_EQ(VekResetLink(Handle(0), &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(State(0).LinkEstablished, FALSE);
    // Forced down (the module's own link), then closed: no link on the far side either.
    settings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_NONE;
    ASSERT_EQ(VekResetLink(Handle(0), &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(State(1).LinkEstablished, TRUE);
    module_.Loop.NoLink = true;
    ASSERT_EQ(VekResetLink(Handle(0), &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(State(1).LinkEstablished, FALSE);
    module_.Loop.NoLink = false;
    ASSERT_EQ(VekResetLink(Handle(0), &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(State(1).LinkEstablished, TRUE);
    ASSERT_EQ(ToskReleaseAdapter(nodes_[0]), VEK_SUCCESS);
    EXPECT_EQ(State(1).LinkEstablished, FALSE);
}

TEST_F(ScriptedPeerLink, AScriptedPeerGivesItsSpeedsAndAnAdapterWithNothingAtTheFarEndKeepsItsOwnLink) {
    module_.LinkSettings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_NONE;
    OpenOn(R"({"peer": {"role": "echo", "speeds": [10, 100]}})", R"("capture")", 2);
    EXPECT_EQ(State(0).LinkEstablished, TRUE);
    EXPECT_EQ(State(0).LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    Peer().up = false;
    EXPECT_EQ(State(0).LinkEstablished, FALSE);
    EXPECT_EQ(VekHasLinkChanged(Handle(0)), TRUE);
    // Nothing at the far end: the module's own link, as it always was (stopped or not).
    ASSERT_EQ(VekStopAdapter(Handle(1)), VEK_SUCCESS);
    EXPECT_EQ(State(1).LinkEstablished, TRUE);
    EXPECT_EQ(State(1).LinkSpeedDuplex, module_.LinkState.LinkSpeedDuplex);
}

// ---- The sender against an echo responder ---------------------------------------------------------------------------

TEST_F(ScriptedPeerTest, ASenderPassOfTwentyFiveFramesNeedsSevenEchoesFromTheEchoResponder) {
    struct Case {
        UINT32 Echoes;  // of the pass's frames; the search's first frame is echoed besides
        VEK_STATUS Result;
        UINT64 Seen;  // frames the peer could echo: the search frame and one pass, or two when the first fails
    };
    for (const Case c : {Case{7, VEK_SUCCESS, 26}, Case{6, kTooManyMissing, 51}}) {
        SCOPED_TRACE(c.Echoes);
        Restart();
        OpenOn(R"({"peer": {"role": "echo", "answer_count": )" + std::to_string(c.Echoes + 1) + "}}");
        EXPECT_EQ(ToskTestSender(nodes_[0], 25, nullptr, 0, nullptr, &stop_), c.Result);
        EXPECT_EQ(Peer().echo.seen, c.Seen);
        EXPECT_EQ(Peer().echo.echoed, c.Echoes + 1u);
        EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, c.Result == VEK_SUCCESS ? c.Echoes : 0u);
        EXPECT_EQ(Peer().counters.crc_errors, 0u);
    }
}

TEST_F(ScriptedPeerTest, AnEchoResponderAnsweringEveryFourthFrameFailsThePass) {
    // Frames 0 (the search's), 4, 8, ... 24 are echoed: six of the first pass's 25.
    OpenOn(R"({"peer": {"role": "echo", "answer_every": 4}})");
    EXPECT_EQ(ToskTestSender(nodes_[0], 25, nullptr, 0, nullptr, &stop_), kTooManyMissing);
}

// ---- The responder against a station sending commands, and the command answerer ----------------------------------

TEST_F(ScriptedPeerTest, TheResponderEchoesAndActsOnTheCommandsAScriptedStationSends) {
    OpenOn(R"({"peer": {"role": "commands"}})");
    sim::ScriptedPeer &peer = Peer();
    const sim::MacAddress me = MacOf(Mac(0));
    auto data = [&](UINT32 Size, UINT8 Fill) {
        return EthernetFrame(Mac(0), peer.mac.data(), Size, Fill);
    };
    // One step of the script each time the responder finds its queue empty; the statistics query and the stop
    // together, so that the responder ends before it sees the answerer's own reply to its reply.
    std::vector<std::vector<sim::Frame>> script = {
        {data(200, 0x11)},
        {sim::command_packet(me, peer.mac, sim::PEER_COMMAND_CLEAR_STATISTICS)},
        {data(300, 0x22)},
        {sim::command_packet(me, peer.mac, 2)},
        {sim::command_packet(me, peer.mac, sim::PEER_COMMAND_RESET)},
        {data(120, 0x33)},
        {sim::command_packet(me, peer.mac, sim::PEER_COMMAND_IEEE_STATISTICS),
         sim::command_packet(me, peer.mac, sim::PEER_COMMAND_STOP)},
    };
    size_t step = 0;
    const int resets_before = module_.Loop.Resets;
    size_t polls = 0;
    Port(0).OnPoll = [&] {
        if (++polls > 100000) stop_ = 1;  // a responder that never stops fails below
        if (step >= script.size() || !module_.Functions[Key(0)].Rx[0].empty()) return;
        for (const sim::Frame &frame : script[step]) peer.send(frame);
        ++step;
    };
    Console();
    EXPECT_EQ(ToskTestResponder(nodes_[0], nullptr, &stop_, TOSK_TXRX_PARAMETERS{}), VEK_SUCCESS);
    EXPECT_EQ(step, script.size());
    EXPECT_LE(polls, 100000u);
    EXPECT_EQ(stop_, 1u);
    EXPECT_EQ(module_.Loop.Resets, resets_before + 2) << "the start's reset and the command's";

    // The peer got the three data echoes, the echoed unhandled command and the statistics reply.
    EXPECT_EQ(peer.counters.received, 5u);
    EXPECT_EQ(peer.counters.crc_errors, 0u);
    ASSERT_EQ(peer.commands.seen.size(), 2u);
    EXPECT_EQ(peer.commands.seen[0].code, 2u);
    EXPECT_EQ(peer.commands.seen[0].source, me) << "echoed with the responder's own address as the source";
    const sim::ScriptedPeer::Command &reply = peer.commands.seen[1];
    EXPECT_EQ(reply.code, sim::PEER_COMMAND_IEEE_STATISTICS);
    EXPECT_EQ(reply.source, me);
    ASSERT_EQ(reply.data.size(), 70u);
    TOSK_IEEE_STATS stats{};
    std::memcpy(&stats, reply.data.data(), sizeof(stats));
    // Taken: 7 frames before the query (the reset emptied nothing that was waiting), the query itself not counted.
    EXPECT_EQ(stats.TotalPacketsReceived, 7u);
    EXPECT_EQ(stats.GoodPacketsReceived, 6u);
    EXPECT_EQ(reply.data[48], 0) << "48 bytes of statistics";
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 3u) << "counted from the clear-statistics command on";
    const std::string log = Written();
    EXPECT_NE(log.find("Responder received clear stats command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received unhandled command 0x2\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received reset adapter command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received get IEEE stats command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received stop command\n"), std::string::npos);
}

TEST_F(ScriptedPeerTest, TheCommandAnswererTakesTheDiagnosticsCommandPackets) {
    OpenOn(R"({"peer": [{"role": "commands"}, {"role": "echo"}]})");
    sim::ScriptedPeer &peer = Peer();
    ASSERT_EQ(VekStartAdapter(Handle(0)), VEK_SUCCESS);
    auto receive = [&](std::vector<UINT8> &Frame) {
        Frame.assign(2048, 0);
        UINT32 length = static_cast<UINT32>(Frame.size());
        UINT32 flags = 0;
        const VEK_STATUS status = VekReceiveData(Handle(0), Frame.data(), &length, &flags);
        Frame.resize(status == VEK_SUCCESS ? length : 0);
        return status;
    };
    // A data frame comes back with the addresses swapped.
    std::vector<UINT8> data = EthernetFrame(peer.mac.data(), Mac(0), 200, 0x5C);
    UINT32 flags = 1;
    ASSERT_EQ(VekTransmitDataAndConfirm(Handle(0), data.data(), 200, 500, &flags), VEK_SUCCESS);
    std::vector<UINT8> got;
    ASSERT_EQ(receive(got), VEK_SUCCESS);
    EXPECT_EQ(got, Echo(data, peer.mac.data()));

    // Reset, clear statistics, then the statistics query: answered with code 6 to the sender's address.
    ASSERT_EQ(ToskSendCommandPacket(nodes_[0], peer.mac.data(), 1, nullptr, 0), VEK_SUCCESS);
    ASSERT_EQ(ToskSendCommandPacket(nodes_[0], peer.mac.data(), 4, nullptr, 0), VEK_SUCCESS);
    EXPECT_EQ(peer.commands.resets, 1u);
    EXPECT_EQ(peer.commands.clears, 1u);
    ASSERT_EQ(VekTransmitDataAndConfirm(Handle(0), data.data(), 200, 500, &flags), VEK_SUCCESS);
    ASSERT_EQ(receive(got), VEK_SUCCESS);
    ASSERT_EQ(ToskSendCommandPacket(nodes_[0], peer.mac.data(), 6, nullptr, 0), VEK_SUCCESS);
    ASSERT_EQ(receive(got), VEK_SUCCESS);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(_ToskIdentifyCommandPacket(got.data(), static_cast<UINT32>(got.size())), 6u);
    EXPECT_EQ(0, std::memcmp(got.data(), Mac(0), 6));
    TOSK_IEEE_STATS stats{};
    std::memcpy(&stats, got.data() + 30, sizeof(stats));
    EXPECT_EQ(stats.GoodPacketsReceived, 1u) << "the data frame after the clear";
    EXPECT_EQ(stats.TotalPacketsReceived, 1u);

    // Stop: data frames are no longer echoed; other codes are kept.
    ASSERT_EQ(ToskSendCommandPacket(nodes_[0], peer.mac.data(), 3, nullptr, 0), VEK_SUCCESS);
    EXPECT_TRUE(peer.commands.stopped);
    ASSERT_EQ(VekTransmitDataAndConfirm(Handle(0), data.data(), 200, 500, &flags), VEK_SUCCESS);
    EXPECT_NE(receive(got), VEK_SUCCESS);
    UINT32 code = 9;
    ASSERT_EQ(ToskSendCommandPacket(nodes_[0], peer.mac.data(), 7, &code, sizeof(code)), VEK_SUCCESS);
    ASSERT_EQ(peer.commands.seen.size(), 5u);
    EXPECT_EQ(peer.commands.seen[4].code, 7u);
    EXPECT_EQ(peer.commands.seen[4].data[0], 9u);
}

// ---- The strict network test against a peer that falls silent ----------------------------------------------------

TEST_F(ScriptedPeerTest, AStrictTestWithRetryAgainstAPeerThatFallsSilentMakesSixAttempts) {
    // The echo responder answers the search's first frame, then nothing.
    OpenOn(R"({"peer": {"role": "echo", "answer_count": 1}})");
    std::vector<uint64_t> attempts;  // the time each lock-step attempt's frame leaves
    Watch(0, [&](const std::vector<UINT8> &Frame) {
        if (Frame[0] != 0xFF) attempts.push_back(sim::now_ns());
    });
    EXPECT_EQ(ToskStrictNetworkTest(nodes_[0], nullptr, 100, TRUE, &stop_), kMissing);
    ASSERT_EQ(attempts.size(), 6u);
    EXPECT_EQ(Peer().echo.echoed, 1u);
    EXPECT_EQ(Peer().echo.seen, 7u) << "the search's frame and one frame per attempt";
    const double usual = static_cast<double>(attempts[4] - attempts[3]) / 1e6;
    const double last = static_cast<double>(attempts[5] - attempts[4]) / 1e6;
    EXPECT_NEAR(last - usual, 3000.0, 5.0) << "usual gap " << usual << " ms";
}

// ---- The spanning-tree wait against a bridge ---------------------------------------------------------------------------

TEST_F(ScriptedPeerTest, TheSpanningTreeWaitEndsAtTheBridgesFrame) {
    // The bridge's times count from the machine's start.
    OpenOn(R"({"peer": {"role": "bridge", "at_ms": [2500]}})");
    const uint64_t start = sim::now_ns();
    BOOLEAN found = FALSE;
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 10000, &found, &stop_), VEK_SUCCESS);
    EXPECT_EQ(found, TRUE);
    EXPECT_EQ(Peer().bridge.sent, 1u);
    EXPECT_NEAR(static_cast<double>(sim::now_ns() - start) / 1e9, 2.5, 0.1);
}

// A bridge frame due after the wait's time-out is not seen: the wait gives up at its time-out.
TEST_F(ScriptedPeerTest, TheSpanningTreeWaitGivesUpBeforeALateBridgeFrame) {
    OpenOn(R"({"peer": {"role": "bridge", "at_ms": [2500]}})");
    const uint64_t start = sim::now_ns();
    BOOLEAN found = TRUE;
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 2000, &found, &stop_), VEK_SUCCESS);
    EXPECT_EQ(found, FALSE);
    EXPECT_NEAR(static_cast<double>(sim::now_ns() - start) / 1e9, 2.0, 0.01);
}

// ---- Time sync against the PTP master and slave ------------------------------------------------------------------------

TOSK_TIMESYNC_TEST_PARAMETERS Record(VEK_TIMESYNC_MODE Mode) {
    TOSK_TIMESYNC_TEST_PARAMETERS record{};
    record.TxrxParameters.PacketFormat = 0xFFFFFFFFFF370003ull;
    record.TxrxParameters.PacketSize = kTimesyncFrameSize;
    record.Mode = Mode;
    record.SystemTimerResolution = {1, VEK_TIMESYNC_NANO_SECONDS};
    record.SyncInterval = {10, VEK_TIMESYNC_MILLI_SECONDS};
    record.AdjustmentBufferSize = 16;
    return record;
}

class ScriptedPtp : public ScriptedPeerTest {
  public:
    void TearDown() override {
        _VekFreeMemory(record_.AdjustmentBuffer, __FILE__, __LINE__);
        record_.AdjustmentBuffer = nullptr;
        ScriptedPeerTest::TearDown();
    }
    TOSK_TIMESYNC_TEST_PARAMETERS record_{};
};

TEST_F(ScriptedPtp, TheSlaveAgainstTheScriptedMasterMeasuresTheWireDelayAndTakesTheMastersTime) {
    struct Case {
        UINT64 Delay;
        INT64 MasterOffset, SlaveOffset;
    };
    for (const Case c : {Case{2500, 40000, -300000}, Case{0, 0, 1000}, Case{125000, -7000000, 0}}) {
        SCOPED_TRACE(c.Delay);
        Restart();
        Port(0).OffsetNs = c.SlaveOffset;
        record_ = Record(VEK_TIMESYNC_SLAVE);
        OpenOn(R"({"delay_ns": )" + std::to_string(c.Delay) + R"(, "peer": {"role": "ptp_master", "offset_ns": )" +
               std::to_string(c.MasterOffset) + R"(, "interval_us": 20000, "start_ms": 2500}})");
        Handle(0)->OffloadInfo.SupportedOffload = VEK_OFFLOAD_TIMESYNC_FULL;
        // The master starts once the slave is set up (the slave's set-up takes about two seconds of virtual time;
        // Syncs queued meanwhile would be taken late); three exchanges, then the slave is stopped.
        Port(0).OnPoll = [&] {
            if (record_.DelayResponseReceived >= 3) stop_ = 1;
        };
        ToskTestTimesyncLoop(nodes_[0], &record_, &stop_);  // the status of its last receive
        EXPECT_EQ(stop_, 1u);
        const sim::ScriptedPeer::PtpMaster &master = Peer().ptp_master;
        EXPECT_EQ(record_.MeanPathDelay, static_cast<INT64>(c.Delay));
        EXPECT_EQ(record_.DelayResponseReceived, 3u);
        EXPECT_EQ(record_.DelayRequestSent, master.delay_req_received);
        EXPECT_EQ(master.delay_resp_sent, master.delay_req_received);
        EXPECT_LE(record_.SyncReceived, master.sync_sent);
        EXPECT_GE(record_.FollowUpReceived, 3u);
        EXPECT_LE(record_.FollowUpReceived, record_.SyncReceived) << "a Sync may come just before the stop";
        EXPECT_LE(record_.SequenceId, master.sequence);
        // The slave's clock now reads the master's.
        const UINT64 now = sim::now_ns();
        EXPECT_EQ(static_cast<INT64>(vektest::PortClock(Handle(0)) - master.clock.at(now)), 0);
        // Every exchange wrote an adjustment; after the first the clocks agreed.
        EXPECT_EQ(record_.SyncReceived, record_.FollowUpReceived);
        ASSERT_EQ(record_.AdjustmentCount, record_.DelayResponseReceived);
        EXPECT_EQ(Port(0).TimeAdjustments, static_cast<int>(record_.AdjustmentCount));
        EXPECT_EQ(record_.AdjustmentBuffer[record_.AdjustmentCount - 1].Adjustment, 0);
    }
}

TEST_F(ScriptedPtp, TheMasterAgainstTheScriptedSlaveBringsItsClockToTheMasters) {
    constexpr UINT64 kDelay = 4000;
    record_ = Record(VEK_TIMESYNC_MASTER);
    OpenOn(R"({"delay_ns": 4000, "peer": {"role": "ptp_slave", "offset_ns": 250000}})");
    Handle(0)->OffloadInfo.SupportedOffload = VEK_OFFLOAD_TIMESYNC_FULL;
    sim::ScriptedPeer &peer = Peer();
    // The master's loop looks at its receive side without waiting: time moves 1 ms a look while the wire is quiet.
    Port(0).OnPoll = [&] {
        if (peer.ptp_slave.delay_resp_received >= 4) {
            stop_ = 1;
        } else if (sim::wire_at(kFunction0)->in_flight() == 0) {
            sim::advance_ns(1'000'000);
        }
    };
    ToskTestTimesyncLoop(nodes_[0], &record_, &stop_);  // the status of its last receive
    EXPECT_EQ(stop_, 1u);
    const sim::ScriptedPeer::PtpSlave &slave = peer.ptp_slave;
    EXPECT_EQ(slave.delay_resp_received, 4u);
    EXPECT_EQ(slave.mean_path_delay_ns, static_cast<INT64>(kDelay));
    EXPECT_EQ(slave.offset_ns, 0) << "the last exchange found the clocks equal";
    EXPECT_GE(slave.adjustments, 1u);
    const UINT64 now = sim::now_ns();
    EXPECT_EQ(static_cast<INT64>(slave.clock.at(now) - vektest::PortClock(Handle(0))), 0);
    // The counters of both sides agree.
    EXPECT_EQ(record_.SyncSent, record_.FollowUpSent);
    EXPECT_EQ(slave.sync_received, record_.SyncSent);
    EXPECT_EQ(slave.follow_up_received, record_.FollowUpSent);
    EXPECT_EQ(record_.DelayRequestReceived, slave.delay_req_sent);
    EXPECT_EQ(record_.DelayResponseSent, slave.delay_resp_received);
    EXPECT_EQ(record_.SequenceId, slave.sequence);
}

}  // namespace

}  // namespace diag_tosk_peer_sim_test
