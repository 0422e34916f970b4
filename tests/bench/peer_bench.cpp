// Frames per second of the dual-adapter sender and responder on two test-module functions with joined ends: each
// frame sent, received and echoed by the responder, received back and compared.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"

namespace {

// Measures the dual-adapter sender and responder in runs of 1000 frames. JoinedPair builds a
// simulated machine with two functions, installs a test module that joins them to each other, and
// opens both as adapter nodes. The benchmark then passes the two nodes and one shared parameter
// block to each run, checks the result and adds up the frames. Construction and teardown stay
// outside the timed loop.
constexpr UINT64 kFramesPerRun = 1000;

struct JoinedPair {
    // Installed by address, so it has to stay alive until the destructor has uninstalled it;
    // members are destroyed only after the destructor body has run.
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Nodes[2] = {};
    TOSK_TXRX_PARAMETERS Params{};

    explicit JoinedPair(UINT32 FrameSize) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.PeerTests.Enabled = true;
        for (UINT32 i = 0; i < 2; ++i) {
            // The key's bus 1, device 0 and function i match the locations in the machine
            // description below. With 1 - i as the peer, function 0 points to 1 and function 1 to
            // 0.
            vektest::TestModule::Function &function = Module.Functions[vektest::FunctionKey(1, 0, i)];
            function.OwnMac = true;
            // The last byte is 0x10 or 0x11, so the two ends have different addresses; the leading
            // 0x02 marks them as locally administered unicast.
            function.Mac = {0x02, 0x50, 0x45, 0x45, 0x52, static_cast<UINT8>(0x10 + i)};
            function.Wired = true;
            function.Peer = vektest::FunctionKey(1, 0, 1 - i);
        }
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        // The tables are process-wide, so they are emptied before a new machine is loaded and
        // listed.
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [
            {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"},
            {"location": "0000:01:00.1", "vendor": "0x7357", "device": "0x2468"}]})");
        // A constructor has no benchmark state to report an error through, so a failed setup ends
        // the process.
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        for (UINT32 i = 0; i < 2; ++i) {
            Nodes[i] = ToskGetNthAdapter(List, i);
            if (Nodes[i] == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, Nodes[i]) != VEK_SUCCESS) std::abort();
            // The link was found once; each run goes straight to its frames.
            Nodes[i]->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *, UINT32,
                                                                       BOOLEAN) -> BOOLEAN { return TRUE; };
        }
        Params.PacketFormat = 0xFFFFFFFFFF020000ull;
        Params.PacketSize = FrameSize;
        // Verification is set to 100 percent, so the measured time includes comparing the frames.
        Params.PacketVerifyPercentage = 100;
        Params.VerifyReceiveData = TRUE;
        // The check after each run wants exactly 1000 received frames, which can only hold on
        // every iteration if the counters start again from zero.
        Params.ClearStatsCounts = TRUE;
        Params.DontResetAdapter = TRUE;
        Params.TxPacketPacingDisabled = TRUE;
    }
    ~JoinedPair() {
        // The nodes are freed while the test module is still installed, and the default machine is
        // restored last for whatever runs next.
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void BM_DualAdapter(benchmark::State &State) {
    JoinedPair pair(static_cast<UINT32>(State.range(0)));
    UINT64 frames = 0;
    for (auto _ : State) {
        pair.Params.PacketsToSend = kFramesPerRun;
        const VEK_STATUS status = _ToskGenericTestDualAdapterSenderResponder(pair.Nodes[0], pair.Nodes[1], &pair.Params,
                                                                            nullptr, 0, nullptr, nullptr);
        // A good status is not enough: a run that lost or repeated frames on the first node also
        // counts as failed.
        if (status != VEK_SUCCESS || pair.Nodes[0]->DiagsStats.PacketsReceived != kFramesPerRun) {
            State.SkipWithError("the dual-adapter run failed");
            break;
        }
        frames += kFramesPerRun;
    }
    // kIsRate divides the total by the elapsed time. A frame counts once although it travels out
    // and back, so 1514-byte frames add 1,514,000 bytes per iteration, not double.
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
    State.SetBytesProcessed(static_cast<int64_t>(frames) * State.range(0));
}
BENCHMARK(BM_DualAdapter)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
