// Frame assembly, packet recipes, segmentation and ring loading, checked on the frames as they go out: the
// test finds every header from the stacked lengths and verifies lengths, checksums and CRCs with its own sums.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet_fixture.h"

namespace {

using packettest::BareNode;
using packettest::Be16;
using packettest::OnesSum;
using packettest::OpenNode;
using packettest::ReferenceCrc32c;

UINT32 Le32(const UINT8 *p) { return static_cast<UINT32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24); }

// The test's own CRC-32 of IEEE 802.3.
UINT32 ReferenceCrc32(const UINT8 *p, size_t n) {
    UINT32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

TOSK_TXRX_PARAMETERS Params(UINT32 Type, UINT32 Pattern, UINT32 Size) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketFormat = 0xFF000000ull | Type << 16 | Pattern;
    params.PacketSize = Size;
    return params;
}

// Where each stacked header sits in the frame: offsets by slot, outermost at 0.
std::vector<UINT32> Offsets(TOSK_ADAPTER_NODE *Node) {
    const UINT32 n = _ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo);
    std::vector<UINT32> offsets(n);
    UINT32 offset = 0;
    for (UINT32 i = n; i-- > 0;) {
        offsets[i] = offset;
        offset += Node->PacketInfo->Headers[i].HeaderLength;
    }
    return offsets;
}

// Verifies every checksum of a network-order frame built from the node's stack: IPv4 headers, TCP and UDP
// over the IP header outside them, the SCTP CRC-32C. Returns how many were checked.
int VerifyChecksums(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 Length) {
    const TOSK_PACKET_INFO &info = *Node->PacketInfo;
    const std::vector<UINT32> at = Offsets(Node);
    int checked = 0;
    for (UINT32 i = 0; i < at.size(); ++i) {
        const TOSK_PROTOCOL_HEADER &slot = info.Headers[i];
        const UINT8 *h = Frame + at[i];
        if (slot.HeaderType == TOSK_HEADER_IPV4 && slot.Control.Checksum.ChecksumEnable == 1) {
            EXPECT_EQ(OnesSum(h, slot.HeaderLength), 0xFFFFu) << "IPv4 header at " << at[i];
            ++checked;
        }
        if (slot.HeaderType != TOSK_HEADER_TCP && slot.HeaderType != TOSK_HEADER_UDP &&
            slot.HeaderType != TOSK_HEADER_SCTP) {
            continue;
        }
        // The IP header outside the layer-4 header.
        UINT32 ip = i + 1;
        while (ip < at.size() && info.Headers[ip].HeaderType != TOSK_HEADER_IPV4 &&
               info.Headers[ip].HeaderType != TOSK_HEADER_IPV6) {
            ++ip;
        }
        if (ip >= at.size()) continue;
        const bool v6 = info.Headers[ip].HeaderType == TOSK_HEADER_IPV6;
        const UINT8 *iph = Frame + at[ip];
        const UINT32 pseudo = v6 ? OnesSum(iph + 8, 32) : OnesSum(iph + 12, 8);
        const UINT32 segment = Length - at[i];
        if (slot.HeaderType == TOSK_HEADER_TCP && slot.Control.Tcp.ChecksumMode == 0) {
            EXPECT_EQ(OnesSum(h, segment, pseudo + 6 + segment), 0xFFFFu) << "TCP at " << at[i];
            ++checked;
        } else if (slot.HeaderType == TOSK_HEADER_UDP && slot.Control.Checksum.ChecksumEnable == 1) {
            EXPECT_EQ(Be16(h + 4), segment) << "UDP length at " << at[i];
            EXPECT_EQ(OnesSum(h, segment, pseudo + 17 + segment), 0xFFFFu) << "UDP at " << at[i];
            ++checked;
        } else if (slot.HeaderType == TOSK_HEADER_SCTP) {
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
void PrintTo(const RecipeCase &c, std::ostream *os) { *os << "type " << c.Type; }

class CompoundRecipes : public OpenNode, public ::testing::WithParamInterface<RecipeCase> {};

TEST_P(CompoundRecipes, BuildParseAndVerify) {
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
    const UINT16 length = _ToskBuildPacket(node_, &params, destination, 0, nullptr, frame.data());
    ASSERT_GT(length, 0);
    const UINT32 n = _ToskGetNumberOfProtocolHeadersAdded(node_->PacketInfo);
    ASSERT_GT(n, 0u);
    const std::vector<UINT32> at = Offsets(node_);
    const TOSK_PROTOCOL_HEADER &outer = Slot(n - 1);
    const bool sctp = _ToskIsSctpHeaderPresent(node_->PacketInfo) == TRUE;
    UINT32 headers = 0;
    for (UINT32 i = 0; i < n; ++i) headers += Slot(i).HeaderLength;
    // Frames that get a trailer after the build leave room for it.
    const bool trailer = c.Type == 20 || c.Type == 50;
    if (!sctp) {
        EXPECT_EQ(length, std::max<UINT32>(trailer ? 300 - 21 : 300, headers));
    }
    // The destination went where the outermost header keeps it.
    const bool tag = outer.HeaderType == TOSK_HEADER_SIA || outer.HeaderType == TOSK_HEADER_CTS_L2;
    EXPECT_EQ(0, std::memcmp(frame.data() + (tag ? 6 : 0), destination, 6));

    VerifyChecksums(node_, frame.data(), length);

    const VEK_PACKET_CONTEXT_INFO &context = module_.LastContext;
    EXPECT_EQ(context.PacketType, c.PacketTypeBits);
    EXPECT_EQ(context.Ipv4ChecksumOffset, 10);

    if (c.ParsedSlots == 0) return;
    UINT64 key = 0;
    const UINT32 payload = _ToskFindDataOffsetInNwByteOrderedPacket(frame.data(), length, &key);
    UINT32 expected = 0;
    for (UINT32 i = 0; i < c.ParsedSlots; ++i) expected += Slot(n - 1 - i).HeaderLength;
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(key, c.Key) << std::hex << key;
    UINT32 layer2 = 0;
    EXPECT_EQ(_ToskGetL3HeaderOffsetInNwByteOrderedPacket(frame.data(), &layer2),
              c.Layer3 != 0 ? c.Layer3 : outer.HeaderLength);
    UINT64 first = c.Key;
    while (first > 0xFF) first >>= 8;
    EXPECT_EQ(layer2, first);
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
            EXPECT_EQ(context.TcpChecksumOffset, at[0] + 16);
            EXPECT_EQ(context.PayLength, length - headers);
        }
    }
}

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

}  // namespace
