// A listed model opened in the test process, as the sweeps over every call open it: port 0 of a fresh machine, and
// what a call can change there (the bus writes to every function, the model's files, the handle's record).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "listed_models.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"

namespace e2e_listed_models {

// The model's files placed afresh in `Dir`, its machine loaded in the run's access mode, and port 0 opened with every
// kind of access.
inline VEK_ADAPTER_HANDLE OpenPort0(const ListedModel &Model, const std::filesystem::path &Dir) {
    const std::string functions = PlacedFunctions(Model, Dir);
    sim::load_machine(R"({"functions": [)" + functions + "]}", Dir.string());
    ConnectFresh();
    const std::string location = functions.substr(functions.find("\"location\": \"") + 13, 12);
    const unsigned bus = std::stoul(location.substr(5, 2), nullptr, 16);
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr, &handle,
                                   VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM),
              VEK_SUCCESS);
    return handle;
}

struct CardState {
    UINT64 writes = 0;                          // the bus writes delivered to every function
    std::map<std::string, std::string> files;  // the model's files
    std::vector<UINT8> record;                  // the handle's record, byte by byte
    bool operator==(const CardState &) const = default;
};

inline CardState ReadCardState(const ListedModel &Model, const std::filesystem::path &Dir, VEK_ADAPTER_HANDLE Handle) {
    CardState state;
    for (const sim::PciFunctionInfo &function : sim::pci_functions()) state.writes += sim::bus_writes(function.location);
    for (const auto &[name, contents] : Model.healthy) state.files[name] = testsupport::ReadFile(Dir / name);
    const UINT8 *record = reinterpret_cast<const UINT8 *>(Handle);
    state.record.assign(record, record + sizeof(VEK_ADAPTER_STRUCTURE));
    return state;
}

}  // namespace e2e_listed_models
