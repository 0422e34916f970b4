// The transmit checksum offload test through the test module's offloading loopback: three rounds of 15000 frames
// (IPv4, TCP and UDP checksums inserted and checked against the builder's values).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "pci_i.h"
#include "simapi.h"
#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestbackend_offload.h"
#include "vektestmodule.h"

namespace {

constexpr UINT64 kFramesPerRound = 15000;

struct OffloadBench {
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;
    TOSK_TXRX_PARAMETERS *Params = nullptr;
    VEK_LINK_SETTINGS Settings{};

    explicit OffloadBench(UINT32 FrameSize) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        Module.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x7FFFFFFF);
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, Node) != VEK_SUCCESS) std::abort();
        vektest::FillOffloadBackEnd(Node);
        if (VekInitializeOffloadCapabilities(Node->AdapterHandle) != VEK_SUCCESS) std::abort();
        Params = ToskAllocateTxrxParametersStructure(TRUE);
        if (Params == nullptr) std::abort();
        Params->PacketSize = FrameSize;
        Params->EnableOffloads = VEK_OFFLOAD_IPV4_TX_CHECKSUM;
        Params->TxPacketPacingDisabled = 1;
        Settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    }
    ~OffloadBench() {
        _VekFreeMemory(Params, __FILE__, __LINE__);
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void BM_TxChecksumOffload(benchmark::State &State) {
    OffloadBench bench(static_cast<UINT32>(State.range(0)));
    UINT64 frames = 0;
    for (auto _ : State) {
        bench.Params->PacketsToSend = kFramesPerRound;
        const VEK_STATUS status =
            bench.Node->FunctionTable.ToskFuncTestTxChecksumOffload(bench.Node, bench.Params, &bench.Settings, nullptr);
        if (status != VEK_SUCCESS) {
            State.SkipWithError("the transmit checksum test failed");
            break;
        }
        frames += 3 * kFramesPerRound;
    }
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_TxChecksumOffload)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
