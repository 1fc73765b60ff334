#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plimso::core::text {

// Streams JSON text in the indented layout of policy documents: every member
// and element on a line of its own, 4 blanks per level of nesting, "," at the
// end of a line between items, ": " between a key and its value, an empty
// container as its two brackets, and no line end after the closing bracket.
// Strings are taken as UTF-8 and written as themselves apart from the JSON
// escapes (quotation mark, backslash, control characters); bytes at or above
// 0x80 pass unchanged, so non-ASCII text stays readable.
class IndentedJsonWriter {
public:
    // Opens an array or object as the next value; close it with the matching end call.
    void begin_array();
    void end_array();
    void begin_object();
    void end_object();

    // Writes a member key inside an object; the member's value follows.
    void key(std::string_view utf8);

    // Writes a string value, escaped.
    void string(std::string_view utf8);

    // Writes a float the way the interpreter's JSON encoder does: its repr,
    // or NaN, Infinity and -Infinity for the values JSON has no form for.
    void number(double value);

    // Writes an integer in plain decimal.
    void integer(std::int64_t value);

    // Writes text that is already a JSON literal (a long integer's digits,
    // true, false, null).
    void literal(std::string_view text);

    // The text written so far.
    const std::string& text() const { return out_; }

private:
    void begin_value();
    void begin_container(char open);
    void end_container(char close);
    void newline_indent();

    std::string out_;
    // One flag per open container: whether it holds an item yet.
    std::vector<bool> has_items_;
    bool after_key_ = false;
};

}  // namespace plimso::core::text
