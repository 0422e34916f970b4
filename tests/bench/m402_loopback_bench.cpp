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
#include "vektxrx.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
