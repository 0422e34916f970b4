// Adapter module 5: the waits around the controller's resets.
#include "ostra_reset.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekos.h"

namespace {

constexpr UINT32 kUpdateTopic = 0x80800;
constexpr UINT32 kResetTopic = 0x800;
constexpr UINT32 kResetPolls = 600;  // 100 ms apart

// The global reset kinds: their trigger value and the line printed when the status stays busy.
struct ResetKind {
    VEK_OSTRA_RESET_TYPE Type;
    UINT32 Trigger;
    const CHAR *Timeout;
};
constexpr ResetKind kResetKinds[] = {
    {VEK_OSTRA_RESET_TYPE_EMPR, 4, "EMP reset polling failed to complete.\n"},
    {VEK_OSTRA_RESET_TYPE_GLOBR, 2, "Global reset polling failed to complete.\n"},
    {VEK_OSTRA_RESET_TYPE_CORER, 1, "Core reset polling failed to complete.\n"},
};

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

VEK_STATUS _VekOstraResetAdapterHw(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType) {
    for (const ResetKind &kind : kResetKinds) {
        if (kind.Type != ResetType) continue;
        VekWriteMacRegister32(Handle, OSTRA_GLGEN_RTRIG, kind.Trigger);
        for (UINT32 poll = 0;; ++poll) {
            UINT32 status = 0;
            (void)VekReadMacRegister32(Handle, OSTRA_GLGEN_RSTAT, &status);
            if ((status & 0x3) == 0) break;
            if (poll + 1 == kResetPolls) {
                VekMaskedDebugPrint(kResetTopic, "%s", kind.Timeout);
                return VEK_ADAPTER_RESET_FAILED;
            }
            VekDelayMilliseconds(100);
        }
        VekDelayMilliseconds(2500);
        return VEK_SUCCESS;
    }
    if (ResetType == VEK_OSTRA_RESET_TYPE_PFR) {
        ostra_hw *hw = _VekOstraShared(Handle);
        VEK_STATUS status = VEK_SUCCESS;
        if (ostra_pf_reset(hw) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kResetTopic, "PF reset failed\n");
            status = VEK_ADAPTER_RESET_FAILED;
        }
        ostra_write_rx_ctl(hw, 0x245980, 0);
        ostra_write_rx_ctl(hw, 0x245900, 0);
        return status;
    }
    if (ResetType == VEK_OSTRA_RESET_TYPE_VFR) {
        VekMaskedDebugPrint(kResetTopic, "VF reset currently not supported.\n");
        return VEK_NOT_IMPLEMENTED;
    }
    return static_cast<VEK_STATUS>(1);
}
