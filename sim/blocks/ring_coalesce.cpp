// Receive coalescing of the ring engine: a receive queue whose card says so joins the TCP segments of a flow
// (IPv4 addresses and ports) that follow one another in sequence into one frame: the first segment's headers,
// the IP total length grown by every payload joined, PSH kept from any segment, the IPv4 and TCP checksums
// redone over the whole. A flow closes COALESCING_NS after its first segment, or when a segment of it cannot join
// (out of sequence, no payload, SYN/FIN/RST/URG, a checksum error, the datagram full); the joined frame is written
// with its segment count in the advanced write-back's dword 0 bits 20:17. Legacy write-backs join nothing.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "device.h"
#include "ring_engine.h"
#include "ring_offload.h"

namespace sim {

namespace {

constexpr uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_URG = 0x20;
constexpr size_t MAX_DATAGRAM = 0xFFFF;

uint32_t read_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void write_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A TCP segment over IPv4 as the coalescing sees it.
struct Segment {
    bool tcp = false;
    offload::Headers h;
    size_t payload_at = 0, end = 0;  // payload from `payload_at` to the datagram's `end`
    uint32_t sequence = 0;
    uint8_t flags = 0;
};

Segment segment_of(const Frame &frame) {
    Segment s;
    s.h = offload::parse(frame);
    if (!s.h.ipv4 || s.h.fragment || s.h.kind != offload::L4::Tcp || s.h.l4 + 20 > frame.size()) return s;
    s.end = offload::datagram_end(frame, s.h);
    const size_t header = 4u * (frame[s.h.l4 + 12] >> 4);
    if (header < 20 || s.h.l4 + header > s.end) return s;
    s.tcp = true;
    s.payload_at = s.h.l4 + header;
    s.sequence = read_be32(&frame[s.h.l4 + 4]);
    s.flags = frame[s.h.l4 + 13];
    return s;
}

// The same flow: addresses (IPv4 bytes 12-19) and ports (the TCP header's first four bytes).
bool same_flow(const Frame &a, const offload::Headers &ha, const Frame &b, const offload::Headers &hb) {
    return std::equal(&a[ha.l3 + 12], &a[ha.l3 + 20], &b[hb.l3 + 12]) && std::equal(&a[ha.l4], &a[ha.l4 + 4], &b[hb.l4]);
}

}  // namespace

bool RingEngine::coalesce(unsigned queue, const Frame &frame, bool vlan_stripped, uint16_t vlan, uint32_t rss_type,
                          uint32_t rss_hash) {
    const bool advanced =
        map_.rx_extended ? map_.rx_extended(queue) : ((*queue_registers(false, queue).srrctl >> 25) & 0x7) != 0;
    if (!advanced) return false;
    const Segment s = segment_of(frame);
    if (!s.tcp) return false;
    const offload::RxChecks checks = offload::check(frame, {true, true, false, false}, true);
    const size_t payload = s.end - s.payload_at;
    const bool joinable = payload != 0 && (s.flags & (TCP_FIN | TCP_SYN | TCP_RST | TCP_URG)) == 0 &&
                          !checks.ip_error && !checks.l4_error;

    auto open = std::find_if(coalescing_.begin(), coalescing_.end(), [&](const Coalescing &c) {
        return c.queue == queue && same_flow(c.frame, offload::parse(c.frame), frame, s.h);
    });
    if (open != coalescing_.end()) {
        const offload::Headers h = offload::parse(open->frame);
        const size_t datagram = open->frame.size() - h.l3;
        const bool fits = datagram + payload <= MAX_DATAGRAM;
        if (joinable && fits && s.sequence == open->next_sequence) {
            open->frame.insert(open->frame.end(), frame.begin() + static_cast<std::ptrdiff_t>(s.payload_at),
                               frame.begin() + static_cast<std::ptrdiff_t>(s.end));
            write_be16(&open->frame[h.l3 + 2], static_cast<uint16_t>(datagram + payload));
            open->frame[h.l4 + 13] |= s.flags & TCP_PSH;
            open->next_sequence += static_cast<uint32_t>(payload);
            ++open->segments;
            return true;
        }
        close_coalescing(open->id);
    }
    if (!joinable) return false;

    Coalescing c;
    c.id = ++coalescing_ids_;
    c.queue = queue;
    c.segments = 1;
    c.frame.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(s.end));
    c.next_sequence = s.sequence + static_cast<uint32_t>(payload);
    c.vlan_stripped = vlan_stripped;
    c.vlan = vlan;
    c.rss_type = rss_type;
    c.rss_hash = rss_hash;
    coalescing_.push_back(std::move(c));
    hooks_.schedule(COALESCING_NS, [this, alive = std::weak_ptr<bool>(alive_), id = coalescing_ids_] {
        if (!alive.expired()) close_coalescing(id);
    });
    return true;
}

void RingEngine::close_coalescing(uint64_t id) {
    auto open = std::find_if(coalescing_.begin(), coalescing_.end(), [id](const Coalescing &c) { return c.id == id; });
    if (open == coalescing_.end()) return;
    Coalescing c = std::move(*open);
    coalescing_.erase(open);
    const offload::Headers h = offload::parse(c.frame);
    (void)offload::insert(c.frame, h, true, true, {});
    joined_segments_ = c.segments;
    write_ring(c.queue, c.frame, false, c.vlan_stripped, c.vlan, c.rss_type, c.rss_hash);
    joined_segments_ = 0;
}

}  // namespace sim
