// The IPsec offload test through the test module's loopback: 1500 frames rotating over 256 security associations,
// each given its integrity value on transmit, checked on receive and compared with the frame sent.
#include <benchmark/benchmark.h>

#include "toskfeaturetests.h"
#include "offload_bench.h"

namespace {

struct IpSecBench : OffloadBenchNode {
    explicit IpSecBench(UINT32 FrameSize) : OffloadBenchNode([](vektest::TestModule &m) { m.SaCount = 256; }) {
        Params->PacketSize = FrameSize;
        Params->PacketVerifyPercentage = 100;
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
