// The test engine's frame primitives on the loopback adapter: queue selection, sending one frame, receiving,
// the address filter, the data compare family, the packet-data CRC, statistics, wire speed, the progress
// callback and the parameter print.
#include <algorithm>
#include <string>
#include <vector>

#include "loopback_fixture.h"

namespace looptest {
namespace diag_tosk_txrx_test {

// Calls the engine's frame functions one by one on a loopback node and judges them by return code,
// by the node's counters and by what the loopback adapter recorded. A test that needs a special
// adapter fills module_ or Loop() first and then opens the node; after that it changes params_
// between calls, which take effect on the next one. Send and Receive wrap the two engine calls
// with buffers of full packet size. The queue counters are process-wide and outlive a test, so
// each rotation test sets its counter itself. Expected times are checked in simulated time, which
// the wire speed and callback tests advance by hand.
class TxRx : public LoopbackNode {
  public:
    VEK_STATUS Send(const std::vector<UINT8> &Frame, UINT32 Queue = 0, UINT32 *Flags = nullptr) {
        std::vector<UINT8> copy = Frame;
        // The engine may send more bytes than the frame has: a 60-byte frame can go out as a whole
        // unit of 128, and a descriptor can name a longer length. The copy is therefore grown with
        // zeros to the full packet size, while the frame's own size is what gets passed. A frame
        // longer than TOSK_MAX_PACKET_SIZE must not be given here, since the copy would be cut but
        // its size would not.
        copy.resize(TOSK_MAX_PACKET_SIZE);
        return _ToskSendOnePacket(node_, params_, Queue, copy.data(), static_cast<UINT32>(Frame.size()), Flags);
    }
    // Length goes in as the room in the buffer and comes back as the size of the frame received.
    // Whatever the caller had in it is overwritten, and the buffer is cleared so that no bytes of
    // an earlier frame remain.
    VEK_STATUS Receive(std::vector<UINT8> &Buffer, UINT32 *Length, UINT32 Queue = 0) {
        Buffer.assign(TOSK_MAX_PACKET_SIZE, 0);
        *Length = TOSK_MAX_PACKET_SIZE;
        return _ToskPollForAndReceivePacket(node_, params_, Queue, Buffer.data(), Length, nullptr, nullptr);
    }
};

// ---- Queue selection ---------------------------------------------------------------------------------------------

TEST_F(TxRx, TransmitRotationOverFourQueuesOnAFreshProcess) {
    module_.TxQueues = 4;
    Open();
    Global_ToskTxQueueCounter = 0;  // as a fresh process has it
    params_->TxQueueNumber = TOSK_ALL_QUEUES;
    std::vector<UINT32> queues;
    for (int i = 0; i < 5; ++i) {
        _ToskSetTxRxQueue(node_, params_, TRUE);
        queues.push_back(VekGetCurrentTxQueue(node_->AdapterHandle));
    }
    // The counter is moved on before it is used, so a counter of 0 gives queue 1 first; queue 0
    // comes fourth, when the counter wraps at the four queues.
    EXPECT_EQ(queues, (std::vector<UINT32>{1, 2, 3, 0, 1}));
    params_->TxQueueNumber = 2;
    _ToskSetTxRxQueue(node_, params_, TRUE);
    EXPECT_EQ(VekGetCurrentTxQueue(node_->AdapterHandle), 2u);
}

TEST_F(TxRx, TransmitRotationWithoutQueuesStaysAtQueueZero) {
    module_.TxQueues = 0;
    Open();
    Global_ToskTxQueueCounter = 0;
    params_->TxQueueNumber = TOSK_ALL_QUEUES;
    // With no queues there is nothing to wrap at, so the counter must not move at all; three
    // rounds would show it creeping upwards.
    for (int i = 0; i < 3; ++i) {
        _ToskSetTxRxQueue(node_, params_, TRUE);
        EXPECT_EQ(Global_ToskTxQueueCounter, 0u);
    }
}

TEST_F(TxRx, ReceiveRotationTriesOnlyTheQueuesLeft) {
    module_.RxQueues = 4;
    Open();
    params_->RxQueueNumber = TOSK_ALL_QUEUES;
    Global_ToskRxQueueCounter = 3;
    // Calls runs on from the opening of the node, so only the difference counts. From counter 3 of
    // four queues the rotation wraps to queue 0, and one call of the slot with that queue is
    // enough.
    const int asked = module_.Calls[184];
    _ToskSetTxRxQueue(node_, params_, FALSE);
    EXPECT_EQ(module_.Calls[184] - asked, 1);
    EXPECT_EQ(module_.LastArgs[184][0], 0u);
    EXPECT_EQ(VekGetCurrentRxQueue(node_->AdapterHandle), 0u);
    EXPECT_EQ(Global_ToskRxQueueCounter, 0u);
    // A queue given by number is selected as it stands. The rotation would have gone from counter
    // 0 to queue 1, so a result of 3 can only come from the parameter.
    params_->RxQueueNumber = 3;
    _ToskSetTxRxQueue(node_, params_, FALSE);
    EXPECT_EQ(VekGetCurrentRxQueue(node_->AdapterHandle), 3u);
}

// ---- Sending one frame -------------------------------------------------------------------------------------------

TEST_F(TxRx, FirstRevisionGigabitMacTypesSendWholeTransmitUnits) {
    struct Row {
        VEK_MAC_TYPE MacType;
        int Revision;
        UINT32 Length, Sent;
    };
    // MAC types 68 and 69 at revision 0 send whole units of 128 bytes: 1514 is 11 units and 106
    // bytes and goes out as 1408, while 60 is less than one unit and is raised to 128. Type 68 at
    // revision 1 and type 54 send the length they are given.
    const Row rows[] = {
        {68, 0, 60, 128}, {68, 0, 300, 256}, {69, 0, 128, 128}, {69, 0, 1514, 1408},
        {68, 1, 60, 60},  {54, 0, 300, 300},
    };
    for (const Row &r : rows) {
        // Type and revision belong to the module, so each row opens the node again with them in
        // place. The record of sent lengths starts empty each time, which is why one entry is
        // expected below.
        Reopen([&](vektest::TestModule &m) {
            m.Loop.MacType = r.MacType;
            m.Loop.Revision = r.Revision;
        });
        EXPECT_EQ(Send(std::vector<UINT8>(r.Length, 0x11)), VEK_SUCCESS);
        ASSERT_EQ(Loop().TxLengths.size(), 1u);
        EXPECT_EQ(Loop().TxLengths[0], r.Sent) << r.MacType << "/" << r.Revision << " " << r.Length;
    }
}

// What joins a frame once it is assembled (a fabric tag's 8 bytes in front, a trailer's 18 to 21 behind) is left
// room for inside its whole units, and zeros then fill the last unit: the frame the send gets is one that the
// send's own rule (lengths cut down to 128-byte units, below 128 raised to 128) passes unchanged.
TEST(WholeTransmitUnits, TheAssemblyLeavesRoomForWhatJoinsTheFrameAndZerosFillItsLastUnit) {
    const auto sent = [](UINT32 Length) { return Length < 128 ? 128 : Length / 128 * 128; };
    // Assembled is Length plus Added, rounded down to 128-byte units but to one unit at least,
    // less Added: 1000 + 29 = 1029 gives 1024, and 1024 - 29 = 995. If that falls below Minimum,
    // the units are rounded up from the minimum instead: 2000 + 21 gives 1920 - 21 = 1899, too
    // small for 1990, so 1990 + 21 is raised to 2048 and leaves 2027.
    const struct {
        UINT32 Length, Minimum, Added;
        // Added reserves the longest trailer, but the one that joins may be shorter: 875 + 19 =
        // 894 instead of 896. The two missing bytes are what the fill has to supply.
        UINT32 Assembled;  // _ToskWholeTransmitUnitsLeaving
        UINT32 Joined;     // what the additions make of it
        UINT32 Filled;     // _ToskFillTransmitUnit
    } rows[] = {
        {1000, 54, 0, 896, 896, 896},      // nothing joins: _ToskWholeTransmitUnits
        {1000, 54, 8, 888, 896, 896},      // a tag in front
        {1000, 54, 21, 875, 875 + 19, 896},  // an ESP trailer: one pad byte and 18
        {1000, 54, 29, 995, 995 + 8 + 19, 1024},  // both: 1029 bytes reach the eighth unit
        {100, 54, 8, 120, 128, 128},       // below one unit: one unit
        {60, 60, 21, 107, 107 + 19, 128},
        {2000, 1990, 21, 2027, 2027 + 19, 2048},  // the headers need the unit above
        {255, 14, 8, 248, 256, 256},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.Length) + " + " + std::to_string(r.Added));
        EXPECT_EQ(_ToskWholeTransmitUnitsLeaving(r.Length, r.Minimum, r.Added), r.Assembled);
        EXPECT_GE(r.Assembled, r.Minimum);
        // The pattern holds no zero, so each zero counted afterwards was written by the fill.
        // Their number must be exactly Filled - Joined, 2 in the case of 894 and 896.
        std::vector<UINT8> frame(4096, 0xEE);
        EXPECT_EQ(_ToskFillTransmitUnit(frame.data(), r.Joined, static_cast<UINT32>(frame.size())), r.Filled);
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(r.Filled - r.Joined));
        EXPECT_EQ(sent(r.Filled), r.Filled);
    }
    // A size or a least size near 4 GB stays too large for any buffer: before the mend 32 bits wrapped it to a
    // frame of a unit or none.
    EXPECT_EQ(_ToskWholeTransmitUnitsLeaving(0xFFFFFFF0u, 54, 21), 0xFFFFFFEBu);
    // The minimum rounds up to 0x100000000, one more than 32 bits can hold, so the result stops at
    // the largest value. In the case before, the sum reaches the same 0x100000000, but taking off
    // the 21 brings it back into range as 0xFFFFFFEB.
    EXPECT_EQ(_ToskWholeTransmitUnitsLeaving(100, 0xFFFFFFF0u, 0), 0xFFFFFFFFu);
    EXPECT_EQ(_ToskWholeTransmitUnits(0xFFFFFFFFu, 54), 0xFFFFFF80u);
    std::vector<UINT8> room(4096, 0xEE);
    // Rounded up in 32 bits this length would become 0 and seem to fit the room. It must come back
    // unchanged with no byte written.
    EXPECT_EQ(_ToskFillTransmitUnit(room.data(), 0xFFFFFFF0u, static_cast<UINT32>(room.size())), 0xFFFFFFF0u);
    EXPECT_EQ(std::count(room.begin(), room.end(), 0), 0);
    // A unit that does not fit the room, and a frame already whole, stay as they are.
    std::vector<UINT8> frame(300, 0xEE);
    EXPECT_EQ(_ToskFillTransmitUnit(frame.data(), 260, 300), 260u);
    EXPECT_EQ(_ToskFillTransmitUnit(frame.data(), 256, 300), 256u);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xEE), 300);
    // 60 bytes would be filled to 128 and would fit the 300, so it is the null frame alone that
    // leaves the length as it was.
    EXPECT_EQ(_ToskFillTransmitUnit(nullptr, 60, 300), 60u);
}

TEST_F(TxRx, PacingAfterEachFrame) {
    struct Row {
        UINT32 Pacing;
        BOOLEAN Disabled;
        double Micros;
    };
    // A pacing value of 0 still waits two microseconds. Only TxPacketPacingDisabled takes the wait
    // away, and it does so whatever the value says, as the row with 50 shows.
    const Row rows[] = {{0, 0, 2}, {7, 0, 7}, {0, 1, 0}, {50, 1, 0}};
    Open();
    const std::vector<UINT8> frame = Frame(64);
    for (const Row &r : rows) {
        params_->PacketPacingMicrosecondValue = r.Pacing;
        params_->TxPacketPacingDisabled = r.Disabled;
        const double ms = Millis([&] { EXPECT_EQ(Send(frame), VEK_SUCCESS); });
        EXPECT_NEAR(ms * 1000, r.Micros, 1e-6) << r.Pacing << " " << int(r.Disabled);
    }
}

TEST_F(TxRx, EmptyBuildIsAFailedTransmit) {
    Open();
    std::vector<UINT8> buffer(TOSK_MAX_PACKET_SIZE, 0);
    // The buffer is valid and of full size, so the length of 0 alone makes the call fail. It fails
    // before the adapter is reached, and no counter moves.
    EXPECT_EQ(_ToskSendOnePacket(node_, params_, 0, buffer.data(), 0, nullptr), kTransmitFailure);
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(Stats().PacketsTransmitted, 0u);
}

// A caller's descriptor length past the engine's frame buffer is refused before anything is sent: before the mend
// the family was handed the buffer with up to 64 KB to read from it.
TEST_F(TxRx, ADescriptorLengthPastTheFrameBufferIsRefused) {
    Open();
    std::vector<UINT8> buffer(TOSK_MAX_PACKET_SIZE, 0);
    params_->UseTxDescriptor = 1;
    // 0xFFFF is the largest length the descriptor's low 16 bits can name, and TOSK_MAX_PACKET_SIZE
    // + 1 is the first that no longer fits the buffer. The 64 passed as the frame length does not
    // help, because the descriptor's length takes its place.
    for (UINT64 high : {UINT64{0xFFFF}, UINT64{TOSK_MAX_PACKET_SIZE + 1}}) {
        params_->TxDescriptor = {0, high};
        EXPECT_EQ(_ToskSendOnePacket(node_, params_, 0, buffer.data(), 64, nullptr), kTransmitFailure) << high;
    }
    EXPECT_EQ(Loop().Sent, 0u);
    // The limit itself is allowed: exactly the buffer's size is sent, not the 64 bytes of the
    // call.
    params_->TxDescriptor = {0, TOSK_MAX_PACKET_SIZE};
    EXPECT_EQ(_ToskSendOnePacket(node_, params_, 0, buffer.data(), 64, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Loop().TxLengths.back(), TOSK_MAX_PACKET_SIZE);
}

TEST_F(TxRx, FailedTransmitCountsNothing) {
    // FailTransmit names sends by their index from 0, so the first one fails and the second goes
    // through. The adapter's status reaches the caller unchanged.
    Loop().FailTransmit = {0};
    Open();
    EXPECT_EQ(Send(Frame(64)), module_.FailStatus);
    EXPECT_EQ(Stats().PacketsTransmitted, 0u);
    EXPECT_EQ(Send(Frame(64)), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 1u);
}

TEST_F(TxRx, TransmitPathsByDescriptorAndConfirmation) {
    struct Row {
        BOOLEAN UseDescriptor, Confirm;
        UINT64 DescriptorHigh;
        int Slot;
        UINT32 Length;
    };
    // Descriptor and confirmation together choose the slot that is called. The low 16 bits of the
    // descriptor's high word give the length: 0x64 sends 100 of the 200 bytes. With 0x10000 those
    // bits are 0, so the frame's own 200 is used, still through the descriptor slot 65. A
    // descriptor that is zero altogether counts as none and goes through slot 57.
    const Row rows[] = {
        {0, 0, 0, 57, 200}, {0, 1, 0, 58, 200}, {1, 0, 0x5000000000000064ull, 65, 100},
        {1, 1, 0x64, 59, 100}, {1, 0, 0x10000, 65, 200}, {1, 0, 0, 57, 200},
    };
    Open();
    const std::vector<UINT8> frame = Frame(200);
    for (const Row &r : rows) {
        params_->UseTxDescriptor = r.UseDescriptor;
        params_->ConfirmEveryTransmit = r.Confirm;
        params_->TxDescriptor = {0, r.DescriptorHigh};
        const int before = module_.Calls[r.Slot];
        EXPECT_EQ(Send(frame), VEK_SUCCESS);
        EXPECT_EQ(module_.Calls[r.Slot] - before, 1) << r.Slot;
        EXPECT_EQ(Loop().TxLengths.back(), r.Length) << r.Slot;
    }
    // A pre-descriptor is posted on its own first.
    params_->UseTxDescriptor = 1;
    // TxDescriptor is still zero from the last row, so the pre-descriptor is judged by its own
    // value and posted even when the frame goes out without a descriptor.
    params_->TxPreDescriptor = {1, 2};
    const int posted = module_.Calls[60];
    EXPECT_EQ(Send(frame), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[60] - posted, 1);
}

TEST_F(TxRx, TransmitStatisticsThroughTheFamilySlot) {
    Open();
    // These are static because a lambda stored as a plain function pointer cannot capture; static
    // variables can be used in it without capture.
    static VEK_STATUS answer = 0;
    static int calls = 0;
    node_->FunctionTable.ToskFuncUpdateTxStats = [](TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *) {
        ++calls;
        return answer;
    };
    params_->UseToskHardwareStats = 1;
    answer = VEK_SUCCESS;
    EXPECT_EQ(_ToskUpdateTxStats(node_, params_), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 0u);  // the family counted
    // This answer does not reach the caller. It makes the engine count the frame itself and report
    // success, so a family without such counters still has statistics.
    answer = kNotImplemented;
    EXPECT_EQ(_ToskUpdateTxStats(node_, params_), VEK_SUCCESS);
    EXPECT_EQ(Stats().PacketsTransmitted, 1u);  // the engine counted
    params_->UseToskHardwareStats = 2;          // not exactly 1: not set
    EXPECT_EQ(_ToskUpdateTxStats(node_, params_), VEK_SUCCESS);
    // The third update did not ask the family, so calls stays at 2 and the engine's count goes up
    // to 2.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Stats().PacketsTransmitted, 2u);
}

TEST_F(TxRx, QueueContextsCountAndRotate) {
    module_.TxQueues = 2;
    module_.RxQueues = 2;
    Open();
    TOSK_QUEUE_CONTEXT contexts[2] = {};
    std::memcpy(contexts[1].MacAddress, kOtherStation, 6);
    // The array is local while the node lives on in the fixture, so the pointer has to be set back
    // to null before the test returns.
    node_->MultiQueueStats = contexts;
    params_->TxQueueNumber = TOSK_ALL_QUEUES;
    Global_ToskTxQueueCounter = 0;
    // A frame for queue 1's station, sent on queue 1, arrives on receive queue 1 and counts there.
    EXPECT_EQ(Send(Frame(64, kOtherStation), 1), VEK_SUCCESS);
    EXPECT_EQ(contexts[0].PacketsTransmitted, 1u);
    EXPECT_EQ(VekGetCurrentTxQueue(node_->AdapterHandle), 1u);
    std::vector<UINT8> buffer;
    UINT32 length = 0;
    EXPECT_EQ(Receive(buffer, &length, 1), VEK_SUCCESS);
    EXPECT_EQ(contexts[1].PacketsReceived, 1u);
    // While queue contexts are in use a received frame counts in its context only; the node's
    // count stays at 0 until _ToskUpdateThreadTxrxStats adds the contexts up.
    EXPECT_EQ(Stats().PacketsReceived, 0u);
    // The workers' counts become the node's; the compare errors the workers found stay.
    contexts[0].PacketsReceived = 5;
    contexts[1].PacketsTransmitted = 3;
    node_->DiagsStats.DataCompareErrors = 4;
    // The contexts are summed into the node: 1 + 3 = 4 transmitted and 5 + 1 = 6 received. The
    // contexts hold no compare errors, so summing those as well would wipe out the node's 4.
    _ToskUpdateThreadTxrxStats(node_, 2);
    EXPECT_EQ(Stats().PacketsTransmitted, 4u);
    EXPECT_EQ(Stats().PacketsReceived, 6u);
    EXPECT_EQ(Stats().DataCompareErrors, 4u);
    // Clearing has to reach the contexts too, or the next summing would bring the old counts back.
    EXPECT_EQ(ToskClearAdapterStatistics(node_), VEK_SUCCESS);
    EXPECT_EQ(contexts[0].PacketsTransmitted, 0u);
    EXPECT_EQ(contexts[0].PacketsReceived, 0u);
    EXPECT_EQ(Stats().DataCompareErrors, 0u);
    node_->MultiQueueStats = nullptr;
    EXPECT_EQ(ToskClearAdapterStatistics(nullptr), VEK_INVALID_PARAMETER);
}

// ---- Receiving ----------------------------------------------------------------------------------------------------

TEST_F(TxRx, EveryReceiveGetsTheCallersBufferSize) {
    Open();
    // A short frame for another station, then a long one for this node: both wait on queue 0.
    ASSERT_EQ(Send(Frame(60, kOtherStation)), VEK_SUCCESS);
    ASSERT_EQ(Send(Frame(1000)), VEK_SUCCESS);
    std::vector<UINT8> buffer;
    UINT32 length = 0;
    // One call drops the foreign frame and goes on to the next. The first receive leaves 60 in the
    // length; unless it is set back to the buffer's size before the next poll, the frame of 1000
    // bytes would find room for 60 only.
    EXPECT_EQ(Receive(buffer, &length), VEK_SUCCESS);
    EXPECT_EQ(length, 1000u);
    // The frame that was passed over is not counted as received.
    EXPECT_EQ(Stats().PacketsReceived, 1u);
}

TEST_F(TxRx, ReceiveOutcomes) {
    struct Row {
        const char *Name;
        std::function<void(TxRx &)> Before;
        UINT32 Status;
        double MinMs, MaxMs;
    };
    // The call waits 200 ms at most, even if foreign frames never stop. Once a foreign frame has
    // been dropped and the queue is empty it returns at once instead of waiting out the time. The
    // status tells the cases apart: kFailedValidation when frames came but none for this node,
    // kMissing when no frame was obtained.
    const Row rows[] = {
        {"nothing comes", [](TxRx &) {}, kMissing, 200, 200.1},
        {"only a frame for another station",
         [](TxRx &t) { t.Send(t.Frame(64, kOtherStation)); }, kFailedValidation, 0, 0.1},
        {"frames for others keep coming",
         [](TxRx &t) {
             t.Loop().DropAll = true;
             t.Loop().ForeignFlood = true;
         },
         kFailedValidation, 200, 201},
        {"the receive call fails",
         [](TxRx &t) {
             // A frame is waiting here, so kMissing comes from the failed receive and not from an
             // empty queue; it ends the call without another try.
             t.Loop().FailReceive = {0};
             t.Send(t.Frame(64));
         },
         kMissing, 0, 0.1},
    };
    for (const Row &r : rows) {
        Reopen();
        // This runs after the node is opened again, because the rows send their frames through it.
        r.Before(*this);
        std::vector<UINT8> buffer;
        UINT32 length = 0;
        VEK_STATUS status = 0;
        const double ms = Millis([&] { status = Receive(buffer, &length); });
        EXPECT_EQ(status, r.Status) << r.Name;
        EXPECT_GE(ms, r.MinMs) << r.Name;
        EXPECT_LE(ms, r.MaxMs) << r.Name;
    }
}

TEST_F(TxRx, AddressFilter) {
    const UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UINT8 kListed[6] = {0x02, 0x55, 0x55, 0x55, 0x55, 0x55};
    const UINT8 kSource[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    Loop().AcceptedAddresses = {{0x02, 0x55, 0x55, 0x55, 0x55, 0x55}};
    Open();
    struct Row {
        const UINT8 *Destination;
        BOOLEAN Broadcast, Restrict;
        bool ExpectSource;  // ExpectedSourceAddress set to kSource (else to the node's own address)
        BOOLEAN OtherAnswer;
        UINT8 Result;
    };
    const UINT8 *own = node_->PermanentNetAddress;
    const Row rows[] = {
        {own, 0, 0, false, 0, 1},
        {kBroadcast, 1, 0, false, 0, 1},
        {kBroadcast, 0, 0, false, 0, 0},  // asked of the adapter, which refuses it
        {kBroadcast, 0, 0, false, 1, 1},  // ... or accepts it
        {kListed, 0, 0, false, 0, 1},
        {kOtherStation, 0, 0, false, 7, 7},  // another answer is passed on
        {own, 0, 1, true, 0, 0},              // unknown source
        {own, 0, 1, false, 0, 1},             // source as expected
    };
    for (const Row &r : rows) {
        std::vector<UINT8> frame = Frame(64, r.Destination);
        // Bytes 6 to 11 of an Ethernet frame are its source address. It is the node's own in each
        // row, so the source check depends only on which address is expected.
        std::memcpy(frame.data() + 6, own, 6);
        params_->AcceptBroadcastPackets = r.Broadcast;
        params_->RestrictToExpectedSource = r.Restrict;
        std::memcpy(params_->ExpectedSourceAddress, r.ExpectSource ? kSource : own, 6);
        Loop().OtherAddressAnswer = r.OtherAnswer;
        EXPECT_EQ(_ToskIsPacketMyPacketOnQueue(node_, frame.data(), params_, 0), r.Result);
    }
    // An all-zero expected source accepts every source.
    params_->RestrictToExpectedSource = 1;
    std::memset(params_->ExpectedSourceAddress, 0, 6);
    std::vector<UINT8> frame = Frame(64);
    // This source is neither the node's own address nor zero, so the frame passes only if the
    // source is not compared at all.
    std::memcpy(frame.data() + 6, kSource, 6);
    EXPECT_EQ(_ToskIsPacketMyPacket(node_, frame.data(), params_), 1);
}

// ---- Validation and the data compare family -------------------------------------------------------------------

TEST_F(TxRx, SamplingShareOfTheDataCompare) {
    Open();
    struct Row {
        UINT32 Percentage;
        UINT32 Differs;  // the one byte that differs
        BOOLEAN Match;
    };
    // The compare starts at byte 44 and moves on by 100 / Percentage in whole numbers, so 20 looks
    // at 44, 49, 54 and so on and misses a difference at 50. TRUE with a differing byte means that
    // byte was not looked at. Percentages of 0 and 101 do not thin out the compare: they find byte
    // 45, which a step of 2 would miss.
    const Row rows[] = {
        {50, 45, TRUE}, {50, 46, FALSE}, {50, 44, FALSE}, {0, 45, FALSE}, {101, 45, FALSE},
        {100, 43, TRUE},  // bytes before 44 are not compared
        {34, 46, FALSE}, {34, 47, TRUE}, {34, 45, TRUE},  // step 100 / 34 = 2
        {20, 49, FALSE}, {20, 50, TRUE},  {20, 54, FALSE},  // step 5
    };
    for (const Row &r : rows) {
        std::vector<UINT8> a(128, 0x3C), b(128, 0x3C);
        b[r.Differs] = 0xC3;
        EXPECT_EQ(_ToskFastCheckPacketData(node_, a.data(), 128, b.data(), 128, r.Percentage), r.Match)
            << r.Percentage << " " << r.Differs;
    }
}

TEST_F(TxRx, DataCompareFamilyAndTheStoredCorruptFrame) {
    Open();
    std::vector<UINT8> a(100, 1), b(100, 1);
    b[10] = 2;
    // The difference at byte 10 lies in front of byte 44, where this compare begins. The variant
    // with the header starts at the front and finds it.
    EXPECT_EQ(_ToskFastCheckPacketData(node_, a.data(), 100, b.data(), 100, 100), TRUE);
    EXPECT_EQ(_ToskFastCheckPacketDataWithHeader(node_, a.data(), 100, b.data(), 100, 100), FALSE);
    EXPECT_EQ(node_->CorruptedPacket.BadOffset, 10u);
    EXPECT_EQ(node_->CorruptedPacket.Valid, 1);
    EXPECT_EQ(_ToskFastCheckPacketDataStartingAt(node_, a.data(), 100, b.data(), 100, 11), TRUE);
    // A compare that passes marks the stored frame as no longer valid, so it must be read before
    // the next compare.
    EXPECT_EQ(node_->CorruptedPacket.Valid, 0);
    // The start offset is itself compared: 10 finds the difference that 11 steps over.
    EXPECT_EQ(_ToskFastCheckPacketDataStartingAt(node_, a.data(), 100, b.data(), 100, 10), FALSE);
    // Frames of 44 bytes or less pass without a byte compared.
    EXPECT_EQ(_ToskFastCheckPacketData(node_, a.data(), 44, b.data(), 100, 100), TRUE);
    // Passes are the plain compare, the one from byte 11 and the 44-byte frame; errors are the one
    // with the header and the one from byte 10. A frame too short to compare counts as a pass too.
    EXPECT_EQ(Stats().DataComparePasses, 3u);
    EXPECT_EQ(Stats().DataCompareErrors, 2u);
}

TEST_F(TxRx, CorruptFrameCopiesHoldOneReceiveBuffer) {
    Open();
    std::vector<UINT8> a(20000, 9), b(20000, 9);
    b[19000] = 1;
    EXPECT_EQ(_ToskFastCheckPacketData(node_, a.data(), 20000, b.data(), 20000, 100), FALSE);
    // Offset and size are those of the compared frames and are not cut to what the stored copies
    // hold, so the offset has to be checked against the copy's size before it is used as an index.
    EXPECT_EQ(node_->CorruptedPacket.BadOffset, 19000u);
    EXPECT_EQ(node_->CorruptedPacket.CompareSize, 20000u);
    EXPECT_EQ(node_->CorruptedPacket.ReceivedPacket[TOSK_MAX_PACKET_SIZE - 1], 9);
}

TEST_F(TxRx, PacketDataCrcOfDiagnosticFrames) {
    Open();
    params_->CalculatePacketDataCrc = 1;
    std::vector<UINT8> frame = Frame(200);
    ASSERT_TRUE(_ToskPacketHasDiagnosticSignature(frame.data()));
    const UINT64 format = params_->PacketFormat;
    EXPECT_EQ(_ToskCheckPacketDataCrc(node_, format, frame.data(), 200, frame.data()), TRUE);
    // One changed bit in the covered data must be enough to fail the CRC.
    frame[120] ^= 0x01;
    EXPECT_EQ(_ToskCheckPacketDataCrc(node_, format, frame.data(), 200, frame.data()), FALSE);
    EXPECT_EQ(Stats().PacketDataCrcPasses, 1u);
    EXPECT_EQ(Stats().PacketDataCrcErrors, 1u);
    // Formats up to the 802.3 frames carry no such CRC: nothing is checked or counted.
    EXPECT_EQ(_ToskCheckPacketDataCrc(node_, 0xFFFFFFFFFF010000ull, frame.data(), 200, frame.data()), TRUE);
    EXPECT_EQ(Stats().PacketDataCrcPasses + Stats().PacketDataCrcErrors, 2u);
    // A frame too short to hold the field fails.
    EXPECT_EQ(_ToskCheckPacketDataCrc(node_, format, frame.data(), 40, frame.data()), FALSE);
}

TEST_F(TxRx, ValidationCountsGoodAndBadFrames) {
    Open();
    params_->CalculatePacketDataCrc = 1;
    params_->VerifyPacketDataCrc = 1;
    const std::vector<UINT8> sent = Frame(128);
    std::vector<UINT8> received = sent;
    EXPECT_EQ(_ToskValidatePacketAndIncrementStats(node_, params_, received.data(), 128, sent.data(), 128), 1);
    received[100] ^= 0xFF;
    EXPECT_EQ(_ToskValidatePacketAndIncrementStats(node_, params_, received.data(), 128, sent.data(), 128), 0);
    params_->VerifyReceiveData = 0;  // only the CRC judges now
    EXPECT_EQ(_ToskValidatePacketAndIncrementStats(node_, params_, received.data(), 128, sent.data(), 128), 0);
    // PacketsReceived counts bad frames as well, so it equals good plus bad: 1 + 2.
    EXPECT_EQ(Stats().PacketsReceived, 3u);
    EXPECT_EQ(Stats().GoodPackets, 1u);
    EXPECT_EQ(Stats().BadPackets, 2u);
    // The damaged frame was validated twice but gives one CRC error: the second call failed in the
    // data compare and counted none, and the third, with the compare off, was left to the CRC.
    EXPECT_EQ(Stats().PacketDataCrcErrors, 1u);
    std::vector<UINT8> plain(64, 0);
    EXPECT_FALSE(_ToskPacketHasDiagnosticSignature(plain.data()));
}

TEST_F(TxRx, TransmitOffloadsThatChangeTheFrame) {
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2007);
    Open();
    struct Row {
        UINT32 Mode;
        BOOLEAN Verify;
        BOOLEAN Required;
    };
    // Modes 0x1 and 0x4 ask for the offload step, 0x2 does not. The last row has mode 0x1 again
    // but FALSE: when received data is not verified, there is no compare that the changed frame
    // could upset.
    const Row rows[] = {{0, 1, FALSE}, {0x1, 1, TRUE}, {0x4, 1, TRUE}, {0x2, 1, FALSE}, {0x1, 0, FALSE}};
    for (const Row &r : rows) {
        node_->AdapterHandle->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(r.Mode);
        params_->VerifyReceiveData = r.Verify;
        EXPECT_EQ(_ToskCheckIfTxOffloadIsRequired(node_, params_), r.Required) << r.Mode;
    }
}

// ---- Wire speed and the progress callback ---------------------------------------------------------------------------

UINT64 g_tx_total = 0;
// The totals stand outside the test because the lambdas that report them become plain function
// pointers and cannot capture.
UINT64 g_rx_total = 0;

TEST_F(TxRx, WireSpeed) {
    Open();
    node_->FunctionTable.ToskFuncGetTotalBytesTransmitted = [](TOSK_ADAPTER_NODE *, UINT64 *Bytes) -> VEK_STATUS {
        *Bytes = g_tx_total;
        return VEK_SUCCESS;
    };
    node_->FunctionTable.ToskFuncGetTotalBytesReceived = [](TOSK_ADAPTER_NODE *, UINT64 *Bytes) -> VEK_STATUS {
        *Bytes = g_rx_total;
        return VEK_SUCCESS;
    };
    TOSK_DIAGS_STATS &s = node_->DiagsStats;
    // Single-precision arithmetic and the few microseconds of the calls themselves: rates within 0.01 %.
    g_tx_total = g_rx_total = 0;
    // The first call only sets the starting point, byte totals and time stamp, from which the next
    // one measures.
    _ToskCalculateCurrentWireSpeed(node_);
    sim::advance_ns(1000000000ull);
    g_tx_total = 125000000;  // one gigabit in a second
    g_rx_total = 62500000;
    EXPECT_EQ(_ToskCalculateCurrentWireSpeed(node_), VEK_SUCCESS);
    // 125000000 bytes in one second are 1e9 bits, and 62500000 received bytes are 5e8.
    EXPECT_NEAR(static_cast<double>(s.TxBitsPerSecond), 1e9, 1e9 * 1e-4);
    EXPECT_NEAR(static_cast<double>(s.RxBitsPerSecond), 5e8, 5e8 * 1e-4);
    // A megabit here is 2^20 bits, so 1e9 bits give 953 and not 1000. The total adds two values
    // already rounded down: 953 + 476 = 1429, where 1.5e9 bits shifted at once would give 1430.
    EXPECT_EQ(s.TxMbitsPerSecond, s.TxBitsPerSecond >> 20);
    EXPECT_EQ(s.TotalMbitsPerSecond, s.TxMbitsPerSecond + s.RxMbitsPerSecond);
    // Statistics cleared between two calls: the interval gives no rate rather than a huge one.
    sim::advance_ns(1000000000ull);
    g_tx_total = 1000;
    g_rx_total = 62500000 + 1250000;
    EXPECT_EQ(_ToskCalculateCurrentWireSpeed(node_), VEK_SUCCESS);
    // The new total of 1000 is below the previous 125000000, and an unsigned difference would
    // wrap. Only the transmit side is set to 0; the receive side keeps its proper rate of 1250000
    // * 8 bits.
    EXPECT_EQ(s.TxBitsPerSecond, 0u);
    EXPECT_NEAR(static_cast<double>(s.RxBitsPerSecond), 1e7, 1e7 * 1e-4);
    // The lower total is taken as the new starting point, so the following interval is measured
    // correctly again.
    EXPECT_EQ(s.PreviousBytesTransmitted, 1000u);
}

TEST_F(TxRx, WireSpeedTwiceAtOneTimeStamp) {
    Open();
    TOSK_DIAGS_STATS &s = node_->DiagsStats;
    // A clock read right after a platform call sees the time unchanged.
    VekDelayMicroseconds(0);
    s.PreviousTimeStamp = sim::now_ns();
    s.TxBitsPerSecond = 77;
    s.TotalMbitsPerSecond = 5;
    s.PreviousBytesTransmitted = 9;
    VekDelayMicroseconds(0);
    EXPECT_EQ(_ToskCalculateCurrentWireSpeed(node_), VEK_SUCCESS);
    // The checks below mean something only if the clock really stood still, so the test stops here
    // if it moved.
    ASSERT_EQ(s.CurrentTimeStamp, s.PreviousTimeStamp);
    // An interval of 0 cannot be divided by, so the old rate stays. The previous byte count stays
    // at 9 as well, which leaves the bytes since then to the next interval, while the total is
    // still worked out anew and drops from 5 to 0.
    EXPECT_EQ(s.TxBitsPerSecond, 77u);
    EXPECT_EQ(s.TotalMbitsPerSecond, 0u);
    EXPECT_EQ(s.PreviousBytesTransmitted, 9u);
}

TEST_F(TxRx, ProgressCallbackAtItsInterval) {
    Open();
    static int calls = 0;
    // A static variable is initialised once per process, so it is set back here in case the test
    // runs repeatedly.
    calls = 0;
    ASSERT_EQ(ToskRegisterTxRxCallback(node_, [](void *) { ++calls; }, 100, nullptr), VEK_SUCCESS);
    // The first check runs the callback at once without waiting for an interval. After that 50 ms
    // are too few, and the second 50 complete the 100.
    _ToskDetermineAndRunTxRxCallback(node_);
    EXPECT_EQ(calls, 1);
    sim::advance_ns(50000000);
    _ToskDetermineAndRunTxRxCallback(node_);
    EXPECT_EQ(calls, 1);
    sim::advance_ns(50000000);
    _ToskDetermineAndRunTxRxCallback(node_);
    EXPECT_EQ(calls, 2);
}

// ---- IPsec association and the parameter print ---------------------------------------------------------------------

TEST_F(TxRx, IpSecAssociationOfAFrame) {
    module_.SupportedOffload = VEK_OFFLOAD_IPSEC;
    module_.OffloadMode = VEK_OFFLOAD_IPSEC;
    // The table has four entries but three are in use, which shows where the divisor comes from: 7
    // mod 3 is 1, while 7 mod 4 would be 3.
    module_.SaTable.resize(4);
    // Three associations in use: frame 7 takes association 7 mod 3.
    module_.Filler = [](VEK_ADAPTER_STRUCTURE *Adapter) {
        Adapter->NdiFunctions.VekFuncGetUsedSaCount = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 3; };
    };
    Open();
    params_->EnableOffloads = VEK_OFFLOAD_IPSEC;
    params_->PacketFormat = 0xFFFFFFFFFF020007ull;
    EXPECT_EQ(_ToskSetIpSec(node_, params_, 7), VEK_SUCCESS);
    EXPECT_EQ(node_->AdapterHandle->IpSecInfo.CurrentSa, 1u);
    // The low 16 bits, 0x0007, are kept; the byte above them changes from 0x02 to 0x21, and the
    // upper 32 bits are cleared.
    EXPECT_EQ(params_->PacketFormat, 0xFF210007ull);
    // Without the adapter's IPsec offload nothing changes.
    node_->AdapterHandle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_NONE;
    params_->PacketFormat = 0xFFFFFFFFFF020000ull;
    EXPECT_EQ(_ToskSetIpSec(node_, params_, 1), VEK_SUCCESS);
    EXPECT_EQ(params_->PacketFormat, 0xFFFFFFFFFF020000ull);
}

TEST_F(TxRx, ParameterPrintLabelsAndOrder) {
    Open();
    params_->PacketCountLimit = 3;
    // Cut to 32 bits this would print as 705032704.
    params_->PacketsToSend = 5'000'000'000ull;  // beyond 32 bits
    params_->TxQueueNumber = 0xFFFFFFFF;         // every queue in turn
    params_->UseToskHardwareStats = 1;
    params_->DisableK1 = 2;  // not exactly 1
    Console(0x18);
    ToskDebugPrintTxrxParametersStructure(params_);
    const std::string out = Written();
    EXPECT_NE(out.find("           TOSK_TXRX_PARAMETERS\n"), std::string::npos);
    EXPECT_NE(out.find("TxrxParameters->PacketCountLimit............... 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TxrxParameters->PacketsToSend.................. 5000000000\n"), std::string::npos);
    EXPECT_NE(out.find("TxrxParameters->TxQueueNumber.................. -1\n"), std::string::npos);
    EXPECT_NE(out.find("TxrxParameters->UseToskHardwareStats........... TRUE\n"), std::string::npos);
    EXPECT_NE(out.find("TxrxParameters->DisableK1...................... FALSE\n"), std::string::npos);
    const char *order[] = {"--- Packet tx/rx options ---", "->PacketCountLimit", "->PacketsToReceive",
                           "->PacketsToSend", "->EnableOffloads", "--- Miscellaneous tx/rx options ---",
                           "->PacketFormat", "->ClearStatsCounts", "->GenerateRandomPacketSize",
                           "->GenerateRandomPayloadData", "->EnableCustomProtocolInfo",
                           "--- Packet/data verification options ---", "->VerifyHwGeneratedCrc", "->DisableK1"};
    // Each search starts where the last label was found, so a label that is printed too early is
    // not found and the order is checked along with the presence.
    size_t at = 0;
    for (const char *label : order) {
        const size_t found = out.find(label, at);
        ASSERT_NE(found, std::string::npos) << label;
        at = found;
    }
    EXPECT_EQ(out.find("TxDescriptor"), std::string::npos);
    // The count covers the fields not named above: a line added to or dropped from the print
    // changes it, and this number has to follow.
    EXPECT_EQ(Count(out, "TxrxParameters->"), 51u);
}

}  // namespace diag_tosk_txrx_test
}  // namespace looptest
