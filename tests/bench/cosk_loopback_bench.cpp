// Frames per second through the fast-ethernet card's MAC loopback with the public calls: each frame queued as a
// transmit block (VekTransmitData), completed by the command unit, stored by the receive unit into a frame
// descriptor and taken back with VekReceiveData, every copy between host and device a driver request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "vektxrx.h"

namespace {

VEK_ADAPTER_HANDLE OpenM202(const std::string &nvm) {
    std::vector<UINT16> image(64);
    image[0] = 0xA702;
    image[1] = 0x20E5;
    image[2] = 0x0120;
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0xC41A", "device": "0xF101",
        "revision": "0x8", "model": "m202", "nvm": ")" + nvm + R"(", "bars": [{"type": "mem32", "size": "0x1000"},
        {"type": "io", "size": "0x20"}]}]})");
    benchlibrary::ConnectByRequests();
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0xE0000000) != VEK_SUCCESS) std::abort();
    VEK_LINK_SETTINGS settings = {};
    if (VekGetLinkSettings(handle, &settings) != VEK_SUCCESS) std::abort();
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    VekResetLink(handle, &settings, nullptr);  // no link partner: "no link", the loopback is set all the same
    if (VekSetReceiveUnit(handle, TRUE) != VEK_SUCCESS) std::abort();
    return handle;
}

void BM_M202MacLoopbackFrames(benchmark::State &state) {
    const std::string nvm = "/tmp/cosk-loopback-bench-" + std::to_string(::getpid()) + ".bin";
    VEK_ADAPTER_HANDLE handle = OpenM202(nvm);
    const auto size = static_cast<UINT32>(state.range(0));
    std::vector<UINT8> frame(size), back(2048);
    for (UINT32 i = 0; i < size; ++i) frame[i] = static_cast<UINT8>(i * 7);
    for (auto _ : state) {
        if (VekTransmitData(handle, frame.data(), size, nullptr) != VEK_SUCCESS) std::abort();
        UINT32 length = static_cast<UINT32>(back.size());
        if (VekReceiveData(handle, back.data(), &length, nullptr) != VEK_SUCCESS || length != size ||
            std::memcmp(back.data(), frame.data(), size) != 0) {
            std::abort();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    VekReleaseAdapter(handle);
    std::remove(nvm.c_str());
}
BENCHMARK(BM_M202MacLoopbackFrames)->Arg(64)->Arg(1514)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
