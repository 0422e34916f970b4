// Cable quality of the 10 Gb family (test slot 44), by PHY kind: the family's own copper PHY (MMD device 30: 30.0
// bit 12 starts the test and reads 1 while it runs, 30.17 four status nibbles, 30.18-30.21 the lengths in tenths
// of a metre), an external 10GBASE-T PHY (its cable check through the diagnostics core), and serial links graded
// by their signal-to-noise ratio.
#include <cstring>

#include "ieee.h"
#include "module3.h"
#include "prax_d.h"
#include "prax_d_cable.h"
#include "toskregtests.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// The mask under which this file prints its debug messages.
constexpr UINT32 kDebug = 0x100000;
constexpr UINT32 kDevice = 30;
// The four length registers follow each other, so the pair index is added to kLengthA: pair D is
// 18 + 3 = 21.
constexpr VEK_REGISTER kControl = 0, kStatus = 17, kLengthA = 18;
constexpr UINT16 kStart = 0x1000;
// Bit 1 of each of the four status nibbles, the bit that marks a pair as faulty. A status of
// 0x0020 faults pair B; 0x1111 faults none.
constexpr UINT16 kFaultBits = 0x2222;
constexpr VEK_MAC_TYPE kLinkResetGeneration = 0x30003;
constexpr VEK_REGISTER kMacControl = 0x0000;
constexpr UINT32 kLinkReset = 0x8;

// Means that the measurement did not complete. A bad cable that was measured is reported through
// the result with VEK_SUCCESS.
VEK_STATUS Failure() { return _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE); }

// Does nothing when the handle has no structure or interface, and drops the reset's own result, so
// it cannot change the outcome of a test.
void ResetPhy(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    auto *iface = adapter != nullptr ? static_cast<VEK_PRAX_INTERFACE *>(adapter->AdapterInterface) : nullptr;
    if (iface != nullptr) (void)prax_reset_phy(&iface->Shared);
}

// The third generation's link reset around the external PHY's check.
void ResetLink(VEK_ADAPTER_HANDLE Handle) {
    UINT32 control = 0;
    // The bit is set only on top of a value that was read; writing after a failed read would clear
    // the other control bits.
    if (VekReadMacRegister32(Handle, kMacControl, &control) == VEK_SUCCESS)
        (void)VekWriteMacRegister32(Handle, kMacControl, control | kLinkReset);
    VekDelayMilliseconds(1);
    // The bit reads 0 once the reset is over. After ten polls the code goes on regardless, and a
    // failed read just uses up one poll.
    for (UINT32 i = 0; i < 10; ++i) {
        if (VekReadMacRegister32(Handle, kMacControl, &control) == VEK_SUCCESS && (control & kLinkReset) == 0) break;
        VekDelayMicroseconds(1);
    }
    VekDelayMilliseconds(50);
    (void)VekResetAdapter(Handle);
}

// Clearing the whole result also removes the fault distance the callers preset, so a good cable
// reports distance 0 and no faulty pair.
void GoodCable(TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    VekMaskedDebugPrint(kDebug, "Final Result: Channel Good\n");
    *Quality = TOSK_CABLE_QUALITY_GOOD;
    std::memset(Result, 0, sizeof *Result);
}

}  // namespace

// The return value says whether the measurement completed, Good whether it found no fault; TRUE
// with Good FALSE is a measured bad cable. Lengths are raw tenths of a metre, and may be partly
// filled when FALSE is returned.
BOOLEAN _ToskPraxPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Lengths[4], BOOLEAN *Good) {
    *Good = FALSE;
    for (UINT32 pair = 0; pair < 4; ++pair) Lengths[pair] = 0;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekWritePhyRegister16Ex(handle, kDevice, kControl, kStart);
    VekDelayMilliseconds(10);
    // At most 130 polls 100 ms apart, so a test that does not finish is given up after about 13
    // seconds.
    for (UINT32 poll = 0; poll < 130; ++poll) {
        UINT16 control = 0;
        // A failed read counts as still running and is tried again, unlike the length and status
        // reads below, which end the check.
        const bool read = VekReadPhyRegister16Ex(handle, kDevice, kControl, &control) == VEK_SUCCESS;
        if (read && (control & kStart) == 0) {
            static constexpr char kPairs[] = "ABCD";
            for (UINT32 pair = 0; pair < 4; ++pair) {
                UINT16 length = 0;
                if (VekReadPhyRegister16Ex(handle, kDevice, kLengthA + pair, &length) != VEK_SUCCESS) return FALSE;
                Lengths[pair] = length;
                VekMaskedDebugPrint(kDebug, "TDR Pair %c cable length - %04X\n", kPairs[pair], length);
            }
            UINT16 status = 0;
            // Without the status the measurement is not complete.
            if (VekReadPhyRegister16Ex(handle, kDevice, kStatus, &status) != VEK_SUCCESS) return FALSE;
            if ((status & kFaultBits) == 0) *Good = TRUE;
            return TRUE;
        }
        VekDelayMilliseconds(100);
    }
    return FALSE;
}

// Nulls give 1. A completed measurement gives VEK_SUCCESS whether the cable is good or bad.
VEK_STATUS _ToskPraxGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    VekMaskedDebugPrint(kDebug, "Entering function _ToskPraxGetCableQuality ...");
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    Result->FaultDistance = 300;
    (void)VekResetAdapter(handle);
    VekDelayMilliseconds(500);
    UINT32 lengths[4] = {};
    BOOLEAN good = FALSE, done = FALSE;
    // Repeats until a run completes without a fault, at most five times, so a single bad run does
    // not condemn the cable. Only the last run counts: if it does not complete, the test fails
    // even when an earlier one did.
    for (UINT32 run = 0; run < 5 && !(done && good); ++run) done = _ToskPraxPerformTdrCheck(Node, lengths, &good);
    if (!done) return Failure();
    if (good) {
        GoodCable(Result, Quality);
    } else {
        VekMaskedDebugPrint(kDebug, "TDR results indicate bad cable\n");
        // Read again because the check hands back only the lengths and the verdict, not the
        // nibbles that tell the pairs apart.
        UINT16 status = 0;
        (void)VekReadPhyRegister16Ex(handle, kDevice, kStatus, &status);
        UINT32 faulty = 0;
        // Lets the first fault replace the preset 300 even when it is farther away: a raw length
        // of 3100 is 310 m and is still reported.
        bool reported = false;
        for (UINT32 pair = 0; pair < 4; ++pair) {
            // Pair A has the lowest nibble. With status 0x0030, pair B gets 0x3, a short; 0x2
            // would be an open.
            const UINT32 nibble = (status >> (4 * pair)) & 0xF;
            const UINT32 metres = lengths[pair] / 10;
            Result->Pair[pair].PairDistance = metres;
            if ((nibble & 0x2) == 0) {
                Result->Pair[pair].PairStatus = TOSK_PAIR_STATUS_GOOD;
                continue;
            }
            const UINT32 code = (nibble & 0x1) != 0 ? TOSK_PAIR_STATUS_SHORT : TOSK_PAIR_STATUS_OPEN;
            Result->Pair[pair].PairStatus = code;
            ++faulty;
            // The nearest short or open is the fault, however far it lies.
            if (!reported || metres < Result->FaultDistance) {
                // With pair A open at 45 m and pair C shorted at 12 m, the result ends as a short
                // at 12 m with two faulty pairs.
                Result->FaultDistance = metres;
                Result->CableFault = code;
                *Quality = TOSK_CABLE_QUALITY_BAD;
                reported = true;
            }
        }
        Result->FaultyPairCount = faulty;
    }
    ResetPhy(handle);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskPraxGetCableQualityAq(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    VekMaskedDebugPrint(kDebug, "Entering function _ToskPraxGetCableQualityAq ...");
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    // Only generation 0x30003 itself has its link reset, once before the check and once after the
    // PHY reset.
    const bool linkReset = VekGetMacType(handle) == kLinkResetGeneration;
    if (linkReset) ResetLink(handle);
    Result->FaultDistance = 100;
    UINT32 distances[4] = {};
    BOOLEAN good = FALSE;
    if (!_ToskAquantiaPerformTdrCheck(Node, distances, &good)) return Failure();
    VEK_STATUS status = VEK_SUCCESS;
    if (good) {
        GoodCable(Result, Quality);
    } else {
        // The grading status is kept and returned only after the resets below, so they run even
        // when grading fails.
        status = _ToskGradeAquantiaPairs(Node, distances, Result, Quality);
    }
    ResetPhy(handle);
    if (linkReset) ResetLink(handle);
    return status;
}

// Result may be null here, as the grade goes to Quality; of Result only CableFault is written.
VEK_STATUS _ToskPraxGetCableQualitySerialLink(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result,
                                              UINT32 *Quality) {
    if (Node == nullptr || Quality == nullptr) return 1;
    VekMaskedDebugPrint(kDebug, "Entering function _ToskPraxGetCableQualitySerialLink ...");
    double snr = 0;
    const VEK_STATUS status = _IeeeHssGetSnr(Node, &snr);
    if (status != VEK_SUCCESS) return status;
    if (Result != nullptr) Result->CableFault = TOSK_CABLE_FAULT_SERIAL_GRADE;
    VEK_PHYSICAL_LAYER_TYPE layers = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0);
    (void)VekGetSupportedPhysicalLayerType(ToskGetAdapterHandle(Node), &layers);
    const double *steps = nullptr;
    // Lower bounds for grades 5 down to 1. They must stay in falling order, since the first one
    // exceeded decides.
    static constexpr double kCopperAndBackplane[5] = {19.0, 17.5, 16.0, 15.0, 14.0};
    static constexpr double kOptical[5] = {21.0, 19.5, 18.0, 17.0, 16.0};
    // Electrical layers are looked at first, so a port reporting both kinds is graded by the lower
    // steps.
    if ((layers & PRAX_SERIAL_LAYERS_ELECTRICAL) != 0) steps = kCopperAndBackplane;
    else if ((layers & PRAX_SERIAL_LAYERS_OPTICAL) != 0) steps = kOptical;
    // A layer set of neither kind has no scale: Quality stays as the caller left it.
    if (steps == nullptr) return status;
    UINT32 grade = 0;
    for (UINT32 i = 0; i < 5 && grade == 0; ++i) {
        // The comparison is strict. On copper 16.5 exceeds 16.0 at i = 2 and gives 3, while
        // exactly 16.0 gives 2; the optical steps turn 16.5 into 1. A ratio above none of the
        // steps leaves grade 0.
        if (snr > steps[i]) grade = 5 - i;
    }
    *Quality = grade;
    return status;
}
