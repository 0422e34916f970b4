// The IEEE test modes: the integrated logarithm the SNR reading uses (three integrations of 100000 steps), and
// one set-up and stop of a test mode on the simulated m144 (the link reset for the mode, the PHY's registers).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ieee.h"
#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "vekidentity.h"
#include "vekos.h"

namespace {

void BM_IeeeLog10(benchmark::State &State) {
    double x = 1.5;
    for (auto _ : State) {
        benchmark::DoNotOptimize(_IeeeLog10(x));
        x = x < 1e6 ? x * 3.7 : 1.5;
    }
}
BENCHMARK(BM_IeeeLog10);

// Types 1 (10BASE-T with frames), 12 (100BASE-TX in the PHY's own register) and 16 (clause-40 test mode 1).
void BM_IeeeSetupAndStopM144(benchmark::State &State) {
    Global_VekDeviceFileDescriptor = -1;
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    _VekClearAdapterTable();
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F",
        "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "model": "m144",
        "nvm": "builtin:m144-placeholder-serial", "link_partner": {}}]})");
    TOSK_ADAPTER_NODE *list = nullptr;
    if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) std::abort();
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr || ToskInitializeAdapter(0xE0000000, node) != VEK_SUCCESS) std::abort();
    const UINT32 type = static_cast<UINT32>(State.range(0));
    for (auto _ : State) {
        IEEE_TEST_PARAMETERS params{};
        if (IeeeSetupTest(node, type, &params) != VEK_SUCCESS || IeeeStopTest(node) != VEK_SUCCESS) {
            State.SkipWithError("the set-up or the stop failed");
            break;
        }
    }
    ToskFreeAdapterList(&list);
    sim::load_default_machine();
}
BENCHMARK(BM_IeeeSetupAndStopM144)->Arg(1)->Arg(12)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
