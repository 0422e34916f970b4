// Adapter module 6, the switch-host-interface family: its device test and lookup table.
#pragma once

#include "vekidentity.h"
#include "vekmodules.h"

inline constexpr VEK_MAC_TYPE VEK_MODULE6_PF_MAC_TYPE = 0x60001;
inline constexpr VEK_MAC_TYPE VEK_MODULE6_VF_MAC_TYPE = 0x60002;
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module6AdapterLookupTable[];
extern const UINT32 Global_Module6AdapterLookupTableRows;

// The family's MAC type of the ids in a header: physical function, virtual function, or 0.
VEK_MAC_TYPE _VekVadreGetMacTypeFromPci(PCI_DEVICE *Header);
BOOLEAN _VekIsZelVadreDevice(PCI_DEVICE *Header);
// The family initialiser.
VEK_STATUS _VekVadreInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                      UINT32 InitFlags);
