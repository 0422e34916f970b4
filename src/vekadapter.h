// Adapter objects: the adapter structure, the 128-entry adapter table, opening and releasing, and the
// dispatch rule that every public per-adapter call follows.
#pragma once

#include <type_traits>

#include "vekdevice.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektypes.h"

// ---- Members of the adapter structure ----------------------------------------------------------------

// The adapter's one-time-programmable memory.
typedef struct _VEK_OTP_INFORMATION {
    UINT8 AccessUnitSizeInBytes;
    UINT16 SizeInAccessUnits;
    UINT8 AccessUnitsPerLockBit;
    UINT32 OneBitWriteTimeoutUs;
} VEK_OTP_INFORMATION;
static_assert(sizeof(VEK_OTP_INFORMATION) == 8 || sizeof(VEK_OTP_INFORMATION) == 12);

// The ids of an opened adapter.
typedef struct _VEK_ADAPTER_VENDOR_INFO {
    UINT16 Vendor;
    UINT16 Device;
    UINT16 SubVendor;
    UINT16 SubDevice;
    UINT8 Revision;
} VEK_ADAPTER_VENDOR_INFO;
static_assert(sizeof(VEK_ADAPTER_VENDOR_INFO) == 10);

// A user callback: 0 after a reset, 1 after a start, 2 transmit unit, 3 receive unit.
typedef void (*VEK_EVENT_CALLBACK)(void *Context);
typedef struct _VEK_EVENT_CALLBACK_STRUCTURE {
    VEK_EVENT_CALLBACK Callback;
    void *Context;
} VEK_EVENT_CALLBACK_STRUCTURE;
inline constexpr UINT32 VEK_EVENT_CALLBACK_COUNT = 4;

// The transmit buffer pool.
typedef struct _VEK_TX_CONTROL {
    void *Buffers;
    UINT32 Count;
    UINT32 Index;
    UINT32 Size;
    VEK_SPIN_LOCK SpinLock;
    void *BlastAllocInfo;
} VEK_TX_CONTROL;
static_assert(sizeof(VEK_TX_CONTROL) == 72);

typedef struct _VEK_PCI_CSR_IO_MODE_INFORMATION {
    UINT32 PciIoAddrOffset;
    UINT32 PciIoDataOffset;
    UINT32 PciIoAddrEnMask;
    VEK_SPIN_LOCK SpinLock;
} VEK_PCI_CSR_IO_MODE_INFORMATION;
static_assert(sizeof(VEK_PCI_CSR_IO_MODE_INFORMATION) == 56);

// Offload capabilities and the enabled ones.
typedef struct _VEK_OFFLOAD_INFORMATION {
    VEK_OFFLOAD_CAPABILITIES SupportedOffload;
    VEK_OFFLOAD_CAPABILITIES EnabledOffload;
} VEK_OFFLOAD_INFORMATION;
static_assert(sizeof(VEK_OFFLOAD_INFORMATION) == 8);

typedef struct _VEK_TIMESYNC_INFO {
    VEK_TIMESYNC_MODE Mode;
    VEK_TIMESYNC_PERIOD SystemTimerResolution;
    VEK_TIMESYNC_PERIOD SdpPeriod;
    UINT64 SdpDelay;
    BOOLEAN EnableSdpClock;
} VEK_TIMESYNC_INFO;
static_assert(sizeof(VEK_TIMESYNC_INFO) == 56);

// Segmentation offload parameters.
typedef struct _VEK_TSO_INFO {
    UINT32 Mss;
} VEK_TSO_INFO;
static_assert(sizeof(VEK_TSO_INFO) == 4);

// Parameter blocks kept for the offload, filter and PHY families; their members belong to those families,
// which replace these placeholders of the right width.
typedef struct _VEK_MACSEC_INFO { UINT8 Reserved[220]; } VEK_MACSEC_INFO;
typedef struct _VEK_IPSEC_INFO { void *Reserved[2]; } VEK_IPSEC_INFO;
typedef struct _VEK_5TUPLE_INFO { void *Reserved[29]; } VEK_5TUPLE_INFO;
typedef struct _VEK_RSS_INFO { UINT32 Reserved[3]; } VEK_RSS_INFO;
typedef struct _VEK_FLOWDIRECTOR_INFO { void *Reserved[83]; } VEK_FLOWDIRECTOR_INFO;
typedef struct _VEK_VIRTUAL_ADAPTER { void *Reserved[6]; } VEK_VIRTUAL_ADAPTER;
typedef struct _VEK_ICSP_INFORMATION { UINT32 Reserved[17]; } VEK_ICSP_INFORMATION;
typedef struct _VEK_PHY_INFO { void *Reserved[19]; } VEK_PHY_INFO;

// ---- The adapter structure -------------------------------------------------------------------------------

// Zeroed at allocation; the core sets the members that opening names, the module the rest.
struct _VEK_ADAPTER_STRUCTURE {
    VEK_MAC_TYPE VekMacType;
    BOOLEAN AdapterInitialized;
    BOOLEAN AdapterStopped;
    UINT32 InitFlags;
    void *RegisterSet;
    VEK_PHYSICAL_ADDRESS HardwarePhysicalAddress;
    void *MsixAddress;
    VEK_PHYSICAL_ADDRESS MsixPhysicalAddress;
    void *GlobalRegisterSet;
    VEK_PHYSICAL_ADDRESS GlobalRegisterSetPhysicalAddress;
    PORT_ADDR HardwareIoAddress;
    VEK_OTP_INFORMATION OtpInfo;
    VEK_FLASH_INFORMATION FlashInfo;
    void *AdapterInterface;  // the module's own record for this adapter
    VEK_DEVICE_LOCATION DeviceLocation;
    VEK_ADAPTER_VENDOR_INFO VendorInfo;
    BOOLEAN IsPciXMode;
    VEK_LINK_SETTINGS LinkSettings;
    void *OsDeviceDetails;  // the operating-system layer's device context
    VEK_NDI_FUNCTION_TABLE NdiFunctions;
    VEK_EEPROM_INFORMATION EepromInfo;
    UINT32 ResetDelay;
    void *DeviceSpecific;
    VEK_EVENT_CALLBACK_STRUCTURE EventCallbacks[VEK_EVENT_CALLBACK_COUNT];
    UINT32 MaxPacketSize;
    VEK_TX_CONTROL TxControl;
    VEK_RESOURCE_METHOD TxResourceMethod;
    VEK_RESOURCE_METHOD RxResourceMethod;
    INT32 BaseDriverFileDescriptor;  // socket to the operating system's network driver, -1 when none
    VEK_PACKET_CONTEXT_INFO PacketContextInfo;
    VEK_OFFLOAD_INFORMATION OffloadInfo;
    VEK_TSO_INFO TsoInfo;
    VEK_MACSEC_INFO MacSecInfo;
    VEK_IPSEC_INFO IpSecInfo;
    VEK_5TUPLE_INFO FiveTupleInfo;
    VEK_RSS_INFO RssInfo;
    VEK_FLOWDIRECTOR_INFO FDInfo;
    VEK_TIMESYNC_INFO TimesyncInfo;
    VEK_VIRTUAL_ADAPTER VirtualAdapter;
    void *AppContext;  // the opener's context (the diagnostics node)
    BOOLEAN SkipFifoPartitionReset;
    VEK_PCI_CSR_IO_MODE_INFORMATION PciCsrIoInfo;
    VEK_ICSP_INFORMATION IcspInformation;
    VEK_ADAPTER_PRIVATE_STRUCTURE *Private;
    VEK_PHY_INFO PhyInfo;
    BOOLEAN IsSocDevice;
    VEK_TX_MODE TxMode;
};

// ---- Init flags -------------------------------------------------------------------------------------------

inline constexpr UINT32 VEK_INIT_FLAG_TX_RX = 0x80000000u;
inline constexpr UINT32 VEK_INIT_FLAG_FLASH = 0x40000000u;
inline constexpr UINT32 VEK_INIT_FLAG_EEPROM = 0x20000000u;
inline constexpr UINT32 VEK_INIT_FLAG_UNLOAD_OS_DRIVER = 0x10000000u;
inline constexpr UINT32 VEK_INIT_FLAG_PROGRAM_PCI_COMMAND = 0x08000000u;

// ---- The adapter table and the life cycle ---------------------------------------------------------------

inline constexpr UINT32 VEK_MAX_ADAPTERS = 128;
extern VEK_ADAPTER_STRUCTURE *Global_VekAdapters[VEK_MAX_ADAPTERS];
// Start-up: every entry free.
void _VekClearAdapterTable();

VEK_STATUS VekInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                UINT32 InitFlags);
VEK_STATUS VekReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekFindAvailableAdapterStructure(VEK_DEVICE_LOCATION Location, VEK_ADAPTER_STRUCTURE **Adapter);
void _VekInitAdapterDefaultFunctions(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS VekMarkAdapterNotInUse(VEK_ADAPTER_HANDLE Handle);
BOOLEAN VekIsSupportedDeviceLocation(VEK_DEVICE_LOCATION *Location);
BOOLEAN VekIsSupportedDevice(PCI_DEVICE *Ids);
VEK_DEVICE_FAMILY VekGetDeviceFamily(VEK_DEVICE_LOCATION *Location);

// ---- Offload state kept in the adapter structure -------------------------------------------------------------

// The enabled offloads (0 for a bad handle).
VEK_OFFLOAD_CAPABILITIES VekGetOffloadMode(VEK_ADAPTER_HANDLE Handle);
// Copies the adapter's TSO parameters; 1 for a bad handle or a NULL block.
VEK_STATUS VekGetTsoParams(VEK_ADAPTER_HANDLE Handle, VEK_TSO_INFO *Info);

// ---- The dispatch rule ---------------------------------------------------------------------------------------

// A default of the table as the call's result type.
template <typename R>
R _VekCallResult(UINT64 Value) {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(Value);
    }
}

template <typename T>
bool _VekArgumentRefused(const VEK_CALL_DEFAULTS &Defaults, UINT32 Number, const T &Value) {
    if constexpr (std::is_pointer_v<T>) {
        return (Defaults.NullArgs & VEK_ARG(Number)) != 0 && Value == nullptr;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return (Defaults.ZeroArgs & VEK_ARG(Number)) != 0 && Value == T{};
    } else {
        return false;
    }
}

// Steps 2 and 3 of the rule: TRUE, with *Result set, when the call ends before its slot.
template <typename R, typename... A>
bool _VekCallRefused(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, R *Result, const A &...Args) {
    const VEK_CALL_DEFAULTS &defaults = Global_VekCallDefaults[Id];
    if (!_VekIsHandleValid(Handle)) {
        *Result = _VekCallResult<R>(defaults.BadHandle);
        return true;
    }
    UINT32 number = 0;
    bool refused = false;
    ((++number, refused = refused || _VekArgumentRefused(defaults, number, Args)), ...);
    if (refused) *Result = _VekCallResult<R>(defaults.Refused);
    return refused;
}

// The whole rule for a reader that only dispatches: handle, arguments, empty slot, call.
template <auto Member, typename R, typename... A>
R _VekDispatch(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, A... Args) {
    R result{};
    if (_VekCallRefused(Id, Handle, &result, Args...)) return result;
    const auto slot = Handle->NdiFunctions.*Member;
    if (slot == nullptr) return _VekCallResult<R>(Global_VekCallDefaults[Id].EmptySlot);
    return slot(Handle, Args...);
}

// ---- The operating-system record of an adapter ---------------------------------------------------------------

struct _VEK_OS_ADAPTER;
// The members the operating-system layer reads and writes, copied out of and back into the adapter.
void _VekAdapterToOsAdapter(const VEK_ADAPTER_STRUCTURE *Adapter, struct _VEK_OS_ADAPTER *Os);
void _VekOsAdapterToAdapter(const struct _VEK_OS_ADAPTER *Os, VEK_ADAPTER_STRUCTURE *Adapter);
