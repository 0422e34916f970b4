// Register access of the switch-host-interface adapter layer: dword indexes into BAR 0, or with bit 31 into the
// global register space of BAR 4, which an emulation part addresses by unscaled byte offset.
#include "vadre_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"

namespace {

// The address of a register, or NULL (with its status) when it lies outside the window or is not a whole,
// aligned dword of it. Offsets are computed in 64 bits so that no index wraps into another register.
UINT8 *RegisterAddress(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, const CHAR *Function, VEK_STATUS *Status) {
    auto *vadre = static_cast<VEK_VADRE_INTERFACE *>(Handle->AdapterInterface);
    UINT64 offset = 4ull * Register;
    UINT64 length = VADRE_BAR0_LENGTH;
    void *base = Handle->RegisterSet;
    if ((Register & VADRE_BAR4_REGISTER) != 0) {
        if (vadre == nullptr || !vadre->IsBar4Enabled) {
            VekMaskedDebugPrint(0x2, "%s: ERROR: BAR4 is not enabled for this PEP.\n", Function);
            *Status = VEK_FEATURE_NOT_ENABLED_IN_HW;
            return nullptr;
        }
        const UINT64 index = Register & ~VADRE_BAR4_REGISTER;
        offset = vadre->Shared.fpga ? index : 4 * index;
        length = VADRE_BAR4_LENGTH;
        base = Handle->GlobalRegisterSet;
    }
    if (offset % 4 != 0 || offset + 4 > length || base == nullptr) {
        VekMaskedDebugPrint(0x2, "%s: ERROR: register offset out of band: 0x%08llx.\n", Function,
                            static_cast<unsigned long long>(offset));
        *Status = VEK_INVALID_MAC_REGISTER;
        return nullptr;
    }
    return static_cast<UINT8 *>(base) + offset;
}

}  // namespace

VEK_STATUS _VekVadreReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    UINT8 *address = RegisterAddress(Handle, Register, __func__, &status);
    if (address == nullptr) return status;
    *Value = VekReadRegister32(address);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value) {
    VEK_STATUS status = VEK_SUCCESS;
    UINT8 *address = RegisterAddress(Handle, Register, __func__, &status);
    if (address == nullptr) return status;
    VekWriteRegister32(address, Value);
    return VEK_SUCCESS;
}
