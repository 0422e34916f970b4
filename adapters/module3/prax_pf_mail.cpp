// A 10 Gb physical function's side of its VFs: how many it offers, and mail to and from one of them over the
// shared code's mailbox.
#include "module3.h"
#include "pci_i.h"
#include "prax_osdep.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kSriovTotalDword = 91;  // TotalVFs in bits 31:16 (byte 0x16C)
constexpr UINT32 kMailReceiveChecks = 1000;

}  // namespace

UINT32 _VekPraxGetNumOfSupportedVfs(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->VekMacType < VEK_PRAX_MAC_M402) return 0;
    UINT32 value = 0;
    if (VekReadPciExConfig32(Handle->DeviceLocation, kSriovTotalDword, &value) != VEK_SUCCESS) return 0;
    return value >> 16;
}

VEK_STATUS _VekPraxSendPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    return prax_write_mbx(_VekPraxShared(Handle), Msg->MsgData, Msg->MsgSize, Msg->VfNumber) == PRAX_SUCCESS
               ? VEK_SUCCESS
               : VEK_TIMEOUT_ERROR;
}

// A VF's message is seen by its own request bit (VFs 16 and up in the next pending registers, requests apart
// from acknowledgements), which the check clears: each message is taken once.
VEK_STATUS _VekPraxRcvPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    for (UINT32 check = 0; check < kMailReceiveChecks; ++check) {
        const s32 pending = prax_check_for_msg(hw, Msg->VfNumber);
        if (pending == PRAX_SUCCESS)
            return prax_read_mbx(hw, Msg->MsgData, Msg->MsgSize, Msg->VfNumber) == PRAX_SUCCESS ? VEK_SUCCESS
                                                                                                 : VEK_TIMEOUT_ERROR;
        VekDelayMilliseconds(5);
    }
    return VEK_TIMEOUT_ERROR;
}
