/*
 * These tests cover worker_count's sizing and how ParallelJob runs each index on its own threads.
 * They check that the lowest failed index is reported, that no index starts after a failure or a
 * cancel, that cancel sets a running task's stop flag, and that the destructor cancels and joins.
 * The last tests cover PlainWaiter, which joins a job while calling a timed progress step. Because
 * tasks run concurrently, shared results go through atomics or a mutex. The sleeps give the timing
 * cases room.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threads/parallel.hpp"
#include "core/threads/waiter.hpp"

namespace core = plimso::core;
namespace threads = plimso::core::threads;

using namespace std::chrono_literals;

TEST(WorkerCount, FollowsItemsCapAndProcessors) {
    const unsigned processors = threads::usable_processors();
    EXPECT_GE(processors, 1u);
    // The asserts trace the rule. 300 items at 100 each ask for 3 workers, and 99 at 100 still
    // give one worker, never zero. The optional third argument caps the count, as the processor
    // count does.
    EXPECT_EQ(threads::worker_count(0, 1), 1u);
    EXPECT_EQ(threads::worker_count(99, 100), 1u);
    EXPECT_EQ(threads::worker_count(1000000, 1), processors);
    EXPECT_EQ(threads::worker_count(1000000, 1, 1), 1u);
    EXPECT_EQ(threads::worker_count(1000000, 0, 2), std::min(processors, 2u));
    EXPECT_EQ(threads::worker_count(300, 100), std::min(processors, 3u));
}

TEST(ParallelJob, EveryIndexRunsOnce) {
    for (std::size_t n : {0u, 1u, 7u, 5000u}) {
        // Zero workers is accepted: the bound below, max(workers, 1), allows at most one thread
        // for it.
        for (unsigned workers : {0u, 1u, 3u, 16u}) {
            // Each index has its own atomic counter because tasks run at the same time; the set of
            // thread ids is guarded by the mutex instead.
            std::vector<std::atomic<int>> runs(n);
            std::set<std::thread::id> threads;
            std::mutex lock;
            // A task that cannot fail returns nothing.
            threads::ParallelJob job(n, workers, [&](std::size_t i) {
                runs[i].fetch_add(1);
                std::lock_guard<std::mutex> guard(lock);
                threads.insert(std::this_thread::get_id());
            });
            EXPECT_TRUE(job.join().ok()) << n << " " << workers;
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
            // The caller only waits: the work runs on the job's own threads.
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
            EXPECT_LE(threads.size(), std::max(workers, 1u));
        }
    }
}

TEST(ParallelJob, LowestFailedIndexWins) {
    // Index 300 fails late, 700 and 900 at once: whatever the timing, every
    // index below a failed one has been started, so 300 is the one reported,
    // as a sequential run would meet it first.
    for (int round = 0; round < 20; ++round) {
        threads::ParallelJob job(1000, 4, [&](std::size_t i) {
            if (i == 300) {
                std::this_thread::sleep_for(2ms);
                return core::Status::invalid("300");
            }
            if (i == 700 || i == 900) return core::Status::invalid(std::to_string(i));
            return core::Status::success();
        });
        const core::Status outcome = job.join();
        ASSERT_EQ(outcome.kind(), core::Kind::invalid);
        EXPECT_EQ(outcome.message(), "300");
    }
}

TEST(ParallelJob, NoIndexStartsAfterAFailure) {
    std::vector<std::size_t> ran;
    // With one worker, indices run in order, so the list shows exactly which indices started.
    // Nothing past 5 starts once it fails, and ran needs no lock.
    threads::ParallelJob job(100, 1, [&](std::size_t i) {
        ran.push_back(i);
        return i == 5 ? core::Status::os_error(EIO, "f") : core::Status::success();
    });
    const core::Status outcome = job.join();
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(outcome.kind(), core::Kind::os_error);
    EXPECT_EQ(outcome.err(), EIO);
    EXPECT_EQ(outcome.path(), "f");
}

TEST(ParallelJob, CancelStopsNewIndices) {
    std::atomic<std::size_t> ran{0};
    threads::ParallelJob job(100000, 2, [&](std::size_t) {
        std::this_thread::sleep_for(1ms);
        ran.fetch_add(1);
        return core::Status::success();
    });
    // 100000 tasks of 1ms on two workers take far longer than 20ms, so wait_for must report the
    // job as still running before the cancel.
    EXPECT_FALSE(job.wait_for(20ms));
    job.cancel();
    EXPECT_TRUE(job.wait_for(5s));
    const core::Status outcome = job.join();
    const std::size_t after_cancel = ran.load();
    EXPECT_LT(after_cancel, 100000u);
    EXPECT_EQ(outcome.kind(), core::Kind::cancelled);
    // The count is re-read after a pause: if any task were still running after join, ran would
    // keep growing.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), after_cancel);
}

TEST(ParallelJob, CancelSetsTheStopFlagOfRunningTasks) {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    // The fourth argument is the flag that cancel sets. This task finishes only when it sees that
    // flag, so the job ends only if cancel reached it.
    threads::ParallelJob job(
        1, 1,
        [&](std::size_t) {
            started = true;
            while (!stop.load()) std::this_thread::sleep_for(1ms);  // one long task
            return core::Status::cancelled();
        },
        &stop);
    while (!started.load()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(job.wait_for(20ms));
    job.cancel();
    EXPECT_TRUE(job.wait_for(5s));
    EXPECT_EQ(job.join().kind(), core::Kind::cancelled);
}

TEST(ParallelJob, DestructorCancelsAndJoins) {
    std::atomic<std::size_t> ran{0};
    {
        threads::ParallelJob job(100000, 3, [&](std::size_t) {
            std::this_thread::sleep_for(1ms);
            ran.fetch_add(1);
            return core::Status::success();
        });
        // The job leaves scope without join. Its destructor must stop new indices and wait for
        // running ones, or ran would keep changing afterwards.
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t after = ran.load();
    EXPECT_LT(after, 100000u);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), after);
}

// What a task throws is its failure (see capture), never an exception that
// leaves its thread.
TEST(ParallelJob, ExceptionsInTasksBecomeStatuses) {
    threads::ParallelJob job(50, 4, [&](std::size_t i) {
        if (i == 10) throw std::runtime_error("boom");
        return core::Status::success();
    });
    const core::Status outcome = job.join();
    EXPECT_EQ(outcome.kind(), core::Kind::internal);
    EXPECT_EQ(outcome.message(), "boom");
}

// ---------------------------------------------------------------------------
// The plain waiter

// The progress step runs while the workers run and once after they ended,
// so that it sees every result; without a step the waiter only joins.
TEST(PlainWaiter, ProgressSeesEveryResultInOrder) {
    constexpr std::size_t n = 200;
    std::vector<std::atomic<bool>> done(n);
    // These counters are not atomic: only the progress step reads and writes them.
    std::size_t taken = 0, steps = 0;
    threads::ParallelJob job(n, 4, [&](std::size_t i) {
        std::this_thread::sleep_for(100us);
        done[i].store(true);
    });
    threads::PlainWaiter waiter;
    const threads::Progress progress{1ms, [&] {
                                         ++steps;
                                         while (taken < n && done[taken].load()) ++taken;
                                         return core::Status::success();
                                     }};
    EXPECT_TRUE(waiter.wait(job, progress).ok());
    EXPECT_EQ(taken, n);
    // At least two steps are expected: one or more while the workers run, and the final one after
    // they end.
    EXPECT_GE(steps, 2u);

    threads::ParallelJob failing(5, 2, [](std::size_t i) {
        return i == 3 ? core::Status::invalid("3") : core::Status::success();
    });
    // Without a progress step, the waiter still returns the job's failure.
    EXPECT_EQ(waiter.wait(failing).message(), "3");
}

// A failed step cancels the job and is the outcome; the workers are joined
// before the waiter returns.
TEST(PlainWaiter, AFailedStepCancelsTheJob) {
    std::atomic<std::size_t> ran{0};
    threads::ParallelJob job(100000, 2, [&](std::size_t) {
        std::this_thread::sleep_for(1ms);
        ran.fetch_add(1);
    });
    threads::PlainWaiter waiter;
    int steps = 0;
    const threads::Progress progress{1ms, [&] {
                                         if (++steps < 3) return core::Status::success();
                                         // The thrown bad_alloc must come out as no_memory,
                                         // following capture's rules, rather than escape the
                                         // waiter.
                                         throw std::bad_alloc();
                                     }};
    EXPECT_EQ(waiter.wait(job, progress).kind(), core::Kind::no_memory);
    const std::size_t after = ran.load();
    EXPECT_LT(after, 100000u);
    std::this_thread::sleep_for(10ms);
    // A pause and a recount show that no task ran after wait returned.
    EXPECT_EQ(ran.load(), after);
}
