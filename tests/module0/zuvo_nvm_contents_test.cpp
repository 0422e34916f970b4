// The gigabit shared code's NVM contents against the simulated quad-port adapter ("m144"): the part number as a
// number, a text and raw words, the protected blocks read and merged (into the NVM and into images), and the
// versions and eTrack id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "m144.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "zuvo_hw.h"
#include "nvm_seal.h"

namespace module0_zuvo_nvm_contents_test {

namespace {

// Tests run reads, writes and merges of NVM contents against a simulated adapter and check the
// returned status as well as the data. Each test builds an image, patches the words it cares about
// and passes it to Start, which must run before any zuvo call because it loads the card and fills
// hw_. Where a call takes an image pointer, a non-null one works on that vector, while nullptr
// goes to the simulated part through hw_. Refusals are checked by comparing the image or the count
// of SPI write commands before and after.
constexpr const char *kPort0 = "0000:08:00.0";
// Size of the part in words; the out-of-range cases are computed from it, so they keep straddling
// the end if it changes.
constexpr u32 kWords = 1024;

// The first 0x40 words are zero and the rest 0xFFFF, so a test sets its own pointer words and
// sections. Patches made to the returned image come after the seal, so its checksum word no longer
// covers them.
std::vector<u16> Image() {
    std::vector<u16> image(kWords, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0x1B02;
    image[1] = 0x8A21;
    image[2] = 0x403C;
    testsupport::Seal(image, 0x3F);
    return image;
}

class ZuvoContents : public simcard::SimCardTest {
  protected:
    // The NVM file is written first because the JSON names its path. `faults` is the inside of a
    // JSON object, such as "bad_word": 5, and the key is left out when it is empty.
    void Start(std::vector<u16> image, const std::string &faults = "") {
        WriteNvm(std::move(image), "zuvo-contents");
        ASSERT_NO_FATAL_FAILURE(LoadInMode(R"({"functions": [{"location": ")" + std::string(kPort0) +
                                           R"(", "vendor": "0x7357", "device": "0x2D7F", "model": "m144", "nvm": ")" +
                                           nvm_path_ + "\"" +
                                           (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 8, 0, 0), &adapter));
        // Resetting the structure drops earlier state, so the adapter, register base and ids have
        // to be filled in after this and before the init calls that use them.
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = 0x2D7F;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(&hw_), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
        hw_.nvm.semaphore_delay = 0;
    }

    size_t Writes() const {
        size_t count = 0;
        // rfind with position 0 is a starts-with test. One log line stands for one write command,
        // which may carry several words, so this counts commands and is useful only for comparing
        // before with after.
        for (const std::string &line : sim::m144_log(kPort0)) count += line.rfind("spi write ", 0) == 0 ? 1 : 0;
        return count;
    }

    zuvo_hw hw_{};
};

// ---- Part number -------------------------------------------------------------------------------------------------

TEST_P(ZuvoContents, NumericPartNumberReadsAsNumberAndText) {
    std::vector<u16> image = Image();
    // Word 8 is the high half of the number and word 9 the low half.
    image[8] = 0x1234;
    image[9] = 0x5678;
    Start(image);
    u32 number = 0;
    ASSERT_EQ(zuvo_read_pba_num_generic(&hw_, &number), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(number, 0x12345678u);
    u32 length = 0;
    ASSERT_EQ(zuvo_read_pba_length_generic(&hw_, &length), ZUVO_STATUS_SUCCESS);
    // Ten characters plus the terminating zero; the text puts a dash and a 0 before the last two
    // digits, so 0x1234 and 0x5678 give 123456-078.
    EXPECT_EQ(length, 11u);
    u8 text[16] = {};
    ASSERT_EQ(zuvo_read_pba_string_generic(&hw_, text, sizeof text), ZUVO_STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "123456-078");
    // One byte short of the 11 needed.
    u8 small[10] = {};
    EXPECT_EQ(zuvo_read_pba_string_generic(&hw_, small, sizeof small), 17);  // positive in this form
    EXPECT_EQ(zuvo_read_pba_string_generic(&hw_, nullptr, 16), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zuvo_read_pba_length_generic(&hw_, nullptr), ZUVO_STATUS_INVALID_ARGUMENT);
}

TEST_P(ZuvoContents, StringPartNumberComesFromItsSection) {
    std::vector<u16> image = Image();
    // 0xFAFA in word 8 marks word 9 as a pointer to a section rather than as digits.
    image[8] = 0xFAFA;
    image[9] = 0x100;
    // The first word is the section's length in words and counts itself: 6 is one length word and
    // five words of two characters, high byte first, so 0x4731 is "G1". The text size is then 2 *
    // (6 - 1) + 1 = 11.
    const u16 section[] = {6, 0x4731, 0x3233, 0x3435, 0x2D30, 0x3041};  // "G12345-00A"
    std::copy(std::begin(section), std::end(section), image.begin() + 0x100);
    Start(image);
    u32 length = 0;
    ASSERT_EQ(zuvo_read_pba_length_generic(&hw_, &length), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(length, 11u);
    u8 text[11];
    // Filling with a non-zero byte makes the string comparison fail unless the call writes the
    // terminator itself.
    std::memset(text, 0x55, sizeof text);
    ASSERT_EQ(zuvo_read_pba_string_generic(&hw_, text, sizeof text), ZUVO_STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "G12345-00A");
    EXPECT_EQ(zuvo_read_pba_string_generic(&hw_, text, 10), ZUVO_STATUS_NO_SPACE);
    u32 number = 0;
    EXPECT_EQ(zuvo_read_pba_num_generic(&hw_, &number), ZUVO_STATUS_NOT_IMPLEMENTED);

    // A length of 0 or 0xFFFF (an erased word) cannot describe a section, so both readers must
    // refuse it instead of computing a size from it.
    for (u16 bad : {u16{0}, u16{0xFFFF}}) {
        u16 word = bad;
        ASSERT_EQ(zuvo_write_nvm(&hw_, 0x100, 1, &word), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(zuvo_read_pba_length_generic(&hw_, &length), ZUVO_STATUS_PBA_SECTION_ERROR);
        EXPECT_EQ(zuvo_read_pba_string_generic(&hw_, text, sizeof text), ZUVO_STATUS_PBA_SECTION_ERROR);
    }
}

// Raw words: read from an image or the NVM; written only when the whole section fits, else nothing at all.
TEST_P(ZuvoContents, RawPartNumberMovesWholeSectionsOnly) {
    Start(Image());
    std::vector<u16> image(0x80, 0);
    image[8] = 0xFAFA;
    image[9] = 0x40;
    image[0x40] = 3;
    image[0x41] = 0x4142;
    image[0x42] = 0x4344;
    u16 block[8] = {};
    zuvo_pba pba{{0, 0}, block};
    ASSERT_EQ(zuvo_read_pba_raw(&hw_, image.data(), 0x80, 8, &pba), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(pba.word[0], 0xFAFA);
    EXPECT_EQ(block[2], 0x4344);
    // The section has three words and the caller offers room for two.
    EXPECT_EQ(zuvo_read_pba_raw(&hw_, image.data(), 0x80, 2, &pba), ZUVO_STATUS_PARAM_ERROR);
    u16 size = 0;
    // With nine words the last index is 8, so the pointer in word 9 lies outside the image.
    EXPECT_EQ(zuvo_get_pba_block_size(&hw_, image.data(), 9, &size), ZUVO_STATUS_PARAM_ERROR);

    // Into the NVM: the section behind word 9, then words 8 and 9.
    pba.word[1] = 0x200;
    ASSERT_EQ(zuvo_write_pba_raw(&hw_, nullptr, 0, &pba), ZUVO_STATUS_SUCCESS);
    u16 back[3] = {};
    ASSERT_EQ(zuvo_read_nvm(&hw_, 0x200, 3, back), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(back[1], 0x4142);
    ASSERT_EQ(zuvo_get_pba_block_size(&hw_, nullptr, 0, &size), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(size, 3);

    // Taken after the successful write, so that only the refused calls below are measured.
    const size_t writes = Writes();
    const struct {
        u16 length;
        u16 pointer;
        u16 *target;
        u32 target_words;
        s32 status;
    } refused[] = {
        {0, 0x40, image.data(), 0x80, ZUVO_STATUS_PBA_SECTION_ERROR},
        {0xFFFF, 0x40, image.data(), 0x80, ZUVO_STATUS_PBA_SECTION_ERROR},
        {0x40, 0x40, image.data(), 0x80, ZUVO_STATUS_PARAM_ERROR},  // runs to the image's end
        {0, 0x200, nullptr, 0, ZUVO_STATUS_PBA_SECTION_ERROR},
        {0x10, static_cast<u16>(kWords - 8), nullptr, 0, ZUVO_STATUS_PARAM_ERROR},  // past the NVM
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.length);
        // The buffer holds the claimed length where that is plausible. For 0xFFFF it has only 16
        // words, so the length must be refused before the section is copied.
        std::vector<u16> section(c.length == 0x40 ? 0x40 : 16, 0x7E57);
        section[0] = c.length;
        zuvo_pba bad{{0xFAFA, c.pointer}, section.data()};
        const std::vector<u16> before = image;
        EXPECT_EQ(zuvo_write_pba_raw(&hw_, c.target, c.target_words, &bad), c.status);
        // Comparing the whole image also covers words 8 and 9, which must not point to a section
        // that was never written.
        EXPECT_EQ(image, before);
    }
    EXPECT_EQ(Writes(), writes);
}

// ---- Protected blocks ------------------------------------------------------------------------------------------

// A pointer word must lie inside the image: the last word's index is its size minus one.
TEST_P(ZuvoContents, BlocksAreReadInsideTheImageOnly) {
    Start(Image());
    std::vector<u16> image(0x40, 0);
    image[0x37] = 0x10;
    for (u16 k = 0; k < 3; ++k) image[0x10 + k] = static_cast<u16>(0xA0 + k);
    u16 buffer[3] = {};
    // Word 0x37 is a pointer here: the data starts at its value plus the offset, 0x10 + 0, and
    // runs for three words.
    zuvo_nvm_protected_block block{0x37, zuvo_block_alt_mac_address, true, 0, 3, 0xFFFF, buffer};
    ASSERT_EQ(zuvo_read_protected_blocks(&hw_, &block, 1, image.data(), 0x40), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(buffer[2], 0xA2);
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, &block, 1, image.data(), 0x37), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zuvo_write_protected_blocks(&hw_, &block, 1, image.data(), 0x37), ZUVO_STATUS_INVALID_ARGUMENT);
    block.pointed_word_offset = 0x2E;  // 0x3E + 3 words: one past the image
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, &block, 1, image.data(), 0x40), ZUVO_STATUS_INVALID_ARGUMENT);

    // Every row needs its buffer before anything is read.
    zuvo_nvm_protected_block rows[2] = {block, block};
    rows[0].pointed_word_offset = 0;
    rows[1].buffer = nullptr;
    // Row 0 is valid and would put 0xA0 here, so the surviving marker shows that row 1's null
    // buffer was found before row 0 was read.
    buffer[0] = 0x5555;
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, rows, 2, image.data(), 0x40), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(buffer[0], 0x5555);
    // A null table is refused even with a count of zero, while a real table with no rows succeeds
    // and needs no image.
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, nullptr, 0, nullptr, 0), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, rows, 0, nullptr, 0), ZUVO_STATUS_SUCCESS);
}

// Merging puts in only the bits of the row's mask, into an image or the NVM; a missing section is refused.
TEST_P(ZuvoContents, BlocksMergeThroughTheirWordMask) {
    std::vector<u16> nvm = Image();
    nvm[0x24] = 0x16B4;  // 0x1234 with bits 10 and 7
    Start(nvm);
    u16 saved = 0xFFFF;
    zuvo_nvm_protected_block wol{0x24, zuvo_block_wol_config, false, 0, 1, 0x0480, &saved};
    std::vector<u16> image(0x40, 0);
    image[0x24] = 0x0101;
    ASSERT_EQ(zuvo_write_protected_blocks(&hw_, &wol, 1, image.data(), 0x40), ZUVO_STATUS_SUCCESS);
    // Only bits 10 and 7 come from the buffer: (0x0101 & ~0x0480) | (0xFFFF & 0x0480) = 0x0581.
    EXPECT_EQ(image[0x24], 0x0581);

    // Zeros in the buffer must clear the masked bits and leave the others, so 0x16B4 becomes
    // 0x1234.
    saved = 0x0000;
    ASSERT_EQ(zuvo_write_protected_blocks(&hw_, &wol, 1, nullptr, 0), ZUVO_STATUS_SUCCESS);
    u16 word = 0;
    ASSERT_EQ(zuvo_read_nvm(&hw_, 0x24, 1, &word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(word, 0x1234);
    ASSERT_EQ(zuvo_read_protected_blocks(&hw_, &wol, 1, nullptr, 0), ZUVO_STATUS_SUCCESS);
    // Reading returns the whole word, not just the masked bits; 0x1234 & 0x0480 would be 0.
    EXPECT_EQ(saved, word);

    u16 alt[3] = {};
    zuvo_nvm_protected_block absent{0x37, zuvo_block_alt_mac_address, true, 0, 3, 0xFFFF, alt};
    image[0x37] = 0xFFFF;
    EXPECT_EQ(zuvo_write_protected_blocks(&hw_, &absent, 1, image.data(), 0x40), ZUVO_STATUS_NVM_ERROR);
    // In the NVM a section past the part is refused before any word moves.
    const size_t writes = Writes();
    // Without the pointer flag word_address is the data's own address, and 1022 + 3 words ends one
    // past the 1024.
    absent.pointer = false;
    absent.word_address = kWords - 2;
    EXPECT_EQ(zuvo_write_protected_blocks(&hw_, &absent, 1, nullptr, 0), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zuvo_read_protected_blocks(&hw_, &absent, 1, nullptr, 0), ZUVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Writes(), writes);
}

// ---- Versions ----------------------------------------------------------------------------------------------------

TEST_P(ZuvoContents, VersionsOfTheM144AndTheSecondStyle) {
    std::vector<u16> image = Image();
    // Bit 15 of word 0x43 selects the style in which it is the high half of the eTrack id and word
    // 0x42 the low half.
    image[0x43] = 0x8001;
    image[0x42] = 0x2345;
    image[0x05] = 0x1234;  // bits 11:8 set: minor 0x23 as decimal 23
    // The option ROM's version words lie 0x83 and 0x84 past this pointer; the build is the low
    // byte of the first joined to the high byte of the second.
    image[0x3D] = 0x200;
    image[0x283] = 0x0102;  // option ROM: major 1
    image[0x284] = 0x0304;  // build 0x0203, patch 4
    Start(image);
    zuvo_fw_version version{};
    ASSERT_EQ(zuvo_get_fw_version(&hw_, &version), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(version.etrack_id, 0x80012345u);
    EXPECT_EQ(version.eep_major, 1);
    EXPECT_EQ(version.eep_minor, 23);
    EXPECT_EQ(version.eep_build, 0);
    EXPECT_TRUE(version.or_valid);
    EXPECT_EQ(version.or_major, 1);
    EXPECT_EQ(version.or_build, 0x0203);
    EXPECT_EQ(version.or_patch, 4);

    // The type is looked at on each call, so changing it after set-up is enough. Here word 0x42 is
    // the high half of the id, and word 5, still 0x1234, splits into major 1, minor 0x23 kept as
    // hex, and build 4.
    hw_.mac.type = zuvo_m120;  // the second style: word 0x43 is not 8xxx
    u16 words[2] = {0x5678, 0x1234};
    ASSERT_EQ(zuvo_write_nvm(&hw_, 0x42, 2, words), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_get_fw_version(&hw_, &version), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(version.etrack_id, 0x56781234u);
    EXPECT_EQ(version.eep_major, 1);
    EXPECT_EQ(version.eep_minor, 0x23);
    EXPECT_EQ(version.eep_build, 4);
    // It was true after the first call, so the reused structure must not keep the old answer.
    EXPECT_FALSE(version.or_valid);
}

// A word that cannot be read leaves its fields cleared and is the answer; the others are still filled.
TEST_P(ZuvoContents, UnreadVersionWordsLeaveTheirFieldsCleared) {
    std::vector<u16> image = Image();
    image[0x43] = 0x8001;
    image[0x42] = 0x2345;
    image[0x05] = 0x1234;
    Start(image, R"("bad_word": 5)");
    zuvo_fw_version version{};
    // A stale value tells a field that was cleared from one that was merely left alone.
    version.eep_major = 9;
    EXPECT_EQ(zuvo_get_fw_version(&hw_, &version), ZUVO_STATUS_NVM_ERROR);
    EXPECT_EQ(version.eep_major, 0);
    EXPECT_EQ(version.eep_minor, 0);
    EXPECT_EQ(version.etrack_id, 0x80012345u);

    // An option-ROM pointer whose block lies past the part reads nothing there.
    u16 pointer = static_cast<u16>(kWords - 0x10);
    ASSERT_EQ(zuvo_write_nvm(&hw_, 0x3D, 1, &pointer), ZUVO_STATUS_SUCCESS);
    sim::m144_clear_log(kPort0);
    EXPECT_EQ(zuvo_get_fw_version(&hw_, &version), ZUVO_STATUS_NVM_ERROR);
    EXPECT_FALSE(version.or_valid);
}

// These tests run with mapped registers only; a parameterised suite runs nothing without such a
// line.
INSTANTIATE_TEST_SUITE_P(Modes, ZuvoContents, ::testing::Values(simcard::Mode::Mapped), simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_nvm_contents_test
