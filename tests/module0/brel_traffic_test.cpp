// Traffic through module 0 on the simulated quad-port card feeds the card's own parts: in MAC loopback the frames
// count in the statistics that VekGetAdapterStatistics gathers, a PTP frame latches both time stamps and its
// sequence id, and the descriptor caches hold the descriptors the ring engine fetched. Everything through the
// library's calls.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "brel_card_fixture.h"
#include "refsums.h"
#include "vekoffload.h"
#include "vektxrx.h"
#include "wire.h"

namespace module0_brel_traffic_test {

namespace {

using brelcard::CardTest;
using brelcard::Image;
using Bytes = std::vector<UINT8>;

constexpr UINT32 kRingFlags = 0xE0000000;  // the tools' flags with the transmit/receive flag (bit 31)
constexpr UINT32 kRctl = 0x0100, kTimeout = 500;
constexpr VEK_STATUS kUnavailable = 0xC5DA2014;
constexpr UINT8 kStation[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};  // words 0-2 of the image
constexpr UINT16 kPtpEthertype = 0x88F7;

// A frame of `size` bytes (no FCS) to the station address with `ethertype` and a pattern from `seed`.
Bytes Frame(size_t size, UINT32 seed, UINT16 ethertype = 0x88B5) {
    Bytes f(size);
    std::memcpy(f.data(), kStation, 6);
    const UINT8 source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    std::memcpy(f.data() + 6, source, 6);
    f[12] = static_cast<UINT8>(ethertype >> 8);
    f[13] = static_cast<UINT8>(ethertype);
    for (size_t i = 14; i < size; ++i) f[i] = static_cast<UINT8>(seed * 37 + i);
    return f;
}
// A PTP event message: its sequence id at byte 30 of the message.
Bytes PtpFrame(UINT16 sequence) {
    Bytes f = Frame(90, 0, kPtpEthertype);
    std::fill(f.begin() + 14, f.end(), 0);
    f[14 + 30] = static_cast<UINT8>(sequence >> 8);
    f[14 + 31] = static_cast<UINT8>(sequence);
    return f;
}

class Traffic : public CardTest {
  protected:
    // Port 0 opened for transmit and receive with the rings of `type`, both units on, MAC loopback.
    VEK_ADAPTER_HANDLE Start(VEK_DESCRIPTOR_TYPE type, const std::string &extra = "") {
        VEK_ADAPTER_HANDLE handle = Open(extra, Image(), 1, kRingFlags);
        EXPECT_NE(handle, nullptr);
        if (handle == nullptr) return nullptr;
        EXPECT_EQ(VekSetTxDescriptorType(handle, type), VEK_SUCCESS);
        EXPECT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
        EXPECT_EQ(_VekBrelStartRings(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        SetReg(handle, kRctl, (Reg(handle, kRctl) & ~0xC0u) | 0x40);
        return handle;
    }
    // One frame sent and confirmed on queue 0, and taken back off receive queue 0.
    static void RoundTrip(VEK_ADAPTER_HANDLE handle, const Bytes &frame) {
        Bytes copy = frame;
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, copy.data(), static_cast<UINT32>(copy.size()), kTimeout,
                                                   nullptr),
                  VEK_SUCCESS);
        Bytes back(16384);
        UINT32 length = static_cast<UINT32>(back.size()), flags = 0;
        VEK_GENERIC_DESCRIPTOR descriptor{0, 0};
        ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, back.data(), &length, &flags, &descriptor), VEK_SUCCESS);
        back.resize(length);
        EXPECT_EQ(back, frame);
    }
    static void NoProblems() { EXPECT_EQ(sim::m144_log_problems(brelcard::kPort0), std::vector<std::string>{}); }
};

// ---- Statistics ---------------------------------------------------------------------------------------------------

TEST_F(Traffic, LoopbackFramesCountInTheStatisticsAndTheirOctetsWithTheFcs) {
    VEK_ADAPTER_HANDLE handle = Start(VEK_DESC_ADVANCED);
    ASSERT_NE(handle, nullptr);
    // One frame of each length class: 64, 65-127, 128-255, 512-1023 and 1024-1522 bytes on the wire.
    const size_t sizes[] = {60, 100, 200, 1000, 1514};
    UINT64 octets = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        RoundTrip(handle, Frame(sizes[i], static_cast<UINT32>(i)));
        octets += sizes[i] + 4;
    }
    zuvo_hw_stats stats{};
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 5u);
    EXPECT_EQ(stats.gprc, 5u);
    EXPECT_EQ(stats.gotc, octets);
    EXPECT_EQ(stats.gorc, octets);
    EXPECT_EQ(stats.tot, octets);
    EXPECT_EQ(stats.tor, octets);
    EXPECT_EQ(stats.tpt, 5u);
    EXPECT_EQ(stats.tpr, 5u);
    const UINT64 classes[] = {stats.ptc64, stats.ptc127, stats.ptc255, stats.ptc511, stats.ptc1023, stats.ptc1522};
    EXPECT_EQ((std::vector<UINT64>(classes, classes + 6)), (std::vector<UINT64>{1, 1, 1, 0, 1, 1}));
    EXPECT_EQ(stats.prc64 + stats.prc127 + stats.prc255 + stats.prc511 + stats.prc1023 + stats.prc1522, 5u);
    EXPECT_EQ(stats.mptc + stats.bptc + stats.mprc + stats.bprc, 0u);  // all unicast

    // A second read accumulates only the new traffic.
    for (UINT32 i = 0; i < 3; ++i) RoundTrip(handle, Frame(128, 10 + i));
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 8u);
    EXPECT_EQ(stats.gprc, 8u);
    EXPECT_EQ(stats.gotc, octets + 3 * 132);
    EXPECT_EQ(stats.gorc, octets + 3 * 132);

    // A buffer one byte short is refused, and the traffic is still taken into the module's counters.
    RoundTrip(handle, Frame(64, 20));
    Bytes small(671);
    EXPECT_EQ(VekGetAdapterStatistics(handle, small.data(), static_cast<UINT32>(small.size())), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_VekBrelInterface(handle)->HwStats.gptc, 9u);
    EXPECT_EQ(_VekBrelInterface(handle)->HwStats.gorc, octets + 3 * 132 + 68);

    // Clearing zeroes both the module's counters and the card's.
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 0u);
    EXPECT_EQ(stats.gprc, 0u);
    EXPECT_EQ(stats.gotc, 0u);
    EXPECT_EQ(stats.gorc, 0u);
    RoundTrip(handle, Frame(60, 30));
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 1u);
    EXPECT_EQ(stats.gorc, 64u);
    NoProblems();
}

// ---- Time stamps --------------------------------------------------------------------------------------------------

struct StampCase {
    const char *name;
    VEK_DESCRIPTOR_TYPE type;  // advanced: the descriptor asks for the stamp; legacy: the 1588 ethertype filter
    bool no_rx_timestamp;
};

class TrafficStamps : public Traffic, public ::testing::WithParamInterface<StampCase> {};

TEST_P(TrafficStamps, APtpFrameInMacLoopbackLatchesBothStampsInItsSendWindow) {
    const StampCase c = GetParam();
    VEK_ADAPTER_HANDLE handle = Start(c.type, c.no_rx_timestamp ? R"(, "faults": {"no_rx_timestamp": true})" : "");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x10000)), VEK_SUCCESS);
    sim::advance_ns(1'000'000);  // the system time well away from 0
    UINT64 before = 0, after = 0, tx = 0, rx = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    RoundTrip(handle, PtpFrame(0x4321));
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);

    ASSERT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_SUCCESS);
    EXPECT_GE(tx, before);
    EXPECT_LE(tx, after);
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_NO_TIMESTAMP_FOUND);  // read once, released
    if (c.no_rx_timestamp) {
        EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &rx), VEK_NO_TIMESTAMP_FOUND);
    } else {
        ASSERT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &rx), VEK_SUCCESS);
        EXPECT_GE(rx, before);
        EXPECT_LE(rx, after);
        UINT16 sequence = 0;
        ASSERT_EQ(VekTimesyncGetRxSequenceId(handle, &sequence), VEK_SUCCESS);
        EXPECT_EQ(sequence, 0x4321);
        EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &rx), VEK_NO_TIMESTAMP_FOUND);
    }

    // Another exchange: the self-check passes on both stamps (and fails without the receive stamp).
    RoundTrip(handle, PtpFrame(7));
    EXPECT_EQ(VekCheckValidTimeStamp(handle), c.no_rx_timestamp ? VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED : VEK_SUCCESS);
    // A frame of another type latches nothing.
    (void)VekTimesyncClearTxPacketTimestamp(handle);
    (void)VekTimesyncClearRxPacketTimestamp(handle);
    RoundTrip(handle, Frame(90, 3));
    if (c.type == VEK_DESC_LEGACY) {
        EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    }
    EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    NoProblems();
}

INSTANTIATE_TEST_SUITE_P(ByDescriptorAndFault, TrafficStamps,
                         ::testing::Values(StampCase{"Advanced", VEK_DESC_ADVANCED, false},
                                           StampCase{"Legacy", VEK_DESC_LEGACY, false},
                                           StampCase{"NoRxTimestamp", VEK_DESC_ADVANCED, true}),
                         [](const ::testing::TestParamInfo<StampCase> &c) { return std::string(c.param.name); });

// ---- Descriptor caches ----------------------------------------------------------------------------------------------

TEST_F(Traffic, TheDescriptorCachesShowTheDescriptorsFetched) {
    VEK_ADAPTER_HANDLE handle = Start(VEK_DESC_LEGACY);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetDescriptorCacheSize(handle), 5120u);  // 8 + 8 queues
    UINT32 start = 0, end = 0;
    ASSERT_EQ(VekGetDescriptorCacheRange(handle, VEK_DESCRIPTOR_CACHE_TX, &start, &end), VEK_SUCCESS);
    ASSERT_EQ(start, 512u);
    ASSERT_EQ(end, 1280u);
    auto cached = [&](UINT32 first) {
        std::array<UINT32, 4> dwords{};
        for (UINT32 k = 0; k < 4; ++k) EXPECT_EQ(VekReadDescriptorCache32(handle, first + k, &dwords[k]), VEK_SUCCESS);
        return dwords;
    };
    // A descriptor of a ring in DMA memory, read through the library's copy (the driver's memory in a requests run).
    auto dwords = [](const VEK_GENERIC_DESCRIPTOR &ring) {
        VEK_GENERIC_DESCRIPTOR d{};
        VekKtoUMemcpy(&d, &ring, sizeof d);
        return std::array<UINT32, 4>{static_cast<UINT32>(d.LowPart), static_cast<UINT32>(d.LowPart >> 32),
                                     static_cast<UINT32>(d.HighPart), static_cast<UINT32>(d.HighPart >> 32)};
    };
    // Before any traffic the caches hold nothing.
    EXPECT_EQ(cached(0), (std::array<UINT32, 4>{}));
    EXPECT_EQ(cached(start), (std::array<UINT32, 4>{}));

    constexpr UINT32 kFrames = 10;
    std::vector<std::array<UINT32, 4>> sent, handed;
    std::vector<UINT32> tx_slots, rx_slots;
    for (UINT32 i = 0; i < kFrames; ++i) {
        ZUVO_TX_CONTROL_STRUCT tx{};
        ASSERT_EQ(VekGetTxControlStructureForQueue(handle, 0, &tx), VEK_SUCCESS);
        ZUVO_RX_CONTROL_STRUCT rx{};
        ASSERT_EQ(VekGetRxControlStructureForQueue(handle, 0, &rx), VEK_SUCCESS);
        // The receive descriptor as handed to the card, before the frame comes back into it.
        handed.push_back(dwords(rx.RxDescVirtual[rx.RxDescTailIndex]));
        rx_slots.push_back(rx.RxDescTailIndex % 16);
        const UINT32 index = tx.TxNextAvailDesc;
        tx_slots.push_back(index % 24);
        RoundTrip(handle, Frame(100 + 10 * i, i));
        std::array<UINT32, 4> d = dwords(tx.TxDescVirtual[index]);
        d[3] &= ~0xFu;  // the done status written back after the fetch
        sent.push_back(d);
        EXPECT_EQ(sent.back()[2] & 0xFFFF, 100 + 10 * i);
    }
    // Queue 0's slots: transmit from the range's start, 24 a queue; receive from 0, 16 a queue.
    for (UINT32 i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cached(start + 4 * tx_slots[i]), sent[i]);
        EXPECT_EQ(cached(4 * rx_slots[i]), handed[i]);
    }
    // Queue 1 saw no traffic.
    EXPECT_EQ(cached(start + 96), (std::array<UINT32, 4>{}));
    EXPECT_EQ(cached(64), (std::array<UINT32, 4>{}));
    NoProblems();
}

// ---- Receive checksum status through the module ------------------------------------------------------------------

TEST_F(Traffic, AnIpv4HeaderDamagedOnTheWireIsFlaggedInTheStatusFlags) {
    VEK_ADAPTER_HANDLE handle = Start(VEK_DESC_ADVANCED);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x10 | 0x40)), VEK_SUCCESS);
    // An IPv4/UDP frame with a header checksum that is wrong, and a zero UDP checksum (none).
    Bytes f = Frame(14 + 20 + 8 + 10, 0, 0x0800);
    std::fill(f.begin() + 14, f.end(), 0);
    f[14] = 0x45;
    f[17] = 38;
    f[22] = 64;
    f[23] = 17;
    f[24] = 0x12;  // not the header's checksum
    f[37] = 0x12;  // destination port
    f[39] = 18;    // UDP length
    sim::wire_inject(brelcard::kPort0, f);
    Bytes back(16384);
    UINT32 length = static_cast<UINT32>(back.size()), flags = 0;
    VEK_GENERIC_DESCRIPTOR descriptor{0, 0};
    ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, back.data(), &length, &flags, &descriptor), VEK_SUCCESS);
    EXPECT_EQ(flags & 0xFF, 0x1u | 0x40u);  // end of packet, the IP checksum error; UDP without a checksum is good
    EXPECT_EQ(static_cast<UINT32>(descriptor.LowPart) & 0x7F0, 0x10u | 0x200u);  // IPv4, UDP
    EXPECT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, back.data(), &length, &flags, &descriptor), kUnavailable);
}

// ---- Checksum offloads through module 0, and the card's fault switches -------------------------------------------

// An IPv4 frame to the station address with a TCP (protocol 6) or SCTP (132) header and 80 payload bytes; the
// layer-4 checksum field zero, and the IPv4 header's too on TCP (module 0 asks for no header checksum with the
// SCTP CRC alone, so that frame carries its own).
Bytes Ipv4Frame(UINT8 protocol) {
    const size_t l4 = protocol == 6 ? 20 : 12;
    Bytes f = Frame(14 + 20 + l4 + 80, 5, 0x0800);
    std::fill(f.begin() + 14, f.begin() + 14 + 20 + static_cast<long>(l4), 0);
    f[14] = 0x45;
    f[16] = static_cast<UINT8>((20 + l4 + 80) >> 8);
    f[17] = static_cast<UINT8>(20 + l4 + 80);
    f[22] = 64;
    f[23] = protocol;
    const UINT8 addresses[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    std::copy(addresses, addresses + 8, f.begin() + 26);
    f[35] = 7;  // ports 7 -> 9
    f[37] = 9;
    if (protocol == 6) f[46] = 0x50;  // header length 20
    if (protocol == 132) {
        const UINT16 sum = refsums::InternetChecksum(&f[14], 20);
        f[24] = static_cast<UINT8>(sum >> 8);
        f[25] = static_cast<UINT8>(sum);
    }
    return f;
}
bool HeaderGood(const Bytes &f) { return refsums::OnesComplementSum(&f[14], 20) == 0xFFFF; }
bool TransportGood(const Bytes &f) {
    if (f[23] == 132) {
        Bytes packet(f.begin() + 34, f.end());
        std::fill(packet.begin() + 8, packet.begin() + 12, 0);
        const UINT32 crc = refsums::Crc32c(packet.data(), packet.size());
        return f[42] == static_cast<UINT8>(crc) && f[43] == static_cast<UINT8>(crc >> 8) &&
               f[44] == static_cast<UINT8>(crc >> 16) && f[45] == static_cast<UINT8>(crc >> 24);
    }
    return refsums::TransportChecksum(&f[26], &f[30], 6, &f[34], f.size() - 34, 16) == static_cast<UINT16>(f[50] << 8 | f[51]);
}

struct OffloadCase {
    const char *name;
    const char *faults;
    UINT8 protocol;
    bool inserted_right;  // the frame comes back with good checksums
    UINT32 error_flags;   // the receive status flags' checksum errors (0x40 IP, 0x20 layer 4)
};

class TrafficOffload : public Traffic, public ::testing::WithParamInterface<OffloadCase> {};

TEST_P(TrafficOffload, TheCardInsertsAndChecksWhatModule0Asks) {
    const OffloadCase c = GetParam();
    VEK_ADAPTER_HANDLE handle = Start(VEK_DESC_ADVANCED, std::string(R"(, "faults": {)") + c.faults + "}");
    ASSERT_NE(handle, nullptr);
    const bool sctp = c.protocol == 132;
    // Transmit: IPv4 and TCP checksums, or the SCTP CRC; receive: the IPv4 and TCP/UDP checks, or the SCTP one.
    const UINT32 offloads = sctp ? 0x200000 | 0x400000 | 0x10 : 0x1 | 0x4 | 0x10 | 0x40;
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(offloads)), VEK_SUCCESS);
    VEK_PACKET_CONTEXT_INFO info{};
    info.PacketType = sctp ? 0x21 : 0x11;
    info.MacLength = 14;
    info.IpHeaderLength = 20;
    info.IpPacketType = 1;
    info.L4PacketType = sctp ? 2 : 1;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle, &info), VEK_SUCCESS);
    const Bytes frame = Ipv4Frame(c.protocol);
    Bytes copy = frame;
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, copy.data(), static_cast<UINT32>(copy.size()), kTimeout,
                                               nullptr),
              VEK_SUCCESS);
    Bytes back(16384);
    UINT32 length = static_cast<UINT32>(back.size()), flags = 0;
    VEK_GENERIC_DESCRIPTOR descriptor{0, 0};
    ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, back.data(), &length, &flags, &descriptor), VEK_SUCCESS);
    back.resize(length);
    ASSERT_EQ(back.size(), frame.size());
    EXPECT_EQ(TransportGood(back), c.inserted_right);
    EXPECT_EQ(HeaderGood(back), sctp || c.inserted_right);
    EXPECT_EQ(flags & 0x60, c.error_flags);
    // The write-back's status: IPv4 and layer 4 checked; its packet type: IPv4 and TCP or SCTP.
    EXPECT_EQ(static_cast<UINT32>(descriptor.HighPart) & 0x60, 0x60u);
    EXPECT_EQ(static_cast<UINT32>(descriptor.LowPart) & 0x7F0, 0x10u | (sctp ? 0x400u : 0x100u));
    NoProblems();
}

INSTANTIATE_TEST_SUITE_P(
    ByFault, TrafficOffload,
    ::testing::Values(OffloadCase{"Tcp", "", 6, true, 0}, OffloadCase{"Sctp", "", 132, true, 0},
                      OffloadCase{"TcpNotInserted", R"("tx_no_checksum": true)", 6, false, 0x60},
                      OffloadCase{"SctpNotInserted", R"("tx_no_checksum": true)", 132, false, 0x20},
                      OffloadCase{"TcpInsertedWrong", R"("tx_bad_checksum": true)", 6, false, 0x60},
                      OffloadCase{"SctpInsertedWrong", R"("tx_bad_checksum": true)", 132, false, 0x20},
                      OffloadCase{"ErrorsHidden", R"("tx_no_checksum": true, "rx_no_checksum_errors": true)", 6, false, 0}),
    [](const ::testing::TestParamInfo<OffloadCase> &c) { return std::string(c.param.name); });

}  // namespace

}  // namespace module0_brel_traffic_test
