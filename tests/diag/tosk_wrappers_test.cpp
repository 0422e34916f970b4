// The wrappers of the public test interface on the recording back end: every row, walked from a table of what
// each wrapper must do, and the forwarders with rules of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "recording_fixture.h"
#include "toskoffloadtests.h"

namespace diag_tosk_wrappers_test {

namespace {

using recordtest::kAnswer;
using recordtest::kNotImplemented;
using recordtest::kNotReady;
using recordtest::kResetSlot;
using recordtest::RecordingNode;

// The recorder keeps arguments as UINT64. The step through uintptr_t brings the value to pointer
// width first, so the cast also holds where a pointer is narrower than 64 bits.
template <typename T>
T *Ptr(UINT64 Value) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(Value));
}
UINT32 U32(UINT64 Value) { return static_cast<UINT32>(Value); }
BOOLEAN B(UINT64 Value) { return static_cast<BOOLEAN>(Value); }

using Args = std::vector<UINT64>;
// How a row treats the adapter reset: kNoReset does none, kIgnored resets once and runs the slot
// even when the reset fails, and kNotReadyReset answers ResetFailure and leaves the slot uncalled
// when it fails.
enum Reset { kNoReset, kIgnored, kNotReadyReset };

// What a wrapper must do, written from the interface's table.
struct WrapperCase {
    // Matched as text against Global_ToskWrapperRows, so it must be spelled exactly as there. It
    // also labels each failed check, since one test walks the whole table.
    const char *Name;
    // Not unique: two rows share slot 49 and four share 103. Those rows differ in Prefix, so the
    // slot number alone does not identify a wrapper.
    UINT32 Slot;
    // The position in this string is also the index into Args, Refused, stops_ and buffers_. The
    // last two have eight entries, so a longer string would run past them; the longest today is
    // "ppppb".
    const char *Kinds;  // one letter per argument after the node: p pointer, s stop flag, v UINT32, b BOOLEAN
    // The lambdas in the table capture nothing and therefore convert to this plain function
    // pointer. That gives wrappers of different signatures one call shape; each lambda unpacks
    // Args by position and casts back to the wrapper's own types.
    VEK_STATUS (*Call)(TOSK_ADAPTER_NODE *, const Args &);
    // For example, ToskTestQavBandwidth1Q called with (v, s) must reach slot 103 as (51, v, s),
    // while the 2Q form sends 52 in front. Code that looks an argument up in the recorded call has
    // to shift by one for such rows.
    INT64 Prefix;           // a value the slot gets before the wrapper's arguments (-1: none)
    // Must be as long as Kinds. It is consulted for the letters p and s alone, so the entry under
    // a v or b is filler that keeps the positions aligned.
    const char *Refused;    // the argument letters refused when null, by position ('x'), else '.'
    // When set, the node's CurrentTestStatus must be 1 while the slot runs. It must be back at 0
    // afterwards for every row, on failures too.
    bool Running;
    Reset ResetKind;
    // Read for kNotReadyReset rows alone; the others carry 0 as filler. It is kept per row because
    // ToskTestDmac answers 1 where the other resetting rows answer kNotReady.
    VEK_STATUS ResetFailure;
    // Only the exact value 1 counts as set. The rows marked here still run when the flag holds 7,
    // which is what Arguments puts there.
    bool StoppedRefused;  // a stop flag already at 1 answers 1
    // Applies to a null pointer only. When the caller does pass a flag, the slot must receive that
    // same pointer, or the caller could no longer stop the test.
    bool LocalStop;       // a missing stop flag becomes a cleared local one
    // For wrappers that announce themselves without a begin and end pair. The text is compared
    // with its line breaks, leading ones included.
    const char *Before;   // the first line and its mask
    const char *BeforeMask;
    const char *Begin;
    const char *BeginMask;
    // The tests append the status themselves, as eight hex digits and " - ", so this text has to
    // keep its trailing space.
    const char *End;  // the end line up to its status
};

// The order of rows is free because they are found by name. A wrapper added to the interface needs
// a row here, or the count check in EveryRowIsCheckedHere fails; from then on every table-driven
// test below covers it.
const WrapperCase kCases[] = {
    {"ToskSetMacAddressPacketClassification", 11, "vb",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskSetMacAddressPacketClassification(N, U32(A[0]), B(A[1])); },
     -1, "..", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestCircuitBreakerFilter", 50, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestCircuitBreakerFilter(N); },
     -1, "", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskGetCableQuality", 44, "pp",
     [](TOSK_ADAPTER_NODE *N, const Args &A) {
         return ToskGetCableQuality(N, Ptr<TOSK_CABLE_TEST_RESULT>(A[0]), Ptr<UINT32>(A[1]));
     },
     -1, "x.", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestPhyPowerDown", 59, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestPhyPowerDown(N); }, -1, "",
     false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestLinkDisconnect", 60, "bp",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestLinkDisconnect(N, B(A[0]), Ptr<void>(A[1])); }, -1, "..",
     false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestIov", 67, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestIov(N, Ptr<UINT32>(A[0])); }, -1,
     "x", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestFanFailure", 84, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestFanFailure(N); }, -1, "",
     false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskCheckHwAlarm", 96, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskCheckHwAlarm(N); }, -1, "", false,
     kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestOverheatingAlarms", 97, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestOverheatingAlarms(N); },
     -1, "", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestEee", 98, "ps",
     [](TOSK_ADAPTER_NODE *N, const Args &A) {
         // The settings may be null and are then passed on as null, but the stop flag may not:
         // ".x" refuses the second argument alone.
         return ToskTestEee(N, Ptr<VEK_LINK_SETTINGS>(A[0]), Ptr<UINT32>(A[1]));
     },
     -1, ".x", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskPreconfiguredPeBasicTest", 99, "",
     [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskPreconfiguredPeBasicTest(N); }, -1, "", false, kNoReset, 0,
     false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskPreconfiguredIwarpLoopbackTest", 100, "",
     [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskPreconfiguredIwarpLoopbackTest(N); }, -1, "", false, kNoReset,
     0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestAutoload", 76, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestAutoload(N, Ptr<UINT32>(A[0])); },
     -1, ".", false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestPushMode", 104, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestPushMode(N, Ptr<UINT32>(A[0])); },
     -1, "x", false, kNoReset, 0, false, false, "ToskTestPushMode\n", "00100000", nullptr, nullptr, nullptr},
    {"ToskCalculateCurrentWireSpeed", 77, "",
     [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskCalculateCurrentWireSpeed(N); }, -1, "", false, kNoReset, 0,
     false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskGetTotalBytesTransmitted", 78, "p",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskGetTotalBytesTransmitted(N, Ptr<UINT64>(A[0])); }, -1, ".",
     false, kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskGetTotalBytesReceived", 79, "p",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskGetTotalBytesReceived(N, Ptr<UINT64>(A[0])); }, -1, ".", false,
     kNoReset, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"_ToskSetupVMDqForTest", 17, "ppppb",
     [](TOSK_ADAPTER_NODE *N, const Args &A) {
         return _ToskSetupVMDqForTest(N, Ptr<UINT32>(A[0]), Ptr<UINT32>(A[1]), Ptr<UINT32>(A[2]), Ptr<UINT32>(A[3]),
                                      B(A[4]));
     },
     -1, ".....", false, kNoReset, 0, false, false, "\nSetting VMDq for test\n", "00110000", nullptr, nullptr, nullptr},
    {"ToskPreconfiguredRxFilterTest", 72, "s",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskPreconfiguredRxFilterTest(N, Ptr<UINT32>(A[0])); }, -1, "x",
     false, kNoReset, 0, true, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskPreconfiguredExtendedMacLoopbackTest", 49, "s",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskPreconfiguredExtendedMacLoopbackTest(N, Ptr<UINT32>(A[0])); },
     0, "x", false, kNoReset, 0, true, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskPreconfiguredExtendedPhyLoopbackTest", 49, "s",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskPreconfiguredExtendedPhyLoopbackTest(N, Ptr<UINT32>(A[0])); },
     1, "x", false, kNoReset, 0, true, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    // Running, logged and reset wrappers.
    {"ToskTestEeprom", 36, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestEeprom(N); }, -1, "", true,
     kNotReadyReset, kNotReady, false, false, nullptr, nullptr, "\nEEPROM Test Beginning\n", "00100000",
     "EEPROM Test ending returning "},
    {"ToskTestFifo", 26, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestFifo(N, Ptr<UINT32>(A[0])); }, -1,
     ".", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr, "\nFIFO Test Beginning\n", "00100000",
     "FIFO Test ending returning "},
    {"ToskTestAdapterRegisters", 24, "ps",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestAdapterRegisters(N, Ptr<UINT32>(A[0]), Ptr<UINT32>(A[1])); },
     -1, "..", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr, "\nRegister Test Beginning\n",
     "00100000", "Register Test ending returning "},
    {"ToskTestAdapterInterrupt", 25, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestAdapterInterrupt(N); },
     -1, "", true, kNoReset, 0, false, false, nullptr, nullptr, "\nInterrupt Test Beginning\n", "00100000",
     "Interrupt Test ending returning "},
    {"ToskTestAdapterMsiXInterrupt", 88, "",
     [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestAdapterMsiXInterrupt(N); }, -1, "", true, kNoReset, 0, false,
     false, nullptr, nullptr, "\nMSIx Interrupt Test Beginning\n", "00100000", "MSIx Interrupt Test ending returning "},
    {"ToskTestFlashSecurity", 75, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestFlashSecurity(N); }, -1, "",
     true, kNoReset, 0, false, false, nullptr, nullptr, "\nFlash Security test beginning\n", "00110000",
     "Flash Security test returning "},
    {"ToskTestGvr", 46, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestGvr(N); }, -1, "", false, kNoReset, 0,
     false, false, nullptr, nullptr, "\nGVR Test Beginning\n", "00100000", "GVR Test ending returning "},
    {"ToskTestFirmwareInterface", 45, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestFirmwareInterface(N); },
     -1, "", false, kNoReset, 0, false, false, nullptr, nullptr, "\nFirmware Interface Test Beginning\n", "00100000",
     "Firmware Interface Test ending returning "},
    {"ToskTestShadowRam", 101, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestShadowRam(N); }, -1, "", true,
     kNotReadyReset, kNotReady, false, false, nullptr, nullptr, "\nShadow RAM Test beginning\n", "00110000",
     "Shadow RAM test ending returning "},
    {"ToskTestDmac", 102, "", [](TOSK_ADAPTER_NODE *N, const Args &) { return ToskTestDmac(N); }, -1, "", true,
     kNotReadyReset, 1, false, false, nullptr, nullptr, "\nDMAC Test beginning\n", "00110000", "DMAC test returning "},
    {"ToskTestQavBandwidth1Q", 103, "vs",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestQavBandwidth1Q(N, U32(A[0]), Ptr<UINT32>(A[1])); }, 51,
     "..", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr,
     "\nQAV transmission with straem reservation for 1 queue test beginning\n", "00110000",
     "QAV transmission with straem reservation for 1 queue returning "},
    {"ToskTestQavBandwidth2Q", 103, "vs",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestQavBandwidth2Q(N, U32(A[0]), Ptr<UINT32>(A[1])); }, 52,
     "..", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr,
     "\nQAV transmission with straem reservation for 2 queues test beginning\n", "00110000",
     "QAV transmission with straem reservation for 2 queues returning "},
    {"ToskTestQavPriority", 103, "vs",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestQavPriority(N, U32(A[0]), Ptr<UINT32>(A[1])); }, 53, "..",
     true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr,
     "\nTransmission with mixed queues modes - Legacy and QAV - test beginning\n", "00110000",
     "Transmission with mixed queues modes - Legacy and QAV -  returning "},
    {"ToskTestQavFetchConst", 103, "vs",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestQavFetchConst(N, U32(A[0]), Ptr<UINT32>(A[1])); }, 54,
     "..", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr,
     "\nQAV transmission with packets fetched in constant intervals\n", "00110000",
     "QAV transmission with packets fetched in constant intervals returning "},
    {"ToskTestForModem", 42, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestForModem(N, Ptr<UINT32>(A[0])); },
     -1, ".", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestIPSecurity", 41, "ps",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestIPSecurity(N, Ptr<void>(A[0]), Ptr<UINT32>(A[1])); }, -1,
     "..", true, kNotReadyReset, kNotReady, false, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestMemoryShorts", 94, "s",
     [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestMemoryShorts(N, Ptr<UINT32>(A[0])); }, -1, ".", false,
     kIgnored, 0, false, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ToskTestEcc", 95, "s", [](TOSK_ADAPTER_NODE *N, const Args &A) { return ToskTestEcc(N, Ptr<UINT32>(A[0])); }, -1,
     ".", false, kIgnored, 0, false, true, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds a full set of valid arguments for any row and owns the memory they point to. A test then
// spoils one thing at a time, so a refusal can be traced to that one change.
class WrapperRows : public RecordingNode {
  public:
    // Distinct arguments for a case: pointers to buffers of their own, stop flags holding 7, values by position.
    Args Arguments(const WrapperCase &Case) {
        Args args;
        // Refilled on each call, because the wrappers clear the flags they are given. 7 is neither
        // 0 nor 1: a later 0 proves that the wrapper wrote it, and the refusal of a flag at 1 does
        // not trigger. A second call also resets the flags behind an earlier Args, so read the
        // results before calling again.
        stops_.assign(8, 7);
        for (size_t i = 0; Case.Kinds[i] != '\0'; ++i) {
            switch (Case.Kinds[i]) {
                case 'p': args.push_back(reinterpret_cast<uintptr_t>(buffers_[i])); break;
                case 's': args.push_back(reinterpret_cast<uintptr_t>(&stops_[i])); break;
                // The position is in the low digits, so swapped values would show. The top bit of
                // the 32 is set as well, so a wrapper that widened the value with its sign would
                // not match.
                case 'v': args.push_back(0xA5A50000u + i); break;
                default: args.push_back(TRUE); break;
            }
        }
        return args;
    }
    // Indexed by argument position, not by counting flags: for Kinds "ps" the flag is stops_[1]
    // and stops_[0] stays unused.
    std::vector<UINT32> stops_;
    // One buffer for each position, so two pointer arguments never have the same address and an
    // exchange of them is noticed.
    UINT8 buffers_[8][64] = {};
};

// Equal counts plus a match for every interface row mean that, as long as names are not repeated,
// neither table holds a wrapper the other lacks.
TEST_F(WrapperRows, EveryRowIsCheckedHere) {
    // An ASSERT, since the walk below tells little once the tables differ in length.
    ASSERT_EQ(std::size(kCases), static_cast<size_t>(TOSK_WRAPPER_COUNT));
    for (UINT32 i = 0; i < TOSK_WRAPPER_COUNT; ++i) {
        const TOSK_WRAPPER_ROW &row = Global_ToskWrapperRows[i];
        bool found = false;
        for (const WrapperCase &c : kCases) {
            // The comparison goes through std::string because == on two char pointers would
            // compare addresses. The loop does not stop at a match, so a name entered twice has
            // both its slots checked.
            if (std::string(c.Name) == row.Name) {
                found = true;
                EXPECT_EQ(row.Slot, c.Slot) << c.Name;
            }
        }
        EXPECT_TRUE(found) << row.Name;
    }
}

// All other arguments are valid here, so the null node alone must cause the refusal. It has to
// come before the wrapper reads the node for its slot, its status or its reset.
TEST_F(WrapperRows, ANullNodeAnswers1WithoutASlotCall) {
    for (const WrapperCase &c : kCases) {
        Fill();
        EXPECT_EQ(c.Call(nullptr, Arguments(c)), VEK_INVALID_PARAMETER) << c.Name;
        EXPECT_TRUE(Rec().Calls.empty()) << c.Name;
    }
}

TEST_F(WrapperRows, EachRefusedNullArgumentAnswers1WithoutASlotCall) {
    for (const WrapperCase &c : kCases) {
        for (size_t i = 0; c.Kinds[i] != '\0'; ++i) {
            // Values and BOOLEANs have no null; a 0 there is ordinary input.
            if (c.Kinds[i] != 'p' && c.Kinds[i] != 's') continue;
            Fill();
            Args args = Arguments(c);
            // One pointer is nulled per call and the rest stay valid. For "ps" that makes two
            // calls: a null buffer with a good flag, then a good buffer with a null flag.
            args[i] = 0;
            const VEK_STATUS status = c.Call(node_, args);
            if (c.Refused[i] == 'x') {
                EXPECT_EQ(status, VEK_INVALID_PARAMETER) << c.Name << " argument " << i;
                EXPECT_TRUE(Rec().Calls.empty()) << c.Name << " argument " << i;
            } else {
                EXPECT_EQ(Rec().Calls.size(), 1u) << c.Name << " argument " << i;
                // EXPECT does not leave the test, so without this the next lines would index an
                // empty list when the slot was not called.
                if (Rec().Calls.size() != 1) continue;
                // Converts a wrapper position to a slot position. In ToskTestQavBandwidth1Q the
                // flag is argument 1 of the wrapper, but argument 2 of the slot, behind the 51.
                const size_t at = i + (c.Prefix >= 0 ? 1 : 0);
                // A missing stop flag of the local-flag wrappers is replaced; other nulls are passed on.
                if (c.Kinds[i] == 's' && c.LocalStop) {
                    // Only the recorded address is compared. It pointed to a local of the wrapper,
                    // which is gone by now, so it must not be read through.
                    EXPECT_NE(Rec().Calls[0].Args[at], 0u) << c.Name;
                } else {
                    EXPECT_EQ(Rec().Calls[0].Args[at], 0u) << c.Name << " argument " << i;
                }
            }
        }
    }
}

// The wrapper has to look at the slot before it resets or marks the test as running. A reset
// disturbs the adapter, and a status left at 1 would make the node look busy with a test that
// never ran.
TEST_F(WrapperRows, AnEmptySlotAnswersNotImplemented) {
    for (const WrapperCase &c : kCases) {
        Fill();
        vektest::ClearSlot(node_, c.Slot);
        // The check compares against this reading, so it does not depend on where the counter
        // starts.
        const int resets = Loop().Resets;
        EXPECT_EQ(c.Call(node_, Arguments(c)), kNotImplemented) << c.Name;
        EXPECT_EQ(Loop().Resets, resets) << c.Name << ": no reset for a test that is not there";
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << c.Name;
    }
}

TEST_F(WrapperRows, TheSlotGetsTheArgumentsUnchangedWhileTheTestRuns) {
    for (const WrapperCase &c : kCases) {
        Fill();
        // An answer that is not success shows that the wrapper hands back the slot's own status
        // and does not replace it.
        Rec().Answers[c.Slot] = kAnswer;
        const Args args = Arguments(c);
        EXPECT_EQ(c.Call(node_, args), kAnswer) << c.Name;
        ASSERT_EQ(Rec().Calls.size(), 1u) << c.Name;
        const vektest::RecordedCall &call = Rec().Calls[0];
        EXPECT_EQ(call.Slot, c.Slot) << c.Name;
        Args expected = args;
        // The prefix goes in front and shifts the rest: {v, s} becomes {51, v, s}. Comparing whole
        // lists also catches an argument that is missing or added.
        if (c.Prefix >= 0) expected.insert(expected.begin(), static_cast<UINT64>(c.Prefix));
        EXPECT_EQ(call.Args, expected) << c.Name;
        // This is the status as recorded inside the slot call. The next check reads it after the
        // return, so together they show that it is raised and then lowered.
        EXPECT_EQ(call.TestStatus, c.Running ? 1u : 0u) << c.Name;
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << c.Name;
        // A stop flag the test is given starts cleared.
        for (size_t i = 0; c.Kinds[i] != '\0'; ++i) {
            if (c.Kinds[i] == 's') {
                // The flag held 7 before the call. A leftover value would otherwise end the test
                // at once, as the slot polls the same flag the caller sets.
                EXPECT_EQ(stops_[i], 0u) << c.Name;
            }
        }
    }
}

TEST_F(WrapperRows, AStopFlagAlreadySetIsRefusedWhereTheRowSaysSo) {
    for (const WrapperCase &c : kCases) {
        if (!c.StoppedRefused) continue;
        Fill();
        Args args = Arguments(c);
        for (size_t i = 0; c.Kinds[i] != '\0'; ++i) {
            // Setting the flag after Arguments works because args holds its address and not its
            // value.
            if (c.Kinds[i] == 's') stops_[i] = 1;
        }
        EXPECT_EQ(c.Call(node_, args), VEK_INVALID_PARAMETER) << c.Name;
        EXPECT_TRUE(Rec().Calls.empty()) << c.Name;
    }
}

TEST_F(WrapperRows, ResetsFollowTheRow) {
    for (const WrapperCase &c : kCases) {
        // A reset that works: only the reset wrappers reset, and the slot runs.
        Fill();
        // Taken again for every row, since what counts is the difference made by a single call.
        int resets = Loop().Resets;
        c.Call(node_, Arguments(c));
        // kIgnored rows reset too; what they ignore is the result, which the second half of this
        // loop shows.
        EXPECT_EQ(Loop().Resets - resets, c.ResetKind == kNoReset ? 0 : 1) << c.Name;
        EXPECT_EQ(Rec().Calls.size(), 1u) << c.Name;
        if (c.ResetKind == kNoReset) continue;
        // A reset that fails: the not-ready wrappers answer their failure without the slot call.
        module_.FailSlot = kResetSlot;
        Fill();
        // Set for both kinds of reset so the outcomes can be told apart: kAnswer means that the
        // slot was reached, and ResetFailure that it was not.
        Rec().Answers[c.Slot] = kAnswer;
        const VEK_STATUS status = c.Call(node_, Arguments(c));
        // Undone before the next row, whose first half expects a reset that works.
        module_.FailSlot = 0xFFFFFFFF;
        if (c.ResetKind == kNotReadyReset) {
            EXPECT_EQ(status, c.ResetFailure) << c.Name;
            EXPECT_TRUE(Rec().Calls.empty()) << c.Name;
        } else {
            EXPECT_EQ(status, kAnswer) << c.Name;
            EXPECT_EQ(Rec().Calls.size(), 1u) << c.Name;
        }
        // Holds on the early way out as well: a wrapper that gives up after the failed reset must
        // not leave the node marked as running.
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << c.Name;
    }
}

TEST_F(WrapperRows, BeginAndEndLinesAtTheirMasks) {
    for (const WrapperCase &c : kCases) {
        Fill();
        // kAnswer appears in the end line as 00001357, so ToskTestFifo must write "FIFO Test
        // ending returning 00001357 - " followed by the status text.
        Rec().Answers[c.Slot] = kAnswer;
        Console();
        c.Call(node_, Arguments(c));
        if (c.Before != nullptr) {
            EXPECT_EQ(MaskOf(c.Before), c.BeforeMask) << c.Name;
        }
        if (c.Begin != nullptr) {
            EXPECT_EQ(MaskOf(c.Begin), c.BeginMask) << c.Name;
        }
        if (c.End != nullptr) {
            EXPECT_EQ(MaskOf(std::string(c.End) + "00001357 - "), "00100000") << c.Name;
        }
        // Rows without a begin and end pair must stay quiet. ToskTestPushMode, for one, has a line
        // of its own in Before, which does not contain these words.
        if (c.Begin == nullptr && c.End == nullptr) {
            EXPECT_EQ(Written().find("Test Beginning"), std::string::npos) << c.Name;
        }
        // The status text comes after the code.
        Fill();
        // This second run has no answer set, so the slot returns 0. The code and the text of a
        // known status can then be checked together, as "00000000 - Success".
        Console();
        c.Call(node_, Arguments(c));
        if (c.End != nullptr) {
            EXPECT_NE(Written().find(std::string(c.End) + "00000000 - Success"), std::string::npos) << c.Name;
        }
    }
}

// ---- Forwarders with rules of their own ----------------------------------------------------------------------------

class Forwarders : public RecordingNode {};

// This call returns a BOOLEAN, so a null node and an empty slot both have to read as FALSE. A
// status code passed through here would be nonzero and count as support.
TEST_F(Forwarders, DesSupportIsTheSlotsAnswerOrFalse) {
    EXPECT_EQ(ToskIsDesSupported(nullptr), FALSE);
    Rec().Answers[43] = TRUE;
    EXPECT_EQ(ToskIsDesSupported(node_), TRUE);
    Rec().Answers[43] = FALSE;
    EXPECT_EQ(ToskIsDesSupported(node_), FALSE);
    vektest::ClearSlot(node_, 43);
    EXPECT_EQ(ToskIsDesSupported(node_), FALSE);
}

TEST_F(Forwarders, GvrStatusWithoutTheFamilyReportsNotRunning) {
    UINT32 a = 9, b = 9, c = 9;
    EXPECT_EQ(ToskGetGvrStatus(nullptr, &a, &b, &c), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetGvrStatus(node_, nullptr, &b, &c), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetGvrStatus(node_, &a, nullptr, &c), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetGvrStatus(node_, &a, &b, nullptr), VEK_INVALID_PARAMETER);
    // One check covers the four refusals above: none of them may reach slot 47.
    EXPECT_TRUE(Rec().Calls.empty());
    Rec().Answers[47] = kAnswer;
    EXPECT_EQ(ToskGetGvrStatus(node_, &a, &b, &c), kAnswer);
    // The recording slot writes no outputs, so the 9 shows that the wrapper leaves them alone for
    // any answer but kNotImplemented.
    EXPECT_EQ(a, 9u);
    Rec().Answers[47] = kNotImplemented;
    EXPECT_EQ(ToskGetGvrStatus(node_, &a, &b, &c), kNotImplemented);
    EXPECT_EQ(a, 0u);
    // When the family has no such test the outputs become 0, 1, 0, so a caller that ignores the
    // status still reads definite values.
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 0u);
    // Put back to 9 so that the value seen after the next call comes from the empty slot and not
    // from the call before it.
    a = b = c = 9;
    vektest::ClearSlot(node_, 47);
    EXPECT_EQ(ToskGetGvrStatus(node_, &a, &b, &c), kNotImplemented);
    EXPECT_EQ(b, 1u);
}

TEST_F(Forwarders, HardwareAlarmRunsFanThenOverheating) {
    // The two failure codes differ, so the answer tells which half it came from. heat_calls shows
    // the order: a real fan failure ends the run before slot 97, while a missing or unimplemented
    // fan test does not, and a missing half counts as passed.
    const struct {
        const char *name;
        bool fan, heat;
        UINT64 fan_answer, heat_answer;
        VEK_STATUS expected;
        size_t heat_calls;
    } cases[] = {
        {"neither slot", false, false, 0, 0, VEK_SUCCESS, 0},
        {"fan fails", true, true, 0xC5DB8018u, 0, 0xC5DB8018u, 0},
        {"fan missing, heat fails", false, true, 0, 0xC5DB8019u, 0xC5DB8019u, 1},
        {"fan answers not implemented", true, true, kNotImplemented, 0, VEK_SUCCESS, 1},
        {"heat answers not implemented", true, true, 0, kNotImplemented, VEK_SUCCESS, 1},
        {"both pass", true, true, 0, 0, VEK_SUCCESS, 1},
    };
    EXPECT_EQ(ToskTestHwAlarm(nullptr), VEK_INVALID_PARAMETER);
    for (const auto &c : cases) {
        Fill();
        // An empty slot and a slot that answers kNotImplemented are separate paths through the
        // wrapper; the table covers both for the fan.
        if (!c.fan) vektest::ClearSlot(node_, 84);
        if (!c.heat) vektest::ClearSlot(node_, 97);
        Rec().Answers[84] = c.fan_answer;
        Rec().Answers[97] = c.heat_answer;
        EXPECT_EQ(ToskTestHwAlarm(node_), c.expected) << c.name;
        EXPECT_EQ(Rec().Count(97), c.heat_calls) << c.name;
    }
}

TEST_F(Forwarders, CableDiagnosticsAreNotImplemented) {
    // A null node gets the same answer as a good one here, unlike in the wrappers that answer
    // VEK_INVALID_PARAMETER.
    EXPECT_EQ(ToskGetCableDiagnostics(nullptr), kNotImplemented);
    EXPECT_EQ(ToskGetCableDiagnostics(node_), kNotImplemented);
    EXPECT_TRUE(Rec().Calls.empty());
}

TEST_F(Forwarders, ExtendedLoopbackFollowsTheDefaultLoopbackMode) {
    UINT32 stop = 0;
    EXPECT_EQ(ToskPreconfiguredExtendedLoopbackTest(nullptr, &stop), VEK_INVALID_PARAMETER);
    for (UINT32 mode : {VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_TRANSCEIVER}) {
        Fill();
        // Set after Fill so that preparing the node cannot undo it.
        node_->DefaultLoopbackMode = mode;
        ToskPreconfiguredExtendedLoopbackTest(node_, &stop);
        // Has to be an ASSERT: the next line takes the first recorded call and needs one to be
        // there.
        ASSERT_EQ(Rec().Count(49), 1u);
        EXPECT_EQ(Rec().Of(49)[0].Args[0], 1u) << "PHY form for mode " << mode;
    }
    // Otherwise the MAC form runs when the family lists the MAC loopback, else nothing runs.
    const UINT32 with_mac[] = {1, 5};
    Fill();
    node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    // Plays a family that lists its loopback modes: slot 80 receives a count pointer and then a
    // list pointer, and gets two entries. The hook captures locals by reference and so must not
    // outlive this test.
    Rec().Hooks[80] = [&](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &Call) {
        std::memcpy(Ptr<UINT32>(Call.Args[1]), with_mac, sizeof(with_mac));
        *Ptr<UINT32>(Call.Args[0]) = 2;
    };
    ToskPreconfiguredExtendedLoopbackTest(node_, &stop);
    ASSERT_EQ(Rec().Count(49), 1u);
    // Both forms share slot 49, and its first argument tells them apart: 0 is the MAC form, 1 the
    // PHY form.
    EXPECT_EQ(Rec().Of(49)[0].Args[0], 0u);
    Fill();
    node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    // No hook is set after Fill, so no mode is listed. The MAC form must not run on the strength
    // of the default mode alone.
    EXPECT_EQ(ToskPreconfiguredExtendedLoopbackTest(node_, &stop), kNotImplemented);
    EXPECT_EQ(Rec().Count(49), 0u);
}

// The adapter's reset function is a plain function pointer and cannot carry state, so the test and
// its replacement share these two globals. Both must be set before the loop starts.
UINT32 *g_reset_stop = nullptr;
int g_reset_runs = 0;
VEK_STATUS StopOnFourthReset(VEK_ADAPTER_HANDLE) {
    // Tests for exactly 4, so the counter must start below 4. From 0 the loop ends after four
    // resets, from 3 after one; from 4 or more the flag would never be set and the loop would not
    // end.
    if (++g_reset_runs == 4) *g_reset_stop = 1;
    return VEK_SUCCESS;
}

TEST_F(Forwarders, TheResetLoopResetsUntilStopped) {
    UINT32 stop = 0, count = 77;
    EXPECT_EQ(ToskPerformResetLoop(nullptr, &stop, &count), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskPerformResetLoop(node_, nullptr, &count), VEK_INVALID_PARAMETER);
    // Refused calls leave the caller's count as it was.
    EXPECT_EQ(count, 77u);
    node_->AdapterHandle->NdiFunctions.VekFuncResetAdapter = StopOnFourthReset;
    // A flag already set is cleared first: the loop runs until the fourth reset sets it.
    stop = 1;
    g_reset_stop = &stop;
    g_reset_runs = 0;
    EXPECT_EQ(ToskPerformResetLoop(node_, &stop, &count), VEK_SUCCESS);
    // The count reported to the caller agrees with the resets seen by the function itself,
    // including the one during which the flag was set.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(g_reset_runs, 4);
    // At least one reset, also without a count.
    g_reset_runs = 3;
    // The flag is still 1 from the run before. Starting at 3 makes the first reset raise it, so
    // exactly one reset is expected, and the null count must not be written to.
    EXPECT_EQ(ToskPerformResetLoop(node_, &stop, nullptr), VEK_SUCCESS);
    EXPECT_EQ(g_reset_runs, 4);
}

TEST_F(Forwarders, TdrReportsWhenTheFamilyHasNone) {
    CHAR report[16] = {};
    UINT32 stop = 5;
    Rec().Answers[82] = kAnswer;
    EXPECT_EQ(ToskTestTdr(node_, report, &stop), kAnswer);
    ASSERT_EQ(Rec().Count(82), 1u);
    EXPECT_EQ(Rec().Of(82)[0].TestStatus, 1u);
    // It went in as 5, so the wrapper cleared it before handing it to the slot.
    EXPECT_EQ(stop, 0u);
    for (bool empty : {false, true}) {
        Fill();
        Rec().Answers[82] = kNotImplemented;
        // The first pass has a slot that answers kNotImplemented, the second no slot at all. The
        // caller must get the same status and the same line from both.
        if (empty) vektest::ClearSlot(node_, 82);
        Console();
        EXPECT_EQ(ToskTestTdr(node_, report, &stop), kNotImplemented);
        EXPECT_EQ(MaskOf("TDR not supported by this adapter\n"), "00900000");
    }
    // A failed reset is no reason to skip the test.
    Fill();
    module_.FailSlot = kResetSlot;
    // Success comes from the slot, which has no answer set after Fill. The wrapper must not return
    // the failed reset's status in its place.
    EXPECT_EQ(ToskTestTdr(node_, report, &stop), VEK_SUCCESS);
    EXPECT_EQ(Rec().Count(82), 1u);
    EXPECT_EQ(ToskTestTdr(nullptr, report, &stop), VEK_INVALID_PARAMETER);
}

TEST_F(Forwarders, TheTunnelFilterForwardersReachTheirSlots) {
    TOSK_TXRX_PARAMETERS params{};
    Rec().Answers[106] = kAnswer;
    // Different answers, like the different first arguments 3 and 2 below, expose two forwarders
    // that are wired to each other's slot.
    Rec().Answers[107] = kAnswer + 1;
    Console();
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(node_, 3, &params), kAnswer);
    EXPECT_EQ(ToskCleanUpFiltersForTunneledPackets(node_, 2, &params), kAnswer + 1);
    EXPECT_EQ(MaskOf("\nSetting device filters for cloud traffic\n"), "00110000");
    ASSERT_EQ(Rec().Calls.size(), 2u);
    // Nothing is put in front of the arguments, and params travels as the caller's own pointer.
    EXPECT_EQ(Rec().Calls[0].Args, (Args{3, reinterpret_cast<uintptr_t>(&params)}));
    EXPECT_EQ(Rec().Calls[1].Args, (Args{2, reinterpret_cast<uintptr_t>(&params)}));
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(nullptr, 3, &params), VEK_INVALID_PARAMETER);
    vektest::ClearSlot(node_, 106);
    vektest::ClearSlot(node_, 107);
    EXPECT_EQ(ToskConfigureFiltersForTunneledPackets(node_, 3, &params), kNotImplemented);
    EXPECT_EQ(ToskCleanUpFiltersForTunneledPackets(node_, 3, &params), kNotImplemented);
}

// ---- Thin entry points -----------------------------------------------------------------------------------------------

TEST_F(Forwarders, TheIeeeEntryPointsCheckTheirArgumentsAndServeNoOtherFamily) {
    UINT32 stop = 0;
    UINT8 lanes[4] = {9, 9, 9, 9};
    EXPECT_EQ(ToskSetIeeeHssLanes(nullptr, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetIeeeHssLanes(nullptr, lanes), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskPerformIeeeHssTest(nullptr, 1, 0, 0, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskPerformIeeeHssTest(node_, 1, 0, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskPerformIeeeTest(nullptr, 1, &stop, 0, 0, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskPerformIeeeTest(node_, 1, nullptr, 0, 0, 0), VEK_INVALID_PARAMETER);
    // The test module's family has no lanes and no test modes: nothing set up, the stop refused too.
    EXPECT_EQ(ToskSetIeeeHssLanes(node_, 0x01010101), kNotImplemented);
    EXPECT_EQ(ToskGetIeeeHssLanes(node_, lanes), kNotImplemented);
    // A family without lanes must leave the caller's array untouched; it still holds the 9 it
    // started with.
    EXPECT_EQ(lanes[0], 9);
    EXPECT_EQ(ToskPerformIeeeHssTest(node_, 1, 0, 0, &stop), kNotImplemented);
    stop = 1;
    EXPECT_EQ(ToskPerformIeeeTest(node_, 1, &stop, 0, 0, 0), kNotImplemented);
}

TEST_F(Forwarders, TheSimplePacketTakesItsDestinationAsHexText) {
    // Sized for the largest packet, so the 128 bytes built below stay well inside it.
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
    // The result is a length and not a status, so a refusal shows as 0.
    EXPECT_EQ(ToskBuildSimplePacket(nullptr, nullptr, 2, 0, 128, nullptr, 0, frame.data()), 0);
    EXPECT_EQ(ToskBuildSimplePacket(node_, nullptr, 2, 0, 128, nullptr, 0, nullptr), 0);
    // Twelve hex digits make six bytes, two digits each: "0A" gives 0x0A and "1b" gives 0x1B. The
    // mixed case shows that both spellings of a digit are accepted.
    EXPECT_EQ(ToskBuildSimplePacket(node_, "0A1b2C3d4E5f", 2, 0, 128, nullptr, 0, frame.data()), 128);
    const UINT8 expected[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(std::memcmp(frame.data(), expected, 6), 0);
    EXPECT_EQ(ToskBuildSimplePacket(node_, nullptr, 2, 0, 128, nullptr, 0, frame.data()), 128);
    // A null destination means broadcast. The frame still held the address from the call before,
    // so these bytes were written by this one.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(frame[i], 0xFF);
    // A text that ends early or holds another character is no address.
    EXPECT_EQ(ToskBuildSimplePacket(node_, "0A1B2C", 2, 0, 128, nullptr, 0, frame.data()), 0);
    // The bad character is the very last digit, so all twelve have to be checked before the text
    // counts as an address.
    EXPECT_EQ(ToskBuildSimplePacket(node_, "0A1B2C3D4E5G", 2, 0, 128, nullptr, 0, frame.data()), 0);
}

// Returns a time, so a null node gives 0 and not a status code, which a caller would read as a
// duration.
TEST_F(Forwarders, TimeToLinkOfANullNodeIs0) { EXPECT_EQ(ToskTestTimeToLink(nullptr, nullptr, nullptr), 0u); }

}  // namespace

}  // namespace diag_tosk_wrappers_test
