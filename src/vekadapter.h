// Adapter objects: the adapter structure, the 128-entry adapter table, opening and releasing, and the
// dispatch rule that every public per-adapter call follows.
#pragma once

#include <cstddef>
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

// One buffer of the transmit pool: DMA memory, its uses and the queue that holds it.
typedef struct _VEK_TX_BUFFER {
    VEK_PHYSICAL_ADDRESS PhysicalAddress;
    UINT8 *VirtualAddress;
    UINT32 UseCount;             // 0: free
    UINT32 OwnedByQueuePlusOne;  // 0: no owner, else the owning queue + 1
} VEK_TX_BUFFER;
static_assert(sizeof(VEK_TX_BUFFER) == 24);

// Where the blast paths of the modules stand in the pool's buffers.
typedef struct _VEK_BLAST_INFO {
    UINT32 PacketIndex;
    UINT32 PacketsPerBuffer;
    UINT32 MaxPacketSize;
} VEK_BLAST_INFO;
static_assert(sizeof(VEK_BLAST_INFO) == 12);

// The transmit buffer pool, shared by all transmit queues of the adapter.
typedef struct _VEK_TX_CONTROL {
    VEK_TX_BUFFER *Buffers;
    UINT32 Count;
    UINT32 Index;  // where the next search starts
    UINT32 Size;   // bytes per buffer
    UINT32 FreeCount;  // buffers with no use, kept by the pool's calls (the padding before the lock)
    VEK_SPIN_LOCK SpinLock;
    VEK_BLAST_INFO *BlastAllocInfo;  // owned by the pool when set
} VEK_TX_CONTROL;
static_assert(sizeof(VEK_TX_CONTROL) == 72);
static_assert(offsetof(VEK_TX_CONTROL, SpinLock) == 24);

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

// TCP segmentation parameters.
typedef struct _VEK_TSO_INFO {
    UINT32 Mss;
} VEK_TSO_INFO;
static_assert(sizeof(VEK_TSO_INFO) == 4);

// MAC security test parameters.
typedef struct _VEK_MACSEC_INFO {
    UINT32 RxSciLow;
    UINT32 RxSciHigh;
    UINT32 TxKey0[4];
    UINT32 RxKey0[4];
    UINT32 TxKey1[4];
    UINT32 RxKey1[4];
    UINT32 RxKey2[4];
    UINT32 RxKey3[4];
    UINT32 RxKey4[4];
    UINT32 RxKey5[4];
    UINT32 RxKey6[4];
    UINT32 RxKey7[4];
    UINT32 TxSaPn0;
    UINT32 TxSaPn1;
    UINT32 TxSaSelect;
    UINT32 RxSaSelect;
    UINT32 RxAnValue[4];
    UINT32 TxPnThreshold;
    UINT32 RxPortIdentifier;
    UINT32 EnableRxMacSecMode;
    UINT32 EnableTxMacSec;
    BOOLEAN IncludeSci;
    BOOLEAN PostHalVexHdr;
    BOOLEAN RxReplayProtectEnable;
    BOOLEAN DescriptorOnly;
} VEK_MACSEC_INFO;
static_assert(sizeof(VEK_MACSEC_INFO) == 220);
static_assert(offsetof(VEK_MACSEC_INFO, TxSaPn0) == 168);
static_assert(offsetof(VEK_MACSEC_INFO, IncludeSci) == 216);

// One IPsec security association.
typedef struct _VEK_IPSEC_SA_INFO {
    UINT32 Key[4];
    UINT32 Salt;
    UINT32 IpAddress[4];
    UINT32 SpiValue;
    UINT32 ProtocolType;
    UINT32 TcpSequenceNo;
    UINT32 SequenceNumber;
    UINT8 Delete;
    BOOLEAN IpType;
} VEK_IPSEC_SA_INFO;
static_assert(sizeof(VEK_IPSEC_SA_INFO) == 56);

// IPsec test parameters; SaInfo has VekGetIpSecMaxSecurityAssociations entries.
typedef struct _VEK_IPSEC_INFO {
    VEK_IPSEC_SA_INFO *SaInfo;
    UINT16 NoOfSaToInit;
    UINT8 CurrentSa;
    BOOLEAN EnableTxIpSec;
    BOOLEAN EnableRxIpSec;
    BOOLEAN DeleteAll;
    BOOLEAN DescriptorOnly;
} VEK_IPSEC_INFO;
static_assert(sizeof(VEK_IPSEC_INFO) == 16);

// How the filter tests pick the frame to send against the stored filters.
typedef enum _VEK_PACKETS_MATCH : UINT32 {
    VEK_PACKETS_MATCH_FILTER = 0,    // the frame matches a stored filter
    VEK_PACKETS_MATCH_NONE = 1,      // the frame matches none (a do-not-match entry)
    VEK_PACKETS_MATCH_RANDOM = 2,
    VEK_PACKETS_MATCH_TX_SETUP = 3,  // as the transmit set-up says
} VEK_PACKETS_MATCH;
typedef struct _VEK_FILTER_PACKET_GENERATION_INFO {
    VEK_PACKETS_MATCH MatchFilter;
    UINT16 ProtocolMask;
} VEK_FILTER_PACKET_GENERATION_INFO;
static_assert(sizeof(VEK_FILTER_PACKET_GENERATION_INFO) == 8);

inline constexpr UINT32 VEK_DO_NOT_MATCH_FILTER_COUNT = 10;

// One 5-tuple filter.
typedef struct _VEK_5TUPLE_FILTER_INFO {
    UINT32 SourceIpaddress;
    UINT32 DestIpaddress;
    UINT16 SourcePort;
    UINT16 DestPort;
    UINT8 ProtocolType;
    UINT8 RxQueue;
    UINT8 Mask;
    UINT8 Priority;
    BOOLEAN QueueEnable;
    BOOLEAN Disable;
} VEK_5TUPLE_FILTER_INFO;
static_assert(sizeof(VEK_5TUPLE_FILTER_INFO) == 20);

// 5-tuple filter test parameters; FilterInfo has VekGetFilterCount (handle, 1) entries.
typedef struct _VEK_5TUPLE_INFO {
    VEK_5TUPLE_FILTER_INFO *FilterInfo;
    UINT8 CurrentFilter;
    UINT8 NoOfFilterToInit;
    BOOLEAN DeleteAll;
    VEK_FILTER_PACKET_GENERATION_INFO PacketType;
    UINT32 DefaultQueue[3];
    VEK_5TUPLE_FILTER_INFO DoNotMatchFilter[VEK_DO_NOT_MATCH_FILTER_COUNT];
} VEK_5TUPLE_INFO;
static_assert(sizeof(VEK_5TUPLE_INFO) == 232);
static_assert(offsetof(VEK_5TUPLE_INFO, DoNotMatchFilter) == 32);

// Receive-side scaling test parameters.
typedef struct _VEK_RSS_INFO {
    BOOLEAN VmdqEnabled;
    UINT32 NoOfRssQueuesPerPool;
    UINT32 CurrentRssHash;
} VEK_RSS_INFO;
static_assert(sizeof(VEK_RSS_INFO) == 12);

// The flow of a flow-director filter.
typedef struct _VEK_ATR_INPUT {
    UINT16 VlanId;
    UINT32 SourceIp[4];
    UINT32 DestIp[4];
    UINT16 SourcePort;
    UINT16 DestPort;
    UINT16 FlexBytes;
    UINT8 VMPool;
    UINT8 FlowType;
    UINT8 InnerMac[6];
    UINT16 TunnelType;
    UINT32 TniVni;
} VEK_ATR_INPUT;
static_assert(sizeof(VEK_ATR_INPUT) == 56);
static_assert(offsetof(VEK_ATR_INPUT, SourcePort) == 36);
static_assert(offsetof(VEK_ATR_INPUT, TniVni) == 52);

// One flow-director filter.
typedef struct _VEK_FLOWDIRECTOR_FILTER_INFO {
    VEK_ATR_INPUT FlowId;
    UINT8 RxQueue;
    BOOLEAN QueueEnable;
    BOOLEAN Disable;
    UINT32 FilterMode;
} VEK_FLOWDIRECTOR_FILTER_INFO;
static_assert(sizeof(VEK_FLOWDIRECTOR_FILTER_INFO) == 64);

// Flow-director test parameters; FilterInfo has VekGetFilterCount (handle, 2) entries.
typedef struct _VEK_FLOWDIRECTOR_INFO {
    VEK_FLOWDIRECTOR_FILTER_INFO *FilterInfo;
    BOOLEAN PerfectMatch;
    UINT8 CurrentFilter;
    UINT8 NoOfFilterToInit;
    BOOLEAN DeleteAll;
    VEK_FILTER_PACKET_GENERATION_INFO PacketType;
    UINT32 DropQueue;
    VEK_FLOWDIRECTOR_FILTER_INFO DoNotMatchFilter[VEK_DO_NOT_MATCH_FILTER_COUNT];
} VEK_FLOWDIRECTOR_INFO;
static_assert(sizeof(VEK_FLOWDIRECTOR_INFO) == 664);
static_assert(offsetof(VEK_FLOWDIRECTOR_INFO, DoNotMatchFilter) == 24);

// Records of families that keep them here; their owners define their members.
// A virtual function opened as an adapter of its own: its parent physical function (opened with init flags 0)
// and the rollovers of the four 32-bit counters its statistics extend.
typedef struct _VEK_VIRTUAL_ADAPTER {
    BOOLEAN IsVirtualDevice;
    VEK_DEVICE_LOCATION PhysLocation;
    struct _VEK_ADAPTER_STRUCTURE *PhysHandle;
    UINT32 VfgprcRollovers;
    UINT32 VfgptcRollovers;
    UINT32 VfgorcRollovers;
    UINT32 VfgotcRollovers;
} VEK_VIRTUAL_ADAPTER;
static_assert(sizeof(VEK_VIRTUAL_ADAPTER) == 48);
// In-circuit serial programming of a board's microcontroller (the bypass controller): where its code,
// configuration and data memories lie and the three pins that reach it, each a register, its data bit and its
// direction bit.
typedef struct _VEK_ICSP_PIN_OFFSETS {
    UINT32 MclrRegister, Mclr, MclrDir;
    UINT32 DatRegister, Dat, DatDir;
    UINT32 ClkRegister, Clk, ClkDir;
} VEK_ICSP_PIN_OFFSETS;
static_assert(sizeof(VEK_ICSP_PIN_OFFSETS) == 36);
typedef struct _VEK_ICSP_INFORMATION {
    UINT16 MicrocontrollerId;
    UINT32 CodeMemoryOffset;
    UINT32 CodeMemorySize;
    UINT32 ConfigMemoryOffset;
    UINT32 ConfigMemorySize;
    UINT32 DataMemoryOffset;
    UINT32 DataMemorySize;
    VEK_ICSP_PIN_OFFSETS IcspOffsets;
    BOOLEAN IcspCapable;
} VEK_ICSP_INFORMATION;
static_assert(sizeof(VEK_ICSP_INFORMATION) == 68 && offsetof(VEK_ICSP_INFORMATION, IcspOffsets) == 28 &&
              offsetof(VEK_ICSP_INFORMATION, IcspCapable) == 64);

// The PHY's own non-volatile memory.
typedef enum _VEK_PHY_NVM_TYPE : UINT32 {
    VEK_PHY_NO_NVM = 0,
    VEK_PHY_NVM_EEPROM = 1,
    VEK_PHY_NVM_FLASH = 2,
} VEK_PHY_NVM_TYPE;
typedef struct _VEK_PHY_FLASH_INFO {
    UINT32 Vendor;
    UINT32 Type;
    UINT32 Size;  // bytes
    BOOLEAN Detected;
    BOOLEAN FlashAcquired;
} VEK_PHY_FLASH_INFO;
static_assert(sizeof(VEK_PHY_FLASH_INFO) == 16);
typedef struct _VEK_PHY_EEPROM_INFO {
    UINT32 Type;
    UINT32 Size;  // bytes
    BOOLEAN Detected;
} VEK_PHY_EEPROM_INFO;
static_assert(sizeof(VEK_PHY_EEPROM_INFO) == 12);
typedef struct _VEK_PHY_ID_NVM_INFO {
    UINT8 I2cAddress;
    UINT8 MdioPortNum;
    UINT32 EepromSize;
    BOOLEAN PhyIdNvmSupported;
} VEK_PHY_ID_NVM_INFO;
static_assert(sizeof(VEK_PHY_ID_NVM_INFO) == 12);
// The PHY's transmit and receive counters, kept by the families that read them.
typedef struct _VEK_PHY_STATISTICS {
    UINT32 Counters[19];
} VEK_PHY_STATISTICS;
static_assert(sizeof(VEK_PHY_STATISTICS) == 76);

// The adapter's PHY as the module describes it.
typedef struct _VEK_PHY_INFO {
    UINT32 Type;
    UINT32 Id;
    UINT32 Address[4];
    UINT8 CurrentDevice;
    BOOLEAN IsPhyAvailable;
    VEK_PHY_NVM_TYPE NvmType;
    VEK_PHY_FLASH_INFO FlashInfo;
    VEK_PHY_EEPROM_INFO EepromInfo;
    UINT32 PhyAddress;
    VEK_PHY_STATISTICS TxRxStatistics;
    VEK_PHY_ID_NVM_INFO PhyIdInfo;
} VEK_PHY_INFO;
static_assert(sizeof(VEK_PHY_INFO) == 152);
static_assert(offsetof(VEK_PHY_INFO, NvmType) == 28);
static_assert(offsetof(VEK_PHY_INFO, PhyAddress) == 60);
static_assert(offsetof(VEK_PHY_INFO, PhyIdInfo) == 140);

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
// The NVM and the flash are only read: opening, identifying and reading the adapter write nothing to them (no
// detection trial words, no checksum repair, no bank commit), and the public calls that write NVM words, the
// checksum, images, MAC addresses or flash regions answer VEK_ACCESS_DENIED. A caller that lists adapters it
// does not mean to change opens them with it.
inline constexpr UINT32 VEK_INIT_FLAG_NVM_READ_ONLY = 0x04000000u;
inline constexpr UINT32 VEK_STATUS_NVM_READ_ONLY = 0xC5DA8009u;  // VEK_ACCESS_DENIED, "Access Denied"

inline bool _VekNvmIsReadOnly(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return Adapter != nullptr && (Adapter->InitFlags & VEK_INIT_FLAG_NVM_READ_ONLY) != 0;
}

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

// Whether the call's row says it can change the NVM, the EEPROM, the OTP, a PHY's NVM or the flash.
inline bool _VekCallWritesNvm(VEK_CALL_ID Id) { return Global_VekCallDefaults[Id].Access == VEK_WRITES_NVM; }

// TRUE, with a debug line, when `Adapter` was opened with the NVM read-only: the lowest writers of the NVM, the
// EEPROM, the OTP, a PHY's NVM and the flash ask it before their first write, so that a path the calls' rows miss
// still writes nothing. `What` names the write for the log.
bool _VekNvmWriteRefused(const VEK_ADAPTER_STRUCTURE *Adapter, const CHAR *What);
// For a reader that checked the handle itself: TRUE when its row says it writes and the adapter is read-only.
inline bool _VekWriterRefused(VEK_CALL_ID Id, const VEK_ADAPTER_STRUCTURE *Adapter) {
    return _VekCallWritesNvm(Id) && _VekNvmWriteRefused(Adapter, Global_VekCallDefaults[Id].Name);
}

// Steps 2 and 3 of the rule: TRUE, with *Result set, when the call ends before its slot.
template <typename R, typename... A>
bool _VekCallRefused(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, R *Result, const A &...Args) {
    const VEK_CALL_DEFAULTS &defaults = Global_VekCallDefaults[Id];
    if (!_VekIsHandleValid(Handle)) {
        *Result = _VekCallResult<R>(defaults.BadHandle);
        return true;
    }
    if (defaults.Access == VEK_WRITES_NVM && _VekNvmWriteRefused(Handle, defaults.Name)) {
        *Result = _VekCallResult<R>(VEK_STATUS_NVM_READ_ONLY);
        return true;
    }
    // Most rows refuse no argument: nothing to look at then.
    if ((defaults.NullArgs | defaults.ZeroArgs) == 0) return false;
    UINT32 number = 0;
    bool refused = false;
    ((++number, refused = refused || _VekArgumentRefused(defaults, number, Args)), ...);
    if (refused) *Result = _VekCallResult<R>(defaults.Refused);
    return refused;
}

// The checks of a core call that reaches the NVM or the flash without a slot (a VEK_CORE_CALL row): TRUE, with
// *Status set, for a handle that is not listed (the row's answer) or a writer on an adapter opened read-only.
inline bool _VekCoreCallRefused(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, VEK_STATUS *Status) {
    const VEK_CALL_DEFAULTS &row = Global_VekCallDefaults[Id];
    if (!_VekIsHandleValid(Handle)) {
        *Status = static_cast<VEK_STATUS>(row.BadHandle);
        return true;
    }
    if (row.Access == VEK_WRITES_NVM && _VekNvmWriteRefused(Handle, row.Name)) {
        *Status = VEK_STATUS_NVM_READ_ONLY;
        return true;
    }
    return false;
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

// Step 4 alone, for a reader that checked the handle and its arguments itself: the slot, or the empty-slot
// answer of the call's row.
template <auto Member, typename R, typename... A>
R _VekCallSlot(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, A... Args) {
    const auto slot = Handle->NdiFunctions.*Member;
    if (slot == nullptr) return _VekCallResult<R>(Global_VekCallDefaults[Id].EmptySlot);
    return slot(Handle, Args...);
}

// A row's answer for a bad handle, as the call's result type.
template <typename R = VEK_STATUS>
R _VekBadHandleResult(VEK_CALL_ID Id) {
    return _VekCallResult<R>(Global_VekCallDefaults[Id].BadHandle);
}

// ---- The operating-system record of an adapter ---------------------------------------------------------------

struct _VEK_OS_ADAPTER;
// The members the operating-system layer reads and writes, copied out of and back into the adapter.
void _VekAdapterToOsAdapter(const VEK_ADAPTER_STRUCTURE *Adapter, struct _VEK_OS_ADAPTER *Os);
void _VekOsAdapterToAdapter(const struct _VEK_OS_ADAPTER *Os, VEK_ADAPTER_STRUCTURE *Adapter);
