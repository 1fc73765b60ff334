#pragma once

// Following a growing text file: each look reads what was added since the
// previous one and hands back the lines the writer has finished.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/status.hpp"

namespace plimso::core::relay {

// The finished lines of one look at a growing text file.
struct NewLines {
    // Each finished line without its terminator, followed by one "\n".
    std::vector<std::string> lines;
    // The byte offset just after the last finished line; the starting offset
    // when no line was finished, so an unfinished tail is read again next time.
    std::uint64_t position = 0;
};

// Splits data into finished lines and appends them to out.lines. A line ends
// at "\n", "\r\n" or a lone "\r", as a text file read with universal newlines
// ends its lines. Text after the last terminator is not finished; neither is
// a "\r" that is the last byte, since the writer may yet add the "\n" of a
// "\r\n". Returns the number of bytes of data the finished lines take.
std::size_t split_finished_lines(std::string_view data, NewLines& out);

// Reads the file at path (bytes, as os.fsencode gives them) from the byte
// offset position to the end it has now and returns its finished lines with
// the offset after them. The file is open for this call only, and the open
// never blocks: anything but a regular file (a FIFO, a device) is a delegate
// status for the caller's general path. A failed open or read is an os_error
// with its errno and path; running out of memory is no_memory.
io::Result<NewLines> read_new_lines(const std::string& path, std::uint64_t position);

}  // namespace plimso::core::relay
