// The packet builder's block and header slots, the header-type table and every header type's defaults,
// check-and-copy step and converter, and the public stack operations of the network layers.
#include "toskpacket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vekdebug.h"
#include "vekmemory.h"

namespace {

// Doubles as the default destination in SetAddresses and as the second address of the SIA and CTS
// layer-2 tags, where the node's own address comes first on the wire.
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// With either bit in the offload mode, _ToskUpdateAllHeaderLengths counts IPv4 options and IPv6
// extension headers as zero bytes. The CTS layer-2 bit is not part of this mask, so that mode
// alone leaves options and extensions counted.
constexpr UINT32 kAllHeaderBits = TOSK_OFFLOAD_CTS_L3 | TOSK_OFFLOAD_SIA;

// Lets callers pass a null node: they get a null block and then test one pointer instead of two.
TOSK_PACKET_INFO *InfoOf(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->PacketInfo : nullptr; }

// Reads as TOSK_HEADER_NONE for a missing block or an index past the last slot. That lets the
// neighbour lookups ask for Index + 1 on the outermost slot without a bounds check of their own.
UINT32 TypeAt(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    const TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Index >= TOSK_MAX_PROTOCOL_HEADERS) return TOSK_HEADER_NONE;
    return info->Headers[Index].HeaderType;
}
// The header inside the one at Index (none for slot 0) and the one outside it.
UINT32 InsideType(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    return Index == 0 ? TOSK_HEADER_NONE : TypeAt(Node, Index - 1);
}
// Headers are stacked from the innermost outwards, so while a default is being built the slot
// outside is normally still empty and this gives TOSK_HEADER_NONE. What depends on the outer
// header, such as the RPC record mark or the AH length, has to be worked out again once the stack
// is complete.
UINT32 OutsideType(TOSK_ADAPTER_NODE *Node, UINT32 Index) { return TypeAt(Node, Index + 1); }

bool IsIpType(UINT32 Type) { return Type == TOSK_HEADER_IPV4 || Type == TOSK_HEADER_IPV6; }
// These are the outer neighbours the SCTP check accepts; the TCP and UDP checks accept a CTS
// layer-3 tag as well.
bool IsIpOrIpSecType(UINT32 Type) {
    return IsIpType(Type) || Type == TOSK_HEADER_IPSEC_AH || Type == TOSK_HEADER_IPSEC_ESP;
}
bool IsFcoeType(UINT32 Type) {
    return Type == TOSK_HEADER_FCOE_LONG_SOF14 || Type == TOSK_HEADER_FCOE_SOF14 ||
           Type == TOSK_HEADER_FCOE_LONG_SOF13 || Type == TOSK_HEADER_FCOE_SOF13;
}

// A null node counts as an adapter with no offload at all. The driver's value is cast to unsigned
// so that the TOSK_OFFLOAD bits can be tested on it.
UINT32 OffloadMode(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle)) : 0;
}

// Byte order helpers on frame bytes.
void Reverse(UINT8 *Bytes, UINT32 Count) { std::reverse(Bytes, Bytes + Count); }
// Reverses the bytes in place, so a second call at the same offset restores the first state. The
// converters build on this: one body of swaps serves both directions. Working on single bytes also
// removes any need for alignment in the frame.
void Swap16(UINT8 *Header, UINT32 Offset) { Reverse(Header + Offset, 2); }
void Swap32(UINT8 *Header, UINT32 Offset) { Reverse(Header + Offset, 4); }
void Swap64(UINT8 *Header, UINT32 Offset) { Reverse(Header + Offset, 8); }
// Frame offsets need not be aligned, so the value is copied out with memcpy instead of being read
// through a cast pointer. The result is in host order as stored; nothing is swapped here.
UINT16 Read16(const UINT8 *Bytes) {
    UINT16 value;
    std::memcpy(&value, Bytes, sizeof value);
    return value;
}
void Write16(UINT8 *Bytes, UINT16 Value) { std::memcpy(Bytes, &Value, sizeof Value); }
UINT32 Read32(const UINT8 *Bytes) {
    UINT32 value;
    std::memcpy(&value, Bytes, sizeof value);
    return value;
}
void Write32(UINT8 *Bytes, UINT32 Value) { std::memcpy(Bytes, &Value, sizeof Value); }
// Builds the wire form by shifting, so the result does not depend on the host's byte order. Used
// for tags that have no converter to swap them later: 0x8100 gives the bytes 81 00.
void WriteBigEndian16(UINT8 *Bytes, UINT16 Value) {
    Bytes[0] = static_cast<UINT8>(Value >> 8);
    Bytes[1] = static_cast<UINT8>(Value);
}
void WriteBigEndian32(UINT8 *Bytes, UINT32 Value) {
    // The shifts run 24, 16, 8, 0, most significant byte first: 0x8848 comes out as 00 00 88 48.
    for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<UINT8>(Value >> (24 - 8 * i));
}

// The C standard promises no more than 15 random bits from rand, so one byte is taken per call and
// RandomQuad joins eight of them into 64 bits.
UINT8 RandomByte() { return static_cast<UINT8>(std::rand() & 0xFF); }
UINT64 RandomQuad() {
    UINT64 value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | RandomByte();
    return value;
}

// Neither Node nor the addresses are checked. ToskAddProtocol has established the node before it
// calls a default builder; a direct caller has to do the same. Both fields are 6 bytes long.
void SetAddresses(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT8 *Source) {
    std::memcpy(Destination, kBroadcast, 6);
    std::memcpy(Source, Node->PermanentNetAddress, 6);
}

// Copies the record's first Length bytes, never more than the header area holds.
void CopyRecord(const TOSK_PROTOCOL_HEADER *Slot, UINT8 *Frame, UINT32 Offset, UINT32 Length) {
    // Slot->Header is the raw view of whichever record the slot holds, still in host order; the
    // type's converter swaps the bytes in the frame afterwards. The cap covers the read side, so
    // the caller must have chosen an offset with room for the copy.
    std::memcpy(Frame + Offset, Slot->Header, std::min(Length, TOSK_HEADER_AREA_SIZE));
}

VEK_STATUS Failed() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }

// The low 12 bits are the VLAN ID; priority and the bit next to it are ignored, so 0x2001 passes
// with ID 1. IDs 0 and 4095 are reserved by 802.1Q and fail.
bool ValidVlanId(UINT16 Tci) {
    const UINT16 id = Tci & 0x0FFF;
    return id >= 1 && id <= 4094;
}

// ---- Next-protocol values, by the header inside ----------------------------------------------------------------

constexpr UINT32 kOwnNextHeader = 0xFFFF;  // IPv6: the slot's own extension-header value, else 254
// Marks the catch-all row for the reader. RowForInside falls back to the last row by its position,
// not by comparing this value, so such a row must stay at the end of its table.
constexpr UINT32 kAnything = 0xFFFFFFFF;

struct NextProtocolRow {
    // The type in the slot one below, which is the key of the row. The other columns are what the
    // header around it writes into its own protocol field, one column per kind of outer header.
    UINT32 Inside;
    UINT16 EtherType;
    UINT8 IpV4Protocol;
    // Wider than the one-byte field it feeds, so that the marker 0xFFFF cannot be mistaken for a
    // real next-header number.
    UINT32 IpV6NextHeader;
    // Zero means the SIA and CTS tags have no value for this inner header. The CTS layer-2 copy
    // step refuses such a header, since it accepts 0x0800 and 0x86DD and nothing else.
    UINT16 CtsSia;
};
// EtherType 0x8888 stands in wherever an inner header has no EtherType of its own. The Ethernet II
// and VLAN checks accept it for a frame of one header, so TCP placed directly inside Ethernet II
// fails validation. The empty row and the catch-all differ in the IPv6 column alone: 59, no next
// header, against the slot's own value.
constexpr NextProtocolRow kNextProtocols[] = {
    {TOSK_HEADER_PTPV2, 0x88F7, 253, kOwnNextHeader, 0},
    {TOSK_HEADER_IPV4, 0x0800, 4, 4, 0x0800},
    {TOSK_HEADER_IPV6, 0x86DD, 41, 41, 0x86DD},
    {TOSK_HEADER_IPSEC_AH, 0x8888, 51, 51, 0},
    {TOSK_HEADER_IPSEC_ESP, 0x8888, 50, 50, 0},
    {TOSK_HEADER_CTS_L3, 0x8888, 50, 50, 0},
    {TOSK_HEADER_TCP, 0x8888, 6, 6, 6},
    {TOSK_HEADER_UDP, 0x8888, 17, 17, 17},
    {TOSK_HEADER_SCTP, 0x8888, 132, 132, 0},
    {TOSK_HEADER_GRE, 0x8888, 47, kOwnNextHeader, 0},
    {TOSK_HEADER_NONE, 0x8888, 253, 59, 0},
    {kAnything, 0x8888, 253, kOwnNextHeader, 0},
};

// The row of a table keyed by the header inside slot Index; the last row is the table's catch-all.
template <class Row, size_t N> const Row &RowForInside(const Row (&Table)[N], TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    const UINT32 inside = InsideType(Node, Index);
    for (const Row &row : Table) {
        if (row.Inside == inside) return row;
    }
    return Table[N - 1];
}

const NextProtocolRow &NextProtocolFor(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    return RowForInside(kNextProtocols, Node, Index);
}

// ---- Default ports, by the header inside ------------------------------------------------------------------------

struct PortRow {
    // Key of the row, as in the next-protocol table. Each pair below holds the source port first,
    // then the destination port.
    UINT32 Inside;
    UINT16 Tcp[2];
    UINT16 Udp[2];
    UINT16 Sctp[2];
};
// 2049 is the NFS port: a read response comes from it and a write request goes to it. VXLAN has
// ports for UDP and zeros for TCP and SCTP. An inner header with no row gets zero ports, and the
// caller sets them if the frame needs them.
constexpr PortRow kDefaultPorts[] = {
    {TOSK_HEADER_NONE, {1021, 1022}, {1021, 1022}, {1022, 1021}},
    {TOSK_HEADER_NFSV4_READ_RESPONSE, {2049, 1022}, {2049, 1022}, {2049, 1021}},
    {TOSK_HEADER_NFSV4_WRITE_REQUEST, {1021, 2049}, {1021, 2049}, {1022, 2049}},
    {TOSK_HEADER_VXLAN, {0, 0}, {1021, 1023}, {0, 0}},
    {kAnything, {0, 0}, {0, 0}, {0, 0}},
};
const PortRow &PortsFor(TOSK_ADAPTER_NODE *Node, UINT32 Index) { return RowForInside(kDefaultPorts, Node, Index); }

// ---- Default header sizes, by packet type (empty stack) ---------------------------------------------------------

struct HeaderSizeRow {
    UINT32 PacketType;
    UINT16 Size;
    bool PlusSlotZero;  // plus slot 0's stored length
};
// Consulted by ToskGetHeaderSize while nothing is stacked. As soon as there is one header, the sum
// of the stacked headers replaces this estimate, whatever the packet type.
constexpr HeaderSizeRow kDefaultHeaderSizes[] = {
    {1, 14, false},  {3, 14, false},  {29, 14, false}, {2, 48, false},  {4, 22, false},  {5, 74, false},
    {6, 54, false},  {32, 54, false}, {36, 54, false}, {7, 62, false},  {12, 62, false}, {24, 62, false},
    {38, 62, false}, {8, 42, false},  {37, 42, false}, {9, 50, false},  {10, 128, false}, {22, 128, false},
    {11, 64, false}, {23, 64, false}, {13, 104, false}, {18, 104, false}, {14, 92, false}, {15, 96, false},
    {16, 112, false}, {17, 100, false}, {19, 40, true}, {21, 40, true}, {20, 54, true}, {25, 18, false},
    {26, 26, false}, {48, 28, true},  {51, 28, true},  {50, 42, true},
};

// ---- Custom-tag values of the adapter ---------------------------------------------------------------------------

struct TagValues {
    // Zero from the start, so anything the driver call leaves unwritten decodes through Field as a
    // length of 0 or a cleared flag.
    UINT32 Low = 0;
    UINT32 High = 0;
    // This and the two offsets after it are shift counts for Field, not byte positions in a frame.
    UINT32 SkipOffset = 0;
    UINT32 GreOffset = 0;
    UINT32 NibbleOffset = 0;
};
// The status of the driver call is not passed on; the caller sees the values, which stay zero
// where the driver wrote nothing. Node must not be null.
TagValues AskTagValues(TOSK_ADAPTER_NODE *Node, UINT32 Kind) {
    TagValues values;
    VekGetCtsSiaHeaderInfo(Node->AdapterHandle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Kind), &values.Low,
                           &values.High, &values.SkipOffset, &values.GreOffset, &values.NibbleOffset);
    return values;
}
// Masks first, then shifts: Field(0x00280000, 0x00780000, 19) is 5. The shift count comes from the
// driver, and shifting a 32-bit value by 32 or more is undefined in C++, so such a count gives 0
// instead.
UINT32 Field(UINT32 Value, UINT32 Mask, UINT32 Shift) { return Shift < 32 ? (Value & Mask) >> Shift : 0; }

// A converter sees frame bytes and not the slot's tag length, so the length is asked from the
// adapter again, with the mask that _ToskBuildDefaultCtsL3Header uses. The two masks have to stay
// equal.
UINT32 CtsL3TagLength(TOSK_ADAPTER_NODE *Node) {
    const TagValues values = AskTagValues(Node, TOSK_OFFLOAD_CTS_L3);
    return Field(values.High, 0x00780000, values.SkipOffset);
}

// The VLAN tags of the SIA and CTS layer-2 frames; returns the bytes written.
UINT32 WriteVlanTags(UINT8 *Out, UINT32 Count) {
    // One tag carries 0x0064, VLAN 100; two tags put 0x001E, VLAN 30, outside it. VLAN 100
    // therefore is the inner tag either way and matches the value _ToskBuildDefaultSiaHeader
    // reports to the adapter. A count of 1 writes 81 00 00 64 and returns 4; a count above 2 is
    // treated as 2.
    static constexpr UINT16 kTwoTags[] = {0x001E, 0x0064};
    const UINT16 *tci = Count >= 2 ? kTwoTags : kTwoTags + 1;
    const UINT32 tags = std::min<UINT32>(Count, 2);
    for (UINT32 i = 0; i < tags; ++i) {
        WriteBigEndian16(Out + 4 * i, 0x8100);
        WriteBigEndian16(Out + 4 * i + 2, tci[i]);
    }
    return 4 * tags;
}

// Random tag count, and double VLAN tagging on the adapter exactly for two tags.
UINT32 ChooseTagCount(TOSK_ADAPTER_NODE *Node) {
    const UINT32 count = static_cast<UINT32>(std::rand()) % 3;
    // Written on each call, with FALSE for zero or one tag, so a setting left behind by an earlier
    // two-tag frame is undone. Building a SIA or CTS layer-2 default therefore changes the
    // adapter's state, not just the slot.
    VekEnableDoubleVlanTag(Node->AdapterHandle, count == 2 ? TRUE : FALSE);
    return count;
}

// ---- NFSv4 RPC parts ---------------------------------------------------------------------------------------------

// Opaque bytes of a field of length L with its padding, never more than the record's area.
UINT32 OpaqueBytes(UINT32 Length) {
    // The sum is taken in 64 bits so that a length close to 4 GB cannot wrap to a small number
    // before the cap applies. The padding counted here is Length & 3: a length of 6 gives 6 + 2 =
    // 8.
    return std::min<UINT64>(static_cast<UINT64>(Length) + (Length & 3), TOSK_RPC_OPAQUE_AREA_SIZE);
}
// Two bytes per counted item, so 10 items take 20 bytes. The 64-bit product keeps a huge count
// from wrapping below the cap.
UINT32 SecondFieldBytes(UINT32 Count) { return std::min<UINT64>(2ull * Count, TOSK_RPC_OPAQUE_AREA_SIZE); }
// Applied to stored lengths before they enter a 32-bit sum, so a length set by a caller to an
// extreme value cannot overflow the header length.
UINT32 Clamp(UINT32 Length) { return std::min(Length, TOSK_RPC_OPAQUE_AREA_SIZE); }

// ---- Table helpers -------------------------------------------------------------------------------------------------

template <UINT32 Code>
void BuildDefaultFcoe(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    // The table passes a slot index as third argument, but the FCoE builder needs the type code to
    // choose between its four forms. The template parameter carries that code, which gives each
    // form a function of its own for its row.
    _ToskBuildDefaultFcoeFrame(Node, Slot, Code);
}
void BuildDefaultLlc(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    _ToskBuildDefaultEth8023LlcHeader(Node, Slot, Index);
}
void BuildDefaultIcmp(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    _ToskBuildDefaultIcmpV4EchoHeader(Node, Slot);
}

// The converters proper take a bare header pointer. This wraps each of them in the table's
// signature, ignoring node and index, because their fields sit at fixed offsets that no slot data
// can move.
#define TOSK_PLAIN_CONVERTER(name)                                                                      \
    void Network##name(TOSK_ADAPTER_NODE *, UINT32, UINT8 *Header) {                                   \
        _ToskArrange##name##InNetworkByteOrder(Header);                                                 \
    }                                                                                                   \
    void Host##name(TOSK_ADAPTER_NODE *, UINT32, UINT8 *Header) { _ToskArrange##name##InHostByteOrder(Header); }
TOSK_PLAIN_CONVERTER(EthIIHeader)
TOSK_PLAIN_CONVERTER(Eth8023Header)
TOSK_PLAIN_CONVERTER(Eth8023SnapHeader)
TOSK_PLAIN_CONVERTER(Eth8023LlcHeader)
TOSK_PLAIN_CONVERTER(VLanTaggedEthIIHeader)
TOSK_PLAIN_CONVERTER(VLanTaggedEthSnapHeader)
TOSK_PLAIN_CONVERTER(PtpV2MessageHeader)
TOSK_PLAIN_CONVERTER(FcoeFrame)
TOSK_PLAIN_CONVERTER(IpV4Header)
TOSK_PLAIN_CONVERTER(IpV6Header)
TOSK_PLAIN_CONVERTER(IpSecAhHeader)
TOSK_PLAIN_CONVERTER(IpSecEspHeader)
TOSK_PLAIN_CONVERTER(TcpHeader)
TOSK_PLAIN_CONVERTER(UdpHeader)
TOSK_PLAIN_CONVERTER(GreHeader)
TOSK_PLAIN_CONVERTER(VxlanHeader)
TOSK_PLAIN_CONVERTER(IcmpV4EchoHeader)
#undef TOSK_PLAIN_CONVERTER

// Tags written in network order already.
void AsWritten(TOSK_ADAPTER_NODE *, UINT32, UINT8 *) {}

// The one function stands in both converter columns: its swaps undo themselves when run again. It
// needs the node to learn how many tag words follow the fixed part.
void CtsL3Converter(TOSK_ADAPTER_NODE *Node, UINT32, UINT8 *Header) {
    _ToskArrangeCtsL3HeaderInNetworkByteOrder(Node, Header);
}

// The SCTP common header and the chunks that follow it. In either direction a chunk's length is read as
// stored before its own conversion: to network order it is still host order, back to host order it is the
// wire form, read most significant byte first.
template <bool ToNetwork>
void SctpConverter(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Header) {
    // The 12-byte common header has fixed fields, so the same swaps serve both directions. The
    // chunks behind it cannot be found without the slot, which is why a missing block ends the
    // work here.
    _ToskArrangeSctpHeaderInNetworkByteOrder(Header);
    const TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Index >= TOSK_MAX_PROTOCOL_HEADERS) return;
    const TOSK_PROTOCOL_HEADER &slot = info->Headers[Index];
    UINT32 offset = sizeof(TOSK_SCTP_HEADER);
    // HeaderLength and ChunkCount bound the walk, not TotalChunkLength: the copy step resets that
    // one to 0 after filling the frame, while these two keep their values for the conversion.
    const UINT32 end = std::min<UINT32>(slot.HeaderLength, TOSK_MAX_PACKET_SIZE);
    for (UINT32 chunk = 0; chunk < slot.Control.Sctp.ChunkCount && offset + 4 <= end; ++chunk) {
        UINT32 size = 0;
        if constexpr (ToNetwork) {
            size = _ToskArrangeSctpChunkInNwByteOrder(Header + offset, end - offset);
        } else {
            // The length is taken out before the call below swaps it. That function reads the
            // length as a host-order number, so on wire bytes its return value is of no use and
            // the size is worked out here: 00 15 is 21, rounded up to 24.
            const UINT32 length = static_cast<UINT32>(Header[offset + 2]) << 8 | Header[offset + 3];
            _ToskArrangeSctpChunkInNwByteOrder(Header + offset, end - offset);
            size = (length + 3) & ~3u;
        }
        // A chunk with length 0 gives size 0, and going on would swap the same bytes again on the
        // next turn, undoing the conversion.
        if (size == 0) break;
        offset += size;
    }
}

template <bool ToNetwork, bool Write>
void NfsConverter(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Header) {
    const TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Index >= TOSK_MAX_PROTOCOL_HEADERS) return;
    const TOSK_PROTOCOL_HEADER &slot = info->Headers[Index];
    const UINT32 type = Write ? TOSK_HEADER_NFSV4_WRITE_REQUEST : TOSK_HEADER_NFSV4_READ_RESPONSE;
    // The slot still holds the lengths in host order, so the place of the NFS words is computed
    // from it and not from the frame, whose lengths may be in either order.
    const UINT32 rpc = _ToskGetLengthOfRpcHeader(Node, type, &slot, Index);
    // Over TCP a 4-byte record mark comes first, which moves the RPC words by 4.
    const BOOLEAN tcp = OutsideType(Node, Index) == TOSK_HEADER_TCP;
    if constexpr (Write) {
        ToNetwork ? _ToskArrangeNfsV4WriteRequestHeaderInNetworkByteOrder(Header, rpc, tcp)
                  : _ToskArrangeNfsV4WriteRequestHeaderInHostByteOrder(Header, rpc, tcp);
    } else {
        ToNetwork ? _ToskArrangeNfsV4ReadResponseHeaderInNetworkByteOrder(Header, rpc, tcp)
                  : _ToskArrangeNfsV4ReadResponseHeaderInHostByteOrder(Header, rpc, tcp);
    }
}

// Fills the last two columns of a row, the converter to network order and the one back.
#define TOSK_PAIR(name) Network##name, Host##name
// ToskAddProtocol takes a type if its row is marked TRUE in the third column. The fixed length
// counts under the Fixed rule; rows with 0 there get their length from the slot or from the other
// headers. A type can be stacked, measured, copied and converted through its row, and an accepted
// one also needs a row in kFrameRules.
constexpr TOSK_HEADER_TYPE_INFO kHeaderTypes[] = {
    {TOSK_HEADER_ETH_II, "Ethernet II", TRUE, 14, ToskLengthRule::Fixed, _ToskBuildDefaultEthIIHeader,
     _ToskBuildAndValidateEthIIHeader, TOSK_PAIR(EthIIHeader)},
    {TOSK_HEADER_ETH_8023_SNAP, "802.3 SNAP", TRUE, 22, ToskLengthRule::Fixed, _ToskBuildDefaultEth8023SnapHeader,
     _ToskBuildAndValidateEth8023SnapHeader, TOSK_PAIR(Eth8023SnapHeader)},
    {TOSK_HEADER_FCOE_LONG_SOF14, "FCoE, device header, SOF 14", TRUE, 128, ToskLengthRule::Fixed,
     BuildDefaultFcoe<TOSK_HEADER_FCOE_LONG_SOF14>, _ToskBuildAndValidateFcoeFrame, TOSK_PAIR(FcoeFrame)},
    {TOSK_HEADER_FCOE_SOF14, "FCoE, SOF 14", TRUE, 64, ToskLengthRule::Fixed, BuildDefaultFcoe<TOSK_HEADER_FCOE_SOF14>,
     _ToskBuildAndValidateFcoeFrame, TOSK_PAIR(FcoeFrame)},
    {TOSK_HEADER_FCOE_LONG_SOF13, "FCoE, device header, SOF 13", TRUE, 128, ToskLengthRule::Fixed,
     BuildDefaultFcoe<TOSK_HEADER_FCOE_LONG_SOF13>, _ToskBuildAndValidateFcoeFrame, TOSK_PAIR(FcoeFrame)},
    {TOSK_HEADER_FCOE_SOF13, "FCoE, SOF 13", TRUE, 64, ToskLengthRule::Fixed, BuildDefaultFcoe<TOSK_HEADER_FCOE_SOF13>,
     _ToskBuildAndValidateFcoeFrame, TOSK_PAIR(FcoeFrame)},
    {TOSK_HEADER_VLAN_ETH_II, "VLAN Ethernet II", TRUE, 18, ToskLengthRule::Fixed,
     _ToskBuildDefaultVLanTaggedEthIIHeader, _ToskBuildAndValidateVLanTaggedEthIIHeader,
     TOSK_PAIR(VLanTaggedEthIIHeader)},
    {TOSK_HEADER_VLAN_ETH_SNAP, "VLAN 802.3 SNAP", TRUE, 26, ToskLengthRule::Fixed,
     _ToskBuildDefaultVLanTaggedEthSnapHeader, _ToskBuildAndValidateVLanTaggedEthSnapHeader,
     TOSK_PAIR(VLanTaggedEthSnapHeader)},
    {TOSK_HEADER_PTPV2, "PTPv2", TRUE, 34, ToskLengthRule::Fixed, _ToskBuildDefaultPtpV2Header,
     _ToskBuildAndValidatePtpV2MessageHeader, TOSK_PAIR(PtpV2MessageHeader)},
    {TOSK_HEADER_ETH_8023_RAW, "802.3 raw", TRUE, 14, ToskLengthRule::Fixed, _ToskBuildDefaultEth8023RawHeader,
     _ToskBuildAndValidateEth8023RawHeader, TOSK_PAIR(Eth8023Header)},
    // Has a record and a default, but is never stacked or built.
    {TOSK_HEADER_ETH_8023_LLC, "802.3 LLC", FALSE, 17, ToskLengthRule::NotImplemented, BuildDefaultLlc, nullptr,
     TOSK_PAIR(Eth8023LlcHeader)},
    {TOSK_HEADER_IPV4, "IPv4", TRUE, 20, ToskLengthRule::IpV4, _ToskBuildDefaultIpV4Header,
     _ToskBuildAndValidateIpV4Header, TOSK_PAIR(IpV4Header)},
    {TOSK_HEADER_IPV6, "IPv6", TRUE, 40, ToskLengthRule::IpV6, _ToskBuildDefaultIpV6Header,
     _ToskBuildAndValidateIpV6Header, TOSK_PAIR(IpV6Header)},
    {TOSK_HEADER_IPSEC_AH, "IPsec AH", TRUE, 40, ToskLengthRule::Ah, _ToskBuildDefaultIpSecAhHeader,
     _ToskBuildAndValidateIpSecAhHeader, TOSK_PAIR(IpSecAhHeader)},
    {TOSK_HEADER_IPSEC_ESP, "IPsec ESP", TRUE, 16, ToskLengthRule::Fixed, _ToskBuildDefaultIpSecEspHeader,
     _ToskBuildAndValidateIpSecEspHeader, TOSK_PAIR(IpSecEspHeader)},
    // Built only by callers that stack it themselves.
    {TOSK_HEADER_ICMPV4_ECHO, "ICMPv4 echo", FALSE, 8, ToskLengthRule::Invalid, BuildDefaultIcmp,
     _ToskBuildAndValidateIcmpV4EchoHeader, TOSK_PAIR(IcmpV4EchoHeader)},
    {TOSK_HEADER_TCP, "TCP", TRUE, 20, ToskLengthRule::Tcp, _ToskBuildDefaultTcpHeader, _ToskBuildAndValidateTcpHeader,
     TOSK_PAIR(TcpHeader)},
    {TOSK_HEADER_UDP, "UDP", TRUE, 8, ToskLengthRule::Fixed, _ToskBuildDefaultUdpHeader, _ToskBuildAndValidateUdpHeader,
     TOSK_PAIR(UdpHeader)},
    {TOSK_HEADER_SCTP, "SCTP", TRUE, 12, ToskLengthRule::Sctp, _ToskBuildDefaultSctpHeader,
     _ToskBuildAndValidateSctpHeader, SctpConverter<true>, SctpConverter<false>},
    {TOSK_HEADER_NFSV4_WRITE_REQUEST, "NFSv4 write request", TRUE, 0, ToskLengthRule::NfsWrite,
     _ToskBuildDefaultNfsV4WriteRequestHeader, _ToskBuildAndValidateNfsV4WriteRequestHeader,
     NfsConverter<true, true>, NfsConverter<false, true>},
    {TOSK_HEADER_NFSV4_READ_RESPONSE, "NFSv4 read response", TRUE, 0, ToskLengthRule::NfsRead,
     _ToskBuildDefaultNfsV4ReadResponseHeader, _ToskBuildAndValidateNfsV4ReadResponseHeader,
     NfsConverter<true, false>, NfsConverter<false, false>},
    {TOSK_HEADER_SIA, "SIA tag", TRUE, 0, ToskLengthRule::Sia, _ToskBuildDefaultSiaHeader,
     _ToskBuildAndValidateSiaHeader, AsWritten, AsWritten},
    {TOSK_HEADER_CTS_L2, "CTS layer-2 tag", TRUE, 0, ToskLengthRule::CtsL2, _ToskBuildDefaultCtsL2Header,
     _ToskBuildAndValidateCtsL2Header, AsWritten, AsWritten},
    {TOSK_HEADER_CTS_L3, "CTS layer-3 tag", TRUE, 0, ToskLengthRule::CtsL3, _ToskBuildDefaultCtsL3Header,
     _ToskBuildAndValidateCtsL3Header, CtsL3Converter, CtsL3Converter},
    {TOSK_HEADER_GRE, "GRE", TRUE, 8, ToskLengthRule::Fixed, _ToskBuildDefaultGreHeader, _ToskBuildAndValidateGreHeader,
     TOSK_PAIR(GreHeader)},
    {TOSK_HEADER_VXLAN, "VXLAN", TRUE, 8, ToskLengthRule::Fixed, _ToskBuildDefaultVxlanHeader,
     _ToskBuildAndValidateVxlanHeader, TOSK_PAIR(VxlanHeader)},
};
#undef TOSK_PAIR

// What the assembly does with each header type: the length field it fills from the running length, its part
// in the offload context (bits, header sum, offset) and the checksum it computes.
using LF = ToskLengthField;
using CR = ToskContextRule;
using CK = ToskChecksumRule;
// Each type that ToskAddProtocol accepts has a row here. 802.3 LLC and ICMPv4 echo have none, so
// _ToskGetFrameRule returns nullptr for them and a caller has to be ready for that.
constexpr TOSK_FRAME_RULE kFrameRules[] = {
    {TOSK_HEADER_ETH_II, LF::EtherType, CR::EthII, 0x40, 1, 1, CK::LinkFcs},
    {TOSK_HEADER_ETH_8023_SNAP, LF::Snap8023, CR::Snap, 0, 1, 1, CK::LinkFcs},
    {TOSK_HEADER_VLAN_ETH_II, LF::EtherType, CR::VlanOrRaw, 0, 1, 1, CK::LinkFcs},
    {TOSK_HEADER_VLAN_ETH_SNAP, LF::Snap8023, CR::Snap, 0, 1, 1, CK::LinkFcs},
    {TOSK_HEADER_ETH_8023_RAW, LF::Raw8023, CR::VlanOrRaw, 0, 1, 1, CK::LinkFcs},
    {TOSK_HEADER_FCOE_LONG_SOF14, LF::None, CR::None, 0, 0, 0, CK::Fcoe},
    {TOSK_HEADER_FCOE_SOF14, LF::None, CR::None, 0, 0, 0, CK::Fcoe},
    {TOSK_HEADER_FCOE_LONG_SOF13, LF::None, CR::None, 0, 0, 0, CK::Fcoe},
    {TOSK_HEADER_FCOE_SOF13, LF::None, CR::None, 0, 0, 0, CK::Fcoe},
    {TOSK_HEADER_PTPV2, LF::PtpV2, CR::PtpV2, 0, 1, 2, CK::None},
    {TOSK_HEADER_IPV4, LF::IpV4, CR::IpV4, 0x02, 1, 1, CK::IpV4},
    {TOSK_HEADER_IPV6, LF::IpV6, CR::IpV6, 0x04, 1, 1, CK::None},
    {TOSK_HEADER_IPSEC_AH, LF::Ah, CR::IpSec, 0, 1, 1, CK::None},
    {TOSK_HEADER_IPSEC_ESP, LF::None, CR::IpSec, 0, 1, 1, CK::None},
    {TOSK_HEADER_TCP, LF::Tcp, CR::Tcp, 0x10, 1, 0, CK::Tcp},
    {TOSK_HEADER_UDP, LF::Udp, CR::Udp, 0x20, 0, 0, CK::Udp},
    {TOSK_HEADER_SCTP, LF::None, CR::Sctp, 0x30, 0, 0, CK::Sctp},
    {TOSK_HEADER_NFSV4_WRITE_REQUEST, LF::NfsData, CR::None, 0, 0, 0, CK::None},
    {TOSK_HEADER_NFSV4_READ_RESPONSE, LF::NfsData, CR::None, 0, 0, 0, CK::None},
    {TOSK_HEADER_SIA, LF::None, CR::Sia, 0x400, 1, 1, CK::None},
    {TOSK_HEADER_CTS_L2, LF::None, CR::CtsL2, 0x100, 1, 1, CK::None},
    {TOSK_HEADER_CTS_L3, LF::None, CR::CtsL3, 0x200, 1, 1, CK::None},
    {TOSK_HEADER_GRE, LF::None, CR::Gre, 0x800, 0, 0, CK::None},
    {TOSK_HEADER_VXLAN, LF::None, CR::Vxlan, 0x1000, 0, 0, CK::None},
};

}  // namespace

// ---- The adapter's custom-tag values ----------------------------------------------------------------------------

VEK_STATUS _ToskGetSiaHeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 *Low, UINT32 *High, UINT32 *SkipOffset,
                                 UINT32 *GreOffset, UINT32 *NibbleOffset) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The output pointers go straight to the driver call, and its status comes back unchanged.
    return VekGetCtsSiaHeaderInfo(Node->AdapterHandle, static_cast<VEK_OFFLOAD_CAPABILITIES>(TOSK_OFFLOAD_SIA), Low,
                                  High, SkipOffset, GreOffset, NibbleOffset);
}

VEK_STATUS _ToskUpdateSiaHeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 VlanValue, UINT16 EtherType, UINT32 GreWord) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The old words are read first because just parts of them are replaced. The upper half of the
    // low word holds the tunnel flag, the nibble flag and the skip length that
    // _ToskBuildDefaultSiaHeader decodes; overwriting it would change the layout of the next tag.
    const TagValues old = AskTagValues(Node, TOSK_OFFLOAD_SIA);
    // VlanValue lands in bits 16 to 27 and must fit 12 bits, or it runs into the four preserved
    // bits at the top. VLAN 100 with EtherType 0x8847 gives 0x00648847 below those bits.
    const UINT32 high = (old.High & 0xF0000000u) | (VlanValue << 16) | EtherType;
    const UINT32 low = (old.Low & 0xFFFF0000u) | (GreWord & 0xFFFF);
    return VekUpdateSiaHeaderInfo(Node->AdapterHandle, low, high);
}

VEK_STATUS _ToskGetCtsL3HeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 *Low, UINT32 *High, UINT32 *SkipOffset) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The last two values belong to the SIA tag alone, so null is passed in their place.
    return VekGetCtsSiaHeaderInfo(Node->AdapterHandle, static_cast<VEK_OFFLOAD_CAPABILITIES>(TOSK_OFFLOAD_CTS_L3), Low,
                                  High, SkipOffset, nullptr, nullptr);
}

// ---- The block --------------------------------------------------------------------------------------------------

const TOSK_HEADER_TYPE_INFO *_ToskGetHeaderTypeInfo(UINT32 Code) {
    // A linear search by code. A free slot's TOSK_HEADER_NONE has no row and gives nullptr like
    // any unknown code. The row returned is static and must not be freed.
    for (const TOSK_HEADER_TYPE_INFO &row : kHeaderTypes) {
        if (row.Code == Code) return &row;
    }
    return nullptr;
}

const TOSK_FRAME_RULE *_ToskGetFrameRule(UINT32 Code) {
    for (const TOSK_FRAME_RULE &row : kFrameRules) {
        if (row.Code == Code) return &row;
    }
    return nullptr;
}

VEK_STATUS _ToskInitializePacketInfo(TOSK_ADAPTER_NODE *Node) {
    // A null node is reported as success with nothing allocated, so success alone does not prove
    // that a block exists.
    if (Node == nullptr) return VEK_SUCCESS;
    // The pointer is overwritten without a look at its old value, so a node that already has a
    // block would lose track of it: one call per block.
    Node->PacketInfo =
        static_cast<TOSK_PACKET_INFO *>(_VekAllocateMemory(sizeof(TOSK_PACKET_INFO), __FILE__, __LINE__));
    if (Node->PacketInfo == nullptr) return VEK_NOT_ENOUGH_SPACE;
    Node->PacketInfo->NextTcpSequenceNumber = 0;
    // Counts from 1. _ToskBuildDefaultFcoeFrame subtracts 1 again, which makes the first FCoE
    // sequence count 0, while the IPsec sequence numbers use the counter as it is.
    Node->PacketInfo->PacketCounter = 1;
    Node->PacketInfo->UseStoredHeaderLengths = 0;
    // The one place that zeroes the slots in full, chunk areas included. ZeroCarriedPart and
    // ClearSlot skip parts of a slot and depend on this first pass having zeroed them.
    std::memset(static_cast<void *>(Node->PacketInfo->Headers), 0, sizeof(Node->PacketInfo->Headers));
    return VEK_SUCCESS;
}

namespace {

// Zeroes a slot but for the part of its SCTP chunk area past what a frame can carry: no call writes there (a chunk
// that would reach it is refused) and no frame is built from it, so it keeps the zeros the block started with.
// Frames are built one after the other, each after a clear and an addition per header: zeroing the whole 64 KiB
// area of all eight slots cost a third of a loopback test's time.
void ZeroCarriedPart(TOSK_PROTOCOL_HEADER &Slot) {
    constexpr size_t kChunks = offsetof(TOSK_PROTOCOL_HEADER, Control.Sctp.Chunks);
    constexpr size_t kCarried = kChunks + TOSK_MAX_PACKET_SIZE;
    constexpr size_t kAfterChunks = kChunks + TOSK_SCTP_CHUNK_AREA_SIZE;
    // Fails the build if a frame could carry more than the chunk area holds or if nothing followed
    // the area, since the two memset calls below would then cover the wrong ranges.
    static_assert(kCarried <= kAfterChunks && kAfterChunks < sizeof(TOSK_PROTOCOL_HEADER));
    // The IPv6 control record shares its bytes with the SCTP one. It must end inside the part
    // zeroed here, or a reused slot could keep an old extension length or flag.
    static_assert(offsetof(TOSK_PROTOCOL_HEADER, Control.IpV6) + sizeof(TOSK_PROTOCOL_HEADER::Control.IpV6) <= kCarried);
    UINT8 *bytes = reinterpret_cast<UINT8 *>(&Slot);
    std::memset(bytes, 0, kCarried);
    // What lies behind the chunk area in the record is cleared separately; the gap between the two
    // calls is the time saved.
    std::memset(bytes + kAfterChunks, 0, sizeof(TOSK_PROTOCOL_HEADER) - kAfterChunks);
}

// The clear of a slot: what ZeroCarriedPart zeroes but for the IPv6 extension area and the SCTP chunk area past
// what their lengths count. Only the extension and chunk additions write those areas, each addition all of its own
// bytes and counted in its area's length, and the assembly reads no more of an area than its length: past it the
// area is zero already or never read. A clear per frame of all eight slots' whole area was a fifth of a frame
// test's time.
void ClearSlot(TOSK_PROTOCOL_HEADER &Slot) {
    using Header = TOSK_PROTOCOL_HEADER;
    constexpr size_t kControl = offsetof(Header, Control);
    constexpr size_t kExtensions = offsetof(Header, Control.IpV6.ExtensionHeaders);
    constexpr size_t kExtensionsEnd = kExtensions + TOSK_IPV6_EXTENSION_AREA_SIZE;
    constexpr size_t kChunks = offsetof(Header, Control.Sctp.Chunks);
    constexpr size_t kAfterChunks = kChunks + TOSK_SCTP_CHUNK_AREA_SIZE;
    // The control records that are no area: the link, checksum and TCP controls and the SCTP flags before its chunks.
    constexpr size_t kRecords =
        kControl + std::max({sizeof(Header::Control.Link), sizeof(Header::Control.Checksum),
                             sizeof(Header::Control.Tcp), kChunks - kControl});
    // The clear below is built on this layout: the extension area starts the control union, its
    // length, count and flag take the 4 bytes right behind it, and the chunk area reaches beyond
    // both. A change to the control records that breaks this stops the build here.
    static_assert(kExtensions == kControl && kChunks < kExtensionsEnd && kRecords < kExtensionsEnd &&
                  kExtensionsEnd + 4 == kControl + sizeof(Header::Control.IpV6) && kExtensionsEnd < kAfterChunks);
    // Both lengths must be read before the first memset wipes them. The records overlap, so in an
    // SCTP slot these bytes may be chunk data and mean nothing as an extension length; the cap
    // keeps such a number inside the area, and the worst result is clearing more than needed.
    const size_t extensions = std::min<size_t>(Slot.Control.IpV6.ExtensionLength, TOSK_IPV6_EXTENSION_AREA_SIZE);
    const size_t chunks = std::min<size_t>(Slot.Control.Sctp.TotalChunkLength, TOSK_MAX_PACKET_SIZE);
    UINT8 *bytes = reinterpret_cast<UINT8 *>(&Slot);
    // One run from the start of the slot, long enough for the longest of the three uses. An IPv6
    // slot with 16 extension bytes and no chunks clears the records or the extension area plus 16,
    // whichever ends later.
    std::memset(bytes, 0, std::max({kRecords, kExtensions + extensions, kChunks + chunks}));
    // The extension area's length, count and flag, which share their bytes with chunks 2046 to 2049.
    std::memset(bytes + kExtensionsEnd, 0, 4);
    std::memset(bytes + kAfterChunks, 0, sizeof(Header) - kAfterChunks);
}

}  // namespace

// Empties the stack but keeps the block. Clearing the types is what sets the number of headers
// back to 0; the packet counter and the TCP sequence number live outside the slots and run on.
VEK_STATUS ToskClearProtocolInfo(TOSK_ADAPTER_NODE *Node) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr) return VEK_SUCCESS;
    for (TOSK_PROTOCOL_HEADER &slot : info->Headers) ClearSlot(slot);
    return VEK_SUCCESS;
}

// The slots fill from 0 without gaps, so the first free one ends the count and is also the index
// the next header gets. Setting a type back to TOSK_HEADER_NONE in the middle would hide the
// headers outside it.
UINT32 _ToskGetNumberOfProtocolHeadersAdded(const TOSK_PACKET_INFO *Info) {
    if (Info == nullptr) return 0;
    for (UINT32 i = 0; i < TOSK_MAX_PROTOCOL_HEADERS; ++i) {
        if (Info->Headers[i].HeaderType == TOSK_HEADER_NONE) return i;
    }
    return TOSK_MAX_PROTOCOL_HEADERS;
}

// Call it from the innermost header to the outermost, since a default reads the slot below its own
// to fill in protocol numbers and ports. A null result means no block or a full stack. For an
// unknown or unaccepted type the pointer is valid, but its HeaderType is still TOSK_HEADER_NONE,
// so a caller who needs to know looks there.
TOSK_PROTOCOL_HEADER *ToskAddProtocol(TOSK_ADAPTER_NODE *Node, UINT32 HeaderType) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr) return nullptr;
    const UINT32 index = _ToskGetNumberOfProtocolHeadersAdded(info);
    if (index >= TOSK_MAX_PROTOCOL_HEADERS) return nullptr;
    TOSK_PROTOCOL_HEADER *slot = &info->Headers[index];
    const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(HeaderType);
    if (row == nullptr || !row->Accepted) return slot;  // stays free; the next addition reuses it
    ZeroCarriedPart(*slot);  // the rest of the chunk area is zero already, as in a clear
    // The builders count on the zeroed slot and leave out many fields that should be 0. The IPv4
    // default, for one, does not touch the checksum, which its check later requires to be 0.
    row->BuildDefault(Node, slot, index);
    return slot;
}

// ---- Next-protocol values -----------------------------------------------------------------------------------------

UINT16 _ToskGetHigherProtocolValueEthII(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    return NextProtocolFor(Node, Index).EtherType;
}

UINT8 _ToskGetHigherProtocolValueIpV4(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    return NextProtocolFor(Node, Index).IpV4Protocol;
}

UINT8 _ToskGetHigherProtocolValueIpV6(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    // The table decides for known inner headers: TCP gives 6 whatever extension headers the slot
    // holds. The slot's own value comes into play for the rows with the marker, such as PTPv2 or
    // GRE.
    const UINT32 value = NextProtocolFor(Node, Index).IpV6NextHeader;
    if (value != kOwnNextHeader) return static_cast<UINT8>(value);
    const TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Index >= TOSK_MAX_PROTOCOL_HEADERS) return 254;
    // Kept if it names an extension header, since that one follows the fixed header directly: an
    // own value of 43 stays 43. An own value of 6 is no extension header and turns into 254.
    const UINT8 own = info->Headers[Index].IpV6.NextHeader;
    return _ToskIsIpv6NextHeaderSupportedExtensionHeader(own) ? own : 254;
}

UINT16 _ToskGetHigherProtocolValueCtsSia(TOSK_ADAPTER_NODE *Node, UINT32 Index) {
    // Gives an EtherType for an inner IPv4 or IPv6 header, a protocol number for TCP or UDP, and 0
    // for the rest, so the caller has to know which kind of value it may use.
    return NextProtocolFor(Node, Index).CtsSia;
}

// ---- Header lengths ---------------------------------------------------------------------------------------------

UINT16 _ToskGetLengthOfOptionsAndPadding(const UINT8 *Options, UINT16 *Length, UINT16 *Padding) {
    UINT16 length = 0;
    // A first byte of 0 means no options at all, and length, padding and result are 0.
    if (Options != nullptr && Options[0] != 0) {
        // The list runs through the end-of-list byte, but never past the option area.
        length = TOSK_OPTION_AREA_SIZE;
        // The first zero byte after the start ends the list, even if it belongs to an option's
        // value, so a value with a zero byte in it shortens the list. The bytes 01 01 00 give
        // length 3. With no zero byte the whole area counts.
        for (UINT16 i = 1; i < TOSK_OPTION_AREA_SIZE; ++i) {
            if (Options[i] == 0) {
                length = static_cast<UINT16>(i + 1);
                break;
            }
        }
    }
    // Rounds up to the 32-bit words that the IPv4 and TCP length fields count in: length 3 gets 1
    // byte of padding, length 8 gets none.
    const UINT16 padding = static_cast<UINT16>((4 - length % 4) % 4);
    // Both outputs may be null, as when _ToskUpdateAllHeaderLengths asks for the sum alone.
    if (Length != nullptr) *Length = length;
    if (Padding != nullptr) *Padding = padding;
    return static_cast<UINT16>(length + padding);
}

UINT32 _ToskGetLengthOfRpcHeader(TOSK_ADAPTER_NODE *Node, UINT32 HeaderType, const TOSK_PROTOCOL_HEADER *Slot,
                                 UINT32 Index) {
    // Slot 7 is the last one and can have no header outside it to carry the RPC message, so index
    // 7 and above give 0.
    if (Slot == nullptr || Index > 6) return 0;
    UINT32 length = 0;
    if (HeaderType == TOSK_HEADER_NFSV4_WRITE_REQUEST) {
        const UINT32 l1 = Clamp(Slot->NfsV4Write.OpaqueLength);
        const UINT32 l2 = Clamp(Slot->NfsV4Write.SecondCount);
        // 28 bytes are the five leading words, the opaque length and the second count. With both
        // fields empty the result is 28, or 32 over TCP.
        length = 28 + l1 + l2 + (l1 & 3) + (l2 & 3);
    } else if (HeaderType == TOSK_HEADER_NFSV4_READ_RESPONSE) {
        const UINT32 l1 = Clamp(Slot->NfsV4Read.OpaqueLength);
        // 20 bytes are three RPC words, the opaque length and the final word; an empty opaque
        // field leaves just these.
        length = 20 + l1 + 2 * (l1 & 3);
    } else {
        return 0;
    }
    // While the default is built, nothing is stacked outside yet and these 4 bytes are missing.
    // _ToskUpdateAllHeaderLengths adds them once TCP is in place.
    if (OutsideType(Node, Index) == TOSK_HEADER_TCP) length += 4;  // the record-marking word
    return length;
}

// The tag's length depends on a random tag count and on what the adapter said at the time, so it
// is not computed again but taken from the slot where the default builder put it. The first tag
// whose bit is in Flags wins; with none, or with no block, the result is 0.
UINT32 _ToskGetCtsSiaHeaderLength(TOSK_ADAPTER_NODE *Node, UINT32 Flags) {
    const TOSK_PACKET_INFO *info = InfoOf(Node);
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    for (UINT32 i = 0; i < count; ++i) {
        const TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        if ((slot.HeaderType == TOSK_HEADER_CTS_L2 && (Flags & TOSK_OFFLOAD_CTS_L2) != 0) ||
            (slot.HeaderType == TOSK_HEADER_CTS_L3 && (Flags & TOSK_OFFLOAD_CTS_L3) != 0) ||
            (slot.HeaderType == TOSK_HEADER_SIA && (Flags & TOSK_OFFLOAD_SIA) != 0)) {
            return slot.HeaderLength;
        }
    }
    return 0;
}

// Recomputes the stored length of each header from its present contents and neighbours. Run it
// after the stack is complete and before the SCTP copy step, which resets the chunk length that
// the SCTP rule adds up.
VEK_STATUS _ToskUpdateAllHeaderLengths(TOSK_ADAPTER_NODE *Node, UINT16 *Total) {
    if (Total == nullptr) return VEK_INVALID_PARAMETER;
    *Total = 0;
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    // In these modes options and extension headers do not count, whatever the slots hold.
    const bool tags = (OffloadMode(Node) & kAllHeaderBits) != 0;
    UINT32 total = 0;
    VEK_STATUS status = VEK_SUCCESS;
    // Ends at the first header that has no usable rule. Total then holds the sum so far, with that
    // header's old stored length in it, and the slots further out keep their old lengths.
    for (UINT32 i = 0; i < count && status == VEK_SUCCESS; ++i) {
        TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(slot.HeaderType);
        const ToskLengthRule rule = row != nullptr ? row->LengthRule : ToskLengthRule::Invalid;
        switch (rule) {
            case ToskLengthRule::Fixed: slot.HeaderLength = row->FixedLength; break;
            case ToskLengthRule::IpV4:
                slot.HeaderLength = 20 + (tags ? 0 : _ToskGetLengthOfOptionsAndPadding(slot.IpV4.Options, nullptr, nullptr));
                break;
            case ToskLengthRule::IpV6:
                // The area may hold bytes without the flag being set; both must agree before they
                // count. 16 bytes of extensions make the header 56 long.
                slot.HeaderLength = 40 + (slot.Control.IpV6.HasExtensions == 1 && !tags
                                              ? std::min<UINT32>(slot.Control.IpV6.ExtensionLength, TOSK_IPV6_EXTENSION_AREA_SIZE)
                                              : 0);
                break;
            case ToskLengthRule::Ah:
                // Under IPv4 the header is 36 bytes; otherwise it has 4 more, which the AH copy
                // step fills in for IPv6. The test of i keeps the look at the next slot inside the
                // array.
                slot.HeaderLength = i <= 6 && info->Headers[i + 1].HeaderType == TOSK_HEADER_IPV4 ? 36 : 40;
                break;
            case ToskLengthRule::Tcp:
                slot.HeaderLength = 20 + _ToskGetLengthOfOptionsAndPadding(slot.Tcp.Options, nullptr, nullptr);
                break;
            case ToskLengthRule::Sctp: slot.HeaderLength = 12u + slot.Control.Sctp.TotalChunkLength; break;
            case ToskLengthRule::NfsWrite:
                // The 24 bytes are the two 64-bit and two 32-bit NFS fields after the RPC part.
                // The read response below adds 12 for its three words.
                slot.HeaderLength = _ToskGetLengthOfRpcHeader(Node, slot.HeaderType, &slot, i) + 24;
                break;
            case ToskLengthRule::NfsRead:
                slot.HeaderLength = _ToskGetLengthOfRpcHeader(Node, slot.HeaderType, &slot, i) + 12;
                break;
            case ToskLengthRule::Sia: slot.HeaderLength = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_SIA); break;
            case ToskLengthRule::CtsL2: slot.HeaderLength = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_CTS_L2); break;
            case ToskLengthRule::CtsL3: slot.HeaderLength = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_CTS_L3); break;
            // 802.3 LLC ends here. ICMPv4 echo and codes without a row take the case below.
            case ToskLengthRule::NotImplemented: status = VEK_NOT_IMPLEMENTED; break;
            case ToskLengthRule::Invalid: status = _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID); break;
        }
        total += slot.HeaderLength;
    }
    *Total = static_cast<UINT16>(total);
    return status;
}

// Adds up the lengths without changing a slot, unlike _ToskUpdateAllHeaderLengths. With no block
// the count is 0, so the result is a total of 0 and success.
VEK_STATUS _ToskGetTotalHeaderLength(TOSK_ADAPTER_NODE *Node, UINT16 *Total) {
    if (Total == nullptr) return VEK_INVALID_PARAMETER;
    *Total = 0;
    TOSK_PACKET_INFO *info = InfoOf(Node);
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    UINT32 total = 0;
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 i = 0; i < count; ++i) {
        const TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(slot.HeaderType);
        // A slot whose type is not accepted, which can arise if a caller sets the type itself,
        // makes the status an error but does not stop the sum: the headers after it are still
        // added.
        if (row == nullptr || !row->Accepted) {
            status = _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID);
            continue;
        }
        // The type code decides here, not the stored length, because the FCoE copy step rewrites
        // that from the LongHeader control flag.
        if (IsFcoeType(slot.HeaderType)) {
            total += row->FixedLength;
        } else if (slot.HeaderType == TOSK_HEADER_IPSEC_ESP) {
            // ESP takes 6 bytes of the frame beyond its stored length: 16 + 6 = 22 for the default
            // header.
            total += slot.HeaderLength + 6;
        } else if (slot.HeaderType == TOSK_HEADER_SCTP) {
            // Reads the chunk length as it stands now. After the copy step has reset it, an SCTP
            // header counts as its bare 12 bytes.
            total += 12u + slot.Control.Sctp.TotalChunkLength;
        } else if (slot.HeaderType == TOSK_HEADER_NFSV4_WRITE_REQUEST) {
            total += _ToskGetLengthOfRpcHeader(Node, slot.HeaderType, &slot, i) + 24;
        } else if (slot.HeaderType == TOSK_HEADER_NFSV4_READ_RESPONSE) {
            total += _ToskGetLengthOfRpcHeader(Node, slot.HeaderType, &slot, i) + 12;
        } else {
            total += slot.HeaderLength;
        }
    }
    *Total = static_cast<UINT16>(total);
    return status;
}

UINT16 ToskGetHeaderSize(TOSK_ADAPTER_NODE *Node, UINT32 PacketType) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    // With headers stacked, PacketType plays no part. The status of the sum is dropped, so a slot
    // of an unaccepted type simply adds nothing.
    if (_ToskGetNumberOfProtocolHeadersAdded(info) > 0) {
        UINT16 total = 0;
        _ToskGetTotalHeaderLength(Node, &total);
        return total;
    }
    for (const HeaderSizeRow &row : kDefaultHeaderSizes) {
        if (row.PacketType != PacketType) continue;
        // For these types the table holds just a part of the size. With no block, slot 0 counts as
        // 0 and type 19, for example, gives its bare 40. A packet type without a row ends in the 0
        // below.
        const UINT32 slot_zero = row.PlusSlotZero && info != nullptr ? info->Headers[0].HeaderLength : 0;
        return static_cast<UINT16>(row.Size + slot_zero);
    }
    return 0;
}

BOOLEAN _ToskIsSctpHeaderPresent(const TOSK_PACKET_INFO *Info) {
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(Info);
    for (UINT32 i = 0; i < count; ++i) {
        if (Info->Headers[i].HeaderType == TOSK_HEADER_SCTP) return TRUE;
    }
    return FALSE;
}

// The search starts at slot 0, so with two tunnel headers stacked the inner one is reported. Type
// is written on TRUE alone; on FALSE the caller's value stays. Count is capped, so a caller may
// pass a number larger than the array.
BOOLEAN _ToskIsEncapsulatedFramePresent(const TOSK_PACKET_INFO *Info, UINT32 Count, UINT32 *Type) {
    if (Info == nullptr) return FALSE;
    for (UINT32 i = 0; i < std::min(Count, TOSK_MAX_PROTOCOL_HEADERS); ++i) {
        const UINT32 type = Info->Headers[i].HeaderType;
        if (type == TOSK_HEADER_GRE || type == TOSK_HEADER_VXLAN) {
            if (Type != nullptr) *Type = type;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN _ToskFindIpSecEspHeader(const TOSK_PROTOCOL_HEADER *Slots, UINT32 Count) {
    if (Slots == nullptr) return FALSE;
    for (UINT32 i = 0; i < std::min(Count, TOSK_MAX_PROTOCOL_HEADERS); ++i) {
        if (Slots[i].HeaderType == TOSK_HEADER_IPSEC_ESP) return TRUE;
    }
    return FALSE;
}

// ---- Link-layer defaults ---------------------------------------------------------------------------------------

void _ToskBuildDefaultLlcHeader(TOSK_LLC_HEADER *Llc) {
    if (Llc == nullptr) return;
    // 0xAA in both access points with control 0x03 announces a SNAP header behind the LLC bytes.
    // The organization code is not set here and stays 0 in a freshly zeroed slot.
    Llc->Dsap = 0xAA;
    Llc->Ssap = 0xAA;
    Llc->Control = 0x03;
}

void _ToskBuildDefaultEthIIHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    Slot->HeaderType = TOSK_HEADER_ETH_II;
    Slot->HeaderLength = sizeof(TOSK_ETH_II_HEADER);
    SetAddresses(Node, Slot->EthII.Destination, Slot->EthII.Source);
    // Taken from the header already in the slot below. Replacing that header later does not update
    // this field, and the check in the copy step may then refuse the frame.
    Slot->EthII.EtherType = _ToskGetHigherProtocolValueEthII(Node, Index);
    Slot->Control.Link.AppendFcs = 0;
    Slot->Control.Link.PadTo64 = 1;
}

void _ToskBuildDefaultEth8023RawHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_ETH_8023_RAW;
    Slot->HeaderLength = sizeof(TOSK_ETH_8023_RAW_HEADER);
    SetAddresses(Node, Slot->Eth8023Raw.Destination, Slot->Eth8023Raw.Source);
    // Zero until the frame's length is known; the Raw8023 rule in kFrameRules marks it as a length
    // field to be filled in.
    Slot->Eth8023Raw.Length = 0;
}

void _ToskBuildDefaultEth8023SnapHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_ETH_8023_SNAP;
    Slot->HeaderLength = sizeof(TOSK_ETH_8023_SNAP_HEADER);
    SetAddresses(Node, Slot->Eth8023Snap.Destination, Slot->Eth8023Snap.Source);
    Slot->Eth8023Snap.Length = 0;
    _ToskBuildDefaultLlcHeader(&Slot->Eth8023Snap.Llc);
    // Fixed to IPv4 here; the header inside is not consulted, in contrast to the Ethernet II
    // default.
    Slot->Eth8023Snap.EtherType = 0x0800;
}

void _ToskBuildDefaultEth8023LlcHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_ETH_8023_LLC;
    Slot->HeaderLength = sizeof(TOSK_ETH_8023_LLC_HEADER);
    SetAddresses(Node, Slot->Eth8023Llc.Destination, Slot->Eth8023Llc.Source);
    _ToskBuildDefaultLlcHeader(&Slot->Eth8023Llc.Llc);
}

void _ToskBuildDefaultVLanTaggedEthIIHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    Slot->HeaderType = TOSK_HEADER_VLAN_ETH_II;
    Slot->HeaderLength = sizeof(TOSK_VLAN_ETH_II_HEADER);
    SetAddresses(Node, Slot->VlanEthII.Destination, Slot->VlanEthII.Source);
    Slot->VlanEthII.Tpid = 0x8100;
    // VLAN ID 1 with priority 0, the lowest ID that ValidVlanId lets through. A TCI left at 0
    // would fail the check.
    Slot->VlanEthII.Tci = 0x0001;
    Slot->VlanEthII.EtherType = _ToskGetHigherProtocolValueEthII(Node, Index);
}

void _ToskBuildDefaultVLanTaggedEthSnapHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_VLAN_ETH_SNAP;
    Slot->HeaderLength = sizeof(TOSK_VLAN_ETH_SNAP_HEADER);
    SetAddresses(Node, Slot->VlanEthSnap.Destination, Slot->VlanEthSnap.Source);
    Slot->VlanEthSnap.Tpid = 0x8100;
    Slot->VlanEthSnap.Tci = 0x0001;
    // The bytes behind the length field that belong to the header: 3 of LLC, 3 of organization
    // code and 2 of EtherType.
    Slot->VlanEthSnap.Length = 8;
    _ToskBuildDefaultLlcHeader(&Slot->VlanEthSnap.Llc);
    Slot->VlanEthSnap.EtherType = 0x0800;
}

void _ToskBuildDefaultPtpV2Header(TOSK_ADAPTER_NODE *, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    static constexpr UINT8 kClockIdentity[8] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    Slot->HeaderType = TOSK_HEADER_PTPV2;
    Slot->HeaderLength = sizeof(TOSK_PTPV2_HEADER);
    Slot->PtpV2.MessageType = 0x01;
    Slot->PtpV2.Version = 0x02;
    std::memcpy(Slot->PtpV2.ClockIdentity, kClockIdentity, sizeof(kClockIdentity));
    Slot->PtpV2.PortNumber = 0x0140;
    Slot->PtpV2.SequenceId = 0xABCD;
    Slot->Control.Checksum.ChecksumEnable = 0;
}

// PTPv2 is an accepted type, so a non-null slot here does hold a PTPv2 header and the two fields
// can be set without another test. Null means there was no block or no free slot.
TOSK_PROTOCOL_HEADER *ToskAddFormattedPtpHeader(TOSK_ADAPTER_NODE *Node, UINT8 MessageType, UINT16 SequenceId) {
    TOSK_PROTOCOL_HEADER *slot = ToskAddProtocol(Node, TOSK_HEADER_PTPV2);
    if (slot == nullptr) return nullptr;
    slot->PtpV2.MessageType = MessageType;
    slot->PtpV2.SequenceId = SequenceId;
    return slot;
}

void _ToskBuildDefaultFcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 HeaderType) {
    const bool long_header = HeaderType == TOSK_HEADER_FCOE_LONG_SOF14 || HeaderType == TOSK_HEADER_FCOE_LONG_SOF13;
    const bool sof14 = HeaderType == TOSK_HEADER_FCOE_LONG_SOF14 || HeaderType == TOSK_HEADER_FCOE_SOF14;
    TOSK_FCOE_FRAME &frame = Slot->Fcoe;
    Slot->HeaderType = HeaderType;
    // The long form has a 64-byte device header between the frame header and the trailer, which is
    // the whole difference between 128 and 64.
    Slot->HeaderLength = long_header ? 128 : 64;
    SetAddresses(Node, frame.Destination, frame.Source);
    frame.Tpid = 0x8100;
    frame.Tci = 0x0001;
    frame.EtherType = 0x8906;
    frame.Sof = sof14 ? 14 : 13;
    frame.RctlDid = 0x06000022;
    frame.CsctlSid = 0x00000011;
    frame.TypeFctl = 0x00290000;
    frame.SeqId = 0xFF;
    // In Fibre Channel, 3 in the low bits of this field announces a device header of 64 bytes, so
    // it has to go together with the long form.
    frame.DfCtl = long_header ? 0x03 : 0x00;
    // Works without a block too: the counter is then taken as 1 and the sequence count becomes 0.
    const UINT32 counter = Node->PacketInfo != nullptr ? Node->PacketInfo->PacketCounter : 1;
    frame.SeqCnt = static_cast<UINT16>(counter - 1);
    frame.OxId = 0x0250;
    frame.RxId = 0x0350;
    if (long_header) {
        // Marks the first and the last five bytes of the 64-byte device header, 0 to 4 and 59 to
        // 63; the bytes between keep the zeros of the cleared slot.
        std::memset(frame.DeviceHeader, 0x01, 5);
        std::memset(frame.DeviceHeader + 59, 0x01, 5);
    }
    frame.FcCrc = 0;
    frame.Eof = 0x42;
    Slot->Control.Link.AppendFcs = 1;
    Slot->Control.Link.PadTo64 = 1;
    Slot->Control.Link.AppendFrameFcs = 0;
    // The copy step goes by this flag and not by the type code when it picks the length, so the
    // two must agree.
    Slot->Control.Link.LongHeader = long_header ? 1 : 0;
}

void _ToskBuildDefaultSiaHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_SIA_HEADER &sia = Slot->Sia;
    Slot->HeaderType = TOSK_HEADER_SIA;
    // The node's own address takes the first 6 bytes of the frame, which is the destination
    // position on Ethernet, and broadcast takes the source position.
    std::memcpy(sia.FirstAddress, Node->PermanentNetAddress, 6);
    std::memcpy(sia.SecondAddress, kBroadcast, 6);

    TagValues values;
    // What the tag looks like is dictated by the adapter: whether there is an outer IP and GRE
    // part, whether a second EtherType follows, and how many 16-bit words are to be skipped.
    _ToskGetSiaHeaderInfo(Node, &values.Low, &values.High, &values.SkipOffset, &values.GreOffset, &values.NibbleOffset);
    const bool tunnel = Field(values.Low, 0x10000, values.GreOffset) != 0;
    const bool nibble = Field(values.Low, 0x20000, values.NibbleOffset) != 0;
    UINT32 skip = Field(values.Low, 0x7C0000, values.SkipOffset);
    // The mask is five bits wide and can give up to 31, while the copy step writes 30 words at
    // most. Larger values drop to 0 rather than to 29, so no skip words are written.
    if (skip > 29) {
        VekMaskedDebugPrint(0x900000, "Error: SIA Skip Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        VekMaskedDebugPrint(0x900000, "SiaSkipLength = %d\n", skip);
        skip = 0;
    }
    const UINT32 tags = ChooseTagCount(Node);
    const UINT32 vlan = tags >= 1 ? 100 : 0;
    // 14 bytes are the two addresses and the EtherType. One VLAN tag and 3 skip words give 14 + 4
    // + 6 = 24, and 26 with the second EtherType. This sum must match what
    // _ToskBuildAndValidateSiaHeader writes, piece by piece.
    UINT32 length = 14 + 4 * tags + 2 * skip;
    if (!tunnel) {
        sia.EtherType = 0x8847;
        // Zero is also the signal to the copy step that there is no outer IP header and no GRE
        // word to write.
        sia.GreWord = 0;
    } else {
        length += 4;
        sia.GreWord = 0x8848;
        // An outer IPv4 header takes 20 bytes, anything else counts as IPv6 with 40. Inner headers
        // that yield neither IP EtherType get this far but are refused by the copy step.
        sia.EtherType = _ToskGetHigherProtocolValueCtsSia(Node, Index);
        length += sia.EtherType == 0x0800 ? 20 : 40;
    }
    // The adapter learns the tag values it is to expect.
    _ToskUpdateSiaHeaderInfo(Node, vlan, sia.EtherType, sia.GreWord);
    // A cleared nibble flag means the inner EtherType is spelled out after the skip words. If the
    // flag is set, the field stays 0 and the copy step writes nothing for it.
    if (!nibble) {
        length += 2;
        sia.SecondEtherType = _ToskGetHigherProtocolValueCtsSia(Node, Index);
    }
    sia.TagCount = tags;
    sia.SkipLength = skip;
    Slot->HeaderLength = length;
}

void _ToskBuildDefaultCtsL2Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_CTS_L2_HEADER &cts = Slot->CtsL2;
    Slot->HeaderType = TOSK_HEADER_CTS_L2;
    std::memcpy(cts.FirstAddress, Node->PermanentNetAddress, 6);
    std::memcpy(cts.SecondAddress, kBroadcast, 6);
    const TagValues values = AskTagValues(Node, TOSK_OFFLOAD_CTS_L2);
    UINT32 length = Field(values.Low, 0x7C0000, values.SkipOffset);
    // 31 is the most a five-bit field can hold, so a larger number means the shift count did not
    // fit the mask. The tag then goes out without command words.
    if (length > 31) {
        VekMaskedDebugPrint(0x900000, "Error: CTSL2 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        VekMaskedDebugPrint(0x900000, "CmdTagLength = %d\n", length);
        length = 0;
    }
    cts.CmdTagEtherType = static_cast<UINT16>(values.High);
    // Picked at random for each header, so two defaults built in a row can differ in length.
    cts.TagCount = ChooseTagCount(Node);
    cts.CmdTagLength = length;
    cts.NextEtherType = _ToskGetHigherProtocolValueCtsSia(Node, Index);
    // 16 bytes are two addresses, the tag's EtherType and the next EtherType. Two VLAN tags and 4
    // command words give 16 + 8 + 8 = 32.
    Slot->HeaderLength = 16 + 4 * cts.TagCount + 2 * length;
    Slot->Control.Link.AppendFcs = 0;
}

// ---- Network and transport defaults -------------------------------------------------------------------------------

void _ToskBuildDefaultIpV4Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_IPV4_HEADER &ip = Slot->IpV4;
    Slot->HeaderType = TOSK_HEADER_IPV4;
    Slot->HeaderLength = 20;
    // Version 4, a header of five 32-bit words and type of service 0. Without options the check
    // demands exactly this word, so a changed type of service fails it.
    ip.VersionIhlTos = 0x4500;
    ip.TotalLength = 20;
    // TTL and protocol share one 16-bit word in host order, TTL 255 on top: with TCP inside it is
    // 0xFF06. The converter swaps the word as a whole.
    ip.TtlProtocol = static_cast<UINT16>(0xFF00 | _ToskGetHigherProtocolValueIpV4(Node, Index));
    ip.Source = 0xC0A80001;  // 192.168.0.1
    ip.Destination = 0xFFFFFFFF;
    Slot->Control.Checksum.ChecksumEnable = 1;
}

void _ToskBuildDefaultIpV6Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_IPV6_HEADER &ip = Slot->IpV6;
    Slot->HeaderType = TOSK_HEADER_IPV6;
    Slot->HeaderLength = 40;
    // Version 6 in the top four bits, with traffic class and flow label 0.
    ip.VersionClassFlow = 0x60000000;
    ip.PayloadLength = 6;
    ip.NextHeader = 254;  // no extension header yet: the rule's own value is "none"
    ip.NextHeader = _ToskGetHigherProtocolValueIpV6(Node, Index);
    ip.HopLimit = 64;
    ip.Source[0] = 0x2001;
    for (UINT16 &word : ip.Destination) word = 0xFFFF;
}

void _ToskBuildDefaultIpSecAhHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_IPSEC_AH_HEADER &ah = Slot->Ah;
    Slot->HeaderType = TOSK_HEADER_IPSEC_AH;
    // The size under IPv6. Whether IPv4 or IPv6 goes outside is not known yet;
    // _ToskUpdateAllHeaderLengths settles 36 or 40 later.
    Slot->HeaderLength = 40;
    switch (InsideType(Node, Index)) {
        case TOSK_HEADER_TCP: ah.NextHeader = 6; break;
        case TOSK_HEADER_UDP: ah.NextHeader = 17; break;
        case TOSK_HEADER_NONE: ah.NextHeader = 253; break;
        // Other inner headers leave the field at the 0 of the cleared slot.
        default: break;
    }
    // AH gives its length in 32-bit words less 2, so the 36-byte form under IPv4 has 36 / 4 - 2 =
    // 7.
    ah.PayloadLength = 7;
    ah.Spi = 1;
    // The block is used without a test: this builder must be reached through ToskAddProtocol or
    // with an initialized node.
    ah.SequenceNumber = Node->PacketInfo->PacketCounter;
    ah.IcvRandom = RandomQuad();
}

void _ToskBuildDefaultIpSecEspHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_IPSEC_ESP;
    Slot->HeaderLength = 16;
    Slot->Esp.Spi = 1;
    Slot->Esp.SequenceNumber = Node->PacketInfo->PacketCounter;
    Slot->Esp.Random = RandomQuad();
}

void _ToskBuildDefaultCtsL3Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_CTS_L3_HEADER &cts = Slot->CtsL3;
    Slot->HeaderType = TOSK_HEADER_CTS_L3;
    TagValues values;
    _ToskGetCtsL3HeaderInfo(Node, &values.Low, &values.High, &values.SkipOffset);
    UINT32 length = Field(values.High, 0x00780000, values.SkipOffset);
    // The copy in the slot has room for this many words. A larger answer from the adapter turns
    // into a tag without any.
    if (length > TOSK_CTS_L3_MAX_TAG_WORDS) {
        VekMaskedDebugPrint(0x900000, "Error: CTSL3 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        VekMaskedDebugPrint(0x900000, "CmdTagLength = %d,\n", length);
        length = 0;
    }
    cts.FirstWord = values.Low;
    cts.Signature = 0x02DA5487;
    // The low byte of the adapter's high word goes to the top of the 64-bit value and the
    // signature fills its lower half: 0x12 gives 0x1200000002DA5487.
    cts.Value = static_cast<UINT64>(values.High & 0xFF) << 56 | 0x02DA5487;
    // Numbers the words 0, 1, 2 and so on as filler. Word 0 is then replaced by the inner protocol
    // in the top byte and 1 at the bottom: TCP gives 0x06000001. With a length of 0 there is no
    // word 0, hence the test.
    for (UINT32 i = 0; i < length; ++i) cts.TagWords[i] = i;
    if (length > 0) cts.TagWords[0] = static_cast<UINT32>(_ToskGetHigherProtocolValueCtsSia(Node, Index)) << 24 | 1;
    Slot->HeaderLength = 16 + 4 * length;
}

void _ToskBuildDefaultTcpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    TOSK_TCP_HEADER &tcp = Slot->Tcp;
    const PortRow &ports = PortsFor(Node, Index);
    Slot->HeaderType = TOSK_HEADER_TCP;
    Slot->HeaderLength = 20;
    tcp.SourcePort = ports.Tcp[0];
    tcp.DestinationPort = ports.Tcp[1];
    // Read but not advanced here. The block holds the number, so consecutive frames can continue
    // one stream.
    tcp.SequenceNumber = Node->PacketInfo->NextTcpSequenceNumber;
    // A data offset of 5 words, 20 bytes, and no flags set. A caller who fills in options has to
    // raise the offset as well: the copy step looks for options just when it differs from 5.
    tcp.OffsetFlags = 0x5000;
    tcp.Window = 0xFFFF;
    // The receive-side coalescing mode uses a fixed segment size of 600. Otherwise the size comes
    // from the adapter's segmentation parameters, and the zeroed structure makes it 0 if the
    // driver writes none.
    if ((OffloadMode(Node) & TOSK_OFFLOAD_RSC) != 0) {
        Slot->Control.Tcp.Mss = 600;
    } else {
        VEK_TSO_INFO tso{};
        VekGetTsoParams(Node->AdapterHandle, &tso);
        Slot->Control.Tcp.Mss = tso.Mss;
    }
    Slot->Control.Tcp.ChecksumMode = 0;
    Slot->Control.Tcp.AdvanceSequenceNumber = 0;
}

void _ToskBuildDefaultUdpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    const PortRow &ports = PortsFor(Node, Index);
    Slot->HeaderType = TOSK_HEADER_UDP;
    Slot->HeaderLength = 8;
    Slot->Udp.SourcePort = ports.Udp[0];
    Slot->Udp.DestinationPort = ports.Udp[1];
    Slot->Udp.Length = 8;
    Slot->Control.Checksum.ChecksumEnable = 1;
}

void _ToskBuildDefaultSctpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    const PortRow &ports = PortsFor(Node, Index);
    Slot->HeaderType = TOSK_HEADER_SCTP;
    Slot->HeaderLength = 12;
    Slot->Sctp.SourcePort = ports.Sctp[0];
    Slot->Sctp.DestinationPort = ports.Sctp[1];
    Slot->Sctp.VerificationTag = static_cast<UINT32>(std::rand());
    // Like the padding flag below, this lies in front of the chunk area. The chunk count and
    // length are not set here; they are 0 from the cleared slot, and ToskAddSctpChunk starts from
    // that.
    Slot->Control.Sctp.AppendFcs = 0;
    Slot->Control.Sctp.PadTo64 = 1;
}

void _ToskBuildDefaultRpcRequestHeader(TOSK_NFSV4_WRITE_REQUEST *Record) {
    // The check in the write request's copy step demands exactly these five values, so a change
    // here needs the same change there.
    Record->MessageType = 0;
    Record->RpcVersion = 2;
    Record->Program = 100963;
    Record->ProgramVersion = 4;
    Record->Operation = 38;
    Record->OpaqueLength = 0;
    Record->SecondCount = 0;
}

void _ToskBuildDefaultNfsV4WriteRequestHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    Slot->HeaderType = TOSK_HEADER_NFSV4_WRITE_REQUEST;
    _ToskBuildDefaultRpcRequestHeader(&Slot->NfsV4Write);
    // At this point it is 28 + 24 = 52 for the empty fields. The type has to be set first because
    // it is passed on to pick the layout.
    Slot->HeaderLength = _ToskGetLengthOfRpcHeader(Node, Slot->HeaderType, Slot, Index) + 24;
    Slot->Control.Checksum.ChecksumEnable = 0;
}

void _ToskBuildDefaultRpcResponseHeader(TOSK_NFSV4_READ_RESPONSE *Record) {
    Record->RpcWords[0] = 0;
    // The read response's check requires 1 in this word and refuses the header otherwise.
    Record->RpcWords[1] = 1;
    Record->RpcWords[2] = 0;
    Record->OpaqueLength = 0;
    Record->FinalWord = 0;
}

void _ToskBuildDefaultNfsV4ReadResponseHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index) {
    Slot->HeaderType = TOSK_HEADER_NFSV4_READ_RESPONSE;
    _ToskBuildDefaultRpcResponseHeader(&Slot->NfsV4Read);
    // An empty response takes 20 + 12 = 32 bytes before a record mark is counted.
    Slot->HeaderLength = _ToskGetLengthOfRpcHeader(Node, Slot->HeaderType, Slot, Index) + 12;
    Slot->Control.Checksum.ChecksumEnable = 0;
}

void _ToskBuildDefaultGreHeader(TOSK_ADAPTER_NODE *, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    static constexpr UINT8 kKey[4] = {0x00, 0x00, 0x01, 0x00};
    Slot->HeaderType = TOSK_HEADER_GRE;
    Slot->HeaderLength = 8;
    // The flag says that a key field is present, and protocol type 0x6558 means a bridged Ethernet
    // frame inside. The key itself is kept as wire-order bytes, which is why the GRE converter
    // swaps no more than the first two fields.
    Slot->Gre.FlagsVersion = 0x2000;
    Slot->Gre.ProtocolType = 0x6558;
    std::memcpy(Slot->Gre.Key, kKey, sizeof(kKey));
}

void _ToskBuildDefaultVxlanHeader(TOSK_ADAPTER_NODE *, TOSK_PROTOCOL_HEADER *Slot, UINT32) {
    Slot->HeaderType = TOSK_HEADER_VXLAN;
    Slot->HeaderLength = 8;
    // The flag that declares the network identifier valid; the check refuses other values. The
    // identifier is a byte array in wire order with value 1, so the VXLAN converter has nothing to
    // swap.
    Slot->Vxlan.Flags = 0x08;
    Slot->Vxlan.Vni[2] = 0x01;
}

void _ToskBuildDefaultIcmpV4EchoHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot) {
    // Tests its arguments itself, since ToskAddProtocol refuses this type and callers come here
    // directly with a slot of their own choice.
    if (Node == nullptr || Slot == nullptr) return;
    Slot->HeaderType = TOSK_HEADER_ICMPV4_ECHO;
    Slot->HeaderLength = 8;
    Slot->IcmpV4Echo.Type = 8;
    Slot->IcmpV4Echo.Code = 0;
    Slot->IcmpV4Echo.Checksum = 0;
    Slot->IcmpV4Echo.Identifier = 0;
    // Borrows the TCP sequence number and keeps its low 16 bits.
    Slot->IcmpV4Echo.SequenceNumber =
        static_cast<UINT16>(Node->PacketInfo != nullptr ? Node->PacketInfo->NextTcpSequenceNumber : 0);
}

// ---- Check-and-copy steps: link layer ---------------------------------------------------------------------------

namespace {
// Checks nothing. Call it after Usable has returned true, as the copy steps do.
TOSK_PROTOCOL_HEADER &SlotOf(TOSK_ADAPTER_NODE *Node, UINT32 Index) { return Node->PacketInfo->Headers[Index]; }
// The common entry test of the copy steps. It runs even with checks skipped, because SkipChecks is
// meant to let through malformed headers and not missing pointers or an offset outside the frame.
bool Usable(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    return InfoOf(Node) != nullptr && Index < TOSK_MAX_PROTOCOL_HEADERS && Frame != nullptr && State != nullptr &&
           State->Offset < TOSK_MAX_PACKET_SIZE;
}
// With SkipChecks set, the tests for field contents are passed over so that a test can send
// deliberately malformed headers.
bool Checking(const TOSK_BUILD_STATE *State) { return State->SkipChecks == 0; }
}  // namespace

VEK_STATUS _ToskBuildAndValidateEthIIHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        const UINT16 type = slot.EthII.EtherType;
        const bool known = type == 0x0800 || type == 0x86DD || type == 0x88F7;
        // 0x8888 means the header inside has no EtherType or there is none, and is accepted for a
        // frame that consists of this header alone.
        if (!known && !(State->HeaderCount == 1 && type == 0x8888)) return Failed();
    }
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateEth8023RawHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    // 1500 is the largest payload of an 802.3 frame; greater numbers in this place would not be
    // read as a length. The result is the parameter error here, not the packet validation code.
    if (Checking(State) && slot.Eth8023Raw.Length > 1500) return VEK_INVALID_PARAMETER;
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateEth8023SnapHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    // Inside is looked at when there are at least two headers. A lone SNAP header passes.
    if (Checking(State) && State->HeaderCount >= 2 && !IsIpType(InsideType(Node, Index))) return Failed();
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateVLanTaggedEthIIHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        const UINT16 type = slot.VlanEthII.EtherType;
        // PTPv2's 0x88F7 is missing from this list, so PTPv2 inside a VLAN tag is refused,
        // although plain Ethernet II takes it.
        const bool known = type == 0x0800 || type == 0x86DD || (State->HeaderCount == 1 && type == 0x8888);
        if (!known || !ValidVlanId(slot.VlanEthII.Tci)) return Failed();
    }
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateVLanTaggedEthSnapHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        // Three tests with two different results: a bad length is a parameter error, while a wrong
        // inner header or VLAN ID is a validation failure.
        if (slot.VlanEthSnap.Length > 1500) return VEK_INVALID_PARAMETER;
        if (State->HeaderCount >= 2 && !IsIpType(InsideType(Node, Index))) return Failed();
        if (!ValidVlanId(slot.VlanEthSnap.Tci)) return Failed();
    }
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidatePtpV2MessageHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    // PTPv2 needs a link header around it, so it may not be the sole header of a frame.
    if (Checking(State) && State->HeaderCount < 2) return Failed();
    CopyRecord(&slot, Frame, State->Offset, slot.HeaderLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateFcoeFrame(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    // The copy ends 8 bytes before the stored header length in both forms, 56 of 64 and 120 of
    // 128.
    UINT32 copied = 56;
    // The flag overrides the stored length and, for the long form, the field that announces the
    // device header. Changing the flag after stacking is thus enough to change the form. No
    // contents are checked, whatever SkipChecks says.
    if (slot.Control.Link.LongHeader == 1) {
        slot.HeaderLength = 128;
        slot.Fcoe.DfCtl = 3;
        copied = 120;
    } else {
        slot.HeaderLength = 64;
    }
    CopyRecord(&slot, Frame, State->Offset, copied);
    // This is the one copy step that moves the offset itself. The others leave it where it was.
    State->Offset += copied;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateSiaHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    const TOSK_SIA_HEADER &sia = SlotOf(Node, Index).Sia;
    // Done before the first write and not subject to SkipChecks, since the EtherType also steers
    // the layout below.
    if (sia.EtherType != 0x0800 && sia.EtherType != 0x86DD && sia.EtherType != 0x8847) {
        return _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID);
    }
    // Written straight into the frame: every byte the header length counts is either written or stays zero.
    UINT8 *out = Frame + State->Offset;
    std::memcpy(out, sia.FirstAddress, 6);
    std::memcpy(out + 6, sia.SecondAddress, 6);
    out += 12;
    // With no tag this returns 0 and the EtherType directly follows the addresses.
    out += WriteVlanTags(out, sia.TagCount);
    WriteBigEndian16(out, sia.EtherType);
    out += 2;
    if (sia.GreWord != 0) {
        const bool v4 = sia.EtherType == 0x0800;
        const UINT32 wanted = v4 ? TOSK_HEADER_IPV4 : TOSK_HEADER_IPV6;
        const UINT32 size = v4 ? 20 : 40;
        const TOSK_PACKET_INFO *info = InfoOf(Node);
        const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
        // Looks for the stacked IP header of the version that the EtherType names and reuses its
        // addresses and fields for the outer header. If the stack has none, the bytes keep the
        // zeros of the frame, and the pointer still moves on by the full size.
        for (UINT32 i = 0; i < count && (v4 || sia.EtherType == 0x86DD); ++i) {
            if (info->Headers[i].HeaderType != wanted) continue;
            std::memcpy(out, info->Headers[i].Header, size);
            if (v4) {
                // The copied record is still in host order, so the word is set as a host value,
                // before the conversion. For IPv6 below, the next header is a single byte at
                // offset 6 that the conversion does not move. The stacked header itself stays
                // unchanged.
                Write16(out + 8, static_cast<UINT16>(0xFF00 | 47));  // TTL 255, protocol GRE
                _ToskArrangeIpV4HeaderInNetworkByteOrder(out);
            } else {
                out[6] = 47;
                _ToskArrangeIpV6HeaderInNetworkByteOrder(out);
            }
            break;
        }
        out += size;
        // Sent as four bytes, flags and version 0 in front, the protocol type behind: 00 00 88 48.
        WriteBigEndian32(out, sia.GreWord);
        out += 4;
    }
    // Writes the numbers 0, 1, 2 and so on in host order. The bound on i repeats the limit of the
    // default builder for a slot whose length was changed afterwards.
    for (UINT32 i = 0; i < sia.SkipLength && i <= 29; ++i) {
        Write16(out, static_cast<UINT16>(i));
        out += 2;
    }
    if (sia.SecondEtherType != 0) WriteBigEndian16(out, sia.SecondEtherType);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateCtsL2Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    const TOSK_CTS_L2_HEADER &cts = SlotOf(Node, Index).CtsL2;
    // Tested before anything is written, also when checks are skipped. An inner header without an
    // IP EtherType, such as TCP directly, ends here.
    if (cts.NextEtherType != 0x0800 && cts.NextEtherType != 0x86DD) {
        return _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID);
    }
    UINT8 *out = Frame + State->Offset;
    std::memcpy(out, cts.FirstAddress, 6);
    std::memcpy(out + 6, cts.SecondAddress, 6);
    out += 12;
    out += WriteVlanTags(out, cts.TagCount);
    WriteBigEndian16(out, cts.CmdTagEtherType);
    out += 2;
    // Filler words numbered from 0 in host order, at most 32 of them. The type's converter leaves
    // the frame as it is, so this is their final form.
    for (UINT32 i = 0; i < cts.CmdTagLength && i <= 31; ++i) {
        Write16(out, static_cast<UINT16>(i));
        out += 2;
    }
    WriteBigEndian16(out, cts.NextEtherType);
    return VEK_SUCCESS;
}

// ---- Check-and-copy steps: network and transport ---------------------------------------------------------------

VEK_STATUS _ToskBuildAndValidateIpV4Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    // The values the next-protocol table can give, and 1 for ICMP. A protocol must be in this list
    // and also equal the table's value for the header actually inside.
    static constexpr UINT8 kProtocols[] = {1, 4, 6, 17, 41, 47, 50, 51, 132, 253};
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    const TOSK_IPV4_HEADER &ip = slot.IpV4;
    // The word is in host order, so the header length in 32-bit words sits in bits 8 to 11: 0x4600
    // gives 6.
    const UINT32 ihl = (ip.VersionIhlTos >> 8) & 0x0F;
    const bool options = ihl >= 6;
    UINT16 option_length = 0;
    UINT16 padding = 0;
    if (options) _ToskGetLengthOfOptionsAndPadding(ip.Options, &option_length, &padding);
    // Compares the length in the header with the options found. Options 01 01 00 take 3 bytes and
    // 1 of padding, so a header length of 6 words fits: 24 = 20 + 4.
    const bool consistent = ihl * 4 == 20u + option_length + padding;
    if (Checking(State)) {
        const UINT8 protocol = static_cast<UINT8>(ip.TtlProtocol);
        if (!options && ip.VersionIhlTos != 0x4500) return Failed();
        if (ip.TotalLength < 20) return Failed();
        if (std::find(std::begin(kProtocols), std::end(kProtocols), protocol) == std::end(kProtocols)) return Failed();
        // The checksum is computed at a later stage over the finished header and has to start from
        // 0.
        if (ip.Checksum != 0) return Failed();
        if (options && ip.TotalLength <= 20) return Failed();
        if (protocol != _ToskGetHigherProtocolValueIpV4(Node, Index)) return Failed();
        // A header length that disagrees with the options would leave a zeroed header in the frame.
        if (options && !consistent) return Failed();
    }
    if (options) {
        if (!consistent) return VEK_SUCCESS;  // checks skipped: the frame keeps zeros here
        CopyRecord(&slot, Frame, State->Offset, 20u + option_length);
        // Clears the padding in the frame, because the slot's option area may hold other bytes
        // behind the end of the list.
        std::memset(Frame + State->Offset + 20 + option_length, 0, padding);
    } else {
        CopyRecord(&slot, Frame, State->Offset, std::min<UINT32>(slot.HeaderLength, sizeof(TOSK_IPV4_HEADER)));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateIpV6Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    static constexpr UINT8 kNextHeaders[] = {1, 4, 6, 17, 41, 50, 51, 59, 132, 254};
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        const UINT8 next = slot.IpV6.NextHeader;
        // The version is the top four bits of the first word in host order.
        if ((slot.IpV6.VersionClassFlow >> 28) != 6) return Failed();
        const bool listed = std::find(std::begin(kNextHeaders), std::end(kNextHeaders), next) != std::end(kNextHeaders);
        if (!listed && !_ToskIsIpv6NextHeaderSupportedExtensionHeader(next)) return Failed();
    }
    CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_IPV6_HEADER));
    // The extension headers lie in the control record and not behind the IPv6 header, so they need
    // a copy of their own. Their bytes are already in wire form as ToskAddIpV6ExtensionHeader
    // wrote them.
    if (slot.Control.IpV6.HasExtensions == 1) {
        std::memcpy(Frame + State->Offset + sizeof(TOSK_IPV6_HEADER), slot.Control.IpV6.ExtensionHeaders,
                    std::min<UINT32>(slot.Control.IpV6.ExtensionLength, TOSK_IPV6_EXTENSION_AREA_SIZE));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateIpSecAhHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    // The IP version comes from the build state and picks the size, so it must be set before this
    // step; even with checks skipped, there is no default for it.
    if (State->IpVersion != 4 && State->IpVersion != 6) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (State->IpVersion == 6) {
        static constexpr UINT8 kExtra[4] = {0x00, 0x01, 0x02, 0x03};
        // Fills the 4 bytes that make the IPv6 form 40 long. They are written into the slot,
        // remain there for later frames, and lie behind the last field that the AH converter
        // swaps.
        std::memcpy(slot.Ah.IcvIpv6, kExtra, sizeof(kExtra));
    }
    CopyRecord(&slot, Frame, State->Offset, State->IpVersion == 4 ? 36 : 40);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateIpSecEspHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    if (State->IpVersion != 4 && State->IpVersion != 6) return VEK_INVALID_PARAMETER;
    CopyRecord(&SlotOf(Node, Index), Frame, State->Offset, sizeof(TOSK_IPSEC_ESP_HEADER));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateCtsL3Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    if (State->IpVersion != 4 && State->IpVersion != 6) return _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID);
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    // The stored length counts the tag words in use, so a tag with 3 words copies 16 + 12 = 28
    // bytes.
    CopyRecord(&slot, Frame, State->Offset, std::min<UINT32>(slot.HeaderLength, sizeof(TOSK_CTS_L3_HEADER)));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateTcpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    const TOSK_TCP_HEADER &tcp = slot.Tcp;
    const UINT32 data_offset = tcp.OffsetFlags >> 12;
    UINT16 option_length = 0;
    UINT16 padding = 0;
    // With a data offset of 5 the option area is not looked at, and options left in the slot do
    // not reach the frame.
    if (data_offset != 5) _ToskGetLengthOfOptionsAndPadding(tcp.Options, &option_length, &padding);
    const bool options = option_length != 0;
    if (Checking(State)) {
        const UINT32 outside = OutsideType(Node, Index);
        // A lone TCP header passes; with more headers, what surrounds it has to be IP, IPsec or a
        // CTS layer-3 tag.
        if (State->HeaderCount >= 2 && !IsIpOrIpSecType(outside) && outside != TOSK_HEADER_CTS_L3) return Failed();
        // The mask covers the six bits between the data offset and the urgent flag, so the two
        // congestion flags ECE and CWR are refused as well.
        if ((tcp.OffsetFlags & 0x0FC0) != 0) return Failed();
        if ((tcp.OffsetFlags & 0x0003) == 0x0003) return Failed();  // SYN with FIN
        if (tcp.Checksum != 0) return Failed();
        if (!options && data_offset >= 6) return Failed();
        // Offset and options must agree to the word: 3 option bytes and 1 of padding need (20 + 4)
        // / 4 = 6. An offset too small would make the receiver take options for payload.
        if (options && (data_offset < 6 || data_offset != (20u + option_length + padding) / 4)) return Failed();
    }
    if (options) {
        CopyRecord(&slot, Frame, State->Offset, 20u + option_length);
        std::memset(Frame + State->Offset + 20 + option_length, 0, padding);
    } else {
        CopyRecord(&slot, Frame, State->Offset, std::min<UINT32>(slot.HeaderLength, sizeof(TOSK_TCP_HEADER)));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateUdpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        const UINT32 outside = OutsideType(Node, Index);
        if (State->HeaderCount >= 2 && !IsIpOrIpSecType(outside) && outside != TOSK_HEADER_CTS_L3) return Failed();
        // Has to be 0 on entry, as for TCP and IPv4; the checksum is computed after the header is
        // in the frame.
        if (slot.Udp.Checksum != 0) return Failed();
    }
    CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_UDP_HEADER));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateSctpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    auto &control = slot.Control.Sctp;
    VEK_STATUS status = VEK_SUCCESS;
    // The failure is kept and not returned at once, so that the chunks are cleared below in this
    // case too and cannot turn up in the next frame.
    if (Checking(State) && State->HeaderCount >= 2 && !IsIpOrIpSecType(OutsideType(Node, Index))) status = Failed();
    // The chunks never run past the frame buffer, whatever was stacked.
    const UINT32 room = TOSK_MAX_PACKET_SIZE - std::min<UINT32>(State->Offset + 12, TOSK_MAX_PACKET_SIZE);
    const UINT32 chunks = std::min<UINT32>(control.TotalChunkLength, room);
    if (status == VEK_SUCCESS) {
        CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_SCTP_HEADER));
        if (control.ChunkCount != 0) std::memcpy(Frame + State->Offset + 12, control.Chunks, chunks);
    }
    // At offset 34 with 20 bytes of chunks the frame is 34 + 12 + 20 = 66 bytes long so far. It is
    // set even after a failed check.
    State->FrameLength = static_cast<UINT16>(State->Offset + 12 + chunks);
    // The area must be zeroed before its length is dropped: ClearSlot clears no more of it than
    // the length counts, so bytes left here would survive into later frames. The chunk count and
    // the header length stay for the converter.
    std::memset(control.Chunks, 0, control.TotalChunkLength);  // chunks serve one frame
    control.TotalChunkLength = 0;
    return status;
}

UINT32 _ToskBuildRpcRequestHeader(const TOSK_NFSV4_WRITE_REQUEST *Record, UINT8 *Frame) {
    UINT8 *out = Frame;
    // Relies on the five words lying one after the other at the start of the record. They are
    // written in host order, like both lengths, and swapped by the converter.
    std::memcpy(out, Record, 20);  // the five RPC words
    out += 20;
    Write32(out, Record->OpaqueLength);
    out += 4;
    // The two data fields have fixed areas in the record, but follow each other without a gap in
    // the frame. The capped sizes keep the reads inside those areas. Returns the bytes written, 28
    // for empty fields.
    std::memcpy(out, Record->Opaque, OpaqueBytes(Record->OpaqueLength));
    out += OpaqueBytes(Record->OpaqueLength);
    Write32(out, Record->SecondCount);
    out += 4;
    std::memcpy(out, Record->Second, SecondFieldBytes(Record->SecondCount));
    out += SecondFieldBytes(Record->SecondCount);
    return static_cast<UINT32>(out - Frame);
}

UINT32 _ToskBuildRpcResponseHeader(const TOSK_NFSV4_READ_RESPONSE *Record, UINT8 *Frame) {
    // Copies words, length and opaque bytes in one go, which works because they are adjacent in
    // the record. The final word is fixed in the record but slides up behind the opaque bytes in
    // the frame.
    const UINT32 head = 16 + OpaqueBytes(Record->OpaqueLength);
    std::memcpy(Frame, Record, head);
    Write32(Frame + head, Record->FinalWord);
    return head + 4;
}

VEK_STATUS _ToskBuildAndValidateNfsV4WriteRequestHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    const TOSK_NFSV4_WRITE_REQUEST &nfs = SlotOf(Node, Index).NfsV4Write;
    if (Checking(State)) {
        // Both lengths must stay below 400 and the five RPC words must hold the defaults. Unlike
        // most checks here, a failure gives the parameter error.
        if (nfs.MessageType != 0 || nfs.RpcVersion != 2 || nfs.Program != 100963 || nfs.ProgramVersion != 4 ||
            nfs.Operation != 38 || nfs.OpaqueLength >= 400 || nfs.SecondCount >= 400) {
            return VEK_INVALID_PARAMETER;
        }
    }
    UINT8 *out = Frame + State->Offset;
    if (OutsideType(Node, Index) == TOSK_HEADER_TCP) {
        Write32(out, 0);  // record mark
        out += 4;
    }
    out += _ToskBuildRpcRequestHeader(&nfs, out);
    // Reads on past the named array into the 8 bytes behind it, 24 in all: the two 64-bit and two
    // 32-bit fields that the converter swaps. Those fields must stay adjacent in the record.
    std::memcpy(out, nfs.NfsWords64, sizeof(nfs.NfsWords64) + 8);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateNfsV4ReadResponseHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    const TOSK_NFSV4_READ_RESPONSE &nfs = SlotOf(Node, Index).NfsV4Read;
    if (Checking(State) && (nfs.RpcWords[1] != 1 || nfs.OpaqueLength >= 400)) return VEK_INVALID_PARAMETER;
    UINT8 *out = Frame + State->Offset;
    if (OutsideType(Node, Index) == TOSK_HEADER_TCP) {
        Write32(out, 0);
        out += 4;
    }
    out += _ToskBuildRpcResponseHeader(&nfs, out);
    // Three words written one by one in host order, which ByteWords later turns into their wire
    // form.
    Write32(out, nfs.Status);
    Write32(out + 4, nfs.EndOfFile);
    Write32(out + 8, nfs.DataLength);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateGreHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State) && slot.Gre.FlagsVersion != 0x2000 && slot.Gre.ProtocolType != 0x6558) return Failed();
    CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_GRE_HEADER));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateVxlanHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State) && slot.Vxlan.Flags != 0x08) return Failed();
    CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_VXLAN_HEADER));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBuildAndValidateIcmpV4EchoHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State) {
    if (!Usable(Node, Index, Frame, State)) return VEK_INVALID_PARAMETER;
    TOSK_PROTOCOL_HEADER &slot = SlotOf(Node, Index);
    if (Checking(State)) {
        const TOSK_ICMPV4_ECHO_HEADER &icmp = slot.IcmpV4Echo;
        // IPv4 must be directly outside. That holds for a lone ICMP header too, since there is no
        // exception for a single header as with TCP or UDP.
        if (OutsideType(Node, Index) != TOSK_HEADER_IPV4 || icmp.Type != 8 || icmp.Code != 0 || icmp.Checksum != 0) {
            return Failed();
        }
    }
    CopyRecord(&slot, Frame, State->Offset, sizeof(TOSK_ICMPV4_ECHO_HEADER));
    return VEK_SUCCESS;
}

// ---- Converters ---------------------------------------------------------------------------------------------------

#define TOSK_DEFINE_CONVERTER(name, body)                                  \
    void _ToskArrange##name##InNetworkByteOrder(UINT8 *Header) {           \
        if (Header == nullptr) return;                                     \
        body                                                               \
    }                                                                      \
    void _ToskArrange##name##InHostByteOrder(UINT8 *Header) { _ToskArrange##name##InNetworkByteOrder(Header); }

// Each body lists the offsets of the multi-byte fields, and the host twin runs the same body
// because a second swap undoes the first. IPv4 is swapped as 16-bit words throughout the first 12
// bytes, as its records pair version with type of service and TTL with protocol. Single-byte
// fields, such as IPv6's next header and hop limit, are left out. The FCoE body also zeroes bytes
// 22, 23, 28 and 29, in both directions.
TOSK_DEFINE_CONVERTER(EthIIHeader, Swap16(Header, 12);)
TOSK_DEFINE_CONVERTER(Eth8023Header, Swap16(Header, 12);)
TOSK_DEFINE_CONVERTER(Eth8023LlcHeader, Swap16(Header, 12);)
TOSK_DEFINE_CONVERTER(Eth8023SnapHeader, Swap16(Header, 12); Swap16(Header, 20);)
TOSK_DEFINE_CONVERTER(VLanTaggedEthIIHeader, Swap16(Header, 12); Swap16(Header, 14); Swap16(Header, 16);)
TOSK_DEFINE_CONVERTER(VLanTaggedEthSnapHeader,
                      Swap16(Header, 12); Swap16(Header, 14); Swap16(Header, 16); Swap16(Header, 24);)
TOSK_DEFINE_CONVERTER(PtpV2MessageHeader, Swap16(Header, 2); Swap16(Header, 6); Swap16(Header, 28);)
TOSK_DEFINE_CONVERTER(FcoeFrame, {
    for (UINT32 offset : {12u, 14u, 16u, 18u, 46u, 48u, 50u}) Swap16(Header, offset);
    const UINT16 value = Read16(Header + 20);
    WriteBigEndian16(Header + 20, value);
    Header[22] = 0;
    Header[23] = 0;
    Header[28] = 0;
    Header[29] = 0;
    for (UINT32 offset : {24u, 32u, 36u, 40u, 52u, 120u}) Swap32(Header, offset);
})
TOSK_DEFINE_CONVERTER(IpV4Header, {
    for (UINT32 offset = 0; offset < 12; offset += 2) Swap16(Header, offset);
    Swap32(Header, 12);
    Swap32(Header, 16);
})
TOSK_DEFINE_CONVERTER(IpV6Header, {
    Swap32(Header, 0);
    Swap16(Header, 4);
    for (UINT32 offset = 8; offset < 40; offset += 2) Swap16(Header, offset);
})
TOSK_DEFINE_CONVERTER(IpSecAhHeader, {
    Swap16(Header, 2);
    Swap32(Header, 4);
    Swap32(Header, 8);
    Swap64(Header, 12);
    for (UINT32 offset = 20; offset < 36; offset += 4) Swap32(Header, offset);
})
TOSK_DEFINE_CONVERTER(IpSecEspHeader, Swap32(Header, 0); Swap32(Header, 4); Swap64(Header, 8);)
TOSK_DEFINE_CONVERTER(TcpHeader, {
    Swap16(Header, 0);
    Swap16(Header, 2);
    Swap32(Header, 4);
    Swap32(Header, 8);
    for (UINT32 offset = 12; offset < 20; offset += 2) Swap16(Header, offset);
})
TOSK_DEFINE_CONVERTER(UdpHeader, for (UINT32 offset = 0; offset < 8; offset += 2) Swap16(Header, offset);)
TOSK_DEFINE_CONVERTER(SctpHeader, Swap16(Header, 0); Swap16(Header, 2); Swap32(Header, 4); Swap32(Header, 8);)
TOSK_DEFINE_CONVERTER(GreHeader, Swap16(Header, 0); Swap16(Header, 2);)
TOSK_DEFINE_CONVERTER(VxlanHeader, (void)Header;)
TOSK_DEFINE_CONVERTER(IcmpV4EchoHeader, Swap16(Header, 2); Swap16(Header, 4); Swap16(Header, 6);)
#undef TOSK_DEFINE_CONVERTER

void _ToskArrangeCtsL3HeaderInNetworkByteOrder(TOSK_ADAPTER_NODE *Node, UINT8 *Header) {
    if (Node == nullptr || Header == nullptr) return;
    Swap32(Header, 0);
    Swap32(Header, 4);
    Swap64(Header, 8);
    // The tag words start behind the 16 fixed bytes. The cap keeps the swaps within the largest
    // tag that a slot can hold, whatever the adapter answers.
    const UINT32 words = std::min(CtsL3TagLength(Node), TOSK_CTS_L3_MAX_TAG_WORDS);
    for (UINT32 i = 0; i < words; ++i) Swap32(Header, 16 + 4 * i);
}

void _ToskArrangeCtsL3HeaderInHostByteOrder(TOSK_ADAPTER_NODE *Node, UINT8 *Header) {
    _ToskArrangeCtsL3HeaderInNetworkByteOrder(Node, Header);
}

// Available is how much of the frame is left for this chunk; fewer than 4 bytes cannot hold even
// its type and length, and 0 tells the caller to stop.
UINT32 _ToskArrangeSctpChunkInNwByteOrder(UINT8 *Chunk, UINT32 Available) {
    if (Chunk == nullptr || Available < 4) return 0;
    const UINT8 type = Chunk[0];
    // Read as a host-order number and kept, as the swap at the end changes the stored bytes.
    const UINT32 length = Read16(Chunk + 2);
    // A field is swapped when it lies entirely within both the chunk's own length and the bytes
    // left. Short chunks thus keep neighbouring bytes intact, and the fixed offsets below need no
    // tests of their own.
    const UINT32 limit = std::min(length, Available);
    auto swap16 = [&](UINT32 Offset) {
        if (Offset + 2 <= limit) Swap16(Chunk, Offset);
    };
    auto swap32 = [&](UINT32 Offset) {
        if (Offset + 4 <= limit) Swap32(Chunk, Offset);
    };
    switch (type) {
        case 0:  // DATA
            swap32(4);
            swap16(8);
            swap32(12);
            break;
        case 1:  // INIT
        case 2:  // INIT ACK
            swap32(4);
            swap32(8);
            swap16(12);
            swap16(14);
            swap32(16);
            break;
        case 3:  // SACK
            swap32(4);
            swap32(8);
            swap16(12);
            swap16(14);
            // Covers two gap blocks of two 16-bit numbers each; the two words after them are
            // duplicate sequence numbers. Further blocks in a longer chunk stay as they are.
            for (UINT32 offset = 16; offset < 24; offset += 2) swap16(offset);
            swap32(24);
            swap32(28);
            break;
        case 4:   // HEARTBEAT
        case 5:   // HEARTBEAT ACK
        case 10:  // COOKIE ECHO
            // The contents have no fixed fields, so they are treated as up to eight 32-bit words.
            for (UINT32 offset = 4; offset < 36; offset += 4) swap32(offset);
            break;
        case 6:  // ABORT
        case 9:  // ERROR
            // Two error causes of 36 bytes each, at offsets 4 and 40: a code, a length and eight
            // data words.
            for (UINT32 cause = 4; cause < 76; cause += 36) {
                swap16(cause);
                swap16(cause + 2);
                for (UINT32 offset = cause + 4; offset < cause + 36; offset += 4) swap32(offset);
            }
            break;
        case 7:  // SHUTDOWN
            swap32(4);
            break;
        default: break;
    }
    // Done for all types, unknown ones included, since the walk over the chunks needs each length
    // in wire order.
    Swap16(Chunk, 2);
    // Chunks start on 4-byte boundaries, so the distance to the next is the length rounded up: 21
    // gives 24. The result may reach past Available, and the caller's own loop test catches that.
    return (length + 3) & ~3u;
}

namespace {
// The RPC words of a write request: the first six words and the second field's count after the opaque bytes.
void SwapRpcRequest(UINT8 *Rpc) {
    // Read before the loop swaps it: this direction starts from host order, and after the swap the
    // number would be useless for finding the second count.
    const UINT32 l1 = Read32(Rpc + 20);
    for (UINT32 offset = 0; offset < 24; offset += 4) Swap32(Rpc, offset);
    // 24 bytes are the five words and the opaque length. With 8 opaque bytes the second count
    // stands at offset 32.
    Swap32(Rpc, 24 + OpaqueBytes(l1));
}
// Same for the host-order twin: the opaque length is read after it has been swapped back.
void SwapRpcRequestBack(UINT8 *Rpc) {
    for (UINT32 offset = 0; offset < 24; offset += 4) Swap32(Rpc, offset);
    Swap32(Rpc, 24 + OpaqueBytes(Read32(Rpc + 20)));
}
// LengthFirst is true on the way to network order, when the opaque length is readable before the
// swap. On the way back it becomes readable just after it.
void SwapRpcResponse(UINT8 *Rpc, bool LengthFirst) {
    const UINT32 l1 = LengthFirst ? Read32(Rpc + 12) : 0;
    for (UINT32 offset = 0; offset < 16; offset += 4) Swap32(Rpc, offset);
    Swap32(Rpc, 16 + OpaqueBytes(LengthFirst ? l1 : Read32(Rpc + 12)));
}
// The NFS words of a read response go out as one-byte values in the last byte.
void ByteWords(UINT8 *Words, bool ToNetwork) {
    for (UINT32 i = 0; i < 3; ++i) {
        UINT8 *word = Words + 4 * i;
        // On a little-endian host the value's low byte is the first of its word; in wire order it
        // is the last. 05 00 00 00 becomes 00 00 00 05 and back. The other three bytes are
        // cleared, so the values 0 to 255 survive the trip.
        const UINT8 value = ToNetwork ? word[0] : word[3];
        std::memset(word, 0, 4);
        word[ToNetwork ? 3 : 0] = value;
    }
}
}  // namespace

void _ToskArrangeRpcRequestHeaderInNetworkByteOrder(UINT8 *Rpc) {
    if (Rpc != nullptr) SwapRpcRequest(Rpc);
}
void _ToskArrangeRpcRequestHeaderInHostByteOrder(UINT8 *Rpc) {
    if (Rpc != nullptr) SwapRpcRequestBack(Rpc);
}
void _ToskArrangeRpcResponseHeaderInNetworkByteOrder(UINT8 *Rpc) {
    if (Rpc != nullptr) SwapRpcResponse(Rpc, true);
}
void _ToskArrangeRpcResponseHeaderInHostByteOrder(UINT8 *Rpc) {
    if (Rpc != nullptr) SwapRpcResponse(Rpc, false);
}

void _ToskArrangeNfsV4WriteRequestHeaderInNetworkByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside) {
    if (Header == nullptr) return;
    UINT8 *rpc = Header + (TcpOutside ? 4 : 0);
    _ToskArrangeRpcRequestHeaderInNetworkByteOrder(rpc);
    // RpcLength already includes the record mark, so it counts from Header and not from rpc.
    // Adding the 4 bytes again would miss the NFS fields.
    UINT8 *nfs = Header + RpcLength;
    Swap64(nfs, 0);
    Swap64(nfs, 8);
    Swap32(nfs, 16);
    Swap32(nfs, 20);
}
void _ToskArrangeNfsV4WriteRequestHeaderInHostByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside) {
    if (Header == nullptr) return;
    // Finds the opaque length after swapping it back, so this twin has to be used for frames in
    // network order. The NFS fields do not depend on it and swap the same way in both directions.
    _ToskArrangeRpcRequestHeaderInHostByteOrder(Header + (TcpOutside ? 4 : 0));
    UINT8 *nfs = Header + RpcLength;
    Swap64(nfs, 0);
    Swap64(nfs, 8);
    Swap32(nfs, 16);
    Swap32(nfs, 20);
}
void _ToskArrangeNfsV4ReadResponseHeaderInNetworkByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside) {
    if (Header == nullptr) return;
    if (TcpOutside) Swap32(Header, 0);  // the record mark
    _ToskArrangeRpcResponseHeaderInNetworkByteOrder(Header + (TcpOutside ? 4 : 0));
    ByteWords(Header + RpcLength, true);
}
void _ToskArrangeNfsV4ReadResponseHeaderInHostByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside) {
    if (Header == nullptr) return;
    if (TcpOutside) Swap32(Header, 0);
    _ToskArrangeRpcResponseHeaderInHostByteOrder(Header + (TcpOutside ? 4 : 0));
    ByteWords(Header + RpcLength, false);
}

// ---- SCTP chunks ----------------------------------------------------------------------------------------------------

UINT8 _ToskGetSctpChunkTypeValue(UINT32 ChunkType) {
    // Types 0 to 14 are their own chunk numbers. 15 maps to 132, or 0x84, the same padding chunk
    // type that _ToskAddSctpPaddingChunk writes; 16 and above give the two highest values, which
    // have no case in the chunk converter.
    if (ChunkType <= 14) return static_cast<UINT8>(ChunkType);
    if (ChunkType == 15) return 132;
    if (ChunkType == 16) return 254;
    return 255;
}

void ToskAddSctpChunk(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 Flags, UINT32 ChunkType,
                      const UINT8 *Data, UINT16 DataLength) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Params == nullptr) return;
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    TOSK_PROTOCOL_HEADER *sctp = nullptr;
    UINT32 others = 0;  // what the other stacked headers take of the frame
    for (UINT32 i = 0; i < count; ++i) {
        // The first SCTP header found takes the chunk; a second one would count among the others.
        // Headers stacked after this call are not in the sum, so room is best judged with the
        // outer headers already in place.
        if (sctp == nullptr && info->Headers[i].HeaderType == TOSK_HEADER_SCTP) {
            sctp = &info->Headers[i];
        } else {
            others += info->Headers[i].HeaderLength;
        }
    }
    // No SCTP header means nothing to add to. The function returns nothing, so a caller can tell
    // success from the chunk count alone.
    if (sctp == nullptr) return;
    auto &control = sctp->Control.Sctp;

    UINT32 body = DataLength;
    if (Params->GenerateRandomPacketSize == 1) {
        // In random mode the caller's data keeps its own length and a random one is drawn when
        // there is none. In the other mode the packet size decides, even with data given: size 100
        // leaves a body of 38.
        if (Data == nullptr) body = _ToskGenerateRandomPacketLength(Params);
    } else {
        // Sizes below the headers give the minimum instead of wrapping.
        body = Params->PacketSize > 62 ? Params->PacketSize - 62 : 0;
    }
    body = std::max<UINT32>(body, 2);

    const UINT8 type = _ToskGetSctpChunkTypeValue(ChunkType);
    // These types consist of the 4-byte chunk header and nothing else, so data and sizes passed in
    // are ignored for them.
    const bool empty_chunk = type == 8 || type == 11 || type == 14;
    const UINT32 header = type == 0 ? 16 : 4;
    const UINT32 padding = (4 - body % 4) % 4;
    // A DATA chunk with a body of 38 takes 16 + 38 + 2 = 56 bytes; other types have a 4-byte
    // header and take 4 + 38 + 2 = 44.
    const UINT32 bytes = empty_chunk ? 4 : header + body + padding;
    const UINT32 offset = control.ChunkCount == 0 ? 0 : control.TotalChunkLength;
    // Refused: a chunk past the chunk area or one that would not fit a frame with the other headers. The sums are
    // taken in 64 bits: a packet size near 4 GB gives a chunk whose 32-bit sum with the offset wraps into range.
    const UINT64 end = static_cast<UINT64>(offset) + bytes;
    // The limit of one below the area's size also keeps the new total within the 16 bits of
    // TotalChunkLength. The 12 is the common header, which is not part of the others.
    if (end > TOSK_SCTP_CHUNK_AREA_SIZE - 1 || others + 12 + end > TOSK_MAX_PACKET_SIZE) {
        VekMaskedDebugPrint(0x900000, "SCTP chunk of %u bytes does not fit the frame\n", bytes);
        return;
    }
    // Refused too: a chunk the one-byte count cannot record. A 256th would wrap the count to 0, the next chunk would
    // go at offset 0 over the first, and the assembly would walk none of them.
    if (control.ChunkCount == 0xFF) {
        VekMaskedDebugPrint(0x900000, "SCTP chunk refused: the header already holds 255 chunks\n");
        return;
    }
    UINT8 *chunk = control.Chunks + offset;
    VekMaskedDebugPrint(0x20, "ChunkOffset = %d, SctpFeatures->TotalChunkLength = %d\n", offset,
                        control.TotalChunkLength);
    // Clears this chunk's bytes and no others, which leaves the padding and the unset DATA fields
    // at 0. ClearSlot depends on additions staying within the bytes they count.
    std::memset(chunk, 0, bytes);
    chunk[0] = type;
    chunk[1] = Flags;
    if (empty_chunk) {
        Write16(chunk + 2, 4);
    } else {
        // A DATA chunk records its padding in the length, other types do not: a body of 38 gives
        // 56 for DATA and 42 for the rest. The number is in host order until the converter runs.
        Write16(chunk + 2, static_cast<UINT16>(type == 0 ? bytes : header + body));
        UINT8 *payload = chunk + header;
        if (Data != nullptr) {
            // The caller's bytes, repeated to the chunk's length; never read past them.
            _ToskBuildPacketData(Node, 3, payload, body, Data, DataLength);
        } else {
            _ToskBuildPacketData(Node, ToskPatternOf(Params->PacketFormat), payload, body, nullptr, 0);
        }
        VekMaskedDebugPrint(0x100020, "Padding bytes = %d\n", padding);
    }
    // The header's stored length grows with each chunk, so that the sums over the stack and the
    // converter's walk see it. All three are updated together, after the last point where the
    // chunk could be refused.
    sctp->HeaderLength += bytes;
    control.TotalChunkLength = static_cast<UINT16>(offset + bytes);
    ++control.ChunkCount;
}

UINT32 _ToskBuildDefaultSctpInitChunk(UINT8 *Chunk) {
    if (Chunk == nullptr) return 0;
    // Needs 20 writable bytes at Chunk and returns that count. The fields are in host order and
    // wait for the chunk converter.
    std::memset(Chunk, 0, 20);
    Chunk[0] = 1;
    Write16(Chunk + 2, 16);
    Write32(Chunk + 4, 0x09080705);
    Write32(Chunk + 8, 512);
    Write16(Chunk + 12, 1);
    Write16(Chunk + 14, 1);
    return 20;
}

UINT32 _ToskBuildDefaultSctpShutdownCompleteChunk(UINT8 *Chunk) {
    if (Chunk == nullptr) return 0;
    Chunk[0] = 14;
    Chunk[1] = 1;
    Write16(Chunk + 2, 0);
    return 4;
}

UINT32 _ToskBuildDefaultSctpPayloadChunk(UINT8 *Chunk, UINT16 DataLength) {
    if (Chunk == nullptr) return 0;
    const UINT16 length = static_cast<UINT16>(DataLength + 12);
    Chunk[0] = 0;
    // Sets the three low flags: first fragment, last fragment and unordered, which makes the chunk
    // a complete message of its own.
    Chunk[1] = 7;
    Write16(Chunk + 2, length);
    // Bytes 4 to 7, the transmission sequence number, are not written here and keep what the
    // caller had in them. The buffer needs 16 bytes plus DataLength.
    std::memset(Chunk + 8, 0, 8);  // stream identifier, stream sequence, payload protocol identifier
    _ToskBuildPacketData(nullptr, 1, Chunk + 16, DataLength, nullptr, 0);
    return length + 4u;
}

void _ToskAddSctpPaddingChunk(TOSK_PROTOCOL_HEADER *Slot, UINT32 Offset, UINT8 *Frame, UINT16 *FrameLength) {
    if (Slot == nullptr || Frame == nullptr || FrameLength == nullptr) return;
    auto &control = Slot->Control.Sctp;
    if (control.PadTo64 != 1) return;
    // Raised before the gap is measured, so a short frame always counts as 64 bytes, whether or
    // not a padding chunk fits.
    if (*FrameLength < 64) *FrameLength = 64;
    const UINT32 end = Offset + 12 + control.TotalChunkLength;
    // A gap of 4 bytes or less gets no chunk. The first test also protects the subtraction from
    // wrapping when the chunks already reach the end.
    if (end >= *FrameLength || *FrameLength - end < 5) return;
    // Rounded up to a whole number of words: chunks ending at 46 in a 64-byte frame leave 18 bytes
    // and give a chunk of 20.
    const UINT32 pad = (*FrameLength - end + 3) & ~3u;
    // Tested against the frame as well as the 16-bit total of the chunk area, before the first
    // byte is written.
    if (end + pad > TOSK_MAX_PACKET_SIZE || control.TotalChunkLength + pad > TOSK_SCTP_CHUNK_AREA_SIZE - 1) return;
    UINT8 *chunk = Frame + end;
    std::memset(chunk, 0, pad);
    chunk[0] = 0x84;
    Write16(chunk + 2, static_cast<UINT16>(pad));
    Slot->HeaderLength += pad;
    control.TotalChunkLength = static_cast<UINT16>(control.TotalChunkLength + pad);
    ++control.ChunkCount;
}

// ---- IPv6 extension headers -------------------------------------------------------------------------------------------

UINT8 _ToskGetIpv6OptionTypeValue(UINT32 OptionType) {
    // Maps the caller's small index to next-header numbers: hop-by-hop, destination options,
    // routing, authentication, encapsulation and fragment. Other indexes give 254.
    static constexpr UINT8 kValues[] = {0, 60, 43, 51, 50, 44};
    return OptionType < std::size(kValues) ? kValues[OptionType] : 254;
}

BOOLEAN _ToskIsIpv6NextHeaderSupportedExtensionHeader(UINT8 Value) {
    // The same six numbers as in the table above. An extension added to one and not the other
    // would be written into the chain but refused by the IPv6 check or replaced by 254.
    return Value == 0 || Value == 43 || Value == 44 || Value == 50 || Value == 51 || Value == 60;
}

BOOLEAN _ToskIsIpv6NextHeaderSupportedL4Header(UINT8 Value) {
    return Value == 6 || Value == 17 || Value == 59 || Value == 132 || Value == 254;
}

// Appends one extension header and links it into the next-header chain. Returns the bytes added,
// padding included, or 0 with the slot unchanged if it refuses.
UINT32 ToskAddIpV6ExtensionHeader(TOSK_PROTOCOL_HEADER *Slot, UINT32 DataLength, const UINT8 *Data,
                                  UINT32 OptionType) {
    if (Slot == nullptr || Slot->HeaderType != TOSK_HEADER_IPV6) return 0;
    auto &control = Slot->Control.IpV6;
    // The length goes into one byte, and the header with its padding must fit the area.
    if (DataLength > 255) return 0;
    const UINT32 size = 2 + DataLength;
    // Extension headers take multiples of 8 bytes: 4 bytes of data make 6 with the two leading
    // bytes, 2 of padding follow, and 8 are added.
    const UINT32 padding = (8 - size % 8) % 8;
    const UINT32 bytes = size + padding;
    if (control.ExtensionLength + bytes > TOSK_IPV6_EXTENSION_AREA_SIZE) return 0;

    // The next-header byte of the last header so far: the IPv6 header's for the first extension.
    UINT8 *last_next = &Slot->IpV6.NextHeader;
    UINT32 offset = 0;
    // Walks from header to header to find the last one. There is no stored pointer to it, so each
    // length byte in the area has to be right for the chain to be followed.
    for (UINT32 i = 0; i < control.ExtensionCount && offset < control.ExtensionLength; ++i) {
        last_next = &control.ExtensionHeaders[offset];
        // The length byte holds the number of data bytes, so the step repeats the size and padding
        // sum used when the header was added. Both places must use the same rule.
        const UINT32 step = 2u + control.ExtensionHeaders[offset + 1];
        offset = std::min<UINT32>(offset + step + (8 - step % 8) % 8, TOSK_IPV6_EXTENSION_AREA_SIZE - 1);
    }
    control.HasExtensions = 1;
    UINT8 *header = control.ExtensionHeaders + control.ExtensionLength;
    // The new header takes over what the last one pointed to, and the last one is then pointed at
    // the new header; the order matters, as the old value is overwritten below. With TCP behind,
    // adding routing gives 43 in the IPv6 header and 6 in the extension. Destination options after
    // that change the 6 to 60 and carry the 6 themselves.
    header[0] = *last_next;
    header[1] = static_cast<UINT8>(DataLength);
    if (Data != nullptr) {
        std::memcpy(header + 2, Data, DataLength);
    } else {
        std::memset(header + 2, 0, DataLength);
    }
    *last_next = _ToskGetIpv6OptionTypeValue(OptionType);
    UINT8 *pad = header + size;
    // A single byte of padding has its own option without a length. From two bytes on, the option
    // holds its own length less 2: two bytes are 01 00, five are 01 03 00 00 00.
    if (padding == 1) {
        pad[0] = 0;  // Pad1
    } else if (padding >= 2) {
        pad[0] = 1;  // PadN
        pad[1] = static_cast<UINT8>(padding - 2);
        std::memset(pad + 2, 0, padding - 2);
    }
    ++control.ExtensionCount;
    control.ExtensionLength = static_cast<UINT16>(control.ExtensionLength + bytes);
    // Keeps the stored length in step for callers who read it before _ToskUpdateAllHeaderLengths
    // runs. The IPv6 payload length is not touched here.
    Slot->HeaderLength += bytes;
    return bytes;
}

// ---- IPv4 addresses -------------------------------------------------------------------------------------------------

UINT32 ToskAddIpV4Address(const CHAR *Text) {
    if (Text == nullptr) return 0;
    UINT32 address = 0;
    UINT32 numbers = 0;
    const CHAR *p = Text;
    // Stops after four numbers and ignores what follows, so 1.2.3.4.5 reads as 1.2.3.4.
    while (*p != '\0' && numbers < 4) {
        while (*p == '.') ++p;  // empty pieces between dots are skipped
        // Reached when the text ends in dots; without it, the missing piece would count as a
        // number 0.
        if (*p == '\0') break;
        // One piece: read as a decimal number the way strtol reads it, without touching the text.
        const CHAR *q = p;
        while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
        bool negative = false;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        UINT32 value = 0;
        // Capping at 1000 keeps a long row of digits from wrapping into the valid range, and a
        // capped number still fails the test for 255. A piece without digits reads as 0, like with
        // strtol, so 10.x.2 gives 10.0.2.0.
        for (; *q >= '0' && *q <= '9'; ++q) value = std::min<UINT32>(value * 10 + static_cast<UINT32>(*q - '0'), 1000);
        // A minus sign is accepted in front of 0 and nothing else.
        if (value > 255 || (negative && value != 0)) return 0;
        // Numbers fill the address from the left and missing ones stay 0: 10.1 gives 0x0A010000.
        address |= value << (24 - 8 * numbers);
        ++numbers;
        while (*p != '\0' && *p != '.') ++p;
    }
    return numbers == 0 ? 0 : address;
}
