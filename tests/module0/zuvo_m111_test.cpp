// The m111 family and the m130lan opened through module 0 on their simulated cards ("m111", "m130lan"): NVM words
// with the forced bits, the flash commit, the inter-port semaphore of a pair, reset, start and link, the
// interconnect's speed settings, the serdes state machine, the semaphore time-outs and the faults mended on the way;
// the EEPROM detection on parts of either address width, and transmit queue 1 behind its arbitration bit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interconnect.h"
#include "m111.h"
#include "mdio_phy.h"
#include "module0.h"
#include "pci.h"
#include "ring_engine.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmodules.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_osdep.h"
#include "nvm_seal.h"

namespace module0_zuvo_m111_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000, kFullFlags = 0xF0000000;
constexpr UINT32 kFlashBytes = 0x20000;  // the "family128k" part: chip erase 0xC7

// Address 02:A1:E5:07:00:00, word 0x23 marked checksum-fixed, FLOP's device erase 0xC7, words 0x00-0x3F sealed.
std::vector<UINT16> Image(size_t words, UINT16 word11 = 0x00C7, UINT16 word0f = 0) {
    std::vector<UINT16> image(words, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0xA102;
    image[1] = 0x07E5;
    image[5] = 0x1234;
    image[0x0F] = word0f;
    image[0x11] = word11;
    image[0x23] = 0x8000;
    testsupport::Seal(image, 0x3F);
    return image;
}

std::string Bytes(const std::vector<UINT16> &words, size_t size) {
    std::string bytes(size, '\xFF');
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<char>(words[i]);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

struct Card {
    const char *model, *device, *variant;
    bool flash;
};

class M111Card : public ::testing::Test {
  protected:
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // One card at 07:00 with `functions` functions, `extra` keys each; opens the first `opened` with `flags`.
    std::vector<VEK_ADAPTER_HANDLE> Open(const Card &card, UINT32 flags, const std::string &extra = "",
                                         unsigned functions = 1, unsigned opened = 1) {
        dir_ = (std::filesystem::temp_directory_path() / ("zuvo-m111-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        std::vector<UINT16> words = Image(card.flash ? 2048 : eeprom_words_, word11_, word0f_);
        if (bad_checksum_) words[0x3F] = static_cast<UINT16>(words[0x3F] + 2);  // its low bit left clear
        image_ = Bytes(words, card.flash ? chip_bytes_ : 2 * eeprom_words_);
        std::ofstream(nvm_, std::ios::binary).write(image_.data(), static_cast<std::streamsize>(image_.size()));
        // A part beside the EEPROM: erased.
        const std::string part = dir_ + "/flash.bin";
        if (beside_eeprom_) {
            std::string erased(chip_bytes_, '\xFF');
            erased.replace(0, part_start_.size(), part_start_);
            std::ofstream(part, std::ios::binary).write(erased.data(), static_cast<std::streamsize>(erased.size()));
        }
        const std::string flash_key = R"(, "flash": {"chip": ")" + chip_ + R"(", "image": ")" +
                                      (card.flash ? nvm_ : part) + "\"}";
        std::string list;
        for (unsigned f = 0; f < functions; ++f) {
            list += std::string(f ? ", " : "") + R"({"location": "0000:07:00.)" + std::to_string(f) +
                    R"(", "vendor": "C41A", "device": ")" + card.device + R"(", "model": ")" + card.model + "\"" +
                    (card.variant[0] ? std::string(R"(, "variant": ")") + card.variant + "\"" : "") +
                    (card.flash ? flash_key : R"(, "nvm": ")" + nvm_ + "\"" + (beside_eeprom_ ? flash_key : "")) +
                    (window_.empty() ? "" : R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": ")" +
                                                window_ + "\"}]") +
                    extra + "}";
        }
        sim::load_machine(R"({"functions": [)" + list + "]}");
        ConnectFresh();
        std::vector<VEK_ADAPTER_HANDLE> handles;
        for (unsigned f = 0; f < opened; ++f) {
            VEK_ADAPTER_HANDLE handle = nullptr;
            EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, f), nullptr, &handle, flags), VEK_SUCCESS);
            handles.push_back(handle);
        }
        return handles;
    }

    std::string NvmFile() const {
        std::ifstream in(nvm_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static UINT16 Word(const std::string &bytes, size_t word) {
        return static_cast<UINT16>(static_cast<UINT8>(bytes[2 * word]) | static_cast<UINT8>(bytes[2 * word + 1]) << 8);
    }
    // Words 0x00 to 0x3F added up: 0xBABA when the checksum holds.
    static UINT16 Sum(const std::string &bytes) {
        UINT16 sum = 0;
        for (size_t w = 0; w <= 0x3F; ++w) sum = static_cast<UINT16>(sum + Word(bytes, w));
        return sum;
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    static size_t Violations(const char *location = "0000:07:00.0") {
        const std::vector<std::string> problems = sim::m111_log_problems(location);
        for (const std::string &line : problems) ADD_FAILURE() << line;
        return problems.size();
    }

    std::string dir_, nvm_, image_;
    size_t eeprom_words_ = 256;  // an EEPROM card's part: 8 address bits up to 256 words, else 16
    bool bad_checksum_ = false;  // word 0x3F off by two
    UINT16 word11_ = 0x00C7;     // the flash parts' erase opcodes (FLOP bits 15:0): sector << 8 | device
    UINT16 word0f_ = 0;          // initialisation control 2 (bits 10:8: the flash the NVM allows, 64 KB << n)
    std::string chip_ = "family128k";
    size_t chip_bytes_ = kFlashBytes;
    bool beside_eeprom_ = false;  // the m111 and m130lan: a flash part beside the EEPROM, erased
    std::string part_start_;      // ... but for its first bytes
    std::string window_;          // the size of a second memory BAR, the flash window ("": none)
};

const Card kM111{"m111", "2D4D", "", false}, kM112{"m111", "2D4E", "m112", false},
    kM113Eeprom{"m111", "2D4F", "m113", false}, kM113Flash{"m111", "2D4F", "m113", true},
    kM114{"m111", "2D50", "m114", false}, kM114Flash{"m111", "2D50", "m114", true},
    kM130lan{"m130lan", "2D52", "", false};

// ---- NVM: the image as it is, the forced bits, the flash commit ---------------------------------------------------

TEST_F(M111Card, WordsReadAsInTheImageAndWritesKeepTheForcedBits) {
    struct Case {
        const Card &card;
        UINT32 word;
        UINT16 written, stored;
    };
    const Case cases[] = {
        {kM111, 0x1B, 0xFFFF, 0xFC3F},       {kM114Flash, 0x1B, 0xFFFF, 0xFFBF}, {kM113Flash, 0x4A, 0xFFFF, 0xFFDF},
        {kM113Eeprom, 0x4A, 0xFFFF, 0xFFFF}, {kM112, 0x19, 0x0000, 0x1000},      {kM130lan, 0x1B, 0xFFFF, 0xFC3F},
        {kM130lan, 0x19, 0x0000, 0x1000},    {kM114, 0x18, 0x5A5A, 0x5A5A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card.device) + c.card.variant + (c.card.flash ? " flash" : "") + " word " +
                     std::to_string(c.word));
        VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 5, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x1234);
        EXPECT_EQ(VekWriteEeprom16(handle, c.word, c.written), VEK_SUCCESS);
        ASSERT_EQ(VekReadEeprom16(handle, c.word, &value), VEK_SUCCESS);
        EXPECT_EQ(value, c.stored);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

// The EEPROM detection of a card whose first section does not sum up (and every forced detection) finds the
// part's address width by trial writes to its last word. Whatever the part, its protection and its lost writes,
// every word stays as it was; a healthy part is then read with its own width. Before the mends the trial with 16
// address bits ran first and reached an 8-bit part as an address byte and data (words 0x3C and 0x3F changed), and
// on the m113 and m114 the size probe's put-back to word 0x7FFF, beyond EEWR's word field, set bit 0 of the word
// it reached (a 64-word part's checksum word).
bool Eewr(const Card &card) { return &card == &kM113Eeprom || &card == &kM114; }

TEST_F(M111Card, EepromDetectionLeavesEveryWordOnPartsOfEitherWidth) {
    struct Case {
        const Card &card;
        size_t words;
        const char *faults;
    };
    std::vector<Case> cases;
    for (const Card *card : {&kM111, &kM112, &kM113Eeprom, &kM114, &kM130lan}) {
        for (size_t words : {64u, 256u, 512u}) {
            if (words == 64 && !Eewr(*card)) continue;
            for (const char *faults : {"", R"("write_protect": true)", R"("drop_write": 1)"}) {
                cases.push_back({*card, words, faults});
            }
        }
    }
    for (const Case &c : cases) {
        for (bool bad_checksum : {true, false}) {
            SCOPED_TRACE(std::string(c.card.device) + c.card.variant + " " + std::to_string(c.words) + " words " +
                         c.faults + (bad_checksum ? " bad checksum" : ""));
            eeprom_words_ = c.words;
            bad_checksum_ = bad_checksum;
            const std::string faults = c.faults[0] ? std::string(R"(, "faults": {)") + c.faults + "}" : "";
            VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags, faults)[0];
            ASSERT_NE(handle, nullptr);
            UINT8 mac[6] = {};
            (void)VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac);  // the first detection
            EXPECT_EQ(VekManuallyDetectEeprom(handle), VEK_SUCCESS);            // and a forced one
            const std::string after = NvmFile();
            for (size_t w = 0; w < c.words; ++w) {
                EXPECT_EQ(Word(after, w), Word(image_, w)) << "word " << w;
            }
            if (c.faults[0] == '\0') {
                // The m113 and m114 write through EEWR, which addresses the part itself: their 16-bit trial comes
                // first.
                EXPECT_EQ(handle->EepromInfo.AddressBits, Eewr(c.card) || c.words > 256 ? 16 : 8);
                UINT16 value = 0;
                EXPECT_EQ(VekReadEeprom16(handle, 5, &value), VEK_SUCCESS);
                EXPECT_EQ(value, 0x1234);
            }
            EXPECT_EQ(Violations(), 0u);
            TearDown();
        }
    }
}

TEST_F(M111Card, TheChecksumUpdateCommitsTheShadowRamToTheFlash) {
    for (const Card &card : {kM113Flash, kM114Flash}) {
        SCOPED_TRACE(card.variant);
        VEK_ADAPTER_HANDLE handle = Open(card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
        EXPECT_EQ(Word(NvmFile(), 0x30), 0);  // in the shadow RAM only
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const std::string chip = NvmFile();
        EXPECT_EQ(Word(chip, 0x30), 0x4321);
        EXPECT_EQ(Sum(chip), 0xBABA);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

TEST_F(M111Card, AFlashUpdateThatNeverEndsFailsAfterTwoSecondsAndLeavesTheChip) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags, R"(, "faults": {"flash_update_stuck": true})")[0];
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
    const uint64_t start = sim::now_ns();
    EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 2000'000'000u);
    EXPECT_EQ(NvmFile(), image_);
}

// A locked size word is rewritten by the firmware, which runs a patch placed at words 512-579 with words 0xF8 and
// 0x3F as its arguments. When the firmware never takes the request (FWSM bit 0 stays set) the update fails and every
// word is as it was: before the mend the patch and its arguments stayed in the NVM; and an erase whose size word
// was never written reported success, the later words' writes hiding the failure.
TEST_F(M111Card, ASizeWordTheFirmwareNeverTakesLeavesTheNvmAsItWasAndFailsTheUpdateAndTheErase) {
    eeprom_words_ = 1024;  // size field 4: 0x1000 in word 0x12, which holds 0
    const std::string stuck = R"(, "firmware": {"fwsm": "0x1"})";
    VEK_ADAPTER_HANDLE handle = Open(kM111, kToolFlags, stuck)[0];
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(_VekBrelIsEepromSizeWordReadOnly(handle));
    BOOLEAN updated = TRUE;
    EXPECT_EQ(VekUpdateEepromSizeWord(handle, nullptr, 0, &updated), VEK_WRITING_OF_EEPROM_SIZE_FAILED);
    EXPECT_FALSE(updated);
    EXPECT_EQ(NvmFile(), image_);
    EXPECT_EQ(VekEraseEepromImage(handle), VEK_WRITING_OF_EEPROM_SIZE_FAILED);
    EXPECT_EQ(Word(NvmFile(), 0x12), 0);
    EXPECT_EQ(Violations(), 0u);
}

// An image written into a buffer brings its size word in line in the image alone: an image too short to hold the
// word leaves the NVM (and the locked word's firmware procedure) alone, and a read-only open brings the image's
// word in line as a writable one does.
TEST_F(M111Card, AnImageIntoABufferChangesNothingOnTheAdapterAndItsSizeWordFollowsThePart) {
    eeprom_words_ = 1024;  // size field 4: 0x1000 in word 0x12, which holds 0
    struct Case {
        const char *name;
        UINT32 flags, words;
    };
    const Case cases[] = {{"short image", kToolFlags, 0x10},
                          {"read-only", kToolFlags | VEK_INIT_FLAG_NVM_READ_ONLY, 0x40},
                          {"writable", kToolFlags, 0x40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VEK_ADAPTER_HANDLE handle = Open(kM111, c.flags)[0];
        ASSERT_NE(handle, nullptr);
        std::vector<UINT16> image(c.words);
        for (UINT32 k = 0; k < c.words; ++k) image[k] = Word(image_, k);
        std::vector<UINT16> buffer(c.words, 0xABCD);
        EXPECT_EQ(VekWriteEepromImageToBuffer(handle, image.data(), c.words, TRUE, buffer.data(), c.words), VEK_SUCCESS);
        if (c.words > 0x12) {
            EXPECT_EQ(buffer[0x12], 0x1000);
        }
        EXPECT_EQ(buffer[0], image[0]);
        EXPECT_EQ(NvmFile(), image_);
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The second port of a pair finds the first port's mark and leaves the inter-port semaphore alone.
TEST_F(M111Card, TheSecondPortOfAPairLeavesTheInterPortBitAsTheFirstLeftIt) {
    const std::vector<VEK_ADAPTER_HANDLE> handles = Open(kM112, kToolFlags, "", 2, 1);
    ASSERT_NE(handles[0], nullptr);
    EXPECT_EQ(Reg(handles[0], 0x5B58) & 0x2, 0x2u);
    EXPECT_EQ(Reg(handles[0], 0x5B50) & 0x1, 0u);  // the first port's set-up cleared it; this read takes it
    VEK_ADAPTER_HANDLE second = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 1), nullptr, &second, kToolFlags), VEK_SUCCESS);
    EXPECT_EQ(Reg(second, 0x5B50) & 0x1, 0x1u);
}

// ---- Reset, start and link -------------------------------------------------------------------------------------------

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

// Every semaphore free: SWSM's two bits (the read takes bit 0 only when it finds it clear), MDIO ownership, the
// software/firmware bits.
void ExpectSemaphoresFree(VEK_ADAPTER_HANDLE handle, bool m130lan) {
    UINT32 value = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, 0x5B50, &value), VEK_SUCCESS);
    EXPECT_EQ(value & 0x3, 0u);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B50, 0), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x0F00, &value), VEK_SUCCESS);
    EXPECT_EQ(value & 0x20, 0u);
    if (m130lan) {
        ASSERT_EQ(VekReadMacRegister32(handle, 0x5B5C, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0u);
    }
}

TEST_F(M111Card, ResetAndStartLeaveTheSemaphoresFreeAndTheFixedBitsSetAndTheLinkComesUp) {
    struct Case {
        const Card &card;
        UINT32 tarc0, tarc1_mask, tarc1, gcr;  // TARC0 bits 30:20, TARC1 under its mask, GCR bits 27 and 22
    };
    const Case cases[] = {
        {kM111, 0x07800000, 0x77400000, 0x17400000, 0},
        {kM113Eeprom, 0, 0, 0, 0x08000000},
        {kM114, 0x04000000, 0, 0, 0x08400000},
        {kM130lan, 0, 0x10000000, 0x10000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card.device) + c.card.variant);
        VEK_ADAPTER_HANDLE handle = Open(c.card, kFullFlags, R"(, "link_partner": {})")[0];
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        const bool m130lan = c.card.model == std::string("m130lan");
        ExpectSemaphoresFree(handle, m130lan);
        EXPECT_EQ(Reg(handle, 0x3840) & 0x7FF00000, c.tarc0);
        EXPECT_EQ(Reg(handle, 0x3940) & c.tarc1_mask, c.tarc1);
        EXPECT_EQ(Reg(handle, 0x5B00) & 0x08400000, c.gcr);
        EXPECT_EQ(Reg(handle, 0x3828) & 0x017F0000, 0x01410000u);
        VEK_LINK_SETTINGS settings = AutonegSettings();
        EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
        ExpectSemaphoresFree(handle, m130lan);
        EXPECT_EQ(Violations(), 0u) << sim::m111_log_problems("0000:07:00.0")[0];
        TearDown();
    }
}

// ---- The m130lan's interconnect follows the link; cable length ---------------------------------------------------

TEST_F(M111Card, TheInterconnectFollowsTheLinkSpeedAndDuplex) {
    struct Case {
        const char *abilities;
        UINT16 half_duplex_register;
        UINT32 gap;
        UINT16 phy_6192_bit;
    };
    const Case cases[] = {{"0x2F", 0x0000, 8, 0}, {"0x04", 0x0004, 9, 0x0800}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.abilities);
        VEK_ADAPTER_HANDLE handle =
            Open(kM130lan, kFullFlags, std::string(R"(, "link_partner": {"abilities": ")") + c.abilities + "\"}")[0];
        ASSERT_NE(handle, nullptr);
        VEK_LINK_SETTINGS settings = AutonegSettings();
        EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        u16 speed = 0, duplex = 0;
        EXPECT_EQ(zuvo_get_speed_and_duplex(_VekBrelHw(handle), &speed, &duplex), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(sim::m130lan_interconnect("0000:07:00.0").peek(0x10), c.half_duplex_register);
        EXPECT_EQ(Reg(handle, 0x0410) & 0x3FF, c.gap);
        EXPECT_EQ(sim::m111_phy("0000:07:00.0").peek(16, 193) & 0x0800, c.phy_6192_bit);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

TEST_F(M111Card, TheCableLengthOfIndexFiveIsSixtyTo255) {
    VEK_ADAPTER_HANDLE handle = Open(kM130lan, kFullFlags, R"(, "cable_index": 5)")[0];
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    ASSERT_EQ(zuvo_get_cable_length(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->phy.min_cable_length, 60);
    EXPECT_EQ(hw->phy.max_cable_length, 255);
    EXPECT_EQ(hw->phy.cable_length, 157);
}

// ---- Serdes: forced up without /C/, back to autonegotiation when /C/ comes ---------------------------------------------

TEST_F(M111Card, ASerdesPortWithoutConfigurationWordsIsForcedUpAndNegotiatesWhenTheyCome) {
    const Card serdes{"m111", "2DA3", "", false};
    VEK_ADAPTER_HANDLE handle =
        Open(serdes, kFullFlags, R"(, "media": "serdes", "link_partner": {"autoneg_from_ms": 60000})")[0];
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    ASSERT_EQ(hw->phy.media_type, zuvo_media_type_internal_serdes);
    hw->mac.serdes_link_state = zuvo_serdes_link_down;
    EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->mac.serdes_link_state, zuvo_serdes_link_autoneg_progress);
    EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->mac.serdes_link_state, zuvo_serdes_link_forced_up);
    EXPECT_TRUE(hw->mac.serdes_has_link);
    EXPECT_EQ(Reg(handle, 0x0000) & 0x41, 0x41u);
    EXPECT_EQ(Reg(handle, 0x0178) & 0x80000000, 0u);
    sim::advance_ns(60'000'000'000);  // the partner starts sending /C/
    EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw->mac.serdes_link_state, zuvo_serdes_link_autoneg_progress);
    EXPECT_FALSE(hw->mac.serdes_has_link);
    EXPECT_EQ(Reg(handle, 0x0000) & 0x40, 0u);
}

// Module 0's link state checks the serdes link twice in a row, the second time with the link flag cleared. With a
// partner whose negotiation takes 1.5 virtual seconds the port comes up and stays up: TXCW written again with the
// same autonegotiation bit does not start the negotiation over.
TEST_F(M111Card, ASerdesPortNegotiatesWithAPartnerWhileItsLinkIsPolled) {
    const Card serdes{"m111", "2DA3", "", false};
    VEK_ADAPTER_HANDLE handle = Open(serdes, kFullFlags, R"(, "media": "serdes", "link_partner": {})")[0];
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    ASSERT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
    hw->mac.serdes_link_state = zuvo_serdes_link_down;
    unsigned polls = 0;
    for (; polls < 40 && hw->mac.serdes_link_state != zuvo_serdes_link_autoneg_complete; ++polls) {
        EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        hw->mac.serdes_has_link = false;
        EXPECT_EQ(zuvo_check_for_link(hw), ZUVO_STATUS_SUCCESS);
        sim::advance_ns(100'000'000);
    }
    EXPECT_EQ(hw->mac.serdes_link_state, zuvo_serdes_link_autoneg_complete);
    EXPECT_TRUE(hw->mac.serdes_has_link);
    EXPECT_LT(polls, 20u);  // within two seconds
    EXPECT_NE(Reg(handle, 0x0008) & 0x2, 0u);
}

// ---- Transmit queues -------------------------------------------------------------------------------------------------

// These MACs have no queue enable bit: transmit queue 1 runs only while bit 10 of its arbitration word (0x3940) is
// set. A tail written before the bit sends nothing; written again with the bit set, the frame leaves; with the bit
// cleared again the next descriptor waits.
TEST_F(M111Card, TransmitQueueOneFollowsItsArbitrationBit) {
    for (const Card *card : {&kM112, &kM130lan}) {
        SCOPED_TRACE(card->model);
        VEK_ADAPTER_HANDLE handle = Open(*card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        size_t sent_on_1 = 0, sent_elsewhere = 0;
        sim::m111_rings("0000:07:00.0").subscribe([&](const sim::RingEngine::FrameEvent &e) {
            if (e.kind == sim::RingEngine::FrameEvent::Kind::Sent) ++(e.queue == 1 ? sent_on_1 : sent_elsewhere);
        });
        auto set = [handle](UINT32 offset, UINT32 value) {
            EXPECT_EQ(VekWriteMacRegister32(handle, offset, value), VEK_SUCCESS);
        };
        // A ring of eight legacy descriptors and a 60-byte frame in DMA memory, each descriptor end of packet,
        // insert FCS and report status.
        const uint64_t ring = sim::dma_arena().physical_base + 0x100000, buffer = ring + 0x1000;
        std::memset(sim::dma_memory(buffer, 60), 0x5A, 60);
        for (unsigned slot = 0; slot < 8; ++slot) {
            const UINT32 d[4] = {static_cast<UINT32>(buffer), static_cast<UINT32>(buffer >> 32), 60u | 0x0B000000u, 0};
            std::memcpy(sim::dma_memory(ring + 16 * slot, 16), d, 16);
        }
        set(0x3900, static_cast<UINT32>(ring));
        set(0x3904, static_cast<UINT32>(ring >> 32));
        set(0x3908, 128);
        set(0x3910, 0);
        set(0x3918, 0);
        set(0x3940, 0);
        set(0x0400, Reg(handle, 0x0400) | 0x2);  // the transmit unit on
        set(0x3918, 1);
        EXPECT_EQ(sent_on_1, 0u);
        EXPECT_EQ(Reg(handle, 0x3910), 0u);
        set(0x3940, 0x400);
        set(0x3918, 1);
        EXPECT_EQ(sent_on_1, 1u);
        EXPECT_EQ(Reg(handle, 0x3910), 1u);
        set(0x3940, 0);
        set(0x3918, 2);
        EXPECT_EQ(sent_on_1, 1u);
        EXPECT_EQ(Reg(handle, 0x3910), 1u);
        EXPECT_EQ(sent_elsewhere, 0u);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

// The xk pages only its registers from 16 on: with another page selected in register 22, a write of register 0
// (the loopback and link set-up) still reaches the control register, while register 21 of page 2 stays apart from
// page 0's. The m113's m88 pages them all.
TEST_F(M111Card, TheXkKeepsRegisters0To15OnEveryPage) {
    const struct {
        const Card *Which;
        bool LowUnpaged;
    } cases[] = {{&kM114, true}, {&kM113Eeprom, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Which->variant);
        ASSERT_NE(Open(*c.Which, kToolFlags)[0], nullptr);
        sim::Clause22Phy &phy = sim::m111_phy("0000:07:00.0");
        phy.write(22, 2);
        phy.write(21, 0x0006);
        phy.write(0, 0x4140);
        EXPECT_EQ(phy.read(0), 0x4140);
        phy.write(22, 0);
        EXPECT_NE(phy.read(21), 0x0006);
        EXPECT_EQ(phy.read(0) == 0x4140, c.LowUnpaged);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

// ---- Semaphore and configuration time-outs ----------------------------------------------------------------------------

TEST_F(M111Card, FirmwareHoldingThePhyMakesAPhyReadFailAfter250Ms) {
    VEK_ADAPTER_HANDLE handle = Open(kM130lan, kToolFlags, R"(, "faults": {"firmware_holds": 2})")[0];
    ASSERT_NE(handle, nullptr);
    const uint64_t start = sim::now_ns();
    UINT16 value = 0;
    EXPECT_NE(VekReadPhyRegister16(handle, 2, &value), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 250'000'000u);
    EXPECT_LT(sim::now_ns() - start, 300'000'000u);
}

TEST_F(M111Card, AConfigurationThatNeverCompletesMakesThePhyResetFailAfter100Ms) {
    VEK_ADAPTER_HANDLE handle = Open(kM111, kFullFlags, R"(, "faults": {"cfg_done_stuck": true})")[0];
    ASSERT_NE(handle, nullptr);
    const uint64_t start = sim::now_ns();
    EXPECT_NE(VekResetPhy(handle), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 100'000'000u);
}

// ---- Faults mended ------------------------------------------------------------------------------------------------------

// The release of a software/firmware bit tries the hardware semaphore as often as the acquire does, then gives the
// bit back without it rather than spinning for ever.
TEST_F(M111Card, ReleasingAResourceWithoutTheHardwareSemaphoreEndsAndClearsTheBit) {
    VEK_ADAPTER_HANDLE handle = Open(kM130lan, kToolFlags, R"(, "faults": {"smbi_stuck": true})")[0];
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B50, 0x2), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B5C, 0x2), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B50, 0x0), VEK_SUCCESS);
    const uint64_t start = sim::now_ns();
    zuvo_release_swfw_sync_m130lan(_VekBrelHw(handle), 0x2);
    EXPECT_EQ(Reg(handle, 0x5B5C) & 0x2, 0u);
    EXPECT_GE(sim::now_ns() - start, 250'000'000u);   // 50 attempts, 5 ms apart
    EXPECT_LT(sim::now_ns() - start, 2'000'000'000u);
}

// Interconnect register numbers above 31 and GGm125 pages the page-select register cannot hold are refused
// before anything is accessed; numbers in range select their page through register 22 (registers 0-29) or 29.
TEST_F(M111Card, OutOfRangeInterconnectAndPhyNumbersAreRefusedUntouched) {
    VEK_ADAPTER_HANDLE handle = Open(kM130lan, kFullFlags)[0];
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    const size_t log_lines = sim::m111_log("0000:07:00.0").size();
    const size_t phy_writes = sim::m111_phy("0000:07:00.0").writes().size();
    u16 data = 0x5A5A;
    EXPECT_EQ(zuvo_write_dvnl_reg_m130lan(hw, 32, 0x1234), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_read_dvnl_reg_m130lan(hw, 0x3F, &data), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_read_phy_reg_ggm125_m130lan(hw, 0x10000u << 5, &data), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_write_phy_reg_ggm125_m130lan(hw, (0x10001u << 5) | 16, 0), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(data, 0x5A5A);
    EXPECT_EQ(sim::m111_log("0000:07:00.0").size(), log_lines);
    EXPECT_EQ(sim::m111_phy("0000:07:00.0").writes().size(), phy_writes);
    struct Case {
        u32 number;
        unsigned select, page;
    };
    for (const Case c : {Case{6192, 22, 193}, Case{94, 29, 2}, Case{186, 22, 5}}) {
        ASSERT_EQ(zuvo_read_phy_reg_ggm125_m130lan(hw, c.number, &data), ZUVO_STATUS_SUCCESS);
        const auto &writes = sim::m111_phy("0000:07:00.0").writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), (sim::Clause22Phy::Write{0, c.select, static_cast<uint16_t>(c.page)})) << c.number;
    }
    EXPECT_EQ(Violations(), 0u);
}

// ---- Register helpers: the management VLAN, LED on, LPLU outside D0, the fixed bits, the LAA entry -----------------

TEST_F(M111Card, TheVlanTableKeepsOnlyTheManagementVlanOfTheM113AndM114) {
    struct Case {
        const Card &card;
        u16 vlan;
        UINT32 word3;
    };
    // VLAN 100: word 3, bit 4. The m111 family's older types keep no management VLAN.
    const Case cases[] = {{kM114, 100, 0x10}, {kM113Eeprom, 100, 0x10}, {kM111, 100, 0}, {kM114, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card.device) + " vlan " + std::to_string(c.vlan));
        VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        for (UINT32 i = 0; i < 128; ++i) ASSERT_EQ(VekWriteMacRegister32(handle, ZUVO_VFTA + 4 * i, 0xFFFFFFFF), VEK_SUCCESS);
        zuvo_hw *hw = _VekBrelHw(handle);
        hw->mng_cookie.vlan_id = c.vlan;
        zuvo_clear_vfta_m111(hw);
        for (UINT32 i = 0; i < 128; ++i) EXPECT_EQ(Reg(handle, ZUVO_VFTA + 4 * i), i == 3 ? c.word3 : 0u) << i;
        TearDown();
    }
}

TEST_F(M111Card, TheM114sLedOnAndLowPowerLinkUpOutsideD0) {
    // LED on: the fields of mode 2 that say "on" are inverted while the link is down; with the link up mode 2 stands.
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up ? "link up" : "link down");
        VEK_ADAPTER_HANDLE handle = Open(kM114, kFullFlags, up ? R"(, "link_partner": {})" : "")[0];
        ASSERT_NE(handle, nullptr);
        if (up) {
            VEK_LINK_SETTINGS settings = AutonegSettings();
            ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        }
        zuvo_hw *hw = _VekBrelHw(handle);
        hw->mac.ledctl_mode2 = 0x0E07400E;
        EXPECT_EQ(zuvo_led_on_m114(hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(handle, ZUVO_LEDCTL), up ? 0x0E07400Eu : 0x4E07404Eu);
        TearDown();
    }
    // LPLU outside D0 (bit 0x4 of the PHY control): set only for the three full advertisements, else left.
    struct Case {
        bool active;
        u16 advertised;
        UINT32 before, after;
    };
    const Case cases[] = {{false, 0x2F, 0x6, 0x2}, {true, 0x2F, 0x2, 0x6}, {true, 0x0F, 0x0, 0x4}, {true, 0x03, 0x0, 0x4},
                          {true, 0x0E, 0x2, 0x2}, {true, 0x0E, 0x4, 0x4}, {false, 0x0E, 0x4, 0x0}};
    VEK_ADAPTER_HANDLE handle = Open(kM114, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    for (const Case &c : cases) {
        ASSERT_EQ(VekWriteMacRegister32(handle, ZUVO_PHY_CTRL, c.before), VEK_SUCCESS);
        hw->phy.autoneg_advertised = c.advertised;
        EXPECT_EQ(zuvo_set_d3_lplu_state_m114(hw, c.active), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(handle, ZUVO_PHY_CTRL), c.after) << c.active << " " << c.advertised;
    }
}

TEST_F(M111Card, DisabledInitBitsWriteNoFixedBitRegisterYetTheMtaIsZeroed) {
    const UINT32 fixed[] = {0x3828, 0x3928, 0x3840, 0x3940, 0x0000, 0x0018, 0x1100, 0x5008, 0x5B00, 0x5B64};
    for (const Card *card : {&kM111, &kM114}) {
        for (const bool disabled : {true, false}) {
            SCOPED_TRACE(std::string(card->device) + (disabled ? " disabled" : " enabled"));
            VEK_ADAPTER_HANDLE handle = Open(*card, kToolFlags)[0];
            ASSERT_NE(handle, nullptr);
            zuvo_hw *hw = _VekBrelHw(handle);
            std::vector<UINT32> before;
            for (UINT32 offset : fixed) before.push_back(Reg(handle, offset));
            hw->mac.disable_hw_init_bits = disabled;
            zuvo_initialize_hw_bits_m111(hw);
            std::vector<UINT32> after;
            for (UINT32 offset : fixed) after.push_back(Reg(handle, offset));
            if (disabled) EXPECT_EQ(after, before);
            else EXPECT_EQ(after[0] & 0x400000, 0x400000u);  // the first step of the table
            // The whole initialisation still zeroes the multicast table.
            ASSERT_EQ(VekWriteMacRegister32(handle, ZUVO_MTA + 4 * 5, 0x12345678), VEK_SUCCESS);
            (void)zuvo_init_hw_m111(hw);
            EXPECT_EQ(Reg(handle, ZUVO_MTA + 4 * 5), 0u);
            TearDown();
        }
    }
}

TEST_F(M111Card, ALocallyAdministeredAddressKeepsTheLastReceiveAddressThroughTheInitialisation) {
    const UINT8 laa[6] = {0x02, 0x5E, 0x11, 0x22, 0x33, 0x44};
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "with" : "without");
        VEK_ADAPTER_HANDLE handle = Open(kM111, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        zuvo_hw *hw = _VekBrelHw(handle);
        ASSERT_EQ(hw->mac.rar_entry_count, 15);
        std::copy(std::begin(laa), std::end(laa), hw->mac.addr);
        zuvo_set_laa_state_m111(hw, true);  // entry 14 holds the address
        EXPECT_TRUE(zuvo_get_laa_state_m111(hw));
        if (!present) hw->dev_spec._m111.laa_is_present = false;
        (void)zuvo_init_hw_m111(hw);
        // 14 entries initialised with the address present (entry 14 kept), all 15 without.
        EXPECT_EQ(Reg(handle, 0x5400 + 8 * 14), present ? 0x22115E02u : 0u);
        EXPECT_EQ(Reg(handle, 0x5404 + 8 * 14) & 0x8000FFFF, present ? 0x80004433u : 0u);
        EXPECT_EQ(Reg(handle, 0x5404 + 8 * 13) & 0x80000000, 0u);
        TearDown();
    }
}

// The m114's PHY test: register 21 all ones, then the low byte of the 1000BASE-T status; a failed read is false.
TEST(M114PhyTest, AllOnesInRegister21AndTheStatusLowByteSayTheTestPassed) {
    struct Case {
        u16 reg21, reg10;
        u32 failing;
        bool result;
    };
    const Case cases[] = {{0xFFFF, 0x00FF, 0, true},  {0xFFFF, 0x7C00, 0, false}, {0xFFFE, 0x00FF, 0, false},
                          {0xFFFF, 0x00FF, 21, false}, {0xFFFF, 0x00FF, 10, false}};
    static Case current;
    for (const Case &c : cases) {
        current = c;
        zuvo_hw hw{};
        hw.mac.type = zuvo_m114;
        hw.phy.ops.read_reg = [](zuvo_hw *, u32 offset, u16 *data) -> s32 {
            if (offset == current.failing) return ZUVO_STATUS_PHY_ERROR;
            *data = offset == 21 ? current.reg21 : offset == 10 ? current.reg10 : 0;
            return ZUVO_STATUS_SUCCESS;
        };
        EXPECT_EQ(zuvo_check_phy_m114(&hw), c.result) << c.reg21 << " " << c.reg10 << " " << c.failing;
    }
}

// Low-power link-up of the m111, m112 and m113: a failed read of the SmartSpeed register writes nothing after it.
struct FakePhy {
    static inline std::vector<std::pair<u32, u16>> writes;
    static inline u32 failing = 0xFFFF;
    static s32 Read(zuvo_hw *, u32 offset, u16 *data) {
        if (offset == failing) return ZUVO_STATUS_PHY_ERROR;
        *data = 0x00FF;
        return ZUVO_STATUS_SUCCESS;
    }
    static s32 Write(zuvo_hw *, u32 offset, u16 data) {
        writes.emplace_back(offset, data);
        return ZUVO_STATUS_SUCCESS;
    }
};

TEST(M111Lplu, AFailedSmartSpeedReadReturnsItsStatusAndWritesNothing) {
    struct Case {
        bool active;
        zuvo_smart_speed smart_speed;
        u32 failing;
        s32 status;
        std::vector<std::pair<u32, u16>> writes;
    };
    const Case cases[] = {
        {true, zuvo_smart_speed_default, 0x10, ZUVO_STATUS_PHY_ERROR, {{0x19, 0x00FF}}},
        {false, zuvo_smart_speed_on, 0x10, ZUVO_STATUS_PHY_ERROR, {{0x19, 0x00FD}}},
        {true, zuvo_smart_speed_default, 0xFFFF, ZUVO_STATUS_SUCCESS, {{0x19, 0x00FF}, {0x10, 0x007F}}},
        {false, zuvo_smart_speed_on, 0xFFFF, ZUVO_STATUS_SUCCESS, {{0x19, 0x00FD}, {0x10, 0x00FF}}},
        {true, zuvo_smart_speed_default, 0x19, ZUVO_STATUS_PHY_ERROR, {}},
    };
    for (const Case &c : cases) {
        zuvo_hw hw{};
        hw.mac.type = zuvo_m111;
        hw.phy.smart_speed = c.smart_speed;
        hw.phy.ops.read_reg = FakePhy::Read;
        hw.phy.ops.write_reg = FakePhy::Write;
        FakePhy::writes.clear();
        FakePhy::failing = c.failing;
        EXPECT_EQ(zuvo_set_d0_lplu_state_m111(&hw, c.active), c.status);
        EXPECT_EQ(FakePhy::writes, c.writes);
    }
}


// ---- The onboard-NVM flash: which cards keep their NVM there, its validity, the part named by its opcodes -------

TEST_F(M111Card, OnlyTheM113AndM114FlashPartsKeepTheirNvmInTheFlash) {
    struct Case {
        Card card;
        BOOLEAN onboard;
    };
    for (const Case &c : {Case{kM113Flash, TRUE}, Case{kM114Flash, TRUE}, Case{kM113Eeprom, FALSE},
                          Case{kM114, FALSE}, Case{kM111, FALSE}}) {
        SCOPED_TRACE(std::string(c.card.variant) + (c.card.flash ? " flash" : ""));
        for (const bool bad : {false, true}) {
            bad_checksum_ = bad;
            VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags)[0];
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(_VekBrelIsFalnuOnboardNvmFlash(handle), c.onboard);
            // The flash parts answer from EECD bit 8, the others from the checksum: the same answer here.
            EXPECT_EQ(_VekBrelIsEepromValid(handle), bad ? FALSE : TRUE) << bad;
            EXPECT_EQ(Violations(), 0u);
            ReleaseAdaptersAndMachine(dir_);
        }
    }
}

// The part a valid NVM configures, named by FLOP's device-erase opcode; its size from EECD bits 14:11.
TEST_F(M111Card, TheConfiguredPartFollowsTheDeviceEraseOpcode) {
    struct Case {
        UINT16 word11;
        UINT16 id;
        UINT16 entry;  // the table row populated
    };
    for (const Case c : {Case{0x0062, 0x1F86, 0x1F86}, Case{0x2060, 0xBF86, 0xBF86}, Case{0xD7C7, 0x9D86, 0x9D86},
                         Case{0xDB00, 0x2086, 0x2086}, Case{0x0055, 0, 0xFDFD}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word11);
        word11_ = c.word11;
        VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        UINT16 id = 0xAAAA;
        EXPECT_EQ(_VekBrelGetConfiguredFalnuFlashIdAndSize(handle, &size, &id), VEK_SUCCESS);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(size, 128u << ((Reg(handle, 0x10) >> 11) & 0xF));
        EXPECT_EQ(handle->FlashInfo.FlashChipInfo.FlashId, c.entry);
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// Shared flash: the part named by FLOP's sector-erase opcode, 512 KB; an opcode no row names changes nothing.
TEST_F(M111Card, TheRegisterSetNamesTheSharedPartBySectorOpcode) {
    struct Case {
        UINT16 word11;
        VEK_STATUS status;
        UINT16 entry;
    };
    for (const Case c : {Case{0x20C7, VEK_SUCCESS, 0xBF00}, Case{0xD7C7, VEK_SUCCESS, 0x9D00},
                         Case{0xDB00, VEK_SUCCESS, 0x2000}, Case{0x55C7, VEK_FLASH_ID_IS_UNKNOWN, 0x7357}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word11);
        word11_ = c.word11;
        VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        handle->FlashInfo.FlashChipInfo.FlashId = 0x7357;
        handle->FlashInfo.UsableFlashSize = 0x7357;
        EXPECT_EQ(_VekBrelSetSerialCommandsFromRegisterSet(handle), c.status);
        EXPECT_EQ(handle->FlashInfo.FlashChipInfo.FlashId, c.entry);
        if (c.status == VEK_SUCCESS) EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x80000u);
        else EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x7357u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The onboard-NVM erase refuses shared flash (EECD bit 25 clear) and an invalid handle.
TEST_F(M111Card, TheOnboardNvmEraseRefusesSharedFlash) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags, R"(, "flash_shared": true)")[0];
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Reg(handle, 0x10) & 0x02000000, 0u);
    EXPECT_EQ(_VekBrelFalnuEraseFlashImage(handle), VEK_FLASH_WRITE_FAILED);
    EXPECT_EQ(_VekBrelFalnuEraseFlashImage(nullptr), 1u);
    EXPECT_EQ(NvmFile(), image_);
    EXPECT_EQ(Violations(), 0u);
}

// A trial whose flash bytes cannot be read (this card shows no flash window) counts as not erased: the opcodes are
// not taken. Its NVM words carry the opcodes tried.
TEST_F(M111Card, ATrialWhoseFlashBytesCannotBeReadFindsNothing) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekBrelFillAndCommitShadowRam(handle, 0xC7, 0xD7, 4096, TRUE), VEK_FLASH_ID_IS_UNKNOWN);
    // (the m113's writer keeps word 0x4A bit 5, the burst flag, clear)
    for (const auto &[word, value] : {std::pair<UINT32, UINT16>{0x11, 0xD700}, {0x12, 0x7E14}}) {
        UINT16 read = 0;
        EXPECT_EQ(VekReadEeprom16(handle, word, &read), VEK_SUCCESS);
        EXPECT_EQ(read, value) << word;
    }
    UINT16 device_erase = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 0x4A, &device_erase), VEK_SUCCESS);
    EXPECT_EQ(device_erase >> 8, 0xC7);
}

// The trials write the NVM's first 2048 words: a failed flash write stops them before any NVM word is touched,
// and the words read first are written back and committed, so the NVM is what it was before.
TEST_F(M111Card, TheTrialsGiveTheNvmBackWhenTheyCannotRun) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    // Every word as the module's writer keeps it (it forces bits of words 0x19 and 0x4A), so that a word written
    // back as read stays as it was.
    std::vector<UINT16> before(2048);
    for (UINT32 word = 0; word < 2048; ++word) {
        ASSERT_EQ(VekReadEeprom16(handle, word, &before[word]), VEK_SUCCESS);
        ASSERT_EQ(VekWriteEeprom16(handle, word, before[word]), VEK_SUCCESS);
        ASSERT_EQ(VekReadEeprom16(handle, word, &before[word]), VEK_SUCCESS);
    }
    UINT32 size = 0;
    UINT16 id = 0;
    EXPECT_NE(_VekBrelGetFalnuFlashIdAndSize(handle, &size, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0xFFFF);
    for (UINT32 word = 0; word < 2048; ++word) {
        UINT16 read = 0;
        ASSERT_EQ(VekReadEeprom16(handle, word, &read), VEK_SUCCESS);
        ASSERT_EQ(read, before[word]) << word;
    }
    // Committed: the flash holds them.
    const std::string flash = NvmFile();
    for (UINT32 word = 0; word < 2048; ++word) ASSERT_EQ(Word(flash, word), before[word]) << word;
    EXPECT_EQ(Violations(), 0u);
}


// ---- The flash opened with the flash flag: the onboard-NVM part named through the open, the plain part beside
// the EEPROM limited by the NVM ----------------------------------------------------------------------------------

constexpr VEK_REGISTER kEecd = 0x10;
constexpr UINT32 kPart512k = 0x80000;

// The m113's part, which the flash table does not know: a valid NVM names it by FLOP's device-erase opcode with
// EECD bits 14:11 (12: 512 KB); an invalid one by the trials, each part answering only the opcodes of its own row;
// no row known: no flash. The NVM reads as before the open whatever the trials found.
TEST_F(M111Card, TheOpenNamesTheOnboardPartByConfigurationOrTrial) {
    struct Case {
        const char *chip;
        bool valid;
        UINT16 word11;
        VEK_STATUS status;
        UINT16 id;
        UINT32 size;
    };
    for (const Case c : {Case{"noerase512k", true, 0x2060, VEK_SUCCESS, 0xBF86, kPart512k},
                         Case{"erase60only512k", false, 0x00C7, VEK_SUCCESS, 0xBF86, 0x100000},
                         Case{"erasec7only512k", false, 0x00C7, VEK_SUCCESS, 0x9D86, 0x100000},
                         Case{"sectordb512k", false, 0x00C7, VEK_SUCCESS, 0x2086, 0x100000},
                         Case{"noerase512k", false, 0x00C7, VEK_FLASH_DOES_NOT_EXIST, 0, 0}}) {
        SCOPED_TRACE(std::string(c.chip) + (c.valid ? " valid" : " invalid"));
        chip_ = c.chip;
        chip_bytes_ = kPart512k;
        window_ = "0x100000";
        word11_ = c.word11;
        bad_checksum_ = !c.valid;
        VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ((Reg(handle, kEecd) >> 11) & 0xF, 12u);
        UINT16 id = 0xAAAA;
        UINT32 size = 0xAAAA;
        EXPECT_EQ(VekGetFlashChipId(handle, &id), c.status);
        EXPECT_EQ(id, c.id);
        (void)VekGetFlashSize(handle, &size);
        EXPECT_EQ(size, c.size);
        // Every NVM word as the image had it, but those the module's writer keeps to its own bits.
        const std::string kept = image_;
        for (UINT32 word = 0; word < 2048; ++word) {
            if (word == 0x19 || word == 0x4A) continue;
            UINT16 read = 0;
            ASSERT_EQ(VekReadEeprom16(handle, word, &read), VEK_SUCCESS);
            ASSERT_EQ(read, Word(kept, word)) << word;
        }
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The whole-part erase of an onboard part (here one the trials named, and one a valid NVM configures) goes through
// FLA bit 31 and waits while the part is busy; a part that stays busy fails the erase.
TEST_F(M111Card, TheOnboardEraseWaitsForThePart) {
    struct Case {
        const char *chip;
        bool valid, stuck;
        VEK_STATUS status;
    };
    for (const Case c : {Case{"erase60only512k", false, false, VEK_SUCCESS},
                         Case{"noerase512k", true, true, VEK_FLASH_WRITE_FAILED}}) {
        SCOPED_TRACE(c.chip);
        chip_ = c.chip;
        chip_bytes_ = kPart512k;
        window_ = "0x100000";
        bad_checksum_ = !c.valid;
        word11_ = 0x2060;
        VEK_ADAPTER_HANDLE handle =
            Open(kM113Flash, kToolFlags, c.stuck ? R"(, "faults": {"flash_stuck_busy": true})" : "")[0];
        ASSERT_NE(handle, nullptr);
        UINT16 id = 0;
        ASSERT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
        ASSERT_EQ(id, 0xBF86);
        EXPECT_EQ(VekEraseFlashImage(handle), c.status);
        if (!c.stuck) {
            EXPECT_EQ(Reg(handle, 0x1C) & 0x40000000, 0u);  // no longer busy
            EXPECT_EQ(NvmFile(), std::string(kPart512k, '\xFF'));
        } else {
            EXPECT_NE(Reg(handle, 0x1C) & 0x40000000, 0u);
        }
        EXPECT_EQ(Reg(handle, kEecd) & 0x30, 0x10u);  // flash writes disabled again
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// Shared and protected flash (EECD bit 25 clear) through the open: the pseudo id, 512 KB, the chip entry FLOP's
// sector opcode names; its erase is refused.
TEST_F(M111Card, SharedFlashIsNamedFromTheRegisterSet) {
    chip_ = "erasec7only512k";
    chip_bytes_ = kPart512k;
    window_ = "0x100000";
    word11_ = 0xD7C7;
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags, R"(, "flash_shared": true)")[0];
    ASSERT_NE(handle, nullptr);
    VEK_FLASH_INFORMATION info{};
    (void)VekGetFlashInfoStructure(handle, &info);
    EXPECT_EQ(info.FlashId, 0xC41A);
    EXPECT_EQ(info.UsableFlashSize, 0x80000u);
    EXPECT_EQ(info.FlashChipInfo.FlashId, 0x9D00);
    EXPECT_EQ(VekEraseFlashImage(handle), VEK_FLASH_WRITE_FAILED);
    EXPECT_EQ(NvmFile(), image_);
    EXPECT_EQ(Violations(), 0u);
}

// The m114 keeps its NVM in the part's first 8 KB: the image writer puts the image after them, the erase spares
// them, the verify starts behind them; an image as large as the part does not fit.
TEST_F(M111Card, TheM114KeepsItsFirst8KbThroughWriteAndErase) {
    chip_ = "erasec7only512k";
    chip_bytes_ = kPart512k;
    window_ = "0x80000";
    VEK_ADAPTER_HANDLE handle = Open(kM114Flash, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    UINT16 id = 0;
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x9D86);
    EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, kPart512k);
    UINT32 start = 16;
    EXPECT_EQ(_VekBrelGetFlashVerifyStartOffset(handle, &start), VEK_SUCCESS);
    EXPECT_EQ(start, 16u + 8192);

    std::vector<UINT8> whole(kPart512k, 0x5A);
    EXPECT_EQ(VekWriteFlashImage(handle, whole.data(), kPart512k, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(NvmFile(), image_);

    std::vector<UINT8> image(0x3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i * 7 + 1);
    EXPECT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    std::string flash = NvmFile();
    EXPECT_EQ(flash.substr(0, 8192), image_.substr(0, 8192));
    EXPECT_EQ(flash.substr(8192, image.size()), std::string(image.begin(), image.end()));
    EXPECT_EQ(flash.substr(8192 + image.size()), std::string(kPart512k - 8192 - image.size(), '\xFF'));

    EXPECT_EQ(VekEraseFlashImage(handle), VEK_SUCCESS);
    flash = NvmFile();
    EXPECT_EQ(flash.substr(0, 8192), image_.substr(0, 8192));
    EXPECT_EQ(flash.substr(8192), std::string(kPart512k - 8192, '\xFF'));
    EXPECT_EQ(Violations(), 0u);
}

// The m111's part beside its EEPROM, identified on its flash lines: the usable flash is what NVM word 0x0F
// allows, 64 KB << bits 10:8.
// The m114 with its NVM in the flash keeps in its NVM the part's sector-erase opcode (word 0x11 bits 15:8), its
// sector size (word 0x12 bits 3:2) and the flag that loads them (word 0x12 bit 7); the checksum update puts them in
// line with the part, also as the first NVM call of an open: before the mend the NVM's kind, not yet detected, did
// not read as kept in the flash, and the update answered success with the words left as they were. Opened without
// flash access the part is not described, and the opcode the NVM holds stays: before the mend it became 0.
TEST_F(M111Card, TheChecksumUpdateBringsTheM114sFlashWordsInLineWithItsPart) {
    struct Case {
        UINT32 flags;
        UINT16 word11, want11, want12;
    };
    // The part is configured by word 0x11's device-erase opcode 0xC7: 4 KB sectors, sector erase 0xD7.
    for (const Case c : {Case{kToolFlags, 0x00C7, 0xD7C7, 0x0084}, Case{0x20000000, 0xD7C7, 0xD7C7, 0x0080}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        chip_ = "erasec7only512k";
        chip_bytes_ = kPart512k;
        window_ = "0x80000";
        word11_ = c.word11;
        VEK_ADAPTER_HANDLE handle = Open(kM114Flash, c.flags)[0];
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const std::string chip = NvmFile();
        EXPECT_EQ(Word(chip, 0x11), c.want11);
        EXPECT_EQ(Word(chip, 0x12), c.want12);
        EXPECT_EQ(Sum(chip), 0xBABA);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

// The image writer puts the flash part's opcodes and size into the m114's image (words 0x11, 0x0F and 0x4A); opened
// without flash access the part is not described, and the image keeps the caller's words: before the mend they
// became 0.
TEST_F(M111Card, AnM114ImageWrittenWithoutFlashAccessKeepsItsFlashWords) {
    chip_ = "erasec7only512k";  // configured by word 0x11's device-erase opcode 0xC7: 4 KB sectors, erase 0xD7
    chip_bytes_ = kPart512k;
    window_ = "0x80000";
    word11_ = 0xD7C7;
    VEK_ADAPTER_HANDLE handle = Open(kM114Flash, 0x20000000)[0];
    ASSERT_NE(handle, nullptr);
    std::vector<UINT16> current(2048);
    for (size_t w = 0; w < current.size(); ++w) current[w] = Word(image_, w);
    std::vector<UINT16> image = current;
    image[0x0F] = 0x0C00;  // 512 KB: (0x80000 >> 7) has 12 trailing zero bits
    image[0x4A] = 0xC700;
    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), static_cast<UINT32>(image.size()), TRUE, current.data()),
              VEK_SUCCESS);
    const std::string chip = NvmFile();
    EXPECT_EQ(Word(chip, 0x11), 0xD7C7);
    EXPECT_EQ(Word(chip, 0x0F), 0x0C00);
    EXPECT_EQ(Word(chip, 0x4A), 0xC700);
    EXPECT_EQ(Word(chip, 0x12), 0x0090);  // the m114's own bits, whatever the part
    EXPECT_EQ(Violations(), 0u);
}

TEST_F(M111Card, TheM111sUsableFlashFollowsNvmWord0F) {
    struct Case {
        UINT16 word0f;
        UINT32 usable;
    };
    for (const Case c : {Case{0x0000, 0x10000}, Case{0x0100, 0x20000}, Case{0x0200, 0x40000}, Case{0x0300, 0x80000},
                         Case{0x0700, 0x80000}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word0f);
        chip_ = "capacity512k";
        chip_bytes_ = kPart512k;
        window_ = "0x80000";
        beside_eeprom_ = true;
        word0f_ = c.word0f;
        VEK_ADAPTER_HANDLE handle = Open(kM111, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.usable);
        VEK_FLASH_INFORMATION info{};
        (void)VekGetFlashInfoStructure(handle, &info);
        EXPECT_EQ(info.ActualFlashSize, kPart512k);
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}


// The m130lan identifies its part on the flash lines; when they name no part it knows, it asks the window for a
// parallel part's id (the part's first two bytes answer here), and the NVM's word 0x0F still limits the size.
TEST_F(M111Card, TheM130lanFallsBackToTheParallelIdWhenTheSerialOneFails) {
    struct Case {
        const char *chip;
        const char *start;
        UINT16 word0f;
        UINT16 id;  // 0: the serial identification's, whatever the table calls it
        UINT32 actual, usable;
    };
    for (const Case c : {Case{"capacity512k", "", 0x0300, 0, kPart512k, kPart512k},
                         Case{"capacity512k", "", 0x0100, 0, kPart512k, 0x20000},
                         Case{"noerase512k", "\x31\xB4", 0x0300, 0x31B4, 0x20000, 0x20000},
                         Case{"noerase512k", "\x31\xB8", 0x0000, 0x31B8, 0x10000, 0x10000}}) {
        SCOPED_TRACE(testing::Message() << c.chip << " " << std::hex << c.word0f);
        chip_ = c.chip;
        chip_bytes_ = kPart512k;
        window_ = "0x80000";
        beside_eeprom_ = true;
        part_start_ = c.start;
        word0f_ = c.word0f;
        VEK_ADAPTER_HANDLE handle = Open(kM130lan, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.usable);
        VEK_FLASH_INFORMATION info{};
        (void)VekGetFlashInfoStructure(handle, &info);
        EXPECT_EQ(info.ActualFlashSize, c.actual);
        if (c.id != 0) EXPECT_EQ(info.FlashId, c.id);
        else EXPECT_NE(info.FlashId, 0x7C33);
        EXPECT_EQ(Violations(), 0u);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// The Falnu generation without its NVM in flash has no flash: the identification answers success with nothing.
TEST_F(M111Card, TheFalnuGenerationWithoutOnboardNvmHasNoFlash) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Eeprom, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    handle->FlashInfo.FlashId = 0x7357;
    handle->FlashInfo.UsableFlashSize = 0x7357;
    handle->FlashInfo.ActualFlashSize = 0x7357;
    EXPECT_EQ(_VekBrelMapAndIdFlash(handle), VEK_SUCCESS);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0u);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0u);
}

// FLOP from the chip entry: the erase opcodes, and on the Falnu generation bit 16 for 4 KB sectors and bit 18 for
// a part not of the 0xBF maker; the m111 generation has no FLOP to program.
TEST_F(M111Card, TheRegisterSetTakesTheChipsEraseOpcodes) {
    struct Case {
        Card card;
        UINT16 entry;
        UINT32 flop;  // 0xFFFFFFFF: left as loaded
    };
    for (const Case c : {Case{kM113Flash, 0xBF86, 0x00012060}, Case{kM113Flash, 0x9D86, 0x0005D7C7},
                         Case{kM113Flash, 0x2086, 0x0004DB00}, Case{kM111, 0x9D86, 0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << c.card.variant << " " << std::hex << c.entry);
        beside_eeprom_ = !c.card.flash;
        window_ = "0x20000";
        VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        const UINT32 before = Reg(handle, 0x103C);
        UINT16 id = c.entry;
        const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
        (void)_VekGetFlashChipInformationById(&id, &chip);
        ASSERT_NE(chip, nullptr);
        handle->FlashInfo.FlashChipInfo = *chip;
        EXPECT_EQ(_VekBrelSetFlashOpcodesInRegisterSet(handle), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0x103C), c.flop == 0xFFFFFFFF ? before : c.flop);
        ReleaseAdaptersAndMachine(dir_);
    }
    // A part the flash lines identify on an invalid NVM: its opcodes go to FLOP.
    chip_ = "capacity512k";
    chip_bytes_ = kPart512k;
    window_ = "0x80000";
    beside_eeprom_ = false;
    bad_checksum_ = true;
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    UINT16 id = 0;
    ASSERT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
    const VEK_FLASH_CHIP_INFORMATION &entry = handle->FlashInfo.FlashChipInfo;
    EXPECT_EQ(Reg(handle, 0x103C), entry.ChipErase | UINT32{entry.SmallSectorErase} << 8 |
                                       (entry.SmallSectorSize == 4096 ? 0x10000u : 0u) |
                                       ((entry.FlashId >> 8) != 0xBF ? 0x40000u : 0u));
    EXPECT_EQ(Violations(), 0u);
}


// The m111's flash window programs the part only between the flash write enable and disable; a write outside them
// reaches nothing and is a violation the card's log reports.
TEST_F(M111Card, TheWindowProgramsOnlyWhileFlashWritesAreEnabled) {
    chip_ = "capacity512k";
    chip_bytes_ = kPart512k;
    window_ = "0x80000";
    beside_eeprom_ = true;
    word0f_ = 0x0300;
    VEK_ADAPTER_HANDLE handle = Open(kM111, kToolFlags)[0];
    ASSERT_NE(handle, nullptr);
    const std::string part = dir_ + "/flash.bin";
    auto byte_at = [&part](size_t at) {
        std::ifstream in(part, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<UINT8>(in.get());
    };
    EXPECT_EQ(VekWriteFlash8(handle, 0x100, 0x12), VEK_SUCCESS);
    EXPECT_EQ(byte_at(0x100), 0xFF);
    const std::vector<std::string> problems = sim::m111_log_problems("0000:07:00.0");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "violation window write 0x000100 ignored: flash writes disabled");
    EXPECT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    EXPECT_EQ(VekWriteFlash8(handle, 0x101, 0x34), VEK_SUCCESS);
    EXPECT_EQ(VekFlashWriteDisable(handle), VEK_SUCCESS);
    EXPECT_EQ(byte_at(0x101), 0x34);
    UINT8 read = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0x101, &read), VEK_SUCCESS);
    EXPECT_EQ(read, 0x34);
    EXPECT_EQ(sim::m111_log_problems("0000:07:00.0").size(), 1u);
}

}  // namespace

}  // namespace module0_zuvo_m111_test
