// Speed of the fourth 10 Gb generation's flash through its firmware on the simulated "m404" in protected mode: a
// 1 MB read in host-interface commands of 1 KB, and a 256 KB region write (erase in 12 KB steps, then the writes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "prax_flash.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kFlashBytes = 0x200000, kReadBytes = 0x100000, kRegionBytes = 0x40000;

// A 2 MB part whose first bank holds an openable shadow RAM, in a file of this process's own.
std::string FlashFile() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("prax-flash-bench-" + std::to_string(::getpid()) + ".bin")).string();
    std::vector<UINT8> bytes(kFlashBytes, 0xFF);
    bytes[0] = 0x40;
    bytes[1] = 0x00;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), kFlashBytes);
    return path;
}

VEK_ADAPTER_HANDLE OpenM404(const std::string &Flash) {
    sim::load_machine(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x4AD0",
                         "model": "m404", "revision": "0x01", "flash": {"chip": "capacity2m", "image": ")" +
                      Flash + R"("}, "bars": [{"type": "mem32", "size": "0x80000"}],
                         "firmware": {"fwsm": "0x8000"}, "faults": {"flash_protected": true}}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 10, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M404HostInterfaceRead1M(benchmark::State &state) {
    const std::string flash = FlashFile();
    VEK_ADAPTER_HANDLE handle = OpenM404(flash);
    std::vector<UINT32> buffer(kReadBytes / 4);
    for (auto _ : state) {
        if (_VekPraxHostIfReadFlashData(handle, 0, kReadBytes, buffer.data(), nullptr) != VEK_SUCCESS) std::abort();
    }
    VekReleaseAdapter(handle);
    std::filesystem::remove(flash);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadBytes);
}
BENCHMARK(BM_M404HostInterfaceRead1M)->Unit(benchmark::kMillisecond);

void BM_M404RegionWrite256K(benchmark::State &state) {
    const std::string flash = FlashFile();
    VEK_ADAPTER_HANDLE handle = OpenM404(flash);
    std::vector<UINT8> region(kRegionBytes);
    for (UINT32 i = 0; i < kRegionBytes; ++i) region[i] = static_cast<UINT8>(i * 13 + 7);
    for (auto _ : state) {
        if (VekWriteFlashRegion(handle, region.data(), kRegionBytes, 0x100000, nullptr) != VEK_SUCCESS) std::abort();
    }
    VekReleaseAdapter(handle);
    std::filesystem::remove(flash);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}
BENCHMARK(BM_M404RegionWrite256K)->Unit(benchmark::kMillisecond);

}  // namespace
