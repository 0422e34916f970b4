// The checksum offload tests (slots 51 and 57) on the offloading loopback, the common frame they share and the
// tunnel-filter forwarders.
#include <cstdio>

#include "offload_fixture.h"

namespace offloadtest {
namespace diag_tosk_offload_checksum_test {

constexpr UINT32 kTx = 51, kRx = 57;

class ChecksumOffload : public OffloadNode {
  public:
    // The receive test's frames: TCP over IPv4 with the caller's payload pattern.
    void ReceiveTestFrames() {
        params_->PacketFormat = 0xFFFFFFFFFF060000ull;
        params_->EnableOffloads = 0x10;
    }
};

// ---- The common frame ---------------------------------------------------------------------------------------------

TEST(OffloadFrame, PacketFormatWrites) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketFormat = 0x0000000000AB1234ull;
    _ToskWriteOffloadPacketType(&params, 16);
    EXPECT_EQ(params.PacketFormat, 0xFFFFFFFFFF101234ull);
    _ToskWriteOffloadPacketFormat(&params, 49);
    EXPECT_EQ(params.PacketFormat, 0xFFFFFFFFFF310001ull);
    EXPECT_EQ(ToskRxEtherTypeFilterOf(0x00500000), 5u);
    EXPECT_EQ(ToskRxRssTypeOf(0x01800000), 3u);
}

TEST(OffloadFrame, PreparationRows) {
    struct Row {
        UINT32 Slot;
        ToskPreparationForm Form;
        INT32 Tx, Rx;
        ToskDescriptorTiming Timing;
    };
    const Row rows[] = {
        {57, ToskPreparationForm::Direct, TOSK_DESCRIPTOR_TYPE_UNSET, 0, ToskDescriptorTiming::AfterResetBeforeStart},
        {51, ToskPreparationForm::Direct, 1, 0, ToskDescriptorTiming::BeforeReset},
        {70, ToskPreparationForm::Prepared, 1, 1, ToskDescriptorTiming::After},
        {93, ToskPreparationForm::Prepared, 1, 1, ToskDescriptorTiming::BeforePreparation},
        {73, ToskPreparationForm::PreparedWithoutLink, 0, 1, ToskDescriptorTiming::BeforePreparation},
        {87, ToskPreparationForm::Prepared, 1, 0, ToskDescriptorTiming::BeforePreparation},
        {55, ToskPreparationForm::Prepared, TOSK_DESCRIPTOR_TYPE_UNSET, TOSK_DESCRIPTOR_TYPE_UNSET,
         ToskDescriptorTiming::NotSet},
    };
    for (const Row &r : rows) {
        const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(r.Slot);
        ASSERT_NE(row, nullptr) << r.Slot;
        EXPECT_EQ(row->Form, r.Form) << r.Slot;
        EXPECT_EQ(row->TxDescriptorType, r.Tx) << r.Slot;
        EXPECT_EQ(row->RxDescriptorType, r.Rx) << r.Slot;
        EXPECT_EQ(row->Timing, r.Timing) << r.Slot;
    }
    EXPECT_EQ(_ToskGetOffloadPreparation(3), nullptr);
}

// The packet type of each round by the caller's header-tag bits, and the tag bit it adds.
TEST(OffloadFrame, TransmitChecksumRoundTable) {
    struct Row {
        UINT32 Round, EnableOffloads, Type, Tag;
    };
    const Row rows[] = {
        {0, 0, 31, 0},
        {1, 0, 6, 0},
        {2, 0, 8, 0},
        {0, 0x20000001, 31, 0},  // CTS L3 in round 0 only as the whole set
        {1, 0x20000001, 20, 0x20000000},
        {2, 0x20000001, 50, 0x20000000},
        {0, 0x20000000, 46, 0x20000000},
        {0, 0x10000000, 45, 0x10000000},
        {1, 0x30000000, 19, 0x10000000},  // CTS L2 is asked first
        {2, 0x10000000, 48, 0x10000000},
        {0, 0x40000000, 47, 0x40000000},
        {1, 0x40000000, 21, 0x40000000},
        {2, 0x40000000, 51, 0x40000000},
        {1, 0x40000001, 6, 0},  // SIA only as the whole set
    };
    for (const Row &r : rows) {
        UINT32 tag = 0xFFFFFFFF;
        EXPECT_EQ(_ToskTxChecksumPacketType(r.Round, r.EnableOffloads, &tag), r.Type) << r.Round << " " << r.EnableOffloads;
        EXPECT_EQ(tag, r.Tag) << r.Round << " " << r.EnableOffloads;
    }
}

// ---- Transmit checksum test -------------------------------------------------------------------------------------------

TEST_F(ChecksumOffload, TransmitInsertsEveryChecksumOfThreeRounds) {
    Start();
    std::vector<UINT32> modes;
    static std::vector<UINT32> *s_modes = nullptr;
    s_modes = &modes;
    node_->AdapterHandle->NdiFunctions.VekFuncSetOffloadMode = [](VEK_ADAPTER_HANDLE, VEK_OFFLOAD_CAPABILITIES Mode) {
        s_modes->push_back(static_cast<UINT32>(Mode));
        return static_cast<VEK_STATUS>(VEK_SUCCESS);
    };
    Console(kProgressMask);
    EXPECT_EQ(Run(kTx), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 30u);
    // The set grows from round to round and goes back to 0 at the end.
    EXPECT_EQ(modes, (std::vector<UINT32>{0x1, 0x0, 0x5, 0x0, 0xD, 0x0}));
    for (const char *line : {"Starting TX checksum offload (checksum insertion) test.\n",
                             "Testing IPv4 TX checksum offload.\n", "Testing IPv4/TCP TX checksum offload.\n",
                             "Testing IPv4/UDP TX checksum offload.\n"}) {
        EXPECT_EQ(Count(Written(), line), 1u) << line;
    }
    // Descriptor types: transmit 1, receive 0; units off and link reset with zero settings at the end.
    EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{1}));
    EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{0}));
    EXPECT_EQ(module_.LastArgs[54], (std::vector<UINT64>{0}));
    EXPECT_EQ(module_.LastArgs[55], (std::vector<UINT64>{0}));
    EXPECT_EQ(module_.LinkSettings.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(node_->CurrentTestStatus, TOSK_TEST_STATUS_FRAMES);
    EXPECT_FALSE(Loop().Started);
}

// Each header-tag variant runs its three rounds once through the loopback, the tag bit joining every round's set.
// The adapter's tag values are those its set-up writes (command-tag EtherType 0x8909, the lengths at bits 18-22
// or 19-22, SIA through GRE or by the version nibble); the loopback finds the packet behind the tag by them alone.
// A loopback that does not look into the tags fails each variant at its first frame with the packet behind the
// tag: round 0 for the layer-2 tags, round 1 for CTS layer 3, whose IPv4 header lies outside its tag.
TEST_F(ChecksumOffload, TransmitHeaderTagVariantsRunThroughTheLoopback) {
    using Tags = vektest::TestModule::TagValues;
    struct Variant {
        const char *Name;
        UINT32 Tag;
        Tags CtsL2, CtsL3, Sia;
        UINT64 SentWhenUnknown;
    };
    const Variant variants[] = {
        {"CTS L2", 0x10000000, {5u << 18, 0x80008909, 18, 0, 0}, {}, {}, 1},
        {"CTS L3", 0x20000000, {}, {1, 0x80000000u | 3u << 19 | 0x3263, 19, 0, 0}, {}, 11},
        {"SIA through GRE", 0x40000000, {}, {}, {4u << 18 | 1u << 16, 0x80000000, 18, 16, 17}, 1},
        {"SIA by nibble", 0x40000000, {}, {}, {3u << 18 | 1u << 17, 0x80000000, 18, 16, 17}, 1},
    };
    static std::vector<UINT32> *s_modes = nullptr;
    for (const Variant &v : variants) {
        for (const bool unknown : {false, true}) {
            const std::string name = std::string(v.Name) + (unknown ? ", tags unknown" : "");
            Start([&](vektest::TestModule &m) {
                m.CtsL2 = v.CtsL2;
                m.CtsL3 = v.CtsL3;
                m.Sia = v.Sia;
                m.Offload.TagsUnknown = unknown;
            });
            std::vector<UINT32> modes;
            s_modes = &modes;
            node_->AdapterHandle->NdiFunctions.VekFuncSetOffloadMode = [](VEK_ADAPTER_HANDLE, VEK_OFFLOAD_CAPABILITIES Mode) {
                s_modes->push_back(static_cast<UINT32>(Mode));
                return static_cast<VEK_STATUS>(VEK_SUCCESS);
            };
            params_->EnableOffloads = v.Tag;
            Console(0x900000);
            if (unknown) {
                EXPECT_EQ(Run(kTx), kFailedValidation) << name;
                EXPECT_EQ(Loop().Sent, v.SentWhenUnknown) << name;
                EXPECT_EQ(Count(Written(), "TX Checksum offload failure.\n"), 1u) << name << "\n" << Written();
            } else {
                EXPECT_EQ(Run(kTx), VEK_SUCCESS) << name << "\n" << Written();
                EXPECT_EQ(Loop().Sent, 30u) << name;
                EXPECT_EQ(modes, (std::vector<UINT32>{v.Tag | 0x1, 0x0, v.Tag | 0x5, 0x0, v.Tag | 0xD, 0x0})) << name;
            }
            ExpectCleanAdapter(name);
        }
    }
}

TEST_F(ChecksumOffload, TransmitWithoutInsertionReportsTheExpectedValue) {
    Start([](vektest::TestModule &m) { m.Offload.NoInsertion = true; });
    params_->PacketsToSend = 3;
    TapTransmit();
    Console(0x900000);
    EXPECT_EQ(Run(kTx), kFailedValidation);
    ASSERT_EQ(tapped_.size(), 1u);
    // The header as it left, its checksum field zero: the expected value is its Internet checksum.
    std::vector<UINT8> header(tapped_[0].begin() + 14, tapped_[0].begin() + 34);
    EXPECT_EQ(header[10] | header[11], 0);
    char line[80];
    std::snprintf(line, sizeof(line), "Checksum = 0x0000.  Expected checksum = 0x%04X.\n",
                  refsums::InternetChecksum(header.data(), header.size()));
    EXPECT_EQ(Count(Written(), "TX Checksum offload failure.\n"), 1u);
    EXPECT_EQ(Count(Written(), line), 1u) << Written();
    ExpectCleanAdapter("no insertion");
}

// Every way a transmit checksum round can fail ends the test at the frame that failed.
TEST_F(ChecksumOffload, TransmitFailures) {
    struct Case {
        const char *Name;
        Setup Module;
        std::function<void(TOSK_TXRX_PARAMETERS &)> Params;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const Case cases[] = {
        {"frame lost", [](auto &m) { m.Loop.Drop = {12}; }, nullptr, kFailedValidation, 13,
         "No packet received in TX checksum offload test.\n"},
        // Only a frame for another station came for frame 3: the round ends there, not at its last frame.
        {"only a foreign frame mid-round",
         [](auto &m) {
             m.Loop.Drop = {3};
             m.Loop.ForeignBefore = {3};
         },
         nullptr, kFailedValidation, 4, nullptr},
        {"TCP checksum error flagged", [](auto &m) { m.Loop.Corrupt = {15}; m.Loop.CorruptByte = 60; }, nullptr,
         kFailedValidation, 16, "TX Checksum offload failure.\n"},
        // A build that made no frame is no frame to check: nothing is sent.
        {"no frame built", nullptr, [](auto &p) { p.PacketSize = 20000; }, kFailedValidation, 0,
         "TX checksum offload: no frame to check.\n"},
        {"transmit refused", [](auto &m) { m.Loop.FailTransmit = {0}; }, nullptr, kFailedValidation, 1, "No packet received in TX checksum offload test.\n"},
    };
    for (const Case &c : cases) {
        Start(c.Module);
        if (c.Params) c.Params(*params_);
        Console(0x900000);
        EXPECT_EQ(Run(kTx), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name << "\n" << Written();
        }
        ExpectCleanAdapter(c.Name);
    }
}

// A frame no longer than its CTS layer-3 trailer has nothing to sum: it fails without being sent.
TEST_F(ChecksumOffload, TransmitFrameNoLongerThanItsTrailerFails) {
    Start([](vektest::TestModule &m) {
        m.Filler = [](VEK_ADAPTER_STRUCTURE *Adapter) {
            Adapter->NdiFunctions.VekFuncUpdatePacketContextInfo = [](VEK_ADAPTER_HANDLE Handle,
                                                                      VEK_PACKET_CONTEXT_INFO *Context) {
                Handle->PacketContextInfo = *Context;
                if (Context->EspTrailerLength != 0) Handle->PacketContextInfo.EspTrailerLength = 0xFF;
                return static_cast<VEK_STATUS>(VEK_SUCCESS);
            };
        };
    });
    params_->EnableOffloads = 0x20000001;  // plain IPv4 in round 0, CTS layer-3 frames after
    params_->PacketsToSend = 2;
    Console(0x900000);
    EXPECT_EQ(Run(kTx), kFailedValidation);
    EXPECT_EQ(Loop().Sent, 2u);  // round 0's frames only
    EXPECT_EQ(Count(Written(), "TX checksum offload: no frame to check.\n"), 1u);
    ExpectCleanAdapter("trailer");
}

TEST_F(ChecksumOffload, NoFramesAskedNoFramesSent) {
    Start();
    params_->PacketsToSend = 0;
    EXPECT_EQ(Run(kTx), VEK_SUCCESS);
    ReceiveTestFrames();
    EXPECT_EQ(Run(kRx), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 0u);
}

TEST_F(ChecksumOffload, BuffersRefused) {
    Start();
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    Console(0x800000);
    EXPECT_EQ(Run(kTx), kNoTransmitResource);
    EXPECT_EQ(Count(Written(), "Can't allocate Tx or Rx packet buffer.\n"), 1u);
    ReceiveTestFrames();
    EXPECT_EQ(Run(kRx), kNotEnoughSpace);
    EXPECT_EQ(Loop().Sent, 0u);
    ExpectCleanAdapter("buffers");
}

// ---- Receive checksum test ---------------------------------------------------------------------------------------------

TEST_F(ChecksumOffload, ReceiveSeesValidAndCorruptedHeaders) {
    Start();
    ReceiveTestFrames();
    Console(kProgressMask);
    EXPECT_EQ(Run(kRx), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 20u);
    // Round 1 sends its frames as built, from its first frame on.
    ASSERT_EQ(Loop().TxFlags.size(), 20u);
    EXPECT_EQ(Loop().TxFlags[9], 0x01u);
    EXPECT_EQ(Loop().TxFlags[10], 0x11u);
    EXPECT_EQ(Loop().TxFlags[19], 0x11u);
    EXPECT_EQ(Count(Written(), "Starting RX checksum offload test to see if valid/invalid checksums are identified "
                               "correctly.\n"),
              1u);
    EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{0}));
    EXPECT_EQ(module_.Calls[69], 0);
    ExpectCleanAdapter("receive");
}

TEST_F(ChecksumOffload, ReceiveFailures) {
    struct Case {
        const char *Name;
        Setup Module;
        std::function<void(OffloadNode &)> After;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const char *kInvalidGood = "IPv4 invalid checksum test failed to set IPE bit in RX descriptor correctly.\n";
    const Case cases[] = {
        {"corrupted frame reported good", [](auto &m) { m.Offload.CorruptReportedGood = true; }, nullptr,
         kFailedValidation, 11, kInvalidGood},
        {"errors not flagged", [](auto &m) { m.Offload.NoErrorFlags = true; }, nullptr, kFailedValidation, 11,
         kInvalidGood},
        {"checksum repaired although sent as built", [](auto &m) { m.Offload.InsertWhileOff = true; }, nullptr,
         kFailedValidation, 11, kInvalidGood},
        {"valid header flagged",
         [](auto &m) {
             m.Loop.Corrupt = {4};
             m.Loop.CorruptByte = 24;  // the header checksum's first byte
         },
         nullptr, kFailedValidation, 5, "IPv4 valid checksum set IPE bit in RX descriptor incorrectly.\n"},
        {"frame lost", [](auto &m) { m.Loop.Drop = {0}; }, nullptr, kMissing, 1,
         "No packet received in IPV4 checksum test.\n"},
        {"no IPv4 header checked", nullptr, [](OffloadNode &t) { t.params_->PacketFormat = 0xFFFFFFFFFF020000ull; },
         kFailedValidation, 1, "IPv4 checksum test failed to set IPCS in RX descriptor.\n"},
        {"empty slot 12", nullptr,
         [](OffloadNode &t) { t.node_->FunctionTable.ToskFuncReceiveAndCheckIpv4Checksum = nullptr; }, kNotImplemented,
         1, nullptr},
    };
    for (const Case &c : cases) {
        Start(c.Module);
        ReceiveTestFrames();
        if (c.After) c.After(*this);
        Console(0x800000);
        EXPECT_EQ(Run(kRx), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name << "\n" << Written();
        }
        ExpectCleanAdapter(c.Name);
    }
}

// ---- Tunnel-filter forwarders --------------------------------------------------------------------------------------------

TEST_F(ChecksumOffload, TunnelFilterForwarders) {
    Start();
    Console(0x110000);
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(nullptr, 1, params_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(node_, 1, params_), VEK_SUCCESS);
    EXPECT_EQ(Offload().TunnelFilterQueue, 1);
    EXPECT_EQ(ToskCleanUpFiltersForTunneledPackets(node_, 1, params_), VEK_SUCCESS);
    EXPECT_EQ(Offload().TunnelFilterQueue, -1);
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(node_, 5, params_), VEK_INVALID_PARAMETER);  // no queue 5
    node_->FunctionTable.ToskFuncConfigureFiltersForTunneledPackets = nullptr;
    node_->FunctionTable.ToskFuncCleanUpFiltersForTunneledPackets = nullptr;
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(node_, 1, params_), kNotImplemented);
    EXPECT_EQ(ToskCleanUpFiltersForTunneledPackets(node_, 1, params_), kNotImplemented);
    EXPECT_EQ(ToskCleanUpFiltersForTunneledPackets(nullptr, 1, params_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Count(Written(), "\nSetting device filters for cloud traffic\n"), 7u);
}

}  // namespace diag_tosk_offload_checksum_test
}  // namespace offloadtest
