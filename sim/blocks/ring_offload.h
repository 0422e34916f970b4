// What a ring engine does to a frame's bytes for the offload requests of its descriptors, and the checks whose
// results its receive write-back reports. Written from the protocols' own definitions: the IPv4 header checksum
// (RFC 791), TCP and UDP checksums with their IPv4 and IPv6 pseudo-headers (RFC 793, 768, 8200), the SCTP
// CRC-32C (RFC 4960 with the CRC of RFC 3309, least significant byte first on the wire), the Fibre Channel CRC of
// FCoE frames (the IEEE 802.3 CRC-32 with its end-of-frame trailer); TCP segmentation over
// IPv4 and IPv6; the legacy descriptor's checksum (the sum from CSS to the end into CSO).
//
// Used by sim/blocks/ring_engine.cpp; the cards' fault switches reach it as `TxFaults` and `report_errors`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ring_engine.h"

namespace sim::offload {

// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial and final value all ones) of the bytes.
uint32_t crc32c(const uint8_t *data, size_t length);

// Layer-4 kinds, numbered as the advanced context descriptor's L4 type (dword 2 bits 12:11).
enum class L4 : unsigned { Udp = 0, Tcp = 1, Sctp = 2, None = 3 };

// Where the headers of a frame lie: the IP header at `l3`, the layer-4 header at `l4`.
struct Headers {
    size_t l3 = 0, l4 = 0;
    bool ipv4 = false, ipv6 = false;
    bool fragment = false;  // an IPv4 fragment (more-fragments bit or an offset): its layer 4 cannot be checked
    L4 kind = L4::None;
};

// The headers as a receiver finds them: after the MAC header and one VLAN tag, IPv4 (with its options) or IPv6
// (next header of the fixed header), TCP, UDP or SCTP. `l3` not 0: the IP header starts there, behind tags of
// the card's own (its version tells IPv4 from IPv6).
Headers parse(const Frame &frame, size_t l3 = 0);
// The end of the IP datagram: its own length where the frame holds all of it (padding after it excluded),
// else the frame's end.
size_t datagram_end(const Frame &frame, const Headers &h);

// How inserted checksums go wrong under a card's fault switches.
struct TxFaults {
    bool no_insertion = false;  // requests are taken but nothing is inserted
    bool wrong_value = false;   // every checksum or CRC inserted is one more than it should be
};

// The IPv4 header checksum (`ip`) and the layer-4 checksum or SCTP CRC (`l4`) of the kind `h` names, at the
// offsets `h` gives. False, with nothing written, when a header the request needs lies outside the frame.
bool insert(Frame &frame, const Headers &h, bool ip, bool l4, const TxFaults &faults);
// The legacy descriptor's request: the ones' complement of the sum of the bytes from `start` to the frame's end
// (the field included, as the driver seeded it) into bytes `offset` and `offset` + 1. False when either offset
// lies outside the frame.
bool insert_legacy(Frame &frame, size_t start, size_t offset, const TxFaults &faults);

// TCP segmentation: the payload after the first `headers` bytes cut into `mss`-byte pieces, each behind a copy
// of the headers with its lengths, IPv4 identification, sequence number, FIN and PSH (on the last piece only)
// and checksums redone. Empty when the frame cannot be cut so (no TCP header, headers beyond the frame, MSS 0).
std::vector<Frame> segment_tcp(const Frame &frame, const Headers &h, size_t headers, size_t mss,
                               const TxFaults &faults);

// A tunnel a receive parser takes a frame for: VXLAN (UDP to the parser's VXLAN port, an 8-byte VXLAN header
// after the UDP header) or NVGRE (IP protocol 47 carrying Ethernet, 0x6558, behind the GRE checksum, key and
// sequence words its flags announce). `inner` is where the inner MAC header starts (0: no tunnel the parser
// knows); `id` where the tunnel's 32-bit id word lies (the VXLAN header's second word, the GRE key), 0 when the
// tunnel carries none.
struct Tunnel {
    enum class Kind { None, Vxlan, Nvgre };
    Kind kind = Kind::None;
    size_t inner = 0, id = 0;
};
// The tunnel of the frame whose outer headers `h` gives; `vxlan_port` tells the UDP destination ports the parser
// takes for VXLAN. A fragment, or a frame too short for the inner MAC header, is no tunnel.
Tunnel find_tunnel(const Frame &frame, const Headers &h, const std::function<bool(uint16_t port)> &vxlan_port);
// The same with one VXLAN port (0: the parser knows none).
Tunnel find_tunnel(const Frame &frame, const Headers &h, uint16_t vxlan_port);
// The tunnel's 24-bit tenant id: the VXLAN network identifier, the NVGRE subnet id (the key's upper 24 bits); 0
// when the tunnel carries no id word.
uint32_t tunnel_tenant(const Frame &frame, const Tunnel &tunnel);
// FCoE transmit CRC: the Fibre Channel CRC (the CRC-32 of IEEE 802.3 over the FC header, from `fc_header`, to the
// frame's end) least significant byte first, then the end-of-frame delimiter `eof` and three reserved zero bytes,
// appended to the frame. False, with nothing appended, when the FC header would lie past the frame.
bool append_fc_trailer(Frame &frame, size_t fc_header, uint8_t eof, const TxFaults &faults);

// What the receiver checked and found. Packet-type bits as the advanced write-back reports them in dword 0:
// 0x10 IPv4, 0x40 IPv6, 0x100 TCP, 0x200 UDP, 0x400 SCTP.
struct RxChecks {
    bool ip_checked = false, ip_error = false;  // IPv4 header checksum
    bool l4_checked = false, l4_error = false;  // TCP or UDP checksum, SCTP CRC
    uint32_t packet_type = 0;
};
// `tcp_udp` checks TCP and UDP over IPv4; over IPv6 they are checked only when `ipv6` is on as well.
struct RxEnables {
    bool ip = false, tcp_udp = false, sctp = false, ipv6 = false;
};
// `report_errors` false: the checks are reported as done but no error is flagged.
RxChecks check_headers(const Frame &frame, const RxEnables &enables, bool report_errors, size_t l3 = 0);
// False for a frame in which parse() finds no IP header by its ethertype (after one VLAN tag): check() finds
// nothing to check in it.
inline bool may_carry_ip(const Frame &frame) {
    if (frame.size() < 14) return false;
    unsigned ethertype = frame[12] << 8 | frame[13];
    if (ethertype == 0x8100 && frame.size() >= 18) ethertype = frame[16] << 8 | frame[17];
    return ethertype == 0x0800 || ethertype == 0x86DD;
}
// The same, answered inline for such a frame.
inline RxChecks check(const Frame &frame, const RxEnables &enables, bool report_errors, size_t l3 = 0) {
    if (l3 == 0 && !may_carry_ip(frame)) return {};
    return check_headers(frame, enables, report_errors, l3);
}

}  // namespace sim::offload
