// The transmit checksum offload test through the test module's offloading loopback: three rounds of 15000 frames
// (IPv4, TCP and UDP checksums inserted and checked against the builder's values).
#include <benchmark/benchmark.h>

#include <cstring>

#include "toskoffloadtests.h"
#include "offload_bench.h"

namespace {

constexpr UINT64 kFramesPerRound = 15000;

struct OffloadBench : OffloadBenchNode {
    explicit OffloadBench(UINT32 FrameSize) : OffloadBenchNode([](vektest::TestModule &) {}) {
        Params->PacketSize = FrameSize;
        Params->EnableOffloads = VEK_OFFLOAD_IPV4_TX_CHECKSUM;
        Params->TxPacketPacingDisabled = 1;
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
