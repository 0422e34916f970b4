// The time-sync tests: the slave against a far master written here (with its own clock offset and a one-way delay on
// the wire), the master against a far slave, and the loopback check that the hardware stamps a PTP frame, on the
// test module's 1588 clock.
#include "peer_fixture.h"
#include "vekoffload.h"

namespace diag_tosk_timesync_test {

namespace {

using namespace peertest;

// The sum is 14 + 34 + 20 + 20 + 8 = 96, so the value fills bytes 88 to 95 and ends exactly with
// the frame.
constexpr UINT32 kTimesyncFrameSize = 96;  // Ethernet, PTP, IPv4 and TCP headers and the 8-byte value
constexpr UINT64 kStackedCallerData = 0xFFFFFFFFFF370003ull;

// A PTP frame as another host sends it: Ethernet II (0x88F7), the PTP header (type, version 2, sequence id least
// significant byte first), IPv4 and TCP headers and the 8-byte value.
std::vector<UINT8> PtpFrame(const UINT8 *Destination, UINT8 Type, UINT16 SequenceId, UINT64 Value) {
    std::vector<UINT8> frame = EthernetFrame(Destination, kFarAddress.data(), kTimesyncFrameSize, 0, 0x88F7);
    UINT8 *ptp = frame.data() + 14;
    ptp[0] = Type;
    ptp[1] = 2;
    // The PTP message length is 82 and fits the low byte of its two-byte field, so the high byte
    // can stay zero.
    ptp[3] = 34 + 20 + 20 + 8;
    ptp[30] = static_cast<UINT8>(SequenceId);
    ptp[31] = static_cast<UINT8>(SequenceId >> 8);
    UINT8 *ip = ptp + 34;
    // Version 4 with a header of five 32-bit words, which is the 20 bytes that the TCP offset
    // below relies on.
    ip[0] = 0x45;
    // The IPv4 total length counts its own header, the TCP header and the value: 48 bytes.
    ip[3] = 20 + 20 + 8;
    ip[8] = 64;
    ip[9] = 6;
    UINT8 *tcp = ip + 20;
    // A data offset of five words puts the payload 20 bytes into the TCP header, where the value
    // is written.
    tcp[12] = 0x50;
    // The value is copied in the host's byte order, unlike the usual big-endian network fields.
    std::memcpy(tcp + 20, &Value, sizeof(Value));
    return frame;
}

// The default of four adjustment entries lets a test fill the buffer with four exchanges.
TOSK_TIMESYNC_TEST_PARAMETERS Record(UINT32 BufferSize = 4) {
    TOSK_TIMESYNC_TEST_PARAMETERS record{};
    record.TxrxParameters.PacketFormat = kStackedCallerData;
    record.TxrxParameters.PacketSize = kTimesyncFrameSize;
    record.SystemTimerResolution = {1, VEK_TIMESYNC_NANO_SECONDS};
    record.SyncInterval = {10, VEK_TIMESYNC_SECONDS};
    record.AdjustmentBufferSize = BufferSize;
    return record;
}

class Timesync : public PeerPair {
  public:
    void TearDown() override {
        // The slave leaves its adjustment buffer in the record for the caller to free. The pointer
        // is cleared because one test calls TearDown itself, and the framework then calls it
        // again.
        _VekFreeMemory(record_.AdjustmentBuffer, __FILE__, __LINE__);
        record_.AdjustmentBuffer = nullptr;
        PeerPair::TearDown();
    }
    // The true time of the slave's clock reading Stamp (its rate is not changed by these tests).
    UINT64 TrueTime(UINT64 Stamp) { return Stamp - static_cast<UINT64>(Port(0).OffsetNs); }

    // A far master whose clock runs MasterOffset ahead of virtual time, over a wire with one-way delay Delay: it
    // sends Sync and Follow_Up whenever the slave's receive side is empty and Exchanges are left, answers every
    // Delay_Req with a Delay_Resp, and stops the slave with the last Delay_Resp (the slave reports the status of
    // its last receive).
    void FarMaster(UINT32 Exchanges, UINT64 Delay, INT64 MasterOffset) {
        delay_ = Delay;
        master_offset_ = MasterOffset;
        FarEnd(0, [this](const std::vector<UINT8> &Frame) {
            TOSK_TIMESYNC_FRAME parsed{};
            // The parser takes a writable pointer, while the callback receives a const frame.
            std::vector<UINT8> copy = Frame;
            if (!_ToskParseTimesyncFrame(nodes_[0], copy.data(), static_cast<UINT32>(copy.size()), &parsed) ||
                parsed.MessageType != TOSK_PTP_DELAY_REQ) {
                return;
            }
            // Converts the slave's transmit stamp to true time, adds the trip to the master and
            // then the master's offset. With a slave offset of -300000, a delay of 2500 and a
            // master offset of 40000, a stamp S gives t4 = S + 342500.
            const UINT64 t4 = TrueTime(Port(0).TxStamp) + delay_ + static_cast<UINT64>(master_offset_);
            // The size of this list also counts the answered requests, which the poll callback
            // uses to decide when to stop.
            expected_t4_.push_back(t4);
            Arrive(0, PtpFrame(Mac(0), TOSK_PTP_DELAY_RESP, parsed.SequenceId, t4));
        });
        Port(0).OnPoll = [this, Exchanges] {
            // A waiting frame means the slave has work left, so nothing new is sent until the
            // queue is empty.
            if (!module_.Functions[Key(0)].Rx[0].empty()) {
                // The last Delay_Resp is taken by the receive about to run; the slave ends after it.
                if (expected_t4_.size() >= Exchanges) stop_ = 1;
                return;
            }
            // The sequence starts at 0x100 with no responses counted, so the first exchange starts
            // at once. It then stays one ahead until the slave has counted the Delay_Resp; without
            // this check an empty queue in mid-exchange would start another Sync.
            if (sequence_ != record_.DelayResponseReceived + 0x100u) return;  // one exchange at a time
            ++sequence_;
            // Time moves on before the Sync arrives, so the frame spends its wire delay in virtual
            // time.
            sim::advance_ns(delay_);
            Arrive(0, PtpFrame(Mac(0), TOSK_PTP_SYNC, static_cast<UINT16>(sequence_), 0));
            // RxStamp is read after the Sync arrives and before the Follow_Up is queued, so it
            // belongs to the Sync. Taking off the delay gives the departure time, and the offset
            // turns it into the master's reading.
            const UINT64 t1 = TrueTime(Port(0).RxStamp) - delay_ + static_cast<UINT64>(master_offset_);
            expected_t1_.push_back(t1);
            Arrive(0, PtpFrame(Mac(0), TOSK_PTP_FOLLOW_UP, static_cast<UINT16>(sequence_), t1));
        };
    }
    // The run lasts until stop_ is set, so a test that expects the slave to start needs a callback
    // that sets it.
    VEK_STATUS RunSlave() { return _ToskGenericTestTimesyncSlaveMode(nodes_[0], &record_, &stop_); }

    TOSK_TIMESYNC_TEST_PARAMETERS record_ = Record();
    UINT32 stop_ = 0;
    UINT64 delay_ = 0;
    INT64 master_offset_ = 0;
    // The base of the exchange ids; the first exchange uses 0x101.
    UINT32 sequence_ = 0x100;
    std::vector<UINT64> expected_t1_, expected_t4_;
};

// ---- The slave ---------------------------------------------------------------------------------------------------------

TEST_F(Timesync, TheSlaveMeasuresTheWireDelayAndSetsItsClockToTheMasters) {
    // The clocks start 340000 ns apart: the slave is 300000 behind virtual time and the master
    // 40000 ahead.
    Port(0).OffsetNs = -300000;
    Open(1);
    FarMaster(1, 2500, 40000);
    EXPECT_EQ(RunSlave(), VEK_SUCCESS);
    // With receive stamp R and transmit stamp S, t1 = R + 337500 and t4 = S + 342500. The two
    // one-way differences are -337500 and 342500, whose mean is the delay of 2500.
    EXPECT_EQ(record_.MeanPathDelay, 2500);
    EXPECT_EQ(record_.SyncReceived, 1u);
    EXPECT_EQ(record_.FollowUpReceived, 1u);
    EXPECT_EQ(record_.DelayRequestSent, 1u);
    EXPECT_EQ(record_.DelayResponseReceived, 1u);
    ASSERT_EQ(expected_t1_.size(), 1u);
    EXPECT_EQ(record_.T1, expected_t1_[0]);
    EXPECT_EQ(record_.T4, expected_t4_[0]);
    EXPECT_EQ(record_.SequenceId, 0x101);
    // The correction: the master's offset less the slave's, written once; the clocks now agree.
    EXPECT_EQ(Port(0).TimeAdjustments, 1);
    EXPECT_EQ(Port(0).LastTimeAdjustment, 340000);
    EXPECT_EQ(Port(0).OffsetNs, 40000);
    // A fatal check, because the entries are read through this pointer below.
    ASSERT_NE(record_.AdjustmentBuffer, nullptr);
    EXPECT_EQ(record_.AdjustmentCount, 1u);
    EXPECT_EQ(record_.AdjustmentBuffer[0].Adjustment, 340000);
    EXPECT_EQ(record_.AdjustmentBuffer[0].T1, expected_t1_[0]);
}

TEST_F(Timesync, WithoutClockAdjustmentTheBufferAndRecordsFillAndTheClockStaysUntouched) {
    Open(1);
    // Four exchanges match the four buffer entries, so the buffer fills exactly once.
    FarMaster(4, 1000, 20000);
    record_.NoClockAdjustment = TRUE;
    record_.EnableSdpClock = TRUE;
    Console(0x1000000);
    EXPECT_EQ(RunSlave(), VEK_SUCCESS);
    EXPECT_EQ(record_.DelayResponseReceived, 4u);
    EXPECT_EQ(record_.MeanPathDelay, 1000);
    EXPECT_EQ(Port(0).TimeAdjustments, 0);
    EXPECT_EQ(Port(0).RateAdjustments, 0);
    EXPECT_EQ(Port(0).OffsetNs, 0);
    EXPECT_EQ(record_.AdjustmentCount, 0u) << "the full buffer was averaged and emptied";
    // Emptying resets only the count, so the entries can still be read. They are equal because the
    // uncorrected clock stays 20000 off throughout.
    for (UINT32 i = 0; i < 4; ++i) EXPECT_EQ(record_.AdjustmentBuffer[i].Adjustment, 20000);
    const std::string log = Written();
    EXPECT_EQ(Count(log, "Timesync, "), 1u + 4u) << "the header and one record per exchange";
    EXPECT_EQ(Count(log, "Adjustment Buffer, "), 1u + 1u);
    EXPECT_GT(Port(0).TargetTimeIncrements, 0) << "the target time clock advances with EnableSdpClock";
}

TEST_F(Timesync, ASmallMeanOffsetCorrectsTheClockRate) {
    Open(1);
    FarMaster(4, 1000, 8000);  // 8 us off: well under the 64 us threshold
    EXPECT_EQ(RunSlave(), VEK_SUCCESS);
    // The time is adjusted once per exchange, but the rate only once, when the fourth entry fills
    // the buffer.
    EXPECT_EQ(Port(0).TimeAdjustments, 4);
    EXPECT_EQ(Port(0).RateAdjustments, 1);
    EXPECT_NE(Port(0).RatePpb, 0);
}

TEST_F(Timesync, ADelayRespBeforeItsFollowUpIsCountedWithoutAdjustment) {
    Open(1);
    FarEnd(0);
    const UINT16 id = 0x0202;
    // The Delay_Resp carries the Sync's id but comes before any Follow_Up, and the Follow_Up
    // carries the next id. T4 is therefore recorded while no delay can be worked out.
    Feed(0, {PtpFrame(Mac(0), TOSK_PTP_SYNC, id, 0), PtpFrame(Mac(0), TOSK_PTP_DELAY_RESP, id, 123456),
             PtpFrame(Mac(0), TOSK_PTP_FOLLOW_UP, static_cast<UINT16>(id + 1), 99)});
    // The feeding callback is kept because the next statement replaces it. The new one calls it
    // first, so the frame it queues is seen by the check that follows.
    auto feeder = Port(0).OnPoll;
    Port(0).OnPoll = [&] {
        feeder();
        // The receive about to run takes the last frame; the slave ends after it.
        if (feed_[0].empty() && !module_.Functions[Key(0)].Rx[0].empty()) stop_ = 1;
    };
    EXPECT_EQ(RunSlave(), VEK_SUCCESS);
    EXPECT_EQ(record_.SyncReceived, 1u);
    EXPECT_EQ(record_.DelayResponseReceived, 1u);
    EXPECT_EQ(record_.T4, 123456u);
    EXPECT_EQ(record_.MeanPathDelay, 0);
    EXPECT_EQ(Port(0).TimeAdjustments, 0);
    EXPECT_EQ(record_.AdjustmentCount, 0u);
    // The Follow_Up of another exchange is ignored: no Delay_Req goes out.
    EXPECT_EQ(record_.FollowUpReceived, 0u);
    EXPECT_TRUE(sent_[0].empty());
}

TEST_F(Timesync, WithoutASequenceIdOperationTheFramesOwnIdsAreUsed) {
    // The delay and the final offset have to come out as exactly as they do with the operation
    // present.
    module_.PeerTests.SequenceIdOperation = false;
    Open(1);
    FarMaster(1, 700, 5000);
    EXPECT_EQ(RunSlave(), VEK_SUCCESS);
    EXPECT_EQ(record_.MeanPathDelay, 700);
    EXPECT_EQ(Port(0).OffsetNs, 5000);
}

TEST_F(Timesync, TheSlaveRefusesWhatItCannotRunWith) {
    Open(1);
    record_.AdjustmentBufferSize = 0;
    EXPECT_EQ(RunSlave(), VEK_INVALID_PARAMETER) << "an empty adjustment buffer would divide by zero";
    EXPECT_EQ(record_.AdjustmentBuffer, nullptr);
    record_.AdjustmentBufferSize = 4;
    // Without a stop flag neither mode could be told to end, so both refuse to start.
    EXPECT_EQ(_ToskGenericTestTimesyncSlaveMode(nodes_[0], &record_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskGenericTestTimesyncMasterMode(nodes_[0], &record_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskGenericTestTimesyncSlaveMode(nullptr, &record_, &stop_), VEK_INVALID_PARAMETER);
    // Allocations of this size fail until the value is set back to 0; left in place it would also
    // break the later runs.
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    const int stops = module_.Loop.Stops;
    EXPECT_EQ(RunSlave(), kAllocationFailed);
    EXPECT_EQ(_ToskGenericTestTimesyncMasterMode(nodes_[0], &record_, &stop_), kAllocationFailed);
    g_refused_size = 0;
    // Each of the two failed runs stops the adapter once, so an early exit does not skip that
    // step.
    EXPECT_EQ(module_.Loop.Stops, stops + 2);
    // 0x10000001 entries of 16 bytes: the byte count passes 32 bits, and wrapped it would be a 16-byte buffer.
    record_.AdjustmentBufferSize = 0x10000001;
    EXPECT_EQ(RunSlave(), kAllocationFailed);
    EXPECT_EQ(record_.AdjustmentBuffer, nullptr);
}

TEST_F(Timesync, ATimeSyncFrameIsTakenOnlyWhenItsHeaderAndValueLieWithinTheFrame) {
    Open(1);
    std::vector<UINT8> frame = PtpFrame(Mac(0), TOSK_PTP_FOLLOW_UP, 7, 0x1122334455667788ull);
    TOSK_TIMESYNC_FRAME parsed{};
    ASSERT_TRUE(_ToskParseTimesyncFrame(nodes_[0], frame.data(), kTimesyncFrameSize, &parsed));
    EXPECT_EQ(parsed.MessageType, TOSK_PTP_FOLLOW_UP);
    EXPECT_EQ(parsed.SequenceId, 7);
    EXPECT_EQ(parsed.Value, 0x1122334455667788ull);
    // The value ends at byte 96, so a length of 95 loses its last byte.
    EXPECT_FALSE(_ToskParseTimesyncFrame(nodes_[0], frame.data(), kTimesyncFrameSize - 1, &parsed)) << "value cut";
    // The PTP header runs from byte 14 to byte 48, so 40 bytes end inside it.
    EXPECT_FALSE(_ToskParseTimesyncFrame(nodes_[0], frame.data(), 40, &parsed)) << "header cut";
    // Only the EtherType changes, to IPv4 (0x0800); the PTP bytes stay valid, so the refusal can
    // come from nothing else.
    frame[12] = 0x08;
    frame[13] = 0x00;
    EXPECT_FALSE(_ToskParseTimesyncFrame(nodes_[0], frame.data(), kTimesyncFrameSize, &parsed)) << "not PTP";
}

// ---- The master --------------------------------------------------------------------------------------------------------

TEST_F(Timesync, TheMastersFirstSyncLeavesAtTheFirstCycleAndEveryDelayReqIsAnswered) {
    Open(1);
    record_.SyncInterval = {100, VEK_TIMESYNC_MILLI_SECONDS};
    int polls = 0;
    int polls_at_first_sync = -1;
    UINT64 sync_stamp = 0;
    UINT64 request_stamp = 0;
    std::vector<TOSK_TIMESYNC_FRAME> frames;
    Port(0).OnPoll = [&] { ++polls; };
    // Plays the far slave: the Sync's stamp is noted, the Follow_Up is answered with a Delay_Req
    // of the same id, and the Delay_Resp ends the run.
    FarEnd(0, [&](const std::vector<UINT8> &Frame) {
        std::vector<UINT8> copy = Frame;
        TOSK_TIMESYNC_FRAME parsed{};
        // A fatal failure here leaves only the callback, not the test body.
        ASSERT_TRUE(_ToskParseTimesyncFrame(nodes_[0], copy.data(), static_cast<UINT32>(copy.size()), &parsed));
        frames.push_back(parsed);
        if (parsed.MessageType == TOSK_PTP_SYNC) {
            // Keeps the poll count of the first Sync and ignores later ones.
            polls_at_first_sync = polls_at_first_sync < 0 ? polls : polls_at_first_sync;
            sync_stamp = Port(0).TxStamp;
        } else if (parsed.MessageType == TOSK_PTP_FOLLOW_UP) {
            Arrive(0, PtpFrame(Mac(0), TOSK_PTP_DELAY_REQ, parsed.SequenceId, 0));
            // The stamp is read after the arrival that sets it, and is later compared with the
            // value in the Delay_Resp.
            request_stamp = Port(0).RxStamp;
        } else if (parsed.MessageType == TOSK_PTP_DELAY_RESP) {
            stop_ = 1;
        }
    });
    EXPECT_EQ(_ToskGenericTestTimesyncMasterMode(nodes_[0], &record_, &stop_), VEK_SUCCESS);
    EXPECT_EQ(polls_at_first_sync, 1) << "one receive, then the first Sync";
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].MessageType, TOSK_PTP_SYNC);
    EXPECT_EQ(frames[0].SequenceId, 1);
    EXPECT_EQ(frames[1].MessageType, TOSK_PTP_FOLLOW_UP);
    EXPECT_EQ(frames[1].Value, sync_stamp) << "the Sync's transmit stamp";
    EXPECT_EQ(frames[2].MessageType, TOSK_PTP_DELAY_RESP);
    EXPECT_EQ(frames[2].SequenceId, 1);
    EXPECT_EQ(frames[2].Value, request_stamp) << "the Delay_Req's receive stamp";
    EXPECT_EQ(record_.SyncSent, 1u);
    EXPECT_EQ(record_.FollowUpSent, 1u);
    EXPECT_EQ(record_.DelayRequestReceived, 1u);
    EXPECT_EQ(record_.DelayResponseSent, 1u);
}

TEST_F(Timesync, WithoutATransmitStampTheMasterTriesElevenSyncsEachWithANewId) {
    Port(0).Stamps = false;
    Open(1);
    record_.SyncInterval = {100, VEK_TIMESYNC_MILLI_SECONDS};
    FarEnd(0, [&](const std::vector<UINT8> &) {
        // Stops the master at the eleventh frame, since no Follow_Up or exchange will end this
        // run.
        if (sent_[0].size() >= 11) stop_ = 1;
    });
    EXPECT_EQ(_ToskGenericTestTimesyncMasterMode(nodes_[0], &record_, &stop_), VEK_SUCCESS);
    ASSERT_EQ(sent_[0].size(), 11u);
    TOSK_TIMESYNC_FRAME last{};
    ASSERT_TRUE(_ToskParseTimesyncFrame(nodes_[0], sent_[0].back().data(), kTimesyncFrameSize, &last));
    // Ids start at 1, so 11 on the eleventh frame fits a new id for each try. The zero counters
    // below show that a Sync without a stamp is not counted as sent.
    EXPECT_EQ(last.SequenceId, 11);
    EXPECT_EQ(record_.SyncSent, 0u);
    EXPECT_EQ(record_.FollowUpSent, 0u);
}

// ---- The hardware check and the loop wrapper ------------------------------------------------------------------------------

TEST_F(Timesync, TheHardwareCheckPassesTwoHundredFiftySixLoopbackCycles) {
    struct Case {
        const char *Name;
        std::function<void(vektest::TestModule &)> Fault;
        VEK_STATUS Result;
        int Checks;
    };
    // Checks is the expected value of Calls[242]: 256 for a full run, 1 when the first cycle finds
    // no stamp, and 3 when the third frame is dropped.
    const Case cases[] = {
        {"stamped", [](vektest::TestModule &) {}, VEK_SUCCESS, 256},
        {"no stamp latched", [](vektest::TestModule &m) { m.PeerTests.Ports[Key(0)].Stamps = false; },
         kTimesyncFailed, 1},
        {"frame lost", [](vektest::TestModule &m) { m.Loop.Drop = {3}; }, kMissing, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The fixture is already set up when the loop starts. It is taken down before the module
        // is replaced and set up again afterwards, so calls and stops count from zero for each
        // case.
        TearDown();
        module_ = vektest::TestModule{};
        SetUp();
        // The fault is applied after SetUp and before the adapter is opened, so the whole run sees
        // it.
        c.Fault(module_);
        Open(1);
        VEK_LINK_SETTINGS loopback = module_.LinkSettings;
        loopback.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        TOSK_TXRX_PARAMETERS params{};
        EXPECT_EQ(nodes_[0]->FunctionTable.ToskFuncTestTimeSyncOffload(nodes_[0], &params, &loopback, &stop_), c.Result);
        EXPECT_EQ(module_.Calls[242], c.Checks);
        EXPECT_EQ(module_.Offload.TxDescriptorType, 0) << "descriptor types back to legacy";
        EXPECT_EQ(module_.Offload.RxDescriptorType, 0);
        // The adapter is stopped once, on the failing rows as well as the successful one.
        EXPECT_EQ(module_.Loop.Stops, 1);
    }
}

TEST_F(Timesync, TheHardwareCheckWithoutItsBuffersReportsOutOfMemory) {
    Open(1);
    VEK_LINK_SETTINGS loopback = module_.LinkSettings;
    loopback.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    TOSK_TXRX_PARAMETERS params{};
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    EXPECT_EQ(nodes_[0]->FunctionTable.ToskFuncTestTimeSyncOffload(nodes_[0], &params, &loopback, &stop_),
              kAllocationFailed);
    g_refused_size = 0;
    // The run ends before its first cycle.
    EXPECT_EQ(module_.Calls[242], 0);
    EXPECT_EQ(module_.Loop.Stops, 1) << "the adapter is stopped";
}

TEST_F(Timesync, TheLoopWrapperNeedsFullTimeSyncAndRunsTheSlotOfTheMode) {
    Open(1);
    EXPECT_EQ(ToskTestTimesyncLoop(nodes_[0], &record_, &stop_), kNotSupported);
    // The capability is set by hand on the handle; the same call was refused just above without
    // it.
    Handle(0)->OffloadInfo.SupportedOffload = VEK_OFFLOAD_TIMESYNC_FULL;
    record_.Mode = VEK_TIMESYNC_SLAVE;
    FarMaster(1, 1500, 3000);
    EXPECT_EQ(ToskTestTimesyncLoop(nodes_[0], &record_, &stop_), VEK_SUCCESS);
    EXPECT_EQ(record_.MeanPathDelay, 1500);
    EXPECT_EQ(nodes_[0]->CurrentTestStatus, 0u);
    // Starts from the other mode, so the comparison below passes only if the call really wrote the
    // slave mode.
    VEK_TIMESYNC_MODE mode = VEK_TIMESYNC_MASTER;
    EXPECT_EQ(VekGetTimesyncMode(Handle(0), &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_TIMESYNC_SLAVE);
    // Only the master's slot is emptied, so the mode in the record decides which slot has to
    // exist.
    nodes_[0]->FunctionTable.ToskFuncTestTimesyncMasterMode = nullptr;
    record_.Mode = VEK_TIMESYNC_MASTER;
    EXPECT_EQ(ToskTestTimesyncLoop(nodes_[0], &record_, &stop_), kNotImplemented);
    EXPECT_EQ(ToskTestTimesyncLoop(nullptr, &record_, &stop_), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace diag_tosk_timesync_test
