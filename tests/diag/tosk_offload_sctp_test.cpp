// The SCTP CRC offload tests (slots 70 and 71) on the offloading loopback.
#include "offload_fixture.h"

namespace offloadtest {
namespace diag_tosk_offload_sctp_test {

constexpr UINT32 kSctpTx = 70, kSctpRx = 71;

// Each test calls Begin first and only then changes parameters, function table or send hook, so
// that its changes come on top of the recipe and precede Run.
class SctpOffload : public OffloadNode {
  public:
    // The public tests' recipe: the transmit test enables the SCTP CRC on transmit, the receive test on receive.
    void Begin(UINT32 Slot, const Setup &ModuleSetup = nullptr) {
        Start(ModuleSetup);
        params_->EnableOffloads = Slot == kSctpTx ? 0x200000 : 0x400000;
        params_->AcceptBroadcastPackets = TRUE;
    }
};

TEST_F(SctpOffload, TransmitCrcInsertedOnEveryFrame) {
    Begin(kSctpTx);
    Console(kProgressMask);
    EXPECT_EQ(Run(kSctpTx), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 100u);
    EXPECT_TRUE(RecordAsGiven());
    EXPECT_EQ(Count(Written(), "Starting SCTP TX CRC offload (Checksum insertion) test.\n"), 1u);
    // The line is logged once per frame, so its count must equal the 100 frames sent.
    EXPECT_EQ(Count(Written(), "\nExpectedChecksum = 0x"), 100u);
    // Descriptor types 1, set after the preparation; the units stay on.
    EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{1}));
    EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{1}));
    EXPECT_EQ(module_.LastArgs[54], (std::vector<UINT64>{1}));
    ExpectCleanAdapter("transmit");
}

TEST_F(SctpOffload, ReceiveJudgesGoodAndCorruptedCrcs) {
    Begin(kSctpRx);
    Console(kProgressMask);
    EXPECT_EQ(Run(kSctpRx), VEK_SUCCESS);
    // Two passes of 100 frames each: pass 0 carries good CRCs and pass 1 corrupted ones, and the
    // test succeeds only if both are judged rightly.
    EXPECT_EQ(Loop().Sent, 200u);
    EXPECT_EQ(Count(Written(), "Testing SCTP RX CRC offload: Test Pass - 0.\n"), 1u);
    EXPECT_EQ(Count(Written(), "Testing SCTP RX CRC offload: Test Pass - 1.\n"), 1u);
    ExpectCleanAdapter("receive");
}

TEST_F(SctpOffload, Failures) {
    struct Case {
        const char *Name;
        UINT32 Slot;
        Setup Module;
        // Module acts inside Start, while After runs once Begin has returned and can therefore
        // reach the node and the parameters.
        std::function<void(OffloadNode &)> After;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    // Both tests call this slot to judge a frame they have already sent, which is why the
    // empty-slot cases expect one frame and not zero.
    const auto empty_slot = [](OffloadNode &t) { t.node_->FunctionTable.ToskFuncValidateSctpTxRxOffload = nullptr; };
    // Sent includes the frame that ends the run, and the loopback counts frames from 0: dropping
    // frame 7 gives 8 sent, corrupting frame 3 gives 4. With error flags off, the 100 frames of
    // pass 0 succeed and the first of pass 1 fails, giving 101.
    const Case cases[] = {
        {"no CRC inserted", kSctpTx, [](auto &m) { m.Offload.NoInsertion = true; }, nullptr, kFailedValidation, 1,
         "\nExpectedChecksum = 0x"},
        // Pass 0 passes; the corrupted CRCs go unflagged.
        {"errors not flagged", kSctpRx, [](auto &m) { m.Offload.NoErrorFlags = true; }, nullptr, kFailedValidation,
         101, "Testing SCTP RX CRC offload: Test Pass - 1.\n"},
        {"frame lost (transmit)", kSctpTx, [](auto &m) { m.Loop.Drop = {7}; }, nullptr, kFailedValidation, 8,
         "No packet received in SCTP Tx checksum offload test.\n"},
        {"frame lost (receive)", kSctpRx, [](auto &m) { m.Loop.Drop = {0}; }, nullptr, kFailedValidation, 1,
         "No packet received \n"},
        // A failure in pass 0 still logs the pass line with 1.
        {"pass 0 fails", kSctpRx, [](auto &m) { m.Loop.Corrupt = {3}; m.Loop.CorruptByte = 43; }, nullptr,
         kFailedValidation, 4, "Testing SCTP RX CRC offload: Test Pass - 1.\n"},
        {"foreign frames are skipped", kSctpTx, [](auto &m) { m.Loop.ForeignBefore = {0, 50, 99}; }, nullptr,
         VEK_SUCCESS, 100, nullptr},
        {"empty slot 15 (transmit)", kSctpTx, nullptr, empty_slot, kNotImplemented, 1, nullptr},
        {"empty slot 15 (receive)", kSctpRx, nullptr, empty_slot, kNotImplemented, 1, nullptr},
        {"no frame built", kSctpTx, nullptr, [](OffloadNode &t) { t.params_->PacketSize = 20000; }, kFailedValidation,
         0, "SCTP Tx Packet was not created. Aborting.\n"},
    };
    for (const Case &c : cases) {
        Begin(c.Slot, c.Module);
        if (c.After) c.After(*this);
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(c.Slot), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            // At least one match is asked for, not exactly one, because a line such as the
            // expected checksum can be logged for more than one frame.
            EXPECT_GE(Count(Written(), c.Line), 1u) << c.Name;
        }
        ExpectCleanAdapter(c.Name);
    }
}

// A short frame for another station waits before each test frame: the test frame is still offered the whole
// buffer, not the short frame's length.
TEST_F(SctpOffload, EveryPendingFrameGetsTheWholeBuffer) {
    Begin(kSctpTx);
    // A lambda that captures nothing is needed to convert to the plain function pointer, so the
    // real send routine is kept in a static, which the lambda can use without capturing it.
    static VEK_TRANSMIT_DATA_ON_QUEUE s_send = nullptr;
    // Saved before the slot is overwritten; in the reverse order the hook would call itself
    // without end.
    s_send = node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue;
    node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue = [](VEK_ADAPTER_HANDLE Handle, UINT32 Queue,
                                                                       void *Data, UINT32 Length, UINT32 *Flags) {
        std::vector<UINT8> foreign(40, 0x5A);
        std::memcpy(foreign.data(), looptest::kOtherStation, 6);
        // Queued before the real send, so this 40-byte frame lies ahead of the test frame and is
        // received first.
        vektest::FunctionOf(Handle).Rx[0].push_back({std::move(foreign), 0, false});  // the function's own queues
        return s_send(Handle, Queue, Data, Length, Flags);
    };
    EXPECT_EQ(Run(kSctpTx), VEK_SUCCESS);
    // The foreign frames go straight into the receive queue and bypass the send routine, so they
    // don't add to the count.
    EXPECT_EQ(Loop().Sent, 100u);
}

TEST_F(SctpOffload, BuffersRefused) {
    Begin(kSctpTx);
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    Console(0x900000);
    EXPECT_EQ(Run(kSctpTx), kNotEnoughSpace);
    // Runs under the transmit recipe without a second Begin, which doesn't matter here because the
    // refused buffer ends the run before any frame is sent.
    EXPECT_EQ(Run(kSctpRx), kNotEnoughSpace);
    // One line from each of the two runs.
    EXPECT_EQ(Count(Written(), "Not enough space for TxPacket or RxBuffer.\n"), 2u);
    EXPECT_EQ(Loop().Sent, 0u);
    ExpectCleanAdapter("buffers");
}

}  // namespace diag_tosk_offload_sctp_test
}  // namespace offloadtest
