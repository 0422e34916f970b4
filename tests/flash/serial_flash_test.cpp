// Bit-banged serial flash on the bench card: identification of every part, reads, single writes, erasing and
// image programming, with the part's faults and the range checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashbench_fixture.h"

namespace flash_serial_flash_test {

namespace {

using flashbench::BenchTest;
using flashbench::kBench;
using flashbench::Pattern;

// ---- Identification --------------------------------------------------------------------------------------

struct PartCase {
    // Open selects the simulated part by this name, and the suite below reuses it as the test name
    // suffix. It must therefore be unique in the list and hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char *chip;
    // An index into Global_FlashChipTable, so inserting or moving a table row ahead of it means
    // renumbering the cases.
    UINT32 row;   // the row of the chip table that identifies it
    UINT32 size;  // the size the identification finds
    bool unprotected;  // the identification wrote the status register
};

class Identification : public BenchTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P(Identification, EachPartIsFoundWithItsRowAndSize) {
    const PartCase &part = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(part.chip, "", false));
    EXPECT_EQ(_VekSerialGetFlashInformation(handle_), VEK_SUCCESS);
    const VEK_FLASH_INFORMATION &flash = handle_->FlashInfo;
    // The expected id and name are read from the table itself, so the case pins which row was
    // chosen and not a copy of its contents.
    EXPECT_EQ(flash.FlashId, Global_FlashChipTable[part.row].FlashId);
    EXPECT_STREQ(flash.FlashChipInfo.StringName, Global_FlashChipTable[part.row].StringName);
    EXPECT_EQ(flash.ActualFlashSize, part.size);
    EXPECT_EQ(flash.FlashChipInfo.FlashSize, part.size);
    EXPECT_TRUE(flash.SerialFlash);
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "flash wrsr 0x02") == 1, part.unprotected);
    EXPECT_TRUE(Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, Identification,
    ::testing::Values(PartCase{"page2m", 19, 0x200000, true}, PartCase{"page512k", 7, 0x80000, true},
                      PartCase{"family128k", 22, 0x20000, false}, PartCase{"capacity2m", 33, 0x200000, false},
                      // JEDEC answers an id the table does not know: 0x90 finds the part.
                      PartCase{"word512k", 40, 0x80000, true}, PartCase{"nojedec512k", 15, 0x80000, false},
                      PartCase{"legacy64k", 1, 0x10000, false}, PartCase{"family16m", 20, 0x1000000, false}),
    [](const ::testing::TestParamInfo<PartCase> &p) { return std::string(p.param.chip); });

// ---- Reading --------------------------------------------------------------------------------------------

TEST_F(BenchTest, ReadsAByteAWordAndARangeByTheReadingRule) {
    // The whole part gets a background pattern, then two known bytes at 0x10 and 0x11. The lower
    // address holds the low byte, so 0x34 followed by 0x12 must read as 0x1234.
    std::vector<UINT8> image = Pattern(0x80000);
    image[0x10] = 0x34;
    image[0x11] = 0x12;
    ImageFile(image);
    ASSERT_NO_FATAL_FAILURE(Open("page512k"));
    UINT16 word = 0;
    EXPECT_EQ(VekSerialReadFlash16(handle_, 0x10, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x1234);
    UINT32 dword = 0;
    EXPECT_EQ(VekSerialReadFlash32(handle_, 0x100, &dword), VEK_SUCCESS);
    EXPECT_EQ(dword, static_cast<UINT32>(image[0x100] | image[0x101] << 8 | image[0x102] << 16 | image[0x103] << 24));
    std::vector<UINT8> range(300, 0);
    // The range starts 16 bytes before the end of the 0x80000-byte part but asks for 300. The call
    // still succeeds, and only the 16 bytes that exist are compared.
    EXPECT_EQ(VekSerialReadFlashImageFromOffset(handle_, 300, range.data(), 0x7FFF0, nullptr, 0), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(range.begin(), range.begin() + 16, image.begin() + 0x7FFF0));
    // A length of 0 stores nothing.
    UINT8 untouched = 0xA5;
    EXPECT_EQ(VekSerialReadFlashImageFromOffset(handle_, 0, &untouched, 0, nullptr, 0), VEK_SUCCESS);
    EXPECT_EQ(untouched, 0xA5);
    // The two refusals have different codes: a null result pointer is a bad parameter, while a
    // null handle is reported as an invalid handle.
    EXPECT_EQ(VekSerialReadFlash8(handle_, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSerialReadFlash8(nullptr, 0, &untouched), VEK_ADAPTER_HANDLE_IS_INVALID);
}

// ---- Erasing and programming images --------------------------------------------------------------------------

struct ImageCase {
    const char *chip;
    UINT32 offset;
    UINT32 length;
};

class ImageProgramming : public BenchTest, public ::testing::WithParamInterface<ImageCase> {};

// Erase, program off a page boundary and read back bit-banged: the image lands where it was asked for, the
// part never wraps a page and nothing outside the range changes.
TEST_P(ImageProgramming, ErasedAndProgrammedImageReadsBack) {
    const ImageCase &c = GetParam();
    ImageFile(Pattern(0x80000, 0x11));
    ASSERT_NO_FATAL_FAILURE(Open(c.chip));
    // Taken before the erase, as the reference for the bytes outside the erased sectors.
    const std::vector<UINT8> before = FileNow();
    // The range is widened to whole 0x1000-byte sectors, first rounded down and end rounded up.
    // Offset 0x1F3 with length 0x35 gives first 0 and end (0x228 + 0xFFF) / 0x1000 * 0x1000 =
    // 0x1000, one sector. Offset 0x80 with length 0x10000 gives end 0x11000, 17 sectors.
    const UINT32 first = c.offset / 0x1000 * 0x1000;
    const UINT32 end = (c.offset + c.length + 0xFFF) / 0x1000 * 0x1000;
    ASSERT_EQ(VekEraseFlashSectorRange(handle_, first, end - first), VEK_SUCCESS);
    std::vector<UINT8> data = Pattern(c.length, 0x77);
    // The strategy stored at identification decides which writer fits the part. The writers are
    // called directly here, so the test has to make that choice itself.
    const bool sst = handle_->FlashInfo.FlashChipInfo.Strategy == VEK_FLASH_SST_STRATEGY;
    const VEK_STATUS status = sst ? _VekSstSerialFlashWriteImage(handle_, data.data(), c.length, c.offset, nullptr)
                                  : _VekAtmelSerialFlashWriteImage(handle_, data.data(), c.length, c.offset, nullptr);
    EXPECT_EQ(status, VEK_SUCCESS);
    std::vector<UINT8> back(c.length, 0);
    ASSERT_EQ(VekSerialReadFlashImageFromOffset(handle_, c.length, back.data(), c.offset, nullptr, 0), VEK_SUCCESS);
    EXPECT_EQ(back, data);
    // The backing file is checked as well as the read-back: an addressing mistake shared by the
    // writer and the reader would cancel out in the read-back, but shows up here.
    const std::vector<UINT8> file = FileNow();
    ASSERT_EQ(file.size(), before.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + c.offset));
    // The bytes between the start of the first sector and the image were erased but not
    // programmed, so they must still read 0xFF.
    EXPECT_TRUE(std::all_of(file.begin() + first, file.begin() + c.offset, [](UINT8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + first, before.begin()));
    EXPECT_TRUE(std::equal(file.begin() + end, file.end(), before.begin() + end));
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// Offset 0x1F3 plus 0x35 ends at 0x228, so that short image crosses 0x200, with 13 bytes before it
// and 40 after. The 0x301 case gives the word-programmed part an odd length.
INSTANTIATE_TEST_SUITE_P(Writers, ImageProgramming,
                         ::testing::Values(ImageCase{"page512k", 0x80, 0x10000}, ImageCase{"page512k", 0x1F3, 0x35},
                                           ImageCase{"word512k", 0x80, 0x10000},
                                           ImageCase{"word512k", 0x2000, 0x301}),
                         [](const ::testing::TestParamInfo<ImageCase> &p) {
                             // Each chip appears more than once, so the index is added to keep the
                             // test names unique.
                             return std::string(p.param.chip) + "_" + std::to_string(p.index);
                         });

TEST_F(BenchTest, SstWriterPadsAnOddLengthWithTheErasedValue) {
    // All 0xFF stands for an erased part, so the writer can program without an erase that would
    // also remove the neighbouring byte.
    std::vector<UINT8> image(0x80000, 0xFF);
    image[0x2FFF] = 0x3C;  // the byte after the data shares the last word
    ImageFile(image);
    ASSERT_NO_FATAL_FAILURE(Open("word512k"));
    std::vector<UINT8> data = Pattern(0x1FFF, 0x42);  // exactly the data: reading past it is caught
    // The data covers 0x1000 to 0x2FFE, so the last word holds one data byte and the byte at
    // 0x2FFF. Programming flash only clears bits, so padding with 0xFF leaves the 0x3C there
    // intact, whereas padding with 0 would wipe it.
    EXPECT_EQ(_VekSstSerialFlashWriteImage(handle_, data.data(), 0x1FFF, 0x1000, nullptr), VEK_SUCCESS);
    const std::vector<UINT8> file = FileNow();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x1000));
    EXPECT_EQ(file[0x2FFF], 0x3C);
}

TEST_F(BenchTest, ChipEraseAndSectorByteEraseOfPartsWithoutChipErase) {
    // The part must start with other contents, or an erase that did nothing would pass the check
    // for 0xFF.
    ImageFile(Pattern(0x80000));
    ASSERT_NO_FATAL_FAILURE(Open("nojedec512k"));
    EXPECT_EQ(_VekSerialEraseFlashImage(handle_), VEK_SUCCESS);
    const auto erased = FileNow();
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](UINT8 b) { return b == 0xFF; }));
    EXPECT_TRUE(Problems().empty());
}

// ---- Single writes --------------------------------------------------------------------------------------

TEST_F(BenchTest, SingleWritesEnableThePartAndWaitForIt) {
    ImageFile({});
    ASSERT_NO_FATAL_FAILURE(Open("page512k"));
    EXPECT_EQ(VekSerialWriteFlash8(handle_, 0x10, 0x5A), VEK_SUCCESS);
    EXPECT_EQ(VekSerialWriteFlash16(handle_, 0x20, 0x1234), VEK_SUCCESS);
    // 0x7FFFC is the last address where four bytes fit in a 0x80000-byte part, so this write must
    // be accepted. The low byte 0xD4 goes to 0x7FFFC and the high byte 0xA1 to 0x7FFFF.
    EXPECT_EQ(VekSerialWriteFlash32(handle_, 0x7FFFC, 0xA1B2C3D4), VEK_SUCCESS);
    const auto file = FileNow();
    EXPECT_EQ(file[0x10], 0x5A);
    EXPECT_EQ(file[0x20], 0x34);
    EXPECT_EQ(file[0x21], 0x12);
    EXPECT_EQ(file[0x7FFFC], 0xD4);
    EXPECT_EQ(file[0x7FFFF], 0xA1);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
    UINT8 value = 0;
    EXPECT_EQ(VekSerialReadFlash8(handle_, 0x10, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5A);
}

// ---- Faults and refusals --------------------------------------------------------------------------------

TEST_F(BenchTest, RangesPastThePartAreRefusedBeforeAnyCommand) {
    ImageFile(Pattern(0x80000));
    ASSERT_NO_FATAL_FAILURE(Open("page512k"));
    UINT8 data[4] = {0, 0, 0, 0};
    EXPECT_EQ(VekSerialWriteFlash8(handle_, 0x80000, 0), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // The start lies inside the part but the four bytes would end at 0x80002, so checking the
    // start address alone is not enough.
    EXPECT_EQ(VekSerialWriteFlash32(handle_, 0x7FFFE, 0), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekEraseFlashSectorRange(handle_, 0x7F000, 0x2000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000, which looks like a valid end. The range
    // check must not depend on that sum. The image write at 0xFFFFFFFE below wraps to 2 in the
    // same way.
    EXPECT_EQ(VekEraseFlashSectorRange(handle_, 0xFFFFF000, 0x2000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(_VekAtmelSerialFlashWriteImage(handle_, data, 4, 0x7FFFE, nullptr), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(_VekAtmelSerialFlashWriteImage(handle_, data, 4, 0xFFFFFFFE, nullptr),
              VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // An empty command log shows that the refusals came before anything was sent to the part, and
    // the file comparison that nothing changed.
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(FileNow(), Pattern(0x80000));
}

TEST_F(BenchTest, AFamilyPartWithoutSectorSizesIsNotErased) {
    ASSERT_NO_FATAL_FAILURE(Open("family16m"));
    EXPECT_EQ(handle_->FlashInfo.FlashChipInfo.LargeSectorSize, 0u);
    // With a sector size of 0 there is no erase unit to work with, so both erase calls must report
    // failure instead of silently doing nothing.
    EXPECT_EQ(VekEraseFlashSectorRange(handle_, 0, 0x1000), VEK_FLASH_COULD_NOT_BE_ERASED);
    EXPECT_EQ(VekEraseSectorsForImage(handle_, 0x1000), VEK_FLASH_COULD_NOT_BE_ERASED);
    // Past the 16 MB part: no alias of sector 0.
    EXPECT_EQ(VekSerialWriteFlash8(handle_, 0x1000000, 0), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_TRUE(Log().empty());
}

TEST_F(BenchTest, AStuckBusyPartTimesOutEveryWaitingCall) {
    ASSERT_NO_FATAL_FAILURE(Open("page512k", R"("flash_stuck_busy": true)"));
    // Opening the card may already have used virtual time and status reads, so both counters are
    // compared as differences from here.
    const UINT64 start = sim::now_ns();
    const UINT64 polls = sim::flashbench_status_reads(kBench);
    EXPECT_EQ(VekEraseFlashSectorRange(handle_, 0, 0x1000), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(sim::flashbench_status_reads(kBench) - polls, 101u) << "the write-enable latch read, then 100 polls";
    // Ten to eleven virtual seconds over 100 polls is about 100 ms per poll. A change to the
    // driver's poll count or delay has to be matched in these bounds.
    EXPECT_GE(sim::now_ns() - start, 10'000'000'000ull);
    EXPECT_LT(sim::now_ns() - start, 11'000'000'000ull);
    EXPECT_EQ(_VekSerialEraseFlashImage(handle_), VEK_TIMEOUT_ERROR);
    // The write calls report the same stuck part as a failed write, while the erase calls above
    // return the timeout itself.
    EXPECT_EQ(VekSerialWriteFlash8(handle_, 0, 0), VEK_FLASH_WRITE_FAILED);
    UINT8 data[16] = {};
    EXPECT_EQ(_VekAtmelSerialFlashWriteImage(handle_, data, 16, 0, nullptr), VEK_FLASH_WRITE_FAILED);
}

TEST_F(BenchTest, ProgressOfTheReaderAndTheWriter) {
    ASSERT_NO_FATAL_FAILURE(Open("page512k"));
    // Static, so the lambdas can use it without a capture; only a lambda without captures converts
    // to a plain function pointer. It outlives the test body, so it is cleared before each use.
    static std::vector<UINT32> calls;
    calls.clear();
    std::vector<UINT8> buffer(200);
    EXPECT_EQ(VekSerialReadFlashImageFromOffset(handle_, 200, buffer.data(), 0, [](UINT32 p) { calls.push_back(p); }, 20),
              VEK_SUCCESS);
    EXPECT_EQ(calls, (std::vector<UINT32>{40, 60, 80}));
    calls.clear();
    std::vector<UINT8> data(2048, 0);
    EXPECT_EQ(_VekAtmelSerialFlashWriteImage(handle_, data.data(), 2048, 0, [](UINT32 p) { calls.push_back(p); }),
              VEK_SUCCESS);
    // The writer reports 0 at the start and 50 at byte 1024 of 2048, with no closing 100.
    // Completion is known from the returned status, not from the progress calls.
    EXPECT_EQ(calls, (std::vector<UINT32>{0, 50}));
}

}  // namespace

}  // namespace flash_serial_flash_test
