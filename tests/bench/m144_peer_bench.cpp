// Frames per second of the dual-adapter sender and responder on two functions of the simulated quad-port card
// ("m144") through module 0, their wire ends joined by a cable: each frame sent through the sender's ring, across
// the cable into the responder's ring, echoed back the same way and compared. Each run is the whole test: both
// ports started for it, then its frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT64 kFramesPerRun = 1000;

std::string Function(const std::string &Location, const std::string &Far) {
    return R"({"location": ")" + Location +
           R"(", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4",
              "model": "m144", "nvm": "builtin:m144-placeholder-serial", "link_partner": {}, "wire": ")" +
           Far + "\"}";
}

struct JoinedPorts {
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Nodes[2] = {};
    TOSK_TXRX_PARAMETERS Params{};

    explicit JoinedPorts(UINT32 FrameSize) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [)" + Function("0000:03:00.0", "0000:03:00.1") + ", " +
                          Function("0000:03:00.1", "0000:03:00.0") + "]}");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        for (UINT32 i = 0; i < 2; ++i) {
            Nodes[i] = ToskGetNthAdapter(List, i);
            if (Nodes[i] == nullptr || ToskInitializeAdapter(0xE0000000, Nodes[i]) != VEK_SUCCESS) std::abort();
        }
        Params.PacketFormat = 0xFFFFFFFFFF020000ull;
        Params.PacketSize = FrameSize;
        Params.PacketVerifyPercentage = 100;
        Params.VerifyReceiveData = TRUE;
        Params.ClearStatsCounts = TRUE;
        Params.TxPacketPacingDisabled = TRUE;
    }
    ~JoinedPorts() {
        ToskFreeAdapterList(&List);
        sim::load_default_machine();
    }
};

void BM_M144DualAdapter(benchmark::State &State) {
    JoinedPorts ports(static_cast<UINT32>(State.range(0)));
    UINT64 frames = 0;
    for (auto _ : State) {
        ports.Params.PacketsToSend = kFramesPerRun;
        const VEK_STATUS status = _ToskGenericTestDualAdapterSenderResponder(ports.Nodes[0], ports.Nodes[1],
                                                                            &ports.Params, nullptr, 0, nullptr, nullptr);
        if (status != VEK_SUCCESS || ports.Nodes[0]->DiagsStats.PacketsReceived != kFramesPerRun) {
            State.SkipWithError("the dual-adapter run failed");
            break;
        }
        frames += kFramesPerRun;
    }
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
    State.SetBytesProcessed(static_cast<int64_t>(frames) * State.range(0));
}
BENCHMARK(BM_M144DualAdapter)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
