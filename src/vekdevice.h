// Device locations, device records and the PCI configuration header, with the device-id substitutions.
//
// These layouts cross the kernel driver (locations inside request blocks) and are kept byte for byte; every
// size and offset is checked at compile time below.
#pragma once

#include <bit>
#include <cstddef>

#include "vektypes.h"

// ---- Device location ---------------------------------------------------------------------------------

// A plain PCI slot id: byte 0 bus, byte 1 device (bits 0-4) and function (bits 5-7), byte 3 segment.
typedef union _PCI_SLOT_ID {
    struct {
        UINT32 Bus : 8;
        UINT32 Device : 5;
        UINT32 Function : 3;
        UINT32 Dword : 6;
        UINT32 _Byte : 2;
        UINT32 Segment : 8;
    };
    UINT32 AsUint32;
} PCI_SLOT_ID;

typedef union _PCI_EXPRESS_SLOT_ID {
    struct {
        UINT32 Bus : 8;
        UINT32 Device : 5;
        UINT32 Function : 3;
        UINT32 Dword : 10;
        UINT32 _Byte : 2;
        UINT32 Reserved : 4;
    };
    UINT32 AsUint32;
} PCI_EXPRESS_SLOT_ID;

// A virtual function: the module that made the location knows its device; ParentSlotId is the physical
// function.
typedef struct _VF_SLOT_ID {
    union {
        UINT32 SlotId;
        struct {
            UINT32 Bus : 8;
            UINT32 Device : 7;
            UINT32 Function : 1;
            UINT32 Dword : 10;
            UINT32 _Byte : 2;
            UINT32 Reserved : 4;
        };
    };
    UINT32 ReservedForSignature;
    union {
        UINT32 ParentSlotId;
        PCI_EXPRESS_SLOT_ID ParentDevice;
    };
    UINT16 SupportedModule;
    BOOLEAN IsVirtualDevice;
    UINT8 Pad;
} VF_SLOT_ID;

typedef union _CARDBUS_SLOT_ID {
    struct {
        UINT32 _Byte : 2;
        UINT32 Dword : 6;
        UINT32 Function : 3;
        UINT32 Device : 5;
        UINT32 Bus : 8;
        UINT32 Reserved : 7;
        UINT32 Enable : 1;
    };
    UINT32 AsUint32;
} CARDBUS_SLOT_ID;

// A location made by the library: the PCI slot id followed by the signature.
typedef struct _VEK_OS_SLOT_ID {
    PCI_SLOT_ID Pci;
    UINT32 Signature;
} VEK_OS_SLOT_ID;

typedef union _VEK_DEVICE_LOCATION {
    PCI_SLOT_ID Pci;
    PCI_EXPRESS_SLOT_ID PciExpress;
    VF_SLOT_ID Vf;
    CARDBUS_SLOT_ID Cardbus;
    VEK_OS_SLOT_ID OsDeviceLocation;
    UINT64 Reserved;
} VEK_DEVICE_LOCATION;

// Marks a VEK_DEVICE (first word) and a location in the operating-system form (second word).
inline constexpr UINT32 VEK_DEVICE_SIGNATURE = 0xA55A5AA5u;
// Vendor id reported for a device whose device id is substituted, and the maker's id that keeps its own.
inline constexpr UINT16 VEK_SUBSTITUTED_VENDOR_ID = 0xC41A;
inline constexpr UINT16 VEK_KEEPS_VENDOR_ID = 0x1678;

// The four numbers of a location in its PCI form.
inline UINT32 _VekLocationSegment(const VEK_DEVICE_LOCATION &Location) { return Location.Pci.Segment; }
inline UINT32 _VekLocationBus(const VEK_DEVICE_LOCATION &Location) { return Location.Pci.Bus; }
inline UINT32 _VekLocationDevice(const VEK_DEVICE_LOCATION &Location) { return Location.Pci.Device; }
inline UINT32 _VekLocationFunction(const VEK_DEVICE_LOCATION &Location) { return Location.Pci.Function; }

// The first eight bytes of a location in the plain PCI form, as one word: the fields in their bit positions (bus
// 7:0, device 12:8, function 15:13, segment 31:24; byte 2 zero).
inline UINT64 _VekPciLocationWord(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function) {
    static_assert(std::endian::native == std::endian::little);
    return (Bus & 0xFF) | (Device & 0x1F) << 8 | (Function & 0x7) << 13 | (Segment & 0xFF) << 24;
}

// A location in the plain PCI form (byte 2 and the other 12 bytes zero). Made as one word, stored at once: one
// built field by field and then copied whole makes the processor wait on the copy for the narrow stores before it.
inline VEK_DEVICE_LOCATION _VekMakePciLocation(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function) {
    VEK_DEVICE_LOCATION location{};
    location.Reserved = _VekPciLocationWord(Segment, Bus, Device, Function);
    return location;
}

// ---- Device record -----------------------------------------------------------------------------------

typedef enum _VEK_IO_RESOURCE_TYPE : UINT32 {
    VEK_IO_TYPE_UNUSED = 0,
    VEK_IO_TYPE_IO = 1,
    VEK_IO_TYPE_MEM = 2,
} VEK_IO_RESOURCE_TYPE;

// The value stored is the header's class byte as it is; these are the known ones.
typedef enum _VEK_DEVICE_CLASS : UINT32 {
    VEK_CLASS_LEGACY = 0,
    VEK_CLASS_STORAGE = 1,
    VEK_CLASS_NETWORK = 2,
    VEK_CLASS_DISPLAY = 3,
    VEK_CLASS_MULTIMEDIA = 4,
    VEK_CLASS_MEMORY_CONTROLLER = 5,
    VEK_CLASS_BRIDGE_DEVICES = 6,
    VEK_CLASS_SIMPLE_COMMUNICATION = 7,
    VEK_CLASS_SYSTEM = 8,
    VEK_CLASS_USB = 9,
    VEK_CLASS_UNKNOWN = 255,
} VEK_DEVICE_CLASS;

typedef struct __attribute__((packed)) _VEK_IO_RESOURCE {
    VEK_IO_RESOURCE_TYPE Type;
    UINT64 MemoryAddress;
} VEK_IO_RESOURCE;

typedef struct __attribute__((packed)) _VEK_INTERRUPT_INFO {
    BOOLEAN Valid;
    UINT32 Irq;
    UINT32 Vector;
    UINT32 Trigger;
    UINT32 Affinity;
    UINT32 Mode;
    UINT64 Reserved;
} VEK_INTERRUPT_INFO;

inline constexpr UINT32 VEK_MAX_IO_RESOURCES = 6;

// The device record of the PCI scan. Packed: copy DeviceLocation out (memcpy or
// VekGetDeviceLocationFromVekDevice) rather than taking its address.
typedef struct __attribute__((packed)) _VEK_DEVICE {
    UINT32 Signature;
    UINT16 VendorId;
    UINT16 DeviceId;
    UINT16 SubSystemId;
    UINT16 SubVendorId;
    UINT8 RevisionId;
    VEK_DEVICE_CLASS Class;
    UINT8 SubClass;
    UINT32 ResourceCount;
    VEK_IO_RESOURCE IoResource[VEK_MAX_IO_RESOURCES];
    VEK_INTERRUPT_INFO InterruptInfo;
    VEK_DEVICE_LOCATION DeviceLocation;
    BOOLEAN DeviceIsOsConfigured;
} VEK_DEVICE;

// ---- PCI configuration header ------------------------------------------------------------------------

// The 256-byte configuration header as read from a device, all little-endian.
typedef struct _PCI_DEVICE {
    UINT16 VendorId;
    UINT16 DeviceId;
    UINT16 CommandRegister;
    UINT16 StatusRegister;
    UINT8 RevisionId;
    UINT8 ProgIf;
    UINT8 SubclassCode;
    UINT8 ClassCode;
    UINT8 CacheLineSize;
    UINT8 LatencyTimer;
    UINT8 HeaderType;
    UINT8 Bist;
    UINT32 Bar0;
    UINT32 Bar1;
    UINT32 Bar2;
    UINT32 Bar3;
    UINT32 Bar4;
    UINT32 Bar5;
    UINT32 CardBusCisPointer;
    UINT16 SubsystemVendorId;
    UINT16 SubsystemId;
    UINT32 ExpansionRomBaseAddress;
    UINT8 CapabilitiesPointer;
    UINT8 Reserved[3];
    UINT32 Reserved2;
    UINT8 InterruptLine;
    UINT8 InterruptPin;
    UINT8 MinGrant;
    UINT8 MaxLatency;
    UINT32 ConfigSpace[48];
} PCI_DEVICE;

inline constexpr UINT32 PCI_CONFIG_DWORDS = 64;          // the standard header and its device-specific part
inline constexpr UINT32 PCI_EXPRESS_CONFIG_DWORDS = 1024;  // the extended configuration space
inline constexpr UINT32 PCI_EXPRESS_CONFIG_BYTES = 4096;

// ---- Device-id substitutions -------------------------------------------------------------------------

// One substitution: a device id (0 = free entry) and the location it applies to.
typedef struct __attribute__((packed)) _VEK_SUBST_DEVICE_ENTRY {
    UINT16 DeviceId;
    VEK_DEVICE_LOCATION Location;
} VEK_SUBST_DEVICE_ENTRY;

inline constexpr UINT32 VEK_SUBST_DEVICE_TABLE_SIZE = 128;
extern VEK_SUBST_DEVICE_ENTRY Global_SubstDeviceTable[VEK_SUBST_DEVICE_TABLE_SIZE];

// ---- Layout checks -----------------------------------------------------------------------------------

namespace vek_device_layout {
struct PciBits {
    UINT32 Bus : 8, Device : 5, Function : 3, Dword : 6, _Byte : 2, Segment : 8;
};
struct CardbusBits {
    UINT32 _Byte : 2, Dword : 6, Function : 3, Device : 5, Bus : 8, Reserved : 7, Enable : 1;
};
// clang before 15 cannot take a bit_cast of bit-fields in a constant expression (the fuzz targets are built
// with clang 14): there the g++ builds check these two layouts.
#if !defined(__clang__) || __clang_major__ >= 15
static_assert(std::bit_cast<UINT32>(PciBits{0x12, 0x03, 0x5, 0, 0, 0x07}) == 0x0700A312u);
static_assert(std::bit_cast<UINT32>(CardbusBits{0, 0, 0x5, 0x03, 0x12, 0, 1}) == 0x80121D00u);
#endif
}  // namespace vek_device_layout

static_assert(sizeof(PCI_SLOT_ID) == 4);
static_assert(sizeof(PCI_EXPRESS_SLOT_ID) == 4);
static_assert(sizeof(CARDBUS_SLOT_ID) == 4);
static_assert(sizeof(VEK_OS_SLOT_ID) == 8);
static_assert(offsetof(VEK_OS_SLOT_ID, Signature) == 4);
static_assert(sizeof(VF_SLOT_ID) == 16);
static_assert(offsetof(VF_SLOT_ID, ReservedForSignature) == 4);
static_assert(offsetof(VF_SLOT_ID, ParentSlotId) == 8);
static_assert(offsetof(VF_SLOT_ID, SupportedModule) == 12);
static_assert(offsetof(VF_SLOT_ID, IsVirtualDevice) == 14);
static_assert(offsetof(VF_SLOT_ID, Pad) == 15);
static_assert(sizeof(VEK_DEVICE_LOCATION) == 16);

static_assert(sizeof(VEK_IO_RESOURCE) == 12);
static_assert(offsetof(VEK_IO_RESOURCE, MemoryAddress) == 4);
static_assert(sizeof(VEK_INTERRUPT_INFO) == 29);
static_assert(offsetof(VEK_INTERRUPT_INFO, Irq) == 1);
static_assert(offsetof(VEK_INTERRUPT_INFO, Vector) == 5);
static_assert(offsetof(VEK_INTERRUPT_INFO, Trigger) == 9);
static_assert(offsetof(VEK_INTERRUPT_INFO, Affinity) == 13);
static_assert(offsetof(VEK_INTERRUPT_INFO, Mode) == 17);
static_assert(offsetof(VEK_INTERRUPT_INFO, Reserved) == 21);

static_assert(sizeof(VEK_DEVICE) == 140);
static_assert(offsetof(VEK_DEVICE, Signature) == 0);
static_assert(offsetof(VEK_DEVICE, VendorId) == 4);
static_assert(offsetof(VEK_DEVICE, DeviceId) == 6);
static_assert(offsetof(VEK_DEVICE, SubSystemId) == 8);
static_assert(offsetof(VEK_DEVICE, SubVendorId) == 10);
static_assert(offsetof(VEK_DEVICE, RevisionId) == 12);
static_assert(offsetof(VEK_DEVICE, Class) == 13);
static_assert(offsetof(VEK_DEVICE, SubClass) == 17);
static_assert(offsetof(VEK_DEVICE, ResourceCount) == 18);
static_assert(offsetof(VEK_DEVICE, IoResource) == 22);
static_assert(offsetof(VEK_DEVICE, InterruptInfo) == 94);
static_assert(offsetof(VEK_DEVICE, DeviceLocation) == 123);
static_assert(offsetof(VEK_DEVICE, DeviceIsOsConfigured) == 139);

static_assert(sizeof(PCI_DEVICE) == 256);
static_assert(offsetof(PCI_DEVICE, DeviceId) == 2);
static_assert(offsetof(PCI_DEVICE, CommandRegister) == 4);
static_assert(offsetof(PCI_DEVICE, StatusRegister) == 6);
static_assert(offsetof(PCI_DEVICE, RevisionId) == 8);
static_assert(offsetof(PCI_DEVICE, ProgIf) == 9);
static_assert(offsetof(PCI_DEVICE, SubclassCode) == 10);
static_assert(offsetof(PCI_DEVICE, ClassCode) == 11);
static_assert(offsetof(PCI_DEVICE, CacheLineSize) == 12);
static_assert(offsetof(PCI_DEVICE, LatencyTimer) == 13);
static_assert(offsetof(PCI_DEVICE, HeaderType) == 14);
static_assert(offsetof(PCI_DEVICE, Bist) == 15);
static_assert(offsetof(PCI_DEVICE, Bar0) == 16);
static_assert(offsetof(PCI_DEVICE, Bar1) == 20);
static_assert(offsetof(PCI_DEVICE, Bar2) == 24);
static_assert(offsetof(PCI_DEVICE, Bar3) == 28);
static_assert(offsetof(PCI_DEVICE, Bar4) == 32);
static_assert(offsetof(PCI_DEVICE, Bar5) == 36);
static_assert(offsetof(PCI_DEVICE, CardBusCisPointer) == 40);
static_assert(offsetof(PCI_DEVICE, SubsystemVendorId) == 44);
static_assert(offsetof(PCI_DEVICE, SubsystemId) == 46);
static_assert(offsetof(PCI_DEVICE, ExpansionRomBaseAddress) == 48);
static_assert(offsetof(PCI_DEVICE, CapabilitiesPointer) == 52);
static_assert(offsetof(PCI_DEVICE, Reserved) == 53);
static_assert(offsetof(PCI_DEVICE, Reserved2) == 56);
static_assert(offsetof(PCI_DEVICE, InterruptLine) == 60);
static_assert(offsetof(PCI_DEVICE, InterruptPin) == 61);
static_assert(offsetof(PCI_DEVICE, MinGrant) == 62);
static_assert(offsetof(PCI_DEVICE, MaxLatency) == 63);
static_assert(offsetof(PCI_DEVICE, ConfigSpace) == 64);

static_assert(sizeof(VEK_SUBST_DEVICE_ENTRY) == 18);
static_assert(offsetof(VEK_SUBST_DEVICE_ENTRY, Location) == 2);

// ---- Device records and locations --------------------------------------------------------------------

BOOLEAN VekIsDeviceAVekDevice(const void *Info);
BOOLEAN VekIsDeviceLocationAVekDeviceLocation(const VEK_DEVICE_LOCATION *Location);
VEK_STATUS VekGetDeviceLocationFromVekDevice(const VEK_DEVICE *Device, VEK_DEVICE_LOCATION *Out);
BOOLEAN VekDoDeviceLocationsMatch(const VEK_DEVICE_LOCATION *First, const VEK_DEVICE_LOCATION *Second);
VEK_STATUS _VekFillDeviceStructureFromPci(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Out);
VEK_STATUS _VekFillDeviceStructure(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Out);
VEK_STATUS VekGetDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Out);
VEK_STATUS _VekGetPciDeviceFromVekDevice(const VEK_DEVICE *Device, PCI_DEVICE *Out);
VEK_STATUS VekGetPciDeviceFromVekDevice(const VEK_DEVICE *Device, PCI_DEVICE *Out);
UINT64 VekGetMemoryResource(const VEK_DEVICE *Device, UINT32 Index, VEK_IO_RESOURCE_TYPE Type);
VEK_STATUS VekGetSubstitutedDeviceId(const VEK_DEVICE_LOCATION *Location, UINT16 *DeviceId);
VEK_STATUS VekSubstituteDeviceId(const VEK_DEVICE_LOCATION *Location, UINT16 DeviceId, void *Info);
VEK_STATUS _VekScanForDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
VEK_STATUS VekScanForPhysicalDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
VEK_STATUS VekScanForDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
UINT32 VekGetDeviceCount();
VEK_STATUS VekGetDeviceLocationFromPciSlot(const VEK_DEVICE_LOCATION *Slot, VEK_DEVICE_LOCATION *Out);
VEK_STATUS VekGetDeviceLocationFromPciExpressSlot(UINT32 SlotId, VEK_DEVICE_LOCATION *Out);
VEK_STATUS VekGetDeviceLocationFromPciDevice(const PCI_DEVICE *Ids, VEK_DEVICE_LOCATION *Out);
// Placed by the adapter modules in their operations tables; the adapter handle is not used.
struct _VEK_ADAPTER_STRUCTURE;
typedef struct _VEK_ADAPTER_STRUCTURE *VEK_ADAPTER_HANDLE;
VEK_STATUS _VekGenericGetIoAddress(VEK_ADAPTER_HANDLE Adapter, VEK_DEVICE *Device, UINT16 *IoAddress);
// Paged PHY access for PHYs that take register (page << 5) | (register & 0x1F) through the adapter's plain
// 16-bit PHY accessors.
VEK_STATUS _VekGenericReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Adapter, UINT32 Page, UINT32 Register, UINT16 *Value);
VEK_STATUS _VekGenericWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Adapter, UINT32 Page, UINT32 Register, UINT16 Value);
// Start-up: forgets every substitution.
void _VekClearSubstDeviceTable();
