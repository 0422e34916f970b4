// Adapter module 3: the first generation of PCI revision 0, whose controller keeps descriptors in memory as the
// bitwise complement of their value. Its receive rings are written complemented.
#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektxrx.h"

VEK_STATUS _VekPraxm401Rev0SetupReceiveStructuresPerQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    if (iface->RxControl == nullptr || Queue >= iface->NumberOfRxQueues) return VEK_RESOURCE_IS_UNAVAILABLE;
    PRAX_RX_CONTROL_STRUCT *rx = &iface->RxControl[Queue];
    if (rx->RxDescVirtual == nullptr || rx->RxBuffersPhysical == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 base = (Queue < 64 ? 0x1000 : 0xC000) + 0x40 * Queue;
    rx->TailOffset = base + 0x18;
    rx->HeadOffset = base + 0x10;
    rx->RxDescDoneCount = 0;
    const bool advanced = rx->DescriptorType == PRAX_DESC_ADVANCED;
    for (UINT32 i = 0; i < rx->RxDescCount; ++i) {
        const UINT64 address = ~rx->RxBuffersPhysical[i];
        VEK_GENERIC_DESCRIPTOR descriptor{address, advanced ? address : ~UINT64{0}};
        _VekReturnGenericDescriptor(&rx->RxDescVirtual[i], &descriptor, 0, FALSE);
        rx->RxDescStored[i] = VEK_GENERIC_DESCRIPTOR{0, 0};
    }
    const VEK_REGISTER control = base + 0x28;
    UINT32 value = 0;
    (void)VekReadMacRegister32(Adapter, control, &value);
    (void)VekWriteMacRegister32(Adapter, control, value & ~0x02000000u);
    (void)_VekPraxSetupRxDefaultsOnQueue(Adapter, Queue);
    (void)VekWriteMacRegister32(Adapter, base + 0x0, static_cast<UINT32>(rx->RxDescPhysical));
    (void)VekWriteMacRegister32(Adapter, base + 0x4, static_cast<UINT32>(rx->RxDescPhysical >> 32));
    (void)VekWriteMacRegister32(Adapter, base + 0x8, rx->RxDescCount * 16);
    (void)VekWriteMacRegister32(Adapter, base + 0x10, 0);
    (void)VekWriteMacRegister32(Adapter, base + 0x18, rx->RxDescCount - 1);
    rx->RxDescTailIndex = 0;
    (void)VekReadMacRegister32(Adapter, control, &value);
    (void)VekWriteMacRegister32(Adapter, control, value | 0x02000000u);
    return VEK_SUCCESS;
}
