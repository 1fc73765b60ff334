#pragma once

// A deadline kept by a thread of its own: at the deadline it runs an action
// (in a binding, one that takes the interpreter's lock to end a wait), and
// again at short intervals for as long as the action asks, until the alarm is
// destroyed. Used for a network call whose library bounds each wait but not
// the whole call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace plimso::core::threads {

class Alarm {
public:
    // Runs `action` once `seconds` have passed (at most 10^9 s; none or NaN:
    // now), then every `repeat` (10 ms by default) while it returns true. The
    // action must not throw.
    Alarm(double seconds, std::function<bool()> action,
          std::chrono::milliseconds repeat = std::chrono::milliseconds(10));

    // Stops the alarm: an action that has not run does not run; one that runs
    // is waited for. The caller must not hold what the action waits for.
    ~Alarm();

    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

private:
    std::mutex lock_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace plimso::core::threads
