// Checksums and CRCs of the packet builder: the three CRCs against their check values, assembled stacks whose
// checksums the test verifies with its own sums, the partial and segmentation seeds, the offsets and walks,
// and walks that must stop at the end of the frame. Also the engine's random lengths and payload patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "packet_fixture.h"
#include "platform.h"
#include "toskengine.h"

namespace diag_tosk_checksum_test {

namespace {

using packettest::Assemble;
using packettest::Be16;
using packettest::OnesSum;

const UINT8 kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(ToskCrc, CheckValuesAndEmptyInputs) {
    EXPECT_EQ(_ToskCrc32Calculate(kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(_ToskCrc32Calculate(kCheck, 0), 0u);
    EXPECT_EQ(_ToskCalculateFcoeCrc(kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(_ToskCalculateFcoeCrc(kCheck, 0), 0u);
    EXPECT_EQ(_ToskCalculateFcoeCrc(kCheck, -1), 0u);
    EXPECT_EQ(~_ToskFcoeUpdateCrc(0xFFFFFFFF, kCheck, 9), 0xCBF43926u);
    // CRC-32C, returned byte-reversed so that the host-order store and the header conversion put it on the wire
    // least significant byte first.
    EXPECT_EQ(_ToskSctpCrc32Calculate(kCheck, 9), __builtin_bswap32(0xE3069283u));
    EXPECT_EQ(_ToskSctpCrc32Calculate(kCheck, 0), 0u);
    for (UINT32 i = 0; i < 256; ++i) {
        ASSERT_EQ(_ToskSctpBuildCrcTable(i), Global_SctpCrc32Table[i]) << i;
        ASSERT_EQ(_ToskFcoeBuildCrcTable(i), Global_Crc32Table[i]) << i;
    }
    EXPECT_EQ(Global_SctpCrc32Table[1], 0xF26B8303u);
    EXPECT_EQ(_ToskSctpReflect32(1), 0x80000000u);
    EXPECT_EQ(_ToskCrc32Reflect(0x3, 4), 0xCu);
}

// ---- Assembled stacks, verified with the test's own sums -------------------------------------------------------

struct StackCase {
    const char *name;
    std::vector<UINT32> stack;   // innermost first
    UINT32 extensions;           // IPv6 extension headers to add
    UINT32 layer3;               // where the IP header lands
    UINT32 headers;              // total header bytes
};

class StackedFrames : public packettest::BareNode, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackedFrames, ChecksumsVerifyAndLengthsMatchTheTables) {
    const StackCase &c = GetParam();
    for (UINT32 type : c.stack) {
        TOSK_PROTOCOL_HEADER *slot = Add(type);
        ASSERT_NE(slot, nullptr);
        if (type == TOSK_HEADER_IPV6) {
            for (UINT32 i = 0; i < c.extensions; ++i) ASSERT_NE(ToskAddIpV6ExtensionHeader(slot, 6, nullptr, i % 3), 0u);
        }
    }
    TOSK_TXRX_PARAMETERS params{};
    params.PacketSize = 200;
    ToskAddSctpChunk(node_, &params, 3, 0, nullptr, 0);  // only where SCTP is stacked
    const UINT32 payload = 27;
    const bool sctp = _ToskIsSctpHeaderPresent(&Info());
    const std::vector<UINT8> frame = Assemble(node_, payload);
    ASSERT_EQ(frame.size(), c.headers + (sctp ? 0 : payload));
    const UINT8 *ip = frame.data() + c.layer3;
    const bool v4 = (ip[0] >> 4) == 4;
    UINT32 l4 = 0;
    UINT8 protocol = 0;
    UINT32 pseudo = 0;
    if (v4) {
        const UINT32 ihl = 4u * (ip[0] & 0xF);
        EXPECT_EQ(OnesSum(ip, ihl), 0xFFFFu) << "IPv4 header checksum";
        EXPECT_EQ(Be16(ip + 2), frame.size() - c.layer3);
        protocol = ip[9];
        l4 = c.layer3 + ihl;
        pseudo = OnesSum(ip + 12, 8);
    } else {
        EXPECT_EQ(ip[0] >> 4, 6);
        EXPECT_EQ(Be16(ip + 4), frame.size() - c.layer3 - 40);
        protocol = ip[6];
        l4 = c.layer3 + 40;
        // Step over the extension headers with the test's own walk.
        for (UINT32 i = 0; i < c.extensions; ++i) {
            const UINT8 next = frame[l4];
            const UINT32 size = 2u + frame[l4 + 1];
            l4 += size + (8 - size % 8) % 8;
            protocol = next;
        }
        pseudo = OnesSum(ip + 8, 32);
    }
    const UINT32 segment = static_cast<UINT32>(frame.size()) - l4;
    switch (c.stack[0]) {
        case TOSK_HEADER_TCP:
            EXPECT_EQ(protocol, 6);
            EXPECT_EQ(OnesSum(frame.data() + l4, segment, pseudo + 6 + segment), 0xFFFFu) << "TCP checksum";
            break;
        case TOSK_HEADER_UDP:
            EXPECT_EQ(protocol, 17);
            EXPECT_EQ(Be16(frame.data() + l4 + 4), segment);
            EXPECT_EQ(OnesSum(frame.data() + l4, segment, pseudo + 17 + segment), 0xFFFFu) << "UDP checksum";
            break;
        case TOSK_HEADER_SCTP: {
            EXPECT_EQ(protocol, 132);
            std::vector<UINT8> copy(frame.begin() + l4, frame.end());
            const UINT8 stored[4] = {copy[8], copy[9], copy[10], copy[11]};
            std::fill(copy.begin() + 8, copy.begin() + 12, 0);
            const UINT32 crc = packettest::ReferenceCrc32c(copy.data(), copy.size());
            const UINT8 wire[4] = {static_cast<UINT8>(crc), static_cast<UINT8>(crc >> 8), static_cast<UINT8>(crc >> 16),
                                   static_cast<UINT8>(crc >> 24)};
            EXPECT_EQ(0, std::memcmp(stored, wire, 4)) << "SCTP CRC-32C";
            EXPECT_EQ(Be16(copy.data() + 14), 156u) << "DATA chunk length: 16 + 138 + 2 bytes of padding";
            break;
        }
        default: FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackedFrames,
    ::testing::Values(
        StackCase{"UdpIpv4Ethernet", {TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II}, 0, 14, 42},
        StackCase{"TcpIpv4Vlan", {TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_VLAN_ETH_II}, 0, 18, 58},
        StackCase{"TcpIpv4Snap", {TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_8023_SNAP}, 0, 22, 62},
        StackCase{"UdpIpv4VlanSnap", {TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_VLAN_ETH_SNAP}, 0, 26, 54},
        StackCase{"TcpIpv6Ethernet", {TOSK_HEADER_TCP, TOSK_HEADER_IPV6, TOSK_HEADER_ETH_II}, 0, 14, 74},
        StackCase{"UdpIpv6ExtensionsVlan", {TOSK_HEADER_UDP, TOSK_HEADER_IPV6, TOSK_HEADER_VLAN_ETH_II}, 3, 18, 90},
        StackCase{"TcpIpv6Extensions", {TOSK_HEADER_TCP, TOSK_HEADER_IPV6, TOSK_HEADER_ETH_II}, 2, 14, 90},
        StackCase{"SctpIpv4Ethernet", {TOSK_HEADER_SCTP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II}, 0, 14, 46 + 156},
        StackCase{"SctpIpv6Vlan", {TOSK_HEADER_SCTP, TOSK_HEADER_IPV6, TOSK_HEADER_VLAN_ETH_II}, 0, 18,
                  70 + 156}),
    [](const ::testing::TestParamInfo<StackCase> &param) { return param.param.name; });

TEST_F(StackedFrames, EthernetTypesFollowTheStack) {
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV6, TOSK_HEADER_VLAN_ETH_II});
    const std::vector<UINT8> frame = Assemble(node_, 4);
    EXPECT_EQ(Be16(&frame[12]), 0x8100u);
    EXPECT_EQ(Be16(&frame[14]), 0x0001u);
    EXPECT_EQ(Be16(&frame[16]), 0x86DDu);
}

// ---- Single checksums on host-order frames ---------------------------------------------------------------------

class Checksums : public packettest::BareNode {
  protected:
    // A host-order UDP/IPv4/Ethernet frame with Payload bytes, its lengths filled.
    std::vector<UINT8> UdpFrame(UINT32 Payload) {
        Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
        std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
        Slot(0).Udp.Length = static_cast<UINT16>(8 + Payload);
        Slot(1).IpV4.TotalLength = static_cast<UINT16>(28 + Payload);
        Slot(1).IpV4.Source = 0x0A000001;
        Slot(1).IpV4.Destination = 0x0A000002;
        std::memcpy(frame.data(), Slot(2).Header, 14);
        std::memcpy(frame.data() + 14, Slot(1).Header, 20);
        std::memcpy(frame.data() + 34, Slot(0).Header, 8);
        for (UINT32 i = 0; i < Payload; ++i) frame[42 + i] = static_cast<UINT8>(3 * i + 1);
        return frame;
    }
};

TEST_F(Checksums, AUdpSumOfZeroGoesOutAsAllOnes) {
    std::vector<UINT8> frame = UdpFrame(10);
    frame[42] = 0;
    frame[43] = 0;
    UINT16 offset = 0;
    const UINT16 first = _ToskGetUdpChecksum(node_, frame.data(), &offset, 52, 0);
    EXPECT_EQ(offset, 40);
    // The zero payload word becomes the checksum: the sum is then 0xFFFF and its complement 0.
    frame[42] = static_cast<UINT8>(first >> 8);
    frame[43] = static_cast<UINT8>(first);
    const UINT16 zero = _ToskGetUdpChecksum(node_, frame.data(), &offset, 52, 0);
    EXPECT_EQ(zero, 0xFFFF);
}

TEST_F(Checksums, PartialSumsAreThePseudoHeaderSeeds) {
    std::vector<UINT8> frame = UdpFrame(10);
    UINT16 offset = 0;
    // 10.0.0.1 and 10.0.0.2, protocol 17, length 18.
    const UINT32 seed = 0x0A00 + 0x0001 + 0x0A00 + 0x0002 + 17 + 18;
    EXPECT_EQ(_ToskGetUdpChecksum(node_, frame.data(), &offset, 52, 1), seed);
    EXPECT_EQ(_ToskGetUdpChecksumIpV4(node_, frame.data(), &offset, 52, 1), seed);

    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    std::memcpy(frame.data(), Slot(2).Header, 14);
    Slot(1).IpV4.TtlProtocol = 0xFF06;
    std::memcpy(frame.data() + 14, Slot(1).Header, 20);
    std::memcpy(frame.data() + 34, Slot(0).Header, 20);
    const UINT16 mode1 = _ToskGetTcpChecksum(node_, frame.data(), &offset, 1, 64);
    const UINT16 mode2 = _ToskGetTcpChecksum(node_, frame.data(), &offset, 2, 64);
    EXPECT_EQ(offset, 50);
    EXPECT_EQ(mode2, 0xC0AF);  // 192.168.0.1, 255.255.255.255 and 6, folded; no length
    EXPECT_EQ(mode1, mode2 + 30);  // the TCP length, 64 - 34
}

TEST_F(Checksums, Ipv4HeaderChecksumAndItsEdges) {
    std::vector<UINT8> frame = UdpFrame(0);
    UINT16 offset = 0;
    const UINT16 sum = _ToskGetIpV4Checksum(node_, frame.data(), &offset);
    EXPECT_EQ(offset, 24);
    std::memcpy(frame.data() + 24, &sum, 2);
    _ToskArrangeIpV4HeaderInNetworkByteOrder(frame.data() + 14);
    EXPECT_EQ(OnesSum(frame.data() + 14, 20), 0xFFFFu);
    frame[15] = 0x40;  // IHL 0 (host order: version and IHL in the second byte)
    EXPECT_EQ(_ToskGetIpV4Checksum(node_, frame.data(), &offset), 0xFFFF);
}

TEST_F(Checksums, SctpChecksumOnlyWhenAskedAndFromTheLayer4Walk) {
    std::vector<UINT8> frame(128, 0x5A);
    UINT16 offset = 77;
    EXPECT_EQ(_ToskGetSctpChecksum(node_, frame.data(), &offset, 128, 0), 0u);
    EXPECT_EQ(_ToskGetSctpChecksum(node_, frame.data(), nullptr, 128, 1), 0u);
    EXPECT_EQ(offset, 77);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](UINT8 b) { return b == 0x5A; }));

    // Network order: VLAN tag, IPv4 with 4 option bytes, SCTP at 18 + 24.
    std::fill(frame.begin(), frame.end(), 0);
    const UINT8 head[] = {0x81, 0x00, 0x00, 0x01, 0x08, 0x00, 0x46, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0xFF, 132};
    std::memcpy(frame.data() + 12, head, sizeof(head));
    std::fill(frame.begin() + 42, frame.end(), 0x33);
    // CRC-32C of the 86 bytes from the SCTP header to the end of the frame, 0x33 with the checksum field zeroed:
    // 0x7D6084CF, returned byte-reversed.
    std::vector<UINT8> sctp4(86, 0x33);
    std::fill(sctp4.begin() + 8, sctp4.begin() + 12, 0);
    EXPECT_EQ(packettest::ReferenceCrc32c(sctp4.data(), sctp4.size()), 0x7D6084CFu);
    EXPECT_EQ(_ToskGetSctpChecksum(node_, frame.data(), &offset, 128, 1), 0xCF84607Du);
    EXPECT_EQ(offset, 42 + 8);
    EXPECT_EQ(frame[42 + 7], 0x33);
    EXPECT_EQ(frame[42 + 8], 0);
    EXPECT_EQ(frame[42 + 12], 0x33);

    // IPv6: SCTP right after the 40-byte header.
    std::fill(frame.begin(), frame.end(), 0);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    frame[14] = 0x60;
    frame[20] = 132;
    // 74 zero bytes from the SCTP header on: CRC-32C 0x5370D91B, byte-reversed.
    const std::vector<UINT8> sctp6(74, 0);
    EXPECT_EQ(packettest::ReferenceCrc32c(sctp6.data(), sctp6.size()), 0x5370D91Bu);
    EXPECT_EQ(_ToskGetSctpChecksum(node_, frame.data(), &offset, 128, 1), 0x1BD97053u);
    EXPECT_EQ(offset, 54 + 8);
    // No SCTP header found: nothing is zeroed and the offset says so.
    frame[20] = 6;
    frame[62] = 0x77;
    EXPECT_EQ(_ToskGetSctpChecksum(node_, frame.data(), &offset, 128, 1), 0u);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(frame[62], 0x77);
}

TEST(ToskOffsets, Layer3OffsetsByType) {
    const struct {
        UINT16 type, inner;
        UINT8 byte14, byte18;
        UINT32 offset;
    } cases[] = {
        {0x0800, 0, 0, 0, 14},      {0x86DD, 0, 0, 0, 14},      {0x88F7, 0, 0, 0, 48},
        {100, 0, 0xAA, 0, 22},      {100, 0, 0x00, 0, 14},      {0x8100, 0x0800, 0, 0, 18},
        {0x8100, 0x88F7, 0, 0, 52}, {0x8100, 0x8906, 0, 0, 64}, {0x8100, 60, 0, 0xAA, 26},
        {0x8100, 60, 0, 0x00, 18},
    };
    for (const auto &c : cases) {
        UINT8 frame[64] = {};
        std::memcpy(frame + 12, &c.type, 2);  // host order
        std::memcpy(frame + 16, &c.inner, 2);
        frame[14] = c.byte14;
        frame[18] = c.byte18;
        EXPECT_EQ(_ToskGetLayer3HeaderOffset(frame), c.offset) << std::hex << c.type;
    }
}

// A host-order Ethernet and IPv4 header with the given protocol and header length.
std::vector<UINT8> Ipv4Frame(UINT8 Protocol, UINT8 Ihl = 5, size_t Size = TOSK_MAX_PACKET_SIZE) {
    std::vector<UINT8> frame(Size, 0);
    frame[12] = 0x00;
    frame[13] = 0x08;
    frame[15] = static_cast<UINT8>(0x40 | Ihl);
    frame[22] = Protocol;
    return frame;
}

TEST(ToskOffsets, Layer4WalksEndWhereTheyCannotGoOn) {
    UINT32 type = 99;
    std::vector<UINT8> gre = Ipv4Frame(47);
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV4(nullptr, gre.data(), &type), 34u);
    EXPECT_EQ(type, 0u);
    std::vector<UINT8> udp = Ipv4Frame(17, 6);
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV4(nullptr, udp.data(), &type), 38u);
    EXPECT_EQ(type, TOSK_HEADER_UDP);
    std::vector<UINT8> ah = Ipv4Frame(51);
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV4(nullptr, ah.data(), &type), 70u);
    EXPECT_EQ(type, TOSK_HEADER_TCP);
    // IPv4 in IPv4 whose inner header has no length: the walk ends instead of standing still.
    std::vector<UINT8> nested = Ipv4Frame(4);
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV4(nullptr, nested.data(), &type), 34u);
    EXPECT_EQ(type, 0u);
    nested[35] = 0x45;
    nested[42] = 6;
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV4(nullptr, nested.data(), &type), 54u);
    EXPECT_EQ(type, TOSK_HEADER_TCP);
    // ESP keeps the type the caller had.
    std::vector<UINT8> esp = Ipv4Frame(50);
    type = 77;
    _ToskGetLayer4HeaderOffsetIpV4(nullptr, esp.data(), &type);
    EXPECT_EQ(type, 77u);
}

TEST(ToskOffsets, Ipv6ExtensionChainsStopAtTheEndOfTheFrame) {
    // Every extension header points at another one, all the way to the end of a 16384-byte buffer.
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
    frame[12] = 0xDD;
    frame[13] = 0x86;
    frame[14 + 3] = 0x60;
    UINT32 type = 99;
    const UINT32 offset = _ToskGetLayer4HeaderOffsetIpV6(nullptr, frame.data(), &type);
    EXPECT_EQ(type, 0u);
    EXPECT_LE(offset, TOSK_MAX_PACKET_SIZE);
    UINT8 next = 1;
    EXPECT_LE(_ToskGetIpv6HdrLengthWithExtensionsFromPacket(frame.data(), 14, &next), TOSK_MAX_PACKET_SIZE);
    // A real chain: hop-by-hop (8 bytes) then UDP.
    frame[14 + 6] = 0;
    frame[54] = 17;
    frame[55] = 6;
    EXPECT_EQ(_ToskGetIpv6HdrLengthWithExtensionsFromPacket(frame.data(), 14, &next), 48u);
    EXPECT_EQ(next, 17);
    EXPECT_EQ(_ToskGetLayer4HeaderOffsetIpV6(nullptr, frame.data(), &type), 62u);
    EXPECT_EQ(type, TOSK_HEADER_UDP);
}

TEST(ToskOffsets, SumsStopAtTheFrameLength) {
    // A UDP length far beyond the frame; the buffer is exactly the frame, so a read past it is caught.
    std::vector<UINT8> frame = Ipv4Frame(17, 5, 60);
    frame[34 + 4] = 0xFF;
    frame[34 + 5] = 0xFF;
    UINT16 offset = 0;
    _ToskGetUdpChecksum(nullptr, frame.data(), &offset, 60, 0);
    EXPECT_EQ(offset, 40);
    frame[47] = 0xF0;  // TCP data offset 15: 60 bytes of header in a 60-byte frame
    frame[22] = 6;
    _ToskGetTcpChecksum(nullptr, frame.data(), &offset, 0, 60);
    EXPECT_EQ(offset, 50);
    // ICMP with a total length beyond the frame reads no further than 16384 bytes.
    std::vector<UINT8> icmp = Ipv4Frame(1);
    icmp[16] = 0xFF;
    icmp[17] = 0xFF;
    EXPECT_NE(_ToskGetIcmpChecksum(icmp.data(), &offset), 0);
    EXPECT_EQ(offset, 36);
}

TEST(ToskOffsets, InnerFramesOfTunnels) {
    std::vector<UINT8> gre = Ipv4Frame(47);
    EXPECT_EQ(_ToskFindInnerFrameOffset(gre.data()), 42u);
    std::vector<UINT8> vxlan = Ipv4Frame(17);
    vxlan[42] = 0x08;
    EXPECT_EQ(_ToskFindInnerFrameOffset(vxlan.data()), 50u);
    vxlan[42] = 0x00;
    EXPECT_EQ(_ToskFindInnerFrameOffset(vxlan.data()), 0u);
    EXPECT_EQ(_ToskFindLayer3Version(gre.data(), TRUE), 4u);
}

// ---- Engine pieces -----------------------------------------------------------------------------------------

TEST(ToskEngine, RandomLengthsStayWithinTheirBounds) {
    TOSK_TXRX_PARAMETERS params{};
    params.MinRandomPacketSize = 60;
    params.MaxRandomPacketSize = 70;
    for (int i = 0; i < 200; ++i) {
        const UINT16 length = _ToskGenerateRandomPacketLength(&params);
        ASSERT_GE(length, 60);
        ASSERT_LE(length, 70);
    }
    params.MaxRandomPacketSize = 10;  // reversed bounds give the minimum
    for (int i = 0; i < 20; ++i) ASSERT_EQ(_ToskGenerateRandomPacketLength(&params), 60);
    EXPECT_EQ(_ToskGenerateRandomPacketLength(nullptr), 0);
    // Bounds past 16 bits give the largest length, never one wrapped small (70000 was 4464).
    params.MinRandomPacketSize = 66000;
    params.MaxRandomPacketSize = 70000;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(_ToskGenerateRandomPacketLength(&params), 0xFFFF);
    params.MaxRandomPacketSize = 10;
    EXPECT_EQ(_ToskGenerateRandomPacketLength(&params), 0xFFFF);
}

// The random frames follow from the seed, and the seed is the library's current time: on the simulated platform the
// machine's virtual time, never the wall clock, so a run on a fresh machine draws the same frames every time.
TEST(ToskEngine, TheRandomNumbersAreSeededFromTheMachinesClock) {
    sim::Clock &clock = sim::platform().clock;
    clock.advance_ns(7654321);
    clock.note_call();  // the seed's clock read finds the time where it stands
    const unsigned now = static_cast<unsigned>(clock.now_ns());
    RandomNumberGeneratorSeeded = FALSE;
    _ToskSeedRandomNumberGenerator();
    EXPECT_TRUE(RandomNumberGeneratorSeeded);
    std::vector<int> drawn(4);
    for (int &number : drawn) number = std::rand();
    std::srand(now);
    std::vector<int> expected(4);
    for (int &number : expected) number = std::rand();
    EXPECT_EQ(drawn, expected);
}

TEST(ToskEngine, PayloadPatterns) {
    std::vector<UINT8> buffer(300);
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 9, buffer.data(), 300, nullptr, 0), 300u);
    for (size_t i = 0; i < 300; i += 2) ASSERT_TRUE(buffer[i] == 0x2C && buffer[i + 1] == 0x01) << i;
    TOSK_ADAPTER_NODE node{};
    std::memset(node.PermanentNetAddress, 0x42, 6);
    EXPECT_EQ(_ToskBuildPacketData(&node, 14, buffer.data(), 4, nullptr, 0), 4u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 4, 0xFF), 4);
    EXPECT_EQ(_ToskBuildPacketData(&node, 14, buffer.data(), 20, nullptr, 0), 20u);
    EXPECT_EQ(buffer[6], 0x42);
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 3, buffer.data(), 10, nullptr, 0), 0u);
    const UINT8 data[] = {1, 2, 3};
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 3, buffer.data(), 7, data, 3), 7u);
    EXPECT_EQ(buffer[6], 1);
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 8, buffer.data(), 6, nullptr, 0), 6u);
    EXPECT_EQ(buffer[5], 0x0A);
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 0, buffer.data(), 300, nullptr, 0), 300u);
    EXPECT_EQ(buffer[257], 1);
    EXPECT_EQ(_ToskBuildPacketData(nullptr, 0, nullptr, 300, nullptr, 0), 0u);
    _ToskShuffleRandomTable(&node, 1);
    EXPECT_EQ(_ToskBuildPacketData(&node, 1, buffer.data(), 300, nullptr, 0), 300u);
}

// The first seed from 1 up whose first random bytes (rand() & 0xFF, as the walk draws them) pass `Wanted`.
unsigned SeedWhere(bool (*Wanted)(const std::vector<UINT32> &Bytes)) {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        std::vector<UINT32> bytes(3);
        for (UINT32 &byte : bytes) byte = static_cast<UINT32>(std::rand()) & 0xFF;
        if (Wanted(bytes)) return seed;
    }
}

// The patterns as the byte-by-byte definition gives them, for every code, for lengths across the 250-byte steps of
// the random walk, with the same random numbers, drawn as often: seeds of every kind, among them a start position
// above 250, a first step of 0 (taken as 1) and of 251 or more (a whole turn of the 251 entries, or more), and a
// second step of 0.
TEST(ToskEngine, PayloadPatternsMatchTheirByteByByteDefinition) {
    TOSK_ADAPTER_NODE node{};
    std::memset(node.PermanentNetAddress, 0x42, 6);
    _ToskShuffleRandomTable(&node, 1);
    const UINT8 data[] = {9, 8, 7, 6, 5, 4, 3};
    auto reference = [&](UINT32 Code, UINT32 Length, unsigned Seed) {
        std::vector<UINT8> out(Length);
        std::srand(Seed);
        auto repeat = [&](const UINT8 *Sequence, UINT32 Count) {
            for (UINT32 i = 0; i < Length; ++i) out[i] = Sequence[i % Count];
        };
        static constexpr UINT8 kEight[] = {0x0A, 0x0C, 0x0E, 0x05, 0x03}, kTen[] = {0x00, 0x08, 0x80};
        const UINT8 nine[] = {static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
        if (Code == 1 || Code == 2) {
            UINT32 position = static_cast<UINT32>(std::rand()) & 0xFF, step = static_cast<UINT32>(std::rand()) & 0xFF;
            if (step == 0) step = 1;
            for (UINT32 i = 0; i < Length; ++i) {
                if (i != 0 && i % 250 == 0) {
                    step = static_cast<UINT32>(std::rand()) & 0xFF;
                    if (step == 0) step = 1;
                }
                if (position > 250) position %= 251;
                out[i] = node.RandomTable[position];
                position += step;
            }
        } else if (Code == 3) {
            repeat(data, sizeof data);
        } else if (Code == 8) {
            repeat(kEight, sizeof kEight);
        } else if (Code == 9) {
            repeat(nine, sizeof nine);
        } else if (Code == 10) {
            repeat(kTen, sizeof kTen);
        }
        return std::make_pair(out, std::rand());  // the bytes and the next random number
    };
    std::vector<unsigned> seeds = {1u, 77u, 4242u};
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[0] > 250; }));
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[0] == 250; }));
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[1] == 0; }));
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[1] == 251; }));
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[1] > 251; }));
    seeds.push_back(SeedWhere([](const std::vector<UINT32> &B) { return B[2] == 0; }));
    // A second table after the first: the walks of the first are not taken for it.
    for (int table = 0; table < 2; ++table) {
        if (table == 1) _ToskShuffleRandomTable(&node, FALSE);
        for (UINT32 code : {1u, 2u, 3u, 8u, 9u, 10u}) {
            for (UINT32 length : {0u, 1u, 2u, 5u, 7u, 249u, 250u, 251u, 499u, 500u, 501u, 1514u, 9000u, 16000u}) {
                for (unsigned seed : seeds) {
                    std::vector<UINT8> built(length + 1, 0xEE);
                    std::srand(seed);
                    ASSERT_EQ(_ToskBuildPacketData(&node, code, built.data(), length, data, sizeof data), length);
                    const int next = std::rand();
                    EXPECT_EQ(built[length], 0xEE) << "code " << code << " length " << length;
                    built.resize(length);
                    const auto [expected, expected_next] = reference(code, length, seed);
                    ASSERT_EQ(built, expected) << "code " << code << " length " << length << " seed " << seed
                                               << " table " << table;
                    ASSERT_EQ(next, expected_next) << "code " << code << " length " << length << " seed " << seed
                                                   << ": random numbers drawn differently";
                }
            }
        }
    }
    // A sequence inside the buffer itself is read as the buffer fills.
    std::vector<UINT8> buffer = {1, 2, 3, 4, 5, 6, 7, 8}, expected = buffer;
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = expected[1 + i % 3];
    EXPECT_EQ(_ToskBuildPacketData(&node, 3, buffer.data(), 8, buffer.data() + 1, 3), 8u);
    EXPECT_EQ(buffer, expected);
}

}  // namespace

}  // namespace diag_tosk_checksum_test
