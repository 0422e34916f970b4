// The firmware flash behind a clause-45 PHY's NVR interface on the bench card: hand-over, identification,
// bytes, images, erase, and the interface's faults in bounded virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashbench_fixture.h"
#include "vekphy.h"
#include "vekphyflash.h"

namespace flash_phy_flash_test {

namespace {

using flashbench::B;
using flashbench::BenchTest;
using flashbench::kBench;
using flashbench::Pattern;

class NvrPhyFlash : public BenchTest {
  protected:
    // The PHY slots a module fills for a PHY of this kind; the MDIO address of the clause-45 PHY selected.
    void OpenNvr(const std::string &faults = "", const std::string &part = "") {
        ASSERT_NO_FATAL_FAILURE(Open("page2m", faults, false, part));
        VEK_NDI_FUNCTION_TABLE &t = handle_->NdiFunctions;
        t.VekFuncAcquirePhyFlashOwnership = _VekAquantiaPreparePhyFlash;
        t.VekFuncReleasePhyFlashOwnership = _VekAquantiaReleasePhyFlash;
        t.VekFuncDetectPhyFlash = _VekAquantiaDetectPhyFlash;
        t.VekFuncErasePhyFlash = _VekAquantiaErasePhyFlash;
        t.VekFuncReadPhyFlash8 = _VekAquantiaReadPhyFlash8;
        t.VekFuncReadPhyFlash16 = _VekReadPhyFlash16;
        t.VekFuncReadPhyFlash32 = _VekReadPhyFlash32;
        t.VekFuncWritePhyFlash8 = _VekAquantiaWritePhyFlash8;
        t.VekFuncWritePhyFlash16 = _VekWritePhyFlash16;
        t.VekFuncWritePhyFlash32 = _VekWritePhyFlash32;
        t.VekFuncReadPhyFlashImage = _VekAquantiaReadPhyFlashImage;
        t.VekFuncWritePhyFlashImage = _VekAquantiaWritePhyFlashImage;
        t.VekFuncGetPhyFirmwareVersion = _VekAquantiaGetExternalPhyFirmwareVersion;
        t.VekFuncResetPhy = _VekAquantiaResetPhy;
        handle_->PhyInfo.FlashInfo = VEK_PHY_FLASH_INFO{};
        flashbench::g_mdio_address = B::NVR_PHY_MDIO_ADDRESS;
    }
};

TEST_F(NvrPhyFlash, APagedPartIsIdentifiedAfterTheHandOver) {
    ASSERT_NO_FATAL_FAILURE(OpenNvr());
    EXPECT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_SUCCESS);
    const VEK_PHY_FLASH_INFO &info = handle_->PhyInfo.FlashInfo;
    EXPECT_EQ(info.Vendor, 0x1Fu);
    EXPECT_EQ(info.Type, 0x2400u);
    EXPECT_EQ(info.Size, 0x80000u);
    EXPECT_TRUE(info.Detected);
    EXPECT_FALSE(info.FlashAcquired);  // given back to the PHY
    UINT16 version = 0;
    EXPECT_EQ(_VekAquantiaGetExternalPhyFirmwareVersion(handle_, &version), VEK_SUCCESS);
    EXPECT_EQ(version, 0x0302);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(NvrPhyFlash, ImageOfTwoPagesIsPaddedAndReadsBack) {
    ASSERT_NO_FATAL_FAILURE(OpenNvr());
    ASSERT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_SUCCESS);
    std::vector<UINT8> image = Pattern(300, 0x21);
    static std::vector<UINT32> calls;
    calls.clear();
    EXPECT_EQ(_VekAquantiaWritePhyFlashImage(handle_, image.data(), 300, TRUE, [](UINT32 p) { calls.push_back(p); }),
              VEK_SUCCESS);
    EXPECT_EQ(calls, (std::vector<UINT32>{0, 85, 100}));
    const std::vector<UINT8> flash = sim::flashbench_phy_flash(kBench);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 300, flash.begin() + 512, [](UINT8 b) { return b == 0xFF; }));
    const auto log = Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("nvr program", 0) == 0; }), 128);
    std::vector<UINT8> back(302, 0xA5);  // two guard bytes after the image
    EXPECT_EQ(_VekAquantiaReadPhyFlashImage(handle_, back.data(), 299, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 299, image.begin()));
    EXPECT_EQ(back[299], 0xA5);
    EXPECT_EQ(back[300], 0xA5);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(NvrPhyFlash, BytesWordsAndErase) {
    ASSERT_NO_FATAL_FAILURE(OpenNvr());
    ASSERT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekAquantiaErasePhyFlash(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekWritePhyFlash32(handle_, 0x40, 0x12345678), VEK_SUCCESS);
    UINT32 word = 0;
    EXPECT_EQ(VekReadPhyFlash32(handle_, 0x40, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(sim::flashbench_phy_flash(kBench)[0x40], 0x12);  // big-endian
    EXPECT_EQ(_VekAquantiaWritePhyFlash8(handle_, 0x80000, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekAquantiaResetPhy(handle_), VEK_SUCCESS);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// A plain part (vendor 0xEF, capacity 0x13) takes every program and erase only after a write enable, and is left
// write-disabled: the image, the erase and the byte writes each run the enable and disable steps.
TEST_F(NvrPhyFlash, APlainPartIsWrittenThroughItsWriteEnable) {
    ASSERT_NO_FATAL_FAILURE(OpenNvr("", "capacity512k"));
    ASSERT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_SUCCESS);
    const VEK_PHY_FLASH_INFO &info = handle_->PhyInfo.FlashInfo;
    EXPECT_EQ(info.Vendor, 0xEFu);
    EXPECT_EQ(info.Type, 0x4013u);
    EXPECT_EQ(info.Size, 0x80000u);
    auto count = [this](const std::string &what) {
        const auto log = Log();
        return std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.rfind(what, 0) == 0; });
    };

    std::vector<UINT8> image = Pattern(300, 0x37);
    EXPECT_EQ(_VekAquantiaWritePhyFlashImage(handle_, image.data(), 300, TRUE, nullptr),
              VEK_SUCCESS);
    std::vector<UINT8> flash = sim::flashbench_phy_flash(kBench);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 300, flash.begin() + 512, [](UINT8 b) { return b == 0xFF; }));
    EXPECT_EQ(count("nvr erase"), 1);
    EXPECT_EQ(count("nvr program"), 128);
    // One enable for the erase and one per page (the program clears the latch); one disable at the end.
    EXPECT_EQ(count("nvr wren"), 3);
    EXPECT_EQ(count("nvr wrdi"), 1);
    EXPECT_EQ(Log().back(), "nvr wrdi");
    EXPECT_TRUE(Problems().empty()) << Problems().front();

    sim::flashbench_clear_log(kBench);
    EXPECT_EQ(_VekAquantiaErasePhyFlash(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekWritePhyFlash16(handle_, 0x40, 0xBEEF), VEK_SUCCESS);
    flash = sim::flashbench_phy_flash(kBench);
    EXPECT_EQ(flash[0], 0xFF);
    EXPECT_EQ(flash[0x40], 0xBE);
    EXPECT_EQ(flash[0x41], 0xEF);
    EXPECT_EQ(count("nvr wren"), 3);  // the erase and each byte, each disabled after
    EXPECT_EQ(count("nvr wrdi"), 3);
    EXPECT_EQ(Log().back(), "nvr wrdi");
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(NvrPhyFlash, FaultsFailInBoundedVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(OpenNvr(R"("nvr_stuck_busy": true)"));
    UINT64 start = sim::now_ns();
    EXPECT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_TIMEOUT_ERROR);
    EXPECT_LT(sim::now_ns() - start, 10'000'000'000ull);
    // The flash already taken: a read's own wait for the interface is bounded too.
    handle_->PhyInfo.FlashInfo.FlashAcquired = TRUE;
    UINT8 byte = 0;
    start = sim::now_ns();
    EXPECT_EQ(_VekAquantiaReadPhyFlash8(handle_, 0, &byte), VEK_TIMEOUT_ERROR);
    EXPECT_LT(sim::now_ns() - start, 1'000'000'000ull);
    handle_->PhyInfo.FlashInfo.FlashAcquired = FALSE;

    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(OpenNvr(R"("phy_keeps_flash": true)"));
    EXPECT_EQ(_VekAquantiaDetectPhyFlash(handle_), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_FALSE(handle_->PhyInfo.FlashInfo.Detected);
}

}  // namespace

}  // namespace flash_phy_flash_test
