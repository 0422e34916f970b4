// The reference CRC-32, one bit at a time.
#include "refcrc32.h"

namespace refsums {

uint32_t Crc32(const uint8_t *Data, size_t Length, uint32_t Previous) {
    uint32_t crc = ~Previous;
    for (size_t i = 0; i < Length; ++i) {
        crc ^= Data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

}  // namespace refsums
