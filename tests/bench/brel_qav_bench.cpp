// The m141's one-queue shaping test (id 51) whole through the dispatcher on the simulated m141: about five virtual
// seconds of traffic shaped to 25 % of 1 Gb/s, every frame through the transmit scheduler. The counter
// `cpu_s_per_virtual_s` is the processor time the run costs per virtual second of shaped traffic.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>
#include <string>

#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekidentity.h"
#include "vekos.h"

namespace {

void BM_M141ShapedQueue(benchmark::State &State) {
    Global_VekDeviceFileDescriptor = -1;
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    _VekClearAdapterTable();
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5F",
        "model": "m141", "otp": "builtin:station", "firmware": {"fwsm": "0x8002"},
        "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}]}]})");
    if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
    TOSK_ADAPTER_NODE *list = nullptr;
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) std::abort();
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr || ToskInitializeAdapter(0xE0000000, node) != VEK_SUCCESS) std::abort();
    double cpu = 0, simulated = 0;
    for (auto _ : State) {
        const std::clock_t started = std::clock();
        const uint64_t virtual_start = sim::now_ns();
        UINT32 stop = 0;
        if (ToskPerformDiagnosticTest(node, nullptr, 0, 51, &stop, nullptr, nullptr) != VEK_SUCCESS) {
            State.SkipWithError("the shaping test failed");
            break;
        }
        simulated += static_cast<double>(sim::now_ns() - virtual_start) / 1e9;
        cpu += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    }
    if (simulated > 0) {
        State.counters["virtual_s"] = simulated / static_cast<double>(State.iterations());
        State.counters["cpu_s_per_virtual_s"] = cpu / simulated;
    }
    ToskFreeAdapterList(&list);
    sim::load_default_machine();
}
BENCHMARK(BM_M141ShapedQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
