// The scripted peers at the far end of a function's wire: echo responder, command answerer, the smart
// bit-error-rate receiver and transmitter, PTP master and slave with clocks of their own, and the bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "peers.h"
#include "simapi.h"
#include "wire.h"

namespace sim_peers_test {

namespace {

constexpr char kPort[] = "0000:01:00.0";
// Loaded without a "mac" setting, the peer sends from kPeer, which is why the echo and bridge
// tests compare sources with it. Frames to kBroadcast are taken by the bit-error-rate peers too.
const sim::MacAddress kOurs = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const sim::MacAddress kPeer = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
const sim::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Absolute arrival times below are offsets from this, so they hold only if virtual time stands
// here right after Load.
constexpr uint64_t kStart = sim::Clock::START_NS;

// Reads the first six bytes without a length check, so the frame must hold at least those; Source
// needs twelve.
sim::MacAddress Destination(const sim::Frame &frame) {
    sim::MacAddress mac{};
    std::memcpy(mac.data(), frame.data(), 6);
    return mac;
}
sim::MacAddress Source(const sim::Frame &frame) {
    sim::MacAddress mac{};
    std::memcpy(mac.data(), frame.data() + 6, 6);
    return mac;
}
// Goes from the highest byte down, so the byte at `at` ends up lowest: 05 00 read as two bytes
// gives 0, then 0 << 8 | 5 = 5. More than eight bytes would push the first ones out of the value.
uint64_t Le(const sim::Frame &frame, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | frame[at + i];
    return value;
}

// A data frame from our station: addresses, a plain type, a counting payload.
sim::Frame Data(uint8_t tag, const sim::MacAddress &to = kPeer) {
    sim::Frame frame(128, 0);
    std::memcpy(frame.data(), to.data(), 6);
    std::memcpy(frame.data() + 6, kOurs.data(), 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    // Byte 14 is tag + 14, so a test gets the tag back by subtracting 14: tag 9 puts 23 there.
    for (size_t i = 14; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(tag + i);
    return frame;
}

// Load has to come first, since Send and IdleUntil go through the wire it attaches to. Each
// arriving frame adds one entry to got_ and one to at_, so at_[i] is the arrival time of got_[i].
// Load empties neither, so a test that loads again has to clear what it counts or indexes.
class Peers : public ::testing::Test {
  protected:
    // A machine whose one function has the scripted peer `peer` (JSON) at the far end of its wire.
    void Load(const std::string &peer, const std::string &wire_extra = "") {
        // `peer` is pasted in as a whole JSON value, an object or a list of roles. `wire_extra`
        // lands inside the wire object right behind it, so it must begin with a comma, as in `,
        // "delay_ns": 2000`.
        sim::load_machine(R"({"functions": [{"location": ")" + std::string(kPort) +
                          R"(", "vendor": "7357", "device": "2468", "wire": {"peer": )" + peer + wire_extra + "}}]}");
        wire_ = sim::wire_at(kPort);
        // The callback writes into this fixture through `this`, so the wire must not deliver to it
        // once the fixture is gone.
        wire_->attach([this](sim::Frame frame, bool bad) {
            EXPECT_FALSE(bad);
            EXPECT_TRUE(sim::fcs_good(frame)) << "the peer's frames carry their FCS";
            // The check above needs the four FCS bytes, so they come off only now. Frame sizes and
            // contents in the tests are therefore without FCS.
            frame.resize(frame.size() - 4);
            got_.push_back(std::move(frame));
            at_.push_back(sim::now_ns());
        });
    }
    void Send(sim::Frame frame, bool bad = false) {
        sim::append_fcs(frame);
        // Flipped after the FCS was computed, so that the two no longer agree. Byte 20 lies behind
        // the addresses and type, which stay intact; the frame must be longer than 20 bytes.
        if (bad) frame[20] ^= 1;
        wire_->send(frame);
    }
    sim::ScriptedPeer &Peer() { return sim::wire_peer(kPort); }
    // Idles as a polling receiver does, a step a call, until Frames frames came; false when the wire expects
    // nothing more before that.
    bool IdleUntil(size_t Frames) {
        // `Frames` is the total in got_, not the number still to come: with enough there already,
        // no time passes. One step can deliver several frames, so got_ may end up longer than
        // asked.
        while (got_.size() < Frames) {
            if (!wire_->idle()) return false;
        }
        return true;
    }
    // Replaces the scripted machine, so that the next test doesn't start with this one's peer.
    void TearDown() override { sim::load_default_machine(); }

    sim::Wire *wire_ = nullptr;
    std::vector<sim::Frame> got_;
    std::vector<uint64_t> at_;
};

// ---- echo and commands -----------------------------------------------------------------------------------------

TEST_F(Peers, TheEchoAnswersTheFramesItIsToldToWithTheAddressesSwapped) {
    struct Case {
        const char *settings;
        std::vector<uint8_t> answered;  // tags of the frames echoed, of ten sent
    };
    // Positions count from 0. From 2, every third of the ten frames gives 2, 5 and 8; the next
    // would be 11, which is never sent.
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {R"(, "answer_count": 7)", {0, 1, 2, 3, 4, 5, 6}},
        {R"(, "answer_from": 2, "answer_every": 3)", {2, 5, 8}},
        {R"(, "answer_from": 1, "answer_count": 1)", {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        got_.clear();
        // A new machine for each case starts the peer's counters afresh, so `seen` is 10 each time
        // instead of adding up.
        Load(std::string(R"({"role": "echo")") + c.settings + "}");
        for (uint8_t tag = 0; tag < 10; ++tag) Send(Data(tag));
        std::vector<uint8_t> answered;
        for (const sim::Frame &frame : got_) {
            answered.push_back(static_cast<uint8_t>(frame[14] - 14));
            EXPECT_EQ(Destination(frame), kOurs);
            EXPECT_EQ(Source(frame), kPeer);
            const sim::Frame sent = Data(static_cast<uint8_t>(frame[14] - 14));
            // Only the twelve address bytes may differ from what was sent; type and payload must
            // come back unchanged.
            EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 12, frame.end()), std::vector<uint8_t>(sent.begin() + 12, sent.end()));
        }
        EXPECT_EQ(answered, c.answered);
        // Counts the frames left unanswered as well, so it is 10 whatever the settings.
        EXPECT_EQ(Peer().echo.seen, 10u);
    }
}

// A time-sync frame (EtherType 0x88F7, after a VLAN tag too) is no frame to echo, whether or not it is long enough
// for the peer to read a message from it; every other frame still is.
TEST_F(Peers, TheEchoSendsBackNoTimeSyncFrameWhateverItsLength) {
    Load(R"({"role": "echo"})");
    const sim::Frame full = sim::ptp_frame(kOurs, sim::PTP_DELAY_REQ, 1, 0);
    // Built as 12 address bytes, 4 tag bytes and bytes 12 to 69 of the message, 74 in all. The tag
    // moves the EtherType from offset 12 to 16, where the peer has to look for it.
    sim::Frame tagged(full.begin(), full.begin() + 12);
    const uint8_t tag[] = {0x81, 0x00, 0x00, 0x05};
    tagged.insert(tagged.end(), std::begin(tag), std::end(tag));
    tagged.insert(tagged.end(), full.begin() + 12, full.begin() + 70);
    const std::pair<const char *, sim::Frame> frames[] = {
        {"a whole message", full},
        {"a message without its value", sim::Frame(full.begin(), full.begin() + 81)},
        {"the PTP header only", sim::Frame(full.begin(), full.begin() + 48)},
        {"a tagged frame without its value", tagged},
    };
    for (const auto &[what, frame] : frames) {
        SCOPED_TRACE(what);
        Send(frame);
        // This wire has no delay and an echo arrives within Send, so an empty got_ here means no
        // answer, not one still under way.
        EXPECT_TRUE(got_.empty());
    }
    Send(Data(1));
    EXPECT_EQ(got_.size(), 1u) << "other frames are echoed";
    // The time-sync frames before it didn't even count as seen by the echo.
    EXPECT_EQ(Peer().echo.seen, 1u);
}

TEST_F(Peers, FramesWithABadFcsOnlyCountAsCrcErrors) {
    Load(R"({"role": "echo"})");
    Send(Data(1), true);
    Send(Data(2));
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(Peer().counters.crc_errors, 1u);
    EXPECT_EQ(Peer().counters.received, 1u);
    EXPECT_EQ(Peer().counters.sent, 1u);
}

TEST_F(Peers, TheCommandAnswererActsOnEachCodeAndRepliesWithItsStatistics) {
    // One peer can hold several roles, and both see the same traffic: the echo answers data frames
    // while the other role answers commands.
    Load(R"([{"role": "echo"}, {"role": "commands", "mac": "02:50:45:45:52:09"}])");
    const sim::MacAddress peer = {0x02, 0x50, 0x45, 0x45, 0x52, 0x09};
    Send(Data(1, peer));
    Send(Data(2, peer), true);
    ASSERT_EQ(got_.size(), 1u);
    // Code 6: the frames before it, good and bad, in a code-6 packet to the asker.
    Send(sim::command_packet(peer, kOurs, sim::PEER_COMMAND_IEEE_STATISTICS));
    // One echo and one reply: the command itself is not echoed as well, which would make three.
    ASSERT_EQ(got_.size(), 2u);
    const sim::Frame &reply = got_[1];
    EXPECT_EQ(sim::command_code(reply), sim::PEER_COMMAND_IEEE_STATISTICS);
    EXPECT_EQ(reply.size(), 100u);
    EXPECT_EQ(Destination(reply), kOurs);
    EXPECT_EQ(Source(reply), peer);
    EXPECT_EQ(reply[12], 0x64);
    EXPECT_EQ(Le(reply, 30, 8), 1u) << "good frames before the command";
    EXPECT_EQ(Le(reply, 38, 8), 1u) << "CRC errors";
    EXPECT_EQ(Le(reply, 70, 8), 2u) << "all frames";
    // An unknown code is kept and echoed; reset is counted; clear empties the counters; stop ends the echo.
    Send(sim::command_packet(peer, kOurs, 2, {7, 8, 9}));
    ASSERT_EQ(got_.size(), 3u);
    EXPECT_EQ(sim::command_code(got_[2]), 2u);
    // Reset, clear and stop bring no reply, so got_ stays at three frames to the end.
    Send(sim::command_packet(peer, kOurs, sim::PEER_COMMAND_RESET));
    Send(sim::command_packet(peer, kOurs, sim::PEER_COMMAND_CLEAR_STATISTICS));
    // Zero straight after the command shows that the clear command doesn't leave itself counted.
    EXPECT_EQ(Peer().counters.received, 0u);
    EXPECT_EQ(Peer().counters.crc_errors, 0u);
    Send(sim::command_packet(peer, kOurs, sim::PEER_COMMAND_STOP));
    Send(Data(3, peer));
    EXPECT_EQ(got_.size(), 3u) << "no echo after the stop command";
    const auto &seen = Peer().commands.seen;
    // The log holds commands only, in order of arrival: statistics, code 2, reset, clear, stop.
    // Clearing the counters doesn't empty it.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].code, 2u);
    EXPECT_EQ(seen[1].source, kOurs);
    EXPECT_EQ(seen[1].data.size(), 70u);
    EXPECT_EQ(std::vector<uint8_t>(seen[1].data.begin(), seen[1].data.begin() + 4), (std::vector<uint8_t>{7, 8, 9, 0}));
    EXPECT_EQ(Peer().commands.resets, 1u);
    EXPECT_EQ(Peer().commands.clears, 1u);
    EXPECT_TRUE(Peer().commands.stopped);
    // A command's data starts at offset 30, so 29 bytes are too short to hold one; the answer is
    // code 0 and not a read past the end.
    EXPECT_EQ(sim::command_code(sim::Frame(29, 0)), 0u) << "a runt is no command";
}

// ---- bit-error rate ----------------------------------------------------------------------------------------------

TEST_F(Peers, TheSmartReceiverAsksForItsCountAndCountsUntilTheStopCommand) {
    Load(R"({"role": "ber_receiver", "count": 5, "start_ms": 20})");
    EXPECT_EQ(Peer().next_action_ns(), kStart + 20'000'000);
    EXPECT_TRUE(IdleUntil(1)) << "time moves to the peer's start command";
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(at_[0], kStart + 20'000'000);
    EXPECT_EQ(Destination(got_[0]), kBroadcast);
    EXPECT_EQ(sim::command_code(got_[0]), sim::PEER_COMMAND_START_BER);
    EXPECT_EQ(Le(got_[0], 30, 8), 5u);
    // The transmitter's N - 1 frames, one of them damaged, and its stop command.
    Send(Data(1, kBroadcast));
    Send(Data(2, kBroadcast), true);
    Send(Data(3, kBroadcast));
    Send(Data(4, kBroadcast));
    EXPECT_FALSE(Peer().ber_receiver.done);
    Send(sim::command_packet(kBroadcast, kOurs, sim::PEER_COMMAND_STOP));
    EXPECT_TRUE(Peer().ber_receiver.done);
    EXPECT_TRUE(Peer().ber_receiver.stop_seen);
    // The damaged frame counts here and as a CRC error, while the stop command doesn't count. With
    // 4 of 5 reached, it was the stop that ended the run.
    EXPECT_EQ(Peer().ber_receiver.counted, 4u);
    EXPECT_EQ(Peer().ber_receiver.crc_errors, 1u);
    Send(Data(5, kBroadcast));
    EXPECT_EQ(Peer().ber_receiver.counted, 4u) << "done: nothing more counts";
}

TEST_F(Peers, TheSmartReceiverRepeatsItsStartUntilAFrameComes) {
    Load(R"({"role": "ber_receiver", "count": 2, "repeat_ms": 5})");
    EXPECT_TRUE(IdleUntil(3));
    EXPECT_EQ(at_[2] - at_[1], 5'000'000u);
    Send(Data(1, kBroadcast));
    Send(Data(2, kBroadcast));
    EXPECT_TRUE(Peer().ber_receiver.done) << "the count reached without a stop command";
    EXPECT_FALSE(IdleUntil(4)) << "nothing more planned";
    EXPECT_EQ(got_.size(), 3u) << "no more start commands";
}

TEST_F(Peers, TheSmartTransmitterSendsNMinusOneFramesAndTheStopCommand) {
    Load(R"({"role": "ber_transmitter", "size": 200, "gap_ns": 4000})");
    std::vector<uint8_t> count(8, 0);
    // The count is eight bytes, least significant first, so this asks for 4: three data frames and
    // the stop command.
    count[0] = 4;
    Send(sim::command_packet(kBroadcast, kOurs, sim::PEER_COMMAND_START_BER, count));
    const uint64_t asked = sim::now_ns();
    // Each step runs the next planned event; the loop ends when the peer has nothing left to send.
    while (wire_->idle()) {
    }
    ASSERT_EQ(got_.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at_[i], asked + 4000 * (i + 1));
        EXPECT_EQ(got_[i].size(), 200u);
        EXPECT_EQ(Destination(got_[i]), kBroadcast);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got_[i].data()) + 18, 18), "ADAPTER DIAGNOSTIC");
        // Data frames must not read as commands, or a receiver could take one for the stop.
        EXPECT_EQ(sim::command_code(got_[i]), 0u);
    }
    EXPECT_EQ(sim::command_code(got_[3]), sim::PEER_COMMAND_STOP);
    EXPECT_EQ(at_[3], asked + 16000);
    EXPECT_EQ(Peer().ber_transmitter.data_sent, 3u);
    EXPECT_TRUE(Peer().ber_transmitter.stop_sent);

    // Asked for one frame: only the stop command.
    got_.clear();
    Peer().ber_transmit(1);
    while (wire_->idle()) {
    }
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(sim::command_code(got_[0]), sim::PEER_COMMAND_STOP);
}

// ---- time sync ---------------------------------------------------------------------------------------------------

TEST_F(Peers, ThePtpMasterSendsSyncAndFollowUpEachIntervalAndAnswersDelayRequests) {
    Load(R"({"role": "ptp_master", "offset_ns": 5000000, "rate_ppb": 1000, "interval_us": 1000})", R"(, "delay_ns": 2000)");
    EXPECT_TRUE(wire_->idle());  // the first Sync leaves one interval after the start,
    EXPECT_TRUE(got_.empty());
    EXPECT_TRUE(wire_->idle());  // and is 2 µs on the wire
    // Sync and Follow_Up leave at the same moment, so a single step delivers both.
    ASSERT_EQ(got_.size(), 2u);
    sim::PtpMessage sync, follow_up;
    ASSERT_TRUE(sim::parse_ptp(got_[0], sync));
    ASSERT_TRUE(sim::parse_ptp(got_[1], follow_up));
    EXPECT_EQ(at_[0], kStart + 1'000'000 + 2000);
    EXPECT_EQ(sync.type, sim::PTP_SYNC);
    EXPECT_EQ(sync.sequence, 1u);
    EXPECT_EQ(follow_up.type, sim::PTP_FOLLOW_UP);
    EXPECT_EQ(follow_up.sequence, 1u);
    // T1: the master's clock as the Sync left: virtual time + offset + 1000 ppb of the millisecond since the start.
    EXPECT_EQ(follow_up.value, kStart + 1'000'000 + 5'000'000 + 1);
    // The Ethernet header takes 14 bytes and the sequence id sits 30 bytes into the PTP header.
    EXPECT_EQ(got_[0][14 + 30], 1) << "the sequence id goes out least significant byte first";
    EXPECT_EQ(got_[0][14 + 31], 0);

    const uint64_t asked = sim::now_ns();
    Send(sim::ptp_frame(kOurs, sim::PTP_DELAY_REQ, 1, 0));
    // One step brings the request to the master after 2000 ns, the second brings the answer back
    // after another 2000.
    EXPECT_TRUE(wire_->idle());
    EXPECT_TRUE(wire_->idle());
    ASSERT_EQ(got_.size(), 3u);
    sim::PtpMessage response;
    ASSERT_TRUE(sim::parse_ptp(got_[2], response));
    EXPECT_EQ(response.type, sim::PTP_DELAY_RESP);
    EXPECT_EQ(response.sequence, 1u);
    const uint64_t arrived = asked + 2000;
    // The master stamps the request's arrival, not its own sending. That is 1,004,000 ns after the
    // start, so the rate adds 1,004,000 / 1,000,000 = 1 ns to the 5 ms offset.
    EXPECT_EQ(response.value, arrived + 5'000'000 + (arrived - kStart) / 1'000'000);
    EXPECT_EQ(at_[2], asked + 4000);
    EXPECT_TRUE(wire_->idle());  // the next Sync, one interval after the first
    EXPECT_TRUE(wire_->idle());
    ASSERT_EQ(got_.size(), 5u);
    EXPECT_EQ(at_[3], kStart + 2'000'000 + 2000);
    EXPECT_EQ(Peer().ptp_master.sync_sent, 2u);
    EXPECT_EQ(Peer().ptp_master.delay_req_received, 1u);
    EXPECT_EQ(Peer().ptp_master.delay_resp_sent, 1u);
}

TEST_F(Peers, ThePtpSlaveMeasuresThePathDelayAndTakesItsOffsetOff) {
    struct Case {
        const char *settings;
        bool adjust;
    };
    for (const Case &c : {Case{"", true}, Case{R"(, "adjust": false)", false}}) {
        SCOPED_TRACE(c.settings);
        got_.clear();
        at_.clear();
        Load(std::string(R"({"role": "ptp_slave", "offset_ns": 1000000)") + c.settings + "}", R"(, "delay_ns": 2000)");
        // We are the master, our clock the virtual one.
        const uint64_t t1 = sim::now_ns();
        Send(sim::ptp_frame(kOurs, sim::PTP_SYNC, 0x0102, 0));
        Send(sim::ptp_frame(kOurs, sim::PTP_FOLLOW_UP, 0x0102, t1));
        Send(sim::ptp_frame(kOurs, sim::PTP_DELAY_RESP, 0x0999, 5));  // another exchange's answer: ignored
        // The first step delivers our frames and makes the slave send its request; the second
        // brings that request to us.
        EXPECT_TRUE(wire_->idle());
        EXPECT_TRUE(wire_->idle());
        ASSERT_EQ(got_.size(), 1u);
        sim::PtpMessage request;
        ASSERT_TRUE(sim::parse_ptp(got_[0], request));
        EXPECT_EQ(request.type, sim::PTP_DELAY_REQ);
        EXPECT_EQ(request.sequence, 0x0102);
        const uint64_t t4 = sim::now_ns();
        EXPECT_EQ(t4, t1 + 4000);
        Send(sim::ptp_frame(kOurs, sim::PTP_DELAY_RESP, 0x0102, t4));
        EXPECT_TRUE(wire_->idle());
        const sim::ScriptedPeer::PtpSlave &slave = Peer().ptp_slave;
        EXPECT_EQ(slave.t1, t1);
        EXPECT_EQ(slave.t2, t1 + 2000 + 1'000'000);
        EXPECT_EQ(slave.t4, t4);
        // The slave's clock is 1 ms ahead, so it sees the Sync take 1,002,000 ns and its request,
        // sent at t1 + 1,002,000 and received at t1 + 4000, take -998,000. Half the sum is 2000,
        // the path delay; 1,002,000 - 2000 leaves the 1,000,000 offset.
        EXPECT_EQ(slave.mean_path_delay_ns, 2000);
        EXPECT_EQ(slave.offset_ns, 1'000'000);
        // The measured offset is kept either way; only with adjusting on is it also taken off the
        // clock, leaving 0.
        EXPECT_EQ(slave.clock.offset_ns, c.adjust ? 0 : 1'000'000);
        EXPECT_EQ(slave.sync_received, 1u);
        EXPECT_EQ(slave.follow_up_received, 1u);
        EXPECT_EQ(slave.delay_req_sent, 1u);
        EXPECT_EQ(slave.delay_resp_received, 1u);
    }
}

// ---- bridge ------------------------------------------------------------------------------------------------------

TEST_F(Peers, TheBridgeSendsSpanningTreeFramesAtItsTimes) {
    Load(R"({"role": "bridge", "at_ms": [10, 25], "every_ms": 20})");
    ASSERT_TRUE(IdleUntil(4));
    // The listed times and the 20 ms period run side by side and merge in time order: 10 and 25
    // from the list, 20 and 40 from the period.
    EXPECT_EQ(at_, (std::vector<uint64_t>{kStart + 10'000'000, kStart + 20'000'000, kStart + 25'000'000, kStart + 40'000'000}));
    for (const sim::Frame &frame : got_) {
        EXPECT_EQ(Destination(frame), (sim::MacAddress{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}));
        EXPECT_EQ(Source(frame), kPeer);
        // Behind the addresses and the two length bytes comes the LLC header, where 0x42 marks
        // spanning tree.
        EXPECT_EQ(frame[14], 0x42);
        // The Ethernet minimum of 64 bytes less the FCS.
        EXPECT_EQ(frame.size(), 60u);
    }
    EXPECT_EQ(Peer().bridge.sent, 4u);
}

}  // namespace

}  // namespace sim_peers_test
