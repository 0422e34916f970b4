// Register test matrices (MAC and PHY), the bit functions of the script compare and masked write, and the
// block-memory and pattern tests over runs of registers.
#include <cstdlib>

#include "toskengine.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kProgress = 0x100000;
constexpr UINT32 kFailure = 0x900000;
constexpr UINT32 kPatternPasses = 50;

// Tests are stopped from outside by setting the flag to exactly 1, and the loops read it again
// between steps. A null pointer means that the run cannot be stopped.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }

UINT32 RandomHalf() {
    // Scales a rand() value between 0 and 2^31 - 1 down to 16 bits: 1073741824 gives 32767. The
    // higher bits of the generator decide the result, not the lower ones.
    return static_cast<UINT32>(static_cast<double>(std::rand()) * 65535.0 / 2147483648.0) & 0xFFFF;
}

// A width of 32 or more is handled apart because shifting a 32-bit value by 32 is undefined. Width
// 8 gives 0xFF and width 0 gives 0.
UINT32 WidthMask(UINT32 Width) { return Width >= 32 ? 0xFFFFFFFFu : (1u << Width) - 1; }

}  // namespace

// Draws the two halves in separate statements, so the order of the rand() calls is fixed and the
// same seed gives the same pattern.
UINT32 _ToskRandomPattern() {
    const UINT32 high = RandomHalf();
    const UINT32 low = RandomHalf();
    return high << 16 | low;
}

// ---- Matrices --------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestAdapterRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Rows,
                                                      UINT32 Count, UINT32 *StopFlag) {
    if (Node == nullptr || Rows == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 i = 0; i < Count && !Stopped(StopFlag); ++i) {
        TOSK_REGISTER_MATRIX_ENTRY &row = Rows[i];
        if (row.Write == 1) {
            // A WriteValue of 0 means that Mask is written instead, so a row cannot ask for a
            // literal 0 that way. WriteMask then limits the bits: WriteValue 0, Mask 0xFFFF and
            // WriteMask 0x0FF0 write 0x0FF0.
            const UINT32 value = (row.WriteValue != 0 ? row.WriteValue : row.Mask) & row.WriteMask;
            VekWriteMacRegister32(Node->AdapterHandle, row.Register, value);
            VekDelayMicroseconds(row.DelayMicroseconds);
        }
        // Passed is kept in the caller's rows, so running the same matrix again checks only the
        // rows that have not passed yet. The write above is still repeated for passed rows. Clear
        // Passed to have a row checked again.
        if (row.Passed != 0) continue;
        VekReadMacRegister32(Node->AdapterHandle, row.Register, &row.ReadValue);
        const UINT32 masked = row.ReadValue & row.Mask;
        // Only the read value is masked. ExpectedValue must have no bits outside Mask, or the row
        // cannot pass.
        if (masked == row.ExpectedValue) {
            row.Passed = 1;
            continue;
        }
        row.Passed = 0;
        VekMaskedDebugPrint(kFailure,
                            "Offset 0x%08x not expected value. Expected/Masked = 0x%08x/0x%08x, Register = 0x%08x\n",
                            row.Register, row.ExpectedValue, masked, row.ReadValue);
        // A mismatch does not end the run, so the remaining rows are still checked. A run that is
        // stopped early returns the result of the rows done so far.
        result = _ToskMakeCode(TOSK_STATUS_REGISTER_TEST_FAILED);
    }
    return result;
}

VEK_STATUS _ToskGenericTestPhyRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Rows,
                                                  UINT32 Count, UINT32 *StopFlag) {
    if (Node == nullptr || Rows == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_REGISTER_TEST_FAILED);
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 i = 0; i < Count && !Stopped(StopFlag); ++i) {
        TOSK_REGISTER_MATRIX_ENTRY &row = Rows[i];
        // The PHY address is packed into one number: 0x00030010 means page 3, register 0x0010.
        const UINT32 page = row.Register >> 16;
        const UINT32 reg = row.Register & 0xFFFF;
        UINT16 kept = 0;
        if (row.Write == 1) {
            // The present content is read first so that it can be put back after the check. Unlike
            // a mismatch, a failed access here ends the whole matrix at once.
            if (VekReadPhyRegister16Ex(Node->AdapterHandle, page, reg, &kept) != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailure, "Can't read PHY register %x.%04x initial value.\n", page, reg);
                row.Passed = 0;
                return failed;
            }
            row.ReadValue = kept;
            const UINT16 value = static_cast<UINT16>(row.Mask & row.WriteMask);
            if (VekWritePhyRegister16Ex(Node->AdapterHandle, page, reg, value) != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailure, "Can't write PHY register %x.%04x.\n", page, reg);
                row.Passed = 0;
                return failed;
            }
            VekDelayMicroseconds(row.DelayMicroseconds);
        }
        UINT16 read = 0;
        if (VekReadPhyRegister16Ex(Node->AdapterHandle, page, reg, &read) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailure, "Can't read PHY register %x.%04x.\n", page, reg);
            row.Passed = 0;
            return failed;
        }
        const UINT32 mask = row.Mask & 0xFFFF;
        if ((read & mask) == row.ExpectedValue) {
            row.Passed = 1;
        } else {
            row.Passed = 0;
            VekMaskedDebugPrint(kFailure,
                                "Offset %x.%04x not expected value. Expected/Masked = 0x%04x/0x%04x, Register = 0x%04x\n",
                                page, reg, row.ExpectedValue, read & mask, read);
            result = failed;
        }
        // Puts the original content back whether or not the comparison succeeded. If that fails
        // the row counts as failed, even when its value was right, but the loop goes on.
        if (row.Write == 1 && VekWritePhyRegister16Ex(Node->AdapterHandle, page, reg, kept) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailure, "Can't write PHY register %x.%04x initial value.\n", page, reg);
            row.Passed = 0;
            result = failed;
        }
    }
    return result;
}

VEK_STATUS ToskTestAdapterRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Matrix,
                                              UINT32 Count, UINT32 *StopFlag) {
    if (Node == nullptr || Matrix == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 local_stop = 0;
    return _ToskGenericTestAdapterRegistersWithMatrix(Node, Matrix, Count, StopFlag != nullptr ? StopFlag : &local_stop);
}

// ---- Bit functions ---------------------------------------------------------------------------------------------

UINT32 _ToskSetBitsWithMask(UINT32 Old, UINT32 New, UINT32 Mask, UINT32 Width) {
    // Takes the masked bits from New and the others from Old, then cuts the result to the register
    // width. Old 0x1234, New 0x00FF and Mask 0x000F with width 16 give 0x123F.
    return ((New & Mask) | (Old & ~Mask)) & WidthMask(Width);
}

BOOLEAN _ToskCompareBitsWithMask(UINT32 Read, UINT32 Expected, UINT32 Mask, UINT32 Width) {
    // Widths above 32 are cut to 32, which keeps the shift below in range. A width of 0 compares
    // nothing and returns TRUE.
    const UINT32 bits = Width > 32 ? 32 : Width;
    for (UINT32 bit = 0; bit < bits; ++bit) {
        const UINT32 b = 1u << bit;
        // Only bits set in Mask count, and the lowest differing one is reported before the
        // function returns. Read 5 against Expected 1 passes with Mask 3, but fails at bit 2 with
        // Mask 4.
        if ((Mask & b) != 0 && (Read & b) != (Expected & b)) {
            VekMaskedDebugPrint(kFailure, "Bit %d mismatch error", bit);
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Memory patterns -----------------------------------------------------------------------------------------

UINT32 _ToskBlockMemoryTest(TOSK_ADAPTER_NODE *Node, UINT32 Register, UINT32 Value, UINT32 PatternMask, UINT32 Count,
                            UINT32 Stride, UINT32 *StopFlag) {
    if (Node == nullptr || Count == 0 || Stopped(StopFlag)) return 0;
    UINT32 errors = 0;
    UINT32 reg = Register;
    for (UINT32 index = 0; index < Count; ++index) {
        // Each register is written and read back before the next one is touched. The original
        // content is not saved, so the range holds the test value afterwards.
        VekWriteMacRegister32(Node->AdapterHandle, reg, Value);
        UINT32 read = 0;
        VekReadMacRegister32(Node->AdapterHandle, reg, &read);
        const UINT32 expected = Value & PatternMask;
        // The value read is compared unmasked, so bits outside PatternMask must read as 0. With
        // Value 0xA5A5 and PatternMask 0xFF the register has to return exactly 0xA5.
        if (read != expected) {
            ++errors;
            VekMaskedDebugPrint(kFailure, "_ToskBlockMemoryTest:\n");
            VekMaskedDebugPrint(kFailure, "Error occurred at address: %X\n", reg);
            VekMaskedDebugPrint(kFailure, "Index:  %d\n", index);
            VekMaskedDebugPrint(kFailure, "StartValue:  %X\n", Value);
            VekMaskedDebugPrint(kFailure, "PatternMask: %X\n", PatternMask);
            VekMaskedDebugPrint(kFailure, "ReadValue:   %X\n", read);
            VekMaskedDebugPrint(kFailure, "(StartValue & PatternMask): %X\n", expected);
        }
        // Ends before the address moves past the last register. When the test is stopped, the
        // errors counted so far are returned.
        if (index + 1 == Count || Stopped(StopFlag)) break;
        reg += Stride;
    }
    return errors;
}

UINT32 _ToskPatternTest(TOSK_ADAPTER_NODE *Node, UINT32 Register, UINT32 PatternMask, UINT32 ValueMask, UINT32 Count,
                        UINT32 *StopFlag) {
    // Slot 2 is a placeholder that gets a fresh random value each time its turn comes, at passes
    // 2, 7, 12 and so on. The 50 passes go through the five patterns ten times.
    UINT32 patterns[5] = {0x5A5A5A5A, 0xA5A5A5A5, 0, 0x00000000, 0xFFFFFFFF};
    _ToskSeedRandomNumberGenerator();
    for (UINT32 pass = 0; pass < kPatternPasses && !Stopped(StopFlag); ++pass) {
        if (pass % 5 == 2) patterns[2] = _ToskRandomPattern();
        const UINT32 pattern = patterns[pass % 5];
        VekMaskedDebugPrint(kProgress, "Running pattern test with pattern 0x%08x\n", pattern);
        const UINT32 errors =
            _ToskBlockMemoryTest(Node, Register, pattern & ValueMask, PatternMask, Count, 4, StopFlag);
        if (errors != 0) {
            VekMaskedDebugPrint(kFailure, "Error count at %d, quitting test\n", errors);
            // The first pass with errors ends the test, so the result counts that pass alone. A
            // result of 0 is also returned when the test was stopped before all passes had run.
            return errors;
        }
    }
    return 0;
}
