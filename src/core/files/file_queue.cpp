#include "core/files/file_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plimso::core::files {

void FileQueue::push(std::string path, std::string data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry entry;
        entry.path = std::move(path);
        entry.data = std::move(data);
        entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

void FileQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

Status FileQueue::prepare(Entry& entry) const {
    struct stat st;
    const int looked = follow_links_ ? ::stat(entry.path.c_str(), &st) : ::lstat(entry.path.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return Status::delegate("not a regular file").at({.path = entry.path});
    }
    return capture([&] {
        auto file = std::make_unique<AtomicFile>();
        Status s = file->open(entry.path, follow_links_);
        if (s.ok()) s = file->write(entry.data);
        // Flushed here, so that the flush of the rename in commit() finds nothing left to write.
        if (s.ok() && ::fdatasync(file->fd()) != 0 && errno != EINVAL) s = Status::os_error(errno);
        if (!s.ok()) return std::move(s).at({.path = entry.path});
        entry.file = std::move(file);
        return s;
    });
}

Status FileQueue::run() {
    for (;;) {
        Entry* entry;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] {
                const std::size_t pushed = written_ + entries_.size();
                return stopped_ || (next_ < pushed && next_ - written_ < kWindow) || (closed_ && next_ >= pushed);
            });
            if (stopped_) return failure_;
            if (next_ >= written_ + entries_.size()) {
                // Nothing left to take; the files still being flushed are put in
                // place by the threads flushing them.
                changed_.wait(lock, [this] { return stopped_ || entries_.empty(); });
                return stopped_ ? failure_ : Status::success();
            }
            // A deque keeps its elements in place when others are added or
            // removed at its ends, and this one is removed only once prepared.
            entry = &entries_[next_ - written_];
            ++next_;
        }
        Status s = prepare(*entry);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entry->status = std::move(s);
            entry->prepared = true;
            // Puts the prepared files at the front in place, in order.
            while (!stopped_ && !entries_.empty() && entries_.front().prepared) {
                Entry& first = entries_.front();
                Status done = first.status.ok() ? first.file->commit() : first.status;
                if (!done.ok()) {
                    stopped_ = true;
                    failure_ = std::move(done).at({.path = first.path});
                    break;
                }
                entries_.pop_front();
                ++written_;
            }
        }
        changed_.notify_all();
    }
}

bool FileQueue::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool FileQueue::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_ && !failure_.delegated();
}

std::size_t FileQueue::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::deque<std::pair<std::string, std::string>> FileQueue::take_rest() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::pair<std::string, std::string>> rest;
    for (Entry& entry : entries_) rest.emplace_back(std::move(entry.path), std::move(entry.data));
    entries_.clear();  // the AtomicFiles remove their temporary files
    return rest;
}

}  // namespace plimso::core::files
