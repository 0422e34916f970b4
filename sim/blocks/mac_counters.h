// The statistics counters of a gigabit MAC: clear-on-read registers (a 64-bit counter is a low/high pair read
// low first), fed per frame by whatever moves the frames (the ring engine) through frame_sent() and
// frame_received().
//
// The counters of the module's statistics read list from 0x4008 to 0x4138; the ring engine's own counters
// (CRCERRS 0x4000, ALGNERRC 0x4004, TPR 0x40D0, TPT 0x40D4) are not added here.
#pragma once

#include <array>
#include <bit>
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
    void frame_sent(const uint8_t *frame, size_t length) { count(sent_, frame, length, false); }
    void frame_received(const uint8_t *frame, size_t length) {
        count(received_, frame, length, layout_.multicast_has_broadcast);
    }

private:
    // Where one direction's counters keep their values, found at install (registers never move; null: not there,
    // and it keeps nothing): good frames, the octet pairs (good and total), the six length classes, broadcast and
    // multicast.
    struct Direction {
        uint32_t *good = nullptr;
        uint32_t *octets[2] = {}, *total[2] = {};  // low, high
        uint32_t *classes[6] = {};
        uint32_t *broadcast = nullptr, *multicast = nullptr;
    };
    Direction direction(RegisterFile &regs, uint32_t good, uint32_t octets, uint32_t total, uint32_t classes,
                        uint32_t broadcast, uint32_t multicast);
    // Inline: every frame either way counts in half a dozen of them.
    void count(const Direction &d, const uint8_t *frame, size_t length, bool multicast_has_broadcast) const {
        if (regs_ == nullptr) return;
        increment(d.good, 1);
        count_octets(d.octets, length);
        count_octets(d.total, length);
        if (const int cls = length_class(length); cls >= 0) increment(d.classes[cls], 1);
        if (frame != nullptr && (frame[0] & 1)) {
            bool all_ones = true;
            for (int i = 0; i < 6; ++i) all_ones = all_ones && frame[i] == 0xFF;
            increment(all_ones ? d.broadcast : d.multicast, 1);
            if (all_ones && multicast_has_broadcast) increment(d.multicast, 1);
        }
    }
    static void increment(uint32_t *value, uint32_t amount) {
        if (value != nullptr) *value += amount;
    }
    // A 64-bit octet counter: the pair, or its high register alone in the older layout.
    void count_octets(uint32_t *const pair[2], uint64_t amount) const {
        if (layout_.octets_in_high) return increment(pair[1], static_cast<uint32_t>(amount));
        if (pair[0] != nullptr && pair[1] != nullptr) {  // the low word, its carry into the high one
            const uint32_t low = *pair[0];
            *pair[0] = low + static_cast<uint32_t>(amount);
            *pair[1] += static_cast<uint32_t>(amount >> 32) + (*pair[0] < low ? 1 : 0);
            return;
        }
        const uint64_t value = ((pair[1] != nullptr ? uint64_t{*pair[1]} : 0) << 32 | (pair[0] != nullptr ? *pair[0] : 0)) + amount;
        if (pair[0] != nullptr) *pair[0] = static_cast<uint32_t>(value);
        if (pair[1] != nullptr) *pair[1] = static_cast<uint32_t>(value >> 32);
    }
    // The length class of a frame: 64, 65-127, 128-255, 256-511, 512-1023, 1024-1522 bytes; -1 for none.
    static int length_class(size_t length) {
        if (length < 64 || length > 1522) return -1;
        if (length == 64) return 0;
        if (length >= 1024) return 5;
        // 65-1023: the class by the length's highest bit (bit 6 for 65-127, class 1).
        return std::bit_width(length) - 6;
    }
    RegisterFile *regs_ = nullptr;
    Layout layout_;
    Direction sent_, received_;
};

}  // namespace sim
