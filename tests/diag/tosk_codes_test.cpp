// Diagnostics status codes: their layout, their texts, and registration at the point of first use.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "code_registry.h"
#include "tosk.h"

namespace diag_tosk_codes_test {

namespace {

TEST(ToskCodes, SixtyEightCodesOfComponentBWithTheirLayout) {
    std::set<VEK_STATUS> seen;
    for (const TOSK_CODE_ENTRY &entry : Global_ToskStatusCodes) {
        EXPECT_TRUE(seen.insert(entry.Code).second) << std::hex << entry.Code;
        EXPECT_EQ(entry.Code, entry.Severity << 30 | 0x05DB0000u | entry.Number) << std::hex << entry.Code;
        EXPECT_TRUE(entry.Severity == 1 || entry.Severity == 2 || entry.Severity == 3) << std::hex << entry.Code;
        ASSERT_NE(entry.Text, nullptr);
        EXPECT_GT(std::string(entry.Text).size(), 0u);
    }
    EXPECT_EQ(seen.size(), 68u);
}

TEST(ToskCodes, NamesValuesAndTextsAsTheSystemShowsThem) {
    const struct {
        VEK_STATUS name;
        VEK_STATUS value;
        const char *text;
    } cases[] = {
        {TOSK_STATUS_STRING_NOT_FOUND, 0x45DB6002, "String was not found in string table"},
        {TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE, 0xC5DB6010, "Cable diagnostic falure"},
        {TOSK_STATUS_TOO_MANY_MISSING_PACKETS, 0x85DB700B, "Too many missing packets"},
        {TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED, 0xC5DB7016, "Adapter list was not generated"},
        {TOSK_STATUS_NO_PACKETS_TRANSFERRED, 0xC5DB701C, "LB: No packets were transferred."},
        {TOSK_STATUS_LPI_NOT_ACHIEVED, 0xC5DB8022, "The expected Low Power Idle state was not achived."},
        {TOSK_STATUS_NVM_AUTOLOAD_TEST_FAILED, 0xC5DB8032, "NVM Auto-load test failed"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.name, c.value);
        const TOSK_CODE_ENTRY *found = nullptr;
        for (const TOSK_CODE_ENTRY &entry : Global_ToskStatusCodes) {
            if (entry.Code == c.value) found = &entry;
        }
        ASSERT_NE(found, nullptr) << std::hex << c.value;
        EXPECT_STREQ(found->Text, c.text);
    }
}

// Severity 2 is its own class: neither both top bits (error) nor bit 30 alone (warning).
TEST(ToskCodes, SeverityTwoIsNeitherErrorNorWarning) {
    const VEK_STATUS code = TOSK_STATUS_TOO_MANY_MISSING_PACKETS;
    EXPECT_EQ(code >> 30, 2u);
    EXPECT_NE(code & 0xC0000000u, 0xC0000000u);
    EXPECT_NE(code & 0xC0000000u, 0x40000000u);
}

// No code has a text until the code is made; making it registers the text once and returns the value.
TEST(ToskCodes, TextsAreRegisteredOnlyWhenACodeIsMade) {
    testsupport::FreshCodeRegistry registry;
    for (const TOSK_CODE_ENTRY &entry : Global_ToskStatusCodes) {
        if (entry.Code == TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED || entry.Code == TOSK_STATUS_HEADER_TYPE_INVALID) {
            EXPECT_EQ(VekGetStatusCodeDescription(entry.Code), nullptr) << std::hex << entry.Code;
        }
    }
    EXPECT_EQ(_ToskMakeCode(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED), 0xC5DB7017u);
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB7017), "External loopback failed");
    EXPECT_EQ(_ToskMakeCode(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED), 0xC5DB7017u);
    EXPECT_EQ(VekGetStatusCodeDescription(TOSK_STATUS_HEADER_TYPE_INVALID), nullptr);

    // Values that are not diagnostics codes pass through and register nothing.
    EXPECT_EQ(_ToskMakeCode(0xC5DB7777), 0xC5DB7777u);
    EXPECT_EQ(VekGetStatusCodeDescription(0xC5DB7777), nullptr);
    EXPECT_EQ(_ToskMakeCode(VEK_NOT_IMPLEMENTED), VEK_NOT_IMPLEMENTED);
}

}  // namespace

}  // namespace diag_tosk_codes_test
