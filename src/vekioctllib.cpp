// Wrappers of the kernel driver's operating-system services and PCI configuration requests.
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctl.h"
#include "vekos.h"

// Each service here fills a fixed-layout parameter block, sends it to the driver under a request
// number and a function id, and reads the answer out of the same block, which the send helper
// copies back. Register accesses and memory copies go through the inline request helpers of the
// header instead, which build the record in place. Nothing is kept between calls, but a driver
// descriptor must be open, or no request is sent. Failure shows in different ways: a status where
// the service has one, 0 or NULL for most values and addresses, and nothing at all for the void
// calls.
void VekDelayMicrosecondsIoctl(UINT32 Microseconds) {
    VEK_OS_DELAY_BLOCK block{Microseconds};
    // The result is dropped, so when the request is not sent the call returns at once without any
    // delay.
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_DELAY_MICROSECONDS, block);
}

namespace {
// The target is handed over as a 64-bit integer and never dereferenced here; the driver does the
// operation. Result is preset to 0, so a request that was not sent returns 0, which a caller
// cannot tell from an answered 0.
UINT32 AtomicRequest(UINT64 FunctionId, UINT32 *Address) {
    VEK_OS_ATOMIC_BLOCK block{0, 0, reinterpret_cast<UINT64>(Address)};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
    return block.Result;
}
}  // namespace

UINT32 VekAtomicIncrement32Ioctl(UINT32 *Address) { return AtomicRequest(VEK_OS_ATOMIC_INCREMENT32, Address); }
UINT32 VekAtomicDecrement32Ioctl(UINT32 *Address) { return AtomicRequest(VEK_OS_ATOMIC_DECREMENT32, Address); }

UINT32 VekAtomicTestSet32Ioctl(UINT32 *Address, UINT32 First, UINT32 Second) {
    // The initializers follow the order of the block's fields: First lands at offset 16 and Second
    // at offset 20. Both are UINT32, so swapping them would still compile.
    VEK_OS_ATOMIC_TEST_SET_BLOCK block{0, 0, reinterpret_cast<UINT64>(Address), First, Second};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_ATOMIC_TEST_SET32, block);
    return block.Result;
}

// ---- Ports and registers ------------------------------------------------------------------------------

namespace {

// The zeroed block makes a read that was not sent return 0, the same as a port that really holds
// 0. The function id sets the access width, and the caller picks the union member of that width.
VEK_IOCTL_VALUE PortRead(UINT64 FunctionId, UINT16 Port) {
    VEK_OS_PORT_READ_BLOCK block{};
    block.Port = Port;
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
    return block.Value;
}

// A write the driver never saw reports a failure status, not the preset 0.
UINT8 PortWrite(UINT64 FunctionId, UINT16 Port, VEK_IOCTL_VALUE Value) {
    VEK_OS_PORT_WRITE_BLOCK block{};
    block.Port = Port;
    block.Value = Value;
    if (!_VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block)) return VEK_IOCTL_WRITE_NOT_SENT;
    // Status was preset to 0 with the rest of the block, so here 0 also stands for an answer in
    // which the driver left the byte alone.
    return block.Status;
}

// All members of the union start at offset 0, so a byte request for 0x5A finds it in the first
// byte, where the driver looks for a value of that width.
VEK_IOCTL_VALUE ByteValue(UINT8 Value) {
    VEK_IOCTL_VALUE value{};
    value.Byte = Value;
    return value;
}
VEK_IOCTL_VALUE WordValue(UINT16 Value) {
    VEK_IOCTL_VALUE value{};
    value.Word = Value;
    return value;
}

}  // namespace

// The function id and the union member have to change together. If the value came back as 0x1234
// on a little-endian machine, Byte would give 0x34 and Word 0x1234.
UINT8 VekReadPort8Ioctl(UINT16 Port) { return PortRead(VEK_OS_READ_PORT8, Port).Byte; }
UINT16 VekReadPort16Ioctl(UINT16 Port) { return PortRead(VEK_OS_READ_PORT16, Port).Word; }
UINT32 VekReadPort32Ioctl(UINT16 Port) { return PortRead(VEK_OS_READ_PORT32, Port).Dword; }
UINT8 VekWritePort8Ioctl(UINT16 Port, UINT8 Value) { return PortWrite(VEK_OS_WRITE_PORT8, Port, ByteValue(Value)); }
UINT8 VekWritePort16Ioctl(UINT16 Port, UINT16 Value) {
    return PortWrite(VEK_OS_WRITE_PORT16, Port, WordValue(Value));
}
UINT8 VekWritePort32Ioctl(UINT16 Port, UINT32 Value) {
    return PortWrite(VEK_OS_WRITE_PORT32, Port, _VekDwordValue(Value));
}

UINT8 VekReadRegister8Ioctl(void *Address) { return _VekRegisterReadRequest(VEK_OS_READ_REGISTER8, Address).Byte; }
UINT16 VekReadRegister16Ioctl(void *Address) { return _VekRegisterReadRequest(VEK_OS_READ_REGISTER16, Address).Word; }
UINT32 VekReadRegister32Ioctl(void *Address) { return _VekRegisterReadRequest(VEK_OS_READ_REGISTER32, Address).Dword; }
// What comes back is the status of the write, not the value written or read back.
UINT8 VekWriteRegister8Ioctl(void *Address, UINT8 Value) {
    return _VekRegisterWriteRequest(VEK_OS_WRITE_REGISTER8, Address, ByteValue(Value));
}
UINT8 VekWriteRegister16Ioctl(void *Address, UINT16 Value) {
    return _VekRegisterWriteRequest(VEK_OS_WRITE_REGISTER16, Address, WordValue(Value));
}
UINT8 VekWriteRegister32Ioctl(void *Address, UINT32 Value) {
    return _VekRegisterWriteRequest(VEK_OS_WRITE_REGISTER32, Address, _VekDwordValue(Value));
}

// ---- Mapping, time and physical addresses -------------------------------------------------------------

namespace {

// Shared by the plain and the Ex mapping, which differ in function id and device handle. Both
// pointers are checked before anything is sent, since the length is read through one and the
// address stored through the other.
VEK_STATUS MapRequest(UINT64 FunctionId, UINT64 *Mapped, UINT64 Physical, UINT32 *Length, UINT64 DeviceHandle) {
    if (Mapped == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OS_MMAP_BLOCK block{};
    // Preset to a nonzero status, so an answer that never sets the field is not taken for success.
    block.Status = 1;
    block.PhysicalAddress = Physical;
    block.Length = *Length;
    block.DeviceHandle = DeviceHandle;
    const BOOLEAN sent = _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
    *Mapped = sent ? block.MappedAddress : 0;
    // The mapped address is the driver's kernel address: the line tells only whether there is one.
    VekMaskedDebugPrint(0x200000, "Mapped VirtualAddress = %s, PhysAddr = %08llX, Req Len: %d, Actual Len: %d\n",
                        *Mapped != 0 ? "(kernel address)" : "NULL", static_cast<unsigned long long>(Physical),
                        static_cast<int>(*Length), static_cast<int>(block.Length));
    // Two levels of failure: VEK_IOCTL_FAILED when the request itself failed, otherwise the
    // driver's own status. The address has been stored in either case, so callers should go by the
    // status.
    return sent ? block.Status : VEK_IOCTL_FAILED;
}

VEK_STATUS UnmapRequest(UINT64 FunctionId, UINT64 Mapped, UINT64 Physical, UINT32 Length, UINT64 DeviceHandle) {
    // Only the mapped address is checked; the physical address and the length go to the driver as
    // given.
    if (Mapped == 0) return VEK_INVALID_PARAMETER;
    VEK_OS_MMAP_BLOCK block{};
    block.Status = 1;
    block.MappedAddress = Mapped;
    block.PhysicalAddress = Physical;
    block.Length = Length;
    block.DeviceHandle = DeviceHandle;
    if (!_VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

// Returns 0 when the request fails, so 0 has to be read as no address.
UINT64 PhysicalAddressRequest(UINT64 FunctionId, UINT64 KernelAddress) {
    VEK_OS_PHYSICAL_ADDRESS_BLOCK block{0, KernelAddress, 0};
    if (!_VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block)) return 0;
    return block.PhysicalAddress;
}

}  // namespace

VEK_STATUS VekMmapAddressIoctl(UINT64 *Mapped, UINT64 Physical, UINT32 *Length) {
    return MapRequest(VEK_OS_MMAP_ADDRESS, Mapped, Physical, Length, 0);
}
VEK_STATUS VekUnmapAddressIoctl(UINT64 Mapped, UINT64 Physical, UINT32 Length) {
    return UnmapRequest(VEK_OS_UNMAP_ADDRESS, Mapped, Physical, Length, 0);
}
VEK_STATUS VekMmapAddressExIoctl(UINT64 *Mapped, UINT64 Physical, UINT32 *Length, UINT64 DeviceHandle) {
    return MapRequest(VEK_OS_MMAP_ADDRESS_EX, Mapped, Physical, Length, DeviceHandle);
}
VEK_STATUS VekUnmapAddressExIoctl(UINT64 Mapped, UINT64 Physical, UINT32 Length, UINT64 DeviceHandle) {
    return UnmapRequest(VEK_OS_UNMAP_ADDRESS_EX, Mapped, Physical, Length, DeviceHandle);
}

UINT64 VekGetTimeStampIoctl() {
    VEK_OS_TIME_STAMP_BLOCK block{0};
    // A failed request gives 0, which is therefore no usable time.
    if (!_VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_GET_TIME_STAMP, block)) return 0;
    return block.TimeStamp;
}

UINT64 VekGetPhysicalMemoryAddressIoctl(UINT64 KernelAddress) {
    return PhysicalAddressRequest(VEK_OS_GET_PHYSICAL_ADDRESS, KernelAddress);
}
UINT64 VekGetPhysicalMemoryAddressExIoctl(UINT64 KernelAddress) {
    return PhysicalAddressRequest(VEK_OS_GET_PHYSICAL_ADDRESS_EX, KernelAddress);
}

// ---- Non-paged memory ---------------------------------------------------------------------------------

namespace {

void *AllocateNonPaged(UINT64 FunctionId, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical, UINT64 DeviceHandle) {
    VEK_OS_ALLOCATE_NON_PAGED_BLOCK block{0, ByteCount, Alignment, 0, DeviceHandle};
    const BOOLEAN sent = _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
    // The block is copied back even after a failed request, so it is cleared to make sure that the
    // caller gets NULL and a physical address of 0 together.
    if (!sent) block = {};
    if (Physical != nullptr) *Physical = block.PhysicalAddress;
    return reinterpret_cast<void *>(block.KernelAddress);
}

// The block has no status field and the send result is dropped, so a caller cannot learn whether
// the memory was released.
void FreeNonPaged(UINT64 FunctionId, void *KernelAddress, UINT64 DeviceHandle) {
    VEK_OS_FREE_NON_PAGED_BLOCK block{reinterpret_cast<UINT64>(KernelAddress), DeviceHandle};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
}

}  // namespace

void *_VekAllocateMemoryNonPagedIoctl(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical) {
    return AllocateNonPaged(VEK_OS_ALLOCATE_NON_PAGED, ByteCount, Alignment, Physical, 0);
}
void _VekFreeMemoryNonPagedIoctl(void *KernelAddress) { FreeNonPaged(VEK_OS_FREE_NON_PAGED, KernelAddress, 0); }
void *_VekAllocateMemoryNonPagedExIoctl(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical, UINT64 DeviceHandle) {
    return AllocateNonPaged(VEK_OS_ALLOCATE_NON_PAGED_EX, ByteCount, Alignment, Physical, DeviceHandle);
}
void _VekFreeMemoryNonPagedExIoctl(void *KernelAddress, UINT64 DeviceHandle) {
    FreeNonPaged(VEK_OS_FREE_NON_PAGED_EX, KernelAddress, DeviceHandle);
}

// ---- Debug print, fill and copies ---------------------------------------------------------------------

VEK_STATUS VekDebugPrintIoctl(const CHAR *Text) {
    if (Text == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OS_DEBUG_PRINT_BLOCK block{};
    // Remains the result if the driver answers without setting a status of its own.
    block.Status = VEK_DEBUG_PRINT_FAILED;
    // Copies at most 199 characters into the zeroed block, so Text[199] stays the terminator: a
    // text of 250 characters is cut to its first 199.
    std::strncpy(block.Text, Text, sizeof block.Text - 1);
    if (!_VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_DEBUG_PRINT, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

void *VekKMemsetIoctl(void *Destination, UINT32 FillByte, UINT64 ByteCount) {
    VEK_OS_KMEMSET_BLOCK block{FillByte, 0, reinterpret_cast<UINT64>(Destination), ByteCount};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_KMEMSET, block);
    // This is the destination as the block holds it after the call. If nothing was sent it is
    // still the pointer passed in, so a non-NULL result does not prove that the fill took place.
    return reinterpret_cast<void *>(block.Destination);
}

// The three copies share one block layout and differ only in function id, 49 to 51, so picking the
// wrong one still compiles and is sent.
void *VekKtoUMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount) {
    return _VekCopyRequest(VEK_OS_KTOU_MEMCPY, Destination, Source, ByteCount);
}
void *VekKtoKMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount) {
    return _VekCopyRequest(VEK_OS_KTOK_MEMCPY, Destination, Source, ByteCount);
}
void *VekUtoKMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount) {
    return _VekCopyRequest(VEK_OS_UTOK_MEMCPY, Destination, Source, ByteCount);
}

void _VekEnableDebugPrintIoctl(BOOLEAN Enable) {
    VEK_OS_ENABLE_DEBUG_PRINT_BLOCK block{Enable};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_ENABLE_DEBUG_PRINT, block);
}

// ---- Interrupts ---------------------------------------------------------------------------------------

UINT32 _VekInterruptsIoctl(UINT64 FunctionId, UINT64 KernelContext) {
    // The status starts at 1, so an answer that leaves it untouched does not read as 0.
    VEK_INTERRUPTS_BLOCK block{1, 0, KernelContext};
    if (!_VekSendIoctl(VEK_IOCTL_INTERRUPTS, FunctionId, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

// ---- DMA memory of a device ---------------------------------------------------------------------------

void *_VekAllocateMemoryNonPagedPciIoctl(UINT64 DeviceHandle, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical) {
    // This goes out under the driver-management request, and its block begins with the device
    // handle, unlike the non-paged block above, which ends with it.
    VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK block{DeviceHandle, 0, ByteCount, Alignment, 0, 0};
    if (!_VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_ALLOCATE_MEMORY_NON_PAGED_PCI, block)) {
        // Only the two addresses are cleared, because nothing else in the block reaches the
        // caller.
        block.KernelAddress = 0;
        block.PhysicalAddress = 0;
    }
    if (Physical != nullptr) *Physical = block.PhysicalAddress;
    return reinterpret_cast<void *>(block.KernelAddress);
}

// The request carries the physical address and byte count as well as the kernel address, so a
// caller has to keep all of them from the allocation until the release.
void _VekFreeMemoryNonPagedPciIoctl(UINT64 DeviceHandle, UINT64 KernelAddress, UINT64 Physical, UINT32 ByteCount) {
    VEK_DRIVER_FREE_PCI_MEMORY_BLOCK block{DeviceHandle, KernelAddress, Physical, ByteCount, 0};
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI, block);
}
