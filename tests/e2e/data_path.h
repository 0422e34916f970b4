// The data path of every card model the programs list, as the end-to-end sweeps drive it: the rows (each listed
// model's port 0, and a VF where the model has them as functions of their own), the machine a row runs on, the
// function opened for transmit and receive as a tool opens it, started and looped back through a link set-up, and a
// frame sent with confirmation and taken back. The cycle sweep and the access-mode sweep both take their frames
// from here, so that both drive the same path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "listed_models.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektxrx.h"

namespace e2e_data_path {

using namespace e2e_listed_models;

// Listed models with no data path the library drives: a frame sent is refused.
inline const std::map<std::string, std::string> kNoDataPath = {
    {"m801", "the 100 Gb card's module opens it for its NVM and flash only"},
};

// One row: a listed model, what its data path needs beyond the listing, and the function that carries the frames.
struct Row {
    std::string name;    // the row's name: the model's, or the model's with "_vf"
    std::string listed;  // the listed model
    std::string keys;    // more keys of port 0
    std::map<std::string, std::string> files;  // more files, by name
    std::string more;    // more functions
    std::string driven;  // the location of the function driven; empty: port 0
    bool vf = false;     // VF 0 of port 0 driven: the PF enables two VFs and loops its MAC back
    std::string device;  // the device id the card's functions answer with; empty: the listed one
};

inline std::string WrittenM901Flash() {
    std::string flash(0x100000, '\xFF');
    std::fill(flash.begin(), flash.begin() + 16, '\x5A');
    return flash;
}

// Every listed model, port 0 driven; and a VF where the model has them as functions of their own.
inline std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const ListedModel &m : ListedModels()) {
        Row row{m.name, m.name, "", {}, "", "", false, ""};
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
                            {}, "", "", true, ""});
        }
        // The gigabit card's VF 0, its mailbox answered by the card's PF driver peer. Its module enables VFs on the
        // m116 only (the listed m144's own id has no virtualisation), so the card answers as one, its VFs' windows
        // in a second memory BAR.
        if (m.name == "m144") {
            rows.push_back({"m144_vf", m.name,
                            R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x40000"}], )"
                            R"("sriov": {"total_vfs": 7, "vf_device": "0x2D61"})",
                            {}, "", "", true, "2D5B"});
        }
        // The switch-host-interface card's VF 0 on the PF's switch, on a bus of its own.
        if (m.name == "m701") {
            rows.push_back({"m701_vf", m.name, "", {}, R"({"location": "0000:3b:00.0", "vendor": "C41A", "device": "F60A", )"
                            R"("model": "m701", "switch": "s0", "vf": 0, "mac": "02:00:00:00:07:10", )"
                            R"("bars": [{"type": "mem32", "size": "0x400000"}]})",
                            "0000:3b:00.0", false, ""});
        }
    }
    return rows;
}

inline std::vector<std::string> RowNames() {
    std::vector<std::string> names;
    for (const Row &row : Rows()) names.push_back(row.name);
    return names;
}

inline VEK_DEVICE_LOCATION LocationOf(const std::string &text) {
    return _VekMakePciLocation(0, static_cast<UINT8>(std::stoul(text.substr(5, 2), nullptr, 16)),
                               static_cast<UINT8>(std::stoul(text.substr(8, 2), nullptr, 16)),
                               static_cast<UINT8>(std::stoul(text.substr(11, 1), nullptr, 16)));
}

// One row's function on a machine: its functions placed in `dir`, opened, started and looped back, frames sent and
// received.
class DataPath {
  public:
    // The row named `name`, its files placed in `dir`; the machine's "functions" array as load_machine takes it.
    std::string Place(const std::string &name, const std::filesystem::path &dir) {
        for (const Row &row : Rows()) {
            if (row.name == name) row_ = row;
        }
        ListedModel model;
        for (const ListedModel &m : ListedModels()) {
            if (m.name == row_.listed) model = m;
        }
        EXPECT_FALSE(model.name.empty()) << name;
        model.functions.insert(model.functions.find(kFaults), row_.keys);
        if (!row_.device.empty()) {
            model.functions = std::regex_replace(model.functions, std::regex(R"("device": "[0-9A-Fa-fx]+")"),
                                                 "\"device\": \"" + row_.device + "\"");
        }
        model.healthy.insert(row_.files.begin(), row_.files.end());
        std::string functions = PlacedFunctions(model, dir);
        if (!row_.more.empty()) functions += ", " + row_.more;
        model_ = model;
        location_ = row_.driven.empty() ? functions.substr(functions.find("\"location\": \"") + 13, 12) : row_.driven;
        pf_ = nullptr;
        return functions;
    }

    const Row &row() const { return row_; }
    // The listed model as placed: its functions and files with the row's own.
    const ListedModel &model() const { return model_; }
    const std::string &location() const { return location_; }
    bool HasDataPath() const { return kNoDataPath.find(row_.listed) == kNoDataPath.end(); }

    // The PF of port 0 opened as its driver would be, two VFs enabled and its MAC looped back; VF 0 is driven. Only
    // for a VF row, once the machine is loaded and connected.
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
    VEK_ADAPTER_HANDLE pf() const { return pf_; }

    // The function opened as a tool opens it for traffic (a VF has no NVM or flash of its own to open), its station
    // address read for the frames.
    VEK_ADAPTER_HANDLE Open() {
        VEK_ADAPTER_HANDLE handle = nullptr;
        const UINT32 flags = row_.vf ? VEK_INIT_FLAG_TX_RX
                                     : VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM |
                                           VEK_INIT_FLAG_UNLOAD_OS_DRIVER;
        EXPECT_EQ(VekInitializeAdapter(row_.vf ? vf_ : LocationOf(location_), nullptr, &handle, flags), VEK_SUCCESS);
        if (handle != nullptr && HasDataPath()) {
            EXPECT_EQ(VekReadAdapterMacAddress(handle, station_.data()), VEK_SUCCESS);
        }
        return handle;
    }

    // The link set up in `mode` as the adapter reports it, as a user brings a port up for a loopback (none: no
    // loopback); the link reset's answer.
    static VEK_STATUS SetLoopback(VEK_ADAPTER_HANDLE handle, VEK_LOOPBACK_MODE mode) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        (void)VekGetLinkSettings(handle, &settings);
        settings.Size = sizeof settings;
        settings.LoopbackMode = mode;
        return VekResetLink(handle, &settings, nullptr);
    }

    // Started, looped back in `mode` and its units on.
    static void Start(VEK_ADAPTER_HANDLE handle, VEK_LOOPBACK_MODE mode) {
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        (void)SetLoopback(handle, mode);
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

    // One frame sent on queue 0 with confirm, and received back on queue 0 (its bytes as received in `received`,
    // when given).
    bool SendAndReceive(VEK_ADAPTER_HANDLE handle, int seed, std::vector<UINT8> *received = nullptr) const {
        const std::vector<UINT8> frame = Frame(seed);
        std::vector<UINT8> buffer(16384);
        std::vector<UINT8> sent = frame;
        if (VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), static_cast<UINT32>(sent.size()), 500, nullptr) !=
            VEK_SUCCESS)
            return false;
        for (int tries = 0; tries < 50; ++tries) {
            // A receive writes the length it answers and no byte past it: the diagnostics clear only that much of
            // their receive buffer between frames.
            constexpr UINT8 kUntouched = 0xA5;
            std::fill(buffer.begin(), buffer.end(), kUntouched);
            UINT32 length = static_cast<UINT32>(buffer.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle, 0, buffer.data(), &length, &flags) == VEK_SUCCESS) {
                EXPECT_TRUE(std::all_of(buffer.begin() + std::min<size_t>(length, buffer.size()), buffer.end(),
                                        [](UINT8 b) { return b == kUntouched; }))
                    << "the receive wrote past the " << length << " bytes it answered";
                if (length >= frame.size() && std::memcmp(buffer.data(), frame.data(), frame.size()) == 0) {
                    if (received != nullptr) received->assign(buffer.begin(), buffer.begin() + length);
                    return true;
                }
                continue;  // another frame (one the link set-up sent): look on
            }
            VekDelayMicroseconds(100);
        }
        return false;
    }

    // The first mode of the link set-up through which a frame comes back; none when none does. Each mode is tried on
    // a started adapter, stopped again after it.
    VEK_LOOPBACK_MODE FindLoopback(VEK_ADAPTER_HANDLE handle) const {
        for (const VEK_LOOPBACK_MODE candidate : {VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_MAC, VEK_LOOPBACK_MODE_SWITCH,
                                                  VEK_LOOPBACK_MODE_PCS, VEK_LOOPBACK_MODE_TRANSCEIVER}) {
            SCOPED_TRACE("loopback mode " + std::to_string(candidate));
            Start(handle, candidate);
            const bool back = SendAndReceive(handle, 0);
            (void)VekStopAdapter(handle);
            if (back) return candidate;
        }
        return VEK_LOOPBACK_MODE_NONE;
    }

  private:
    Row row_;
    ListedModel model_;
    std::string location_;
    VEK_ADAPTER_HANDLE pf_ = nullptr;
    VEK_DEVICE_LOCATION vf_{};  // the VF driven (its location as the PF's scan made it)
    std::array<UINT8, 6> station_{};
};

}  // namespace e2e_data_path
