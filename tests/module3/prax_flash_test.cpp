// The fourth generation's flash on the simulated "m404": identification and the operations installed per flash
// mode when the adapter is opened with the flash flag, and the flash reached through the firmware's host-interface
// commands by the public flash calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_interface.h"
#include "m402.h"
#include "pci.h"
#include "module3.h"
#include "prax_combo_image.h"
#include "prax_flash.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "vekeepromcrc.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemflash.h"
#include "vekndi.h"
#include "vekserialflash.h"
#include "nvm_seal.h"

namespace module3_prax_flash_test {

namespace {

constexpr const char *kPort0 = "0000:0a:00.0";
constexpr u16 kDevice = 0x4AD0;
constexpr UINT32 kFlashBytes = 0x200000;  // the "capacity2m" part
constexpr UINT16 kFlashId = 0xEF40;
constexpr const char *kUnidentifiedChip = "heln1m";  // a part the serial identification does not know
constexpr UINT32 kUnidentifiedBytes = 0x100000;
constexpr u16 kShadowWords = 4096;
constexpr UINT32 kOpenFlags = 0x60000000;

// A shadow RAM that opens: a valid bank, LAN sections with a MAC address, its checksum.
std::vector<u16> ShadowImage() {
    std::vector<u16> image(kShadowWords);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u16>(0x1000 + i * 7);
    image[0] = 0x0040;
    for (u16 p = 0x02; p <= 0x0F; ++p) image[p] = 0xFFFF;
    for (int port = 0; port < 2; ++port) {
        const u16 s = static_cast<u16>(0x60 + 8 * port);
        image[0x09 + port] = s;
        image[s] = 3;
        image[s + 1] = 0x1B02;
        image[s + 2] = 0x9E21;
        image[s + 3] = static_cast<u16>(0x2052 + port * 0x100);
    }
    image[0x03] = 0x80;
    image[0x80] = 4;
    image[0x27] = 0xFFFF;
    image[0x3A] = 0xFFFF;
    image[0x40] = 0xFFFF;
    image[0x41] = 0x0010;
    return image;
}

enum class FlashMode { Protected, Unprotected, Blank };

// The function's keys of a mode: the firmware status (bit 15 set: valid firmware) and the protected-mode switch.
struct ModeKeys {
    const char *firmware;
    const char *faults;
};
ModeKeys KeysOf(FlashMode Mode) {
    switch (Mode) {
        case FlashMode::Protected: return {R"(, "firmware": {"fwsm": "0x8000"})", R"("flash_protected": true)"};
        case FlashMode::Unprotected: return {R"(, "firmware": {"fwsm": "0x8000"})", ""};
        case FlashMode::Blank: return {"", ""};
    }
    return {"", ""};
}

class PraxFlash : public simcard::SimCardTest {
  protected:
    // An m404 in `mode` whose flash holds `flash` (words; the shadow bank at 0 unless given); `faults` adds keys to
    // the function's faults ("name": value, ...).
    void Start(FlashMode Mode, const std::string &Faults = "", std::vector<u16> Flash = {},
               const char *Model = "m404", const std::string &FlashKeys = R"("chip": "capacity2m")") {
        if (Flash.empty()) {
            Flash.assign(kFlashBytes / 2, 0xFFFF);
            const std::vector<u16> shadow = ShadowImage();
            std::copy(shadow.begin(), shadow.end(), Flash.begin());
        }
        WriteNvm(Flash, "prax-flash");
        const ModeKeys keys = KeysOf(Mode);
        std::string faults = keys.faults;
        if (!Faults.empty()) faults += (faults.empty() ? "" : ", ") + Faults;
        const std::string machine = std::string(R"({"functions": [{"location": ")") + kPort0 +
                                    R"(", "vendor": "0xC41A", "device": ")" + (Model == std::string("m404") ? "0x4AD0" : "0x4AC0") +
                                    R"(", "model": ")" + Model + R"(", "revision": "0x01",)"
                                    R"( "flash": {)" + FlashKeys + R"(, "image": ")" + nvm_path_ +
                                    R"("}, "bars": [{"type": "mem32", "size": "0x80000"}])" + keys.firmware +
                                    (faults.empty() ? "" : R"(, "faults": {)" + faults + "}") + "}]}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine));
        _VekClearAdapterTable();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 10, 0, 0), nullptr, &handle_, kOpenFlags), VEK_SUCCESS);
    }

    void TearDown() override {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        handle_ = nullptr;
        SimCardTest::TearDown();
    }

    static std::vector<std::string> Log(const std::string &Prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kPort0))
            if (line.rfind(Prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    // The chip file's bytes.
    std::vector<UINT8> ChipNow() const {
        const std::vector<u16> words = NvmNow();
        std::vector<UINT8> bytes(words.size() * 2);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    }

    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

using simcard::Mode;
using simcard::ModeName;

// ---- Identification and installation per mode --------------------------------------------------------------------

TEST_P(PraxFlash, OpeningIdentifiesThePartAndInstallsTheOperationsOfItsMode) {
    struct Case {
        FlashMode mode;
        VEK_FLASH_MODE expected;
        bool asks_firmware;  // identified through the flash-information command
        bool window_kept;
        UINT32 usable;  // the window's size when it is kept, else the part's
        VEK_READ_FLASH_8 read8;
        VEK_READ_FLASH_32 read32;
    };
    for (const Case &c : {Case{FlashMode::Protected, VEK_PROTECTED_FLASH_MODE, true, false, kFlashBytes, _VekPraxHostIfReadFlash8,
                               _VekPraxHostIfReadFlash32},
                          Case{FlashMode::Unprotected, VEK_UNPROTECTED_FLASH_MODE, false, false, kFlashBytes, VekSerialReadFlash8,
                               _VekPraxHostIfReadFlash32},
                          Case{FlashMode::Blank, VEK_BLANK_FLASH_MODE, false, true, 0xC0000, VekMemReadFlash8WithSemaphore,
                               VekMemReadFlash32WithSemaphore}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(c.mode));
        EXPECT_EQ(VekGetFlashProgrammingMode(handle_), c.expected);
        EXPECT_EQ(Log("hi command 0x37").size(), c.asks_firmware ? 1u : 0u);
        UINT16 id = 0;
        EXPECT_EQ(VekGetFlashChipId(handle_, &id), VEK_SUCCESS);
        EXPECT_EQ(id, kFlashId);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle_, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.usable);
        void *window = nullptr;
        EXPECT_EQ(VekGetFlashAddress(handle_, &window, nullptr), c.window_kept ? VEK_SUCCESS : VEK_FLASH_DOES_NOT_EXIST);
        EXPECT_EQ(handle_->NdiFunctions.VekFuncReadFlash8, c.read8);
        EXPECT_EQ(handle_->NdiFunctions.VekFuncReadFlash32, c.read32);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// An unidentified part in blank mode keeps the window the flash BAR control declares (none without its size and
// presence bits); a window smaller than the part taken off it stays as it is instead of wrapping to nearly 4 GB.
TEST_P(PraxFlash, AnUnidentifiedPartInBlankModeKeepsTheDeclaredWindowWithoutWrapping) {
    struct Case {
        UINT32 control, window;
    };
    for (const Case c : {Case{0x0, 0}, Case{0x40, 0x20000}, Case{0x80, 0x40000}, Case{0xC0, 0x40000},
                         Case{0x44, 0x20000}}) {
        SCOPED_TRACE(c.control);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", std::vector<u16>(kUnidentifiedBytes / 2, 0xFFFF), "m404",
                                      std::string(R"("chip": ")") + kUnidentifiedChip + R"(", "bar_control": )" +
                                          std::to_string(c.control)));
        ASSERT_EQ(VekGetFlashProgrammingMode(handle_), VEK_BLANK_FLASH_MODE);
        EXPECT_EQ(handle_->FlashInfo.UsableFlashSize, c.window);
    }
}

// An image's manageability CRCs follow the image's own section offsets, not the NVM's: the NVM names a section of
// two words at 0x111 (its CRC word 0x113), the image one at 0x121 (0x123). The update writes the image's CRC word, which the
// validation then accepts; the word at the NVM's place and the NVM itself stay as they were.
TEST_P(PraxFlash, ManageabilityCrcsOfAnImageFollowTheImagesOwnSections) {
    std::vector<u16> flash(kFlashBytes / 2, 0xFFFF);
    std::vector<u16> shadow = ShadowImage();
    shadow[0x0F] = 0x100;  // the firmware's pointer block
    shadow[0x100] = 0;     // its first section: no words
    shadow[0x101] = 0x10;  // the second section 0x10 words after its offset word
    for (u16 k = 2; k < 8; ++k) shadow[0x100 + k] = 0xFFFF;  // no further sections
    shadow[0x111] = 2;
    shadow[0x112] = 0x1234;
    std::copy(shadow.begin(), shadow.end(), flash.begin());
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Unprotected, "", flash));
    const std::vector<u16> before = NvmNow();

    std::vector<UINT16> image(shadow.begin(), shadow.end());
    image[0x101] = 0x20;
    image[0x121] = 2;
    image[0x122] = 0x5678;
    image[0x123] = 0xFFFF;
    ASSERT_EQ(VekUpdateManageabilityCrcs(handle_, image.data(), static_cast<UINT32>(image.size())), VEK_SUCCESS);
    EXPECT_NE(image[0x123], 0xFFFF);
    EXPECT_EQ(image[0x123] & 0xFF, 0);  // the CRC in the high byte
    EXPECT_EQ(image[0x113], shadow[0x113]);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, image.data(), static_cast<UINT32>(image.size())), VEK_SUCCESS);
    EXPECT_EQ(NvmNow(), before);
}

// A flash-information command the firmware fails leaves the part unidentified: no id, no size, no flash reads.
TEST_P(PraxFlash, AFailedFlashInformationCommandLeavesTheFlashUnidentified) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("hi_error": 3, "hi_error_command": 55)"));
    UINT16 id = 0;
    EXPECT_EQ(VekGetFlashChipId(handle_, &id), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(id, 0xFFFF);
    EXPECT_EQ(_VekPraxMapAndIdFlash(handle_), VEK_FLASH_DOES_NOT_EXIST);
    UINT32 value = 0;
    EXPECT_NE(VekReadFlash32(handle_, 0, &value), VEK_SUCCESS);
    EXPECT_EQ(Log("hi flash read"), std::vector<std::string>{});
}

// ---- The flash through the firmware ---------------------------------------------------------------------------------

// 8-, 16- and 32-bit values written read back, in the bytes the reads take them from, also at the flash's end.
TEST_P(PraxFlash, ValuesWrittenReadBackAtEveryWidthAlsoAtTheLastBytes) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected));
    struct Case {
        UINT32 index;
        unsigned width;
        UINT32 value;
    };
    for (const Case &c : {Case{0x10000, 4, 0x12345678}, Case{0x10006, 2, 0xBEEF}, Case{0x1000B, 1, 0x5A},
                          Case{kFlashBytes - 4, 1, 0x42}, Case{kFlashBytes - 3, 1, 0x81},
                          Case{kFlashBytes - 2, 2, 0xA55A}}) {
        SCOPED_TRACE(c.index);
        UINT32 back = 0;
        if (c.width == 4) {
            ASSERT_EQ(VekWriteFlash32(handle_, c.index, c.value), VEK_SUCCESS);
            ASSERT_EQ(VekReadFlash32(handle_, c.index, &back), VEK_SUCCESS);
        } else if (c.width == 2) {
            ASSERT_EQ(VekWriteFlash16(handle_, c.index, static_cast<UINT16>(c.value)), VEK_SUCCESS);
            UINT16 half = 0;
            ASSERT_EQ(VekReadFlash16(handle_, c.index, &half), VEK_SUCCESS);
            back = half;
        } else {
            ASSERT_EQ(VekWriteFlash8(handle_, c.index, static_cast<UINT8>(c.value)), VEK_SUCCESS);
            UINT8 byte = 0;
            ASSERT_EQ(VekReadFlash8(handle_, c.index, &byte), VEK_SUCCESS);
            back = byte;
        }
        EXPECT_EQ(back, c.value);
        const std::vector<UINT8> chip = ChipNow();
        for (unsigned i = 0; i < c.width; ++i) EXPECT_EQ(chip[c.index + i], static_cast<UINT8>(c.value >> (8 * i)));
    }
    // The two bytes after the 16-bit write at 0x10006 stay erased: the write sends 2 bytes, BufferLength 10.
    EXPECT_EQ(ChipNow()[0x10008], 0xFF);
    UINT16 half = 0;
    EXPECT_EQ(VekReadFlash16(handle_, kFlashBytes - 1, &half), VEK_INVALID_PARAMETER);
    UINT32 word = 0;
    EXPECT_EQ(VekReadFlash32(handle_, kFlashBytes - 2, &word), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWriteFlash32(handle_, 0xFFFFFFFE, 0), VEK_INVALID_PARAMETER);  // no wrap past 4 GB
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxFlash, ReadsGoInCommandsOfAtMost1024BytesAndTheImageEqualsThePart) {
    std::vector<u16> flash(kFlashBytes / 2);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<u16>(i * 0x9E37 + 1);
    const std::vector<u16> shadow = ShadowImage();
    std::copy(shadow.begin(), shadow.end(), flash.begin());
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", flash));
    sim::m402_clear_log(kPort0);
    std::vector<UINT32> data(512);
    ASSERT_EQ(_VekPraxHostIfReadFlashData(handle_, 0x1000, 2048, data.data(), nullptr), VEK_SUCCESS);
    EXPECT_EQ(Log("hi flash read"),
              (std::vector<std::string>{"hi flash read 0x001000 1024", "hi flash read 0x001400 1024"}));
    EXPECT_EQ(std::memcmp(data.data(), ChipNow().data() + 0x1000, 2048), 0);
    EXPECT_EQ(_VekPraxHostIfReadFlashData(handle_, 0, 6, data.data(), nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxHostIfReadFlashData(handle_, kFlashBytes - 4, 8, data.data(), nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxHostIfReadFlashData(handle_, kFlashBytes - 1024, 1024, data.data(), nullptr), VEK_SUCCESS);

    UINT32 size = 16;
    EXPECT_EQ(VekReadFlashImage(handle_, nullptr, &size, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, kFlashBytes);
    std::vector<UINT8> image(kFlashBytes);
    ASSERT_EQ(VekReadFlashImage(handle_, image.data(), &size, nullptr), VEK_SUCCESS);
    EXPECT_EQ(image, ChipNow());
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxFlash, RegionErasesTakeThreeSectorsWhileMoreThanThreeRemain) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected));
    struct Case {
        UINT32 offset, size;
        std::vector<std::string> erases;  // the part's erases, in order
        unsigned commands;
    };
    for (const Case &c : {Case{0, 0x4000, {"hi erase 0x000000 4096", "hi erase 0x001000 4096", "hi erase 0x002000 4096",
                                           "hi erase 0x003000 4096"}, 2},
                          Case{0x10000, 0x3000, {"hi erase 0x010000 4096", "hi erase 0x011000 4096",
                                                 "hi erase 0x012000 4096"}, 3},
                          Case{0x20800, 0x10, {"hi erase 0x020000 4096"}, 1},
                          // Inside a sector: every sector the region touches, up to its last byte's.
                          Case{0x20800, 0x1000, {"hi erase 0x020000 4096", "hi erase 0x021000 4096"}, 2},
                          Case{0x30FFF, 0x3002, {"hi erase 0x030000 4096", "hi erase 0x031000 4096",
                                                 "hi erase 0x032000 4096", "hi erase 0x033000 4096",
                                                 "hi erase 0x034000 4096"}, 3},
                          Case{kFlashBytes - 0x800, 0x800, {"hi erase 0x1FF000 4096"}, 1}}) {
        SCOPED_TRACE(c.offset);
        sim::m402_clear_log(kPort0);
        ASSERT_EQ(VekEraseFlashRegion(handle_, c.offset, c.size), VEK_SUCCESS);
        EXPECT_EQ(Log("hi erase"), c.erases);
        EXPECT_EQ(Log("hi command 0x35").size(), c.commands);
    }
    EXPECT_EQ(VekEraseFlashRegion(handle_, kFlashBytes - 0x1000, 0x1001), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekEraseFlashRegion(handle_, kFlashBytes - 0x800, 0x801), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0xFFFFF000, 0x2000), VEK_INVALID_PARAMETER);  // no wrap
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A region write erases whole sectors and writes back what they held outside the region.
TEST_P(PraxFlash, RegionWritesKeepTheRestOfTheSectorsTheyErase) {
    std::vector<u16> flash(kFlashBytes / 2, 0xFFFF);
    for (size_t i = 0x20000 / 2; i < 0x32000 / 2; ++i) flash[i] = static_cast<u16>(i * 3);
    const std::vector<u16> shadow = ShadowImage();
    std::copy(shadow.begin(), shadow.end(), flash.begin());
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", flash));
    std::vector<UINT8> expected = ChipNow();
    struct Case {
        UINT32 offset, size;
    };
    for (const Case &c : {Case{0x20000, 0x800}, Case{0x30013, 0x2F}, Case{0x31FFF, 1}}) {
        SCOPED_TRACE(c.offset);
        std::vector<UINT8> region(c.size);
        for (UINT32 i = 0; i < c.size; ++i) region[i] = static_cast<UINT8>(0xA0 + i);
        ASSERT_EQ(VekWriteFlashRegion(handle_, region.data(), c.size, c.offset, nullptr), VEK_SUCCESS);
        std::copy(region.begin(), region.end(), expected.begin() + c.offset);
        EXPECT_EQ(ChipNow(), expected);
    }
    UINT8 byte = 0;
    EXPECT_EQ(VekWriteFlashRegion(handle_, &byte, 2, kFlashBytes - 1, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(_VekPraxHostIfWriteFlashRegion(handle_, nullptr, 2, 0, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// Progress of a write reports the share done; an odd-sized write pads its last dword and stores only its bytes.
std::vector<UINT32> g_progress;
void RecordProgress(UINT32 Percent) { g_progress.push_back(Percent); }

TEST_P(PraxFlash, WritesReportTheShareDoneAndStoreOnlyTheCallersBytes) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected));
    // 2049 bytes at the end of a larger buffer: the last chunk of 1 byte must not read past it.
    std::vector<UINT8> data(2049);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i);
    auto owned = std::make_unique<UINT8[]>(data.size());
    std::memcpy(owned.get(), data.data(), data.size());
    g_progress.clear();
    ASSERT_EQ(_VekPraxHostIfWriteFlashData(handle_, 0x40000, 2049, reinterpret_cast<UINT32 *>(owned.get()),
                                           RecordProgress),
              VEK_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<UINT32>{49, 99, 100}));
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.begin() + 0x40000));
    EXPECT_EQ(chip[0x40000 + 2049], 0xFF);
}

// A failed reply ends a read with "Flash read failed" and a write with "Flash write failed", the chunks before it
// written and none sent after it.
TEST_P(PraxFlash, FirmwareErrorsFailReadsAndWritesAfterTheChunksBefore) {
    {
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("hi_error": 3, "hi_error_command": 48)"));
        std::vector<UINT32> data(4);
        EXPECT_EQ(_VekPraxHostIfReadFlashData(handle_, 0, 16, data.data(), nullptr), VEK_FLASH_READ_FAILED);
        UINT32 value = 0;
        EXPECT_EQ(VekReadFlash32(handle_, 0, &value), VEK_FLASH_READ_FAILED);
    }
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("hi_error": 3, "hi_error_command": 50, "hi_error_from": 3)"));
    std::vector<UINT8> data(3000, 0x11);
    EXPECT_EQ(_VekPraxHostIfWriteFlashData(handle_, 0x50000, 3000, reinterpret_cast<UINT32 *>(data.data()), nullptr),
              VEK_FLASH_WRITE_FAILED);
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::all_of(chip.begin() + 0x50000, chip.begin() + 0x50800, [](UINT8 b) { return b == 0x11; }));
    EXPECT_EQ(Log("hi command 0x32").size(), 3u);  // nothing sent after the failed chunk
    // Ownership taken for each chunk was given back; a caller's own ownership it keeps, of either kind.
    EXPECT_FALSE(handle_->FlashInfo.FlashWriteOwnership);
    ASSERT_EQ(VekAcquireFlashOwnership(handle_, TRUE), VEK_SUCCESS);
    UINT32 value = 0;
    EXPECT_EQ(VekReadFlash32(handle_, 0x50000, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x11111111u);
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x60000, 0x1000), VEK_SUCCESS);
    EXPECT_TRUE(handle_->FlashInfo.FlashWriteOwnership);
    EXPECT_EQ(VekReleaseFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A part that stays busy after a program: the write's command never completes, and the erase gets no flash
// ownership (FLA reads busy) and so sends nothing.
TEST_P(PraxFlash, AnEraseWithoutOwnershipErasesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("flash_stuck_busy": true)"));
    EXPECT_EQ(VekWriteFlash32(handle_, 0x10000, 0), VEK_FLASH_WRITE_FAILED);
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x10000, 0x1000), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(Log("hi command 0x35"), std::vector<std::string>{});
    EXPECT_EQ(Log("hi erase"), std::vector<std::string>{});
}

// Authentication of a module, and for the firmware image the apply with its restart.
TEST_P(PraxFlash, ModuleUpdatesAuthenticateAndTheFirmwareImageIsApplied) {
    struct Case {
        const char *faults;
        VEK_FLASH_MODULES module;
        VEK_STATUS expected;
        bool applied;
        uint64_t min_ms, max_ms;  // virtual time the call took
    };
    for (const Case &c : {Case{"", VEK_FLASH_MODULE_EMP_IMAGE, VEK_SUCCESS, true, 1050, 1100},
                          Case{"", VEK_FLASH_MODULE_OPTION_ROM, VEK_SUCCESS, false, 0, 10},
                          Case{R"("apply_no_reset": true)", VEK_FLASH_MODULE_EMP_IMAGE,
                               VEK_FIRMWARE_AUTHENTICATION_TIMEOUT, true, 200, 210},
                          Case{R"("auth_fail": 1)", VEK_FLASH_MODULE_EMP_IMAGE, VEK_FLASHIMAGE_AUTHENTICATION_FAILED,
                               false, 0, 10}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, c.faults));
        sim::m402_clear_log(kPort0);
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(_VekPraxHostIfFlashModuleUpdate(handle_, c.module), c.expected);
        const uint64_t took_ms = (sim::now_ns() - before) / 1'000'000;
        EXPECT_GE(took_ms, c.min_ms);
        EXPECT_LE(took_ms, c.max_ms);
        char line[40];
        std::snprintf(line, sizeof line, "hi module update 0x%02X", _VekM404GetModuleId(c.module));
        EXPECT_EQ(Log("hi module update"), std::vector<std::string>{line});
        EXPECT_EQ(Log("hi apply update").size(), c.applied ? 1u : 0u);
        EXPECT_FALSE(handle_->FlashInfo.FlashWriteOwnership);
    }
}

TEST_P(PraxFlash, TheUpdateBehaviourComesFromTheFirmwareOrIsOne) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("update_behavior": 3)"));
    EXPECT_EQ(_VekM404GetNvmUpdateBehavior(handle_), 3);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, R"("update_behavior": 3, "hi_error": 2, "hi_error_command": 57)"));
    EXPECT_EQ(_VekM404GetNvmUpdateBehavior(handle_), 1);
}

// ---- Modules and combo images ---------------------------------------------------------------------------------------

// A flash whose shadow RAM names modules by pointer: the firmware image at 0x3000 (pointer 0x8003), the option ROM at
// 0x10000, the PHY firmware at 0x30000 and the first free area at 0x20000; free areas of 16 pages (64 KB).
std::vector<u16> ModuleFlash(bool ThirdGeneration) {
    std::vector<u16> flash(kFlashBytes / 2);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<u16>(i * 0x9E37 + 5);
    std::vector<u16> shadow = ShadowImage();
    shadow[ThirdGeneration ? 0x0F : 0x3A] = 0x8003;
    shadow[0x05] = 0x8010;
    shadow[0x04] = 0x8030;
    shadow[ThirdGeneration ? 0x3E : 0x40] = 0x8020;
    std::copy(shadow.begin(), shadow.end(), flash.begin());
    return flash;
}

TEST_P(PraxFlash, ModuleOffsetsAndSizesComeFromTheShadowRamPointers) {
    struct Case {
        VEK_FLASH_MODULES module;
        VEK_STATUS offset_status;
        UINT32 offset;
        VEK_STATUS size_status;
        UINT32 size;
    };
    struct Card {
        const char *model;
        FlashMode mode;
        std::vector<Case> cases;
    };
    for (const Card &card :
         {Card{"m404", FlashMode::Protected,
               {{VEK_FLASH_MODULE_EMP_IMAGE, VEK_SUCCESS, 0x3000, VEK_SUCCESS, 0x10000},
                {VEK_FLASH_MODULE_OPTION_ROM, VEK_SUCCESS, 0x10000, VEK_SUCCESS, 0x10000},
                {VEK_FLASH_MODULE_PHY_FW, VEK_SUCCESS, 0x30000, VEK_SUCCESS, 0x10000},
                {VEK_FLASH_MODULE_1ST_FREE_AREA, VEK_SUCCESS, 0x20000, VEK_SUCCESS, 0x10000},
                {VEK_FLASH_MODULE_SHADOW_RAM, VEK_SUCCESS, 0, VEK_SUCCESS, 0x4000},
                {VEK_FLASH_MODULE_PHY_CONFIG, VEK_INVALID_PARAMETER, 0, VEK_SUCCESS, 0x2000}}},
          Card{"m403", FlashMode::Blank,
               {{VEK_FLASH_MODULE_EMP_IMAGE, VEK_SUCCESS, 0x3000, VEK_SUCCESS, 0x40000},
                {VEK_FLASH_MODULE_OPTION_ROM, VEK_SUCCESS, 0x10000, VEK_SUCCESS, 0x10000},  // cut to the window
                {VEK_FLASH_MODULE_1ST_FREE_AREA, VEK_SUCCESS, 0x20000, VEK_SUCCESS, 0x40000},
                {VEK_FLASH_MODULE_SHADOW_RAM, VEK_SUCCESS, 0, VEK_SUCCESS, 4096}}}}) {
        SCOPED_TRACE(card.model);
        TearDown();
        const bool third = card.model == std::string("m403");
        ASSERT_NO_FATAL_FAILURE(Start(card.mode, "", ModuleFlash(third), card.model));
        for (const Case &c : card.cases) {
            SCOPED_TRACE(static_cast<int>(c.module));
            UINT32 offset = 0, size = 0;
            const VEK_STATUS offset_status = third ? _VekM403GetFlashModuleOffset(handle_, c.module, &offset)
                                                   : VekGetFlashModuleOffset(handle_, c.module, &offset);
            EXPECT_EQ(offset_status, c.offset_status);
            if (c.offset_status == VEK_SUCCESS) {
                EXPECT_EQ(offset, c.offset);
            }
            EXPECT_EQ(VekGetFlashModuleSize(handle_, c.module, &size), c.size_status);
            EXPECT_EQ(size, c.size);
        }
        EXPECT_FALSE(VekIsFlashModuleSupported(handle_, VEK_FLASH_MODULE_PHY_CONFIG));
        EXPECT_TRUE(VekIsFlashModuleSupported(handle_, VEK_FLASH_MODULE_OPTION_ROM));
    }
}

// The third generation's option ROM is cut to what the flash holds after it; an offset beyond the flash is a
// corrupted pointer, not a size that wraps.
TEST_P(PraxFlash, AThirdGenerationOptionRomBeyondTheFlashIsACorruptedPointer) {
    std::vector<u16> flash = ModuleFlash(true);
    flash[0x05] = 0x8030;  // 0x30000: beyond the 128 KB window
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", flash, "m403"));
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashModuleSize(handle_, VEK_FLASH_MODULE_OPTION_ROM, &size), VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED);
    std::vector<UINT8> buffer(0x40000);
    EXPECT_EQ(VekGetFlashModuleSizeFromBuffer(handle_, VEK_FLASH_MODULE_OPTION_ROM, buffer.data(), 0x31000, &size),
              VEK_SUCCESS);
    EXPECT_EQ(size, 0x1000u);
    EXPECT_EQ(VekGetFlashModuleSizeFromBuffer(handle_, VEK_FLASH_MODULE_OPTION_ROM, buffer.data(), 0x2F000, &size),
              VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED);
}

TEST_P(PraxFlash, ModuleReadsTakeWholeDwordsThenSingleBytes) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", ModuleFlash(false)));
    const std::vector<UINT8> chip = ChipNow();
    sim::m402_clear_log(kPort0);
    std::vector<UINT8> buffer(10);
    ASSERT_EQ(VekReadFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0, buffer.data(), 10), VEK_SUCCESS);
    EXPECT_EQ(Log("hi flash read"), (std::vector<std::string>{"hi flash read 0x003000 8", "hi flash read 0x003008 4",
                                                               "hi flash read 0x003009 4"}));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), chip.begin() + 0x3000));
    // A read past the module's end is cut and the rest of the buffer is 0xFF; an offset outside it is refused.
    std::vector<UINT8> tail(8, 0);
    ASSERT_EQ(VekReadFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0xFFFC, tail.data(), 8), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 4, chip.begin() + 0x3000 + 0xFFFC));
    EXPECT_EQ(tail[4], 0xFF);
    EXPECT_EQ(VekReadFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0x10000, tail.data(), 4), VEK_INVALID_PARAMETER);
    char version[32] = {};
    ASSERT_EQ(VekGetFirmwareVersion(handle_, version), VEK_SUCCESS);
    char expected[32];
    std::snprintf(expected, sizeof expected, "REV:%d.%d", chip[0x3291], chip[0x3290]);
    EXPECT_STREQ(version, expected);
}

// The first failed read of a module is the result, though the byte reads after it succeed.
TEST_P(PraxFlash, AModuleReadReportsItsFirstFailure) {
    ASSERT_NO_FATAL_FAILURE(
        Start(FlashMode::Protected, R"("hi_error": 3, "hi_error_command": 48, "hi_error_count": 1)", ModuleFlash(false)));
    std::vector<UINT8> buffer(10);
    EXPECT_EQ(VekReadFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0, buffer.data(), 10), VEK_FLASH_READ_FAILED);
}

TEST_P(PraxFlash, ModulesAreFoundInComboImages) {
    using prax_combo::ComboImage;
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", ModuleFlash(false)));
    const std::vector<UINT8> firmware = prax_combo::Pattern(0x10000, 3);
    struct Case {
        const char *name;
        UINT32 size;
        unsigned bank;
        bool place;           // the firmware image placed at 0x8000
        UINT32 place_offset;  // where
        VEK_STATUS expected;
        VEK_FLASH_MODULES module;
    };
    for (const Case &c : {Case{"good", 0x20000, 0, true, 0x8000, VEK_SUCCESS, VEK_FLASH_MODULE_EMP_IMAGE},
                          Case{"second bank", 0x20000, 1, true, 0x8000, VEK_SUCCESS, VEK_FLASH_MODULE_EMP_IMAGE},
                          Case{"too small", 0x7FFF, 0, false, 0, VEK_FLASH_IMAGE_IS_BAD, VEK_FLASH_MODULE_EMP_IMAGE},
                          Case{"empty pointer", 0x20000, 0, false, 0, VEK_FLASH_REGION_EMPTY, VEK_FLASH_MODULE_EMP_IMAGE},
                          Case{"past the end", 0x20000, 0, true, 0x18000, VEK_FLASH_IMAGE_IS_BAD, VEK_FLASH_MODULE_EMP_IMAGE},
                          Case{"shadow RAM", 0x20000, 1, false, 0, VEK_SUCCESS, VEK_FLASH_MODULE_SHADOW_RAM}}) {
        SCOPED_TRACE(c.name);
        ComboImage image(prax_combo::kFourth, c.size, c.bank);
        image.SetFreeAreaPages(0x10);
        if (c.place) image.Place(0x3A, c.place_offset, firmware);
        UINT8 *start = nullptr;
        UINT32 size = 0;
        EXPECT_EQ(VekGetModuleFromComboImage(handle_, c.module, image.bytes().data(), c.size, &start, &size), c.expected);
        if (c.expected != VEK_SUCCESS) continue;
        if (c.module == VEK_FLASH_MODULE_SHADOW_RAM) {
            EXPECT_EQ(start, image.bytes().data() + image.bank());
            EXPECT_EQ(size, 0x4000u);
        } else {
            EXPECT_EQ(start, image.bytes().data() + c.place_offset);
            EXPECT_EQ(size, 0x10000u);
        }
    }
    // No valid bank; a buffer too short to hold the free-area size word; no option ROM in the image.
    ComboImage blank(prax_combo::kFourth, 0x20000);
    blank.bytes()[0] = 0xFF;
    UINT8 *start = nullptr;
    UINT32 size = 0;
    EXPECT_EQ(VekGetModuleFromComboImage(handle_, VEK_FLASH_MODULE_SHADOW_RAM, blank.bytes().data(), 0x20000, &start,
                                         &size),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(VekGetFlashModuleSizeFromBuffer(handle_, VEK_FLASH_MODULE_EMP_IMAGE, blank.bytes().data(), 0x80, &size),
              VEK_FLASH_IMAGE_IS_BAD);
    ComboImage noRom(prax_combo::kFourth, 0x20000);
    noRom.SetFreeAreaPages(0x10);
    noRom.SetWord(16, 0x0800);
    noRom.Place(0x05, 0x8000, firmware);
    EXPECT_EQ(VekGetModuleFromComboImage(handle_, VEK_FLASH_MODULE_OPTION_ROM, noRom.bytes().data(), 0x20000, &start,
                                         &size),
              VEK_FLASH_REGION_EMPTY);
}

TEST_P(PraxFlash, ThirdGenerationComboImagesNeedTwoBanksAndFindTheValidOne) {
    using prax_combo::ComboImage;
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ModuleFlash(true), "m403"));
    ComboImage image(prax_combo::kThird, 0x60000, 1);
    image.Place(0x0F, 0x4000, prax_combo::Pattern(0x40000, 9));
    UINT8 *start = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(VekGetModuleFromComboImage(handle_, VEK_FLASH_MODULE_SHADOW_RAM, image.bytes().data(), 0x60000, &start,
                                         &size),
              VEK_SUCCESS);
    EXPECT_EQ(start, image.bytes().data() + 0x1000);
    ASSERT_EQ(VekGetModuleFromComboImage(handle_, VEK_FLASH_MODULE_EMP_IMAGE, image.bytes().data(), 0x60000, &start,
                                         &size),
              VEK_SUCCESS);
    EXPECT_EQ(start, image.bytes().data() + 0x4000);
    EXPECT_EQ(size, 0x40000u);
    EXPECT_EQ(VekGetModuleFromComboImage(handle_, VEK_FLASH_MODULE_SHADOW_RAM, image.bytes().data(), 8191, &start,
                                         &size),
              VEK_FLASH_IMAGE_IS_BAD);
}

// ---- Module updates and image writes ----------------------------------------------------------------------------

// The trailer every module of the device and of the images below carries: at 0 of the firmware image, at the end
// of the others.
prax_combo::Trailer ModuleTrailer(UINT32 Module) {
    return {.module_size = 0x10000, .security_rev = 5, .module_id = 0x100 + Module, .key_seed = 0x31,
            .device_id = 0x4AD0};
}
UINT32 TrailerAt(VEK_FLASH_MODULES Module) { return Module == VEK_FLASH_MODULE_EMP_IMAGE ? 0 : 0x10000 - 0x294; }

// The device flash of ModuleFlash(false) with trailers in its firmware image, option ROM and PHY firmware.
std::vector<u16> FlashWithTrailers() {
    std::vector<u16> words = ModuleFlash(false);
    prax_combo::ComboImage device(prax_combo::kFourth, kFlashBytes);
    std::memcpy(device.bytes().data(), words.data(), kFlashBytes);
    for (const auto &[module, offset] : {std::pair{VEK_FLASH_MODULE_EMP_IMAGE, 0x3000u},
                                        std::pair{VEK_FLASH_MODULE_OPTION_ROM, 0x10000u},
                                        std::pair{VEK_FLASH_MODULE_PHY_FW, 0x30000u}})
        device.WriteTrailer(offset + TrailerAt(module), ModuleTrailer(module));
    std::memcpy(words.data(), device.bytes().data(), kFlashBytes);
    return words;
}

// A combo image of the same modules: firmware image at 0x8000, option ROM at 0x18000 (unless left out), PHY
// firmware at 0x28000, the device's free-area size, the given MAC address in its LAN section.
prax_combo::ComboImage UpdateImage(bool OptionRom = true) {
    prax_combo::ComboImage image(prax_combo::kFourth, 0x38000);
    const std::vector<u16> shadow = ShadowImage();
    for (u16 w = 1; w < 0x200; ++w) image.SetWord(w, shadow[w]);
    image.SetWord(0x61, 0x0A0B);  // another MAC address than the device's
    image.SetWord(0x40, 0x8004);
    image.SetFreeAreaPages(0x10);
    image.Place(0x3A, 0x8000, prax_combo::Pattern(0x10000, 0x11));
    if (OptionRom) image.Place(0x05, 0x18000, prax_combo::Pattern(0x10000, 0x22));
    image.Place(0x04, 0x28000, prax_combo::Pattern(0x10000, 0x33));
    for (const auto &[module, offset] : {std::pair{VEK_FLASH_MODULE_EMP_IMAGE, 0x8000u},
                                        std::pair{VEK_FLASH_MODULE_OPTION_ROM, 0x18000u},
                                        std::pair{VEK_FLASH_MODULE_PHY_FW, 0x28000u}})
        if (OptionRom || module != VEK_FLASH_MODULE_OPTION_ROM)
            image.WriteTrailer(offset + TrailerAt(module), ModuleTrailer(module));
    return image;
}

TEST_P(PraxFlash, AModuleUpdateWritesTheFreeAreaAndHasTheFirmwareTakeIt) {
    struct Case {
        const char *faults;
        VEK_STATUS expected;
        bool applied;
    };
    for (const Case &c : {Case{"", VEK_SUCCESS, true}, Case{R"("apply_no_reset": true)", VEK_FIRMWARE_AUTHENTICATION_TIMEOUT, true},
                          Case{R"("auth_fail": 1)", VEK_FLASHIMAGE_AUTHENTICATION_FAILED, false}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, c.faults, ModuleFlash(false)));
        const std::vector<UINT8> data = prax_combo::Pattern(0x8000, 0x5C);
        sim::m402_clear_log(kPort0);
        EXPECT_EQ(VekUpdateFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0, const_cast<UINT8 *>(data.data()),
                                       static_cast<UINT32>(data.size())),
                  c.expected);
        const std::vector<UINT8> chip = ChipNow();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.begin() + 0x20000));
        EXPECT_EQ(Log("hi module update"), std::vector<std::string>{"hi module update 0x01"});
        EXPECT_EQ(Log("hi apply update").size(), c.applied ? 1u : 0u);
        UINT32 mark = 0;
        VekReadMacRegister32(handle_, 0x10160, &mark);  // takes the register semaphore: given back below
        VekWriteMacRegister32(handle_, 0x10160, mark & 0x7FFFFFFF);
        EXPECT_EQ(mark & 0x200, 0u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

TEST_P(PraxFlash, UpdatingPartOfAModuleRewritesTheWholeModule) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", ModuleFlash(false)));
    const std::vector<UINT8> before = ChipNow();
    std::vector<UINT8> expected(before.begin() + 0x3000, before.begin() + 0x13000);
    std::vector<UINT8> patch(16, 0x77);
    ASSERT_EQ(_VekM404UpdateFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0x100, patch.data(), 16), VEK_SUCCESS);
    std::copy(patch.begin(), patch.end(), expected.begin() + 0x100);
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), chip.begin() + 0x20000));
    EXPECT_EQ(_VekM404UpdateFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0xFFF8, patch.data(), 16),
              VEK_FLASH_IMAGE_IS_BAD);
}

// Another updater's mark, and PHY firmware too short to hold its version word: nothing is written.
TEST_P(PraxFlash, ModuleWritesThatMustNotStartWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", ModuleFlash(false)));
    std::vector<UINT8> data(0x400, 0x12);
    UINT32 size = 0x400;
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(_VekM404WriteFlashModule(handle_, VEK_FLASH_MODULE_PHY_FW, data.data(), &size), VEK_FLASH_IMAGE_IS_BAD);
    UINT32 sync = 0;
    VekReadMacRegister32(handle_, 0x10160, &sync);  // takes the register semaphore
    VekWriteMacRegister32(handle_, 0x10160, (sync | 0x200) & 0x7FFFFFFF);
    EXPECT_EQ(_VekM404WriteFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, data.data(), &size),
              VEK_IMAGE_UPDATE_IN_PROGRESS);
    EXPECT_EQ(Log("hi program"), std::vector<std::string>{});
    EXPECT_EQ(Log("hi erase"), std::vector<std::string>{});
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxFlash, AProtectedImageWriteWritesEveryPresentModule) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", FlashWithTrailers()));
    prax_combo::ComboImage image = UpdateImage(false);
    sim::m402_clear_log(kPort0);
    g_progress.clear();
    EXPECT_EQ(VekWriteFlashImage(handle_, image.bytes().data(), static_cast<UINT32>(image.bytes().size()), RecordProgress),
              VEK_SUCCESS);
    EXPECT_EQ(Log("hi module update"), (std::vector<std::string>{"hi module update 0x05", "hi module update 0x01"}));
    EXPECT_EQ(g_progress, (std::vector<UINT32>{0, 66, 100}));
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::equal(image.bytes().begin() + 0x8000, image.bytes().begin() + 0x18000, chip.begin() + 0x20000));
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxFlash, ValidationComparesEachCheckedTrailerField) {
    struct Case {
        const char *name;
        UINT32 flags;
        UINT32 at;     // trailer offset in the firmware image's trailer to change (0xFFFFFFFF: nothing)
        UINT8 value;
        const char *faults;
        VEK_STATUS expected;
    };
    for (const Case &c : {Case{"matching", 0xFFFFFFFF, 0xFFFFFFFF, 0, "", VEK_SUCCESS},
                          Case{"module id", 0x4, 60, 0x99, "", VEK_FLASH_IMAGE_IS_BAD},
                          Case{"module size", 0x8, 25, 0x99, "", VEK_FLASH_IMAGE_IS_BAD},
                          Case{"lower security revision", 0x1, 40, 4, "", VEK_FLASH_IMAGE_IS_BAD},
                          Case{"lower revision, behaviour 3", 0x1, 40, 4, R"("update_behavior": 3)", VEK_SUCCESS},
                          Case{"higher security revision", 0x1, 40, 6, "", VEK_SUCCESS},
                          Case{"device id", 0x10, 0x284, 0x99, "", VEK_FLASH_IMAGE_IS_BAD},
                          Case{"key", 0x20, 128 + 0x80, 0x00, "", VEK_FLASH_IMAGE_IS_BAD},
                          Case{"unchecked field", 0x4, 0x284, 0x99, "", VEK_SUCCESS}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, c.faults, FlashWithTrailers()));
        prax_combo::ComboImage image = UpdateImage();
        if (c.at != 0xFFFFFFFF) image.bytes()[0x8000 + c.at] = c.value;
        EXPECT_EQ(VekValidateImageForUpdate(handle_, c.flags, image.bytes().data(),
                                            static_cast<UINT32>(image.bytes().size())),
                  c.expected);
    }
    // The free-area size word must match.
    prax_combo::ComboImage image = UpdateImage();
    image.SetFreeAreaPages(0x11);
    EXPECT_EQ(VekValidateImageForUpdate(handle_, 0x2, image.bytes().data(), static_cast<UINT32>(image.bytes().size())),
              VEK_FLASH_IMAGE_IS_BAD);
}

TEST_P(PraxFlash, TheSharedWriteTakesTheImagesMacAddressOnlyWithFlag2) {
    for (const UINT32 flags : {0x20u, 0x22u}) {
        SCOPED_TRACE(flags);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", FlashWithTrailers()));
        prax_combo::ComboImage image = UpdateImage();
        ASSERT_EQ(VekWriteSharedFlashImageEx(handle_, image.bytes().data(), static_cast<UINT32>(image.bytes().size()),
                                             flags, nullptr),
                  VEK_SUCCESS);
        UINT16 word = 0;
        ASSERT_EQ(VekReadEeprom16(handle_, 0x61, &word), VEK_SUCCESS);
        EXPECT_EQ(word, (flags & 0x2) != 0 ? 0x0A0B : 0x1B02);
        ASSERT_EQ(VekReadEeprom16(handle_, 0x40, &word), VEK_SUCCESS);
        EXPECT_EQ(word, 0x8020);  // the device's free-area pointer, not the image's
        EXPECT_EQ(Log("hi module update").size(), 3u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// Outside protected mode the image written, and the buffer verified, take the device's MAC address and a checksum
// made anew: the caller's buffer changes.
TEST_P(PraxFlash, UnprotectedImageWritesAndVerifiesKeepTheDevicesMacAddress) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Unprotected, "", ModuleFlash(false)));
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        prax_combo::ComboImage image = UpdateImage();
        image.bytes().resize(0x8000);
        UINT32 fail = 0;
        const VEK_STATUS status =
            verify ? VekVerifyFlash(handle_, 0, image.bytes().data(), 0x8000, &fail, nullptr)
                   : VekWriteFlashImage(handle_, image.bytes().data(), 0x8000, nullptr);
        if (!verify) {
            EXPECT_EQ(status, VEK_SUCCESS);
        }
        EXPECT_EQ(image.Word(0x61), 0x1B02);  // the device's, in the caller's buffer
        std::vector<u16> words(0x2000);
        std::memcpy(words.data(), image.bytes().data(), 0x4000);
        const s32 sum = prax_calc_checksum_M404(_VekPraxShared(handle_), words.data(), 0x2000);
        EXPECT_EQ(image.Word(0x3F), static_cast<u16>(sum));
    }
    // The image is in the flash (its own free-area pointer 0x8004 in word 0x40) with the device's MAC address.
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_EQ(chip[0x80] | chip[0x81] << 8, 0x8004);
    EXPECT_EQ(chip[0xC2] | chip[0xC3] << 8, 0x1B02);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// The device's free-area words go into the shadow RAM written: when they cannot be read, nothing is written.
TEST_P(PraxFlash, ASharedWriteWithoutTheDevicesFreeAreaWordsWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, "", FlashWithTrailers()));
    size_t reads = 0;  // shadow RAM reads of the bring-up
    for (const sim::HostInterface::Answer &answer : sim::m402_host_interface(kPort0).answers()) reads += answer.id == 0x31;
    TearDown();
    const std::string faults = R"("hi_error": 2, "hi_error_command": 49, "hi_error_from": )" + std::to_string(reads + 1);
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Protected, faults, FlashWithTrailers()));
    prax_combo::ComboImage image = UpdateImage();
    sim::m402_clear_log(kPort0);
    EXPECT_NE(VekWriteSharedFlashImageEx(handle_, image.bytes().data(), static_cast<UINT32>(image.bytes().size()), 0x20,
                                         nullptr),
              VEK_SUCCESS);
    EXPECT_EQ(Log("hi program"), std::vector<std::string>{});
    EXPECT_EQ(Log("hi module update"), std::vector<std::string>{});
    EXPECT_EQ(Log("shadow write"), std::vector<std::string>{});
}

// ---- The third generation's module writes -----------------------------------------------------------------------------

// A third-generation flash: firmware image at 0x3000, first free area at 0x18000 (inside the window), the shadow
// RAM's checksum good.
std::vector<u16> ThirdGenerationFlash() {
    std::vector<u16> flash = ModuleFlash(true);
    flash[0x3E] = 0x8018;
    flash[0x3F] = testsupport::SealWord(flash, 0x3F, testsupport::kM403SealPointers, kShadowWords);
    return flash;
}

TEST_P(PraxFlash, AThirdGenerationModuleWriteLandsInTheFreeAreaAndSwapsThePointers) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    ASSERT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
    const std::vector<UINT8> data = prax_combo::Pattern(0x1000, 0x42);
    ASSERT_EQ(VekUpdateFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, 0, const_cast<UINT8 *>(data.data()), 0x1000),
              VEK_SUCCESS);
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.begin() + 0x18000));
    UINT16 word = 0;
    ASSERT_EQ(VekReadEeprom16(handle_, 0x0F, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8018);
    ASSERT_EQ(VekReadEeprom16(handle_, 0x3E, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8003);
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, nullptr, 0), VEK_SUCCESS);
    // The bank in the flash has the swapped pointers too: the checksum's commit moved the shadow RAM to bank 1.
    EXPECT_EQ(NvmNow()[kShadowWords + 0x0F], 0x8018);
    EXPECT_EQ(NvmNow()[kShadowWords] & 0xC0, 0x40);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A pointer swap whose second write fails puts the first pointer back: the module stays where it was.
int g_writes = 0;
VEK_STATUS SecondWordWriteFails(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    if (++g_writes == 2) return VEK_EEPROM_WRITE_FAILURE;
    return _VekPraxWriteEeprom16(Handle, Word, Value);
}

TEST_P(PraxFlash, AFailedPointerSwapLeavesTheOldModuleActive) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    handle_->NdiFunctions.VekFuncWriteEeprom16 = SecondWordWriteFails;
    g_writes = 0;
    std::vector<UINT8> data(0x100, 0x24);
    UINT32 size = 0x100;
    EXPECT_EQ(_VekM403WriteFlashModule(handle_, VEK_FLASH_MODULE_EMP_IMAGE, data.data(), &size),
              VEK_EEPROM_WRITE_FAILURE);
    UINT16 word = 0;
    ASSERT_EQ(VekReadEeprom16(handle_, 0x0F, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8003);
    ASSERT_EQ(VekReadEeprom16(handle_, 0x3E, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x8018);
    EXPECT_EQ(g_writes, 3);
}

TEST_P(PraxFlash, ThePhyFirmwareReloadRunsItsPhySequence) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    phy.add(30, 0xC474, {.reset = 0x0003});
    phy.add(30, 0xC442, {.reset = 0x0010});
    sim::register_write(kPort0, 0, 0x10210, 0x00000005);
    sim::m402_clear_log(kPort0);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekReloadPhyImage(handle_), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - before, 1'000'000'000ull);
    EXPECT_EQ(phy.peek(30, 0xC474), 0x0002);
    EXPECT_EQ(phy.peek(30, 0xC442), 0x0011);
    // Bit 6 of the shadow-RAM reload register set and cleared again, its other bits kept.
    std::vector<std::string> reloads;
    for (const std::string &line : sim::m402_log(kPort0))
        if (line.rfind("shadow ram reload register", 0) == 0) reloads.push_back(line);
    EXPECT_EQ(reloads, (std::vector<std::string>{"shadow ram reload register 0x00000045",
                                                 "shadow ram reload register 0x00000005"}));
}

// A blank NVM (no firmware image pointer): the shared write takes the core's whole-image way.
TEST_P(PraxFlash, AThirdGenerationSharedWriteOnABlankNvmWritesTheWholeImage) {
    std::vector<u16> flash = ThirdGenerationFlash();
    flash[0x0F] = 0xFFFF;
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", flash, "m403"));
    prax_combo::ComboImage image(prax_combo::kThird, 0x4000);
    const VEK_STATUS generic = VekGenericWriteSharedFlashImage(handle_, image.bytes().data(), 0x4000, nullptr);
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(_VekM403WriteSharedFlashImageEx(handle_, image.bytes().data(), 0x4000, 0, nullptr), generic);
    // With the pointer in place the same image goes module by module, and ends otherwise.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    EXPECT_EQ(_VekM403WriteSharedFlashImageEx(handle_, image.bytes().data(), 0x4000, 0, nullptr), VEK_FLASH_REGION_EMPTY);
}

// The flash size the fourth generation's NVM declares: 0x40000 comes off only a size beyond it (the register's
// bit 2 reads clear on this card), so a small declaration is not wrapped into 4 GB.
TEST_P(PraxFlash, TheFourthGenerationsDeclaredFlashSizeNeverWraps) {
    struct Case {
        u16 Word0;
        UINT32 Size;
    };
    for (const Case c : {Case{0x0040, 0x10000}, Case{0x0240, 0x40000}, Case{0x0440, 0xC0000}}) {
        std::vector<u16> flash(kFlashBytes / 2, 0xFFFF);
        const std::vector<u16> shadow = ShadowImage();
        std::copy(shadow.begin(), shadow.end(), flash.begin());
        flash[0] = c.Word0;
        ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Unprotected, "", flash));
        EXPECT_EQ(VekGetEepromFlashSize(handle_), c.Size) << std::hex << c.Word0;
        TearDown();
    }
}

// The third generation's register erases and its bit-banged transfers work inside the flash ownership their caller
// holds, of either kind, and leave it held: the flag set and the card's flash semaphore still taken.
TEST_P(PraxFlash, ThirdGenerationFlashWorkInsideTheCallersOwnershipLeavesItHeld) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    // Driverless without a mapping the module reads the part over the FLA lines.
    handle_->NdiFunctions.VekFuncReadFlash8 = VekSerialReadFlash8;
    using Operation = VEK_STATUS (*)(VEK_ADAPTER_HANDLE);
    const Operation operations[] = {
        [](VEK_ADAPTER_HANDLE h) { return VekEraseFlashRegion(h, 0x60000, 0x5000); },
        [](VEK_ADAPTER_HANDLE h) {
            UINT8 byte = 0;
            return VekReadFlash8(h, 0x10, &byte);
        },
    };
    const UINT32 sync = _VekPraxShared(handle_)->mvals[PRAX_MVAL_SW_FW_SYNC];
    for (const BOOLEAN write : {TRUE, FALSE}) {
        for (size_t k = 0; k < std::size(operations); ++k) {
            ASSERT_EQ(VekAcquireFlashOwnership(handle_, write), VEK_SUCCESS);
            EXPECT_EQ(operations[k](handle_), VEK_SUCCESS) << k;
            const VEK_FLASH_INFORMATION &info = handle_->FlashInfo;
            EXPECT_EQ(write ? info.FlashWriteOwnership : info.FlashReadOwnership, TRUE) << k << " " << int{write};
            EXPECT_EQ(write ? info.FlashReadOwnership : info.FlashWriteOwnership, FALSE) << k << " " << int{write};
            EXPECT_EQ(sim::register_peek(kPort0, 0, sync) & 1, 1u) << k << " " << int{write};
            EXPECT_EQ(VekReleaseFlashOwnership(handle_), VEK_SUCCESS);
            EXPECT_EQ(sim::register_peek(kPort0, 0, sync) & 1, 0u);
        }
    }
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::all_of(chip.begin() + 0x60000, chip.begin() + 0x65000, [](UINT8 b) { return b == 0xFF; }));
}

// A third-generation region erase that FLA cannot finish, by a size counted past 4 GB or sectors past the last it
// names, erases nothing and says so.
TEST_P(PraxFlash, ThirdGenerationRegionErasesPastTheSectorsFlaNamesEraseNothing) {
    std::vector<u16> flash = ThirdGenerationFlash();
    std::fill(flash.begin() + kShadowWords * 2, flash.end(), 0x5A5A);
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", flash, "m403"));
    const std::vector<UINT8> before = ChipNow();
    struct Range {
        UINT32 offset, size;
    };
    for (const Range r : {Range{0x1000, 0xFFFFFFFF}, Range{0x1FF000, 0x2000}, Range{0x100000, 0xFFF01000}}) {
        EXPECT_EQ(VekEraseFlashRegion(handle_, r.offset, r.size), VEK_INVALID_PARAMETER) << std::hex << r.offset;
        EXPECT_EQ(ChipNow(), before) << std::hex << r.offset << " " << r.size;
    }
    EXPECT_EQ(VekEraseFlashRegion(handle_, 0x1FF000, 0x1000), VEK_SUCCESS);
    const std::vector<UINT8> chip = ChipNow();
    EXPECT_TRUE(std::all_of(chip.begin() + 0x1FF000, chip.end(), [](UINT8 b) { return b == 0xFF; }));
    EXPECT_FALSE(handle_->FlashInfo.FlashWriteOwnership);
}

// An NVM image's SMBus CRC on the third generation is checked and stored in the image, like its other CRCs: the
// device's NVM is neither compared with it nor written.
TEST_P(PraxFlash, ThirdGenerationImageCrcsStayInTheImage) {
    ASSERT_NO_FATAL_FAILURE(Start(FlashMode::Blank, "", ThirdGenerationFlash(), "m403"));
    std::vector<UINT16> image(0x800, 0);
    image[0x0F] = 0x100;   // the firmware pointer block; every section but the SMBus one absent
    image[0x106] = 0x200;  // the SMBus section: four words
    image[0x201] = 0x1234;
    image[0x202] = 0x5678;
    image[0x203] = 0x9ABC;
    UINT8 crc = 0;
    for (UINT32 i = 0; i < 4; ++i) {
        const UINT16 word = i == 0 ? 0x0004 : image[0x200 + i];
        crc = _VekCrc8(_VekCrc8(crc, static_cast<UINT8>(word)), static_cast<UINT8>(word >> 8));
    }
    UINT16 deviceBefore = 0;
    ASSERT_EQ(VekReadEeprom16(handle_, 0x200, &deviceBefore), VEK_SUCCESS);
    image[0x200] = static_cast<UINT16>(static_cast<UINT8>(crc + 1) << 8 | 0x04);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, image.data(), 0x800), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    ASSERT_EQ(VekUpdateManageabilityCrcs(handle_, image.data(), 0x800), VEK_SUCCESS);
    EXPECT_EQ(image[0x200], static_cast<UINT16>(crc << 8 | 0x04));
    EXPECT_EQ(VekValidateManageabilityCrcs(handle_, image.data(), 0x800), VEK_SUCCESS);
    UINT16 deviceAfter = 0;
    ASSERT_EQ(VekReadEeprom16(handle_, 0x200, &deviceAfter), VEK_SUCCESS);
    EXPECT_EQ(deviceAfter, deviceBefore);
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxFlash, ::testing::Values(Mode::Mapped), ModeName);

}  // namespace

}  // namespace module3_prax_flash_test
