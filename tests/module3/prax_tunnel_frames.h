// Tunnelled test frames for the fourth 10 Gb generation's tunnel tests, built byte by byte from the protocols'
// layouts: an outer Ethernet and IPv4 header (its checksum right), then VXLAN (UDP to a given port, UDP checksum 0,
// the 8-byte VXLAN header with the id word's upper 24 bits the VNI) or NVGRE (GRE with the key bit, protocol 0x6558,
// the key word the VSID's 24 bits and a flow id of 0), then the inner Ethernet, IPv4 and TCP, UDP or SCTP headers
// with a payload. The inner IPv4 checksum and SCTP CRC are left zero, the inner TCP or UDP checksum field holds the
// pseudo-header sum a driver seeds for the offload (wrong as a checksum); InnerSumsRight checks them in a frame that
// came back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "refsums.h"

namespace praxtest {

enum class Tunnel { Vxlan, Nvgre };

struct TunnelFrame {
    std::vector<uint8_t> Bytes;
    size_t Inner = 0;     // the inner MAC header
    size_t InnerIp = 0;   // the inner IPv4 header
    size_t TunnelLength = 0;  // from the outer IPv4 header's end to the inner IPv4 header
};

inline void PutBe16(uint8_t *P, size_t V) {
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// An IPv4 header of `Total` bytes, protocol `Protocol`, from 10.0.0.1 to 10.0.0.2 (`Last` the destination's last
// byte), checksum 0.
inline void Ipv4Header(uint8_t *Ip, size_t Total, uint8_t Protocol, uint8_t Last) {
    const uint8_t header[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, Protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, Last};
    std::memcpy(Ip, header, sizeof header);
    PutBe16(Ip + 2, Total);
}

// Protocol 6, 17 or 132 inside; `Id` the VXLAN VNI or the NVGRE VSID (24 bits); `Port` the VXLAN UDP port.
inline TunnelFrame BuildTunnelFrame(Tunnel Kind, uint8_t Protocol, const uint8_t (&InnerMac)[6], uint32_t Id,
                                    uint16_t Port = 0x3FF, size_t Payload = 64) {
    static constexpr uint8_t kOuter[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const size_t l4 = Protocol == 6 ? 20 : Protocol == 17 ? 8 : 12;
    const size_t tunnel = Kind == Tunnel::Vxlan ? 8 + 8 : 8;
    TunnelFrame f;
    f.Inner = 14 + 20 + tunnel;
    f.InnerIp = f.Inner + 14;
    f.TunnelLength = tunnel + 14;
    const size_t inner_total = 20 + l4 + Payload;
    f.Bytes.assign(f.InnerIp + inner_total, 0);
    uint8_t *b = f.Bytes.data();
    std::memcpy(b, kOuter, 6);
    std::memcpy(b + 6, kOuter, 6);
    PutBe16(b + 12, 0x0800);
    Ipv4Header(b + 14, f.Bytes.size() - 14, Kind == Tunnel::Vxlan ? 17 : 47, 2);
    PutBe16(b + 24, refsums::InternetChecksum(b + 14, 20));
    uint8_t *t = b + 34;
    if (Kind == Tunnel::Vxlan) {
        PutBe16(t, 0xC000);
        PutBe16(t + 2, Port);
        PutBe16(t + 4, f.Bytes.size() - 34);
        t[8] = 0x08;  // the VNI-valid flag
        t[12] = static_cast<uint8_t>(Id >> 16), t[13] = static_cast<uint8_t>(Id >> 8), t[14] = static_cast<uint8_t>(Id);
    } else {
        PutBe16(t, 0x2000);  // the key is present
        PutBe16(t + 2, 0x6558);
        t[4] = static_cast<uint8_t>(Id >> 16), t[5] = static_cast<uint8_t>(Id >> 8), t[6] = static_cast<uint8_t>(Id);
    }
    uint8_t *inner = b + f.Inner;
    std::memcpy(inner, InnerMac, 6);
    std::memcpy(inner + 6, kOuter, 6);
    PutBe16(inner + 12, 0x0800);
    Ipv4Header(b + f.InnerIp, inner_total, Protocol, 3);
    uint8_t *segment = b + f.InnerIp + 20;
    PutBe16(segment, 1025);
    PutBe16(segment + 2, 23);
    if (Protocol == 6) {
        segment[12] = 0x50;  // data offset 5
        segment[13] = 0x10;  // ACK
        PutBe16(segment + 14, 0x8000);
    } else if (Protocol == 17) {
        PutBe16(segment + 4, l4 + Payload);
    } else {
        segment[4] = 0xCA;  // verification tag
    }
    for (size_t i = 0; i < Payload; ++i) segment[l4 + i] = static_cast<uint8_t>(0x40 + 3 * i);
    if (Protocol != 132) {
        const uint8_t *ip = b + f.InnerIp;
        PutBe16(segment + (Protocol == 6 ? 16 : 6),
                refsums::Ipv4PseudoHeaderSum(ip + 12, ip + 16, Protocol, static_cast<uint16_t>(l4 + Payload)));
    }
    return f;
}

// True when the inner IPv4 header checksum and the inner TCP or UDP checksum or SCTP CRC of `Bytes` (laid out as
// `Layout`) are right.
inline bool InnerSumsRight(const std::vector<uint8_t> &Bytes, const TunnelFrame &Layout) {
    if (Bytes.size() < Layout.Bytes.size()) return false;
    const uint8_t *ip = Bytes.data() + Layout.InnerIp;
    if (refsums::InternetChecksum(ip, 20) != 0) return false;
    const size_t length = (size_t{ip[2]} << 8 | ip[3]) - 20;
    const uint8_t *segment = ip + 20;
    if (ip[9] == 132) {
        std::vector<uint8_t> copy(segment, segment + length);
        const uint32_t stored = uint32_t{copy[8]} | uint32_t{copy[9]} << 8 | uint32_t{copy[10]} << 16 | uint32_t{copy[11]} << 24;
        std::memset(&copy[8], 0, 4);
        return stored == refsums::Crc32c(copy.data(), copy.size());
    }
    const size_t field = ip[9] == 6 ? 16 : 6;
    const uint16_t stored = static_cast<uint16_t>(segment[field] << 8 | segment[field + 1]);
    return stored == refsums::TransportChecksum(ip + 12, ip + 16, ip[9], segment, length, field);
}

}  // namespace praxtest
