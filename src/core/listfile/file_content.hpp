#pragma once

// Reading a whole file into memory. Lists of a million lines are tens of
// megabytes, and faulting in that much fresh memory page by page costs more
// than reading it: the buffer is mapped aligned to huge pages and advised to
// use them, so that it takes a handful of faults.

#include <cstddef>
#include <string_view>

namespace plimso::core::listfile {

// The content of one file, owned until destruction.
class FileContent {
public:
    FileContent() = default;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;
    ~FileContent();

    // Reads from fd (from its current position) to the end of the file.
    // Returns 0, or the errno of the failing read or allocation.
    int read_all(int fd);

    std::string_view view() const { return {data_, size_}; }

private:
    void* mapping_ = nullptr;  // the whole mapping, data_ lies inside it
    std::size_t mapping_size_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;

    // Moves the content into a region of at least `capacity` bytes; 0 or errno.
    int reserve(std::size_t capacity);
};

}  // namespace plimso::core::listfile
