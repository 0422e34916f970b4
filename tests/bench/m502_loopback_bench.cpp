// Frames per second through the simulated 40 Gb card's switch loopback with module 5's context rings: the adapter
// started with init flag 0x01000000 (its VSI loops back), each frame to the station address sent with confirm and
// received through the core's public calls, 64- and 1514-byte frames, and beside it the share of the 40 Gb line
// rate at that size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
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

}  // namespace

BENCHMARK_MAIN();
