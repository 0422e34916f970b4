// The 40 Gb flash, 2 MB of it, through the library's public calls on each access path: read through the flash
// window ("m502", normal mode), the serial pins ("m502", blank NVM, window hidden) and the system-on-chip's SPI
// controller ("m503", blank NVM); the blank NVM's whole-image write through the byte-program pair ("m502") and
// the SPI controller ("m503"); and a flat image's 2 MB whole NVM updated through the firmware's admin queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "m502.h"
#include "module5.h"
#include "ostra_flashmap.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kFlash = 0x200000;

// One function of `model` on a 2 MB part holding `flash`, with the faults `faults`, opened as the tools open it.
class Card {
  public:
    Card(const char *model, const char *device, const std::string &faults, const std::vector<uint8_t> &flash,
         const char *chip = "capacity2m") {
        folder_ = (std::filesystem::temp_directory_path() / ("ostra-flash-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string nvm = folder_ + "/nvm.bin", image = folder_ + "/flash.bin";
        std::vector<uint16_t> shadow(2048, 0xFFFF);
        std::ofstream(nvm, std::ios::binary).write(reinterpret_cast<const char *>(shadow.data()), 4096);
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")") +
                          device + R"(", "revision": "01", "model": ")" + model + R"(", "nvm": ")" + nvm +
                          R"(", "flash": {"image": ")" + image + R"(", "chip": ")" + chip + R"("}, "faults": {)" + faults +
                          R"(}, "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        benchlibrary::ConnectFresh();
        VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000);
    }
    ~Card() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        benchlibrary::Forget();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    VEK_ADAPTER_HANDLE handle() const { return handle_; }

  private:
    std::string folder_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

std::vector<uint8_t> Written() {
    sim::FlashLayout layout;
    layout.size = kFlash;
    layout.modules.resize(7);
    return sim::m502_flash_image(layout);
}

// 32-bit reads through the window and the pins; 64 bytes a transaction on the SPI controller.
enum class Path { Window, Pins, Spi };

void Read(benchmark::State &state, Path path) {
    const std::vector<uint8_t> flash = Written();
    const bool soc = path == Path::Spi;
    Card card(soc ? "m503" : "m502", soc ? "0x5D41" : "0x5C28",
              path == Path::Window ? "" : path == Path::Pins ? R"("blank_nvm": true, "flash_hidden": true)"
                                                             : R"("blank_nvm": true)",
              flash);
    if (card.handle() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    std::vector<uint8_t> buffer(kFlash);
    for (auto _ : state) {
        VEK_STATUS status = VEK_SUCCESS;
        if (path != Path::Spi) {
            for (UINT32 at = 0; at < kFlash && status == VEK_SUCCESS; at += 4)
                status = VekReadFlash32(card.handle(), at, reinterpret_cast<UINT32 *>(buffer.data() + at));
        } else {
            for (UINT32 at = 0; at < kFlash && status == VEK_SUCCESS; at += 64)
                status = _VekTdnReadFlash(card.handle(), at, buffer.data() + at, 64);
        }
        if (status != VEK_SUCCESS || buffer != flash) {
            state.SkipWithError("the read failed or differs from the part");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFlash);
}

// A blank part written whole with a 2 MB image (erase, program, read back).
void BlankWrite(benchmark::State &state, bool soc) {
    std::vector<uint8_t> image = Written();
    for (auto _ : state) {
        state.PauseTiming();
        {
            Card card(soc ? "m503" : "m502", soc ? "0x5D41" : "0x5C28", R"("blank_nvm": true)",
                      std::vector<uint8_t>(kFlash, 0xFF));
            if (card.handle() == nullptr) {
                state.SkipWithError("the adapter did not open");
                return;
            }
            state.ResumeTiming();
            if (VekWriteFlashImage(card.handle(), image.data(), kFlash, nullptr) != VEK_SUCCESS) {
                state.SkipWithError("the image write failed");
                return;
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFlash);
}

// A whole flat image written through the firmware's admin queue: the 2 MB whole-NVM module in 4 KB updates, each
// answered by its event (`flags` 4 leaves the option ROM out; 0 writes it first).
void AdminQueueImage(benchmark::State &state, UINT32 flags) {
    sim::FlashLayout layout;
    layout.shadow.structure_version = 0x4001;  // flat: shadow RAM, option ROM and the whole NVM
    const std::vector<uint8_t> device = sim::m502_flash_image(layout);
    std::vector<uint8_t> image = device;
    for (size_t i = 0x10000; i < image.size(); i += 97) image[i] ^= 0x5A;
    UINT32 nvm = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Card card("m502", "0x5C28", "", device, "sector4m");
            if (card.handle() == nullptr ||
                VekGetFlashModuleSize(card.handle(), VEK_OSTRA_MODULE_NVM, &nvm) != VEK_SUCCESS) {
                state.SkipWithError("the adapter did not open");
                return;
            }
            state.ResumeTiming();
            if (VekWriteSharedFlashImageEx(card.handle(), image.data(), static_cast<UINT32>(image.size()), flags,
                                           nullptr) != VEK_SUCCESS) {
                state.SkipWithError("the image write failed");
                return;
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nvm);
}

BENCHMARK_CAPTURE(Read, window, Path::Window)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, pins, Path::Pins)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Read, spi, Path::Spi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlankWrite, byte_program, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BlankWrite, spi, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(AdminQueueImage, whole_nvm, 4u)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(AdminQueueImage, option_rom_and_whole_nvm, 0u)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
