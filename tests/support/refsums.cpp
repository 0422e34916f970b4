// Reference checksums from the RFCs: bit by bit and word by word, for clarity rather than speed.
#include "refsums.h"

namespace refsums {

// Sums chain through Initial only when each earlier piece has even length, since every call takes
// its first byte as a high byte.
uint16_t OnesComplementSum(const uint8_t *Data, size_t Length, uint32_t Initial) {
    // 64 bits keep the carries for the fold below, which adds them back in: 0x1FFFF becomes
    // 0x10000, then 0x0001.
    uint64_t sum = Initial;
    for (size_t i = 0; i + 1 < Length; i += 2) sum += static_cast<uint32_t>(Data[i]) << 8 | Data[i + 1];
    // Bytes 01 02 03 add 0x0102 and 0x0300, giving 0x0402.
    if (Length % 2 != 0) sum += static_cast<uint32_t>(Data[Length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t InternetChecksum(const uint8_t *Data, size_t Length) {
    return static_cast<uint16_t>(~OnesComplementSum(Data, Length));
}

uint16_t Ipv4PseudoHeaderSum(const uint8_t *Source, const uint8_t *Destination, uint8_t Protocol, uint16_t Length) {
    const uint8_t pseudo[12] = {Source[0],      Source[1],      Source[2],      Source[3],
                                Destination[0], Destination[1], Destination[2], Destination[3],
                                0,              Protocol,       static_cast<uint8_t>(Length >> 8),
                                static_cast<uint8_t>(Length)};
    return OnesComplementSum(pseudo, sizeof(pseudo));
}

uint16_t TransportChecksum(const uint8_t *Source, const uint8_t *Destination, uint8_t Protocol, const uint8_t *Segment,
                           size_t Length, size_t FieldOffset) {
    uint32_t sum = Ipv4PseudoHeaderSum(Source, Destination, Protocol, static_cast<uint16_t>(Length));
    sum = OnesComplementSum(Segment, FieldOffset, sum);
    // The field's two bytes count as zero; FieldOffset is even in both headers, so the words stay aligned.
    if (FieldOffset + 2 < Length) sum = OnesComplementSum(Segment + FieldOffset + 2, Length - FieldOffset - 2, sum);
    uint16_t checksum = static_cast<uint16_t>(~sum);
    // A sum of 0xFFFF complements to 0, which in UDP (protocol 17) means no checksum was sent;
    // 0xFFFF is the other one's-complement zero, so the receiver's sum still agrees. TCP keeps 0.
    if (Protocol == 17 && checksum == 0) checksum = 0xFFFF;
    return checksum;
}

uint32_t Crc32c(const uint8_t *Data, size_t Length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < Length; ++i) {
        crc ^= Data[i];
        // Zero minus the low bit is a mask of all ones or all zeros, so the polynomial is XORed in
        // only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace refsums
