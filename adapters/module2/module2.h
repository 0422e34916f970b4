// Adapter module 2, the first 10 Gb family: its device test and lookup table.
#pragma once

#include "vekidentity.h"
#include "vekmodules.h"

inline constexpr UINT32 VEK_MODULE2_DEVICE_COUNT = 4;
extern const UINT16 Global_Module2DeviceIds[VEK_MODULE2_DEVICE_COUNT];
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module2AdapterLookupTable[];
extern const UINT32 Global_Module2AdapterLookupTableRows;

BOOLEAN VekIsZel10GbeDevice(PCI_DEVICE *Header);
// The family initialiser.
VEK_STATUS _VekDurmInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
