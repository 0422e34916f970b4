// Adapter identity: product names from the modules' lookup tables, PHY layer names, and the per-adapter
// calls of control, identity and events that read no slot of the operations table.
#pragma once

#include <cstddef>

#include "vekadapter.h"
#include "vekdevice.h"
#include "vektypes.h"

// ---- Lookup tables of product names ----------------------------------------------------------------------

// One row: the ids it matches (0xFFFF and 0xFF match any), the product name and a family text. The last row
// of every table is its catch-all.
typedef struct _ADAPTER_NAME_LOOKUP_TABLE_ENTRY {
    UINT16 Vendor;
    UINT16 Device;
    UINT16 SubVendor;  // 0xFFFF: any
    UINT16 SubDevice;  // 0xFFFF: any
    UINT8 Revision;    // 0xFF: any
    UINT8 HeaderType;  // 0xFF: any; not compared
    UINT8 ServerBitEeprom;
    const CHAR *AdapterName;
    const CHAR *MacTypeString;
} ADAPTER_NAME_LOOKUP_TABLE_ENTRY;
static_assert(sizeof(ADAPTER_NAME_LOOKUP_TABLE_ENTRY) == 32);
static_assert(offsetof(ADAPTER_NAME_LOOKUP_TABLE_ENTRY, Revision) == 8);
static_assert(offsetof(ADAPTER_NAME_LOOKUP_TABLE_ENTRY, ServerBitEeprom) == 10);
static_assert(offsetof(ADAPTER_NAME_LOOKUP_TABLE_ENTRY, AdapterName) == 16);
static_assert(offsetof(ADAPTER_NAME_LOOKUP_TABLE_ENTRY, MacTypeString) == 24);

inline constexpr UINT16 VEK_ANY_ID = 0xFFFF;
inline constexpr UINT8 VEK_ANY_REVISION = 0xFF;

// A catch-all row: it matches whatever subsystem and revision a device has, and it carries a name, which the
// lookup hands out for every device that no earlier row names.
constexpr bool _VekIsNamedCatchAllRow(const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &Row) {
    return Row.SubVendor == VEK_ANY_ID && Row.SubDevice == VEK_ANY_ID && Row.Revision == VEK_ANY_REVISION &&
           Row.AdapterName != nullptr && Row.AdapterName[0] != '\0';
}

// A lookup table as the branding calls take it: only a table whose last row is a named catch-all compiles.
template <const auto &Table>
struct VEK_LOOKUP_TABLE {
    static constexpr UINT32 Count = static_cast<UINT32>(sizeof(Table) / sizeof(Table[0]));
    static_assert(Count >= 1, "a lookup table needs its catch-all row");
    static_assert(_VekIsNamedCatchAllRow(Table[Count - 1]), "the last row of a lookup table must be a named catch-all");
    static const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Rows() { return Table; }
};

// The name of the first matching row, or the last row's; *NameLength its length. Count is at least 1.
const CHAR *_VekLookupBrandingString(const VEK_ADAPTER_VENDOR_INFO *Ids, UINT32 *NameLength,
                                     const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Count);
// The ids of a location (device record or configuration header) looked up in a table and copied.
VEK_STATUS _VekGetDeviceBrandingStringFromModuleTable(VEK_DEVICE_LOCATION *Location, CHAR *Buffer, UINT32 *Length,
                                                      const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Count);
// The ids given looked up in a table and copied.
VEK_STATUS _VekGetDeviceBrandingStringFromVendorInfoTable(const VEK_ADAPTER_VENDOR_INFO *Ids, CHAR *Buffer,
                                                          UINT32 *Length, const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table,
                                                          UINT32 Count);

// The same over a checked table.
template <const auto &Table>
VEK_STATUS _VekBrandingFromTable(VEK_DEVICE_LOCATION *Location, CHAR *Buffer, UINT32 *Length) {
    using Checked = VEK_LOOKUP_TABLE<Table>;
    return _VekGetDeviceBrandingStringFromModuleTable(Location, Buffer, Length, Checked::Rows(), Checked::Count);
}
template <const auto &Table>
VEK_STATUS _VekBrandingFromVendorInfoTable(const VEK_ADAPTER_VENDOR_INFO *Ids, CHAR *Buffer, UINT32 *Length) {
    using Checked = VEK_LOOKUP_TABLE<Table>;
    return _VekGetDeviceBrandingStringFromVendorInfoTable(Ids, Buffer, Length, Checked::Rows(), Checked::Count);
}

// The copy rule of every name the library hands out: the buffer (*Length bytes on entry) receives as much of
// the name as fits with its terminator, always terminated when it has room for one; *Length receives the
// name's length. 0xC5DA0002 when the name and its terminator did not fit, else 0.
VEK_STATUS _VekCopyName(const CHAR *Name, CHAR *Buffer, UINT32 *Length);

// The core's own table.
inline constexpr UINT32 VEK_GENERIC_LOOKUP_TABLE_ROWS = 6;
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_GenericAdapterLookupTable[VEK_GENERIC_LOOKUP_TABLE_ROWS];

VEK_STATUS VekGetDeviceBrandingString(VEK_DEVICE_LOCATION *Location, CHAR *Buffer, UINT32 *Length);
VEK_STATUS VekGetDeviceBrandingStringFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *Ids, CHAR *Buffer, UINT32 *Length);
VEK_STATUS VekGetPciDeviceBrandingString(PCI_DEVICE *Header, CHAR *Buffer, UINT32 *Length);
VEK_STATUS VekGetAdapterBrandingString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Length);
VEK_STATUS VekGetPhyLayerTypeString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Length);
// The name of one physical-layer type value ("None" for any value without a name of its own).
const CHAR *_VekPhyLayerTypeName(UINT32 Type);

// The ids and NVM bit of the one adapter whose product name depends on its NVM, and that name: the maker's
// quad-port m115 server adapter of the gigabit family (module 0's m115 device id), whose NVM word 3 has bit 11
// clear on the low-profile board.
inline constexpr VEK_ADAPTER_VENDOR_INFO VEK_NVM_BRANDED_IDS = {0xC41A, 0x2D5A, 0xC41A, 0x0001, 0};
inline constexpr UINT32 VEK_NVM_BRANDED_WORD = 3;
inline constexpr UINT16 VEK_NVM_BRANDED_BIT = 0x0800;
inline constexpr const CHAR *VEK_NVM_BRANDED_NAME = "Velok Gigabit M115 Quad Port Server Adapter (Low Profile)";

// ---- Control, identity and events without a slot -----------------------------------------------------------

VEK_STATUS VekRegisterEventCallback(VEK_ADAPTER_HANDLE Handle, VEK_EVENT_CALLBACK Callback, UINT32 Event,
                                    void *Context);
VEK_STATUS VekUnregisterEventCallback(VEK_ADAPTER_HANDLE Handle, UINT32 Event);
VEK_STATUS VekSetResetDelay(VEK_ADAPTER_HANDLE Handle, UINT32 Milliseconds);
VEK_STATUS VekGetAdapterLocation(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location);
VEK_STATUS VekGetVendorInformation(VEK_ADAPTER_HANDLE Handle, VEK_ADAPTER_VENDOR_INFO *VendorInfo);
VEK_MAC_TYPE VekGetMacType(VEK_ADAPTER_HANDLE Handle);
BOOLEAN VekIsSocDevice(VEK_ADAPTER_HANDLE Handle);
void *VekGetAdapterInterface(VEK_ADAPTER_HANDLE Handle);
void *VekGetAdapterAppContext(VEK_ADAPTER_HANDLE Handle);
void VekSetAdapterAppContext(VEK_ADAPTER_HANDLE Handle, void *Context);
VEK_STATUS VekGetVekInitFlags(VEK_ADAPTER_HANDLE Handle, UINT32 *Flags);
VEK_STATUS VekInitializeInterrupts(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekUninitializeInterrupts(VEK_ADAPTER_HANDLE Handle);
BOOLEAN VekHasInterruptOccurred(VEK_ADAPTER_HANDLE Handle);
void VekSetSkipFifoPartitionOnReset(VEK_ADAPTER_HANDLE Handle, BOOLEAN Skip);

// How many toggles the generic blinking makes: one per interval until the intervals cover the duration.
UINT64 _VekGenericBlinkToggles(UINT32 Seconds, UINT32 IntervalMs);

// MSI-X table memory: the index (in dwords) must lie inside the size the module reports.
VEK_STATUS VekReadMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS VekWriteMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value);

// ---- Utilities of the library ------------------------------------------------------------------------------

// A 16-byte hardware descriptor, two little-endian quadwords.
typedef struct _VEK_GENERIC_DESCRIPTOR {
    UINT64 LowPart;
    UINT64 HighPart;
} VEK_GENERIC_DESCRIPTOR;
static_assert(sizeof(VEK_GENERIC_DESCRIPTOR) == 16);

inline constexpr UINT32 VEK_EMBEDDED_DEVICE_COUNT = 5;
extern const UINT16 Global_EmbeddedDeviceIds[VEK_EMBEDDED_DEVICE_COUNT];
BOOLEAN VekIsEmbeddedDevice(PCI_DEVICE *Header);
BOOLEAN VekIsAsfDevice();
VEK_STATUS VekModifyPciDeviceStructure(PCI_DEVICE *Header, VEK_ADAPTER_VENDOR_INFO *Ids);
VEK_STATUS VekGetMultipleReceiveQueueConfig();
VEK_STATUS VekConfigureMultipleReceiveQueues();
void *_VekAllocateDeviceDmaMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Size, UINT32 Alignment,
                                  VEK_PHYSICAL_ADDRESS *Physical, const CHAR *File, UINT32 Line);
void _VekFreeDeviceDmaMemory(VEK_ADAPTER_HANDLE Handle, void *Virtual, const CHAR *File, UINT32 Line);
// A register of the adapter, read through VekReadMacRegister32; 0 when the read fails (the shared code of the
// adapter families reads every register through it).
UINT32 _VekReadMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
VEK_STATUS _VekSetUpCommandRegister(VEK_DEVICE_LOCATION *Location, BOOLEAN EnableIo);
void _VekStrUpper(CHAR *Text);
VEK_GENERIC_DESCRIPTOR *_VekSwapGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Descriptor);
void _VekDebugPrintDescriptor(const VEK_GENERIC_DESCRIPTOR *Descriptor, UINT32 Kind);

// ---- What the modules' entry points share --------------------------------------------------------------------

// A family's device test on the identity part of a configuration header.
typedef BOOLEAN (*VEK_FAMILY_DEVICE_TEST)(PCI_DEVICE *Header);
// The claim procedure: the ids of the location (from its device record for a location in the library's
// form, else from its first 16 configuration dwords) put to the family's test. NULL, or no memory: FALSE.
BOOLEAN _VekClaimLocation(VEK_DEVICE_LOCATION *Location, VEK_FAMILY_DEVICE_TEST Test);
// The same test on a header built from vendor information. NULL, or no memory: FALSE.
BOOLEAN _VekClaimVendorInfo(const VEK_ADAPTER_VENDOR_INFO *Ids, VEK_FAMILY_DEVICE_TEST Test);
// The MAC type read from the first 16 configuration dwords: *MacType 0 first; no memory gives 0xC5DA4002, a
// failing read its status, else *MacType = FromHeader (header) and 0.
VEK_STATUS _VekMacTypeFromConfiguration(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType,
                                        VEK_MAC_TYPE (*FromHeader)(PCI_DEVICE *Header));
