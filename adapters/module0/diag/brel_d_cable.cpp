// Cable diagnostics of the gigabit PHYs that measure for themselves: each check starts the PHY's own cable test,
// waits for it in virtual time, reads one result per pair and ends with a PHY (or adapter) reset; the grades turn
// the results into the cable record and quality grade (test slot 44); the TDR tests run a grade as a pass/fail
// test with a report (test slot 82).
//
// A result not read stays "test error" (words with bits 14:13 = 3, codes 3), so that a check that timed out or read
// invalid data never grades as a good cable.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brel_d.h"
#include "brel_d_cable.h"
#include "module0.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDebug = 0x100000;
constexpr UINT16 kPhyReset = 0x8000;
// Shifted down by 13 these bits become the pair code: 0x2000 gives 1 (short), 0x4000 gives 2
// (open), both together give 3 (test error) and neither gives 0 (good).
constexpr UINT16 kCodeMask = 0x6000, kCodeOpen = 0x4000, kCodeShort = 0x2000;
constexpr UINT32 kNoPage = 0xFFFFFFFF;
constexpr VEK_REGISTER kM88PageSelect = 22;  // the page of the m88-class PHYs' registers (and the cable check's pair)
constexpr UINT32 kFaultStart = 300;  // metres: a fault nearer than this is reported
// Metres() turns the low byte of a word into a length as count * 0.8018 minus one of the offsets.
// A count of 100 is 80.18, which gives 51 m with kWordOffset and 71 m with kTelvOffset.
constexpr double kWordOffset = 28.751, kTelvOffset = 8.751, kMetresPerCount = 0.8018;
constexpr VEK_REGISTER kM141TdrControl = 0x0E14;
constexpr VEK_MAC_TYPE kM141Check = 67;      // MAC types from here on take the m141's check
constexpr VEK_MAC_TYPE k88EC022Mac = 40;     // the MAC type whose PHY type 5 is the 88EC022

VEK_STATUS Failure() { return _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE); }

// PHY access on a page (kNoPage: the plain register).
VEK_STATUS ReadPhy(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Reg, UINT16 *Value) {
    return Page == kNoPage ? VekReadPhyRegister16(Handle, Reg, Value) : VekReadPhyRegister16Ex(Handle, Page, Reg, Value);
}
VEK_STATUS WritePhy(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Reg, UINT16 Value) {
    return Page == kNoPage ? VekWritePhyRegister16(Handle, Reg, Value)
                           : VekWritePhyRegister16Ex(Handle, Page, Reg, Value);
}
// Read-modify-write; a read that failed writes nothing.
VEK_STATUS ChangePhy(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Reg, UINT16 Set, UINT16 Clear) {
    UINT16 value = 0;
    const VEK_STATUS status = ReadPhy(Handle, Page, Reg, &value);
    if (status != VEK_SUCCESS) return status;
    // Clear is applied before Set, so a bit named in both ends up set. Bits named in neither go
    // back as they were read.
    return WritePhy(Handle, Page, Reg, static_cast<UINT16>((value & ~Clear) | Set));
}
// Bit 15 of register 0 is the standard PHY software reset; the other control bits are kept. If
// register 0 can't be read, no reset goes out, and nothing here waits for the reset to finish, so
// a caller that goes on to use the PHY has to delay itself.
void ResetPhy(VEK_ADAPTER_HANDLE Handle) { (void)ChangePhy(Handle, kNoPage, 0, kPhyReset, 0); }

// The busy poll of a check: every Interval ms while Bits read set (a failed read counts as busy), at most Polls
// reads. True when the bits cleared; *Last the last value read.
bool WhileSet(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Reg, UINT16 Bits, UINT32 Polls, UINT32 IntervalMs,
              UINT16 *Last = nullptr) {
    // The first read comes before any delay, and a delay also follows the last unsuccessful read,
    // so a timeout costs about Polls * IntervalMs: 70 polls of 100 ms are 7 seconds.
    for (UINT32 i = 0; i < Polls; ++i) {
        UINT16 value = 0;
        const bool read = ReadPhy(Handle, Page, Reg, &value) == VEK_SUCCESS;
        if (Last != nullptr) *Last = value;
        // value starts at 0, which would look like "bits clear", so the read status has to be
        // tested as well or a failed read could end the wait early.
        if (read && (value & Bits) == 0) return true;
        VekDelayMilliseconds(IntervalMs);
    }
    return false;
}
// The same until Bits read set.
bool UntilSet(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Reg, UINT16 Bits, UINT32 Polls, UINT32 IntervalMs,
              UINT32 *Attempts = nullptr) {
    // Here all of Bits must be set in the same read, while WhileSet goes on as long as one of its
    // bits is set. *Attempts counts from 1 and equals Polls after a timeout.
    for (UINT32 i = 0; i < Polls; ++i) {
        UINT16 value = 0;
        if (Attempts != nullptr) *Attempts = i + 1;
        if (ReadPhy(Handle, Page, Reg, &value) == VEK_SUCCESS && (value & Bits) == Bits) return true;
        VekDelayMilliseconds(IntervalMs);
    }
    return false;
}

void StartAsTestErrors(UINT32 Words[4]) {
    for (UINT32 i = 0; i < 4; ++i) Words[i] = TOSK_TDR_WORD_TEST_ERROR;
}
void StartAsNotDetermined(UINT32 PairCode[4], UINT32 PairLength[4]) {
    // A pair that is never measured keeps this code with length 0. Since the code isn't "good", it
    // also keeps the cable from passing as good.
    for (UINT32 i = 0; i < 4; ++i) {
        PairCode[i] = TOSK_PAIR_STATUS_NOT_DETERMINED;
        PairLength[i] = 0;
    }
}
// Prints the words; true when none carries a pair code.
bool WordsGood(const UINT32 Words[4], UINT32 FaultBits) {
    bool good = true;
    // All four words are printed even after a bad one, so the loop must not stop early. FaultBits
    // is the caller's choice: kCodeMask ignores the length in the low byte, while 0x7FFF lets
    // nothing but bit 15 be set in a good word.
    for (UINT32 i = 0; i < 4; ++i) {
        VekMaskedDebugPrint(kDebug, "TDR test results - %08X\n", Words[i]);
        if ((Words[i] & FaultBits) != 0) good = false;
    }
    if (!good) VekMaskedDebugPrint(kDebug, "TDR results indicate bad CAT-5 cable\n");
    return good;
}

void GoodCable(TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    VekMaskedDebugPrint(kDebug, "Final Result: Channel Good\n");
    *Quality = TOSK_CABLE_QUALITY_GOOD;
    // Clearing the whole record also removes the kFaultStart distance that the grades store before
    // they run a check.
    std::memset(Result, 0, sizeof *Result);
}

UINT32 Metres(UINT32 Word, double Offset) {
    const double length = static_cast<double>(Word & 0xFF) * kMetresPerCount - Offset;
    // Short counts give a negative length, and converting a negative double to an unsigned integer
    // is undefined, so they become 0. With kWordOffset, counts up to 37 end as 0 m and 38 is the
    // first to give 1 m (30.47 - 28.751).
    return length > 0 ? static_cast<UINT32>(length) : 0;
}

// Appends to a report of TOSK_TDR_REPORT_SIZE characters, never past its end.
void Append(CHAR *Text, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void Append(CHAR *Text, const char *Format, ...) {
    if (Text == nullptr) return;
    // Text must already be terminated, which is why the tests store '\0' first. The search stops
    // at TOSK_TDR_REPORT_SIZE - 1, so at least one character of room is left for the terminator
    // and vsnprintf cuts off what doesn't fit.
    const size_t used = strnlen(Text, TOSK_TDR_REPORT_SIZE - 1);
    va_list args;
    va_start(args, Format);
    std::vsnprintf(Text + used, TOSK_TDR_REPORT_SIZE - used, Format, args);
    va_end(args);
}

}  // namespace

// ---- The checks ----------------------------------------------------------------------------------------------------

BOOLEAN _ToskM101PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4]) {
    // The words are set before anything can fail, because a timeout returns the same FALSE as a
    // faulty cable. The caller tells the two apart by the words, which are still test errors after
    // a timeout.
    StartAsTestErrors(Words);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    // Register 22 selects the page of this PHY's other registers, and the pair loop below leaves it on pair 3 (the
    // PHY reset keeps it): the page the check found goes back on every way out, or the next link set-up writes land
    // on page 3.
    UINT16 page = 0;
    // If the page can't be read, page 0 is the one selected on the way out.
    if (ReadPhy(handle, kNoPage, kM88PageSelect, &page) != VEK_SUCCESS) page = 0;
    auto finish = [&](bool Good) {
        ResetPhy(handle);
        (void)WritePhy(handle, kNoPage, kM88PageSelect, page);
        return Good ? TRUE : FALSE;
    };
    (void)WritePhy(handle, kNoPage, 29, 0x001E);
    // Register 29 is written once, then register 30 takes these five values in the order listed,
    // with 10 ms after each. Only after that is page 0 selected and the test started through bit
    // 15 of register 28.
    for (const UINT16 value : {0xCC00, 0xC800, 0xC400, 0xC000, 0xC100}) {
        (void)WritePhy(handle, kNoPage, 30, value);
        VekDelayMilliseconds(10);
    }
    (void)WritePhy(handle, kNoPage, kM88PageSelect, 0);
    (void)WritePhy(handle, kNoPage, 28, 0x8000);
    // This fixed wait plus 70 polls of 100 ms makes up the 10 seconds of the message. Bit 15 of
    // register 28 both starts the test and reads set while it runs.
    VekDelayMilliseconds(3000);
    if (!WhileSet(handle, kNoPage, 28, 0x8000, 70, 100)) {
        VekMaskedDebugPrint(kDebug, "TDR function did not complete in 10 sec.\n");
        return finish(false);
    }
    // The page number is the pair number here, and register 28 holds the result on each of the
    // four pages. A read that fails leaves that pair a test error, so WordsGood then reports a bad
    // cable.
    for (UINT32 pair = 0; pair < 4; ++pair) {
        (void)WritePhy(handle, kNoPage, kM88PageSelect, static_cast<UINT16>(pair));
        VekDelayMilliseconds(20);
        UINT16 word = 0;
        if (ReadPhy(handle, kNoPage, 28, &word) == VEK_SUCCESS) Words[pair] = word;
    }
    // WordsGood is evaluated before finish runs, so the words are printed and judged before the
    // PHY reset.
    return finish(WordsGood(Words, kCodeMask));
}

// Returns TRUE when all four pairs are good. On page 7, register 20 holds one status nibble per
// pair and registers 16 to 19 hold the pair results. The check folds both into words with the code
// in bits 14:13, the layout of the m101 check, so that _ToskBrelGradeTdrWords can grade either.
BOOLEAN _ToskM141PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4]) {
    StartAsTestErrors(Words);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    UINT32 saved = 0;
    const bool haveSaved = VekReadMacRegister32(handle, kM141TdrControl, &saved) == VEK_SUCCESS;
    // Bit 0 of the MAC register stays clear for the whole test. If the register couldn't be read
    // there is no value to restore, so it is neither changed here nor written back in finish.
    if (haveSaved) (void)VekWriteMacRegister32(handle, kM141TdrControl, saved & ~1u);
    // The MAC's register goes back on every way out.
    auto finish = [&](bool Good) {
        ResetPhy(handle);
        if (haveSaved) (void)VekWriteMacRegister32(handle, kM141TdrControl, saved);
        return Good ? TRUE : FALSE;
    };
    (void)ChangePhy(handle, 7, 21, 0x8400, 0);
    VekDelayMilliseconds(10);
    VekDelayMilliseconds(3000);
    // The busy flag is bit 11 of register 21, apart from bits 15 and 10 that were set to start the
    // test.
    if (!WhileSet(handle, 7, 21, 0x0800, 70, 100)) {
        VekMaskedDebugPrint(kDebug, "TDR function did not complete in 10 sec.\n");
        return finish(false);
    }
    UINT16 nibbles = 0;
    // Without the status nibbles no pair can be classified, so all four words stay test errors.
    if (ReadPhy(handle, 7, 20, &nibbles) != VEK_SUCCESS) return finish(false);
    for (UINT32 pair = 0; pair < 4; ++pair) {
        UINT16 word = 0;
        if (ReadPhy(handle, 7, 16 + pair, &word) != VEK_SUCCESS) continue;
        // Pair 0 is in the lowest nibble: 0x1121 means pair 1 has status 2 (open) and the other
        // pairs have status 1.
        const UINT32 nibble = (nibbles >> (4 * pair)) & 0xF;
        switch (nibble) {
        case 1: Words[pair] = word; break;
        // The code bits are cleared before the new code goes in; otherwise a bit left over from
        // the register could turn open (2) into test error (3). For example, 0x2032 becomes
        // 0x4032.
        case 2: Words[pair] = (word & ~kCodeMask) | kCodeOpen; break;
        case 3:
        case 4: Words[pair] = (word & ~kCodeMask) | kCodeShort; break;
        default:
            // Setting both code bits gives code 3, a test error, and keeps the length byte. This
            // takes nibble 0 and nibbles 5 to 15.
            Words[pair] = word | kCodeMask;
            VekMaskedDebugPrint(kDebug, "Pair #%d is invalid, busy or wrong TDR codewas returned: 0x%04X\n",
                                static_cast<int>(pair), static_cast<unsigned>(nibble));
            break;
        }
    }
    return finish(WordsGood(Words, kCodeMask));
}

// The return value says whether all four pairs were read, and *Good says whether they are free of
// faults. A faulty cable that was measured therefore returns TRUE with *Good FALSE.
BOOLEAN _ToskI88EC022PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4], BOOLEAN *Good) {
    StartAsTestErrors(Words);
    *Good = FALSE;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    VekMaskedDebugPrint(kDebug, "Reset the adapter..\n");
    (void)VekResetAdapter(handle);
    ResetPhy(handle);
    // The PHY gets a second after the adapter and PHY resets before the test is started.
    VekDelayMilliseconds(1000);
    (void)WritePhy(handle, kNoPage, 0x00B0, 0x8000);
    VekDelayMilliseconds(10);
    VekDelayMilliseconds(4000);
    // Register 0x00B0 starts the test and later holds the result of pair 0, so it must not be
    // taken as a result until bit 15 has cleared.
    if (!WhileSet(handle, kNoPage, 0x00B0, 0x8000, 130, 100)) {
        VekMaskedDebugPrint(kDebug, "TDR function did not complete in 20 sec.\n");
        ResetPhy(handle);
        return FALSE;
    }
    bool complete = true;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        UINT16 word = 0;
        // One failed read makes the whole check incomplete, though the other pairs are still read
        // and printed. The unread word stays a test error, so *Good can't become TRUE either.
        if (ReadPhy(handle, kNoPage, 0x00B0 + pair, &word) == VEK_SUCCESS) Words[pair] = word;
        else complete = false;
    }
    if (WordsGood(Words, kCodeMask)) *Good = TRUE;
    ResetPhy(handle);
    return complete ? TRUE : FALSE;
}

// Works like the 88EC022 check, with the same meaning of the return value and *Good, but through
// page 5: register 23 starts the test and reports on it, and registers 16 to 19 hold the pairs.
BOOLEAN _ToskTelvPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4], BOOLEAN *Good) {
    StartAsTestErrors(Words);
    *Good = FALSE;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekResetAdapter(handle);
    ResetPhy(handle);
    VekDelayMilliseconds(1000);
    (void)ChangePhy(handle, 5, 28, 0x0080, 0);
    (void)WritePhy(handle, 5, 23, 0x8000);
    VekDelayMilliseconds(4000);
    // Receives the value of the poll's last read, so the valid bit below is judged from the same
    // read that showed the busy bit clear.
    UINT16 last = 0;
    if (!WhileSet(handle, 5, 23, 0x8000, 130, 100, &last)) {
        VekMaskedDebugPrint(kDebug, "TDR function did not complete in 20 sec.\n");
        ResetPhy(handle);
        return FALSE;
    }
    // Bit 14 is the PHY's own word on whether the data can be used. Without it the result
    // registers aren't read at all and the words stay test errors.
    if ((last & 0x4000) == 0) {
        VekMaskedDebugPrint(kDebug, "PHY says TDR data is not valid.\n");
        ResetPhy(handle);
        return FALSE;
    }
    VekMaskedDebugPrint(kDebug, "PHY says TDR data is valid.\n");
    bool complete = true;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        UINT16 word = 0;
        if (ReadPhy(handle, 5, 16 + pair, &word) == VEK_SUCCESS) Words[pair] = word;
        else complete = false;
    }
    if (WordsGood(Words, 0x7FFF)) *Good = TRUE;
    ResetPhy(handle);
    return complete ? TRUE : FALSE;
}

// Measures one pair at a time, each with up to three tries. The first pair that fails all its
// tries ends the check with FALSE: pairs before it keep their codes, it and those after it stay
// not determined.
BOOLEAN _ToskQjAthPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good) {
    StartAsNotDetermined(PairCode, PairLength);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekResetAdapter(handle);
    *Good = FALSE;
    bool good = true;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        bool measured = false;
        for (UINT32 attempt = 0; attempt < 3 && !measured; ++attempt) {
            (void)WritePhy(handle, kNoPage, 22, static_cast<UINT16>(pair * 0x100 + 1));
            // The write above puts the pair in the high byte and the start bit in bit 0, so pair 2
            // is 0x0201. Bit 0 reads set until the measurement is done.
            if (!WhileSet(handle, kNoPage, 22, 0x0001, 10000, 1)) {
                VekMaskedDebugPrint(kDebug, "The TDR test did not complete, will try again\n");
                continue;
            }
            UINT16 status = 0;
            if (ReadPhy(handle, kNoPage, 28, &status) != VEK_SUCCESS) continue;
            // Both bits set means an invalid measurement. This must be sorted out before the
            // decoding below, where bit 8 alone is enough to mean short.
            if ((status & 0x0300) == 0x0300) {
                VekMaskedDebugPrint(kDebug, "The TDR test results were invalid, delaying 10 seconds for link to "
                                            "stabilize at the link partner\n");
                VekDelayMilliseconds(10000);
                continue;
            }
            // The low byte is stored as the PHY gives it, without the conversion done by Metres().
            // A status of 0x0232 gives open with length 50.
            PairLength[pair] = status & 0xFF;
            PairCode[pair] = (status & 0x0300) == 0x0200 ? TOSK_PAIR_STATUS_OPEN
                             : (status & 0x0100) != 0    ? TOSK_PAIR_STATUS_SHORT
                                                         : TOSK_PAIR_STATUS_GOOD;
            // The verdict is collected in the local variable and copied to *Good after the last
            // pair, so a return from the middle of the loop leaves *Good FALSE.
            if (PairCode[pair] != TOSK_PAIR_STATUS_GOOD) good = false;
            measured = true;
        }
        if (!measured) {
            VekMaskedDebugPrint(kDebug, "The TDR test didnot succeed for pair %d\n", static_cast<int>(pair));
            (void)VekResetAdapter(handle);
            return FALSE;
        }
    }
    (void)VekResetAdapter(handle);
    *Good = good ? TRUE : FALSE;
    return TRUE;
}

// Puts the PHY into standby, starts one test for all pairs and then reads the results from a
// single register. FALSE means the measurement can't be relied on, and GradePairCodes then runs
// the whole check again.
BOOLEAN _ToskQjLsiPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good) {
    StartAsNotDetermined(PairCode, PairLength);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekResetAdapter(handle);
    *Good = FALSE;
    (void)ChangePhy(handle, kNoPage, 23, 0, 0x6000);
    (void)ChangePhy(handle, kNoPage, 18, 0x0004, 0);
    UINT32 attempts = 0;
    // Standby not being reported doesn't end this check; the test is started all the same and its
    // own busy and valid bits decide.
    if (UntilSet(handle, kNoPage, 26, 0x8000, 10000, 1, &attempts))
        VekMaskedDebugPrint(kDebug, "Standby entered on attempt %d\n", static_cast<int>(attempts));
    (void)ChangePhy(handle, kNoPage, 30, 0xC000, 0);
    UINT16 last = 0;
    const bool done = WhileSet(handle, kNoPage, 30, 0x8000, 10000, 1, &last);
    BOOLEAN result = TRUE;
    // The valid bit is looked at before the timeout, so a test that timed out with bit 14 clear is
    // also reported as invalid and gets the 10 second pause.
    if ((last & 0x4000) == 0) {
        VekMaskedDebugPrint(kDebug, "The TDR test results were invalid, delaying 10 seconds for link to stabilize "
                                    "at the link partner\n");
        VekDelayMilliseconds(10000);
        result = FALSE;
    } else if (!done) {
        VekMaskedDebugPrint(kDebug, "The TDR test did not complete\n");
        result = FALSE;
    } else {
        *Good = TRUE;
        // Register 31 is read four times, and each value names its own pair in bits 1:0, has the
        // length in bits 9:2 and the code in bits 15:14. For example, 0x80C9 is pair 1, length 50,
        // code 2 (open).
        for (UINT32 read = 0; read < 4; ++read) {
            UINT16 value = 0;
            if (ReadPhy(handle, kNoPage, 31, &value) != VEK_SUCCESS) {
                *Good = FALSE;
                result = FALSE;
                continue;
            }
            // The pair comes from the value and not from the loop counter, so the order of the
            // reads doesn't matter. The mask keeps the index within 0 to 3; if a pair is named
            // twice, the later read wins.
            const UINT32 pair = value & 0x3;
            PairLength[pair] = (value >> 2) & 0xFF;
            switch (value >> 14) {
            case 2: PairCode[pair] = TOSK_PAIR_STATUS_OPEN; break;
            // Code 1 is a mismatch on this PHY, not a short as in the words of the other checks.
            // GradePairCodes treats it as degrading when Lsi is set.
            case 1: PairCode[pair] = TOSK_PAIR_STATUS_MISMATCH; break;
            case 3:
                VekMaskedDebugPrint(kDebug, "Analysis says test was invalid\n");
                PairCode[pair] = TOSK_PAIR_STATUS_NOT_DETERMINED;
                result = FALSE;
                break;
            default: PairCode[pair] = TOSK_PAIR_STATUS_GOOD; break;
            }
        }
        // A pair no read named, or named as not measured, is no good pair.
        for (UINT32 pair = 0; pair < 4; ++pair) {
            if (PairCode[pair] != TOSK_PAIR_STATUS_GOOD) *Good = FALSE;
        }
    }
    (void)VekResetAdapter(handle);
    return result;
}

// Register 16 selects an internal register and register 17 carries its data: 0xBA1B controls the
// test, 0xBA1C holds a status nibble per pair, and 0xBA1D to 0xBA20 hold the lengths of pairs 0 to
// 3.
BOOLEAN _ToskJqbLsiPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good) {
    StartAsNotDetermined(PairCode, PairLength);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekResetAdapter(handle);
    *Good = FALSE;
    (void)ChangePhy(handle, kNoPage, 23, 0, 0x2000);
    (void)ChangePhy(handle, kNoPage, 18, 0x0004, 0);
    // Unlike in _ToskQjLsiPerformTdrCheck, a PHY that doesn't reach standby ends the check before
    // the test is started.
    if (!UntilSet(handle, kNoPage, 26, 0x8000, 10000, 1)) {
        VekMaskedDebugPrint(kDebug, "PHY can not enter standby mode.\n");
        (void)VekResetAdapter(handle);
        return FALSE;
    }
    (void)WritePhy(handle, kNoPage, 16, 0xBA1B);
    (void)ChangePhy(handle, kNoPage, 17, 0x8400, 0);
    // Register 17 still shows the control register selected above; selecting another one before
    // this wait ends would poll the wrong data.
    if (!WhileSet(handle, kNoPage, 17, 0x0800, 10000, 1)) {
        VekMaskedDebugPrint(kDebug, "The TDR test did not complete\n");
        (void)VekResetAdapter(handle);
        return FALSE;
    }
    BOOLEAN result = TRUE;
    *Good = TRUE;
    UINT16 nibbles = 0;
    (void)WritePhy(handle, kNoPage, 16, 0xBA1C);
    // The nibbles are read once before the loop, because each pass moves the selector in register
    // 16 on to a length register.
    const bool haveNibbles = ReadPhy(handle, kNoPage, 17, &nibbles) == VEK_SUCCESS;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        UINT16 length = 0;
        (void)WritePhy(handle, kNoPage, 16, static_cast<UINT16>(0xBA1D + pair));
        // The length is kept even if the nibbles couldn't be read; the pair's code then stays not
        // determined.
        if (ReadPhy(handle, kNoPage, 17, &length) == VEK_SUCCESS) PairLength[pair] = length;
        if (!haveNibbles) continue;
        switch ((nibbles >> (4 * pair)) & 0xF) {
        // An invalid pair makes the check return FALSE, so it is run again. A busy pair (9) leaves
        // the result alone, and GradePairCodes turns its code into a test error instead.
        case 0: result = FALSE; break;  // invalid: stays not determined
        case 1: PairCode[pair] = TOSK_PAIR_STATUS_GOOD; break;
        case 2: PairCode[pair] = TOSK_PAIR_STATUS_OPEN; break;
        case 3:
        case 4: PairCode[pair] = TOSK_PAIR_STATUS_SHORT; break;
        case 9: break;  // busy: stays not determined
        default: PairCode[pair] = TOSK_PAIR_STATUS_GOOD; break;
        }
    }
    if (!haveNibbles) result = FALSE;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        if (PairCode[pair] != TOSK_PAIR_STATUS_GOOD) *Good = FALSE;
    }
    (void)VekResetAdapter(handle);
    return result;
}

// ---- The grades ----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelGradeTdrWords(const UINT32 Words[4], double Offset, TOSK_CABLE_TEST_RESULT *Result,
                                  UINT32 *Quality) {
    // Goes through the pairs in order and records each one's code and distance, while the fields
    // for the whole cable describe the nearest short or open. Codes 2, 0, 1, 0 at 60, 0, 20 and 0
    // m give a short at 20 m with two faulty pairs.
    UINT32 faulty = 0;
    bool reported = false;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        const UINT32 code = (Words[pair] & kCodeMask) >> 13;
        const UINT32 metres = Metres(Words[pair], Offset);
        Result->Pair[pair].PairStatus = code;
        Result->Pair[pair].PairDistance = metres;
        if (code == TOSK_PAIR_STATUS_SHORT || code == TOSK_PAIR_STATUS_OPEN) {
            ++faulty;
            // The first fault found is taken whatever distance the caller stored, so kFaultStart
            // doesn't filter out far faults. The strict comparison keeps the earlier pair when two
            // are equally far.
            if (!reported || metres < Result->FaultDistance) {
                Result->FaultDistance = metres;
                Result->CableFault = code;
                *Quality = TOSK_CABLE_QUALITY_BAD;
                reported = true;
            }
        } else if (code == TOSK_PAIR_STATUS_NOT_DETERMINED && !reported) {
            // A test error found before any short or open ends the grading as a failure, and later
            // pairs aren't filled in. After a reported fault it just stays in the pair's status:
            // codes 2, 3, 0, 0 return success with one faulty pair, while 3, 2, 0, 0 fail at pair
            // 0.
            Result->FaultDistance = metres;
            Result->CableFault = TOSK_CABLE_FAULT_TEST_ERROR;
            *Quality = TOSK_CABLE_QUALITY_BAD;
            Result->FaultyPairCount = faulty + 1;
            return Failure();
        }
    }
    Result->FaultyPairCount = faulty;
    return VEK_SUCCESS;
}

namespace {

// A check that timed out or read invalid data measured nothing: the cable is graded as a test error, not left with
// the caller's grade (as the words of such a check would grade: the first pair a test error).
VEK_STATUS Unmeasured(TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    UINT32 words[4];
    // With four test errors the grader stops at pair 0, so the result is a bad cable with one
    // faulty pair and the failure status.
    StartAsTestErrors(words);
    return _ToskBrelGradeTdrWords(words, kWordOffset, Result, Quality);
}

}  // namespace

VEK_STATUS _ToskBrelM88GetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    Result->FaultDistance = kFaultStart;
    UINT32 words[4];
    const VEK_MAC_TYPE mac = VekGetMacType(ToskGetAdapterHandle(Node));
    // Both checks fill the words in the same layout, so one grader serves them. They have no
    // separate "measured" result, and none is needed: after a timeout the words are still test
    // errors and are graded as such below.
    const BOOLEAN good = mac < kM141Check ? _ToskM101PerformTdrCheck(Node, words) : _ToskM141PerformTdrCheck(Node, words);
    if (good) {
        GoodCable(Result, Quality);
        return VEK_SUCCESS;
    }
    return _ToskBrelGradeTdrWords(words, kWordOffset, Result, Quality);
}

VEK_STATUS _ToskBrel88EC022GetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    Result->FaultDistance = kFaultStart;
    UINT32 words[4];
    BOOLEAN good = FALSE;
    const VEK_MAC_TYPE mac = VekGetMacType(ToskGetAdapterHandle(Node));
    const BOOLEAN done = mac == k88EC022Mac ? _ToskI88EC022PerformTdrCheck(Node, words, &good)
                                            : _ToskTelvPerformTdrCheck(Node, words, &good);
    // An incomplete check may have read some pairs, but its words are dropped and the whole cable
    // is graded as a test error.
    if (!done) return Unmeasured(Result, Quality);
    if (good) {
        GoodCable(Result, Quality);
        return VEK_SUCCESS;
    }
    return _ToskBrelGradeTdrWords(words, kWordOffset, Result, Quality);
}

VEK_STATUS _ToskTelvGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    Result->FaultDistance = kFaultStart;
    UINT32 words[4];
    BOOLEAN good = FALSE;
    if (!_ToskTelvPerformTdrCheck(Node, words, &good)) return Unmeasured(Result, Quality);
    if (good) {
        GoodCable(Result, Quality);
        return VEK_SUCCESS;
    }
    UINT32 faulty = 0;
    bool reported = false;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        const UINT32 word = words[pair];
        // A pair is good when the low four bits are zero; otherwise bit 15 chooses between open
        // and short. With kTelvOffset, 0x8064 is open at 71 m and 0x0064 is a short at 71 m.
        const UINT32 code = (word & 0xF) == 0 ? TOSK_PAIR_STATUS_GOOD
                            : (word & 0x8000) != 0 ? TOSK_PAIR_STATUS_OPEN
                                                   : TOSK_PAIR_STATUS_SHORT;
        const UINT32 metres = Metres(word, kTelvOffset);
        Result->Pair[pair].PairStatus = code;
        Result->Pair[pair].PairDistance = metres;
        if (code == TOSK_PAIR_STATUS_GOOD) continue;
        ++faulty;
        // As in the word grader, the nearest fault wins. No case for test errors is needed,
        // because a check that returned TRUE has read all four words.
        if (!reported || metres < Result->FaultDistance) {
            Result->FaultDistance = metres;
            Result->CableFault = code;
            *Quality = TOSK_CABLE_QUALITY_BAD;
            reported = true;
        }
    }
    Result->FaultyPairCount = faulty;
    return VEK_SUCCESS;
}

namespace {

using PairCheck = BOOLEAN (*)(TOSK_ADAPTER_NODE *, UINT32[4], UINT32[4], BOOLEAN *);

// The grade of the checks that report pair codes: the check run until it measures, at most three times.
// Atheros: short (1) degrades the grade, open (2) fails it. LSI: mismatch (4) degrades, open (2) and short (1)
// fail, a pair not determined (3) fails the measurement.
VEK_STATUS GradePairCodes(TOSK_ADAPTER_NODE *Node, PairCheck Check, bool Lsi, TOSK_CABLE_TEST_RESULT *Result,
                          UINT32 *Quality) {
    UINT32 codes[4], lengths[4];
    BOOLEAN good = FALSE;
    VEK_STATUS status = VEK_SUCCESS;
    bool measured = false;
    // Each run resets the codes and lengths first, so what is graded below comes from the last run
    // alone, even if all three failed.
    for (UINT32 run = 0; run < 3 && !measured; ++run) measured = Check(Node, codes, lengths, &good) != FALSE;
    if (!measured) {
        VekMaskedDebugPrint(kDebug, "_ToskQjLsiPerformTdrCheck did not get a valid cable status\n");
        status = Failure();
    }
    *Quality = TOSK_CABLE_QUALITY_GOOD;
    std::memset(Result, 0, sizeof *Result);
    if (good) return status;
    const UINT32 degrading = Lsi ? TOSK_PAIR_STATUS_MISMATCH : TOSK_PAIR_STATUS_SHORT;
    UINT32 faulty = 0, degraded = 0;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        const UINT32 code = codes[pair];
        Result->Pair[pair].PairStatus = code;
        if (code == TOSK_PAIR_STATUS_GOOD) continue;
        ++faulty;
        // The record is overwritten by each faulty pair, so it ends up describing the
        // highest-numbered one, not the nearest. With pair 0 open and pair 2 short, it shows the
        // short.
        Result->CableFault = code;
        Result->FaultDistance = lengths[pair];
        if (code == degrading) {
            ++degraded;
        } else {
            *Quality = TOSK_CABLE_QUALITY_BAD;
            if (code == TOSK_PAIR_STATUS_NOT_DETERMINED) {
                Result->CableFault = TOSK_CABLE_FAULT_TEST_ERROR;
                // Needed even after a check that returned TRUE, since a pair reported as busy
                // leaves its code not determined without making the check fail.
                status = Failure();
            }
        }
    }
    Result->FaultyPairCount = faulty;
    // A grade already set to bad stays bad. Otherwise the grade drops with the number of degraded
    // pairs: 6 for one pair, down to 3 for all four.
    if (*Quality == TOSK_CABLE_QUALITY_GOOD && degraded > 0) *Quality = 7 - degraded;
    return status;
}

}  // namespace

VEK_STATUS _ToskQjAthGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    return GradePairCodes(Node, _ToskQjAthPerformTdrCheck, false, Result, Quality);
}

VEK_STATUS _ToskQjLsiGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(ToskGetAdapterHandle(Node));
    const VEK_ZUVO_INTERFACE *iface = adapter != nullptr ? _VekBrelInterface(adapter) : nullptr;
    // Without an adapter structure or interface the PHY type is unknown, and
    // _ToskQjLsiPerformTdrCheck is used.
    const bool second = iface != nullptr && iface->Shared.phy.type == zuvo_phy_m143;
    return GradePairCodes(Node, second ? _ToskJqbLsiPerformTdrCheck : _ToskQjLsiPerformTdrCheck, true, Result,
                          Quality);
}

// ---- The TDR tests -------------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelTdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort) {
    (void)Abort;
    VekMaskedDebugPrint(kDebug, "Entering _ToskBrelTdrTest to start TDR\n");
    if (Text != nullptr) Text[0] = '\0';
    UINT32 quality = TOSK_CABLE_QUALITY_GOOD;
    TOSK_CABLE_TEST_RESULT result{};
    for (UINT32 attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) VekDelayMilliseconds(1000);
        // A try that fails before its slot writes the record must not show the previous try's fault.
        std::memset(&result, 0, sizeof result);
        // A degraded grade passes too, since just the bad one is refused. A failed or bad try is
        // repeated after a second, up to three tries, so a passing fault doesn't fail the test.
        if (ToskGetCableQuality(Node, &result, &quality) == VEK_SUCCESS && quality != TOSK_CABLE_QUALITY_BAD)
            return VEK_SUCCESS;
    }
    // The report names the fault of the last try, as the record is cleared before each one.
    switch (result.CableFault) {
    case TOSK_CABLE_FAULT_OPEN: Append(Text, " Cable is OPEN\n"); break;
    case TOSK_CABLE_FAULT_TEST_ERROR: Append(Text, " Cable TEST ERROR\n"); break;
    case TOSK_CABLE_FAULT_SHORT: Append(Text, " Cable is SHORT\n"); break;
    default: Append(Text, " Cable UNDETERMINED\n"); break;
    }
    return Failure();
}

VEK_STATUS _ToskM101TdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort) {
    if (Text != nullptr) Text[0] = '\0';
    UINT32 words[4];
    // Runs the check once, without the retries of _ToskBrelTdrTest, and reports each pair. After a
    // timeout all four words are test errors, so all pairs are listed and the test ends as "cable
    // not found".
    if (!_ToskM101PerformTdrCheck(Node, words)) {
        VekMaskedDebugPrint(kDebug, "TDR test - Some bad pairs found.\n");
        bool goodSeen = false, listed = false, notFound = false;
        for (UINT32 pair = 0; pair < 4; ++pair) {
            const UINT32 code = (words[pair] & kCodeMask) >> 13;
            if (code == 0) {
                goodSeen = true;
                continue;
            }
            if (!listed) Append(Text, "TDR Test located problems on pair(s):\n");
            listed = true;
            const char *what = code == 1 ? "Short" : code == 2 ? "Open" : "Internal TDR Test Error";
            Append(Text, "   Pair %d - %s [0x%04X]\n", static_cast<int>(pair), what,
                   static_cast<unsigned>(words[pair] & 0xFFFF));
            // A problem on pair 2 or 3 is enough to fail the test. With just pair 1 open, the pair
            // is listed in the report but the test can still succeed; with just pair 2 open, it
            // returns "cable not found".
            if (pair >= 2) notFound = true;
        }
        if (!goodSeen || notFound) {
            Append(Text, "Connection test failed to locate valid CAT-5 cable.\n");
            return _ToskMakeCode(TOSK_STATUS_CABLE_NOT_FOUND);
        }
    }
    // The flag is looked at after the check, so setting it doesn't cut a running measurement
    // short, and a "cable not found" result takes precedence over the cancellation.
    if (Abort != nullptr && *Abort == 1) {
        Append(Text, "Connection test cancelled by user.\n");
        VekMaskedDebugPrint(kDebug, "TDR test cancelled by user.\n");
        return _ToskMakeCode(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    return VEK_SUCCESS;
}
