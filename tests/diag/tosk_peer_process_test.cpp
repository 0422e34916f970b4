// The peer tests between two processes: the helper tosk_peer_process (tests/support/tosk_peer_process.cpp) started
// twice, each with a machine of its own whose function's wire names the same shared file, runs the diagnostics'
// smart bit-error-rate receiver against the transmitter, the time-sync master against the slave, and the responder
// against the sender whose stop command the wire holds back or drops. Both end on their own; one still running
// after the time limit is killed and fails the test.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "processes.h"

namespace diag_tosk_peer_process_test {

namespace {

using testsupport::Child;

constexpr int64_t kBoundNs = 200'000;

std::string Machine(const std::string &WireExtra) {
    return R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468",
               "wire": {"shared": "peer.wire", "bound_ns": )" +
           std::to_string(kBoundNs) + WireExtra + "}}]}";
}

// What one side printed: its "<name> <value>" lines.
struct Side {
    std::map<std::string, std::string> Values;
    bool Done = false;
    int64_t Get(const std::string &Name) const {
        const auto found = Values.find(Name);
        return found == Values.end() ? INT64_MIN : std::strtoll(found->second.c_str(), nullptr, 0);
    }
};

class PeerProcesses : public ::testing::Test {
  protected:
    // Starts the helper once per entry (machine-file text, arguments) and waits for both.
    void Run(const std::vector<std::pair<std::string, std::vector<std::string>>> &Ends) {
        for (size_t i = 0; i < Ends.size(); ++i) {
            const std::string name = "side" + std::to_string(i);
            testsupport::WriteFile(dir_ / (name + ".json"), Ends[i].first);
            children_.push_back(testsupport::Start(TOSK_PEER_PROCESS, Ends[i].second,
                                                   {{"VEK_SIM_MACHINE", (dir_ / (name + ".json")).string()}},
                                                   dir_.path(), name));
        }
        testsupport::WaitAll(children_, std::chrono::seconds(90));
        for (const Child &child : children_) {
            Side side;
            for (const std::string &line : testsupport::Lines(child.result.out)) {
                const size_t space = line.find(' ');
                if (line == "done") side.Done = true;
                if (space != std::string::npos) side.Values[line.substr(0, space)] = line.substr(space + 1);
            }
            sides_.push_back(side);
        }
    }
    // Both sides ran to their end on their own (and, with Passed, their tests returned 0; the time-sync sides
    // report the status of their last receive or send).
    void ExpectBothEnded(bool Passed = true) {
        ASSERT_EQ(children_.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(children_[i].result.exit_status, 0) << children_[i].result.err;
            EXPECT_TRUE(sides_[i].Done) << children_[i].result.out << children_[i].result.err;
            if (Passed) {
                EXPECT_EQ(sides_[i].Values["status"], "0x00000000");
            }
            EXPECT_EQ(sides_[i].Values.count("status"), 1u);
        }
    }
    testsupport::TempDir dir_;
    std::vector<Child> children_;
    std::vector<Side> sides_;
};

TEST_F(PeerProcesses, TheSmartReceiverCountsTheTransmittersFramesAndTheStopCommandWithItsCrcErrors) {
    struct Case {
        const char *Name;
        std::string TransmitterWire;
        int64_t CrcErrors;
    };
    // The transmitter sends nine data frames and the stop command; every fourth leaving it arrives corrupted.
    for (const Case &c : {Case{"clean", "", 0}, Case{"every fourth corrupted", R"(, "corrupt_every": 4)", 2}}) {
        SCOPED_TRACE(c.Name);
        children_.clear();
        sides_.clear();
        Run({{Machine(""), {"ber-receive", "10"}}, {Machine(c.TransmitterWire), {"ber-transmit"}}});
        ExpectBothEnded();
        if (HasFailure()) return;
        const Side &receiver = sides_[0];
        EXPECT_EQ(receiver.Get("expected"), 10);
        EXPECT_EQ(receiver.Get("received"), 10) << "nine data frames and the stop command";
        EXPECT_EQ(receiver.Get("total"), 10);
        EXPECT_EQ(receiver.Get("crc_errors"), c.CrcErrors);
        EXPECT_EQ(receiver.Get("good"), 10 - c.CrcErrors);
        EXPECT_EQ(sides_[1].Get("transmitted"), 9) << "N - 1 data frames (the stop command is no data frame)";
    }
}

TEST_F(PeerProcesses, MasterAndSlaveKeepTheirCountersConsistentAndTheSlaveComesWithinTheClockBound) {
    constexpr int64_t kSlaveOffset = -3'000'000;  // the slave's clock starts 3 ms behind
    Run({{Machine(""), {"master", "4"}}, {Machine(""), {"slave", "4", std::to_string(kSlaveOffset)}}});
    ExpectBothEnded(false);
    if (HasFailure()) return;
    const Side &master = sides_[0];
    const Side &slave = sides_[1];
    // Each side reports the status of its last receive or send: both are stopped inside a receive that finds
    // nothing waiting, which the test module answers 0xC5DA2019; a send as the last call would report 0.
    EXPECT_EQ(master.Values.at("status"), "0xC5DA2019");
    EXPECT_EQ(slave.Values.at("status"), "0xC5DA2019");
    EXPECT_EQ(master.Get("delay_resp_sent"), 4);
    EXPECT_EQ(slave.Get("delay_resp_received"), 4);
    EXPECT_EQ(master.Get("delay_req_received"), slave.Get("delay_req_sent"));
    EXPECT_EQ(master.Get("delay_resp_sent"), master.Get("delay_req_received"));
    EXPECT_EQ(master.Get("sync_sent"), master.Get("follow_up_sent"));
    EXPECT_LE(slave.Get("sync_received"), master.Get("sync_sent"));
    EXPECT_GE(slave.Get("sync_received"), 4);
    EXPECT_LE(slave.Get("follow_up_received"), master.Get("follow_up_sent"));
    EXPECT_GE(slave.Get("follow_up_received"), slave.Get("delay_req_sent"));
    // The master's clock is its virtual time (offset 0); the slave's came within the bound of it.
    EXPECT_EQ(master.Get("clock_offset"), 0);
    EXPECT_EQ(slave.Get("time_adjustments"), 4) << "every exchange adjusted the slave's clock";
    EXPECT_LE(std::llabs(slave.Get("clock_offset")), kBoundNs) << "started " << kSlaveOffset;
    EXPECT_LE(std::llabs(slave.Get("mean_path_delay")), kBoundNs);
    EXPECT_LE(master.Get("lead"), kBoundNs);
    EXPECT_LE(slave.Get("lead"), kBoundNs);
}

// The responder's stop command lost or late on the shared wire: held back past the sender's departure it still
// arrives and ends the responder; dropped, the responder runs on until its caller stops it once the sender has
// left the wire. Either way both sides end, the responder having echoed the frames it got.
TEST_F(PeerProcesses, AResponderWhoseStopCommandIsLateOrLostStillEnds) {
    const struct {
        const char *Name;
        const char *SenderWire;
        const char *StoppedBy;
    } cases[] = {
        {"held back 200 ms", R"(, "delay_command": 3, "delay_command_ns": 200000000)", "command"},
        {"dropped", R"(, "drop_command": 3)", "caller"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        children_.clear();
        sides_.clear();
        Run({{Machine(""), {"responder"}}, {Machine(c.SenderWire), {"sender", "16"}}});
        // The sender's verdict on the echoes depends on how the two clocks met; what is shown here is the end.
        ExpectBothEnded(false);
        if (HasFailure()) return;
        EXPECT_EQ(sides_[0].Values["status"], "0x00000000");
        EXPECT_EQ(sides_[1].Values["stop"], "0x00000000");
        EXPECT_EQ(sides_[0].Values["stopped_by"], c.StoppedBy);
        EXPECT_GE(sides_[0].Get("received"), 16);
    }
}

}  // namespace

}  // namespace diag_tosk_peer_process_test
