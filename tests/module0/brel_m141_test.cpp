// Module 0 on the simulated m141 family ("m141" with or without its flash, "m142"): the programming mode and the
// flash slots, the shadow RAM committed into the other bank, the module map and the protected region, the staged
// firmware update, the one-time-programmable memory and the iNVM words, EEE parameters, wake-up status and the
// PLL workaround of the flashless parts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "m144.h"
#include "mdio_phy.h"
#include "models.h"
#include "module0.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "filebytes.h"

namespace brel_m141_test {

constexpr UINT32 kToolFlags = 0x60000000;
constexpr UINT32 kBank = 4096;
const std::string kFunction = "0000:06:00.0";
constexpr UINT16 kFirmwareAt = 0x8010, kFreeAt = 0x8020, kFreeSize = 0x0010;  // 64 KB, 128 KB, 64 KB
constexpr UINT8 kMac[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};

using Bytes = std::vector<UINT8>;

void PutWord(Bytes &image, UINT32 at, UINT16 value) {
    image[at] = static_cast<UINT8>(value);
    image[at + 1] = static_cast<UINT8>(value >> 8);
}
UINT16 WordAt(const Bytes &image, UINT32 at) { return static_cast<UINT16>(image[at] | image[at + 1] << 8); }

// A shadow-RAM bank: the MAC address, the module pointers, the valid mark (or not), no VPD or alternate MAC, and a
// checksum that makes words 0x00-0x3F sum to 0xBABA.
void PutBank(Bytes &image, UINT32 at, bool valid, UINT16 firmware, UINT16 free, UINT16 size) {
    std::fill(image.begin() + at, image.begin() + at + kBank, 0);
    for (UINT32 i = 0; i < 3; ++i) PutWord(image, at + 2 * i, static_cast<UINT16>(kMac[2 * i] | kMac[2 * i + 1] << 8));
    PutWord(image, at + 2 * 0x10, firmware);
    PutWord(image, at + 2 * 0x12, valid ? 0x4000 : 0x0000);
    PutWord(image, at + 2 * 0x2F, 0xFFFF);
    PutWord(image, at + 2 * 0x37, 0xFFFF);
    PutWord(image, at + 2 * 0x40, free);
    PutWord(image, at + 2 * 0x41, size);
    UINT16 sum = 0;
    for (UINT32 w = 0; w < 0x3F; ++w) sum = static_cast<UINT16>(sum + WordAt(image, at + 2 * w));
    PutWord(image, at + 2 * 0x3F, static_cast<UINT16>(0xBABA - sum));
}

// The part: bank 1 valid, bank 0 stale; the firmware at 64 KB filled with 0xA5.
Bytes FlashImage(UINT32 size) {
    Bytes image(size, 0xFF);
    PutBank(image, 0, false, kFirmwareAt, kFreeAt, kFreeSize);
    PutBank(image, kBank, true, kFirmwareAt, kFreeAt, kFreeSize);
    std::fill(image.begin() + 0x10000, image.begin() + 0x20000, 0xA5);
    return image;
}

class M141Test : public ::testing::Test {
  protected:
    void TearDown() override { Reset(); }
    void Reset() {
        ReleaseAdaptersAndMachine(dir_);
        dir_.clear();
    }

    std::string Dir() {
        if (dir_.empty()) {
            dir_ = (std::filesystem::temp_directory_path() / ("brel-m141-" + std::to_string(::getpid()))).string();
            std::filesystem::create_directories(dir_);
        }
        return dir_;
    }
    std::string File(const std::string &name, const Bytes &bytes) {
        const std::string path = Dir() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Bytes Read(const std::string &path) {
        return testsupport::ReadFileAs(path);
    }

    // One function of `model` at 06:00.0 with the extra keys `extra`, opened with `flags`.
    VEK_ADAPTER_HANDLE Open(const std::string &model, const std::string &device, const std::string &extra,
                            UINT32 flags = kToolFlags, VEK_STATUS expected = VEK_SUCCESS) {
        (void)Dir();
        sim::load_machine(R"({"functions": [{"location": ")" + kFunction + R"(", "vendor": "C41A", "device": ")" + device +
                          R"(", "model": ")" + model + "\"" + extra + "}]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, flags), expected);
        return handle;
    }
    // An m141 with its flash part `chip` holding `image`, firmware valid unless `fwsm` says otherwise.
    VEK_ADAPTER_HANDLE OpenFlash(const Bytes &image, const std::string &extra = "", const std::string &chip = "page2m",
                                 const std::string &fwsm = "0x8000") {
        flash_ = File("flash.bin", image);
        return Open("m141", "2D5F",
                    R"(, "flash": {"chip": ")" + chip + R"(", "image": ")" + flash_ + R"("}, "firmware": {"fwsm": ")" +
                        fwsm + "\"}" + extra);
    }
    // A flashless function whose OTP holds `records`.
    VEK_ADAPTER_HANDLE OpenOtp(const std::string &model, const std::string &device, std::vector<UINT32> records,
                               const std::string &extra = "", UINT32 flags = kToolFlags,
                               VEK_STATUS expected = VEK_SUCCESS) {
        Bytes bytes(256, 0);
        for (size_t i = 0; i < records.size(); ++i)
            for (UINT32 b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<UINT8>(records[i] >> (8 * b));
        otp_ = File("otp.bin", bytes);
        return Open(model, device, R"(, "otp": ")" + otp_ + "\"" + extra, flags, expected);
    }
    static std::vector<UINT32> MacRecords() {
        std::vector<UINT32> records;
        for (UINT32 i = 0; i < 3; ++i)
            records.push_back(static_cast<UINT32>(kMac[2 * i] | kMac[2 * i + 1] << 8) << 16 | i << 9 | 1);
        return records;
    }
    static std::vector<std::string> Problems() { return sim::m144_log_problems(kFunction); }
    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kFunction))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }

    std::string dir_, flash_, otp_;
};

// ---- Programming mode, flash slots and the module map -------------------------------------------------------

TEST_F(M141Test, ProgrammingModeFollowsFlashFirmwareAndSecurity) {
    struct Case {
        const char *Name;
        std::string Fwsm, Extra;
        VEK_FLASH_MODE Mode;
    };
    const Case cases[] = {
        {"firmware valid", "0x8000", "", VEK_UNPROTECTED_FLASH_MODE},
        {"firmware invalid", "0x0000", "", VEK_BLANK_FLASH_MODE},
        {"secured", "0x8000", R"(, "flash_secured": true)", VEK_PROTECTED_FLASH_MODE},
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), c.Extra, "page2m", c.Fwsm);
        ASSERT_NE(handle, nullptr) << c.Name;
        EXPECT_EQ(VekGetFlashProgrammingMode(handle), c.Mode) << c.Name;
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(size, 0x200000u) << c.Name;
        UINT8 byte = 0;
        EXPECT_EQ(VekReadFlash8(handle, 0x10000, &byte), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(byte, 0xA5) << c.Name;
        EXPECT_TRUE(Problems().empty()) << c.Name;
        Reset();
    }
    // Without a flash: mode 2 and the flash slots empty.
    VEK_ADAPTER_HANDLE handle = OpenOtp("m141", "2D63", MacRecords());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetFlashProgrammingMode(handle), VEK_NO_FLASH_DETECTED);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0, &byte), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteFlashRegion, nullptr);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteSharedFlashImageEx, &_VekM141WriteFlashImageEx);
}

// Choosing the register and flash access again keeps the generation's own flash operations: the part is reached
// through FLSW, and in protected mode there is no whole-part erase. Before the mend the operations table went back
// to the mapped-window accessors, which have no window here, and the erase to the register-set one.
TEST_F(M141Test, TheFlashOperationsOutliveAChoiceOfAccessModes) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_MEMORY, VEK_IO_MODE_AUTO), VEK_SUCCESS);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0x10000, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(VekEraseFlashImage(handle), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Read(flash_), FlashImage(0x200000));
    EXPECT_TRUE(Problems().empty());
}

TEST_F(M141Test, ModuleMapOnOneAndTwoMegabyteParts) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)");
    ASSERT_NE(handle, nullptr);
    UINT32 offset = 0, size = 0;
    EXPECT_EQ(VekGetFlashModuleOffset(handle, static_cast<VEK_FLASH_MODULES>(7), &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 8192u);
    EXPECT_EQ(VekGetFlashModuleOffset(handle, VEK_FLASH_MODULE_SHADOW_RAM, &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, kBank);  // bank 1 is the active one
    EXPECT_EQ(VekGetFlashModuleOffset(handle, static_cast<VEK_FLASH_MODULES>(15), &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 0x10000u);
    EXPECT_EQ(VekGetFlashModuleSize(handle, static_cast<VEK_FLASH_MODULES>(24), &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x10000u);
    // 16 bytes at 0x1000 lie in the shadow RAM's banks: refused whatever the firmware's place.
    UINT8 data[16] = {};
    EXPECT_EQ(VekWriteFlashRegion(handle, data, sizeof data, 0x1000, nullptr), VEK_FLASH_REGION_PROTECTED);
    EXPECT_EQ(VekWriteFlashRegion(handle, data, sizeof data, 0x10100, nullptr), VEK_FLASH_REGION_PROTECTED);
    Reset();

    handle = OpenFlash(FlashImage(0x100000), R"(, "flash_secured": true)", "sector1m");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetFlashModuleOffset(handle, static_cast<VEK_FLASH_MODULES>(7), &offset), VEK_FLASH_REGION_EMPTY);
    EXPECT_FALSE(VekIsFlashModuleSupported(handle, static_cast<VEK_FLASH_MODULES>(7)));
    EXPECT_TRUE(Problems().empty());
}

// A combo module must lie inside the image: a size word that puts its end past a 32-bit wrap is no way out.
TEST_F(M141Test, ComboModuleOutsideTheImageIsRefused) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)");
    ASSERT_NE(handle, nullptr);
    Bytes image(0x30000, 0xFF);
    PutBank(image, 0, true, 0xFFF0, 0xFFF8, 0xFFF0);  // firmware at 0x7FF0000 of 0xFFF0000 bytes
    UINT8 *module = nullptr;
    UINT32 size = 1;
    EXPECT_EQ(_VekM141GetModuleFromComboImage(handle, static_cast<VEK_FLASH_MODULES>(15), image.data(),
                                              static_cast<UINT32>(image.size()), &module, &size),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(size, 0u);
    PutBank(image, 0, true, 0x8010, 0x8020, 0x0010);
    EXPECT_EQ(_VekM141GetModuleFromComboImage(handle, static_cast<VEK_FLASH_MODULES>(15), image.data(),
                                              static_cast<UINT32>(image.size()), &module, &size),
              VEK_SUCCESS);
    EXPECT_EQ(module, image.data() + 0x10000);
    EXPECT_EQ(size, 0x10000u);
}

// ---- Shadow RAM -----------------------------------------------------------------------------------------------

TEST_F(M141Test, ChecksumUpdateCommitsIntoTheOtherBank) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000));
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(Reg(handle, 0x10) & 0x2000000, 0u);  // bank 1 active
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 1, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8A21);
    EXPECT_EQ(VekWriteEeprom16(handle, 0x20, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x10) & 0x2000000, 0u);  // bank 0 now
    const Bytes flash = Read(flash_);
    EXPECT_EQ(WordAt(flash, 2 * 0x20), 0x1234);
    EXPECT_EQ(WordAt(flash, 2 * 0x12) & 0xC000, 0x4000);
    EXPECT_EQ(WordAt(flash, kBank + 2 * 0x12) & 0xC000, 0x0000);
    UINT16 sum = 0;
    for (UINT32 w = 0; w < 0x40; ++w) sum = static_cast<UINT16>(sum + WordAt(flash, 2 * w));
    EXPECT_EQ(sum, 0xBABA);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_TRUE(Problems().empty());
}

TEST_F(M141Test, StuckUpdateFailsAndLeavesTheFile) {
    const Bytes image = FlashImage(0x200000);
    VEK_ADAPTER_HANDLE handle = OpenFlash(image, R"(, "faults": {"flash_update_stuck": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekWriteEeprom16(handle, 0x20, 0x1234), VEK_SUCCESS);
    EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_EQ(Read(flash_), image);
}

// A shadow-RAM word whose write never completes fails the write instead of passing for written.
TEST_F(M141Test, ShadowRamWriteThatNeverCompletesFails) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "faults": {"srwr_never_done": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(VekWriteEeprom16(handle, 0x20, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(_VekM141WriteShadowRam16(handle, 0x20, 0x1234), VEK_TIMEOUT_ERROR);
}

// ---- Staged firmware update -----------------------------------------------------------------------------------

// The combo image: bank 0 valid with its own MAC, the firmware at 128 KB and the free area at 192 KB, the option
// ROM from 8 KB.
Bytes ComboImage() {
    Bytes image(0x30000, 0x00);
    PutBank(image, 0, true, 0x8020, 0x8030, 0x0010);
    PutWord(image, 0, 0x5555);  // another MAC address, which the update must not take
    for (UINT32 i = 8192; i < 0x20000; ++i) image[i] = static_cast<UINT8>(i * 7);
    for (UINT32 i = 0x20000; i < 0x30000; ++i) image[i] = static_cast<UINT8>(i * 13 + 1);
    PutWord(image, 0x20000 + 82, 0xFFFF);  // no mDNS area
    return image;
}

TEST_F(M141Test, ProtectedSharedImageStagesTheFirmware) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)");
    ASSERT_NE(handle, nullptr);
    Bytes image = ComboImage();
    EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, nullptr),
              VEK_SUCCESS);
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 0x10, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8020);  // the firmware the part took
    EXPECT_EQ(VekReadEeprom16(handle, 0x40, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8030);
    EXPECT_EQ(VekReadEeprom16(handle, 0x41, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x0010);
    EXPECT_EQ(VekReadEeprom16(handle, 0, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x1B02);  // the MAC address kept
    const Bytes flash = Read(flash_);
    EXPECT_TRUE(std::equal(image.begin() + 0x20000, image.end(), flash.begin() + 0x20000));
    UINT32 fail = 0;
    EXPECT_EQ(VekVerifyFlash(handle, 0, image.data(), static_cast<UINT32>(image.size()), &fail, nullptr), VEK_SUCCESS)
        << std::hex << fail;
    EXPECT_TRUE(Problems().empty());
}

TEST_F(M141Test, FirmwareVerdictsAndStates) {
    struct Case {
        const char *Name;
        std::string Extra;
        VEK_STATUS Result;
        bool FreeSizeKept;
    };
    const Case cases[] = {
        {"rejected", R"(, "fw_auth": "reject")", VEK_FLASHIMAGE_AUTHENTICATION_FAILED, true},
        {"never judged", R"(, "fw_auth": "never")", VEK_FIRMWARE_AUTHENTICATION_TIMEOUT, true},
        {"last dump failed", R"(, "faults": {"dump_failed": true})", VEK_FLASH_WRITE_FAILED, true},
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)" + c.Extra);
        ASSERT_NE(handle, nullptr) << c.Name;
        Bytes image = ComboImage();
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, nullptr),
                  c.Result)
            << c.Name;
        if (c.Result == VEK_FIRMWARE_AUTHENTICATION_TIMEOUT) {
            EXPECT_GE(sim::now_ns() - start, 5'000'000'000ull);
        }
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(handle, 0x41, &word), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(word, kFreeSize) << c.Name;
        EXPECT_EQ(VekReadEeprom16(handle, 0x10, &word), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(word, kFirmwareAt) << c.Name;
        EXPECT_TRUE(Problems().empty()) << c.Name;
        if (c.Result == VEK_FIRMWARE_AUTHENTICATION_TIMEOUT) {
            // The update is still unfinished: the next one is refused before anything is written.
            const size_t writes = Log("srwr").size();
            EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, nullptr),
                      VEK_CURRENT_FIRMWARE_AUTHENTICATION_FAILED);
            EXPECT_EQ(Log("srwr").size(), writes);
        }
        Reset();
    }
}

// The verify compares nothing the image does not hold: a firmware region past the buffer's end fails as a bad image.
TEST_F(M141Test, VerifyRefusesRegionsOutsideTheImage) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000), R"(, "flash_secured": true)");
    ASSERT_NE(handle, nullptr);
    Bytes image = FlashImage(0x200000);
    PutBank(image, 0, true, kFirmwareAt, kFreeAt, kFreeSize);  // the device's own pointers, bank 0 this time
    std::copy(image.begin(), image.begin() + kBank, image.begin() + kBank);
    UINT32 fail = 0;
    // The image ends inside the firmware: 0xC5DA2010 before any byte past its end is read.
    EXPECT_EQ(VekVerifyFlash(handle, 0, image.data(), 0x18000, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    // Shorter than one bank.
    EXPECT_EQ(VekVerifyFlash(handle, 0, image.data(), 2048, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
}

// Reset and start run the family's branches on each card.
TEST_F(M141Test, ResetAndStartOnEachCard) {
    struct Case {
        const char *Name;
        std::function<VEK_ADAPTER_HANDLE()> Open;
    };
    const Case cases[] = {
        {"m141 with flash", [&] { return OpenFlash(FlashImage(0x200000), R"(, "link_partner": {})"); }},
        {"m141 flashless", [&] { return OpenOtp("m141", "2D63", MacRecords(), R"(, "link_partner": {})", 0xF0000000); }},
        {"m142", [&] { return OpenOtp("m142", "2D60", MacRecords(), R"(, "link_partner": {})", 0xF0000000); }},
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = c.Open();
        ASSERT_NE(handle, nullptr) << c.Name;
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS) << c.Name;
        UINT8 mac[6] = {};
        EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(std::memcmp(mac, kMac, 6), 0) << c.Name;
        EXPECT_TRUE(Problems().empty()) << c.Name;
        Reset();
    }
}

// A PHY that cannot be reached fails the EEE support instead of passing for set.
TEST_F(M141Test, EeeSupportReportsTheSharedCodesFailure) {
    std::vector<UINT16> words(1024, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    Bytes bytes(words.size() * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    const std::string nvm = File("nvm.bin", bytes);
    VEK_ADAPTER_HANDLE handle = Open("m144", "2D5E", R"(, "nvm": ")" + nvm + R"(", "faults": {"phy_absent": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekSetEeeSupport(handle, TRUE), VEK_CONFIGURATION_FAILED);
}

// A partial update stays inside its module; one that would reach past it is refused.
TEST_F(M141Test, PartialModuleUpdateStaysInsideTheModule) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000));
    ASSERT_NE(handle, nullptr);
    Bytes data(0x200, 0x3C);
    EXPECT_EQ(_VekM141UpdateFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0x100, data.data(), 0x200), VEK_SUCCESS);
    Bytes flash = Read(flash_);
    EXPECT_EQ(flash[kBank + 0xFF], 0x00);
    EXPECT_EQ(flash[kBank + 0x100], 0x3C);
    EXPECT_EQ(flash[kBank + 0x2FF], 0x3C);
    EXPECT_EQ(flash[kBank + 0x300], 0x00);
    const Bytes before = Read(flash_);
    Bytes tail(0xF00, 0x11);
    EXPECT_EQ(_VekM141UpdateFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0x200, tail.data(), 0xF00),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(Read(flash_), before);
}

// A module read takes the flash for reading only, which on this family holds no semaphore: the NVM bit of
// SW_FW_SYNC stays with whoever holds it, the caller with its write ownership or another agent of the card. Before
// the mend the read gave the caller's write ownership back, and its release cleared the NVM bit it never took.
TEST_F(M141Test, AModuleReadLeavesTheNvmSemaphoreWithItsHolder) {
    constexpr UINT32 kSwFwSync = 0x5B5C, kNvmBit = 0x1;
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000));
    ASSERT_NE(handle, nullptr);
    zuvo_hw *hw = _VekBrelHw(handle);
    UINT8 buffer[16] = {};
    for (bool callers : {true, false}) {
        SCOPED_TRACE(callers ? "the caller's write ownership" : "another agent's hold");
        if (callers) {
            ASSERT_EQ(VekAcquireFlashOwnership(handle, TRUE), VEK_SUCCESS);
        } else {
            ASSERT_EQ(hw->nvm.ops.acquire(hw), ZUVO_STATUS_SUCCESS);
        }
        ASSERT_NE(Reg(handle, kSwFwSync) & kNvmBit, 0u);
        EXPECT_EQ(VekReadFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0, buffer, sizeof buffer), VEK_SUCCESS);
        EXPECT_EQ(buffer[0], kMac[0]);
        EXPECT_NE(Reg(handle, kSwFwSync) & kNvmBit, 0u);
        EXPECT_EQ(handle->FlashInfo.FlashWriteOwnership, callers ? TRUE : FALSE);
        if (callers) {
            EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
        } else {
            hw->nvm.ops.release(hw);
        }
        EXPECT_EQ(Reg(handle, kSwFwSync) & kNvmBit, 0u);
    }
    EXPECT_TRUE(Problems().empty());
}

// ---- One-time-programmable memory and the iNVM -------------------------------------------------------------------

TEST_F(M141Test, OtpProgrammingAndLocks) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m142", "2D60", MacRecords());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekInitializeOtp(handle), VEK_SUCCESS);
    EXPECT_EQ(VekWriteOtp32(handle, 0x40, 0x00F0000F), VEK_SUCCESS);
    UINT32 value = 0;
    EXPECT_EQ(VekReadOtp32(handle, 0x40, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x00F0000Fu);
    // An equal dword: read once, nothing programmed.
    const size_t programs = Log("otp write").size();
    EXPECT_EQ(VekWriteOtp32(handle, 0x40, 0x00F0000F), VEK_SUCCESS);
    EXPECT_EQ(Log("otp write").size(), programs);
    // A locked group ignores the write: 0xC5DA1009 after the attempts, the control register back to 0.
    EXPECT_EQ(VekSetOtpLockBit(handle, 0x48, TRUE), VEK_SUCCESS);
    BOOLEAN locked = FALSE;
    EXPECT_EQ(VekGetOtpLockBit(handle, 0x4C, &locked), VEK_SUCCESS);
    EXPECT_TRUE(locked);
    EXPECT_EQ(VekWriteOtp32(handle, 0x4C, 0x1), VEK_OTP_ACCESS_FAILED);
    EXPECT_EQ(Log("otp control").back(), "otp control 0x00000000");
    EXPECT_EQ(VekReadOtp32(handle, 0x4C, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0u);
    // Offsets past the OTP reach nothing, also when the module's routines are called directly.
    EXPECT_EQ(VekWriteOtp32(handle, 256, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekM141WriteOtp32(handle, 256, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekM141SetOtpLockBit(handle, 256, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekM141ReadOtp32(handle, 256, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Log("otp lock").size(), 1u);
    EXPECT_TRUE(Problems().empty());
}

// A bit the OTP never takes: the dword never reads back as wanted, and the attempts end with 0xC5DA1009.
TEST_F(M141Test, OtpStuckBitFailsTheWrite) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m142", "2D60", MacRecords(), R"(, "faults": {"otp_stuck_bit": 3})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekWriteOtp32(handle, 0x40, 0x9), VEK_OTP_ACCESS_FAILED);
    UINT32 value = 0;
    EXPECT_EQ(VekReadOtp32(handle, 0x40, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x1u);
    EXPECT_EQ(Log("otp write").size(), 10u);
}

// A byte image into the shadow RAM: too long is refused before anything is written; otherwise 2048 zero words and
// then the image's words (an odd last byte unused).
TEST_F(M141Test, OtpImageIntoTheShadowRam) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m142", "2D60", MacRecords());
    ASSERT_NE(handle, nullptr);
    Bytes bytes(4098, 0x5A);
    EXPECT_EQ(_VekM141WriteOtpToShadowRam(handle, bytes.data(), 4098), VEK_INVALID_PARAMETER);
    EXPECT_TRUE(Log("srwr").empty());
    EXPECT_EQ(_VekM141WriteOtpToShadowRam(handle, bytes.data(), 4097), VEK_SUCCESS);
    const std::vector<std::string> writes = Log("srwr");
    ASSERT_EQ(writes.size(), 4096u);
    EXPECT_EQ(writes.front(), "srwr 0x0000 0x0000");
    EXPECT_EQ(writes.back(), "srwr 0x07FF 0x5A5A");
}

TEST_F(M141Test, OtpNeverReadyTimesOut) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m142", "2D60", MacRecords(), R"(, "faults": {"otp_never_ready": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekWriteOtp32(handle, 0x40, 0x1), VEK_OTP_ACCESS_FAILED);
    EXPECT_EQ(Log("otp control").back(), "otp control 0x00000000");
    EXPECT_TRUE(Log("otp write").empty());
}

TEST_F(M141Test, InvmAnswersIdsDefaultsAndTheMacAddress) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m141", "2D63", MacRecords());
    ASSERT_NE(handle, nullptr);
    struct Case {
        UINT16 Word, Value;
    };
    for (const Case &c : {Case{0, 0x1B02}, Case{13, 0x2D63}, Case{14, 0xC41A}, Case{31, 0x200C}, Case{15, 0x7243},
                          Case{1, 0x8A21}, Case{2, 0x403C}, Case{0x30, 0xFFFF}}) {
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(handle, c.Word, &word), VEK_SUCCESS) << c.Word;
        EXPECT_EQ(word, c.Value) << c.Word;
    }
    // The flashless part ignores NVM writes and reports them done.
    u16 data = 0x1111;
    EXPECT_EQ(zuvo_write_nvm(_VekBrelHw(handle), 31, 1, &data), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(VekReadEeprom16(handle, 31, &data), VEK_SUCCESS);
    EXPECT_EQ(data, 0x200C);
    // Through the public calls the read-back catches it: the write is reported failed, the word as it was.
    EXPECT_EQ(VekWriteEeprom16(handle, 31, 0x1111), VEK_EEPROM_WRITE_FAILURE);
    UINT16 words[2] = {0x1111, 0x2222};
    EXPECT_NE(VekWriteEepromBuffer16(handle, 31, 2, words), VEK_SUCCESS);
    EXPECT_EQ(VekReadEeprom16(handle, 31, &data), VEK_SUCCESS);
    EXPECT_EQ(data, 0x200C);
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(mac, kMac, 6), 0);
    UINT8 nvm_mac[6] = {};
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, nvm_mac), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(nvm_mac, kMac, 6), 0);
    CHAR text[64] = {};
    EXPECT_EQ(VekGetOtpVersion(handle, text), VEK_SUCCESS);
    EXPECT_STREQ(text, "00.0-0");
    zuvo_fw_version version{};
    version.invm_major = 0x77;
    EXPECT_EQ(zuvo_get_fw_version(_VekBrelHw(handle), &version), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(version.invm_major, 0);
}

// Reading the station address at offset 0 stores no more words than asked.
TEST_F(M141Test, InvmAddressReadKeepsToTheCount) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m141", "2D63", MacRecords());
    ASSERT_NE(handle, nullptr);
    u16 words[3] = {0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_EQ(zuvo_read_invm_m141(_VekBrelHw(handle), 0, 1, words), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(words[0], 0x1B02);
    EXPECT_EQ(words[1], 0xEEEE);
    EXPECT_EQ(words[2], 0xEEEE);
}

// ---- EEE parameters and wake-up ------------------------------------------------------------------------------

TEST_F(M141Test, EeeParametersAndWakeUpStatus) {
    VEK_ADAPTER_HANDLE handle = OpenFlash(FlashImage(0x200000));
    ASSERT_NE(handle, nullptr);
    struct Case {
        VEK_EEE_PARAMS Id;
        UINT32 Set, Got;
    };
    const Case settable[] = {{VEK_EEE_TX_LPI_EN, 1, 1},      {VEK_EEE_RX_LPI_EN, 3, 1},    {VEK_EEE_TX_LPI_FC, 1, 1},
                             {VEK_EEE_TX_LPI_FORCE, 1, 1},   {VEK_EEE_AN_FORCED, 1, 1},    {VEK_EEE_TW_MIN_100, 0x1AB, 0xAB},
                             {VEK_EEE_TW_MIN_1000, 0x44, 0x44}, {VEK_EEE_TW_WAKE_MIN, 0x7F, 0x3F},
                             {VEK_EEE_XXMII_LPI_STOP, 1, 1}, {VEK_EEE_LPI_CLOCK_STOP, 1, 1}, {VEK_EEE_TX_LU_LPI_DLY, 7, 3},
                             {VEK_EEE_TEEE_DLY, 0x41, 1}};
    for (const Case &c : settable) {
        EXPECT_EQ(VekSetEeeParameter(handle, c.Id, c.Set), VEK_SUCCESS) << c.Id;
        UINT32 got = 0;
        EXPECT_EQ(VekGetEeeParameter(handle, c.Id, &got), VEK_SUCCESS) << c.Id;
        EXPECT_EQ(got, c.Got) << c.Id;
    }
    const UINT32 eeer = Reg(handle, 0x0E30), setup = Reg(handle, 0x0E34);
    for (VEK_EEE_PARAMS id : {VEK_EEE_NO_PARAMETER, VEK_EEE_AN_STS, VEK_EEE_TX_LPI_STS, VEK_EEE_RX_LPI_STS,
                              VEK_EEE_LAST_PARAM}) {
        EXPECT_EQ(VekSetEeeParameter(handle, id, 0), VEK_INVALID_PARAMETER) << id;
    }
    EXPECT_EQ(Reg(handle, 0x0E30), eeer);
    EXPECT_EQ(Reg(handle, 0x0E34), setup);
    // The defaults leave the 100 Mb/s minimum wake time as it is.
    EXPECT_EQ(VekSetEeeParametersDefaults(handle), VEK_SUCCESS);
    UINT32 got = 0;
    EXPECT_EQ(VekGetEeeParameter(handle, VEK_EEE_TW_MIN_1000, &got), VEK_SUCCESS);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(VekGetEeeParameter(handle, VEK_EEE_TW_MIN_100, &got), VEK_SUCCESS);
    EXPECT_EQ(got, 0xABu);
    EXPECT_EQ(VekGetEeeParameter(handle, VEK_EEE_TEEE_DLY, &got), VEK_SUCCESS);
    EXPECT_EQ(got, 2u);

    EXPECT_EQ(VekSetWakeUpFilters(handle, static_cast<VEK_WAKEUP_FILTERS>(VEK_WAKEUP_MAG_BIT | VEK_WAKEUP_BC_BIT)),
              VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5808), 0x12u);
    sim::m144_wake_up(kFunction, VEK_WAKEUP_MAG_BIT | VEK_WAKEUP_LNKC_BIT);
    VEK_WAKEUP_STATUS status = VEK_WAKEUP_FILTERS_NONE;
    EXPECT_EQ(VekGetWakeUpStatus(handle, &status), VEK_SUCCESS);
    EXPECT_EQ(status, VEK_WAKEUP_MAG_BIT | VEK_WAKEUP_LNKC_BIT);
    EXPECT_EQ(VekClearWakeUpStatus(handle), VEK_SUCCESS);
    EXPECT_EQ(VekGetWakeUpStatus(handle, &status), VEK_SUCCESS);
    EXPECT_EQ(status, VEK_WAKEUP_FILTERS_NONE);
}

// ---- Start-up of the flashless parts -------------------------------------------------------------------------------

TEST_F(M141Test, PllWorkaroundRetriesAndRestoresMdicnfg) {
    VEK_ADAPTER_HANDLE handle =
        OpenOtp("m141", "2D63", MacRecords(), R"(, "faults": {"pll_unconfigured": 2})", 0xF0000000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("pll read").size(), 3u);
    EXPECT_EQ(Log("autoload").size(), 4u);
    EXPECT_TRUE(Problems().empty());
    Reset();

    handle = OpenOtp("m141", "2D63", MacRecords(), R"(, "faults": {"pll_unconfigured": 5})", 0xF0000000);
    ASSERT_NE(handle, nullptr);
    const UINT32 mdicnfg = 0x80000000;
    EXPECT_EQ(VekWriteMacRegister32(handle, 0x0E04, mdicnfg), VEK_SUCCESS);
    EXPECT_NE(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("pll read").size(), 5u);
    EXPECT_EQ(Reg(handle, 0x0E04), mdicnfg);
}

// The clock check's PHY read fails once (its page select is answered with the MDI error bit): the clock was not
// seen configured, so the workaround runs and the check is made again.
TEST_F(M141Test, PllCheckThatCannotReadThePhyRunsTheWorkaround) {
    // The MDI commands of the open come first; the next one is the clock check's.
    ASSERT_NE(OpenOtp("m141", "2D63", MacRecords(), "", 0xF0000000), nullptr);
    const size_t open_commands = Log("mdic ").size();
    ASSERT_GT(open_commands, 0u);
    Reset();

    VEK_ADAPTER_HANDLE handle =
        OpenOtp("m141", "2D63", MacRecords(),
                R"(, "faults": {"pll_unconfigured": 1, "mdic_error": )" + std::to_string(open_commands + 1) + "}",
                0xF0000000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("autoload").size(), 4u);
    EXPECT_EQ(Log("pll read").size(), 2u);
}

TEST_F(M141Test, M142LoadsItsFirmware) {
    VEK_ADAPTER_HANDLE handle = OpenOtp("m142", "2D60", MacRecords(), R"(, "firmware": {"fwsm": "0x8002"})");
    ASSERT_NE(handle, nullptr);
    Bytes firmware(4096, 0x5A);
    EXPECT_EQ(_VekLoadFirmware(handle, firmware.data(), static_cast<UINT32>(firmware.size())), VEK_SUCCESS);
}

// ---- The M145's EEE status through the PHY's MMD registers ------------------------------------------------------

TEST_F(M141Test, M145EeeStatusFollowsTheMmdRegister) {
    std::vector<UINT16> words(1024, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    Bytes bytes(words.size() * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    const std::string nvm = File("nvm.bin", bytes);
    VEK_ADAPTER_HANDLE handle = Open("m144", "2D5E", R"(, "nvm": ")" + nvm + "\"");
    ASSERT_NE(handle, nullptr);
    for (UINT16 value : {UINT16{0x0000}, UINT16{0x0002}, UINT16{0x0004}, UINT16{0x0009}}) {
        sim::m144_phy(kFunction).set_mmd(7, 0x3C, value);
        BOOLEAN status = 2;
        EXPECT_EQ(VekGetEeeStatus(handle, &status), VEK_SUCCESS) << value;
        EXPECT_EQ(status, (value & 0x6) != 0 ? TRUE : FALSE) << value;
    }
}

}  // namespace brel_m141_test
