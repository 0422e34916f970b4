// The receive steering of a 10 Gb MAC at its own register places, before the ring engine's pool steering:
//
//   EtherType filters 0x5128 + 4n (n < 8): bit 31 enable, bits 15:0 the type; bit 27 marks the FCoE filter, whose
//     frames go by the FCoE redirection table while FCRECTL 0xED00 bit 0 is set: entry (exchange id AND entries - 1)
//     of 0xED10 + 4i (bits 6:0 the queue; 8 entries on every generation, the flow director at 0xEE00 leaving no room
//     for more). The exchange id is the FC header's OX_ID (the FC header 14 bytes after the MAC header and its VLAN
//     tag, the OX_ID its big-endian word at 16); in the legacy mode an originator's frame (F_CTL bit 23, exchange
//     context, clear) goes by its RX_ID (word 18) instead. The second generation knows only the legacy mode, the
//     fourth only the default one; the third takes the legacy mode while FCRECTL bit 1 is set. Any other enabled
//     filter sends its type to the queue of 0xEC00 + 4n (bits 22:16) when that register's bit 31 is set.
//   5-tuple filters n < 128 over IPv4: source 0xE000 + 4n, destination 0xE200 + 4n (each the address as the frame
//     carries it, read little-endian), ports 0xE400 + 4n (destination << 16 | source, each byte-swapped), control
//     0xE600 + 4n (bit 31 steer; bits 1:0 protocol: 0 TCP, 1 UDP, 2 SCTP, 3 any other; bits 4:2 priority; bits 29:25
//     ignore source address, destination address, source port, destination port, protocol), queue 0xE800 + 4n bits
//     27:21. Of the matching filters the highest priority wins, then the lowest number.
//   Receive-side scaling while MRQC 0x5818 bits 3:0 are 1: the Toeplitz hash over the key 0x5C80-0x5CA4 (first byte
//     lowest) of source and destination address and, for TCP with MRQC bit 16 (IPv4) or 21 (IPv6), the ports; without
//     TCP the addresses alone with bit 17 (IPv4) or 20 (IPv6); the IP header is found past the VLAN tags and an
//     enabled CTS layer-2 tag (0x5B80/0x5B84) or SIA tag (0x5B00/0x5B04) header. The write-back's RSS type: 1
//     TCP/IPv4, 2 IPv4, 3 TCP/IPv6, 5 IPv6. The redirection entry (hash AND 0x7F; 0x1FF on the fourth generation)
//     is byte (entry AND 3) of register 0x5C00 + (entry AND 0x7C), the fourth generation's entries 128-511 at
//     0xEE80 + 4 (entry / 4 - 32); the queue is its bits 3:0.
//   The queue arrangement of MRQC bits 3:0 for a frame no filter took (`arrange`, after the card's flow director),
//     from the receive address's pool, the traffic class the receive user-priority map 0x3020 gives the frame's VLAN
//     priority (three bits a priority; untagged frames priority 0) and the RSS index (the redirection entry above,
//     0 for a frame RSS does not hash) within the group: 2 eight traffic classes of 16 queues (class x 16), 3 four of
//     32, 4 and 5 the same with RSS within each class; 8 64 pools of two queues (pool x 2); 0xA 32 pools of four and
//     0xB 64 pools of two with RSS within each pool; 0xC 32 pools of four traffic classes (pool x 4 + class), 0xD 16
//     pools of eight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class RegisterFile;

struct Steering10G {
    bool fourth_generation = false;
    bool second_generation = false;  // FCoE redirection in the legacy mode only
    bool priority_map_ignored = false;  // fault "rx_up2tc_ignored": every frame in traffic class 0
    // The model knows that no 5-tuple filter's control register has its steer bit (bit 31) set: the filters are
    // not read.
    bool tuple_filters_off = false;
    static constexpr uint32_t kTupleFilters = 128, kTupleControl = 0xE600, kTupleSteer = 0x80000000u;
    // Marks the 5-tuple filters' control registers watched (all made by then), so that the model can tell from the
    // register file's count of watched changes when to ask `tuple_filters_steer` again.
    static void watch_tuple_filters(RegisterFile &regs);
    // Whether any 5-tuple filter's control register has its steer bit set.
    static bool tuple_filters_steer(const RegisterFile &regs);
    // The queue the frame goes to, or -1: none of these steer it. Sets the write-back's RSS type and hash.
    int steer(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint32_t *rss_type, uint32_t *rss_hash) const;
    // The number of the first enabled EtherType filter that holds the frame's type (past one VLAN tag), or -1.
    int ethertype_filter(const RegisterFile &regs, const std::vector<uint8_t> &frame) const;
    // The queue MRQC's arrangement gives the frame of `pool`, or -1: MRQC arranges none (0, RSS alone, the rest).
    int arrange(const RegisterFile &regs, const std::vector<uint8_t> &frame, unsigned pool, uint32_t *rss_type,
                uint32_t *rss_hash) const;
    // Where the frame's IP header starts behind an enabled CTS layer-2 or SIA tag header (the walk RSS and the
    // 5-tuple filters make), or 0 when it carries none: for the card's receive checks, which find an untagged
    // frame's IP header themselves.
    static size_t tagged_l3(const RegisterFile &regs, const std::vector<uint8_t> &frame);

private:
    // The RSS redirection entry's queue (bits 3:0) of the frame, or -1 when MRQC hashes none of its fields.
    int rss(const RegisterFile &regs, const std::vector<uint8_t> &frame, uint32_t *rss_type, uint32_t *rss_hash) const;
};

}  // namespace sim
