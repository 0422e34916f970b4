// The 40 Gb shadow RAM's software checksum over 32768 words through the library's public call, on both paths:
// GLNVM_SRCTL word by word ("m502") and the firmware's NVM read command, 2048 words a sector ("m503"); and NOP
// commands posted and completed through the protocol engine's control queue pair ("m503" with "rdma").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <deque>

#include "m502.h"
#include "module5.h"
#include "rimo.h"
#include "pci.h"
#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace {

// A machine with one function of `model` on a 32768-word shadow RAM, opened as the tools open it.
class Card {
  public:
    // Builds the shadow RAM image, writes it to a file, loads a machine that names this file and
    // only then connects and opens the adapter. The result of the open is not tested here; callers
    // check handle() for null before using the card. The process id in the folder name keeps
    // benchmark processes running at the same time out of each other's files.
    Card(const char *model, const char *device, bool rdma = false) {
        folder_ = (std::filesystem::temp_directory_path() / ("ostra-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string nvm = folder_ + "/nvm.bin";
        sim::ShadowRamLayout layout;
        layout.words = 32768;
        const std::vector<uint16_t> image = sim::m502_shadow_ram(layout);
        // Taken from the generated image before the library sees it, so the comparison in Checksum
        // does not depend on the code being measured.
        expected_ = image[0x3F];
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        // With rdma the function gets the "rdma" switch and a first BAR of 16 MB (0x1000000)
        // instead of 8 MB (0x800000). Each branch also closes the quoted nvm path, so both must
        // begin with the closing quote.
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")") +
                          device + R"(", "model": ")" + model + R"(", "nvm": ")" + nvm +
                          (rdma ? R"(", "rdma": true, "bars": [{"type": "mem32", "size": "0x1000000"}, )"
                                : R"(", "bars": [{"type": "mem32", "size": "0x800000"}, )") +
                          R"({"type": "mem32", "size": "0x8000"}]}]})");
        benchlibrary::ConnectFresh();
        VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000);
    }
    // Releases the adapter while its machine is still loaded and removes the folder last. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~Card() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        benchlibrary::Forget();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    VEK_ADAPTER_HANDLE handle() const { return handle_; }
    UINT16 expected() const { return expected_; }

  private:
    std::string folder_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    UINT16 expected_ = 0;
};

void Checksum(benchmark::State &state, const char *model, const char *device) {
    Card card(model, device);
    if (card.handle() == nullptr) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    // The card is opened once, outside the timed loop. Each pass checks the value as well as the
    // status, so a fast but wrong checksum ends the run instead of being reported as a timing.
    for (auto _ : state) {
        UINT16 checksum = 0;
        if (VekCalculateEepromChecksum(card.handle(), &checksum) != VEK_SUCCESS || checksum != card.expected()) {
            state.SkipWithError("wrong checksum");
            return;
        }
        benchmark::DoNotOptimize(checksum);
    }
    // Items are 16-bit words, so the reported rate is words per second.
    state.SetItemsProcessed(state.iterations() * 32768);
}

// The protocol engine with a CQP and a CCQ of `entries` each: NOP, doorbell, completion, per iteration.
void Nops(benchmark::State &state) {
    Card card("m503", "0x5D41", true);
    const UINT32 entries = static_cast<UINT32>(state.range(0));
    // A card that did not open gives a null dev. The test further down checks dev first and
    // short-circuits, so neither rimo_device_init nor allocate runs with a null dev.
    rimo_sc_dev *dev = card.handle() == nullptr ? nullptr : _VekOstraInterface(card.handle())->PeShared;
    // A deque keeps references to its elements valid when it grows at the end. The references sq,
    // ctx, ring and shadow depend on that; a vector could move the earlier blocks on a later
    // emplace_back.
    std::deque<ostra_dma_mem> dma;
    auto allocate = [&](UINT64 size) -> ostra_dma_mem & {
        dma.emplace_back();
        rimo_allocate_dma_mem(dev->hw, &dma.back(), size, 128);
        return dma.back();
    };
    rimo_device_init_info info{};
    if (dev != nullptr) {
        info.hw = dev->hw;
        info.bar0 = card.handle()->RegisterSet;
        info.is_pf = TRUE;
    }
    if (dev == nullptr || rimo_device_init(dev, &info) != RIMO_SUCCESS) {
        state.SkipWithError("no protocol engine");
        return;
    }
    std::vector<UINT64> scratch(entries);
    // 64 bytes per queue entry: 4 entries take 256 bytes and 64 entries take 4096.
    ostra_dma_mem &sq = allocate(UINT64{entries} * 64), &ctx = allocate(64);
    rimo_sc_cqp cqp{};
    // Filled by position, so the values must stay in the order in which rimo_cqp_init_info
    // declares its fields. The physical addresses go in beside the virtual ones of the same two
    // blocks.
    rimo_cqp_init_info cqp_info{0, ctx.pa, sq.pa, dev, static_cast<rimo_cqp_wqe *>(sq.va), static_cast<UINT64 *>(ctx.va),
                                scratch.data(), entries, 0, 0, 0, 0};
    UINT16 major = 0, minor = 0;
    ostra_dma_mem &ring = allocate(UINT64{entries} * 64), &shadow = allocate(64);
    rimo_sc_cq ccq{};
    rimo_ccq_init_info ccq_info{};
    ccq_info.dev = dev;
    ccq_info.cq_base = static_cast<rimo_ccqe *>(ring.va);
    ccq_info.cq_pa = ring.pa;
    ccq_info.shadow_area = static_cast<UINT64 *>(shadow.va);
    ccq_info.shadow_area_pa = shadow.pa;
    ccq_info.num_elem = entries;
    ccq_info.avoid_mem_cflct = TRUE;
    // The chain stops at the first failure, and its order matters: the control queue pair is
    // initialized and created before the completion queue is set up for it.
    if (rimo_sc_cqp_init(&cqp, &cqp_info) != RIMO_SUCCESS || rimo_sc_cqp_create(&cqp, FALSE, &major, &minor) != RIMO_SUCCESS ||
        rimo_sc_ccq_init(&ccq, &ccq_info) != RIMO_SUCCESS || rimo_sc_ccq_create(&ccq, 0, TRUE, TRUE) != RIMO_SUCCESS) {
        state.SkipWithError("the control queue pair did not start");
        return;
    }
    for (auto _ : state) {
        rimo_ccq_cqe_info done{};
        // Each NOP is polled to completion before the next is posted, so at most one is
        // outstanding and even the 4-entry queue does not fill up.
        if (rimo_sc_cqp_nop(&cqp, 1, TRUE) != RIMO_SUCCESS || rimo_sc_poll_for_cqp_op_done(&cqp, 0x24, &done) != RIMO_SUCCESS) {
            state.SkipWithError("a NOP did not complete");
            // Leaves only the loop, so the queues are still destroyed and their memory freed
            // below.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Teardown reverses the creation: completion queue, then control queue pair, and only then the
    // DMA blocks, whose physical addresses both queues were given.
    rimo_sc_ccq_destroy(&ccq, 0, TRUE);
    rimo_sc_cqp_destroy(&cqp);
    for (ostra_dma_mem &mem : dma) rimo_free_dma_mem(dev->hw, &mem);
}

BENCHMARK(Nops)->Arg(4)->Arg(64);
BENCHMARK_CAPTURE(Checksum, register_path_m502, "m502", "0x5C28")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Checksum, admin_queue_path_m503, "m503", "0x5D41")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
