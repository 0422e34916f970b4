// Register scripts read from files and run against the regtest function through the test-only module.
#include <string>
#include <vector>

#include "regtest_fixture.h"

namespace diag_tosk_script_test {

namespace {

using regtest::kRegisterTestFailed;
using regtest::kSyntaxError;
using regtest::RegNode;
using sim::RegTest;

// Script text is written to a file, parsed into a linked list on the node, and executed from that
// list in order. The file entry point does both steps, while other tests parse, add lines by hand
// or execute separately to examine the list in between. The list stays on the node after a run,
// until a new parse replaces it or it is freed. Results come back as a status plus optional
// register, value and line outputs, and the line counts every line of the file, not just those
// that became list entries.
class ScriptTest : public RegNode {
  public:
    void SetUp() override { Open(); }
    UINT32 Lines() const {
        UINT32 n = 0;
        for (auto *line = node_->RegisterScript; line != nullptr; line = line->Next) ++n;
        return n;
    }
};

// Eight lines that parse: comments, blank lines, a 1000-character comment and plain lines.
std::string GoodPrefix() {
    return "# register script\n"
           "\n"
           "#" + std::string(999, 'x') + "\n"
           "read csr 0 0\n"
           "  indented lines are ignored whatever follows: frobnicate\n"
           "write csr 10 12345678\n"
           "compare csr 10 12345678\n"
           "delay 5\n";
}

TEST_F(ScriptTest, EveryBadFormIsASyntaxErrorAtItsLine) {
    const std::vector<std::pair<std::string, std::string>> kBadForms = {
        {"unknown command", "frobnicate csr 8 0"},
        {"unknown memory type", "read dram 8 0"},
        {"five fields", "read csr 8 0 mask"},
        {"three fields", "read csr 8"},
        {"tabs only", "\t\t\t"},
        {"over-long word", "read " + std::string(100, 'c') + " 8 0"},
        {"12-digit number", "read csr 123456789ABC 0"},
        {"NUL byte", std::string("read csr\0 8 0", 13)},
        {"over-long line", "write csr 10 1 mask " + std::string(990, 'F')},
        {"delay beyond 32 bits", "delay 99999999999"},
        {"two fields that are no delay", "read csr"},
    };
    for (const auto &[name, line] : kBadForms) {
        SCOPED_TRACE(name);
        UINT32 error_line = 0;
        // The valid line after the bad one would raise the entry count to five if parsing went on
        // past the error.
        const std::string path = Script(GoodPrefix() + line + "\nread csr 0 0\n");
        EXPECT_EQ(ToskParseScriptFile(node_, path.c_str(), &error_line), kSyntaxError);
        EXPECT_EQ(error_line, 9u);
        EXPECT_EQ(Lines(), 4u);  // the lines before the error stay
    }
}

TEST_F(ScriptTest, MessagesNameTheLineAndWhatWasWrong) {
    Console();
    UINT32 line = 0;
    EXPECT_EQ(ToskParseScriptFile(node_, Script("read csr 0 0\nfrobnicate csr 8 0\n").c_str(), &line), kSyntaxError);
    EXPECT_NE(Written().find("Unknown command 'frobnicate' at line 2"), std::string::npos);
    EXPECT_EQ(ToskParseScriptFile(node_, Script("read dram 8 0\n").c_str(), &line), kSyntaxError);
    EXPECT_NE(Written().find("Unknown memory type 'dram' at line 1"), std::string::npos);
    EXPECT_EQ(ToskParseScriptFile(node_, Script("read csr 8\n").c_str(), &line), kSyntaxError);
    EXPECT_NE(Written().find("General syntax error at line 1: 'read csr 8'"), std::string::npos);
}

TEST_F(ScriptTest, LongCommentLinesAreConsumedWholeAndCounted) {
    UINT32 line = 0;
    const std::string path = Script("#" + std::string(1000, 'w') + " write csr 10 1\n" + "#" + std::string(600, 'y') +
                                    "\n" + "read csr nothex 0\n");
    EXPECT_EQ(ToskParseScriptFile(node_, path.c_str(), &line), kSyntaxError);
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(Lines(), 0u);
}

TEST_F(ScriptTest, ALastLineWithoutLineEndIsRead) {
    UINT32 reg = 0, value = 0, line = 0;
    // The list check below matters here: if the unterminated compare were dropped, the write alone
    // would still succeed and leave 0x1234 in the register. Script numbers are hexadecimal except
    // in delays.
    EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, Script("write csr 10 1234\ncompare csr 10 1234").c_str(), &reg,
                                              &value, &line),
              VEK_SUCCESS);
    EXPECT_EQ(Lines(), 2u);
    EXPECT_EQ(Peek(RegTest::SCRATCH), 0x1234u);
}

TEST_F(ScriptTest, AFailingCompareGivesRegisterValueAndLine) {
    const std::string path = Script("# compare\n"
                                    "write csr 10 55\n"
                                    "compare csr 10 55\n"
                                    "compare csr 14 A5A50000 mask FFFF0000\n"
                                    "read csr 8 0\n"
                                    "delay 1\n"
                                    "compare csr 0 12345678\n"
                                    "write csr 10 99\n");
    UINT32 reg = 0, value = 0, line = 0;
    EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, path.c_str(), &reg, &value, &line), kRegisterTestFailed);
    EXPECT_EQ(reg, RegTest::ID);
    EXPECT_EQ(value, RegTest::ID_VALUE);
    EXPECT_EQ(line, 7u);
    EXPECT_EQ(Peek(RegTest::SCRATCH), 0x55u);  // execution stopped at line 7
}

TEST_F(ScriptTest, MaskedWritesAndComparesTakeOnlyTheirBits) {
    Poke(RegTest::RUN, 0x000000FF);
    module_.PhyRegisters[{1, 1}] = 0x7FFF;
    // The masked write reads first and merges: 0xFF with 5 under mask F0 becomes 0x0F. In PHY
    // lines the upper 16 bits of the offset select the PHY, so 10001 means register 1 of PHY 1.
    // Each write comes before the compare that depends on it.
    const std::string path = Script("write csr 100 5 mask F0\n"
                                    "compare csr 100 0F\n"
                                    "compare phy 10001 0 mask 8000\n"
                                    "compare pci 0 24687357\n"
                                    "write fifo 3 CAFEF00D\n"
                                    "compare fifo 3 CAFEF00D\n"
                                    "write eeprom 2 ABCD\n"
                                    "compare eeprom 2 CD mask FF\n"
                                    "write flash 7 5A\n"
                                    "compare flash 7 5A\n"
                                    "compare msix 0 5A\n");
    // All three outputs may be null when the caller needs only the status.
    EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, path.c_str(), nullptr, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Peek(RegTest::RUN), 0x0Fu);
    EXPECT_EQ(sim::regtest_packet_buffer(regtest::kLocation).peek(3), 0xCAFEF00Du);
    EXPECT_EQ(module_.Nvm[2], 0xABCD);
    EXPECT_EQ(module_.Flash[7], 0x5A);

    // Only bit 15 is compared. 0x7FFF passed against 0 above because that bit was clear; 0x8000
    // sets it, so the same line now fails.
    module_.PhyRegisters[{1, 1}] = 0x8000;
    UINT32 line = 0;
    EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, Script("compare phy 10001 0 mask 8000\n").c_str(), nullptr,
                                              nullptr, &line),
              kRegisterTestFailed);
    EXPECT_EQ(line, 1u);
}

TEST_F(ScriptTest, AReadThatFailsFailsItsCompareOrMaskedWriteAndWritesNothing) {
    // Word 0x100 lies past the 64-word NVM: its read fails. The value read on line 1 must not be judged.
    struct Case {
        const char *Name;
        std::string Text;
        UINT32 Line;
    };
    const Case kCases[] = {
        {"compare after a good read", "read csr 0 0\ncompare eeprom 100 7E57A1E5\n", 2},
        {"masked write", "write eeprom 100 5 mask F\n", 1},
        {"masked write of the FIFO", "write fifo 9000 5 mask F\n", 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.Name);
        // The value starts at 1 so that the 0 expected afterwards proves the failure path stored
        // it.
        UINT32 reg = 0, value = 1, line = 0;
        EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, Script(c.Text).c_str(), &reg, &value, &line),
                  kRegisterTestFailed);
        EXPECT_EQ(line, c.Line);
        EXPECT_EQ(value, 0u);
    }
    // A masked write needs the old contents to merge with. When that read fails nothing may be
    // written, since the bits outside the mask are unknown.
    EXPECT_EQ(sim::regtest_packet_buffer(regtest::kLocation).writes(), 0u);
}

TEST_F(ScriptTest, DelaysWaitTheirDecimalMicroseconds) {
    ASSERT_EQ(ToskParseScriptFile(node_, Script("delay 100\ndelay 0x10\n").c_str(), nullptr), VEK_SUCCESS);
    ASSERT_EQ(Lines(), 2u);
    EXPECT_EQ(node_->RegisterScript->Value, 100u);
    // Delays are parsed as decimal, so "0x10" stops at the x and gives 0 instead of being
    // rejected.
    EXPECT_EQ(node_->RegisterScript->Next->Value, 0u);
    // The clock is read after parsing, so only execution is timed. The two delays add up to 100 +
    // 0 microseconds, or 100000 ns, and the upper bound allows for overhead.
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(ToskTestRegistersFromScriptStructure(node_, nullptr, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 100000u);
    EXPECT_LT(sim::now_ns() - start, 200000u);
}

TEST_F(ScriptTest, AnUnopenableFileIsASyntaxErrorAtLineZeroAndKeepsTheScript) {
    ASSERT_EQ(ToskParseScriptFile(node_, Script("read csr 0 0\n").c_str(), nullptr), VEK_SUCCESS);
    // The 77 is a marker: finding 0 afterwards shows that the output was written even though no
    // line was ever read.
    UINT32 line = 77;
    EXPECT_EQ(ToskParseScriptFile(node_, "/nonexistent/script.txt", &line), kSyntaxError);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(Lines(), 1u);
    line = 77;
    // A script from the earlier parse is still on the node, but the open failure is returned as
    // the result rather than the outcome of running that old list.
    EXPECT_EQ(ToskTestRegistersFromScriptFile(node_, "/nonexistent/script.txt", nullptr, nullptr, &line), kSyntaxError);
    EXPECT_EQ(line, 0u);
    // No path: nothing happens.
    EXPECT_EQ(ToskParseScriptFile(node_, nullptr, &line), VEK_SUCCESS);
    EXPECT_EQ(Lines(), 1u);
    EXPECT_EQ(ToskTestRegistersFromScriptStructure(nullptr, nullptr, nullptr, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(ScriptTest, ANewParseReplacesTheScriptAndReleaseFreesIt) {
    ASSERT_EQ(ToskParseScriptFile(node_, Script("read csr 0 0\nread csr 4 0\n").c_str(), nullptr), VEK_SUCCESS);
    ASSERT_EQ(ToskParseScriptFile(node_, Script("read csr 8 0\n").c_str(), nullptr), VEK_SUCCESS);
    ASSERT_EQ(Lines(), 1u);
    // The single entry comes from the second file, and its line number starts again at 1. A line
    // without a mask gets all ones, so the whole value takes part.
    EXPECT_EQ(node_->RegisterScript->Register, 8u);
    EXPECT_EQ(node_->RegisterScript->LineNumber, 1u);
    EXPECT_EQ(node_->RegisterScript->Mask, 0xFFFFFFFFu);
    EXPECT_EQ(ToskReleaseAdapter(node_), VEK_SUCCESS);
    // The node itself can still be read after the release; its script pointer is cleared, so no
    // stale list can be walked.
    EXPECT_EQ(node_->RegisterScript, nullptr);
}

TEST_F(ScriptTest, LinesAddedByHandRunInOrderAndUnknownOperationsAreSkipped) {
    // The arguments are operation, memory type, register, value, mask and line number. Operation 9
    // is accepted when added and reported only on execution, where the run continues and still
    // succeeds.
    ASSERT_EQ(_ToskAddRegisterScriptNode(node_, 9, TOSK_SCRIPT_CSR, 0, 0, 0xFFFFFFFF, 1), VEK_SUCCESS);
    ASSERT_EQ(_ToskAddRegisterScriptNode(node_, TOSK_SCRIPT_WRITE, TOSK_SCRIPT_CSR, RegTest::SCRATCH, 0xAB, 0xFFFFFFFF, 2),
              VEK_SUCCESS);
    // New entries go to the end of the list: this compare needs the write before it to have run,
    // and passes only in that order.
    ASSERT_EQ(_ToskAddRegisterScriptNode(node_, TOSK_SCRIPT_COMPARE, TOSK_SCRIPT_CSR, RegTest::SCRATCH, 0xAB,
                                         0xFFFFFFFF, 3),
              VEK_SUCCESS);
    Console();
    EXPECT_EQ(ToskTestRegistersFromScriptStructure(node_, nullptr, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_NE(Written().find("Line 1: Unknown operation 9"), std::string::npos);
    EXPECT_NE(Written().find("Line 2: Wrote CSR offset 0x10 = 0xab"), std::string::npos);
    EXPECT_NE(Written().find("Line 3: Comparing value 0xab against 0xab from CSR register 0x10..."), std::string::npos);
    EXPECT_EQ(_ToskFreeRegisterScriptStructure(node_), VEK_SUCCESS);
    EXPECT_EQ(Lines(), 0u);
    EXPECT_EQ(ToskTestRegistersFromScriptStructure(node_, nullptr, nullptr, nullptr), VEK_SUCCESS);  // empty list
}

TEST(ScriptNames, MemoryNamesInMessages) {
    // Besides the seven valid types, the table tries the neighbours 0 and 8 and the largest
    // UINT32, so a lookup without a check at both ends would fail here.
    const std::pair<UINT32, const char *> kNames[] = {{1, "CSR"},  {2, "PHY"},  {3, "FIFO"},    {4, "EEPROM"},
                                                      {5, "FLASH"}, {6, "PCI"}, {7, "MSIX"},    {0, "Unknown"},
                                                      {8, "Unknown"}, {0xFFFFFFFF, "Unknown"}};
    for (const auto &[type, name] : kNames) EXPECT_STREQ(_ToskScriptMemoryName(type), name) << type;
}

}  // namespace

}  // namespace diag_tosk_script_test
