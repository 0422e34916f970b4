// Requests to the kernel driver: the request record and the request numbers.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "vektypes.h"

enum : unsigned long {
    VEK_IOCTL_OS_SERVICES = 0x801,
    VEK_IOCTL_PCI_CONFIG = 0x802,
    VEK_IOCTL_INTERRUPTS = 0x803,
    VEK_IOCTL_DRIVER = 0x804,
};

// Function ids of the driver-management request.
enum : UINT64 {
    VEK_DRIVER_IS_ADAPTER_IN_USE = 1,
    VEK_DRIVER_MARK_ADAPTER_IN_USE = 2,
    VEK_DRIVER_REQUEST_DEVICE_RESOURCE = 3,
    VEK_DRIVER_RELEASE_DEVICE_RESOURCE = 4,
    VEK_DRIVER_GET_REFERENCE_COUNT = 5,
    VEK_DRIVER_INCREMENT_REFERENCE_COUNT = 6,
    VEK_DRIVER_DECREMENT_REFERENCE_COUNT = 7,
    VEK_DRIVER_FILL_DEVICE_RESOURCE = 8,
    VEK_DRIVER_GET_VERSION = 9,
    VEK_DRIVER_ALLOCATE_MEMORY_NON_PAGED_PCI = 10,
    VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI = 11,
    VEK_DRIVER_READ_PCI_EX_BYTE = 12,
    VEK_DRIVER_WRITE_PCI_EX_BYTE = 13,
    VEK_DRIVER_GET_RUN_DOMAIN = 14,
};

// Function ids of the operating-system services request.
enum : UINT64 {
    VEK_OS_READ_PORT8 = 1,
    VEK_OS_READ_PORT16 = 2,
    VEK_OS_READ_PORT32 = 3,
    VEK_OS_WRITE_PORT8 = 7,
    VEK_OS_WRITE_PORT16 = 8,
    VEK_OS_WRITE_PORT32 = 9,
    VEK_OS_READ_REGISTER8 = 13,
    VEK_OS_READ_REGISTER16 = 14,
    VEK_OS_READ_REGISTER32 = 15,
    VEK_OS_WRITE_REGISTER8 = 19,
    VEK_OS_WRITE_REGISTER16 = 20,
    VEK_OS_WRITE_REGISTER32 = 21,
    VEK_OS_MMAP_ADDRESS = 25,
    VEK_OS_UNMAP_ADDRESS = 26,
    VEK_OS_GET_TIME_STAMP = 27,
    VEK_OS_DELAY_MICROSECONDS = 36,
    VEK_OS_GET_PHYSICAL_ADDRESS = 37,
    VEK_OS_ALLOCATE_NON_PAGED = 38,
    VEK_OS_FREE_NON_PAGED = 39,
    VEK_OS_DEBUG_PRINT = 47,
    VEK_OS_KMEMSET = 48,
    VEK_OS_KTOU_MEMCPY = 49,
    VEK_OS_KTOK_MEMCPY = 50,
    VEK_OS_UTOK_MEMCPY = 51,
    VEK_OS_ENABLE_DEBUG_PRINT = 54,
    VEK_OS_ALLOCATE_NON_PAGED_EX = 55,
    VEK_OS_FREE_NON_PAGED_EX = 56,
    VEK_OS_MMAP_ADDRESS_EX = 57,
    VEK_OS_UNMAP_ADDRESS_EX = 58,
    VEK_OS_GET_PHYSICAL_ADDRESS_EX = 59,
};

// Function ids of the interrupt request.
enum : UINT64 { VEK_INTERRUPTS_SET_UP = 1, VEK_INTERRUPTS_TEAR_DOWN = 3 };

// The record passed by address to every request: a header and the parameter block behind it.
struct VEK_IOCTL_HEADER {
    UINT64 FunctionId;
    UINT32 Size;
    UINT32 Padding;
};
static_assert(sizeof(VEK_IOCTL_HEADER) == 16);
static_assert(offsetof(VEK_IOCTL_HEADER, FunctionId) == 0);
static_assert(offsetof(VEK_IOCTL_HEADER, Size) == 8);

template <typename BLOCK>
struct VEK_IOCTL_REQUEST {
    VEK_IOCTL_HEADER Header;
    BLOCK Block;
};

// Sends one request with `Block` as its parameter block, which the driver answers in place. Nothing is sent
// when no driver descriptor is open. Returns FALSE when nothing was sent or the driver refused the request.
BOOLEAN _VekSendIoctl(unsigned long Request, UINT64 FunctionId, void *Block, UINT32 Size);

// A zeroed record for a block of type BLOCK, its header filled: the hottest requests fill the block in place.
template <typename BLOCK>
VEK_IOCTL_REQUEST<BLOCK> _VekIoctlRecord(UINT64 FunctionId) {
    static_assert(offsetof(VEK_IOCTL_REQUEST<BLOCK>, Block) == sizeof(VEK_IOCTL_HEADER));
    VEK_IOCTL_REQUEST<BLOCK> record{};
    record.Header.FunctionId = FunctionId;
    record.Header.Size = static_cast<UINT32>(sizeof(BLOCK));
    return record;
}

// Sends a record already laid out as a header and the block behind it (the header's Size long); FALSE as above.
BOOLEAN _VekSendIoctlRecord(unsigned long Request, void *Record);

// The fixed-size blocks: the record is built on the stack with copies of a known size, so that the millions
// of configuration reads of a probing scan cost no more than the request itself.
template <typename BLOCK>
BOOLEAN _VekSendIoctl(unsigned long Request, UINT64 FunctionId, BLOCK &Block) {
    static_assert(std::is_trivially_copyable_v<BLOCK>);
    static_assert(offsetof(VEK_IOCTL_REQUEST<BLOCK>, Block) == sizeof(VEK_IOCTL_HEADER));
    VEK_IOCTL_REQUEST<BLOCK> record;
    record.Header = VEK_IOCTL_HEADER{FunctionId, static_cast<UINT32>(sizeof(BLOCK)), 0};
    std::memcpy(&record.Block, &Block, sizeof(BLOCK));
    const BOOLEAN sent = _VekSendIoctlRecord(Request, &record);
    std::memcpy(&Block, &record.Block, sizeof(BLOCK));
    return sent;
}

// Parameter blocks of the driver-management requests sent at start-up and shutdown.
struct VEK_DRIVER_COUNT_BLOCK {
    UINT32 Value;
};
static_assert(sizeof(VEK_DRIVER_COUNT_BLOCK) == 4);

struct VEK_DRIVER_VERSION_BLOCK {
    CHAR Version[32];
};
static_assert(sizeof(VEK_DRIVER_VERSION_BLOCK) == 32);

struct VEK_DRIVER_RUN_DOMAIN_BLOCK {
    UINT32 Status;
    UINT32 Domain;
};
static_assert(sizeof(VEK_DRIVER_RUN_DOMAIN_BLOCK) == 8);
static_assert(offsetof(VEK_DRIVER_RUN_DOMAIN_BLOCK, Domain) == 4);

struct VEK_OS_DELAY_BLOCK {
    UINT32 Microseconds;
};
static_assert(sizeof(VEK_OS_DELAY_BLOCK) == 4);

// ---- Operating-system services (request 0x801) --------------------------------------------------------

enum : UINT64 {
    VEK_OS_ATOMIC_INCREMENT32 = 40,
    VEK_OS_ATOMIC_DECREMENT32 = 41,
    VEK_OS_ATOMIC_TEST_SET32 = 42,
};

struct VEK_OS_ATOMIC_BLOCK {
    UINT32 Result;
    UINT32 Padding;
    UINT64 Address;
};
static_assert(sizeof(VEK_OS_ATOMIC_BLOCK) == 16);
static_assert(offsetof(VEK_OS_ATOMIC_BLOCK, Address) == 8);

struct VEK_OS_ATOMIC_TEST_SET_BLOCK {
    UINT32 Result;
    UINT32 Padding;
    UINT64 Address;
    UINT32 First;
    UINT32 Second;
};
static_assert(sizeof(VEK_OS_ATOMIC_TEST_SET_BLOCK) == 24);
static_assert(offsetof(VEK_OS_ATOMIC_TEST_SET_BLOCK, First) == 16);
static_assert(offsetof(VEK_OS_ATOMIC_TEST_SET_BLOCK, Second) == 20);

UINT32 VekAtomicIncrement32Ioctl(UINT32 *Address);
UINT32 VekAtomicDecrement32Ioctl(UINT32 *Address);
UINT32 VekAtomicTestSet32Ioctl(UINT32 *Address, UINT32 First, UINT32 Second);

// ---- Ports and registers (request 0x801, functions 1 to 21) -------------------------------------------

// The value of a port or register access: the driver uses the low 1, 2 or 4 bytes.
union VEK_IOCTL_VALUE {
    UINT8 Byte;
    UINT16 Word;
    UINT32 Dword;
};
static_assert(sizeof(VEK_IOCTL_VALUE) == 4);

struct VEK_OS_PORT_READ_BLOCK {
    VEK_IOCTL_VALUE Value;
    UINT32 Padding;
    UINT16 Port;
    UINT16 Padding2[3];
};
static_assert(sizeof(VEK_OS_PORT_READ_BLOCK) == 16);
static_assert(offsetof(VEK_OS_PORT_READ_BLOCK, Value) == 0);
static_assert(offsetof(VEK_OS_PORT_READ_BLOCK, Port) == 8);

struct VEK_OS_PORT_WRITE_BLOCK {
    UINT8 Status;
    UINT8 Padding;
    UINT16 Port;
    UINT32 Padding2;
    VEK_IOCTL_VALUE Value;
    UINT32 Padding3;
};
static_assert(sizeof(VEK_OS_PORT_WRITE_BLOCK) == 16);
static_assert(offsetof(VEK_OS_PORT_WRITE_BLOCK, Status) == 0);
static_assert(offsetof(VEK_OS_PORT_WRITE_BLOCK, Port) == 2);
static_assert(offsetof(VEK_OS_PORT_WRITE_BLOCK, Value) == 8);

struct VEK_OS_REGISTER_READ_BLOCK {
    VEK_IOCTL_VALUE Value;
    UINT32 Padding;
    UINT64 Address;
};
static_assert(sizeof(VEK_OS_REGISTER_READ_BLOCK) == 16);
static_assert(offsetof(VEK_OS_REGISTER_READ_BLOCK, Value) == 0);
static_assert(offsetof(VEK_OS_REGISTER_READ_BLOCK, Address) == 8);

struct VEK_OS_REGISTER_WRITE_BLOCK {
    UINT8 Status;
    UINT8 Padding[7];
    UINT64 Address;
    VEK_IOCTL_VALUE Value;
    UINT32 Padding2;
};
static_assert(sizeof(VEK_OS_REGISTER_WRITE_BLOCK) == 24);
static_assert(offsetof(VEK_OS_REGISTER_WRITE_BLOCK, Status) == 0);
static_assert(offsetof(VEK_OS_REGISTER_WRITE_BLOCK, Address) == 8);
static_assert(offsetof(VEK_OS_REGISTER_WRITE_BLOCK, Value) == 16);

// The status byte a port or register write reports when the request did not reach the driver.
inline constexpr UINT8 VEK_IOCTL_WRITE_NOT_SENT = 1;

UINT8 VekReadPort8Ioctl(UINT16 Port);
UINT16 VekReadPort16Ioctl(UINT16 Port);
UINT32 VekReadPort32Ioctl(UINT16 Port);
UINT8 VekWritePort8Ioctl(UINT16 Port, UINT8 Value);
UINT8 VekWritePort16Ioctl(UINT16 Port, UINT16 Value);
UINT8 VekWritePort32Ioctl(UINT16 Port, UINT32 Value);
UINT8 VekReadRegister8Ioctl(void *Address);
UINT16 VekReadRegister16Ioctl(void *Address);
UINT32 VekReadRegister32Ioctl(void *Address);
UINT8 VekWriteRegister8Ioctl(void *Address, UINT8 Value);
UINT8 VekWriteRegister16Ioctl(void *Address, UINT16 Value);
UINT8 VekWriteRegister32Ioctl(void *Address, UINT32 Value);

// A register read or write request of function `FunctionId`, the record built in place: the register accesses of
// every frame sent and received go through these.
inline VEK_IOCTL_VALUE _VekRegisterReadRequest(UINT64 FunctionId, void *Address) {
    auto record = _VekIoctlRecord<VEK_OS_REGISTER_READ_BLOCK>(FunctionId);
    record.Block.Address = reinterpret_cast<UINT64>(Address);
    _VekSendIoctlRecord(VEK_IOCTL_OS_SERVICES, &record);
    return record.Block.Value;
}
// The write's status byte; VEK_IOCTL_WRITE_NOT_SENT when the driver never saw it.
inline UINT8 _VekRegisterWriteRequest(UINT64 FunctionId, void *Address, VEK_IOCTL_VALUE Value) {
    auto record = _VekIoctlRecord<VEK_OS_REGISTER_WRITE_BLOCK>(FunctionId);
    record.Block.Address = reinterpret_cast<UINT64>(Address);
    record.Block.Value = Value;
    if (!_VekSendIoctlRecord(VEK_IOCTL_OS_SERVICES, &record)) return VEK_IOCTL_WRITE_NOT_SENT;
    return record.Block.Status;
}
inline VEK_IOCTL_VALUE _VekDwordValue(UINT32 Value) {
    VEK_IOCTL_VALUE value{};
    value.Dword = Value;
    return value;
}

// ---- Mapping, time and physical addresses (request 0x801, functions 25 to 37, 57 to 59) ----------------

// Functions 25, 26, 57 and 58; the device handle is used by the last two only.
struct VEK_OS_MMAP_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    UINT64 MappedAddress;
    UINT64 PhysicalAddress;
    UINT32 Length;
    UINT32 Padding2;
    UINT64 DeviceHandle;
};
static_assert(sizeof(VEK_OS_MMAP_BLOCK) == 40);
static_assert(offsetof(VEK_OS_MMAP_BLOCK, Status) == 0);
static_assert(offsetof(VEK_OS_MMAP_BLOCK, MappedAddress) == 8);
static_assert(offsetof(VEK_OS_MMAP_BLOCK, PhysicalAddress) == 16);
static_assert(offsetof(VEK_OS_MMAP_BLOCK, Length) == 24);
static_assert(offsetof(VEK_OS_MMAP_BLOCK, DeviceHandle) == 32);

struct VEK_OS_TIME_STAMP_BLOCK {
    UINT64 TimeStamp;
};
static_assert(sizeof(VEK_OS_TIME_STAMP_BLOCK) == 8);

// Functions 37 and 59.
struct VEK_OS_PHYSICAL_ADDRESS_BLOCK {
    UINT64 PhysicalAddress;
    UINT64 KernelAddress;
    UINT64 Reserved;
};
static_assert(sizeof(VEK_OS_PHYSICAL_ADDRESS_BLOCK) == 24);
static_assert(offsetof(VEK_OS_PHYSICAL_ADDRESS_BLOCK, KernelAddress) == 8);
static_assert(offsetof(VEK_OS_PHYSICAL_ADDRESS_BLOCK, Reserved) == 16);

VEK_STATUS VekMmapAddressIoctl(UINT64 *Mapped, UINT64 Physical, UINT32 *Length);
VEK_STATUS VekUnmapAddressIoctl(UINT64 Mapped, UINT64 Physical, UINT32 Length);
VEK_STATUS VekMmapAddressExIoctl(UINT64 *Mapped, UINT64 Physical, UINT32 *Length, UINT64 DeviceHandle);
VEK_STATUS VekUnmapAddressExIoctl(UINT64 Mapped, UINT64 Physical, UINT32 Length, UINT64 DeviceHandle);
UINT64 VekGetTimeStampIoctl();
UINT64 VekGetPhysicalMemoryAddressIoctl(UINT64 KernelAddress);
UINT64 VekGetPhysicalMemoryAddressExIoctl(UINT64 KernelAddress);

// ---- Non-paged memory (request 0x801, functions 38, 39, 55, 56) ----------------------------------------

// Functions 38 and 55; the device handle is used by the second only.
struct VEK_OS_ALLOCATE_NON_PAGED_BLOCK {
    UINT64 KernelAddress;
    UINT32 ByteCount;
    UINT32 Alignment;
    UINT64 PhysicalAddress;
    UINT64 DeviceHandle;
};
static_assert(sizeof(VEK_OS_ALLOCATE_NON_PAGED_BLOCK) == 32);
static_assert(offsetof(VEK_OS_ALLOCATE_NON_PAGED_BLOCK, ByteCount) == 8);
static_assert(offsetof(VEK_OS_ALLOCATE_NON_PAGED_BLOCK, Alignment) == 12);
static_assert(offsetof(VEK_OS_ALLOCATE_NON_PAGED_BLOCK, PhysicalAddress) == 16);
static_assert(offsetof(VEK_OS_ALLOCATE_NON_PAGED_BLOCK, DeviceHandle) == 24);

// Functions 39 and 56.
struct VEK_OS_FREE_NON_PAGED_BLOCK {
    UINT64 KernelAddress;
    UINT64 DeviceHandle;
};
static_assert(sizeof(VEK_OS_FREE_NON_PAGED_BLOCK) == 16);
static_assert(offsetof(VEK_OS_FREE_NON_PAGED_BLOCK, DeviceHandle) == 8);

void *_VekAllocateMemoryNonPagedIoctl(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical);
void _VekFreeMemoryNonPagedIoctl(void *KernelAddress);
void *_VekAllocateMemoryNonPagedExIoctl(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical, UINT64 DeviceHandle);
void _VekFreeMemoryNonPagedExIoctl(void *KernelAddress, UINT64 DeviceHandle);

// ---- Debug print, fill and copies (request 0x801, functions 47 to 54) -----------------------------------

inline constexpr size_t VEK_IOCTL_DEBUG_TEXT_SIZE = 200;  // at most 199 characters and the terminator

struct VEK_OS_DEBUG_PRINT_BLOCK {
    UINT32 Status;
    CHAR Text[VEK_IOCTL_DEBUG_TEXT_SIZE];
};
static_assert(sizeof(VEK_OS_DEBUG_PRINT_BLOCK) == 204);
static_assert(offsetof(VEK_OS_DEBUG_PRINT_BLOCK, Text) == 4);

struct VEK_OS_KMEMSET_BLOCK {
    UINT32 FillByte;
    UINT32 Padding;
    UINT64 Destination;
    UINT64 ByteCount;
};
static_assert(sizeof(VEK_OS_KMEMSET_BLOCK) == 24);
static_assert(offsetof(VEK_OS_KMEMSET_BLOCK, Destination) == 8);
static_assert(offsetof(VEK_OS_KMEMSET_BLOCK, ByteCount) == 16);

// Functions 49, 50 and 51.
struct VEK_OS_MEMCPY_BLOCK {
    UINT64 Source;
    UINT64 Destination;
    UINT64 ByteCount;
};
static_assert(sizeof(VEK_OS_MEMCPY_BLOCK) == 24);
static_assert(offsetof(VEK_OS_MEMCPY_BLOCK, Destination) == 8);
static_assert(offsetof(VEK_OS_MEMCPY_BLOCK, ByteCount) == 16);

struct VEK_OS_ENABLE_DEBUG_PRINT_BLOCK {
    UINT8 Enable;
};
static_assert(sizeof(VEK_OS_ENABLE_DEBUG_PRINT_BLOCK) == 1);

VEK_STATUS VekDebugPrintIoctl(const CHAR *Text);
void *VekKMemsetIoctl(void *Destination, UINT32 FillByte, UINT64 ByteCount);
void *VekKtoUMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount);
void *VekKtoKMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount);
void *VekUtoKMemcpyIoctl(void *Destination, const void *Source, UINT64 ByteCount);
void _VekEnableDebugPrintIoctl(BOOLEAN Enable);

// A copy request of function `FunctionId` (49 to 51), the record built in place: the destination the driver
// answers.
inline void *_VekCopyRequest(UINT64 FunctionId, void *Destination, const void *Source, UINT64 ByteCount) {
    auto record = _VekIoctlRecord<VEK_OS_MEMCPY_BLOCK>(FunctionId);
    record.Block.Source = reinterpret_cast<UINT64>(Source);
    record.Block.Destination = reinterpret_cast<UINT64>(Destination);
    record.Block.ByteCount = ByteCount;
    _VekSendIoctlRecord(VEK_IOCTL_OS_SERVICES, &record);
    return reinterpret_cast<void *>(record.Block.Destination);
}

// ---- Interrupts (request 0x803) ------------------------------------------------------------------------

struct VEK_INTERRUPTS_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    UINT64 KernelContext;  // kernel address of the adapter's kernel-mode context
};
static_assert(sizeof(VEK_INTERRUPTS_BLOCK) == 16);
static_assert(offsetof(VEK_INTERRUPTS_BLOCK, KernelContext) == 8);

// Function VEK_INTERRUPTS_SET_UP or VEK_INTERRUPTS_TEAR_DOWN for one adapter's kernel-mode context; returns
// the block's status (1 when the driver did not answer).
UINT32 _VekInterruptsIoctl(UINT64 FunctionId, UINT64 KernelContext);

// ---- DMA memory of a device (request 0x804, functions 10 and 11) ---------------------------------------

struct VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK {
    UINT64 DeviceHandle;
    UINT64 KernelAddress;
    UINT32 ByteCount;
    UINT32 Alignment;
    UINT64 PhysicalAddress;
    UINT64 Padding;
};
static_assert(sizeof(VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK) == 40);
static_assert(offsetof(VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK, KernelAddress) == 8);
static_assert(offsetof(VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK, ByteCount) == 16);
static_assert(offsetof(VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK, Alignment) == 20);
static_assert(offsetof(VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK, PhysicalAddress) == 24);

struct VEK_DRIVER_FREE_PCI_MEMORY_BLOCK {
    UINT64 DeviceHandle;
    UINT64 KernelAddress;
    UINT64 PhysicalAddress;
    UINT32 ByteCount;
    UINT32 Padding;
};
static_assert(sizeof(VEK_DRIVER_FREE_PCI_MEMORY_BLOCK) == 32);
static_assert(offsetof(VEK_DRIVER_FREE_PCI_MEMORY_BLOCK, KernelAddress) == 8);
static_assert(offsetof(VEK_DRIVER_FREE_PCI_MEMORY_BLOCK, PhysicalAddress) == 16);
static_assert(offsetof(VEK_DRIVER_FREE_PCI_MEMORY_BLOCK, ByteCount) == 24);

void *_VekAllocateMemoryNonPagedPciIoctl(UINT64 DeviceHandle, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical);
void _VekFreeMemoryNonPagedPciIoctl(UINT64 DeviceHandle, UINT64 KernelAddress, UINT64 Physical, UINT32 ByteCount);

// The memory, mapping, register and port services built on these requests.
#include "vekmemory.h"
