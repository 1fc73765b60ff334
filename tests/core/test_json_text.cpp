/*
 * Checks that append_json_string and append_json_number produce the interpreter encoder's exact
 * text for escapes, non-ASCII characters and non-finite numbers.
 */
#include "core/text/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using plimso::core::text::append_json_number;
using plimso::core::text::append_json_string;

namespace {

// Encodes into a fresh string, so each expectation sees one encoding alone.
std::string str(std::string_view s, bool ascii) {
    std::string out;
    append_json_string(out, s, ascii);
    return out;
}

}  // namespace

// Expected texts are json.dumps(s, ensure_ascii=...) of the same strings.
TEST(JsonText, StringsAsTheInterpretersEncoder) {
    const std::string mixed = "a\"b\\c\n\r\t\b\f\x01\x1f\x7f é€😀";
    EXPECT_EQ(str(mixed, true),
              "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f \\u00e9\\u20ac\\ud83d\\ude00\"");
    EXPECT_EQ(str(mixed, false), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é€😀\"");
    EXPECT_EQ(str("", true), "\"\"");
}

TEST(JsonText, Numbers) {
    std::string out;
    // Non-finite values become NaN, Infinity and -Infinity, and 12.0 keeps its ".0".
    for (double v : {0.1, 1e-05, 12.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        append_json_number(out, v);
        out += ' ';
    }
    EXPECT_EQ(out, "0.1 1e-05 12.0 NaN Infinity -Infinity ");
}
