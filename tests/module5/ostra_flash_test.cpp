// Adapter module 5's flash on the simulated 40 Gb cards with a whole flash image: the module map on the device
// and in a combo image, reads of every size and of modules across 4 KB boundaries, the blank NVM's window,
// byte-program pair, sectors, whole-image write with the device's MAC addresses carried over, and the faults
// mended in those paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "ostra_card_fixture.h"
#include "ostra_flashmap.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "filebytes.h"

namespace module5_ostra_flash_test {

namespace {

using ostracard::kPort0;

struct Card {
    const char *model = "m502";
    const char *device = "0x5C28";
    const char *revision = "00";
    std::string faults;        // body of the "faults" object
    std::string chip;          // the "flash" part; empty: the model's default
    const char *bar = "0x800000";
    bool driverless = false;   // the library without its kernel driver, the NVM through the OS network driver
    UINT32 shadow_words = 2048;
    UINT32 init_flags = 0x60000000;  // flash and EEPROM access; bit 31 adds the transmit and receive set-up
    std::string keys;  // more keys of the function (each followed by ", ")
};

class OstraFlash : public ostracard::OstraCard {
  protected:
    // One function of `card` on `flash` (its shadow RAM loaded from the valid bank); opened with flash and
    // EEPROM access. Null when it did not open.
    VEK_ADAPTER_HANDLE Open(const Card &card, const std::vector<uint8_t> &flash) {
        flash_ = flash;
        WriteNvm(std::vector<uint16_t>(card.shadow_words, 0xFFFF), "ostra-flash");
        const std::string image = dir_ + "/flash.bin";
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
        image_ = image;
        sim::load_machine(std::string(card.driverless ? R"({"driver": "absent", )" : "{") +
                          R"("functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")" +
                          card.device + R"(", "revision": ")" + card.revision + R"(", "model": ")" + card.model +
                          R"(", "nvm": ")" + nvm_ + R"(", "flash": {"image": ")" + image + "\"" +
                          (card.chip.empty() ? "" : R"(, "chip": ")" + card.chip + "\"") +
                          R"(}, )" + (card.driverless ? R"("os_driver": "ostra", "netdev": "eth4", )" : "") + card.keys +
                          R"("bars": [{"type": "mem32", "size": ")" + card.bar +
                          R"("}, {"type": "mem32", "size": "0x8000"}], "faults": {)" + card.faults + "}}]}");
        Connect(card.driverless);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, card.init_flags), VEK_SUCCESS);
        sim::m502_clear_log(kPort0);
        return handle;
    }
    std::vector<uint8_t> Flash() const {
        return testsupport::ReadFileAs(image_);
    }
    static UINT16 Word(const std::vector<uint8_t> &bytes, UINT32 at) {
        return static_cast<UINT16>(bytes[at] | bytes[at + 1] << 8);
    }

    // Word 0x3F of bank 0 seals the whole 64 KB bank (the blank NVM's rule: the VPD and PCIe ALT modules left out).
    static bool BankSealed(const std::vector<uint8_t> &bytes) {
        std::vector<uint16_t> words(0x8000);
        for (UINT32 w = 0; w < words.size(); ++w) words[w] = Word(bytes, 2 * w);
        UINT16 sum = 0;
        for (UINT32 w = 0; w < words.size(); ++w)
            if (w != 0x3F && !(w >= words[0x2F] && w < words[0x2F] + 512u) &&
                !(w >= words[0x3E] && w < words[0x3E] + 512u))
                sum = static_cast<UINT16>(sum + words[w]);
        return static_cast<UINT16>(sum + words[0x3F]) == 0xBABA;
    }

    std::string image_;
    std::vector<uint8_t> flash_;
};

// ---- The module map ---------------------------------------------------------------------------------------------

constexpr UINT32 kUnchanged = 0xDEAD;
struct ModuleCase {
    UINT32 module;
    bool supported;
    UINT8 pointer;
    UINT32 size;
    UINT32 offset;  // kUnchanged: a word pointer leaves the caller's value
};

void ExpectModules(VEK_ADAPTER_HANDLE handle, const std::vector<ModuleCase> &cases, const char *what) {
    for (const ModuleCase &c : cases) {
        const auto module = static_cast<VEK_FLASH_MODULES>(c.module);
        SCOPED_TRACE(std::string(what) + " module " + std::to_string(c.module));
        EXPECT_EQ(VekIsFlashModuleSupported(handle, module), c.supported ? TRUE : FALSE);
        UINT8 pointer = 0xEE;
        UINT32 size = 0, offset = kUnchanged;
        if (!c.supported) {
            EXPECT_EQ(VekGetFlashModulePointerOffset(handle, module, &pointer), 1u);
            EXPECT_EQ(VekGetFlashModuleOffset(handle, module, &offset), 1u);
            continue;
        }
        ASSERT_EQ(VekGetFlashModulePointerOffset(handle, module, &pointer), VEK_SUCCESS);
        EXPECT_EQ(pointer, c.pointer);
        ASSERT_EQ(VekGetFlashModuleSize(handle, module, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(VekGetFlashModuleOffset(handle, module, &offset), VEK_SUCCESS);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST_F(OstraFlash, ModuleMapOfTheFirstGenerationFollowsTheTable) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    ExpectModules(handle,
                  {{0, true, 0, 0x10000, 0},          {1, true, 0x03, 0x2000, kUnchanged},
                   {2, true, 0x04, 0x2000, kUnchanged}, {3, true, 0x09, 0x2000, kUnchanged},
                   {4, false, 0, 0, 0},                {5, true, 0x0E, 0x2000, kUnchanged},
                   {6, true, 0x0F, 0x2000, kUnchanged}, {7, true, 0x05, 0x122000, 0x20000},
                   {8, false, 0, 0, 0},                {9, true, 0x4F, 0x20000, 0x3C0000},
                   {10, false, 0, 0, 0},               {11, true, 0x3D, 0x2000, kUnchanged},
                   {12, true, 0x4D, 0x20000, 0x3E0000}, {13, false, 0, 0, 0},
                   {15, true, 0x0B, 0x122000, 0x150000}, {24, true, 0x40, 0x100000, 0x280000},
                   {25, true, 0x46, 0x10000, 0x100000}, {26, true, 0x44, 0x20000, 0x110000},
                   {27, true, 0x42, 0x8000, 0x130000},  {28, false, 0, 0, 0}},
                  "m502");
    EXPECT_TRUE(_VekOstraIsFlashModuleSigned(handle, VEK_OSTRA_MODULE_PCIE_ANALOG));
    EXPECT_FALSE(_VekOstraIsFlashModuleSigned(handle, VEK_OSTRA_MODULE_EMP_GLOBAL));
    VEK_FLASH_MODULES fpa = VEK_FLASH_MODULE_COUNT;
    EXPECT_EQ(_VekOstraGetFlashModuleFpa(handle, VEK_OSTRA_MODULE_PHY_FW, &fpa), VEK_SUCCESS);
    EXPECT_EQ(fpa, VEK_OSTRA_MODULE_3RD_FREE_AREA);
    ExpectCleanLog();
}

// With neither basic bank valid there is no Shadow RAM module: its offset is refused and the caller's value kept.
TEST_F(OstraFlash, NeitherBankValidGivesNoShadowRamOffset) {
    std::vector<uint8_t> flash = sim::m502_flash_image();
    ASSERT_EQ(flash[0] & 0xC0, 0x40);
    ASSERT_NE(flash[0x10000] & 0xC0, 0x40);
    VEK_ADAPTER_HANDLE handle = Open({}, flash);
    ASSERT_NE(handle, nullptr);
    UINT32 offset = kUnchanged;
    ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_FLASH_MODULE_SHADOW_RAM, &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 0u);
    // Bank 0's control word made invalid through the firmware (a card without a valid bank at power-up opens
    // blank, without the module calls); bank 1's is not valid either.
    UINT16 control = 0;
    ASSERT_EQ(VekReadEeprom16(handle, 0, &control), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle, 0, static_cast<UINT16>((control & ~0xC0u) | 0x80)), VEK_SUCCESS);
    ASSERT_EQ(Flash()[0] & 0xC0, 0x80);
    offset = kUnchanged;
    EXPECT_EQ(VekGetFlashModuleOffset(handle, VEK_FLASH_MODULE_SHADOW_RAM, &offset), 0xC5DA2010);
    EXPECT_EQ(offset, kUnchanged);
}

TEST_F(OstraFlash, PhyFirmwareAndMetadataDependOnDeviceAndFirmwareVersion) {
    sim::FlashLayout old_firmware;
    old_firmware.emp_version = 0x00040015;  // not above 0x40015: no ANVM metadata
    Card other{};
    other.device = "0x5C29";
    VEK_ADAPTER_HANDLE handle = Open(other, sim::m502_flash_image(old_firmware));
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(VekIsFlashModuleSupported(handle, VEK_OSTRA_MODULE_PHY_FW));
    EXPECT_FALSE(VekIsFlashModuleSupported(handle, VEK_OSTRA_MODULE_CONFIGURATION_METADATA));
}

TEST_F(OstraFlash, SocVariantPeSettingsAndActivityListFollowRevisionAndMapVersion) {
    for (const auto &[map, pointer] : {std::pair<UINT16, UINT8>{0x1025, 0x53}, {0x1024, 0x3D}}) {
        sim::FlashLayout layout;
        layout.shadow.map_version = map;
        Card soc{};
        soc.model = "m503";
        soc.device = "0x5D41";
        soc.revision = "01";
        VEK_ADAPTER_HANDLE handle = Open(soc, sim::m502_flash_image(layout));
        ASSERT_NE(handle, nullptr);
        const bool newer = map == 0x1025;
        ExpectModules(handle,
                      {{1, false, 0, 0, 0}, {8, true, 0x0C, 0x138000, 0x280000}, {9, false, 0, 0, 0},
                       {10, true, pointer, 0x2000, kUnchanged}, {11, newer, 0x3D, 0x2000, kUnchanged},
                       {15, true, 0x0B, 0x138000, 0x150000}},
                      newer ? "map 0x1025" : "map 0x1024");
        VekReleaseAdapter(handle);
    }
}

TEST_F(OstraFlash, FlatNvmCarriesOnlyShadowRamOptionRomAndWholeNvm) {
    sim::FlashLayout layout;
    layout.shadow.structure_version = 0x4001;
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image(layout));
    ASSERT_NE(handle, nullptr);
    ExpectModules(handle,
                  {{0, true, 1, 0x10000, 0}, {3, false, 0, 0, 0}, {7, true, 0x44, 0xAF000, 0x110000},
                   {24, false, 0, 0, 0}},
                  "flat");
    UINT8 pointer = 0;
    EXPECT_EQ(VekGetFlashModulePointerOffset(handle, VEK_OSTRA_MODULE_NVM, &pointer), VEK_SUCCESS);
    EXPECT_EQ(pointer, 0x42);
}

TEST_F(OstraFlash, ComboImageFindsModulesInEitherBankAndRefusesOffsetsOutsideIt) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    sim::FlashLayout second;
    second.bank = 1;
    std::vector<uint8_t> combo = sim::m502_flash_image(second);
    combo[0] = 0x81;  // bits 7:6 = 10: the first bank is not valid
    UINT8 *start = nullptr;
    UINT32 bytes = 0;
    ASSERT_EQ(VekGetModuleFromComboImage(handle, VEK_FLASH_MODULE_SHADOW_RAM, combo.data(),
                                         static_cast<UINT32>(combo.size()), &start, &bytes), VEK_SUCCESS);
    EXPECT_EQ(start - combo.data(), 0x10000);
    EXPECT_EQ(bytes, 0x10000u);
    // A word pointer counts from the image's start; a sector pointer in 4 KB units.
    ASSERT_EQ(VekGetModuleFromComboImage(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, combo.data(),
                                         static_cast<UINT32>(combo.size()), &start, &bytes), VEK_SUCCESS);
    EXPECT_EQ(start - combo.data(), 0x6000);
    ASSERT_EQ(VekGetModuleFromComboImage(handle, VEK_OSTRA_MODULE_EMP_IMAGE, combo.data(),
                                         static_cast<UINT32>(combo.size()), &start, &bytes), VEK_SUCCESS);
    EXPECT_EQ(start - combo.data(), 0x150000);
    EXPECT_EQ(bytes, 0x122000u);
    // A module that does not fit the image, a pointer past it, and no valid bank.
    EXPECT_EQ(VekGetModuleFromComboImage(handle, VEK_OSTRA_MODULE_EMP_IMAGE, combo.data(), 0x200000, &start, &bytes), 1u);
    EXPECT_EQ(VekGetModuleFromComboImage(handle, VEK_OSTRA_MODULE_PHY_FW, combo.data(), 0x200000, &start, &bytes), 1u);
    combo[0x10000] = 0xFF;
    EXPECT_EQ(VekGetModuleFromComboImage(handle, VEK_FLASH_MODULE_SHADOW_RAM, combo.data(),
                                         static_cast<UINT32>(combo.size()), &start, &bytes), VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(VekGetModuleFromComboImage(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, combo.data(), 1, &start, &bytes),
              VEK_FLASH_IMAGE_IS_BAD);
}

// ---- Reads ----------------------------------------------------------------------------------------------------------

TEST_F(OstraFlash, ReadsOfEverySizeAndModuleReadsEqualTheFile) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    for (UINT32 at : {0u, 0x7Eu, 0x5FFFu, 0x150000u + 966}) {
        UINT8 b = 0;
        UINT16 w = 0;
        UINT32 d = 0;
        ASSERT_EQ(VekReadFlash8(handle, at, &b), VEK_SUCCESS);
        ASSERT_EQ(VekReadFlash16(handle, at, &w), VEK_SUCCESS);
        ASSERT_EQ(VekReadFlash32(handle, at, &d), VEK_SUCCESS);
        EXPECT_EQ(b, flash_[at]) << at;
        EXPECT_EQ(w, Word(flash_, at)) << at;
        EXPECT_EQ(d, Word(flash_, at) | static_cast<UINT32>(Word(flash_, at + 2)) << 16) << at;
    }
    // Across 4 KB boundaries: three pieces, the last-command flag on the last only.
    std::vector<UINT8> piece(0x1100);
    ASSERT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, 0xF00, piece.data(), 0x1100), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), flash_.begin() + 0x6000 + 0xF00));
    ASSERT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, 0x100, piece.data(), 0x1000), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 0x1000, flash_.begin() + 0x20100));
    UINT8 checksum[2] = {};
    ASSERT_EQ(VekReadFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0x7E, checksum, 2), VEK_SUCCESS);
    EXPECT_EQ(checksum[0] | checksum[1] << 8, Word(flash_, 0x7E));
    EXPECT_EQ(Log("nvm read module 0x09 0x000F00 256").size(), 1u);
    EXPECT_EQ(Log("nvm read module 0x09 0x001000 4096").size(), 1u);
    // Past the module: nothing read; overlapping its end: refused.
    EXPECT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, 0x2000, piece.data(), 4), VEK_SUCCESS);
    EXPECT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, 0x1FFE, piece.data(), 4), 1u);
    ExpectCleanLog();
}

// The module calls work inside the flash ownership their caller holds, of either kind, and leave it held with the
// firmware's NVM lock.
TEST_F(OstraFlash, ACallersOwnershipStaysHeldThroughTheModuleCalls) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    ExpectCallersOwnershipKept(
        handle, {
                    {"read module across 4 KB",
                     [](VEK_ADAPTER_HANDLE h) {
                         std::vector<UINT8> piece(0x1100);
                         return VekReadFlashModule(h, VEK_OSTRA_MODULE_EMP_GLOBAL, 0xF00, piece.data(), 0x1100);
                     }},
                    {"update module (read, erase, write)",
                     [](VEK_ADAPTER_HANDLE h) {
                         std::array<UINT8, 16> data{};
                         data.fill(0x5A);
                         return VekUpdateFlashModule(h, VEK_OSTRA_MODULE_PHY_ANALOG, 0, data.data(),
                                                     static_cast<UINT32>(data.size()));
                     }},
                });
    ExpectCleanLog();
}

// Verification compares the flash byte by byte with the caller's image and names the first byte that differs.
TEST_F(OstraFlash, VerifyComparesWithTheFlashAndNamesTheFirstDifference) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    std::vector<UINT8> image(flash_.begin(), flash_.begin() + 0x8000);
    UINT32 fail = 0xFFFFFFFF;
    EXPECT_EQ(VekVerifyFlash(handle, 0, image.data(), static_cast<UINT32>(image.size()), &fail, nullptr), VEK_SUCCESS);
    image[0x5FFF] ^= 0x5A;
    image[0x7000] ^= 0x01;
    EXPECT_EQ(VekVerifyFlash(handle, 0, image.data(), static_cast<UINT32>(image.size()), &fail, nullptr),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(fail, 0x5FFFu);
    ExpectCleanLog();
}

TEST_F(OstraFlash, NormalModeReadUnderTheCallersOwnershipKeepsIt) {
    Card hidden{};
    hidden.faults = "\"flash_hidden\": true";
    VEK_ADAPTER_HANDLE handle = Open(hidden, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    UINT16 value = 0;
    ASSERT_EQ(VekReadFlash16(handle, 0x7E, &value), VEK_SUCCESS);  // ownership taken and given back
    EXPECT_EQ(value, Word(flash_, 0x7E));
    ASSERT_EQ(VekAcquireFlashOwnership(handle, FALSE), VEK_SUCCESS);
    value = 0;
    EXPECT_EQ(VekReadFlash16(handle, 0x6000, &value), VEK_SUCCESS);
    EXPECT_EQ(value, Word(flash_, 0x6000));
    EXPECT_TRUE(handle->FlashInfo.FlashReadOwnership);
    EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("release resource 1").size(), 2u);
    ExpectCleanLog();
}

// ---- The blank NVM ------------------------------------------------------------------------------------------------

TEST_F(OstraFlash, BlankPinsIdentifyThePartAndAnEightMegabyteWindowShrinksToIt) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    blank.bar = "0x1000000";  // an 8 MB window at 8 MB
    VEK_ADAPTER_HANDLE handle = Open(blank, std::vector<uint8_t>(0x400000, 0xFF));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x400000u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x400000u);
    UINT32 control = 0;
    VekReadMacRegister32(handle, OSTRA_REG_FLASH_BAR_CTL, &control);
    EXPECT_EQ(control & 0x1C0, 0x180u);
    EXPECT_EQ(handle->FlashInfo.FlashAddress, handle->HardwarePhysicalAddress + 0x400000);
    // 0xA1B2 at 0x100 is B2 A1 through the window, and through the byte-program pair in debug mode.
    ASSERT_EQ(VekWriteFlash16(handle, 0x100, 0xA1B2), VEK_SUCCESS);
    EXPECT_EQ(Flash()[0x100], 0xB2);
    EXPECT_EQ(Flash()[0x101], 0xA1);
    EXPECT_EQ(Log("window program").size(), 2u);
    ExpectCleanLog();
}

TEST_F(OstraFlash, DebugModeProgramsThroughTheBytePairAndNormalModeRefuses) {
    Card debug{};
    debug.faults = "\"debug_mode\": true";
    VEK_ADAPTER_HANDLE handle = Open(debug, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteFlash32(handle, 0x1F0000, 0x0403A1B2), VEK_SUCCESS);
    const std::vector<uint8_t> after = Flash();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x1F0000, after.begin() + 0x1F0004), (std::vector<uint8_t>{0xB2, 0xA1, 3, 4}));
    EXPECT_EQ(Log("flash_ctl program").size(), 4u);
    ExpectCleanLog();
    VekReleaseAdapter(handle);
    handle = Open({}, sim::m502_flash_image());
    EXPECT_EQ(VekWriteFlash16(handle, 0x100, 0xA1B2), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(_VekOstraEmpWriteFlash8(handle, 0x100, 0x12), VEK_FLASH_WRITE_FAILED);
    EXPECT_EQ(Log("violation byte program").size(), 1u);
}

// The blank card on a 2 MB part holding a written image whose device MACs are `macs`.
sim::FlashLayout SmallLayout(uint8_t mac_byte) {
    sim::FlashLayout layout;
    layout.size = 0x200000;
    layout.modules.resize(7);  // the modules inside the bank only
    layout.shadow.lan_macs = {{{0x02, 0xA7, 0xE5, 0x40, mac_byte, 0x10}}, {{0x02, 0xA7, 0xE5, 0x40, mac_byte, 0x11}}};
    layout.shadow.port_macs = {{{0x02, 0xA7, 0xE5, 0x40, mac_byte, 0x20}}, {{0x02, 0xA7, 0xE5, 0x40, mac_byte, 0x21}}};
    return layout;
}

TEST_F(OstraFlash, BlankImageWriteKeepsTheDeviceMacsAndSealsTheChecksum) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    blank.chip = "capacity2m";
    VEK_ADAPTER_HANDLE handle = Open(blank, sim::m502_flash_image(SmallLayout(0x01)));
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image = sim::m502_flash_image(SmallLayout(0x77));
    image.resize(0x20000);
    ASSERT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    const std::vector<uint8_t> after = Flash();
    const std::vector<uint8_t> device = sim::m502_flash_image(SmallLayout(0x01));
    // Every word of the shadow RAM as the device had it (MACs kept), the bank sealed anew.
    for (UINT32 at = 0; at < 0x1000; at += 2) {
        if (at == 0x7E) continue;
        EXPECT_EQ(Word(after, at), Word(device, at)) << at;
    }
    EXPECT_NE(Word(image, (sim::M502_LAN_TABLE + 2) * 2), Word(device, (sim::M502_LAN_TABLE + 2) * 2));  // other MACs in the image
    EXPECT_TRUE(BankSealed(after));
    EXPECT_TRUE(std::all_of(after.begin() + 0x20000, after.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Log("fla erase 0x000000 2097152").size(), 1u);
    ExpectCleanLog();
}

TEST_F(OstraFlash, BlankChecksumUpdateRewritesOnlyItsSectorAndBothBanksValidIsRefused) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    blank.chip = "capacity2m";
    sim::FlashLayout layout = SmallLayout(0x01);
    layout.shadow.seal = false;
    VEK_ADAPTER_HANDLE handle = Open(blank, sim::m502_flash_image(layout));
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_FALSE(BankSealed(sim::m502_flash_image(layout)));
    EXPECT_TRUE(BankSealed(Flash()));
    EXPECT_EQ(Log("fla erase").size(), 1u);
    EXPECT_EQ(Log("fla erase 0x000000 4096").size(), 1u);
    VekReleaseAdapter(handle);

    layout.both_banks_valid = true;
    handle = Open(blank, sim::m502_flash_image(layout));
    UINT32 bank = 0;
    EXPECT_EQ(_VekOstraBlankFlashGetShadowRamPointer(handle, &bank), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
}

// A sector past the part is refused before anything is read, erased or written: FLA's erase keeps 11 bits of the
// sector number, so sector 0x820 of a 2 MB part would erase sector 0x20. The immediate-field write refuses a module
// pointer, or a module size, that runs past the part before it reads there; its module lies at 128 KB, where a
// wrapped address would find it.
TEST_F(OstraFlash, SectorsAndImmediateFieldsPastThePartAreRefused) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    blank.chip = "capacity2m";
    std::vector<uint8_t> before = sim::m502_flash_image(SmallLayout(0x01));
    const uint8_t module[6] = {2, 0, 60, 0, 0x34, 0x12};  // two words: field 60 = 0x1234
    std::copy(module, module + 6, before.begin() + 0x20000);
    VEK_ADAPTER_HANDLE handle = Open(blank, before);
    ASSERT_NE(handle, nullptr);
    struct Case {
        UINT32 sector;
        bool inside;
    };
    std::vector<uint8_t> sector(0x1000, 0xFF);
    for (const Case c : {Case{0x1FF, true}, Case{0x200, false}, Case{0x820, false}, Case{0x100000, false}}) {
        SCOPED_TRACE(c.sector);
        sim::m502_clear_log(kPort0);
        UINT32 length = 0x1000;
        EXPECT_EQ(_VekOstraBlankFlashReadSector(handle, c.sector, sector.data(), &length) == VEK_SUCCESS, c.inside);
        EXPECT_EQ(_VekOstraBlankFlashEraseSector(handle, c.sector) == VEK_SUCCESS, c.inside);
        EXPECT_EQ(_VekOstraBlankFlashWriteSector(handle, c.sector, sector.data(), 0x1000) == VEK_SUCCESS, c.inside);
        EXPECT_EQ(Log("fla erase").size(), c.inside ? 2u : 0u);
        ExpectCleanLog();
    }
    EXPECT_EQ(Flash(), before);  // the last sector was erased already
    // 0x81FF: a module in the part's last sector whose size runs 4 KB past its end.
    for (const UINT16 pointer : {0x8820, 0x8200, 0x81FF}) {
        SCOPED_TRACE(pointer);
        std::vector<uint8_t> image = before;
        image[0x4E * 2] = static_cast<uint8_t>(pointer);
        image[0x4E * 2 + 1] = static_cast<uint8_t>(pointer >> 8);
        image[0x1FF000] = 0x00;
        image[0x1FF001] = 0x10;
        VekReleaseAdapter(handle);
        handle = Open(blank, image);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(_VekOstraBlankFlashWriteImmediateField(handle, 60, 0xBEEF), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        EXPECT_TRUE(Log("fla erase").empty());
        ExpectCleanLog();
        EXPECT_EQ(Flash(), image);
    }
}

// ---- The system-on-chip's SPI controller ------------------------------------------------------------------------

Card Soc(const char *faults, const char *chip = "") {
    Card soc{};
    soc.model = "m503";
    soc.device = "0x5D41";
    soc.revision = "01";
    soc.faults = faults;
    soc.chip = chip;
    soc.bar = "0x1000000";  // an 8 MB window
    return soc;
}

TEST_F(OstraFlash, SocControllerFindsASixMegabytePartAndReadsWholeDwords) {
    // Blank: the size is found at open by eleven probes, 4 MB, 6 MB, 5 MB, 5.5 MB and on.
    VEK_ADAPTER_HANDLE handle = Open(Soc("\"blank_nvm\": true", "sector6m"), std::vector<uint8_t>(0x600000, 0xFF));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x600000u);
    UINT32 size = 0;
    ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x600000u);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0xFEFE);
    UINT8 bytes[64] = {};
    ASSERT_EQ(_VekTdnReadFlash(handle, 0x100, bytes, 8), VEK_SUCCESS);
    ASSERT_EQ(_VekTdnReadFlash(handle, 0x5FFFFC, bytes, 4), VEK_SUCCESS);
    EXPECT_EQ(Log("spi read 0x000100 8 command 0x80000203").size(), 1u);
    EXPECT_EQ(Log("spi read 0x5FFFFC 4 command 0x80000103").size(), 1u);
    // Lengths the ports cannot move whole: refused before the controller is touched.
    sim::m502_clear_log(kPort0);
    for (UINT8 length : {0, 3, 6, 68, 255}) EXPECT_EQ(_VekTdnReadFlash(handle, 0, bytes, length), 1u) << int{length};
    EXPECT_EQ(_VekTdnWriteFlash(handle, 0, bytes, 65), 1u);
    UINT32 found = 0;
    ASSERT_EQ(_VekTdnDiscoverFlashSize(handle, &found), VEK_SUCCESS);
    EXPECT_EQ(found, 0x600000u);
    const std::vector<std::string> probes = Log("spi read");
    ASSERT_EQ(probes.size(), 11u);
    EXPECT_NE(probes[0].find("0x400000"), std::string::npos);
    EXPECT_NE(probes[1].find("0x600000"), std::string::npos);
    EXPECT_NE(probes[2].find("0x500000"), std::string::npos);
    EXPECT_NE(probes[3].find("0x580000"), std::string::npos);
    EXPECT_NE(probes[10].find("0x5FF000"), std::string::npos);
    ExpectCleanLog();
    VekReleaseAdapter(handle);

    // Debug mode: the window's 8 MB until the size is asked for, then the part's 6 MB, the window mapped anew.
    sim::FlashLayout layout;
    layout.size = 0x600000;
    handle = Open(Soc("\"debug_mode\": true", "sector6m"), sim::m502_flash_image(layout));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x800000u);
    ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x600000u);
    EXPECT_TRUE(_VekOstraInterface(handle)->IsDebugModeFlashSizeValid);
    EXPECT_NE(handle->FlashInfo.MappedFlashAddress, nullptr);
    // Erase and program through the controller in debug mode too.
    std::vector<UINT8> sector(4096);
    for (UINT32 i = 0; i < sector.size(); ++i) sector[i] = static_cast<UINT8>(i * 3);
    ASSERT_EQ(_VekTdnWriteFlashSector(handle, 0x5FF, sector.data(), 4096), VEK_SUCCESS);
    const std::vector<uint8_t> part = Flash();
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), part.begin() + 0x5FF000));
    EXPECT_EQ(Log("spi erase 0x5FF000 4096").size(), 1u);
    EXPECT_EQ(Log("spi program 0x5FF").size(), 64u);
    UINT32 dword = 0, expected = 0;
    ASSERT_EQ(VekReadFlash32(handle, 0x150000 + 966, &dword), VEK_SUCCESS);
    std::memcpy(&expected, flash_.data() + 0x150000 + 966, 4);
    EXPECT_EQ(dword, expected);
    ExpectCleanLog();
}

// The controller's image write works inside the flash ownership its caller holds: a caller's read ownership is held
// again afterwards, and no write ownership is left behind.
TEST_F(OstraFlash, SocImageWriteLeavesTheCallersReadOwnershipHeld) {
    std::vector<uint8_t> image = sim::m502_flash_image(SmallLayout(0x77));
    image.resize(0x10000);
    VEK_ADAPTER_HANDLE handle = Open(Soc("\"blank_nvm\": true", "capacity2m"), std::vector<uint8_t>(0x200000, 0xFF));
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAcquireFlashOwnership(handle, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    EXPECT_TRUE(handle->FlashInfo.FlashReadOwnership);
    EXPECT_FALSE(handle->FlashInfo.FlashWriteOwnership);
    EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
}

TEST_F(OstraFlash, SocImageWriteEraseAndChecksumGoThroughTheController) {
    std::vector<uint8_t> image = sim::m502_flash_image(SmallLayout(0x77));
    image.resize(0x10000);
    VEK_ADAPTER_HANDLE handle = Open(Soc("\"blank_nvm\": true", "capacity2m"), std::vector<uint8_t>(0x200000, 0xFF));
    ASSERT_NE(handle, nullptr);
    // An empty part: erased sector by sector, the image programmed as it stands, no checksum update.
    ASSERT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_SUCCESS);
    std::vector<uint8_t> after = Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + 0x10000, after.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Log("spi erase").size(), 512u);
    EXPECT_TRUE(Log("program").size() > 0);
    for (const std::string &line : Log("program")) EXPECT_EQ(line.find("spi program"), 0u) << line;
    EXPECT_TRUE(Log("fla").empty());
    ExpectCleanLog();

    // A used part: the device's MAC addresses stay, the bank sealed anew through the controller.
    std::vector<uint8_t> other = sim::m502_flash_image(SmallLayout(0x55));
    other.resize(0x10000);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWriteFlashImageEx(handle, other.data(), static_cast<UINT32>(other.size()), 0, nullptr), VEK_SUCCESS);
    after = Flash();
    for (UINT32 w = sim::M502_LAN_TABLE; w < sim::M502_LAN_TABLE + 8; ++w)
        EXPECT_EQ(Word(after, 2 * w), Word(image, 2 * w)) << w;
    EXPECT_TRUE(BankSealed(after));
    EXPECT_EQ(Log("spi erase 0x000000 4096").size(), 2u);  // the whole erase, then the checksum's sector
    ExpectCleanLog();

    // The checksum update rewrites the sector of word 0x3F only.
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("spi erase").size(), 1u);
    EXPECT_EQ(Log("spi program").size(), 64u);
    EXPECT_TRUE(BankSealed(Flash()));

    // An all-0xFF image on an empty part without erase programs nothing and leaves the checksum alone.
    std::vector<uint8_t> erased(0x1000, 0xFF);
    ASSERT_EQ(_VekTdnEraseFlashImage(handle), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(VekWriteFlashImageEx(handle, erased.data(), static_cast<UINT32>(erased.size()), 0x1, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(Log("spi program").empty());
    EXPECT_TRUE(Log("spi erase").empty());
    ExpectCleanLog();
}

// An image larger than the part cannot be written whole: both blank-flash writers refuse it before they erase,
// and the flash keeps what it held.
TEST_F(OstraFlash, ABlankImageWriteRefusesAnImageLargerThanThePartBeforeErasing) {
    Card first{};
    first.faults = "\"blank_nvm\": true";
    first.chip = "capacity2m";
    for (const Card &card : {first, Soc("\"blank_nvm\": true", "capacity2m")}) {
        SCOPED_TRACE(card.model);
        const std::vector<uint8_t> held(0x200000, 0xA5);
        VEK_ADAPTER_HANDLE handle = Open(card, held);
        ASSERT_NE(handle, nullptr);
        UINT32 size = 0;
        ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        ASSERT_EQ(size, 0x200000u);
        std::vector<uint8_t> image(size + 0x100, 0x11);
        EXPECT_EQ(VekWriteFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0x2, nullptr), 1u);
        EXPECT_TRUE(Flash() == held);
        TearDown();
    }
}

TEST_F(OstraFlash, SocBusErrorsAndRefusedSectorsFail) {
    VEK_ADAPTER_HANDLE handle = Open(Soc("\"blank_nvm\": true, \"spi_error_at\": 260", "sector4m"),
                                     std::vector<uint8_t>(0x400000, 0xFF));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x400000u);
    // The whole erase fails at its first sector: nothing is programmed after it.
    std::vector<uint8_t> small(0x100, 0x5A);
    EXPECT_EQ(VekWriteFlashImage(handle, small.data(), static_cast<UINT32>(small.size()), nullptr),
              VEK_FLASH_COULD_NOT_BE_ERASED);
    EXPECT_TRUE(Log("spi program").empty());
    UINT8 bytes[8] = {};
    EXPECT_EQ(_VekTdnReadFlash(handle, 0x100, bytes, 8), VEK_FLASH_READ_FAILED);
    UINT32 value = 0x12345678;
    EXPECT_EQ(_VekTdnWriteFlash32(handle, 0x104, &value), VEK_FLASH_READ_FAILED);
    EXPECT_EQ(_VekTdnEraseFlashSector(handle, 0), VEK_FLASH_COULD_NOT_BE_ERASED);
    // Sector 0x800 of a 4 MB part lies past it: refused before the controller hears of it.
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(_VekTdnEraseFlashSector(handle, 0x800), 1u);
    EXPECT_TRUE(Log("spi").empty());
    // The image write tries the dword four times and stops there; nothing after it is programmed.
    std::vector<uint8_t> image(0x200, 0x5A);
    EXPECT_EQ(VekWriteFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0x1, nullptr),
              VEK_FLASH_READ_FAILED);
    EXPECT_EQ(Log("spi program 0x000104 error on the bus").size(), 4u);
    EXPECT_EQ(Log("spi program").size(), 69u);  // 0x000 to 0x100 programmed, then the four tries at 0x104
    EXPECT_EQ(Log("error on the bus").size(), 4u);
    ExpectCleanLog();
}

TEST_F(OstraFlash, SocImageWriteReadsBackAndTheControllerRefusesNormalMode) {
    VEK_ADAPTER_HANDLE handle = Open(Soc("\"blank_nvm\": true, \"flash_stuck_byte\": 18", "capacity2m"),
                                     std::vector<uint8_t>(0x200000, 0xFF));
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image(0x100, 0x00);
    EXPECT_EQ(VekWriteFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0x1, nullptr),
              VEK_FLASH_WRITE_FAILED);
    ExpectCleanLog();
    VekReleaseAdapter(handle);

    // With the firmware in charge the controller is not the driver's: the checker names the transaction.
    handle = Open(Soc(""), sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    UINT8 bytes[4] = {};
    EXPECT_EQ(_VekTdnReadFlash(handle, 0, bytes, 4), VEK_FLASH_READ_FAILED);
    EXPECT_EQ(sim::m502_log_problems(kPort0), (std::vector<std::string>{"violation spi read outside blank or debug mode"}));
}

TEST_F(OstraFlash, BlankMacWriteRewritesEverySectorItsBytesTouch) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    blank.chip = "capacity2m";
    // The SAN table moved so that address 0 takes flash bytes 0xFFC-0x1001, across the first 4 KB boundary.
    sim::FlashLayout layout = SmallLayout(0x01);
    layout.shadow.immediate_fields = {{60, 0}, {61, 0}, {62, 0}};  // the port address's fields
    std::vector<uint8_t> before = sim::m502_flash_image(layout);
    before[0x28 * 2] = 0xFD;
    before[0x28 * 2 + 1] = 0x07;
    VEK_ADAPTER_HANDLE handle = Open(blank, before);
    ASSERT_NE(handle, nullptr);
    UINT8 mac[6] = {0x02, 0xA7, 0xE5, 0x40, 0x99, 0x42};
    ASSERT_EQ(VekWriteMacAddressToEepromByIndex(handle, VEK_MAC_ADDRESS_SAN, mac, 0), VEK_SUCCESS);
    std::vector<uint8_t> after = Flash();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0xFFC, after.begin() + 0x1002), std::vector<uint8_t>(mac, mac + 6));
    EXPECT_EQ(Log("fla erase").size(), 2u);
    EXPECT_EQ(Log("fla erase 0x000000 4096").size(), 1u);
    EXPECT_EQ(Log("fla erase 0x001000 4096").size(), 1u);
    // Every other byte of both sectors as it was.
    for (UINT32 at = 0; at < 0x2000; ++at) {
        if (at < 0xFFC || at >= 0x1002) {
            EXPECT_EQ(after[at], before[at]) << at;
        }
    }
    // A LAN address of PF 1 lands in its table of the active bank.
    UINT8 lan[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(VekWriteMacAddressToEepromByIndex(handle, VEK_MAC_ADDRESS_LAN, lan, 1), VEK_SUCCESS);
    after = Flash();
    const UINT32 at = (sim::M502_LAN_TABLE + 4) * 2;
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + at, after.begin() + at + 6), std::vector<uint8_t>(lan, lan + 6));
    // A port address: its three immediate fields, then its table, the third word apart.
    ASSERT_EQ(VekWriteMacAddressToEepromByIndex(handle, VEK_MAC_ADDRESS_PORT, lan, 1), VEK_SUCCESS);
    after = Flash();
    for (UINT32 i = 0; i < 3; ++i) {
        EXPECT_EQ(Word(after, (sim::M502_IMMEDIATE + 2 + 2 * i) * 2), lan[2 * i] | lan[2 * i + 1] << 8) << i;
    }
    EXPECT_EQ(Word(after, (sim::M502_PORT_TABLE + 2) * 2), lan[0] | lan[1] << 8);
    EXPECT_EQ(Word(after, (sim::M502_PORT_TABLE + 3) * 2), lan[2] | lan[3] << 8);
    EXPECT_EQ(Word(after, (sim::M502_PORT_HIGH + 2) * 2), lan[4] | lan[5] << 8);
    ExpectCleanLog();
    VekReleaseAdapter(handle);

    // The active bank the second: the address goes there, not into the first.
    sim::FlashLayout second = SmallLayout(0x01);
    second.bank = 1;
    handle = Open(blank, sim::m502_flash_image(second));
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteMacAddressToEepromByIndex(handle, VEK_MAC_ADDRESS_LAN, lan, 1), VEK_SUCCESS);
    after = Flash();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x10000 + at, after.begin() + 0x10000 + at + 6),
              std::vector<uint8_t>(lan, lan + 6));
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));
}

// ---- Shadow-RAM images ---------------------------------------------------------------------------------------------

std::vector<uint16_t> ShadowRam(const std::string &path) {
    return testsupport::ReadFileAs<uint16_t>(path);
}

TEST_F(OstraFlash, ImageWriteSendsOnePageAndKeepsMacsAndFirmwarePointers) {
    VEK_ADAPTER_HANDLE handle = Open({}, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    const std::vector<uint16_t> device = ShadowRam(dir_ + "/nvm.bin");
    sim::FlashLayout other;
    other.shadow.lan_macs = {{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}, {{0x02, 0x11, 0x22, 0x33, 0x44, 0x56}}};
    const std::vector<uint8_t> bytes = sim::m502_flash_image(other);
    std::vector<uint16_t> image(2048);
    std::memcpy(image.data(), bytes.data(), 4096);
    image[0x05] = 0x1234;  // a firmware pointer the device keeps
    image[0x300] = 0xBEEF;
    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), 1000, FALSE, nullptr), VEK_SUCCESS);
    std::vector<sim::AqCommand> updates;
    for (const sim::AqCommand &command : sim::m502_commands(kPort0))
        if (command.desc.opcode == 0x0703) updates.push_back(command);
    ASSERT_EQ(updates.size(), 2u);  // the page, then the checksum word
    EXPECT_EQ(updates[0].desc.param[0] >> 16, 2000u);
    EXPECT_EQ(updates[0].desc.param[1], 0u);
    const std::vector<uint16_t> after = ShadowRam(dir_ + "/nvm.bin");
    EXPECT_EQ(after[0x300], 0xBEEF);
    EXPECT_EQ(after[0x05], device[0x05]);
    for (UINT32 w = sim::M502_LAN_TABLE; w < sim::M502_LAN_TABLE + 8; ++w) EXPECT_EQ(after[w], device[w]) << w;
    EXPECT_EQ(after[0x3F], sim::m502_checksum(after));
    // The part holds what the shadow RAM holds.
    EXPECT_EQ(Word(Flash(), 0x300 * 2), 0xBEEF);
    ExpectCleanLog();
}

TEST_F(OstraFlash, ARefusedPageFallsBackToWordsAndSkipsReadOnlyOnes) {
    Card guarded{};
    guarded.faults = "\"read_only\": \"0x30-0x30\"";
    VEK_ADAPTER_HANDLE handle = Open(guarded, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> current = ShadowRam(dir_ + "/nvm.bin");
    std::vector<uint16_t> image = current;
    image[0x30] = 0x1111;  // read-only
    image[0x31] = 0x2222;
    ASSERT_EQ(VekWriteSharedEepromImage(handle, image.data(), 64, TRUE, TRUE, current.data()), VEK_SUCCESS);
    const std::vector<uint16_t> after = ShadowRam(dir_ + "/nvm.bin");
    EXPECT_EQ(after[0x30], current[0x30]);
    EXPECT_EQ(after[0x31], 0x2222);
    EXPECT_EQ(Log("nvm update 0x000062 2 stored").size(), 1u);  // only the changed word went word by word
    EXPECT_EQ(after[0x3F], sim::m502_checksum(after));
}

// ---- Driverless: the operating system's network driver ---------------------------------------------------------

TEST_F(OstraFlash, DriverlessReadsOfEverySizeModulesAndTheImageEqualTheFile) {
    Card os{};
    os.driverless = true;
    os.faults = "\"driver_busy\": 2";  // the first two requests find the driver busy
    VEK_ADAPTER_HANDLE handle = Open(os, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    ASSERT_GE(handle->BaseDriverFileDescriptor, 0);
    UINT32 size = 0;
    ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x400000u);
    const uint64_t before = sim::platform().clock.now_ns();
    UINT8 first = 0;
    ASSERT_EQ(VekReadFlash8(handle, 0, &first), VEK_SUCCESS);
    // Asked again every 100 ms while busy: twice.
    EXPECT_GE(sim::platform().clock.now_ns() - before, 200'000'000u);
    EXPECT_LT(sim::platform().clock.now_ns() - before, 300'000'000u);
    for (UINT32 at : {0u, 0x7Eu, 0xFFFu, 0x5FFFu, 0x150000u + 966, 0x3FFFFCu}) {
        UINT8 b = 0;
        UINT16 w = 0;
        UINT32 d = 0, expected = 0;
        ASSERT_EQ(VekReadFlash8(handle, at, &b), VEK_SUCCESS) << at;
        ASSERT_EQ(VekReadFlash16(handle, at, &w), VEK_SUCCESS) << at;
        ASSERT_EQ(VekReadFlash32(handle, at, &d), VEK_SUCCESS) << at;
        std::memcpy(&expected, flash_.data() + at, 4);
        EXPECT_EQ(b, flash_[at]) << at;
        EXPECT_EQ(w, Word(flash_, at)) << at;
        EXPECT_EQ(d, expected) << at;
    }
    EXPECT_EQ(Log("os nvm read 0x00 0x000FFF 1").size(), 2u);  // the 16-bit read across 4 KB is two byte reads
    EXPECT_EQ(Log("os nvm read 0x00 0x001000 1").size(), 1u);
    UINT32 d = 0;
    EXPECT_EQ(VekReadFlash32(handle, 0x3FFFFE, &d), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // Modules page by page at their pointers; the shadow RAM from the valid bank.
    sim::m502_clear_log(kPort0);
    std::vector<UINT8> piece(0x1100);
    ASSERT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, 0xF00, piece.data(), 0x1100), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), flash_.begin() + 0x6000 + 0xF00));
    EXPECT_EQ(Log("os nvm read 0x09 0x000F00 256").size(), 1u);
    EXPECT_EQ(Log("os nvm read 0x09 0x001000 4096").size(), 1u);
    EXPECT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_GLOBAL, 0x1FFE, piece.data(), 4), 1u);
    std::vector<UINT16> words(0x20);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0x7F0, 0x10, words.data()), VEK_SUCCESS);
    for (UINT32 i = 0; i < 0x10; ++i) EXPECT_EQ(words[i], Word(flash_, 2 * (0x7F0 + i))) << i;
    EXPECT_EQ(VekReadEepromBuffer16(handle, 0x7F8, 0x10, words.data()), 1u);  // past the shadow RAM
    // The whole image, 4 KB a request.
    std::vector<UINT8> image(0x400000);
    UINT32 bytes = 0x1000;
    EXPECT_EQ(VekReadFlashImage(handle, image.data(), &bytes, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(bytes, 0x400000u);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekReadFlashImage(handle, image.data(), &bytes, nullptr), VEK_SUCCESS);
    EXPECT_EQ(image, flash_);
    EXPECT_EQ(Log("os nvm read 0x00").size(), 1024u);
    ExpectCleanLog();
}

TEST_F(OstraFlash, DriverlessImageWriteSendsNeitherModulePointersNorUnchangedWords) {
    Card os{};
    os.driverless = true;
    os.shadow_words = 0x8000;  // the whole 64 KB bank
    VEK_ADAPTER_HANDLE handle = Open(os, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    const std::vector<uint16_t> current = ShadowRam(dir_ + "/nvm.bin");
    ASSERT_EQ(current.size(), 0x8000u);
    std::vector<uint16_t> image = current;
    image[0x04] = 0x1234;   // a module pointer: kept as the device has it
    image[0x300] = 0xBEEF;  // sent as a word
    image[0x2000] = 0xCAFE; // inside the pages, which go whole
    image[0x7900] = 0xF00D; // past them, a word again
    image[sim::M502_LAN_TABLE] = 0x1111;  // the device's MAC address is carried back
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWriteSharedEepromImage(handle, image.data(), 0x8000, FALSE, TRUE, const_cast<UINT16 *>(current.data())),
              VEK_SUCCESS);
    std::vector<std::string> writes = Log("os nvm write");
    ASSERT_EQ(writes.size(), 1u + 14u + 1u + 2u) << ::testing::PrintToString(writes);  // a word, 14 pages, a word, the checksum placeholder and seal
    EXPECT_NE(writes[0].find("0x000600 2"), std::string::npos);
    EXPECT_NE(writes[1].find("0x001000 4096"), std::string::npos);
    EXPECT_NE(writes[14].find("0x00E000 4096"), std::string::npos);
    EXPECT_NE(writes[15].find("0x00F200 2"), std::string::npos);
    const std::vector<uint16_t> after = ShadowRam(dir_ + "/nvm.bin");
    const std::vector<uint8_t> flash = Flash();
    EXPECT_EQ(after[0x04], current[0x04]);
    EXPECT_EQ(after[sim::M502_LAN_TABLE], current[sim::M502_LAN_TABLE]);
    for (UINT32 w : {0x300u, 0x2000u, 0x7900u}) {
        EXPECT_EQ(after[w], image[w]) << w;
        EXPECT_EQ(Word(flash, 2 * w), image[w]) << w;
    }
    EXPECT_EQ(after[0x3F], sim::m502_checksum(after));
    EXPECT_EQ(Word(flash, 0x7E), after[0x3F]);
    ExpectCleanLog();

    // An image shorter than the pages: the last page ends with it; with no current image every word is sent.
    std::vector<uint16_t> short_image(current.begin(), current.begin() + 0x1400);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWriteSharedEepromImage(handle, short_image.data(), 0x1400, TRUE, TRUE, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Log("os nvm write 0x00 0x002000 2048").size(), 1u);
    EXPECT_TRUE(Log("os nvm write 0x00 0x002800").empty());
    EXPECT_EQ(Log("os nvm write 0x00 0x000600 2").size(), 1u);
    EXPECT_TRUE(Log("os nvm write 0x00 0x000008 2").empty());  // word 4, a module pointer

    // An image longer than the shadow RAM is cut to it: nothing past the bank is sent.
    std::vector<uint16_t> long_image = current, long_current = current;
    long_image.resize(0x8100, 0x1234);
    long_current.resize(0x8100, 0xFFFF);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekWriteSharedEepromImage(handle, long_image.data(), 0x8100, TRUE, TRUE, long_current.data()), VEK_SUCCESS);
    EXPECT_TRUE(Log("os nvm write 0x00 0x010").empty());
    const std::vector<uint8_t> part = Flash();
    EXPECT_TRUE(std::all_of(part.begin() + 0x10000, part.begin() + 0x10200, [](uint8_t b) { return b == 0xFF; }));
    ExpectCleanLog();
}

TEST_F(OstraFlash, AFirmwareRefusingEveryUpdateLeavesTheShadowRamAndFailsTheChecksum) {
    Card refusing{};
    refusing.faults = "\"aq_error\": \"0x0703:1\"";  // every update answered "not permitted"
    VEK_ADAPTER_HANDLE handle = Open(refusing, sim::m502_flash_image());
    ASSERT_NE(handle, nullptr);
    const std::vector<uint16_t> current = ShadowRam(dir_ + "/nvm.bin");
    std::vector<uint16_t> image = current;
    image[0x30] = 0x1111;
    image[0x31] = 0x2222;
    EXPECT_EQ(VekWriteSharedEepromImage(handle, image.data(), 64, TRUE, TRUE, const_cast<UINT16 *>(current.data())),
              VEK_MANAGEABILITY_CRC_FAILED);
    // The page, then the two changed words one by one (each taken as read-only and skipped), then the checksum.
    std::vector<UINT32> offsets;
    for (const sim::AqCommand &command : sim::m502_commands(kPort0))
        if (command.desc.opcode == 0x0703) offsets.push_back(command.desc.param[1]);
    EXPECT_EQ(offsets, (std::vector<UINT32>{0, 0x60, 0x62, 0x7E}));
    EXPECT_EQ(ShadowRam(dir_ + "/nvm.bin"), current);
    EXPECT_TRUE(Log("release resource 1").size() >= 1u);
}

// ---- Faults mended --------------------------------------------------------------------------------------------------

TEST_F(OstraFlash, AnEraseRunningWithoutThePinsReadsBusy) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true";
    VEK_ADAPTER_HANDLE handle = Open(blank, std::vector<uint8_t>(0x400000, 0xFF));
    ASSERT_NE(handle, nullptr);
    VekWriteMacRegister32(handle, OSTRA_REG_FLA, 0x80000000);  // a whole erase, pins not requested
    EXPECT_TRUE(_VekOstraIsFlashBusy(handle, 1, 1));
    UINT8 value = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0, &value), VEK_FLASH_READ_FAILED);
    EXPECT_EQ(_VekOstraEraseFlashImage(handle), VEK_FLASH_WRITE_FAILED);
    ExpectCleanLog();
}

TEST_F(OstraFlash, BlankImageWriteStopsBeforeProgrammingAndReadsBack) {
    Card blank{};
    blank.faults = "\"blank_nvm\": true, \"flash_stuck_busy\": true";
    blank.chip = "capacity2m";
    std::vector<uint8_t> empty(0x200000, 0xFF);
    VEK_ADAPTER_HANDLE handle = Open(blank, empty);
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image = sim::m502_flash_image(SmallLayout(0x77));
    image.resize(0x2000);
    // Stays busy after the first erase: the ten erases fail and nothing is programmed.
    EXPECT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_FLASH_WRITE_FAILED);
    EXPECT_TRUE(Log("program").empty());
    VekReleaseAdapter(handle);

    // A byte that never takes fails the write with its offset.
    blank.faults = "\"blank_nvm\": true, \"flash_stuck_byte\": 16";
    handle = Open(blank, empty);
    EXPECT_EQ(VekWriteFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), nullptr), VEK_FLASH_WRITE_FAILED);
    // An all-0xFF image programs nothing (the image's own MACs asked for: nothing to carry into it).
    std::vector<uint8_t> erased(0x1000, 0xFF);
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(VekWriteFlashImageEx(handle, erased.data(), static_cast<UINT32>(erased.size()), 0x2, nullptr), VEK_SUCCESS);
    EXPECT_TRUE(Log("program").empty());
}

// ---- The flash compared with an image ----------------------------------------------------------------------------

std::vector<UINT32> Global_VerifyProgress;
void VerifyProgress(UINT32 Percent) { Global_VerifyProgress.push_back(Percent); }

// The image the flash was written from compares equal, with progress after each module; a changed byte names its
// module and offset; an adaptive NVM in the image only is refused; driverless compares through the OS driver.
TEST_F(OstraFlash, TheFlashIsVerifiedAgainstAnImageModuleByModule) {
    for (const bool driverless : {false, true}) {
        SCOPED_TRACE(driverless ? "driverless" : "firmware reads");
        Card card;
        card.driverless = driverless;
        const std::vector<uint8_t> flash = sim::m502_flash_image();
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        std::vector<uint8_t> image = flash;
        VEK_FLASH_MODULES module = VEK_FLASH_MODULE_SHADOW_RAM;
        UINT32 offset = 0xDEAD;
        Global_VerifyProgress.clear();
        ASSERT_EQ(VekVerifyNvm(handle, image.data(), static_cast<UINT32>(image.size()), &module, &offset,
                               VerifyProgress),
                  VEK_SUCCESS);
        ASSERT_FALSE(Global_VerifyProgress.empty());
        EXPECT_EQ(Global_VerifyProgress.back(), 100u);
        EXPECT_TRUE(std::is_sorted(Global_VerifyProgress.begin(), Global_VerifyProgress.end()));
        // The PHY analog module (word 0x04: word 0x2000 of the bank) changed at its byte 0x123.
        image[2 * 0x2000 + 0x123] ^= 0x5A;
        EXPECT_EQ(VekVerifyNvm(handle, image.data(), static_cast<UINT32>(image.size()), &module, &offset, nullptr),
                  VEK_FLASH_IMAGE_IS_BAD);
        EXPECT_EQ(module, VEK_OSTRA_MODULE_PHY_ANALOG);
        EXPECT_EQ(offset, 0x123u);
        // An image whose map version has an adaptive NVM, against a flash without one.
        image = flash;
        image[2 * 0x29] = 0x30;
        image[2 * 0x29 + 1] = 0x20;
        module = VEK_FLASH_MODULE_SHADOW_RAM;
        EXPECT_EQ(VekVerifyNvm(handle, image.data(), static_cast<UINT32>(image.size()), &module, &offset, nullptr),
                  VEK_FLASH_IMAGE_IS_BAD);
        EXPECT_EQ(module, VEK_OSTRA_MODULE_CONFIGURATION_METADATA);
        EXPECT_EQ(Flash(), flash);
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// ---- The free area of a module update ----------------------------------------------------------------------------

// The PHY analog module's free area (the 2nd, word 0x46: 16 sectors at sector 0x100) erased by the firmware and
// confirmed by its event; a failed erase and one without an event both fail; the write ownership is given back on
// every path.
TEST_F(OstraFlash, AModulesFreeAreaIsErasedByTheFirmware) {
    struct Case {
        const char *fault;
        VEK_STATUS status;
        bool erased;
    };
    const Case cases[] = {
        {"", VEK_SUCCESS, true},
        {"\"erase_fails\": true", VEK_FLASH_WRITE_FAILED, false},
        {"\"erase_no_event\": true", VEK_FLASH_WRITE_FAILED, true},
    };
    constexpr UINT32 kStart = 0x100000, kBytes = 0x10000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Card card;
        card.faults = c.fault;
        std::vector<uint8_t> flash = sim::m502_flash_image();
        std::fill(flash.begin() + kStart - 1, flash.begin() + kStart + kBytes + 1, 0xAB);
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(_VekOstraEraseFlashModuleFpa(handle, VEK_FLASH_MODULE_SHADOW_RAM), 1u);
        EXPECT_EQ(_VekOstraEraseFlashModuleFpa(handle, VEK_OSTRA_MODULE_PHY_ANALOG), c.status);
        std::vector<uint8_t> expected = flash;
        if (c.erased) std::fill(expected.begin() + kStart, expected.begin() + kStart + kBytes, 0xFF);
        EXPECT_EQ(Flash(), expected);
        const std::vector<sim::AqCommand> commands = sim::m502_commands(kPort0);
        const auto erase = std::find_if(commands.begin(), commands.end(),
                                        [](const sim::AqCommand &command) { return command.desc.opcode == 0x0702; });
        ASSERT_NE(erase, commands.end());
        EXPECT_EQ(erase->desc.param[0], 0x01FFFF4601u & 0xFFFFFFFFu);  // last command, pointer 0x46, length 0xFFFF
        EXPECT_EQ(erase->desc.param[1], 0u);
        // The erase inside a write lock that is given back: every request has its release.
        const std::vector<std::string> requests = Log("request resource 1");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().substr(requests.back().size() - 8), "access 2");
        EXPECT_EQ(requests.size(), Log("release resource 1").size());
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// ---- A module updated through the firmware ------------------------------------------------------------------------

// The NVM update commands a test sent: (pointer, offset, length, last command flag).
struct UpdateCommand {
    UINT32 pointer, offset, length;
    bool last;
    bool operator==(const UpdateCommand &) const = default;
};
std::vector<UpdateCommand> UpdatesSent() {
    std::vector<UpdateCommand> sent;
    for (const sim::AqCommand &command : sim::m502_commands(kPort0)) {
        if (command.desc.opcode != 0x0703) continue;
        const UINT32 first = command.desc.param[0];
        sent.push_back({first >> 8 & 0xFF, command.desc.param[1], first >> 16 & 0xFFFF, (first & 1) != 0});
    }
    return sent;
}

// The PHY analog module (8 KB at byte 0x4000, free area the 2nd: 64 KB at 0x100000) updated with 16 bytes: the
// module is read, merged, its free area erased and the whole module sent in two staged pieces that are then
// swapped in; only those bytes change in the module. At offset 0 the rest is kept too (the public call always
// passes 0). Failures are the module's update status, with the write ownership given back.
TEST_F(OstraFlash, AModuleUpdateMergesStagesAndSwapsIn) {
    constexpr UINT32 kPhy = 0x4000, kPhyBytes = 0x2000, kFpa = 0x100000, kFpaBytes = 0x10000;
    struct Case {
        const char *what;
        const char *faults;
        UINT32 offset;
        bool publicCall;
        VEK_STATUS status;
        size_t updates;  // pieces sent
    };
    const Case cases[] = {
        {"16 bytes at 0x100", "", 0x100, false, VEK_SUCCESS, 2},
        {"16 bytes at 0 through the public call", "", 0, true, VEK_SUCCESS, 2},
        {"the erase fails", "\"erase_fails\": true", 0x100, false, 0xC5DA2F02u, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        card.faults = c.faults;
        std::vector<uint8_t> flash = sim::m502_flash_image();
        for (UINT32 i = 0; i < kPhyBytes; ++i) flash[kPhy + i] = static_cast<uint8_t>(i * 7 + 3);
        std::fill(flash.begin() + kFpa, flash.begin() + kFpa + kFpaBytes, 0xAB);
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        std::array<UINT8, 16> data{};
        for (UINT32 i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(0xC0 + i);
        const VEK_STATUS status =
            c.publicCall ? VekUpdateFlashModule(handle, VEK_OSTRA_MODULE_PHY_ANALOG, 0, data.data(),
                                                 static_cast<UINT32>(data.size()))
                         : _VekOstraUpdateFlashModule(handle, VEK_OSTRA_MODULE_PHY_ANALOG, c.offset, data.data(),
                                                      static_cast<UINT32>(data.size()));
        EXPECT_EQ(status, c.status);
        std::vector<uint8_t> module(flash.begin() + kPhy, flash.begin() + kPhy + kPhyBytes);
        std::copy(data.begin(), data.end(), module.begin() + c.offset);
        std::vector<uint8_t> expected = flash;
        if (c.status == VEK_SUCCESS) {
            std::copy(module.begin(), module.end(), expected.begin() + kPhy);
            std::fill(expected.begin() + kFpa, expected.begin() + kFpa + kFpaBytes, 0xFF);
            std::copy(module.begin(), module.end(), expected.begin() + kFpa);
        }
        EXPECT_EQ(Flash(), expected);
        // The whole module read in 4 KB pieces, the 2nd free area erased, then 4 KB pieces staged there.
        EXPECT_EQ(Log("nvm read module 0x04").size(), 2u);
        EXPECT_EQ(Log("nvm erase module 0x46").size(), 1u);
        const std::vector<UpdateCommand> sent = UpdatesSent();
        const std::vector<UpdateCommand> whole = {{0x04, 0, 4096, false}, {0x04, 4096, 4096, true}};
        EXPECT_EQ(sent, std::vector<UpdateCommand>(whole.begin(), whole.begin() + c.updates));
        if (c.status == VEK_SUCCESS) {
            EXPECT_EQ(Log("staged in 0x46 stored").size(), 2u);
            EXPECT_EQ(Log("8192 bytes swapped in").size(), 1u);
        }
        const std::vector<std::string> requests = Log("request resource 1");
        EXPECT_EQ(requests.size(), Log("release resource 1").size());
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// A module write goes in 4 KB pieces, the last shorter with the last command flag (the option ROM staged in the
// 1st free area); a buffer longer than the module is refused and nothing is sent; the module must be there.
TEST_F(OstraFlash, AModuleWriteSendsFourKilobytePieces) {
    constexpr UINT32 kRom = 0x20000, kRomBytes = 0x122000;
    std::vector<uint8_t> flash = sim::m502_flash_image();
    VEK_ADAPTER_HANDLE handle = Open({}, flash);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT8> data(0x2800);
    for (UINT32 i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 13 + 1);
    UINT32 bytes = static_cast<UINT32>(data.size());
    ASSERT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, data.data(), &bytes), VEK_SUCCESS);
    const std::vector<UpdateCommand> expected = {
        {0x05, 0, 4096, false}, {0x05, 4096, 4096, false}, {0x05, 8192, 2048, true}};
    EXPECT_EQ(UpdatesSent(), expected);
    EXPECT_EQ(Log("staged in 0x40 stored").size(), 3u);
    const std::vector<uint8_t> after = Flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + kRom));
    EXPECT_EQ(Log("request resource 1").size(), Log("release resource 1").size());
    sim::m502_clear_log(kPort0);
    std::vector<UINT8> longer(kRomBytes + 1, 0x5A);
    bytes = static_cast<UINT32>(longer.size());
    EXPECT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, longer.data(), &bytes), 1u);
    EXPECT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, nullptr, &bytes), 1u);
    EXPECT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_PE_IMAGE, data.data(), &bytes), 1u);
    EXPECT_TRUE(UpdatesSent().empty());
    EXPECT_EQ(Flash(), after);
    ExpectCleanLog();
    VekReleaseAdapter(handle);
}

// A module write renews the NVM lock between its pieces when little of the lease is left. When another party takes
// the lock in that gap the write stops before its next piece and fails, and the handle says what is so: no
// ownership held, whatever the caller held on entry, so the caller's release asks the firmware for nothing.
TEST_F(OstraFlash, ARenewalRefusedMidWriteFailsAndLeavesNoOwnershipClaimed) {
    constexpr UINT32 kRom = 0x20000;
    struct Case {
        const char *what;
        int held;  // -1 none, 0 read, 1 write ownership held by the caller
        bool publicCall;
        VEK_STATUS status;
    };
    const Case cases[] = {
        {"no ownership held", -1, false, VEK_FLASH_WRITE_FAILED},
        {"read ownership held", 0, false, VEK_FLASH_WRITE_FAILED},
        {"write ownership held", 1, false, VEK_FLASH_WRITE_FAILED},
        {"the public module update", -1, true, 0xC5DA2F07u},  // the option ROM's update failed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        card.faults = "\"nvm_renewal_refused\": true";
        const std::vector<uint8_t> flash = sim::m502_flash_image();
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        if (c.held >= 0) {
            ASSERT_EQ(VekAcquireFlashOwnership(handle, c.held == 1 ? TRUE : FALSE), VEK_SUCCESS);
        }
        std::vector<UINT8> data(0x2800, 0x3C);
        UINT32 bytes = static_cast<UINT32>(data.size());
        const VEK_STATUS status =
            c.publicCall ? VekUpdateFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, 0, data.data(), bytes)
                         : _VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_OPTION_ROM, data.data(), &bytes);
        EXPECT_EQ(status, c.status);
        // The first piece went before the lock was lost, the others never; nothing was swapped into the module.
        const std::vector<UpdateCommand> first = {{0x05, 0, 4096, false}};
        EXPECT_EQ(UpdatesSent(), first);
        EXPECT_EQ(Log("nvm lock taken by another party mid-update").size(), 1u);
        const std::vector<uint8_t> after = Flash();
        EXPECT_TRUE(std::equal(after.begin() + kRom, after.begin() + kRom + 0x2800, flash.begin() + kRom));
        EXPECT_EQ(handle->FlashInfo.FlashReadOwnership, FALSE);
        EXPECT_EQ(handle->FlashInfo.FlashWriteOwnership, FALSE);
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
        EXPECT_TRUE(Log("release resource 1").empty());
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// A whole-NVM write on a flat device (pointer 0x42, written in place): a firmware that sends no event after it
// leaves no reset asked for, not the one an earlier update recorded.
TEST_F(OstraFlash, AWholeNvmWriteWithoutItsEventAsksForNoReset) {
  for (const bool event : {false, true}) {
    SCOPED_TRACE(event ? "the firmware's event asks for an EMP reset" : "no event");
    sim::FlashLayout layout;
    layout.shadow.structure_version = 0x4001;
    Card card;
    if (!event) card.faults = "\"no_nvm_event\": true";
    VEK_ADAPTER_HANDLE handle = Open(card, sim::m502_flash_image(layout));
    ASSERT_NE(handle, nullptr);
    UINT32 start = 0;
    ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_OSTRA_MODULE_NVM, &start), VEK_SUCCESS);
    _VekOstraInterface(handle)->NvmUpdateRequiredReset = VEK_OSTRA_RESET_TYPE_EMPR;
    std::vector<UINT8> data(0x1800);
    for (UINT32 i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 5 + 9);
    UINT32 bytes = static_cast<UINT32>(data.size());
    // Inside the tools queue reference its callers hold.
    ASSERT_EQ(_VekOstraAquireToolsAq(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_NVM, data.data(), &bytes), VEK_SUCCESS);
    _VekOstraReleaseToolsAq(handle);
    EXPECT_EQ(_VekOstraInterface(handle)->NvmUpdateRequiredReset,
              event ? VEK_OSTRA_RESET_TYPE_EMPR : VEK_OSTRA_RESET_TYPE_NON);
    const std::vector<UpdateCommand> expected = {{0x42, 0, 4096, false}, {0x42, 4096, 2048, true}};
    EXPECT_EQ(UpdatesSent(), expected);
    const std::vector<uint8_t> after = Flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + start));
    EXPECT_EQ(Log("request resource 1").size(), Log("release resource 1").size());
    ExpectCleanLog();
    VekReleaseAdapter(handle);
  }
}

// A flat image on a flat device: the option ROM and then the whole NVM updated in place, progress 50 and 100;
// flag bit 2 leaves the option ROM as it was.
TEST_F(OstraFlash, AFlatImageUpdatesOptionRomThenWholeNvm) {
    for (const UINT32 flags : {0u, 4u}) {
        SCOPED_TRACE(flags);
        sim::FlashLayout layout;
        layout.shadow.structure_version = 0x4001;
        const std::vector<uint8_t> flash = sim::m502_flash_image(layout);
        VEK_ADAPTER_HANDLE handle = Open({}, flash);
        ASSERT_NE(handle, nullptr);
        UINT32 rom = 0, nvm = 0;
        ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_OSTRA_MODULE_OPTION_ROM, &rom), VEK_SUCCESS);
        ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_OSTRA_MODULE_NVM, &nvm), VEK_SUCCESS);
        std::vector<UINT8> image = flash;
        image[rom + 0x10] ^= 0x5A;
        image[nvm + 0x1234] ^= 0xA5;
        Global_VerifyProgress.clear();
        EXPECT_EQ(_VekOstraWriteFlatFlashImage(handle, image.data(), static_cast<UINT32>(image.size()), flags,
                                               VerifyProgress),
                  VEK_SUCCESS);
        EXPECT_EQ(Global_VerifyProgress, (std::vector<UINT32>{50, 100}));
        std::vector<uint8_t> expected = flash;
        if (flags == 0) expected[rom + 0x10] = image[rom + 0x10];
        expected[nvm + 0x1234] = image[nvm + 0x1234];
        EXPECT_EQ(Flash(), expected);
        EXPECT_EQ(Log("nvm update module 0x44").empty(), flags != 0);
        EXPECT_EQ(Log("request resource 1").size(), Log("release resource 1").size());
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// ---- The checks of an image before it is written ---------------------------------------------------------------

// A signed module's header field at `offset` (from the header at the module's end, or at the start of the EMP
// image) set to `value`, `width` bytes little-endian. The option ROM's module is 0x122000 bytes at sector 0x20.
void SetHeaderField(std::vector<uint8_t> &flash, UINT32 moduleStart, UINT32 moduleBytes, bool atStart, UINT32 offset,
                    UINT32 value, UINT32 width) {
    const UINT32 at = moduleStart + (atStart ? 0 : moduleBytes - 0x294) + offset;
    for (UINT32 i = 0; i < width; ++i) flash[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(OstraFlash, AnImageIsCheckedAgainstTheDevicesSignedModuleHeaders) {
    constexpr UINT32 kRom = 0x20000, kRomBytes = 0x122000, kPhy = 2 * 0x2000, kPhyBytes = 0x2000;
    struct Case {
        const char *what;
        const char *faults;
        UINT32 flags;
        UINT32 start, bytes, offset, value, width;  // the image's change; bytes 0: the word 0x41 of the bank
        VEK_STATUS status;
    };
    const Case cases[] = {
        {"the same image", "", 0xFFFFFFFF, 0, 0, 0, 0, 0, VEK_SUCCESS},
        {"a lower security revision", "", 0xFFFFFFFF, kRom, kRomBytes, 0x28, 4, 4, VEK_FLASH_IMAGE_IS_BAD},
        {"a higher security revision", "", 0xFFFFFFFF, kRom, kRomBytes, 0x28, 6, 4, VEK_SUCCESS},
        {"a lower security revision, not checked", "", 0xFFFFFFFE, kRom, kRomBytes, 0x28, 4, 4, VEK_SUCCESS},
        {"another module id", "", 0xFFFFFFFF, kPhy, kPhyBytes, 0x3C, 0x77, 4, VEK_FLASH_IMAGE_IS_BAD},
        {"another module size", "", 0xFFFFFFFF, kPhy, kPhyBytes, 0x18, 0x77, 4, VEK_FLASH_IMAGE_IS_BAD},
        {"another device id", "", 0xFFFFFFFF, kRom, kRomBytes, 0x284, 0x1234, 2, VEK_FLASH_IMAGE_IS_BAD},
        {"another key", "", 0xFFFFFFFF, kPhy, kPhyBytes, 0x80 + 259, 0x01, 1, VEK_FLASH_IMAGE_IS_BAD},
        {"another key, not checked", "", 0x1F, kPhy, kPhyBytes, 0x80 + 259, 0x01, 1, VEK_SUCCESS},
        {"another 1st free-area size", "", 0x2, 0, 0, 2 * 0x41, 0x0101, 2, VEK_FLASH_IMAGE_IS_BAD},
        {"a lower security revision, allowed", "\"sec_rev_disabled\": true", 0xFFFFFFFF, kRom, kRomBytes, 0x28, 4, 4,
         VEK_SUCCESS},
    };
    std::vector<uint8_t> flash = sim::m502_flash_image();
    SetHeaderField(flash, kRom, kRomBytes, false, 0x28, 5, 4);  // the device's option ROM: security revision 5
    VEK_ADAPTER_HANDLE handle = nullptr;
    std::string faults = "none";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (faults != c.faults) {  // one card for each set of faults
            if (handle != nullptr) VekReleaseAdapter(handle);
            Card card;
            card.faults = faults = c.faults;
            handle = Open(card, flash);
        }
        ASSERT_NE(handle, nullptr);
        std::vector<uint8_t> image = flash;
        if (c.width != 0) SetHeaderField(image, c.start, c.bytes, c.bytes == 0, c.offset, c.value, c.width);
        EXPECT_EQ(VekValidateImageForUpdate(handle, c.flags, image.data(), static_cast<UINT32>(image.size())),
                  c.status);
        EXPECT_EQ(Flash(), flash);
    }
}


// ---- A whole image written module by module ------------------------------------------------------------------------

VEK_ADAPTER_HANDLE Global_ImageHandle = nullptr;
std::vector<std::pair<UINT32, UINT32>> Global_ImageProgress;  // (percent, global reset control at that moment)
void ImageProgress(UINT32 Percent) {
    UINT32 control = 0;
    VekReadMacRegister32(Global_ImageHandle, 0xB8180, &control);
    Global_ImageProgress.push_back({Percent, control});
}

// A signed combo image over the device's: an option ROM of a lower security revision is refused by the image check
// before anything is written unless the firmware disables that check, a flat device and a combo image are refused;
// the global reset control is 0x8 again after.
TEST_F(OstraFlash, AWholeImageRefusedBeforeAnythingIsWrittenRestoresTheResetControl) {
    constexpr UINT32 kRom = 0x20000, kRomBytes = 0x122000, kPhy = 0x4000, kEmp = 0x150000;
    constexpr UINT32 kRomRevision = kRom + kRomBytes - 0x294 + 0x28;
    struct Case {
        const char *what;
        const char *faults;
        UINT32 romRevision;  // the image's option ROM security revision (the device's is 5)
        bool flatDevice;
        VEK_STATUS status;
        bool written;
    };
    const Case cases[] = {
        {"a lower security revision", "", 4, false, VEK_FLASH_IMAGE_IS_BAD, false},
        {"a lower security revision, allowed", "\"sec_rev_disabled\": true", 4, false, VEK_SUCCESS, true},
        {"a flat device", "", 5, true, 1, false},
        {"no OEM post-update in the firmware", "\"oem_post_update\": \"unsupported\"", 5, false, VEK_SUCCESS, true},
        {"a failed OEM post-update", "\"oem_post_update\": \"fails\"", 5, false, VEK_ADMIN_QUEUE_COMMAND_FAILED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::FlashLayout layout;
        if (c.flatDevice) layout.shadow.structure_version = 0x4001;
        layout.shadow.feature_configs = {{0x0010, 0x0001}};
        layout.signatures = sim::FlashLayout::first_generation_signatures(0x5C28, 5);
        std::vector<uint8_t> flash = sim::m502_flash_image(layout);
        Card card;
        card.faults = c.faults;
        card.shadow_words = 0x8000;  // the whole bank: the EMP settings module the PF allocations follow lies in it
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        sim::FlashLayout other;
        other.shadow.feature_configs = layout.shadow.feature_configs;
        other.signatures = sim::FlashLayout::first_generation_signatures(0x5C28, 5);
        other.signatures[2].security_revision = c.romRevision;  // the option ROM
        std::vector<uint8_t> image = sim::m502_flash_image(other);
        image[kPhy + 0x10] ^= 0x5A;
        image[kRom + 0x10] ^= 0x5A;
        image[kEmp + 0x10] ^= 0x5A;
        Global_ImageHandle = handle;
        Global_ImageProgress.clear();
        EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, ImageProgress),
                  c.status);
        UINT32 control = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, 0xB8180, &control), VEK_SUCCESS);
        EXPECT_EQ(control, 0x8u);
        const std::vector<uint8_t> after = Flash();
        if (!c.written) {
            EXPECT_EQ(after, flash);
            EXPECT_TRUE(UpdatesSent().empty());
            EXPECT_TRUE(Global_ImageProgress.empty());
        } else {
            // Every module of the image, the option ROM with the image's revision.
            for (UINT32 at : {kPhy + 0x10, kRom + 0x10, kEmp + 0x10, kRomRevision}) EXPECT_EQ(after[at], image[at]) << at;
            EXPECT_EQ(after[kRomRevision], c.romRevision);
            EXPECT_EQ(Global_ImageProgress.back().first, 100u);
            EXPECT_EQ(Log("command 0x0720").size(), 1u);  // the OEM post-update, once at the end
        }
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// An image whose EMP free area stages an EMP module of the FPGA part (module id 1) for the running firmware version
// gets that module into the EMP image first (its reset waited out), then every module as usual, the EMP image last;
// another firmware version or another device id stages nothing.
TEST_F(OstraFlash, AnFpgaPartsStagedEmpModuleGoesInBeforeTheImage) {
    constexpr UINT32 kFpa = 0x280000, kEmp = 0x150000;
    struct Case {
        const char *what;
        UINT16 device;
        UINT32 version;
        bool staged;
    };
    const Case cases[] = {
        {"the FPGA part at the running version", 0x5C20, 0x00040017, true},
        {"another firmware version", 0x5C20, 0x00040018, false},
        {"another device id", 0x5C28, 0x00040017, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::FlashLayout layout;
        layout.shadow.feature_configs = {{0x0010, 0x0001}};
        layout.signatures = sim::FlashLayout::first_generation_signatures(0x5C28, 5);
        const std::vector<uint8_t> flash = sim::m502_flash_image(layout);
        Card card;
        card.shadow_words = 0x8000;
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        sim::FlashLayout other = layout;
        other.signatures.push_back({.word = 0x40, .module_bytes = 0x100000, .header_first = true, .module_id = 1,
                                    .security_revision = 5, .device_id = c.device, .key_seed = 0x70,
                                    .version = c.version});
        std::vector<uint8_t> image = sim::m502_flash_image(other);
        image[kFpa + 0x10] ^= 0x5A;  // the staged module's own bytes
        EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT32> pointers;
        for (const UpdateCommand &command : UpdatesSent())
            if (command.last) pointers.push_back(command.pointer);
        ASSERT_FALSE(pointers.empty());
        EXPECT_EQ(pointers.front() == 0x0B, c.staged);
        EXPECT_EQ(pointers.back(), 0x0Bu);
        EXPECT_EQ(Log("emp reset done").size(), c.staged ? 2u : 1u);
        // The EMP image ends as the image has it.
        const std::vector<uint8_t> after = Flash();
        EXPECT_TRUE(std::equal(after.begin() + kEmp, after.begin() + kEmp + 0x122000, image.begin() + kEmp));
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// A signed combo image over the device's, written module by module: the modules go in the flash map's order with
// their progress (5 before the shadow RAM, 100 last) while the global reset control is 0x1F; the shadow RAM takes the
// image's words but keeps the device's MAC addresses, PF allocations, OEM technology word and feature configuration;
// flag bit 2 leaves the option ROM as it was. A flat image on a flat device goes through the same call: option ROM,
// then the whole NVM.
TEST_F(OstraFlash, AWholeImageIsWrittenModuleByModuleKeepingTheDevicesConfiguration) {
    constexpr UINT32 kRom = 0x20000, kRomBytes = 0x122000, kPhy = 0x4000, kEmp = 0x150000, kWord = 0x7F0;
    constexpr UINT32 kAllocation = sim::M502_PF_ALLOCATION, kOem = sim::M502_EMP_SETTINGS + 4,
                     kFeatures = sim::M502_FEATURE_LIST;
    for (const UINT32 flags : {0u, 4u}) {
        SCOPED_TRACE(flags);
        sim::FlashLayout layout;
        layout.shadow.feature_configs = {{0x0010, 0x0001}, {0x0011, 0x0002}};
        std::vector<uint8_t> flash = sim::m502_flash_image(layout);
        SetHeaderField(flash, kRom, kRomBytes, false, 0x28, 5, 4);
        Card card;
        card.shadow_words = 0x8000;  // the whole bank
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        sim::FlashLayout other = layout;
        other.oem_technology = 0x0009;
        other.pf_allocation = {0x0303, 0x0404, 0x0505, 0, 0, 0, 0, 0};
        other.shadow.feature_configs = {{0x0010, 0x0007}, {0x0011, 0x0008}};
        other.shadow.lan_macs[0][5] = 0x77;
        std::vector<uint8_t> image = sim::m502_flash_image(other);
        SetHeaderField(image, kRom, kRomBytes, false, 0x28, 5, 4);
        image[kPhy + 0x10] ^= 0x5A;
        image[kRom + 0x10] ^= 0x5A;
        image[kEmp + 0x10] ^= 0x5A;
        image[2 * kWord] = 0x34;
        image[2 * kWord + 1] = 0x12;
        Global_ImageHandle = handle;
        Global_ImageProgress.clear();
        EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), flags,
                                             ImageProgress),
                  VEK_SUCCESS);
        UINT32 control = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, 0xB8180, &control), VEK_SUCCESS);
        EXPECT_EQ(control, 0x8u);
        const std::vector<uint8_t> after = Flash();
        EXPECT_EQ(after[kPhy + 0x10], image[kPhy + 0x10]);
        EXPECT_EQ(after[kRom + 0x10], flags == 4 ? flash[kRom + 0x10] : image[kRom + 0x10]);
        EXPECT_EQ(after[kEmp + 0x10], image[kEmp + 0x10]);
        EXPECT_EQ(Word(after, 2 * kWord), 0x1234);
        // The device's configuration, not the image's.
        EXPECT_TRUE(std::equal(after.begin() + 2 * sim::M502_LAN_TABLE, after.begin() + 2 * sim::M502_LAN_TABLE + 6,
                               flash.begin() + 2 * sim::M502_LAN_TABLE));
        EXPECT_EQ(Word(after, 2 * kOem), 0x0003);
        for (UINT32 i = 0; i <= layout.pf_allocation.size(); ++i)
            EXPECT_EQ(Word(after, 2 * (kAllocation + i)), Word(flash, 2 * (kAllocation + i))) << i;
        EXPECT_EQ(Word(after, 2 * (kFeatures + 2)), 0x0001);
        EXPECT_EQ(Word(after, 2 * (kFeatures + 4)), 0x0002);
        // Every NVM lock taken is given back once; the one release of a lock not held is the admin queue's own
        // bring-up after the EMP reset, which frees a lock an earlier owner may have left.
        EXPECT_EQ(Log("release resource 1").size(), Log("request resource 1 access").size() + 1);
        EXPECT_EQ(Log("release resource 1 (not held)").size(), 1u);
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
        ExpectCleanLog();
        std::vector<UINT32> pointers;
        for (const UpdateCommand &command : UpdatesSent())
            if (command.last) pointers.push_back(command.pointer);
        // The shadow RAM (pointer 0) first, then the modules in the flash map's order.
        std::vector<UINT32> expected = {0x00, 0x03, 0x04, 0x09, 0x0E, 0x0F, 0x05, 0x4F, 0x3D, 0x4D, 0x0B};
        if (flags == 4) expected.erase(expected.begin() + 6);
        EXPECT_EQ(pointers, expected);
        // The public call reports 100 once more after the reset control is given back.
        ASSERT_GE(Global_ImageProgress.size(), 2u);
        EXPECT_EQ(Global_ImageProgress.front().first, 5u);
        EXPECT_EQ(Global_ImageProgress.back(), (std::pair<UINT32, UINT32>{100, 0x8}));
        for (size_t i = 0; i + 1 < Global_ImageProgress.size(); ++i) {
            EXPECT_EQ(Global_ImageProgress[i].second, 0x1Fu) << i;
            if (i > 0) {
                EXPECT_GE(Global_ImageProgress[i].first, Global_ImageProgress[i - 1].first) << i;
            }
        }
        VekReleaseAdapter(handle);
    }
    // A flat image on a flat device through the same call.
    sim::FlashLayout flat;
    flat.shadow.structure_version = 0x4001;
    const std::vector<uint8_t> flash = sim::m502_flash_image(flat);
    VEK_ADAPTER_HANDLE handle = Open({}, flash);
    ASSERT_NE(handle, nullptr);
    UINT32 rom = 0, nvm = 0;
    ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_OSTRA_MODULE_OPTION_ROM, &rom), VEK_SUCCESS);
    ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_OSTRA_MODULE_NVM, &nvm), VEK_SUCCESS);
    std::vector<UINT8> image = flash;
    image[rom + 0x10] ^= 0x5A;
    image[nvm + 0x1234] ^= 0xA5;
    Global_ImageHandle = handle;
    Global_ImageProgress.clear();
    EXPECT_EQ(VekWriteSharedFlashImageEx(handle, image.data(), static_cast<UINT32>(image.size()), 0, ImageProgress),
              VEK_SUCCESS);
    std::vector<std::pair<UINT32, UINT32>> progress = {{50, 0x1F}, {100, 0x1F}, {100, 0x8}};
    EXPECT_EQ(Global_ImageProgress, progress);
    std::vector<uint8_t> expected = flash;
    expected[rom + 0x10] = image[rom + 0x10];
    expected[nvm + 0x1234] = image[nvm + 0x1234];
    EXPECT_EQ(Flash(), expected);
    UINT32 control = 0;
    EXPECT_EQ(VekReadMacRegister32(handle, 0xB8180, &control), VEK_SUCCESS);
    EXPECT_EQ(control, 0x8u);
    ExpectCleanLog();
    VekReleaseAdapter(handle);
}

// An EMP image written through the firmware: the reset it sets off is waited out, the admin queue comes back and an
// adapter opened for transmit and receive is started again; a reset longer than the wait and firmware that is not
// ready after it time out.
TEST_F(OstraFlash, AnEmpImageUpdateWaitsForTheResetAndBringsTheAdapterBack) {
    struct Case {
        const char *faults;
        VEK_STATUS status;
    };
    const Case cases[] = {
        {"", VEK_SUCCESS},
        {"\"emp_reset_ms\": 20000", VEK_TIMEOUT_ERROR},
        {"\"fw_not_ready_after_empr\": true", VEK_TIMEOUT_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        Card card;
        card.faults = c.faults;
        card.init_flags = 0xE0000000;
        VEK_ADAPTER_HANDLE handle = Open(card, sim::m502_flash_image());
        ASSERT_NE(handle, nullptr);
        std::vector<UINT8> data(0x122000);
        for (UINT32 i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 3 + 1);
        UINT32 bytes = static_cast<UINT32>(data.size());
        ASSERT_EQ(_VekOstraAquireToolsAq(handle), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraEraseFlashModuleFpa(handle, VEK_OSTRA_MODULE_EMP_IMAGE), VEK_SUCCESS);
        EXPECT_EQ(_VekOstraWriteFlashModule(handle, VEK_OSTRA_MODULE_EMP_IMAGE, data.data(), &bytes), c.status);
        _VekOstraReleaseToolsAq(handle);
        EXPECT_EQ(Log("emp reset").size() >= 1, true);
        const std::vector<uint8_t> after = Flash();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 0x150000));
        if (c.status == VEK_SUCCESS) {
            // The admin queue answers again and the adapter runs.
            UINT8 byte = 0;
            EXPECT_EQ(VekReadFlashModule(handle, VEK_OSTRA_MODULE_EMP_IMAGE, 0, &byte, 1), VEK_SUCCESS);
            EXPECT_EQ(byte, data[0]);
            EXPECT_FALSE(handle->AdapterStopped);
        }
        // The release that set the reset off is not asked again on the lost queue; the admin queue brought back
        // frees a lock an earlier owner may have left (one release more).
        EXPECT_EQ(Log("release resource 1").size(),
                  Log("request resource 1 access").size() + (c.status == VEK_SUCCESS ? 1 : 0));
        ExpectCleanLog();
        VekReleaseAdapter(handle);
    }
}

// Driverless, a module update goes through the OS network driver: the free area erased, the module written in 4 KB
// pages of one transaction, the driver's readiness waited for between them; a busy driver is waited out.
TEST_F(OstraFlash, ADriverlessModuleUpdateErasesAndWritesThroughTheOsDriver) {
    constexpr UINT32 kPhy = 0x4000, kPhyBytes = 0x2000, kFpa = 0x100000, kFpaBytes = 0x10000;
    for (const char *faults : {"", "\"driver_busy\": 3"}) {
        SCOPED_TRACE(faults);
        Card card;
        card.driverless = true;
        card.faults = faults;
        std::vector<uint8_t> flash = sim::m502_flash_image();
        std::fill(flash.begin() + kFpa, flash.begin() + kFpa + kFpaBytes, 0xAB);
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        std::vector<UINT8> data(kPhyBytes);
        for (UINT32 i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 11 + 5);
        EXPECT_EQ(VekUpdateFlashModule(handle, VEK_OSTRA_MODULE_PHY_ANALOG, 0, data.data(), kPhyBytes), VEK_SUCCESS);
        std::vector<uint8_t> expected = flash;
        std::copy(data.begin(), data.end(), expected.begin() + kPhy);
        std::fill(expected.begin() + kFpa, expected.begin() + kFpa + kFpaBytes, 0xFF);
        EXPECT_EQ(Flash(), expected);
        EXPECT_EQ(Log("os nvm erase 0x46 2"), std::vector<std::string>{"os nvm erase 0x46 2"});
        EXPECT_EQ(Log("os nvm write 0x04").size(), 2u);
        // A buffer of another size than the module's is refused.
        EXPECT_EQ(VekUpdateFlashModule(handle, VEK_OSTRA_MODULE_PHY_ANALOG, 0, data.data(), 16), 1u);
        VekReleaseAdapter(handle);
    }
}

// Driverless failures: an erase the driver refuses stops before any page is written and leaves the module; a driver
// that stays busy is not written to at all; one busy for a while and then ready is waited out; a status byte the
// driver should not answer counts as not ready.
TEST_F(OstraFlash, DriverlessModuleUpdateFailuresStopBeforeTheModuleIsWritten) {
    constexpr UINT32 kPhy = 0x4000, kPhyBytes = 0x2000;
    struct Case {
        const char *what;
        const char *faults;
        const char *keys;
        VEK_STATUS status;
        size_t erases, writes;
    };
    const Case cases[] = {
        {"the erase fails", R"("erase_fails": true)", "", VEK_IO_DRIVER_CALL_FAILED, 1, 0},
        {"the driver stays busy", "", R"("os_driver_status": [3], )", VEK_TIMEOUT_ERROR, 0, 0},
        {"busy, then ready", "", R"("os_driver_status": [3, 4, 3, 0], )", VEK_SUCCESS, 1, 2},
        {"an unknown status, then ready", "", R"("os_driver_status": [9, 9, 0], )", VEK_SUCCESS, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        card.driverless = true;
        card.faults = c.faults;
        card.keys = c.keys;
        const std::vector<uint8_t> flash = sim::m502_flash_image();
        VEK_ADAPTER_HANDLE handle = Open(card, flash);
        ASSERT_NE(handle, nullptr);
        std::vector<UINT8> data(kPhyBytes, 0x3C);
        EXPECT_EQ(VekUpdateFlashModule(handle, VEK_OSTRA_MODULE_PHY_ANALOG, 0, data.data(), kPhyBytes), c.status);
        EXPECT_EQ(Log("os nvm erase").size(), c.erases);
        EXPECT_EQ(Log("os nvm write 0x04").size(), c.writes);
        const std::vector<uint8_t> after = Flash();
        EXPECT_EQ(std::equal(data.begin(), data.end(), after.begin() + kPhy), c.status == VEK_SUCCESS);
        VekReleaseAdapter(handle);
    }
}

}  // namespace

}  // namespace module5_ostra_flash_test
