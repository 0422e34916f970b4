// The 10 Gb shadow RAM's checksum validated through the library's public call on the two later generations:
// word by word through EERD ("m403") and in host-interface chunks of up to 512 words ("m404").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../e2e/card_images.h"
#include "../support/process.h"
#include "bench_library.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"

namespace bench_prax_checksum_bench {

namespace {

// A machine with one function of `model` on the two-port card's flash image, opened as the tools open it, its
// checksum word made right once.
class Card {
  public:
    Card(const char *model, const char *device) {
        folder_ = (std::filesystem::temp_directory_path() / ("prax-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string flash = folder_ + "/flash.bin";
        testsupport::WriteFile(flash, e2e_card_images::ToFile(e2e_card_images::m403::Flash(0x52)));
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")") +
                          device + R"(", "model": ")" + model + R"(", "flash": {"chip": "family128k", "image": ")" +
                          flash + R"("}, "bars": [{"type": "mem32", "size": "0x80000"}]}]})");
        benchlibrary::ConnectFresh();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000) != VEK_SUCCESS ||
            VekUpdateEepromChecksum(handle_) != VEK_SUCCESS)
            handle_ = nullptr;
    }
    ~Card() {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        benchlibrary::Forget();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;
    VEK_ADAPTER_HANDLE handle() const { return handle_; }

  private:
    std::string folder_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

void Validate(benchmark::State &state, const char *model, const char *device) {
    const Card card(model, device);
    if (card.handle() == nullptr) {
        state.SkipWithError("the adapter did not open or its checksum was not stored");
        return;
    }
    for (auto _ : state) {
        if (VekValidateEepromChecksum(card.handle()) != VEK_SUCCESS) {
            state.SkipWithError("the checksum did not validate");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Validate, eerd_m403, "m403", "0x4AC0")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Validate, host_interface_m404, "m404", "0x4AD0")->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_prax_checksum_bench
