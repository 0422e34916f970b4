// The probing scan through the simulated driver, on a machine with 8 PCI functions. A listing is two
// scans (count, then fill).
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekos.h"

namespace {

// Times PCI bus scans against a simulated machine with eight functions spread over several buses
// and two domains. Each benchmark loads that machine and connects once, outside the timed loop,
// then scans in every iteration and reports an error unless exactly eight functions are found. The
// connection lives in library globals, which both benchmarks share.
void LoadEightFunctions() {
    static const char *const locations[] = {"0000:00:00.0", "0000:00:19.0", "0000:02:00.0", "0000:02:00.1",
                                            "0000:02:00.2", "0000:02:00.3", "0000:05:00.0", "0001:80:03.0"};
    std::string json = R"({"functions": [)";
    for (const char *location : locations) {
        // Only the first entry follows the opening bracket, so it gets no comma; later entries
        // follow a closing brace and do.
        json += std::string(json.back() == '[' ? "" : ",") + R"({"location": ")" + location +
                R"(", "vendor": "C41A", "device": "E0C9"})";
    }
    sim::load_machine(json + "]}");
    // Both benchmarks run in one process, so the descriptor is reset to make this connect start
    // without the one left by the earlier benchmark.
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    VekConnectToDriver();
}

void BM_ProbingScan(benchmark::State &state) {
    LoadEightFunctions();
    for (auto _ : state) {
        UINT32 count = 0;
        VekScanPciBus(nullptr, &count);
        if (count != 8) state.SkipWithError("the scan did not find the 8 functions");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ProbingScan)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State &state) {
    LoadEightFunctions();
    std::vector<VEK_DEVICE_LOCATION> list;
    for (auto _ : state) {
        UINT32 count = 0;
        VekScanPciBus(nullptr, &count);
        // The list must be sized from the counting scan before the second scan writes into it.
        // After the first iteration assign reuses the storage, so allocation hardly enters the
        // timing.
        list.assign(count, VEK_DEVICE_LOCATION{});
        if (VekScanPciBus(list.data(), &count) != VEK_SUCCESS || count != 8) {
            state.SkipWithError("the listing did not find the 8 functions");
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
