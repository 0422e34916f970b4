// Adapter module 5, the adapter layer of the 40 Gb family: the module's interface record, its MAC type values,
// and the functions of the layer that other files of the module and the tests reach.
#pragma once

#include <cstddef>

#include "ostra_adminq_cmd.h"
#include "ostra_regs.h"
#include "ostra_type.h"
#include "rimo_type.h"
#include "vekadapter.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekmodules.h"

// ---- VEK MAC types of the family ----------------------------------------------------------------------------
inline constexpr VEK_MAC_TYPE VEK_OSTRA_MAC_M502 = 0x50001;  // first generation
inline constexpr VEK_MAC_TYPE VEK_OSTRA_MAC_M503 = 0x50003;  // second generation, inside a system-on-chip
inline constexpr VEK_MAC_TYPE VEK_OSTRA_MAC_VF = 0x50064;    // a virtual function (never a PCI device here)
// The family's own open flag: the VSI allows loopback, and promiscuous mode is on, from the start to the stop.
inline constexpr UINT32 VEK_OSTRA_INIT_FLAG_VSI_LOOPBACK = 0x01000000;

// ---- The module's interface record ---------------------------------------------------------------------------

typedef enum _VEK_OSTRA_RESET_TYPE : UINT32 {
    VEK_OSTRA_RESET_TYPE_NON = 0,
    VEK_OSTRA_RESET_TYPE_POR = 1,
    VEK_OSTRA_RESET_TYPE_PERST = 2,
    VEK_OSTRA_RESET_TYPE_PCIR = 3,
    VEK_OSTRA_RESET_TYPE_EMPR = 4,
    VEK_OSTRA_RESET_TYPE_GLOBR = 5,
    VEK_OSTRA_RESET_TYPE_CORER = 6,
    VEK_OSTRA_RESET_TYPE_PFR = 7,
    VEK_OSTRA_RESET_TYPE_VFR = 8,
} VEK_OSTRA_RESET_TYPE;

// Per-queue ring state of the transmit and receive paths (72 bytes each; the control-structure getters copy them).
inline constexpr UINT32 OSTRA_QUEUE_CONTROL_SIZE = 72;
typedef struct _OSTRA_TX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS TxDescPhysical;  // 0 while not allocated
    VEK_GENERIC_DESCRIPTOR *TxDescVirtual;
    VEK_GENERIC_DESCRIPTOR *TxDescCache;  // the prepared descriptors, one per ring entry
    UINT32 TxDescCount;                   // a multiple of 8
    UINT32 TxOldestUsedDesc;
    UINT32 TxNextAvailDesc;               // software tail
    UINT32 TxNumDescAvail;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    UINT32 *BufferIndex;                  // per descriptor: the pool buffer it carries, 0xFFFFFFFF for none
    VEK_PHYSICAL_ADDRESS TxHeadPhysical;  // the head write-back word
    void *TxHeadVirtual;
} OSTRA_TX_CONTROL_STRUCT;
typedef struct _OSTRA_RX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS RxDescPhysical;  // 0 while not allocated
    VEK_GENERIC_DESCRIPTOR *RxDescVirtual;
    VEK_GENERIC_DESCRIPTOR *RxDescStored;  // one 16-byte slot per 16 bytes of ring: the last write-backs
    UINT32 RxDescCount;                    // ring size in 16-byte slots
    UINT32 RxDescTailIndex;                // in descriptors
    UINT32 RxDescDoneCount;
    UINT64 *RxBuffersPhysical;
    UINT8 **RxBuffersVirtual;
    UINT32 RxNumBuffers;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    VEK_DESCRIPTOR_TYPE DescriptorType;  // 0: 16-byte, 1: 32-byte receive descriptors
} OSTRA_RX_CONTROL_STRUCT;
static_assert(sizeof(OSTRA_TX_CONTROL_STRUCT) == OSTRA_QUEUE_CONTROL_SIZE &&
              sizeof(OSTRA_RX_CONTROL_STRUCT) == OSTRA_QUEUE_CONTROL_SIZE);
static_assert(offsetof(OSTRA_TX_CONTROL_STRUCT, BufferIndex) == 48 && offsetof(OSTRA_TX_CONTROL_STRUCT, TxHeadVirtual) == 64);
static_assert(offsetof(OSTRA_RX_CONTROL_STRUCT, RxBuffersPhysical) == 40 &&
              offsetof(OSTRA_RX_CONTROL_STRUCT, DescriptorType) == 68);

// Hardware statistics: the port's counters then the VSI's.
typedef struct _OSTRA_HW_STATS {
    ostra_hw_port_stats Port;
    ostra_eth_stats Vsi;
} OSTRA_HW_STATS;
static_assert(sizeof(OSTRA_HW_STATS) == 816 && offsetof(OSTRA_HW_STATS, Vsi) == 720);

// The RDMA engine's records (adapters/module5/rdma/): allocated zeroed by bring-up and freed by release, within
// the sizes bring-up has always allocated.
inline constexpr UINT32 RIMO_SC_DEV_SIZE = 5040;
inline constexpr UINT32 RIMO_HW_SIZE = 8272;
static_assert(sizeof(rimo_hw) <= RIMO_HW_SIZE && sizeof(rimo_sc_dev) <= RIMO_SC_DEV_SIZE);

// Hung on the adapter's AdapterInterface by the bring-up, freed by the release (or by a failed bring-up).
typedef struct _VEK_OSTRA_INTERFACE {
    ostra_hw Shared;  // every shared-code call receives its address
    rimo_sc_dev *PeShared;
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    UINT32 QueueBaseIndex;
    OSTRA_HW_STATS HwStats;
    OSTRA_HW_STATS HwStatsBase;
    ostra_driver_version DriverVersion;
    OSTRA_TX_CONTROL_STRUCT *TxControl;
    OSTRA_RX_CONTROL_STRUCT *RxControl;
    BOOLEAN IsDebugModeOn;
    BOOLEAN IsDebugModeFlashSizeValid;
    BOOLEAN IsAqEnabled;
    BOOLEAN IsFwEnabled;
    BOOLEAN IsVsiLbEnabled;
    BOOLEAN Is40GbCapable;
    INT32 ToolsAqReferenceCounter;
    void *SwitchConfig;
    ostra_filter_control_settings FilterSettings;
    ostra_vsi_context VsiCtx;
    ostra_veb_context VebCtx;
    UINT32 MacSeid;
    UINT32 PfSeid;
    UINT32 VsiSeid;
    UINT32 MsixIndex;
    BOOLEAN IsVebEnabled;
    BOOLEAN VlanRangeEnabled;
    VEK_OSTRA_RESET_TYPE NvmUpdateRequiredReset;
    UINT32 SavedLinkControl;     // the link control before MAC loopback was switched on
    BOOLEAN IsLinkControlSaved;  // SavedLinkControl holds a value
    // The NVM ownership under the PHY NVM ownership, from its take to its release, inside whatever NVM ownership
    // the caller holds.
    VEK_FLASH_OWNERSHIP_STATE PhyFlashNvmOwnership;
} VEK_OSTRA_INTERFACE;
static_assert(sizeof(VEK_OSTRA_INTERFACE) == 3688);
static_assert(offsetof(VEK_OSTRA_INTERFACE, Shared) == 0);
static_assert(offsetof(VEK_OSTRA_INTERFACE, PeShared) == sizeof(ostra_hw));
static_assert(offsetof(VEK_OSTRA_INTERFACE, HwStats) == sizeof(ostra_hw) + 32);
static_assert(offsetof(VEK_OSTRA_INTERFACE, DriverVersion) - offsetof(VEK_OSTRA_INTERFACE, HwStats) == 1632);
static_assert(offsetof(VEK_OSTRA_INTERFACE, IsDebugModeOn) - offsetof(VEK_OSTRA_INTERFACE, TxControl) == 16);
static_assert(offsetof(VEK_OSTRA_INTERFACE, ToolsAqReferenceCounter) - offsetof(VEK_OSTRA_INTERFACE, IsDebugModeOn) ==
              8);
static_assert(offsetof(VEK_OSTRA_INTERFACE, MsixIndex) - offsetof(VEK_OSTRA_INTERFACE, MacSeid) == 12);

inline VEK_OSTRA_INTERFACE *_VekOstraInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    return static_cast<VEK_OSTRA_INTERFACE *>(Adapter->AdapterInterface);
}
inline ostra_hw *_VekOstraShared(VEK_ADAPTER_STRUCTURE *Adapter) { return &_VekOstraInterface(Adapter)->Shared; }

// ---- Device recognition ---------------------------------------------------------------------------------------

extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module5AdapterLookupTable[];
extern const UINT32 Global_Module5AdapterLookupTableRows;

VEK_MAC_TYPE _VekOstraGetMacTypeFromPci(PCI_DEVICE *Header);
BOOLEAN _VekIsZelOstraDevice(PCI_DEVICE *Header);
BOOLEAN _VekOstraSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Bring-up and release --------------------------------------------------------------------------------------

VEK_STATUS _VekOstraInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo, VEK_ADAPTER_HANDLE *HandlePtr,
                                      UINT32 InitFlags);
VEK_STATUS _VekOstraInitializeAdapterAq(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraInitializeAdapterTxRx(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
void _VekOstraGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **Virtual,
                               VEK_PHYSICAL_ADDRESS *Physical);
void _VekOstraGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
BOOLEAN _VekOstraIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter);
UINT32 _VekOstraGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraDiscoverCapabilities(VEK_ADAPTER_HANDLE Handle, BOOLEAN GetDevice);
UINT32 _VekOstraCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);
VEK_FLASH_MODE _VekOstraGetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetLanPort(VEK_ADAPTER_HANDLE Handle);
// The port's LEDs (GPIO pins with the LED function): on or off, all blinked, or the first in mode 0xD alone.
VEK_STATUS _VekOstraToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On);
VEK_STATUS _VekOstraBlinkAdapterLeds(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs);
VEK_STATUS _VekOstraBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs);
// How many times blinking for Seconds at IntervalMs switches the LEDs (0 when either is 0).
UINT64 _VekOstraLedSwitchCount(UINT32 Seconds, UINT32 IntervalMs);

// The caller's record for reading one backing page of the host memory cache: what the page is, and its bytes.
enum VEK_OSTRA_HMC_SD_ENTRY_TYPE : UINT32 {
    VEK_OSTRA_HMC_SD_ENTRY_TYPE_INVALID = 0,
    VEK_OSTRA_HMC_SD_ENTRY_TYPE_DIRECT = 1,
    VEK_OSTRA_HMC_SD_ENTRY_TYPE_PAGED = 2,
};
struct _VEK_OSTRA_HMC_ENTRY {
    UINT8 *Buffer;                          // the caller's buffer
    UINT32 SdIndex, PdIndex;
    UINT32 SdTableSize;                     // filled: the number of segment descriptors
    VEK_OSTRA_HMC_SD_ENTRY_TYPE EntryType;  // filled
    UINT32 BufferSize;                      // the buffer's size in bytes
    UINT64 EntrySize;                       // filled: the backing page's size
    UINT32 BufferOffset;
    UINT32 ReferenceCount;                  // filled
    BOOLEAN EntryValid;                     // filled
};
static_assert(sizeof(_VEK_OSTRA_HMC_ENTRY) == 56 && offsetof(_VEK_OSTRA_HMC_ENTRY, EntrySize) == 32);
// Copies the backing page of segment SdIndex (of its page PdIndex when paged) into the caller's buffer.
VEK_STATUS _VekOstraGetBackingPage(VEK_ADAPTER_HANDLE Handle, UINT32 SdIndex, UINT32 PdIndex, _VEK_OSTRA_HMC_ENTRY *Entry);
// The family's number (5) and the queue of entry `Index` (taken modulo 512) of the RSS lookup table.
VEK_DEVICE_FAMILY _VekOstraGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
// ---- offloads, receive-side scaling and small queries
// The devices of the alternate NVM procedure (one list for the module's answer and the adapter's).
BOOLEAN _VekOstraIsAlternateNvmDevice(UINT16 DeviceId);
VEK_STATUS _VekOstraSetupTimeSyncDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetupTimesyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefaults, BOOLEAN Enable);
// The time-sync unit: system time, the transmit stamp and the four receive slots, the timer's period, its rate
// and a step of the time.
VEK_STATUS _VekOstraTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *Time);
VEK_STATUS _VekOstraTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp);
VEK_STATUS _VekOstraTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp);
VEK_STATUS _VekOstraTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Period);
VEK_STATUS _VekOstraTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment);
VEK_STATUS _VekOstraTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 Adjustment);
VEK_STATUS _VekOstraFillLookUpTableForRss(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekTdnFillLookUpTableForRss(VEK_ADAPTER_HANDLE Handle);
// RSS over queues 0-7: key, lookup table and packet-type enables; a table size other than 128 or 512 writes
// nothing (0xC5DA2026), a key, table or queue mapping the firmware refuses gives 0xC5DA0A02.
VEK_STATUS _VekOstraSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekOstraGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *TableEntries);
// Offloads switched on and off in order; the first step that fails is the answer.
VEK_STATUS _VekOstraSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Wanted);
VEK_STATUS _VekOstraInitOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
void _VekOstraInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Context);
VEK_STATUS _VekOstraEnableRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekOstraIsAnvmSupported(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetFilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type);
VEK_STATUS _VekOstraEnableEth2FilterRx(VEK_ADAPTER_HANDLE Handle, UINT8 Filter, UINT8 Queue, UINT16 EtherType,
                                       BOOLEAN Enable);
VEK_STATUS _VekOstraSetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 *Config);
UINT32 _VekOstraGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraIsRscCapable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraCheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated);
// Wake-up: the causes reported (bits only added), their clearing, the filters armed.
VEK_STATUS _VekOstraGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *Status);
VEK_STATUS _VekOstraClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters);
// ---- end of offloads

// Register access of the operations table.
VEK_STATUS _VekOstraReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekOstraWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
void *_VekOstraGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);

// ---- Admin queue of the adapter --------------------------------------------------------------------------------

VEK_STATUS _VekOstraAquireToolsAq(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReleaseToolsAq(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraInitializeAdminQ(VEK_ADAPTER_HANDLE Handle, UINT32 AqSize);
VEK_STATUS _VekOstraShutdownAdminQ(VEK_ADAPTER_HANDLE Handle);
// The pass-through of the core's public admin-queue calls (a 32-byte descriptor and its buffer).
VEK_STATUS _VekOstraSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Desc, UINT32 DescSize, UINT8 *Buffer,
                                  UINT32 BufferSize, BOOLEAN Postpone);
VEK_STATUS _VekOstraClearSendAdminQ(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Desc, UINT32 DescSize, UINT8 *Buffer,
                                     UINT32 BufferSize, UINT32 *PendingCmd);
// Reads the switch's elements into MacSeid, PfSeid, VsiSeid, VsiCtx and the VEB (SwitchConfig keeps the answer).
VEK_STATUS _VekOstraGetSwitchConfiguration(VEK_ADAPTER_HANDLE Handle);

// ---- Operations table filler -------------------------------------------------------------------------------------

void _VekOstraInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Flags);

// ---- Flash mapping and identification ---------------------------------------------------------------------------

void _VekOstraStoreFlashAddress(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekOstraSetFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekOstraMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekOstraSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekOstraSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekOstraRequestSerialFlashAccess(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReleaseSerialFlashAccess(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekOstraGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id);
VEK_STATUS _VekOstraGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info);
VEK_STATUS _VekOstraGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical);

// ---- Shadow RAM, checksum, MAC addresses and version words -----------------------------------------------------

VEK_STATUS _VekOstraGetShadowRamSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekOstraReadShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value);
VEK_STATUS _VekOstraReadShadowRamBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT32 Count, UINT16 *Data);
VEK_STATUS _VekOstraWriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Data);
VEK_STATUS _VekOstraBaseDriverReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value);
VEK_STATUS _VekOstraBaseDriverWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Data);
VEK_STATUS _VekOstraAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
VEK_STATUS _VekOstraReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBaseDriverAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
VEK_STATUS _VekOstraBaseDriverReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraWaitForNvmUpdateCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 Module, UINT32 Offset, UINT16 Length);
VEK_STATUS _VekOstraBaseDriverGetDriverStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBaseDriverWaitForDriverReadiness(VEK_ADAPTER_HANDLE Handle, UINT32 WaitingTime, UINT32 Grid);

VEK_STATUS _VekOstraCalculateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS _VekOstraVerifyShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraUpdateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBaseDriverUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle);

// Image and ImageWords: an image in memory to read (and write) instead of the device; NULL for the device.
VEK_STATUS _VekOstraReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value, UINT16 *Image, UINT32 ImageWords);
VEK_STATUS _VekOstraGetNvmMapVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Map, UINT16 *Structure, UINT16 *Image,
                                     UINT32 ImageWords);
VEK_STATUS _VekOstraReadPfPortNum(VEK_ADAPTER_HANDLE Handle, UINT32 PfIndex, UINT32 *Port, UINT16 *Image,
                                  UINT32 ImageWords);
VEK_STATUS _VekOstraGetMacAddressOffset(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT32 Index,
                                        UINT32 *Offset, UINT32 *HighOffset, UINT16 *Image, UINT32 ImageWords);
VEK_STATUS _VekOstraReadMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                          UINT32 Index);
VEK_STATUS _VekOstraWriteMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                           UINT32 Index);
VEK_STATUS _VekOstraReadMacAddressByIndexAq(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                            UINT32 Index);
VEK_STATUS _VekOstraWriteMacAddressByIndexAq(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                             UINT32 Index);
VEK_STATUS _VekOstraReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac);
VEK_STATUS _VekOstraWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac);
VEK_STATUS _VekOstraGetMacAddressImmediateFiledId(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT16 *Id);
VEK_STATUS _VekOstraWriteImmediateField(VEK_ADAPTER_HANDLE Handle, UINT16 Id, UINT16 Value, UINT16 *Image,
                                        UINT32 ImageWords);
VEK_STATUS _VekOstraWriteMacAddressToImmediateField(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                                    UINT32 Index, UINT16 *Image, UINT32 ImageWords);
VEK_STATUS _VekOstraWriteMacAddressForPort(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Port, UINT16 *Image,
                                           UINT32 ImageWords);
VEK_STATUS _VekOstraGetPortMacAddressCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekOstraReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);
VEK_STATUS _VekOstraWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id);
VEK_STATUS _VekOstraGetOriginalETrackIdOffset(UINT32 *Offset);
VEK_STATUS _VekOstraGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);

// The station address: the firmware's, or the NVM's on older firmware, a blank NVM and driverless.
VEK_STATUS _VekOstraReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address);

// The RDMA protocol engine's start and stop on one VSI (ostra_pe.cpp): the whole of each and every step alone.
VEK_STATUS _VekOstraInitializeProtocolEngine(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN IsPf);
VEK_STATUS _VekOstraReleaseProtocolEngine(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraIsProtocolEngineEnabled(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsPf);
VEK_STATUS _VekOstraEnableProtocolEngineForVsi(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN IwarpEnable,
                                               BOOLEAN UdaEnable);
VEK_STATUS _VekOstraEnableVsiLoopback(VEK_ADAPTER_HANDLE Handle, UINT32 VsiNumber, BOOLEAN LoopbackEnable,
                                      BOOLEAN LocalLoopbackEnable);
VEK_STATUS _VekOstraInitializeProtocolEngineSharedCodeDevice(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsPf);
VEK_STATUS _VekOstraInitializePeControlQueuePair(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraAllocateHmcForProtocolEngine(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraInitializePeControlCompletionQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraInitializePeControlCompletionEventQueue(VEK_ADAPTER_HANDLE Handle, UINT32 CceqElements);
VEK_STATUS _VekOstraInitializePeAsynchronousEventQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AeqElements);
VEK_STATUS _VekOstraDestroyPeAsynchronousEventQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraDestroyPeControlCompletionEventQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraDestroyPeControlCompletionQueuePair(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraFreeHmcForProtocolEngine(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraDestroyPeControlQueuePair(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraFreeProtocolEngineSharedCodeDevice(VEK_ADAPTER_HANDLE Handle);
// A permanent ARP cache entry of the engine with `MacAddress`, or (NULL) the entry deleted.
VEK_STATUS _VekOstraManagePeArpTable(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 ArpTableIndex);

// Register routines through the admin queue, alternate RAM, firmware version and status, part number, UDP tunnels.
BOOLEAN _VekOstraIsMacRegisterValid(VEK_REGISTER Offset);
VEK_STATUS _VekOstraReadMacRegister32Aq(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekOstraWriteMacRegister32Aq(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
VEK_STATUS _VekOstraReadAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer);
VEK_STATUS _VekOstraWriteAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer);
VEK_STATUS _VekOstraReadAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Value);
VEK_STATUS _VekOstraWriteAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 Value);
VEK_STATUS _VekOstraGetAltRamSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekOstraGetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
VEK_STATUS _VekOstraGetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *Status);
VEK_STATUS _VekOstraGetFirmwareVersionFromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 *Version);
VEK_STATUS _VekOstraReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Text, UINT32 *Size);
VEK_STATUS _VekOstraAddUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT16 Port, UINT8 Protocol, UINT8 *FilterIndex);
VEK_STATUS _VekOstraDelUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT8 FilterIndex);

// The PHY: its class by type (MDIO clause, SFP media), its addresses and identifier, its registers.
typedef enum _VEK_OSTRA_PHY_ACCESS_MODE : UINT32 {
    VEK_OSTRA_PHY_ACCESS_CLAUSE_22 = 0,
    VEK_OSTRA_PHY_ACCESS_CLAUSE_45 = 1,
    VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID = 2,
} VEK_OSTRA_PHY_ACCESS_MODE;
VEK_STATUS _VekOstraGetPhyAccessMode(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_PHY_ACCESS_MODE *Mode);
VEK_SFP_TYPE _VekOstraGetSfpType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGetExternalPhyType(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyType);
VEK_STATUS _VekOstraGetExternalPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 PortNumber, UINT32 DeviceNumber,
                                          UINT32 *PhyAddress);
VEK_STATUS _VekOstraFillExternalPhyInfo(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Address);
VEK_STATUS _VekOstraReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekOstraWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VekOstraReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekOstraWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VekOstraGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);

// The PHY NVM's ownership: the NVM lock and the firmware's PHY debug mode, taken and given back together.
VEK_STATUS _VekOstraSetPhyDebugMode(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableSingle, BOOLEAN EnableAll);
VEK_STATUS _VekOstraAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
// The NVM half alone: write ownership taken inside whatever flash ownership the caller holds, and given back so
// that the caller holds again what it held before.
VEK_STATUS _VekOstraTakePhyFlashNvmOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGiveBackPhyFlashNvmOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraAqantiaAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraAqantiaReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraDetectPhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value);
VEK_STATUS _VekOstraWritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value);
VEK_STATUS _VekOstraErasePhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBlinkAdapterExternalPhyLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs);
VEK_STATUS _VekOstraReadPhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                      VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraWritePhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                       BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK DisplayPercent);

// Loopback: in the MAC, the PHY, at the connector, in the switch; the line loopback.
BOOLEAN _VekOstraSetLoopbackMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LOOPBACK_MODE Mode);
VEK_STATUS _VekOstraGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, UINT32 *Loopback);
VEK_STATUS _VekOstraSetLoopbackOnSwitch(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode, BOOLEAN Enable);
BOOLEAN _VekOstraSetLoopbackModeMac(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekOstraSetLoopbackModeFpga(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode);
BOOLEAN _VekOstraEnablePhyLoopbackRdxe(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraDisablePhyLoopbackRdxe(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraIsPhyLoopbackRdxeEnabled(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraEnableExternalLoopbackRdxe(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraDisableExternalLoopbackRdxe(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraIsExternalLoopbackRdxeEnabled(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);

// The external Ejk PHY: SBus, microcontroller interrupts, uploads, NIMB RAM, PHY EEPROM, reset, FEC, loopbacks,
// temperature, counters, faults and KR training logs (ostra_ejk.cpp).
// The adapter's PHY counters as the Ejk routines keep them in `PhyInfo.TxRxStatistics`.
typedef struct _VEK_OSTRA_EJK_STATISTICS {
    UINT64 TxPacketCount, RxPacketCount, TxByteCount;
    UINT16 TxFifoUsage, TxThresholdUp, TxThresholdDown, TxSaturation, TxPacketDroped;
    UINT32 TxPacketMissed;
    UINT64 RxByteCount, RxCrcErrorCount;
    UINT16 RxFifoUsage, RxThresholdUp, RxPacketDroped;
    UINT32 RxPacketMissed;
} VEK_OSTRA_EJK_STATISTICS;
static_assert(sizeof(VEK_OSTRA_EJK_STATISTICS) <= sizeof(VEK_PHY_STATISTICS));
typedef struct _VEK_KR_TRAINING_STATS {
    UINT16 PresetRequests, InitializeRequests;
    UINT16 IncrementRequests[3], DecrementRequests[3], MaxResponses[3], MinResponses[3];
} VEK_KR_TRAINING_STATS;
static_assert(sizeof(VEK_KR_TRAINING_STATS) == 28);
typedef struct _VEK_KR_TRAINING_LOGS {
    BOOLEAN ResetStats;
    UINT16 RxMetrics;
    UINT16 LastRemoteRequset[8];
    UINT16 LastLocalRequest;
    VEK_KR_TRAINING_STATS LocalStats, RemoteStats;
} VEK_KR_TRAINING_LOGS;
VEK_STATUS _VekOstraEjkExecuteSbusRamAccess(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkWriteSbusBurstIndirect32(VEK_ADAPTER_HANDLE Handle, UINT32 Data);
VEK_STATUS _VekOstraEjkReadSbusBurstIndirect32(VEK_ADAPTER_HANDLE Handle, UINT32 *Data);
VEK_STATUS _VekOstraEjkWriteSbusIndirect32(VEK_ADAPTER_HANDLE Handle, UINT8 Receiver, UINT8 Register, UINT32 Data);
VEK_STATUS _VekOstraEjkReadSbusIndirect32(VEK_ADAPTER_HANDLE Handle, UINT8 Receiver, UINT8 Register, UINT32 *Data);
VEK_STATUS _VekOstraEjkGetDataFromSbusInterface(VEK_ADAPTER_HANDLE Handle, UINT8 SbusAddress, UINT32 Record,
                                                UINT32 InterruptData, UINT32 *Data);
VEK_STATUS _VekOstraEjkGetFirmwareVersionSerdes(VEK_ADAPTER_HANDLE Handle, UINT32 *FwVersion, UINT32 *Build);
VEK_STATUS _VekOstraEjkGetFirmwareVersionSbus(VEK_ADAPTER_HANDLE Handle, UINT32 *FwVersion, UINT32 *Build);
VEK_STATUS _VekOstraEjkGetFirmwareVersionEx(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE ModuleType, UINT32 *Version);
VEK_STATUS _VekOstraEjkExecuteNimbCommand(VEK_ADAPTER_HANDLE Handle, UINT16 Command);
VEK_STATUS _VekOstraEjkGetUcodeModuleFromBuffer(UINT16 *Buffer, UINT32 BufferWords, VEK_FW_MODULE_TYPE ModuleType,
                                                UINT16 **Module, UINT32 *ModuleWords);
VEK_STATUS _VekOstraEjkConfigureSbusFwUpload(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkConfigureSerdesFwUpload(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkRestoreSbusConfigurationAfterFwUpload(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkRestoreSerdesConfigurationAfterFwUpload(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkUploadFirmwareIndirect(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE Module, UINT32 *Image,
                                              UINT32 ImageSize, VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkUploadNimbFirmware(VEK_ADAPTER_HANDLE Handle, UINT16 *NimbImage, UINT32 NimbSize, BOOLEAN Reset,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkDownloadNimbFirmware(VEK_ADAPTER_HANDLE Handle, UINT16 *NimbImage, UINT32 *NimbImageSize);
VEK_STATUS _VekOstraEjkUploadFirmwareModule(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE ModuleType, UINT8 *Image,
                                            UINT32 ImageSize, VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkDetectPhyEeprom(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkSetEepromAccessParameters(VEK_ADAPTER_HANDLE Handle, UINT32 SourceAddress,
                                                 UINT32 DestinationAddress, UINT32 DataSize);
VEK_STATUS _VekOstraEjkWaitForEepromOperationCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 *ReturnedData);
VEK_STATUS _VekOstraEjkReadPhyEepromByte(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT8 *Value);
VEK_STATUS _VekOstraEjkWritePhyEepromByte(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT8 Value);
VEK_STATUS _VekOstraEjkPrepareEepromAccess(VEK_ADAPTER_HANDLE Handle, UINT16 *FirmwareBuffer, UINT32 FirmwareSize);
VEK_STATUS _VekOstraEjkReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value);
VEK_STATUS _VekOstraEjkWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value);
VEK_STATUS _VekOstraEjkReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                           BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkReadPhyEepromImageByFw(VEK_ADAPTER_HANDLE Handle, UINT16 *Program, UINT32 ProgramWords,
                                              UINT8 *Image, UINT32 ImageLength, VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkWritePhyEepromImageByFw(VEK_ADAPTER_HANDLE Handle, UINT16 *Program, UINT32 ProgramWords,
                                               UINT8 *Image, UINT32 ImageLength, VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraEjkResetPhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 ResetType);
VEK_STATUS _VekOstraEjkResetPhy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkResetPhyViaGpio(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkGetFecMode(VEK_ADAPTER_HANDLE Handle, UINT8 Line, BOOLEAN HostSide, UINT32 *FecMode);
VEK_STATUS _VekOstraEjkSetFecMode(VEK_ADAPTER_HANDLE Handle, UINT8 Line, BOOLEAN HostSide, UINT32 FecMode);
VEK_STATUS _VekOstraEjkSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekOstraEjkSetPmaLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekOstraEjkSetPcsLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekOstraEjkGetPhyTemperature(VEK_ADAPTER_HANDLE Handle, INT32 *Temperature);
VEK_STATUS _VekOstraEjkGetPhyTemperatureThreshold(VEK_ADAPTER_HANDLE Handle, INT32 *Threshold);
VEK_STATUS _VekOstraEjkSetPhyTemperatureThreshold(VEK_ADAPTER_HANDLE Handle, INT32 Threshold);
VEK_STATUS _VekOstraEjkReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *ThermalData);
VEK_STATUS _VekOstraEjkCalculateStatistic(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER LowRegAddress, BOOLEAN IsTx,
                                          UINT64 *Statistic);
VEK_STATUS _VekOstraEjkGetTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
VEK_STATUS _VekOstraEjkResetStatiscs(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER ResetRegister);
VEK_STATUS _VekOstraEjkClearStatiscs(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraEjkGetTxRxFaults(VEK_ADAPTER_HANDLE Handle, UINT64 *FaultStatus);
VEK_STATUS _VekOstraEjkGetKrTrainingLogs(VEK_ADAPTER_HANDLE Handle, UINT8 Line, VEK_KR_TRAINING_LOGS *Logs);
// True on the two device ids that carry the Ejk PHY.
BOOLEAN _VekOstraIsEjkDevice(VEK_ADAPTER_HANDLE Handle);

// The link: state, media, modes, reset, the advertised auto-negotiation mode.
VEK_STATUS _VekOstraGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_STATUS _VekOstraGetLinkStateFromRegisters(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_MEDIA_TYPE _VekOstraGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
VEK_STATUS _VekOstraGetAutoNegAdvertisedMode(VEK_ADAPTER_HANDLE Handle, VEK_AUTONEG_MODE *Mode);
VEK_STATUS _VekOstraSetAutoNegAdvertisedMode(VEK_ADAPTER_HANDLE Handle, VEK_AUTONEG_MODE Mode);

// I2C through each MDIO port's command engine: words, bytes, the function's module EEPROM.
VEK_STATUS _VekOstraWaitForI2cCompletionByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 PortNum);
VEK_STATUS _VekOstraWaitForI2CReady(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReadI2CWordByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 DeviceAddress,
                                          UINT32 PortNum, UINT16 *Value);
VEK_STATUS _VekOstraWriteI2CWordByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 DeviceAddress,
                                           UINT32 PortNum, UINT16 Value);
VEK_STATUS _VekOstraReadI2CByteByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress,
                                          UINT8 PortNum, UINT8 *Value);
VEK_STATUS _VekOstraWriteI2CByteByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset, UINT8 DeviceAddress,
                                           UINT32 PortNum, UINT8 Value);
VEK_STATUS _VekOstraReadI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 *Value);
VEK_STATUS _VekOstraReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 *Value);
VEK_STATUS _VekOstraWriteI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 Value);
VEK_STATUS _VekOstraWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 Value);

// The PHY-ID NVM: a small EEPROM on port 1 or 3 of the system-on-chip part.
VEK_STATUS _VekOstraGetPhyIdNvmConfiguration(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekOstraIsPhyIdNvmSupported(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraReadPhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Data);
VEK_STATUS _VekOstraWritePhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Data);
VEK_STATUS _VekOstraReadPhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                      VEK_WRITE_FLASH_CALLBACK DisplayPercent);
VEK_STATUS _VekOstraWritePhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                       VEK_WRITE_FLASH_CALLBACK DisplayPercent);

// Port 0's I2C bus driven by its pins, and the checksummed combined transfers of a 16-bit register over it.
UINT8 _VekOstraI2cCsumAdd(UINT8 Add1, UINT8 Add2);
BOOLEAN _VekOstraI2cGetData(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl);
VEK_STATUS _VekOstraI2cSetData(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl, BOOLEAN Bit);
void _VekOstraI2cLowerClk(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl);
VEK_STATUS _VekOstraI2cRaiseClk(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl);
VEK_STATUS _VekOstraI2cStart(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraI2cStop(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraI2cClockOutBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Bit);
VEK_STATUS _VekOstraI2cClockOutByte(VEK_ADAPTER_HANDLE Handle, UINT8 Byte);
VEK_STATUS _VekOstraI2cClockInBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Bit);
VEK_STATUS _VekOstraI2cClockInByte(VEK_ADAPTER_HANDLE Handle, UINT8 *Byte);
VEK_STATUS _VekOstraI2cGetAck(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraI2cClockOutByteWithAck(VEK_ADAPTER_HANDLE Handle, UINT8 Byte);
VEK_STATUS _VekOstraI2cClockInByteWithAck(VEK_ADAPTER_HANDLE Handle, UINT8 *Byte);
void _VekOstraI2cBusClear(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraWriteI2CCombinedUnlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value,
                                             UINT8 DeviceAddress);
VEK_STATUS _VekOstraReadI2CCombinedUnlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value,
                                            UINT8 DeviceAddress);
VEK_STATUS _VekOstraWriteI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 Value, UINT8 DeviceAddress);
VEK_STATUS _VekOstraReadI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 *Value, UINT8 DeviceAddress);

// Link modes: the current one, the supported list and the choice of one.
VEK_LINK_MODE _VekOstraGetLinkMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *List, UINT32 *Count);
VEK_STATUS _VekOstraSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode);
VEK_STATUS _VekOstraGetSupportedPhyLayerType(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_LAYER_TYPE *Type);
VEK_STATUS _VekOstraGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
BOOLEAN _VekOstraHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);

// The sideband fabric's registers (eight targets).
VEK_STATUS _VekOstraWaitForSBKwtpReady(VEK_ADAPTER_HANDLE Handle, UINT32 *Command);
VEK_STATUS _VekOstraWriteSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT32 Target, UINT32 Value);
VEK_STATUS _VekOstraReadSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT32 Target, UINT32 *Value);

// Registers of the layer.
inline constexpr VEK_REGISTER OSTRA_REG_GLGEN_RSTAT = 0xB8188;      // global reset status; the register test reads it
inline constexpr VEK_REGISTER OSTRA_REG_DEBUG_MODE = 0x78E8C;        // bit 0: the firmware runs in debug mode
inline constexpr VEK_REGISTER OSTRA_REG_PFLAN_QALLOC = 0x1C0400;     // the PF's queues
inline constexpr VEK_REGISTER OSTRA_REG_PF_VT_PFALLOC = 0x1C0500;    // the PF's virtual functions
inline constexpr VEK_REGISTER OSTRA_REG_PFGEN_PORTNUM = 0x1C0480;    // bits 1:0 the port
inline constexpr VEK_REGISTER OSTRA_REG_FUNC_COUNT = 0x1C0AB4;       // physical functions; the CSR probe reads it
inline constexpr VEK_REGISTER OSTRA_REG_PFINT_CTL = 0xBE494;         // vector counts of the PF and its VFs
inline constexpr VEK_REGISTER OSTRA_REG_MAX_FRAME = 0x1E2140;        // bits 31:16 the maximum frame size
inline constexpr VEK_REGISTER OSTRA_REG_RX_CTL = 0xBE480;            // bit 13 cleared at bring-up
inline constexpr VEK_REGISTER OSTRA_REG_FLASH_BAR_CTL = 0xBE484;     // flash window: exposed, size code, offset
inline constexpr VEK_REGISTER OSTRA_REG_FLASH_ID = 0xB6104;          // bits 15:0 the chip id, high byte first
inline constexpr VEK_REGISTER OSTRA_REG_FLA = 0xB6108;               // flash access: pins, request/grant, busy
inline constexpr VEK_REGISTER OSTRA_REG_I2C_PARAMS = 0x881AC;      // port p at + 4p; bit 8 software control
inline constexpr VEK_REGISTER OSTRA_REG_TOOLS_ASQ_LEN = 0x80240;
inline constexpr VEK_REGISTER OSTRA_REG_TOOLS_ARQ_LEN = 0x802C0;
inline constexpr VEK_REGISTER OSTRA_REG_TOOLS_ASQ_BAL = 0x80040;
inline constexpr VEK_REGISTER OSTRA_REG_TOOLS_ASQ_BAH = 0x80140;
inline constexpr VEK_REGISTER OSTRA_REG_PF_ASQ_LEN = 0x80200;
inline constexpr VEK_REGISTER OSTRA_REG_PF_ARQ_LEN = 0x80280;
inline constexpr UINT32 OSTRA_REGISTER_SPACE = 0x400000;
// The register space BAR 0 holds when its flash window starts at 8 MB: the protocol engine's doorbells lie past 4 MB.
inline constexpr UINT32 OSTRA_REGISTER_SPACE_WIDE = 0x800000;
// The bytes of register space mapped at the adapter's RegisterSet (0 when nothing is mapped).
UINT32 _VekOstraMappedRegisterSpace(VEK_ADAPTER_HANDLE Handle);
inline constexpr UINT32 OSTRA_MSIX_SPACE = 0x8000;
