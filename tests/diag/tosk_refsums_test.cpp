// The reference checksums from the RFCs, and the packet builder's frames checked against them.
#include <gtest/gtest.h>

#include "offload_fixture.h"

namespace offloadtest {
namespace diag_tosk_refsums_test {

// These tests tie hand-worked checksums to the frames that the packet builder makes. The first
// three pin the reference functions to known inputs, so the last can take their results as
// expected values. That test builds one frame per row, finds the IPv4 and transport headers from
// the frame's own length fields, and recomputes each checksum over the same bytes.
TEST(RefSums, Rfc1071Example) {
    const UINT8 bytes[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(refsums::OnesComplementSum(bytes, sizeof(bytes)), 0xDDF2);
    EXPECT_EQ(refsums::InternetChecksum(bytes, sizeof(bytes)), 0x220D);
    // An odd byte is padded with zero; a carry folds back in.
    const UINT8 odd[] = {0xFF, 0xFF, 0x01};
    // The padded bytes make the words 0xFFFF and 0x0100, which sum to 0x100FF; folding the carry
    // gives 0x00FF + 1 = 0x0100.
    EXPECT_EQ(refsums::OnesComplementSum(odd, sizeof(odd)), 0x0100);
}

TEST(RefSums, Crc32cCheckValue) {
    const UINT8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(refsums::Crc32c(check, sizeof(check)), 0xE3069283u);
    EXPECT_EQ(refsums::Crc32c(check, 0), 0u);
}

TEST(RefSums, PseudoHeaderAndTransportChecksum) {
    const UINT8 source[4] = {192, 0, 2, 1}, destination[4] = {192, 0, 2, 2};
    // 0xC000 + 0x0201 + 0xC000 + 0x0202 + 17 + 12 = 0x18420, folded.
    EXPECT_EQ(refsums::Ipv4PseudoHeaderSum(source, destination, 17, 12), 0x8421u);
    // A UDP datagram checks to zero with its checksum in place.
    UINT8 datagram[12] = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0C, 0xAB, 0xCD, 'd', 'a', 't', 'a'};
    // The last argument is the checksum field's offset. The stale 0xABCD there must not count: the
    // sum is taken as if the field were zero, or the check below would miss 0xFFFF.
    const UINT16 sum = refsums::TransportChecksum(source, destination, 17, datagram, sizeof(datagram), 6);
    datagram[6] = static_cast<UINT8>(sum >> 8);
    datagram[7] = static_cast<UINT8>(sum);
    EXPECT_EQ(refsums::OnesComplementSum(datagram, sizeof(datagram),
                                         refsums::Ipv4PseudoHeaderSum(source, destination, 17, 12)),
              0xFFFF);
}

class BuilderAgainstReferences : public OffloadNode {};

// Frames the builder sums itself (no offload on) carry the checksums the references compute.
TEST_F(BuilderAgainstReferences, SoftwareChecksumsOfBuiltFrames) {
    Start();
    struct Row {
        UINT32 Type;
        UINT8 Protocol;
    };
    const Row rows[] = {{6, 6}, {8, 17}, {12, 132}};
    for (const Row &r : rows) {
        _ToskWriteOffloadPacketFormat(params_, r.Type);
        std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
        const UINT16 length = _ToskBuildPacket(node_, params_, node_->PermanentNetAddress, 0, nullptr, frame.data());
        ASSERT_GT(length, 42u) << r.Type;
        frame.resize(length);
        ASSERT_EQ(Be16(frame, 12), 0x0800u);
        // The low nibble counts 32-bit words, so 0x45 means a 20-byte header. The transport length
        // comes from the IP total length, not the frame size, which may include padding.
        const size_t ip = 14, header = (frame[ip] & 0xF) * 4u, total = Be16(frame, ip + 2);
        ASSERT_EQ(frame[ip + 9], r.Protocol);
        EXPECT_EQ(refsums::OnesComplementSum(&frame[ip], header), 0xFFFF) << r.Type;
        const UINT8 *l4 = &frame[ip + header];
        const size_t l4_length = total - header;
        if (r.Protocol == 132) {
            std::vector<UINT8> sctp(l4, l4 + l4_length);
            // SCTP carries its CRC32c least significant byte first, unlike the big-endian
            // checksums of TCP and UDP. The CRC is defined over a zeroed field, so the wire value
            // is saved before the field is cleared.
            const UINT32 wire = sctp[8] | sctp[9] << 8 | sctp[10] << 16 | static_cast<UINT32>(sctp[11]) << 24;
            std::fill(sctp.begin() + 8, sctp.begin() + 12, 0);
            EXPECT_EQ(wire, refsums::Crc32c(sctp.data(), sctp.size()));
        } else {
            const size_t field = r.Protocol == 6 ? 16 : 6;
            const UINT16 expected = refsums::TransportChecksum(&frame[ip + 12], &frame[ip + 16], r.Protocol, l4,
                                                               l4_length, field);
            EXPECT_EQ(Be16(frame, ip + header + field), expected) << r.Type;
        }
    }
}

}  // namespace diag_tosk_refsums_test
}  // namespace offloadtest
