// The 40 Gb adapter's register routines (direct and through the admin queue), alternate RAM, firmware version and
// status, part number and UDP tunnels, on an opened simulated "m502".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "m502_port.h"
#include "ostra_flashmap.h"
#include "pci.h"
#include "module5.h"
#include "ostra_card_fixture.h"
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

namespace module5_ostra_phy_test {

namespace {

using ostracard::kPort0;

class OstraPhy : public ostracard::OstraCard {
  protected:
    // Opens function 0 of a one-function "m502"; `faults` is the body of its "faults" object.
    void Open(const std::string &faults = "", const std::string &device = "0x5C28", const std::string &model = "m502",
              const std::string &extra = "", UINT32 flags = 0xF0000000) {
        ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-phy", device, model, faults, extra, flags));
        sim::m502_clear_log(kPort0);
    }
};

constexpr UINT16 kDebugReadRegister = 0xFF03, kDebugWriteRegister = 0xFF04;
constexpr UINT32 kScratch = 0x3FFFFC;  // the last register of the space

// ---- Register routines ------------------------------------------------------------------------------------------

// Every register routine takes the last register and refuses an offset whose four bytes leave the space or that
// is not aligned, with or without the firmware in debug mode.
TEST_F(OstraPhy, RegisterRoutinesTakeOnlyAlignedOffsetsInsideTheSpace) {
    struct Case {
        UINT32 offset;
        VEK_STATUS expected;
    };
    const Case cases[] = {{kScratch, VEK_SUCCESS},
                          {0x3FFFFD, VEK_INVALID_MAC_REGISTER},
                          {0x3FFFFE, VEK_INVALID_MAC_REGISTER},
                          {0x3FFFFF, VEK_INVALID_MAC_REGISTER},
                          {0x400000, VEK_INVALID_MAC_REGISTER},
                          {0x00B612, VEK_INVALID_MAC_REGISTER}};
    for (bool debug : {false, true}) {
        TearDown();
        Open(debug ? "\"debug_mode\": true" : "");
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.offset << (debug ? " in debug mode" : ""));
            UINT32 value = 0;
            EXPECT_EQ(_VekOstraReadMacRegister32(handle_, c.offset, &value), c.expected);
            EXPECT_EQ(_VekOstraWriteMacRegister32(handle_, c.offset, 0), c.expected);
            EXPECT_EQ(_VekOstraReadMacRegister32Aq(handle_, c.offset, &value), c.expected);
            EXPECT_EQ(_VekOstraWriteMacRegister32Aq(handle_, c.offset, 0), c.expected);
        }
        EXPECT_TRUE(Commands(kDebugReadRegister).size() == (debug ? 0u : 1u));
    }
    ExpectCleanLog();
}

// The admin-queue forms send the firmware's debug register commands; in debug mode they reach the register
// directly and send none.
TEST_F(OstraPhy, AdminQueueRegisterFormsUseTheFirmwareOutsideDebugMode) {
    constexpr UINT32 kRegister = 0x38500;  // the interrupt link list, writable
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug mode" : "normal");
        TearDown();
        Open(debug ? "\"debug_mode\": true" : "");
        const UINT32 written = debug ? 0x000007FFu : 0x00000123u;
        ASSERT_EQ(_VekOstraWriteMacRegister32Aq(handle_, kRegister, written), VEK_SUCCESS);
        EXPECT_EQ(sim::register_peek(kPort0, 0, kRegister), written);
        UINT32 value = 0;
        ASSERT_EQ(_VekOstraReadMacRegister32Aq(handle_, kRegister, &value), VEK_SUCCESS);
        EXPECT_EQ(value, written);
        EXPECT_EQ(Commands(kDebugWriteRegister).size(), debug ? 0u : 1u);
        EXPECT_EQ(Commands(kDebugReadRegister).size(), debug ? 0u : 1u);
        EXPECT_EQ(Log("debug write").size(), debug ? 0u : 1u);
    }
    ExpectCleanLog();
}

// In debug mode the direct access's own status is returned: a direct access that fails is not reported as done.
TEST_F(OstraPhy, DirectRegisterAccessInDebugModeReturnsItsStatus) {
    Open("\"debug_mode\": true");
    const auto read = handle_->NdiFunctions.VekFuncReadMacRegister32;
    const auto write = handle_->NdiFunctions.VekFuncWriteMacRegister32;
    handle_->NdiFunctions.VekFuncReadMacRegister32 = nullptr;
    handle_->NdiFunctions.VekFuncWriteMacRegister32 = nullptr;
    UINT32 value = 0x5A5A5A5A;
    const VEK_STATUS read_status = _VekOstraReadMacRegister32Aq(handle_, 0x1E2140, &value);
    const VEK_STATUS write_status = _VekOstraWriteMacRegister32Aq(handle_, 0x1E2140, 1);
    handle_->NdiFunctions.VekFuncReadMacRegister32 = read;
    handle_->NdiFunctions.VekFuncWriteMacRegister32 = write;
    EXPECT_NE(read_status, VEK_SUCCESS);
    EXPECT_NE(write_status, VEK_SUCCESS);
    EXPECT_TRUE(Commands(kDebugReadRegister).empty());
    EXPECT_TRUE(Commands(kDebugWriteRegister).empty());
}

TEST_F(OstraPhy, AdminQueueRegisterReadFailureIsACommandFailure) {
    Open("\"aq_error\": \"0xFF03:12\"");
    UINT32 value = 0x5A5A5A5A;
    EXPECT_EQ(_VekOstraReadMacRegister32Aq(handle_, 0x1E2140, &value), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(value, 0x5A5A5A5Au);
}

// ---- Firmware version and status ---------------------------------------------------------------------------------

TEST_F(OstraPhy, FirmwareVersionTextFollowsTheFirmwareAndItsDebugMode) {
    struct Case {
        const char *faults;
        const char *text;
    };
    const Case cases[] = {
        {"\"fw_version\": \"4.40\"", "FW:4.40 API:1.5 "},
        {"\"fw_version\": \"3.1\", \"api_version\": \"1.2\"", "FW:3.1 API:1.2 "},
        {"\"debug_mode\": true", "FW:4.40 API:1.5 DBG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Open(c.faults);
        CHAR text[64];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(VekGetFirmwareVersion(handle_, text), VEK_SUCCESS);
        EXPECT_STREQ(text, c.text);
        VEK_FIRMWARE_STATUS status = VEK_FIRMWARE_INVALID;
        EXPECT_EQ(VekGetFirmwareStatus(handle_, &status), VEK_SUCCESS);
        EXPECT_EQ(status, VEK_FIRMWARE_VALID);
    }
}

// The firmware module's version word at byte 968, its halves swapped.
TEST_F(OstraPhy, FirmwareVersionOfAComboImageIsTheModulesSwappedWord) {
    Open();
    std::vector<uint8_t> combo = sim::m502_flash_image();
    UINT8 *module = nullptr;
    UINT32 bytes = 0;
    ASSERT_EQ(_VekOstraGetModuleFromComboImage(handle_, VEK_OSTRA_MODULE_EMP_IMAGE, combo.data(),
                                               static_cast<UINT32>(combo.size()), &module, &bytes), VEK_SUCCESS);
    const UINT8 word[4] = {0x28, 0x00, 0x04, 0x00};  // 0x00040028
    std::memcpy(module + 968, word, 4);
    UINT32 version = 0;
    ASSERT_EQ(_VekOstraGetFirmwareVersionFromImage(handle_, combo.data(), static_cast<UINT32>(combo.size()), &version),
              VEK_SUCCESS);
    EXPECT_EQ(version, 0x00280004u);
    combo[0] = combo[0x10000] = 0xFF;  // no valid bank: the lookup's status
    EXPECT_EQ(_VekOstraGetFirmwareVersionFromImage(handle_, combo.data(), static_cast<UINT32>(combo.size()), &version),
              VEK_FLASH_IMAGE_IS_BAD);
}

// ---- Part number, alternate RAM, UDP tunnels ---------------------------------------------------------------------

TEST_F(OstraPhy, PartNumberIsTheImagesPbaText) {
    Open();
    CHAR text[32] = {};
    UINT32 size = sizeof text;
    ASSERT_EQ(VekReadPartNumberString(handle_, text, &size), VEK_SUCCESS);
    EXPECT_STREQ(text, "VK1234-567");
    CHAR small[4] = {};
    UINT32 small_size = sizeof small;
    EXPECT_EQ(VekReadPartNumberString(handle_, small, &small_size), VEK_FAILED_TO_READ_EEPROM);
}

TEST_F(OstraPhy, AlternateRamDwordsAndBlocksGoThroughTheFirmware) {
    Open();
    UINT32 size = 0;
    ASSERT_EQ(VekGetAltRamSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 2048u);
    ASSERT_EQ(VekWriteAltRam32(handle_, 5, 0xCAFE0005), VEK_SUCCESS);
    UINT32 value = 0;
    ASSERT_EQ(VekReadAltRam32(handle_, 5, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xCAFE0005u);
    EXPECT_EQ(sim::m502_switch(kPort0).alt_ram(5), 0xCAFE0005u);
    // A single dword is sent with no second register.
    const std::vector<sim::AqCommand> reads = Commands(0x0902);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].desc.param[2], 0xFFFFFFFFu);

    UINT32 block[4] = {1, 2, 3, 4};
    ASSERT_EQ(VekWriteAltRam(handle_, 8, 4, block), VEK_SUCCESS);
    UINT32 back[5] = {};
    ASSERT_EQ(VekReadAltRam(handle_, 7, 5, back), VEK_SUCCESS);
    EXPECT_EQ(back[0], 0u);
    EXPECT_EQ(back[4], 4u);
    EXPECT_EQ(Log("alternate read indirect 7 x5").size(), 1u);
    // The firmware refuses what leaves its alternate RAM.
    EXPECT_EQ(VekReadAltRam32(handle_, 1500, &value), VEK_ALTRAM_READ_FAILED);
    EXPECT_EQ(VekWriteAltRam32(handle_, 1500, 1), VEK_ALTRAM_WRITE_FAILED);
    // A dword count whose byte length passes 32 bits (0x40000004 dwords: 16 bytes once wrapped) is refused before
    // the firmware is sent a count its buffer does not carry.
    EXPECT_EQ(VekWriteAltRam(handle_, 0, 0x40000004, block), VEK_ALTRAM_WRITE_FAILED);
    EXPECT_EQ(VekReadAltRam(handle_, 0, 0x40000004, back), VEK_ALTRAM_READ_FAILED);
    EXPECT_EQ(Commands(0x0901).size(), 1u);  // the block of four written above
    EXPECT_EQ(Commands(0x0903).size(), 1u);  // the block of five read above
    ExpectCleanLog();
}

TEST_F(OstraPhy, UdpTunnelsAreSetThroughTheFirmware) {
    Open();
    UINT8 index = 0xFF;
    ASSERT_EQ(VekAddUdpTunnel(handle_, 4789, 0, &index), VEK_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(Log("add udp tunnel 4789 index 0").size(), 1u);
    EXPECT_EQ(VekAddUdpTunnel(handle_, 4789, 0, &index), VEK_CONFIGURATION_FAILED);  // the port is taken
    ASSERT_EQ(VekDelUdpTunnel(handle_, 0), VEK_SUCCESS);
    EXPECT_EQ(VekDelUdpTunnel(handle_, 0), VEK_CONFIGURATION_FAILED);
    ExpectCleanLog();
}

// ---- PHY class, addresses and registers --------------------------------------------------------------------------

TEST_F(OstraPhy, PhyTypeGivesTheMdioClauseAndTheSfpClass) {
    Open();
    struct Case {
        UINT32 type;
        VEK_OSTRA_PHY_ACCESS_MODE mode;
        VEK_SFP_TYPE sfp;
    };
    constexpr auto C22 = VEK_OSTRA_PHY_ACCESS_CLAUSE_22, C45 = VEK_OSTRA_PHY_ACCESS_CLAUSE_45,
                   None = VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID;
    const Case cases[] = {{0, C22, VEK_SFP_TYPE_UNKNOWN},  {1, C22, VEK_SFP_TYPE_FIBER},   {4, C45, VEK_SFP_TYPE_FIBER},
                          {5, C45, VEK_SFP_TYPE_UNKNOWN},  {10, C45, VEK_SFP_TYPE_CU},     {12, None, VEK_SFP_TYPE_FIBER},
                          {13, None, VEK_SFP_TYPE_FIBER},  {16, None, VEK_SFP_TYPE_UNKNOWN}, {17, C22, VEK_SFP_TYPE_CU},
                          {18, C22, VEK_SFP_TYPE_CU},      {19, C45, VEK_SFP_TYPE_CU},     {21, C45, VEK_SFP_TYPE_FIBER},
                          {24, C45, VEK_SFP_TYPE_CU},      {27, None, VEK_SFP_TYPE_FIBER}, {30, C45, VEK_SFP_TYPE_FIBER},
                          {31, C45, VEK_SFP_TYPE_UNKNOWN}, {34, C45, VEK_SFP_TYPE_UNKNOWN}, {35, None, VEK_SFP_TYPE_UNKNOWN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        handle_->PhyInfo.Type = c.type;
        VEK_OSTRA_PHY_ACCESS_MODE mode = VEK_OSTRA_PHY_ACCESS_CLAUSE_22;
        EXPECT_EQ(_VekOstraGetPhyAccessMode(handle_, &mode),
                  c.mode == None ? VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE : VEK_SUCCESS);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(VekGetSfpType(handle_), c.sfp);
    }
}

// A 10GBASE-T id: the bring-up takes the four addresses from the port's table and the PHY's id through clause 45;
// an id of no external PHY group leaves no PHY.
TEST_F(OstraPhy, BringUpReadsTheExternalPhyOfItsDeviceIdsGroup) {
    Open("", "0x5C32");
    const VEK_PHY_INFO &phy = handle_->PhyInfo;
    EXPECT_EQ(phy.Type, UINT32{OSTRA_PHY_TYPE_10GBASE_T});
    EXPECT_EQ(phy.Address[0], 1u);
    EXPECT_EQ(phy.Address[3], 4u);
    EXPECT_EQ(phy.CurrentDevice, 0u);
    EXPECT_EQ(phy.Id, 0x02A7E540u);
    EXPECT_TRUE(phy.IsPhyAvailable);
    EXPECT_EQ(VekGetPhyAddress(handle_), 1u);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(handle_, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x02A7E540u);
    // The address of the third PHY selects it; an unknown address changes nothing.
    ASSERT_EQ(VekSetPhyAddress(handle_, 3), VEK_SUCCESS);
    EXPECT_EQ(phy.CurrentDevice, 2u);
    ASSERT_EQ(VekGetPhyId(handle_, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x02A7E542u);
    EXPECT_EQ(VekSetPhyAddress(handle_, 9), 1u);
    EXPECT_EQ(phy.CurrentDevice, 2u);
    // Registers through clause 45, the page the MMD.
    ASSERT_EQ(VekWritePhyRegister16Ex(handle_, 0x1E, 0xC431, 0x0042), VEK_SUCCESS);
    UINT16 value = 0;
    ASSERT_EQ(VekReadPhyRegister16Ex(handle_, 0x1E, 0xC431, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0042u);
    ExpectCleanLog();

    TearDown();
    Open();
    EXPECT_FALSE(handle_->PhyInfo.IsPhyAvailable);
    EXPECT_EQ(handle_->PhyInfo.Address[0], 0u);
}

TEST_F(OstraPhy, AStuckMdioBusFailsThePhyIdAndKeepsTheOldOne) {
    Open("\"mdio_stuck\": true", "0x5C32");
    EXPECT_FALSE(handle_->PhyInfo.IsPhyAvailable);  // the bring-up only warns
    handle_->PhyInfo.Address[0] = 1;
    UINT32 id = 0x11223344;
    EXPECT_EQ(VekGetPhyId(handle_, &id), VEK_INVALID_PHY_REGISTER);
    EXPECT_EQ(id, 0x11223344u);
}

// ---- Sideband fabric -----------------------------------------------------------------------------------------------

TEST_F(OstraPhy, SidebandRegistersOfTheSystemOnChip) {
    Open("", "0x5D41", "m503");
    ASSERT_EQ(VekWriteSideBandKwtpRegister32(handle_, 0x1234, 5, 0xA5A5F00D), VEK_SUCCESS);
    EXPECT_EQ(sim::m502_sideband(kPort0, 5, 0x1234), 0xA5A5F00Du);
    EXPECT_EQ(sim::m502_sideband(kPort0, 4, 0x1234), 0u);
    UINT32 value = 0;
    ASSERT_EQ(VekReadSideBandKwtpRegister32(handle_, 0x1234, 5, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xA5A5F00Du);
    // Out of range: nothing reaches the fabric.
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(_VekOstraWriteSBKwtpRegister32(handle_, 0x10000, 0, 1), 1u);
    EXPECT_EQ(_VekOstraWriteSBKwtpRegister32(handle_, 0, 8, 1), 1u);
    EXPECT_EQ(_VekOstraReadSBKwtpRegister32(handle_, 0, 0, nullptr), 1u);
    EXPECT_TRUE(Log("sideband").empty());
    ExpectCleanLog();
}

TEST_F(OstraPhy, SidebandFaultsFailTheAccess) {
    for (const char *fault : {"\"kwtp_stuck\": true", "\"kwtp_error\": true"}) {
        SCOPED_TRACE(fault);
        TearDown();
        Open(fault, "0x5D41", "m503");
        UINT32 value = 0x5A5A5A5A;
        EXPECT_EQ(VekReadSideBandKwtpRegister32(handle_, 7, 1, &value), VEK_KWTP_ACCESS_FAILED);
        EXPECT_EQ(value, 0x5A5A5A5Au);
        EXPECT_EQ(VekWriteSideBandKwtpRegister32(handle_, 7, 1, 3), VEK_KWTP_ACCESS_FAILED);
        EXPECT_EQ(sim::m502_sideband(kPort0, 1, 7), 0u);
        ExpectCleanLog();
    }
}

TEST_F(OstraPhy, OnlyTheSystemOnChipHasTheSidebandSlots) {
    Open();
    EXPECT_EQ(handle_->NdiFunctions.VekFuncReadSideBandKwtpRegister32, nullptr);
    EXPECT_EQ(handle_->NdiFunctions.VekFuncWriteSideBandKwtpRegister32, nullptr);
}

// ---- PHY NVM ownership ---------------------------------------------------------------------------------------------

// The ownership takes the NVM lock for writing and PHY debug mode for every port, and gives both back.
TEST_F(OstraPhy, PhyNvmOwnershipTakesTheNvmLockAndPhyDebugModeTogether) {
    Open();
    ASSERT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekReleasePhyFlashOwnership(handle_), VEK_SUCCESS);
    std::vector<std::string> steps;
    for (const std::string &line : sim::m502_log(kPort0))
        if (line.find("resource 1") != std::string::npos || line.find("phy debug") != std::string::npos)
            steps.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(steps, (std::vector<std::string>{"request resource 1 access 2", "phy debug 0x30", "release resource 1",
                                               "phy debug 0x00"}));
    ExpectCleanLog();
}

// A failing debug-mode command on the way in gives the lock back; on the way out debug mode is ended even when
// the NVM release fails, and the first failure is returned.
TEST_F(OstraPhy, PhyNvmOwnershipUndoesWhatItTookOnFailure) {
    Open("\"aq_error\": \"0x0622:12\"");
    EXPECT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Log("release resource 1").size(), 1u);
    EXPECT_TRUE(Log("release resource 1 (not held)").empty());

    TearDown();
    Open();
    ASSERT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    const auto release = handle_->NdiFunctions.VekFuncReleaseFlashOwnership;
    handle_->NdiFunctions.VekFuncReleaseFlashOwnership = nullptr;  // the NVM release fails
    const VEK_STATUS status = VekReleasePhyFlashOwnership(handle_);
    handle_->NdiFunctions.VekFuncReleaseFlashOwnership = release;
    EXPECT_NE(status, VEK_SUCCESS);
    EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
    (void)VekReleaseFlashOwnership(handle_);
}

// ---- The Cortina-kind PHY's EEPROM ------------------------------------------------------------------------------

constexpr const char *kCortina = "0x5D45";

// The card's Cortina-kind PHY answers the combined protocol on port 0; row 7's routines find it and write and
// read the EEPROM behind it, every register access under the PHY NVM ownership.
TEST_F(OstraPhy, CortinaPhyEepromBytesGoThroughTheCoresRoutines) {
    Open("", kCortina, "m503");
    ASSERT_NE(sim::m502_eeprom_phy(kPort0), nullptr);
    sim::EepromPhy &phy = *sim::m502_eeprom_phy(kPort0);
    EXPECT_EQ(handle_->PhyInfo.NvmType, VEK_PHY_NVM_EEPROM);
    VEK_PHY_EEPROM_INFO info{};
    ASSERT_EQ(VekGetPhyEepromInfo(handle_, &info), VEK_SUCCESS);
    EXPECT_TRUE(info.Detected);
    EXPECT_EQ(info.Size, 0xFFFFu);
    EXPECT_EQ(handle_->PhyInfo.PhyAddress, 0xBEu);
    UINT16 version = 0;
    ASSERT_EQ(VekGetPhyFirmwareVersion(handle_, &version), VEK_SUCCESS);
    EXPECT_EQ(version, sim::EepromPhy::VERSION);

    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWritePhyEeprom8(handle_, 0x1234, 0xA7), VEK_SUCCESS);
    EXPECT_EQ(phy.eeprom()[0x1234], 0xA7);
    EXPECT_EQ(phy.eeprom()[0x1235], 0xFF);  // still blank
    phy.eeprom()[0x2001] = 0x5C;
    UINT8 byte = 0;
    ASSERT_EQ(VekReadPhyEeprom8(handle_, 0x2001, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x5C);
    ASSERT_EQ(VekReadPhyEeprom8(handle_, 0x1234, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xA7);
    EXPECT_FALSE(Log("request resource 1 access 2").empty());
    EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
    EXPECT_EQ(Log("phy debug 0x30").size(), Log("phy debug 0x00").size());
    ExpectCleanLog();

    // A register access outside the ownership is caught by the log.
    UINT16 id = 0;
    ASSERT_EQ(_VekOstraReadI2CCombinedUnlocked(handle_, 0, &id, 0xBE), VEK_SUCCESS);
    EXPECT_EQ(id, sim::EepromPhy::ID);
    EXPECT_EQ(Log("violation PHY EEPROM access without the NVM lock and PHY debug mode").size(), 1u);
}

// The EEPROM's command faults reach the routines' callers; a card without the PHY has no EEPROM to find.
TEST_F(OstraPhy, CortinaPhyEepromFaultsFailTheAccess) {
    Open("\"phy_eeprom_never_done\": true", kCortina, "m503");
    VEK_PHY_EEPROM_INFO info{};
    ASSERT_EQ(VekGetPhyEepromInfo(handle_, &info), VEK_SUCCESS);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadPhyEeprom8(handle_, 0, &byte), VEK_FAILED_TO_READ_EEPROM);
    EXPECT_EQ(VekWritePhyEeprom8(handle_, 0, 1), VEK_EEPROM_WRITE_FAILURE);
    ExpectCleanLog();

    TearDown();
    Open("\"phy_eeprom_drop_write\": 1", kCortina, "m503");
    ASSERT_EQ(VekGetPhyEepromInfo(handle_, &info), VEK_SUCCESS);
    ASSERT_EQ(VekWritePhyEeprom8(handle_, 0x10, 0x77), VEK_SUCCESS);  // taken, never stored: the device's fault
    ASSERT_EQ(VekReadPhyEeprom8(handle_, 0x10, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);  // still blank
    ASSERT_EQ(VekWritePhyEeprom8(handle_, 0x10, 0x78), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyEeprom8(handle_, 0x10, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x78);

    TearDown();
    Open("\"phy\": \"none\"", kCortina, "m503");
    EXPECT_EQ(sim::m502_eeprom_phy(kPort0), nullptr);
}

// ---- Module I2C ---------------------------------------------------------------------------------------------------

constexpr const char *kQsfp = R"(, "module": "qsfp_sr")";

// A module byte read under NVM ownership its caller holds, of either kind, leaves that ownership and the firmware's
// lock with the caller.
TEST_F(OstraPhy, ModuleEepromReadsLeaveTheCallersNvmOwnershipHeld) {
    Open("", "0x5C28", "m502", kQsfp);
    for (const BOOLEAN write : {FALSE, TRUE}) {
        SCOPED_TRACE(write ? "write ownership" : "read ownership");
        ASSERT_EQ(VekAcquireFlashOwnership(handle_, write), VEK_SUCCESS);
        UINT8 byte = 0;
        ASSERT_EQ(VekReadI2CEeprom8(handle_, 128, &byte), VEK_SUCCESS);
        EXPECT_TRUE(write ? handle_->FlashInfo.FlashWriteOwnership : handle_->FlashInfo.FlashReadOwnership);
        EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
        sim::m502_clear_log(kPort0);
        ASSERT_EQ(VekReleaseFlashOwnership(handle_), VEK_SUCCESS);
        EXPECT_EQ(Log("release resource 1").size(), 1u);
        EXPECT_TRUE(Log("not held").empty());
    }
}

// The module's bytes come through the port's command engine, each access under the PHY NVM ownership.
TEST_F(OstraPhy, ModuleEepromBytesComeThroughTheCommandEngine) {
    Open("", "0x5C28", "m502", kQsfp);
    UINT8 first[3] = {};
    for (UINT8 i = 0; i < 3; ++i) ASSERT_EQ(VekReadI2CEeprom8(handle_, static_cast<UINT8>(128 + i), &first[i]), VEK_SUCCESS);
    EXPECT_NE(first[0], 0u);  // the QSFP identifier
    EXPECT_EQ(Log("request resource 1 access 2").size(), 3u);
    EXPECT_EQ(Log("phy debug 0x30").size(), 3u);
    EXPECT_EQ(Log("phy debug 0x00").size(), 3u);
    // The byte write writes the word of the byte and the one after it as the module holds it.
    ASSERT_EQ(VekWriteI2CEeprom8(handle_, 128, 0x77), VEK_SUCCESS);
    UINT8 after[2] = {};
    ASSERT_EQ(VekReadI2CEeprom8(handle_, 128, &after[0]), VEK_SUCCESS);
    ASSERT_EQ(VekReadI2CEeprom8(handle_, 129, &after[1]), VEK_SUCCESS);
    EXPECT_EQ(after[0], 0x77u);
    EXPECT_EQ(after[1], first[1]);
    // The last byte has no byte after it: refused before the bus is touched.
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(VekWriteI2CEeprom8(handle_, 255, 1), 1u);
    EXPECT_TRUE(Log("request resource").empty());
    // Byte access by port: a word at the even offset, its other byte kept.
    ASSERT_EQ(_VekOstraWriteI2CByteByMdioPort(handle_, 131, 0xA0, 0, 0x5E), VEK_SUCCESS);
    UINT16 word = 0;
    ASSERT_EQ(_VekOstraReadI2CWordByMdioPort(handle_, 130, 0xA0, 0, &word), VEK_SUCCESS);
    EXPECT_EQ(word >> 8, 0x5Eu);
    EXPECT_EQ(_VekOstraReadI2CWordByMdioPort(handle_, 0x100, 0xA0, 0, &word), 1u);
    EXPECT_EQ(_VekOstraReadI2CWordByMdioPort(handle_, 0, 0xA0, 4, &word), 1u);
    EXPECT_FALSE(handle_->PhyInfo.FlashInfo.FlashAcquired);
    ExpectCleanLog();
}

// The engine owns the bus: a parameter register left with its software-control bit set is cleared first.
TEST_F(OstraPhy, TheEngineTakesTheBusFromThePins) {
    Open("", "0x5C28", "m502", kQsfp);
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881AC, 0x100), VEK_SUCCESS);
    UINT8 value = 0;
    ASSERT_EQ(VekReadI2CEeprom8(handle_, 128, &value), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x881AC) & 0x100, 0u);
    EXPECT_EQ(_VekOstraWaitForI2CReady(handle_), VEK_SUCCESS);
    ExpectCleanLog();
}

// The card's log catches a command given while the pins own the bus and pins moved while the engine runs.
TEST_F(OstraPhy, TheLogCatchesEngineAndPinsInEachOthersWay) {
    Open("", "0x5C28", "m502", kQsfp);
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881AC, 0x2900), VEK_SUCCESS);  // pins own the bus, lines released
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881E0, 0x08800000), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881AC, 0x2800), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881E0, 0x08800000), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881AC, 0x2A00), VEK_SUCCESS);  // while the command runs
    const std::vector<std::string> problems = sim::m502_log_problems(kPort0);
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_NE(problems[0].find("i2c command on port 0 while its pins are under software control"), std::string::npos);
    EXPECT_NE(problems[1].find("i2c pins of port 0 moved while its command engine runs"), std::string::npos);
}

TEST_F(OstraPhy, ModuleI2cFaultsFailTheAccess) {
    struct Case {
        const char *faults;
        const char *module;
        VEK_STATUS expected;
    };
    const Case cases[] = {{"\"i2c_no_ack\": true", kQsfp, VEK_IO_FAILURE},
                          {"", "", VEK_IO_FAILURE},  // an empty cage
                          {"\"i2c_engine_stuck\": true", kQsfp, VEK_TIMEOUT_ERROR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + c.module);
        TearDown();
        Open(c.faults, "0x5C28", "m502", c.module);
        UINT8 value = 0x5A;
        EXPECT_EQ(VekReadI2CEeprom8(handle_, 128, &value), c.expected);
        EXPECT_EQ(value, 0x5Au);
        EXPECT_EQ(VekWriteI2CEeprom8(handle_, 128, 1), c.expected);
        EXPECT_EQ(_VekOstraWaitForI2CReady(handle_), VEK_IO_FAILURE);  // the error bit, or never ready
        // The ownership is given back on every way out.
        EXPECT_EQ(Log("request resource 1 access 2").size(), Log("release resource 1").size());
        EXPECT_FALSE(handle_->PhyInfo.FlashInfo.FlashAcquired);
        ExpectCleanLog();
    }
}

// ---- PHY-ID NVM ----------------------------------------------------------------------------------------------------

std::vector<UINT32> g_progress;
void RecordProgress(UINT32 percent) { g_progress.push_back(percent); }

TEST_F(OstraPhy, PhyIdNvmIsFoundOnThePortThatAnswers) {
    for (int port : {1, 3}) {
        SCOPED_TRACE(port);
        TearDown();
        Open("\"phy_id_nvm_port\": " + std::to_string(port), "0x5D41", "m503");
        EXPECT_TRUE(VekIsPhyIdNvmSupported(handle_));
        EXPECT_EQ(handle_->PhyInfo.PhyIdInfo.MdioPortNum, port);
        EXPECT_EQ(handle_->PhyInfo.PhyIdInfo.EepromSize, 256u);
        ExpectCleanLog();
    }
    TearDown();
    Open();  // the first generation has none
    EXPECT_FALSE(VekIsPhyIdNvmSupported(handle_));
}

// An image of odd size: its last byte alone, the device's byte after it kept; progress at every word, also for
// images shorter than ten bytes.
TEST_F(OstraPhy, PhyIdNvmImagesOfOddSizeStopAtTheirLastByte) {
    Open("\"phy_id_nvm_port\": 3", "0x5D41", "m503");
    ASSERT_TRUE(VekIsPhyIdNvmSupported(handle_));
    UINT8 whole[6] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
    ASSERT_EQ(VekWritePhyIdNvmImage(handle_, whole, sizeof whole, nullptr), VEK_SUCCESS);
    UINT8 odd[5] = {0x11, 0x12, 0x13, 0x14, 0x15};
    g_progress.clear();
    ASSERT_EQ(VekWritePhyIdNvmImage(handle_, odd, sizeof odd, RecordProgress), VEK_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<UINT32>{0, 40, 80}));
    UINT8 back[8] = {0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    g_progress.clear();
    ASSERT_EQ(VekReadPhyIdNvmImage(handle_, back, 7, RecordProgress), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(back, back + 8),
              (std::vector<UINT8>{0x11, 0x12, 0x13, 0x14, 0x15, 0x66, 0x00, 0xEE}));
    EXPECT_EQ(g_progress.size(), 4u);
    UINT8 byte = 0;
    ASSERT_EQ(VekReadPhyIdNvm8(handle_, 5, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x66u);
    ASSERT_EQ(VekWritePhyIdNvm8(handle_, 5, 0x77), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyIdNvm8(handle_, 4, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x15u);
    EXPECT_FALSE(handle_->PhyInfo.FlashInfo.FlashAcquired);
    ExpectCleanLog();
}

// ---- Bit-banged I2C and combined transfers ------------------------------------------------------------------------

constexpr UINT8 kCombined = 0xB0;  // the address byte of the card's combined device

TEST_F(OstraPhy, CombinedChecksumIsTheOnesComplementSum) {
    struct Case {
        UINT8 a, b, sum;
    };
    for (const Case &c : {Case{0xFF, 0x01, 0x01}, Case{0x80, 0x80, 0x01}, Case{0x12, 0x34, 0x46}, Case{0, 0, 0}})
        EXPECT_EQ(_VekOstraI2cCsumAdd(c.a, c.b), c.sum) << int{c.a} << " + " << int{c.b};
    // The write frame of 0x1234 at 0x0102: offset bytes 0x02 and 0x02, checksum byte 0xB5.
    EXPECT_EQ(static_cast<UINT8>(~_VekOstraI2cCsumAdd(_VekOstraI2cCsumAdd(_VekOstraI2cCsumAdd(0x02, 0x02), 0x12), 0x34)),
              0xB5u);
}

TEST_F(OstraPhy, CombinedTransfersReachTheRegisterDeviceThroughThePins) {
    Open();
    sim::CombinedDevice &device = sim::m502_combined_device(kPort0);
    // Bits of the parameter register that are not the pins' survive the transfers.
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x881AC, 0x28E0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteI2CCombined(handle_, 0x0102, 0x1234, kCombined), VEK_SUCCESS);
    EXPECT_EQ(device.writes(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0102, 0x1234}}));
    EXPECT_EQ(device.checksum_errors(), 0u);
    UINT16 value = 0;
    ASSERT_EQ(VekReadI2CCombined(handle_, 0x0102, &value, kCombined), VEK_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x881AC) & 0x1E0, 0xE0u);  // bus handed back, other bits kept
    // Each transfer under the PHY NVM ownership.
    EXPECT_EQ(Log("request resource 1 access 2").size(), 2u);
    EXPECT_EQ(Log("phy debug 0x00").size(), 2u);
    // A corrupted answer is a failed attempt; the next one reads right.
    device.corrupt_reads = 1;
    const unsigned before = device.reads_started;
    ASSERT_EQ(VekReadI2CCombined(handle_, 0x0102, &value, kCombined), VEK_SUCCESS);
    EXPECT_EQ(device.reads_started - before, 2u);
    // Registers from 0x8000 on would reach another register: refused before the bus is touched.
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(VekReadI2CCombined(handle_, 0x8000, &value, kCombined), 1u);
    EXPECT_EQ(VekWriteI2CCombined(handle_, 0x8001, 1, kCombined), 1u);
    EXPECT_TRUE(Log("request resource").empty());
    ExpectCleanLog();
}

// The device's error mark 0xBADA with checksum 0xBD three times: three attempts, the last two after a bus clear.
TEST_F(OstraPhy, CombinedReadGivesUpAfterThreeBadAnswers) {
    Open();
    sim::CombinedDevice &device = sim::m502_combined_device(kPort0);
    device.registers()[0x0040] = 0x0102;
    device.forced_reads = 3;
    UINT16 value = 0;
    EXPECT_EQ(VekReadI2CCombined(handle_, 0x0040, &value, kCombined), VEK_IO_FAILURE);
    EXPECT_EQ(device.reads_started, 3u);
    EXPECT_EQ(value, 0xBADAu);  // stored in every case
    device.forced_reads = 2;
    ASSERT_EQ(VekReadI2CCombined(handle_, 0x0040, &value, kCombined), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0102u);
    ExpectCleanLog();
}

// A device may stretch the clock for a while; one that holds it past the master's 500 polls fails the transfer.
TEST_F(OstraPhy, ClockStretchingIsWaitedForUpToALimit) {
    for (int stretch : {50, 100000}) {
        SCOPED_TRACE(stretch);
        TearDown();
        Open("\"clock_stretch_us\": " + std::to_string(stretch));
        UINT16 value = 0;
        EXPECT_EQ(VekWriteI2CCombined(handle_, 0x0007, 0x0707, kCombined), stretch < 500 ? VEK_SUCCESS : VEK_IO_FAILURE);
        EXPECT_FALSE(handle_->PhyInfo.FlashInfo.FlashAcquired);
        (void)value;
    }
}

// ---- Link modes ---------------------------------------------------------------------------------------------------

// The card reports 40GBASE-KR4 and 40GBASE-CR4 and links on CR4: KR4 is chosen by its configuration bits; a mode
// outside the card's list is refused and nothing is sent.
TEST_F(OstraPhy, LinkModesFollowTheFirmwaresPhyTypes) {
    Open();
    const VEK_LINK_MODE kr4 = _VekMakeLinkMode(28, "KR4 40gb Serial No Backplane AN");
    const VEK_LINK_MODE cr4 = _VekMakeLinkMode(32, "CR4 40gb");
    EXPECT_EQ(VekGetLinkMode(handle_), cr4);
    UINT32 count = 0;
    ASSERT_EQ(_VekOstraGetSupportedLinkMode(handle_, nullptr, &count), VEK_SUCCESS);  // the count alone
    ASSERT_EQ(count, 2u);
    VEK_LINK_MODE list[24] = {};
    ASSERT_EQ(VekGetSupportedLinkModes(handle_, list, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], kr4);
    EXPECT_EQ(list[1], cr4);
    ASSERT_EQ(VekSetLinkMode(handle_, kr4), VEK_SUCCESS);
    std::vector<sim::AqCommand> configs = Commands(0x0601);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].desc.param[0], 0x10u);  // phy_type
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(VekSetLinkMode(handle_, _VekMakeLinkMode(35, "SR 10gb")), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(_VekOstraSetLinkMode(handle_, _VekMakeLinkMode(99, "No such mode")),
              VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_TRUE(Commands(0x0601).empty());
    ExpectCleanLog();
}

// The physical layers are those of the PHY types the firmware reports (40GBASE-KR4 and 40GBASE-CR4); a
// first-generation FPGA part is not asked.
TEST_F(OstraPhy, PhysicalLayersFollowTheFirmwaresPhyTypes) {
    Open();
    auto layers = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0xFFFFFFFFu);
    ASSERT_EQ(VekGetSupportedPhysicalLayerType(handle_, &layers), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(layers), 0x4000u | 0x8000u);
    EXPECT_EQ(Commands(0x0600).size(), 1u);
    sim::m502_clear_log(kPort0);
    _VekOstraShared(handle_)->mac.is_fpga = TRUE;
    layers = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0xFFFFFFFFu);
    EXPECT_EQ(_VekOstraGetSupportedPhyLayerType(handle_, &layers), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(static_cast<UINT32>(layers), 0u);
    EXPECT_TRUE(Commands(0x0600).empty());
    _VekOstraShared(handle_)->mac.is_fpga = FALSE;
    EXPECT_EQ(_VekOstraGetSupportedPhyLayerType(handle_, nullptr), 1u);
    ExpectCleanLog();
}

// The stored settings are the adapter's last applied ones; no link event pending is no change, and an FPGA part
// never reports one.
TEST_F(OstraPhy, StoredLinkSettingsAndNoLinkChangeWithoutEvents) {
    Open();
    handle_->LinkSettings.AutoNegEnabled = TRUE;
    handle_->LinkSettings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x200);
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(VekGetLinkSettings(handle_, &settings), VEK_SUCCESS);
    EXPECT_EQ(settings.AutoNegEnabled, TRUE);
    EXPECT_EQ(static_cast<UINT32>(settings.ForcedSpeedDuplex), 0x200u);
    EXPECT_EQ(_VekOstraGetLinkSettings(handle_, nullptr), 1u);
    EXPECT_EQ(VekHasLinkChanged(handle_), FALSE);
    _VekOstraShared(handle_)->mac.is_fpga = TRUE;
    EXPECT_EQ(_VekOstraHasLinkChanged(handle_), FALSE);
    _VekOstraShared(handle_)->mac.is_fpga = FALSE;
}

// While the firmware answers EIO the abilities are asked again after waits of 100, 200, 400 and 800 ms (after a
// first 10 ms), five requests at most; the card's 40 Gb is the capability. An FPGA part answers 1000 and 100 full.
TEST_F(OstraPhy, LinkCapabilitiesWaitForThePhyToBeKnown) {
    struct Case {
        int eio;
        VEK_STATUS status;
        size_t requests;
        uint64_t waited_ms;
    };
    const Case cases[] = {{0, VEK_SUCCESS, 1, 10},
                          {3, VEK_SUCCESS, 4, 10 + 100 + 200 + 400},
                          {5, VEK_ADMIN_QUEUE_COMMAND_FAILED, 5, 10 + 100 + 200 + 400 + 800}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eio);
        // Opened without transmit and receive, whose default link settings would ask the abilities first.
        Open(c.eio == 0 ? "" : "\"phy_abilities_eio\": " + std::to_string(c.eio), "0x5C28", "m502", "", 0x70000000);
        auto speeds = static_cast<VEK_SPEED_DUPLEX>(0xFFFF);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(VekGetLinkCapabilities(handle_, &speeds), c.status);
        const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
        EXPECT_GE(elapsed_ms, c.waited_ms);
        EXPECT_LT(elapsed_ms, c.waited_ms + 50);
        EXPECT_EQ(Commands(0x0600).size(), c.requests);
        EXPECT_EQ(speeds, c.status == VEK_SUCCESS ? VEK_SPEED_DUPLEX_40GB_FULL : VEK_SPEED_DUPLEX_NONE);
        ExpectCleanLog();
        TearDown();
    }
    Open();
    _VekOstraShared(handle_)->mac.is_fpga = TRUE;
    VEK_SPEED_DUPLEX speeds = VEK_SPEED_DUPLEX_NONE;
    EXPECT_EQ(_VekOstraGetLinkCapabilities(handle_, &speeds), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(speeds), 0x28u);
    EXPECT_TRUE(Commands(0x0600).empty());
    _VekOstraShared(handle_)->mac.is_fpga = FALSE;
}

// ---- Link state, media, events, reset and loopback ---------------------------------------------------------------

// The link state and media follow the card's device id (the firmware's link model): a 40 Gb backplane, a 25 Gb
// backplane, a 10GBASE-T PHY, a QSFP direct-attach cable; "link_down" leaves the media present but no link.
TEST_F(OstraPhy, LinkStateAndMediaFollowTheDeviceProfile) {
    struct Case {
        const char *device, *faults;
        BOOLEAN up;
        VEK_SPEED_DUPLEX speed;
        VEK_MEDIA_TYPE media;
    };
    const Case cases[] = {
        {"0x5C29", "", TRUE, VEK_SPEED_DUPLEX_40GB_FULL, VEK_MEDIA_TYPE_BACKPLANE},
        {"0x5C29", "\"link_down\": true", FALSE, VEK_SPEED_DUPLEX_40GB_FULL, VEK_MEDIA_TYPE_BACKPLANE},
        {"0x5C30", "", TRUE, VEK_SPEED_DUPLEX_25GB_FULL, VEK_MEDIA_TYPE_NONE},  // no 25 Gb type in the media table
        {"0x5C32", "", TRUE, VEK_SPEED_DUPLEX_10GB_FULL, VEK_MEDIA_TYPE_COPPER},
        {"0x5C28", "", TRUE, VEK_SPEED_DUPLEX_40GB_FULL, VEK_MEDIA_TYPE_DIRECT_ATTACH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.faults);
        Open(c.faults, c.device);
        VEK_LINK_STATE state{};
        ASSERT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
        EXPECT_EQ(state.Size, sizeof(VEK_LINK_STATE));
        EXPECT_EQ(state.LinkEstablished, c.up);
        EXPECT_EQ(state.MediaPresent, TRUE);
        EXPECT_EQ(state.LinkSpeedDuplex, c.speed);
        EXPECT_EQ(state.MediaType, c.media);
        EXPECT_EQ(state.LinkFlowControl, VEK_FLOW_CONTROL_FULL);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        EXPECT_EQ(VekGetMediaType(handle_), c.media);
        // Without the driver-unload flag the state comes from the MAC's link status register, without a size.
        handle_->InitFlags &= ~VEK_INIT_FLAG_UNLOAD_OS_DRIVER;
        VEK_LINK_STATE direct{};
        ASSERT_EQ(_VekOstraGetLinkState(handle_, &direct), VEK_SUCCESS);
        EXPECT_EQ(direct.Size, 0u);
        EXPECT_EQ(direct.LinkEstablished, c.up);
        // The register's speed field has no 25 Gb code.
        EXPECT_EQ(direct.LinkSpeedDuplex, c.speed == VEK_SPEED_DUPLEX_25GB_FULL ? VEK_SPEED_DUPLEX_NONE : c.speed);
        handle_->InitFlags |= VEK_INIT_FLAG_UNLOAD_OS_DRIVER;
        ExpectCleanLog();
        TearDown();
    }
}

// A link that goes down after the link status asked for events is a change, seen once; with link events masked
// it is not sent.
TEST_F(OstraPhy, LinkChangesArriveAsEvents) {
    Open("", "0x5C29");
    VEK_LINK_STATE state{};
    ASSERT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
    EXPECT_EQ(VekHasLinkChanged(handle_), FALSE);
    sim::m502_set_link(kPort0, false);
    EXPECT_EQ(VekHasLinkChanged(handle_), TRUE);
    EXPECT_EQ(VekHasLinkChanged(handle_), FALSE);
    ASSERT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, FALSE);
    ASSERT_EQ(ostra_aq_set_phy_int_mask(_VekOstraShared(handle_), 0x2, nullptr), OSTRA_SUCCESS);
    sim::m502_set_link(kPort0, true);
    EXPECT_EQ(VekHasLinkChanged(handle_), FALSE);
    EXPECT_EQ(Log("link event masked").size(), 1u);
    ExpectCleanLog();
}

// A link reset configures the PHY from its abilities: auto-negotiation on firmware 4.0 and later sets abilities
// bits 4 and 3, forced on 3.x clears both; the speed asked, the pause bits and bit 5 (apply) go with it, and the
// state given back is the link's.
TEST_F(OstraPhy, LinkResetConfiguresThePhyByFirmwareVersion) {
    struct Case {
        const char *version;
        BOOLEAN autoneg;
        UINT8 an_bits;
    };
    const Case cases[] = {{"4.40", TRUE, 0x18}, {"4.0", FALSE, 0x08}, {"3.1", FALSE, 0x00}, {"3.1", TRUE, 0x10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.autoneg ? " autoneg" : " forced"));
        Open(std::string("\"fw_version\": \"") + c.version + "\", \"link_pause\": \"none\"", "0x5C29");
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = c.autoneg;
        settings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_40GB_FULL;
        settings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_40GB_FULL;
        settings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_TX_PAUSE;
        VEK_LINK_STATE state{};
        ASSERT_EQ(VekResetLink(handle_, &settings, &state), VEK_SUCCESS);
        const auto configs = Commands(0x0601);
        ASSERT_EQ(configs.size(), 1u);
        const auto *params = reinterpret_cast<const UINT8 *>(configs[0].desc.param);
        EXPECT_EQ(params[4], 0x10);                     // 40 Gb
        EXPECT_EQ(params[5] & 0x18, c.an_bits);
        EXPECT_EQ(params[5] & 0x23, 0x21);              // apply, transmit pause only
        UINT32 types = 0;
        std::memcpy(&types, params, 4);
        EXPECT_EQ(types, 1u << 4);                      // the abilities' 40GBASE-KR4
        EXPECT_EQ(state.LinkEstablished, TRUE);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_40GB_FULL);
        EXPECT_EQ(state.LinkFlowControl, VEK_FLOW_CONTROL_TX_PAUSE);
        EXPECT_EQ(handle_->LinkSettings.AutoNegEnabled, c.autoneg);
        ExpectCleanLog();
        TearDown();
    }
    // Without settings the stored ones are applied again.
    Open("", "0x5C29");
    handle_->LinkSettings = VEK_LINK_SETTINGS{};
    handle_->LinkSettings.AutoNegEnabled = TRUE;
    handle_->LinkSettings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_40GB_FULL;
    ASSERT_EQ(_VekOstraResetLink(handle_, nullptr, nullptr), VEK_SUCCESS);
    ASSERT_EQ(Commands(0x0601).size(), 1u);
    EXPECT_EQ(reinterpret_cast<const UINT8 *>(Commands(0x0601)[0].desc.param)[5] & 0x18, 0x18);
}

UINT32 Register(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
    UINT32 value = 0;
    EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
    return value;
}

// MAC loopback through a link reset: the VSI allows loopback, the MAC configuration, link control and port selector
// change, the state reports MAC; the frames loop in the MAC, so the adapter does not mark the switch loopback that
// makes transmit add the VSI context (and refuse segmentation); back to none every register is as before.
TEST_F(OstraPhy, MacLoopbackThroughLinkResetAndBack) {
    // A port that is not 40 Gb capable loops in MAC_CONFIG (bit 15, link control + 0x400); a 40 Gb capable one, as
    // the card's default link settings make it, in the 40 Gb MAC control (bit 0, link control + 0x500).
    for (const BOOLEAN forty : {FALSE, TRUE}) {
        SCOPED_TRACE(forty ? "40 Gb capable" : "narrow");
        Open();
        EXPECT_EQ(_VekOstraInterface(handle_)->Is40GbCapable, TRUE);
        _VekOstraInterface(handle_)->Is40GbCapable = forty;
        const UINT32 mac = forty ? 0x1E3050 : 0x1E2000, bit = forty ? 0x1 : 0x8000;
        ASSERT_EQ(VekWriteMacRegister32(handle_, 0x8C260, 0x20800300), VEK_SUCCESS);
        const UINT32 before_config = Register(handle_, mac);
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = TRUE;
        settings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_40GB_FULL;
        settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        VEK_LINK_STATE state{};
        ASSERT_EQ(VekResetLink(handle_, &settings, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_MAC);
        EXPECT_EQ(Register(handle_, mac) & bit, bit);
        // bits 29 and 10:8 cleared, loopback and 0x400 (0x500) set, 23 clear
        EXPECT_EQ(Register(handle_, 0x8C260), forty ? 0x40000500u : 0x40000400u);
        EXPECT_EQ(Register(handle_, 0x8E040), 7u);
        EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, FALSE);
        EXPECT_EQ(sim::m502_switch(kPort0).problems().size(), 0u);
        // The firmware's link status reports the MAC loopback while the MAC registers hold it.
        ostra_link_status link{};
        ASSERT_EQ(ostra_aq_get_link_info(_VekOstraShared(handle_), FALSE, &link, nullptr), OSTRA_SUCCESS);
        EXPECT_EQ(link.loopback, 4u);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        ASSERT_EQ(VekResetLink(handle_, &settings, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        ASSERT_EQ(ostra_aq_get_link_info(_VekOstraShared(handle_), FALSE, &link, nullptr), OSTRA_SUCCESS);
        EXPECT_EQ(link.loopback, 0u);
        EXPECT_EQ(Register(handle_, mac), before_config);
        EXPECT_EQ(Register(handle_, 0x8C260), 0x20000300u);  // bits 29 and 10:8 as saved; bit 23 stays cleared
        EXPECT_EQ(Register(handle_, 0x8E040), 1u);
        EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, FALSE);
        ExpectCleanLog();
        TearDown();
    }
}

// Switch loopback creates a bridge below the VSI and is what detection finds; switching from it to MAC loopback
// first deletes the bridge. A PHY loopback on a device of neither PHY group is refused after loopback is off.
TEST_F(OstraPhy, SwitchLoopbackBridgeAndRefusedPhyLoopback) {
    Open();
    ASSERT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_SWITCH), TRUE);
    EXPECT_EQ(Log("add veb").size(), 1u);
    EXPECT_NE(_VekOstraInterface(handle_)->VebCtx.seid, 0u);
    UINT32 mode = 0;
    ASSERT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_LOOPBACK_MODE_SWITCH);
    EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, TRUE);
    ASSERT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_MAC), TRUE);
    EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, FALSE);
    EXPECT_EQ(Log("delete element").size(), 1u);
    ASSERT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_LOOPBACK_MODE_MAC);
    EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_PHY), FALSE);
    ASSERT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_LOOPBACK_MODE_NONE);
    ExpectCleanLog();
}

// The saved link control is the adapter's: switching MAC loopback off with none saved keeps bits 29 and 10:8; a
// failed register access is reported.
TEST_F(OstraPhy, MacLoopbackKeepsLinkControlAndReportsFailures) {
    Open();
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x8C260, 0x60000500), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraSetLoopbackModeMac(handle_, FALSE), TRUE);
    EXPECT_EQ(Register(handle_, 0x8C260), 0x20000500u);
    TearDown();
    Open("\"aq_error\": \"0xFF04:1\"");
    EXPECT_EQ(_VekOstraSetLoopbackModeMac(handle_, TRUE), FALSE);
}

// Line loopback sets and clears its two bits.
TEST_F(OstraPhy, LineLoopbackSetsAndClearsItsBits) {
    Open();
    ASSERT_EQ(VekSetLineLoopback(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Register(handle_, 0x1E24E0), 0x2u);
    EXPECT_EQ(Register(handle_, 0x1E3550), 0x1u);
    ASSERT_EQ(VekSetLineLoopback(handle_, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Register(handle_, 0x1E24E0), 0u);
    EXPECT_EQ(Register(handle_, 0x1E3550), 0u);
}

// ---- The Aquantia kind's PHY flash -------------------------------------------------------------------------------

// On an Aquantia-kind id the bring-up takes the PHY addresses from the table; detection finds the flash behind the
// third address and leaves the selected PHY as it was; a byte read inside the ownership shows the NVM lock and
// PHY debug mode 0x30, both given back.
TEST_F(OstraPhy, AquantiaPhyFlashIsFoundBehindTheThirdAddressAndReadUnderOwnership) {
    Open("", "0x5C2A");
    const VEK_PHY_INFO &phy = handle_->PhyInfo;
    EXPECT_EQ(phy.Address[2], 3u);
    EXPECT_EQ(phy.Id, 0x0154E540u);  // the Aquantia kind's identifier (PMA 2) on the first PHY
    EXPECT_EQ(phy.NvmType, VEK_PHY_NVM_FLASH);
    ASSERT_EQ(VekGetPhyAddress(handle_), 1u);
    ASSERT_EQ(_VekOstraDetectPhyFlash(handle_), VEK_SUCCESS);
    EXPECT_TRUE(phy.FlashInfo.Detected);
    EXPECT_EQ(phy.PhyAddress, 3u);
    EXPECT_EQ(VekGetPhyAddress(handle_), 1u);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadPhyFlash8(handle_, 0, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);  // erased
    ASSERT_EQ(VekReleasePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(Log("phy debug 0x30").size(), 1u);
    EXPECT_EQ(Log("phy debug 0x00").size(), 1u);
    EXPECT_EQ(Commands(0x0008).size(), 1u);  // the NVM lock, taken
    EXPECT_EQ(Commands(0x0009).size(), 1u);  // and given back
    EXPECT_EQ(VekGetPhyAddress(handle_), 1u);
    ExpectCleanLog();
}

// A failed PHY debug command while taking the ownership leaves no NVM lock held.
TEST_F(OstraPhy, AquantiaOwnershipFailureLeavesNoLock) {
    Open("\"aq_error\": \"0x0622:1\"", "0x5C2A");
    EXPECT_NE(_VekOstraAqantiaAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(Commands(0x0008).size(), Commands(0x0009).size());
    ExpectCleanLog();
}

// The PHY's flash used without the NVM lock and PHY debug mode is caught by the card's log.
TEST_F(OstraPhy, PhyFlashAccessWithoutOwnershipIsCaught) {
    Open("", "0x5C2A");
    ASSERT_EQ(_VekOstraDetectPhyFlash(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekSetPhyAddress(handle_, 3), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    // The flash handed over by the PHY and a status read given straight to its NVR interface.
    ASSERT_EQ(VekWritePhyRegister16Ex(handle_, 0x1E, 0xC452, 3), VEK_SUCCESS);
    ASSERT_EQ(VekWritePhyRegister16Ex(handle_, 0x1E, 0x100, 0x8005), VEK_SUCCESS);
    const std::vector<std::string> problems = sim::m502_log_problems(kPort0);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0], "violation PHY flash access without the NVM lock and PHY debug mode");
}

// On the Aquantia-kind ids both blink slots go to the PHY's link-LED register (MMD 30 0xC431, the one of the three
// with bits 7:4 set): cleared, toggled four times for 1 s at 300 ms, then its value written back.
TEST_F(OstraPhy, AquantiaKindBlinksThePhysLinkLed) {
    Open("", "0x5C2A");
    for (auto blink : {&VekBlinkAdapterLed, &VekBlinkAdapterLeds}) {
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(blink(handle_, 1, 300), VEK_SUCCESS);
        std::vector<std::string> writes;
        for (const std::string &line : Log("mmd 30 reg 0xC431"))
            if (line.find("mdio write") != std::string::npos) writes.push_back(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(writes, (std::vector<std::string>{"0x0000", "0x0100", "0x0000", "0x0100", "0x0000", "0x0020"}));
        EXPECT_TRUE(Log("reg 0xC432").empty());  // the search ends on the register found
    }
    ExpectCleanLog();
}

// On the Aquantia-kind device with the PHY loopback whose PHY never shows the loopback, switching it on checks five
// times a second apart and ends with it switched off again (register 0xC444 of MMD 4 cleared, PHY debug mode
// off) and FALSE.
TEST_F(OstraPhy, RdxePhyLoopbackThatNeverComesIsSwitchedOffAgain) {
    Open("\"phy_loopback_stuck\": true", "0x5C2A");
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_PHY), FALSE);
    const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
    EXPECT_GE(elapsed_ms, 4000u);
    EXPECT_LT(elapsed_ms, 6000u);
    const std::vector<std::string> debug = Log("phy debug");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_NE(debug[0].find("0x30"), std::string::npos);
    EXPECT_NE(debug[1].find("0x00"), std::string::npos);
    EXPECT_EQ(Log("mdio write phy 1 mmd 4 reg 0xC444 0x0803").size(), 1u);
    EXPECT_EQ(Log("mdio write phy 1 mmd 4 reg 0xC444 0x0000").size(), 1u);
    ExpectCleanLog();
}

// On the Aquantia-kind device the PHY loopback (MMD 4 0xC444 0x0803) and the external one (MMD 1 0xE400 bit 15) go
// on in PHY debug mode with the link restarted, are seen at once (the PHY's link state 0x3310, the MAC's link up
// or the auto-negotiation's link and completion), reported by the loopback query, and go off again with debug mode
// ended.
TEST_F(OstraPhy, RdxeLoopbacksGoOnAndOffThroughThePhy) {
    Open("", "0x5C2A");
    struct Case {
        VEK_LOOPBACK_MODE mode;
        const char *on, *off;
    };
    const Case cases[] = {
        {VEK_LOOPBACK_MODE_PHY, "mdio write phy 1 mmd 4 reg 0xC444 0x0803", "mdio write phy 1 mmd 4 reg 0xC444 0x0000"},
        {VEK_LOOPBACK_MODE_EXTERNAL, "mdio write phy 1 mmd 1 reg 0xE400 0x8000",
         "mdio write phy 1 mmd 1 reg 0xE400 0x0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on);
        sim::m502_clear_log(kPort0);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, c.mode), TRUE);
        EXPECT_LT(sim::now_ns() - start, 1'000'000'000u);  // seen at the first check
        UINT32 mode = 0;
        EXPECT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
        EXPECT_EQ(mode, static_cast<UINT32>(c.mode));
        EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_NONE), TRUE);
        EXPECT_EQ(_VekOstraGetLoopbackMode(handle_, &mode), VEK_SUCCESS);
        EXPECT_EQ(mode, static_cast<UINT32>(VEK_LOOPBACK_MODE_NONE));
        EXPECT_EQ(Log(c.on).size(), 1u);
        EXPECT_EQ(Log(c.off).size(), 1u);
        const std::vector<std::string> debug = Log("phy debug");
        ASSERT_EQ(debug.size(), 2u);
        EXPECT_NE(debug[0].find("0x30"), std::string::npos);
        EXPECT_NE(debug[1].find("0x00"), std::string::npos);
    }
    ExpectCleanLog();
}

}  // namespace

}  // namespace module5_ostra_phy_test
