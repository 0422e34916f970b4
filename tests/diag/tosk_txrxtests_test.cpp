// The transmit and receive tests on the loopback adapter: the transmit test's choice of style, the same-packet
// transmit with its ring rounds, the receive test, the transmit-and-receive tests in one loop and with workers,
// and the increasing-payload test.
#include <iterator>
#include <regex>

#include "loopback_fixture.h"
#include "tosktxrxtests.h"

namespace looptest {
namespace diag_tosk_txrxtests_test {

// The two codes tell apart where a ring failure is noticed: kHardwareFailure is expected from the
// run with workers, kSenderFailed from the one-loop transmit and receive.
constexpr UINT32 kHardwareFailure = 0xC5DA2019u;
constexpr UINT32 kSenderFailed = 0xC5DB8008u;

// A progress callback that raises the stop flag on its StopAfter-th run.
struct StopAfter {
    // May stay null, in which case the callback only counts its runs.
    UINT32 *Stop = nullptr;
    // Counts down to the run that raises the flag. With 4, the fourth run brings it to 0 and sets
    // the flag, and later runs set it again.
    int Left = 0;
    int Runs = 0;
    // Static, so that it fits a plain callback pointer. The object it works on comes back through
    // Context, the pointer given at registration.
    static void Run(void *Context) {
        auto *self = static_cast<StopAfter *>(Context);
        ++self->Runs;
        if (--self->Left <= 0 && self->Stop != nullptr) *self->Stop = 1;
    }
};

// Holds the stop flag and the callback state that the tests share. Runs without a packet limit
// depend on both to end at all.
class TxRxTests : public LoopbackNode {
  public:
    // Calls the callback at every chance (interval 1 ms of virtual time) and stops after Runs of them.
    void StopByCallback(int Runs) {
        // The callback runs long after this method has returned, so its state is kept in a member
        // and not in a local. Call this after Open() or Reopen(), since the callback is registered
        // on the current node.
        stopper_ = {&stop_, Runs, 0};
        ToskRegisterTxRxCallback(node_, &StopAfter::Run, 1, &stopper_);
    }
    vektest::TestModule::Function &Function() { return vektest::FunctionOf(node_->AdapterHandle); }
    // Sends one diagnostic frame of Size bytes to this node on queue 0 (it comes back on receive queue 0).
    void Inject(UINT32 Size) {
        // Built from the record as it stands now, so a test sets the packet format before it
        // injects. The failing ASSERT below leaves only this method, not the test that called it.
        std::vector<UINT8> frame = Frame(Size);
        UINT32 flags = 1;
        ASSERT_EQ(VekTransmitDataOnQueue(node_->AdapterHandle, 0, frame.data(), static_cast<UINT32>(frame.size()), &flags),
                  VEK_SUCCESS);
    }

    // Stays at 1 once a run has raised it, so tests that loop over cases lower it before the next
    // run.
    UINT32 stop_ = 0;
    StopAfter stopper_;
};

// ---- Same-packet transmit -------------------------------------------------------------------------------------------

TEST_F(TxRxTests, SamePacketTransmitLoadsTheRingAndCountsWhatEachRoundSent) {
    // With room for 256 the 100 copies fit and one round sends them. With room for 64 the ring is
    // filled and sent whole: 64 is short of 100, so a second round follows and 128 are counted.
    const struct {
        UINT32 Resources;
        UINT64 Asked;       // the copies VekLoadPackets is asked for
        size_t Loaded;      // what the ring holds
        // Compared with module_.Calls[191], which counts the ring transmits.
        int Rounds;
        UINT64 Counted;
    } cases[] = {
        {256, 100, 100, 1, 100},
        {64, 0xFFFFFFFF, 64, 2, 128},  // the ring is filled; rounds of 64 until at least 100
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Resources);
        // Reopens with the new ring size and fresh counters, which is why exactly one load is
        // expected in each case.
        Reopen([&](vektest::TestModule &m) { m.TxResourceAllocation = c.Resources; });
        params_->PacketsToSend = 100;
        Console(0x18);
        EXPECT_EQ(_ToskGenericTransmitSamePacket(node_, params_, nullptr, 0, nullptr, &stop_), VEK_SUCCESS);
        ASSERT_EQ(module_.Loaded.size(), 1u);
        EXPECT_EQ(module_.Loaded[0].Position, c.Asked);
        EXPECT_EQ(Function().Rings[0].size(), c.Loaded);
        EXPECT_EQ(module_.Calls[191], c.Rounds);
        EXPECT_EQ(Stats().PacketsTransmitted, c.Counted);
        // The statistics must agree with what the ring itself reports as sent, also when whole
        // rounds overshoot the request.
        EXPECT_EQ(Function().RingSent, c.Counted);
        EXPECT_NE(Written().find("VekLoadPackets added " + std::to_string(c.Loaded) + " packets\n"), std::string::npos);
    }
}

TEST_F(TxRxTests, SamePacketTransmitEndsOnARingFailureAndWithoutLink) {
    module_.TxResourceAllocation = 16;
    // Rounds count from 0, so the first one succeeds and the second fails. The ring holds 16 and
    // 100 are wanted, so the count stops at 16.
    module_.FailRingTransmitFrom = 1;
    Open();
    params_->PacketsToSend = 100;
    Console(0x900000);
    EXPECT_EQ(_ToskGenericTransmitSamePacket(node_, params_, nullptr, 0, nullptr, &stop_), kTransmitFailure);
    EXPECT_EQ(Stats().PacketsTransmitted, 16u);
    EXPECT_NE(Written().find("_ToskTransmitSamePacket: Quitting because of transmit failure.\n"), std::string::npos);

    Reopen([](vektest::TestModule &m) {
        m.Loop.NoLink = true;
        m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;  // an internal loopback counts as link
    });
    EXPECT_EQ(_ToskGenericTransmitSamePacket(node_, params_, nullptr, 0, nullptr, &stop_), kNoLink);
    // The link is checked before the first round, so a run without link leaves the ring untouched.
    EXPECT_EQ(module_.Calls[191], 0);
}

// ---- The transmit test's choice -------------------------------------------------------------------------------------

TEST_F(TxRxTests, TransmitTestPicksFrameByFrameOnlyWhenSomethingIsRandom) {
    // Format 0xFFFFFFFFFF020001 needs new data for each frame and goes frame by frame. The other
    // two formats can repeat one loaded frame and go through the same-packet slot.
    const struct {
        UINT64 Format;
        // The last row leaves the slot empty: the choice is still logged, but the result is
        // kNotImplemented.
        bool SlotFilled;
        bool FrameByFrame;
        VEK_STATUS Result;
        const char *Line;
    } cases[] = {
        {0xFFFFFFFFFF020001ull, true, true, VEK_SUCCESS, "Random packet or Random size. Using _ToskTransmit\n"},
        {0xFFFFFFFFFF020000ull, true, false, VEK_SUCCESS, "Using _ToskTransmitSamePacket for speed.\n"},
        {0xFFFFFFFFFF020002ull, true, false, VEK_SUCCESS, "Using _ToskTransmitSamePacket for speed. Fast Random.\n"},
        {0xFFFFFFFFFF020000ull, false, false, kNotImplemented, "Using _ToskTransmitSamePacket for speed.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Format);
        Reopen([](vektest::TestModule &m) { m.TxResourceAllocation = 8; });
        if (c.SlotFilled) node_->FunctionTable.ToskFuncTransmitSamePacket = _ToskGenericTransmitSamePacket;
        params_->PacketFormat = c.Format;
        params_->PacketsToSend = 5;
        Console(0x18);
        // A copy taken before the run, to show that the transmit test does not write its own
        // choices into the caller's record.
        const TOSK_TXRX_PARAMETERS given = *params_;
        EXPECT_EQ(_ToskGenericTestTransmit(node_, params_, nullptr, nullptr, 0, nullptr, &stop_), c.Result);
        EXPECT_EQ(std::memcmp(params_, &given, sizeof given), 0) << "the caller's record as given";
        EXPECT_NE(Written().find(c.Line), std::string::npos);
        EXPECT_EQ(node_->CurrentTestStatus, 5u);
        if (c.FrameByFrame) {
            // No ring transmit at all: the five frames went out one by one.
            EXPECT_EQ(module_.Calls[191], 0);
            EXPECT_EQ(Loop().Sent, 5u);
        } else if (c.Result == VEK_SUCCESS) {
            EXPECT_GT(module_.Calls[191], 0);
            // At least five and not exactly five, because ring rounds are sent whole and may pass
            // the request.
            EXPECT_GE(Stats().PacketsTransmitted, 5u);
        }
    }
}

TEST_F(TxRxTests, FrameByFrameTransmitGoesToBroadcastAndRunsUntilStopped) {
    Open();
    // Without a limit the raised flag is the only way out, so a loop that ignored it would never
    // return.
    params_->PacketsToSend = TOSK_NO_PACKET_LIMIT;
    StopByCallback(4);
    Loop().DropAll = true;
    EXPECT_EQ(_ToskTransmit(node_, params_, nullptr, 0, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(stop_, 1u);
    // A lower bound only: the callback runs by time, so the exact number of frames before its
    // fourth run is not fixed.
    EXPECT_GE(Loop().Sent, 3u);
    EXPECT_EQ(Stats().PacketsTransmitted, Loop().Sent);
}

// ---- Same-packet transmit and receive -------------------------------------------------------------------------------

TEST_F(TxRxTests, SamePacketTransmitAndReceiveJudgesTheRun) {
    // The ring holds 16, so 32 frames take two rounds. Damaged frame 20 lies in the second round,
    // and a ring that fails from round 1 leaves just the 16 frames of the first.
    const struct {
        const char *Name;
        // Null keeps the module as it comes. Settings of one case do not reach the next, since the
        // last row succeeds although the row before it broke the ring.
        std::function<void(vektest::TestModule &)> Setup;
        BOOLEAN Verify;
        VEK_STATUS Result;
        UINT64 Received;
    } cases[] = {
        {"all back", nullptr, 1, VEK_SUCCESS, 32},
        {"none back", [](vektest::TestModule &m) { m.Loop.DropAll = true; }, 1, kMissing, 0},
        {"none back, unchecked", [](vektest::TestModule &m) { m.Loop.DropAll = true; }, 0, VEK_SUCCESS, 0},
        {"one corrupted", [](vektest::TestModule &m) { m.Loop.Corrupt = {20}; }, 1, kFailedValidation, 32},
        {"hardware failure", [](vektest::TestModule &m) { m.FailRingTransmitFrom = 1; }, 1, kSenderFailed, 16},
        {"unchecked", nullptr, 0, VEK_SUCCESS, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Reopen([&](vektest::TestModule &m) {
            m.TxResourceAllocation = 16;
            if (c.Setup) c.Setup(m);
        });
        params_->PacketsToSend = 32;
        params_->VerifyReceiveData = c.Verify;
        Console(0x900000);
        EXPECT_EQ(_ToskGenericTransmitAndReceiveSamePacket(node_, params_, node_->PermanentNetAddress, 0, nullptr, &stop_),
                  c.Result);
        EXPECT_EQ(Stats().PacketsReceived, c.Received);
        // The log line and kMissing belong together: it must be there in that case and absent in
        // all the others, the unchecked run with nothing received included.
        EXPECT_EQ(Written().find("No packet was received\n") != std::string::npos, c.Result == kMissing);
        if (c.Result == VEK_SUCCESS && c.Received != 0) {
            EXPECT_EQ(Stats().PacketsTransmitted, 32u);
        }
    }
}

TEST_F(TxRxTests, SamePacketTransmitAndReceiveHandsRandomSizesToTheGeneralEngine) {
    module_.TxResourceAllocation = 16;
    Open();
    params_->PacketsToSend = 6;
    // A loaded ring repeats one frame and cannot vary its size, so the call is passed on to the
    // engine that builds frame after frame.
    params_->GenerateRandomPacketSize = 1;
    params_->MinRandomPacketSize = 64;
    params_->MaxRandomPacketSize = 300;
    EXPECT_EQ(_ToskGenericTransmitAndReceiveSamePacket(node_, params_, node_->PermanentNetAddress, 0, nullptr, &stop_),
              VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[191], 0) << "no ring";
    EXPECT_EQ(Loop().Sent, 6u);
    EXPECT_EQ(Stats().GoodPackets, 6u);
}

// ---- The general engine ------------------------------------------------------------------------------------------------

TEST_F(TxRxTests, GeneralEngineFailsWhenCheckedFramesNeverComeBack) {
    // Losing all frames is a failure only when received data is to be verified. The five frames
    // are sent in each case, so the loss does not end the sending early.
    const struct {
        bool Drop;
        BOOLEAN Verify;
        VEK_STATUS Result;
    } cases[] = {{false, 1, VEK_SUCCESS}, {true, 1, kMissing}, {true, 0, VEK_SUCCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Drop);
        Reopen([&](vektest::TestModule &m) { m.Loop.DropAll = c.Drop; });
        params_->PacketsToSend = 5;
        params_->VerifyReceiveData = c.Verify;
        EXPECT_EQ(_ToskGenericTransmitAndReceive(node_, params_, node_->PermanentNetAddress, 0, nullptr, &stop_), c.Result);
        EXPECT_EQ(Loop().Sent, 5u);
        EXPECT_EQ(Stats().GoodPackets, c.Drop ? 0u : 5u);
        EXPECT_EQ(node_->CurrentTestStatus, 7u);
    }
}

TEST_F(TxRxTests, GeneralEngineSendsToDerivedAddressesInTurn) {
    // Set before Open(), so the second receive queue exists when the test listens on it.
    module_.RxQueues = 2;
    Open();
    params_->PacketsToSend = 4;
    params_->NumberOfDestinationAddresses = 3;
    // The test listens on queue 1, where nothing arrives. With verification on, that would count
    // as missing frames and fail the run.
    params_->VerifyReceiveData = 0;
    params_->RxQueueNumber = 1;  // the frames wait on receive queue 0, where they can be read back
    UINT8 base[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(_ToskGenericTransmitAndReceive(node_, params_, base, 0, nullptr, &stop_), VEK_SUCCESS);
    const auto &waiting = Function().Rx[0];
    // Asserted and not just expected, since the loop below indexes a table of four entries by
    // position in this queue.
    ASSERT_EQ(waiting.size(), 4u);
    // The third byte of the address counts up from the base. Three addresses for four frames give
    // 0x20, 0x21 and 0x22, and then the first one again.
    const UINT8 third_bytes[] = {0x20, 0x21, 0x22, 0x20};
    for (size_t i = 0; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<UINT8> expected(base, base + 6);
        expected[2] = third_bytes[i];
        EXPECT_EQ(std::vector<UINT8>(waiting[i].Bytes.begin(), waiting[i].Bytes.begin() + 6), expected);
    }
}

TEST_F(TxRxTests, WorkersEndWithOrWithoutACallbackAndReportTheFirstFailure) {
    const struct {
        const char *Name;
        bool SamePacket;
        std::function<void(vektest::TestModule &)> Setup;
        UINT64 ToSend;
        // Needed for the rows without a packet limit, which would not end otherwise. The limited
        // rows have to end by their own count.
        int StopAfterRuns;  // 0: no callback
        VEK_STATUS Result;
    } cases[] = {
        {"same packet, limited, no callback", true, nullptr, 40, 0, VEK_SUCCESS},
        {"same packet, unlimited, callback", true, nullptr, TOSK_NO_PACKET_LIMIT, 5, VEK_SUCCESS},
        {"same packet, corrupted", true, [](vektest::TestModule &m) { m.Loop.Corrupt = {3}; }, 40, 0,
         kFailedValidation},
        {"same packet, ring fails", true, [](vektest::TestModule &m) { m.FailRingTransmitFrom = 0; },
         TOSK_NO_PACKET_LIMIT, 5, kHardwareFailure},
        {"frame by frame, limited, no callback", false, nullptr, 12, 0, VEK_SUCCESS},
        {"frame by frame, unlimited, callback", false, nullptr, TOSK_NO_PACKET_LIMIT, 5, VEK_SUCCESS},
        {"frame by frame, corrupted", false, [](vektest::TestModule &m) { m.Loop.Corrupt = {2}; }, 12, 0,
         kFailedValidation},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Reopen([&](vektest::TestModule &m) {
            m.TxResourceAllocation = 16;
            if (c.Setup) c.Setup(m);
        });
        // Asks for two workers, whose numbers 0 and 1 appear in the log lines checked below.
        params_->Threads = 2;
        params_->PacketsToSend = c.ToSend;
        // The run before left the flag raised, and the workers would stop at once.
        stop_ = 0;
        if (c.StopAfterRuns != 0) StopByCallback(c.StopAfterRuns);
        Console(0x100000);
        const VEK_STATUS result =
            c.SamePacket
                ? _ToskGenericTransmitAndReceiveSamePacket(node_, params_, node_->PermanentNetAddress, 0, nullptr, &stop_)
                : _ToskGenericTransmitAndReceive(node_, params_, node_->PermanentNetAddress, 0, nullptr, &stop_);
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(stop_, 1u) << "the workers' stop flag is raised at the end";
        // Once per worker, in failed runs too: the call must not return while a worker is still
        // going.
        EXPECT_EQ(Count(Written(), "Thread 0 ended\n"), 1u);
        EXPECT_EQ(Count(Written(), "Thread 1 ended\n"), 1u);
        // Counts are exact only for limited runs that succeed. With a ring of 16, a request for 40
        // gives exactly 40 here, not three full rounds of 16.
        if (c.Result == VEK_SUCCESS && c.ToSend != TOSK_NO_PACKET_LIMIT) {
            EXPECT_EQ(Stats().PacketsTransmitted, c.ToSend);
            EXPECT_EQ(Stats().GoodPackets, c.ToSend);
        }
    }
}

// ---- Receive ------------------------------------------------------------------------------------------------------------

TEST_F(TxRxTests, ReceiveTestCountsWhatArrivesUntilStopped) {
    const struct {
        BOOLEAN Verify;
        VEK_STATUS Result;
        UINT64 Good;
    } cases[] = {
        {0, VEK_SUCCESS, 3},        // unchecked: every frame is good
        {1, kFailedValidation, 0},  // the expected frame goes to AA-AA-..., these differ from it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Verify);
        Reopen();
        params_->VerifyReceiveData = c.Verify;
        // The format is random while the frames are built and set back before the test runs, so
        // that the expected frame is certain to differ from what arrives.
        params_->PacketFormat = 0xFFFFFFFFFF020001ull;  // random data: what arrives cannot match the expected frame
        for (int i = 0; i < 3; ++i) Inject(128);
        params_->PacketFormat = 0xFFFFFFFFFF020000ull;
        stop_ = 0;
        // Fifty callbacks leave time to take in the three waiting frames, after which the
        // unchecked run has nothing but the flag to end it.
        StopByCallback(50);
        EXPECT_EQ(_ToskGenericTestReceive(node_, params_, nullptr, 0, nullptr, &stop_), c.Result);
        EXPECT_EQ(node_->CurrentTestStatus, 6u);
        EXPECT_EQ(Stats().GoodPackets, c.Good);
        // The checked run ends at its first bad frame, so it counts one. The unchecked run takes
        // all three.
        EXPECT_EQ(Stats().PacketsReceived, c.Verify == 1 ? 1u : 3u);
    }
}

// ---- Increasing payload ---------------------------------------------------------------------------------------------------

TEST_F(TxRxTests, IncreasingPayloadStopsAtAFrameThatDiffersFromByte44On) {
    const struct {
        const char *Name;
        // 0 stands for an undamaged run. Byte 20 and byte 44 lie on either side of the limit, and
        // byte 70 still fits in the smallest frame of 100 bytes.
        UINT32 CorruptByte;
        bool Ends;
    } cases[] = {
        {"clean", 0, false},
        {"differs before byte 44", 20, false},
        {"differs at byte 44", 44, true},
        {"differs later", 70, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Reopen([&](vektest::TestModule &m) {
            if (c.CorruptByte != 0) {
                // Frames are numbered from 0, so this damages the third one. That is why a run
                // that ends there has received exactly 3.
                m.Loop.Corrupt = {2};
                m.Loop.CorruptByte = c.CorruptByte;
            }
        });
        params_->MinRandomPacketSize = 100;
        params_->MaxRandomPacketSize = 400;
        // Starts as zeros to show that the test overwrites the caller's buffer with the broadcast
        // address.
        UINT8 destination[6] = {};
        stop_ = 0;
        StopByCallback(8);
        Console(0x100000);
        const VEK_STATUS result = _ToskGenericTestTransmitAndReceiveIncPayload(node_, params_, destination, &stop_);
        EXPECT_EQ(std::vector<UINT8>(destination, destination + 6), std::vector<UINT8>(6, 0xFF));
        // Unlike the transmit test above, this one writes its packet format into the caller's
        // record.
        EXPECT_EQ(params_->PacketFormat, 0xFFFFFFFFFF010000ull);
        EXPECT_EQ(node_->CurrentTestStatus, 7u);
        if (c.Ends) {
            EXPECT_NE(result, VEK_SUCCESS);
            EXPECT_EQ(Stats().PacketsReceived, 3u);
            EXPECT_NE(Written().find("-- END OF RX PACKET DATA---\n"), std::string::npos);
        } else {
            EXPECT_EQ(result, VEK_SUCCESS);
            // More than three frames means that the run went past the damaged one and ended by the
            // callback.
            EXPECT_GT(Stats().PacketsReceived, 3u);
            EXPECT_EQ(Written().find("-- END OF RX PACKET DATA---"), std::string::npos);
        }
    }
}

TEST_F(TxRxTests, IncreasingPayloadDumpShowsNoMoreThanWasReceived) {
    // The frame's length field (bytes 12-13) is damaged to claim far more than came.
    module_.Loop.Corrupt = {0};
    module_.Loop.CorruptByte = 12;
    Open();
    // Equal limits fix the frame size, so the number of dumped bytes does not depend on a random
    // choice.
    params_->MinRandomPacketSize = 100;
    params_->MaxRandomPacketSize = 100;
    StopByCallback(8);
    Console(0x100000);
    EXPECT_NE(_ToskGenericTestTransmitAndReceiveIncPayload(node_, params_, nullptr, &stop_), VEK_SUCCESS);
    const std::string dump = Written();
    const size_t end = dump.find("-- END OF RX PACKET DATA---");
    ASSERT_NE(end, std::string::npos);
    // Every byte of the dump is a line of its own: the debug prefix, then "XX ".
    const std::regex byte_line("[0-9a-f]{8}:[0-9]{5}: [0-9A-F]{2} ");
    // Kept in a named string, because the regex iterators point into it while the matches are
    // counted.
    const std::string section = dump.substr(0, end);
    const size_t shown = static_cast<size_t>(
        std::distance(std::sregex_iterator(section.begin(), section.end(), byte_line), std::sregex_iterator()));
    // The dump leaves out the first 14 bytes, two addresses and the length field. A frame sent as
    // 100 bytes gives 86 lines, whatever the damaged length claims.
    EXPECT_EQ(shown, Loop().TxLengths[0] - 14u);
}

}  // namespace diag_tosk_txrxtests_test
}  // namespace looptest
