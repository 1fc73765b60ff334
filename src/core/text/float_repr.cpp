/*
 * Formats a double as Python's repr lays it out: to_chars gives the shortest digits that
 * round-trip, and these are written in fixed notation for exponents -4 to 15, in scientific
 * notation otherwise.
 */
#include "core/text/float_repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plimso::core::text {

void append_float_repr(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    // Writing the sign first and dropping it keeps -0.0 as "-0.0" and leaves only positive values
    // below.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Scientific shortest form gives the round-trip digits and the exponent
    // in one go ("6.0599999999999994e+01"); the layout is then Python's.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* e = buf;
    while (e < res.ptr && *e != 'e') ++e;
    // A shortest double has at most 17 significant digits, so 24 places are enough.
    char digits[24];
    int ndigits = 0;
    for (const char* p = buf; p < e; ++p) {
        if (*p != '.') digits[ndigits++] = *p;
    }
    int exponent = 0;
    // The plus sign is skipped because from_chars does not accept one; "e-05" parses as -5.
    std::from_chars(*(e + 1) == '+' ? e + 2 : e + 1, res.ptr, exponent);

    // For example, 1e16 (exponent 16) gives "1e+16", while 0.0001 (exponent -4) stays "0.0001".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits + 1, ndigits - 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        int mag = std::abs(exponent);
        if (mag < 10) out += '0';
        out += std::to_string(mag);
        return;
    }
    // For example, digits "1" with exponent -3 give point -2, so "0.001"; digits "15" with
    // exponent 3 give point 4, so "1500.0".
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits, ndigits);
    } else if (point >= ndigits) {
        out.append(digits, ndigits);
        out.append(static_cast<size_t>(point - ndigits), '0');
        out += ".0";
    } else {
        out.append(digits, point);
        out += '.';
        out.append(digits + point, ndigits - point);
    }
}

std::string float_repr(double value) {
    std::string out;
    append_float_repr(out, value);
    return out;
}

void append_int(std::string& out, std::int64_t value) {
    // An int64 needs at most 20 characters with its sign.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace plimso::core::text
