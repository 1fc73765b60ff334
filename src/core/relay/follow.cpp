#include "core/relay/follow.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/io/files.hpp"

namespace plimso::core::relay {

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

io::Result<NewLines> read_new_lines(const std::string& path, std::uint64_t position) {
    io::Result<io::FileHandle> file = io::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) return file.status();

    // An offset beyond what the system can seek to lies beyond every end: nothing to read.
    NewLines result;
    result.position = position;
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return result;
    if (::lseek(file->get(), off_t(position), SEEK_SET) < 0) return io::Status::os_error(errno, path);

    // Only what lies beyond the saved offset is read, chunk by chunk, to the
    // end the file has by then; the buffer grows with what is read.
    std::string data;
    io::Status status = io::read_all(file->get(), data);
    if (status.kind == io::Kind::os_error) status.path = path;
    if (!status.ok()) return status;
    status = io::capture([&] {
        result.position = position + split_finished_lines(data, result);
        return io::Status::success();
    });
    if (!status.ok()) return status;
    return result;
}

}  // namespace plimso::core::relay
