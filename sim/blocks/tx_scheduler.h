// The transmit scheduler of a gigabit MAC of the m141 kind, in front of the ring engine (sim/blocks/ring_engine.h).
//
// With shaping on (0x3570 bit 0) and transmission on (TCTL 0x0400 bit 1) frames leave one at a time at the line
// rate on virtual time (a frame of n bytes takes (n + 4 FCS + 20 preamble and gap) x 8 bits), not at the tail write;
// without shaping they leave at the tail write (or when transmission comes on), as on the other gigabit cards, so
// that a driver's short confirmation wait still sees a full frame go at 10 Mb/s. With shaping on:
// - a queue sends only with a share of the transmit packet buffer (0x3404, 6 bits per queue);
// - the fetch timer (0x3570 bit 5) holds a frame whose advanced context descriptor carries a launch time (dword 1
//   bits 24:0, in 32 ns within the second of the time-sync clock) until that time;
// - with stream-reservation launch (0x3570 bit 8), queues 0 and 1 in stream-reservation mode (0x3004 + 0x40 q bit
//   31) send on credit: it grows at the idle slope (bits 15:0, 0xEE6A being the line rate) while the queue waits,
//   falls by the frame's bits less the idle slope's share while it sends, is kept at most at the high credit
//   (0x300C + 0x40 q bits 15:0, bytes) and drops to 0 when the queue empties; a queue sends when its credit is not
//   negative;
// - among the queues that may send, the one of highest priority (0x3574, 2 bits per queue, 3 highest) goes first,
//   the lower queue number on a tie.
// Each frame sent counts in its queue's transmit counter
// (0x10014 + 0x100 q, read/write). 0x355C (maximum packet size, 64-byte units) is stored.
//
// A driver that polls a transmit queue's head (TDH) without having written anything since its previous look at that
// head idles:
// virtual time moves on to the next frame's departure (at most 64 us a look), so a polling loop without waits sees
// its frames go.
//
// Faults: "shaper_ignores_idle_slope" (shaped queues send at the line rate), "shaper_ignores_priority" (the queues
// take turns whatever their priority), "fetch_timer_ignored" (launch times are not waited for).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class Clock;
class RegisterFile;
class RingEngine;

class TxScheduler {
public:
    struct Hooks {
        std::function<unsigned()> line_rate_mbps;  // the link's speed (0: 1000)
        std::function<uint64_t()> system_time;     // the time-sync clock in ns
        std::function<uint64_t()> writes;          // the driver's register writes so far
    };
    struct Faults {
        bool ignore_idle_slope = false, ignore_priority = false, ignore_fetch_timer = false;
    };
    static constexpr uint32_t TCTL = 0x0400, TCTL_EN = 0x2, MAX_PACKET = 0x355C, CONTROL = 0x3570,
                              BUFFER_SHARES = 0x3404, PRIORITIES = 0x3574;
    static constexpr uint32_t SHAPING = 0x1, FETCH_TIMER = 0x20, SR_LAUNCH = 0x100;
    static constexpr unsigned QUEUES = 8;
    static constexpr uint32_t credit_control(unsigned q) { return 0x3004 + 0x40 * q; }
    static constexpr uint32_t high_credit(unsigned q) { return 0x300C + 0x40 * q; }
    static constexpr uint32_t counter(unsigned q) { return 0x10014 + 0x100 * q; }
    static constexpr uint32_t head(unsigned q) { return (q < 4 ? 0x3800 + 0x100 * q : 0xE000 + 0x40 * q) + 0x10; }

    TxScheduler(Clock &clock, RingEngine &rings, Hooks hooks, Faults faults, std::vector<std::string> &log);
    ~TxScheduler();
    TxScheduler(const TxScheduler &) = delete;
    TxScheduler &operator=(const TxScheduler &) = delete;

    // Adds the shaping registers and counters, and watches TCTL and the heads (after the ring engine's install).
    void install(RegisterFile &regs);
    // A queue's tail moved (the ring engine's tx_kick) or transmission came on: the next frame goes when it may.
    void kick();
    static std::vector<FaultSwitch> fault_switches();
    static Faults faults_of(const FunctionConfig &function);
    uint64_t frames_sent() const { return sent_; }

private:
    struct Credit {
        double bits = 0;
        uint64_t at = 0;
    };
    void pump();
    void schedule(uint64_t at);
    bool idle_on_head(unsigned queue);
    uint64_t launch_at(uint32_t launch_time, uint64_t now) const;

    Clock &clock_;
    RingEngine &rings_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    RegisterFile *regs_ = nullptr;
    uint64_t event_ = 0, event_at_ = 0;
    uint64_t busy_until_ = 0;
    uint64_t writes_seen_[QUEUES] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    unsigned turn_ = 0;  // the queue whose turn it is without priorities
    Credit credit_[QUEUES];
    uint64_t sent_ = 0;
};

}  // namespace sim
