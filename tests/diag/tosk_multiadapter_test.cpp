// Transmit and receive across the multi-adapter list: three functions of the test module, wired in a ring (each
// sends to the next) or each with a loopback plug, driven by the free-running and the lock-step engines.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "simcard.h"
#include "toskpacket.h"
#include "tosktxrxtests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "diag_teardown.h"

namespace diag_tosk_multiadapter_test {

namespace {

constexpr UINT32 kNoLink = 0xC5DA2008u;
// The machine description in Open() lists its three functions by hand, so raising this number
// needs further entries there.
constexpr UINT32 kAdapters = 3;

// Counts callbacks down and sets the flag at the last one: with Left = 3 the third call reaches 0.
// Later calls go below zero and just set the flag again.
struct StopAfter {
    UINT32 *Stop = nullptr;
    int Left = 0;
    static void Run(void *Context) {
        auto *self = static_cast<StopAfter *>(Context);
        if (--self->Left <= 0) *self->Stop = 1;
    }
};

UINT32 g_plugged = 0;
// Refusing any speed but 1000 proves that the launch passes its speed argument on. Plugging the
// function makes its frames come back to it.
VEK_STATUS PlugIn(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, TOSK_TXRX_PARAMETERS *) {
    if (SpeedMbps != 1000) return VEK_INVALID_PARAMETER;
    vektest::FunctionOf(Node->AdapterHandle).Plug = true;
    ++g_plugged;
    return VEK_SUCCESS;
}
// Returns a code of its own, so the test can see that the launch hands it on unchanged.
VEK_STATUS PlugFails(TOSK_ADAPTER_NODE *, UINT32, TOSK_TXRX_PARAMETERS *) { return 0xC5DA2019u; }

// The order of use is SetUp(), then Wire() or other module switches, then Open(), and after that
// changes to params_ and to the transmit list, both of which Open() fills.
class MultiAdapter : public ::testing::Test {
  public:
    void SetUp() override {
        module_.Loop.Enabled = true;
        for (UINT32 i = 0; i < kAdapters; ++i) {
            vektest::TestModule::Function &function = module_.Functions[vektest::FunctionKey(1, 0, i)];
            function.OwnMac = true;
            // The addresses differ in the last byte, 0x10 to 0x12, so a frame meant for one
            // function can be told from a frame meant for another.
            function.Mac = {0x02, 0x4D, 0x41, 0x00, 0x00, static_cast<UINT8>(0x10 + i)};
        }
    }
    // Opens the three functions (with the module's switches as they stand) and lists them, each sending to the
    // next one's address.
    void Open(UINT32 IsSender = 1) {
        LoadMachineAndConnect(R"({"functions": [
            {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"},
            {"location": "0000:01:00.1", "vendor": "0x7357", "device": "0x2468"},
            {"location": "0000:01:00.2", "vendor": "0x7357", "device": "0x2468"}]})");
        vektest::Install(&module_);
        // A failing ASSERT leaves Open() but not the test that called it, which then goes on with
        // whatever was set up so far.
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        // The transmit list is global, so entries left by an earlier test would otherwise take
        // part in this one.
        ToskClearTxRxList();
        for (UINT32 i = 0; i < kAdapters; ++i) {
            nodes_[i] = ToskGetNthAdapter(list_, i);
            ASSERT_NE(nodes_[i], nullptr);
            ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, nodes_[i]), VEK_SUCCESS);
        }
        // A second loop, because an entry needs the address of the next node, which has to be
        // looked up first. The modulo closes the ring: node 2 sends to node 0.
        for (UINT32 i = 0; i < kAdapters; ++i) {
            UINT8 *next = nodes_[(i + 1) % kAdapters]->PermanentNetAddress;
            ASSERT_EQ(ToskAddAdapterToTxRxList(nodes_[i], next, IsSender), VEK_SUCCESS);
        }
        params_ = ToskAllocateTxrxParametersStructure(TRUE);
        ASSERT_NE(params_, nullptr);
        params_->PacketSize = 256;
        params_->PacketVerifyPercentage = 100;
        params_->VerifyReceiveData = 1;
        VekGetTimeStampsPerMillisecond();
    }
    void Wire() {
        for (UINT32 i = 0; i < kAdapters; ++i) {
            vektest::TestModule::Function &function = module_.Functions[vektest::FunctionKey(1, 0, i)];
            function.Wired = true;
            // The same neighbour whose address Open() enters as the destination, so frames arrive
            // at the station they are addressed to.
            function.Peer = vektest::FunctionKey(1, 0, (i + 1) % kAdapters);
        }
    }
    void StopByCallback(int Runs) {
        // The stopper and the flag are members, since the callback keeps using them after this
        // function returns. nodes_[0] must exist, so this can only follow Open().
        stopper_ = {&stop_, Runs};
        ToskRegisterTxRxCallback(nodes_[0], &StopAfter::Run, 1, &stopper_);
    }
    // One test also calls this by hand in mid-run and then sets up again, so it has to leave the
    // fixture ready for a new SetUp() and Open().
    void TearDown() override {
        _VekFreeMemory(params_, __FILE__, __LINE__);
        params_ = nullptr;
        ToskClearTxRxList();
        ReleaseListAndMachine(&list_);
    }

    vektest::TestModule module_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    std::array<TOSK_ADAPTER_NODE *, kAdapters> nodes_{};
    TOSK_TXRX_PARAMETERS *params_ = nullptr;
    UINT32 stop_ = 0;
    StopAfter stopper_;
};

// ---- The free-running engine -------------------------------------------------------------------------------------------

TEST_F(MultiAdapter, ARingOfThreePassesEachCountingItsNeighboursFrames) {
    Wire();
    Open();
    EXPECT_EQ(nodes_[1]->PermanentNetAddress[5], 0x11) << "each function its own address";
    params_->PacketsToSend = 10;
    EXPECT_EQ(_ToskGenericTestMultipleAdapterTransmitAndReceive(params_, nullptr, 0, nullptr, &stop_), VEK_SUCCESS);
    for (UINT32 i = 0; i < kAdapters; ++i) {
        SCOPED_TRACE(i);
        // Nine, not ten: the run may end before the last frame of a neighbour has been received.
        // Only the first adapter's transmit count is exact.
        EXPECT_GE(nodes_[i]->DiagsStats.PacketsReceived, 9u);
        EXPECT_EQ(nodes_[i]->DiagsStats.BadPackets, 0u);
        EXPECT_EQ(nodes_[i]->CurrentTestStatus, 7u);
    }
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 10u);
    EXPECT_EQ(module_.Loop.Stops, static_cast<int>(kAdapters)) << "every adapter stopped at the end";
}

TEST_F(MultiAdapter, FramesForAnotherStationAreCountedBad) {
    Wire();
    Open();
    // The last entry sends to an address nobody has: the first adapter counts those frames bad.
    UINT8 stranger[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
    // Changed after Open(), which had entered node 0 as the destination. The wiring still leads
    // there, so node 0 receives frames addressed to someone else, while node 1 goes on getting
    // good ones.
    std::memcpy(Global_AdapterTxrxList[2].DestinationAddress, stranger, 6);
    params_->PacketsToSend = 6;
    EXPECT_EQ(_ToskGenericMultipleAdapterTransmitAndReceive(params_, 0, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 0u);
    EXPECT_GE(nodes_[0]->DiagsStats.BadPackets, 5u);
    EXPECT_GE(nodes_[1]->DiagsStats.PacketsReceived, 5u);
}

TEST_F(MultiAdapter, ALargePacketSizeIsLoweredAndTheFrameGoesOutInPieces) {
    Wire();
    Open();
    params_->PacketSize = 20000;
    params_->PacketsToSend = 2;
    EXPECT_EQ(_ToskGenericMultipleAdapterTransmitAndReceive(params_, 0, nullptr, &stop_), VEK_SUCCESS);
    // The engine writes the lowered size back into the caller's parameters.
    EXPECT_EQ(params_->PacketSize, TOSK_MULTI_ADAPTER_MAX_PACKET);
    // The first frame: five full pieces and the rest, only the last marked as the frame's end.
    const std::vector<UINT32> lengths(module_.Loop.TxLengths.begin(), module_.Loop.TxLengths.begin() + 6);
    // Five pieces of 2048 make 10240 bytes, which leaves 2032 for the sixth.
    EXPECT_EQ(lengths, (std::vector<UINT32>{2048, 2048, 2048, 2048, 2048, 12272 - 5 * 2048}));
    const std::vector<UINT32> flags(module_.Loop.TxFlags.begin(), module_.Loop.TxFlags.begin() + 6);
    EXPECT_EQ(flags, (std::vector<UINT32>{0, 0, 0, 0, 0, 1}));
    EXPECT_GE(nodes_[1]->DiagsStats.PacketsReceived, 1u) << "the whole frame compared good, piece by piece";
    EXPECT_EQ(nodes_[1]->DiagsStats.BadPackets, 0u);
}

TEST_F(MultiAdapter, NobodyTakingPartOrNoListOrNoLinkEndsAtOnce) {
    Wire();
    // The adapters are listed, but none as a sender.
    Open(0);
    EXPECT_EQ(_ToskGenericMultipleAdapterTransmitAndReceive(params_, 0, nullptr, &stop_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(module_.Loop.Sent, 0u);

    ToskClearTxRxList();
    EXPECT_EQ(_ToskGenericMultipleAdapterTransmitAndReceive(params_, 0, nullptr, &stop_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskGenericMultiTransmitAndReceiveLockStep(params_, &stop_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskGenericTestMultipleAdapterTransmitAndReceive(params_, nullptr, 0, nullptr, &stop_),
              VEK_INVALID_PARAMETER);

    // The module is replaced next, so the list and the machine that use it have to be released
    // first. SetUp() then puts the addresses back, and NoLink is set before the adapters open.
    TearDown();
    module_ = vektest::TestModule{};
    SetUp();
    module_.Loop.NoLink = true;
    Open();
    params_->PacketsToSend = 3;
    EXPECT_EQ(_ToskGenericMultipleAdapterTransmitAndReceive(params_, 0, nullptr, &stop_), kNoLink);
    EXPECT_EQ(_ToskGenericMultiTransmitAndReceiveLockStep(params_, &stop_), kNoLink);
    for (UINT32 i = 0; i < kAdapters; ++i) EXPECT_EQ(Global_AdapterTxrxList[i].NoLink, 1u);
    EXPECT_EQ(module_.Loop.Sent, 0u);
}

// ---- The lock-step engine and the external-loopback launch ---------------------------------------------------------------

TEST_F(MultiAdapter, PluggedAdaptersPassTheExternalLoopbackLaunch) {
    Open();
    for (TOSK_ADAPTER_NODE *node : nodes_) node->FunctionTable.ToskFuncSetupExternalLoopback = PlugIn;
    // A plug returns a frame to its own sender, so each entry must be addressed to itself and not
    // to the neighbour that Open() entered.
    for (UINT32 i = 0; i < kAdapters; ++i) std::memcpy(Global_AdapterTxrxList[i].DestinationAddress, nodes_[i]->PermanentNetAddress, 6);
    params_->PacketsToSend = 3;
    params_->PacketsToReceive = 3;
    g_plugged = 0;
    EXPECT_EQ(_ToskLaunchMultipleAdapterExternalLoopback(params_, 1000, &stop_), VEK_SUCCESS);
    EXPECT_EQ(g_plugged, kAdapters);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 3u);
    // The first adapter takes its turn first and reaches the limit of 3 while the second still
    // stands at 2; the run ends there without completing the round.
    EXPECT_EQ(nodes_[1]->DiagsStats.PacketsReceived, 2u);
    EXPECT_EQ(nodes_[0]->CurrentTestStatus, 7u);

    EXPECT_EQ(_ToskLaunchMultipleAdapterExternalLoopback(params_, 1000, nullptr), VEK_INVALID_PARAMETER);
    nodes_[1]->FunctionTable.ToskFuncSetupExternalLoopback = PlugFails;
    EXPECT_EQ(_ToskLaunchMultipleAdapterExternalLoopback(params_, 1000, &stop_), 0xC5DA2019u);
}

TEST_F(MultiAdapter, LockStepTurnWithACorruptedFrameFails) {
    for (UINT32 i = 0; i < kAdapters; ++i) module_.Functions[vektest::FunctionKey(1, 0, i)].Plug = true;
    // Far more frames than the run should send before it is stopped, so that no good one slips
    // through.
    for (UINT64 frame = 0; frame < 100000; ++frame) module_.Loop.Corrupt.insert(frame);
    Open();
    for (UINT32 i = 0; i < kAdapters; ++i) std::memcpy(Global_AdapterTxrxList[i].DestinationAddress, nodes_[i]->PermanentNetAddress, 6);
    params_->PacketsToSend = 3;
    params_->PacketsToReceive = 3;
    // Corrupted frames do not count as received, so the receive limit is never reached and the
    // stop flag has to end the run.
    StopByCallback(3);
    EXPECT_EQ(_ToskGenericMultiTransmitAndReceiveLockStep(params_, &stop_), VEK_INVALID_PARAMETER);
    for (TOSK_ADAPTER_NODE *node : nodes_) EXPECT_EQ(node->DiagsStats.PacketsReceived, 0u);
    EXPECT_GT(module_.Loop.Sent, 0u);
}

TEST_F(MultiAdapter, LockStepWithNobodyTakingPartRunsUntilStopped) {
    Open(0);
    StopByCallback(3);
    EXPECT_EQ(_ToskGenericMultiTransmitAndReceiveLockStep(params_, &stop_), VEK_INVALID_PARAMETER);
    // The free-running engine returns the same status at once when nobody takes part, so the
    // status alone proves little here. The flag shows that this engine kept running until the
    // third callback.
    EXPECT_EQ(stop_, 1u);
    EXPECT_EQ(module_.Loop.Sent, 0u);
}

}  // namespace

}  // namespace diag_tosk_multiadapter_test
