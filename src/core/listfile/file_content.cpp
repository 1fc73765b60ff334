#include "core/listfile/file_content.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace plimso::core::listfile {

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

FileContent::~FileContent() {
    if (mapping_) ::munmap(mapping_, mapping_size_);
}

int FileContent::reserve(std::size_t capacity) {
    capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
    // One huge page more, so that the data can start on a huge-page boundary.
    const std::size_t mapping_size = capacity + kHugePage;
    void* mapping = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return errno;
    const auto address = reinterpret_cast<std::uintptr_t>(mapping);
    char* data = reinterpret_cast<char*>((address + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1));
    ::madvise(data, capacity, MADV_HUGEPAGE);  // a hint: without huge pages all still works
    if (mapping_) {
        std::memcpy(data, data_, size_);
        ::munmap(mapping_, mapping_size_);
    }
    mapping_ = mapping;
    mapping_size_ = mapping_size;
    data_ = data;
    capacity_ = capacity;
    return 0;
}

int FileContent::read_all(int fd) {
    struct stat info;
    std::size_t hint = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        hint = static_cast<std::size_t>(info.st_size);
    }
    // One byte more than the size, so that the end of the file needs no growth.
    if (int err = reserve(hint + 1)) return err;
    for (;;) {
        if (size_ == capacity_) {
            if (int err = reserve(capacity_ * 2)) return err;
        }
        ssize_t got = ::read(fd, data_ + size_, capacity_ - size_);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        size_ += static_cast<std::size_t>(got);
    }
}

}  // namespace plimso::core::listfile
