// The transmit and receive path of a 10 Gb virtual function: its queue registers are VF offsets that the VF
// register path translates, a few switches sit in its parent's registers, its descriptors are always advanced
// and its 32-bit counters are carried into 64-bit totals with roll-over counts.
#include <cstring>

#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Distance between the register blocks of neighbouring queues: a queue's register is the base
// below plus 0x40 times its number, so queue 2's receive tail is 0x1018 + 0x80 = 0x1098.
constexpr UINT32 kQueueStride = 0x40;
enum : VEK_REGISTER {
    kRxBaseLow = 0x1000,
    kRxBaseHigh = 0x1004,
    kRxLength = 0x1008,
    kRxHead = 0x1010,
    kRxSrrctl = 0x1014,
    kRxTail = 0x1018,
    kRxControl = 0x1028,
    kTxBaseLow = 0x2000,
    kTxBaseHigh = 0x2004,
    kTxLength = 0x2008,
    kTxHead = 0x2010,
    kTxTail = 0x2018,
    kTxControl = 0x2028,
    kTxHeadWbLow = 0x2038,
    kTxHeadWbHigh = 0x203C,
    kVfgprc = 0x101C,
    kVfgorc = 0x1020,
    kVfmprc = 0x1034,
    kVfgptc = 0x201C,
    kVfgotc = 0x2020,
};
// The parent's registers.
enum : VEK_REGISTER {
    kParentRxCtrl = 0x3000,
    kParentRxSwitch = 0x2F00,
    kParentDmaTxCtl = 0x4A80,
    kParentVmolr = 0xEFC0,  // + 4 x DeviceNumber
};
constexpr VEK_REGISTER kParentAllOnes[] = {0x51E0, 0x51E4, 0x8110, 0x8114};
constexpr UINT32 kQueueEnable = 0x2000000;
constexpr UINT32 kEnablePolls = 500;
constexpr UINT32 kStatsBytes = sizeof(PRAX_HW_STATS);
constexpr VEK_GENERIC_DESC_ACCESS_TYPE kCodeReceive = 0;

// The read's status is dropped. A read that fails without storing anything yields 0, which
// EnableQueue and _VekPraxVirtIsQueueEnabled take as a queue that is off.
UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }
// A ring register write whose refusal is kept in `Status` (the first one): a VF whose queues would lie past its
// PF's has no queue registers, and a ring its registers never took is not there for the device.
void SetRingReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value, VEK_STATUS &Status) {
    const VEK_STATUS written = VekWriteMacRegister32(Handle, Offset, Value);
    // Only the first failure is kept, so `Status` must start as VEK_SUCCESS. Later writes of the
    // same ring are still issued after a refusal.
    if (Status == VEK_SUCCESS) Status = written;
}
// Registers of the parent have to go through this handle; the VF's own handle would take the
// offset as a VF offset.
VEK_ADAPTER_HANDLE Parent(VEK_ADAPTER_HANDLE Handle) { return _VekPraxVirtualAdapter(Handle)->PhysHandle; }
UINT32 Low32(UINT64 Value) { return static_cast<UINT32>(Value); }
UINT32 High32(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }

// Sets a queue's enable and polls it: TRUE once it reads back set, FALSE after 500 reads 1 ms apart.
bool EnableQueue(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Control) {
    // Read, then OR, so the queue's other control bits survive.
    SetReg(Handle, Control, Reg(Handle, Control) | kQueueEnable);
    // A queue that never answers holds the caller for at least 500 delays of 1 ms, about half a
    // second.
    for (UINT32 poll = 0; poll < kEnablePolls; ++poll) {
        if (Reg(Handle, Control) & kQueueEnable) return true;
        VekDelayMilliseconds(1);
    }
    return false;
}

PRAX_HW_STATS &Stats(VEK_ADAPTER_HANDLE Handle) { return _VekPraxInterface(Handle)->HwStats; }

}  // namespace

// Enabling acts on the current receive queue only, then sets the parent's switches. Disabling
// clears the enable bit of every receive queue, does not wait for the queues to stop, and writes
// nothing in the parent, so its receive switches stay as they were.
VEK_STATUS _VekPraxVirtSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_ADAPTER_HANDLE parent = Parent(Handle);
    const UINT32 rxctrl = Reg(parent, kParentRxCtrl);
    if (!Enable) {
        const UINT32 queues = VekGetRxQueueCount(Handle);
        for (UINT32 q = 0; q < queues; ++q) {
            const VEK_REGISTER control = kRxControl + kQueueStride * q;
            SetReg(Handle, control, Reg(Handle, control) & ~kQueueEnable);
        }
        return VEK_SUCCESS;
    }
    // These four are overwritten whole, unlike kParentRxCtrl below, whose other bits are kept.
    for (VEK_REGISTER offset : kParentAllOnes) SetReg(parent, offset, 0xFFFFFFFF);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    const UINT32 c = iface->CurrentRxQueue;
    // A queue that never comes on is reported: the caller would wait for frames that cannot arrive.
    VEK_STATUS status = EnableQueue(Handle, kRxControl + kQueueStride * c) ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
    // An absent ring counts as 0 descriptors and its tail is left alone, since count - 1 would
    // wrap to 0xFFFFFFFF. With 256 descriptors the tail becomes 255. This and the parent writes
    // below also run after a timeout; only the returned status tells the difference.
    const UINT32 count = iface->RxControl != nullptr && c < iface->NumberOfRxQueues ? iface->RxControl[c].RxDescCount : 0;
    if (count != 0) SetReg(Handle, kRxTail + kQueueStride * c, count - 1);
    if ((rxctrl & 0x1) == 0) SetReg(parent, kParentRxCtrl, rxctrl | 0x1);
    const UINT32 rx_switch = Reg(parent, kParentRxSwitch);
    if ((rx_switch & 0x10000) == 0) SetReg(parent, kParentRxSwitch, rx_switch | 0x1000);
    return status;
}

// Enabling sets the parent's transmit switch before it polls the VF's queue 0; other queues are
// switched on when _VekPraxVirtSetCurrentTxQueue selects them. Disabling walks all transmit
// queues, skips those that already read as off, and does not wait for the rest to stop.
VEK_STATUS _VekPraxVirtSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable) {
        VEK_ADAPTER_HANDLE parent = Parent(Handle);
        SetReg(parent, kParentDmaTxCtl, Reg(parent, kParentDmaTxCtl) | 0x1);
        if (EnableQueue(Handle, kTxControl)) return VEK_SUCCESS;
        VekMaskedDebugPrint(0x8, "Unable to Set Transmit Path\n");
        return VEK_TIMEOUT_ERROR;
    }
    const UINT32 queues = VekGetTxQueueCount(Handle);
    for (UINT32 q = 0; q < queues; ++q) {
        if (!_VekPraxVirtIsQueueEnabled(Handle, q, TRUE)) continue;
        const VEK_REGISTER control = kTxControl + kQueueStride * q;
        SetReg(Handle, control, Reg(Handle, control) & ~kQueueEnable);
    }
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxVirtIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit) {
    const VEK_REGISTER control = (Transmit ? kTxControl : kRxControl) + kQueueStride * QueueNumber;
    return (Reg(Handle, control) & kQueueEnable) ? TRUE : FALSE;
}

// A queue number out of range leaves the selection as it was. Past that check the new queue stays
// current even if its allocation or set-up fails, so a caller that gets an error must select
// another queue itself.
VEK_STATUS _VekPraxVirtSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    if (QueueNumber >= iface->NumberOfTxQueues || iface->TxControl == nullptr) return VEK_INVALID_PARAMETER;
    iface->CurrentTxQueue = QueueNumber;
    PRAX_TX_CONTROL_STRUCT *tx = &iface->TxControl[QueueNumber];
    VEK_STATUS status = VEK_SUCCESS;
    if (tx->TxDescVirtual == nullptr) {
        status = _VekPraxAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        // A ring its registers refused is no queue to send on.
        if (status == VEK_SUCCESS) status = _VekPraxSetupTransmitStructuresPerQueue(Handle, tx, QueueNumber);
    }
    // The bit is set without polling it: the returned status covers allocation and ring set-up,
    // not whether the queue has come on.
    if (!VekIsQueueEnabled(Handle, QueueNumber, TRUE)) {
        const VEK_REGISTER control = kTxControl + kQueueStride * QueueNumber;
        SetReg(Handle, control, Reg(Handle, control) | kQueueEnable);
    }
    return status;
}

// As on the transmit side, the selection moves before the work that can fail. A queue that already
// has a ring is merely selected, with no register written; a new one is allocated, programmed and
// enabled by the set-up call at the end.
VEK_STATUS _VekPraxVirtSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    if (QueueNumber >= iface->NumberOfRxQueues || iface->RxControl == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    iface->CurrentRxQueue = QueueNumber;
    if (iface->RxControl[QueueNumber].RxDescVirtual != nullptr) return VEK_SUCCESS;
    const VEK_STATUS status = _VekPraxAllocateReceiveResourcesPerQueue(Handle, 0, nullptr, QueueNumber);
    if (status != VEK_SUCCESS) return status;
    return _VekPraxVirtSetupReceiveStructuresPerQueue(Handle, QueueNumber);
}

// Puts a queue's ring back to its starting state, in software and in the device. The descriptor
// ring and the buffer address table must already be allocated; it allocates nothing itself.
VEK_STATUS _VekPraxVirtSetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 QueueNumber) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    if (iface->RxControl == nullptr || QueueNumber >= iface->NumberOfRxQueues) return VEK_RESOURCE_IS_UNAVAILABLE;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[QueueNumber];
    if (rx->RxDescVirtual == nullptr || rx->RxBuffersPhysical == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 q = kQueueStride * QueueNumber;
    // The offsets are kept in the control structure because _VekPraxVirtGiveRxDescToHardware later
    // writes the tail through them.
    rx->TailOffset = kRxTail + q;
    rx->HeadOffset = kRxHead + q;
    rx->RxDescDoneCount = 0;
    // Must precede the call to _VekPraxVirtSetupRxDefaultsOnQueue, which copies this type into the
    // queue's SRRCTL.
    rx->DescriptorType = PRAX_DESC_ADVANCED;
    for (UINT32 i = 0; i < rx->RxDescCount; ++i) {
        // Both halves carry the buffer's physical address, the same form in which
        // _VekPraxVirtGiveRxDescToHardware hands a used descriptor back.
        VEK_GENERIC_DESCRIPTOR descriptor{rx->RxBuffersPhysical[i], rx->RxBuffersPhysical[i]};
        VekUtoKMemcpy(&rx->RxDescVirtual[i], &descriptor, sizeof descriptor);
        // Clears the saved copy too, so nothing received before this set-up can be read from it.
        rx->RxDescStored[i] = VEK_GENERIC_DESCRIPTOR{0, 0};
    }
    (void)_VekPraxVirtSetupRxDefaultsOnQueue(Adapter, QueueNumber);
    // The ring is programmed before the queue comes on: an enabled queue would fetch from whatever base and
    // length it held.
    VEK_STATUS written = VEK_SUCCESS;
    SetRingReg(Adapter, kRxBaseLow + q, Low32(rx->RxDescPhysical), written);
    SetRingReg(Adapter, kRxBaseHigh + q, High32(rx->RxDescPhysical), written);
    SetRingReg(Adapter, kRxLength + q, rx->RxDescCount * sizeof(VEK_GENERIC_DESCRIPTOR), written);
    SetRingReg(Adapter, rx->HeadOffset, 0, written);
    // The tail stops one short of a full lap because head equal to tail means an empty ring. With
    // 128 descriptors the tail is 127 and the device may fill 0 to 126.
    SetRingReg(Adapter, rx->TailOffset, rx->RxDescCount - 1, written);
    // Index 0 is what follows a tail of count - 1 under the wrap in
    // _VekPraxVirtGiveRxDescToHardware.
    rx->RxDescTailIndex = 0;
    if (written != VEK_SUCCESS) return written;
    return EnableQueue(Adapter, kRxControl + q) ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}

// Programs buffer size and descriptor type for one queue, then the parent's VMOLR for the whole
// VF. Register failures are not reported: the result is VEK_SUCCESS regardless.
VEK_STATUS _VekPraxVirtSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    UINT32 size_kb = 16;
    // The size goes into the register in whole kilobytes, capped at 16. A largest allocation of
    // 0x2000 gives 8; one that is not a multiple of 1024, such as 5000, falls back to 2.
    if (largest < 0x4000) size_kb = largest % 1024 == 0 ? largest / 1024 : 2;
    const VEK_REGISTER srrctl_offset = kRxSrrctl + kQueueStride * Queue;
    UINT32 srrctl = (Reg(Adapter, srrctl_offset) & ~0x3Fu) | size_kb;
    // Clears bits 8 to 13 and 22 to 26 but keeps the size just placed in the low six bits. The
    // type is OR-ed in from bit 25, so its old value has to be gone first.
    srrctl &= 0xF83FC0FF;
    if (iface->RxControl != nullptr && Queue < iface->NumberOfRxQueues)
        srrctl |= static_cast<UINT32>(iface->RxControl[Queue].DescriptorType) << 25;
    SetReg(Adapter, srrctl_offset, srrctl);
    VekMaskedDebugPrint(0x800, "Wrote 0x%08x to the VF SRRCTL%d\n", srrctl, Queue);
    VEK_ADAPTER_HANDLE parent = Parent(Adapter);
    // One 4-byte register per VF in the parent: DeviceNumber 3 gives 0xEFC0 + 12 = 0xEFCC. The OR
    // below leaves the bits already set there alone.
    const VEK_REGISTER vmolr = kParentVmolr + 4 * _VekPraxVirtualAdapter(Adapter)->DeviceNumber;
    const UINT32 value = Reg(parent, vmolr) | 0x19000000;
    SetReg(parent, vmolr, value);
    VekMaskedDebugPrint(0x800, "Wrote 0x%08x to the VMOLR\n", value);
    return VEK_SUCCESS;
}

// Tells the device where a transmit ring lies and starts it empty, with head and tail both 0. It
// does not enable the queue, and it returns the first refused write.
VEK_STATUS _VekPraxVirtWriteTransmitRegisterDefaults(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx,
                                                     UINT32 QueueNumber) {
    const UINT32 q = kQueueStride * QueueNumber;
    VEK_STATUS written = VEK_SUCCESS;
    SetRingReg(Handle, kTxBaseLow + q, Low32(Tx->TxDescPhysical), written);
    SetRingReg(Handle, kTxBaseHigh + q, High32(Tx->TxDescPhysical), written);
    SetRingReg(Handle, kTxLength + q, Tx->TxDescCount * sizeof(VEK_GENERIC_DESCRIPTOR), written);
    Tx->HeadOffset = kTxHead + q;
    Tx->TailOffset = kTxTail + q;
    SetRingReg(Handle, Tx->HeadOffset, 0, written);
    SetRingReg(Handle, Tx->TailOffset, 0, written);
    if (VekGetCurrentResourceMethod(Handle, TRUE) == VEK_RESOURCE_HEAD_WRITEBACK) {
        VekMaskedDebugPrint(0x8, "Turning on head write-back feature.\n");
        // The head copy in memory is zeroed before the device learns its address, so a value from
        // an earlier run is not taken for progress on this ring.
        if (Tx->TxHeadVirtual != nullptr) VekKMemset(Tx->TxHeadVirtual, 0, 4);
        // Bit 0 of the low half is the enable, not part of the address, so the address must have
        // that bit clear: 0x12345680 is written as 0x12345681.
        const UINT32 low = Low32(Tx->TxHeadPhysical) | 1, high = High32(Tx->TxHeadPhysical);
        SetRingReg(Handle, kTxHeadWbLow + q, low, written);
        SetRingReg(Handle, kTxHeadWbHigh + q, high, written);
        VekMaskedDebugPrint(0x8, "Wrote 0x%08X'0x%08X to VFTDWBAH'VFTDWBAL \n", low, high);
    }
    return written;
}

VEK_STATUS _VekPraxVirtSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    if (Type != PRAX_DESC_ADVANCED)
        VekMaskedDebugPrint(0x800, "_VekPraxVirtSetTxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                            static_cast<int>(Type));
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    for (UINT32 q = 0; iface->TxControl != nullptr && q < iface->NumberOfTxQueues; ++q) {
        // Only the software field changes here; unlike the receive side, no register is rewritten.
        if (iface->TxControl[q].DescriptorType == PRAX_DESC_ADVANCED) continue;
        iface->TxControl[q].DescriptorType = PRAX_DESC_ADVANCED;
        VekMaskedDebugPrint(0x800, "Setting TX descriptor type %d\n", static_cast<int>(PRAX_DESC_ADVANCED));
    }
    // A VF uses advanced descriptors only: another type asked for is not set, and the answer says so.
    return Type == PRAX_DESC_ADVANCED ? VEK_SUCCESS : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

VEK_STATUS _VekPraxVirtSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
    const UINT32 current = iface->CurrentRxQueue;
    if (Type != PRAX_DESC_ADVANCED)
        VekMaskedDebugPrint(0x800, "_VekPraxVirtSetRxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                            static_cast<int>(Type));
    for (UINT32 q = 0; iface->RxControl != nullptr && q < iface->NumberOfRxQueues; ++q) {
        PRAX_RX_CONTROL_STRUCT &rx = iface->RxControl[q];
        if (rx.DescriptorType == PRAX_DESC_ADVANCED) continue;
        rx.DescriptorType = PRAX_DESC_ADVANCED;
        // Queues without a ring need no write now: _VekPraxVirtSetupReceiveStructuresPerQueue
        // programs the type when their ring is set up.
        if (rx.RxDescVirtual != nullptr) (void)_VekPraxVirtSetupRxDefaultsOnQueue(Handle, q);
    }
    if (iface->CurrentRxQueue != current) (void)VekSetCurrentRxQueue(Handle, current);
    return Type == PRAX_DESC_ADVANCED ? VEK_SUCCESS : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

// The types are fixed before the shared set-up runs, so that anything it derives from
// DescriptorType is for the advanced form. An absent control array is skipped.
VEK_STATUS _VekPraxVirtSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    for (UINT32 q = 0; iface->TxControl != nullptr && q < iface->NumberOfTxQueues; ++q)
        iface->TxControl[q].DescriptorType = PRAX_DESC_ADVANCED;
    for (UINT32 q = 0; iface->RxControl != nullptr && q < iface->NumberOfRxQueues; ++q)
        iface->RxControl[q].DescriptorType = PRAX_DESC_ADVANCED;
    return _VekPraxSetupTxRxResources(Adapter);
}

// Recycles one receive descriptor: saves what it holds, refills it with its buffer address and
// moves the tail to it. A bad queue, a missing ring or an index past the end is ignored silently.
void _VekPraxVirtGiveRxDescToHardware(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue, UINT32 DescIndex) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    if (rx->RxDescVirtual == nullptr || DescIndex >= rx->RxDescCount) return;
    VEK_GENERIC_DESCRIPTOR copy{0, 0};
    VEK_GENERIC_DESCRIPTOR *descriptor = _VekFetchGenericDescriptor(&rx->RxDescVirtual[DescIndex], &copy, kCodeReceive, FALSE);
    // Saved before the next line overwrites it, since the received results and the buffer
    // addresses share the same two halves.
    rx->RxDescStored[DescIndex] = *descriptor;
    descriptor->LowPart = descriptor->HighPart = rx->RxBuffersPhysical[DescIndex];
    _VekReturnGenericDescriptor(&rx->RxDescVirtual[DescIndex], descriptor, kCodeReceive, FALSE);
    // The tail moves only after the descriptor has been written back, because the device may fetch
    // it as soon as the tail passes.
    SetReg(Adapter, rx->TailOffset, DescIndex);
    // Wraps at the end of the ring: with 128 descriptors, returning 127 makes the next index 0,
    // and returning 5 makes it 6.
    rx->RxDescTailIndex = DescIndex + 1 >= rx->RxDescCount ? 0 : DescIndex + 1;
}

// A reading below the low half of the total counts as one wrap. From 0xFFFFFFF0, a reading of 0x10
// raises the roll-over count from 0 to 1 and gives 0x100000010. An equal reading changes nothing.
// Two wraps between calls look like one, and a counter reset to a lower value also counts as a
// wrap, so each counter needs its own total and roll-over count, updated together.
void _VekPraxVirtUpdateStat(UINT64 *Accumulator, UINT32 Value, UINT32 *Rollover) {
    if (Value < static_cast<UINT32>(*Accumulator)) ++*Rollover;
    *Accumulator = (UINT64{*Rollover} << 32) + Value;
}

// Brings only the packet totals, tpt and tpr, up to date. _VekPraxVirtGetAdapterStatistics calls
// it too, so both share the same totals and roll-over counts.
VEK_STATUS _VekPraxVirtUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats) {
    prax_hw_stats &stats = Stats(Handle).Named;
    VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
    if (TxStats) _VekPraxVirtUpdateStat(&stats.tpt, Reg(Handle, kVfgptc), &vf->VfgptcRollovers);
    if (RxStats) _VekPraxVirtUpdateStat(&stats.tpr, Reg(Handle, kVfgprc), &vf->VfgprcRollovers);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxVirtGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSizeInBytes) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_HW_STATS &all = Stats(Handle);
    prax_hw_stats &stats = all.Named;
    // On an FPGA no VF counter is read: the totals are filled from the gptc and gprc already held,
    // the reverse of the copy in the other branch.
    if (_VekPraxShared(Handle)->mac.is_fpga) {
        if (BufferSizeInBytes < kStatsBytes) return VEK_NOT_ENOUGH_SPACE;
        stats.tpt = stats.gptc;
        stats.tpr = stats.gprc;
    } else {
        VEK_PRAX_VIRTUAL_ADAPTER *vf = _VekPraxVirtualAdapter(Handle);
        (void)_VekPraxVirtUpdateTxRxStatistics(Handle, TRUE, TRUE);
        stats.gptc = stats.tpt;
        stats.gprc = stats.tpr;
        _VekPraxVirtUpdateStat(&stats.tor, Reg(Handle, kVfgorc), &vf->VfgorcRollovers);
        stats.gorc = stats.tor;
        _VekPraxVirtUpdateStat(&stats.gotc, Reg(Handle, kVfgotc), &vf->VfgotcRollovers);
        // Stored as read, with no roll-over count, so this one stays a 32-bit value.
        stats.mprc = Reg(Handle, kVfmprc);
        // Checked after the counters are read, so a caller whose buffer is too small still brings
        // the totals up to date; the FPGA branch checks before it changes anything.
        if (BufferSizeInBytes < kStatsBytes) return VEK_NOT_ENOUGH_SPACE;
    }
    // Copies exactly one PRAX_HW_STATS; the rest of a larger buffer is left untouched.
    std::memcpy(Buffer, &all, kStatsBytes);
    return VEK_SUCCESS;
}
