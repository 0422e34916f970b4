// Module 0's transmit and receive units as stop, the hardware bring-up and release switch them off, and the
// transmit buffers given back at a hardware reset. Switching the units on is the ring code's (brel_rings.cpp).
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vektxrx.h"

namespace {

constexpr VEK_REGISTER kRctl = 0x0100, kTctl = 0x0400, kWakeUpControl = 0x5800, kRxDescControl0 = 0x2814;
constexpr UINT32 kTctlEnable = 0x2;
constexpr UINT32 kRctlUnitBits = 0x801E;  // enable, store bad, unicast and multicast promiscuous, broadcast
constexpr UINT32 kAddressValid = 0x80000000;
constexpr UINT32 kReceiveAddressesCleared = 15;
constexpr UINT32 kFpgaRxDescBit = 0x1000;

VEK_STATUS ClearBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) {
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, Offset, &value);
    if (status != VEK_SUCCESS) return status;
    return VekWriteMacRegister32(Handle, Offset, value & ~Bits);
}

}  // namespace

VEK_STATUS _VekBrelSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) return _VekBrelEnableTransmitUnit(Handle);
    (void)ClearBits(Handle, kTctl, kTctlEnable);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Enable) return _VekBrelEnableReceiveUnit(Handle);
    (void)ClearBits(Handle, kRctl, kRctlUnitBits);
    for (UINT32 entry = 0; entry < kReceiveAddressesCleared; ++entry)
        (void)ClearBits(Handle, ZUVO_RAH0 + 8 * entry, kAddressValid);
    (void)VekWriteMacRegister32(Handle, kWakeUpControl, 0);
    if (_VekBrelHw(Handle)->device_id == BREL_DEV_ID_FPGA) (void)ClearBits(Handle, kRxDescControl0, kFpgaRxDescBit);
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
