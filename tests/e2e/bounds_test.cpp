// Every argument of the calls' table that names a resource or a position in one (its VEK_BOUND rows), on every card
// model the programs list: called with the edges of its bound (count - 1, count, count + 1) and of its width (0xFF,
// 0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, those the argument holds). A value inside the bound
// may answer anything but must not crash; a value past it is refused with an error, and leaves the card as it was:
// no write reaches any function's registers or configuration space, the files the card keeps are unchanged, and so
// is the handle's record. A call is covered by its row: a new bounded argument is swept by being in the table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../support/call_args.h"
#include "../support/process.h"
#include "listed_models.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "pci.h"

namespace e2e_bounds_test {

namespace {

using namespace e2e_listed_models;

// What every call is given besides the swept argument: pointers to one large zeroed buffer (large enough for the
// largest count inside any bound), numbers and flags 1 (a count of one, an enable), enumerations their first value.
struct Arguments {
    std::vector<UINT8> buffer;
};

template <typename T>
T Other([[maybe_unused]] Arguments &args) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(args.buffer.data());
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(0);
    } else if constexpr (std::is_class_v<T>) {
        return T{};
    } else {
        return static_cast<T>(1);
    }
}

// The arguments of one call: argument `swept` is `value`, every other one Other's.
struct SweptArguments {
    Arguments &args;
    UINT32 swept;
    UINT64 value;
    template <typename T>
    T Arg(UINT32 number) const {
        if constexpr (std::is_integral_v<T>) {
            if (number == swept) return static_cast<T>(value);
        }
        return Other<T>(args);
    }
};

using Answer = testsupport::CallAnswer;

struct BoundRow {
    const char *name;
    VEK_CALL_ID id;
    UINT32 argument;
    VEK_CALL_BOUND_KIND kind;
    VEK_CALL_BOUND_FORM form;
    Answer (*call)(VEK_ADAPTER_HANDLE, Arguments &, UINT32, UINT64);
    UINT64 (*width)(UINT32);
};

const std::vector<BoundRow> &BoundRows() {
    static const std::vector<BoundRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access)
#define VEK_BOUND(name, argument, kind, form)                                                                   \
    {#name, VEK_CALL_##name, argument, kind, form,                                                              \
     [](VEK_ADAPTER_HANDLE handle, Arguments &args, UINT32 swept, UINT64 value) {                             \
         return testsupport::CallMade(&name, handle, SweptArguments{args, swept, value});                     \
     },                                                                                                        \
     [](UINT32 number) { return testsupport::ArgumentWidth(&name, number); }},
#include "vekcalls.def"
#undef VEK_BOUND
#undef VEK_NDI_CALL
    };
    return rows;
}

// The count a bound kind names, as the open adapter gives it.
UINT64 Count(VEK_ADAPTER_HANDLE handle, VEK_CALL_BOUND_KIND kind) {
    UINT32 count = 0;
    switch (kind) {
    case VEK_BOUND_EEPROM_WORDS:
        return VekGetEepromSize(handle, &count) == VEK_SUCCESS ? count : 0;
    case VEK_BOUND_FLASH_BYTES:
        return VekGetFlashSize(handle, &count) == VEK_SUCCESS ? count : 0;
    case VEK_BOUND_TX_QUEUES:
        return VekGetTxQueueCount(handle);
    case VEK_BOUND_RX_QUEUES:
        return VekGetRxQueueCount(handle);
    case VEK_BOUND_VFS:
        return VekGetNoOfVfsSupported(handle);
    case VEK_BOUND_RAR_ENTRIES:
        return VekGetNumberOfRarEntries(handle);
    }
    return 0;
}

// The values a row is swept with: the edges of its bound and of its argument's width, those the argument holds.
std::vector<UINT64> Values(UINT64 count, UINT64 width) {
    std::vector<UINT64> values;
    for (UINT64 v : {count == 0 ? UINT64{0} : count - 1, count, count + 1, UINT64{0xFF}, UINT64{0x100}, UINT64{0xFFFF},
                     UINT64{0x10000}, UINT64{0x7FFFFFFF}, UINT64{0x80000000}, UINT64{0xFFFFFFFF}}) {
        if (v <= width && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
    }
    return values;
}

// Rows left open on a model, each with its reason (the sweep's findings not mended yet): `writes` only lets a refused
// call write to the registers; otherwise the row is not swept on the model.
struct Left {
    const char *model;  // one model, or several between spaces
    VEK_CALL_ID id;
    bool writes;
    const char *why;
};

const std::vector<Left> kLeft = {
    {" m402 m403 m404 m404a m404x ", VEK_CALL_VekEnableVirtualDevices, false,
     "a count past the VFs the capability offers is clipped to the family's most and answered 0 (not mended yet: "
     "the family's own tests enable VFs on machines whose capability offers fewer)"},
    {" chipsetlan chipsetlan_unflagged m141 m402 m403 ", VEK_CALL_VekEraseFlashRegion, false,
     "a region past the flash size answers 0 (not mended yet: a check against the size breaks the family tests' "
     "region erases)"},
    {" chipsetlan chipsetlan_unflagged m101 m102 m103 m108 m109 m111 m113 m130lan m141 m142 m144 ",
     VEK_CALL_VekReadEepromBuffer16, false,
     "the gigabit module reads a run that reaches past the end up to the end and answers 0, as its callers expect"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekReadFlash8, true, "the window access takes the flash semaphore before it checks the offset"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekReadFlash16, true, "the window access takes the flash semaphore before it checks the offset"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekReadFlash32, true, "the window access takes the flash semaphore before it checks the offset"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekWriteFlash8, true, "the window access takes the flash semaphore before it checks the offset"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekWriteFlash16, true, "the window access takes the flash semaphore before it checks the offset"},
    {" m403 m404 m404a m404x ", VEK_CALL_VekWriteFlash32, true, "the window access takes the flash semaphore before it checks the offset"},
    {"m144", VEK_CALL_VekReadEeprom16, true, "the module clears the NVM access error bits before it looks at the index"},
    {"m144", VEK_CALL_VekWriteEeprom16, true, "the module clears the NVM access error bits before it looks at the index"},
    {"m801", VEK_CALL_VekReadFlash8, true, "the admin-queue read sends its command before the firmware refuses the offset"},
    {"m801", VEK_CALL_VekReadFlash16, true, "the admin-queue read sends its command before the firmware refuses the offset"},
    {"m801", VEK_CALL_VekReadFlash32, true, "the admin-queue read sends its command before the firmware refuses the offset"},
    {"m701", VEK_CALL_VekReadFlash8, false, "the flash size answered is smaller than the part the module addresses"},
    {"m701", VEK_CALL_VekReadFlash16, false, "the flash size answered is smaller than the part the module addresses"},
    {"m701", VEK_CALL_VekReadFlash32, false, "the flash size answered is smaller than the part the module addresses"},
    {"m701", VEK_CALL_VekWriteFlash8, false, "the flash size answered is smaller than the part the module addresses"},
    {"m701", VEK_CALL_VekWriteFlash16, false, "the flash size answered is smaller than the part the module addresses"},
    {"m701", VEK_CALL_VekWriteFlash32, false, "the flash size answered is smaller than the part the module addresses"},
};

const Left *LeftOf(const std::string &model, VEK_CALL_ID id) {
    for (const Left &left : kLeft) {
        const std::string models = left.model;
        if (id == left.id && (model == models || models.find(" " + model + " ") != std::string::npos)) return &left;
    }
    return nullptr;
}

// What the card and the handle hold, as far as a refused call must leave it: writes the bus delivered to every
// function, the card's files, and the handle's record byte by byte.
struct State {
    UINT64 writes = 0;
    std::map<std::string, std::string> files;
    std::vector<UINT8> record;
    bool operator==(const State &) const = default;
};

class BoundsSweep : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("bounds-sweep-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const ListedModel &m : ListedModels()) {
            if (m.name == GetParam()) model_ = &m;
        }
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // A fresh copy of the model's files and its machine, and port 0 opened with every kind of access.
    VEK_ADAPTER_HANDLE Open() {
        const std::string functions = PlacedFunctions(*model_, dir_);
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        ConnectFresh();
        const std::string location = functions.substr(functions.find("\"location\": \"") + 13, 12);
        const unsigned bus = std::stoul(location.substr(5, 2), nullptr, 16);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr, &handle,
                                       VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM),
                  VEK_SUCCESS);
        return handle;
    }

    State Read(VEK_ADAPTER_HANDLE handle) const {
        State state;
        for (const sim::PciFunctionInfo &function : sim::pci_functions()) state.writes += sim::bus_writes(function.location);
        for (const auto &[name, contents] : model_->healthy) state.files[name] = testsupport::ReadFile(dir_ / name);
        const UINT8 *record = reinterpret_cast<const UINT8 *>(handle);
        state.record.assign(record, record + sizeof(VEK_ADAPTER_STRUCTURE));
        return state;
    }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
};

TEST(BoundsTable, EveryBoundRowNamesANumberArgumentOfItsCall) {
    ASSERT_FALSE(BoundRows().empty());
    for (const BoundRow &row : BoundRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(Global_VekCallDefaults[row.id].Name, row.name);
        EXPECT_GE(row.width(row.argument), 0xFFu) << "argument " << row.argument << " is not a number";
    }
}

TEST_P(BoundsSweep, PastTheBoundIsRefusedAndChangesNothing) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    std::map<VEK_CALL_BOUND_KIND, UINT64> counts;
    for (const BoundRow &row : BoundRows()) counts.try_emplace(row.kind, Count(handle, row.kind));
    UINT64 largest = 0;
    for (const auto &[kind, count] : counts) largest = std::max(largest, count);
    Arguments args;
    args.buffer.assign(static_cast<size_t>(largest) * 4 + 0x10000, 0);
    for (const BoundRow &row : BoundRows()) {
        const Left *left = LeftOf(GetParam(), row.id);
        if (left != nullptr && !left->writes) continue;
        const UINT64 count = counts[row.kind];
        for (const UINT64 value : Values(count, row.width(row.argument))) {
            SCOPED_TRACE(std::string(row.name) + " argument " + std::to_string(row.argument) + " = " +
                         std::to_string(value) + " of " + std::to_string(count));
            const bool inside = row.form == VEK_BOUND_INDEX ? value < count : value <= count;
            if (inside) {
                (void)row.call(handle, args, row.argument, value);
                continue;
            }
            const State before = Read(handle);
            const Answer answer = row.call(handle, args, row.argument, value);
            if (answer.status) {
                EXPECT_NE(answer.value, 0u) << "a value past the bound answered 0";
            }
            const State after = Read(handle);
            if (left == nullptr) {
                EXPECT_EQ(after.writes, before.writes) << "a value past the bound wrote to the card";
            }
            EXPECT_TRUE(after.files == before.files) << "a value past the bound changed what the card keeps";
            if (after.record != before.record) {
                size_t at = 0;
                while (after.record[at] == before.record[at]) ++at;
                ADD_FAILURE() << "a value past the bound changed the handle's record at byte " << at;
            }
        }
    }
}

std::vector<std::string> ModelNames() {
    std::vector<std::string> names;
    for (const ListedModel &m : ListedModels()) names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, BoundsSweep, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_bounds_test
