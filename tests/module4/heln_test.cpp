// Adapter module 4 on the simulated "m901" controller: the operations table, bring-up and the NVM probe, register
// windows, the EEPROM's sections, checksum and images, the PHYs and their firmware, the flash controller, link,
// loopback and statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "heln.h"
#include "m901.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflashimage.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "wire.h"

namespace module4_heln_test {

namespace {

constexpr const char *kPort0 = "0000:06:00.0";
constexpr const char *kPort1 = "0000:06:00.1";
constexpr UINT32 kAll = 0xE0000000;
constexpr uint16_t kSw = sim::M901_SW_START;

// One function of the machine: its PHY, device id, wire and faults.
struct Port {
    const char *phy = "10g";
    const char *device = "4402";
    const char *wire = "capture";
    std::string faults;
    bool bar = true;
};

class Heln : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("heln-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        flash_ = dir_ + "/flash.bin";
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The controller with `ports` on `image`; the flash holds a non-blank header unless `blank_flash`.
    void Load(const std::vector<uint16_t> &image, const std::vector<Port> &ports, bool blank_flash = false) {
        image_ = image;
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        std::vector<char> flash(0x100000, static_cast<char>(0xFF));
        if (!blank_flash) std::fill(flash.begin(), flash.begin() + 16, static_cast<char>(0x5A));
        std::ofstream(flash_, std::ios::binary).write(flash.data(), static_cast<std::streamsize>(flash.size()));
        std::string functions;
        for (size_t f = 0; f < ports.size(); ++f) {
            const Port &port = ports[f];
            functions += std::string(f ? ", " : "") + R"({"location": "0000:06:00.)" + std::to_string(f) +
                         R"(", "vendor": "1678", "device": ")" + port.device +
                         R"(", "subsystem_vendor": "1678", "subsystem_device": "0012", "model": "m901", "nvm": ")" +
                         nvm_ + R"(", "phy": ")" + port.phy + R"(", "wire": ")" + port.wire +
                         R"(", "flash": {"chip": "heln1m", "image": ")" + flash_ + R"("})" +
                         (port.bar ? R"(, "bars": [{"type": "mem32", "size": "0x1000"}])" : R"(, "bars": [])") +
                         (port.faults.empty() ? "" : ", \"faults\": {" + port.faults + "}") + "}";
        }
        sim::load_machine("{" + top_ + "\"functions\": [" + functions + "]}");
        ConnectFresh();
    }
    void LoadDual(const std::string &faults = "", const char *wire0 = "capture") {
        Load(sim::m901_image({}), {{"10g", "4402", wire0, faults}, {"1g", "4402", "capture", ""}});
    }
    VEK_ADAPTER_HANDLE Open(UINT32 function = 0, UINT32 flags = kAll, VEK_STATUS expected = VEK_SUCCESS) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, function), nullptr, &handle, flags), expected);
        return handle;
    }
    std::vector<uint16_t> File() const {
        std::vector<uint16_t> words(image_.size());
        std::ifstream(nvm_, std::ios::binary)
            .read(reinterpret_cast<char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        return words;
    }
    std::vector<std::string> Log(const std::string &part) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m901_log(kPort0))
            if (line.find(part) != std::string::npos) lines.push_back(line);
        return lines;
    }
    void ExpectNoProblems() const {
        EXPECT_TRUE(sim::m901_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m901_log_problems(kPort0));
    }
    static uint16_t SwSum(const std::vector<uint16_t> &words, uint16_t sw) {
        uint16_t sum = 0;
        for (unsigned k = 0; k < 63; ++k) sum = static_cast<uint16_t>(sum + words[sw + k]);
        return sum;
    }

    // The queue engine's lines of the log ("queue ..."), oldest first.
    static std::vector<std::string> QueueLog(const char *location = kPort0) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m901_log(location))
            if (line.rfind("queue ", 0) == 0) lines.push_back(line);
        return lines;
    }
    static size_t DmaBlocks() { return sim::dma_arena().blocks; }
    static void ExpectNoProblemsAt(const char *location) {
        EXPECT_TRUE(sim::m901_log_problems(location).empty()) << ::testing::PrintToString(sim::m901_log_problems(location));
    }

    std::string dir_, nvm_, flash_;
    std::string top_;  // further keys of the machine file, each followed by a comma
    std::vector<uint16_t> image_;
};

// ---- The operations table --------------------------------------------------------------------------------------

TEST_F(Heln, TheTableFillsEveryOneOfTheFamilysSlots) {
    LoadDual();
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT32 count = 1;
    _VekHelnPendingSlots(&count);
    EXPECT_EQ(count, 0u);
    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncLoadPackets, _VekHelnLoadPackets);
    EXPECT_EQ(table.VekFuncAllocateTransmitResources, _VekHelnAllocateTransmitResources);
    EXPECT_EQ(table.VekFuncGetTransmitDescriptorCountOnQueue, _VekHelnGetTransmitDescriptorCountOnQueue);
    EXPECT_EQ(table.VekFuncReadEeprom16, _VekHelnReadEeprom16);
    EXPECT_EQ(table.VekFuncWriteFlashImage, _VekHelnWriteFlashImage);
    EXPECT_EQ(table.VekFuncReadMacAddressFromEeprom, _VekHelnReadMacAddressFromEeprom);
    EXPECT_EQ(VekGetAdapterFamily(handle), 4u);
    ExpectNoProblems();
}

// ---- Bring-up ------------------------------------------------------------------------------------------------

TEST_F(Heln, OpeningWithEveryFlagIdentifiesFlashAndBringsUpBothPhys) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0);
    VEK_ADAPTER_HANDLE port1 = Open(1);
    ASSERT_NE(port0, nullptr);
    ASSERT_NE(port1, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashSize(port0, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x100000u);
    // The 10 Gb port sets up the XAUI control of port 0's block.
    EXPECT_EQ(sim::m901_indexed(kPort0, 0x2004), 0x15u);
    // The 1 Gb bring-up reaches each register it names, in order, with the values its rules give.
    const std::vector<sim::Clause22Phy::Write> writes = sim::m901_phy_1g(kPort1)->writes();
    const std::vector<sim::Clause22Phy::Write> expected = {
        {0, 23, 0xB000}, {0, 0, 0x8000}, {0, 0, 0x1140}, {0, 25, 0xFFEE}, {0, 4, 0xC001}, {0, 9, 0x0200}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(sim::m901_indexed(kPort0, 0x200 + 0x2004), 0x4u);
    // Bit 31 with a non-blank NVM: the port starts.
    EXPECT_EQ(VekStartAdapter(port0), VEK_SUCCESS);
    ExpectNoProblems();
}

TEST_F(Heln, ABlankNvmIsNeverStarted) {
    struct Case {
        const char *name;
        bool blank_eeprom, blank_flash;
    };
    for (const Case &c : {Case{"eeprom", true, false}, Case{"flash", false, true}}) {
        SCOPED_TRACE(c.name);
        Load(c.blank_eeprom ? std::vector<uint16_t>(1024, 0xFFFF) : sim::m901_image({}), {{"cx4", "4401", "capture", ""}},
             c.blank_flash);
        VEK_ADAPTER_HANDLE handle = Open(0, kAll);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->InitFlags & VEK_INIT_FLAG_TX_RX, 0u);
        // Transmit and receive were asked for: a start that cannot be made says so rather than answering 0.
        EXPECT_EQ(VekStartAdapter(handle), VEK_ADAPTER_INITIALIZATION_FAILED);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        // Opened without them, a start has nothing to do.
        handle = Open(0, kAll & ~VEK_INIT_FLAG_TX_RX);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        TearDown();
        SetUp();
    }
}

// An NVM probe that cannot read is no proof of a programmed part.
TEST_F(Heln, AnNvmProbeThatCannotReadCountsAsBlank) {
    Load(sim::m901_image({}), {{"cx4", "4401", "capture", "\"eeprom_stuck\": true"}});
    VEK_ADAPTER_HANDLE handle = Open(0, VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->InitFlags & VEK_INIT_FLAG_TX_RX, 0u);
    EXPECT_EQ(VekStartAdapter(handle), VEK_ADAPTER_INITIALIZATION_FAILED);
}

// The register BAR is mapped once: mapping again keeps the mapping made and its physical address.
TEST_F(Heln, TheRegisterBarIsMappedOnce) {
    LoadDual();
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    VEK_DEVICE device{};
    ASSERT_EQ(_VekFillDeviceStructure(&handle->DeviceLocation, &device), VEK_SUCCESS);
    void *const registers = handle->RegisterSet;
    const VEK_PHYSICAL_ADDRESS physical = handle->HardwarePhysicalAddress;
    ASSERT_NE(registers, nullptr);
    EXPECT_NE(physical, 0u);
    _VekHelnGetMemoryAddress(handle, &device);
    EXPECT_EQ(handle->RegisterSet, registers);
    EXPECT_EQ(handle->HardwarePhysicalAddress, physical);
    EXPECT_EQ(_VekHelnGetMsixAddress(handle), nullptr);
}

TEST_F(Heln, AFunctionWithoutRegisterBarIsRefusedAndLeavesNothingOpen) {
    Load(sim::m901_image({}), {{"cx4", "4402", "capture", "", false}});
    Open(0, kAll, VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_TRUE(std::all_of(std::begin(Global_VekAdapters), std::end(Global_VekAdapters),
                            [](VEK_ADAPTER_STRUCTURE *entry) { return entry == nullptr; }));
}

// ---- Registers --------------------------------------------------------------------------------------------------

TEST_F(Heln, RegisterAccessStaysInsideTheWindowAndTheMdioRegisterUsesWindowZero) {
    LoadDual();
    VEK_ADAPTER_HANDLE port1 = Open(1, 0);
    UINT32 value = 0;
    EXPECT_EQ(VekReadMacRegister32(port1, 4092, &value), VEK_SUCCESS);
    for (UINT32 offset : {4093u, 4095u, 4096u}) {
        EXPECT_EQ(VekReadMacRegister32(port1, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(VekWriteMacRegister32(port1, offset, 1), VEK_INVALID_MAC_REGISTER) << offset;
    }
    ASSERT_EQ(VekWriteIndexedMacRegister32(port1, 0x6000, 0x44), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort1, 0, 0x58), 0x6000u);  // window 1
    EXPECT_EQ(sim::m901_indexed(kPort0, 0x6000), 0x44u);
    UINT16 phy = 0;
    EXPECT_EQ(VekReadPhyRegister16(port1, 0, &phy), VEK_SUCCESS);
    EXPECT_EQ(phy, 0x1140);
    ExpectNoProblems();
}

// ---- EEPROM -------------------------------------------------------------------------------------------------------

TEST_F(Heln, TheChecksumUpdateSealsTheSoftwareSectionAndChangesNothingElse) {
    std::vector<uint16_t> image = sim::m901_image({});
    image[kSw + 2] = 0x0000;   // signature gone
    image[kSw + 63] = 0x1111;  // checksum wrong
    Load(image, {{"cx4", "4401", "capture", ""}});
    VEK_ADAPTER_HANDLE handle = Open(0, 0x60000000);
    EXPECT_EQ(_VekHelnVerifyEepromSwChecksum(handle), VEK_MANAGEABILITY_CRC_FAILED);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    EXPECT_EQ(after[kSw + 2], 0x5753);
    EXPECT_EQ(after[kSw + 63], SwSum(after, kSw));
    for (size_t i = 0; i < after.size(); ++i)
        if (i != kSw + 2u && i != kSw + 63u) {
            EXPECT_EQ(after[i], image[i]) << i;
        }
    EXPECT_EQ(_VekHelnVerifyEepromSwChecksum(handle), VEK_SUCCESS);
    // Section starts of the image's chain; an unknown section has none.
    const UINT32 starts[] = {9, 25, 89, 105, 217, 0};
    for (UINT32 section = 1; section <= 6; ++section)
        EXPECT_EQ(_VekHelnGetEepromSectionStartOffset(handle, section), starts[section - 1]) << section;
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 1023, &word), VEK_SUCCESS);
    EXPECT_EQ(VekReadEeprom16(handle, 1024, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    ExpectNoProblems();
}

TEST_F(Heln, AStuckEepromTimesOutAfterOneVirtualSecond) {
    Load(sim::m901_image({}), {{"cx4", "4401", "capture", "\"eeprom_stuck\": true"}});
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    const uint64_t start = sim::now_ns();
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 3, &word), VEK_TIMEOUT_ERROR);
    const uint64_t took = sim::now_ns() - start;
    EXPECT_GE(took, 1'000'000'000u);
    EXPECT_LT(took, 1'200'000'000u);
}

// A blank part has no section chain: the section operations refuse it instead of writing where the wrapped
// chain points, and the NVM is left as it was.
TEST_F(Heln, ABlankEepromHasNoSectionsAndIsLeftAsItWas) {
    Load(std::vector<uint16_t>(1024, 0xFFFF), {{"cx4", "4401", "capture", ""}});
    VEK_ADAPTER_HANDLE handle = Open(0, 0x60000000);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_EEPROM_IMAGE_IS_BAD);
    UINT16 sum = 0;
    EXPECT_EQ(VekCalculateEepromChecksum(handle, &sum), VEK_EEPROM_IMAGE_IS_BAD);
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_EEPROM_IMAGE_IS_BAD);
    EXPECT_EQ(VekWriteMacAddressToEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_EEPROM_IMAGE_IS_BAD);
    EXPECT_EQ(File(), image_);
    // A good image written over it brings the chain back, sealed at the new image's software section.
    std::vector<uint16_t> fresh = sim::m901_image({});
    fresh[kSw + 63] = 0;
    ASSERT_EQ(VekWriteEepromImage(handle, fresh.data(), 1024, TRUE, nullptr), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    EXPECT_EQ(after[kSw + 63], SwSum(after, kSw));
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    ExpectNoProblems();
}

TEST_F(Heln, AnImageWriteKeepsTheStoredAddressAndSealsTheNewLayout) {
    Load(sim::m901_image({}), {{"cx4", "4401", "capture", ""}});
    VEK_ADAPTER_HANDLE handle = Open(0, 0x60000000);
    // The new image moves the software section 16 words on (a larger FW section) and carries another address.
    std::vector<uint16_t> moved(1024, 0);
    moved[0] = 0x0002;
    moved[9 + 1] = 0x0008;  // FW: 32 words
    moved[9 + 2] = 0x5746;
    const uint16_t sw = 9 + 32;
    moved[sw + 1] = 0x0010;
    moved[sw + 2] = 0x5753;
    moved[sw + 5] = 0x02AA;
    moved[sw + 6] = 0xBBCC;
    moved[sw + 7] = 0xDDEE;
    moved[sw + 64 + 1] = 0x0004;       // MA at 105: 16 words
    moved[sw + 64 + 16 + 1] = 0x0004;  // RO at 121
    // Into a buffer first: the card's address goes where the image keeps its own.
    std::vector<uint16_t> buffer(1024, 0);
    std::vector<uint16_t> sent = moved;
    ASSERT_EQ(VekWriteEepromImageToBuffer(handle, sent.data(), 1024, FALSE, buffer.data(), 1024), VEK_SUCCESS);
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(buffer[sw + 5 + k], image_[kSw + 5 + k]) << k;
    sent = moved;
    ASSERT_EQ(VekWriteEepromImage(handle, sent.data(), 1024, FALSE, nullptr), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    // The card's address moves with the software section, and the card still reads it as its own.
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(after[sw + 5 + k], image_[kSw + 5 + k]) << k;
    UINT8 mac[6] = {};
    EXPECT_EQ(_VekHelnReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(mac[2 * k], image_[kSw + 5 + k] >> 8) << k;
        EXPECT_EQ(mac[2 * k + 1], image_[kSw + 5 + k] & 0xFF) << k;
    }
    // The seal is the new layout's: signature and checksum of the software section at its new start.
    EXPECT_EQ(after[sw + 2], 0x5753);
    EXPECT_EQ(after[sw + 63], SwSum(after, sw));
    EXPECT_EQ(_VekHelnGetEepromSectionStartOffset(handle, 2), sw);
    // An image shorter than the stored address gets nothing copied past its end.
    std::vector<uint16_t> shorter(kSw + 6, 0x1234);
    ASSERT_EQ(VekWriteEepromImageToBuffer(handle, shorter.data(), kSw + 6, FALSE, moved.data(), 1024), VEK_SUCCESS);
    ExpectNoProblems();
}

TEST_F(Heln, StationAddressesStoredAndPerPort) {
    sim::M901Image image;
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0, 0x60000000);
    VEK_ADAPTER_HANDLE port1 = Open(1, 0x60000000);
    UINT8 stored[6] = {}, station[6] = {};
    ASSERT_EQ(VekReadMacAddressFromEeprom(port1, VEK_MAC_ADDRESS_LAN, stored), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(stored, stored + 6, image.mac));
    EXPECT_EQ(VekReadMacAddressFromEeprom(port1, VEK_MAC_ADDRESS_SAN, stored), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    ASSERT_EQ(VekReadAdapterMacAddress(port1, station), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(station, station + 5, image.mac));
    EXPECT_EQ(station[5], image.mac[5] + 1);
    UINT8 fresh[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x50};
    EXPECT_EQ(VekWriteMacAddressToEeprom(port0, VEK_MAC_ADDRESS_SAN, fresh), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    ASSERT_EQ(VekWriteMacAddressToEeprom(port0, VEK_MAC_ADDRESS_LAN, fresh), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    EXPECT_EQ(after[kSw + 5], 0x0211);
    EXPECT_EQ(after[kSw + 6], 0x2233);
    EXPECT_EQ(after[kSw + 7], 0x4450);
    ExpectNoProblems();
}

// ---- PHY ----------------------------------------------------------------------------------------------------------

TEST_F(Heln, AResetStartsHaltedPhyFirmwareWithTheScriptInOrder) {
    LoadDual("\"phy_fw_halted\": true");
    VEK_ADAPTER_HANDLE port0 = Open(0);
    sim::m901_clear_log(kPort0);
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(VekResetAdapter(port0), VEK_SUCCESS);  // the PHY is back and the port restarted
    EXPECT_LT(sim::now_ns() - start, 2'000'000'000u);
    std::vector<std::string> writes = Log("mdio write phy 0");
    const std::vector<std::string> script = {
        "mmd 1 reg 0x0000 0x8000", "mmd 1 reg 0xC300 0x0000", "mmd 1 reg 0xC316 0x000A", "mmd 1 reg 0xC318 0x0052",
        "mmd 1 reg 0xC302 0x000C", "mmd 1 reg 0xC319 0x0008", "mmd 3 reg 0x0027 0x0001", "mmd 1 reg 0xC31A 0x0098",
        "mmd 3 reg 0x0026 0x0E00", "mmd 1 reg 0xD006 0x0007", "mmd 1 reg 0xD007 0x000A", "mmd 1 reg 0xD008 0x0009",
        "mmd 3 reg 0x0028 0xA528", "mmd 1 reg 0xC300 0x0002", "mmd 1 reg 0xD003 0x0000", "mmd 1 reg 0xF00D 0x00FE",
        "mmd 1 reg 0xF00E 0x0032", "mmd 1 reg 0xF00F 0x0002", "mmd 1 reg 0xC314 0x0063"};
    ASSERT_EQ(writes.size(), script.size()) << ::testing::PrintToString(writes);
    for (size_t i = 0; i < script.size(); ++i) EXPECT_EQ(writes[i], "mdio write phy 0 " + script[i]) << i;
    EXPECT_TRUE(_VekHelnCheckPhyFwHeartbeat(port0));
    ExpectNoProblems();
}

TEST_F(Heln, PhyFailuresAreReportedInBoundedTime) {
    struct Case {
        const char *fault;
        VEK_STATUS reset;
        VEK_STATUS read;
    };
    for (const Case &c : {Case{"\"phy_fw_no_heartbeat\": true, \"phy_fw_halted\": true", VEK_ADAPTER_INITIALIZATION_FAILED,
                               VEK_SUCCESS},
                          Case{"\"mdio_no_completion\": true", VEK_TIMEOUT_ERROR, VEK_TIMEOUT_ERROR}}) {
        SCOPED_TRACE(c.fault);
        LoadDual(c.fault);
        VEK_ADAPTER_HANDLE port0 = Open(0);
        // A status register with other bits set is no completion.
        sim::m901_set_indexed(kPort0, 0x21F0, 0x10);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(VekResetAdapter(port0), c.reset);
        UINT16 value = 0xABCD;
        EXPECT_EQ(VekReadPhyRegister16Ex(port0, 1, 2, &value), c.read);
        if (c.read != VEK_SUCCESS) {
            EXPECT_EQ(value, 0xABCD);
        }
        EXPECT_LT(sim::now_ns() - start, 3'000'000'000u);
        TearDown();
        SetUp();
    }
}

// Each port takes its byte of the type and address words; stored types above the table's last are "unknown",
// which loops back.
TEST_F(Heln, PhyTypesComeFromThePortsByteOfTheSoftwareSection) {
    sim::M901Image image;
    image.phy_type[0] = 0x20;
    Load(sim::m901_image(image), {{"10g", "4402", "capture", ""}, {"1g", "4402", "capture", ""}});
    VEK_ADAPTER_HANDLE port0 = Open(0, 0);
    VEK_ADAPTER_HANDLE port1 = Open(1, 0);
    ASSERT_EQ(_VekHelnIdentifyPhy(port0), VEK_SUCCESS);
    ASSERT_EQ(_VekHelnIdentifyPhy(port1), VEK_SUCCESS);
    const heln_phy_info &phy0 = _VekHelnHw(port0)->phy, &phy1 = _VekHelnHw(port1)->phy;
    EXPECT_EQ(phy0.type, heln_phy_unknown);
    EXPECT_TRUE(phy0.loopback_supported);
    EXPECT_FALSE(phy0.clause22);
    EXPECT_EQ(phy0.addr, 0u);
    EXPECT_EQ(phy1.type, heln_phy_type_1g);
    EXPECT_FALSE(phy1.loopback_supported);
    EXPECT_TRUE(phy1.clause22);
    EXPECT_EQ(phy1.addr, 1u);
    VEK_SPEED_DUPLEX speeds = VEK_SPEED_DUPLEX_10GB_FULL;
    EXPECT_EQ(VekGetLinkCapabilities(port1, &speeds), VEK_SUCCESS);
    EXPECT_EQ(speeds, 0u);
}

// A number that does not fit its field of the MDIO frame is refused before any frame goes out: an EEPROM address
// past 31 would turn the address frame into a write to PHY 0, a page past the address field the same, a register
// past its field would reach another register.
TEST_F(Heln, NumbersThatDoNotFitTheirFrameFieldSendNoFrame) {
    struct Case {
        const char *name;
        uint8_t address0, address1;
        UINT32 function, page, reg;
        VEK_STATUS expected;
    };
    const Case cases[] = {
        {"EEPROM address 0x20, clause 45", 0x20, 1, 0, 1, 2, VEK_EEPROM_IMAGE_IS_BAD},
        {"EEPROM address 0xFF, clause 45", 0xFF, 1, 0, 1, 0, VEK_EEPROM_IMAGE_IS_BAD},
        {"EEPROM address 0x20, clause 22", 0, 0x20, 1, 1, 2, VEK_EEPROM_IMAGE_IS_BAD},
        {"page past the address field", 0, 1, 0, 1024, 2, VEK_INVALID_PARAMETER},
        {"clause-45 register past 16 bits", 0, 1, 0, 1, 0x10002, VEK_INVALID_PARAMETER},
        {"clause-22 register past 5 bits", 0, 1, 1, 1, 32, VEK_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::M901Image image;
        image.phy_address[0] = c.address0;
        image.phy_address[1] = c.address1;
        Load(sim::m901_image(image), {{"10g", "4402", "capture", ""}, {"1g", "4402", "capture", ""}});
        VEK_ADAPTER_HANDLE handle = Open(c.function, 0);
        ASSERT_NE(handle, nullptr);
        sim::m901_clear_log(kPort0);
        UINT16 value = 0xABCD;
        EXPECT_EQ(VekReadPhyRegister16Ex(handle, c.page, c.reg, &value), c.expected);
        EXPECT_EQ(value, 0xABCD);
        EXPECT_EQ(VekWritePhyRegister16Ex(handle, c.page, c.reg, 0x1234), c.expected);
        EXPECT_EQ(Log("mdio"), std::vector<std::string>{});
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
    // The largest numbers that fit still go out: address 31, and a page whose upper part keeps the address 31.
    sim::M901Image image;
    image.phy_address[0] = 31;
    Load(sim::m901_image(image), {{"10g", "4402", "capture", ""}, {"1g", "4402", "capture", ""}});
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    sim::m901_clear_log(kPort0);
    UINT16 value = 0;
    EXPECT_EQ(VekReadPhyRegister16Ex(handle, 31 * 32 + 1, 0xFFFF, &value), VEK_SUCCESS);
    EXPECT_EQ(Log("mdio address"), std::vector<std::string>{"mdio address phy 31 mmd 1 reg 0xFFFF"});
}

TEST_F(Heln, ThePhyIdComesFromTheTenGigabitPhyAndIsKept) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0, 0x60000000);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(port0, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x03C6A540u);
    EXPECT_EQ(_VekHelnHw(port0)->phy.revision, 1u);
    EXPECT_EQ(VekGetPhyAddress(port0), 0u);
    sim::m901_clear_log(kPort0);
    ASSERT_EQ(VekGetPhyId(port0, &id), VEK_SUCCESS);
    EXPECT_TRUE(Log("mdio").empty());
}

// ---- Flash --------------------------------------------------------------------------------------------------------

TEST_F(Heln, A64KbImageErasesOneSectorAndVerifies) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0);
    std::vector<UINT8> image(0x10000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i * 7 + 3);
    sim::m901_clear_log(kPort0);
    ASSERT_EQ(VekWriteFlashImage(port0, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    EXPECT_EQ(Log("flash erase").size(), 1u);
    EXPECT_EQ(Log("flash erase 0xD8 0x000000").size(), 1u);
    UINT32 fail = 0;
    EXPECT_EQ(VekVerifyFlash(port0, 0, image.data(), static_cast<UINT32>(image.size()), &fail, nullptr), VEK_SUCCESS);
    UINT16 half = 0;
    ASSERT_EQ(VekReadFlash16(port0, 2, &half), VEK_SUCCESS);
    EXPECT_EQ(half, image[2] | image[3] << 8);
    std::vector<UINT8> too_big(0x100001);
    EXPECT_EQ(VekWriteFlashImage(port0, too_big.data(), 0x100001, nullptr), VEK_FLASH_IMAGE_IS_BAD);
    // Reads end at the part's end instead of wrapping to its start.
    UINT32 word = 0;
    EXPECT_EQ(VekReadFlash32(port0, 0x100000, &word), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    ExpectNoProblems();
}

TEST_F(Heln, TheLastBytesOfAnImageAreWritten) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0);
    UINT8 image[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(VekWriteFlashImage(port0, image, 7, nullptr), VEK_SUCCESS);
    UINT32 tail = 0;
    ASSERT_EQ(VekReadFlash32(port0, 4, &tail), VEK_SUCCESS);
    EXPECT_EQ(tail, 0xFF070605u);
    ExpectNoProblems();
}

// A transmit FIFO that stays busy even after the status-register recovery stops the write before any program.
TEST_F(Heln, AFifoThatNeverDrainsWritesNothing) {
    Load(sim::m901_image({}), {{"cx4", "4401", "capture", "\"flash_fifo_stuck\": true"}});
    VEK_ADAPTER_HANDLE handle = Open(0);
    UINT8 image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sim::m901_clear_log(kPort0);
    EXPECT_EQ(VekWriteFlashImage(handle, image, sizeof image, nullptr), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(Log("flash program").empty());
    ExpectNoProblems();
}

TEST_F(Heln, AnOpcodeOutsideTheTableIsRefused) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0);
    sim::m901_clear_log(kPort0);
    EXPECT_EQ(_VekHelnWriteFlashCommand(port0, 0x03, 0), HELN_FLASH_BAD_OPCODE);
    EXPECT_TRUE(sim::m901_log(kPort0).empty());
}

// ---- Link, loopback and statistics ----------------------------------------------------------------------------

TEST_F(Heln, TheXauiPathLinksAtTenGigabitWithAPlug) {
    for (const char *wire : {"plug", "capture"}) {
        SCOPED_TRACE(wire);
        sim::M901Image cx4;
        cx4.phy_type[0] = 1;
        Load(sim::m901_image(cx4), {{"cx4", "4401", wire, ""}});
        VEK_ADAPTER_HANDLE handle = Open(0, 0x60000000);
        VEK_LINK_STATE state{};
        const bool plug = std::string(wire) == "plug";
        EXPECT_EQ(VekGetLinkState(handle, &state), plug ? VEK_SUCCESS : VEK_ADAPTER_HAS_NO_LINK);
        if (plug) {
            EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_10GB_FULL);
            EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_INTERNAL_SERDES);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Heln, PhyLoopbackIsSetAndMacLoopbackRefused) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0, 0x60000000);
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(VekGetLinkSettings(port0, &settings), VEK_SUCCESS);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    VEK_LINK_STATE state{};
    // Loopback settings are checked against no capabilities, so the advertised speeds make the result 1.
    EXPECT_EQ(VekResetLink(port0, &settings, &state), 1u);
    EXPECT_NE(sim::m901_phy_10g(kPort0)->peek(4, 0xC000) & 0x4000, 0);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    VekResetLink(port0, &settings, &state);
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(VekGetLinkState(port0, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);  // the PHY loopback set before stays
    ExpectNoProblems();
}

// Opened without the EEPROM, the port's PHY type is not known: a PHY loopback cannot be made and is refused, and
// nothing reaches the PHY. Other modes the family lacks are refused the same way.
TEST_F(Heln, ALoopbackThatCannotBeMadeIsRefused) {
    LoadDual();
    VEK_ADAPTER_HANDLE port0 = Open(0, VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH);
    ASSERT_NE(port0, nullptr);
    // The link reset of a forced link in `mode`, from the settings the port reports.
    const auto reset = [&](VEK_LOOPBACK_MODE mode) {
        VEK_LINK_SETTINGS settings{};
        EXPECT_EQ(VekGetLinkSettings(port0, &settings), VEK_SUCCESS);
        settings.AutoNegEnabled = FALSE;
        settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
        settings.LoopbackMode = mode;
        return VekResetLink(port0, &settings, nullptr);
    };
    for (const VEK_LOOPBACK_MODE mode : {VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_TRANSCEIVER, VEK_LOOPBACK_MODE_MAC,
                                         VEK_LOOPBACK_MODE_PCS, VEK_LOOPBACK_MODE_EXTERNAL}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(reset(mode), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
        EXPECT_EQ(sim::m901_phy_10g(kPort0)->peek(4, 0xC000) & 0x4000, 0);
    }
    EXPECT_EQ(reset(VEK_LOOPBACK_MODE_NONE), VEK_SUCCESS);
    ExpectNoProblems();
}

// Each port keeps its own last link: a change on one is never reported by the other.
TEST_F(Heln, LinkChangesAreKeptPerPort) {
    LoadDual("", "plug");
    VEK_ADAPTER_HANDLE port0 = Open(0, 0x60000000);
    VEK_ADAPTER_HANDLE port1 = Open(1, 0x60000000);
    EXPECT_TRUE(VekHasLinkChanged(port0));
    EXPECT_FALSE(VekHasLinkChanged(port0));
    EXPECT_FALSE(VekHasLinkChanged(port1));
    EXPECT_FALSE(VekHasLinkChanged(port1));
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekGetLinkState(port0, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_10GB_FULL);
    EXPECT_EQ(VekGetLinkState(port1, &state), VEK_ADAPTER_HAS_NO_LINK);
}

TEST_F(Heln, StatisticsAddTheCountersOfThePortsBlock) {
    LoadDual();
    VEK_ADAPTER_HANDLE port1 = Open(1, 0x60000000);
    const UINT32 base = 0x200;
    sim::m901_set_indexed(kPort1, base + 0x2108, 5);   // gptc low
    sim::m901_set_indexed(kPort1, base + 0x210C, 1);   // gptc high
    sim::m901_set_indexed(kPort1, base + 0x2180, 3);   // crcerrs
    sim::m901_set_indexed(kPort1, base + 0x2110, 9);   // bptc
    sim::m901_set_indexed(kPort1, 0x2180, 100);        // port 0's: not ours
    std::vector<UINT8> buffer(152);
    EXPECT_EQ(VekGetAdapterStatistics(port1, buffer.data(), 151), VEK_NOT_ENOUGH_SPACE);
    ASSERT_EQ(VekGetAdapterStatistics(port1, buffer.data(), 152), VEK_SUCCESS);
    heln_hw_stats stats{};
    std::memcpy(&stats, buffer.data(), sizeof stats);
    EXPECT_EQ(stats.gptc, 0x100000005u);
    EXPECT_EQ(stats.tpt, 0x100000005u);
    EXPECT_EQ(stats.crcerrs, 3u);
    EXPECT_EQ(stats.tpr, 3u);
    EXPECT_EQ(stats.bptc, 9u);
    // The counters cleared on read; clearing zeroes the record.
    ASSERT_EQ(VekClearAdapterStatistics(port1), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(port1, buffer.data(), 152), VEK_SUCCESS);
    std::memcpy(&stats, buffer.data(), sizeof stats);
    EXPECT_EQ(stats.gptc, 0u);
    EXPECT_EQ(sim::m901_indexed(kPort0, 0x2180), 100u);
}


// ---- Queue engine -------------------------------------------------------------------------------------------------

// A start creates the control queue pair, the control CQ, the event queue, the NIC CQ and the NIC queue pair in
// that order, with the port's queue numbers; a reset takes them down and makes them again; a release leaves no
// DMA block and no object.
TEST_F(Heln, EachPortStartsResetsAndReleasesItsQueues) {
    struct Case {
        UINT32 Function;
        const char *Location;
        std::vector<std::string> Create;
        std::vector<std::string> Destroy;
    };
    const Case cases[] = {
        {0, kPort0,
         {"queue cqp 0 context 0x00000400", "queue wqe 0x00200403 create cq 0", "queue wqe 0x00004016 create ceq 0",
          "queue wqe 0x00420403 create cq 16", "queue wqe 0x00258000 create qp 16 context 0x00000500"},
         {"queue wqe 0x00050002 destroy qp 16", "queue wqe 0x00200405 destroy cq 16", "queue wqe 0x00200405 destroy cq 0",
          "queue wqe 0x00000018 destroy ceq 0", "queue reset port 0"}},
        {1, kPort1,
         {"queue cqp 1 context 0x00000400", "queue wqe 0x00200403 create cq 1", "queue wqe 0x00004116 create ceq 1",
          "queue wqe 0x00420403 create cq 18", "queue wqe 0x00258000 create qp 18 context 0x00001500"},
         {"queue wqe 0x00050002 destroy qp 18", "queue wqe 0x00200405 destroy cq 18", "queue wqe 0x00200405 destroy cq 1",
          "queue wqe 0x00000118 destroy ceq 1", "queue reset port 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Location);
        LoadDual();
        VEK_ADAPTER_HANDLE handle = Open(c.Function);
        ASSERT_NE(handle, nullptr);
        sim::m901_clear_log(c.Location);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(QueueLog(c.Location), c.Create);
        EXPECT_EQ(sim::m901_queue_objects(c.Location).size(), 5u);
        EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
        sim::m901_clear_log(c.Location);
        ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        std::vector<std::string> expected = c.Destroy;
        expected.insert(expected.end(), c.Create.begin(), c.Create.end());
        EXPECT_EQ(QueueLog(c.Location), expected);
        sim::m901_clear_log(c.Location);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        expected = c.Destroy;
        EXPECT_EQ(QueueLog(c.Location), expected);
        EXPECT_TRUE(sim::m901_queue_objects(c.Location).empty());
        EXPECT_EQ(DmaBlocks(), 0u);
        ExpectNoProblemsAt(c.Location);
        TearDown();
        SetUp();
    }
}

// A start the device does not acknowledge, answers with an error or answers late: the failure is reported and
// nothing of the start is left, on the device or in memory; a late answer within the polls still starts.
TEST_F(Heln, AStartThatFailsLeavesNothing) {
    const struct {
        const char *Faults;
        VEK_STATUS Expected;
        uint64_t AtLeastMs;
    } cases[] = {
        {R"("cqp_no_ack": true)", VEK_TIMEOUT_ERROR, 100},
        // The first CQ is the control CQ, which answers only in the status register.
        {R"("control_error": "3:5")", VEK_TIMEOUT_ERROR, 100},
        {R"("control_error": "22:1")", VEK_INITIALIZATION_FAILED, 0},
        {R"("control_error": "0:7")", VEK_INITIALIZATION_FAILED, 0},
        {R"("completion_late": 15)", VEK_SUCCESS, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Faults);
        LoadDual(c.Faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        const size_t blocks = DmaBlocks();
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(VekStartAdapter(handle), c.Expected);
        EXPECT_GE(sim::now_ns() - start, c.AtLeastMs * 1'000'000);
        if (c.Expected != VEK_SUCCESS) {
            EXPECT_TRUE(sim::m901_queue_objects(kPort0).empty()) << ::testing::PrintToString(sim::m901_queue_objects(kPort0));
            EXPECT_EQ(DmaBlocks(), blocks);
            EXPECT_FALSE(handle->AdapterInitialized);
        } else {
            EXPECT_EQ(sim::m901_queue_objects(kPort0).size(), 5u);
        }
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
}

// Every DMA allocation of a start failing in turn: the start fails, holds nothing, and a failure of the queues'
// memory comes before anything reaches the device.
TEST_F(Heln, EachAllocationOfAStartFailingInTurnLeavesNothing) {
    LoadDual();
    VEK_ADAPTER_HANDLE handle = Open(0);
    const size_t before = DmaBlocks();
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    // The event ring, 32 transmit and 32 receive buffers, then the ten rings and records of the queues.
    ASSERT_EQ(DmaBlocks() - before, 75u);
    TearDown();
    SetUp();
    // The event ring, the first transmit buffer and the pool's partial set, the first receive buffer, and the
    // first, a middle and the last of the queues' ten.
    const size_t requests[] = {1, 2, 10, 34, 66, 70, 75};
    for (size_t k : requests) {
        SCOPED_TRACE(k);
        top_ = "\"dma_fail_at\": " + std::to_string(k) + ", ";  // the open asks no device DMA
        LoadDual();
        handle = Open(0);
        sim::m901_clear_log(kPort0);
        EXPECT_NE(VekStartAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(DmaBlocks(), before);
        EXPECT_TRUE(QueueLog().empty()) << ::testing::PrintToString(QueueLog());
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
}

// ---- Transmit and receive -----------------------------------------------------------------------------------------

std::vector<UINT8> Frame(UINT32 Size, UINT32 Seed) {
    std::vector<UINT8> frame(Size);
    for (UINT32 i = 0; i < Size; ++i) frame[i] = static_cast<UINT8>(i * 7 + Seed);
    frame[0] = 0x02;  // unicast, locally administered
    return frame;
}

class HelnTraffic : public Heln {
  protected:
    VEK_ADAPTER_HANDLE Started(const std::string &faults = "", const char *wire = "capture", bool loopback = false) {
        LoadDual(faults, wire);
        VEK_ADAPTER_HANDLE handle = Open(0);
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        if (loopback) {
            VEK_LINK_SETTINGS settings{};
            VekGetLinkSettings(handle, &settings);
            settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
            VekResetLink(handle, &settings, nullptr);
        }
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
        return handle;
    }
};

TEST_F(HelnTraffic, ConfirmedFramesComeBackIdenticalThroughThePhyLoopback) {
    VEK_ADAPTER_HANDLE handle = Started("", "capture", true);
    std::vector<UINT8> received(4096);
    for (UINT32 i = 0; i < 64; ++i) {
        const UINT32 size = 60 + i * (2048 - 60) / 63;
        const std::vector<UINT8> frame = Frame(size, i);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(frame.data()), size, 0, nullptr),
                  VEK_SUCCESS)
            << size;
        UINT32 length = static_cast<UINT32>(received.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_SUCCESS) << size;
        ASSERT_EQ(length, size);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), received.begin())) << size;
    }
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);  // every buffer back
    EXPECT_TRUE(sim::wire_captured(kPort0).empty());
    ExpectNoProblems();
}

// After the NIC CQ has wrapped, frames waiting together are taken oldest first, each with its own length and
// buffer; a send check with no send outstanding gives back no buffer.
TEST_F(HelnTraffic, WaitingFramesAreTakenInRingOrderAfterAWrap) {
    VEK_ADAPTER_HANDLE handle = Started("", "capture", true);
    std::vector<UINT8> received(4096);
    // 32 confirmed frames: 64 of the 66 completion entries used.
    for (UINT32 i = 0; i < 32; ++i) {
        std::vector<UINT8> frame = Frame(60, i);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr), VEK_SUCCESS);
        UINT32 length = static_cast<UINT32>(received.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_SUCCESS);
    }
    // Three sends without confirmation: their receive completions land in entries 64, 65 and 0.
    const UINT32 sizes[] = {100, 200, 300};
    for (UINT32 size : sizes) {
        std::vector<UINT8> frame = Frame(size, size);
        ASSERT_EQ(_VekHelnTransmitDataOnQueueBase(handle, 0, frame.data(), size, nullptr), VEK_SUCCESS);
    }
    UINT32 waiting = 0;
    EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle, 0, &waiting), VEK_SUCCESS);
    EXPECT_EQ(waiting, 3u);
    for (UINT32 size : sizes) {
        UINT32 length = static_cast<UINT32>(received.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_SUCCESS);
        EXPECT_EQ(length, size);
        const std::vector<UINT8> frame = Frame(size, size);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), received.begin())) << size;
    }
    // The three unconfirmed sends hold three buffers; three checks (none finds a completion) give them back, and
    // a fourth, with nothing outstanding, takes no buffer from anyone.
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 29u);
    for (int check = 0; check < 4; ++check)
        EXPECT_EQ(_VekHelnCheckCompletionForNICWqe(handle, 16, TRUE, 0, 0), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);
    EXPECT_EQ(_VekHelnQp(handle)->UnackedSqWqes, 0u);
    ExpectNoProblems();
}

// A burst puts each distinct packet in a buffer of its own and shares it when the data restarts.
TEST_F(HelnTraffic, ABurstReachesTheWireAsLoaded) {
    const struct {
        UINT32 DataBytes;
        std::vector<UINT32> Offsets;
    } cases[] = {{180, {0, 60, 120}}, {150, {0, 60, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.DataBytes);
        VEK_ADAPTER_HANDLE handle = Started();
        std::vector<UINT8> data(c.DataBytes);
        for (UINT32 i = 0; i < c.DataBytes; ++i) data[i] = static_cast<UINT8>(i / 60 * 0x40 + i);
        for (UINT32 at = 0; at + 60 <= c.DataBytes; at += 60) data[at] = 0x02;
        UINT32 count = 3;
        ASSERT_EQ(VekTransmitPackets(handle, 0, data.data(), c.DataBytes, 60, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 3u);
        const std::vector<sim::Frame> sent = sim::wire_captured(kPort0);
        ASSERT_EQ(sent.size(), 3u);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(sent[k], sim::Frame(data.begin() + c.Offsets[k], data.begin() + c.Offsets[k] + 60)) << k;
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
}

// Burst after burst loaded whole and sent (31 of the ring's 32 requests), each send confirmed: the one request a
// burst leaves loaded and unsent keeps one buffer, and gives it back when the next burst loads its slot, so the
// pool ends every run as the first left it.
TEST_F(HelnTraffic, BurstAfterBurstGivesTheBuffersBackToThePool) {
    VEK_ADAPTER_HANDLE handle = Started();
    std::vector<UINT8> frame = Frame(60, 7);
    std::vector<UINT32> free_after;
    for (int run = 0; run < 4; ++run) {
        UINT32 count = 0xFFFFFFFF;
        ASSERT_EQ(VekTransmitPackets(handle, 0, frame.data(), 60, 60, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 31u);
        for (UINT32 sent = 0; sent < count; ++sent)
            ASSERT_EQ(_VekHelnCheckCompletionForNICWqe(handle, 16, TRUE, 0, 0), VEK_SUCCESS) << run << " " << sent;
        free_after.push_back(_VekGetTransmitBufferCount(handle));
    }
    EXPECT_EQ(free_after, std::vector<UINT32>(4, 31u));
    EXPECT_EQ(_VekHelnQp(handle)->UnackedSqWqes, 0u);
    EXPECT_EQ(sim::wire_captured(kPort0).size(), 4u * 31u);
    ExpectNoProblems();
}

// A burst leaves the last request of the full ring loaded and unsent; what is sent next goes out itself, and a
// second burst of other packets reaches the wire in its own order, not after the first burst's leftover.
TEST_F(HelnTraffic, WhatFollowsABurstIsSentAsGiven) {
    VEK_ADAPTER_HANDLE handle = Started();
    const std::vector<UINT8> first = Frame(60, 1), single = Frame(80, 2);
    std::vector<UINT8> second(180);
    for (UINT32 i = 0; i < second.size(); ++i) second[i] = static_cast<UINT8>(i / 60 * 0x40 + i + 3);
    for (UINT32 at = 0; at < second.size(); at += 60) second[at] = 0x02;
    UINT32 count = 0xFFFFFFFF;
    ASSERT_EQ(VekTransmitPackets(handle, 0, const_cast<UINT8 *>(first.data()), 60, 60, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 31u);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(single.data()), 80, 0, nullptr),
              VEK_SUCCESS);
    count = 3;
    ASSERT_EQ(VekTransmitPackets(handle, 0, second.data(), 180, 60, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 3u);
    const std::vector<sim::Frame> sent = sim::wire_captured(kPort0);
    ASSERT_EQ(sent.size(), 31u + 1u + 3u);
    EXPECT_EQ(sent[31], sim::Frame(single.begin(), single.end()));
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(sent[32 + k], sim::Frame(second.begin() + 60 * k, second.begin() + 60 * k + 60)) << k;
    ExpectNoProblems();
}

// A lost send completion costs that one confirmation, and no buffer of the pool.
TEST_F(HelnTraffic, ALostCompletionCostsOneConfirmAndNoBuffer) {
    VEK_ADAPTER_HANDLE handle = Started(R"("nic_completion_lost": 1)", "capture", true);
    std::vector<UINT8> frame = Frame(60, 1);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);
    ExpectNoProblems();
}

// A frame the port takes in error is not handed out: the next receive gives the good frame after it from its own
// buffer, the errored frame's request goes back to the hardware, and the frames after it keep their order.
TEST_F(HelnTraffic, AFrameTakenInErrorIsDroppedAndItsRequestReturned) {
    VEK_ADAPTER_HANDLE handle = Started(R"("rx_error": 1)", "capture", true);
    std::vector<UINT8> received(4096);
    for (UINT32 i = 0; i < 40; ++i) {
        std::vector<UINT8> frame = Frame(60 + i, i);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60 + i, 0, nullptr), VEK_SUCCESS) << i;
        if (i == 0) continue;  // taken in error
        UINT32 length = static_cast<UINT32>(received.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_SUCCESS) << i;
        ASSERT_EQ(length, 60 + i) << i;
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), received.begin())) << i;
    }
    UINT32 length = static_cast<UINT32>(received.size());
    EXPECT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_INITIALIZATION_FAILED);
    ExpectNoProblems();
}

// A send the port completes in error fails its confirmation and hands its completion entry back: no valid entry
// is left behind in the completion queue to hold a credit, and the next send is confirmed.
TEST_F(HelnTraffic, ASendCompletedInErrorGivesItsEntryBack) {
    VEK_ADAPTER_HANDLE handle = Started(R"("tx_error": 1)", "capture", true);
    std::vector<UINT8> frame = Frame(60, 1);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);
    const HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(handle, _VekHelnGetIndexfromQueue(handle, _VekHelnNicStartQueue(handle)));
    ASSERT_NE(cq, nullptr);
    UINT32 valid = 0;
    for (UINT32 index = 0; index < cq->Size; ++index) {
        heln_rq_cqe cqe{};
        VekKtoUMemcpy(&cqe, static_cast<const UINT8 *>(cq->BaseVirt) + index * sizeof(cqe), sizeof(cqe));  // DMA memory
        valid += (cqe.validbits_err_pktlen & 0x80000000u) != 0;
    }
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr), VEK_SUCCESS);
    UINT32 length = 100;
    std::vector<UINT8> received(100);
    EXPECT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &length, nullptr), VEK_SUCCESS);
    EXPECT_EQ(length, 60u);
    ExpectNoProblems();
}

// Requests a buffer cannot serve are refused before anything is posted; queues beyond the port's one are refused.
TEST_F(HelnTraffic, RefusedRequestsPostNothing) {
    VEK_ADAPTER_HANDLE handle = Started();
    std::vector<UINT8> big = Frame(4097, 0);
    UINT32 count = 3;
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, big.data(), 4097, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, big.data(), 0, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekTransmitPackets(handle, 0, big.data(), 100, 0, &count), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekTransmitPackets(handle, 0, big.data(), 100, 200, &count), VEK_INVALID_PARAMETER);
    EXPECT_TRUE(sim::wire_captured(kPort0).empty());
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), 32u);
    // Every buffer held by a send never confirmed: the next one finds none.
    for (UINT32 i = 0; i < 32; ++i) ASSERT_EQ(_VekHelnTransmitDataOnQueueBase(handle, 0, big.data(), 60, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekHelnTransmitDataOnQueueBase(handle, 0, big.data(), 60, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(sim::wire_captured(kPort0).size(), 32u);
    UINT32 pending = 0;
    EXPECT_EQ(_VekHelnGetReceiveResourceCountOnQueue(handle, 1, &pending), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetCurrentRxQueue(handle, 1), VEK_ADAPTER_HANDLE_IS_INVALID);
    // Receive buffers never outnumber the receive ring.
    _VekHelnFreeReceiveResources(handle);
    EXPECT_EQ(_VekHelnAllocateReceiveResources(handle, 40, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekHelnQp(handle)->RxNumBuffers, 32u);
    ExpectNoProblems();
}

}  // namespace

}  // namespace module4_heln_test
