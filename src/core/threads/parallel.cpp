/*
 * Sizes worker pools and runs ParallelJob. start launches threads that each call run, taking the
 * next index under mutex_ until all are taken, one has failed or cancel was called. The lowest
 * failed index is kept; the last worker to end notifies done_, which wait_for watches, and join
 * reports after every thread has ended.
 */
#include "core/threads/parallel.hpp"

#include <sched.h>

#include <algorithm>

namespace plimso::core::threads {

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // hardware_concurrency may return 0, hence the floor of 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count(std::size_t items, std::size_t per_worker, unsigned cap) {
    std::size_t n = usable_processors();
    // For 10 items at 4 per worker, at most 2 workers; 3 items give 0, raised to 1 below.
    if (per_worker > 0) n = std::min(n, items / per_worker);
    if (cap > 0) n = std::min<std::size_t>(n, cap);
    return static_cast<unsigned>(std::max<std::size_t>(n, 1));
}

void ParallelJob::start(unsigned workers) {
    // At least one thread, and no more than there are indices.
    workers = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(n_, 1)));
    // Workers need mutex_ to end, so none can decrement running_ before it is counted.
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) {
        try {
            threads_.emplace_back([this] { run(); });
            ++running_;
        } catch (...) {
            // No thread to be had: the ones already started do the work; with
            // none at all the job fails as out of memory.
            if (threads_.empty()) {
                failed_index_ = 0;
                failure_ = Status::no_memory();
            }
            break;
        }
    }
}

ParallelJob::~ParallelJob() {
    cancel();
    (void)join();
}

void ParallelJob::run() {
    for (;;) {
        std::size_t i;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_ || failed_index_ < n_ || next_ >= n_) break;
            i = next_++;
        }
        Status s = capture([&] { return task_(i); });
        if (!s.ok()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Failures at 5 then 3 leave 3, the one a sequential run meets first.
            if (i < failed_index_) {
                failed_index_ = i;
                failure_ = std::move(s);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
}

bool ParallelJob::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void ParallelJob::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (stop_ != nullptr) stop_->store(true);
}

Status ParallelJob::join() {
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // With n_ of 0, index 0 is not below n_, so a start failure is read from failure_ alone.
    if (failed_index_ < n_ || (n_ == 0 && !failure_.ok())) return failure_;
    // Cancelled after every index was taken is still success.
    if (cancelled_ && next_ < n_) return Status::cancelled();
    return Status::success();
}

}  // namespace plimso::core::threads
