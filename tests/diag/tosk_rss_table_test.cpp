// The reference Toeplitz hash against the RSS standard's published examples, and the RSS test's flow table
// against it: every row's hash is that of the flow as the frame builder lays it out.
#include <gtest/gtest.h>

#include <array>

#include "reftoeplitz.h"
#include "toskflowtests.h"

namespace diag_tosk_rss_table_test {

namespace {

constexpr uint32_t Ip(uint32_t A, uint32_t B, uint32_t C, uint32_t D) { return A << 24 | B << 16 | C << 8 | D; }

uint32_t HashOf(const reftoeplitz::Flow &F) { return reftoeplitz::Hash(F.Bytes.data(), F.Length); }

TEST(RefToeplitz, PublishedIpv4Examples) {
    struct Row {
        uint32_t Source;
        uint16_t SourcePort;
        uint32_t Destination;
        uint16_t DestinationPort;
        uint32_t WithPorts, AddressesOnly;
    };
    const Row rows[] = {
        {Ip(66, 9, 149, 187), 2794, Ip(161, 142, 100, 80), 1766, 0x51CCC178, 0x323E8FC2},
        {Ip(199, 92, 111, 2), 14230, Ip(65, 69, 140, 83), 4739, 0xC626B0EA, 0xD718262A},
        {Ip(24, 19, 198, 95), 12898, Ip(12, 22, 207, 184), 38024, 0x5C2B394A, 0xD2D0A5DE},
        {Ip(38, 27, 205, 30), 48228, Ip(209, 142, 163, 6), 2217, 0xAFC7327F, 0x82989176},
        {Ip(153, 39, 163, 191), 44251, Ip(202, 188, 127, 2), 1303, 0x10E828A2, 0x5D1809C5},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(HashOf(reftoeplitz::Ipv4Flow(r.Source, r.Destination, true, r.SourcePort, r.DestinationPort)),
                  r.WithPorts)
            << std::hex << r.Source;
        EXPECT_EQ(HashOf(reftoeplitz::Ipv4Flow(r.Source, r.Destination, false)), r.AddressesOnly) << std::hex << r.Source;
    }
}

TEST(RefToeplitz, PublishedIpv6ExampleAndKeyAsData) {
    // 3ffe:2501:200:1fff::7 port 2794 to 3ffe:2501:200:3::1 port 1766.
    const std::array<uint8_t, 16> source = {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x1F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7};
    const std::array<uint8_t, 16> destination = {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(HashOf(reftoeplitz::Ipv6Flow(source, destination, true, 2794, 1766)), 0x40207D3Du);
    EXPECT_EQ(HashOf(reftoeplitz::Ipv6Flow(source, destination, false)), 0x2CC18CD5u);
    // The key is data: an all-zero key hashes everything to 0; a key whose only set bit is its first gives a set
    // first input bit the hash 0x80000000.
    const reftoeplitz::Flow flow = reftoeplitz::Ipv4Flow(Ip(66, 9, 149, 187), Ip(161, 142, 100, 80), false);
    std::array<uint8_t, 40> zero{};
    EXPECT_EQ(reftoeplitz::Hash(flow.Bytes.data(), flow.Length, zero.data(), zero.size()), 0u);
    std::array<uint8_t, 40> first{};
    first[0] = 0x80;
    const uint8_t one_bit[1] = {0x80};
    EXPECT_EQ(reftoeplitz::Hash(one_bit, 1, first.data(), first.size()), 0x80000000u);
    EXPECT_EQ(reftoeplitz::Hash(one_bit, 0, first.data(), first.size()), 0u);
}

// The hash input of a table row as the frame builder puts it on the wire.
reftoeplitz::Flow RowFlow(const TOSK_RSS_TEST_ENTRY &Row) {
    const bool tcp = Row.RssType == TOSK_RSS_TYPE_TCP_IPV4 || Row.RssType == TOSK_RSS_TYPE_TCP_IPV6;
    if (Row.RssType == TOSK_RSS_TYPE_TCP_IPV4 || Row.RssType == TOSK_RSS_TYPE_IPV4) {
        return reftoeplitz::Ipv4Flow(Row.SourceAddress[3], Row.DestinationAddress[3], tcp, Row.SourcePort,
                                     Row.DestinationPort);
    }
    // Each 32-bit word is two 16-bit address words, low half first, each in network byte order.
    auto address = [](const UINT32 (&Words)[4]) {
        std::array<uint8_t, 16> bytes{};
        for (size_t i = 0; i < 4; ++i) {
            bytes[4 * i] = static_cast<uint8_t>(Words[i] >> 8);
            bytes[4 * i + 1] = static_cast<uint8_t>(Words[i]);
            bytes[4 * i + 2] = static_cast<uint8_t>(Words[i] >> 24);
            bytes[4 * i + 3] = static_cast<uint8_t>(Words[i] >> 16);
        }
        return bytes;
    };
    return reftoeplitz::Ipv6Flow(address(Row.SourceAddress), address(Row.DestinationAddress), tcp, Row.SourcePort,
                                 Row.DestinationPort);
}

TEST(RssTestTable, EveryRowCarriesTheHashOfItsFlow) {
    static_assert(sizeof(Global_VekRssTestTable) == 88 * 44);
    for (UINT32 r = 0; r < TOSK_RSS_TEST_ROWS; ++r) {
        const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[r];
        EXPECT_EQ(HashOf(RowFlow(row)), row.ExpectedHash) << "row " << r;
    }
}

TEST(RssTestTable, RowsAndTheHashesTheyFix) {
    struct Fixed {
        UINT32 Row;
        UINT32 Hash;
    };
    for (const Fixed &f : {Fixed{0, 0x19D908AF}, Fixed{1, 0xC626B0EA}, Fixed{4, 0x10E828A2}, Fixed{5, 0x6990C1C4},
                           Fixed{23, 0x7124AED2}, Fixed{46, 0xE2C103FF}, Fixed{69, 0xBA5DCCBA}}) {
        EXPECT_EQ(Global_VekRssTestTable[f.Row].ExpectedHash, f.Hash) << "row " << f.Row;
    }
    // Row 0 is the first published flow with source port 2749.
    const TOSK_RSS_TEST_ENTRY &first = Global_VekRssTestTable[0];
    EXPECT_EQ(first.SourceAddress[3], Ip(66, 9, 149, 187));
    EXPECT_EQ(first.DestinationAddress[3], Ip(161, 142, 100, 80));
    EXPECT_EQ(first.SourcePort, 2749);
    EXPECT_EQ(first.DestinationPort, 1766);
    // The blocks: types and the generated addresses and ports.
    struct Block {
        UINT32 First, Last, Type;
    };
    for (const Block &b : {Block{0, 22, 1}, Block{23, 45, 2}, Block{46, 68, 3}, Block{69, 87, 5}}) {
        for (UINT32 r = b.First; r <= b.Last; ++r) EXPECT_EQ(Global_VekRssTestTable[r].RssType, b.Type) << "row " << r;
    }
    for (UINT32 j = 0; j < 18; ++j) {
        const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[5 + j];
        EXPECT_EQ(row.SourceAddress[3], 15 + j);
        EXPECT_EQ(row.DestinationAddress[3], 25 + j);
        EXPECT_EQ(row.SourcePort, 15 + j);
        EXPECT_EQ(row.DestinationPort, 27 - j);
    }
    for (UINT32 j = 0; j < 23; ++j) {
        for (UINT32 block : {23u, 46u}) {
            const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[block + j];
            const UINT32 source_high = block == 23 ? 0 : 10 + j;
            EXPECT_EQ(row.SourceAddress[0], 0u);
            EXPECT_EQ(row.SourceAddress[1], source_high);
            EXPECT_EQ(row.SourceAddress[2], source_high);
            EXPECT_EQ(row.SourceAddress[3], 10 + j);
            EXPECT_EQ(row.DestinationAddress[3], 20 + j);
            EXPECT_EQ(row.SourcePort, 10 + j);
            EXPECT_EQ(row.DestinationPort, 32 - j);
        }
    }
    for (UINT32 j = 0; j < 19; ++j) {
        const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[69 + j];
        for (UINT32 w = 0; w < 4; ++w) EXPECT_EQ(row.SourceAddress[w], 10 + j);
        EXPECT_EQ(row.DestinationAddress[2], 0u);
        EXPECT_EQ(row.DestinationAddress[3], 20 + j);
    }
}

}  // namespace

}  // namespace diag_tosk_rss_table_test
