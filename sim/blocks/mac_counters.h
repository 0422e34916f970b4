// The statistics counters of a gigabit MAC: clear-on-read registers (a 64-bit counter is a low/high pair read
// low first), fed per frame by whatever moves the frames (the ring engine) through frame_sent() and
// frame_received().
//
// The counters of the module's statistics read list from 0x4008 to 0x4138; the ring engine's own counters
// (CRCERRS 0x4000, ALGNERRC 0x4004, TPR 0x40D0, TPT 0x40D4) are not added here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class RegisterFile;

class MacCounters {
public:
    // Good packets and octets, by direction; the length-class counters; broadcast and multicast.
    static constexpr uint32_t GPRC = 0x4074, BPRC = 0x4078, MPRC = 0x407C, GPTC = 0x4080, GORCL = 0x4088,
                              GOTCL = 0x4090, TORL = 0x40C0, TOTL = 0x40C8, PRC64 = 0x405C, PTC64 = 0x40D8,
                              MPTC = 0x40F0, BPTC = 0x40F4;

    // How a MAC counts where it differs from the gigabit layout.
    struct Layout {
        bool octets_in_high = false;        // each octet count is one 32-bit value in its pair's high register
        bool multicast_has_broadcast = false;  // MPRC counts broadcast frames as well
    };

    void install(RegisterFile &regs);
    void set_layout(Layout layout) { layout_ = layout; }

    // A frame of `length` bytes on the wire (FCS included) left or reached this MAC. `frame` is its first bytes
    // (at least the destination address) or null.
    void frame_sent(const uint8_t *frame, size_t length);
    void frame_received(const uint8_t *frame, size_t length);

private:
    void add(uint32_t offset, uint64_t amount, bool pair);
    // A 64-bit octet counter: the pair, or its high register alone in the older layout.
    void add_octets(uint32_t low, uint64_t amount);
    RegisterFile *regs_ = nullptr;
    Layout layout_;
};

}  // namespace sim
