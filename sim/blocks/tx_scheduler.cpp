/*
 * Decides when each transmit queue's next frame leaves and hands it to the ring engine. Tail
 * moves, writes to three shaping registers and the rise of the TCTL enable call kick(), which
 * sends at once without shaping and otherwise books a clock event. That event runs pump(), which
 * picks at most one frame, charges its line time and credit, and books the next event for when the
 * line falls free. Polling a queue head can also move the clock towards that event. Install after
 * the ring engine, whose registers are wrapped here.
 */
#include "tx_scheduler.h"

#include <algorithm>

#include "clock.h"
#include "device.h"
#include "ring_engine.h"
#include "spi_eeprom.h"  // fault_bool

namespace sim {

namespace {
constexpr uint32_t SR_MODE = 0x80000000u, SLOPE = 0xFFFF;
constexpr double LINE_RATE_SLOPE = 0xEE6A;
constexpr uint64_t OVERHEAD_BYTES = 4 + 20;  // FCS, preamble and inter-frame gap
constexpr uint64_t SECOND_NS = 1'000'000'000, LAUNCH_UNIT_NS = 32;
constexpr uint64_t IDLE_STEP_NS = 64'000;
constexpr unsigned MAX_FRAMES_A_KICK = 65536;
}  // namespace

TxScheduler::TxScheduler(Clock &clock, RingEngine &rings, Hooks hooks, Faults faults, std::vector<std::string> &log)
    : clock_(clock), rings_(rings), hooks_(std::move(hooks)), faults_(faults), log_(log) {}

TxScheduler::~TxScheduler() {
    // The booked event's callback captures this object, so it must not outlive it.
    if (event_ != 0) clock_.cancel(event_);
}

std::vector<FaultSwitch> TxScheduler::fault_switches() {
    return {{"shaper_ignores_idle_slope", FaultSwitch::Kind::Bool},
            {"shaper_ignores_priority", FaultSwitch::Kind::Bool},
            {"fetch_timer_ignored", FaultSwitch::Kind::Bool}};
}

// The values fill Faults by position, so their order must match its fields: idle slope, priority,
// fetch timer.
TxScheduler::Faults TxScheduler::faults_of(const FunctionConfig &function) {
    return {fault_bool(function, "shaper_ignores_idle_slope"), fault_bool(function, "shaper_ignores_priority"),
            fault_bool(function, "fetch_timer_ignored")};
}

void TxScheduler::install(RegisterFile &regs) {
    regs_ = &regs;
    for (uint32_t offset : {MAX_PACKET, CONTROL, PRIORITIES})
        regs.add({.offset = offset, .name = "SHAPING", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t) { kick(); }});
    for (unsigned q = 0; q < QUEUES; ++q) {
        regs.add({.offset = credit_control(q), .name = "CREDIT_CONTROL", .writable = 0xFFFFFFFF});
        regs.add({.offset = high_credit(q), .name = "HIGH_CREDIT", .writable = 0xFFFFFFFF});
        regs.add({.offset = counter(q), .name = "TX_QUEUE_COUNTER", .writable = 0xFFFFFFFF});
        // find() yields the head register only once the ring engine has added it; otherwise the
        // polling help is not hooked in for that queue.
        if (Register *tdh = regs.find(head(q))) {
            auto stored = tdh->on_read;
            const uint32_t offset = head(q);
            tdh->on_read = [this, stored, offset, q](RegisterFile &file, uint32_t value) {
                // Advancing the clock may have sent frames and moved the head, so the value
                // fetched before is stale and is read again. The handler found at install then
                // gets the fresh value.
                if (idle_on_head(q)) value = file.peek(offset);
                return stored ? stored(file, value) : value;
            };
        }
    }
    if (Register *tctl = regs.find(TCTL)) {
        auto stored = tctl->on_write;
        tctl->on_write = [this, stored](RegisterFile &file, uint32_t before, uint32_t after) {
            if (stored) stored(file, before, after);
            // Only the rise of the enable bit kicks, and after the earlier handler, since kick()
            // asks the engine whether transmission is on.
            if (!(before & TCTL_EN) && (after & TCTL_EN)) kick();
        };
    }
}

void TxScheduler::kick() {
    if (regs_ == nullptr || !rings_.transmit_on()) return;
    if (!(regs_->peek(CONTROL) & SHAPING)) {
        // Without shaping the frames go at once, queue by queue, as on the other gigabit cards.
        // (At most a ring's worth a queue: a frame the engine cannot send now stays for the next kick.)
        for (unsigned q = 0; q < QUEUES; ++q) {
            for (unsigned n = 0; n < MAX_FRAMES_A_KICK && rings_.next_frame(q); ++n) {
                regs_->poke(counter(q), regs_->peek(counter(q)) + 1);
                ++sent_;
                rings_.send_frames(q, 1);
            }
        }
        return;
    }
    // While a frame is still on the line the pump waits for its end, whoever kicks.
    schedule(std::max(clock_.now_ns(), busy_until_));
}

void TxScheduler::schedule(uint64_t at) {
    if (event_ != 0) {
        // One event is held at a time and the earliest wins. A later request can be dropped
        // because pump() works out the next instant afresh when it runs.
        if (event_at_ <= at) return;
        clock_.cancel(event_);
    }
    event_at_ = at;
    event_ = clock_.schedule_at(at, [this] {
        // Cleared before pump(), which would otherwise take the event now running for one still
        // booked.
        event_ = 0;
        pump();
    });
}

// The instant the time-sync clock shows the launch time next, within half a second either way (late: now).
uint64_t TxScheduler::launch_at(uint32_t launch_time, uint64_t now) const {
    const uint64_t within = hooks_.system_time() % SECOND_NS;
    const uint64_t target = (uint64_t{launch_time} * LAUNCH_UNIT_NS) % SECOND_NS;
    // Adding a second before the modulo keeps the difference positive across the wrap. With the
    // clock 1,000 ns before the second's end and launch time 100 (3,200 ns), the frame is 4,200 ns
    // ahead.
    const uint64_t ahead = (target + SECOND_NS - within) % SECOND_NS;
    return ahead == 0 || ahead > SECOND_NS / 2 ? now : now + ahead;
}

void TxScheduler::pump() {
    if (!rings_.transmit_on()) return;
    const uint64_t now = clock_.now_ns();
    if (now < busy_until_) return schedule(busy_until_);
    const unsigned mbps = hooks_.line_rate_mbps ? hooks_.line_rate_mbps() : 0;
    const double bits_per_ns = (mbps == 0 ? 1000 : mbps) / 1000.0;
    const uint32_t control = regs_->peek(CONTROL);
    const bool shaping = (control & SHAPING) != 0;
    int chosen = -1;
    uint32_t chosen_priority = 0;
    uint64_t earliest = UINT64_MAX;
    size_t chosen_bytes = 0;
    for (unsigned step = 0; step < QUEUES; ++step) {
        // With priorities the scan runs from queue 0 up. Without them it starts at turn_, so turn_
        // 3 tries 3 to 7 and then 0 to 2, and the first queue able to send wins.
        const unsigned q = (shaping && !faults_.ignore_priority) ? step : (turn_ + step) % QUEUES;
        const std::optional<RingEngine::Pending> pending = rings_.next_frame(q);
        Credit &credit = credit_[q];
        const uint32_t credit_word = regs_->peek(credit_control(q));
        const bool on_credit = shaping && (control & SR_LAUNCH) && q < 2 && (credit_word & SR_MODE) &&
                               !faults_.ignore_idle_slope;
        const double idle = bits_per_ns * (credit_word & SLOPE) / LINE_RATE_SLOPE;
        if (!pending) {
            // An empty queue forfeits saved credit but keeps a debt.
            if (credit.bits > 0) credit.bits = 0;
            credit.at = now;
            continue;
        }
        uint64_t eligible = now;
        if (shaping) {
            if (((regs_->peek(BUFFER_SHARES) >> (6 * q)) & 0x3F) == 0 && q < 5) continue;
            if ((control & FETCH_TIMER) && pending->launch && !faults_.ignore_fetch_timer)
                eligible = launch_at(pending->launch_time, now);
            if (on_credit) {
                const double high = 8.0 * (regs_->peek(high_credit(q)) & 0xFFFF);
                // Credit is in bits while the register holds bytes, hence the factor 8. It grows
                // by the idle slope for the time since credit.at: at 1000 Mb/s a slope of 0x7735
                // is half of 0xEE6A, so 0.5 bit per ns.
                credit.bits = std::min(high, credit.bits + idle * static_cast<double>(now - credit.at));
                credit.at = now;
                if (credit.bits < 0) {
                    // A debt cannot shrink at slope 0, so the queue books no wake-up and waits for
                    // another pump.
                    if (idle <= 0) continue;
                    // The cast rounds down, so one ns is added to make sure the debt is gone on
                    // waking.
                    eligible = std::max(eligible, now + static_cast<uint64_t>(-credit.bits / idle) + 1);
                }
            }
        }
        if (eligible > now) {
            // A held queue does not block the others; it only offers a wake-up time, used if no
            // queue can send now.
            earliest = std::min(earliest, eligible);
            continue;
        }
        const uint32_t priority = shaping && !faults_.ignore_priority ? (regs_->peek(PRIORITIES) >> (2 * q)) & 0x3 : 0;
        // The strict comparison leaves a tie with the queue scanned first.
        if (chosen < 0 || priority > chosen_priority) {
            chosen = static_cast<int>(q);
            chosen_priority = priority;
            chosen_bytes = pending->bytes;
        }
    }
    if (chosen < 0) {
        if (earliest != UINT64_MAX) schedule(earliest);
        return;
    }
    const unsigned q = static_cast<unsigned>(chosen);
    // A 1514-byte frame takes (1514 + 24) x 8 = 12,304 ns at 1000 Mb/s and ten times that at 100
    // Mb/s.
    const uint64_t duration =
        static_cast<uint64_t>(static_cast<double>((chosen_bytes + OVERHEAD_BYTES) * 8) / bits_per_ns);
    Credit &credit = credit_[q];
    const uint32_t credit_word = regs_->peek(credit_control(q));
    if (shaping && (control & SR_LAUNCH) && q < 2 && (credit_word & SR_MODE) && !faults_.ignore_idle_slope) {
        const double idle = bits_per_ns * (credit_word & SLOPE) / LINE_RATE_SLOPE;
        // The whole charge is made up front. At half the line rate that frame costs 6,152 bits,
        // which take another 12,304 ns to earn back. credit.at moves to the frame's end so that
        // its sending time is not credited twice.
        credit.bits += (idle - bits_per_ns) * static_cast<double>(duration);
        credit.at = now + duration;
    }
    // Set before the engine sends, so a kick raised meanwhile queues behind this frame.
    busy_until_ = now + duration;
    turn_ = (q + 1) % QUEUES;
    regs_->poke(counter(q), regs_->peek(counter(q)) + 1);
    ++sent_;
    rings_.send_frames(q, 1);
    schedule(busy_until_);
}

bool TxScheduler::idle_on_head(unsigned queue) {
    const uint64_t writes = hooks_.writes ? hooks_.writes() : 0;
    // The count is kept per queue and starts at all ones, so the first look at a head never counts
    // as idle.
    const bool quiet = writes == writes_seen_[queue];
    writes_seen_[queue] = writes;
    if (!quiet || event_ == 0) return false;
    const uint64_t now = clock_.now_ns();
    // With a departure 123,040 ns away, one idle look advances 64,000 ns and the next the
    // remaining 59,040.
    clock_.advance_ns(event_at_ > now ? std::min(event_at_ - now, IDLE_STEP_NS) : 0);
    return true;
}

}  // namespace sim
