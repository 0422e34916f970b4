// Binding adapters to the operating system: in-use marks and device resources of the kernel driver, the
// PCI driver and network interface of a device, the per-adapter device context, and the NVM path through
// the operating system's network driver (the base driver).
#pragma once

#include <cstddef>

#include "vekdevice.h"
#include "vektypes.h"

// ---- Per-adapter device context ----------------------------------------------------------------------

// The operating-system layer's record of one adapter, allocated zeroed when the adapter is opened and hung
// on the adapter's OsDeviceDetails.
typedef struct _VEK_OS_DEVICE_CONTEXT {
    CHAR DriverName[260];      // PCI driver bound to the device (directory under /sys/bus/pci/drivers)
    BOOLEAN Unbound;           // the library took the device from that driver or downed its interface
    BOOLEAN InUse;             // the library set the kernel driver's in-use mark
    void *KernelModeContext;   // 24 bytes of non-paged memory; NULL in driverless mode
    UINT64 KernelDeviceHandle;  // the driver's device handle from the resource request
    CHAR InterfaceName[16];    // network interface of the device, empty when none
} VEK_OS_DEVICE_CONTEXT;

static_assert(sizeof(VEK_OS_DEVICE_CONTEXT) == 296);
static_assert(offsetof(VEK_OS_DEVICE_CONTEXT, Unbound) == 260);
static_assert(offsetof(VEK_OS_DEVICE_CONTEXT, InUse) == 261);
static_assert(offsetof(VEK_OS_DEVICE_CONTEXT, KernelModeContext) == 264);
static_assert(offsetof(VEK_OS_DEVICE_CONTEXT, KernelDeviceHandle) == 272);
static_assert(offsetof(VEK_OS_DEVICE_CONTEXT, InterfaceName) == 280);

// The context the kernel driver reads for the adapter's interrupts; it lives in non-paged memory.
typedef struct _VEK_KERNEL_MODE_CONTEXT {
    UINT32 Signature;  // VEK_KERNEL_MODE_CONTEXT_SIGNATURE
    UINT8 InterruptOccurred;  // set by the driver
    UINT64 RegisterSet;
    UINT32 InterruptLine;  // configuration byte 60
    UINT32 MacType;        // low half of the adapter's VekMacType
} VEK_KERNEL_MODE_CONTEXT;

inline constexpr UINT32 VEK_KERNEL_MODE_CONTEXT_SIGNATURE = 0xA5BABA5Au;
static_assert(sizeof(VEK_KERNEL_MODE_CONTEXT) == 24);
static_assert(offsetof(VEK_KERNEL_MODE_CONTEXT, InterruptOccurred) == 4);
static_assert(offsetof(VEK_KERNEL_MODE_CONTEXT, RegisterSet) == 8);
static_assert(offsetof(VEK_KERNEL_MODE_CONTEXT, InterruptLine) == 16);
static_assert(offsetof(VEK_KERNEL_MODE_CONTEXT, MacType) == 20);

// The driver's address of a non-paged block such as the kernel-mode context: the kernel address behind the mapping
// of a block allocated in mapped mode, else the address itself (on the driver path the block is known by it).
UINT64 _VekKernelAddressOfNonPaged(const void *Address);

// The members of an adapter that its operating-system set-up and release read and write. The adapter
// structure embeds this record; the functions below take its address.
typedef struct _VEK_OS_ADAPTER {
    UINT64 VekMacType;
    UINT32 InitFlags;
    UINT64 RegisterSet;
    VEK_DEVICE_LOCATION DeviceLocation;
    UINT16 DeviceId;  // VendorInfo.Device: the PCI device id the adapter was opened with
    VEK_OS_DEVICE_CONTEXT *OsDeviceDetails;
    INT32 BaseDriverFileDescriptor;  // socket to the base driver, -1 when none
    // Another open adapter of this process holds the function's memory regions (a virtual function's parent
    // opened beside the physical function): they are shared, neither requested again nor released.
    BOOLEAN RegionsHeldByAnother;
} VEK_OS_ADAPTER;

// Init flags this layer looks at.
inline constexpr UINT32 VEK_INIT_TX_RX = 0x80000000u;
inline constexpr UINT32 VEK_INIT_UNLOAD_BASE_DRIVER = 0x10000000u;
inline constexpr UINT32 VEK_INIT_FORCED_BASE_DRIVER = 0x00000808u;

// ---- Driver-management requests: in-use marks and device resources (request 0x804) -------------------

struct VEK_DRIVER_IN_USE_BLOCK {
    VEK_DEVICE_LOCATION Location;
    UINT8 Result;   // in use (function 1), or the answer to the new mark (function 2)
    UINT8 NewMark;  // function 2: TRUE taken, FALSE free
    UINT8 Padding[6];
};
static_assert(sizeof(VEK_DRIVER_IN_USE_BLOCK) == 24);
static_assert(offsetof(VEK_DRIVER_IN_USE_BLOCK, Result) == 16);
static_assert(offsetof(VEK_DRIVER_IN_USE_BLOCK, NewMark) == 17);

struct __attribute__((packed)) VEK_DRIVER_RESOURCE_ENTRY {
    UINT32 Type;
    UINT64 Address;
};
static_assert(sizeof(VEK_DRIVER_RESOURCE_ENTRY) == 12);
static_assert(offsetof(VEK_DRIVER_RESOURCE_ENTRY, Address) == 4);

struct __attribute__((packed)) VEK_DRIVER_RESOURCE_BLOCK {
    UINT32 Status;
    UINT32 Padding;
    VEK_DEVICE_LOCATION Location;
    VEK_DRIVER_RESOURCE_ENTRY Resource[6];
    UINT64 KernelDeviceHandle;
};
static_assert(sizeof(VEK_DRIVER_RESOURCE_BLOCK) == 104);
static_assert(offsetof(VEK_DRIVER_RESOURCE_BLOCK, Location) == 8);
static_assert(offsetof(VEK_DRIVER_RESOURCE_BLOCK, Resource) == 24);
static_assert(offsetof(VEK_DRIVER_RESOURCE_BLOCK, KernelDeviceHandle) == 96);

UINT8 _VekIsAdapterInUse(const VEK_DEVICE_LOCATION *Location);
UINT8 _VekMarkAdapterInUse(VEK_OS_ADAPTER *Adapter, const VEK_DEVICE_LOCATION *Location, BOOLEAN Mark);
VEK_STATUS _VekDeviceResourceIoctl(UINT64 FunctionId, VEK_OS_DEVICE_CONTEXT *DeviceContext,
                                   const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Device);
VEK_STATUS _VekRequestDeviceResourceIoctl(VEK_OS_DEVICE_CONTEXT *DeviceContext, const VEK_DEVICE_LOCATION *Location,
                                          VEK_DEVICE *Device);
VEK_STATUS _VekFillDeviceResourceIoctl(VEK_OS_DEVICE_CONTEXT *DeviceContext, const VEK_DEVICE_LOCATION *Location,
                                       VEK_DEVICE *Device);
VEK_STATUS _VekReleaseDeviceResourceIoctl(const VEK_OS_DEVICE_CONTEXT *DeviceContext,
                                          const VEK_DEVICE_LOCATION *Location);

// ---- Opening and releasing an adapter ----------------------------------------------------------------

VEK_STATUS _VekInitializeAdapterOs(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Device, VEK_OS_ADAPTER *Adapter,
                                   UINT32 InitFlags);
VEK_STATUS _VekPostInitializeAdapterOs(VEK_OS_ADAPTER *Adapter);
VEK_STATUS _VekFillDeviceContext(VEK_OS_ADAPTER *Adapter, const VEK_DEVICE_LOCATION *Location,
                                 VEK_OS_DEVICE_CONTEXT *DeviceContext);
VEK_STATUS _VekReleaseAdapterOs(VEK_OS_ADAPTER *Adapter);
UINT32 _VekInitializeInterruptsOs(VEK_OS_ADAPTER *Adapter);
UINT32 _VekUninitializeInterruptsOs(VEK_OS_ADAPTER *Adapter);
BOOLEAN _VekHasInterruptOccurredOs(VEK_OS_ADAPTER *Adapter);
// DMA memory of the adapter's device, through the kernel device handle of its context.
void *_VekAllocateMemoryNonPagedOs(VEK_OS_ADAPTER *Adapter, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical);
void _VekFreeMemoryNonPagedOs(VEK_OS_ADAPTER *Adapter, void *Address);

// ---- The PCI driver and the network interface of a device --------------------------------------------

// "%04x:%02x:%02x.%01x" of a location (segment, bus, device, function) into `Text` (at least 13 bytes).
void _VekLocationToBusDeviceFunction(const VEK_DEVICE_LOCATION *Location, CHAR *Text, size_t Size);

VEK_STATUS _VekScanDevicesForMatchingLocation(const VEK_DEVICE_LOCATION *Location, CHAR Name[16]);
VEK_STATUS _VekCompareDevicesAndGetName(const VEK_DEVICE_LOCATION *Location, const CHAR *Candidate, int Socket,
                                        CHAR *Name);
VEK_STATUS _VekGetDeviceFromName(const CHAR *Interface, int Socket, VEK_DEVICE_LOCATION *Out);
UINT64 _VekLinuxAsciiToHex(const CHAR *Text);
VEK_STATUS VekGetDeviceConnectionName(const VEK_DEVICE_LOCATION *Location, CHAR *Name, UINT32 *Length);
BOOLEAN _VekIsLinuxDriverUp(const CHAR *Interface);
VEK_STATUS _VekUpLinuxDriver(const CHAR *Interface);
VEK_STATUS _VekDownLinuxDriver(const CHAR *Interface);
VEK_STATUS _VekFindLinuxDriver(VEK_OS_ADAPTER *Adapter);
VEK_STATUS _VekUnbindLinuxDriver(VEK_OS_ADAPTER *Adapter);
VEK_STATUS _VekBindLinuxDriver(VEK_OS_ADAPTER *Adapter);
VEK_STATUS _VekUnloadDeviceDriverOs(VEK_OS_ADAPTER *Adapter);
VEK_STATUS _VekReloadDeviceDriverOs(VEK_OS_ADAPTER *Adapter);
BOOLEAN _LinuxVekIsAdapterIscsiBoot(const VEK_DEVICE_LOCATION *Location);

// How long an unbound device may take to leave its driver's directory, and the step of that poll.
inline constexpr UINT32 VEK_UNBIND_TIMEOUT_MILLISECONDS = 5000;
inline constexpr UINT32 VEK_UNBIND_POLL_MILLISECONDS = 10;

// ---- NVM through the base driver ---------------------------------------------------------------------

typedef enum _VEK_IOCTL_ACCESS_TYPE : UINT32 {
    VEK_IOCTL_START_TRANSACTION = 0,
    VEK_IOCTL_CONTINUE_TRANSACTION = 1,
    VEK_IOCTL_STOP_TRANSACTION = 2,
    VEK_IOCTL_SINGLE_TRANSACTION = 3,
    VEK_IOCTL_UPDATE_CHECKSUM = 4,
    VEK_IOCTL_ERASE_MODULE = 5,
    VEK_IOCTL_EXECUTE_COMMAND = 6,
    VEK_IOCTL_INVALID_TRANSACTION = 7,
} VEK_IOCTL_ACCESS_TYPE;

// The ethtool EEPROM request carrying one NVM transaction step; the data follows the header.
struct VEK_BASE_DRIVER_NVM_REQUEST {
    UINT32 Command;  // 11 read, 12 write
    UINT32 Configuration;  // bits 0-7 module, 8-11 transaction bits, 16-31 PCI device id
    UINT32 Offset;
    UINT32 Length;
    UINT8 Data[1];
};
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Configuration) == 4);
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Offset) == 8);
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Length) == 12);
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Data) == 16);

inline constexpr UINT32 VEK_ETHTOOL_GET_DRIVER_INFO = 3;
inline constexpr UINT32 VEK_ETHTOOL_GET_EEPROM = 11;
inline constexpr UINT32 VEK_ETHTOOL_SET_EEPROM = 12;
inline constexpr UINT32 VEK_NVM_TRANSACTION_REFUSED = 0xFFFFFFFFu;

// The transaction states of the process: TRUE while a read (write) transaction is started.
extern BOOLEAN Global_BaseDriverReadStarted;
extern BOOLEAN Global_BaseDriverWriteStarted;

UINT32 _VekOsIoctlAccessTypeTranslation(VEK_IOCTL_ACCESS_TYPE Access, BOOLEAN *Started);
VEK_STATUS _VekLinuxIoctlResultToVekErrorCode(UINT32 Errno, VEK_STATUS Default);
VEK_STATUS _VekBaseDriverWriteFlash(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT8 Module,
                                    UINT32 Offset, UINT8 *Data, UINT32 Length);
VEK_STATUS _VekBaseDriverReadFlashEx(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT8 Module,
                                     UINT32 Offset, UINT8 *Data, UINT32 Length);
VEK_STATUS _VekBaseDriverReadFlash(VEK_OS_ADAPTER *Handle, UINT8 Module, UINT32 Offset, UINT8 *Data, UINT32 Length);
VEK_STATUS _VekBaseDriverReadEeprom16(VEK_OS_ADAPTER *Handle, UINT32 WordIndex, UINT16 *Data);
VEK_STATUS _VekBaseDriverWriteEeprom16(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT32 WordIndex,
                                       UINT16 *Data);
VEK_STATUS _VekBaseDriverEraseFlashModule(VEK_OS_ADAPTER *Handle, UINT8 Module, UINT16 Length);
VEK_STATUS _VekBaseDriverSendCommand(VEK_OS_ADAPTER *Handle, UINT8 *Command, UINT32 Length);
VEK_STATUS _VekBaseDriverReceiveWriteback(VEK_OS_ADAPTER *Handle, UINT8 *Answer, UINT32 Length);
VEK_STATUS VekGetBaseDriverVersion(VEK_OS_ADAPTER *Handle, CHAR *Version, UINT32 Length);
