// The congestion-notification receive and transmit tests (slots 65 and 66), the transmit-arbiter test (slot 55)
// and the line-loopback test on the test module's loopback.
#include "offload_fixture.h"
#include "toskfeaturetests.h"

namespace offloadtest {
namespace diag_tosk_offload_traffic_test {

// Each test prepares the test module through Start, runs one diagnostic against it, then checks
// the returned status, the number of frames sent, the printed lines and the state left behind. The
// failure tables inject a single fault per row through a Setup callback. The diagnostics end at
// the first bad frame, so an expected Sent is the index of that frame plus one, and 0 means that
// the run ended before any transmit. Start comes before the settings in params_ and before the run
// in each test.
constexpr UINT32 kArbiter = 55, kBcnTx = 66;

// Shared by all the fixture tests here. It adds direct access to the module's security switches,
// which serve both to inject faults before a run and to read the resulting state after it.
class TrafficOffload : public OffloadNode {
  public:
    vektest::TestModule::SecuritySwitches &Security() { return module_.Security; }
    // Slot 65 takes a filter number in place of the link settings.
    VEK_STATUS RunBcnRx(UINT32 Filter, UINT32 *StopFlag = nullptr) {
        // An empty table entry becomes an ordinary status, so the caller's EXPECT reports it
        // instead of the test program calling through a null pointer.
        if (node_->FunctionTable.ToskFuncTestBcnRx == nullptr) return kNotImplemented;
        return node_->FunctionTable.ToskFuncTestBcnRx(node_, params_, Filter, StopFlag);
    }
    bool FilterOn(UINT32 Number) { return Security().EtherTypeFilters[Number].Enabled; }
};

// ---- Congestion-notification receive test ---------------------------------------------------------------------------

TEST_F(TrafficOffload, BcnRxSteersToEveryQueueThroughEachFilter) {
    // The filter number is a three-bit field in the receive status, so 0 to 7 covers each value it
    // can hold.
    for (UINT32 filter = 0; filter < 8; ++filter) {
        Start([](vektest::TestModule &m) { m.RxQueues = 4; });
        Console(kProgressMask);
        // Taken after Start, so the later comparison with frees + 1 measures only what the
        // diagnostic itself released, whatever the preparation had already counted.
        const int frees = module_.Calls[50];
        EXPECT_EQ(RunBcnRx(filter), VEK_SUCCESS) << filter;
        EXPECT_EQ(Loop().Sent, 4u) << filter;
        EXPECT_EQ(Count(Written(), "BCN Rx Test Info: Number of Rx Queues: 4\n"), 1u) << filter;
        EXPECT_EQ(Count(Written(), "BCN Test Rx Passed: Packet 3 was received on expected queue. 3\n"), 1u) << filter;
        EXPECT_EQ(Count(Written(), "BCN Rx test passed: Packets filtered correctly.\n"), 1u) << filter;
        // Every frame left on queue 0 with no transmit flags; the filter is off again; queues back at 0.
        EXPECT_EQ(Loop().TxQueues, (std::vector<UINT32>(4, 0))) << filter;
        EXPECT_EQ(Loop().TxFlags, (std::vector<UINT32>(4, 1))) << filter;
        EXPECT_FALSE(FilterOn(filter)) << filter;
        EXPECT_EQ(module_.CurrentRxQueue, 0u) << filter;
        EXPECT_EQ(module_.Calls[50], frees + 1) << filter;  // receive resources freed
        EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{1})) << filter;
    }
}

// Only bits 20 to 22 name the filter: an RSS type beside them (bits 23 to 26) does not fail the frame.
TEST_F(TrafficOffload, BcnRxReadsOnlyTheFilterBits) {
    // Filter 6 gives 6 << 20 = 0x00600000 and the extra flags give 5 << 23 = 0x02800000. A check
    // that took the higher bits along would read 0x2E, which is 46, and reject a correctly
    // filtered frame.
    Start([](vektest::TestModule &m) {
        m.RxQueues = 2;
        m.Security.FilterExtraFlags = 0x5u << 23;
    });
    EXPECT_EQ(RunBcnRx(6), VEK_SUCCESS);
    EXPECT_EQ(Loop().Sent, 2u);
}

// One frame goes out per receive queue, so the expected count follows the queue count. With no
// queues nothing is sent and the result is still success, yet the filter slot (235) is called and
// the filter ends switched off.
TEST_F(TrafficOffload, BcnRxQueueCounts) {
    struct Case {
        UINT32 Queues;
        UINT64 Sent;
    };
    for (const Case c : {Case{1, 1}, Case{0, 0}}) {
        Start([&](vektest::TestModule &m) { m.RxQueues = c.Queues; });
        EXPECT_EQ(RunBcnRx(4), VEK_SUCCESS) << c.Queues;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Queues;
        EXPECT_FALSE(FilterOn(4)) << c.Queues;
        EXPECT_GE(module_.Calls[235], 1) << c.Queues;
    }
}

TEST_F(TrafficOffload, BcnRxFailures) {
    struct Case {
        const char *Name;
        UINT32 Filter;
        Setup Module;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    // The first two rows inject the same fault but end at different frames. An ignored filter
    // leaves the number field at 0 and the frame on queue 0. For filter 0 that number matches, and
    // frame 0 is expected on queue 0 anyway, so only frame 1 exposes the fault and two frames are
    // sent. For filter 4 the number is already wrong on frame 0, so one frame is sent.
    const Case cases[] = {
        {"filter ignored (frame stays on queue 0)", 0, [](auto &m) { m.Security.EtherTypeFilterIgnored = true; },
         kFailedValidation, 2, "BCN Rx Test Failed: Packet 1 was not received on expected queue 1.\n"},
        {"filter ignored (no filter number)", 4, [](auto &m) { m.Security.EtherTypeFilterIgnored = true; },
         kFailedValidation, 1, "BCN Rx Test Failed: Packet 0 was filtered through incorrect ethertype filter.\n"},
        {"wrong filter reported", 4, [](auto &m) { m.Security.WrongEtherTypeFilter = true; }, kFailedValidation, 1,
         "BCN Rx Test Failed: Packet 0 was filtered through incorrect ethertype filter.\n"},
        // The filter stays off after a data mismatch too.
        {"data corrupted", 4, [](auto &m) { m.Loop.Corrupt = {2}; m.Loop.CorruptByte = 50; }, kFailedValidation, 3,
         "Packet doesn't match\n"},
        // A frame lost on a queue before the last fails the test.
        {"frame lost on queue 0", 4, [](auto &m) { m.Loop.Drop = {0}; m.Loop.ForeignBefore = {0}; }, kFailedValidation,
         1, nullptr},
        {"filter refused", 4, [](auto &m) { m.FailSlot = 235; }, 0xC5DA2019u, 0, nullptr},
        {"no link", 4, [](auto &m) { m.Loop.NoLink = true; m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE; }, kNoLink, 0,
         "BCN Rx test failed: No valid link could be established.\n"},
    };
    for (const Case &c : cases) {
        // The common queue count is set before the row's own setup runs, so a row can override it.
        Start([&](vektest::TestModule &m) {
            m.RxQueues = 4;
            if (c.Module) c.Module(m);
        });
        Console(0xFFFFFFFF);
        EXPECT_EQ(RunBcnRx(c.Filter), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name;
        }
        // Checked for each row, including those that end in the middle of the frames: whatever the
        // ending, the filter must not stay enabled on the adapter.
        EXPECT_FALSE(FilterOn(c.Filter)) << c.Name;
        // The print mask is global to the library, so it is cleared before the next row prepares
        // its module.
        VekEnableDebugPrint(0);
    }
}

// ---- Congestion-notification transmit test ----------------------------------------------------------------------------

TEST_F(TrafficOffload, BcnTxTagNamesTheTransmitQueue) {
    struct Case {
        UINT32 TxQueues;
        UINT64 Sent;
    };
    // Ten frames are sent per transmit queue used. Four queues give 20 frames and not 40, because
    // only two of them are exercised; this is also why the last frame is expected on queue 1.
    for (const Case c : {Case{4, 20}, Case{1, 10}}) {
        // One receive queue: frames of every transmit queue come back on queue 0.
        Start([&](vektest::TestModule &m) {
            m.TxQueues = c.TxQueues;
            m.RxQueues = 1;
        });
        params_->EnableOffloads = VEK_OFFLOAD_CMTAG;
        Console(kProgressMask);
        EXPECT_EQ(Run(kBcnTx), VEK_SUCCESS) << c.TxQueues;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.TxQueues;
        // Equal counts mean that the module inserted a tag into each frame sent, not just into the
        // first one of a queue.
        EXPECT_EQ(Security().CmTags, c.Sent) << c.TxQueues;
        EXPECT_EQ(Count(Written(), "BCN Tx test passed: CM tag inserted correctly.\n"), 1u) << c.TxQueues;
        EXPECT_TRUE(RecordAsGiven()) << c.TxQueues;
        if (c.TxQueues > 1) {
            EXPECT_EQ(Loop().TxQueues.back(), 1u);
        }
        ExpectCleanAdapter("transmit");
    }
    UINT8 tag[4];
    // The last byte counts down from 0xFF with the queue number: 0xFF - 1 = 0xFE for queue 1, and
    // 0xFF for queue 0. The frames all return on one receive queue, so the tag is what tells the
    // transmit queues apart.
    _ToskBcnExpectedTag(1, tag);
    EXPECT_EQ(std::vector<UINT8>(tag, tag + 4), (std::vector<UINT8>{0x88, 0x86, 0x00, 0xFE}));
    _ToskBcnExpectedTag(0, tag);
    EXPECT_EQ(tag[3], 0xFF);
}

TEST_F(TrafficOffload, BcnTxFailures) {
    struct Case {
        const char *Name;
        Setup Module;
        UINT32 Offloads;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    // In the lost-frame row, frame 12 belongs to the second group of ten, so the printed line
    // names packet 1 (12 / 10) while 13 frames have been sent. A null Line means that only the
    // status and the frame count are checked.
    const Case cases[] = {
        {"no tag", [](auto &m) { m.Security.NoCmTag = true; }, VEK_OFFLOAD_CMTAG, kFailedValidation, 1,
         "BCN tag not inserted correctly.\n"},
        {"tag offload not asked for", nullptr, 0, kFailedValidation, 1, "BCN tag not inserted correctly.\n"},
        {"frame lost", [](auto &m) { m.Loop.Drop = {12}; }, VEK_OFFLOAD_CMTAG, kFailedValidation, 13,
         "BCN Tx Test Failed: Packet 1 was not received on expected queue 0.\n"},
        {"foreign frame only", [](auto &m) { m.Loop.Drop = {3}; m.Loop.ForeignBefore = {3}; }, VEK_OFFLOAD_CMTAG,
         kFailedValidation, 4, nullptr},
        {"loopback refused", [](auto &m) { m.FailSlot = 74; }, VEK_OFFLOAD_CMTAG, 0xC5DA2019u, 0,
         " _ToskGenericTestBcnTx: Could not setup link 0xc5da2019"},
    };
    for (const Case &c : cases) {
        Start([&](vektest::TestModule &m) {
            m.TxQueues = 2;
            m.RxQueues = 1;
            // A row may carry no setup at all, as the one without the tag offload does; calling an
            // empty Setup must be avoided.
            if (c.Module) c.Module(m);
        });
        params_->EnableOffloads = c.Offloads;
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(kBcnTx), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name;
        }
        ExpectCleanAdapter(c.Name);
        VekEnableDebugPrint(0);
    }
    Start();
    params_->EnableOffloads = VEK_OFFLOAD_CMTAG;
    // Makes the packet buffer allocation fail. The setting is not part of the module and Start is
    // not relied on to clear it, so it is put back to 0 right after the run.
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    Console(kProgressMask);
    EXPECT_EQ(Run(kBcnTx), kNotEnoughSpace);
    g_refused_size = 0;
    EXPECT_EQ(Count(Written(), " _ToskGenericTestBcnTx: Memory allocation error \n"), 1u);
    ExpectCleanAdapter("buffers");
}

// ---- Transmit arbiter -----------------------------------------------------------------------------------------------------

TEST(DceArbiterTci, PriorityReplacesBits13To15) {
    // The low 13 bits are kept and the priority is shifted in above them: (0x0001 & 0x1FFF) | (3
    // << 13) = 0x6001.
    EXPECT_EQ(_ToskDceArbiterTci(0x0001, 3), 0x6001);
    // A set bit 15 must not raise the priority.
    EXPECT_EQ(_ToskDceArbiterTci(0xE001, 2), 0x4001);
    // Priority 0 must clear all three top bits: 0x8FFF & 0x1FFF = 0x0FFF. Bit 12 lies below the
    // priority and passes through unchanged, as the next line shows with 0x1FFF.
    EXPECT_EQ(_ToskDceArbiterTci(0x8FFF, 0), 0x0FFF);
    EXPECT_EQ(_ToskDceArbiterTci(0x1FFF, 7), 0xFFFF);
}

TEST_F(TrafficOffload, ArbiterSteersEachPriorityToItsClass) {
    struct Case {
        UINT32 Priorities;
        UINT64 Sent;
    };
    // A round sends one frame per priority and there are 500 rounds: 4 * 500 = 2000 and 2 * 500 =
    // 1000. With no priorities the rounds are empty and the test still succeeds.
    for (const Case c : {Case{4, 2000}, Case{2, 1000}, Case{0, 0}}) {
        Start([&](vektest::TestModule &m) {
            m.RxQueues = 16;
            m.TxQueues = 4;
            m.Security.ArbiterPriorities = c.Priorities;
        });
        TapTransmit();
        Console(kProgressMask);
        EXPECT_EQ(Run(kArbiter), VEK_SUCCESS) << c.Priorities;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Priorities;
        EXPECT_EQ(Count(Written(), "Running DCE Arbiter test\n"), 1u) << c.Priorities;
        EXPECT_TRUE(RecordAsGiven()) << c.Priorities;
        if (c.Sent != 0) {
            // Frame p of a round carries priority p; the transmit queues rotate.
            EXPECT_EQ(Be16(tapped_[1], 14) >> 13, 1u) << c.Priorities;
            // Offset 14 is the tag's control field, after 12 address bytes and the two-byte tag
            // type. Shifting right by 13 leaves the priority. The last frame of the first round
            // must carry the highest one, for example 3 when there are four priorities.
            EXPECT_EQ(Be16(tapped_[c.Priorities - 1], 14) >> 13, c.Priorities - 1) << c.Priorities;
            EXPECT_NE(Loop().TxQueues[0], Loop().TxQueues[1]) << c.Priorities;
        }
        EXPECT_FALSE(Security().ArbiterEnabled) << c.Priorities;
        EXPECT_EQ(OffloadSet(), 0u) << c.Priorities;
        EXPECT_FALSE(Loop().Started) << c.Priorities;
        EXPECT_GE(Loop().Stops, 1) << c.Priorities;
    }
}

TEST_F(TrafficOffload, ArbiterFailures) {
    struct Case {
        const char *Name;
        Setup Module;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    // A frame that is missing and one that arrives with the wrong priority print the same line, so
    // the frame count is what separates the rows: frame 0 fails after one transmit, lost frame 9
    // after ten.
    const Case cases[] = {
        {"wrong priority", [](auto &m) { m.Security.WrongPriority = true; }, kFailedValidation, 1,
         "Packet was not received on expected queue in DCE arbiter test.\n"},
        {"frame lost", [](auto &m) { m.Loop.Drop = {9}; }, kFailedValidation, 10,
         "Packet was not received on expected queue in DCE arbiter test.\n"},
        // Only a frame for another station came back for priority 1: the round does not pass.
        {"frame lost inside a round", [](auto &m) { m.Loop.Drop = {1}; m.Loop.ForeignBefore = {1}; },
         kFailedValidation, 2, nullptr},
        // Refused: the adapter prepared for the test is stopped all the same.
        {"arbiter refused", [](auto &m) { m.FailSlot = 220; }, 0xC5DA2019u, 0, nullptr},
    };
    for (const Case &c : cases) {
        Start([&](vektest::TestModule &m) {
            m.RxQueues = 16;
            m.TxQueues = 4;
            if (c.Module) c.Module(m);
        });
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(kArbiter), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name;
        }
        EXPECT_FALSE(Security().ArbiterEnabled) << c.Name;
        EXPECT_FALSE(Loop().Started) << c.Name;
        EXPECT_GE(Loop().Stops, 1) << c.Name;
        VekEnableDebugPrint(0);
    }
    // The buffers are refused only after the adapter was prepared, so this ending too must go
    // through the stop, which the last check demands.
    Start([](vektest::TestModule &m) { m.RxQueues = 16; });
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    EXPECT_EQ(Run(kArbiter), kNotEnoughSpace);
    g_refused_size = 0;
    EXPECT_FALSE(Security().ArbiterEnabled);
    EXPECT_GE(Loop().Stops, 1);
}

// ---- Line loopback ----------------------------------------------------------------------------------------------------

class LineLoopback : public TrafficOffload {
  public:
    // The stop flag is set once the link-change question was asked Polls times.
    VEK_STATUS RunUntil(int Polls, UINT32 *Stop) {
        s_stop = Stop;
        s_polls = Polls;
        // The original entry must be saved before it is replaced, because the lambda forwards to
        // it. Calling RunUntil again on a table that still holds the lambda would save the lambda
        // itself and recurse without end.
        s_changed = node_->AdapterHandle->NdiFunctions.VekFuncHasLinkChanged;
        node_->AdapterHandle->NdiFunctions.VekFuncHasLinkChanged = [](VEK_ADAPTER_HANDLE Handle) {
            // The real answer is fetched before the flag is set, so the poll that stops the test
            // still reports a link change if there was one. With Polls = 20 the counter reaches 0
            // on the twentieth call.
            const BOOLEAN changed = s_changed(Handle);
            if (--s_polls <= 0) *s_stop = 1;
            return changed;
        };
        return ToskTestLineLoopback(node_, &settings_, Stop);
    }
    // The table entry is a plain function pointer, so its lambda cannot capture anything and
    // reaches these values as statics. The flag behind s_stop must outlive the run.
    static inline UINT32 *s_stop = nullptr;
    static inline int s_polls = 0;
    static inline VEK_HAS_LINK_CHANGED s_changed = nullptr;
};

// The delayed link and the two flaps make link changes happen while the loop is polling, so
// switching on again after a change is exercised and not just the first switch-on.
TEST_F(LineLoopback, KeptOnUntilStopped) {
    Start([](vektest::TestModule &m) {
        m.Loop.LinkUpDelayMs = 500;
        m.Loop.LinkFlaps = 2;
    });
    UINT32 stop = 0;
    Console(0x2000);
    double ms = 0;
    VEK_STATUS result = 0;
    ms = Millis([&] { result = RunUntil(20, &stop); });
    EXPECT_EQ(result, VEK_SUCCESS);
    EXPECT_EQ(stop, 1u);
    // Switched on at every link change: after the reset's link-down, as it came up, and at each flap.
    EXPECT_GE(Security().LineLoopbackOn, 2);
    EXPECT_EQ(Count(Written(), "Link changed interrupt - querying\n"), static_cast<size_t>(Security().LineLoopbackOn));
    // Twenty polls at no less than 250 ms each take at least 5000 ms, which shows that the loop
    // waits between its questions.
    EXPECT_GE(ms, 20 * 250.0);
    // Off again, the adapter stopped.
    EXPECT_FALSE(Security().LineLoopback);
    EXPECT_FALSE(Loop().Started);
    EXPECT_GE(Loop().Stops, 1);
}

TEST_F(LineLoopback, EndingsWithoutLoop) {
    // Already stopped: line loopback is never switched on; the preparation's result.
    Start();
    UINT32 stop = 1;
    EXPECT_EQ(ToskTestLineLoopback(node_, &settings_, &stop), VEK_SUCCESS);
    EXPECT_EQ(Security().LineLoopbackOn, 0);
    EXPECT_EQ(module_.Calls[80], 0);
    // No line loopback in this family: the first link change ends the test.
    Start([](vektest::TestModule &m) { m.Security.NoLineLoopback = true; });
    stop = 0;
    // The limit of 1000 polls is far beyond what is needed, so the flag still being 0 afterwards
    // proves that the unsupported operation ended the test and not the stop request.
    EXPECT_EQ(RunUntil(1000, &stop), kNotImplemented);
    EXPECT_EQ(stop, 0u);
    EXPECT_FALSE(Loop().Started);
    // Without a stop flag the loop could never end.
    EXPECT_EQ(ToskTestLineLoopback(node_, &settings_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestLineLoopback(nullptr, &settings_, &stop), VEK_INVALID_PARAMETER);
}

}  // namespace diag_tosk_offload_traffic_test
}  // namespace offloadtest
