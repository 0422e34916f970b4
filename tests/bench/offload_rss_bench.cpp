// The RSS test through the test module's steering loopback: one run over a 512-entry redirection table sends 512
// frames of the flow table, each hashed, steered to its queue and checked for queue, RSS type and hash.
#include <benchmark/benchmark.h>

#include "toskflowtests.h"
#include "offload_bench.h"

namespace {

constexpr UINT32 kEntries = 512;

struct RssBench : OffloadBenchNode {
    RssBench() : OffloadBenchNode([](vektest::TestModule &m) {
        m.RxQueues = 8;
        m.Steering.RssQueues = 8;
        m.Steering.RedirectionEntries = kEntries;
    }) {
        Params->EnableOffloads = VEK_OFFLOAD_RSS;
    }
};

void BM_RssOffload(benchmark::State &State) {
    RssBench bench;
    UINT64 frames = 0;
    for (auto _ : State) {
        const VEK_STATUS status = bench.Node->FunctionTable.ToskFuncTestRss(bench.Node, bench.Params, &bench.Settings, nullptr);
        if (status != VEK_SUCCESS) {
            State.SkipWithError("the RSS test failed");
            break;
        }
        frames += kEntries;
    }
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_RssOffload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
