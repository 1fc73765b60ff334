#pragma once

// How a caller waits for work that runs on worker threads. An operation that
// spreads its work over threads has one core entry that takes a Waiter: the
// entry starts its jobs and hands each to the waiter, which decides what the
// calling thread does while the workers run. A binding's waiter
// (pyhelp/parallel.hpp) lets the interpreter run meanwhile and looks at
// signals, so that Ctrl-C ends the call; PlainWaiter only waits, for the
// core's tests and callers without an interpreter.

#include <chrono>
#include <functional>

#include "core/status.hpp"
#include "core/threads/parallel.hpp"

namespace plimso::core::threads {

// Work of the calling thread while a job runs, such as taking over results
// in their order as they come in: step() runs at least every `every` while
// the workers run and once more after they have ended. Without a step
// (the default), the calling thread only waits.
struct Progress {
    std::chrono::milliseconds every{0};
    std::function<Status()> step;
};

// What the calling thread does while a job's workers run.
class Waiter {
public:
    virtual ~Waiter() = default;

    // Waits for every worker of job to end and returns the job's outcome
    // (ParallelJob::join). The first failure of progress.step() cancels the
    // job, joins its workers and is the outcome; so is the waiter's own
    // failure when it is interrupted (cancelled, or raised where the caller
    // keeps the error of a signal handler). Anything progress.step() throws
    // is its failure (see capture).
    Status wait(ParallelJob& job, const Progress& progress = {}) { return wait_for_job(job, progress); }

private:
    virtual Status wait_for_job(ParallelJob& job, const Progress& progress) = 0;
};

// The waiter of a caller without an interpreter: nothing interrupts it.
class PlainWaiter final : public Waiter {
private:
    Status wait_for_job(ParallelJob& job, const Progress& progress) override;
};

}  // namespace plimso::core::threads
