// Parallel flash parts on the bench card: identification, erase and the three programmers through the module
// slots a parallel-flash module stores, and the parts' sizes by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashbench_fixture.h"
#include "parallel_flash.h"
#include "vekdebug.h"
#include "vekflashimage.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"

namespace flash_parallel_flash_test {

namespace {

using namespace flashbench;

VEK_STATUS EnableWindow(VEK_ADAPTER_HANDLE Handle) { return VekWriteMacRegister32(Handle, B::WINDOW_ENABLE, 1); }
VEK_STATUS DisableWindow(VEK_ADAPTER_HANDLE Handle) { return VekWriteMacRegister32(Handle, B::WINDOW_ENABLE, 0); }

// What a module with a parallel part stores: the window accessors, write control through FLWE, and the
// generic erase, image writer and verifier.
void DescribeParallel(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_NDI_FUNCTION_TABLE &t = Adapter->NdiFunctions;
    t.VekFuncReadFlash8 = VekMemReadFlash8;
    t.VekFuncWriteFlash8 = VekMemWriteFlash8;
    t.VekFuncFlashWriteEnable = EnableWindow;
    t.VekFuncFlashWriteDisable = DisableWindow;
    t.VekFuncEraseFlashImage = VekGenericEraseFlashImage;
    t.VekFuncWriteFlashImage = VekGenericWriteFlashImage;
    t.VekFuncVerifyFlash = _VekVerifyFlash;
    Adapter->FlashInfo.SerialFlash = FALSE;
}

std::vector<UINT32> g_progress;
void Record(UINT32 Percent) { g_progress.push_back(Percent); }

class ParallelBench : public BenchTest, public ::testing::WithParamInterface<const char *> {
  protected:
    const sim::ParallelChip &Chip() const { return *sim::find_parallel_chip(GetParam()); }

    void OpenParallel(const std::vector<UINT8> &content, const std::string &faults = "") {
        ImageFile(content);
        Open(GetParam(), faults, false);
        DescribeParallel(handle_);
        UINT32 size = 0;
        UINT16 id = 0;
        ASSERT_EQ(_VekGetFlashIdAndSize(handle_, &size, &id), VEK_SUCCESS);
        handle_->FlashInfo.FlashId = id;
        handle_->FlashInfo.ActualFlashSize = size;
        sim::flashbench_clear_log(kBench);
        g_progress.clear();
    }
};

TEST_P(ParallelBench, IdentifiesThePartBySizeAndId) {
    OpenParallel({});
    EXPECT_EQ(handle_->FlashInfo.FlashId, Chip().id);
    EXPECT_EQ(handle_->FlashInfo.ActualFlashSize, Chip().size);
}

TEST_P(ParallelBench, WritesAndVerifiesAnImageOverAnOldOne) {
    OpenParallel(Pattern(Chip().size, 0x33));
    const std::vector<UINT8> image = Pattern(0x4000);
    ASSERT_EQ(VekWriteFlashImage(handle_, const_cast<UINT8 *>(image.data()), 0x4000, Record), VEK_SUCCESS);
    const auto file = FileNow();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
    EXPECT_TRUE(std::all_of(file.begin() + 0x4000, file.end(), [](UINT8 b) { return b == 0xFF; }));
    EXPECT_TRUE(Problems().empty()) << Problems().front();
    UINT32 fail = 0xFFFFFFFF;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, const_cast<UINT8 *>(image.data()), 0x4000, &fail, nullptr), VEK_SUCCESS);
    std::vector<UINT8> other = image;
    other[0x1234] ^= 0x10;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, other.data(), 0x4000, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 0x1234u);
}

TEST_P(ParallelBench, ErasingABlankPartSendsNoCommand) {
    OpenParallel({});
    const uint64_t before = sim::flashbench_parallel_writes(kBench);
    EXPECT_EQ(VekEraseFlashImage(handle_), VEK_SUCCESS);
    EXPECT_EQ(sim::flashbench_parallel_writes(kBench), before);
    EXPECT_TRUE(Log().empty());
}

TEST_P(ParallelBench, ErasingAFilledPartLeavesItBlank) {
    OpenParallel(Pattern(Chip().size));
    EXPECT_EQ(VekEraseFlashImage(handle_), VEK_SUCCESS);
    const auto file = FileNow();
    EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](UINT8 b) { return b == 0xFF; }));
    EXPECT_FALSE(_VekCheckFlashFilled(handle_));
}

TEST_P(ParallelBench, AWeakByteFailsTheWrite) {
    OpenParallel({}, R"("parallel_weak_byte": 256)");
    const std::vector<UINT8> image = Pattern(0x1000);
    EXPECT_EQ(VekWriteFlashImage(handle_, const_cast<UINT8 *>(image.data()), 0x1000, Record), VEK_FLASH_WRITE_FAILED);
    EXPECT_TRUE(std::find(g_progress.begin(), g_progress.end(), 100u) == g_progress.end());
}

// An id of no family on a part that is not serial: nothing can program it, so nothing is erased either, by an
// image write or by the erase itself.
TEST_P(ParallelBench, AnIdOfNoFamilyIsRefusedBeforeTheErase) {
    const std::vector<UINT8> old = Pattern(Chip().size, 0x44);
    OpenParallel(old);
    handle_->FlashInfo.FlashId = 0x1234;
    const uint64_t before = sim::flashbench_parallel_writes(kBench);
    std::vector<UINT8> image = Pattern(0x1000);
    EXPECT_EQ(VekWriteFlashImage(handle_, image.data(), 0x1000, nullptr), VEK_FLASH_ID_IS_UNKNOWN);
    EXPECT_EQ(VekEraseFlashImage(handle_), VEK_FLASH_ID_IS_UNKNOWN);
    EXPECT_EQ(sim::flashbench_parallel_writes(kBench), before);
    EXPECT_EQ(FileNow(), old);
}

// A part whose reads fail cannot be polled: a chip erase ends at the failed read with its failure, and the filled
// part is not reported erased (a failed read taken for a toggling bit 6 kept the erase polling for 100,000 rounds
// of 1,000 reads each). The reader fails its first 10,000 reads and then reads 0, as a part that came back would.
UINT32 g_reads = 0;
VEK_STATUS FailingRead8(VEK_ADAPTER_HANDLE, UINT32, UINT8 *Value) {
    *Value = 0;
    return ++g_reads <= 10000 ? VEK_FLASH_READ_FAILED : VEK_SUCCESS;
}

TEST_P(ParallelBench, AnEraseOfAPartThatCannotBeReadEndsWithTheReadsFailure) {
    OpenParallel(Pattern(Chip().size, 0x55));
    handle_->NdiFunctions.VekFuncReadFlash8 = FailingRead8;
    g_reads = 0;
    EXPECT_NE(VekEraseFlashImage(handle_), VEK_SUCCESS);
    EXPECT_LT(g_reads, 100u);
}

INSTANTIATE_TEST_SUITE_P(Families, ParallelBench, ::testing::Values("twocommand64k", "toggle64k", "page64k"));

// Page parts take the page size of their id: an id of 64-byte pages programs 100 bytes as 64 and 36.
TEST_F(BenchTest, PagePartsProgramPagesOfTheirId) {
    ImageFile({});
    Open("page64k", "", false);
    DescribeParallel(handle_);
    handle_->FlashInfo.FlashId = 0x1FDC;
    handle_->FlashInfo.UsableFlashSize = B::WINDOW_BYTES;
    const std::vector<UINT8> image = Pattern(100);
    VekFlashWriteEnable(handle_);
    EXPECT_EQ(_VekPageFlashWriteImage(handle_, const_cast<UINT8 *>(image.data()), 100, nullptr), VEK_SUCCESS);
    std::vector<std::string> pages;
    for (const std::string &line : Log()) {
        if (line.rfind("parallel page program", 0) == 0) pages.push_back(line);
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"parallel page program 0x000000 64", "parallel page program 0x000040 36"}));
}

// The polling programmer skips erased bytes; the two-command one programs every byte.
TEST_F(BenchTest, OnlyTheTwoCommandProgrammerProgramsErasedBytes) {
    const std::vector<UINT8> image = {0x12, 0xFF, 0x34, 0xFF};
    for (const char *chip : {"toggle64k", "twocommand64k"}) {
        SCOPED_TRACE(chip);
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        handle_ = nullptr;
        ImageFile({});
        Open(chip, "", false);
        DescribeParallel(handle_);
        handle_->FlashInfo.FlashId = sim::find_parallel_chip(chip)->id;
        VekFlashWriteEnable(handle_);
        const bool twoCommand = std::string(chip) == "twocommand64k";
        const VEK_STATUS status = twoCommand
                                      ? _VekNonPollingFlashWriteImage(handle_, const_cast<UINT8 *>(image.data()), 4, nullptr)
                                      : _VekPollingFlashWriteImage(handle_, const_cast<UINT8 *>(image.data()), 4, nullptr);
        EXPECT_EQ(status, VEK_SUCCESS);
        const auto log = Log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("parallel program", 0) == 0; }),
                  twoCommand ? 4 : 2);
    }
}

TEST(ParallelParts, SizesById) {
    struct Case {
        UINT16 id;
        UINT32 size;
        VEK_PARALLEL_FLASH_FAMILY family;
    };
    for (const Case &c : {Case{0x1FDC, 0x8000, VEK_PARALLEL_PAGE}, Case{0x2002, 0x10000, VEK_PARALLEL_TWO_COMMAND},
                          Case{0x1F35, 0x20000, VEK_PARALLEL_PAGE}, Case{0xBFD6, 0x40000, VEK_PARALLEL_TOGGLE_POLLED},
                          Case{0x1F13, 0x80000, VEK_PARALLEL_TOGGLE_POLLED}, Case{0xEF40, 0xFA0000, VEK_PARALLEL_NO_FAMILY},
                          Case{0x1234, 0, VEK_PARALLEL_NO_FAMILY}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(_VekGetFlashSizeById(c.id), c.size);
        EXPECT_EQ(_VekGetParallelFlashFamily(c.id), c.family);
    }
}

}  // namespace

}  // namespace flash_parallel_flash_test
