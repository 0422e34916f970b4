// Firmware tables in physical memory: the PCI interrupt routing table, the SMBIOS entry point, the ACPI
// root pointer and root table with the ASF and MCFG tables, and the iSCSI boot firmware table. Each search
// maps physical memory and copies out of the mapping; nothing is read outside what was mapped.
#pragma once

#include "vekdevice.h"

// ---- Table layouts (src/vekfwtables.def) ------------------------------------------------------------------

struct VEK_FW_TABLE_LAYOUT {
    const CHAR *Signature;
    UINT32 SignatureLength;
    UINT32 Bytes;  // how much of the table the library reads
};
struct VEK_FW_FIELD_LAYOUT {
    UINT32 Offset;
    UINT32 Bytes;
};

namespace VekFw {
#define VEK_FW_TABLE(Id, Text, TextLength, Read) inline constexpr VEK_FW_TABLE_LAYOUT Id{Text, TextLength, Read};
#define VEK_FW_FIELD(Table, Field, At, Size) inline constexpr VEK_FW_FIELD_LAYOUT Table##Field{At, Size};
#include "vekfwtables.def"
#undef VEK_FW_TABLE
#undef VEK_FW_FIELD

// Every field lies inside the bytes read of its table.
#define VEK_FW_TABLE(Id, Text, TextLength, Read) static_assert(sizeof(Text) - 1 == TextLength && TextLength <= Read);
#define VEK_FW_FIELD(Table, Field, At, Size) static_assert(At + Size <= Table.Bytes);
#include "vekfwtables.def"
#undef VEK_FW_TABLE
#undef VEK_FW_FIELD

// The OEM id an iSCSI boot table must carry (its first 5 bytes are compared).
inline constexpr CHAR IbftOurOemId[] = "VELOK";
}  // namespace VekFw

// Physical addresses the searches start from.
inline constexpr UINT64 VEK_BIOS_AREA = 0xE0000;
inline constexpr UINT32 VEK_BIOS_AREA_BYTES = 0x20000;
inline constexpr UINT64 VEK_LOW_MEMORY = 0xA0000;

// ---- Process-wide state ---------------------------------------------------------------------------------

// The memory-mapped configuration region of the first MCFG entry.
typedef struct _VEK_MCFG_REGION {
    UINT64 BaseAddress;
    UINT16 Segment;
    UINT8 StartBus;
    UINT8 EndBus;
} VEK_MCFG_REGION;

extern UINT32 Global_AcpiMcfgBaseAddress;
extern BOOLEAN Global_AcpiMcfgBaseAddrValid;
extern VEK_MCFG_REGION Global_AcpiMcfgRegion;
// Start-up: forgets the cached region.
void _VekClearFirmwareTables();

// ---- Searches ---------------------------------------------------------------------------------------------

UINT32 _VekReadMemoryAddress32(void *Mapped);
// `Mapped` is a mapping of the 128 KB at 0xE0000; the table's address inside it, or NULL.
void *_VekFindIrqRoutingTable(void *Mapped);
VEK_STATUS VekGetPciIrqRoutingTable(UINT8 *Buffer, UINT32 *Size);
UINT32 _VekFindSmbiosStructureTable();
// `EntryPoint` receives the 31-byte SMBIOS entry point.
VEK_STATUS VekGetSmbiosTables(UINT8 *EntryPoint, UINT8 *Buffer, UINT32 *Size);
UINT32 _VekFindRsdPtrStructureTable(UINT64 Start);
UINT32 _VekGetAcpiAsfBaseAddress(UINT32 *Length, UINT64 Start);
// The base of the first MCFG region (0 when there is none or it lies above 4 GB).
UINT32 _VekGetAcpiMcfgBaseAddress(UINT64 Start);
// The first MCFG region; FALSE when there is none usable.
BOOLEAN _VekFindAcpiMcfgRegion(UINT64 Start, VEK_MCFG_REGION *Region);
VEK_STATUS VekTestBiosAcpi();
VEK_STATUS VekTestBiosPciE();
// The region, from the cache or a search that fills it; 0xC5DA1002 when there is none.
VEK_STATUS _VekGetPciExpressRegion(VEK_MCFG_REGION *Region);
// `Location` is the first 32 bits of a location (bus bits 0-7, device 8-12, function 13-15, segment
// 24-31); a location outside the region gives 1.
VEK_STATUS _VekGetPciExpressBaseAddress(UINT32 Location, void *Reserved, UINT32 *Address);

// ---- iSCSI boot firmware table ---------------------------------------------------------------------------

// Copies `Count` bytes at `Offset` of a mapped range; false when they do not lie inside it.
typedef bool (*VEK_MEMORY_READER)(void *Context, UINT64 Offset, void *Buffer, UINT32 Count);
// The offset of the first table with our OEM id in a range of `Length` bytes, or -1. Shared by the
// library's search and the operating-system layer's own check.
INT64 _VekFindIbftInRange(VEK_MEMORY_READER Read, void *Context, UINT32 Length);
// The table (its first VekFw::Ibft.Bytes bytes) names the location as its first or second NIC.
BOOLEAN _VekIbftNamesLocation(const UINT8 *Table, const VEK_DEVICE_LOCATION *Location);
UINT32 _VekScanMemoryForIscsiTable(UINT64 Start, UINT32 Length);
UINT32 _VekFindIscsiIbftTable();
BOOLEAN VekIsAdapterIscsiBoot(const VEK_DEVICE_LOCATION *Location);
