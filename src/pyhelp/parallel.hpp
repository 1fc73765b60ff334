#pragma once

// The binding's waiter for core work on worker threads (core/threads/waiter.hpp):
// the GIL is released while the workers run, and the calling thread looks at
// signals at least every 100 ms, so that Ctrl-C always ends a call. A signal
// handler that raises (KeyboardInterrupt) has its error kept: the job is
// cancelled and joined, the core entry returns a raised status, and the
// binding raises the kept error once the entry has returned.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>

#include "core/threads/parallel.hpp"
#include "core/threads/waiter.hpp"
#include "pyhelp/status.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// How often a waiting caller looks at signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Waits with the GIL released and looks at signals between slices (with the
// GIL held); a progress step runs with the GIL held too. The error of a
// signal handler goes to `kept`, shared with the host whose answers the same
// core entry asks, so that the first error of either is the one raised.
class Waiter final : public core::threads::Waiter {
public:
    explicit Waiter(KeptError& kept) : kept_(kept) {}

private:
    core::Status wait_for_job(core::threads::ParallelJob& job, const core::threads::Progress& progress) override {
        const auto slice = progress.step ? std::min(progress.every, kSignalCheckInterval) : kSignalCheckInterval;
        for (;;) {
            bool done;
            {
                py::gil_scoped_release release;
                done = job.wait_for(slice);
            }
            core::Status s = done ? core::Status::success() : kept_.answer([] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                return core::Status::success();
            });
            if (s.ok() && progress.step) s = core::capture([&] { return progress.step(); });
            if (!s.ok()) {
                job.cancel();
                py::gil_scoped_release release;
                (void)job.join();
                return s;
            }
            if (done) return job.join();
        }
    }

    KeptError& kept_;
};

}  // namespace plimso::pyhelp
