// Frames of the offload tests: the offload recipes with their settings by offload mode and the CTS layer-3
// trailer, and the receive-side-scaling frames built from a flow table.
#include <array>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "toskwire.h"
#include "vekgeneric.h"

namespace {

// Bits of the adapter's offload mode, which is cut to 32 bits before it is tested.
constexpr UINT32 kIpv4Checksum = 0x1, kTcpChecksum = 0x4, kUdpChecksum = 0x8, kSegmentation = 0x2000,
                 kCoalescing = 0x20000, kSctpChecksum = 0x200000, kRss = 0x1000000;
// The fixed part of the trailer: one byte for the pad count, one byte after it and 16 zero bytes.
// Up to 3 pad bytes come before it, which makes 21 at most.
constexpr UINT32 kTrailerBase = 18;
constexpr UINT32 kMaxTrailer = kTrailerBase + 3;
constexpr UINT32 kAddress1 = 0xC0440001;  // 192.68.0.1
constexpr UINT32 kAddress2 = 0xC0440002;  // 192.68.0.2

enum : UINT8 {
    ETH = TOSK_HEADER_ETH_II, SNAP = TOSK_HEADER_ETH_8023_SNAP, VLAN = TOSK_HEADER_VLAN_ETH_II,
    IP4 = TOSK_HEADER_IPV4, TCP = TOSK_HEADER_TCP, UDP = TOSK_HEADER_UDP, SCTP = TOSK_HEADER_SCTP,
    SIA = TOSK_HEADER_SIA, CTS2 = TOSK_HEADER_CTS_L2, CTS3 = TOSK_HEADER_CTS_L3, GRE = TOSK_HEADER_GRE,
    VXLAN = TOSK_HEADER_VXLAN,
};

// The offload recipes: headers innermost first, 0 ends the list.
struct OffloadRecipe {
    UINT8 PacketType;
    // Entries that a recipe leaves out are zero-initialized, and that supplies the end mark. A
    // recipe that used all TOSK_MAX_PROTOCOL_HEADERS places would have none and would end with the
    // array.
    std::array<UINT8, TOSK_MAX_PROTOCOL_HEADERS> Headers;
};
// A recipe reads from the inside out, the reverse of the order in the frame. Type 13 is TCP in
// IPv4 in a VLAN Ethernet frame, carried by GRE in an outer IPv4 and VLAN Ethernet frame.
constexpr OffloadRecipe kOffloadRecipes[] = {
    {6, {TCP, IP4, ETH}},
    {20, {TCP, CTS3, IP4, ETH}},
    {7, {TCP, IP4, SNAP}},
    {13, {TCP, IP4, VLAN, GRE, IP4, VLAN}},
    {16, {TCP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}},
    {19, {TCP, IP4, CTS2}},
    {21, {TCP, IP4, SIA}},
    {8, {UDP, IP4, ETH}},
    {50, {UDP, CTS3, IP4, ETH}},
    {9, {UDP, IP4, SNAP}},
    {14, {UDP, IP4, VLAN, GRE, IP4, VLAN}},
    {17, {UDP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}},
    {48, {UDP, IP4, CTS2}},
    {51, {UDP, IP4, SIA}},
    {15, {SCTP, IP4, VLAN, GRE, IP4, VLAN}},
    {18, {SCTP, IP4, VLAN, VXLAN, UDP, IP4, VLAN}},
};

// Null means that the type has no recipe, and the caller then falls back to the general builder.
const OffloadRecipe *OffloadRecipeFor(UINT32 PacketType) {
    for (const OffloadRecipe &recipe : kOffloadRecipes) {
        if (recipe.PacketType == PacketType) return &recipe;
    }
    return nullptr;
}

using tosk_wire::Be16;
using tosk_wire::PutBe16;
using tosk_wire::RecomputeIpv4Checksum;

void AcknowledgingTcp(TOSK_PROTOCOL_HEADER &Slot, UINT16 Source, UINT16 Destination, UINT32 Mode) {
    // 0x10 is the ACK flag. It is combined with the old value because the TCP data offset shares
    // this field.
    Slot.Tcp.OffsetFlags = static_cast<UINT16>(Slot.Tcp.OffsetFlags | 0x10);
    Slot.Tcp.SourcePort = Source;
    Slot.Tcp.DestinationPort = Destination;
    Slot.Tcp.SequenceNumber = 1;
    Slot.Tcp.AcknowledgementNumber = 1;
    Slot.Tcp.Window = 0x8000;
    Slot.Control.Tcp.AdvanceSequenceNumber = 1;
    Slot.Control.Tcp.ChecksumMode = Mode;
}

void DontFragment(TOSK_PROTOCOL_HEADER &Slot, UINT32 Source, UINT32 Destination, UINT32 ChecksumEnable) {
    // 0x4000 is the don't-fragment bit with a fragment offset of 0; whatever the field held before
    // is replaced.
    Slot.IpV4.FlagsFragmentOffset = 0x4000;
    Slot.IpV4.Source = Source;
    Slot.IpV4.Destination = Destination;
    Slot.Control.Checksum.ChecksumEnable = ChecksumEnable;
}

// Builds the stack with the type 55 format, then restores the caller's format.
UINT16 BuildStacked(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT64 Format, const UINT8 *Data,
                    UINT16 DataLength, UINT8 *Frame, UINT32 Room, UINT32 Added = 0) {
    // The format belongs to the caller. Left at the stacked type, it would hide the real packet
    // type from the next call, which would then find no recipe for it.
    const UINT64 kept = Params->PacketFormat;
    Params->PacketFormat = Format;
    const UINT16 length = _ToskBuildProtocolPacketIn(Node, Params, Data, DataLength, Frame, Room, Added);
    Params->PacketFormat = kept;
    return length;
}

UINT64 StackedFormat(UINT64 Format) {
    // Only bits 16 to 23, the packet type, are replaced. With type 55, which is 0x37, a format of
    // 0xFF140001 becomes 0xFF370001.
    return (Format & ~0xFF0000ull) | static_cast<UINT64>(TOSK_PACKET_TYPE_STACKED) << 16;
}

}  // namespace

// The headers are first collected in the node's packet info, then adjusted to the offload mode,
// and only then written out by BuildStacked. Settings made after that call would not reach the
// frame, so the trailer code patches the bytes instead. A return of 0 means that no frame was
// built.
UINT16 _ToskBuildPacketForOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                                  UINT16 DataLength, const UINT8 *Data, UINT8 *Frame) {
    TOSK_PACKET_INFO *info = Node != nullptr ? Node->PacketInfo : nullptr;
    if (info == nullptr || Params == nullptr || Frame == nullptr) return 0;
    // Headers are added to a list kept on the node, so those of the previous frame have to go
    // first.
    ToskClearProtocolInfo(Node);
    const UINT32 mode = static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle));
    const UINT32 type = ToskPacketTypeOf(Params->PacketFormat);
    const OffloadRecipe *recipe = OffloadRecipeFor(type);
    // Destination matters on this path alone; frames from a recipe are addressed to the adapter's
    // own permanent address.
    if (recipe == nullptr) return _ToskBuildPacket(Node, Params, Destination, DataLength, Data, Frame);

    for (UINT8 header : recipe->Headers) {
        if (header == 0) break;
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, header);
        // When no further header can be added, the frame is built from those collected so far.
        if (slot == nullptr) break;
        switch (header) {
            case ETH: std::memcpy(slot->EthII.Destination, Node->PermanentNetAddress, 6); break;
            case VLAN: std::memcpy(slot->VlanEthII.Destination, Node->PermanentNetAddress, 6); break;
            case SIA:
                std::memcpy(slot->Sia.FirstAddress, Node->PermanentNetAddress, 6);
                std::memcpy(slot->Sia.SecondAddress, Node->PermanentNetAddress, 6);
                break;
            case CTS2:
                std::memcpy(slot->CtsL2.FirstAddress, Node->PermanentNetAddress, 6);
                std::memcpy(slot->CtsL2.SecondAddress, Node->PermanentNetAddress, 6);
                break;
            default: break;
        }
    }
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    // The inner (or only) IPv4 header and the outer one of a tunnel, the outer UDP header of a VXLAN frame.
    TOSK_PROTOCOL_HEADER *inner_ip = nullptr, *outer_ip = nullptr, *outer_udp = nullptr;
    // Slots run from the innermost header outwards, so the first IPv4 header found is the inner
    // one and the next the outer. For type 16 these are slots 1 and 5, and the outer UDP header is
    // slot 4. Testing i > 0 keeps the frame's own UDP header in slot 0 from being taken for a
    // tunnel's.
    for (UINT32 i = 0; i < count; ++i) {
        TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        if (slot.HeaderType == TOSK_HEADER_IPV4) (inner_ip == nullptr ? inner_ip : outer_ip) = &slot;
        if (slot.HeaderType == TOSK_HEADER_UDP && i > 0) outer_udp = &slot;
    }
    // Every recipe begins with TCP, UDP or SCTP, so slot 0 holds the layer-4 header that selects
    // the branch.
    TOSK_PROTOCOL_HEADER &l4 = info->Headers[0];
    if (l4.HeaderType == TOSK_HEADER_TCP) {
        if ((mode & (kCoalescing | kSegmentation | kTcpChecksum)) != 0) {
            // Segmentation or coalescing selects checksum mode 2, even when the TCP checksum bit
            // is set too; that bit alone selects 1.
            AcknowledgingTcp(l4, 1025, 23, (mode & (kSegmentation | kCoalescing)) != 0 ? 2 : 1);
        }
        if ((mode & (kCoalescing | kSegmentation | kIpv4Checksum)) != 0) {
            // The inner header gets checksum setting 0 and the outer header of a tunnel gets 1. A
            // frame without a tunnel has just the inner one.
            if (inner_ip != nullptr) DontFragment(*inner_ip, kAddress1, kAddress2, 0);
            if (outer_ip != nullptr) DontFragment(*outer_ip, kAddress1, kAddress2, 1);
        }
    } else if (l4.HeaderType == TOSK_HEADER_UDP) {
        if ((mode & kUdpChecksum) != 0) l4.Control.Checksum.ChecksumEnable = 0;
        // Unlike the TCP and SCTP branches, this one changes only the checksum settings and keeps
        // the addresses and fragment bits as they were added.
        if ((mode & kIpv4Checksum) != 0) {
            if (inner_ip != nullptr) inner_ip->Control.Checksum.ChecksumEnable = 0;
            if (outer_ip != nullptr) outer_ip->Control.Checksum.ChecksumEnable = 1;
        }
    } else if (l4.HeaderType == TOSK_HEADER_SCTP) {
        if ((mode & kSctpChecksum) != 0) {
            l4.Sctp.SourcePort = 1025;
            l4.Sctp.DestinationPort = 23;
        }
        // Here the inner header depends on the IPv4 checksum bit alone, while the outer one is
        // also set for coalescing or segmentation.
        if ((mode & kIpv4Checksum) != 0 && inner_ip != nullptr) DontFragment(*inner_ip, kAddress1, kAddress2, 0);
        if ((mode & (kCoalescing | kSegmentation | kIpv4Checksum)) != 0 && outer_ip != nullptr) {
            DontFragment(*outer_ip, kAddress1, kAddress2, 1);
        }
    }
    if (outer_udp != nullptr && (mode & kUdpChecksum) != 0) outer_udp->Control.Checksum.ChecksumEnable = 1;

    const bool trailer = type == 20 || type == 50;
    // For the two types with a trailer the builder gets 21 bytes less room, so that the largest
    // trailer still fits into TOSK_MAX_PACKET_SIZE behind the frame.
    const UINT16 length = BuildStacked(Node, Params, StackedFormat(Params->PacketFormat), Data, DataLength, Frame,
                                       TOSK_MAX_PACKET_SIZE - (trailer ? kMaxTrailer : 0), trailer ? kMaxTrailer : 0);
    if (!trailer || length == 0) return length;

    // The CTS layer-3 trailer after the frame.
    UINT32 tag = 0;
    TOSK_PROTOCOL_HEADER *ip = nullptr;
    for (UINT32 i = 0; i < count; ++i) {
        if (info->Headers[i].HeaderType == TOSK_HEADER_CTS_L3) tag = info->Headers[i].HeaderLength;
        if (info->Headers[i].HeaderType == TOSK_HEADER_IPV4) ip = &info->Headers[i];
    }
    // Pads the frame, counted without the CTS header, to a multiple of 4. A length of 74 with a
    // tag of 8 leaves 66, so 2 bytes are added. The outer modulo turns a result of 4 into 0 when
    // the length already fits.
    const UINT32 pad = (4 - (length - tag) % 4) % 4;
    UINT8 *out = Frame + length;
    for (UINT32 i = 0; i < pad; ++i) out[i] = 0x0F;
    UINT32 low = 0, high = 0, skip = 0;
    // Of the three values returned, the trailer uses only the lowest byte of high.
    _ToskGetCtsL3HeaderInfo(Node, &low, &high, &skip);
    // Records how many fill bytes stand before it, 0 to 3.
    out[pad] = static_cast<UINT8>(pad);
    out[pad + 1] = static_cast<UINT8>(high & 0xFF);
    std::memset(out + pad + 2, 0, 16);
    // With 2 pad bytes the trailer is 20 bytes long.
    const UINT32 added = pad + kTrailerBase;

    // The context is read first so that writing it back changes these two lengths and leaves its
    // other fields as they were.
    VEK_PACKET_CONTEXT_INFO context{};
    _VekGetPacketContextInfo(Node->AdapterHandle, &context);
    context.IpHeaderLength = static_cast<UINT16>(context.IpHeaderLength + tag);
    context.EspTrailerLength = static_cast<UINT8>(added);
    VekUpdatePacketContextInfo(Node->AdapterHandle, &context);

    // Types 20 and 50 both have a plain 14-byte Ethernet header with IPv4 after it, so the IPv4
    // total length stands at byte 16. It has to grow before the header checksum is computed again,
    // because the checksum covers it.
    PutBe16(Frame + 16, Be16(Frame + 16) + added);
    // A header checksum the frame carries stays valid for its new length.
    if (ip != nullptr && ip->Control.Checksum.ChecksumEnable == 1) RecomputeIpv4Checksum(Frame + 14);
    // For an adapter that sends whole transmit units, zeros fill the frame's last unit behind the trailer.
    if (_ToskNodeSendsWholeTransmitUnits(Node) == TRUE) {
        // The fill comes last and is part of the returned length, but not of the IPv4 total length
        // set above.
        return static_cast<UINT16>(_ToskFillTransmitUnit(Frame, length + added, TOSK_MAX_PACKET_SIZE));
    }
    return static_cast<UINT16>(length + added);
}

UINT16 _ToskBuildCustomTcpIpPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                   const TOSK_RSS_TEST_ENTRY *FlowTable, UINT32 Row, const UINT8 *Destination,
                                   UINT8 *Frame) {
    TOSK_PACKET_INFO *info = Node != nullptr ? Node->PacketInfo : nullptr;
    if (info == nullptr || Params == nullptr || Frame == nullptr) return 0;
    ToskClearProtocolInfo(Node);
    const UINT32 mode = static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle));
    // Without receive-side scaling or without a table the entry stays zero, and the result is a
    // TCP over IPv4 frame with zero ports and addresses.
    TOSK_RSS_TEST_ENTRY entry{};
    bool ipv6 = false;
    bool tcp = true;
    if ((mode & kRss) != 0 && FlowTable != nullptr) {
        // Row is used as it comes, so the caller has to keep it inside the table.
        entry = FlowTable[Row];
        // Type 3 gives TCP over IPv6, types 4 and 5 IPv6 without TCP, type 2 IPv4 without TCP, and
        // any other value TCP over IPv4.
        ipv6 = entry.RssType == 3 || entry.RssType == 4 || entry.RssType == 5;
        tcp = !(entry.RssType == 2 || entry.RssType == 4 || entry.RssType == 5);
    }
    // Headers are added innermost first, so the order of these blocks is the layering of the
    // frame. A flow without TCP gets no layer-4 header at all.
    if (tcp) {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_TCP);
        if (slot != nullptr) AcknowledgingTcp(*slot, entry.SourcePort, entry.DestinationPort, 0);
    }
    if ((mode & TOSK_OFFLOAD_CTS_L3) != 0) ToskAddProtocol(Node, TOSK_HEADER_CTS_L3);
    if (ipv6) {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_IPV6);
        if (slot != nullptr) {
            for (UINT32 i = 0; i < 4; ++i) {
                // Each 32-bit word is split with its low half first: 0x20010DB8 puts 0x0DB8 at
                // index 2 * i and 0x2001 after it.
                slot->IpV6.Source[2 * i] = static_cast<UINT16>(entry.SourceAddress[i]);
                slot->IpV6.Source[2 * i + 1] = static_cast<UINT16>(entry.SourceAddress[i] >> 16);
                slot->IpV6.Destination[2 * i] = static_cast<UINT16>(entry.DestinationAddress[i]);
                slot->IpV6.Destination[2 * i + 1] = static_cast<UINT16>(entry.DestinationAddress[i] >> 16);
            }
        }
    } else {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_IPV4);
        // An IPv4 flow keeps its address in the last of the four address words.
        if (slot != nullptr) DontFragment(*slot, entry.SourceAddress[3], entry.DestinationAddress[3], 1);
    }
    const UINT8 *second = Destination != nullptr ? Destination : Node->PermanentNetAddress;
    // The CTS layer-2 bit wins when the SIA bit is set as well. In both of these headers a missing
    // Destination makes the second address a copy of the first.
    if ((mode & TOSK_OFFLOAD_CTS_L2) != 0) {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_CTS_L2);
        if (slot != nullptr) std::memcpy(slot->CtsL2.SecondAddress, Destination != nullptr ? Destination : slot->CtsL2.FirstAddress, 6);
    } else if ((mode & TOSK_OFFLOAD_SIA) != 0) {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_SIA);
        if (slot != nullptr) std::memcpy(slot->Sia.SecondAddress, Destination != nullptr ? Destination : slot->Sia.FirstAddress, 6);
    } else {
        TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_ETH_II);
        if (slot != nullptr) std::memcpy(slot->EthII.Destination, second, 6);
    }
    // The format is fixed and the caller's own is ignored: its type byte 0x37 is 55, the stacked
    // type. No payload is passed and no room is held back, since no trailer is written here.
    return BuildStacked(Node, Params, 0xFF370001ull, nullptr, 0, Frame, TOSK_MAX_PACKET_SIZE);
}
