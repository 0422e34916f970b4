// The RDMA protocol engine started and stopped on a simulated m503 with "rdma": the FPM query and commit, the host
// memory cache for 128 queue pairs with its segments programmed and cleared, the PBLE pool, CQP, CCQ, CCEQ, AEQ.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "m502.h"
#include "module5.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmodules.h"

namespace {

// Times the protocol engine's start and stop, one pair per iteration, on an adapter that is opened
// once. The setup writes an NVM image into a folder named after the process id, loads a simulated
// machine that refers to that file, connects and opens the adapter. After the timed loop the
// adapter is released first, then the connection state is dropped and the folder deleted.
void BM_OstraPeStartAndStop(benchmark::State &state) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("ostra-pe-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string nvm = folder + "/nvm.bin";
    const std::vector<uint16_t> image = sim::m502_shadow_ram();
    // The image is made of 16-bit words, so the byte count is twice the word count. The unnamed
    // stream closes at the end of this statement, so the file is complete before the machine is
    // loaded from it.
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5D41",)") +
                      R"( "model": "m503", "nvm": ")" + nvm +
                      R"(", "rdma": true, "bars": [{"type": "mem32", "size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}]}]})");
    benchlibrary::ConnectFresh();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    for (auto _ : state) {
        // The release runs only when the start succeeded, and a good iteration leaves the engine
        // stopped for the next one.
        if (_VekOstraInitializeProtocolEngine(handle, 0, TRUE) != VEK_SUCCESS ||
            _VekOstraReleaseProtocolEngine(handle) != VEK_SUCCESS) {
            state.SkipWithError("the engine did not start and stop");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    VekReleaseAdapter(handle);
    benchlibrary::Forget();
    // With an error code passed in, a failed removal is reported there instead of being thrown.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_OstraPeStartAndStop)->Unit(benchmark::kMillisecond);

}  // namespace
