#pragma once

#include <string>
#include <string_view>

namespace plimso::core::text {

// Appends a double as the interpreter's JSON encoder writes it: NaN, Infinity,
// -Infinity for the special values, repr() otherwise.
void append_json_number(std::string& out, double value);

// Appends a UTF-8 text as a JSON string the way the interpreter's encoder does:
// quote, backslash and control characters escaped (lower-case hex). With
// ensure_ascii, everything outside space..tilde is also written as \uXXXX
// (surrogate pairs above U+FFFF); without it, other characters stay as they are.
void append_json_string(std::string& out, std::string_view utf8, bool ensure_ascii);

}  // namespace plimso::core::text
