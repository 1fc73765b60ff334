/*
 * Checks threads::Alarm. It runs its callback once its deadline, given in seconds, has passed, and
 * it repeats at the given interval while the callback returns true. If it is destroyed or reset
 * before the deadline, it stops at once without running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/threads/alarm.hpp"

namespace threads = plimso::core::threads;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Alarm, RunsAtTheDeadlineAndAgainWhileAsked) {
    std::atomic<int> runs{0};
    std::atomic<Clock::duration> first{};
    const auto start = Clock::now();
    {
        threads::Alarm alarm(0.05, [&] {
            // runs++ returns the old count, so only the first call records its delay. The third
            // call leaves runs at 3 and returns false, which ends the repeats.
            if (runs++ == 0) first = Clock::now() - start;
            return runs < 3;
        }, 5ms);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(runs, 3);
    EXPECT_GE(first.load(), 50ms);
    EXPECT_LT(first.load(), 250ms);
}

TEST(Alarm, StoppedBeforeItsDeadlineNeverRunsAndStopsAtOnce) {
    std::atomic<int> runs{0};
    const auto start = Clock::now();
    std::optional<threads::Alarm> alarm(std::in_place, 1e300, [&] { return ++runs > 0; });
    alarm.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(runs, 0);
}

TEST(Alarm, StopsRepeatingWhenDestroyed) {
    std::atomic<int> runs{0};
    {
        threads::Alarm alarm(-1, [&] { return ++runs > 0; }, 1ms);  // a past deadline: now
        while (runs < 2) std::this_thread::sleep_for(1ms);
    }
    const int seen = runs;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, seen);
}
