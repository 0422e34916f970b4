// A 10 Gb virtual function reached through its physical function: its record in the adapter structure, its
// register and configuration access through the parent's window, its reset indication, mail and link.
#include <cstring>

#include "module3.h"
#include "prax_osdep.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

// Runs a virtual function through the handle of its parent: register offsets are translated by the
// VF index and the access is made on the parent. The bring-up opens the parent, records it with
// the device number, fills the operations table and sets up the shared hardware record. A start
// then resets the function, gets its address from the parent by mailbox and allocates the rings.
// AdapterStopped and AdapterInitialized decide what a start repeats, and a reset clears the latter
// to force a new handshake. The release frees the rings before it closes the parent, because they
// are reached through it.
static_assert(sizeof(VEK_PRAX_VIRTUAL_ADAPTER) == sizeof(VEK_VIRTUAL_ADAPTER));

namespace {

// Device numbers of virtual functions begin here, so device 18 has VF index 2.
constexpr UINT32 kFirstVfDevice = 16;
// The two configuration registers are the parent's own and are used untranslated. The mailbox and
// link offsets are the VF's and go through the translated access.
enum : VEK_REGISTER {
    kVfConfigSelect = 0x11088,
    kVfConfigData = 0x1108C,
    kVfMailbox = 0x2FC,
    kVfLinks = 0x10,
};
constexpr UINT32 kVfConfigEnable = 0x80000000;
// The dword index field of the selection: 1024 dwords of 4 bytes, below the VF index in bits 16 and up.
constexpr UINT32 kVfConfigDwords = 1024;
// Bit 7 is in both masks and bit 6 in the first alone. Bits 4 and 5 are therefore what stays
// cached after a reset check.
constexpr UINT32 kResetIndications = 0xC0, kStickyBits = 0xB0;
// With 1 ms between receive checks and 5 ms between acknowledge checks, both waits come to about
// five seconds.
constexpr UINT32 kMailReceiveChecks = 5001, kMailAckChecks = 1000;

// Unsigned, so a device number below 16 would wrap to a huge index. It holds once the bring-up has
// stored DeviceNumber, and no translated register access may come earlier.
UINT32 VfIndex(VEK_ADAPTER_HANDLE Handle) { return _VekPraxVirtualAdapter(Handle)->DeviceNumber - kFirstVfDevice; }

}  // namespace

// The parent does the access on the translated offset, so its status is the answer and the parent
// has to be open.
VEK_STATUS _VekPraxVirtReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value) {
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    return VekReadMacRegister32(vf->PhysHandle, prax_virt_get_mac_register_offset(RegisterOffset, VfIndex(Handle)),
                                Value);
}

VEK_STATUS _VekPraxVirtWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value) {
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    return VekWriteMacRegister32(vf->PhysHandle, prax_virt_get_mac_register_offset(RegisterOffset, VfIndex(Handle)),
                                 Value);
}

// Selects a dword of the VF's configuration space, reads it and takes the selection back. For VF 2
// and dword 4 the selection is 0x80020010: the enable bit, the index in bits 16 and up, and byte
// offset 0x10. The three accesses belong together, since another selection in between would
// redirect the data.
VEK_STATUS _VekPraxVirtReadPciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 *Data) {
    // An index past the configuration space would reach into the VF index field.
    if (DwordIndex >= kVfConfigDwords) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE parent = _VekPraxVirtualAdapter(Handle)->PhysHandle;
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, kVfConfigEnable | VfIndex(Handle) << 16 | DwordIndex * 4);
    (void)VekReadMacRegister32(parent, kVfConfigData, Data);
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtWritePciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 Data) {
    if (DwordIndex >= kVfConfigDwords) return VEK_INVALID_PARAMETER;
    // The selection has to stand before the data register is written, because it decides which
    // function and dword receive the value. Writing 0 afterwards ends the selection.
    VEK_ADAPTER_HANDLE parent = _VekPraxVirtualAdapter(Handle)->PhysHandle;
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, kVfConfigEnable | VfIndex(Handle) << 16 | DwordIndex * 4);
    (void)VekWriteMacRegister32(parent, kVfConfigData, Data);
    (void)VekWriteMacRegister32(parent, kVfConfigSelect, 0);
    return VEK_SUCCESS;
}

// Success means that a reset was indicated, and the invalid-handle status means that none was.
// Callers waiting for a reset to end therefore loop until the answer is not success.
VEK_STATUS _VekpraxVirtCheckForReset(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    UINT32 reg = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfMailbox, &reg);
    // Bits cached by earlier checks are joined with the fresh read, so an indication seen before
    // still counts.
    const UINT32 seen = hw->mbx.v2p_mailbox | reg;
    // With 0x90 read and an empty cache, 0x90 is cached here, bit 7 reports the reset, and the
    // clearing below leaves 0x10 for a later look.
    hw->mbx.v2p_mailbox |= seen & kStickyBits;
    VEK_STATUS status = VEK_ADAPTER_HANDLE_IS_INVALID;
    if (seen & kResetIndications) {
        ++hw->mbx.stats.rsts;
        status = VEK_SUCCESS;
    }
    // The reset bits are dropped from the cache once reported, or the next check would report the
    // same reset again.
    hw->mbx.v2p_mailbox &= ~kResetIndications;
    return status;
}

// Waits for a message and then reads Msg->MsgSize words into the caller's buffer. A message that
// arrives but cannot be read gives the same time-out status as none arriving.
VEK_STATUS _VekPraxRcvVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    VekMaskedDebugPrint(0x100000, "VF Receiving Message\n");
    struct prax_hw *hw = _VekPraxShared(Handle);
    for (UINT32 check = 0; check < kMailReceiveChecks; ++check) {
        if (prax_check_for_msg(hw, 0) == PRAX_SUCCESS)
            return prax_read_mbx(hw, Msg->MsgData, Msg->MsgSize, 0) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
        VekDelayMilliseconds(1);
    }
    return VEK_TIMEOUT_ERROR;
}

// Success means the other side acknowledged the message, not merely that it was written.
VEK_STATUS _VekPraxSendVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    VekMaskedDebugPrint(0x100000, "VF Sending Msg: Size = %d\t Data = %8.8x\n", Msg->MsgSize, Msg->MsgData[0]);
    struct prax_hw *hw = _VekPraxShared(Handle);
    VEK_STATUS status = VEK_TIMEOUT_ERROR;
    const s32 sent = prax_write_mbx(hw, Msg->MsgData, Msg->MsgSize, 0);
    VekMaskedDebugPrint(0x100000, "Waiting for ACK\n");
    // A message that could not be written is not waited for; the status keeps its initial time-out
    // value.
    if (sent == PRAX_SUCCESS) {
        for (UINT32 check = 0; check < kMailAckChecks; ++check) {
            if (prax_check_for_ack(hw, 0) == PRAX_SUCCESS) {
                status = VEK_SUCCESS;
                break;
            }
            VekDelayMilliseconds(5);
        }
    }
    VekMaskedDebugPrint(0x100000, "Status = %8.8x\n", status);
    return status;
}

VEK_STATUS _VekpraxVirtCheckMacLink(VEK_ADAPTER_HANDLE Handle, UINT32 *Speed, BOOLEAN *LinkUp) {
    // Starting from 0 makes a read that delivers nothing come out as link down. Speed is set in
    // either case: 0x60000000 gives up at 10 Gb, 0x40000000 up at 1 Gb, and 0 down with 1 Gb still
    // reported.
    UINT32 links = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfLinks, &links);
    *LinkUp = (links & 0x40000000) ? TRUE : FALSE;
    *Speed = (links & 0x20000000) ? VEK_SPEED_DUPLEX_10GB_FULL : VEK_SPEED_DUPLEX_1000_FULL;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    UINT32 speed = 0;
    BOOLEAN up = FALSE;
    (void)_VekpraxVirtCheckMacLink(Handle, &speed, &up);
    // Four fields are filled and the rest of the caller's structure is left as it was.
    // MediaPresent simply follows the link bit.
    State->MediaType = VEK_MEDIA_TYPE_VIRTUAL;
    State->LinkSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
    State->LinkEstablished = up;
    State->MediaPresent = up;
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxVirtHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    // The flag is this VF's own: it rises when the link bit differs from the one seen last.
    VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    UINT32 links = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfLinks, &links);
    const BOOLEAN up = (links & 0x40000000) ? TRUE : FALSE;
    // The record is zeroed at bring-up, so a link already up at the first call is reported as a
    // change.
    if (up != vf->LastLinkUp) vf->LinkChanged = TRUE;
    vf->LastLinkUp = up;
    // Reading consumes the flag: a change is answered once, and the next call answers FALSE unless
    // the link bit has moved again.
    const BOOLEAN changed = vf->LinkChanged;
    vf->LinkChanged = FALSE;
    return changed;
}

// The VF's interrupts are never unmasked here (its frames are polled): a request to mask them finds them masked, a
// request to enable them is refused rather than answered as done.
VEK_STATUS _VekPraxVirtSetInterrupts(VEK_ADAPTER_HANDLE, BOOLEAN Enable) {
    return Enable ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
}
UINT32 _VekPraxVirtGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return 0; }
VEK_DEVICE_FAMILY _VekPraxVirtGetAdapterFamily(VEK_ADAPTER_HANDLE) { return static_cast<VEK_DEVICE_FAMILY>(3); }
VEK_STATUS _VekPraxVirtInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2055);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    // A null buffer is answered with success and nothing is read.
    if (Mac == nullptr) return VEK_SUCCESS;
    // The entry the enable path filled for this VF: its index + 1. A failed read is reported, not hidden.
    const VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    UINT64 pools = 0;
    BOOLEAN valid = FALSE;
    // Device 18 reads entry 3, since 18 - 15 = 3. The entry belongs to the parent's table, hence
    // the parent's handle.
    return VekGetRarEntry(vf->PhysHandle, vf->DeviceNumber - (kFirstVfDevice - 1), Mac, &pools, &valid);
}

// The link and its loopback are the parent's: a VF sets nothing. A loopback other than the one the parent's link
// is in is refused, not answered as made.
VEK_STATUS _VekPraxVirtResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VEK_LINK_STATE parent{};
    // The size is filled in before the query, on a structure that is otherwise zero.
    parent.Size = sizeof parent;
    (void)VekGetLinkState(_VekPraxVirtualAdapter(Handle)->PhysHandle, &parent);
    // Handed out before the loopback check, so a refused caller still learns the state the
    // parent's link is in.
    if (State != nullptr) *State = parent;
    if (Settings != nullptr && Settings->LoopbackMode != parent.LoopbackMode) {
        VekMaskedDebugPrint(0x1000, "VF link reset: loopback 0x%X asked, the parent's link is in 0x%X\n",
                            Settings->LoopbackMode, parent.LoopbackMode);
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    // The VF has no physical link of its own, so capabilities, like the media type below, are the
    // parent's answer.
    return VekGetLinkCapabilities(_VekPraxVirtualAdapter(Handle)->PhysHandle, Capabilities);
}

VEK_MEDIA_TYPE _VekPraxVirtGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    return VekGetMediaType(_VekPraxVirtualAdapter(Handle)->PhysHandle);
}

// ---- Operations table, bring-up, start, stop, reset and release --------------------------------------------------

namespace {

constexpr UINT32 kInterfaceBytes = 3656;
// One of these bits is enough to have a start initialise the hardware. Bit 31 lies outside the
// mask and asks separately for the rings.
constexpr UINT32 kInitHardwareFlags = 0x7F000000;  // init-flag bits 24-30
constexpr UINT32 kInitFlagTxRx = 0x80000000;
enum : VEK_REGISTER {
    kVfCtrl = 0x0,
    kVfStatus = 0x8,
};
constexpr UINT32 kVfFunctionReset = 0x4000000;
// With 5 microseconds between checks a reset gets about one millisecond to end.
constexpr UINT32 kResetChecks = 200;
// The words hold, in order, the acknowledgement, address bytes 0 to 3, address bytes 4 and 5, and
// the multicast filter type.
constexpr UINT32 kResetAnswerWords = 4;
// The acknowledgement is the request with bit 31 added: 0x80000001 answers 1.
constexpr u32 kResetRequest = 1, kResetAcknowledged = 0x80000001;
// Offsets in the parent's own register space, written untranslated, so a VF start changes the
// parent as well.
constexpr VEK_REGISTER kParentAllOnes[] = {0x51E0, 0x51E4, 0x8110, 0x8114};

}  // namespace

// The bring-up allocates and clears the fixed byte count, not the size of the type. A record grown
// past it would be used beyond its allocation, so the build stops instead.
static_assert(sizeof(VEK_PRAX_INTERFACE) <= kInterfaceBytes, "the interface record fits the size the bring-up allocates");

// The VF's own functions, each in the slot of its name.
#define PRAX_VF_OWN(X)                                                                                                 \
    X(InitializeAdapter, _VekPraxVirtInitializeAdapter)                                                                \
    X(ReleaseAdapter, _VekPraxVirtReleaseAdapter)                                                                      \
    X(StartAdapter, _VekPraxVirtStartAdapter)                                                                          \
    X(StopAdapter, _VekPraxVirtStopAdapter)                                                                            \
    X(ResetAdapter, _VekPraxVirtResetAdapter)                                                                          \
    X(SetInterrupts, _VekPraxVirtSetInterrupts)                                                                        \
    X(ReadAdapterMacAddress, _VekPraxVirtReadAdapterMacAddress)                                                        \
    X(GetAdapterFamily, _VekPraxVirtGetAdapterFamily)                                                                  \
    X(ReadMacRegister32, _VekPraxVirtReadMacRegister32)                                                                \
    X(WriteMacRegister32, _VekPraxVirtWriteMacRegister32)                                                              \
    X(ResetLink, _VekPraxVirtResetLink)                                                                                \
    X(GetLinkState, _VekPraxVirtGetLinkState)                                                                          \
    X(GetLinkCapabilities, _VekPraxVirtGetLinkCapabilities)                                                            \
    X(HasLinkChanged, _VekPraxVirtHasLinkChanged)                                                                      \
    X(GetMediaType, _VekPraxVirtGetMediaType)                                                                          \
    X(InitializeOffloadCapabilities, _VekPraxVirtInitializeOffloadCapabilities)                                        \
    X(GetAdapterStatistics, _VekPraxVirtGetAdapterStatistics)                                                          \
    X(UpdateTxRxStatistics, _VekPraxVirtUpdateTxRxStatistics)                                                          \
    X(SetRxDescriptorType, _VekPraxVirtSetRxDescriptorType)                                                            \
    X(SetTxDescriptorType, _VekPraxVirtSetTxDescriptorType)                                                            \
    X(IsQueueEnabled, _VekPraxVirtIsQueueEnabled)                                                                      \
    X(SetTransmitUnit, _VekPraxVirtSetTransmitUnit)                                                                    \
    X(SetReceiveUnit, _VekPraxVirtSetReceiveUnit)                                                                      \
    X(SetCurrentTxQueue, _VekPraxVirtSetCurrentTxQueue)                                                                \
    X(SetCurrentRxQueue, _VekPraxVirtSetCurrentRxQueue)                                                                \
    X(SendVirtualMail, _VekPraxSendVirtualFunctionMail)                                                                \
    X(RcvVirtualMail, _VekPraxRcvVirtualFunctionMail)                                                                  \
    X(InitializeAdapterFunctions, _VekPraxVirtInitAdapterFunctions)

// The physical function's functions, which branch for a VF where it needs its own register path.
#define PRAX_VF_FROM_PF(X)                                                                                             \
    X(CalculateMaxPacketSize, _VekPraxCalculateMaxPacketSize)                                                          \
    X(SetResourceCalculationMethod, _VekPraxSetResourceCalculationMethod)                                              \
    X(GetSupportedResourceMethods, _VekPraxGetSupportedResourceMethods)                                                \
    X(GetLinkSettings, _VekPraxGetLinkSettings)                                                                        \
    X(GetRegisterSetAddress, _VekPraxGetRegisterSetAddress)                                                            \
    X(AllocateTransmitResources, _VekPraxAllocateTransmitResources)                                                    \
    X(AllocateReceiveResources, _VekPraxAllocateReceiveResources)                                                      \
    X(FreeTransmitResources, _VekPraxFreeTransmitResources)                                                            \
    X(FreeReceiveResources, _VekPraxFreeReceiveResources)                                                              \
    X(LoadPackets, _VekPraxLoadPackets)                                                                                \
    X(TransmitPackets, _VekPraxTransmitPackets)                                                                        \
    X(GetRxDescriptorType, _VekPraxGetRxDescriptorType)                                                                \
    X(GetTxDescriptorType, _VekPraxGetTxDescriptorType)                                                                \
    X(GetTransmitDescriptorCountOnQueue, _VekPraxGetTransmitDescriptorCountOnQueue)                                    \
    X(GetReceiveResourceCountOnQueue, _VekPraxGetReceiveResourceCountOnQueue)                                          \
    X(GetTxQueueCount, _VekPraxGetTxQueueCount)                                                                        \
    X(GetRxQueueCount, _VekPraxGetRxQueueCount)                                                                        \
    X(GetRxControlStructure, _VekPraxGetRxControlStructure)                                                            \
    X(GetRxControlStructureForQueue, _VekPraxGetRxControlStructureForQueue)                                            \
    X(GetTxControlStructure, _VekPraxGetTxControlStructure)                                                            \
    X(GetTxControlStructureForQueue, _VekPraxGetTxControlStructureForQueue)                                            \
    X(TransmitDataAndDescriptorOnQueue, _VekPraxTransmitDataAndDescriptorOnQueue)                                      \
    X(TransmitDescriptorOnQueue, _VekPraxTransmitDescriptorOnQueue)                                                    \
    X(ReceiveDataAndDescriptorOnQueue, _VekPraxReceiveDataAndDescriptorOnQueue)                                        \
    X(TransmitDataOnQueue, _VekPraxTransmitDataOnQueue)                                                                \
    X(TransmitDataOnQueueAndConfirm, _VekPraxTransmitDataOnQueueAndConfirm)                                            \
    X(TransmitDataAndDescOnQueueAndConfirm, _VekPraxTransmitDataAndDescOnQueueAndConfirm)                              \
    X(ReceiveDataOnQueue, _VekPraxReceiveDataOnQueue)                                                                  \
    X(GetCurrentTxQueue, _VekPraxGetCurrentTxQueue)                                                                    \
    X(GetCurrentRxQueue, _VekPraxGetCurrentRxQueue)                                                                    \
    X(GetRxResourceAllocation, _VekPraxGetRxResourceAllocationAmount)                                                  \
    X(GetTxResourceAllocation, _VekPraxGetTxResourceAllocationAmount)                                                  \
    X(GetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue)

// Written empty: the VF keeps no statistics of its own to clear, no FIFO and no offload switching.
#define PRAX_VF_EMPTY(X) X(ClearAdapterStatistics) X(GetHwStatFailures) X(GetFifoSize) X(SetOffloadMode)

// Each list entry is pasted onto VekFunc and becomes one assignment, so a name without a slot does
// not compile. Slots in none of the three lists keep what they held before.
void _VekPraxVirtInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32) {
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
#define PRAX_VF_SET(name, fn) table.VekFunc##name = fn;
#define PRAX_VF_CLEAR(name) table.VekFunc##name = nullptr;
    PRAX_VF_OWN(PRAX_VF_SET)
    PRAX_VF_FROM_PF(PRAX_VF_SET)
    PRAX_VF_EMPTY(PRAX_VF_CLEAR)
#undef PRAX_VF_SET
#undef PRAX_VF_CLEAR
}

// Turns each entry into +1, so the lists add up to a constant: 28 of the VF's own, 33 from the
// physical function and 4 empty.
#define PRAX_VF_COUNT(...) +1
constexpr UINT32 kVfSlotsWritten = 0 PRAX_VF_OWN(PRAX_VF_COUNT) PRAX_VF_FROM_PF(PRAX_VF_COUNT) PRAX_VF_EMPTY(PRAX_VF_COUNT);
// Adding or removing an entry means changing this number too. It counts entries and not distinct
// slots, so a name listed twice counts twice.
static_assert(kVfSlotsWritten == 65, "the VF filler writes 65 slots");
#undef PRAX_VF_COUNT
#undef PRAX_VF_OWN
#undef PRAX_VF_FROM_PF
#undef PRAX_VF_EMPTY

namespace {

// What a bring-up set up, given back: the queue arrays, the parent it opened and the interface record. Safe on
// a partly opened adapter and used by the release.
void ReleaseVfResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Works from what is recorded: a null interface or parent handle skips its part, which lets
    // the bring-up call this after an early failure.
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Adapter);
    if (iface != nullptr) {
        if (vf->PhysHandle != nullptr) {
            // The rings live in DMA memory reached through the parent: freed while it is still open.
            (void)_VekPraxFreeTransmitResources(Adapter);
            (void)_VekPraxFreeReceiveResources(Adapter);
        }
        // The arrays are reached through the interface record, so they go first and the record
        // itself follows further down.
        _VekFreeMemory(iface->TxControl, __FILE__, __LINE__);
        _VekFreeMemory(iface->RxControl, __FILE__, __LINE__);
        iface->TxControl = nullptr;
        iface->RxControl = nullptr;
    }
    // Closed after the rings are gone, and the handle is then cleared so that a second pass does
    // not close the parent again.
    if (vf->PhysHandle != nullptr) {
        (void)VekReleaseAdapter(vf->PhysHandle);
        vf->PhysHandle = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Unmapping registerset and flash\n");
    _VekFreeMemory(iface, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
    // The register window is the parent's mapping, so the pointer is just forgotten here and
    // nothing is unmapped for it.
    Adapter->RegisterSet = nullptr;
}

// Gives everything back and passes the cause through, so that each failure after the interface
// allocation can clean up and return in one statement.
VEK_STATUS FailVfBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseVfResources(Adapter);
    return Status;
}

}  // namespace

// *Handle must already lead to an adapter structure, which is filled in here. DeviceInfo is
// checked for null but not otherwise read. The hardware itself is initialised later, by the start.
VEK_STATUS _VekPraxVirtInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                         UINT32) {
    VekMaskedDebugPrint(0x10200, "Entering _VekPraxInitializeAdapter\n");
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // A location below the first VF device has no VF index: it would reach past the translated window.
    if (!_VekPraxVirtIsVirtualDevice(&Location)) return VEK_INVALID_PCI_SLOT;

    auto *iface = static_cast<VEK_PRAX_INTERFACE *>(_VekAllocateMemory(kInterfaceBytes, __FILE__, __LINE__));
    if (iface == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // The cleanup tests the pointers in this record, so they must be null before the first step
    // that can fail.
    std::memset(static_cast<void *>(iface), 0, kInterfaceBytes);
    adapter->AdapterInterface = iface;
    VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(adapter);
    // Clears the parent handle and the last seen link state left from an earlier use of the
    // structure.
    std::memset(static_cast<void *>(vf), 0, sizeof *vf);

    // The parent: found from the location and opened for as long as this adapter lives. A parent that cannot
    // be found or opened fails the bring-up with its status.
    VEK_STATUS status = VekGetDeviceLocationFromPciExpressSlot(Location.Vf.ParentSlotId, &vf->PhysLocation);
    if (status == VEK_SUCCESS) status = VekInitializeAdapter(vf->PhysLocation, nullptr, &vf->PhysHandle, 0);
    if (status != VEK_SUCCESS) {
        // Cleared so that the cleanup neither frees rings through a parent that did not open nor
        // tries to close it.
        vf->PhysHandle = nullptr;
        return FailVfBringUp(adapter, status);
    }
    vf->IsVirtualDevice = TRUE;
    // From here on VfIndex gives the right translation; VF number 5 becomes device 21 and index 5
    // again.
    vf->DeviceNumber = kFirstVfDevice + _VekPraxGetVfNumber(Location);

    if (!_VekPraxSetMacTypeFromPci(adapter)) return FailVfBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    // The VF works in the parent's register window, so both the mapped and the physical address
    // come from the parent.
    adapter->RegisterSet = VekGetRegisterSetAddress(vf->PhysHandle, &adapter->HardwarePhysicalAddress);
    if (adapter->RegisterSet == nullptr) {
        VekMaskedDebugPrint(0x200, "Register set address for parent is NULL. Cannot continue init\n");
        return FailVfBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    _VekPraxVirtInitAdapterFunctions(adapter, 0);

    std::memset(static_cast<void *>(&iface->HwStats), 0, sizeof iface->HwStats);
    struct prax_hw *hw = &iface->Shared;
    // Cleared before the identity fields are set; the shared code's initialisation below finds the
    // device and vendor numbers already in place.
    std::memset(static_cast<void *>(hw), 0, sizeof *hw);
    hw->hw_addr = static_cast<u8 *>(adapter->RegisterSet);
    // Leads from the shared code's record back to the adapter it belongs to.
    hw->back = adapter;
    hw->adapter_stopped = TRUE;
    hw->device_id = adapter->VendorInfo.Device;
    hw->vendor_id = adapter->VendorInfo.Vendor;
    hw->subsystem_device_id = adapter->VendorInfo.SubDevice;
    hw->subsystem_vendor_id = adapter->VendorInfo.SubVendor;
    hw->revision_id = adapter->VendorInfo.Revision;
    (void)prax_init_shared_code(hw);
    // The operation is optional, so its pointer is tested before the call.
    if (hw->mbx.ops.init_params != nullptr) hw->mbx.ops.init_params(hw);

    std::memset(static_cast<void *>(&adapter->FlashInfo), 0, sizeof adapter->FlashInfo);
    // Asked after the shared code has been initialised, because the counts come from its record.
    // They size the two arrays below.
    iface->NumberOfTxQueues = prax_get_num_of_tx_queues(hw);
    iface->NumberOfRxQueues = prax_get_num_of_rx_queues(hw);
    VekMaskedDebugPrint(0x200, "Queue Counts: Tx = %d, Rx = %d\n", iface->NumberOfTxQueues, iface->NumberOfRxQueues);
    iface->TxControl = static_cast<PRAX_TX_CONTROL_STRUCT *>(
        _VekAllocateMemory(iface->NumberOfTxQueues * sizeof(PRAX_TX_CONTROL_STRUCT), __FILE__, __LINE__));
    iface->RxControl = static_cast<PRAX_RX_CONTROL_STRUCT *>(
        _VekAllocateMemory(iface->NumberOfRxQueues * sizeof(PRAX_RX_CONTROL_STRUCT), __FILE__, __LINE__));
    if (iface->TxControl == nullptr || iface->RxControl == nullptr)
        return FailVfBringUp(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
    // Every queue starts with an all-zero record, so no ring pointer or index holds leftover
    // memory contents.
    std::memset(static_cast<void *>(iface->TxControl), 0, iface->NumberOfTxQueues * sizeof(PRAX_TX_CONTROL_STRUCT));
    std::memset(static_cast<void *>(iface->RxControl), 0, iface->NumberOfRxQueues * sizeof(PRAX_RX_CONTROL_STRUCT));
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // The smaller of the largest contiguous allocation and 0x4000: a limit of 0x2000 gives 0x2000,
    // one of 0x10000 gives 0x4000.
    adapter->MaxPacketSize = largest < 0x4000 ? largest : 0x4000;
    // Without this the first start would take the adapter for already running and return at once.
    adapter->AdapterStopped = TRUE;
    return VEK_SUCCESS;
}

// Resets the function and then asks the parent for its address by mailbox. The order matters: the
// handshake begins after the reset indication has gone, and the address and filter type are stored
// only from an acknowledged answer.
VEK_STATUS _VekPraxVirtResetHardware(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (hw->mac.ops.stop_adapter != nullptr) (void)hw->mac.ops.stop_adapter(hw);
    // The reset bit is added to what the control register holds. The status read that follows also
    // pushes the posted write out to the device before the delay starts.
    UINT32 value = 0;
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfCtrl, &value);
    (void)_VekPraxVirtWriteMacRegister32(Handle, kVfCtrl, value | kVfFunctionReset);
    (void)_VekPraxVirtReadMacRegister32(Handle, kVfStatus, &value);
    VekDelayMicroseconds(1);
    // Success here means a reset is indicated, so the loop runs until the check stops succeeding.
    // With no indication at all the wait is skipped.
    if (_VekpraxVirtCheckForReset(Handle) == VEK_SUCCESS) {
        UINT32 check = 0;
        for (; check < kResetChecks; ++check) {
            VekDelayMicroseconds(5);
            if (_VekpraxVirtCheckForReset(Handle) != VEK_SUCCESS) break;
        }
        // A reset that never ends leaves the VF without its address: a failed reset, not a quiet success.
        if (check == kResetChecks) return VEK_ADAPTER_RESET_FAILED;
    }
    // Set before the two posted mailbox calls below, which work on this same mailbox record.
    hw->mbx.timeout = 2000;
    // One word goes out and four come back into the same array. Unless an answer overwrites it,
    // word 0 still holds the request and fails the comparison below, which is how a failed
    // exchange is caught although neither call's status is looked at.
    u32 msg[kResetAnswerWords] = {kResetRequest};
    (void)prax_write_posted_mbx(hw, msg, 1, 0);
    VekDelayMilliseconds(10);
    (void)prax_read_posted_mbx(hw, msg, kResetAnswerWords, 0);
    if (msg[0] != kResetAcknowledged) return VEK_INVALID_MAC_REGISTER;
    // Lowest byte first: words 0x44332211 and 0x6655 give the address 11 22 33 44 55 66.
    for (int i = 0; i < 4; ++i) hw->mac.perm_addr[i] = static_cast<u8>(msg[1] >> (8 * i));
    hw->mac.perm_addr[4] = static_cast<u8>(msg[2]);
    hw->mac.perm_addr[5] = static_cast<u8>(msg[2] >> 8);
    hw->mac.mc_filter_type = static_cast<s32>(msg[3]);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtInitHardware(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x10800, "Entering _VekPraxVirtInitHardware\n");
    // Repeated starts skip the handshake until a reset or a release clears the flag.
    if (Adapter->AdapterInitialized) {
        VekMaskedDebugPrint(0x800, "Initialization skipped because NIC is already initialized.\n");
        return VEK_SUCCESS;
    }
    struct prax_hw *hw = _VekPraxShared(Adapter);
    // The address from the parent's table is a first value; an acknowledged handshake overwrites
    // it with the one in the answer.
    VekMaskedDebugPrint(0x800, "Reading MAC Address from shared code\n");
    (void)_VekPraxVirtReadAdapterMacAddress(Adapter, hw->mac.perm_addr);
    // The handshake's failure is the start's: the VF has no address or filter type from its PF without it.
    const VEK_STATUS status = _VekPraxVirtResetHardware(Adapter);
    if (status != VEK_SUCCESS) return status;
    VekDelayMilliseconds(5);
    (void)_VekPraxResetAllTransmitBuffers(Adapter);
    if (VekDebugMaskEnabled(0x800)) {
        UINT32 index = 0;
        (void)VekDebugPrintCheckAndPushMask(0x800, 0x40, &index, TRUE);
    }
    (void)prax_init_hw(hw);
    // Set at the very end, so after a failed handshake the next start tries again.
    Adapter->AdapterInitialized = TRUE;
    return VEK_SUCCESS;
}

// Brings a stopped adapter up in steps chosen by InitFlags: hardware first, then the rings, then
// their registers. AdapterStopped becomes FALSE only when all requested steps went well, so a
// failed start can be repeated.
VEK_STATUS _VekPraxVirtStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "_VekPraxVirtStartAdapter: Begin ");
    if (!Handle->AdapterStopped) {
        VekMaskedDebugPrint(0x800, "Adapter is already started, exiting _VekPraxVirtStartAdapter\n");
        return VEK_SUCCESS;
    }
    (void)VekStopAdapter(Handle);
    const bool initialise = (Handle->InitFlags & kInitHardwareFlags) != 0;
    if (initialise) {
        const VEK_STATUS status = _VekPraxVirtInitHardware(Handle);
        if (status != VEK_SUCCESS) return status;
    }
    VEK_ADAPTER_HANDLE parent = _VekPraxVirtualAdapter(Handle)->PhysHandle;
    // Done on each start that gets this far, whether or not the hardware was initialised.
    for (VEK_REGISTER offset : kParentAllOnes) (void)VekWriteMacRegister32(parent, offset, 0xFFFFFFFF);
    if (Handle->InitFlags & kInitFlagTxRx) {
        // On a failure here or below, what has been allocated so far is not undone on the spot;
        // the release frees the queue resources.
        VEK_STATUS status = _VekPraxAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800, "_VekPraxVirtStartAdapter failed to allocate TX resources\n");
            return status;
        }
        status = _VekPraxAllocateReceiveResources(Handle, 0xFFFFFFFF, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800, "_VekPraxVirtStartAdapter failed to allocate RX resources\n");
            return status;
        }
        // Comes after both allocations, since it sets up the rings they provide.
        status = _VekPraxVirtSetupTxRxResources(Handle);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800, "_VekPraxVirtStartAdapter setup TX and RX resources\n");
            return status;
        }
        // The defaults are written for queue 0, and only when this start was also asked to
        // initialise the hardware.
        if (initialise) {
            VekMaskedDebugPrint(0x800, "Setting up tx/rx defaults by writing to several tx and rx registers\n");
            (void)_VekPraxVirtSetupRxDefaultsOnQueue(Handle, 0);
        }
    }
    Handle->AdapterStopped = FALSE;
    return VEK_SUCCESS;
}

// Ends transmit and receive before the interrupts are masked. The mask request succeeds at once,
// because the VF's interrupts are never enabled here.
VEK_STATUS _VekPraxVirtStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "_VekPraxVirtStopAdapter: Begin ");
    VekMaskedDebugPrint(0x800, "Stopping the transmit unit, receive unit, and masking off interrupts\n");
    (void)VekSetTransmitUnit(Handle, FALSE);
    (void)VekSetReceiveUnit(Handle, FALSE);
    (void)VekSetInterrupts(Handle, FALSE);
    Handle->AdapterStopped = TRUE;
    // Half a second on each stop. A start stops the adapter first, so it pays this too, and a
    // reset pays it twice.
    VekDelayMilliseconds(500);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    (void)VekStopAdapter(Handle);
    // Cleared between stop and start so that the start goes through the reset handshake again.
    // That still depends on one of init-flag bits 24 to 30 being set.
    Handle->AdapterInitialized = FALSE;
    return VekStartAdapter(Handle);
}

VEK_STATUS _VekPraxVirtReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10400, "_VekPraxVirtReleaseAdapter: Begin ");
    // An adapter brought up with rings is stopped first, so that the device no longer works on
    // them when they are freed below.
    if (Handle->InitFlags & kInitFlagTxRx) {
        VekMaskedDebugPrint(0x400, "Stopping the adapter\n");
        (void)VekStopAdapter(Handle);
        VekDelayMilliseconds(10);
        Handle->AdapterInitialized = FALSE;
    }
    VekMaskedDebugPrint(0x400, "Freeing tx/rx resources\n");
    // Runs whatever the flags say, since the interface record and the open parent exist even when
    // no rings were asked for.
    ReleaseVfResources(Handle);
    return VEK_SUCCESS;
}
