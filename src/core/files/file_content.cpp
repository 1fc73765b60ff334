#include "core/files/file_content.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/files/files.hpp"

namespace plimso::core::files {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) & ~(unit - 1); }

}  // namespace

FileContent::~FileContent() {
    if (mapping_) ::munmap(mapping_, mapping_size_);
}

Status FileContent::grow(std::size_t capacity) {
    capacity = round_up(capacity, kHugePage);
    if (capacity <= capacity_) return Status::no_memory();  // the size arithmetic overflowed
    // One huge page more, so that the data can start on a huge-page boundary.
    const std::size_t mapping_size = capacity + kHugePage;
    void* mapping = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return Status::no_memory();
    const auto address = reinterpret_cast<std::uintptr_t>(mapping);
    char* data = reinterpret_cast<char*>((address + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1));
    ::madvise(data, capacity, MADV_HUGEPAGE);  // a hint: without huge pages all still works
    if (mapping_) {
        // The filled pages change places rather than being copied; where the
        // system refuses, they are copied.
        const std::size_t used = round_up(size_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        if (used > 0 && ::mremap(data_, used, used, MREMAP_MAYMOVE | MREMAP_FIXED, data) == MAP_FAILED) {
            std::memcpy(data, data_, size_);
        }
        ::munmap(mapping_, mapping_size_);
    }
    mapping_ = mapping;
    mapping_size_ = mapping_size;
    data_ = data;
    capacity_ = capacity;
    return Status::success();
}

Status FileContent::read_all(int fd) {
    for (;;) {
        if (size_ == capacity_) {
            Status s = grow(capacity_ == 0 ? kHugePage : capacity_ * 2);
            if (!s.ok()) return s;
        }
        const ssize_t got = ::read(fd, data_ + size_, capacity_ - size_);
        if (got < 0) {
            // Regular files are read here (see read_file): an interrupted read is retried.
            if (errno == EINTR) continue;
            return Status::os_error(errno);
        }
        if (got == 0) return Status::success();
        size_ += static_cast<std::size_t>(got);
    }
}

Status FileContent::read_file(const std::string& path) {
    Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) return file.status();
    return read_all(file->get()).at({.path = path});
}

}  // namespace plimso::core::files
