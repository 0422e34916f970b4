// The 40 Gb shadow RAM's software checksum over 32768 words through the library's public call, on both paths:
// GLNVM_SRCTL word by word ("m502") and the firmware's NVM read command, 2048 words a sector ("m503").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "m502.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace {

// A machine with one function of `model` on a 32768-word shadow RAM, opened as the tools open it.
class Card {
  public:
    Card(const char *model, const char *device) {
        folder_ = (std::filesystem::temp_directory_path() / ("ostra-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string nvm = folder_ + "/nvm.bin";
        sim::ShadowRamLayout layout;
        layout.words = 32768;
        const std::vector<uint16_t> image = sim::m502_shadow_ram(layout);
        expected_ = image[0x3F];
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")") +
                          device + R"(", "model": ")" + model + R"(", "nvm": ")" + nvm +
                          R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        VekConnectToDriver();
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000);
    }
    ~Card() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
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

void Checksum(benchmark::State &state, const char *model, const char *device) {
    Card card(model, device);
    if (card.handle() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    for (auto _ : state) {
        UINT16 checksum = 0;
        if (VekCalculateEepromChecksum(card.handle(), &checksum) != VEK_SUCCESS || checksum != card.expected()) {
            state.SkipWithError("wrong checksum");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * 32768);
}

BENCHMARK_CAPTURE(Checksum, register_path_m502, "m502", "0x5C28")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Checksum, admin_queue_path_m503, "m503", "0x5D41")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
