// Slot and firmware-table searches through the simulated driver (request mode): the physical slot number of
// a device on bus 3 (a walk down the buses for its bridge) and one MCFG search (the root pointer's 16-byte
// steps through the BIOS area, then the root table).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fwtables.h"
#include "pci_i.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekfirmware.h"
#include "vekos.h"

namespace {

void Connect() {
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    Global_CanMapUserSpace = FALSE;
    VekConnectToDriver();
}

void BM_PhysicalSlotNumber(benchmark::State &state) {
    sim::load_machine(R"({"functions": [
        {"location": "0000:00:00.0", "vendor": "7357", "device": "1237", "bars": []},
        {"location": "0000:00:1c.0", "vendor": "7357", "device": "2468", "class": "0x060400", "bars": [],
         "secondary_bus": 3, "slot": {"number": 7}},
        {"location": "0000:03:00.0", "vendor": "7357", "device": "1357"},
        {"location": "0000:03:00.1", "vendor": "7357", "device": "1357"}]})");
    Connect();
    const VEK_DEVICE_LOCATION device = _VekMakePciLocation(0, 3, 0, 0);
    for (auto _ : state) {
        const UINT32 slot = VekGetPhysicalSlotNumber(&device);
        if (slot != 7) state.SkipWithError("the slot number was not found");
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_PhysicalSlotNumber)->Unit(benchmark::kMillisecond);

void BM_McfgSearch(benchmark::State &state) {
    const std::string dir = (std::filesystem::temp_directory_path() / ("vek-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    fwtables::Image low(0xE0000, 0x20000), high(0x7FF00000, 0x1000);
    low.Put(0xFE000, fwtables::RsdPtr(0x7FF00000));  // late in the BIOS area: most of the walk is done
    high.Put(0x7FF00000, fwtables::Rsdt({0x7FF00100, 0x7FF00200}))
        .Put(0x7FF00100, fwtables::Asf())
        .Put(0x7FF00200, fwtables::Mcfg(0xE0000000, 0, 0, 255));
    sim::load_machine(R"({"physical_memory": [)" + low.Region(dir + "/low.bin") + "," + high.Region(dir + "/high.bin") +
                      "]}");
    Connect();
    for (auto _ : state) {
        const UINT32 base = _VekGetAcpiMcfgBaseAddress(VEK_BIOS_AREA);
        if (base != 0xE0000000u) state.SkipWithError("the MCFG base was not found");
        benchmark::DoNotOptimize(base);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_McfgSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
