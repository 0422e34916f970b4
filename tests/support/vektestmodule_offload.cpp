// The test module's loopback as an offloading adapter. On transmit it inserts the IPv4 header, TCP and UDP
// checksums and the SCTP CRC that its offload set asks for, unless the frame's transmit flags carry 0x10; inside a
// VXLAN frame (a UDP tunnel on a port the adapter knows) or an NVGRE frame it fills the inner frame's checksums
// and, when it filled any, the tunnel's own UDP checksum; behind a CTS or SIA header tag whose offload is on it
// finds the packet by the tag values the adapter was given. On receive it checks every checksum of the frame into
// the receive flags (0x20 TCP/UDP, 0x40 IPv4) and a descriptor of its own layout; a layer-4 header under an IPv4
// header that fails its check counts as failed too, since its lengths cannot be trusted. A tunnel filter steers
// tunnelled frames to its queue; with coalescing on, TCP segments of a flow are joined until the
// interrupt-throttle timer expires on the virtual clock. The reference sums come from refsums.h, never from the
// packet builder. Switches in TestModule::Offload turn each behaviour off or wrong.
#include <algorithm>
#include <cstring>

#include "refsums.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektestmodule_security.h"  // ---- security, FCoE and traffic classes
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

using Bytes = std::vector<UINT8>;

constexpr UINT32 kIpv4TxChecksum = 0x1, kTcpTxChecksum = 0x4, kUdpTxChecksum = 0x8, kCoalescing = 0x20000,
                 kSctpTxChecksum = 0x200000;
constexpr UINT32 kChecksumsAsBuilt = 0x10;
constexpr UINT32 kRxL4Error = 0x20, kRxIpv4Error = 0x40;
constexpr UINT8 kTcp = 6, kUdp = 17, kGre = 47, kSctp = 132;
constexpr UINT64 kNsPerMs = 1000000;

using Switches = TestModule::OffloadSwitches;

// ---- Finding the IPv4 packets of a frame ---------------------------------------------------------------------------

// One IPv4 packet of a frame: where it starts, where its layer-4 header starts and its layer-4 data end, its
// protocol and where its own header ends. A CTS layer-3 tag lies between the header's end and the layer-4 header;
// its trailer is left out of the layer-4 data.
struct Ipv4Packet {
    size_t Ip = 0;
    size_t L4 = 0;
    size_t End = 0;
    UINT8 Protocol = 0;
    size_t HeaderEnd = 0;
};

// The header tags the adapter knows while their offloads are on, laid out by the values it was given (slot 278):
// - CTS layer 2: after the addresses and up to two VLAN tags, the command-tag EtherType (low 16 bits of the high
//   value), its 16-bit words (bits 18-22 of the low value over the skip offset), then the EtherType of the packet.
// - SIA: after the addresses and the VLAN tags an EtherType; with the GRE flag (bit 16 of the low value over the
//   GRE offset) a 20-byte IPv4 header and the GRE word 0x00008848 follow; then the skip words (bits 18-22 of the
//   low value over the skip offset) and, without the nibble flag (bit 17 over the nibble offset), the EtherType
//   of the packet; with it the packet's version nibble tells.
// - CTS layer 3: an IPv4 protocol 50 whose 16 bytes and command-tag words (bits 19-22 of the high value over the
//   skip offset) sit in front of the layer-4 header; the first word's high byte names the protocol inside, and
//   the packet ends in the trailer: pad bytes, their count, a byte, 16 zero bytes.
struct HeaderTags {
    bool CtsL2 = false, Sia = false, CtsL3 = false;
    UINT32 CommandType = 0;
    size_t CommandWords = 0, SkipWords = 0, L3Words = 0;
    bool Gre = false, Nibble = false;
};

constexpr UINT32 kCtsL2 = 0x10000000, kCtsL3 = 0x20000000, kSia = 0x40000000;
constexpr UINT8 kCtsL3Protocol = 50;
constexpr size_t kCtsL3Fixed = 16, kCtsL3TrailerFixed = 18;

UINT32 TagField(UINT32 Value, UINT32 Mask, UINT32 Shift) { return Shift < 32 ? (Value & Mask) >> Shift : 0; }

HeaderTags TagsOf(VEK_ADAPTER_HANDLE Handle) {
    const TestModule &m = M(Handle);
    HeaderTags t;
    if (m.Offload.TagsUnknown) return t;
    const UINT32 set = OffloadSet(Handle);
    t.CtsL2 = (set & kCtsL2) != 0;
    t.Sia = !t.CtsL2 && (set & kSia) != 0;
    t.CtsL3 = (set & kCtsL3) != 0;
    t.CommandType = m.CtsL2.High & 0xFFFF;
    t.CommandWords = TagField(m.CtsL2.Low, 0x007C0000, m.CtsL2.SkipOffset);
    t.SkipWords = TagField(m.Sia.Low, 0x007C0000, m.Sia.SkipOffset);
    t.Gre = TagField(m.Sia.Low, 0x10000, m.Sia.GreOffset) != 0;
    t.Nibble = TagField(m.Sia.Low, 0x20000, m.Sia.NibbleOffset) != 0;
    t.L3Words = TagField(m.CtsL3.High, 0x00780000, m.CtsL3.SkipOffset);
    return t;
}

// The IPv4 header behind the layer-2 tag of a frame; 0 when there is none or the frame does not follow it.
size_t Ipv4BehindTag(const HeaderTags &T, const Bytes &F) {
    size_t at = 12;
    for (int vlan = 0; vlan < 2 && at + 2 <= F.size() && Be16(F, at) == 0x8100; ++vlan) at += 4;
    if (at + 2 > F.size()) return 0;
    if (T.CtsL2) {
        if (Be16(F, at) != T.CommandType) return 0;
        at += 2 + 2 * T.CommandWords;
        return at + 2 <= F.size() && Be16(F, at) == 0x0800 ? at + 2 : 0;
    }
    at += 2;
    if (T.Gre) {
        at += 20;
        if (at + 4 > F.size() || Be32(F, at) != 0x8848) return 0;
        at += 4;
    }
    at += 2 * T.SkipWords;
    if (T.Nibble) return at < F.size() && (F[at] >> 4) == 4 ? at : 0;
    return at + 2 <= F.size() && Be16(F, at) == 0x0800 ? at + 2 : 0;
}

// The IPv4 header of an Ethernet II, VLAN-tagged or SNAP frame starting at Ethernet; 0 when it carries none.
size_t Ipv4Offset(const Bytes &F, size_t Ethernet) {
    if (Ethernet + 14 > F.size()) return 0;
    UINT32 type = Be16(F, Ethernet + 12);
    size_t ip = Ethernet + 14;
    if (type == 0x8100) {
        if (Ethernet + 18 > F.size()) return 0;
        type = Be16(F, Ethernet + 16);
        ip = Ethernet + 18;
    } else if (type <= 1500) {
        if (ip + 8 > F.size() || F[ip] != 0xAA || F[ip + 1] != 0xAA || F[ip + 2] != 0x03) return 0;
        type = Be16(F, ip + 6);
        ip += 8;
    }
    return type == 0x0800 ? ip : 0;
}

bool ParseIpv4(const Bytes &F, size_t Ip, Ipv4Packet *Packet) {
    if (Ip == 0 || Ip + 20 > F.size() || (F[Ip] >> 4) != 4) return false;
    const size_t header = (F[Ip] & 0x0Fu) * 4u;
    const size_t total = Be16(F, Ip + 2);
    if (header < 20 || total < header || Ip + total > F.size()) return false;
    *Packet = {Ip, Ip + header, Ip + total, F[Ip + 9], Ip + header};
    return true;
}

// Steps over a CTS layer-3 tag to the layer-4 header inside and leaves the trailer out of the layer-4 data. A
// tag without words names no protocol: the packet keeps protocol 50 and nothing inside is summed.
void StepOverCtsL3(const HeaderTags &T, const Bytes &F, Ipv4Packet *P) {
    if (!T.CtsL3 || P->Protocol != kCtsL3Protocol || T.L3Words == 0) return;
    const size_t l4 = P->L4 + kCtsL3Fixed + 4 * T.L3Words;
    if (l4 + kCtsL3TrailerFixed > P->End) return;
    const size_t trailer = F[P->End - kCtsL3TrailerFixed] + kCtsL3TrailerFixed;
    if (l4 + trailer > P->End) return;
    P->Protocol = F[P->L4 + kCtsL3Fixed];
    P->L4 = l4;
    P->End -= trailer;
}

bool KnownVxlanPort(const Switches &S, UINT32 Port) {
    if (Port == 0) return false;
    if (Port == S.VxlanPort || Port == S.FixedVxlanPort) return true;
    for (const auto &tunnel : S.Tunnels) {
        if (tunnel.second == Port) return true;
    }
    return false;
}

// The IPv4 packets of a frame, outermost first; the frame is tunnelled when there are two.
std::vector<Ipv4Packet> Walk(const Switches &S, const HeaderTags &T, const Bytes &F) {
    std::vector<Ipv4Packet> packets;
    size_t ethernet = 0;
    for (int depth = 0; depth < 2; ++depth) {
        Ipv4Packet packet;
        const size_t ip = depth == 0 && (T.CtsL2 || T.Sia) ? Ipv4BehindTag(T, F) : Ipv4Offset(F, ethernet);
        if (!ParseIpv4(F, ip, &packet)) break;
        StepOverCtsL3(T, F, &packet);
        packets.push_back(packet);
        if (packet.Protocol == kUdp && packet.L4 + 16 <= packet.End && KnownVxlanPort(S, Be16(F, packet.L4 + 2))) {
            ethernet = packet.L4 + 16;  // UDP and VXLAN headers
        } else if (packet.Protocol == kGre && packet.L4 + 4 <= packet.End && Be16(F, packet.L4 + 2) == 0x6558) {
            const UINT32 flags = Be16(F, packet.L4);
            ethernet = packet.L4 + 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
        } else {
            break;
        }
    }
    return packets;
}

// ---- Checksums ----------------------------------------------------------------------------------------------------

size_t ChecksumField(UINT8 Protocol) { return Protocol == kTcp ? 16 : 6; }

UINT16 HeaderChecksum(const Bytes &F, const Ipv4Packet &P) {
    Bytes header(F.begin() + static_cast<std::ptrdiff_t>(P.Ip), F.begin() + static_cast<std::ptrdiff_t>(P.HeaderEnd));
    header[10] = header[11] = 0;
    return refsums::InternetChecksum(header.data(), header.size());
}
UINT16 TransportChecksum(const Bytes &F, const Ipv4Packet &P) {
    return refsums::TransportChecksum(&F[P.Ip + 12], &F[P.Ip + 16], P.Protocol, &F[P.L4], P.End - P.L4,
                                      ChecksumField(P.Protocol));
}
UINT32 SctpCrc(const Bytes &F, const Ipv4Packet &P) {
    Bytes packet(F.begin() + static_cast<std::ptrdiff_t>(P.L4), F.begin() + static_cast<std::ptrdiff_t>(P.End));
    std::fill(packet.begin() + 8, packet.begin() + 12, 0);
    return refsums::Crc32c(packet.data(), packet.size());
}
// The CRC goes on the wire least significant byte first.
void PutSctpCrc(Bytes &F, size_t At, UINT32 Crc) {
    for (int i = 0; i < 4; ++i) F[At + i] = static_cast<UINT8>(Crc >> (8 * i));
}
bool HasTransportHeader(const Ipv4Packet &P) {
    const size_t need = P.Protocol == kTcp ? 20 : (P.Protocol == kUdp ? 8 : (P.Protocol == kSctp ? 12 : 0));
    return need != 0 && P.L4 + need <= P.End;
}

// Inserts what Set asks for into one IPv4 packet, innermost first; returns whether it changed any field.
bool Insert(Bytes &F, const Ipv4Packet &P, UINT32 Set, bool Inner) {
    bool changed = false;
    if (HasTransportHeader(P)) {
        if ((P.Protocol == kTcp && (Set & kTcpTxChecksum)) || (P.Protocol == kUdp && (Set & kUdpTxChecksum) && Inner)) {
            PutBe16(F, P.L4 + ChecksumField(P.Protocol), TransportChecksum(F, P));
            changed = true;
        } else if (P.Protocol == kSctp && (Set & kSctpTxChecksum)) {
            PutSctpCrc(F, P.L4 + 8, SctpCrc(F, P));
            changed = true;
        }
    }
    if (Set & kIpv4TxChecksum) {
        PutBe16(F, P.Ip + 10, HeaderChecksum(F, P));
        changed = true;
    }
    return changed;
}

// ---- Coalescing ---------------------------------------------------------------------------------------------------------

struct TcpSegment {
    Ipv4Packet Ip;
    size_t Tcp = 0, Payload = 0;
};
bool PlainTcpSegment(const Switches &S, const Bytes &F, TcpSegment *Segment) {
    const std::vector<Ipv4Packet> packets = Walk(S, HeaderTags{}, F);
    if (packets.size() != 1 || packets[0].Protocol != kTcp || !HasTransportHeader(packets[0])) return false;
    const Ipv4Packet &p = packets[0];
    const size_t payload = p.L4 + (F[p.L4 + 12] >> 4) * 4u;
    if (payload > p.End || payload == p.End) return false;
    *Segment = {p, p.L4, payload};
    return true;
}
bool SameFlow(const Bytes &A, const Bytes &B, const TcpSegment &S) {
    // Addresses and ports.
    return std::equal(A.begin() + static_cast<std::ptrdiff_t>(S.Ip.Ip + 12), A.begin() + static_cast<std::ptrdiff_t>(S.Ip.Ip + 20),
                      B.begin() + static_cast<std::ptrdiff_t>(S.Ip.Ip + 12)) &&
           std::equal(A.begin() + static_cast<std::ptrdiff_t>(S.Tcp), A.begin() + static_cast<std::ptrdiff_t>(S.Tcp + 4),
                      B.begin() + static_cast<std::ptrdiff_t>(S.Tcp));
}

std::deque<TestModule::LoopbackFrame> &RxQueue(TestModule &m, UINT32 Queue) {
    // The receive queues are a function's own (vektestmodule_rings.cpp); frames held here go to the first open one.
    std::vector<std::deque<TestModule::LoopbackFrame>> &rx = FirstOpenRx(m);
    const UINT32 count = std::max<UINT32>(m.RxQueues, 1);
    if (rx.size() < count) rx.resize(count);
    return rx[Queue < count ? Queue : 0];
}

// Closes a flow: its frame, with lengths and checksums redone, arrives on its queue as one coalesced frame.
void Close(TestModule &m, Switches::Flow &Flow) {
    Bytes &f = Flow.Bytes;
    const size_t ip = Ipv4Offset(f, 0);
    PutBe16(f, ip + 2, static_cast<UINT32>(f.size() - ip));
    Ipv4Packet packet;
    if (ParseIpv4(f, ip, &packet)) {
        PutBe16(f, packet.L4 + 16, TransportChecksum(f, packet));
        PutBe16(f, packet.Ip + 10, HeaderChecksum(f, packet));
    }
    m.Offload.Coalesced.emplace_back(f, Flow.Segments);
    RxQueue(m, Flow.Queue).push_back({std::move(f), 0, false});
}

void CloseAll(TestModule &m) {
    for (Switches::Flow &flow : m.Offload.Flows) Close(m, flow);
    m.Offload.Flows.clear();
}

// Joins a segment to its open flow, or opens one.
void Coalesce(TestModule &m, UINT32 Queue, Bytes &&F, const TcpSegment &S) {
    Switches &o = m.Offload;
    const UINT32 sequence = Be32(F, S.Tcp + 4);
    const size_t payload = S.Ip.End - S.Payload;
    for (auto it = o.Flows.begin(); it != o.Flows.end(); ++it) {
        if (it->Queue != Queue || !SameFlow(it->Bytes, F, S)) continue;
        const bool full = o.CoalesceLimit != 0 && it->Segments >= o.CoalesceLimit;
        if (sequence == it->NextSequence && !full) {
            it->Bytes.insert(it->Bytes.end(), F.begin() + static_cast<std::ptrdiff_t>(S.Payload),
                             F.begin() + static_cast<std::ptrdiff_t>(S.Ip.End));
            it->Bytes[S.Tcp + 13] = static_cast<UINT8>(it->Bytes[S.Tcp + 13] | F[S.Tcp + 13]);
            it->NextSequence += static_cast<UINT32>(payload);
            ++it->Segments;
            return;
        }
        Close(m, *it);
        o.Flows.erase(it);
        break;
    }
    F.resize(S.Ip.End);
    o.Flows.push_back({Queue, std::move(F), sequence + static_cast<UINT32>(payload), 1});
}

// Delivers the coalesced frames once the interrupt-throttle timer has expired.
void ExpireTimer(TestModule &m) {
    Switches &o = m.Offload;
    if (o.ThrottleMs == 0 || VekGetTimeStamp() < o.ThrottleExpiresNs) return;
    CloseAll(m);
    o.ThrottleExpiresNs = VekGetTimeStamp() + o.ThrottleMs * kNsPerMs;
}

// ---- Slots of the offloading loopback -----------------------------------------------------------------------------------

VEK_STATUS AddUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT16 Port, UINT8, UINT8 *Index) {
    TestModule &m = M(Handle);
    ++m.Calls[151];
    if (m.FailSlot == 151) return m.FailStatus;
    if (Index == nullptr) return VEK_INVALID_PARAMETER;
    Switches &o = m.Offload;
    *Index = o.NextTunnelIndex++;
    o.Tunnels[*Index] = Port;
    return VEK_SUCCESS;
}
VEK_STATUS DelUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT8 Index) {
    TestModule &m = M(Handle);
    ++m.Calls[152];
    if (m.FailSlot == 152) return m.FailStatus;
    return m.Offload.Tunnels.erase(Index) != 0 ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}
VEK_STATUS ConfigureVxlanPort(VEK_ADAPTER_HANDLE Handle, UINT16 Port) {
    TestModule &m = M(Handle);
    ++m.Calls[212];
    if (m.FailSlot == 212) return m.FailStatus;
    m.Offload.VxlanPort = Port;
    return VEK_SUCCESS;
}
VEK_STATUS StartThrottleTimer(VEK_ADAPTER_HANDLE Handle, UINT32, UINT32 Value) {
    TestModule &m = M(Handle);
    ++m.Calls[245];
    if (m.FailSlot == 245) return m.FailStatus;
    m.Offload.ThrottleMs = Value;
    m.Offload.ThrottleExpiresNs = VekGetTimeStamp() + Value * kNsPerMs;
    return VEK_SUCCESS;
}

// The descriptor types the tests choose: kept, so that a test can see what was asked.
template <UINT32 Slot>
VEK_STATUS SetDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    TestModule &m = M(Handle);
    ++m.Calls[Slot];
    m.LastArgs[Slot] = {static_cast<UINT64>(Type)};
    if (m.FailSlot == Slot) return m.FailStatus;
    (Slot == 69 ? m.Offload.TxDescriptorType : m.Offload.RxDescriptorType) = static_cast<int>(Type);
    return VEK_SUCCESS;
}

// The loopback's own slots, wrapped: stopping or resetting drops the open flows, the receive side first delivers
// what the timer closed, and a receive with a descriptor hands out the descriptor of the frame it took.
VEK_STOP_ADAPTER g_stop = nullptr;
VEK_RESET_ADAPTER g_reset = nullptr;
VEK_GET_RECEIVE_RESOURCE_COUNT_ON_QUEUE g_pending = nullptr;
VEK_RECEIVE_DATA_ON_QUEUE g_receive = nullptr;
VEK_RECEIVE_DATA_AND_DESCRIPTOR_ON_QUEUE g_receive_descriptor = nullptr;

VEK_STATUS Stop(VEK_ADAPTER_HANDLE Handle) {
    M(Handle).Offload.Flows.clear();
    return g_stop(Handle);
}
VEK_STATUS Reset(VEK_ADAPTER_HANDLE Handle) {
    M(Handle).Offload.Flows.clear();
    return g_reset(Handle);
}
VEK_STATUS Pending(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    ExpireTimer(M(Handle));
    return g_pending(Handle, Queue, Count);
}
VEK_STATUS Receive(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    ExpireTimer(M(Handle));
    return g_receive(Handle, Queue, Data, Length, Flags);
}
VEK_STATUS ReceiveWithDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags,
                                 void *Descriptor) {
    TestModule &m = M(Handle);
    ExpireTimer(m);
    m.Offload.LastDescriptor = {};
    const VEK_STATUS status = g_receive_descriptor(Handle, Queue, Data, Length, Flags, Descriptor);
    if (Descriptor != nullptr) std::memcpy(Descriptor, m.Offload.LastDescriptor.data(), sizeof(m.Offload.LastDescriptor));
    return status;
}

}  // namespace

void AttachOffload(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = M(Adapter);
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    g_stop = table.VekFuncStopAdapter;
    g_reset = table.VekFuncResetAdapter;
    g_pending = table.VekFuncGetReceiveResourceCountOnQueue;
    g_receive = table.VekFuncReceiveDataOnQueue;
    g_receive_descriptor = table.VekFuncReceiveDataAndDescriptorOnQueue;
    table.VekFuncStopAdapter = Stop;
    table.VekFuncResetAdapter = Reset;
    table.VekFuncGetReceiveResourceCountOnQueue = Pending;
    table.VekFuncReceiveDataOnQueue = Receive;
    table.VekFuncReceiveDataAndDescriptorOnQueue = ReceiveWithDescriptor;
    table.VekFuncStartInterruptThrottleTimer = StartThrottleTimer;
    table.VekFuncSetRxDescriptorType = SetDescriptorType<68>;
    table.VekFuncSetTxDescriptorType = SetDescriptorType<69>;
    const bool ports = !m.Offload.NoTunnelPortOps;
    table.VekFuncAddUdpTunnel = ports ? AddUdpTunnel : nullptr;
    table.VekFuncDelUdpTunnel = ports ? DelUdpTunnel : nullptr;
    table.VekFuncConfigureVxlanUdpPort = ports ? ConfigureVxlanPort : nullptr;
    // ---- flow steering (vektestmodule_steering.cpp)
    AttachSteering(Adapter);
    // ---- end of flow steering
    // ---- security, FCoE and traffic classes (vektestmodule_security.cpp)
    AttachSecurity(Adapter);
    // ---- end of security, FCoE and traffic classes
}

void OffloadTransmit(VEK_ADAPTER_HANDLE Handle, std::vector<UINT8> &Frame, UINT32 Flags) {
    TestModule &m = M(Handle);
    Switches &o = m.Offload;
    if (o.NoInsertion) return;
    UINT32 set = OffloadSet(Handle);
    if ((Flags & kChecksumsAsBuilt) != 0) set = 0;
    if (o.InsertWhileOff) set |= kIpv4TxChecksum | kTcpTxChecksum | kUdpTxChecksum | kSctpTxChecksum;
    if ((set & (kIpv4TxChecksum | kTcpTxChecksum | kUdpTxChecksum | kSctpTxChecksum)) == 0) return;
    const std::vector<Ipv4Packet> packets = Walk(o, TagsOf(Handle), Frame);
    if (packets.empty()) return;
    const bool tunnelled = packets.size() > 1;
    bool inner_changed = false;
    if (tunnelled) inner_changed = Insert(Frame, packets[1], set, true);
    const Ipv4Packet &outer = packets[0];
    // A tunnel's UDP checksum covers the inner frame: the adapter fills it again when it changed the inner frame.
    UINT32 outer_set = set;
    if (tunnelled && outer.Protocol == kUdp && inner_changed && Be16(Frame, outer.L4 + 6) != 0) {
        PutBe16(Frame, outer.L4 + 6, TransportChecksum(Frame, outer));
        outer_set &= ~kUdpTxChecksum;
    }
    if (tunnelled) outer_set &= ~(kTcpTxChecksum | kSctpTxChecksum);
    Insert(Frame, outer, outer_set, !tunnelled);
    ++o.ChecksumsInserted;
}

bool OffloadDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame) {
    TestModule &m = M(Handle);
    Switches &o = m.Offload;
    // ---- flow steering (vektestmodule_steering.cpp): 5-tuple, flow-director and RSS queues
    if (SteeringDeliver(Handle, Queue, Frame)) return true;
    // ---- end of flow steering
    // ---- security, FCoE and traffic classes: integrity checked, SecTAG stripped, steered (vektestmodule_security.cpp)
    if (SecurityDeliver(Handle, Queue, Frame)) return true;
    // ---- end of security, FCoE and traffic classes
    const std::vector<Ipv4Packet> packets = Walk(o, TagsOf(Handle), Frame.Bytes);
    if (packets.size() > 1 && o.TunnelFilterQueue >= 0 && !o.FilterIgnored &&
        static_cast<UINT32>(o.TunnelFilterQueue) != Queue) {
        RxQueue(m, static_cast<UINT32>(o.TunnelFilterQueue)).push_back(std::move(Frame));
        return true;
    }
    TcpSegment segment;
    if ((OffloadSet(Handle) & kCoalescing) == 0 || o.NoCoalescing || Frame.Status != 0 ||
        !PlainTcpSegment(o, Frame.Bytes, &segment)) {
        return false;
    }
    Coalesce(m, Queue, std::move(Frame.Bytes), segment);
    return true;
}

void OffloadReceive(VEK_ADAPTER_HANDLE Handle, TestModule::LoopbackFrame &Frame) {
    TestModule &m = M(Handle);
    Switches &o = m.Offload;
    std::array<UINT32, 4> descriptor{};
    descriptor[1] = static_cast<UINT32>(Frame.Bytes.size());
    UINT32 flags = 0;
    for (const Ipv4Packet &p : Walk(o, TagsOf(Handle), Frame.Bytes)) {
        descriptor[0] |= kOffloadDescriptorIpv4Checked;
        bool ip_bad = HeaderChecksum(Frame.Bytes, p) != Be16(Frame.Bytes, p.Ip + 10);
        if (o.CorruptReportedGood) ip_bad = false;
        if (ip_bad) {
            descriptor[0] |= kOffloadDescriptorIpv4Error;
            flags |= kRxIpv4Error;
        }
        if (!HasTransportHeader(p)) continue;
        if (p.Protocol == kSctp) {
            const UINT32 received = Be32(Frame.Bytes, p.L4 + 8);
            descriptor[0] |= kOffloadDescriptorSctpChecked;
            descriptor[2] = received;
            Bytes expected(4);
            PutSctpCrc(expected, 0, SctpCrc(Frame.Bytes, p));
            if (Be32(expected, 0) != received || ip_bad) descriptor[0] |= kOffloadDescriptorSctpError;
            if (ip_bad) flags |= kRxL4Error;
            continue;
        }
        const UINT32 field = Be16(Frame.Bytes, p.L4 + ChecksumField(p.Protocol));
        if (p.Protocol == kUdp && field == 0 && !ip_bad) continue;  // a UDP datagram without a checksum
        descriptor[0] |= kOffloadDescriptorL4Checked;
        if (ip_bad || TransportChecksum(Frame.Bytes, p) != field) {
            descriptor[0] |= kOffloadDescriptorL4Error;
            flags |= kRxL4Error;
        }
    }
    if (o.NoErrorFlags) {
        flags = 0;
        descriptor[0] &= ~(kOffloadDescriptorIpv4Error | kOffloadDescriptorL4Error | kOffloadDescriptorSctpError);
    }
    for (auto it = o.Coalesced.begin(); it != o.Coalesced.end(); ++it) {
        if (it->first != Frame.Bytes) continue;
        descriptor[0] |= std::min<UINT32>(it->second, 15) << kOffloadDescriptorCoalescedShift;
        o.Coalesced.erase(it);
        break;
    }
    Frame.Status |= flags;
    o.LastDescriptor = descriptor;
    // ---- flow steering (vektestmodule_steering.cpp): RSS type and hash
    SteeringReceive(Handle, Frame);
    // ---- end of flow steering
}

}  // namespace vektest
