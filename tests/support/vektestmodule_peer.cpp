// The test module's side of the tests between two adapters: per function its link capabilities, IEEE counters of
// what it receives, a 1588 clock on virtual time, time stamps and the sequence id latched for PTP frames (EtherType
// 0x88F7), tag words in its receive descriptors, and an in-test far end that sees what the function sends. The
// slots wrap those the loopback adapter stored, so that frames still travel the module's wire.
#include <algorithm>
#include <cstring>

#include "vekcodes.h"
#include "vekos.h"
#include "simapi.h"  // virtual time
#include "vektestmodule.h"
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

constexpr UINT32 kPtpEtherType = 0x88F7;
constexpr UINT32 kVlanEtherType = 0x8100;
constexpr UINT32 kPtpSequenceIdOffset = 30;
constexpr UINT8 kPtpSync = 0, kPtpDelayReq = 1;  // the event messages of the exchange
constexpr UINT32 kCrcErrorStatus = 0x2;
constexpr INT64 kNsPerSecond = 1000000000;

// The slots the loopback adapter (or the module's recorders) stored before the peer slots wrap them.
struct Wrapped {
    VEK_TRANSMIT_DATA_ON_QUEUE TransmitOnQueue = nullptr;
    VEK_TRANSMIT_DATA_ON_QUEUE_AND_CONFIRM TransmitAndConfirm = nullptr;
    VEK_TRANSMIT_DATA_AND_DESC_ON_QUEUE_AND_CONFIRM TransmitWithDescriptorAndConfirm = nullptr;
    VEK_TRANSMIT_DATA_AND_DESCRIPTOR_ON_QUEUE TransmitWithDescriptor = nullptr;
    VEK_RECEIVE_DATA_ON_QUEUE Receive = nullptr;
    VEK_RECEIVE_DATA_AND_DESCRIPTOR_ON_QUEUE ReceiveWithDescriptor = nullptr;
    VEK_GET_RECEIVE_RESOURCE_COUNT_ON_QUEUE Pending = nullptr;
};
Wrapped g_wrapped;

UINT32 KeyOf(VEK_ADAPTER_HANDLE Handle) {
    const VEK_DEVICE_LOCATION &location = Handle->DeviceLocation;
    return FunctionKey(_VekLocationBus(location), _VekLocationDevice(location), _VekLocationFunction(location));
}

// The 1588 clock runs on virtual time as it stands: reading it is no busy-wait that moves time on (a stamp taken
// while a frame arrives is the time it arrived).
UINT64 Now() { return sim::now_ns(); }

// The offset of the PTP header of a frame, 0 when it is none.
UINT32 PtpOffset(const UINT8 *Frame, UINT32 Length) {
    if (Frame == nullptr || Length < 14) return 0;
    if (Be16(Frame + 12) == kPtpEtherType) return 14;
    if (Length >= 18 && Be16(Frame + 12) == kVlanEtherType && Be16(Frame + 16) == kPtpEtherType) return 18;
    return 0;
}

// The receive match of the time-sync set-up names an event message (Sync for a slave, Delay_Req for a master):
// only those latch a stamp, so that a Follow_Up or Delay_Resp never holds the one stamp register, and the sequence
// id register keeps the id of the exchange's Sync.
bool EventMessage(const UINT8 *Ptp) {
    const UINT8 type = Ptp[0] & 0x0F;
    return type == kPtpSync || type == kPtpDelayReq;
}

void LatchReceive(VEK_ADAPTER_HANDLE Handle, const UINT8 *Frame, UINT32 Length) {
    TestModule::PeerPort &port = PortOf(Handle);
    const UINT32 ptp = PtpOffset(Frame, Length);
    if (ptp == 0 || !port.Stamps || port.RxLatched || Length < ptp + kPtpSequenceIdOffset + 2) return;
    if (!EventMessage(Frame + ptp)) return;
    port.RxLatched = true;
    port.RxStamp = PortClock(Handle);
    // The header carries the sequence id least significant byte first.
    port.RxSequenceId = static_cast<UINT16>(Frame[ptp + kPtpSequenceIdOffset] | Frame[ptp + kPtpSequenceIdOffset + 1] << 8);
}

bool InternalLoopback(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 mode = static_cast<UINT32>(ModuleOf(Handle).LinkState.LoopbackMode);
    return mode == 1 || mode == 2 || mode == 3 || mode == 5 || mode == 6 || mode == 7;
}

// Whether the function's switches put a cable or a plug at its wire end, and the adapter at its far end then
// (null while the peer is not open).
bool WireTarget(VEK_ADAPTER_HANDLE Handle, VEK_ADAPTER_HANDLE *Target) {
    TestModule &m = ModuleOf(Handle);
    const TestModule::Function &function = FunctionOf(Handle);
    if (function.Plug) {
        *Target = Handle;
        return true;
    }
    if (!function.Wired) return false;
    const auto peer = m.Functions.find(function.Peer);
    *Target = peer != m.Functions.end() ? peer->second.Handle : nullptr;
    return true;
}

// The adapter a frame sent now reaches through the module (null when none).
VEK_ADAPTER_HANDLE Destination(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_HANDLE target = nullptr;
    if (WireTarget(Handle, &target)) return target;
    if (InternalLoopback(Handle) || ModuleOf(Handle).Loop.Plug) return Handle;
    return nullptr;
}

size_t Held(VEK_ADAPTER_HANDLE Handle) {
    size_t frames = 0;
    for (const auto &queue : FunctionOf(Handle).Rx) frames += queue.size();
    return frames;
}

// Around every transmit: the transmit stamp, the receive stamp where the frame arrives, the frames lost to a full
// queue, and the far end.
template <typename Send>
VEK_STATUS Transmit(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, Send &&Original) {
    TestModule::PeerPort &port = PortOf(Handle);
    const auto *bytes = static_cast<const UINT8 *>(Data);
    const bool ptp = PtpOffset(bytes, Length) != 0;
    VEK_ADAPTER_HANDLE target = Destination(Handle);
    const size_t before = target != nullptr ? Held(target) : 0;
    const bool full = target != nullptr && FunctionOf(target).Rx.size() != 0 &&
                      FunctionOf(target).Rx[Queue < FunctionOf(target).Rx.size() ? Queue : 0].size() >=
                          ModuleOf(Handle).RxQueueLimit;
    // The stamp is the time the frame leaves, taken before the wire (a far end may answer at once).
    const UINT64 departure = PortClock(Handle);
    const VEK_STATUS status = Original();
    if (status != VEK_SUCCESS) return status;
    if (ptp && port.Stamps && !port.TxLatched) {
        port.TxLatched = true;
        port.TxStamp = departure;
    }
    if (target != nullptr) {
        const size_t after = Held(target);
        if (after > before && ptp) LatchReceive(target, bytes, Length);
        if (after == before && full) ++PortOf(target).MissedPackets;
    }
    if (port.FarEnd) {
        const auto far_end = port.FarEnd;
        far_end(Queue, std::vector<UINT8>(bytes, bytes + Length));
    }
    return status;
}

VEK_STATUS TransmitOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    return Transmit(Handle, Queue, Data, Length,
                    [&] { return g_wrapped.TransmitOnQueue(Handle, Queue, Data, Length, Flags); });
}
VEK_STATUS TransmitAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 Timeout,
                              UINT32 *Flags) {
    return Transmit(Handle, Queue, Data, Length,
                    [&] { return g_wrapped.TransmitAndConfirm(Handle, Queue, Data, Length, Timeout, Flags); });
}
VEK_STATUS TransmitWithDescriptorAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                            UINT32 Timeout, UINT32 *Flags, void *Descriptor) {
    return Transmit(Handle, Queue, Data, Length, [&] {
        return g_wrapped.TransmitWithDescriptorAndConfirm(Handle, Queue, Data, Length, Timeout, Flags, Descriptor);
    });
}
VEK_STATUS TransmitWithDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags,
                                  void *Descriptor) {
    return Transmit(Handle, Queue, Data, Length, [&] {
        return g_wrapped.TransmitWithDescriptor(Handle, Queue, Data, Length, Flags, Descriptor);
    });
}

void Poll(VEK_ADAPTER_HANDLE Handle) {
    const auto on_poll = PortOf(Handle).OnPoll;
    if (on_poll) on_poll();
}

// Around every receive: the far end's turn first, then the counters of the frame taken.
template <typename Take>
VEK_STATUS Receive(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Flags, Take &&Original) {
    Poll(Handle);
    const size_t before = Held(Handle);
    UINT32 own_flags = 0;
    UINT32 *flags = Flags != nullptr ? Flags : &own_flags;
    const VEK_STATUS status = Original(flags);
    TestModule::PeerPort &port = PortOf(Handle);
    if (status != VEK_SUCCESS) {
        if (Held(Handle) < before) ++port.RxErrors;  // a frame was there and its receive failed
        return status;
    }
    (void)Queue;
    ++port.TotalPackets;
    if ((*flags & kCrcErrorStatus) != 0) {
        ++port.CrcErrors;
    } else {
        ++port.GoodPackets;
    }
    return status;
}

VEK_STATUS ReceiveOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    return Receive(Handle, Queue, Flags,
                   [&](UINT32 *TakenFlags) { return g_wrapped.Receive(Handle, Queue, Data, Length, TakenFlags); });
}

VEK_STATUS ReceiveWithDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags,
                                 void *Descriptor) {
    const VEK_STATUS status = Receive(Handle, Queue, Flags, [&](UINT32 *TakenFlags) {
        return g_wrapped.ReceiveWithDescriptor(Handle, Queue, Data, Length, TakenFlags, Descriptor);
    });
    // The tag words go to bytes 14-17 of a descriptor area of 32 bytes; ports without tags leave it as it is.
    const TestModule::PeerPort &port = PortOf(Handle);
    if (status == VEK_SUCCESS && Descriptor != nullptr && (port.TagWords[0] != 0 || port.TagWords[1] != 0)) {
        auto *bytes = static_cast<UINT8 *>(Descriptor);
        std::memcpy(bytes + 14, &port.TagWords[0], 2);
        std::memcpy(bytes + 16, &port.TagWords[1], 2);
    }
    return status;
}

VEK_STATUS Pending(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    Poll(Handle);
    return g_wrapped.Pending(Handle, Queue, Count);
}

VEK_STATUS LinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    TestModule &m = ModuleOf(Handle);
    ++m.Calls[79];
    if (m.FailSlot == 79) return m.FailStatus;
    if (Capabilities == nullptr) return VEK_INVALID_PARAMETER;
    *Capabilities = static_cast<VEK_SPEED_DUPLEX>(PortOf(Handle).LinkCapabilities);
    return VEK_SUCCESS;
}

// The settings the last link reset was given (those of the module until then).
VEK_STATUS LinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    TestModule &m = ModuleOf(Handle);
    ++m.Calls[76];
    if (m.FailSlot == 76) return m.FailStatus;
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    *Settings = m.LinkSettings;
    return VEK_SUCCESS;
}

// ---- The 1588 clock and its stamps -----------------------------------------------------------------------------

bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot) {
    TestModule &m = ModuleOf(Handle);
    ++m.Calls[Slot];
    return m.FailSlot == Slot;
}

VEK_STATUS SystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *Time) {
    if (Enter(Handle, 265)) return ModuleOf(Handle).FailStatus;
    if (Time == nullptr) return VEK_INVALID_PARAMETER;
    *Time = PortClock(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS TakeStamp(bool &Latched, UINT64 Stamp, UINT64 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    if (!Latched) return VEK_NO_TIMESTAMP_FOUND;
    Latched = false;
    *Value = Stamp;
    return VEK_SUCCESS;
}

VEK_STATUS TxStamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Value) {
    if (Enter(Handle, 266)) return ModuleOf(Handle).FailStatus;
    TestModule::PeerPort &port = PortOf(Handle);
    return TakeStamp(port.TxLatched, port.TxStamp, Value);
}

VEK_STATUS RxStamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Value) {
    if (Enter(Handle, 267)) return ModuleOf(Handle).FailStatus;
    TestModule::PeerPort &port = PortOf(Handle);
    return TakeStamp(port.RxLatched, port.RxStamp, Value);
}

VEK_STATUS ClearTxStamp(VEK_ADAPTER_HANDLE Handle) {
    if (Enter(Handle, 268)) return ModuleOf(Handle).FailStatus;
    PortOf(Handle).TxLatched = false;
    return VEK_SUCCESS;
}

VEK_STATUS ClearRxStamp(VEK_ADAPTER_HANDLE Handle) {
    if (Enter(Handle, 269)) return ModuleOf(Handle).FailStatus;
    PortOf(Handle).RxLatched = false;
    return VEK_SUCCESS;
}

VEK_STATUS RxSequenceId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id) {
    if (Enter(Handle, 270)) return ModuleOf(Handle).FailStatus;
    if (Id == nullptr) return VEK_INVALID_PARAMETER;
    *Id = PortOf(Handle).RxSequenceId;
    return VEK_SUCCESS;
}

// Moves what the rate accrued so far into the port, so that a new rate counts from now.
void Rebase(VEK_ADAPTER_HANDLE Handle) {
    TestModule::PeerPort &port = PortOf(Handle);
    const UINT64 now = Now();
    port.RateAccruedNs += static_cast<INT64>(now - port.RateSinceNs) * port.RatePpb / kNsPerSecond;
    port.RateSinceNs = now;
}

VEK_STATUS AdjustRate(VEK_ADAPTER_HANDLE Handle, UINT64 Interval, INT64 MeanAdjustment) {
    if (Enter(Handle, 271)) return ModuleOf(Handle).FailStatus;
    TestModule::PeerPort &port = PortOf(Handle);
    ++port.RateAdjustments;
    if (Interval == 0) return VEK_SUCCESS;
    Rebase(Handle);
    // The slave fell behind by MeanAdjustment every Interval: run faster by that share.
    port.RatePpb += static_cast<INT64>(static_cast<double>(MeanAdjustment) * 1e9 / static_cast<double>(Interval));
    return VEK_SUCCESS;
}

VEK_STATUS IncrementTargetTime(VEK_ADAPTER_HANDLE Handle) {
    if (Enter(Handle, 272)) return ModuleOf(Handle).FailStatus;
    ++PortOf(Handle).TargetTimeIncrements;
    return VEK_SUCCESS;
}

VEK_STATUS SetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD) {
    if (Enter(Handle, 273)) return ModuleOf(Handle).FailStatus;
    return VEK_SUCCESS;
}

VEK_STATUS WriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 Adjustment) {
    if (Enter(Handle, 274)) return ModuleOf(Handle).FailStatus;
    TestModule::PeerPort &port = PortOf(Handle);
    port.OffsetNs += Adjustment;
    port.LastTimeAdjustment = Adjustment;
    ++port.TimeAdjustments;
    return VEK_SUCCESS;
}

VEK_STATUS CheckValidTimeStamp(VEK_ADAPTER_HANDLE Handle) {
    if (Enter(Handle, 242)) return ModuleOf(Handle).FailStatus;
    TestModule::PeerPort &port = PortOf(Handle);
    if (!port.RxLatched) return VEK_NO_TIMESTAMP_FOUND;
    port.RxLatched = false;
    return VEK_SUCCESS;
}

}  // namespace

TestModule::PeerPort &PortOf(VEK_ADAPTER_HANDLE Handle) { return ModuleOf(Handle).PeerTests.Ports[KeyOf(Handle)]; }

UINT64 PortClock(VEK_ADAPTER_HANDLE Handle) {
    const TestModule::PeerPort &port = PortOf(Handle);
    const UINT64 now = Now();
    const INT64 accrued = port.RateAccruedNs + static_cast<INT64>(now - port.RateSinceNs) * port.RatePpb / kNsPerSecond;
    return static_cast<UINT64>(static_cast<INT64>(now) + port.OffsetNs + accrued);
}

void InjectFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, std::vector<UINT8> Frame, UINT32 Status) {
    std::vector<std::deque<TestModule::LoopbackFrame>> &queues = FunctionOf(Handle).Rx;
    if (queues.empty()) queues.resize(1);
    std::deque<TestModule::LoopbackFrame> &queue = queues[Queue < queues.size() ? Queue : 0];
    if (queue.size() >= ModuleOf(Handle).RxQueueLimit) {
        ++PortOf(Handle).MissedPackets;
        return;
    }
    LatchReceive(Handle, Frame.data(), static_cast<UINT32>(Frame.size()));
    queue.push_back({std::move(Frame), Status, false});
}

void LatchArrival(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT8> &Frame) {
    LatchReceive(Handle, Frame.data(), static_cast<UINT32>(Frame.size()));
}

void AttachPeer(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = ModuleOf(Adapter);
    TestModule::PeerPort &port = PortOf(Adapter);
    port.RateSinceNs = Now();
    port.TxLatched = port.RxLatched = false;
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    // The same functions for every function of the module: keep the first ones seen, never our own.
    if (table.VekFuncTransmitDataOnQueue != TransmitOnQueue) {
        g_wrapped.TransmitOnQueue = table.VekFuncTransmitDataOnQueue;
        g_wrapped.TransmitAndConfirm = table.VekFuncTransmitDataOnQueueAndConfirm;
        g_wrapped.TransmitWithDescriptorAndConfirm = table.VekFuncTransmitDataAndDescOnQueueAndConfirm;
        g_wrapped.TransmitWithDescriptor = table.VekFuncTransmitDataAndDescriptorOnQueue;
        g_wrapped.Receive = table.VekFuncReceiveDataOnQueue;
        g_wrapped.ReceiveWithDescriptor = table.VekFuncReceiveDataAndDescriptorOnQueue;
        g_wrapped.Pending = table.VekFuncGetReceiveResourceCountOnQueue;
    }
    table.VekFuncTransmitDataOnQueue = TransmitOnQueue;
    table.VekFuncTransmitDataOnQueueAndConfirm = TransmitAndConfirm;
    table.VekFuncTransmitDataAndDescOnQueueAndConfirm = TransmitWithDescriptorAndConfirm;
    table.VekFuncTransmitDataAndDescriptorOnQueue = TransmitWithDescriptor;
    table.VekFuncReceiveDataOnQueue = ReceiveOnQueue;
    table.VekFuncReceiveDataAndDescriptorOnQueue = ReceiveWithDescriptor;
    table.VekFuncGetReceiveResourceCountOnQueue = Pending;
    table.VekFuncGetLinkCapabilities = LinkCapabilities;
    table.VekFuncGetLinkSettings = LinkSettings;
    table.VekFuncTimesyncGetSystemTime = SystemTime;
    table.VekFuncTimesyncGetTxPacketTimestamp = TxStamp;
    table.VekFuncTimesyncGetRxPacketTimestamp = RxStamp;
    table.VekFuncTimesyncClearTxPacketTimestamp = ClearTxStamp;
    table.VekFuncTimesyncClearRxPacketTimestamp = ClearRxStamp;
    table.VekFuncTimesyncGetRxSequenceId = m.PeerTests.SequenceIdOperation ? RxSequenceId : nullptr;
    table.VekFuncTimesyncAdjustForClockRateError = AdjustRate;
    table.VekFuncTimesyncUpdateTargetTimeClock = IncrementTargetTime;
    table.VekFuncTimesyncSetupSystemTimer = SetupSystemTimer;
    table.VekFuncTimesyncWriteTimeAdjustment = WriteTimeAdjustment;
    table.VekFuncCheckValidTimeStamp = CheckValidTimeStamp;
}

}  // namespace vektest
