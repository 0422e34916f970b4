// Adapter module 1, the fast-ethernet family: its device test, chipset table and lookup table.
#pragma once

#include "vekidentity.h"
#include "vekmodules.h"

typedef struct _FENN_UKB_LOOKUP_TABLE_ENTRY {
    UINT16 VendorId;
    UINT16 DeviceId;
    UINT32 UkbVersion;  // 0: a discrete controller; 2 to 7: built into a chipset of that generation
} FENN_UKB_LOOKUP_TABLE_ENTRY;

inline constexpr UINT32 VEK_MODULE1_CHIPSET_ROWS = 41;
extern const FENN_UKB_LOOKUP_TABLE_ENTRY Global_FENNUkbLookupTable[VEK_MODULE1_CHIPSET_ROWS];
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module1AdapterLookupTable[];
extern const UINT32 Global_Module1AdapterLookupTableRows;

// The row of a device id (the first with that id), or FALSE with *Row left as it was.
BOOLEAN _VekCoskLookupDeviceIdInfo(UINT16 DeviceId, FENN_UKB_LOOKUP_TABLE_ENTRY *Row);
BOOLEAN VekIsZel100Device(PCI_DEVICE *Header);
// The family initialiser.
VEK_STATUS _VekCoskInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
