// The VXLAN and NVGRE offload and filtering tests (slots 90 to 93) on the offloading loopback.
#include "offload_fixture.h"

namespace offloadtest {
namespace diag_tosk_offload_tunnel_test {

constexpr UINT32 kNvgreFiltering = 90, kNvgreOffload = 91, kVxlanFiltering = 92, kVxlanOffload = 93;

class TunnelOffload : public OffloadNode {
  public:
    // The public tests' recipes: the offload tests with no offload of the caller's, the filtering tests with
    // broadcast frames accepted.
    void Begin(UINT32 Slot, const Setup &ModuleSetup = nullptr) {
        Start(ModuleSetup);
        params_->EnableOffloads = 0;
        params_->AcceptBroadcastPackets = Slot == kVxlanFiltering || Slot == kNvgreFiltering ? TRUE : FALSE;
    }
    static bool Filtering(UINT32 Slot) { return Slot == kVxlanFiltering || Slot == kNvgreFiltering; }
};

TEST_F(TunnelOffload, EveryTestPasses) {
    struct Row {
        UINT32 Slot;
        UINT64 Sent;
        const char *Start;
    };
    const Row rows[] = {
        {kVxlanOffload, 200, nullptr},
        {kNvgreOffload, 200, "Exiting NVGRE offload test with status 0.\n"},
        {kVxlanFiltering, 500, "Starting VXLAN filtering test\n"},
        {kNvgreFiltering, 500, "Starting NVGRE filtering test\n"},
    };
    for (const Row &r : rows) {
        Begin(r.Slot);
        Console(kProgressMask);
        EXPECT_EQ(Run(r.Slot), VEK_SUCCESS) << r.Slot;
        EXPECT_EQ(Loop().Sent, r.Sent) << r.Slot;
        if (r.Start != nullptr) {
            EXPECT_EQ(Count(Written(), r.Start), 1u) << r.Slot;
        }
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << r.Slot;
        ExpectCleanAdapter(std::to_string(r.Slot));
        const bool vxlan = r.Slot == kVxlanOffload || r.Slot == kVxlanFiltering;
        EXPECT_EQ(module_.Calls[151], vxlan ? (Filtering(r.Slot) ? 1 : 2) : 0) << r.Slot;
        EXPECT_EQ(module_.Calls[152], module_.Calls[151]) << r.Slot;
        EXPECT_EQ(Offload().VxlanPort, vxlan ? 0x3FF : 0) << r.Slot;
    }
}

TEST_F(TunnelOffload, OffloadRoundsSendTheirFramesWithAndWithoutInsertion) {
    Begin(kNvgreOffload);
    TapTransmit();
    EXPECT_EQ(Run(kNvgreOffload), VEK_SUCCESS);
    ASSERT_EQ(tapped_.size(), 200u);
    // 20 TCP, 27 UDP and 53 SCTP frames a round, by the frame index.
    int tcp = 0, udp = 0, sctp = 0;
    for (size_t i = 0; i < 100; ++i) {
        const std::vector<UINT8> &f = tapped_[i];
        const UINT8 inner_protocol = f[18 + 20 + 8 + 18 + 9];  // outer VLAN, IPv4, GRE with key, inner VLAN
        tcp += inner_protocol == 6;
        udp += inner_protocol == 17;
        sctp += inner_protocol == 132;
    }
    EXPECT_EQ(tcp, 20);
    EXPECT_EQ(udp, 27);
    EXPECT_EQ(sctp, 53);
    // Round 0 leaves the inner IPv4 checksum to the hardware, with the offload off: it arrives wrong.
    EXPECT_EQ(Be16(tapped_[0], 18 + 20 + 8 + 18 + 10), 0u);
    // The inner SCTP CRC is left to the hardware as well, in both rounds: its field goes out zero, the SCTP header
    // around it as built (the ports of the SCTP offload frames).
    const size_t sctp_at = 18 + 20 + 8 + 18 + 20;
    for (size_t i = 0; i < tapped_.size(); ++i) {
        const std::vector<UINT8> &f = tapped_[i];
        if (f[18 + 20 + 8 + 18 + 9] != 132) continue;
        EXPECT_EQ(Be16(f, sctp_at + 8) | Be16(f, sctp_at + 10), 0u) << i;
        EXPECT_EQ(Be16(f, sctp_at), 1025u) << i;
        EXPECT_EQ(Be16(f, sctp_at + 2), 23u) << i;
    }
    // Every module call that moved a queue was undone: queue 0 released and disabled after each round.
    EXPECT_EQ(module_.Calls[51], 2);
    EXPECT_EQ(module_.Calls[53], 2);
}

TEST_F(TunnelOffload, FilteringSendsEachFrameWithItsOwnLength) {
    Begin(kVxlanFiltering);
    // The public test's random sizes: each of the four frames is built once with a length of its own.
    params_->GenerateRandomPacketSize = TRUE;
    params_->MinRandomPacketSize = 74;
    params_->MaxRandomPacketSize = 1514;
    TapTransmit();
    EXPECT_EQ(Run(kVxlanFiltering), VEK_SUCCESS);
    ASSERT_EQ(tapped_.size(), 500u);
    // Frames 0, 5 and 3 are the tunnelled TCP, UDP and SCTP frames, frame 1 the plain one: each goes out whole,
    // as its IPv4 total length says, every time it is sent.
    for (size_t i : {0, 1, 3, 5}) {
        const size_t ip = Be16(tapped_[i], 12) == 0x8100 ? 18 : 14;
        EXPECT_GE(tapped_[i].size(), ip + Be16(tapped_[i], ip + 2)) << i;
    }
    EXPECT_EQ(tapped_[7].size(), tapped_[0].size());
    EXPECT_EQ(tapped_[10].size(), tapped_[5].size());
    EXPECT_EQ(tapped_[9].size(), tapped_[3].size());
    EXPECT_EQ(tapped_[2].size(), tapped_[1].size());
    EXPECT_FALSE(tapped_[0].size() == tapped_[1].size() && tapped_[3].size() == tapped_[1].size() &&
                 tapped_[5].size() == tapped_[1].size());
    EXPECT_EQ(module_.LastArgs[51], (std::vector<UINT64>{1}));  // queues 0 and 1 released
    EXPECT_EQ(module_.Calls[51], 2);
}

// Each ending: its result and line, nothing left behind.
TEST_F(TunnelOffload, Failures) {
    struct Case {
        const char *Name;
        UINT32 Slot;
        Setup Module;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
        int TunnelDeletes;  // -1: not looked at
    };
    const auto fixed_port = [](vektest::TestModule &m) {
        m.Offload.NoTunnelPortOps = true;
        m.Offload.FixedVxlanPort = 0x3FF;
    };
    const Case cases[] = {
        {"no tunnel-port operations (offload)", kVxlanOffload, fixed_port, VEK_SUCCESS, 200, nullptr, 0},
        {"no tunnel-port operations (filtering)", kVxlanFiltering, fixed_port, VEK_SUCCESS, 500, nullptr, 0},
        // An add that answers "not implemented" wrote no index: nothing is deleted.
        {"tunnel add not implemented",
         kVxlanOffload,
         [](auto &m) {
             m.FailSlot = 151;
             m.FailStatus = kNotImplemented;
             m.Offload.FixedVxlanPort = 0x3FF;
         },
         VEK_SUCCESS, 200, nullptr, 0},
        {"tunnel add refused", kVxlanOffload, [](auto &m) { m.FailSlot = 151; }, kHwConfiguration, 0,
         " VekAddUdpTunnel: Failed to configure UDP tunnel", 0},
        {"tunnel port refused", kVxlanFiltering, [](auto &m) { m.FailSlot = 212; }, kHwConfiguration, 0,
         " _VekConfigureVxlanUdpPortHandle: Failed to configure UDP port for VXLAN", 1},
        // The delete is refused, yet the queues, the offload set and the adapter are put back.
        {"tunnel delete refused", kVxlanFiltering, [](auto &m) { m.FailSlot = 152; }, kHwConfiguration, 500,
         " VekAddUdpTunnel: Failed to configure UDP tunnel", 1},
        {"insertion while off", kVxlanOffload, [](auto &m) { m.Offload.InsertWhileOff = true; }, kFailedValidation, 1,
         "Rx offload failed - no checksum corruption detected.\n", 1},
        {"no insertion", kNvgreOffload, [](auto &m) { m.Offload.NoInsertion = true; }, kFailedValidation, 101,
         "Tx offload failed - checksum corruption detected.\n", -1},
        {"errors not flagged", kNvgreOffload, [](auto &m) { m.Offload.NoErrorFlags = true; }, kFailedValidation, 1,
         "Rx offload failed - no checksum corruption detected.\n", -1},
        {"frame lost", kVxlanOffload, [](auto &m) { m.Loop.Drop = {150}; }, kMissing, 151,
         "No packet received in VXLAN offload test.\n", 2},
        // Only a foreign frame came for frame 3: the round ends there.
        {"only a foreign frame mid-round", kNvgreOffload,
         [](auto &m) {
             m.Loop.Drop = {3};
             m.Loop.ForeignBefore = {3};
         },
         kFailedValidation, 4, nullptr, -1},
        {"transmit refused", kNvgreOffload, [](auto &m) { m.Loop.FailTransmit = {2}; }, 0xC5DB700Cu, 3,
         "Failed to send packet.\n", -1},
        {"filter ignored", kVxlanFiltering, [](auto &m) { m.Offload.FilterIgnored = true; }, kMissing, 1,
         "Received in default queue instead.\n", 1},
        {"filter ignored (NVGRE)", kNvgreFiltering, [](auto &m) { m.Offload.FilterIgnored = true; }, kMissing, 1,
         "No packet received in NVGRE filtering test.\n", -1},
        {"filtered frame lost", kNvgreFiltering, [](auto &m) { m.Loop.Drop = {14}; }, kMissing, 15,
         "No packet received in NVGRE filtering test.\n", -1},
        {"loopback refused (filtering)", kNvgreFiltering, [](auto &m) { m.FailSlot = 74; }, 0xC5DA2019u, 0,
         " _ToskGenericTestIov: Could not setup loopback mode code 0xc5da2019 - Hardware Failure\n", -1},
    };
    for (const Case &c : cases) {
        Begin(c.Slot, c.Module);
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(c.Slot), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_GE(Count(Written(), c.Line), 1u) << c.Name;
        }
        if (c.TunnelDeletes >= 0) {
            EXPECT_EQ(module_.Calls[152], c.TunnelDeletes) << c.Name;
        }
        if (module_.FailSlot != 152) {
            ExpectCleanAdapter(c.Name);
        } else {
            EXPECT_EQ(OffloadSet(), 0u);
            EXPECT_FALSE(Loop().Started);
            EXPECT_EQ(Offload().TunnelFilterQueue, -1);
        }
        // The filters of the filtering tests are removed on every ending after they were set.
        if (Filtering(c.Slot)) {
            EXPECT_EQ(Offload().TunnelFilterQueue, -1) << c.Name;
        }
        if (Filtering(c.Slot) && c.Sent != 0) {
            EXPECT_EQ(module_.Calls[51], 2) << c.Name;
        }
    }
}

// Without link every test ends before its first frame, with nothing left behind.
TEST_F(TunnelOffload, NoLink) {
    for (UINT32 slot : {kNvgreFiltering, kNvgreOffload, kVxlanFiltering, kVxlanOffload}) {
        Begin(slot);
        node_->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *, UINT32, BOOLEAN) {
            return static_cast<BOOLEAN>(FALSE);
        };
        Console(0x900000);
        EXPECT_EQ(Run(slot), kNoLink) << slot;
        EXPECT_EQ(Count(Written(), "Failed to get link\n"), 1u) << slot;
        EXPECT_EQ(Loop().Sent, 0u) << slot;
        EXPECT_EQ(module_.Calls[151], 0) << slot;
        ExpectCleanAdapter(std::to_string(slot));
    }
}

TEST_F(TunnelOffload, FilterConfigurationRefused) {
    Begin(kVxlanFiltering);
    node_->FunctionTable.ToskFuncConfigureFiltersForTunneledPackets = nullptr;
    Console(0x900000);
    EXPECT_EQ(Run(kVxlanFiltering), kNotImplemented);
    EXPECT_EQ(Count(Written(), "Failed to configure filters.\n"), 1u);
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(Loop().Resets, 0);  // the adapter was not touched
}

// The 10 Gb family fills the set-up slot and leaves the clean-up slot empty: its Not Implemented is no failure.
TEST_F(TunnelOffload, AFamilyWithoutAFilterCleanUpPasses) {
    for (UINT32 slot : {kNvgreFiltering, kVxlanFiltering}) {
        Begin(slot);
        node_->FunctionTable.ToskFuncCleanUpFiltersForTunneledPackets = nullptr;
        EXPECT_EQ(Run(slot), VEK_SUCCESS) << slot;
        EXPECT_EQ(Loop().Sent, 500u) << slot;
    }
}

TEST_F(TunnelOffload, BuffersRefused) {
    for (UINT32 slot : {kNvgreFiltering, kNvgreOffload, kVxlanFiltering, kVxlanOffload}) {
        Begin(slot);
        g_refused_size = TOSK_MAX_PACKET_SIZE;
        Console(0x900000);
        EXPECT_EQ(Run(slot), kNotEnoughSpace) << slot;
        EXPECT_EQ(Count(Written(), "Failed to allocate memory for received packets filters.\n"), 1u) << slot;
        EXPECT_EQ(Loop().Resets, 0) << slot;
        g_refused_size = 0;
    }
}

}  // namespace diag_tosk_offload_tunnel_test
}  // namespace offloadtest
