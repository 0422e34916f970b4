// One cell of the diagnostics table (tests/diag/tosk_table_test.cpp), run as a process of its own on the machine of
// VEK_SIM_MACHINE: the first supported adapter of the list opened with transmit and receive, as a user opens it.
//
// DIAG_TABLE_FLAGS (hexadecimal) replaces the flags the adapter is opened with; DIAG_TABLE_LOG names a file for the
// access log of a 10 Gb card (m401 to m404a) or a chipset LAN function after the run.
//
//   diag_table_row list        prints "list 0x<status> <id> <id> ...": the ids the node's back end lists
//   diag_table_row run ID      runs test ID through ToskPerformDiagnosticTest with the arguments a user gives it
//                              and prints "run <id> 0x<status> frames <n> problems <n>": the frames the simulated
//                              function sent or received while the test ran (counted where its model has a data
//                              path), and the violations in its access log afterwards
//
// Exit status 0 once the line is printed, 2 when the adapter could not be opened.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "accessmode.h"
#include "chipsetlan.h"
#include "m101.h"
#include "m111.h"
#include "m144.h"
#include "m202.h"
#include "m301.h"
#include "m402.h"
#include "m502.h"
#include "m502.h"
#include "m801.h"
#include "m701.h"
#include "m901.h"
#include "pci.h"
#include "platform.h"
#include "ring_engine.h"
#include "simapi.h"
#include "tosk.h"
#include "toskengine.h"
#include "tosktests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekos.h"

namespace {

constexpr UINT32 kTxRxFlags = 0xE0000000;

// What the simulator can tell of a model: its frames (a data path) and its access log's violations.
struct ModelProbe {
    const char *Model;
    std::function<void(const std::string &, uint64_t *)> CountFrames;  // null: no data path
    std::function<size_t(const std::string &)> Problems;
};

// Counts the frames a card's ring engine sends and receives; `Rings` gives the engine of a location.
template <sim::RingEngine &(*Rings)(const std::string &)>
void CountRingFrames(const std::string &Location, uint64_t *Frames) {
    Rings(Location).subscribe([Frames](const sim::RingEngine::FrameEvent &Event) {
        if (Event.kind == sim::RingEngine::FrameEvent::Kind::Sent ||
            Event.kind == sim::RingEngine::FrameEvent::Kind::Received) {
            ++*Frames;
        }
    });
}

const ModelProbe kProbes[] = {
    {"m144",
     CountRingFrames<sim::m144_rings>,
     [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m141", CountRingFrames<sim::m144_rings>, [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m142", CountRingFrames<sim::m144_rings>, [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m401", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m402", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    // ---- third and fourth 10 Gb generations
    {"m403", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404x", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404a", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    // ---- end of third and fourth 10 Gb generations
    {"m202", sim::m202_count_frames, [](const std::string &Location) { return sim::m202_log_problems(Location).size(); }},
    {"m901", sim::m901_count_frames,
     [](const std::string &Location) { return sim::m901_log_problems(Location).size(); }},
    {"m301",
     CountRingFrames<sim::m301_rings>,
     [](const std::string &Location) { return sim::m301_log_problems(Location).size(); }},
    {"m801", nullptr, [](const std::string &Location) { return sim::m801_log_problems(Location).size(); }},
    {"chipsetlan", CountRingFrames<sim::chipsetlan_rings>,
     [](const std::string &Location) { return sim::chipsetlan_log_problems(Location).size(); }},
    {"m111", CountRingFrames<sim::m111_rings>, [](const std::string &Location) { return sim::m111_log_problems(Location).size(); }},
    {"m130lan", CountRingFrames<sim::m111_rings>, [](const std::string &Location) { return sim::m111_log_problems(Location).size(); }},
    {"m701", sim::m701_count_frames,
     [](const std::string &Location) { return sim::m701_log_problems(Location).size(); }},
    // ---- the older discrete gigabit cards
    {"m101", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m103", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m109", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m102", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    // ---- end of the older discrete gigabit cards
    // ---- the 40 Gb cards
    {"m502", CountRingFrames<sim::m502_rings>, [](const std::string &Location) { return sim::m502_log_problems(Location).size(); }},
    {"m503", CountRingFrames<sim::m502_rings>, [](const std::string &Location) { return sim::m502_log_problems(Location).size(); }},
    // ---- end of the 40 Gb cards
};

const ModelProbe *ProbeOf(const std::string &Model) {
    for (const ModelProbe &probe : kProbes) {
        if (Model == probe.Model) return &probe;
    }
    return nullptr;
}

std::string LocationText(const TOSK_ADAPTER_NODE *Node) {
    char text[16];
    const VEK_DEVICE_LOCATION &at = Node->DeviceLocation;
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", _VekLocationSegment(at), _VekLocationBus(at),
                  _VekLocationDevice(at), _VekLocationFunction(at));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || (std::strcmp(argv[1], "run") == 0 && argc < 3)) {
        std::fprintf(stderr, "usage: diag_table_row list | run ID\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::platform();
    // XJ_DEBUG_LOG as the programs read it, for looking into a cell by hand (with an "export" of the log file).
    if (const char *mask = std::getenv("XJ_DEBUG_LOG")) VekEnableDebugPrint(static_cast<UINT32>(std::strtoul(mask, nullptr, 16)));
    // DIAG_TABLE_SEED fixes the random contents of the frames: the seed the library would take from the clock.
    if (const char *seed = std::getenv("DIAG_TABLE_SEED")) {
        _ToskSeedRandomNumberGenerator();
        std::srand(static_cast<unsigned>(std::strtoul(seed, nullptr, 10)));
    }
    TOSK_ADAPTER_NODE *list = nullptr;
    if (testsupport::ConnectInRunMode() != VEK_SUCCESS ||
        ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) {
        std::fprintf(stderr, "diag_table_row: no adapter list\n");
        return 2;
    }
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr) {
        std::fprintf(stderr, "diag_table_row: no adapter\n");
        return 2;
    }
    // A row may open its adapter with flags of its own (DIAG_TABLE_FLAGS, hexadecimal).
    const char *own_flags = std::getenv("DIAG_TABLE_FLAGS");
    const UINT32 flags = own_flags != nullptr ? static_cast<UINT32>(std::strtoul(own_flags, nullptr, 16)) : kTxRxFlags;
    if (const VEK_STATUS opened = ToskInitializeAdapter(flags, node); opened != VEK_SUCCESS) {
        // An adapter whose module cannot yet open it for transmit and receive has no list to give: the open's
        // status stands for the list's.
        if (std::strcmp(argv[1], "list") == 0) {
            std::printf("list 0x%08X\n", opened);
            ToskFreeAdapterList(&list);
            return 0;
        }
        std::fprintf(stderr, "diag_table_row: the adapter did not open\n");
        return 2;
    }
    const std::string location = LocationText(node);
    const ModelProbe *probe = ProbeOf(sim::pci_function(location).model);

    if (std::strcmp(argv[1], "list") == 0) {
        UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
        UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
        const VEK_STATUS status = ToskGetSupportedTests(node, &count, ids);
        std::printf("list 0x%08X", status);
        for (UINT32 i = 0; status == VEK_SUCCESS && i < count && i < TOSK_MAX_SUPPORTED_TESTS; ++i) {
            std::printf(" %u", ids[i]);
        }
        std::printf("\n");
    } else {
        const UINT32 id = static_cast<UINT32>(std::strtoul(argv[2], nullptr, 10));
        // What a user hands the tests that take an argument: the external loopback's packet counts per speed
        // (10, 100, 1000 Mb/s, one the families ignore, 10 and 40 Gb/s), the network test's advertised speeds (all
        // the family's defaults).
        UINT32 counts[6] = {100, 100, 100, 100, 100, 100};
        void *argument = id == 8 ? counts : nullptr;
        uint64_t frames = 0;
        if (probe != nullptr && probe->CountFrames) probe->CountFrames(location, &frames);
        UINT32 stop = 0;
        CHAR report[4096] = {};
        const uint64_t started = sim::now_ns();
        // The user's patience: after LIMIT virtual milliseconds the stop flag is raised.
        bool stopped = false;
        if (argc >= 4) {
            sim::platform().clock.schedule_in(std::strtoull(argv[3], nullptr, 10) * 1000000ull, [&stop, &stopped] {
                stop = 1;
                stopped = true;
            });
        }
        const VEK_STATUS status = ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, argument, report);
        const size_t problems = probe != nullptr && probe->Problems ? probe->Problems(location) : 0;
        // DIAG_TABLE_LOG names a file for the access log of a 10 Gb card or a chipset LAN function, for looking
        // into a cell by hand.
        const char *log_path = std::getenv("DIAG_TABLE_LOG");
        const std::string model = sim::pci_function(location).model;
        if (log_path != nullptr && (model.rfind("m40", 0) == 0 || model == "chipsetlan")) {
            if (FILE *out = std::fopen(log_path, "w")) {
                for (const std::string &line : model == "chipsetlan" ? sim::chipsetlan_log(location) : sim::m402_log(location))
                    std::fprintf(out, "%s\n", line.c_str());
                std::fclose(out);
            }
        }
        std::printf("run %u 0x%08X frames %" PRIu64 " problems %zu virtual_ms %" PRIu64 "%s\n", id, status, frames,
                    problems, (sim::now_ns() - started) / 1000000, stopped ? " stopped" : "");
    }
    ToskFreeAdapterList(&list);
    return 0;
}
