// Frames per second through the simulated 40 Gb card's switch loopback with module 5's context rings: the adapter
// started with init flag 0x01000000 (its VSI loops back), each frame to the station address sent with confirm and
// received through the core's public calls, 64- and 1514-byte frames, and beside it the share of the 40 Gb line
// rate at that size; and the same with receive-side scaling spreading the frames over 8 queues.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_rate.h"
#include "m502.h"
#include "module5.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT64 kFramesPerRun = 200;
constexpr double kLinkBitsPerSecond = 40e9;

struct M502Bench {
    std::string dir;
    VEK_ADAPTER_HANDLE Handle = nullptr;
    UINT8 Station[6] = {};

    M502Bench() {
        dir = (std::filesystem::temp_directory_path() / ("m502-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        const std::string nvm = dir + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5C28", )"
                          R"("model": "m502", "nvm": ")" + nvm +
                          R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &Handle, 0xF1000000) != VEK_SUCCESS ||
            VekStartAdapter(Handle) != VEK_SUCCESS || VekReadAdapterMacAddress(Handle, Station) != VEK_SUCCESS)
            std::abort();
    }
    ~M502Bench() {
        VekReleaseAdapter(Handle);
        // The mapping handle belongs to this machine: the next run's machine must open its own.
        VekDisableMapMemoryToUserSpace();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void BM_M502SwitchLoopback(benchmark::State &State) {
    M502Bench bench;
    benchline::RunPublicLoopback(State, bench.Handle, bench.Station, kFramesPerRun, kLinkBitsPerSecond);
}
BENCHMARK(BM_M502SwitchLoopback)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

// Frames per second with receive-side scaling over 8 queues: the adapter's RSS set up for tests (its key, a table
// naming queues 0-7 in turn), receive queues 0-7 running; each IPv4 TCP frame of a flow of its own (the source
// port counts up) sent with confirm and taken from whichever queue its hash chose.
void BM_M502RssEightQueues(benchmark::State &State) {
    M502Bench bench;
    if (_VekConfigureRssForTest(bench.Handle, TRUE) != VEK_SUCCESS) {
        State.SkipWithError("RSS set-up failed");
        return;
    }
    for (UINT32 q = 0; q < 8; ++q)
        if (VekSetCurrentRxQueue(bench.Handle, q) != VEK_SUCCESS) {
            State.SkipWithError("a receive queue did not start");
            return;
        }
    const UINT32 size = static_cast<UINT32>(State.range(0));
    std::vector<UINT8> frame(size), received(16384);
    std::memcpy(frame.data(), bench.Station, 6);
    for (UINT32 i = 6; i < size; ++i) frame[i] = static_cast<UINT8>(i);
    const UINT8 ip[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    frame[12] = 0x08, frame[13] = 0x00;
    std::memcpy(frame.data() + 14, ip, sizeof ip);
    uint64_t frames = 0, queues_used = 0;
    UINT16 port = 1024;
    for (auto _ : State) {
        for (uint64_t n = 0; n < kFramesPerRun; ++n, ++port) {
            frame[34] = static_cast<UINT8>(port >> 8), frame[35] = static_cast<UINT8>(port);
            if (VekTransmitDataOnQueueAndConfirm(bench.Handle, 0, frame.data(), size, 500, nullptr) != VEK_SUCCESS) {
                State.SkipWithError("a frame was not sent");
                return;
            }
            bool taken = false;
            for (UINT32 q = 0; q < 8 && !taken; ++q) {
                UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
                if (VekReceiveDataOnQueue(bench.Handle, q, received.data(), &length, &flags) == VEK_SUCCESS) {
                    taken = length == size;
                    queues_used |= 1u << q;
                }
            }
            if (!taken) {
                State.SkipWithError("a frame did not come back");
                return;
            }
        }
        frames += kFramesPerRun;
    }
    if (queues_used != 0xFF) State.SkipWithError("the flows did not spread over the 8 queues");
    benchline::ReportLineRate(State, frames, size, kLinkBitsPerSecond);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_M502RssEightQueues)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
