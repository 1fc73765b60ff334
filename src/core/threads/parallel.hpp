#pragma once

// Work spread over threads: how many to use, and a job that runs a task for
// every index on threads of its own while the caller waits in slices (so that
// the binding can look at signals between slices). A task returns its Status,
// or nothing when it cannot fail. Tasks never throw out of their thread:
// whatever a task throws becomes its Status.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::threads {

// The number of processors the calling thread may run on (its affinity mask;
// `taskset -c 0` makes it 1), at least 1.
unsigned usable_processors();

// The one rule for a worker count: the usable processors, but no more than
// one worker per `per_worker` items (so that small inputs stay on one
// thread) and no more than `cap` when cap is not 0; at least 1.
unsigned worker_count(std::size_t items, std::size_t per_worker = 1, unsigned cap = 0);

// Runs task(i) for every i in [0, n) on `workers` threads that the job starts
// itself; the caller only waits, through a Waiter (waiter.hpp) or join().
// After a task fails or cancel() is called, no further index is started.
// join() returns the outcome: the failure of the lowest failed index (so that
// the error is the one a sequential run meets first), or cancelled, or ok;
// there is no outcome to read before the workers have ended. The destructor
// cancels and joins. A task that runs long may look at a stop flag between
// its steps: given to the job (default none), it is set by cancel(), so that
// the task ends early and the wait is short.
class ParallelJob {
public:
    using Task = std::function<Status(std::size_t)>;

    // task(i) returns a Status, or nothing when it cannot fail.
    template <typename F>
    ParallelJob(std::size_t n, unsigned workers, F&& task, std::atomic<bool>* stop = nullptr)
        : n_(n), task_(as_task(std::forward<F>(task))), stop_(stop), failed_index_(n) {
        start(workers);
    }
    ParallelJob(const ParallelJob&) = delete;
    ParallelJob& operator=(const ParallelJob&) = delete;
    ~ParallelJob();

    // Waits up to timeout for every worker to end; true when they have.
    bool wait_for(std::chrono::milliseconds timeout);

    // Starts no further index; tasks already running finish.
    void cancel();

    // Waits for every worker to end and returns the job's outcome.
    Status join();

private:
    // A task as the job runs it: one that cannot fail succeeds.
    template <typename F>
    static Task as_task(F&& task) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, std::size_t>>) {
            return [task = std::forward<F>(task)](std::size_t i) mutable {
                task(i);
                return Status::success();
            };
        } else {
            return Task(std::forward<F>(task));
        }
    }

    void start(unsigned workers);
    void run();

    const std::size_t n_;
    Task task_;
    std::atomic<bool>* stop_;
    std::size_t next_ = 0;          // guarded by mutex_
    std::size_t failed_index_;      // lowest failed index, n_ when none
    Status failure_;
    bool cancelled_ = false;
    unsigned running_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
};

}  // namespace plimso::core::threads
