/*
 * Waits in slices of progress.every, running the step after each, so it runs once more after the
 * workers end.
 */
#include "core/threads/waiter.hpp"

namespace plimso::core::threads {

Status PlainWaiter::wait_for_job(ParallelJob& job, const Progress& progress) {
    if (!progress.step) return job.join();
    for (;;) {
        const bool done = job.wait_for(progress.every);
        Status stepped = capture([&] { return progress.step(); });
        if (!stepped.ok()) {
            job.cancel();
            (void)job.join();
            return stepped;
        }
        // done was read before the step, so that last step saw every result.
        if (done) return job.join();
    }
}

}  // namespace plimso::core::threads
