// The 10 Gb shared code against the simulated dual-port adapter ("m402"), through its OS glue, with the
// registers reached through the mapping and through driver requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "nvm_seal.h"

namespace module3_prax_m402_test {

namespace {

constexpr const char *kPort0 = "0000:07:00.0";
constexpr const char *kPort1 = "0000:07:00.1";
constexpr u16 kLanSections[2] = {0x60, 0x68};
constexpr u16 kSection = 0x80;  // a checksummed section named by pointer word 0x05

// ---- The NVM image -------------------------------------------------------------------------------------

std::vector<u16> MakeImage(size_t words) {
    std::vector<u16> image(words);
    for (size_t i = 0; i < words; ++i) image[i] = static_cast<u16>(0x2000 + i * 3);
    for (size_t p = 0x03; p <= 0x0F && p < image.size(); ++p) image[p] = 0xFFFF;
    if (words >= 0x100) {
        for (int port = 0; port < 2; ++port) {
            const u16 s = kLanSections[port];
            image[0x09 + port] = s;
            image[s] = 3;
            image[s + 1] = 0x1B02;
            image[s + 2] = 0x9E21;
            image[s + 3] = static_cast<u16>(0x1052 + port * 0x100);
        }
        image[0x05] = kSection;
        image[kSection] = 4;
    }
    return image;
}

// The rule: words 0x00-0x3F and the data words of every section named by words 0x03-0x0E sum to 0xBABA.
std::vector<u16> SealedImage(size_t words = 2048) {
    std::vector<u16> image = MakeImage(words);
    image[0x3F] = testsupport::SealWord(image, 0x3F, testsupport::kM402SealPointers);
    return image;
}

// ---- The machine, the mapping and a stand-in adapter -----------------------------------------------------

using simcard::Mode;
using simcard::ModeName;

class PraxM402 : public simcard::SimCardTest {
  protected:
    // Loads a card of two functions sharing `image`; `faults` is a JSON object body for function 0.
    void Start(std::vector<u16> image, const std::string &faults = "", u16 device = PRAX_DEV_ID_M402_KX4) {
        WriteNvm(std::move(image), "prax");
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", device);
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:07:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + id + R"(", "model": "m402", "nvm": ")" +
                         nvm_path_ + R"(", "bars": [{"type": "mem32", "size": "0x40000"}])" +
                         (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
        }
        ASSERT_NO_FATAL_FAILURE(LoadInMode("{\"functions\": [" + functions + "]}"));
        Open(kPort0, 0, &hw_, device);
    }

    // As the adapter layer brings the shared code up.
    void Open(const char *location, u32 function, prax_hw *hw, u16 device = PRAX_DEV_ID_M402_KX4) {
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(location, _VekMakePciLocation(0, 7, 0, function), &adapter));

        std::memset(static_cast<void *>(hw), 0, sizeof *hw);
        hw->hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw->back = adapter;
        hw->adapter_stopped = TRUE;
        hw->device_id = device;
        hw->vendor_id = PRAX_VENDOR_ID;
        hw->fc.disable_fc_autoneg = TRUE;
        hw->phy.smart_speed = prax_smart_speed_off;
        hw->force_full_reset = TRUE;
        init_status_ = prax_init_shared_code(hw);
        if (hw->phy.ops.init != nullptr) phy_status_ = hw->phy.ops.init(hw);
        prax_init_mbx_params_pf(hw);
        hw->eeprom.semaphore_delay = 0;
        // The adapter layer describes the NVM before its first word access.
        eeprom_status_ = prax_init_eeprom_params(hw);
        hw->eeprom.semaphore_delay = 0;
        hw->allow_unsupported_sfp = TRUE;
    }

    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    prax_hw hw_{};
    s32 init_status_ = -1, phy_status_ = -1, eeprom_status_ = -1;
};

// ---- Set-up --------------------------------------------------------------------------------------------

TEST_P(PraxM402, BringUpFindsTheSecondGeneration) {
    Start(SealedImage());
    EXPECT_EQ(init_status_, PRAX_SUCCESS);
    EXPECT_EQ(phy_status_, PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.type, prax_mac_m402EB);
    EXPECT_EQ(hw_.mvals, prax_mvals_base);
    EXPECT_EQ(hw_.mac.max_link_up_time, 90u);
    EXPECT_EQ(hw_.mac.max_msix_vectors, 8u);  // the MSI-X capability's 8 vectors
    EXPECT_EQ(hw_.mac.num_rar_entries, 128u);
    EXPECT_EQ(prax_get_num_of_tx_queues(&hw_), 128u);
    EXPECT_EQ(hw_.phy.type, prax_phy_none);  // no PHY answers on MDIO
    EXPECT_EQ(hw_.phy.sfp_type, prax_sfp_type_not_present);
    EXPECT_EQ(prax_get_media_type(&hw_), prax_media_type_backplane);
    EXPECT_EQ(hw_.eeprom.ops.read, prax_read_eeprom_m402);
    EXPECT_EQ(hw_.mbx.size, 16u);
    prax_link_speed speed = 0;
    BOOLEAN autoneg = FALSE;
    ASSERT_EQ(prax_get_link_capabilities(&hw_, &speed, &autoneg), PRAX_SUCCESS);
    EXPECT_EQ(speed, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
    EXPECT_TRUE(autoneg);
    EXPECT_EQ(prax_get_supported_physical_layer(&hw_), 0x280u);  // KX and KX4

    // Each port's MAC address comes from its LAN section; the function comes from STATUS.
    prax_hw port1{};
    Open(kPort1, 1, &port1);
    u8 mac[6];
    ASSERT_EQ(prax_get_mac_addr(&port1, mac), PRAX_SUCCESS);
    const u8 expected[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x11};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    ASSERT_EQ(prax_get_bus_info(&port1), PRAX_SUCCESS);
    EXPECT_EQ(port1.bus.func, 1u);
    EXPECT_EQ(port1.bus.type, prax_bus_type_pci_express);
}

TEST_P(PraxM402, BusWordsAndAddressChecks) {
    Start(SealedImage());
    prax_set_pci_config_data_generic(&hw_, 0x1041);
    EXPECT_EQ(hw_.bus.width, prax_bus_width_pcie_x4);
    EXPECT_EQ(hw_.bus.speed, prax_bus_speed_2500);
    sim::config_poke(kPort0, 0xC8, 10, 2);  // completion time-out range 10
    EXPECT_EQ(prax_pcie_timeout_poll(&hw_), 22000u);
    u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {}, unicast[6] = {0x02, 0x1B, 0x21, 0, 0, 1};
    EXPECT_EQ(prax_validate_mac_addr(broadcast), PRAX_FAIL_BAD_MAC_ADDRESS);
    EXPECT_EQ(prax_validate_mac_addr(zero), PRAX_FAIL_BAD_MAC_ADDRESS);
    EXPECT_EQ(prax_validate_mac_addr(unicast), PRAX_SUCCESS);
    // A stop with the master already idle does not wait.
    EXPECT_EQ(prax_stop_adapter(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.flags & 0x1, 0);
}

TEST_P(PraxM402, NvmDescriptionFollowsThePartSize) {
    struct Case {
        size_t words;
        u16 address_bits;
    };
    for (const Case c : {Case{64, 8}, Case{256, 8}, Case{2048, 16}, Case{32768, 16}}) {
        SCOPED_TRACE(c.words);
        TearDown();
        Start(MakeImage(c.words));
        ASSERT_EQ(prax_init_eeprom_params(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.eeprom.type, prax_eeprom_spi);
        EXPECT_EQ(hw_.eeprom.word_size, c.words == 32768 ? 32768u : c.words);
        EXPECT_EQ(hw_.eeprom.address_bits, c.address_bits);
    }
}

TEST_P(PraxM402, SetMacTypeAndEmptyOperations) {
    Start(SealedImage());
    prax_hw hw{};
    hw.vendor_id = 0x7357;
    hw.device_id = PRAX_DEV_ID_M402_KX4;
    EXPECT_EQ(prax_set_mac_type(&hw), PRAX_FAIL_UNSERVED_DEVICE);
    EXPECT_EQ(hw.mvals, nullptr);
    EXPECT_EQ(prax_init_shared_code(&hw), PRAX_FAIL_UNSERVED_DEVICE);
    EXPECT_EQ(hw.mac.max_link_up_time, 90u);
    hw.vendor_id = PRAX_VENDOR_ID;
    hw.device_id = 0x1234;
    EXPECT_EQ(prax_set_mac_type(&hw), PRAX_FAIL_UNSERVED_DEVICE);
    EXPECT_EQ(hw.mvals, prax_mvals_base);
    hw.device_id = 0x4AF3;
    EXPECT_EQ(prax_set_mac_type(&hw), PRAX_SUCCESS);
    EXPECT_EQ(hw.mac.type, prax_mac_M404EM_a);
    EXPECT_EQ(hw.mvals[0], 0x15FF8u);

    // The defaults alone leave the generation's operations empty.
    prax_hw bare{};
    bare.back = hw_.back;
    bare.mvals = prax_mvals_base;
    ASSERT_EQ(prax_init_ops_generic(&bare), PRAX_SUCCESS);
    EXPECT_EQ(prax_reset_hw(&bare), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_get_media_type(&bare), prax_media_type_unknown);
    EXPECT_EQ(prax_set_vfta(&bare, 1, 0, TRUE, FALSE), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_identify_phy(&bare), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_reset_phy(&bare), PRAX_FAIL_PHY);
    EXPECT_EQ(bare.eeprom.ops.read, prax_read_eerd_generic);  // EEC reports the NVM present
}

// ---- Reads and writes ------------------------------------------------------------------------------------

TEST_P(PraxM402, EerdAndSpiReadsAgreeWithTheImage) {
    Start(SealedImage());
    std::vector<u16> eerd(image_.size());
    ASSERT_EQ(prax_read_eeprom_buffer(&hw_, 0, static_cast<u16>(eerd.size()), eerd.data()), PRAX_SUCCESS);
    EXPECT_EQ(eerd, image_);
    std::vector<u16> spi(300);
    ASSERT_EQ(prax_read_eeprom_buffer_bit_bang_generic(&hw_, 0x600, static_cast<u16>(spi.size()), spi.data()),
              PRAX_SUCCESS);
    EXPECT_TRUE(std::equal(spi.begin(), spi.end(), image_.begin() + 0x600));
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402, EightBitPartsCarryAddressBitEightInTheOpcode) {
    Start(SealedImage(256));
    sim::m402_clear_log(kPort0);
    u16 words[2] = {};
    ASSERT_EQ(prax_read_eeprom_buffer_bit_bang_generic(&hw_, 127, 2, words), PRAX_SUCCESS);
    EXPECT_EQ(words[0], image_[127]);
    EXPECT_EQ(words[1], image_[128]);
    EXPECT_EQ(Log("spi read "), (std::vector<std::string>{"spi read 0x00FE", "spi read 0x0100"}));
}

TEST_P(PraxM402, ReadsAboveTheReadRegisterRangeGoBitBanged) {
    Start(MakeImage(32768));
    sim::m402_clear_log(kPort0);
    u16 word = 0;
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x3FFF, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, image_[0x3FFF]);
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x4000, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, image_[0x4000]);
    u16 two[2];
    ASSERT_EQ(prax_read_eeprom_buffer(&hw_, 0x3FFF, 2, two), PRAX_SUCCESS);
    EXPECT_EQ(Log("eerd "), std::vector<std::string>{"eerd 0x3FFF"});
    EXPECT_EQ(Log("spi read "), (std::vector<std::string>{"spi read 0x8000", "spi read 0x7FFE", "spi read 0x8000"}));
    EXPECT_EQ(eeprom_status_, PRAX_SUCCESS);
}

TEST_P(PraxM402, AWrittenWordReadsBack) {
    Start(SealedImage());
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x123, 0xBEEF), PRAX_SUCCESS);
    u16 word = 0;
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x123, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, 0xBEEF);
    std::vector<u16> expected = image_;
    expected[0x123] = 0xBEEF;
    EXPECT_EQ(NvmNow(), expected);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402, WriteCommandsFollowThePageSize) {
    for (const u16 page : {u16{16}, u16{0}}) {
        SCOPED_TRACE(page);
        TearDown();
        Start(SealedImage());
        hw_.eeprom.word_page_size = page;
        sim::m402_clear_log(kPort0);
        std::vector<u16> data(20, 0x4242);
        ASSERT_EQ(prax_write_eeprom_buffer(&hw_, 10, 20, data.data()), PRAX_SUCCESS);
        const std::vector<std::string> writes = Log("spi write ");
        if (page == 16) {
            EXPECT_EQ(writes, (std::vector<std::string>{"spi write 0x0014 12", "spi write 0x0020 28"}));
        } else {
            EXPECT_EQ(writes.size(), 20u);
        }
        const std::vector<u16> now = NvmNow();
        EXPECT_TRUE(std::all_of(now.begin() + 10, now.begin() + 30, [](u16 w) { return w == 0x4242; }));
    }
}

TEST_P(PraxM402, LongWritesMeasureThePageAndWritePageByPage) {
    Start(SealedImage());
    std::vector<u16> data(200);
    for (u16 i = 0; i < data.size(); ++i) data[i] = static_cast<u16>(0xC000 + i);
    ASSERT_EQ(prax_write_eeprom_buffer(&hw_, 0x105, static_cast<u16>(data.size()), data.data()), PRAX_SUCCESS);
    EXPECT_EQ(hw_.eeprom.word_page_size, 16u);  // the part's 32-byte page
    // The measurement's trial words wrapped into 0x100-0x104 too: they are the image's words again.
    std::vector<u16> expected = image_;
    std::copy(data.begin(), data.end(), expected.begin() + 0x105);
    EXPECT_EQ(NvmNow(), expected);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402, ALostTrialWriteLeavesOneWordPerCommand) {
    // The measurement's first command is dropped: the trial word does not name a page size.
    Start(SealedImage(), R"("drop_write": 1)");
    std::vector<u16> data(130);
    for (u16 i = 0; i < data.size(); ++i) data[i] = static_cast<u16>(0x7000 + i);
    ASSERT_EQ(prax_write_eeprom_buffer(&hw_, 0x200, static_cast<u16>(data.size()), data.data()), PRAX_SUCCESS);
    EXPECT_EQ(hw_.eeprom.word_page_size, 0u);
    std::vector<u16> expected = image_;
    std::copy(data.begin(), data.end(), expected.begin() + 0x200);
    EXPECT_EQ(NvmNow(), expected);
}

// ---- Checksum --------------------------------------------------------------------------------------------

TEST_P(PraxM402, ChecksumIsCalculatedValidatedAndUpdated) {
    std::vector<u16> image = SealedImage();
    Start(image);
    u16 checksum = 0;
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, &checksum), PRAX_SUCCESS);
    EXPECT_EQ(checksum, image[0x3F]);
    // A changed word inside the section: validation fails, the update seals it again.
    sim::nvm_write_word(kPort0, kSection + 2u, 0x1234);
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, nullptr), PRAX_FAIL_NVM_CHECKSUM);
    ASSERT_EQ(prax_update_eeprom_checksum(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, nullptr), PRAX_SUCCESS);
    const std::vector<u16> now = NvmNow();
    EXPECT_EQ(now[0x3F], testsupport::SealWord(now, 0x3F, testsupport::kM402SealPointers));
    for (size_t i = 0; i < now.size(); ++i) {
        if (i != kSection + 2u && i != 0x3F) {
            EXPECT_EQ(now[i], image[i]) << i;
        }
    }
    // A section beyond the part cannot be summed.
    sim::nvm_write_word(kPort0, 0x06, 0x7FE);
    sim::nvm_write_word(kPort0, 0x7FE, 0x10);
    EXPECT_EQ(prax_calc_eeprom_checksum_generic(&hw_), PRAX_FAIL_NVM_ACCESS);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402, ZeroWordsWithoutSectionsGiveTheSum) {
    Start(std::vector<u16>(64, 0));
    EXPECT_EQ(prax_calc_eeprom_checksum_generic(&hw_), 0xBABA);
}

// ---- Fault switches ---------------------------------------------------------------------------------------

struct FaultCase {
    const char *faults;
    const char *operation;  // "write", "read", "update" or "validate"
    s32 status;
};

class PraxM402Faults : public PraxM402 {};

TEST_P(PraxM402Faults, EachFaultFailsWithTheNvmUnchanged) {
    const FaultCase cases[] = {
        {R"("firmware_holds_nvm": true)", "write", PRAX_FAIL_SEMAPHORE},
        {R"("semaphore_stuck": true)", "write", PRAX_FAIL_SEMAPHORE},
        {R"("no_grant": true)", "write", PRAX_FAIL_NVM_ACCESS},
        {R"("busy_polls": 1000)", "write", PRAX_FAIL_NVM_ACCESS},
        {R"("eerd_never_done": true)", "read", PRAX_FAIL_NVM_ACCESS},
        {R"("bad_word": 40)", "update", PRAX_FAIL_NVM_ACCESS},
        {R"("bad_word": 40)", "validate", PRAX_FAIL_NVM_ACCESS},
        {R"("dead_device": true)", "read", PRAX_FAIL_NVM_ACCESS},
        {R"("dead_device": true)", "write", PRAX_FAIL_NVM_ACCESS},
        {R"("write_protect": true)", "write", PRAX_FAIL_NVM_ACCESS},
        {R"("write_protect": true)", "update", PRAX_FAIL_NVM_ACCESS},
        {R"("drop_write": 1)", "write", PRAX_FAIL_NVM_ACCESS},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " " + c.operation);
        TearDown();
        std::vector<u16> image = SealedImage();
        if (std::string(c.operation) == "update") image[0x3F] ^= 1;  // an update has something to write
        Start(image, c.faults);
        const std::string op = c.operation;
        u16 word = 0;
        const s32 status = op == "write"    ? prax_write_eeprom(&hw_, 0x30, 0x5A5A)
                           : op == "read"   ? prax_read_eeprom(&hw_, 0x30, &word)
                           : op == "update" ? prax_update_eeprom_checksum(&hw_)
                                            : prax_validate_eeprom_checksum(&hw_, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(NvmNow(), image_);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

TEST_P(PraxM402Faults, ADroppedWriteIsReportedAndTheNextOneLands) {
    Start(SealedImage(), R"("drop_write": 2)");
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x31, 0x1111), PRAX_SUCCESS);
    EXPECT_EQ(prax_write_eeprom(&hw_, 0x32, 0x2222), PRAX_FAIL_NVM_ACCESS);
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x32, 0x2222), PRAX_SUCCESS);
    EXPECT_EQ(Log("spi write ").size(), 3u);
    const std::vector<u16> now = NvmNow();
    EXPECT_EQ(now[0x31], 0x1111);
    EXPECT_EQ(now[0x32], 0x2222);
}

// ---- Semaphores: only what was taken is given back, but a stale resource bit is cleared --------------------------

// A resource bit left set by an agent that is gone (a run killed between its take and its release) costs one
// failed call: the acquire clears it after its last attempt, and the next write lands.
TEST_P(PraxM402Faults, AStaleResourceBitCostsOneFailedWrite) {
    Start(SealedImage());
    prax_hw gone{};
    Open(kPort1, 1, &gone);
    ASSERT_EQ(prax_acquire_swfw_semaphore(&gone, 0x1), PRAX_SUCCESS);  // never given back
    EXPECT_EQ(prax_write_eeprom(&hw_, 0x30, 0x5A5A), PRAX_FAIL_SEMAPHORE);
    EXPECT_EQ(NvmNow(), image_);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0x10160) & 0x1, 0u);
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x30, 0x5A5A), PRAX_SUCCESS);
    EXPECT_EQ(NvmNow()[0x30], 0x5A5A);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0x10160) & 0x1, 0u);  // the write gave its resource back
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402Faults, AFailedTakeLeavesTheOtherAgentsSemaphores) {
    Start(SealedImage());
    prax_hw port1{};
    Open(kPort1, 1, &port1);
    // Another agent holds SMBI: the failed take does not clear it.
    (void)sim::register_read(kPort1, 0, 0x10140);  // the read takes SMBI
    EXPECT_EQ(prax_get_eeprom_semaphore(&hw_), PRAX_FAIL_NVM_ACCESS);
    EXPECT_EQ(sim::register_read(kPort1, 0, 0x10140) & 0x1, 0x1u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// ---- NVM records ------------------------------------------------------------------------------------------

TEST_P(PraxM402Faults, SanMacAndETrackReportTheFirstFailure) {
    std::vector<u16> image = SealedImage();
    image[0x28] = 0x90;  // SAN MAC addresses
    image[0x2D] = 0x1111;
    image[0x2E] = 0x8000;
    Start(image, R"("write_protect": true)");
    u8 san[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x01};
    EXPECT_EQ(prax_set_san_mac_addr(&hw_, san), PRAX_FAIL_NVM_ACCESS);
    EXPECT_EQ(prax_write_etrack_id(&hw_, 0x12345678), PRAX_FAIL_NVM_ACCESS);
    EXPECT_EQ(NvmNow(), image_);
    u32 etrack = 0;
    ASSERT_EQ(prax_read_etrack_id(&hw_, &etrack), PRAX_SUCCESS);
    EXPECT_EQ(etrack, 0x80001111u);

    TearDown();
    Start(image, R"("bad_word": 46)");
    EXPECT_EQ(prax_read_etrack_id(&hw_, &etrack), PRAX_FAIL_NVM_ACCESS);
    prax_nvm_version version{};
    prax_get_nvm_version(&hw_, &version);
    EXPECT_EQ(version.etk_id, 0xFFFF1111u);  // an unreadable high half counts as 0xFFFF
}

TEST_P(PraxM402, PbaNumberAndText) {
    std::vector<u16> image = SealedImage();
    image[0x15] = 0x1234;
    image[0x16] = 0x5678;
    Start(image);
    u32 pba = 0;
    ASSERT_EQ(prax_read_pba_num(&hw_, &pba), PRAX_SUCCESS);
    EXPECT_EQ(pba, 0x12345678u);
    u8 text[11];
    ASSERT_EQ(prax_read_pba_string(&hw_, text, sizeof text), PRAX_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "123456-078");
    EXPECT_EQ(prax_read_pba_string(&hw_, text, 10), PRAX_FAIL_NO_ROOM);

    sim::nvm_write_word(kPort0, 0x15, 0xFAFA);
    sim::nvm_write_word(kPort0, 0x16, 0x300);
    const u16 block[6] = {6, 0x4731, 0x3233, 0x3435, 0x2D30, 0x3031};  // "G12345-001"
    for (u16 i = 0; i < 6; ++i) sim::nvm_write_word(kPort0, 0x300u + i, block[i]);
    EXPECT_EQ(prax_read_pba_num(&hw_, &pba), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_read_pba_string(&hw_, text, 10), PRAX_FAIL_NO_ROOM);
    ASSERT_EQ(prax_read_pba_string(&hw_, text, 11), PRAX_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "G12345-001");
}

TEST_P(PraxM402, ProtectedBlockSizesBelongToEachAdapter) {
    Start(SealedImage());
    // Two images whose LAN core sections differ in length: each walk sizes the block from its own image.
    std::vector<u16> first = SealedImage(), second = SealedImage();
    second[kLanSections[0]] = 5;
    for (const auto &[image, size] : {std::pair{&first, 4u}, std::pair{&second, 6u}}) {
        prax_eeprom_protected_block blocks[4]{};
        u16 count = 4;
        ASSERT_EQ(prax_get_protected_blocks(&hw_, blocks, &count, prax_type_lan_core_module, image->data(),
                                            static_cast<u32>(image->size())),
                  PRAX_SUCCESS);
        EXPECT_EQ(blocks[0].word_address, 0x09u);
        EXPECT_EQ(blocks[0].block_size, size);
    }
    // Without an output array only the count: pointers of 0xFFFF are skipped.
    u16 count = 0;
    ASSERT_EQ(prax_get_protected_blocks(&hw_, nullptr, &count, prax_type_wol_config, first.data(),
                                        static_cast<u32>(first.size())),
              PRAX_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(prax_get_protected_blocks(&hw_, nullptr, nullptr, prax_type_all, nullptr, 0), PRAX_FAIL_BAD_ARGUMENT);
}

TEST_P(PraxM402, WritingAProtectedBlockKeepsTheDevicesBitsOutsideTheMask) {
    Start(SealedImage());
    u16 saved = 0xFFFF;
    prax_eeprom_protected_block block{0x38, prax_type_general_config, FALSE, 0, 1, 0x0003, &saved};
    std::vector<u16> image(image_.size(), 0);
    ASSERT_EQ(prax_write_protected_blocks(&hw_, &block, 1, image.data(), static_cast<u32>(image.size())),
              PRAX_SUCCESS);
    EXPECT_EQ(image[0x38], static_cast<u16>((image_[0x38] & ~0x3) | 0x3));
}

// ---- Reset and the flash behind FLA -----------------------------------------------------------------------

TEST_P(PraxM402, ResetKeepsThePortsAddressAndLinkSettings) {
    Start(SealedImage());
    ASSERT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    const u8 expected[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x10};
    EXPECT_EQ(std::memcmp(hw_.mac.perm_addr, expected, 6), 0);
    EXPECT_EQ(std::memcmp(hw_.mac.addr, expected, 6), 0);
    EXPECT_TRUE(hw_.mac.orig_link_settings_stored);
    EXPECT_EQ(hw_.mac.orig_autoc, 0xC0008000u);
    EXPECT_EQ(hw_.mac.num_rar_entries, 128u);  // no SAN address in this NVM
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x0) & 0x4000008u, 0u);
    EXPECT_TRUE(hw_.adapter_stopped);
}

// A valid SAN address lands in the last receive address and stays there with its pool: the count left for the
// caller's addresses is one less.
TEST_P(PraxM402, ResetKeepsAValidSanAddressInTheLastReceiveAddress) {
    std::vector<u16> image = MakeImage(2048);
    image[0x28] = 0x90;  // SAN MAC addresses: port 0's first
    image[0x90] = 0x1B02;
    image[0x91] = 0x9E21;
    image[0x92] = 0x3052;
    image[0x3F] = testsupport::SealWord(image, 0x3F, testsupport::kM402SealPointers);
    Start(image);
    ASSERT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.num_rar_entries, 127u);
    EXPECT_EQ(hw_.mac.san_mac_rar_index, 127);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA200 + 8 * 127), 0x9E211B02u);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA204 + 8 * 127), 0x80003052u);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA600 + 8 * 127), 0x1u);  // pool 0
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA604 + 8 * 127), 0u);
}

// The flash answers JEDEC identification over the FLA lines while the function holds the flash grant.
TEST_P(PraxM402, FlashAnswersIdentificationOverFla) {
    Start(SealedImage());
    constexpr u32 FLA = 0x1001C, SCK = 0x1, CS = 0x2, SI = 0x4, SO = 0x8, REQ = 0x10, GNT = 0x20;
    auto write = [&](u32 value) { sim::register_write(kPort0, 0, FLA, value); };
    write(REQ | CS);
    ASSERT_NE(sim::register_read(kPort0, 0, FLA) & GNT, 0u);
    u32 fla = REQ;  // select
    write(fla);
    for (int bit = 7; bit >= 0; --bit) {
        fla = (0x9Fu >> bit & 1) ? fla | SI : fla & ~SI;
        write(fla);
        write(fla | SCK);
        write(fla);
    }
    u32 id = 0;
    for (int bit = 0; bit < 24; ++bit) {
        write(fla | SCK);
        id = id << 1 | ((sim::register_read(kPort0, 0, FLA) & SO) ? 1 : 0);
        write(fla);
    }
    write(REQ | CS);
    write(CS);
    EXPECT_EQ(id, 0xC22415u);
    EXPECT_EQ(sim::register_read(kPort0, 0, FLA) & GNT, 0u);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0x110F4) & 0x2700u, 0x2100u);  // the flash window is there
}

// ---- Mailbox ----------------------------------------------------------------------------------------------

TEST_P(PraxM402, MailboxRefusesOversizedAndUnpostedMessages) {
    Start(SealedImage());
    u32 message[17] = {};
    EXPECT_EQ(prax_write_mbx(&hw_, message, 17, 0), PRAX_FAIL_MAILBOX);
    EXPECT_EQ(prax_write_posted_mbx(&hw_, message, 1, 0), PRAX_FAIL_MAILBOX);  // timeout 0
    EXPECT_EQ(prax_check_for_rst(&hw_, 40), PRAX_FAIL_MAILBOX);
}

// The bypass controller's exchanges and their neighbours are the generation's own or the generic filters, link
// check, packet buffers, bypass operations, host interface and thermal sensors.
TEST_P(PraxM402, TheBypassExchangesAreTheGenericOnes) {
    Start(SealedImage());
    const prax_mac_operations &mac = hw_.mac.ops;
    EXPECT_EQ(mac.insert_mac_addr, prax_insert_mac_addr_generic);
    EXPECT_EQ(mac.set_vfta, prax_set_vfta_generic);
    EXPECT_EQ(mac.set_vlvf, prax_set_vlvf_generic);
    EXPECT_EQ(mac.check_link, prax_check_mac_link_generic);
    EXPECT_EQ(mac.bypass_rw, prax_bypass_rw_generic);
    EXPECT_EQ(mac.bypass_set, prax_bypass_set_generic);
    EXPECT_EQ(mac.bypass_rd_eep, prax_bypass_rd_eep_generic);
    EXPECT_EQ(mac.setup_rxpba, prax_set_rxpba_generic);
    EXPECT_EQ(mac.get_rtrup2tc, prax_dcb_get_rtrup2tc_generic);
    EXPECT_EQ(mac.bypass_valid_rd, prax_bypass_valid_rd_generic);
    EXPECT_EQ(mac.set_fw_drv_ver, prax_set_fw_drv_ver_generic);
    EXPECT_EQ(mac.get_thermal_sensor_data, prax_get_thermal_sensor_data_generic);
    EXPECT_EQ(mac.init_thermal_sensor_thresh, prax_init_thermal_sensor_thresh_generic);
    EXPECT_EQ(mac.reset_hw, prax_reset_hw_m402);
    EXPECT_EQ(mac.start_hw, prax_start_hw_rev_0_m402);  // the card reports revision 0
    EXPECT_EQ(mac.get_link_capabilities, prax_get_link_capabilities_m402);
    EXPECT_EQ(mac.setup_sfp, prax_setup_sfp_modules_m402);
    EXPECT_EQ(mac.prot_autoc_write, prot_autoc_write_m402);
    EXPECT_EQ(hw_.eeprom.ops.read, prax_read_eeprom_m402);
    EXPECT_EQ(hw_.eeprom.ops.get_protected_blocks, prax_get_protected_blocks_m402);
}

// ---- Packet buffers and the priority map -----------------------------------------------------------------

// The size and threshold registers of the eight traffic classes, as the card holds them.
struct PacketBuffers {
    std::array<u32, 8> rx{}, tx{}, thresh{};
    bool operator==(const PacketBuffers &) const = default;
};

PacketBuffers ReadPacketBuffers(const char *location) {
    PacketBuffers pb;
    for (u32 i = 0; i < 8; ++i) {
        pb.rx[i] = sim::register_read(location, 0, 0x3C00 + 4 * i);
        pb.tx[i] = sim::register_read(location, 0, 0xCC00 + 4 * i);
        pb.thresh[i] = sim::register_read(location, 0, 0x4950 + 4 * i);
    }
    return pb;
}

// Sizing on the second generation's 512 KB: weighted and equal splits, the transmit thresholds 10 KB below the
// sizes, the classes above the count cleared; an unknown strategy keeps the receive sizes. More than eight
// buffers, a negative count or a headroom above the memory leave all 24 registers as they were.
TEST_P(PraxM402, PacketBuffersSplitTheMemoryBetweenTheTrafficClasses) {
    Start(SealedImage());
    ASSERT_EQ(hw_.mac.rx_pb_size, 512u);
    constexpr u32 KB = 1024, MARK = 0xA5A50000;
    PacketBuffers marked;
    for (u32 i = 0; i < 8; ++i) {
        marked.rx[i] = MARK | i;
        marked.tx[i] = MARK | 0x10 | i;
        marked.thresh[i] = MARK | 0x20 | i;
    }
    const auto tx_of = [](u32 buffers, u32 size, u32 thresh) {
        PacketBuffers pb;
        for (u32 i = 0; i < buffers; ++i) pb.tx[i] = size, pb.thresh[i] = thresh;
        return pb;
    };
    struct Case {
        const char *name;
        s32 buffers;
        u32 headroom;
        s32 strategy;
        PacketBuffers expected;
    };
    std::vector<Case> cases;
    PacketBuffers pb = tx_of(8, 20 * KB, 10);
    pb.rx = {80 * KB, 80 * KB, 80 * KB, 80 * KB, 48 * KB, 48 * KB, 48 * KB, 48 * KB};
    cases.push_back({"weighted, 8 buffers", 8, 0, 1, pb});
    pb = tx_of(3, 0x28000 / 3, 0x28000 / 3 / KB - 10);  // 53 KB and some bytes, threshold 43
    pb.rx = {212 * KB, 149 * KB, 149 * KB};               // 510 × 5 / 12, then the rest halved
    cases.push_back({"weighted, 3 buffers, headroom 2", 3, 2, 1, pb});
    pb = tx_of(4, 40 * KB, 30);
    pb.rx = {120 * KB, 120 * KB, 120 * KB, 120 * KB};
    cases.push_back({"equal, 4 buffers, headroom 32", 4, 32, 0, pb});
    pb = tx_of(1, 160 * KB, 150);
    pb.rx = {512 * KB};
    cases.push_back({"no buffers count as one", 0, 0, 0, pb});
    pb = tx_of(2, 80 * KB, 70);
    pb.rx = {marked.rx[0], marked.rx[1]};
    cases.push_back({"unknown strategy keeps the receive sizes", 2, 0, 7, pb});
    pb = tx_of(8, 20 * KB, 10);
    pb.rx.fill(0);
    cases.push_back({"all headroom", 8, 512, 0, pb});
    cases.push_back({"nine buffers", 9, 0, 0, marked});
    cases.push_back({"negative count", -1, 0, 1, marked});
    cases.push_back({"headroom above the memory", 4, 513, 0, marked});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 8; ++i) {
            PRAX_WRITE_REG(&hw_, 0x3C00 + 4 * i, marked.rx[i]);
            PRAX_WRITE_REG(&hw_, 0xCC00 + 4 * i, marked.tx[i]);
            PRAX_WRITE_REG(&hw_, 0x4950 + 4 * i, marked.thresh[i]);
        }
        hw_.mac.ops.setup_rxpba(&hw_, c.buffers, c.headroom, c.strategy);
        const PacketBuffers now = ReadPacketBuffers(kPort0);
        EXPECT_EQ(now.rx, c.expected.rx);
        EXPECT_EQ(now.tx, c.expected.tx);
        EXPECT_EQ(now.thresh, c.expected.thresh);
    }
}

TEST_P(PraxM402, PriorityMapReadsThreeBitsPerPriority) {
    Start(SealedImage());
    const struct {
        u32 reg;
        std::array<u8, 8> map;
    } cases[] = {
        {0xFAC688, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0x00000000, {}},
        {0xFF000007, {7, 0, 0, 0, 0, 0, 0, 0}},  // bits 31:24 above the eight fields are ignored
        {0x00E00038, {0, 7, 0, 0, 0, 0, 0, 7}},
    };
    for (const auto &c : cases) {
        PRAX_WRITE_REG(&hw_, 0x3020, c.reg);
        std::array<u8, 8> map{};
        map.fill(0xEE);
        prax_dcb_get_rtrup2tc(&hw_, map.data());
        EXPECT_EQ(map, c.map) << std::hex << c.reg;
    }
}

// The bypass controller's answer belongs to the command by its top bits and, per command, the echoed fields.
TEST(PraxBypassAnswer, EachCommandChecksItsOwnFields) {
    const struct {
        u32 command, answer;
        BOOLEAN valid;
    } cases[] = {
        {0x40000123, 0x40000123 | 0x3C000000, TRUE},   // compared payload, bits 29:26 of the answer ignored
        {0x40000123, 0x00000123, FALSE},               // another command
        {0x40000123, 0x40000124, FALSE},               // payload differs
        {0x40000123, 0x42000123, FALSE},               // payload bit 25 differs
        {0x00012340, 0x00012344, TRUE},                // status: mode and watchdog echoed, settled
        {0x00012340, 0x00012348, TRUE},
        {0x00012340, 0x00012340, FALSE},               // not settled
        {0x00012340, 0x00022344, FALSE},               // watchdog field differs
        {0x00012340, 0x0009E34F, TRUE},                // bits outside 0x73FF0 and 0xC are not compared
        {0x00012340, 0x40012344, FALSE},
        {0x80001200, 0x800000AB, TRUE},                // EEPROM accesses always pass
        {0xC0001200, 0xC0000000, TRUE},
        {0xA0001200, 0x00001200, FALSE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(prax_bypass_valid_rd_generic(c.command, c.answer), c.valid) << std::hex << c.command << " " << c.answer;
}

// ---- The generation's edge cases -------------------------------------------------------------------------

// The generation leaves the MAC link check empty until the generic link code is built; these tests install one
// that reports the link as a test sets it, and count its calls.
struct LinkCheck {
    static inline BOOLEAN up = FALSE;
    static inline prax_link_speed speed = PRAX_SPEED_10G_FULL;
    static inline int calls = 0;
    static s32 Check(struct prax_hw *, prax_link_speed *link_speed, BOOLEAN *link_up, BOOLEAN) {
        ++calls;
        *link_speed = speed;
        *link_up = up;
        return PRAX_SUCCESS;
    }
    static void Install(prax_hw &hw, BOOLEAN link_up) {
        up = link_up;
        calls = 0;
        hw.mac.ops.check_link = Check;
    }
};

TEST_P(PraxM402, ResetChoosesTheLinkResetWhileTheLinkIsUpAndRepeatsWhenAsked) {
    Start(SealedImage());
    const struct {
        const char *name;
        BOOLEAN force_full;
        BOOLEAN link_up;
        u8 flags;
        std::vector<std::string> resets;
    } cases[] = {
        {"Forced", TRUE, TRUE, 0, {"reset device"}},
        {"LinkDown", FALSE, FALSE, 0, {"reset device"}},
        {"LinkUp", FALSE, TRUE, 0, {"reset link"}},
        {"SecondPassForced", TRUE, FALSE, 1, {"reset device", "reset device"}},
        {"SecondPassLinkUp", FALSE, TRUE, 1, {"reset link", "reset link"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LinkCheck::Install(hw_, c.link_up);
        hw_.force_full_reset = c.force_full;
        hw_.mac.flags = c.flags;
        sim::m402_clear_log(kPort0);
        EXPECT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(Log("reset "), c.resets);
        EXPECT_EQ(hw_.mac.flags & 0x1, 0);
        EXPECT_EQ(LinkCheck::calls, c.force_full ? 0 : static_cast<int>(c.resets.size()));
    }
}

TEST_P(PraxM402, ResetWithAnUnsupportedModuleStillResetsTheMac) {
    Start(SealedImage());
    hw_.phy.ops.init = [](struct prax_hw *) { return PRAX_FAIL_MODULE_UNSUPPORTED; };
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(prax_reset_hw(&hw_), PRAX_FAIL_MODULE_UNSUPPORTED);
    EXPECT_EQ(Log("reset "), std::vector<std::string>{"reset device"});
    const u8 expected[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x10};
    EXPECT_EQ(std::memcmp(hw_.mac.perm_addr, expected, 6), 0);
    EXPECT_TRUE(hw_.mac.orig_link_settings_stored);
}

// The card starts in backplane auto-negotiation with KX4 and KX: 10 and 1 Gb/s, no 100 Mb/s. Any write of the
// link control register restarts auto-negotiation (bit 12 set), so an unchanged register was not written.
TEST_P(PraxM402, MacLinkSetUpRefusesAnUnsupportedSpeedAndLeavesAProgrammedModeAlone) {
    Start(SealedImage());
    constexpr u32 kAutoc = 0xC0008000;
    ASSERT_EQ(sim::register_peek(kPort0, 0, 0x42A0), kAutoc);
    EXPECT_EQ(prax_setup_mac_link_m402(&hw_, PRAX_SPEED_100M_FULL, FALSE), PRAX_FAIL_LINK_SET_UP);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x42A0), kAutoc);
    EXPECT_EQ(prax_setup_mac_link_m402(&hw_, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x42A0), kAutoc);
    // Dropping 1 Gb/s is a change: written, with the restart bit.
    EXPECT_EQ(prax_setup_mac_link_m402(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x42A0), (kAutoc & ~0x40000000u) | 0x1000u);
}

// Without KR support smart speed gives up after three set-ups of five link checks each, and reports success.
TEST_P(PraxM402, SmartSpeedWithoutKrEndsAfterThreeAttempts) {
    Start(SealedImage());
    LinkCheck::Install(hw_, FALSE);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(prax_setup_mac_link_smartspeed(&hw_, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(LinkCheck::calls, 15);
    EXPECT_FALSE(hw_.phy.smart_speed_active);
    EXPECT_EQ(hw_.phy.autoneg_advertised, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
    EXPECT_GE(sim::now_ns() - before, 1500000000u);
}

TEST_P(PraxM402, SfpSetUpWithoutASequenceForTheModuleChangesNothing) {
    std::vector<u16> image = MakeImage(2048);
    image[0x2B] = 0xFFFF;  // no list of SFP initialisation sequences
    image[0x3F] = testsupport::SealWord(image, 0x3F, testsupport::kM402SealPointers);
    Start(image);
    hw_.phy.sfp_type = prax_sfp_type_srlr_core0;
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(prax_setup_sfp_modules_m402(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x42A0), 0xC0008000u);
    EXPECT_EQ(Log("sync "), std::vector<std::string>{});  // the semaphore was never taken
}

// The QSFP part shares its module's I2C bus with the management controller, which never grants it here.
TEST_P(PraxM402, QsfpByteReadWithoutTheBusGrantTimesOutAndDropsTheRequest) {
    Start(SealedImage(), "", PRAX_DEV_ID_M402_QSFP);
    ASSERT_TRUE(hw_.phy.qsfp_shared_i2c_bus);
    const uint64_t before = sim::now_ns();
    u8 data = 0;
    EXPECT_EQ(prax_read_i2c_byte_m402(&hw_, 0, 0xA0, &data), PRAX_FAIL_I2C);
    EXPECT_GE(sim::now_ns() - before, 995000000u);
    EXPECT_LT(sim::now_ns() - before, 1100000000u);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x20) & 0x1u, 0u);
}

// Entry lines: every operation traces one except the exempt helpers, the revision-0 start-up among them; the
// laser flap traces its own.
TEST_P(PraxM402, EntryTracesFollowTheGenerationsRule) {
    Start(SealedImage());
    const auto log = [] {
        return sim::file_exists("/var/log/oxjlinux.log") ? sim::file_contents("/var/log/oxjlinux.log") : "";
    };
    const std::string before = log();
    VekEnableDebugPrint(0x10000);
    (void)prax_start_hw_rev_0_m402(&hw_);
    hw_.mac.autotry_restart = TRUE;
    prax_flap_tx_laser_multispeed_fiber(&hw_);
    VekEnableDebugPrint(0);
    const std::string written = log().substr(before.size());
    EXPECT_EQ(written.find("Entering prax_start_hw_rev_0_m402"), std::string::npos) << written;
    EXPECT_NE(written.find("Entering prax_flap_tx_laser_multispeed_fiber"), std::string::npos) << written;
    EXPECT_EQ(written.find("Entering prax_disable_tx_laser"), std::string::npos) << written;
    EXPECT_FALSE(hw_.mac.autotry_restart);
}


// ---- Host interface and driver version -------------------------------------------------------------------------

// The host-interface memory as the firmware last left it, as bytes.
std::vector<u8> HiBytes(u32 count) {
    std::vector<u8> bytes;
    for (u32 i = 0; i < count; ++i)
        bytes.push_back(static_cast<u8>(sim::register_read(kPort0, 0, 0x15800 + (i & ~3u)) >> (8 * (i & 3))));
    return bytes;
}

TEST_P(PraxM402, HostInterfaceRefusesBadLengthsAroundTheSemaphore) {
    Start(SealedImage());
    struct Case {
        u32 length;
        s32 status;
        bool semaphore_taken;
    };
    u32 buffer[450] = {0xDD};
    for (const Case c : {Case{1793, PRAX_FAIL_FIRMWARE_COMMAND, false}, Case{0, PRAX_FAIL_FIRMWARE_COMMAND, false},
                         Case{10, PRAX_FAIL_BAD_ARGUMENT, true}}) {
        SCOPED_TRACE(c.length);
        sim::m402_clear_log(kPort0);
        EXPECT_EQ(prax_host_interface_command(&hw_, buffer, c.length, 500, TRUE), c.status);
        EXPECT_EQ(Log("sync "), c.semaphore_taken ? (std::vector<std::string>{"sync 0x0400", "sync 0x0000"})
                                                  : std::vector<std::string>{});
        EXPECT_EQ(Log("hi command"), std::vector<std::string>{});
    }
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402, DriverVersionRecordCarriesItsChecksum) {
    Start(SealedImage());
    EXPECT_EQ(prax_calculate_checksum(nullptr, 4), 0);
    ASSERT_EQ(prax_set_fw_drv_ver(&hw_, 1, 2, 3, 4), PRAX_SUCCESS);
    // The record as the firmware took it: port 0, then sub, build, minor, major; the reply overwrote the header.
    const std::vector<u8> sent = HiBytes(12);
    EXPECT_EQ(std::vector<u8>(sent.begin() + 4, sent.end()), (std::vector<u8>{0, 4, 3, 2, 1, 0, 0, 0}));
    const std::vector<sim::HostInterface::Answer> &answers = sim::m402_host_interface(kPort0).answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, 0xDD);
    EXPECT_EQ(answers[0].status, 1);
    u8 status = 0;
    EXPECT_EQ(prax_get_hi_status(&hw_, &status), PRAX_SUCCESS);
    EXPECT_EQ(status, 1);

    // The checksum byte itself: 0x14 makes the nine bytes add to 0, and the firmware took the command.
    u8 record[9] = {0xDD, 5, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(prax_calculate_checksum(record, 9), 0x14);
    EXPECT_EQ(Log("hi command"), std::vector<std::string>{"hi command 0xDD status 0x01"});

    // A reply of length 0 updates the first buffer word only.
    u32 buffer[3] = {0x140005DDu, 0x02030400u, 0x00000001u};
    ASSERT_EQ(prax_host_interface_command(&hw_, buffer, 12, 500, TRUE), PRAX_SUCCESS);
    EXPECT_EQ(buffer[0] & 0x00FFFFFFu, 0x000100DDu);  // the command, reply length 0, status 1
    EXPECT_EQ(buffer[1], 0x02030400u);
    EXPECT_EQ(buffer[2], 0x00000001u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxM402Faults, HostInterfaceFaultsGiveTheTransportsStatus) {
    struct Case {
        const char *faults;
        s32 status;
        size_t sends;     // takes of the host-interface resource
        size_t commands;  // firmware log lines
    };
    const Case cases[] = {
        {R"("hi_busy": true)", PRAX_FAIL_FIRMWARE_COMMAND, 4, 1},  // the start bit never clears: one command
        {R"("hi_no_status": true)", PRAX_FAIL_FIRMWARE_COMMAND, 4, 4},
        {R"("hi_disabled": true)", PRAX_FAIL_FIRMWARE_COMMAND, 4, 0},
        {R"("hi_error": 5)", PRAX_FAIL_FIRMWARE_COMMAND, 1, 1},
        {R"("hi_error": 1)", PRAX_SUCCESS, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Start(SealedImage(), c.faults);
        EXPECT_EQ(prax_set_fw_drv_ver(&hw_, 1, 2, 3, 4), c.status);
        const std::vector<std::string> takes = Log("sync 0x0400");
        EXPECT_EQ(takes.size(), c.sends);
        EXPECT_EQ(Log("hi command").size(), c.commands);
        EXPECT_EQ(sim::register_read(kPort0, 0, 0x10160) & 0x400, 0u);  // the resource is given back
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // A zero time-out does not wait for the firmware: the status is not valid yet.
    TearDown();
    Start(SealedImage());
    u32 buffer[3] = {0x001405DDu, 0x01020304u, 0};
    EXPECT_EQ(prax_host_interface_command(&hw_, buffer, 12, 0, FALSE), PRAX_FAIL_FIRMWARE_COMMAND);
}

// ---- Thermal sensors ------------------------------------------------------------------------------------------

// Word 0x26 names a block of three sensors with a low-threshold delta of 10: sensor index 0 at location 1 with
// caution 90, index 2 at location 2 with caution 5 (below the delta), index 3 not present with caution 80.
std::vector<u16> ThermalImage() {
    std::vector<u16> image = MakeImage(2048);
    image[0x26] = 0x90;
    image[0x90] = 10 << 6 | 3;
    image[0x91] = 90 | 0 << 8 | 1 << 10;
    image[0x92] = 5 | 2 << 8 | 2 << 10;
    image[0x93] = 80 | 3 << 8;
    image[0x3F] = testsupport::SealWord(image, 0x3F, testsupport::kM402SealPointers);
    return image;
}

TEST_P(PraxM402Faults, SecondGenerationSensorsFollowTheNvmBlock) {
    struct Case {
        const char *faults;
        std::vector<std::pair<u8, u8>> limits;  // (register, caution) written to the chip
        prax_thermal_sensor_data records;       // after the thresholds
        s32 readings;
    };
    const Case cases[] = {
        {"", {{0x20, 90}, {0x1A, 5}, {0x30, 80}}, {{{1, 0, 90, 80}, {2, 0, 5, 0}, {}}}, PRAX_SUCCESS},
        // A sensor word that was not read writes no limit and leaves its record empty; the readings stop there.
        {R"("bad_word": 146)", {{0x20, 90}, {0x30, 80}}, {{{1, 0, 90, 80}, {}, {}}}, PRAX_FAIL_NVM_ACCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Start(ThermalImage(), c.faults);
        sim::m402_thermal_sensor(kPort0).bytes()[0x00] = 51;
        sim::m402_thermal_sensor(kPort0).bytes()[0x23] = 62;
        ASSERT_EQ(prax_init_thermal_sensor_thresh(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(sim::m402_thermal_sensor(kPort0).writes(), c.limits);
        EXPECT_EQ(std::memcmp(&hw_.mac.thermal_sensor_data, &c.records, sizeof c.records), 0);
        EXPECT_EQ(prax_get_thermal_sensor_data(&hw_), c.readings);
        EXPECT_EQ(hw_.mac.thermal_sensor_data.sensor[0].temp, 51);
        EXPECT_EQ(hw_.mac.thermal_sensor_data.sensor[1].temp, c.readings == PRAX_SUCCESS ? 62 : 0);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // Function 1 has no sensor chip; neither has an NVM without the block.
    prax_hw port1{};
    Open(kPort1, 1, &port1);
    EXPECT_EQ(prax_init_thermal_sensor_thresh(&port1), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_get_thermal_sensor_data(&port1), PRAX_OPERATION_ABSENT);
    TearDown();
    std::vector<u16> image = ThermalImage();
    image[0x26] = 0xFFFF;
    Start(image);
    EXPECT_EQ(prax_get_thermal_sensor_data(&hw_), PRAX_OPERATION_ABSENT);
    EXPECT_EQ(prax_init_thermal_sensor_thresh_M403(&hw_), PRAX_OPERATION_ABSENT);  // not the third generation
}

// ---- LEDs, overheating and the packet context of the adapter layer -------------------------------------------

TEST_P(PraxM402, AdapterLedTogglesAndBlinksAndTheControlIsRestored) {
    Start(SealedImage());
    auto *adapter = static_cast<VEK_ADAPTER_STRUCTURE *>(hw_.back);
    // As the module's bring-up leaves it: the interface record holds the shared record, the core reaches the LED
    // through the operations table.
    auto record = std::make_unique<VEK_PRAX_INTERFACE>();
    record->Shared = hw_;
    adapter->AdapterInterface = record.get();
    adapter->VekMacType = VEK_PRAX_MAC_M402;
    adapter->VendorInfo.Device = PRAX_DEV_ID_M402_KX4;
    adapter->NdiFunctions.VekFuncToggleAdapterLed = _VekPraxToggleAdapterLed;
    const UINT32 before = sim::register_read(kPort0, 0, 0x200);
    ASSERT_EQ(VekToggleAdapterLed(adapter, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekToggleAdapterLed(adapter, FALSE), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxBlinkAdapterLed(adapter, 1, 300), VEK_SUCCESS);
    std::vector<std::string> led2;
    for (const sim::LedLog::Change &change : sim::m402_led_log(kPort0))
        if (change.led == 2) led2.push_back(change.state);
    // On and off, then the blink's four toggles (on, off, on, off); the final off changes nothing.
    EXPECT_EQ(led2, (std::vector<std::string>{"on", "off", "on", "off", "on", "off"}));
    EXPECT_EQ(sim::register_read(kPort0, 0, 0x200), (before & ~0xFF0000u) | 0x0F0000u);
    // A blink of no time only switches the LED off and restores the control.
    ASSERT_EQ(_VekPraxBlinkAdapterLed(adapter, 0, 300), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxBlinkAdapterLed(adapter, 1, 0), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_led_log(kPort0).size(), led2.size());
    // The number of toggles: 4,294,968 seconds are more milliseconds than 32 bits hold (in 32 bits 704 ms), so
    // waits of 2^31 ms toggle three times, not once; nor does the sum of the waits wrap.
    struct Blink {
        UINT32 seconds, interval;
        UINT64 toggles;
    };
    for (const Blink b : {Blink{1, 300, 4}, Blink{1, 250, 4}, Blink{0, 300, 0}, Blink{1, 0, 0},
                          Blink{4294968, 0x80000000u, 3}, Blink{0xFFFFFFFFu, 1, 4294967295000ull},
                          Blink{0xFFFFFFFFu, 0xFFFFFFFFu, 1000}})
        EXPECT_EQ(_VekPraxBlinkToggles(b.seconds, b.interval), b.toggles) << b.seconds << " s, " << b.interval << " ms";

    // The packet context: a new payload length alone keeps the caller's flag; a new segment size marks it.
    VEK_PACKET_CONTEXT_INFO info{};
    info.PayLength = 100;
    ASSERT_EQ(_VekPraxUpdatePacketContextInfo(adapter, &info), VEK_SUCCESS);
    EXPECT_FALSE(adapter->PacketContextInfo.UpdatedContext);
    info.Mss = 1460;
    ASSERT_EQ(_VekPraxUpdatePacketContextInfo(adapter, &info), VEK_SUCCESS);
    EXPECT_TRUE(adapter->PacketContextInfo.UpdatedContext);
    adapter->AdapterInterface = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxM402, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, PraxM402Faults, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module3_prax_m402_test
