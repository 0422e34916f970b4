// The 100 Gb device ("m801"): the Shadow RAM's software checksum over 32768 words through the admin queue's
// NVM reads, and a 1 MB image written dword by dword through the SPI engine in debug mode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m801_image.h"
#include "pci.h"
#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace bench_lumo_bench {

namespace {

// Times two operations on one simulated adapter: the software checksum of its shadow RAM and a 1
// MB flash write. The constructor writes a flash image to a per-process folder, loads a machine
// that reads it, then connects and opens the adapter; the destructor undoes this in reverse. Each
// benchmark owns one such object for its whole run, so set-up stays outside the timed loop, and
// checks the handle before using it.
class Device {
  public:
    Device(const sim::m801::ImageLayout &layout, const std::string &faults) {
        folder_ = (std::filesystem::temp_directory_path() / ("lumo-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string file = folder_ + "/flash.bin";
        const std::vector<uint8_t> image = sim::m801::flash_image(layout);
        // Word 0x3F of the same layout's shadow RAM is the reference that each computed checksum
        // must equal.
        expected_ = sim::m801::shadow_ram(layout)[0x3F];
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
        // The faults text is pasted between braces, so it must be bare JSON members, such as
        // "debug_mode": true.
        sim::load_machine(R"({"functions": [{"location": "0000:0b:00.0", "vendor": "C41A", "device": "F701",
            "model": "m801", "nvm": ")" + file + R"(", "bars": [{"type": "mem64", "size": "0x2000000"}], "faults": {)" +
                          faults + "}}]}");
        benchlibrary::ConnectFresh();
        // The status is not kept: callers detect a failed open by the handle still being null.
        VekInitializeAdapter(_VekMakePciLocation(0, 0x0B, 0, 0), nullptr, &handle_, 0x60000000);
    }
    ~Device() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        benchlibrary::Forget();
        // With an error_code, remove_all reports failure through it instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    VEK_ADAPTER_HANDLE handle() const { return handle_; }
    UINT16 expected() const { return expected_; }

  private:
    std::string folder_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    UINT16 expected_ = 0;
};

void LumoShadowRamChecksum(benchmark::State &state) {
    Device device({}, "");
    if (device.handle() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    for (auto _ : state) {
        UINT16 checksum = 0;
        if (VekCalculateEepromChecksum(device.handle(), &checksum) != VEK_SUCCESS || checksum != device.expected()) {
            state.SkipWithError("wrong checksum");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    // Items are words, so one iteration counts as SR_WORDS items.
    state.SetItemsProcessed(state.iterations() * sim::m801::SR_WORDS);
}

// Mode 1: written over what the flash holds (programs only clear bits, so every pass stores the same image).
void LumoSpiWrite1MB(benchmark::State &state) {
    Device device({.bytes = 0x100000}, R"("debug_mode": true)");
    if (device.handle() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    std::vector<UINT8> image(0x100000);
    // The cast keeps the low 8 bits: byte 20 is 260 - 256 = 4. The pattern repeats every 256
    // bytes.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i * 13);
    for (auto _ : state) {
        if (VekWriteFlashImageEx(device.handle(), image.data(), static_cast<UINT32>(image.size()), 1, nullptr) !=
            VEK_SUCCESS) {
            state.SkipWithError("the write failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}

BENCHMARK(LumoShadowRamChecksum)->Unit(benchmark::kMillisecond);
BENCHMARK(LumoSpiWrite1MB)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_lumo_bench
