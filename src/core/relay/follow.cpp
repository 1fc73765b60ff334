#include "core/relay/follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plimso::core::relay {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Closes the descriptor on every way out of read_new_lines.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

std::size_t split_finished_lines(std::string_view data, NewLines& out) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", start);
        if (end == std::string_view::npos) break;
        std::size_t next = end + 1;
        if (data[end] == '\r') {
            if (next == data.size()) break;
            if (data[next] == '\n') ++next;
        }
        std::string& line = out.lines.emplace_back(data.substr(start, end - start));
        line.push_back('\n');
        start = next;
    }
    return start;
}

NewLines read_new_lines(const std::string& path, std::uint64_t position) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    Descriptor guard{fd};

    // Only what lies beyond the saved offset is read; the size is a hint for
    // the buffer, the reads go on to the end the file has by then.
    std::string data;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > position) {
        data.reserve(static_cast<std::size_t>(info.st_size - position));
    }
    constexpr std::size_t chunk = 1 << 16;
    for (;;) {
        const std::size_t used = data.size();
        data.resize(used + chunk);
        const ssize_t got = ::pread(fd, data.data() + used, chunk, static_cast<off_t>(position + used));
        if (got < 0) {
            if (errno == EINTR) {
                data.resize(used);
                continue;
            }
            throw_errno();
        }
        data.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
    }

    NewLines result;
    result.position = position + split_finished_lines(data, result);
    return result;
}

}  // namespace plimso::core::relay
