// Big-endian fields and the IPv4 header checksum of frames already in network order, for the frame builders.
#pragma once

#include "vektypes.h"

namespace tosk_wire {

inline UINT32 Be16(const UINT8 *p) { return static_cast<UINT32>(p[0]) << 8 | p[1]; }

inline void PutBe16(UINT8 *p, UINT32 v) {
    p[0] = static_cast<UINT8>(v >> 8);
    p[1] = static_cast<UINT8>(v);
}

// The IPv4 header checksum of a network-order header, stored in it.
inline void RecomputeIpv4Checksum(UINT8 *Ip) {
    const UINT32 bytes = 4u * (Ip[0] & 0x0F);
    PutBe16(Ip + 10, 0);
    UINT32 sum = 0;
    for (UINT32 i = 0; i + 1 < bytes; i += 2) sum += Be16(Ip + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    PutBe16(Ip + 10, ~sum & 0xFFFF);
}

}  // namespace tosk_wire
