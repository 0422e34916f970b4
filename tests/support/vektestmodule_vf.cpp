// The test module's virtual functions (count, scan, PF-VF mailbox, private slots), its echoing admin queue and
// its OTP of 32-bit units under the core's OTP generics.
#include <algorithm>
#include <cstring>

#include "vekcodes.h"
#include "vekdevice.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

// Keeps the state of VFs, mailbox, admin queue and OTP in the TestModule and serves it through the
// adapter's function tables. EnableVirtualDevices sets how many VFs exist; VfInitializeAdapter
// then ties a caller's VF handle to a VfRecord, through which the VF-side calls find the module
// and their VF number. Messages wait in ToPf, shared by the VFs, or in the ToVf queue of one VF
// until they are read. Admin commands are accepted only between InitializeAdminQ and
// ShutdownAdminQ, and come back in the order they were sent.
constexpr UINT32 kMailboxBytes = 64;  // 16 dwords
// Must stay equal to the constant of the same name in vektestmodule_virt.cpp, where a VF adapter
// is recognised by this device number.
constexpr UINT32 kVfDevice = 0x10;

// The module's record of an open VF, behind VfAdapterInterface.
struct VfRecord {
    // Not owned: the module has to outlive the record, because the VF-side calls reach their
    // queues through it.
    TestModule *Module;
    UINT32 Vf;
};

// Gives null for a handle that VfReleaseAdapter has closed; the callers turn that into
// VEK_ADAPTER_HANDLE_IS_INVALID.
VfRecord *RecordOf(VEK_VF_ADAPTER_HANDLE Vf) { return static_cast<VfRecord *>(Vf->VfAdapterInterface); }

// Takes the record off the list before freeing it, so ReleaseVirtualFunctions cannot meet it
// again. The free must match the _VekAllocateMemory in VfInitializeAdapter.
void FreeRecord(TestModule &m, void *record) {
    m.VfRecords.erase(std::remove(m.VfRecords.begin(), m.VfRecords.end(), record), m.VfRecords.end());
    _VekFreeMemory(record, __FILE__, __LINE__);
}

// ---- Counting, enabling and finding the VFs ------------------------------------------------------------------------

VEK_STATUS EnableVirtualDevices(VEK_ADAPTER_HANDLE Handle, UINT32 Count, BOOLEAN Enable) {
    TestModule &m = ModuleOf(Handle);
    // Count is ignored when disabling. Open VF handles and waiting messages stay as they are,
    // because only the number of enabled VFs changes.
    if (Enable == FALSE) {
        m.VfsEnabled = 0;
        return VEK_SUCCESS;
    }
    if (Count > m.VfsSupported) return VEK_INVALID_PARAMETER;
    m.VfsEnabled = Count;
    return VEK_SUCCESS;
}

// Without a list only the count; with one, every enabled VF's location, or the count needed.
VEK_STATUS ScanForEnabledVirtualDevices(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    const UINT32 enabled = ModuleOf(Handle).VfsEnabled;
    if (Locations == nullptr) {
        *Count = enabled;
        return VEK_SUCCESS;
    }
    // Count carries the room in the list on entry and the number needed on return, so it is read
    // before it is overwritten. With 4 VFs and room for 2 the caller gets VEK_NOT_ENOUGH_SPACE, a
    // count of 4 and an untouched list.
    const UINT32 room = *Count;
    *Count = enabled;
    if (room < enabled) return VEK_NOT_ENOUGH_SPACE;
    const VEK_DEVICE_LOCATION &pf = Handle->DeviceLocation;
    for (UINT32 vf = 0; vf < enabled; ++vf) {
        // The function number is the VF number: VF 2 appears on the PF's bus as device 0x10,
        // function 2. IsVfAdapter reads it back the same way.
        Locations[vf] = _VekMakePciLocation(_VekLocationSegment(pf), _VekLocationBus(pf), kVfDevice, vf);
    }
    return VEK_SUCCESS;
}

VEK_STATUS GetVfDeviceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    *Count = ModuleOf(Handle).VfsEnabled;
    return VEK_SUCCESS;
}

UINT32 GetNumOfSupportedVfs(VEK_ADAPTER_HANDLE Handle) { return ModuleOf(Handle).VfsSupported; }

// ---- Private slots: VF handles and the mailbox ---------------------------------------------------------------------

VEK_STATUS VfInitializeAdapter(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, VEK_VF_ADAPTER_HANDLE *Out, UINT32) {
    TestModule &m = ModuleOf(PfHandle);
    // The caller supplies the VF structure behind *Out, and this slot only fills it in. The bound
    // on VfNumber also guards the ToVf index below, so ToVf needs an element for each VF that can
    // be enabled.
    if (VfNumber >= m.VfsEnabled || Out == nullptr || *Out == nullptr) return VEK_INVALID_PARAMETER;
    auto *record = static_cast<VfRecord *>(_VekAllocateMemory(sizeof(VfRecord), __FILE__, __LINE__));
    if (record == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    *record = VfRecord{&m, VfNumber};
    // Listed so that ReleaseVirtualFunctions can free the records of handles nobody released.
    m.VfRecords.push_back(record);
    // Messages left for an earlier holder of this VF number are dropped, so the new handle starts
    // with an empty mailbox.
    m.ToVf[VfNumber].clear();
    (*Out)->VfAdapterInterface = record;
    (void)_VekComputeMacAddress(m.Mac, VfNumber + 1, (*Out)->MacAddress);
    return VEK_SUCCESS;
}

VEK_STATUS VfReleaseAdapter(VEK_VF_ADAPTER_HANDLE Vf) {
    VfRecord *record = RecordOf(Vf);
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The module is taken from the record before the record is freed. Clearing the handle's
    // pointer afterwards makes a second release fail with VEK_ADAPTER_HANDLE_IS_INVALID instead of
    // freeing twice.
    FreeRecord(*record->Module, record);
    Vf->VfAdapterInterface = nullptr;
    return VEK_SUCCESS;
}

// Accepts 1 to 64 bytes. Since empty messages are refused, VfSendMessageToPf can change byte 0 of
// its stored copy without a further test.
bool MailboxFits(const UINT8 *Message, UINT16 Length) { return Message != nullptr && Length != 0 && Length <= kMailboxBytes; }

// Hands the oldest message out when the caller's buffer (*Length bytes) holds it.
VEK_STATUS TakeMessage(std::vector<UINT8> &Message, UINT8 *Buffer, UINT16 *Length) {
    if (Length == nullptr) return VEK_INVALID_PARAMETER;
    // A short buffer loses nothing, as the callers pop the message only on success. For a 40-byte
    // message and a *Length of 16, the caller gets 40 back and can try again with enough room.
    if (*Length < Message.size()) {
        *Length = static_cast<UINT16>(Message.size());
        return VEK_NOT_ENOUGH_SPACE;
    }
    std::memcpy(Buffer, Message.data(), Message.size());
    *Length = static_cast<UINT16>(Message.size());
    return VEK_SUCCESS;
}

VEK_STATUS VfSendMessageToPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 Length) {
    VfRecord *record = RecordOf(Vf);
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!MailboxFits(Message, Length)) return VEK_INVALID_PARAMETER;
    // A copy is queued, so the sender may reuse its buffer at once.
    record->Module->ToPf.emplace_back(record->Vf, std::vector<UINT8>(Message, Message + Length));
    // Inverts the first byte of the queued copy only, 0x01 becoming 0xFE; the sender's buffer
    // keeps its content.
    if (record->Module->Virt.MailboxCorrupts) record->Module->ToPf.back().second[0] ^= 0xFF;  // virtualisation fault
    return VEK_SUCCESS;
}

VEK_STATUS VfReceiveMessageFromVf(VEK_ADAPTER_HANDLE PfHandle, UINT8 *Message, UINT16 *Length) {
    TestModule &m = ModuleOf(PfHandle);
    if (m.ToPf.empty()) return VEK_TIMEOUT_ERROR;  // nothing arrives while the PF polls
    // Messages of all VFs come out in the order they were sent, and the number of the sending VF
    // is not handed to the caller.
    const VEK_STATUS status = TakeMessage(m.ToPf.front().second, Message, Length);
    if (status == VEK_SUCCESS) m.ToPf.pop_front();
    return status;
}

// The VF has to be enabled but needs no open handle. A message sent before VfInitializeAdapter is
// lost, though, because that call clears the queue.
VEK_STATUS VfSendMessageToVf(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, UINT8 *Message, UINT16 Length) {
    TestModule &m = ModuleOf(PfHandle);
    if (VfNumber >= m.VfsEnabled || !MailboxFits(Message, Length)) return VEK_INVALID_PARAMETER;
    m.ToVf[VfNumber].emplace_back(Message, Message + Length);
    return VEK_SUCCESS;
}

VEK_STATUS VfReceiveMessageFromPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 *Length) {
    VfRecord *record = RecordOf(Vf);
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    auto &waiting = record->Module->ToVf[record->Vf];
    if (waiting.empty()) return VEK_TIMEOUT_ERROR;
    const VEK_STATUS status = TakeMessage(waiting.front(), Message, Length);
    if (status == VEK_SUCCESS) waiting.pop_front();
    return status;
}

// A VF's queue is its own number (one queue pair each).
VEK_STATUS VfCurrentQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue) {
    VfRecord *record = RecordOf(Vf);
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Queue == nullptr) return VEK_INVALID_PARAMETER;
    *Queue = record->Vf;
    return VEK_SUCCESS;
}

// A reset drops what waits for the VF.
VEK_STATUS VfReset(VEK_VF_ADAPTER_HANDLE Vf) {
    VfRecord *record = RecordOf(Vf);
    if (record == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Messages this VF has already sent stay in ToPf, and its handle stays open.
    record->Module->ToVf[record->Vf].clear();
    return VEK_SUCCESS;
}

// ---- Admin queue that echoes ---------------------------------------------------------------------------------------

VEK_STATUS InitializeAdminQ(VEK_ADAPTER_HANDLE Handle, UINT32 Size) {
    TestModule &m = ModuleOf(Handle);
    // The size doubles as the mark of an open queue. A Size of 0 is therefore accepted but leaves
    // the queue closed to SendAdminQCmd.
    if (m.AdminQueueSize != 0) return VEK_ADMIN_QUEUE_IS_ALREADY_INITIALIZED;
    m.AdminQueueSize = Size;
    return VEK_SUCCESS;
}

VEK_STATUS ShutdownAdminQ(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = ModuleOf(Handle);
    m.AdminQueueSize = 0;
    m.AdminPending.clear();
    return VEK_SUCCESS;
}

VEK_STATUS SendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                         UINT32 BufferSize, BOOLEAN) {
    TestModule &m = ModuleOf(Handle);
    // The size limits the number of waiting commands, not their bytes: with a size of 2 the third
    // send fails until one is received or the queue is cleared.
    if (m.AdminQueueSize == 0 || m.AdminPending.size() >= m.AdminQueueSize) return VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    TestModule::AdminCommand command;
    command.Descriptor.assign(Descriptor, Descriptor + DescriptorSize);
    // A null buffer means a command without data, whatever BufferSize says.
    if (Buffer != nullptr) command.Data.assign(Buffer, Buffer + BufferSize);
    m.AdminPending.push_back(std::move(command));
    return VEK_SUCCESS;
}

// Drops the waiting commands but keeps the size, so the queue stays open for new ones.
VEK_STATUS ClearSendAdminQ(VEK_ADAPTER_HANDLE Handle) {
    ModuleOf(Handle).AdminPending.clear();
    return VEK_SUCCESS;
}

// The oldest command comes back: its descriptor (as much as the caller's holds) and its data, which must fit.
VEK_STATUS ReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                            UINT32 BufferSize, UINT32 *PendingCommands) {
    TestModule &m = ModuleOf(Handle);
    if (m.AdminQueueSize == 0) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    if (m.AdminPending.empty()) return VEK_ADMIN_QUEUE_COMMAND_TIMEOUT;
    const TestModule::AdminCommand &command = m.AdminPending.front();
    // Checked before anything is written or popped, so the same command can be fetched again with
    // a larger buffer.
    if (command.Data.size() > BufferSize) return VEK_NOT_ENOUGH_SPACE;
    // Zeroing first clears the part a shorter stored descriptor does not reach: with 16 bytes
    // stored and 32 asked for, the last 16 read as zero. A longer descriptor is cut to fit.
    std::memset(Descriptor, 0, DescriptorSize);
    std::memcpy(Descriptor, command.Descriptor.data(), std::min<size_t>(DescriptorSize, command.Descriptor.size()));
    // The test allows a null Buffer when the command carries no data.
    if (!command.Data.empty()) std::memcpy(Buffer, command.Data.data(), command.Data.size());
    // Must follow the copies, because command refers to the element removed here. The pending
    // count below then leaves out the command just returned.
    m.AdminPending.pop_front();
    if (PendingCommands != nullptr) *PendingCommands = static_cast<UINT32>(m.AdminPending.size());
    return VEK_SUCCESS;
}

// ---- OTP -------------------------------------------------------------------------------------------------------------

UINT32 BlockOf(const TestModule &m, UINT32 ByteOffset) {
    // Goes from byte to 32-bit unit to lock block: with 8 units per lock, byte 68 is unit 17 in
    // block 2. Zero units per lock counts as one, which prevents a division by zero.
    return ByteOffset / 4 / (m.OtpUnitsPerLock == 0 ? 1 : m.OtpUnitsPerLock);
}

VEK_STATUS InitializeOtp(VEK_ADAPTER_HANDLE Handle) {
    const TestModule &m = ModuleOf(Handle);
    // A module without OTP reports a unit size of 0; otherwise the 4 bytes match the step of
    // ReadOtp32 and WriteOtp32.
    Handle->OtpInfo.AccessUnitSizeInBytes = m.Otp.empty() ? 0 : 4;
    Handle->OtpInfo.SizeInAccessUnits = static_cast<UINT16>(m.Otp.size());
    Handle->OtpInfo.AccessUnitsPerLockBit = static_cast<UINT8>(m.OtpUnitsPerLock);
    Handle->OtpInfo.OneBitWriteTimeoutUs = 100;
    return VEK_SUCCESS;
}

VEK_STATUS IsOtpAvailable(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Available) {
    *Available = ModuleOf(Handle).Otp.empty() ? FALSE : TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS ReadOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    const TestModule &m = ModuleOf(Handle);
    // Offset counts bytes and is rounded down to its unit, so 4 to 7 all read unit 1.
    if (Offset / 4 >= m.Otp.size()) return VEK_OTP_ACCESS_FAILED;
    *Value = m.Otp[Offset / 4];
    return VEK_SUCCESS;
}

// Bits are only ever set; a locked block takes nothing.
VEK_STATUS WriteOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    TestModule &m = ModuleOf(Handle);
    if (Offset / 4 >= m.Otp.size()) return VEK_OTP_ACCESS_FAILED;
    if (m.OtpLocks[BlockOf(m, Offset)] == TRUE) return VEK_OTP_CANNOT_BE_UPDATED;
    // Counted after both refusals, so only writes that reach the array add to it. Writing 0 counts
    // too, although it changes no bit.
    ++m.OtpWrites;
    // Writing 0x0F over 0xF0 leaves 0xFF; no write can bring a bit back to 0.
    m.Otp[Offset / 4] |= Value;
    return VEK_SUCCESS;
}

VEK_STATUS GetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Index, BOOLEAN *Locked) {
    const TestModule &m = ModuleOf(Handle);
    // Index goes to BlockOf as a byte offset, not as a block number: with 8 units per lock, 0 to
    // 31 all mean block 0.
    if (BlockOf(m, Index) >= m.OtpLocks.size()) return VEK_OTP_ACCESS_FAILED;
    *Locked = m.OtpLocks[BlockOf(m, Index)];
    return VEK_SUCCESS;
}

// Locking is one-way: the BOOLEAN is ignored and a block can only become locked. Locking a locked
// block succeeds and is counted again.
VEK_STATUS SetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Index, BOOLEAN) {
    TestModule &m = ModuleOf(Handle);
    if (BlockOf(m, Index) >= m.OtpLocks.size()) return VEK_OTP_ACCESS_FAILED;
    ++m.OtpLockWrites;
    m.OtpLocks[BlockOf(m, Index)] = TRUE;
    return VEK_SUCCESS;
}

// A single locked block is enough to report the whole OTP as protected.
VEK_STATUS GetOtpProtectionStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Protected) {
    const TestModule &m = ModuleOf(Handle);
    *Protected = std::find(m.OtpLocks.begin(), m.OtpLocks.end(), TRUE) != m.OtpLocks.end() ? TRUE : FALSE;
    return VEK_SUCCESS;
}

}  // namespace

void FillVirtualFunctionSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncEnableVirtualDevices = EnableVirtualDevices;
    Table->VekFuncScanForEnabledVirtualDevices = ScanForEnabledVirtualDevices;
    Table->VekFuncGetVfDeviceCount = GetVfDeviceCount;
    Table->VekFuncGetNumOfSupportedVfs = GetNumOfSupportedVfs;
    Table->VekFuncVekInitializeAdminQ = InitializeAdminQ;
    Table->VekFuncVekShutdownAdminQ = ShutdownAdminQ;
    Table->VekFuncVekSendAdminQCmd = SendAdminQCmd;
    Table->VekFuncVekClearSendAdminQ = ClearSendAdminQ;
    Table->VekFuncVekReceiveAdminQCmd = ReceiveAdminQCmd;
    // The OTP: the module's 32-bit and lock-bit access under the core's generics.
    Table->VekFuncInitializeOtp = InitializeOtp;
    Table->VekFuncIsOtpAvailable = IsOtpAvailable;
    Table->VekFuncGetOtpSize = _VekGetOtpSize;
    Table->VekFuncReadOtp = _VekReadOtp;
    Table->VekFuncWriteOtp = _VekWriteOtp;
    Table->VekFuncGetAvailableOtpSize = _VekGetAvailableOtpSize;
    Table->VekFuncReadOtp32 = ReadOtp32;
    Table->VekFuncWriteOtp32 = WriteOtp32;
    Table->VekFuncGetOtpLockBit = GetOtpLockBit;
    Table->VekFuncSetOtpLockBit = SetOtpLockBit;
    Table->VekFuncGetOtpProtectionStatus = GetOtpProtectionStatus;
}

void OpenVirtualFunctions(VEK_ADAPTER_HANDLE Handle) {
    // The private table is optional. Without it the VF calls are not installed, but the OTP
    // description below is still filled in.
    if (Handle->Private != nullptr) {
        VEK_NDI_PRIVATE_FUNCTION_TABLE &p = Handle->Private->NdiFunctions;
        p._VekFuncVfInitializeAdapter = VfInitializeAdapter;
        p._VekFuncVfReleaseAdapter = VfReleaseAdapter;
        p._VekFuncVfSendMessageToPf = VfSendMessageToPf;
        p._VekFuncVfReceiveMessageFromVf = VfReceiveMessageFromVf;
        p._VekFuncVfSendMessageToVf = VfSendMessageToVf;
        p._VekFuncVfReceiveMessageFromPf = VfReceiveMessageFromPf;
        // One function serves transmit and receive, because a VF's queue pair has the same number
        // on both sides.
        p._VekFuncVfGetCurrentTxQueue = VfCurrentQueue;
        p._VekFuncVfGetCurrentRxQueue = VfCurrentQueue;
        p._VekFuncVfReset = VfReset;
    }
    (void)InitializeOtp(Handle);
}

// Frees the records of VF handles that are still open, so those handles must not be used after
// this call.
void ReleaseVirtualFunctions(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = ModuleOf(Handle);
    while (!m.VfRecords.empty()) FreeRecord(m, m.VfRecords.back());
    // Empties each queue but keeps the elements of ToVf, which are indexed by VF number.
    for (auto &waiting : m.ToVf) waiting.clear();
    m.ToPf.clear();
    m.AdminQueueSize = 0;
    m.AdminPending.clear();
}

}  // namespace vektest
