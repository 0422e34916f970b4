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
// Bytes of configuration space held by each entry: 4096, or 256 for a function without the extended space.
extern UINT32 Global_PciExpConfigStoreBytes[VEK_PCI_EXP_CONFIG_STORE_SIZE];

// Locations saved while a slot is powered off, in the order they were saved.
inline constexpr UINT32 VEK_SAVED_DEVICE_LOCATIONS_SIZE = 32;
extern VEK_DEVICE_LOCATION Global_SavedDeviceLocations[VEK_SAVED_DEVICE_LOCATIONS_SIZE];
extern UINT32 Global_SavedDeviceLocationMaxIndex;

BOOLEAN _VekIsMultiFunctionDevice(VEK_DEVICE_LOCATION Location);
// The entry holding the location's saved configuration (IsNew FALSE), else the first free one (IsNew TRUE);
// -1 when the store is full.
INT32 _VekFindStorageForConfigSpace(VEK_DEVICE_LOCATION Location, BOOLEAN *IsNew);
VEK_STATUS _VekStoreConfigSpace(VEK_DEVICE_LOCATION Location);
VEK_STATUS _VekRestoreConfigSpace(VEK_DEVICE_LOCATION Location);

// Start-up: forgets the device-id substitutions, the saved configuration spaces and the saved locations.
void _VekClearPciTables();

// ---- PCI Express enumeration of segment 0 ----------------------------------------------------------------

UINT16 _VekReadPciExDeviceCount();
// Fills at most `*Count` locations; `*Count` receives the number filled.
VEK_STATUS _VekReadPciExDevice(VEK_DEVICE_LOCATION *Locations, UINT16 *Count);
// `Locations` NULL: the count is stored and the result is 0xC5DA0002; otherwise `*Count` is the room on
// entry and the number filled on return.
VEK_STATUS VekScanPciExBus(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);

// ---- Bridges and slots ---------------------------------------------------------------------------------------

// The first 28 bytes of a PCI Express capability: the part that describes a port and its slot.
typedef struct _VEK_PCI_EXP_CAP_REG_SET {
    UINT8 CapabilityId;
    UINT8 NextPointer;
    UINT16 Capabilities;
    UINT32 DeviceCapabilities;
    UINT16 DeviceControl;
    UINT16 DeviceStatus;
    UINT32 LinkCapabilities;
    UINT16 LinkControl;
    UINT16 LinkStatus;
    UINT32 SlotCapabilities;
    UINT16 SlotControl;
    UINT16 SlotStatus;
} VEK_PCI_EXP_CAP_REG_SET;
static_assert(sizeof(VEK_PCI_EXP_CAP_REG_SET) == 28);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, Capabilities) == 2);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, DeviceCapabilities) == 4);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, DeviceControl) == 8);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, DeviceStatus) == 10);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, LinkCapabilities) == 12);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, LinkControl) == 16);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, LinkStatus) == 18);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, SlotCapabilities) == 20);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, SlotControl) == 24);
static_assert(offsetof(VEK_PCI_EXP_CAP_REG_SET, SlotStatus) == 26);

// Bits of the register set.
inline constexpr UINT32 VEK_SLOT_CAP_POWER_CONTROLLER = 1u << 1;
inline constexpr UINT32 VEK_SLOT_CAP_POWER_INDICATOR = 1u << 4;
inline constexpr UINT32 VEK_SLOT_CAP_HOT_PLUG_CAPABLE = 1u << 6;
inline constexpr UINT32 VEK_SLOT_CAP_PHYSICAL_SLOT_SHIFT = 19;
inline constexpr UINT16 VEK_SLOT_CTRL_HOT_PLUG_INTERRUPT = 1u << 5;
inline constexpr UINT16 VEK_SLOT_CTRL_POWER_INDICATOR_MASK = 3u << 8;
inline constexpr UINT16 VEK_SLOT_CTRL_POWER_INDICATOR_BLINK = 2u << 8;
inline constexpr UINT16 VEK_SLOT_CTRL_POWER_INDICATOR_OFF = 3u << 8;
inline constexpr UINT16 VEK_SLOT_CTRL_POWER_OFF = 1u << 10;
inline constexpr UINT16 VEK_SLOT_STATUS_PRESENCE_DETECT = 1u << 6;
inline constexpr UINT16 VEK_DEVICE_CTRL_PAYLOAD_MASK = 7u << 5;
// Upward walks end after this many bridges.
inline constexpr UINT32 VEK_MAX_BRIDGE_LEVELS = 256;

VEK_STATUS VekGetPciExpParentBridge(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Parent);
// `Bridge` receives 2 bytes: the bridge's bus and its device (bits 0-4) and function (bits 5-7).
VEK_STATUS VekFindVirtualBridgeAssociatedWithTheSlot(const VEK_DEVICE_LOCATION *Location, UINT8 *Bridge);
// `Bridge` receives the bridge's bus in bits 0-7 and its device and function in bits 8-15.
VEK_STATUS VekGetPciExpCapRegSetOfVBridge(const VEK_DEVICE_LOCATION *Location, BOOLEAN SkipCheck,
                                          VEK_PCI_EXP_CAP_REG_SET *RegisterSet, UINT32 *Bridge,
                                          UINT32 *CapabilityOffset);
VEK_STATUS FindHotPlugDevice(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Bridge,
                             VEK_PCI_EXP_CAP_REG_SET *RegisterSet, UINT32 *CapabilityOffset, BOOLEAN Store);
VEK_STATUS VekInitHotPlug(VEK_DEVICE_LOCATION Bridge);
VEK_STATUS VekPowerOffSlot(VEK_DEVICE_LOCATION Location, BOOLEAN Store);
VEK_STATUS VekPowerOnSlot(VEK_DEVICE_LOCATION Location, BOOLEAN Restore);
BOOLEAN VekIsHotplugCapable(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Bridge);
BOOLEAN VekIsCardPresent(const VEK_DEVICE_LOCATION *Location);
UINT32 VekGetPhysicalSlotNumber(const VEK_DEVICE_LOCATION *Location);
VEK_STATUS VekFlashSlotLeds(const VEK_DEVICE_LOCATION *Location);
VEK_STATUS _VekInitializePciExConfig(const VEK_DEVICE_LOCATION *Location);

// ---- The memory-mapped configuration region --------------------------------------------------------------

VEK_STATUS VekGetPciExpressBaseAddress(UINT32 *Address);
VEK_STATUS _VekGenericReadPciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                           UINT8 *Buffer);
VEK_STATUS _VekGenericWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                            const UINT8 *Buffer);
VEK_STATUS _VekGenericReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS _VekGenericWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value);
