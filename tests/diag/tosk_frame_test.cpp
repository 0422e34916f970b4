// Frame assembly, packet recipes, segmentation and ring loading, checked on the frames as they go out: the
// test finds every header from the stacked lengths and verifies lengths, checksums and CRCs with its own sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "packet_fixture.h"
#include "tosktxrx.h"

namespace diag_tosk_frame_test {

namespace {

using packettest::BareNode;
using packettest::Be16;
using packettest::OnesSum;
using packettest::OpenNode;
using packettest::ReferenceCrc32c;

UINT32 Be32(const UINT8 *p) { return packettest::Be16(p) << 16 | packettest::Be16(p + 2); }
// The top byte is widened to unsigned before its shift, because a value of 0x80 or more shifted by
// 24 bits does not fit a signed int.
UINT32 Le32(const UINT8 *p) { return static_cast<UINT32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24); }

// The test's own CRC-32 of IEEE 802.3.
UINT32 ReferenceCrc32(const UINT8 *p, size_t n) {
    // Reflected form of the CRC: it starts from all ones, takes each byte from its low bit up, and
    // inverts the result at the end. The ASCII digits 1 to 9 give the well-known check value
    // 0xCBF43926. It shares no code with the library, so an error there cannot hide itself.
    UINT32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// Packs the packet type into the bits from 16 up and the payload pattern into the low 16, below a
// byte of 0xFF. Type 6 with pattern 3 gives 0xFF060003. Everything else in the record starts at
// zero, which means no random size, no fabric tag and no data CRC unless a test asks for them.
TOSK_TXRX_PARAMETERS Params(UINT32 Type, UINT32 Pattern, UINT32 Size) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketFormat = 0xFF000000ull | Type << 16 | Pattern;
    params.PacketSize = Size;
    return params;
}

// Where each stacked header sits in the frame: offsets by slot, outermost at 0.
std::vector<UINT32> Offsets(TOSK_ADAPTER_NODE *Node) {
    // Slot 0 is the innermost header and the last slot the outermost, the reverse of the order on
    // the wire. For UDP, IPv4 and Ethernet II with 8, 20 and 14 bytes, the offsets by slot are 34,
    // 14 and 0.
    const UINT32 n = _ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo);
    std::vector<UINT32> offsets(n);
    UINT32 offset = 0;
    // Testing before the decrement lets the unsigned index reach slot 0 without wrapping below it,
    // and an empty stack skips the loop.
    for (UINT32 i = n; i-- > 0;) {
        offsets[i] = offset;
        offset += Node->PacketInfo->Headers[i].HeaderLength;
    }
    return offsets;
}

// Verifies every checksum of a network-order frame built from the node's stack: IPv4 headers, TCP and UDP
// over the IP header outside them, the SCTP CRC-32C. Returns how many were checked.
int VerifyChecksums(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 Length) {
    // Reads the slots for each header's type, length and checksum setting, but takes the checked
    // values from the frame bytes. Mismatches are reported without stopping. The returned count
    // lets a caller make sure that the sums it expects were really examined and not skipped
    // because of a setting.
    const TOSK_PACKET_INFO &info = *Node->PacketInfo;
    const std::vector<UINT32> at = Offsets(Node);
    int checked = 0;
    for (UINT32 i = 0; i < at.size(); ++i) {
        const TOSK_PROTOCOL_HEADER &slot = info.Headers[i];
        const UINT8 *h = Frame + at[i];
        if (slot.HeaderType == TOSK_HEADER_IPV4 && slot.Control.Checksum.ChecksumEnable == 1) {
            // A ones' complement sum over a header that includes its own correct checksum comes to
            // 0xFFFF, so the field need not be cleared first.
            EXPECT_EQ(OnesSum(h, slot.HeaderLength), 0xFFFFu) << "IPv4 header at " << at[i];
            ++checked;
        }
        if (slot.HeaderType != TOSK_HEADER_TCP && slot.HeaderType != TOSK_HEADER_UDP &&
            slot.HeaderType != TOSK_HEADER_SCTP) {
            continue;
        }
        // The IP header outside the layer-4 header.
        UINT32 ip = i + 1;
        // Outer headers have higher slot numbers, so the search walks outward and stops at the
        // nearest IP header. In a tunnel the inner TCP or UDP header is thereby paired with the
        // inner IP header and not with the outer one.
        while (ip < at.size() && info.Headers[ip].HeaderType != TOSK_HEADER_IPV4 &&
               info.Headers[ip].HeaderType != TOSK_HEADER_IPV6) {
            ++ip;
        }
        // A layer-4 header with no IP header around it has no pseudo-header to sum. It is passed
        // over and does not enter the count.
        if (ip >= at.size()) continue;
        const bool v6 = info.Headers[ip].HeaderType == TOSK_HEADER_IPV6;
        const UINT8 *iph = Frame + at[ip];
        // The pseudo-header starts with both addresses: 32 bytes from offset 8 in IPv6, 8 bytes
        // from offset 12 in IPv4. The protocol number (6 or 17) and the segment length are added
        // where the sums are formed below.
        const UINT32 pseudo = v6 ? OnesSum(iph + 8, 32) : OnesSum(iph + 12, 8);
        // The segment is taken to run to the end of Length, so a caller must leave out anything
        // appended after the sums were made, such as an ESP trailer.
        const UINT32 segment = Length - at[i];
        // Mode 0 is the one in which the frame carries a finished TCP checksum. The offload frames
        // below use mode 2 and leave the sum to the adapter, so they are not checked here.
        if (slot.HeaderType == TOSK_HEADER_TCP && slot.Control.Tcp.ChecksumMode == 0) {
            EXPECT_EQ(OnesSum(h, segment, pseudo + 6 + segment), 0xFFFFu) << "TCP at " << at[i];
            ++checked;
        } else if (slot.HeaderType == TOSK_HEADER_UDP && slot.Control.Checksum.ChecksumEnable == 1) {
            EXPECT_EQ(Be16(h + 4), segment) << "UDP length at " << at[i];
            EXPECT_EQ(OnesSum(h, segment, pseudo + 17 + segment), 0xFFFFu) << "UDP at " << at[i];
            ++checked;
        } else if (slot.HeaderType == TOSK_HEADER_SCTP) {
            // The CRC is defined with its own field, bytes 8 to 11, set to zero. The frame is
            // const, so the field is cleared in a copy after the stored value was read from it,
            // low byte first.
            std::vector<UINT8> copy(h, Frame + Length);
            const UINT32 stored = Le32(copy.data() + 8);
            std::fill(copy.begin() + 8, copy.begin() + 12, 0);
            EXPECT_EQ(stored, ReferenceCrc32c(copy.data(), copy.size())) << "SCTP CRC-32C";
            ++checked;
        }
    }
    return checked;
}

// ---- Every compound recipe -------------------------------------------------------------------------------------

struct RecipeCase {
    UINT32 Type;
    UINT16 PacketTypeBits;  // of the context handed to the adapter
    UINT64 Key;             // the parse key of the received frame; 0: the parsers do not read this layout
    UINT32 ParsedSlots;     // outermost slots before the payload offset the parsers find
    UINT32 Layer3 = 0;      // the layer-3 offset the parsers find; 0: the outermost header's length
};
// Lets the test framework name a failing case by its packet type instead of dumping the bytes of
// the struct.
void PrintTo(const RecipeCase &c, std::ostream *os) { *os << "type " << c.Type; }

// Both builders are held to one set of expectations, written once in Run(). The two derived
// classes exist so that each can be instantiated with its own list of types.
class RecipeTable : public OpenNode, public ::testing::WithParamInterface<RecipeCase> {
  protected:
    void Run(bool Offload);
};
class CompoundRecipes : public RecipeTable {};
class OffloadRecipes : public RecipeTable {};

TEST_P(CompoundRecipes, BuildParseAndVerify) { Run(false); }
TEST_P(OffloadRecipes, BuildParseAndVerify) { Run(true); }

// Builds one frame of the type, compares length, destination, checksums and adapter context with
// the header stack, and then lets the library's parsers read the bytes back. The stack and the
// parsers are separate sources, so agreement between them shows that the frame on the wire matches
// its description.
void RecipeTable::Run(bool Offload) {
    const RecipeCase &c = GetParam();
    module_.MaxPacketSize = 9018;
    // Tag settings with a command tag: the tags are longer than their 16 address and type bytes.
    module_.CtsL2.SkipOffset = 18;
    module_.CtsL2.Low = 2u << 18;
    module_.CtsL2.High = 0x1234;
    module_.Sia.SkipOffset = 18;
    module_.Sia.GreOffset = 16;
    module_.Sia.NibbleOffset = 17;
    module_.Sia.Low = 3u << 18;
    module_.Sia.High = 0x70000000;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(c.Type, 0, 300);
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE + 64, 0xEE);
    const UINT8 destination[6] = {0x02, 0xDD, 0xDD, 0xDD, 0xDD, 0x01};
    const UINT16 built = Offload ? _ToskBuildPacketForOffload(node_, &params, destination, 0, nullptr, frame.data())
                                 : _ToskBuildPacket(node_, &params, destination, 0, nullptr, frame.data());
    ASSERT_GT(built, 0);
    // An offload frame's CTS layer-3 trailer follows the frame the headers describe.
    const UINT16 trailer_bytes = Offload && (c.Type == 20 || c.Type == 50) ? module_.LastContext.EspTrailerLength : 0;
    const UINT16 length = static_cast<UINT16>(built - trailer_bytes);
    // The caller's record must come back with the format it went in with, so that it can be used
    // for the next build.
    EXPECT_EQ(params.PacketFormat, Params(c.Type, 0, 300).PacketFormat);
    const UINT32 n = _ToskGetNumberOfProtocolHeadersAdded(node_->PacketInfo);
    ASSERT_GT(n, 0u);
    const std::vector<UINT32> at = Offsets(node_);
    const TOSK_PROTOCOL_HEADER &outer = Slot(n - 1);
    // SCTP frames are left out of the length comparison below; the other types must hit their
    // length exactly.
    const bool sctp = _ToskIsSctpHeaderPresent(node_->PacketInfo) == TRUE;
    UINT32 headers = 0;
    for (UINT32 i = 0; i < n; ++i) headers += Slot(i).HeaderLength;
    // Frames that get a trailer after the build leave room for it.
    const bool trailer = !Offload && (c.Type == 20 || c.Type == 50);
    if (!sctp) {
        // The requested 300 bytes hold unless the headers alone are longer. Types 20 and 50 come
        // out at 279 here, because 21 bytes are kept for the largest trailer: three pad bytes and
        // 18 more.
        EXPECT_EQ(length, std::max<UINT32>(trailer ? 300 - 21 : 300, headers));
    }
    // The destination went where the outermost header keeps it.
    const bool tag = outer.HeaderType == TOSK_HEADER_SIA || outer.HeaderType == TOSK_HEADER_CTS_L2;
    // Offload frames are addressed to the node itself, except the 802.3 SNAP ones, which keep the defaults.
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UINT8 *expected_destination = destination;
    if (Offload) expected_destination = outer.HeaderType == TOSK_HEADER_ETH_8023_SNAP ? broadcast : module_.Mac;
    // Tags of the SIA and CTS layer-2 kind keep the destination at byte 6; the other outermost
    // headers begin with it.
    EXPECT_EQ(0, std::memcmp(frame.data() + (tag ? 6 : 0), expected_destination, 6));

    // The count is not compared here, since the number of sums depends on the type and can be zero
    // for frames without an IP header.
    VerifyChecksums(node_, frame.data(), length);

    const VEK_PACKET_CONTEXT_INFO &context = module_.LastContext;
    EXPECT_EQ(context.PacketType, c.PacketTypeBits);
    // This is the position of the checksum inside an IPv4 header and not in the frame. It is
    // expected for each type in the tables, also for those without an IPv4 header.
    EXPECT_EQ(context.Ipv4ChecksumOffset, 10);

    // For layouts the parsers do not read, the checks end with the adapter context. What follows
    // needs a key and a payload offset.
    if (c.ParsedSlots == 0) return;
    UINT64 key = 0;
    const UINT32 payload = _ToskFindDataOffsetInNwByteOrderedPacket(frame.data(), length, &key);
    UINT32 expected = 0;
    // Adds up the outermost headers the parser is expected to pass. For type 17 these are VLAN
    // Ethernet, IPv4 and outer UDP, 18 + 20 + 8 = 46 bytes, although the inner frame has further
    // headers.
    for (UINT32 i = 0; i < c.ParsedSlots; ++i) expected += Slot(n - 1 - i).HeaderLength;
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(key, c.Key) << std::hex << key;
    UINT32 layer2 = 0;
    EXPECT_EQ(_ToskGetL3HeaderOffsetInNwByteOrderedPacket(frame.data(), &layer2),
              c.Layer3 != 0 ? c.Layer3 : outer.HeaderLength);
    // The key gains one byte per header, with the outermost ending up on top. Shifting 0x031F24
    // down until one byte is left gives 0x03, the link layer's code, which the layer-3 lookup must
    // report as well.
    UINT64 first = c.Key;
    while (first > 0xFF) first >>= 8;
    EXPECT_EQ(layer2, first);
    // The layer-4 lookups are tried only where the parser covered the whole stack and the
    // innermost header is TCP, UDP or SCTP directly inside its IP header. Tunnel frames fail the
    // test on ParsedSlots and stop before it.
    if (n >= 3 && c.ParsedSlots == n && (Slot(0).HeaderType == TOSK_HEADER_TCP || Slot(0).HeaderType == TOSK_HEADER_UDP ||
                                        Slot(0).HeaderType == TOSK_HEADER_SCTP)) {
        UINT32 code = 0;
        UINT64 l4key = 0;
        const UINT32 l4 = Slot(1).HeaderType == TOSK_HEADER_IPV4
                              ? _ToskGetL4HeaderOffsetIpV4InNwByteOrderedPacket(frame.data(), &code, &l4key)
                              : _ToskGetL4HeaderOffsetIpV6InNwByteOrderedPacket(frame.data(), &code, &l4key);
        EXPECT_EQ(l4, at[0]);
        EXPECT_EQ(code, Slot(0).HeaderType);
        // The context of a plain frame: the lengths of its link, IP and layer-4 headers.
        EXPECT_EQ(context.MacLength, outer.HeaderLength);
        EXPECT_EQ(context.IpHeaderLength, Slot(1).HeaderLength);
        EXPECT_EQ(context.L4HeaderLength, Slot(0).HeaderLength);
        if (Slot(0).HeaderType == TOSK_HEADER_TCP) {
            EXPECT_EQ(context.TcpChecksumStart, at[0]);
            // The TCP checksum is at byte 16 of its header. For type 6, with headers of 14, 20 and
            // 20 bytes, the sum starts at 34, its field is at 50 and the payload length is 300 -
            // 54 = 246.
            EXPECT_EQ(context.TcpChecksumOffset, at[0] + 16);
            EXPECT_EQ(context.PayLength, length - headers);
        }
    }
}

// Each row gives the type, the context's type bits, the parse key and the number of slots parsed.
// For type 6 the key 0x031F24 stands for link header, IPv4 and TCP, three slots. Types with an
// empty key and no slots have their parser checks skipped. Type 27 also names its layer-3 offset,
// 48, because that is not the length of its outermost header.
INSTANTIATE_TEST_SUITE_P(
    EveryPacketType, CompoundRecipes,
    ::testing::Values(
        RecipeCase{3, 0x40, 0, 0}, RecipeCase{4, 0x00, 0x04, 1}, RecipeCase{5, 0x54, 0x032024, 3},
        RecipeCase{6, 0x52, 0x031F24, 3}, RecipeCase{36, 0x52, 0x031F24, 3}, RecipeCase{7, 0x12, 0x041F24, 3},
        RecipeCase{8, 0x62, 0x031F25, 3}, RecipeCase{37, 0x62, 0x031F25, 3}, RecipeCase{9, 0x22, 0x041F25, 3},
        RecipeCase{12, 0x72, 0x031F26, 3}, RecipeCase{38, 0x72, 0x031F26, 3}, RecipeCase{13, 0x812, 0x191F, 2},
        RecipeCase{14, 0x822, 0x191F, 2}, RecipeCase{15, 0x832, 0x191F, 2}, RecipeCase{16, 0x1032, 0x191F25, 3},
        RecipeCase{17, 0x1022, 0x191F25, 3}, RecipeCase{18, 0x1032, 0x191F25, 3}, RecipeCase{19, 0x112, 0, 0},
        RecipeCase{20, 0x252, 0, 0}, RecipeCase{21, 0x412, 0, 0}, RecipeCase{24, 0x64, 0x032025, 3},
        RecipeCase{25, 0x00, 0x19, 1}, RecipeCase{26, 0x00, 0x1A, 1}, RecipeCase{27, 0x40, 0x1B, 2, 48},
        RecipeCase{29, 0x00, 0x01, 1}, RecipeCase{31, 0x42, 0x031F, 2}, RecipeCase{32, 0x44, 0x0320, 2},
        RecipeCase{39, 0x62, 0x031F2527, 4}, RecipeCase{40, 0x62, 0x031F2528, 4}, RecipeCase{45, 0x102, 0, 0},
        RecipeCase{46, 0x242, 0, 0}, RecipeCase{47, 0x402, 0, 0}, RecipeCase{48, 0x122, 0, 0},
        RecipeCase{49, 0x132, 0, 0}, RecipeCase{50, 0x262, 0, 0}, RecipeCase{51, 0x422, 0, 0},
        RecipeCase{52, 0x432, 0, 0}));

// These rows repeat the values of the same types in the list above: a frame built for offload has
// to carry the same type bits and parse the same way. A change to a type's expectations therefore
// belongs in both lists.
INSTANTIATE_TEST_SUITE_P(
    EveryPacketType, OffloadRecipes,
    ::testing::Values(
        RecipeCase{6, 0x52, 0x031F24, 3}, RecipeCase{20, 0x252, 0, 0}, RecipeCase{7, 0x12, 0x041F24, 3},
        RecipeCase{13, 0x812, 0x191F, 2}, RecipeCase{16, 0x1032, 0x191F25, 3}, RecipeCase{19, 0x112, 0, 0},
        RecipeCase{21, 0x412, 0, 0}, RecipeCase{8, 0x62, 0x031F25, 3}, RecipeCase{50, 0x262, 0, 0},
        RecipeCase{9, 0x22, 0x041F25, 3}, RecipeCase{14, 0x822, 0x191F, 2}, RecipeCase{17, 0x1022, 0x191F25, 3},
        RecipeCase{48, 0x122, 0, 0}, RecipeCase{51, 0x422, 0, 0}, RecipeCase{15, 0x832, 0x191F, 2},
        RecipeCase{18, 0x1032, 0x191F25, 3}));

}  // namespace

namespace {

using packettest::BareNode;
using packettest::Be16;
using packettest::OnesSum;
using packettest::OpenNode;

using Assembly = BareNode;
using Recipes = OpenNode;
using Segmentation = BareNode;

constexpr UINT32 kGuard = 64;  // bytes after the 16 KiB buffer that no build may touch

// The fill value 0xEE marks bytes no build has written, so reading the byte right after a frame
// shows whether the build ran past its length.
std::vector<UINT8> Buffer() { return std::vector<UINT8>(TOSK_MAX_PACKET_SIZE + kGuard, 0xEE); }
bool GuardIntact(const std::vector<UINT8> &Frame) {
    return std::all_of(Frame.begin() + TOSK_MAX_PACKET_SIZE, Frame.end(), [](UINT8 b) { return b == 0xEE; });
}

// ---- Frame assembly -------------------------------------------------------------------------------------------

TEST_F(Assembly, A64ByteTcpFrameCarriesTenPayloadBytesAndValidSums) {
    // Headers are stacked from the inside out. The 14, 20 and 20 bytes leave ten for the payload
    // of a 64-byte frame, and the IPv4 total length is 64 - 14 = 50.
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 64);
    std::vector<UINT8> frame = Buffer();
    ASSERT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 64);
    EXPECT_EQ(Be16(&frame[16]), 50u) << "IPv4 total length";
    for (UINT32 i = 0; i < 10; ++i) EXPECT_EQ(frame[54 + i], i) << "incrementing payload";
    EXPECT_EQ(frame[64], 0xEE);
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), 64), 2);
    // The counter starts at 1 and moves on by one for each frame built, while a build that yields
    // nothing leaves it, as the empty stack below shows.
    EXPECT_EQ(Info().PacketCounter, 2u);
}

TEST_F(Assembly, ASizeBelowTheHeadersGivesTheHeadersOnly) {
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 10);
    std::vector<UINT8> frame = Buffer();
    // The three headers take 14 + 20 + 8 = 42 bytes, so a request for 10 is raised to that. Both
    // checksums must hold for a datagram without data too.
    ASSERT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 42);
    EXPECT_EQ(Be16(&frame[38]), 8u) << "UDP length of an empty datagram";
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), 42), 2);
}

TEST_F(Assembly, AnEmptyStackBuildsNothingAndLeavesTheCounter) {
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 64);
    std::vector<UINT8> frame = Buffer();
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 0);
    EXPECT_EQ(Info().PacketCounter, 1u);
    EXPECT_EQ(frame[0], 0xEE);
    EXPECT_EQ(ToskBuildProtocolPacket(nullptr, &params, nullptr, 0, frame.data()), 0);
    EXPECT_EQ(ToskBuildProtocolPacket(node_, nullptr, nullptr, 0, frame.data()), 0);
}

TEST_F(Assembly, PayloadPatternsFillExactlyThePayload) {
    struct Case {
        UINT32 Pattern;
        UINT32 Payload;
        // The byte sequence the pattern is expected to repeat. It may be cut off at the end:
        // twelve bytes of the five-byte sequence are two full rounds and two bytes more.
        std::vector<UINT8> Repeats;
    };
    const Case cases[] = {
        {9, 300, {0x2C, 0x01}},         // the payload length, low byte first
        {14, 4, {0xFF, 0xFF, 0xFF, 0xFF}},  // a wake-up body shorter than its six 0xFF bytes
        {8, 12, {0x0A, 0x0C, 0x0E, 0x05, 0x03}},
    };
    for (const Case &c : cases) {
        // The same node is used for all cases, so the stack of the previous one has to go before a
        // new header is added. With just an Ethernet header on it, the payload starts at byte 14.
        ToskClearProtocolInfo(node_);
        Stack({TOSK_HEADER_ETH_II});
        TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, c.Pattern, 14 + c.Payload);
        std::vector<UINT8> frame = Buffer();
        ASSERT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 14 + c.Payload) << c.Pattern;
        for (UINT32 i = 0; i < c.Payload; ++i) {
            // A fatal check, so a wrong pattern stops at its first bad byte and does not report
            // each one that follows.
            ASSERT_EQ(frame[14 + i], c.Repeats[i % c.Repeats.size()]) << "pattern " << c.Pattern << " byte " << i;
        }
        EXPECT_EQ(frame[14 + c.Payload], 0xEE) << "nothing after the payload";
    }
}

TEST_F(Recipes, TheOuterUdpLengthOfAVxlanFrameCoversTheInnerFrame) {
    Open();
    TOSK_TXRX_PARAMETERS params = Params(17, 0, 200);
    std::vector<UINT8> frame = Buffer();
    const UINT16 length = _ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data());
    ASSERT_EQ(length, 200);
    // VLAN 18, IPv4 20, then the outer UDP header: its length runs to the end of the inner frame.
    EXPECT_EQ(Be16(&frame[38 + 4]), 200u - 38);
    EXPECT_EQ(frame[38 + 8], 0x08) << "VXLAN flags";
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), length), 4) << "both IPv4 headers and both UDP checksums";
}

TEST_F(Assembly, TrailerTypesLeaveRoomForTheTrailerButNeverCutIntoTheHeaders) {
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    std::vector<UINT8> frame = Buffer();
    TOSK_TXRX_PARAMETERS params = Params(33, 0, 300);
    // With a maximum random size of 100 the 21 trailer bytes are held back from the 300, while the
    // maximum of 400 used next leaves the size alone.
    params.MaxRandomPacketSize = 100;
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 300 - 21);
    params.MaxRandomPacketSize = 400;
    // A build stores its checksums in the slots: each build gets a fresh stack.
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 300);
    // A size whose reserve would reach into the headers keeps the headers whole.
    params = Params(33, 0, 60);
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    // Holding back 21 bytes from 60 would leave 39, less than the 54 bytes of headers, so the
    // frame ends with its headers and the IPv4 total length is 20 + 20.
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 54);
    EXPECT_EQ(Be16(&frame[16]), 40u);
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), 54), 2);
}

TEST_F(Assembly, TheSizeNeverFallsBelowTheRecomputedHeaders) {
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    // An option added after stacking: the stored total still says 54, the recomputed one 58.
    Slot(1).IpV4.Options[0] = 0x94;
    Slot(1).IpV4.Options[1] = 4;
    // Pins the precondition: the total kept since stacking does not know about the option yet. The
    // build has to work out the lengths again, or it would size the frame four bytes short and the
    // TCP header would run past the end.
    ASSERT_EQ(ToskGetHeaderSize(node_, TOSK_PACKET_TYPE_STACKED), 54);
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 0);
    std::vector<UINT8> frame = Buffer();
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 58);
    EXPECT_EQ(frame[14], 0x46) << "IHL 6";
    // The IPv4 header is now 24 bytes, and with 20 bytes of TCP the total is 44.
    EXPECT_EQ(Be16(&frame[16]), 44u);
    EXPECT_TRUE(GuardIntact(frame));
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), 58), 2);
}

TEST_F(Assembly, AFrameThatWouldNotFitTheBufferIsNotBuilt) {
    std::vector<UINT8> frame = Buffer();
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 70000);
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 0);
    params.PacketSize = TOSK_MAX_PACKET_SIZE;
    // A frame of exactly the buffer's size is the largest one accepted. The refused build before
    // it left the stack usable, since the same headers serve here.
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), TOSK_MAX_PACKET_SIZE);
    EXPECT_TRUE(GuardIntact(frame));
    // An FCS appended after a full buffer would not fit.
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    Slot(2).Control.Link.AppendFcs = 1;
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 0);
    params.PacketSize = TOSK_MAX_PACKET_SIZE - 4;
    // The returned length does not count the FCS. Its four bytes follow the frame, low byte first,
    // and with them the frame fills the buffer to its last byte.
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), TOSK_MAX_PACKET_SIZE - 4);
    EXPECT_EQ(Le32(&frame[TOSK_MAX_PACKET_SIZE - 4]), ReferenceCrc32(frame.data(), TOSK_MAX_PACKET_SIZE - 4));
    EXPECT_TRUE(GuardIntact(frame));
    // Nor does a size near 4 GB, whose sum with the FCS wraps below the buffer in 32 bits.
    params.PacketSize = 0xFFFFFFFF;
    // In 32 bits, 0xFFFFFFFF + 4 wraps to 3, which a bound applied to the sum would let through.
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 0);
    EXPECT_TRUE(GuardIntact(frame));
}

// ---- Raw, diagnostic, tagged and FCoE frames ----------------------------------------------------------------------

TEST_F(Recipes, ADiagnosticFrameCarriesTheTextLengthAndCounter) {
    Open();
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 0, 64);
    std::vector<UINT8> frame = Buffer();
    // Four different bytes make the order visible: the counter goes into the frame high byte
    // first. The frame carries the value from before the build, and the node's counter is one
    // higher afterwards.
    node_->PacketInfo->PacketCounter = 0x01020304;
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 64);
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Without a destination from the caller the frame goes to the broadcast address.
    EXPECT_EQ(0, std::memcmp(frame.data(), broadcast, 6));
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, module_.Mac, 6));
    EXPECT_EQ(Be16(&frame[12]), 0x8887u);
    EXPECT_EQ(0, std::memcmp(frame.data() + 18, "ADAPTER DIAGNOSTIC", 18));
    // The length field holds the bytes after the 14-byte Ethernet header: 64 - 14 = 50, which is
    // 0x32.
    const UINT8 length[4] = {0, 0, 0, 0x32};
    EXPECT_EQ(0, std::memcmp(frame.data() + 36, length, 4));
    const UINT8 counter[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(frame.data() + 40, counter, 4));
    EXPECT_EQ(node_->PacketInfo->PacketCounter, 0x01020305u);
    // These four bytes are the place of the data CRC and stay zero when none was asked for.
    EXPECT_EQ(frame[44] | frame[45] | frame[46] | frame[47], 0);
    EXPECT_EQ(frame[48], 0) << "incrementing payload from byte 48";
    EXPECT_EQ(frame[49], 1);
    EXPECT_EQ(frame[64], 0xEE);
    EXPECT_EQ(_ToskIdentifyCommandPacket(frame.data()), 0u);
}

TEST_F(Recipes, ADiagnosticFrameWithItsDataCrcChecksAsTheEngineDoes) {
    Open();
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 1, 300);
    params.CalculatePacketDataCrc = TRUE;
    std::vector<UINT8> frame = Buffer();
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 300);
    std::vector<UINT8> copy(frame.begin(), frame.begin() + 300);
    // The CRC is taken over the whole frame with its own field set to zero, so the test clears
    // bytes 44 to 47 in a copy before it computes its own.
    std::fill(copy.begin() + 44, copy.begin() + 48, 0);
    const UINT32 crc = ReferenceCrc32(copy.data(), copy.size());
    // This CRC is stored high byte first, while the FCS and the FC CRC in the other tests are
    // stored low byte first.
    EXPECT_EQ(Be16(&frame[44]) << 16 | Be16(&frame[46]), crc);
}

TEST_F(Recipes, RawFramesHonourTheirOwnFieldsAndTheBuffer) {
    Open();
    std::vector<UINT8> frame = Buffer();
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_8023_RAW, 5, 10);
    const UINT8 destination[6] = {0x02, 1, 2, 3, 4, 5};
    ASSERT_EQ(_ToskBuildPacket(node_, &params, destination, 0, nullptr, frame.data()), 14) << "raised to its header";
    // The raised size is written back to the caller's record as well as returned.
    EXPECT_EQ(params.PacketSize, 14u);
    EXPECT_EQ(0, std::memcmp(frame.data(), destination, 6));
    params.PacketSize = 100;
    ASSERT_EQ(_ToskBuildPacket(node_, &params, destination, 0, nullptr, frame.data()), 100);
    // An 802.3 frame has a length in place of an EtherType: 100 - 14 = 86 bytes follow the header.
    EXPECT_EQ(Be16(&frame[12]), 86u);
    EXPECT_EQ(frame[99], 0xFF);
    // A custom stack shorter than the diagnostic fields still gets them whole.
    params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 0, 0);
    params.EnableCustomProtocolInfo = TRUE;
    ToskClearProtocolInfo(node_);
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_UDP), nullptr);
    // A lone UDP header is 8 bytes long, but the diagnostic fields reach up to byte 48, so the
    // frame is extended to hold them.
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 48);
    // Sizes past the buffer build nothing.
    params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 0, TOSK_MAX_PACKET_SIZE + 1);
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_EQ(frame[0], 0xEE);
}

TEST_F(Recipes, AFabricTagPrecedesTheFrameAndCountsInItsLength) {
    Open();
    std::vector<UINT8> frame = Buffer();
    node_->PacketInfo->FabricTag[0] = 0x11223344;
    node_->PacketInfo->FabricTag[1] = 0x55667788;
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 100);
    params.AddFabricTag = TRUE;
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 108);
    // The size in the record grows with the tag, so building again from the same record would
    // start from 108. The later builds in this test set the size anew for that reason.
    EXPECT_EQ(params.PacketSize, 108u);
    const UINT8 tag[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(0, std::memcmp(frame.data(), tag, 8));
    // The checksums belong to the 100 bytes behind the tag, so the check starts 8 bytes in and
    // uses the length without the tag.
    EXPECT_EQ(VerifyChecksums(node_, frame.data() + 8, 100), 2);
    EXPECT_EQ(node_->AdapterHandle->PacketContextInfo.FabricTagEnabled, TRUE);
    // The frame behind the tag keeps to the buffer too; a failed build stays empty.
    params.PacketSize = TOSK_MAX_PACKET_SIZE - 4;
    // The frame alone would fit, but with its tag it would pass the end of the buffer by four
    // bytes. The size in the record must not have grown when the build fails.
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_EQ(params.PacketSize, TOSK_MAX_PACKET_SIZE - 4u);
    EXPECT_TRUE(GuardIntact(frame));
    params.AddFabricTag = FALSE;
    params.PacketSize = 100;
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 100);
    // The flag in the adapter's context has to be taken back by a build without a tag; otherwise
    // the earlier setting would describe this frame wrongly.
    EXPECT_EQ(node_->AdapterHandle->PacketContextInfo.FabricTagEnabled, FALSE);
}

TEST_F(Recipes, AnFcoeFrameIsPaddedToWholeWordsAndCarriesItsFcCrc) {
    Open();
    std::vector<UINT8> frame = Buffer();
    TOSK_TXRX_PARAMETERS params = Params(11, 5, 70);
    const UINT32 counter = node_->PacketInfo->PacketCounter;
    // The 70 bytes split into 56 of headers, 6 of payload and 8 of trailer. Two pad bytes bring
    // the data to a multiple of four, so the CRC starts at byte 64, the EOF is at byte 68 and the
    // frame is 72 bytes long.
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 72);
    EXPECT_EQ(node_->PacketInfo->PacketCounter, counter + 1);
    for (UINT32 i = 56; i < 62; ++i) EXPECT_EQ(frame[i], 0xFF) << "payload byte " << i;
    EXPECT_EQ(frame[62], 0);
    EXPECT_EQ(frame[63], 0) << "two pad bytes";
    // The CRC covers the frame from byte 32 up to the CRC itself, padding included. The last 8
    // bytes, which hold the CRC and the EOF word, are left out.
    EXPECT_EQ(Le32(&frame[64]), ReferenceCrc32(frame.data() + 32, 72 - 8 - 32));
    EXPECT_EQ(frame[68], 0x42) << "EOF";
    EXPECT_EQ(Be16(&frame[16]), 0x8906u) << "FCoE EtherType behind the VLAN tag";
    EXPECT_EQ(node_->AdapterHandle->PacketContextInfo.FcoeFrameLength, 72);
    EXPECT_EQ(frame[72], 0xEE);
    // The long form: a 128-byte header and the CRC over the device header.
    params = Params(10, 0, 200);
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 200);
    EXPECT_EQ(Le32(&frame[192]), ReferenceCrc32(frame.data() + 32, 200 - 8 - 32));
    EXPECT_EQ(frame[120], 0) << "payload starts right after the header, as built";
    EXPECT_EQ(frame[123], 3);
    params = Params(11, 0, TOSK_MAX_PACKET_SIZE + 100);
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 0);
    // A size whose padding to whole words passes 4 GB: wrapped, its length was 0 and passed the buffer's bound.
    params = Params(11, 0, 0xFFFFFFFF);
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_TRUE(GuardIntact(frame));
}

TEST_F(Recipes, SimplePacketsComeThroughTheParameterRecord) {
    Open();
    std::vector<UINT8> frame = Buffer();
    // Takes type, pattern and size as plain arguments: type 8, pattern 0 and 100 bytes. The count
    // of 2 in the next line proves that both sums of the frame were present and checked.
    EXPECT_EQ(_ToskBuildSimplePacket(node_, nullptr, 8, 0, 100, nullptr, 0, frame.data()), 100);
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), 100), 2);
    EXPECT_EQ(_ToskBuildSimplePacket(nullptr, nullptr, 8, 0, 100, nullptr, 0, frame.data()), 0);
    EXPECT_EQ(_ToskBuildSimplePacket(node_, nullptr, 8, 0, 100, nullptr, 0, nullptr), 0);
    // With TRUE the new record comes with preset values, with FALSE its packet format is zero. In
    // both cases the record belongs to the caller, who releases it with the library's free
    // function.
    TOSK_TXRX_PARAMETERS *record = ToskAllocateTxrxParametersStructure(TRUE);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ClearStatsCounts, TRUE);
    EXPECT_EQ(record->PacketFormat, 0xFFFFFFFFFF020000ull);
    EXPECT_EQ(record->PacketSize, 0u);
    _VekFreeMemory(record, __FILE__, __LINE__);
    record = ToskAllocateTxrxParametersStructure(FALSE);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->PacketFormat, 0u);
    _VekFreeMemory(record, __FILE__, __LINE__);
}

// ---- Flow-director and 5-tuple frames ---------------------------------------------------------------------------

TEST_F(Recipes, ATupleFrameWithARandomFlowKeepsToTheProtocolMask) {
    module_.OffloadMode = 0x4000000;
    module_.TupleFilters.resize(8);
    module_.TupleInfo.PacketType = {VEK_PACKETS_MATCH_RANDOM, 0x2};  // UDP only
    Open();
    TOSK_TXRX_PARAMETERS params = Params(6, 3, 100);
    // The flow is random, so one draw could meet the mask by luck. Thirty draws that all give UDP
    // show that the mask is applied.
    for (UINT32 i = 0; i < 30; ++i) {
        ASSERT_EQ(_ToskSetTuplePacket(node_, &params, i), VEK_SUCCESS);
        ASSERT_EQ(Slot(0).HeaderType, TOSK_HEADER_UDP) << i;
        // The position wraps at the eight filters in the table, so draw 8 is back at filter 0.
        EXPECT_EQ(node_->AdapterHandle->FiveTupleInfo.CurrentFilter, i % 8);
    }
    // The type in the record is replaced by 0x37 while pattern 3 is kept. The build that follows
    // then takes the headers from the stack just set up and not from the recipe of type 6.
    EXPECT_EQ(params.PacketFormat, 0xFF370003ull);
    std::vector<UINT8> frame = Buffer();
    EXPECT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 100);
    EXPECT_EQ(0, std::memcmp(frame.data(), module_.Mac, 6)) << "addressed to the node itself";
}

TEST_F(Recipes, AFlowDirectorFrameTakesTheFilterOrTheNextAllowedOne) {
    module_.OffloadMode = 0x2000000;
    module_.FdFilters.resize(8);
    for (UINT32 i = 0; i < 8; ++i) {
        module_.FdFilters[i].FlowId.FlowType = static_cast<UINT8>(i % 3);
        module_.FdFilters[i].FlowId.SourcePort = static_cast<UINT16>(100 + i);
        module_.FdFilters[i].FlowId.SourceIp[3] = 0x0A000001 + i;  // an IPv4 address: the last word
        // A different value in the first address word exposes code that takes the IPv4 address
        // from the wrong end of the array.
        module_.FdFilters[i].FlowId.SourceIp[0] = 0xDEAD0000 + i;
    }
    module_.FilterCounts = {4, 8, 8};
    module_.FdInfo.PacketType = {VEK_PACKETS_MATCH_FILTER, 0x4};  // SCTP only
    Open();
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 200);
    // Position 9 wraps to filter 1, whose flow type 1 is not among the allowed types: the mask 0x4
    // has just bit 2 set. The search moves on to filter 2, which gives port 102 and source
    // 0x0A000003. CurrentFilter still names the starting point, filter 1, and not the one used.
    ASSERT_EQ(_ToskSetFDPacket(node_, &params, 9), VEK_SUCCESS);  // filter 1 (UDP) is not allowed: filter 2
    EXPECT_EQ(node_->AdapterHandle->FDInfo.CurrentFilter, 1);
    ASSERT_EQ(Slot(0).HeaderType, TOSK_HEADER_SCTP);
    EXPECT_EQ(Slot(0).Sctp.SourcePort, 102);
    EXPECT_EQ(Slot(1).IpV4.Source, 0x0A000003u);
    std::vector<UINT8> frame = Buffer();
    const UINT16 length = ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data());
    ASSERT_GT(length, 0);
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), length), 2);
}

TEST_F(Recipes, FilterFramesWithoutFiltersStackNothing) {
    module_.OffloadMode = 0x6000000;
    module_.FdFilters.resize(4);
    module_.TupleFilters.resize(4);
    // The tables have entries but the counts are zero, so there is nothing to wrap a position
    // onto. Both calls succeed without touching the header stack, and the format keeps its type 6,
    // so a later build would follow the ordinary recipe.
    module_.FilterCounts = {0, 0, 0};
    Open();
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 100);
    EXPECT_EQ(_ToskSetFDPacket(node_, &params, 3), VEK_SUCCESS);
    EXPECT_EQ(_ToskSetTuplePacket(node_, &params, 3), VEK_SUCCESS);
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(node_->PacketInfo), 0u);
    EXPECT_EQ(params.PacketFormat, Params(6, 0, 100).PacketFormat);
}

// ---- Ring loading -------------------------------------------------------------------------------------------------

TEST_F(Recipes, TheRingGetsOneFrameMoreThanItsResourcesWithTheirPositions) {
    module_.TxResourceAllocation = 3;
    module_.KeepLoadedBytes = true;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 0, 128);
    const UINT8 destination[6] = {0x02, 9, 9, 9, 9, 9};
    ASSERT_EQ(_ToskBuildAndLoadPacketsRing(node_, &params, destination), VEK_SUCCESS);
    ASSERT_EQ(module_.Loaded.size(), 4u);
    // Three resources give four frames. The first carries the marker 0xFFFFFFFF in place of a
    // position, and the others count down from 3 to 1.
    const UINT32 positions[] = {0xFFFFFFFF, 3, 2, 1};
    for (UINT32 i = 0; i < 4; ++i) {
        EXPECT_EQ(module_.Loaded[i].Position, positions[i]);
        EXPECT_EQ(module_.Loaded[i].Bytes.size(), 128u);
        EXPECT_EQ(0, std::memcmp(module_.Loaded[i].Bytes.data(), destination, 6));
    }
    // Loading the ring needs an explicit destination, while the single-frame builder accepts none
    // and falls back to a default.
    EXPECT_EQ(_ToskBuildAndLoadPacketsRing(node_, &params, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Recipes, FailedBuildsAreNotLoadedAndTheFirstFailureIsTheResult) {
    module_.TxResourceAllocation = 3;
    Open();
    const UINT8 destination[6] = {0x02, 9, 9, 9, 9, 9};
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_DIAGNOSTIC, 0, TOSK_MAX_PACKET_SIZE + 1);
    // Every build fails on the size, so nothing reaches the adapter, and the result is the
    // validation failure and not the success of an empty loop.
    EXPECT_EQ(_ToskBuildAndLoadPacketsRing(node_, &params, destination), TOSK_STATUS_PACKET_FAILED_VALIDATION);
    EXPECT_TRUE(module_.Loaded.empty());
    // A load that fails is reported and the loop goes on.
    params.PacketSize = 128;
    module_.FailLoadAt = 1;
    EXPECT_EQ(_ToskBuildAndLoadPacketsRing(node_, &params, destination), module_.FailStatus);
    // Four loads are tried and the second does not succeed, so three frames are recorded. The
    // error is still returned although the later loads went through.
    EXPECT_EQ(module_.Loaded.size(), 3u);
}

// ---- Software segmentation ----------------------------------------------------------------------------------------

TEST_F(Recipes, SegmentsCarryTheirShareSequenceAndValidSums) {
    module_.MaxPacketSize = 9018;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 54 + 3000);
    std::vector<UINT8> frame = Buffer();
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 3054);
    Slot(0).Control.Tcp.Mss = 1448;
    // Taken from the unsegmented frame before the call, as the base for each segment's sequence
    // number. Ethernet and IPv4 take 34 bytes, so the sequence is at bytes 38 to 41.
    const UINT32 sequence = Be16(&frame[38]) << 16 | Be16(&frame[40]);
    // Byte 47 holds the TCP flags. Changing it makes the frame's own TCP checksum stale, which
    // does not matter here: each segment gets a new sum, checked at the end of the loop.
    frame[47] |= 0x08;  // PSH on the unsegmented frame
    std::vector<UINT8> segments(TOSK_SEGMENT_BUFFER_SIZE, 0xEE);
    UINT32 sizes[TOSK_MAX_SEGMENTS] = {};
    UINT32 count = 0;
    ASSERT_EQ(_ToskBuildPacketSegments(node_, frame.data(), 3054, segments.data(), sizes, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 3u);
    // A payload of 3000 bytes at an MSS of 1448 gives two full segments and a rest of 104.
    const UINT32 shares[] = {1448, 1448, 104};
    for (UINT32 k = 0; k < 3; ++k) {
        // The segments lie back to back, each with its own copy of the 54 header bytes. Full ones
        // are 1502 bytes long, so the third begins at byte 3004.
        const UINT8 *s = segments.data() + k * (1448 + 54);
        EXPECT_EQ(sizes[k], 54 + shares[k]);
        EXPECT_EQ(Be16(s + 16), 40 + shares[k]) << "IPv4 total length";
        EXPECT_EQ(Be16(s + 18), Be16(&frame[18]) + k) << "identification";
        // The sequence number moves on by the payload sent before the segment, so the third one is
        // 2896 above the original.
        EXPECT_EQ(Be16(s + 38) << 16 | Be16(s + 40), sequence + k * 1448);
        EXPECT_EQ((s[47] & 0x08) != 0, k != 0) << "PSH cleared in the first segment, kept after it";
        EXPECT_EQ(0, std::memcmp(s + 54, frame.data() + 54 + k * 1448, shares[k]));
        EXPECT_EQ(OnesSum(s + 14, 20), 0xFFFFu);
        const UINT32 segment = 20 + shares[k];
        // The pseudo-header is built from the segment's own addresses and its own length, so a
        // checksum copied from the unsegmented frame would fail here.
        EXPECT_EQ(OnesSum(s + 34, segment, OnesSum(s + 26, 8) + 6 + segment), 0xFFFFu) << "TCP of segment " << k;
    }
}

TEST_F(Segmentation, FramesTheOffloadEngineCannotHoldAreNotSegmented) {
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
    std::vector<UINT8> segments(TOSK_SEGMENT_BUFFER_SIZE, 0xEE);
    UINT32 sizes[TOSK_MAX_SEGMENTS + 8] = {};
    // An unlikely starting value shows whether a refused call wrote the count. The buffer's 0xEE
    // bytes do the same for the segments: the limits must be checked before the first byte is
    // copied.
    UINT32 count = 77;
    struct Case {
        UINT32 Mss;
        UINT32 TcpLength;
        UINT32 IpLength;
        UINT32 Payload;
        const char *Why;
    };
    // The second row divides 3000 by 90 and rounds up to 34 segments. In the third the number of
    // segments is 20, but the repeated headers are what is too much: 20 * 134 + 16000 = 18680
    // bytes.
    const Case cases[] = {
        {0, 20, 20, 3000, "no MSS"},
        {90, 20, 20, 3000, "34 segments"},
        {800, 60, 60, 16000, "20 segments of 134 header bytes: 18680 bytes"},
    };
    for (const Case &c : cases) {
        Slot(0).Control.Tcp.Mss = c.Mss;
        // The header lengths are set directly in the slots, without options to match. That is
        // enough, because the refusal depends on the lengths and comes before any header is read
        // for copying.
        Slot(0).HeaderLength = c.TcpLength;
        Slot(1).HeaderLength = c.IpLength;
        const UINT32 length = 14 + c.TcpLength + c.IpLength + c.Payload;
        EXPECT_EQ(_ToskBuildPacketSegments(node_, frame.data(), length, segments.data(), sizes, &count),
                  VEK_INVALID_PARAMETER)
            << c.Why;
        EXPECT_EQ(count, 77u);
        EXPECT_TRUE(std::all_of(segments.begin(), segments.end(), [](UINT8 b) { return b == 0xEE; })) << c.Why;
    }
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    // The size is harmless here; the frame is refused because its innermost header is UDP and it
    // has no TCP sequence to divide.
    EXPECT_EQ(_ToskBuildPacketSegments(node_, frame.data(), 100, segments.data(), sizes, &count), VEK_INVALID_PARAMETER);
}

}  // namespace

namespace {

using packettest::Be16;
using packettest::OnesSum;
using packettest::OpenNode;

using IpSecFrames = OpenNode;

// Protocol 1 is used for the ESP frames and 0 for the AH frame. The other values are chosen to be
// told apart in the bytes of a frame: index 0x1234, TCP sequence 1000, sequence number 5 and an
// IPv4 address in the last word.
VEK_IPSEC_SA_INFO Association(UINT32 Protocol) {
    VEK_IPSEC_SA_INFO sa{};
    sa.SpiValue = 0x1234;
    sa.ProtocolType = Protocol;
    sa.TcpSequenceNo = 1000;
    sa.SequenceNumber = 5;
    sa.IpAddress[3] = 0x0A000002;
    return sa;
}

TEST_F(IpSecFrames, AnEspFrameGetsItsPaddedTrailerAndTheLengthsFollow) {
    module_.SaTable = {Association(0), Association(1), Association(1), Association(1)};
    module_.IpSecInfo.CurrentSa = 1;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(34, 0, 81);
    // A maximum well above the frame's size keeps the build from holding back the 21 trailer
    // bytes, so the trailer starts at exactly byte 81.
    params.MaxRandomPacketSize = 2000;
    std::vector<UINT8> frame = Buffer();
    // From the end of the ESP header at byte 50 there are 31 bytes. Three pad bytes, the pad
    // length and the next-header byte bring them to 36, a multiple of four. Sixteen zero bytes
    // follow, which makes 102.
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 81 + 3 + 18);
    const UINT8 trailer[] = {0x00, 0x01, 0x02, 0x03, 0x06};
    EXPECT_EQ(0, std::memcmp(frame.data() + 81, trailer, sizeof(trailer)));
    EXPECT_TRUE(std::all_of(frame.begin() + 86, frame.begin() + 102, [](UINT8 b) { return b == 0; }));
    EXPECT_EQ(frame[102], 0xEE);
    // The length field is filled when the frame is assembled and must be corrected once the
    // trailer is attached. The IPv4 header checksum checked next has to follow that change.
    EXPECT_EQ(Be16(&frame[16]), 102u - 14) << "IPv4 total length covers the trailer";
    EXPECT_EQ(OnesSum(frame.data() + 14, 20), 0xFFFFu);
    EXPECT_EQ(frame[23], 50) << "ESP";
    EXPECT_EQ(Be32(&frame[34]), 0x1234u) << "SPI";
    EXPECT_EQ(Be32(&frame[38]), 6u) << "the association's next sequence number";
    EXPECT_EQ(Be32(&frame[50 + 4]), 1000u) << "TCP sequence of the association, after the 16-byte ESP header";
    EXPECT_EQ(Be32(&frame[30]), 0x0A000002u) << "IPv4 destination";
    const VEK_IPSEC_SA_INFO &sa = node_->AdapterHandle->IpSecInfo.SaInfo[1];
    // The number is raised first and then used, so the association keeps the value that went out,
    // and the next frame will get 7. The TCP sequence is copied without being advanced.
    EXPECT_EQ(sa.SequenceNumber, 6u);
    EXPECT_EQ(sa.TcpSequenceNo, 1000u);
    EXPECT_EQ(module_.LastContext.EspTrailerLength, 21);
    // In the context the IP header length takes in the IPv4 header, the ESP header and the whole
    // trailer: 57 bytes.
    EXPECT_EQ(module_.LastContext.IpHeaderLength, 20 + 16 + 21);
    EXPECT_EQ(Be16(&frame[50]), 1025u) << "the TCP checksum went into its own field, past the ESP header";
    // The TCP checksum covers the frame before its trailer.
    const UINT32 segment = 81 - 50;
    EXPECT_EQ(OnesSum(frame.data() + 50, segment, OnesSum(frame.data() + 26, 8) + 6 + segment), 0xFFFFu);
}

TEST_F(IpSecFrames, AnAhFrameHasNoTrailerAndNoTableBuildsNothing) {
    module_.SaTable = {Association(0)};
    Open();
    TOSK_TXRX_PARAMETERS params = Params(33, 0, 100);
    params.MaxRandomPacketSize = 2000;
    std::vector<UINT8> frame = Buffer();
    ASSERT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 100);
    EXPECT_EQ(frame[23], 51) << "AH";
    EXPECT_EQ(frame[100], 0xEE);
    // A small maximum random size leaves room for a trailer, but never at the headers' cost (14 + 20 + 36 + 20).
    params.MaxRandomPacketSize = 0;
    // Holding back 21 of the 100 bytes would leave 79, fewer than the 90 bytes of headers, so the
    // headers decide.
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 90);
    params.PacketSize = 200;
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 200 - 21);
    _VekFreeMemory(node_->AdapterHandle->IpSecInfo.SaInfo, __FILE__, __LINE__);
    // Clearing the pointer after the free is what makes the table missing for the next build; left
    // as it was, it would still name released memory.
    node_->AdapterHandle->IpSecInfo.SaInfo = nullptr;
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_EQ(frame[0], 0xEE);
}

}  // namespace

namespace {

using packettest::Be16;
using packettest::OnesSum;
using packettest::OpenNode;

using OffloadFrames = OpenNode;

TEST_F(OffloadFrames, SegmentationSettingsLeaveTheSumsToTheAdapter) {
    module_.OffloadMode = 0x2000 | 0x1 | 0x4;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 200);
    std::vector<UINT8> frame = Buffer();
    // No destination is passed, since a frame for offload is addressed by the builder itself. The
    // fixed addresses, ports and sequence numbers checked below replace the usual random ones, so
    // each field has one correct value.
    ASSERT_EQ(_ToskBuildPacketForOffload(node_, &params, nullptr, 0, nullptr, frame.data()), 200);
    EXPECT_EQ(Be16(&frame[20]), 0x4000u) << "don't fragment";
    EXPECT_EQ(Be32(&frame[26]), 0xC0440001u);
    EXPECT_EQ(Be32(&frame[30]), 0xC0440002u);
    // The field is left at zero for the adapter to fill in, so a sum over this header would not
    // give 0xFFFF.
    EXPECT_EQ(Be16(&frame[24]), 0u) << "no IPv4 header checksum";
    EXPECT_EQ(Be16(&frame[34]), 1025u);
    EXPECT_EQ(Be16(&frame[36]), 23u);
    EXPECT_EQ(Be32(&frame[38]), 1u);
    EXPECT_EQ(Be32(&frame[42]), 1u);
    EXPECT_EQ(frame[47] & 0x10, 0x10) << "ACK";
    EXPECT_EQ(Be16(&frame[48]), 0x8000u);
    EXPECT_EQ(Slot(0).Control.Tcp.ChecksumMode, 2u);
    // The next frame continues the stream: sequence 1 plus the 146 payload bytes of this one gives
    // 147.
    EXPECT_EQ(node_->PacketInfo->NextTcpSequenceNumber, 1u + 200 - 54) << "the next segment's sequence";
    EXPECT_EQ(module_.LastContext.Mss, Slot(0).Control.Tcp.Mss);
}

TEST_F(OffloadFrames, ACtsLayer3FrameGetsItsTrailerAndLongerIpLength) {
    module_.OffloadMode = TOSK_OFFLOAD_CTS_L3;
    module_.CtsL3.SkipOffset = 19;
    // The low byte, 0xAB, is a visible marker that has to turn up in the trailer. The 2 is shifted
    // up by the same 19 bits that SkipOffset names.
    module_.CtsL3.High = 2u << 19 | 0xAB;
    module_.CtsL3.Low = 0xCAFE0001;
    Open();
    TOSK_TXRX_PARAMETERS params = Params(50, 0, 101);
    std::vector<UINT8> frame = Buffer();
    const UINT16 length = _ToskBuildPacketForOffload(node_, &params, nullptr, 0, nullptr, frame.data());
    const UINT32 tag = Slot(1).HeaderLength;
    ASSERT_EQ(Slot(1).HeaderType, TOSK_HEADER_CTS_L3);
    // The padding brings the length without the tag to a multiple of four; the outer remainder
    // turns a result of 4 into 0. With a 16-byte tag, for example, 85 bytes leave a remainder of 1
    // and need three pad bytes.
    const UINT32 pad = (4 - (101 - tag) % 4) % 4;
    ASSERT_EQ(length, 101 + pad + 18);
    for (UINT32 i = 0; i < pad; ++i) EXPECT_EQ(frame[101 + i], 0x0F);
    // After the pad bytes come their number and then the low byte of the tag setting. Sixteen more
    // bytes complete the 18 counted in the length.
    EXPECT_EQ(frame[101 + pad], pad);
    EXPECT_EQ(frame[102 + pad], 0xAB);
    EXPECT_EQ(Be16(&frame[16]), 101u - 14 + pad + 18);
    EXPECT_EQ(OnesSum(frame.data() + 14, 20), 0xFFFFu) << "the header checksum follows the new length";
    EXPECT_EQ(module_.LastContext.EspTrailerLength, pad + 18);
    // The trailer is not part of this length, while the ESP frame's context counts it in.
    EXPECT_EQ(module_.LastContext.IpHeaderLength, 20 + tag) << "the IPv4 header and the tag";
}

TEST_F(OffloadFrames, RssFramesComeFromTheFlowTable) {
    module_.OffloadMode = 0x1000000;
    Open();
    TOSK_RSS_TEST_ENTRY rows[2] = {};
    // An IPv4 address is in the last of the four words. The IPv6 row below fills the first word of
    // one address and the last of the other, so the test can see both ends of the array placed.
    rows[0].SourceAddress[3] = 0x0A000001;
    rows[0].DestinationAddress[3] = 0x0A000002;
    rows[0].SourcePort = 4000;
    rows[0].DestinationPort = 5000;
    rows[0].RssType = 1;
    rows[1].SourceAddress[0] = 0x22221111;
    rows[1].DestinationAddress[3] = 0x44443333;
    rows[1].RssType = 4;  // IPv6 without TCP
    TOSK_TXRX_PARAMETERS params = Params(6, 0, 200);
    std::vector<UINT8> frame = Buffer();
    // The row number selects the flow, and the row's type decides which headers are stacked. The
    // format in the record, type 6, has no say in that and is expected back unchanged.
    const UINT16 length = _ToskBuildCustomTcpIpPacket(node_, &params, rows, 0, nullptr, frame.data());
    ASSERT_GT(length, 0);
    EXPECT_EQ(params.PacketFormat, Params(6, 0, 200).PacketFormat) << "restored";
    EXPECT_EQ(0, std::memcmp(frame.data(), module_.Mac, 6));
    EXPECT_EQ(Be32(&frame[26]), 0x0A000001u);
    EXPECT_EQ(Be16(&frame[34]), 4000u);
    EXPECT_EQ(Be16(&frame[36]), 5000u);
    EXPECT_EQ(VerifyChecksums(node_, frame.data(), length), 2);
    ASSERT_GT(_ToskBuildCustomTcpIpPacket(node_, &params, rows, 1, nullptr, frame.data()), 0);
    EXPECT_EQ(Be16(&frame[12]), 0x86DDu);
    // The IPv6 header starts at byte 14, so the source address is at byte 22 and the last word of
    // the destination at byte 50. Each 32-bit word goes out with its low 16 bits first: 0x22221111
    // becomes 0x1111 and then 0x2222.
    EXPECT_EQ(Be16(&frame[22]), 0x1111u) << "low half first";
    EXPECT_EQ(Be16(&frame[24]), 0x2222u);
    EXPECT_EQ(Be16(&frame[50]), 0x3333u);
    EXPECT_EQ(Be16(&frame[52]), 0x4444u);
    // For this row the IPv6 header is the innermost one, so no TCP header was stacked, nor left
    // over from the row before.
    EXPECT_EQ(Slot(0).HeaderType, TOSK_HEADER_IPV6);
}

}  // namespace

namespace {

using packettest::BareNode;
using packettest::Be16;

using AssemblySteps = BareNode;

TEST_F(AssemblySteps, TheStepsRefuseWhatTheyCannotHandle) {
    UINT16 running = 10;
    // Nine headers are more than the steps accept. The loop below tries the same count and zero on
    // the reordering and context steps, which would otherwise index slots that do not exist.
    EXPECT_EQ(_ToskUpdateLengthFieldValues(node_, 9, &running), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskUpdateLengthFieldValues(nullptr, 1, &running), VEK_INVALID_PARAMETER);
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4});
    Slot(1).HeaderType = TOSK_HEADER_ICMPV4_ECHO;  // a type the assembly has no length rule for
    // Both headers are counted in, and the one without a length rule must be reported instead of
    // passed over with its length unset.
    EXPECT_EQ(_ToskUpdateLengthFieldValues(node_, 2, &running), VEK_NOT_IMPLEMENTED);
    std::vector<UINT8> frame(64);
    VEK_PACKET_CONTEXT_INFO context{};
    for (UINT32 count : {0u, 9u}) {
        EXPECT_EQ(_ToskReorderPacketInNetworkByteOrder(node_, count, frame.data()), VEK_INVALID_PARAMETER);
        EXPECT_EQ(_ToskReorderPacketInHostByteOrder(node_, count, frame.data()), VEK_INVALID_PARAMETER);
        EXPECT_EQ(_ToskUpdatePacketContextInfo(node_, &context, 64, count), VEK_INVALID_PARAMETER);
    }
    EXPECT_EQ(_ToskUpdatePacketContextInfo(nullptr, &context, 64, 1), VEK_INVALID_PARAMETER);
    // Printing has no result to compare. The two calls need only return, the second one with no
    // packet at all.
    _ToskDebugPrintPacket(frame.data(), 20);
    _ToskDebugPrintPacket(nullptr, 20);
}

TEST_F(AssemblySteps, Raw8023LengthsNeverFallBelowTheMinimumFrame) {
    Stack({TOSK_HEADER_ETH_8023_RAW});
    TOSK_TXRX_PARAMETERS params = Params(29, 0, 20);
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    ASSERT_EQ(ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data()), 20);
    // The frame stays 20 bytes long, but its length field says 50: the minimum frame of 64 bytes
    // less the 14-byte header, where the plain difference would be 6.
    EXPECT_EQ(Be16(&frame[12]), 50u);
    UINT16 running = 6;
    // Calls the step by itself with the 6 payload bytes as the running length. It has to come back
    // as the full minimum, so that headers further out would count 64 bytes.
    ASSERT_EQ(_ToskUpdateLengthFieldValues(node_, 1, &running), VEK_SUCCESS);
    EXPECT_EQ(running, 64) << "the running length of a minimum frame";
}

TEST_F(AssemblySteps, RandomSizesStayWithinTheBoundsAndAboveTheHeaders) {
    TOSK_TXRX_PARAMETERS params = Params(TOSK_PACKET_TYPE_STACKED, 0, 0);
    params.GenerateRandomPacketSize = TRUE;
    params.MinRandomPacketSize = 10;
    params.MaxRandomPacketSize = 20;
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    // The sizes are random, so the bounds are tried twenty times, each time with a new stack.
    for (int i = 0; i < 20; ++i) {
        ToskClearProtocolInfo(node_);
        Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
        const UINT16 length = ToskBuildProtocolPacket(node_, &params, nullptr, 0, frame.data());
        // Below the 42 header bytes: the headers are added to the random length and become the minimum.
        ASSERT_GE(length, 42 + 10);
        ASSERT_LE(length, 42 + 20);
        EXPECT_EQ(params.MinRandomPacketSize, 42u);
        // The build raised the minimum in the caller's record to the header size. Without this
        // reset the next round would start with a minimum of 42 above the maximum of 20 and test
        // something else.
        params.MinRandomPacketSize = 10;
    }
}

}  // namespace

namespace {

using packettest::Be16;
using packettest::OpenNode;

// ---- Frames for an adapter that sends whole transmit units (the first revision of MAC types 68 and 69) ----------

class WholeUnitFrames : public OpenNode {
  protected:
    void OpenWhole(int Revision = 0) {
        module_.Loop.Enabled = true;
        module_.Loop.MacType = 68;
        module_.Loop.Revision = Revision;
        Open();
        // Confirms the precondition: revision 0 sends whole units and revision 1 does not. A
        // failed assertion leaves just this helper, so the test that called it goes on.
        ASSERT_EQ(_ToskSendsWholeTransmitUnits(node_->AdapterHandle), Revision == 0 ? TRUE : FALSE);
    }
    // The send's own rule: lengths cut down to 128-byte units, below 128 raised to 128.
    static UINT32 Sent(UINT32 Length) { return Length < 128 ? 128 : Length / 128 * 128; }
};

// A raw frame, with a fabric tag or without, and a stacked frame behind a tag are built so that with the tag they
// fill whole units: the send passes them unchanged, and their own length fields cover what they hold. Without
// whole units the tag adds its 8 bytes as before.
TEST_F(WholeUnitFrames, RawAndTaggedFramesFillWholeUnits) {
    // The untagged 300 bytes are cut to two units, 256. With a tag the 8 bytes come out of the
    // same units, which leaves a frame of 248 and a length field of 234. The size of 1000 becomes
    // seven units, 896, and 100 is raised to one unit of 128.
    const struct {
        UINT32 Type, Size;
        BOOLEAN Tag;
        UINT32 Length;       // built, the tag with it
        UINT32 LengthField;  // where the type has one: its offset behind the tag (0 none)
        UINT32 FieldValue;
    } cases[] = {
        {1, 300, FALSE, 256, 12, 256 - 14},       // 802.3 raw: big-endian length = size - 14
        {1, 300, TRUE, 256, 12, 248 - 14},
        {2, 1000, TRUE, 896, 38, 888 - 14},       // diagnostic frame: bytes 36-39 (the low half here)
        {0, 100, TRUE, 128, 0, 0},
        {6, 300, TRUE, 256, 16, 248 - 14},        // TCP over IPv4: the IPv4 total length
    };
    OpenWhole();
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.Type) + (c.Tag ? " tagged" : ""));
        TOSK_TXRX_PARAMETERS params = Params(c.Type, 0, c.Size);
        params.AddFabricTag = c.Tag;
        std::vector<UINT8> frame = Buffer();
        const UINT16 length = _ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data());
        EXPECT_EQ(length, c.Length);
        // A length the send would cut must not come out of the builder: the frame's last bytes
        // would be lost while its length fields still counted them.
        EXPECT_EQ(Sent(length), length);
        if (c.Tag) {
            EXPECT_EQ(params.PacketSize, c.Length);
        }
        const UINT32 tag = c.Tag ? 8 : 0;
        if (c.LengthField != 0) {
            EXPECT_EQ(Be16(&frame[tag + c.LengthField]), c.FieldValue);
        }
        EXPECT_EQ(frame[length], 0xEE);
    }
    // The first node is closed by hand because the second half needs an adapter of the other
    // revision, and a fixture opens one node at a time.
    TearDown();
    OpenWhole(1);
    TOSK_TXRX_PARAMETERS params = Params(1, 0, 300);
    params.AddFabricTag = TRUE;
    std::vector<UINT8> frame = Buffer();
    // The size keeps its 300 bytes and the tag comes on top, so 308 is not a multiple of 128.
    EXPECT_EQ(_ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data()), 308);
}

// A frame whose trailer joins it once built (ESP, the CTS layer-3 tag) is built 21 bytes short of its whole
// units; its trailer then ends within them, and zeros after the datagram fill the last unit: the IPv4 total
// length ends at the trailer, which the send keeps whole.
TEST_F(WholeUnitFrames, TrailerFramesEndWithinTheirLastUnit) {
    module_.SaTable = {Association(1)};
    module_.OffloadMode = TOSK_OFFLOAD_CTS_L3;
    module_.CtsL3.SkipOffset = 19;
    module_.CtsL3.High = 2u << 19 | 0xAB;
    module_.CtsL3.Low = 0xCAFE0001;
    OpenWhole();
    TOSK_TXRX_PARAMETERS params = Params(34, 0, 300);
    // In the plain ESP test this maximum meant that nothing was held back. Here the 21 bytes are
    // kept free regardless, because the trailer has to end inside the 256 bytes.
    params.MaxRandomPacketSize = 2000;
    std::vector<UINT8> frame = Buffer();
    const UINT16 length = _ToskBuildPacket(node_, &params, nullptr, 0, nullptr, frame.data());
    ASSERT_EQ(length, 256);
    // Built to 256 - 21 = 235 bytes, one pad byte and 18 make the datagram end at 254, two zeros fill the unit.
    const UINT32 datagram_end = 14 + Be16(&frame[16]);
    EXPECT_EQ(datagram_end, 254u);
    EXPECT_EQ(frame[235], 0x00) << "the pad byte";
    EXPECT_EQ(frame[236], 1) << "the pad length";
    EXPECT_EQ(frame[237], 6) << "the next header (TCP)";
    EXPECT_TRUE(std::all_of(frame.begin() + 238, frame.begin() + 256, [](UINT8 b) { return b == 0; }));
    EXPECT_EQ(frame[256], 0xEE);
    // One pad byte and the 18 that follow it. The two filling zeros are not part of the trailer,
    // since the datagram ends before them.
    EXPECT_EQ(module_.LastContext.EspTrailerLength, 19);
    EXPECT_EQ(Sent(length), length);

    // The CTS layer-3 trailer of the offload frames the same way: its pad (0-3 bytes), pad length, the tag's byte
    // and 16 zeros end within the unit.
    TOSK_TXRX_PARAMETERS cts = Params(50, 0, 300);
    frame = Buffer();
    ASSERT_EQ(_ToskBuildPacketForOffload(node_, &cts, nullptr, 0, nullptr, frame.data()), 256);
    const UINT32 cts_end = 14 + Be16(&frame[16]);
    // Without pad bytes the datagram ends at 235 + 18 = 253, and with three it ends at 256, the
    // end of the unit. The tag's byte is followed by 16 zeros, so it is found 17 bytes before the
    // end.
    EXPECT_GE(cts_end, 235u + 18);
    EXPECT_LE(cts_end, 256u);
    EXPECT_EQ(frame[cts_end - 17], 0xAB);
    EXPECT_TRUE(std::all_of(frame.begin() + cts_end, frame.begin() + 256, [](UINT8 b) { return b == 0; }));
    EXPECT_EQ(frame[256], 0xEE);
}

}  // namespace

}  // namespace diag_tosk_frame_test
