// Virtual functions, the private operations and the admin queue: the public calls with checks of their own
// and the dispatchers of the private operations table.
#include <cstring>
#include <type_traits>
#include <utility>

#include "vekcodes.h"
#include "vekmemory.h"
#include "vekvirtual.h"

// ---- Admin queue ------------------------------------------------------------------------------------------------------

namespace {

// A data buffer and its size must agree: both given or both absent.
bool DataBufferDisagrees(const UINT8 *Buffer, UINT32 Size) { return (Buffer == nullptr) != (Size == 0); }

}  // namespace

VEK_STATUS VekSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                            UINT32 BufferSize, BOOLEAN Postpone) {
    VEK_STATUS status = VEK_SUCCESS;
    // The check takes the descriptor and its size along with the handle, and a refusal returns
    // whatever status it left behind. The data buffer is not part of it, so a call wrong in both
    // ways reports the refusal, not the buffer.
    if (_VekCallRefused(VEK_CALL_VekSendAdminQCmd, Handle, &status, Descriptor, DescriptorSize)) return status;
    // A command without data passes as NULL with size 0. NULL with size 16, or a real buffer with
    // size 0, stops here before the module's slot is called.
    if (DataBufferDisagrees(Buffer, BufferSize)) return VEK_INVALID_PARAMETER;
    return _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncVekSendAdminQCmd, VEK_STATUS>(
        VEK_CALL_VekSendAdminQCmd, Handle, Descriptor, DescriptorSize, Buffer, BufferSize, Postpone);
}

VEK_STATUS VekReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                               UINT32 BufferSize, UINT32 *PendingCommands) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReceiveAdminQCmd, Handle, &status, Descriptor, DescriptorSize)) return status;
    // The same pairing rule as for sending: a receive that expects no data gives NULL and 0, and a
    // half-given pair never reaches the slot.
    if (DataBufferDisagrees(Buffer, BufferSize)) return VEK_INVALID_PARAMETER;
    return _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncVekReceiveAdminQCmd, VEK_STATUS>(
        VEK_CALL_VekReceiveAdminQCmd, Handle, Descriptor, DescriptorSize, Buffer, BufferSize, PendingCommands);
}

// ---- Private operations --------------------------------------------------------------------------------------------

namespace {

using PrivateTable = VEK_NDI_PRIVATE_FUNCTION_TABLE;

// The private slot of an adapter's table, or NULL when the table or the slot is missing.
template <auto Member>
auto PrivateSlot(VEK_ADAPTER_HANDLE Handle) -> std::remove_reference_t<decltype(std::declval<PrivateTable>().*Member)> {
    // Reads through the handle without testing it, so callers check validity first. A missing
    // table and an empty slot both come back as NULL, which the callers turn into
    // VEK_NOT_IMPLEMENTED.
    if (Handle->Private == nullptr) return nullptr;
    return Handle->Private->NdiFunctions.*Member;
}

// A physical function's handle: its own private table.
template <auto Member, typename... A>
VEK_STATUS OnPhysicalFunction(VEK_ADAPTER_HANDLE Handle, A... Args) {
    // Has to come before the slot lookup, which dereferences the handle. An invalid handle
    // therefore never shows up as VEK_NOT_IMPLEMENTED.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const auto slot = PrivateSlot<Member>(Handle);
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    return slot(Handle, Args...);
}

// A virtual function's handle: the private table of its physical function, which must still be open.
template <auto Member, typename... A>
VEK_STATUS OnVirtualFunction(VEK_VF_ADAPTER_HANDLE Vf, A... Args) {
    // The NULL test must stand first, because PfHandle is read from the record. Only the physical
    // function is checked for validity; the record itself is taken as live, so a released one must
    // not be passed in.
    if (Vf == nullptr || !_VekIsHandleValid(Vf->PfHandle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const auto slot = PrivateSlot<Member>(Vf->PfHandle);
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    // The physical function only supplies the table: the slot gets the virtual function's record
    // as its first argument, not PfHandle.
    return slot(Vf, Args...);
}

}  // namespace

// Builds a whole dispatcher from one row of the slot list. The row's parameter list must begin
// with the handle, since the names are forwarded in order and OnPhysicalFunction takes the handle
// first.
#define VEK_PRIVATE_DEFINE_PF(member, result, params, reader)                                       \
    result reader(VEK_NAMED_PARAMS params) {                                                        \
        return OnPhysicalFunction<&PrivateTable::member>(VEK_PARAM_NAMES params);                   \
    }
// The same for rows whose first parameter is a virtual function's record; the table is then found
// through its PfHandle.
#define VEK_PRIVATE_DEFINE_VF(member, result, params, reader)                                       \
    result reader(VEK_NAMED_PARAMS params) {                                                        \
        return OnVirtualFunction<&PrivateTable::member>(VEK_PARAM_NAMES params);                    \
    }
// Expands to nothing because these dispatchers are written out below; a generated body here would
// define them twice.
#define VEK_PRIVATE_DEFINE_CUSTOM(member, result, params, reader)
#define VEK_PRIVATE_DEFINE_OWN(member, result, params, reader)
// The row's form is pasted onto the macro name, so a row marked VF expands through
// VEK_PRIVATE_DEFINE_VF. A new form needs a macro here and a matching one in the header.
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) \
    VEK_PRIVATE_DEFINE_##form(member, result, params, reader)
#include "ndi_functions.def"

// Allocates the record before PfHandle is checked; an invalid handle is caught by
// OnPhysicalFunction and the record is freed again on the failure path.
VEK_STATUS _VekVfInitializeAdapter(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, VEK_VF_ADAPTER_HANDLE *Out,
                                   UINT32 Flags) {
    if (Out == nullptr) return VEK_INVALID_PARAMETER;
    auto *record = static_cast<VEK_VF_ADAPTER_HANDLE>(_VekAllocateMemory(sizeof(VEK_VF_ADAPTER), __FILE__, __LINE__));
    *Out = record;
    // By now *Out is already NULL, so a failed allocation leaves the caller no stale pointer.
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    std::memset(static_cast<void *>(record), 0, sizeof(VEK_VF_ADAPTER));
    // Must follow the memset, which would wipe it. Each later call on the record finds its private
    // table through this field.
    record->PfHandle = PfHandle;
    // The record is the caller's only when the module took the virtual function.
    const VEK_STATUS status = OnPhysicalFunction<&PrivateTable::_VekFuncVfInitializeAdapter>(PfHandle, VfNumber, Out,
                                                                                               Flags);
    // Frees through the local pointer rather than *Out, because the slot was given Out and may
    // have written to it. The caller sees NULL after any failure from the module or the handle
    // check.
    if (status != VEK_SUCCESS) {
        _VekFreeMemory(record, __FILE__, __LINE__);
        *Out = nullptr;
    }
    return status;
}

VEK_STATUS _VekVfReleaseAdapter(VEK_VF_ADAPTER_HANDLE Vf) {
    // Returns early so that the free below is reached only with a record.
    if (Vf == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The module frees its own record; the core's record goes whatever the module answered.
    const VEK_STATUS status = OnVirtualFunction<&PrivateTable::_VekFuncVfReleaseAdapter>(Vf);
    // This also runs when the physical function is already closed or has no such slot: the status
    // reports the error, yet the record is gone. The caller must drop Vf whatever the result.
    _VekFreeMemory(Vf, __FILE__, __LINE__);
    return status;
}

VEK_STATUS _VekVfSendMessageToPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 Length) {
    // A missing message gives the same code as a bad handle, so the status alone does not tell the
    // two apart. Length is forwarded as given.
    if (Message == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return OnVirtualFunction<&PrivateTable::_VekFuncVfSendMessageToPf>(Vf, Message, Length);
}

VEK_STATUS _VekVfReceiveMessageFromPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 *Length) {
    // Only Message is tested here; the Length pointer goes on to the slot unchanged.
    if (Message == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return OnVirtualFunction<&PrivateTable::_VekFuncVfReceiveMessageFromPf>(Vf, Message, Length);
}

VEK_STATUS _VekVfReceiveMessageFromVf(VEK_ADAPTER_HANDLE PfHandle, UINT8 *Message, UINT16 *Length) {
    // Works on the physical function's own handle, so the table comes straight from PfHandle with
    // no record involved.
    if (Message == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return OnPhysicalFunction<&PrivateTable::_VekFuncVfReceiveMessageFromVf>(PfHandle, Message, Length);
}

VEK_STATUS _VekVfSendMessageToVf(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, UINT8 *Message, UINT16 Length) {
    // VfNumber is passed on without a range check here; judging it is left to the slot.
    if (Message == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return OnPhysicalFunction<&PrivateTable::_VekFuncVfSendMessageToVf>(PfHandle, VfNumber, Message, Length);
}

VEK_STATUS _VekGetOriginalETrackIdOffset(VEK_ADAPTER_HANDLE Handle, UINT32 *Offset) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const auto slot = PrivateSlot<&PrivateTable::_VekFuncGetOriginalETrackIdOffset>(Handle);
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    // OnPhysicalFunction would put the handle in front of the arguments, which this slot's
    // signature does not take. Here the handle serves only to pass the validity check and to pick
    // the table.
    return slot(Offset);
}
