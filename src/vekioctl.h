// Requests to the kernel driver: the request record and the request numbers.
#pragma once

#include <cstddef>
#include <cstring>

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

// Function id of the operating-system services request that waits in the driver.
enum : UINT64 { VEK_OS_DELAY_MICROSECONDS = 36 };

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

template <typename BLOCK>
BOOLEAN _VekSendIoctl(unsigned long Request, UINT64 FunctionId, BLOCK &Block) {
    return _VekSendIoctl(Request, FunctionId, &Block, static_cast<UINT32>(sizeof(BLOCK)));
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
