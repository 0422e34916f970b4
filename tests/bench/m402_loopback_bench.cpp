// Frames per second through the simulated second-generation 10 Gb card's MAC loopback with module 3's rings: each
// frame sent with confirm and received through the core's public calls, 64- and 1514-byte frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_rate.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vekoffload.h"
#include "vektxrx.h"

namespace {

// Measures two loopback paths on a simulated 10 Gb card: plain frames through the shared runner,
// and TCP frames that a flow filter steers to receive queue 3. Both use one fixture, which opens
// the adapter on a built-in NVM image and sets MAC loopback, so no temporary file is needed. The
// steered run adds its filter table and offloads on top of that, then sends and receives one frame
// at a time.
constexpr UINT64 kFramesPerRun = 200;
constexpr UINT8 kStation[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x10};  // the built-in image's address of port 0

struct M402Bench {
    VEK_ADAPTER_HANDLE Handle = nullptr;

    M402Bench() {
        sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0x4A9C", )"
                          R"("model": "m402", "nvm": "builtin:m402-byte-reversed-vpd", )"
                          R"("bars": [{"type": "mem32", "size": "0x40000"}, {"type": "io", "size": "0x20"}]}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        // Kept FALSE while connecting; the real answer is asked for once the driver is connected,
        // and before the adapter is opened.
        Global_CanMapUserSpace = FALSE;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &Handle, 0xE0000000) != VEK_SUCCESS) std::abort();
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        if (VekStartAdapter(Handle) != VEK_SUCCESS) std::abort();
        VekResetLink(Handle, &settings, nullptr);  // no partner: the loopback is set all the same
        if (VekSetTransmitUnit(Handle, TRUE) != VEK_SUCCESS || VekSetReceiveUnit(Handle, TRUE) != VEK_SUCCESS) std::abort();
    }
    ~M402Bench() {
        // The adapter goes first, while its mapping and its machine still exist; the mapping is
        // dropped before another machine is loaded.
        VekReleaseAdapter(Handle);
        VekDisableMapMemoryToUserSpace();
        sim::load_default_machine();
    }
};

constexpr double kLinkBitsPerSecond = 10e9;

void BM_M402MacLoopback(benchmark::State &State) {
    M402Bench bench;
    benchline::RunPublicLoopback(State, bench.Handle, kStation, kFramesPerRun, kLinkBitsPerSecond);
}
BENCHMARK(BM_M402MacLoopback)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

// ---- steered loopback: the same frames as IPv4 TCP flows with receive-side scaling and the flow director on: each
// frame's flow has a signature filter sending it to queue 3, where it is received.
void BM_M402SteeredLoopback(benchmark::State &State) {
    M402Bench bench;
    VEK_ADAPTER_HANDLE handle = bench.Handle;
    constexpr UINT32 kQueue = 3;
    // Visits queue 3 and then returns to queue 0, so the filter's target has been selected once
    // before any frame is steered to it.
    if (VekSetCurrentRxQueue(handle, kQueue) != VEK_SUCCESS || VekSetCurrentRxQueue(handle, 0) != VEK_SUCCESS) std::abort();
    std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> filters(8191);
    std::memset(static_cast<void *>(filters.data()), 0, filters.size() * sizeof filters[0]);
    // Every entry starts disabled; only entry 0 is enabled below, so a single flow is steered.
    for (auto &filter : filters) filter.Disable = TRUE;
    VEK_FLOWDIRECTOR_FILTER_INFO &first = filters[0];
    first.FlowId.SourceIp[3] = 0x0A000001;
    first.FlowId.DestIp[3] = 0x0A000002;
    first.FlowId.SourcePort = 1024;
    first.FlowId.DestPort = 80;
    first.FlowId.FlexBytes = 0x0800;
    first.FlowId.FlowType = 0;  // TCP
    first.RxQueue = kQueue;
    first.Disable = FALSE;
    VEK_FLOWDIRECTOR_INFO info;
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    info.FilterInfo = filters.data();
    info.DeleteAll = TRUE;
    if (VekSetFDParams(handle, &info, TRUE) != VEK_SUCCESS) std::abort();
    if (VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(VEK_OFFLOAD_RSS | VEK_OFFLOAD_FLOWDIRECTOR)) !=
        VEK_SUCCESS)
        std::abort();
    const size_t length = static_cast<size_t>(State.range(0));
    std::vector<UINT8> frame(length, 0);
    std::memcpy(frame.data(), kStation, 6);
    // Byte 13 is still zero from the vector's fill, so the EtherType reads 0x0800, IPv4, the same
    // value as the filter's FlexBytes.
    frame[12] = 0x08;
    // A 20-byte IPv4 header (protocol 6, TCP) followed by the two TCP ports. It ends at byte 14 +
    // 24 = 38, so it fits even the 64-byte frame.
    const UINT8 ip[] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0x00, 0x00, 0x50};
    std::memcpy(frame.data() + 14, ip, sizeof ip);
    std::vector<UINT8> received(16384);
    UINT64 frames = 0;
    for (auto _ : State) {
        for (UINT64 n = 0; n < kFramesPerRun; ++n) {
            if (VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(length), 0, nullptr) !=
                VEK_SUCCESS)
                std::abort();
            // The length is passed in as the buffer's capacity and overwritten by the receive, so
            // it is set again for each frame.
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            // Only queue 3 is read, so a frame that landed on another queue is not found here and
            // the run aborts.
            if (VekReceiveDataOnQueue(handle, kQueue, received.data(), &got, &flags) != VEK_SUCCESS) std::abort();
        }
        frames += kFramesPerRun;
    }
    // kIsRate divides the total by the elapsed time: 5 iterations of 200 frames in half a second
    // show as 2000 frames/s.
    State.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    benchline::ReportLineRate(State, frames, static_cast<uint32_t>(length), kLinkBitsPerSecond);
}
BENCHMARK(BM_M402SteeredLoopback)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);
// ---- end of steered loopback

}  // namespace

BENCHMARK_MAIN();
