#pragma once

// Reading of the two-field list files (image/label and image/XML lists): the
// text is cut into lines, each line is stripped and split at the first
// separator. Everything works on UTF-8 bytes and returns byte ranges, so the
// caller decides how to turn the fields into strings.

#include <cstddef>
#include <string_view>

#include "core/status.hpp"
#include "core/text/utf8.hpp"

namespace plimso::core::listfile {

// One field of a list line: a byte range of the text and whether it is pure ASCII.
struct Field {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool ascii = true;
};

// One list line: the image path, the text after the first separator, and
// whether the image path lacks an extension (so a suffix is to be added).
struct ListRecord {
    Field first;
    Field second;
    bool lacks_extension = false;
};

// True when code point is whitespace for the interpreter's str.strip().
bool is_python_space(char32_t code_point);

// The byte offset of the first character of a field (UTF-8) that a list
// whose lines are split at every blank cannot carry whole: a blank, a double
// quote (the CSV writer would quote the field) or a character at which
// str.splitlines() ends a line ("\n", "\r", "\v", "\f", "\x1c" to "\x1e",
// U+0085, U+2028, U+2029); npos when there is none.
std::size_t first_unlistable(std::string_view field);

// True when the last path component (after the last '/') has an extension:
// a '.' with at least one character other than '.' before it in that component.
bool has_extension(std::string_view path);

// Reads the lines of valid UTF-8 text one by one. Lines end at "\n", "\r\n" or
// a lone "\r", and a last line without an end counts. Each line is stripped of
// whitespace at both ends and split at the first occurrence of the separator;
// field 2 is everything after that occurrence, unstripped. A line that cannot
// be split so (it lacks the separator, or the separator is empty) ends the
// reading with a delegate status: the caller hands failed_line() to the
// interpreter's own split, whose error is the one to report.
class ListReader {
public:
    // text and sep must outlive the reader; kind is what text::check_utf8 found
    // (not `invalid`), so that fields of ASCII text need no scan.
    ListReader(std::string_view text, std::string_view sep, text::TextKind kind);

    // The number of lines in the text, found without splitting them.
    std::size_t line_count() const;

    // Reads the next line into record. Returns false at the end of the text or
    // when the line cannot be split; status() tells which.
    bool next(ListRecord& record);

    // ok while every line so far was split, else delegate with line set to
    // the 0-based number of the line that could not be split.
    const Status& status() const { return status_; }

    // The line that could not be split, without its line end.
    std::string_view failed_line() const { return failed_line_; }

    // 0-based number of the next line to read (of the failing line after a failure).
    std::size_t line() const { return line_; }

private:
    std::string_view text_;
    std::string_view sep_;
    bool ascii_;
    bool has_cr_;
    std::size_t pos_ = 0;
    std::size_t line_ = 0;
    Status status_;
    std::string_view failed_line_;

    // The end of the line that starts at pos and the start of the next one.
    void line_bounds(std::size_t pos, std::size_t& end, std::size_t& next) const;
};

}  // namespace plimso::core::listfile
