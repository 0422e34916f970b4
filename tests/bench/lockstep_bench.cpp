// Frames per second of the main lock-step engine through the test module's MAC loopback: 64- and 1514-byte
// frames, every byte compared, and the share of a gigabit link's line rate.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "line_rate.h"
#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"

namespace {

// Serves as both the number of frames asked for and the number of compare passes a run must show
// to count as good.
constexpr UINT64 kFramesPerRun = 1000;
constexpr double kLinkBitsPerSecond = 1e9;  // the test module's link, as a gigabit one

// Owns the whole set-up for one frame size: test module, adapter list, opened node and engine
// parameters. The constructor aborts on failure, so a constructed object is ready to run.
struct LoopbackBench {
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;
    TOSK_TXRX_PARAMETERS *Params = nullptr;

    explicit LoopbackBench(UINT32 FrameSize) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        // The descriptor, mode flag and tables are process-wide; resetting them lets each new
        // bench connect and enumerate from a clean start, whatever ran before it.
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        // The module has to be in place before the list is generated and the adapter initialized.
        // It is a member, so it outlives its installation.
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, Node) != VEK_SUCCESS) std::abort();
        Params = ToskAllocateTxrxParametersStructure(TRUE);
        if (Params == nullptr) std::abort();
        Params->PacketSize = FrameSize;
        // Verification must stay on: BM_LockStep accepts a run only if DataComparePasses reaches
        // the full frame count.
        Params->PacketVerifyPercentage = 100;
        Params->VerifyReceiveData = 1;
        Params->TxPacketPacingDisabled = 1;
        // The link was found once; each run goes straight to its frames.
        Node->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *, UINT32,
                                                               BOOLEAN) -> BOOLEAN { return TRUE; };
    }
    // The adapter list goes while the module is still installed, and the default machine returns
    // last. Module itself is destroyed only after this body ends.
    ~LoopbackBench() {
        _VekFreeMemory(Params, __FILE__, __LINE__);
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void BM_LockStep(benchmark::State &State) {
    LoopbackBench bench(static_cast<UINT32>(State.range(0)));
    UINT64 frames = 0;
    for (auto _ : State) {
        // The pass count is checked for equality with one run's frames; without clearing, a second
        // run would show 2000 and fail.
        ToskClearAdapterStatistics(bench.Node);
        bench.Params->PacketsToSend = kFramesPerRun;
        const VEK_STATUS status = _ToskGenericTestTransmitAndReceiveLockStep(
            bench.Node, bench.Params, bench.Node->PermanentNetAddress, 0, nullptr, nullptr);
        if (status != VEK_SUCCESS || bench.Node->DiagsStats.DataComparePasses != kFramesPerRun) {
            State.SkipWithError("the lock-step run failed");
            break;
        }
        // Reached only after a good run, so a failed one adds nothing to the rates.
        frames += kFramesPerRun;
    }
    // At 1 Gb/s a 1514-byte frame takes 1538 bytes on the wire, about 81274 frames per second; a
    // 64-byte one takes 88, about 1.42 million.
    benchline::ReportLineRate(State, frames, static_cast<uint32_t>(State.range(0)), kLinkBitsPerSecond);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
    State.SetBytesProcessed(static_cast<int64_t>(frames) * State.range(0));
}
BENCHMARK(BM_LockStep)->Arg(64)->Arg(512)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
