// The adapter's operations table (351 slots) and its private companion (28 slots), the types their slots
// take, and the declarations of the public functions that read them.
//
// The slot list lives once, in ndi_functions.def; the function-pointer typedefs, both table records, the
// slot names and the compile-time order checks are generated from it here. Modules fill the tables by
// member name with functions of exactly the slot's signature (no casts), so a wrong signature does not
// compile.
#pragma once

#include <atomic>
#include <cstddef>

#include "vekdevice.h"
#include "vektypes.h"

struct _VEK_ADAPTER_STRUCTURE;
typedef struct _VEK_ADAPTER_STRUCTURE VEK_ADAPTER_STRUCTURE;
typedef struct _VEK_ADAPTER_STRUCTURE *VEK_ADAPTER_HANDLE;

// ---- Scalars and enumerations of the slots -----------------------------------------------------------

typedef UINT32 VEK_REGISTER;          // a register's byte offset in the register set
typedef UINT16 PORT_ADDR;             // an I/O port address
typedef UINT64 VEK_PHYSICAL_ADDRESS;  // a bus address
typedef UINT64 VEK_MAC_TYPE;          // module number << 16 | family variant
typedef UINT32 VEK_DEVICE_FAMILY;     // the adapter module's number
typedef UINT32 VEK_LINK_MODE;         // a link mode registered by name

// Progress callback of the flash, PHY-flash and NVM writers, readers and verifiers (percentage done).
typedef void (*VEK_WRITE_FLASH_CALLBACK)(UINT32 Percent);

typedef enum _VEK_IO_MODE : UINT32 { VEK_IO_MODE_AUTO = 0, VEK_IO_MODE_PORT = 1, VEK_IO_MODE_MEMORY = 2 } VEK_IO_MODE;
typedef enum _VEK_TX_MODE : UINT32 {
    VEK_TX_MODE_PULL = 0,
    VEK_TX_MODE_PUSH = 1,
    VEK_TX_MODE_UNSUPPORTED = 2,
} VEK_TX_MODE;
typedef enum _VEK_RESOURCE_METHOD : UINT32 {
    VEK_RESOURCE_DEFAULT = 0,
    VEK_RESOURCE_WRITEBACK = 1,
    VEK_RESOURCE_HEAD_TAIL_MATH = 2,
    VEK_RESOURCE_HEAD_WRITEBACK = 4,
} VEK_RESOURCE_METHOD;
typedef enum _VEK_SPEED_DUPLEX : UINT32 {
    VEK_SPEED_DUPLEX_NONE = 0,
    VEK_SPEED_DUPLEX_10_HALF = 1,
    VEK_SPEED_DUPLEX_10_FULL = 2,
    VEK_SPEED_DUPLEX_100_HALF = 4,
    VEK_SPEED_DUPLEX_100_FULL = 8,
    VEK_SPEED_DUPLEX_1000_HALF = 16,
    VEK_SPEED_DUPLEX_1000_FULL = 32,
    VEK_SPEED_DUPLEX_10GB_HALF = 64,
    VEK_SPEED_DUPLEX_10GB_FULL = 128,
    VEK_SPEED_DUPLEX_20GB_FULL = 256,
    VEK_SPEED_DUPLEX_40GB_FULL = 512,
    VEK_SPEED_DUPLEX_2_5GB_FULL = 1024,
    VEK_SPEED_DUPLEX_5GB_FULL = 2048,
    VEK_SPEED_DUPLEX_25GB_FULL = 4096,
    VEK_SPEED_DUPLEX_50GB_FULL = 8192,
    VEK_SPEED_DUPLEX_100GB_FULL = 16384,
    VEK_SPEED_DUPLEX_MAX = 32768,
    VEK_SPEED_DUPLEX_COUNT = 32769,
    VEK_SPEED_DUPLEX_INVALID = 0xFFFF,
} VEK_SPEED_DUPLEX;
typedef enum _VEK_FLOW_CONTROL : UINT32 {
    VEK_FLOW_CONTROL_NONE = 0,
    VEK_FLOW_CONTROL_RX_PAUSE = 1,
    VEK_FLOW_CONTROL_TX_PAUSE = 2,
    VEK_FLOW_CONTROL_FULL = 3,
    VEK_FLOW_CONTROL_COUNT = 4,
    VEK_FLOW_CONTROL_INVALID = 0xFFFF,
} VEK_FLOW_CONTROL;
typedef enum _VEK_LOOPBACK_MODE : UINT32 {
    VEK_LOOPBACK_MODE_NONE = 0,
    VEK_LOOPBACK_MODE_MAC = 1,
    VEK_LOOPBACK_MODE_PHY = 2,
    VEK_LOOPBACK_MODE_TRANSCEIVER = 3,
    VEK_LOOPBACK_MODE_EXTERNAL = 4,
    VEK_LOOPBACK_MODE_MPHY = 5,
    VEK_LOOPBACK_MODE_SWITCH = 6,
    VEK_LOOPBACK_MODE_PCS = 7,
    VEK_LOOPBACK_MODE_COUNT = 8,
    VEK_LOOPBACK_MODE_INVALID = 0xFFFF,
} VEK_LOOPBACK_MODE;
typedef enum _VEK_AUTONEG_MODE : UINT32 {
    VEK_AUTONEG_MODE_DEFAULT = 0,
    VEK_AUTONEG_MODE_IEEE = 1,
    VEK_AUTONEG_MODE_CONSORTIUM = 2,
    VEK_AUTONEG_MODE_MIXED = 3,
    VEK_AUTONEG_MODE_NONE = 4,
    VEK_AUTONEG_MODE_FULL = 5,
    VEK_AUTONEG_MODE_COUNT = 6,
} VEK_AUTONEG_MODE;
typedef enum _VEK_MEDIA_TYPE : UINT32 {
    VEK_MEDIA_TYPE_COPPER = 0,
    VEK_MEDIA_TYPE_FIBER = 1,
    VEK_MEDIA_TYPE_QSFP = 2,
    VEK_MEDIA_TYPE_INTERNAL_SERDES = 3,
    VEK_MEDIA_TYPE_WIRELESS = 4,
    VEK_MEDIA_TYPE_VIRTUAL = 5,
    VEK_MEDIA_TYPE_DIRECT_ATTACH = 6,
    VEK_MEDIA_TYPE_BACKPLANE = 7,
    VEK_MEDIA_TYPE_COUNT = 8,
    VEK_MEDIA_TYPE_NONE = 0xFFFF,
} VEK_MEDIA_TYPE;
typedef enum _VEK_SFP_TYPE : UINT32 {
    VEK_SFP_TYPE_CU = 0,
    VEK_SFP_TYPE_FIBER = 1,
    VEK_SFP_TYPE_NOT_PRESENT = 2,
    VEK_SFP_TYPE_UNKNOWN = 3,
} VEK_SFP_TYPE;
typedef enum _VEK_ASF_SUPPORT : UINT32 {
    VEK_ASF_NOT_SUPPORTED = 0,
    VEK_ASF1_SUPPORTED = 1,
    VEK_ASF2_SUPPORTED = 2,
    VEK_ASF1_ASF2_SUPPORTED = 3,
} VEK_ASF_SUPPORT;
typedef enum _VEK_FLASH_MODE : UINT32 {
    VEK_PROTECTED_FLASH_MODE = 0,
    VEK_UNPROTECTED_FLASH_MODE = 1,
    VEK_NO_FLASH_DETECTED = 2,
    VEK_FLASH_SECURITY_NOT_SUPPORTED = 3,
    VEK_BLANK_FLASH_MODE = 4,
} VEK_FLASH_MODE;
typedef enum _VEK_FLASH_MODULES : UINT32 {
    VEK_FLASH_MODULE_SHADOW_RAM = 0,
    VEK_FLASH_MODULE_PF_ALLOCATIONS = 28,
    VEK_FLASH_MODULE_COUNT = 29,
    VEK_GENERIC_FLASH_IMAGE = 30,
    VEK_FLASH_MODULE_INVALID = 0xFFFF,
} VEK_FLASH_MODULES;
typedef enum _VEK_MAC_ADDRESS_TYPE : UINT32 {
    VEK_MAC_ADDRESS_LAN = 0,
    VEK_MAC_ADDRESS_SAN = 1,
    VEK_MAC_ADDRESS_BMC = 2,
    VEK_MAC_ADDRESS_PORT = 3,
    VEK_MAC_ADDRESS_PF = 4,
    VEK_MAC_ADDRESS_PCI_SERIAL = 5,
    VEK_MAC_ADDRESS_ALT = 6,
} VEK_MAC_ADDRESS_TYPE;
inline constexpr UINT32 VEK_MAC_ADDRESS_LENGTH = 6;
typedef enum _VEK_FIRMWARE_STATUS : UINT32 { VEK_FIRMWARE_VALID = 0, VEK_FIRMWARE_INVALID = 1 } VEK_FIRMWARE_STATUS;
typedef enum _VEK_OVH_MITIGATION_TYPES : UINT32 {
    VEK_OVH_NO_ACTION = 0,
    VEK_OVH_LINK_TROTTLINK = 1,
    VEK_OVH_ADAPTER_POWER_DOWN = 2,
    VEK_OVH_HOST_INTERRUPT = 3,
    VEK_OVH_NOT_SUPPORTED = 4,
    VEK_OVH_LAST_ACTION = 5,
} VEK_OVH_MITIGATION_TYPES;
typedef enum _VEK_EEPROM_TYPE : UINT32 {} VEK_EEPROM_TYPE;
inline constexpr VEK_EEPROM_TYPE VEK_EEPROM_MICROWIRE = static_cast<VEK_EEPROM_TYPE>(0);
inline constexpr VEK_EEPROM_TYPE VEK_EEPROM_SPI = static_cast<VEK_EEPROM_TYPE>(1);
inline constexpr VEK_EEPROM_TYPE VEK_EEPROM_EMULATED = static_cast<VEK_EEPROM_TYPE>(2);
inline constexpr VEK_EEPROM_TYPE VEK_EEPROM_NONE = static_cast<VEK_EEPROM_TYPE>(3);
typedef enum _VEK_TIMESYNC_PERIOD_UNIT : UINT32 {
    VEK_TIMESYNC_FEMTO_SECONDS = 0,
    VEK_TIMESYNC_PICO_SECONDS = 1,
    VEK_TIMESYNC_NANO_SECONDS = 2,
    VEK_TIMESYNC_MICRO_SECONDS = 3,
    VEK_TIMESYNC_MILLI_SECONDS = 4,
    VEK_TIMESYNC_SECONDS = 5,
} VEK_TIMESYNC_PERIOD_UNIT;
typedef enum _VEK_TIMESYNC_MODE : UINT32 { VEK_TIMESYNC_MASTER = 0, VEK_TIMESYNC_SLAVE = 1 } VEK_TIMESYNC_MODE;

// Selectors and bit sets that the core passes to the modules unchanged; their values belong to the Parts
// that use them.
typedef enum _VEK_DESCRIPTOR_TYPE : UINT32 {} VEK_DESCRIPTOR_TYPE;
typedef enum _VEK_PHYSICAL_LAYER_TYPE : UINT32 {} VEK_PHYSICAL_LAYER_TYPE;
typedef enum _VEK_HW_FILTER_TYPE : UINT32 {
    VEK_HW_FILTER_TYPE_ETHER = 0,
    VEK_HW_FILTER_TYPE_TUPLE = 1,
    VEK_HW_FILTER_TYPE_FLOW_DIRECTION = 2,
} VEK_HW_FILTER_TYPE;
typedef enum _VEK_FIFO_TYPE : UINT32 {} VEK_FIFO_TYPE;
typedef enum _VEK_DESCRIPTOR_CACHE_TYPE : UINT32 {} VEK_DESCRIPTOR_CACHE_TYPE;
// Offload capabilities, a bit set: what the adapter supports and what is enabled.
typedef enum _VEK_OFFLOAD_CAPABILITIES : UINT32 {
    VEK_OFFLOAD_NONE = 0,
    VEK_OFFLOAD_IPV4_TX_CHECKSUM = 0x1,
    VEK_OFFLOAD_IPV6_TX_CHECKSUM = 0x2,
    VEK_OFFLOAD_TCP_TX_CHECKSUM = 0x4,
    VEK_OFFLOAD_UDP_TX_CHECKSUM = 0x8,
    VEK_OFFLOAD_IPV4_RX_CHECKSUM = 0x10,
    VEK_OFFLOAD_IPV6_RX_CHECKSUM = 0x20,
    VEK_OFFLOAD_TCP_RX_CHECKSUM = 0x40,
    VEK_OFFLOAD_UDP_RX_CHECKSUM = 0x80,
    VEK_OFFLOAD_CRC32_RX_CHECKSUM = 0x100,
    VEK_OFFLOAD_IPV4_PAYLOAD_RX_CHECKSUM = 0x200,
    VEK_OFFLOAD_PACKET_RX_CHECKSUM = 0x400,
    VEK_OFFLOAD_TX_FCS = 0x800,
    VEK_OFFLOAD_RX_FCS = 0x1000,
    VEK_OFFLOAD_TSO = 0x2000,
    VEK_OFFLOAD_MACSEC = 0x4000,
    VEK_OFFLOAD_IPSEC = 0x8000,
    VEK_OFFLOAD_TIMESYNC = 0x10000,
    VEK_OFFLOAD_RSC = 0x20000,
    VEK_OFFLOAD_5TUPLE = 0x40000,
    VEK_OFFLOAD_CMTAG = 0x80000,
    VEK_OFFLOAD_DBC = 0x100000,
    VEK_OFFLOAD_SCTP_TX_CHECKSUM = 0x200000,
    VEK_OFFLOAD_SCTP_RX_CHECKSUM = 0x400000,
    VEK_OFFLOAD_FCOE_TX_CRC = 0x800000,
    VEK_OFFLOAD_RSS = 0x1000000,
    VEK_OFFLOAD_FLOWDIRECTOR = 0x2000000,
    VEK_OFFLOAD_TUPLE = 0x4000000,
    VEK_OFFLOAD_TIMESYNC_FULL = 0x8010000,
    VEK_OFFLOAD_CTS_L2 = 0x10000000,
    VEK_OFFLOAD_CTS_L3 = 0x20000000,
    VEK_OFFLOAD_SIA = 0x40000000,
} VEK_OFFLOAD_CAPABILITIES;
typedef enum _VEK_PROMISCUOUS_MODE : UINT32 {} VEK_PROMISCUOUS_MODE;
// Wake-up filters, a bit set; the wake-up status uses the same bits.
typedef enum _VEK_WAKEUP_FILTERS : UINT32 {
    VEK_WAKEUP_FILTERS_NONE = 0,
    VEK_WAKEUP_LNKC_BIT = 0x1,
    VEK_WAKEUP_MAG_BIT = 0x2,
    VEK_WAKEUP_EX_BIT = 0x4,
    VEK_WAKEUP_MC_BIT = 0x8,
    VEK_WAKEUP_BC_BIT = 0x10,
    VEK_WAKEUP_ARP_BIT = 0x20,
    VEK_WAKEUP_IPV4_BIT = 0x40,
    VEK_WAKEUP_IPV6_BIT = 0x80,
    VEK_WAKEUP_FLX0_BIT = 0x10000,
    VEK_WAKEUP_FLX1_BIT = 0x20000,
    VEK_WAKEUP_FLX2_BIT = 0x40000,
    VEK_WAKEUP_FLX3_BIT = 0x80000,
    VEK_WAKEUP_FILTERS_ALL = 0xF00FF,
} VEK_WAKEUP_FILTERS;
typedef VEK_WAKEUP_FILTERS VEK_WAKEUP_STATUS;
// Energy-efficient Ethernet parameter ids, passed to the module unchanged.
typedef enum _VEK_EEE_PARAMS : UINT32 {
    VEK_EEE_NO_PARAMETER = 0,
    VEK_EEE_TX_LPI_EN = 1,
    VEK_EEE_RX_LPI_EN = 2,
    VEK_EEE_TX_LPI_FC = 3,
    VEK_EEE_TX_LPI_FORCE = 4,
    VEK_EEE_AN_FORCED = 5,
    VEK_EEE_AN_STS = 6,
    VEK_EEE_TX_LPI_STS = 7,
    VEK_EEE_RX_LPI_STS = 8,
    VEK_EEE_TW_MIN_100 = 9,
    VEK_EEE_TW_MIN_1000 = 10,
    VEK_EEE_TW_WAKE_MIN = 11,
    VEK_EEE_XXMII_LPI_STOP = 12,
    VEK_EEE_LPI_CLOCK_STOP = 13,
    VEK_EEE_TX_LU_LPI_DLY = 14,
    VEK_EEE_TEEE_DLY = 15,
    VEK_EEE_LAST_PARAM = 16,
} VEK_EEE_PARAMS;
// A bypass adapter's controller: the events it acts on, what it does on each, its watchdog's time-outs.
typedef enum _VEK_BYPASS_EVENT : UINT32 {
    VEK_CURRENT_BYPASS_MODE = 0,
    VEK_BYPASS_AUX_ON = 1,
    VEK_BYPASS_MAIN_ON = 2,
    VEK_BYPASS_MAIN_OFF = 3,
    VEK_BYPASS_AUX_OFF = 4,
    VEK_BYPASS_WDTIMEOUT = 5,
} VEK_BYPASS_EVENT;
typedef enum _VEK_BYPASS_MODE : UINT32 {
    VEK_BYPASS_MODE_AUTO = 0,
    VEK_BYPASS_MODE_NORMAL = 1,
    VEK_BYPASS_MODE_BYPASS = 2,
    VEK_BYPASS_MODE_ISOLATE = 3,
    VEK_BYPASS_MODE_NOP = 4,
} VEK_BYPASS_MODE;
typedef enum _VEK_BYPASS_WD_TIMEOUT : UINT32 {
    VEK_BYPASS_WD_TIMEOUT_1_S = 0,
    VEK_BYPASS_WD_TIMEOUT_1_5_S = 1,
    VEK_BYPASS_WD_TIMEOUT_2_S = 2,
    VEK_BYPASS_WD_TIMEOUT_3_S = 3,
    VEK_BYPASS_WD_TIMEOUT_4_S = 4,
    VEK_BYPASS_WD_TIMEOUT_8_S = 5,
    VEK_BYPASS_WD_TIMEOUT_16_S = 6,
    VEK_BYPASS_WD_TIMEOUT_32_S = 7,
} VEK_BYPASS_WD_TIMEOUT;
typedef enum _VEK_FW_MODULE_TYPE : UINT32 {
    VEK_FW_MODULE_SBUS = 0,
    VEK_FW_MODULE_SERDES = 1,
    VEK_FW_MODULE_NIMB = 2,
    VEK_FW_MODULE_COUNT = 3,
} VEK_FW_MODULE_TYPE;
typedef enum _VEK_QUEUE_TYPE : UINT32 {} VEK_QUEUE_TYPE;

// ---- Records of the slots ----------------------------------------------------------------------------

// Requested link parameters.
typedef struct _VEK_LINK_SETTINGS {
    UINT32 Size;  // 32
    BOOLEAN AutoNegEnabled;
    VEK_SPEED_DUPLEX AutoNegAdvertisedSpeedDuplex;
    VEK_FLOW_CONTROL AutoNegAdvertisedFlowControl;
    VEK_SPEED_DUPLEX ForcedSpeedDuplex;
    VEK_LOOPBACK_MODE LoopbackMode;
    BOOLEAN WaitForAutoNegToComplete;
    VEK_AUTONEG_MODE AutoNegAdvertisedMode;
} VEK_LINK_SETTINGS;
static_assert(sizeof(VEK_LINK_SETTINGS) == 32);
static_assert(offsetof(VEK_LINK_SETTINGS, AutoNegAdvertisedSpeedDuplex) == 8);
static_assert(offsetof(VEK_LINK_SETTINGS, WaitForAutoNegToComplete) == 24);
static_assert(offsetof(VEK_LINK_SETTINGS, AutoNegAdvertisedMode) == 28);

// The current link.
typedef struct _VEK_LINK_STATE {
    UINT32 Size;  // 32
    BOOLEAN LinkEstablished;
    VEK_SPEED_DUPLEX LinkSpeedDuplex;
    VEK_FLOW_CONTROL LinkFlowControl;
    BOOLEAN MediaPresent;
    VEK_MEDIA_TYPE MediaType;
    VEK_LOOPBACK_MODE LoopbackMode;
    VEK_AUTONEG_MODE AutoNegAdvertisedMode;
} VEK_LINK_STATE;
static_assert(sizeof(VEK_LINK_STATE) == 32);

// A time-sync period: a value and its unit.
typedef struct _VEK_TIMESYNC_PERIOD {
    UINT64 Value;
    VEK_TIMESYNC_PERIOD_UNIT Unit;
} VEK_TIMESYNC_PERIOD;
static_assert(sizeof(VEK_TIMESYNC_PERIOD) == 16);

// The NVM description the module keeps in the adapter's EepromInfo.
typedef struct _VEK_EEPROM_INFORMATION {
    UINT32 SizeInWords;
    VEK_EEPROM_TYPE Type;
    UINT16 AddressBits;
    BOOLEAN Present;
    BOOLEAN Detected;
    UINT16 PageSize;
    BOOLEAN ManuallyDetected;
} VEK_EEPROM_INFORMATION;
static_assert(sizeof(VEK_EEPROM_INFORMATION) == 16);
static_assert(offsetof(VEK_EEPROM_INFORMATION, AddressBits) == 8);
static_assert(offsetof(VEK_EEPROM_INFORMATION, PageSize) == 12);
static_assert(offsetof(VEK_EEPROM_INFORMATION, ManuallyDetected) == 14);

// One known flash part.
typedef enum _VEK_FLASH_WRITE_STRATEGY : UINT32 {
    VEK_FLASH_ATMEL_STRATEGY = 0,
    VEK_FLASH_SST_STRATEGY = 1,
    VEK_FLASH_DUMMY_STRATEGY = 2,
} VEK_FLASH_WRITE_STRATEGY;
typedef struct _VEK_FLASH_CHIP_INFORMATION {
    UINT16 FlashId;
    UINT32 FlashSize;
    UINT32 SmallSectorSize;
    UINT32 LargeSectorSize;
    const CHAR *StringName;
    VEK_FLASH_WRITE_STRATEGY Strategy;
    UINT8 ChipErase;
    UINT8 SmallSectorErase;
    UINT8 LargeSectorErase;
    UINT8 FastRead;
    UINT8 BulkWrite;
    UINT16 PreOpMenu;
    BOOLEAN NeedsUnprotect;
} VEK_FLASH_CHIP_INFORMATION;

typedef void (*VEK_ENABLE_SERIAL_FLASH_INTERFACE)(VEK_ADAPTER_STRUCTURE *Adapter);
typedef void (*VEK_DISABLE_SERIAL_FLASH_INTERFACE)(VEK_ADAPTER_STRUCTURE *Adapter);
typedef struct _VEK_SERIAL_FLASH_OFFSETS {
    struct {
        VEK_REGISTER RegisterOffset;
        UINT32 Sck;
        UINT32 Cs;
    } FlashClockRegister;
    struct {
        VEK_REGISTER RegisterOffset;
        UINT32 Si;
        UINT32 So;
        UINT8 SoPosition;
    } FlashDataRegister;
    VEK_ENABLE_SERIAL_FLASH_INTERFACE _VekEnableSerialFlashInterface;
    VEK_DISABLE_SERIAL_FLASH_INTERFACE _VekDisableSerialFlashInterface;
} VEK_SERIAL_FLASH_OFFSETS;
typedef struct _VEK_FLSW_FLASH_OFFSETS {
    struct {
        VEK_REGISTER RegisterOffset;
    } FlashFlswCtlRegister, FlashFlswDataRegister, FlashFlswCntRegister;
} VEK_FLSW_FLASH_OFFSETS;

// The adapter's flash description.
typedef struct _VEK_FLASH_INFORMATION {
    UINT16 FlashId;
    UINT32 UsableFlashSize;
    UINT32 ActualFlashSize;
    VEK_PHYSICAL_ADDRESS FlashAddress;
    void *MappedFlashAddress;
    UINT32 FlashWritePercentage;
    BOOLEAN ExpansionRomBarModified;
    UINT32 OldExpansionRomBar;
    VEK_SERIAL_FLASH_OFFSETS SerialFlashOffsets;
    VEK_FLSW_FLASH_OFFSETS FlswFlashOffsets;
    VEK_FLASH_CHIP_INFORMATION FlashChipInfo;
    BOOLEAN SerialFlash;
    BOOLEAN FlashReadOwnership;
    BOOLEAN FlashWriteOwnership;
} VEK_FLASH_INFORMATION;
static_assert(sizeof(VEK_FLASH_INFORMATION) == 160);

// Offload context of one frame.
typedef struct _VEK_PACKET_CONTEXT_INFO {
    UINT16 PacketType;
    UINT16 MacLength;
    UINT16 IpHeaderLength;
    UINT16 IpPacketType;
    UINT16 L4HeaderLength;
    UINT16 L4PacketType;
    BOOLEAN SnapIndication;
    UINT16 TcpChecksumOffset;
    UINT16 TcpChecksumStart;
    UINT32 Mss;
    UINT16 PayLength;
    UINT16 Ipv4ChecksumOffset;
    UINT8 EspTrailerLength;
    BOOLEAN UpdatedContext;
    UINT16 FcoeFrameLength;
    UINT8 OuterIpLength;
    UINT8 TunnelLength;
    BOOLEAN FabricTagEnabled;
} VEK_PACKET_CONTEXT_INFO;
static_assert(sizeof(VEK_PACKET_CONTEXT_INFO) == 36);
static_assert(offsetof(VEK_PACKET_CONTEXT_INFO, Mss) == 20);
static_assert(offsetof(VEK_PACKET_CONTEXT_INFO, FabricTagEnabled) == 34);

// A virtual function opened through its physical function.
typedef struct _VEK_VF_ADAPTER {
    void *VfAdapterInterface;
    VEK_ADAPTER_HANDLE PfHandle;
    UINT8 MacAddress[6];
} VEK_VF_ADAPTER;
typedef VEK_VF_ADAPTER *VEK_VF_ADAPTER_HANDLE;

// Records that only pass through the core by pointer; their owners define their members.
typedef struct _VEK_THERMAL_DATA VEK_THERMAL_DATA;
// Three sensors of a family's thermal sensor data, as the core hands them out (the modules copy their shared
// code's record into it).
struct _VEK_THERMAL_DATA {
    struct {
        UINT8 Location;
        UINT8 Temp;
        UINT8 CautionThreshold;
        UINT8 MaxOpThreshold;
    } Sensor[3];
};
static_assert(sizeof(VEK_THERMAL_DATA) == 12);
typedef struct _VEK_ULT_DATA VEK_ULT_DATA;
// Mail between a physical function and one of its VFs: `MsgSize` words of `MsgData`.
typedef struct _VEK_VIRTUAL_MAIL_MSG {
    UINT16 VfNumber;
    UINT16 MsgSize;
    UINT32 MsgData[16];
} VEK_VIRTUAL_MAIL_MSG;
static_assert(sizeof(VEK_VIRTUAL_MAIL_MSG) == 68);
static_assert(offsetof(VEK_VIRTUAL_MAIL_MSG, MsgData) == 4);

// ---- The tables --------------------------------------------------------------------------------------

// One function-pointer typedef per slot, carrying the slot's signature.
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) typedef result(*type) params;
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) typedef result(*type) params;
#include "ndi_functions.def"

typedef struct _VEK_NDI_FUNCTION_TABLE {
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) type member;
#include "ndi_functions.def"
} VEK_NDI_FUNCTION_TABLE;

typedef struct _VEK_NDI_PRIVATE_FUNCTION_TABLE {
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) type member;
#include "ndi_functions.def"
} VEK_NDI_PRIVATE_FUNCTION_TABLE;

// The adapter's private structure: the private operations table only.
typedef struct _VEK_ADAPTER_PRIVATE_STRUCTURE {
    VEK_NDI_PRIVATE_FUNCTION_TABLE NdiFunctions;
} VEK_ADAPTER_PRIVATE_STRUCTURE;

inline constexpr UINT32 VEK_NDI_SLOT_COUNT = 351;
inline constexpr UINT32 VEK_NDI_PRIVATE_SLOT_COUNT = 28;
static_assert(sizeof(VEK_NDI_FUNCTION_TABLE) == VEK_NDI_SLOT_COUNT * sizeof(void *));
static_assert(sizeof(VEK_NDI_FUNCTION_TABLE) == 2808);
static_assert(sizeof(VEK_NDI_PRIVATE_FUNCTION_TABLE) == VEK_NDI_PRIVATE_SLOT_COUNT * sizeof(void *));
static_assert(sizeof(VEK_ADAPTER_PRIVATE_STRUCTURE) == 224);
// Every member sits at its slot's index.
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) \
    static_assert(offsetof(VEK_NDI_FUNCTION_TABLE, member) == (index) * sizeof(void *), #member " out of order");
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form)         \
    static_assert(offsetof(VEK_NDI_PRIVATE_FUNCTION_TABLE, member) == (index) * sizeof(void *), \
                  #member " out of order");
#include "ndi_functions.def"

// Slot names by index, for traces and tests.
extern const CHAR *const Global_VekNdiSlotNames[VEK_NDI_SLOT_COUNT];
extern const CHAR *const Global_VekNdiPrivateSlotNames[VEK_NDI_PRIVATE_SLOT_COUNT];

// ---- Parameter lists with names ----------------------------------------------------------------------

#define VEK_PP_CAT(a, b) VEK_PP_CAT_(a, b)
#define VEK_PP_CAT_(a, b) a##b
#define VEK_PP_COUNT(...) VEK_PP_COUNT_(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define VEK_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, n, ...) n
// (VEK_ADAPTER_HANDLE, UINT32, UINT16 *) -> VEK_ADAPTER_HANDLE Handle, UINT32 Arg1, UINT16 * Arg2
#define VEK_NAMED_PARAMS(...) VEK_PP_CAT(VEK_NAMED_PARAMS_, VEK_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define VEK_NAMED_PARAMS_1(h) h Handle
#define VEK_NAMED_PARAMS_2(h, a) h Handle, a Arg1
#define VEK_NAMED_PARAMS_3(h, a, b) h Handle, a Arg1, b Arg2
#define VEK_NAMED_PARAMS_4(h, a, b, c) h Handle, a Arg1, b Arg2, c Arg3
#define VEK_NAMED_PARAMS_5(h, a, b, c, d) h Handle, a Arg1, b Arg2, c Arg3, d Arg4
#define VEK_NAMED_PARAMS_6(h, a, b, c, d, e) h Handle, a Arg1, b Arg2, c Arg3, d Arg4, e Arg5
#define VEK_NAMED_PARAMS_7(h, a, b, c, d, e, f) h Handle, a Arg1, b Arg2, c Arg3, d Arg4, e Arg5, f Arg6
#define VEK_NAMED_PARAMS_8(h, a, b, c, d, e, f, g) h Handle, a Arg1, b Arg2, c Arg3, d Arg4, e Arg5, f Arg6, g Arg7
#define VEK_PARAM_NAMES(...) VEK_PP_CAT(VEK_PARAM_NAMES_, VEK_PP_COUNT(__VA_ARGS__))
#define VEK_PARAM_NAMES_1 Handle
#define VEK_PARAM_NAMES_2 Handle, Arg1
#define VEK_PARAM_NAMES_3 Handle, Arg1, Arg2
#define VEK_PARAM_NAMES_4 Handle, Arg1, Arg2, Arg3
#define VEK_PARAM_NAMES_5 Handle, Arg1, Arg2, Arg3, Arg4
#define VEK_PARAM_NAMES_6 Handle, Arg1, Arg2, Arg3, Arg4, Arg5
#define VEK_PARAM_NAMES_7 Handle, Arg1, Arg2, Arg3, Arg4, Arg5, Arg6
#define VEK_PARAM_NAMES_8 Handle, Arg1, Arg2, Arg3, Arg4, Arg5, Arg6, Arg7

// ---- The public readers --------------------------------------------------------------------------------

// Generated and hand-written readers that follow their slot's signature.
#define VEK_NDI_DECLARE_PLAIN(result, params, reader) result reader(VEK_NAMED_PARAMS params);
#define VEK_NDI_DECLARE_CUSTOM(result, params, reader) result reader(VEK_NAMED_PARAMS params);
#define VEK_NDI_DECLARE_OWN(result, params, reader)
#define VEK_NDI_DECLARE_LATER(result, params, reader)
#define VEK_NDI_DECLARE_NONE(result, params, reader)
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) \
    VEK_NDI_DECLARE_##form(result, params, reader)
#include "ndi_functions.def"

// Readers with signatures of their own (Part of the EEPROM family).
VEK_STATUS VekValidateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size);
VEK_STATUS VekUpdateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size);
VEK_STATUS VekUpdateEepromChecksumAndCrc(VEK_ADAPTER_HANDLE Handle);
VEK_EEPROM_INFORMATION *VekGetEepromInfo(VEK_ADAPTER_HANDLE Handle);

// ---- Dispatch defaults -----------------------------------------------------------------------------------

// What a public call answers at the checkpoints of the dispatch rule; one row per public call, kept in
// vekcalls.def.
#define VEK_ARG(n) (1u << ((n)-1))
typedef enum _VEK_CALL_EMPTY_KIND : UINT32 {
    VEK_EMPTY_FIXED = 0,     // an empty slot answers EmptySlot
    VEK_EMPTY_FALLBACK = 1,  // an empty slot runs a generic method instead
    VEK_NOT_DISPATCHED = 2,  // a core call that reads no slot (VEK_CORE_CALL rows)
} VEK_CALL_EMPTY_KIND;
// What bounds an argument of a VEK_BOUND row of vekcalls.def: a count an open adapter gives through the public call
// named beside it (the register BAR's length as the bus sizes it), and whether the argument lies below the count (an index or offset) or up to it (a size).
typedef enum _VEK_CALL_BOUND_KIND : UINT32 {
    VEK_BOUND_EEPROM_WORDS = 0,  // VekGetEepromSize
    VEK_BOUND_FLASH_BYTES = 1,   // VekGetFlashSize
    VEK_BOUND_TX_QUEUES = 2,     // VekGetTxQueueCount
    VEK_BOUND_RX_QUEUES = 3,     // VekGetRxQueueCount
    VEK_BOUND_VFS = 4,           // VekGetNoOfVfsSupported
    VEK_BOUND_RAR_ENTRIES = 5,   // VekGetNumberOfRarEntries
    VEK_BOUND_REGISTER_BYTES = 6,  // the length of the register BAR (BAR 0) the bus gives the adapter's function
    VEK_BOUND_ALTRAM_BYTES = 7,    // VekGetAltRamSize
    VEK_BOUND_OTP_BYTES = 8,       // VekGetOtpSize
    VEK_BOUND_PHY_FLASH_BYTES = 9,   // VekGetPhyFlashInfo (Size)
    VEK_BOUND_PHY_EEPROM_BYTES = 10,  // VekGetPhyEepromInfo (Size)
    VEK_BOUND_ETHER_FILTERS = 11,     // VekGetFilterCount (VEK_HW_FILTER_TYPE_ETHER)
} VEK_CALL_BOUND_KIND;
typedef enum _VEK_CALL_BOUND_FORM : UINT32 {
    VEK_BOUND_INDEX = 0,  // 0 .. count - 1
    VEK_BOUND_SIZE = 1,   // 0 .. count
} VEK_CALL_BOUND_FORM;
// Where the work of a call that changes the adapter or its handle shows (VEK_WORK rows of vekcalls.def).
typedef enum _VEK_CALL_WORK_SEEN : UINT32 {
    VEK_SEEN_KEPT = 0,    // what the adapter keeps (NVM, EEPROM, flash, OTP) changes
    VEK_SEEN_CARD = 1,    // a write reaches the adapter's registers
    VEK_SEEN_HANDLE = 2,  // the handle's record changes
    VEK_SEEN_ERASED = 3,  // a flash erase: what the adapter keeps changes, flash byte 1 being programmed first
} VEK_CALL_WORK_SEEN;
// Whether a call can change what the adapter keeps: NVM or EEPROM words, shadow RAM, OTP, a PHY's NVM or the
// flash. A call that does is refused on an adapter opened with the NVM read-only.
typedef enum _VEK_CALL_NVM_ACCESS : UINT32 {
    VEK_KEEPS_NVM = 0,
    VEK_WRITES_NVM = 1,
} VEK_CALL_NVM_ACCESS;
typedef struct _VEK_CALL_DEFAULTS {
    const CHAR *Name;
    UINT32 Slot;          // index of the slot read, or VEK_NO_SLOT
    UINT64 BadHandle;     // result for a handle that is not in the adapter table
    UINT32 NullArgs;      // VEK_ARG(n): argument #n (after the handle) is refused when NULL
    UINT32 ZeroArgs;      // VEK_ARG(n): argument #n is refused when 0
    UINT64 Refused;       // result for a refused argument
    UINT64 EmptySlot;     // result for an empty slot
    VEK_CALL_EMPTY_KIND EmptyKind;
    VEK_CALL_NVM_ACCESS Access;
} VEK_CALL_DEFAULTS;
inline constexpr UINT32 VEK_NO_SLOT = 0xFFFFFFFFu;

typedef enum _VEK_CALL_ID : UINT32 {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access) VEK_CALL_##name,
#define VEK_CORE_CALL(name, bad, access) VEK_CALL_##name,
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
    VEK_CALL_COUNT
} VEK_CALL_ID;
extern const VEK_CALL_DEFAULTS Global_VekCallDefaults[VEK_CALL_COUNT];

// ---- Handles -----------------------------------------------------------------------------------------------

BOOLEAN _VekIsHandleValidFunc(VEK_ADAPTER_HANDLE Handle, const CHAR *File, UINT32 Line);
// The slot of the adapter table where _VekIsHandleValidFunc() found a handle last. A frame's calls ask about one
// handle many times: that slot is looked at inline first.
extern std::atomic<UINT32> Global_VekLastHandleSlot;
extern struct _VEK_ADAPTER_STRUCTURE *Global_VekAdapters[];
inline BOOLEAN _VekIsHandleValidInline(VEK_ADAPTER_HANDLE Handle, const CHAR *File, UINT32 Line) {
    if (Handle != nullptr && Global_VekAdapters[Global_VekLastHandleSlot.load(std::memory_order_relaxed)] == Handle) {
        return TRUE;
    }
    return _VekIsHandleValidFunc(Handle, File, Line);
}
#define _VekIsHandleValid(handle) _VekIsHandleValidInline((handle), __FILE__, __LINE__)
inline VEK_ADAPTER_STRUCTURE *_VekHandleToStructurePtr(VEK_ADAPTER_HANDLE Handle) { return Handle; }
