// The Ejk retimer's 64 KB PHY EEPROM read whole on a simulated "m502": byte by byte through the EEPROM commands,
// and through the copy program in the NIMB RAM.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "ejk_phy.h"
#include "m502.h"
#include "module5.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekphy.h"

namespace ostra_ejk_bench {

// Serves both as the length of each read and as the size the simulated part must have; EepromImage
// refuses to run on any other size.
constexpr UINT32 kEeprom = 0x10000;

// One function of the Ejk device, opened as the tools open it, its EEPROM filled with a pattern.
class EjkCard {
  public:
    EjkCard() {
        folder_ = (std::filesystem::temp_directory_path() / ("ostra-ejk-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_);
        const std::string nvm = folder_ + "/nvm.bin";
        const std::vector<uint16_t> shadow = sim::m502_shadow_ram();
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(shadow.data()), static_cast<std::streamsize>(shadow.size() * 2));
        sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5C23", "model": "m502", "nvm": ")") +
                          nvm + R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        benchlibrary::ConnectFresh();
        VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0xF0000000);
        // The simulated PHY is looked up after the machine is loaded. If there is none, eeprom_
        // stays empty and the size check in EepromImage ends the benchmark.
        if (sim::EjkPhy *phy = sim::m502_ejk_phy("0000:0a:00.0"); phy != nullptr) {
            // The shift makes the 256-byte pages differ. Offset 0 holds 0 and offset 1 holds 31;
            // at offset 256 the product 7936 has a low byte of 0 and the shift adds 1, so the byte
            // is 1. Without it each page would repeat the first, and a read from the wrong page
            // would go unnoticed.
            for (size_t i = 0; i < phy->eeprom().size(); ++i) phy->eeprom()[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
            // A copy taken after the fill, so later reads are compared with the intended content
            // and not with the live part.
            eeprom_ = phy->eeprom();
        }
    }
    ~EjkCard() {
        // The adapter is closed before the library state is dropped and the folder holding its NVM
        // file is removed.
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        benchlibrary::Forget();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    VEK_ADAPTER_HANDLE handle() const { return handle_; }
    const std::vector<uint8_t> &eeprom() const { return eeprom_; }

  private:
    std::string folder_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    std::vector<uint8_t> eeprom_;
};

void EepromImage(benchmark::State &state, bool copy_program) {
    EjkCard card;
    if (card.handle() == nullptr || card.eeprom().size() != kEeprom) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    // A program of a single word, the simulator's own COPY_TO_RAM value; the count of 1 in the
    // call below must match this array.
    UINT16 program[] = {sim::EjkPhy::COPY_TO_RAM};
    std::vector<UINT8> image(kEeprom);
    for (auto _ : state) {
        // Both paths fill the same buffer and go through the same comparison, so their timings
        // cover equal work apart from the read itself.
        const VEK_STATUS status =
            copy_program ? _VekOstraEjkReadPhyEepromImageByFw(card.handle(), program, 1, image.data(), kEeprom, nullptr)
                         : VekReadPhyEepromImage(card.handle(), image.data(), kEeprom, nullptr);
        // This form of std::equal takes no end for the second range. The size check above
        // guarantees that the card's copy is as long as image.
        if (status != VEK_SUCCESS || !std::equal(image.begin(), image.end(), card.eeprom().begin())) {
            state.SkipWithError("the read failed or differs from the EEPROM");
            return;
        }
    }
    // Counts EEPROM bytes, 65536 for each pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kEeprom);
}

BENCHMARK_CAPTURE(EepromImage, direct, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EepromImage, copy_program, true)->Unit(benchmark::kMillisecond);

}  // namespace ostra_ejk_bench
