// Packet recipes: the central entry point by packet type, raw and diagnostic frames, the compound recipes,
// FCoE frames, flow-director and 5-tuple frames, ring loading and software segmentation.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"

namespace {

constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The text has to be exactly 18 characters. It is copied to byte 18 of a diagnostic frame and ends
// at byte 35, just before the length field at byte 36. A longer text would be cut by the fixed
// 18-byte copy, so the assertion below stops the build instead.
constexpr char kDiagnosticText[] = "ADAPTER DIAGNOSTIC";
static_assert(sizeof(kDiagnosticText) - 1 == 18);

TOSK_PACKET_INFO *InfoOf(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->PacketInfo : nullptr; }

// Yields the adapter only when the node has a handle and that handle still passes the validity
// check. Callers must handle null: the packet builders then skip the adapter's context fields, and
// the filter functions return without stacking a flow.
VEK_ADAPTER_STRUCTURE *AdapterOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || !_VekIsHandleValid(Node->AdapterHandle)) return nullptr;
    return _VekHandleToStructurePtr(Node->AdapterHandle);
}

// Reads Node without a null check, so call it only after InfoOf or AdapterOf has returned non-null
// for the same node.
UINT32 OffloadMode(TOSK_ADAPTER_NODE *Node) { return static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle)); }

// Keeps only the low 16 bits, high byte first: 46 is stored as 00 2E. A larger value loses its
// upper bits without notice.
void WriteBe16(UINT8 *Bytes, UINT32 Value) {
    Bytes[0] = static_cast<UINT8>(Value >> 8);
    Bytes[1] = static_cast<UINT8>(Value);
}
void WriteBe32(UINT8 *Bytes, UINT32 Value) {
    for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<UINT8>(Value >> (24 - 8 * i));
}
// Lowest byte first, the reverse of WriteBe32: 0x11223344 is stored as 44 33 22 11. The FCoE
// builder uses it for both of its checksums.
void StoreLe32(UINT8 *Bytes, UINT32 Value) {
    for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<UINT8>(Value >> (8 * i));
}

// These four numbers serve both as packet types and as header types. _ToskBuildPacket passes the
// packet type straight to ToskAddProtocol as the header to add, and _ToskBuildFcoeFrameIn tests
// slot 0 against the same list.
bool IsFcoeType(UINT32 Type) { return Type == 10 || Type == 11 || Type == 22 || Type == 23; }

// With EnableCustomProtocolInfo at exactly 1 the caller's header stack survives, and whatever a
// recipe adds lands on top of it. With any other value each build starts by clearing the stack, so
// headers from the previous packet do not pile up.
void ClearUnlessCustom(TOSK_ADAPTER_NODE *Node, const TOSK_TXRX_PARAMETERS *Params) {
    if (Params->EnableCustomProtocolInfo != 1) ToskClearProtocolInfo(Node);
}

// Where a destination goes in the outermost header: the second address of the switch tags, else the first six
// bytes of the record.
void SetOuterDestination(TOSK_PROTOCOL_HEADER *Slot, const UINT8 *Destination) {
    // A null slot or destination leaves the address that the header already carries. Destination
    // must otherwise point at six readable bytes.
    if (Slot == nullptr || Destination == nullptr) return;
    if (Slot->HeaderType == TOSK_HEADER_SIA) {
        std::memcpy(Slot->Sia.SecondAddress, Destination, 6);
    } else if (Slot->HeaderType == TOSK_HEADER_CTS_L2) {
        std::memcpy(Slot->CtsL2.SecondAddress, Destination, 6);
    } else {
        std::memcpy(Slot->Header, Destination, 6);
    }
}

// ---- Compound recipes -----------------------------------------------------------------------------------------

constexpr UINT8 kDataChunk = 1;  // one SCTP DATA chunk with flags 7
constexpr UINT8 kNoFcs = 2;      // AppendFcs 0 on the outermost header

// One row of the table below. Both arrays are zero-filled by the initializer, and that zero is
// what ends each list. A header list that fills the whole array needs no terminator, because the
// loop reading it also stops at the array's end.
struct CompoundRecipe {
    std::array<UINT8, 2> PacketTypes;  // 0 ends the list
    std::array<UINT8, TOSK_MAX_PROTOCOL_HEADERS> Headers;  // innermost first, 0 ends the list
    UINT8 Flags;
};
// Short names that keep the table readable. The fixed UINT8 base matches the element type of
// CompoundRecipe::Headers, so a header constant above 255 would fail to compile rather than be cut
// down.
enum : UINT8 {
    ETH = TOSK_HEADER_ETH_II, SNAP = TOSK_HEADER_ETH_8023_SNAP, VLAN = TOSK_HEADER_VLAN_ETH_II,
    VSNAP = TOSK_HEADER_VLAN_ETH_SNAP, PTP = TOSK_HEADER_PTPV2, RAW = TOSK_HEADER_ETH_8023_RAW,
    IP4 = TOSK_HEADER_IPV4, IP6 = TOSK_HEADER_IPV6, TCP = TOSK_HEADER_TCP, UDP = TOSK_HEADER_UDP,
    SCTP = TOSK_HEADER_SCTP, NFSW = TOSK_HEADER_NFSV4_WRITE_REQUEST, NFSR = TOSK_HEADER_NFSV4_READ_RESPONSE,
    SIA = TOSK_HEADER_SIA, CTS2 = TOSK_HEADER_CTS_L2, CTS3 = TOSK_HEADER_CTS_L3, GRE = TOSK_HEADER_GRE,
    VXLAN = TOSK_HEADER_VXLAN,
};
// Each row is read from the payload outwards, the reverse of the order on the wire. Row 13, for
// example, stacks TCP, IPv4 and VLAN Ethernet as the inner frame, then GRE, then an outer IPv4 and
// VLAN Ethernet. Types that _ToskBuildPacket routes elsewhere (the raw ones, the FCoE ones, 33 and
// 34) have no row here. A type should appear in one row only, since the search stops at the first
// match.
constexpr CompoundRecipe kCompoundRecipes[] = {
    {{3}, {ETH}, 0},
    {{4}, {SNAP}, 0},
    {{5}, {TCP, IP6, ETH}, 0},
    {{6, 36}, {TCP, IP4, ETH}, 0},
    {{7}, {TCP, IP4, SNAP}, 0},
    {{8, 37}, {UDP, IP4, ETH}, 0},
    {{9}, {UDP, IP4, SNAP}, 0},
    {{12, 38}, {SCTP, IP4, ETH}, kDataChunk | kNoFcs},
    {{13}, {TCP, IP4, VLAN, GRE, IP4, VLAN}, 0},
    {{14}, {UDP, IP4, VLAN, GRE, IP4, VLAN}, 0},
    {{15}, {SCTP, IP4, VLAN, GRE, IP4, VLAN}, 0},
    {{16}, {TCP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}, 0},
    {{17}, {UDP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}, 0},
    {{18}, {SCTP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}, 0},
    {{19}, {TCP, IP4, CTS2}, 0},
    {{20}, {TCP, CTS3, IP4, ETH}, 0},
    {{21}, {TCP, IP4, SIA}, 0},
    {{24}, {UDP, IP6, ETH}, 0},
    {{25}, {VLAN}, 0},
    {{26}, {VSNAP}, 0},
    {{27}, {PTP, ETH}, 0},
    {{29}, {RAW}, 0},
    {{31}, {IP4, ETH}, 0},
    {{32}, {IP6, ETH}, 0},
    {{39}, {NFSW, UDP, IP4, ETH}, 0},
    {{40}, {NFSR, UDP, IP4, ETH}, 0},
    {{45}, {IP4, CTS2}, 0},
    {{46}, {CTS3, IP4, ETH}, 0},
    {{47}, {IP4, SIA}, 0},
    {{48}, {UDP, IP4, CTS2}, 0},
    {{49}, {SCTP, IP4, CTS2}, kDataChunk | kNoFcs},
    {{50}, {UDP, CTS3, IP4, ETH}, 0},
    {{51}, {UDP, IP4, SIA}, 0},
    {{52}, {SCTP, IP4, SIA}, kDataChunk | kNoFcs},
};

const CompoundRecipe *CompoundRecipeFor(UINT32 PacketType) {
    for (const CompoundRecipe &recipe : kCompoundRecipes) {
        for (UINT8 type : recipe.PacketTypes) {
            // The zero test matters because a row with a single type holds a second entry of 0.
            // Without it, packet type 0 would match the first such row, the plain Ethernet recipe
            // of type 3.
            if (type != 0 && type == PacketType) return &recipe;
        }
    }
    return nullptr;
}

// ---- Raw frames (packet types 0, 1, 2 and 55) --------------------------------------------------------------------

// `Before`: the bytes in front of the frame (a fabric tag) that count in its transmit units.
UINT16 BuildRawFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                     UINT16 DataLength, const UINT8 *Data, UINT8 *Frame, UINT32 Room, UINT32 Type, UINT32 Before) {
    ClearUnlessCustom(Node, Params);
    // The fields a raw frame writes itself always fit, whatever a caller's own stack says the headers take.
    const UINT32 fixed = Type == TOSK_PACKET_TYPE_DIAGNOSTIC ? 48 : Type == TOSK_PACKET_TYPE_8023_RAW ? 14 : 0;
    // The larger of the stack's own header size and the fixed fields is the lower limit for the
    // frame. This keeps the later subtractions size - 14 and size - 48 from going below zero,
    // which in unsigned arithmetic would become a huge payload length.
    const UINT32 header = std::max<UINT32>(ToskGetHeaderSize(Node, Type), fixed);
    UINT32 size = 0;
    // A size that is too small is raised to the header size and also written back to the caller's
    // parameters, so Params is both input and output. In random mode the lower bound of the range
    // is raised, which affects later draws as well. In fixed mode PacketSize itself changes.
    if (Params->GenerateRandomPacketSize == 1) {
        size = _ToskGenerateRandomPacketLength(Params);
        if (size < header) {
            size = header;
            Params->MinRandomPacketSize = header;
        }
    } else {
        if (Params->PacketSize < header) Params->PacketSize = header;
        size = Params->PacketSize;
    }
    // An adapter that cuts frames to whole transmit units gets the frame, with its tag, at such a length.
    if (_ToskNodeSendsWholeTransmitUnits(Node) == TRUE) size = _ToskWholeTransmitUnitsLeaving(size, header, Before);
    // Checked after the transmit-unit adjustment, because that step may change the size. Nothing
    // has been written to Frame up to here, so a refused packet leaves the buffer as it was.
    // Callers read the 0 as no frame built.
    if (size > Room) {
        VekMaskedDebugPrint(0x900000, "Packet of %u bytes does not fit the %u-byte buffer\n", size, Room);
        return 0;
    }
    // The zeros are needed beyond tidiness: bytes 14 to 17 of a diagnostic frame are not written
    // by the code below, and its checksum field at 44 has to be zero while the checksum is
    // calculated.
    std::memset(Frame, 0, size);
    const UINT32 pattern = ToskPatternOf(Params->PacketFormat);
    const UINT8 *destination = Destination != nullptr ? Destination : kBroadcast;
    switch (Type) {
        case TOSK_PACKET_TYPE_8023_RAW:
            std::memcpy(Frame, destination, 6);
            std::memcpy(Frame + 6, Node->PermanentNetAddress, 6);
            // The length field counts what follows the 14-byte header, so a 60-byte frame carries
            // 46 here.
            WriteBe16(Frame + 12, size - 14);
            _ToskBuildPacketData(Node, pattern, Frame + 14, size - 14, Data, DataLength);
            break;
        case TOSK_PACKET_TYPE_DIAGNOSTIC:
            std::memcpy(Frame, destination, 6);
            std::memcpy(Frame + 6, Node->PermanentNetAddress, 6);
            // Layout of a diagnostic frame: destination at 0, source at 6, type at 12, text at 18,
            // length without the 14-byte header at 36, packet counter at 40, optional checksum at
            // 44, payload from 48. The 48 used as the minimum size above must follow any change to
            // these offsets.
            WriteBe16(Frame + 12, 0x8887);
            std::memcpy(Frame + 18, kDiagnosticText, 18);
            WriteBe32(Frame + 36, size - 14);
            // The counter lives in the node's packet information and moves on with every
            // diagnostic frame, so consecutive frames differ even when their size and pattern are
            // the same.
            WriteBe32(Frame + 40, Node->PacketInfo->PacketCounter++);
            _ToskBuildPacketData(Node, pattern, Frame + 48, size - 48, Data, DataLength);
            // Has to come last, since it covers the whole frame including the payload. The field
            // itself is still zero at that moment, so whoever checks the frame must zero bytes 44
            // to 47 before recalculating.
            if (Params->CalculatePacketDataCrc == 1) WriteBe32(Frame + 44, _ToskCrc32Calculate(Frame, size));
            break;
        default: _ToskBuildPacketData(Node, pattern, Frame, size, Data, DataLength); break;
    }
    return static_cast<UINT16>(size);
}

// ---- Flow-director and 5-tuple frames -----------------------------------------------------------------------------

// One flow as the filter tests see it; Protocol 0 TCP, 1 UDP, 2 SCTP.
struct Flow {
    // The defaults describe a TCP flow with zero addresses and ports. SetFilterPacket relies on
    // this when the match mode is none of the ones it knows.
    UINT32 SourceIp = 0;
    UINT32 DestinationIp = 0;
    UINT16 SourcePort = 0;
    UINT16 DestinationPort = 0;
    UINT32 Protocol = 0;
};
// Bit n of the mask admits protocol n: a mask of 5 (binary 101) allows TCP and SCTP but not UDP.
// The limit of 16 rejects protocol values for which the 16-bit mask has no bit, and it keeps the
// shift in range.
bool Allowed(UINT32 Protocol, UINT16 Mask) { return Protocol < 16 && ((Mask >> Protocol) & 1) != 0; }

// An IPv4 flow keeps its addresses in the last word of each (as the filters are set up and hashed).
Flow FlowOf(const VEK_FLOWDIRECTOR_FILTER_INFO &Filter) {
    const VEK_ATR_INPUT &id = Filter.FlowId;
    // Only the low two bits of FlowType select the protocol. They can also give 3, for which
    // StackFlow adds no transport header.
    return {id.SourceIp[3], id.DestIp[3], id.SourcePort, id.DestPort, static_cast<UINT32>(id.FlowType & 3)};
}
Flow FlowOf(const VEK_5TUPLE_FILTER_INFO &Filter) {
    return {Filter.SourceIpaddress, Filter.DestIpaddress, Filter.SourcePort, Filter.DestPort, Filter.ProtocolType};
}

void StackFlow(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const Flow &F) {
    // Keeps the pattern in the low 16 bits, puts the stacked type in bits 16 to 23 and sets bits
    // 24 to 31. Everything from bit 32 upwards is dropped. With this type _ToskBuildPacket goes to
    // BuildRawFrame, which clears the stack made here unless EnableCustomProtocolInfo is 1.
    Params->PacketFormat = (Params->PacketFormat & 0xFFFF) | (static_cast<UINT64>(TOSK_PACKET_TYPE_STACKED) << 16) |
                           0xFF000000ull;
    ToskClearProtocolInfo(Node);
    // Headers are added innermost first: transport, IPv4, Ethernet. Each pointer is tested before
    // use because ToskAddProtocol can return null, and a header that could not be added is passed
    // over without an error.
    TOSK_PROTOCOL_HEADER *l4 = nullptr;
    if (F.Protocol == 0) {
        l4 = ToskAddProtocol(Node, TOSK_HEADER_TCP);
        if (l4 != nullptr) l4->Tcp.SourcePort = F.SourcePort, l4->Tcp.DestinationPort = F.DestinationPort;
    } else if (F.Protocol == 1) {
        l4 = ToskAddProtocol(Node, TOSK_HEADER_UDP);
        if (l4 != nullptr) l4->Udp.SourcePort = F.SourcePort, l4->Udp.DestinationPort = F.DestinationPort;
    } else if (F.Protocol == 2) {
        l4 = ToskAddProtocol(Node, TOSK_HEADER_SCTP);
        if (l4 != nullptr) l4->Sctp.SourcePort = F.SourcePort, l4->Sctp.DestinationPort = F.DestinationPort;
    }
    TOSK_PROTOCOL_HEADER *ip = ToskAddProtocol(Node, TOSK_HEADER_IPV4);
    if (ip != nullptr) ip->IpV4.Source = F.SourceIp, ip->IpV4.Destination = F.DestinationIp;
    TOSK_PROTOCOL_HEADER *eth = ToskAddProtocol(Node, TOSK_HEADER_ETH_II);
    // The destination is the node's own permanent address, so the frame is addressed to the very
    // adapter whose filters are being exercised.
    if (eth != nullptr) std::memcpy(eth->EthII.Destination, Node->PermanentNetAddress, 6);
    if (F.Protocol == 2) ToskAddSctpChunk(Node, Params, 7, 0, nullptr, 0);
}

// Steps shared by both filter kinds; Filters has Count entries.
template <typename Filter>
void SetFilterPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterIndex, const Filter *Filters,
                     UINT32 Count, UINT8 &CurrentFilter, const VEK_FILTER_PACKET_GENERATION_INFO &Generation,
                     const Filter *DoNotMatch) {
    // A table of no filters has no entry 0 to read: nothing is stacked.
    if (Filters == nullptr || Count == 0) return;
    // The index wraps round the table, so a caller can pass a running counter: with 4 filters,
    // index 6 selects entry 2. The early return above also protects this modulo from a zero count.
    const UINT32 index = FilterIndex % Count;
    CurrentFilter = static_cast<UINT8>(index);
    const UINT16 mask = Generation.ProtocolMask;
    Flow flow;
    switch (Generation.MatchFilter) {
        case VEK_PACKETS_MATCH_FILTER: {
            flow = FlowOf(Filters[index]);
            if (!Allowed(flow.Protocol, mask)) {
                // When the chosen filter's protocol is masked out and headers are already stacked,
                // the existing stack is kept and used again. Only an empty stack makes it worth
                // searching for another filter.
                if (_ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo) != 0) return;
                bool found = false;
                // Looks at the remaining filters once each, starting behind the chosen one and
                // wrapping: with 4 filters and index 2 the order is 3, 0, 1. If none has an
                // allowed protocol, nothing is stacked. CurrentFilter stays at the index first
                // chosen, even when another filter supplies the flow.
                for (UINT32 step = 1; step < Count && !found; ++step) {
                    flow = FlowOf(Filters[(index + step) % Count]);
                    found = Allowed(flow.Protocol, mask);
                }
                if (!found) return;
            }
            break;
        }
        case VEK_PACKETS_MATCH_NONE:
        case VEK_PACKETS_MATCH_RANDOM:
            if (Generation.MatchFilter == VEK_PACKETS_MATCH_NONE) {
                flow = FlowOf(DoNotMatch[index % VEK_DO_NOT_MATCH_FILTER_COUNT]);
            } else {
                flow.SourceIp = static_cast<UINT32>(std::rand());
                flow.DestinationIp = static_cast<UINT32>(std::rand());
                flow.SourcePort = static_cast<UINT16>(std::rand());
                flow.DestinationPort = static_cast<UINT16>(std::rand());
                flow.Protocol = static_cast<UINT32>(std::rand()) % 3;
            }
            // Moves to the next protocol until the mask allows it, at most twice, which from 0, 1
            // or 2 covers the other two. With mask 4 a TCP flow goes 0, 1, 2 and ends as SCTP. If
            // the mask allows none of the three, the flow is stacked all the same with the
            // protocol reached last.
            for (int turn = 0; turn < 2 && !Allowed(flow.Protocol, mask); ++turn) flow.Protocol = (flow.Protocol + 1) % 3;
            break;
        default: flow = Flow{}; break;
    }
    StackFlow(Node, Params, flow);
}

}  // namespace

// ---- The central entry point ------------------------------------------------------------------------------------

UINT16 _ToskBuildPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                        UINT16 DataLength, const UINT8 *Data, UINT8 *Frame) {
    // Every route below writes to `frame` within `room` bytes and reports its length, with 0
    // meaning that no frame was made. When a fabric tag is wanted it takes the first 8 bytes of
    // the caller's buffer, and `frame` and `room` are moved past it. Frame must therefore hold
    // TOSK_MAX_PACKET_SIZE bytes, tag included.
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Params == nullptr || Frame == nullptr) return 0;
    VEK_ADAPTER_STRUCTURE *adapter = AdapterOf(Node);
    const bool tag = Params->AddFabricTag == 1;
    UINT8 *frame = Frame;
    UINT32 room = TOSK_MAX_PACKET_SIZE;
    if (tag) {
        VekMaskedDebugPrint(0x20, "Enabling FTAG generation\n");
        WriteBe32(Frame, info->FabricTag[0]);
        WriteBe32(Frame + 4, info->FabricTag[1]);
        frame = Frame + 8;
        room -= 8;
        if (adapter != nullptr) adapter->PacketContextInfo.FabricTagEnabled = 1;
    } else {
        VekMaskedDebugPrint(0x20, "DISABLING FTAG generation\n");
        // Written on untagged builds too, because the flag sits in the adapter's context and would
        // otherwise keep the value from an earlier tagged packet.
        if (adapter != nullptr) adapter->PacketContextInfo.FabricTagEnabled = 0;
    }

    const UINT32 type = ToskPacketTypeOf(Params->PacketFormat);
    UINT16 length = 0;
    if (type == TOSK_PACKET_TYPE_RAW || type == TOSK_PACKET_TYPE_8023_RAW || type == TOSK_PACKET_TYPE_DIAGNOSTIC ||
        type == TOSK_PACKET_TYPE_STACKED) {
        length = BuildRawFrame(Node, Params, Destination, DataLength, Data, frame, room, type, tag ? 8 : 0);
    } else if (IsFcoeType(type)) {
        ClearUnlessCustom(Node, Params);
        // The FCoE builder works from slot 0. With the stack just cleared, this header is the one
        // that lands there. With custom protocol information the caller's first header stays in
        // slot 0 and has to be an FCoE type itself, or the builder returns 0.
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, type);
        if (slot != nullptr && Destination != nullptr) std::memcpy(slot->Header, Destination, 6);
        UINT32 crc = 0;
        length = _ToskBuildFcoeFrameIn(Node, Params, &crc, frame, room);
        // Moves on for each attempt, including one for which the builder returned 0.
        ++info->PacketCounter;
    } else if (type == 33 || type == 34) {
        length = _ToskBuildIpSecPacketIn(Node, Params, Destination, DataLength, Data, TOSK_HEADER_TCP, frame, room,
                                         tag ? 8 : 0);
    } else {
        // A type without a recipe adds no headers, and the result is not checked. The builder on
        // the next line then works with whatever the stack holds, which is the caller's own
        // headers when custom protocol information is on.
        _ToskAddCompoundHeader(Node, Params, Destination);
        length = _ToskBuildProtocolPacketIn(Node, Params, Data, DataLength, frame, room, tag ? 8 : 0);
    }
    // The tag belongs to a frame: a build that made none stays empty.
    if (tag && length != 0) length = static_cast<UINT16>(length + 8);
    // For an adapter that sends whole transmit units, zeros fill the frame's last unit (behind a trailer).
    if (length != 0 && _ToskNodeSendsWholeTransmitUnits(Node) == TRUE) {
        // Runs on the length with the tag already added and measures from Frame rather than
        // `frame`, so the tag counts towards the transmit unit.
        length = static_cast<UINT16>(_ToskFillTransmitUnit(Frame, length, TOSK_MAX_PACKET_SIZE));
    }
    if (tag && length != 0) Params->PacketSize = length;
    return length;
}

TOSK_PROTOCOL_HEADER *_ToskAddCompoundHeader(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             const UINT8 *Destination) {
    if (InfoOf(Node) == nullptr || Params == nullptr) return nullptr;
    ClearUnlessCustom(Node, Params);
    const CompoundRecipe *recipe = CompoundRecipeFor(ToskPacketTypeOf(Params->PacketFormat));
    if (recipe == nullptr) return nullptr;
    TOSK_PROTOCOL_HEADER *outermost = nullptr;
    for (UINT8 header : recipe->Headers) {
        if (header == 0) break;
        // Since recipes run from the inside out, the last slot that really took the requested type
        // is the outermost header. A null slot, or one holding another type, does not replace the
        // one found before.
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, header);
        if (slot != nullptr && slot->HeaderType == header) outermost = slot;
    }
    if (outermost == nullptr) return nullptr;
    // The link options and the destination belong to the outermost header, so they can be set only
    // once the whole recipe is stacked.
    if ((recipe->Flags & kNoFcs) != 0) outermost->Control.Link.AppendFcs = 0;
    if ((recipe->Flags & kDataChunk) != 0) ToskAddSctpChunk(Node, Params, 7, 0, nullptr, 0);
    SetOuterDestination(outermost, Destination);
    return outermost;
}

UINT16 _ToskBuildSimplePacket(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, UINT32 PacketType, UINT32 Pattern,
                              UINT32 Size, const UINT8 *Data, UINT16 DataLength, UINT8 *Frame) {
    if (Node == nullptr || Frame == nullptr) return 0;
    // A parameter record that lives only for this call. Apart from the defaults it is zeroed, so
    // the packet has a fixed size, carries no fabric tag and does not reuse a custom header stack.
    // Any correction of the size is lost with the record, and the caller sees it only in the
    // returned length.
    TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(TRUE);
    if (params == nullptr) return 0;
    params->PacketSize = Size;
    // Packet type in bits 16 to 23, pattern in the low 16 bits: type 6 with pattern 2 gives
    // 0xFF060002. The masks keep an oversized argument from spilling into its neighbour.
    params->PacketFormat = 0xFF000000ull | static_cast<UINT64>(PacketType & 0xFF) << 16 | (Pattern & 0xFFFF);
    const UINT16 length = ToskBuildPacket(Node, params, Destination, DataLength, Data, Frame);
    _VekFreeMemory(params, __FILE__, __LINE__);
    return length;
}

// ---- FCoE frames ----------------------------------------------------------------------------------------------

UINT16 _ToskBuildFcoeFrameIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *FcCrc, UINT8 *Frame,
                             UINT32 Room) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Params == nullptr || Frame == nullptr || !IsFcoeType(info->Headers[0].HeaderType)) return 0;
    TOSK_PROTOCOL_HEADER &slot = info->Headers[0];
    // The header size includes the 8 trailer bytes that end up behind the payload. This is why the
    // payload is written at header - 8 further down, and why header + payload + padding is the
    // full length.
    const UINT32 header = ToskGetHeaderSize(Node, slot.HeaderType);
    UINT32 payload = 0;
    if (Params->GenerateRandomPacketSize == 1) {
        const UINT32 random = _ToskGenerateRandomPacketLength(Params);
        if (random > header) {
            payload = random - header;
        } else {
            Params->MinRandomPacketSize = header;
        }
    } else if (Params->PacketSize >= header) {
        payload = Params->PacketSize - header;
    } else {
        Params->PacketSize = header;
    }
    // Fills the frame up to whole 32-bit words: header 64 and payload 5 make 69 bytes, so 3 are
    // added. The outer modulo turns a result of 4 into 0 when the length already fits.
    const UINT32 padding = (4 - (header + payload) % 4) % 4;
    // Measured in 64 bits: a size near 4 GB padded to whole words wraps a 32-bit length to 0, which fits any room.
    const UINT64 whole = static_cast<UINT64>(header) + payload + padding;
    // The optional frame checksum is written behind the frame, so its 4 bytes must fit in the room
    // as well. The minimum of 64 keeps the fixed offsets used below, such as the checksum start at
    // byte 32, inside the frame.
    if (header < 64 || whole + (slot.Control.Link.AppendFrameFcs == 1 ? 4 : 0) > Room) return 0;
    const UINT32 length = static_cast<UINT32>(whole);

    TOSK_BUILD_STATE state{0, _ToskGetNumberOfProtocolHeadersAdded(info), info->UseStoredHeaderLengths, 0, 0};
    if (_ToskBuildAndValidateFcoeFrame(Node, 0, Frame, &state) != VEK_SUCCESS) return 0;
    // The builder has just laid out the header with its trailer directly attached. The payload
    // overwrites those last 8 bytes, and the trailer is formed again at the end: zeros first, then
    // the byte at length - 4 and, if wanted, the checksum at length - 8.
    const UINT32 copied = header - 8;
    _ToskBuildPacketData(Node, ToskPatternOf(Params->PacketFormat), Frame + copied, payload, nullptr, 0);
    std::memset(Frame + copied + payload, 0, padding + 8);
    Frame[length - 4] = 0x42;
    slot.HeaderLength = length;
    // The header converter also swaps the CRC field of the record's layout, which in a built frame holds payload.
    UINT8 kept[4] = {};
    // Bytes 120 to 123 exist only in frames of at least 124 bytes, so in shorter ones there is no
    // payload to save from the conversion.
    const bool keep = length >= 124;
    if (keep) std::memcpy(kept, Frame + 120, 4);
    _ToskArrangeFcoeFrameInNetworkByteOrder(Frame);
    if (keep) std::memcpy(Frame + 120, kept, 4);

    // Calculated after the conversion to network order, so that it covers the bytes as they are
    // sent. It runs from byte 32 up to the checksum field, which is not included.
    const UINT32 crc = _ToskCalculateFcoeCrc(Frame + 32, static_cast<INT32>(length - 8 - 32));
    if (slot.Control.Link.AppendFcs == 1) StoreLe32(Frame + length - 8, crc);
    // The caller receives the value as a big-endian reader would see the stored bytes: 0x11223344
    // is stored as 44 33 22 11 and reported as 0x44332211. It is reported even when AppendFcs is
    // off and the field in the frame stays zero.
    if (FcCrc != nullptr) *FcCrc = __builtin_bswap32(crc);
    // These 4 bytes lie behind the returned length, which does not count them. The checksum covers
    // the complete frame, so it must follow every other write.
    if (slot.Control.Link.AppendFrameFcs == 1) StoreLe32(Frame + length, _ToskCrc32Calculate(Frame, length));
    if (VEK_ADAPTER_STRUCTURE *adapter = AdapterOf(Node)) {
        adapter->PacketContextInfo.FcoeFrameLength = static_cast<UINT16>(length);
    }
    return static_cast<UINT16>(length);
}

UINT16 _ToskBuildFcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *FcCrc, UINT8 *Frame) {
    return _ToskBuildFcoeFrameIn(Node, Params, FcCrc, Frame, TOSK_MAX_PACKET_SIZE);
}

// ---- Flow-director and 5-tuple frames ----------------------------------------------------------------------------

VEK_STATUS _ToskSetFDPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterIndex) {
    VEK_ADAPTER_STRUCTURE *adapter = AdapterOf(Node);
    if (adapter == nullptr || Params == nullptr || InfoOf(Node) == nullptr) return VEK_SUCCESS;
    // A switched-off filter mode or a missing table is not an error. The parameters and the header
    // stack stay untouched and the caller gets VEK_SUCCESS, so the return value does not show
    // whether a flow was stacked.
    if ((OffloadMode(Node) & 0x2000000) == 0 || adapter->FDInfo.FilterInfo == nullptr) return VEK_SUCCESS;
    VEK_FLOWDIRECTOR_INFO &fd = adapter->FDInfo;
    const UINT32 count = VekGetFilterCount(Node->AdapterHandle, static_cast<VEK_HW_FILTER_TYPE>(2));
    SetFilterPacket(Node, Params, FilterIndex, fd.FilterInfo, count, fd.CurrentFilter, fd.PacketType,
                    fd.DoNotMatchFilter);
    return VEK_SUCCESS;
}

// Works as _ToskSetFDPacket does, but with its own offload mode bit, filter table and
// CurrentFilter. The shared selection in SetFilterPacket reads the table through the FlowOf
// overload for this filter type.
VEK_STATUS _ToskSetTuplePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterIndex) {
    VEK_ADAPTER_STRUCTURE *adapter = AdapterOf(Node);
    if (adapter == nullptr || Params == nullptr || InfoOf(Node) == nullptr) return VEK_SUCCESS;
    if ((OffloadMode(Node) & 0x4000000) == 0 || adapter->FiveTupleInfo.FilterInfo == nullptr) return VEK_SUCCESS;
    VEK_5TUPLE_INFO &tuple = adapter->FiveTupleInfo;
    const UINT32 count = VekGetFilterCount(Node->AdapterHandle, VEK_HW_FILTER_TYPE_TUPLE);
    SetFilterPacket(Node, Params, FilterIndex, tuple.FilterInfo, count, tuple.CurrentFilter, tuple.PacketType,
                    tuple.DoNotMatchFilter);
    return VEK_SUCCESS;
}

// ---- Ring loading -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskBuildAndLoadPacketsRing(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        const UINT8 *Destination) {
    if (Node == nullptr || Params == nullptr || Destination == nullptr || Node->PacketInfo == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    auto *buffer = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_MAX_PACKET_SIZE, __FILE__, __LINE__));
    if (buffer == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 count = 0;
    VEK_STATUS result = VekGetTxResourceAllocationAmount(Node->AdapterHandle, &count);
    if (result != VEK_SUCCESS) {
        // Without the ring's size nothing can be placed in it.
        VekMaskedDebugPrint(0x18, "Loading ring of packets failed with VEK status: %s\n",
                            VekGetStatusCodeDescription(result));
        _VekFreeMemory(buffer, __FILE__, __LINE__);
        return result;
    }
    for (UINT32 i = 0; i <= count; ++i) {
        // The frame is built anew in the same buffer for every entry, so random lengths are drawn
        // again and the counter in diagnostic frames moves on from one entry to the next.
        const UINT16 length = _ToskBuildPacket(Node, Params, Destination, 0, nullptr, buffer);
        VEK_STATUS status = VEK_SUCCESS;
        if (length == 0) {
            // A frame that was not built is not loaded.
            status = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        } else {
            // The first frame passes 0xFFFFFFFF, and the later ones count down from the ring size:
            // with count 4, passes 1 to 4 ask for positions 4, 3, 2, 1.
            UINT32 position = i == 0 ? 0xFFFFFFFFu : count - i + 1;
            status = VekLoadPackets(Node->AdapterHandle, VekGetCurrentTxQueue(Node->AdapterHandle), buffer, length,
                                    length, &position);
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x18, "Loading ring of packets failed with VEK status: %s\n",
                                VekGetStatusCodeDescription(status));
            // Loading goes on after a failure, and the first failing status is the one returned.
            // Later failures appear only in the debug output.
            if (result == VEK_SUCCESS) result = status;
        }
    }
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    return result;
}

// ---- Software segmentation ---------------------------------------------------------------------------------------

VEK_STATUS _ToskBuildPacketSegments(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 FrameLength,
                                    UINT8 *Segments, UINT32 *Sizes, UINT32 *SegmentCount) {
    // Splits one large TCP frame the way an offload engine would. Each segment gets a copy of all
    // headers and up to mss bytes of payload, then its own sequence number, lengths,
    // identification and checksums. The header lengths are taken from the node's stack, so that
    // stack must still describe the frame passed in.
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Frame == nullptr || Segments == nullptr || Sizes == nullptr || SegmentCount == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    if (count < 2 || info->Headers[0].HeaderType != TOSK_HEADER_TCP) return VEK_INVALID_PARAMETER;
    UINT32 ip_slot = 1;
    const UINT32 second = info->Headers[1].HeaderType;
    const bool ipsec = (OffloadMode(Node) & 0x8000) != 0;
    // A security header between TCP and IPv4 is accepted only while the IPsec offload bit is set.
    // Otherwise ip_slot stays 1 and the IPv4 test below turns the frame away.
    if (ipsec && (second == TOSK_HEADER_IPSEC_AH || second == TOSK_HEADER_IPSEC_ESP)) ip_slot = 2;
    if (ip_slot >= count || info->Headers[ip_slot].HeaderType != TOSK_HEADER_IPV4) return VEK_INVALID_PARAMETER;

    const UINT32 mss = info->Headers[0].Control.Tcp.Mss;
    UINT32 headers = 0;
    for (UINT32 i = 0; i < count; ++i) headers += info->Headers[i].HeaderLength;
    const UINT32 tcp_length = info->Headers[0].HeaderLength;
    const UINT32 security_length = ip_slot == 2 ? info->Headers[1].HeaderLength : 0;
    const UINT32 ip_length = info->Headers[ip_slot].HeaderLength;
    if (mss == 0 || FrameLength < headers || headers < tcp_length + security_length + ip_length) {
        return VEK_INVALID_PARAMETER;
    }
    // Slot 0 is the innermost header, so offsets are found by walking back from the end of all
    // headers. With Ethernet 14, IPv4 20 and TCP 20 the total is 54, which puts TCP at 34 and IPv4
    // at 14.
    const UINT32 tcp = headers - tcp_length;
    const UINT32 security = tcp - security_length;
    const UINT32 ip = security - ip_length;
    const UINT32 payload = FrameLength - headers;
    // Rounds up: 3000 bytes with an mss of 1460 make 3 segments, and last_share is 3000 - 2920 =
    // 80. A frame without payload gives 0 segments, so nothing is written and the call succeeds
    // with a count of 0.
    const UINT32 segments = payload / mss + (payload % mss != 0 ? 1 : 0);
    const UINT32 last_share = payload - (segments > 0 ? (segments - 1) * mss : 0);
    // The offload engine's segment table and buffer: a frame that needs more is not segmented at all.
    if (segments > TOSK_MAX_SEGMENTS) return VEK_INVALID_PARAMETER;
    // Segments start mss + headers bytes apart, so the space needed is the start of the last one
    // plus its real size. For the numbers above that is 2 * 1514 + 54 + 80 = 3162 bytes. The
    // product is taken in 64 bits so that it cannot wrap and pass the test.
    if (segments > 0 && static_cast<UINT64>(segments - 1) * (mss + headers) + headers + last_share >
                            TOSK_SEGMENT_BUFFER_SIZE) {
        return VEK_INVALID_PARAMETER;
    }

    auto read16 = [](const UINT8 *p) { return static_cast<UINT16>(p[0] | p[1] << 8); };
    auto write16 = [](UINT8 *p, UINT32 v) { std::memcpy(p, &v, 2); };
    auto read32 = [](const UINT8 *p) {
        UINT32 v;
        std::memcpy(&v, p, 4);
        return v;
    };
    auto write32 = [](UINT8 *p, UINT32 v) { std::memcpy(p, &v, 4); };
    UINT32 first_sequence = 0;
    UINT16 original_flags = 0;
    for (UINT32 k = 0; k < segments; ++k) {
        // The fixed spacing lets the reader of the buffer find segment k without adding up sizes.
        // Only the last segment can be shorter than its place, and Sizes[k] gives the real length.
        UINT8 *segment = Segments + k * (mss + headers);
        const UINT32 share = k + 1 < segments ? mss : last_share;
        std::memcpy(segment, Frame, headers);
        std::memcpy(segment + headers, Frame + headers + k * mss, share);
        Sizes[k] = headers + share;
        // The header fields are edited as host-order numbers, so this conversion must come before
        // the first read and its counterpart at the end of the loop must come after the last
        // write.
        _ToskReorderPacketInHostByteOrder(Node, count, segment);
        if (k == 0) {
            first_sequence = read32(segment + tcp + 4);
            original_flags = read16(segment + tcp + 12);
        }
        // Each segment starts where the payload of the one before ended: with an mss of 1460,
        // segment 2 has the first sequence number plus 2920. Unsigned wrap-around is right here,
        // as TCP sequence numbers wrap at 32 bits.
        write32(segment + tcp + 4, first_sequence + k * mss);
        UINT16 flags = original_flags;
        if ((original_flags & 0x0A) != 0) {
            if (k == 0) flags = static_cast<UINT16>(flags & ~0x0A);
            if (k + 1 == segments) flags = static_cast<UINT16>(flags | (original_flags & 0x0A));
        }
        write16(segment + tcp + 12, flags);
        // The IPv4 total length leaves out the link header. A full segment in the example gives
        // 1460 + 20 + 20 = 1500, and the last one gives 120.
        write16(segment + ip + 2, share + tcp_length + security_length + ip_length);
        // Identifications count up from the original one, and the sum wraps at 16 bits because
        // write16 stores only two bytes.
        write16(segment + ip + 4, read16(segment + ip + 4) + k);
        if (security_length != 0) {
            // The security sequence number lies 8 bytes into an AH header and 4 bytes into an ESP
            // header. It advances by k, and so do the eight bytes behind it, treated as one 64-bit
            // number, so both differ from segment to segment.
            const UINT32 at = security + (info->Headers[1].HeaderType == TOSK_HEADER_IPSEC_AH ? 8 : 4);
            write32(segment + at, read32(segment + at) + k);
            UINT64 word;
            std::memcpy(&word, segment + at + 4, 8);
            word += k;
            std::memcpy(segment + at + 4, &word, 8);
        }
        UINT16 offset = 0;
        // The checksums come after all other header edits, because they cover the fields changed
        // above. An offset of 0 means that there is no place for the sum, and nothing is stored.
        const UINT16 tcp_sum = _ToskGetTcpChecksum(Node, segment, &offset, 0, static_cast<UINT16>(Sizes[k]));
        if (offset != 0) write16(segment + offset, tcp_sum);
        const UINT16 ip_sum = _ToskGetIpV4Checksum(Node, segment, &offset);
        if (offset != 0) write16(segment + offset, ip_sum);
        _ToskReorderPacketInNetworkByteOrder(Node, count, segment);
    }
    *SegmentCount = segments;
    return VEK_SUCCESS;
}

// ---- The parameter record and the public form ---------------------------------------------------------------------------

TOSK_TXRX_PARAMETERS *ToskAllocateTxrxParametersStructure(BOOLEAN Defaults) {
    auto *params = static_cast<TOSK_TXRX_PARAMETERS *>(_VekAllocateMemory(sizeof(TOSK_TXRX_PARAMETERS), __FILE__, __LINE__));
    if (params == nullptr) return nullptr;
    std::memset(params, 0, sizeof(*params));
    if (Defaults == TRUE) {
        params->ClearStatsCounts = TRUE;
        // In the layout that _ToskBuildSimplePacket uses, this is packet type 2 with pattern 0.
        // The bits above the type are all set.
        params->PacketFormat = 0xFFFFFFFFFF020000ull;
    }
    return params;
}

UINT16 ToskBuildPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination, UINT32 Size,
                       const UINT8 *Data, UINT8 *Frame) {
    static constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (Node == nullptr || Params == nullptr || Frame == nullptr) return 0;
    // The limit is applied before the cast to 16 bits. A bare cast would turn a data length of
    // 70000 into 4464.
    const UINT32 size = std::min<UINT32>(Size, TOSK_MAX_PACKET_SIZE);
    return _ToskBuildPacket(Node, Params, Destination != nullptr ? Destination : kBroadcast,
                            static_cast<UINT16>(size), Data, Frame);
}
