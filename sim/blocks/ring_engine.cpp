#include "ring_engine.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "device.h"
#include "pci.h"
#include "ring_offload.h"  // ---- checksum offloads

namespace sim {

namespace {

// The headers an advanced (or 40 Gb) context gives: the IP header after the MAC header, or with `inner` after a
// tunnel's outer IP header and tunnel headers too; the layer 4 header the context's IP length further.
template <class Context>
offload::Headers context_headers(const Context &c, bool inner) {
    offload::Headers h;
    h.l3 = c.mac_length + (inner ? c.tunnel.outer_ip_length + c.tunnel.length : 0);
    h.l4 = h.l3 + c.ip_length;
    h.ipv4 = c.ipv4;
    h.ipv6 = !c.ipv4;
    h.kind = static_cast<offload::L4>(c.l4_type & 3);
    return h;
}

constexpr uint32_t RCTL_EN = 0x2, RCTL_SBP = 0x4, RCTL_UPE = 0x8, RCTL_MPE = 0x10, RCTL_LPE = 0x20,
                   RCTL_LBM = 0xC0, RCTL_LBM_MAC = 0x40, RCTL_BAM = 0x8000, RCTL_VFE = 0x40000,
                   RCTL_BSEX = 0x2000000, RCTL_SECRC = 0x4000000;
constexpr uint32_t CTRL_VME = 0x40000000;
constexpr uint32_t RXCSUM_IPOFLD = 0x100, RXCSUM_TUOFLD = 0x200, RXCSUM_IPV6OFL = 0x400, RXCSUM_PCSD = 0x2000;
// ---- checksum offloads: the SCTP CRC check (RXCSUM bit 11); a legacy descriptor's checksum insertion (command
// bit 26); an advanced data descriptor's time-stamp request (dword 2 bit 19); the advanced write-back's error bits
// (dword 2: 24 CRC, 29 TCP/UDP/SCTP, 30 IPv4 header).
constexpr uint32_t RXCSUM_CRCOFL = 0x800;
constexpr uint32_t CMD_LEGACY_IC = 0x04000000, CMD_ADV_TSTAMP = 0x00080000;
constexpr uint32_t ADV_ERROR_CRC = 1u << 24;
constexpr uint32_t RX_SECURITY_PROCESSED = 1u << 17;  // ---- 10 Gb security
// ---- end of checksum offloads
constexpr uint32_t RAH_AV = 0x80000000;
// Transmit command bits (dword 2 bits 31:24).
constexpr uint32_t CMD_EOP = 0x01000000, CMD_IFCS = 0x02000000, CMD_RS = 0x08000000, CMD_VLE = 0x40000000;
constexpr uint32_t CMD_EXT_TSE = 0x04000000, CMD_ADV_TSE = 0x80000000;
// ---- FCoE transmit CRC: the advanced context's FCoE bit, the data descriptor's check-context bit (dword 3) and
// the end-of-frame delimiters by code.
constexpr uint32_t CONTEXT_FCOE = 0x8000, OPTIONS_CHECK_CONTEXT = 0x80;
constexpr uint8_t FC_EOF[4] = {0x41, 0x42, 0x49, 0x50};
constexpr size_t MAX_FRAME = 1518, MAX_VLAN_FRAME = 1522;  // without and with a VLAN tag, FCS included

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);  // one store
    } else {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The layer-3 and layer-4 headers of a frame (after the MAC header, VLAN tag skipped).
struct Parsed {
    size_t l3 = 0, l4 = 0;
    bool ipv4 = false, ipv6 = false;
    uint8_t protocol = 0;
    uint16_t ethertype = 0;
};
Parsed parse(const Frame &frame) {
    Parsed p;
    if (frame.size() < 14) return p;
    size_t offset = 12;
    p.ethertype = be16(&frame[offset]);
    if (p.ethertype == 0x8100 && frame.size() >= 18) {
        offset += 4;
        p.ethertype = be16(&frame[offset]);
    }
    p.l3 = offset + 2;
    if (p.ethertype == 0x0800 && frame.size() >= p.l3 + 20) {
        p.ipv4 = true;
        p.protocol = frame[p.l3 + 9];
        p.l4 = p.l3 + 4 * (frame[p.l3] & 0xF);
    } else if (p.ethertype == 0x86DD && frame.size() >= p.l3 + 40) {
        p.ipv6 = true;
        p.protocol = frame[p.l3 + 6];
        p.l4 = p.l3 + 40;
    }
    return p;
}

}  // namespace

namespace {

// The reflected CRC-32 tables for sixteen bytes at a time: row 0 is the byte-wise table, row k a byte followed
// by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 16> kCrcTables = [] {
    std::array<std::array<uint32_t, 256>, 16> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t row = 1; row < 16; ++row) {
        for (uint32_t i = 0; i < 256; ++i) t[row][i] = t[0][t[row - 1][i] & 0xFF] ^ (t[row - 1][i] >> 8);
    }
    return t;
}();

// The table lookups of the four bytes of `word` that lie `after` bytes before the end of a block.
inline uint32_t crc_word(uint32_t word, size_t after) {
    const auto &t = kCrcTables;
    return t[after + 3][word & 0xFF] ^ t[after + 2][(word >> 8) & 0xFF] ^ t[after + 1][(word >> 16) & 0xFF] ^
           t[after][word >> 24];
}

#if defined(__x86_64__)
// x folded over 128 bits by the constants k (x^(d+64) and x^d mod P for a distance of d bits) onto `next`.
[[gnu::target("pclmul,sse4.1")]] inline __m128i crc_fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i crc_load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Whole 16-byte blocks (at least four of them) folded by carry-less multiplication, for a processor that
// multiplies so: the CRC register after `length` bytes from `crc`. The constants are x^k mod P of the
// reflected polynomial for the fold distances of 512 and 128 bits, the last 64 bits, then P and the Barrett
// constant for the last 32.
[[gnu::target("pclmul,sse4.1")]] uint32_t crc_folded(const uint8_t *data, size_t length, uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(crc_load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = crc_load(data + 16), x3 = crc_load(data + 32), x4 = crc_load(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x1 = crc_fold(x1, k1k2, crc_load(data));
        x2 = crc_fold(x2, k1k2, crc_load(data + 16));
        x3 = crc_fold(x3, k1k2, crc_load(data + 32));
        x4 = crc_fold(x4, k1k2, crc_load(data + 48));
    }
    x1 = crc_fold(crc_fold(crc_fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
    for (; length >= 16; data += 16, length -= 16) x1 = crc_fold(x1, k3k4, crc_load(data));
    // 128 bits to 64, then the Barrett reduction to 32.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, q), 1));
}

const bool kFoldCrc = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

}  // namespace

uint32_t ethernet_crc(const uint8_t *data, size_t length) {
    const auto &t = kCrcTables;
    uint32_t crc = 0xFFFFFFFF;
    size_t i = 0;
#if defined(__x86_64__)
    if (length >= 64 && kFoldCrc) {
        i = length & ~size_t{15};
        crc = crc_folded(data, i, crc);
    }
#endif
    for (; i + 16 <= length; i += 16) {
        crc = crc_word(le32(data + i) ^ crc, 12) ^ crc_word(le32(data + i + 4), 8) ^ crc_word(le32(data + i + 8), 4) ^
              crc_word(le32(data + i + 12), 0);
    }
    if (i + 8 <= length) {
        crc = crc_word(le32(data + i) ^ crc, 4) ^ crc_word(le32(data + i + 4), 0);
        i += 8;
    }
    for (; i < length; ++i) crc = t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void append_fcs(Frame &frame) {
    const size_t length = frame.size();
    const uint32_t crc = ethernet_crc(frame.data(), length);
    frame.resize(length + 4);
    put32(&frame[length], crc);
}

bool fcs_good(const Frame &frame) {
    if (frame.size() < 4) return false;
    return ethernet_crc(frame.data(), frame.size() - 4) == le32(&frame[frame.size() - 4]);
}

uint32_t toeplitz_hash(const uint8_t *key, const uint8_t *input, size_t length) {
    uint32_t result = 0;
    uint32_t window = static_cast<uint32_t>(key[0]) << 24 | key[1] << 16 | key[2] << 8 | key[3];
    size_t next_bit = 32;  // the key bit that enters the window next
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if (input[i] & (1u << bit)) result ^= window;
            const size_t byte = next_bit / 8;
            const uint32_t in = byte < 40 ? (key[byte] >> (7 - next_bit % 8)) & 1 : 0;
            window = window << 1 | in;
            ++next_bit;
        }
    }
    return result;
}

uint32_t internet_sum(const uint8_t *data, size_t length, uint32_t sum) {
    // The words are added as the machine reads them, eight bytes at a time, and the folded sum is swapped back on
    // a little-endian machine: a one's complement sum of byte-swapped words is the byte-swapped sum. That part is
    // the same modulo 0xFFFF as the big-endian words' own sum and 0 only when every byte is, so the fold below
    // gives what adding the words one by one gives.
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        wide += (word & 0xFFFFFFFF) + (word >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        wide += word;
    }
    if (i < length) {
        const uint8_t last[2] = {data[i], 0};  // an odd last byte is the high byte of a word
        uint16_t word;
        std::memcpy(&word, last, 2);
        wide += word;
    }
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
    if constexpr (std::endian::native == std::endian::little) wide = (wide & 0xFF) << 8 | wide >> 8;
    sum += static_cast<uint32_t>(wide);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

RingEngine::RingEngine(QueueMap map, Formats formats, Registers registers, Hooks hooks, Faults faults,
                       std::vector<std::string> &log)
    : map_(std::move(map)), formats_(formats), reg_(std::move(registers)), hooks_(std::move(hooks)),
      faults_(faults), log_(log), tx_(map_.queues), tx_heads_(map_.queues), rx_heads_(map_.queues) {}

void RingEngine::install(RegisterFile &regs) {
    regs_ = &regs;
    ethertype_values_.clear();  // found in this file on the first frame, as the receive addresses
    ethertype_registers_seen_ = 0;
    address_values_.clear();
    address_registers_seen_ = 0;
    for (const Registers::Storage &block : reg_.storage) {
        for (unsigned i = 0; i < block.count; ++i) {
            const uint32_t offset = block.offset + 4 * i;
            regs.add({.offset = offset, .name = "STORE" + hex(offset), .reset = block.reset, .writable = 0xFFFFFFFF});
        }
    }
    for (uint32_t counter : {reg_.tpt, reg_.tpr, reg_.crcerrs, reg_.algnerrc, reg_.mpc})
        if (counter != 0) regs.add({.offset = counter, .name = "COUNTER" + hex(counter), .clear_on_read = 0xFFFFFFFF});
    if (map_.ring) {
        // Rings from queue contexts: only the tails are the engine's registers.
        for (unsigned q = 0; q < map_.queues; ++q)
            for (const bool transmit : {true, false}) {
                const uint64_t key = uint64_t{q} | uint64_t(transmit) << 63;
                regs.add({.offset = map_.tail_at(transmit, q),
                          .name = std::string(transmit ? "T" : "R") + "Q" + std::to_string(q) + ".TAIL",
                          .writable = 0x1FFF,
                          .on_write = [this, key](RegisterFile &, uint32_t before, uint32_t after) {
                              ring_register_written((key >> 63) != 0, static_cast<unsigned>(key & 0xFFFFFFFF),
                                                    map_.tail, before, after);
                          }});
            }
        return;
    }
    for (unsigned q = 0; q < map_.queues; ++q) {
        for (int transmit = 0; transmit < 2; ++transmit) {
            const uint32_t base = transmit ? map_.tx_base(q) : map_.rx_base(q);
            const std::string prefix = std::string(transmit ? "T" : "R") + "Q" + std::to_string(q) + ".";
            // The queue, direction and offset packed beside `this`: the hook fits std::function's own storage,
            // so a register write that copies it allocates nothing.
            auto watched = [this, transmit, q](uint32_t offset) {
                const uint64_t key = uint64_t{offset} | uint64_t{q} << 32 | uint64_t(transmit != 0) << 63;
                return [this, key](RegisterFile &, uint32_t before, uint32_t after) {
                    ring_register_written((key >> 63) != 0, static_cast<unsigned>((key >> 32) & 0x7FFFFFFF),
                                          static_cast<uint32_t>(key), before, after);
                };
            };
            regs.add({.offset = base + map_.base_low, .name = prefix + "BAL", .writable = 0xFFFFFF80,
                      .on_write = watched(map_.base_low)});
            regs.add({.offset = base + map_.base_high, .name = prefix + "BAH", .writable = 0xFFFFFFFF,
                      .on_write = watched(map_.base_high)});
            regs.add({.offset = base + map_.length, .name = prefix + "LEN", .writable = 0xFFFFFFFF,
                      .on_write = watched(map_.length)});
            regs.add({.offset = base + map_.head, .name = prefix + "H", .writable = 0xFFFF});
            regs.add({.offset = base + map_.tail, .name = prefix + "T", .writable = 0xFFFF,
                      .on_write = watched(map_.tail)});
            regs.add({.offset = base + map_.control, .name = prefix + "CTL", .writable = 0xFFFFFFFF});
            if (transmit) {
                regs.add({.offset = base + map_.head_wb_low, .name = prefix + "WBAL", .writable = 0xFFFFFFFF});
                regs.add({.offset = base + map_.head_wb_high, .name = prefix + "WBAH", .writable = 0xFFFFFFFF});
            } else if (!map_.rx_extended) {
                regs.add({.offset = srrctl_offset(q), .name = prefix + "SRRCTL", .reset = map_.srrctl_reset,
                          .writable = 0xFFFFFFFF});
            }
        }
    }
    // Taken once every queue's registers are in: queues may share a block.
    tx_registers_.assign(map_.queues, {});
    rx_registers_.assign(map_.queues, {});
    for (unsigned q = 0; q < map_.queues; ++q) {
        for (const bool transmit : {true, false}) {
            const uint32_t base = transmit ? map_.tx_base(q) : map_.rx_base(q);
            QueueRegisters &r = (transmit ? tx_registers_ : rx_registers_)[q];
            r.base_low = regs.stored_value(base + map_.base_low);
            r.base_high = regs.stored_value(base + map_.base_high);
            r.length = regs.stored_value(base + map_.length);
            r.head = regs.stored_value(base + map_.head);
            r.tail = regs.stored_value(base + map_.tail);
            r.control = regs.stored_value(base + map_.control);
            if (transmit) {
                r.head_wb_low = regs.stored_value(base + map_.head_wb_low);
                r.head_wb_high = regs.stored_value(base + map_.head_wb_high);
            } else if (!map_.rx_extended) {
                r.srrctl = regs.stored_value(srrctl_offset(q));
            }
        }
    }
}

uint32_t RingEngine::srrctl_offset(unsigned queue) const {
    return map_.srrctl_at ? map_.srrctl_at(queue) : map_.rx_base(queue) + map_.srrctl;
}

void RingEngine::violation(const std::string &text) { log_.push_back("violation " + text); }

inline void RingEngine::count(uint32_t offset) {
    if (offset == 0) return;
    if (uint32_t *value = regs_->stored_value(offset)) ++*value;
}

void RingEngine::start(bool transmit, unsigned queue, uint32_t head) {
    (transmit ? tx_heads_ : rx_heads_).at(queue) = head;
    if (transmit) {
        tx_.at(queue) = TxQueue{};
        if (map_.head_at) regs_->poke(map_.head_at(true, queue), head);
    }
}

void RingEngine::event(FrameEvent::Kind kind, size_t length, unsigned queue, const uint8_t *data, size_t wire_length,
                       bool stamp_requested) {
    const FrameEvent e{kind, length, queue, data, wire_length, stamp_requested};
    for (const FrameCallback &callback : callbacks_) callback(e);
}

// ---- traffic
void RingEngine::fetched(bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor) {
    for (const FetchCallback &callback : fetch_callbacks_) callback(transmit, queue, index, descriptor);
}
// ---- end of traffic

inline uint8_t *RingEngine::dma(uint64_t address, size_t length, const char *what) {
    auto *bytes = static_cast<uint8_t *>(dma_memory(address, length));
    if (bytes == nullptr) [[unlikely]] outside_dma(address, length, what);
    return bytes;
}

void RingEngine::outside_dma(uint64_t address, size_t length, const char *what) {
    violation(std::string(what) + " at " + hex(address) + " (" + std::to_string(length) + " bytes) outside DMA memory");
}

void RingEngine::ring_register_written(bool transmit, unsigned queue, uint32_t offset, uint32_t before,
                                       uint32_t after) {
    if (map_.ring) {
        // A stopped queue's tail is only a register; a running one's must lie in its ring.
        const std::optional<QueueMap::Ring> ring = map_.ring(transmit, queue);
        if (!ring) return;
        if (after >= ring->count) return tail_past_ring(transmit, queue, after, ring->count);
        if (transmit) this->transmit(queue);
        return;
    }
    // Asked only where a rule needs it (it only looks at registers).
    auto running = [&] {
        return queue_runs(transmit, queue) && (transmit ? transmit_enabled() : (rctl() & RCTL_EN) != 0);
    };
    if (offset == map_.tail) {
        // A stopped queue's tail is only a register (a register test walks patterns through it); it must lie in the
        // ring once the queue can fetch.
        const uint32_t count = *queue_registers(transmit, queue).length / 16;
        if (count != 0 && after >= count && running()) return tail_past_ring(transmit, queue, after, count);
        if (transmit && hooks_.tx_kick) {
            hooks_.tx_kick(queue);  // ---- transmit scheduler
            return;
        }
        if (transmit) this->transmit(queue);
        return;
    }
    if (before != after || (offset == map_.length && after % 128 != 0))
        ring_register_changed(transmit, queue, offset, before, after, running());
}

void RingEngine::tail_past_ring(bool transmit, unsigned queue, uint32_t tail, uint32_t count) {
    violation("tail " + std::to_string(tail) + " past the ring of " + (transmit ? "transmit" : "receive") + " queue " +
              std::to_string(queue) + " (" + std::to_string(count) + " descriptors)");
}

void RingEngine::ring_register_changed(bool transmit, unsigned queue, uint32_t offset, uint32_t before,
                                       uint32_t after, bool running) {
    auto which = [&] { return std::string(transmit ? "transmit" : "receive") + " queue " + std::to_string(queue); };
    if (offset == map_.length && after % 128 != 0)
        violation("ring length " + hex(after) + " of " + which() + " is not a multiple of 128");
    if (before != after && running)
        violation("ring register " + hex((transmit ? map_.tx_base(queue) : map_.rx_base(queue)) + offset) + " of " +
                  which() + " changed while the queue runs");
}

// ---- Transmit -------------------------------------------------------------------------------------------------------

void RingEngine::transmit(unsigned queue) {
    if (faults_.tx_stall || busy_) return;
    if (map_.ring) {
        if (const std::optional<QueueMap::Ring> ring = map_.ring(true, queue)) transmit_forty_gb(queue, *ring);
        return;
    }
    if (!queue_runs(true, queue) || !transmit_enabled()) return;
    const QueueRegisters &r = queue_registers(true, queue);
    const uint32_t count = *r.length / 16;
    if (count == 0) return;
    const uint64_t ring = r.ring();
    uint32_t head = *r.head % count;
    const uint32_t tail = *r.tail;
    if (tail >= count) return;  // a tail left past the ring while stopped: nothing to fetch up to
    TxQueue &tx = tx_[queue];
    busy_ = true;
    while (head != tail) {
        uint8_t *d = dma(ring + 16ull * head, 16, "transmit descriptor");
        if (d == nullptr) break;
        fetched(true, queue, head, d);  // ---- traffic
        const uint32_t flip = formats_.complemented ? 0xFFFFFFFF : 0;
        const uint32_t d0 = le32(d) ^ flip, d1 = le32(d + 4) ^ flip, d2 = le32(d + 8) ^ flip, d3 = le32(d + 12) ^ flip;
        const uint32_t type = d2 & 0x20F00000;
        const bool ext = formats_.extended && (type == 0x20000000 || type == 0x20100000);
        const bool adv = formats_.advanced && (type == 0x20200000 || type == 0x20300000);
        if ((ext && type == 0x20000000) || (adv && type == 0x20200000)) {
            Context &c = tx.context;
            c = Context{};
            c.valid = true;
            c.advanced = adv;
            if (adv) {
                c.ip_length = d0 & 0x1FF;
                c.mac_length = (d0 >> 9) & 0x7F;
                c.vlan = static_cast<uint16_t>(d0 >> 16);
                c.ipv4 = (d2 >> 10) & 1;
                c.l4_type = (d2 >> 11) & 3;
                c.l4_length = (d3 >> 8) & 0xFF;
                c.mss = d3 >> 16;
                c.tunnel.outer_ip_length = (d1 >> 16) & 0xFF;  // ---- 10 Gb tunnels
                c.tunnel.length = d1 >> 24;
                c.fcoe = formats_.fcoe_crc && (d2 & CONTEXT_FCOE);  // ---- FCoE transmit CRC
                c.fcoe_eof = static_cast<uint8_t>((d1 >> 10) & 3);
            } else {
                c.ipcss = d0 & 0xFF;
                c.ipcso = (d0 >> 8) & 0xFF;
                c.ipcse = d0 >> 16;
                c.tucss = d1 & 0xFF;
                c.tucso = (d1 >> 8) & 0xFF;
                c.tucse = d1 >> 16;
                c.ipv4 = (d2 >> 25) & 1;
                c.l4_type = (d2 >> 24) & 1;
                c.mss = d3 >> 16;
                c.l4_length = (d3 >> 8) & 0xFF;  // the whole header length on this format
            }
        } else {
            const uint64_t address = static_cast<uint64_t>(d1) << 32 | d0;
            const uint32_t length = d2 & 0xFFFF;
            if (tx.gather.empty()) {
                tx.command = d2;
                tx.popts = (ext || adv) ? (d3 >> 8) & 0xFF : 0;
                tx.vlan = d3 >> 16;
                tx.options = d3;  // ---- link security and tags
                tx.advanced = adv;
                tx.segmenting = (adv && (d2 & CMD_ADV_TSE)) || (ext && (d2 & CMD_EXT_TSE));
                // ---- checksum offloads: the legacy request, CSO in dword 2 bits 23:16, CSS in dword 3 bits 15:8
                tx.legacy_checksum = !ext && !adv && (d2 & CMD_LEGACY_IC);
                tx.cso = (d2 >> 16) & 0xFF;
                tx.css = (d3 >> 8) & 0xFF;
                // ---- end of checksum offloads
            }
            if (length != 0) {
                if (const uint8_t *bytes = dma(address, length, "transmit buffer")) {
                    tx.gather.insert(tx.gather.end(), bytes, bytes + length);
                }
            }
            if (d2 & CMD_EOP) finish_frame(queue, tx);
        }
        if (d2 & CMD_RS) put32(d + 12, (d3 | 0x1) ^ flip);
        head = head + 1 == count ? 0 : head + 1;
        // ---- transmit scheduler: the frames it allowed are out
        if ((d2 & CMD_EOP) && !((ext && type == 0x20000000) || (adv && type == 0x20200000)) && frame_limit_ != 0 &&
            --frame_limit_ == 0)
            break;
    }
    busy_ = false;
    *r.head = head;
    const uint32_t wbal = *r.head_wb_low;
    if (wbal & 1) {
        const uint64_t address = static_cast<uint64_t>(*r.head_wb_high) << 32 | (wbal & ~3u);
        if (uint8_t *word = dma(address, 4, "head write-back word")) put32(word, faults_.bad_head_writeback ? count : head);
    }
}

// ---- transmit scheduler
std::optional<RingEngine::Pending> RingEngine::next_frame(unsigned queue) const {
    if (map_.ring || faults_.tx_stall || !queue_runs(true, queue)) return std::nullopt;
    const QueueRegisters &r = queue_registers(true, queue);
    const uint32_t count = *r.length / 16;
    if (count == 0) return std::nullopt;
    const uint64_t ring = r.ring();
    uint32_t head = *r.head % count;
    const uint32_t tail = *r.tail;
    if (tail >= count) return std::nullopt;
    Pending pending;
    const uint32_t flip = formats_.complemented ? 0xFFFFFFFF : 0;
    while (head != tail) {
        const auto *d = static_cast<const uint8_t *>(dma_memory(ring + 16ull * head, 16));
        if (d == nullptr) return std::nullopt;
        const uint32_t d1 = le32(d + 4) ^ flip, d2 = le32(d + 8) ^ flip;
        const uint32_t type = d2 & 0x20F00000;
        if (formats_.advanced && type == 0x20200000) {
            pending.launch = true;
            pending.launch_time = d1 & 0x1FFFFFF;
        } else if (!(formats_.extended && type == 0x20000000)) {
            pending.bytes += d2 & 0xFFFF;
            if (d2 & CMD_EOP) return pending;
        }
        head = head + 1 == count ? 0 : head + 1;
    }
    return std::nullopt;
}

void RingEngine::send_frames(unsigned queue, unsigned frames) {
    if (frames == 0) return;
    frame_limit_ = frames;
    transmit(queue);
    frame_limit_ = 0;
}
// ---- end of transmit scheduler

void RingEngine::checksum(unsigned queue, Frame &frame, const TxQueue &tx, const Context &c) {
    const offload::TxFaults faults{faults_.tx_no_checksum, faults_.tx_bad_checksum};
    auto outside = [&] { violation("checksum offsets outside the frame on transmit queue " + std::to_string(queue)); };
    if (tx.legacy_checksum) {
        // Legacy: the sum from CSS to the end into CSO (the driver seeds the field).
        if (!offload::insert_legacy(frame, tx.css, tx.cso, faults)) outside();
        return;
    }
    const bool ip = tx.popts & 0x1, l4 = tx.popts & 0x2;
    if (!ip && !l4) return;
    if (!c.valid) {
        violation("checksum request without a context on transmit queue " + std::to_string(queue));
        return;
    }
    if (c.advanced) {
        // The context's header lengths and types: IPv4 header checksum, TCP/UDP checksum or SCTP CRC.
        const bool tunnel = (tx.command & formats_.adv_tunnel) != 0;  // ---- 10 Gb tunnels
        if (!offload::insert(frame, context_headers(c, tunnel), ip, l4, faults)) outside();
        return;
    }
    // Extended: the ones'-complement sum from the start to the end byte (0: the frame's end) into the offset.
    auto insert = [&](unsigned start, unsigned offset, unsigned end) {
        const size_t last = end == 0 ? frame.size() - 1 : end;
        if (start > last || last >= frame.size() || offset + 2 > frame.size()) {
            outside();
            return;
        }
        if (faults.no_insertion) return;
        const uint16_t sum = static_cast<uint16_t>(~internet_sum(&frame[start], last - start + 1));
        put_be16(&frame[offset], static_cast<uint16_t>(sum + (faults.wrong_value ? 1 : 0)));
    };
    if (ip) {
        // The field counts as zero; an offset past the frame is the insertion's violation, never a write.
        if (!faults.no_insertion && c.ipcso + 2 <= frame.size()) frame[c.ipcso] = frame[c.ipcso + 1] = 0;
        insert(c.ipcss, c.ipcso, c.ipcse);
    }
    if (l4) insert(c.tucss, c.tucso, c.tucse);  // the driver seeds the field with the pseudo-header sum
}

// ---- FCoE transmit CRC
void RingEngine::fc_trailer(unsigned queue, Frame &frame, const TxQueue &tx) {
    const Context &c = tx.context;
    if (!tx.advanced || !c.valid || !c.fcoe || !(tx.options & OPTIONS_CHECK_CONTEXT)) return;
    const bool tagged = frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
    const offload::TxFaults faults{faults_.tx_no_checksum, faults_.tx_bad_checksum};
    if (!offload::append_fc_trailer(frame, c.mac_length + (tagged ? 4u : 0u), FC_EOF[c.fcoe_eof], faults))
        violation("FCoE header past the frame on transmit queue " + std::to_string(queue));
}
// ---- end of FCoE transmit CRC

std::vector<Frame> RingEngine::segment(unsigned queue, const Frame &frame, const TxQueue &tx) {
    const Context &c = tx.context;
    // TCP over IPv4 or IPv6; the headers as the advanced context gives their lengths, or the extended one its
    // start offsets and total header length.
    offload::Headers h;
    h.l3 = c.advanced ? c.mac_length : c.ipcss;
    h.l4 = c.advanced ? c.mac_length + c.ip_length : c.tucss;
    h.ipv4 = c.ipv4;
    h.ipv6 = !c.ipv4;
    h.kind = c.l4_type == 1 ? offload::L4::Tcp : offload::L4::None;
    const size_t headers = c.advanced ? c.mac_length + c.ip_length + c.l4_length : c.l4_length;
    std::vector<Frame> out;
    if (c.valid) out = offload::segment_tcp(frame, h, headers, c.mss, {faults_.tx_no_checksum, faults_.tx_bad_checksum});
    if (out.empty()) {
        violation("segmentation without a usable context on transmit queue " + std::to_string(queue));
        return {frame};
    }
    return out;
}

void RingEngine::finish_frame(unsigned queue, TxQueue &tx) {
    if (tx.segmenting) {
        Frame frame = std::move(tx.gather);
        tx.gather.clear();
        for (Frame &f : segment(queue, frame, tx)) send(queue, tx, f);
        return;
    }
    // The gathered frame goes out in the gather buffer itself, which then serves the next frame.
    if (tx.legacy_checksum || (tx.popts & 0x3) != 0) checksum(queue, tx.gather, tx, tx.context);
    if (formats_.fcoe_crc) fc_trailer(queue, tx.gather, tx);  // ---- FCoE transmit CRC
    send(queue, tx, tx.gather);
    tx.gather.clear();
}

void RingEngine::send(unsigned queue, const TxQueue &tx, Frame &frame) {
    if (!tx.advanced && (tx.command & CMD_VLE) && frame.size() >= 12) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(tx.vlan >> 8), static_cast<uint8_t>(tx.vlan)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    if (hooks_.tx_frame) hooks_.tx_frame(queue, frame, tx.command, tx.options);  // ---- link security and tags
    if (tx.advanced && reg_.tx_wrap) reg_.tx_wrap(frame, queue, tx.command);  // ---- 10 Gb security
    const bool fcs = (tx.command & CMD_IFCS) || formats_.always_fcs;
    if (fcs) append_fcs(frame);
    deliver(queue, frame, tx.advanced && (tx.command & CMD_ADV_TSTAMP), -1, fcs);
}

void RingEngine::deliver(unsigned queue, Frame &frame, bool stamp_requested, int seid, bool fcs_appended) {
    if (hooks_.tx_filter && !hooks_.tx_filter(frame)) return;  // ---- circuit breaker
    count(reg_.tpt);
    event(FrameEvent::Kind::Sent, frame.size() >= 4 ? frame.size() - 4 : frame.size(), queue, frame.data(),
          frame.size(), stamp_requested);
    if (hooks_.switch_local && hooks_.switch_local(frame, seid)) {
        arrive(frame, false);
        return;
    }
    const bool mac_loopback =
        hooks_.mac_loopback ? hooks_.mac_loopback() : (rctl() & RCTL_LBM) == RCTL_LBM_MAC;
    if (mac_loopback) {
        const uint64_t every = static_cast<uint64_t>(faults_.mac_loopback_drop_every);
        const uint64_t limit = static_cast<uint64_t>(faults_.mac_loopback_drop_count);
        if (every != 0 && ++looped_ % every == 0 && (limit == 0 || loop_lost_ < limit)) {
            ++loop_lost_;
            return;  // lost inside the MAC's loop
        }
        arrive(frame, false, fcs_appended);
    } else if (hooks_.phy_loopback && hooks_.phy_loopback()) {
        arrive(frame, false, fcs_appended);
    } else if (hooks_.to_wire && hooks_.link_up && hooks_.link_up()) {
        hooks_.to_wire(frame);
    }
}

// ---- Receive ---------------------------------------------------------------------------------------------------------

// The receive filters in the order the MAC applies them: broadcast by its accept bit; then any destination,
// unicast or multicast, that a valid receive-address entry holds (its pool with it); then a multicast by
// multicast promiscuity or its bit in the multicast table; then a unicast by unicast promiscuity.
bool RingEngine::accept(const Frame &frame, unsigned *pool) {
    const uint32_t rctl = this->rctl();
    *pool = 0;
    const uint8_t *dst = frame.data();
    if (std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xFF; })) return (rctl & RCTL_BAM) != 0;
    if (matches_receive_address(dst, pool)) return true;
    if (dst[0] & 1) {
        if (rctl & RCTL_MPE) return true;
        const uint32_t hash = ((dst[4] >> 4) | static_cast<uint32_t>(dst[5]) << 4) & 0xFFF;
        return (regs_->peek(reg_.mta + 4 * (hash >> 5)) >> (hash & 31)) & 1;
    }
    return (rctl & RCTL_UPE) != 0;
}

bool RingEngine::matches_receive_address(const uint8_t *dst, unsigned *pool) {
    const uint32_t low = le32(dst), high = dst[4] | dst[5] << 8;
    auto matched = [&](unsigned i, uint32_t rah) {
        const uint64_t pools = reg_.pools ? reg_.pools(i) : (rah >> 18) & 0xFF;
        if (pools != 0) *pool = static_cast<unsigned>(std::countr_zero(pools));  // the lowest pool
        return true;
    };
    if (const AddressValues *address = receive_address_values(); address != nullptr) {
        for (unsigned i = 0; i < reg_.receive_addresses; ++i) {
            const uint32_t rah = *address[i].high;
            if ((rah & RAH_AV) && *address[i].low == low && (rah & 0xFFFF) == high) return matched(i, rah);
        }
        return false;
    }
    for (unsigned i = 0; i < reg_.receive_addresses; ++i) {
        const uint32_t ral = reg_.receive_address_low(i);
        const uint32_t rah = regs_->peek(ral + 4);
        if ((rah & RAH_AV) && regs_->peek(ral) == low && (rah & 0xFFFF) == high) return matched(i, rah);
    }
    return false;
}

const RingEngine::AddressValues *RingEngine::find_receive_addresses() {
    if (regs_->size() == address_registers_seen_) return nullptr;  // no register added since the last look
    address_registers_seen_ = regs_->size();
    std::vector<AddressValues> values;
    for (unsigned i = 0; i < reg_.receive_addresses; ++i) {
        const uint32_t ral = reg_.receive_address_low(i);
        const AddressValues address{regs_->stored_value(ral), regs_->stored_value(ral + 4)};
        if (address.low == nullptr || address.high == nullptr) return nullptr;
        values.push_back(address);
    }
    address_values_ = std::move(values);
    return address_values_.data();
}

namespace {

// The steering by 5-tuple filters and by hash, out of line: most frames need neither.

// The queue of an IPv4 frame by its 5-tuple filters, or -1: of the filters that match, the one of the highest
// priority (port register bits 31:29) steers; of equal priorities the lowest numbered.
[[gnu::noinline]] int tuple_queue(const RegisterFile &regs, const RingEngine::Registers &reg, const Frame &frame,
                                  const Parsed &p) {
    int chosen = -1;
    uint32_t chosen_priority = 0;
    for (unsigned n = 0; n < reg.tuple_filters; ++n) {
        const uint32_t control = regs.peek(reg.tuple_control + 4 * n);
        if (!(control & 0x100)) continue;
        const uint32_t port = regs.peek(reg.tuple_port + 4 * n);
        const uint16_t wanted = static_cast<uint16_t>((port & 0xFF) << 8 | ((port >> 8) & 0xFF));
        const bool protocol_ok = (control & 0x10000000) || (control & 0xFF) == p.protocol;
        const bool port_ok = (port & 0x20000) || be16(&frame[p.l4 + 2]) == wanted;
        const uint32_t priority = port >> 29;
        if (protocol_ok && port_ok && (chosen < 0 || priority > chosen_priority)) {
            chosen = static_cast<int>(n);
            chosen_priority = priority;
        }
    }
    if (chosen < 0) return -1;
    return static_cast<int>((regs.peek(reg.tuple_control + 4 * static_cast<unsigned>(chosen)) >> 16) & 0xFF);
}

// The queue field of the redirection-table entry of an IP frame's Toeplitz hash as MRQC's fields ask (0 when they
// ask none for the frame), with the write-back's RSS type and hash.
[[gnu::noinline]] uint32_t hash_queue(const RegisterFile &regs, const RingEngine::Registers &reg, const Frame &frame,
                                      const Parsed &p, uint32_t mrqc, uint32_t *rss_type, uint32_t *rss_hash) {
    uint8_t key[40];
    for (unsigned i = 0; i < 10; ++i) put32(key + 4 * i, regs.peek(reg.rss_key + 4 * i));
    std::vector<uint8_t> input;
    // ---- checksum offloads: an IPv4 fragment carries no ports to hash.
    const bool fragment = p.ipv4 && (be16(&frame[p.l3 + 6]) & 0x3FFF) != 0;
    const bool tcp = p.protocol == 6 && p.l4 + 4 <= frame.size() && !fragment;
    if (p.ipv4) {
        input.assign(frame.begin() + static_cast<long>(p.l3 + 12), frame.begin() + static_cast<long>(p.l3 + 20));
    } else {
        input.assign(frame.begin() + static_cast<long>(p.l3 + 8), frame.begin() + static_cast<long>(p.l3 + 40));
    }
    const bool tcp_field = p.ipv4 ? (mrqc & 0x10000) : (mrqc & 0x200000);
    const bool ip_field = p.ipv4 ? (mrqc & 0x20000) : (mrqc & 0x100000);
    if (tcp && tcp_field) {
        input.insert(input.end(), frame.begin() + static_cast<long>(p.l4), frame.begin() + static_cast<long>(p.l4 + 4));
        *rss_type = p.ipv4 ? 1 : 3;
    } else if (ip_field) {
        *rss_type = p.ipv4 ? 2 : 5;
    } else {
        return 0;
    }
    *rss_hash = toeplitz_hash(key, input.data(), input.size());
    const uint32_t entry = *rss_hash & 0x7F;
    return (regs.peek(reg.reta + (entry & 0x7C)) >> (8 * (entry & 3))) & 0xF;
}

}  // namespace

const uint32_t *const *RingEngine::find_ethertype_filters() {
    if (regs_->size() == ethertype_registers_seen_) return nullptr;  // no register added since the last look
    ethertype_registers_seen_ = regs_->size();
    std::vector<const uint32_t *> values;
    for (unsigned n = 0; n < reg_.ethertype_filters; ++n) {
        const uint32_t *value = regs_->stored_value(reg_.ethertype + 4 * n);
        if (value == nullptr) return nullptr;
        values.push_back(value);
    }
    for (unsigned n = 0; n < reg_.ethertype_filters; ++n) regs_->watch(reg_.ethertype + 4 * n);
    ethertype_values_ = std::move(values);
    ethertype_changes_ = regs_->watched_changes() - 1;  // no summary yet
    return ethertype_values_.data();
}

unsigned RingEngine::steer(const Frame &frame, unsigned pool, uint32_t *rss_type, uint32_t *rss_hash) {
    *rss_type = *rss_hash = 0;
    if (reg_.steer_frame) {
        const int queue = reg_.steer_frame(frame, pool, rss_type, rss_hash);
        if (queue == Registers::STEER_DROP) return DROPPED;
        if (queue >= 0) return static_cast<unsigned>(queue) % map_.queues;
    }
    if (reg_.steer) {
        if (const int queue = reg_.steer(pool); queue >= 0) return static_cast<unsigned>(queue) % map_.queues;
    }
    const Parsed p = parse(frame);
    // An enabled ethertype filter (bit 31) with a queue assigned (bit 29) for the frame's type steers it. Most
    // frames meet no such filter at all: a summary says so while none of the filters changed.
    const uint32_t wanted = 0xA0000000 | p.ethertype;
    if (const uint32_t *const *ethertype = ethertype_filter_values(); ethertype != nullptr) {
        if (ethertype_changes_ != regs_->watched_changes()) {
            ethertype_changes_ = regs_->watched_changes();
            ethertype_steers_ = false;
            for (unsigned n = 0; n < reg_.ethertype_filters; ++n)
                ethertype_steers_ = ethertype_steers_ || (*ethertype[n] & 0xA0000000) == 0xA0000000;
        }
        for (unsigned n = 0; ethertype_steers_ && n < reg_.ethertype_filters; ++n) {
            if ((*ethertype[n] & 0xA000FFFF) == wanted)
                return ((*ethertype[n] >> 16) & reg_.ethertype_queue_bits) % map_.queues;
        }
    } else {
        for (unsigned n = 0; n < reg_.ethertype_filters; ++n) {
            const uint32_t filter = regs_->peek(reg_.ethertype + 4 * n);
            if ((filter & 0xA000FFFF) == wanted) return ((filter >> 16) & reg_.ethertype_queue_bits) % map_.queues;
        }
    }
    if (p.ipv4 && p.l4 + 4 <= frame.size()) {
        if (const int queue = tuple_queue(*regs_, reg_, frame, p); queue >= 0)
            return static_cast<unsigned>(queue) % map_.queues;
    }
    const uint32_t mrqc = regs_->peek(reg_.mrqc);
    if ((mrqc & 0x7) == 0x3) return pool % map_.queues;
    if ((mrqc & 0x7) == 0x2 && (p.ipv4 || p.ipv6)) {
        return hash_queue(*regs_, reg_, frame, p, mrqc, rss_type, rss_hash) % map_.queues;
    }
    return 0;
}

void RingEngine::receive(Frame frame, bool bad_fcs) { arrive(frame, bad_fcs); }

void RingEngine::arrive(Frame &frame, bool bad_fcs, bool fcs_appended) {
    ++received_;
    arrival_length_ = frame.size();  // ---- traffic
    if (faults_.rx_bad_fcs > 0 && received_ >= static_cast<uint64_t>(faults_.rx_bad_fcs) &&
        (faults_.rx_bad_fcs_count == 0 ||
         received_ - static_cast<uint64_t>(faults_.rx_bad_fcs) < static_cast<uint64_t>(faults_.rx_bad_fcs_count)))
        bad_fcs = true;
    if (bad_fcs && !frame.empty()) frame.back() ^= 0xFF;
    const size_t length = frame.size() >= 4 ? frame.size() - 4 : 0;
    const uint32_t rctl = this->rctl();
    if (!(rctl & RCTL_EN) || frame.size() < 18) {
        event(FrameEvent::Kind::Dropped, length, 0);
        return;
    }
    count(reg_.tpr);
    // A frame whose FCS send() has just computed over these very bytes is good unless damaged on the way (a
    // damaged byte of a good FCS never checks).
    const bool bad = fcs_appended ? bad_fcs : !fcs_good(frame);
    if (bad) {
        count(reg_.crcerrs);
        event(FrameEvent::Kind::BadFcs, length, 0);
        if (!(rctl & RCTL_SBP) || faults_.rx_bad_fcs_lost) return;
    }
    // ---- 10 Gb security
    rx_link_security_ = 0;
    if (reg_.rx_unwrap && !bad) {
        const std::optional<uint32_t> security = reg_.rx_unwrap(frame);
        if (!security) {
            event(FrameEvent::Kind::Dropped, length, 0);
            return;
        }
        rx_link_security_ = *security;
    }
    // ---- end of 10 Gb security
    const bool tagged = be16(&frame[12]) == 0x8100;
    if (frame.size() > (tagged ? MAX_VLAN_FRAME : MAX_FRAME) && !(rctl & RCTL_LPE)) {
        event(FrameEvent::Kind::Dropped, length, 0);
        return;
    }
    if ((rctl & RCTL_SECRC) && frame.size() >= 4) frame.resize(frame.size() - 4);
    secured_ = hooks_.rx_frame && hooks_.rx_frame(frame, !(rctl & RCTL_SECRC));  // ---- link security and tags
    unsigned pool = 0;
    if (hooks_.receive_filter ? !hooks_.receive_filter(frame) : !accept(frame, &pool)) {
        event(FrameEvent::Kind::Dropped, length, 0);
        return;
    }
    uint16_t vlan = 0;
    bool stripped = false;
    if (tagged) {
        vlan = be16(&frame[14]);
        const unsigned id = vlan & 0xFFF;
        if ((rctl & RCTL_VFE) && !((regs_->peek(reg_.vfta + 4 * ((id >> 5) & 0x7F)) >> (id & 31)) & 1)) {
            event(FrameEvent::Kind::Dropped, length, 0);
            return;
        }
        if (!hooks_.vlan_strip && (regs_->peek(reg_.ctrl) & CTRL_VME)) {
            frame.erase(frame.begin() + 12, frame.begin() + 16);
            stripped = true;
        }
    }
    if (hooks_.rx_filter && !hooks_.rx_filter(frame)) {  // ---- circuit breaker
        event(FrameEvent::Kind::Dropped, length, 0);
        return;
    }
    uint32_t rss_type = 0, rss_hash = 0;
    const unsigned queue = steer(frame, pool, &rss_type, &rss_hash);
    if (queue == DROPPED) {
        event(FrameEvent::Kind::Dropped, length, 0);
        return;
    }
    // A card that strips per queue does so once the queue is known.
    if (tagged && hooks_.vlan_strip && hooks_.vlan_strip(queue)) {
        frame.erase(frame.begin() + 12, frame.begin() + 16);
        stripped = true;
    }
    // ---- receive coalescing: a queue that joins TCP segments holds them (FCS stripped, good frames only)
    if (hooks_.rsc && hooks_.schedule && !bad && (rctl & RCTL_SECRC) && hooks_.rsc(queue) &&
        coalesce(queue, frame, stripped, vlan, rss_type, rss_hash))
        return;
    write_ring(queue, frame, bad, stripped, vlan, rss_type, rss_hash);
}

void RingEngine::write_ring(unsigned queue, const Frame &frame, bool bad_fcs, bool vlan_stripped, uint16_t vlan,
                            uint32_t rss_type, uint32_t rss_hash) {
    if (map_.ring) {
        if (const std::optional<QueueMap::Ring> ring = map_.ring(false, queue)) {
            write_ring_forty_gb(queue, *ring, frame, bad_fcs, vlan_stripped, vlan, rss_type, rss_hash);
        } else {
            count(reg_.mpc);
            event(FrameEvent::Kind::Dropped, frame.size(), queue);
        }
        return;
    }
    const QueueRegisters &r = queue_registers(false, queue);
    const uint32_t count = *r.length / 16;
    auto missed = [&]() {
        this->count(reg_.mpc);
        const FrameEvent e{FrameEvent::Kind::Dropped, frame.size(), queue, nullptr, 0, false, true};
        for (const FrameCallback &callback : callbacks_) callback(e);
    };
    if (!queue_runs(false, queue) || count == 0) return missed();
    const uint32_t rctl = this->rctl();
    const uint32_t srrctl = map_.rx_extended ? 0 : *r.srrctl;
    const bool advanced = map_.rx_extended ? map_.rx_extended(queue) : ((srrctl >> 25) & 0x7) != 0;
    uint32_t buffer = (srrctl & 0x7F) * 1024;
    if (buffer == 0) {
        static constexpr uint32_t sizes[2][4] = {{2048, 1024, 512, 256}, {0, 16384, 8192, 4096}};
        buffer = sizes[(rctl & RCTL_BSEX) ? 1 : 0][(rctl >> 16) & 3];
        if (buffer == 0) buffer = 2048;
    }
    uint32_t head = *r.head % count;
    const uint32_t tail = *r.tail % count;
    const uint32_t available = (tail + count - head) % count;
    const uint32_t needed = static_cast<uint32_t>((frame.size() + buffer - 1) / buffer);
    if (needed > available) return missed();
    const uint64_t ring = r.ring();

    // Checksum status of the frame, as the receive checksum control asks (ring_offload.h): IPv4 header, TCP/UDP
    // over IPv4 (bit 9) and over IPv6 (bits 9 and 10), SCTP CRC; a CRC error of the frame itself.
    const uint32_t rxcsum = regs_->peek(reg_.rxcsum);
    const bool always = formats_.rx_checksums_always;
    auto enables = [&] {
        return offload::RxEnables{always || (rxcsum & RXCSUM_IPOFLD) != 0, always || (rxcsum & RXCSUM_TUOFLD) != 0,
                                  always || (rxcsum & RXCSUM_CRCOFL) != 0, always || (rxcsum & RXCSUM_IPV6OFL) != 0};
    };
    offload::RxChecks checks;
    if (const size_t l3 = hooks_.l3_offset ? hooks_.l3_offset(frame) : 0; l3 != 0 || offload::may_carry_ip(frame))
        checks = offload::check_headers(frame, enables(), !faults_.rx_no_checksum_errors, l3);
    // ---- 10 Gb tunnels: a tunnel's inner headers are checked; its outer IPv4 header's error stays reported.
    if (const size_t inner = tunnel_inner(frame); inner != 0) {
        const offload::RxChecks in = offload::check(Frame(frame.begin() + static_cast<long>(inner), frame.end()),
                                                    enables(), !faults_.rx_no_checksum_errors);
        checks.ip_checked = checks.ip_checked || in.ip_checked;
        checks.ip_error = checks.ip_error || in.ip_error;
        checks.l4_checked = in.l4_checked;
        checks.l4_error = in.l4_error;
    }
    uint32_t status = 0, errors = 0;  // legacy status/error bytes
    uint32_t adv_errors = 0;
    if (bad_fcs) {
        errors |= 0x01;
        adv_errors |= ADV_ERROR_CRC;
    }
    if (checks.ip_checked) status |= 0x40;
    if (checks.ip_error) {
        errors |= formats_.legacy_ip_error;
        adv_errors |= formats_.adv_ip_error;
    }
    if (checks.l4_checked) status |= 0x20;
    if (checks.l4_error) {
        errors |= formats_.legacy_l4_error;
        adv_errors |= formats_.adv_l4_error;
    }
    if (status == 0) status |= 0x04;  // checksums not looked at
    if (vlan_stripped) status |= 0x08;

    // ---- 10 Gb security
    const uint32_t security = advanced && reg_.rx_security ? reg_.rx_security(frame) : 0;
    const uint32_t link_security = advanced ? rx_link_security_ : 0;
    size_t offset = 0;
    for (uint32_t n = 0; n < needed; ++n) {
        uint8_t *d = dma(ring + 16ull * head, 16, "receive descriptor");
        if (d == nullptr) break;
        fetched(false, queue, head, d);  // ---- traffic
        const uint32_t flip = formats_.complemented ? 0xFFFFFFFF : 0;
        const uint64_t address = static_cast<uint64_t>(le32(d + 4) ^ flip) << 32 | (le32(d) ^ flip);
        const size_t chunk = std::min<size_t>(buffer, frame.size() - offset);
        if (uint8_t *bytes = dma(address, chunk, "receive buffer")) std::memcpy(bytes, frame.data() + offset, chunk);
        offset += chunk;
        const bool last = n + 1 == needed;
        const uint32_t done = 0x1 | (last ? 0x2 : 0);
        if (advanced) {
            // A card's packet type with bit 15 set (an EtherType filter's match) stands for the parser's.
            const uint32_t card_type = hooks_.packet_type ? hooks_.packet_type(frame) : 0u;
            // ---- link security and tags: the mark of a frame the MAC took link security off
            const bool secured_in_dword0 = secured_ && formats_.rx_secured_dword0 != 0;
            put32(d, rss_type | ((card_type & 0x8000) ? card_type : checks.packet_type | card_type) | security |
                         std::min(joined_segments_, 15u) << 17 |  // ---- receive coalescing: bits 20:17
                         (secured_in_dword0 ? formats_.rx_secured_dword0 : 0u));
            put32(d + 4, (rxcsum & RXCSUM_PCSD) ? rss_hash : 0);
            put32(d + 8, done | (last ? (status & ~0x04u) : 0) | (last ? adv_errors : 0) |
                             (security != 0 || (secured_ && !secured_in_dword0) ? RX_SECURITY_PROCESSED : 0u) |
                             link_security);
            put32(d + 12, static_cast<uint32_t>(chunk) | static_cast<uint32_t>(vlan_stripped ? vlan : 0) << 16);
        } else {
            put32(d + 8, static_cast<uint32_t>(chunk));
            put32(d + 12, done | (last ? status : 0) | (last ? errors : 0) << 8 |
                              static_cast<uint32_t>(vlan_stripped ? vlan : 0) << 16);
            if (formats_.complemented) {  // the address words as the value, for the form written back below
                put32(d, static_cast<uint32_t>(address));
                put32(d + 4, static_cast<uint32_t>(address >> 32));
            }
        }
        if (formats_.complemented && !formats_.plain_rx_writeback) {
            for (unsigned w = 0; w < 16; w += 4) put32(d + w, ~le32(d + w));
        }
        head = head + 1 == count ? 0 : head + 1;
    }
    *r.head = head;
    event(FrameEvent::Kind::Received, frame.size(), queue, frame.data(), arrival_length_);
}

}  // namespace sim

namespace sim {

// ---- Rings from queue contexts, 40 Gb layout ------------------------------------------------------------------------

namespace {
constexpr uint64_t TX40_EOP = 0x10, TX40_RS = 0x20, TX40_ICRC = 0x40, TX40_IL2TAG1 = 0x80, TX40_TSO = 0x10;
constexpr uint64_t RX40_DONE = 0x1, RX40_EOP = 0x2, RX40_L2TAG1 = 0x4, RX40_RXE = 1ull << 19;
constexpr uint64_t RX40_IPE = 1ull << 22, RX40_L4E = 1ull << 23, RX40_EIPE = 1ull << 24;
}  // namespace

size_t RingEngine::tunnel_inner(const Frame &frame) const {
    const size_t inner = hooks_.tunnel_inner ? hooks_.tunnel_inner(frame) : 0;
    return inner < frame.size() ? inner : 0;
}

uint64_t RingEngine::checksum_errors_forty_gb(const Frame &frame) const {
    const bool report = !faults_.rx_no_checksum_errors;
    const offload::RxEnables every{.ip = true, .tcp_udp = true, .sctp = true, .ipv6 = true};
    uint64_t errors = 0;
    offload::RxChecks checks;
    if (const size_t inner = tunnel_inner(frame); inner != 0) {
        if (offload::check(frame, offload::RxEnables{.ip = true}, report).ip_error) errors |= RX40_EIPE;
        checks = offload::check(Frame(frame.begin() + static_cast<long>(inner), frame.end()), every, report);
    } else {
        checks = offload::check(frame, every, report);
    }
    if (checks.ip_error) errors |= RX40_IPE;
    if (checks.l4_error) errors |= RX40_L4E;
    return errors;
}

void RingEngine::checksum_tunnel_forty_gb(unsigned queue, Frame &frame, const TxQueue &tx) {
    const offload::TxFaults faults{faults_.tx_no_checksum, faults_.tx_bad_checksum};
    const Context &c = tx.context;
    offload::Headers outer;
    outer.l3 = c.mac_length;
    outer.l4 = c.mac_length + c.tunnel.outer_ip_length;
    outer.ipv4 = (c.tunnel.outer_ip_type & 1) != 0;
    outer.ipv6 = !outer.ipv4;
    bool fits = c.tunnel.outer_ip_type != 3 || offload::insert(frame, outer, true, false, faults);
    const bool ip = (tx.popts & 0x1) != 0, l4 = (tx.popts & 0x2) != 0;
    if (ip || l4) fits = offload::insert(frame, context_headers(c, true), ip, l4, faults) && fits;
    if (!fits) violation("tunnel checksum offsets outside the frame on transmit queue " + std::to_string(queue));
}

void RingEngine::transmit_forty_gb(unsigned queue, const QueueMap::Ring &ring) {
    if (!transmit_enabled() || ring.count == 0) return;
    const uint32_t tail = regs_->peek(map_.tail_at(true, queue));
    if (tail >= ring.count) return;
    uint32_t &head = tx_heads_.at(queue);
    TxQueue &tx = tx_[queue];
    busy_ = true;
    while (head != tail) {
        uint8_t *d = dma(ring.base + uint64_t{ring.stride} * head, 16, "transmit descriptor");
        if (d == nullptr) break;
        fetched(true, queue, head, d);  // ---- traffic
        const uint64_t q0 = le64(d), q1 = le64(d + 8);
        // A context descriptor (type 1) carries no data; its switch command (bits 9:8 = 3) sends the next frame
        // to the VSI of bits 63:50; else bit 4 asks TCP segmentation by the MSS of bits 63:50 (the payload length
        // of bits 47:30 is the frame's own); its tunnel fields (dword 0) are carried, not acted on.
        if ((q1 & 0xF) == 1) {
            if (tx.context_open)
                violation("context descriptor " + std::to_string(head) + " of transmit queue " + std::to_string(queue) +
                          " follows a context descriptor");
            tx.context_open = true;
            tx.segmenting = ((q1 >> 8) & 3) != 3 && (q1 & TX40_TSO) != 0;
            tx.context.mss = static_cast<unsigned>(q1 >> 50);
        }
        if ((q1 & 0xF) == 1 && ((q1 >> 8) & 3) == 3) tx.switch_to = static_cast<int>(q1 >> 50);
        if ((q1 & 0xF) == 1) {
            const uint32_t tunnel = static_cast<uint32_t>(q0);
            tx.context.tunnel = {tunnel & 3, 4 * ((tunnel >> 2) & 0x3F), 2 * ((tunnel >> 12) & 0x7F)};
        }
        if ((q1 & 0xF) == 0) {
            tx.context_open = false;
            const uint32_t length = static_cast<uint32_t>((q1 >> 34) & 0x3FFF);
            if (length == 0)
                violation("data descriptor " + std::to_string(head) + " of transmit queue " + std::to_string(queue) +
                          " with length 0");
            if (tx.gather.empty()) {
                tx.command = static_cast<uint32_t>(q1 & 0xFFFF);
                tx.vlan = static_cast<uint32_t>(q1 >> 48);
                // The checksum request of the frame's first data descriptor: IP type bits 10:9 (3 IPv4 with its
                // header checksum, 1 IPv4, 2 IPv6), L4 type bits 13:12 (1 TCP, 2 SCTP, 3 UDP), the MAC header in
                // 2-byte units (bits 22:16), the IP and L4 headers in 4-byte units (bits 29:23, 33:30).
                Context &c = tx.context;
                const unsigned ip_type = (q1 >> 9) & 3, l4_type = (q1 >> 12) & 3;
                c.valid = c.advanced = true;
                c.mac_length = 2 * static_cast<unsigned>((q1 >> 16) & 0x7F);
                c.ip_length = 4 * static_cast<unsigned>((q1 >> 23) & 0x7F);
                c.l4_length = 4 * static_cast<unsigned>((q1 >> 30) & 0xF);
                c.ipv4 = ip_type != 2;
                c.l4_type = l4_type == 1 ? 1u : l4_type == 3 ? 0u : l4_type == 2 ? 2u : 3u;
                tx.popts = (ip_type == 3 ? 0x1u : 0u) | (l4_type != 0 ? 0x2u : 0u);
            }
            if (length != 0) {
                if (const uint8_t *bytes = dma(q0, length, "transmit buffer"))
                    tx.gather.insert(tx.gather.end(), bytes, bytes + length);
            }
            if (q1 & TX40_EOP) {
                // Segments cut by the MSS (each with its headers' checksums), or the frame with the checksums its
                // descriptor asked; then the VLAN tag and the FCS.
                std::vector<Frame> segments;
                if (tx.segmenting) {
                    tx.context.l4_type = 1;
                    segments = segment(queue, tx.gather, tx);
                } else if (tx.context.tunnel.outer_ip_type != 0) {
                    checksum_tunnel_forty_gb(queue, tx.gather, tx);
                } else if (tx.popts != 0) {
                    checksum(queue, tx.gather, tx, tx.context);
                }
                tx.context.tunnel = {};
                const int seid = tx.switch_to;
                tx.switch_to = -1;
                auto finish = [&](Frame &frame) {
                    if ((tx.command & TX40_IL2TAG1) && frame.size() >= 12) {
                        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(tx.vlan >> 8), static_cast<uint8_t>(tx.vlan)};
                        frame.insert(frame.begin() + 12, tag, tag + 4);
                    }
                    const bool fcs = (tx.command & TX40_ICRC) || formats_.always_fcs;
                    if (fcs) append_fcs(frame);
                    deliver(queue, frame, false, seid, fcs);
                };
                if (segments.empty()) finish(tx.gather);
                for (Frame &piece : segments) finish(piece);
                tx.gather.clear();
                tx.segmenting = false;
                tx.popts = 0;
            }
            if (q1 & TX40_RS) put64(d + 8, q1 | 0xF);
        }
        head = head + 1 == ring.count ? 0 : head + 1;
    }
    busy_ = false;
    if (tx.context_open && head == tail)
        violation("context descriptor before the tail of transmit queue " + std::to_string(queue) + " without data");
    if (map_.head_at) regs_->poke(map_.head_at(true, queue), head);
    if (ring.head_writeback != 0) {
        if (uint8_t *word = dma(ring.head_writeback, 4, "head write-back word"))
            put32(word, faults_.bad_head_writeback ? ring.count : head);
    }
}

void RingEngine::write_ring_forty_gb(unsigned queue, const QueueMap::Ring &ring, const Frame &frame, bool bad_fcs,
                                     bool vlan_stripped, uint16_t vlan, uint32_t rss_type, uint32_t rss_hash) {
    auto missed = [&]() {
        count(reg_.mpc);
        event(FrameEvent::Kind::Dropped, frame.size(), queue);
    };
    if (ring.count == 0 || (ring.max_frame != 0 && frame.size() > ring.max_frame)) return missed();
    // The frame as stored: without its FCS when the ring strips it (and the MAC has not already).
    const bool has_fcs = (rctl() & RCTL_SECRC) == 0;
    const size_t size = has_fcs && ring.crc_strip && frame.size() >= 4 ? frame.size() - 4 : frame.size();
    const uint32_t buffer = ring.buffer != 0 ? ring.buffer : 2048;
    uint32_t &head = rx_heads_.at(queue);
    head %= ring.count;
    const uint32_t tail = regs_->peek(map_.tail_at(false, queue)) % ring.count;
    const uint32_t available = (tail + ring.count - head) % ring.count;
    const uint32_t needed = static_cast<uint32_t>(std::max<size_t>(1, (size + buffer - 1) / buffer));
    if (needed > available) return missed();
    size_t offset = 0;
    for (uint32_t n = 0; n < needed; ++n) {
        uint8_t *d = dma(ring.base + uint64_t{ring.stride} * head, ring.stride, "receive descriptor");
        if (d == nullptr) break;
        fetched(false, queue, head, d);  // ---- traffic
        const uint64_t address = le64(d);
        const size_t chunk = std::min<size_t>(buffer, size - offset);
        if (uint8_t *bytes = dma(address, chunk, "receive buffer")) std::memcpy(bytes, frame.data() + offset, chunk);
        offset += chunk;
        const bool last = n + 1 == needed;
        std::memset(d, 0, ring.stride);
        uint64_t q1 = RX40_DONE | static_cast<uint64_t>(chunk) << 38;
        if (last) {
            q1 |= RX40_EOP | (bad_fcs ? RX40_RXE : 0) | checksum_errors_forty_gb(frame);
            if (vlan_stripped) {
                q1 |= RX40_L2TAG1;
                put32(d, static_cast<uint32_t>(vlan) << 16);
            }
            if (rss_type != 0) {
                q1 |= uint64_t{3} << 12 | uint64_t{rss_type & 0xFF} << 30;
                put32(d + 4, rss_hash);
            }
        }
        put64(d + 8, q1);
        head = head + 1 == ring.count ? 0 : head + 1;
    }
    event(FrameEvent::Kind::Received, size, queue, frame.data(), arrival_length_);
}

}  // namespace sim
