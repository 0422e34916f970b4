// The hardware DCB arbiter of a 10 Gb adapter: eight packet buffers each way, user priority i to traffic class i,
// and a transmit and receive queue per priority; disabling returns to single buffers and queue 0 and takes back the
// receive arrangement and the transmit enables the enable set.
#include <array>

#include "module3.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vektxrx.h"

namespace {

constexpr VEK_REGISTER kRxArbiterControl = 0x2430, kMultipleRxQueueControl = 0x5818, kDcbTxControl = 0x8120;
constexpr VEK_REGISTER kRxUserPriorityMap = 0x3020, kTxUserPriorityMap = 0xC800;
constexpr VEK_REGISTER kRxArbiterControlG1 = 0x3D00, kDcbControlG1 = 0x50A0;
constexpr UINT32 kArbiterDisable = 1u << 6, kDcbTxEnables = 0xD;
// The receive queues' arrangement (bits 3:0 of 0x5818): eight traffic classes of 16 queues. The enable writes it
// over whatever arrangement an earlier set-up left (pools, RSS), which would otherwise combine with it into another.
constexpr UINT32 kRxArrangement = 0xF, kRxArrangementDcb = 0x2;
constexpr UINT32 kDcbEnableG1 = 1u << 31;
constexpr UINT32 kUserPriorities = 8;

struct QueuePair {
    UINT32 Tx, Rx;
};
using PriorityQueues = std::array<QueuePair, kUserPriorities>;

// The queues each user priority's traffic takes: from the second generation on the transmit queues of the eight
// traffic classes' pools (32, 16 and 8 wide) and every sixteenth receive queue; on the first, every fourth and
// every eighth.
constexpr PriorityQueues kQueues = {{{0, 0}, {32, 16}, {64, 32}, {80, 48}, {96, 64}, {104, 80}, {112, 96}, {120, 112}}};
constexpr PriorityQueues kQueuesG1 = {{{0, 0}, {4, 8}, {8, 16}, {12, 24}, {16, 32}, {20, 40}, {24, 48}, {28, 56}}};

// User priority i to traffic class i, three bits each.
constexpr UINT32 IdentityPriorityMap() {
    UINT32 map = 0;
    for (UINT32 i = 0; i < kUserPriorities; ++i) map |= i << (3 * i);
    return map;
}
constexpr UINT32 kIdentityPriorityMap = IdentityPriorityMap();
static_assert(kIdentityPriorityMap == 0xFAC688);

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }
void SetBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { SetReg(Handle, Offset, Reg(Handle, Offset) | Bits); }
void ClearBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { SetReg(Handle, Offset, Reg(Handle, Offset) & ~Bits); }

// Keeps the first failure of a run of steps that all go on.
void Keep(VEK_STATUS &First, VEK_STATUS Status) {
    if (First == VEK_SUCCESS) First = Status;
}

VEK_STATUS PacketBuffers(VEK_ADAPTER_HANDLE Handle, bool Eight) {
    VEK_STATUS first = _VekPraxSetNumberOfTxPB(Handle, Eight ? PRAX_TX_8_FIFO : PRAX_TX_SINGLE_FIFO);
    Keep(first, _VekPraxSetNumberOfRxPB(Handle, Eight ? PRAX_RX_8_FIFO : PRAX_RX_SINGLE_FIFO));
    return first;
}

// Legacy transmit and advanced receive descriptors, then each priority's queues; the first failed step is kept.
VEK_STATUS SelectPriorityQueues(VEK_ADAPTER_HANDLE Handle, const PriorityQueues &Queues, VEK_STATUS First) {
    (void)VekSetTxDescriptorType(Handle, PRAX_DESC_LEGACY);
    (void)VekSetRxDescriptorType(Handle, PRAX_DESC_ADVANCED);
    for (const QueuePair &pair : Queues) {
        Keep(First, VekSetCurrentTxQueue(Handle, pair.Tx));
        Keep(First, VekSetCurrentRxQueue(Handle, pair.Rx));
    }
    return First;
}

VEK_STATUS BackToQueueZero(VEK_ADAPTER_HANDLE Handle) {
    (void)VekFreeReceiveResources(Handle);
    (void)VekSetCurrentTxQueue(Handle, 0);
    (void)VekSetCurrentRxQueue(Handle, 0);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekPraxm402SetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable,
                                                    UINT32 *NumberOfUserPriorities) {
    *NumberOfUserPriorities = kUserPriorities;
    if (Enable != TRUE) {
        (void)PacketBuffers(Handle, false);
        SetBits(Handle, kRxArbiterControl, kArbiterDisable);
        SetReg(Handle, kRxUserPriorityMap, 0);
        SetReg(Handle, kTxUserPriorityMap, 0);
        // What the enable set goes with it: left on, the traffic-class arrangement would steer the next test's
        // frames (and combine with the next set-up's own arrangement).
        const UINT32 mrqc = Reg(Handle, kMultipleRxQueueControl);
        if ((mrqc & kRxArrangement) == kRxArrangementDcb) SetReg(Handle, kMultipleRxQueueControl, mrqc & ~kRxArrangement);
        ClearBits(Handle, kDcbTxControl, kDcbTxEnables);
        return BackToQueueZero(Handle);
    }
    const VEK_STATUS first = PacketBuffers(Handle, true);
    ClearBits(Handle, kRxArbiterControl, kArbiterDisable);
    SetReg(Handle, kMultipleRxQueueControl,
           (Reg(Handle, kMultipleRxQueueControl) & ~kRxArrangement) | kRxArrangementDcb);
    SetBits(Handle, kDcbTxControl, kDcbTxEnables);
    const VEK_STATUS status = SelectPriorityQueues(Handle, kQueues, first);
    SetReg(Handle, kRxUserPriorityMap, kIdentityPriorityMap);
    SetReg(Handle, kTxUserPriorityMap, kIdentityPriorityMap);
    return status;
}

VEK_STATUS _VekPraxm401SetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable,
                                                    UINT32 *NumberOfUserPriorities) {
    *NumberOfUserPriorities = kUserPriorities;
    if (Enable != TRUE) {
        (void)PacketBuffers(Handle, false);
        SetBits(Handle, kRxArbiterControlG1, kArbiterDisable);
        ClearBits(Handle, kDcbControlG1, kDcbEnableG1);
        return BackToQueueZero(Handle);
    }
    const VEK_STATUS first = PacketBuffers(Handle, true);
    ClearBits(Handle, kRxArbiterControlG1, kArbiterDisable);
    SetBits(Handle, kDcbControlG1, kDcbEnableG1);
    return SelectPriorityQueues(Handle, kQueuesG1, first);
}
