// Reference checksums written from the RFCs, independent of the packet builder: the Internet checksum (RFC 1071),
// the TCP and UDP pseudo-header sums over IPv4 (RFC 793, RFC 768) and CRC-32C (RFC 3309). Big-endian words
// throughout, as the bytes stand on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refsums {

// The one's-complement sum of Length bytes taken as big-endian 16-bit words (a last odd byte padded with a zero
// byte), added to Initial and folded to 16 bits.
uint16_t OnesComplementSum(const uint8_t *Data, size_t Length, uint32_t Initial = 0);
// The Internet checksum: the complement of the sum.
uint16_t InternetChecksum(const uint8_t *Data, size_t Length);
// The folded sum of the IPv4 pseudo-header: source, destination, zero, protocol, layer-4 length.
uint16_t Ipv4PseudoHeaderSum(const uint8_t *Source, const uint8_t *Destination, uint8_t Protocol, uint16_t Length);
// The checksum of a TCP or UDP segment of Length bytes over IPv4, its checksum field (at FieldOffset within the
// segment) counted as zero. A UDP result of 0 goes out as 0xFFFF.
uint16_t TransportChecksum(const uint8_t *Source, const uint8_t *Destination, uint8_t Protocol, const uint8_t *Segment,
                           size_t Length, size_t FieldOffset);
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, start and final XOR 0xFFFFFFFF).
uint32_t Crc32c(const uint8_t *Data, size_t Length);

}  // namespace refsums
