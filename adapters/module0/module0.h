// Adapter module 0, the gigabit family: its interface record, its MAC type codes and the functions of its
// adapter layer that the operations table and the module's own files share.
#pragma once

#include "vekmodules.h"

#include <cstddef>

#include "vekadapter.h"
#include "vekdevice.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vektypes.h"
#include "vekult.h"
#include "zuvo_hw.h"

// ---- MAC type codes ------------------------------------------------------------------------------------------
// The VEK_MAC_TYPE of a module 0 adapter: module 0 << 16 | the code, so the code alone.
inline constexpr VEK_MAC_TYPE BREL_MAC_M103 = 1;
inline constexpr VEK_MAC_TYPE BREL_MAC_M111 = 20;
inline constexpr VEK_MAC_TYPE BREL_MAC_M130LAN = 40;
inline constexpr VEK_MAC_TYPE BREL_MAC_UKB8LAN = 50;   // first of the chipset-integrated LAN codes (50 to 57)
inline constexpr VEK_MAC_TYPE BREL_MAC_WDF_YTC = 57;   // last of them
inline constexpr VEK_MAC_TYPE BREL_MAC_M115 = 60;
inline constexpr VEK_MAC_TYPE BREL_MAC_M116 = 62;
inline constexpr VEK_MAC_TYPE BREL_MAC_VFADAPT = 63;
inline constexpr VEK_MAC_TYPE BREL_MAC_M120 = 64;
inline constexpr VEK_MAC_TYPE BREL_MAC_M144 = 65;      // the adapter of the VPD repair tool
inline constexpr VEK_MAC_TYPE BREL_MAC_M145 = 67;
inline constexpr VEK_MAC_TYPE BREL_MAC_M141 = 68;
inline constexpr VEK_MAC_TYPE BREL_MAC_M142 = 69;

// The code of a shared-code MAC type (0 for a type the module does not know).
VEK_MAC_TYPE _VekBrelMacTypeCode(UINT32 ZuvoMacType);

// ---- Device ids of the family ----------------------------------------------------------------------------------
inline constexpr UINT16 BREL_VENDOR_ID = 0xC41A;
// An early controller that goes by the id of its successor of the same generation.
inline constexpr UINT16 BREL_DEV_ID_M103_EARLY = 0x2D30;
inline constexpr UINT16 BREL_DEV_ID_M103 = 0x2D41;
// The FPGA development boards: the second goes by the id of the first; the first brings its PHY up without a MAC.
inline constexpr UINT16 BREL_DEV_ID_FPGA_2 = 0x2D3F;
inline constexpr UINT16 BREL_DEV_ID_FPGA = 0x2D3E;
// The M145's two backplane devices (MAC type 67): 1 Gb/s, and 2.5 Gb/s where the status register says so.
inline constexpr UINT16 BREL_DEV_ID_M145_BACKPLANE = 0x2D7A;
inline constexpr UINT16 BREL_DEV_ID_M145_BACKPLANE_2500 = 0x2D7B;
// The M144 quad-port server adapter.
inline constexpr UINT16 BREL_DEV_ID_M144_QUAD = 0x2D7F;
// The FPGA development board with the MAC-security engine.
inline constexpr UINT16 BREL_DEV_ID_MACSEC_FPGA = 0x2DC0;
// The M141 built without a flash (MAC type 68): its NVM is the one-time memory.
inline constexpr UINT16 BREL_DEV_ID_M141_FLASHLESS = 0x2D63;

// The family's product names (module0.cpp), the catch-all last.
extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module0AdapterLookupTable[];
extern const UINT32 Global_Module0AdapterLookupTableRows;

// ---- Records of the transmit and receive rings ------------------------------------------------------------------
// One ring record per queue (brel_rings.cpp). Both have the same size; the core copies them out whole.
inline constexpr VEK_DESCRIPTOR_TYPE VEK_DESC_LEGACY = static_cast<VEK_DESCRIPTOR_TYPE>(0);
inline constexpr VEK_DESCRIPTOR_TYPE VEK_DESC_ADVANCED = static_cast<VEK_DESCRIPTOR_TYPE>(1);

typedef struct _ZUVO_TX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS TxDescPhysical;     // bus address of the ring; 0 when absent
    VEK_GENERIC_DESCRIPTOR *TxDescVirtual;   // mapped address of the ring
    UINT32 TxDescCount;                      // 16-byte descriptors in the ring
    UINT32 TxOldestUsedDesc;
    UINT32 TxNextAvailDesc;                  // the software tail
    UINT32 TxNumDescAvail;
    UINT32 HeadOffset;                       // register offsets of the queue's head and tail
    UINT32 TailOffset;
    VEK_PHYSICAL_ADDRESS TxHeadPhysical;     // the 4-byte head write-back word
    UINT32 *TxHeadVirtual;
    VEK_DESCRIPTOR_TYPE DescriptorType;
    UINT32 *BufferIndex;                     // per descriptor: the pool buffer it carries, 0xFFFFFFFF for none
} ZUVO_TX_CONTROL_STRUCT;

typedef struct _ZUVO_RX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS RxDescPhysical;
    VEK_GENERIC_DESCRIPTOR *RxDescVirtual;
    VEK_GENERIC_DESCRIPTOR *RxDescStored;    // per descriptor: as the hardware wrote it, saved when handed back
    UINT32 RxDescCount;
    UINT32 RxDescTailIndex;                  // the next descriptor software examines
    UINT32 RxDescDoneCount;
    VEK_PHYSICAL_ADDRESS *RxBuffersPhysical;
    UINT8 **RxBuffersVirtual;
    UINT32 RxNumBuffers;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    VEK_DESCRIPTOR_TYPE DescriptorType;
} ZUVO_RX_CONTROL_STRUCT;
static_assert(sizeof(ZUVO_TX_CONTROL_STRUCT) == 72 && sizeof(ZUVO_RX_CONTROL_STRUCT) == 72);
static_assert(offsetof(ZUVO_TX_CONTROL_STRUCT, TxHeadPhysical) == 40 && offsetof(ZUVO_TX_CONTROL_STRUCT, BufferIndex) == 64);
static_assert(offsetof(ZUVO_RX_CONTROL_STRUCT, RxBuffersPhysical) == 40 && offsetof(ZUVO_RX_CONTROL_STRUCT, DescriptorType) == 68);

// ---- The interface record -----------------------------------------------------------------------------------------
// One per adapter, in the adapter's AdapterInterface; `Shared` first, so the record is also the zuvo_hw.
typedef struct _VEK_ZUVO_INTERFACE {
    zuvo_hw Shared;
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    ZUVO_TX_CONTROL_STRUCT *TxControl;
    ZUVO_RX_CONTROL_STRUCT *RxControl;
    VEK_LOOPBACK_MODE LoopbackMode;
    zuvo_hw_stats HwStats;  // the accumulated hardware statistics (672 bytes)
    BOOLEAN LinkChangeTold;  // a VF: its first link-change question since the open was answered
} VEK_ZUVO_INTERFACE;
static_assert(offsetof(VEK_ZUVO_INTERFACE, Shared) == 0);
static_assert(offsetof(VEK_ZUVO_INTERFACE, NumberOfTxQueues) == sizeof(zuvo_hw));
static_assert(offsetof(VEK_ZUVO_INTERFACE, TxControl) == sizeof(zuvo_hw) + 16);
static_assert(offsetof(VEK_ZUVO_INTERFACE, LoopbackMode) == sizeof(zuvo_hw) + 32);
static_assert(offsetof(VEK_ZUVO_INTERFACE, HwStats) == sizeof(zuvo_hw) + 40);
static_assert(sizeof(VEK_ZUVO_INTERFACE) == sizeof(zuvo_hw) + 720);

inline VEK_ZUVO_INTERFACE *_VekBrelInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    return static_cast<VEK_ZUVO_INTERFACE *>(Adapter->AdapterInterface);
}
inline zuvo_hw *_VekBrelHw(VEK_ADAPTER_STRUCTURE *Adapter) { return &_VekBrelInterface(Adapter)->Shared; }

// ---- Identification (brel_module.cpp) ---------------------------------------------------------------------------
VEK_MAC_TYPE _VekBrelGetMacIdFromPci(PCI_DEVICE *Header, zuvo_hw *Hw);
BOOLEAN VekIsZel1000Device(PCI_DEVICE *Header);
BOOLEAN _VekBrelSetMacIdFromPci(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelVirtIsVirtualDevice(const VEK_DEVICE_LOCATION *Location);
BOOLEAN _VekBrelIsVirtualFunction(UINT16 DeviceId);
// Virtual devices of the physical function (brel_virtual.cpp).
UINT32 _VekBrelGetVfNumber(VEK_DEVICE_LOCATION Location);
VEK_STATUS _VekBrelVfResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableVirtualDevices(VEK_ADAPTER_HANDLE Handle, UINT32 NumberOfVirtualDevices, BOOLEAN Enable);
VEK_STATUS _VekBrelScanForEnabledVirtualDevices(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location, UINT32 *Count);
VEK_STATUS _VekBrelGetVirtualDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device);
// A virtual function opened as an adapter of its own (brel_virt_adapter.cpp).
void _VekBrelVirtInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter);
UINT32 _VekBrelVirtSlotsWritten();
VEK_STATUS _VekBrelVirtInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo,
                                         VEK_ADAPTER_HANDLE *Handle, UINT32 InitFlags);
VEK_STATUS _VekBrelVirtReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtResetAdapter(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelVirtInitHardware(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelVirtSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelVirtSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
VEK_STATUS _VekBrelVirtReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value);
VEK_STATUS _VekBrelVirtWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value);
BOOLEAN _VekBrelVirtDoesRegisterExist(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register);
VEK_STATUS _VekBrelVirtSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelVirtSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekBrelVirtIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit);
VEK_STATUS _VekBrelVirtSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekBrelVirtSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekBrelVirtUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
VEK_STATUS _VekBrelVirtGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *StatisticsBuffer, UINT32 BufferSizeInBytes);
void _VekBrelVirtUpdateStat(UINT64 *Accumulator, UINT32 Value, UINT32 *Rollover);
VEK_STATUS _VekBrelSendVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekBrelRcvVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekBrelVirtReadPciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 *Value);
VEK_STATUS _VekBrelVirtWritePciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 Value);
VEK_STATUS _VekBrelVirtGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *LinkState);
VEK_STATUS _VekBrelVirtGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
VEK_MEDIA_TYPE _VekBrelVirtGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings, VEK_LINK_STATE *LinkState);
VEK_STATUS _VekBrelVirtReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress);
BOOLEAN _VekBrelVirtHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelVirtGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelVirtGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_DEVICE_FAMILY _VekBrelVirtGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelVirtCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelVirtInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
void _VekBrelVirtDetermineQueueCounts(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelVirtIsSupportedVendorDevice(VEK_DEVICE *Device);

// ---- Initialisation and release (brel_init.cpp) -------------------------------------------------------------------
VEK_STATUS _VekBrelInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
VEK_STATUS _VekBrelInitializeSharedCode(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 InitFlags);
void _VekBrelInitPhyWithoutReset(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelGetBusInfo(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseSharedFunction);
VEK_STATUS _VekBrelGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **VirtualAddress,
                                    VEK_PHYSICAL_ADDRESS *PhysicalAddress);
VEK_STATUS _VekBrelGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
VEK_STATUS _VekBrelTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekBrelSetDefaultLinkSettings(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *LinkSettings);
VEK_STATUS _VekBrelReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);

// Register access (memory-mapped and I/O-port windows).
VEK_STATUS _VekBrelReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekBrelWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
VEK_STATUS _VekBrelReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekBrelWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
UINT32 _VekM103TranslateMacRegister(VEK_ADAPTER_HANDLE Handle, UINT32 Register);

// PHY, mPHY and SFP access (brel_phy.cpp).
INT32 _VekBrelDetectPhy(VEK_ADAPTER_STRUCTURE *Adapter);
// One register of the PHY's wake-up pages: page 800, or 801 with UseMng.
VEK_STATUS _VekBrelAccessPhyWakeupRegMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Data, BOOLEAN Read,
                                            BOOLEAN UseMng);
VEK_STATUS _VekBrelReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekBrelWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VeKBrelReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekBrelWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VeKBrelReadMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value);
VEK_STATUS _VekBrelReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 *Value);
VEK_STATUS _VekBrelWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Value);
VEK_STATUS _VekBrelGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId);
UINT32 _VekBrelGetPhyAddress(VEK_ADAPTER_HANDLE Handle);

// Link: media, capabilities, link modes, pause time, link state and reset (brel_link.cpp).
VEK_MEDIA_TYPE _VekBrelGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetCurrentMediaType(VEK_ADAPTER_HANDLE Handle, UINT16 PhyMode);
VEK_SFP_TYPE _VekBrelGetSfpType(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _Vekm10xIsSfpModulePlugged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
VEK_STATUS _VekBrelGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *SupportedLinkModes,
                                        UINT32 *LinkModeCount);
VEK_LINK_MODE _VekBrelGetLinkMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE LinkMode);
VEK_STATUS _VekBrelGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime);
VEK_STATUS _VekBrelSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime);
BOOLEAN _VekBrelHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 PhyAddress);
BOOLEAN _VekBrelExtractPhyPage(VEK_ADAPTER_HANDLE Handle, UINT32 PhyReg, UINT16 *PhyPage);
VEK_STATUS _VekBrelGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings);
void _VekBrelMapLinkSettingsToShared(VEK_LINK_SETTINGS *LinkSettings, zuvo_hw *Hw);
void _VekBrelMapSharedToLinkSettings(zuvo_hw *Hw, VEK_LINK_SETTINGS *LinkSettings);
VEK_STATUS _VekBrelGetForcedSpeedDuplexSettings(zuvo_hw *Hw, VEK_LINK_SETTINGS *LinkSettings);
void _VekBrelSetForcedSpeedDuplexSettings(VEK_LINK_SETTINGS *LinkSettings, zuvo_hw *Hw);
VEK_DEVICE_FAMILY _VekBrelGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *LinkState);
VEK_STATUS _VekBrelResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings, VEK_LINK_STATE *LinkState);
// Loopback: the mode in force, and switching loopback off (mode 0; other modes answer FALSE).
VEK_STATUS _VekBrelGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode, VEK_MEDIA_TYPE MediaType);
BOOLEAN _VekBrelSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings);

// Capabilities and register windows.
VEK_STATUS _VekBrelInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
void _VekBrelInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetIpSecMaxSaCount(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelIsHalVexCapable(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetUsedSaCount(VEK_ADAPTER_HANDLE Handle);
void *_VekBrelGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *PhysicalAddress);
PORT_ADDR _VekBrelGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelConfigurePciCsr(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle);

// Flash window and identification.
VEK_STATUS _VekBrelDetectFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
void _VekBrelSerialFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekBrelFlswFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekBrelSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekBrelSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *ChipId);
VEK_STATUS _VekBrelGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekBrelGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info);
VEK_STATUS _VekBrelGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **VirtualAddress,
                                   VEK_PHYSICAL_ADDRESS *PhysicalAddress);
VEK_STATUS _VekBrelGetFlashVerifyStartOffset(VEK_ADAPTER_HANDLE Handle, UINT32 *ImageStart);
// The flash size the NVM allows (64 KB when the NVM is not valid or a word of it cannot be read).
UINT32 _VekBrelGetEepromFlashSize(VEK_ADAPTER_HANDLE Handle);
// Loads FLOP with the identified part's erase opcodes on the generations that take them from the register set.
VEK_STATUS _VekBrelSetFlashOpcodesInRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter);
// ---- flash through the I/O port pair (brel_flash_io.cpp)
// The chipset LAN's flash through the chipset flash controller (brel_ukb8_flash.cpp).
VEK_STATUS _VekUkb8ReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS _VekUkb8ReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekUkb8ReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekUkb8WriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS _VekUkb8WriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS _VekUkb8WriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
VEK_STATUS _VekUkb8EraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkb8EraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
// Software sequencing of the chipset flash controller: the opcode menu, one entry per cycle kind, in this order.
struct SW_SEQ_OPCODE_MENU {
    UINT8 Opcodes[8];  // WriteStatusReg, ProgramData, ReadData, WriteDisable, ReadStatusReg, ReadId, SmallSectorErase, LargeBlockErase
    UINT32 OpcodeMenuLow32() const {
        return Opcodes[0] | Opcodes[1] << 8 | Opcodes[2] << 16 | static_cast<UINT32>(Opcodes[3]) << 24;
    }
    UINT32 OpcodeMenuHigh32() const {
        return Opcodes[4] | Opcodes[5] << 8 | Opcodes[6] << 16 | static_cast<UINT32>(Opcodes[7]) << 24;
    }
};
static_assert(sizeof(SW_SEQ_OPCODE_MENU) == 8);
// The chipset LAN settings: K1, packet-buffer ECC, the jumbo-frame and start-up workarounds (brel_chipset.cpp).
VEK_STATUS _VekBrelConfigureK1(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
s32 _VekBrelSetK1(zuvo_hw *hw, bool Enable);  // K1 through the shared code, the software flag held
VEK_STATUS _VekWdfConfigureEcc(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableEcc);
VEK_STATUS _VekWdf2ConfigureJumboFrames(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
void _VekBrelPerformYtcSwWorkaround(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbSetSoftwareSequencing(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbDetectFlashComponents(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashControlInitSwSeq(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashControlGetFlashId(VEK_ADAPTER_HANDLE Handle, UINT16 *FlashId);
VEK_STATUS _VekUkbFlashControlSSReadData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Data);
VEK_STATUS _VekUkbFlashControlSSWriteData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Data);
VEK_STATUS VekUkbFlashControlSSEraseRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
VEK_STATUS VekUkbFlashControlSSEraseFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashControlWriteEnable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekUkbFlashControlWriteDisable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashSSTWriteEnable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashControlSSInitCycle(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekUkbFlashControlSSCycle(VEK_ADAPTER_HANDLE Handle, UINT32 TimeOut);
VEK_STATUS _VekUkbFlashControlSSReadCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 *Control);
VEK_STATUS _VekUkbFlashControlSSWriteCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 Control);
VEK_STATUS _VekUkbFlashControlSSReadStatus(VEK_ADAPTER_HANDLE Handle, UINT8 *Status);
VEK_STATUS _VekUkbFlashControlSSWriteStatus(VEK_ADAPTER_HANDLE Handle, UINT8 Status);
VEK_STATUS _VekUkbFlashControlSSWriteOpcodeMenu(VEK_ADAPTER_HANDLE Handle, const SW_SEQ_OPCODE_MENU *Menu);
VEK_STATUS _VekUkbFlashControlSSWriteOpcodeTypes(VEK_ADAPTER_HANDLE Handle, UINT16 OpcodeTypes);
VEK_STATUS _VekBrelReadFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS _VekBrelReadFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekBrelReadFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekBrelWriteFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS _VekBrelWriteFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS _VekBrelWriteFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
VEK_STATUS _VekBrelEnableFlashWrites(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelDisableFlashWrites(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelRegisterSetEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelFalnuEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelOmbrickEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelOmbrickWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent);
// Seals words 0 to 62 of a flash image's first 128 bytes with the checksum word at bytes 126-127. NULL image: 1.
VEK_STATUS _Vekm10xUpdateChecksumInImage(UINT8 *Image);
// ---- end of flash through the I/O port pair

// ---- LEDs, station address, counters and thermal data (brel_device.cpp) ------------------------------------------
VEK_STATUS _VekBrelToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On);
VEK_STATUS _VekBrelBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs);
VEK_STATUS _VekBrelReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address);
VEK_STATUS _VekBrelClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM144ReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *Data);

// Receive addresses and the VLAN filter (brel_filters.cpp).
UINT32 _VekBrelGetNumberOfRarEntries(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 RarEntry);
VEK_STATUS _VekBrelGetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 RarEntryOffset, UINT8 *MacAddress, UINT64 *Vind,
                               BOOLEAN *Av);
VEK_STATUS _VekBrelSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Address);
VEK_STATUS _VekBrelSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekBrelIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId);
VEK_STATUS _VekBrelSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode);
VEK_STATUS _VekBrelSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelGetNoOfVmdqPoolsSupported(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool,
                                             BOOLEAN *ContiguousQueuesInPool);
VEK_STATUS _VekBrelSetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);

// Energy Efficient Ethernet and the mPHY of the M145 generation (brel_eee.cpp).
VEK_STATUS _VekBrelSetEeeSupport(VEK_ADAPTER_HANDLE Handle, BOOLEAN EeeSupportEnabled);
VEK_STATUS _VekBrelGetEeeStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *EeeStatus);
VEK_STATUS _VekBrelGetEeeParameter(VEK_ADAPTER_HANDLE Handle, VEK_EEE_PARAMS ParamId, UINT32 *DataPtr);
VEK_STATUS _VekBrelSetEeeParameter(VEK_ADAPTER_HANDLE Handle, VEK_EEE_PARAMS ParamId, UINT32 Data);
VEK_STATUS _VekBrelSetEeeParametersDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters);
VEK_STATUS _VekBrelClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *WakeUpStatus);
VEK_STATUS _VekBrelWriteMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value,
                                       BOOLEAN LineOverride);
VEK_STATUS _VekBrelSetMphyGbeMode(VEK_ADAPTER_HANDLE Handle);

// ---- Rings, transmit and receive, offloads, RSS and steering (brel_rings.cpp, brel_txrx.cpp, brel_offload.cpp,
// brel_rss.cpp)
VEK_STATUS _VekBrelAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
VEK_STATUS _VekBrelAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                     void *CustomData, ZUVO_TX_CONTROL_STRUCT *TxControl);
VEK_STATUS _VekBrelFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *TxControl);
VEK_STATUS _VekBrelAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
VEK_STATUS _VekBrelAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                    void *CustomData, UINT32 Queue);
VEK_STATUS _VekBrelFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekBrelSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetupTransmitStructures(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetupReceiveStructures(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetupTransmitStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_TX_CONTROL_STRUCT *TxControl,
                                                   UINT32 Queue);
VEK_STATUS _VekBrelSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, ZUVO_RX_CONTROL_STRUCT *RxControl,
                                                  UINT32 Queue);
VEK_STATUS _VekBrelSetupRxDefaults(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
VEK_STATUS _VekBrelSetupTxDefaults(VEK_ADAPTER_STRUCTURE *Adapter);
// The ring steps of the adapter start (init flag bit 31): rings allocated and set up; with the hardware brought
// up by this start also the transmit and receive defaults. Start calls it after its bring-up.
VEK_STATUS _VekBrelStartRings(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN HardwareInitialized);
VEK_STATUS _VekBrelSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
VEK_STATUS _VekBrelSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
UINT32 _VekBrelGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetTxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekBrelGetRxQueueCount(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit);
VEK_STATUS _VekBrelDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekBrelGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekBrelGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekBrelSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekBrelSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_DESCRIPTOR_TYPE _VekBrelGetTxDescriptorType(VEK_ADAPTER_HANDLE Handle);
VEK_DESCRIPTOR_TYPE _VekBrelGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method,
                                                BOOLEAN Transmit);
UINT32 _VekBrelGetSupportedResourceMethods(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit);
VEK_STATUS _VekBrelGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control);
VEK_STATUS _VekBrelGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control);
VEK_STATUS _VekBrelGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Control);
VEK_STATUS _VekBrelGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Control);
VEK_STATUS _VekBrelGetTxControlPointer(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT **Control);
void *_VekBrelGetCurrentTxHwBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
void *_VekBrelGetCurrentRxHwBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// The transmit and receive unit switches. The enabling halves are the ring code's; the disabling halves belong
// to stop and release.
VEK_STATUS _VekBrelSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelEnableTransmitUnit(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableReceiveUnit(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelResetAllTransmitBuffers(VEK_ADAPTER_HANDLE Handle);

VEK_STATUS _VekBrelTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 DataLength,
                                       UINT32 *TransmitFlags);
VEK_STATUS _VekBrelTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 DataLength, UINT32 *TransmitFlags, void *TxDescriptor);
VEK_STATUS _VekBrelTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *TxDescriptor);
VEK_STATUS _VekBrelTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                 UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags);
VEK_STATUS _VekBrelTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                        UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags,
                                                        void *TxDescriptor);
VEK_STATUS _VekBrelConfirmTransmit(VEK_ADAPTER_HANDLE Handle, ZUVO_TX_CONTROL_STRUCT *TxControl, UINT32 Timeout,
                                   UINT32 Queue);
VEK_STATUS _VekBrelGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount);
VEK_STATUS _VekBrelGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *ResourceCount);
VEK_STATUS _VekBrelLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekBrelTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekBrelReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                   UINT32 *DataLength, UINT32 *StatusFlags, void *RxDescriptor);
VEK_STATUS _VekBrelReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *DataLength,
                                      UINT32 *ReceiveFlags);
VEK_STATUS _VekBrelGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount);
VEK_STATUS _VekBrelGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *ResourceCount);
VEK_STATUS _VekBrelGiveCurrentRxResourceBackToHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
void _VekBrelGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 DescIndex);
VEK_STATUS _VekBrelUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
UINT32 _VekBrelGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);

VEK_STATUS _VekBrelSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                        VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed);
VEK_STATUS _VekBrelSetupTxOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                        VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed);
VEK_STATUS _VekBrelSetupExtDescTxOffload(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                         VEK_GENERIC_DESCRIPTOR *ContextDesc);
VEK_STATUS _VekBrelSetupAdvDescTxOffload(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                         VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed);
VEK_STATUS _VekBrelSetupTimeSyncInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc);
VEK_STATUS _VekBrelSetupMacSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc);
VEK_STATUS _VekBrelSetupIpSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                    VEK_GENERIC_DESCRIPTOR *ContextDesc);
VEK_STATUS _VekBrelSetupCmTagOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                           VEK_GENERIC_DESCRIPTOR *ContextDesc);
VEK_STATUS _VekBrelCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                    UINT32 *StatusFlags);
VEK_STATUS _VekBrelCheckIpSecInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                      UINT32 *StatusFlags);
VEK_STATUS _VekBrelCheckHalVexInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                       UINT32 *StatusFlags);
VEK_STATUS _VekBrelSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES EnableOffloadMode);
// The reset's side of the offload record: the features the record holds on are switched off before the reset, and
// the receive checksum switches follow the record the reset leaves, whatever the part's reset put in its register.
void _VekBrelOffloadsBeforeReset(VEK_ADAPTER_HANDLE Handle);
void _VekBrelOffloadsAfterReset(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableIpVer4RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelDisableIpVer4RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableIpVer6RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelDisableIpVer6RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableTcpUdpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelDisableTcpUdpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableSctpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelDisableSctpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableTsoOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info);

void _VekBrelDetermineQueueCounts(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 InitFlags);
VEK_STATUS _VekBrelGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *RdTableEntries);
UINT32 _VekBrelGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
VEK_STATUS _VekBrelSetupRssRedirectionTable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
UINT32 _VekBrelGetFilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type);
VEK_STATUS _VekBrelSetupTupleFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
void _VekBrelDisableTupleFilter(VEK_ADAPTER_HANDLE Handle, UINT32 FilterNumber);
VEK_STATUS _VekBrelSetupTupleDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEnableEth2FilterRx(VEK_ADAPTER_HANDLE Handle, UINT8 RxQueue, UINT8 FilterNumber, UINT16 Ethertype,
                                      BOOLEAN Enable);
VEK_STATUS _VekBrelSetupCmTagOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekBrelCheckMacAdrForQueue(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAdr, UINT32 Queue);
VEK_STATUS _VekBrelSetHwDceArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable,
                                                UINT32 *NumberOfUserPriorities);
// The published example key of the receive-side scaling hash.
// ---- end of rings, transmit and receive

// ---- The operations table (brel_slots.cpp) --------------------------------------------------------------------------
void _VekBrelInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
VEK_STATUS _VekBrelSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterMode, VEK_IO_MODE FlashMode);

// One member of the slot map whose function belongs to code that is not part of this build: the member stays as
// it is (empty after initialisation). For reports and tests.
typedef VEK_PENDING_SLOT BREL_PENDING_SLOT;
// The members of the map that the filler leaves untouched because their functions are missing, in map order
// (a member may appear more than once); *Count their number.
const BREL_PENDING_SLOT *_VekBrelPendingSlots(UINT32 *Count);

// ---- EEPROM (brel_eeprom.cpp) -------------------------------------------------------------------------------------
VEK_STATUS _VekBrelGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekBrelReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value);
VEK_STATUS _VekBrelReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT32 Count, UINT16 *Words);
VEK_STATUS _VekBrelWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value);
VEK_STATUS _VekBrelCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
BOOLEAN _VekBrelVerifyEepromChecksum(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelValidateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
// The shared code's checksum validation; with the NVM opened read-only it checks without repairing.
s32 _VekBrelValidateNvmChecksum(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelReloadEeprom(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelEerdReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value);
// A shared-code status as a status code of the library: 0 stays 0, any failure a code with a text.
VEK_STATUS _VekBrelNvmStatus(s32 SharedStatus, VEK_STATUS Failure);

void _VekBrelDetectAndIdEeprom(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN Force);
VEK_STATUS _VekBrelManuallyDetectEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekBrelInitNvmParams(VEK_ADAPTER_HANDLE Handle);
void _VekBrelCopySharedCodeEepromSettings(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelAreStoredSettingsWorkable(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_EEPROM_TYPE _VekBrelDetermineEepromType(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekBrelSetEepromMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_EEPROM_TYPE Type, UINT16 AddressBits);
void _VekBrelUpdateEepromRegister(VEK_ADAPTER_STRUCTURE *Adapter);
// A trial write on the last word of the set-up size; *Left (when given) set when the word found there could not
// be put back.
BOOLEAN _VekBrelDoesEepromAccessWork(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN *Left = nullptr);
void _VekBrelDetectEepromSize(VEK_ADAPTER_STRUCTURE *Adapter);

// MAC addresses.
UINT32 _VekBrelGetLanPort(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address);
VEK_STATUS _VekBrelWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address);
VEK_STATUS _VekM120ReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address);
VEK_STATUS _VekM120WriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address);
// Copies the adapter's LAN addresses into the image; a word that cannot be read leaves the image as it was.
VEK_STATUS _Vekm10xWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords);
VEK_STATUS _VekClearAlternateMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekClearAlternateMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords);

// The size word.
VEK_STATUS VekBrelCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord);
VEK_STATUS _VekBrelCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord, UINT16 *Image,
                                           UINT32 ImageWords);
VEK_STATUS _VekBrelUpdateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                        BOOLEAN *Updated);
VEK_STATUS _VekBrelVerifyEepromSizeWord(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelIsEepromSizeWordReadOnly(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGenericCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord);
VEK_STATUS _VekBrelGenericUpdateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                               BOOLEAN *Updated);
VEK_STATUS _VekBrelGenericVerifyEepromSizeWord(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM111WriteWord12h(VEK_ADAPTER_HANDLE Handle, UINT16 SizeWord, UINT32 NvmWords);
VEK_STATUS _VekM111EraseEepromImage(VEK_ADAPTER_HANDLE Handle);

// ---- NVM images (brel_image.cpp) ----------------------------------------------------------------------------------
// A failed word write, checksum or CRC update puts back every word the write changed and updates the checksum
// again; a failure before the first write (addresses, size word, memory) leaves the NVM untouched.
VEK_STATUS _VekBrelWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData);
VEK_STATUS _VekM12xWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData);
VEK_STATUS _VekBrelWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                            BOOLEAN WriteMacAddress, UINT16 *Buffer, UINT32 BufferWords);
// `Blocks`: the caller's zuvo_nvm_protected_block rows, or none.
VEK_STATUS _VekBrelWriteEepromImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                              BOOLEAN WriteToEeprom, UINT16 *CurrentHardwareEepromData,
                                              UINT32 BlockTypeMask, void *Blocks, UINT16 BlockCount);

// Manageability CRCs and NVM versions (brel_nvm_versions.cpp).
VEK_STATUS _VekBrelEvaluateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                             BOOLEAN Update);
VEK_STATUS _VekM144EvaluateEepromAsfCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords, BOOLEAN Update);
VEK_ASF_SUPPORT _VekBrelGetAsfEepromSupport(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords);
VEK_STATUS _VekBrelGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
VEK_STATUS _VekBrelReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);
VEK_STATUS _VekBrelWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id);
VEK_STATUS _VekBrelGetOriginalETrackIdOffset(UINT32 *Offset);
// ---- end of NVM images ----------------------------------------------------------------------------------------------
// ---- Life cycle (brel_lifecycle.cpp, brel_units.cpp) -----------------------------------------------------------
VEK_STATUS _VekBrelStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelResetPhy(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelInitHardware(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelPerformHardwareReset(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN ForceEepromReload);
void _VekBrelPhyInitScripts(VEK_ADAPTER_STRUCTURE *Adapter);
// Packet-buffer split: 0 the kind's default, 1 receive minimum, 2 receive maximum; always 0.
VEK_STATUS _VekBrelPartitionFifo(VEK_ADAPTER_HANDLE Handle, UINT32 Partitioning);
// What release undoes on an adapter opened for transmit and receive: stop, PHY and hardware reset with an EEPROM
// reload, the driver-loaded bit cleared.
void _VekBrelReleaseHardware(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
void _VekBrelSetDriverLoadedBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Loaded);
void _VekBrelIpSecSetEnableBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableTxIpSec, BOOLEAN EnableRxIpSec);
VEK_STATUS _VekWriteCircuitBreakerReg32(VEK_ADAPTER_HANDLE Handle, UINT32 RegOffset, UINT32 RegValue);
VEK_STATUS _VekReadCircuitBreakerReg32(VEK_ADAPTER_HANDLE Handle, UINT32 RegOffset, UINT32 *RetValue);
// The transmit and receive units switched off (switching them on belongs to the ring code), and the transmit
// buffers given back.
VEK_STATUS _VekBrelSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelResetAllTransmitBuffers(VEK_ADAPTER_HANDLE Handle);

// ---- Loopback variants (brel_loopback.cpp) -----------------------------------------------------------------------
BOOLEAN _VekBrelSetMacLoopback(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelSetPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetExternalLoopback(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *LinkSettings);
BOOLEAN _VekBrelSetIntegratedM88PhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetNonIntegratedPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelSetGrevoLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
void _VekBrelResetGwindleClkAndCrs(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelSetYrdPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekM141SetYrdPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetUzfPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetLsiPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetAthPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetLombiskPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetTelvickPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetPerdunPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed);
BOOLEAN _VekBrelSetSerdesLoopback(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelEnableTirvoExternalLoopback1000(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelEnableObruExternalLoopback1000(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelDisableM88PhyReceiver(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekBrelEnableM88PhyReceiver(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelSetMarvellLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 Page,
                                          VEK_REGISTER Register);
VEK_STATUS _VekBrelSetMphyHorviMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetMphyLoopbackInHorviMode(VEK_ADAPTER_HANDLE Handle);
// ---- end of life cycle and loopback

// ---- Registers ----------------------------------------------------------------------------------------------------
inline constexpr UINT32 BREL_REGISTER_WINDOW = 0x20000;
inline constexpr UINT32 BREL_MSIX_WINDOW = 0x4000;
inline constexpr UINT32 BREL_EECD_ACCESS_ERROR_CLEAR = 0x40000;  // EECD bit 18
inline constexpr UINT32 BREL_EECD_PRESENT = 0x100;
inline constexpr UINT32 BREL_EECD_ADDR_8 = 0x8000;   // EECD bit 15 (address width on the older kinds)
inline constexpr UINT32 BREL_EECD_ADDR_16 = 0x10000; // EECD bit 16

// ---- statistics, firmware, time sync, FIFOs and descriptor caches (brel_stats.cpp, brel_firmware.cpp,
// brel_timesync.cpp, brel_fifo.cpp, brel_cache.cpp) ----------------------------------------------------------


// A command of module 0 to the manageability firmware: a 4-byte header and its data.
typedef struct _zuvo_host_command_info {
    struct {
        UINT8 command_id;
        UINT8 command_length;
        UINT8 command_options;
        UINT8 checksum;
    } command_header;
    UINT8 command_data[252];
} zuvo_host_command_info;
static_assert(sizeof(zuvo_host_command_info) == 256);

inline constexpr UINT8 BREL_HI_COMMAND_CLOCK_OFF_FIRST = 0x00;
inline constexpr UINT8 BREL_HI_COMMAND_CLOCK_OFF = 0x2F;

// Statistics, LEDs, part number, thermal and manufacturing data (brel_stats.cpp).
VEK_STATUS _VekBrelGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSize);
VEK_STATUS _VekBrelReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Size);
VEK_STATUS _VekM144CheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated);
VEK_STATUS _VekM144GetOverheatingMitigation(VEK_ADAPTER_HANDLE Handle, VEK_OVH_MITIGATION_TYPES *Mitigation);
VEK_STATUS _VekBrelGetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data);
VEK_STATUS _VekBrelHostInterfaceCommand(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Command);
void _VekBrelHostInterfaceClockOff(VEK_ADAPTER_STRUCTURE *Adapter);

// Firmware status, version and handshake (brel_firmware.cpp; the driver-loaded bit lives with the life cycle).
VEK_STATUS _VekM141GetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *FirmwareStatus);
VEK_STATUS _VekM141GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer);
VEK_STATUS _VekM144GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer);
VEK_STATUS _VekM142LoadFirmware(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize);

// The m141 generation's one-time-programmable memory and shadow RAM (brel_otp.cpp).
VEK_STATUS _VekM141InitializeOtp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM141IsOtpAvailable(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Available);
VEK_STATUS _VekM141GetOtpProtectionStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Protected);
VEK_STATUS _VekM141ReadOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value);
VEK_STATUS _VekM141GetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, BOOLEAN *Locked);
VEK_STATUS _VekM141WriteOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);
VEK_STATUS _VekM141SetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, BOOLEAN Lock);
VEK_STATUS _VekM141PoolOnOtpWriteState(VEK_ADAPTER_HANDLE Handle, UINT32 Mask, UINT32 Pattern, UINT32 TimeoutUs,
                                       UINT32 StepUs);
VEK_STATUS _VekM141WriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value);
VEK_STATUS _VekM141WriteOtpToShadowRam(VEK_ADAPTER_HANDLE Handle, UINT8 *Bytes, UINT32 Count);

// The m141 generation's flash: mode, slots, module map, erase, reads and verify (brel_m141_flash.cpp), and its
// image writers (brel_m141_image.cpp).
VEK_FLASH_MODE _VekM141GetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle);
void _VekM141InitFlashFunctions(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekM141GetSecuredFlashId(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekM141IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekM141GetFlashModulePointer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *ModulePointer);
VEK_STATUS _VekM141GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *ModuleSize);
VEK_STATUS _VekM141GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *ModuleSize);
VEK_STATUS _VekM141GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *ModuleOffset);
VEK_STATUS _VekM141GetFlashModuleOffsetFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                  UINT32 BufferSize, UINT32 *ModuleOffset);
VEK_STATUS _VekM141GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *ComboBuffer,
                                           UINT32 ComboBufferSize, UINT8 **ModuleBuffer, UINT32 *ModuleBufferSize);
BOOLEAN _VekM141IsFlashRegionProtected(VEK_ADAPTER_HANDLE Handle, UINT32 RegionStart, UINT32 RegionSize);
VEK_STATUS _VekM141WriteFlashRegionWithProtectionCheck(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                                       UINT32 RegionOffset, VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekM141AcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
VEK_STATUS _VekM141ReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM141EraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM141ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 BufferSize);
VEK_STATUS _VekVerifyFlashM141(VEK_ADAPTER_HANDLE Handle, UINT32 StartingOffset, UINT8 *Buffer, UINT32 BufferSize,
                               UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekVerifyNvmM141(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize, VEK_FLASH_MODULES *FailModule,
                             UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekBrelGetOtpVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
VEK_STATUS _VekM141WriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                     VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekM141WriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekM141WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekM141WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekM141UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                     UINT32 BufferSize);
VEK_STATUS _VekM141WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 ModuleOffset,
                                    UINT8 *Buffer, UINT32 *BufferSize);
VEK_STATUS _VekM141ProtectMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize);
void _VekBrelResetFirmware(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelCheckIfPhyResetIsBlocked(VEK_ADAPTER_HANDLE Handle);
UINT8 _VekBrelUpdateHostInterfaceChecksum(UINT8 *Buffer, UINT16 Size);

// Time synchronisation (brel_timesync.cpp).
VEK_STATUS _VekBrelTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *SystemTime);
VEK_STATUS _VekBrelTimesyncSetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 SystemTime);
VEK_STATUS _VekBrelTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 TimeAdjustment);
VEK_STATUS _VekM141TimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 TimeAdjustment);
VEK_STATUS _VekBrelTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment);
VEK_STATUS _VekM120TimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment);
VEK_STATUS _VekBrelTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution);
VEK_STATUS _VekM120TimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution);
VEK_STATUS _VekBrelTimesyncSetupTargetTimeClock(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekBrelUpdateTargetTimeClock(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Timestamp);
VEK_STATUS _VekBrelTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Timestamp);
VEK_STATUS _VekBrelTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelTimesyncGetRxSequenceId(VEK_ADAPTER_HANDLE Handle, UINT16 *SequenceId);
VEK_STATUS _VekBrelCheckValidTimeStamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetupTimesyncDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetupTimesyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable);
// Consecutive checks that passed only through the erratum path (shared by all adapters of the process).
extern UINT32 NoTimeStampCounter;

// Packet-buffer FIFOs (brel_fifo.cpp).
inline constexpr VEK_FIFO_TYPE VEK_FIFO_TYPE_RX = static_cast<VEK_FIFO_TYPE>(0);
inline constexpr VEK_FIFO_TYPE VEK_FIFO_TYPE_TX = static_cast<VEK_FIFO_TYPE>(1);
inline constexpr VEK_FIFO_TYPE VEK_FIFO_TYPE_SWITCH = static_cast<VEK_FIFO_TYPE>(2);
inline constexpr VEK_FIFO_TYPE VEK_FIFO_TYPE_TX_MNG = static_cast<VEK_FIFO_TYPE>(3);
inline constexpr VEK_FIFO_TYPE VEK_FIFO_TYPE_RX_MNG = static_cast<VEK_FIFO_TYPE>(4);
UINT32 _VekBrelGetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword);
VEK_STATUS _VekBrelReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value);
VEK_STATUS _VekBrelWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data);
UINT32 _VekEspiluGetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekEspiluGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword,
                                  UINT32 *EndDword);
VEK_STATUS _VekEspiluReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value);
VEK_STATUS _VekEspiluWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data);
UINT32 _Vekm120GetRxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _Vekm120GetTxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _Vekm120DecodeRxFifoSizeFromEeprom(VEK_ADAPTER_HANDLE Handle, UINT32 Port);
UINT32 _Vekm120GetCombinedRxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _Vekm120GetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _Vekm120GetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword);
VEK_STATUS _Vekm120ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value);
VEK_STATUS _Vekm120ReadSelectedFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, VEK_FIFO_TYPE Type,
                                      UINT32 *Value);
VEK_STATUS _Vekm120WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data);
UINT32 _VekM141GetRxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekM141GetMngRxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekM141GetTxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekM141GetMngTxFifoSize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekM141GetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM141GetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *StartDword, UINT32 *EndDword);
VEK_STATUS _VekM141FifoAccess32(VEK_ADAPTER_HANDLE Handle, BOOLEAN IsItFifoWrite, UINT32 DwordOffset, UINT32 *Value);
VEK_STATUS _VekM141ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 *Value);
VEK_STATUS _VekM141ReadSelectedFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, VEK_FIFO_TYPE Type,
                                      UINT32 *Value);
VEK_STATUS _VekM141WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordOffset, UINT32 Data);

// Descriptor caches, identification blinking and transmit tuning (brel_cache.cpp).
inline constexpr VEK_DESCRIPTOR_CACHE_TYPE VEK_DESCRIPTOR_CACHE_RX = static_cast<VEK_DESCRIPTOR_CACHE_TYPE>(0);
inline constexpr VEK_DESCRIPTOR_CACHE_TYPE VEK_DESCRIPTOR_CACHE_TX = static_cast<VEK_DESCRIPTOR_CACHE_TYPE>(1);
inline constexpr VEK_DESCRIPTOR_CACHE_TYPE VEK_DESCRIPTOR_CACHE_SWITCH = static_cast<VEK_DESCRIPTOR_CACHE_TYPE>(2);
UINT32 _VekBrelGetDescriptorCacheSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelGetDescriptorCacheRange(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_CACHE_TYPE Type,
                                           UINT32 *StartDword, UINT32 *EndDword);
VEK_STATUS _VekBrelReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS _VekM144BlinkAdapterLeds(VEK_ADAPTER_HANDLE Handle, UINT32 TimeInterval, UINT32 BlinkInterval);
void _VekBrelInitializeChickenBits(VEK_ADAPTER_STRUCTURE *Adapter);
// ---- end of statistics, firmware, time sync, FIFOs and descriptor caches -----------------------------------

// ---- onboard NVM flash (brel_onboard_nvm.cpp) ------------------------------------------------------------------
// TRUE when the controller keeps its NVM in its own onboard flash. No controller of this build does.
BOOLEAN _VekBrelIsFalnuOnboardNvmFlash(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekBrelIsEepromValid(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekBrelGetFalnuFlashIdAndSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *FlashSize, UINT16 *FlashId);
VEK_STATUS _VekBrelGetConfiguredFalnuFlashIdAndSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *FlashSize, UINT16 *FlashId);
VEK_STATUS _VekBrelFillAndCommitShadowRam(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 DeviceEraseCommand,
                                          UINT8 SectorEraseCommand, UINT32 SectorEraseByteCount,
                                          BOOLEAN AllowBurstWrite);
VEK_STATUS _VekBrelSetSerialCommandsFromRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter);
// The onboard-NVM steps of the flash identification, after the serial one (SerialStatus): may replace *Size, *Id.
void _VekBrelFalnuIdentifyFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS SerialStatus, UINT32 *Size, UINT16 *Id);
// ---- end of onboard NVM flash

// ---- Security offloads, VF counts and PF mail (brel_security.cpp) ----------------------------------------------
// IPsec security associations (m116 only): 0xC5DA2026 elsewhere when enabling; 1 when a deleting entry has no
// receive SA to match; 0xC5DA0004 when the receive SA table stays busy.
VEK_STATUS _VekBrelSetupIpSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable);
VEK_STATUS _VekBrelSetupMacSecDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekBrelSetupMacSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable);
// Enabled VFs (m116; other types 1).
VEK_STATUS _VekBrelGetVfDeviceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
// VFs the m116 supports: its total VFs, at most one for each 64 KB of flash (other types 0).
UINT32 _VekBrelGetNumOfSupportedVfs(VEK_ADAPTER_HANDLE Handle);
// Mail to and from VF `VfNumber` through its mailbox: 1 for a VF at or above the VFs the PF supports, 0xC5DA0004 when
// the mailbox fails or (receiving) no mail comes within 1000 polls of 1 ms.
VEK_STATUS _VekBrelSendPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekBrelRcvPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
