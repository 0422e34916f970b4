// The 10 Gb module's flash slots on the simulated dual-port card: erase, single writes between write enable
// and disable, the window and the part behind FLA, with the part's content in a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemflash.h"
#include "vekphyflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekserialflash.h"
#include "filebytes.h"

namespace flash_m402_flash_test {

namespace {

// Runs the flash calls of the library against a simulated two-port card and the flash content it
// keeps in a file. The M402Flash tests open a real adapter handle, call the public flash functions
// and then compare the file itself, so a status is not taken as proof that the part changed. The
// Module3 tests open no card: they hand a zeroed adapter structure to _VekPraxInitAdapterFunctions
// and compare the function slots it stores. Both kinds touch global state of the library, which
// the fixtures put back after each test.
constexpr const char *kPort0 = "0000:03:00.0";

// The multiplier 13 varies the bytes within a sector, but that part repeats every 256 bytes, so
// the 4 KB sector number is added to make neighbouring sectors differ. Byte 0 is 7 and byte 0x1000
// is 8. Without the added number, data landing a whole sector off would compare equal.
std::vector<UINT8> Pattern(size_t bytes) {
    std::vector<UINT8> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<UINT8>((i * 13 + 7 + (i >> 12)) & 0xFF);
    return data;
}

class M402Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing
        // one image file.
        dir_ = (std::filesystem::temp_directory_path() / ("m402flash-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        image_ = dir_ + "/flash.bin";
        const auto bytes = Pattern(0x200000);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_machine is given its path.
        std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            // Both PCI functions name the same image file, so the two ports stand in front of one
            // flash content. The separator is put before the second entry only, which keeps the
            // JSON list valid.
            functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": "0x4A9C", "model": "m402", )"
                         R"("nvm": "builtin:m402-byte-reversed-vpd", "bars": [{"type": "mem32", "size": "0x40000"}], )"
                         R"("flash": {"image": ")" + image_ + R"("}})";
        }
        sim::load_machine(R"({"functions": [)" + functions + "]}");
        ConnectFresh();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        ASSERT_NE(handle_, nullptr);
        // Simulated time moves on 20 ms after initialization and the log is then emptied, so the
        // log checks in the tests see only what the test itself caused.
        sim::advance_ns(20'000'000);
        sim::m402_clear_log(kPort0);
    }
    void TearDown() override {
        // The handle is still null when an assertion in SetUp failed early, and TearDown runs even
        // then. The mapping, the descriptor and the memory tables are process-wide and would
        // otherwise carry over into the next test.
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed cleanup cannot fail a test.
        std::filesystem::remove_all(dir_, ignored);
    }
    // Reads the file anew on each call, past the library, so the result shows what the part holds
    // and not what a read function reports.
    std::vector<UINT8> FileNow() const {
        return testsupport::ReadFileAs(image_);
    }

    VEK_ADAPTER_HANDLE handle_ = nullptr;
    std::string dir_, image_;
};

// Compares the slots that a full VekInitializeAdapter left in the handle. They agree with the
// 0x30002 row of Module3FlashRows that is not bit-banged, which reaches the filler directly.
TEST_F(M402Flash, TheSecondGenerationGetsTheWindowAndTheSerialErase) {
    const VEK_NDI_FUNCTION_TABLE &t = handle_->NdiFunctions;
    EXPECT_EQ(t.VekFuncReadFlash8, VekMemReadFlash8);
    EXPECT_EQ(t.VekFuncWriteFlash32, VekMemWriteFlash32);
    EXPECT_EQ(t.VekFuncEraseFlashRegion, _VekSerialEraseFlashRegion);
    EXPECT_EQ(t.VekFuncEraseFlashImage, _VekSerialEraseFlashImage);
    EXPECT_EQ(handle_->FlashInfo.FlashId, 0xC224);
}

TEST_F(M402Flash, EraseRegionErasesExactlyTheSectorAsked) {
    const auto before = FileNow();
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x10000, 0x1000), VEK_SUCCESS);
    const auto file = FileNow();
    // The erased range is 0x10000 up to but not including 0x11000. The two comparisons after it
    // cover the rest of the file on both sides, so an erase of a larger block or of a wrong sector
    // shows up.
    EXPECT_TRUE(std::all_of(file.begin() + 0x10000, file.begin() + 0x11000, [](UINT8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x10000, before.begin()));
    EXPECT_TRUE(std::equal(file.begin() + 0x11000, file.end(), before.begin() + 0x11000));
    EXPECT_TRUE(sim::m402_log_problems(kPort0).empty());
}

TEST_F(M402Flash, WritesProgramOnlyBetweenWriteEnableAndDisable) {
    // The sector is blank first, so a byte that was not programmed reads 0xFF and can be told from
    // the written values.
    ASSERT_EQ(VekEraseFlashRegion(handle_, 0x2000, 0x1000), VEK_SUCCESS);
    EXPECT_EQ(VekWriteFlash8(handle_, 0x2010, 0x5A), VEK_SUCCESS);
    EXPECT_EQ(FileNow()[0x2010], 0xFF);  // no enable: the part never saw it
    ASSERT_EQ(VekFlashWriteEnable(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekWriteFlash8(handle_, 0x2010, 0x5A), VEK_SUCCESS);
    EXPECT_EQ(VekWriteFlash8(handle_, 0x2011, 0xA5), VEK_SUCCESS);
    ASSERT_EQ(VekFlashWriteDisable(handle_), VEK_SUCCESS);
    // The write after the disable reports success just like the one before the enable, so only the
    // file tells whether it arrived. The value 0x00 would clear every bit of the blank byte if it
    // did.
    EXPECT_EQ(VekWriteFlash8(handle_, 0x2012, 0x00), VEK_SUCCESS);
    UINT8 value = 0;
    EXPECT_EQ(VekReadFlash8(handle_, 0x2010, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5A);
    const auto file = FileNow();
    EXPECT_EQ(file[0x2010], 0x5A);
    EXPECT_EQ(file[0x2011], 0xA5);
    EXPECT_EQ(file[0x2012], 0xFF);
    EXPECT_TRUE(sim::m402_log_problems(kPort0).empty());
}

TEST_F(M402Flash, ARangePastThePartIsRefused) {
    const auto before = FileNow();
    // The part has 0x200000 bytes, so this range starts at the first offset behind it. The next
    // one starts in the last sector but ends at 0x201000; it must be refused as a whole, without
    // erasing the sector that does exist.
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x200000, 0x1000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x1FF000, 0x2000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(FileNow(), before);
    // The empty log shows that the range is checked before any logged flash operation, not after a
    // first one.
    EXPECT_TRUE(sim::m402_log(kPort0).empty());
}

// ---- The flash rows of the module's filler ------------------------------------------------------------------

struct FlashSlots {
    // The filler picks the slots by this value; no device id is set in these rows.
    VEK_MAC_TYPE type;
    bool bitBanged;  // driverless, memory not mappable, no OS driver
    VEK_READ_FLASH_8 read8;
    VEK_WRITE_FLASH_32 write32;
    VEK_ERASE_FLASH_REGION eraseRegion;
    // Null means that the filler must leave this slot empty for the type.
    VEK_READ_FLASH_IMAGE readImage;
};

class Module3FlashRows : public ::testing::TestWithParam<FlashSlots> {
  protected:
    void TearDown() override {
        Global_XjDriverLessMode = FALSE;
        Global_DevMemFilePtr = 0;
    }
};

TEST_P(Module3FlashRows, WindowOwnedWindowOrBitBangedLines) {
    const FlashSlots &c = GetParam();
    // /dev/mem refused: in driverless mode device memory cannot be mapped.
    sim::load_machine(R"({"fs_faults": {"/dev/mem": "EACCES"}})");
    Global_XjDriverLessMode = c.bitBanged ? TRUE : FALSE;
    Global_DevMemFilePtr = 0;
    // The braces zero the structure, so a slot the filler does not store stays null. The rows that
    // expect a null readImage depend on that.
    VEK_ADAPTER_STRUCTURE adapter{};
    VEK_ADAPTER_PRIVATE_STRUCTURE priv{};
    adapter.Private = &priv;
    adapter.VekMacType = c.type;
    // Zero would be a valid descriptor, so the absent base driver has to be set to -1 explicitly.
    adapter.BaseDriverFileDescriptor = -1;
    _VekPraxInitAdapterFunctions(&adapter, 0);
    const VEK_NDI_FUNCTION_TABLE &t = adapter.NdiFunctions;
    EXPECT_EQ(t.VekFuncReadFlash8, c.read8);
    EXPECT_EQ(t.VekFuncWriteFlash32, c.write32);
    EXPECT_EQ(t.VekFuncEraseFlashRegion, c.eraseRegion);
    EXPECT_EQ(t.VekFuncReadFlashImage, c.readImage);
    // This slot is the same in all rows, with the window as well as with the bit-banged lines.
    EXPECT_EQ(t.VekFuncWriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister);
}

// Rows 1 and 3, and rows 2 and 4, differ only in bitBanged: it swaps the byte read and the 32-bit
// write, while the region erase and the image read stay those of the type.
INSTANTIATE_TEST_SUITE_P(
    Generations, Module3FlashRows,
    ::testing::Values(
        FlashSlots{0x30002, false, VekMemReadFlash8, VekMemWriteFlash32, _VekSerialEraseFlashRegion, nullptr},
        FlashSlots{0x30003, false, VekMemReadFlash8WithSemaphore, VekMemWriteFlash32WithSemaphore,
                   _VekPraxRegisterSetEraseFlashRegion, VekMemReadFlashImageWithSemaphore},
        FlashSlots{0x30002, true, VekSerialReadFlash8, VekSerialWriteFlash32, _VekSerialEraseFlashRegion, nullptr},
        FlashSlots{0x30003, true, VekSerialReadFlash8, VekSerialWriteFlash32, _VekPraxRegisterSetEraseFlashRegion,
                   VekMemReadFlashImageWithSemaphore},
        // The fourth generation never gets the bit-banged lines.
        FlashSlots{0x30004, true, VekMemReadFlash8WithSemaphore, VekMemWriteFlash32WithSemaphore,
                   _VekSerialEraseFlashRegion, VekMemReadFlashImageWithSemaphore}));

// The PHY groups of the fourth generation's SoC variants: each device id falls into exactly one.
TEST(Module3PhyRows, EachSocIdGetsItsPhyNvmFunctions) {
    auto fill = [](UINT16 device, VEK_ADAPTER_STRUCTURE &adapter) {
        // Ids below 0x4AF0 get type 0x30005, the others 0x30006. Thus 0x4AE6 and 0x4AE0 share one
        // type, 0x4AF3 and 0x4AF4 the other, and the differences checked below within each pair
        // come from the device id. The caller must set Private before the call.
        adapter.VekMacType = device < 0x4AF0 ? 0x30005 : 0x30006;
        adapter.VendorInfo.Device = device;
        _VekPraxInitAdapterFunctions(&adapter, 0);
    };
    VEK_ADAPTER_PRIVATE_STRUCTURE priv{};
    VEK_ADAPTER_STRUCTURE aquantia{};
    aquantia.Private = &priv;
    fill(0x4AF3, aquantia);
    EXPECT_EQ(aquantia.PhyInfo.NvmType, VEK_PHY_NVM_FLASH);
    EXPECT_EQ(aquantia.NdiFunctions.VekFuncAcquirePhyFlashOwnership, _VekAquantiaPreparePhyFlash);
    EXPECT_EQ(aquantia.NdiFunctions.VekFuncWritePhyFlashImage, _VekAquantiaWritePhyFlashImage);
    // A PHY with flash gets no EEPROM detection, and the EEPROM variant below gets no flash
    // detection. Each adapter starts zeroed, so null means that the filler stored nothing.
    EXPECT_EQ(aquantia.NdiFunctions.VekFuncDetectPhyEeprom, nullptr);
    VEK_ADAPTER_STRUCTURE overI2c{};
    overI2c.Private = &priv;
    fill(0x4AE6, overI2c);
    EXPECT_EQ(overI2c.PhyInfo.NvmType, VEK_PHY_NVM_EEPROM);
    EXPECT_EQ(overI2c.NdiFunctions.VekFuncReadPhyRegister16, _VekCortinaReadI2CPhyRegister16);
    EXPECT_EQ(overI2c.NdiFunctions.VekFuncGetPhyAddress, _VekCortinaGetI2CPhyAddress);
    EXPECT_EQ(overI2c.NdiFunctions.VekFuncDetectPhyEeprom, _VekCortinaDetectI2CPhyEeprom);
    EXPECT_EQ(overI2c.NdiFunctions.VekFuncDetectPhyFlash, nullptr);
    VEK_ADAPTER_STRUCTURE overMdio{};
    overMdio.Private = &priv;
    fill(0x4AF4, overMdio);
    EXPECT_EQ(overMdio.NdiFunctions.VekFuncWritePhyRegister16, _VekCortinaWriteMdioPhyRegister16);
    EXPECT_EQ(overMdio.NdiFunctions.VekFuncDetectPhyEeprom, _VekCortinaDetectMdioPhyEeprom);
    EXPECT_EQ(overMdio.NdiFunctions.VekFuncWritePhyEepromImage, _VekCortinaWritePhyEepromImage);
    VEK_ADAPTER_STRUCTURE plain{};
    plain.Private = &priv;
    fill(0x4AE0, plain);
    // For 0x4AE0 the filler leaves the NVM type at zero and the EEPROM read slot null, although
    // its type equals that of 0x4AE6.
    EXPECT_EQ(plain.PhyInfo.NvmType, 0);
    EXPECT_EQ(plain.NdiFunctions.VekFuncReadPhyEeprom8, nullptr);
}

}  // namespace

}  // namespace flash_m402_flash_test
