#pragma once

// Generated files written one after the other, in the order they are handed
// in, by a thread other than the one that produces them, so that producing
// the next file overlaps writing the last one (whose flush to the disk is
// the slow part). Each file is written as write_file_atomic writes it, and
// the first failure stops the writing: the files before it are in place and
// none after it is written, as with one write after the other.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/io/status.hpp"

namespace plimso::core::io {

// The queue between the producer and the writing thread.
class FileQueue {
public:
    // Hands in the next file: path is to hold exactly data.
    void push(std::string path, std::string data);

    // Tells the writing thread that no further file will come.
    void close();

    // The writing thread's work: writes the files in order until the queue
    // is closed and empty, or until a file fails, whose status it returns
    // (path set). A target that is neither a regular file nor a directory (a
    // FIFO, a device) is not opened here, since that may block: the status
    // is then delegate, and that file and the rest stay in the queue.
    Status run();

    // True once the writing stopped on a file, so that the producer can stop early.
    bool stopped() const;

    // The number of files in place.
    std::size_t written() const;

    // The files not written (after run() returned), in order.
    std::deque<std::pair<std::string, std::string>> take_rest();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::string, std::string>> files_;
    bool closed_ = false;
    bool stopped_ = false;
    std::size_t written_ = 0;
};

}  // namespace plimso::core::io
