// Adapter module 5: queue enable and disable through the queues' enable registers.
#include "ostra_txrx.h"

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
