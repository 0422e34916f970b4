// ---- Interim unit switches (until the life-cycle code brings its own) ----------------------------------------------
// The transmit and receive unit switches and the reset of the transmit buffers, at their least: the enabling
// halves are the ring code's (brel_rings.cpp); the disabling halves here only turn the units off, release the
// receive-address entries and the pool. The adapter life-cycle code owns these three functions: when it lands,
// this file goes and its switches call _VekBrelEnableTransmitUnit / _VekBrelEnableReceiveUnit.
#include "module0.h"
#include "vekcodes.h"
#include "vektxrx.h"

VEK_STATUS _VekBrelSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) return _VekBrelEnableTransmitUnit(Handle);
    UINT32 tctl = 0;
    (void)VekReadMacRegister32(Handle, 0x0400, &tctl);
    (void)VekWriteMacRegister32(Handle, 0x0400, tctl & ~0x2u);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) return _VekBrelEnableReceiveUnit(Handle);
    UINT32 rctl = 0;
    (void)VekReadMacRegister32(Handle, 0x0100, &rctl);
    (void)VekWriteMacRegister32(Handle, 0x0100, rctl & ~0x801Eu);
    for (UINT32 i = 0; i < 15; ++i) {
        UINT32 high = 0;
        (void)VekReadMacRegister32(Handle, 0x05404 + 8 * i, &high);
        (void)VekWriteMacRegister32(Handle, 0x05404 + 8 * i, high & ~0x80000000u);
    }
    (void)VekWriteMacRegister32(Handle, 0x5800, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelResetAllTransmitBuffers(VEK_ADAPTER_HANDLE Handle) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (record == nullptr || record->TxControl == nullptr) return VEK_SUCCESS;
    (void)_VekResetAllTransmitBuffers(Handle);
    for (UINT32 queue = 0; queue < record->NumberOfTxQueues; ++queue) {
        ZUVO_TX_CONTROL_STRUCT &tx = record->TxControl[queue];
        for (UINT32 i = 0; tx.BufferIndex != nullptr && i < tx.TxDescCount; ++i) tx.BufferIndex[i] = 0xFFFFFFFF;
    }
    return VEK_SUCCESS;
}
// ---- end of interim unit switches
