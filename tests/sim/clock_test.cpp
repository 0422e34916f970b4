// The virtual clock: busy-wait stepping, the interval timer and scheduled events.
#include <algorithm>
#include <csignal>

#include "platform.h"
#include "simtest.h"
#include "veksys.h"

namespace sim_clock_test {

namespace {

using simtest::SimTest;

// Checks how virtual time moves: through reads of the clock, through explicit advances, and
// through the timers and events that come due on the way. Repeated reads add a growing step, so a
// polling loop reaches its deadline in a countable number of reads. Signal handlers are plain
// functions and cannot capture, so they report through the globals alarms and expired, which each
// test using them clears first.
uint64_t read_clock(clockid_t clock = CLOCK_MONOTONIC) {
    struct timespec now {};
    EXPECT_EQ(veksys::clock_gettime(clock, &now), 0);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

TEST_F(SimTest, RepeatedClockReadsStepDoublingAndAnyOtherCallResetsTheStep) {
    // The first read adds nothing; the following ones add 1, 2 and 4 us. After getuid() the series
    // starts over, again with a read that adds nothing.
    EXPECT_EQ(read_clock(), 1'000'000'000u);
    EXPECT_EQ(read_clock(CLOCK_REALTIME), 1'000'001'000u);
    EXPECT_EQ(read_clock(), 1'000'003'000u);
    EXPECT_EQ(read_clock(), 1'000'007'000u);
    veksys::getuid();
    EXPECT_EQ(read_clock(), 1'000'007'000u);
    EXPECT_EQ(read_clock(), 1'000'008'000u);

    // The step stops growing at 64 microseconds.
    uint64_t previous = read_clock();
    std::vector<uint64_t> steps;
    for (int i = 0; i < 40; ++i) {
        uint64_t now = read_clock();
        steps.push_back(now - previous);
        previous = now;
    }
    // The three reads since getuid() added 0, 1 and 2 us, so the loop starts with 4 us and then
    // sees 8, 16, 32 and 64.
    EXPECT_EQ(steps.front(), 4'000u);
    EXPECT_EQ(*std::max_element(steps.begin(), steps.end()), sim::Clock::MAX_STEP_NS);
    EXPECT_EQ(steps.back(), 64'000u);
}

TEST_F(SimTest, BusyWaitForADeadlineEndsCloseToIt) {
    const uint64_t start = read_clock();
    int reads = 0;
    uint64_t now = start;
    while (now < start + 1'000'000'000) {
        now = read_clock();
        ++reads;
    }
    // 1 + 2 + ... + 32 microseconds, then steps of 64 microseconds up to one second.
    EXPECT_EQ(reads, 6 + 15625);  // 63 + 15625 * 64 >= 1,000,000 microseconds
    EXPECT_GE(now - start, 1'000'000'000u);
    EXPECT_LT(now - start, 1'000'000'000u + 64'000);
}

std::vector<uint64_t> alarms;
void on_alarm(int number) {
    EXPECT_EQ(number, SIGALRM);
    alarms.push_back(sim::now_ns());
}

// Splits microseconds into seconds and a remainder, as tv_usec must stay below one million:
// 1,500,000 becomes 1 s and 500,000 us.
itimerval timer(long value_us, long interval_us) {
    itimerval setting{};
    setting.it_value.tv_sec = value_us / 1'000'000;
    setting.it_value.tv_usec = value_us % 1'000'000;
    setting.it_interval.tv_sec = interval_us / 1'000'000;
    setting.it_interval.tv_usec = interval_us % 1'000'000;
    return setting;
}

TEST_F(SimTest, IntervalTimerCallsTheStoredHandlerAtEachExpiryUntilDisarmed) {
    alarms.clear();
    struct sigaction real_before {};
    sigaction(SIGALRM, nullptr, &real_before);
    EXPECT_EQ(veksys::signal(SIGALRM, on_alarm), SIG_DFL);
    EXPECT_EQ(veksys::signal(SIGALRM, on_alarm), on_alarm);
    struct sigaction real_after {};
    sigaction(SIGALRM, nullptr, &real_after);
    // The handler is kept inside the simulation; the test process's own SIGALRM action must not
    // change.
    EXPECT_EQ(real_after.sa_handler, real_before.sa_handler);

    const uint64_t t0 = sim::now_ns();
    itimerval setting = timer(10'000, 5'000);
    ASSERT_EQ(veksys::setitimer(ITIMER_REAL, &setting, nullptr), 0);
    sim::advance_ns(9'999'999);
    EXPECT_TRUE(alarms.empty());
    sim::advance_ns(1);
    // One advance from 10 to 22 ms passes two expiries. Each handler call sees the clock at its
    // own expiry, 15 and 20 ms, not at the end of the advance.
    sim::advance_ns(12'000'000);
    EXPECT_EQ(alarms, (std::vector<uint64_t>{t0 + 10'000'000, t0 + 15'000'000, t0 + 20'000'000}));

    itimerval old{};
    itimerval off = timer(0, 0);
    ASSERT_EQ(veksys::setitimer(ITIMER_REAL, &off, &old), 0);
    EXPECT_EQ(old.it_value.tv_usec, 3'000);  // next expiry at 25 ms, now 22 ms
    EXPECT_EQ(old.it_interval.tv_usec, 5'000);
    sim::advance_ns(100'000'000);
    EXPECT_EQ(alarms.size(), 3u);

    itimerval once = timer(1'000, 0);
    ASSERT_EQ(veksys::setitimer(ITIMER_REAL, &once, nullptr), 0);
    sim::advance_ns(50'000'000);
    EXPECT_EQ(alarms.size(), 4u);
    ASSERT_EQ(veksys::setitimer(ITIMER_REAL, &off, &old), 0);
    // A one-shot timer that has fired reads back as disarmed, with no time left.
    EXPECT_EQ(old.it_value.tv_sec, 0);
    EXPECT_EQ(old.it_value.tv_usec, 0);

    EXPECT_EQ(veksys::setitimer(ITIMER_VIRTUAL, &once, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

volatile sig_atomic_t expired = 0;
void on_deadline(int) { expired = 1; }

TEST_F(SimTest, TimerFiresWhileTheProgramPollsTheClock) {
    expired = 0;
    veksys::signal(SIGALRM, on_deadline);
    itimerval setting = timer(250'000, 0);
    veksys::setitimer(ITIMER_REAL, &setting, nullptr);
    const uint64_t start = read_clock();
    int reads = 0;
    // The limit on reads ends the loop should the timer fail to fire.
    while (!expired && reads < 10000) {
        read_clock();
        ++reads;
    }
    EXPECT_TRUE(expired);
    // With 3905 full steps the sum is 249,983 us, still too early; one more gives 250,047.
    EXPECT_EQ(reads, 6 + 3906);  // 63 + 3906 * 64 microseconds is the first sum past 250 ms
    EXPECT_GE(sim::now_ns() - start, 250'000'000u);
}

TEST_F(SimTest, ScheduledEventsFireInTimeThenSchedulingOrderAndCanBeCancelled) {
    sim::Clock &clock = sim::platform().clock;
    std::vector<std::string> fired;
    const uint64_t t0 = clock.now_ns();
    clock.schedule_in(5'000, [&] { fired.push_back("b@" + std::to_string(clock.now_ns() - t0)); });
    clock.schedule_in(1'000, [&] {
        fired.push_back("a@" + std::to_string(clock.now_ns() - t0));
        // Scheduled from inside a running event with no delay, it still fires within the same
        // advance and at the same virtual time.
        clock.schedule_in(0, [&] { fired.push_back("a2@" + std::to_string(clock.now_ns() - t0)); });
    });
    clock.schedule_in(5'000, [&] { fired.push_back("c@" + std::to_string(clock.now_ns() - t0)); });
    sim::Clock::EventId dropped = clock.schedule_in(2'000, [&] { fired.push_back("dropped"); });
    EXPECT_TRUE(clock.cancel(dropped));
    EXPECT_FALSE(clock.cancel(dropped));
    // A time already past fires at the present time, so the clock does not run backwards.
    clock.schedule_at(t0 - 1, [&] { fired.push_back("late@" + std::to_string(clock.now_ns() - t0)); });

    sim::advance_ns(10'000);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@0", "a@1000", "a2@1000", "b@5000", "c@5000"}));
    // The advance runs its full length, although the last event fired at 5,000 ns.
    EXPECT_EQ(clock.now_ns(), t0 + 10'000);
}

}  // namespace

}  // namespace sim_clock_test
