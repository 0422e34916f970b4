// Frames per second through the simulated first 10 Gb card's MAC loopback with module 2's rings: each frame sent
// with confirm and received through the core's public calls, 64- and 1514-byte frames.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Measures MAC loopback throughput on a simulated 10 Gb card. The fixture builds a small NVM image
// with a valid checksum, loads a machine around it, opens and starts the adapter and sets the
// loopback; the benchmark then hands the handle to the shared loopback runner. The image must be
// on disk before the machine is loaded, and the adapter is released before that machine is
// replaced.
constexpr UINT64 kFramesPerRun = 200;
constexpr UINT8 kStation[6] = {0x02, 0xA7, 0xE5, 0x30, 0x07, 0x01};

struct M301Bench {
    std::string dir;
    VEK_ADAPTER_HANDLE Handle = nullptr;

    M301Bench() {
        dir = (std::filesystem::temp_directory_path() / ("m301-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        std::vector<UINT16> image(64, 0);
        // Words 0 to 2 hold the station address low byte first: 0xA702 gives 02 A7, the first two
        // bytes of kStation. Change both together.
        image[0] = 0xA702;
        image[1] = 0x30E5;
        image[2] = 0x0107;
        image[10] = 0x4000;
        image[13] = 0xF202;
        // Word 63 brings the 16-bit sum of all 64 words to 0xBABA. Here words 0 to 62 add up to
        // 0x0AF0 after wrapping, so it becomes 0xAFCA.
        UINT16 sum = 0;
        for (size_t i = 0; i < 63; ++i) sum = static_cast<UINT16>(sum + image[i]);
        image[63] = static_cast<UINT16>(0xBABA - sum);
        const std::string nvm = dir + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:07:00.0", "vendor": "C41A", "device": "F202", )"
                          R"("pcie": false, "model": "m301", "nvm": ")" + nvm + "\"}]}");
        // These globals outlive a fixture, and the benchmark function can run several times in one
        // process, so they are reset before connecting.
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &Handle, 0xE0000000) != VEK_SUCCESS) std::abort();
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        if (VekStartAdapter(Handle) != VEK_SUCCESS || VekSetTransmitUnit(Handle, TRUE) != VEK_SUCCESS ||
            VekSetReceiveUnit(Handle, TRUE) != VEK_SUCCESS) {
            std::abort();
        }
        VekResetLink(Handle, &settings, nullptr);  // no partner: "no link", the loopback is set all the same
    }
    ~M301Bench() {
        VekReleaseAdapter(Handle);
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

constexpr double kLinkBitsPerSecond = 10e9;  // the family's 10 Gb link

void BM_M301MacLoopback(benchmark::State &State) {
    M301Bench bench;
    benchline::RunPublicLoopback(State, bench.Handle, kStation, kFramesPerRun, kLinkBitsPerSecond);
}
BENCHMARK(BM_M301MacLoopback)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
