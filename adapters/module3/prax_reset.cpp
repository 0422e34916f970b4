// Adapter module 3: reset, start and stop of a physical function, its interrupt masking and throttling, and
// the PHY address and PHY-reset veto of its operations table.
#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr VEK_REGISTER kCtrl = 0x0;
// Written to start a reset and then polled: the reset loop below takes the bit reading 0 as the
// sign that it is done.
constexpr UINT32 kCtrlReset = 0x8;
constexpr VEK_REGISTER kEicr = 0x800;
constexpr VEK_REGISTER kEics = 0x810;
constexpr VEK_REGISTER kEims = 0x880;
constexpr VEK_REGISTER kEimc = 0x888;
constexpr VEK_REGISTER kGpie = 0x11068;
constexpr VEK_REGISTER kMmngc = 0x42D0;
constexpr UINT32 kMmngcMngVeto = 0x1;
constexpr UINT32 kInitFlagPhyResetVeto = 0x10;
constexpr UINT32 kOffloadRxChecksum = 0x50;
constexpr UINT32 kOffloadCtsSia = 0x70000000;
constexpr UINT32 kMsiXInterruptMask = 0xFFFF;
// Vector 23 sits at 0x820 + 4 * 23 = 0x87C. One more step would give 0x880, which is kEims, so
// vector 24 moves to the second block, at 0x122A0 + 4 * 24 = 0x12300.
constexpr UINT32 kLastLowThrottleVector = 23;

// The throttle register of a vector, summed in 64 bits: a vector whose sum does not fit a register offset would
// wrap onto a register of another block.
UINT64 ThrottleRegister(UINT32 Vector) {
    return Vector <= kLastLowThrottleVector ? 0x820 + UINT64{4} * Vector : 0x122A0 + UINT64{4} * Vector;
}

// Decides two things that belong together: whether a reset sets the driver-loaded bit, and whether
// a start goes on to allocate and program the rings.
bool RingsRequested(const VEK_ADAPTER_STRUCTURE *Adapter) { return (Adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0; }

// A reset that never finished, or a bus master that never let go, leaves the MAC in no state to start.
bool ResetIncomplete(s32 Status) { return Status == PRAX_FAIL_RESET || Status == PRAX_FAIL_BUS_REQUESTS_PENDING; }

}  // namespace

// ---- Reset, start and stop ----------------------------------------------------------------------------------------

VEK_STATUS _VekPraxResetAllTransmitBuffers(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    // No interface or no transmit control array means there is nothing to reset, which counts as
    // success.
    if (iface == nullptr || iface->TxControl == nullptr) return VEK_SUCCESS;
    (void)_VekResetAllTransmitBuffers(Handle);
    const UINT32 queues = VekGetTxQueueCount(Handle);
    // Bounded by both the adapter layer's count and the interface's own: with counts of 4 and 2,
    // only queues 0 and 1 are touched, so TxControl is not indexed past NumberOfTxQueues.
    for (UINT32 queue = 0; queue < queues && queue < iface->NumberOfTxQueues; ++queue) {
        PRAX_TX_CONTROL_STRUCT &tx = iface->TxControl[queue];
        for (UINT32 i = 0; tx.BufferIndex != nullptr && i < tx.TxDescCount; ++i) tx.BufferIndex[i] = 0xFFFFFFFF;
    }
    return VEK_SUCCESS;
}

// Resets the MAC, puts the software state back to its defaults, then starts the adapter and
// reapplies link settings. The order matters: the start reads FIFO settings stored here, and an
// incomplete reset must return before the adapter is started.
VEK_STATUS _VekPraxResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || adapter->AdapterInterface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(adapter);
    struct prax_hw *hw = &iface->Shared;

    if (adapter->VekMacType <= VEK_PRAX_MAC_M402) {
        UINT32 ctrl = 0;
        VekReadMacRegister32(adapter, kCtrl, &ctrl);
        VekWriteMacRegister32(adapter, kCtrl, ctrl | kCtrlReset);
        VekDelayMilliseconds(1);
        // Polls at most ten times, about a microsecond apart. Running out is not an error here;
        // the status of prax_reset_hw below decides.
        for (UINT32 i = 0; i < 10; ++i) {
            VekDelayMicroseconds(1);
            VekReadMacRegister32(adapter, kCtrl, &ctrl);
            if ((ctrl & kCtrlReset) == 0) break;
        }
        VekDelayMilliseconds(50);
        _VekPraxDetectPhy(adapter);
    }
    hw->phy.reset_if_overtemp = TRUE;
    // The veto is asked through the operations table, where the entry may be absent. No entry or
    // no veto gives a full reset; a veto clears force_full_reset.
    const auto blocked = adapter->NdiFunctions.VekFuncCheckIfPhyResetIsBlocked;
    hw->force_full_reset = (blocked != nullptr && blocked(adapter)) ? FALSE : TRUE;
    const s32 reset = prax_reset_hw(hw);
    if (hw->phy.type == prax_phy_m404em_ext_t) {
        (void)prax_setup_phy_link_speed(hw, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, FALSE);
    }
    // Cleared before the status is examined, so the failure return does not leave it set. It has
    // to stay raised through the link setup above, which may follow the reset.
    hw->phy.reset_if_overtemp = FALSE;
    // Only the two statuses named in ResetIncomplete stop the sequence; with another error from
    // prax_reset_hw the adapter is still started.
    if (ResetIncomplete(reset)) {
        VekMaskedDebugPrint(0x800, "_VekPraxResetAdapter: the MAC reset did not complete (%d)\n", reset);
        return VEK_ADAPTER_RESET_FAILED;
    }
    if (hw->mac.is_fpga) VekDelayMilliseconds(1000);

    _VekPraxResetAllTransmitBuffers(adapter);
    adapter->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadRxChecksum);
    if (adapter->NdiFunctions.VekFuncSetCurrentTxQueue != nullptr) adapter->NdiFunctions.VekFuncSetCurrentTxQueue(adapter, 0);
    if (adapter->NdiFunctions.VekFuncSetCurrentRxQueue != nullptr) adapter->NdiFunctions.VekFuncSetCurrentRxQueue(adapter, 0);
    if (RingsRequested(adapter)) _VekPraxSetDriverLoadedBit(adapter, TRUE);

    iface->CurrentTxQueue = 0;
    iface->CurrentRxQueue = 0;
    // Both configurations must be stored before VekStartAdapter, since _VekPraxStartAdapter passes
    // them to the packet buffer setup.
    iface->RxFifoCfg = PRAX_RX_SINGLE_FIFO;
    iface->TxFifoCfg = PRAX_TX_SINGLE_FIFO;
    // M402 therefore gets 0x28000 for transmit and 0x80000 for receive, while later types keep the
    // transmit size and drop to 0x60000 for receive.
    iface->TxFifoSize = adapter->VekMacType == VEK_PRAX_MAC_M401 ? 0x50000 : 0x28000;
    iface->RxFifoSize = adapter->VekMacType <= VEK_PRAX_MAC_M402 ? 0x80000 : 0x60000;

    adapter->AdapterInitialized = FALSE;
    // The result is held, not acted on: link settings, loopback and the VLAN step below run even
    // after a failed start, and the caller gets this status at the end.
    const VEK_STATUS started = VekStartAdapter(adapter);

    _VekPraxSetupDefaultLinkSettings(adapter, &adapter->LinkSettings);
    (void)_VekPraxSetLoopbackMode(adapter, &adapter->LinkSettings);
    if ((adapter->OffloadInfo.SupportedOffload & kOffloadCtsSia) != 0 &&
        adapter->NdiFunctions.VekFuncEnableDoubleVlanTag != nullptr) {
        adapter->NdiFunctions.VekFuncEnableDoubleVlanTag(adapter, FALSE);
    }
    return started;
}

// A VF's reset does nothing here and reports success, whatever the handle.
VEK_STATUS _VekPraxVfResetAdapter(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

VEK_STATUS _VekPraxStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || adapter->AdapterInterface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    struct prax_hw *hw = _VekPraxShared(adapter);
    // An adapter that is already running is left alone, so a repeated start does not allocate its
    // rings again.
    if (!hw->adapter_stopped) return VEK_SUCCESS;
    const s32 status = prax_start_hw(hw);
    if (status != PRAX_SUCCESS) {
        VekMaskedDebugPrint(0x800, "Skipping TX/RX register setup.\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    if (!RingsRequested(adapter)) {
        VekMaskedDebugPrint(0x800, "Skipping TX/RX register setup.\n");
        return VEK_SUCCESS;
    }
    // From here each stage relies on the one before: descriptor memory must exist before its ring
    // locations are programmed, and the defaults come last. The first failure returns that stage's
    // own status and skips the rest.
    VEK_STATUS result = _VekPraxAllocateTransmitResources(adapter, 0, nullptr);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekPraxStartAdapter failed to allocate TX resources\n");
        return result;
    }
    result = _VekPraxAllocateReceiveResources(adapter, 0, nullptr);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekPraxStartAdapter failed to allocate RX resources\n");
        return result;
    }
    VekMaskedDebugPrint(0x800, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
    result = _VekPraxSetupTxRxResources(adapter);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekPraxStartAdapter setup TX and RX resources failed\n");
        return result;
    }
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(adapter);
    (void)_VekPraxSetNumberOfTxPB(adapter, iface->TxFifoCfg);
    (void)_VekPraxSetNumberOfRxPB(adapter, iface->RxFifoCfg);
    VekMaskedDebugPrint(0x800, "Setup tx and rx defaults\n");
    result = _VekPraxSetupTxDefaults(adapter);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekPraxSetupTxDefaults failed\n");
        return result;
    }
    result = _VekPraxSetupRxDefaults(adapter);
    if (result != VEK_SUCCESS) VekMaskedDebugPrint(0x800, "VekPraxSetupRxDefaults failed\n");
    return result;
}

VEK_STATUS _VekPraxStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || adapter->AdapterInterface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The shared code's stop runs to its end; a bus master that never let go is reported.
    const s32 status = prax_stop_adapter(_VekPraxShared(adapter));
    // Any other status from the shared code counts as stopped.
    if (status == PRAX_FAIL_BUS_REQUESTS_PENDING) return VEK_ADAPTER_STOP_FAILED;
    return VEK_SUCCESS;
}

// ---- Interrupts ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable) {
        VekWriteMacRegister32(Handle, kEims, 0xFFFFFFFF);
        return VEK_SUCCESS;
    }
    // Disabling masks all causes through kEimc before reading kEicr. The value read is dropped;
    // the read is made for its effect on the register.
    VekWriteMacRegister32(Handle, kEics, 0);
    VekDelayMicroseconds(1);
    VekWriteMacRegister32(Handle, kEimc, 0xFFFFFFFF);
    VekDelayMicroseconds(1);
    UINT32 causes = 0;
    VekReadMacRegister32(Handle, kEicr, &causes);
    VekDelayMicroseconds(1);
    VekWriteMacRegister32(Handle, kGpie, 0xFFFFF);
    VekDelayMicroseconds(1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxStartInterruptThrottleTimer(VEK_ADAPTER_HANDLE Handle, UINT32 Vector, UINT32 Interval) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (hw->mac.type == prax_mac_M403 && hw->mac.is_fpga) {
        // On this FPGA the interval is tripled and then capped at the nine-bit limit: 100 becomes
        // 300, while 200 becomes 600 and is cut to 511.
        Interval *= 3;
        if (Interval > 0x1FF) Interval = 0x1FF;
    }
    // A vector whose register lies outside the register set is refused (the write answers its failure), where its
    // 32-bit sum used to wrap and the write landed on whatever register that was; the write's answer is the call's.
    const UINT64 offset = ThrottleRegister(Vector);
    // 0xFFFFFFFC is the last 32-bit offset on a four-byte boundary, so vector 0x3FFFB757 is the
    // highest that still reaches the write.
    if (offset > 0xFFFFFFFCu) return VEK_INVALID_PARAMETER;
    // The shift puts the interval's low nine bits in bits 3 to 11, so 0x1FF is written as 0xFF8.
    // The mask clears bits 12 to 15 of the result.
    return VekWriteMacRegister32(Handle, static_cast<VEK_REGISTER>(offset), (Interval << 3) & 0xFFFF0FF8);
}

UINT32 _VekPraxGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return kMsiXInterruptMask; }

// ---- PHY address, detection and reset veto --------------------------------------------------------------------

PORT_ADDR _VekPraxGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle) { return Handle->HardwareIoAddress; }

// Returns the stored address without a handle check, so the adapter must already have its
// interface.
UINT32 _VekPraxGetPhyAddress(VEK_ADAPTER_HANDLE Handle) { return _VekPraxShared(Handle)->phy.addr; }

VEK_STATUS _VekPraxSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Address) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    // An MDIO port address has five bits, hence 0 to 31. The value is only stored; no PHY is
    // contacted.
    if (adapter == nullptr || adapter->AdapterInterface == nullptr || Address > 31) return VEK_INVALID_PARAMETER;
    _VekPraxShared(adapter)->phy.addr = Address;
    return VEK_SUCCESS;
}

// Returns the shared code's own status, that of the identification; the result of the optional
// init step is dropped. A reset calls this for M402 and earlier, once the MAC has settled.
s32 _VekPraxDetectPhy(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (hw->phy.ops.init != nullptr) (void)hw->phy.ops.init(hw);
    return prax_identify_phy(hw);
}

BOOLEAN _VekPraxCheckIfPhyResetIsBlocked(VEK_ADAPTER_HANDLE Handle) {
    // Without this init flag the veto register is not read and the PHY reset is allowed.
    if ((Handle->InitFlags & kInitFlagPhyResetVeto) == 0) return FALSE;
    // Starts at 0, so a read that stores nothing counts as no veto.
    UINT32 mmngc = 0;
    VekReadMacRegister32(Handle, kMmngc, &mmngc);
    return (mmngc & kMmngcMngVeto) != 0 ? TRUE : FALSE;
}
