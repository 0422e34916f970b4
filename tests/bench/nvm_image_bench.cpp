// Speed of a whole NVM image written onto the quad-port gigabit card through VekWriteEepromImage: 4096 words,
// every one different from the board's, each read first (for the way back), written by bit-banged SPI under the
// semaphores and read back, then the manageability walk, the four section checksums and the NVM reload. And the
// m114's checksum update with its shadow-RAM commit to flash. And a whole Microwire EEPROM of the m101.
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

constexpr UINT32 kWords = 4096;
constexpr UINT16 kSections[] = {0x00, 0x80, 0xC0, 0x100};

// The board: in memory (a built-in image is never written to a file), the four ports' sections sealed.
VEK_ADAPTER_HANDLE OpenM144() {
    std::string functions;
    for (int f = 0; f < 4; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:05:00.)" + std::to_string(f) +
                     R"(", "vendor": "0xC41A", "device": "0x2D7F", "model": "m144",
                         "nvm": "builtin:m144-placeholder-serial"})";
    }
    sim::load_machine("{\"functions\": [" + functions + "]}");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    return handle;
}

std::vector<UINT16> Image() {
    std::vector<UINT16> image(kWords);
    for (UINT32 k = 0; k < kWords; ++k) image[k] = static_cast<UINT16>(0x3000 + k * 5);
    for (UINT16 section : kSections) image[section + 2] = 0x7E57;
    image[0x37] = image[0x3C] = image[0x3D] = image[0x51] = 0xFFFF;
    return image;
}

void BM_M144WriteImage4096Words(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        VEK_ADAPTER_HANDLE handle = OpenM144();
        std::vector<UINT16> image = Image();
        state.ResumeTiming();
        if (VekWriteEepromImage(handle, image.data(), kWords, FALSE, nullptr) != VEK_SUCCESS) std::abort();
        state.PauseTiming();
        VekReleaseAdapter(handle);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWords * 2);
}
BENCHMARK(BM_M144WriteImage4096Words)->Unit(benchmark::kMillisecond);

// ---- The m114's shadow-RAM commit: VekUpdateEepromChecksum writes the checksum word and commits the 2048-word
// shadow RAM to its flash part (device erase, then the program of 4 KB), waiting for the commit to end.
void BM_M114FlashChecksumCommit(benchmark::State &state) {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0xC41A", "device": "0x2D50",
                          "model": "m111", "variant": "m114", "flash": {"chip": "family128k"}}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    if (VekWriteEeprom16(handle, 0x11, 0x00C7) != VEK_SUCCESS) std::abort();  // FLOP's device erase
    for (auto _ : state) {
        if (VekUpdateEepromChecksum(handle) != VEK_SUCCESS) std::abort();
    }
    VekReleaseAdapter(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_M114FlashChecksumCommit)->Unit(benchmark::kMicrosecond);

// ---- The m101's 256-word Microwire EEPROM written whole through VekWriteEepromImage: every word bit-banged with
// its erase/write enable, write cycle and read-back, then the checksum.
void BM_M101WriteImage256WordsOverMicrowire(benchmark::State &state) {
    constexpr UINT32 kMicrowireWords = 256;
    const std::string nvm = "/tmp/nvm-image-bench-m101-" + std::to_string(::getpid()) + ".bin";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<UINT16> board(kMicrowireWords, 0xFFFF);
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(board.data()), static_cast<std::streamsize>(board.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0xC41A", "device": "0x2D44",
                              "model": "m101", "nvm": ")" + nvm + R"("}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        VEK_ADAPTER_HANDLE handle = nullptr;
        if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS)
            std::abort();
        std::vector<UINT16> image(kMicrowireWords);
        for (UINT32 k = 0; k < kMicrowireWords; ++k) image[k] = static_cast<UINT16>(0x3000 + k * 5);
        state.ResumeTiming();
        if (VekWriteEepromImage(handle, image.data(), kMicrowireWords, FALSE, nullptr) != VEK_SUCCESS) std::abort();
        state.PauseTiming();
        VekReleaseAdapter(handle);
        state.ResumeTiming();
    }
    std::remove(nvm.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMicrowireWords * 2);
}
BENCHMARK(BM_M101WriteImage256WordsOverMicrowire)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
