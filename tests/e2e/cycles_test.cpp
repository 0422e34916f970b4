// Restart and release cycles on every card model the programs list that has a data path, and on the VF the
// diagnostics table lists: the function opened for transmit and receive, looped back through the first loopback
// mode of the link set-up that brings a frame back, and taken through many cycles of start -> send and receive ->
// stop, then resets before a start, then its transmit and receive resources freed in each order before a release
// and a fresh open. Each cycle sends a frame with confirmation and takes it back, then leaves a few frames
// unconfirmed for the stop to find. After every cycle the frame came back, and the adapter holds what it held after
// the first cycle of its kind: the transmit buffer pool and its free buffers, each queue's free transmit and
// receive resources and its enable, the receive-address filters in use, the DMA memory and mappings the library
// keeps, and on the 40 Gb cards the firmware switch's elements and filters; a release leaves what was there before
// the open. A resource given back on one path and not on another shows as a count that moves from cycle to cycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../sim/blocks/aq_switch.h"
#include "../../sim/cards/m502.h"
#include "data_path.h"
#include "listed_models.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektxrx.h"

namespace e2e_cycles_test {

namespace {

using namespace e2e_listed_models;
using e2e_data_path::DataPath;
using e2e_data_path::kNoDataPath;

constexpr int kStartStopCycles = 8;
constexpr int kResetCycles = 3;
constexpr int kUnconfirmed = 3;  // frames sent in a cycle without waiting for their confirmation

// What the adapter holds once it runs, as the cycles must leave it.
struct Held {
    UINT32 pool = 0, pool_free = 0;
    std::vector<std::string> queues;   // per queue: its resource counts' answers and counts, its enables
    std::vector<std::string> filters;  // the receive-address entries in use
    size_t dma = 0, non_paged = 0, maps = 0;
    std::vector<std::string> switch_tables;  // the firmware switch's elements and filters, where the card has one
};

// What differs between two readings, item by item ("" when nothing does).
std::string Differences(const Held &was, const Held &now) {
    std::ostringstream text;
    const auto number = [&](const char *what, size_t a, size_t b) {
        if (a != b) text << what << " " << a << " -> " << b << "; ";
    };
    number("pool buffers", was.pool, now.pool);
    number("free pool buffers", was.pool_free, now.pool_free);
    number("DMA blocks", was.dma, now.dma);
    number("non-paged blocks", was.non_paged, now.non_paged);
    number("mappings", was.maps, now.maps);
    // What one list holds and the other does not, each way.
    const auto list = [&](const char *what, const std::vector<std::string> &a, const std::vector<std::string> &b) {
        for (const std::string &x : a)
            if (std::find(b.begin(), b.end(), x) == b.end()) text << what << " gone: [" << x << "]; ";
        for (const std::string &y : b)
            if (std::find(a.begin(), a.end(), y) == a.end()) text << what << " new: [" << y << "]; ";
    };
    list("queue", was.queues, now.queues);
    list("filter", was.filters, now.filters);
    list("switch", was.switch_tables, now.switch_tables);
    return text.str();
}

template <typename Entry, size_t N>
size_t Used(const Entry (&table)[N]) {
    size_t used = 0;
    for (const Entry &entry : table) used += entry.Used != 0 ? 1 : 0;
    return used;
}

std::vector<std::string> SwitchTables(const std::string &model, const std::string &location) {
    if (model != "m502" && model != "m503") return {};
    const sim::AqSwitch &fw = sim::m502_switch(location);
    std::vector<std::string> tables;
    for (const auto &[seid, element] : fw.elements()) {
        std::ostringstream text;
        text << "element " << seid << " type " << unsigned(element.type) << " uplink " << element.uplink << " owner "
             << element.owner;
        if (const sim::AqSwitch::Vsi *vsi = fw.find_vsi(seid)) {
            text << " macvlans " << vsi->macvlans.size() << " vlans " << vsi->vlans.size() << " promiscuous "
                 << vsi->promiscuous;
        }
        tables.push_back(text.str());
    }
    tables.push_back("cloud filters " + std::to_string(fw.cloud_filters().size()) + " control filters " +
                     std::to_string(fw.control_filters().size()) + " mirror rules " +
                     std::to_string(fw.mirror_rules().size()));
    return tables;
}

class CycleSweep : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("cycle-sweep-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string functions = path_.Place(GetParam(), dir_);
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        ASSERT_NO_FATAL_FAILURE(ConnectFresh());
        location_ = path_.location();
        sim_model_ = sim::pci_function(location_).model;
        if (path_.row().vf) {
            ASSERT_NO_FATAL_FAILURE(path_.EnableVfs());
        }
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // Frames sent without waiting for their confirmation, and what came back taken: the ring may still hold their
    // buffers when the cycle stops the adapter.
    void SendUnconfirmed(VEK_ADAPTER_HANDLE handle, int cycle) {
        std::vector<UINT8> received(16384);
        for (int n = 0; n < kUnconfirmed; ++n) {
            std::vector<UINT8> frame = path_.Frame(7 * cycle + 3 + n);
            EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), nullptr),
                      VEK_SUCCESS);
        }
        for (int n = 0; n < kUnconfirmed; ++n) {
            UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
            (void)VekReceiveDataOnQueue(handle, 0, received.data(), &length, &flags);
        }
    }

    Held Read(VEK_ADAPTER_HANDLE handle) const {
        Held held;
        if (const VEK_TX_CONTROL *pool = VekGetGenericTxControlPointer(handle)) {
            held.pool = pool->Count;
            held.pool_free = pool->FreeCount;
        }
        const UINT32 tx = VekGetTxQueueCount(handle), rx = VekGetRxQueueCount(handle);
        for (UINT32 q = 0; q < std::max(tx, rx); ++q) {
            std::ostringstream text;
            text << "q" << q;
            if (q < tx) {
                UINT32 count = 0;
                const VEK_STATUS status = VekGetTransmitResourceCountOnQueue(handle, q, &count);
                text << " tx " << std::hex << status << std::dec << "/" << count << " on " << int(VekIsQueueEnabled(handle, q, TRUE));
            }
            if (q < rx) {
                UINT32 count = 0;
                const VEK_STATUS status = VekGetReceiveResourceCountOnQueue(handle, q, &count);
                text << " rx " << std::hex << status << std::dec << "/" << count << " on " << int(VekIsQueueEnabled(handle, q, FALSE));
            }
            held.queues.push_back(text.str());
        }
        for (UINT32 entry = 0; entry < VekGetNumberOfRarEntries(handle); ++entry) {
            UINT8 mac[6] = {};
            UINT64 pools = 0;
            BOOLEAN valid = FALSE;
            if (VekGetRarEntry(handle, entry, mac, &pools, &valid) != VEK_SUCCESS || !valid) continue;
            char text[64];
            std::snprintf(text, sizeof text, "%u %02X%02X%02X%02X%02X%02X pools %llX", entry, mac[0], mac[1], mac[2],
                          mac[3], mac[4], mac[5], static_cast<unsigned long long>(pools));
            held.filters.push_back(text);
        }
        held.dma = Used(Global_LinuxDmaPciMemoryTable);
        held.non_paged = Used(Global_LinuxNonPagedMemoryTable);
        held.maps = Used(Global_LinuxMemoryMapTable);
        held.switch_tables = SwitchTables(sim_model_, location_);
        return held;
    }

    std::filesystem::path dir_;
    DataPath path_;
    std::string location_, sim_model_;
};

TEST_P(CycleSweep, CyclesGiveBackWhatTheyTake) {
    const Held closed = Read(nullptr);
    VEK_ADAPTER_HANDLE handle = path_.Open();
    ASSERT_NE(handle, nullptr);
    if (const auto none = kNoDataPath.find(path_.row().listed); none != kNoDataPath.end()) {
        UINT8 frame[64] = {};
        (void)VekStartAdapter(handle);
        EXPECT_NE(VekTransmitDataOnQueueAndConfirm(handle, 0, frame, sizeof frame, 500, nullptr), VEK_SUCCESS)
            << "a model the sweep knows without a data path (" << none->second << ") sent a frame";
        return;
    }

    // The loopback: the first mode of the link set-up through which a frame comes back.
    const VEK_LOOPBACK_MODE mode = path_.FindLoopback(handle);
    ASSERT_NE(mode, VEK_LOOPBACK_MODE_NONE) << "no loopback mode brought a frame back";

    // After each cycle a frame comes back, and the adapter holds what it held after the phase's first cycle: a reset
    // may leave other than a start does (the 40 Gb firmware drops the bridges the function added), but the same
    // each time; a release and a fresh open leave what the first cycle left.
    int cycle = 1;
    const auto check = [&](const std::string &what, std::optional<Held> &baseline) {
        SCOPED_TRACE(what + ", cycle " + std::to_string(cycle));
        EXPECT_TRUE(path_.SendAndReceive(handle, 7 * cycle)) << "the frame did not come back";
        const Held now = Read(handle);
        if (!baseline) {
            baseline = now;
        } else {
            EXPECT_EQ(Differences(*baseline, now), "") << "against the phase's first cycle";
        }
        SendUnconfirmed(handle, cycle);
        ++cycle;
    };

    std::optional<Held> first, after_reset;
    for (int i = 0; i < kStartStopCycles; ++i) {
        DataPath::Start(handle, mode);
        check("start, send and receive, stop", first);
        EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    }
    for (int i = 0; i < kResetCycles; ++i) {
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        DataPath::Start(handle, mode);
        check("reset, start", after_reset);
    }
    // The resources freed in each order, the adapter released (nothing of it left) and opened afresh.
    for (const bool transmit_first : {true, false}) {
        const std::string order = transmit_first ? "transmit first" : "receive first";
        EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
        if (transmit_first) {
            EXPECT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS) << order;
            EXPECT_EQ(VekFreeReceiveResources(handle), VEK_SUCCESS) << order;
        } else {
            EXPECT_EQ(VekFreeReceiveResources(handle), VEK_SUCCESS) << order;
            EXPECT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS) << order;
        }
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS) << order;
        EXPECT_EQ(Differences(closed, Read(nullptr)), "") << order << ": the release against before the open";
        handle = path_.Open();
        ASSERT_NE(handle, nullptr);
        DataPath::Start(handle, mode);
        check("freed " + order + ", released, opened, started", first);
    }
}

// A link set-up answered 0 has made the loopback it was asked for: through a loopback mode a frame comes back, and
// with the loopback taken off (none) it goes to the wire and does not. A mode the port cannot make is refused.

TEST_P(CycleSweep, ALoopbackAnsweredAsMadeIsMade) {
    VEK_ADAPTER_HANDLE handle = path_.Open();
    ASSERT_NE(handle, nullptr);
    if (!path_.HasDataPath()) return;
    for (const VEK_LOOPBACK_MODE mode : {VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_MAC, VEK_LOOPBACK_MODE_SWITCH,
                                         VEK_LOOPBACK_MODE_PCS, VEK_LOOPBACK_MODE_TRANSCEIVER}) {
        SCOPED_TRACE("loopback mode " + std::to_string(mode));
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        const VEK_STATUS made = DataPath::SetLoopback(handle, mode);
        EXPECT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        const bool back = path_.SendAndReceive(handle, 1);
        if (made == VEK_SUCCESS) {
            EXPECT_TRUE(back) << "the loopback was answered as made and no frame came back";
        }
        if (back) {
            const VEK_STATUS off = DataPath::SetLoopback(handle, VEK_LOOPBACK_MODE_NONE);
            if (off == VEK_SUCCESS) {
                EXPECT_FALSE(path_.SendAndReceive(handle, 2)) << "the loopback was answered as taken off and a frame came back";
            }
        }
        (void)VekStopAdapter(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, CycleSweep, ::testing::ValuesIn(e2e_data_path::RowNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_cycles_test
