#pragma once

// Generated files written in the order they are handed in, by threads other
// than the one that produces them, so that producing the next file overlaps
// writing the last ones. Each file is written as write_file_atomic writes it:
// its data go to a temporary file beside the target and are flushed to the
// disk, which several threads do at once (concurrent flushes share the
// file system's journal commits), and the files are renamed into place
// strictly in their order. The first failure stops the writing: the files
// before it are in place and none after it is, as with one write after the
// other.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/files/files.hpp"
#include "core/status.hpp"

namespace plimso::core::files {

// The queue between the producer and the writing threads.
class FileQueue {
public:
    // follow_links (default true): whether a symbolic link at a file's path
    // has the file it points to replaced, or is itself replaced (AtomicFile).
    explicit FileQueue(bool follow_links = true) : follow_links_(follow_links) {}

    // Files flushed but not yet in place at most (each holds a descriptor).
    static constexpr std::size_t kWindow = 64;

    // Hands in the next file: path is to hold exactly data.
    void push(std::string path, std::string data);

    // Tells the writing threads that no further file will come.
    void close();

    // One writing thread's work; any number of threads may run it at once.
    // Returns once the queue is closed and every file is in place (ok), or
    // once the writing stopped at a file, whose status it returns (path
    // set). A target that is neither a regular file nor a directory (a FIFO,
    // a device) is not opened here, since that may block: the status is then
    // delegate, and that file and the rest are left to the caller.
    Status run();

    // True once the writing stopped at a file, so that the producer can stop early.
    bool stopped() const;

    // True once the writing stopped at a failure: a file left to the caller
    // (see run) is none, and the producer goes on handing in the files that
    // the caller then writes after it.
    bool failed() const;

    // The number of files in place.
    std::size_t written() const;

    // The files not in place, in order, once every run() has returned; their
    // temporary files are removed.
    std::deque<std::pair<std::string, std::string>> take_rest();

private:
    struct Entry {
        std::string path;
        std::string data;
        std::unique_ptr<AtomicFile> file;
        Status status;
        bool prepared = false;
    };

    Status prepare(Entry& entry) const;

    const bool follow_links_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;  // from the first file not yet in place
    std::size_t written_ = 0;    // files in place; entries_[0] is file number written_
    std::size_t next_ = 0;       // the next file to take
    bool closed_ = false;
    bool stopped_ = false;
    Status failure_;
};

}  // namespace plimso::core::files
