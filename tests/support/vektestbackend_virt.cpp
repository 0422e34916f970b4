// The virtualisation back end of the test module: its mailbox check and its loopback slot; the other slots get
// the diagnostics core's generic tests.
#include "vektestbackend_virt.h"

#include <cstring>

#include "toskvirttests.h"
#include "vekndi.h"
#include "vekvirtual.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

// One word from the PF to the VF node's function and back through the mailbox: 0 when it comes back as sent.
VEK_STATUS TestIovMailbox(TOSK_ADAPTER_NODE *PfNode, TOSK_ADAPTER_NODE *VfNode, UINT32 *) {
    const UINT32 vf = _VekLocationFunction(VfNode->DeviceLocation);
    VEK_ADAPTER_HANDLE pf = PfNode->AdapterHandle;
    VEK_VF_ADAPTER_HANDLE handle = nullptr;
    const VEK_STATUS opened = _VekVfInitializeAdapter(pf, vf, &handle, 0);
    if (opened != VEK_SUCCESS) return opened;
    UINT8 sent[4], at_vf[4] = {0, 0, 0, 0}, back[4] = {0, 0, 0, 0};
    std::memcpy(sent, &kMailboxTestWord, sizeof sent);
    UINT16 length = sizeof at_vf;
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    if (_VekVfSendMessageToVf(pf, vf, sent, sizeof sent) == VEK_SUCCESS &&
        _VekVfReceiveMessageFromPf(handle, at_vf, &length) == VEK_SUCCESS &&
        _VekVfSendMessageToPf(handle, at_vf, length) == VEK_SUCCESS) {
        length = sizeof back;
        if (_VekVfReceiveMessageFromVf(pf, back, &length) == VEK_SUCCESS && length == sizeof back &&
            std::memcmp(back, sent, sizeof back) == 0) {
            result = VEK_SUCCESS;
        }
    }
    _VekVfReleaseAdapter(handle);
    return result;
}

// Slot 18: started, the link reset into the mode asked, the lock-step engine to the node's own address, then
// the link back out of loopback and the adapter stopped.
VEK_STATUS TestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                        UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS settings{};
    if (LinkSettings != nullptr) {
        settings = *LinkSettings;
    } else {
        settings.Size = sizeof settings;
        VekGetLinkSettings(handle, &settings);
    }
    settings.LoopbackMode = Mode;
    VekResetLink(handle, &settings, nullptr);
    const VEK_STATUS result =
        _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress, DataLength, Data, StopFlag);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &settings, nullptr);
    VekStopAdapter(handle);
    return result;
}

}  // namespace

void FillVirtBackEnd(TOSK_ADAPTER_NODE *Node, bool ClientVlan) {
    TOSK_FUNCTION_TABLE &table = Node->FunctionTable;
    table.ToskFuncTestIovMailbox = TestIovMailbox;
    table.ToskFuncSetupVMDqForTest = _ToskGenericSetupVMDqForTest;
    table.ToskFuncTestLoopback = TestLoopback;
    table.ToskFuncTestVlan = ClientVlan ? _ToskClientTestVlan : _ToskGenericTestVlan;
    table.ToskFuncTestVMDqSupportInHw = _ToskGenericTestVMDqSupportInHw;
    table.ToskFuncTestIov = _ToskGenericTestIov;
    table.ToskFuncPreconfiguredRxFilterTest = _ToskGenericTestRxFilters;
    if (Node->DefaultLoopbackMode == 0) Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
}

}  // namespace vektest
