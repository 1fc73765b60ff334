#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Reads path from the byte offset position to the end the file has now and
// returns its finished lines with the offset after them. The file is opened
// for this call only. Throws std::system_error with the errno of a failed
// open or read.
NewLines read_new_lines(const std::string& path, std::uint64_t position);

}  // namespace plimso::core::relay
