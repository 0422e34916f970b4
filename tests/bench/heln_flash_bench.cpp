// Speed of module 4's flash image transfer on the simulated "m901" controller: a whole 1 MB image read and
// written through the controller's flash command register, one dword per command.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

// At one dword per command, an image takes 0x40000 = 262144 data commands.
constexpr UINT32 kImageBytes = 0x100000;

// Every call loads the machine anew, then connects and opens the port. The mapping capability is
// asked for after connecting and before the adapter is initialized.
VEK_ADAPTER_HANDLE OpenM901() {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "1678", "device": "4402",
                         "model": "m901", "nvm": "builtin:m901-dual", "phy": "cx4",
                         "bars": [{"type": "mem32", "size": "0x1000"}]}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M901ReadImage1M(benchmark::State &state) {
    std::vector<UINT8> buffer(kImageBytes);
    VEK_ADAPTER_HANDLE handle = OpenM901();
    for (auto _ : state) {
        // The size is passed by pointer, so it is set again for each read rather than relying on
        // what the last call left in it.
        UINT32 size = kImageBytes;
        if (VekReadFlashImage(handle, buffer.data(), &size, nullptr) != VEK_SUCCESS) std::abort();
    }
    VekReleaseAdapter(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_M901ReadImage1M)->Unit(benchmark::kMillisecond);

void BM_M901WriteImage1M(benchmark::State &state) {
    std::vector<UINT8> image(kImageBytes);
    // The remainder by 0xFF keeps each byte in 0 to 0xFE: byte 0 is 7, byte 19 is 0xFE, byte 20
    // wraps to 12. No byte equals 0xFF, the value of erased flash, so every byte has to be
    // programmed.
    for (UINT32 i = 0; i < kImageBytes; ++i) image[i] = static_cast<UINT8>((i * 13 + 7) % 0xFF);
    for (auto _ : state) {
        // Each iteration writes to a newly loaded machine, so no run finds the image of the one
        // before. Loading, opening and releasing are paused out, leaving only the write in the
        // time.
        state.PauseTiming();
        VEK_ADAPTER_HANDLE handle = OpenM901();
        state.ResumeTiming();
        if (VekWriteFlashImage(handle, image.data(), kImageBytes, nullptr) != VEK_SUCCESS) std::abort();
        state.PauseTiming();
        VekReleaseAdapter(handle);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_M901WriteImage1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
