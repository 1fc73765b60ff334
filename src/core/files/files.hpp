#pragma once

// General file I/O of the core: paths are byte strings (what os.fsencode
// gives), every failure is a Status with errno and path, reads grow with
// what is actually read (never with a size the file claims), workers open
// only regular files and never block, and generated files are written to a
// temporary file beside the target and renamed into place.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace plimso::core::files {

// An open file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens path for reading. With regular_only (what worker threads use), the
// open never blocks: anything but a regular file (a FIFO, a device) is a
// delegate status, so that the caller hands it to the interpreter's own open
// on the calling thread; a directory is EISDIR either way, as reading one is.
Result<FileHandle> open_for_reading(const std::string& path, bool regular_only);

// The chunk size of streamed reads.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// Reads fd from its position to the end in chunks of kReadChunk, handing each
// chunk to sink; stops at the first sink status that is not ok and returns it.
Status read_chunks(int fd, const std::function<Status(std::string_view)>& sink);

// Reads fd from its position to the end into out (replacing its content), as
// FileContent reads it (see file_content.hpp), for a caller that keeps the
// text in a string of its own.
Status read_all(int fd, std::string& out);

// Writes all of data to fd, retrying short and interrupted writes.
Status write_all(int fd, std::string_view data);

// The link rule, one for every file the package writes, here and in its
// Python modules (the search runner's writes and the workspace's lock file
// refer to it):
// - a file at a path the caller names (a converter's output, a best-policy
//   file named by the caller) is written as open(path, "w") writes it: a
//   symbolic link there is followed and the file it points to replaced, as
//   the caller who linked that name means (follow_links true);
// - a file the search names itself in its workspace (trial results, policy
//   logs, traces, plimso_config.json in the workspace, the lock file) is
//   never written through a link: a link at its name is replaced by the
//   file, and what it points to is left alone (follow_links false).
//
// A file written beside the target and put in place by commit(), so that
// readers and a failure (a full disk, a crash) see the earlier file or none,
// never half of one. Where the file system has unnamed files (O_TMPFILE) and
// /proc is there, the data go to an unnamed file, which a killed writer
// cannot leave behind, and commit() links it in; elsewhere they go to a
// hidden temporary file, ".<name>.tmp<pid>.<n>.<n>", renamed over the
// target. Each writer locks its temporary file, and the first writer of a
// process in a directory removes there the temporary files of writers that
// no longer run (no process of their pid, no lock held), as a killed writer
// leaves them. A new file's mode is 0666 less the umask, as open() makes it;
// a target that exists keeps its permission bits; a target that is a
// symbolic link is handled by the link rule above; a target that is not a
// regular file (a device, a FIFO) is written in place, since it cannot be
// replaced. Without commit(), the destructor removes the temporary file.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Creates the temporary file for target (follow_links: see the link rule; default true).
    Status open(const std::string& target, bool follow_links = true);
    // Appends data.
    Status write(std::string_view data);
    // Flushes the data to the disk (unless sync_data is false: for many
    // small files written in one go, where the rename alone keeps the
    // earlier file or the new one) and puts the file in place.
    Status commit(bool sync_data = true);
    // Removes the temporary file (also done by the destructor).
    void discard();

    int fd() const { return fd_.get(); }

private:
    FileHandle fd_;
    std::string target_;
    std::string temp_;      // the named temporary file; empty when unnamed or in place
    bool unnamed_ = false;  // fd_ is an unnamed file to be linked in
};

// Makes the file at path hold exactly data, atomically (see AtomicFile and
// its commit for sync_data, and its open for follow_links).
Status write_file_atomic(const std::string& path, std::string_view data, bool sync_data = true,
                         bool follow_links = true);

// Creates the file at path holding exactly data where no file of that name
// exists yet: the data go to an unnamed file in path's directory that is
// linked under path once all of them are written, so that path appears whole
// or not at all and no temporary name is left behind by a failure or a crash
// (the data are not synced first). os_error EEXIST when a file of that name
// exists; delegate where unnamed files cannot be used (see AtomicFile; the
// caller then uses write_file_atomic).
Status write_new_file(const std::string& path, std::string_view data);

// Whether AtomicFile and write_new_file use unnamed files where the file
// system has them (default true); tests turn it off to run the named
// temporary files that other file systems get.
void use_unnamed_files(bool use);

// Creates the directory path and its missing parents, as the interpreter's
// os.makedirs(path, exist_ok=True) does: os_error with the errno and the
// name of the first directory that could not be made (EACCES, EROFS,
// ENOTDIR below a file), or EEXIST with path when path names something other
// than a directory. An empty path is the current directory.
Status make_dirs(const std::string& path);

// Holds the directory at path for the calling process until the handle is
// closed: an exclusive flock on the directory itself, which leaves no file
// behind and which the kernel releases however the process ends. Two writers
// of one folder that each hold it never undo each other's files. os_error
// EWOULDBLOCK with path when another holder has it; an empty handle (holding
// nothing) where the directory cannot be opened or its file system has no
// such locks, since the files then written into it report their own errors.
// An empty path is the current directory.
Result<FileHandle> hold_directory(const std::string& path);

// Removes the regular file that writing path would replace (at the end of a
// chain of symbolic links, the links themselves kept), so that no reader
// finds the earlier file there; success when there is none, or when path
// names something else (a device, a FIFO, a directory), which is left alone.
// os_error with path when the removal fails.
Status remove_regular_file(const std::string& path);

// True when path names an existing regular file (links followed).
bool is_regular_file(const std::string& path);

// not_regular_file when path names something a reader expects to be a
// regular file but is not (a FIFO, a device, a socket; links followed), since
// reading it may block or never end; ok otherwise, a name that is missing or
// a directory included, which the open that follows reports.
Status check_regular_file(const std::string& path);

// Joins two POSIX path parts as the interpreter's os.path.join does: an
// absolute second part replaces the first, and one "/" goes between them
// unless the first is empty or already ends in one.
std::string path_join(std::string_view first, std::string_view second);

// True when name, a value taken from a data file (an image id, a file name),
// keeps the file written under it inside the directory it is joined to:
// relative, without a NUL byte, without a ".." component, and not naming the
// directory itself (empty, or ending in "/" or "."). Without subdirectories
// it must be a single name (no "/" at all); with them, "/" may separate such
// names, as in the relative paths of an image list.
bool stays_inside(std::string_view name, bool subdirectories = false);

}  // namespace plimso::core::files
