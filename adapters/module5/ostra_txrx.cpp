// Adapter module 5: queue enable and disable through the queues' enable registers.
#include "ostra_txrx.h"

#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekos.h"

namespace {

constexpr UINT32 kPreDisable = 0xE6500;  // + 4 x (global queue / 128)
constexpr UINT32 kPolls = 20;            // 5 ms apart: 100 ms
constexpr UINT32 kQueueTopic = 0x18;

UINT32 EnableRegister(UINT32 Queue, VEK_QUEUE_TYPE Type) {
    return (Type != VEK_RX_QUEUE ? OSTRA_QTX_ENA : OSTRA_QRX_ENA) + 4 * Queue;
}

UINT32 Read(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return _VekReadMacReg(Handle, Offset); }

// Marks the global queue in the transmit pre-disable register: set-disable or clear-disable.
void PreDisable(VEK_ADAPTER_HANDLE Handle, UINT32 Global, UINT32 Flag) {
    const UINT32 reg = kPreDisable + 4 * (Global / 128);
    VekWriteMacRegister32(Handle, reg, (Read(Handle, reg) & ~0x7FFu) | Flag | (Global % 128));
}

}  // namespace

UINT32 _VekOstraGetQueueGlobalIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekOstraInterface(Handle)->QueueBaseIndex + Queue;
}

BOOLEAN _VekOstraIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit) {
    const UINT32 reg = EnableRegister(Queue, Transmit ? VEK_TX_QUEUE : VEK_RX_QUEUE);
    return (Read(Handle, reg) & OSTRA_QENA_STAT) != 0 ? TRUE : FALSE;
}

VEK_STATUS _VekOstraEnableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) != 0 && !_VekOstraShared(Handle)->mac.is_fpga) return VEK_SUCCESS;
    if (Type != VEK_RX_QUEUE) PreDisable(Handle, global, 0x80000000u);
    VekWriteMacRegister32(Handle, reg, Read(Handle, reg) | OSTRA_QENA_REQ);
    VekDelayMilliseconds(5);
    UINT32 value = Read(Handle, reg);
    for (UINT32 polls = 0; (value & OSTRA_QENA_STAT) == 0; ++polls) {
        if (polls == kPolls) {
            VekMaskedDebugPrint(kQueueTopic,
                                "Error in the _VekOstraEnableQueue: Could not enable the %s queue no %d, (global queue "
                                "index %d), although tried for 100 milliseconds\n",
                                Type != VEK_RX_QUEUE ? "Tx" : "Rx", static_cast<int>(Queue), static_cast<int>(global));
            return VEK_FAILED_TO_ENABLE_QUEUE;
        }
        VekDelayMilliseconds(5);
        value = Read(Handle, reg);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type) {
    const UINT32 reg = EnableRegister(Queue, Type);
    const UINT32 global = _VekOstraGetQueueGlobalIndex(Handle, Queue);
    if ((Read(Handle, reg) & OSTRA_QENA_STAT) == 0) return VEK_SUCCESS;
    if (Type != VEK_RX_QUEUE) {
        PreDisable(Handle, global, 0x40000000u);
        VekDelayMilliseconds(20);
    }
    VekWriteMacRegister32(Handle, reg, Read(Handle, reg) & ~OSTRA_QENA_REQ);
    VekDelayMilliseconds(5);
    UINT32 value = Read(Handle, reg);
    for (UINT32 polls = 0; (value & OSTRA_QENA_STAT) != 0; ++polls) {
        if (polls == kPolls) {
            VekMaskedDebugPrint(kQueueTopic,
                                "Error in the _VekOstraDisableQueue: Could not disable the %s queue no %d, (global "
                                "queue index %d), although tried for 100 milliseconds\n",
                                Type != VEK_RX_QUEUE ? "Tx" : "Rx", static_cast<int>(Queue), static_cast<int>(global));
            VekDelayMilliseconds(50);
            return VEK_FAILED_TO_DISABLE_QUEUE;
        }
        VekDelayMilliseconds(5);
        value = Read(Handle, reg);
    }
    VekDelayMilliseconds(50);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return _VekOstraDisableQueue(Handle, Queue, VEK_RX_QUEUE);
}

// ---- Counts, current queues, control records, resource methods ----------------------------------------------------

UINT32 _VekOstraGetTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->NumberOfTxQueues; }
UINT32 _VekOstraGetRxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->NumberOfRxQueues; }
UINT32 _VekOstraGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->CurrentTxQueue; }
UINT32 _VekOstraGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle) { return _VekOstraInterface(Handle)->CurrentRxQueue; }

VEK_STATUS _VekOstraGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const OSTRA_TX_CONTROL_STRUCT *tx = iface->TxControl == nullptr ? nullptr : &iface->TxControl[iface->CurrentTxQueue];
    if (tx == nullptr || tx->TxDescPhysical == 0) {
        *Count = 0;
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = tx->TxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const OSTRA_RX_CONTROL_STRUCT *rx = iface->RxControl == nullptr ? nullptr : &iface->RxControl[iface->CurrentRxQueue];
    if (rx == nullptr || rx->RxDescPhysical == 0) {
        *Count = 0;
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    *Count = rx->RxDescCount;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= VekGetTxQueueCount(Handle) || iface->TxControl == nullptr || Queue >= iface->NumberOfTxQueues)
        return static_cast<VEK_STATUS>(1);
    std::memcpy(Buffer, &iface->TxControl[Queue], sizeof(OSTRA_TX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer) {
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (Queue >= VekGetRxQueueCount(Handle) || iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues)
        return static_cast<VEK_STATUS>(1);
    std::memcpy(Buffer, &iface->RxControl[Queue], sizeof(OSTRA_RX_CONTROL_STRUCT));
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetTxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentTxQueue, Buffer);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer) {
    (void)_VekOstraGetRxControlStructureForQueue(Handle, _VekOstraInterface(Handle)->CurrentRxQueue, Buffer);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method, BOOLEAN Transmit) {
    const CHAR *format = nullptr;
    if (Method == VEK_RESOURCE_DEFAULT) format = "Setting %s resource calculation method to default\n";
    else if (Method == VEK_RESOURCE_WRITEBACK) format = "Setting %s resource calculation method to descriptor writeback\n";
    else if (Method == VEK_RESOURCE_HEAD_WRITEBACK && Transmit)
        format = "Setting %s resource calculation method to head writeback\n";
    if (format == nullptr) return static_cast<VEK_STATUS>(1);
    VekMaskedDebugPrint(kQueueTopic, format, Transmit ? "transmit" : "receive");
    (Transmit ? Handle->TxResourceMethod : Handle->RxResourceMethod) = Method;
    return VEK_SUCCESS;
}

UINT32 _VekOstraGetSupportedResourceMethods(VEK_ADAPTER_HANDLE, BOOLEAN Transmit) {
    return Transmit ? (VEK_RESOURCE_WRITEBACK | VEK_RESOURCE_HEAD_WRITEBACK) : VEK_RESOURCE_WRITEBACK;
}

VEK_STATUS _VekOstraSetTransmitUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS _VekOstraSetReceiveUnit(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
