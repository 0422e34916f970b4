// The chipset LAN's shared code against the simulated chipset function ("chipsetlan"): the NVM banks in the
// platform flash read through the chipset flash controller, the commit into the other bank, the software flag,
// and the faults mended in the geometry, the bank erase and the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chipsetlan.h"
#include "interconnect.h"
#include "mdio_phy.h"
#include "module0.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_hw.h"
#include "zuvo_osdep.h"
#include "nvm_seal.h"

namespace module0_zuvo_ukb8lan_test {

namespace {

using simcard::Mode;
using simcard::ModeName;

constexpr const char *kLocation = "0000:06:00.0";
constexpr size_t kFlashBytes = 0x20000;  // "family128k"
constexpr u32 kBankWords = 2048;

struct Generation {
    const char *name;
    u16 device;
    bool ytc;
};
// The chipset's functions are integrated: no PCI Express capability (its place holds the platform latency words
// and, on wdf_gdk, the power state the open checks).
constexpr const char *kIntegrated = R"(, "pcie": false)";
constexpr Generation kUkb8{"ukb8", 0x2D53, false}, kWdf{"wdf", 0x2D56, false}, kYtc{"wdf_ytc", 0x2D59, true},
                     kGdk{"wdf_gdk", 0x2D58, false}, kWdf2{"wdf2", 0x2D57, false};

// The NVM image of a bank: words from `seed`, word 0x13 signature `signature` (bits 15:14), checksum sealed.
std::vector<u16> BankImage(u16 seed, u16 signature) {
    std::vector<u16> words(kBankWords, 0xFFFF);
    for (u32 i = 0; i < 0x40; ++i) words[i] = static_cast<u16>(seed + 3 * i);
    words[0x13] = static_cast<u16>((words[0x13] & 0x3FFF) | signature << 14);
    testsupport::Seal(words, 0x3F);
    return words;
}

class ChipsetLan : public simcard::SimCardTest {
  protected:
    void TearDown() override {
        if (window_ != nullptr) VekUnmapAddress(window_, window_bar_, window_length_);
        window_ = nullptr;
        SimCardTest::TearDown();
    }

    // The flash image: the gigabit region at `region_start` with bank 0 (signature 01b) and bank 1 (10b, valid).
    void Start(const Generation &generation, const std::string &extra = "", u32 base = 1, u32 limit = 2) {
        gen_ = generation;
        WriteNvm({}, "zuvo-ukb8lan");
        flash_path_ = dir_ + "/flash.bin";
        region_start_ = generation.ytc ? 0 : base * 4096;
        std::string bytes(chip_bytes_, '\xFF');
        const u32 header = 0x0FF0A55A;
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(header >> (8 * i));
        if (!generation.ytc) {
            bytes[4] = 0x01;  // the component section at 0x10: one 512 KB component
            bytes[5] = 0x00;
            bytes[0x10] = 0;
        }
        old0_ = BankImage(0x1000, 1);
        old1_ = BankImage(0x2000, bank1_signature_);
        if (unflagged_) {
            for (std::vector<u16> *bank : {&old0_, &old1_}) Unflag(*bank, generation.ytc);
        }
        Put(bytes, region_start_, old0_);
        Put(bytes, region_start_ + 2 * kBankWords, old1_);
        if (!saved_flash_.empty()) bytes = saved_flash_;
        std::ofstream(flash_path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const std::string machine =
            std::string(R"({"functions": [{"location": ")") + kLocation + R"(", "vendor": "0xC41A", "device": ")" +
            Hex(generation.device) + R"(", "model": "chipsetlan", "generation": ")" + generation.name +
            R"(", "flash": {"chip": ")" + chip_ + R"(", "image": ")" + flash_path_ + R"("}, "flash_region": {"base": )" +
            std::to_string(generation.ytc ? 0 : base) + R"(, "limit": )" + std::to_string(generation.ytc ? 1 : limit) +
            R"(}, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}])" + extra + "}]}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kLocation, _VekMakePciLocation(0, 6, 0, 0), &adapter));
        const sim::PciFunctionInfo info = sim::pci_function(kLocation);
        window_bar_ = info.bars[1].address;
        window_length_ = static_cast<UINT32>(info.bars[1].size);
        ASSERT_EQ(VekMmapAddress(&window_, window_bar_, &window_length_), VEK_SUCCESS);
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.flash_address = generation.ytc ? nullptr : static_cast<u8 *>(window_);
        hw_.device_id = generation.device;
        hw_.vendor_id = 0xC41A;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(&hw_), ZUVO_STATUS_SUCCESS);
    }

    // The checksum-valid flag (word 0x19 bit 6, on wdf_ytc word 3 bit 0) cleared, the checksum sealed again.
    static void Unflag(std::vector<u16> &words, bool ytc) {
        const u16 word = ytc ? 0x03 : 0x19, flag = ytc ? 0x0001 : 0x0040;
        words[word] = static_cast<u16>(words[word] & ~flag);
        words[0x3F] = static_cast<u16>(words[0x3F] + flag);
    }
    static std::string Hex(u16 value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", value);
        return text;
    }
    static void Put(std::string &bytes, size_t at, const std::vector<u16> &words) {
        for (size_t i = 0; i < words.size(); ++i) {
            bytes[at + 2 * i] = static_cast<char>(words[i]);
            bytes[at + 2 * i + 1] = static_cast<char>(words[i] >> 8);
        }
    }
    std::vector<u16> Bank(u32 bank) const {
        std::ifstream in(flash_path_, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        std::vector<u16> words(kBankWords);
        const size_t at = region_start_ + bank * 2 * kBankWords;
        for (size_t i = 0; i < kBankWords; ++i)
            words[i] = static_cast<u16>(static_cast<u8>(bytes[at + 2 * i]) | static_cast<u8>(bytes[at + 2 * i + 1]) << 8);
        return words;
    }
    static size_t Cycles(const char *kind) {
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [kind](const std::string &line) {
            return line.rfind(std::string("cycle ") + kind, 0) == 0;
        }));
    }
    static void ExpectNoViolations() {
        for (const std::string &line : sim::chipsetlan_log_problems(kLocation)) ADD_FAILURE() << line;
    }

    std::string chip_ = "family128k";
    bool unflagged_ = false;   // both banks without the checksum-valid flag
    u16 bank1_signature_ = 2;  // bank 1's signature bits: 10b valid
    std::string saved_flash_;  // when set, Start() puts these bytes in the flash file
    size_t chip_bytes_ = kFlashBytes;
    Generation gen_{};
    std::string flash_path_;
    u32 region_start_ = 0;
    std::vector<u16> old0_, old1_;
    void *window_ = nullptr;
    UINT64 window_bar_ = 0;
    UINT32 window_length_ = 0;
    zuvo_hw hw_{};
};

// ---- Geometry, reads and the commit, per generation -------------------------------------------------------

TEST_P(ChipsetLan, CommitMovesTheImageIntoTheOtherBank) {
    for (const Generation &generation : {kUkb8, kWdf, kYtc}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.nvm.flash_bank_size, kBankWords);
        EXPECT_EQ(hw_.nvm.flash_base_addr, region_start_);
        u32 bank = 9;
        ASSERT_EQ(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(bank, 1u);
        // Reads come from bank 1, an odd single word too; a written word from the shadow RAM.
        u16 words[3] = {};
        ASSERT_EQ(zuvo_read_nvm(&hw_, 0x10, 3, words), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(words[0], old1_[0x10]);
        EXPECT_EQ(words[2], old1_[0x12]);
        ASSERT_EQ(zuvo_read_nvm(&hw_, 0x11, 1, words), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(words[0], old1_[0x11]);
        u16 changed = 0x4321;
        ASSERT_EQ(zuvo_write_nvm(&hw_, 0x05, 1, &changed), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_read_nvm(&hw_, 0x04, 2, words), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(words[0], old1_[0x04]);
        EXPECT_EQ(words[1], 0x4321);

        ASSERT_EQ(hw_.nvm.ops.update(&hw_), ZUVO_STATUS_SUCCESS);
        const std::vector<u16> bank0 = Bank(0), bank1 = Bank(1);
        std::vector<u16> expected = old1_;
        expected[0x05] = 0x4321;
        testsupport::Seal(expected, 0x3F);
        expected[0x13] = static_cast<u16>((expected[0x13] & 0x3FFF) | 0x8000);  // signature 10b
        EXPECT_EQ(bank0, expected);
        EXPECT_EQ(bank1[0x13] >> 8, 0);  // the old bank's signature byte
        ASSERT_EQ(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(bank, 0u);
        ASSERT_EQ(zuvo_read_nvm(&hw_, 0x05, 1, words), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(words[0], 0x4321);
        ExpectNoViolations();
        TearDown();
    }
}

TEST_P(ChipsetLan, RegionRegisterGivesBaseAndBankSize) {
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, "", 0x00, 0x1F));
    ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.nvm.flash_bank_size * 2 * 2, 128u * 1024);  // two banks of 64 KB
    EXPECT_EQ(hw_.nvm.flash_base_addr, 0u);
}

// A limit below the base, or banks smaller than the NVM, made the bank size wrap or the banks overlap.
TEST_P(ChipsetLan, RegionThatCannotHoldTwoBanksIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, "", 2, 1));
    EXPECT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_NVM_ERROR);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, "", 1, 1));  // two banks of 1024 words
    EXPECT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_NVM_ERROR);
}

// An 8 or 64 KB erase block over 4 KB banks would erase the valid bank too: refused before any cycle.
TEST_P(ChipsetLan, EraseBlockLargerThanTheBankIsRefused) {
    for (const char *block : {", \"erase_block\": 2", ", \"erase_block\": 3"}) {
        ASSERT_NO_FATAL_FAILURE(Start(kUkb8, block));
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(zuvo_erase_flash_bank_ukb8lan(&hw_, 0), ZUVO_STATUS_NVM_ERROR);
        EXPECT_EQ(hw_.nvm.ops.update(&hw_), ZUVO_STATUS_NVM_ERROR);
        EXPECT_EQ(Cycles("erase"), 0u);
        EXPECT_EQ(Bank(1), old1_);
        TearDown();
    }
    // 256-byte blocks: the bank sector by sector.
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, ", \"erase_block\": 0"));
    ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_erase_flash_bank_ukb8lan(&hw_, 0), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Cycles("erase"), 16u);
    EXPECT_EQ(Bank(0), std::vector<u16>(kBankWords, 0xFFFF));
    EXPECT_EQ(Bank(1), old1_);
}

TEST_P(ChipsetLan, FailedCyclesAreRetriedAndStuckOnesEndTheCommit) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"cycle_error": 40})"));
    ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.nvm.ops.update(&hw_), ZUVO_STATUS_SUCCESS);
    u32 bank = 9;
    ASSERT_EQ(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(bank, 0u);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"cycle_stuck": true})"));
    hw_.nvm.flash_bank_size = kBankWords;  // the set-up's geometry, without its cycles
    hw_.nvm.flash_base_addr = region_start_;
    hw_.nvm.word_size = kBankWords;
    u16 data = 0;
    EXPECT_EQ(zuvo_read_flash_word_ukb8lan(&hw_, 0x13, &data), ZUVO_STATUS_NVM_ERROR);
    EXPECT_EQ(Bank(1), old1_);
}

// A part with neither bank marked valid (bank 0 never filled, 01b; bank 1 retired, 00b) is read from bank 0, and
// its first commit fills bank 1 and marks it valid: the fallback a blank or half-programmed part is recovered by.
TEST_P(ChipsetLan, NeitherBankValidReadsBankZeroAndTheCommitMakesBankOneValid) {
    bank1_signature_ = 0;
    ASSERT_NO_FATAL_FAILURE(Start(kWdf));
    ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    u32 bank = 9;
    EXPECT_NE(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
    u16 word = 0;
    ASSERT_EQ(zuvo_read_nvm(&hw_, 0x11, 1, &word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(word, old0_[0x11]);
    u16 changed = 0x4321;
    ASSERT_EQ(zuvo_write_nvm(&hw_, 0x05, 1, &changed), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(hw_.nvm.ops.update(&hw_), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(bank, 1u);
    const std::vector<u16> bank1 = Bank(1);
    EXPECT_EQ(bank1[0x05], 0x4321);
    EXPECT_EQ(bank1[0x11], old0_[0x11]);
    u16 sum = 0;
    for (u32 i = 0; i < 0x40; ++i) sum = static_cast<u16>(sum + bank1[i]);
    EXPECT_EQ(sum, 0xBABA);
    ExpectNoViolations();
}

// A failed read of the signatures ends the commit with nothing erased: it no longer counts as "bank 0 valid".
TEST_P(ChipsetLan, CommitWithoutReadableSignaturesErasesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
    hw_.nvm.flash_bank_size = kBankWords;
    hw_.nvm.flash_base_addr = region_start_;
    hw_.nvm.word_size = kBankWords;
    hw_.nvm.type = zuvo_nvm_flash_sw;
    hw_.nvm.ops.acquire = zuvo_acquire_nvm_ukb8lan;
    hw_.nvm.ops.release = zuvo_release_nvm_ukb8lan;
    hw_.nvm.ops.read = zuvo_read_nvm_ukb8lan;
    hw_.nvm.ops.write = zuvo_write_nvm_ukb8lan;
    for (zuvo_shadow_ram &entry : hw_.dev_spec.ukb8lan.shadow_ram) entry = {0, true};
    EXPECT_EQ(zuvo_update_nvm_checksum_ukb8lan(&hw_), ZUVO_STATUS_NVM_ERROR);
    EXPECT_EQ(Cycles("erase"), 0u);
    EXPECT_EQ(Bank(0), old0_);
    EXPECT_EQ(Bank(1), old1_);
}

// A word the part did not take ends the commit before the new bank is marked: the old bank stays valid and
// the shadow RAM keeps the change for another try.
TEST_P(ChipsetLan, CommitThatDoesNotReadBackKeepsTheOldBank) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"flash_drop_program": 7})"));
    ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    u16 changed = 0x4321;
    ASSERT_EQ(zuvo_write_nvm(&hw_, 0x05, 1, &changed), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.nvm.ops.update(&hw_), ZUVO_STATUS_NVM_ERROR);
    u32 bank = 9;
    ASSERT_EQ(zuvo_valid_nvm_bank_detect_ukb8lan(&hw_, &bank), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(bank, 1u);
    EXPECT_EQ(Bank(1), old1_);
    EXPECT_EQ(Bank(0)[0x13] >> 14, 3);  // never marked valid
    u16 word = 0;
    ASSERT_EQ(zuvo_read_nvm(&hw_, 0x05, 1, &word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(word, 0x4321);
}

// ---- The software flag ----------------------------------------------------------------------------------

TEST_P(ChipsetLan, SoftwareFlagTakenAndReleased) {
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8));
    EXPECT_EQ(zuvo_acquire_swflag_ukb8lan(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x20, 0x20u);
    zuvo_release_swflag_ukb8lan(&hw_);
    EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x20, 0u);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, R"(, "faults": {"firmware_holds_swflag": true})"));
    const UINT64 before = sim::now_ns();
    EXPECT_EQ(zuvo_acquire_swflag_ukb8lan(&hw_), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_GE(sim::now_ns() - before, 100'000'000u);
    // A release after the failed take (the PHY bring-up's re-take goes on to its release) leaves the firmware's
    // flag: before the mend it wrote EXTCNF_CTRL with the flag cleared.
    zuvo_release_swflag_ukb8lan(&hw_);
    ExpectNoViolations();  // EXTCNF_CTRL never written
}

// Module 0's hooks go on without the flag, but their release clears only a flag their acquire set: the
// firmware's flag outlives a hook pair that gave up waiting for it.
TEST_P(ChipsetLan, LockHooksReleaseOnlyTheFlagTheyTook) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf));
    EXPECT_EQ(zuvo_acquire_swflag_ukb8lan_xj(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x20, 0x20u);
    zuvo_release_swflag_ukb8lan_xj(&hw_);
    EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x20, 0u);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"firmware_holds_swflag": true})"));
    EXPECT_EQ(zuvo_acquire_swflag_ukb8lan_xj(&hw_), ZUVO_STATUS_SUCCESS);
    zuvo_release_swflag_ukb8lan_xj(&hw_);
    const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
    EXPECT_EQ(std::count(log.begin(), log.end(), "swflag released"), 0);
    ExpectNoViolations();  // EXTCNF_CTRL never written while the firmware holds the flag
}

INSTANTIATE_TEST_SUITE_P(Modes, ChipsetLan, ::testing::Values(Mode::Mapped), ModeName);

// ---- Through module 0 ------------------------------------------------------------------------------------

// Opened with the NVM and flash flags: the NVM road through the banks and the flash slots on the region.
class ChipsetLanOpened : public ChipsetLan {
  protected:
    VEK_ADAPTER_HANDLE OpenAdapter(UINT32 flags = 0x60000000) {
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, flags), VEK_SUCCESS);
        return handle;
    }
    std::string FlashFile() const {
        std::ifstream in(flash_path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void CloseAdapter(VEK_ADAPTER_HANDLE handle) { EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS); }
};

// A chipset LAN port has no module cage: opened for the tools it reports no module. Before the mend the answer came
// from another family's byte of the shared code's device data, here the chipset's shadow RAM (0xFF): plugged, and a
// copper module.
TEST_P(ChipsetLanOpened, APortWithoutACageReportsNoModule) {
    for (const Generation &generation : {kUkb8, kWdf, kYtc, kGdk, kWdf2}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation, generation.device == kGdk.device ? kIntegrated : ""));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(_Vekm10xIsSfpModulePlugged(handle), FALSE);
        EXPECT_EQ(VekGetSfpType(handle), VEK_SFP_TYPE_NOT_PRESENT);
        CloseAdapter(handle);
        TearDown();
    }
}

TEST_P(ChipsetLanOpened, NvmWritesCommitIntoTheOtherBank) {
    for (const Generation &generation : {kUkb8, kWdf, kYtc}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 0x11, &value), VEK_SUCCESS);
        EXPECT_EQ(value, old1_[0x11]);
        ASSERT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        CloseAdapter(handle);
        const std::vector<u16> bank0 = Bank(0), bank1 = Bank(1);
        EXPECT_EQ(bank0[0x05], 0x4321);
        EXPECT_EQ(bank0[0x13] >> 14, 2);
        EXPECT_EQ(bank1[0x13] >> 8, 0);
        u16 sum = 0;
        for (u32 i = 0; i < 0x40; ++i) sum = static_cast<u16>(sum + bank0[i]);
        EXPECT_EQ(sum, 0xBABA);
        handle = OpenAdapter();
        ASSERT_EQ(VekReadEeprom16(handle, 0x05, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x4321);
        CloseAdapter(handle);
        ExpectNoViolations();
        TearDown();
    }
}

// An NVM without the checksum-valid flag: opened with the NVM read-only, reading and validating it set no flag and
// commit no bank, and writes are refused; opened for writing, its first use sets the flag and commits the image
// into the other bank.
TEST_P(ChipsetLanOpened, ReadOnlyOpenLeavesAnUnflaggedImageAsItIs) {
    for (const Generation &generation : {kUkb8, kWdf, kYtc}) {
        SCOPED_TRACE(generation.name);
        unflagged_ = true;
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        const std::string before = FlashFile();
        VEK_ADAPTER_HANDLE handle = OpenAdapter(0x60000000 | VEK_INIT_FLAG_NVM_READ_ONLY);
        ASSERT_NE(handle, nullptr);
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 0x11, &value), VEK_SUCCESS);
        EXPECT_EQ(value, old1_[0x11]);
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
        EXPECT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_ACCESS_DENIED);
        EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_ACCESS_DENIED);
        CloseAdapter(handle);
        EXPECT_TRUE(FlashFile() == before) << "the flash was changed";

        handle = OpenAdapter();
        ASSERT_EQ(VekReadEeprom16(handle, 0x11, &value), VEK_SUCCESS);
        CloseAdapter(handle);
        const std::vector<u16> bank0 = Bank(0);
        EXPECT_EQ(bank0[0x13] >> 14, 2);
        EXPECT_NE(bank0[generation.ytc ? 0x03 : 0x19] & (generation.ytc ? 0x0001 : 0x0040), 0);
        ExpectNoViolations();
        unflagged_ = false;
        TearDown();
    }
}

TEST_P(ChipsetLanOpened, FlashSlotsReachTheGigabitRegionOnly) {
    for (const Generation &generation : {kUkb8, kWdf, kYtc}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, 2 * 2 * kBankWords);
        UINT8 byte = 0;
        UINT16 word = 0;
        UINT32 dword = 0;
        ASSERT_EQ(VekReadFlash8(handle, 0x27, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, old0_[0x13] >> 8);
        ASSERT_EQ(VekReadFlash16(handle, 2 * kBankWords + 0x22, &word), VEK_SUCCESS);
        EXPECT_EQ(word, old1_[0x11]);
        ASSERT_EQ(VekReadFlash32(handle, 0x10, &dword), VEK_SUCCESS);
        EXPECT_EQ(dword, static_cast<UINT32>(old0_[9]) << 16 | old0_[8]);
        EXPECT_EQ(VekReadFlash8(handle, size, &byte), 0xC5DA200Fu);
        EXPECT_EQ(VekReadFlash32(handle, size - 2, &dword), 0xC5DA200Fu);
        // The erased tail of bank 1 takes a byte, a word and a dword across a dword boundary, the bytes beside them
        // left erased; wdf_ytc, whose window takes dwords only, as well (before the mend it refused every write).
        const UINT32 at = 2 * 2 * kBankWords - 16;
        ASSERT_EQ(VekWriteFlash8(handle, at + 1, 0x5A), VEK_SUCCESS);
        ASSERT_EQ(VekWriteFlash16(handle, at + 2, 0x1234), VEK_SUCCESS);
        ASSERT_EQ(VekWriteFlash32(handle, at + 6, 0xA1B2C3D4), VEK_SUCCESS);
        ASSERT_EQ(VekReadFlash8(handle, at + 1, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, 0x5A);
        const std::vector<u16> bank1 = Bank(1);
        const UINT32 word_at = (at - 2 * kBankWords) / 2;
        const std::vector<u16> expected = {0x5AFF, 0x1234, 0xFFFF, 0xC3D4, 0xA1B2, 0xFFFF};
        EXPECT_EQ(std::vector<u16>(bank1.begin() + word_at, bank1.begin() + word_at + 6), expected);
        EXPECT_EQ(VekWriteFlash8(handle, size, 0), 0xC5DA200Fu);
        CloseAdapter(handle);
        ExpectNoViolations();
        TearDown();
    }
}

// The cycles of the log (not their outcome lines), from 1: the index of the `nth` whose line starts `prefix`.
size_t FirstCycle(const char *prefix, size_t nth = 1) {
    size_t index = 0;
    for (const std::string &line : sim::chipsetlan_log(kLocation)) {
        if (line.rfind("cycle ", 0) != 0 || line == "cycle error" || line == "cycle stuck") continue;
        ++index;
        if (line.rfind(prefix, 0) == 0 && --nth == 0) return index;
    }
    return 0;
}

// A controller that stops finishing cycles at the commit's bank erase ends the commit: the valid bank is kept
// whole and valid, the other one untouched.
TEST_P(ChipsetLanOpened, StuckCycleEndsTheCommitWithTheValidBankKept) {
    for (const Generation &generation : {kWdf, kYtc}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        CloseAdapter(handle);
        const size_t erase = FirstCycle("cycle erase");
        ASSERT_NE(erase, 0u);
        TearDown();

        ASSERT_NO_FATAL_FAILURE(Start(generation, R"(, "faults": {"cycle_stuck_from": )" + std::to_string(erase) + "}"));
        handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_SUCCESS);
        EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        CloseAdapter(handle);
        EXPECT_EQ(FirstCycle("cycle erase"), erase);
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        EXPECT_NE(std::find(log.begin(), log.end(), "cycle stuck"), log.end());
        EXPECT_EQ(Bank(1), old1_);
        EXPECT_EQ(Bank(0), old0_);
        ExpectNoViolations();
        TearDown();
    }
}

// A controller that stops finishing cycles in the middle of the commit's copy: the byte write is retried, each
// try waiting out the cycle time-out, and then the commit ends. The old bank stays valid and whole, the bank
// half written carries no valid signature, and a new open reads the old words.
TEST_P(ChipsetLanOpened, StuckCycleInTheCopyKeepsTheOldBank) {
#ifdef __SANITIZE_ADDRESS__
    // The stuck byte's retries poll the controller some five million times (about a minute here, five under the
    // sanitizers); the failed commit's other paths run under them in the tests above.
    GTEST_SKIP() << "runs in the normal build";
#endif
    ASSERT_NO_FATAL_FAILURE(Start(kWdf));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_SUCCESS);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    CloseAdapter(handle);
    const size_t middle = FirstCycle("cycle write", 0x80);  // word 0x40 of the copy
    ASSERT_NE(middle, 0u);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"cycle_stuck_from": )" + std::to_string(middle) + "}"));
    handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x05, 0x4321), VEK_SUCCESS);
    EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    CloseAdapter(handle);
    EXPECT_EQ(Bank(1), old1_);
    const std::vector<u16> bank0 = Bank(0);
    EXPECT_EQ(bank0[0x05], 0x4321);         // copied before the controller hung
    EXPECT_EQ(bank0[0x13] >> 14, 3);        // filling, not valid
    EXPECT_EQ(bank0[0x40], 0xFFFF);         // never reached
    ExpectNoViolations();
    std::ifstream in(flash_path_, std::ios::binary);
    saved_flash_.assign(std::istreambuf_iterator<char>(in), {});
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf));  // the same flash behind a controller that works
    handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    UINT16 value = 0;
    ASSERT_EQ(VekReadEeprom16(handle, 0x05, &value), VEK_SUCCESS);
    EXPECT_EQ(value, old1_[0x05]);
    CloseAdapter(handle);
}

// Every hardware-sequenced access fails at once when the flash descriptor is not valid.
TEST_P(ChipsetLanOpened, InvalidDescriptorFailsTheFlashSlots) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0, &byte), 0xC5DA2052u);
    EXPECT_EQ(VekWriteFlash8(handle, 0, 0), 0xC5DA2051u);
    EXPECT_EQ(VekEraseFlashImage(handle), 0xC5DA2051u);
    EXPECT_EQ(Cycles(""), 0u);
    CloseAdapter(handle);
}

// Software sequencing: the part identified by the first read-id opcode it answers (a maker byte answered twice,
// 0xC2 0xC2, gives 0xEFC2), bytes programmed and read,
// a region's sectors erased from its rounded-down start to its rounded-up end.
TEST_P(ChipsetLanOpened, SoftwareSequencingIdentifiesProgramsAndErases) {
    struct Case {
        const char *chip;
        size_t bytes;
        UINT16 id;
    };
    for (const Case &c : {Case{"capacity2m", 0x200000, 0xEF14}, Case{"family128k", kFlashBytes, 0xEF10},
                          Case{"legacy64k", 0x10000, 0x1F65}, Case{"twin1m", 0x100000, 0xEFC2}}) {
        SCOPED_TRACE(c.chip);
        chip_ = c.chip;
        chip_bytes_ = c.bytes;
        ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(_VekUkbFlashControlInitSwSeq(handle), VEK_SUCCESS);
        UINT16 id = 0;
        ASSERT_EQ(_VekUkbFlashControlGetFlashId(handle, &id), VEK_SUCCESS);  // by the opcode that answered
        EXPECT_EQ(id, c.id);
        const VEK_STATUS detected = _VekUkbDetectFlashComponents(handle);  // switches to software sequencing
        if (detected != VEK_SUCCESS) {
            for (const std::string &line : sim::chipsetlan_log(kLocation)) ADD_FAILURE() << line;
        }
        ASSERT_EQ(detected, VEK_SUCCESS);
        EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x80000u);
        const UINT32 at = static_cast<UINT32>(c.bytes - 0x100);
        const VEK_STATUS written = VekWriteFlash8(handle, at, 0xA5);
        if (written != VEK_SUCCESS) {
            for (const std::string &line : sim::chipsetlan_log(kLocation)) ADD_FAILURE() << line;
        }
        ASSERT_EQ(written, VEK_SUCCESS);
        UINT8 byte = 0;
        ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, 0xA5);
        if (c.id == 0xEF14) {
            // Sector erases only (a write-enable attempt may run its own status cycle first).
            char erase[16];
            std::snprintf(erase, sizeof erase, "sw 0x%02X", handle->FlashInfo.FlashChipInfo.SmallSectorErase);
            EXPECT_EQ(VekUkbFlashControlSSEraseRegion(handle, 0x3000, 0), 0xC5DA2001u);
            EXPECT_EQ(Cycles(erase), 0u);
            EXPECT_EQ(VekUkbFlashControlSSEraseRegion(handle, 0x3000, 10000), VEK_SUCCESS);
            EXPECT_EQ(Cycles(erase), 3u);
            // An unaligned start still covers the sector its end reaches into.
            EXPECT_EQ(VekUkbFlashControlSSEraseRegion(handle, 0x3800, 0x1000), VEK_SUCCESS);
            EXPECT_EQ(Cycles(erase), 5u);
        }
        CloseAdapter(handle);
        ExpectNoViolations();
        TearDown();
    }
}

// A change of the access modes keeps the software sequencing a flash without a valid descriptor needs: before the
// mend the table's hardware-sequenced slots came back.
TEST_P(ChipsetLanOpened, AnIoModeChangeKeepsSoftwareSequencing) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekUkbFlashControlInitSwSeq(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekUkbDetectFlashComponents(handle), VEK_SUCCESS);
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_MEMORY, VEK_IO_MODE_MEMORY), VEK_SUCCESS);
    EXPECT_EQ(handle->NdiFunctions.VekFuncReadFlash8, &_VekUkbFlashControlSSReadData);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteFlash8, &_VekUkbFlashControlSSWriteData);
    const UINT32 at = static_cast<UINT32>(kFlashBytes - 0x100);
    ASSERT_EQ(VekWriteFlash8(handle, at, 0xA5), VEK_SUCCESS);
    UINT8 byte = 0;
    ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xA5);
    CloseAdapter(handle);
    ExpectNoViolations();
}

// Software-sequenced program and erase cycles run the write enable prefix as the part needs. An SST part that
// comes up protected takes nothing until the write enable's status write (prefix 0x50, data 0) unprotects it;
// a program cycle without its prefix is ignored by the part and seen in the log.
TEST_P(ChipsetLanOpened, SoftwareSequencedWritesRunTheWriteEnable) {
    chip_ = "word512k";
    chip_bytes_ = 0x80000;
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekUkbFlashControlInitSwSeq(handle), VEK_SUCCESS);
    EXPECT_EQ(handle->FlashInfo.FlashChipInfo.FlashId, 0xBF8D);
    ASSERT_EQ(_VekUkbDetectFlashComponents(handle), VEK_SUCCESS);
    const UINT32 at = 0x7F000;
    UINT8 byte = 0;
    ASSERT_EQ(VekWriteFlash8(handle, at, 0xA5), VEK_SUCCESS);  // the cycle completes; the protected part ignores it
    ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    ASSERT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    std::vector<std::string> log = sim::chipsetlan_log(kLocation);
    EXPECT_NE(std::find(log.begin(), log.end(), "cycle sw 0x01 0x000000 1 after 0x50"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "chipset sw wrsr 0x00"), log.end());
    ASSERT_EQ(VekWriteFlash8(handle, at, 0xA5), VEK_SUCCESS);
    ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xA5);
    ASSERT_EQ(VekEraseFlashRegion(handle, at, 1), VEK_SUCCESS);
    ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    ExpectNoViolations();

    // Without prefix opcodes the part's latch is never set: nothing is programmed, and the log says why.
    _VekZUVOWriteUkb8Reg16(handle, _VekBrelHw(handle)->flash_address, 0x94, 0);
    ASSERT_EQ(VekWriteFlash8(handle, at, 0x5A), VEK_SUCCESS);
    ASSERT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    const std::vector<std::string> problems = sim::chipsetlan_log_problems(kLocation);
    EXPECT_NE(std::find(problems.begin(), problems.end(), "violation flash program without write enable"), problems.end());
    CloseAdapter(handle);
}

TEST_P(ChipsetLanOpened, RegionRegisterSizesTheFlash) {
    ASSERT_NO_FATAL_FAILURE(Start(kUkb8, "", 0x00, 0x1F));  // region register 0x001F0000
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 128u * 1024);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0xA086);
    CloseAdapter(handle);
}

// A part without a large sector size cannot be erased block by block: refused before any cycle. A descriptor
// that cannot be read leaves the flash description as it was.
TEST_P(ChipsetLanOpened, SoftwareSequencingRefusesWhatItCannotDo) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true})"));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekUkbFlashControlInitSwSeq(handle), VEK_SUCCESS);
    handle->FlashInfo.FlashChipInfo.LargeSectorSize = 0;
    const size_t before = Cycles("");
    EXPECT_EQ(VekUkbFlashControlSSEraseFlash(handle), 0xC5DA2025u);
    EXPECT_EQ(Cycles(""), before);
    CloseAdapter(handle);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "faults": {"descriptor_invalid": true, "cycle_stuck_from": 1})"));
    handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    const VEK_FLASH_INFORMATION info = handle->FlashInfo;
    EXPECT_EQ(_VekUkbDetectFlashComponents(handle), 0xC5DA0004u);
    EXPECT_EQ(std::memcmp(&info, &handle->FlashInfo, sizeof info), 0);
    CloseAdapter(handle);
}

// ---- Power features and the chipset settings -----------------------------------------------------------------

// K1 is switched in interconnect register 7 with the software flag held around the shared code; packet-buffer ECC
// changes bit 16 alone.
TEST_P(ChipsetLanOpened, K1AndEccSettings) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, kIntegrated));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekConfigureK1(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(7) & 0x2, 0x2);
    ASSERT_EQ(VekConfigureK1(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(7) & 0x2, 0);
    const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
    EXPECT_EQ(std::count(log.begin(), log.end(), "swflag taken"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "swflag released"), 2);
    ExpectNoViolations();  // the interconnect reached only under the flag

    UINT32 value = 0;
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x100C, 0xFF), VEK_SUCCESS);
    ASSERT_EQ(_VekConfigureEcc(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x100C, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x100FFu);
    ASSERT_EQ(_VekConfigureEcc(handle, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x100C, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xFFu);

    // The start-up workaround belongs to wdf_ytc alone.
    _VekBrelPerformYtcSwWorkaround(handle);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5BBC, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0u);
    CloseAdapter(handle);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kYtc));
    handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x3840, 0x10000001), VEK_SUCCESS);
    _VekBrelPerformYtcSwWorkaround(handle);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5BBC, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x2000u);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x3840, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x20000001u);
    CloseAdapter(handle);
}

// Opened without rings, a kind with two transmit queues builds queue 0's ring when the transmit unit is switched on:
// the ring is programmed before the unit runs the queue (queue 0 runs whenever the unit is on), never under it.
TEST_P(ChipsetLanOpened, TransmitUnitGoesOnAfterTheRingItBuilds) {
    for (const Generation &generation : {kWdf, kWdf2}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation));
        VEK_ADAPTER_HANDLE handle = OpenAdapter();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekGetTxQueueCount(handle), 2u);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        ASSERT_EQ(_VekBrelInterface(handle)->TxControl[0].TxDescVirtual, nullptr);
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        const ZUVO_TX_CONTROL_STRUCT &ring = _VekBrelInterface(handle)->TxControl[0];
        ASSERT_NE(ring.TxDescVirtual, nullptr);
        UINT32 tctl = 0, base = 0, length = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x0400, &tctl), VEK_SUCCESS);
        ASSERT_EQ(VekReadMacRegister32(handle, 0x3800, &base), VEK_SUCCESS);
        ASSERT_EQ(VekReadMacRegister32(handle, 0x3808, &length), VEK_SUCCESS);
        EXPECT_EQ(tctl & 0x2, 0x2u);
        EXPECT_EQ(base, static_cast<UINT32>(ring.TxDescPhysical));
        EXPECT_EQ(length, ring.TxDescCount * 16);
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// The PHY configuration gate exists from wdf2 on; the LANPHYPC power cycle ends with the override off and a 50 ms
// configuration counter, after the wait of its generation (on wdf_gdk the done bit, which the card sets 10 ms after
// the PHY powers on again, is polled 5 ms apart, then 30 ms pass); LAN init done is cleared once seen, and waited
// for 150 ms when it never comes.
TEST_P(ChipsetLan, PhyGateLanphypcAndLanInitDone) {
    struct Case {
        Generation generation;
        bool gates;
        UINT64 toggle_ns;
        const char *extra;
        UINT64 init_done_ns;
    };
    for (const Case &c : {Case{kWdf, false, 51'000'000, "", 0}, Case{kWdf2, true, 51'000'000, "", 0},
                          Case{kGdk, true, 41'000'000, "", 0},
                          Case{kGdk, true, 41'000'000, R"(, "faults": {"lan_init_never_done": true})", 150'000'000}}) {
        SCOPED_TRACE(std::string(c.generation.name) + c.extra);
        ASSERT_NO_FATAL_FAILURE(Start(c.generation, c.extra));
        zuvo_gate_hw_phy_config_ukb8lan(&hw_, true);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x80, c.gates ? 0x80u : 0u);
        zuvo_gate_hw_phy_config_ukb8lan(&hw_, false);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_EXTCNF_CTRL) & 0x80, 0u);
        ZUVO_WRITE_REG(&hw_, ZUVO_CTRL, 0x20000);
        UINT64 before = sim::now_ns();
        zuvo_toggle_lanphypc_wdf_gdk(&hw_);
        EXPECT_GE(sim::now_ns() - before, c.toggle_ns);
        EXPECT_LT(sim::now_ns() - before, c.toggle_ns + 6'000'000);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_CTRL) & 0x30000, 0u);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x003C) & 0x0C000000, 0x08000000u);
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        EXPECT_NE(std::find(log.begin(), log.end(), "lanphypc power on"), log.end());
        before = sim::now_ns();
        zuvo_lan_init_done_ukb8lan(&hw_);
        EXPECT_GE(sim::now_ns() - before, c.init_done_ns);
        EXPECT_LE(sim::now_ns() - before, c.init_done_ns + 100'000);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_STATUS) & 0x200, 0u);
        ExpectNoViolations();
        TearDown();
    }
}

// CRC-32 of IEEE 802.3, computed here byte-wise from a table.
u32 ReferenceCrc(const u8 *bytes, size_t count) {
    u32 table[256];
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    u32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFF;
}

// PHY accessors standing in for the LAN PHY in the jumbo tests: reads of `g_fail_read` fail, the others read 0;
// writes are recorded, and one to `g_fail_write` fails.
u32 g_fail_read = ~0u, g_fail_write = ~0u;
std::vector<std::pair<u32, u16>> g_phy_writes;
s32 StubPhyRead(struct zuvo_hw *, u32 offset, u16 *data) {
    if (offset == g_fail_read) return ZUVO_STATUS_PHY_ERROR;
    *data = 0;
    return ZUVO_STATUS_SUCCESS;
}
s32 StubPhyWrite(struct zuvo_hw *, u32 offset, u16 data) {
    g_phy_writes.emplace_back(offset, data);
    return offset == g_fail_write ? ZUVO_STATUS_PHY_ERROR : ZUVO_STATUS_SUCCESS;
}
constexpr u32 kRxConfig = 769u << 5 | 20, kJumbo23 = 776u << 5 | 23;

// The jumbo workaround: the receive-address CRCs, the interconnect and PHY values, the receive path stopped in
// 769:20 around them and always restarted. A failed read of 769:20 changes nothing; a PHY failure midway still
// restarts the path before it is returned.
TEST_P(ChipsetLanOpened, JumboWorkaroundRestartsTheReceivePath) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, kIntegrated));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->phy.ops.read_reg = StubPhyRead;
    hw->phy.ops.write_reg = StubPhyWrite;
    g_fail_read = g_fail_write = ~0u;
    g_phy_writes.clear();
    UINT32 low = 0, high = 0, value = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5400, &low), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5404, &high), VEK_SUCCESS);
    ASSERT_NE(high & 0x80000000u, 0u);  // entry 0 from the NVM
    const u8 address[6] = {static_cast<u8>(low), static_cast<u8>(low >> 8), static_cast<u8>(low >> 16),
                           static_cast<u8>(low >> 24), static_cast<u8>(high), static_cast<u8>(high >> 8)};

    ASSERT_EQ(VekConfigureJumboFrames(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5F50, &value), VEK_SUCCESS);
    EXPECT_EQ(value, ReferenceCrc(address, 6));
    ASSERT_EQ(VekReadMacRegister32(handle, 0x0100, &value), VEK_SUCCESS);
    EXPECT_NE(value & 0x04000000u, 0u);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x0018, &value), VEK_SUCCESS);
    EXPECT_NE(value & 0x1000u, 0u);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(1) & 1, 1);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(16) & 0x0F00, 0x0B00);
    ASSERT_FALSE(g_phy_writes.empty());
    EXPECT_EQ(g_phy_writes.front(), std::make_pair(kRxConfig, u16{0x4000}));
    EXPECT_EQ(g_phy_writes.back(), std::make_pair(kRxConfig, u16{0}));
    EXPECT_NE(std::find(g_phy_writes.begin(), g_phy_writes.end(), std::make_pair(kJumbo23, u16{0xF100})), g_phy_writes.end());

    ASSERT_EQ(VekConfigureJumboFrames(handle, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x0100, &value), VEK_SUCCESS);
    EXPECT_EQ(value & 0x04000000u, 0u);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(1) & 1, 0);
    ExpectNoViolations();  // the interconnect reached under the software flag

    g_fail_read = kRxConfig;
    g_phy_writes.clear();
    EXPECT_EQ(VekConfigureJumboFrames(handle, FALSE), 0xC5DA0006u);
    EXPECT_TRUE(g_phy_writes.empty());

    g_fail_read = ~0u;
    g_fail_write = kJumbo23;
    g_phy_writes.clear();
    EXPECT_EQ(VekConfigureJumboFrames(handle, TRUE), 0xC5DA0006u);
    ASSERT_FALSE(g_phy_writes.empty());
    EXPECT_EQ(g_phy_writes.back(), std::make_pair(kRxConfig, u16{0}));
    CloseAdapter(handle);
}

// The PHY configuration of the NVM's extended-configuration area reaches the PHY: an entry 0x1F/0x0300 sets the
// page of those after it, so that address 0x0011 becomes PHY address 0x0311 (on wdf with the OEM write enable
// set, which leaves the SMBus address and LEDs to the hardware). The OEM bits follow the PHY control register for
// D0 and for the other states.
TEST_P(ChipsetLanOpened, ExtendedConfigurationAndOemBitsReachThePhy) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf));
    VEK_ADAPTER_HANDLE handle = OpenAdapter();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->phy.ops.read_reg_locked = StubPhyRead;
    hw->phy.ops.write_reg_locked = StubPhyWrite;
    g_fail_read = g_fail_write = ~0u;
    u16 entries[] = {0x0300, 0x001F, 0xABCD, 0x0011, 0x1234, 0x0002};
    ASSERT_EQ(hw->nvm.ops.write(hw, 0x40, 6, entries), ZUVO_STATUS_SUCCESS);
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, 0x20u << 16 | 0x08);  // word 0x40, OEM write enable
    ZUVO_WRITE_REG(hw, 0x0F08, 3u << 16);
    ZUVO_WRITE_REG(hw, 0x0028, 0x08000000);
    g_phy_writes.clear();
    ASSERT_EQ(zuvo_sw_lcd_config_ukb8lan(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(g_phy_writes, (std::vector<std::pair<u32, u16>>{{0x0311, 0xABCD}, {0x0302, 0x1234}}));

    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, 0x20u << 16);  // OEM bits are software's
    constexpr u32 kOemBits = 768u << 5 | 25;
    struct Case {
        u32 phy_ctrl;
        bool d0;
        u16 oem;
    };
    // Autonegotiation restarts (bit 10) in D0 only on wdf; PHY resets are not blocked here.
    for (const Case &c : {Case{0x42, true, 0x444}, Case{0x0C, true, 0x400}, Case{0x0C, false, 0x44}}) {
        ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, c.phy_ctrl);
        g_phy_writes.clear();
        ASSERT_EQ(zuvo_oem_bits_config_ukb8lan(hw, c.d0), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(g_phy_writes, (std::vector<std::pair<u32, u16>>{{kOemBits, c.oem}}));
    }
    ExpectNoViolations();
    CloseAdapter(handle);
}

// A LAN PHY standing in for the accessibility test: registers 2 and 3 give its id unless `g_phy_mute` (reads
// fail); other registers read 0x0001. Writes are recorded in g_phy_writes.
u16 g_id_high = 0, g_id_low = 0;
bool g_phy_mute = false;
s32 IdPhyRead(struct zuvo_hw *, u32 offset, u16 *data) {
    if (g_phy_mute) return ZUVO_STATUS_PHY_ERROR;
    *data = offset == 2 ? g_id_high : offset == 3 ? g_id_low : u16{0x0001};
    return ZUVO_STATUS_SUCCESS;
}

// The PHY's accessibility: an unknown id is taken with its revision; on wdf_gdk without valid firmware the PHY
// (769:23 bit 0) and the MAC (CTRL_EXT bit 11) leave SMBus mode; a silent PHY is not accessible and nothing is
// written; on wdf a different id is read again at slow MDIO speed (769:16 bit 10).
TEST_P(ChipsetLan, PhyAccessibilityReadsTheIdAndLeavesSmbus) {
    constexpr u32 kSmbusControl = 769u << 5 | 23, kModeControl = 769u << 5 | 16;
    struct Case {
        Generation generation;
        u32 known_id;
        bool mute;
        bool accessible;
        u32 id_after;
        std::vector<std::pair<u32, u16>> writes;
        u32 ctrl_ext_after;
    };
    const Case cases[] = {
        {kGdk, 0, false, true, 0x03C60110, {{kSmbusControl, 0x0000}}, 0},
        {kGdk, 0, true, false, 0, {}, 0x800},
        {kGdk, 0x03C600B0, false, true, 0x03C600B0, {{kSmbusControl, 0x0000}}, 0},
        {kWdf, 0, false, true, 0x03C60110, {}, 0x800},
        {kWdf, 0x03C600B0, false, true, 0x03C60110, {{kModeControl, 0x0401}}, 0x800},
        {kWdf, 0x03C600B0, true, false, 0x03C600B0, {}, 0x800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.generation.name) + (c.mute ? " mute" : "") + (c.known_id ? " known" : ""));
        ASSERT_NO_FATAL_FAILURE(Start(c.generation));
        hw_.phy.ops.acquire = nullptr;
        hw_.phy.ops.release = nullptr;
        hw_.phy.ops.read_reg = hw_.phy.ops.read_reg_locked = IdPhyRead;
        hw_.phy.ops.write_reg = hw_.phy.ops.write_reg_locked = StubPhyWrite;
        g_fail_write = ~0u;
        g_phy_writes.clear();
        g_id_high = 0x03C6;
        g_id_low = 0x0112;
        g_phy_mute = c.mute;
        hw_.phy.id = c.known_id;
        ZUVO_WRITE_REG(&hw_, ZUVO_CTRL_EXT, 0x800);
        EXPECT_EQ(zuvo_phy_is_accessible_wdflan(&hw_), c.accessible);
        EXPECT_EQ(hw_.phy.id, c.id_after);
        if (c.accessible && c.known_id == 0) {
            EXPECT_EQ(hw_.phy.revision, 2u);
        }
        EXPECT_EQ(g_phy_writes, c.writes);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, ZUVO_CTRL_EXT) & 0x800, c.ctrl_ext_after);
        TearDown();
    }
    g_phy_mute = false;
}

// The PHY set-up installs the generation's operations: the reset and configuration-done steps of the family, the
// paged accessors and one LPLU step for both states from wdf on, the yrd accessors and two LPLU steps before.
TEST_P(ChipsetLan, PhySetUpInstallsTheGenerationsOperations) {
    for (const Generation &g : {kUkb8, kWdf, kGdk}) {
        SCOPED_TRACE(g.name);
        ASSERT_NO_FATAL_FAILURE(Start(g));
        zuvo_init_phy_params(&hw_);
        EXPECT_EQ(hw_.phy.ops.reset, zuvo_phy_hw_reset_ukb8lan);
        EXPECT_EQ(hw_.phy.ops.get_cfg_done, zuvo_get_cfg_done_ukb8lan);
        EXPECT_EQ(hw_.phy.ops.check_reset_block, zuvo_check_reset_block_ukb8lan);
        EXPECT_EQ(hw_.phy.addr, 1u);
        if (g.device == kUkb8.device) {
            EXPECT_EQ(hw_.phy.ops.read_reg, zuvo_read_phy_reg_yrd);
            EXPECT_EQ(hw_.phy.ops.set_d0_lplu_state, zuvo_set_d0_lplu_state_ukb8lan);
            EXPECT_EQ(hw_.phy.ops.set_d3_lplu_state, zuvo_set_d3_lplu_state_ukb8lan);
        } else {
            EXPECT_EQ(hw_.phy.ops.read_reg_locked, zuvo_read_phy_reg_qj_locked);
            EXPECT_EQ(hw_.phy.ops.write_reg_page, zuvo_write_phy_reg_page_qj);
            EXPECT_EQ(hw_.phy.ops.set_d0_lplu_state, zuvo_set_lplu_state_wdflan);
            EXPECT_EQ(hw_.phy.ops.set_d3_lplu_state, zuvo_set_lplu_state_wdflan);
            EXPECT_EQ(hw_.phy.autoneg_mask, 0x2F);
        }
        TearDown();
    }
}

// The family's device ids beyond one per generation: the M-variant, low-power, PHY-tuning and FPGA development
// devices each map to their generation.
TEST(ChipsetLanPower, EveryDeviceIdMapsToItsGeneration) {
    const std::pair<u16, zuvo_mac_type> ids[] = {
        {ZUVO_DEV_ID_UKB8_FPGA_A, zuvo_ukb8lan}, {ZUVO_DEV_ID_UKB8_FPGA_B, zuvo_ukb8lan},
        {ZUVO_DEV_ID_UKB8_M_A, zuvo_ukb8lan},    {ZUVO_DEV_ID_UKB8_M_B, zuvo_ukb8lan},
        {ZUVO_DEV_ID_GDK_LP_A, zuvo_wdf_gdk},     {ZUVO_DEV_ID_GDK_LP_B, zuvo_wdf_gdk},
        {ZUVO_DEV_ID_YTC_LP_A, zuvo_wdf_ytc},     {ZUVO_DEV_ID_YTC_LP_B, zuvo_wdf_ytc},
        {ZUVO_DEV_ID_WDF_TUNING, zuvo_wdflan},
    };
    for (const auto &[id, type] : ids) {
        SCOPED_TRACE(id);
        zuvo_hw hw{};
        hw.device_id = id;
        ASSERT_EQ(zuvo_set_mac_type(&hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw.mac.type, type);
    }
}

TEST(ChipsetLanPower, ReceiveAddressCrcAndLatencyEncoding) {
    for (const std::array<u8, 6> &address : {std::array<u8, 6>{0x02, 0xA1, 0xE5, 0x07, 0x00, 0x00},
                                             std::array<u8, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                             std::array<u8, 6>{0, 0, 0, 0, 0, 1}}) {
        std::array<u8, 6> copy = address;
        EXPECT_EQ(zuvo_calc_rx_da_crc(copy.data()), ReferenceCrc(address.data(), 6));
    }
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ReferenceCrc(check, 9), 0xCBF43926u);
    EXPECT_EQ(zuvo_ltr2ns(0x0C05), 163840u);
    EXPECT_EQ(zuvo_ltr2ns(0x0862), 98u * 1024);
}

// Latency tolerance and OBFF from the packet buffer and the frame size, clamped to the platform's latency.
TEST_P(ChipsetLan, LatencyToleranceFollowsThePacketBuffer) {
    struct Case {
        u32 rxa, frame;
        u16 platform;
        u32 ltr, high_water;
    };
    for (const Case &c : {Case{13, 406, 0x1003, 0x0862, 1},    // 100000 ns: scale 2, value 98
                          Case{30, 1518, 0x0864, 0x0864, 18}}) {  // 221472 ns, clamped to 102400 ns
        SCOPED_TRACE(c.rxa);
        ASSERT_NO_FATAL_FAILURE(Start(kGdk, std::string(kIntegrated) + R"(, "platform_latency": {"snoop": )" +
                                                std::to_string(c.platform) + R"(, "no_snoop": 5})"));
        ZUVO_WRITE_REG(&hw_, 0x1000, c.rxa);
        hw_.mac.max_frame_size = c.frame;
        hw_.mac.ops.get_link_up_info = [](struct zuvo_hw *, u16 *speed, u16 *duplex) -> s32 {
            *speed = 1000;
            *duplex = 2;
            return ZUVO_STATUS_SUCCESS;
        };
        ASSERT_EQ(zuvo_platform_pm_wdf_gdk(&hw_, true), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F8), c.ltr | c.ltr << 16 | 0xC0008000u);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F4), c.high_water);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F0) & 0x1001, 0x1001u);
        ASSERT_EQ(zuvo_platform_pm_wdf_gdk(&hw_, false), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F8), 0x40000000u);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F4), 0u);
        hw_.mac.max_frame_size = 0;
        EXPECT_EQ(zuvo_platform_pm_wdf_gdk(&hw_, true), ZUVO_STATUS_CONFIG_ERROR);
        ASSERT_EQ(zuvo_set_obff_timer_wdf_gdk(&hw_, 1000), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(ZUVO_READ_REG(&hw_, 0x00F0), 256u << 16 | 0x1001);
        ExpectNoViolations();
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChipsetLanOpened, ::testing::Values(Mode::Mapped), ModeName);

// ---- The LAN PHY, the link and the data path ------------------------------------------------------------------

// Opened with full transmit and receive set-up; the PHY was left in SMBus mode by the platform firmware.
class ChipsetLanLinked : public ChipsetLanOpened {
  protected:
    static constexpr UINT32 kFullFlags = 0xF0000000;
    VEK_ADAPTER_HANDLE OpenFull() {
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, kFullFlags), VEK_SUCCESS);
        return handle;
    }
    static VEK_LINK_SETTINGS Autoneg() {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = TRUE;
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x2F);
        settings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_FULL;
        settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        settings.WaitForAutoNegToComplete = TRUE;
        return settings;
    }
    static bool Logged(const std::string &line) {
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

constexpr const char *kSmbusPartner = R"(, "phy_in_smbus": true, "link_partner": {"eee": true})";

// The bring-up finds each generation's PHY: LANPHYPC toggled from wdf on, the PHY out of SMBus mode; VekResetLink
// with a partner at 1000 full links.
TEST_P(ChipsetLanLinked, BringUpFindsThePhyAndTheLinkComesUp) {
    struct Case {
        Generation generation;
        const char *extra;
        zuvo_phy_type phy;
        bool toggles;
    };
    const std::string integrated = std::string(kIntegrated) + kSmbusPartner;
    for (const Case &c : {Case{kWdf, kSmbusPartner, zuvo_phy_m117, true},
                          Case{kGdk, integrated.c_str(), zuvo_phy_m143, true},
                          Case{kYtc, kSmbusPartner, zuvo_phy_m143, true},
                          Case{kUkb8, R"(, "link_partner": {})", zuvo_phy_yrd_3, false}}) {
        SCOPED_TRACE(c.generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(c.generation, c.extra));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        EXPECT_EQ(hw->phy.type, c.phy);
        EXPECT_EQ(Logged("lanphypc power on"), c.toggles);
        EXPECT_EQ(Logged("phy leaves smbus"), c.toggles);
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        VEK_LINK_SETTINGS settings = Autoneg();
        EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// A PHY that stays in SMBus mode is not found: the bring-up gives -2 after four accessibility tests on wdf_gdk
// (before, after forcing SMBus, after the toggle, after releasing SMBus), and PHY reads fail. With PHY resets blocked
// by the firmware there is no LANPHYPC toggle.
TEST_P(ChipsetLanLinked, PhyLeftInSmbusOrResetsBlocked) {
    const std::string stays = std::string(kIntegrated) + kSmbusPartner + R"(, "faults": {"phy_stays_in_smbus": true})";
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, stays));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(hw->phy.type, zuvo_phy_unknown);
    const auto id_reads = [] {
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        return std::count(log.begin(), log.end(), "mdic read phy 2 reg 2 = 0xFFFF");
    };
    const auto before = id_reads();
    EXPECT_EQ(zuvo_init_phy_params(hw), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(id_reads() - before, 8);  // four tests of two tries
    UINT16 value = 0;
    EXPECT_NE(VekReadPhyRegister16(handle, 2, &value), VEK_SUCCESS);
    EXPECT_FALSE(Logged("phy leaves smbus"));
    CloseAdapter(handle);
    TearDown();

    const std::string blocked = std::string(kIntegrated) + kSmbusPartner + R"(, "faults": {"phy_reset_blocked": true})";
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, blocked));
    handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekBrelHw(handle)->phy.type, zuvo_phy_unknown);
    EXPECT_FALSE(Logged("lanphypc power off"));
    ExpectNoViolations();  // no toggle and no PHY reset while the firmware blocks them
    CloseAdapter(handle);
}

// VekResetAdapter resets MAC and PHY and runs the post-reset steps: the strap's SMBus address in 768:26, the
// NVM's extended configuration (an entry 0x1F/0x0300 selects the page of the next, address 0x0011), LAN init done
// cleared; LAN init done that never comes is waited for and passed; with PHY resets blocked only the MAC resets.
TEST_P(ChipsetLanLinked, ResetRunsThePostResetSteps) {
    struct Case {
        const char *faults;
        bool phy_reset;
    };
    for (const Case &c : {Case{"", true}, Case{R"(, "faults": {"lan_init_never_done": true})", true},
                          Case{R"(, "faults": {"phy_reset_blocked": true})", false}}) {
        SCOPED_TRACE(c.faults);
        ASSERT_NO_FATAL_FAILURE(Start(kGdk, std::string(kIntegrated) + R"(, "link_partner": {})" + c.faults));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        u16 entries[] = {0x0300, 0x001F, 0xABCD, 0x0011};
        ASSERT_EQ(hw->nvm.ops.write(hw, 0x40, 4, entries), ZUVO_STATUS_SUCCESS);
        ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, 0x20u << 16);  // word 0x40
        ZUVO_WRITE_REG(hw, 0x0F08, 2u << 16);
        ZUVO_WRITE_REG(hw, 0x0028, 0x08000000);
        const size_t resets = sim::chipsetlan_log(kLocation).size();
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(resets), log.end());
        EXPECT_NE(std::find(after.begin(), after.end(), "reset"), after.end());
        EXPECT_EQ(std::find(after.begin(), after.end(), "phy reset") != after.end(), c.phy_reset);
        if (c.phy_reset) {
            EXPECT_EQ(sim::chipsetlan_port(kLocation, 26) & 0x7F, 0x49);
            EXPECT_EQ(sim::chipsetlan_emi(kLocation, 0x11), 0xABCD);
            EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_STATUS) & 0x200, 0u);
        }
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// The link check's power features on a link at 1000 full: wdf keeps K1 off at gigabit (on without link when the
// NVM allows it); wdf_gdk resolves EEE from both sides' abilities, writes the inter-packet gap and EMI value of the
// speed and the latency tolerance from its packet buffer.
TEST_P(ChipsetLanLinked, LinkCheckAppliesThePowerFeatures) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, std::string(kIntegrated) + kSmbusPartner));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = Autoneg();
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_NE(hw->mac.max_frame_size, 0u);  // given by module 0, or every link check of wdf_gdk fails
    hw->mac.get_link_status = true;
    ASSERT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_FALSE(hw->mac.get_link_status);
    EXPECT_EQ(hw->dev_spec.ukb8lan.eee_lp_ability & 0x6, 0x6);
    EXPECT_EQ(sim::chipsetlan_phy(kLocation).peek(20, 772) & 0x6000, 0x6000);  // LPI at 100 and 1000
    EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_TIPG) & 0x3FF, 0x8u);
    EXPECT_EQ(sim::chipsetlan_emi(kLocation, 0xB20C), 1);
    EXPECT_NE(ZUVO_READ_REG(hw, 0x00F8) & 0x80008000u, 0u);  // latency required, both kinds
    EXPECT_EQ(ZUVO_READ_REG(hw, 0x00F0) & 0x1001, 0x1001u);
    ExpectNoViolations();
    CloseAdapter(handle);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "link_partner": {})"));
    handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    hw = _VekBrelHw(handle);
    u16 k1_word = 0x0001;  // NVM word 0x1B bit 0: K1 allowed, read at the reset
    ASSERT_EQ(hw->nvm.ops.write(hw, 0x1B, 1, &k1_word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(hw->dev_spec.ukb8lan.nvm_k1_enabled);
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    hw->mac.get_link_status = true;
    ASSERT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(7) & 0x2, 0);  // K1 off at gigabit
    EXPECT_EQ(zuvo_k1_gig_workaround_qj(hw, false), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(7) & 0x2, 0x2);  // on without link
    ExpectNoViolations();
    CloseAdapter(handle);
}

// The receive addresses the firmware keeps (FWSM bits 9:7 = 3 on wdf_gdk): entries 1-3 are set, entry 4 fails.
TEST_P(ChipsetLanLinked, FirmwareKeepsTheReceiveAddressesAboveItsCount) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, std::string(kIntegrated) + R"(, "firmware": {"fwsm": "0x0180"})"));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    u8 address[6] = {0x02, 0xA1, 0xE5, 0x07, 0x00, 0x09};
    for (u32 entry = 1; entry <= 4; ++entry) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(zuvo_rar_set(hw, address, entry), entry <= 3 ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_CONFIG_ERROR);
        EXPECT_EQ(ZUVO_READ_REG(hw, 0x5404 + 8 * entry) >> 31, entry <= 3 ? 1u : 0u);
    }
    CloseAdapter(handle);
}

// The lock-loss recovery of ukb8 at gigabit: three losses are recovered by PHY resets, ten leave gigabit disabled.
TEST_P(ChipsetLanLinked, LockLossIsRecoveredOrDisablesGigabit) {
    for (int losses : {3, 10}) {
        SCOPED_TRACE(losses);
        ASSERT_NO_FATAL_FAILURE(Start(kUkb8, R"(, "link_partner": {}, "faults": {"lock_loss": )" +
                                                 std::to_string(losses) + "}"));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
        VekDelayMilliseconds(2000);
        ASSERT_TRUE(sim::chipsetlan_phy(kLocation).link().up);
        u16 speed = 0, duplex = 0;
        EXPECT_EQ(hw->mac.ops.get_link_up_info(hw, &speed, &duplex), losses < 10 ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_PHY_ERROR);
        EXPECT_EQ(speed, 1000);
        EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) & 0x48, losses < 10 ? 0u : 0x48u);
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// The jumbo mode through the LAN PHY on wdf_gdk: the receive addresses' CRCs in 0x5F50 + 4i and the addresses in
// the PHY's wake-up page 800, the PHY and interconnect values; off again restores them. MAC security on wdf2
// switches the jumbo mode off first.
TEST_P(ChipsetLanLinked, JumboModeThroughThePhyAndMacSecurityTurnsItOff) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, kIntegrated));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    const u32 low = ZUVO_READ_REG(hw, 0x5400), high = ZUVO_READ_REG(hw, 0x5404);
    ASSERT_NE(high & 0x80000000u, 0u);
    const u8 address[6] = {static_cast<u8>(low), static_cast<u8>(low >> 8), static_cast<u8>(low >> 16),
                           static_cast<u8>(low >> 24), static_cast<u8>(high), static_cast<u8>(high >> 8)};
    ASSERT_EQ(VekConfigureJumboFrames(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(ZUVO_READ_REG(hw, 0x5F50), ReferenceCrc(address, 6));
    EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 16), static_cast<u16>(low));
    EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 17), static_cast<u16>(low >> 16));
    EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 18), static_cast<u16>(high));
    EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 19), 0x8000);
    const sim::Clause22Phy &phy = sim::chipsetlan_phy(kLocation);
    EXPECT_EQ(phy.peek(23, 769) & 0x0FE0, 0x37u << 5);
    EXPECT_EQ(phy.peek(23, 776), 0xF100);
    EXPECT_NE(phy.peek(17, 770) & 0x0400, 0);
    EXPECT_EQ(phy.peek(20, 769) & 0x4000, 0);  // the receive path runs again
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(1) & 1, 1);
    ASSERT_EQ(VekConfigureJumboFrames(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(phy.peek(23, 769) & 0x0FE0, 0);
    EXPECT_EQ(phy.peek(23, 776), 0x7E00);
    EXPECT_EQ(phy.peek(17, 770) & 0x0400, 0);
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(1) & 1, 0);
    ExpectNoViolations();
    CloseAdapter(handle);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Start(kWdf2));
    handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekConfigureJumboFrames(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(sim::chipsetlan_phy(kLocation).peek(23, 776), 0xF100);
    EXPECT_EQ(_VekBrelSetupMacSecOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_phy(kLocation).peek(23, 776), 0x7E00);
    EXPECT_EQ(ZUVO_READ_REG(_VekBrelHw(handle), ZUVO_CTRL_EXT) & 0x1000, 0u);
    ExpectNoViolations();
    CloseAdapter(handle);
}

// wdf2 linked at 10 Mb/s half duplex: the inter-packet gap 0xFF and EMI 0x3412 = 0.
TEST_P(ChipsetLanLinked, TenHalfOnWdf2WritesTheWideGap) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf2, R"(, "link_partner": {"abilities": "0x01"})"));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
    VekDelayMilliseconds(2000);
    ASSERT_TRUE(sim::chipsetlan_phy(kLocation).link().up);
    hw->mac.get_link_status = true;
    EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_TIPG) & 0x3FF, 0xFFu);
    EXPECT_EQ(sim::chipsetlan_emi(kLocation, 0x3412), 0);
    ExpectNoViolations();
    CloseAdapter(handle);
}

// With the firmware holding the software flag, module 0's PHY steps go on after its hooks' time-out (the K1
// setting reaches the interconnect), and the firmware's flag is never cleared by this software. A detection of the
// PHY again keeps module 0's hooks in place.
TEST_P(ChipsetLanLinked, FirmwareHoldingTheFlagLeavesItSet) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, std::string(kIntegrated) + R"(, "faults": {"firmware_holds_swflag": true})"));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(hw->phy.ops.acquire, zuvo_acquire_swflag_ukb8lan_xj);
    (void)_VekBrelDetectPhy(handle);
    EXPECT_EQ(hw->phy.ops.acquire, zuvo_acquire_swflag_ukb8lan_xj);
    EXPECT_EQ(hw->phy.ops.release, zuvo_release_swflag_ukb8lan_xj);
    const UINT64 before = sim::now_ns();
    EXPECT_EQ(VekConfigureK1(handle, TRUE), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - before, 100'000'000u);  // the hook's time-out
    EXPECT_EQ(sim::chipsetlan_interconnect(kLocation).peek(7) & 0x2, 0x2);
    EXPECT_FALSE(Logged("swflag released"));
    EXPECT_FALSE(Logged("swflag taken"));
    EXPECT_NE(ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & 0x20, 0u);
    CloseAdapter(handle);
}

// The identification LEDs of wdf and later from the NVM's LED word (0x1981 by default: LED 1 nibble 8, LED 2
// nibble 9) into 768:30; while the link is down, LED on toggles the invert bit of the fields that show link up.
// LED control reads 0 here, so the fields the word leaves stay 0.
TEST_P(ChipsetLanLinked, LedsFromTheNvmWordIntoThePhy) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, kIntegrated));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    u16 led_word = 0x1981;
    ASSERT_EQ(hw->nvm.ops.write(hw, 0x04, 1, &led_word), ZUVO_STATUS_SUCCESS);
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, 0);
    ASSERT_EQ(zuvo_id_led_init_wdflan(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->mac.ledctl_mode1, 0x0Au << 5 | 0x0Au << 10);
    EXPECT_EQ(hw->mac.ledctl_mode2, 0x02u << 5 | 0x0Au << 10);
    ASSERT_EQ(zuvo_setup_led_wdflan(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_port(kLocation, 30), hw->mac.ledctl_mode1);
    ASSERT_EQ(zuvo_led_on_wdflan(hw), ZUVO_STATUS_SUCCESS);
    // Both fields show link up (mode 2, LED 2 inverted already): their invert bits toggle.
    EXPECT_EQ(sim::chipsetlan_port(kLocation, 30), 0x0Au << 5 | 0x02u << 10);
    ASSERT_EQ(zuvo_cleanup_led_wdflan(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(sim::chipsetlan_port(kLocation, 30), 0);
    ExpectNoViolations();
    CloseAdapter(handle);
}

// On wdf with EXTCNF_CTRL bit 0 the hardware loads the extended configuration into the PHY at a PHY reset, and the
// software's LCD step leaves it alone: the entry 0x1F/0x0300 selects page 24 for the entry at address 0x0011.
TEST_P(ChipsetLanLinked, HardwareLoadsTheExtendedConfigurationOnWdf) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf, R"(, "link_partner": {})"));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    u16 entries[] = {0x0300, 0x001F, 0xABCD, 0x0011};
    ASSERT_EQ(hw->nvm.ops.write(hw, 0x40, 4, entries), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(hw->nvm.ops.update(hw), ZUVO_STATUS_SUCCESS);
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, 0x20u << 16 | 0x1);
    ZUVO_WRITE_REG(hw, 0x0F08, 2u << 16);
    ZUVO_WRITE_REG(hw, 0x0028, 0x08000000);
    EXPECT_EQ(VekResetPhy(handle), VEK_SUCCESS);
    EXPECT_TRUE(Logged("extended configuration loaded: 2 entries"));
    EXPECT_EQ(sim::chipsetlan_phy(kLocation).peek(17, 24), 0xABCD);
    EXPECT_EQ(sim::chipsetlan_emi(kLocation, 0x11), 0);  // not written a second time by software
    ExpectNoViolations();
    CloseAdapter(handle);
}

// The suspend steps: gigabit off in PHY_CTRL on every generation; on wdf a PHY reset; on the m143 (wdf_gdk) with
// EEE resolved at 100 full, the PHY's LPI bit 772:18 bit 11 set and LPLU cleared, and without valid firmware the
// proxy (wake-up register 70 bit 7), 769:28 bit 12, 772:26 bit 4 clear and 772:29 bit 1. The resume steps undo
// them on wdf_gdk and do nothing on wdf.
TEST_P(ChipsetLanLinked, SuspendAndResumeWorkarounds) {
    struct Case {
        Generation generation;
        const char *extra;
        bool phy_reset;
    };
    const std::string integrated = std::string(kIntegrated) + R"(, "link_partner": {"eee": true})";
    for (const Case &c : {Case{kUkb8, R"(, "link_partner": {})", false}, Case{kWdf, R"(, "link_partner": {})", true},
                          Case{kGdk, integrated.c_str(), false}}) {
        SCOPED_TRACE(c.generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(c.generation, c.extra));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
        VekDelayMilliseconds(2000);
        hw->mac.get_link_status = true;
        ASSERT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        const bool m143 = hw->phy.type == zuvo_phy_m143;
        ASSERT_EQ(ZUVO_READ_REG(hw, ZUVO_FWSM) & 0x8000, 0u);  // no valid firmware
        ZUVO_WRITE_REG(hw, ZUVO_PHY_CTRL, ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) | 0x6);  // LPLU in D0a and not in D0a
        const size_t before = sim::chipsetlan_log(kLocation).size();
        EXPECT_EQ(zuvo_suspend_workarounds_ukb8lan(hw), ZUVO_STATUS_SUCCESS);
        const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
        EXPECT_EQ(std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "phy reset") != log.end(),
                  c.phy_reset);
        EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) & 0x40, 0x40u);
        EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) & 0x6, m143 ? 0u : 0x6u);
        const sim::Clause22Phy &phy = sim::chipsetlan_phy(kLocation);
        if (m143) {
            EXPECT_EQ(phy.peek(18, 772) & 0x0800, 0x0800);
            EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 70) & 0x0080, 0x0080);
            EXPECT_EQ(phy.peek(28, 769) & 0x1000, 0x1000);
            EXPECT_EQ(phy.peek(26, 772) & 0x0010, 0);
            EXPECT_EQ(phy.peek(29, 772) & 0x0002, 0x0002);
        }
        if (hw->mac.type > zuvo_ukb10lan) {
            EXPECT_EQ(sim::chipsetlan_port(kLocation, 26) & 0x7F, 0x49);
        }
        const size_t resumed = sim::chipsetlan_log(kLocation).size();
        EXPECT_EQ(zuvo_resume_workarounds_wdflan(hw), ZUVO_STATUS_SUCCESS);
        if (hw->mac.type <= zuvo_wdflan) {
            EXPECT_EQ(sim::chipsetlan_log(kLocation).size(), resumed);
        }
        if (m143) {
            EXPECT_EQ(phy.peek(18, 772) & 0x0800, 0);
            EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, 70), 0);
            EXPECT_EQ(phy.peek(26, 772) & 0x0010, 0x0010);
            EXPECT_EQ(phy.peek(29, 772) & 0x0002, 0);
        }
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// The multicast table of wdf2 and later is mirrored into the PHY's wake-up registers 128 + 2i (low half) and
// 129 + 2i (high half) of page 800, so the PHY can wake on the same groups.
TEST_P(ChipsetLanLinked, MulticastTableMirroredIntoTheWakeupPage) {
    for (const Generation &generation : {kWdf2, kGdk}) {
        SCOPED_TRACE(generation.name);
        ASSERT_NO_FATAL_FAILURE(Start(generation, generation.name == std::string("wdf_gdk") ? kIntegrated : ""));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        u8 groups[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB, 0x33, 0x33, 0xFF, 0x12, 0x34, 0x56};
        zuvo_update_mc_addr_list(hw, groups, 2);
        u32 set = 0;
        ASSERT_GT(hw->mac.mta_reg_count, 0u);
        for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) {
            SCOPED_TRACE(i);
            const u32 word = hw->mac.mta_shadow[i];
            EXPECT_EQ(ZUVO_READ_REG(hw, ZUVO_MTA + 4 * i), word);
            EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, static_cast<u16>(128 + 2 * i)), static_cast<u16>(word));
            EXPECT_EQ(sim::chipsetlan_wakeup(kLocation, static_cast<u16>(129 + 2 * i)), static_cast<u16>(word >> 16));
            set += static_cast<u32>(__builtin_popcount(word));
        }
        EXPECT_EQ(set, 2u);
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// Clearing the statistics reads the PHY's counters of page 778 (registers 16-30 but 22) under the software flag.
TEST_P(ChipsetLanLinked, ClearingTheStatisticsReadsThePhyCounters) {
    ASSERT_NO_FATAL_FAILURE(Start(kGdk, kIntegrated));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    const size_t before = sim::chipsetlan_log(kLocation).size();
    zuvo_clear_hw_cntrs(hw);
    const std::vector<std::string> log = sim::chipsetlan_log(kLocation);
    const auto page = std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                                "mdic write phy 1 reg 31 0x6140");  // page 778
    ASSERT_NE(page, log.end());
    std::vector<unsigned> regs;
    for (auto it = page + 1; it != log.end(); ++it) {
        unsigned address = 0, reg = 0;
        if (std::sscanf(it->c_str(), "mdic read phy %u reg %u", &address, &reg) == 2 && address == 1)
            regs.push_back(reg);
    }
    const std::vector<unsigned> expected{16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30};
    EXPECT_EQ(regs, expected);
    ExpectNoViolations();
    CloseAdapter(handle);
}

// wdf_ytc's 776:20 follows the speed at every link check: 0xC023 below gigabit; at gigabit a field of bits 11:2 up
// to 23 becomes 24.
TEST_P(ChipsetLanLinked, YtcTunesThePhyBySpeed) {
    struct Case {
        const char *partner;
        u16 speed;
    };
    for (const Case &c : {Case{"0x0F", 100}, Case{"0x2F", 1000}}) {
        SCOPED_TRACE(c.speed);
        ASSERT_NO_FATAL_FAILURE(Start(kYtc, std::string(R"(, "link_partner": {"abilities": ")") + c.partner + "\"}"));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
        VekDelayMilliseconds(2000);
        ASSERT_TRUE(sim::chipsetlan_phy(kLocation).link().up);
        const u16 stored = sim::chipsetlan_phy(kLocation).peek(20, 776);
        hw->mac.get_link_status = true;
        EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        u16 speed = 0, duplex = 0;
        ASSERT_EQ(hw->mac.ops.get_link_up_info(hw, &speed, &duplex), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(speed, c.speed);
        const u16 expected = c.speed != 1000                   ? 0xC023
                             : ((stored >> 2) & 0x3FF) <= 23 ? static_cast<u16>((stored & 0xF003) | 0x60)
                                                               : stored;
        EXPECT_EQ(sim::chipsetlan_phy(kLocation).peek(20, 776), expected);
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

// wdf2's receive addresses above the first are the shared ones at 0x5438 + 8(i - 1); entry 5 and above fail and
// write nothing.
TEST_P(ChipsetLanLinked, Wdf2SetsItsSharedReceiveAddresses) {
    ASSERT_NO_FATAL_FAILURE(Start(kWdf2));
    VEK_ADAPTER_HANDLE handle = OpenFull();
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(hw->mac.ops.rar_set, zuvo_rar_set_wdf2lan);
    ASSERT_EQ(hw->mac.rar_entry_count, 5u);
    for (u32 entry = 1; entry <= 5; ++entry) {
        SCOPED_TRACE(entry);
        u8 address[6] = {0x02, 0xA1, 0xE5, 0x07, 0x00, static_cast<u8>(entry)};
        const u32 at = 0x5430 + 8 * entry;
        EXPECT_EQ(zuvo_rar_set(hw, address, entry), entry < 5 ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_CONFIG_ERROR);
        EXPECT_EQ(ZUVO_READ_REG(hw, at), entry < 5 ? 0x07E5A102u : 0u);
        EXPECT_EQ(ZUVO_READ_REG(hw, at + 4), entry < 5 ? 0x80000000u | entry << 8 : 0u);
    }
    ExpectNoViolations();
    CloseAdapter(handle);
}

// ukb8 with its other PHYs: the fast-ethernet uzf links at 100 full with automatic MDI-X (28 bit 7) and drives
// its LEDs through register 27; the xk (paged by register 22) links at 1000 full.
TEST_P(ChipsetLanLinked, Ukb8WithTheUzfOrXkPhy) {
    struct Case {
        const char *phy;
        zuvo_phy_type type;
        u16 speed;
    };
    for (const Case &c : {Case{"uzf", zuvo_phy_uzf, 100}, Case{"xk", zuvo_phy_xk, 1000}}) {
        SCOPED_TRACE(c.phy);
        ASSERT_NO_FATAL_FAILURE(Start(kUkb8, std::string(R"(, "phy": ")") + c.phy + R"(", "link_partner": {})"));
        VEK_ADAPTER_HANDLE handle = OpenFull();
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        ASSERT_EQ(hw->phy.type, c.type);
        ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
        VekDelayMilliseconds(3000);
        const sim::Clause22Phy &phy = sim::chipsetlan_phy(kLocation);
        ASSERT_TRUE(phy.link().up);
        u16 speed = 0, duplex = 0;
        EXPECT_EQ(hw->mac.ops.get_link_up_info(hw, &speed, &duplex), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(duplex, 2);
        if (c.type == zuvo_phy_uzf) {
            EXPECT_EQ(phy.peek(28) & 0x0080, 0x0080);
            EXPECT_EQ(zuvo_led_on_ukb8lan(hw), ZUVO_STATUS_SUCCESS);
            EXPECT_EQ(phy.peek(27), 0x27);
            EXPECT_EQ(zuvo_cleanup_led_ukb8lan(hw), ZUVO_STATUS_SUCCESS);
            EXPECT_EQ(phy.peek(27), 0);
        }
        ExpectNoViolations();
        CloseAdapter(handle);
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChipsetLanLinked, ::testing::Values(Mode::Mapped), ModeName);

}  // namespace

}  // namespace module0_zuvo_ukb8lan_test
