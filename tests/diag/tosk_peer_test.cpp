// The responder and sender protocol: command packets, the responder's commands and echoes, the sender's search and
// passes against far ends written here, the dual-adapter and peer tests on two joined test-module functions, the
// network tests and the spanning-tree wait.
#include "peer_fixture.h"

namespace diag_tosk_peer_test {

namespace {

using namespace peertest;

// ---- Command packets ------------------------------------------------------------------------------------------------

TEST_F(PeerPair, ACommandPacketCarriesMarkerCodeAndDataAndTooMuchDataSendsNothing) {
    // The order of fields in the 100-byte frame is what these checks pin down: destination at
    // bytes 0-5, source at 6-11, the type at 12-13, the marker from 14 and the command's data from
    // 30.
    Open(1);
    FarEnd(0);
    TOSK_IEEE_STATS stats{};
    // Eight different byte values make a shifted or byte-swapped copy show up in the comparison
    // with bytes 30 onwards.
    stats.CrcErrors = 0x1122334455667788ull;
    EXPECT_EQ(ToskSendCommandPacket(nodes_[0], const_cast<UINT8 *>(kFarAddress.data()), 6, &stats, sizeof(stats)),
              VEK_SUCCESS);
    ASSERT_EQ(sent_[0].size(), 1u);
    // All reads through this reference come before the next send, which adds an element to
    // sent_[0] and may move the ones already there.
    const std::vector<UINT8> &frame = sent_[0][0];
    ASSERT_EQ(frame.size(), 100u);
    EXPECT_EQ(0, std::memcmp(frame.data(), kFarAddress.data(), 6));
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, Mac(0), 6));
    EXPECT_EQ(frame[12], 0x64);
    EXPECT_EQ(frame[13], 0x00);
    EXPECT_EQ(0, std::memcmp(frame.data() + 14, "TOSK COMMAND", 12));
    EXPECT_EQ(_ToskIdentifyCommandPacket(frame.data(), 100), 6u);
    EXPECT_EQ(0, std::memcmp(frame.data() + 30, &stats, sizeof(stats)));
    EXPECT_EQ(frame[30 + 48], 0) << "bytes not written stay zero";

    // Seventy bytes fit; one more would be written past the frame.
    std::array<UINT8, 71> data{};
    // The data starts at byte 30 of a 100-byte frame, so 30 + 70 = 100 fills it exactly, while 71
    // bytes would need a frame of 101.
    EXPECT_EQ(ToskSendCommandPacket(nodes_[0], const_cast<UINT8 *>(kFarAddress.data()), 4, data.data(), 70),
              VEK_SUCCESS);
    // Taken after the 70-byte send, so the comparison below covers the refused call alone.
    const UINT64 sent_before = module_.Loop.Sent;
    EXPECT_EQ(ToskSendCommandPacket(nodes_[0], const_cast<UINT8 *>(kFarAddress.data()), 4, data.data(), 71),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(module_.Loop.Sent, sent_before) << "nothing was sent";
    EXPECT_EQ(sent_[0].size(), 2u);
    EXPECT_EQ(ToskSendCommandPacket(nullptr, const_cast<UINT8 *>(kFarAddress.data()), 4, nullptr, 0),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskSendCommandPacket(nodes_[0], nullptr, 4, nullptr, 0), VEK_INVALID_PARAMETER);
}

// The length passed in decides, not the bytes in memory. The buffer holds a complete command with
// code 1 throughout, and only the claimed length changes from case to case.
TEST(CommandIdentification, ARuntIsNoCommandWhateverTheBufferHeldBefore) {
    std::vector<UINT8> buffer = CommandFrame(kFarAddress.data(), kFarAddress.data(), 1);
    ASSERT_EQ(_ToskIdentifyCommandPacket(buffer.data(), 100), 1u);
    // A 20-byte frame received into the same buffer leaves the reset command's marker and code behind it.
    struct Case {
        UINT32 Length;
        UINT32 Code;
    };
    // 30 is the smallest length accepted, because the header with marker and code ends at byte 29.
    // At 29 the answer is 0 although the code is still in the buffer.
    for (const Case c : {Case{0, 0}, Case{20, 0}, Case{29, 0}, Case{30, 1}, Case{100, 1}}) {
        SCOPED_TRACE(c.Length);
        EXPECT_EQ(_ToskIdentifyCommandPacket(buffer.data(), c.Length), c.Code);
    }
    EXPECT_EQ(_ToskIdentifyCommandPacket(nullptr, 100), 0u);

    // The start command's count is read only from a frame that holds bytes 30-37.
    const UINT64 count = 77;
    // The count takes 8 bytes from byte 30, so its last byte is 37 and the shortest usable frame
    // has 38 bytes.
    std::vector<UINT8> start = CommandFrame(kFarAddress.data(), kFarAddress.data(), 5, &count, sizeof(count));
    UINT64 read = 0;
    // A refused read leaves the caller's variable at its starting 0, so a caller has to look at
    // the return value to tell a short frame from a count of 0.
    EXPECT_FALSE(_ToskReadStartCommandCount(start.data(), 37, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(_ToskReadStartCommandCount(start.data(), 38, &read));
    EXPECT_EQ(read, 77u);
}

// ---- The responder --------------------------------------------------------------------------------------------------

class Responder : public PeerPair {
  public:
    // The script of each test in this fixture ends with command 3, which sets stop_ and lets this
    // call return. A new script without it needs another way to end the run.
    VEK_STATUS Run(TOSK_TXRX_PARAMETERS Params = {}) { return ToskTestResponder(nodes_[0], nullptr, &stop_, Params); }
    // Addressed to the port under test and coming from the far address, so a correct echo goes
    // back to the far address.
    std::vector<UINT8> Data(UINT32 Size, UINT8 Fill) { return EthernetFrame(Mac(0), kFarAddress.data(), Size, Fill); }
    std::vector<UINT8> Command(UINT32 Code, UINT32 Size = 100) {
        return CommandFrame(Mac(0), kFarAddress.data(), Code, nullptr, 0, Size);
    }
    UINT32 stop_ = 0;
};

// One run passes through every kind of frame. The order of the script matters, since the expected
// counters depend on which frames come before the clear command (4), the statistics command (6)
// and the reset (1).
TEST_F(Responder, EchoesDataWithSwappedAddressesAndActsOnEachCommand) {
    Open(1);
    FarEnd(0);
    // The stop command can only follow the reset, which empties the receive queues.
    std::vector<std::vector<UINT8>> script = {Data(200, 0x11), Command(4), Data(300, 0x22), Command(6),
                                              Command(2),      Command(1)};
    Feed(0, script);
    // Opening the adapter may already have reset it, so the resets are counted relative to this
    // value and not from zero.
    const int resets_before = module_.Loop.Resets;
    // The hook in place after Feed is kept and called at the end of the new one. Assigning OnPoll
    // without this call would lose it, so Feed has to come before this line.
    auto feeder = Port(0).OnPoll;
    bool stop_sent = false;
    Port(0).OnPoll = [&] {
        // With R resets before the run, the start makes R + 1 and command 1 makes R + 2. Only at R
        // + 2 is the stop command queued, since one queued earlier would be thrown away with the
        // receive queues. The flag keeps later polls from queuing it again.
        if (!stop_sent && module_.Loop.Resets > resets_before + 1) {  // the start's reset, then the command's
            stop_sent = true;
            Arrive(0, Command(3));
        }
        feeder();
    };
    Console();
    EXPECT_EQ(Run(), VEK_SUCCESS);
    EXPECT_EQ(nodes_[0]->CurrentTestStatus, 0u);
    EXPECT_TRUE(stop_sent);
    EXPECT_EQ(stop_, 1u) << "the stop command set the caller's flag";

    // Echoes of the two data frames and of the unhandled command; the code-6 reply; nothing for 1, 3 and 4.
    ASSERT_EQ(sent_[0].size(), 4u);
    // Script entries 0, 2 and 4 come back as echoes, at positions 0, 1 and 3 of the sent frames.
    // The statistics reply sits between them at position 2, so replies keep the order of arrival.
    EXPECT_EQ(sent_[0][0], Echo(script[0], Mac(0)));
    EXPECT_EQ(sent_[0][1], Echo(script[2], Mac(0)));
    const std::vector<UINT8> &reply = sent_[0][2];
    ASSERT_EQ(reply.size(), 100u);
    EXPECT_EQ(_ToskIdentifyCommandPacket(reply.data(), 100), 6u);
    EXPECT_EQ(0, std::memcmp(reply.data(), kFarAddress.data(), 6)) << "to bytes 6-11 of the command";
    TOSK_IEEE_STATS stats{};
    std::memcpy(&stats, reply.data() + 30, sizeof(stats));
    // Data, command 4, data and command 6 make four frames. The total still holds all four, so the
    // clear command leaves these adapter counters alone. The good count is 4 - 1 = 3.
    EXPECT_EQ(stats.GoodPacketsReceived, 3u) << "four frames taken, the command itself not counted";
    EXPECT_EQ(stats.TotalPacketsReceived, 4u);
    EXPECT_EQ(reply[30 + 48], 0);
    EXPECT_EQ(sent_[0][3], Echo(script[4], Mac(0)));

    // This is the node's own counter, which command 4 does restart, unlike the adapter counters in
    // the reply above.
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 2u) << "counted from the clear-statistics command on";
    EXPECT_EQ(module_.Loop.Resets, resets_before + 2);
    const std::string log = Written();
    EXPECT_NE(log.find("Responder received clear stats command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received get IEEE stats command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received unhandled command 0x2\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received reset adapter command\n"), std::string::npos);
    EXPECT_NE(log.find("Responder received stop command\n"), std::string::npos);
    EXPECT_EQ(module_.Loop.Stops, 1) << "the adapter is stopped at the end";
}

// When the adapter has counted the data frame and command 6, the reply says 2 - 1 = 1. When it
// reports 0, taking off one would wrap an unsigned 64-bit count, so 0 has to stay 0.
TEST_F(Responder, TheStatisticsReplySubtractsTheCommandOnlyFromACount) {
    struct Case {
        const char *Name;
        bool FamilyCounts;
        UINT64 Good;
    };
    for (const Case c : {Case{"counted", true, 1}, Case{"not counted by the family", false, 0}}) {
        SCOPED_TRACE(c.Name);
        // The framework has already called SetUp once and will call TearDown once more at the end,
        // so each case closes the previous state first and builds a new one, which keeps the calls
        // paired. The module is replaced only while nothing is open on it.
        TearDown();
        module_ = vektest::TestModule{};
        // The checks below use fixed positions in sent_[0], so frames left from the previous case
        // would shift them.
        sent_ = {};
        feed_ = {};
        SetUp();
        Open(1);
        if (!c.FamilyCounts) {
            nodes_[0]->FunctionTable.ToskFuncGetIeeeStats = [](TOSK_ADAPTER_NODE *, TOSK_IEEE_STATS *) -> VEK_STATUS {
                return VEK_SUCCESS;
            };
        }
        FarEnd(0);
        // Command 3 of the previous case left this at 1.
        stop_ = 0;
        Feed(0, {Data(100, 0x01), Command(6), Command(3)});
        EXPECT_EQ(Run(), VEK_SUCCESS);
        ASSERT_EQ(sent_[0].size(), 2u);
        TOSK_IEEE_STATS stats{};
        std::memcpy(&stats, sent_[0][1].data() + 30, sizeof(stats));
        EXPECT_EQ(stats.GoodPacketsReceived, c.Good) << "never 2^64-1";
    }
}

TEST_F(Responder, WithFabricTagsTheEchoCarriesTheDescriptorWordsInNetworkOrder) {
    Open(1);
    FarEnd(0);
    // The two words land in bytes 2-5 of the 8-byte tag with the high byte first, 0x1234 as 12 34
    // and 0xABCD as AB CD. The other four bytes are zero.
    Port(0).TagWords = {0x1234, 0xABCD};
    const std::vector<UINT8> data = Data(120, 0x33);
    // A frame larger than a frame buffer: the receive is offered only the room after the tag.
    const std::vector<UINT8> huge = Data(TOSK_RESPONDER_BUFFER_SIZE, 0x44);
    Feed(0, {data, huge, Command(3)});
    TOSK_TXRX_PARAMETERS params{};
    params.AddFabricTag = TRUE;
    EXPECT_EQ(Run(params), VEK_SUCCESS);
    ASSERT_EQ(sent_[0].size(), 2u);
    const std::vector<UINT8> &echo = sent_[0][0];
    // The tag is put in front of the frame and replaces nothing, so 120 bytes come back as 128 and
    // the echo proper starts at byte 8.
    ASSERT_EQ(echo.size(), data.size() + 8);
    const UINT8 tag[8] = {0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(echo.data(), tag, 8));
    EXPECT_EQ(std::vector<UINT8>(echo.begin() + 8, echo.end()), Echo(data, Mac(0)));
    EXPECT_EQ(Handle(0)->PacketContextInfo.FabricTagEnabled, TRUE);
    EXPECT_EQ(sent_[0][1].size(), TOSK_MAX_PACKET_SIZE + 8u) << "16384 bytes taken, 8 bytes of tag in front";
}

// ---- The sender --------------------------------------------------------------------------------------------------------

class Sender : public PeerPair {
  public:
    // A far responder that answers every search frame and echoes only the first Echoes frames sent to it.
    void FarResponder(UINT32 Echoes) {
        // Echoes is captured by value because the far end keeps this function after FarResponder
        // has returned.
        FarEnd(0, [this, Echoes](const std::vector<UINT8> &Frame) {
            const bool search = Frame[0] == 0xFF;
            const bool to_me = std::memcmp(Frame.data(), kFarAddress.data(), 6) == 0;
            // The counter goes up for unanswered frames too, so it ends as the number of data
            // frames sent. It is not restarted between passes: with Echoes = 6 the first pass gets
            // six echoes and a second pass gets none.
            if (to_me && data_frames_++ >= Echoes) return;
            if (search || to_me) Arrive(0, Echo(Frame, kFarAddress.data()));
            // Reached only for frames that were echoed, so stop_at_ must not be larger than Echoes
            // or the stop never happens. The echo is queued before the flag is set.
            if (to_me && stop_at_ != 0 && data_frames_ == stop_at_) stop_ = 1;
        });
    }
    UINT32 data_frames_ = 0;
    UINT32 stop_at_ = 0;
    UINT32 stop_ = 0;
};

// The limit lies between 6 and 7 echoes for 25 frames. A failed pass is repeated once with the
// full count, which gives 25 + 25 = 50 data frames.
TEST_F(Sender, APassOfTwentyFiveFramesNeedsSevenEchoes) {
    struct Case {
        UINT32 Echoes;
        VEK_STATUS Result;
        UINT32 DataFrames;  // one pass, or two when the first fails
    };
    for (const Case c : {Case{7, VEK_SUCCESS, 25}, Case{6, kTooManyMissing, 50}}) {
        SCOPED_TRACE(c.Echoes);
        TearDown();
        module_ = vektest::TestModule{};
        sent_ = {};
        SetUp();
        Open(1);
        // FarResponder compares this running count with its limit, so a count left from the first
        // case would silence the far end from the start.
        data_frames_ = 0;
        FarResponder(c.Echoes);
        EXPECT_EQ(ToskTestSender(nodes_[0], 25, nullptr, 0, nullptr, &stop_), c.Result);
        EXPECT_EQ(data_frames_, c.DataFrames);
        EXPECT_EQ(nodes_[0]->CurrentTestStatus, 0u);
        // The frames are diagnostics frames of 1008 bytes to the responder that answered the search.
        const std::vector<UINT8> &last = sent_[0].back();
        EXPECT_EQ(last.size(), 1008u);
        EXPECT_EQ(0, std::memcmp(last.data(), kFarAddress.data(), 6));
        EXPECT_TRUE(_ToskPacketHasDiagnosticSignature(last.data()));
    }
}

// The far end sets the stop flag on the third frame. All three frames were echoed, yet the result
// is a failure, because a run cut short has not shown that the link works.
TEST_F(Sender, ARunStoppedBeforeItIsJudgedIsATransmitFailure) {
    Open(1);
    stop_at_ = 3;
    FarResponder(100);
    EXPECT_EQ(_ToskGenericTestSender(nodes_[0], 25, nullptr, 0, nullptr, &stop_), kTransmitFailure);
    EXPECT_EQ(data_frames_, 3u);
}

TEST_F(Sender, WithoutAnAnswerTheSearchGivesUpAfterNineAttempts) {
    Open(1);
    FarEnd(0);
    Console(0x100000);
    UINT8 responder[6] = {};
    EXPECT_EQ(ToskFindResponderOnNetwork(nodes_[0], responder, nullptr, nullptr), kResponderNotFound);
    // Attempts of 8, 16, ... 72 frames, all broadcast diagnostics frames.
    EXPECT_EQ(sent_[0].size(), 8u * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9));
    EXPECT_EQ(sent_[0][0][0], 0xFF);
    const std::string log = Written();
    // The message about the reset belongs to the first failed attempt and must not be repeated by
    // the later ones.
    EXPECT_EQ(Count(log, "Responder not found first try, resetting and trying again\n"), 1u);
    EXPECT_NE(log.find("9 attempts to find responder\n"), std::string::npos);
    EXPECT_EQ(ToskFindResponderOnNetwork(nodes_[0], nullptr, nullptr, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Sender, ANullNodeIsRefusedBeforeAnythingIsAllocated) {
    Open(1);
    TOSK_TXRX_PARAMETERS params{};
    EXPECT_EQ(_ToskTransmitToResponder(nullptr, &params, const_cast<UINT8 *>(kFarAddress.data()), 0, 0, nullptr, nullptr),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestSender(nullptr, 5, nullptr, 0, nullptr, nullptr), VEK_INVALID_PARAMETER);
    // With a valid node but an empty table entry the result is a different code, so callers can
    // tell a bad argument from an adapter without this test.
    nodes_[0]->FunctionTable.ToskFuncTestSender = nullptr;
    EXPECT_EQ(ToskTestSender(nodes_[0], 5, nullptr, 0, nullptr, nullptr), kNotImplemented);
}

// ---- Strict and preconfigured network tests ----------------------------------------------------------------------------

TEST_F(Sender, AStrictTestWithRetryMakesSixAttemptsWaitingThreeSecondsBeforeTheLast) {
    Open(1);
    // The far end answers the search and then falls silent; the time each lock-step attempt starts is noted.
    std::vector<uint64_t> attempts;
    FarEnd(0, [&](const std::vector<UINT8> &Frame) {
        if (Frame[0] == 0xFF) {
            Arrive(0, Echo(Frame, kFarAddress.data()));
        } else {
            // The strict test waits for each echo before it sends the next frame. With a silent
            // far end only one data frame goes out per attempt, so the entries count the attempts
            // although 100 frames were asked for.
            attempts.push_back(sim::now_ns());
        }
    });
    EXPECT_EQ(ToskStrictNetworkTest(nodes_[0], nullptr, 100, TRUE, &stop_), kMissing);
    ASSERT_EQ(attempts.size(), 6u);
    // Both gaps contain the same time-out for the missing echo. Subtracting one from the other
    // leaves just the extra wait before the sixth attempt, in milliseconds, with 5 ms of
    // tolerance.
    const double usual = static_cast<double>(attempts[4] - attempts[3]) / 1e6;
    const double last = static_cast<double>(attempts[5] - attempts[4]) / 1e6;
    EXPECT_NEAR(last - usual, 3000.0, 5.0) << "usual gap " << usual << " ms";

    // The far end stays in place and adds to the same list, so the list is emptied before the
    // second run.
    attempts.clear();
    EXPECT_EQ(ToskStrictNetworkTest(nodes_[0], nullptr, 100, FALSE, &stop_), kMissing);
    EXPECT_EQ(attempts.size(), 1u) << "without Retry";
    EXPECT_EQ(ToskStrictNetworkTest(nodes_[0], nullptr, 100, TRUE, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Sender, AStrictTestAgainstAnEchoingPeerPassesAndThePreconfiguredTestRetriesOnlyAMissingResponder) {
    Open(1);
    UINT32 echoed = 0;
    FarEnd(0, [&](const std::vector<UINT8> &Frame) {
        if (Frame[0] != 0xFF) ++echoed;
        Arrive(0, Echo(Frame, kFarAddress.data()));
    });
    EXPECT_EQ(ToskStrictNetworkTest(nodes_[0], nullptr, 40, TRUE, &stop_), VEK_SUCCESS);
    // Exactly as many data frames as requested: with every echo arriving, the retry option causes
    // no second attempt.
    EXPECT_EQ(echoed, 40u);

    // Nobody answers: three runs, each ending without a responder.
    Port(0).FarEnd = nullptr;
    Console(0x100000);
    EXPECT_EQ(ToskPreconfiguredNetworkTest(nodes_[0], nullptr, &stop_), kResponderNotFound);
    const std::string log = Written();
    EXPECT_EQ(Count(log, "Iteration "), 3u);
    EXPECT_NE(log.find("Iteration 3 result = 45db7001\n"), std::string::npos);
}

TEST_F(Sender, TheMultispeedTestRunsOneStrictTestPerSpeedInTableOrderAndRestoresTheLink) {
    Open(1);
    nodes_[0]->FunctionTable.ToskFuncGetDefaultLinkSettings = [](TOSK_ADAPTER_NODE *,
                                                                 VEK_LINK_SETTINGS *Settings) -> VEK_STATUS {
        Settings->Size = sizeof(*Settings);
        Settings->AutoNegEnabled = TRUE;
        return VEK_SUCCESS;
    };
    std::vector<UINT32> speeds;
    FarEnd(0, [&](const std::vector<UINT8> &Frame) {
        // One entry is noted per broadcast frame and not per speed, so a speed can appear several
        // times. That is why only the first and the last entry are compared.
        if (Frame[0] == 0xFF) speeds.push_back(static_cast<UINT32>(module_.LinkSettings.AutoNegAdvertisedSpeedDuplex));
        Arrive(0, Echo(Frame, kFarAddress.data()));
    });
    // Copied before the run, as the test changes the advertised speed for each step and has to put
    // this value back.
    const VEK_LINK_SETTINGS saved = module_.LinkSettings;
    // 1000 half and 10G half are never tried.
    Port(0).LinkCapabilities = VEK_SPEED_DUPLEX_1000_FULL | VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_1000_HALF;
    Console(0x100000);
    EXPECT_EQ(ToskMultispeedStrictNetworkTest(nodes_[0], 0, FALSE, &stop_), VEK_SUCCESS);
    const std::string log = Written();
    const size_t ten = log.find("Network test linking at 10 mbit full sending 2000 packets\n");
    const size_t gig = log.find("Network test linking at 1gb full sending 15000 packets\n");
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(gig, std::string::npos);
    EXPECT_LT(ten, gig);
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds.front(), static_cast<UINT32>(VEK_SPEED_DUPLEX_10_FULL));
    EXPECT_EQ(speeds.back(), static_cast<UINT32>(VEK_SPEED_DUPLEX_1000_FULL));
    EXPECT_EQ(module_.LinkSettings.AutoNegAdvertisedSpeedDuplex, saved.AutoNegAdvertisedSpeedDuplex)
        << "the saved settings are back";

    // No capabilities at all: no strict test, the status of the default-settings query.
    Port(0).LinkCapabilities = 0xFFFF;
    // Emptied so that the check below sees only frames of the run without speeds.
    sent_[0].clear();
    EXPECT_EQ(ToskMultispeedStrictNetworkTest(nodes_[0], 0, FALSE, &stop_), VEK_SUCCESS);
    EXPECT_TRUE(sent_[0].empty());
    nodes_[0]->FunctionTable.ToskFuncGetDefaultLinkSettings = nullptr;
    EXPECT_EQ(ToskMultispeedStrictNetworkTest(nodes_[0], 0, FALSE, &stop_), kNotImplemented);
    EXPECT_EQ(ToskMultispeedStrictNetworkTest(nodes_[0], 0, FALSE, nullptr), VEK_INVALID_PARAMETER);
}

// ---- Both roles in one system ------------------------------------------------------------------------------------------

class DualAdapter : public PeerPair {
  public:
    void SetUp() override {
        PeerPair::SetUp();
        _ToskSetPeerSenderResponderRecipe(&params_);
        // Set after the recipe, which fills the same structure and could overwrite the count.
        // Cases that call SetUp again also get the parameters back this way.
        params_.PacketsToSend = 50;
    }
    VEK_STATUS Run() {
        return ToskTestDualAdapterSenderResponder(nodes_[0], nodes_[1], &params_, nullptr, 0, nullptr, &stop_);
    }
    TOSK_TXRX_PARAMETERS params_{};
    UINT32 stop_ = 0;
};

TEST_F(DualAdapter, EveryFrameIsEchoedAndVerifiedOnJoinedEnds) {
    Join();
    Open();
    EXPECT_EQ(Run(), VEK_SUCCESS);
    // The counters of both nodes have to agree: 50 frames out from node 0, 50 received and sent
    // back by node 1, and 50 back at node 0 without a compare error.
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 50u);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsReceived, 50u);
    EXPECT_EQ(nodes_[0]->DiagsStats.DataCompareErrors, 0u);
    EXPECT_EQ(nodes_[1]->DiagsStats.PacketsReceived, 50u);
    EXPECT_EQ(nodes_[1]->DiagsStats.PacketsTransmitted, 50u);
    EXPECT_EQ(nodes_[0]->CurrentTestStatus, TOSK_PHASE_DUAL);
    EXPECT_EQ(module_.Loop.Stops, 2) << "both adapters stopped";
    EXPECT_EQ(Port(1).GoodPackets, 50u);
}

TEST_F(DualAdapter, FailuresEndTheRunWithTheirCodes) {
    struct Case {
        const char *Name;
        std::function<void(vektest::TestModule &)> Fault;
        VEK_STATUS Result;
    };
    // Frames are numbered from 0 across both directions: the sender has 0, 2 and 4, the echoes 1
    // and 3. The lost frame 2 is therefore the sender's second. In the last case the link is still
    // reported, so the run fails on missing frames and not on the link.
    const Case cases[] = {
        // Frame 4 is the sender's third (echoes are numbered in between).
        {"corrupted frame", [](vektest::TestModule &m) { m.Loop.Corrupt = {4}; }, kFailedValidation},
        {"lost frame", [](vektest::TestModule &m) { m.Loop.Drop = {2}; }, kMissing},
        {"no link", [](vektest::TestModule &m) { m.Loop.NoLink = true; }, kNoLink},
        {"ends not joined", [](vektest::TestModule &m) { m.Functions[Key(0)].Wired = false; }, kMissing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        module_ = vektest::TestModule{};
        SetUp();
        Join();
        // Applied after Join, because the last case undoes the joining, and before Open, so the
        // adapters are opened with the fault already present.
        c.Fault(module_);
        Open();
        EXPECT_EQ(Run(), c.Result);
        // The module is new for each case, so this counts the stops of this case alone: both
        // adapters are stopped on the failing paths too.
        EXPECT_EQ(module_.Loop.Stops, 2);
    }
}

TEST_F(DualAdapter, OutOfMemoryIsNotAMissingLink) {
    Join();
    Open();
    // Set only after Open, so the refusal hits the run and not the opening of the adapters.
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    EXPECT_EQ(Run(), kAllocationFailed);
    // The check before this line is an EXPECT, which goes on after a failure. An ASSERT there
    // could leave the test with the refusal still active.
    g_refused_size = 0;
    EXPECT_EQ(module_.Loop.Stops, 2);
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 0u);
}

class Peer : public DualAdapter {
  public:
    // Hides the inherited Run, so tests of this class run the peer test. It takes the location of
    // the second adapter instead of an open node, and it does not use params_, so the count of 50
    // set there has no effect here.
    VEK_STATUS Run() { return ToskTestPeerSenderResponder(nodes_[0], &nodes_[1]->DeviceLocation, &stop_); }
};

TEST_F(Peer, OnePassPerCommonSpeedInTableOrderWithItsFrameCount) {
    Join();
    // Only 10 full and 100 full are in both sets. 40G is offered by the first end alone and 1000
    // by the second alone, so two passes are expected.
    Port(0).LinkCapabilities = VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_100_FULL | VEK_SPEED_DUPLEX_40GB_FULL;
    Port(1).LinkCapabilities = VEK_SPEED_DUPLEX_100_FULL | VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_1000_FULL;
    Open(1);  // the peer is opened by the test itself
    Console(0x100000);
    const UINT64 sent_before = module_.Loop.Sent;
    EXPECT_EQ(Run(), VEK_SUCCESS);
    const std::string log = Written();
    const size_t ten = log.find("Link 10mbit entered for testing\n");
    const size_t hundred = log.find("Link 100mbit entered for testing\n");
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(hundred, std::string::npos);
    EXPECT_LT(ten, hundred);
    EXPECT_NE(log.find("Pass 1 of ToskTestDualAdapterSenderResponder"), std::string::npos);
    EXPECT_EQ(log.find("Pass 3 of"), std::string::npos);
    EXPECT_NE(log.find("Pass 2 of ToskTestDualAdapterSenderResponder returned code 0x00000000"), std::string::npos);
    // The 10 Mbit pass sends 500 frames and the 100 Mbit pass 5000. With the echoes that is 2 x
    // 5500 = 11000.
    EXPECT_EQ(module_.Loop.Sent - sent_before, 2u * (500 + 5000)) << "each frame and its echo";
    EXPECT_EQ(nodes_[0]->DiagsStats.PacketsTransmitted, 5000u) << "the last pass's count";
    // The settings of the last pass stay in force here, unlike in the multispeed test, which
    // restores the saved ones.
    EXPECT_EQ(module_.LinkSettings.AutoNegAdvertisedSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    // The peer was opened for the test and released after it.
    EXPECT_EQ(module_.Functions[Key(1)].Handle, nullptr);
    EXPECT_EQ(module_.LiveRecords, 1);
}

TEST_F(Peer, WithoutACommonSpeedNothingRuns) {
    Join();
    Port(0).LinkCapabilities = VEK_SPEED_DUPLEX_10_FULL;
    Port(1).LinkCapabilities = VEK_SPEED_DUPLEX_100_FULL;
    Open(1);
    Console(0x900000);
    const UINT64 sent_before = module_.Loop.Sent;
    EXPECT_EQ(Run(), kNoCommonSpeed);
    EXPECT_EQ(module_.Loop.Sent, sent_before);
    EXPECT_NE(Written().find("The test was unable to run. No link speeds were in common on the two adapters.\n"),
              std::string::npos);
    // The peer is released on this early exit as well, leaving only the record of the adapter
    // opened by the test.
    EXPECT_EQ(module_.LiveRecords, 1);
    EXPECT_EQ(ToskTestPeerSenderResponder(nodes_[0], nullptr, &stop_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestPeerSenderResponder(nodes_[0], &nodes_[1]->DeviceLocation, nullptr), VEK_INVALID_PARAMETER);
}

// ---- Spanning tree -----------------------------------------------------------------------------------------------------

TEST_F(PeerPair, TheSpanningTreeWaitEndsAtABridgeFrameOrAfterItsTimeOut) {
    Open(1);
    // The bridge group address, to which spanning-tree bridges send their frames.
    const UINT8 bridge[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
    const uint64_t start = sim::now_ns();
    bool sent = false;
    Port(0).OnPoll = [&] {
        // The frames appear two seconds after the start on the simulated clock. A result before
        // three seconds shows that the wait ended at the bridge frame and not at its time-out.
        if (!sent && sim::now_ns() - start > 2'000'000'000ull) {
            sent = true;
            Arrive(0, EthernetFrame(Mac(0), kFarAddress.data(), 64));  // someone else's frame first
            Arrive(0, EthernetFrame(bridge, kFarAddress.data(), 64));
        }
    };
    BOOLEAN found = FALSE;
    // Starts at 1 so that the check for 0 afterwards proves the flag was cleared. A stop request
    // made before the call is therefore lost.
    UINT32 stop = 1;
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 10000, &found, &stop), VEK_SUCCESS);
    EXPECT_EQ(found, TRUE);
    EXPECT_EQ(stop, 0u) << "cleared on entry";
    EXPECT_LT(sim::now_ns() - start, 3'000'000'000ull);

    // Nothing comes: the default time-out is 90 seconds.
    Port(0).OnPoll = nullptr;
    const uint64_t again = sim::now_ns();
    // found is still TRUE from the first wait, so FALSE afterwards shows that it is written on a
    // time-out too.
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 0, &found, &stop), VEK_SUCCESS);
    EXPECT_EQ(found, FALSE);
    EXPECT_NEAR(static_cast<double>(sim::now_ns() - again) / 1e9, 90.0, 0.01);

    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 0, nullptr, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 0, &found, nullptr), VEK_INVALID_PARAMETER);
    // The failure stays switched on from here, so checks that need a working receive unit belong
    // above this line.
    module_.FailSlot = 55;  // the receive unit cannot be turned on
    EXPECT_EQ(ToskTestForSpanningTree(nodes_[0], 0, &found, &stop), 0xC5DB600Cu);
}

}  // namespace

}  // namespace diag_tosk_peer_test
