// The switch-host-interface adapter layer: its private record, the queue records, and the operations of the
// layer (bring-up, registers, link, offloads, statistics, PEP number and station address), of its rings and of
// its flash and NVM access.
#pragma once

#include "vadre_type.h"
#include "vekadapter.h"
#include "vekidentity.h"
#include "vekmodules.h"

// BAR 0 spans 4 MiB, so valid dword indexes run from 0 to 0xFFFFF (0x400000 / 4 registers).
inline constexpr UINT32 VADRE_BAR0_LENGTH = 0x400000;
// 64 MiB gives 0x1000000 dwords, so a BAR 4 index needs only the low 24 bits and cannot collide
// with the selector in bit 31.
inline constexpr UINT32 VADRE_BAR4_LENGTH = 0x4000000;
// At the 16 bytes per table entry that PCI sets for MSI-X, 8192 bytes have room for 512 entries.
inline constexpr UINT32 VADRE_MSIX_LENGTH = 8192;
// Selector bit, not part of the offset: it has to be removed before the index is scaled. For
// example, 0x80000003 is dword 3 of BAR 4, byte offset 12.
inline constexpr UINT32 VADRE_BAR4_REGISTER = 0x80000000u;
inline constexpr UINT32 VADRE_QUEUES = 128;
inline constexpr UINT32 VADRE_MAX_PACKET = 15360;
inline constexpr VEK_DEVICE_FAMILY VADRE_FAMILY = 6;
// Bit mask with bits 0, 2, 3, 4, 6, 7, 13 and 24 set.
inline constexpr UINT32 VADRE_SUPPORTED_OFFLOADS = 0x010020DD;
// All ones in a UINT8, which leaves 0 usable as a real PEP number. A zero-filled record therefore
// does not read as "no PEP"; this value has to be stored explicitly.
inline constexpr UINT8 VADRE_NO_PEP = 0xFF;

// Registers of the layer (dword indexes of BAR 0; bit 31: BAR 4).
inline constexpr VEK_REGISTER VADRE_REG_PEP_CONTROL = 0;   // bit 2: this PEP reaches BAR 4
inline constexpr VEK_REGISTER VADRE_REG_LOOPBACK = 1;      // bit 2: switch loopback
inline constexpr VEK_REGISTER VADRE_REG_GLOBAL_CONFIG = 0x80000003u;
// Like the other indexes here this counts dwords, not bytes: 0x14000 lies at byte offset 0x50000.
inline constexpr VEK_REGISTER VADRE_REG_VLAN_TABLE = 0x14000;
// Byte offsets are four times these values: 0x4000 for the table, 0x2000 for the key and 0x8400
// for the control register.
inline constexpr VEK_REGISTER VADRE_REG_RETA = 0x1000, VADRE_REG_RSS_KEY = 0x800, VADRE_REG_RSS_CONTROL = 0x2100;

// Flash modules of the family (values of VEK_FLASH_MODULES).
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_BASE = static_cast<VEK_FLASH_MODULES>(17);
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_SERIAL = static_cast<VEK_FLASH_MODULES>(18);
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_SWITCH_CONFIG = static_cast<VEK_FLASH_MODULES>(19);
// Bank B has the lower number, so the order of the values does not follow the letters.
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_BANK_B = static_cast<VEK_FLASH_MODULES>(20);
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_BANK_A = static_cast<VEK_FLASH_MODULES>(21);
// The module values are identifiers, not flags: 20 | 21 gives 21, so the combined banks need a
// value of their own, and 22 is left out.
inline constexpr VEK_FLASH_MODULES VADRE_MODULE_BANK_AB = static_cast<VEK_FLASH_MODULES>(23);

// Forward declarations are enough because the record below holds only pointers to these types;
// code that dereferences or sizes them needs the full definitions.
struct VADRE_TX_CONTROL_STRUCT;
struct VADRE_RX_CONTROL_STRUCT;

// Private state of the layer, reached from an adapter handle through _VekVadreInterface.
typedef struct _VEK_VADRE_INTERFACE {
    // Embedded by value, so it lives exactly as long as the record, and pointers to it must not
    // outlive the record.
    vadre_hw Shared;
    UINT64 BsmInterruptMask;
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    UINT32 QueueBaseIndex;
    // Plain pointers: the record has no destructor that frees them, so the ring control memory
    // must be released explicitly before the record is dropped.
    VADRE_TX_CONTROL_STRUCT *TxControl;
    VADRE_RX_CONTROL_STRUCT *RxControl;
    vadre_hw_stats HwStats;
    // Matters for every register index with bit 31 set, since those lie in BAR 4, which a PEP
    // reaches only if bit 2 of VADRE_REG_PEP_CONTROL allows it.
    BOOLEAN IsBar4Enabled;
    // Same width as VADRE_NO_PEP, so the two compare directly without sign or size conversion.
    UINT8 PepNumber;
} VEK_VADRE_INTERFACE;

VEK_VADRE_INTERFACE *_VekVadreInterface(VEK_ADAPTER_HANDLE Handle);

// ---- Registers ----------------------------------------------------------------------------------------------------

// Register access by dword index; bit 31 selects the global register space (BAR 4).
VEK_STATUS _VekVadreReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value);
// Takes a whole dword, so changing one bit means reading the register first: to set bit 2 in a
// register holding 0x1, write 0x5.
VEK_STATUS _VekVadreWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value);

// ---- Bring-up, start, stop, release ---------------------------------------------------------------------------------

void _VekVadreInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
// The result points to constant slots, and their number comes back through Count; the pointer
// alone does not tell where the array ends.
const VEK_PENDING_SLOT *_VekVadrePendingSlots(UINT32 *Count);
// Works on the shared hardware structure rather than a handle, so the Shared member of the record
// can be passed directly.
VEK_MAC_TYPE _VekVadreGetMacTypeFromSharedCode(vadre_hw *Hw);
BOOLEAN _VekVadreSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekVadreIsBar4Enabled(VEK_ADAPTER_HANDLE Handle);
// There is no status to test; both results, the mapped address and the physical one, come back
// through the last two parameters.
void _VekVadreGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, UINT32 ResourceIndex,
                               UINT32 ResourceLength, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical);
void *_VekVadreGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
VEK_STATUS _VekVadreStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
// Yields two views of the same register set: the virtual address as the return value and the
// physical address through the parameter.
void *_VekVadreGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);

// ---- Small answers and stubs ----------------------------------------------------------------------------------------

VEK_DEVICE_FAMILY _VekVadreGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekVadreGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekVadreGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekVadreHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_MEDIA_TYPE _VekVadreGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *RdTableEntries);
BOOLEAN _VekVadreIsRscCapable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreInitOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreResetPhy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId);
VEK_STATUS _VekVadreSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekVadreSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode);

// ---- Link -------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capability);
void _VekVadreSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekVadreGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekVadreGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_STATUS _VekVadreResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
VEK_STATUS _VekVadreGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode);
// Returns a truth value, while the getter above returns a VEK_STATUS, so the two results must not
// be tested the same way.
BOOLEAN _VekVadreSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekVadreGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *Modes, UINT32 *Count);
VEK_STATUS _VekVadreSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode);
VEK_LINK_MODE _VekVadreGetLinkMode(VEK_ADAPTER_HANDLE Handle);

// ---- Offloads, RSS, VLAN --------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Requested);
VEK_STATUS _VekVadreSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
void _VekVadreInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Descriptor);
VEK_STATUS _VekVadreUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Context);
VEK_STATUS _VekVadreSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekVadreIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId);
// The queue number is the whole return value, with no separate status to report a bad index.
UINT32 _VekVadreGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index);

// ---- Statistics, PEP number, station address -------------------------------------------------------------------------

VEK_STATUS _VekVadreGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSizeInBytes);
VEK_STATUS _VekVadreClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreReadPepNumber(VEK_ADAPTER_HANDLE Handle, UINT8 *Pep);
VEK_STATUS _VekVadreGetPepNumber(VEK_ADAPTER_HANDLE Handle, UINT8 *Pep);
// Addressed by bus location, so it needs no adapter handle. In the PCI VPD capability the address
// field has 15 bits, with bit 15 as the completion flag, and data moves one dword at a time: 10
// bytes take three transfers.
VEK_STATUS _VekVadreReadVpdCapabilityData(VEK_DEVICE_LOCATION Location, UINT32 CapabilityOffset, UINT16 Address,
                                          UINT32 Size, UINT8 *Buffer);
// Also needs only a bus location, unlike the two handle-based PEP queries above.
VEK_STATUS _VekVadreGetPepNumberFromVpdCapability(VEK_DEVICE_LOCATION Location, UINT32 Offset, UINT8 *Pep);
// An Ethernet address is six bytes long, and no size is passed, so the caller's buffer must have
// room for all six.
VEK_STATUS _VekVadreReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress);
VEK_STATUS _VekVadreReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac);
