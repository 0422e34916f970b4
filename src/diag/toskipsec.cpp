// IPsec frames: the adapter's current security association, the AH or ESP header and the ESP trailer.
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "toskwire.h"
#include "vekgeneric.h"

namespace {

// Builds test frames protected by IPsec, using the adapter's current security association. The
// headers are registered on the node from the innermost outwards, a shared builder turns them into
// bytes, and for ESP the trailer is then appended and the IPv4 header corrected. Sequence numbers
// are kept in the association table, so successive frames continue from each other. The outer
// function calls the inner one with a full-size buffer and adds fill where the adapter needs whole
// transmit units.
constexpr UINT32 kSegmentationOffload = 0x2000;
constexpr UINT32 kTrailerBase = 18;  // pad length, next header and 16 zero bytes
// Up to 3 pad bytes can precede the 18 fixed ones, so a trailer takes at most 21 bytes.
constexpr UINT32 kMaxTrailer = kTrailerBase + 3;

using tosk_wire::Be16;
using tosk_wire::PutBe16;
using tosk_wire::RecomputeIpv4Checksum;

}  // namespace

// Returns the frame length including any trailer, or 0 if no frame was built. Room is the space in
// Frame. Params may come back changed, as sizes too small for the headers are raised in place.
UINT16 _ToskBuildIpSecPacketIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                               UINT16 DataLength, const UINT8 *Data, UINT32 Layer4Type, UINT8 *Frame, UINT32 Room,
                               UINT32 Before) {
    if (Node == nullptr || Node->PacketInfo == nullptr || Params == nullptr || Frame == nullptr) return 0;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // An adapter without an association table has no association to build a frame for.
    if (handle == nullptr || !_VekIsHandleValid(handle) || handle->IpSecInfo.SaInfo == nullptr) return 0;
    ToskClearProtocolInfo(Node);
    VEK_IPSEC_SA_INFO sa{};
    const UINT32 index = _VekGetCurrentIpSecSa(handle, &sa);
    if (index != handle->IpSecInfo.CurrentSa) return 0;  // the current index is not in the table
    VEK_IPSEC_SA_INFO &entry = handle->IpSecInfo.SaInfo[index];
    // The table entry is advanced, not the local copy, so the next frame gets the next number. An
    // entry at 0 gives its first frame number 1, and a number is used up even if the build then
    // fails.
    const UINT32 sequence = ++entry.SequenceNumber;
    const bool segmentation = (static_cast<UINT32>(VekGetOffloadMode(handle)) & kSegmentationOffload) != 0;

    // Order matters from here on: transport, security, IPv4, Ethernet, each wrapping those added
    // before it.
    TOSK_PROTOCOL_HEADER *l4 = ToskAddProtocol(Node, Layer4Type);
    if (l4 != nullptr && l4->HeaderType == TOSK_HEADER_TCP) {
        l4->Tcp.SequenceNumber = sa.TcpSequenceNo;
        l4->Tcp.AcknowledgementNumber = 45;
        l4->Tcp.SourcePort = 1025;
        l4->Tcp.DestinationPort = 23;
        if (segmentation) l4->Control.Tcp.ChecksumMode = 2;
    }
    // Type 0 selects AH and every other value ESP, but only types 1 and 2 get a trailer below.
    TOSK_PROTOCOL_HEADER *security = ToskAddProtocol(Node, sa.ProtocolType == 0 ? TOSK_HEADER_IPSEC_AH : TOSK_HEADER_IPSEC_ESP);
    if (security != nullptr && security->HeaderType == TOSK_HEADER_IPSEC_AH) {
        security->Ah.Spi = sa.SpiValue;
        security->Ah.SequenceNumber = sequence;
    } else if (security != nullptr) {
        security->Esp.Spi = sa.SpiValue;
        security->Esp.SequenceNumber = sequence;
    }
    TOSK_PROTOCOL_HEADER *ip = ToskAddProtocol(Node, TOSK_HEADER_IPV4);
    if (ip != nullptr) {
        ip->IpV4.Destination = sa.IpAddress[3];
        if (segmentation) {
            ip->IpV4.Source = 0xC0440001;  // 192.68.0.1
            ip->Control.Checksum.ChecksumEnable = 0;
        }
    }
    TOSK_PROTOCOL_HEADER *eth = ToskAddProtocol(Node, TOSK_HEADER_ETH_II);
    if (eth != nullptr && Destination != nullptr) std::memcpy(eth->EthII.Destination, Destination, 6);

    // The headers must fit: with 82 bytes of headers, a PacketSize of 64 becomes 82. For random
    // sizes, the lower limit is raised instead.
    const UINT32 header = ToskGetHeaderSize(Node, ToskPacketTypeOf(Params->PacketFormat));
    if (Params->GenerateRandomPacketSize == 1) {
        if (Params->MinRandomPacketSize < header) Params->MinRandomPacketSize = header;
    } else if (Params->PacketSize < header) {
        Params->PacketSize = header;
    }
    // The trailer comes after the frame: the frame leaves room for it (in the buffer, and in its whole transmit units
    // on an adapter that sends such).
    const bool esp_trailer = (sa.ProtocolType == 1 || sa.ProtocolType == 2) && !segmentation;
    // The largest trailer is set aside whatever the protocol. A Room of 21 or less gives 0 instead
    // of wrapping round to a huge unsigned value.
    const UINT32 room = Room > kMaxTrailer ? Room - kMaxTrailer : 0;
    const UINT16 length = _ToskBuildProtocolPacketIn(Node, Params, Data, DataLength, Frame, room,
                                                     Before + (esp_trailer ? kMaxTrailer : 0));
    // The TCP sequence number is read back after the build and stored in the table, where the next
    // frame picks it up.
    if (l4 != nullptr && l4->HeaderType == TOSK_HEADER_TCP) entry.TcpSequenceNo = l4->Tcp.SequenceNumber;

    if (!esp_trailer || length == 0) return length;
    // Padding brings the frame to a multiple of 4. A 101-byte frame gets 3 pad bytes and a 21-byte
    // trailer, 122 in all. Behind a 14-byte Ethernet header, the next-header byte then ends 92
    // bytes into the IP packet, on the 4-byte boundary ESP asks for.
    const UINT32 pad = (4 - length % 4) % 4;
    UINT8 *trailer = Frame + length;
    for (UINT32 i = 0; i < pad; ++i) trailer[i] = static_cast<UINT8>(i);
    trailer[pad] = static_cast<UINT8>(pad);
    // These are IP protocol numbers: 6 for TCP, 17 for UDP, and 253, reserved for experiments, for
    // anything else.
    trailer[pad + 1] = Layer4Type == TOSK_HEADER_TCP ? 6 : Layer4Type == TOSK_HEADER_UDP ? 17 : 253;
    std::memset(trailer + pad + 2, 0, 16);
    const UINT32 added = pad + kTrailerBase;

    VEK_PACKET_CONTEXT_INFO context{};
    // The context is read, changed and written back, so its other fields keep their values. It
    // must follow the build, as the trailer size depends on the built length.
    _VekGetPacketContextInfo(handle, &context);
    context.IpHeaderLength = static_cast<UINT16>(context.IpHeaderLength + added);
    context.EspTrailerLength = static_cast<UINT8>(added);
    VekUpdatePacketContextInfo(handle, &context);

    UINT8 *ip_header = Frame + (eth != nullptr ? eth->HeaderLength : 0);
    // Bytes 2 and 3 of the IPv4 header hold the total length, which has to cover the trailer: 87
    // plus 21 gives 108. The checksum covers this field and so is recomputed afterwards.
    PutBe16(ip_header + 2, Be16(ip_header + 2) + added);
    RecomputeIpv4Checksum(ip_header);
    return static_cast<UINT16>(length + added);
}

UINT16 _ToskBuildIpSecPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                             UINT16 DataLength, const UINT8 *Data, UINT32 Layer4Type, UINT8 *Frame) {
    // Frame must have room for TOSK_MAX_PACKET_SIZE bytes, since that is the space the builder is
    // told it has.
    const UINT16 length = _ToskBuildIpSecPacketIn(Node, Params, Destination, DataLength, Data, Layer4Type, Frame,
                                                  TOSK_MAX_PACKET_SIZE);
    // For an adapter that sends whole transmit units, zeros fill the frame's last unit behind its trailer.
    if (length == 0 || _ToskNodeSendsWholeTransmitUnits(Node) != TRUE) return length;
    return static_cast<UINT16>(_ToskFillTransmitUnit(Frame, length, TOSK_MAX_PACKET_SIZE));
}
