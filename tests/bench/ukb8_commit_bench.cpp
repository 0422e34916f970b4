// Speed of one NVM commit on the chipset LAN: VekUpdateEepromChecksum erases the other bank and copies the 2048
// words into it byte by byte through the chipset flash controller, then switches the valid bank. And the link
// check every link poll runs after a link-up on wdf_gdk: EMI values, K1, PLL clock, EEE, latency tolerance and
// OBFF, flow control.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench_library.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_hw.h"

namespace {

// A 128 KB platform flash whose gigabit region (sectors 1-2) holds bank 1 valid.
std::string WriteFlash(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "flash.bin").string();
    // 0x20000 bytes filled with 0xFF, as erased flash reads. With 4 KB sectors the region starts
    // at 0x1000, so its second bank starts at 0x2000.
    std::string bytes(0x20000, '\xFF');
    // Clears the 64 words from 0x00 to 0x3F, which are the ones the checksum adds up.
    for (UINT32 i = 0; i < 0x40; ++i) bytes[0x2000 + 2 * i] = bytes[0x2000 + 2 * i + 1] = 0;
    // Byte 0x27 is the high byte of word 0x13, making that word 0x8000 and marking this bank
    // valid. The first bank keeps 0xFF there.
    bytes[0x2000 + 0x27] = static_cast<char>(0x80);
    // Word 0x13 is the only non-zero word so far, so the sum is known without a loop. Setting
    // another word above means adding it here too.
    UINT16 sum = 0x8000;
    // The 64 words must add up to 0xBABA, so the last one is 0xBABA - 0x8000 = 0x3ABA. It is
    // stored low byte first at 0x7E, which is word 0x3F: 0xBA, then 0x3A.
    const UINT16 fix = static_cast<UINT16>(0xBABA - sum);
    bytes[0x2000 + 0x7E] = static_cast<char>(fix);
    bytes[0x2000 + 0x7F] = static_cast<char>(fix >> 8);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void BM_ChipsetLanCommit(benchmark::State &state) {
    // The process id keeps parallel runs apart, and the link benchmark uses another prefix, so the
    // two never share a flash file.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ukb8-bench-" + std::to_string(::getpid()));
    const std::string flash = WriteFlash(dir);
    sim::load_machine(R"({"functions": [{"location": "0000:06:00.0", "vendor": "0xC41A", "device": "0x2D56",
        "model": "chipsetlan", "generation": "wdf", "flash": {"chip": "family128k", "image": ")" + flash +
                      R"("}, "flash_region": {"base": 1, "limit": 2},
        "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}]}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS) std::abort();
    UINT16 word = 0;
    for (auto _ : state) {
        // The value grows by one each time, so every commit has a changed word to store; after
        // 65535 it wraps to 0. This write is part of the measured time.
        if (VekWriteEeprom16(handle, 0x05, ++word) != VEK_SUCCESS) std::abort();
        if (VekUpdateEepromChecksum(handle) != VEK_SUCCESS) std::abort();
    }
    // One commit copies a bank of 2048 words, or 4 KB, so the item rate is words per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2048);
    // The adapter is released before its machine is replaced, and the flash file is deleted only
    // after that.
    VekReleaseAdapter(handle);
    sim::load_default_machine();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChipsetLanCommit)->Unit(benchmark::kMillisecond);

void BM_ChipsetLanLinkCheck(benchmark::State &state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ukb8-link-bench-" + std::to_string(::getpid()));
    const std::string flash = WriteFlash(dir);
    sim::load_machine(R"({"functions": [{"location": "0000:06:00.0", "vendor": "0xC41A", "device": "0x2D58",
        "model": "chipsetlan", "generation": "wdf_gdk", "pcie": false, "link_partner": {"eee": true},
        "flash": {"chip": "family128k", "image": ")" + flash + R"("}, "flash_region": {"base": 1, "limit": 2},
        "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}]}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, 0xF0000000) != VEK_SUCCESS) std::abort();
    // Obtained through the handle, so it is used only until the adapter is released below.
    zuvo_hw *hw = _VekBrelHw(handle);
    if (zuvo_setup_link(hw) != ZUVO_STATUS_SUCCESS) std::abort();
    // Gives the simulated link time to come up before the timed loop; the loop aborts if a check
    // does not find it up.
    VekDelayMilliseconds(2000);
    for (auto _ : state) {
        // A successful check leaves this flag false, as the next line demands. Setting it again
        // makes each iteration begin as after a link change, and shows that this check, not an
        // earlier one, cleared it.
        hw->mac.get_link_status = true;
        if (zuvo_check_for_link(hw) != ZUVO_STATUS_SUCCESS || hw->mac.get_link_status) std::abort();
    }
    VekReleaseAdapter(handle);
    sim::load_default_machine();
    std::filesystem::remove_all(dir);
}
// A link check is reported in microseconds, the commit above in milliseconds.
BENCHMARK(BM_ChipsetLanLinkCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
