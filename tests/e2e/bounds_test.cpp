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
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../support/call_args.h"
#include "../support/process.h"
#include "listed_models.h"
#include "listed_port.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekgeneric.h"
#include "veklink.h"
#include "vekmemflash.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vekparallelflash.h"
#include "vekphy.h"
#include "vekserialflash.h"
#include "vektxrx.h"
#include "vekvirtual.h"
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
T Other(Arguments &args) {
    return testsupport::PlainArgument<T>(args.buffer.data());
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
#define VEK_CORE_CALL(name, bad, access)
#define VEK_BOUND(name, argument, kind, form)                                                                   \
    {#name, VEK_CALL_##name, argument, kind, form,                                                              \
     [](VEK_ADAPTER_HANDLE handle, Arguments &args, UINT32 swept, UINT64 value) {                             \
         return testsupport::CallMade(&name, handle, SweptArguments{args, swept, value});                     \
     },                                                                                                        \
     [](UINT32 number) { return testsupport::ArgumentWidth(&name, number); }},
#include "vekcalls.def"
#undef VEK_BOUND
#undef VEK_CORE_CALL
#undef VEK_NDI_CALL
    };
    return rows;
}

// Whether a call takes a number: an argument after the handle that holds an integer.
template <typename R, typename H, typename... A>
bool TakesNumber(R (*function)(H, A...)) {
    if constexpr (sizeof...(A) != 0) {
        for (UINT32 number = 1; number <= testsupport::ArgumentCount(function); ++number) {
            if (testsupport::ArgumentWidth(function, number) != 0) return true;
        }
    }
    return false;
}

// Every call row of the table, and whether the call takes a number.
struct CallRow {
    const char *name;
    VEK_CALL_ID id;
    bool number;
};

const std::vector<CallRow> &CallRows() {
    static const std::vector<CallRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access) \
    {#name, VEK_CALL_##name, TakesNumber(&name)},
#define VEK_CORE_CALL(name, bad, access) {#name, VEK_CALL_##name, TakesNumber(&name)},
#include "vekcalls.def"
#undef VEK_CORE_CALL
#undef VEK_NDI_CALL
    };
    return rows;
}

// The calls whose numbers name no resource, each with its reason.
struct NoBoundRow {
    const char *name;
    VEK_CALL_ID id;
    const char *reason;
};

const std::vector<NoBoundRow> &NoBoundRows() {
    static const std::vector<NoBoundRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access)
#define VEK_CORE_CALL(name, bad, access)
#define VEK_NO_BOUND(name, reason) {#name, VEK_CALL_##name, reason},
#include "vekcalls.def"
#undef VEK_NO_BOUND
#undef VEK_CORE_CALL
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
    case VEK_BOUND_REGISTER_BYTES:
        for (const sim::PciFunctionInfo &function : sim::pci_functions()) {
            if (function.bus != _VekLocationBus(handle->DeviceLocation) ||
                function.device != _VekLocationDevice(handle->DeviceLocation) ||
                function.function != _VekLocationFunction(handle->DeviceLocation)) {
                continue;
            }
            for (const sim::BarInfo &bar : function.bars) {
                if (bar.index == 0) return bar.size;
            }
        }
        return 0;
    case VEK_BOUND_ALTRAM_BYTES:
        return VekGetAltRamSize(handle, &count) == VEK_SUCCESS ? count : 0;
    case VEK_BOUND_OTP_BYTES:
        return VekGetOtpSize(handle, &count) == VEK_SUCCESS ? count : 0;
    case VEK_BOUND_PHY_FLASH_BYTES: {
        VEK_PHY_FLASH_INFO info{};
        return VekGetPhyFlashInfo(handle, &info) == VEK_SUCCESS ? info.Size : 0;
    }
    case VEK_BOUND_ETHER_FILTERS:
        return VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_ETHER);
    case VEK_BOUND_PHY_EEPROM_BYTES: {
        VEK_PHY_EEPROM_INFO info{};
        return VekGetPhyEepromInfo(handle, &info) == VEK_SUCCESS ? info.Size : 0;
    }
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

// Rows left on a model, each with its reason: `leave` says how. Unswept: the row is not swept on the model; Writes:
// a refused call may write to the registers; PartSize: the row is swept against the size of the flash part
// (VekGetFlashInfoStructure's ActualFlashSize) in place of VekGetFlashSize's.
enum class Leave { Unswept, Writes, PartSize };

struct Left {
    const char *model;  // one model, or several between spaces
    VEK_CALL_ID id;
    Leave leave;
    const char *why;
};

constexpr const char *kWindowed =
    "both sizes are sound: VekGetFlashSize answers the flash window the NVM sets (what images take, the image writers "
    "bound by it), while the part's own accesses reach the whole part, which they check";

constexpr const char *kDwordRegisters =
    "both are sound: the switch-host-interface module's register argument is a dword index into BAR 0, with bit 31 "
    "naming a register of the global space of BAR 4 (0x80000000 is its first register, which the module's own "
    "global-register accesses use); it refuses an index outside either window, which the sweep cannot tell from "
    "the BAR 0 length";

const std::vector<Left> kLeft = {
    {"m402", VEK_CALL_VekEraseFlashRegion, Leave::PartSize, kWindowed},
    {"m402", VEK_CALL_VekEraseFlashSectorRange, Leave::PartSize, kWindowed},
    {"m402", VEK_CALL_VekEraseSectorsForImage, Leave::PartSize, kWindowed},
    {"m402", VEK_CALL_VekSerialWriteFlash8, Leave::PartSize, kWindowed},
    {"m402", VEK_CALL_VekSerialWriteFlash16, Leave::PartSize, kWindowed},
    {"m402", VEK_CALL_VekSerialWriteFlash32, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekReadFlash8, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekReadFlash16, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekReadFlash32, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekWriteFlash8, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekWriteFlash16, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekWriteFlash32, Leave::PartSize, kWindowed},
    {"m701", VEK_CALL_VekReadMacRegister32, Leave::Unswept, kDwordRegisters},
    {"m701", VEK_CALL_VekWriteMacRegister32, Leave::Unswept, kDwordRegisters},
    {" m502 m503 m502_64k ", VEK_CALL_VekSetMacAddress, Leave::Unswept,
     "both are sound: the 40 Gb module keeps no receive-address table (VekGetNumberOfRarEntries answers 0) and adds "
     "the address to its VSI's MAC filters through the firmware, which has no index; it ignores the index, where "
     "refusing every index would leave the call no use"},
};

const Left *LeftOf(const std::string &model, VEK_CALL_ID id) {
    for (const Left &left : kLeft) {
        const std::string models = left.model;
        if (id != left.id) continue;
        if (model == models || models.find(" " + model + " ") != std::string::npos) {
            return &left;
        }
    }
    return nullptr;
}

using State = CardState;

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
    VEK_ADAPTER_HANDLE Open() { return OpenPort0(*model_, dir_); }

    State Read(VEK_ADAPTER_HANDLE handle) const { return ReadCardState(*model_, dir_, handle); }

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

// A call that takes a number is swept by its VEK_BOUND rows or says why none of its numbers is bounded: a new call is
// covered by being in the table.
TEST(BoundsTable, EveryCallTakingANumberHasABoundRowOrSaysWhyNot) {
    std::set<VEK_CALL_ID> bounded, unbounded;
    for (const BoundRow &row : BoundRows()) bounded.insert(row.id);
    for (const NoBoundRow &row : NoBoundRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(Global_VekCallDefaults[row.id].Name, row.name);
        EXPECT_GT(std::strlen(row.reason), 0u);
        EXPECT_TRUE(unbounded.insert(row.id).second) << "a second VEK_NO_BOUND row";
        EXPECT_EQ(bounded.count(row.id), 0u) << "a call with VEK_BOUND rows has no VEK_NO_BOUND row";
    }
    std::vector<std::string> missing;
    for (const CallRow &row : CallRows()) {
        if (row.number && bounded.count(row.id) == 0 && unbounded.count(row.id) == 0) missing.push_back(row.name);
        if (!row.number) {
            EXPECT_EQ(unbounded.count(row.id), 0u) << row.name << " takes no number";
        }
    }
    std::string list;
    for (const std::string &name : missing) list += " " + name;
    EXPECT_TRUE(missing.empty()) << missing.size() << " calls take a number and have neither a VEK_BOUND nor a "
                                 << "VEK_NO_BOUND row:" << list;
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
    VEK_FLASH_INFORMATION flash{};
    const UINT64 part = VekGetFlashInfoStructure(handle, &flash) == VEK_SUCCESS ? flash.ActualFlashSize : 0;
    for (const BoundRow &row : BoundRows()) {
        const Left *left = LeftOf(GetParam(), row.id);
        if (left != nullptr && left->leave == Leave::Unswept) continue;
        const UINT64 count = left != nullptr && left->leave == Leave::PartSize ? part : counts[row.kind];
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
            if (left == nullptr || left->leave != Leave::Writes) {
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
