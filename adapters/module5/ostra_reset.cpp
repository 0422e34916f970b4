// Adapter module 5: the waits around the controller's resets.
#include "ostra_reset.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekos.h"
#include "vektxrx.h"
#include "ostra_lan_hmc.h"
#include "ostra_regs.h"
#include "ostra_txrx.h"

namespace {

// Both topics carry the bit 0x800; update messages add the bit 0x80000 to it.
constexpr UINT32 kUpdateTopic = 0x80800;
constexpr UINT32 kResetTopic = 0x800;
// The last poll is not followed by a delay, so a reset that stays busy is given up after 599
// waits, about 59.9 seconds.
constexpr UINT32 kResetPolls = 600;  // 100 ms apart

// The global reset kinds: their trigger value and the line printed when the status stays busy.
struct ResetKind {
    VEK_OSTRA_RESET_TYPE Type;
    UINT32 Trigger;
    const CHAR *Timeout;
};
// Only kinds that are started by writing a trigger value belong here. _VekOstraResetAdapterHw
// searches this table first and handles the PF and VF kinds by branches of their own.
constexpr ResetKind kResetKinds[] = {
    {VEK_OSTRA_RESET_TYPE_EMPR, 4, "EMP reset polling failed to complete.\n"},
    {VEK_OSTRA_RESET_TYPE_GLOBR, 2, "Global reset polling failed to complete.\n"},
    {VEK_OSTRA_RESET_TYPE_CORER, 1, "Core reset polling failed to complete.\n"},
};

}  // namespace

// Waits for an EMP reset that is already under way; nothing here triggers one. It sleeps for the
// time the device advertises, polls until the reset status clears, then polls until the firmware
// reports its modules loaded. Either poll running out gives VEK_TIMEOUT_ERROR.
VEK_STATUS _VekOstraWaitForResetCompletion(VEK_ADAPTER_HANDLE Handle) {
    // The low six bits count units of 100 ms: a field of 20 gives 2000 ms, and the largest, 63,
    // gives 6300 ms.
    const int initial_ms = static_cast<int>(_VekReadMacReg(Handle, OSTRA_GLGEN_RSTCTL) & 0x3F) * 100;
    VekDelayMilliseconds(static_cast<UINT32>(initial_ms));
    int polled_ms = 0;
    for (int poll = 0;; ++poll) {
        if ((_VekReadMacReg(Handle, OSTRA_GLGEN_RSTAT) & 0x3) == 0) break;
        // The 50th busy read gives up before sleeping again, so polled_ms is at most 4900 when the
        // error is printed.
        if (poll + 1 == 50) {
            VekMaskedDebugPrint(kUpdateTopic, "ERROR: EMP Image Update: EMP reset timeout after %d + %d [ms].\n",
                                initial_ms, polled_ms);
            return VEK_TIMEOUT_ERROR;
        }
        VekDelayMilliseconds(100);
        polled_ms += 100;
    }
    VekMaskedDebugPrint(kUpdateTopic, "EMP Image Update: EMP reset done after %d + %d [ms]\n", initial_ms, polled_ms);
    // A cleared reset status does not yet mean usable firmware, hence this second wait: 200 reads
    // 10 ms apart, about two seconds in total.
    for (int poll = 0; poll < 200; ++poll) {
        // The mask is compared as a whole, so if it covers several bits, all of them must be set;
        // a partly loaded state keeps the loop going.
        if ((_VekReadMacReg(Handle, OSTRA_GLNVM_ULD) & OSTRA_GLNVM_ULD_DONE) == OSTRA_GLNVM_ULD_DONE) {
            VekMaskedDebugPrint(kUpdateTopic, "EMP Image Update: FW ready after EMPR (+%d[ms])\n", poll * 10);
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(10);
    }
    VekMaskedDebugPrint(kUpdateTopic, "ERROR: EMP Image Update: FW or other modules affected are not ready after EMPR\n");
    return VEK_TIMEOUT_ERROR;
}

// Performs the reset itself and nothing around it: stopping the adapter and taking the admin queue
// down and up again is the work of ResetCycle. Global kinds write their trigger and poll, a PF
// reset goes through the shared code, and a VF reset is refused.
VEK_STATUS _VekOstraResetAdapterHw(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType) {
    for (const ResetKind &kind : kResetKinds) {
        if (kind.Type != ResetType) continue;
        VekWriteMacRegister32(Handle, OSTRA_GLGEN_RTRIG, kind.Trigger);
        for (UINT32 poll = 0;; ++poll) {
            UINT32 status = 0;
            (void)VekReadMacRegister32(Handle, OSTRA_GLGEN_RSTAT, &status);
            // The reset counts as finished once both low status bits read zero, the same test
            // _VekOstraWaitForResetCompletion uses.
            if ((status & 0x3) == 0) break;
            if (poll + 1 == kResetPolls) {
                VekMaskedDebugPrint(kResetTopic, "%s", kind.Timeout);
                return VEK_ADAPTER_RESET_FAILED;
            }
            VekDelayMilliseconds(100);
        }
        // Every global reset that completes costs another fixed 2.5 seconds here, before the
        // caller may bring the admin queue up.
        VekDelayMilliseconds(2500);
        return VEK_SUCCESS;
    }
    if (ResetType == VEK_OSTRA_RESET_TYPE_PFR) {
        ostra_hw *hw = _VekOstraShared(Handle);
        VEK_STATUS status = VEK_SUCCESS;
        // A failure is only remembered at this point, because the two register writes below must
        // run on either outcome.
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
    // A kind that matches no branch ends here with the bare status value 1, and no register has
    // been touched.
    return static_cast<VEK_STATUS>(1);
}

// ---- Start, stop and reset ------------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kStartTopic = 0x800800;

// Gives back the rings, buffers and cache of a start that failed, so that the next start allocates afresh.
void UndoStart(VEK_ADAPTER_HANDLE Handle) {
    // The results of the frees are dropped so that the caller can return the error that made the
    // start fail. The flag adapter_stopped is not changed, so the adapter still counts as stopped.
    ostra_hw *hw = _VekOstraShared(Handle);
    (void)_VekOstraFreeTransmitResources(Handle);
    (void)_VekOstraFreeReceiveResources(Handle);
    // A start can fail before ostra_init_lan_hmc has run. The signature and object pointer show
    // whether there is a cache to shut down.
    if (hw->hmc.signature != 0 && hw->hmc.hmc_obj != nullptr) (void)ostra_shutdown_lan_hmc(hw);
}

// The receive queues' interrupt link list, ended by 0x7FF, and the vector's cause registers.
void SetUpLinkList(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const UINT32 vector = iface->MsixIndex;
    const UINT32 queues = iface->NumberOfRxQueues;
    for (UINT32 i = 0; i < queues; ++i) {
        // Each entry names the following queue and the last one ends the list: with three queues
        // the values are 1, 2 and 0x7FF. With no queues nothing is written.
        const UINT32 next = i + 1 == queues ? 0x7FF : i + 1;
        // The shift binds tighter than the OR, so next lands in bits 16 and up. For vector 1 and
        // two queues, the writes are 0x40011801 for queue 0 and 0x47FF1801 for queue 1.
        VekWriteMacRegister32(Handle, 0x3A000 + 4 * i, (vector & 0x7FF) | 0x40001800u | next << 16);
    }
    // Vector 0 is the misc vector and has no queue-list registers of its own; an index that wrapped below the
    // port's first vector names none at all.
    if (vector == 0 || vector > 0x7FF) {
        VekMaskedDebugPrint(kResetTopic, "MSI-X vector index 0x%X: the vector's link list registers are not written\n", vector);
    } else {
        // These register arrays start at vector 1, hence the subtraction: vector 1 uses 0x34800
        // and vector 3 uses 0x34808.
        VekWriteMacRegister32(Handle, 0x34800 + 4 * (vector - 1), 3);
        VekWriteMacRegister32(Handle, 0x35000 + 4 * (vector - 1), 0);
    }
    VekWriteMacRegister32(Handle, 0x3F800, 4);
}

}  // namespace

namespace {

// The start with transmit and receive: resources, the LAN host memory cache, the rings, the MAC and the link events.
VEK_STATUS StartTransmitAndReceive(VEK_ADAPTER_HANDLE Handle) {
    // Messages carry the name of the public entry point, _VekOstraStartAdapter, not of this
    // helper.
    static constexpr const CHAR *kName = "_VekOstraStartAdapter";
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    ostra_clear_pxe_mode(hw);
    VEK_STATUS status = _VekOstraAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to allocate TX resources 0x%X\n", kName, status);
        UndoStart(Handle);
        return status;
    }
    status = _VekOstraAllocateReceiveResources(Handle, 0xFFFFFFFF, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to allocate RX resources 0x%X\n", kName, status);
        UndoStart(Handle);
        return status;
    }
    // The cache is sized from the queue counts and must be configured before
    // _VekOstraSetupTxRxResources programs the rings. Shared code failures are returned as
    // VEK_ADMIN_QUEUE_COMMAND_FAILED; the original code appears only in the message.
    INT32 code = ostra_init_lan_hmc(hw, iface->NumberOfTxQueues, iface->NumberOfRxQueues, 0, 0);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to initialize LAN HMC 0x%X (SC %d)\n", kName,
                            VEK_ADMIN_QUEUE_COMMAND_FAILED, code);
        UndoStart(Handle);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    code = ostra_configure_lan_hmc(hw, OSTRA_HMC_MODEL_DIRECT_PREFERRED);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to configure LAN HMC 0x%X (SC %d)\n", kName,
                            VEK_ADMIN_QUEUE_COMMAND_FAILED, code);
        UndoStart(Handle);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Loopback is a read, modify and write of the VSI parameters: the OR operations keep the other
    // bits of switch_id and sec_flags as the device reported them, while valid_sections is
    // overwritten.
    if ((Handle->InitFlags & VEK_OSTRA_INIT_FLAG_VSI_LOOPBACK) != 0) {
        code = ostra_aq_get_vsi_params(hw, &iface->VsiCtx, nullptr);
        if (code == OSTRA_SUCCESS) {
            iface->VsiCtx.info.valid_sections = 3;
            iface->VsiCtx.info.switch_id |= 0x4000;
            iface->VsiCtx.info.sec_flags |= 0x1;
            code = ostra_aq_update_vsi_params(hw, &iface->VsiCtx, nullptr);
        }
        // One check serves both commands: if the read fails, the update is skipped and code still
        // holds the read's error.
        if (code != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to setup VSI loopback (SC %d)\n", kName, code);
            UndoStart(Handle);
            return VEK_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    VekMaskedDebugPrint(0x800, "%s: Setting up tx/rx resources and programming HW descriptor ring locations\n", kName);
    status = _VekOstraSetupTxRxResources(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "%s: Setup TX and RX resources failed 0x%X\n", kName, status);
        UndoStart(Handle);
        return status;
    }
    code = ostra_aq_set_mac_config(hw, 0x3000, TRUE, 0, nullptr);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kStartTopic, "Error - failed to set mac config (SC %d)\n", code);
        UndoStart(Handle);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if ((Handle->InitFlags & VEK_OSTRA_INIT_FLAG_VSI_LOOPBACK) != 0) {
        status = VekSetPromiscuousMode(Handle, static_cast<VEK_PROMISCUOUS_MODE>(7));
        // A promiscuous mode failure ends the start only when the admin queue is enabled;
        // otherwise it is ignored and the start goes on.
        if (status != VEK_SUCCESS && iface->IsAqEnabled) {
            VekMaskedDebugPrint(kStartTopic, "%s: Error - setup promiscuous mode failed 0x%X\n", kName, status);
            UndoStart(Handle);
            return status;
        }
    }
    SetUpLinkList(Handle);
    if (!hw->mac.is_fpga) {
        code = ostra_aq_set_phy_int_mask(hw, 0x80, nullptr);
        if (code != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kStartTopic, "%s: Error - could not enable Link Events (SC %d)\n", kName, code);
            UndoStart(Handle);
            return VEK_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    // Cleared only after every step has succeeded. Any earlier return leaves the adapter marked as
    // stopped, so a later call to _VekOstraStartAdapter runs the whole sequence again.
    hw->adapter_stopped = FALSE;
    return VEK_SUCCESS;
}

}  // namespace

// Starting an adapter that is already running succeeds without touching the hardware. Without
// VEK_INIT_FLAG_TX_RX a start merely clears the stopped flag, as there are no rings to set up.
VEK_STATUS _VekOstraStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", "_VekOstraStartAdapter");
    ostra_hw *hw = _VekOstraShared(Handle);
    if (!hw->adapter_stopped) return VEK_SUCCESS;
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) == 0) {
        hw->adapter_stopped = FALSE;
        return VEK_SUCCESS;
    }
    // Where the library runs on the tools queue, a queue parked by its last user is taken for the start's commands.
    const bool tools = _VekOstraAquireToolsAq(Handle) == VEK_SUCCESS;
    const VEK_STATUS status = StartTransmitAndReceive(Handle);
    // The start goes ahead even if the tools queue was not acquired, so the release must depend on
    // that result. It happens after failed starts too.
    if (tools) _VekOstraReleaseToolsAq(Handle);
    return status;
}

// Errors do not cut the stop short: each later step still runs, and the adapter ends up marked as
// stopped. If both promiscuous mode and the cache shutdown fail, the cache's VEK_HARDWARE_FAILURE
// is the status returned.
VEK_STATUS _VekOstraStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    static constexpr const CHAR *kName = "_VekOstraStopAdapter";
    VekMaskedDebugPrint(0x10000, "Entering %s\n", kName);
    ostra_hw *hw = _VekOstraShared(Handle);
    VEK_STATUS result = VEK_SUCCESS;
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        if ((Handle->InitFlags & VEK_OSTRA_INIT_FLAG_VSI_LOOPBACK) != 0) {
            const VEK_STATUS status = VekSetPromiscuousMode(Handle, static_cast<VEK_PROMISCUOUS_MODE>(0));
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kStartTopic, "%s: Error - disable promiscuous mode failed 0x%X\n", kName, status);
                result = status;
            }
        }
        // Every queue the library set up goes out of service before the cache holding its context goes, also those
        // past the range the clearing below covers.
        const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
        // The null test sits in the loop condition, so a missing control array means no
        // iterations. Queues without descriptor memory were not set up and are passed over.
        for (UINT32 q = 0; iface->RxControl != nullptr && q < iface->NumberOfRxQueues; ++q)
            if (iface->RxControl[q].RxDescVirtual != nullptr) (void)_VekOstraDisableQueue(Handle, q, VEK_RX_QUEUE);
        for (UINT32 q = 0; iface->TxControl != nullptr && q < iface->NumberOfTxQueues; ++q)
            if (iface->TxControl[q].TxDescVirtual != nullptr) (void)_VekOstraDisableQueue(Handle, q, VEK_TX_QUEUE);
        ostra_clear_hw(hw);
        // The same test as in UndoStart: after a failed start, or before the first one, there may
        // be no cache to shut down.
        if (hw->hmc.signature != 0 && hw->hmc.hmc_obj != nullptr) {
            const INT32 code = ostra_shutdown_lan_hmc(hw);
            if (code != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kStartTopic, "%s: Error - failed to shutdown HMC 0x%X (SC %d)\n", kName,
                                    VEK_HARDWARE_FAILURE, code);
                result = VEK_HARDWARE_FAILURE;
            }
        }
    }
    hw->adapter_stopped = TRUE;
    return result;
}

namespace {

// The reset cycle up to the start: stop, admin queue down, the reset, admin queue up. The start's own status goes
// to *Started.
VEK_STATUS ResetCycle(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType, VEK_STATUS *Started) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    *Started = VEK_SUCCESS;
    (void)VekStopAdapter(Handle);
    // In driverless mode the admin queue is left alone on both sides of the reset. Otherwise a
    // failed shutdown ends the cycle before the reset, with the adapter already stopped.
    if (!Global_XjDriverLessMode) {
        const VEK_STATUS status = VekShutdownAdminQ(Handle);
        if (status != VEK_SUCCESS) return status;
    }
    VEK_STATUS status = _VekOstraResetAdapterHw(Handle, ResetType);
    if (status != VEK_SUCCESS) return status;
    if (iface->IsFwEnabled && !Global_XjDriverLessMode) {
        status = VekInitializeAdminQ(Handle, iface->Shared.aq.num_arq_entries);
        if (status != VEK_SUCCESS) return status;
    }
    // The queue positions and transmit buffers from before the reset are stale, so they are put
    // back to their beginnings before the start uses the rings again.
    iface->CurrentTxQueue = 0;
    iface->CurrentRxQueue = 0;
    _VekResetAllTransmitBuffers(Handle);
    *Started = VekStartAdapter(Handle);
    // Success here means only that the cycle reached the start. A failed start is visible in
    // *Started alone, and that value means something only when this return is VEK_SUCCESS.
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekOstraResetAdapterEx(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType) {
    VEK_STATUS started = VEK_SUCCESS;
    const VEK_STATUS status = ResetCycle(Handle, ResetType, &started);
    // A failure within the cycle wins; the start's status counts only if the cycle got that far.
    return status != VEK_SUCCESS ? status : started;
}

VEK_STATUS _VekOstraResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", "_VekOstraResetAdapter");
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    // The global reset is chosen only if all three conditions hold: unprotected flash mode,
    // firmware not enabled and nonzero InitFlags. Any other combination gets a PF reset.
    const bool global = _VekOstraGetFlashProgrammingMode(Handle) == VEK_UNPROTECTED_FLASH_MODE && !iface->IsFwEnabled &&
                        Handle->InitFlags != 0;
    const VEK_STATUS status =
        _VekOstraResetAdapterEx(Handle, global ? VEK_OSTRA_RESET_TYPE_GLOBR : VEK_OSTRA_RESET_TYPE_PFR);
    // The bridge no longer exists: the next VF creation adds one again.
    iface->VebCtx.seid = 0;
    // The bridge state is dropped whatever the reset returned, also when the cycle ended early.
    iface->IsVebEnabled = FALSE;
    return status;
}

// Tells the firmware that the alternate RAM writes are finished and runs a global reset cycle if
// it asks for one. If the command itself fails, no reset is tried.
VEK_STATUS _VekOstraCloseAltRamConfiguration(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kResetTopic, "Entering %s.\n", "_VekOstraCloseAltRamConfiguration");
    BOOLEAN reset_needed = FALSE;
    if (ostra_aq_alternate_write_done(_VekOstraShared(Handle), 0, &reset_needed) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kResetTopic, "Can't finish AltRAM configuration.\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    // The global reset the firmware asked for must have run: its failure is the close's. The start that ends the
    // cycle answers for itself (at bring-up the queues do not exist yet; a stopped adapter is started again later).
    if (!reset_needed) return VEK_SUCCESS;
    VEK_STATUS started = VEK_SUCCESS;
    // The value in started is deliberately not looked at, which is why this calls ResetCycle
    // directly: _VekOstraResetAdapterEx would merge the start's failure into the result.
    return ResetCycle(Handle, VEK_OSTRA_RESET_TYPE_GLOBR, &started);
}
