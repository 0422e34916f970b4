// Work not done is not answered as success, on every card model the programs list. Two sweeps over the calls' table:
// - every call whose slot the card's module leaves empty answers its empty-slot result (a status call an error),
//   unless its row runs a generic method there, whose work the second sweep then sees;
// - every call that changes the card or its handle has a row saying where its work shows (VEK_READ_BACK, VEK_WORK)
//   or why nothing shows (VEK_NO_WORK); made twice with two different values, a call that answers 0 has done its
//   work: the reader gives the new value back, the card's files change, a write reaches its registers or the
//   handle's record changes. A call that cannot do its work on the card answers an error.
// A new call is covered by being in the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../support/call_args.h"
#include "../support/process.h"
#include "data_path.h"
#include "listed_models.h"
#include "listed_port.h"
#include "m402.h"
#include "ostra_protected.h"
#include "pci.h"
#include "prax_type.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vekphy.h"
#include "vektxrx.h"
#include "vekvirtual.h"

namespace e2e_work_done_test {

namespace {

using namespace e2e_listed_models;
using testsupport::CallAnswer;

// Every pointer argument points into a slice of its own of one buffer; the swept one's bytes are its value. Numbers
// are 1 (a count of one, an enable, word or byte 1), enumerations their first value, function pointers none.
constexpr size_t kSlice = 0x4000;
constexpr UINT32 kMostArguments = 8;

struct Made {
    std::vector<UINT8> &buffer;
    UINT32 swept = 0;
    UINT64 value = 0;
    template <typename T>
    T Arg(UINT32 number) const {
        if constexpr (std::is_pointer_v<T>) {
            if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
                return nullptr;
            } else {
                UINT8 *at = buffer.data() + static_cast<size_t>(number) * kSlice;
                if (number == swept) std::memset(at, static_cast<int>(value & 0xFF), kSlice);
                return reinterpret_cast<T>(at);
            }
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<T>(number == swept ? value : 0);
        } else if constexpr (std::is_class_v<T>) {
            return T{};
        } else {
            return static_cast<T>(number == swept ? value : 1);
        }
    }
};

// What a call answered and what it wrote to the buffer its pointers point into.
struct Outcome {
    CallAnswer answer;
    std::vector<UINT8> buffer;
    bool operator==(const Outcome &other) const {
        return answer.value == other.answer.value && buffer == other.buffer;
    }
};

using Caller = Outcome (*)(VEK_ADAPTER_HANDLE, UINT32, UINT64);

// The image write that keeps the configuration leaves a buffer on each protected-block record the caller gives,
// which the caller frees (the sweep gives one record, argument 6).
static_assert(offsetof(prax_eeprom_protected_block, buffer) == offsetof(ostra_eeprom_protected_block, buffer));
void GiveBackCallersBuffers(const void *function, std::vector<UINT8> &buffer) {
    if (function != reinterpret_cast<const void *>(&VekWriteEepromImageKeepConfig)) return;
    auto *block = reinterpret_cast<prax_eeprom_protected_block *>(buffer.data() + 6 * kSlice);
    if (block->buffer != nullptr) _VekFreeMemory(block->buffer, __FILE__, __LINE__);
    block->buffer = nullptr;
}

template <typename F>
Outcome Call(F *function, VEK_ADAPTER_HANDLE handle, UINT32 swept, UINT64 value) {
    Outcome outcome;
    outcome.buffer.assign(kSlice * (kMostArguments + 1), 0);
    outcome.answer = testsupport::CallMade(function, handle, Made{outcome.buffer, swept, value});
    GiveBackCallersBuffers(reinterpret_cast<const void *>(function), outcome.buffer);
    return outcome;
}

struct CallRow {
    const char *name;
    VEK_CALL_ID id;
    Caller call;
};

const std::vector<CallRow> &CallRows() {
    static const std::vector<CallRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access) \
    {#name, VEK_CALL_##name, [](VEK_ADAPTER_HANDLE h, UINT32 swept, UINT64 value) { return Call(&name, h, swept, value); }},
#define VEK_CORE_CALL(name, bad, access) VEK_NDI_CALL(name, 0, bad, 0, 0, 0, 0, 0, access)
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
    };
    return rows;
}

enum class Shown { ReadBack, Kept, Erased, Card, Handle, Nothing };

struct WorkRow {
    const char *name;
    VEK_CALL_ID id;
    Shown shown;
    UINT32 argument;
    UINT64 first, second;
    UINT32 arguments;  // the call's, after the handle
    Caller call;
    Caller reader;  // ReadBack only
    const char *why;  // Nothing only
};

constexpr Shown FromSeen(VEK_CALL_WORK_SEEN seen) {
    switch (seen) {
    case VEK_SEEN_KEPT:
        return Shown::Kept;
    case VEK_SEEN_ERASED:
        return Shown::Erased;
    case VEK_SEEN_CARD:
        return Shown::Card;
    default:
        return Shown::Handle;
    }
}

const std::vector<WorkRow> &WorkRows() {
    static const std::vector<WorkRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access)
#define VEK_WORK(name, seen, argument, first, second)                                                              \
    {#name, VEK_CALL_##name, FromSeen(seen), argument, first, second, testsupport::ArgumentCount(&name),           \
     [](VEK_ADAPTER_HANDLE h, UINT32 swept, UINT64 value) { return Call(&name, h, swept, value); }, nullptr, nullptr},
#define VEK_READ_BACK(name, reader, argument, first, second)                                                       \
    {#name, VEK_CALL_##name, Shown::ReadBack, argument, first, second, testsupport::ArgumentCount(&name),          \
     [](VEK_ADAPTER_HANDLE h, UINT32 swept, UINT64 value) { return Call(&name, h, swept, value); },               \
     [](VEK_ADAPTER_HANDLE h, UINT32, UINT64) { return Call(&reader, h, 0, 0); }, nullptr},
#define VEK_NO_WORK(name, why) {#name, VEK_CALL_##name, Shown::Nothing, 0, 0, 0, 0, nullptr, nullptr, why},
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_WORK
#undef VEK_READ_BACK
#undef VEK_NO_WORK
    };
    return rows;
}

const WorkRow *WorkOf(VEK_CALL_ID id) {
    for (const WorkRow &row : WorkRows()) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Whether a slot answers a status (and so an empty one an error).
bool SlotAnswersStatus(UINT32 slot) {
    switch (slot) {
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) \
    case index:                                                        \
        return std::string_view(#result) == "VEK_STATUS";
#include "ndi_functions.def"
    default:
        return false;
    }
}
// Whether the open adapter's module leaves a slot empty.
bool SlotEmpty(const VEK_ADAPTER_STRUCTURE *adapter, UINT32 slot) {
    switch (slot) {
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) \
    case index:                                                        \
        return adapter->NdiFunctions.member == nullptr;
#include "ndi_functions.def"
    default:
        return false;
    }
}

// A call changes the card or its handle when it may write what the card keeps or its name says it sets, writes,
// starts, stops, sends or otherwise acts.
bool Changes(const VEK_CALL_DEFAULTS &d) {
    static const std::regex acts(
        "^_?Vek_?(Set|Write|Update|Erase|Enable|Disable|Clear|Toggle|Blink|Add|Del|Configure|Load|Reset|Upload|"
        "Acquire|Release|Start|Stop|Run|Unload|Reload|Initialize|Shutdown|Give|Move|Allocate|Free|Transmit|Send|"
        "Select|Flash|Timesync(Clear|Adjust|Increment|Setup|Write)|Blast|Manually)");
    return d.Access == VEK_WRITES_NVM || std::regex_search(d.Name, acts);
}

TEST(WorkTable, EveryCallThatChangesTheCardSaysWhereItsWorkShows) {
    std::set<VEK_CALL_ID> seen;
    std::set<UINT64> kept_values;
    int changing = 0;
    for (const WorkRow &row : WorkRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(seen.insert(row.id).second) << "two work rows for one call";
        EXPECT_TRUE(Changes(Global_VekCallDefaults[row.id])) << "a work row for a call that changes nothing";
        EXPECT_LE(row.argument, std::min(row.arguments, kMostArguments)) << "argument " << row.argument;
        if (row.shown == Shown::Nothing) {
            EXPECT_GT(std::strlen(row.why), 10u);
        }
        if (row.argument == 0) {
            EXPECT_EQ(row.first, row.second);
        } else {
            EXPECT_NE(row.first, row.second);
        }
        if (row.shown == Shown::Kept && row.argument != 0) {
            EXPECT_TRUE(kept_values.insert(row.first).second && kept_values.insert(row.second).second)
                << "values another row seen in what the adapter keeps gives (BankedNvm says why)";
        }
    }
    for (const CallRow &row : CallRows()) {
        if (!Changes(Global_VekCallDefaults[row.id])) continue;
        ++changing;
        SCOPED_TRACE(row.name);
        EXPECT_NE(WorkOf(row.id), nullptr) << "a call that changes the card without a row saying where its work shows";
    }
    EXPECT_GT(changing, 150);
}

using Seen = CardState;

class WorkDone : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("work-done-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const ListedModel &m : ListedModels()) {
            if (m.name == GetParam()) model_ = &m;
        }
        for (const e2e_data_path::Row &row : e2e_data_path::Rows()) {
            if (row.name == GetParam() && row.name != row.listed) vf_ = true;
        }
        ASSERT_TRUE(model_ != nullptr || vf_) << GetParam();
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // A fresh copy of the model's files and its machine, and port 0 opened with every kind of access; for a VF row,
    // its PF's VFs enabled and the VF opened as a tool opens it for traffic, the model its files as the row placed.
    VEK_ADAPTER_HANDLE Open() {
        ReleaseAdaptersAndMachine(dir_);
        std::filesystem::create_directories(dir_);
        if (!vf_) return OpenPort0(*model_, dir_);
        const std::string functions = path_.Place(GetParam(), dir_);
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        ConnectFresh();
        model_ = &path_.model();
        if (path_.row().vf) {
            path_.EnableVfs();
            if (path_.pf() == nullptr) return nullptr;
        }
        return path_.Open();
    }

    Seen Look(VEK_ADAPTER_HANDLE handle) const { return ReadCardState(*model_, dir_, handle); }

    // Whether the work a row's call did between `before` and `after` shows.
    static bool Shows(const WorkRow &row, const Seen &before, const Seen &after, const Outcome &read_before,
                      const Outcome &read_after) {
        switch (row.shown) {
        case Shown::ReadBack:
            return !(read_before == read_after);
        case Shown::Kept:
        case Shown::Erased:
            return before.files != after.files;
        case Shown::Card:
            return after.writes > before.writes;
        case Shown::Handle:
            return before.record != after.record;
        case Shown::Nothing:
            break;
        }
        return true;
    }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
    bool vf_ = false;  // a VF row of the data path
    e2e_data_path::DataPath path_;
};

// Rows left open on a model, each with its reason.
struct Left {
    const char *models;  // between spaces
    VEK_CALL_ID id;
    const char *why;
};

#define L(models, name, why) {" " models " ", VEK_CALL_##name, why}
const std::vector<Left> kLeft = {
    // Sound: nothing to do on a fresh open of the card.
    L("m801", VekClearSendAdminQ, "sound: the send queue holds nothing to clean after an open"),
    L("m401 m402 m403 m404 m404x m404a", VekEnableTxRoundRobinQueue,
      "sound: the arbiter is in round robin already, and the fifo set-up needs no change"),
    L("m141 m502 m503 m502_64k", VekFlashWriteEnable, "sound: the sequencer or firmware enables each write itself"),
    L("m141 m502 m503 m502_64k", VekFlashWriteDisable, "sound: the sequencer or firmware enables each write itself"),
    L("m801", VekStartAdapter,
      "sound, both ways: the family is reached for its NVM only (its admin queue runs from the open), start has "
      "nothing to bring up and every send is refused (the cycle sweep's no-data-path check); an error would be as "
      "sound. No program path calls start, stop or reset"),
    L("m801", VekStopAdapter, "sound: the family is reached for its NVM only; start, stop and reset have nothing to do"),
    L("m801", VekResetAdapter, "sound: the family is reached for its NVM only; start, stop and reset have nothing to do"),
    L("m502 m503 m502_64k", VekSetTransmitUnit, "sound: the family enables each queue as it sets it up"),
    L("m502 m503 m502_64k", VekSetReceiveUnit, "sound: the family enables each queue as it sets it up"),
    L("m103 chipsetlan chipsetlan_unflagged", VekSetPhyAddress,
      "sound: the address is kept for the next PHY detection; with no PHY detected the reader reports none"),
    L("m701", VekResetLink,
      "sound: the loopback asked for (none) is the one in place, and the link is the host bus's, which the family "
      "reports and does not set; the switch loopback is set and read back by the loopback sweep of the cycle tests"),
    L("m701_vf", VekResetLink,
      "sound: as on the m701's PF, the loopback asked for (none) is the one in place and the VF's link is the host "
      "bus's, which it reports and does not set; the loopback sweep of the cycle tests sets the VF's switch loopback "
      "and takes it off, a frame coming back and then none"),
    L("m502 m503 m502_64k", VekTransmitPackets,
      "sound: the count the sweep gives is 0, so nothing is asked for; the count given back (0) says nothing was sent"),
    // The simulator cannot show it: these models' flash parts keep no file the sweep compares.
    L("m202 m301 m402 m901", VekEraseFlashImage, "the model's flash part keeps no image file (a blank part is erased)"),
    L("m202 m301 m402 m901", VekWriteFlashImage, "the model's flash part keeps no image file"),
    L("m402", VekEraseFlashRegion, "the model's flash part keeps no image file"),
    L("m402", VekEraseFlashSectorRange, "the model's flash part keeps no image file"),
    L("m202 m301 m402", VekEraseSectorsForImage, "the model's flash part keeps no image file (a blank part is erased)"),
    L("m202 m301", VekGenericEraseFlashImage, "the model's flash part keeps no image file (a blank part is erased)"),
    L("m202 m301", VekGenericWriteFlashImage, "the model's flash part keeps no image file"),
    // Sound: a window write is one bus cycle, the core's raw store (answered 0 once made, as the single writers of
    // the window are specified); the part programs it only as its own protocol has it. The card's own single write
    // (VekWriteFlash8's row) programs the part and reads back; an error here would be as sound.
    L("m202 m301", VekMemWriteFlash32, "sound: a parallel part takes a window write as a bus cycle of its command "
      "sequences (ParallelFlash)"),
    L("m202 m301", VekMemWriteFlash16, "sound: a parallel part takes a window write as a bus cycle of its command "
      "sequences (ParallelFlash)"),
    L("m202 m301", VekMemWriteFlash8, "sound: a parallel part takes a window write as a bus cycle of its command "
      "sequences (ParallelFlash)"),
    L("chipsetlan chipsetlan_unflagged m502 m503 m502_64k m801", VekMemWriteFlash32,
      "sound, both ways: the window reads the part and programs nothing (a controller or the firmware programs it)"),
    L("chipsetlan chipsetlan_unflagged m502 m503 m502_64k m801", VekMemWriteFlash16,
      "sound, both ways: the window reads the part and programs nothing (a controller or the firmware programs it)"),
    L("chipsetlan chipsetlan_unflagged m502 m503 m502_64k m801", VekMemWriteFlash8,
      "sound, both ways: the window reads the part and programs nothing (a controller or the firmware programs it)"),
    L("m502 m503 m502_64k m801", VekMemWriteFlash32WithSemaphore,
      "sound, both ways: the window reads the part and programs nothing (the firmware programs it)"),
    L("m502 m503 m502_64k m801", VekMemWriteFlash16WithSemaphore,
      "sound, both ways: the window reads the part and programs nothing (the firmware programs it)"),
    L("m502 m503 m502_64k m801", VekMemWriteFlash8WithSemaphore,
      "sound, both ways: the window reads the part and programs nothing (the firmware programs it)"),
    // Sound, shown by the tests below.
    L("m113 m141 chipsetlan chipsetlan_unflagged m403 m404 m404x m404a", VekEraseEepromImage,
      "sound: the NVM is a shadow kept in flash; the erased words read back and the checksum update stores them, as "
      "for every word write there (GenericEraseOfAShadow)"),
    L("m202 m301", VekWriteFlash32, "sound: a parallel part takes a single write as a bus cycle of its command "
      "sequences; the program command programs the byte (ParallelFlash)"),
    L("m202 m301", VekWriteFlash16, "sound: a parallel part takes a single write as a bus cycle of its command "
      "sequences; the program command programs the byte (ParallelFlash)"),
    L("m202 m301", VekWriteFlash8, "sound: a parallel part takes a single write as a bus cycle of its command "
      "sequences; the program command programs the byte (ParallelFlash)"),
};
#undef L

const Left *LeftOf(const std::string &model, VEK_CALL_ID id) {
    for (const Left &left : kLeft) {
        if (id == left.id && std::string(left.models).find(" " + model + " ") != std::string::npos) return &left;
    }
    return nullptr;
}

// Calls whose answer of 0 on an empty slot is sound with the arguments the sweep gives, and why.
const std::map<VEK_CALL_ID, const char *> kSoundOnEmpty = {
    {VEK_CALL_VekSetLinkMode, "the mode asked for (0) is the mode the adapter is in"},
    {VEK_CALL_VekSetOffloadMode, "the mode asked for (none) is what an empty slot leaves enabled"},
    {VEK_CALL_VekReleasePhyFlashOwnership, "with no slot to take it, no ownership is held to give back"},
    {VEK_CALL_VekGetNoOfVmdqPoolsSupported, "the outputs hold the defaults (one pool) of a family without pools"},
};

TEST_P(WorkDone, AnEmptySlotAnswersItsErrorOrItsFallbackDoesTheWork) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    for (const CallRow &row : CallRows()) {
        const VEK_CALL_DEFAULTS &d = Global_VekCallDefaults[row.id];
        if (d.Slot == VEK_NO_SLOT || !SlotEmpty(handle, d.Slot) || LeftOf(GetParam(), row.id) != nullptr) continue;
        SCOPED_TRACE(row.name);
        const bool status = SlotAnswersStatus(d.Slot);
        const WorkRow *work = WorkOf(row.id);
        const Seen before = Look(handle);
        const Outcome outcome = row.call(handle, 0, 0);
        const bool success = status && outcome.answer.value == VEK_SUCCESS;
        if (d.EmptyKind == VEK_EMPTY_FALLBACK) {
            // A generic method ran: an answer of 0 from a call that changes the card is checked where its work shows.
            if (success && work != nullptr && work->shown != Shown::ReadBack && work->shown != Shown::Nothing) {
                EXPECT_TRUE(Shows(*work, before, Look(handle), {}, {})) << "the generic method answered 0 and did nothing";
            }
            continue;
        }
        if (status) {
            EXPECT_TRUE(!success || kSoundOnEmpty.count(row.id) != 0) << "an empty slot answered success";
        } else {
            EXPECT_TRUE(outcome.answer.value == d.EmptySlot || outcome.answer.value == d.Refused ||
                        outcome.answer.value == d.BadHandle)
                << "an empty slot answered " << std::hex << outcome.answer.value;
        }
    }
}

TEST_P(WorkDone, ACallThatAnswersZeroHasDoneItsWork) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    for (const WorkRow &row : WorkRows()) {
        if (row.shown == Shown::Nothing || LeftOf(GetParam(), row.id) != nullptr) continue;
        SCOPED_TRACE(row.name);
        // An erase is given something to erase: flash byte 1's top bit cleared by the adapter's own single write.
        if (row.shown == Shown::Erased) (void)VekWriteFlash8(handle, 1, 0x7F);
        const Outcome read_first = row.reader ? row.reader(handle, 0, 0) : Outcome{};
        const Seen first = Look(handle);
        const Outcome made = row.call(handle, row.argument, row.first);
        if (row.argument == 0) {
            if (made.answer.status && made.answer.value == VEK_SUCCESS) {
                EXPECT_TRUE(Shows(row, first, Look(handle), read_first, row.reader ? row.reader(handle, 0, 0) : Outcome{}))
                    << "answered 0 and did nothing";
            } else if (row.shown == Shown::Erased) {
                // An erase this card refuses: the writers after it start from the adapter's own erase instead.
                (void)VekEraseFlashImage(handle);
            }
            continue;
        }
        const Outcome read_second = row.reader ? row.reader(handle, 0, 0) : Outcome{};
        const Seen second = Look(handle);
        const Outcome remade = row.call(handle, row.argument, row.second);
        if (made.answer.value == VEK_SUCCESS && remade.answer.status && remade.answer.value == VEK_SUCCESS) {
            EXPECT_TRUE(Shows(row, second, Look(handle), read_second, row.reader ? row.reader(handle, 0, 0) : Outcome{}))
                << "answered 0 to a new value and did nothing";
        }
    }
}

// On the cards whose NVM is a shadow kept in flash, the generic erase writes every word of the shadow, as any word
// write does there: the words read back erased, and the checksum update stores them in the flash.
class GenericEraseOfAShadow : public WorkDone {};

TEST_P(GenericEraseOfAShadow, ReadsBackErasedAndTheChecksumUpdateStoresIt) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const Seen before = Look(handle);
    ASSERT_EQ(VekEraseEepromImage(handle), VEK_SUCCESS);
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    std::vector<UINT16> words(size, 0);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0, size, words.data()), VEK_SUCCESS);
    // A word the card keeps bits of (m113's K1 and erase-opcode words) reads back as a word write of 0xFFFF leaves it.
    for (UINT32 word = 0; word < size; ++word) {
        if (words[word] == 0xFFFF) continue;
        SCOPED_TRACE(word);
        UINT16 again = 0;
        EXPECT_EQ(VekWriteEeprom16(handle, word, 0xFFFF), VEK_SUCCESS);
        EXPECT_EQ(VekReadEeprom16(handle, word, &again), VEK_SUCCESS);
        EXPECT_EQ(again, words[word]);
    }
    EXPECT_GE(std::count(words.begin(), words.end(), 0xFFFF), static_cast<std::ptrdiff_t>(size) - 2);
    EXPECT_EQ(Look(handle).files, before.files) << "the shadow is stored by the checksum update only";
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_NE(Look(handle).files, before.files);
}

INSTANTIATE_TEST_SUITE_P(NvmInFlash, GenericEraseOfAShadow,
                         ::testing::Values("m113", "m141", "chipsetlan", "chipsetlan_unflagged", "m403", "m404",
                                           "m404x", "m404a"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

// The m403 keeps its NVM in two banks and takes each commit into the other one. An image write made again with the
// values of the write before the last is done (the shadow RAM holds it, the commit moves the bank), yet it leaves
// every byte of the flash file as it was: the bank it goes to held those bytes already. So the sweep's rows seen in
// what the adapter keeps give each values of their own.
TEST(BankedNvm, AnImageWrittenAgainRewritesTheBankThatHeldIt) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("work-done-banks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const ListedModel *model = nullptr;
    for (const ListedModel &m : ListedModels()) {
        if (m.name == "m403") model = &m;
    }
    ASSERT_NE(model, nullptr);
    VEK_ADAPTER_HANDLE handle = OpenPort0(*model, dir);
    ASSERT_NE(handle, nullptr);
    const std::string location = sim::pci_functions().front().location;
    std::vector<std::map<std::string, std::string>> files;
    for (const UINT16 value : {0x1212, 0x3434, 0x1212}) {
        SCOPED_TRACE(value);
        std::vector<UINT16> image(4, value), current(4, 0);
        ASSERT_EQ(VekWriteEepromImage(handle, image.data(), 1, TRUE, current.data()), VEK_SUCCESS);
        UINT16 word = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 0, &word), VEK_SUCCESS);
        EXPECT_EQ(word & 0xF8FF, value & 0xF8FF) << "word 0 keeps the card's bits 10:8";
        files.push_back(ReadCardState(*model, dir, handle).files);
    }
    std::vector<std::string> banks;
    for (const std::string &line : sim::m402_log(location)) {
        if (line.rfind("shadow ram bank ", 0) == 0) banks.push_back(line);
    }
    EXPECT_EQ(banks, (std::vector<std::string>{"shadow ram bank 1", "shadow ram bank 0", "shadow ram bank 1"}));
    EXPECT_TRUE(files[1] != files[0]);
    EXPECT_TRUE(files[2] == files[1]) << "the third commit rewrote the bank the first filled, with the same bytes";
    ReleaseAdaptersAndMachine(dir);
}

// A parallel flash part takes each single write as one bus cycle of its command sequences: a lone write programs
// nothing, and the program command (prefix, 0xA0, then the byte) programs it.
class ParallelFlash : public WorkDone {};

TEST_P(ParallelFlash, ASingleWriteIsABusCycleAndTheProgramCommandProgramsTheByte) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    UINT8 byte = 0;
    ASSERT_EQ(VekWriteFlash8(handle, 1, 0x12), VEK_SUCCESS);
    ASSERT_EQ(VekReadFlash8(handle, 1, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    for (const auto &[address, value] : std::vector<std::pair<UINT32, UINT8>>{{0x5555, 0xAA}, {0x2AAA, 0x55},
                                                                             {0x5555, 0xA0}, {1, 0x12}}) {
        ASSERT_EQ(VekWriteFlash8(handle, address, value), VEK_SUCCESS);
    }
    for (int poll = 0; poll < 100 && byte != 0x12; ++poll) ASSERT_EQ(VekReadFlash8(handle, 1, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x12);
    EXPECT_EQ(VekFlashWriteDisable(handle), VEK_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Parallel, ParallelFlash, ::testing::Values("m202", "m301"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

std::vector<std::string> ModelNames() {
    std::vector<std::string> names;
    for (const ListedModel &m : ListedModels()) names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, WorkDone, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

// The VFs the data-path rows drive, each opened on its PF's machine.
std::vector<std::string> VfRowNames() {
    std::vector<std::string> names;
    for (const e2e_data_path::Row &row : e2e_data_path::Rows()) {
        if (row.name != row.listed) names.push_back(row.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Vfs, WorkDone, ::testing::ValuesIn(VfRowNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_work_done_test

