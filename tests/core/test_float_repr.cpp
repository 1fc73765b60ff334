/*
 * Checks that float_repr gives exactly the listed text for each double, and that append_int
 * appends signed 64-bit decimals to a string it is given.
 */
#include "core/text/float_repr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using plimso::core::text::float_repr;

TEST(FloatRepr, MatchesInterpreterForms) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs fix where the notation switches. 0.0001 and 1e15 stay positional, while 1e-05 and
    // 1e+16 take an exponent of at least two digits. Integral values keep a trailing .0, and -0.0
    // keeps its sign.
    const Case cases[] = {
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {1e+16, "1e+16"},
        {12.0, "12.0"},
        {60.599999999999994, "60.599999999999994"},
        {std::nan(""), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {-2.5e-7, "-2.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.5, "1.5"},
        {100.0, "100.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_repr(c.value), c.text) << c.text;
    }
}

TEST(FloatRepr, AppendInt) {
    std::string out;
    plimso::core::text::append_int(out, -42);
    out += ' ';
    // The minimum has no positive counterpart in int64, so its digits test the one value that
    // cannot be negated.
    plimso::core::text::append_int(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "-42 -9223372036854775808");
}
