// The sender and responder tests on two functions of the simulated quad-port card ("m144") through module 0's back
// end, their wire ends joined by a cable: the dual-adapter test that plays both roles in this process, with and
// without a one-way delay on the cable and with a frame corrupted on its way; and the sender against a responder
// running in a second process on a wire shared with it (tests/support/m144_peer_helper.cpp).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "m144.h"
#include "pci_i.h"
#include "pci.h"
#include "peers.h"
#include "platform.h"
#include "processes.h"
#include "simapi.h"
#include "simcard.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "wire.h"

namespace diag_tosk_peer_m144_test {

namespace {

constexpr UINT32 kTxRxFlags = 0xE0000000;
const std::string kPortA = "0000:03:00.0";
const std::string kPortB = "0000:03:00.1";

// One function of the card: a link partner that negotiates, and its wire end with the options given.
std::string M144Function(const std::string &Location, const std::string &Wire) {
    return R"({"location": ")" + Location +
           R"(", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4",
              "model": "m144", "nvm": "builtin:m144-placeholder-serial", "link_partner": {}, "wire": )" +
           Wire + "}";
}

// The two ports joined by a cable; `Options` are further keys of port A's wire end.
std::string JoinedMachine(const std::string &Options = "", const std::string &OptionsB = "") {
    return R"({"functions": [)" + M144Function(kPortA, R"({"cable": ")" + kPortB + "\"" + Options + "}") + ", " +
           M144Function(kPortB, R"({"cable": ")" + kPortA + "\"" + OptionsB + "}") + "]}";
}

class M144PeerPair : public ::testing::Test {
  protected:
    void TearDown() override {
        ToskFreeAdapterList(&list_);
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }

    // Both ports of the machine opened as diagnostics nodes with transmit and receive.
    bool Open(const std::string &Machine) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(Machine);
        if (testsupport::ConnectInRunMode() != VEK_SUCCESS) return false;
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_) != VEK_SUCCESS) return false;
        for (UINT32 i = 0; i < 2; ++i) {
            nodes_[i] = ToskGetNthAdapter(list_, i);
            if (nodes_[i] == nullptr || ToskInitializeAdapter(kTxRxFlags, nodes_[i]) != VEK_SUCCESS) return false;
        }
        return true;
    }

    // The dual-adapter test's parameters: diagnostics frames of `Size` bytes, each echo compared whole.
    static TOSK_TXRX_PARAMETERS Params(UINT32 Frames, UINT32 Size = 512) {
        TOSK_TXRX_PARAMETERS params{};
        params.PacketFormat = 0xFFFFFFFFFF020000ull;
        params.PacketSize = Size;
        params.PacketsToSend = Frames;
        params.PacketVerifyPercentage = 100;
        params.VerifyReceiveData = TRUE;
        params.ClearStatsCounts = TRUE;
        params.TxPacketPacingDisabled = TRUE;
        return params;
    }

    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *nodes_[2] = {};
};

// ---- Both roles in this process ------------------------------------------------------------------------------------

struct DualCase {
    const char *Name;
    std::string Options;  // port A's further wire keys
    UINT32 Frames;
    UINT32 Size = 512;
};

const DualCase kDualCases[] = {
    {"plain cable", "", 40},
    {"cable with a 30 us one-way delay", R"(, "delay_ns": 30000)", 40},
    {"cable with a 5 ms one-way delay", R"(, "delay_ns": 5000000)", 10},
    {"small frames", "", 40, 64},
};

class M144DualAdapter : public M144PeerPair, public ::testing::WithParamInterface<DualCase> {};

// Every frame crosses the cable to the responder port, comes back with the addresses swapped and is compared.
TEST_P(M144DualAdapter, EveryFrameEchoedAndVerified) {
    const DualCase &c = GetParam();
    ASSERT_TRUE(Open(JoinedMachine(c.Options)));
    TOSK_TXRX_PARAMETERS params = Params(c.Frames, c.Size);
    UINT32 stop = 0;
    const uint64_t started = sim::now_ns();
    EXPECT_EQ(ToskTestDualAdapterSenderResponder(nodes_[0], nodes_[1], &params, nullptr, 0, nullptr, &stop),
              VEK_SUCCESS);
    const TOSK_DIAGS_STATS &sender = nodes_[0]->DiagsStats;
    EXPECT_EQ(sender.PacketsTransmitted, c.Frames);
    EXPECT_EQ(sender.PacketsReceived, c.Frames);
    EXPECT_EQ(nodes_[1]->DiagsStats.PacketsReceived, c.Frames);
    EXPECT_EQ(nodes_[1]->DiagsStats.PacketsTransmitted, c.Frames);
    // Each frame made the trip twice over the cable.
    const uint64_t delay = sim::wire_at(kPortA)->delay_ns();
    EXPECT_GE(sim::now_ns() - started, 2 * delay * c.Frames);
    EXPECT_TRUE(sim::m144_log_problems(kPortA).empty());
    EXPECT_TRUE(sim::m144_log_problems(kPortB).empty());
}

INSTANTIATE_TEST_SUITE_P(Cables, M144DualAdapter, ::testing::ValuesIn(kDualCases),
                         [](const auto &Info) {
                             std::string name = Info.param.Name;
                             for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A frame damaged on the cable: the ports keep frames with a bad FCS, so the responder echoes the damage and the
// sender's comparison fails; the test ends there with "Packet failed validation".
TEST_F(M144PeerPair, CorruptedFrameFailsVerification) {
    ASSERT_TRUE(Open(JoinedMachine(R"(, "corrupt_every": 7)")));
    for (TOSK_ADAPTER_NODE *node : nodes_) ASSERT_EQ(VekSetStoreBadPacket(node->AdapterHandle, TRUE), VEK_SUCCESS);
    TOSK_TXRX_PARAMETERS params = Params(20);
    UINT32 stop = 0;
    EXPECT_EQ(ToskTestDualAdapterSenderResponder(nodes_[0], nodes_[1], &params, nullptr, 0, nullptr, &stop),
              0x45DB701Au);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 7u);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 7u);
}

// ---- The port idling on its wire ----------------------------------------------------------------------------------

// What the driver does to the port, in order: "w" enables the receiver (a register write), "i" reads the interrupt
// causes, "h" reads receive queue 0's head, "f" is a frame arriving from the wire.
struct IdleCase {
    const char *Name;
    std::string Wire;
    std::string Steps;
    bool Moved;  // virtual time moved towards the far host's frame
};

// The far host: a bridge sending its frame 500 virtual ms after the start.
const std::string kBridge = R"({"peer": {"role": "bridge", "at_ms": [500]}})";

const IdleCase kIdleCases[] = {
    {"a quiet look at the causes idles", kBridge, "wii", true},
    {"a quiet look at a receive head idles", kBridge, "whh", true},
    {"the first look after a write is not quiet", kBridge, "wi", false},
    {"a write between two looks", kBridge, "wiwi", false},
    {"a frame arrived since the last look", kBridge, "wifi", false},
    {"the receiver off", kBridge, "ii", false},
    {"nothing at the far end", R"("capture")", "wii", false},
    {"a cable with nothing on it", R"({"cable": "0000:03:00.1"})", "wii", false},
};

class M144Idle : public M144PeerPair, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(M144Idle, TimeMovesOnlyAtAQuietLook) {
    const IdleCase &c = GetParam();
    sim::load_machine(R"({"functions": [)" + M144Function(kPortA, c.Wire) + ", " +
                      M144Function(kPortB, R"("capture")") + "]}");
    const uint64_t start = sim::now_ns();
    for (char step : c.Steps) {
        if (step == 'w') sim::register_write(kPortA, 0, 0x0100, 0x2);  // RCTL: receiver on
        if (step == 'i') sim::register_read(kPortA, 0, 0x00C0);
        if (step == 'h') sim::register_read(kPortA, 0, 0x2810);
        if (step == 'f') sim::wire_inject(kPortA, sim::Frame(60, 0xFF));
    }
    const uint64_t bridge_at = sim::platform().clock.START_NS + 500'000'000;
    if (c.Moved) {
        // One step a look; further quiet looks reach the frame at its time.
        EXPECT_EQ(sim::now_ns(), start + sim::Wire::IDLE_STEP_NS);
        EXPECT_EQ(sim::wire_peer(kPortA).bridge.sent, 0u);
        for (int look = 0; look < 1000 && sim::wire_peer(kPortA).bridge.sent == 0; ++look) {
            sim::register_read(kPortA, 0, 0x00C0);
        }
        EXPECT_EQ(sim::now_ns(), bridge_at);
        EXPECT_EQ(sim::wire_peer(kPortA).bridge.sent, 1u);
    } else {
        EXPECT_EQ(sim::now_ns(), start);
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, M144Idle, ::testing::ValuesIn(kIdleCases), [](const auto &Info) {
    std::string name = Info.param.Name;
    for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// ---- The responder against a scripted far host ----------------------------------------------------------------------

// The responder's loop never waits: it looks at the interrupt causes and its descriptors over and over. The port
// idles on its wire at each look that finds nothing, so virtual time moves on to the far host's frames: a
// transmitter that, 20 s after the start, broadcasts its frames over a cable with a delay and then the stop
// command. Every frame is echoed to the host, and the stop command ends the responder.
TEST_F(M144PeerPair, ResponderEchoesAScriptedTransmitterUntilItsStopCommand) {
    constexpr UINT64 kFrames = 12;  // the transmitter's count: its frames and the stop command
    const std::string peer = R"({"peer": {"role": "ber_transmitter", "count": 12, "start_ms": 20000,
                                 "gap_ns": 40000, "size": 600}, "delay_ns": 25000})";
    const std::string machine = R"({"functions": [)" + M144Function(kPortA, peer) + "]}";
    LoadMachineAndConnect(machine);
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(ToskInitializeAdapter(kTxRxFlags, node), VEK_SUCCESS);

    UINT32 stop = 0;
    // Should the frames never reach the responder, a minute of virtual time ends it.
    sim::platform().clock.schedule_at(61'000'000'000ull, [&stop] { stop = 1; });
    TOSK_TXRX_PARAMETERS params{};
    EXPECT_EQ(ToskTestResponder(node, nullptr, &stop, params), VEK_SUCCESS);
    EXPECT_EQ(stop, 1u);
    sim::ScriptedPeer &host = sim::wire_peer(kPortA);
    EXPECT_TRUE(host.ber_transmitter.stop_sent);
    EXPECT_EQ(host.ber_transmitter.data_sent, kFrames - 1);
    EXPECT_EQ(node->DiagsStats.PacketsReceived, kFrames - 1);
    EXPECT_EQ(host.counters.received, kFrames - 1) << "every data frame came back";
    // Ended by the stop command, soon after the last frame: not by the minute's guard.
    EXPECT_GE(sim::now_ns(), 21'000'000'000ull);
    EXPECT_LT(sim::now_ns(), 22'000'000'000ull);
    EXPECT_TRUE(sim::m144_log_problems(kPortA).empty());
}

// ---- Sender and responder in two processes ------------------------------------------------------------------------

// One side's line "<role> 0x<status> received <n> transmitted <n>", or a status of 1 when it printed none.
struct Side {
    UINT32 Status = 1;
    uint64_t Received = 0, Transmitted = 0;
};
Side SideOf(const std::string &Out, const std::string &Role) {
    Side side;
    for (const std::string &line : testsupport::Lines(Out)) {
        unsigned status = 0;
        unsigned long long received = 0, transmitted = 0;
        if (std::sscanf(line.c_str(), (Role + " 0x%x received %llu transmitted %llu").c_str(), &status, &received,
                        &transmitted) == 3) {
            side = {status, received, transmitted};
        }
    }
    return side;
}

// The sender's search finds the responder in the other process, its frames come back, and its stop command ends
// the responder. The two virtual clocks stay within 250 us of each other: the sender's paced pass (500 frames, one
// every 2 virtual us) sees the echoes of all but the frames of its last few hundred us.
TEST_F(M144PeerPair, SenderAgainstResponderInASecondProcess) {
    testsupport::TempDir dir;
    std::vector<testsupport::Child> children;
    // Each process's machine has both ports; the wire of the port it works is the shared one.
    const std::string shared = R"({"shared": "peer.wire", "bound_ns": 250000})";
    const std::string machines[] = {
        R"({"functions": [)" + M144Function(kPortA, R"("capture")") + ", " + M144Function(kPortB, shared) + "]}",
        R"({"functions": [)" + M144Function(kPortA, shared) + ", " + M144Function(kPortB, R"("capture")") + "]}"};
    const std::vector<std::string> args[] = {{"responder", "1"}, {"sender", "0", "500"}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string name = args[i][0];
        testsupport::WriteFile(dir.path() / (name + ".json"), machines[i]);
        children.push_back(testsupport::Start(M144_PEER_HELPER, args[i],
                                              {{"VEK_SIM_MACHINE", (dir.path() / (name + ".json")).string()}},
                                              dir.path(), name));
    }
    testsupport::WaitAll(children, std::chrono::seconds(240));
    const testsupport::ProcessResult &responder = children[0].result;
    const testsupport::ProcessResult &sender = children[1].result;
    ASSERT_EQ(sender.exit_status, 0) << sender.out << sender.err;
    ASSERT_EQ(responder.exit_status, 0) << responder.out << responder.err;

    const Side sent = SideOf(sender.out, "sender");
    EXPECT_EQ(sent.Status, 0u) << sender.out;
    EXPECT_GT(sent.Received, sent.Transmitted / 4);
    EXPECT_NE(sender.out.find("stop 0x00000000\n"), std::string::npos) << sender.out;
    // The responder echoed what reached it and was ended by the command, not by the test's time limit.
    const Side echoed = SideOf(responder.out, "responder");
    EXPECT_EQ(echoed.Status, 0u) << responder.out;
    EXPECT_GE(echoed.Received, sent.Received);
    EXPECT_EQ(echoed.Transmitted, echoed.Received);
    EXPECT_NE(responder.out.find("done\n"), std::string::npos);
}

}  // namespace

}  // namespace diag_tosk_peer_m144_test
