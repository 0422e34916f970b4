// Requests to the kernel driver for PCI configuration space: request 0x802 and the PCI Express byte
// functions of request 0x804, with their parameter blocks.
#pragma once

#include <cstddef>

#include "vekcodes.h"
#include "vekdevice.h"
#include "vekioctl.h"

// Function ids of the PCI configuration request.
enum : UINT64 {
    VEK_PCI_READ_DEVICE_COUNT = 1,
    VEK_PCI_READ_DEVICE = 2,
    VEK_PCI_FILL_CONFIG_SPEC = 3,
    VEK_PCI_READ_CONFIG32 = 4,
    VEK_PCI_WRITE_CONFIG32 = 5,
    VEK_PCI_WRITE_CONFIG_VARIABLE = 6,
};

// Function 1: the number of devices the driver knows.
struct VEK_PCI_DEVICE_COUNT_BLOCK {
    UINT16 Count;
};
static_assert(sizeof(VEK_PCI_DEVICE_COUNT_BLOCK) == 2);

// Function 2: the driver's device list. The block is 8 bytes of header, n locations and 16 bytes more
// (16 x n + 24 in all); it is built in memory of that size.
struct VEK_PCI_DEVICE_LIST_HEADER {
    UINT32 Status;
    UINT16 Room;
    UINT16 Padding;
};
static_assert(sizeof(VEK_PCI_DEVICE_LIST_HEADER) == 8);
static_assert(offsetof(VEK_PCI_DEVICE_LIST_HEADER, Room) == 4);
inline constexpr UINT32 VEK_PCI_DEVICE_LIST_TAIL = 16;
inline constexpr UINT32 VekPciDeviceListBlockSize(UINT32 Room) {
    return static_cast<UINT32>(sizeof(VEK_PCI_DEVICE_LIST_HEADER)) + 16 * Room + VEK_PCI_DEVICE_LIST_TAIL;
}
static_assert(VekPciDeviceListBlockSize(3) == 16 * 3 + 24);

// Function 3: up to 64 dwords of configuration space.
struct VEK_PCI_FILL_CONFIG_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    VEK_DEVICE_LOCATION Location;
    UINT32 DwordCount;
    UINT8 ConfigSpace[256];
};
static_assert(sizeof(VEK_PCI_FILL_CONFIG_BLOCK) == 288);
static_assert(offsetof(VEK_PCI_FILL_CONFIG_BLOCK, Location) == 8);
static_assert(offsetof(VEK_PCI_FILL_CONFIG_BLOCK, DwordCount) == 24);
static_assert(offsetof(VEK_PCI_FILL_CONFIG_BLOCK, ConfigSpace) == 28);

// Functions 4 and 5: one configuration dword.
struct VEK_PCI_CONFIG32_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    VEK_DEVICE_LOCATION Location;
    UINT32 DwordIndex;
    UINT32 Value;
};
static_assert(sizeof(VEK_PCI_CONFIG32_BLOCK) == 32);
static_assert(offsetof(VEK_PCI_CONFIG32_BLOCK, Location) == 8);
static_assert(offsetof(VEK_PCI_CONFIG32_BLOCK, DwordIndex) == 24);
static_assert(offsetof(VEK_PCI_CONFIG32_BLOCK, Value) == 28);

// Function 6: a byte-masked dword write (bit n of the mask enables byte n of the dword).
struct VEK_PCI_CONFIG_VARIABLE_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    VEK_DEVICE_LOCATION Location;
    UINT32 DwordIndex;
    UINT8 ByteMask;
    UINT8 Padding2[3];
    UINT32 Value;
    UINT32 Padding3;
};
static_assert(sizeof(VEK_PCI_CONFIG_VARIABLE_BLOCK) == 40);
static_assert(offsetof(VEK_PCI_CONFIG_VARIABLE_BLOCK, Location) == 8);
static_assert(offsetof(VEK_PCI_CONFIG_VARIABLE_BLOCK, DwordIndex) == 24);
static_assert(offsetof(VEK_PCI_CONFIG_VARIABLE_BLOCK, ByteMask) == 28);
static_assert(offsetof(VEK_PCI_CONFIG_VARIABLE_BLOCK, Value) == 32);

// Request 0x804 functions 12 and 13: one byte of PCI Express configuration space.
struct VEK_PCI_EX_BYTE_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    VEK_DEVICE_LOCATION Location;
    UINT32 ByteOffset;
    UINT8 Value;
    UINT8 Padding2[3];
};
static_assert(sizeof(VEK_PCI_EX_BYTE_BLOCK) == 32);
static_assert(offsetof(VEK_PCI_EX_BYTE_BLOCK, Location) == 8);
static_assert(offsetof(VEK_PCI_EX_BYTE_BLOCK, ByteOffset) == 24);
static_assert(offsetof(VEK_PCI_EX_BYTE_BLOCK, Value) == 28);

// Every wrapper that answers with a status returns VEK_IOCTL_FAILED when the request could not be sent or
// the driver refused it.
UINT16 _VekReadPciDeviceCountIoctl();
// `*Count` is the room of `Locations` on entry and the number of locations copied out on return.
VEK_STATUS _VekReadPciDeviceIoctl(VEK_DEVICE_LOCATION *Locations, UINT16 *Count);
VEK_STATUS _VekFillPciConfigSpecIoctl(VEK_DEVICE_LOCATION Location, UINT32 *Buffer, UINT32 DwordCount);
// Sends the read of dword `DwordIndex` at the location the record's block holds, every other field of the record
// filled anew field by field (the probing scan keeps one record for its two million reads, so that no record is set
// up per read; a whole-record copy here is read back in wider pieces than it was written, and the processor then
// waits for each store). Answers the driver's status, or VEK_IOCTL_FAILED when the request could not be sent; the
// dword is the block's `Value` when it is 0.
inline VEK_STATUS _VekSendPciConfig32Read(VEK_IOCTL_REQUEST<VEK_PCI_CONFIG32_BLOCK> &Record, UINT32 DwordIndex) {
    Record.Header.FunctionId = VEK_PCI_READ_CONFIG32;
    Record.Header.Size = sizeof(VEK_PCI_CONFIG32_BLOCK);
    Record.Header.Padding = 0;
    VEK_PCI_CONFIG32_BLOCK &block = Record.Block;
    block.Status = 0;
    block.Padding = 0;
    block.DwordIndex = DwordIndex;
    block.Value = 0;
    return _VekSendIoctlRecord(VEK_IOCTL_PCI_CONFIG, &Record) ? block.Status : VEK_IOCTL_FAILED;
}
// A failed read stores 0xFFFFFFFF.
inline VEK_STATUS _VekOSReadPciConfig32Ioctl(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VEK_IOCTL_REQUEST<VEK_PCI_CONFIG32_BLOCK> record;
    record.Block.Location = Location;
    const VEK_STATUS status = _VekSendPciConfig32Read(record, DwordIndex);
    *Value = status == VEK_SUCCESS ? record.Block.Value : 0xFFFFFFFFu;
    return status;
}
VEK_STATUS _VekOSWritePciConfig32Ioctl(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
VEK_STATUS _VekOSWritePciConfigVariableIoctl(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                             UINT32 Value);
// The byte is stored only when the driver answered with success.
VEK_STATUS _VekOsReadPciExByteIoctl(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 *Value);
VEK_STATUS _VekOsWritePciExByteIoctl(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 Value);
