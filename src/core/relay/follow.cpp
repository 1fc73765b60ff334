#include "core/relay/follow.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/files.hpp"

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

namespace {

// Reads as many bytes of fd at offset as expected holds; same is false when
// the file ends before them or they differ from expected.
Status read_at(int fd, std::uint64_t offset, std::string_view expected, bool& same) {
    std::string seen(expected.size(), '\0');
    std::size_t got = 0;
    while (got < seen.size()) {
        const ssize_t n = ::pread(fd, seen.data() + got, seen.size() - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::os_error(errno);
        if (n == 0) break;
        got += std::size_t(n);
    }
    same = got == seen.size() && seen == expected;
    return Status::success();
}

}  // namespace

Result<NewLines> Follower::read(const std::string& path) {
    Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) {
        // A regular file that became a FIFO or a device was replaced: the
        // caller's own read starts at its beginning.
        if (file.status().delegated() && known_) forget();
        return file.status();
    }
    const int fd = file->get();
    struct stat st;
    if (::fstat(fd, &st) != 0) return Status::os_error(errno, path);

    // The checks go from the cheapest on; the size comes before the kept
    // bytes, so that the offsets they are read at lie inside the file. The
    // tail is read only where the head does not already cover it.
    NewLines result;
    if (position_ > 0) {
        bool same = known_ && std::uint64_t(st.st_dev) == device_ && std::uint64_t(st.st_ino) == inode_ &&
                    std::uint64_t(st.st_size) >= position_;
        Status status = Status::success();
        if (same) status = read_at(fd, 0, head_, same);
        if (status.ok() && same && position_ > head_.size()) {
            status = read_at(fd, position_ - tail_.size(), tail_, same);
        }
        if (!status.ok()) return std::move(status).at({.path = path});
        if (!same) forget();
    }
    result.restarted = restarting_;

    // Only what lies beyond the offset is read, chunk by chunk, to the end the
    // file has by then; the buffer grows with what is read.
    if (::lseek(fd, off_t(position_), SEEK_SET) < 0) return Status::os_error(errno, path);
    std::string data;
    Status status = files::read_all(fd, data);
    if (!status.ok()) return std::move(status).at({.path = path});
    status = capture([&] {
        advance(data, result);
        return Status::success();
    });
    if (!status.ok()) return status;
    restarting_ = false;
    known_ = true;
    device_ = std::uint64_t(st.st_dev);
    inode_ = std::uint64_t(st.st_ino);
    return result;
}

NewLines Follower::take(std::string_view bytes) {
    NewLines result;
    advance(bytes, result);
    result.restarted = std::exchange(restarting_, false);
    return result;
}

void Follower::advance(std::string_view data, NewLines& out) {
    const std::size_t used = split_finished_lines(data, out);
    // The kept bytes are built aside and swapped in, so that running out of
    // memory leaves the follower where it was.
    std::string head = head_;
    head.append(data.substr(0, std::min(used, kHeadBytes - head.size())));
    std::string tail;
    if (used >= kTailBytes) {
        tail.assign(data.substr(used - kTailBytes, kTailBytes));
    } else {
        const std::size_t keep = std::min(tail_.size(), kTailBytes - used);
        tail.assign(tail_, tail_.size() - keep, keep);
        tail.append(data.substr(0, used));
    }
    position_ += used;
    head_.swap(head);
    tail_.swap(tail);
    followed_ = true;
    told_ = Wait{};
}

void Follower::forget() {
    restarting_ = restarting_ || known_ || position_ > 0;
    position_ = 0;
    known_ = false;
    head_.clear();
    tail_.clear();
}

Wait Follower::absent(const std::string& path) {
    Wait now;
    struct stat st;
    if (path.find('\0') != std::string::npos) {
        now = {Absence::unreachable, EINVAL};
    } else if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            now.why = followed_ ? Absence::missing : Absence::not_yet;
        } else {
            now = {Absence::unreachable, errno};
        }
    } else if (S_ISDIR(st.st_mode)) {
        now.why = Absence::directory;
    } else if (!S_ISREG(st.st_mode)) {
        now.why = Absence::not_regular;
    }
    // (A regular file that came in between is read at the next look.)
    if (now.why == Absence::missing || now.why == Absence::directory || now.why == Absence::not_regular) forget();
    if (now.why == told_.why && now.err == told_.err) return Wait{};
    told_ = now;
    return now;
}

}  // namespace plimso::core::relay
