/*
 * Keeps a table of flow filters that register commands fill, and picks a receive queue for a frame
 * by looking it up there. A write of the control register starts a timed initialisation, and
 * commands are refused until it is done. A command takes its operands from the filter registers,
 * so those must be written before it. steer() lays a frame out as a 56-byte record, hashes it to a
 * bucket and searches the same table, either by signature alone or, in perfect mode, by comparing
 * fields under the programmed masks.
 */
#include "flow_director.h"

#include <algorithm>
#include <initializer_list>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "device.h"

namespace sim {

namespace {

constexpr uint32_t CTRL_SIZE = 0x3, CTRL_DONE = 0x8, CTRL_PERFECT = 0x10;
constexpr uint32_t CMD_COMMAND = 0x3, CMD_VALID = 0x4, CMD_CLEAR = 0x100, CMD_DROP = 0x200, CMD_TUNNEL = 0x800000;
constexpr uint32_t HASH_KEY = 0x3DAD14E2, SIGNATURE_KEY = 0x174D3614;
// A set bit leaves its field out of the comparison, except FM_CLOUD, which switches perfect mode
// to matching tunnels.
constexpr uint32_t FM_VLANID = 0x1, FM_VLANP = 0x2, FM_POOL = 0x4, FM_L4 = 0x8, FM_FLEX = 0x10, FM_CLOUD = 0x40;
constexpr uint32_t INNER_MAC_TUNNEL_TYPE = 0x80000000, IP6M_TUNNEL_TYPE = 0x800;
constexpr size_t RECORD_INNER_MAC = 36, RECORD_TUNNEL_TYPE = 42, RECORD_TUNNEL_ID = 44;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t le32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each set bit n in the key's low half mixes in lo shifted right by n, and each in its high half
// does the same with hi. Key 0x00010002 gives (lo >> 1) ^ hi. Callers keep only the low 13 or 15
// bits.
uint32_t keyed(uint32_t key, uint32_t lo, uint32_t hi) {
    uint32_t hash = 0;
    for (unsigned n = 0; n < 16; ++n) {
        if ((key >> n) & 1) hash ^= lo >> n;
        if ((key >> (n + 16)) & 1) hash ^= hi >> n;
    }
    return hash;
}

// Mirrors the bits within each 16-bit half without swapping the halves: 0x00010002 becomes
// 0x80004000.
uint32_t reverse_halves(uint32_t v) {
    uint32_t out = 0;
    for (unsigned bit = 0; bit < 16; ++bit) {
        if ((v >> bit) & 1) out |= 1u << (15 - bit);
        if ((v >> (16 + bit)) & 1) out |= 1u << (31 - bit);
    }
    return out;
}

// A flow as the driver's 56-byte record lays it out: pool, flow type, VLAN, destination and source addresses,
// cloud fields, ports, flexible word, bucket hash; multi-byte fields in network order.
using Record = std::array<uint8_t, 56>;
std::array<uint32_t, 14> words(const Record &r) {
    std::array<uint32_t, 14> w{};
    for (unsigned i = 0; i < 14; ++i) w[i] = le32(&r[4 * i]);
    return w;
}

// Always passes three values; printf ignores those that the format does not use, so callers fill
// up with 0.
std::string hex_line(const char *format, uint32_t a, uint32_t b, uint32_t c) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

void FlowDirector::install(RegisterFile &regs) {
    regs.add({.offset = FDIRCTRL, .name = "FDIRCTRL", .writable = ~CTRL_DONE,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t) { control_written(file); }});
    // Whether the command bits clear by themselves is settled here, so command_stuck has to be set
    // before install() to keep them standing.
    regs.add({.offset = FDIRCMD, .name = "FDIRCMD", .writable = ~CMD_VALID,
              .self_clearing = command_stuck ? 0u : CMD_COMMAND, .self_clear_ns = COMMAND_NS,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) { command_written(file, before, after); }});
    for (uint32_t offset = FDIRINNERMACL; offset <= FDIRHASH; offset += 4) regs.add({.offset = offset, .name = "fdir filter", .writable = 0xFFFFFFFF});
    for (uint32_t offset : {0xEE38u, FDIRDIP4M, FDIRSIP4M, FDIRTCPM, FDIRUDPM, 0xEE68u, 0xEE6Cu, FDIRM, FDIRIP6M, FDIRSCTPM})
        regs.add({.offset = offset, .name = "fdir mask", .writable = 0xFFFFFFFF});
    for (uint32_t offset = FDIRUSTAT; offset <= 0xEE5C; offset += 4)
        regs.add({.offset = offset, .name = "fdir statistics", .clear_on_read = 0xFFFFFFFF});
}

void FlowDirector::control_written(RegisterFile &file) {
    file.clear_bits(FDIRCTRL, CTRL_DONE);
    // Each control write makes earlier timers stale. If a second write comes before the first
    // timer fires, that timer finds a newer generation and leaves the done bit clear, so done
    // appears INIT_NS after the last write. The filters already in the table stay.
    const uint64_t generation = ++init_generation_;
    log_.push_back(hex_line("fdir init 0x%x", file.peek(FDIRCTRL), 0, 0));
    if (init_stuck) return;
    file.clock().schedule_in(INIT_NS, [this, &file, generation] {
        if (generation == init_generation_) file.set_bits(FDIRCTRL, CTRL_DONE);
    });
}

void FlowDirector::count(RegisterFile &file, uint32_t offset, uint32_t amount) {
    if (uint32_t *value = file.stored_value(offset)) *value += amount;
}

void FlowDirector::command_written(RegisterFile &file, uint32_t before, uint32_t after) {
    // Acts only when the bit goes from 0 to 1, so leaving it set does not empty the table again.
    // It comes before the checks below and so works during initialisation too; a command in the
    // same write then sees an empty table.
    if ((after & CMD_CLEAR) && !(before & CMD_CLEAR)) {
        filters_.clear();
        log_.push_back("fdir table cleared");
    }
    const uint32_t command = after & CMD_COMMAND;
    if (command == 0 || command_stuck) return;
    if (!(file.peek(FDIRCTRL) & CTRL_DONE)) {
        log_.push_back("violation fdir command while the table initialises");
        return;
    }
    const bool perfect = (file.peek(FDIRCTRL) & CTRL_PERFECT) != 0;
    const uint32_t hash = file.peek(FDIRHASH);
    // Perfect mode uses a 13-bit bucket and a 16-bit id, signature mode 15 bits for each. In
    // perfect mode, hash 0x00051234 is bucket 0x1234 with id 5.
    const uint32_t bucket = hash & (perfect ? 0x1FFF : 0x7FFF), id = (hash >> 16) & (perfect ? 0xFFFF : 0x7FFF);
    auto found = filters_.end();
    // Bucket and id together identify a filter. An add replaces a matching entry instead of
    // appending, so at most one can be found.
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
        if (it->bucket == bucket && it->id == id) found = it;
    }
    switch (command) {
    case 1: {
        // A command of 0x00030041 adds a filter for queue 3 with flow type 2, which is TCP over
        // IPv4. The tunnel bit becomes bit 4 of the flow type, as steer() sets it for cloud
        // records.
        Filter filter{.bucket = bucket, .id = id, .queue = (after >> 16) & 0x7F, .pool = (after >> 24) & 0x3F,
                      .flow_type = ((after >> 5) & 0xF) | ((after & CMD_TUNNEL) ? 0x10 : 0),
                      .drop = (after & CMD_DROP) != 0, .source = file.peek(FDIRIPSA),
                      .destination = file.peek(FDIRIPDA), .ports = file.peek(FDIRPORT), .vlan_flex = file.peek(FDIRVLAN),
                      .inner_mac_low = file.peek(FDIRINNERMACL), .inner_mac_high = file.peek(FDIRINNERMACH),
                      .tunnel_id = file.peek(FDIRTNIVNI)};
        if (found != filters_.end()) *found = filter;
        else filters_.push_back(filter);
        // Adds are counted in the low half of this register and removals from bit 16 up. Replacing
        // a filter counts as an add as well.
        count(file, FDIRUSTAT, 1);
        log_.push_back(hex_line("fdir add bucket 0x%x id 0x%x queue %u", bucket, id, filter.queue));
        break;
    }
    case 2:
        if (found == filters_.end()) {
            count(file, FDIRFSTAT, 1u << 8);
            log_.push_back(hex_line("fdir remove bucket 0x%x id 0x%x: no such filter", bucket, id, 0));
            break;
        }
        filters_.erase(found);
        count(file, FDIRUSTAT, 1u << 16);
        log_.push_back(hex_line("fdir remove bucket 0x%x id 0x%x", bucket, id, 0));
        break;
    default:
        // Command 3 is a query: the valid bit tells whether the bucket and id are in the table,
        // and the table does not change.
        if (found != filters_.end()) file.set_bits(FDIRCMD, CMD_VALID);
        else file.clear_bits(FDIRCMD, CMD_VALID);
        break;
    }
}

int FlowDirector::steer(RegisterFile &regs, const uint8_t *frame, size_t length, unsigned pool,
                        const offload::Tunnel &tunnel) {
    const uint32_t ctrl = regs.peek(FDIRCTRL);
    // Frames turned away here, or below for lack of a tunnel or an IP header, count as neither a
    // match nor a miss.
    if (!(ctrl & CTRL_SIZE) || !(ctrl & CTRL_DONE) || length < 14) return NO_FILTER;
    // Cloud mode looks up tunnels alone.
    const bool cloud = (ctrl & CTRL_PERFECT) && (regs.peek(FDIRM) & FM_CLOUD);
    if (cloud && (tunnel.kind == offload::Tunnel::Kind::None || tunnel.inner + 14 > length)) return NO_FILTER;
    size_t l3 = 14;
    uint16_t vlan = 0;
    uint16_t ethertype = be16(frame + 12);
    // Skips one VLAN tag, which moves the IP header from byte 14 to byte 18.
    if (ethertype == 0x8100 && length >= 18) {
        vlan = be16(frame + 14);
        ethertype = be16(frame + 16);
        l3 = 18;
    }
    // The length checks cover the fixed IP header, so the protocol and address reads below stay
    // inside the frame.
    const bool ipv4 = ethertype == 0x0800 && length >= l3 + 20, ipv6 = ethertype == 0x86DD && length >= l3 + 40;
    if (!ipv4 && !ipv6) return NO_FILTER;
    const uint8_t protocol = frame[l3 + (ipv4 ? 9 : 6)];
    const size_t l4 = ipv4 ? l3 + 4 * (frame[l3] & 0xF) : l3 + 40;
    // Tests the more-fragments flag and the fragment offset but not the don't-fragment flag. Any
    // fragment, the first included, is treated as having no ports.
    const bool fragment = ipv4 && (be16(frame + l3 + 6) & 0x3FFF) != 0;
    uint8_t flow_type = 0;
    if (protocol == 6) flow_type = 2;
    else if (protocol == 17) flow_type = 1;
    else if (protocol == 132) flow_type = 3;
    const bool ports = flow_type != 0 && !fragment && length >= l4 + 4;
    // The control register gives the flexible word's place in units of two bytes: a value of 6
    // picks byte 12, the Ethernet type of an untagged frame.
    const size_t flex_at = 2 * ((ctrl >> 16) & 0x1F);

    Record record{};
    record[1] = static_cast<uint8_t>(flow_type | (ipv6 ? 0x4 : 0));
    record[2] = static_cast<uint8_t>(vlan >> 8);
    record[3] = static_cast<uint8_t>(vlan);
    if (ipv4) {
        std::memcpy(&record[4], frame + l3 + 16, 4);   // destination address
        std::memcpy(&record[20], frame + l3 + 12, 4);  // source address
    } else {
        std::memcpy(&record[4], frame + l3 + 24, 16);
        std::memcpy(&record[20], frame + l3 + 8, 16);
    }
    if (ports) std::memcpy(&record[48], frame + l4, 4);
    // A flexible word that would run past the frame's end stays 0 in the record.
    if (flex_at + 2 <= length) std::memcpy(&record[52], frame + flex_at, 2);
    if (cloud) {
        // The inner headers' flow type with the tunnel bit, the inner destination address, the tunnel's type and id.
        const offload::Headers inner = offload::parse(Frame(frame + tunnel.inner, frame + length));
        uint8_t inner_type = 0;
        if (inner.kind == offload::L4::Tcp) inner_type = 2;
        else if (inner.kind == offload::L4::Udp) inner_type = 1;
        else if (inner.kind == offload::L4::Sctp) inner_type = 3;
        record[1] = static_cast<uint8_t>(0x10 | inner_type | (inner.ipv6 ? 0x4 : 0));
        // The outer addresses and ports must not reach the hash or the comparison. As they are now
        // 0, a cloud filter matches only if its own addresses and ports are 0 wherever the masks
        // compare them.
        std::fill(record.begin() + 4, record.begin() + RECORD_INNER_MAC, uint8_t{0});  // no addresses or ports
        std::fill(record.begin() + 48, record.begin() + 52, uint8_t{0});
        std::memcpy(&record[RECORD_INNER_MAC], frame + tunnel.inner, 6);
        record[RECORD_TUNNEL_TYPE + 1] = tunnel.kind == offload::Tunnel::Kind::Nvgre ? 1 : 0;
        if (tunnel.id != 0 && tunnel.id + 4 <= length) std::memcpy(&record[RECORD_TUNNEL_ID], frame + tunnel.id, 4);
    }

    const bool perfect = (ctrl & CTRL_PERFECT) != 0;
    const Filter *hit = nullptr;
    // Ends with no hit and so counts as a miss, unlike the early returns above.
    if (perfect && ipv6 && !cloud) {
        // Perfect filters compare IPv4 addresses only: an IPv6 flow finds none.
    } else if (!perfect) {
        // The signature of the flow with pool and VLAN left out.
        Record r = record;
        r[0] = r[2] = r[3] = 0;
        const std::array<uint32_t, 14> w = words(r);
        uint32_t common = 0;
        // The words after the first are folded together by XOR, so the addresses, ports and
        // flexible word all influence both hashes.
        for (unsigned i = 1; i < 14; ++i) common ^= w[i];
        // The swaps turn the words into network order values. For TCP over IPv4 the first word
        // becomes 0x00020000, so hi is c ^ 0x00020002 and lo is the rotated c ^ 0x00020000.
        const uint32_t in = __builtin_bswap32(w[0]), c = __builtin_bswap32(common);
        const uint32_t hi = c ^ in ^ (in >> 16), lo = std::rotl(c, 16) ^ in ^ (in << 16);
        const uint32_t bucket = keyed(HASH_KEY, lo, hi) & 0x7FFF, signature = keyed(SIGNATURE_KEY, lo, hi) & 0x7FFF;
        // No field is compared here: two flows with equal bucket and signature are steered by the
        // same filter.
        for (const Filter &f : filters_) {
            if (f.bucket == bucket && f.id == signature) hit = &f;
        }
    } else {
        // The flow under the programmed masks, hashed to its bucket, then compared field by field.
        const uint32_t fm = regs.peek(FDIRM);
        // The mask registers hold each port's bits mirrored, and a set bit means ignore. After
        // inverting and mirroring, a set bit means compare: register value 0x80000000 gives
        // 0xFFFEFFFF, which ignores the lowest bit of the destination port.
        const uint32_t port_mask = reverse_halves(~regs.peek(flow_type == 1 ? FDIRUDPM : FDIRTCPM));
        const uint32_t source_mask = ~regs.peek(FDIRSIP4M), destination_mask = ~regs.peek(FDIRDIP4M);
        // With neither VLAN bit set, the priority and the 12-bit id are compared, but not bit 12
        // of the tag between them. FM_VLANP drops the priority, FM_VLANID the id, and both
        // together the whole tag.
        uint16_t vlan_mask = 0xEFFF;
        if ((fm & (FM_VLANID | FM_VLANP)) == (FM_VLANID | FM_VLANP)) vlan_mask = 0;
        else if (fm & FM_VLANP) vlan_mask = 0x0FFF;
        else if (fm & FM_VLANID) vlan_mask = 0xE000;
        const uint8_t type_mask = (fm & FM_L4) ? 0x4 : 0x7;
        const uint16_t flex_mask = (fm & FM_FLEX) ? 0 : 0xFFFF;
        Record mask;
        mask.fill(0xFF);
        mask[0] = (fm & FM_POOL) ? 0 : 0x7F;
        mask[1] = type_mask;
        mask[2] = static_cast<uint8_t>(vlan_mask >> 8);
        mask[3] = static_cast<uint8_t>(vlan_mask);
        std::memcpy(&mask[4], &destination_mask, 4);
        std::memcpy(&mask[20], &source_mask, 4);
        // The low half of port_mask belongs to the source port, which comes first in the record.
        // Each half is stored high byte first to line up with the ports copied from the frame.
        mask[48] = static_cast<uint8_t>(port_mask >> 8);
        mask[49] = static_cast<uint8_t>(port_mask);
        mask[50] = static_cast<uint8_t>(port_mask >> 24);
        mask[51] = static_cast<uint8_t>(port_mask >> 16);
        std::memcpy(&mask[52], &flex_mask, 2);
        mask[54] = mask[55] = 0;
        const uint32_t ip6m = regs.peek(FDIRIP6M);
        if (cloud) {
            // Bits 4 to 9 each drop one byte of the inner address, beginning with its first. Bits
            // 15 down to 12 do the same for the tunnel id, so 0x1000 drops only the id's last
            // byte.
            for (unsigned k = 0; k < 6; ++k) mask[RECORD_INNER_MAC + k] = ((ip6m >> (4 + k)) & 1) ? 0 : 0xFF;
            mask[RECORD_TUNNEL_TYPE] = mask[RECORD_TUNNEL_TYPE + 1] = (ip6m & IP6M_TUNNEL_TYPE) ? 0 : 0xFF;
            for (unsigned k = 0; k < 4; ++k) mask[RECORD_TUNNEL_ID + k] = ((ip6m >> (15 - k)) & 1) ? 0 : 0xFF;
        }
        Record r = record;
        r[0] = static_cast<uint8_t>(pool);
        // Masking comes before hashing, so frames that differ only in ignored bits reach the same
        // bucket. A filter is found only if the bucket written with it was computed under these
        // same masks.
        for (size_t i = 0; i < r.size(); ++i) r[i] &= mask[i];
        const std::array<uint32_t, 14> w = words(r);
        uint32_t common = 0;
        for (unsigned i = 1; i < 14; ++i) common ^= w[i];
        const uint32_t flow = __builtin_bswap32(w[0]), hi_dword = __builtin_bswap32(common);
        // The first word enters both halves. Pool 0, TCP over IPv4 and VLAN 5 make flow
        // 0x00020005, so hi is hi_dword ^ 0x00020007 and lo is the rotated hi_dword ^ 0x00070005.
        const uint32_t hi = flow ^ (flow >> 16) ^ hi_dword, lo = flow ^ (flow << 16) ^ std::rotl(hi_dword, 16);
        const uint32_t bucket = keyed(HASH_KEY, lo, hi) & 0x1FFF;
        const uint32_t source = le32(&record[20]), destination = le32(&record[4]);
        // The destination port goes in the high half, as in the filter's port register: source
        // 8080 and destination 80 give 0x00501F90.
        const uint32_t frame_ports = uint32_t{be16(&record[50])} << 16 | be16(&record[48]);
        const uint16_t flex = le16(&record[52]);
        // Cloud mode: the filter's inner address, tunnel type and id in the record's layout, under the mask.
        auto cloud_differs = [&](const Filter &f) {
            if (!cloud) return false;
            // These 12 bytes follow the record from RECORD_INNER_MAC on: six of address, two of
            // tunnel type, four of id. One index then serves the filter, the record and the mask.
            uint8_t want[12] = {};
            std::memcpy(&want[0], &f.inner_mac_low, 4);
            want[4] = static_cast<uint8_t>(f.inner_mac_high);
            want[5] = static_cast<uint8_t>(f.inner_mac_high >> 8);
            want[7] = (f.inner_mac_high & INNER_MAC_TUNNEL_TYPE) ? 1 : 0;
            std::memcpy(&want[8], &f.tunnel_id, 4);
            for (size_t k = 0; k < 12; ++k) {
                if ((want[k] ^ record[RECORD_INNER_MAC + k]) & mask[RECORD_INNER_MAC + k]) return true;
            }
            return false;
        };
        // The bucket only narrows the search; each field must also agree in the bits its mask
        // keeps. The loop does not stop at a match, so when several filters fit, the one latest in
        // the table wins.
        for (const Filter &f : filters_) {
            if (f.bucket != bucket) continue;
            if (cloud_differs(f)) continue;
            if ((f.source ^ source) & source_mask) continue;
            if ((f.destination ^ destination) & destination_mask) continue;
            if ((f.ports ^ frame_ports) & port_mask) continue;
            if ((f.flow_type ^ record[1]) & type_mask) continue;
            if (((f.vlan_flex >> 16) ^ flex) & flex_mask) continue;
            if (((f.vlan_flex & 0xFFFF) ^ vlan) & vlan_mask) continue;
            // The pool is checked against the argument because record[0] was left 0; only the
            // hashed copy received it.
            if (!(fm & FM_POOL) && f.pool != (pool & 0x3F)) continue;
            hit = &f;
        }
    }
    if (hit == nullptr) {
        count(regs, FDIRMISS, 1);
        return NO_FILTER;
    }
    count(regs, FDIRMATCH, 1);
    // A drop filter sends its frames to the drop queue of the control register, a queue the driver leaves off.
    return static_cast<int>(hit->drop ? (ctrl >> 8) & 0x7F : hit->queue);
}

}  // namespace sim
