// The virtual clock of the simulated machine.
//
// Time only moves when something moves it: a busy-wait on clock reads, a driver delay, a test, or a device
// model. Events (the interval timer, callbacks of device models) fire synchronously while time moves past
// them, in time order and, at equal times, in the order they were scheduled.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <sys/time.h>

namespace sim {

class Clock {
public:
    static constexpr uint64_t START_NS = 1'000'000'000;  // the machine boots at 1 s
    static constexpr uint64_t FIRST_STEP_NS = 1'000;     // busy-wait step after one repeated read
    // Small enough that back-to-back waits stay close to their length (a 1 ms wait overshoots by at most
    // 64 us), large enough that a 90-second poll costs about a million reads.
    static constexpr uint64_t MAX_STEP_NS = 64'000;

    using EventId = uint64_t;

    uint64_t now_ns() const { return now_; }

    // A clock read through the seam: returns the time after the busy-wait step (see note_call()).
    uint64_t read();
    // Any seam call that is not a clock read: the next clock read does not move time.
    void note_call() {
        last_was_read_ = false;
        step_ = FIRST_STEP_NS;
    }

    // Moves time forward by `ns`, firing every event that falls due on the way (also those already due).
    void advance_ns(uint64_t ns);

    // Runs `callback` once the clock reaches `at_ns` (at the next movement of time when `at_ns` is not in
    // the future). The callback may read the clock and schedule or cancel events.
    EventId schedule_at(uint64_t at_ns, std::function<void()> callback);
    EventId schedule_in(uint64_t delay_ns, std::function<void()> callback) {
        return schedule_at(now_ + delay_ns, std::move(callback));
    }
    // Returns false when the event has fired already or is unknown.
    bool cancel(EventId id);

    // The real-time interval timer and the SIGALRM disposition of the process.
    int setitimer(int which, const struct itimerval *value, struct itimerval *old);
    sighandler_t signal_alarm(sighandler_t handler);

private:
    struct Key {
        uint64_t at;
        EventId id;
        bool operator<(const Key &other) const { return at != other.at ? at < other.at : id < other.id; }
    };

    void fire_alarm();

    uint64_t now_ = START_NS;
    uint64_t step_ = FIRST_STEP_NS;
    bool last_was_read_ = false;
    EventId next_id_ = 1;
    std::map<Key, std::function<void()>> events_;
    std::map<EventId, uint64_t> pending_;  // id -> due time, to cancel by id

    sighandler_t alarm_handler_ = SIG_DFL;
    EventId alarm_event_ = 0;  // 0: disarmed
    uint64_t alarm_due_ = 0;
    uint64_t alarm_interval_ns_ = 0;
};

}  // namespace sim
