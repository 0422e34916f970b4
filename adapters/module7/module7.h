// Adapter module 7, the 100 Gb family: its device test and lookup table.
#pragma once

#include "vekidentity.h"
#include "vekmodules.h"

inline constexpr UINT16 VEK_MODULE7_VENDOR = 0xC41A;
inline constexpr UINT16 VEK_MODULE7_DEVICE = 0xF701;
inline constexpr VEK_MAC_TYPE VEK_MODULE7_MAC_TYPE = 0x70001;
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module7AdapterLookupTable[];
extern const UINT32 Global_Module7AdapterLookupTableRows;

// 0x70001 for the family's device id under the maker's vendor id, else 0.
VEK_MAC_TYPE _VekLumoGetMacTypeFromPci(PCI_DEVICE *Header);
BOOLEAN _VekIsZelLumoDevice(PCI_DEVICE *Header);
// The family initialiser.
VEK_STATUS _VekLumoInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
