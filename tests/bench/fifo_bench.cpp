// The FIFO pattern test over the regtest function's 64 KB packet buffer, through the test-only module with every
// register access a request to the simulated driver (request mode: nothing mapped into the process).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pci_i.h"
#include "simapi.h"
#include "toskregtests.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektestmodule_regs.h"

namespace {

struct FifoBench {
    vektest::TestModule Module;
    vektest::HardwareModel Hardware;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;

    FifoBench() {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(vektest::RegTestMachine());
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        Global_CanMapUserSpace = FALSE;  // request mode
        vektest::AttachHardware(Module, &Hardware);
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(0, Node) != VEK_SUCCESS) std::abort();
        if (VekGetFifoSize(Node->AdapterHandle) != 0x10000) std::abort();
    }
    ~FifoBench() {
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
};

void BM_FifoPatternTest(benchmark::State &State) {
    FifoBench bench;
    const UINT32 dwords = VekGetFifoSize(bench.Node->AdapterHandle) / 4;
    for (auto _ : State) {
        if (_ToskFifoPatternTest(bench.Node, dwords, nullptr) != VEK_SUCCESS) std::abort();
    }
    // Each run writes and reads every dword once per pattern.
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * 5 * 2 * dwords * 4);
}
BENCHMARK(BM_FifoPatternTest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
