#pragma once

// Following a growing text file: each look reads what was added since the
// previous one and hands back the lines the writer has finished. A file that
// starts again (cut back, replaced by another file of the same name, or
// rewritten in place with other bytes at its start or just before the offset)
// is followed again from its beginning.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::relay {

// The finished lines of one look at a growing text file.
struct NewLines {
    // Each finished line without its terminator, followed by one "\n".
    std::vector<std::string> lines;
    // True when the file had started again since the previous look (cut back,
    // rewritten, replaced, or gone and back), so that lines are read from its
    // beginning.
    bool restarted = false;
};

// Splits data into finished lines and appends them to out.lines. A line ends
// at "\n", "\r\n" or a lone "\r", as a text file read with universal newlines
// ends its lines. Text after the last terminator is not finished; neither is
// a "\r" that is the last byte, since the writer may yet add the "\n" of a
// "\r\n". Returns the number of bytes of data the finished lines take.
std::size_t split_finished_lines(std::string_view data, NewLines& out);

// Why a followed path has no regular file to read at the moment.
enum class Absence : unsigned char {
    none,         // nothing new to tell
    not_yet,      // no file of that name yet: the writer has not started
    missing,      // no file of that name any more
    directory,    // the name is a directory
    not_regular,  // the name is a FIFO, a device or a socket
    unreachable,  // the name cannot be looked at: Wait::err holds errno
};

// What a follower tells about a wait: why it waits, once per change.
struct Wait {
    Absence why = Absence::none;
    int err = 0;  // errno, for unreachable
};

// The first bytes of a followed file that a follower keeps (4096): a new run
// written over the file, even one that reuses the inode number, starts with
// other values (its first record's reward and times) in its first line.
inline constexpr std::size_t kHeadBytes = 4096;

// The last bytes before a follower's offset that it keeps (256): a file
// rewritten in place, or replaced by one that reuses the inode number, no
// longer holds them there.
inline constexpr std::size_t kTailBytes = 256;

// Follows one file (by path, as os.fsencode gives it) from look to look. It
// keeps the offset after the last finished line, the device and inode of the
// file that offset belongs to, the first kHeadBytes and the last kTailBytes
// bytes before the offset; a look that finds the file shorter than the offset,
// another file, or other bytes in either place follows the file from its
// beginning. A change elsewhere before the offset is not seen: comparing
// every byte would make each look as costly as the whole file, while these
// two reads cost the same however large the file grows.
class Follower {
public:
    // Reads the finished lines added to the file since the previous look. The
    // file is open for this call only, and the open never blocks: anything
    // but a regular file (a FIFO, a device) is a delegate status, after which
    // the caller reads from position() itself and hands the bytes to take().
    // A failed open or read is an os_error with its errno and path (EISDIR
    // for a directory); running out of memory is no_memory.
    Result<NewLines> read(const std::string& path);

    // The offset a delegated read starts at.
    std::uint64_t position() const { return position_; }

    // The finished lines of bytes, read by the caller from position() on.
    NewLines take(std::string_view bytes);

    // Called when the caller finds no regular file to read at path: looks at
    // what is there and says why the follower waits, once for each change of
    // reason (Absence::none otherwise). A name that has never held a followed
    // file is not_yet rather than missing, since the writer has not started.
    // Whatever file comes after a missing name, a directory or a non-regular
    // file is another file, followed from its beginning.
    Wait absent(const std::string& path);

private:
    // Takes the finished lines of data, read from the offset on, into out and
    // moves the offset and the kept bytes past them.
    void advance(std::string_view data, NewLines& out);
    // Forgets the file: the next one is followed from its beginning.
    void forget();

    std::uint64_t position_ = 0;
    bool known_ = false;  // device_ and inode_ name the file position_ belongs to
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::string head_;    // the first kHeadBytes bytes (at most) before position_
    std::string tail_;    // the last kTailBytes bytes (at most) before position_
    bool followed_ = false;  // a file has been read at this path
    Wait told_;              // the last reason told, until the next read
    bool restarting_ = false;  // a followed file was forgotten; the next read says it restarted
};

}  // namespace plimso::core::relay
