// The receive steering of a 10 Gb MAC at its own register places, before the ring engine's pool steering:
//
//   EtherType filters 0x5128 + 4n (n < 8): bit 31 enable, bits 15:0 the type; bit 27 marks the FCoE filter, whose
//     frames go by the FCoE redirection table while FCRECTL 0xED00 bit 0 is set: entry (OX_ID AND entries - 1) of
//     0xED10 + 4i (bits 6:0 the queue; 8 entries on every generation, the flow director at 0xEE00 leaving no room
//     for more), OX_ID the big-endian word at frame
//     byte 44 (Ethernet, FCoE and FC headers without a VLAN tag). Any other enabled filter sends its type to the
//     queue of 0xEC00 + 4n (bits 22:16) when that register's bit 31 is set.
//   5-tuple filters n < 128 over IPv4: source 0xE000 + 4n, destination 0xE200 + 4n (each the address as the frame
//     carries it, read little-endian), ports 0xE400 + 4n (destination << 16 | source, each byte-swapped), control
//     0xE600 + 4n (bit 31 steer; bits 1:0 protocol: 0 TCP, 1 UDP, 2 SCTP, 3 any other; bits 4:2 priority; bits 29:25
//     ignore source address, destination address, source port, destination port, protocol), queue 0xE800 + 4n bits
//     27:21. Of the matching filters the highest priority wins, then the lowest number.
//   Receive-side scaling while MRQC 0x5818 bits 3:0 are 1: the Toeplitz hash over the key 0x5C80-0x5CA4 (first byte
//     lowest) of source and destination address and, for TCP with MRQC bit 16 (IPv4) or 21 (IPv6), the ports; without
//     TCP the addresses alone with bit 17 (IPv4) or 20 (IPv6). The write-back's RSS type: 1 TCP/IPv4, 2 IPv4,
//     3 TCP/IPv6, 5 IPv6. The redirection entry (hash AND 0x7F; 0x1FF on the fourth generation) is byte (entry AND 3)
//     of register 0x5C00 + (entry AND 0x7C), the fourth generation's entries 128-511 at 0xEE80 + 4 (entry / 4 - 32);
//     the queue is its bits 3:0.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class RegisterFile;

struct Steering10G {
    bool fourth_generation = false;
    // The queue the frame goes to, or -1: none of these steer it. Sets the write-back's RSS type and hash.
    int steer(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint32_t *rss_type, uint32_t *rss_hash) const;
};

}  // namespace sim
