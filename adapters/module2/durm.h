// Adapter module 2, the first 10 Gb family: the adapter layer's interface record, its rings and statistics,
// and the operations of the layer.
#pragma once

#include <cstddef>

#include "module2.h"
#include "quel_hw.h"
#include "vekadapter.h"
#include "vekndi.h"

// Lays out the record that the module hangs on an open adapter and declares the layer's operations
// on it. _VekDurmInitializeAdapter allocates and zeroes the record, and the release frees it; in
// between, the operations reach it from the handle through _VekDurmInterface. The record holds the
// state of the shared hardware code, one transmit and one receive ring and two counter arrays. The
// rings have to be allocated before they are programmed, which is the order VekDurmStartAdapter
// keeps. The assertions pin the layout, so a field that changes size shows at build time.
typedef struct _QUEL_TX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS TxDescPhysical;
    VEK_GENERIC_DESCRIPTOR *TxDescVirtual;
    UINT32 TxDescCount;
    UINT32 TxOldestUsedDesc;
    UINT32 TxNextAvailDesc;
    UINT32 TxNumDescAvail;
    VEK_PHYSICAL_ADDRESS *TxBuffersPhysical;
    void **TxBuffersVirtual;
    UINT32 TxBuffersCount;
} QUEL_TX_CONTROL_STRUCT;
// Two 8-byte addresses and four UINT32 put TxBuffersPhysical at 8 + 8 + 16 = 32; two more pointers
// and the count reach 52, padded to 56. This holds for 8-byte pointers only.
static_assert(sizeof(QUEL_TX_CONTROL_STRUCT) == 56 && offsetof(QUEL_TX_CONTROL_STRUCT, TxBuffersPhysical) == 32);

typedef struct _QUEL_RX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS RxDescPhysical;
    VEK_GENERIC_DESCRIPTOR *RxDescVirtual;
    UINT32 RxDescCount;
    UINT32 RxDescTailIndex;
    UINT32 RxDescDoneCount;
    VEK_PHYSICAL_ADDRESS *RxBuffersPhysical;
    void **RxBuffersVirtual;
    UINT32 RxNumBuffers;
} QUEL_RX_CONTROL_STRUCT;
// Three UINT32 end at 28 here, so four bytes of padding bring RxBuffersPhysical to 32 and the size
// to the same 56 as the transmit side.
static_assert(sizeof(QUEL_RX_CONTROL_STRUCT) == 56 && offsetof(QUEL_RX_CONTROL_STRUCT, RxBuffersPhysical) == 32);

inline constexpr UINT32 VEK_DURM_RAW_STATISTICS = 60, VEK_DURM_STATISTICS = 42;
// Sizes in bytes at 8 bytes an entry: 60 * 8 = 480 and 42 * 8 = 336. The diagnostics allocate
// their buffers with them.
inline constexpr UINT32 VEK_DURM_RAW_STATISTICS_BYTES = VEK_DURM_RAW_STATISTICS * 8,
                        VEK_DURM_STATISTICS_BYTES = VEK_DURM_STATISTICS * 8;

typedef struct _VEK_DURM_INTERFACE {
    // Its hw_addr points to the mapped register window and its back pointer to the adapter, so the
    // record cannot be copied to another adapter as it stands.
    quel_hw Shared;
    QUEL_TX_CONTROL_STRUCT TxControl;
    QUEL_RX_CONTROL_STRUCT RxControl;
    UINT64 RawStatistics[VEK_DURM_RAW_STATISTICS];
    UINT64 Statistics[VEK_DURM_STATISTICS];
} VEK_DURM_INTERFACE;
// The two rings of 56 bytes follow the shared part: 272 + 56 + 56 = 384. A shared structure that
// outgrows 272 bytes stops the build here.
static_assert(offsetof(VEK_DURM_INTERFACE, TxControl) == 272 && offsetof(VEK_DURM_INTERFACE, RawStatistics) == 384);
// 384 + 480 + 336 = 1200. The null pointer is not followed, since sizeof does not evaluate its
// operand.
static_assert(sizeof(((VEK_DURM_INTERFACE *)nullptr)->Statistics) == 336 && sizeof(VEK_DURM_INTERFACE) == 1200);

// Statistics entries the back end reads.
inline constexpr UINT32 VEK_DURM_RAW_GOOD_RECEIVED = 2, VEK_DURM_RAW_CRC_ERRORS = 22, VEK_DURM_RAW_MISSED = 25;
// Indexes into Statistics, below 42. They do not fit the raw array, where entry 25 counts missed
// packets and not bytes sent.
inline constexpr UINT32 VEK_DURM_STAT_RX_BYTES = 8, VEK_DURM_STAT_FAILURES = 13, VEK_DURM_STAT_TX_PACKETS = 17,
                        VEK_DURM_STAT_TX_BYTES = 25;

// 128 KB, used for mapping and unmapping alike; kMaxOffset in durm_init.cpp is this size less one
// and must follow a change.
inline constexpr UINT32 VEK_DURM_REGISTER_WINDOW = 0x20000;
inline constexpr UINT32 VEK_DURM_EEPROM_WORDS = 64;
// The receive part takes 0x40000 of the 0x48000 bytes, which leaves 0x8000 (32 KB).
inline constexpr UINT32 VEK_DURM_FIFO_BYTES = 0x48000, VEK_DURM_RX_FIFO_BYTES = 0x40000;

// The record of an open adapter of this module (NULL when none hangs on it).
inline VEK_DURM_INTERFACE *_VekDurmInterface(VEK_ADAPTER_HANDLE Handle) {
    // The type is not checked: a handle of another module would be read with the wrong layout.
    return Handle == nullptr ? nullptr : static_cast<VEK_DURM_INTERFACE *>(Handle->AdapterInterface);
}

// ---- Initialisation, table, register access (durm_init.cpp, durm_slots.cpp) -----------------------------
BOOLEAN _VekDurmSetMacIdFromPci(VEK_ADAPTER_HANDLE Handle);
// Maps the 128 KB register window of memory resource 0 into RegisterSet, unless it is mapped or absent.
void _VekDurmGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
// Memory resource 1 into FlashInfo.FlashAddress; "Flash does not exist" (address 0) without it.
VEK_STATUS _VekDurmDetectFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
// Mode is the InitFlags value during bring-up and 1, 4 or 0 when _VekDurmSetIoMode calls it, so
// the function has to accept both.
void _VekDurmInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
VEK_STATUS _VekDurmSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE Flash);
VEK_STATUS VekDurmReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
// Succeeds without work on an adapter that is not stopped or was opened without
// VEK_INIT_FLAG_TX_RX; success therefore does not prove that rings exist.
VEK_STATUS VekDurmStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmStopAdapter(VEK_ADAPTER_HANDLE Handle);
// Link settings made since the bring-up are lost: the reset puts the defaults back before it
// starts the adapter.
VEK_STATUS VekDurmResetAdapter(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekDurmInitHardware(VEK_ADAPTER_HANDLE Handle);
void _Vekm30xSetupTxRxDefaults(VEK_ADAPTER_HANDLE Handle);
// Offset may be at most 0x1FFFC, so that all four bytes lie in the window.
VEK_STATUS VekDurmReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS VekDurmWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
// Same range as the memory access, but needs an I/O address; without one the answer is
// VEK_IO_FAILURE.
VEK_STATUS VekDurmReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS VekDurmWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
void *VekDurmGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);
PORT_ADDR VekDurmGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle);
VEK_DEVICE_FAMILY _VekDurmGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
VEK_MEDIA_TYPE _VekDurmGetMediaType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekDurmGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
// VEK_SUCCESS also covers a chip that could not be identified; ask VekDurmGetFlashAddress whether
// a flash can be used.
VEK_STATUS _VekDurmMapAndIdFlash(VEK_ADAPTER_HANDLE Handle);
// Physical may be null, Virtual may not. The mapping stays the adapter's: the caller must not
// unmap it.
VEK_STATUS VekDurmGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical);
VEK_STATUS _VekDurmEnableFlashWrites(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekDurmDisableFlashWrites(VEK_ADAPTER_HANDLE Handle);
void _VekDurmSetDefaultLinkSettings(VEK_LINK_SETTINGS *Settings);
void _VekDurmMapLinkSettingsToShared(VEK_ADAPTER_HANDLE Handle);
// Fills only Size, LoopbackMode and the advertised flow control; the other fields keep the
// caller's values.
void _VekDurmMapSharedToLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);

// ---- PHY, link, EEPROM, LED, FIFO and small settings (durm_link.cpp) -----------------------------------
UINT32 VekDurmGetPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId);
VEK_STATUS _VekDurmSetPhyDevice(VEK_ADAPTER_HANDLE Handle, UINT32 Device);
VEK_STATUS VekDurmReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS VekDurmWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value);
VEK_STATUS VekDurmGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime);
VEK_STATUS VekDurmSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime);
VEK_STATUS _VekDurmSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Store);
VEK_STATUS VekDurmSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS VekDurmSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// The stop switches this unit and the receive unit off, and the release does so again before it
// frees the rings they work on.
VEK_STATUS VekDurmSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN VekDurmHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On);
VEK_STATUS VekDurmReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address);
UINT32 VekDurmGetFifoSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekDurmGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *Start, UINT32 *End);
VEK_STATUS _VekDurmReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS VekDurmGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS VekDurmReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value);
VEK_STATUS VekDurmWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value);
VEK_STATUS VekDurmUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS VekDurmWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMacAddress,
                                   UINT16 *Current);
VEK_LOOPBACK_MODE _VekDurmGetLoopbackMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_STATUS VekDurmGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
// The loopback test passes a State with Size set when it needs the resulting mode, and null when
// it does not.
VEK_STATUS VekDurmResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);

// ---- Rings and statistics (durm_rings.cpp) ----------------------------------------------------------------
VEK_STATUS VekDurmAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *Custom);
VEK_STATUS VekDurmAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *Custom);
VEK_STATUS VekDurmFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
// Programs both rings, receive then transmit; both must be allocated.
VEK_STATUS _VekDurmSetupTxRxResources(VEK_ADAPTER_HANDLE Handle);
// The receive ring: every descriptor holds its buffer, the whole ring given to the hardware (tail = count - 1).
void _VekDurmSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle);
// The transmit ring: zeroed, every descriptor free, head and tail 0.
void _VekDurmSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekDurmGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekDurmTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 Length, UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekDurmTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor);
VEK_STATUS _VekDurmTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *Flags);
VEK_STATUS _VekDurmTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *Flags);
VEK_STATUS _VekDurmLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekDurmTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekDurmGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekDurmReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                   UINT32 *Length, UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekDurmReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                      UINT32 *Flags);
void _VekDurmGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle);
// The one ring's calls without a queue: each forwards to its queue call with queue 0.
VEK_STATUS VekDurmTransmitDescriptor(VEK_ADAPTER_HANDLE Handle, void *Descriptor);
VEK_STATUS VekDurmTransmitDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags,
                                            void *Descriptor);
VEK_STATUS VekDurmTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags);
VEK_STATUS VekDurmGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS VekDurmReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags);
VEK_STATUS VekDurmReceiveDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags,
                                           void *Descriptor);
VEK_STATUS VekDurmGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS VekDurmGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out);
VEK_STATUS VekDurmGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out);
VEK_STATUS VekDurmAcquireTxControlPointer(VEK_ADAPTER_HANDLE Handle, QUEL_TX_CONTROL_STRUCT **Control);
VEK_STATUS VekDurmAcquireRxControlPointer(VEK_ADAPTER_HANDLE Handle, QUEL_RX_CONTROL_STRUCT **Control);
VEK_STATUS VekDurmReleaseTxControlPointer(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekDurmReleaseRxControlPointer(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekDurmGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount);
VEK_STATUS _VekDurmGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Amount);
// Tx and Rx choose the sides to update; the diagnostics ask for the transmit side alone.
VEK_STATUS VekDurmUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Tx, BOOLEAN Rx);
UINT32 _VekDurmGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);
// Size is in bytes, not entries: a caller that wants the whole raw set passes 480.
VEK_STATUS VekDurmGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
VEK_STATUS VekDurmClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
