// Cable quality of the 40 Gb family's external copper PHY: the PHY's own cable test through the diagnostics core,
// its pairs graded as on the 10 Gb family's 10GBASE-T PHYs.
#include "ostra_d_cable.h"

#include <cstring>

#include "toskregtests.h"
#include "vekcodes.h"
#include "vekdebug.h"

VEK_STATUS _ToskOstraGetCableQualityAq(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    Result->FaultDistance = 100;
    UINT32 distances[4] = {};
    BOOLEAN good = FALSE;
    if (!_ToskAquantiaPerformTdrCheck(Node, distances, &good)) return _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE);
    if (good) {
        VekMaskedDebugPrint(0x100000, "Final Result: Channel Good\n");
        *Quality = TOSK_CABLE_QUALITY_GOOD;
        std::memset(Result, 0, sizeof *Result);
        return VEK_SUCCESS;
    }
    return _ToskGradeAquantiaPairs(Node, distances, Result, Quality);
}
