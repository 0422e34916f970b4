// Masked debug print: the environment mask, the mask stack, line prefixes, cutting and the sinks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simapi.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace unit_debug_test {

namespace {

constexpr const char *kDriverLog = "/var/log/oxjlinux.log";

// The machine is loaded once for the whole suite, so the driver log keeps growing from test to
// test. Tests therefore look only at what was appended after a snapshot, never at the whole file.
class DebugPrint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim::load_default_machine(); }
    void SetUp() override {
        // Every machine load restarts the virtual clock, so a first line stamped by an earlier test on an earlier
        // machine would lie in this machine's future: each test's first line starts the stamps afresh.
        Global_DebugStartTimeTaken = false;
        ::unsetenv("XJ_DEBUG_LOG");
        // The sinks and the mask are reset before the snapshot below is taken, so anything these
        // calls might write is not counted as the test's own output.
        VekDebugPrintCloseFile();
        VekSendDebuggerMessagesToSyslog(FALSE);
        VekEnableDebugPrint(0);
        before_ = Log();
    }
    void TearDown() override {
        VekEnableDebugPrint(0);
        VekSendDebuggerMessagesToSyslog(FALSE);
    }
    static std::string Log() { return sim::file_exists(kDriverLog) ? sim::file_contents(kDriverLog) : ""; }
    // What the library appended to the driver's log file during the test.
    std::string Written() const { return Log().substr(before_.size()); }

    // Log contents at the end of SetUp; Written() cuts off this many characters, which relies on
    // the log only ever being appended to.
    std::string before_;
};

TEST_F(DebugPrint, EnvironmentVariableForms) {
    // A value needs the 0x or 0X prefix, exactly eight more characters and a nonzero result. A
    // character that is no hex digit does not refuse it but counts as a zero digit: "0x0000020z"
    // gives 0x200, where stopping at the z would give 0x20.
    const struct {
        const char *value;
        BOOLEAN accepted;
        UINT32 mask;
    } cases[] = {
        {"0x00000200", TRUE, 0x200},      {"0X8000000F", TRUE, 0x8000000F}, {"0xfFfFfFfF", TRUE, 0xFFFFFFFF},
        {"0x0000020z", TRUE, 0x200},      {"0x200", FALSE, 0},              {"0x00000000", FALSE, 0},
        {"1x00000200", FALSE, 0},         {"0x000002000", FALSE, 0},
    };
    for (const auto &c : cases) {
        ::setenv("XJ_DEBUG_LOG", c.value, 1);
        const std::string before = Log();
        // A marker no case expects, so the refusal branch can tell an untouched output from one
        // set to zero.
        UINT32 mask = 0xDEAD;
        EXPECT_EQ(_VekCheckSystemVariableForDebugMask(&mask), c.accepted) << c.value;
        if (c.accepted) {
            EXPECT_EQ(mask, c.mask) << c.value;
            EXPECT_EQ(Log(), before) << c.value;
        } else {
            EXPECT_EQ(mask, 0xDEADu) << c.value;
            // The complaint reaches the log although SetUp left the debug mask at 0, so it does
            // not depend on the mask.
            EXPECT_EQ(Log().substr(before.size()),
                      "Env. variable debug mask incorrect, '0xXXXXXXXX' hexadecimal format should be used!\n");
        }
    }
    ::unsetenv("XJ_DEBUG_LOG");
    const std::string before = Log();
    // With the variable unset and no output pointer the answer is FALSE without a complaint,
    // unlike for a malformed value.
    EXPECT_FALSE(_VekCheckSystemVariableForDebugMask(nullptr));
    EXPECT_EQ(Log(), before);
}

TEST_F(DebugPrint, NothingIsWrittenByDefault) {
    EXPECT_EQ(VekMaskedDebugPrint(0xFFFFFFFF, "quiet %d\n", 1), 0u);
    EXPECT_EQ(VekDebugPrint("quiet\n"), 0u);
    EXPECT_EQ(Written(), "");
}

TEST_F(DebugPrint, LinesCarryMaskAndMillisecondsSinceTheFirstLine) {
    VekEnableDebugPrint(0x200);
    VekMaskedDebugPrint(0x400, "not this topic\n");
    VekMaskedDebugPrint(0x200, "first\n");
    sim::advance_ns(1234ull * 1000000);
    // One shared bit is enough: 0x10200 & 0x200 is nonzero, while 0x400 above shares none. The
    // prefix shows the call's own mask, not the enabled one, and 1234 ms on the virtual clock
    // become 01234.
    VekMaskedDebugPrint(0x10200, "second %s\n", "line");
    EXPECT_EQ(Written(), "00000200:00000: first\n00010200:01234: second line\n");
}

TEST_F(DebugPrint, LongLinesAreCutToTheBuffer) {
    VekEnableDebugPrint(0x1);
    VekMaskedDebugPrint(0x1, "%s", std::string(2000, 'a').c_str());
    // The prefix "00000001:00000: " takes 16 of these characters, so 543 of the 2000 remain.
    EXPECT_EQ(Written().size(), 559u);
    const std::string before = Log();
    VekDebugPrint("%s", std::string(2000, 'b').c_str());
    // The unmasked print adds no prefix, so its 511 characters are all text.
    EXPECT_EQ(Log().substr(before.size()), std::string(511, 'b'));
}

TEST_F(DebugPrint, MaskStack) {
    VekDebugPrintPushMask(0x1);
    VekDebugPrintPushMask(0x2);
    VekDebugPrintPushMask(0x3);
    VekEnableDebugPrint(0x200);  // the enabled mask becomes the only entry
    EXPECT_EQ(Global_DebugMaskStackIndex, 0u);
    EXPECT_EQ(VekDebugPrintPushMask(0x400), VEK_SUCCESS);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x400u);
    EXPECT_EQ(VekDebugPrintPopMask(), 0x400u);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x200u);
    EXPECT_EQ(VekDebugPrintPopMask(), 0x200u);  // popping at the bottom keeps the mask
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x200u);

    // The bottom entry is still there, so 255 pushes make 256 entries. The next push is refused
    // and the top stays at the last accepted mask, 0x1000 + 254.
    for (int i = 0; i < 255; ++i) ASSERT_EQ(VekDebugPrintPushMask(0x1000 + i), VEK_SUCCESS) << i;
    EXPECT_EQ(VekDebugPrintPushMask(0x5), VEK_DEBUG_STACK_SPACE_IS_FULL);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x1000u + 254);
}

TEST_F(DebugPrint, CheckAndPushUndoesOnlyItsOwnPush) {
    VekEnableDebugPrint(0x200);
    UINT32 index = 77;
    // Every bit of the checked mask must be enabled. Here 0x1 is missing from 0x200, so the call
    // succeeds without pushing and leaves the index alone.
    EXPECT_EQ(VekDebugPrintCheckAndPushMask(0x201, 0x40, &index, TRUE), VEK_SUCCESS);  // 0x1 not set
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x200u);
    EXPECT_EQ(VekDebugPrintCheckAndPushMask(0x200, 0x40, nullptr, TRUE), VEK_INVALID_PARAMETER);

    // TRUE adds the new bits to the current mask, 0x200 | 0x40 = 0x240; FALSE, further down,
    // pushes 0x40 alone. The index received names the new entry and is what the matching pop
    // needs.
    EXPECT_EQ(VekDebugPrintCheckAndPushMask(0x200, 0x40, &index, TRUE), VEK_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x240u);
    EXPECT_EQ(VekDebugPrintCheckAndPopMask(0x200, 2), 0u);  // above the stack
    EXPECT_EQ(VekDebugPrintCheckAndPopMask(0x1, 1), 0u);    // not this push's topic
    EXPECT_EQ(VekDebugPrintCheckAndPopMask(0x200, index), 0x240u);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x200u);

    EXPECT_EQ(VekDebugPrintCheckAndPushMask(0x200, 0x40, &index, FALSE), VEK_SUCCESS);
    EXPECT_EQ(VekGetCurrentDebugPrintMask(), 0x40u);
}

TEST_F(DebugPrint, SyslogSinkDropsOneTrailingNewline) {
    VekSendDebuggerMessagesToSyslog(TRUE);
    // Syslog lines pile up over the suite, so the test counts from here.
    const size_t before = sim::syslog_lines().size();
    EXPECT_EQ(_VekDebugPrintToDebugger("abc\n"), VEK_SUCCESS);
    EXPECT_EQ(_VekDebugPrintToDebugger(""), VEK_SUCCESS);
    EXPECT_EQ(_VekDebugPrintToDebugger("two\n\n"), VEK_SUCCESS);
    const auto lines = sim::syslog_lines();
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_EQ(lines[before], "abc");
    EXPECT_EQ(lines[before + 1], "");
    EXPECT_EQ(lines[before + 2], "two\n");
    EXPECT_EQ(Written(), "");
}

TEST_F(DebugPrint, DebugFileTakesTheLinesBetweenBanners) {
    EXPECT_EQ(VekDebugPrintOpenFile(nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    ASSERT_EQ(VekDebugPrintOpenFile("/var/log/debug.log"), VEK_SUCCESS);
    EXPECT_TRUE(VekIsDebugFileOpen());
    EXPECT_EQ(VekDebugPrintOpenFile("/var/log/other.log"), VEK_RESOURCE_IS_UNAVAILABLE);
    // This mask has the bit that writes the enable marker to the driver log in
    // EnableMarkerGoesToTheDriverLog, so the empty Written() at the end shows that the open file
    // suppresses it.
    VekEnableDebugPrint(0x20000);  // the enable marker goes nowhere while a debug file is in use
    VekMaskedDebugPrint(0x20000, "to the file\n");
    EXPECT_EQ(VekDebugPrintCloseFile(), VEK_SUCCESS);
    EXPECT_FALSE(VekIsDebugFileOpen());
    EXPECT_FALSE(Global_FileDebugPrintEnabled);

    const std::string file = sim::file_contents("/var/log/debug.log");
    // rfind with position 0 can match only at the start, which makes it a starts-with check.
    EXPECT_EQ(file.rfind("-------------Opening debuglog file-------------\n", 0), 0u);
    EXPECT_NE(file.find(": to the file\n"), std::string::npos);
    EXPECT_TRUE(file.ends_with("-------------Closing debuglog file-------------\n"));
    EXPECT_EQ(Written(), "");
}

TEST_F(DebugPrint, EnableMarkerGoesToTheDriverLog) {
    VekEnableDebugPrint(0x20000);
    EXPECT_EQ(Written(), "--- Enabled Debug Print ---\n");
}

TEST(DebugHelpers, BitSwapAndConstants) {
    // The lowest count bits are reversed and the rest dropped: 0x6 in 3 bits is 110 and becomes
    // 011, or 0x3, while 0xF0 in 4 bits has only zeros to reverse. Counts 0 and 32 cover both ends
    // of the range.
    const struct {
        UINT32 value, count, swapped;
    } cases[] = {{0x1, 8, 0x80}, {0x6, 3, 0x3}, {0xFF, 0, 0}, {0x1, 32, 0x80000000}, {0xF0, 4, 0}, {0x3, 1, 0x1}};
    for (const auto &c : cases) EXPECT_EQ(_VekBitSwap(c.value, c.count), c.swapped) << c.value << "," << c.count;
    UINT32 capabilities = 0;
    EXPECT_EQ(VekDebugPrintSupport(&capabilities), 0u);
    EXPECT_EQ(capabilities, 27u);
    EXPECT_STREQ(VekGetCopyrightYear(), "2016");
}

}  // namespace

}  // namespace unit_debug_test
