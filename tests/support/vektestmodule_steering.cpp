// The test module's loopback as a steering adapter: 5-tuple filters, flow-director filters and receive-side
// scaling pick the receive queue of a frame from the adapter's parameter blocks (FiveTupleInfo, FDInfo) and from
// the module's RSS key and redirection table, and a frame steered to a queue without receive resources is lost.
// The hash comes from reftoeplitz.h, never from the library. Switches in TestModule::Steering turn each behaviour
// off or wrong.
#include <algorithm>
#include <cstring>

#include "reftoeplitz.h"
#include "vekcodes.h"
#include "vektestmodule.h"
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

using Bytes = std::vector<UINT8>;

// Picks a receive queue for a looped-back frame and moves the frame there. SteeringDeliver asks
// SteeredQueue, which tries the 5-tuple filters, then the flow director, then the RSS table; the
// first answer other than kNotSteered wins. The frame is then left to the caller, pushed to
// another queue's deque, or counted as lost when its target is in OffQueues. SteeringReceive
// computes the hash again to fill in the receive status. The slots installed by AttachSteering
// keep OffQueues up to date, and a successful start or reset empties it.
constexpr UINT32 kRss = 0x1000000, kFlowDirector = 0x2000000, kTuple = 0x4000000;
constexpr UINT8 kTcp = 6, kUdp = 17, kSctp = 132;
// Shares the return value with real queue numbers, so no queue may have this number; SteeredQueue
// would take it for a miss and go on to the next steering kind.
constexpr UINT32 kNotSteered = 0xFFFFFFFFu;

using Switches = TestModule::SteeringSwitches;

// ---- The flow of a frame ------------------------------------------------------------------------------------------

struct FrameFlow {
    bool Ipv6 = false;
    UINT32 EtherType = 0;
    size_t Source = 0, Destination = 0;  // offsets of the addresses (4 or 16 bytes)
    UINT8 Protocol = 0;
    bool Ports = false;  // a TCP, UDP or SCTP header with its ports
    UINT32 SourcePort = 0, DestinationPort = 0;
};

// The IPv4 or IPv6 flow of an Ethernet II frame (one VLAN tag allowed); false for any other frame.
bool FlowOf(const Bytes &F, FrameFlow *Flow) {
    if (F.size() < 14) return false;
    size_t l3 = 14;
    UINT32 type = Be16(F, 12);
    // A VLAN tag puts four bytes in front of the real EtherType, which moves to offset 16, and the
    // IP header moves to 18. A second tag leaves 0x8100 in that place and the frame is turned down
    // below.
    if (type == 0x8100) {
        if (F.size() < 18) return false;
        type = Be16(F, 16);
        l3 = 18;
    }
    FrameFlow flow;
    flow.EtherType = type;
    size_t l4 = 0;
    if (type == 0x0800) {
        // The fixed 20 bytes include both addresses, so RssOf and FieldsMatch can read them later
        // without a length check of their own.
        if (F.size() < l3 + 20 || (F[l3] >> 4) != 4) return false;
        flow.Source = l3 + 12;
        flow.Destination = l3 + 16;
        flow.Protocol = F[l3 + 9];
        // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, while 0x46 with one
        // option word puts the ports at 24.
        l4 = l3 + (F[l3] & 0x0Fu) * 4u;
    } else if (type == 0x86DD) {
        if (F.size() < l3 + 40 || (F[l3] >> 4) != 6) return false;
        flow.Ipv6 = true;
        flow.Source = l3 + 8;
        flow.Destination = l3 + 24;
        flow.Protocol = F[l3 + 6];
        // Only the fixed header is skipped. With an extension header behind it, Protocol holds
        // that header's number and Ports stays false.
        l4 = l3 + 40;
    } else {
        return false;
    }
    const bool transport = flow.Protocol == kTcp || flow.Protocol == kUdp || flow.Protocol == kSctp;
    // A frame that ends before its ports is still a flow, but with Ports false: the filters pass
    // it by and RSS hashes its addresses alone.
    if (transport && F.size() >= l4 + 4) {
        flow.Ports = true;
        flow.SourcePort = Be16(F, l4);
        flow.DestinationPort = Be16(F, l4 + 2);
    }
    *Flow = flow;
    return true;
}

// The protocol index of the filter records: 0 TCP, 1 UDP, 2 SCTP; 3 for any other.
UINT32 ProtocolIndex(UINT8 Protocol) {
    switch (Protocol) {
        case kTcp: return 0;
        case kUdp: return 1;
        case kSctp: return 2;
        default: return 3;
    }
}

// ---- RSS ----------------------------------------------------------------------------------------------------------

struct RssResult {
    UINT32 Hash = 0;
    UINT32 Type = 0;
};

// Hashes the source address, the destination address and, for TCP with ports, both ports. That
// makes 4 + 4 + 2 + 2 = 12 bytes for TCP over IPv4 and 36 over IPv6, against 8 and 32 for other
// traffic. Result stays untouched when FlowOf rejects the frame.
bool RssOf(const Switches &S, const Bytes &F, RssResult *Result) {
    FrameFlow flow;
    if (!FlowOf(F, &flow)) return false;
    const size_t address = flow.Ipv6 ? 16 : 4;
    // UDP and SCTP count as plain IP here, so all their flows from one host to another share a
    // hash and a queue.
    const bool tcp = flow.Protocol == kTcp && flow.Ports;
    Bytes input(F.begin() + static_cast<std::ptrdiff_t>(flow.Source),
                F.begin() + static_cast<std::ptrdiff_t>(flow.Source + address));
    input.insert(input.end(), F.begin() + static_cast<std::ptrdiff_t>(flow.Destination),
                 F.begin() + static_cast<std::ptrdiff_t>(flow.Destination + address));
    if (tcp) {
        // The high byte goes first, which restores the order the ports had in the frame.
        for (UINT32 port : {flow.SourcePort, flow.DestinationPort}) {
            input.push_back(static_cast<UINT8>(port >> 8));
            input.push_back(static_cast<UINT8>(port));
        }
    }
    Result->Hash = reftoeplitz::Hash(input.data(), input.size(), S.RssKey.data(), S.RssKey.size());
    Result->Type = flow.Ipv6 ? (tcp ? 3 : 5) : (tcp ? 1 : 2);
    return true;
}

// The mask acts as a modulo only while RedirectionEntries is a power of two: with 128 entries,
// hash 0x1234 selects entry 0x34. Zero entries count as one, since 0 - 1 would otherwise give a
// mask of all ones.
UINT32 TableQueue(const TestModule &Module, UINT32 Hash) {
    const UINT32 entries = std::max<UINT32>(Module.Steering.RedirectionEntries, 1);
    return RedirectionQueue(Module, Hash & (entries - 1));
}

// ---- Filters --------------------------------------------------------------------------------------------------------

bool FieldsMatch(const Bytes &F, const FrameFlow &Flow, UINT32 Source, UINT32 Destination, UINT32 SourcePort,
                 UINT32 DestinationPort, UINT32 Mask) {
    // A set mask bit leaves its field out of the comparison, so mask 0x3 compares the ports only.
    // Four bytes are read at each address, which is why both callers turn IPv6 away first.
    if ((Mask & 0x1) == 0 && Be32(F, Flow.Source) != Source) return false;
    if ((Mask & 0x2) == 0 && Be32(F, Flow.Destination) != Destination) return false;
    if ((Mask & 0x4) == 0 && Flow.SourcePort != SourcePort) return false;
    if ((Mask & 0x8) == 0 && Flow.DestinationPort != DestinationPort) return false;
    return true;
}

// The first matching filter in index order wins. Without a match the protocol's default queue is
// the answer, even with no filters at all, so an IPv4 frame with ports gets past this step only if
// that default equals kNotSteered.
UINT32 TupleQueue(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    FrameFlow flow;
    if (!FlowOf(F, &flow) || flow.Ipv6 || !flow.Ports) return kNotSteered;
    const UINT32 protocol = ProtocolIndex(flow.Protocol);
    if (protocol > 2) return kNotSteered;
    const VEK_5TUPLE_INFO &info = Handle->FiveTupleInfo;
    // A null list counts as empty whatever FilterCounts says; otherwise the count must not exceed
    // the length of the list.
    const UINT32 count = info.FilterInfo != nullptr ? M(Handle).FilterCounts[VEK_HW_FILTER_TYPE_TUPLE] : 0;
    for (UINT32 i = 0; i < count; ++i) {
        const VEK_5TUPLE_FILTER_INFO &f = info.FilterInfo[i];
        // A filter with all four fields masked out would match every frame of its protocol, so it
        // is skipped.
        if (f.Disable == TRUE || f.QueueEnable != TRUE || (f.Mask & 0x0F) == 0x0F || f.ProtocolType != protocol) continue;
        if (FieldsMatch(F, flow, f.SourceIpaddress, f.DestIpaddress, f.SourcePort, f.DestPort, f.Mask)) return f.RxQueue;
    }
    return info.DefaultQueue[protocol];
}

// The two modes differ on a miss: perfect matching sends the frame to DropQueue, signature
// matching leaves it to RSS. A match without QueueEnable also leaves it to RSS and ends the
// search, so later filters are not tried.
UINT32 FlowDirectorQueue(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    FrameFlow flow;
    if (!FlowOf(F, &flow) || flow.Ipv6 || !flow.Ports) return kNotSteered;
    const VEK_FLOWDIRECTOR_INFO &info = Handle->FDInfo;
    const bool perfect = info.PerfectMatch == TRUE;
    const UINT32 count = info.FilterInfo != nullptr ? M(Handle).FilterCounts[VEK_HW_FILTER_TYPE_FLOW_DIRECTION] : 0;
    for (UINT32 i = 0; i < count; ++i) {
        const VEK_FLOWDIRECTOR_FILTER_INFO &f = info.FilterInfo[i];
        const VEK_ATR_INPUT &id = f.FlowId;
        if (f.Disable == TRUE || (id.FlowType & 3u) != ProtocolIndex(flow.Protocol)) continue;
        // A signature filter compares the ports of its flow; a perfect one the addresses (IPv4: the last word of
        // each) and flex bytes as well.
        const UINT32 mask = perfect ? 0x0 : 0x3;
        if (!FieldsMatch(F, flow, id.SourceIp[3], id.DestIp[3], id.SourcePort, id.DestPort, mask)) continue;
        // The EtherType is the one behind any VLAN tag, so a perfect filter needs 0x0800 in
        // FlexBytes to match at all, as only IPv4 gets here.
        if (perfect && id.FlexBytes != flow.EtherType) continue;
        return f.QueueEnable == TRUE ? f.RxQueue : kNotSteered;
    }
    return perfect ? info.DropQueue : kNotSteered;
}

// The queue the adapter picks for a frame; kNotSteered when no steering kind takes it.
UINT32 SteeredQueue(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    const TestModule &m = M(Handle);
    const Switches &s = m.Steering;
    const UINT32 set = OffloadSet(Handle);
    if (!s.FiltersIgnored) {
        if ((set & kTuple) != 0) {
            const UINT32 queue = TupleQueue(Handle, F);
            if (queue != kNotSteered) return queue;
        }
        if ((set & kFlowDirector) != 0) {
            const UINT32 queue = FlowDirectorQueue(Handle, F);
            if (queue != kNotSteered) return queue;
        }
    }
    RssResult rss;
    if ((set & kRss) == 0 || !RssOf(s, F, &rss)) return kNotSteered;
    UINT32 queue = TableQueue(m, rss.Hash);
    // Moves the answer on by one queue: of 4 queues, 3 becomes 0. With a single queue the result
    // stays 0 and the switch has no visible effect.
    if (s.TableIgnored) queue = (queue + 1) % std::max<UINT32>(s.RssQueues, 1);
    return queue;
}

// ---- Slots --------------------------------------------------------------------------------------------------------

// Counts a call of Slot and keeps its arguments; true when the slot is to fail.
bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot, std::vector<UINT64> Arguments) {
    TestModule &m = M(Handle);
    ++m.Calls[Slot];
    m.LastArgs[Slot] = std::move(Arguments);
    // The call is counted and its arguments kept before this test, so a slot told to fail still
    // shows up in Calls and LastArgs.
    return m.FailSlot == Slot;
}

VEK_STATUS RssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *Queues, UINT32 *Entries) {
    if (Enter(Handle, 247, {})) return M(Handle).FailStatus;
    if (Queues == nullptr || Entries == nullptr) return VEK_INVALID_PARAMETER;
    *Queues = M(Handle).Steering.RssQueues;
    *Entries = M(Handle).Steering.RedirectionEntries;
    return VEK_SUCCESS;
}

// Returns a queue and has no status to report, so the result of Enter is dropped and FailSlot does
// not change the answer.
UINT32 QueueFromTable(VEK_ADAPTER_HANDLE Handle, UINT32 Hash) {
    Enter(Handle, 249, {Hash});
    return TableQueue(M(Handle), Hash);
}

// From here on SteeringDeliver counts frames for this queue as lost, until MoveResources names it
// as To or a start or reset succeeds.
VEK_STATUS ReleaseQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    if (Enter(Handle, 51, {Queue})) return M(Handle).FailStatus;
    M(Handle).Steering.OffQueues.insert(Queue);
    return VEK_SUCCESS;
}

// Only To comes back into service. From is recorded as an argument, but its own state does not
// change.
VEK_STATUS MoveResources(VEK_ADAPTER_HANDLE Handle, UINT32 To, UINT32 From) {
    if (Enter(Handle, 52, {To, From})) return M(Handle).FailStatus;
    M(Handle).Steering.OffQueues.erase(To);
    return VEK_SUCCESS;
}

VEK_STATUS DisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    if (Enter(Handle, 53, {Queue})) return M(Handle).FailStatus;
    M(Handle).Steering.OffQueues.insert(Queue);
    return VEK_SUCCESS;
}

// A reset or start sets every receive queue up again.
VEK_START_ADAPTER g_start = nullptr;
// Held once for the whole program and overwritten by each AttachSteering, so the adapters attached
// must share the same underlying start and reset.
VEK_RESET_ADAPTER g_reset = nullptr;
VEK_STATUS Start(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status = g_start(Handle);
    // A failed start leaves the queues as they were, so frames for them go on being lost.
    if (status == VEK_SUCCESS) M(Handle).Steering.OffQueues.clear();
    return status;
}
VEK_STATUS Reset(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status = g_reset(Handle);
    if (status == VEK_SUCCESS) M(Handle).Steering.OffQueues.clear();
    return status;
}

}  // namespace

// The table is computed and not stored: with 4 queues, entry 6 holds queue 2, or 3 under
// WrongTable. The test for zero queues prevents a division by zero.
UINT32 RedirectionQueue(const TestModule &Module, UINT32 Entry) {
    const Switches &s = Module.Steering;
    if (s.RssQueues == 0) return 0;
    return (Entry + (s.WrongTable ? 1 : 0)) % s.RssQueues;
}

// Call it once on a table whose start and reset slots are already filled. A second call on the
// same table would save Start as g_start, and Start would then call itself without end.
void AttachSteering(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    g_start = table.VekFuncStartAdapter;
    g_reset = table.VekFuncResetAdapter;
    table.VekFuncStartAdapter = Start;
    table.VekFuncResetAdapter = Reset;
    table.VekFuncGetRssHwSpecs = RssHwSpecs;
    table.VekFuncGetQueueFromRDTable = QueueFromTable;
    table.VekFuncReleaseReceiveResourcesPerQueue = ReleaseQueue;
    table.VekFuncMoveAndSetupRxResourcesToQueue = MoveResources;
    table.VekFuncDisableRxQueue = DisableQueue;
    M(Adapter).Steering.OffQueues.clear();
}

// True means the frame is dealt with, moved or lost; false leaves it untouched for the caller. The
// test for a queue that is off comes before the one for the same queue, so a frame already in its
// right queue is lost too when that queue is off.
bool SteeringDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame) {
    TestModule &m = M(Handle);
    Switches &s = m.Steering;
    const UINT32 target = SteeredQueue(Handle, Frame.Bytes);
    if (target == kNotSteered) return false;
    if (s.OffQueues.count(target) != 0) {
        ++s.Lost;
        return true;
    }
    if (target == Queue) return false;
    std::vector<std::deque<TestModule::LoopbackFrame>> &rx = FunctionOf(Handle).Rx;
    const UINT32 count = std::max<UINT32>(m.RxQueues, 1);
    if (rx.size() < count) rx.resize(count);
    // A target outside the module's queues falls back to queue 0: with 4 queues, target 6 lands in
    // 0. The frame is moved from, so the caller must not read it after a true result.
    rx[target < count ? target : 0].push_back(std::move(Frame));
    ++s.Steered;
    return true;
}

// Looks only at the RSS offload and the frame itself, so a frame placed by a filter gets a hash
// and type as well.
void SteeringReceive(VEK_ADAPTER_HANDLE Handle, TestModule::LoopbackFrame &Frame) {
    const Switches &s = M(Handle).Steering;
    RssResult rss;
    if ((OffloadSet(Handle) & kRss) == 0 || !RssOf(s, Frame.Bytes, &rss)) return;
    UINT32 type = rss.Type;
    if (s.WrongType) type = type == 1 ? 2 : 1;
    // The type starts at bit 23: 1 adds 0x00800000 and 5 adds 0x02800000. As OR cannot clear bits,
    // that field must be zero beforehand.
    Frame.Status |= type << 23;
    // Flipping the lowest bit guarantees a wrong report, while the queue was still chosen with the
    // true hash.
    Handle->RssInfo.CurrentRssHash = s.WrongHash ? rss.Hash ^ 1u : rss.Hash;
}

}  // namespace vektest
