// TLV messages, the CRC-16 and the window positions of the switch-host-interface shared code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vadre_api.h"

namespace module6_vadre_tlv_test {

namespace {

// A handler that records what it was given.
UINT32 *g_seen[VADRE_TLV_RESULTS_MAX];
// Copies the table of attribute pointers, not the attributes. The pointers lead into the parsed
// message, so that array must outlive every look at g_seen, and results must have
// VADRE_TLV_RESULTS_MAX entries.
INT32 Record(vadre_hw *, UINT32 **results, vadre_mbx_info *) {
    std::memcpy(g_seen, results, sizeof g_seen);
    return 0;
}
const vadre_msg_data kRecordTable[] = {
    {0x7, vadre_tlv_msg_test_attr, Record},
    {VADRE_TLV_TABLE_END, nullptr, vadre_tlv_msg_error},
};

TEST(VadreTlv, BuildersGiveTheWireForm) {
    UINT32 msg[8] = {};
    ASSERT_EQ(vadre_tlv_msg_init(msg, 3), 0);
    EXPECT_EQ(msg[0], 0x00010003u);
    ASSERT_EQ(vadre_tlv_attr_put_value(msg, 1, 0x1FF, 1), 0);
    // A 1-byte value takes a 4-byte header and is padded to 4 bytes, so the message length in bits
    // 31:20 grows from 0 to 8. The attribute's own header keeps the unpadded length 1, and 0x1FF
    // is cut to 0xFF.
    EXPECT_EQ(msg[0], 0x00810003u);
    EXPECT_EQ(msg[1], 0x00100001u);
    EXPECT_EQ(msg[2], 0xFFu);
    const UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(vadre_tlv_attr_put_mac_vlan(msg, 2, mac, 0x8123), 0);
    // The MAC and VLAN add 4 + 8 bytes, so the length becomes 20, or 0x014. The VLAN id fills the
    // upper half of msg[5], above address bytes 0x44 and 0x55.
    EXPECT_EQ(msg[0], 0x01410003u);
    EXPECT_EQ(msg[4], 0x33221102u);
    EXPECT_EQ(msg[5], 0x81235544u);
    EXPECT_EQ(vadre_tlv_attr_put_value(msg, 1, 0, 3), VADRE_ERR_PARAM);
    EXPECT_EQ(vadre_tlv_attr_put_le_struct(msg, 1, mac, 6), VADRE_ERR_PARAM);
    EXPECT_EQ(vadre_tlv_msg_init(nullptr, 1), VADRE_ERR_PARAM);
}

TEST(VadreTlv, AppendsStopAtTheTwelveBitLength) {
    std::vector<UINT32> msg(VADRE_TLV_MSG_MAX_DWORDS + 4, 0);
    vadre_tlv_msg_init(msg.data(), 1);
    int added = 0;
    while (vadre_tlv_attr_put_value(msg.data(), 1, added, 8) == 0) ++added;
    // Each 8-byte value costs 12 bytes with its header: 341 of them make 4092, and one more would
    // make 4104, past the 4095 that twelve bits hold.
    EXPECT_EQ(added, 4095 / 12);
    EXPECT_LE(msg[0] >> 20, 4095u);
    EXPECT_EQ(msg[0] >> 20, 12u * added);
}

// Every attribute type round-trips through the test message and its parser.
TEST(VadreTlv, TestMessageRoundTripsEveryType) {
    // In 0x2FFE bits 1 to 11 ask for the attributes with those ids, and bit 13 for attribute 12,
    // which nests the string.
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    ASSERT_EQ(vadre_tlv_msg_test_create(msg, 0x2FFE), 0);
    EXPECT_EQ(msg[0] >> 20, 124u);  // 108 bytes of attributes, a nested attribute of 16
    // The id in the low 16 bits is what selects the handler, so it becomes 7 to reach Record; the
    // length and the bits above the id stay.
    msg[0] = (msg[0] & ~0xFFFFu) | 0x7;
    ASSERT_EQ(vadre_tlv_msg_parse(nullptr, msg, nullptr, kRecordTable), 0);
    for (UINT32 id = 1; id <= 12; ++id) EXPECT_NE(g_seen[id], nullptr) << id;
    EXPECT_EQ(g_seen[13], nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(g_seen[1] + 1), "vadre");
    UINT8 mac[6];
    UINT16 vlan = 0;
    ASSERT_EQ(vadre_tlv_attr_get_mac_vlan(g_seen[2], mac, &vlan), 0);
    const UINT8 expected_mac[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(std::memcmp(mac, expected_mac, 6), 0);
    EXPECT_EQ(vlan, 0x0FEDu);
    struct Number {
        UINT32 id, len;
        UINT64 value;
    };
    const Number numbers[] = {{3, 1, 0x87},       {4, 2, 0x8765},   {5, 4, 0x87654321},
                              {6, 8, 0xFEDCBA9876543210ull}, {7, 1, 0xEE}, {8, 2, 0xEDCC},
                              {9, 4, 0xFEDCA988},  {10, 8, 0xEDCBA98765432110ull}};
    for (const Number &number : numbers) {
        // Cleared for each number, so the 64-bit compare also covers the bytes above the
        // attribute's length.
        UINT64 value = 0;
        ASSERT_EQ(vadre_tlv_attr_get_value(g_seen[number.id], &value, number.len), 0) << number.id;
        EXPECT_EQ(value, number.value) << number.id;
        EXPECT_EQ(vadre_tlv_attr_get_value(g_seen[number.id], &value, number.len == 8 ? 4 : 8), VADRE_ERR_PARAM);
    }
    UINT8 le[8];
    ASSERT_EQ(vadre_tlv_attr_get_le_struct(g_seen[11], le, 8), 0);
    const UINT8 expected_le[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
    EXPECT_EQ(std::memcmp(le, expected_le, 8), 0);
    EXPECT_EQ(g_seen[12][0] >> 20, 12u);  // nested: the string attribute alone
}

// Malformed messages, each built from a good one by one change.
TEST(VadreTlv, MalformedInputIsRefused) {
    struct Case {
        const char *name;
        UINT32 flags;
        int dword;         // the dword changed (-1: none)
        UINT32 value;      // its new value
        INT32 expected;
        int last_seen;     // the highest attribute id the handler saw (0: not called)
    };
    // The string case turns the sixth byte, the terminator, into 'x'. The size case claims 10
    // bytes where one attribute fills 8. An unknown id 40 is no error: the parse gives 0 and
    // attribute 3, ahead of it, is still delivered.
    const Case cases[] = {
        {"string without its zero", 1u << 1, 3, 0x00007865, VADRE_ERR_PARAM, 0},
        {"string longer than the table", 1u << 1, 1, (81u << 20) | 1, VADRE_ERR_PARAM, 0},
        {"three-byte value", 1u << 5, 1, (3u << 20) | 5, VADRE_ERR_PARAM, 0},
        {"sizes not adding up to the message", 1u << 3, 0, (10u << 20) | 0x10007, VADRE_ERR_PARAM, 0},
        {"attribute claiming 4000 bytes", 1u << 1, 1, (4000u << 20) | 1, VADRE_ERR_PARAM, 0},
        {"not a message", 1u << 3, 0, (8u << 20) | 7, VADRE_ERR_PARAM, 0},
        {"attribute id 40 stops the walk", (1u << 3) | (1u << 4), 3, (2u << 20) | 40, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS + 4] = {};
        vadre_tlv_msg_test_create(msg, c.flags);
        msg[0] = (msg[0] & ~0xFFFFu) | 0x7;
        // A case that replaces dword 0 must carry id 7 in its own value, because it overwrites the
        // id set just above.
        if (c.dword >= 0) msg[c.dword] = c.value;
        std::memset(g_seen, 0, sizeof g_seen);
        EXPECT_EQ(vadre_tlv_msg_parse(nullptr, msg, nullptr, kRecordTable), c.expected);
        int last = 0;
        // Slots 0 to 31 are read here, so VADRE_TLV_RESULTS_MAX may not drop below 32.
        for (int id = 0; id < 32; ++id) {
            if (g_seen[id] != nullptr) last = id;
        }
        EXPECT_EQ(last, c.last_seen);
    }
}

TEST(VadreTlv, UnknownIdsReachTheTerminatingHandler) {
    UINT32 msg[2] = {};
    vadre_tlv_msg_init(msg, 0x300);
    EXPECT_EQ(vadre_tlv_msg_parse(nullptr, msg, nullptr, vadre_msg_data_pf), 0x7FFFFFFF);
    EXPECT_EQ(vadre_tlv_msg_parse(nullptr, nullptr, nullptr, vadre_msg_data_pf), VADRE_ERR_PARAM);
}

TEST(VadreCrc, TableDrivenReflectedCrc) {
    // Bitwise reference of the same CRC: reflected, constant 0xAC9A, no final XOR.
    auto reference = [](const std::vector<UINT8> &bytes, UINT16 seed) {
        UINT32 crc = seed;
        for (UINT8 byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xAC9A : crc >> 1;
        }
        return static_cast<UINT16>(crc);
    };
    const UINT32 data[2] = {0x44332211, 0x88776655};
    EXPECT_EQ(vadre_crc_16b(data, 0xFFFF, 0), 0xFFFF);
    // The count is in 16-bit words, so 4 covers all eight bytes, taken low byte first from each
    // dword.
    EXPECT_EQ(vadre_crc_16b(data, 0xFFFF, 4), reference({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 0xFFFF));
    // With an odd count the upper half of the last dword is not run through the CRC but XORed into
    // the result: here 0x8877 after six bytes.
    EXPECT_EQ(vadre_crc_16b(data, 0x1234, 3),
              reference({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x1234) ^ 0x8877);
    // A header carrying its CRC checks to 0.
    const UINT32 low = 0x0000118u;
    // The upper half of low is 0, so the first call gives the plain CRC of 0x0118. Stored in the
    // upper half, it is XORed with itself at the check and leaves 0; one flipped bit there leaves
    // 1.
    const UINT32 header = low | static_cast<UINT32>(vadre_crc_16b(&low, 0xFFFF, 1)) << 16;
    EXPECT_EQ(vadre_crc_16b(&header, 0xFFFF, 1), 0);
    const UINT32 damaged = header ^ 0x00010000;
    EXPECT_NE(vadre_crc_16b(&damaged, 0xFFFF, 1), 0);
}

TEST(VadreMbxPositions, PfVfWindowPositions) {
    vadre_mbx_info mbx{};
    mbx.mbmem_len = 8;
    // With mbmem_len 8 the positions run from 1 to 14; 0 and 15 are skipped, so 14 + 1 wraps to 1
    // and 1 - 1 to 14.
    EXPECT_EQ(vadre_mbx_tail_add(&mbx, 14, 1), 1);
    EXPECT_EQ(vadre_mbx_tail_sub(&mbx, 1, 1), 14);
    EXPECT_EQ(vadre_mbx_index_len(&mbx, 14, 1), 1);
    EXPECT_EQ(vadre_mbx_tail_add(&mbx, 3, 7), 10);
    EXPECT_EQ(vadre_mbx_index_len(&mbx, 3, 10), 7);
}

}  // namespace
}  // namespace module6_vadre_tlv_test
