// The Toeplitz hash of receive-side scaling, written from the RSS standard and independent of the library: each
// set bit of the input, most significant bit of its first byte first, adds (XOR) the 32 bits of the key that start
// at that bit's position. The key is data: the standard's verification key unless another is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace reftoeplitz {

// The 40-byte verification key published with the RSS standard.
inline constexpr std::array<uint8_t, 40> kVerificationKey = {
    0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
    0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
    0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// The hash of Length bytes under a key of KeyLength bytes; the key must hold at least Length + 4 bytes (bits past
// its end count as zero).
uint32_t Hash(const uint8_t *Data, size_t Length, const uint8_t *Key = kVerificationKey.data(),
              size_t KeyLength = kVerificationKey.size());

// The input of a flow as the standard lays it out: source address, destination address and, when WithPorts, source
// and destination port, each in network byte order. IPv4 addresses are 4 bytes, IPv6 addresses 16.
struct Flow {
    std::array<uint8_t, 36> Bytes{};
    size_t Length = 0;
};
Flow Ipv4Flow(uint32_t Source, uint32_t Destination, bool WithPorts, uint16_t SourcePort = 0,
              uint16_t DestinationPort = 0);
Flow Ipv6Flow(const std::array<uint8_t, 16> &Source, const std::array<uint8_t, 16> &Destination, bool WithPorts,
              uint16_t SourcePort = 0, uint16_t DestinationPort = 0);

}  // namespace reftoeplitz
