#pragma once

#include <cstdint>
#include <string>

namespace plimso::core::text {

// Appends the interpreter's repr of a double to out: the shortest text that
// reads back to the same value, fixed notation for decimal exponents -4..15
// (always with a fractional part, "12.0"), scientific otherwise ("1e-05",
// "1e+16", "1.5e+300"), and "nan", "inf", "-inf" for the special values.
void append_float_repr(std::string& out, double value);

// Returns the interpreter's repr of a double (see append_float_repr).
std::string float_repr(double value);

// Appends a signed integer in plain decimal, as the interpreter prints it.
void append_int(std::string& out, std::int64_t value);

}  // namespace plimso::core::text
