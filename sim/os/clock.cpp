/*
 * Keeps simulated time in nanoseconds and runs scheduled callbacks as that time passes. events_
 * orders the callbacks by due time, and pending_ maps each id to its due time so that an event can
 * be cancelled. The interval timer is one such event, which re-arms itself and calls the stored
 * SIGALRM handler.
 */
#include "clock.h"

#include <algorithm>
#include <cerrno>

namespace sim {

namespace {

uint64_t to_ns(const timeval &value) {
    return static_cast<uint64_t>(value.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(value.tv_usec) * 1'000;
}

// With 1 ns left the result is 1 µs, so a running timer does not read as zero, which would mean
// disarmed.
timeval to_timeval(uint64_t ns) {
    // Like Linux, a remaining time is rounded up to whole microseconds.
    uint64_t us = (ns + 999) / 1'000;
    timeval value{};
    value.tv_sec = static_cast<time_t>(us / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return value;
}

bool valid(const timeval &value) { return value.tv_sec >= 0 && value.tv_usec >= 0 && value.tv_usec < 1'000'000; }

}  // namespace

// Back-to-back reads move time by a step that doubles up to MAX_STEP_NS, so a loop that merely
// polls the clock still reaches its deadline. Callbacks that fall due run before the value is
// returned.
uint64_t Clock::read() {
    if (last_was_read_) {
        uint64_t step = step_;
        step_ = std::min(step_ * 2, MAX_STEP_NS);
        advance_ns(step);
    }
    last_was_read_ = true;
    return now_;
}

void Clock::advance_ns(uint64_t ns) {
    const uint64_t target = now_ + ns;
    while (!events_.empty() && events_.begin()->first.at <= target) {
        auto first = events_.begin();
        // The callback sees its own due time as now; max keeps an event scheduled in the past from
        // turning time back.
        now_ = std::max(now_, first->first.at);
        std::function<void()> callback = std::move(first->second);
        // The event leaves both maps before its callback runs, since the callback may schedule,
        // cancel or advance time itself.
        pending_.erase(first->first.id);
        events_.erase(first);
        callback();
    }
    now_ = std::max(now_, target);
}

Clock::EventId Clock::schedule_at(uint64_t at_ns, std::function<void()> callback) {
    EventId id = next_id_++;
    events_.emplace(Key{at_ns, id}, std::move(callback));
    pending_.emplace(id, at_ns);
    return id;
}

// Returns false for an event that has already run or been cancelled.
bool Clock::cancel(EventId id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    events_.erase(Key{found->second, id});
    pending_.erase(found);
    return true;
}

int Clock::setitimer(int which, const struct itimerval *value, struct itimerval *old) {
    if (which != ITIMER_REAL) {
        errno = EINVAL;
        return -1;
    }
    itimerval disarm{};
    const itimerval &wanted = value != nullptr ? *value : disarm;
    // Checked before anything is changed, so a refused call leaves the running timer as it was.
    if (!valid(wanted.it_value) || !valid(wanted.it_interval)) {
        errno = EINVAL;
        return -1;
    }
    if (old != nullptr) {
        *old = itimerval{};
        if (alarm_event_ != 0) {
            old->it_value = to_timeval(alarm_due_ - now_);
            old->it_interval = to_timeval(alarm_interval_ns_);
        }
    }
    if (alarm_event_ != 0) cancel(alarm_event_);
    alarm_event_ = 0;
    alarm_interval_ns_ = to_ns(wanted.it_interval);
    uint64_t delay = to_ns(wanted.it_value);
    if (delay != 0) {
        alarm_due_ = now_ + delay;
        alarm_event_ = schedule_at(alarm_due_, [this] { fire_alarm(); });
    }
    return 0;
}

void Clock::fire_alarm() {
    alarm_event_ = 0;
    if (alarm_interval_ns_ != 0) {
        // Counted from the previous due time, not from now, so periods do not drift. Re-arming
        // before the handler runs lets a handler's own setitimer call replace this event.
        alarm_due_ += alarm_interval_ns_;
        alarm_event_ = schedule_at(alarm_due_, [this] { fire_alarm(); });
    }
    sighandler_t handler = alarm_handler_;
    if (handler == SIG_IGN) return;
    if (handler == SIG_DFL) {
        // What the real signal does to a process that did not catch it.
        ::signal(SIGALRM, SIG_DFL);
        ::raise(SIGALRM);
        // raise can return, for instance while SIGALRM is blocked, and SIG_DFL is not a function
        // to call.
        return;
    }
    handler(SIGALRM);
}

sighandler_t Clock::signal_alarm(sighandler_t handler) {
    sighandler_t previous = alarm_handler_;
    alarm_handler_ = handler;
    return previous;
}

}  // namespace sim
