// The framing of a MAC's link-security (802.1AE) engine, without any cryptography: the security tag a transmit
// association puts after the source address and the 16-byte integrity value it appends, and their removal by the
// receive association that recognises the tag. Frames here carry no frame check sequence.
//
// Tag (EtherType 0x88E5), after the source address: the TCI/AN byte (bit 5 SCI included, bits 3:2 both set when
// the association encrypts, bits 1:0 the association number), the short length (the secured data's length when
// below 48 bytes, else 0), the packet number (4 bytes, big-endian), then the secure channel identifier (8 bytes)
// when bit 5 is set. Without it the channel is the source address with port 1. The secured data (the frame's
// own EtherType, tags and payload) stays as it was: nothing is encrypted and the integrity value is zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim::macsec {

using Frame = std::vector<uint8_t>;

inline constexpr uint16_t ETHERTYPE = 0x88E5;
inline constexpr size_t ICV_BYTES = 16;

// A secure channel identifier as the tag carries it: the station address, then the port (big-endian); byte 0 of
// the tag in bits 7:0.
using Sci = uint64_t;

struct TxAssociation {
    uint8_t an = 0;
    uint32_t pn = 0;
    Sci sci = 0;
    bool include_sci = false;
    bool encrypt = false;
};
// Puts the tag and the integrity value around the frame's secured data.
void wrap(Frame &frame, const TxAssociation &sa);

struct RxAssociation {
    bool valid = false;
    uint8_t an = 0;
    uint32_t lowest_pn = 0;  // with replay protection, a smaller packet number is a replay
};
enum class RxResult {
    NotTagged,  // no security tag, or a tag no valid association of this channel names: the frame is left alone
    Processed,  // the tag and the integrity value are taken off
    Replayed,   // an association names it, its packet number below the lowest acceptable: the frame is left alone
};
RxResult unwrap(Frame &frame, Sci channel, const std::array<RxAssociation, 2> &sas, bool replay_protect);

}  // namespace sim::macsec
