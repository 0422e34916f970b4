// A 10 Gb virtual function reached through its physical function: its record in the adapter structure, its
// register and configuration access through the parent's window, its reset indication, mail and link.
#include <cstring>

#include "module3.h"
#include "prax_osdep.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

static_assert(sizeof(VEK_PRAX_VIRTUAL_ADAPTER) == sizeof(VEK_VIRTUAL_ADAPTER));

namespace {

constexpr UINT32 kFirstVfDevice = 16;
enum : VEK_REGISTER {
    kVfConfigSelect = 0x11088,
    kVfConfigData = 0x1108C,
    kVfMailbox = 0x2FC,
    kVfLinks = 0x10,
};
constexpr UINT32 kVfConfigEnable = 0x80000000;
// The dword index field of the selection: 1024 dwords of 4 bytes, below the VF index in bits 16 and up.
constexpr UINT32 kVfConfigDwords = 1024;
constexpr UINT32 kResetIndications = 0xC0, kStickyBits = 0xB0;
constexpr UINT32 kMailReceiveChecks = 5001, kMailAckChecks = 1000;

UINT32 VfIndex(VEK_ADAPTER_HANDLE Handle) { return _VekPraxVirtualAdapter(Handle)->DeviceNumber - kFirstVfDevice; }

}  // namespace

VEK_STATUS _VekPraxVirtReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value) {
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    return VekReadMacRegister32(vf->PhysHandle, prax_virt_get_mac_register_offset(RegisterOffset, VfIndex(Handle)),
                                Value);
}

VEK_STATUS _VekPraxVirtWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value) {
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    return VekWriteMacRegister32(vf->PhysHandle, prax_virt_get_mac_register_offset(RegisterOffset, VfIndex(Handle)),
                                 Value);
}

VEK_STATUS _VekPraxVirtReadPciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 *Data) {
    // An index past the configuration space would reach into the VF index field.
    if (DwordIndex >= kVfConfigDwords) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE parent = _VekPraxVirtualAdapter(Handle)->PhysHandle;
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, kVfConfigEnable | VfIndex(Handle) << 16 | DwordIndex * 4);
    (void)VekReadMacRegister32(parent, kVfConfigData, Data);
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtWritePciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 Data) {
    if (DwordIndex >= kVfConfigDwords) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE parent = _VekPraxVirtualAdapter(Handle)->PhysHandle;
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, kVfConfigEnable | VfIndex(Handle) << 16 | DwordIndex * 4);
    (void)VekWriteMacRegister32(parent, kVfConfigData, Data);
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekpraxVirtCheckForReset(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    UINT32 reg = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfMailbox, &reg);
    const UINT32 seen = hw->mbx.v2p_mailbox | reg;
    hw->mbx.v2p_mailbox |= seen & kStickyBits;
    VEK_STATUS status = VEK_ADAPTER_HANDLE_IS_INVALID;
    if (seen & kResetIndications) {
        ++hw->mbx.stats.rsts;
        status = VEK_SUCCESS;
    }
    hw->mbx.v2p_mailbox &= ~kResetIndications;
    return status;
}

VEK_STATUS _VekPraxRcvVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    VekMaskedDebugPrint(0x100000, "VF Receiving Message\n");
    struct prax_hw *hw = _VekPraxShared(Handle);
    for (UINT32 check = 0; check < kMailReceiveChecks; ++check) {
        if (prax_check_for_msg(hw, 0) == PRAX_SUCCESS)
            return prax_read_mbx(hw, Msg->MsgData, Msg->MsgSize, 0) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
        VekDelayMilliseconds(1);
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekPraxSendVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    VekMaskedDebugPrint(0x100000, "VF Sending Msg: Size = %d\t Data = %8.8x\n", Msg->MsgSize, Msg->MsgData[0]);
    struct prax_hw *hw = _VekPraxShared(Handle);
    VEK_STATUS status = VEK_TIMEOUT_ERROR;
    const s32 sent = prax_write_mbx(hw, Msg->MsgData, Msg->MsgSize, 0);
    VekMaskedDebugPrint(0x100000, "Waiting for ACK\n");
    if (sent == PRAX_SUCCESS) {
        for (UINT32 check = 0; check < kMailAckChecks; ++check) {
            if (prax_check_for_ack(hw, 0) == PRAX_SUCCESS) {
                status = VEK_SUCCESS;
                break;
            }
            VekDelayMilliseconds(5);
        }
    }
    VekMaskedDebugPrint(0x100000, "Status = %8.8x\n", status);
    return status;
}

VEK_STATUS _VekpraxVirtCheckMacLink(VEK_ADAPTER_HANDLE Handle, UINT32 *Speed, BOOLEAN *LinkUp) {
    UINT32 links = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfLinks, &links);
    *LinkUp = (links & 0x40000000) ? TRUE : FALSE;
    *Speed = (links & 0x20000000) ? VEK_SPEED_DUPLEX_10GB_FULL : VEK_SPEED_DUPLEX_1000_FULL;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    UINT32 speed = 0;
    BOOLEAN up = FALSE;
    (void)_VekpraxVirtCheckMacLink(Handle, &speed, &up);
    State->MediaType = VEK_MEDIA_TYPE_VIRTUAL;
    State->LinkSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
    State->LinkEstablished = up;
    State->MediaPresent = up;
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxVirtHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    // The flag is this VF's own: it rises when the link bit differs from the one seen last.
    VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    UINT32 links = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfLinks, &links);
    const BOOLEAN up = (links & 0x40000000) ? TRUE : FALSE;
    if (up != vf->LastLinkUp) vf->LinkChanged = TRUE;
    vf->LastLinkUp = up;
    const BOOLEAN changed = vf->LinkChanged;
    vf->LinkChanged = FALSE;
    return changed;
}

VEK_STATUS _VekPraxVirtSetInterrupts(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
UINT32 _VekPraxVirtGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return 0; }
VEK_DEVICE_FAMILY _VekPraxVirtGetAdapterFamily(VEK_ADAPTER_HANDLE) { return static_cast<VEK_DEVICE_FAMILY>(3); }
VEK_STATUS _VekPraxVirtInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2055);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    if (Mac == nullptr) return VEK_SUCCESS;
    // The entry the enable path filled for this VF: its index + 1. A failed read is reported, not hidden.
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    UINT64 pools = 0;
    BOOLEAN valid = FALSE;
    return VekGetRarEntry(vf->PhysHandle, vf->DeviceNumber - (kFirstVfDevice - 1), Mac, &pools, &valid);
}

VEK_STATUS _VekPraxVirtResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *, VEK_LINK_STATE *State) {
    if (State != nullptr) (void)VekGetLinkState(_VekPraxVirtualAdapter(Handle)->PhysHandle, State);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    return VekGetLinkCapabilities(_VekPraxVirtualAdapter(Handle)->PhysHandle, Capabilities);
}

VEK_MEDIA_TYPE _VekPraxVirtGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    return VekGetMediaType(_VekPraxVirtualAdapter(Handle)->PhysHandle);
}
