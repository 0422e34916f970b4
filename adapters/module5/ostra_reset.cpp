// Adapter module 5: the waits around the controller's resets.
#include "ostra_reset.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr UINT32 kUpdateTopic = 0x80800;

}  // namespace

VEK_STATUS _VekOstraWaitForResetCompletion(VEK_ADAPTER_HANDLE Handle) {
    const int initial_ms = static_cast<int>(_VekReadMacReg(Handle, OSTRA_GLGEN_RSTCTL) & 0x3F) * 100;
    VekDelayMilliseconds(static_cast<UINT32>(initial_ms));
    int polled_ms = 0;
    for (int poll = 0;; ++poll) {
        if ((_VekReadMacReg(Handle, OSTRA_GLGEN_RSTAT) & 0x3) == 0) break;
        if (poll + 1 == 50) {
            VekMaskedDebugPrint(kUpdateTopic, "ERROR: EMP Image Update: EMP reset timeout after %d + %d [ms].\n",
                                initial_ms, polled_ms);
            return VEK_TIMEOUT_ERROR;
        }
        VekDelayMilliseconds(100);
        polled_ms += 100;
    }
    VekMaskedDebugPrint(kUpdateTopic, "EMP Image Update: EMP reset done after %d + %d [ms]\n", initial_ms, polled_ms);
    for (int poll = 0; poll < 200; ++poll) {
        if ((_VekReadMacReg(Handle, OSTRA_GLNVM_ULD) & OSTRA_GLNVM_ULD_DONE) == OSTRA_GLNVM_ULD_DONE) {
            VekMaskedDebugPrint(kUpdateTopic, "EMP Image Update: FW ready after EMPR (+%d[ms])\n", poll * 10);
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(10);
    }
    VekMaskedDebugPrint(kUpdateTopic, "ERROR: EMP Image Update: FW or other modules affected are not ready after EMPR\n");
    return VEK_TIMEOUT_ERROR;
}
