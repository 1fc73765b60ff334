#pragma once

// Running core work on worker threads from binding code: the GIL is released
// while the workers run, and the calling thread looks at signals at least
// every 100 ms, so that Ctrl-C always ends a call with KeyboardInterrupt.

#include <pybind11/pybind11.h>

#include <chrono>
#include <utility>

#include "core/threads/parallel.hpp"
#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// How often a waiting caller looks at signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Waits for job with the GIL released. Between slices the GIL is taken and
// PyErr_CheckSignals run; when a signal handler raises (KeyboardInterrupt),
// the job is cancelled, its workers are joined and the exception propagates.
// Returns the job's status for the caller to map.
inline core::Status wait(core::threads::ParallelJob& job) {
    for (;;) {
        bool done;
        {
            py::gil_scoped_release release;
            done = job.wait_for(kSignalCheckInterval);
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            job.cancel();
            {
                py::gil_scoped_release release;
                job.join();
            }
            throw py::error_already_set();
        }
    }
    job.join();
    return job.status();
}

// Waits for job as wait() does, and in between runs progress() with the GIL
// held, at least every `slice` and once more after the workers have ended,
// so that the caller takes over results as they come in (in their order,
// printing as it goes). When progress() or a signal handler raises, the job
// is cancelled and its workers are joined, with the GIL released, before the
// exception propagates.
template <typename Progress>
core::Status wait(core::threads::ParallelJob& job, std::chrono::milliseconds slice, Progress&& progress) {
    for (;;) {
        bool done;
        {
            py::gil_scoped_release release;
            done = job.wait_for(slice);
        }
        try {
            if (!done && PyErr_CheckSignals() != 0) throw py::error_already_set();
            progress();
        } catch (...) {
            job.cancel();
            {
                py::gil_scoped_release release;
                job.join();
            }
            throw;
        }
        if (done) break;
    }
    job.join();
    return job.status();
}

// Runs task(i) for i in [0, n) on `workers` threads and waits as above; a
// task returns its Status, or nothing when it cannot fail. Even one worker
// runs on a thread of its own, so that the wait stays interruptible however
// long the work takes.
template <typename Task>
core::Status run_parallel(std::size_t n, unsigned workers, Task&& task) {
    if (n == 0) return core::Status::success();
    core::threads::ParallelJob job(n, workers, std::forward<Task>(task));
    return wait(job);
}

}  // namespace plimso::pyhelp
