// Flash through the FLSW sequencer and through the mapped window of the bench card.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashbench_fixture.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekmemflash.h"

namespace flash_flsw_mem_flash_test {

namespace {

using flashbench::BenchTest;
using flashbench::kBench;
using flashbench::Pattern;

// Fixture for the sequencer tests: a 2 MB part whose content is a known pattern, with the flash
// slots pointed at the sequencer functions. Tests compare the image file on disk before and after,
// so what the card really stored is checked as well as the return codes.
class Flsw : public BenchTest {
  protected:
    // ImageFile has to run before Open, because Open puts an image in the machine description only
    // when a path has been set. The NO_FATAL_FAILURE wrapper matters too: a failed ASSERT inside
    // Open returns from Open alone, and the lines after it dereference handle_.
    void OpenFlsw(const std::string &faults = "") {
        ImageFile(Pattern(0x200000));
        ASSERT_NO_FATAL_FAILURE(Open("page2m", faults));
        // The sequencer reaches the whole part.
        handle_->FlashInfo.UsableFlashSize = handle_->FlashInfo.ActualFlashSize;
        // The slots are set after Open because the bench's filler nulls the 8-bit read and write
        // slots when the adapter is described.
        VEK_NDI_FUNCTION_TABLE &t = handle_->NdiFunctions;
        t.VekFuncReadFlash8 = VekFlswReadFlash8;
        t.VekFuncWriteFlash8 = VekFlswWriteFlash8;
        t.VekFuncEraseFlashRegion = VekFlswEraseFlashRegion;
        t.VekFuncWriteFlashRegion = _VekFlswWriteFlashRegion;
        t.VekFuncReadFlashImage = _VekFlswReadFlashImage;
    }
    // The range is half-open, [from, to), and must lie inside the file; an empty range counts as
    // erased.
    bool Erased(const std::vector<UINT8> &file, UINT32 from, UINT32 to) {
        return std::all_of(file.begin() + from, file.begin() + to, [](UINT8 b) { return b == 0xFF; });
    }
};

TEST_F(Flsw, SingleValuesAndBlocks) {
    ASSERT_NO_FATAL_FAILURE(OpenFlsw());
    const std::vector<UINT8> image = Pattern(0x200000);
    UINT32 word = 0;
    EXPECT_EQ(VekFlswReadFlash32(handle_, 0x104, &word), VEK_SUCCESS);
    // The bytes combine little-endian. Here they are D7, F6, 15 and 34, so the word is 0x3415F6D7.
    EXPECT_EQ(word, static_cast<UINT32>(image[0x104] | image[0x105] << 8 | image[0x106] << 16 | image[0x107] << 24));
    UINT16 half = 0;
    // 0x1FFFFE is the last offset where two bytes still fit in 0x200000; one further and the
    // access would end past the part.
    EXPECT_EQ(VekFlswReadFlash16(handle_, 0x1FFFFE, &half), VEK_SUCCESS);
    EXPECT_EQ(VekFlswReadFlash16(handle_, 0x1FFFFF, &half), VEK_INVALID_PARAMETER);
    // 4095 is the largest burst count accepted and 4096 the first refused.
    EXPECT_EQ(_VekSetFlswFlashBurstCounter(handle_, 4095), VEK_SUCCESS);
    EXPECT_EQ(_VekSetFlswFlashBurstCounter(handle_, 4096), VEK_INVALID_PARAMETER);

    // 4100 is 4096 + 4, so the read runs one word past a 4 KB boundary.
    std::vector<UINT8> block(4100, 0);
    // The progress callback is a plain function pointer, so the lambda cannot capture and the list
    // has to be static. A static list outlives the test body, hence the clear before each use.
    static std::vector<UINT32> calls;
    calls.clear();
    EXPECT_EQ(_VekFlswReadFlashData(handle_, 0x1000, 4100, block.data(), [](UINT32 p) { calls.push_back(p); }),
              VEK_SUCCESS);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin() + 0x1000));
    // 4096 of 4100 bytes is 99.9 percent, which whole-number arithmetic cuts to 99. Two calls are
    // expected and neither reports 100, even though the read succeeds.
    EXPECT_EQ(calls, (std::vector<UINT32>{99, 99}));

    // A write of 6 bytes: one burst of one word, then two byte writes.
    ASSERT_EQ(VekFlswEraseFlashRegion(handle_, 0x100, 0x10), VEK_SUCCESS);
    // Programming flash only turns 1 bits into 0, so these values come out exact only because the
    // region was erased first.
    UINT8 six[6] = {1, 2, 3, 4, 5, 6};
    calls.clear();
    EXPECT_EQ(_VekFlswWriteFlashData(handle_, 0x100, 6, six, [](UINT32 p) { calls.push_back(p); }), VEK_SUCCESS);
    EXPECT_EQ(calls, (std::vector<UINT32>{0, 100}));
    const auto file = FileNow();
    EXPECT_TRUE(std::equal(six, six + 6, file.begin() + 0x100));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Problems().empty()) << Problems().front();

    // A buffer size that is too small is refused, and the size needed is handed back through the
    // same variable.
    UINT32 size = 16;
    EXPECT_EQ(_VekFlswReadFlashImage(handle_, block.data(), &size, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x200000u);
}

// An adapter that names no flash sequencer: every sequencer call is refused at once, and none reaches the device
// control register its unnamed registers would be (nor polls it for ten seconds).
TEST_F(Flsw, WithoutASequencerEveryCallIsRefusedAndNoRegisterIsWritten) {
    ASSERT_NO_FATAL_FAILURE(OpenFlsw());
    // Zeroing the offsets makes the adapter name no sequencer registers. The baselines below are
    // taken after this and after opening, since opening the card writes registers itself.
    handle_->FlashInfo.FlswFlashOffsets = {};
    const UINT64 writes = sim::bus_writes(kBench);
    const UINT64 start = sim::now_ns();
    UINT8 byte = 0;
    UINT32 dword = 0;
    // The addresses are aligned and inside the part, so a refusal here cannot be put down to a bad
    // address.
    EXPECT_EQ(VekFlswWriteFlash8(handle_, 1, 0), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekFlswWriteFlash32(handle_, 4, 0), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekFlswReadFlash8(handle_, 1, &byte), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekFlswReadFlash32(handle_, 4, &dword), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekFlswEraseFlashRegion(handle_, 0, 0x1000), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(_VekSetFlswFlashBurstCounter(handle_, 4), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(sim::bus_writes(kBench), writes);
    EXPECT_LT(sim::now_ns() - start, 1'000'000u);
    EXPECT_EQ(FileNow(), Pattern(0x200000));
}

TEST_F(Flsw, EraseCoversEverySectorTheRegionTouchesInOwnedWindows) {
    ASSERT_NO_FATAL_FAILURE(OpenFlsw());
    // 0x1800 + 0x100 lies inside the sector at 0x1000: that sector alone.
    EXPECT_EQ(VekFlswEraseFlashRegion(handle_, 0x1800, 0x100), VEK_SUCCESS);
    // FileNow returns a copy, so it must be read again after each operation.
    auto file = FileNow();
    EXPECT_TRUE(Erased(file, 0x1000, 0x2000));
    // Four bytes are enough to show a neighbour survived: adjacent pattern bytes differ by 31 or
    // 32 modulo 256, so they cannot all be 0xFF.
    EXPECT_FALSE(Erased(file, 0x0FFC, 0x1000));
    EXPECT_FALSE(Erased(file, 0x2000, 0x2004));
    // 0x1F00 + 0x200 crosses into the next sector: both.
    EXPECT_EQ(VekFlswEraseFlashRegion(handle_, 0x1F00, 0x200), VEK_SUCCESS);
    file = FileNow();
    EXPECT_TRUE(Erased(file, 0x1000, 0x3000));
    EXPECT_FALSE(Erased(file, 0x0FFC, 0x1000));
    EXPECT_FALSE(Erased(file, 0x3000, 0x3004));

    // 0xC000 bytes are twelve sectors of 0x1000. Three grants mean four sectors per ownership
    // window, with a pause between windows.
    const UINT64 grants = sim::flashbench_semaphore_grants(kBench);
    const UINT64 start = sim::now_ns();
    EXPECT_EQ(VekFlswEraseFlashRegion(handle_, 0x10000, 0xC000), VEK_SUCCESS);
    EXPECT_EQ(sim::flashbench_semaphore_grants(kBench) - grants, 3u);
    // Twelve sector erases of 40 ms and two pauses of 10 ms.
    EXPECT_GE(sim::now_ns() - start, 12 * 40'000'000ull + 20'000'000ull);
    // The expected time is 480 + 20 = 500 ms. The limit of 510 ms would be reached by a third
    // pause, so this also shows there is none after the last window.
    EXPECT_LT(sim::now_ns() - start, 12 * 40'000'000ull + 30'000'000ull);
    file = FileNow();
    EXPECT_TRUE(Erased(file, 0x10000, 0x1C000));
    // 0x1FF000 + 0x1001 is 0x200001, one byte past the part.
    EXPECT_EQ(VekFlswEraseFlashRegion(handle_, 0x1FF000, 0x1001), VEK_INVALID_PARAMETER);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(Flsw, RegionWriteKeepsTheRestOfItsSectorsAndReadsBack) {
    ASSERT_NO_FATAL_FAILURE(OpenFlsw());
    const std::vector<UINT8> before = FileNow();
    // With seed 0x99 every new byte differs from the one it replaces. The first goes from 0x6B to
    // 0x99, which needs bits raised from 0 to 1, so the write can succeed only by erasing the
    // sector and restoring the rest of it.
    std::vector<UINT8> data = Pattern(0x100, 0x99);
    EXPECT_EQ(_VekFlswWriteFlashRegion(handle_, data.data(), 0x100, 0x1100, nullptr), VEK_SUCCESS);
    const auto file = FileNow();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x1100));
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x1100, before.begin()));
    EXPECT_TRUE(std::equal(file.begin() + 0x1200, file.end(), before.begin() + 0x1200));
    // 0x1FFF80 + 0x100 overruns the part by 0x80 bytes. A range that does not fit and a null
    // buffer give the same code.
    EXPECT_EQ(_VekFlswWriteFlashRegion(handle_, data.data(), 0x100, 0x1FFF80, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(_VekFlswWriteFlashRegion(handle_, nullptr, 0x100, 0, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// One fault and the codes it should cause. The faults text is the body of a JSON object and must
// start with a quoted key, because the test name is cut from it.
struct FlswFault {
    const char *faults;
    VEK_STATUS region_write;  // _VekFlswWriteFlashRegion at 0x1100 (not tried when the read times out)
    VEK_STATUS read;          // VekFlswReadFlash32
};

// WithParamInterface is used instead of TestWithParam because Flsw already derives from
// testing::Test, and a second copy of that base would be ambiguous.
class FlswFaults : public Flsw, public ::testing::WithParamInterface<FlswFault> {};

TEST_P(FlswFaults, EachFaultGivesItsCode) {
    ASSERT_NO_FATAL_FAILURE(OpenFlsw(GetParam().faults));
    std::vector<UINT8> data = Pattern(0x100, 0x99);
    // A sequencer that is never done costs ten million polls per wait: one wait is enough to show it.
    if (GetParam().read != VEK_TIMEOUT_ERROR) {
        EXPECT_EQ(_VekFlswWriteFlashRegion(handle_, data.data(), 0x100, 0x1100, nullptr), GetParam().region_write);
    }
    UINT32 word = 0x5A5A5A5A;
    // This word lies in sector 0, outside the sector the region write works on, so its value does
    // not depend on how that write ended.
    EXPECT_EQ(VekFlswReadFlash32(handle_, 0x100, &word), GetParam().read);
}

// The stuck byte 4352 is 0x1100, the first byte the region write targets. With firmware holding
// the flash the region write times out, while the single read is still expected to succeed.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlswFaults,
    ::testing::Values(FlswFault{R"("flsw_reject": true)", VEK_INVALID_PARAMETER, VEK_INVALID_PARAMETER},
                      FlswFault{R"("flsw_never_done": true)", VEK_TIMEOUT_ERROR, VEK_TIMEOUT_ERROR},
                      FlswFault{R"("firmware_takes_flash": true)", VEK_TIMEOUT_ERROR, VEK_SUCCESS},
                      FlswFault{R"("flash_drop_program": 10)", VEK_FLASH_WRITE_FAILED, VEK_SUCCESS},
                      FlswFault{R"("flash_stuck_byte": 4352)", VEK_FLASH_WRITE_FAILED, VEK_SUCCESS}),
    [](const ::testing::TestParamInfo<FlswFault> &p) {
        // For "flsw_reject": true the closing quote is at index 12, so 11 characters from index 1
        // give flsw_reject. Test names must be unique and hold only letters, digits and
        // underscores, so two rows cannot share a key.
        std::string name = p.param.faults;
        name = name.substr(1, name.find('"', 1) - 1);
        return name;
    });

// ---- The mapped window --------------------------------------------------------------------------------------

class Window : public BenchTest {
  protected:
    // The part holds 0x80000 bytes but the window shows only the first 0x10000, which lets tests
    // cross the window's end while staying inside the part.
    void OpenWindow() {
        ImageFile(Pattern(0x80000));
        ASSERT_NO_FATAL_FAILURE(Open("page512k"));
    }
};

TEST_F(Window, AccessesInsideTheWindowOnly) {
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    const auto image = Pattern(0x80000);
    UINT8 byte = 0;
    UINT32 word = 0;
    EXPECT_EQ(VekMemReadFlash8(handle_, 0xFFFF, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, image[0xFFFF]);
    EXPECT_EQ(VekMemReadFlash8(handle_, 0x10000, &byte), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekMemReadFlash32(handle_, 0xFFFC, &word), VEK_SUCCESS);
    EXPECT_EQ(VekMemReadFlash32(handle_, 0xFFFD, &word), VEK_INVALID_PARAMETER);
    // 0xFFFFFFFE + 4 wraps to 2 in 32 bits, so a bounds check on the plain sum would let this
    // through.
    EXPECT_EQ(VekMemReadFlash32(handle_, 0xFFFFFFFE, &word), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekMemWriteFlash16(handle_, 0xFFFF, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekMemReadFlash8(handle_, 0, nullptr), VEK_INVALID_PARAMETER);
    // This comes last because the accesses above need the mapping.
    handle_->FlashInfo.MappedFlashAddress = nullptr;
    EXPECT_EQ(VekMemReadFlash8(handle_, 0, &byte), VEK_INVALID_PARAMETER);
}

TEST_F(Window, WritesProgramOnlyWhileTheCardEnablesThem) {
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    // With the card's enable bit clear the write still reports success but changes nothing. The
    // old byte at 0x20 is 0x3A, so a stray program to 0 would show.
    EXPECT_EQ(VekMemWriteFlash8(handle_, 0x20, 0x00), VEK_SUCCESS);
    EXPECT_EQ(FileNow()[0x20], Pattern(0x80000)[0x20]);
    VekWriteMacRegister32(handle_, flashbench::B::WINDOW_ENABLE, 1);
    const UINT64 grants = sim::flashbench_semaphore_grants(kBench);
    // Writing zeros only clears bits, so no erase is needed first.
    EXPECT_EQ(VekMemWriteFlash16WithSemaphore(handle_, 0x20, 0x0000), VEK_SUCCESS);
    EXPECT_EQ(sim::flashbench_semaphore_grants(kBench) - grants, 1u);
    EXPECT_EQ(FileNow()[0x20], 0);
    EXPECT_EQ(FileNow()[0x21], 0);
    // Ownership already held: neither taken nor given back.
    ASSERT_EQ(VekAcquireFlashOwnership(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(VekMemWriteFlash16WithSemaphore(handle_, 0x22, 0x0000), VEK_SUCCESS);
    EXPECT_TRUE(handle_->FlashInfo.FlashWriteOwnership);
    // The two grants are the first write's own and the explicit acquire; the second write adds
    // none.
    EXPECT_EQ(sim::flashbench_semaphore_grants(kBench) - grants, 2u);
    VekReleaseFlashOwnership(handle_);
}

TEST_F(Window, RangeReadAcrossTheWindowsEndReadsTheRestBitBanged) {
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    const auto image = Pattern(0x80000);
    static std::vector<UINT32> calls;
    calls.clear();
    std::vector<UINT8> buffer(0x800, 0);
    // The range ends at 0x10400: 0x400 bytes come through the window and 0x400 from beyond it. The
    // first progress value belongs to the second half, so the window half reports nothing here.
    EXPECT_EQ(VekMemReadFlashData(handle_, 0xFC00, 0x800, buffer.data(), [](UINT32 p) { calls.push_back(p); }),
              VEK_SUCCESS);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 0xFC00));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), 52u);  // the bit-banged half: 50 + 50 * 50 / 0x400
    // 0xE000 + 0x3000 is 0x11000, so 0x2000 bytes lie in the window and 0x1000 after it.
    std::vector<UINT8> big(0x3000, 0);
    const UINT64 grants = sim::flashbench_semaphore_grants(kBench);
    EXPECT_EQ(VekMemReadFlashData(handle_, 0xE000, 0x3000, big.data(), nullptr), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), image.begin() + 0xE000));
    EXPECT_EQ(sim::flashbench_semaphore_grants(kBench) - grants, 2u);  // one pause at 0x1000
    // The limit for a range read is the part, not the window: 0x7FF00 + 0x101 is 0x80001, one byte
    // too many.
    EXPECT_EQ(VekMemReadFlashData(handle_, 0x7FF00, 0x101, big.data(), nullptr), VEK_INVALID_PARAMETER);
    // The size already covers the window, so it is the null buffer that draws this code, and the
    // call serves as a size query.
    UINT32 size = 0x10000;
    EXPECT_EQ(VekMemReadFlashImageWithSemaphore(handle_, nullptr, &size, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// The core's flash operations that take ownership for themselves leave the ownership their caller holds as it
// was, of either kind: held, and the card's semaphore still taken.
TEST_F(Window, OperationsInsideTheCallersOwnershipLeaveItHeld) {
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    const auto image = Pattern(0x80000);
    // The fixture leaves the 8-bit read slot null, so the slots for reading and verifying are
    // filled here.
    handle_->NdiFunctions.VekFuncReadFlash8 = VekMemReadFlash8;
    handle_->NdiFunctions.VekFuncVerifyFlash = _VekVerifyFlash;
    VekWriteMacRegister32(handle_, flashbench::B::WINDOW_ENABLE, 1);
    using Operation = VEK_STATUS (*)(VEK_ADAPTER_HANDLE, const std::vector<UINT8> &);
    // The lambdas capture nothing so that they convert to one function pointer type. Both writes
    // store the bytes already present, so they can be repeated without an erase and the content
    // check at the end still holds.
    const Operation operations[] = {
        [](VEK_ADAPTER_HANDLE h, const std::vector<UINT8> &i) {
            UINT32 failed = 0;
            return VekVerifyFlash(h, 0, const_cast<UINT8 *>(i.data()), 0x100, &failed, nullptr);
        },
        [](VEK_ADAPTER_HANDLE h, const std::vector<UINT8> &) {
            std::vector<UINT8> read(0x100);
            return VekMemReadFlashData(h, 0, 0x100, read.data(), nullptr);
        },
        [](VEK_ADAPTER_HANDLE h, const std::vector<UINT8> &) {
            UINT8 byte = 0;
            return VekMemReadFlash8WithSemaphore(h, 0x10, &byte);
        },
        [](VEK_ADAPTER_HANDLE h, const std::vector<UINT8> &i) { return VekMemWriteFlash8WithSemaphore(h, 0x10, i[0x10]); },
        [](VEK_ADAPTER_HANDLE h, const std::vector<UINT8> &i) {
            return _VekSerialFlashUsingBarsWriteImageWithSemaphore(h, const_cast<UINT8 *>(i.data()) + 0x20, 0x10, 0x20,
                                                                   nullptr);
        },
    };
    for (const BOOLEAN write : {TRUE, FALSE}) {
        for (size_t k = 0; k < std::size(operations); ++k) {
            // Ownership is taken afresh for each operation, so each one starts from the same
            // state.
            ASSERT_EQ(VekAcquireFlashOwnership(handle_, write), VEK_SUCCESS);
            EXPECT_EQ(operations[k](handle_, image), VEK_SUCCESS) << k;
            const VEK_FLASH_INFORMATION &info = handle_->FlashInfo;
            // Exactly one flag may be set. An operation that released and retook ownership as the
            // other kind would be caught by this pair.
            EXPECT_EQ(write ? info.FlashWriteOwnership : info.FlashReadOwnership, TRUE) << k << " " << int{write};
            EXPECT_EQ(write ? info.FlashReadOwnership : info.FlashWriteOwnership, FALSE) << k << " " << int{write};
            // The flags are only the library's record; reading the register shows that the card
            // itself still grants the flash.
            UINT32 semaphore = 0;
            VekReadMacRegister32(handle_, flashbench::B::SEMAPHORE, &semaphore);
            EXPECT_EQ(semaphore & 1, 1u) << k << " " << int{write};
            EXPECT_EQ(VekReleaseFlashOwnership(handle_), VEK_SUCCESS);
            // One release must be enough to free the semaphore, which would fail if an operation
            // had left an extra hold behind.
            VekReadMacRegister32(handle_, flashbench::B::SEMAPHORE, &semaphore);
            EXPECT_EQ(semaphore & 1, 0u);
        }
    }
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x100, Content().begin()));
}

TEST_F(Window, LostOwnershipEndsTheRangeRead) {
    ImageFile(Pattern(0x80000));
    ASSERT_NO_FATAL_FAILURE(Open("page512k", R"("firmware_takes_flash": true)"));
    std::vector<UINT8> buffer(16);
    // All 16 bytes lie inside the window, so the timeout comes from ownership: the semaphore bit
    // does not read back as set.
    EXPECT_EQ(VekMemReadFlashData(handle_, 0, 16, buffer.data(), nullptr), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(VekMemReadFlash8WithSemaphore(handle_, 0, buffer.data()), VEK_TIMEOUT_ERROR);
}

}  // namespace

}  // namespace flash_flsw_mem_flash_test
