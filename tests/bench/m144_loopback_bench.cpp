// Frames per second through the simulated quad-port card's MAC loopback with module 0's rings: each frame sent
// with confirm and received through the core's public calls, 64-, 512- and 1514-byte frames, and beside it the
// share of the gigabit link's line rate at that size (1.0: the simulated traffic costs no more CPU than its
// duration on the wire).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_rate.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT64 kFramesPerRun = 200;
constexpr double kLinkBitsPerSecond = 1e9;  // the m144's ports are gigabit
constexpr UINT8 kStation[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};

struct M144Bench {
    std::string dir;
    VEK_ADAPTER_HANDLE Handle = nullptr;

    M144Bench() {
        dir = (std::filesystem::temp_directory_path() / ("m144-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        std::vector<UINT16> image(1024, 0xFFFF);
        std::fill(image.begin(), image.begin() + 0x40, 0);
        image[0] = 0x1B02;
        image[1] = 0x8A21;
        image[2] = 0x403C;
        image[0x27] = 0xFFFF;
        image[0x3E] = 0xFFFF;
        const std::string nvm = dir + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:06:00.0", "vendor": "C41A", "device": "2D7F", )"
                          R"("model": "m144", "nvm": ")" + nvm + "\"}]}");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &Handle, 0xE0000000) != VEK_SUCCESS) std::abort();
        if (_VekBrelStartRings(Handle, TRUE) != VEK_SUCCESS || VekSetTransmitUnit(Handle, TRUE) != VEK_SUCCESS ||
            VekSetReceiveUnit(Handle, TRUE) != VEK_SUCCESS) {
            std::abort();
        }
        UINT32 rctl = 0;
        (void)VekReadMacRegister32(Handle, 0x0100, &rctl);
        (void)VekWriteMacRegister32(Handle, 0x0100, (rctl & ~0xC0u) | 0x40);  // MAC loopback
    }
    ~M144Bench() {
        VekReleaseAdapter(Handle);
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void BM_M144MacLoopback(benchmark::State &State) {
    M144Bench bench;
    benchline::RunPublicLoopback(State, bench.Handle, kStation, kFramesPerRun, kLinkBitsPerSecond);
}
BENCHMARK(BM_M144MacLoopback)->Arg(64)->Arg(512)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
