// The framing of a MAC's link-security (802.1AE) engine, without any cryptography: the security tag a transmit
// association puts after the source address and the 16-byte integrity value it appends, and their removal by the
// receive association that recognises the tag. Frames here carry no frame check sequence.
//
// Tag (EtherType 0x88E5), after the source address: the TCI/AN byte (bit 5 SCI included, bits 3:2 both set when
// the association encrypts, bits 1:0 the association number), the short length (the secured data's length when
// below 48 bytes, else 0), the packet number (4 bytes, big-endian), then the secure channel identifier (8 bytes)
// when bit 5 is set. Without it the channel is the source address with port 1. The secured data (the frame's
// own EtherType, tags and payload) stays as it was: nothing is encrypted and the integrity value is zero.
//
// `Engine` is a MAC's link-security engine as its registers drive it, the gigabit layout (0xB004 ...) or the 10 Gb
// one (0x8A04 ...): the transmit association the registers select tags a frame, the receive associations they
// hold take a tagged frame's additions off.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {
class RegisterFile;
}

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

// The engine's registers. Transmit: control (bits 1:0 the mode, 0 off, 1 integrity, 2 also encryption; bit 5 the
// channel identifier included), the channel (low: address bytes 0-3; high: bytes 4-5, the port in bits 31:16, sent
// big-endian), the association select (bit 4 picks association 1; association a's number in bits 2a+1:2a) and
// association a's packet number at `tx_pn` + 4a, held byte-reversed and counted up per frame. Receive: control (bits
// 3:2 the mode, 0 off; bit 7 replay protection), the channel as on transmit, association i (< `rx_sas`) at `rx_sa`
// + 4i (bit 2 valid, bits 1:0 its number) and its lowest acceptable packet number at `rx_pn` + 4i, byte-reversed.
struct Offsets {
    uint32_t tx_control, tx_sci_low, tx_sci_high, tx_sa, tx_pn;
    uint32_t rx_control, rx_sci_low, rx_sci_high, rx_sa, rx_pn;
    unsigned rx_sas;
};
inline constexpr Offsets GIGABIT{0xB004, 0xB008, 0xB00C, 0xB010, 0xB018, 0xB304, 0xB3D0, 0xB3E0, 0xB310, 0xB330, 1};
inline constexpr Offsets TEN_GIGABIT{0x8A04, 0x8A08, 0x8A0C, 0x8A10, 0x8A14, 0x8F04, 0x8F08, 0x8F0C, 0x8F10, 0x8F18, 2};

class Engine {
public:
    explicit Engine(const Offsets &offsets) : o_(offsets) {}

    // The fault switch this engine adds to a model, and its value for a function: "macsec_rx_blind", receive
    // security never recognises a tag (the frame is placed as it came, not security-processed).
    static std::vector<FaultSwitch> fault_switches();
    void gather(const FunctionConfig &function);

    // The gigabit layout's registers (with the keys, storage), each change logged "macsec <name> <value>".
    static void install_gigabit(RegisterFile &regs, std::vector<std::string> &log);

    // A frame without its FCS, leaving while transmit security is on: tagged by the selected association, whose
    // packet number then counts up. True when tagged.
    bool wrap(RegisterFile &regs, Frame &frame) const;
    // Receive security is on (and sees tags).
    bool receiving(const RegisterFile &regs) const;
    // A received frame without its FCS: its additions taken off when receive security is on and a receive
    // association of the channel recognises it (NotTagged while it is off).
    RxResult unwrap(RegisterFile &regs, Frame &frame) const;
    // The same for a frame that may still end in its FCS (`fcs`): a processed one gets its FCS anew.
    RxResult unwrap(RegisterFile &regs, Frame &frame, bool fcs) const;

    bool rx_blind = false;

private:
    Offsets o_;
};

}  // namespace sim::macsec
