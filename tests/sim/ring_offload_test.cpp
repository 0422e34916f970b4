// The ring engine's offloads as a block: what it inserts for transmit descriptors (IPv4, TCP and UDP checksums over
// IPv4 and IPv6, the SCTP CRC-32C, the legacy descriptor's CSO/CSS checksum, TCP segmentation over IPv6), what its
// receive write-back reports (checksum status and errors, packet type, RSS type and hash), and its fault switches.
// The frames' checksums are judged by the test's own sums, written from the RFCs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "device.h"
#include "pci.h"
#include "ring_engine.h"
#include "ring_offload.h"
#include "simtest.h"

namespace sim_ring_offload_test {

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The test's own sums --------------------------------------------------------------------------------------------

// RFC 1071: the folded ones'-complement sum of 16-bit big-endian words.
uint32_t Sum(const uint8_t *p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}
// IEEE 802.3's CRC-32 (the Fibre Channel CRC), bit by bit.
uint32_t Crc32(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}
// RFC 3309's CRC-32C, bit by bit.
uint32_t Crc32c(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return ~crc;
}
uint16_t Get16(const Bytes &f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
void Put16(Bytes &f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}
uint32_t Le32(const Bytes &f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

enum class Ip { V4, V6 };
enum class L4 { Udp = 0, Tcp = 1, Sctp = 2 };
constexpr uint8_t kProtocol[] = {17, 6, 132};
constexpr size_t kField[] = {6, 16, 8}, kHeader[] = {8, 20, 12};

// A frame to 02:00:00:00:00:01 (an optional VLAN tag), IPv4 or IPv6, UDP, TCP or SCTP, `payload` bytes and
// `padding` zero bytes after the datagram; every checksum field zero.
struct Shape {
    Ip ip;
    L4 l4;
    size_t payload;
    bool vlan = false;
    size_t padding = 0;
};
struct Built {
    Bytes frame;
    size_t l3, l4, end;
};
Built Build(const Shape &s) {
    Built b;
    Bytes &f = b.frame;
    const uint8_t head[12] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    f.assign(head, head + 12);
    if (s.vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
    const bool v4 = s.ip == Ip::V4;
    f.insert(f.end(), {static_cast<uint8_t>(v4 ? 0x08 : 0x86), static_cast<uint8_t>(v4 ? 0x00 : 0xDD)});
    b.l3 = f.size();
    const unsigned kind = static_cast<unsigned>(s.l4);
    const size_t l4_length = kHeader[kind] + s.payload;
    if (v4) {
        f.resize(b.l3 + 20, 0);
        f[b.l3] = 0x45;
        Put16(f, b.l3 + 2, static_cast<uint16_t>(20 + l4_length));
        Put16(f, b.l3 + 4, 0x1234);
        f[b.l3 + 8] = 64;
        f[b.l3 + 9] = kProtocol[kind];
        const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
        std::copy(addresses, addresses + 8, f.begin() + static_cast<long>(b.l3 + 12));
    } else {
        f.resize(b.l3 + 40, 0);
        f[b.l3] = 0x60;
        Put16(f, b.l3 + 4, static_cast<uint16_t>(l4_length));
        f[b.l3 + 6] = kProtocol[kind];
        f[b.l3 + 7] = 64;
        for (size_t i = 0; i < 32; ++i) f[b.l3 + 8 + i] = static_cast<uint8_t>(0x20 + i * 5);
    }
    b.l4 = f.size();
    f.resize(b.l4 + kHeader[kind], 0);
    Put16(f, b.l4, 1000);
    Put16(f, b.l4 + 2, 2000);
    if (s.l4 == L4::Tcp) {
        Put16(f, b.l4 + 4, 0x0001);  // sequence 0x00010000
        f[b.l4 + 12] = 0x50;
        f[b.l4 + 13] = 0x18;  // PSH, ACK
        Put16(f, b.l4 + 14, 0xFFFF);
    } else if (s.l4 == L4::Udp) {
        Put16(f, b.l4 + 4, static_cast<uint16_t>(l4_length));
    } else {
        f[b.l4 + 4] = 0xA5;  // verification tag
    }
    for (size_t i = 0; i < s.payload; ++i) f.push_back(static_cast<uint8_t>(i * 7 + 3));
    b.end = f.size();
    f.resize(f.size() + s.padding, 0);
    return b;
}

bool Ipv4HeaderGood(const Built &b) { return Sum(&b.frame[b.l3], b.l4 - b.l3) == 0xFFFF; }
// The layer-4 checksum or CRC as the RFCs define it, over the datagram (padding excluded).
bool L4Good(const Built &b, Ip ip, L4 l4) {
    const Bytes &f = b.frame;
    const size_t length = b.end - b.l4;
    if (l4 == L4::Sctp) {
        Bytes packet(f.begin() + static_cast<long>(b.l4), f.begin() + static_cast<long>(b.end));
        std::fill(packet.begin() + 8, packet.begin() + 12, 0);
        return Le32(f, b.l4 + 8) == Crc32c(packet.data(), packet.size());
    }
    const uint32_t addresses = ip == Ip::V4 ? Sum(&f[b.l3 + 12], 8) : Sum(&f[b.l3 + 8], 32);
    const uint32_t pseudo = addresses + kProtocol[static_cast<unsigned>(l4)] + static_cast<uint32_t>(length);
    return Sum(&f[b.l4], length, pseudo) == 0xFFFF;
}

// The frame with its checksums filled in by the test's own sums: the IPv4 header checksum, the layer-4 checksum
// (UDP's 0 sent as 0xFFFF) or the SCTP CRC, least significant byte first.
Bytes Filled(const Built &b, Ip ip, L4 l4) {
    Bytes f = b.frame;
    const unsigned kind = static_cast<unsigned>(l4);
    const size_t field = b.l4 + kField[kind];
    if (l4 == L4::Sctp) {
        std::fill(f.begin() + static_cast<long>(field), f.begin() + static_cast<long>(field + 4), 0);
        const uint32_t crc = Crc32c(&f[b.l4], b.end - b.l4);
        for (int i = 0; i < 4; ++i) f[field + i] = static_cast<uint8_t>(crc >> (8 * i));
    } else {
        Put16(f, field, 0);
        const size_t length = b.end - b.l4;
        const uint32_t addresses = ip == Ip::V4 ? Sum(&f[b.l3 + 12], 8) : Sum(&f[b.l3 + 8], 32);
        uint16_t sum = static_cast<uint16_t>(~Sum(&f[b.l4], length, addresses + kProtocol[kind] + static_cast<uint32_t>(length)));
        if (l4 == L4::Udp && sum == 0) sum = 0xFFFF;
        Put16(f, field, sum);
    }
    if (ip == Ip::V4) {
        Put16(f, b.l3 + 10, 0);
        Put16(f, b.l3 + 10, static_cast<uint16_t>(~Sum(&f[b.l3], b.l4 - b.l3)));
    }
    return f;
}

// ---- The engine on a register file of its own, its rings in the machine's DMA memory ---------------------------

constexpr uint32_t kCtrl = 0x0000, kRctl = 0x0100, kTctl = 0x0400, kRxcsum = 0x5000, kMrqc = 0x5818;
// On, bad frames stored, promiscuous, long frames, broadcasts, the FCS stripped.
constexpr uint32_t kRctlAll = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x8000 | 0x4000000;
constexpr unsigned kQueues = 8, kRing = 8;
uint32_t RxBase(unsigned q) { return 0x2800 + 0x100 * q; }
uint32_t TxBase(unsigned q) { return 0x3800 + 0x100 * q; }

class Offload : public simtest::SimTest {
protected:
    void Make(sim::RingEngine::Faults faults = {}, sim::RingEngine::Formats formats = {true, true}) {
        sim::RingEngine::QueueMap map;
        map.queues = kQueues;
        map.rx_base = RxBase;
        map.tx_base = TxBase;
        sim::RingEngine::Registers registers;
        registers.receive_addresses = 1;
        registers.receive_address_low = [](unsigned i) { return 0x5400 + 8 * i; };
        registers.storage = {{kCtrl, 1}, {kRctl, 1}, {kTctl, 1}, {kRxcsum, 1}, {kMrqc, 1}, {0x5400, 2},
                             {0x5C00, 32}, {0x5C80, 10}, {0x5200, 128}, {0x59E0, 8}, {0x5A80, 8}, {0x5CB0, 8}};
        sim::RingEngine::Hooks hooks;
        hooks.link_up = [] { return true; };
        hooks.to_wire = [this](const sim::Frame &f) { wire_.push_back(f); };
        engine_ = std::make_unique<sim::RingEngine>(map, formats, registers, hooks, faults, log_);
        engine_->install(regs_);
        engine_->subscribe([this](const sim::RingEngine::FrameEvent &e) { events_.push_back(e); });
        base_ = sim::dma_arena().physical_base + 0x100000;
        for (unsigned q = 0; q < kQueues; ++q) {
            for (const bool transmit : {false, true}) {
                const uint32_t reg = transmit ? TxBase(q) : RxBase(q);
                Write(reg + 0x00, static_cast<uint32_t>(Ring(transmit, q)));
                Write(reg + 0x04, static_cast<uint32_t>(Ring(transmit, q) >> 32));
                Write(reg + 0x08, 16 * kRing);
                Write(reg + 0x28, 0x02000000);
            }
        }
        Write(kRctl, kRctlAll);
        Write(kTctl, 0x2);
    }
    void Write(uint32_t offset, uint32_t value) { regs_.write(offset, 4, value); }
    uint64_t Ring(bool transmit, unsigned q) const { return base_ + (transmit ? 0x10000 : 0) + 0x1000 * q; }
    uint64_t Buffer(bool transmit, unsigned slot) const { return base_ + 0x20000 + (transmit ? 0x40000 : 0) + 0x4000 * slot; }
    static uint8_t *Host(uint64_t physical, size_t n) { return static_cast<uint8_t *>(sim::dma_memory(physical, n)); }
    static void PutDescriptor(uint64_t at, const std::array<uint32_t, 4> &d) { std::memcpy(Host(at, 16), d.data(), 16); }
    static std::array<uint32_t, 4> GetDescriptor(uint64_t at) {
        std::array<uint32_t, 4> d{};
        std::memcpy(d.data(), Host(at, 16), 16);
        return d;
    }

    // Descriptors onto transmit queue 0 (a data descriptor's buffer filled with `frame`); the frames that left.
    std::vector<Bytes> Transmit(const std::vector<std::array<uint32_t, 4>> &descriptors, const Bytes &frame) {
        std::memcpy(Host(Buffer(true, 0), frame.size()), frame.data(), frame.size());
        for (const auto &d : descriptors) {
            PutDescriptor(Ring(true, 0) + 16 * tx_tail_, d);
            tx_tail_ = (tx_tail_ + 1) % kRing;
        }
        wire_.clear();
        Write(TxBase(0) + 0x18, tx_tail_);
        std::vector<Bytes> sent;
        for (const sim::Frame &f : wire_) sent.emplace_back(f.begin(), f.end() - 4);  // without the FCS
        return sent;
    }
    std::array<uint32_t, 4> Data(size_t length, uint32_t popts, uint32_t extra = 0, uint32_t paylen = 0) const {
        const uint64_t at = Buffer(true, 0);
        return {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32),
                0x2B300000u | static_cast<uint32_t>(length) | extra, popts << 8 | paylen << 14};
    }
    static std::array<uint32_t, 4> Context(const Built &b, Ip ip, L4 l4, uint32_t mss = 0, uint32_t l4_length = 0) {
        const uint32_t iplen = static_cast<uint32_t>(b.l4 - b.l3), maclen = static_cast<uint32_t>(b.l3);
        return {iplen | maclen << 9, 0,
                0x20200000u | (ip == Ip::V4 ? 1u << 10 : 0) | static_cast<uint32_t>(l4) << 11, l4_length << 8 | mss << 16};
    }

    // A frame (its FCS appended) arriving at the port; the write-back of receive queue `q` and the bytes stored.
    struct WriteBack {
        std::array<uint32_t, 4> d{};
        Bytes data;
        bool arrived = false;
    };
    WriteBack Receive(const Bytes &frame, bool advanced, uint32_t rxcsum, bool bad_fcs = false, unsigned q = 0) {
        Write(RxBase(q) + 0x0C, (advanced ? 0x02000000u : 0) | 4);  // 4 KB buffers
        Write(kRxcsum, rxcsum);
        const uint32_t slot = rx_next_[q];
        const uint64_t buffer = Buffer(false, q);
        PutDescriptor(Ring(false, q) + 16 * slot, {static_cast<uint32_t>(buffer), static_cast<uint32_t>(buffer >> 32),
                                                   static_cast<uint32_t>(buffer), static_cast<uint32_t>(buffer >> 32)});
        Write(RxBase(q) + 0x18, (slot + 1) % kRing);
        sim::Frame f(frame.begin(), frame.end());
        sim::append_fcs(f);
        engine_->receive(f, bad_fcs);
        WriteBack wb;
        wb.arrived = regs_.peek(RxBase(q) + 0x10) != slot;
        if (!wb.arrived) return wb;
        rx_next_[q] = (slot + 1) % kRing;
        wb.d = GetDescriptor(Ring(false, q) + 16 * slot);
        const size_t length = advanced ? (wb.d[3] & 0xFFFF) : (wb.d[2] & 0xFFFF);
        wb.data.assign(Host(buffer, length), Host(buffer, length) + length);
        return wb;
    }
    // Legacy status and error bytes, advanced status/error dword.
    static uint32_t LegacyStatus(const WriteBack &wb) { return wb.d[3] & 0xFF; }
    static uint32_t LegacyErrors(const WriteBack &wb) { return (wb.d[3] >> 8) & 0xFF; }

    std::vector<std::string> Problems() const {
        std::vector<std::string> problems;
        for (const std::string &line : log_) {
            if (line.rfind("violation ", 0) == 0) problems.push_back(line);
        }
        return problems;
    }

    sim::Clock clock_;
    sim::RegisterFile regs_{clock_};
    std::vector<std::string> log_;
    std::unique_ptr<sim::RingEngine> engine_;
    std::vector<sim::Frame> wire_;
    std::vector<sim::RingEngine::FrameEvent> events_;
    uint64_t base_ = 0;
    uint32_t tx_tail_ = 0;
    std::array<uint32_t, kQueues> rx_next_{};
};

// ---- CRC-32C -------------------------------------------------------------------------------------------------------

TEST(RingOffloadSums, Crc32cGivesItsCheckValueAndTheIscsiVectors) {
    const std::string text = "123456789";
    const auto *digits = reinterpret_cast<const uint8_t *>(text.data());
    EXPECT_EQ(sim::offload::crc32c(digits, text.size()), 0xE3069283u);
    EXPECT_EQ(Crc32c(digits, text.size()), 0xE3069283u);  // the test's own agrees
    const Bytes zeros(32, 0x00), ones(32, 0xFF);
    EXPECT_EQ(sim::offload::crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(sim::offload::crc32c(ones.data(), ones.size()), 0x62A8AB43u);
}

// ---- Transmit insertion and its receive check, by frame kind ---------------------------------------------------------

struct Kind {
    const char *name;
    Shape shape;
};
const Kind kKinds[] = {
    {"TCP over IPv4", {Ip::V4, L4::Tcp, 333}},     {"UDP over IPv4", {Ip::V4, L4::Udp, 101}},
    {"SCTP over IPv4", {Ip::V4, L4::Sctp, 120}},   {"TCP over IPv6", {Ip::V6, L4::Tcp, 500}},
    {"UDP over IPv6", {Ip::V6, L4::Udp, 77}},      {"SCTP over IPv6", {Ip::V6, L4::Sctp, 64}},
    {"tagged TCP over IPv4", {Ip::V4, L4::Tcp, 90, true}},
    {"padded UDP over IPv4", {Ip::V4, L4::Udp, 3, false, 13}},
};

TEST_F(Offload, EachKindGetsItsChecksumsAndTheReceiverFindsThemGood) {
    Make();
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        const Built b = Build(k.shape);
        const bool v4 = k.shape.ip == Ip::V4;
        const std::vector<Bytes> sent =
            Transmit({Context(b, k.shape.ip, k.shape.l4), Data(b.frame.size(), 0x3)}, b.frame);
        ASSERT_EQ(sent.size(), 1u);
        Built out = b;
        out.frame = sent[0];
        ASSERT_EQ(out.frame.size(), b.frame.size());
        if (v4) {
            EXPECT_TRUE(Ipv4HeaderGood(out));
        }
        EXPECT_TRUE(L4Good(out, k.shape.ip, k.shape.l4));
        EXPECT_EQ(out.frame, Filled(b, k.shape.ip, k.shape.l4));  // and nothing else changed

        // Back in, every check on: checked, no error, the packet type; on both write-back formats.
        const WriteBack legacy = Receive(out.frame, false, 0x900 | 0x700);
        ASSERT_TRUE(legacy.arrived);
        EXPECT_EQ(legacy.data, out.frame);
        EXPECT_EQ(LegacyStatus(legacy) & 0x64, (v4 ? 0x40u : 0) | 0x20u);
        EXPECT_EQ(LegacyErrors(legacy), 0u);
        const WriteBack advanced = Receive(out.frame, true, 0xF00);
        ASSERT_TRUE(advanced.arrived);
        EXPECT_EQ(advanced.d[2] & 0x63, (v4 ? 0x40u : 0) | 0x23u);
        EXPECT_EQ(advanced.d[2] & 0xFF000000, 0u);
        const uint32_t l4_type[] = {0x200, 0x100, 0x400};
        EXPECT_EQ(advanced.d[0] & 0xFFF0, (v4 ? 0x10u : 0x40u) | l4_type[static_cast<unsigned>(k.shape.l4)]);
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(Offload, OnlyWhatTheDescriptorAsksIsInserted) {
    Make();
    const Built b = Build({Ip::V4, L4::Tcp, 40});
    // The L4 request alone leaves the header checksum; the IP request alone the TCP checksum.
    Bytes sent = Transmit({Context(b, Ip::V4, L4::Tcp), Data(b.frame.size(), 0x2)}, b.frame).at(0);
    EXPECT_EQ(Get16(sent, b.l3 + 10), 0u);
    EXPECT_NE(Get16(sent, b.l4 + 16), 0u);
    sent = Transmit({Context(b, Ip::V4, L4::Tcp), Data(b.frame.size(), 0x1)}, b.frame).at(0);
    EXPECT_NE(Get16(sent, b.l3 + 10), 0u);
    EXPECT_EQ(Get16(sent, b.l4 + 16), 0u);
    // An IP request on an IPv6 context has no header checksum to insert.
    const Built v6 = Build({Ip::V6, L4::Udp, 40});
    EXPECT_EQ(Transmit({Context(v6, Ip::V6, L4::Udp), Data(v6.frame.size(), 0x1)}, v6.frame).at(0), v6.frame);
    // A UDP sum of zero goes out as 0xFFFF: find a payload byte that makes it so.
    Built zero = Build({Ip::V4, L4::Udp, 2});
    bool found = false;
    for (unsigned v = 0; v < 0x10000 && !found; ++v) {
        Put16(zero.frame, zero.l4 + 8, static_cast<uint16_t>(v));
        const uint32_t pseudo = Sum(&zero.frame[zero.l3 + 12], 8) + 17 + 10;
        found = Sum(&zero.frame[zero.l4], 10, pseudo) == 0xFFFF;
    }
    ASSERT_TRUE(found);
    sent = Transmit({Context(zero, Ip::V4, L4::Udp), Data(zero.frame.size(), 0x2)}, zero.frame).at(0);
    EXPECT_EQ(Get16(sent, zero.l4 + 6), 0xFFFFu);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(Offload, AContextWhoseHeadersLeaveTheFrameIsAViolationAndNothingIsWritten) {
    Make();
    const Built b = Build({Ip::V6, L4::Tcp, 0});
    std::array<uint32_t, 4> context = Context(b, Ip::V6, L4::Tcp);
    context[0] = (context[0] & ~0x1FFu) | 100;  // an IPv6 header of 100 bytes: the TCP header would end past the frame
    EXPECT_EQ(Transmit({context, Data(b.frame.size(), 0x3)}, b.frame).at(0), b.frame);
    ASSERT_EQ(Problems().size(), 1u);
    EXPECT_NE(Problems()[0].find("checksum offsets outside the frame on transmit queue 0"), std::string::npos);
}

// ---- The legacy descriptor's checksum ---------------------------------------------------------------------------------

TEST_F(Offload, TheLegacyDescriptorSumsFromCssIntoCso) {
    Make();
    Built b = Build({Ip::V4, L4::Tcp, 200});
    // The driver seeds the TCP field with the pseudo-header sum; the hardware adds the rest.
    const uint32_t pseudo = Sum(&b.frame[b.l3 + 12], 8) + 6 + static_cast<uint32_t>(b.end - b.l4);
    Put16(b.frame, b.l4 + 16, static_cast<uint16_t>(Sum(nullptr, 0, pseudo)));
    auto legacy = [&](const Bytes &frame, uint32_t css, uint32_t cso, bool insert) {
        const uint64_t at = Buffer(true, 0);
        return std::array<uint32_t, 4>{static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32),
                                       0x0B000000u | (insert ? 0x04000000u : 0) | cso << 16 |
                                           static_cast<uint32_t>(frame.size()),
                                       css << 8};
    };
    Built out = b;
    out.frame = Transmit({legacy(b.frame, static_cast<uint32_t>(b.l4), static_cast<uint32_t>(b.l4 + 16), true)}, b.frame).at(0);
    EXPECT_TRUE(L4Good(out, Ip::V4, L4::Tcp));
    // Without command bit 26 the frame leaves as given.
    EXPECT_EQ(Transmit({legacy(b.frame, static_cast<uint32_t>(b.l4), static_cast<uint32_t>(b.l4 + 16), false)}, b.frame).at(0),
              b.frame);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
    // A CSO past the frame is the driver's fault: logged, nothing written.
    const Built small = Build({Ip::V4, L4::Udp, 0});
    EXPECT_EQ(Transmit({legacy(small.frame, 14, static_cast<uint32_t>(small.frame.size() - 1), true)}, small.frame).at(0),
              small.frame);
    ASSERT_EQ(Problems().size(), 1u);
    EXPECT_NE(Problems()[0].find("checksum offsets outside the frame"), std::string::npos);
}

// ---- Segmentation --------------------------------------------------------------------------------------------------

TEST_F(Offload, SegmentationCutsTcpOverIpv6IntoMssFramesAndRefusesUdp) {
    Make();
    const Built b = Build({Ip::V6, L4::Tcp, 2500});
    const std::vector<Bytes> segments =
        Transmit({Context(b, Ip::V6, L4::Tcp, 1000, 20), Data(b.frame.size(), 0x2, 0x80000000, 2500)}, b.frame);
    ASSERT_EQ(segments.size(), 3u);
    const size_t payloads[] = {1000, 1000, 500};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Built seg = b;
        seg.frame = segments[i];
        seg.end = seg.frame.size();
        ASSERT_EQ(seg.frame.size(), b.l4 + 20 + payloads[i]);
        EXPECT_EQ(Get16(seg.frame, b.l3 + 4), 20 + payloads[i]);  // IPv6 payload length
        EXPECT_EQ(static_cast<uint32_t>(Get16(seg.frame, b.l4 + 4)) << 16 | Get16(seg.frame, b.l4 + 6),
                  0x00010000u + 1000 * i);
        EXPECT_EQ(seg.frame[b.l4 + 13] & 0x09, i == 2 ? 0x08 : 0x00);  // PSH on the last only
        EXPECT_TRUE(L4Good(seg, Ip::V6, L4::Tcp));
        EXPECT_TRUE(std::equal(seg.frame.begin() + static_cast<long>(b.l4 + 20), seg.frame.end(),
                               b.frame.begin() + static_cast<long>(b.l4 + 20 + 1000 * i)));
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
    // UDP is not segmented: the frame goes whole and the driver's request is logged.
    const Built udp = Build({Ip::V4, L4::Udp, 2000});
    EXPECT_EQ(Transmit({Context(udp, Ip::V4, L4::Udp, 1000, 8), Data(udp.frame.size(), 0x3, 0x80000000, 2000)},
                       udp.frame).size(),
              1u);
    ASSERT_EQ(Problems().size(), 1u);
    EXPECT_NE(Problems()[0].find("segmentation without a usable context"), std::string::npos);
}

// ---- FCoE transmit CRC --------------------------------------------------------------------------------------------

// An FCoE frame as a driver hands it over, without its trailer: the MAC header (with or without a VLAN tag), the
// FCoE header (version, reserved bytes, SOF), the 24-byte FC header and `payload` bytes.
Bytes FcoeFrame(bool vlan, size_t payload) {
    Bytes f = {0x0E, 0xFC, 0x00, 0x00, 0x00, 0x22, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x01});
    f.insert(f.end(), {0x89, 0x06});
    f.resize(f.size() + 13, 0);
    f.push_back(0x2E);  // SOF
    const uint8_t fc[24] = {0x06, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x11, 0x08, 0x29, 0x00, 0x00,
                            0xFF, 0x00, 0x00, 0x01, 0x02, 0x50, 0x03, 0x50, 0x00, 0x00, 0x00, 0x00};
    f.insert(f.end(), fc, fc + 24);
    for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i * 13 + 5));
    return f;
}

// The FCoE context as the 10 Gb family writes it: MAC length 28 (the Ethernet and FCoE headers), the FCoE bit, the
// end-of-frame code in dword 1 bits 11:10; the data descriptor asks to check the context (dword 3 bit 7) or not.
TEST_F(Offload, AnFcoeContextAppendsTheFcCrcAndItsEndOfFrameBehindTheFcHeader) {
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);  // the CRC's check value
    sim::RingEngine::Formats fcoe{true, true};
    fcoe.fcoe_crc = true;
    sim::RingEngine::Faults none, no_insertion, wrong;
    no_insertion.tx_no_checksum = true;
    wrong.tx_bad_checksum = true;
    struct Case {
        const char *name;
        bool vlan;
        uint32_t eof_code;
        bool check_context, family;
        sim::RingEngine::Faults faults;
        uint32_t mac_length;
        // What leaves: the trailer's EOF byte (0: no trailer) and the CRC's offset from the one the test computes.
        uint8_t eof;
        uint32_t skew;
    } cases[] = {
        {"tagged, EOFt", true, 1, true, true, none, 28, 0x42, 0},
        {"untagged, EOFa", false, 3, true, true, none, 28, 0x50, 0},
        {"EOFn", true, 0, true, true, none, 28, 0x41, 0},
        {"EOFni", true, 2, true, true, none, 28, 0x49, 0},
        {"the context not checked", true, 1, false, true, none, 28, 0, 0},
        {"a family without the FCoE context", true, 1, true, false, none, 28, 0, 0},
        {"tx_no_checksum", true, 1, true, true, no_insertion, 28, 0, 0},
        {"tx_bad_checksum", true, 1, true, true, wrong, 28, 0x42, 1},
        {"the FC header past the frame", false, 1, true, true, none, 127, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.faults, c.family ? fcoe : sim::RingEngine::Formats{true, true});
        const Bytes frame = FcoeFrame(c.vlan, c.mac_length > 100 ? 0 : 64);
        std::array<uint32_t, 4> data = Data(frame.size(), 0);
        if (c.check_context) data[3] |= 0x80;
        const std::array<uint32_t, 4> context = {c.mac_length << 9 | static_cast<uint32_t>(frame.size() & 0x1FF),
                                                 c.eof_code << 10 | 0x5000, 0x20208000, 0};
        const std::vector<Bytes> sent = Transmit({context, data}, frame);
        ASSERT_EQ(sent.size(), 1u);
        const Bytes &out = sent[0];
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
        if (c.eof == 0) {
            EXPECT_EQ(out.size(), frame.size());
        } else {
            ASSERT_EQ(out.size(), frame.size() + 8);
            const size_t fc = c.vlan ? 32 : 28;
            EXPECT_EQ(Le32(out, frame.size()), Crc32(&frame[fc], frame.size() - fc) + c.skew);
            EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{c.eof, 0, 0, 0}));
        }
        const bool outside = c.mac_length > 100;
        ASSERT_EQ(Problems().size(), outside ? 1u : 0u);
        if (outside) {
            EXPECT_NE(Problems()[0].find("FCoE header past the frame"), std::string::npos);
        }
        engine_.reset();
        regs_.reset();
        log_.clear();
        tx_tail_ = 0;
    }
}

// ---- Receive errors ----------------------------------------------------------------------------------------------

TEST_F(Offload, TheWriteBackFlagsEachDamageInItsOwnBit) {
    Make();
    struct Case {
        const char *name;
        Shape shape;
        size_t damage;  // the byte changed, counted from the layer-4 header (0: none)
        bool header;    // damage the IPv4 header instead
        bool bad_fcs;
        uint32_t rxcsum;
        uint32_t legacy_status, legacy_errors, advanced;  // status bits 6:5, error byte; dword 2 bits 31:24 and 6:5
    };
    const Case cases[] = {
        {"good TCP/IPv4", {Ip::V4, L4::Tcp, 60}, 0, false, false, 0x300, 0x60, 0x00, 0x60},
        {"TCP payload damaged", {Ip::V4, L4::Tcp, 60}, 30, false, false, 0x300, 0x60, 0x20, 0x20000060},
        {"IPv4 header damaged", {Ip::V4, L4::Udp, 60}, 0, true, false, 0x300, 0x60, 0x40, 0x40000060},
        {"UDP/IPv6 damaged", {Ip::V6, L4::Udp, 60}, 12, false, false, 0x700, 0x20, 0x20, 0x20000020},
        {"TCP/IPv6 not checked without bit 10", {Ip::V6, L4::Tcp, 60}, 30, false, false, 0xB00, 0x00, 0x00, 0x00},
        {"UDP/IPv6 not checked with bit 10 alone", {Ip::V6, L4::Udp, 60}, 12, false, false, 0x400, 0x00, 0x00, 0x00},
        {"TCP/IPv4 checked without bit 10", {Ip::V4, L4::Tcp, 60}, 30, false, false, 0x200, 0x20, 0x20, 0x20000020},
        {"SCTP/IPv6 needs only bit 11", {Ip::V6, L4::Sctp, 60}, 8, false, false, 0x800, 0x20, 0x20, 0x20000020},
        {"SCTP CRC damaged", {Ip::V4, L4::Sctp, 60}, 8, false, false, 0x900, 0x60, 0x20, 0x20000060},
        {"SCTP not checked without bit 11", {Ip::V4, L4::Sctp, 60}, 8, false, false, 0x300, 0x40, 0x00, 0x40},
        {"nothing checked", {Ip::V4, L4::Tcp, 60}, 30, false, false, 0x000, 0x00, 0x00, 0x00},
        {"bad FCS", {Ip::V4, L4::Tcp, 60}, 0, false, true, 0x300, 0x60, 0x01, 0x01000060},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(c.shape);
        Bytes frame = Filled(b, c.shape.ip, c.shape.l4);
        if (c.header) frame[b.l3 + 8] ^= 0x01;  // the TTL: header checksum wrong, layer 4 unaffected
        if (c.damage != 0) frame[b.l4 + c.damage] ^= 0x10;
        const WriteBack legacy = Receive(frame, false, c.rxcsum, c.bad_fcs);
        ASSERT_TRUE(legacy.arrived);
        EXPECT_EQ(LegacyStatus(legacy) & 0x64, c.legacy_status == 0 ? 0x04u : c.legacy_status);
        EXPECT_EQ(LegacyErrors(legacy), c.legacy_errors);
        const WriteBack advanced = Receive(frame, true, c.rxcsum, c.bad_fcs);
        ASSERT_TRUE(advanced.arrived);
        EXPECT_EQ(advanced.d[2] & 0xFF000060, c.advanced);
    }
}

TEST_F(Offload, FragmentsAreNeitherCheckedNorHashedOnTheirPorts) {
    Make();
    Built b = Build({Ip::V4, L4::Tcp, 60});
    Put16(b.frame, b.l3 + 6, 0x2000);  // more fragments
    b.frame = Filled(b, Ip::V4, L4::Tcp);
    b.frame[b.l4 + 30] ^= 0xFF;
    const WriteBack wb = Receive(b.frame, true, 0xB00);
    ASSERT_TRUE(wb.arrived);
    EXPECT_EQ(wb.d[2] & 0xFF000060, 0x40u);  // the header checked and good, layer 4 not looked at
    EXPECT_EQ(wb.d[0] & 0xFFF0, 0x10u);       // IPv4, no layer-4 type
}

// ---- Fault switches --------------------------------------------------------------------------------------------------

TEST_F(Offload, FaultSwitchesWithholdOrSpoilTheInsertionAndHideErrors) {
    struct Case {
        const char *name;
        sim::RingEngine::Faults faults;
    };
    sim::RingEngine::Faults none, no_insertion, wrong, hidden;
    no_insertion.tx_no_checksum = true;
    wrong.tx_bad_checksum = true;
    hidden.rx_no_checksum_errors = true;
    for (const Case &c : {Case{"none", none}, Case{"tx_no_checksum", no_insertion}, Case{"tx_bad_checksum", wrong},
                          Case{"rx_no_checksum_errors", hidden}}) {
        SCOPED_TRACE(c.name);
        Make(c.faults);
        for (const L4 l4 : {L4::Tcp, L4::Sctp}) {
            const Built b = Build({Ip::V4, l4, 80});
            Built out = b;
            out.frame = Transmit({Context(b, Ip::V4, l4), Data(b.frame.size(), 0x3)}, b.frame).at(0);
            const bool inserted = !c.faults.tx_no_checksum, right = inserted && !c.faults.tx_bad_checksum;
            EXPECT_EQ(out.frame != b.frame, inserted);
            EXPECT_EQ(Ipv4HeaderGood(out), right);
            EXPECT_EQ(L4Good(out, Ip::V4, l4), right);
            const WriteBack wb = Receive(out.frame, true, 0xB00);
            ASSERT_TRUE(wb.arrived);
            EXPECT_EQ(wb.d[2] & 0x60, 0x60u);  // checked in every case
            const bool flagged = !right && !c.faults.rx_no_checksum_errors;
            EXPECT_EQ(wb.d[2] & 0x60000000, flagged ? 0x60000000u : 0u);
        }
        // A damaged frame from outside: flagged unless errors are hidden.
        Built b = Build({Ip::V4, L4::Tcp, 80});
        b.frame = Filled(b, Ip::V4, L4::Tcp);
        b.frame[b.l4 + 40] ^= 1;
        const WriteBack wb = Receive(b.frame, false, 0x300);
        EXPECT_EQ(LegacyErrors(wb), c.faults.rx_no_checksum_errors ? 0u : 0x20u);
        engine_.reset();
        regs_.reset();
        tx_tail_ = 0;
        rx_next_ = {};
    }
}

// ---- Receive-side scaling ----------------------------------------------------------------------------------------------

TEST_F(Offload, RssHashesWithTheKeyWrittenAndSteersByTheTable) {
    Make();
    // The published verification key, entry k of the table = k mod 8, hash reported in the write-back.
    const uint8_t key[40] = {0x6D, 0x5A, 0x56, 0xDA, 0x25, 0x5B, 0x0E, 0xC2, 0x41, 0x67, 0x25, 0x3D, 0x43, 0xA3,
                             0x8F, 0xB0, 0xD0, 0xCA, 0x2B, 0xCB, 0xAE, 0x7B, 0x30, 0xB4, 0x77, 0xCB, 0x2D, 0xA3,
                             0x80, 0x30, 0xF2, 0x0C, 0x6A, 0x42, 0xB7, 0x3B, 0xBE, 0xAC, 0x01, 0xFA};
    for (unsigned i = 0; i < 10; ++i) {
        Write(0x5C80 + 4 * i, key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24);
    }
    for (unsigned i = 0; i < 32; ++i) Write(0x5C00 + 4 * i, 0x03020100 + 0x04040404 * (i & 1));
    Write(kMrqc, 0x330002);
    struct Vector {
        const char *name;
        Ip ip;
        L4 l4;
        std::vector<uint8_t> source, destination;
        uint16_t sport, dport;
        bool fragment;
        uint32_t type, hash;  // the published hash
    };
    const Vector vectors[] = {
        {"TCP/IPv4", Ip::V4, L4::Tcp, {66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, false, 1, 0x51CCC178},
        {"UDP/IPv4 hashes the addresses", Ip::V4, L4::Udp, {66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, false, 2,
         0x323E8FC2},
        {"a TCP fragment hashes the addresses", Ip::V4, L4::Tcp, {199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739,
         true, 2, 0xD718262A},
        {"TCP/IPv6",
         Ip::V6,
         L4::Tcp,
         {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x1F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7},
         {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1},
         2794, 1766, false, 3, 0x40207D3D},
        {"UDP/IPv6 hashes the addresses",
         Ip::V6,
         L4::Udp,
         {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x1F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7},
         {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1},
         2794, 1766, false, 5, 0x2CC18CD5},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        Built b = Build({v.ip, v.l4, 20});
        const size_t at = v.ip == Ip::V4 ? b.l3 + 12 : b.l3 + 8;
        std::copy(v.source.begin(), v.source.end(), b.frame.begin() + static_cast<long>(at));
        std::copy(v.destination.begin(), v.destination.end(), b.frame.begin() + static_cast<long>(at + v.source.size()));
        Put16(b.frame, b.l4, v.sport);
        Put16(b.frame, b.l4 + 2, v.dport);
        if (v.fragment) Put16(b.frame, b.l3 + 6, 0x2000);
        const unsigned queue = (v.hash & 0x7F) % 8;
        const WriteBack wb = Receive(b.frame, true, 0x2000, false, queue);
        ASSERT_TRUE(wb.arrived) << "queue " << queue;
        EXPECT_EQ(wb.d[0] & 0xF, v.type);
        EXPECT_EQ(wb.d[1], v.hash);
    }
}

// ---- Frame events --------------------------------------------------------------------------------------------------

TEST_F(Offload, EventsCarryTheFramesBytesWireLengthAndStampRequest) {
    Make();
    std::vector<std::pair<bool, uint32_t>> fetches;
    engine_->on_fetch([&](bool transmit, unsigned, uint32_t index, const uint8_t *) { fetches.emplace_back(transmit, index); });
    const Built b = Build({Ip::V4, L4::Udp, 30});
    (void)Transmit({Context(b, Ip::V4, L4::Udp), Data(b.frame.size(), 0x3, 0x80000)}, b.frame);
    (void)Transmit({Data(b.frame.size(), 0)}, b.frame);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].kind, sim::RingEngine::FrameEvent::Kind::Sent);
    EXPECT_EQ(events_[0].wire_length, b.frame.size() + 4);
    EXPECT_TRUE(events_[0].stamp_requested);
    EXPECT_FALSE(events_[1].stamp_requested);
    EXPECT_EQ(fetches, (std::vector<std::pair<bool, uint32_t>>{{true, 0}, {true, 1}, {true, 2}}));
    events_.clear();
    ASSERT_TRUE(Receive(b.frame, false, 0).arrived);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, sim::RingEngine::FrameEvent::Kind::Received);
    EXPECT_EQ(events_[0].wire_length, b.frame.size() + 4);
    ASSERT_NE(events_[0].data, nullptr);
    EXPECT_EQ(fetches.back(), (std::pair<bool, uint32_t>{false, 0}));
}

// ---- Ethertype steering: a filter takes the frames of its type to its queue from the first frame after it
// changes, whichever way it changed (the bus, the card's own store, a reset, a register added over it).
TEST_F(Offload, AnEthertypeFilterSteersFromTheFirstFrameAfterItChanges) {
    Make();
    Bytes frame(60, 0x5A);
    frame[0] = 0x02;  // a unicast that promiscuity takes
    Put16(frame, 12, 0x88B5);
    constexpr uint32_t kFilter = 0x5CB0, kSteers = 0xA0000000 | 0x88B5;
    ASSERT_TRUE(Receive(frame, false, 0, false, 0).arrived) << "no filter: queue 0";
    Write(kFilter + 8, kSteers | 5u << 16);
    EXPECT_TRUE(Receive(frame, false, 0, false, 5).arrived) << "written from the bus";
    regs_.poke(kFilter + 8, 0);
    EXPECT_TRUE(Receive(frame, false, 0, false, 0).arrived) << "cleared by the card";
    regs_.poke(kFilter + 28, kSteers | 3u << 16);
    EXPECT_TRUE(Receive(frame, false, 0, false, 3).arrived) << "set by the card";
    regs_.reset_where([](uint32_t offset) { return offset == kFilter + 28; });
    EXPECT_TRUE(Receive(frame, false, 0, false, 0).arrived) << "reset";
    regs_.add({.offset = kFilter + 4, .reset = kSteers | 6u << 16, .writable = 0xFFFFFFFF});
    EXPECT_TRUE(Receive(frame, false, 0, false, 6).arrived) << "added over the filter";
    Write(kFilter + 4, 0x80000000 | 0x88B5 | 6u << 16);
    EXPECT_TRUE(Receive(frame, false, 0, false, 0).arrived) << "enabled without its queue bit";
}

// An IPv4 frame with an authentication header (24 bytes, sequence 0x10 and the word after it 0x20) before TCP, cut
// with the AH counted in the IP header length as the IPsec context gives it: each segment's IPv4 checksum covers the
// IPv4 header alone, and the AH's sequence number and the 64-bit word after it are the first segment's plus n.
TEST(RingOffloadSegments, AnAuthenticatedFrameStepsItsSequenceAndSumsOnlyTheIpHeader) {
    constexpr size_t l3 = 14, ah = 24, l4 = l3 + 20 + ah, tcp = 20, payload = 250, mss = 100;
    Bytes frame(l4 + tcp + payload, 0);
    Put16(frame, 12, 0x0800);
    frame[l3] = 0x45;
    Put16(frame, l3 + 2, static_cast<uint16_t>(20 + ah + tcp + payload));
    frame[l3 + 8] = 64;
    frame[l3 + 9] = 51;  // AH
    frame[l3 + 20] = 6;  // the AH's next header: TCP
    frame[l3 + 20 + 1] = 4;
    frame[l3 + 20 + 11] = 0x10;  // sequence number
    frame[l3 + 20 + 19] = 0x20;  // the 64-bit word after it
    frame[l4 + 12] = 0x50;
    for (size_t i = 0; i < payload; ++i) frame[l4 + tcp + i] = static_cast<uint8_t>(i);
    sim::offload::Headers h;
    h.l3 = l3;
    h.l4 = l4;
    h.ipv4 = true;
    h.kind = sim::offload::L4::Tcp;
    const std::vector<sim::Frame> segments = sim::offload::segment_tcp(frame, h, l4 + tcp, mss, {});
    ASSERT_EQ(segments.size(), 3u);
    for (size_t n = 0; n < segments.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes &seg = segments[n];
        EXPECT_EQ(Sum(&seg[l3], 20), 0xFFFFu);  // the header's 20 bytes, the AH left out
        EXPECT_EQ(seg[l3 + 20 + 11], 0x10 + n);
        EXPECT_EQ(seg[l3 + 20 + 19], 0x20 + n);
        EXPECT_EQ(Get16(seg, l3 + 4), n);  // identification
    }
}

}  // namespace

}  // namespace sim_ring_offload_test
