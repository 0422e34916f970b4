// Firmware tables in physical memory. Every search maps the memory it reads and copies out of the mapping;
// a table whose fields would lie outside what was mapped counts as absent.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekfirmware.h"
#include "vekmemory.h"
#include "vekos.h"

// Finds tables that the firmware left in physical memory: PCI interrupt routing, SMBIOS, the ACPI
// tables for ASF and MCFG, and the iSCSI boot table. PhysicalMapping holds each mapping for as
// long as its object lives and checks the bounds of copies, and Field reads little-endian values
// out of the copied bytes. The ACPI searches go from the root pointer through ReadRootTable to the
// root table's entries. The first configuration region found is kept in these three globals, which
// _VekGetPciExpressRegion fills and _VekClearFirmwareTables resets. The iSCSI search walks low
// memory chunk by chunk and then compares the table's network ports with an adapter's location.
UINT32 Global_AcpiMcfgBaseAddress = 0;
// TRUE means that the other two globals hold the result of a successful search. A failed search
// leaves it FALSE.
BOOLEAN Global_AcpiMcfgBaseAddrValid = FALSE;
VEK_MCFG_REGION Global_AcpiMcfgRegion = {};

// Forgets the stored region, so the next _VekGetPciExpressRegion call searches physical memory
// again.
void _VekClearFirmwareTables() {
    Global_AcpiMcfgBaseAddress = 0;
    Global_AcpiMcfgBaseAddrValid = FALSE;
    Global_AcpiMcfgRegion = {};
}

namespace {

constexpr UINT32 kLogMask = 0x400000;
constexpr UINT32 kIscsiLogMask = 0x200;
// Distance in bytes between the places where a signature is looked for; a table that starts off a
// 16-byte boundary of the searched range is not seen.
constexpr UINT32 kStep = 16;

// A mapping of physical memory, released when it goes.
class PhysicalMapping {
public:
    PhysicalMapping(UINT64 Physical, UINT32 Length) : physical_(Physical), length_(Length) {
        // The mapping call gets a copy of the length by pointer; the bounds checks and the release
        // go by the length that was asked for.
        UINT32 length = Length;
        status_ = VekMmapAddress(&mapped_, Physical, &length);
        // A failed call must not leave a pointer behind, since ok() and the destructor decide by
        // it.
        if (status_ != VEK_SUCCESS) mapped_ = nullptr;
    }
    ~PhysicalMapping() {
        if (mapped_ != nullptr) VekUnmapAddress(mapped_, physical_, length_);
    }
    // A copy would release the same mapping a second time.
    PhysicalMapping(const PhysicalMapping &) = delete;
    PhysicalMapping &operator=(const PhysicalMapping &) = delete;

    VEK_STATUS status() const { return status_; }
    bool ok() const { return mapped_ != nullptr; }
    void *address() const { return mapped_; }
    UINT32 length() const { return length_; }
    // Copies bytes at an offset; false when they do not lie inside the mapping. What was not copied reads 0.
    bool copy(UINT64 Offset, void *Buffer, UINT32 Count) const {
        // Clears the buffer first, so a caller that ignores the result compares zeros and not
        // stale bytes.
        std::memset(Buffer, 0, Count);
        // Offset is tested before the subtraction, which therefore cannot wrap. With a length of
        // 0x100 and an offset of 0xF8, 8 bytes remain, so a Count of 16 is refused.
        if (!ok() || Offset > length_ || Count > length_ - Offset) return false;
        if (Count != 0) VekKtoUMemcpy(Buffer, static_cast<const UINT8 *>(mapped_) + Offset, Count);
        return true;
    }

private:
    UINT64 physical_;
    UINT32 length_;
    void *mapped_ = nullptr;
    VEK_STATUS status_ = VEK_SUCCESS;
};

// Copies `Count` bytes of physical memory; false when they cannot be mapped.
bool ReadPhysical(UINT64 Physical, void *Buffer, UINT32 Count) {
    // The mapping lives for this one copy. A failed mapping shows up as a false result from copy,
    // so no separate check is needed.
    PhysicalMapping mapping(Physical, Count);
    return mapping.copy(0, Buffer, Count);
}

UINT64 Field(const UINT8 *Table, VEK_FW_FIELD_LAYOUT Layout) {
    UINT64 value = 0;
    // Builds the value from its lowest byte up, whatever the alignment: the bytes 34 12 give
    // 0x1234. A field may have at most 8 bytes, as a larger shift would not fit the 64-bit value.
    for (UINT32 k = 0; k < Layout.Bytes; ++k) value |= UINT64{Table[Layout.Offset + k]} << (8 * k);
    return value;
}

// Bytes must hold at least SignatureLength bytes.
bool HasSignature(const UINT8 *Bytes, const VEK_FW_TABLE_LAYOUT &Table) {
    return std::memcmp(Bytes, Table.Signature, Table.SignatureLength) == 0;
}

// The first four signature bytes in the machine's own byte order. The words it is compared with
// are copied from memory the same way, so the byte order cancels out.
UINT32 Signature32(const VEK_FW_TABLE_LAYOUT &Table) {
    UINT32 value = 0;
    std::memcpy(&value, Table.Signature, 4);
    return value;
}

// The offset of the next 16-byte step at or after `From` whose signature matches and whose `Bytes` fit in
// a mapping of `Length` bytes; -1 when none.
INT64 FindSignature(const PhysicalMapping &Mapping, UINT32 From, UINT32 Length, const VEK_FW_TABLE_LAYOUT &Table,
                    UINT32 Bytes) {
    // The offset is 64 bits wide, so adding Bytes cannot wrap even for a Length close to the
    // 32-bit limit.
    for (UINT64 offset = From; offset + Bytes <= Length; offset += kStep) {
        UINT32 signature = 0;
        Mapping.copy(offset, &signature, sizeof signature);
        if (signature == Signature32(Table)) return static_cast<INT64>(offset);
    }
    return -1;
}

}  // namespace

UINT32 _VekReadMemoryAddress32(void *Mapped) {
    if (Mapped == nullptr) return 0;
    UINT32 value = 0;
    VekKtoUMemcpy(&value, Mapped, sizeof value);
    return value;
}

// ---- PCI interrupt routing table ----------------------------------------------------------------------------

void *_VekFindIrqRoutingTable(void *Mapped) {
    if (Mapped == nullptr) return nullptr;
    UINT8 header[VekFw::Pir.Bytes];
    // Mapped must cover the whole BIOS area, because the loop reads from it without any other
    // length.
    for (UINT32 offset = 0; offset + VekFw::Pir.Bytes <= VEK_BIOS_AREA_BYTES; offset += kStep) {
        UINT8 *at = static_cast<UINT8 *>(Mapped) + offset;
        if (_VekReadMemoryAddress32(at) != Signature32(VekFw::Pir)) continue;
        VekKtoUMemcpy(header, at, sizeof header);
        const UINT32 size = static_cast<UINT32>(Field(header, VekFw::PirTableSize));
        // A usable table is larger than its header and a multiple of 16 bytes long: a size of 40
        // leaves a remainder of 8 and is refused. The search then goes on, as the signature may
        // have turned up in unrelated data.
        if (size <= VekFw::Pir.Bytes || size % 16 != 0) {
            VekMaskedDebugPrint(kLogMask, "IRQ table size of %d bytes not valid.\n", static_cast<int>(size));
            continue;
        }
        // Guarantees that the whole table lies inside the area, so callers can copy the full size
        // from the returned pointer.
        if (size > VEK_BIOS_AREA_BYTES - offset) continue;
        return at;
    }
    return nullptr;
}

// A table that is absent is reported before any bad argument. A caller can pass a *Size of 0 to
// learn the size needed from VEK_NOT_ENOUGH_SPACE, then call again with a buffer that large.
VEK_STATUS VekGetPciIrqRoutingTable(UINT8 *Buffer, UINT32 *Size) {
    std::unique_ptr<UINT8[]> header(new (std::nothrow) UINT8[VekFw::Pir.Bytes]());
    if (header == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    PhysicalMapping area(VEK_BIOS_AREA, VEK_BIOS_AREA_BYTES);
    if (!area.ok()) return area.status();
    const UINT8 *table = static_cast<const UINT8 *>(_VekFindIrqRoutingTable(area.address()));
    if (table == nullptr) return VEK_NOT_IMPLEMENTED;
    // Turned back into an offset so that the copies below go through the mapping's bounds check.
    const UINT64 offset = static_cast<UINT64>(table - static_cast<const UINT8 *>(area.address()));
    area.copy(offset, header.get(), VekFw::Pir.Bytes);
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 size = static_cast<UINT32>(Field(header.get(), VekFw::PirTableSize));
    if (*Size < size) {
        *Size = size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    *Size = size;
    // Tested after the size is stored, so a call without a buffer but with a large enough *Size
    // still gets the size along with the error.
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    area.copy(offset, Buffer, size);
    return VEK_SUCCESS;
}

// ---- SMBIOS ----------------------------------------------------------------------------------------------------

UINT32 _VekFindSmbiosStructureTable() {
    PhysicalMapping area(VEK_BIOS_AREA, VEK_BIOS_AREA_BYTES);
    if (!area.ok()) return 0;
    const INT64 offset = FindSignature(area, 0, area.length(), VekFw::Smbios, VekFw::Smbios.Bytes);
    // Offset 0 is a valid hit, which is why FindSignature reports failure as -1; here the area's
    // base is added, and 0 can stand for no table.
    return offset < 0 ? 0 : static_cast<UINT32>(VEK_BIOS_AREA + static_cast<UINT64>(offset));
}

// EntryPoint is required and is filled first. With both Buffer and Size null the call ends there
// successfully; with Size alone it reports the length through VEK_NOT_ENOUGH_SPACE; with both it
// copies the structures.
VEK_STATUS VekGetSmbiosTables(UINT8 *EntryPoint, UINT8 *Buffer, UINT32 *Size) {
    const UINT32 entry_address = _VekFindSmbiosStructureTable();
    if (entry_address == 0) return VEK_NOT_IMPLEMENTED;
    if (EntryPoint == nullptr) return VEK_INVALID_PARAMETER;
    if (!ReadPhysical(entry_address, EntryPoint, VekFw::Smbios.Bytes)) return VEK_NOT_IMPLEMENTED;
    const UINT32 length = static_cast<UINT32>(Field(EntryPoint, VekFw::SmbiosStructureTableLength));
    if (Buffer == nullptr && Size == nullptr) return VEK_SUCCESS;
    if (Buffer == nullptr) {
        *Size = length;
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    // The entry point has already been copied at this stage, so a caller that gets
    // VEK_NOT_ENOUGH_SPACE can still use it.
    if (*Size < length) {
        *Size = length;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // An empty structure table is a success with a size of 0, and no mapping of zero bytes is
    // attempted.
    if (length != 0) {
        PhysicalMapping table(Field(EntryPoint, VekFw::SmbiosStructureTableAddress), length);
        if (!table.ok()) return table.status();
        table.copy(0, Buffer, length);
    }
    *Size = length;
    return VEK_SUCCESS;
}

// ---- ACPI ---------------------------------------------------------------------------------------------------------

UINT32 _VekFindRsdPtrStructureTable(UINT64 Start) {
    constexpr UINT64 kLimit = 0x100000000ull;  // the root pointer's address is 32 bits
    // Keeps the whole searched area below 4 GB, so the end of the loop cannot overflow and the
    // cast of the address loses nothing.
    if (Start >= kLimit || kLimit - Start < VEK_BIOS_AREA_BYTES) return 0;
    for (UINT64 address = Start; address < Start + VEK_BIOS_AREA_BYTES; address += kStep) {
        UINT8 signature[8];
        // Each step is mapped separately, so a stretch that cannot be mapped is skipped and does
        // not end the search.
        if (!ReadPhysical(address, signature, sizeof signature)) continue;
        if (HasSignature(signature, VekFw::RsdPtr)) return static_cast<UINT32>(address);
    }
    return 0;
}

namespace {

// The root table's entries, found from the root pointer at `Start` or, failing that, the EFI one.
bool ReadRootTable(UINT64 Start, std::unique_ptr<UINT8[]> &Table, UINT32 &Entries, bool AsfWalk) {
    // Follows one root pointer to the root table and fills Table and Entries. It may fail after
    // changing either of them, so they count only when the result is true.
    auto from_root_pointer = [&](UINT32 RootPointer) {
        if (RootPointer == 0) return false;
        UINT8 pointer[VekFw::RsdPtr.Bytes];
        if (!ReadPhysical(RootPointer, pointer, sizeof pointer)) return false;
        const UINT32 rsdt = static_cast<UINT32>(Field(pointer, VekFw::RsdPtrRsdtAddress));
        VekMaskedDebugPrint(kLogMask, "the physical addres for RSD table is 0x%x\n", rsdt);
        UINT8 header[VekFw::Rsdt.Bytes];
        // Address 0 stands for a missing root table. The header is read on its own first, because
        // the full length is known only from it.
        if (rsdt == 0 || !ReadPhysical(rsdt, header, sizeof header) || !HasSignature(header, VekFw::Rsdt)) return false;
        const UINT32 length = static_cast<UINT32>(Field(header, VekFw::RsdtLength));
        if (length < VekFw::Rsdt.Bytes) return false;  // shorter than its own header
        // What follows the header is a list of 4-byte physical addresses: with a 36-byte header, a
        // length of 52 gives (52 - 36) / 4 = 4 entries. The length check above keeps this
        // subtraction from wrapping.
        Entries = (length - VekFw::Rsdt.Bytes) / 4;
        // AsfWalk selects the wording of this trace line and changes nothing in the search.
        VekMaskedDebugPrint(kLogMask, AsfWalk ? "max entries 0x%x\n" : "max entries in hex %x\n", Entries);
        Table.reset(new (std::nothrow) UINT8[length]());
        if (Table == nullptr) return false;
        return ReadPhysical(rsdt, Table.get(), length);
    };
    const UINT32 root_pointer = _VekFindRsdPtrStructureTable(Start);
    if (root_pointer != 0) {
        VekMaskedDebugPrint(kLogMask, "Rsdp entry found in SMBIOS table, address 0x%x!!\n", root_pointer);
        // A root pointer that leads to no readable root table is not final: the EFI one is tried
        // next.
        if (from_root_pointer(root_pointer)) return true;
    }
    // A result of 0 is turned down inside the lambda, so it needs no check here.
    return from_root_pointer(_VekFindEfiRsdPtrStructureTable());
}

UINT32 EntryAddress(const UINT8 *Table, UINT32 Entry) {
    UINT32 address = 0;
    // Copied byte by byte because an entry need not be aligned in the buffer. Entry must be below
    // the count that ReadRootTable returned.
    std::memcpy(&address, Table + VekFw::Rsdt.Bytes + 4 * Entry, sizeof address);
    return address;
}

}  // namespace

// Returns the physical address of the first ASF table, or 0. Length is optional and is written
// only on a match; it holds what the table says of itself, while only the bytes of the ASF layout
// were read.
UINT32 _VekGetAcpiAsfBaseAddress(UINT32 *Length, UINT64 Start) {
    std::unique_ptr<UINT8[]> table;
    UINT32 entries = 0;
    if (!ReadRootTable(Start, table, entries, true)) return 0;
    for (UINT32 entry = 0; entry < entries; ++entry) {
        const UINT32 address = EntryAddress(table.get(), entry);
        VekMaskedDebugPrint(kLogMask, "The physical address of Entry no. %d is %08x\n", static_cast<int>(entry), address);
        UINT8 header[VekFw::Asf.Bytes];
        // An entry that points to memory which cannot be mapped is passed over, so one bad address
        // does not hide the tables after it.
        if (!ReadPhysical(address, header, sizeof header)) continue;
        if (Field(header, {0, 4}) != 0) VekMaskedDebugPrint(kLogMask, "Some signature found\n");
        if (!HasSignature(header, VekFw::Asf)) {
            VekMaskedDebugPrint(kLogMask, "ASF signature doesnt match.\n");
            continue;
        }
        if (address != 0 && Length != nullptr) *Length = static_cast<UINT32>(Field(header, VekFw::AsfLength));
        return address;
    }
    return 0;
}

// Region is written only when TRUE is returned. The first usable MCFG table wins, and of that
// table just the first configuration region is read.
BOOLEAN _VekFindAcpiMcfgRegion(UINT64 Start, VEK_MCFG_REGION *Region) {
    std::unique_ptr<UINT8[]> table;
    UINT32 entries = 0;
    if (Region == nullptr || !ReadRootTable(Start, table, entries, false)) return FALSE;
    for (UINT32 entry = 0; entry < entries; ++entry) {
        const UINT32 address = EntryAddress(table.get(), entry);
        VekMaskedDebugPrint(kLogMask, "The physical address of Entry no. %d is 0x%08x\n", static_cast<int>(entry),
                            address);
        UINT8 mcfg[VekFw::Mcfg.Bytes];
        // Four bytes are enough to rule out other tables, which may be shorter than the MCFG
        // layout; the full layout is read once the signature fits.
        if (!ReadPhysical(address, mcfg, 4)) continue;
        if (Field(mcfg, {0, 4}) != 0) VekMaskedDebugPrint(kLogMask, "Some signature found\n");
        if (!HasSignature(mcfg, VekFw::Mcfg) || !ReadPhysical(address, mcfg, sizeof mcfg)) continue;
        // A table without one whole configuration region, or a region the 32-bit address cannot reach.
        if (Field(mcfg, VekFw::McfgLength) < VekFw::Mcfg.Bytes) continue;
        const UINT64 base = Field(mcfg, VekFw::McfgBaseAddress);
        // A base of 0 is no region. Bases above 4 GB are skipped because the functions using this
        // one hand out 32-bit addresses.
        if (base == 0 || base > 0xFFFFFFFFull) continue;
        Region->BaseAddress = base;
        Region->Segment = static_cast<UINT16>(Field(mcfg, VekFw::McfgSegment));
        Region->StartBus = static_cast<UINT8>(Field(mcfg, VekFw::McfgStartBus));
        Region->EndBus = static_cast<UINT8>(Field(mcfg, VekFw::McfgEndBus));
        return TRUE;
    }
    return FALSE;
}

// The cast loses nothing, since the search has already turned down bases above 32 bits; 0 means
// that no region was found.
UINT32 _VekGetAcpiMcfgBaseAddress(UINT64 Start) {
    VEK_MCFG_REGION region{};
    return _VekFindAcpiMcfgRegion(Start, &region) ? static_cast<UINT32>(region.BaseAddress) : 0;
}

VEK_STATUS VekTestBiosAcpi() {
    // This check looks in the BIOS area alone, so a machine that offers its root pointer only
    // through EFI ends here.
    if (_VekFindRsdPtrStructureTable(VEK_BIOS_AREA) == 0) return VEK_RSDP_BIOS_TABLE_WAS_NOT_FOUND;
    UINT32 length = 0;
    return _VekGetAcpiAsfBaseAddress(&length, VEK_BIOS_AREA) != 0 ? VEK_SUCCESS : VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND;
}

VEK_STATUS VekTestBiosPciE() {
    if (_VekFindRsdPtrStructureTable(VEK_BIOS_AREA) == 0) return VEK_RSDP_BIOS_TABLE_WAS_NOT_FOUND;
    // Searches memory on each call and neither reads nor fills the stored region.
    if (_VekGetAcpiMcfgBaseAddress(VEK_BIOS_AREA) != 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(kLogMask, "Mcfg table not found\n");
    return VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND;
}

// Answers from the globals after the first success. A failure is not stored, so each later call
// repeats the search until one succeeds.
VEK_STATUS _VekGetPciExpressRegion(VEK_MCFG_REGION *Region) {
    if (Region == nullptr) return VEK_INVALID_PARAMETER;
    if (Global_AcpiMcfgBaseAddrValid) {
        VekMaskedDebugPrint(kLogMask, "Mcfg ACPI table Base Address was already found = %X\n", Global_AcpiMcfgBaseAddress);
        // The search here never stores a base of 0, but the globals are visible elsewhere, so a
        // zero base still counts as no table.
        if (Global_AcpiMcfgBaseAddress == 0) return VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND;
        *Region = Global_AcpiMcfgRegion;
        return VEK_SUCCESS;
    }
    VEK_MCFG_REGION region{};
    if (!_VekFindAcpiMcfgRegion(VEK_BIOS_AREA, &region)) {
        VekMaskedDebugPrint(kLogMask, "Mcfg ACPI table not found\n");
        return VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND;
    }
    Global_AcpiMcfgRegion = region;
    Global_AcpiMcfgBaseAddress = static_cast<UINT32>(region.BaseAddress);
    // Set after the values it vouches for.
    Global_AcpiMcfgBaseAddrValid = TRUE;
    VekMaskedDebugPrint(kLogMask, "Mcfg ACPI table Base Address = %X\n", Global_AcpiMcfgBaseAddress);
    *Region = region;
    return VEK_SUCCESS;
}

VEK_STATUS _VekGetPciExpressBaseAddress(UINT32 Location, void *, UINT32 *Address) {
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    VEK_MCFG_REGION region{};
    const VEK_STATUS status = _VekGetPciExpressRegion(&region);
    if (status != VEK_SUCCESS) return status;
    // Location packs the bus into bits 0 to 7, the device into 8 to 12, the function into 13 to 15
    // and the segment into 24 to 31. For example, 0x2302 is bus 2, device 3, function 1 in segment
    // 0.
    const UINT32 bus = Location & 0xFF, device = (Location >> 8) & 0x1F, function = (Location >> 13) & 0x7;
    const UINT32 segment = Location >> 24;
    // Only the region's own segment and buses are reachable through it.
    if (segment != region.Segment || bus < region.StartBus || bus > region.EndBus) return VEK_INVALID_PARAMETER;
    // Each function has 4 KB of configuration space. Bus 2, device 3, function 1 gives 0x200000 +
    // 0x18000 + 0x1000 = 0x219000, so a base of 0xE0000000 leads to 0xE0219000. The bus number
    // goes in whole and is not counted from StartBus.
    const UINT64 address = region.BaseAddress + (UINT64{bus} << 20 | UINT64{device} << 15 | UINT64{function} << 12);
    if (address > 0xFFFFFFFFull) return VEK_INVALID_PARAMETER;
    *Address = static_cast<UINT32>(address);
    VekMaskedDebugPrint(kLogMask, "PCI-E Base Address for current adapter = %X\n", *Address);
    return VEK_SUCCESS;
}

// ---- iSCSI boot firmware table ------------------------------------------------------------------------------

INT64 _VekFindIbftInRange(VEK_MEMORY_READER Read, void *Context, UINT32 Length) {
    // The length check also keeps the unsigned subtraction in the loop condition from wrapping.
    if (Read == nullptr || Length < VekFw::Ibft.Bytes) return -1;  // no whole table fits
    constexpr UINT32 kHeaderBytes = 48;
    for (UINT64 offset = 0; offset < Length - VekFw::Ibft.Bytes; offset += kStep) {
        UINT8 header[kHeaderBytes] = {};
        // Reads four bytes at first and the longer header only after the signature fits, as most
        // steps hold something else.
        if (!Read(Context, offset, header, 4) || !HasSignature(header, VekFw::Ibft)) continue;
        VekMaskedDebugPrint(kIscsiLogMask, "Found a match for the table's signature. Checking for VELOK OEM ID\n");
        if (!Read(Context, offset, header, kHeaderBytes)) continue;
        // Compares the text without its terminating zero, so the field may hold more characters
        // after it. A table with another OEM ID is passed over and the search goes on.
        if (std::memcmp(header + VekFw::IbftOemId.Offset, VekFw::IbftOurOemId, sizeof VekFw::IbftOurOemId - 1) == 0) {
            VekMaskedDebugPrint(kIscsiLogMask, "OEM ID Matched. Returning address of the table.\n");
            return static_cast<INT64>(offset);
        }
        // The field has a fixed width and need not end in a zero, so the length is given to the
        // format.
        VekMaskedDebugPrint(kIscsiLogMask, "OEM ID did not match (%.*s)\n", static_cast<int>(VekFw::IbftOemTableId.Bytes),
                            reinterpret_cast<const CHAR *>(header + VekFw::IbftOemTableId.Offset));
    }
    return -1;
}

BOOLEAN _VekIbftNamesLocation(const UINT8 *Table, const VEK_DEVICE_LOCATION *Location) {
    if (Table == nullptr || Location == nullptr) return FALSE;
    int nic = 1;
    for (VEK_FW_FIELD_LAYOUT field : {VekFw::IbftNic1Location, VekFw::IbftNic2Location}) {
        const UINT32 word = static_cast<UINT32>(Field(Table, field));
        // The location word has the bus above bit 7, the device in bits 3 to 7 and the function in
        // bits 0 to 2: 0x0319 is bus 3, device 3, function 1.
        const UINT32 bus = word >> 8, device = (word >> 3) & 0x1F, function = word & 0x7;
        VekMaskedDebugPrint(kIscsiLogMask, "Testing against nic %d @ b/d/f = %d/%d/%d\n", nic++, static_cast<int>(bus),
                            static_cast<int>(device), static_cast<int>(function));
        if (bus == Location->Pci.Bus && device == Location->Pci.Device && function == Location->Pci.Function) {
            return TRUE;
        }
    }
    return FALSE;
}

UINT32 _VekScanMemoryForIscsiTable(UINT64 Start, UINT32 Length) {
    PhysicalMapping range(Start, Length);
    if (!range.ok()) return 0;
    // The search knows memory only through this callback. The lambda captures nothing and gets the
    // mapping through Context, and copy refuses reads that go past its end.
    auto read = [](void *Context, UINT64 Offset, void *Buffer, UINT32 Count) {
        return static_cast<const PhysicalMapping *>(Context)->copy(Offset, Buffer, Count);
    };
    const INT64 offset = _VekFindIbftInRange(read, &range, Length);
    return offset < 0 ? 0 : static_cast<UINT32>(Start + static_cast<UINT64>(offset));
}

UINT32 _VekFindIscsiIbftTable() {
    constexpr UINT64 kScanEnd = 0xFFE29;
    UINT32 chunk = 0x60000;
    bool mappable = false;
    // Halves the chunk until a mapping of that size succeeds. Starting from 0x60000, the tenth and
    // last trial asks for 0x300 bytes, which is still a multiple of the 16-byte step.
    for (UINT32 trial = 0; trial < 10 && chunk != 0; ++trial) {
        // Only a probe: it is released at the end of each round, and the scan makes its own
        // mappings.
        PhysicalMapping probe(VEK_LOW_MEMORY, chunk);
        if (probe.ok()) {
            mappable = true;
            break;
        }
        chunk /= 2;
    }
    VekMaskedDebugPrint(kIscsiLogMask, "Scanning low mem for iBFT table in %d byte chunks\n", static_cast<int>(chunk));
    if (!mappable) {
        VekMaskedDebugPrint(kIscsiLogMask, "VekMmapFailed, cannot look for iSCSI table\n");
        return 0;
    }
    for (UINT64 start = VEK_LOW_MEMORY;; start += chunk) {
        const UINT32 found = _VekScanMemoryForIscsiTable(start, chunk);
        if (found != 0) {
            VekMaskedDebugPrint(kIscsiLogMask, "Found iSCSI table at address 0x%08x\n", found);
            return found;
        }
        // Tested after the chunk was scanned, so the chunk that reaches past the end is still
        // covered. A chunk that cannot be mapped gives 0 as well, and the scan moves on.
        if (start + chunk > kScanEnd) break;
    }
    return 0;
}

BOOLEAN VekIsAdapterIscsiBoot(const VEK_DEVICE_LOCATION *Location) {
    std::unique_ptr<UINT8[]> table(new (std::nothrow) UINT8[VekFw::Ibft.Bytes]());
    if (table == nullptr || Location == nullptr) return FALSE;
    VekMaskedDebugPrint(kIscsiLogMask, "Testing adapter for iSCSI boot\n");
    BOOLEAN found = FALSE;
    const UINT32 address = _VekFindIscsiIbftTable();
    if (address != 0) {
        VekMaskedDebugPrint(kIscsiLogMask, "Table was found. Comparing bus/dev/funcs.\n");
        // The scan returned an address and released its mapping, so the table is mapped again to
        // copy it.
        if (ReadPhysical(address, table.get(), VekFw::Ibft.Bytes)) found = _VekIbftNamesLocation(table.get(), Location);
    }
    // Found means here that the table names this adapter; a table that names others is also logged
    // as not found.
    VekMaskedDebugPrint(kIscsiLogMask, "iSCSI table was %s\n", found ? "Found" : "Not Found");
    return found;
}
