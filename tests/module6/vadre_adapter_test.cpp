// The switch-host-interface adapter layer on the simulated card ("m701"), opened through the library: the PEP
// number from the VPD and the station address from the flash, the flash image update with its bank switch, and
// what a failing flash leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "m701.h"
#include "m701_image.h"
#include "pci_i.h"
#include "simapi.h"
#include "simcard.h"
#include "vadre_flash.h"
#include "vadre_i.h"
#include "vadre_rings.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace module6_vadre_adapter_test {

namespace {

constexpr UINT32 kFlashBytes = 0x200000, kImageBytes = 0x40000;
constexpr UINT32 kOpen = VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH;

class VadreAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vadre-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        flash_ = (dir_ / "flash.bin").string();
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // A switch: F601 at 0b:00.0 (with `pf_keys`), F602 at 0b:00.1 without BAR 4, and VF 0. The flash is the
    // built-in content on the part `chip` of `bytes` bytes (the card's default part without one), changed by `edit`.
    void Load(const std::string &pf_keys = R"("bar4": true, "pep": 0)", const std::string &faults = "",
              const std::string &chip = "", UINT32 bytes = kFlashBytes,
              const std::function<void(std::vector<uint8_t> &)> &edit = nullptr) {
        flash_bytes_ = bytes;
        std::vector<uint8_t> image = sim::m701_flash_image(bytes);
        if (edit) edit(image);
        std::ofstream(flash_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        const std::string bars = R"("bars": [{"type": "mem32", "size": "0x400000"}, {"type": "mem32", "size":)"
                                 R"( "0x2000"}, {"type": "mem32", "size": "0x4000000"}])";
        const std::string machine =
            std::string(R"({"functions": [)") +
            R"({"location": "0000:0b:00.0", "vendor": "C41A", "device": "F601", "model": "m701", "switch": "s0",)"
            R"( "mac": "02:00:00:00:07:01", "flash": {"image": ")" + flash_ + R"(")" +
            (chip.empty() ? "" : R"(, "chip": ")" + chip + "\"") + "}, " + pf_keys + ", " + bars +
            (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}, " +
            R"({"location": "0000:0b:00.1", "vendor": "C41A", "device": "F602", "model": "m701", "switch": "s0",)"
            R"( "pep": 12, "mac": "02:00:00:00:07:02", )" + bars + "}, " +
            R"({"location": "0000:0b:10.0", "vendor": "C41A", "device": "F60A", "model": "m701", "switch": "s0",)"
            R"( "vf": 0, "mac": "02:00:00:00:07:10", "bars": [{"type": "mem32", "size": "0x400000"}]}]})";
        sim::load_machine(machine);
        ConnectFresh();
    }
    VEK_ADAPTER_HANDLE Open(UINT8 device, UINT8 function, UINT32 flags = kOpen, VEK_STATUS expected = VEK_SUCCESS) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0B, device, function), nullptr, &handle, flags),
                  expected);
        return handle;
    }
    std::vector<uint8_t> Flash() const {
        std::vector<uint8_t> bytes(flash_bytes_);
        std::ifstream(flash_, std::ios::binary).read(reinterpret_cast<char *>(bytes.data()), flash_bytes_);
        return bytes;
    }
    static std::vector<uint8_t> Range(const std::vector<uint8_t> &Bytes, UINT32 At, UINT32 Count) {
        return std::vector<uint8_t>(Bytes.begin() + At, Bytes.begin() + At + Count);
    }

    std::filesystem::path dir_;
    std::string flash_;
    UINT32 flash_bytes_ = kFlashBytes;
};

// An update image: the card's layout with new banks, a new ETrack id and serial numbers of another device.
std::vector<uint8_t> UpdateImage(uint8_t Seed) {
    std::vector<uint8_t> image = sim::m701_flash_image(kImageBytes);
    for (UINT32 i = 0; i < 0x2000; ++i) {
        image[0x10000 + i] = static_cast<uint8_t>(Seed + i);
        image[0x20000 + i] = static_cast<uint8_t>(Seed * 3 + i / 7);
    }
    for (UINT32 i = 8; i < 80; ++i) image[0x1000 + i] = 0x11;
    image[84] = Seed;
    // The image's own checksums: its base configuration covers its bank A.
    auto sum = [&](UINT32 from, UINT32 count, int skip) {
        uint16_t s = 0;
        for (UINT32 i = 0; i < count; ++i)
            if (static_cast<int>(i) != skip && static_cast<int>(i) != skip + 1) s = static_cast<uint16_t>(s + image[from + i]);
        return static_cast<uint16_t>(s - 0x4546);
    };
    const uint16_t base = static_cast<uint16_t>(sum(0, 126, -2) + sum(0x10000, 0x2000, -2) + 0x4546);
    image[126] = static_cast<uint8_t>(base), image[127] = static_cast<uint8_t>(base >> 8);
    return image;
}

// Each function opens; a PF reads its PEP number from the VPD; the station address is the PEP's flash entry
// where the PEP reaches the flash, else the address registers (PF) or the parked address (VF).
TEST_F(VadreAdapter, OpensEachFunctionWithItsPepAndAddress) {
    struct Case {
        const char *keys;
        UINT8 device, function;
        VEK_STATUS pep_status;
        UINT8 pep;
        UINT8 mac[6];
        BOOLEAN bar4;
    };
    const Case cases[] = {
        {R"("bar4": true, "pep": 7)", 0, 0, VEK_SUCCESS, 7, {0x02, 0x00, 0x00, 0x07, 0x01, 0x07}, TRUE},
        {R"("bar4": true, "pep": 8)", 0, 0, VEK_SUCCESS, 8, {0x02, 0x00, 0x00, 0x07, 0x01, 0x08}, TRUE},
        // A PEP whose entry is erased falls back to the address registers.
        {R"("bar4": true, "pep": 40)", 0, 0, VEK_SUCCESS, 40, {0x02, 0x00, 0x00, 0x00, 0x07, 0x01}, TRUE},
        {R"("pep": 3)", 0, 1, VEK_SUCCESS, 12, {0x02, 0x00, 0x00, 0x00, 0x07, 0x02}, FALSE},
        {R"("pep": 3)", 0x10, 0, VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE, 0, {0x02, 0x00, 0x00, 0x00, 0x07, 0x10},
         FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " function " + std::to_string(c.device) + "." + std::to_string(c.function));
        ASSERT_NO_FATAL_FAILURE(Load(c.keys));
        VEK_ADAPTER_HANDLE handle = Open(c.device, c.function);
        ASSERT_NE(handle, nullptr);
        UINT8 pep = 0xEE;
        EXPECT_EQ(VekGetPepNumber(handle, &pep), c.pep_status);
        if (c.pep_status == VEK_SUCCESS) {
            EXPECT_EQ(pep, c.pep);
        }
        UINT8 mac[6] = {};
        EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
        EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), std::vector<UINT8>(c.mac, c.mac + 6));
        EXPECT_EQ(static_cast<VEK_VADRE_INTERFACE *>(VekGetAdapterInterface(handle))->IsBar4Enabled, c.bar4);
        for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
        TearDown();
        SetUp();
    }
}

// The flash's write enable and disable are commands to the SPI master of BAR 4: the function that reaches it answers
// 0 with the commands written there; one that does not (the second PF, the VF) answers BAR 4's status and writes
// nothing.
TEST_F(VadreAdapter, WriteEnableAndDisableReachTheFlashOrAnswerWhyNot) {
    struct Case {
        UINT8 device, function;
        VEK_STATUS status;
    };
    for (const Case c : {Case{0, 0, VEK_SUCCESS}, Case{0, 1, VEK_FEATURE_NOT_ENABLED_IN_HW},
                         Case{0x10, 0, VEK_FEATURE_NOT_ENABLED_IN_HW}}) {
        SCOPED_TRACE("function " + std::to_string(c.device) + "." + std::to_string(c.function));
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = Open(c.device, c.function);
        ASSERT_NE(handle, nullptr);
        const std::string location = c.device == 0 ? "0000:0b:00." + std::to_string(c.function) : "0000:0b:10.0";
        for (VEK_STATUS (*command)(VEK_ADAPTER_HANDLE) : {&VekFlashWriteEnable, &VekFlashWriteDisable}) {
            const uint64_t writes = sim::bus_writes(location);
            EXPECT_EQ(command(handle), c.status);
            EXPECT_EQ(sim::bus_writes(location) > writes, c.status == VEK_SUCCESS);
        }
        TearDown();
        SetUp();
    }
}

// The bring-up maps BAR 0, the MSI-X BAR and, where the PEP reaches it, BAR 4, each once: mapping again keeps the
// mapping made, and a resource index above 2 maps nothing.
TEST_F(VadreAdapter, EachBarIsMappedOnce) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    VEK_DEVICE device{};
    ASSERT_EQ(_VekFillDeviceStructure(&handle->DeviceLocation, &device), VEK_SUCCESS);
    void *const registers = handle->RegisterSet, *const msix = handle->MsixAddress,
                *const global = handle->GlobalRegisterSet;
    ASSERT_NE(registers, nullptr);
    ASSERT_NE(msix, nullptr);
    ASSERT_NE(global, nullptr);
    EXPECT_NE(handle->MsixPhysicalAddress, 0u);
    EXPECT_EQ(_VekVadreGetMsixAddress(handle, &device), msix);
    _VekVadreGetMemoryAddress(handle, &device, 0, VADRE_BAR0_LENGTH, &handle->RegisterSet,
                              &handle->HardwarePhysicalAddress);
    _VekVadreGetMemoryAddress(handle, &device, 2, VADRE_BAR4_LENGTH, &handle->GlobalRegisterSet,
                              &handle->GlobalRegisterSetPhysicalAddress);
    EXPECT_EQ(handle->RegisterSet, registers);
    EXPECT_EQ(handle->GlobalRegisterSet, global);
    void *none = nullptr;
    VEK_PHYSICAL_ADDRESS physical = 0;
    _VekVadreGetMemoryAddress(handle, &device, 3, 0x1000, &none, &physical);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(physical, 0u);
}

// An update writes the bank not in use and switches to it, keeps the device's serial data, and leaves valid
// checksums; the next update returns to bank A, which then verifies against its image.
TEST_F(VadreAdapter, SharedUpdateSwitchesBanksAndKeepsTheDevicesData) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> before = Flash();
    std::vector<uint8_t> first = UpdateImage(0x40);
    EXPECT_EQ(VekValidateImageForUpdate(handle, 0, first.data(), kImageBytes), VEK_SUCCESS);
    ASSERT_EQ(VekWriteSharedFlashImageEx(handle, first.data(), kImageBytes, 0, nullptr), VEK_SUCCESS);
    std::vector<uint8_t> after = Flash();
    EXPECT_EQ(after[11] & 1, 1) << "bank B in use";
    EXPECT_EQ(Range(after, 1, 3), (std::vector<uint8_t>{0x02, 0x00, 0x00}));
    EXPECT_EQ(Range(after, 0x20000, 0x2000), Range(first, 0x20000, 0x2000));
    EXPECT_EQ(Range(after, 0x10000, 0x2000), Range(before, 0x10000, 0x2000)) << "the old bank is not written";
    EXPECT_EQ(Range(after, 0x1008, 72), Range(before, 0x1008, 72)) << "the device's addresses are kept";
    EXPECT_EQ(Range(after, 0x105C, 32), Range(before, 0x105C, 32)) << "the device's serial data is kept";
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    UINT32 etrack = 0;
    EXPECT_EQ(VekReadETrackId(handle, &etrack), VEK_SUCCESS);
    EXPECT_EQ(etrack, 0x80000A40u);
    CHAR version[32] = {};
    EXPECT_EQ(VekGetEepromVersion(handle, version), VEK_SUCCESS);
    EXPECT_STREQ(version, "02.03.1");

    std::vector<uint8_t> second = UpdateImage(0x50);
    ASSERT_EQ(VekWriteSharedFlashImageEx(handle, second.data(), kImageBytes, 0, nullptr), VEK_SUCCESS);
    after = Flash();
    EXPECT_EQ(after[11] & 1, 0) << "bank A in use again";
    EXPECT_EQ(Range(after, 0x10000, 0x2000), Range(second, 0x10000, 0x2000));
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    VEK_FLASH_MODULES module = static_cast<VEK_FLASH_MODULES>(0);
    UINT32 offset = 0xFFFFFFFF;
    EXPECT_EQ(VekVerifyNvm(handle, second.data(), kImageBytes, &module, &offset, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(sim::m701_log_problems("0000:0b:00.0").empty());
}

// An image may place its modules elsewhere than the device does: here its serial numbers at 0x3000 and its switch
// configuration at 0x4000, with filler at the device's 0x1000 and 0x2000. The update takes each module from where
// the image places it and writes it where the device keeps it; every other byte of the flash stays as it was.
TEST_F(VadreAdapter, SharedUpdateTakesEachModuleFromWhereTheImagePlacesIt) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> before = Flash();
    std::vector<uint8_t> image = UpdateImage(0x40);
    // The bytes' 16-bit sum, leaving out the two at `skip` (-1: none).
    auto sum = [](const std::vector<uint8_t> &bytes, UINT32 from, UINT32 count, int64_t skip) {
        uint16_t s = 0;
        for (UINT32 i = 0; i < count; ++i)
            if (skip < 0 || (i != skip && i != skip + 1)) s = static_cast<uint16_t>(s + bytes[from + i]);
        return s;
    };
    auto put16 = [](std::vector<uint8_t> &bytes, UINT32 at, uint16_t value) {
        bytes[at] = static_cast<uint8_t>(value), bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    constexpr UINT32 kSerial = 0x3000, kSwitch = 0x4000;
    constexpr int64_t kNone = -1;
    std::copy(image.begin() + 0x1000, image.begin() + 0x2000, image.begin() + kSerial);
    for (UINT32 i = 128; i < 4094; ++i) image[kSerial + i] = static_cast<uint8_t>(0x3C ^ i);
    for (UINT32 i = 0; i < 4096; ++i) image[kSwitch + i] = static_cast<uint8_t>(i < 8 ? 0 : i * 5 + 1);
    put16(image, kSwitch + 4, static_cast<uint16_t>(sum(image, kSwitch, 4096, 4) - 0x4546));
    std::fill(image.begin() + 0x1000, image.begin() + 0x3000, 0x5A);
    image[13] = 0x00, image[14] = 0x30, image[15] = 0x00;
    image[17] = 0x00, image[18] = 0x40, image[19] = 0x00;
    put16(image, 126, static_cast<uint16_t>(sum(image, 0, 126, kNone) + sum(image, 0x10000, 0x2000, kNone) - 0x4546));

    ASSERT_EQ(VekValidateImageForUpdate(handle, 0, image.data(), kImageBytes), VEK_SUCCESS);
    ASSERT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), kImageBytes, 0, nullptr), VEK_SUCCESS);

    // What the flash must hold: the image's bank B, switched to; the image's base configuration with the device's
    // placement; the image's serial numbers with the device's own data; the image's switch configuration.
    std::vector<uint8_t> expected = before;
    std::copy(image.begin() + 0x20000, image.begin() + 0x22000, expected.begin() + 0x20000);
    std::copy(image.begin(), image.begin() + 4096, expected.begin());
    const uint8_t placement[][4] = {{1, 0x02, 0x00, 0x00}, {13, 0x00, 0x10, 0x00}, {17, 0x00, 0x20, 0x00},
                                    {21, 0x01, 0x00, 0x00}, {25, 0x02, 0x00, 0x00}};
    for (const auto &p : placement) std::copy(p + 1, p + 4, expected.begin() + p[0]);
    expected[11] = static_cast<uint8_t>(image[11] | 1);
    put16(expected, 126, static_cast<uint16_t>(sum(expected, 0, 126, kNone) + sum(expected, 0x20000, 0x2000, kNone) -
                                               0x4546));
    std::copy(image.begin() + kSerial, image.begin() + kSerial + 4096, expected.begin() + 0x1000);
    std::copy(before.begin() + 0x1008, before.begin() + 0x1050, expected.begin() + 0x1008);
    std::copy(before.begin() + 0x105C, before.begin() + 0x107C, expected.begin() + 0x105C);
    put16(expected, 0x1FFE, static_cast<uint16_t>(sum(expected, 0x1000, 4096, 4094) - 0x4546));
    std::copy(image.begin() + kSwitch, image.begin() + kSwitch + 4096, expected.begin() + 0x2000);

    const std::vector<uint8_t> after = Flash();
    ASSERT_EQ(after.size(), expected.size());
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != expected[i] && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "bytes differ from what the flash must hold, the first at 0x" << std::hex << first;
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// The modules keep the device's placement: an image whose serial-number or switch-configuration module is larger
// than the device's area for it is refused before anything is written (with its validation or without), instead
// of answering 0 with the other bank switched to and a base configuration whose sizes run one module into the next.
TEST_F(VadreAdapter, AnImageWhoseModulesExceedTheDevicesAreasChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> before = Flash();
    ASSERT_EQ(before[12], 1) << "the device's serial numbers take one 4 KB unit";
    for (const UINT32 size_byte : {12u, 16u}) {
        for (const UINT32 flags : {0u, 0x20u}) {
            SCOPED_TRACE("size byte " + std::to_string(size_byte) + " flags " + std::to_string(flags));
            std::vector<uint8_t> image = UpdateImage(0x40);
            image[size_byte] = 2;
            uint16_t base = 0;
            for (UINT32 i = 0; i < 126; ++i) base = static_cast<uint16_t>(base + image[i]);
            for (UINT32 i = 0; i < 0x2000; ++i) base = static_cast<uint16_t>(base + image[0x10000 + i]);
            base = static_cast<uint16_t>(base - 0x4546);
            image[126] = static_cast<uint8_t>(base), image[127] = static_cast<uint8_t>(base >> 8);
            EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), kImageBytes, flags, nullptr), 0xC5DA2010);
            EXPECT_TRUE(Flash() == before) << "a refused image changed the flash";
        }
    }
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// An update leaves the caller's image as it was given (the device's pointers, bank bit and own data go into the
// flash only), so one image serves two updates: the first writes the image's bank B and switches to it, the
// second writes the image's bank A and switches back.
TEST_F(VadreAdapter, TwoUpdatesFromOneImageBothSucceed) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> before = Flash();
    std::vector<uint8_t> image = UpdateImage(0x40);
    const std::vector<uint8_t> given = image;
    for (int update = 0; update < 2; ++update) {
        SCOPED_TRACE(update);
        ASSERT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), kImageBytes, 0, nullptr), VEK_SUCCESS);
        EXPECT_TRUE(image == given) << "the caller's image is not changed";
        const std::vector<uint8_t> after = Flash();
        EXPECT_EQ(after[11] & 1, update == 0 ? 1 : 0);
        const UINT32 bank = update == 0 ? 0x20000 : 0x10000;
        EXPECT_EQ(Range(after, bank, 0x2000), Range(given, bank, 0x2000));
        EXPECT_EQ(Range(after, 0x1008, 72), Range(before, 0x1008, 72)) << "the device's addresses are kept";
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    }
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// A part that stays busy, or a program the part drops, fails the update with the bank in use and the base
// configuration as they were.
TEST_F(VadreAdapter, FailedUpdateLeavesTheBankInUse) {
    const struct {
        const char *faults;
        VEK_STATUS status;
    } cases[] = {
        {R"("flash_stuck_busy": true)", VEK_TIMEOUT_ERROR},
        {R"("flash_drop_program": 5)", VEK_FLASH_WRITE_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 0)", c.faults));
        VEK_ADAPTER_HANDLE handle = Open(0, 0);
        ASSERT_NE(handle, nullptr);
        const std::vector<uint8_t> before = Flash();
        std::vector<uint8_t> image = UpdateImage(0x40);
        EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), kImageBytes, 0, nullptr), c.status);
        const std::vector<uint8_t> after = Flash();
        EXPECT_EQ(Range(after, 0, 0x4000), Range(before, 0, 0x4000));
        EXPECT_EQ(Range(after, 0x10000, 0x2000), Range(before, 0x10000, 0x2000));
        TearDown();
        SetUp();
    }
}


// The flash log's lines from `Mark` on.
std::vector<std::string> FlashLogSince(size_t Mark) {
    const std::vector<std::string> log = sim::m701_flash_log("0000:0b:00.0");
    return std::vector<std::string>(log.begin() + static_cast<long>(std::min(Mark, log.size())), log.end());
}

// A DataFlash part with 512-byte pages: a region is erased in 4 KB blocks and programmed page by page through the
// part's buffer, the last page filled with 0xFF past the image; the whole part is erased block by block.
TEST_F(VadreAdapter, DataFlashProgramsPagesAndErasesBlocks) {
    constexpr UINT32 kBytes = 8192 * 512;
    ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 0)", "", "dataflash4m", kBytes, [](std::vector<uint8_t> &F) {
        std::fill(F.begin() + 0x30000, F.begin() + 0x34000, 0x00);
    }));
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0x1F27);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, kBytes);
    EXPECT_EQ(handle->FlashInfo.FlashChipInfo.SmallSectorSize, 512u);

    std::vector<uint8_t> region(600);
    for (size_t i = 0; i < region.size(); ++i) region[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t mark = sim::m701_flash_log("0000:0b:00.0").size();
    ASSERT_EQ(VekWriteFlashRegion(handle, region.data(), 600, 0x30000, nullptr), VEK_SUCCESS);
    EXPECT_EQ(FlashLogSince(mark), (std::vector<std::string>{"flash block erase 0x030000", "flash program 0x030000 512",
                                                             "flash program 0x030200 512"}));
    std::vector<uint8_t> after = Flash();
    EXPECT_EQ(Range(after, 0x30000, 600), region);
    EXPECT_EQ(Range(after, 0x30000 + 600, 0x1000 - 600), std::vector<uint8_t>(0x1000 - 600, 0xFF));
    EXPECT_EQ(after[0x31000], 0x00) << "only the region's block is erased";
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0x30000 + 599, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, region[599]);

    // A region of 0x1001 bytes at 0x31000 takes two blocks.
    ASSERT_EQ(VekEraseFlashRegion(handle, 0x31000, 0x1001), VEK_SUCCESS);
    after = Flash();
    EXPECT_EQ(Range(after, 0x31000, 0x2000), std::vector<uint8_t>(0x2000, 0xFF));
    EXPECT_EQ(after[0x33000], 0x00);
    EXPECT_EQ(Range(after, 0x30000, 600), region);

    mark = sim::m701_flash_log("0000:0b:00.0").size();
    ASSERT_EQ(VekEraseFlashImage(handle), VEK_SUCCESS);
    const std::vector<std::string> erases = FlashLogSince(mark);
    EXPECT_EQ(erases.size(), kBytes / 4096);
    EXPECT_EQ(erases.back(), "flash block erase 0x3FF000");
    EXPECT_EQ(Flash(), std::vector<uint8_t>(kBytes, 0xFF));
    EXPECT_TRUE(sim::m701_log_problems("0000:0b:00.0").empty());
}

// A DataFlash part that comes up with 528-byte pages: the library asks for 512-byte pages from the next power-up
// and meanwhile addresses a byte by page and offset, so single reads find each byte where the flash keeps it,
// across a page end too.
TEST_F(VadreAdapter, DataFlashPageAddressing) {
    constexpr UINT32 kBytes = 8192 * 528;
    ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 0)", "", "dataflash4m528", kBytes, [](std::vector<uint8_t> &F) {
        F[1000] = 0x5A;
        F[526] = 0x11, F[527] = 0x22, F[528] = 0x33, F[529] = 0x44;
    }));
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashChipInfo.SmallSectorSize, 528u);
    const std::vector<std::string> log = sim::m701_flash_log("0000:0b:00.0");
    EXPECT_NE(std::find(log.begin(), log.end(), "flash page size 512 from the next power-up"), log.end());
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 1000, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
    UINT32 dword = 0;
    EXPECT_EQ(VekReadFlash32(handle, 526, &dword), VEK_SUCCESS);
    EXPECT_EQ(dword, 0x44332211u);
    EXPECT_EQ(VekReadFlash8(handle, kBytes / 528 * 512, &byte), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// A part the library's table does not list is identified and sized from its JEDEC id (a DataFlash part by its
// density code, another by its capacity byte) and the flash size is the usable 1 MB; without the table's
// commands and page size nothing is sent to it: reads, programs and erases are refused, none divides by a page
// size of 0, and the part is left as it was.
TEST_F(VadreAdapter, UnlistedPartsAreSizedFromTheirJedecIdAndNeverCommanded) {
    const struct {
        const char *chip;
        UINT32 bytes;
        UINT16 id;
        UINT32 actual;
    } cases[] = {
        {"dataflash256k", 512 * 512, 0x1F23, 0x40000},
        {"paged512k", 0x80000, 0x1F24, 0x80000},
        {"heln1m", 0x100000, 0x7E20, 0x100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chip);
        ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 0)", "", c.chip, c.bytes));
        VEK_ADAPTER_HANDLE handle = Open(0, 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->FlashInfo.FlashId, c.id);
        EXPECT_EQ(handle->FlashInfo.ActualFlashSize, c.actual);
        EXPECT_EQ(handle->FlashInfo.FlashChipInfo.FlashSize, c.actual);
        EXPECT_EQ(handle->FlashInfo.FlashChipInfo.SmallSectorSize, 0u);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, 0x100000u);
        UINT16 id = 0;
        EXPECT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
        EXPECT_EQ(id, c.id);

        const std::vector<uint8_t> before = Flash();
        const size_t mark = sim::m701_flash_log("0000:0b:00.0").size();
        UINT8 byte = 0;
        EXPECT_EQ(VekReadFlash8(handle, 0, &byte), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(VekWriteFlash8(handle, 0, 0x00), VEK_FLASH_CHIP_NOT_SUPPORTED);
        std::vector<UINT8> buffer(0x1000);
        UINT32 length = 0x1000;
        EXPECT_EQ(_VekVadreReadFlashData(handle, 0, buffer.data(), &length, nullptr), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(VekWriteFlashRegion(handle, buffer.data(), 0x1000, 0x30000, nullptr), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(_VekVadreWriteWholeFlash(handle, buffer.data(), 0x1000, 0x30000, nullptr),
                  VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(_VekVadreWriteFlashAtmel(handle, buffer.data(), 1, 0, nullptr), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(VekEraseFlashImage(handle), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(_VekVadreEraseFlashAtmel(handle), VEK_FLASH_CHIP_NOT_SUPPORTED);
        EXPECT_EQ(FlashLogSince(mark), std::vector<std::string>{});
        EXPECT_TRUE(Flash() == before) << "the part is left as it was";
        TearDown();
        SetUp();
    }
}


// A module update writes the module where the device keeps it and refreshes its checksum: the base configuration
// keeps the device's pointers and bank bit whatever the buffer holds; the bank in use, a buffer longer than the
// module and a module the family does not serve are refused with the flash untouched.
TEST_F(VadreAdapter, ModuleUpdatesKeepThePlacementAndTheChecksums) {
    const std::vector<uint8_t> image = UpdateImage(0x40);
    struct Case {
        const char *name;
        VEK_FLASH_MODULES module;
        UINT32 at, size;  // where the module lies in the flash, the buffer's size
        VEK_STATUS status;
        std::vector<std::pair<UINT32, UINT32>> kept;  // byte ranges of the module the update does not take
    };
    const Case cases[] = {
        {"base configuration", VADRE_MODULE_BASE, 0, 4096, VEK_SUCCESS, {{1, 4}, {11, 12}, {13, 16}, {17, 20},
                                                                         {21, 24}, {25, 28}, {126, 128}}},
        {"serial numbers", VADRE_MODULE_SERIAL, 0x1000, 4096, VEK_SUCCESS, {{4094, 4096}}},
        {"switch configuration", VADRE_MODULE_SWITCH_CONFIG, 0x2000, 4096, VEK_SUCCESS, {{4, 6}}},
        {"bank in use", VADRE_MODULE_BANK_A, 0x10000, 0x2000, VEK_FLASH_WRITE_FAILED, {}},
        {"longer than the module", VADRE_MODULE_SERIAL, 0x1000, 0x2000, VEK_FLASH_IMAGE_IS_BAD, {}},
        {"not served", static_cast<VEK_FLASH_MODULES>(22), 0, 4096, VEK_INVALID_PARAMETER, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = Open(0, 0);
        ASSERT_NE(handle, nullptr);
        const std::vector<uint8_t> before = Flash();
        std::vector<uint8_t> buffer(c.size);
        for (UINT32 i = 0; i < c.size; ++i) buffer[i] = static_cast<uint8_t>(0x5C + i * 13 + i / 251);
        if (c.module == VADRE_MODULE_BASE) {
            buffer.assign(image.begin(), image.begin() + 4096);
            buffer[11] |= 1;                                   // bank B
            buffer[13] = 0x03, buffer[14] = 0, buffer[15] = 0;  // serial numbers at 0x30000
        }
        const std::vector<uint8_t> sent = buffer;
        EXPECT_EQ(_VekVadreUpdateFlashModule(handle, c.module, 0, buffer.data(), c.size), c.status);
        const std::vector<uint8_t> after = Flash();
        if (c.status != VEK_SUCCESS) {
            EXPECT_EQ(after, before);
        } else {
            for (UINT32 i = 0; i < c.size; ++i) {
                const bool kept = std::any_of(c.kept.begin(), c.kept.end(),
                                              [i](const std::pair<UINT32, UINT32> &r) { return i >= r.first && i < r.second; });
                if (kept && c.module == VADRE_MODULE_BASE && i != 126 && i != 127) {
                    EXPECT_EQ(after[c.at + i], before[c.at + i]) << "byte " << i;
                } else if (!kept) {
                    EXPECT_EQ(after[c.at + i], sent[i]) << "byte " << i;
                }
            }
            EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
            EXPECT_EQ(Range(after, 0x10000, 0x2000), Range(before, 0x10000, 0x2000));
        }
        for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
        TearDown();
        SetUp();
    }
}

// Verifying "the bank in use" compares the image with bank A while A is in use, and with bank B once an update of
// bank B has switched to it; the first differing byte is reported.
TEST_F(VadreAdapter, VerifyingTheBankInUseFollowsTheSwitch) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image = sim::m701_flash_image(kImageBytes);
    UINT32 fail = 0xFFFFFFFF;
    EXPECT_EQ(_VekVadreVerifyNvmModule(handle, image.data(), kImageBytes, VADRE_MODULE_BANK_AB, &fail, nullptr),
              VEK_SUCCESS);
    image[0x20007] ^= 0xFF;  // bank B, not in use
    EXPECT_EQ(_VekVadreVerifyNvmModule(handle, image.data(), kImageBytes, VADRE_MODULE_BANK_AB, &fail, nullptr),
              VEK_SUCCESS);
    image[0x10005] ^= 0xFF;
    EXPECT_EQ(_VekVadreVerifyNvmModule(handle, image.data(), kImageBytes, VADRE_MODULE_BANK_AB, &fail, nullptr),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 5u);

    ASSERT_EQ(_VekVadreUpdateFlashModule(handle, VADRE_MODULE_BANK_B, 0, &image[0x20000], 0x2000), VEK_SUCCESS);
    EXPECT_FALSE(_VekVadreIsBankAActive(handle));
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekVadreVerifyNvmModule(handle, image.data(), kImageBytes, VADRE_MODULE_BANK_AB, &fail, nullptr),
              VEK_SUCCESS);
    image[0x20007] ^= 0xFF;
    fail = 0xFFFFFFFF;
    EXPECT_EQ(_VekVadreVerifyNvmModule(handle, image.data(), kImageBytes, VADRE_MODULE_BANK_AB, &fail, nullptr),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 7u);
}

// Taking a module out of a whole-flash image: each way the image can fail to hold it.
TEST_F(VadreAdapter, ModulesComeOutOfAnImageOnlyWhole) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char *name;
        VEK_FLASH_MODULES module;
        std::function<void(std::vector<uint8_t> &)> edit;
        UINT32 size;  // of the image passed
        VEK_STATUS status;
        UINT32 at, bytes;  // the module found: its offset in the image and size
    };
    auto put24 = [](std::vector<uint8_t> &I, UINT32 At, UINT32 Value) {
        I[At] = static_cast<uint8_t>(Value >> 16), I[At + 1] = static_cast<uint8_t>(Value >> 8);
        I[At + 2] = static_cast<uint8_t>(Value);
    };
    const Case cases[] = {
        {"base configuration", VADRE_MODULE_BASE, nullptr, kImageBytes, VEK_SUCCESS, 0, 4096},
        {"bank A", VADRE_MODULE_BANK_A, nullptr, kImageBytes, VEK_SUCCESS, 0x10000, 0x2000},
        {"bank B cut at the image's end", VADRE_MODULE_BANK_B,
         [&](std::vector<uint8_t> &I) { put24(I, 25, kImageBytes - 0x1000); }, kImageBytes, VEK_SUCCESS,
         kImageBytes - 0x1000, 0x1000},
        {"image below 4 KB", VADRE_MODULE_BASE, nullptr, 4095, VEK_FLASH_IMAGE_IS_BAD, 0, 0},
        {"size byte 0xFF", VADRE_MODULE_SERIAL, [](std::vector<uint8_t> &I) { I[12] = 0xFF; }, kImageBytes,
         VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED, 0, 0},
        {"size byte 0", VADRE_MODULE_SWITCH_CONFIG, [](std::vector<uint8_t> &I) { I[16] = 0; }, kImageBytes,
         VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED, 0, 0},
        {"pointer 0", VADRE_MODULE_SERIAL, [&](std::vector<uint8_t> &I) { put24(I, 13, 0); }, kImageBytes,
         VEK_FLASH_REGION_EMPTY, 0, 0},
        {"pointer all ones", VADRE_MODULE_BANK_A, [&](std::vector<uint8_t> &I) { put24(I, 21, 0xFFFFFF); },
         kImageBytes, VEK_FLASH_REGION_EMPTY, 0, 0},
        {"module past the image", VADRE_MODULE_SWITCH_CONFIG,
         [&](std::vector<uint8_t> &I) { put24(I, 17, kImageBytes - 0x800); }, kImageBytes, VEK_FLASH_IMAGE_IS_BAD, 0, 0},
        {"bank A past the image", VADRE_MODULE_BANK_A, nullptr, 0x11000, VEK_FLASH_IMAGE_IS_BAD, 0, 0},
        {"not served", static_cast<VEK_FLASH_MODULES>(22), nullptr, kImageBytes, VEK_INVALID_PARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = sim::m701_flash_image(kImageBytes);
        if (c.edit) c.edit(image);
        UINT8 *found = nullptr;
        UINT32 bytes = 0xDEAD;
        EXPECT_EQ(_VekVadreGetModuleFromComboImage(handle, c.module, image.data(), c.size, &found, &bytes), c.status);
        if (c.status == VEK_SUCCESS) {
            EXPECT_EQ(found, image.data() + c.at);
            EXPECT_EQ(bytes, c.bytes);
        } else if (c.status == VEK_FLASH_REGION_EMPTY || c.name == std::string("module past the image")) {
            EXPECT_EQ(bytes, 0u);
        }
    }
    UINT8 *found = nullptr;
    UINT32 bytes = 0;
    EXPECT_EQ(_VekVadreGetModuleFromComboImage(handle, VADRE_MODULE_BASE, nullptr, kImageBytes, &found, &bytes),
              VEK_INVALID_PARAMETER);
}

// Writing a whole image erases the part, programs the image and refreshes the checksums, keeping the device's
// addresses and serial data unless asked to take the image's; a part that cannot be erased gets nothing
// programmed.
TEST_F(VadreAdapter, WholeImageWriteKeepsTheDevicesDataUnlessAsked) {
    const struct {
        UINT32 flags;
        const char *faults;
        VEK_STATUS status;
        bool images_serial;
    } cases[] = {
        {0, "", VEK_SUCCESS, false},
        {0x2, "", VEK_SUCCESS, true},
        {0, R"("flash_stuck_busy": true)", VEK_FLASH_WRITE_FAILED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.faults);
        ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 0)", c.faults));
        VEK_ADAPTER_HANDLE handle = Open(0, 0);
        ASSERT_NE(handle, nullptr);
        const std::vector<uint8_t> before = Flash();
        std::vector<uint8_t> image = UpdateImage(0x60);
        const std::vector<uint8_t> sent = image;
        const size_t mark = sim::m701_flash_log("0000:0b:00.0").size();
        EXPECT_EQ(_VekVadreWriteFlashImageEx(handle, image.data(), kImageBytes, c.flags, nullptr), c.status);
        EXPECT_TRUE(image == sent) << "the caller's image is not changed";
        const std::vector<uint8_t> after = Flash();
        if (c.status != VEK_SUCCESS) {
            for (const std::string &line : FlashLogSince(mark)) EXPECT_EQ(line.find("program"), std::string::npos) << line;
        } else {
            EXPECT_EQ(Range(after, 0x10000, 0x2000), Range(sent, 0x10000, 0x2000));
            EXPECT_EQ(Range(after, 0x20000, 0x2000), Range(sent, 0x20000, 0x2000));
            EXPECT_EQ(after[84], 0x60);
            EXPECT_EQ(Range(after, 0x1008, 72), Range(c.images_serial ? sent : before, 0x1008, 72));
            EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
            EXPECT_EQ(Range(after, kImageBytes, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
            for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
        }
        TearDown();
        SetUp();
    }
}


// The rings refuse what would overrun them: a ring whose bytes do not fit 32 bits, packets of no size, larger than
// a pool buffer or than the buffer they come from, a transmit longer than a pool buffer; a head register outside
// the ring (all ones) counts no free descriptor and walks no buffer.
TEST_F(VadreAdapter, RingsRefuseWhatWouldOverrunThem) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    const UINT32 pool = handle->TxControl.Size;
    ASSERT_GT(pool, 0u);
    std::vector<UINT8> data(pool + 64, 0x5A);
    const struct {
        const char *name;
        std::function<VEK_STATUS()> call;
        VEK_STATUS status;
    } cases[] = {
        {"ring bytes past 32 bits", [&] { return _VekVadreAllocateReceiveResourcesPerQueue(handle, 0x10000000, nullptr, 5); },
         VEK_RESOURCE_ALLOCATION_FAILED},
        {"packet size 0", [&] { UINT32 n = 4; return _VekVadreLoadPackets(handle, 0, data.data(), 1024, 0, &n); },
         VEK_INVALID_PARAMETER},
        {"buffer below the packet", [&] { UINT32 n = 4; return _VekVadreLoadPackets(handle, 0, data.data(), 100, 200, &n); },
         VEK_INVALID_PARAMETER},
        {"packet above a pool buffer",
         [&] { UINT32 n = 1; return _VekVadreLoadPackets(handle, 0, data.data(), pool + 64, pool + 64, &n); },
         VEK_INVALID_PARAMETER},
        {"transmit above a pool buffer", [&] {
             VEK_GENERIC_DESCRIPTOR descriptor{};
             return _VekVadreTransmitDataAndDescriptorOnQueue(handle, 0, data.data(), pool + 1, nullptr, &descriptor);
         }, VEK_INVALID_PARAMETER},
    };
    for (const auto &c : cases) EXPECT_EQ(c.call(), c.status) << c.name;

    handle->TxResourceMethod = VEK_RESOURCE_HEAD_TAIL_MATH;
    UINT32 count = 0xDEAD;
    ASSERT_EQ(_VekVadreGetTransmitDescriptorCountOnQueue(handle, 0, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 31u) << "a fresh ring: all but one";
    sim::m701_poke("0000:0b:00.0", 0x8004, 0xFFFFFFFF);
    count = 0xDEAD;
    ASSERT_EQ(_VekVadreGetTransmitDescriptorCountOnQueue(handle, 0, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
    sim::m701_poke("0000:0b:00.0", 0x8004, 0);
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}


// A VPD without an end (identifier strings of length 0 to the last address) ends the walk at the end of the VPD
// space: no PEP number, the open goes on and the station address comes from the address registers.
TEST_F(VadreAdapter, VpdWithoutAnEndGivesNoPepNumber) {
    ASSERT_NO_FATAL_FAILURE(Load(R"("bar4": true, "pep": 7)", R"("vpd_no_end": true)"));
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    UINT8 pep = 0xEE;
    EXPECT_EQ(_VekVadreReadPepNumber(handle, &pep), VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE);
    EXPECT_EQ(VekGetPepNumber(handle, &pep), VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE);
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), (std::vector<UINT8>{0x02, 0x00, 0x00, 0x00, 0x07, 0x01}));
}


// A confirmed transmit gives its pool buffer back at once and marks its descriptor as holding none, so the
// counting walk over the completed descriptors gives nothing back twice: a buffer taken again since stays taken.
TEST_F(VadreAdapter, ConfirmedTransmitGivesItsBufferBackOnce) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    const UINT32 free_before = _VekGetTransmitBufferCount(handle);
    std::vector<UINT8> frame(64, 0x33);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(_VekVadreTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 64, 100, nullptr), VEK_SUCCESS);
        EXPECT_EQ(_VekGetTransmitBufferCount(handle), free_before) << "frame " << i;
    }
    VADRE_TX_CONTROL_STRUCT tx{};
    ASSERT_EQ(_VekVadreGetTxControlStructureForQueue(handle, 0, &tx), VEK_SUCCESS);
    for (UINT32 i = 0; i < 3; ++i) EXPECT_EQ(tx.BufferIndex[i], 0xFFFFFFFFu) << "descriptor " << i;
    const UINT32 held = _VekGetNextAvailableTransmitBuffer(handle, 0);
    ASSERT_NE(held, VEK_NO_TX_BUFFER);
    UINT32 count = 0;
    ASSERT_EQ(_VekVadreGetTransmitDescriptorCountOnQueue(handle, 0, &count), VEK_SUCCESS);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), free_before - 1) << "the buffer taken stays taken";
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// A stop and start sets the rings up afresh and gives back the pool buffers still attached to sent descriptors that
// no confirm or count gave back: a send before each of 130 stops and starts leaves the pool as it was, and a send
// after them succeeds.
TEST_F(VadreAdapter, StopAndStartGiveBackTheBuffersOfUnconfirmedSends) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    const UINT32 free_before = _VekGetTransmitBufferCount(handle);
    std::vector<UINT8> frame(64, 0x33);
    for (int cycle = 0; cycle < 130; ++cycle) {
        ASSERT_EQ(_VekVadreTransmitDataOnQueue(handle, 0, frame.data(), 64, nullptr), VEK_SUCCESS) << "cycle " << cycle;
        ASSERT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        ASSERT_EQ(_VekVadreSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    }
    EXPECT_EQ(_VekGetTransmitBufferCount(handle), free_before);
    EXPECT_EQ(_VekVadreTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 64, 100, nullptr), VEK_SUCCESS);
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// In push mode the tail register never moves: packets are loaded where the transmit sends from, the next descriptor
// not yet queued, and the free descriptors are counted by their write-back. After three pushed frames, four loaded
// frames (all four fit) are sent, and each frame comes back once through the switch loopback.
TEST_F(VadreAdapter, PushModeSendsThePacketsItLoaded) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0, 0, VEK_INIT_FLAG_TX_RX);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(VekGetLinkSettings(handle, &settings), VEK_SUCCESS);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekSetTxMode(handle, VEK_TX_MODE_PUSH), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    constexpr UINT32 kSize = 64;
    auto frame = [](UINT32 n) {
        std::vector<UINT8> bytes(kSize);
        for (UINT32 i = 0; i < kSize; ++i) bytes[i] = static_cast<UINT8>(n * 16 + i);
        return bytes;
    };
    std::vector<std::vector<UINT8>> sent;
    for (UINT32 n = 0; n < 3; ++n) {
        sent.push_back(frame(n));
        ASSERT_EQ(_VekVadreTransmitDataOnQueue(handle, 0, sent.back().data(), kSize, nullptr), VEK_SUCCESS) << n;
    }
    std::vector<UINT8> loaded;
    for (UINT32 n = 3; n < 7; ++n) {
        sent.push_back(frame(n));
        loaded.insert(loaded.end(), sent.back().begin(), sent.back().end());
    }
    UINT32 count = 4;
    ASSERT_EQ(VekTransmitPackets(handle, 0, loaded.data(), 4 * kSize, kSize, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 4u) << "every descriptor is free by its write-back";
    std::vector<std::vector<UINT8>> received;
    for (;;) {
        std::vector<UINT8> bytes(2048);
        UINT32 length = static_cast<UINT32>(bytes.size()), flags = 0;
        const VEK_STATUS status = _VekVadreReceiveDataOnQueue(handle, 0, bytes.data(), &length, &flags);
        if (status != VEK_SUCCESS) {
            EXPECT_EQ(status, VEK_RESOURCE_IS_UNAVAILABLE);
            break;
        }
        bytes.resize(length);
        received.push_back(bytes);
    }
    EXPECT_EQ(received, sent);
    for (const std::string &problem : sim::m701_log_problems("0000:0b:00.0")) ADD_FAILURE() << problem;
}

// ---- a function's own data path and interrupts: the PF's and VF 0's (four queues of its own)
constexpr const char *kPfAt = "0000:0b:00.0", *kVfAt = "0000:0b:10.0";

struct FunctionCase {
    const char *Name;
    UINT8 Device;
    const char *Location;
    VEK_TX_MODE Mode;
};
void PrintTo(const FunctionCase &C, std::ostream *Out) { *Out << C.Name; }

class VadreFunction : public VadreAdapter, public ::testing::WithParamInterface<FunctionCase> {};

// A frame sent on queue 0 under switch loopback comes back whole on receive queue 0, in either transmit mode. The
// mode is set as the push-mode test sets it: the adapter's mode, a start that changes every queue's mode (which
// stops the queue) and the transmit unit's selection of queue 0 right after it, which must start it again.
TEST_P(VadreFunction, LoopsAFrameBackOnQueueZero) {
    const FunctionCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(c.Device, 0, VEK_INIT_FLAG_TX_RX);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(VekGetLinkSettings(handle, &settings), VEK_SUCCESS);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekSetTxMode(handle, c.Mode), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekVadreSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekVadreGetQueueTxMode(handle, 0), c.Mode);
    EXPECT_TRUE(_VekVadreIsQueueEnabled(handle, 0, TRUE)) << "queue 0 runs again after its mode change";
    std::vector<UINT8> frame(128);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<UINT8>(i * 7 + 1);
    ASSERT_EQ(_VekVadreTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 128, 100, nullptr), VEK_SUCCESS);
    std::vector<UINT8> received(2048, 0);
    UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
    ASSERT_EQ(_VekVadreReceiveDataOnQueue(handle, 0, received.data(), &length, &flags), VEK_SUCCESS);
    ASSERT_EQ(length, 128u);
    received.resize(length);
    EXPECT_EQ(received, frame);
    for (const std::string &problem : sim::m701_log_problems(c.Location)) ADD_FAILURE() << problem;
}

// Writing the interrupt trigger of an unmasked vector, MSI-X on, sends its message; a masked vector sends nothing.
class VadreFunctionInterrupt : public VadreFunction {};
TEST_P(VadreFunctionInterrupt, TriggerSendsTheVectorsMessage) {
    const FunctionCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(c.Device, 0, VEK_INIT_FLAG_TX_RX);
    ASSERT_NE(handle, nullptr);
    UINT32 mask = 0, table = 0, offset = 0;
    VEK_PHYSICAL_ADDRESS address = 0;
    BOOLEAN present = FALSE;
    ASSERT_EQ(VekGetMsiXCapabilities(handle, &mask, &address, &table, &offset, &present), VEK_SUCCESS);
    ASSERT_TRUE(present);
    const VEK_DEVICE_LOCATION at = _VekMakePciLocation(0, 0x0B, c.Device, 0);
    ASSERT_EQ(VekWritePciConfig32(at, offset / 4, 0x80000000u), VEK_SUCCESS);
    VEK_PHYSICAL_ADDRESS physical = 0;
    auto *word = static_cast<UINT32 *>(_VekAllocateDeviceDmaMemory(handle, 4, 4, &physical, __FILE__, __LINE__));
    ASSERT_NE(word, nullptr);
    for (const UINT32 control : {0u, 1u}) {
        SCOPED_TRACE(control == 0 ? "unmasked" : "masked");
        const UINT32 zero = 0;
        VekUtoKMemcpy(word, &zero, 4);
        const UINT32 vector = 3, entry = 0x11000 + 4 * vector;
        ASSERT_EQ(VekWriteMacRegister32(handle, entry, static_cast<UINT32>(physical)), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, entry + 1, static_cast<UINT32>(physical >> 32)), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, entry + 2, 0x5EC70A11), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, entry + 3, control), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x12400 + vector, 0x90000000), VEK_SUCCESS);
        UINT32 seen = 0;
        VekKtoUMemcpy(&seen, word, 4);
        EXPECT_EQ(seen, control == 0 ? 0x5EC70A11u : 0u);
    }
    _VekFreeDeviceDmaMemory(handle, word, __FILE__, __LINE__);
    for (const std::string &problem : sim::m701_log_problems(c.Location)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Functions, VadreFunction,
                         ::testing::Values(FunctionCase{"PfPull", 0, kPfAt, VEK_TX_MODE_PULL},
                                           FunctionCase{"PfPush", 0, kPfAt, VEK_TX_MODE_PUSH},
                                           FunctionCase{"VfPull", 0x10, kVfAt, VEK_TX_MODE_PULL},
                                           FunctionCase{"VfPush", 0x10, kVfAt, VEK_TX_MODE_PUSH}),
                         [](const ::testing::TestParamInfo<FunctionCase> &Info) { return std::string(Info.param.Name); });
INSTANTIATE_TEST_SUITE_P(Functions, VadreFunctionInterrupt,
                         ::testing::Values(FunctionCase{"Pf", 0, kPfAt, VEK_TX_MODE_PULL},
                                           FunctionCase{"Vf", 0x10, kVfAt, VEK_TX_MODE_PULL}),
                         [](const ::testing::TestParamInfo<FunctionCase> &Info) { return std::string(Info.param.Name); });

// A VF's queues past its own four read all ones: they run nothing, so stopping its units and freeing its transmit
// resources pass them at once and succeed, instead of waiting out the disable on each of them.
TEST_F(VadreAdapter, AVfsMissingQueuesCountAsStopped) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0x10, 0, VEK_INIT_FLAG_TX_RX);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(_VekVadreIsQueueEnabled(handle, 3, TRUE));
    EXPECT_FALSE(_VekVadreIsQueueEnabled(handle, 4, TRUE));
    EXPECT_FALSE(_VekVadreIsQueueEnabled(handle, 127, FALSE));
    EXPECT_EQ(_VekVadreDisableQueue(handle, 100, VADRE_QUEUE_TX), VEK_SUCCESS);
    const uint64_t from = sim::now_ns();
    EXPECT_EQ(_VekVadreSetTransmitUnit(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(_VekVadreSetReceiveUnit(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS);
    EXPECT_LT(sim::now_ns() - from, 1'000'000'000u) << "virtual ns to stop the units and free the rings";
    EXPECT_FALSE(_VekVadreIsQueueEnabled(handle, 0, TRUE));
}

// A transmit mode change stops its running queue and is done once the queue has stopped: a selection right after it
// starts the queue again in the new mode.
TEST_F(VadreAdapter, ATransmitModeChangeEndsWithItsQueueStopped) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open(0x10, 0, VEK_INIT_FLAG_TX_RX);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_TRUE(_VekVadreIsQueueEnabled(handle, 1, TRUE));
    ASSERT_EQ(_VekVadreSetQueueTxMode(handle, 1, VEK_TX_MODE_PUSH), VEK_SUCCESS);
    EXPECT_FALSE(_VekVadreIsQueueEnabled(handle, 1, TRUE));
    ASSERT_EQ(_VekVadreSetCurrentTxQueue(handle, 1), VEK_SUCCESS);
    VekDelayMicroseconds(10);
    EXPECT_TRUE(_VekVadreIsQueueEnabled(handle, 1, TRUE));
    EXPECT_EQ(_VekVadreGetQueueTxMode(handle, 1), VEK_TX_MODE_PUSH);
    for (const std::string &problem : sim::m701_log_problems(kVfAt)) ADD_FAILURE() << problem;
}

}  // namespace

}  // namespace module6_vadre_adapter_test
