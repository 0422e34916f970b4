// The 40 Gb back end's register test through the admin queue's debug register commands on a simulated "m502": the
// whole register list with the 129 vectors and 64 queue pairs the firmware reports, four patterns a register.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "m502.h"
#include "module5.h"
#include "ostra_d.h"
#include "simapi.h"
#include "tosk.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"

namespace ostra_d_bench {

// One m502 function opened through the diagnostics list with the operating system's driver unloaded.
class DiagCard {
  public:
    // Writes the shadow RAM file, loads the machine that names it, connects, and opens the first
    // adapter of the generated list. Failures are not reported from here: they leave node_ null,
    // which is what the benchmark tests.
    DiagCard() {
        folder_ = (std::filesystem::temp_directory_path() / ("ostra-d-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string nvm = folder_ + "/nvm.bin";
        const std::vector<uint16_t> shadow = sim::m502_shadow_ram();
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(shadow.data()), static_cast<std::streamsize>(shadow.size() * 2));
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5C28", "model": "m502", "nvm": ")") +
                          nvm + R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        benchlibrary::ConnectFresh();
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_) != VEK_SUCCESS) return;
        node_ = ToskGetNthAdapter(list_, 0);
        // A node that failed to initialize is dropped, so a non-null node() means an opened
        // adapter. list_ is kept either way, because the destructor still has to free it.
        if (node_ != nullptr && ToskInitializeAdapter(0xF0000000, node_) != VEK_SUCCESS) node_ = nullptr;
    }
    ~DiagCard() {
        // The node was taken from this list and gets no release of its own. list_ is still null
        // when generating the list failed.
        if (list_ != nullptr) ToskFreeAdapterList(&list_);
        benchlibrary::Forget();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TOSK_ADAPTER_NODE *node() const { return node_; }

  private:
    std::string folder_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *node_ = nullptr;
};

void RegistersThroughTheAdminQueue(benchmark::State &state) {
    DiagCard card;
    if (card.node() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    // This refers into the adapter's own data, so it is valid only while card lives.
    const ostra_hw &hw = _VekOstraInterface(card.node()->AdapterHandle)->Shared;
    // The row list is built from the vector and queue pair counts. A function reporting another
    // vector count would change the amount of work and make timings incomparable, so the run is
    // refused.
    if (hw.func_caps.num_msix_vectors != 129) {
        state.SkipWithError("the function does not report 129 vectors");
        return;
    }
    OSTRA_REG_TEST_ROW rows[OSTRA_REG_TEST_MAX_ROWS];
    // These rows serve only to count the registers; the timed call below receives just the node.
    const UINT32 count = _ToskOstraAqRegisterRows(hw.func_caps.num_tx_qp, hw.func_caps.num_msix_vectors, rows,
                                                  OSTRA_REG_TEST_MAX_ROWS);
    int64_t registers = 0;
    // A row can stand for several registers, so Elements is summed rather than the rows counted:
    // rows of 1, 129 and 64 elements would add up to 194.
    for (UINT32 i = 0; i < count; ++i) registers += rows[i].Elements;
    for (auto _ : state) {
        if (_ToskOstraTestAdapterRegistersAq(card.node()) != VEK_SUCCESS) {
            state.SkipWithError("the register test failed");
            return;
        }
    }
    // An item is one register of the list, however many patterns are written to it.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * registers);
    state.counters["registers"] = static_cast<double>(registers);
}

BENCHMARK(RegistersThroughTheAdminQueue)->Unit(benchmark::kMillisecond);

}  // namespace ostra_d_bench
