// Speed of the flash engines on the bench card: a bit-banged read of 64 KB and a FLSW read of 1 MB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_library.h"
#include "flashbench.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflsw.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekserialflash.h"
#include "vektestmodule.h"

namespace {

using B = sim::FlashBench;

// Take and Give stand in for the flash ownership calls: they succeed at once and lock nothing, so
// no arbitration enters the measured time.
VEK_STATUS Take(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS Give(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// Tells the flash engines where the bench card's registers and pins are. OpenBench sets it as the
// module's Filler before VekInitializeAdapter; the flash identification that follows needs these
// offsets.
void Describe(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    flash.SerialFlashOffsets.FlashClockRegister = {B::CLOCK, B::SCK, B::CS};
    flash.SerialFlashOffsets.FlashDataRegister.RegisterOffset = B::DATA;
    flash.SerialFlashOffsets.FlashDataRegister.Si = B::SI;
    flash.SerialFlashOffsets.FlashDataRegister.So = B::SO;
    flash.SerialFlashOffsets.FlashDataRegister.SoPosition = B::SO_POSITION;
    flash.FlswFlashOffsets.FlashFlswCtlRegister.RegisterOffset = B::FLSW_CTL;
    flash.FlswFlashOffsets.FlashFlswDataRegister.RegisterOffset = B::FLSW_DATA;
    flash.FlswFlashOffsets.FlashFlswCntRegister.RegisterOffset = B::FLSW_CNT;
    // No size function is supplied; OpenBench sets UsableFlashSize itself once the part is
    // identified.
    Adapter->NdiFunctions.VekFuncGetFlashSize = nullptr;
    Adapter->NdiFunctions.VekFuncAcquireFlashOwnership = Take;
    Adapter->NdiFunctions.VekFuncReleaseFlashOwnership = Give;
}

// The bench with its default 2 MB part, opened through the test-only module; the part identified.
VEK_ADAPTER_HANDLE OpenBench(vektest::TestModule &module) {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2468",
                         "model": "flashbench", "bars": [{"type": "mem32", "size": "0x20000"}]}]})");
    benchlibrary::ConnectByRequests();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    // Matches the 0x20000 size of the mem32 BAR in the machine description above; change the two
    // together.
    module.RegisterBarBytes = 0x20000;
    module.Filler = Describe;
    // Install gets the address of the caller's module, so that object must live until Close
    // uninstalls it. Both benchmarks declare it ahead of the handle for this reason.
    vektest::Install(&module);
    VEK_ADAPTER_HANDLE handle = nullptr;
    if (VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle, 0) != VEK_SUCCESS) std::abort();
    if (_VekSerialGetFlashInformation(handle) != VEK_SUCCESS) std::abort();
    // Must follow the identification on the line before, since it copies the size found there.
    handle->FlashInfo.UsableFlashSize = handle->FlashInfo.ActualFlashSize;
    return handle;
}

// Undoes OpenBench in reverse: the adapter is released while its module is still installed, then
// the mapping, the descriptor and the memory tables are reset. These are process-wide, so
// leftovers would carry over into the next benchmark's OpenBench.
void Close(VEK_ADAPTER_HANDLE Handle) {
    VekReleaseAdapter(Handle);
    vektest::Uninstall();
    VekDisableMapMemoryToUserSpace();
    Global_VekDeviceFileDescriptor = -1;
    _VekClearMemoryTables();
}

// Times only the reads; opening and closing the card lie outside the loop. Each pass reads from
// flash offset 0x10000 into a 0x10000-byte buffer, and that size is what the byte rate counts.
void BM_BitBangedRead64K(benchmark::State &state) {
    vektest::TestModule module;
    VEK_ADAPTER_HANDLE handle = OpenBench(module);
    std::vector<UINT8> buffer(0x10000);
    for (auto _ : state) {
        if (VekSerialReadFlashImageFromOffset(handle, 0x10000, buffer.data(), 0x80, nullptr, 0) != VEK_SUCCESS) {
            state.SkipWithError("read failed");
        }
        // Makes the buffer count as used, so the compiler can't treat the result of the read as
        // dead.
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x10000);
    Close(handle);
}
BENCHMARK(BM_BitBangedRead64K)->Unit(benchmark::kMillisecond);

// The FLSW counterpart of the bit-banged read, sixteen times as long: 0x100000 bytes from offset
// 0, which is the first half of the default 2 MB part. Compare the two by bytes per second, not by
// time per iteration.
void BM_FlswRead1M(benchmark::State &state) {
    vektest::TestModule module;
    VEK_ADAPTER_HANDLE handle = OpenBench(module);
    std::vector<UINT8> buffer(0x100000);
    for (auto _ : state) {
        if (_VekFlswReadFlashData(handle, 0, 0x100000, buffer.data(), nullptr) != VEK_SUCCESS) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x100000);
    Close(handle);
}
BENCHMARK(BM_FlswRead1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
