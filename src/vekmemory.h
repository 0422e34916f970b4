// Memory, mapping, register and port access of the hardware access library.
//
// With device memory mapped into the process (Global_CanMapUserSpace and Global_DevMemFilePtr), physical
// memory is mapped through Global_DevMemFilePtr and registers are plain loads and stores; otherwise every
// access is a request to the kernel driver and the addresses callers hold are the driver's kernel addresses.
#pragma once

#include "vektypes.h"

// ---- Ordinary memory ------------------------------------------------------------------------------------

// A zeroed block, or NULL. `File` and `Line` name the caller and are not used.
void *_VekAllocateMemory(UINT32 ByteCount, const CHAR *File, UINT32 Line);
void _VekFreeMemory(void *Address, const CHAR *File, UINT32 Line);

// ---- Memory shared with the device or the kernel --------------------------------------------------------

// Plain memory operations in mapped mode, else carried out by the driver; each returns the destination.
void *VekUtoKMemcpy(void *Destination, const void *Source, UINT32 ByteCount);
void *VekKtoKMemcpy(void *Destination, const void *Source, UINT32 ByteCount);
void *VekKtoUMemcpy(void *Destination, const void *Source, UINT32 ByteCount);
void *VekKMemset(void *Destination, UINT32 FillByte, UINT32 ByteCount);

VEK_STATUS VekMmapAddress(void **Mapped, UINT64 Physical, UINT32 *Length);
VEK_STATUS VekUnmapAddress(void *Mapped, UINT64 Physical, UINT32 Length);
UINT64 VekGetPhysicalMemoryAddress(void *Address);
// The bytes from `Address` to the end of the mapping of device memory that holds it, 0 when no mapping made in
// mapped mode holds it; without mapped mode, the bytes to the end of the driver's window that holds it, and the
// largest number for an address no window the driver mapped holds (memory the driver keeps otherwise).
UINT64 _VekMappedBytesFrom(const void *Address);

void *_VekAllocateMemoryNonPaged(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical, const CHAR *File, UINT32 Line);
void _VekFreeMemoryNonPaged(void *Address, const CHAR *File, UINT32 Line);

// DMA blocks of one device; `DeviceHandle` is the driver's kernel device handle of the device.
void *_VekAllocateMemoryNonPagedPci(UINT64 DeviceHandle, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical,
                                    const CHAR *File, UINT32 Line);
void _VekFreeMemoryNonPagedPci(UINT64 DeviceHandle, void *Address);

// The largest block of non-paged or DMA memory.
inline constexpr UINT32 VEK_MAXIMUM_CONTIGUOUS_ALLOCATION = 0x20000;
UINT32 VekGetMaximumContiguousAllocationSize();

// ---- Registers and ports --------------------------------------------------------------------------------

UINT8 VekReadRegister8(void *Address);
UINT16 VekReadRegister16(void *Address);
UINT32 VekReadRegister32(void *Address);
UINT8 VekWriteRegister8(void *Address, UINT8 Value);
UINT8 VekWriteRegister16(void *Address, UINT16 Value);
UINT8 VekWriteRegister32(void *Address, UINT32 Value);

UINT8 VekReadPort8(UINT16 Port);
UINT16 VekReadPort16(UINT16 Port);
UINT32 VekReadPort32(UINT16 Port);
UINT8 VekWritePort8(UINT16 Port, UINT8 Value);
UINT8 VekWritePort16(UINT16 Port, UINT16 Value);
UINT8 VekWritePort32(UINT16 Port, UINT32 Value);

// ---- The three memory tables ----------------------------------------------------------------------------

inline constexpr UINT32 VEK_MEMORY_TABLE_SIZE = 50000;

// One mapping made in mapped mode.
struct VEK_LINUX_MEMORY_MAP_ENTRY {
    UINT32 Used;
    UINT64 UserAddress;  // mapping base plus the page offset of the physical address
    UINT64 MappingBase;
    UINT64 PhysicalAddress;
    UINT32 PageSize;
    UINT32 MappedLength;  // page offset plus the requested length
};

// One non-paged block allocated in mapped mode.
struct VEK_LINUX_NON_PAGED_MEMORY_ENTRY {
    UINT32 Used;
    UINT64 KernelAddress;
    UINT64 UserAddress;
};

// One DMA block of a device. The user address is the mapped address in mapped mode, else the kernel address.
struct VEK_LINUX_DMA_PCI_MEMORY_ENTRY {
    UINT32 Used;
    UINT64 UserAddress;
    UINT64 KernelAddress;
    UINT64 PhysicalAddress;
    UINT32 ByteCount;
};

extern VEK_LINUX_MEMORY_MAP_ENTRY Global_LinuxMemoryMapTable[VEK_MEMORY_TABLE_SIZE];
extern VEK_LINUX_NON_PAGED_MEMORY_ENTRY Global_LinuxNonPagedMemoryTable[VEK_MEMORY_TABLE_SIZE];
extern VEK_LINUX_DMA_PCI_MEMORY_ENTRY Global_LinuxDmaPciMemoryTable[VEK_MEMORY_TABLE_SIZE];

// Empties the three tables (start-up).
void _VekClearMemoryTables();
