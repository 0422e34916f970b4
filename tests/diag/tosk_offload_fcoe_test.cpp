// The FCoE test (slot 87) on the test module's loopback: FC CRC appended on transmit for packet-context type
// 0x80, receive redirection by exchange id, the receive-filtering modes by MAC type and revision.
#include "offload_fixture.h"
#include "refcrc32.h"
#include "toskfeaturetests.h"

namespace offloadtest {
namespace diag_tosk_offload_fcoe_test {

constexpr UINT32 kFcoe = 87;
constexpr VEK_MAC_TYPE kSwitchType = 0x30003;

class FcoeOffload : public OffloadNode {
  public:
    void Begin(VEK_MAC_TYPE MacType, int Revision, const Setup &ModuleSetup = nullptr) {
        Start([&](vektest::TestModule &m) {
            m.RxQueues = 8;
            m.Loop.MacType = MacType;
            m.Loop.Revision = Revision;
            if (ModuleSetup) ModuleSetup(m);
        });
        // The public test's recipe: frames go to the broadcast address; the FC CRC offload is asked for.
        params_->AcceptBroadcastPackets = TRUE;
        params_->EnableOffloads = VEK_OFFLOAD_FCOE_TX_CRC;
    }
    vektest::TestModule::SecuritySwitches &Security() { return module_.Security; }
    // What every run leaves: filtering off, the adapter back in its default mode, the test status idle.
    void ExpectFcoeOff(const std::string &Case) {
        EXPECT_FALSE(Security().FcoeFiltering) << Case;
        EXPECT_NE(Security().FcoeLegacy, 1) << Case;
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << Case;
        EXPECT_EQ(module_.LastArgs[53], (std::vector<UINT64>{7})) << Case;  // queues 1 to 7 disabled
    }
};

TEST(FcoeModes, ByMacTypeAndRevision) {
    struct Case {
        VEK_MAC_TYPE MacType;
        UINT8 Revision;
        std::vector<std::pair<UINT32, BOOLEAN>> Modes;  // mode, set by call
    };
    const Case cases[] = {
        {0x30002, 1, {{0, FALSE}}},
        {kSwitchType, 0, {{0, TRUE}}},
        {kSwitchType, 2, {{0, TRUE}, {1, TRUE}}},
        {0x30004, 0, {{1, FALSE}}},
        {0x90001, 5, {{1, FALSE}}},
    };
    for (const Case &c : cases) {
        TOSK_FCOE_MODE modes[2] = {};
        const UINT32 count = _ToskGetFcoeModes(c.MacType, c.Revision, modes);
        ASSERT_EQ(count, c.Modes.size()) << std::hex << c.MacType;
        for (UINT32 i = 0; i < count; ++i) {
            EXPECT_EQ(modes[i].Mode, c.Modes[i].first);
            EXPECT_EQ(modes[i].SetMode, c.Modes[i].second);
        }
    }
    // The originator's queue rides in RX_ID in the legacy mode only.
    EXPECT_EQ(_ToskFcoeQueueInRxId(1, 0), TRUE);
    EXPECT_EQ(_ToskFcoeQueueInRxId(1, 1), FALSE);
    EXPECT_EQ(_ToskFcoeQueueInRxId(0, 0), FALSE);
    EXPECT_EQ(_ToskFcoeQueueInRxId(0, 1), FALSE);
}

TEST(ReferenceCrc32, CheckValue) {
    const UINT8 text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(refsums::Crc32(text, sizeof(text)), 0xCBF43926u);
    // Continued over two parts: the same.
    EXPECT_EQ(refsums::Crc32(text + 4, 5, refsums::Crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(refsums::Crc32(text, 0), 0u);
}

TEST_F(FcoeOffload, PassesInEveryModeOfTheAdapter) {
    struct Case {
        const char *Name;
        VEK_MAC_TYPE MacType;
        int Revision;
        int LegacyCalls;
        const char *Line;  // logged once
    };
    const Case cases[] = {
        {"below the switch type", 0x30002, 1, 0, nullptr},
        {"at it, revision 0", kSwitchType, 0, 2, "Testing FCoE in LEGACY mode."},
        {"at it, revision 1", kSwitchType, 1, 2, "Testing FCoE in default mode."},
        {"above it", 0x30004, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        Begin(c.MacType, c.Revision);
        TapTransmit();
        Console(kProgressMask);
        EXPECT_EQ(Run(kFcoe), VEK_SUCCESS) << c.Name;
        const UINT64 modes = std::string(c.Name) == "at it, revision 1" ? 2 : 1;
        EXPECT_EQ(Loop().Sent, 2000 * modes) << c.Name;
        EXPECT_EQ(Security().FcCrcs, 2000 * modes) << c.Name;
        EXPECT_EQ(module_.Calls[255], c.LegacyCalls) << c.Name;
        EXPECT_EQ(Count(Written(), "Starting FCoE test\n"), 1u) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name;
        }
        // Descriptor types transmit 1, receive 0; frames sent without their 8-byte trailer.
        EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{1})) << c.Name;
        EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{0})) << c.Name;
        ASSERT_FALSE(tapped_.empty());
        EXPECT_EQ(tapped_[0].size() % 4, 0u) << c.Name;
        ExpectFcoeOff(c.Name);
    }
}

TEST_F(FcoeOffload, FramesCarryTheQueueInTheirExchangeId) {
    Begin(kSwitchType, 0);
    TapTransmit();
    ASSERT_EQ(Run(kFcoe), VEK_SUCCESS);
    ASSERT_EQ(tapped_.size(), 2000u);
    for (const size_t k : {0u, 6u, 7u, 13u}) {
        // Responder frames: F_CTL exchange context set, the queue in OX_ID.
        EXPECT_EQ(tapped_[k][41] & 0x80, 0x80) << k;
        EXPECT_EQ(Be16(tapped_[k], 48), 0x0250u | (k % 7)) << k;
        // Originator frames in the legacy mode: the queue in RX_ID.
        const auto &originator = tapped_[1000 + k];
        EXPECT_EQ(originator[41] & 0x80, 0) << k;
        EXPECT_EQ(Be16(originator, 48), 0x0250u) << k;
        EXPECT_EQ(Be16(originator, 50), 0x0350u | (k % 7)) << k;
    }
}

TEST_F(FcoeOffload, Failures) {
    struct Case {
        const char *Name;
        VEK_MAC_TYPE MacType;
        int Revision;
        Setup Module;
        std::function<void(FcoeOffload &)> After;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const auto big = [](FcoeOffload &t) { t.params_->PacketSize = 20000; };
    const Case cases[] = {
        {"no FC CRC", 0x90001, 0, [](auto &m) { m.Security.NoFcCrc = true; }, nullptr, kFailedValidation, 1,
         "Fcoe Crc does not match.\n"},
        {"wrong queue", 0x90001, 0, [](auto &m) { m.Security.WrongFcoeQueue = true; }, nullptr, kMissing, 1,
         "FCoE Redirector did not forward to correct queue"},
        {"frame lost late", 0x90001, 0, [](auto &m) { m.Loop.Drop = {1500}; }, nullptr, kMissing, 1501,
         "No packet received in FCoE Rx Filter Test.\n"},
        // A frame that was not built is not sent: no 4 GB copy of a wrapped length.
        {"frame not built", 0x90001, 0, nullptr, big, kFailedValidation, 0, "FCoE frame could not be built.\n"},
        {"filtering refused", 0x90001, 0, [](auto &m) { m.FailSlot = 254; }, nullptr, 0xC5DA2019u, 0, nullptr},
        // The legacy mode cannot be chosen: originator frames go by OX_ID and fail; the default mode then passes,
        // and its result is the test's.
        {"legacy mode fails, default passes", kSwitchType, 1, [](auto &m) { m.FailSlot = 255; }, nullptr, VEK_SUCCESS,
         2000 + 1002, nullptr},
        {"legacy mode fails alone", kSwitchType, 0, [](auto &m) { m.FailSlot = 255; }, nullptr, kMissing, 1002,
         nullptr},
    };
    for (const Case &c : cases) {
        Begin(c.MacType, c.Revision, c.Module);
        if (c.After) c.After(*this);
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(kFcoe), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_GE(Count(Written(), c.Line), 1u) << c.Name;
        }
        ExpectFcoeOff(c.Name);
        VekEnableDebugPrint(0);
    }
}

// A short frame for another station waits on the queue before a test frame: the test frame is still offered the
// whole buffer.
TEST_F(FcoeOffload, EveryPendingFrameGetsTheWholeBuffer) {
    Begin(0x90001, 0);
    static VEK_TRANSMIT_DATA_ON_QUEUE s_send = nullptr;
    s_send = node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue;
    node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue = [](VEK_ADAPTER_HANDLE Handle, UINT32 Queue,
                                                                       void *Data, UINT32 Length, UINT32 *Flags) {
        std::vector<UINT8> foreign(40, 0x5A);
        std::memcpy(foreign.data(), looptest::kOtherStation, 6);
        auto &rx = vektest::FunctionOf(Handle).Rx;
        if (rx.size() < 8) rx.resize(8);
        for (auto &queue : rx) queue.push_back({foreign, 0, false});
        return s_send(Handle, Queue, Data, Length, Flags);
    };
    EXPECT_EQ(Run(kFcoe), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 2000u);
}

TEST_F(FcoeOffload, NullNodeAndRefusedBuffers) {
    Begin(0x90001, 0);
    EXPECT_EQ(_ToskGenericTestFcoeTxRxFeatures(nullptr, params_, &settings_, nullptr), VEK_INVALID_PARAMETER);
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    EXPECT_EQ(Run(kFcoe), kNotEnoughSpace);
    g_refused_size = 0;
    EXPECT_EQ(Loop().Sent, 0u);
    ExpectFcoeOff("buffers");
}

}  // namespace diag_tosk_offload_fcoe_test
}  // namespace offloadtest
