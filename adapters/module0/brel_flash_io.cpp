// Flash through the I/O port pair: the register space shows the flash part at 0x80000 + its byte index, so the
// address port (+0) takes that address and the data ports (+4 to +7) carry the bytes of its dword. Each access
// identifies the flash first.
#include "module0.h"
#include "vekcodes.h"
#include "vekmemory.h"

namespace {

constexpr UINT32 kFlashInRegisterSpace = 0x80000;

// Loads the address port; without an I/O window nothing is written (ports 0 and 4 of the machine are no card's).
VEK_STATUS Address(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex) {
    (void)_VekBrelMapAndIdFlash(Handle);
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    VekWritePort32(Handle->HardwareIoAddress, ByteIndex + kFlashInRegisterSpace);
    return VEK_SUCCESS;
}

// The data port of byte lane `Lane` of the addressed dword.
UINT16 Data(VEK_ADAPTER_HANDLE Handle, UINT32 Lane) { return static_cast<UINT16>(Handle->HardwareIoAddress + 4 + Lane); }

template <typename T>
VEK_STATUS Checked(VEK_ADAPTER_HANDLE Handle, const T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return Value == nullptr ? VEK_STATUS{1} : VEK_STATUS{VEK_SUCCESS};
}

}  // namespace

VEK_STATUS _VekBrelReadFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status == VEK_SUCCESS) status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) *Value = VekReadPort8(Data(Handle, ByteIndex & 3));
    return status;
}

// A word moves on the lanes of its own two bytes; one that starts in the last lane of a dword is two byte moves.
VEK_STATUS _VekBrelReadFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status != VEK_SUCCESS) return status;
    if ((ByteIndex & 3) == 3) {
        UINT8 low = 0, high = 0;
        status = _VekBrelReadFlashIo8(Handle, ByteIndex, &low);
        if (status == VEK_SUCCESS) status = _VekBrelReadFlashIo8(Handle, ByteIndex + 1, &high);
        if (status == VEK_SUCCESS) *Value = static_cast<UINT16>(high << 8 | low);
        return status;
    }
    status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) *Value = VekReadPort16(Data(Handle, ByteIndex & 3));
    return status;
}

VEK_STATUS _VekBrelReadFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status == VEK_SUCCESS) status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) *Value = VekReadPort32(Data(Handle, 0));
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) VekWritePort8(Data(Handle, ByteIndex & 3), Value);
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if ((ByteIndex & 3) == 3) {
        const VEK_STATUS status = _VekBrelWriteFlashIo8(Handle, ByteIndex, static_cast<UINT8>(Value));
        return status == VEK_SUCCESS ? _VekBrelWriteFlashIo8(Handle, ByteIndex + 1, static_cast<UINT8>(Value >> 8))
                                     : status;
    }
    const VEK_STATUS status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) VekWritePort16(Data(Handle, ByteIndex & 3), Value);
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = Address(Handle, ByteIndex);
    if (status == VEK_SUCCESS) VekWritePort32(Data(Handle, 0), Value);
    return status;
}
