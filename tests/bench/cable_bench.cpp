// Cable diagnostics: the post-processing of one measurement's worth of raw captures (eight shots of 256 KB whose
// marker lies near the end, so the search runs through the whole capture), one whole grade of the m144's PHY on the
// simulated card (its check in virtual time, four pairs), and one whole measurement of the Tirvo engine on the
// m111's PHY.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/gigabit_images.h"
#include "brel_d_cable.h"
#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "toskcable.h"
#include "tosktests.h"
#include "vekidentity.h"
#include "vekos.h"

namespace {

// A capture of the engine's full size: noise without a marker, then the marker, DC bytes and an open at sample 100
// in the last 300 bytes.
std::vector<INT8> Capture(UINT32 Shot) {
    std::vector<INT8> capture(TOSK_TIRVO_CAPTURE_SIZE);
    for (size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<INT8>((i * 37 + Shot) % 120);
    const size_t marker = capture.size() - 300;
    capture[marker] = static_cast<INT8>(TOSK_TIRVO_MARKER);
    for (size_t i = marker + 1; i < capture.size(); ++i) capture[i] = 0;
    capture[marker + TOSK_TIRVO_SAMPLE_OFFSET + 100] = 80;
    return capture;
}

void BM_TirvoPostProcessingOfEightCaptures(benchmark::State &State) {
    std::vector<std::vector<INT8>> captures;
    for (UINT32 shot = 0; shot < TOSK_TIRVO_SHOTS; ++shot) captures.push_back(Capture(shot));
    TOSK_TIRVO_SHOT_RESULT shots[TOSK_TIRVO_SHOTS] = {};
    for (auto _ : State) {
        for (UINT32 shot = 0; shot < TOSK_TIRVO_SHOTS; ++shot) {
            if (_ToskBrelTirvoTdrPostProcessing(&shots[shot], TOSK_TIRVO_CAPTURE_SIZE, captures[shot].data()) != 0)
                std::abort();
        }
        TOSK_TIRVO_CHANNEL_RESULT channel{};
        _ToskBrelTirvoTdrGetAverageResults(shots, &channel);
        if (channel.Status != TOSK_TIRVO_OPEN) std::abort();
        benchmark::DoNotOptimize(channel);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * TOSK_TIRVO_SHOTS * TOSK_TIRVO_CAPTURE_SIZE);
}
BENCHMARK(BM_TirvoPostProcessingOfEightCaptures);

// One grade of the m144's PHY with an open on pair B: the check's register sequence and the grade.
void BM_CableGradeM144(benchmark::State &State) {
    Global_VekDeviceFileDescriptor = -1;
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    _VekClearAdapterTable();
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F",
        "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "model": "m144",
        "nvm": "builtin:m144-placeholder-serial", "link_partner": {},
        "cable": {"B": {"fault": "open", "metres": 40}}}]})");
    TOSK_ADAPTER_NODE *list = nullptr;
    if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) std::abort();
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr || ToskInitializeAdapter(0xE0000000, node) != VEK_SUCCESS) std::abort();
    for (auto _ : State) {
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 9;
        if (ToskGetCableQuality(node, &result, &quality) != 0 || result.CableFault != TOSK_CABLE_FAULT_OPEN) std::abort();
        benchmark::DoNotOptimize(result);
    }
    ToskFreeAdapterList(&list);
    sim::load_default_machine();
}
BENCHMARK(BM_CableGradeM144)->Unit(benchmark::kMillisecond);

// One whole measurement of the Tirvo engine on the m111's PHY with an open on pair B: for each pair the PHY's set-up
// through its paged registers, nine pulses whose captures come through the receive ring, eight of them decided and
// averaged; then the grade.
void BM_TirvoMeasurementM111(benchmark::State &State) {
    const std::filesystem::path nvm =
        std::filesystem::temp_directory_path() / ("cable-bench-m111-" + std::to_string(::getpid()) + ".bin");
    testsupport::WriteNvmWords(nvm, testsupport::M111EepromWords());
    Global_VekDeviceFileDescriptor = -1;
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    _VekClearAdapterTable();
    sim::load_machine(R"({"functions": [{"location": "0000:07:00.0", "vendor": "C41A", "device": "2D4D",
        "model": "m111", "nvm": ")" + nvm.string() + R"(", "link_partner": {},
        "cable": {"B": {"fault": "open", "metres": 40}}}]})");
    TOSK_ADAPTER_NODE *list = nullptr;
    if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) std::abort();
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr || ToskInitializeAdapter(0xE0000000, node) != VEK_SUCCESS) std::abort();
    for (auto _ : State) {
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 9;
        if (ToskGetCableQuality(node, &result, &quality) != 0 || result.CableFault != TOSK_CABLE_FAULT_OPEN ||
            result.Pair[1].PairStatus != TOSK_PAIR_STATUS_OPEN)
            std::abort();
        benchmark::DoNotOptimize(result);
    }
    ToskFreeAdapterList(&list);
    sim::load_default_machine();
    std::filesystem::remove(nvm);
}
BENCHMARK(BM_TirvoMeasurementM111)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
