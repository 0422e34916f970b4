// The statistics counters of a gigabit MAC: clear-on-read registers (a 64-bit counter is a low/high pair read
// low first), fed per frame by whatever moves the frames (the ring engine) through frame_sent() and
// frame_received().
//
// The counters of the module's statistics read list from 0x4008 to 0x4138; the ring engine's own counters
// (CRCERRS 0x4000, ALGNERRC 0x4004, TPR 0x40D0, TPT 0x40D4) are not added here.
#pragma once

#include <array>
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
    // Both directions count alike, each in its own registers (`good` the good-frame counter, `octets` and `total`
    // the low registers of its octet pairs, `classes` the first length-class counter), all of them this block's:
    // each is found in the table kept at install (null: the register is not there, and keeps nothing).
    void count(const uint8_t *frame, size_t length, uint32_t good, uint32_t octets, uint32_t total, uint32_t classes,
               uint32_t broadcast, uint32_t multicast, bool multicast_has_broadcast);
    uint32_t *counter(uint32_t offset) const { return values_[(offset - kFirst) >> 2]; }
    static void increment(uint32_t *value, uint32_t amount) {
        if (value != nullptr) *value += amount;
    }
    void count_octets(uint32_t low, uint64_t amount) const {
        uint32_t *high = counter(low + 4);
        if (layout_.octets_in_high) return increment(high, static_cast<uint32_t>(amount));
        uint32_t *low_value = counter(low);
        const uint64_t value =
            ((high != nullptr ? uint64_t{*high} : 0) << 32 | (low_value != nullptr ? *low_value : 0)) + amount;
        if (low_value != nullptr) *low_value = static_cast<uint32_t>(value);
        if (high != nullptr) *high = static_cast<uint32_t>(value >> 32);
    }
    RegisterFile *regs_ = nullptr;
    Layout layout_;
    // The stored values of the counters' registers found at install (registers never move), by dword from
    // kFirst: every frame adds to half a dozen of them.
    static constexpr uint32_t kFirst = 0x4000, kDwords = 0x50;
    std::array<uint32_t *, kDwords> values_{};
};

}  // namespace sim
