// Checksums and CRCs of the frames the packet builder makes: layer-3 and layer-4 offsets, the IPv4 header
// checksum, the TCP and UDP checksums over IPv4 and IPv6 pseudo-headers, the SCTP CRC-32C, the Fibre Channel
// CRC and the ICMP checksum.
//
// Frames here are in host order unless a function says otherwise: the fixed fields of every header read least
// significant byte first, option bytes and payload in frame order. Every walk and sum stops at the frame length
// it is given, or at TOSK_MAX_PACKET_SIZE bytes where it is given none.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "toskcrctable.h"
#include "toskpacket.h"

namespace {

constexpr UINT32 kLimit = TOSK_MAX_PACKET_SIZE;

UINT16 Le16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | Bytes[1] << 8); }
UINT16 Be16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] << 8 | Bytes[1]); }
UINT16 Field16(const UINT8 *Bytes, bool Network) { return Network ? Be16(Bytes) : Le16(Bytes); }

UINT32 Fold(UINT64 Sum) {
    while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return static_cast<UINT32>(Sum);
}

// Frame-order bytes From..To as 16-bit words, most significant byte first; an odd last byte counts times 256.
// The sum is folded: every caller adds it to a sum it folds, and a folded part gives that fold the same result (it
// is the same modulo 0xFFFF, and 0 only when every byte is). The words are added as the machine reads them, eight
// bytes at a time, and the folded sum swapped back on a little-endian machine: a one's complement sum of
// byte-swapped words is the byte-swapped sum.
UINT64 SumBytes(const UINT8 *Frame, UINT32 From, UINT32 To) {
    if (From >= To) return 0;
    const UINT8 *bytes = Frame + From;
    const UINT32 length = To - From;
    UINT64 sum = 0;
    UINT32 i = 0;
    for (; i + 8 <= length; i += 8) {
        UINT64 word;
        std::memcpy(&word, bytes + i, 8);
        sum += (word & 0xFFFFFFFF) + (word >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        UINT16 word;
        std::memcpy(&word, bytes + i, 2);
        sum += word;
    }
    if (i < length) {
        const UINT8 last[2] = {bytes[i], 0};
        UINT16 word;
        std::memcpy(&word, last, 2);
        sum += word;
    }
    UINT32 folded = Fold(sum);
    if constexpr (std::endian::native == std::endian::little) folded = (folded & 0xFF) << 8 | folded >> 8;
    return folded;
}

// Where the layer-3 header starts in a frame of either byte order.
UINT32 Layer3Offset(const UINT8 *Frame, bool Network) {
    const UINT16 type = Field16(Frame + 12, Network);
    if (type <= 1500) return Frame[14] == 0xAA ? 22 : 14;
    if (type == 0x0800 || type == 0x86DD) return 14;
    if (type == 0x88F7) return 48;
    const UINT16 inner = Field16(Frame + 16, Network);
    if (inner > 1500) {
        if (inner == 0x88F7) return 52;
        if (inner == 0x8906) return 64;
        return 18;
    }
    return Frame[18] == 0xAA ? 26 : 18;
}

// The checksum functions' layer-3 offset: past a stacked SIA or CTS layer-2 tag when one is longer than 16.
UINT32 ChecksumLayer3Offset(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, bool Network = false) {
    const UINT32 tag = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_CTS_L2 | TOSK_OFFLOAD_SIA);
    return tag > 16 ? tag : Layer3Offset(Frame, Network);
}

// IPv4 fields in either byte order.
UINT32 Ipv4HeaderBytes(const UINT8 *Ip, bool Network) { return 4u * (Ip[Network ? 0 : 1] & 0x0F); }
UINT8 Ipv4Protocol(const UINT8 *Ip, bool Network) { return Ip[Network ? 9 : 8]; }
UINT32 Ipv4Version(const UINT8 *Ip, bool Network) { return Ip[Network ? 0 : 1] >> 4; }
UINT32 Ipv6Version(const UINT8 *Ip, bool Network) { return Ip[Network ? 0 : 3] >> 4; }

bool IsExtension(UINT8 Value) { return _ToskIsIpv6NextHeaderSupportedExtensionHeader(Value) == TRUE; }

// The layer-4 walk from Offset with the next-protocol Value; extension headers are followed when allowed.
UINT32 WalkToLayer4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 Offset, UINT8 Value, bool Network,
                    bool Extensions, UINT32 Limit, UINT32 *Type) {
    UINT32 type = 0;
    bool after_ipv6 = Extensions;  // Offset sits right after an IPv6 header
    for (UINT32 steps = 0; steps < 16; ++steps) {
        if (after_ipv6 && (Value == 0 || Value == 43 || Value == 44 || Value == 60)) {
            UINT8 next = Value;
            const UINT32 length = _ToskGetIpv6HdrLengthWithExtensionsFromPacket(Frame, Offset - 40, &next);
            if (IsExtension(next)) break;  // ran into the end of the frame: cannot advance
            Offset = Offset - 40 + length;
            Value = next;
            after_ipv6 = false;
            continue;
        }
        switch (Value) {
            case 4: {
                if (Offset + 20 > Limit) break;
                const UINT32 bytes = Ipv4HeaderBytes(Frame + Offset, Network);
                if (bytes < 20) break;  // a header of no length cannot be stepped over
                Value = Ipv4Protocol(Frame + Offset, Network);
                Offset += bytes;
                after_ipv6 = false;
                continue;
            }
            case 41:
                if (Offset + 40 > Limit) break;
                Value = Frame[Offset + 6];
                Offset += 40;
                after_ipv6 = Extensions;
                continue;
            case 6: type = TOSK_HEADER_TCP; break;
            case 17: type = TOSK_HEADER_UDP; break;
            case 132: type = TOSK_HEADER_SCTP; break;
            case 51:
                Offset += 36;
                type = TOSK_HEADER_TCP;
                break;
            case 50: {
                // A CTS layer-3 tag, or the 16-byte ESP header of an IPsec frame when no such tag is stacked.
                const UINT32 tag = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_CTS_L3);
                const bool esp = Node != nullptr && Node->PacketInfo != nullptr &&
                                 _ToskFindIpSecEspHeader(Node->PacketInfo->Headers, TOSK_MAX_PROTOCOL_HEADERS) == TRUE;
                Offset += tag != 0 ? tag : esp ? sizeof(TOSK_IPSEC_ESP_HEADER) : 0;
                return Offset;  // the caller's type is kept
            }
            default: break;
        }
        break;
    }
    if (Type != nullptr) *Type = type;
    return Offset;
}

UINT32 Layer4Ipv4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 Layer3, bool Network, UINT32 Limit,
                  UINT32 *Type) {
    const UINT8 *ip = Frame + Layer3;
    return WalkToLayer4(Node, Frame, Layer3 + Ipv4HeaderBytes(ip, Network), Ipv4Protocol(ip, Network), Network,
                        false, Limit, Type);
}

UINT32 Layer4Ipv6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 Layer3, bool Network, UINT32 Limit,
                  UINT32 *Type) {
    return WalkToLayer4(Node, Frame, Layer3 + 40, Frame[Layer3 + 6], Network, true, Limit, Type);
}

UINT32 LimitOf(UINT16 FrameLength) { return FrameLength != 0 ? std::min<UINT32>(FrameLength, kLimit) : kLimit; }

// The pseudo-header's addresses: both IPv4 addresses, or the sixteen words of the two IPv6 addresses, as
// stored (host order).
UINT64 AddressSum(const UINT8 *Ip, bool V6) {
    UINT64 sum = 0;
    const UINT32 from = V6 ? 8 : 12;
    const UINT32 to = V6 ? 40 : 20;
    for (UINT32 i = from; i < to; i += 2) sum += Le16(Ip + i);
    return sum;
}

UINT16 UdpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT16 FrameLength,
                   BOOLEAN Partial, bool V6) {
    const UINT32 limit = LimitOf(FrameLength);
    const UINT32 layer3 = ChecksumLayer3Offset(Node, Frame);
    UINT32 type = 0;
    const UINT32 udp = V6 ? Layer4Ipv6(Node, Frame, layer3, false, limit, &type)
                          : Layer4Ipv4(Node, Frame, layer3, false, limit, &type);
    if (udp + 8 > limit) {
        if (ChecksumOffset != nullptr) *ChecksumOffset = 0;
        return 0;
    }
    if (ChecksumOffset != nullptr) *ChecksumOffset = static_cast<UINT16>(udp + 6);
    const UINT16 length = Le16(Frame + udp + 4);
    UINT64 sum = 0;
    if (Partial != 1) {
        sum += Le16(Frame + udp) + Le16(Frame + udp + 2) + length;
        sum += SumBytes(Frame, udp + 8, std::min<UINT32>(udp + std::max<UINT32>(length, 8), limit));
    }
    sum += AddressSum(Frame + layer3, V6) + 17 + length;
    UINT32 result = Fold(sum);
    if (Partial != 1) result = ~result & 0xFFFF;
    return result == 0 ? 0xFFFF : static_cast<UINT16>(result);
}

UINT16 TcpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                   UINT16 FrameLength, bool V6) {
    const UINT32 limit = LimitOf(FrameLength);
    const UINT32 layer3 = ChecksumLayer3Offset(Node, Frame);
    UINT32 type = 0;
    const UINT32 tcp = V6 ? Layer4Ipv6(Node, Frame, layer3, false, limit, &type)
                          : Layer4Ipv4(Node, Frame, layer3, false, limit, &type);
    if (tcp + 20 > limit) {
        if (ChecksumOffset != nullptr) *ChecksumOffset = 0;
        return 0;
    }
    if (ChecksumOffset != nullptr) *ChecksumOffset = static_cast<UINT16>(tcp + 16);
    const UINT32 length = FrameLength > tcp ? FrameLength - tcp : 0;
    UINT64 sum = 0;
    if (Mode == 0) {
        const UINT32 header = std::min<UINT32>(4u * (Frame[tcp + 13] >> 4), limit - tcp);
        // The fixed fields as stored; options, like the data, are in frame order.
        for (UINT32 i = 0; i + 1 < std::min<UINT32>(header, 20); i += 2) {
            if (i != 16) sum += Le16(Frame + tcp + i);
        }
        if (header > 20) sum += SumBytes(Frame, tcp + 20, tcp + header);
        sum += SumBytes(Frame, tcp + header, std::min<UINT32>(tcp + length, limit));
    }
    sum += AddressSum(Frame + layer3, V6) + 6;
    if (Mode != 2) sum += length;
    UINT32 result = Fold(sum);
    if (Mode == 0) result = ~result & 0xFFFF;
    return static_cast<UINT16>(result);
}

// ---- CRC tables as constant data -------------------------------------------------------------------------------

using toskcrc::kCastagnoli;
using toskcrc::kIeee8023;
using toskcrc::MakeTable;
using toskcrc::Reflect;
using toskcrc::TableEntry;

}  // namespace

constinit const std::array<UINT32, 256> Global_SctpCrc32Table = MakeTable(kCastagnoli);
constinit const std::array<UINT32, 256> Global_FcoeCrcTable = MakeTable(kIeee8023);

// ---- Offsets -------------------------------------------------------------------------------------------------------

UINT32 _ToskGetLayer3HeaderOffset(const UINT8 *Frame) { return Frame != nullptr ? Layer3Offset(Frame, false) : 0; }

UINT32 _ToskGetLayer4HeaderOffsetIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 *Type) {
    if (Frame == nullptr) return 0;
    return Layer4Ipv4(Node, Frame, ChecksumLayer3Offset(Node, Frame), false, kLimit, Type);
}

UINT32 _ToskGetLayer4HeaderOffsetIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 *Type) {
    if (Frame == nullptr) return 0;
    return Layer4Ipv6(Node, Frame, ChecksumLayer3Offset(Node, Frame), false, kLimit, Type);
}

UINT32 _ToskGetIpv6HdrLengthWithExtensionsFromPacket(const UINT8 *Frame, UINT32 Offset, UINT8 *NextHeader) {
    if (Frame == nullptr || Offset + 40 > kLimit) return 40;
    UINT8 value = Frame[Offset + 6];
    UINT32 position = Offset + 40;
    while (IsExtension(value) && position + 2 <= kLimit) {
        const UINT32 size = 2u + Frame[position + 1];
        value = Frame[position];
        position += size + (8 - size % 8) % 8;
    }
    if (NextHeader != nullptr) *NextHeader = value;
    return position - Offset;
}

UINT32 _ToskFindInnerFrameOffset(const UINT8 *Frame) {
    if (Frame == nullptr) return 0;
    const UINT32 layer3 = Layer3Offset(Frame, false);
    const UINT8 *ip = Frame + layer3;
    const UINT32 after = layer3 + Ipv4HeaderBytes(ip, false);
    if (Ipv4HeaderBytes(ip, false) < 20 || after + 16 > kLimit) return 0;
    const UINT8 protocol = Ipv4Protocol(ip, false);
    if (protocol == 47) return after + 8;
    if (protocol == 17 && Frame[after + 8] == 0x08) return after + 16;
    return 0;
}

UINT32 _ToskFindLayer3Version(const UINT8 *Frame, BOOLEAN HostOrder) {
    if (Frame == nullptr) return 0;
    const bool network = HostOrder != TRUE;
    const UINT8 *ip = Frame + Layer3Offset(Frame, network);
    if (Ipv4Version(ip, network) == 4) return 4;
    if (Ipv6Version(ip, network) == 6) return 6;
    return 0;
}

// ---- Checksums ---------------------------------------------------------------------------------------------------------

UINT16 _ToskGetIpV4Checksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset) {
    if (Frame == nullptr) return 0xFFFF;
    const UINT32 layer3 = ChecksumLayer3Offset(Node, Frame);
    if (ChecksumOffset != nullptr) *ChecksumOffset = static_cast<UINT16>(layer3 + 10);
    const UINT32 bytes = Ipv4HeaderBytes(Frame + layer3, false);
    if (bytes == 0) return 0xFFFF;
    UINT64 sum = 0;
    for (UINT32 i = 0; i + 1 < std::min<UINT32>(bytes, 20); i += 2) {
        if (i != 10) sum += Le16(Frame + layer3 + i);
    }
    // Options are in frame order.
    if (bytes > 20) sum += SumBytes(Frame, layer3 + 20, std::min<UINT32>(layer3 + bytes, kLimit));
    return static_cast<UINT16>(~Fold(sum));
}

UINT16 _ToskGetUdpChecksumIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset,
                               UINT16 FrameLength, BOOLEAN Partial) {
    if (Frame == nullptr) return 0;
    return UdpChecksum(Node, Frame, ChecksumOffset, FrameLength, Partial, false);
}

UINT16 _ToskGetUdpChecksumIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset,
                               UINT16 FrameLength, BOOLEAN Partial) {
    if (Frame == nullptr) return 0;
    return UdpChecksum(Node, Frame, ChecksumOffset, FrameLength, Partial, true);
}

UINT16 _ToskGetUdpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT16 FrameLength,
                           BOOLEAN Partial) {
    if (Frame == nullptr) return 0;
    const UINT8 *ip = Frame + ChecksumLayer3Offset(Node, Frame);
    if (Ipv4Version(ip, false) == 4) return _ToskGetUdpChecksumIpV4(Node, Frame, ChecksumOffset, FrameLength, Partial);
    if (Ipv6Version(ip, false) == 6) return _ToskGetUdpChecksumIpV6(Node, Frame, ChecksumOffset, FrameLength, Partial);
    return 0;
}

UINT16 _ToskGetTcpChecksumIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                               UINT16 FrameLength) {
    if (Frame == nullptr) return 0;
    return TcpChecksum(Node, Frame, ChecksumOffset, Mode, FrameLength, false);
}

UINT16 _ToskGetTcpChecksumIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                               UINT16 FrameLength) {
    if (Frame == nullptr) return 0;
    return TcpChecksum(Node, Frame, ChecksumOffset, Mode, FrameLength, true);
}

UINT16 _ToskGetTcpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                           UINT16 FrameLength) {
    if (Frame == nullptr) return 0;
    const UINT8 *ip = Frame + ChecksumLayer3Offset(Node, Frame);
    if (Ipv4Version(ip, false) == 4) return _ToskGetTcpChecksumIpV4(Node, Frame, ChecksumOffset, Mode, FrameLength);
    if (Ipv6Version(ip, false) == 6) return _ToskGetTcpChecksumIpV6(Node, Frame, ChecksumOffset, Mode, FrameLength);
    return 0;
}

UINT32 _ToskGetSctpChecksum(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT16 *ChecksumOffset, UINT16 FrameLength,
                            BOOLEAN Compute) {
    if (Compute != 1 || ChecksumOffset == nullptr || Frame == nullptr) return 0;
    const UINT32 limit = LimitOf(FrameLength);
    // The frame is in network order here. The SCTP header is where the layer-4 walk finds it, so that an IPv6
    // header, a VLAN tag or IPv4 options never put another header's bytes under the CRC.
    UINT32 sctp = 0;
    const UINT32 tag = _ToskGetCtsSiaHeaderLength(Node, TOSK_OFFLOAD_CTS_L2 | TOSK_OFFLOAD_SIA);
    if (tag > 16) {
        sctp = tag + 20;
    } else {
        const UINT32 layer3 = Layer3Offset(Frame, true);
        UINT32 type = 0;
        if (layer3 + 20 <= limit && Ipv4Version(Frame + layer3, true) == 4) {
            sctp = Layer4Ipv4(Node, Frame, layer3, true, limit, &type);
        } else if (layer3 + 40 <= limit && Ipv6Version(Frame + layer3, true) == 6) {
            sctp = Layer4Ipv6(Node, Frame, layer3, true, limit, &type);
        }
        if (type != TOSK_HEADER_SCTP) sctp = 0;
    }
    if (sctp == 0 || sctp + 12 > limit) {
        *ChecksumOffset = 0;
        return 0;
    }
    *ChecksumOffset = static_cast<UINT16>(sctp + 8);
    std::fill(Frame + sctp + 8, Frame + sctp + 12, 0);
    return _ToskSctpCrc32Calculate(Frame + sctp, static_cast<UINT16>(limit - sctp));
}

UINT16 _ToskGetIcmpV4Checksum(const UINT8 *Frame, UINT16 *ChecksumOffset) {
    if (Frame == nullptr) return 0;
    const UINT32 layer3 = Layer3Offset(Frame, false);
    const UINT32 header = Ipv4HeaderBytes(Frame + layer3, false);
    const UINT32 total = Le16(Frame + layer3 + 2);
    const UINT32 icmp = layer3 + header;
    if (ChecksumOffset != nullptr) *ChecksumOffset = static_cast<UINT16>(icmp + 2);
    if (header == 0 || total <= header || icmp + 8 > kLimit) return 0xFFFF;
    const UINT32 end = std::min<UINT32>(icmp + (total - header), kLimit);
    // Type and code are bytes, identifier and sequence number host-order words, the data in frame order.
    UINT64 sum = Be16(Frame + icmp) + Le16(Frame + icmp + 4) + Le16(Frame + icmp + 6);
    sum += SumBytes(Frame, icmp + 8, end);
    return static_cast<UINT16>(~Fold(sum));
}

UINT16 _ToskGetIcmpChecksum(const UINT8 *Frame, UINT16 *ChecksumOffset) {
    if (Frame == nullptr) return 0;
    return _ToskFindLayer3Version(Frame, TRUE) == 4 ? _ToskGetIcmpV4Checksum(Frame, ChecksumOffset) : 0;
}

// ---- CRCs -----------------------------------------------------------------------------------------------------------------

UINT32 _ToskSctpReflect32(UINT32 Value) { return Reflect(Value, 32); }

UINT32 _ToskSctpBuildCrcTable(UINT32 Index) { return TableEntry(Index, kCastagnoli); }

UINT32 _ToskSctpCrc32Calculate(const UINT8 *Data, UINT16 Length) {
    if (Data == nullptr || Length == 0) return 0;
    UINT32 crc = 0xFFFFFFFFu;
    for (UINT32 i = 0; i < Length; ++i) crc = (crc >> 8) ^ Global_SctpCrc32Table[(crc ^ Data[i]) & 0xFF];
    // Byte-reversed: the host-order store and the header conversion leave it least significant byte first.
    return __builtin_bswap32(~crc);
}

UINT32 _ToskCalculateFcoeCrc(const UINT8 *Data, INT32 Count) {
    if (Data == nullptr || Count <= 0) return 0;
    UINT32 crc = 0xFFFFFFFFu;
    for (INT32 i = 0; i < Count; ++i) {
        crc ^= Data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

UINT32 _ToskFcoeBuildCrcTable(UINT32 Index) { return Global_FcoeCrcTable[Index & 0xFF]; }

UINT32 _ToskFcoeUpdateCrc(UINT32 Crc, const UINT8 *Data, UINT32 Count) {
    if (Data == nullptr) return Crc;
    for (UINT32 i = 0; i < Count; ++i) Crc = Global_FcoeCrcTable[(Crc ^ Data[i]) & 0xFF] ^ (Crc >> 8);
    return Crc;
}
