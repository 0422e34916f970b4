// The gigabit shared code against the simulated quad-port adapter ("m144"), through its OS glue, with the
// registers reached through the mapping and through driver requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m144.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"
#include "simcard.h"
#include "zuvo_hw.h"
#include "nvm_seal.h"

namespace module0_zuvo_nvm_test {

namespace {

constexpr const char *kPort0 = "0000:05:00.0";
constexpr const char *kPort1 = "0000:05:00.1";
constexpr UINT16 kDeviceId = 0x2D7F;
constexpr u16 kSections[] = {0x00, 0x80, 0xC0, 0x100};

// ---- The NVM image -------------------------------------------------------------------------------------

std::vector<u16> MakeImage(size_t words) {
    std::vector<u16> image(words);
    for (size_t i = 0; i < words; ++i) image[i] = static_cast<u16>(0x1000 + i * 7);
    for (u16 port = 0; port < 4; ++port) {
        const size_t s = kSections[port];
        if (s + 0x40 > words) continue;
        image[s] = 0x1B02;
        image[s + 1] = 0xAA21;
        image[s + 2] = static_cast<u16>(0xCC00 | port);
    }
    return image;
}

u16 SectionSum(const std::vector<u16> &image, u16 section) {
    u16 sum = 0;
    for (u16 i = 0; i < 0x40; ++i) sum = static_cast<u16>(sum + image[section + i]);
    return sum;
}


// ---- The machine, the mapping and a stand-in adapter -----------------------------------------------------

using simcard::Mode;
using simcard::ModeName;

class ZuvoM144 : public simcard::SimCardTest {
  protected:
    // Loads a card of four functions sharing `image`; `faults` is a JSON object body for function 0.
    void Start(std::vector<u16> image, const std::string &faults = "") {
        WriteNvm(std::move(image), "zuvo");
        std::string functions;
        for (int f = 0; f < 4; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:05:00.)" + std::to_string(f) +
                         R"(", "vendor": "0x7357", "device": "0x2D7F", "model": "m144", "nvm": ")" + nvm_path_ +
                         "\"" + (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
        }
        ASSERT_NO_FATAL_FAILURE(LoadInMode("{\"functions\": [" + functions + "]}"));
        Open(kPort0, 0, &hw_);
    }

    void Open(const char *location, u32 function, zuvo_hw *hw) {
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(location, _VekMakePciLocation(0, 5, 0, function), &adapter));

        *hw = zuvo_hw{};
        hw->back = adapter;
        hw->hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw->device_id = kDeviceId;
        hw->vendor_id = 0x7357;
        // As the adapter layer sets the shared code up: tables, then the MAC and NVM parameters, no page pause.
        ASSERT_EQ(zuvo_setup_init_funcs(hw, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(hw), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_nvm_params(hw), ZUVO_STATUS_SUCCESS);
        hw->nvm.semaphore_delay = 0;
    }

    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    // Bit-banging only under the grant and the semaphore, and a write enable before every write.
    static void ExpectCleanLog() {
        EXPECT_EQ(Log("violation"), std::vector<std::string>{});
        bool enabled = false;
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line == "spi wren") enabled = true;
            if (line.rfind("spi write ", 0) == 0) {
                EXPECT_TRUE(enabled) << line;
                enabled = false;
            }
        }
    }

    zuvo_hw hw_{};
};

std::vector<u16> SealedImage(size_t words = 1024) {
    std::vector<u16> image = MakeImage(words);
    testsupport::SealSections(image, kSections);
    return image;
}

// ---- Set-up --------------------------------------------------------------------------------------------

TEST_P(ZuvoM144, SetUpFindsTheM144AndItsNvm) {
    Start(SealedImage());
    EXPECT_EQ(hw_.mac.type, zuvo_m144);
    EXPECT_EQ(hw_.mac.rar_entry_count, 32u);
    EXPECT_EQ(hw_.phy.media_type, zuvo_media_type_copper);
    EXPECT_EQ(hw_.bus.func, 0u);
    EXPECT_EQ(hw_.nvm.type, zuvo_nvm_eeprom_spi);
    EXPECT_EQ(hw_.nvm.word_size, 1024u);
    EXPECT_EQ(hw_.nvm.address_bits, 16u);
    EXPECT_EQ(hw_.nvm.page_size, 32u);
    EXPECT_EQ(hw_.nvm.ops.read, zuvo_read_nvm_eerd);
    EXPECT_EQ(hw_.nvm.ops.validate, zuvo_validate_nvm_checksum_m144);

    zuvo_hw port3{};
    Open("0000:05:00.3", 3, &port3);
    EXPECT_EQ(port3.bus.func, 3u);
    ASSERT_EQ(zuvo_read_mac_addr(&port3), ZUVO_STATUS_SUCCESS);
    const u8 expected[6] = {0x02, 0x1B, 0x21, 0xAA, 0x03, 0xCC};
    EXPECT_EQ(std::memcmp(port3.mac.perm_addr, expected, 6), 0);
}

// ---- Reads and writes ------------------------------------------------------------------------------------

TEST_P(ZuvoM144, EerdAndSpiReadsAgreeWithTheImage) {
    Start(SealedImage());
    std::vector<u16> eerd(image_.size());
    ASSERT_EQ(zuvo_read_nvm(&hw_, 0, static_cast<u16>(eerd.size()), eerd.data()), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(eerd, image_);
    std::vector<u16> spi(0x50);
    ASSERT_EQ(zuvo_read_nvm_spi(&hw_, 0xF0, static_cast<u16>(spi.size()), spi.data()), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(spi.begin(), spi.end(), image_.begin() + 0xF0));
    ExpectCleanLog();
}

TEST_P(ZuvoM144, SpiWritesPageByPageAndReadsBack) {
    Start(SealedImage());
    std::vector<u16> data(20);
    for (u16 i = 0; i < data.size(); ++i) data[i] = static_cast<u16>(0xA500 + i);
    // Words 30-49 with a 32-byte page: words 30-31, then 32-47, then 48-49.
    ASSERT_EQ(zuvo_write_nvm(&hw_, 30, static_cast<u16>(data.size()), data.data()), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Log("spi write "), (std::vector<std::string>{"spi write 0x003C 4", "spi write 0x0040 32",
                                                           "spi write 0x0060 4"}));
    std::vector<u16> expected = image_;
    std::copy(data.begin(), data.end(), expected.begin() + 30);
    EXPECT_EQ(NvmNow(), expected);
    std::vector<u16> back(20);
    ASSERT_EQ(zuvo_read_nvm(&hw_, 30, 20, back.data()), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    ExpectCleanLog();
}

TEST_P(ZuvoM144, RangeErrorsTouchNoRegister) {
    Start(SealedImage());
    sim::m144_clear_log(kPort0);
    u16 word = 0;
    for (auto [offset, words] : {std::pair<u16, u16>{0, 0}, {1024, 1}, {1000, 25}}) {
        EXPECT_EQ(zuvo_read_nvm(&hw_, offset, words, &word), ZUVO_STATUS_NVM_ERROR);
        EXPECT_EQ(zuvo_write_nvm(&hw_, offset, words, &word), ZUVO_STATUS_NVM_ERROR);
    }
    EXPECT_TRUE(sim::m144_log(kPort0).empty());
}

// ---- Checksums ---------------------------------------------------------------------------------------------

TEST_P(ZuvoM144, FourSectionChecksumsAreValidatedAndUpdated) {
    std::vector<u16> image = SealedImage();
    Start(image);
    EXPECT_EQ(zuvo_validate_nvm_checksum(&hw_), ZUVO_STATUS_SUCCESS);
    // A changed word in every section: each fails until the update seals it again.
    for (u16 section : kSections) sim::nvm_write_word(kPort0, section + 5u, 0x1234);
    EXPECT_EQ(zuvo_validate_nvm_checksum(&hw_), ZUVO_STATUS_NVM_ERROR);
    ASSERT_EQ(zuvo_update_nvm_checksum(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_validate_nvm_checksum(&hw_), ZUVO_STATUS_SUCCESS);
    const std::vector<u16> now = NvmNow();
    for (u16 section : kSections) EXPECT_EQ(SectionSum(now, section), 0xBABA) << section;
    // Nothing but the changed words and the four checksum words differs.
    for (size_t i = 0; i < now.size(); ++i) {
        bool touched = false;
        for (u16 section : kSections) touched = touched || i == section + 5u || i == section + 0x3Fu;
        if (!touched) {
            EXPECT_EQ(now[i], image[i]) << i;
        }
    }
    EXPECT_EQ(Log("spi write ").size(), 4u);
    ExpectCleanLog();
}

TEST_P(ZuvoM144, ValidateStopsAtTheFirstBadSection) {
    std::vector<u16> image = SealedImage();
    image[0xC0 + 7] ^= 1;
    Start(image);
    EXPECT_EQ(zuvo_validate_nvm_checksum(&hw_), ZUVO_STATUS_NVM_ERROR);
    const std::vector<std::string> reads = Log("eerd ");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), "eerd 0x00FF");  // section 0x100 is not read
}

// ---- Fault switches ---------------------------------------------------------------------------------------

struct FaultCase {
    const char *faults;
    const char *operation;  // "write" (one word), "update" (checksums) or "validate"
    s32 status;
};

class ZuvoM144Faults : public ZuvoM144 {};

TEST_P(ZuvoM144Faults, EachFaultFailsWithTheNvmUnchanged) {
    const FaultCase cases[] = {
        {R"("firmware_holds_nvm": true)", "write", ZUVO_STATUS_SWFW_SYNC_ERROR},
        {R"("semaphore_stuck": true)", "write", ZUVO_STATUS_SWFW_SYNC_ERROR},
        {R"("no_grant": true)", "write", ZUVO_STATUS_NVM_ERROR},
        {R"("busy_polls": 6000)", "write", ZUVO_STATUS_NVM_ERROR},
        {R"("eerd_never_done": true)", "update", ZUVO_STATUS_NVM_ERROR},
        {R"("bad_word": 133)", "update", ZUVO_STATUS_NVM_ERROR},
        {R"("bad_word": 133)", "validate", ZUVO_STATUS_NVM_ERROR},
        {R"("bad_section": 3)", "validate", ZUVO_STATUS_NVM_ERROR},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " " + c.operation);
        TearDown();
        Start(SealedImage(), c.faults);
        u16 word = 0x5A5A;
        const std::string op = c.operation;
        const s32 status = op == "write"    ? zuvo_write_nvm(&hw_, 0x30, 1, &word)
                           : op == "update" ? zuvo_update_nvm_checksum(&hw_)
                                            : zuvo_validate_nvm_checksum(&hw_);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(NvmNow(), image_);
        ExpectCleanLog();
    }
}

// A write-protected part and a dropped write command accept the transfer; only the read-back shows it.
TEST_P(ZuvoM144Faults, LostWritesShowInTheReadBack) {
    for (const char *faults : {R"("write_protect": true)", R"("drop_write": 2)"}) {
        SCOPED_TRACE(faults);
        TearDown();
        Start(SealedImage(), faults);
        std::vector<u16> data(20, 0x7777);
        EXPECT_EQ(zuvo_write_nvm(&hw_, 30, 20, data.data()), ZUVO_STATUS_SUCCESS);
        std::vector<u16> back(20);
        ASSERT_EQ(zuvo_read_nvm(&hw_, 30, 20, back.data()), ZUVO_STATUS_SUCCESS);
        EXPECT_NE(back, data);
        if (std::string(faults).find("drop") != std::string::npos) {
            // Pages one and three arrived, page two (words 32-47) did not.
            EXPECT_EQ(back[0], 0x7777);
            EXPECT_EQ(back[2], image_[32]);
            EXPECT_EQ(back[19], 0x7777);
        } else {
            EXPECT_EQ(NvmNow(), image_);
        }
        ExpectCleanLog();
    }
}

// ---- Access discipline ---------------------------------------------------------------------------------------

TEST_P(ZuvoM144, PinsWithoutTheGrantAreIgnoredFlaggedAndCleared) {
    Start(SealedImage());
    zuvo_hw port1{};
    Open(kPort1, 1, &port1);
    // Port 1 clocks the part without asking for it: nothing reaches the EEPROM.
    zuvo_shift_out_eec_bits(&port1, NVM_WREN_OPCODE_SPI, 8);
    EXPECT_FALSE(Log("violation pins of function 1").empty());
    EXPECT_TRUE(Log("spi wren").empty());
    EXPECT_NE(sim::register_peek(kPort1, 0, ZUVO_EECD) & ZUVO_EECD_ERROR_M144, 0u);
    // The next NVM acquire on that port clears the access error.
    ASSERT_EQ(zuvo_acquire_nvm_m115(&port1), ZUVO_STATUS_SUCCESS);
    zuvo_release_nvm_m115(&port1);
    EXPECT_EQ(sim::register_peek(kPort1, 0, ZUVO_EECD) & ZUVO_EECD_ERROR_M144, 0u);
}

TEST_P(ZuvoM144, APortWaitsWhileAnotherHoldsTheNvm) {
    Start(SealedImage());
    zuvo_hw port1{};
    Open(kPort1, 1, &port1);
    ASSERT_EQ(zuvo_acquire_nvm_m115(&port1), ZUVO_STATUS_SUCCESS);
    u16 word = 0x1111;
    EXPECT_EQ(zuvo_write_nvm(&hw_, 0x30, 1, &word), ZUVO_STATUS_SWFW_SYNC_ERROR);
    zuvo_release_nvm_m115(&port1);
    EXPECT_EQ(zuvo_write_nvm(&hw_, 0x30, 1, &word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(NvmNow()[0x30], 0x1111);
    ExpectCleanLog();
}

// ---- Mended faults --------------------------------------------------------------------------------------------

// On a part with 8 address bits each page carries its own ninth address bit.
TEST_P(ZuvoM144, EightBitPartChoosesTheOpcodePerPage) {
    Start(MakeImage(256));
    EXPECT_EQ(hw_.nvm.address_bits, 8u);
    EXPECT_EQ(hw_.nvm.page_size, 8u);
    std::vector<u16> data(8);
    for (u16 i = 0; i < 8; ++i) data[i] = static_cast<u16>(0xB000 + i);
    ASSERT_EQ(zuvo_write_nvm(&hw_, 124, 8, data.data()), ZUVO_STATUS_SUCCESS);
    std::vector<u16> expected = image_;
    std::copy(data.begin(), data.end(), expected.begin() + 124);
    EXPECT_EQ(NvmNow(), expected);  // words 128-131, not 0-3
    std::vector<u16> back(8);
    ASSERT_EQ(zuvo_read_nvm_spi(&hw_, 124, 8, back.data()), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

// The release gives up on a hardware semaphore that never comes free, and still clears its bit.
TEST_P(ZuvoM144, ReleaseOfTheSyncIsBounded) {
    Start(MakeImage(64), R"("semaphore_stuck": true)");
    sim::register_write(kPort0, 0, ZUVO_SW_FW_SYNC, ZUVO_SWFW_NVM_SM);
    sim::m144_clear_log(kPort0);
    const uint64_t before = sim::now_ns();
    zuvo_release_swfw_sync_m115(&hw_, ZUVO_SWFW_NVM_SM);
    EXPECT_EQ(sim::register_read(kPort0, 0, ZUVO_SW_FW_SYNC) & 0xFFFF, 0u);
    EXPECT_GE(sim::now_ns() - before, 200u * 5'000'000u);
}

TEST_P(ZuvoM144, WriteWithoutAWriteOperationFails) {
    Start(SealedImage());
    hw_.nvm.ops.write = nullptr;
    u16 word = 1;
    EXPECT_EQ(zuvo_write_nvm(&hw_, 0, 1, &word), ZUVO_STATUS_CONFIG_ERROR);
    hw_.nvm.ops.read = nullptr;
    EXPECT_EQ(zuvo_read_nvm(&hw_, 0, 1, &word), ZUVO_STATUS_CONFIG_ERROR);
}

// ---- Protected blocks ------------------------------------------------------------------------------------

// The table each type of the family gets: the m116 its own, the m120, M144 and M145 the four-port one, the
// m115 none.
TEST_P(ZuvoM144, ProtectedBlockTablesAreInstalledByType) {
    Start(SealedImage());
    const struct {
        zuvo_mac_type type;
        decltype(hw_.nvm.ops.get_protected_blocks) expected;
    } cases[] = {
        {zuvo_m115, nullptr},
        {zuvo_m116, zuvo_get_protected_blocks_m116},
        {zuvo_m120, zuvo_get_protected_blocks_m120},
        {zuvo_m144, zuvo_get_protected_blocks_m120},
        {zuvo_m145, zuvo_get_protected_blocks_m120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        hw_.nvm.ops.get_protected_blocks = nullptr;
        hw_.mac.type = c.type;
        ASSERT_EQ(zuvo_init_nvm_params_m115(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.nvm.ops.get_protected_blocks, c.expected);
        EXPECT_EQ(hw_.nvm.ops.get_protected_block_size, zuvo_get_protected_block_size_generic);
    }
}

struct BlockRow {
    u32 word;
    u32 size;
    u16 mask;
};

// Rows of one type, read back in table order: the four-port table's per-port blocks and the m116's flash words.
TEST_P(ZuvoM144, ProtectedBlocksOfOneTypeComeInTableOrder) {
    Start(SealedImage());
    const struct {
        zuvo_mac_type type;
        u32 mask;
        std::vector<BlockRow> rows;
    } cases[] = {
        {zuvo_m144, zuvo_block_mac_address, {{0x00, 3, 0xFFFF}, {0x80, 3, 0xFFFF}, {0xC0, 3, 0xFFFF}, {0x100, 3, 0xFFFF}}},
        {zuvo_m144, zuvo_block_wol_config, {{0x24, 1, 0x0480}, {0xA4, 1, 0x0480}, {0xE4, 1, 0x0480}, {0x124, 1, 0x0480}}},
        {zuvo_m144, zuvo_block_preboot_data | zuvo_block_flash_config, {{0x30, 7, 0xFFFF}, {0x38, 4, 0xFFFF}, {0x0F, 1, 0x0720}}},
        {zuvo_m116, zuvo_block_flash_config, {{0x14, 1, 0x2000}, {0x24, 1, 0x2000}, {0x0F, 1, 0x0700}}},
        {zuvo_m116, zuvo_block_wol_config, {{0x14, 1, 0x0480}, {0x24, 1, 0x0480}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        hw_.mac.type = c.type;
        ASSERT_EQ(zuvo_init_nvm_params_m115(&hw_), ZUVO_STATUS_SUCCESS);
        u16 count = 0;
        ASSERT_EQ(zuvo_get_protected_blocks(&hw_, nullptr, &count, c.mask, nullptr, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(count, c.rows.size());
        std::vector<zuvo_nvm_protected_block> blocks(count);
        ASSERT_EQ(zuvo_get_protected_blocks(&hw_, blocks.data(), &count, c.mask, nullptr, 0), ZUVO_STATUS_SUCCESS);
        for (size_t k = 0; k < c.rows.size(); ++k) {
            EXPECT_EQ(blocks[k].word_address, c.rows[k].word) << k;
            EXPECT_EQ(blocks[k].block_size, c.rows[k].size) << k;
            EXPECT_EQ(blocks[k].word_mask, c.rows[k].mask) << k;
            EXPECT_FALSE(blocks[k].pointer) << k;
        }
    }
}

// A pointer word of 0xFFFF (here the alternate MAC address's) drops its row from the fourteen; the iSCSI and
// PXE VLAN sections are sized from their length words, in the device's NVM and in an image alike.
TEST_P(ZuvoM144, PointerRowsFollowTheirSections) {
    std::vector<u16> image = MakeImage(1024);
    image[0x37] = 0xFFFF;
    image[0x3D] = 0x200;  // iSCSI section: length 0x0040 bytes
    image[0x201] = 0x0040;
    image[0x3C] = 0x220;  // PXE VLAN section: length 0x20 bytes in the high byte
    image[0x221] = 0x2000;
    testsupport::SealSections(image, kSections);
    Start(image);
    u16 count = 0;
    ASSERT_EQ(zuvo_get_protected_blocks(&hw_, nullptr, &count, zuvo_block_all, nullptr, 0), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(count, 13u);
    ASSERT_EQ(zuvo_get_protected_blocks(&hw_, nullptr, &count, zuvo_block_alt_mac_address, nullptr, 0),
              ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    const u32 mask = zuvo_block_iscsi_boot_config | zuvo_type_pxe_vlan;
    for (std::vector<u16> *from : {static_cast<std::vector<u16> *>(nullptr), &image}) {
        zuvo_nvm_protected_block blocks[2]{};
        count = 2;
        ASSERT_EQ(zuvo_get_protected_blocks(&hw_, blocks, &count, mask, from ? from->data() : nullptr,
                                            from ? static_cast<u32>(from->size()) : 0),
                  ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);  // fill mode leaves the capacity as given
        EXPECT_EQ(blocks[0].word_address, 0x3Du);
        EXPECT_EQ(blocks[0].block_size, 32u);
        EXPECT_EQ(blocks[1].word_address, 0x3Cu);
        EXPECT_EQ(blocks[1].block_size, 16u);
    }

    // The walk sizes a private copy: a later walk on an image with another length sizes afresh.
    std::vector<u16> other = image;
    other[0x201] = 0x0010;
    zuvo_nvm_protected_block iscsi{};
    count = 1;
    ASSERT_EQ(zuvo_get_protected_blocks(&hw_, &iscsi, &count, zuvo_block_iscsi_boot_config, other.data(),
                                        static_cast<u32>(other.size())),
              ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(iscsi.block_size, 8u);
}

TEST_P(ZuvoM144, ProtectedBlockRequestsOutsideTheRulesFail) {
    Start(SealedImage());
    // No count: refused before any NVM word is read.
    sim::m144_clear_log(kPort0);
    EXPECT_EQ(zuvo_get_protected_blocks(&hw_, nullptr, nullptr, zuvo_block_all, nullptr, 0),
              ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Log("eerd"), std::vector<std::string>{});

    // A capacity smaller than the matching rows: as many rows as fit, then no space.
    zuvo_nvm_protected_block blocks[4]{};
    u16 count = 2;
    EXPECT_EQ(zuvo_get_protected_blocks(&hw_, blocks, &count, zuvo_block_mac_address, nullptr, 0),
              ZUVO_STATUS_NO_SPACE);
    EXPECT_EQ(blocks[0].word_address, 0x00u);
    EXPECT_EQ(blocks[1].word_address, 0x80u);
    EXPECT_EQ(blocks[2].block_size, 0u);

    // Sizes: a type that is never section-sized, a pointer word beyond the image, a section beyond it.
    zuvo_nvm_protected_block alt{0x37, zuvo_block_alt_mac_address, true, 0, 0, 0xFFFF, nullptr};
    u16 small[0x40] = {};
    EXPECT_EQ(zuvo_get_protected_block_size_generic(&hw_, &alt, small, 0x40), ZUVO_STATUS_INVALID_ARGUMENT);
    zuvo_nvm_protected_block iscsi{0x3D, zuvo_block_iscsi_boot_config, true, 0, 0, 0xFFFF, nullptr};
    EXPECT_EQ(zuvo_get_protected_block_size_generic(&hw_, &iscsi, small, 0x3D), ZUVO_STATUS_INVALID_ARGUMENT);
    small[0x3D] = 0x3F;
    EXPECT_EQ(zuvo_get_protected_block_size_generic(&hw_, &iscsi, small, 0x40), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zuvo_get_protected_block_size_generic(&hw_, nullptr, small, 0x40), ZUVO_STATUS_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZuvoM144, ::testing::Values(Mode::Mapped, Mode::Requests),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ZuvoM144Faults, ::testing::Values(Mode::Mapped, Mode::Requests),
                         ModeName);

}  // namespace

}  // namespace module0_zuvo_nvm_test
