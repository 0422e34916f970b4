// Virtual functions, the private operations and the admin queue: the public calls with checks of their own
// and the dispatchers of the private operations table.
#include "vekadapter.h"
#include "vekcodes.h"

// ---- Admin queue ------------------------------------------------------------------------------------------------------

namespace {

// A data buffer and its size must agree: both given or both absent.
bool DataBufferDisagrees(const UINT8 *Buffer, UINT32 Size) { return (Buffer == nullptr) != (Size == 0); }

}  // namespace

VEK_STATUS VekSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                            UINT32 BufferSize, BOOLEAN Postpone) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekSendAdminQCmd, Handle, &status, Descriptor, DescriptorSize)) return status;
    if (DataBufferDisagrees(Buffer, BufferSize)) return VEK_INVALID_PARAMETER;
    return _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncVekSendAdminQCmd, VEK_STATUS>(
        VEK_CALL_VekSendAdminQCmd, Handle, Descriptor, DescriptorSize, Buffer, BufferSize, Postpone);
}

VEK_STATUS VekReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                               UINT32 BufferSize, UINT32 *PendingCommands) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReceiveAdminQCmd, Handle, &status, Descriptor, DescriptorSize)) return status;
    if (DataBufferDisagrees(Buffer, BufferSize)) return VEK_INVALID_PARAMETER;
    return _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncVekReceiveAdminQCmd, VEK_STATUS>(
        VEK_CALL_VekReceiveAdminQCmd, Handle, Descriptor, DescriptorSize, Buffer, BufferSize, PendingCommands);
}
