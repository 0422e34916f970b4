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

// Listed models with no data path the library drives: a frame sent is refused.
const std::map<std::string, std::string> kNoDataPath = {
    {"m801", "the 100 Gb card's module opens it for its NVM and flash only"},
};

// One row of the sweep: a listed model, what its data path needs beyond the listing, and the function cycled.
struct Row {
    std::string name;    // the row's name: the model's, or the model's with "_vf"
    std::string listed;  // the listed model
    std::string keys;    // more keys of port 0
    std::map<std::string, std::string> files;  // more files, by name
    std::string more;    // more functions
    std::string cycled;  // the location of the function cycled; empty: port 0
    bool vf = false;     // VF 0 of port 0 cycled: the PF enables two VFs and loops its MAC back
};

std::string WrittenM901Flash() {
    std::string flash(0x100000, '\xFF');
    std::fill(flash.begin(), flash.begin() + 16, '\x5A');
    return flash;
}

// Every listed model, port 0 cycled; and a VF where the model has them as functions of their own.
std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const ListedModel &m : ListedModels()) {
        Row row{m.name, m.name, "", {}, "", "", false};
        // The listed m901's flash part is erased, and the module never starts a blank part: here it is written.
        if (m.name == "m901") {
            row.keys = R"(, "flash": {"chip": "heln1m", "image": "m901flash.bin"})";
            row.files["m901flash.bin"] = WrittenM901Flash();
        }
        rows.push_back(row);
        // The 10 Gb card's VF 0, its mailbox answered by the PF driver's scripted peer.
        if (m.name == "m402") {
            rows.push_back({"m402_vf", m.name,
                            R"(, "sriov": {"total_vfs": 64, "first_offset": 128, "stride": 2}, "bars": [{"type": "mem32", "size": "0x40000"}], "faults": {"vf_peer": true})",
                            {}, "", "", true});
        }
        // The switch-host-interface card's VF 0 on the PF's switch, on a bus of its own.
        if (m.name == "m701") {
            rows.push_back({"m701_vf", m.name, "", {}, R"({"location": "0000:3b:00.0", "vendor": "C41A", "device": "F60A", )"
                            R"("model": "m701", "switch": "s0", "vf": 0, "mac": "02:00:00:00:07:10", )"
                            R"("bars": [{"type": "mem32", "size": "0x400000"}]})",
                            "0000:3b:00.0", false});
        }
    }
    return rows;
}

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
        for (const Row &row : Rows()) {
            if (row.name == GetParam()) row_ = row;
        }
        ListedModel model;
        for (const ListedModel &m : ListedModels()) {
            if (m.name == row_.listed) model = m;
        }
        ASSERT_FALSE(model.name.empty());
        model.functions.insert(model.functions.find(kFaults), row_.keys);
        model.healthy.insert(row_.files.begin(), row_.files.end());
        std::string functions = PlacedFunctions(model, dir_);
        if (!row_.more.empty()) functions += ", " + row_.more;
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        ASSERT_NO_FATAL_FAILURE(ConnectFresh());
        location_ = row_.cycled.empty() ? functions.substr(functions.find("\"location\": \"") + 13, 12) : row_.cycled;
        sim_model_ = sim::pci_function(location_).model;
        if (row_.vf) {
            ASSERT_NO_FATAL_FAILURE(EnableVfs());
        }
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    static VEK_DEVICE_LOCATION LocationOf(const std::string &text) {
        return _VekMakePciLocation(0, std::stoul(text.substr(5, 2), nullptr, 16), std::stoul(text.substr(8, 2), nullptr, 16),
                                   std::stoul(text.substr(11, 1), nullptr, 16));
    }

    // The PF of port 0 opened as its driver would be, two VFs enabled and its MAC looped back; VF 0 is cycled.
    void EnableVfs() {
        ASSERT_EQ(VekInitializeAdapter(LocationOf(location_), nullptr, &pf_, 0), VEK_SUCCESS);
        ASSERT_EQ(VekEnableVirtualDevices(pf_, 2, TRUE), VEK_SUCCESS);
        std::array<VEK_DEVICE_LOCATION, 2> vfs{};
        UINT32 count = 2;
        ASSERT_EQ(VekScanForEnabledVirtualDevices(pf_, vfs.data(), &count), VEK_SUCCESS);
        ASSERT_EQ(count, 2u);
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        (void)VekGetLinkSettings(pf_, &settings);
        settings.Size = sizeof settings;
        settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        (void)VekResetLink(pf_, &settings, nullptr);
        vf_ = vfs[0];
    }

    VEK_ADAPTER_HANDLE Open() {
        VEK_ADAPTER_HANDLE handle = nullptr;
        // A tool's open for traffic; a VF has no NVM or flash of its own to open.
        const UINT32 flags = row_.vf ? VEK_INIT_FLAG_TX_RX
                                     : VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM |
                                           VEK_INIT_FLAG_UNLOAD_OS_DRIVER;
        EXPECT_EQ(VekInitializeAdapter(row_.vf ? vf_ : LocationOf(location_), nullptr, &handle, flags), VEK_SUCCESS);
        return handle;
    }

    // Started, looped back in `mode` and its units on, as a user brings a port up for a loopback.
    void Start(VEK_ADAPTER_HANDLE handle, VEK_LOOPBACK_MODE mode) {
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        (void)VekGetLinkSettings(handle, &settings);
        settings.Size = sizeof settings;
        settings.LoopbackMode = mode;
        // The link as the adapter reports it, looped back.
        (void)VekResetLink(handle, &settings, nullptr);
        EXPECT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    }

    // A 64-byte frame from and to the function's own address, its payload counting up from `seed`.
    std::vector<UINT8> Frame(int seed) const {
        std::vector<UINT8> frame(64);
        std::memcpy(frame.data(), station_.data(), 6);
        std::memcpy(frame.data() + 6, station_.data(), 6);
        frame[12] = 0x88, frame[13] = 0xB5;
        for (size_t i = 14; i < frame.size(); ++i) frame[i] = static_cast<UINT8>(i + static_cast<size_t>(seed));
        return frame;
    }

    // One frame sent on queue 0 with confirm, and received back on queue 0.
    bool SendAndReceive(VEK_ADAPTER_HANDLE handle, int cycle) {
        const std::vector<UINT8> frame = Frame(7 * cycle);
        std::vector<UINT8> received(16384);
        std::vector<UINT8> sent = frame;
        if (VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), static_cast<UINT32>(sent.size()), 500, nullptr) !=
            VEK_SUCCESS)
            return false;
        for (int tries = 0; tries < 50; ++tries) {
            UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle, 0, received.data(), &length, &flags) == VEK_SUCCESS) {
                if (length >= frame.size() && std::memcmp(received.data(), frame.data(), frame.size()) == 0) return true;
                continue;  // another frame (one the link set-up sent): look on
            }
            VekDelayMicroseconds(100);
        }
        return false;
    }

    // Frames sent without waiting for their confirmation, and what came back taken: the ring may still hold their
    // buffers when the cycle stops the adapter.
    void SendUnconfirmed(VEK_ADAPTER_HANDLE handle, int cycle) {
        std::vector<UINT8> received(16384);
        for (int n = 0; n < kUnconfirmed; ++n) {
            std::vector<UINT8> frame = Frame(7 * cycle + 3 + n);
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
    Row row_;
    VEK_ADAPTER_HANDLE pf_ = nullptr;
    VEK_DEVICE_LOCATION vf_{};  // the VF cycled (its location as the PF's scan made it)
    std::string location_, sim_model_;
    std::array<UINT8, 6> station_{};
};

TEST_P(CycleSweep, CyclesGiveBackWhatTheyTake) {
    const Held closed = Read(nullptr);
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    if (const auto none = kNoDataPath.find(row_.listed); none != kNoDataPath.end()) {
        UINT8 frame[64] = {};
        (void)VekStartAdapter(handle);
        EXPECT_NE(VekTransmitDataOnQueueAndConfirm(handle, 0, frame, sizeof frame, 500, nullptr), VEK_SUCCESS)
            << "a model the sweep knows without a data path (" << none->second << ") sent a frame";
        return;
    }
    ASSERT_EQ(VekReadAdapterMacAddress(handle, station_.data()), VEK_SUCCESS);

    // The loopback: the first mode of the link set-up through which a frame comes back.
    VEK_LOOPBACK_MODE mode = VEK_LOOPBACK_MODE_NONE;
    for (const VEK_LOOPBACK_MODE candidate : {VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_MAC, VEK_LOOPBACK_MODE_SWITCH,
                                              VEK_LOOPBACK_MODE_PCS, VEK_LOOPBACK_MODE_TRANSCEIVER}) {
        SCOPED_TRACE("loopback mode " + std::to_string(candidate));
        Start(handle, candidate);
        const bool back = SendAndReceive(handle, 0);
        (void)VekStopAdapter(handle);
        if (back) {
            mode = candidate;
            break;
        }
    }
    ASSERT_NE(mode, VEK_LOOPBACK_MODE_NONE) << "no loopback mode brought a frame back";

    // After each cycle a frame comes back, and the adapter holds what it held after the phase's first cycle: a reset
    // may leave other than a start does (the 40 Gb firmware drops the bridges the function added), but the same
    // each time; a release and a fresh open leave what the first cycle left.
    int cycle = 1;
    const auto check = [&](const std::string &what, std::optional<Held> &baseline) {
        SCOPED_TRACE(what + ", cycle " + std::to_string(cycle));
        EXPECT_TRUE(SendAndReceive(handle, cycle)) << "the frame did not come back";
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
        Start(handle, mode);
        check("start, send and receive, stop", first);
        EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    }
    for (int i = 0; i < kResetCycles; ++i) {
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        Start(handle, mode);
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
        handle = Open();
        ASSERT_NE(handle, nullptr);
        Start(handle, mode);
        check("freed " + order + ", released, opened, started", first);
    }
}

std::vector<std::string> RowNames() {
    std::vector<std::string> names;
    for (const Row &row : Rows()) names.push_back(row.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, CycleSweep, ::testing::ValuesIn(RowNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_cycles_test
