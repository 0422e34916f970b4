// The switch-host-interface family on the simulated "m701": a 1 MB flash read and a 1 MB flash write through the
// SPI master, and frames per second through the switch loopback (64-byte frames, transmitted and confirmed,
// then received).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kMegabyte = 0x100000;

// Loads the machine before connecting and initializing, since the location passed to
// VekInitializeAdapter is the one this machine text defines. A failed initialization aborts the
// process, so callers use the handle unchecked; each hands it to Close, which also puts the
// default machine back.
VEK_ADAPTER_HANDLE OpenM701() {
    sim::load_machine(R"({"functions": [{"location": "0000:0b:00.0", "vendor": "0xC41A", "device": "0xF601",
        "model": "m701", "switch": "s0", "bar4": true, "mac": "02:00:00:00:07:01", "bars": [{"type": "mem32",
        "size": "0x400000"}, {"type": "mem32", "size": "0x2000"}, {"type": "mem32", "size": "0x4000000"}]}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0B, 0, 0), nullptr, &handle, 0xC0000000u) != VEK_SUCCESS)
        std::abort();
    return handle;
}

// The adapter goes first, while the machine it was opened on is still loaded.
void Close(VEK_ADAPTER_HANDLE Handle) {
    VekReleaseAdapter(Handle);
    sim::load_default_machine();
}

void FlashRead1M(benchmark::State &state) {
    VEK_ADAPTER_HANDLE handle = OpenM701();
    std::vector<UINT8> buffer(kMegabyte);
    for (auto _ : state) {
        // Set again on each pass because the call gets its address and may change it.
        UINT32 size = kMegabyte;
        if (VekReadFlashImage(handle, buffer.data(), &size, nullptr) != VEK_SUCCESS) state.SkipWithError("read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMegabyte);
    Close(handle);
}
BENCHMARK(FlashRead1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void FlashWrite1M(benchmark::State &state) {
    VEK_ADAPTER_HANDLE handle = OpenM701();
    std::vector<UINT8> image(kMegabyte);
    // The multiplier is odd, so each run of 256 bytes holds every byte value once; the product is
    // cut to a byte, as at i = 20, where 260 is stored as 4.
    for (UINT32 i = 0; i < kMegabyte; ++i) image[i] = static_cast<UINT8>(i * 13);
    for (auto _ : state) {
        if (VekWriteFlashRegion(handle, image.data(), kMegabyte, 0, nullptr) != VEK_SUCCESS) state.SkipWithError("write");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMegabyte);
    Close(handle);
}
BENCHMARK(FlashWrite1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void SwitchLoopbackFrames(benchmark::State &state) {
    VEK_ADAPTER_HANDLE handle = OpenM701();
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS settings{};
    VekGetLinkSettings(handle, &settings);
    // Only the loopback mode differs from the settings just read; the reset gets the whole
    // structure, and both units are switched on after it.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
    VekResetLink(handle, &settings, nullptr);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    // Destination and source are both the MAC address in the machine text, followed by EtherType
    // 0x88B5; the other 50 bytes are zero.
    UINT8 frame[64] = {0x02, 0, 0, 0, 7, 1, 0x02, 0, 0, 0, 7, 1, 0x88, 0xB5};
    UINT8 received[2048];
    for (auto _ : state) {
        UINT32 flags = 0, length = sizeof received;
        // Short-circuiting keeps the receive from running after a failed transmit.
        if (VekTransmitDataOnQueueAndConfirm(handle, 0, frame, sizeof frame, 100, &flags) != VEK_SUCCESS ||
            VekReceiveDataOnQueue(handle, 0, received, &length, &flags) != VEK_SUCCESS) {
            state.SkipWithError("frame lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    Close(handle);
}
BENCHMARK(SwitchLoopbackFrames);

}  // namespace
