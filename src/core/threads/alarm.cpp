/*
 * Runs an action on a thread of its own at a deadline, then again after each repeat while it
 * returns true. The destructor sets stopped_ under lock_ and wakes stop_, which ends any wait
 * early, then joins.
 */
#include "core/threads/alarm.hpp"

#include <algorithm>
#include <utility>

namespace plimso::core::threads {

Alarm::Alarm(double seconds, std::function<bool()> action, std::chrono::milliseconds repeat) {
    // Negative or NaN seconds fail the > 0 test and mean now.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e9) : 0));
    thread_ = std::thread([this, deadline, repeat, action = std::move(action)] {
        std::unique_lock<std::mutex> held(lock_);
        // True when stopped before the deadline: the action never runs.
        if (stop_.wait_until(held, deadline, [this] { return stopped_; })) return;
        do {
            // lock_ is released while the action runs, so the destructor can set stopped_
            // meanwhile.
            held.unlock();
            const bool again = action();
            held.lock();
            if (!again) return;
        } while (!stop_.wait_for(held, repeat, [this] { return stopped_; }));
    });
}

Alarm::~Alarm() {
    {
        std::lock_guard<std::mutex> held(lock_);
        stopped_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

}  // namespace plimso::core::threads
