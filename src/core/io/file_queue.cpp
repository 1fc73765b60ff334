/*
 * Hands files from a producer thread to one writing thread through a mutex-guarded deque. push and
 * close add work and wake run, which writes the front entry outside the lock and pops it only
 * after it succeeds. On a failure that entry stays at the front and stopped_ is set. Once run has
 * returned, take_rest hands back the unwritten tail.
 */
#include "core/io/file_queue.hpp"

#include <sys/stat.h>

#include "core/io/files.hpp"

namespace plimso::core::io {

void FileQueue::push(std::string path, std::string data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_.emplace_back(std::move(path), std::move(data));
    }
    ready_.notify_one();
}

void FileQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
}

Status FileQueue::run() {
    for (;;) {
        const std::pair<std::string, std::string>* next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !files_.empty(); });
            // The queue is empty here only once closed_ is set, so close() still lets run write
            // every file queued before it.
            if (files_.empty()) return Status::success();
            // The deque's front stays where it is while others are pushed behind it.
            next = &files_.front();
        }
        const std::string& path = next->first;
        struct stat st;
        Status s;
        // A failed stat, such as a target not yet there, falls through to the write, so only an
        // existing special file is refused.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            s = Status::delegate("not a regular file");
            s.path = path;
        } else {
            s = capture([&] { return write_file_atomic(path, next->second); });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!s.ok()) {
            stopped_ = true;
            return s;
        }
        files_.pop_front();
        ++written_;
    }
}

bool FileQueue::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

std::size_t FileQueue::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::deque<std::pair<std::string, std::string>> FileQueue::take_rest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(files_, {});
}

}  // namespace plimso::core::io
