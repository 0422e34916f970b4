// iWARP send work requests through the protocol engine of a simulated m503 with "rdma": two connection ends on VSI
// loopback, one receive posted on end 2 and one 1024-byte send on end 1 per iteration, both completions polled.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_library.h"
#include "m502.h"
#include "module5.h"
#include "ostra_iwarp.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekmodules.h"
#include "vekos.h"

namespace {

// One completion of `end`, waited for on the virtual clock; false when none came in 10 ms.
bool Completion(VEK_PE_IWARP_RESOURCES_INFO &end) {
    // Polls every 2 microseconds, up to 5000 times. Any status but success is taken as nothing
    // there yet, while a completion that carries an error returns false at once, so false does not
    // always mean a timeout.
    for (UINT32 waited = 0; waited < 10'000; waited += 2) {
        rimo_cq_poll_info info{};
        if (_VekOstraGetWorkQueueCompletion(&end, &info) == VEK_SUCCESS) return !info.error;
        VekDelayMicroseconds(2);
    }
    return false;
}

// Opening the card, starting the engine and building both ends happen once, before the timed loop.
// An iteration then covers two posts and two completions.
void BM_OstraIwarpSendCompleted(benchmark::State &state) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("ostra-iwarp-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string nvm = folder + "/nvm.bin";
    const std::vector<uint16_t> image = sim::m502_shadow_ram();
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    sim::load_machine(std::string(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5D41",)") +
                      R"( "model": "m503", "nvm": ")" + nvm +
                      R"(", "rdma": true, "bars": [{"type": "mem32", "size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}]}]})");
    benchlibrary::ConnectFresh();
    VEK_ADAPTER_HANDLE handle = nullptr;
    UINT8 mac[6] = {};
    // The order matters, as each step needs the one before: the MAC address is read through the
    // opened handle, and the engine starts on it last. The address is used for both ends below.
    if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, 0x60000000) != VEK_SUCCESS ||
        VekReadAdapterMacAddress(handle, mac) != VEK_SUCCESS || _VekOstraInitializeProtocolEngine(handle, 0, TRUE) != VEK_SUCCESS) {
        state.SkipWithError("the adapter or its engine did not start");
        return;
    }
    VEK_PE_IWARP_RESOURCES_INFO ends[2] = {};
    VEK_PE_MEMORY_REGION_WITH_STAG send{}, receive{};
    bool ready = true;
    // The two ends mirror each other: the source address of one is the destination of the other,
    // and both use the same port. Index e + 1 gives them separate ARP entries, queue pairs and
    // completion queues, numbered 1 and 2. The loop stops at the first end that fails.
    for (int e = 0; e < 2 && ready; ++e) {
        VEK_PE_INIT_IWARP_RESOURCES_INFO init{};
        init.SourceMacAddress = mac;
        init.ArpTableIndex = static_cast<UINT16>(e + 1);
        init.SourceIpv4Address = e == 0 ? 0xC0A80101 : 0xC0A80102;
        init.DestinationIpv4Address = e == 0 ? 0xC0A80102 : 0xC0A80101;
        init.SourcePort = init.DestinationPort = 1234;
        init.QueuePairId = init.CompletionQueueId = static_cast<UINT32>(e + 1);
        ready = _VekOstraInitializeIwarpResources(handle, &init, &ends[e]) == VEK_SUCCESS;
    }
    // One 1024-byte region to send from and another to receive into, registered only if both ends
    // were built.
    ready = ready && _VekOstraRegisterPeSteeringTag(handle, &ends[0].ProtectionDomain, 1, 1024, 0, &send) == VEK_SUCCESS &&
            _VekOstraRegisterPeSteeringTag(handle, &ends[0].ProtectionDomain, 2, 1024, 0, &receive) == VEK_SUCCESS;
    // There is no return here, so control still reaches the teardown at the end of the function.
    if (!ready) state.SkipWithError("the connection ends were not built");
    UINT64 id = 0;
    for (auto _ : state) {
        if (!ready) break;
        // The conditions run from top to bottom and stop at the first failure, whose name is kept;
        // null means that all four passed. The receive has to be posted before the send so that a
        // buffer is waiting when the data arrives. The send's completion is then polled on end 1
        // and the receive's on end 2.
        const char *failed = _VekOstraPostWorkRequestToIwarpReceiveQueue(&receive, &ends[1], id) != VEK_SUCCESS ? "receive post"
                             : _VekOstraPostWorkRequestToIwarpSendQueue(&send, &ends[0], id) != VEK_SUCCESS  ? "send post"
                             : !Completion(ends[0])                                                           ? "send completion"
                             : !Completion(ends[1])                                                           ? "receive completion"
                                                                                                              : nullptr;
        if (failed != nullptr) {
            const std::string text = std::string(failed) + " failed at work request " + std::to_string(id);
            state.SkipWithError(text.c_str());
            break;
        }
        // Advances only after both completions, so id is at once the number of the next work
        // request and the count of finished ones: a failure at request 2 reports two items.
        ++id;
    }
    state.SetItemsProcessed(static_cast<int64_t>(id));
    // Teardown runs from the inside out: memory tags, the ends in reverse order, the engine, then
    // the adapter. The folder goes last because the simulated function was given its NVM file
    // there.
    _VekOstraFreePeSteeringTag(handle, &send);
    _VekOstraFreePeSteeringTag(handle, &receive);
    _VekOstraFreeIwarpResources(handle, &ends[1]);
    _VekOstraFreeIwarpResources(handle, &ends[0]);
    _VekOstraReleaseProtocolEngine(handle);
    VekReleaseAdapter(handle);
    benchlibrary::Forget();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_OstraIwarpSendCompleted);

}  // namespace
