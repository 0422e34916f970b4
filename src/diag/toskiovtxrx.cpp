// Transmit and receive on one virtual function: the lock-step engine sends the virtual-function recipe to the
// function's own address, and the adapter's internal switch brings every frame back.
#include "toskpacket.h"
#include "toskvirttests.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

// Runs a transmit and receive test on one virtual function, with a fixed recipe and the function's
// own address as destination. The recipe goes into a parameter record that lives for a single
// call. Prepare must succeed before the engine runs, and a failed run gets one more try after a
// reset. Whatever the outcome, the adapter is stopped and the record freed at the end.
constexpr UINT32 kResetMask = 0x800;
constexpr UINT32 kTransmitMask = 0x18;
constexpr VEK_DESCRIPTOR_TYPE kAdvanced = static_cast<VEK_DESCRIPTOR_TYPE>(1);

// The virtual-function recipe on top of the defaults of a fresh record.
void FillRecipe(TOSK_TXRX_PARAMETERS *Params) {
    Params->PacketsToSend = 500;
    Params->DiagTestMaxMissingPackets = 10;
    Params->PacketSize = 1008;
    Params->PacketVerifyPercentage = 100;
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    // Together with GenerateRandomPacketSize, these limits let frame sizes vary from 64 to 1500
    // bytes.
    Params->MinRandomPacketSize = 64;
    Params->MaxRandomPacketSize = 1500;
    Params->HwStatErrorThreshold = 1;
    Params->ClearStatsCounts = TRUE;
    Params->VerifyReceiveData = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->StopOnHwStatError = TRUE;
    Params->StopOnDescWbError = TRUE;
    Params->ContinueOnMissingPacket = FALSE;
    // With this flag off, _ToskStartAdapterForTest does a full reset instead of a plain start.
    Params->DontResetAdapter = FALSE;
}

// Reset, both units on, advanced descriptors both ways; false (with its line printed) at the first step that fails.
bool Prepare(VEK_ADAPTER_HANDLE Handle) {
    // The reset goes first, so that the units and descriptor types are set on a freshly reset
    // adapter.
    if (VekResetAdapter(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kResetMask, "ToskTestIovTransmitAndReceive: Adapter reset failed\n");
        return false;
    }
    if (VekSetTransmitUnit(Handle, TRUE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTransmitMask, "ToskTestIovTransmitAndReceive: Could not enable transmit unit\n");
        return false;
    }
    if (VekSetReceiveUnit(Handle, TRUE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTransmitMask, "ToskTestIovTransmitAndReceive: Could not enable receive unit\n");
        return false;
    }
    if (VekSetTxDescriptorType(Handle, kAdvanced) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTransmitMask, "ToskTestIovTransmitAndReceive: Could not set transmit descriptor type\n");
        return false;
    }
    if (VekSetRxDescriptorType(Handle, kAdvanced) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTransmitMask, "ToskTestIovTransmitAndReceive: Could not set receive descriptor type\n");
        return false;
    }
    return true;
}

}  // namespace

VEK_STATUS ToskTestIovTransmitAndReceive(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // This function owns the record. Both engine runs share it, so changes made by the first run
    // are still there for the second.
    TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(TRUE);
    if (params == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    FillRecipe(params);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // This code is returned when Prepare fails and the engine does not run.
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_ADAPTER_NOT_READY);
    if (Prepare(handle)) {
        result = _ToskGenericTestTransmitAndReceiveLockStep(Node, params, Node->PermanentNetAddress, 0, nullptr,
                                                            StopFlag);
        // One failure is forgiven: the second run's result replaces the first, whether good or
        // bad. Only the debug output of the first run tells that it happened.
        if (result != VEK_SUCCESS) {
            VekResetAdapter(handle);
            result = _ToskGenericTestTransmitAndReceiveLockStep(Node, params, Node->PermanentNetAddress, 0, nullptr,
                                                                StopFlag);
        }
    }
    // The stop is also reached when Prepare failed, since some of its steps may already have taken
    // effect.
    VekStopAdapter(handle);
    _VekFreeMemory(params, __FILE__, __LINE__);
    return result;
}
