// Every public call that can change what an adapter keeps (NVM and EEPROM words, shadow RAM, OTP, a PHY's NVM, the
// flash), on every card model the programs list. Opened with the NVM read-only (0x64000000), each call answers
// 0xC5DA8009 and leaves every byte of every file the card keeps as it was, and the OTP and PHY NVM as they read
// back; opened with EEPROM and flash access (0x60000000) on a fresh copy, the same call is not refused, and the
// calls that answer 0 for a word, a byte, an erase or an OTP word have changed the card. The writers are the rows of
// the calls' table that say they write: a row without an invocation here fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/process.h"
#include "listed_models.h"
#include "nvm_writers.h"
#include "lumo.h"
#include "module0.h"
#include "module3.h"
#include "prax_api.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekgeneric.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"
#include "vekphy.h"
#include "vekserialflash.h"

namespace e2e_read_only_writers_test {

namespace {

using namespace e2e_listed_models;
using namespace e2e_nvm_writers;

TEST(ReadOnlyWriters, EveryWritingRowOfTheCallsTableHasAnInvocation) {
    std::set<VEK_CALL_ID> invoked;
    for (const Writer &writer : Writers()) EXPECT_TRUE(invoked.insert(writer.id).second) << writer.id;
    for (UINT32 id = 0; id < VEK_CALL_COUNT; ++id) {
        const VEK_CALL_DEFAULTS &row = Global_VekCallDefaults[id];
        EXPECT_EQ(invoked.count(static_cast<VEK_CALL_ID>(id)) != 0, row.Access == VEK_WRITES_NVM) << row.Name;
    }
}

// What a card keeps, as the test can see it: its files byte by byte; its OTP, its PHY NVM and the NVM words the
// writers aim at as they read back (a shadow RAM holds a word before it reaches the flash).
struct Kept {
    std::map<std::string, std::string> files;
    std::vector<UINT8> otp, phy_id, phy_eeprom, phy_flash;
    std::vector<UINT16> words;
    std::vector<UINT8> flash;  // the first 4 KB of the flash as it reads back, where a test asks for it
    bool operator==(const Kept &) const = default;
};

class ModelSweep : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("readonly-writers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const ListedModel &m : ListedModels()) {
            if (m.name == GetParam()) model_ = &m;
        }
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // The register access mode Open takes: the run's (accessmode.h) unless a test pins one.
    std::optional<bool> mapped_;

    // A fresh copy of the model's files and its machine, and port 0 opened with `flags`.
    VEK_ADAPTER_HANDLE Open(UINT32 flags) {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        const std::string functions = PlacedFunctions(*model_, dir_);
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        if (!mapped_.has_value()) {
            ConnectFresh();
        } else if (*mapped_) {
            ConnectFreshMapped();
        } else {
            ConnectFreshRequests();
        }
        const std::string location = functions.substr(functions.find("\"location\": \"") + 13, 12);
        const unsigned bus = std::stoul(location.substr(5, 2), nullptr, 16);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr, &handle, flags),
                  VEK_SUCCESS);
        return handle;
    }

    Kept Read(VEK_ADAPTER_HANDLE handle) const {
        Kept kept;
        for (const auto &[name, contents] : model_->healthy) kept.files[name] = testsupport::ReadFile(dir_ / name);
        std::vector<UINT8> buffer(0x10000);
        UINT32 size = static_cast<UINT32>(buffer.size());
        if (VekReadOtp(handle, buffer.data(), &size, nullptr, nullptr) == VEK_SUCCESS) kept.otp.assign(buffer.begin(), buffer.begin() + size);
        if (VekReadPhyIdNvmImage(handle, buffer.data(), 0x100, nullptr) == VEK_SUCCESS) kept.phy_id.assign(buffer.begin(), buffer.begin() + 0x100);
        if (VekReadPhyEepromImage(handle, buffer.data(), 0x100, nullptr) == VEK_SUCCESS) kept.phy_eeprom.assign(buffer.begin(), buffer.begin() + 0x100);
        if (VekReadPhyFlashImage(handle, buffer.data(), 0x100, nullptr) == VEK_SUCCESS) kept.phy_flash.assign(buffer.begin(), buffer.begin() + 0x100);
        for (UINT32 at = 0; read_flash_ && at < 0x1000; ++at) {
            UINT8 byte = 0;
            if (VekReadFlash8(handle, at, &byte) != VEK_SUCCESS) break;
            kept.flash.push_back(byte);
        }
        for (UINT32 word = 0x30; word <= 0x32; ++word) {
            UINT16 value = 0;
            if (VekReadEeprom16(handle, word, &value) == VEK_SUCCESS) kept.words.push_back(value);
        }
        return kept;
    }

    // A flash offset the part holds, near its end (where the images are blank).
    static UINT32 FlashOffset(VEK_ADAPTER_HANDLE handle) {
        UINT32 size = 0;
        return VekGetFlashSize(handle, &size) == VEK_SUCCESS && size >= 0x40 ? size - 0x20 : 0;
    }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
    bool read_flash_ = false;
};

TEST_P(ModelSweep, ReadOnlyRefusesEveryWriterAndWritableIsNotRefused) {
    // Read-only: every writer, one after another on one open, refused, nothing changed.
    VEK_ADAPTER_HANDLE handle = Open(0x64000000);
    ASSERT_NE(handle, nullptr);
    const Kept before = Read(handle);
    Call call;
    call.handle = handle;
    call.flash_offset = FlashOffset(handle);
    for (const Writer &writer : Writers()) {
        SCOPED_TRACE(Global_VekCallDefaults[writer.id].Name);
        EXPECT_EQ(writer.call(call), VEK_ACCESS_DENIED);
        EXPECT_TRUE(Read(handle) == before) << "a refused call changed the card";
    }

    // Writable, a fresh copy: no writer is refused; an answer of 0 from a call that writes a word comes with a
    // change.
    handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    // The healthy image is sealed by its card's own rule (a card without a checksum, or one that cannot reach it,
    // answers otherwise).
    EXPECT_NE(VekValidateEepromChecksum(handle), 0xC5DA2029u) << "the healthy image's checksum does not hold";
    call.handle = handle;
    call.flash_offset = FlashOffset(handle);
    for (const Writer &writer : Writers()) {
        if (writer.writable == OnWritable::Skipped) continue;
        SCOPED_TRACE(Global_VekCallDefaults[writer.id].Name);
        const Kept earlier = Read(handle);
        const VEK_STATUS status = writer.call(call);
        EXPECT_NE(status, VEK_ACCESS_DENIED);
        if (writer.writable == OnWritable::Changes && status == VEK_SUCCESS) {
            EXPECT_FALSE(Read(handle) == earlier) << "answered 0 and changed nothing";
        }
    }
}

// An erase answers 0 only when it erased: on the cards whose flash the core's serial lines or parallel commands do
// not reach (the 40 Gb cards', the m701's and the m901's through their firmware or controller, the m142 without
// flash), the core's erasers answer that the flash cannot be reached instead.
class UnreachedFlash : public ModelSweep {};

TEST_P(UnreachedFlash, CoreErasersAnswerZeroOnlyWhenTheyErased) {
    read_flash_ = true;
    const std::vector<std::pair<const char *, std::function<VEK_STATUS(VEK_ADAPTER_HANDLE)>>> erasers = {
        {"VekEraseFlashSectorRange", [](VEK_ADAPTER_HANDLE h) { return VekEraseFlashSectorRange(h, 0, 0x1000); }},
        {"VekEraseSectorsForImage", [](VEK_ADAPTER_HANDLE h) { return VekEraseSectorsForImage(h, 0x1000); }},
        {"VekGenericEraseFlashImage", [](VEK_ADAPTER_HANDLE h) { return VekGenericEraseFlashImage(h); }},
    };
    for (const auto &[name, erase] : erasers) {
        SCOPED_TRACE(name);
        VEK_ADAPTER_HANDLE handle = Open(0x60000000);
        ASSERT_NE(handle, nullptr);
        const Kept before = Read(handle);
        const VEK_STATUS status = erase(handle);
        // A flash that reads blank already may be left as it is.
        const bool blank = !before.flash.empty() &&
                           std::all_of(before.flash.begin(), before.flash.end(), [](UINT8 b) { return b == 0xFF; });
        if (status == VEK_SUCCESS && !blank) {
            EXPECT_FALSE(Read(handle) == before) << "answered 0 and erased nothing";
        }
    }
}

// Every memory-window access stays inside the window it mapped: the chipset LAN function's flash address maps its
// flash controller's registers (4 KB), while its flash is larger.
class RegisterWindow : public ModelSweep {};

// In both register access modes: through the process's mapping, and through the window the driver mapped.
TEST_P(RegisterWindow, WindowAccessesStayInsideTheMapping) {
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "driver requests");
        mapped_ = mapped;
        VEK_ADAPTER_HANDLE handle = Open(0x60000000);
        ASSERT_NE(handle, nullptr);
        const Kept before = Read(handle);
        UINT32 size = 0;
        ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        ASSERT_GT(size, 0x1000u);
        UINT8 value = 0;
        EXPECT_EQ(VekMemReadFlash8(handle, size - 1, &value), VEK_INVALID_PARAMETER);
        EXPECT_EQ(VekMemWriteFlash8(handle, size - 1, 0), VEK_INVALID_PARAMETER);
        EXPECT_NE(VekMemWriteFlash32WithSemaphore(handle, 0x1FFC, 0), VEK_SUCCESS);
        EXPECT_TRUE(Read(handle) == before);
    }
}

// Below the calls: a family's own NVM writers (the shared code's word write and checksum update, the host
// interface's shadow RAM write, the firmware's NVM update command) refuse on a read-only open too, and the same
// writer changes the card on a writable one.
struct LowestWriter {
    const char *model;
    std::function<bool(VEK_ADAPTER_HANDLE)> write;  // TRUE when the family reports the write done
};

class LowestWriters : public ModelSweep {};

const LowestWriter &LowestWriterOf(const std::string &model) {
    static const std::vector<LowestWriter> writers = {
        {"m144",
         [](VEK_ADAPTER_HANDLE h) {
             UINT16 word = Other(h, 0x30);
             return zuvo_write_nvm(_VekBrelHw(h), 0x30, 1, &word) == 0 && zuvo_update_nvm_checksum(_VekBrelHw(h)) == 0;
         }},
        {"m402", [](VEK_ADAPTER_HANDLE h) { return prax_write_eeprom(_VekPraxShared(h), 0x30, Other(h, 0x30)) == 0; }},
        {"m404", [](VEK_ADAPTER_HANDLE h) { return prax_write_eeprom(_VekPraxShared(h), 0x30, Other(h, 0x30)) == 0; }},
        {"m801",
         [](VEK_ADAPTER_HANDLE h) {
             UINT16 word = Other(h, 0x30);
             lumo_hw *hw = _VekLumoShared(h);
             if (lumo_acquire_nvm(hw, 2) != 0) return false;
             const bool done = lumo_aq_update_nvm(hw, 0, 0x60, 2, &word, TRUE, nullptr) == 0;
             lumo_release_nvm(hw);
             return done;
         }},
    };
    for (const LowestWriter &writer : writers) {
        if (model == writer.model) return writer;
    }
    throw std::logic_error("no lowest writer for " + model);
}

TEST_P(LowestWriters, RefuseOnAReadOnlyOpen) {
    const LowestWriter &writer = LowestWriterOf(GetParam());
    VEK_ADAPTER_HANDLE handle = Open(0x64000000);
    ASSERT_NE(handle, nullptr);
    const Kept before = Read(handle);
    EXPECT_FALSE(writer.write(handle));
    EXPECT_TRUE(Read(handle) == before) << "a refused write changed the card";
    handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    const Kept earlier = Read(handle);
    EXPECT_TRUE(writer.write(handle));
    EXPECT_FALSE(Read(handle) == earlier) << "the writable open's write changed nothing";
}

std::vector<std::string> ModelNames() {
    std::vector<std::string> names;
    for (const ListedModel &m : ListedModels()) names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, ModelSweep, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Listed, UnreachedFlash, ::testing::Values("m502", "m503", "m701", "m901", "m142"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Listed, LowestWriters, ::testing::Values("m144", "m402", "m404", "m801"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Listed, RegisterWindow, ::testing::Values("chipsetlan"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_read_only_writers_test
