/*
 * Picks the receive queue of an Ethernet frame from the register file and the frame's own bytes.
 * steer() tries the EtherType filters, then for IPv4 the tuple filters, then plain RSS; the first
 * that decides ends the search, and -1 leaves the choice to the caller. arrange() instead takes
 * the queue layout from the MRQC mode and combines pool, traffic class and RSS entry. Both hash
 * through rss(), which, like steer(), finds the IP header with l3_of() so that inserted tags do
 * not hide it. Nothing is kept between frames: registers are read at each call, so a changed
 * register counts from the next frame.
 */
#include "steering_10g.h"

#include <cstddef>

#include "device.h"
#include "ring_engine.h"

namespace sim {

namespace {

constexpr uint32_t ETQF = 0x5128, ETQS = 0xEC00, FCRECTL = 0xED00, FCRETA = 0xED10;
// One tuple filter is spread over these five banks: filter n is the word at base + 4 * n in each
// of them.
constexpr uint32_t SAQF = 0xE000, DAQF = 0xE200, SDPQF = 0xE400, FTQF = Steering10G::kTupleControl, L34TIMIR = 0xE800;
constexpr uint32_t MRQC = 0x5818, RETA = 0x5C00, ERETA = 0xEE80, RSSRK = 0x5C80, RTRUP2TC = 0x3020;
constexpr uint32_t ETQF_ENABLE = 0x80000000, ETQF_FCOE = 0x08000000, ETQS_QUEUE_ENABLE = 0x80000000;

// The header-insertion registers: CTS layer 2 and SIA, each a low and a high word.
constexpr uint32_t SIA_LOW = 0x5B00, SIA_HIGH = 0x5B04, CTS_L2_LOW = 0x5B80, CTS_L2_HIGH = 0x5B84;
constexpr uint32_t TAG_ENABLE = 0x80000000, SIA_TUNNEL = 0x10000, SIA_NIBBLE = 0x20000;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t le32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Where the frame's IP header starts and its EtherType (0 when the frame ends first), past the VLAN tags and an
// enabled CTS layer-2 or SIA tag header. The tag length (16-bit words) is bits 22:18 of the tag's low register, its
// EtherType bits 15:0 of the high register. A CTS layer-2 tag is followed by the next EtherType. An SIA tag's type is
// 0x8847, or in tunnel mode (low bit 16) the outer IP header (protocol 47) and a GRE word 0x00008848 come first; with
// the nibble flag (low bit 17) the IP version nibble gives the type, else an EtherType follows the tag's words.
size_t l3_of(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint16_t *ethertype) {
    *ethertype = 0;
    // Offset 12 is the type field behind the two MAC addresses; each VLAN tag moves it on by 4.
    size_t at = 12;
    while (at + 2 <= frame.size() && be16(&frame[at]) == 0x8100) at += 4;
    if (at + 2 > frame.size()) return at;
    uint16_t type = be16(&frame[at]);
    at += 2;
    const uint32_t cts_high = regs.peek(CTS_L2_HIGH), sia_high = regs.peek(SIA_HIGH), sia_low = regs.peek(SIA_LOW);
    // The type must match as well as the enable bit, so with both tags enabled a frame without the
    // CTS type still gets the SIA test.
    if ((cts_high & TAG_ENABLE) && type == (cts_high & 0xFFFF)) {
        at += 2 * ((regs.peek(CTS_L2_LOW) >> 18) & 0x1F);
        if (at + 2 > frame.size()) return at;
        type = be16(&frame[at]);
        at += 2;
    } else if (sia_high & TAG_ENABLE) {
        bool tagged = false;
        if (!(sia_low & SIA_TUNNEL)) {
            tagged = type == 0x8847;
        } else {
            const size_t outer = type == 0x0800 ? 20 : type == 0x86DD ? 40 : 0;
            const size_t protocol_at = type == 0x0800 ? at + 9 : at + 6;
            // The size test has to come before the two reads of the frame, and outer != 0 keeps
            // non-IP frames from being read as an outer header.
            tagged = outer != 0 && at + outer + 4 <= frame.size() && frame[protocol_at] == 47 &&
                     be16(&frame[at + outer + 2]) == 0x8848;
            if (tagged) at += outer + 4;
        }
        if (tagged) {
            at += 2 * ((sia_low >> 18) & 0x1F);
            if (at + 1 > frame.size()) return at;
            // The nibble is the first half of the IP header's own first byte, so the position
            // stays where it is; an EtherType would be stepped over.
            if (sia_low & SIA_NIBBLE) {
                type = (frame[at] >> 4) == 6 ? 0x86DD : 0x0800;
            } else {
                if (at + 2 > frame.size()) return at;
                type = be16(&frame[at]);
                at += 2;
            }
        }
    }
    *ethertype = type;
    return at;
}

}  // namespace

// Returns the IP header's offset only when a CTS or SIA tag moved it. The plain offset, past VLAN
// tags alone, is computed for comparison; 0 is free to mean "no tag" because an IP header never
// starts there.
size_t Steering10G::tagged_l3(const RegisterFile &regs, const std::vector<uint8_t> &frame) {
    size_t plain = 12;
    while (plain + 2 <= frame.size() && be16(&frame[plain]) == 0x8100) plain += 4;
    plain += 2;
    uint16_t ethertype = 0;
    const size_t l3 = l3_of(regs, frame, &ethertype);
    return l3 == plain || l3 > frame.size() ? 0 : l3;
}

// Returns the number of the lowest enabled filter that matches, not a queue, and does not ask
// whether that filter assigns one. It looks behind one VLAN tag.
int Steering10G::ethertype_filter(const RegisterFile &regs, const std::vector<uint8_t> &frame) const {
    if (frame.size() < 14) return -1;
    uint16_t ethertype = be16(&frame[12]);
    if (ethertype == 0x8100 && frame.size() >= 18) ethertype = be16(&frame[16]);
    for (uint32_t n = 0; n < 8; ++n) {
        const uint32_t filter = regs.peek(ETQF + 4 * n);
        if ((filter & ETQF_ENABLE) && (filter & 0xFFFF) == ethertype) return static_cast<int>(n);
    }
    return -1;
}

void Steering10G::watch_tuple_filters(RegisterFile &regs) {
    for (uint32_t n = 0; n < kTupleFilters; ++n) regs.watch(kTupleControl + 4 * n);
}

bool Steering10G::tuple_filters_steer(const RegisterFile &regs) {
    for (uint32_t n = 0; n < kTupleFilters; ++n) {
        if (regs.peek(kTupleControl + 4 * n) & kTupleSteer) return true;
    }
    return false;
}

// A result of 0 or more is a queue. The two outputs are written only when rss() produces a hash,
// so the caller sets them beforehand.
int Steering10G::steer(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint32_t *rss_type,
                       uint32_t *rss_hash) const {
    if (frame.size() < 14) return -1;
    size_t l3 = 14;
    uint16_t ethertype = be16(&frame[12]);
    if (ethertype == 0x8100 && frame.size() >= 18) {
        ethertype = be16(&frame[16]);
        l3 = 18;
    }
    for (uint32_t n = 0; n < 8; ++n) {
        const uint32_t filter = regs.peek(ETQF + 4 * n);
        if (!(filter & ETQF_ENABLE) || (filter & 0xFFFF) != ethertype) continue;
        if (filter & ETQF_FCOE) {
            const size_t fc = l3 + 14;  // the FC header, behind the FCoE header
            // Without redirection, or with a frame too short for the 24-byte FC header, the search
            // goes on with the next filter.
            if (!(regs.peek(FCRECTL) & 0x1) || frame.size() < fc + 24) continue;
            const bool originator = (frame[fc + 9] & 0x80) == 0;  // F_CTL bit 23: the exchange context
            const bool legacy = second_generation || (!fourth_generation && (regs.peek(FCRECTL) & 0x2));
            // Offset 16 holds OX_ID and 18 RX_ID. The low three bits choose one of eight table
            // registers: exchange 0x0123 uses FCRETA + 12.
            const uint16_t exchange = be16(&frame[fc + (legacy && originator ? 18 : 16)]);
            return static_cast<int>(regs.peek(FCRETA + 4 * (exchange & 7)) & 0x7F);
        }
        const uint32_t queue = regs.peek(ETQS + 4 * n);
        if (queue & ETQS_QUEUE_ENABLE) return static_cast<int>((queue >> 16) & 0x7F);
    }
    // The IP header, past the tags.
    l3 = l3_of(regs, frame, &ethertype);
    const bool ipv4 = ethertype == 0x0800 && frame.size() >= l3 + 20;
    const bool ipv6 = ethertype == 0x86DD && frame.size() >= l3 + 40;
    if (!ipv4 && !ipv6) return -1;
    const uint8_t protocol = ipv4 ? frame[l3 + 9] : frame[l3 + 6];
    const size_t l4 = ipv4 ? l3 + 4 * (frame[l3] & 0xF) : l3 + 40;
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment.
    // Fragments are treated as having no ports, since later ones carry no transport header.
    const bool fragment = ipv4 && (be16(&frame[l3 + 6]) & 0x3FFF) != 0;
    const bool ports = !fragment && frame.size() >= l4 + 4 && (protocol == 6 || protocol == 17 || protocol == 132);
    if (ipv4 && !tuple_filters_off) {
        const uint32_t source = le32(&frame[l3 + 12]), destination = le32(&frame[l3 + 16]);
        // Ports keep their wire byte order, source in the low half: source port 80 reads as 0x5000
        // there.
        const uint32_t frame_ports =
            ports ? uint32_t{frame[l4 + 3]} << 24 | uint32_t{frame[l4 + 2]} << 16 | uint32_t{frame[l4 + 1]} << 8 | frame[l4] : 0;
        const uint32_t kind = protocol == 6 ? 0 : protocol == 17 ? 1 : protocol == 132 ? 2 : 3;
        int best = -1;
        uint32_t best_priority = 0;
        for (uint32_t n = 0; n < kTupleFilters; ++n) {
            const uint32_t control = regs.peek(FTQF + 4 * n);
            if (!(control & kTupleSteer)) continue;
            // A set bit drops one comparison, from bit 0 up: source address, destination address,
            // source port, destination port, protocol. With 0x1F the filter takes every IPv4
            // frame.
            const uint32_t ignore = (control >> 25) & 0x1F;
            if (!(ignore & 0x1) && regs.peek(SAQF + 4 * n) != source) continue;
            if (!(ignore & 0x2) && regs.peek(DAQF + 4 * n) != destination) continue;
            const uint32_t wanted_ports = regs.peek(SDPQF + 4 * n);
            // A filter that compares a port cannot match a frame without ports, even if its port
            // value is 0.
            if (!(ignore & 0x4) && (!ports || (wanted_ports & 0xFFFF) != (frame_ports & 0xFFFF))) continue;
            if (!(ignore & 0x8) && (!ports || (wanted_ports >> 16) != (frame_ports >> 16))) continue;
            if (!(ignore & 0x10) && (control & 0x3) != kind) continue;
            const uint32_t priority = (control >> 2) & 0x7;
            // The comparison is strict, so of equal priorities the lower-numbered filter wins:
            // filters 2 and 5 at priority 3 give filter 2's queue. `best` holds the queue itself.
            if (best < 0 || priority > best_priority) {
                best = static_cast<int>((regs.peek(L34TIMIR + 4 * n) >> 21) & 0x7F);
                best_priority = priority;
            }
        }
        if (best >= 0) return best;
    }
    const uint32_t mrqc = regs.peek(MRQC);
    // The other modes, which share queues out by pool or traffic class, belong to arrange().
    if ((mrqc & 0xF) != 0x1) return -1;
    return rss(regs, frame, rss_type, rss_hash);
}

// Returns the redirection table's entry, 0 to 15, or -1 when the frame is not IP or its hash type
// is not enabled. It parses the frame itself because arrange() calls it without steer().
int Steering10G::rss(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint32_t *rss_type,
                     uint32_t *rss_hash) const {
    if (frame.size() < 14) return -1;
    uint16_t ethertype = 0;
    const size_t l3 = l3_of(regs, frame, &ethertype);
    const bool ipv4 = ethertype == 0x0800 && frame.size() >= l3 + 20;
    const bool ipv6 = ethertype == 0x86DD && frame.size() >= l3 + 40;
    if (!ipv4 && !ipv6) return -1;
    const uint8_t protocol = ipv4 ? frame[l3 + 9] : frame[l3 + 6];
    const size_t l4 = ipv4 ? l3 + 4 * (frame[l3] & 0xF) : l3 + 40;
    const bool fragment = ipv4 && (be16(&frame[l3 + 6]) & 0x3FFF) != 0;
    const bool ports = !fragment && frame.size() >= l4 + 4 && (protocol == 6 || protocol == 17 || protocol == 132);
    const uint32_t mrqc = regs.peek(MRQC);
    std::vector<uint8_t> input;
    const size_t address_bytes = ipv4 ? 4 : 16;
    const size_t source_at = ipv4 ? l3 + 12 : l3 + 8;
    // Source and destination addresses are adjacent, so one copy takes both: 8 bytes for IPv4, 32
    // for IPv6.
    input.assign(frame.begin() + static_cast<long>(source_at),
                 frame.begin() + static_cast<long>(source_at + 2 * address_bytes));
    const bool tcp = protocol == 6 && ports;
    // TCP whose own bit is clear falls back to the address-only hash if that is enabled. UDP and
    // SCTP never add their ports.
    if (tcp && (mrqc & (ipv4 ? 0x10000u : 0x200000u))) {
        input.insert(input.end(), frame.begin() + static_cast<long>(l4), frame.begin() + static_cast<long>(l4 + 4));
        *rss_type = ipv4 ? 1 : 3;
    } else if (mrqc & (ipv4 ? 0x20000u : 0x100000u)) {
        *rss_type = ipv4 ? 2 : 5;
    } else {
        return -1;
    }
    uint8_t key[40];
    for (uint32_t i = 0; i < 10; ++i) {
        const uint32_t word = regs.peek(RSSRK + 4 * i);
        // Each register supplies four key bytes, lowest byte first.
        for (uint32_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    *rss_hash = toeplitz_hash(key, input.data(), input.size());
    const uint32_t entry = *rss_hash & (fourth_generation ? 0x1FF : 0x7F);
    // Four entries share a register. Entry 0x35 is byte 1 of RETA + 0x34; entry 200 is byte 0 of
    // ERETA + 72.
    const uint32_t reg = entry < 128 ? RETA + (entry & 0x7C) : ERETA + 4 * (entry / 4 - 32);
    return static_cast<int>((regs.peek(reg) >> (8 * (entry & 3))) & 0xF);
}

int Steering10G::arrange(const RegisterFile &regs, const std::vector<uint8_t> &frame, unsigned pool,
                         uint32_t *rss_type, uint32_t *rss_hash) const {
    if (frame.size() < 14) return -1;
    // The frame's user priority (untagged: 0) and the traffic class the receive map gives it.
    const unsigned priority = be16(&frame[12]) == 0x8100 && frame.size() >= 16 ? frame[14] >> 5 : 0;
    // Three bits per priority: priority 5 takes bits 17:15.
    const unsigned tc = priority_map_ignored ? 0 : (regs.peek(RTRUP2TC) >> (3 * priority)) & 0x7;
    // Width must be a power of two, as it serves as a mask. A frame that cannot be hashed gets the
    // first queue of its group and a cleared type and hash.
    const auto index = [&](unsigned width) {
        const int entry = rss(regs, frame, rss_type, rss_hash);
        if (entry < 0) {
            *rss_type = *rss_hash = 0;
            return 0u;
        }
        return static_cast<unsigned>(entry) & (width - 1);
    };
    // The masks keep every result within 0 to 127. For mode 0xB, pool 5 with RSS entry 7 gives 10
    // + 1 = queue 11; for mode 0x5, class 6 becomes 2 and its queues start at 64.
    switch (regs.peek(MRQC) & 0xF) {
    case 0x2: return static_cast<int>(16 * tc);                 // 8 traffic classes of 16 queues
    case 0x3: return static_cast<int>(32 * (tc & 3));           // 4 traffic classes of 32
    case 0x4: return static_cast<int>(16 * tc + index(16));     // 8 classes, RSS within each
    case 0x5: return static_cast<int>(32 * (tc & 3) + index(16));  // 4 classes, RSS within each
    case 0x8: return static_cast<int>(2 * (pool & 63));        // 64 pools
    case 0xA: return static_cast<int>(4 * (pool & 31) + index(4));  // 32 pools of four, RSS within each
    case 0xB: return static_cast<int>(2 * (pool & 63) + index(2));  // 64 pools of two, RSS within each
    case 0xC: return static_cast<int>(4 * (pool & 31) + (tc & 3));  // 32 pools of 4 traffic classes
    case 0xD: return static_cast<int>(8 * (pool & 15) + tc);        // 16 pools of 8 traffic classes
    default: return -1;
    }
}

}  // namespace sim
