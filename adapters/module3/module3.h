// Adapter module 3, the adapter layer of the second 10 Gb family: the module's interface record, its MAC type
// values, and the functions of the layer that other files of the module and the tests reach.
#pragma once

#include <cstddef>

#include "prax_api.h"
#include "prax_type.h"
#include "vekadapter.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekmodules.h"

// ---- VEK MAC types of the family ----------------------------------------------------------------------------
// Ordered: above 0x30002 is the third generation or later, above 0x30003 the fourth or one of its variants.
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M401 = 0x30001;     // first generation
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M402 = 0x30002;     // second generation
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M403 = 0x30003;     // third generation
// An equality test with this value misses the two variants 0x30005 and 0x30006. Code meant for the
// whole fourth generation has to compare with > VEK_PRAX_MAC_M403 instead.
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M404 = 0x30004;     // fourth generation
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M404EM_X = 0x30005; // fourth-generation SoC-x variant
// The variant whose EEC and FLA registers have offsets of their own (PRAX_REG_EEC_M404EM_A and
// PRAX_REG_FLA_M404EM_A), so code that touches them needs to tell this value from 0x30004 and
// 0x30005.
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_M404EM_A = 0x30006; // fourth-generation SoC-a variant
// Numerically above the physical types, so the ordered tests also come out true for a VF, even one
// of the second generation. Where a test means physical hardware, sort out VFs first with
// _VekPraxIsVfAdapter.
inline constexpr VEK_MAC_TYPE VEK_PRAX_MAC_VF = 0x30064;       // any virtual function

// Gates recognition: _VekPraxGetMacTypeFromSharedCode returns 0 for another vendor before the
// device id is considered. The device rows of the name table carry the same value, so the two have
// to change together.
inline constexpr UINT16 VEK_PRAX_VENDOR_ID = 0xC41A;

inline constexpr VEK_ASF_SUPPORT VEK_PRAX_ASF_SUPPORT = VEK_ASF2_SUPPORTED;

// ---- The module's interface record ---------------------------------------------------------------------------

typedef enum _PRAX_TX_FIFO_CONFIG : UINT32 {
    // The numbers are codes, not FIFO counts: eight FIFOs are 1 and four are 2, so arithmetic or
    // ordering on them makes no sense.
    PRAX_TX_SINGLE_FIFO = 0,
    PRAX_TX_8_FIFO = 1,
    PRAX_TX_4_FIFO = 2,
} PRAX_TX_FIFO_CONFIG;
// Coded like the transmit side but a type of its own, so the compiler rejects a transmit setting
// handed to the receive setter. The UINT32 base keeps the field at four bytes, which the offset
// checks on VEK_PRAX_INTERFACE count on.
typedef enum _PRAX_RX_FIFO_CONFIG : UINT32 {
    PRAX_RX_SINGLE_FIFO = 0,
    PRAX_RX_8_FIFO = 1,
    PRAX_RX_4_FIFO = 2,
} PRAX_RX_FIFO_CONFIG;

// The descriptor layouts of a queue.
inline constexpr VEK_DESCRIPTOR_TYPE PRAX_DESC_LEGACY = static_cast<VEK_DESCRIPTOR_TYPE>(0);
// The layout that the offload checks on received descriptors are meant for.
inline constexpr VEK_DESCRIPTOR_TYPE PRAX_DESC_ADVANCED = static_cast<VEK_DESCRIPTOR_TYPE>(1);

// Per-queue ring state of the transmit and receive paths (prax_txrx.cpp).
inline constexpr UINT32 PRAX_QUEUE_CONTROL_SIZE = 72;
// Describes one transmit ring: where it lies for the device and for the CPU, how far software has
// got, and where its head and tail registers are. The layout is pinned by the checks after the
// receive structure, so a new or moved field means revising them together with
// PRAX_QUEUE_CONTROL_SIZE.
typedef struct _PRAX_TX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS TxDescPhysical;    // bus address of the ring
    VEK_GENERIC_DESCRIPTOR *TxDescVirtual;  // the ring; NULL while not allocated
    UINT32 TxDescCount;                     // descriptors in the ring (a multiple of 8)
    UINT32 TxOldestUsedDesc;
    UINT32 TxNextAvailDesc;                 // the software tail
    // A snapshot, as old as the last count. A sender that needs a current figure has to count
    // again, because the device may have finished descriptors since.
    UINT32 TxNumDescAvail;                  // free descriptors found by the last count
    UINT32 HeadOffset;                      // register offsets of the ring's head and tail
    UINT32 TailOffset;
    VEK_PHYSICAL_ADDRESS TxHeadPhysical;    // the 4-byte head write-back word
    // The CPU's view of the word at TxHeadPhysical. The device writes it, so the value can change
    // without any store by software.
    UINT32 *TxHeadVirtual;
    VEK_DESCRIPTOR_TYPE DescriptorType;
    UINT32 *BufferIndex;                    // per descriptor: the pool buffer it carries, 0xFFFFFFFF for none
} PRAX_TX_CONTROL_STRUCT;
// The receive counterpart. Besides the ring it carries the packet buffers, since a descriptor
// needs memory to receive into. It has the size of the transmit structure but different fields at
// the same offsets, so a pointer to one must not be used as a pointer to the other.
typedef struct _PRAX_RX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS RxDescPhysical;
    VEK_GENERIC_DESCRIPTOR *RxDescVirtual;  // NULL while not allocated
    VEK_GENERIC_DESCRIPTOR *RxDescStored;   // per descriptor: its last write-back
    UINT32 RxDescCount;
    UINT32 RxDescTailIndex;                 // next descriptor software examines
    UINT32 RxDescDoneCount;
    // The device works with these bus addresses and software with the pointers in
    // RxBuffersVirtual, so both arrays must go on describing the same buffers in the same order.
    VEK_PHYSICAL_ADDRESS *RxBuffersPhysical;
    UINT8 **RxBuffersVirtual;
    UINT32 RxNumBuffers;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    VEK_DESCRIPTOR_TYPE DescriptorType;
} PRAX_RX_CONTROL_STRUCT;
// The sum for the transmit structure: two 8-byte addresses make 16, six UINT32 end at 40, two more
// addresses at 56. The descriptor type and four bytes of padding reach 64, and BufferIndex ends at
// 72.
static_assert(sizeof(PRAX_TX_CONTROL_STRUCT) == PRAX_QUEUE_CONTROL_SIZE &&
              sizeof(PRAX_RX_CONTROL_STRUCT) == PRAX_QUEUE_CONTROL_SIZE);
static_assert(offsetof(PRAX_TX_CONTROL_STRUCT, TxHeadPhysical) == 40 && offsetof(PRAX_TX_CONTROL_STRUCT, BufferIndex) == 64);
// On the receive side three 8-byte addresses and three UINT32 end at 36, so four bytes of padding
// put RxBuffersPhysical at 40. The two buffer arrays end at 56, three more UINT32 at 68, and the
// descriptor type fills the last four bytes up to 72.
static_assert(offsetof(PRAX_RX_CONTROL_STRUCT, RxBuffersPhysical) == 40 &&
              offsetof(PRAX_RX_CONTROL_STRUCT, DescriptorType) == 68);

// Accumulated hardware statistics: the shared code's prax_hw_stats, also seen as 200 counters in a row.
typedef union _PRAX_HW_STATS {
    // Lets a loop walk the statistics by index. Element i covers bytes 8i to 8i + 7 of Named, so
    // reordering prax_hw_stats changes what an index means.
    UINT64 Counters[200];
    struct prax_hw_stats Named;
} PRAX_HW_STATS;
// 200 counters of 8 bytes are 1600. A union is as large as its largest member, so the build stops
// when prax_hw_stats outgrows the array, while a smaller structure still passes.
static_assert(sizeof(PRAX_HW_STATS) == 1600);

// Hung on the adapter's AdapterInterface by the bring-up, freed by the release (or by a failed bring-up).
typedef struct _VEK_PRAX_INTERFACE {
    // Placed at offset 0, so a pointer to the whole record and a pointer to Shared hold the same
    // address. A field put ahead of it breaks the first check below.
    struct prax_hw Shared;  // every shared-code call receives its address
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    PRAX_TX_FIFO_CONFIG TxFifoCfg;
    PRAX_RX_FIFO_CONFIG RxFifoCfg;
    UINT32 TxFifoSize;
    UINT32 RxFifoSize;
    UINT32 TxDescriptorCacheSize;
    UINT32 RxDescriptorCacheSize;
    // The control structures lie outside this record, so freeing the record does not free them by
    // itself; they and their rings have to go first, while this pointer can still be read.
    PRAX_TX_CONTROL_STRUCT *TxControl;
    PRAX_RX_CONTROL_STRUCT *RxControl;
    VEK_LOOPBACK_MODE LoopbackMode;
    // Flash ownership from the bit-bang enable to its disable, and from the PHY NVM ownership's take to its release,
    // each inside whatever ownership the caller holds.
    VEK_FLASH_OWNERSHIP_STATE SerialFlashOwnership;
    // A slot of its own, apart from SerialFlashOwnership. With a shared one, a span that starts
    // inside the other would overwrite the state the outer one still needs at its end.
    VEK_FLASH_OWNERSHIP_STATE PhyFlashNvmOwnership;
    // Held by value, so the totals live exactly as long as the record does and a new bring-up
    // starts with a new set.
    PRAX_HW_STATS HwStats;
} VEK_PRAX_INTERFACE;
static_assert(offsetof(VEK_PRAX_INTERFACE, Shared) == 0);
static_assert(offsetof(VEK_PRAX_INTERFACE, NumberOfTxQueues) == sizeof(struct prax_hw));
// Two queue counts, two current queues, two FIFO settings, two FIFO sizes and two descriptor cache
// sizes are ten fields of 4 bytes. The check also fails if one of the FIFO enums loses its UINT32
// base for another width.
static_assert(offsetof(VEK_PRAX_INTERFACE, TxControl) - offsetof(VEK_PRAX_INTERFACE, NumberOfTxQueues) == 40);
// Two 8-byte pointers make 16; LoopbackMode and the two ownership states take the next 6 bytes.
// Two bytes of padding then bring HwStats to its 8-byte boundary at 24.
static_assert(offsetof(VEK_PRAX_INTERFACE, HwStats) - offsetof(VEK_PRAX_INTERFACE, TxControl) == 24);
// Five is made up of four bytes for LoopbackMode and one for SerialFlashOwnership, so the
// ownership state has to stay a single-byte type.
static_assert(offsetof(VEK_PRAX_INTERFACE, PhyFlashNvmOwnership) - offsetof(VEK_PRAX_INTERFACE, LoopbackMode) == 5);

// Meaningful between the moment the bring-up hangs the record on the adapter and its release.
// AdapterInterface is an untyped pointer and the cast verifies nothing, so the adapter must be one
// of this module's.
inline VEK_PRAX_INTERFACE *_VekPraxInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    return static_cast<VEK_PRAX_INTERFACE *>(Adapter->AdapterInterface);
}
// Goes through the interface without a null test, so it must not be used before the record has
// been attached. The result points into that record and becomes invalid when the record is freed.
inline struct prax_hw *_VekPraxShared(VEK_ADAPTER_STRUCTURE *Adapter) { return &_VekPraxInterface(Adapter)->Shared; }

// ---- Device recognition ---------------------------------------------------------------------------------------

extern const ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_Module3AdapterLookupTable[];
// The array is declared without a bound, so sizeof cannot be applied to it outside module3.cpp;
// other files need this count to know where the rows end.
extern const UINT32 Global_Module3AdapterLookupTableRows;

VEK_MAC_TYPE _VekPraxGetMacTypeFromSharedCode(struct prax_hw *Hw);
VEK_MAC_TYPE _VekPraxGetMacTypeFromPci(PCI_DEVICE *Header);
BOOLEAN _VekIsZelPraxDevice(PCI_DEVICE *Header);
BOOLEAN _VekPraxSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter);
BOOLEAN _VekPraxIsVirtualFunction(UINT16 DeviceId);

// ---- Bring-up and release --------------------------------------------------------------------------------------

VEK_STATUS _VekPraxInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags);
// The handle is finished afterwards, and so are pointers obtained earlier from _VekPraxInterface
// and _VekPraxShared, because the release frees the interface record.
VEK_STATUS _VekPraxReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
// Has no status: the two addresses come back through Virtual and Physical, and a caller can learn
// of a failure only from the values left in them.
void _VekPraxGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **Virtual,
                              VEK_PHYSICAL_ADDRESS *Physical);
VEK_STATUS _VekPraxTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekPraxGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
VEK_STATUS _VekPraxStoreFlashAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
void _VekPraxSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
void _VekPraxSetDriverLoadedBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Loaded);
VEK_STATUS _VekPraxInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxConfigurePciCsr(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekPraxIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);
// Register space of the generation in bytes.
UINT32 _VekPraxRegisterSpaceSize(const VEK_ADAPTER_STRUCTURE *Adapter);

// Register access of the operations table (memory-mapped and I/O-port forms).
VEK_STATUS _VekPraxReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekPraxWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
// The I/O-port pair has the signatures of the memory-mapped pair, so the operations table can hold
// either without a change in its callers. A change to one signature has to be made in all four.
VEK_STATUS _VekPraxReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekPraxWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
UINT32 _VekPraxGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle);
VEK_DEVICE_FAMILY _VekPraxGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
// Two addresses for the same register set: the CPU's as the return value, the bus address through
// Physical.
void *_VekPraxGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);

// ---- Reset, start, stop and interrupts ---------------------------------------------------------------------------

VEK_STATUS _VekPraxResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVfResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxStartInterruptThrottleTimer(VEK_ADAPTER_HANDLE Handle, UINT32 Vector, UINT32 Interval);
VEK_STATUS _VekPraxResetAllTransmitBuffers(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
PORT_ADDR _VekPraxGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Address);
// Returns the shared code's s32 status, unlike its neighbours with their VEK_STATUS. The two error
// numberings must not be mixed, so the value has to be translated before it is handed on as a
// VEK_STATUS.
s32 _VekPraxDetectPhy(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekPraxCheckIfPhyResetIsBlocked(VEK_ADAPTER_HANDLE Handle);

// ---- PHY, I2C and analog access (prax_phy_access.cpp) ----------------------------------------------------------

VEK_STATUS _VekPraxGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);
VEK_STATUS _VekPraxReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
// Page goes ahead of Register, and both are integers, so swapped arguments compile and address a
// different register.
VEK_STATUS _VekPraxReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekPraxWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VekPraxWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS _VekPraxGetPhyFwVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version);
VEK_STATUS _VekPraxResetPhy(VEK_ADAPTER_HANDLE Handle);
// An 8-bit offset reaches bytes 0 to 255; anything larger is cut to its low eight bits on the way
// in, so 0x104 would arrive as 0x04.
VEK_STATUS _VekPraxReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 *Value);
VEK_STATUS _VekPraxWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Value);
// Offset comes before Address, although on an I2C bus the device address is sent first. Both are
// UINT8, so the compiler does not notice a swapped pair.
VEK_STATUS _VekPraxReadI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Address, UINT8 *Value);
VEK_STATUS _VekPraxWriteI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Address, UINT8 Value);
// Here the device address comes last, after the value, unlike in the byte functions. Register and
// value are 16 bits wide, so each takes two bytes on the bus.
VEK_STATUS _VekPraxReadI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 *Value, UINT8 Address);
// Opens the span whose state is kept in PhyFlashNvmOwnership. Each take needs its release, also
// when the work in between fails, or the ownership stays held.
VEK_STATUS _VekPraxAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle);
// Register comes before Target and both are integers, so their order is not checked by the
// compiler. Read and write keep the same order and differ only in the last argument, a pointer for
// the read and the value itself for the write.
VEK_STATUS _VekPraxReadSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Target, UINT32 *Value);
VEK_STATUS _VekPraxWriteSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Target, UINT32 Value);
VEK_STATUS _VekPraxWriteI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 Value, UINT8 Address);
// The register number is 32 bits wide but the register holds 8, so the value travels in a single
// byte.
VEK_STATUS _VekPraxReadAnalogReg8(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT8 *Value);
VEK_STATUS _VekPraxWriteAnalogReg8(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT8 Value);
VEK_STATUS _VekPraxReadAnalogReg8Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT8 *Value);
VEK_STATUS _VekPraxWriteAnalogReg8Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT8 Value);

// ---- Link and loopback (prax_linkstate.cpp) -----------------------------------------------------------------------

VEK_STATUS _VekPraxGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekPraxGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Speeds);
VEK_STATUS _VekPraxGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *Modes, UINT32 *Count);
VEK_LINK_MODE _VekPraxGetLinkMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode);
VEK_STATUS _VekPraxGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
BOOLEAN _VekPraxHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
VEK_MEDIA_TYPE _VekPraxGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_SFP_TYPE _VekPraxGetSfpType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxGetSupportedPhysicalLayerType(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_LAYER_TYPE *Type);
VEK_STATUS _VekPraxGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime);
VEK_STATUS _VekPraxSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime);
// Takes complete link settings, whereas the apply and revert functions below take the bare mode; a
// caller holding only a mode cannot use this one.
VEK_STATUS _VekPraxSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekPraxGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode);
VEK_STATUS _VekPraxApplyLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode);
// Mode names the loopback to be taken back, as it was given to _VekPraxApplyLoopbackMode, not the
// mode to enter next.
VEK_STATUS _VekPraxRevertLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode);
// The MAC pair is void while the PHY, transceiver and external pairs return a status. Code that
// treats the four kinds alike has to supply a success value of its own for the MAC.
void _VekPraxApplyMacLoopbackMode(VEK_ADAPTER_HANDLE Handle);
void _VekPraxRevertMacLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxApplyPhyLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxRevertPhyLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxApplyTranscieverLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxRevertTranscieverLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxApplyExternalLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxRevertExternalLoopbackMode(VEK_ADAPTER_HANDLE Handle);
void _Vekm401DisableTxPembra(VEK_ADAPTER_HANDLE Handle);
void _Vekm401EnableTxPembra(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);

// ---- LEDs, thermal state, firmware version and identity reads (prax_identity.cpp) ----------------------------

VEK_STATUS _VekPraxToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On);
// By the rule stated for _VekPraxBlinkToggles the count rounds up: 1 second at 300 ms gives four
// toggles, since the waits end at 300, 600, 900 and 1200 ms and only the last reaches 1000. The
// blinking can thus run past Seconds by up to one interval.
VEK_STATUS _VekPraxBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs);
// How often a blink toggles the LED: once per wait of IntervalMs until the waits reach Seconds × 1000 ms.
UINT64 _VekPraxBlinkToggles(UINT32 Seconds, UINT32 IntervalMs);
VEK_STATUS _VekPraxCheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated);
VEK_STATUS _VekM404EmTCheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated);
VEK_STATUS _VekPraxReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *Data);
// No buffer size is passed, so the caller must provide room for the longest text and its
// terminator. The same goes for _VekPraxGetEepromVersion, while _VekPraxReadPartNumberString does
// take a size.
VEK_STATUS _VekPraxGetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
VEK_STATUS _VekPraxReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Text, UINT32 *Size);
// The numeric form; a part number that contains other characters fits only the string function
// above.
VEK_STATUS _VekPraxReadPartNumber(VEK_ADAPTER_HANDLE Handle, UINT32 *Number);
VEK_STATUS _VekPraxUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info);

// ---- Transmit and receive rings, packets, filters and statistics (prax_txrx.cpp, prax_stats.cpp) -----------

VEK_STATUS _VekPraxAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData);
// Works on the control structure it is handed, while the receive counterpart gets a queue number
// instead. The same difference runs through the two per-queue free functions, so the calls cannot
// be written alike for both directions.
VEK_STATUS _VekPraxAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData,
                                                     PRAX_TX_CONTROL_STRUCT *TxControl);
VEK_STATUS _VekPraxFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
// A ring that is not allocated is marked by a NULL TxDescVirtual in its structure, which is what
// tells a later caller that there is no ring to use.
VEK_STATUS _VekPraxFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *TxControl);
VEK_STATUS _VekPraxAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData);
VEK_STATUS _VekPraxAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *CustomData,
                                                    UINT32 Queue);
VEK_STATUS _VekPraxFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekPraxAllocateTxBlastResources(VEK_ADAPTER_HANDLE Handle, UINT32 MaxPacketSize, UINT32 *NumOfPackets);
VEK_STATUS _VekPraxSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxSetupTransmitStructures(VEK_ADAPTER_STRUCTURE *Adapter);
// Tx describes the ring in memory and Queue picks the hardware queue. They have to belong
// together, or one queue's registers are set up with another queue's ring.
VEK_STATUS _VekPraxSetupTransmitStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_CONTROL_STRUCT *Tx,
                                                   UINT32 Queue);
VEK_STATUS _VekPraxSetupReceiveStructures(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
VEK_STATUS _VekPraxSetupReceiveStructuresPerQueueEx(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
// Nothing comes back from these register writes. The VF counterpart,
// _VekPraxVirtWriteTransmitRegisterDefaults, does return a status, because a write made for a VF
// can be refused.
void _VekPraxWriteTransmitRegisterDefaults(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Queue);
VEK_STATUS _VekPraxSetupRxDefaults(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
VEK_STATUS _VekPraxSetupTxDefaults(VEK_ADAPTER_STRUCTURE *Adapter);
// Expects the enum code: eight FIFOs are passed as PRAX_RX_8_FIFO, which is 1. A count of 8 cast
// to the type matches none of the codes.
VEK_STATUS _VekPraxSetNumberOfRxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_RX_FIFO_CONFIG Config);
VEK_STATUS _VekPraxSetNumberOfTxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_FIFO_CONFIG Config);
VEK_STATUS _VekPraxGetNumberOfRxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_RX_FIFO_CONFIG *Config);
VEK_STATUS _VekPraxGetNumberOfTxPB(VEK_ADAPTER_STRUCTURE *Adapter, PRAX_TX_FIFO_CONFIG *Config);
VEK_STATUS _VekPraxSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekPraxSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
UINT32 _VekPraxGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetTxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetRxQueueCount(VEK_ADAPTER_HANDLE Handle);
// Destination precedes Source. Both are UINT32 queue numbers, so a swapped call compiles and moves
// the resources the wrong way.
VEK_STATUS _VekPraxMoveAndSetupRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source);
VEK_STATUS _VekPraxMoveRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source);
VEK_STATUS _VekPraxDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// Transmit and receive queues are numbered separately, so a number alone is not enough: Transmit
// tells which of the two queues called 3, for example, is meant.
BOOLEAN _VekPraxIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit);
VEK_STATUS _VekPraxSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekPraxSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_DESCRIPTOR_TYPE _VekPraxGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle);
VEK_DESCRIPTOR_TYPE _VekPraxGetTxDescriptorType(VEK_ADAPTER_HANDLE Handle);
// Transmit picks one direction, so using the same method for both takes two calls.
VEK_STATUS _VekPraxSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method, BOOLEAN Transmit);
UINT32 _VekPraxGetSupportedResourceMethods(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit);
VEK_STATUS _VekPraxGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekPraxGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
// Control is a void pointer, so the compiler accepts a receive structure here. Since both kinds
// have 72 bytes, a size comparison would not reveal the mix-up either; the caller has to match the
// direction itself.
VEK_STATUS _VekPraxGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control);
VEK_STATUS _VekPraxGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Control);
VEK_STATUS _VekPraxGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control);
VEK_STATUS _VekPraxGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control);
// The typed variant: it yields a pointer to a control structure, not the contents. The pointer
// must not be kept beyond the life of the structure it refers to.
VEK_STATUS _VekPraxGetTxControlPointer(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT **Control);

// The transmit functions differ in what the caller supplies: data alone here, data with a
// descriptor in the next one, a bare descriptor in _VekPraxTransmitDescriptorOnQueue.
VEK_STATUS _VekPraxTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *Flags);
VEK_STATUS _VekPraxTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 Length, UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekPraxTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor);
// The confirming forms take Timeout ahead of Flags, so they cannot stand in for the plain forms
// without changing the call.
VEK_STATUS _VekPraxTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags);
VEK_STATUS _VekPraxTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                        UINT32 Length, UINT32 Timeout, UINT32 *Flags,
                                                        void *Descriptor);
VEK_STATUS _VekPraxConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout, UINT32 Queue);
// Free descriptors have to be counted because the device finishes them on its own time;
// TxNumDescAvail of the queue's structure only remembers the last result.
VEK_STATUS _VekPraxGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekPraxGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
// Length is a pointer here and a plain value on the transmit side, since the size of a received
// packet is known only once it has arrived.
VEK_STATUS _VekPraxReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                   UINT32 *Length, UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekPraxReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                      UINT32 *Flags);
// From this point the device may write to the descriptor and its buffer again, so packet data and
// write-back fields have to be taken out before the call.
void _VekPraxGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 Index);
VEK_STATUS _VekPraxLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekPraxTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekPraxLoadBlastPacket(VEK_ADAPTER_HANDLE Handle, UINT8 *Packet, UINT32 Size);
// Takes no packet data, so the content has to be put in place beforehand with
// _VekPraxLoadBlastPacket, after _VekPraxAllocateTxBlastResources has provided the memory.
VEK_STATUS _VekPraxBlastTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *PacketCount);

// ContextUsed tells the caller whether the context descriptor is needed besides the data
// descriptor. That matters for the ring, where a packet with a context descriptor takes one more
// entry.
VEK_STATUS _VekPraxSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                        VEK_GENERIC_DESCRIPTOR *Context, BOOLEAN *ContextUsed);
VEK_STATUS _VekPraxSetupSctpCrcOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                             VEK_GENERIC_DESCRIPTOR *Context);
VEK_STATUS _VekPraxSetupFcoeCrcOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                             VEK_GENERIC_DESCRIPTOR *Context);
VEK_STATUS _VekPraxSetupIpSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                    VEK_GENERIC_DESCRIPTOR *Context);
VEK_STATUS _VekPraxSetupCmTagOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                           VEK_GENERIC_DESCRIPTOR *Context);
// MACsec and time stamping are requested in the data descriptor alone, so unlike the four
// functions before them these two have no Context argument.
VEK_STATUS _VekPraxSetupMacSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data);
VEK_STATUS _VekPraxSetupTimeSyncInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data);
// The offload results of a received advanced descriptor: 0, or 0xC5DA0005 when it carries none.
VEK_STATUS _VekPraxCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                    UINT32 *Flags);
// As with the RSS check, 0xC5DA0005 says that the descriptor carries no such result. That is an
// ordinary outcome for a plain packet, and a caller that runs several checks in a row should not
// take it for a receive error.
VEK_STATUS _VekPraxCheckIpSecInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                      UINT32 *Flags);
VEK_STATUS _VekPraxCheckHalVexInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                       UINT32 *Flags);
// The offload switch and the engines it turns on.
VEK_STATUS _VekPraxSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Requested);
// This and the transmit checksum function have no Enable argument, so they cannot be used to
// switch the feature off again. The RSC and FCoE functions below work in both directions.
VEK_STATUS _VekPraxEnableTsoOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxEnableTxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxEnableRscOffloadMode(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxSetupFcoeCrcOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// MACsec and CM-tag set-up.
VEK_STATUS _VekPraxSetupMacSecDefaults(VEK_ADAPTER_HANDLE Handle);
// UseDefault and Enable are neighbouring BOOLEANs, and a swapped pair compiles. The same order is
// used by the IPsec and time synchronisation set-ups.
VEK_STATUS _VekPraxSetupMacSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable);
VEK_STATUS _VekPraxSetupCmTagOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// Receive-side scaling, filter counts, 5-tuple filters and CTS/SIA headers.
UINT32 _VekPraxGetFilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type);
VEK_STATUS _VekPraxGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *RdTableEntries);
VEK_STATUS _VekPraxSetupRssRedirectionTable(VEK_ADAPTER_HANDLE Handle);
// The queue number is the return value, which leaves no room for an error. Keep Index below the
// RdTableEntries that _VekPraxGetRssHwSpecs reports.
UINT32 _VekPraxGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
VEK_STATUS _VekPraxSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
void _VekPraxDisable5TupleFilter(VEK_ADAPTER_HANDLE Handle, UINT32 Filter);
VEK_STATUS _VekPraxSetupTupleFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxSetupTupleDefaults(VEK_ADAPTER_HANDLE Handle);
// Packet buffers, descriptor caches and manufacturing data (prax_memories.cpp).
UINT32 _VekPraxGetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *Start, UINT32 *End);
VEK_STATUS _VekPraxReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 RxLine, UINT32 TxLine, UINT32 *Value);
VEK_STATUS _VekPraxWriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 RxLine, UINT32 TxLine, UINT32 Value);
// The generation-specific forms address a word by Offset alone. RxLine and TxLine exist in the
// general _VekPraxReadFifo32 and _VekPraxWriteFifo32, so callers that need to choose lines must go
// through those.
VEK_STATUS _VekPraxm402ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value);
VEK_STATUS _VekPraxm401ReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value);
VEK_STATUS _VekPraxm402WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);
VEK_STATUS _VekPraxm401WriteFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);
UINT32 _VekPraxGetDescriptorCacheSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxGetDescriptorCacheRange(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_CACHE_TYPE Type, UINT32 *Start,
                                           UINT32 *End);
UINT32 _VekM402GetReceiveDmaMemorySize(VEK_ADAPTER_HANDLE Handle, UINT32 Type);
// The word read is the return value, so a failed read cannot be told from data.
// _VekM402GetReceiveDmaMemorySize, asked with the same Type, says how much there is.
UINT32 _VekM402ReadReceiveDmaMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Type);
// Shares its signature with the first-generation reader below, so either can stand behind a single
// function pointer.
VEK_STATUS _Vekm402ReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS _Vekm401ReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS _VekPraxGetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data);
VEK_STATUS _VekPraxm402GetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data);
// Flow-director filters (prax_fdir.cpp): the removal hashes the flow under the mask it was added with.
VEK_STATUS _VekPraxSetupFDFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// The mask is const but Input is not, so the function is free to change the flow it is given; pass
// a copy if the original is needed afterwards. There is no status to show whether a filter was
// found.
void _VekPraxDisableFDFilter(VEK_ADAPTER_HANDLE Handle, union prax_atr_input *Input,
                             const union prax_atr_input *InputMask, UINT16 SoftId, BOOLEAN Perfect);
VEK_STATUS _VekPraxEnableCtsSiaHeader(VEK_ADAPTER_HANDLE Handle, UINT32 Offloads, BOOLEAN Enable);
VEK_STATUS _VekPraxGetCtsSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Offload, UINT32 *Low,
                                       UINT32 *High, UINT32 *SkipOffset, UINT32 *GreOffset, UINT32 *NibbleOffset);
VEK_STATUS _VekPraxUpdateSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High);
UINT32 _VekPraxGetNumberOfRarEntries(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekPraxIsRscCapable(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekPraxCheckMacAdrForQueue(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Queue);
// RxQueue comes before FilterNumber and both are UINT8, so mind the order. EtherType is the
// frame's 16-bit type field, 0x8906 for FCoE for example.
VEK_STATUS _VekPraxEnableEth2FilterRx(VEK_ADAPTER_HANDLE Handle, UINT8 RxQueue, UINT8 FilterNumber, UINT16 EtherType,
                                      BOOLEAN Enable);
VEK_STATUS _VekPraxEnableRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxSetLegacyRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN SetLegacy);
VEK_STATUS _VekPraxEnableDoubleVlanTag(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekM404ConfigureVxlanUdpPort(VEK_ADAPTER_HANDLE Handle, UINT16 Port);
// Time synchronisation and wake-up.
VEK_STATUS _VekPraxTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *Time);
VEK_STATUS _VekPraxTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp);
VEK_STATUS _VekPraxTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp);
VEK_STATUS _VekPraxTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxTimesyncGetRxTimestampSequenceId(VEK_ADAPTER_HANDLE Handle, UINT16 *SequenceId);
VEK_STATUS _VekPraxCheckValidTimeStamp(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxTimesyncSetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 Time);
// Adjustment is signed, so the clock can be moved back as well as forward.
// _VekPraxTimesyncSetSystemTime takes an absolute, unsigned time instead.
VEK_STATUS _VekPraxTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 Adjustment);
// The two numbers together describe a rate. With both in the same unit, an adjustment of 100 over
// a lapse of 1,000,000 is a correction of 100 parts per million; a lapse of 0 describes no rate at
// all.
VEK_STATUS _VekPraxTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment);
VEK_STATUS _VekPraxTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, UINT64 Value, UINT32 Unit);
VEK_STATUS _VekPraxSetupTimeSyncDefaults(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetupTimeSyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefaults, BOOLEAN Enable);
VEK_STATUS _VekPraxSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters);
VEK_STATUS _VekPraxClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *Status);
// IPsec tables.
UINT32 _VekPraxGetIpSecMaxSaCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetUsedSaCount(VEK_ADAPTER_HANDLE Handle);
// One call covers both directions and has no value for leaving one as it is. To change only one
// side, pass the wanted state of the other as well.
void _VekPraxIpSecSetEnableBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive);
void _VekPraxIpSecStoreTxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
void _VekPraxIpSecUpdateTxSaTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
// The receive side is spread over more than one table, so Table has to be given besides Index. The
// transmit functions above work on a single table and need the index alone.
void _VekPraxIpSecLoadRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Table);
void _VekPraxIpSecStoreRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Table);
UINT32 _VekPraxIpSecGetAvailableSpiTableEntry(VEK_ADAPTER_HANDLE Handle);
void _VekPraxIpSecUpdateHwRxSpiTable(VEK_ADAPTER_HANDLE Handle, const VEK_IPSEC_SA_INFO *Sa, UINT32 Index);
void _VekPraxIpSecUpdateHwRxKeyTable(VEK_ADAPTER_HANDLE Handle, const VEK_IPSEC_SA_INFO *Sa, UINT32 Index,
                                     BOOLEAN Delete);
VEK_STATUS _VekPraxIpSecAddRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 *UsedIps, VEK_IPSEC_SA_INFO *Sa);
// Takes the UsedIps bookkeeping as a pointer, like the add function. Give both the same storage,
// or the delete works from entries the add did not maintain.
VEK_STATUS _VekPraxIpSecDeleteRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 *UsedIps, VEK_IPSEC_SA_INFO *Sa);
void _VekPraxIpSecDeleteAllSaInHw(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxSetupIpSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable);
// The offload defaults of a full bring-up.
VEK_STATUS _VekPraxInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle);

VEK_STATUS _VekPraxSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode);
VEK_STATUS _VekPraxSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Store);
VEK_STATUS _VekPraxSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekPraxIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId);
VEK_STATUS _VekPraxGetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Entry, UINT8 *Mac, UINT64 *Pools, BOOLEAN *Valid);
// Mac comes before Entry here, while _VekPraxGetRarEntry and _VekPraxSetMacAddress take the number
// first. The types differ, so the compiler catches a mix-up.
VEK_STATUS _VekPraxSetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Entry);
VEK_STATUS _VekPraxSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Mac);
VEK_STATUS _VekPraxSetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// The first generation of PCI revision 0 (descriptors stored complemented).
VEK_STATUS _VekPraxm401Rev0TransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                            UINT32 Length, UINT32 *Flags, void *Descriptor);
// The first-generation revision 0 functions repeat the signatures of the ordinary ones, so the
// operations table can carry them instead. They are needed because of the complemented storage: a
// word of 0x00000001 lies in memory as 0xFFFFFFFE.
VEK_STATUS _VekPraxm401Rev0TransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 Length, UINT32 Timeout, UINT32 *Flags);
// Complemented storage turns status tests round: a bit that is set in the descriptor reads as 0 in
// memory. The ordinary confirm on such a ring would take unfinished descriptors for finished ones,
// so the two sets must not be mixed on one adapter.
VEK_STATUS _VekPraxm401Rev0ConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout,
                                           UINT32 Queue);
VEK_STATUS _VekPraxm401Rev0GetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekPraxm401Rev0LoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                       UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekPraxm401Rev0TransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                           UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekPraxm401Rev0GetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekPraxm401Rev0ReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                           UINT32 *Length, UINT32 *Flags, void *Descriptor);
// A descriptor handed over here has to be stored complemented too, or the device would see each
// bit of the buffer address inverted.
void _VekPraxm401Rev0GiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 Index);
VEK_STATUS _VekPraxm401Rev0SetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxGetNoOfVmdqPoolsSupported(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool,
                                             BOOLEAN *Contiguous);
VEK_STATUS _VekPraxm402EnableRoundRobinTxQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxm401EnableRoundRobinTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);
// Each direction has its own flag, so one side's counters can be brought up to date without the
// other's.
VEK_STATUS _VekPraxUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive);
VEK_STATUS _VekPraxGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
// Same parameters as the general function, so the first generation's version can take its place in
// the operations table.
VEK_STATUS _VekPraxm401GetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
VEK_STATUS _VekPraxClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);

// ---- Operations table filler -------------------------------------------------------------------------------------

void _VekPraxInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
// Register and flash access are switched by separate arguments, both of one type, with the
// register set first.
VEK_STATUS _VekPraxSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE Flash);

// ---- NVM word access and detection ----------------------------------------------------------------------------

VEK_STATUS _VekPraxGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// WordIndex counts 16-bit words, not bytes: word 3 is at byte offset 6.
VEK_STATUS _VekPraxReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value);
VEK_STATUS _VekPraxWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data);
VEK_STATUS _VekPraxReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT32 DataLength, UINT16 *Data);
VEK_STATUS _VekPraxWriteEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT32 DataLength, UINT16 *Data);
VEK_STATUS _VekPraxUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxValidateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
// Gives a plain yes or no, so an NVM that could not be read looks like one with a wrong checksum.
// _VekPraxValidateEepromChecksum returns a status, and _VekPraxCalculateEepromChecksum hands out
// the sum itself.
BOOLEAN _VekPraxVerifyEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxManuallyDetectEeprom(VEK_ADAPTER_HANDLE Handle);
void _VekPraxFillEepromInfo(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxDetectEeprom(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- NVM layout words and manageability CRCs -------------------------------------------------------------------

VEK_ASF_SUPPORT _VekPraxGetAsfEepromSupport(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize);
// Takes no handle, so the offset cannot depend on which adapter is open.
VEK_STATUS _VekPraxGetOriginalETrackIdOffset(UINT32 *Offset);
BOOLEAN _VekPraxIsEepromWordPointer(VEK_ADAPTER_HANDLE Handle, UINT32 Word);
VEK_STATUS _VekPraxReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);
// The id has 32 bits and the NVM is written in 16-bit words, so it occupies two words. If the
// second write fails, the id is left half old and half new.
VEK_STATUS _VekPraxWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id);
VEK_STATUS _VekPraxGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
BOOLEAN _VekPraxGetLanFuncSelect(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekPraxGetLanPort(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxCalculateEepromSizeWordEx(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord, UINT16 *Image,
                                             UINT32 ImageSize);
// Has no image argument, in contrast to the Ex form above, which is given an image and its size to
// work on.
VEK_STATUS _VekPraxCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord);
// Updated tells whether the image was changed, which the status alone does not say.
VEK_STATUS _VekPraxUpdateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize, BOOLEAN *Updated);
VEK_STATUS _VekPraxVerifyEepromSizeWord(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxEvaluateEepromManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize,
                                                   BOOLEAN Update);

// ---- NVM MAC addresses and image writes ------------------------------------------------------------------------

VEK_STATUS _VekPraxReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac);
// Type chooses which of the stored addresses is meant. A MAC address has six bytes and no size is
// passed, so Mac must point to at least six.
VEK_STATUS _VekPraxReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac);
VEK_STATUS _VekPraxWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac);
VEK_STATUS _VekIPraxReadMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                          UINT32 Index);
VEK_STATUS _VekIPraxGetSerialMacAddressLocation(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize,
                                                UINT16 *Location);
VEK_STATUS _VekIPraxReadSerialMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac);
VEK_STATUS _VekPraxWriteSerialMacAddress(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize, UINT8 *Mac);
void _VekPraxWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize);
void _VekPraxWriteFirmwarePointersToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize);
// WriteMac and WriteFirmwarePointers are neighbouring BOOLEANs, so swapped arguments compile.
// _VekPraxWriteEepromImage below has no firmware pointer option.
VEK_STATUS _VekPraxWriteSharedEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                          BOOLEAN WriteFirmwarePointers, UINT16 *Current);
VEK_STATUS _VekPraxWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                    UINT16 *Current);
// The target buffer brings its own size, separate from that of the image, since the two need not
// be equally long.
VEK_STATUS _VekPraxWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                            UINT16 *Buffer, UINT32 BufferSize);
VEK_STATUS VekPraxWriteEepromImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteToNvm,
                                             UINT16 *Current, UINT32 BlockTypeMask, void *Blocks, UINT16 BlockCount);

// ---- Flash mapping, identification and ownership ----------------------------------------------------------------

void _VekPraxSetFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter);
// Starts the span whose ownership state is kept in SerialFlashOwnership. Being void, it cannot
// report that the ownership was not obtained.
void _VekPraxSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
// Ends the span begun by the enable. Error paths have to pass through here as well, or the flash
// stays owned by this side.
void _VekPraxSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxSetFlashOpcodesInRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxEnableFlashWrites(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxDisableFlashWrites(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxRegisterSetEraseFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Sector);
VEK_STATUS _VekPraxRegisterSetEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
// The region is given by offset and size, whereas _VekPraxRegisterSetEraseFlash takes a sector.
// Flash erases in whole sectors, so a region that does not start and end on sector boundaries
// cannot be erased exactly.
VEK_STATUS _VekPraxRegisterSetEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
VEK_STATUS _VekM403AcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
// Takes no Write argument, so the caller need not say again which kind of ownership it had
// acquired.
VEK_STATUS _VekM403ReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_FLASH_MODE _VekM404GetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM404GetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *Status);
VEK_STATUS _VekPraxGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id);
VEK_STATUS _VekPraxGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekPraxGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info);
VEK_STATUS _VekPraxGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical);
// Returns the size itself, unlike _VekPraxGetEepromSize and _VekPraxGetFlashSize, which return a
// status and write the size through a pointer.
UINT32 _VekIPraxGetEepromFlashSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekM403GetFlashVerifyStartOffset(VEK_ADAPTER_HANDLE Handle, UINT32 *Start);

// Flash and register numbers of the layer.
inline constexpr VEK_REGISTER PRAX_REG_STATUS = 0x8;
inline constexpr VEK_REGISTER PRAX_REG_CTRL_EXT = 0x18;
// Not valid for the SoC-a variant, which has this register at 0x15FF8. Code that reaches EEC or
// FLA has to choose the offset by MAC type, or it addresses some other register.
inline constexpr VEK_REGISTER PRAX_REG_EEC = 0x10010;
inline constexpr VEK_REGISTER PRAX_REG_FLA = 0x1001C;
inline constexpr VEK_REGISTER PRAX_REG_EEC_M404EM_A = 0x15FF8;
// The SoC-a counterpart of PRAX_REG_FLA. It lies below that variant's EEC, whereas in the common
// layout FLA follows EEC, so one offset cannot be computed from the other.
inline constexpr VEK_REGISTER PRAX_REG_FLA_M404EM_A = 0x15F68;
inline constexpr VEK_REGISTER PRAX_REG_FLOP = 0x1013C;
inline constexpr VEK_REGISTER PRAX_REG_FLASH_BAR_CTRL = 0x110F4;      // second and third generations
// Moved from 0x110F4 in the generations before. The first generation is listed for neither offset,
// so a choice between the two has to leave it out.
inline constexpr VEK_REGISTER PRAX_REG_FLASH_BAR_CTRL_M404 = 0x11048; // fourth generation

// ---- virtual functions of a PF (prax_virt.cpp)
UINT32 _VekPraxGetVfNumber(VEK_DEVICE_LOCATION Location);
BOOLEAN _VekPraxVirtIsVirtualDevice(VEK_DEVICE_LOCATION *Location);
VEK_STATUS _VekPraxEnableVirtualDevices(VEK_ADAPTER_HANDLE Handle, UINT32 NumberOfVirtualDevices, BOOLEAN Enable);
VEK_STATUS _VekPraxScanForEnabledVirtualDevices(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location,
                                                UINT32 *Count);
VEK_STATUS _VekPraxGetVirtualDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device);
// The PF's side (prax_pf_mail.cpp): TotalVFs of its SR-IOV capability (0 on the first generation), mail to and
// from one VF.
UINT32 _VekPraxGetNumOfSupportedVfs(VEK_ADAPTER_HANDLE Handle);
// Msg goes to one VF, whose side picks it up with _VekPraxRcvVirtualFunctionMail. In the other
// direction _VekPraxSendVirtualFunctionMail meets _VekPraxRcvPhysicalFunctionMail.
VEK_STATUS _VekPraxSendPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekPraxRcvPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
// ---- end of virtual functions of a PF

// ---- the hardware DCB arbiter (prax_dcb.cpp): the first generation's and every later one's; *Priorities is 8
VEK_STATUS _VekPraxm401SetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 *NumberOfUserPriorities);
VEK_STATUS _VekPraxm402SetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 *NumberOfUserPriorities);
// ---- end of the hardware DCB arbiter

// ---- bypass adapters (prax_bypass.cpp): the controller's modes, watchdog and event log on function 0; the
// in-circuit programming pins of function 1, recorded at open
BOOLEAN _VekPraxIsBypassDevice(UINT16 DeviceId);
VEK_STATUS _VekPraxGetBypassMode(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_EVENT Event, VEK_BYPASS_MODE *Mode);
// A mode belongs to an event, so reading a setting back takes the same Event it was stored under.
VEK_STATUS _VekPraxSetBypassMode(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_EVENT Event, VEK_BYPASS_MODE Mode);
// TimeoutCode is an enumeration code and must not be used as a duration. Enabled comes back
// separately, so a timeout can be reported while the watchdog is off.
VEK_STATUS _VekPraxGetBypassWatchdogSettings(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Enabled, VEK_BYPASS_WD_TIMEOUT *TimeoutCode);
VEK_STATUS _VekPraxEnableBypassWatchdogTimer(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// Sets the timeout and nothing more; switching the watchdog on is the job of
// _VekPraxEnableBypassWatchdogTimer, which in turn takes no timeout.
VEK_STATUS _VekPraxSetBypassWatchdogTimer(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_WD_TIMEOUT Timeout);
VEK_STATUS _VekPraxClearBypassLog(VEK_ADAPTER_HANDLE Handle);
void _VekPraxIcspDetectRegister(VEK_ADAPTER_STRUCTURE *Adapter);
// ---- end of bypass adapters

// ---- a VF reached through its PF (prax_vf_adapter.cpp)
// The VF's record in the adapter structure's virtual-adapter space.
typedef struct _VEK_PRAX_VIRTUAL_ADAPTER {
    BOOLEAN IsVirtualDevice;
    BOOLEAN LinkChanged;  // this VF's link-change flag
    BOOLEAN LastLinkUp;
    UINT8 Pad;
    // VF 0 has number 16 and VF 5 number 21; subtract 16 before using it as a VF index.
    UINT32 DeviceNumber;  // 16 + the VF index
    VEK_DEVICE_LOCATION PhysLocation;
    // The VF is reached through this physical function, so the PF's adapter has to stay open for
    // as long as the VF is in use.
    VEK_ADAPTER_HANDLE PhysHandle;
    // One UINT32 for each of four VF counters, in the form _VekPraxVirtUpdateStat takes as its
    // Rollover argument. They are needed because a 32-bit counter starts over: a step from
    // 0xFFFFFFFE to 3 is an advance of 5, although the new reading is smaller.
    UINT32 VfgprcRollovers, VfgptcRollovers, VfgorcRollovers, VfgotcRollovers;
} VEK_PRAX_VIRTUAL_ADAPTER;
inline VEK_PRAX_VIRTUAL_ADAPTER *_VekPraxVirtualAdapter(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The record overlays space reserved inside the adapter structure, so it is neither allocated
    // nor freed on its own. New fields must still fit into that space, or they run over whatever
    // follows it.
    return reinterpret_cast<VEK_PRAX_VIRTUAL_ADAPTER *>(&Adapter->VirtualAdapter);
}
// Has the same parameters as the physical function's register read, as do many of the functions
// below. That lets one operations table serve either kind of adapter.
VEK_STATUS _VekPraxVirtReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value);
VEK_STATUS _VekPraxVirtWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value);
// The index counts 32-bit words of configuration space: index 1 is byte offset 4.
VEK_STATUS _VekPraxVirtReadPciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 *Data);
VEK_STATUS _VekPraxVirtWritePciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 Data);
VEK_STATUS _VekpraxVirtCheckForReset(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxRcvVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekPraxSendVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg);
VEK_STATUS _VekpraxVirtCheckMacLink(VEK_ADAPTER_HANDLE Handle, UINT32 *Speed, BOOLEAN *LinkUp);
VEK_STATUS _VekPraxVirtGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
BOOLEAN _VekPraxVirtHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVirtSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
UINT32 _VekPraxVirtGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle);
VEK_DEVICE_FAMILY _VekPraxVirtGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVirtInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVirtReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac);
VEK_STATUS _VekPraxVirtResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
VEK_STATUS _VekPraxVirtGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
VEK_MEDIA_TYPE _VekPraxVirtGetMediaType(VEK_ADAPTER_HANDLE Handle);
// Bring-up, operations table, hardware reset with the PF's handshake, start, stop, reset and release.
VEK_STATUS _VekPraxVirtInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                         UINT32 InitFlags);
// The second parameter exists for the signature alone: it matches _VekPraxInitAdapterFunctions,
// which takes a mode in that place.
void _VekPraxVirtInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Unused);
// Includes a handshake, so the outcome depends on the PF answering and not on the VF alone.
VEK_STATUS _VekPraxVirtResetHardware(VEK_ADAPTER_HANDLE Handle);
// The VF's hardware initialisation: 0, or the status of the reset handshake that failed.
VEK_STATUS _VekPraxVirtInitHardware(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekPraxVirtStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVirtStopAdapter(VEK_ADAPTER_HANDLE Handle);
// A different function from _VekPraxVfResetAdapter, despite the similar name; this one belongs to
// the set for a VF reached through its PF.
VEK_STATUS _VekPraxVirtResetAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekPraxVirtReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
// Goes by VekMacType, so it gives a useful answer only after the type has been stored in the
// adapter. It holds for VFs of each generation, since they share 0x30064.
inline bool _VekPraxIsVfAdapter(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType == VEK_PRAX_MAC_VF; }
// ---- a VF's transmit and receive (prax_vf_txrx.cpp)
VEK_STATUS _VekPraxVirtSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekPraxVirtSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekPraxVirtIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit);
VEK_STATUS _VekPraxVirtSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
VEK_STATUS _VekPraxVirtSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
VEK_STATUS _VekPraxVirtSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekPraxVirtSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_STATUS _VekPraxVirtSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
// The ring of a VF's receive queue: 0, the status of the first ring register write refused (the queue left off),
// or 0xC5DA0004 when the queue's enable never reads back set.
VEK_STATUS _VekPraxVirtSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 QueueNumber);
// The ring registers of a VF's transmit queue, all written: 0, or the status of the first one refused.
VEK_STATUS _VekPraxVirtWriteTransmitRegisterDefaults(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx,
                                                     UINT32 QueueNumber);
VEK_STATUS _VekPraxVirtSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter);
// Same rule as for the physical function: once the descriptor is handed over its buffer belongs to
// the device, so the packet has to be read out first.
void _VekPraxVirtGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 DescIndex);
// Accumulator is 64 bits wide and Value 32, so the total can go on growing after the hardware
// counter has wrapped. Rollover must be the field that belongs to the same counter, or two
// counters disturb each other.
void _VekPraxVirtUpdateStat(UINT64 *Accumulator, UINT32 Value, UINT32 *Rollover);
VEK_STATUS _VekPraxVirtUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
// The size is given in bytes, not in counters: room for ten 64-bit values is 80.
VEK_STATUS _VekPraxVirtGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSizeInBytes);
// ---- end of a VF reached through its PF
