/*
 * Does a network card's checksum, segmentation and tunnel work on raw frames held in memory. parse
 * turns a frame into header offsets and a layer-4 kind, and the other routines index the frame
 * through that result. On transmit, insert writes the checksums in place, and segment_tcp cuts a
 * large TCP frame into pieces and runs insert on each one. On receive, check_headers parses and
 * verifies, while find_tunnel locates an encapsulated Ethernet frame and its tenant number. The
 * fault switches either leave the frame as it was or make the stored value one too high.
 */
#include "ring_offload.h"

#include <algorithm>
#include <array>

namespace sim::offload {

namespace {

constexpr uint16_t ETHERTYPE_VLAN = 0x8100, ETHERTYPE_IPV4 = 0x0800, ETHERTYPE_IPV6 = 0x86DD;
constexpr uint8_t PROTOCOL_TCP = 6, PROTOCOL_UDP = 17, PROTOCOL_SCTP = 132;
constexpr size_t IPV4_HEADER = 20, IPV6_HEADER = 40;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds `k` to the big-endian number of `bytes` bytes at `p`.
void add_be(uint8_t *p, size_t bytes, uint64_t k) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
    value += k;
    // Writes the low bytes back from last to first, so a carry out of the field is dropped: a
    // 4-byte FFFFFFFF plus 1 becomes 0.
    for (size_t i = bytes; i-- > 0; value >>= 8) p[i] = static_cast<uint8_t>(value);
}

// Segment n of an IPsec frame: the AH (IP protocol 51) or ESP (50) header between the IPv4 header and layer 4
// carries its own sequence number and the 64-bit word after it, each the first segment's plus n.
void step_ipsec(Frame &seg, const Headers &h, unsigned n) {
    if (!h.ipv4 || n == 0) return;
    const size_t ihl = 4u * (seg[h.l3] & 0xFu);
    const uint8_t protocol = seg[h.l3 + 9];
    const size_t at = h.l3 + ihl, sequence = protocol == 51 ? 8 : 4;
    // Both fields, 12 bytes in all, must lie between the IPv4 header and l4. parse puts l4
    // directly after the IPv4 header, so this returns early for its results; the caller must have
    // set l4 past the IPsec header.
    if ((protocol != 50 && protocol != 51) || at + sequence + 12 > h.l4) return;
    add_be(&seg[at + sequence], 4, n);
    add_be(&seg[at + sequence + 4], 8, n);
}

// Each layer-4 kind: its protocol number, the offset of its checksum field, the least header it needs and its
// packet-type bit.
struct Kind {
    uint8_t protocol;
    size_t field, header;
    uint32_t type_bit;
};
// The order must match the numeric values of L4, because kind_of, kind_of_protocol and segment_tcp
// convert between index and enumerator by a plain cast.
constexpr std::array<Kind, 3> KINDS = {
    {{PROTOCOL_UDP, 6, 8, 0x200}, {PROTOCOL_TCP, 16, 20, 0x100}, {PROTOCOL_SCTP, 8, 12, 0x400}}};
const Kind *kind_of(L4 kind) { return kind == L4::None ? nullptr : &KINDS[static_cast<unsigned>(kind)]; }
L4 kind_of_protocol(uint8_t protocol) {
    for (unsigned i = 0; i < KINDS.size(); ++i) {
        if (KINDS[i].protocol == protocol) return static_cast<L4>(i);
    }
    return L4::None;
}

// The pseudo-header's sum: source and destination addresses, protocol and layer-4 length.
uint32_t pseudo_sum(const Frame &frame, const Headers &h, uint8_t protocol, size_t length) {
    const uint32_t addresses = h.ipv4 ? internet_sum(&frame[h.l3 + 12], 8) : internet_sum(&frame[h.l3 + 8], 32);
    // The length goes in as two 16-bit halves, since the sum works on 16-bit words. The result
    // seeds internet_sum over the layer-4 bytes.
    return addresses + protocol + static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF);
}

// The TCP or UDP checksum to store (its field taken as zero).
uint16_t transport_checksum(Frame &frame, const Headers &h, const Kind &k, size_t end) {
    // Clears the field in the frame itself, so an earlier value there cannot affect the sum. The
    // caller has to store the result afterwards.
    frame[h.l4 + k.field] = frame[h.l4 + k.field + 1] = 0;
    const size_t length = end - h.l4;
    uint16_t sum = static_cast<uint16_t>(~internet_sum(&frame[h.l4], length, pseudo_sum(frame, h, k.protocol, length)));
    if (k.protocol == PROTOCOL_UDP && sum == 0) sum = 0xFFFF;  // 0 would mean "no checksum"
    return sum;
}

// The CRC-32C register after `length` more bytes.
uint32_t crc32c_update(uint32_t crc, const uint8_t *data, size_t length) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;  // 0x1EDC6F41 reflected
            t[i] = c;
        }
        return t;
    }();
    // Takes and returns the raw register, without the starting value or the final inversion, so
    // that sctp_crc can chain several pieces.
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The SCTP packet's CRC (packet from `l4` to `end`, at least its 12-byte header) with its field taken as zero.
uint32_t sctp_crc(const Frame &frame, size_t l4, size_t end) {
    constexpr uint8_t zero[4] = {};
    // Feeds bytes 0 to 7, four zeros in place of the checksum field, then the rest from byte 12.
    // If end were below l4 + 12 the last length would wrap to a huge number.
    uint32_t crc = crc32c_update(0xFFFFFFFF, &frame[l4], 8);
    crc = crc32c_update(crc, zero, 4);
    return ~crc32c_update(crc, &frame[l4 + 12], end - l4 - 12);
}

// The IPv4 header's own bytes (IHL words): an IPsec header between it and layer 4 is not part of it.
uint16_t header_checksum(const Frame &frame, const Headers &h) {
    const size_t ihl = 4u * (frame[h.l3] & 0xFu);
    // With a 20-byte IPv4 header and a 24-byte AH, l4 - l3 is 44 but only 20 bytes are summed. An
    // IHL below 20 bytes or beyond l4 falls back to the whole gap.
    const size_t length = ihl >= IPV4_HEADER && ihl <= h.l4 - h.l3 ? ihl : h.l4 - h.l3;
    return static_cast<uint16_t>(~internet_sum(&frame[h.l3], length));
}

// The headers a request needs lie inside the frame.
bool headers_fit(const Frame &frame, const Headers &h, bool ip, const Kind *k) {
    // l4 < l3 is refused first because the checks below subtract them as unsigned values.
    if (h.l4 > frame.size() || h.l4 < h.l3) return false;
    if (ip && h.ipv4 && h.l4 - h.l3 < IPV4_HEADER) return false;
    if (k != nullptr && (h.l4 - h.l3 < (h.ipv4 ? IPV4_HEADER : IPV6_HEADER) || h.l4 + k->header > frame.size()))
        return false;
    return true;
}

}  // namespace

uint32_t crc32c(const uint8_t *data, size_t length) { return ~crc32c_update(0xFFFFFFFF, data, length); }

Headers parse(const Frame &frame, size_t l3) {
    Headers h;
    if (frame.size() < 14) return h;
    size_t offset = 12;
    uint16_t ethertype = be16(&frame[offset]);
    if (ethertype == ETHERTYPE_VLAN && frame.size() >= 18) {
        offset += 4;
        ethertype = be16(&frame[offset]);
    }
    // The header follows the two-byte EtherType: 14 for an untagged frame, 18 behind one VLAN tag.
    // Only one tag is skipped.
    h.l3 = offset + 2;
    if (l3 != 0) {  // behind a card's own tags: the version tells the IP header
        if (l3 >= frame.size()) return h;
        h.l3 = l3;
        const unsigned version = frame[l3] >> 4;
        ethertype = version == 4 ? ETHERTYPE_IPV4 : version == 6 ? ETHERTYPE_IPV6 : uint16_t{0};
    }
    uint8_t protocol = 0;
    if (ethertype == ETHERTYPE_IPV4 && frame.size() >= h.l3 + IPV4_HEADER && (frame[h.l3] >> 4) == 4 &&
        (frame[h.l3] & 0xF) >= 5) {
        h.ipv4 = true;
        // Only the first 20 bytes are known to be present. With options the header can reach 60
        // bytes, so l4 may lie past the end of the frame and users must check it.
        h.l4 = h.l3 + 4 * (frame[h.l3] & 0xFu);
        protocol = frame[h.l3 + 9];
        // The mask keeps the more-fragments flag and the 13-bit offset but not don't-fragment:
        // 0x4000 is a whole datagram, 0x2000 a first fragment.
        h.fragment = (be16(&frame[h.l3 + 6]) & 0x3FFF) != 0;
    } else if (ethertype == ETHERTYPE_IPV6 && frame.size() >= h.l3 + IPV6_HEADER && (frame[h.l3] >> 4) == 6) {
        h.ipv6 = true;
        h.l4 = h.l3 + IPV6_HEADER;
        // Extension headers are not walked; a packet that has one gets kind None.
        protocol = frame[h.l3 + 6];
    } else {
        return h;
    }
    h.kind = kind_of_protocol(protocol);
    return h;
}

size_t datagram_end(const Frame &frame, const Headers &h) {
    size_t end = 0;
    // The IP length leaves out Ethernet padding: in a 60-byte frame with l3 at 14 and total length
    // 40, the end is 54. IPv4 counts its own header in the length, IPv6 does not.
    if (h.ipv4 && h.l3 + 4 <= frame.size()) end = h.l3 + be16(&frame[h.l3 + 2]);
    else if (!h.ipv4 && h.l3 + 6 <= frame.size() && be16(&frame[h.l3 + 4]) != 0) end = h.l3 + IPV6_HEADER + be16(&frame[h.l3 + 4]);
    // A length that ends before l4 or beyond the frame is ignored, and the whole frame counts.
    return end >= h.l4 && end <= frame.size() ? end : frame.size();
}

bool insert(Frame &frame, const Headers &h, bool ip, bool l4, const TxFaults &faults) {
    const Kind *k = l4 ? kind_of(h.kind) : nullptr;  // a reserved layer-4 type asks for nothing
    // Nothing has been written yet, so a refused frame is returned unchanged.
    if (!headers_fit(frame, h, ip, k)) return false;
    if (faults.no_insertion) return true;
    const uint16_t skew = faults.wrong_value ? 1 : 0;
    if (k != nullptr) {
        // headers_fit has shown that l4 plus the least header is inside the frame, so raising a
        // too-short end to it stays in bounds and keeps sctp_crc's length from wrapping.
        const size_t end = std::max(datagram_end(frame, h), h.l4 + k->header);
        if (h.kind == L4::Sctp) {
            put_le32(&frame[h.l4 + k->field], sctp_crc(frame, h.l4, end) + skew);
        } else {
            put_be16(&frame[h.l4 + k->field], static_cast<uint16_t>(transport_checksum(frame, h, *k, end) + skew));
        }
    }
    if (ip && h.ipv4) {  // IPv6 has no header checksum
        // header_checksum sums these two bytes as well, so they must be zero first.
        frame[h.l3 + 10] = frame[h.l3 + 11] = 0;
        put_be16(&frame[h.l3 + 10], static_cast<uint16_t>(header_checksum(frame, h) + skew));
    }
    return true;
}

bool insert_legacy(Frame &frame, size_t start, size_t offset, const TxFaults &faults) {
    if (start >= frame.size() || offset + 2 > frame.size()) return false;
    if (faults.no_insertion) return true;
    // The field is not cleared, so when it lies in the summed range its present content, such as a
    // pseudo-header sum placed there beforehand, counts towards the result.
    const uint16_t sum = static_cast<uint16_t>(~internet_sum(&frame[start], frame.size() - start));
    put_be16(&frame[offset], static_cast<uint16_t>(sum + (faults.wrong_value ? 1 : 0)));
    return true;
}

bool append_fc_trailer(Frame &frame, size_t fc_header, uint8_t eof, const TxFaults &faults) {
    if (fc_header > frame.size()) return false;
    if (faults.no_insertion) return true;
    const uint32_t crc = ethernet_crc(frame.data() + fc_header, frame.size() - fc_header) + (faults.wrong_value ? 1 : 0);
    // The CRC goes out lowest byte first, followed by the EOF code and three zero bytes. It was
    // computed before the append, so it covers only the bytes from fc_header to the old end.
    const uint8_t trailer[8] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 24), eof, 0, 0, 0};
    frame.insert(frame.end(), trailer, trailer + 8);
    return true;
}

std::vector<Frame> segment_tcp(const Frame &frame, const Headers &h, size_t headers, size_t mss,
                               const TxFaults &faults) {
    const Kind &tcp = KINDS[static_cast<unsigned>(L4::Tcp)];
    if (h.kind != L4::Tcp || mss == 0 || headers > frame.size() || headers < h.l4 + tcp.header ||
        !headers_fit(frame, h, h.ipv4, &tcp)) {
        return {};
    }
    std::vector<Frame> out;
    const size_t payload = frame.size() - headers;
    const uint32_t sequence = static_cast<uint32_t>(be16(&frame[h.l4 + 4])) << 16 | be16(&frame[h.l4 + 6]);
    const uint16_t id = h.ipv4 ? be16(&frame[h.l3 + 4]) : 0;
    size_t offset = 0;
    // A payload of 3000 with an mss of 1460 gives chunks of 1460, 1460 and 80 at offsets 0, 1460
    // and 2920. The n == 0 test lets a frame without payload still yield one segment.
    for (unsigned n = 0; offset < payload || n == 0; ++n) {
        const size_t chunk = std::min(mss, payload - offset);
        // Starts from the original headers each time, so fields not rewritten below repeat
        // unchanged in every segment.
        Frame seg(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headers));
        seg.insert(seg.end(), frame.begin() + static_cast<std::ptrdiff_t>(headers + offset),
                   frame.begin() + static_cast<std::ptrdiff_t>(headers + offset + chunk));
        if (h.ipv4) {
            put_be16(&seg[h.l3 + 2], static_cast<uint16_t>(seg.size() - h.l3));
            put_be16(&seg[h.l3 + 4], static_cast<uint16_t>(id + n));
        } else {
            put_be16(&seg[h.l3 + 4], static_cast<uint16_t>(seg.size() - h.l3 - IPV6_HEADER));
        }
        // Wraps modulo 2^32, as TCP sequence numbers do.
        const uint32_t seq = sequence + static_cast<uint32_t>(offset);
        put_be16(&seg[h.l4 + 4], static_cast<uint16_t>(seq >> 16));
        put_be16(&seg[h.l4 + 6], static_cast<uint16_t>(seq));
        if (offset + chunk < payload) seg[h.l4 + 13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH on the last only
        step_ipsec(seg, h, n);
        // Has to follow the edits above: the checksums cover the new id, sequence and flags, and
        // datagram_end reads the new IP length. It cannot refuse here, since each segment holds at
        // least l4 + 20 bytes.
        insert(seg, h, h.ipv4, true, faults);
        out.push_back(std::move(seg));
        offset += chunk;
        if (chunk == 0) break;
    }
    return out;
}

Tunnel find_tunnel(const Frame &frame, const Headers &h, const std::function<bool(uint16_t port)> &vxlan_port) {
    constexpr size_t UDP_HEADER = 8, VXLAN_HEADER = 8, GRE_HEADER = 4;
    constexpr uint8_t PROTOCOL_GRE = 47;
    constexpr uint16_t GRE_CHECKSUM = 0x8000, GRE_KEY = 0x2000, GRE_SEQUENCE = 0x1000, GRE_ETHERNET = 0x6558;
    Tunnel t;
    if ((!h.ipv4 && !h.ipv6) || h.fragment) return t;
    if (h.kind == L4::Udp) {
        // The extra 14 bytes guarantee a complete inner Ethernet header. The port tested is the
        // UDP destination.
        if (frame.size() < h.l4 + UDP_HEADER + VXLAN_HEADER + 14 || !vxlan_port(be16(&frame[h.l4 + 2]))) return t;
        t.kind = Tunnel::Kind::Vxlan;
        t.id = h.l4 + UDP_HEADER + 4;
        t.inner = h.l4 + UDP_HEADER + VXLAN_HEADER;
        return t;
    }
    const uint8_t protocol = h.ipv4 ? frame[h.l3 + 9] : frame[h.l3 + 6];
    if (protocol != PROTOCOL_GRE || frame.size() < h.l4 + GRE_HEADER || be16(&frame[h.l4 + 2]) != GRE_ETHERNET)
        return t;
    const uint16_t flags = be16(&frame[h.l4]);
    // The optional words come in the order checksum, key, sequence, 4 bytes each. With l4 at 34
    // and flags 0x2000, the key is at 38 and the inner frame at 42; with 0xB000 they are at 42 and
    // 50.
    size_t at = h.l4 + GRE_HEADER + ((flags & GRE_CHECKSUM) != 0 ? 4 : 0);
    const size_t key = (flags & GRE_KEY) != 0 ? at : 0;
    at += (key != 0 ? 4 : 0) + ((flags & GRE_SEQUENCE) != 0 ? 4 : 0);
    if (frame.size() < at + 14) return t;
    t.kind = Tunnel::Kind::Nvgre;
    t.id = key;
    t.inner = at;
    return t;
}

Tunnel find_tunnel(const Frame &frame, const Headers &h, uint16_t vxlan_port) {
    // A configured port of 0 matches nothing, not even a frame sent to port 0.
    return find_tunnel(frame, h, [vxlan_port](uint16_t port) { return vxlan_port != 0 && port == vxlan_port; });
}

uint32_t tunnel_tenant(const Frame &frame, const Tunnel &tunnel) {
    // An id offset of 0 means there is no key, so a result of 0 can mean either that or a tenant
    // number that really is 0.
    if (tunnel.id == 0 || tunnel.id + 3 > frame.size()) return 0;
    return static_cast<uint32_t>(frame[tunnel.id] << 16 | frame[tunnel.id + 1] << 8 | frame[tunnel.id + 2]);
}

RxChecks check_headers(const Frame &frame, const RxEnables &enables, bool report_errors, size_t l3) {
    RxChecks r;
    const Headers h = parse(frame, l3);
    if (!h.ipv4 && !h.ipv6) return r;
    r.packet_type = h.ipv4 ? 0x10 : 0x40;
    if (h.ipv4 && enables.ip && h.l4 <= frame.size()) {
        r.ip_checked = true;
        // Summing a header together with its correct stored checksum gives 0xFFFF, so the field
        // need not be cleared and the frame stays const.
        r.ip_error = internet_sum(&frame[h.l3], h.l4 - h.l3) != 0xFFFF;
    }
    const Kind *k = kind_of(h.kind);
    const size_t end = datagram_end(frame, h);
    // A fragment holds only part of the layer-4 data, so it gets neither a type bit nor a check.
    // The length test also meets sctp_crc's 12-byte minimum.
    if (k != nullptr && !h.fragment && h.l4 + k->header <= end) {
        r.packet_type |= k->type_bit;
        // SCTP depends on its own switch alone; TCP and UDP need tcp_udp and, over IPv6, the ipv6
        // switch too.
        if (h.kind == L4::Sctp ? enables.sctp : enables.tcp_udp && (h.ipv4 || enables.ipv6)) {
            // Set even for a UDP packet whose checksum field is 0, which is then reported as
            // checked without error.
            r.l4_checked = true;
            if (h.kind == L4::Sctp) {
                r.l4_error = le32(&frame[h.l4 + k->field]) != sctp_crc(frame, h.l4, end);
            } else if (!(h.kind == L4::Udp && be16(&frame[h.l4 + k->field]) == 0)) {  // UDP without a checksum
                const size_t length = end - h.l4;
                r.l4_error = internet_sum(&frame[h.l4], length, pseudo_sum(frame, h, k->protocol, length)) != 0xFFFF;
            }
        }
    }
    // Only the error flags are cleared; the checked flags and packet type still show what was
    // examined.
    if (!report_errors) r.ip_error = r.l4_error = false;
    return r;
}

}  // namespace sim::offload
