// PCI configuration access, capability search and the PCI bus scan, with the PCI Express configuration
// functions they share. With the kernel driver configuration dwords are driver requests and the bus is
// probed; in driverless mode the sysfs configuration files are read and written and the bus is listed.
#pragma once

#include "vekdevice.h"

// ---- Configuration dwords (dword index = byte offset / 4) --------------------------------------------

VEK_STATUS VekReadPciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS VekWritePciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
// Bit k of the mask selects byte k of the dword; the others read as 0 and are not written.
VEK_STATUS VekReadPciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask, UINT32 *Value);
VEK_STATUS VekWritePciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask, UINT32 Value);
VEK_STATUS _VekWritePciConfig16(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT16 Value);

// The operating-system back ends (driver requests or sysfs, by the process's driver mode).
VEK_STATUS _VekOSReadPciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS _VekOSWritePciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
VEK_STATUS _VekOSWritePciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                        UINT32 Value);
VEK_STATUS _VekOSReadPciConfig32Sysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS _VekOSWritePciConfig32Sysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
// Moves `Count` bytes at `ByteOffset` of the sysfs configuration file; the whole range must lie in it.
VEK_STATUS _VekOSReadPciConfigBytesSysfs(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 Count,
                                         UINT8 *Buffer);
VEK_STATUS _VekOSWritePciConfigBytesSysfs(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 Count,
                                          const UINT8 *Buffer);

// ---- Whole header --------------------------------------------------------------------------------------

VEK_STATUS _VekOSReadPciConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 DwordCount, UINT32 *Buffer);
VEK_STATUS _VekOSReadPciConfigSpaceSysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordCount, UINT32 *Buffer);
// Reads up to 64 dwords and applies the location's device-id substitution.
VEK_STATUS _VekFillPciConfigSpec(VEK_DEVICE_LOCATION Location, UINT32 *Buffer, UINT32 DwordCount);
VEK_STATUS VekGetPciDeviceInformation(VEK_DEVICE_LOCATION Location, PCI_DEVICE *Device, UINT32 DwordCount);

// ---- Extended (PCI Express) configuration space ----------------------------------------------------------

VEK_STATUS _VekOSReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS _VekOSWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
VEK_STATUS _VekOsReadPciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                      UINT8 *Buffer);
VEK_STATUS _VekOsWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                       UINT8 *Buffer);

VEK_STATUS VekReadPciExConfigspace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                   UINT8 *Buffer);
VEK_STATUS VekWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                    UINT8 *Buffer);
VEK_STATUS VekReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS VekWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
VEK_STATUS VekWritePciExConfig8(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 Value);
VEK_STATUS VekWritePciExConfig16(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT16 Value);
VEK_STATUS VekReadPciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                      UINT32 *Value);
VEK_STATUS VekWritePciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                       UINT32 Value);
VEK_STATUS VekGetPciExDeviceInformation(VEK_DEVICE_LOCATION Location, UINT32 *Dwords, UINT32 DwordCount);

// ---- Capabilities ----------------------------------------------------------------------------------------

// Searches a header already read; the address of the capability inside it, or NULL.
UINT8 *VekFindPciCapability(PCI_DEVICE *Header, UINT8 CapabilityId, UINT32 *Offset);
BOOLEAN VekHasPciCapability(const VEK_DEVICE_LOCATION *Location, UINT8 CapabilityId, UINT32 *Offset);
BOOLEAN VekIsPcixAdapter(const VEK_DEVICE_LOCATION *Location);
BOOLEAN VekIsPciExAdapter(const VEK_DEVICE_LOCATION *Location);
// The same searches over a configuration image (up to 4096 bytes) and over the live device.
UINT8 *VekFindPciExCapability(UINT8 *ConfigImage, UINT8 CapabilityId, UINT32 *Offset);
VEK_STATUS VekHasPciExCapability(const VEK_DEVICE_LOCATION *Location, UINT8 CapabilityId, UINT32 *Offset);

inline constexpr UINT8 PCI_CAPABILITY_ID_PCIX = 0x07;
inline constexpr UINT8 PCI_CAPABILITY_ID_PCI_EXPRESS = 0x10;

// ---- Bus scan ----------------------------------------------------------------------------------------------

// `Locations` NULL counts only; otherwise `*Count` is the room on entry and the number filled on return.
VEK_STATUS _VekReadPciDevice(VEK_DEVICE_LOCATION *Locations, UINT16 *Count);
UINT16 _VekReadPciDeviceCount();
VEK_STATUS _VekReadPciDeviceScanPci(VEK_DEVICE_LOCATION *Locations, UINT16 *Count);
VEK_STATUS _VekReadPciDeviceSysfs(VEK_DEVICE_LOCATION *Locations, UINT16 *Count);
VEK_STATUS VekScanPciBus(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
VEK_STATUS VekGetPciMaxFunction(const VEK_DEVICE_LOCATION *Location, UINT32 *MaxFunction);

// ---- Device enable and disable through sysfs (driverless mode) ------------------------------------------

VEK_STATUS _VekOsPciDeviceEnableSysfs(VEK_DEVICE_LOCATION Location);
VEK_STATUS _VekOsPciDeviceDisableSysfs(VEK_DEVICE_LOCATION Location);

// ---- PCI Express configuration store ---------------------------------------------------------------------

// A saved configuration space; an entry whose first dword is 0 is free.
typedef struct _VEK_PCI_EXP_CONFIG_STORE_ENTRY {
    VEK_DEVICE_LOCATION Location;
    UINT32 ConfigSpace[PCI_EXPRESS_CONFIG_DWORDS];
} VEK_PCI_EXP_CONFIG_STORE_ENTRY;
static_assert(sizeof(VEK_PCI_EXP_CONFIG_STORE_ENTRY) == 16 + 4096);
static_assert(offsetof(VEK_PCI_EXP_CONFIG_STORE_ENTRY, ConfigSpace) == 16);

inline constexpr UINT32 VEK_PCI_EXP_CONFIG_STORE_SIZE = 32;
extern VEK_PCI_EXP_CONFIG_STORE_ENTRY Global_PciExpConfigStore[VEK_PCI_EXP_CONFIG_STORE_SIZE];

// Start-up: forgets the device-id substitutions and the saved configuration spaces.
void _VekClearPciTables();
