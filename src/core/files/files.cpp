#include "core/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "core/files/file_content.hpp"

namespace plimso::core::files {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> open_for_reading(const std::string& path, bool regular_only) {
    // A NUL byte ends the name for the system; the interpreter refuses such a
    // name before opening, and so does its general path.
    if (path.find('\0') != std::string::npos) return Status::delegate("NUL byte in path");
    if (regular_only) {
        // Looked at before opening, so that no open of a FIFO or device runs
        // on a worker; looked at again after, in case the name changed.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return Status::os_error(errno, path);
        if (S_ISDIR(st.st_mode)) return Status::os_error(EISDIR, path);
        if (!S_ISREG(st.st_mode)) return Status::delegate("not a regular file");
    }
    int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::os_error(errno, path);
    FileHandle handle(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Status::os_error(errno, path);
    if (S_ISDIR(st.st_mode)) return Status::os_error(EISDIR, path);
    if (regular_only && !S_ISREG(st.st_mode)) return Status::delegate("not a regular file");
    return handle;
}

Status read_chunks(int fd, const std::function<Status(std::string_view)>& sink) {
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kReadChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::os_error(errno);
        }
        if (n == 0) return Status::success();
        Status s = sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        if (!s.ok()) return s;
    }
}

Status read_all(int fd, std::string& out) {
    FileContent content;
    Status read = content.read_all(fd);
    if (!read.ok()) return read;
    return capture([&] {
        out.assign(content.view());
        return Status::success();
    });
}

Status write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::os_error(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return Status::success();
}

namespace {

std::atomic<bool> unnamed_files_allowed{true};

// The directory part of path ("." for a bare name).
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A name for the temporary file beside target that no other writer, in this
// process or another, picks at the same time.
std::string temporary_name(const std::string& target, unsigned attempt) {
    static std::atomic<unsigned long> counter{0};
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Long names are cut, so that the temporary name stays within NAME_MAX.
    if (base.size() > 200) base.resize(200);
    return dir + "." + base + ".tmp" + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "." + std::to_string(attempt);
}

// The writer's pid in a temporary name that temporary_name made
// (".<base>.tmp<pid>.<n>.<n>"); 0 for any other name.
pid_t temporary_name_pid(std::string_view name) {
    auto strip_number = [&](char before) {
        std::size_t i = name.size();
        while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
        if (i == name.size() || i == 0 || name[i - 1] != before) return std::string_view();
        std::string_view number = name.substr(i);
        name = name.substr(0, i - 1);
        return number;
    };
    if (name.empty() || name.front() != '.') return 0;
    if (strip_number('.').empty() || strip_number('.').empty()) return 0;
    std::string_view pid = strip_number('p');
    if (pid.empty() || pid.size() > 9 || name.size() < 5 || name.substr(name.size() - 3) != ".tm") return 0;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Removes from the directory dir the temporary files of writers that no
// longer run: no process has their pid (a process of another pid namespace
// may write there too, so the writer's lock must be free as well). Done once
// per directory in a process: a directory of many files written one by one
// is read once, not once per file.
void remove_leftovers(const std::string& dir) {
    struct statx sx;
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return;
    // The birth time tells a directory made again under a reused inode number apart.
    auto key = std::make_tuple(sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, sx.stx_btime.tv_sec,
                               sx.stx_btime.tv_nsec);
    static std::mutex mutex;
    static std::set<decltype(key)> swept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert(key).second) return;
    }
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* d = ::fdopendir(dir_fd);
    if (d == nullptr) {
        ::close(dir_fd);
        return;
    }
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(d)) {
        const pid_t pid = temporary_name_pid(entry->d_name);
        if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        FileHandle file(fd);
        struct stat opened, named;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        // Still the file that was opened and locked, not one made since under that name.
        if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
    ::closedir(d);
}

// An unnamed file in the directory dir, made as open(path, "w") makes a file
// (mode 0666 less the umask); delegate where the file system has no unnamed
// files or they cannot be linked in (no /proc); errors name path.
Result<FileHandle> open_unnamed(const std::string& dir, const std::string& path) {
    static const bool proc_there = ::access("/proc/self/fd", F_OK) == 0;
    if (!unnamed_files_allowed.load(std::memory_order_relaxed) || !proc_there) {
        return Status::delegate("no unnamed files");
    }
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Kernels and file systems without unnamed files say EISDIR or EOPNOTSUPP.
        if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) return Status::delegate("no unnamed files");
        return Status::os_error(errno, path);
    }
    return FileHandle(fd);
}

// Gives the unnamed file fd the name path, which must be free (EEXIST otherwise).
Status link_unnamed(int fd, const std::string& path) {
    // Linking needs no privilege through the descriptor's name in /proc.
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return Status::os_error(errno, path);
    }
    return Status::success();
}

// The name a chain of symbolic links from path ends at, whether or not a
// file of that name exists; path itself when it is no link.
std::string link_end(std::string path) {
    // The system gives up on longer chains too (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char text[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
        if (n <= 0 || std::size_t(n) >= sizeof(text)) break;
        std::string next(text, std::size_t(n));
        // A relative link is relative to the directory that holds it.
        std::size_t slash = path.rfind('/');
        if (next.front() != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        path = std::move(next);
    }
    return path;
}

}  // namespace

void use_unnamed_files(bool use) { unnamed_files_allowed.store(use, std::memory_order_relaxed); }

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    // An unnamed file goes with its descriptor.
    if (fd_.get() >= 0) ::close(fd_.release());
    unnamed_ = false;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

Status AtomicFile::open(const std::string& target, bool follow_links) {
    discard();
    target_ = target;
    if (target.find('\0') != std::string::npos) return Status::os_error(EINVAL, target);

    // Where the target is a link, the file it points to is the one replaced.
    std::string real = target;
    struct stat st;
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode) && !follow_links) {
        exists = false;  // the rename replaces the link itself
    } else if (exists && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(target.c_str(), nullptr), &std::free);
        // A chain ending in a name that does not exist is followed to that
        // name, which open(target, "w") would create.
        real = resolved ? std::string(resolved.get()) : link_end(target);
        exists = ::stat(real.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or FIFO cannot be replaced: write to it as open() would.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Status::os_error(errno, target);
        fd_ = FileHandle(fd);
        return Status::success();
    }
    target_ = real;
    const std::string dir = directory_of(real);
    remove_leftovers(dir);
    Result<FileHandle> unnamed = open_unnamed(dir, target);
    if (unnamed.ok()) {
        fd_ = std::move(*unnamed);
        unnamed_ = true;
    } else if (!unnamed.status().delegated()) {
        return unnamed.status();
    } else {
        for (unsigned attempt = 0;; ++attempt) {
            std::string temp = temporary_name(real, attempt);
            // Created like open(target, "w") would create it: mode 0666 less the umask.
            int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = FileHandle(fd);
                temp_ = std::move(temp);
                break;
            }
            if (errno != EEXIST || attempt >= 100) return Status::os_error(errno, target);
        }
    }
    // Held until the file is in place or gone, so that no other writer takes
    // the temporary name for a leftover; the unnamed file is locked for the
    // moment in commit() at which it may have a temporary name. A file system
    // without locks still has the pid in the name.
    (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
    if (exists && ::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
        // Keeping the earlier file's bits is a courtesy; the data matter more.
    }
    return Status::success();
}

Status AtomicFile::write(std::string_view data) {
    return write_all(fd_.get(), data).at({.path = target_});
}

Status AtomicFile::commit(bool sync_data) {
    if (fd_.get() < 0) return Status::os_error(EBADF, target_);
    // Data reach the disk before the name does, so that a crash right after
    // the rename does not leave an empty file under the target's name.
    int err = 0;
    const bool in_place = temp_.empty() && !unnamed_;
    if (sync_data && !in_place && ::fdatasync(fd_.get()) != 0 && errno != EINVAL) err = errno;
    if (err == 0 && unnamed_) {
        // A free name takes the file at once; a name in use is replaced by a
        // rename from a temporary name (a link cannot replace a file).
        Status linked = link_unnamed(fd_.get(), target_);
        for (unsigned attempt = 0; !linked.ok() && linked.err() == EEXIST && attempt <= 100; ++attempt) {
            std::string temp = temporary_name(target_, attempt);
            linked = link_unnamed(fd_.get(), temp);
            if (linked.ok()) temp_ = std::move(temp);
        }
        if (!linked.ok()) err = linked.err();
    }
    const int fd = fd_.release();
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && !temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) {
        discard();
        return Status::os_error(err, target_);
    }
    temp_.clear();
    unnamed_ = false;
    return Status::success();
}

Status write_file_atomic(const std::string& path, std::string_view data, bool sync_data, bool follow_links) {
    AtomicFile file;
    Status s = file.open(path, follow_links);
    if (s.ok()) s = file.write(data);
    if (s.ok()) s = file.commit(sync_data);
    return std::move(s).at({.path = path});
}

Status write_new_file(const std::string& path, std::string_view data) {
    if (path.find('\0') != std::string::npos) return Status::os_error(EINVAL, path);
    Result<FileHandle> file = open_unnamed(directory_of(path), path);
    if (!file.ok()) return file.status();
    Status s = write_all(file->get(), data);
    if (s.ok()) s = link_unnamed(file->get(), path);
    if (!s.ok()) return std::move(s).at({.path = path});
    if (::close(file->release()) != 0) return Status::os_error(errno, path);
    return Status::success();
}

Status make_dirs(const std::string& path) {
    if (path.empty()) return Status::success();
    if (path.find('\0') != std::string::npos) return Status::os_error(EINVAL, path);
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (path[i - 1] == '/') continue;
        std::string part = path.substr(0, i);
        // A part that exists is passed over whatever it is: below a file,
        // the next mkdir says ENOTDIR, naming the part it could not make.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return Status::os_error(errno, std::move(part));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::os_error(EEXIST, path);
    return Status::success();
}

Result<FileHandle> hold_directory(const std::string& path) {
    const std::string dir = path.empty() ? "." : path;
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileHandle();
    FileHandle handle(fd);
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return handle;
    if (errno == EWOULDBLOCK) return Status::os_error(EWOULDBLOCK, path);
    // No flock here (ENOLCK, or EBADF where it is emulated by locks that need a writable descriptor).
    return FileHandle();
}

Status remove_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Status::os_error(EINVAL, path);
    std::string real = link_end(path);
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Status::success() : Status::os_error(errno, path);
    }
    if (!S_ISREG(st.st_mode)) return Status::success();
    if (::unlink(real.c_str()) != 0 && errno != ENOENT) return Status::os_error(errno, path);
    return Status::success();
}

bool is_regular_file(const std::string& path) {
    // A name with a NUL byte names no file (the interpreter refuses it too).
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status check_regular_file(const std::string& path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return Status::success();
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Status::success();
    return Status::not_regular_file(path);
}

std::string path_join(std::string_view first, std::string_view second) {
    if (!second.empty() && second.front() == '/') return std::string(second);
    std::string joined(first);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined.append(second);
    return joined;
}

bool stays_inside(std::string_view name, bool subdirectories) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    if (!subdirectories && name.find('/') != std::string_view::npos) return false;
    std::string_view component;
    for (std::size_t start = 0;; ) {
        std::size_t slash = name.find('/', start);
        component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The last component names the file: "" or "." would name a directory.
    return !component.empty() && component != ".";
}

}  // namespace plimso::core::files
