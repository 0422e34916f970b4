// The grade of the external 10GBASE-T PHYs' pairs, which the 10 Gb and 40 Gb families share.
#include "toskcable.h"
#include "toskregtests.h"
#include "vekcodes.h"
#include "vekndi.h"

// Turns one PHY status word and four measured distances into a record per pair, an overall fault
// and a quality grade. The loop goes from pair A to pair D and remembers whether a short or open
// was met, because an undetermined pair ends the grading before that point but is only noted after
// it. Distances, Result and Quality must not be null.
VEK_STATUS _ToskGradeAquantiaPairs(TOSK_ADAPTER_NODE *Node, const UINT32 Distances[4], TOSK_CABLE_TEST_RESULT *Result,
                                   UINT32 *Quality) {
    UINT16 codes = 0;
    (void)VekReadPhyRegister16Ex(ToskGetAdapterHandle(Node), TOSK_AQ_TDR_DEVICE, TOSK_AQ_TDR_PAIR_STATUS, &codes);
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 faulty = 0;
    bool faultMet = false;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        // Each pair has four bits, the low three being its code: 0x0740 makes B a short and C an
        // open. With Distances {10, 20, 30, 40}, B lies at 30 and C at 20, so the open at 20
        // becomes the fault.
        const UINT32 code = (codes >> (4 * pair)) & 0x7;
        // The check stores pair A's distance last.
        const UINT32 metres = Distances[3 - pair];
        Result->Pair[pair].PairDistance = metres;
        if (code == 4 || code == 7) {
            const UINT32 pairStatus = code == 4 ? TOSK_PAIR_STATUS_SHORT : TOSK_PAIR_STATUS_OPEN;
            Result->Pair[pair].PairStatus = pairStatus;
            ++faulty;
            // The nearest short or open is the fault, also beyond the start distance.
            if (!faultMet || metres < Result->FaultDistance) {
                Result->FaultDistance = metres;
                Result->CableFault = pairStatus;
                *Quality = TOSK_CABLE_QUALITY_BAD;
            }
            faultMet = true;
        } else if (code >= 1 && code <= 3) {
            Result->Pair[pair].PairStatus = TOSK_PAIR_STATUS_NOT_DETERMINED;
            if (!faultMet) {
                Result->FaultDistance = metres;
                Result->CableFault = TOSK_CABLE_FAULT_TEST_ERROR;
                *Quality = TOSK_CABLE_QUALITY_BAD;
                ++faulty;
                status = _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE);
                // Pairs after this one keep what the record held before the call.
                break;
            }
        } else {
            Result->Pair[pair].PairStatus = TOSK_PAIR_STATUS_GOOD;
            Result->Pair[pair].PairDistance = 0;
        }
    }
    if (!faultMet && status == VEK_SUCCESS) {
        *Quality = TOSK_CABLE_QUALITY_GOOD;
        Result->CableFault = TOSK_CABLE_FAULT_NONE;
        Result->FaultDistance = 0;
        faulty = 0;
    }
    Result->FaultyPairCount = faulty;
    return status;
}
