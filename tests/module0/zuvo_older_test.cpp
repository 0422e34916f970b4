// The m101, m103, m109 and m102 families opened through module 0 on their simulated cards: NVM words and checksum
// over Microwire and SPI with the EEPROM's faults, the resets through the I/O port pair or the duplicate control
// register, the m103's register map, the m109's bit-banged management frames, the PCI-X read-size workaround, the
// flashes (parallel at the flash window, serial on CTRL pins or FLA, through the I/O port pair), and the faults
// mended on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m101.h"
#include "mdio_bitbang.h"
#include "pci.h"
#include "module0.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmodules.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_osdep.h"
#include "nvm_seal.h"

namespace module0_zuvo_older_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000, kFullFlags = 0xF0000000;
constexpr const char *kLocation = "0000:07:00.0";

struct Card {
    const char *model, *device, *variant;
    size_t words;
};
const Card kM101{"m101", "2D44", "m101", 64}, kM101Large{"m101", "2D44", "m101", 256},
    kM106{"m101", "2D45", "m106", 64}, kM106Rev3{"m101", "2D46", "m106_rev3", 64}, kM103{"m103", "2D41", "", 64},
    kM109{"m109", "2D42", "m109", 64}, kM105{"m109", "2D43", "m105", 64}, kM102{"m102", "2D49", "m102", 256},
    kM108Spi{"m102", "2D4B", "m108", 512};

// Address 02:A1:E5:07:00:00, words 0x00-0x3F sealed; an SPI part's word 0x12 gives 512 words (bits 12:10 = 2);
// word 0x0F as given (its bits 10:9 the flash size the NVM allows, 64 KB << n).
std::string Image(size_t words, UINT16 word0f = 0) {
    std::vector<UINT16> image(words, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0xA102;
    image[1] = 0x07E5;
    image[5] = 0x1234;
    image[0x0F] = word0f;
    if (words > 256) image[0x12] = 0x0800;
    testsupport::Seal(image, 0x3F);
    std::string bytes(2 * words, '\0');
    for (size_t i = 0; i < words; ++i) {
        bytes[2 * i] = static_cast<char>(image[i]);
        bytes[2 * i + 1] = static_cast<char>(image[i] >> 8);
    }
    return bytes;
}

class OlderCard : public ::testing::Test {
  protected:
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    VEK_ADAPTER_HANDLE Open(const Card &card, UINT32 flags, const std::string &extra = "") {
        dir_ = (std::filesystem::temp_directory_path() / ("zuvo-older-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        image_ = Image(card.words, word0f_);
        if (unsealed_) image_[2 * 0x3F] = static_cast<char>(image_[2 * 0x3F] ^ 1);
        std::ofstream(nvm_, std::ios::binary).write(image_.data(), static_cast<std::streamsize>(image_.size()));
        sim::load_machine(std::string(R"({"functions": [{"location": ")") + kLocation +
                          R"(", "vendor": "C41A", "device": ")" + card.device + R"(", "model": ")" + card.model +
                          "\"" + (card.variant[0] ? std::string(R"(, "variant": ")") + card.variant + "\"" : "") +
                          R"(, "nvm": ")" + nvm_ +
                          R"(", "bars": )" + bars_ + extra + "}]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &handle, flags), VEK_SUCCESS);
        return handle;
    }

    std::string NvmFile() const {
        std::ifstream in(nvm_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static UINT16 Word(const std::string &bytes, size_t word) {
        return static_cast<UINT16>(static_cast<UINT8>(bytes[2 * word]) | static_cast<UINT8>(bytes[2 * word + 1]) << 8);
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    static std::vector<std::string> Log() { return sim::m101_log(kLocation); }
    static size_t Count(const std::string &line) {
        const std::vector<std::string> log = Log();
        return static_cast<size_t>(std::count(log.begin(), log.end(), line));
    }

    std::string dir_, nvm_, image_;
    UINT16 word0f_ = 0;
    bool unsealed_ = false;  // the checksum word off by one
    std::string bars_ = R"([{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])";
};

// ---- NVM -------------------------------------------------------------------------------------------------------

TEST_F(OlderCard, WordsAndTheChecksumReachTheEepromOverMicrowireAndSpi) {
    for (const Card &card : {kM101, kM101Large, kM109, kM105, kM102, kM108Spi}) {
        SCOPED_TRACE(std::string(card.variant) + " " + std::to_string(card.words));
        VEK_ADAPTER_HANDLE handle = Open(card, kToolFlags);
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, card.words);
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 5, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x1234);
        const UINT16 last = static_cast<UINT16>(card.words == 64 ? 0x3E : card.words - 1);  // 0x3F: the checksum
        ASSERT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
        ASSERT_EQ(VekWriteEeprom16(handle, last, 0x5AA5), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const std::string file = NvmFile();
        EXPECT_EQ(Word(file, 0x30), 0x4321);
        EXPECT_EQ(Word(file, last), 0x5AA5);
        UINT16 sum = 0;
        for (size_t w = 0; w <= 0x3F; ++w) sum = static_cast<UINT16>(sum + Word(file, w));
        EXPECT_EQ(sum, 0xBABA);
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
        TearDown();
    }
}

// An m102 whose checksum fails, so that its EEPROM type is detected by trial words, and whose Microwire part never
// ends a write cycle. Opened for writing, the detection's first trial word stays in the part, which then counts as
// unusable (the size query fails). Opened with the NVM read-only, nothing is written: the settings the shared code
// derived stand, and the address reads as stored.
TEST_F(OlderCard, AStalledMicrowirePartGetsNoTrialWordWhenOpenedReadOnly) {
    unsealed_ = true;
    const std::string faults = R"(, "faults": {"microwire_never_ready": true})";
    VEK_ADAPTER_HANDLE handle = Open(kM102, kToolFlags, faults);
    ASSERT_NE(handle, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_NE(NvmFile(), image_);
    TearDown();

    handle = Open(kM102, kToolFlags | VEK_INIT_FLAG_NVM_READ_ONLY, faults);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, kM102.words);
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
    const UINT8 expected[6] = {0x02, 0xA1, 0xE5, 0x07, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    EXPECT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_ACCESS_DENIED);
    EXPECT_EQ(NvmFile(), image_);
}

TEST_F(OlderCard, ARefusedWriteFailsAndLeavesTheFile) {
    struct Case {
        const Card &card;
        const char *fault;
    };
    for (const Case &c : {Case{kM109, R"("write_protect": true)"}, Case{kM108Spi, R"("drop_write": 1)"},
                          Case{kM101, R"("drop_write": 1)"}}) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.card.variant);
        VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags, std::string(R"(, "faults": {)") + c.fault + "}");
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
        EXPECT_EQ(NvmFile(), image_);
        TearDown();
    }
}

// ---- Resets --------------------------------------------------------------------------------------------------------

TEST_F(OlderCard, ResetsGoThroughTheIoPortPairOrTheDuplicateRegister) {
    struct Case {
        const Card &card;
        const char *line;
    };
    const Case cases[] = {{kM106, "reset port 0 through I/O"}, {kM102, "reset port 0 through I/O"},
                          {kM105, "reset port 0 through I/O"}, {kM106Rev3, "reset port 0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card.variant);
        VEK_ADAPTER_HANDLE handle = Open(c.card, kFullFlags);
        ASSERT_NE(handle, nullptr);
        const size_t before = Count(c.line);
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(Count(c.line), before + 1);
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
        TearDown();
    }
}

// Without an I/O window the reset is refused before anything reaches port 0 or 4 of the machine.
TEST_F(OlderCard, WithoutAnIoWindowTheResetFailsWritingNothing) {
    VEK_ADAPTER_HANDLE handle = Open(kM101, kFullFlags, R"(, "faults": {"no_io_bar": true})");
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->io_base = 0;
    const size_t resets = Log().size();
    EXPECT_EQ(zuvo_reset_hw(hw), ZUVO_STATUS_CONFIG_ERROR);
    for (size_t i = resets; i < Log().size(); ++i) EXPECT_EQ(Log()[i].rfind("reset", 0), std::string::npos) << Log()[i];
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// On a PCI-X bus the STATUS register tells the bus information.
TEST_F(OlderCard, AnM105OnPciXReportsThePciXBus) {
    VEK_ADAPTER_HANDLE handle =
        Open(Card{"m109", "2DB2", "m105", 64}, kFullFlags, R"(, "media": "fiber", "pcie": false)");
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(zuvo_get_bus_info(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->bus.type, zuvo_bus_type_pcix);
    EXPECT_EQ(hw->bus.width, zuvo_bus_width_64);
    EXPECT_EQ(hw->phy.media_type, zuvo_media_type_fiber);
}

// The PCI-X read-size workaround: a maximum memory read byte count of 4 KB in the PCI-X command register comes
// down to 2 KB when the MAC is set up; 2 KB stays; a PCI function has no PCI-X capability and nothing is written.
TEST_F(OlderCard, ThePciXReadSizeComesDownTo2KbOnSetUp) {
    constexpr u32 kPcixCommand = 0xE6;
    const Card m105{"m109", "2DB2", "m105", 64};
    const struct Row {
        const char *name;
        Card card;
        const char *extra;
        u16 before, after;
    } rows[] = {
        {"m105 4 KB", m105, R"(, "media": "fiber", "pcie": false)", 0x000C, 0x0008},
        {"m105 2 KB", m105, R"(, "media": "fiber", "pcie": false)", 0x0008, 0x0008},
        {"m101 4 KB", kM101, R"(, "pcie": false)", 0x003C, 0x0038},
        {"m105 on PCI", m105, R"(, "media": "fiber")", 0x000C, 0x0000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VEK_ADAPTER_HANDLE handle = Open(row.card, kFullFlags, row.extra);
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        u16 command = row.before;
        zuvo_write_pci_cfg(hw, kPcixCommand, &command);
        ASSERT_EQ(zuvo_get_bus_info(hw), ZUVO_STATUS_SUCCESS);
        const auto commands = [] {
            const std::vector<std::string> log = Log();
            return std::count_if(log.begin(), log.end(), [](const std::string &line) { return line.rfind("pci-x command", 0) == 0; });
        };
        const auto before = commands();
        EXPECT_EQ(zuvo_init_hw(hw), ZUVO_STATUS_SUCCESS);
        zuvo_read_pci_cfg(hw, kPcixCommand, &command);
        EXPECT_EQ(command, row.after);
        // The workaround writes only where it lowers the count.
        EXPECT_EQ(commands() - before, row.before != row.after && row.after != 0 ? 1 : 0);
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The tool's open gives these MACs module 0's PHY path with the m115 family's lock; they have no
// software/firmware semaphore, so the lock takes none (it used to call an empty slot).
TEST_F(OlderCard, APhyReadAfterTheToolsOpenTakesNoSemaphore) {
    VEK_ADAPTER_HANDLE handle = Open(kM101, kToolFlags);
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->phy.addr = 1;  // the tool's open reads no PHY parameters
    u16 value = 0;
    EXPECT_EQ(zuvo_read_phy_reg(hw, PHY_ID1, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0141);
}

// ---- The m103's register map ------------------------------------------------------------------------------------

TEST_F(OlderCard, TheM103WritesItsArraysAtItsOwnOffsets) {
    VEK_ADAPTER_HANDLE handle = Open(kM103, kFullFlags, R"(, "media": "fiber", "revision": "0x02")");
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(zuvo_translate_register_m103(0x3800), 0x0420u);
    EXPECT_EQ(zuvo_translate_register_m103(0x3804), 0x0424u);
    EXPECT_EQ(zuvo_translate_register_m103(0x0100), 0x0100u);
    // A register inside a moved table moves with it: a walk from the table's base reaches each entry.
    EXPECT_EQ(zuvo_translate_register_m103(0x5204), 0x0204u);
    EXPECT_EQ(zuvo_translate_register_m103(0x53FC), 0x03FCu);
    EXPECT_EQ(zuvo_translate_register_m103(0x547C), 0x00BCu);
    EXPECT_EQ(zuvo_translate_register_m103(0x5480), 0x5480u);
    EXPECT_EQ(zuvo_translate_register_m103(0x57FC), 0x07FCu);
    EXPECT_EQ(zuvo_translate_register_m103(0x0204), 0x0204u);
    ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, 5, 0xA5A5A5A5);
    EXPECT_EQ(Reg(handle, 0x0214), 0xA5A5A5A5u);
    u8 address[6] = {0x02, 0xA1, 0xE5, 0x07, 0x00, 0x03};
    EXPECT_EQ(zuvo_rar_set(hw, address, 3), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0058), 0x07E5A102u);
    EXPECT_EQ(Reg(handle, 0x005C), 0x80000300u);
    u8 zero[6] = {};
    EXPECT_EQ(zuvo_rar_set(hw, zero, 2), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0054), 0u);  // all zero: not valid
    // An index past the table would reach the interrupt registers: refused, nothing written.
    EXPECT_EQ(zuvo_rar_set(hw, address, 15), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_rar_set(hw, address, 16), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(Reg(handle, 0x00B8), 0u);
    EXPECT_EQ(Reg(handle, 0x00D8), 0u);
}

// ---- The m109's bit-banged management ------------------------------------------------------------------------------

TEST_F(OlderCard, TheM109ShiftsClause22FramesOnItsPins) {
    VEK_ADAPTER_HANDLE handle = Open(kM109, kFullFlags);
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    const sim::MdioBitBang &mdio = sim::m109_mdio(kLocation);
    u16 value = 0;
    ASSERT_EQ(zuvo_read_phy_reg(hw, PHY_ID1, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0141);
    ASSERT_EQ(zuvo_write_phy_reg(hw, PHY_CONTROL, 0x1140), ZUVO_STATUS_SUCCESS);
    const std::vector<sim::MdioBitBang::Frame> &frames = mdio.frames();
    ASSERT_GE(frames.size(), 2u);
    const sim::MdioBitBang::Frame &read = frames[frames.size() - 2], &write = frames.back();
    EXPECT_EQ(read.preamble, 32u);
    EXPECT_EQ(read.bits, 0x1822u);
    EXPECT_EQ(read.clocks, 18u);
    EXPECT_EQ(write.preamble, 32u);
    EXPECT_EQ(write.bits, 0x50821140u);
    // A PHY address above 31 would spill into the start and opcode bits: refused, nothing shifted.
    const size_t shifted = frames.size();
    hw->phy.addr = 33;
    EXPECT_EQ(zuvo_read_phy_reg(hw, PHY_ID1, &value), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_write_phy_reg(hw, PHY_CONTROL, 0x1140), ZUVO_STATUS_PARAM_ERROR);
    hw->phy.addr = 1;
    EXPECT_EQ(zuvo_read_phy_reg(hw, 32, &value), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(mdio.frames().size(), shifted);
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

TEST_F(OlderCard, WithoutThePhyTheBitBangedDataStaysHigh) {
    VEK_ADAPTER_HANDLE handle = Open(kM109, kToolFlags, R"(, "faults": {"mdio_no_phy": true})");
    ASSERT_NE(handle, nullptr);
    // The tool's open leaves the PHY to module 0's register path; with the PHY's reach the family's set-up refuses
    // a PHY that does not answer.
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->phy.addr = 1;
    EXPECT_EQ(zuvo_init_phy_params_m109(hw), ZUVO_STATUS_PHY_ERROR);
    u16 value = 0;
    EXPECT_EQ(zuvo_read_phy_reg_m109(hw, PHY_ID1, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0xFFFF);
}

// ---- Link ------------------------------------------------------------------------------------------------------

VEK_LINK_SETTINGS AutonegSettings() {
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = TRUE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x2F);
    settings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_FULL;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    settings.WaitForAutoNegToComplete = TRUE;
    return settings;
}

TEST_F(OlderCard, CopperPortsReach1000FullWithAPartner) {
    for (const Card &card : {kM109, kM102}) {
        SCOPED_TRACE(card.variant);
        VEK_ADAPTER_HANDLE handle = Open(card, kFullFlags, R"(, "link_partner": {})");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        VEK_LINK_SETTINGS settings = AutonegSettings();
        EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty()) << sim::m101_log_problems(kLocation)[0];
        TearDown();
    }
}

// Without /C/ from the partner a fibre port waits one check, then forces its link up.
TEST_F(OlderCard, AFibrePortWithoutConfigurationWordsIsForcedUpOnTheSecondCheck) {
    for (const Card &card : {Card{"m109", "2DAF", "m109", 64}, Card{"m101", "2DAA", "m106_rev3", 64}}) {
        SCOPED_TRACE(card.variant);
        VEK_ADAPTER_HANDLE handle = Open(card, kFullFlags, R"(, "media": "fiber", "link_partner": {"autoneg": false})");
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        EXPECT_EQ(zuvo_reset_hw(hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(zuvo_init_hw(hw), ZUVO_STATUS_SUCCESS);
        // The set-up forced the link after its wait; dropped again, the checks decide.
        ASSERT_EQ(VekWriteMacRegister32(handle, ZUVO_CTRL, Reg(handle, ZUVO_CTRL) & ~ZUVO_CTRL_SLU), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, ZUVO_STATUS) & 0x2, 0u);
        hw->mac.autoneg_failed = false;
        EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(handle, ZUVO_CTRL) & ZUVO_CTRL_SLU, 0u);
        EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(handle, ZUVO_CTRL) & ZUVO_CTRL_SLU, ZUVO_CTRL_SLU);
        EXPECT_EQ(Reg(handle, ZUVO_STATUS) & 0x2, 0x2u);
        TearDown();
    }
}

TEST_F(OlderCard, AFibrePortLinksByNegotiationWhenThePartnerSendsConfigurationWords) {
    VEK_ADAPTER_HANDLE handle = Open(Card{"m109", "2DAF", "m109", 64}, kFullFlags, R"(, "media": "fiber", "link_partner": {"autoneg_ms": 10})");
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    EXPECT_EQ(zuvo_reset_hw(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_init_hw(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(handle, ZUVO_STATUS) & 0x2, 0x2u);
    EXPECT_EQ(Reg(handle, ZUVO_CTRL) & ZUVO_CTRL_SLU, 0u);
    EXPECT_EQ(Reg(handle, ZUVO_TXCW) & ZUVO_TXCW_ANE, ZUVO_TXCW_ANE);
}

// A forced 10 Mb/s link of the m109 runs the polarity-reversal sequence on the PHY's pages 0x19.
TEST_F(OlderCard, AForced10MbLinkOfTheM109RunsThePolarityReversalSequence) {
    VEK_ADAPTER_HANDLE handle = Open(kM109, kFullFlags, R"(, "link_partner": {})");
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->mac.autoneg = false;
    hw->mac.forced_speed_duplex = 0x2;  // 10 full
    const size_t before = sim::m101_phy(kLocation).writes().size();
    EXPECT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
    std::vector<std::pair<unsigned, uint16_t>> sequence;
    const auto &writes = sim::m101_phy(kLocation).writes();
    for (size_t i = before; i < writes.size(); ++i) {
        if (writes[i].reg == 29 || writes[i].reg == 30) sequence.emplace_back(writes[i].reg, writes[i].value);
    }
    const std::vector<std::pair<unsigned, uint16_t>> expected = {
        {29, 0x0019}, {30, 0xFFFF}, {29, 0x0000}, {29, 0x0019}, {30, 0xFFF0}, {30, 0xFF00}, {30, 0x0000}, {29, 0x0000}};
    EXPECT_EQ(sequence, expected);
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// The polarity-reversal sequence cut short after it wrote 0xFFFF to the PHY's register 0x19 (its link-status read
// fails, or a later write to 0x19) gives that register its 0 back before it returns the failure.
s32 (*g_real_phy_read)(struct zuvo_hw *, u32, u16 *) = nullptr;
s32 (*g_real_phy_write_m109)(struct zuvo_hw *, u32, u16) = nullptr;
s32 StatusReadFails(struct zuvo_hw *hw, u32 offset, u16 *data) {
    if (offset == 1) return ZUVO_STATUS_PHY_ERROR;
    return g_real_phy_read(hw, offset, data);
}
s32 SecondStepWriteFails(struct zuvo_hw *hw, u32 offset, u16 data) {
    if (offset == 30 && data == 0xFF00) return ZUVO_STATUS_PHY_ERROR;
    return g_real_phy_write_m109(hw, offset, data);
}

TEST_F(OlderCard, AFailedPolarityReversalSequenceOfTheM109RestoresThePhy) {
    for (bool read_fails : {true, false}) {
        VEK_ADAPTER_HANDLE handle = Open(kM109, kFullFlags, R"(, "link_partner": {})");
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        g_real_phy_read = hw->phy.ops.read_reg;
        g_real_phy_write_m109 = hw->phy.ops.write_reg;
        if (read_fails) hw->phy.ops.read_reg = StatusReadFails;
        else hw->phy.ops.write_reg = SecondStepWriteFails;
        EXPECT_EQ(zuvo_polarity_reversal_workaround_m109(hw), ZUVO_STATUS_PHY_ERROR) << read_fails;
        hw->phy.ops.read_reg = g_real_phy_read;
        hw->phy.ops.write_reg = g_real_phy_write_m109;
        EXPECT_EQ(sim::m101_phy(kLocation).debug(0x19), 0u) << read_fails;
        TearDown();
    }
}

// ---- The m102 family's tuning that follows the link ----------------------------------------------------------------

// A YRD register of the page-select form (the whole number in register 31, then its low five bits).
void SetYrd(sim::Clause22Phy &phy, unsigned reg, uint16_t value) {
    phy.write(31, static_cast<uint16_t>(reg));
    phy.write(reg & 0x1F, value);
}
uint16_t PeekYrd(const sim::Clause22Phy &phy, unsigned reg) { return phy.peek(reg & 0x1F, reg >> 5); }

constexpr unsigned kCableLength[] = {0x1172, 0x1272, 0x1472, 0x1872}, kDsp[] = {0x1171, 0x1271, 0x1471, 0x1871};

// An m102 revision 2 on a 60 m cable (index 56: at least 50), reset, negotiating and through one link check.
zuvo_hw *LinkedOnALongCable(VEK_ADAPTER_HANDLE handle, sim::Clause22Phy &phy) {
    for (unsigned reg : kCableLength) SetYrd(phy, reg, 56 << 7);
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = AutonegSettings();
    EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->mac.get_link_status = true;
    (void)zuvo_check_for_link(hw);
    return hw;
}

TEST_F(OlderCard, ALongCableAt1000ClearsTheDspBitsAndLinkDownRestoresThem) {
    VEK_ADAPTER_HANDLE handle = Open(Card{"m102", "2D4A", "m102_rev2", 256}, kFullFlags, R"(, "link_partner": {})");
    ASSERT_NE(handle, nullptr);
    sim::Clause22Phy &phy = sim::m101_phy(kLocation);
    for (unsigned reg : kDsp) SetYrd(phy, reg, 0xC123);
    zuvo_hw *hw = LinkedOnALongCable(handle, phy);
    EXPECT_EQ(hw->phy.min_cable_length, 50u);
    for (unsigned reg : kDsp) EXPECT_EQ(PeekYrd(phy, reg), 0x0123) << std::hex << reg;
    EXPECT_EQ(zuvo_config_dsp_after_link_change_m102(hw, false), ZUVO_STATUS_SUCCESS);
    for (unsigned reg : kDsp) EXPECT_EQ(PeekYrd(phy, reg), 0x8123) << std::hex << reg;
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// A PHY write that fails the DSP restore on link down: the forced 1000 Mb/s set for the DSP writes does not stay,
// autonegotiation is restarted and the DSP access register holds its own value again.
s32 (*g_real_phy_write)(struct zuvo_hw *, u32, u16) = nullptr;
s32 DspRestoreFails(struct zuvo_hw *hw, u32 offset, u16 data) {
    if (offset == kDsp[0]) return ZUVO_STATUS_PHY_ERROR;
    return g_real_phy_write(hw, offset, data);
}

TEST_F(OlderCard, AFailedDspRestoreLeavesThePhyNegotiating) {
    VEK_ADAPTER_HANDLE handle = Open(Card{"m102", "2D4A", "m102_rev2", 256}, kFullFlags, R"(, "link_partner": {})");
    ASSERT_NE(handle, nullptr);
    sim::Clause22Phy &phy = sim::m101_phy(kLocation);
    zuvo_hw *hw = LinkedOnALongCable(handle, phy);
    ASSERT_EQ(hw->dev_spec._m102.dsp_config, zuvo_dsp_config_activated);
    SetYrd(phy, 0x2F5B, 0x0005);
    g_real_phy_write = hw->phy.ops.write_reg;
    hw->phy.ops.write_reg = DspRestoreFails;
    EXPECT_EQ(zuvo_config_dsp_after_link_change_m102(hw, false), ZUVO_STATUS_PHY_ERROR);
    hw->phy.ops.write_reg = g_real_phy_write;
    EXPECT_EQ(PeekYrd(phy, 0x2F5B), 0x0005);
    EXPECT_NE(phy.peek(0) & 0x1000, 0) << std::hex << phy.peek(0);  // autonegotiation on
}

TEST_F(OlderCard, IdleErrorsOnAShortCableSetTheFfe) {
    VEK_ADAPTER_HANDLE handle = Open(kM102, kFullFlags, R"(, "link_partner": {}, "faults": {"idle_errors": 2})");
    ASSERT_NE(handle, nullptr);
    sim::Clause22Phy &phy = sim::m101_phy(kLocation);
    for (unsigned reg : kCableLength) SetYrd(phy, reg, 40 << 7);  // sum 160: index 40, 40 m
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = AutonegSettings();
    EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    zuvo_hw *hw = _VekBrelHw(handle);
    hw->mac.get_link_status = true;
    (void)zuvo_check_for_link(hw);
    EXPECT_EQ(hw->phy.min_cable_length, 30u);
    EXPECT_EQ(PeekYrd(phy, 0x1F35), 0x0069);
    zuvo_ffe_config ffe = zuvo_ffe_config_enabled;
    EXPECT_EQ(zuvo_get_ffe_config_m102(hw, &ffe), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(ffe, zuvo_ffe_config_active);
}

// Without link and with a parallel-detection fault the TTL workaround alternates 2 and 0 and starts over after ten.
TEST_F(OlderCard, TheTtlWorkaroundAlternatesAndStartsOver) {
    VEK_ADAPTER_HANDLE handle = Open(Card{"m102", "2D4B", "m108", 256}, kFullFlags);
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    sim::Clause22Phy &phy = sim::m101_phy(kLocation);
    phy.write(6, 0x10);
    zuvo_set_ttl_workaround_state_m102(hw, true);
    std::vector<uint16_t> written;
    for (int call = 0; call < 12; ++call) {
        const size_t before = phy.writes().size();
        EXPECT_EQ(zuvo_yrd_ttl_workaround_m108(hw), ZUVO_STATUS_SUCCESS);
        for (size_t i = before; i < phy.writes().size(); ++i) {
            if (phy.writes()[i].reg == (0x1F33 & 0x1F) && phy.writes()[i].page == (0x1F33 >> 5))
                written.push_back(phy.writes()[i].value);
        }
    }
    const std::vector<uint16_t> expected = {2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 0, 2};
    EXPECT_EQ(written, expected);
}

// ---- Flash -------------------------------------------------------------------------------------------------------

class OlderFlash : public OlderCard {
  protected:
    static constexpr UINT32 kIoFlashFlag = 0x200;
    static constexpr UINT16 kAllows128k = 0x0200;  // NVM word 0x0F: the flash may be 128 KB
    static UINT8 Pattern(size_t at) { return static_cast<UINT8>(at * 7 + 3); }

    // A flash image of `bytes` in the pattern, the part `chip` behind the second memory BAR.
    VEK_ADAPTER_HANDLE OpenWithFlash(const Card &card, const char *chip, size_t bytes, UINT32 flags,
                                     const std::string &extra = "", bool io_bar = true) {
        flash_ = (std::filesystem::temp_directory_path() / ("zuvo-older-flash-" + std::to_string(::getpid()))).string();
        std::string image(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) image[i] = static_cast<char>(Pattern(i));
        std::ofstream(flash_, std::ios::binary).write(image.data(), static_cast<std::streamsize>(bytes));
        word0f_ = allowed_;
        bars_ = std::string(R"([{"type": "mem32", "size": "0x20000"}, )") +
                (io_bar ? R"({"type": "io", "size": "0x20"}, )" : "") + R"({"type": "mem32", "size": "0x80000"}])";
        return Open(card, flags, std::string(R"(, "flash": {"chip": ")") + chip + R"(", "image": ")" + flash_ + "\"}" + extra);
    }
    std::string FlashFile() const {
        std::ifstream in(flash_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override {
        OlderCard::TearDown();
        if (!flash_.empty()) std::filesystem::remove(flash_);
    }

    std::string flash_;
    UINT16 allowed_ = kAllows128k;  // NVM word 0x0F of the next card opened
};

// The parallel part at the second memory BAR of the m106 and m107 parts, the m103, m109 and m105: identified when
// opened with the flash flag, read in bytes, words and dwords through the window.
TEST_F(OlderFlash, TheParallelPartIsIdentifiedAndReadThroughItsWindow) {
    const Card cards[] = {kM106, kM106Rev3, Card{"m101", "2D47", "m107", 64}, Card{"m101", "2D48", "m107_rev3", 64},
                          kM103, kM109, kM105};
    for (const Card &card : cards) {
        SCOPED_TRACE(card.variant[0] ? card.variant : card.model);
        VEK_ADAPTER_HANDLE handle = OpenWithFlash(card, "toggle64k", 0x10000, kFullFlags,
                                                  card.model == std::string("m103") ? R"(, "media": "fiber")" : "");
        ASSERT_NE(handle, nullptr);
        UINT16 id = 0;
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
        EXPECT_EQ(id, 0xBFB4);
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, 0x10000u);
        UINT8 byte = 0;
        UINT16 word = 0;
        UINT32 dword = 0;
        EXPECT_EQ(VekReadFlash8(handle, 0x1235, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, Pattern(0x1235));
        EXPECT_EQ(VekReadFlash16(handle, 0x2002, &word), VEK_SUCCESS);
        EXPECT_EQ(word, Pattern(0x2002) | Pattern(0x2003) << 8);
        EXPECT_EQ(VekReadFlash32(handle, 0xFFFC, &dword), VEK_SUCCESS);
        EXPECT_EQ(dword, static_cast<UINT32>(Pattern(0xFFFC) | Pattern(0xFFFD) << 8 | Pattern(0xFFFE) << 16 |
                                             static_cast<UINT32>(Pattern(0xFFFF)) << 24));
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
        ReleaseAdaptersAndMachine(dir_);
    }
}

// In PCI-X mode the m105 reaches its part through the port pair at 0x80000 + the byte index: a word at index 5
// moves on ports +5 and +6, one at index 6 on +6 and +7, one at index 7 in two bytes; an image written through
// the ports lands in the part.
TEST_F(OlderFlash, TheM105ReachesItsFlashThroughTheIoPortPair) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(kM105, "toggle64k", 0x10000, kFullFlags, R"(, "pcie": false)");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->IsPciXMode);
    constexpr unsigned kIoBar = 1;
    for (const UINT32 index : {5u, 6u, 7u}) {
        UINT16 word = 0;
        EXPECT_EQ(VekReadFlash16(handle, index, &word), VEK_SUCCESS);
        EXPECT_EQ(word, Pattern(index) | Pattern(index + 1) << 8) << index;
        EXPECT_EQ(sim::register_peek(kLocation, kIoBar, 0), index == 7 ? 0x80008u : 0x80000u + index);
    }
    UINT32 dword = 0;
    EXPECT_EQ(VekReadFlash32(handle, 0x100, &dword), VEK_SUCCESS);
    EXPECT_EQ(dword & 0xFF, Pattern(0x100));
    std::vector<UINT8> image(256);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(0xA5 ^ i);
    EXPECT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    const std::string flash = FlashFile();
    ASSERT_EQ(flash.size(), 0x10000u);
    EXPECT_EQ(flash.substr(0, 256), std::string(image.begin(), image.end()));
    EXPECT_EQ(flash.substr(256), std::string(0x10000 - 256, '\xFF'));
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// Without an I/O BAR the I/O flash accessors fail and write no port.
TEST_F(OlderFlash, WithoutAnIoBarTheIoFlashAccessFailsWritingNothing) {
    VEK_ADAPTER_HANDLE handle =
        OpenWithFlash(kM105, "toggle64k", 0x10000, kFullFlags | kIoFlashFlag, R"(, "pcie": false)", false);
    ASSERT_NE(handle, nullptr);
    UINT8 byte = 0;
    // The part's id is asked through the ports as well: the identification fails, and its status is the answer.
    EXPECT_EQ(VekReadFlash8(handle, 3, &byte), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekWriteFlash8(handle, 3, 0), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(FlashFile()[3], static_cast<char>(Pattern(3)));
}

// The serial parts: the m101's on its CTRL and CTRL_EXT pins, the m102 family's behind FLA, identified by their
// serial id and read through the window.
TEST_F(OlderFlash, TheSerialPartsAreIdentifiedOnTheirLines) {
    const Card cards[] = {kM101, kM102, Card{"m102", "2D4A", "m102_rev2", 256}, Card{"m102", "2D4B", "m108", 256},
                          Card{"m102", "2D4C", "m108_rev2", 256}};
    for (const Card &card : cards) {
        SCOPED_TRACE(card.variant);
        VEK_ADAPTER_HANDLE handle = OpenWithFlash(card, "family128k", 0x20000, kFullFlags);
        ASSERT_NE(handle, nullptr);
        UINT16 id = 0;
        UINT32 size = 0;
        (void)VekGetFlashChipId(handle, &id);
        EXPECT_EQ(id, 0x20FD);  // the core table's entry of the 128 KB part
        (void)VekGetFlashSize(handle, &size);
        EXPECT_EQ(size, 0x20000u);
        UINT8 byte = 0;
        EXPECT_EQ(VekReadFlash8(handle, 0x1FFFF, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, Pattern(0x1FFFF));
        // An image written over the serial lines: the part's first sector holds it, the rest is as it was.
        std::vector<UINT8> image(300);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(0x5A ^ i);
        EXPECT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
        const std::string flash = FlashFile();
        ASSERT_EQ(flash.size(), 0x20000u);
        EXPECT_EQ(flash.substr(0, image.size()), std::string(image.begin(), image.end()));
        EXPECT_EQ(static_cast<UINT8>(flash[0x8000]), Pattern(0x8000));
        EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
        ReleaseAdaptersAndMachine(dir_);
    }
}


// The I/O accessors reach the flash at 0x80000 + index through the address port: an access that does not end
// inside the usable flash is refused before any port is touched, so the address never wraps into the registers.
TEST_F(OlderFlash, TheIoAccessorsStopAtTheEndOfTheFlash) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(kM105, "toggle64k", 0x10000, kFullFlags, R"(, "pcie": false)");
    ASSERT_NE(handle, nullptr);
    const UINT16 port = static_cast<UINT16>(handle->HardwareIoAddress);
    UINT16 word = 0;
    ASSERT_EQ(VekReadFlash16(handle, 5, &word), VEK_SUCCESS);
    EXPECT_EQ(VekReadPort32(port), 0x80005u);
    const UINT32 ctrl = Reg(handle, 0);
    struct Case {
        UINT32 index;
        unsigned width;
    };
    for (const Case c : {Case{0x10000, 1}, Case{0xFFFF, 2}, Case{0xFFFE, 4}, Case{0xFFFD, 4}, Case{0xFFF80000, 4},
                         Case{0xFFFFFFFF, 2}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.index << " width " << c.width);
        UINT8 byte = 0x11;
        UINT16 half = 0x1111;
        UINT32 dword = 0x11111111;
        const VEK_STATUS read = c.width == 1 ? VekReadFlash8(handle, c.index, &byte)
                                : c.width == 2 ? VekReadFlash16(handle, c.index, &half)
                                               : VekReadFlash32(handle, c.index, &dword);
        EXPECT_EQ(read, VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        const VEK_STATUS write = c.width == 1 ? VekWriteFlash8(handle, c.index, 0)
                                 : c.width == 2 ? VekWriteFlash16(handle, c.index, 0)
                                                : VekWriteFlash32(handle, c.index, 0x04000000);  // CTRL's reset bit
        EXPECT_EQ(write, VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        EXPECT_EQ(byte, 0x11);
        EXPECT_EQ(half, 0x1111);
        EXPECT_EQ(dword, 0x11111111u);
        EXPECT_EQ(VekReadPort32(port), 0x80005u);  // the address port as the last good access left it
    }
    UINT32 last = 0;
    EXPECT_EQ(VekReadFlash32(handle, 0xFFFC, &last), VEK_SUCCESS);
    EXPECT_EQ(last, Pattern(0xFFFC) | Pattern(0xFFFD) << 8 | Pattern(0xFFFE) << 16 | static_cast<UINT32>(Pattern(0xFFFF)) << 24);
    EXPECT_EQ(Reg(handle, 0), ctrl);
    const std::string flash = FlashFile();
    for (size_t at = 0; at < flash.size(); ++at) ASSERT_EQ(static_cast<UINT8>(flash[at]), Pattern(at)) << at;
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// EECD bits 5:4 open the parallel part to writes (10) and close it again (01); a byte written while they are
// closed never reaches the part, which the card logs as a violation.
TEST_F(OlderFlash, FlashWritesAreOpenOnlyBetweenEnableAndDisable) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(kM106, "toggle64k", 0x10000, kFullFlags);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x10u);
    EXPECT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x20u);
    EXPECT_EQ(VekFlashWriteDisable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x10u);
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
    EXPECT_EQ(VekWriteFlash8(handle, 0x5555, 0xAA), VEK_SUCCESS);
    EXPECT_EQ(sim::m101_log_problems(kLocation).size(), 1u);
    // The image writer opens and closes the part itself.
    const std::vector<UINT8> image(64, 0x42);
    EXPECT_EQ(VekWriteFlashImage(handle, const_cast<UINT8 *>(image.data()), 64, nullptr), VEK_SUCCESS);
    EXPECT_EQ(FlashFile().substr(0, 64), std::string(64, '\x42'));
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x10u);
    EXPECT_EQ(sim::m101_log_problems(kLocation).size(), 1u);
}

// The usable flash is the part's size, cut to what NVM word 0x0F allows (64 KB << bits 10:9) when the NVM is
// valid; an invalid NVM allows 64 KB.
TEST_F(OlderFlash, TheNvmLimitsTheUsableFlash) {
    struct Case {
        UINT16 word0f;
        bool unsealed;
        UINT32 usable;
    };
    for (const Case c : {Case{0x0000, false, 0x10000}, Case{0x0100, false, 0x10000}, Case{0x0200, false, 0x20000},
                         Case{0x0600, false, 0x20000}, Case{0x0200, true, 0x10000}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word0f << (c.unsealed ? " unsealed" : ""));
        allowed_ = c.word0f;
        unsealed_ = c.unsealed;
        VEK_ADAPTER_HANDLE handle = OpenWithFlash(kM102, "family128k", 0x20000, kFullFlags);
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.usable);
        VEK_FLASH_INFORMATION info{};
        EXPECT_EQ(VekGetFlashInfoStructure(handle, &info), VEK_SUCCESS);
        EXPECT_EQ(info.ActualFlashSize, 0x20000u);
        UINT8 byte = 0;
        EXPECT_EQ(VekReadFlash8(handle, c.usable - 1, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, Pattern(c.usable - 1));
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The image writer that keeps the part's first 8 KB (where the NVM of its generation lives) and the erase that
// spares them, on a serial part: the kept bytes are read first, sizes are compared without wrapping.
TEST_F(OlderFlash, TheKeptFirst8KbSurviveTheImageWriteAndTheErase) {
    allowed_ = 0x0600;  // 512 KB
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(kM102, "capacity512k", 0x80000, kFullFlags);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT8> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(0xA5 ^ i);
    for (const UINT32 size : {0x80000u - 8192 + 1, 0x80000u, 0xFFFFE000u, 0xFFFFF000u}) {
        EXPECT_EQ(_VekBrelOmbrickWriteFlashImage(handle, image.data(), size, nullptr), VEK_FLASH_IMAGE_IS_BAD) << size;
    }
    EXPECT_EQ(_VekBrelOmbrickWriteFlashImage(handle, nullptr, 16, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    std::string flash = FlashFile();
    for (size_t at = 0; at < flash.size(); ++at) ASSERT_EQ(static_cast<UINT8>(flash[at]), Pattern(at)) << at;

    EXPECT_EQ(_VekBrelOmbrickWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr),
              VEK_SUCCESS);
    flash = FlashFile();
    for (size_t at = 0; at < 8192; ++at) ASSERT_EQ(static_cast<UINT8>(flash[at]), Pattern(at)) << at;
    EXPECT_EQ(flash.substr(8192, image.size()), std::string(image.begin(), image.end()));

    EXPECT_EQ(_VekBrelOmbrickEraseFlashImage(handle), VEK_SUCCESS);
    flash = FlashFile();
    for (size_t at = 0; at < 8192; ++at) ASSERT_EQ(static_cast<UINT8>(flash[at]), Pattern(at)) << at;
    EXPECT_EQ(flash.substr(8192), std::string(0x80000 - 8192, '\xFF'));
    EXPECT_TRUE(sim::m101_log_problems(kLocation).empty());
}

// The image checksum: words 0-62 and the word at bytes 126-127 sum to 0xBABA.
TEST(Module0FlashImage, TheChecksumWordSealsTheFirst63Words) {
    EXPECT_EQ(_Vekm10xUpdateChecksumInImage(nullptr), 1u);
    struct Case {
        UINT16 fill;
        UINT16 checksum;
    };
    for (const Case c : {Case{0x0000, 0xBABA}, Case{0xFFFF, static_cast<UINT16>(0xBABA + 63)}}) {
        std::vector<UINT8> image(256, 0x77);
        for (size_t w = 0; w < 63; ++w) {
            image[2 * w] = static_cast<UINT8>(c.fill);
            image[2 * w + 1] = static_cast<UINT8>(c.fill >> 8);
        }
        EXPECT_EQ(_Vekm10xUpdateChecksumInImage(image.data()), VEK_SUCCESS);
        EXPECT_EQ(image[126] | image[127] << 8, c.checksum);
        EXPECT_EQ(image[128], 0x77);
    }
    // Words summing to 0xBABA already: a checksum of 0.
    std::vector<UINT8> image(128, 0);
    image[0] = 0xBA;
    image[1] = 0xBA;
    EXPECT_EQ(_Vekm10xUpdateChecksumInImage(image.data()), VEK_SUCCESS);
    EXPECT_EQ(image[126] | image[127] << 8, 0);
}

TEST_F(OlderCard, TheM108ScriptRunsItsWritesAndTheCorrectionStep) {
    VEK_ADAPTER_HANDLE handle = Open(Card{"m102", "2D4B", "m108", 256}, kFullFlags);
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    sim::Clause22Phy &phy = sim::m101_phy(kLocation);
    SetYrd(phy, 0x20D0, 0x1A50);  // fine 0x0A00, coarse 0x50
    EXPECT_EQ(zuvo_init_script_state_m102(hw, true), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_phy_init_script_m102(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(PeekYrd(phy, 0x1F71), 0xBD21);
    EXPECT_EQ(PeekYrd(phy, 0x2010), 0x0008);
    EXPECT_EQ(PeekYrd(phy, 0x20DC), 0x19C0);  // coarse 0x40, fine 0x0980
    EXPECT_EQ(PeekYrd(phy, 0x20DE), 0x0002);
}

// ---- Pieces without a caller: TBI statistics, m102 tuning and workarounds ---------------------------------------

TEST(OlderFamilies, TbiStatisticsMoveTheFrameAndStopAtZero) {
    zuvo_hw hw{};
    hw.mac.type = zuvo_m109;
    zuvo_set_tbi_compatibility_m109(&hw, true);
    zuvo_set_tbi_sbp_m109(&hw, true);
    zuvo_hw_stats stats{};
    stats.crcerrs = 1;
    stats.prc127 = 1;
    u8 unicast[6] = {0x02, 0, 0, 0, 0, 1};
    zuvo_tbi_adjust_stats_m109(&hw, &stats, 65, unicast, 1522);
    EXPECT_EQ(stats.crcerrs, 0u);
    EXPECT_EQ(stats.gprc, 1u);
    EXPECT_EQ(stats.gorc, 64u);
    EXPECT_EQ(stats.prc64, 1u);
    EXPECT_EQ(stats.prc127, 0u);
    // Counters at 0 stay there; a frame length of 0 changes nothing.
    zuvo_tbi_adjust_stats_m109(&hw, &stats, 65, unicast, 1522);
    EXPECT_EQ(stats.crcerrs, 0u);
    EXPECT_EQ(stats.prc127, 0u);
    const zuvo_hw_stats before = stats;
    zuvo_tbi_adjust_stats_m109(&hw, &stats, 0, unicast, 1522);
    EXPECT_EQ(std::memcmp(&before, &stats, sizeof stats), 0);
    // The m105 has no workaround.
    hw.mac.type = zuvo_m105;
    EXPECT_FALSE(zuvo_tbi_compatibility_enabled_m109(&hw));
}

// The rev 2 parts' D3 low-power link-up: a failed read of the power register writes nothing.
namespace lplu {
int writes = 0;
s32 FailingRead(zuvo_hw *, u32, u16 *) { return ZUVO_STATUS_PHY_ERROR; }
s32 CountingWrite(zuvo_hw *, u32, u16) {
    ++writes;
    return ZUVO_STATUS_SUCCESS;
}
}  // namespace lplu

TEST(OlderFamilies, AFailedReadOfThePowerRegisterWritesNothing) {
    zuvo_hw hw{};
    hw.mac.type = zuvo_m102_rev_2;
    hw.phy.autoneg_advertised = 0x2F;
    hw.phy.ops.read_reg = lplu::FailingRead;
    hw.phy.ops.write_reg = lplu::CountingWrite;
    for (bool active : {true, false}) {
        lplu::writes = 0;
        EXPECT_EQ(zuvo_set_d3_lplu_state_m102(&hw, active), ZUVO_STATUS_PHY_ERROR);
        EXPECT_EQ(lplu::writes, 0);
    }
}

TEST(OlderFamilies, TheCableLengthIndexFollowsTheSum) {
    struct Case {
        u16 indexes[4];
        u16 table_index;  // (sum - minimum) / 3 below a sum of 200, sum / 4 from 200 on
        s32 status;
    };
    const Case cases[] = {{{40, 40, 40, 30}, 40, ZUVO_STATUS_SUCCESS},
                          {{60, 60, 60, 60}, 60, ZUVO_STATUS_SUCCESS},
                          {{60, 0, 60, 60}, 0, ZUVO_STATUS_PHY_ERROR},  // no reading
                          {{60, 127, 60, 60}, 0, ZUVO_STATUS_PHY_ERROR}};
    static const Case *current = nullptr;
    for (const Case &c : cases) {
        current = &c;
        zuvo_hw hw{};
        hw.phy.ops.read_reg = [](zuvo_hw *, u32 reg, u16 *value) {
            static constexpr u32 regs[] = {0x1172, 0x1272, 0x1472, 0x1872};
            for (int i = 0; i < 4; ++i) {
                if (regs[i] == reg) *value = static_cast<u16>(current->indexes[i] << 7);
            }
            return ZUVO_STATUS_SUCCESS;
        };
        EXPECT_EQ(zuvo_get_cable_length_yrd_m102(&hw), c.status);
        if (c.status != ZUVO_STATUS_SUCCESS) continue;
        const u16 length = zuvo_yrd_cable_length_table[c.table_index];
        EXPECT_EQ(hw.phy.min_cable_length, length - 10);
        EXPECT_EQ(hw.phy.max_cable_length, length + 10);
    }
}

TEST(OlderFamilies, TheM108FifoHeadAdvancesByTheAlignedLength) {
    zuvo_hw hw{};
    hw.mac.type = zuvo_m108;
    hw.dev_spec._m102.tx_fifo_size = 0x4000;
    zuvo_update_tx_fifo_head_m108(&hw, 1500);
    EXPECT_EQ(hw.dev_spec._m102.tx_fifo_head, 1520u);
    hw.mac.type = zuvo_m102;
    zuvo_update_tx_fifo_head_m108(&hw, 1500);
    EXPECT_EQ(hw.dev_spec._m102.tx_fifo_head, 1520u);
}

}  // namespace

}  // namespace module0_zuvo_older_test
