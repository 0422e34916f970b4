// The test module as a loopback adapter for the test engine: a frame sent on transmit queue q comes back on
// receive queue q while the loopback mode is internal or a plug is in, with VLAN insertion, stripping and
// filtering, a link that comes up after a delay and may flap, and faults switched on by frame number. It acts
// only by the switches of TestModule::Loop; time is the platform's (virtual) clock.
#include <algorithm>
#include <cstring>

#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektestmodule_security.h"  // ---- security, FCoE and traffic classes
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

constexpr UINT8 kForeignAddress[6] = {0x02, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
constexpr UINT64 kNsPerMs = 1000000;
constexpr VEK_OFFLOAD_CAPABILITIES kSegmentation = VEK_OFFLOAD_TSO;

UINT64 NowNs() { return VekGetTimeStamp(); }

bool InternalLoopback(UINT32 Mode) { return Mode == 1 || Mode == 2 || Mode == 3 || Mode == 5 || Mode == 6 || Mode == 7; }

// ---- The link clock ---------------------------------------------------------------------------------------------

void UpdateLink(TestModule::LoopbackSwitches &l) {
    const UINT64 now = NowNs();
    for (;;) {
        if (!l.LinkUp) {
            if (l.NoLink) return;
            const UINT64 up = l.DownSinceNs + l.LinkUpDelayMs * kNsPerMs;
            if (now < up) return;
            l.LinkUp = true;
            l.UpAtNs = up;
            l.LinkChanged = true;
            continue;
        }
        if (l.FlapsLeft == 0) return;
        const UINT64 down = l.UpAtNs + l.FlapAfterMs * kNsPerMs;
        if (now < down) return;
        l.LinkUp = false;
        l.DownSinceNs = down;
        --l.FlapsLeft;
        l.LinkChanged = true;
    }
}

VEK_LINK_STATE StateOf(TestModule &m) {
    UpdateLink(m.Loop);
    VEK_LINK_STATE state = m.LinkState;
    state.LinkEstablished = m.Loop.LinkUp ? TRUE : FALSE;
    return state;
}

VEK_STATUS ResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    TestModule &m = M(Handle);
    ++m.Calls[74];
    if (m.FailSlot == 74) return m.FailStatus;
    if (Settings != nullptr) {
        m.LinkSettings = *Settings;
        m.LinkState.LoopbackMode = Settings->LoopbackMode;
    }
    TestModule::LoopbackSwitches &l = m.Loop;
    l.LinkUp = false;
    l.LinkChanged = true;
    l.DownSinceNs = NowNs();
    l.FlapsLeft = l.LinkFlaps;
    VEK_LINK_STATE state = StateOf(m);
    FollowWireLink(Handle, &state);  // ---- link from the wire end: the new settings advertised
    if (State != nullptr) *State = state;
    return VEK_SUCCESS;
}

VEK_STATUS LinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    TestModule &m = M(Handle);
    ++m.Calls[75];
    if (m.FailSlot == 75) return m.FailStatus;
    *State = StateOf(m);
    FollowWireLink(Handle, State);  // ---- link from the wire end
    return VEK_SUCCESS;
}

BOOLEAN HasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = M(Handle);
    ++m.Calls[80];
    UpdateLink(m.Loop);
    const bool wire_changed = WireLinkChanged(Handle, m.Loop.LinkUp);  // ---- link from the wire end
    const bool changed = m.Loop.LinkChanged || wire_changed;
    m.Loop.LinkChanged = false;
    return changed ? TRUE : FALSE;
}

// ---- Adapter control ---------------------------------------------------------------------------------------------

void ClearQueues(VEK_ADAPTER_HANDLE Handle) {
    for (auto &queue : FunctionOf(Handle).Rx) queue.clear();
}

VEK_STATUS Start(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = M(Handle);
    ++m.Calls[2];
    if (m.FailSlot == 2) return m.FailStatus;
    ++m.Loop.Starts;
    m.Loop.Started = true;
    UpdateLink(m.Loop);
    HaltWireLink(Handle, false, m.Loop.LinkUp);  // ---- link from the wire end
    return VEK_SUCCESS;
}

VEK_STATUS Stop(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = M(Handle);
    ++m.Calls[3];
    if (m.FailSlot == 3) return m.FailStatus;
    ++m.Loop.Stops;
    m.Loop.Started = false;
    UpdateLink(m.Loop);
    HaltWireLink(Handle, true, m.Loop.LinkUp);  // ---- link from the wire end
    ClearQueues(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS Reset(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = M(Handle);
    ++m.Calls[4];
    if (m.FailSlot == 4) return m.FailStatus;
    ++m.Loop.Resets;
    ClearQueues(Handle);
    UpdateLink(m.Loop);
    HaltWireLink(Handle, false, m.Loop.LinkUp);  // ---- link from the wire end: a reset adapter runs again
    return VEK_SUCCESS;
}

// ---- The wire ----------------------------------------------------------------------------------------------------

// The receive queues are the function's own (vektestmodule_rings.cpp).
std::deque<TestModule::LoopbackFrame> &QueueOf(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    std::vector<std::deque<TestModule::LoopbackFrame>> &queues = FunctionOf(Handle).Rx;
    const UINT32 count = std::max<UINT32>(M(Handle).RxQueues, 1);
    if (queues.size() < count) queues.resize(count);
    return queues[Queue < count ? Queue : 0];
}

// The folded one's-complement sum of Length bytes (a last odd byte padded with zero) added to Sum.
UINT32 OnesSum(const UINT8 *Data, UINT32 Length, UINT32 Sum) {
    for (UINT32 i = 0; i + 1 < Length; i += 2) Sum += Be16(Data + i);
    if (Length % 2 != 0) Sum += static_cast<UINT32>(Data[Length - 1]) << 8;
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return Sum;
}

// With segmentation on, an IPv4 TCP frame whose payload exceeds the MSS leaves as MSS-sized segments: headers
// copied, IPv4 total length, identification and checksum redone, the sequence number advanced, FIN and PSH only on
// the last, the TCP checksum redone.
std::vector<std::vector<UINT8>> Segment(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT8> &Frame) {
    const UINT32 mss = Handle->TsoInfo.Mss;
    if ((Handle->OffloadInfo.EnabledOffload & kSegmentation) == 0 || mss == 0 || Frame.size() < 54 ||
        Be16(&Frame[12]) != 0x0800 || Frame[23] != 6) {
        return {Frame};
    }
    const UINT32 ip = 14;
    const UINT32 ip_length = (Frame[ip] & 0x0F) * 4u;
    const UINT32 tcp = ip + ip_length;
    if (Frame.size() < tcp + 20) return {Frame};
    const UINT32 headers = tcp + (Frame[tcp + 12] >> 4) * 4u;
    if (Frame.size() <= headers + mss) return {Frame};
    std::vector<std::vector<UINT8>> segments;
    const UINT32 payload = static_cast<UINT32>(Frame.size()) - headers;
    const UINT32 sequence = Be32(&Frame[tcp + 4]);
    for (UINT32 offset = 0; offset < payload; offset += mss) {
        const UINT32 share = std::min(mss, payload - offset);
        std::vector<UINT8> segment(Frame.begin(), Frame.begin() + headers);
        segment.insert(segment.end(), Frame.begin() + headers + offset, Frame.begin() + headers + offset + share);
        const UINT32 index = static_cast<UINT32>(segments.size());
        PutBe16(&segment[ip + 2], ip_length + (headers - tcp) + share);
        PutBe16(&segment[ip + 4], Be16(&segment[ip + 4]) + index);
        PutBe32(&segment[tcp + 4], sequence + offset);
        if (offset + share < payload) segment[tcp + 13] = static_cast<UINT8>(segment[tcp + 13] & ~0x09);
        segment[ip + 10] = segment[ip + 11] = 0;
        PutBe16(&segment[ip + 10], ~OnesSum(&segment[ip], ip_length, 0) & 0xFFFF);
        // The TCP checksum over the pseudo-header (addresses, protocol, TCP length) and the segment.
        const UINT32 tcp_bytes = static_cast<UINT32>(segment.size()) - tcp;
        segment[tcp + 16] = segment[tcp + 17] = 0;
        UINT32 pseudo = OnesSum(&segment[ip + 12], 8, 0) + 6 + tcp_bytes;
        PutBe16(&segment[tcp + 16], ~OnesSum(&segment[tcp], tcp_bytes, pseudo) & 0xFFFF);
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Puts one frame of transmit call Number on the receive side of Queue, as the switches say; Status is added to
// its receive status. A full queue loses the frame.
void Deliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, std::vector<UINT8> Bytes, UINT32 Status = 0) {
    TestModule &m = M(Handle);
    TestModule::LoopbackSwitches &l = m.Loop;
    if (!VirtReceive(Handle, Bytes, &Queue)) return;  // virtualisation: receive-address filter and VMDq pools
    std::deque<TestModule::LoopbackFrame> &rx = QueueOf(Handle, Queue);
    if (rx.size() >= m.RxQueueLimit) return;
    if (l.ForeignBefore.count(Number) != 0) {
        std::vector<UINT8> foreign = Bytes;
        std::memcpy(foreign.data(), kForeignAddress, 6);
        rx.push_back({std::move(foreign), 0, false});
    }
    if (l.CorruptCopyBefore.count(Number) != 0) {
        std::vector<UINT8> copy = Bytes;
        if (l.CorruptByte < copy.size()) copy[l.CorruptByte] ^= 0xFF;
        for (UINT32 i = 0; i < l.CorruptCopies; ++i) rx.push_back({copy, 0, false});
    }
    if (l.DropAll || l.Drop.count(Number) != 0) return;
    TestModule::LoopbackFrame frame{std::move(Bytes), Status, l.FailReceive.count(Number) != 0};
    std::vector<UINT8> &b = frame.Bytes;
    if (l.Corrupt.count(Number) != 0 && l.CorruptByte < b.size()) b[l.CorruptByte] ^= 0xFF;
    if (l.ForeignOnly) std::memcpy(b.data(), kForeignAddress, 6);
    if (b.size() >= 18 && Be16(&b[12]) == 0x8100) {
        const UINT32 tci = Be16(&b[14]);
        if (l.VlanFiltering && l.VlanIds.count(tci & 0xFFF) == 0) return;
        if (l.VlanStripping) {
            b.erase(b.begin() + 12, b.begin() + 16);
            const UINT32 reported = l.WrongTag.count(Number) != 0 ? (tci + 1) & 0xFFFF : tci;
            frame.Status |= reported << 16;
        }
    }
    if (l.CrcError.count(Number) != 0) frame.Status |= 0x2;
    if (OffloadDeliver(Handle, Queue, frame)) return;  // offloading loopback: steered or held
    rx.push_back(std::move(frame));
}

// Takes frame Number where it goes: along the wire (its buffers marked where the sender ended a frame), or back
// to the sender while the loopback mode is internal or a plug is in.
void Carry(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, const std::vector<UINT8> &Frame, UINT32 Flags) {
    TestModule &m = M(Handle);
    VEK_ADAPTER_HANDLE target = nullptr;
    if (SwitchTarget(Handle, Frame, &target)) {  // virtualisation: the internal switch between PF and VFs
        if (target == nullptr) return;
    } else if (WireConnected(Handle)) {  // the sim wire end (rings.cpp)
        for (const std::vector<UINT8> &piece : Segment(Handle, Frame)) SendOnWire(Handle, Queue, Number, piece, Flags);
        return;
    } else if (InternalLoopback(static_cast<UINT32>(m.LinkState.LoopbackMode)) || m.Loop.Plug) {
        target = Handle;
    } else {
        return;
    }
    // ---- security, FCoE and traffic classes: the frames an offload of vektestmodule_security.cpp makes of it
    std::vector<std::vector<UINT8>> protected_pieces;
    if (SecurityCarry(Handle, Queue, Frame, &protected_pieces)) {
        for (std::vector<UINT8> &piece : protected_pieces) Deliver(target, Queue, Number, std::move(piece), 0);
        return;
    }
    // ---- end of security, FCoE and traffic classes
    for (std::vector<UINT8> &piece : Segment(Handle, Frame)) Deliver(target, Queue, Number, std::move(piece), 0);
}

VEK_STATUS Transmit(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    TestModule &m = M(Handle);
    TestModule::LoopbackSwitches &l = m.Loop;
    const UINT64 number = l.Sent++;
    const UINT32 flags = Flags != nullptr ? *Flags : 1;
    if (l.Record) {
        l.TxFlags.push_back(flags);
        l.TxQueues.push_back(Queue);
        l.TxLengths.push_back(Length);
    }
    if (m.FailSlot == 57 || l.FailTransmit.count(number) != 0) return m.FailStatus;
    if (Data == nullptr || Length < 14 || Queue >= m.TxQueues) return VEK_INVALID_PARAMETER;
    const auto *bytes = static_cast<const UINT8 *>(Data);
    std::vector<UINT8> frame(bytes, bytes + Length);
    if ((flags & 0x4) != 0) {
        const UINT8 tag[4] = {0x81, 0x00, static_cast<UINT8>(flags >> 24), static_cast<UINT8>(flags >> 16)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    OffloadTransmit(Handle, frame, flags);  // offloading loopback: checksum insertion
    Carry(Handle, Queue, number, frame, flags);
    return VEK_SUCCESS;
}

VEK_STATUS TransmitOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    ++M(Handle).Calls[57];
    return Transmit(Handle, Queue, Data, Length, Flags);
}
VEK_STATUS TransmitAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32,
                              UINT32 *Flags) {
    ++M(Handle).Calls[58];
    return Transmit(Handle, Queue, Data, Length, Flags);
}
VEK_STATUS TransmitWithDescriptorAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32,
                                            UINT32 *Flags, void *) {
    ++M(Handle).Calls[59];
    return Transmit(Handle, Queue, Data, Length, Flags);
}
VEK_STATUS TransmitWithDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags,
                                  void *) {
    ++M(Handle).Calls[65];
    return Transmit(Handle, Queue, Data, Length, Flags);
}

void Flood(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    TestModule &m = M(Handle);
    std::deque<TestModule::LoopbackFrame> &rx = QueueOf(Handle, Queue);
    if (!m.Loop.ForeignFlood || !rx.empty()) return;
    std::vector<UINT8> foreign(64, 0x5A);
    std::memcpy(foreign.data(), kForeignAddress, 6);
    rx.push_back({std::move(foreign), 0, false});
}

VEK_STATUS Receive(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    TestModule &m = M(Handle);
    ++m.Calls[61];
    if (m.FailSlot == 61) return m.FailStatus;
    // Without a buffer (and its length word) the frame is taken and dropped.
    if ((Data == nullptr) != (Length == nullptr)) return VEK_INVALID_PARAMETER;
    Flood(Handle, Queue);
    std::deque<TestModule::LoopbackFrame> &rx = QueueOf(Handle, Queue);
    if (rx.empty()) WireIdle(Handle);  // time moves on to the next frame on the wire
    if (rx.empty()) return VEK_HARDWARE_FAILURE;
    TestModule::LoopbackFrame frame = std::move(rx.front());
    rx.pop_front();
    if (frame.FailReceive) return VEK_HARDWARE_FAILURE;
    OffloadReceive(Handle, frame);  // offloading loopback: receive flags and descriptor
    if (Data == nullptr) {
        if (Flags != nullptr) *Flags = frame.Status;
        return VEK_SUCCESS;
    }
    const UINT32 size = std::min<UINT32>(static_cast<UINT32>(frame.Bytes.size()), *Length);
    std::memcpy(Data, frame.Bytes.data(), size);
    *Length = size;
    if (Flags != nullptr) *Flags = frame.Status;
    return VEK_SUCCESS;
}

VEK_STATUS ReceiveWithDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags,
                                 void *) {
    return Receive(Handle, Queue, Data, Length, Flags);
}

VEK_STATUS Pending(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    TestModule &m = M(Handle);
    ++m.Calls[64];
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    Flood(Handle, Queue);
    if (QueueOf(Handle, Queue).empty()) WireIdle(Handle);  // time moves on to the next frame on the wire
    *Count = static_cast<UINT32>(QueueOf(Handle, Queue).size());
    return VEK_SUCCESS;
}

// ---- Filters -------------------------------------------------------------------------------------------------------

BOOLEAN VlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    TestModule &m = M(Handle);
    ++m.Calls[217];
    return m.Loop.VlanIds.count(Id) != 0 ? TRUE : FALSE;
}

BOOLEAN CheckMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address, UINT32 Queue) {
    TestModule &m = M(Handle);
    ++m.Calls[250];
    if (VirtOwnsAddress(Handle, Address, Queue)) return TRUE;  // virtualisation: an address of the queue's pool
    for (const auto &accepted : m.Loop.AcceptedAddresses) {
        if (std::memcmp(accepted.data(), Address, 6) == 0) return TRUE;
    }
    return m.Loop.OtherAddressAnswer;
}

}  // namespace

void DeliverFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, std::vector<UINT8> Bytes, UINT32 Status) {
    Deliver(Handle, Queue, Number, std::move(Bytes), Status);  // a frame from the sim wire end
}

void CarryFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const std::vector<UINT8> &Frame, UINT32 Flags) {
    TestModule &m = M(Handle);
    if (!m.Loop.Enabled) return;
    Carry(Handle, Queue, m.Loop.Sent++, Frame, Flags);
}

void AttachLoopback(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = M(Adapter);
    TestModule::LoopbackSwitches &l = m.Loop;
    if (l.MacType != 0) Adapter->VekMacType = l.MacType;
    if (l.Revision >= 0) Adapter->VendorInfo.Revision = static_cast<UINT8>(l.Revision);
    // The link is up as the adapter opens, unless there is none.
    l.LinkUp = !l.NoLink;
    l.LinkChanged = false;
    l.DownSinceNs = l.UpAtNs = NowNs();
    l.FlapsLeft = 0;
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    table.VekFuncStartAdapter = Start;
    table.VekFuncStopAdapter = Stop;
    table.VekFuncResetAdapter = Reset;
    table.VekFuncResetLink = ResetLink;
    table.VekFuncGetLinkState = LinkState;
    table.VekFuncHasLinkChanged = HasLinkChanged;
    table.VekFuncTransmitDataOnQueue = TransmitOnQueue;
    table.VekFuncTransmitDataOnQueueAndConfirm = TransmitAndConfirm;
    table.VekFuncTransmitDataAndDescOnQueueAndConfirm = TransmitWithDescriptorAndConfirm;
    table.VekFuncTransmitDataAndDescriptorOnQueue = TransmitWithDescriptor;
    table.VekFuncReceiveDataOnQueue = Receive;
    table.VekFuncReceiveDataAndDescriptorOnQueue = ReceiveWithDescriptor;
    table.VekFuncGetReceiveResourceCountOnQueue = Pending;
    table.VekFuncIsVlanIdEnabled = VlanIdEnabled;
    table.VekFuncCheckMacAdrForQueue = CheckMacAddress;
    AttachOffload(Adapter);  // offloading loopback
    OpenWireLink(Adapter, l.LinkUp);  // ---- link from the wire end: an adapter opened advertises
}

}  // namespace vektest
