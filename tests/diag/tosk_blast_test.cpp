// Blast transmit with built and file-read templates, custom blast over the transmit queues, multi-queue receive,
// and the threaded lock-step engine: worker count, queue contexts, workers and their release.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "refusedalloc.h"
#include "loopback_fixture.h"
#include "tosktxrxtests.h"


namespace looptest {
namespace diag_tosk_blast_test {

// Callback context that ends an otherwise endless run. The test registers Run with a pointer to
// this object, and the engine under test watches the flag that Stop points to.
struct StopAfter {
    UINT32 *Stop = nullptr;
    int Left = 0;
    static void Run(void *Context) {
        auto *self = static_cast<StopAfter *>(Context);
        // Counts down before comparing, so Left = 3 gives 2, 1, 0 and the third call sets the
        // flag. Further calls go below zero and set it again, which does no harm.
        if (--self->Left <= 0) *self->Stop = 1;
    }
};

// The stub goes into a function table as a plain function and cannot carry state, so its count is
// global. A test that checks it must set it to 0 first.
UINT32 g_custom_blast_calls = 0;
// Succeeds without sending anything, so the templates loaded before the call can be inspected in
// the module afterwards.
VEK_STATUS CustomBlastStub(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, UINT8 *, UINT32 *) {
    ++g_custom_blast_calls;
    return VEK_SUCCESS;
}

class Blast : public LoopbackNode {
  public:
    // The callback keeps the address of stopper_, which is why that is a fixture member and not a
    // local: it has to outlive this function and last through the run.
    void StopByCallback(int Runs) {
        stopper_ = {&stop_, Runs};
        ToskRegisterTxRxCallback(node_, &StopAfter::Run, 1, &stopper_);
    }
    vektest::TestModule::Function &Function() { return vektest::FunctionOf(node_->AdapterHandle); }
    // The node opened on a machine whose file says Extra (e.g. the CPU count).
    void OpenOn(const std::string &Extra) {
        // Extra is pasted between the functions array and the closing brace, so a non-empty value
        // must begin with a comma, as in , "cpus": 16.
        LoadMachineAndConnect(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}])" +
                          Extra + "}");
        vektest::Install(&module_);
        // A failed ASSERT in a helper returns from the helper only; the calling test carries on
        // with whatever node_ and params_ then hold.
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, node_), VEK_SUCCESS);
        params_ = ToskAllocateTxrxParametersStructure(TRUE);
        ASSERT_NE(params_, nullptr);
    }
    void SendOn(UINT32 Queue, int Frames) {
        std::vector<UINT8> frame = Frame(128);
        for (int i = 0; i < Frames; ++i) {
            // Passed by address, so it is set anew for each frame and no frame depends on what the
            // previous call left in it.
            UINT32 flags = 1;
            ASSERT_EQ(VekTransmitDataOnQueue(node_->AdapterHandle, Queue, frame.data(), static_cast<UINT32>(frame.size()),
                                             &flags),
                      VEK_SUCCESS);
        }
    }

    // One flag serves all runs of a test. StopAfter leaves it at 1, so a test that starts another
    // run must clear it first or that run may end at once.
    UINT32 stop_ = 0;
    StopAfter stopper_;
};

// A blast file of the given payloads, hex pairs separated by ';'.
class BlastFile {
  public:
    explicit BlastFile(const std::vector<std::vector<UINT8>> &Payloads) {
        // Must be a writable array: mkstemp replaces the X characters in place, and the final name
        // is copied to path_ only after that call.
        char name[] = "/tmp/vek-blast-XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        std::FILE *file = fdopen(fd, "w");
        for (const auto &payload : Payloads) {
            // A payload of 0x11 0x22 becomes the line "11 22 ;". Closing the stream also closes
            // the descriptor, and the file stays on disk until the object is destroyed, so the
            // object must outlive every use of Path().
            for (UINT8 byte : payload) std::fprintf(file, "%02X ", byte);
            std::fprintf(file, ";\n");
        }
        std::fclose(file);
    }
    ~BlastFile() { std::remove(path_.c_str()); }
    const char *Path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// ---- Blast templates ------------------------------------------------------------------------------------------------

TEST_F(Blast, FileTemplatesAreLoadedInTheFilesOrderAndWrap) {
    Open();
    node_->FunctionTable.ToskFuncCustomBlastTransmit = CustomBlastStub;
    const std::vector<std::vector<UINT8>> payloads = {std::vector<UINT8>(40, 0x11), std::vector<UINT8>(70, 0x22)};
    BlastFile file(payloads);
    params_->PacketFormat = 0xFFFFFFFFFF020003ull;
    // Matches neither payload length, 40 or 70, so the later check shows that the caller's value
    // survives the loading of templates of other sizes.
    params_->PacketSize = 1000;
    params_->PacketsToSend = 5;
    g_custom_blast_calls = 0;
    EXPECT_EQ(_ToskGenericTestBlastTransmit(node_, params_, nullptr, nullptr, file.Path(), &stop_), VEK_SUCCESS);
    EXPECT_EQ(g_custom_blast_calls, 1u);
    EXPECT_EQ(params_->PacketSize, 1000u) << "restored";
    EXPECT_EQ(node_->CurrentTestStatus, 5u);
    const UINT32 header = ToskGetHeaderSize(node_, 2);
    const auto &templates = Function().BlastTemplates;
    ASSERT_EQ(templates.size(), 5u);
    for (size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(i);
        // Five templates from two payloads: indices 0, 2 and 4 hold the 0x11 payload, 1 and 3 the
        // 0x22 one.
        const std::vector<UINT8> &payload = payloads[i % 2];
        // The length check must come first, because it keeps the iterators below inside the frame.
        // Bytes after the payload are not compared, so a longer frame passes.
        ASSERT_GE(templates[i].size(), header + payload.size());
        EXPECT_EQ(std::vector<UINT8>(templates[i].begin() + header, templates[i].begin() + header + payload.size()),
                  payload);
    }
}

TEST_F(Blast, TemplatesFitTheirBuffersWhateverPacketSizeSays) {
    // At 17000 bytes the payload is shorter than the PacketSize of 20000 in the second case, so
    // there PacketSize alone would not cut it down.
    const std::vector<std::vector<UINT8>> payloads = {std::vector<UINT8>(17000, 0x5A)};
    BlastFile file(payloads);
    const struct {
        UINT64 Format;
        UINT32 PacketSize;
        const char *Path;
    } cases[] = {
        {0xFFFFFFFFFF020003ull, 8, nullptr},          // smaller than the headers: no payload, no wrap
        {0xFFFFFFFFFF020003ull, 20000, nullptr},      // larger than any buffer
        {0xFFFFFFFFFF020000ull, 8, nullptr},          // built frames
        {0xFFFFFFFFFF020003ull, 100, "/nonexistent"},  // no file: nothing loaded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.PacketSize);
        Reopen();
        node_->FunctionTable.ToskFuncCustomBlastTransmit = CustomBlastStub;
        params_->PacketFormat = c.Format;
        params_->PacketSize = c.PacketSize;
        params_->PacketsToSend = 2;
        EXPECT_EQ(_ToskGenericTestBlastTransmit(node_, params_, nullptr, nullptr, c.Path != nullptr ? c.Path : file.Path(),
                                                &stop_),
                  VEK_SUCCESS);
        const auto &templates = Function().BlastTemplates;
        // A null Path selects the temporary file, so only the unreadable path gets here. The blast
        // still reports success in that case, with no template loaded.
        if (c.Path != nullptr) {
            EXPECT_TRUE(templates.empty());
            continue;
        }
        ASSERT_EQ(templates.size(), 2u);
        for (const auto &frame : templates) {
            // 14 bytes is an Ethernet header: two 6-byte addresses and the 2-byte type. Even a
            // PacketSize of 8 must not give a frame shorter than that.
            EXPECT_GE(frame.size(), 14u);
            EXPECT_LE(frame.size(), TOSK_MAX_PACKET_SIZE);
        }
    }
    // Opening again drops the stub from the function table, so this call finds no custom blast to
    // hand over to.
    Reopen();
    EXPECT_EQ(_ToskGenericTestBlastTransmit(node_, params_, nullptr, nullptr, nullptr, &stop_), kNotImplemented);
}

// ---- Custom blast ------------------------------------------------------------------------------------------------------

TEST_F(Blast, CustomBlastSendsEveryTemplateOnEveryQueueUntilTheCallbackStopsIt) {
    module_.TxQueues = 2;
    module_.RxQueues = 2;
    Open();
    std::vector<UINT8> frame = Frame(100);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VekLoadBlastPacket(node_->AdapterHandle, frame.data(), static_cast<UINT32>(frame.size())), VEK_SUCCESS);
    }
    StopByCallback(4);
    EXPECT_EQ(_ToskCustomBlastTransmit(node_, params_, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(stop_, 1u);
    EXPECT_EQ(stopper_.Left, 0) << "the callback ran every pass until it stopped the test";
    // The number of passes is not fixed, so the checks work from the calls counted. Each call
    // sends all three templates on one queue: 6 calls would mean 18 frames in total and 9 waiting
    // on each queue.
    const int calls = module_.Calls[192];
    EXPECT_GT(calls, 0);
    EXPECT_EQ(calls % 2, 0) << "whole passes over both queues";
    EXPECT_EQ(Stats().PacketsTransmitted, static_cast<UINT64>(calls) * 3);
    EXPECT_EQ(Function().Rx[0].size(), static_cast<size_t>(calls / 2 * 3));
    EXPECT_EQ(Function().Rx[1].size(), static_cast<size_t>(calls / 2 * 3));
}

TEST_F(Blast, CustomBlastWithoutTransmitQueueLoopsWithoutSending) {
    module_.TxQueues = 0;
    Open();
    // With no queue to send on, the loop must still run the callback, since nothing else would set
    // the flag and end the test.
    StopByCallback(5);
    EXPECT_EQ(_ToskCustomBlastTransmit(node_, params_, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[192], 0);
    EXPECT_EQ(Stats().PacketsTransmitted, 0u);
    EXPECT_EQ(_ToskCustomBlastTransmit(node_, params_, nullptr, nullptr), VEK_INVALID_PARAMETER) << "no stop flag";
    Reopen([](vektest::TestModule &m) {
        m.Loop.NoLink = true;
        m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;  // an internal loopback counts as link
    });
    // The run above left the flag at 1. It is cleared so that the missing link, and not an early
    // stop, decides the result.
    stop_ = 0;
    EXPECT_EQ(_ToskCustomBlastTransmit(node_, params_, nullptr, &stop_), kNoLink);
}

// ---- Multi-queue receive ------------------------------------------------------------------------------------------------

TEST_F(Blast, MultiQueueReceiveCountsPerEnabledQueue) {
    module_.TxQueues = 4;
    module_.RxQueues = 4;
    Open();
    // The loopback puts each frame on the receive queue with the same number, so 3, 2 and 4 frames
    // are waiting before the receive starts. Queue 1 has frames but is not enabled, which tells
    // skipping apart from finding nothing.
    SendOn(0, 3);
    SendOn(1, 2);
    SendOn(2, 4);
    ASSERT_EQ(ToskEnableMultiQueueReceiveOnQueue(node_, 0), VEK_SUCCESS);
    ASSERT_EQ(ToskEnableMultiQueueReceiveOnQueue(node_, 2), VEK_SUCCESS);
    StopByCallback(3);
    Console(0x20);
    EXPECT_EQ(_ToskGenericMultiQueueReceive(node_, &stop_), VEK_SUCCESS);
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node_, 0), 3u);
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node_, 1), 0u);
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node_, 2), 4u);
    EXPECT_NE(Written().find("Queue 2 has 4 packets\n"), std::string::npos);
    EXPECT_NE(Written().find("Skipping receive on queue 1 - it's not marked in use\n"), std::string::npos);
    EXPECT_EQ(module_.Calls[50], 1) << "receive resources freed";
    // Queue 1 ends empty although its count is 0: its two frames were discarded, not received. An
    // empty queue is therefore no proof of a receive, and the counts above are what matter.
    EXPECT_TRUE(Function().Rx[1].empty());
    // The walk selects one queue after another, so it has to put queue 0 back for later calls that
    // use the current queue.
    EXPECT_EQ(VekGetCurrentRxQueue(node_->AdapterHandle), 0u);
    EXPECT_EQ(VekGetCurrentTxQueue(node_->AdapterHandle), 0u);
}

TEST_F(Blast, MultiQueueReceiveWithNoQueueEnabledOnlySkips) {
    module_.RxQueues = 2;
    Open();
    SendOn(0, 2);
    StopByCallback(3);
    Console(0x20);
    EXPECT_EQ(_ToskGenericMultiQueueReceive(node_, &stop_), VEK_SUCCESS);
    const std::string written = Written();
    EXPECT_EQ(written.find("Attempting receive"), std::string::npos);
    EXPECT_GE(Count(written, "Skipping receive on queue 0 - it's not marked in use\n"), 2u);
    // Equal counts show that a pass is never cut short between queues: a stop set by the callback
    // takes effect only once both queues have been visited.
    EXPECT_EQ(Count(written, "Skipping receive on queue 0"), Count(written, "Skipping receive on queue 1"));
    EXPECT_EQ(module_.Calls[61], 0);
}

TEST_F(Blast, MultiQueueReceiveWalksNoFurtherThanTheNodesQueueArray) {
    module_.RxQueues = 2;
    Open();
    // Raised only after Open, when the node's array already has its two entries. The walk must
    // keep to the smaller number, so it visits queues 0 and 1 and never indexes entry 2.
    module_.RxQueues = 6;  // the adapter reports more queues than the node knew at open
    ToskEnableMultiQueueReceiveOnQueue(node_, TOSK_ALL_QUEUES_ON);
    StopByCallback(3);  // once in the link poll, then at the start of each pass
    Console(0x20);
    EXPECT_EQ(_ToskGenericMultiQueueReceive(node_, &stop_), VEK_SUCCESS);
    EXPECT_NE(Written().find("Attempting receive on queue 1\n"), std::string::npos);
    EXPECT_EQ(Written().find("on queue 2"), std::string::npos);
}

// ---- The threaded lock-step engine -----------------------------------------------------------------------------------

TEST_F(Blast, ThreadCountIsTheSmallestOfQueuesThreadsAndCpus) {
    // In the first row the smallest of 8 threads, 4 receive queues, 2 transmit queues and 16 CPUs
    // is 2. With threading off the answer is 1 whatever the rest says, and it never falls below 1.
    // The CPU count is set high so that it is not the limit in any row.
    const struct {
        BOOLEAN Enabled;
        UINT32 Threads, RxQueues, TxQueues;
        UINT32 Workers;
    } cases[] = {
        {1, 8, 4, 2, 2},
        {0, 8, 4, 4, 1},
        {1, 1, 4, 4, 1},
        {1, 8, 0, 0, 1},  // an adapter that reports no queue still has one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Threads);
        TearDown();
        module_ = vektest::TestModule{};
        SetUp();
        module_.RxQueues = c.RxQueues;
        module_.TxQueues = c.TxQueues;
        OpenOn(R"(, "cpus": 16)");
        params_->EnableThreadedTxrx = c.Enabled;
        params_->Threads = c.Threads;
        EXPECT_EQ(ToskGetTxrxThreadCount(node_, params_), c.Workers);
    }
}

TEST_F(Blast, ThreadContextsAreSetUpAndReleasedWhole) {
    Open();
    VEK_SPIN_LOCK lock;
    // The set-up returns one context for each worker and hangs the matching queue records on the
    // node. The lock is the caller's: it is passed in unset, and the caller frees it after
    // releasing the contexts.
    TOSK_THREAD_CONTEXT *contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 3);
    ASSERT_NE(contexts, nullptr);
    ASSERT_NE(node_->MultiQueueStats, nullptr);
    // MultiQueueStats is an untyped pointer to an array with one record per worker, so index i
    // here belongs to the same worker as contexts[i].
    auto *queues = static_cast<TOSK_QUEUE_CONTEXT *>(node_->MultiQueueStats);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(queues[i].TxBuffer, nullptr);
        EXPECT_NE(queues[i].RxBuffer, nullptr);
        ASSERT_NE(queues[i].PacketInfoCopy, nullptr);
        EXPECT_EQ(std::memcmp(queues[i].PacketInfoCopy, node_->PacketInfo, sizeof(TOSK_PACKET_INFO)), 0);
        EXPECT_EQ(contexts[i].Node, nullptr) << "the caller fills the contexts";
    }
    EXPECT_EQ(_ToskAllocateAndInitializeThreadContexts(node_, &lock, 2), nullptr) << "a second set-up would lose the first";
    // Takes the same count as the set-up, so that every record's buffers are released. It also
    // clears MultiQueueStats; while that is set, the next set-up is refused.
    _ToskFreeThreadContexts(node_, contexts, 3);
    EXPECT_EQ(node_->MultiQueueStats, nullptr);
    VekFreeSpinLock(&lock);

    // A buffer that cannot be had leaves nothing behind (the sanitizer build checks for leaks).
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 2);
    // Reset before any check, so that a failing assertion cannot leave the refusal on for later
    // tests.
    g_refused_size = 0;
    EXPECT_EQ(contexts, nullptr);
    EXPECT_EQ(node_->MultiQueueStats, nullptr);
    VekFreeSpinLock(&lock);
}

TEST_F(Blast, LockStepWorkersSendOnTheirOwnQueuesToDerivedAddresses) {
    module_.TxQueues = 2;
    module_.RxQueues = 2;
    Open();
    params_->EnableThreadedTxrx = 1;
    params_->Threads = 2;
    params_->PacketsToSend = 3;
    params_->PacketsToReceive = 3;
    EXPECT_EQ(_ToskGenericThreadedTransmitAndReceive(node_, params_, nullptr, 0, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(node_->MultiQueueStats, nullptr) << "released";
    std::vector<UINT32> queues = Loop().TxQueues;
    // Only the first worker is held to its full three frames; the second may end sooner. The
    // totals are therefore compared with the sends recorded and not with a fixed 6.
    EXPECT_EQ(std::count(queues.begin(), queues.end(), 0u), 3);
    EXPECT_GE(std::count(queues.begin(), queues.end(), 1u), 1);
    EXPECT_EQ(Stats().PacketsTransmitted, queues.size());
    EXPECT_EQ(Stats().PacketsReceived, queues.size()) << "each worker took its own frames back";

    // The workers' addresses, read while the contexts stand.
    VEK_SPIN_LOCK lock;
    TOSK_THREAD_CONTEXT *contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 2);
    ASSERT_NE(contexts, nullptr);
    UINT8 base[6] = {0x02, 0x33, 0x40, 0x00, 0x00, 0x01};
    // Filled by hand because the set-up leaves the contexts blank. The workers share params_, base
    // and stop_ through pointers, which is sound for the local base because the call below returns
    // only after the threads have ended.
    for (UINT32 i = 0; i < 2; ++i) contexts[i] = {node_, params_, base, i, 0, nullptr, 0, &stop_, 0};
    stop_ = 0;
    EXPECT_EQ(_ToskCreateAndWaitForThreads(_ToskGenericTransmitReceiveThread, contexts, 2), VEK_SUCCESS);
    auto *records = static_cast<TOSK_QUEUE_CONTEXT *>(node_->MultiQueueStats);
    // The worker's index is added to the third byte of the base address: 0x40 + 0 and 0x40 + 1.
    // Each worker thus has an address of its own.
    EXPECT_EQ(records[0].MacAddress[2], 0x40);
    EXPECT_EQ(records[1].MacAddress[2], 0x41);
    EXPECT_EQ(contexts[0].Status, VEK_SUCCESS);
    EXPECT_EQ(contexts[1].Status, VEK_SUCCESS);
    _ToskFreeThreadContexts(node_, contexts, 2);
    VekFreeSpinLock(&lock);
    EXPECT_EQ(node_->MultiQueueStats, nullptr);
}

TEST_F(Blast, LockStepWorkerWhoseFrameNeverReturnsEndsAfterOneWait) {
    module_.Loop.DropAll = true;
    Open();
    params_->PacketsToSend = 3;
    VEK_SPIN_LOCK lock;
    TOSK_THREAD_CONTEXT *contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 1);
    ASSERT_NE(contexts, nullptr);
    contexts[0] = {node_, params_, node_->PermanentNetAddress, 0, 0, nullptr, 0, &stop_, 0};
    Console(0x900000);
    const double ms = Millis([&] { _ToskCreateAndWaitForThreads(_ToskGenericTransmitReceiveThread, contexts, 1); });
    EXPECT_EQ(contexts[0].Status, kMissing);
    // The bounds allow one receive wait of about 200 ms but not two. Together with the single
    // frame sent out of the three asked, they show that the worker gives up after the first loss.
    EXPECT_GE(ms, 200.0);
    EXPECT_LT(ms, 400.0);
    EXPECT_EQ(Loop().Sent, 1u);
    EXPECT_NE(Written().find("Expected packet not received, total rx packets so far: 0\n"), std::string::npos);
    _ToskFreeThreadContexts(node_, contexts, 1);
    VekFreeSpinLock(&lock);

    // Told to go on, it sends again after the missing frame.
    params_->ContinueOnMissingPacket = 1;
    contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 1);
    ASSERT_NE(contexts, nullptr);
    contexts[0] = {node_, params_, node_->PermanentNetAddress, 0, 0, nullptr, 0, &stop_, 0};
    _ToskCreateAndWaitForThreads(_ToskGenericTransmitReceiveThread, contexts, 1);
    EXPECT_EQ(contexts[0].Status, kMissing);
    // The count runs on from the first part: 1 frame there and all 3 here. The worker still
    // reports the missing frames in its status, although it kept sending.
    EXPECT_EQ(Loop().Sent, 4u);
    _ToskFreeThreadContexts(node_, contexts, 1);
    VekFreeSpinLock(&lock);
}

TEST_F(Blast, LockStepWorkerEndsWithTheFailedTransmitsStatus) {
    // Set before Open, so the failure is in place when the worker first transmits. The worker has
    // to pass FailStatus on unchanged and not replace it with a status of its own, such as the one
    // for a missing frame.
    module_.FailSlot = 57;
    module_.FailStatus = 0xC5DA2019u;
    Open();
    VEK_SPIN_LOCK lock;
    TOSK_THREAD_CONTEXT *contexts = _ToskAllocateAndInitializeThreadContexts(node_, &lock, 1);
    ASSERT_NE(contexts, nullptr);
    contexts[0] = {node_, params_, node_->PermanentNetAddress, 0, 0, nullptr, 0, &stop_, 0};
    _ToskCreateAndWaitForThreads(_ToskGenericTransmitReceiveThread, contexts, 1);
    EXPECT_EQ(contexts[0].Status, 0xC5DA2019u);
    _ToskFreeThreadContexts(node_, contexts, 1);
    VekFreeSpinLock(&lock);
}

}  // namespace diag_tosk_blast_test
}  // namespace looptest
