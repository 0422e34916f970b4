// Adapter module 5's NVM configuration on the simulated 40 Gb cards: feature configurations and immediate fields
// through the firmware's NVM configuration commands (tools queue, or driverless through the OS driver under flash
// ownership), the feature-configuration list of the shadow RAM and of an image in memory, and the carry-over of
// the device's feature configuration, PF allocation and OEM fields into a new image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "ostra_adminq_cmd.h"
#include "ostra_card_fixture.h"
#include "ostra_flashmap.h"
#include "ostra_protected.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_nvmconfig_test {

namespace {

using ostracard::kPort0;
using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;
const Pairs kFeatures = {{0x0102, 0x0001}, {0x0304, 0x0002}, {0x0506, 0x0003}};
const Pairs kFields = {{7, 0x1111}, {9, 0x2222}};

class OstraNvmConfig : public ostracard::OstraCard {
  protected:
    // One function of "m502" (or `model`) on `image`; driverless through the OS network driver when asked, with
    // `faults` the body of its "faults" object.
    VEK_ADAPTER_HANDLE Open(const std::vector<uint16_t> &image, bool driverless = false, const std::string &faults = "",
                            const char *model = "m502", const char *device = "0x5C28") {
        WriteNvm(image, "ostra-nvmconfig");
        const std::string keys = driverless ? R"(, "os_driver": "ostra", "netdev": "eth4")" : "";
        sim::load_machine(std::string(driverless ? R"({"driver": "absent", )" : "{") + R"("functions": [)" +
                          Function(0, device, model, faults, keys) + "]}");
        Connect(driverless);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, 0x60000000), VEK_SUCCESS);
        sim::m502_clear_log(kPort0);
        return handle;
    }
    // The flags (+0) of every NVM configuration command the firmware received, in order.
    std::vector<uint16_t> ConfigFlags() const {
        std::vector<uint16_t> flags;
        for (const sim::AqCommand &c : sim::m502_commands(kPort0))
            if (c.desc.opcode == 0x0704 || c.desc.opcode == 0x0705)
                flags.push_back(static_cast<uint16_t>(c.desc.opcode << 4 | (c.desc.param[0] & 0xFFFF)));
        return flags;
    }
    static std::vector<uint16_t> Image(const Pairs &features = kFeatures, int32_t pointer = -1, UINT32 words = 2048) {
        sim::ShadowRamLayout layout;
        layout.words = words;
        layout.feature_configs = features;
        layout.feature_pointer = pointer;
        layout.immediate_fields = kFields;
        return sim::m502_shadow_ram(layout);
    }
};

struct Element {
    UINT16 id, options, value;
};
static_assert(sizeof(Element) == 6);

// ---- Through the firmware ---------------------------------------------------------------------------------------

// Both kinds read (all, one) and written with the command flags of each kind, on the tools queue and driverless
// under flash ownership; the written value lands in the shadow RAM.
TEST_F(OstraNvmConfig, FeatureConfigurationsAndImmediateFieldsRoundTripThroughTheFirmware) {
    for (const bool driverless : {false, true}) {
        SCOPED_TRACE(driverless ? "driverless" : "tools queue");
        VEK_ADAPTER_HANDLE handle = Open(Image(), driverless);
        ASSERT_NE(handle, nullptr);
        Element all[4] = {};
        UINT16 count = 0;
        ASSERT_EQ(VekReadNvmFeatureConfig(handle, 0, reinterpret_cast<UINT8 *>(all), sizeof all, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 3);
        for (UINT32 i = 0; i < 3; ++i) {
            EXPECT_EQ(all[i].id, kFeatures[i].first);
            EXPECT_EQ(all[i].value, kFeatures[i].second);
        }
        Element one{};
        ASSERT_EQ(VekReadNvmFeatureConfig(handle, 0x0304, reinterpret_cast<UINT8 *>(&one), sizeof one, &count),
                  VEK_SUCCESS);
        EXPECT_EQ(one.value, 0x0002);
        Element changed[2] = {{0x0304, 0, 0x0A0B}, {0x0102, 0, 0x0C0D}};
        ASSERT_EQ(VekWriteNvmFeatureConfig(handle, reinterpret_cast<UINT8 *>(changed), sizeof changed, 2), VEK_SUCCESS);
        Element fields[2] = {};
        ASSERT_EQ(VekReadNvmImmediateFields(handle, 0, reinterpret_cast<UINT8 *>(fields), sizeof fields, &count),
                  VEK_SUCCESS);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(fields[1].id, 9);
        EXPECT_EQ(fields[1].value, 0x2222);
        ASSERT_EQ(VekReadNvmImmediateFields(handle, 7, reinterpret_cast<UINT8 *>(&one), sizeof one, &count),
                  VEK_SUCCESS);
        EXPECT_EQ(one.value, 0x1111);
        Element field{9, 0, 0x3333};
        ASSERT_EQ(VekWriteNvmImmediateFields(handle, reinterpret_cast<UINT8 *>(&field), sizeof field, 1), VEK_SUCCESS);
        // read all features 1, one feature 0, write features 0, all fields 3, one field 2, write fields 1
        const std::vector<uint16_t> expected = {0x7041, 0x7040, 0x7050, 0x7043, 0x7042, 0x7051};
        EXPECT_EQ(ConfigFlags(), expected);
        const std::vector<uint16_t> file = File();
        EXPECT_EQ(file[sim::M502_FEATURE_LIST + 2], 0x0C0D);
        EXPECT_EQ(file[sim::M502_FEATURE_LIST + 4], 0x0A0B);
        EXPECT_EQ(file[sim::M502_FEATURE_LIST + 6], 0x0003);
        EXPECT_EQ(file[sim::M502_IMMEDIATE + 4], 0x3333);
        if (driverless) {
            // Each command inside the NVM lock of its kind: reads under read access, writes under write access.
            const std::vector<std::string> locks = Log("request resource 1");
            std::vector<std::string> access;
            for (const std::string &line : locks) access.push_back(line.substr(line.size() - 1));
            EXPECT_EQ(access, (std::vector<std::string>{"1", "1", "2", "1", "1", "2"}));
            EXPECT_EQ(Log("release resource 1").size(), 6u);
        } else {
            EXPECT_TRUE(Log("request resource 1").empty());
        }
        // An unknown feature is the firmware's refusal.
        Element unknown{0x7777, 0, 1};
        EXPECT_EQ(VekWriteNvmFeatureConfig(handle, reinterpret_cast<UINT8 *>(&unknown), sizeof unknown, 1),
                  VEK_ADMIN_QUEUE_COMMAND_FAILED);
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
        VekReleaseAdapter(handle);
    }
}

// The OEM post-update flow: done, a firmware without it (return code 3, no failure) and a firmware that fails it,
// on the tools queue and driverless.
TEST_F(OstraNvmConfig, OemPostUpdateCountsAFirmwareWithoutTheStepAsDone) {
    struct Case {
        const char *fault;
        VEK_STATUS status;
        const char *line;
    };
    const Case cases[] = {
        {"", VEK_SUCCESS, "oem post update"},
        {"\"oem_post_update\": \"unsupported\"", VEK_SUCCESS, "oem post update unsupported"},
        {"\"oem_post_update\": \"fails\"", VEK_ADMIN_QUEUE_COMMAND_FAILED, "oem post update failed"},
    };
    for (const bool driverless : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(driverless ? "driverless " : "tools queue ") + c.fault);
            VEK_ADAPTER_HANDLE handle = Open(Image(), driverless, c.fault);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(VekRunOemPostUpdate(handle), c.status);
            const std::vector<std::string> lines = Log("oem post update");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(lines[0].find("oem")), c.line);
            const std::vector<sim::AqCommand> commands = sim::m502_commands(kPort0);
            ASSERT_FALSE(commands.empty());
            EXPECT_EQ(commands.back().desc.opcode, 0x0720);
            EXPECT_EQ(commands.back().desc.datalen, 0);
            VekReleaseAdapter(handle);
        }
    }
}

// ---- The list in the shadow RAM ---------------------------------------------------------------------------------

TEST_F(OstraNvmConfig, TheShadowRamListIsReadWhereItsPointerSays) {
    struct Case {
        const char *what;
        Pairs features;
        int32_t pointer;
        UINT32 words;
        UINT32 capacity;  // 0: no array
        VEK_STATUS status;
        UINT32 size;
    };
    const Case cases[] = {
        {"count only", kFeatures, -1, 2048, 0, VEK_SUCCESS, 3},
        {"exactly the items", kFeatures, -1, 2048, 3, VEK_SUCCESS, 3},
        {"one item short", kFeatures, -1, 2048, 2, VEK_NOT_ENOUGH_SPACE, 3},
        {"sector pointer 0x8001: word 2048", kFeatures, 0x8001, 4096, 3, VEK_SUCCESS, 3},
        {"no list", {}, 0x7FFF, 2048, 3, VEK_FEATURE_NOT_ENABLED_IN_HW, 0},
        {"an empty list", {}, 0x300, 2048, 3, VEK_SUCCESS, 0},  // no read of 0 words
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VEK_ADAPTER_HANDLE handle = Open(Image(c.features, c.pointer, c.words));
        ASSERT_NE(handle, nullptr);
        std::vector<VEK_OSTRA_FCID> array(c.capacity + 1, VEK_OSTRA_FCID{0xEE, 0xEE, 0xEE, 0xEE});
        UINT32 size = c.capacity;
        EXPECT_EQ(_VekOstraReadNvmConfig(handle, c.capacity ? array.data() : nullptr, &size), c.status);
        EXPECT_EQ(size, c.size);
        if (c.status == VEK_SUCCESS && c.capacity != 0) {
            for (UINT32 i = 0; i < c.size; ++i) {
                EXPECT_EQ(array[i].FeatureMajor, c.features[i].first >> 8);
                EXPECT_EQ(array[i].FeatureMinor, c.features[i].first & 0xFF);
                EXPECT_EQ(array[i].ConfigurationMajor, c.features[i].second >> 8);
                EXPECT_EQ(array[i].ConfigurationMinor, c.features[i].second & 0xFF);
            }
        }
        EXPECT_EQ(array[c.size < c.capacity ? c.size : c.capacity].FeatureMajor, 0xEE);  // nothing past the items
        VekReleaseAdapter(handle);
    }
}

// ---- The list in an image ---------------------------------------------------------------------------------------

TEST_F(OstraNvmConfig, TheImageListIsReadAndWrittenInsideTheImage) {
    VEK_ADAPTER_HANDLE handle = Open(Image());
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> image = Image();
    const auto words = static_cast<UINT32>(image.size());
    VEK_OSTRA_FCID array[4] = {};
    UINT32 size = 0;
    EXPECT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), words, nullptr, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 3u);
    size = 2;
    EXPECT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), words, array, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 3u);
    size = 4;
    ASSERT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), words, array, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(array[2].FeatureMajor, 0x05);
    EXPECT_EQ(array[2].ConfigurationMinor, 0x03);
    // An image cut inside the second item: the walk stops after the first.
    size = 4;
    EXPECT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), sim::M502_FEATURE_LIST + 4, array, &size),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), sim::M502_FEATURE_LIST, array, &size),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(size, 0u);

    // Fewer items shorten the stored length; more than it holds are refused; a list that does not fit leaves the
    // image as it was.
    VEK_OSTRA_FCID two[2] = {{0x0A, 0x0B, 0x0C, 0x0D}, {0x01, 0x02, 0x03, 0x04}};
    ASSERT_EQ(_VekOstraWriteNvmConfigToBuffer(handle, image.data(), words, two, 2), VEK_SUCCESS);
    EXPECT_EQ(image[sim::M502_FEATURE_LIST], 4);
    EXPECT_EQ(image[sim::M502_FEATURE_LIST + 1], 0x0A0B);
    EXPECT_EQ(image[sim::M502_FEATURE_LIST + 4], 0x0304);
    EXPECT_EQ(image[sim::M502_FEATURE_LIST + 5], 0x0506);  // the third item's words stay
    VEK_OSTRA_FCID three[3] = {};
    EXPECT_EQ(_VekOstraWriteNvmConfigToBuffer(handle, image.data(), words, three, 3), 1u);
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(_VekOstraWriteNvmConfigToBuffer(handle, image.data(), sim::M502_FEATURE_LIST + 4, two, 2),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(image, before);
    image[0x49] = 0x7FFF;
    EXPECT_EQ(_VekOstraWriteNvmConfigToBuffer(handle, image.data(), words, two, 2), VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_EQ(_VekOstraReadNvmConfigFromBuffer(handle, image.data(), words, nullptr, &size),
              VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_EQ(_VekOstraWriteNvmConfig(handle, two, 2), VEK_NOT_IMPLEMENTED);
}

// ---- Carried into a new image -----------------------------------------------------------------------------------

// The device's configuration goes to the image entry of the same feature; image entries without a device
// counterpart, and device features the image lacks, change nothing. Reached through the private slot.
TEST_F(OstraNvmConfig, TheDevicesFeatureConfigurationIsCarriedIntoTheImage) {
    VEK_ADAPTER_HANDLE handle = Open(Image({{0x0102, 0x0001}, {0x0304, 0x0002}, {0x0999, 0x0009}}));
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->Private, nullptr);
    ASSERT_NE(handle->Private->NdiFunctions._VekFuncPreserveFeatureConfig, nullptr);
    std::vector<uint16_t> image = Image({{0x0304, 0x0022}, {0x0506, 0x0033}, {0x0102, 0x0011}});
    ASSERT_EQ(handle->Private->NdiFunctions._VekFuncPreserveFeatureConfig(handle, image.data(),
                                                                          static_cast<UINT32>(image.size())),
              VEK_SUCCESS);
    const std::vector<uint16_t> expected = {6, 0x0304, 0x0002, 0x0506, 0x0033, 0x0102, 0x0001};
    EXPECT_EQ(std::vector<uint16_t>(image.begin() + sim::M502_FEATURE_LIST,
                                    image.begin() + sim::M502_FEATURE_LIST + 7),
              expected);
    // A device without a list is told as such and leaves the image alone.
    VekReleaseAdapter(handle);
    handle = Open(Image({}, 0x7FFF));
    ASSERT_NE(handle, nullptr);
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(_VekOstraPreserveFeatureConfig(handle, image.data(), static_cast<UINT32>(image.size())),
              VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_EQ(image, before);
}

// The OEM word and the PF-allocation block of the EMP settings go into the image when the blocks are of one size;
// places taken from NVM words outside the image or the device stop the step with the image unchanged.
TEST_F(OstraNvmConfig, PfAllocationAndOemFieldsAreCarriedWhenTheyFit) {
    constexpr UINT32 e = sim::M502_EMP_SETTINGS;
    std::vector<uint16_t> device = Image();
    device[e + 4] = 0x0E0E;
    device[e + 5] = 0x10;  // the block at e + 5 + 0x10
    device[e + 0x15] = 3;
    device[e + 0x16] = 0xA1;
    device[e + 0x17] = 0xA2;
    device[e + 0x18] = 0xA3;
    device[0x3F] = sim::m502_checksum(device);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char *what;
        UINT16 length;  // the image block's length word
        UINT16 step;    // image word e + 5
        VEK_STATUS status;
        bool copied;
    };
    const Case cases[] = {
        {"same size", 3, 0x20, VEK_SUCCESS, true},
        {"size mismatch: only the OEM word", 4, 0x20, VEK_SUCCESS, false},
        {"block outside the image", 3, 0xF000, VEK_FLASH_IMAGE_IS_BAD, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> image = Image();
        image[e + 5] = c.step;
        if (e + 5u + c.step < image.size()) image[e + 5 + c.step] = c.length;
        const std::vector<uint16_t> before = image;
        EXPECT_EQ(_VekOstraPreserveMfpConfig(handle, image.data(), static_cast<UINT32>(image.size())), c.status);
        std::vector<uint16_t> expected = before;
        if (c.status == VEK_SUCCESS) expected[e + 4] = 0x0E0E;
        if (c.copied) {
            expected[e + 5 + c.step + 1] = 0xA1;
            expected[e + 5 + c.step + 2] = 0xA2;
            expected[e + 5 + c.step + 3] = 0xA3;
        }
        EXPECT_EQ(image, expected);
    }
    // The device's own place outside its shadow RAM: the same stop.
    VekReleaseAdapter(handle);
    device[e + 5] = 0xFF00;
    device[0x3F] = sim::m502_checksum(device);
    handle = Open(device);
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> image = Image();
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(_VekOstraPreserveMfpConfig(handle, image.data(), static_cast<UINT32>(image.size())),
              VEK_FLASH_IMAGE_IS_BAD);
    EXPECT_EQ(image, before);
}

}  // namespace

}  // namespace module5_ostra_nvmconfig_test

namespace module5_ostra_nvmconfig_test {

namespace {

// ---- The protected blocks and the image write that keeps them ---------------------------------------------------

constexpr UINT32 kBoot = 0x200, kPxeSetup = 0x220, kPxeCustom = 0x230, kPxeVlan = 0x240, kBmc = 0x2A0,
                 kPfPorts = 0x2E0;

// A shadow RAM with the five protected blocks (boot configuration 4 words, PXE setup 4, PXE custom 2, the preboot
// word, PXE VLAN 3), each word `seed` + its place, and `mac` in its LAN, port and BMC addresses.
std::vector<uint16_t> Protected(uint16_t seed, uint8_t mac, uint16_t version) {
    sim::ShadowRamLayout layout;
    layout.nvm_version = version;
    layout.lan_macs = {{{0x02, 0xA7, 0xE5, 0x40, mac, 0x10}}, {{0x02, 0xA7, 0xE5, 0x40, mac, 0x11}}};
    layout.port_macs = {{{0x02, 0xA7, 0xE5, 0x40, mac, 0x20}},
                        {{0x02, 0xA7, 0xE5, 0x40, mac, 0x21}},
                        {{0x02, 0xA7, 0xE5, 0x40, mac, 0x22}},
                        {{0x02, 0xA7, 0xE5, 0x40, mac, 0x23}}};
    layout.seal = false;
    std::vector<uint16_t> w = sim::m502_shadow_ram(layout);
    w[0x17] = kBoot;
    w[0x30] = kPxeSetup;
    w[0x31] = kPxeCustom;
    w[0x33] = static_cast<uint16_t>(seed + 0x33);
    w[0x37] = kPxeVlan;
    for (UINT32 i = 0; i < 4; ++i) w[kBoot + i] = static_cast<uint16_t>(seed + kBoot + i);
    w[kBoot + 1] = 8;  // 8 >> 1 = 4 words
    for (UINT32 i = 1; i < 4; ++i) w[kPxeSetup + i] = static_cast<uint16_t>(seed + kPxeSetup + i);
    w[kPxeSetup] = 3;
    w[kPxeCustom] = 1;
    w[kPxeCustom + 1] = static_cast<uint16_t>(seed + kPxeCustom + 1);
    w[kPxeVlan] = 2;
    for (UINT32 i = 1; i < 3; ++i) w[kPxeVlan + i] = static_cast<uint16_t>(seed + kPxeVlan + i);
    // The BMC addresses: 16 of three words at kBmc, reached from the EMP settings.
    w[sim::M502_EMP_SETTINGS + 0x17] = static_cast<uint16_t>(kBmc - (sim::M502_EMP_SETTINGS + 0x17) - 1);
    for (UINT32 i = 0; i < 48; ++i) w[kBmc + i] = static_cast<uint16_t>(mac << 8 | i);
    // The PFs' port numbers (two words a PF, PF p on port p % 4), reached from the auto-generated pointers.
    w[sim::M502_AUTO_GEN + 0x15] = kPfPorts;
    w[sim::M502_AUTO_GEN + 0x16] = 0;
    for (UINT32 p = 0; p < 16; ++p) {
        w[kPfPorts + 2 * p] = static_cast<uint16_t>(p % 4);
        w[kPfPorts + 2 * p + 1] = 0;
    }
    w[0x3F] = sim::m502_checksum(w);
    return w;
}

class OstraKeepConfig : public OstraNvmConfig {
  protected:
    // The image the device ends with: the new image's words, the device's blocks and MAC addresses.
    static std::vector<uint16_t> Kept(const std::vector<uint16_t> &device) {
        std::vector<uint16_t> kept = Protected(0x1000, 0x00, 0x0150);  // new image's words, the device's MACs
        for (UINT32 w : {kBoot, kBoot + 1, kBoot + 2, kBoot + 3, kPxeSetup, kPxeSetup + 1, kPxeSetup + 2,
                         kPxeSetup + 3, kPxeCustom, kPxeCustom + 1, 0x33u, kPxeVlan, kPxeVlan + 1, kPxeVlan + 2})
            kept[w] = device[w];
        kept[0x3F] = sim::m502_checksum(kept);
        return kept;
    }
};

TEST_F(OstraKeepConfig, TheBlockSizeRuleAndSelectionFollowTheBlocksOwnWords) {
    std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    ostra_hw *hw = _VekOstraShared(handle);
    std::vector<uint16_t> image = device;
    image[kPxeSetup] = 5;     // 6 words
    image[kBoot + 1] = 0x0100;  // 128 words
    ostra_eeprom_protected_block blocks[5] = {};
    UINT16 count = 0;
    ASSERT_EQ(ostra_get_protected_blocks(hw, nullptr, &count, ostra_type_all, image.data(), 2048), OSTRA_SUCCESS);
    EXPECT_EQ(count, 5);
    ASSERT_EQ(ostra_get_protected_blocks(hw, blocks, &count, ostra_type_all, image.data(), 2048), OSTRA_SUCCESS);
    const UINT32 sizes[] = {128, 6, 2, 1, 3};
    for (UINT32 i = 0; i < 5; ++i) EXPECT_EQ(blocks[i].block_size, sizes[i]) << i;
    count = 4;
    EXPECT_EQ(ostra_get_protected_blocks(hw, blocks, &count, ostra_type_all, image.data(), 2048),
              OSTRA_ERR_BUF_TOO_SHORT);
    count = 5;
    ASSERT_EQ(ostra_get_protected_blocks(hw, blocks, &count, ostra_type_preboot_data, nullptr, 0), OSTRA_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ostra_get_protected_blocks(hw, blocks, nullptr, ostra_type_all, nullptr, 0), OSTRA_ERR_PARAM);
    // Pointers that lead outside the buffer are refused, not followed.
    image[0x37] = 0x7FE;
    ostra_eeprom_protected_block vlan{0x37, ostra_type_pxe_vlan, TRUE, 0, 0, 0xFFFF, nullptr};
    EXPECT_EQ(ostra_get_protected_block_size(hw, &vlan, image.data(), 0x7FE), OSTRA_ERR_PARAM);
    UINT16 saved[3] = {};
    vlan.buffer = saved;
    vlan.block_size = 3;
    EXPECT_EQ(ostra_read_protected_block(hw, &vlan, image.data(), 0x800), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_write_protected_block(hw, &vlan, image.data(), 0x800), OSTRA_ERR_PARAM);
    vlan.buffer = nullptr;
    EXPECT_EQ(ostra_read_protected_blocks(hw, &vlan, 1, image.data(), 0x800), OSTRA_ERR_PARAM);
    // A pointer of 0xFFFF cannot take a merged block.
    image[0x37] = 0xFFFF;
    vlan.buffer = saved;
    EXPECT_EQ(ostra_write_protected_block(hw, &vlan, image.data(), 0x800), OSTRA_ERR_CONFIG);
}

TEST_F(OstraKeepConfig, TheWrittenNvmKeepsTheDevicesBlocksAndMacAddresses) {
    const std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> fresh = Protected(0x1000, 0x77, 0x0150);
    ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, fresh.data(), 2048, TRUE, nullptr, ostra_type_all, nullptr, 0),
              VEK_SUCCESS);
    const std::vector<uint16_t> file = File();
    const std::vector<uint16_t> kept = Kept(device);
    for (UINT32 w = 0; w < kept.size(); ++w) EXPECT_EQ(file[w], kept[w]) << std::hex << "word 0x" << w;
    EXPECT_EQ(sim::m502_checksum(file), file[0x3F]);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
}

TEST_F(OstraKeepConfig, ADevicePxePointerOf0xFFFFDropsThatBlock) {
    std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    device[0x30] = 0xFFFF;
    device[0x3F] = sim::m502_checksum(device);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    UINT16 count = 0;
    ASSERT_EQ(ostra_get_protected_blocks(_VekOstraShared(handle), nullptr, &count, ostra_type_all, nullptr, 0),
              OSTRA_SUCCESS);
    EXPECT_EQ(count, 4);
    std::vector<uint16_t> fresh = Protected(0x1000, 0x77, 0x0150);
    ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, fresh.data(), 2048, FALSE, nullptr, ostra_type_all, nullptr, 0),
              VEK_SUCCESS);
    // In the image: the PXE setup block stays the new image's, the others are the device's.
    EXPECT_EQ(fresh[kPxeSetup + 1], 0x1000 + kPxeSetup + 1);
    EXPECT_EQ(fresh[kPxeCustom + 1], 0xD000 + kPxeCustom + 1);
    EXPECT_EQ(fresh[kBoot + 2], 0xD000 + kBoot + 2);
    EXPECT_EQ(fresh[0x33], 0xD033);
    EXPECT_EQ(File(), device);  // not written
}

// The SoC variant reads its shadow RAM through the firmware: the device's blocks are read inside the write
// ownership the merge holds, without asking the firmware for its NVM lock a second time.
TEST_F(OstraKeepConfig, TheSocVariantReadsTheDevicesBlocksInsideTheMergesOwnership) {
    const std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    VEK_ADAPTER_HANDLE handle = Open(device, false, "", "m503", "0x5D41");
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> fresh = Protected(0x1000, 0x77, 0x0150);
    ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, fresh.data(), 2048, FALSE, nullptr, ostra_type_all, nullptr, 0),
              VEK_SUCCESS);
    EXPECT_EQ(fresh[kBoot + 2], 0xD000 + kBoot + 2);
    EXPECT_EQ(fresh[kPxeSetup + 1], 0xD000 + kPxeSetup + 1);
    EXPECT_EQ(fresh[0x33], 0xD033);
    EXPECT_EQ(fresh[kPxeVlan + 2], 0xD000 + kPxeVlan + 2);
    EXPECT_TRUE(Log("busy").empty());
    EXPECT_EQ(Log("request resource 1 access").size(), 1u);
    EXPECT_EQ(File(), device);  // not written
}

TEST_F(OstraKeepConfig, ALongerPxeBlockInTheNewImageIsRefusedWithTheNvmUnchanged) {
    const std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> fresh = Protected(0x1000, 0x77, 0x0150);
    fresh[kPxeSetup] = 4;
    const std::vector<uint16_t> before = fresh;
    EXPECT_EQ(VekWriteEepromImageKeepConfig(handle, fresh.data(), 2048, TRUE, nullptr, ostra_type_all, nullptr, 0),
              VEK_CANNOT_MERGE_EEPROM_IMAGES);
    EXPECT_EQ(File(), device);
    EXPECT_EQ(fresh, before);
    // The ownership taken is given back on this path too.
    EXPECT_EQ(Log("request resource 1").size(), Log("release resource 1").size());
}

TEST_F(OstraKeepConfig, ACallersBlockArrayIsUsedAsGivenAndReceivesTheBuffers) {
    const std::vector<uint16_t> device = Protected(0xD000, 0x00, 0x0140);
    VEK_ADAPTER_HANDLE handle = Open(device);
    ASSERT_NE(handle, nullptr);
    ostra_hw *hw = _VekOstraShared(handle);
    ostra_eeprom_protected_block blocks[5] = {};
    UINT16 count = 5;
    ASSERT_EQ(ostra_get_protected_blocks(hw, blocks, &count, ostra_type_pxe_vlan | ostra_type_iscsi_boot_cfg, nullptr,
                                         0),
              OSTRA_SUCCESS);
    ASSERT_EQ(count, 2);
    blocks[0].block_size = 2;  // the caller's size: only the first two boot-configuration words
    std::vector<uint16_t> fresh = Protected(0x1000, 0x77, 0x0150);
    ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, fresh.data(), 2048, FALSE, nullptr, 0, blocks, count),
              VEK_SUCCESS);
    ASSERT_NE(blocks[0].buffer, nullptr);
    ASSERT_NE(blocks[1].buffer, nullptr);
    EXPECT_EQ(blocks[0].buffer[0], 0xD000 + kBoot);
    EXPECT_EQ(blocks[1].buffer[2], 0xD000 + kPxeVlan + 2);
    EXPECT_EQ(fresh[kBoot], 0xD000 + kBoot);
    EXPECT_EQ(fresh[kBoot + 2], 0x1000 + kBoot + 2);  // past the caller's size
    EXPECT_EQ(fresh[kPxeVlan + 2], 0xD000 + kPxeVlan + 2);
    EXPECT_EQ(fresh[kPxeSetup + 1], 0x1000 + kPxeSetup + 1);  // not asked for
    for (ostra_eeprom_protected_block &block : blocks)
        if (block.buffer != nullptr) _VekFreeMemory(block.buffer, __FILE__, __LINE__);
}

}  // namespace

}  // namespace module5_ostra_nvmconfig_test
