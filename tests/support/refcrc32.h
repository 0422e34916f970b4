// The reference CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, start and final XOR 0xFFFFFFFF), the CRC
// of the Fibre Channel frames FCoE carries, written bit by bit and independent of the library's tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refsums {

// The CRC-32 of Length bytes; Previous is the CRC of the bytes before them, so that
// Crc32(B, m, Crc32(A, n)) is the CRC of A followed by B.
uint32_t Crc32(const uint8_t *Data, size_t Length, uint32_t Previous = 0);

}  // namespace refsums
