#pragma once

// Reading a whole file into memory: the one whole-file reader of the core
// (read_all into a string of the caller's uses it too). Lists of a million lines are tens of
// megabytes, and faulting in that much fresh memory page by page costs more
// than reading it: the buffer is mapped aligned to huge pages and advised to
// use them, so that it takes a handful of faults. The buffer grows with what
// is actually read, never with the size a file claims, and growing moves its
// pages to the larger mapping instead of copying them.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace plimso::core::files {

// The content of one file, owned until destruction.
class FileContent {
public:
    FileContent() = default;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;
    ~FileContent();

    // Reads the regular file at path (bytes, as os.fsencode gives them). A
    // FIFO or device is a delegate status and is not opened, so that its
    // blocking open and reads stay with the interpreter's own open, where
    // Ctrl-C interrupts them; a failing open or read is an os_error with path.
    Status read_file(const std::string& path);

    // Appends what fd holds from its current position to its end; os_error
    // for a failing read, no_memory when the buffer cannot grow.
    Status read_all(int fd);

    // The bytes read so far, valid until destruction.
    std::string_view view() const { return {data_, size_}; }

private:
    void* mapping_ = nullptr;  // the whole mapping, data_ lies inside it
    std::size_t mapping_size_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;

    // Moves the content into a region of at least `capacity` bytes.
    Status grow(std::size_t capacity);
};

}  // namespace plimso::core::files
