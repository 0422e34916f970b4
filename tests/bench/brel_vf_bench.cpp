// Frames per second of one virtual function of the simulated quad-port card answering as an m116: each frame sent
// to the VF's own address with confirm, brought back by the card's internal switch and received again, 64-, 512-
// and 1514-byte frames, beside the share of the gigabit link's line rate at that size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_rate.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Frames in one iteration; the reported time divided by 200 is the cost of one round trip.
constexpr UINT64 kFramesPerRun = 200;
constexpr double kLinkBitsPerSecond = 1e9;

// Holds a physical function and one virtual function opened from it. The constructor's order
// matters: the virtual function can be scanned for and opened only after the physical one has
// enabled it. Any failed step ends the program.
struct VfBench {
    std::string dir;
    VEK_ADAPTER_HANDLE Pf = nullptr;
    VEK_ADAPTER_HANDLE Vf = nullptr;
    UINT8 Station[6] = {};

    VfBench() {
        // The process id keeps programs running at the same time out of each other's directory.
        dir = (std::filesystem::temp_directory_path() / ("brel-vf-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        std::vector<UINT16> image(1024, 0xFFFF);
        std::fill(image.begin(), image.begin() + 0x40, 0);
        image[0] = 0x1B02;
        image[1] = 0x8A21;
        image[2] = 0x403C;
        image[0x27] = 0xFFFF;
        image[0x3E] = 0xFFFF;
        const std::string nvm = dir + "/nvm.bin";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the machine description names the file. 1024 words give 2048 bytes.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:06:00.0", "vendor": "C41A", "device": "2D5B", )"
                          R"("model": "m144", "nvm": ")" + nvm + "\", "
                          R"("bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"}, )"
                          R"({"type": "mem32", "size": "0x40000", "address": "0xC0100000"}], )"
                          R"("sriov": {"total_vfs": 7, "vf_device": "0x2D61"}}]})");
        // The library's state is process-wide and the fixture is built anew for each run of the
        // benchmark function, so what an earlier run left is cleared before connecting.
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &Pf, 0x60000000) != VEK_SUCCESS) std::abort();
        // Enables one of the seven virtual functions the card offers.
        if (VekEnableVirtualDevices(Pf, 1, TRUE) != VEK_SUCCESS) std::abort();
        std::array<VEK_DEVICE_LOCATION, 1> vfs{};
        // Starts at the array's single entry and must still be 1 after the scan, so vfs[0] is
        // known to be filled.
        UINT32 count = 1;
        if (VekScanForEnabledVirtualDevices(Pf, vfs.data(), &count) != VEK_SUCCESS || count != 1) std::abort();
        // The conditions run left to right and stop at the first failure: the adapter is opened
        // and started before its units are switched on, and Station is filled last.
        if (VekInitializeAdapter(vfs[0], nullptr, &Vf, 0xE0000000) != VEK_SUCCESS || VekStartAdapter(Vf) != VEK_SUCCESS ||
            VekSetTransmitUnit(Vf, TRUE) != VEK_SUCCESS || VekSetReceiveUnit(Vf, TRUE) != VEK_SUCCESS ||
            VekReadAdapterMacAddress(Vf, Station) != VEK_SUCCESS) {
            std::abort();
        }
    }
    // Releases in reverse order, the virtual function while its physical function is still open.
    // The error_code form of remove_all reports a failed removal without throwing out of the
    // destructor.
    ~VfBench() {
        VekReleaseAdapter(Vf);
        VekReleaseAdapter(Pf);
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// The VF's receive path keeps the frame check sequence (the PF does not strip it for its VFs): a frame comes back
// with its 4 bytes more.
constexpr UINT32 kFcsBytes = 4;

void BM_VfThroughTheInternalSwitch(benchmark::State &State) {
    VfBench bench;
    const UINT32 size = static_cast<UINT32>(State.range(0));
    std::vector<UINT8> frame(size), received(16384);
    // The destination is the virtual function's own address, which makes the internal switch bring
    // the frame back.
    std::copy(std::begin(bench.Station), std::end(bench.Station), frame.begin());
    // Fills the rest with the low byte of the position, so byte 300 holds 44 and shifted data
    // would mostly fail the comparison.
    for (UINT32 i = 6; i < size; ++i) frame[i] = static_cast<UINT8>(i);
    uint64_t frames = 0;
    for (auto _ : State) {
        for (uint64_t n = 0; n < kFramesPerRun; ++n) {
            // Set again for every frame, because the receive call replaces the buffer's size with
            // the length received.
            UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
            // Sends and receives in lockstep, one frame under way at a time. A 64-byte frame may
            // return as 64 or 68 bytes; the comparison covers only the bytes sent, so a trailing
            // check sequence is ignored.
            if (VekTransmitDataOnQueueAndConfirm(bench.Vf, 0, frame.data(), size, 500, nullptr) != VEK_SUCCESS ||
                VekReceiveDataOnQueue(bench.Vf, 0, received.data(), &length, &flags) != VEK_SUCCESS ||
                (length != size && length != size + kFcsBytes) ||
                !std::equal(frame.begin(), frame.end(), received.begin())) {
                // SkipWithError only marks the run as failed; the return leaves both loops, and
                // the fixture's destructor still releases the adapters.
                State.SkipWithError("a frame did not come back");
                return;
            }
        }
        frames += kFramesPerRun;
    }
    benchline::ReportLineRate(State, frames, size, kLinkBitsPerSecond);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
    // Counts the bytes sent, without the returned check sequence: 200 frames of 64 bytes add 12800
    // per iteration.
    State.SetBytesProcessed(static_cast<int64_t>(frames) * State.range(0));
}
// Each Arg is a frame size that the function reads back as range(0). None may be below 6, since
// the station address is copied into the frame's start.
BENCHMARK(BM_VfThroughTheInternalSwitch)->Arg(64)->Arg(512)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
