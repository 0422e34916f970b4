// The receive-segment-coalescing test (slot 73) on the offloading loopback.
#include "offload_fixture.h"

namespace offloadtest {
namespace diag_tosk_offload_rsc_test {

constexpr UINT32 kRsc = 73;

class RscOffload : public OffloadNode {
  public:
    // The public test's recipe: 1800-byte TCP frames with random data, coalescing on, no adapter reset.
    void Begin(const Setup &ModuleSetup = nullptr) {
        Start(ModuleSetup);
        params_->PacketSize = 1800;
        params_->PacketFormat = 0xFFFFFFFFFF060001ull;
        params_->EnableOffloads = 0x20000;
        params_->DontResetAdapter = TRUE;
        params_->GenerateRandomPacketData = TRUE;
        params_->GenerateRandomPayloadData = TRUE;
    }
};

TEST_F(RscOffload, ThreeStreamsCoalesced) {
    Begin();
    Console(kProgressMask);
    EXPECT_EQ(Run(kRsc), VEK_SUCCESS);
    // Three streams of three segments (1746 bytes of payload in 600-byte segments), sent interleaved.
    EXPECT_EQ(Loop().Sent, 9u);
    EXPECT_EQ(Count(Written(), "RSC Offload: Sending packet segments. 9 Segments created\n"), 1u);
    EXPECT_EQ(Count(Written(), "RSC Offload: Received RSC packet validated against source. PASS!\n"), 3u);
    EXPECT_EQ(Count(Written(), "Exiting RSC Offload test with status 0.\n"), 1u);
    // The timer started for the test and stopped at its end.
    EXPECT_EQ(module_.Calls[245], 2);
    EXPECT_EQ(module_.Offload.ThrottleMs, 0u);
    EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{1}));
    EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{0}));
    EXPECT_TRUE(module_.Offload.Coalesced.empty());
    ExpectCleanAdapter("coalesced");
}

TEST_F(RscOffload, Failures) {
    struct Case {
        const char *Name;
        Setup Module;
        std::function<void(TOSK_TXRX_PARAMETERS &)> Params;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const Case cases[] = {
        {"no coalescing", [](auto &m) { m.Offload.NoCoalescing = true; }, nullptr, kNoRscPackets, 9,
         "RSC Offload: Packet received was not an RSC packet.\n"},
        // A coalesced frame holding only the first segments of its stream is no stream frame.
        {"partial coalescing", [](auto &m) { m.Offload.CoalesceLimit = 2; }, nullptr, kFailedValidation, 9,
         "RSC Offload: Received RSC packet did not match source packet as expected.\n"},
        {"segment lost", [](auto &m) { m.Loop.Drop = {4}; }, nullptr, kFailedValidation, 9,
         "RSC Offload: Received RSC packet did not match source packet as expected.\n"},
        {"nothing comes back", [](auto &m) { m.Loop.DropAll = true; }, nullptr, kMissing, 9,
         "RSC Offload: No Packets Received or memory not allocated for receive buffer.\n"},
        // No payload to cut: nothing is sent and nothing arrives.
        {"no cut", nullptr, [](auto &p) { p.PacketSize = 54; }, kMissing, 0,
         "RSC Offload: Sending packet segments. 0 Segments created\n"},
        // A frame that cannot be cut ends the test before any segment is sent.
        {"cut refused", nullptr, [](auto &p) { p.PacketFormat = 0xFFFFFFFFFF080001ull; }, VEK_INVALID_PARAMETER, 0,
         "Exiting RSC Offload test with status 1.\n"},
        // The builder may write more than a stream frame holds: refused before anything is sent.
        {"stream frame too long", nullptr, [](auto &p) { p.PacketSize = 4000; }, kNotEnoughSpace, 0, nullptr},
        {"transmit refused", [](auto &m) { m.Loop.FailTransmit = {5}; }, nullptr, 0xC5DA2019u, 6,
         "RSC Offload: Unable to transmit.\n"},
        {"preparation refused", [](auto &m) { m.FailSlot = 216; }, nullptr, 1, 0, nullptr},
    };
    for (const Case &c : cases) {
        Begin(c.Module);
        if (c.Params) c.Params(*params_);
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(kRsc), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_GE(Count(Written(), c.Line), 1u) << c.Name << "\n" << Written();
        }
        EXPECT_EQ(module_.Offload.ThrottleMs, 0u) << c.Name;
        ExpectCleanAdapter(c.Name);
    }
}

TEST_F(RscOffload, BuffersRefused) {
    Begin();
    g_refused_size = TOSK_SEGMENT_BUFFER_SIZE;
    EXPECT_EQ(Run(kRsc), kNotEnoughSpace);
    EXPECT_EQ(Loop().Sent, 0u);
    ExpectCleanAdapter("buffers");
}

}  // namespace diag_tosk_offload_rsc_test
}  // namespace offloadtest
