// The IPsec offload test through the test module's loopback: 1500 frames rotating over 256 security associations,
// each given its integrity value on transmit, checked on receive and compared with the frame sent.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pci_i.h"
#include "simapi.h"
#include "toskfeaturetests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestbackend_offload.h"
#include "vektestmodule.h"

namespace {

struct IpSecBench {
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;
    TOSK_TXRX_PARAMETERS *Params = nullptr;
    VEK_LINK_SETTINGS Settings{};

    explicit IpSecBench(UINT32 FrameSize) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        Module.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x7FFFFFFF);
        Module.SaCount = 256;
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
        Params->PacketVerifyPercentage = 100;
        Settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    }
    ~IpSecBench() {
        _VekFreeMemory(Params, __FILE__, __LINE__);
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void BM_IpSecOffload(benchmark::State &State) {
    IpSecBench bench(static_cast<UINT32>(State.range(0)));
    UINT64 frames = 0;
    for (auto _ : State) {
        const VEK_STATUS status =
            bench.Node->FunctionTable.ToskFuncTestIpSecOffload(bench.Node, bench.Params, &bench.Settings, nullptr);
        if (status != VEK_SUCCESS) {
            State.SkipWithError("the IPsec test failed");
            break;
        }
        frames += TOSK_IPSEC_TEST_FRAMES;
    }
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_IpSecOffload)->Arg(128)->Arg(1400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
