// Speed of reading a whole 256-word Microwire EEPROM of the fast-ethernet card by bit-banging its control byte
// through I/O ports: every word a complete transaction of some 60 port accesses, each a driver request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

// The word count sizes the image, bounds the read loop and enters the byte count, so the backing
// file holds 512 bytes.
constexpr UINT32 kWords = 256;

// Builds the card in dependent steps: the image file must exist before load_machine gets its path,
// and the machine before the library connects and opens the function at 0000:05:00.0. Any failure
// aborts, so a returned handle is ready to use.
VEK_ADAPTER_HANDLE OpenM202(const std::string &nvm) {
    std::vector<UINT16> image(kWords);
    // Word k holds 0x3000 + k * 5, so word 0 is 0x3000 and word 255 is 0x34FB. No two words are
    // equal, so a read from the wrong address can't pass the check in the benchmark.
    for (UINT32 k = 0; k < kWords; ++k) image[k] = static_cast<UINT16>(0x3000 + k * 5);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulator is given its path.
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0xC41A", "device": "0xF122",
        "model": "m202", "nvm": ")" + nvm + R"(", "bars": [{"type": "mem32", "size": "0x1000"},
        {"type": "io", "size": "0x20"}, {"type": "mem32", "size": "0x10000"}]}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x20000000) != VEK_SUCCESS) std::abort();
    // Without this the reads might not go through the I/O ports, which is the path being measured.
    if (VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M202ReadEeprom256WordsThroughPorts(benchmark::State &state) {
    // The process id keeps two benchmark processes running at once from sharing one image file.
    const std::string nvm = "/tmp/cosk-eeprom-bench-" + std::to_string(::getpid()) + ".bin";
    VEK_ADAPTER_HANDLE handle = OpenM202(nvm);
    for (auto _ : state) {
        for (UINT32 k = 0; k < kWords; ++k) {
            UINT16 word = 0;
            // The expected value repeats the formula in OpenM202; change both together.
            if (VekReadEeprom16(handle, k, &word) != VEK_SUCCESS || word != static_cast<UINT16>(0x3000 + k * 5)) {
                std::abort();
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWords * 2);
    VekReleaseAdapter(handle);
    std::remove(nvm.c_str());
}
BENCHMARK(BM_M202ReadEeprom256WordsThroughPorts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
