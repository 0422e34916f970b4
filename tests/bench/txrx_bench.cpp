// Frames per second through the test module's MAC loopback: the same-packet transmit-and-receive test (ring
// rounds, every frame received and compared) and two threaded lock-step workers on their own queues.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "tosktxrxtests.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"

namespace {

// Measures transmit and receive through MAC loopback on one simulated function, so the adapter
// gets its own frames back. LoopbackBench loads the machine, installs the test module, opens the
// node and allocates the parameters; each benchmark adjusts those and starts runs of 1000 frames.
// One benchmark uses a single queue and the same-packet test, the other two queues and two worker
// threads. Both clear the adapter's statistics before a run, check them after it, and hand their
// total to Report.
constexpr UINT64 kFramesPerRun = 1000;

struct LoopbackBench {
    // The module is installed by address and must outlive that installation; the destructor body
    // uninstalls it before the member is destroyed.
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;
    TOSK_TXRX_PARAMETERS *Params = nullptr;

    // Queues sets both the transmit and the receive count, and the threaded benchmark passes 2 to
    // match its two workers.
    explicit LoopbackBench(UINT32 Queues) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        Module.TxQueues = Queues;
        Module.RxQueues = Queues;
        Module.TxResourceAllocation = 256;
        // Descriptor and tables are process-wide, so they are reset before connecting to the new
        // machine.
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(
            R"({"cpus": 8, "functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        // The module goes in after the driver connection and before the list is generated, so
        // listing and opening already run with it installed.
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, Node) != VEK_SUCCESS) std::abort();
        Params = ToskAllocateTxrxParametersStructure(TRUE);
        if (Params == nullptr) std::abort();
        Params->PacketSize = 64;
        // Verification at 100 percent puts the comparison of received data inside the measured
        // time.
        Params->PacketVerifyPercentage = 100;
        Params->VerifyReceiveData = 1;
        Params->TxPacketPacingDisabled = 1;
        // The link was found once (and the loopback mode cached); each run goes straight to its frames.
        _ToskCheckForValidLinkState(Node);
        // The real link check has to come before this replacement, because the stub returns TRUE
        // without reading the link or storing anything.
        Node->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *, UINT32,
                                                               BOOLEAN) -> BOOLEAN { return TRUE; };
    }
    ~LoopbackBench() {
        // The parameters come from a library allocation separate from the adapter list, so freeing
        // the list does not cover them.
        _VekFreeMemory(Params, __FILE__, __LINE__);
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void Report(benchmark::State &State, UINT64 Frames) {
    // The total is divided by the elapsed time: 50 iterations of 1000 frames in half a second
    // would show 100,000.
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(Frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(Frames));
}

void BM_SamePacketTransmitAndReceive(benchmark::State &State) {
    LoopbackBench bench(1);
    UINT64 frames = 0;
    for (auto _ : State) {
        // The test below wants exactly 1000 good packets, so counts from the previous run must not
        // remain.
        ToskClearAdapterStatistics(bench.Node);
        bench.Params->PacketsToSend = kFramesPerRun;
        UINT32 stop = 0;
        const VEK_STATUS status = _ToskGenericTransmitAndReceiveSamePacket(
            bench.Node, bench.Params, bench.Node->PermanentNetAddress, 0, nullptr, &stop);
        // The exact comparison also catches a run that returns success but lost or damaged a
        // frame.
        if (status != VEK_SUCCESS || bench.Node->DiagsStats.GoodPackets != kFramesPerRun) {
            State.SkipWithError("the same-packet run failed");
            break;
        }
        frames += kFramesPerRun;
    }
    Report(State, frames);
}
BENCHMARK(BM_SamePacketTransmitAndReceive)->Unit(benchmark::kMillisecond);

void BM_ThreadedLockStepTwoWorkers(benchmark::State &State) {
    LoopbackBench bench(2);
    bench.Params->EnableThreadedTxrx = 1;
    // Two workers need the two queues requested from the fixture above, one for each.
    bench.Params->Threads = 2;
    UINT64 frames = 0;
    for (auto _ : State) {
        ToskClearAdapterStatistics(bench.Node);
        bench.Params->PacketsToSend = kFramesPerRun;
        // The receive target is set along with the send target, unlike in the same-packet run.
        bench.Params->PacketsToReceive = kFramesPerRun;
        UINT32 stop = 0;
        const VEK_STATUS status =
            _ToskGenericThreadedTransmitAndReceive(bench.Node, bench.Params, nullptr, 0, nullptr, &stop);
        const UINT64 received = bench.Node->DiagsStats.PacketsReceived;
        // More than 1000 frames may arrive in total, so only a shortfall is an error, and the
        // actual count rather than the constant is added to the total.
        if (status != VEK_SUCCESS || received < kFramesPerRun) {
            State.SkipWithError("the threaded lock-step run failed");
            break;
        }
        frames += received;
    }
    Report(State, frames);
}
BENCHMARK(BM_ThreadedLockStepTwoWorkers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
