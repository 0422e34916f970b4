// Time stamps, waits, the interval timer and the synchronous thread call on the virtual clock.
#include <gtest/gtest.h>

#include "simapi.h"
#include "vekcodes.h"
#include "vekos.h"

namespace unit_time_test {

namespace {

// Starts each test on the default machine with driverless mode off and no driver connection, since
// these settings are process-wide globals. Tests that need the driver call Connect themselves.
// Times are read from the simulator's clock, so they can be compared to the nanosecond.
class Time : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
    }
    void TearDown() override {
        // Stops a timer that a test left running, so that it can't fire into the next one. With
        // none active the id is 0, which is accepted.
        VekUnregisterTimerCallback(Global_TimerObjects.Active);
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
    }
    static void Connect() { ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS); }
    static UINT64 Elapsed(UINT64 since) { return sim::now_ns() - since; }
};

int g_calls = 0;
void CountCall(void *context) {
    ++g_calls;
    // The context is optional: tests that pass null rely on g_calls alone.
    if (context != nullptr) ++*static_cast<int *>(context);
}

TEST_F(Time, DriverWaitsAreExactAndMeasureTheRate) {
    Connect();
    UINT64 start = sim::now_ns();
    VekDelayMicroseconds(250);
    EXPECT_EQ(Elapsed(start), 250000u);
    start = sim::now_ns();
    VekDelayMilliseconds(3);
    EXPECT_EQ(Elapsed(start), 3000000u);
    start = sim::now_ns();
    // A wait of zero must return without moving the clock at all.
    VekDelayMilliseconds(0);
    EXPECT_EQ(Elapsed(start), 0u);
    EXPECT_EQ(VekGetTimeStampsPerMillisecond(), 1000000u);
    EXPECT_EQ(VekGetTimeStampsPerMicrosecond(), 1000u);
}

TEST_F(Time, DriverlessWaitsPollTheClockWithoutWrapping) {
    Global_XjDriverLessMode = TRUE;
    // The length of the request trace before the waits; if it is unchanged at the end, none of
    // them went to the driver.
    const size_t requests = sim::trace().size();
    EXPECT_EQ(VekGetTimeStampsPerMillisecond(), 1000000u);  // a nanosecond clock: no measurement
    UINT64 start = sim::now_ns();
    VekDelayMicroseconds(100);
    // Polling may run past the target, so the test allows a window instead of an exact time.
    EXPECT_GE(Elapsed(start), 100000u);
    EXPECT_LT(Elapsed(start), 300000u);
    start = sim::now_ns();
    // 5,000,000 microseconds are 5,000,000,000 ns. Cut to 32 bits that would be 705,032,704 ns,
    // and the wait would end far below the lower bound.
    VekDelayMicroseconds(5000000);  // more than 2^32 nanoseconds
    EXPECT_GE(Elapsed(start), 5000000000ull);
    EXPECT_LT(Elapsed(start), 7000000000ull);
    EXPECT_EQ(sim::trace().size(), requests);  // no driver request
}

TEST_F(Time, TimeStampsFollowTheClock) {
    const UINT64 first = VekGetTimeStamp();
    sim::advance_ns(42000);
    EXPECT_GE(VekGetTimeStamp() - first, 42000u);
}

TEST_F(Time, TimerPeriodsAndCalls) {
    // The period in milliseconds is split into whole seconds and a rest in microseconds: 1500
    // gives 1 and 500000, while 1000 gives 1 and 0.
    const struct {
        UINT32 period;
        INT64 seconds, microseconds;
    } cases[] = {{250, 0, 250000}, {1500, 1, 500000}, {1000, 1, 0}};
    for (const auto &c : cases) {
        int context_calls = 0;
        g_calls = 0;
        UINT32 period = c.period, id = 0;
        ASSERT_EQ(VekRegisterTimerCallback(CountCall, &period, &context_calls, &id), VEK_SUCCESS);
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(Global_TimerObjects.Timer.IntervalSeconds, c.seconds);
        EXPECT_EQ(Global_TimerObjects.Timer.IntervalMicroseconds, c.microseconds);
        // The first expiry equals the interval, so the first call comes after one full period and
        // not at once.
        EXPECT_EQ(Global_TimerObjects.Timer.ValueSeconds, c.seconds);
        EXPECT_EQ(Global_TimerObjects.Timer.ValueMicroseconds, c.microseconds);
        // Stops one nanosecond short of the period, so the next single step proves the exact
        // moment. The 64-bit factor is needed: three periods of 1500 ms are 4,500,000,000 ns, more
        // than 32 bits hold.
        sim::advance_ns(UINT64{c.period} * 1000000 - 1);
        EXPECT_EQ(g_calls, 0);
        sim::advance_ns(1);
        EXPECT_EQ(g_calls, 1);
        sim::advance_ns(UINT64{c.period} * 1000000 * 3);
        EXPECT_EQ(g_calls, 4);
        EXPECT_EQ(context_calls, 4);
        // Connected only now, which shows that registering and the calls so far work without the
        // driver.
        Connect();
        ASSERT_EQ(VekUnregisterTimerCallback(id), VEK_SUCCESS);
        sim::advance_ns(UINT64{c.period} * 1000000 * 5);
        EXPECT_EQ(g_calls, 4);
        Global_VekDeviceFileDescriptor = -1;
    }
}

TEST_F(Time, OneTimerAtATime) {
    UINT32 period = 250, id = 0, second_id = 0;
    EXPECT_EQ(VekRegisterTimerCallback(nullptr, &period, nullptr, &id), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekRegisterTimerCallback(CountCall, nullptr, nullptr, &id), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekRegisterTimerCallback(CountCall, &period, nullptr, nullptr), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekRegisterTimerCallback(CountCall, &period, nullptr, &id), VEK_SUCCESS);
    UINT32 other_period = 900;
    EXPECT_EQ(VekRegisterTimerCallback(CountCall, &other_period, nullptr, &second_id), VEK_TIMER_CALLBACK_FAILED);
    // The refused second registration must not touch the running timer: still 250000, not 900000.
    EXPECT_EQ(Global_TimerObjects.Timer.IntervalMicroseconds, 250000);
    // Id 2 is not the active timer, so the request fails and timer 1 goes on until TearDown stops
    // it.
    EXPECT_EQ(VekUnregisterTimerCallback(2), VEK_TIMER_CALLBACK_FAILED);
    EXPECT_EQ(Global_TimerObjects.Active, 1u);
}

TEST_F(Time, UnregisterWaitsForACallbackAlreadyDue) {
    Connect();
    UINT32 period = 250, id = 0;
    ASSERT_EQ(VekRegisterTimerCallback(CountCall, &period, nullptr, &id), VEK_SUCCESS);
    const UINT64 start = sim::now_ns();
    EXPECT_EQ(VekUnregisterTimerCallback(id), VEK_SUCCESS);
    // The 250 ms period plus 11 ms: when the unregister returns, a call due within that period has
    // had its time, so its context may then go away.
    EXPECT_EQ(Elapsed(start), 261000000u);
    EXPECT_EQ(Global_TimerObjects.Active, 0u);
    EXPECT_EQ(VekUnregisterTimerCallback(0), VEK_SUCCESS);  // no timer runs: id 0 is accepted
}

int g_thread_runs = 0;
// Adds instead of setting, so the 3 checked below means exactly one run. The sum can be read
// without a join because the body ends before VekCreateThread returns.
void ThreadBody(void *context) { g_thread_runs += *static_cast<int *>(context); }

TEST_F(Time, ThreadsRunToCompletionOnTheCaller) {
    // A missing body is accepted and still reports success.
    EXPECT_EQ(VekCreateThread(nullptr, nullptr, nullptr), VEK_SUCCESS);
    int increment = 3;
    EXPECT_EQ(VekCreateThread(ThreadBody, &increment, nullptr), VEK_SUCCESS);
    EXPECT_EQ(g_thread_runs, 3);
    EXPECT_FALSE(VekIsThreadRunning(0));
    EXPECT_EQ(VekTerminateThread(0), VEK_SUCCESS);
}

TEST_F(Time, SpinLocksAreMutexes) {
    // The lock is used in its required order, from initialising to freeing, and each call reports
    // success as 0.
    VEK_SPIN_LOCK lock;
    EXPECT_EQ(VekInitializeSpinLock(&lock), 0);
    EXPECT_EQ(VekAcquireSpinLock(&lock), 0);
    EXPECT_EQ(VekReleaseSpinLock(&lock), 0);
    EXPECT_EQ(VekFreeSpinLock(&lock), 0);
    EXPECT_GE(VekGetLogicalCpuCount(), 1u);
    EXPECT_TRUE(VekOsSupportsIoMode());
}

}  // namespace

}  // namespace unit_time_test
