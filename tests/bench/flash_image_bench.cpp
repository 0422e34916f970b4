// Speed of a whole-image write and verify on the dual-port 10 Gb card: 256 KB through the 10 Gb module's
// generic image writer (the window byte by byte with a read-back of every byte, the rest by bit-banged pages,
// then the read-back of the whole range) and its flash verifier.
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

constexpr UINT32 kImageBytes = 0x40000;

VEK_ADAPTER_HANDLE OpenM402() {
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0x4A9C",
                         "model": "m402", "nvm": "builtin:m402-byte-reversed-vpd",
                         "bars": [{"type": "mem32", "size": "0x40000"}]}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    sim::advance_ns(20'000'000);
    return handle;
}

std::vector<UINT8> Image() {
    std::vector<UINT8> image(kImageBytes);
    for (UINT32 i = 0; i < kImageBytes; ++i) image[i] = static_cast<UINT8>((i * 13 + 7) % 0xFF);
    return image;
}

void BM_M402WriteImage256K(benchmark::State &state) {
    std::vector<UINT8> image = Image();
    for (auto _ : state) {
        state.PauseTiming();
        VEK_ADAPTER_HANDLE handle = OpenM402();
        state.ResumeTiming();
        if (VekWriteFlashImage(handle, image.data(), kImageBytes, nullptr) != VEK_SUCCESS) std::abort();
        state.PauseTiming();
        VekReleaseAdapter(handle);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_M402WriteImage256K)->Unit(benchmark::kMillisecond);

void BM_M402VerifyImage256K(benchmark::State &state) {
    std::vector<UINT8> image = Image();
    VEK_ADAPTER_HANDLE handle = OpenM402();
    if (VekWriteFlashImage(handle, image.data(), kImageBytes, nullptr) != VEK_SUCCESS) std::abort();
    for (auto _ : state) {
        UINT32 fail = 0;
        if (VekVerifyFlash(handle, 0, image.data(), kImageBytes, &fail, nullptr) != VEK_SUCCESS) std::abort();
    }
    VekReleaseAdapter(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_M402VerifyImage256K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
