// Adapter module 4, the controllers of PCI vendor 0x1678: the device test and lookup table.
#pragma once

#include "vekidentity.h"
#include "vekmodules.h"

inline constexpr UINT16 VEK_MODULE4_VENDOR = 0x1678;
inline constexpr UINT16 VEK_MODULE4_FIRST_DEVICE = 0x4401;
inline constexpr UINT16 VEK_MODULE4_SECOND_DEVICE = 0x4402;
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module4AdapterLookupTable[];
extern const UINT32 Global_Module4AdapterLookupTableRows;

// 0x40001 for the module's vendor and one of its two devices, else 0.
VEK_MAC_TYPE _VekHelnGetMacTypeFromVendorInfo(const VEK_ADAPTER_VENDOR_INFO *VendorInfo);
BOOLEAN _VekIsZelHelnDevice(PCI_DEVICE *Header);
// The family initialiser.
VEK_STATUS _VekHelnInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
