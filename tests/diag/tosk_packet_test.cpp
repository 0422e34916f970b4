// The packet builder's block and slots, the header types' defaults, checks and converters, and the public
// stack operations (SCTP chunks, IPv6 extension headers, IPv4 addresses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet_fixture.h"

namespace diag_tosk_packet_test {

namespace {

using packettest::Assemble;
using packettest::BareNode;
using packettest::OpenNode;

using PacketBlock = BareNode;
using HeaderTypes = BareNode;
using StackOperations = BareNode;

// ---- The block --------------------------------------------------------------------------------------------------

TEST_F(PacketBlock, StartsEmptyAndClearingKeepsTheCounters) {
    // Initialising without a node is accepted as a no-op that reports success. The values checked
    // next come from the fixture's own block: PacketCounter starts at 1, not 0, and the TCP
    // sequence number at 0.
    EXPECT_EQ(_ToskInitializePacketInfo(nullptr), VEK_SUCCESS);
    EXPECT_EQ(Info().PacketCounter, 1u);
    EXPECT_EQ(Info().NextTcpSequenceNumber, 0u);
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(&Info()), 0u);
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(nullptr), 0u);
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4});
    // Both counters get values that differ from their starting values 1 and 0, so a clear that
    // also reset them would be seen. The clear must empty the slots but carry the counters over
    // from one packet to the next.
    Info().PacketCounter = 9;
    Info().NextTcpSequenceNumber = 77;
    EXPECT_EQ(ToskClearProtocolInfo(node_), VEK_SUCCESS);
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(&Info()), 0u);
    EXPECT_EQ(Info().PacketCounter, 9u);
    EXPECT_EQ(Info().NextTcpSequenceNumber, 77u);
    EXPECT_EQ(ToskClearProtocolInfo(nullptr), VEK_SUCCESS);
}

// The block has eight slots. A refused addition returns null and must not touch the block at all,
// so the comparison covers the whole structure, counters and slot contents included, and not just
// the header count. The snapshot sits on the heap because each slot has room for an SCTP chunk
// area of more than 16000 bytes.
TEST_F(PacketBlock, ANinthHeaderIsRefusedAndTheEightStayAsTheyWere) {
    for (int i = 0; i < 8; ++i) ASSERT_NE(Add(TOSK_HEADER_GRE), nullptr);
    std::vector<UINT8> before(sizeof(TOSK_PACKET_INFO));
    std::memcpy(before.data(), &Info(), before.size());
    EXPECT_EQ(Add(TOSK_HEADER_UDP), nullptr);
    EXPECT_EQ(std::memcmp(before.data(), &Info(), before.size()), 0);
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(&Info()), 8u);
    EXPECT_EQ(ToskAddProtocol(nullptr, TOSK_HEADER_UDP), nullptr);
}

// A non-null return does not prove that a header was added. For a code it does not accept, the
// addition hands back the next free slot with HeaderType still 0 and the count unchanged, so a
// caller has to look at HeaderType. Null stands for a missing node or block, or for a full stack.
TEST_F(PacketBlock, UnacceptedCodesLeaveTheSlotFreeForTheNext) {
    Stack({TOSK_HEADER_UDP});
    for (UINT32 code : {35u, 30u, 99u, 0u}) {
        TOSK_PROTOCOL_HEADER *slot = Add(code);
        ASSERT_EQ(slot, &Slot(1)) << code;
        EXPECT_EQ(slot->HeaderType, 0u);
        EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(&Info()), 1u);
    }
    // The slot handed back four times above was never taken, so the next accepted header lands in
    // the same place.
    EXPECT_EQ(Add(TOSK_HEADER_IPV4), &Slot(1));
}

TEST_F(PacketBlock, NextProtocolValuesFollowTheHeaderInside) {
    // Stacks are listed from the inside out: slot 0 is the innermost header and the last entry the
    // outermost. In {UDP, IPV4} slot 0 is UDP and slot 1 is IPv4, whose protocol becomes 17. The
    // value depends on the pair: GRE gives 47 inside IPv4 but 254 inside IPv6, and UDP directly
    // inside Ethernet II gets the same 0x8888 as an empty Ethernet header.
    const struct {
        std::vector<UINT32> stack;
        UINT32 value;  // of the outermost header
    } cases[] = {
        {{TOSK_HEADER_ETH_II}, 0x8888},
        {{TOSK_HEADER_IPV4}, 253},
        {{TOSK_HEADER_IPV6}, 59},
        {{TOSK_HEADER_UDP, TOSK_HEADER_IPV4}, 17},
        {{TOSK_HEADER_TCP, TOSK_HEADER_IPV6}, 6},
        {{TOSK_HEADER_SCTP, TOSK_HEADER_IPV6}, 132},
        {{TOSK_HEADER_IPSEC_ESP, TOSK_HEADER_IPV4}, 50},
        {{TOSK_HEADER_IPSEC_AH, TOSK_HEADER_IPV6}, 51},
        {{TOSK_HEADER_GRE, TOSK_HEADER_IPV4}, 47},
        {{TOSK_HEADER_IPV6, TOSK_HEADER_IPV4}, 41},
        {{TOSK_HEADER_GRE, TOSK_HEADER_IPV6}, 254},
        {{TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II}, 0x0800},
        {{TOSK_HEADER_IPV6, TOSK_HEADER_VLAN_ETH_II}, 0x86DD},
        {{TOSK_HEADER_PTPV2, TOSK_HEADER_ETH_II}, 0x88F7},
        {{TOSK_HEADER_UDP, TOSK_HEADER_ETH_II}, 0x8888},
        {{TOSK_HEADER_PTPV2, TOSK_HEADER_IPV4}, 253},
    };
    for (const auto &c : cases) {
        // Without the clear, each case would pile its headers on those of the case before. The
        // index of the outermost slot below would then point into an older stack, and additions
        // would fail once eight slots were taken.
        ToskClearProtocolInfo(node_);
        for (UINT32 type : c.stack) ASSERT_NE(Add(type), nullptr);
        const TOSK_PROTOCOL_HEADER &top = Slot(static_cast<UINT32>(c.stack.size() - 1));
        UINT32 value = 0;
        switch (top.HeaderType) {
            case TOSK_HEADER_ETH_II: value = top.EthII.EtherType; break;
            case TOSK_HEADER_VLAN_ETH_II: value = top.VlanEthII.EtherType; break;
            // TtlProtocol packs two fields in host order, the TTL in the high byte and the
            // protocol in the low one. The default 0xFFFD is TTL 255 with protocol 253, so the
            // mask leaves 253.
            case TOSK_HEADER_IPV4: value = top.IpV4.TtlProtocol & 0xFF; break;
            case TOSK_HEADER_IPV6: value = top.IpV6.NextHeader; break;
            default: FAIL();
        }
        EXPECT_EQ(value, c.value) << "outermost " << top.HeaderType << " over " << c.stack.size() << " headers";
    }
    // Slot 0 still holds the PTP header of the last case. Nothing lies inside the innermost
    // header, so there is no higher protocol to name and the answer is 0.
    EXPECT_EQ(_ToskGetHigherProtocolValueCtsSia(node_, 0), 0);
}

TEST_F(PacketBlock, HeaderSizeIsTheStackOrThePacketTypesDefault) {
    EXPECT_EQ(ToskGetHeaderSize(node_, 6), 54);
    EXPECT_EQ(ToskGetHeaderSize(node_, 1), 14);
    EXPECT_EQ(ToskGetHeaderSize(node_, 10), 128);
    EXPECT_EQ(ToskGetHeaderSize(node_, 99), 0);
    // With no header added, the packet type picks the size, yet a length left in slot 0 can still
    // matter for some types. It is set back to 0 below so that the built stack is measured from an
    // untouched slot.
    Slot(0).HeaderLength = 7;  // written by a caller into the empty stack
    EXPECT_EQ(ToskGetHeaderSize(node_, 19), 47);
    EXPECT_EQ(ToskGetHeaderSize(node_, 50), 49);
    Slot(0).HeaderLength = 0;
    // Once headers are stacked, the packet type no longer counts: type 6 and the unknown type 99
    // both give the stack's 20 + 20 + 14 = 54, whereas 99 gave 0 on the empty stack.
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    EXPECT_EQ(ToskGetHeaderSize(node_, 6), 54);
    EXPECT_EQ(ToskGetHeaderSize(node_, 99), 54);
}

// The first zero byte ends the list, and it is counted in the length. Option lengths are not
// followed: in {01, 02, 03, 00} the zero would be data of the three-byte option 02, yet the list
// ends there at 4 bytes. The padding then rounds up to a multiple of four, as in 5 + 3 = 8. A list
// that starts with zero is no list, giving 0 and not 1.
TEST_F(PacketBlock, OptionListsEndAtTheEndOfListByteOrTheOptionArea) {
    const struct {
        std::vector<UINT8> bytes;
        UINT16 length, padding, result;
    } cases[] = {
        {{0x94, 0x04, 0x00}, 3, 1, 4},
        {{0x01, 0x02, 0x03, 0x04, 0x00}, 5, 3, 8},
        {{0x01, 0x02, 0x03, 0x00}, 4, 0, 4},
        {{0x00, 0x05}, 0, 0, 0},
        {std::vector<UINT8>(64, 0xFF), 40, 0, 40},  // no end-of-list byte within the 40-byte area
    };
    for (const auto &c : cases) {
        // The rest of the area is filled with a non-zero byte so that a scan running past a case's
        // bytes cannot stop by luck on a zero. The two outputs start at 99 so that a result of 0
        // has to be written, not merely left.
        std::vector<UINT8> area(64, 0xEE);
        std::copy(c.bytes.begin(), c.bytes.end(), area.begin());
        UINT16 length = 99, padding = 99;
        EXPECT_EQ(_ToskGetLengthOfOptionsAndPadding(area.data(), &length, &padding), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(padding, c.padding);
    }
}

TEST_F(PacketBlock, LengthsAreRecomputedFromTheStack) {
    UINT16 total = 0;
    EXPECT_EQ(_ToskUpdateAllHeaderLengths(node_, nullptr), VEK_INVALID_PARAMETER);
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPSEC_AH, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    // A wrong stored length must not survive: the recomputation works from the header's type and
    // options and puts 20 back.
    Slot(0).HeaderLength = 1;
    static constexpr UINT8 kOptions[] = {0x94, 0x04, 0x00};
    // The option list is three bytes long with its end byte and is padded to four, so the IPv4
    // header grows from 20 to 24. The total of the four headers is then 20 + 36 + 24 + 14 = 94.
    std::memcpy(Slot(2).IpV4.Options, kOptions, sizeof(kOptions));
    ASSERT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), VEK_SUCCESS);
    EXPECT_EQ(Slot(0).HeaderLength, 20u);
    EXPECT_EQ(Slot(1).HeaderLength, 36u);  // AH over IPv4
    EXPECT_EQ(Slot(2).HeaderLength, 24u);
    EXPECT_EQ(total, 20 + 36 + 24 + 14);

    // Stored lengths, with the ESP and FCoE rules.
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_IPSEC_ESP, TOSK_HEADER_IPV6, TOSK_HEADER_FCOE_LONG_SOF13});
    // The stored 3 must not reach the total, since an FCoE header counts as 128 whatever its slot
    // says. ESP adds 6 bytes to the total that its own HeaderLength, still 16, does not show. The
    // sum is 16 + 6 + 40 + 128 = 190.
    Slot(2).HeaderLength = 3;
    ASSERT_EQ(_ToskGetTotalHeaderLength(node_, &total), VEK_SUCCESS);
    EXPECT_EQ(total, 16 + 6 + 40 + 128);
    ASSERT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), VEK_SUCCESS);
    EXPECT_EQ(Slot(0).HeaderLength, 16u);

    // Codes that are not built stop the recomputation.
    Slot(1).HeaderType = TOSK_HEADER_ETH_8023_LLC;
    EXPECT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), VEK_NOT_IMPLEMENTED);
    Slot(1).HeaderType = 99;
    EXPECT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), TOSK_STATUS_HEADER_TYPE_INVALID);
    // On an unknown type the total is still written, without the share of that header: the 40
    // bytes of IPv6 drop out and 150 remain. A caller that ignores the status would take this
    // partial sum for the real length.
    EXPECT_EQ(_ToskGetTotalHeaderLength(node_, &total), TOSK_STATUS_HEADER_TYPE_INVALID);
    EXPECT_EQ(total, 16 + 6 + 128);  // the unknown header is skipped
}

TEST_F(PacketBlock, TagLengthsSctpAndTunnelsAreFoundInTheStack) {
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_VXLAN, TOSK_HEADER_SCTP});
    UINT32 type = 0;
    EXPECT_TRUE(_ToskIsSctpHeaderPresent(&Info()));
    // The second argument bounds the search to the slots below it. VXLAN sits in slot 1, so a
    // bound of 1 looks at slot 0 alone and finds nothing, while 3 covers it. The type found is
    // handed back through the last argument.
    EXPECT_FALSE(_ToskIsEncapsulatedFramePresent(&Info(), 1, &type));
    EXPECT_TRUE(_ToskIsEncapsulatedFramePresent(&Info(), 3, &type));
    EXPECT_EQ(type, TOSK_HEADER_VXLAN);
    EXPECT_FALSE(_ToskFindIpSecEspHeader(Info().Headers, 3));
    // Slot 1 is turned into a CTS tag by hand, with a length of its own. The mode word decides
    // which kind of tag is looked up: 0x50000000 finds this one and returns its 30 bytes, while
    // 0x40000000, which finds an SIA tag in a later test, returns 0 here.
    Slot(1).HeaderType = TOSK_HEADER_CTS_L2;
    Slot(1).HeaderLength = 30;
    EXPECT_EQ(_ToskGetCtsSiaHeaderLength(node_, 0x50000000), 30u);
    EXPECT_EQ(_ToskGetCtsSiaHeaderLength(node_, 0x40000000), 0u);
}

// ---- Header types ---------------------------------------------------------------------------------------------

TOSK_BUILD_STATE State(UINT32 Count, UINT8 Skip = 0) { return TOSK_BUILD_STATE{0, Count, Skip, 0, 0}; }

TEST_F(HeaderTypes, EveryAcceptedCodeHasARowWithAllItsOperations) {
    // Each accepted code needs all four operations, because callers take them from the row and
    // call them directly; the converter tests do so without a null check. A code added to the
    // table belongs in this list too.
    for (UINT32 code : {3u, 4u, 10u, 11u, 22u, 23u, 25u, 26u, 27u, 29u, 31u, 32u, 33u, 34u, 36u, 37u, 38u, 39u, 40u,
                        41u, 42u, 43u, 53u, 54u}) {
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(code);
        ASSERT_NE(row, nullptr) << code;
        EXPECT_TRUE(row->Accepted);
        EXPECT_NE(row->BuildDefault, nullptr);
        EXPECT_NE(row->BuildAndValidate, nullptr);
        EXPECT_NE(row->ToNetworkOrder, nullptr);
        EXPECT_NE(row->ToHostOrder, nullptr);
    }
    // A row can exist for a code that is not accepted, and its build function is then null.
    // Finding a row is therefore not enough; Accepted has to be read before an operation is
    // called.
    EXPECT_FALSE(_ToskGetHeaderTypeInfo(30)->Accepted);
    EXPECT_EQ(_ToskGetHeaderTypeInfo(30)->BuildAndValidate, nullptr);
}

TEST_F(HeaderTypes, AnEthernetHeaderAloneMayCarryTheDefaultTypeButNotOverUdp) {
    std::vector<UINT8> frame(64);
    Stack({TOSK_HEADER_ETH_II});
    TOSK_BUILD_STATE state = State(1);
    EXPECT_EQ(_ToskBuildAndValidateEthIIHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    // The destination address takes bytes 0 to 5, so the node's own address is expected as the
    // source from byte 6.
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, packettest::kNodeMac, 6));
    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_ETH_II});
    state = State(2);
    // UDP directly inside Ethernet leaves the default EtherType 0x8888. That value is allowed for
    // a header with nothing inside but refused here, where it would not describe the content.
    EXPECT_EQ(_ToskBuildAndValidateEthIIHeader(node_, 1, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);
    // The second argument sets the state's skip field, which turns the checks off. The same header
    // that was just refused is now built.
    state = State(2, 1);
    EXPECT_EQ(_ToskBuildAndValidateEthIIHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
}

TEST_F(HeaderTypes, VlanIdsMustLieBetweenOneAnd4094) {
    // The VLAN id is the low 12 bits of the tag, and the reserved ids 0 and 4095 are refused.
    // 0xE001 passes because its top three bits are the priority and leave id 1.
    const struct {
        UINT16 tci;
        VEK_STATUS status;
    } cases[] = {{0x0000, TOSK_STATUS_PACKET_FAILED_VALIDATION},
                 {0x0FFF, TOSK_STATUS_PACKET_FAILED_VALIDATION},
                 {0x0001, VEK_SUCCESS},
                 {0x0FFE, VEK_SUCCESS},
                 {0xE001, VEK_SUCCESS}};
    std::vector<UINT8> frame(64);
    Stack({TOSK_HEADER_VLAN_ETH_II});
    for (const auto &c : cases) {
        Slot(0).VlanEthII.Tci = c.tci;
        // The state is made afresh for each case because it also carries an offset that a builder
        // may move, as the FCoE test shows, and a later case should not start from an earlier
        // one's position.
        TOSK_BUILD_STATE state = State(1);
        EXPECT_EQ(_ToskBuildAndValidateVLanTaggedEthIIHeader(node_, 0, frame.data(), &state), c.status) << c.tci;
    }
}

TEST_F(HeaderTypes, PtpDefaultsGoOutWithTheSequenceIdLeastSignificantByteFirst) {
    std::vector<UINT8> frame(64);
    Stack({TOSK_HEADER_ETH_II});
    // Writing type 0 frees the slot by hand, since a slot counts as free while its HeaderType is
    // 0. The formatted PTP header therefore goes into slot 0, and the Ethernet header stacked
    // after it becomes the outer one in slot 1.
    Slot(0).HeaderType = 0;
    ASSERT_EQ(ToskAddFormattedPtpHeader(node_, 0x01, 0xABCD), &Slot(0));
    Stack({TOSK_HEADER_ETH_II});
    TOSK_BUILD_STATE state = State(2);
    ASSERT_EQ(_ToskBuildAndValidatePtpV2MessageHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    _ToskGetHeaderTypeInfo(TOSK_HEADER_PTPV2)->ToNetworkOrder(node_, 0, frame.data());
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[1], 0x02);
    EXPECT_EQ(frame[28], 0x01);
    EXPECT_EQ(frame[29], 0x40);
    EXPECT_EQ(frame[30], 0xCD);
    EXPECT_EQ(frame[31], 0xAB);
    EXPECT_EQ(frame[20 + 7], 0x06);  // clock identity 00 00 01 02 03 04 05 06
    // The block is unchanged, but a count of 1 hides the Ethernet header from the builder. PTP
    // then appears to be outermost with nothing to carry it, which fails validation.
    state = State(1);
    EXPECT_EQ(_ToskBuildAndValidatePtpV2MessageHeader(node_, 0, frame.data(), &state),
              TOSK_STATUS_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(ToskAddFormattedPtpHeader(nullptr, 1, 2), nullptr);
}

TEST_F(HeaderTypes, TcpFlagsAndOffsetsAreChecked) {
    std::vector<UINT8> frame(128);
    Stack({TOSK_HEADER_TCP});
    EXPECT_EQ(Slot(0).Tcp.SourcePort, 1021);
    EXPECT_EQ(Slot(0).Tcp.DestinationPort, 1022);
    // The top four bits of the word give the header length in 32-bit words, the low bits the
    // flags. 0x5002 means 5 words, the plain 20 bytes, with SYN set; 0x6000 claims 24 bytes while
    // the slot holds no options.
    const struct {
        UINT16 offset_flags;
        VEK_STATUS status;
    } cases[] = {{0x5002, VEK_SUCCESS},                          // SYN
                 {0x5003, TOSK_STATUS_PACKET_FAILED_VALIDATION},  // SYN with FIN
                 {0x5040, TOSK_STATUS_PACKET_FAILED_VALIDATION},  // a reserved bit
                 {0x6000, TOSK_STATUS_PACKET_FAILED_VALIDATION}}; // an offset without options
    for (const auto &c : cases) {
        Slot(0).Tcp.OffsetFlags = c.offset_flags;
        TOSK_BUILD_STATE state = State(1);
        EXPECT_EQ(_ToskBuildAndValidateTcpHeader(node_, 0, frame.data(), &state), c.status) << std::hex << c.offset_flags;
    }
    // Options: the offset must cover them; the padding bytes go out as zeros.
    static constexpr UINT8 kOptions[] = {0x02, 0x04, 0x05, 0xB4, 0x01, 0x00, 0x77, 0x77};
    // The list ends at its sixth byte and is padded to eight, so the header is 28 bytes, 7 words,
    // hence the offset word 0x7000. The two 0x77 bytes lie behind the end of the list: they must
    // reach the frame as zeros at offsets 26 and 27, and byte 28 must stay untouched.
    std::memcpy(Slot(0).Tcp.Options, kOptions, sizeof(kOptions));
    Slot(0).Tcp.OffsetFlags = 0x7000;
    std::fill(frame.begin(), frame.end(), 0xEE);
    TOSK_BUILD_STATE state = State(1);
    ASSERT_EQ(_ToskBuildAndValidateTcpHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(frame[25], 0x00);
    EXPECT_EQ(frame[26], 0x00);
    EXPECT_EQ(frame[27], 0x00);
    EXPECT_EQ(frame[28], 0xEE);
}

TEST_F(HeaderTypes, Ipv4OptionsMustAgreeWithTheHeaderLength) {
    std::vector<UINT8> frame(128, 0xEE);
    Stack({TOSK_HEADER_IPV4});
    static constexpr UINT8 kOptions[] = {0x94, 0x04, 0x00, 0x00};
    std::memcpy(Slot(0).IpV4.Options, kOptions, sizeof(kOptions));
    // The options take 3 bytes and 1 of padding, so the header is 24 bytes long and the IHL must
    // be 6, which gives the first word 0x4600.
    Slot(0).IpV4.TotalLength = 24;
    Slot(0).IpV4.VersionIhlTos = 0x4600;
    TOSK_BUILD_STATE state = State(1);
    ASSERT_EQ(_ToskBuildAndValidateIpV4Header(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(frame[20], 0x94);
    EXPECT_EQ(frame[21], 0x04);
    EXPECT_EQ(frame[23], 0x00);
    EXPECT_EQ(frame[24], 0xEE);  // 24 bytes copied

    // IHL 7 disagrees with the options: refused with checks on, nothing copied with checks off.
    std::fill(frame.begin(), frame.end(), 0xEE);
    Slot(0).IpV4.VersionIhlTos = 0x4700;
    EXPECT_EQ(_ToskBuildAndValidateIpV4Header(node_, 0, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);
    // With checks off the mismatch no longer fails, but the header is not copied either. Success
    // therefore does not mean that bytes were written, which is why the frame is looked at as
    // well.
    state = State(1, 1);
    EXPECT_EQ(_ToskBuildAndValidateIpV4Header(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(frame[0], 0xEE);

    // Other checks: the first word without options, the checksum and the protocol.
    const struct {
        UINT16 word, checksum, ttl_protocol;
        VEK_STATUS status;
    } cases[] = {{0x4500, 0, 0xFFFD, VEK_SUCCESS},
                 {0x4501, 0, 0xFFFD, TOSK_STATUS_PACKET_FAILED_VALIDATION},
                 {0x4500, 1, 0xFFFD, TOSK_STATUS_PACKET_FAILED_VALIDATION},
                 {0x4500, 0, 0xFF11, TOSK_STATUS_PACKET_FAILED_VALIDATION},
                 {0x4500, 0, 0xFF02, TOSK_STATUS_PACKET_FAILED_VALIDATION}};
    // A zero first option byte empties the list, so the header is back to 20 bytes and the first
    // word must be 0x4500. In the cases below 0xFF11 names UDP and 0xFF02 protocol 2, but nothing
    // is stacked inside; the default 253 is what passes.
    Slot(0).IpV4.Options[0] = 0;
    for (const auto &c : cases) {
        Slot(0).IpV4.VersionIhlTos = c.word;
        Slot(0).IpV4.Checksum = c.checksum;
        Slot(0).IpV4.TtlProtocol = c.ttl_protocol;
        state = State(1);
        EXPECT_EQ(_ToskBuildAndValidateIpV4Header(node_, 0, frame.data(), &state), c.status);
    }
}

TEST_F(HeaderTypes, TunnelAndTransportDefaults) {
    // Slot 0 is the innermost UDP header and slot 2 the one that carries VXLAN. Defaults depend on
    // what already lies inside when a header is added, so the two UDP headers share a source port
    // but differ in destination, 1022 against 1023. The order of the additions therefore matters.
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_VXLAN, TOSK_HEADER_UDP, TOSK_HEADER_GRE, TOSK_HEADER_SCTP});
    EXPECT_EQ(Slot(0).Udp.SourcePort, 1021);
    EXPECT_EQ(Slot(0).Udp.DestinationPort, 1022);
    EXPECT_EQ(Slot(2).Udp.SourcePort, 1021);  // over VXLAN
    EXPECT_EQ(Slot(2).Udp.DestinationPort, 1023);
    EXPECT_EQ(Slot(1).Vxlan.Flags, 0x08);
    EXPECT_EQ(Slot(1).Vxlan.Vni[2], 0x01);
    EXPECT_EQ(Slot(3).Gre.ProtocolType, 0x6558);
    EXPECT_EQ(Slot(4).Sctp.SourcePort, 0);
    std::vector<UINT8> frame(64);
    TOSK_BUILD_STATE state = State(5);
    Slot(1).Vxlan.Flags = 0x0C;
    EXPECT_EQ(_ToskBuildAndValidateVxlanHeader(node_, 1, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);
    Slot(3).Gre.FlagsVersion = 0;
    // Clearing the flags word alone is accepted. The protocol type is what is held to its default
    // 0x6558, Ethernet carried in GRE, so 0x0800 is refused next.
    EXPECT_EQ(_ToskBuildAndValidateGreHeader(node_, 3, frame.data(), &state), VEK_SUCCESS);  // protocol still 0x6558
    Slot(3).Gre.ProtocolType = 0x0800;
    EXPECT_EQ(_ToskBuildAndValidateGreHeader(node_, 3, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);
    // UDP outside something other than IP fails.
    EXPECT_EQ(_ToskBuildAndValidateUdpHeader(node_, 2, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);

    ToskClearProtocolInfo(node_);
    Stack({TOSK_HEADER_NFSV4_WRITE_REQUEST, TOSK_HEADER_TCP});
    EXPECT_EQ(Slot(1).Tcp.SourcePort, 1021);
    EXPECT_EQ(Slot(1).Tcp.DestinationPort, 2049);
    // The NFS record was added first, before a TCP header existed, so its first length cannot
    // include the 4-byte record mark that RPC needs over TCP. The recomputation sees the finished
    // stack and adds it: 52 becomes 56.
    EXPECT_EQ(Slot(0).HeaderLength, 28u + 24u);
    UINT16 total = 0;
    ASSERT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), VEK_SUCCESS);
    EXPECT_EQ(Slot(0).HeaderLength, 28u + 4 + 24);  // with the record mark under TCP
}

TEST_F(HeaderTypes, NfsChecksRunWithChecksOnAndCopiesStayInsideTheRecord) {
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    Stack({TOSK_HEADER_NFSV4_WRITE_REQUEST, TOSK_HEADER_NFSV4_READ_RESPONSE});
    TOSK_BUILD_STATE state = State(2);
    EXPECT_EQ(_ToskBuildAndValidateNfsV4WriteRequestHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    // The builders copy fields in host order and leave the swap to the converters. 100963 is
    // 0x18A63, so on a little-endian host its low byte 0x63 comes first.
    EXPECT_EQ(frame[8], 0x63);  // program 100963, host order
    EXPECT_EQ(_ToskBuildAndValidateNfsV4ReadResponseHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
    Slot(0).NfsV4Write.Program = 100003;
    Slot(1).NfsV4Read.OpaqueLength = 400;
    EXPECT_EQ(_ToskBuildAndValidateNfsV4WriteRequestHeader(node_, 0, frame.data(), &state), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskBuildAndValidateNfsV4ReadResponseHeader(node_, 1, frame.data(), &state), VEK_INVALID_PARAMETER);
    // Checks off: lengths far beyond the opaque areas copy only what the record holds.
    Slot(0).NfsV4Write.OpaqueLength = 0xFFFFFF00;
    // Both length fields are now far larger than the record, and with the checks off nothing
    // refuses them. The copy itself has to bound them, since a loop or sum that trusted them would
    // leave the slot and the frame.
    Slot(0).NfsV4Write.SecondCount = 0x7FFFFFFF;
    state = State(2, 1);
    // The pattern makes a stray write visible: no byte behind the header area may change.
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_EQ(_ToskBuildAndValidateNfsV4WriteRequestHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_TRUE(std::all_of(frame.begin() + TOSK_HEADER_AREA_SIZE, frame.end(), [](UINT8 b) { return b == 0xEE; }));
    EXPECT_EQ(_ToskBuildAndValidateNfsV4ReadResponseHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
    // The computed length has to be bounded too, because later steps may place data by it. With
    // the same oversized fields it stays within 28 + 800 + 6 = 834 bytes.
    EXPECT_LE(_ToskGetLengthOfRpcHeader(node_, TOSK_HEADER_NFSV4_WRITE_REQUEST, &Slot(0), 0), 28u + 800 + 6);
}

TEST_F(HeaderTypes, FcoeFramesCopyTheirHeaderAndConvertTheFcWords) {
    std::vector<UINT8> frame(256);
    // The counter is set before the header is added because the default takes its sequence count
    // from it: 5 gives a SeqCnt of 4, and a new block, which starts at 1, fits a count from 0.
    Info().PacketCounter = 5;
    Stack({TOSK_HEADER_FCOE_LONG_SOF14});
    EXPECT_EQ(Slot(0).Fcoe.SeqCnt, 4);
    TOSK_BUILD_STATE state = State(1);
    ASSERT_EQ(_ToskBuildAndValidateFcoeFrame(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(state.Offset, 120u);
    _ToskArrangeFcoeFrameInNetworkByteOrder(frame.data());
    // These are the VLAN tag 0x8100 with id 1 and the FCoE EtherType 0x8906, both high byte first.
    // The 14-byte FCoE header starts at 18, so its start-of-frame byte is at 31 and the Fibre
    // Channel header begins at 32. The last two bytes compared there, 00 04, are the SeqCnt from
    // above.
    const UINT8 expected[] = {0x81, 0x00, 0x00, 0x01, 0x89, 0x06};
    EXPECT_EQ(0, std::memcmp(frame.data() + 12, expected, sizeof(expected)));
    EXPECT_EQ(frame[31], 14);
    const UINT8 fc[] = {0x06, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x11, 0x00, 0x29, 0x00, 0x00, 0xFF, 0x03, 0x00, 0x04};
    EXPECT_EQ(0, std::memcmp(frame.data() + 32, fc, sizeof(fc)));
}

// ---- Stack operations ---------------------------------------------------------------------------------------------

TEST_F(StackOperations, SctpChunksFollowThePacketSize) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketSize = 1514;
    ToskAddSctpChunk(node_, &params, 3, 0, nullptr, 0);  // no SCTP header stacked: nothing happens
    EXPECT_EQ(_ToskGetNumberOfProtocolHeadersAdded(&Info()), 0u);
    Stack({TOSK_HEADER_SCTP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    // The third argument is the chunk's flags byte and the fourth selects its type. The chunk
    // fills the packet: 1514 less Ethernet 14, IPv4 20 and SCTP 12 leaves 1468, which includes the
    // 16-byte DATA chunk header. Its length field is kept in host order, low byte first.
    ToskAddSctpChunk(node_, &params, 3, 0, nullptr, 0);
    const auto &sctp = Slot(0).Control.Sctp;
    EXPECT_EQ(sctp.ChunkCount, 1);
    EXPECT_EQ(sctp.TotalChunkLength, 1468);
    EXPECT_EQ(sctp.Chunks[0], 0);
    EXPECT_EQ(sctp.Chunks[1], 3);
    EXPECT_EQ(sctp.Chunks[2] | sctp.Chunks[3] << 8, 1468);
    EXPECT_EQ(Slot(0).HeaderLength, 12u + 1468);

    // Sizes below the headers give the two-byte minimum, padded.
    params.PacketSize = 40;
    // 40 is less than the 46 bytes of headers, and an unsigned subtraction would wrap. The minimum
    // applies instead: 16 + 2 = 18, padded to 20.
    ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);
    EXPECT_EQ(sctp.TotalChunkLength, 1468 + 20);
    // A chunk that would not fit a 16384-byte frame is refused; the stack keeps its bytes.
    std::vector<UINT8> before(sizeof(TOSK_PACKET_INFO));
    std::memcpy(before.data(), &Info(), before.size());
    // 15000 - 46 = 14954, padded to 14956. With the 1488 bytes already there and 46 of headers
    // that makes 16490, more than the 16384 a frame holds.
    params.PacketSize = 15000;
    ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);
    EXPECT_EQ(std::memcmp(before.data(), &Info(), before.size()), 0);
    // Types 8, 11 and 14 are four bytes; others carry their body with uncounted padding.
    params.PacketSize = 67;
    ToskAddSctpChunk(node_, &params, 1, 14, nullptr, 0);
    EXPECT_EQ(sctp.TotalChunkLength, 1488 + 4);
    // 67 less 46 bytes of headers and 16 of DATA header leaves a body of 5. The chunk's length
    // field says 5 + 4 = 9, while the total grows by 12 because chunks start on four-byte
    // boundaries. A walk over the chunks must round each length up in the same way.
    ToskAddSctpChunk(node_, &params, 0, 4, nullptr, 0);
    EXPECT_EQ(sctp.Chunks[1492 + 2], 9);  // 5 bytes of body + 4
    EXPECT_EQ(sctp.TotalChunkLength, 1492 + 12);
    EXPECT_EQ(sctp.ChunkCount, 4);
    EXPECT_EQ(_ToskGetSctpChunkTypeValue(15), 132);
    EXPECT_EQ(_ToskGetSctpChunkTypeValue(16), 254);
    EXPECT_EQ(_ToskGetSctpChunkTypeValue(17), 255);
}

TEST_F(StackOperations, SctpChunksAreRefusedPastTheFrameEvenInSmallSteps) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketSize = 4062;  // 4000-byte DATA chunks
    Stack({TOSK_HEADER_SCTP, TOSK_HEADER_IPV4});
    for (int i = 0; i < 10; ++i) ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);
    EXPECT_EQ(Slot(0).Control.Sctp.ChunkCount, 4);  // 20 + 12 + 4 x 4016 fits, a fifth does not
    EXPECT_LE(20u + 12 + Slot(0).Control.Sctp.TotalChunkLength, TOSK_MAX_PACKET_SIZE);
    // A packet size near 4 GB asks for a chunk whose 32-bit end past the four would wrap below the limits.
    std::vector<UINT8> before(sizeof(TOSK_PACKET_INFO));
    std::memcpy(before.data(), &Info(), before.size());
    // Less 46, this is still close to 2^32. Added to the 16064 bytes already stored, a 32-bit sum
    // would wrap to about 16020 and seem to fit below 16384, so the size has to be bounded before
    // it is added.
    params.PacketSize = 0xFFFFFFFF;
    ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);
    EXPECT_EQ(std::memcmp(before.data(), &Info(), before.size()), 0);
}

// The chunk count is one byte: chunks past the 255th are refused, and the ones there keep their bytes and places.
TEST_F(StackOperations, ChunksPastTheCountsLimitAreRefused) {
    TOSK_TXRX_PARAMETERS params{};
    // 64 - 46 = 18, padded to 20. The 14 bytes of an Ethernet header are subtracted even though
    // none is stacked here.
    params.PacketSize = 64;
    Stack({TOSK_HEADER_SCTP, TOSK_HEADER_IPV4});
    ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);  // a 20-byte DATA chunk first
    // Of the 300 calls 254 succeed, since one chunk is already there. Space is not what stops
    // them: 20 + 254 x 4 is just 1036 bytes. Without the limit the one-byte count would wrap to 0
    // and lose track of the stored chunks.
    for (int i = 0; i < 300; ++i) ToskAddSctpChunk(node_, &params, 0, 8, nullptr, 0);  // 4-byte chunks
    const auto &sctp = Slot(0).Control.Sctp;
    EXPECT_EQ(sctp.ChunkCount, 255);
    EXPECT_EQ(sctp.TotalChunkLength, 20 + 254 * 4);
    EXPECT_EQ(Slot(0).HeaderLength, 12u + 20 + 254 * 4);
    EXPECT_EQ(sctp.Chunks[0], 0);  // the DATA chunk is still first
    EXPECT_EQ(sctp.Chunks[2] | sctp.Chunks[3] << 8, 20);
    EXPECT_EQ(sctp.Chunks[20], 8);
}

// Whatever the calls wrote into a full stack (chunks to the frame's limit, extension headers, the eight slots'
// defaults), a clear leaves the block's slots as they started: all zero.
TEST_F(StackOperations, AClearLeavesEverySlotZeroWhateverTheCallsWroteIntoIt) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketSize = 4062;
    Stack({TOSK_HEADER_SCTP, TOSK_HEADER_IPV6, TOSK_HEADER_ETH_II, TOSK_HEADER_SCTP, TOSK_HEADER_TCP,
           TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_GRE});
    for (int i = 0; i < 4; ++i) ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);
    // The four large chunks leave a gap at the end that another large one would not fit. The
    // 20-byte chunks fill it, and those that no longer fit are refused.
    params.PacketSize = 40;
    for (int i = 0; i < 40; ++i) ToskAddSctpChunk(node_, &params, 0, 0, nullptr, 0);  // to the frame's end
    static constexpr UINT8 kData[5] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 40; ++i) ToskAddIpV6ExtensionHeader(&Slot(1), 4, kData, 5);
    // This guards the test itself: the chunk area must really be written almost to the frame's
    // end, or the comparison with zeros would say nothing about how far the clear reaches.
    ASSERT_GT(Slot(0).Control.Sctp.TotalChunkLength, 16000);
    ToskClearProtocolInfo(node_);
    const std::vector<UINT8> zeros(sizeof(Info().Headers), 0);
    EXPECT_EQ(std::memcmp(Info().Headers, zeros.data(), zeros.size()), 0);
}

// A free slot that a caller wrote into (the one handed back for a code that is not accepted) is the default of its
// type once a header is added there, byte for byte as on a slot that was never written: everything a frame can
// carry and the chunk count and length after the chunk area.
TEST_F(StackOperations, AnAdditionOverAWrittenFreeSlotGivesTheTypesDefault) {
    constexpr size_t kChunks = offsetof(TOSK_PROTOCOL_HEADER, Control.Sctp.Chunks);
    constexpr size_t kAfterChunks = kChunks + TOSK_SCTP_CHUNK_AREA_SIZE;
    for (UINT32 type : {TOSK_HEADER_SCTP, TOSK_HEADER_IPV6, TOSK_HEADER_TCP, TOSK_HEADER_ETH_II}) {
        ToskClearProtocolInfo(node_);
        // UDP is stacked first in both passes because a default depends on the header inside. With
        // the same neighbour, the two versions of slot 1 can differ by leftover bytes alone.
        Stack({TOSK_HEADER_UDP});
        std::srand(5);  // an SCTP header's verification tag is random
        Stack({type});
        std::vector<UINT8> expected(sizeof(TOSK_PROTOCOL_HEADER));
        std::memcpy(expected.data(), &Slot(1), expected.size());

        ToskClearProtocolInfo(node_);
        Stack({TOSK_HEADER_UDP});
        TOSK_PROTOCOL_HEADER *free_slot = Add(99);
        ASSERT_EQ(free_slot, &Slot(1));
        UINT8 *bytes = reinterpret_cast<UINT8 *>(free_slot);
        // The slot is dirtied in two pieces: from its start through TOSK_MAX_PACKET_SIZE bytes of
        // the chunk area, then from the end of that area to the end of the slot. Whatever the
        // chunk area holds beyond the first piece is not tested here.
        std::memset(bytes, 0xA5, kChunks + TOSK_MAX_PACKET_SIZE);
        std::memset(bytes + kAfterChunks, 0xA5, sizeof(TOSK_PROTOCOL_HEADER) - kAfterChunks);
        // The fill also overwrote the type, which would make the slot look taken. It has to be 0
        // again for the addition to choose this slot.
        free_slot->HeaderType = TOSK_HEADER_NONE;
        // The same seed as in the first pass, set right before the addition: another random draw
        // in between would change the verification tag and break the byte comparison.
        std::srand(5);
        ASSERT_EQ(Add(type), &Slot(1));
        EXPECT_EQ(std::memcmp(&Slot(1), expected.data(), expected.size()), 0) << "type " << type;
    }
}

TEST_F(StackOperations, Ipv6ExtensionHeadersChainTheirNextHeaderValues) {
    Stack({TOSK_HEADER_TCP, TOSK_HEADER_IPV6});
    TOSK_PROTOCOL_HEADER *ip = &Slot(1);
    ASSERT_EQ(ip->IpV6.NextHeader, 6);
    static constexpr UINT8 kData[5] = {1, 2, 3, 4, 5};
    // The second argument is the number of data bytes and the fourth selects the kind, here 1 for
    // value 60. Two bytes of header and four of data are padded to 8, and the return value is the
    // space taken. The IPv6 header now points at the extension, which has taken over the 6 for
    // TCP.
    EXPECT_EQ(ToskAddIpV6ExtensionHeader(ip, 4, kData, 1), 8u);
    EXPECT_EQ(ip->IpV6.NextHeader, 60);
    const UINT8 first[] = {6, 4, 1, 2, 3, 4, 1, 0};  // next header, length, data, PadN
    EXPECT_EQ(0, std::memcmp(ip->Control.IpV6.ExtensionHeaders, first, sizeof(first)));
    // 2 + 5 = 7 needs a single byte of padding. The new header joins the chain at its end: the
    // previous one is changed to point at it, and it inherits the 6 for TCP. The IPv6 header keeps
    // its 60 and measures 40 + 8 + 8 = 56.
    EXPECT_EQ(ToskAddIpV6ExtensionHeader(ip, 5, kData, 2), 8u);
    EXPECT_EQ(ip->Control.IpV6.ExtensionHeaders[0], 43);  // the first now points at the routing header
    EXPECT_EQ(ip->Control.IpV6.ExtensionHeaders[8], 6);
    EXPECT_EQ(ip->Control.IpV6.ExtensionHeaders[15], 0);  // Pad1
    EXPECT_EQ(ip->HeaderLength, 56u);
    EXPECT_EQ(ToskAddIpV6ExtensionHeader(&Slot(0), 4, kData, 1), 0u);  // not an IPv6 slot
}

TEST_F(StackOperations, Ipv6ExtensionHeadersThatDoNotFitAreRefused) {
    Stack({TOSK_HEADER_IPV6});
    TOSK_PROTOCOL_HEADER *ip = &Slot(0);
    // The data length is kept in one byte, so 255 is the largest accepted and 256 is refused
    // before the count changes. A null data pointer is no obstacle, as the additions below show.
    EXPECT_EQ(ToskAddIpV6ExtensionHeader(ip, 256, nullptr, 0), 0u);
    EXPECT_EQ(ip->Control.IpV6.ExtensionCount, 0);
    // 2 + 255 = 257 is padded to 264. Seven such headers take 1848 bytes and an eighth would need
    // 2112. A refusal does not close the area, so a later 16-byte header still goes in.
    UINT32 added = 0;
    while (ToskAddIpV6ExtensionHeader(ip, 255, nullptr, 0) != 0) ++added;
    EXPECT_EQ(added, 7u);  // 7 x 264 bytes; the eighth would pass 2048
    EXPECT_EQ(ip->Control.IpV6.ExtensionLength, 7 * 264);
    EXPECT_EQ(ip->Control.IpV6.ExtensionCount, 7);
    EXPECT_EQ(ToskAddIpV6ExtensionHeader(ip, 10, nullptr, 0), 16u);  // a small one still fits
}

TEST_F(StackOperations, DottedAddressesAreReadWithoutTouchingTheText) {
    const struct {
        const char *text;
        UINT32 address;
    } cases[] = {{"10.1.2.3", 0x0A010203}, {"10.256.1.1", 0},   {"10.1.2.300", 0},          {"10.1", 0x0A010000},
                 {"192.168.0.1.7", 0xC0A80001}, {"", 0},       {"...", 0},                 {"1..2", 0x01020000},
                 {"10.-1.0.0", 0},        {"abc", 0},          {"255.255.255.255", 0xFFFFFFFF}};
    for (const auto &c : cases) {
        const std::string copy = c.text;
        EXPECT_EQ(ToskAddIpV4Address(c.text), c.address) << c.text;  // a literal: writing it would crash
        EXPECT_EQ(copy, c.text);
    }
    EXPECT_EQ(ToskAddIpV4Address(nullptr), 0u);
}

// ---- Assembled stacks ------------------------------------------------------------------------------------------------

TEST_F(StackOperations, StackedFramesCarryTheirLengthsAndConvertBack) {
    Stack({TOSK_HEADER_UDP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    const std::vector<UINT8> frame = Assemble(node_, 10);
    // 14 + 20 + 8 bytes of headers and 10 of payload make 52. Each length field counts from its
    // own header inwards: IPv4, at 14, says 20 + 8 + 10 = 38, and UDP, at 34, says 8 + 10 = 18.
    ASSERT_EQ(frame.size(), 52u);
    EXPECT_EQ(packettest::Be16(&frame[12]), 0x0800u);
    EXPECT_EQ(frame[14], 0x45);
    EXPECT_EQ(packettest::Be16(&frame[16]), 38u);
    EXPECT_EQ(frame[23], 17);
    EXPECT_EQ(packettest::Be16(&frame[38]), 18u);
    // The host-order twins undo the conversion.
    std::vector<UINT8> copy = frame;
    _ToskArrangeEthIIHeaderInHostByteOrder(copy.data());
    _ToskArrangeIpV4HeaderInHostByteOrder(copy.data() + 14);
    _ToskArrangeUdpHeaderInHostByteOrder(copy.data() + 34);
    EXPECT_EQ(copy[12] | copy[13] << 8, 0x0800);
    _ToskArrangeEthIIHeaderInNetworkByteOrder(copy.data());
    _ToskArrangeIpV4HeaderInNetworkByteOrder(copy.data() + 14);
    _ToskArrangeUdpHeaderInNetworkByteOrder(copy.data() + 34);
    EXPECT_EQ(copy, frame);
}

// ---- On an adapter: offload mode, TSO and the custom tags ------------------------------------------------------------

TEST_F(OpenNode, OpeningWithBit31MakesTheBlockAndReleasingFreesIt) {
    Open();
    EXPECT_EQ(node_->PacketInfo->PacketCounter, 1u);
    // The table has 256 entries, so 256 distinct values mean that each value from 0 to 255 occurs
    // exactly once.
    std::vector<bool> seen(256);
    for (UINT8 value : node_->RandomTable) seen[value] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);  // a permutation of 0..255
    EXPECT_EQ(ToskReleaseAdapter(node_), VEK_SUCCESS);
    EXPECT_EQ(node_->PacketInfo, nullptr);
    // The node is still used after the release although its block is gone. A clear then has
    // nothing to do and succeeds, while an addition has no slot to hand out and returns null.
    EXPECT_EQ(ToskClearProtocolInfo(node_), VEK_SUCCESS);
    EXPECT_EQ(ToskAddProtocol(node_, TOSK_HEADER_UDP), nullptr);
}

TEST_F(OpenNode, TcpMssComesFromTheOffloadModeOrTheTsoParameters) {
    module_.TsoMss = 1460;
    Open();
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_TCP), nullptr);
    EXPECT_EQ(Slot(0).Control.Tcp.Mss, 1460u);
    VEK_TSO_INFO tso{};
    EXPECT_EQ(VekGetTsoParams(node_->AdapterHandle, &tso), VEK_SUCCESS);
    EXPECT_EQ(VekGetTsoParams(node_->AdapterHandle, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetTsoParams(nullptr, &tso), VEK_INVALID_PARAMETER);
    // The offload mode outranks the TSO parameters: with RSC enabled the next TCP header gets an
    // MSS of 600 although the module still offers 1460. The value is chosen when the header is
    // added, so the mode has to be set first.
    node_->AdapterHandle->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(TOSK_OFFLOAD_RSC);
    EXPECT_EQ(VekGetOffloadMode(node_->AdapterHandle), TOSK_OFFLOAD_RSC);
    EXPECT_EQ(VekGetOffloadMode(nullptr), 0u);
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_TCP), nullptr);
    EXPECT_EQ(Slot(1).Control.Tcp.Mss, 600u);
}

TEST_F(OpenNode, Ipv4OptionsAreLeftOutUnderTheTagOffloads) {
    module_.OffloadMode = TOSK_OFFLOAD_SIA;
    Open();
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_IPV4), nullptr);
    // A list of 0x94 and its end byte would normally be padded to four bytes and give 24. Under
    // this offload mode the options are not counted and the header stays at 20.
    Slot(0).IpV4.Options[0] = 0x94;
    UINT16 total = 0;
    ASSERT_EQ(_ToskUpdateAllHeaderLengths(node_, &total), VEK_SUCCESS);
    EXPECT_EQ(total, 20);
}

// Adds an SIA tag over IPv4 until the random tag count comes out as wanted.
void AddTagWithCount(TOSK_ADAPTER_NODE *Node, UINT32 Type, UINT32 Tags) {
    // The tag count is random, so the pair is rebuilt until the wanted count appears, with a clear
    // each time to keep the tag in slot 1. The ASSERT and FAIL macros leave just this helper; a
    // calling test goes on after a failure here.
    for (int attempt = 0; attempt < 500; ++attempt) {
        ToskClearProtocolInfo(Node);
        ASSERT_NE(ToskAddProtocol(Node, TOSK_HEADER_IPV4), nullptr);
        TOSK_PROTOCOL_HEADER *tag = ToskAddProtocol(Node, Type);
        ASSERT_NE(tag, nullptr);
        const UINT32 count = Type == TOSK_HEADER_SIA ? tag->Sia.TagCount : tag->CtsL2.TagCount;
        if (count == Tags) return;
    }
    FAIL() << "the tag count never came out as " << Tags;
}

TEST_F(OpenNode, AnSiaTagWithTwoTagsWritesBothAfterTheAddresses) {
    // The module gives the bit positions of the fields, and Low and High hold the fields
    // themselves. The skip length 3 is therefore placed at bit 18, and bits 16 and 17, for tunnel
    // and nibble, stay clear.
    module_.Sia.SkipOffset = 18;
    module_.Sia.GreOffset = 16;
    module_.Sia.NibbleOffset = 17;
    module_.Sia.Low = 3u << 18;  // skip length 3, no tunnel, no nibble
    module_.Sia.High = 0x70000000;
    Open();
    AddTagWithCount(node_, TOSK_HEADER_SIA, 2);
    const TOSK_PROTOCOL_HEADER &sia = Slot(1);
    // The 30 bytes are 12 of addresses, two 4-byte tags, the EtherType 0x8847, three 2-byte skip
    // words and the closing EtherType 0x0800 for the IPv4 header inside.
    EXPECT_EQ(sia.HeaderLength, 14u + 8 + 6 + 2);
    // Adding the tag also changes the adapter: two tags switch double VLAN on, and the second
    // tag's id, 100 (0x64 in the frame), is written into the high word together with the
    // EtherType.
    EXPECT_EQ(module_.DoubleVlan, TRUE);
    EXPECT_EQ(module_.Sia.High, 0x70000000u | 100u << 16 | 0x8847);
    std::vector<UINT8> frame(128, 0xEE);
    TOSK_BUILD_STATE state{0, 2, 0, 0, 0};
    ASSERT_EQ(_ToskBuildAndValidateSiaHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
    const UINT8 expected[] = {0x81, 0x00, 0x00, 0x1E, 0x81, 0x00, 0x00, 0x64, 0x88, 0x47,
                              0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x08, 0x00, 0xEE};
    EXPECT_EQ(0, std::memcmp(frame.data() + 12, expected, sizeof(expected)));
    EXPECT_EQ(0, std::memcmp(frame.data(), module_.Mac, 6));
    // The slot keeps its values (its EtherType in host order, swapped as it is written): the stack written again
    // carries the same bytes, where a slot kept in network order would give EtherType 0x4788 the second time.
    std::fill(frame.begin(), frame.end(), 0xEE);
    ASSERT_EQ(_ToskBuildAndValidateSiaHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(0, std::memcmp(frame.data() + 12, expected, sizeof(expected)));
    EXPECT_EQ(_ToskGetCtsSiaHeaderLength(node_, 0x40000000), sia.HeaderLength);
}

TEST_F(OpenNode, AnSiaTunnelCarriesACopyOfTheIpHeader) {
    module_.Sia.GreOffset = 16;
    module_.Sia.NibbleOffset = 17;
    module_.Sia.SkipOffset = 18;
    module_.Sia.Low = 0x30000 | 31u << 18;  // tunnel and nibble; a skip length too long for the tag
    Open();
    AddTagWithCount(node_, TOSK_HEADER_SIA, 0);
    const TOSK_PROTOCOL_HEADER &sia = Slot(1);
    // A skip length of 31 does not fit the tag and is dropped to 0 rather than cut to a size that
    // fits. The header is then 14 bytes of Ethernet, a 20-byte IPv4 copy and 4 of GRE, 38 in all.
    EXPECT_EQ(sia.Sia.SkipLength, 0u);
    EXPECT_EQ(sia.HeaderLength, 14u + 4 + 20);
    EXPECT_EQ(module_.Sia.Low & 0xFFFF, 0x8848u);
    EXPECT_EQ(module_.DoubleVlan, FALSE);
    std::vector<UINT8> frame(128);
    TOSK_BUILD_STATE state{0, 2, 0, 0, 0};
    ASSERT_EQ(_ToskBuildAndValidateSiaHeader(node_, 1, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(packettest::Be16(&frame[12]), 0x0800u);
    EXPECT_EQ(frame[14], 0x45);
    EXPECT_EQ(frame[14 + 8], 255);  // TTL
    EXPECT_EQ(frame[14 + 9], 47);   // GRE
    // GRE starts at 14 + 20 = 34 with its flags at zero. Its protocol is 0x8848, the same value
    // that was written into the adapter's low word.
    const UINT8 gre[] = {0x00, 0x00, 0x88, 0x48};
    EXPECT_EQ(0, std::memcmp(frame.data() + 34, gre, 4));
}

TEST_F(OpenNode, ACtsLayer2TagOverIpv6EndsWithTheIpv6EtherType) {
    module_.CtsL2.SkipOffset = 18;
    module_.CtsL2.Low = 2u << 18;
    module_.CtsL2.High = 0x1234;
    Open();
    // AddTagWithCount always puts IPv4 inside, so the retry is repeated here over IPv6. The loop
    // can also run out without a match, which the assertion after it catches.
    for (int attempt = 0; attempt < 500; ++attempt) {
        ToskClearProtocolInfo(node_);
        ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_IPV6), nullptr);
        ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_CTS_L2), nullptr);
        if (Slot(1).CtsL2.TagCount == 1) break;
    }
    ASSERT_EQ(Slot(1).CtsL2.TagCount, 1u);
    // 24 bytes: 12 of addresses, one 4-byte tag, the 0x1234 taken from the module's high word, two
    // 2-byte skip words and the EtherType 0x86DD.
    EXPECT_EQ(Slot(1).HeaderLength, 16u + 4 + 4);
    std::vector<UINT8> frame(64);
    TOSK_BUILD_STATE state{0, 2, 0, 0, 0};
    ASSERT_EQ(_ToskBuildAndValidateCtsL2Header(node_, 1, frame.data(), &state), VEK_SUCCESS);
    const UINT8 expected[] = {0x81, 0x00, 0x00, 0x64, 0x12, 0x34, 0x00, 0x00, 0x01, 0x00, 0x86, 0xDD};
    EXPECT_EQ(0, std::memcmp(frame.data() + 12, expected, sizeof(expected)));
}

TEST_F(OpenNode, ACtsLayer3TagAsksTheAdapterForItsWords) {
    module_.CtsL3.SkipOffset = 19;
    module_.CtsL3.High = 2u << 19 | 0xAB;
    module_.CtsL3.Low = 0xCAFE0001;
    Open();
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_UDP), nullptr);
    ASSERT_NE(ToskAddProtocol(node_, TOSK_HEADER_CTS_L3), nullptr);
    const TOSK_CTS_L3_HEADER &cts = Slot(1).CtsL3;
    EXPECT_EQ(Slot(1).HeaderLength, 24u);
    EXPECT_EQ(cts.FirstWord, 0xCAFE0001u);
    const UINT64 value = cts.Value;  // a packed field: read it by value
    EXPECT_EQ(value, 0xAB000000'02DA5487ull);
    EXPECT_EQ(cts.TagWords[0], 17u << 24 | 1);
    EXPECT_EQ(cts.TagWords[1], 1u);
    std::vector<UINT8> frame(64);
    TOSK_BUILD_STATE state{0, 2, 0, 0, 0};
    // The tag needs to know which IP version carries it, and the builder takes that from the
    // state. With the version still 0 it refuses; once it is 4 the same header is built.
    EXPECT_EQ(_ToskBuildAndValidateCtsL3Header(node_, 1, frame.data(), &state), TOSK_STATUS_HEADER_TYPE_INVALID);
    state.IpVersion = 4;
    ASSERT_EQ(_ToskBuildAndValidateCtsL3Header(node_, 1, frame.data(), &state), VEK_SUCCESS);
    _ToskArrangeCtsL3HeaderInNetworkByteOrder(node_, frame.data());
    const UINT8 expected[] = {0xCA, 0xFE, 0x00, 0x01, 0x02, 0xDA, 0x54, 0x87};
    EXPECT_EQ(0, std::memcmp(frame.data(), expected, sizeof(expected)));
    EXPECT_EQ(frame[16], 17);
    EXPECT_EQ(frame[23], 1);
}

}  // namespace

namespace {

using packettest::BareNode;
using RarelyUsedBuilders = BareNode;

TEST_F(RarelyUsedBuilders, IcmpEchoOverIpv4) {
    Stack({TOSK_HEADER_IPV4});
    // The echo header's default sequence number comes from the block's TCP counter, so the counter
    // must be set before the header is built.
    Info().NextTcpSequenceNumber = 0x1234;
    TOSK_PROTOCOL_HEADER &icmp = Slot(1);
    _ToskBuildDefaultIcmpV4EchoHeader(node_, &icmp);
    // The echo header was built directly into slot 1, behind IPv4. Validation expects the carried
    // header in the lower slot, so the two slots are exchanged whole.
    std::swap(Slot(0), Slot(1));  // the echo inside, IPv4 outside
    EXPECT_EQ(Slot(0).HeaderType, TOSK_HEADER_ICMPV4_ECHO);
    EXPECT_EQ(Slot(0).IcmpV4Echo.SequenceNumber, 0x1234);
    std::vector<UINT8> frame(64);
    TOSK_BUILD_STATE state{0, 2, 0, 0, 0};
    EXPECT_EQ(_ToskBuildAndValidateIcmpV4EchoHeader(node_, 0, frame.data(), &state), VEK_SUCCESS);
    EXPECT_EQ(frame[0], 8);
    _ToskArrangeIcmpV4EchoHeaderInNetworkByteOrder(frame.data());
    EXPECT_EQ(frame[6], 0x12);
    Slot(0).IcmpV4Echo.Code = 1;
    EXPECT_EQ(_ToskBuildAndValidateIcmpV4EchoHeader(node_, 0, frame.data(), &state), TOSK_STATUS_PACKET_FAILED_VALIDATION);
}

TEST_F(RarelyUsedBuilders, SctpChunksOfTheirOwnAndPadding) {
    UINT8 chunk[64] = {};
    EXPECT_EQ(_ToskBuildDefaultSctpInitChunk(chunk), 20u);
    EXPECT_EQ(chunk[0], 1);
    // The converter returns what the chunk's own length field says, here 0x10 = 16, and not the 20
    // bytes the builder reported.
    EXPECT_EQ(_ToskArrangeSctpChunkInNwByteOrder(chunk, sizeof(chunk)), 16u);
    const UINT8 init[] = {0x01, 0x00, 0x00, 0x10, 0x09, 0x08, 0x07, 0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(chunk, init, sizeof(init)));
    EXPECT_EQ(_ToskBuildDefaultSctpShutdownCompleteChunk(chunk), 4u);
    EXPECT_EQ(_ToskBuildDefaultSctpPayloadChunk(chunk, 20), 36u);
    EXPECT_EQ(chunk[1], 7);
    // A chunk that claims more than the bytes available converts only what is there.
    chunk[0] = 6;
    chunk[2] = 0xFF;
    chunk[3] = 0x00;
    // The length field reads 0x00FF = 255 in host order and is returned rounded up to 256,
    // although just 8 bytes were available. A caller stepping by this value has to check it
    // against its own buffer.
    EXPECT_EQ(_ToskArrangeSctpChunkInNwByteOrder(chunk, 8), 256u);

    Stack({TOSK_HEADER_SCTP, TOSK_HEADER_IPV4, TOSK_HEADER_ETH_II});
    std::vector<UINT8> frame(128, 0xEE);
    UINT16 length = 50;
    // The SCTP header starts at 34, so the chunk goes to 34 + 12 = 46 and 18 bytes remain up to
    // 64. The frame length becomes 64, but the stored chunk length is rounded to 20. With PadTo64
    // at 0, as below, even a length of 10 is left alone.
    _ToskAddSctpPaddingChunk(&Slot(0), 34, frame.data(), &length);
    EXPECT_EQ(length, 64);
    EXPECT_EQ(frame[46], 0x84);
    EXPECT_EQ(Slot(0).Control.Sctp.TotalChunkLength, 20);  // 18 bytes left, rounded up
    EXPECT_EQ(Slot(0).Control.Sctp.ChunkCount, 1);
    Slot(0).Control.Sctp.PadTo64 = 0;
    length = 10;
    _ToskAddSctpPaddingChunk(&Slot(0), 34, frame.data(), &length);
    EXPECT_EQ(length, 10);
}

TEST_F(RarelyUsedBuilders, ConvertersAreTheirOwnInverse) {
    std::vector<UINT8> bytes(128);
    // Seven is odd, so the 128 bytes all differ, and a field swapped in one direction but not in
    // the other cannot go unnoticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UINT8>(i * 7 + 3);
    for (UINT32 code : {3u, 4u, 25u, 26u, 27u, 29u, 31u, 32u, 33u, 34u, 36u, 37u, 53u, 54u}) {
        std::vector<UINT8> copy = bytes;
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(code);
        row->ToNetworkOrder(node_, 0, copy.data());
        row->ToHostOrder(node_, 0, copy.data());
        EXPECT_EQ(copy, bytes) << row->Name;
    }
    EXPECT_EQ(_ToskFindIpSecEspHeader(nullptr, 3), FALSE);
    Stack({TOSK_HEADER_IPSEC_ESP});
    EXPECT_EQ(_ToskFindIpSecEspHeader(Info().Headers, 1), TRUE);
    EXPECT_TRUE(_ToskIsIpv6NextHeaderSupportedL4Header(59));
    EXPECT_FALSE(_ToskIsIpv6NextHeaderSupportedL4Header(60));
    EXPECT_EQ(_ToskGetIpv6OptionTypeValue(5), 44);
    EXPECT_EQ(_ToskGetIpv6OptionTypeValue(6), 254);
}

}  // namespace

}  // namespace diag_tosk_packet_test
