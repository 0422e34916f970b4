/*
 * Models the settable hardware clocks and PTP packet stamps of network cards over the simulator's
 * clock. TimeSync serves the gigabit and 10 Gb kinds, TimeSync40 a card with its own register
 * places. Both keep a base pair, a system time and the simulator time at which it held, and work
 * out the present time from it when asked. Anything that changes the rate must therefore first
 * move the base up to now, so that the past keeps its old rate. `install` hooks the registers up
 * and must run before a frame can be stamped; the stamps then wait in registers until the guest
 * reads their high half.
 */
#include "timesync.h"

#include <cstdio>

#include "clock.h"
#include "device.h"

namespace sim {

namespace {

constexpr uint32_t STAMP_VALID = 0x1, STAMP_ENABLE = 0x10;  // as stamping() in the header
constexpr uint32_t AUX_TARGET0 = 0x1, AUX_STOP = 0x80000000;
// Corrections and steps are sign and magnitude, not two's complement: 0x80000001 means minus 1.
constexpr uint32_t SIGN = 0x80000000, MAGNITUDE = 0x7FFFFFFF;
constexpr uint32_t ETQF_ENABLE = 0x80000000, ETQF_1588 = 0x40000000;
constexpr unsigned RATE_SHIFT = 35;
constexpr size_t ETHERTYPE_OFFSET = 12, PTP_SEQUENCE_OFFSET = 14 + 30;
// The 10 Gb TIMINCA holds two fields: bits 23:0 are added to the time at each period's end, bits
// 31:24 are the period in ticks.
constexpr uint32_t INCREMENT = 0xFFFFFF;
constexpr unsigned PERIOD_SHIFT = 24;
constexpr uint32_t ADJUST_4TH = 0x3FFFFFFF;

std::string hex16(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Both lists fill Layout by position, so a new field needs its register at the same place in each.
// The last two are the register whose bit 31 holds the clock and the EtherType filter that marks
// PTP frames.
TimeSync::TimeSync(Clock &clock, std::vector<std::string> &log, Kind kind)
    : clock_(clock), log_(log), kind_(kind),
      layout_(kind == Kind::Gigabit
                  ? Layout{SYSTIML, SYSTIMH, TIMINCA, TIMADJL, TIMADJH, TXCTL, TXSTMPL, TXSTMPH, RXCTL, RXSTMPL,
                           RXSTMPH, RXSATRH, TSAUXC, ETQF0}
                  : Layout{X_SYSTIML, X_SYSTIMH, X_TIMINCA, X_TIMADJL, X_TIMADJH, X_TXCTL, X_TXSTMPL, X_TXSTMPH,
                           X_RXCTL, X_RXSTMPL, X_RXSTMPH, X_RXSATRH, X_TIMCTL, X_ETQF}) {
    base_ns_ = clock_.now_ns();
}

TimeSync::~TimeSync() {
    // The pending event's callback holds `this`, so it must not outlive the object.
    if (target_event_ != 0) clock_.cancel(target_event_);
}

// Derives the time from the base pair without changing anything. Before `install`, or while
// stopped or held, it is the base time itself, which is why the hold bit's handlers rebase when
// that bit changes.
uint64_t TimeSync::now() const {
    if (stopped || regs_ == nullptr || (regs_->peek(layout_.hold) & AUX_STOP)) return base_time_;
    const uint64_t elapsed = clock_.now_ns() - base_ns_;
    if (kind_ == Kind::TenGigabit) {
        const uint32_t inca = regs_->peek(X_TIMINCA);
        // A period of 0 counts as 1, which also keeps the division below from dividing by zero.
        // Only whole periods count, so the time moves in jumps of the increment.
        const uint64_t period = (inca >> PERIOD_SHIFT) == 0 ? 1 : inca >> PERIOD_SHIFT;
        return base_time_ + elapsed / (X_TICK_NS * period) * (inca & INCREMENT);
    }
    const uint32_t inca = regs_->peek(TIMINCA);
    // The magnitude is a fraction of 2^35 added to or taken from a rate of one per nanosecond.
    // With 34360, about one millionth, 1,000,000,000 ns give a correction of 1000. The product can
    // exceed 64 bits, hence the 128-bit type.
    const __int128 correction = static_cast<__int128>(elapsed) * (inca & MAGNITUDE) >> RATE_SHIFT;
    const __int128 time = static_cast<__int128>(base_time_) + elapsed + ((inca & SIGN) ? -correction : correction);
    return static_cast<uint64_t>(time);
}

void TimeSync::rebase() {
    // The time must be taken first: `now` still measures from the old `base_ns_`, and moving that
    // first would lose the elapsed stretch.
    base_time_ = now();
    base_ns_ = clock_.now_ns();
}

void TimeSync::set_time(uint64_t value) {
    base_time_ = value;
    base_ns_ = clock_.now_ns();
    // A jump changes how far off the target is, so the event is worked out again, after the base
    // is in place because the delay depends on `now`.
    schedule_target();
}

// Target time 0, armed and running, toggles the SDP level when the system time reaches it (and disarms).
void TimeSync::schedule_target() {
    // Drops the earlier event first, so at most one is pending and each caller may simply call
    // again after a change to time, rate, target or arming.
    if (target_event_ != 0) clock_.cancel(target_event_);
    target_event_ = 0;
    if (regs_ == nullptr || kind_ != Kind::Gigabit) return;
    const uint32_t aux = regs_->peek(TSAUXC);
    if (!(aux & AUX_TARGET0) || (aux & AUX_STOP)) return;
    const uint64_t target = static_cast<uint64_t>(regs_->peek(TRGTTIMH0)) << 32 | regs_->peek(TRGTTIML0);
    const uint64_t time = now();
    // A target already reached keeps delay 0 and still goes through the clock's event, not a
    // direct toggle here.
    uint64_t delay = 0;
    if (target > time) {
        const uint32_t inca = regs_->peek(TIMINCA);
        // System time gained per nanosecond, scaled by 2^35. The magnitude stays below 2^31, so
        // the rate is positive even with the largest negative correction and can divide.
        const __int128 rate = (static_cast<__int128>(1) << RATE_SHIFT) +
                              ((inca & SIGN) ? -static_cast<__int128>(inca & MAGNITUDE) : (inca & MAGNITUDE));
        // Rounds up, so that the time has reached the target when the event runs. With magnitude
        // 2^30 the rate is 33/32: a target 1000 ahead needs 969.7 ns, taken as 970, and `now` then
        // gives 970 + 30 = 1000, where 969 would give 999.
        delay = static_cast<uint64_t>(((static_cast<__int128>(target - time) << RATE_SHIFT) + rate - 1) / rate);
    }
    target_event_ = clock_.schedule_in(delay, [this, target] {
        // The event is spent, so its handle is forgotten before anything can try to cancel it.
        target_event_ = 0;
        regs_->poke(CTRL, regs_->peek(CTRL) ^ CTRL_SDP_LEVEL);
        regs_->clear_bits(TSAUXC, AUX_TARGET0);
        log_.push_back(std::string("sdp ") + ((regs_->peek(CTRL) & CTRL_SDP_LEVEL) ? "high" : "low") + " at " +
                       hex16(target));
    });
}

// Tells whether the frame's EtherType is the one the guest chose for stamping, in RXMTRL or in the
// EtherType filter. A null frame or one too short to hold a type does not match. Reads the
// registers, so `install` must have run.
bool TimeSync::ptp(const uint8_t *frame, size_t length) const {
    if (frame == nullptr || length < ETHERTYPE_OFFSET + 2) return false;
    const uint16_t type = static_cast<uint16_t>(frame[ETHERTYPE_OFFSET] << 8 | frame[ETHERTYPE_OFFSET + 1]);
    if (ptp_by_rxmtrl) {
        // The low 16 bits are compared with the type in host order, so frame bytes 88 F7 match
        // 0x88F7. A register left at 0 matches no frame.
        const uint16_t wanted = static_cast<uint16_t>(regs_->peek(RXMTRL));
        return wanted != 0 && type == wanted;
    }
    const uint32_t filter = regs_->peek(layout_.etqf);
    // Both the enable and the 1588 bit are needed besides the type: 0xC00088F7 matches type
    // 0x88F7, 0x800088F7 does not.
    return (filter & ETQF_ENABLE) && (filter & ETQF_1588) && type == (filter & 0xFFFF);
}

// Stamps a frame whose sender asked for it or whose type `ptp` recognises; a request is enough by
// itself, so the frame is then not looked at. The new stamp replaces whatever the registers held.
void TimeSync::latch_sent(const uint8_t *frame, size_t length, bool stamp_requested) {
    if (!stamp_requested && !ptp(frame, length)) return;
    const uint64_t stamp = now();
    regs_->poke(layout_.txstmpl, static_cast<uint32_t>(stamp));
    regs_->poke(layout_.txstmph, static_cast<uint32_t>(stamp >> 32));
    // The valid bit goes up last, once both halves are in place.
    regs_->set_bits(layout_.txctl, STAMP_VALID);
    log_.push_back("tx stamp " + hex16(stamp));
}

void TimeSync::latch_received(const uint8_t *frame, size_t length) {
    if (!ptp(frame, length)) return;
    const uint64_t stamp = now();
    regs_->poke(layout_.rxstmpl, static_cast<uint32_t>(stamp));
    regs_->poke(layout_.rxstmph, static_cast<uint32_t>(stamp >> 32));
    uint32_t sequence = 0;
    // The PTP header's sequence number lies 30 bytes in, behind the 14-byte Ethernet header, so
    // bytes 44 and 45 must exist. A shorter frame is still stamped, with sequence 0.
    if (length >= PTP_SEQUENCE_OFFSET + 2)
        sequence = static_cast<uint32_t>(frame[PTP_SEQUENCE_OFFSET] << 8 | frame[PTP_SEQUENCE_OFFSET + 1]);
    // The sequence belongs in the upper half: 0x1234 is stored as 0x12340000, for the guest to
    // pair the stamp with its packet.
    regs_->poke(layout_.rxsatrh, sequence << 16);
    regs_->set_bits(layout_.rxctl, STAMP_VALID);
    log_.push_back("rx stamp " + hex16(stamp) + " sequence " + std::to_string(sequence));
}

void TimeSync::install_stamps(RegisterFile &regs) {
    const uint32_t stamps[2][3] = {{layout_.txctl, layout_.txstmpl, layout_.txstmph},
                                   {layout_.rxctl, layout_.rxstmpl, layout_.rxstmph}};
    for (const auto &stamp : stamps) {
        const uint32_t control = stamp[0];
        // The guest can write the enable bit alone; the valid bit is raised by the latch methods
        // and dropped by reading the high half.
        regs.add({.offset = control, .name = "TSYNCCTL", .writable = STAMP_ENABLE});
        regs.add({.offset = stamp[1], .name = "STMPL"});
        // Reading the high half releases the stamp, so the low half is to be read first. The
        // callback keeps its own copy of `control`, since the table is gone when it runs.
        regs.add({.offset = stamp[2], .name = "STMPH", .on_read = [control](RegisterFile &file, uint32_t value) {
                      file.clear_bits(control, STAMP_VALID);
                      return value;
                  }});
    }
    regs.add({.offset = layout_.rxsatrh, .name = "RXSATRH"});
}

// The 10 Gb kind: reading the low half latches the high half, writing the high half sets the time; the increment
// and the hold bit change its course from the time as it stood.
void TimeSync::install_10g(RegisterFile &regs) {
    regs.add({.offset = X_SYSTIML, .name = "SYSTIML", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) -> uint32_t {
                  const uint64_t time = now();
                  // Keeps the high half of the same instant. If the time is 0x1FFFFFFFF at this
                  // read, a later SYSTIMH read gives 1, not the 2 it may have moved on to.
                  latched_high_ = time >> 32;
                  return static_cast<uint32_t>(time);
              }});
    regs.add({.offset = X_SYSTIMH, .name = "SYSTIMH", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return static_cast<uint32_t>(latched_high_); },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  // The high half commits the new time, so the low half has to be written before
                  // it.
                  set_time(static_cast<uint64_t>(after) << 32 | file.peek(X_SYSTIML));
              }});
    for (uint32_t offset : {X_TIMINCA, X_TIMCTL}) {
        regs.add({.offset = offset, .name = offset == X_TIMINCA ? "TIMINCA" : "TIMCTL", .writable = 0xFFFFFFFF,
                  .on_write = [this, offset](RegisterFile &file, uint32_t before, uint32_t after) {
                      // The handler runs with the new value already stored. The old one is put
                      // back while `rebase` reckons the time so far, so the old rate or hold state
                      // covers the past; a resumed clock thus goes on from where it stood, without
                      // the held stretch.
                      file.poke(offset, before);
                      rebase();
                      file.poke(offset, after);
                  }});
    }
    // Captures just `this` and is copied into both handlers, which run after this function has
    // returned.
    auto step = [this](bool negative, uint64_t amount) {
        const uint64_t time = now();
        set_time(negative ? time - amount : time + amount);
        log_.push_back(std::string("systim step ") + (negative ? "-" : "+") + std::to_string(amount));
    };
    regs.add({.offset = X_TIMADJL, .name = "TIMADJL", .writable = 0xFFFFFFFF,
              .on_write = [this, step](RegisterFile &, uint32_t, uint32_t after) {
                  // In this mode one write does the whole step: bit 31 is the sign, bits 29:0 the
                  // amount, so 0x800003E8 steps back 1000. The mode is looked up at each write, so
                  // it may be set after `install`.
                  if (adjust_in_low) step((after & SIGN) != 0, after & ADJUST_4TH);
              }});
    regs.add({.offset = X_TIMADJH, .name = "TIMADJH", .writable = 0xFFFFFFFF,
              .on_write = [this, step](RegisterFile &file, uint32_t, uint32_t after) {
                  if (!adjust_in_low)
                      step((after & SIGN) != 0, static_cast<uint64_t>(after & MAGNITUDE) << 32 | file.peek(X_TIMADJL));
              }});
    install_stamps(regs);
}

void TimeSync::install(RegisterFile &regs) {
    // The pointer is kept for stamping and for `now`, so the register file must outlive its use
    // here.
    regs_ = &regs;
    base_time_ = 0;
    base_ns_ = clock_.now_ns();
    if (kind_ == Kind::TenGigabit) {
        install_10g(regs);
        return;
    }
    regs.add({.offset = SYSTIMR, .name = "SYSTIMR", .on_read = [this](RegisterFile &, uint32_t) -> uint32_t {
                  // The read returns 0 but still latches the high half; a following SYSTIML read
                  // latches it anew.
                  latched_high_ = now() >> 32;
                  return 0;
              }});
    regs.add({.offset = SYSTIML, .name = "SYSTIML", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) -> uint32_t {
                  const uint64_t time = now();
                  latched_high_ = time >> 32;
                  return static_cast<uint32_t>(time);
              }});
    regs.add({.offset = SYSTIMH, .name = "SYSTIMH", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return static_cast<uint32_t>(latched_high_); },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  set_time(static_cast<uint64_t>(after) << 32 | file.peek(SYSTIML));
              }});
    regs.add({.offset = TIMINCA, .name = "TIMINCA", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  // The time so far ran at the old rate.
                  file.poke(TIMINCA, before);
                  rebase();
                  file.poke(TIMINCA, after);
                  // The target's delay was reckoned at the old rate, so it is redone once the new
                  // one is stored.
                  schedule_target();
              }});
    regs.add({.offset = TIMADJL, .name = "TIMADJL", .writable = 0xFFFFFFFF});
    regs.add({.offset = TIMADJH, .name = "TIMADJH", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  // Writing TIMADJH triggers the step, with the low half taken from TIMADJL as it
                  // stands, so that one goes first. `set_time` also reschedules the target, and a
                  // step past it makes it due at once.
                  const uint64_t step = static_cast<uint64_t>(after & MAGNITUDE) << 32 | file.peek(TIMADJL);
                  const uint64_t time = now();
                  set_time((after & SIGN) ? time - step : time + step);
                  log_.push_back(std::string("systim step ") + ((after & SIGN) ? "-" : "+") + std::to_string(step));
              }});
    install_stamps(regs);
    // Needs no handler: `ptp` reads it afresh for each frame, as it does ETQF0 below.
    regs.add({.offset = RXMTRL, .name = "RXMTRL", .writable = 0xFFFFFFFF});
    regs.add({.offset = TSAUXC, .name = "TSAUXC", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  if ((before ^ after) & AUX_STOP) {
                      // Freeze or resume from the time as it stood.
                      file.poke(TSAUXC, before);
                      rebase();
                      file.poke(TSAUXC, after);
                  }
                  // Runs on every write, since arming, disarming, stopping and resuming all change
                  // whether an event should be pending.
                  schedule_target();
              }});
    for (uint32_t offset : {TRGTTIML0, TRGTTIMH0}) {
        // Either half reschedules at once. With the target already armed, a half-written value can
        // lie in the past and come due immediately, so both halves are best written before arming.
        regs.add({.offset = offset, .name = "TRGTTIM", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t) { schedule_target(); }});
    }
    regs.add({.offset = TSSDP, .name = "TSSDP", .writable = 0xFFFFFFFF});
    regs.add({.offset = ETQF0, .name = "ETQF0", .writable = 0xFFFFFFFF});
    regs.add({.offset = TSYNCRXCFG, .name = "TSYNCRXCFG", .writable = 0xFFFFFFFF});
}

TimeSync40::TimeSync40(Clock &clock) : clock_(clock) { base_ns_ = clock_.now_ns(); }

uint64_t TimeSync40::now() const {
    const unsigned __int128 elapsed = clock_.now_ns() - base_ns_;
    // The rate is the ratio of the increment to its nominal value: at one and a half times
    // nominal, 1000 ns count as 1500, and an increment of 0 freezes the time. The 128-bit product
    // keeps long spans from overflowing.
    return base_time_ + static_cast<uint64_t>(elapsed * increment_ / NOMINAL_INCREMENT);
}

void TimeSync40::rebase() {
    base_time_ = now();
    base_ns_ = clock_.now_ns();
}

void TimeSync40::install(RegisterFile &regs) {
    regs.add({.offset = TIME_LOW, .name = "PRTTSYN_TIME_L", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) {
                  const uint64_t time = now();
                  latched_high_ = static_cast<uint32_t>(time >> 32);
                  return static_cast<uint32_t>(time);
              },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { written_low_ = after; }});
    regs.add({.offset = TIME_HIGH, .name = "PRTTSYN_TIME_H", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return latched_high_; },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  base_time_ = static_cast<uint64_t>(after) << 32 | written_low_;
                  base_ns_ = clock_.now_ns();
              }});
    regs.add({.offset = INC_LOW, .name = "PRTTSYN_INC_L", .reset = static_cast<uint32_t>(NOMINAL_INCREMENT),
              .writable = 0xFFFFFFFF, .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  // Rebases before the increment changes, so the new rate applies from now on.
                  // Each half takes effect by itself: between the two writes the clock runs on one
                  // new and one old half.
                  rebase();
                  increment_ = (increment_ & ~0xFFFFFFFFull) | after;
              }});
    regs.add({.offset = INC_HIGH, .name = "PRTTSYN_INC_H", .reset = static_cast<uint32_t>(NOMINAL_INCREMENT >> 32),
              .writable = 0x3F, .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  rebase();
                  increment_ = (increment_ & 0xFFFFFFFFull) | static_cast<uint64_t>(after & 0x3F) << 32;
              }});
    regs.add({.offset = ADJUST, .name = "PRTTSYN_ADJ", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  rebase();
                  // Sign in bit 31 and amount below it: 0x80000064 sets the time back by 100.
                  const uint64_t step = after & 0x7FFFFFFF;
                  base_time_ = (after & 0x80000000) != 0 ? base_time_ - step : base_time_ + step;
              }});
    regs_ = &regs;
    for (const uint32_t offset : {TX_STATUS, TX_LOW, RX_STATUS}) regs.add({.offset = offset, .name = "PRTTSYN_STAMP"});
    regs.add({.offset = TX_HIGH, .name = "PRTTSYN_TXTIME_H", .on_read = [](RegisterFile &file, uint32_t value) {
                  // Reading the high half frees the transmit stamp, letting `stamp_transmit` store
                  // the next.
                  file.clear_bits(TX_STATUS, 0x10);
                  return value;
              }});
    // Four receive slots, 32 bytes apart, each with its own bit in RX_STATUS: slot 2 lies at
    // RX_LOW + 64 and RX_HIGH + 64 and has bit 0x4. Reading a slot's high half frees that slot
    // alone.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        regs.add({.offset = RX_LOW + 32 * slot, .name = "PRTTSYN_RXTIME_L"});
        regs.add({.offset = RX_HIGH + 32 * slot, .name = "PRTTSYN_RXTIME_H", .on_read = [slot](RegisterFile &file, uint32_t value) {
                      file.clear_bits(RX_STATUS, 1u << slot);
                      return value;
                  }});
    }
}

// Keeps an unread stamp rather than replacing it: until the guest has read TX_HIGH the call stores
// nothing and returns false, as it does before `install`.
bool TimeSync40::stamp_transmit() {
    if (regs_ == nullptr || (regs_->peek(TX_STATUS) & 0x10) != 0) return false;
    const uint64_t time = now();
    regs_->poke(TX_LOW, static_cast<uint32_t>(time));
    regs_->poke(TX_HIGH, static_cast<uint32_t>(time >> 32));
    regs_->set_bits(TX_STATUS, 0x10);
    return true;
}

// Stores the time in the lowest free slot: with slots 0 and 2 taken (status 0x5) it uses slot 1.
// With all four unread it returns false and the stamp is dropped.
bool TimeSync40::stamp_receive() {
    if (regs_ == nullptr) return false;
    for (uint32_t slot = 0; slot < 4; ++slot) {
        if ((regs_->peek(RX_STATUS) >> slot) & 1) continue;
        const uint64_t time = now();
        regs_->poke(RX_LOW + 32 * slot, static_cast<uint32_t>(time));
        regs_->poke(RX_HIGH + 32 * slot, static_cast<uint32_t>(time >> 32));
        regs_->set_bits(RX_STATUS, 1u << slot);
        return true;
    }
    return false;
}

}  // namespace sim
