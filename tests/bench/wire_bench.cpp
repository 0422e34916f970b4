// Frames per second across the sim wire: one test-module adapter sends, the other, joined to it by the machine
// file's cable, receives; 64- and 1514-byte frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektxrx.h"

namespace {

struct JoinedAdapters {
    vektest::TestModule Module;
    std::array<VEK_ADAPTER_HANDLE, 2> Handles{};

    // Clears what an earlier connection may have left before loading the two-function machine,
    // then installs the module before either adapter is initialized. A failed connect or
    // initialization aborts, so a constructed object holds two open handles.
    JoinedAdapters() {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [
            {"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2468", "wire": "0000:05:00.1"},
            {"location": "0000:05:00.1", "vendor": "0x7357", "device": "0x2468", "wire": "0000:05:00.0"}]})");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        vektest::Install(&Module);
        for (UINT32 i = 0; i < 2; ++i) {
            // The index is the PCI function number, so Handles[0] is 05:00.0 and Handles[1] is
            // 05:00.1, each naming the other as its wire.
            if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, i), nullptr, &Handles[i], 0x60000000) != VEK_SUCCESS) {
                std::abort();
            }
        }
    }
    // Adapters are released while the module is still installed; Module itself is destroyed only
    // after this body ends.
    ~JoinedAdapters() {
        for (VEK_ADAPTER_HANDLE handle : Handles) VekReleaseAdapter(handle);
        vektest::Uninstall();
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_default_machine();
    }
};

void BM_FramesAcrossACable(benchmark::State &State) {
    JoinedAdapters joined;
    std::vector<UINT8> frame(static_cast<size_t>(State.range(0)), 0x5A);
    std::vector<UINT8> buffer(2048);
    UINT64 frames = 0;
    for (auto _ : State) {
        UINT32 flags = 1;
        if (VekTransmitDataAndConfirm(joined.Handles[0], frame.data(), static_cast<UINT32>(frame.size()), 500, &flags) != VEK_SUCCESS) {
            State.SkipWithError("the transmit failed");
            break;
        }
        // Goes in as the buffer's capacity, 2048, and comes back as the received length, which
        // must equal the sent size: a 64-byte frame arriving with another length counts as a
        // failure.
        UINT32 length = static_cast<UINT32>(buffer.size());
        if (VekReceiveData(joined.Handles[1], buffer.data(), &length, &flags) != VEK_SUCCESS || length != frame.size()) {
            State.SkipWithError("the frame did not arrive");
            break;
        }
        ++frames;
    }
    // kIsRate divides the count by the elapsed time; frames grows only after a receive of the
    // right length, so a failed pass is not counted.
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_FramesAcrossACable)->Arg(64)->Arg(1514);

}  // namespace

BENCHMARK_MAIN();
