// The flow-steering tests (flow director, slot 89; 5-tuple filters, slot 85 with back-end slot 16; RSS, slot 86)
// on the test module's steering loopback.
#include <array>

#include "offload_fixture.h"
#include "reftoeplitz.h"
#include "toskflowtests.h"

namespace offloadtest {
namespace diag_tosk_offload_steering_test {

constexpr UINT32 kTuple = 85, kRss = 86, kFlowDirector = 89;
constexpr UINT32 kHardwareFailure = 0xC5DA2019u;

class Steering : public OffloadNode {
  public:
    // A module with four receive queues and the switches Setup gives it; the caller's offload set is the test's
    // own steering bit.
    void Begin(UINT32 Slot, const Setup &ModuleSetup = nullptr) {
        Start([&ModuleSetup](vektest::TestModule &m) {
            m.RxQueues = 4;
            if (ModuleSetup) ModuleSetup(m);
        });
        params_->EnableOffloads = Slot == kRss ? VEK_OFFLOAD_RSS
                                               : (Slot == kTuple ? VEK_OFFLOAD_TUPLE : VEK_OFFLOAD_FLOWDIRECTOR);
        Console();
    }
    vektest::TestModule::SteeringSwitches &Switches() { return module_.Steering; }
    // What every run leaves: no offload, the adapter stopped, no frame steered to a queue without resources.
    void ExpectSteeringClean(const std::string &Case) {
        EXPECT_EQ(OffloadSet(), 0u) << Case;
        EXPECT_FALSE(Loop().Started) << Case;
        EXPECT_GE(Loop().Stops, 1) << Case;
        EXPECT_EQ(Switches().Lost, 0u) << Case;
    }
    // The number of table rows among the first Frames whose queue is not 0.
    static UINT64 SteeredRows(UINT32 Frames, UINT32 Queues, UINT32 Mask) {
        UINT64 steered = 0;
        for (UINT32 i = 0; i < Frames; ++i) {
            const UINT32 hash = Global_VekRssTestTable[i % TOSK_RSS_TEST_ROWS].ExpectedHash;
            steered += ((hash & 0xFF) & Mask) % Queues != 0;
        }
        return steered;
    }
};

// ---- RSS ------------------------------------------------------------------------------------------------------------

TEST_F(Steering, RssPassesOverEveryTableSize) {
    struct Row {
        UINT32 Entries, Queues;
    };
    for (const Row &r : {Row{128, 4}, Row{512, 4}, Row{512, 8}, Row{128, 1}}) {
        const std::string name = std::to_string(r.Entries) + "/" + std::to_string(r.Queues);
        Begin(kRss, [&r](vektest::TestModule &m) {
            m.RxQueues = r.Queues;
            m.Steering.RssQueues = r.Queues;
            m.Steering.RedirectionEntries = r.Entries;
        });
        EXPECT_EQ(Run(kRss), VEK_SUCCESS) << name;
        EXPECT_EQ(Loop().Sent, r.Entries) << name;
        EXPECT_EQ(Switches().Steered, SteeredRows(r.Entries, r.Queues, r.Entries <= 128 ? 0x7F : 0x1FF)) << name;
        EXPECT_EQ(Count(Written(), "_ToskGenericTestRssOffload: Starting RSS test\n"), 1u) << name;
        EXPECT_EQ(node_->CurrentTestStatus, 7u) << name;
        EXPECT_EQ(module_.Calls[249], static_cast<int>(r.Entries)) << name;
        // Queues 1 and up turned off and released; the frames went out without transmit flags.
        EXPECT_EQ(module_.Calls[53], static_cast<int>(r.Queues - 1)) << name;
        EXPECT_EQ(module_.Calls[51], static_cast<int>(r.Queues - 1)) << name;
        EXPECT_EQ(Loop().TxFlags.front(), 1u) << name;
        EXPECT_EQ(Offload().TxDescriptorType, 1) << name;
        EXPECT_EQ(Offload().RxDescriptorType, 1) << name;
        ExpectSteeringClean(name);
    }
}

TEST_F(Steering, RssFramesOnTheWireHashToTheTable) {
    Begin(kRss);
    TapTransmit();
    ASSERT_EQ(Run(kRss), VEK_SUCCESS);
    ASSERT_EQ(tapped_.size(), 128u);
    for (UINT32 i = 0; i < 128; ++i) {
        const std::vector<UINT8> &f = tapped_[i];
        const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[i % TOSK_RSS_TEST_ROWS];
        // Addresses and, for TCP, ports as the frame carries them (IPv4 from byte 26, IPv6 from byte 22).
        const bool ipv6 = Be16(f, 12) == 0x86DD;
        const size_t addresses = ipv6 ? 22 : 26, length = ipv6 ? 32 : 8;
        const bool tcp = f[ipv6 ? 20 : 23] == 6;
        std::vector<UINT8> input(f.begin() + addresses, f.begin() + addresses + length);
        if (tcp) input.insert(input.end(), f.begin() + addresses + length, f.begin() + addresses + length + 4);
        EXPECT_EQ(reftoeplitz::Hash(input.data(), input.size()), row.ExpectedHash) << "frame " << i;
        EXPECT_EQ(ipv6, row.RssType >= 3) << "frame " << i;
        EXPECT_EQ(tcp, row.RssType == 1 || row.RssType == 3) << "frame " << i;
    }
    // Past the table's end the walk starts again from row 0.
    EXPECT_EQ(std::vector<UINT8>(tapped_[88].begin() + 26, tapped_[88].begin() + 38),
              std::vector<UINT8>(tapped_[0].begin() + 26, tapped_[0].begin() + 38));
}

TEST_F(Steering, RssFailuresGiveTheirCodesAndLines) {
    struct Row {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        VEK_STATUS Result;
        UINT64 Sent;
        std::vector<std::string> Lines;
    };
    const std::string n = "_ToskGenericTestRssOffload: ";
    const Row rows[] = {
        {"wrong hash", [](vektest::TestModule &m) { m.Steering.WrongHash = true; }, kFailedValidation, 1,
         {n + "Hardware didnot calculate the right HASH for the Packet in RSS test\n",
          " Packet entry 0 Hardware Hash 19d908ae Expected Hash 19d908af\n"}},
        {"wrong type", [](vektest::TestModule &m) { m.Steering.WrongType = true; }, kFailedValidation, 1,
         {n + "Hardware has the wrong RSSTYPE in RSS test\n"}},
        // Row 0's hash ends in 0xAF: entry 0x2F, queue 3 by the test's rule, queue 0 by the misfilled table.
        {"wrong table", [](vektest::TestModule &m) { m.Steering.WrongTable = true; }, kHwConfiguration, 0,
         {n + "RDTABLE did not get configured right, SW calcualated Rx Queue 3, In Hw 0\n"}},
        {"table ignored", [](vektest::TestModule &m) { m.Steering.TableIgnored = true; }, kFailedValidation, 1,
         {n + "No packet received in RSS offload test.\n", n + "Packet erroneously received in queue 0 in RSS test\n",
          n + "RSS hash by the HW 19d908af and in SW 19d908af\n"}},
        {"no RSS hardware figures", [](vektest::TestModule &m) { m.FailSlot = 247; }, VEK_INVALID_PARAMETER, 0,
         {n + "Can't get parameters needed for RSS test\n"}},
        {"send fails", [](vektest::TestModule &m) { m.Loop.FailTransmit = {0}; }, kHardwareFailure, 1,
         {n + "Can't send packet no.: 0\n"}},
        {"queue refused", [](vektest::TestModule &m) { m.FailSlot = 177; }, kNotEnoughSpace, 0,
         {n + "Can't set current Rx Queue no: 0\n"}},
    };
    for (const Row &r : rows) {
        Begin(kRss, r.Setup);
        EXPECT_EQ(Run(kRss), r.Result) << r.Name;
        EXPECT_EQ(Loop().Sent, r.Sent) << r.Name;
        for (const std::string &line : r.Lines) EXPECT_EQ(Count(Written(), line), 1u) << r.Name << ": " << line;
        if (r.Result != VEK_INVALID_PARAMETER) {
            EXPECT_EQ(OffloadSet(), 0u) << r.Name;
            EXPECT_FALSE(Loop().Started) << r.Name;
        }
    }
}

// A queue count of 0 leaves no queue to expect a frame on; a frame that arrives nowhere is looked for on each queue
// once; more redirection-table entries than 256 with a queue count that does not divide 256 map differently in
// hardware (bits 0-8 of the hash) than by the test's rule (bits 0-7).
TEST_F(Steering, RssEdges) {
    Begin(kRss, [](vektest::TestModule &m) { m.Steering.RssQueues = 0; });
    const int prepared = Loop().Starts + Loop().Resets;
    EXPECT_EQ(Run(kRss), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(Loop().Starts + Loop().Resets, prepared) << "ended before the adapter was prepared";

    Begin(kRss, [](vektest::TestModule &m) { m.Loop.DropAll = true; });
    EXPECT_EQ(Run(kRss), kFailedValidation);
    // One wait on the frame's queue, then one on each of the four queues.
    EXPECT_EQ(Count(Written(), "receive timed out"), 5u);
    EXPECT_EQ(Loop().Sent, 1u);
    EXPECT_EQ(Count(Written(), "_ToskGenericTestRssOffload: No packet received in RSS offload test.\n"), 1u);
    EXPECT_EQ(Count(Written(), "erroneously"), 0u);
    ExpectSteeringClean("lost frame");

    Begin(kRss, [](vektest::TestModule &m) {
        m.Steering.RedirectionEntries = 512;
        m.Steering.RssQueues = 3;
    });
    EXPECT_EQ(Run(kRss), kHwConfiguration);
    EXPECT_EQ(Count(Written(), "RDTABLE did not get configured right"), 1u);
}

// ---- Flow director ----------------------------------------------------------------------------------------------------

TEST_F(Steering, FlowDirectorFiltersAreTheTestsOwn) {
    Begin(kFlowDirector, [](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] = 5; });
    std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> filters(5);
    VEK_FLOWDIRECTOR_INFO info{};
    info.FilterInfo = filters.data();
    info.DropQueue = 3;
    ASSERT_EQ(_ToskConfigureFDFiltersForTest(node_, &info), VEK_SUCCESS);
    const VEK_FLOWDIRECTOR_INFO &stored = node_->AdapterHandle->FDInfo;
    EXPECT_EQ(stored.DeleteAll, TRUE);
    EXPECT_EQ(stored.DropQueue, 0u);
    EXPECT_EQ(stored.PacketType.ProtocolMask, 7);
    ASSERT_NE(stored.FilterInfo, nullptr);
    for (UINT32 i = 0; i < 5; ++i) {
        const VEK_FLOWDIRECTOR_FILTER_INFO &f = stored.FilterInfo[i];
        EXPECT_EQ(f.FlowId.VlanId, i + 1);
        EXPECT_EQ(f.FlowId.SourceIp[3], i + 1);
        EXPECT_EQ(f.FlowId.SourceIp[0], 0u);
        EXPECT_EQ(f.FlowId.DestIp[3], i + 257);
        EXPECT_EQ(f.FlowId.SourcePort, i + 257);
        EXPECT_EQ(f.FlowId.DestPort, i + 1);
        EXPECT_EQ(f.FlowId.FlexBytes, 0x0800);
        EXPECT_EQ(f.FlowId.FlowType, i & 1);
        EXPECT_EQ(f.RxQueue, (i + 1) % 4);
        EXPECT_EQ(f.QueueEnable, TRUE);
    }
    // The do-not-match entries were made as the filters were stored.
    EXPECT_EQ(stored.DoNotMatchFilter[0].FlowId.SourcePort, 31);
    EXPECT_EQ(_ToskConfigureFDFiltersForTest(node_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskConfigureFDFiltersForTest(nullptr, &info), VEK_INVALID_PARAMETER);
}

TEST_F(Steering, FlowDirectorPassesWithFilters) {
    for (UINT32 n : {16u, 4u, 1u}) {
        const std::string name = std::to_string(n) + " filters";
        Begin(kFlowDirector, [n](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] = n; });
        EXPECT_EQ(Run(kFlowDirector), VEK_SUCCESS) << name;
        // Round 0 sends the matching frames, round 1 the non-matching ones as well.
        EXPECT_EQ(Loop().Sent, 3u * n) << name;
        EXPECT_EQ(Count(Written(), "Starting Flow Director Filter Support in HW test\n"), 2u) << name;
        EXPECT_EQ(Count(Written(), "Exiting Flow Director Offload test with status 0.\n"), 1u) << name;
        EXPECT_EQ(Count(Written(), "Packet received in queue "), 3u * n) << name;
        EXPECT_EQ(node_->AdapterHandle->FDInfo.PerfectMatch, TRUE) << name;
        EXPECT_EQ(module_.CurrentTxQueue, 0u) << name;
        EXPECT_EQ(module_.CurrentRxQueue, 0u) << name;
        // Each round released and turned off the queue holding the moved resources.
        EXPECT_EQ(module_.Calls[51], 2) << name;
        ExpectSteeringClean(name);
    }
}

// An adapter without a flow-director filter gives the test nothing to steer: it is refused as a test the adapter
// cannot run (0xC5DB8014) before any frame or set-up, not passed having sent nothing.
TEST_F(Steering, FlowDirectorWithoutFiltersIsNotSupported) {
    Begin(kFlowDirector, [](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] = 0; });
    EXPECT_EQ(Run(kFlowDirector), 0xC5DB8014u);
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(Count(Written(), "Flow Director offload test: the adapter has no filter to test.\n"), 1u);
    EXPECT_EQ(Count(Written(), "Starting Flow Director Filter Support in HW test\n"), 0u);
    EXPECT_EQ(module_.Calls[51], 0);
}

// Four filters on queues 1, 2, 3, 0: the resources move 1 to 2 to 3 in each round, the queue left behind is turned
// off, and no frame is ever steered to a queue without resources.
TEST_F(Steering, FlowDirectorResourcesFollowTheExpectedQueue) {
    Begin(kFlowDirector, [](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] = 4; });
    EXPECT_EQ(Run(kFlowDirector), VEK_SUCCESS);
    EXPECT_EQ(Switches().Steered, 6u) << "three frames a round off queue 0";
    EXPECT_EQ(module_.Calls[52], 4);
    EXPECT_EQ(module_.Calls[53], 6);
    EXPECT_EQ(module_.LastArgs[51], std::vector<UINT64>{3});
    EXPECT_EQ(params_->RxQueueNumber, 0u);
    ExpectSteeringClean("four filters");
}

TEST_F(Steering, FlowDirectorFailures) {
    struct Row {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        size_t Refused;
        VEK_STATUS Result;
        UINT64 Sent;
        std::vector<std::string> Lines;
    };
    const Row rows[] = {
        {"filters ignored", [](vektest::TestModule &m) { m.Steering.FiltersIgnored = true; }, 0, kMissing, 1,
         {"No packet received in Flow Director offload test.\n", "Missed count 1, Packet count 0 \n",
          "Received in default queue instead \n"}},
        {"frame lost", [](vektest::TestModule &m) { m.Loop.Drop = {1}; }, 0, kMissing, 2,
         {"Missed count 1, Packet count 2 \n"}},
        {"send fails", [](vektest::TestModule &m) { m.Loop.FailTransmit = {0}; }, 0, kNotEnoughSpace, 1, {}},
        {"no filter list", [](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] = 5; }, 5 * 64,
         kNotEnoughSpace, 0, {}},
        {"no buffers", nullptr, TOSK_MAX_PACKET_SIZE, kNotEnoughSpace, 0, {}},
    };
    for (const Row &r : rows) {
        Begin(kFlowDirector, r.Setup);
        g_refused_size = r.Refused;
        EXPECT_EQ(Run(kFlowDirector), r.Result) << r.Name;
        g_refused_size = 0;
        EXPECT_EQ(Loop().Sent, r.Sent) << r.Name;
        for (const std::string &line : r.Lines) EXPECT_EQ(Count(Written(), line), 1u) << r.Name << ": " << line;
        const std::string exit =
            "Exiting Flow Director Offload test with status " + std::to_string(static_cast<INT32>(r.Result)) + ".\n";
        EXPECT_EQ(Count(Written(), exit), 1u) << r.Name;
        EXPECT_EQ(module_.CurrentRxQueue, 0u) << r.Name;
        EXPECT_EQ(OffloadSet(), 0u) << r.Name;
        EXPECT_FALSE(Loop().Started) << r.Name;
    }
}

// ---- 5-tuple filters ----------------------------------------------------------------------------------------------------

TEST_F(Steering, TuplePassesWithAMaskedFilter) {
    struct Row {
        const char *Name;
        std::map<UINT32, UINT8> Masks;
    };
    for (const Row &r : {Row{"plain", {}}, Row{"masked", {{1, 0x0F}}}, Row{"partly masked", {{2, 0x03}}}}) {
        Begin(kTuple, [&r](vektest::TestModule &m) {
            m.Steering.TupleMasks = r.Masks;
            m.Steering.TupleDefaultQueues = {3, 1, 0};
        });
        EXPECT_EQ(Run(kTuple), VEK_SUCCESS) << r.Name;
        EXPECT_EQ(Loop().Sent, 16u) << r.Name;
        EXPECT_TRUE(RecordAsGiven()) << r.Name;
        EXPECT_EQ(Count(Written(), "Starting 5 Tuple Filter Support in HW test\n"), 1u) << r.Name;
        EXPECT_EQ(Count(Written(), "Exiting 5 tuple Offload test with status 0.\n"), 1u) << r.Name;
        EXPECT_EQ(Count(Written(), "Packet received in queue "), 16u) << r.Name;
        // Filters 0 to 7 steer to queues 1, 2, 3, 0, 1, 2, 3, 0 and the non-matching TCP frames go to queue 3;
        // the fully masked UDP filter's frame goes to UDP's default queue 1 in place of its own queue 2.
        EXPECT_EQ(Switches().Steered, 14u) << r.Name;
        EXPECT_EQ(module_.CurrentRxQueue, 0u) << r.Name;
        ExpectSteeringClean(r.Name);
    }
}

TEST_F(Steering, TupleFailures) {
    struct Row {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        VEK_STATUS Result;
        UINT64 Sent;
        std::vector<std::string> Lines;
    };
    const Row rows[] = {
        {"filters ignored", [](vektest::TestModule &m) { m.Steering.FiltersIgnored = true; }, kMissing, 1,
         {"No packet received in 5 Tuple offload test.\n", "Received in default queue instead \n"}},
        // A frame lost inside the run ends it, not only one lost at its end.
        {"frame lost", [](vektest::TestModule &m) { m.Loop.Drop = {2}; }, kMissing, 3,
         {"No packet received in 5 Tuple offload test.\n"}},
        {"receive fails", [](vektest::TestModule &m) { m.Loop.FailReceive = {1}; }, kMissing, 2, {}},
        {"only other stations' frames", [](vektest::TestModule &m) { m.Loop.ForeignOnly = true; }, kFailedValidation, 1,
         {}},
        {"send fails", [](vektest::TestModule &m) { m.Loop.FailTransmit = {3}; }, looptest::kTransmitFailure, 4, {}},
        // A protocol type past the three default queues is refused before its frame is sent.
        {"bad protocol first", [](vektest::TestModule &m) {
             m.Steering.TupleBadProtocolAt = 0;
             m.Steering.TupleMasks = {{0, 0x0F}};
         },
         kHwConfiguration, 0, {"5 Tuple filter of packet 0 has protocol type 3, which has no default queue\n"}},
        {"bad protocol later", [](vektest::TestModule &m) {
             m.Steering.TupleBadProtocolAt = 2;
             m.Steering.TupleMasks = {{2, 0x0F}};
         },
         kHwConfiguration, 4, {"5 Tuple filter of packet 4 has protocol type 3, which has no default queue\n"}},
    };
    for (const Row &r : rows) {
        Begin(kTuple, r.Setup);
        EXPECT_EQ(Run(kTuple), r.Result) << r.Name;
        EXPECT_EQ(Loop().Sent, r.Sent) << r.Name;
        for (const std::string &line : r.Lines) EXPECT_EQ(Count(Written(), line), 1u) << r.Name << ": " << line;
        EXPECT_TRUE(RecordAsGiven()) << r.Name;
        EXPECT_EQ(module_.CurrentRxQueue, 0u) << r.Name;
        EXPECT_EQ(OffloadSet(), 0u) << r.Name;
        EXPECT_FALSE(Loop().Started) << r.Name;
    }
}

// An adapter without a 5-tuple filter gives the test nothing to steer: it is refused as a test the adapter cannot
// run (0xC5DB8014) before slot 16, any set-up or frame, not passed having sent nothing.
int g_tuple_configurations = 0;
TEST_F(Steering, TupleWithoutFiltersIsNotSupported) {
    Begin(kTuple, [](vektest::TestModule &m) { m.FilterCounts[VEK_HW_FILTER_TYPE_TUPLE] = 0; });
    g_tuple_configurations = 0;
    node_->FunctionTable.ToskFuncConfigureTupleFiltersForTest = [](TOSK_ADAPTER_NODE *,
                                                                   VEK_5TUPLE_INFO *) -> VEK_STATUS {
        ++g_tuple_configurations;
        return VEK_SUCCESS;
    };
    const int prepared = Loop().Starts + Loop().Resets;
    EXPECT_EQ(Run(kTuple), 0xC5DB8014u);
    EXPECT_EQ(g_tuple_configurations, 0);
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(Loop().Starts + Loop().Resets, prepared);
    EXPECT_EQ(Count(Written(), "5 Tuple offload test: the adapter has no filter to test.\n"), 1u);
    EXPECT_EQ(Count(Written(), "Starting 5 Tuple Filter Support in HW test\n"), 0u);
    EXPECT_EQ(OffloadSet(), 0u);
}

// Slot 16 missing or failing ends the test before any frame, and undoes what the test set: offload off, queue 0
// released and turned off, the adapter stopped.
TEST_F(Steering, TupleWithoutFilterSetUp) {
    struct Row {
        const char *Name;
        TOSK_CONFIGURE_TUPLE_FILTERS_FOR_TEST Slot;
        VEK_STATUS Result;
    };
    const Row rows[] = {
        {"empty slot", nullptr, kNotImplemented},
        {"failing slot", [](TOSK_ADAPTER_NODE *, VEK_5TUPLE_INFO *) -> VEK_STATUS { return kHardwareFailure; },
         kHardwareFailure},
    };
    for (const Row &r : rows) {
        Begin(kTuple);
        node_->FunctionTable.ToskFuncConfigureTupleFiltersForTest = r.Slot;
        const int prepared = Loop().Starts + Loop().Resets;
        EXPECT_EQ(Run(kTuple), r.Result) << r.Name;
        EXPECT_EQ(Loop().Sent, 0u) << r.Name;
        EXPECT_TRUE(RecordAsGiven()) << r.Name;
        EXPECT_EQ(module_.LastArgs[51], std::vector<UINT64>{0}) << r.Name;
        EXPECT_EQ(module_.LastArgs[53], std::vector<UINT64>{0}) << r.Name;
        EXPECT_EQ(Loop().Starts + Loop().Resets, prepared) << r.Name;
        EXPECT_GE(Loop().Stops, 1) << r.Name;
    }
}

}  // namespace diag_tosk_offload_steering_test
}  // namespace offloadtest
