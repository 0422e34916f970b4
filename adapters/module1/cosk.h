// Adapter module 1, the fast-ethernet family: the adapter layer's interface record, its register block and
// the functions of the layer (initialisation, register access, EEPROM, PHY and link, configure map).
#pragma once

#include "vekmodules.h"

#include <cstddef>

#include "module1.h"
#include "vekadapter.h"
#include "vekmemory.h"

// ---- Device-visible records (little-endian) and their host ring nodes -------------------------------------

// The first 8 bytes of every command block.
typedef struct _FENN_COMMAND_BLOCK_HEADER {
    UINT16 Status;   // bit 15 C: completed; bit 13 OK
    UINT16 Command;  // bits 0-2 command, bit 3 flexible mode (kept 0), bit 14 S: suspend after, bit 15 EL
    UINT32 Link;     // bus address of the next block
} FENN_COMMAND_BLOCK_HEADER;
static_assert(sizeof(FENN_COMMAND_BLOCK_HEADER) == 8);

// The configure command's map, byte 0 the number of bytes the controller reads.
typedef struct _FENN_CONFIGURE {
    UINT8 Byte[32];
} FENN_CONFIGURE;
static_assert(sizeof(FENN_CONFIGURE) == 32);

// A transmit block's body in simplified mode: the frame as immediate data.
typedef struct _FENN_TRANSMIT_CB {
    UINT32 TbdArray;      // 0xFFFFFFFF: no buffer-descriptor array
    UINT16 TcbByteCount;  // bits 0-13 frame length, bit 15 end of frame
    UINT8 Threshold;      // frame length / 8
    UINT8 TbdNumber;
    UINT8 ImmediateData[2032];
} FENN_TRANSMIT_CB;
static_assert(sizeof(FENN_TRANSMIT_CB) == 2040);

// The IPsec engine's block (IPCB) body: the frame, its header offsets, the security record's bus address, and one
// transmit buffer descriptor for the engines that read the frame through it.
typedef struct _FENN_TBD_TYPE {
    UINT32 BuffAddr;
    UINT16 BuffSize;
    UINT16 Reserved;
} FENN_TBD_TYPE;
static_assert(sizeof(FENN_TBD_TYPE) == 8);

#pragma pack(push, 1)
typedef struct _FENN_IPSEC_CB {
    UINT32 TbdArrayAddress;
    UINT16 IpcbByteCount;
    UINT8 IpcbThreshold;
    UINT8 IpcbTbdNumber;
    UINT32 IpActivation;
    UINT16 IpcbReserved;
    UINT8 IpHeaderOffset;
    UINT8 TcpHeaderOffset;
    UINT32 SecRecPtr;
    UINT16 SecRecSize;
    UINT16 TotalTcpPayload;
    UINT8 Buffer[128];
    FENN_TBD_TYPE Tbds;
    UINT8 Filler[16];
} FENN_IPSEC_CB;
#pragma pack(pop)
static_assert(sizeof(FENN_IPSEC_CB) == 176);
static_assert(offsetof(FENN_IPSEC_CB, IpcbByteCount) == 4 && offsetof(FENN_IPSEC_CB, IpcbThreshold) == 6);
static_assert(offsetof(FENN_IPSEC_CB, IpcbTbdNumber) == 7 && offsetof(FENN_IPSEC_CB, IpActivation) == 8);
static_assert(offsetof(FENN_IPSEC_CB, IpcbReserved) == 12 && offsetof(FENN_IPSEC_CB, IpHeaderOffset) == 14);
static_assert(offsetof(FENN_IPSEC_CB, TcpHeaderOffset) == 15 && offsetof(FENN_IPSEC_CB, SecRecPtr) == 16);
static_assert(offsetof(FENN_IPSEC_CB, SecRecSize) == 20 && offsetof(FENN_IPSEC_CB, TotalTcpPayload) == 22);
static_assert(offsetof(FENN_IPSEC_CB, Buffer) == 24 && offsetof(FENN_IPSEC_CB, Tbds) == 152);
static_assert(offsetof(FENN_IPSEC_CB, Filler) == 160);

inline constexpr UINT32 FENN_CB_BYTES = 2048;
typedef struct _FENN_COMMAND_BLOCK {
    UINT16 Status;
    UINT16 Command;
    UINT32 Link;
    union {
        FENN_CONFIGURE Configure;
        FENN_TRANSMIT_CB Tcb;
        FENN_IPSEC_CB Ipcb;
        UINT8 Data[FENN_CB_BYTES - 8];
    } u;
} FENN_COMMAND_BLOCK;
static_assert(sizeof(FENN_COMMAND_BLOCK) == FENN_CB_BYTES);
static_assert(offsetof(FENN_COMMAND_BLOCK, Link) == 4 && offsetof(FENN_COMMAND_BLOCK, u) == 8);
static_assert(offsetof(FENN_COMMAND_BLOCK, u.Tcb.TcbByteCount) == 12 && offsetof(FENN_COMMAND_BLOCK, u.Tcb.Threshold) == 14);
static_assert(offsetof(FENN_COMMAND_BLOCK, u.Tcb.TbdNumber) == 15 && offsetof(FENN_COMMAND_BLOCK, u.Tcb.ImmediateData) == 16);
static_assert(offsetof(FENN_COMMAND_BLOCK, u.Ipcb) == 8 && offsetof(FENN_COMMAND_BLOCK, u.Ipcb.SecRecPtr) == 24);
static_assert(offsetof(FENN_COMMAND_BLOCK, u.Ipcb.Buffer) == 32 && offsetof(FENN_COMMAND_BLOCK, u.Ipcb.Tbds) == 160);

inline constexpr UINT16 FENN_CB_STATUS_C = 0x8000;
inline constexpr UINT16 FENN_CB_NOP = 0, FENN_CB_INDIVIDUAL_ADDRESS = 1, FENN_CB_CONFIGURE = 2, FENN_CB_TRANSMIT = 4,
                        FENN_CB_FLEXIBLE = 0x0008, FENN_CB_SUSPEND = 0x4000, FENN_CB_END_OF_LIST = 0x8000;
inline constexpr UINT32 FENN_NO_TBD_ARRAY = 0xFFFFFFFFu;
inline constexpr UINT16 FENN_TCB_END_OF_FRAME = 0x8000;
inline constexpr UINT32 FENN_MAX_FRAME = 1518;

// A receive frame descriptor in simplified mode: the frame in the descriptor's own buffer.
inline constexpr UINT32 FENN_RFD_BUFFER_BYTES = 2048;
typedef struct _FENN_RFD {
    UINT16 Status;      // bit 15 C: frame received
    UINT16 Command;     // bit 15 EL: last descriptor of the list
    UINT32 Link;
    UINT32 RbdAddress;  // 0xFFFFFFFF: no receive buffer descriptors
    UINT16 ActualSize;  // bits 0-13 length, bit 14 F (length valid), bit 15 EOF
    UINT16 Size;        // the buffer's size
    UINT8 Buffer[FENN_RFD_BUFFER_BYTES];
} FENN_RFD;
static_assert(sizeof(FENN_RFD) == 2064);
static_assert(offsetof(FENN_RFD, RbdAddress) == 8 && offsetof(FENN_RFD, ActualSize) == 12);
static_assert(offsetof(FENN_RFD, Size) == 14 && offsetof(FENN_RFD, Buffer) == 16);
inline constexpr UINT32 FENN_RFD_HEADER_BYTES = offsetof(FENN_RFD, Buffer);
inline constexpr UINT16 FENN_RFD_EOF = 0x8000, FENN_RFD_F = 0x4000, FENN_RFD_COUNT = 0x3FFF;

// The statistics the module reads from its dump area. In the standard-counter mode of the default map the
// controller writes the sixteen counters and then its completion word at byte 64.
typedef struct _FENN_KERNEL_HW_STATS {
    UINT32 XmtGoodFrames, XmtMaxCollisions, XmtLateCollisions, XmtUnderruns, XmtLostCRS, XmtDeferred,
        XmtSingleCollision, XmtMultCollisions, XmtTotalCollisions, RcvGoodFrames, RcvCrcErrors, RcvAlignmentErrors,
        RcvResourceErrors, RcvOverrunErrors, RcvCdtErrors, RcvShortFrames;
    UINT16 FcXmtPause, FcRcvPause, FcRcvUnsupported, XmtTcoFrames, RcvTcoFrames;
    UINT8 Reserved[6];
    UINT32 CommandComplete;
} FENN_KERNEL_HW_STATS;
static_assert(sizeof(FENN_KERNEL_HW_STATS) == 84);
static_assert(offsetof(FENN_KERNEL_HW_STATS, FcXmtPause) == 64);
inline constexpr UINT32 FENN_HW_COUNTERS = 16, FENN_DUMP_DONE_OFFSET = 64;
inline constexpr UINT32 FENN_DUMP_RESET_DONE = 0xA007;

// Host node of a command block.
typedef struct _FENN_CB {
    VEK_PHYSICAL_ADDRESS KernelPhysical;
    FENN_COMMAND_BLOCK *KernelVirtual;
    UINT32 TxBytes;  // frame length of a queued transmit block
    UINT8 *LoadedPacket;  // FENN_CB_BYTES of preloaded frame
    UINT32 LoadedPacketSize;
    struct _FENN_CB *Next;
    struct _FENN_CB *Previous;
} FENN_CB;
static_assert(sizeof(FENN_CB) == 56);

// Host node of a receive frame descriptor.
typedef struct _FENN_RX {
    VEK_PHYSICAL_ADDRESS KernelPhysical;
    FENN_RFD *KernelVirtual;
    struct _FENN_RX *Next;
    struct _FENN_RX *Previous;
} FENN_RX;
static_assert(sizeof(FENN_RX) == 32);

inline constexpr UINT32 VEK_COSK_CONFIG_BYTES = 32;
inline constexpr UINT32 VEK_COSK_HW_STAT_COUNT = 23;

// The module's record, one per adapter, hung on AdapterInterface.
typedef struct _VEK_COSK_INTERFACE {
    UINT64 HwStats[VEK_COSK_HW_STAT_COUNT];  // 16 hardware counters, 5 that stay 0, bytes sent and received
    void *StatsKernel;
    FENN_RX *RuControlQueueHead;
    FENN_RX *RxToProcess;
    FENN_CB *CuControlQueueHead;
    FENN_CB *CbToCleanUp;
    FENN_CB *CbToSend;
    UINT16 FlowControlPauseTime;
    UINT8 PauseTimeRequest[2];  // low byte first
    BOOLEAN AdapterStarted;
    BOOLEAN ReceiveUnitRunning;
    BOOLEAN CommandUnitRunning;
    UINT16 EepromSize;  // words; 0 when not sized
    BOOLEAN HardwareResetDone;
    UINT8 ConfigByteMap[VEK_COSK_CONFIG_BYTES];
    VEK_LOOPBACK_MODE LoopbackMode;  // the loopback mode last applied
} VEK_COSK_INTERFACE;
static_assert(sizeof(((VEK_COSK_INTERFACE *)nullptr)->HwStats) == 184);
static_assert(offsetof(VEK_COSK_INTERFACE, StatsKernel) == 184);
static_assert(offsetof(VEK_COSK_INTERFACE, CbToSend) == 224);
static_assert(offsetof(VEK_COSK_INTERFACE, FlowControlPauseTime) == 232);
static_assert(offsetof(VEK_COSK_INTERFACE, AdapterStarted) == 236);
static_assert(offsetof(VEK_COSK_INTERFACE, EepromSize) == 240);
static_assert(offsetof(VEK_COSK_INTERFACE, ConfigByteMap) == 243);
static_assert(offsetof(VEK_COSK_INTERFACE, LoopbackMode) == 276);
static_assert(sizeof(VEK_COSK_INTERFACE) == 280);

// ---- The register block (32 bytes) -----------------------------------------------------------------------
inline constexpr UINT32 VEK_COSK_CSR_BYTES = 0x20;
inline constexpr VEK_REGISTER COSK_CSR_STATUS = 0x00, COSK_CSR_INTERRUPT_STATUS = 0x01, COSK_CSR_COMMAND = 0x02,
                              COSK_CSR_INTERRUPT_MASK = 0x03, COSK_CSR_POINTER = 0x04, COSK_CSR_PORT = 0x08,
                              COSK_CSR_FLASH_CONTROL = 0x0C, COSK_CSR_EEPROM_CONTROL = 0x0E, COSK_CSR_MDI = 0x10,
                              COSK_CSR_LINK_CHANGE = 0x18, COSK_CSR_GENERAL_CONTROL = 0x1C,
                              COSK_CSR_GENERAL_STATUS = 0x1D;
inline constexpr UINT8 COSK_EEPROM_SK = 0x1, COSK_EEPROM_CS = 0x2, COSK_EEPROM_DI = 0x4, COSK_EEPROM_DO = 0x8;
inline constexpr UINT8 COSK_GENERAL_ALTERNATE_PHY_RESET = 0x8;

// MDI control (CSR 0x10).
typedef enum _FENN_MDI_CTRL : UINT32 {
    FENN_MDI_WRITE = 0x04000000,
    FENN_MDI_READ = 0x08000000,
    FENN_MDI_READY = 0x10000000,
} FENN_MDI_CTRL;

// MAC types of the family.
inline constexpr VEK_MAC_TYPE VEK_COSK_MAC_DISCRETE = 0x10000;  // | the PCI revision
inline constexpr VEK_MAC_TYPE VEK_COSK_MAC_CHIPSET = 0x10011;
inline constexpr VEK_MAC_TYPE VEK_COSK_MAC_IXTOR_A = 0x1000E, VEK_COSK_MAC_IXTOR_B = 0x1000F,
                              VEK_COSK_MAC_IXTOR_C = 0x10010;

// The PHYs the family knows by id ((register 2 << 16) | register 3): the two alternate PHYs, and three further
// PHYs that mark themselves in register 27 bit 15 as the alternate ones do.
inline constexpr UINT32 VEK_COSK_ALTERNATE_PHY_A = 0x03C60210, VEK_COSK_ALTERNATE_PHY_B = 0x03C60211,
                        VEK_COSK_MARKED_PHY_C = 0x03C60220, VEK_COSK_MARKED_PHY_D = 0x03C60230,
                        VEK_COSK_MARKED_PHY_E = 0x03C60240;
// The fiber variant, told by its subsystem ids.
inline constexpr UINT16 VEK_COSK_FIBER_SUBSYSTEM_VENDOR = 0xC41A, VEK_COSK_FIBER_SUBSYSTEM = 0x2120;

// The record of an open adapter of this module (NULL when none hangs on it).
inline VEK_COSK_INTERFACE *_VekCoskInterface(VEK_ADAPTER_HANDLE Handle) {
    return Handle == nullptr ? nullptr : static_cast<VEK_COSK_INTERFACE *>(Handle->AdapterInterface);
}

// ---- Initialisation, table and register access (cosk_init.cpp, cosk_slots.cpp) ---------------------------
VEK_STATUS _VekCoskReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
void _VekCoskInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
VEK_STATUS _VekCoskSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE Flash);
VEK_STATUS _VekCoskReadMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 *Value);
VEK_STATUS _VekCoskReadMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value);
VEK_STATUS _VekCoskReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekCoskWriteMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 Value);
VEK_STATUS _VekCoskWriteMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value);
VEK_STATUS _VekCoskWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
VEK_STATUS _VekCoskReadMacRegisterIo8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 *Value);
VEK_STATUS _VekCoskReadMacRegisterIo16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value);
VEK_STATUS _VekCoskReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekCoskWriteMacRegisterIo8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 Value);
VEK_STATUS _VekCoskWriteMacRegisterIo16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value);
VEK_STATUS _VekCoskWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
void *_VekCoskGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);
PORT_ADDR _VekCoskGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle);
VEK_DEVICE_FAMILY _VekCoskGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
VEK_MEDIA_TYPE _VekCoskGetMediaType(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekCoskGetPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
VEK_STATUS _VekCoskEnableFlashWrite(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskDisableFlashWrite(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetMacIdFromPci(VEK_ADAPTER_HANDLE Handle);
void _VekCosqIsIxtor(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskGetMemoryAddress(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE *Device);
VEK_STATUS _VekCoskDetectFlash(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE *Device);
VEK_STATUS _VekCoskMapAndIdFlash(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekCoskIsMiniPciComboDevice(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekCoskIsFiber(VEK_ADAPTER_HANDLE Handle);
// The variant test nothing calls.
BOOLEAN _VekCoskIsSpecialVariant(VEK_ADAPTER_HANDLE Handle);

// One member of the slot map whose function belongs to code that is not part of this build: the member stays
// empty, so the core answers "Not Implemented" for it.
typedef VEK_PENDING_SLOT COSK_PENDING_SLOT;
const COSK_PENDING_SLOT *_VekCoskPendingSlots(UINT32 *Count);

// ---- EEPROM (cosk_eeprom.cpp) ---------------------------------------------------------------------------
VEK_STATUS _VekCoskReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value);
VEK_STATUS _VekCoskWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data);
VEK_STATUS _VekCoskGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekCoskCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS _VekCoskUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMacAddress,
                                    UINT16 *Current);
VEK_STATUS _VekCoskReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address);
VEK_ASF_SUPPORT _VekCoskGetAsfEepromSupport(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size);
VEK_STATUS _VekCoskEvaluateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN Update);
VEK_STATUS _VekCoskGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Version);
VEK_ASF_SUPPORT _VekCoskGetAsfEepromEnabled(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size);
// Line operations.
void _VekCoskSetupEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekCoskStandByEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekCoskClockEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekCoskSendToEeprom(VEK_ADAPTER_HANDLE Handle, UINT16 Data, UINT16 BitCount);
UINT16 _VekCoskShiftInBits(VEK_ADAPTER_HANDLE Handle);
void _VekCoskCleanupEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekCoskRaiseClock(VEK_ADAPTER_HANDLE Handle);
void _VekCoskLowerClock(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekCoskWaitForCommandDone(VEK_ADAPTER_HANDLE Handle);

// ---- PHY, link and loopback (cosk_phy.cpp) ---------------------------------------------------------------
VEK_STATUS _VekCoskReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekCoskWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS VekCoskGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId);
// The MDI transaction: the value read, or 0xC5DA0004 when the controller never completes it and 1 for a
// register or address above 31 (nothing written then); *Value gets the low 16 bits of the completed command.
VEK_STATUS _VekCoskMdioCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 PhyAddress, FENN_MDI_CTRL Direction, UINT32 Register,
                            UINT16 Data, UINT16 *Value);
UINT32 _VekCoskGetPhyId(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekCoskIsAlternatePhy(UINT32 PhyId);
VEK_STATUS _VekCoskResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
VEK_STATUS _VekCoskGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_STATUS _VekCoskGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
BOOLEAN _VekCoskHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN LedOn);
VEK_STATUS _VekCoskGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime);
VEK_STATUS _VekCoskSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime);
void _VekCoskInitializeLinkState(VEK_LINK_STATE *State);
void _VekCoskSetDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle);
void _VekCoskInitializeLinkSettings(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetupLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekCoskSetupCopperLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekCoskSetupFiberLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
void _VekCosk100mbitFiberSetup(VEK_ADAPTER_HANDLE Handle);
void _VekCoskCheckForMissingLink(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskForceSpeedDuplex(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekCoskSetAutoNegSpeedDuplex(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekCoskSetAutoNegFlowControl(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskWaitForAutoNegToComplete(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskWaitForLink(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
void _VekM202InitMdiX(VEK_ADAPTER_HANDLE Handle);

// ---- The configure map (cosk_config.cpp) -----------------------------------------------------------------
inline constexpr UINT32 COSK_CONFIG_LOOPBACK_BYTE = 10, COSK_CONFIG_FLOW_BYTE = 19, COSK_CONFIG_PAUSE_BYTE = 16;
inline constexpr UINT8 COSK_CONFIG_LOOPBACK_MASK = 0xC0, COSK_CONFIG_LOOPBACK_MAC = 0x40,
                       COSK_CONFIG_LOOPBACK_PHY = 0xC0;
inline constexpr UINT8 COSK_FC_DISABLE = 0x04, COSK_FC_RESTOP = 0x08, COSK_FC_RESTART = 0x10,
                       COSK_FULL_DUPLEX_FORCE = 0x40;
void _VekCoskSetConfigDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskGetConfigurationByteMap(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *BufferSizeInBytes);
void _VekCoskDebugPrintConfigByteMap(VEK_ADAPTER_HANDLE Handle);

// ---- Command unit, start, stop, reset, interrupts (cosk_cu.cpp) -----------------------------------------
// Controller commands (the command byte).
inline constexpr UINT8 FENN_SCB_NOP = 0x00, FENN_RU_START = 0x01, FENN_RU_ABORT = 0x04, FENN_RU_LOAD_BASE = 0x06,
                       FENN_CU_START = 0x10, FENN_CU_RESUME = 0x20, FENN_CU_DUMP_ADDRESS = 0x40,
                       FENN_CU_LOAD_BASE = 0x60, FENN_CU_DUMP_RESET = 0x70;
inline constexpr UINT8 FENN_CU_STATUS_MASK = 0xC0, FENN_RU_STATUS_MASK = 0x3C, FENN_RU_NO_RESOURCES = 0x08,
                       FENN_RU_READY = 0x10;
inline constexpr UINT32 FENN_PORT_SOFTWARE_RESET = 0, FENN_PORT_SELECTIVE_RESET = 2;

typedef VEK_STATUS (*VEK_M20X_CONFIG_FUNC)(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data,
                                           UINT32 DataLength);
VEK_STATUS _VekCoskCsrIssueCommand(VEK_ADAPTER_HANDLE Handle, UINT8 Command, UINT32 GeneralPointerValue);
VEK_STATUS _VekCoskIssueFirstCb(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskExecuteCb(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 DataLength, VEK_M20X_CONFIG_FUNC Prepare);
UINT8 _VekCoskGetCommandUnitStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetupMacAddress(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data, UINT32 DataLength);
VEK_STATUS _VekCoskSetupConfigureCb(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data,
                                    UINT32 DataLength);
VEK_STATUS _VekCoskDisableCommandUnit(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data,
                                      UINT32 DataLength);
VEK_STATUS _VekCoskSetConfigurationByteMap(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *BufferSizeInBytes);
VEK_STATUS _VekCoskStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskResetAdapter(VEK_ADAPTER_HANDLE Handle);
void _VekCoskHardwareReset(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekCoskHasInterruptOccurred(VEK_ADAPTER_HANDLE Handle);
void _VekCoskEnableSelvaNorn(VEK_ADAPTER_HANDLE Handle);
void _VekCoskDisableSelvaNorn(VEK_ADAPTER_HANDLE Handle);
void _VekCoskWaitForSelvaNornIdle(VEK_ADAPTER_HANDLE Handle);
void _VekCoskCpuToLittleEndianCommandBlockHeader(FENN_COMMAND_BLOCK_HEADER *Header);
void _VekCoskCpuToLittleEndianRfd(FENN_RFD *Rfd);
void _VekCoskCpuToLittleEndianTcb(FENN_TRANSMIT_CB *Tcb);

// ---- Rings and statistics (cosk_rings.cpp) ---------------------------------------------------------------
inline constexpr UINT32 VEK_COSK_DEFAULT_CBS = 64, VEK_COSK_DEFAULT_RFDS = 256;
VEK_STATUS _VekCoskAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *Unused);
VEK_STATUS _VekCoskAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *Unused);
VEK_STATUS _VekCoskFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekCoskSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekCoskTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *Flags);
VEK_STATUS _VekCoskTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags);
VEK_STATUS _VekCoskReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                      UINT32 *StatusFlags);
VEK_STATUS _VekCoskGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekCoskGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekCoskLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekCoskTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekCoskGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Copy);
VEK_STATUS _VekCoskGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Copy);
VEK_STATUS _VekCoskGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount);
VEK_STATUS _VekCoskGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount);
VEK_STATUS _VekCoskGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
VEK_STATUS _VekCoskClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN, BOOLEAN);
UINT32 _VekCoskGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);
// Queue-0 forms.
VEK_STATUS _VekCoskTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags);
VEK_STATUS _VekCoskTransmitDataAndConfirm(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 Timeout,
                                          UINT32 *Flags);
VEK_STATUS _VekCoskReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *StatusFlags);
VEK_STATUS _VekCoskGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekCoskGetReceivePacketsPending(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
// Internal.
VEK_STATUS _VekCoskTransmitFrame(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data, UINT32 DataLength);
void _VekCoskSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle);
void _VekCoskSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle);
void _VekCoskCleanCb(FENN_COMMAND_BLOCK *Block);
void _VekCoskReturnRfdToRfa(VEK_ADAPTER_HANDLE Handle, FENN_RX *Node);
UINT8 _VekCoskGetReceiveUnitStatus(VEK_ADAPTER_HANDLE Handle);
void _VekCoskCheckReceiveNoResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskSetReceiveUnitAfterRnr(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCoskAllocateStatisticsArea(VEK_ADAPTER_HANDLE Handle);
void _VekCoskFreeStatisticsArea(VEK_ADAPTER_HANDLE Handle);
void _VekCoskDebugPrintTransmitRing(VEK_ADAPTER_HANDLE Handle);
void _VekCoskDebugPrintReceiveRing(VEK_ADAPTER_HANDLE Handle);
// A device-visible block lies wholly below 4 GB: the controller's links and pointers are 32-bit.
inline bool _VekCoskBelow4G(VEK_PHYSICAL_ADDRESS Physical, UINT32 Bytes) {
    return Physical + Bytes <= 0x100000000ull;
}

// A zeroed host buffer of the library's allocator, given back at the end of its scope.
class CoskHostBuffer {
public:
    explicit CoskHostBuffer(UINT32 Bytes) : memory_(_VekAllocateMemory(Bytes, __FILE__, __LINE__)) {}
    ~CoskHostBuffer() {
        if (memory_ != nullptr) _VekFreeMemory(memory_, __FILE__, __LINE__);
    }
    CoskHostBuffer(const CoskHostBuffer &) = delete;
    CoskHostBuffer &operator=(const CoskHostBuffer &) = delete;
    explicit operator bool() const { return memory_ != nullptr; }
    template <typename T>
    T *As() const {
        return static_cast<T *>(memory_);
    }

private:
    void *memory_;
};
