// Speed of the gigabit flash read the image verify makes: 1 MB through VekReadFlash32 on the m144, the I/O pair
// carrying every dword (the address port loaded with 0x80000 + index, the data port read).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// The flash size the benchmark insists on: 0x100000 bytes, read as 262144 dwords in each
// iteration.
constexpr UINT32 kPart = 0x100000;

// Describes four functions of one device but gives the flash and the explicit BARs to function 0
// alone, which is the one opened. The machine is loaded before connecting, so the adapter is
// looked up on the simulated card.
VEK_ADAPTER_HANDLE OpenM144WithFlash() {
    std::string functions;
    for (int f = 0; f < 4; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:05:00.)" + std::to_string(f) +
                     R"(", "vendor": "0xC41A", "device": "0x2D7F", "model": "m144",
                         "nvm": "builtin:m144-placeholder-serial")" +
                     (f == 0 ? R"(, "flash": {"chip": "sector1m", "bar_control": 9216},
                         "bars": [{"type": "mem32", "size": "0x200000"}, {"type": "io", "size": "0x20"}])"
                             : "") +
                     "}";
    }
    sim::load_machine("{\"functions\": [" + functions + "]}");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    // Must precede the timed reads, as the figure is meant for port access.
    if (VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_PORT) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M144ReadFlash1MbThroughPorts(benchmark::State &state) {
    VEK_ADAPTER_HANDLE handle = OpenM144WithFlash();
    UINT32 size = 0;
    // Ties the loop's bound to the flash actually found; another size would make the byte rate
    // below wrong.
    if (VekGetFlashSize(handle, &size) != VEK_SUCCESS || size != kPart) std::abort();
    for (auto _ : state) {
        UINT32 sum = 0;
        for (UINT32 at = 0; at < kPart; at += 4) {
            UINT32 dword = 0;
            if (VekReadFlash32(handle, at, &dword) != VEK_SUCCESS) std::abort();
            sum += dword;
        }
        // Keeps the sum observable, so the compiler cannot drop the work on the values read.
        benchmark::DoNotOptimize(sum);
    }
    // Ten iterations, for example, count as 10485760 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPart);
    VekReleaseAdapter(handle);
}
BENCHMARK(BM_M144ReadFlash1MbThroughPorts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
