// Frames per second through module 4's queue engine on the simulated "m901": confirmed sends looped back in the
// 10 Gb PHY and received, 64 and 1514 bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

VEK_ADAPTER_HANDLE OpenLooped() {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "1678", "device": "4402",
                         "model": "m901", "nvm": "builtin:m901-dual", "phy": "10g",
                         "bars": [{"type": "mem32", "size": "0x1000"}]}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0xE0000000) != VEK_SUCCESS) std::abort();
    // The blank flash of the machine leaves bit 31 off: the port is started as a written part would be.
    handle->InitFlags |= VEK_INIT_FLAG_TX_RX;
    if (VekStartAdapter(handle) != VEK_SUCCESS) std::abort();
    VEK_LINK_SETTINGS settings{};
    VekGetLinkSettings(handle, &settings);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    VekResetLink(handle, &settings, nullptr);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    return handle;
}

void BM_M901PhyLoopback(benchmark::State &state) {
    const UINT32 size = static_cast<UINT32>(state.range(0));
    std::vector<UINT8> frame(size, 0x5A), received(4096);
    frame[0] = 0x02;
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    for (auto _ : state) {
        if (VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), size, 0, nullptr) != VEK_SUCCESS) std::abort();
        UINT32 length = static_cast<UINT32>(received.size());
        if (VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr) != VEK_SUCCESS || length != size)
            std::abort();
    }
    VekReleaseAdapter(handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_M901PhyLoopback)->Arg(64)->Arg(1514)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
