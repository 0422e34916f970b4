// Module 0's diagnostics back end on the simulated cards, each test whole through the dispatcher as a user runs
// it: the register test on a matrix card (the m101: 50 passes over every row of its pattern matrix) and the
// preconfigured loopback on the m144 (both passes, 50000 frames each, every frame compared).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

struct NodeBench {
    std::string dir;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;

    explicit NodeBench(const std::string &Function) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [)" + Function + "]}");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(0xE0000000, Node) != VEK_SUCCESS) std::abort();
    }
    ~NodeBench() {
        ToskFreeAdapterList(&List);
        sim::load_default_machine();
    }
    void Run(benchmark::State &State, UINT32 Id) {
        for (auto _ : State) {
            UINT32 stop = 0;
            if (ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, nullptr, nullptr) != VEK_SUCCESS) {
                State.SkipWithError("the test failed");
                return;
            }
        }
    }
};

// A sealed 64-word Microwire EEPROM of the m101 with the station address 02:A1:E5:07:00:00.
std::string OlderEeprom() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("brel-d-bench-" + std::to_string(::getpid()) + ".bin")).string();
    std::vector<UINT16> words(64, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x3F] = static_cast<UINT16>(0xBABA - 0xA102 - 0x07E5);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 128);
    return path;
}

void BM_MatrixRegisterTest(benchmark::State &State) {
    const std::string nvm = OlderEeprom();
    {
        NodeBench bench(R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D44", "model": "m101", "nvm": ")" +
                        nvm + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}]})");
        bench.Run(State, 3);
    }
    std::filesystem::remove(nvm);
}
BENCHMARK(BM_MatrixRegisterTest)->Unit(benchmark::kMillisecond);

void BM_M144PreconfiguredLoopback(benchmark::State &State) {
    NodeBench bench(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F", "model": "m144",
                        "nvm": "builtin:m144-placeholder-serial"})");
    bench.Run(State, 5);
}
BENCHMARK(BM_M144PreconfiguredLoopback)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
