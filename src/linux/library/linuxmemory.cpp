// Memory, mapping, register and port access: plain memory, DMA-capable memory, mappings of device memory,
// and the choice between direct access through a process mapping and requests to the kernel driver.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "linuxdevice_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctl.h"
#include "vekmemory.h"
#include "vekos.h"
#include "veksys.h"

// Gives the library one set of calls for memory, mappings, registers and ports, and picks the path
// at run time: direct access through a process mapping in mapped mode, a request to the kernel
// driver otherwise. Blocks for the device come from the driver in both modes; in mapped mode their
// physical address is then mapped through VekMmapAddress, and the caller gets the process address.
// The three tables tie that address to what the release needs later, such as the page-aligned
// base, the kernel address or the size. An entry counts as free while Used is 0. Releases look
// blocks up by the exact address that was handed out.
VEK_LINUX_MEMORY_MAP_ENTRY Global_LinuxMemoryMapTable[VEK_MEMORY_TABLE_SIZE] = {};
VEK_LINUX_NON_PAGED_MEMORY_ENTRY Global_LinuxNonPagedMemoryTable[VEK_MEMORY_TABLE_SIZE] = {};
VEK_LINUX_DMA_PCI_MEMORY_ENTRY Global_LinuxDmaPciMemoryTable[VEK_MEMORY_TABLE_SIZE] = {};

namespace {

// Mapped mode: physical memory is mapped into the process. Registers ask only the weaker question of
// whether a mapping descriptor is present at all.
bool MappedMode() { return Global_CanMapUserSpace && Global_DevMemFilePtr > 0; }
bool DirectRegisters() { return Global_CanMapUserSpace && Global_DevMemFilePtr != 0; }

UINT64 AddressOf(const void *Address) { return reinterpret_cast<UINT64>(Address); }
void *PointerOf(UINT64 Address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(Address)); }

// The lowest free entry of a table, or nullptr when all are used.
template <typename ENTRY>
ENTRY *FreeEntry(ENTRY (&Table)[VEK_MEMORY_TABLE_SIZE]) {
    // The entry is only found here, not reserved: it stays free until the caller sets Used, so a
    // caller that fails before that has nothing to give back.
    for (ENTRY &entry : Table) {
        if (entry.Used == 0) return &entry;
    }
    return nullptr;
}

// The lowest used entry whose user address is `Address`, or nullptr.
template <typename ENTRY>
ENTRY *UsedEntryAt(ENTRY (&Table)[VEK_MEMORY_TABLE_SIZE], UINT64 Address) {
    for (ENTRY &entry : Table) {
        // Used has to be tested as well, because a cleared entry has user address 0 and would
        // otherwise match a null address. An address further inside a block does not match.
        if (entry.Used != 0 && entry.UserAddress == Address) return &entry;
    }
    return nullptr;
}

// The windows the driver mapped on the driver path (not mapped mode): the kernel address each begins at and its
// length, so that an access through one is kept inside it as one through a process mapping is. Length 0: free.
struct DriverWindow {
    UINT64 KernelAddress;
    UINT32 Length;
};
DriverWindow DriverWindows[256] = {};

// Takes the first slot whose Length is 0. That value is the free mark, so a window of length 0
// leaves no record.
void RememberDriverWindow(UINT64 KernelAddress, UINT32 Length) {
    for (DriverWindow &window : DriverWindows) {
        if (window.Length == 0) {
            window = {KernelAddress, Length};
            return;
        }
    }
}

void ForgetDriverWindow(UINT64 KernelAddress) {
    for (DriverWindow &window : DriverWindows) {
        // Matches the start of the window only. The Length test keeps cleared slots, whose address
        // is 0, from matching.
        if (window.Length != 0 && window.KernelAddress == KernelAddress) {
            window = {};
            return;
        }
    }
}

// Removes a mapping this process made through the map table: 0, 0xC5DA8004 when munmap refused (the entry
// stays), 1 when the address was never mapped here.
VEK_STATUS UnmapProcessMapping(void *Mapped) {
    VEK_LINUX_MEMORY_MAP_ENTRY *entry = UsedEntryAt(Global_LinuxMemoryMapTable, AddressOf(Mapped));
    if (entry == nullptr) return VEK_INVALID_PARAMETER;
    // munmap needs the page-aligned base and the length counted from it, not the address the
    // caller holds. For a window handed out at base + 0x234 with 0x100 bytes, this removes 0x334
    // bytes from base.
    if (veksys::munmap(PointerOf(entry->MappingBase), entry->MappedLength) != 0) return VEK_MEMORY_MAPPING_FAILED;
    *entry = {};
    return VEK_SUCCESS;
}

}  // namespace

// Drops the records only: nothing is unmapped and no block goes back to the driver. A mapping
// still open at this point can no longer be found by its address, so releases belong before this
// call.
void _VekClearMemoryTables() {
    std::memset(Global_LinuxMemoryMapTable, 0, sizeof Global_LinuxMemoryMapTable);
    std::memset(Global_LinuxNonPagedMemoryTable, 0, sizeof Global_LinuxNonPagedMemoryTable);
    std::memset(Global_LinuxDmaPciMemoryTable, 0, sizeof Global_LinuxDmaPciMemoryTable);
    std::memset(DriverWindows, 0, sizeof DriverWindows);
}

// ---- Ordinary memory ----------------------------------------------------------------------------------

void *_VekAllocateMemory(UINT32 ByteCount, const CHAR *, UINT32) {
    // The memory is handed out zeroed. For a ByteCount of 0 the result is whatever malloc gives,
    // which may be null without meaning a failure. The two unnamed parameters are ignored.
    void *block = std::malloc(ByteCount);
    if (block != nullptr) std::memset(block, 0, ByteCount);
    return block;
}

void _VekFreeMemory(void *Address, const CHAR *, UINT32) {
    if (Address != nullptr) std::free(Address);
}

// ---- Memory shared with the device or the kernel ------------------------------------------------------

void *VekUtoKMemcpy(void *Destination, const void *Source, UINT32 ByteCount) {
    // In mapped mode device and DMA blocks are known by process addresses, so a plain copy reaches
    // them. As with any memcpy, the two ranges must not overlap.
    if (MappedMode()) return std::memcpy(Destination, Source, ByteCount);
    return _VekCopyRequest(VEK_OS_UTOK_MEMCPY, Destination, Source, ByteCount);
}

void *VekKtoKMemcpy(void *Destination, const void *Source, UINT32 ByteCount) {
    if (MappedMode()) return std::memcpy(Destination, Source, ByteCount);
    return VekKtoKMemcpyIoctl(Destination, Source, ByteCount);
}

void *VekKtoUMemcpy(void *Destination, const void *Source, UINT32 ByteCount) {
    if (MappedMode()) return std::memcpy(Destination, Source, ByteCount);
    return _VekCopyRequest(VEK_OS_KTOU_MEMCPY, Destination, Source, ByteCount);
}

void *VekKMemset(void *Destination, UINT32 FillByte, UINT32 ByteCount) {
    // Only the low byte is used as the fill, so 0x1234 fills with 0x34. The driver request
    // receives FillByte unmasked.
    if (MappedMode()) return std::memset(Destination, static_cast<int>(FillByte & 0xFF), ByteCount);
    return VekKMemsetIoctl(Destination, FillByte, ByteCount);
}

// Tells how many bytes may be accessed from Address up to the end of its window. With no matching
// window the answer depends on the mode: 0 in mapped mode, all ones on the driver path, which sets
// no limit.
UINT64 _VekMappedBytesFrom(const void *Address) {
    const auto at = static_cast<UINT64>(reinterpret_cast<UINTN>(Address));
    if (!MappedMode()) {
        for (const DriverWindow &window : DriverWindows) {
            // The lower bound is tested first so that the unsigned subtraction cannot wrap. A
            // window at 0x1000 of length 0x100 contains 0x10F0, and 0x10 bytes remain from there.
            if (window.Length != 0 && at >= window.KernelAddress && at - window.KernelAddress < window.Length)
                return window.KernelAddress + window.Length - at;
        }
        return ~UINT64{0};
    }
    // A window is written byte by byte: the mapping found last is looked at first.
    static UINT32 last = 0;
    auto inside = [at](const VEK_LINUX_MEMORY_MAP_ENTRY &entry) {
        const UINT64 end = entry.MappingBase + entry.MappedLength;
        // The range starts at the user address, not at the mapping base: the bytes between them
        // belong to the page but were not asked for.
        return entry.Used != 0 && at >= entry.UserAddress && at < end;
    };
    // The remembered index may point to an entry that was released since. The Used test inside the
    // lambda rejects it, and the table is then searched from the start.
    if (!inside(Global_LinuxMemoryMapTable[last])) {
        UINT32 i = 0;
        while (i < VEK_MEMORY_TABLE_SIZE && !inside(Global_LinuxMemoryMapTable[i])) ++i;
        if (i == VEK_MEMORY_TABLE_SIZE) return 0;
        last = i;
    }
    const VEK_LINUX_MEMORY_MAP_ENTRY &entry = Global_LinuxMemoryMapTable[last];
    return entry.MappingBase + entry.MappedLength - at;
}

// Makes a window on physical memory and hands out the address of the exact byte asked for, even
// when that is not on a page boundary. In mapped mode Length is only read, and the returned
// address is the key that VekUnmapAddress and VekGetPhysicalMemoryAddress expect.
VEK_STATUS VekMmapAddress(void **Mapped, UINT64 Physical, UINT32 *Length) {
    if (Mapped == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    if (!MappedMode()) {
        UINT64 kernel_address = 0;
        const VEK_STATUS status = VekMmapAddressIoctl(&kernel_address, Physical, Length);
        *Mapped = PointerOf(kernel_address);
        // The length is read after the request, which was given a pointer to it, so the window is
        // recorded with the value that stands there afterwards.
        if (status == VEK_SUCCESS && kernel_address != 0) RememberDriverWindow(kernel_address, *Length);
        return status;
    }
    const long page_size = veksys::sysconf(_SC_PAGESIZE);
    VekMaskedDebugPrint(0x20000, "MMAP The page size is %d\n", static_cast<int>(page_size));
    VEK_LINUX_MEMORY_MAP_ENTRY *entry = FreeEntry(Global_LinuxMemoryMapTable);
    // The table is checked before mmap, so a full table leaves no mapping to undo.
    if (entry == nullptr || page_size <= 0) return VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED;

    // mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary
    // below and grows by the difference. With 4096-byte pages, Physical 0x10001234 and a length of
    // 0x100 give offset 0x234, a mapped length of 0x334 and a file offset of 0x10001000.
    const UINT64 offset = Physical % static_cast<UINT64>(page_size);
    const UINT64 mapped_length = offset + *Length;
    // MAP_SHARED carries writes through to the mapped memory; with a private mapping they would
    // land in a copy owned by the process.
    void *base = veksys::mmap(nullptr, static_cast<size_t>(mapped_length), PROT_READ | PROT_WRITE, MAP_SHARED,
                              Global_DevMemFilePtr, static_cast<off_t>(Physical - offset));
    if (base == MAP_FAILED) {
        VekMaskedDebugPrint(0x800000, "MMAP failure, errno=%d\n", errno);
        *Mapped = nullptr;
        return VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED;
    }
    entry->Used = 1;
    entry->UserAddress = AddressOf(base) + offset;
    entry->MappingBase = AddressOf(base);
    entry->PhysicalAddress = Physical;
    entry->PageSize = static_cast<UINT32>(page_size);
    entry->MappedLength = static_cast<UINT32>(mapped_length);
    *Mapped = PointerOf(entry->UserAddress);
    return VEK_SUCCESS;
}

// Mapped must be the address VekMmapAddress returned. Physical and Length matter only to the
// driver request; in mapped mode the table supplies both base and length.
VEK_STATUS VekUnmapAddress(void *Mapped, UINT64 Physical, UINT32 Length) {
    if (!MappedMode()) {
        const VEK_STATUS status = VekUnmapAddressIoctl(AddressOf(Mapped), Physical, Length);
        // The window is forgotten only once the driver has unmapped it, so after a refusal its
        // accesses are still kept inside it.
        if (status == VEK_SUCCESS) ForgetDriverWindow(AddressOf(Mapped));
        return status;
    }
    return UnmapProcessMapping(Mapped);
}

// In mapped mode only the start of a window is recognised; an address further inside it gives 0,
// as an unknown one does.
UINT64 VekGetPhysicalMemoryAddress(void *Address) {
    if (!MappedMode()) return VekGetPhysicalMemoryAddressIoctl(AddressOf(Address));
    const VEK_LINUX_MEMORY_MAP_ENTRY *entry = UsedEntryAt(Global_LinuxMemoryMapTable, AddressOf(Address));
    return entry != nullptr ? entry->PhysicalAddress : 0;
}

// ---- Non-paged memory ---------------------------------------------------------------------------------

void *_VekAllocateMemoryNonPaged(UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical, const CHAR *, UINT32) {
    if (ByteCount > VEK_MAXIMUM_CONTIGUOUS_ALLOCATION) return nullptr;
    // On the driver path the caller gets the kernel address itself and no table entry is made.
    if (!MappedMode()) return _VekAllocateMemoryNonPagedIoctl(ByteCount, Alignment, Physical);

    VEK_LINUX_NON_PAGED_MEMORY_ENTRY *entry = FreeEntry(Global_LinuxNonPagedMemoryTable);
    if (entry == nullptr) return nullptr;
    UINT64 physical = 0;
    void *kernel_address = _VekAllocateMemoryNonPagedIoctl(ByteCount, Alignment, &physical);
    if (kernel_address == nullptr) return nullptr;
    void *mapped = nullptr;
    UINT32 length = ByteCount;
    // If the mapping fails, the driver's block is given back at once. The table entry has not been
    // filled and Physical has not been written, so the failure leaves no trace in either.
    if (VekMmapAddress(&mapped, physical, &length) != VEK_SUCCESS) {
        _VekFreeMemoryNonPagedIoctl(kernel_address);
        return nullptr;
    }
    entry->Used = 1;
    entry->KernelAddress = AddressOf(kernel_address);
    entry->UserAddress = AddressOf(mapped);
    if (Physical != nullptr) *Physical = physical;
    return mapped;
}

// Translates the process address of a mapped block back to its kernel address. An address without
// an entry is returned unchanged, which suits driver-path blocks, as they are already known by
// their kernel address.
UINT64 _VekKernelAddressOfNonPaged(const void *Address) {
    if (Address == nullptr) return 0;
    const VEK_LINUX_NON_PAGED_MEMORY_ENTRY *entry = UsedEntryAt(Global_LinuxNonPagedMemoryTable, AddressOf(Address));
    return entry != nullptr ? entry->KernelAddress : AddressOf(Address);
}

void _VekFreeMemoryNonPaged(void *Address, const CHAR *, UINT32) {
    if (Address == nullptr) return;
    // A block allocated in mapped mode is known by its mapping, whatever the mode is now.
    VEK_LINUX_NON_PAGED_MEMORY_ENTRY *entry = UsedEntryAt(Global_LinuxNonPagedMemoryTable, AddressOf(Address));
    if (entry != nullptr) {
        // The mapping is removed before the block is released, so that the process does not keep a
        // view of memory the driver may hand out again.
        UnmapProcessMapping(Address);
        _VekFreeMemoryNonPagedIoctl(PointerOf(entry->KernelAddress));
        *entry = {};
        return;
    }
    if (!MappedMode()) _VekFreeMemoryNonPagedIoctl(Address);
}

// ---- DMA memory of a device ---------------------------------------------------------------------------

void *_VekAllocateMemoryNonPagedPci(UINT64 DeviceHandle, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical,
                                    const CHAR *, UINT32) {
    if (ByteCount > VEK_MAXIMUM_CONTIGUOUS_ALLOCATION) return nullptr;
    // One request per allocation: a refusal is not asked again for every other free entry.
    VEK_LINUX_DMA_PCI_MEMORY_ENTRY *entry = FreeEntry(Global_LinuxDmaPciMemoryTable);
    // Unlike plain non-paged memory, an entry is needed in both modes, because the release takes
    // the physical address and the size from it. The table size therefore limits the number of DMA
    // blocks on the driver path too.
    if (entry == nullptr) return nullptr;
    UINT64 physical = 0;
    void *kernel_address = _VekAllocateMemoryNonPagedPciIoctl(DeviceHandle, ByteCount, Alignment, &physical);
    if (kernel_address == nullptr) {
        VekMaskedDebugPrint(0x200000, "DMA memory of %u bytes could not be allocated\n", ByteCount);
        return nullptr;
    }
    entry->Used = 1;
    // Both addresses start out equal, which marks a block that is not mapped into the process.
    // Only a successful mapping replaces the user address, and the release tells the two cases
    // apart by this.
    entry->UserAddress = AddressOf(kernel_address);
    entry->KernelAddress = AddressOf(kernel_address);
    entry->PhysicalAddress = physical;
    entry->ByteCount = ByteCount;
    if (Physical != nullptr) *Physical = physical;
    if (!MappedMode()) return kernel_address;

    void *mapped = nullptr;
    UINT32 length = ByteCount;
    if (VekMmapAddress(&mapped, physical, &length) != VEK_SUCCESS) {
        _VekFreeMemoryNonPagedPciIoctl(DeviceHandle, entry->KernelAddress, physical, ByteCount);
        *entry = {};
        return nullptr;
    }
    entry->UserAddress = AddressOf(mapped);
    return mapped;
}

// DeviceHandle should be the one used for the allocation: the entry does not store it, so it goes
// to the driver as given. Null and addresses without an entry are ignored.
void _VekFreeMemoryNonPagedPci(UINT64 DeviceHandle, void *Address) {
    if (Address == nullptr) return;
    VEK_LINUX_DMA_PCI_MEMORY_ENTRY *entry = UsedEntryAt(Global_LinuxDmaPciMemoryTable, AddressOf(Address));
    if (entry == nullptr) return;
    // Only a block that was mapped into the process has a mapping to remove; a block handed out by its
    // kernel address was never mapped, and the driver is not asked to unmap it.
    if (entry->UserAddress != entry->KernelAddress) UnmapProcessMapping(Address);
    _VekFreeMemoryNonPagedPciIoctl(DeviceHandle, entry->KernelAddress, entry->PhysicalAddress, entry->ByteCount);
    *entry = {};
}

UINT32 VekGetMaximumContiguousAllocationSize() { return VEK_MAXIMUM_CONTIGUOUS_ALLOCATION; }

// ---- Registers ----------------------------------------------------------------------------------------

UINT8 VekReadRegister8(void *Address) {
    return DirectRegisters() ? veksys::mmio_read8(Address) : VekReadRegister8Ioctl(Address);
}
UINT16 VekReadRegister16(void *Address) {
    return DirectRegisters() ? veksys::mmio_read16(Address) : VekReadRegister16Ioctl(Address);
}
UINT32 VekReadRegister32(void *Address) {
    // The driver path uses the general register request with a 32-bit opcode and takes the Dword
    // member of its answer.
    return DirectRegisters() ? veksys::mmio_read32(Address)
                             : _VekRegisterReadRequest(VEK_OS_READ_REGISTER32, Address).Dword;
}

// A direct write has no status to report and returns 0; on the driver path the result is that of
// the request. The 16-bit and 32-bit writes follow the same rule.
UINT8 VekWriteRegister8(void *Address, UINT8 Value) {
    if (!DirectRegisters()) return VekWriteRegister8Ioctl(Address, Value);
    veksys::mmio_write8(Address, Value);
    return 0;
}
UINT8 VekWriteRegister16(void *Address, UINT16 Value) {
    if (!DirectRegisters()) return VekWriteRegister16Ioctl(Address, Value);
    veksys::mmio_write16(Address, Value);
    return 0;
}
UINT8 VekWriteRegister32(void *Address, UINT32 Value) {
    if (!DirectRegisters()) return _VekRegisterWriteRequest(VEK_OS_WRITE_REGISTER32, Address, _VekDwordValue(Value));
    veksys::mmio_write32(Address, Value);
    return 0;
}

// ---- I/O ports: always through the driver, as this system offers I/O-port access ----------------------

UINT8 VekReadPort8(UINT16 Port) { return VekOsSupportsIoMode() ? VekReadPort8Ioctl(Port) : 0; }
// Without I/O-port support no request is made and the result is 0, which a caller cannot tell from
// a port that reads as 0.
UINT16 VekReadPort16(UINT16 Port) { return VekOsSupportsIoMode() ? VekReadPort16Ioctl(Port) : 0; }
UINT32 VekReadPort32(UINT16 Port) { return VekOsSupportsIoMode() ? VekReadPort32Ioctl(Port) : 0; }
UINT8 VekWritePort8(UINT16 Port, UINT8 Value) { return VekOsSupportsIoMode() ? VekWritePort8Ioctl(Port, Value) : 0; }
UINT8 VekWritePort16(UINT16 Port, UINT16 Value) {
    return VekOsSupportsIoMode() ? VekWritePort16Ioctl(Port, Value) : 0;
}
// A write skipped for lack of I/O-port support also returns 0, so callers that need to know must
// ask VekOsSupportsIoMode themselves.
UINT8 VekWritePort32(UINT16 Port, UINT32 Value) {
    return VekOsSupportsIoMode() ? VekWritePort32Ioctl(Port, Value) : 0;
}
