// The third 10 Gb generation's register test: its 128-queue matrix written and compared through the diagnostics
// library's register script on the simulated m403, reset at both ends as the test does; and the family's
// memory-shorts walk over the whole receive packet buffer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pci_i.h"
#include "prax_d.h"
#include "simapi.h"
#include "tosk.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// Times two diagnostics on a simulated m403: the register matrix test and the memory-shorts walk.
// The M403Bench fixture writes a flash image, loads a machine that uses it, connects and opens the
// only adapter as a node; its destructor undoes this. Each benchmark builds its own fixture before
// the timed loop, then calls one test per iteration and stops at the first failure.
struct M403Bench {
    TOSK_ADAPTER_NODE *List = nullptr;
    // Taken from List, which is the only one of the two that is freed, so Node must not be used
    // after the list is gone.
    TOSK_ADAPTER_NODE *Node = nullptr;
    std::filesystem::path Flash;

    M403Bench() {
        // 0x10000 words make a 128 KB image, filled with 0xFFFF like erased flash.
        std::vector<uint16_t> words(0x10000, 0xFFFF);
        words[0] = 0x0040;  // bank 0 valid
        Flash = std::filesystem::temp_directory_path() / ("m403-bench-" + std::to_string(::getpid()) + ".bin");
        // The stream takes bytes, hence twice the word count. It closes with this statement,
        // before the machine is loaded from the file.
        std::ofstream(Flash, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
        sim::load_machine(R"({"functions": [{"location": "0000:08:00.0", "vendor": "C41A", "device": "4AC0", )"
                          R"("model": "m403", "flash": {"chip": "family128k", "image": ")" +
                          Flash.string() +
                          R"("}, "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}]}]})");
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        // Entries left by an earlier fixture in this process are dropped before the new machine is
        // listed.
        _VekClearPciTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(0xE0000000, Node) != VEK_SUCCESS) std::abort();
    }
    ~M403Bench() {
        // The adapter is closed while its machine is still loaded, and the default machine
        // replaces that one before the flash image is deleted.
        ToskFreeAdapterList(&List);
        sim::load_default_machine();
        std::filesystem::remove(Flash);
    }
};

void BM_M403RegisterMatrix(benchmark::State &State) {
    M403Bench bench;
    for (auto _ : State) {
        // The test gets a fresh variable each time; only the returned status decides whether the
        // run passed.
        UINT32 failing = 0;
        if (_ToskPraxM403TestAdapterRegisters(bench.Node, &failing, nullptr) != VEK_SUCCESS) {
            State.SkipWithError("the register test failed");
            break;
        }
    }
    // Worked out after the timed loop and set without the rate flag, so the figure does not grow
    // with the number of iterations.
    State.counters["lines"] = static_cast<double>(2 * _ToskPraxRegisterMatrix(0x30003).size());
}
BENCHMARK(BM_M403RegisterMatrix)->Unit(benchmark::kMillisecond);

void BM_M403MemoryShorts(benchmark::State &State) {
    M403Bench bench;
    for (auto _ : State) {
        UINT32 stop = 0;
        if (_ToskPraxTestMemoryShorts(bench.Node, &stop) != VEK_SUCCESS) {
            State.SkipWithError("the memory-shorts test failed");
            break;
        }
    }
    // The size is in bytes and a dword has four: 0x80000 bytes would show as 0x20000. The handle
    // is still valid here because the fixture lives until the function returns.
    State.counters["dwords"] = static_cast<double>(VekGetFifoSize(bench.Node->AdapterHandle) / 4);
}
BENCHMARK(BM_M403MemoryShorts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
