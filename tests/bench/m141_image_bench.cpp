// Speed of the m141's protected image update: VekWriteSharedFlashImageEx of a 1 MB combo image (shadow RAM bank,
// option ROM, a 256 KB firmware staged in the free area and accepted) onto a secured 2 MB part.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kImage = 0x100000;

void PutWord(std::vector<UINT8> &image, UINT32 word, UINT16 value) {
    image[2 * word] = static_cast<UINT8>(value);
    image[2 * word + 1] = static_cast<UINT8>(value >> 8);
}

// A valid, sealed shadow-RAM bank at the start of `image`: `flags` in word 0x10, the firmware pointer `firmware` and
// its size `firmware_size` in words 0x40 and 0x41.
void SealBank(std::vector<UINT8> &image, UINT16 flags, UINT16 firmware, UINT16 firmware_size) {
    PutWord(image, 0, 0xA102);
    PutWord(image, 1, 0x07E5);
    PutWord(image, 0x10, flags);
    PutWord(image, 0x12, 0x4000);
    PutWord(image, 0x2F, 0xFFFF);
    PutWord(image, 0x37, 0xFFFF);
    PutWord(image, 0x40, firmware);
    PutWord(image, 0x41, firmware_size);
    UINT16 sum = 0;
    for (UINT32 w = 0; w < 0x3F; ++w) sum = static_cast<UINT16>(sum + (image[2 * w] | image[2 * w + 1] << 8));
    PutWord(image, 0x3F, static_cast<UINT16>(0xBABA - sum));
}

// Bank 0 valid and sealed, the firmware at 512 KB (256 KB), the free area at 768 KB, the option ROM from 8 KB.
std::vector<UINT8> ComboImage() {
    std::vector<UINT8> image(kImage, 0);
    for (UINT32 i = 8192; i < kImage; ++i) image[i] = static_cast<UINT8>(i * 31 + 7);
    SealBank(image, 0x8080, 0x80C0, 0x0040);
    PutWord(image, 0x40000 + 41, 0xFFFF);  // firmware word 41: no mDNS area
    return image;
}

// The part before the update: bank 0 sealed, the firmware at 64 KB (64 KB), the free area at 128 KB.
std::string DevicePart() {
    std::vector<UINT8> part(0x200000, 0xFF);
    std::vector<UINT8> bank(4096, 0);
    SealBank(bank, 0x8010, 0x8020, 0x0010);
    std::copy(bank.begin(), bank.end(), part.begin());
    const std::string path = (std::filesystem::temp_directory_path() / ("m141-bench-" + std::to_string(::getpid()))).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(part.data()), static_cast<std::streamsize>(part.size()));
    return path;
}

VEK_ADAPTER_HANDLE OpenM141(const std::string &part) {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0xC41A", "device": "0x2D5F",
        "model": "m141", "flash": {"chip": "page2m", "image": ")" + part + R"("}, "flash_secured": true,
        "firmware": {"fwsm": "0x8002"}}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M141WriteSharedFlashImage1Mb(benchmark::State &state) {
    std::vector<UINT8> image = ComboImage();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string part = DevicePart();
        VEK_ADAPTER_HANDLE handle = OpenM141(part);
        state.ResumeTiming();
        if (VekWriteSharedFlashImageEx(handle, image.data(), kImage, 0, nullptr) != VEK_SUCCESS) std::abort();
        state.PauseTiming();
        VekReleaseAdapter(handle);
        sim::load_default_machine();
        std::filesystem::remove(part);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}
BENCHMARK(BM_M141WriteSharedFlashImage1Mb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
