// The Ejk external PHY of the 40 Gb family on a simulated "m502": SBus, microcontroller answers, uploads, NIMB RAM,
// PHY EEPROM (bytes, images, copy program), reset, FEC, loopbacks, temperature, counters, faults, KR logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ejk_phy.h"
#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "pci.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekgeneric.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vekphy.h"
#include "vekphyflash.h"

namespace module5_ostra_ejk_test {

namespace {

using ostracard::kPort0;
constexpr const char *kEjk = "0x5C23";

class OstraEjk : public ostracard::OstraCard {
  protected:
    // Opens function 0 of a one-function "m502" of `device`; `faults` is the body of its "faults" object.
    void Open(const std::string &faults = "", const std::string &device = kEjk) {
        ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-ejk", device, "m502", faults));
        ejk_ = sim::m502_ejk_phy(kPort0);
        ASSERT_NE(ejk_, nullptr);
        sim::m502_clear_log(kPort0);
    }

    UINT16 Phy(UINT32 mmd, UINT32 reg) {
        UINT16 value = 0;
        EXPECT_EQ(_VekOstraReadPhyRegister16Ex(handle_, mmd, reg, &value), VEK_SUCCESS);
        return value;
    }

    sim::EjkPhy *ejk_ = nullptr;
};

// ---- SBus, versions, uploads ---------------------------------------------------------------------------------------

// A receiver register written through the SBus reads back; each module's version query forms version << 16 | build
// from the microcontrollers' answers (NIMB: register 0, build 0); an unknown module is refused.
TEST_F(OstraEjk, SbusRoundTripAndVersionsPerModule) {
    Open();
    ASSERT_EQ(_VekOstraEjkWriteSbusIndirect32(handle_, 2, 0x20, 0xCAFE1234u), VEK_SUCCESS);
    EXPECT_EQ(ejk_->sbus_register(2, 0x20), 0xCAFE1234u);
    UINT32 data = 0;
    ASSERT_EQ(_VekOstraEjkReadSbusIndirect32(handle_, 2, 0x20, &data), VEK_SUCCESS);
    EXPECT_EQ(data, 0xCAFE1234u);

    struct Case {
        UINT32 module;
        VEK_STATUS status;
        UINT32 version;
    };
    const Case cases[] = {
        {VEK_FW_MODULE_SBUS, VEK_SUCCESS, UINT32{sim::EjkPhy::SBUS_VERSION} << 16 | sim::EjkPhy::SBUS_BUILD},
        {VEK_FW_MODULE_SERDES, VEK_SUCCESS, UINT32{sim::EjkPhy::SERDES_VERSION} << 16 | sim::EjkPhy::SERDES_BUILD},
        {VEK_FW_MODULE_NIMB, VEK_SUCCESS, 0x01020000u},
        {VEK_FW_MODULE_COUNT, 1, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        UINT32 version = 0xFFFFFFFF;
        EXPECT_EQ(_VekOstraEjkGetFirmwareVersionEx(handle_, static_cast<VEK_FW_MODULE_TYPE>(c.module), &version), c.status)
            << c.module;
        EXPECT_EQ(version, c.version) << c.module;
    }
    ExpectCleanLog();
}

// An execute waits for the previous one; one that never finishes times out and no further execute is started.
TEST_F(OstraEjk, StuckSbusTimesOutWithoutAnotherExecute) {
    Open("\"sbus_stuck\": true");
    UINT32 data = 0;
    EXPECT_EQ(_VekOstraEjkReadSbusIndirect32(handle_, 1, 4, &data), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(_VekOstraEjkWriteSbusIndirect32(handle_, 1, 4, 5), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(Log("violation SBus execute while busy").empty());
    EXPECT_TRUE(Log("mdio write phy 1 mmd 31 reg 0xF443").empty());
}

// Microcode goes to the SBus controller and the SerDes block word by word and passes on their checksum answers;
// "ucode_crc_bad" fails both with 0xC5DA2042. A NIMB image reaches RAM word by word; one too large touches nothing.
TEST_F(OstraEjk, UploadsPassOnTheBlocksChecksumAnswer) {
    std::vector<UINT32> code(300);
    for (size_t i = 0; i < code.size(); ++i) code[i] = 0x10000u * static_cast<UINT32>(i) + 7;
    for (const bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "crc bad" : "crc good");
        Open(bad ? "\"ucode_crc_bad\": true" : "");
        const VEK_STATUS expected = bad ? VEK_FIRMWARE_CRC_FAILED : VEK_SUCCESS;
        for (const UINT32 module : {UINT32{VEK_FW_MODULE_SBUS}, UINT32{VEK_FW_MODULE_SERDES}}) {
            EXPECT_EQ(_VekOstraEjkUploadFirmwareIndirect(handle_, static_cast<VEK_FW_MODULE_TYPE>(module), code.data(),
                                                         static_cast<UINT32>(code.size() * 2), nullptr),
                      expected);
            EXPECT_EQ(ejk_->uploads(module), std::vector<uint32_t>(code.begin(), code.end()));
        }
        TearDown();
    }
    Open();
    std::vector<UINT16> nimb(0x8000);
    for (size_t i = 0; i < nimb.size(); ++i) nimb[i] = static_cast<UINT16>(i * 3 + 1);
    ASSERT_EQ(_VekOstraEjkUploadNimbFirmware(handle_, nimb.data(), 0x8000, TRUE, nullptr), VEK_SUCCESS);
    EXPECT_EQ(ejk_->nimb(), std::vector<uint16_t>(nimb.begin(), nimb.end()));
    EXPECT_EQ(Phy(31, 0xF404), 0);  // running again
    std::vector<UINT16> back(0x8000);
    UINT32 words = 0;
    ASSERT_EQ(_VekOstraEjkDownloadNimbFirmware(handle_, back.data(), &words), VEK_SUCCESS);
    EXPECT_EQ(words, 0x8000u);
    EXPECT_EQ(back, nimb);
    sim::m502_clear_log(kPort0);
    nimb.push_back(0);
    EXPECT_EQ(_VekOstraEjkUploadNimbFirmware(handle_, nimb.data(), 0x8001, TRUE, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_TRUE(Log("mdio write").empty());
}

// A NIMB command that stays busy is a timeout, not a success.
TEST_F(OstraEjk, BusyNimbCommandIsATimeout) {
    Open("\"nimb_busy\": true");
    UINT16 word = 1;
    EXPECT_EQ(_VekOstraEjkUploadNimbFirmware(handle_, &word, 1, FALSE, nullptr), VEK_TIMEOUT_ERROR);
}

// The module lookup follows the image's own pointers and lengths only inside the image.
TEST_F(OstraEjk, UcodeModuleLookupStaysInsideTheImage) {
    // Pointers at words 1-3; the SBus module at word 4 (3-word header), SerDes at 9, NIMB at 14 (2-word header).
    std::vector<UINT16> image = {0, 3, 7, 11, 5, 0, 0, 0xAAAA, 0xBBBB, 5, 0, 0, 0xCCCC, 0xDDDD, 4, 0, 0xEEEE, 0xFFFF};
    struct Case {
        UINT32 module;
        size_t words;
        UINT16 pointer_at, pointer;
        VEK_STATUS status;
        UINT32 first, count;
    };
    const Case cases[] = {
        {VEK_FW_MODULE_SBUS, 18, 0, 0, VEK_SUCCESS, 7, 2},
        {VEK_FW_MODULE_SERDES, 18, 0, 0, VEK_SUCCESS, 12, 2},
        {VEK_FW_MODULE_NIMB, 18, 0, 0, VEK_SUCCESS, 16, 2},
        {VEK_FW_MODULE_NIMB, 17, 0, 0, VEK_FLASH_IMAGE_IS_BAD, 0, 0},        // its length runs past the end
        {VEK_FW_MODULE_SBUS, 18, 1, 0x7000, VEK_FLASH_IMAGE_IS_BAD, 0, 0},   // header outside
        {VEK_FW_MODULE_SERDES, 18, 9, 0xFFFF, VEK_FLASH_IMAGE_IS_BAD, 0, 0}, // length beyond the image
        {VEK_FW_MODULE_SERDES, 18, 9, 1, VEK_FLASH_IMAGE_IS_BAD, 0, 0},      // shorter than its header
        {VEK_FW_MODULE_SBUS, 1, 0, 0, VEK_FLASH_IMAGE_IS_BAD, 0, 0},         // no pointer at all
    };
    for (const Case &c : cases) {
        std::vector<UINT16> copy = image;
        if (c.pointer_at != 0) copy[c.pointer_at] = c.pointer;
        UINT16 *module = nullptr;
        UINT32 count = 0;
        EXPECT_EQ(_VekOstraEjkGetUcodeModuleFromBuffer(copy.data(), static_cast<UINT32>(c.words),
                                                       static_cast<VEK_FW_MODULE_TYPE>(c.module), &module, &count),
                  c.status)
            << c.module << " " << c.words;
        if (c.status == VEK_SUCCESS) {
            EXPECT_EQ(module, copy.data() + c.first);
            EXPECT_EQ(count, c.count);
        }
    }
}

// ---- PHY EEPROM ----------------------------------------------------------------------------------------------------

// The whole EEPROM and single bytes through the slots equal the block's EEPROM; every byte call gives the
// processor control back and pairs each NVM lock and debug-mode start with its end; a byte that does not stick is
// a failed write.
TEST_F(OstraEjk, PhyEepromImageAndBytesThroughTheSlots) {
    Open("\"phy_eeprom_drop_write\": 3");
    EXPECT_EQ(handle_->PhyInfo.NvmType, VEK_PHY_NVM_EEPROM);
    VEK_PHY_EEPROM_INFO info{};
    ASSERT_EQ(VekGetPhyEepromInfo(handle_, &info), VEK_SUCCESS);
    EXPECT_TRUE(info.Detected);
    EXPECT_EQ(info.Size, 0x10000u);
    for (size_t i = 0; i < ejk_->eeprom().size(); ++i) ejk_->eeprom()[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    std::vector<UINT8> image(0x10000);
    ASSERT_EQ(VekReadPhyEepromImage(handle_, image.data(), 0x10000, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ejk_->eeprom().begin()));
    EXPECT_EQ(_VekOstraEjkReadPhyEepromImage(handle_, image.data(), 0x10001, nullptr), 1u);
    EXPECT_EQ(Phy(31, 0xF404), 0);

    const UINT16 before = 0x2000;
    ASSERT_EQ(_VekOstraWritePhyRegister16Ex(handle_, 31, 0xF404, before), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWritePhyEeprom8(handle_, 0x1234, 0xA7), VEK_SUCCESS);  // write 1
    EXPECT_EQ(ejk_->eeprom()[0x1234], 0xA7);
    UINT8 byte = 0;
    ASSERT_EQ(VekReadPhyEeprom8(handle_, 0xFFFF, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, ejk_->eeprom()[0xFFFF]);
    EXPECT_EQ(VekReadPhyEeprom8(handle_, 0x10000, &byte), 1u);
    EXPECT_EQ(Phy(31, 0xF404), before);
    EXPECT_EQ(VekWritePhyEeprom8(handle_, 0x10, 0x11), VEK_SUCCESS);    // write 2
    EXPECT_EQ(VekWritePhyEeprom8(handle_, 0x20, 0x22), VEK_IO_FAILURE); // write 3 is dropped
    EXPECT_NE(ejk_->eeprom()[0x20], 0x22);
    EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
    EXPECT_EQ(Log("phy debug 0x10").size(), Log("phy debug 0x00").size());
    ExpectCleanLog();

    // A write of the whole image, then the block holds it.
    std::vector<UINT8> fresh(0x800);
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<UINT8>(0xFF - i);
    TearDown();
    Open();
    ASSERT_EQ(VekWritePhyEepromImage(handle_, fresh.data(), static_cast<UINT32>(fresh.size()), FALSE, nullptr),
              VEK_SUCCESS);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), ejk_->eeprom().begin()));
    EXPECT_EQ(ejk_->eeprom()[0x800], 0xFF);
    ExpectCleanLog();
}

// The PHY EEPROM calls work inside the flash ownership their caller holds, of either kind, and leave it held with
// the firmware's NVM lock (the whole-image read, which takes it the same way, is left out: it reads all 64 KB).
TEST_F(OstraEjk, ACallersOwnershipStaysHeldThroughThePhyEepromCalls) {
    Open();
    ExpectCallersOwnershipKept(
        handle_, {
                     {"read byte", [](VEK_ADAPTER_HANDLE h) { UINT8 b = 0; return VekReadPhyEeprom8(h, 0x12, &b); }},
                     {"write byte", [](VEK_ADAPTER_HANDLE h) { return VekWritePhyEeprom8(h, 0x12, 0x5A); }},
                     {"write image",
                      [](VEK_ADAPTER_HANDLE h) {
                          UINT8 image[64] = {};
                          return VekWritePhyEepromImage(h, image, sizeof image, FALSE, nullptr);
                      }},
                 });
    EXPECT_EQ(Log("phy debug 0x10").size(), Log("phy debug 0x00").size());
    ExpectCleanLog();
}

// An EEPROM that stays busy fails the byte calls and leaves nothing held; a command outside debug mode is caught,
// and one in debug mode without the NVM lock.
TEST_F(OstraEjk, BusyEepromFailsAndUnheldAccessIsCaught) {
    Open("\"phy_eeprom_busy\": true");
    UINT8 byte = 0;
    EXPECT_EQ(VekReadPhyEeprom8(handle_, 1, &byte), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(VekWritePhyEeprom8(handle_, 1, 2), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
    ExpectCleanLog();
    EXPECT_EQ(_VekOstraEjkReadPhyEepromByte(handle_, 1, &byte), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(Log("violation PHY EEPROM or NIMB access without PHY debug mode").size(), 1u);
    EXPECT_EQ(Log("violation PHY EEPROM access without the NVM lock").size(), 1u);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(_VekOstraSetPhyDebugMode(handle_, TRUE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraEjkReadPhyEepromByte(handle_, 1, &byte), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(Log("violation PHY EEPROM or NIMB access without PHY debug mode").empty());
    EXPECT_EQ(Log("violation PHY EEPROM access without the NVM lock").size(), 1u);
    ASSERT_EQ(_VekOstraSetPhyDebugMode(handle_, FALSE, FALSE), VEK_SUCCESS);
}

// A preparation that fails after taking the NVM lock gives it back (and debug mode, once taken): the firmware
// refusing debug mode, then a copy program that cannot be uploaded.
TEST_F(OstraEjk, FailedEepromPreparationGivesEverythingBack) {
    Open("\"aq_error\": \"0x0622:12\"");
    UINT8 byte = 0;
    EXPECT_NE(VekReadPhyEeprom8(handle_, 1, &byte), VEK_SUCCESS);
    EXPECT_EQ(Log("request resource 1 access 2").size(), 1u);
    EXPECT_EQ(Log("release resource 1").size(), 1u);
    EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_PHY), FALSE);
    EXPECT_EQ(Phy(1, 0) & 1, 0);
    TearDown();

    Open("\"nimb_busy\": true");
    UINT16 program[] = {sim::EjkPhy::COPY_TO_RAM};
    std::vector<UINT8> image(0x10000);
    EXPECT_EQ(_VekOstraEjkReadPhyEepromImageByFw(handle_, program, 1, image.data(), 0x10000, nullptr), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(Log("request resource 1 access 2").size(), 1u);
    EXPECT_EQ(Log("release resource 1").size(), 1u);
    EXPECT_EQ(Log("phy debug 0x10").size(), 1u);
    EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
}

// The upload slot cuts the module of its type out of a whole PHY image, and uploads it in PHY debug mode.
TEST_F(OstraEjk, UploadSlotCutsTheModuleOutOfAWholeImage) {
    Open();
    UINT32 module9 = 0;
    ASSERT_EQ(VekGetFlashModuleSize(handle_, static_cast<VEK_FLASH_MODULES>(9), &module9), VEK_SUCCESS);
    // Pointers at words 1-3; the NIMB module (2-word header) at word 4, 16 program words.
    std::vector<UINT16> image(std::max<size_t>(module9 / 2 + 8, 64), 0);
    image[1] = 0x30, image[2] = 0x30, image[3] = 1;  // SBus and SerDes far off, NIMB at 3 + 1 = 4
    image[4] = 18;
    for (UINT16 i = 0; i < 16; ++i) image[6 + i] = static_cast<UINT16>(0x4000 + i);
    ASSERT_EQ(VekUploadPhyFirmwareModule(handle_, static_cast<VEK_FW_MODULE_TYPE>(VEK_FW_MODULE_NIMB),
                                         reinterpret_cast<UINT8 *>(image.data()), static_cast<UINT32>(image.size() * 2),
                                         nullptr),
              VEK_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin() + 6, image.begin() + 22, ejk_->nimb().begin()));
    EXPECT_EQ(ejk_->nimb()[16], 0);
    EXPECT_EQ(Log("phy debug 0x30").size(), 1u);
    EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
    ExpectCleanLog();
}

// Through the copy program: the image read and written in chunks of at most 4096 words equals the block's EEPROM.
TEST_F(OstraEjk, PhyEepromThroughTheCopyProgram) {
    Open();
    for (size_t i = 0; i < ejk_->eeprom().size(); ++i) ejk_->eeprom()[i] = static_cast<uint8_t>(i ^ (i >> 8));
    UINT16 reader[] = {sim::EjkPhy::COPY_TO_RAM, 1, 2, 3};
    std::vector<UINT8> image(0x10000);
    ASSERT_EQ(_VekOstraEjkReadPhyEepromImageByFw(handle_, reader, 4, image.data(), 0x10000, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ejk_->eeprom().begin()));
    EXPECT_EQ(Log("ejk copy 4096 words").size(), 8u);
    EXPECT_EQ(Phy(31, 0xF404), 0);

    std::vector<UINT8> fresh(3 * 4096 + 200);  // 6244 words: chunks of 4096 and 2148
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<UINT8>(i * 13);
    UINT16 writer[] = {sim::EjkPhy::COPY_TO_EEPROM, 1};
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(_VekOstraEjkWritePhyEepromImageByFw(handle_, writer, 2, fresh.data(), static_cast<UINT32>(fresh.size()),
                                                  nullptr),
              VEK_SUCCESS);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), ejk_->eeprom().begin()));
    EXPECT_EQ(Log("ejk copy 4096 words 1000 -> 0000").size(), 1u);
    EXPECT_EQ(Log("ejk copy 2148 words 1000 -> 1000").size(), 1u);
    EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
    ExpectCleanLog();

    // A program that never reports the copy done: the write gives up after 200 polls.
    UINT16 idle[] = {0x0000};
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(_VekOstraEjkWritePhyEepromImageByFw(handle_, idle, 1, fresh.data(), 64, nullptr), VEK_TIMEOUT_ERROR);
    EXPECT_LT((sim::now_ns() - start) / 1'000'000, 21'000u);
    EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
}

// ---- Reset, FEC, temperature ---------------------------------------------------------------------------------------

TEST_F(OstraEjk, ResetByRegisterAndByPin) {
    Open();
    ASSERT_EQ(VekResetPhy(handle_), VEK_SUCCESS);
    EXPECT_EQ(Log("mdio write phy 1 mmd 31 reg 0xF404 0xE000").size(), 1u);
    EXPECT_EQ(ejk_->resets(), 1u);
    struct Case {
        UINT32 type;
        const char *write;
    };
    for (const Case &c : {Case{12, "reg 0xF404 0x2000"}, Case{1, "reg 0xF404 0x4000"}}) {
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(_VekOstraEjkResetPhyEx(handle_, c.type), VEK_SUCCESS);
        EXPECT_EQ(Log(c.write).size(), 1u) << c.type;
    }
    EXPECT_EQ(_VekOstraEjkResetPhyEx(handle_, 0), 1u);
    ASSERT_EQ(_VekOstraEjkResetPhyEx(handle_, 8), VEK_SUCCESS);  // GPIO pin 16 low and back high
    EXPECT_EQ(ejk_->resets(), 2u);
    EXPECT_EQ(Log("ejk reset pin").size(), 1u);
    ExpectCleanLog();
    TearDown();
    Open("\"gpio_reset_unconfigured\": true");
    EXPECT_EQ(_VekOstraEjkResetPhyEx(handle_, 8), VEK_ADAPTER_RESET_FAILED);
    EXPECT_EQ(ejk_->resets(), 0u);
}

// Each mode set on a line and side reads back the same where the ability allows it, and leaves the line's
// link-control bit cleared.
TEST_F(OstraEjk, FecModeRoundTripsPerLine) {
    Open();
    const UINT32 modes[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x08, 0x18, 0x1F};
    for (UINT8 line = 0; line <= 4; ++line)
        for (const BOOLEAN host : {FALSE, TRUE})
            for (const UINT32 mode : modes) {
                ASSERT_EQ(VekSetFecMode(handle_, line, host, mode), VEK_SUCCESS);
                UINT32 back = 0;
                ASSERT_EQ(VekGetFecMode(handle_, line, host, &back), VEK_SUCCESS);
                EXPECT_EQ(back, mode) << int{line} << " " << int{host};
                EXPECT_EQ(Phy(1, 0xC100 + 0x200 * line + (host ? 0x1000 : 0)) & 1, 0);
            }
    UINT32 mode = 0;
    EXPECT_EQ(_VekOstraEjkGetFecMode(handle_, 5, FALSE, &mode), 1u);
    EXPECT_EQ(_VekOstraEjkSetFecMode(handle_, 5, FALSE, 1), 1u);
    ExpectCleanLog();
}

// The sensor's reading of "phy_temperature", the threshold set and read back, a threshold out of the byte refused;
// the sensor configuration is as before after each measurement.
TEST_F(OstraEjk, TemperatureAndThresholdRoundTrip) {
    Open("\"phy_temperature\": 15");
    ASSERT_EQ(_VekOstraWritePhyRegister16Ex(handle_, 31, 0xF706, 0x1234), VEK_SUCCESS);
    INT32 temperature = 0, threshold = 0;
    ASSERT_EQ(_VekOstraEjkGetPhyTemperature(handle_, &temperature), VEK_SUCCESS);
    EXPECT_EQ(temperature, 15);
    EXPECT_EQ(Phy(31, 0xF706), 0x1234);
    ASSERT_EQ(_VekOstraEjkSetPhyTemperatureThreshold(handle_, 40), VEK_SUCCESS);
    EXPECT_EQ(Phy(31, 0xF707), 0x735A);
    ASSERT_EQ(_VekOstraEjkGetPhyTemperatureThreshold(handle_, &threshold), VEK_SUCCESS);
    EXPECT_EQ(threshold, 40);
    EXPECT_EQ(_VekOstraEjkSetPhyTemperatureThreshold(handle_, 181), 1u);
    EXPECT_EQ(Phy(31, 0xF707), 0x735A);
    VEK_THERMAL_DATA thermal{};
    ASSERT_EQ(VekReadThermalData(handle_, &thermal), VEK_SUCCESS);
    EXPECT_EQ(thermal.Sensor[0].Temp, 15);
    EXPECT_EQ(thermal.Sensor[0].CautionThreshold, 40);
    ExpectCleanLog();
}

// ---- Loopbacks -----------------------------------------------------------------------------------------------------

// PHY (the PMA) and PCS loopback through the loopback mode: every register of the list gets its bit, the query
// reports the mode, and going back to none clears them all, ends debug mode and answers TRUE. The line loopback slot
// is the PHY's.
TEST_F(OstraEjk, PmaAndPcsLoopbacksOnAndOff) {
    Open();
    struct Case {
        VEK_LOOPBACK_MODE mode;
        UINT32 mmd;
        std::vector<UINT32> regs;
        UINT16 bit;
    };
    const Case cases[] = {
        {VEK_LOOPBACK_MODE_PHY, 1, {0, 0x2000, 0x4000, 0x6000}, 0x0001},
        {VEK_LOOPBACK_MODE_PCS, 3, {0, 0x1000, 0x2000, 0x2200, 0x2400, 0x2600, 0x3000, 0x3200, 0x3400, 0x3600}, 0x4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        sim::m502_clear_log(kPort0);
        ASSERT_EQ(_VekOstraSetLoopbackMode(handle_, c.mode), TRUE);
        for (UINT32 reg : c.regs) EXPECT_EQ(Phy(c.mmd, reg) & c.bit, c.bit) << reg;
        UINT32 mode = 0;
        ASSERT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
        EXPECT_EQ(mode, static_cast<UINT32>(c.mode));
        VEK_LINK_STATE link{};
        link.Size = sizeof link;
        ASSERT_EQ(VekGetLinkState(handle_, &link), VEK_SUCCESS);
        EXPECT_EQ(link.LoopbackMode, c.mode);
        ASSERT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_NONE), TRUE);
        for (UINT32 reg : c.regs) EXPECT_EQ(Phy(c.mmd, reg) & c.bit, 0) << reg;
        EXPECT_EQ(Log("phy debug 0x10").size(), 1u);
        EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
    }
    ASSERT_EQ(VekSetLineLoopback(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Phy(3, 0xF010) & 0xF000, 0xF000);
    ASSERT_EQ(VekSetLineLoopback(handle_, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Phy(3, 0xF010), 0);
    ExpectCleanLog();
}

// The advertised auto-negotiation mode goes into the IEEE and consortium advertisements (MMD 7 0x11 and 0x8014),
// auto-negotiation restarted, and reads back from them; mixed sets neither and reads back as none. The link state
// carries it; a device without the Ejk PHY answers default and touches nothing.
TEST_F(OstraEjk, AdvertisedAutoNegotiationModeRoundTrips) {
    Open();
    struct Case {
        VEK_AUTONEG_MODE set, read;
        UINT16 ieee, consortium;
    };
    const Case cases[] = {
        {VEK_AUTONEG_MODE_IEEE, VEK_AUTONEG_MODE_IEEE, 0xFFE0, 0},
        {VEK_AUTONEG_MODE_DEFAULT, VEK_AUTONEG_MODE_DEFAULT, 0x00A0, 0},
        {VEK_AUTONEG_MODE_CONSORTIUM, VEK_AUTONEG_MODE_CONSORTIUM, 0, 0x0330},
        {VEK_AUTONEG_MODE_FULL, VEK_AUTONEG_MODE_FULL, 0xFFE0, 0x0330},
        {VEK_AUTONEG_MODE_NONE, VEK_AUTONEG_MODE_NONE, 0, 0},
        {VEK_AUTONEG_MODE_MIXED, VEK_AUTONEG_MODE_NONE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        sim::m502_clear_log(kPort0);
        ASSERT_EQ(_VekOstraSetAutoNegAdvertisedMode(handle_, c.set), VEK_SUCCESS);
        EXPECT_EQ(Phy(7, 0x11), c.ieee);
        EXPECT_EQ(Phy(7, 0x8014), c.consortium);
        EXPECT_EQ(Log("mmd 7 reg 0x0000 0x1200").size(), 2u);  // auto-negotiation on and restarted, twice
        VEK_AUTONEG_MODE mode = VEK_AUTONEG_MODE_COUNT;
        ASSERT_EQ(_VekOstraGetAutoNegAdvertisedMode(handle_, &mode), VEK_SUCCESS);
        EXPECT_EQ(mode, c.read);
        VEK_LINK_STATE link{};
        link.Size = sizeof link;
        ASSERT_EQ(VekGetLinkState(handle_, &link), VEK_SUCCESS);
        EXPECT_EQ(link.AutoNegAdvertisedMode, c.read);
    }
    ExpectCleanLog();
    TearDown();
    Open("\"phy\": \"ejk\"", "0x5C28");
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(_VekOstraSetAutoNegAdvertisedMode(handle_, VEK_AUTONEG_MODE_FULL), VEK_SUCCESS);
    VEK_AUTONEG_MODE mode = VEK_AUTONEG_MODE_COUNT;
    ASSERT_EQ(_VekOstraGetAutoNegAdvertisedMode(handle_, &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_AUTONEG_MODE_DEFAULT);
    EXPECT_TRUE(Log("mdio").empty());
}

// Releasing the adapter leaves no loopback behind.
TEST_F(OstraEjk, ReleaseSwitchesLoopbackOff) {
    Open();
    ASSERT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_PCS), TRUE);
    ASSERT_TRUE(ejk_->pcs_loopback());
    ASSERT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
    handle_ = nullptr;
    EXPECT_FALSE(ejk_->pcs_loopback());
    EXPECT_FALSE(ejk_->pma_loopback());
    ExpectCleanLog();
}

// ---- Counters, faults, KR logs -------------------------------------------------------------------------------------

// On a 25 Gb link the counters of the 10/25 Gb block are read whole (beyond 32 bits) and cleared; a 40 Gb link has
// no block; a reset that never finishes is a timeout.
TEST_F(OstraEjk, CountersByLinkSpeedAndTheirClear) {
    Open("\"phy\": \"ejk\"", "0x5C30");
    VEK_LINK_STATE link{};
    link.Size = sizeof link;
    ASSERT_EQ(VekGetLinkState(handle_, &link), VEK_SUCCESS);
    ASSERT_EQ(link.LinkSpeedDuplex, VEK_SPEED_DUPLEX_25GB_FULL);
    ASSERT_EQ(_VekOstraEjkGetTxRxStatistics(handle_, TRUE, TRUE), VEK_SUCCESS);  // enables the counters
    ejk_->count(true, 0xA010, 100, 6400);
    ejk_->count(false, 0xA010, 0x100000005ull, 64);
    ASSERT_EQ(_VekOstraEjkGetTxRxStatistics(handle_, TRUE, TRUE), VEK_SUCCESS);
    VEK_OSTRA_EJK_STATISTICS stats{};
    std::memcpy(&stats, &handle_->PhyInfo.TxRxStatistics, sizeof stats);
    EXPECT_EQ(stats.TxPacketCount, 100u);
    EXPECT_EQ(stats.TxByteCount, 6400u);
    EXPECT_EQ(stats.RxPacketCount, 0x100000005ull);
    EXPECT_EQ(stats.RxByteCount, 64u);
    ASSERT_EQ(_VekOstraEjkClearStatiscs(handle_), VEK_SUCCESS);
    EXPECT_EQ(ejk_->counter(3, 0xA010 + 17), 0u);
    EXPECT_EQ(ejk_->counter(4, 0xA010 + 17), 0u);
    ExpectCleanLog();
    TearDown();

    Open("\"phy\": \"ejk\", \"counter_reset_stuck\": true", "0x5C30");
    EXPECT_EQ(_VekOstraEjkClearStatiscs(handle_), VEK_TIMEOUT_ERROR);
    TearDown();
    Open();  // 40 Gb
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(_VekOstraEjkGetTxRxStatistics(handle_, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_TRUE(Log("mdio write").empty());
}

// Bits 11 and 10 of the 19 fault registers become fault bits 2k and 2k + 1.
TEST_F(OstraEjk, FaultRegistersMapToPairsOfBits) {
    Open();
    UINT64 faults = 1;
    ASSERT_EQ(_VekOstraEjkGetTxRxFaults(handle_, &faults), VEK_SUCCESS);
    EXPECT_EQ(faults, 0u);
    // Entry 0 (MMD 1 0x0008) both bits, entry 18 (MMD 3 0xA602) bit 10.
    ejk_->poke(1, 0x0008, 0x0C00);
    ejk_->poke(3, 0xA602, 0x0400);
    ASSERT_EQ(_VekOstraEjkGetTxRxFaults(handle_, &faults), VEK_SUCCESS);
    EXPECT_EQ(faults, 1ull << 0 | 1ull << 1 | 1ull << 37);
}

// The KR logs are asked in their order (per coefficient the eight rows, the remote requests, the five singles) and
// each answer lands in its field.
TEST_F(OstraEjk, KrTrainingLogsFillInTheirOrder) {
    Open();
    VEK_KR_TRAINING_LOGS logs{};
    ASSERT_EQ(_VekOstraEjkGetKrTrainingLogs(handle_, 1, &logs), VEK_SUCCESS);
    std::vector<uint16_t> expected;
    for (uint16_t i = 0; i < 3; ++i)
        for (uint16_t row : {0xD008, 0xD009, 0xD00C, 0xD00D, 0xD00A, 0xD00B, 0xD00E, 0xD00F})
            expected.push_back(static_cast<uint16_t>(row + 0x100 * i));
    for (uint16_t j = 0; j < 8; ++j) expected.push_back(static_cast<uint16_t>(0xD300 + j));
    for (uint16_t single : {0xD004, 0xD005, 0xD006, 0xD003, 0xD002}) expected.push_back(single);
    EXPECT_EQ(ejk_->kr_requests(), expected);
    // The n-th request answers n << 8 | 0x3D.
    auto answer = [](unsigned n) { return static_cast<UINT16>(n << 8 | 0x3D); };
    EXPECT_EQ(logs.RemoteStats.IncrementRequests[0], answer(1));
    EXPECT_EQ(logs.LocalStats.MaxResponses[0], answer(8));
    EXPECT_EQ(logs.RemoteStats.DecrementRequests[2], answer(18));
    EXPECT_EQ(logs.LastRemoteRequset[0], answer(25));
    EXPECT_EQ(logs.RemoteStats.InitializeRequests, answer(33));
    EXPECT_EQ(logs.LastLocalRequest, answer(37));
    EXPECT_EQ(Log("mdio write phy 1 mmd 31 reg 0xF442 0x0203").size(), 37u);  // receiver line + 1, register 3
}

}  // namespace

}  // namespace module5_ostra_ejk_test
