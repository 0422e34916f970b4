// Register test matrices, the bit functions and the memory pattern tests on the regtest function's registers.
#include <array>

#include "regtest_fixture.h"

namespace diag_tosk_regtests_test {

namespace {

using regtest::kRegisterTestFailed;
using regtest::RegNode;
using sim::RegTest;

// Tables of register rows, bit masks and memory patterns are run against simulated registers whose
// read-only bits are known, so each mismatch is predictable. The fixture opens the node before
// each test. Poke and Peek set and inspect registers around the calls, while Passed and ReadValue
// in the rows show what a matrix run decided. Those fields carry over from one run to the next, so
// a test that reuses its rows depends on the order of its calls.
class MatrixTest : public RegNode {
  public:
    void SetUp() override { Open(); }
};

// Value-initialising the entry clears Passed and ReadValue too, so a row starts as not passed.
// With the default arguments it is a read-only check.
TOSK_REGISTER_MATRIX_ENTRY Row(UINT32 Register, UINT32 Mask, UINT32 Expected, UINT32 WriteMask = 0,
                               UINT32 WriteValue = 0, bool Write = false) {
    TOSK_REGISTER_MATRIX_ENTRY row{};
    row.Register = Register;
    row.Mask = Mask;
    row.ExpectedValue = Expected;
    row.WriteMask = WriteMask;
    row.WriteValue = WriteValue;
    row.Write = Write ? 1 : 0;
    return row;
}

TEST_F(MatrixTest, MismatchingRowsFailAndTheOthersPass) {
    std::array<TOSK_REGISTER_MATRIX_ENTRY, 6> rows = {
        Row(RegTest::ID, 0xFFFFFFFF, RegTest::ID_VALUE),
        Row(RegTest::HALFMASK, 0xFFFFFFFF, 0xA5A51234, 0xFFFFFFFF, 0x00001234, true),  // read-only high half
        Row(RegTest::HALFMASK, 0xFFFFFFFF, 0xFFFF4321, 0xFFFFFFFF, 0xFFFF4321, true),  // expects it writable
        Row(RegTest::ROLOW, 0xFFFFFFFF, 0xFFFFFF5A, 0xFFFFFFFF, 0, true),               // WriteValue 0: the mask
        Row(RegTest::STATUS, 0xFFFFFFFF, 0),
        Row(RegTest::SCRATCH, 0x0000FFFF, 0x00005678, 0x0000FFFF, 0x12345678, true),   // only the write mask's bits
    };
    Console();
    // Failing rows do not end the run: rows 2 and 4 mismatch, yet row 5 is still written and
    // passes.
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(node_, rows.data(), static_cast<UINT32>(rows.size()), nullptr),
              kRegisterTestFailed);
    const BOOLEAN kPassed[] = {1, 1, 0, 1, 0, 1};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Passed, kPassed[i]) << i;
    // Row 2 wrote 0xFFFF4321, but the read-only half kept 0xA5A5, so 0xA5A54321 came back.
    EXPECT_EQ(rows[2].ReadValue, 0xA5A54321u);
    EXPECT_EQ(rows[4].ReadValue, 1u);
    EXPECT_EQ(Peek(RegTest::SCRATCH), 0x00005678u);
    EXPECT_NE(Written().find("Offset 0x00000008 not expected value. Expected/Masked = 0x00000000/0x00000001, "
                             "Register = 0x00000001"),
              std::string::npos);
}

TEST_F(MatrixTest, ASecondRunReadsOnlyFailedRowsAndRewritesWriteRows) {
    std::array<TOSK_REGISTER_MATRIX_ENTRY, 3> rows = {
        Row(RegTest::ID, 0xFFFFFFFF, RegTest::ID_VALUE),
        Row(RegTest::STATUS, 0xFFFFFFFF, 0),
        Row(RegTest::SCRATCH, 0xFFFFFFFF, 0xC0FFEE, 0xFFFFFFFF, 0xC0FFEE, true),
    };
    sim::RegisterFile &regs = Registers();
    ASSERT_EQ(ToskTestAdapterRegistersWithMatrix(node_, rows.data(), 3, nullptr), kRegisterTestFailed);
    // The counts are taken after the first run, so later differences belong to the second run
    // alone.
    const uint64_t id_reads = regs.read_count(RegTest::ID), status_reads = regs.read_count(RegTest::STATUS);
    const uint64_t scratch_reads = regs.read_count(RegTest::SCRATCH);
    // Clearing the register makes the second run's write visible. Its row passed before, so it is
    // written again but not read back.
    Poke(RegTest::SCRATCH, 0);
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(node_, rows.data(), 3, nullptr), kRegisterTestFailed);
    EXPECT_EQ(regs.read_count(RegTest::ID), id_reads);
    EXPECT_EQ(regs.read_count(RegTest::STATUS), status_reads + 1);
    EXPECT_EQ(regs.read_count(RegTest::SCRATCH), scratch_reads);
    EXPECT_EQ(Peek(RegTest::SCRATCH), 0xC0FFEEu);  // written again
}

TEST_F(MatrixTest, NoRowsOrAStopFlagSetDoNothing) {
    std::array<TOSK_REGISTER_MATRIX_ENTRY, 1> rows = {Row(RegTest::STATUS, 0xFFFFFFFF, 0)};
    UINT32 stop = 1;
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(node_, rows.data(), 0, nullptr), VEK_SUCCESS);
    // STATUS would fail this row, as in the tests above, so success with Passed still 0 shows that
    // the set flag kept the row from being judged.
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(node_, rows.data(), 1, &stop), VEK_SUCCESS);
    EXPECT_EQ(rows[0].Passed, 0);
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(nullptr, rows.data(), 1, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestAdapterRegistersWithMatrix(node_, nullptr, 1, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(MatrixTest, PhyMatrixWritesReadsAndRestores) {
    module_.PhyRegisters[{2, 0x10}] = 0x1111;
    module_.PhyRegisters[{0, 0x11}] = 0x00F0;
    std::array<TOSK_REGISTER_MATRIX_ENTRY, 3> rows = {
        Row(2u << 16 | 0x10, 0xFF00, 0xFF00, 0xFFFF, 0, true),  // writes Mask AND WriteMask
        Row(0x11, 0x00FF, 0x00F0),
        Row(0x11, 0x00FF, 0x000F),
    };
    EXPECT_EQ(_ToskGenericTestPhyRegistersWithMatrix(node_, rows.data(), 3, nullptr), kRegisterTestFailed);
    EXPECT_EQ(rows[0].Passed, 1);
    EXPECT_EQ(rows[0].ReadValue, 0x1111u);  // the value before the test's write
    EXPECT_EQ((module_.PhyRegisters[{2, 0x10}]), 0x1111);  // restored
    EXPECT_EQ(rows[1].Passed, 1);
    EXPECT_EQ(rows[2].Passed, 0);

    // A PHY read that fails ends the test at its row.
    module_.FailSlot = 27;
    // Presetting Passed on the last row makes it a marker: it would be cleared if the run got that
    // far and judged the row, which has a wrong expected value.
    rows[2].Passed = 1;
    EXPECT_EQ(_ToskGenericTestPhyRegistersWithMatrix(node_, rows.data(), 3, nullptr), kRegisterTestFailed);
    // This row passed in the first run, yet the PHY matrix tries it again and clears the flag when
    // the read fails. The adapter register matrix skips the read of such rows instead.
    EXPECT_EQ(rows[0].Passed, 0);
    EXPECT_EQ(rows[2].Passed, 1);  // never reached
}

TEST(BitFunctions, SetAndCompareWithMask) {
    struct SetCase {
        UINT32 Old, New, Mask, Width, Result;
    };
    const SetCase kSet[] = {
        {0x000000FF, 0x5, 0xF0, 32, 0x0F},
        {0xFFFFFFFF, 0x0, 0x0000FFFF, 32, 0xFFFF0000},
        {0xFFFFFFFF, 0x0, 0x000000F0, 16, 0xFF0F},  // bits at and above the width are 0
        {0x12, 0xAB, 0xFFFFFFFF, 8, 0xAB},
    };
    for (const SetCase &c : kSet) EXPECT_EQ(_ToskSetBitsWithMask(c.Old, c.New, c.Mask, c.Width), c.Result);
    EXPECT_EQ(_ToskCompareBitsWithMask(0x8000, 0xFFFF, 0x8000, 16), TRUE);
    EXPECT_EQ(_ToskCompareBitsWithMask(0x7FFF, 0x8000, 0x8000, 16), FALSE);
    EXPECT_EQ(_ToskCompareBitsWithMask(0x10000, 0x0, 0x10000, 16), TRUE);  // above the width: not compared
    // An empty mask leaves no bits to compare, so unequal values count as equal.
    EXPECT_EQ(_ToskCompareBitsWithMask(0x1, 0x0, 0x0, 32), TRUE);
}

TEST_F(MatrixTest, PatternTestWithAValueMaskWritesOnlyLowHalves) {
    // The nonzero high halves show that the test stores whole masked values: they end as zero
    // rather than being preserved. They are set before the write hooks go in, so these pokes are
    // not recorded.
    for (UINT32 i = 0; i < RegTest::RUN_COUNT; ++i) Poke(RegTest::RUN + 4 * i, 0xDEAD0000);
    std::vector<UINT32> high_halves;
    // Watch every value the test writes into the run.
    for (UINT32 i = 0; i < 8; ++i) {
        sim::Register *reg = Registers().find(RegTest::RUN + 4 * i);
        reg->on_write = [&high_halves](sim::RegisterFile &, uint32_t, uint32_t after) {
            high_halves.push_back(after >> 16);
        };
    }
    Console();
    EXPECT_EQ(_ToskPatternTest(node_, RegTest::RUN, 0xFFFFFFFF, 0x0000FFFF, 8, nullptr), 0u);
    // Eight registers written in 50 passes give 400 writes. The pattern counted below accounts for
    // ten of those passes.
    EXPECT_EQ(high_halves.size(), 8u * 50);
    for (UINT32 half : high_halves) EXPECT_EQ(half, 0u);
    EXPECT_EQ(Peek(RegTest::RUN + 28), 0x0000FFFFu);    // the last pattern, 0xFFFFFFFF, in low halves
    EXPECT_EQ(Peek(RegTest::RUN + 32), 0xDEAD0000u);    // past Count: untouched
    EXPECT_EQ(Count(Written(), "Running pattern test with pattern 0x5a5a5a5a"), 10u);
}

TEST_F(MatrixTest, PatternTestStopsAtTheFirstPassWithErrors) {
    Console();
    // HALFMASK keeps its high half: the first pattern already reads back wrong at that one register.
    EXPECT_EQ(_ToskPatternTest(node_, RegTest::HALFMASK - 4, 0xFFFFFFFF, 0xFFFFFFFF, 2, nullptr), 1u);
    EXPECT_EQ(Count(Written(), "Running pattern test"), 1u);
    EXPECT_NE(Written().find("Error occurred at address: 14"), std::string::npos);
    EXPECT_NE(Written().find("Error count at 1, quitting test"), std::string::npos);
    // A pattern mask that leaves out the read-only half cannot be met either: read and expected differ there.
    UINT32 stop = 1;
    // This register fails when tested, so a count of 0 here means the preset stop flag prevented
    // the pass.
    EXPECT_EQ(_ToskPatternTest(node_, RegTest::HALFMASK, 0xFFFFFFFF, 0xFFFFFFFF, 1, &stop), 0u);
}

TEST_F(MatrixTest, BlockMemoryTestAdvancesByItsStrideUntilStopped) {
    // Four writes with a stride of 8 bytes land at offsets 0, 8, 16 and 24, leaving the register
    // at offset 4 as it was.
    EXPECT_EQ(_ToskBlockMemoryTest(node_, RegTest::RUN, 0x600DF00D, 0xFFFFFFFF, 4, 8, nullptr), 0u);
    EXPECT_EQ(Peek(RegTest::RUN), 0x600DF00Du);
    EXPECT_EQ(Peek(RegTest::RUN + 8), 0x600DF00Du);
    EXPECT_EQ(Peek(RegTest::RUN + 24), 0x600DF00Du);
    EXPECT_EQ(Peek(RegTest::RUN + 4), 0u);
    // Expected is Value AND PatternMask: a mask that drops bits the register keeps counts each index.
    EXPECT_EQ(_ToskBlockMemoryTest(node_, RegTest::RUN, 0xFFFFFFFF, 0x0000FFFF, 3, 4, nullptr), 3u);
    EXPECT_EQ(_ToskBlockMemoryTest(node_, RegTest::RUN, 1, 0xFFFFFFFF, 0, 4, nullptr), 0u);
}

}  // namespace

}  // namespace diag_tosk_regtests_test
