// Flash images through the generic writers and verifiers: the 10 Gb module on the dual-port card (window,
// pages beyond it, regions, faults of the part), the test module's NVM modules and shared images, the
// manageability CRCs of an NVM and the EEPROM size detection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m144.h"
#include "m402.h"
#include "module3.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekeepromcrc.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemory.h"
#include "vekparallelflash.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "filebytes.h"

namespace flash_flash_image_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr const char *kM144 = "0000:02:00.0";
constexpr const char *kDriverLog = "/var/log/oxjlinux.log";

std::vector<UINT8> Pattern(size_t bytes, UINT32 seed = 7) {
    std::vector<UINT8> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<UINT8>(((i * 13 + seed + (i >> 12)) % 0xFF));
    return data;
}

std::vector<UINT32> g_progress;
void Record(UINT32 Percent) { g_progress.push_back(Percent); }
bool Reached100() { return std::find(g_progress.begin(), g_progress.end(), 100u) != g_progress.end(); }

std::string DriverLog() { return sim::file_exists(kDriverLog) ? sim::file_contents(kDriverLog) : ""; }

template <typename T>
std::vector<T> ReadFile(const std::string &path) {
    return testsupport::ReadFileAs<T>(path);
}
template <typename T>
void WriteFile(const std::string &path, const std::vector<T> &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

// The CRC-8 of polynomial 0x07 bit by bit, as the reference for the table the core generates.
UINT8 ReferenceCrc(const std::vector<UINT8> &bytes) {
    UINT8 crc = 0;
    for (UINT8 b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<UINT8>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The WRITE commands an EEPROM log shows.
long SpiWrites(const std::vector<std::string> &log) {
    return std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("spi write 0x", 0) == 0; });
}

// ---- The dual-port 10 Gb card -----------------------------------------------------------------------------

class Cards : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("flashimage-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        flash_ = dir_ + "/flash.bin";
        nvm_ = dir_ + "/nvm.bin";
        g_progress.clear();
    }
    void TearDown() override {
        Close();
        VekEnableDebugPrint(0);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Close() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        handle_ = nullptr;
    }

    // Loads a machine of one function and opens it.
    void OpenMachine(const std::string &function, VEK_DEVICE_LOCATION location) {
        Close();
        sim::load_machine(R"({"functions": [)" + function + "]}");
        ConnectFresh();
        ASSERT_EQ(VekInitializeAdapter(location, nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        ASSERT_NE(handle_, nullptr);
        sim::advance_ns(20'000'000);
    }

    // Port 0 of the 10 Gb card with its flash in a file (erased unless `content`), the NVM `nvm` and faults.
    void OpenM402(const std::vector<UINT8> &content = {}, const std::string &faults = "",
                  const std::string &nvm = "builtin:m402-byte-reversed-vpd") {
        WriteFile(flash_, content);
        OpenMachine(R"({"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0x4A9C", "model": "m402", "nvm": ")" +
                        nvm + R"(", "bars": [{"type": "mem32", "size": "0x40000"}], "flash": {"image": ")" + flash_ +
                        "\"}" + (faults.empty() ? "" : R"(, "faults": {)" + faults + "}") + "}",
                    _VekMakePciLocation(0, 3, 0, 0));
        sim::m402_clear_log(kPort0);
    }

    // The words of the built-in 10 Gb NVM, as a file the card can be given.
    std::vector<UINT16> BuiltinM402Words() {
        OpenM402();
        UINT32 size = 0;
        EXPECT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
        std::vector<UINT16> words(size);
        for (UINT32 i = 0; i < size; ++i) EXPECT_EQ(VekReadEeprom16(handle_, i, &words[i]), VEK_SUCCESS);
        Close();
        return words;
    }

    std::vector<UINT8> FlashNow() const { return ReadFile<UINT8>(flash_); }
    std::vector<UINT16> NvmNow() const { return ReadFile<UINT16>(nvm_); }
    UINT32 Window() const { return handle_->FlashInfo.UsableFlashSize; }

    VEK_ADAPTER_HANDLE handle_ = nullptr;
    std::string dir_, flash_, nvm_;
};

TEST_F(Cards, M402ImageGoesThroughTheWindowAndByPagesBeyondIt) {
    OpenM402();
    ASSERT_GT(Window(), 0u);
    ASSERT_LT(Window(), 0x40000u);
    std::vector<UINT8> image = Pattern(0x40000);
    ASSERT_EQ(VekWriteFlashImage(handle_, image.data(), 0x40000, Record), VEK_SUCCESS);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), 100u);
    const auto file = FlashNow();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
    const auto log = sim::m402_log(kPort0);
    auto count = [&log](const char *prefix) {
        return std::count_if(log.begin(), log.end(), [prefix](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("window program"), static_cast<long>(Window()));
    EXPECT_EQ(count("flash program"), static_cast<long>((0x40000 - Window()) / 256));
    EXPECT_TRUE(sim::m402_log_problems(kPort0).empty());

    UINT32 fail = 0xFFFFFFFF;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, image.data(), 0x40000, &fail, nullptr), VEK_SUCCESS);
    image[0x30000] ^= 0x01;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, image.data(), 0x40000, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 0x30000u);
    // Without flash modules the NVM verification compares the whole image with the flash.
    VEK_FLASH_MODULES module = VEK_FLASH_MODULE_SHADOW_RAM;
    fail = 0;
    EXPECT_EQ(VekVerifyNvm(handle_, image.data(), 0x40000, &module, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(module, VEK_GENERIC_FLASH_IMAGE);
    EXPECT_EQ(fail, 0x30000u);
}

TEST_F(Cards, M402PageDroppedBeyondTheWindowFailsTheWrite) {
    OpenM402();
    const UINT32 window = Window();
    // Every window byte is one program; the third page beyond it is dropped.
    OpenM402({}, R"("flash_drop_program": )" + std::to_string(window + 3));
    std::vector<UINT8> image = Pattern(0x40000);
    VekEnableDebugPrint(0x800000);
    const std::string before = DriverLog();
    EXPECT_EQ(VekWriteFlashImage(handle_, image.data(), 0x40000, Record), VEK_FLASH_WRITE_FAILED);
    EXPECT_FALSE(Reached100());
    const std::string written = DriverLog().substr(before.size());
    char offset[32];
    std::snprintf(offset, sizeof offset, "differs at offset 0x%X", window + 2 * 256);
    EXPECT_NE(written.find(offset), std::string::npos) << written;
    EXPECT_NE(written.find("no complete image is in flash"), std::string::npos) << written;
}

TEST_F(Cards, M402DroppedWindowByteIsWrittenAgain) {
    OpenM402({}, R"("flash_drop_program": 5)");
    std::vector<UINT8> image = Pattern(0x40000);
    EXPECT_EQ(VekWriteFlashImage(handle_, image.data(), 0x40000, nullptr), VEK_SUCCESS);
    const auto file = FlashNow();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
}

TEST_F(Cards, M402FlashThatDiesFailsWithoutReportingCompletion) {
    OpenM402({}, R"("flash_dies_after": 1000)");
    std::vector<UINT8> image = Pattern(0x40000);
    VekEnableDebugPrint(0x800000);
    const std::string before = DriverLog();
    EXPECT_NE(VekWriteFlashImage(handle_, image.data(), 0x40000, Record), VEK_SUCCESS);
    EXPECT_FALSE(Reached100());
    const std::string written = DriverLog().substr(before.size());
    EXPECT_NE(written.find("VekGenericWriteFlashImageEx: failed"), std::string::npos) << written;
    EXPECT_NE(written.find("flash erased from 0x0 to 0x40000"), std::string::npos) << written;
    EXPECT_NE(written.find("no complete image is in flash"), std::string::npos) << written;
}

TEST_F(Cards, M402RegionOfHalfASectorKeepsTheOtherHalf) {
    const std::vector<UINT8> old = Pattern(0x200000, 99);
    OpenM402(old);
    for (UINT32 offset : {0x2000u, 0x30000u}) {
        SCOPED_TRACE(offset);
        std::vector<UINT8> region = Pattern(0x800, offset);
        EXPECT_EQ(VekWriteFlashRegion(handle_, region.data(), 0x800, offset, nullptr), VEK_SUCCESS);
        const auto file = FlashNow();
        EXPECT_TRUE(std::equal(region.begin(), region.end(), file.begin() + offset));
        EXPECT_TRUE(std::equal(file.begin() + offset + 0x800, file.begin() + offset + 0x1000,
                               old.begin() + offset + 0x800));
        EXPECT_TRUE(std::equal(file.begin() + offset + 0x1000, file.begin() + offset + 0x2000,
                               old.begin() + offset + 0x1000));
    }
}

TEST_F(Cards, M402ExFlagsRefuseMacPreservationAndSkipTheErase) {
    const std::vector<UINT8> old = Pattern(0x200000, 5);
    OpenM402(old);
    std::vector<UINT8> image(0x1000, 0x00);
    EXPECT_EQ(VekWriteFlashImageEx(handle_, image.data(), 0x1000, 0x1, nullptr), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(FlashNow(), old);
    EXPECT_TRUE(sim::m402_log(kPort0).empty());
    // Without the erase the zero bytes program over what is there.
    EXPECT_EQ(VekWriteFlashImageEx(handle_, image.data(), 0x1000, 0x3, nullptr), VEK_SUCCESS);
    const auto log = sim::m402_log(kPort0);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.find("erase") != std::string::npos; }), 0);
    const auto file = FlashNow();
    EXPECT_TRUE(std::all_of(file.begin(), file.begin() + 0x1000, [](UINT8 b) { return b == 0; }));
}

TEST_F(Cards, M402RegionOffsetsMustFollowTheSectors) {
    const std::vector<UINT8> old = Pattern(0x200000, 5);
    OpenM402(old);
    std::vector<UINT8> region(0x100, 0x11);
    EXPECT_EQ(VekWriteFlashRegion(handle_, region.data(), 0x100, 0x1800, nullptr), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekWriteFlashRegion(handle_, region.data(), 0x100, 0x200001, nullptr), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekWriteFlashRegion(handle_, region.data(), 0x1001, 0x1FF000, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(FlashNow(), old);
}

// A part the serial path has no page writer for, with the image beyond the window: refused before any erase.
TEST_F(Cards, M402ImageNoProgrammerCanWriteLeavesTheFlashAlone) {
    const std::vector<UINT8> old = Pattern(0x200000, 5);
    OpenM402(old);
    handle_->FlashInfo.FlashChipInfo.Strategy = VEK_FLASH_DUMMY_STRATEGY;
    std::vector<UINT8> image = Pattern(0x40000);
    EXPECT_EQ(VekWriteFlashImage(handle_, image.data(), 0x40000, nullptr), VEK_FLASH_ID_IS_UNKNOWN);
    EXPECT_EQ(VekWriteFlashRegion(handle_, image.data(), 0x1000, 0x100000, nullptr), VEK_FLASH_ID_IS_UNKNOWN);
    EXPECT_EQ(FlashNow(), old);
    EXPECT_TRUE(sim::m402_log(kPort0).empty());
}

// ---- Manageability CRCs on the 10 Gb NVM ------------------------------------------------------------------

TEST(Crc8, IsTheCrcOfPolynomial7) {
    EXPECT_EQ(ReferenceCrc({1, 2, 3, 4}), 0xE3);
    UINT8 crc = 0;
    for (UINT8 b : {1, 2, 3, 4}) crc = _VekCrc8(crc, b);
    EXPECT_EQ(crc, 0xE3);
    for (UINT32 i = 0; i < 256; ++i) EXPECT_EQ(Global_CrcTable[i], ReferenceCrc({static_cast<UINT8>(i)})) << i;
}

// The calculators and evaluators on an image in a word buffer.
TEST(ManageabilityBuffers, EdgesOfTheAreas) {
    std::vector<UINT16> image(0x400, 0);
    UINT8 crc = 0xAA;
    UINT16 pointer = 0x1234;
    // A sideband pointer of 0: no CRC, nothing written.
    EXPECT_EQ(_VekCalculateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, &crc, &pointer), VEK_SUCCESS);
    EXPECT_EQ(pointer, 0);
    EXPECT_EQ(crc, 0xAA);
    EXPECT_EQ(_VekEvaluateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, TRUE), VEK_SUCCESS);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](UINT16 w) { return w == 0; }));
    // 510 words are too few for the sideband and ASF2 areas.
    EXPECT_EQ(_VekCalculateEepromSidebandCrc(nullptr, image.data(), 510, 0x40, &crc, &pointer), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekCalculateEepromAsf2Crc(nullptr, image.data(), 510, 0x40, &crc, &pointer), VEK_INVALID_PARAMETER);
    // ASF2 update keeps the low byte of the section's first word.
    image[0x40] = 0x200;
    image[0x200] = 0x0003;
    image[0x201] = 0x0201;
    image[0x202] = 0x0403;
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(nullptr, image.data(), 0x400, 0x40, TRUE), VEK_SUCCESS);
    EXPECT_EQ(image[0x200], static_cast<UINT16>(ReferenceCrc({3, 0, 1, 2, 3, 4}) << 8 | 3));
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(nullptr, image.data(), 0x400, 0x40, FALSE), VEK_SUCCESS);
    image[0x201] ^= 0x100;
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(nullptr, image.data(), 0x400, 0x40, FALSE), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    // A section that runs past the buffer is refused before anything is written.
    image[0x200] = 0x00FF;
    image[0x40] = 0x3F0;
    image[0x3F0] = 0x0020;
    const std::vector<UINT16> before = image;
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(nullptr, image.data(), 0x400, 0x40, TRUE), VEK_MANAGEABILITY_CRC_FAILED);
    EXPECT_EQ(image, before);
    // A firmware area: its length word, the CRC in the high byte of the word after it.
    image[0x100] = 2;
    image[0x101] = 0x0201;
    EXPECT_EQ(_VekEvaluateEepromFwCrc(nullptr, image.data(), 0x400, 0x100, TRUE), VEK_SUCCESS);
    EXPECT_EQ(image[0x102], static_cast<UINT16>(ReferenceCrc({2, 0, 1, 2}) << 8));
    image[0x101] = 0;
    EXPECT_EQ(_VekEvaluateEepromFwCrc(nullptr, image.data(), 0x400, 0x100, FALSE), VEK_FIRMWARE_CRC_FAILED);
    image[0x100] = 0xFFFF;
    EXPECT_EQ(_VekEvaluateEepromFwCrc(nullptr, image.data(), 0x400, 0x100, TRUE), VEK_MANAGEABILITY_CRC_FAILED);
    // The ASF2 checksum block must lie inside the image.
    std::vector<UINT16> small(0x140, 0);
    small[248] = 0x0001;  // start 0x100, byte-swapped
    EXPECT_EQ(_VekEvaluateEepromAsf2Checksum(nullptr, small.data(), 0x140, 0, 0, FALSE),
              VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    std::vector<UINT16> full(0x200, 0x0100);
    full[248] = 0xA001;  // start 0x1A0: the block and its checksum word lie past the fixed words 256 to 400
    EXPECT_EQ(_VekEvaluateEepromAsf2Checksum(nullptr, full.data(), 0x200, 0, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekEvaluateEepromAsf2Checksum(nullptr, full.data(), 0x200, 0, 0, FALSE), VEK_SUCCESS);
    full[300] ^= 1;
    EXPECT_EQ(_VekEvaluateEepromAsf2Checksum(nullptr, full.data(), 0x200, 0, 0, FALSE),
              VEK_ASF2_CHECKSUM_VALIDATION_FAILED);
    // ASF1: 367 bytes from the start byte; its CRC word keeps its low byte.
    std::vector<UINT16> asf1(0x200, 0x1111);
    asf1[0x1F0] = 0x00AB;
    EXPECT_EQ(_VekEvaluateEepromAsf1Crc(nullptr, asf1.data(), 0x200, 0x1F0, 0x10, TRUE), VEK_SUCCESS);
    EXPECT_EQ(asf1[0x1F0] & 0xFF, 0xAB);
    EXPECT_EQ(_VekEvaluateEepromAsf1Crc(nullptr, asf1.data(), 0x200, 0x1F0, 0x10, FALSE), VEK_SUCCESS);
    asf1[0x20] = 0;
    EXPECT_EQ(_VekEvaluateEepromAsf1Crc(nullptr, asf1.data(), 0x200, 0x1F0, 0x10, FALSE), VEK_ASF1_CRC_VALIDATION_FAILED);
    EXPECT_EQ(_VekEvaluateEepromAsf1Crc(nullptr, asf1.data(), 0x200, 0x1F0, 0x300, TRUE), VEK_MANAGEABILITY_CRC_FAILED);
}

// Values worked out by hand from the areas' rules (CRC-8 of polynomial 0x07 from 0, words fed low byte first;
// the ASF2 checksum the two's complement of the 16-bit sum of byte-swapped words), so that a wrong byte order,
// range or start word shows as a wrong value and not only as a failed round trip.
TEST(ManageabilityBuffers, ValuesOfEachAreaWorkedOutByHand) {
    // Sideband: pointer word 0x40 names P = 0x300; word P holds W = 3; words P + 2 to P + 4 are the bytes
    // 01 02 03 04 05 06, whose CRC is 0x2F; it goes whole into word P + 1.
    std::vector<UINT16> image(0x400, 0);
    image[0x40] = 0x300;
    image[0x300] = 3;
    image[0x302] = 0x0201;
    image[0x303] = 0x0403;
    image[0x304] = 0x0605;
    image[0x305] = 0x0807;  // past the area
    UINT8 crc = 0;
    UINT16 pointer = 0;
    ASSERT_EQ(_VekCalculateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, &crc, &pointer), VEK_SUCCESS);
    EXPECT_EQ(pointer, 0x300);
    EXPECT_EQ(crc, 0x2F);
    EXPECT_EQ(ReferenceCrc({1, 2, 3, 4, 5, 6}), 0x2F);
    EXPECT_EQ(_VekEvaluateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, FALSE), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    EXPECT_EQ(_VekEvaluateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, TRUE), VEK_SUCCESS);
    EXPECT_EQ(image[0x301], 0x002F);
    EXPECT_EQ(_VekEvaluateEepromSidebandCrc(nullptr, image.data(), 0x400, 0x40, FALSE), VEK_SUCCESS);

    // A 0x200-word image of word i = 0x1111 i + 0x0F0E.
    std::vector<UINT16> words(0x200);
    for (UINT32 i = 0; i < words.size(); ++i) words[i] = static_cast<UINT16>(0x1111 * i + 0x0F0E);
    // ASF2 checksum: word 248 = 0xA001 names S = 0x1A0; the byte-swapped words 256 to 400 and 0x1A0 to 0x1FB sum
    // to 0x3397, so the checksum is 0xCC69, stored byte-swapped (0x69CC) as word 0x1FC.
    words[248] = 0xA001;
    UINT16 sum = 0;
    auto swapped = [](UINT16 w) { return static_cast<UINT16>(w << 8 | w >> 8); };
    for (UINT32 i = 256; i <= 400; ++i) sum = static_cast<UINT16>(sum + swapped(words[i]));
    for (UINT32 i = 0x1A0; i < 0x1A0 + 92; ++i) sum = static_cast<UINT16>(sum + swapped(words[i]));
    EXPECT_EQ(sum, 0x3397);
    UINT16 checksum = 0;
    ASSERT_EQ(_VekCalculateEepromAsf2Checksum(nullptr, words.data(), 0x200, 0x1A0, &checksum), VEK_SUCCESS);
    EXPECT_EQ(checksum, 0xCC69);
    std::vector<UINT16> asf2 = words;
    EXPECT_EQ(_VekEvaluateEepromAsf2Checksum(nullptr, asf2.data(), 0x200, 0, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(asf2[0x1FC], 0x69CC);
    asf2[0x1FC] = words[0x1FC];
    EXPECT_EQ(asf2, words);  // nothing else written

    // ASF1: 367 bytes from byte B, each word low byte first and the last word's low byte alone. From B = 0x40
    // these are the words 0x20 to 0xD7 (bytes 0x2E 0x31 0x3F 0x42 ... ending with word 0xD7's low byte): CRC 0x83.
    // An odd B = 0x41 reads the same words (word i / 2, rounded down), so the same CRC.
    std::vector<UINT8> stream;
    for (UINT32 i = 0x20; i <= 0xD7; ++i) {
        stream.push_back(static_cast<UINT8>(words[i]));
        if (i != 0xD7) stream.push_back(static_cast<UINT8>(words[i] >> 8));
    }
    ASSERT_EQ(stream.size(), 367u);
    EXPECT_EQ(ReferenceCrc(stream), 0x83);
    for (UINT32 start : {0x40u, 0x41u}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(_VekCalculateEepromAsf1Crc(nullptr, words.data(), 0x200, start, &crc), VEK_SUCCESS);
        EXPECT_EQ(crc, 0x83);
        std::vector<UINT16> asf1 = words;
        asf1[0x1F0] = 0x00AB;
        EXPECT_EQ(_VekEvaluateEepromAsf1Crc(nullptr, asf1.data(), 0x200, 0x1F0, start, TRUE), VEK_SUCCESS);
        EXPECT_EQ(asf1[0x1F0], 0x83AB);
    }
}

class M402Crcs : public Cards {
  protected:
    static constexpr UINT32 kBlock = 0x700, kSectionA = 0x780, kSectionB = 0x7A0, kLength = 0x10;

    // The section's CRC: its words low byte first, the first word's high byte counted as 0.
    static UINT8 SectionCrc(const std::vector<UINT16> &words, UINT32 at) {
        std::vector<UINT8> bytes;
        for (UINT32 i = 0; i < kLength; ++i) {
            bytes.push_back(static_cast<UINT8>(words[at + i]));
            bytes.push_back(i == 0 ? 0 : static_cast<UINT8>(words[at + i] >> 8));
        }
        return ReferenceCrc(bytes);
    }

    void SetUp() override {
        Cards::SetUp();
        std::vector<UINT16> words = BuiltinM402Words();
        ASSERT_EQ(words.size(), 2048u);
        words[15] = kBlock;
        for (UINT32 k : {0u, 5u, 6u, 7u, 8u, 10u}) words[kBlock + k] = 0;
        words[kBlock + 5] = kSectionA;
        words[kBlock + 7] = kSectionB;
        for (UINT32 at : {kSectionA, kSectionB}) {
            words[at] = kLength;
            for (UINT32 i = 1; i < kLength; ++i) words[at + i] = static_cast<UINT16>(0x1111 * i + at);
            words[at] = static_cast<UINT16>(SectionCrc(words, at) << 8 | kLength);
        }
        WriteFile(nvm_, words);
        OpenM402({}, "", nvm_);
    }
};

TEST_F(M402Crcs, ValidatesChecksAndUpdatesOnlyTheCrcByte) {
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle_, kSectionB + 3, 0x4242), VEK_SUCCESS);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    const std::vector<UINT16> before = NvmNow();
    ASSERT_EQ(VekUpdateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
    const std::vector<UINT16> after = NvmNow();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i == kSectionB) {
            EXPECT_EQ(after[i] & 0xFF, before[i] & 0xFF);
            EXPECT_EQ(after[i] >> 8, SectionCrc(after, kSectionB));
        } else {
            EXPECT_EQ(after[i], before[i]) << "word " << i;
        }
    }
    EXPECT_NE(after[kSectionB], before[kSectionB]);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
}

// An ASF2 pointer index past the EEPROM is read from the flash, at byte 2 x index; the area it names lies in the
// EEPROM. Area at 0x780 of 0x10 words (word i = 0x1111 i + 0x780, word 0 the length): its bytes, the first high
// byte counted as 0, give the CRC 0xE0 by hand. A pointer at or past the EEPROM's end counts as no area.
TEST_F(Cards, Asf2PointerBeyondTheEepromComesFromTheFlash) {
    constexpr UINT32 kIndex = 0x1000, kArea = 0x780;
    std::vector<UINT16> words = BuiltinM402Words();
    ASSERT_EQ(words.size(), 2048u);
    words[kArea] = 0x0010;
    for (UINT32 i = 1; i < 0x10; ++i) words[kArea + i] = static_cast<UINT16>(0x1111 * i + kArea);
    WriteFile(nvm_, words);
    std::vector<UINT8> flash(0x200000, 0xFF);
    flash[2 * kIndex] = static_cast<UINT8>(kArea);
    flash[2 * kIndex + 1] = static_cast<UINT8>(kArea >> 8);
    OpenM402(flash, "", nvm_);
    UINT8 crc = 0;
    UINT16 pointer = 0;
    ASSERT_EQ(_VekCalculateEepromAsf2Crc(handle_, nullptr, 0, kIndex, &crc, &pointer), VEK_SUCCESS);
    EXPECT_EQ(pointer, kArea);
    EXPECT_EQ(crc, 0xE0);
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(handle_, nullptr, 0, kIndex, FALSE), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(handle_, nullptr, 0, kIndex, TRUE), VEK_SUCCESS);
    std::vector<UINT16> after = NvmNow();
    EXPECT_EQ(after[kArea], 0xE010);
    after[kArea] = words[kArea];
    EXPECT_EQ(after, words);  // nothing else written
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(handle_, nullptr, 0, kIndex, FALSE), VEK_SUCCESS);

    // The pointer names a word past the EEPROM: no area, nothing written.
    Close();
    flash[2 * kIndex + 1] = 0x08;  // 0x880
    WriteFile(nvm_, words);
    OpenM402(flash, "", nvm_);
    ASSERT_EQ(_VekCalculateEepromAsf2Crc(handle_, nullptr, 0, kIndex, &crc, &pointer), VEK_SUCCESS);
    EXPECT_EQ(pointer, 0);
    EXPECT_EQ(_VekEvaluateEepromAsf2Crc(handle_, nullptr, 0, kIndex, TRUE), VEK_SUCCESS);
    EXPECT_EQ(NvmNow(), words);
}

// A section whose length runs past the NVM is refused, and nothing is written.
TEST_F(M402Crcs, ASectionPastTheNvmIsRefusedUnwritten) {
    ASSERT_EQ(VekWriteEeprom16(handle_, kBlock + 8, 0x7FE), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle_, 0x7FE, 0x0040), VEK_SUCCESS);
    const std::vector<UINT16> before = NvmNow();
    EXPECT_EQ(VekUpdateManageabilityCrcs(handle_, nullptr, 0), VEK_MANAGEABILITY_CRC_FAILED);
    EXPECT_EQ(NvmNow(), before);
}

// ---- EEPROM size detection --------------------------------------------------------------------------------

TEST_F(Cards, M402DetectionSizesA1024WordNvm) {
    std::vector<UINT16> words = BuiltinM402Words();
    words.resize(1024);
    WriteFile(nvm_, words);
    OpenM402({}, "", nvm_);
    const auto before = NvmNow();
    EXPECT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(NvmNow(), before);
}

// A probe write that is lost is read back, found missing and written again, like any other NVM write: the
// detection finds the size, and the NVM is as it was.
TEST_F(Cards, M402DetectionWritesALostProbeWriteAgain) {
    std::vector<UINT16> words = BuiltinM402Words();
    words.resize(1024);
    WriteFile(nvm_, words);
    // The probe's writes are the last three of a detection: its two test values and the word put back.
    OpenM402({}, "", nvm_);
    UINT32 first = 0;
    ASSERT_EQ(VekGetEepromSize(handle_, &first), VEK_SUCCESS);
    ASSERT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    const long probe = SpiWrites(sim::m402_log(kPort0)) - 2;
    ASSERT_GE(probe, 1);
    WriteFile(nvm_, words);
    OpenM402({}, R"("drop_write": )" + std::to_string(probe), nvm_);
    const auto before = NvmNow();
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    UINT32 after = 0;
    EXPECT_EQ(VekGetEepromSize(handle_, &after), VEK_SUCCESS);
    EXPECT_EQ(after, 1024u);
    EXPECT_EQ(NvmNow(), before);
    const auto log = sim::m402_log(kPort0);
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string &l) { return l.find("dropped") != std::string::npos; }),
              log.end());
}

// The gigabit card whose size word gives no size: the part is sized by wrap-around.
class M144Detection : public Cards {
  protected:
    void OpenM144(const std::string &faults) {
        std::vector<UINT16> words(1024, 0xFFFF);
        for (UINT32 i = 0; i < 0x40; ++i) words[i] = static_cast<UINT16>(0x1000 + i);
        words[0x12] = 0;  // no size in the size word
        WriteFile(nvm_, words);
        OpenMachine(R"({"location": "0000:02:00.0", "vendor": "0xC41A", "device": "0x2D7F", "model": "m144", "nvm": ")" +
                        nvm_ + "\"" +
                        (faults.empty() ? "" : R"(, "faults": {)" + faults + "}") + "}",
                    _VekMakePciLocation(0, 2, 0, 0));
    }
};

// The probe's write dropped: it is read back, found missing and written again; the detection finds the size and
// the NVM is as it was.
TEST_F(M144Detection, ADroppedProbeWriteIsWrittenAgain) {
    OpenM144("");
    UINT32 size = 0;
    ASSERT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
    ASSERT_EQ(size, 1024u);
    // Counted from the start of the run, as the fault counts.
    const long probe = SpiWrites(sim::m144_log(kM144)) - 2;
    ASSERT_GE(probe, 1);
    OpenM144(R"("drop_write": )" + std::to_string(probe));
    const auto before = NvmNow();
    EXPECT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(NvmNow(), before);
    const auto log = sim::m144_log(kM144);
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string &l) { return l.find("dropped") != std::string::npos; }),
              log.end());
}

TEST_F(M144Detection, SizesTheNvmByWrapAround) {
    OpenM144("");
    const auto before = NvmNow();
    EXPECT_EQ(VekManuallyDetectEeprom(handle_), VEK_SUCCESS);
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(NvmNow(), before);
}

// ---- The test module's NVM modules and shared images --------------------------------------------------------

class TestModuleImages : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_machine(R"({"functions": [{"location": "0000:04:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearAdapterTable();
        ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        module_.FlashImages = true;
        module_.Flash = Pattern(0x100000, 3);
        module_.Nvm = std::vector<UINT16>(0x400, 0);
        module_.FlashModules = {{0, {0x0, 0x80}}, {1, {0x1000, 0x100}}, {2, {0x2000, 0x100}},
                                {3, {0x3000, 0x40}}, {4, {0x4000, 7}}};
        module_.Filler = [](VEK_ADAPTER_STRUCTURE *Adapter) { Adapter->FlashInfo.FlashId = 0x2468; };
        vektest::Install(&module_);
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 4, 0, 0), nullptr, &handle_, 0), VEK_SUCCESS);
        g_progress.clear();
    }
    void TearDown() override {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        vektest::Uninstall();
        VekEnableDebugPrint(0);
        Global_VekDeviceFileDescriptor = -1;
    }
    vektest::TestModule module_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

TEST_F(TestModuleImages, VerifyNvmModuleFindsTheFirstDifference) {
    std::vector<UINT8> image = module_.Flash;
    UINT32 fail = 0xFFFFFFFF;
    EXPECT_EQ(VekVerifyNvmModule(handle_, image.data(), 0x100000, static_cast<VEK_FLASH_MODULES>(3), &fail, nullptr),
              VEK_SUCCESS);
    image[0x3005] ^= 0x80;
    EXPECT_EQ(VekVerifyNvmModule(handle_, image.data(), 0x100000, static_cast<VEK_FLASH_MODULES>(3), &fail, nullptr),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 5u);
    EXPECT_EQ(VekVerifyNvmModule(handle_, image.data(), 0x100000, static_cast<VEK_FLASH_MODULES>(9), &fail, nullptr),
              VEK_WRONG_MODULE_FOR_DEVICE);
}

TEST_F(TestModuleImages, ASevenByteModuleReportsEveryByte) {
    std::vector<UINT8> image = module_.Flash;
    UINT32 fail = 0;
    EXPECT_EQ(VekVerifyNvmModule(handle_, image.data(), 0x100000, static_cast<VEK_FLASH_MODULES>(4), &fail, Record),
              VEK_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<UINT32>{14, 28, 42, 57, 71, 85, 100}));
}

TEST_F(TestModuleImages, VerifyNvmComparesEveryModule) {
    std::vector<UINT8> image = module_.Flash;
    VEK_FLASH_MODULES failed = VEK_FLASH_MODULE_SHADOW_RAM;
    UINT32 fail = 0;
    EXPECT_EQ(VekGenericVerifyNvm(handle_, image.data(), 0x100000, &failed, &fail, nullptr), VEK_SUCCESS);
    image[0x2010] ^= 1;
    EXPECT_EQ(VekGenericVerifyNvm(handle_, image.data(), 0x100000, &failed, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(failed, static_cast<VEK_FLASH_MODULES>(2));
    EXPECT_EQ(fail, 0x10u);
    module_.FlashModules.clear();
    EXPECT_EQ(VekGenericVerifyNvm(handle_, image.data(), 0x100000, &failed, &fail, nullptr), VEK_NOT_IMPLEMENTED);
}

TEST_F(TestModuleImages, SharedImageWritesEveryModuleAndReadsThemBack) {
    std::vector<UINT8> image = Pattern(0x100000, 11);
    EXPECT_EQ(VekGenericWriteSharedFlashImage(handle_, image.data(), 0x100000, Record), VEK_SUCCESS);
    EXPECT_EQ(module_.ModulesUpdated, (std::vector<UINT32>{1, 2, 3, 4}));
    EXPECT_EQ(module_.SharedEepromWrites, 1);
    EXPECT_TRUE(std::equal(image.begin() + 0x2000, image.begin() + 0x2100, module_.Flash.begin() + 0x2000));
    EXPECT_EQ(g_progress.back(), 100u);
}

TEST_F(TestModuleImages, SharedImageFailingAtAModuleSaysWhatWasWritten) {
    module_.FailModuleUpdate = 3;
    std::vector<UINT8> image = Pattern(0x100000, 11);
    const std::vector<UINT8> before = module_.Flash;
    VekEnableDebugPrint(0x800000);
    const std::string log = DriverLog();
    EXPECT_EQ(VekGenericWriteSharedFlashImage(handle_, image.data(), 0x100000, Record), module_.FailStatus);
    EXPECT_EQ(module_.ModulesUpdated, (std::vector<UINT32>{1, 2}));
    EXPECT_TRUE(std::equal(image.begin() + 0x1000, image.begin() + 0x1100, module_.Flash.begin() + 0x1000));
    EXPECT_TRUE(std::equal(before.begin() + 0x3000, before.begin() + 0x4008, module_.Flash.begin() + 0x3000));
    EXPECT_FALSE(Reached100());
    const std::string written = DriverLog().substr(log.size());
    EXPECT_NE(written.find("module 3 failed"), std::string::npos) << written;
    EXPECT_NE(written.find("modules written: 0 1 2;"), std::string::npos) << written;
}

VEK_STATUS StartAt2000(VEK_ADAPTER_HANDLE, UINT32 *Start) {
    *Start += 0x2000;
    return VEK_SUCCESS;
}
VEK_STATUS UnreadableFlash(VEK_ADAPTER_HANDLE, UINT32, UINT8 *) { return VEK_HARDWARE_FAILURE; }

TEST_F(TestModuleImages, VerifyFlashStartsWhereTheModuleSays) {
    handle_->FlashInfo.ActualFlashSize = 0x100000;
    handle_->NdiFunctions.VekFuncVerifyFlash = _VekVerifyFlash;
    handle_->NdiFunctions.VekFuncGetFlashVerifyStartOffset = StartAt2000;
    std::vector<UINT8> image(module_.Flash.begin(), module_.Flash.begin() + 0x10000);
    std::fill(image.begin(), image.begin() + 0x2000, 0);
    UINT32 fail = 0;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, image.data(), 0x10000, &fail, Record), VEK_SUCCESS);
    EXPECT_EQ(g_progress.back(), 100u);
    image[0x2000] ^= 1;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, image.data(), 0x10000, &fail, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 0x2000u);
    handle_->FlashInfo.ActualFlashSize = 0x8000;
    EXPECT_EQ(VekVerifyFlash(handle_, 0, image.data(), 0x10000, &fail, nullptr),
              VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE);
}

// An unreadable flash gives no id and is never taken for blank.
TEST_F(TestModuleImages, UnreadableFlashGivesNoIdAndIsNotBlank) {
    handle_->NdiFunctions.VekFuncReadFlash8 = UnreadableFlash;
    UINT32 size = 0x55;
    UINT16 id = 0x55;
    EXPECT_EQ(_VekGetFlashIdAndSize(handle_, &size, &id), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(size, 0x55u);
    EXPECT_EQ(id, 0x55);
    handle_->FlashInfo.UsableFlashSize = 0x100;
    EXPECT_TRUE(_VekCheckFlashFilled(handle_));
}

// An odd-sized shared image gets exactly its own bytes back from the CRC update.
TEST_F(TestModuleImages, TheCrcUpdateTouchesNoByteBeyondTheImage) {
    std::vector<UINT8> image = Pattern(0x100001, 11);
    image.push_back(0x5C);
    module_.Flash.resize(0x100002, 0xFF);
    module_.FlashModules = {{1, {0x1000, 0x100}}};
    EXPECT_EQ(VekGenericWriteSharedFlashImage(handle_, image.data(), 0x100001, nullptr), VEK_SUCCESS);
    EXPECT_EQ(image.back(), 0x5C);
}

TEST_F(TestModuleImages, CrcSlotChecksTheSectionItsPointerNames) {
    module_.Nvm[0x30] = 0x300;
    module_.Nvm[0x300] = 4;
    for (UINT32 i = 1; i < 4; ++i) module_.Nvm[0x300 + i] = static_cast<UINT16>(0x0201 * i);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    EXPECT_EQ(VekUpdateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
    EXPECT_EQ(module_.Nvm[0x300] >> 8, ReferenceCrc({4, 0, 1, 2, 2, 4, 3, 6}));
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
}

}  // namespace

}  // namespace flash_flash_image_test
