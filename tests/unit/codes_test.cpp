// Status codes: layout, the preset catalogue and registration at first use.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "code_registry.h"
#include "vekcodes.h"

namespace unit_codes_test {

namespace {

// Each case sees the registry as a program starts: the presets, nothing registered.
class StatusCodes : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for every test, so this member is set up before each
    // body runs and torn down after it. Codes that one case registers rely on that to stay out of
    // the next.
    testsupport::FreshCodeRegistry registry_;
};

TEST_F(StatusCodes, PresetCatalogueIsOneRunOfUniqueCodesWithTexts) {
    std::set<VEK_STATUS> seen;
    UINT32 preset = 0;
    // The walk stops at the first entry not in use, so a gap among the presets would end it early
    // and the count of 137 below would fail.
    while (preset < VEK_CODE_REGISTRY_SIZE && Global_CodeStruct[preset].Used == 1) {
        const VEK_CODE_ENTRY &entry = Global_CodeStruct[preset];
        EXPECT_TRUE(seen.insert(entry.Code).second) << std::hex << entry.Code;
        // The mask drops the top two bits and the low 16-bit number, so 0xC5DA0003 and 0x05DA200E
        // both reduce to 0x05DA0000.
        EXPECT_EQ(entry.Code & 0x3FFF0000u, 0x05DA0000u) << std::hex << entry.Code;
        ASSERT_NE(entry.Text, nullptr);
        ++preset;
    }
    EXPECT_EQ(preset, testsupport::FreshCodeRegistry::kPresetCodes);
    EXPECT_EQ(preset, 137u);
    EXPECT_EQ(Global_CodeStruct[0].Code, VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Global_CodeStruct[136].Code, VEK_HOST_INTERFACE_SEND_COMMAND_FAILED);
}

TEST_F(StatusCodes, DescriptionsOfKnownAndUnknownCodes) {
    const struct {
        VEK_STATUS code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {1, "A parameter was invalid"},
        {0xC5DA0003, "Not Implemented"},
        {0xC5DA8009, "Access Denied"},
        {0x05DA200E, "Flash ID is unknown"},
        {0xC5DA2039, "FLASHimage authentication failed"},
        {0xC5DA1008, "OTP can't be updated"},
        {0xC5DA2FFF, "NVM Image/Module update failed."},
    };
    for (const auto &c : cases) {
        const char *text = VekGetStatusCodeDescription(c.code);
        ASSERT_NE(text, nullptr) << std::hex << c.code;
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(VekGetStatusCodeDescription(0xC5DA2F07), nullptr);  // returned, never registered
    EXPECT_EQ(VekGetStatusCodeDescription(0xC5DA7777), nullptr);
}

TEST_F(StatusCodes, MakeCodeBuildsLayoutAndRegistersOnce) {
    // Number 0 with a zero first argument gives plain 0, not 0x05DA0000, and code 0 keeps its text
    // "Success".
    EXPECT_EQ(VekMakeCode(0, 0xA, 0, "nothing"), 0u);
    EXPECT_EQ(VekGetStatusCodeDescription(0), std::string("Success"));

    // The first argument lands in bits 30 and 31, the second in bits 16 to 19 and the number in
    // the low 16 bits: 3, 0xB and 0x7014 give 0xC5DB7014.
    EXPECT_EQ(VekMakeCode(3, 0xB, 0x7014, "Expected packet was not received"), 0xC5DB7014u);
    EXPECT_EQ(VekMakeCode(3, 0xB, 0x7014, "another text"), 0xC5DB7014u);
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB7014), "Expected packet was not received");

    EXPECT_EQ(VekMakeCode(0, 0xB, 5, "informational"), 0x05DB0005u);
    EXPECT_EQ(VekMakeCode(1, 0xA, 0x2F, "warning"), 0x45DA002Fu);
    // A preset code keeps its own text.
    EXPECT_EQ(VekMakeCode(3, 0xA, 3, "other"), VEK_NOT_IMPLEMENTED);
    EXPECT_STREQ(VekGetStatusCodeDescription(VEK_NOT_IMPLEMENTED), "Not Implemented");
}

TEST_F(StatusCodes, FullRegistryStillReturnsTheCode) {
    UINT32 used = 0;
    while (used < VEK_CODE_REGISTRY_SIZE && Global_CodeStruct[used].Used == 1) ++used;
    // Each filler number is new, because a repeated code would take no further entry. The loop
    // therefore ends with the registry exactly full.
    for (UINT32 number = 0; used < VEK_CODE_REGISTRY_SIZE; ++number, ++used) {
        VekMakeCode(1, 0xB, 0x1000 + number, "filler");
    }
    // With no entry left the code is still built from its arguments; only its text is lost, so the
    // lookup below answers null.
    EXPECT_EQ(VekMakeCode(1, 0xB, 0xFFFE, "dropped"), 0x45DBFFFEu);
    EXPECT_EQ(VekGetStatusCodeDescription(0x45DBFFFE), nullptr);
    EXPECT_STREQ(VekGetStatusCodeDescription(VEK_NOT_IMPLEMENTED), "Not Implemented");
}

}  // namespace

}  // namespace unit_codes_test
