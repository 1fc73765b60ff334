/*
 * Checks check_utf8's three-way answer (ascii, utf8 or invalid) against a byte-by-byte reference
 * over every two-byte pair at several alignments and with sampled third bytes, over every single
 * byte, and over chosen four-byte edge forms, alone and inside longer text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text/utf8.hpp"

namespace text = plimso::core::text;

// Every pair of bytes (after ASCII prefixes of lengths around the word size),
// three-byte forms at the edges of their ranges and four-byte forms against
// the standard's table of well-formed UTF-8.
TEST(Utf8, MatchesTheWellFormedTable) {
    // Reference decoder: the lead byte sets the length and the allowed range of the second byte,
    // narrowed after E0, ED, F0 and F4 to exclude overlong forms, surrogates and values past the
    // last code point; later bytes need only the 10xxxxxx pattern.
    auto well_formed = [](const std::string& s) {
        std::size_t i = 0;
        while (i < s.size()) {
            const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
            const unsigned char b0 = b(0);
            std::size_t len;
            unsigned char lo = 0x80, hi = 0xBF;
            if (b0 < 0x80) len = 1;
            else if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
            else if (b0 == 0xE0) len = 3, lo = 0xA0;
            else if (b0 == 0xED) len = 3, hi = 0x9F;
            else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
            else if (b0 == 0xF0) len = 4, lo = 0x90;
            else if (b0 == 0xF4) len = 4, hi = 0x8F;
            else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
            else return false;
            // A lead byte whose sequence runs past the end of the string is invalid.
            if (i + len > s.size()) return false;
            if (len > 1 && (b(1) < lo || b(1) > hi)) return false;
            for (std::size_t k = 2; k < len; ++k) {
                if ((b(k) & 0xC0) != 0x80) return false;
            }
            i += len;
        }
        return true;
    };
    // invalid takes precedence; otherwise any byte of 0x80 or above makes the text utf8, else it
    // is ascii.
    auto expected = [&](const std::string& s) {
        if (!well_formed(s)) return text::TextKind::invalid;
        for (char c : s) {
            if (static_cast<unsigned char>(c) >= 0x80) return text::TextKind::utf8;
        }
        return text::TextKind::ascii;
    };
    // Third bytes at each edge of ASCII and of the continuation range 0x80 to 0xBF.
    const unsigned char thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            const std::string pair{static_cast<char>(first), static_cast<char>(second)};
            // Prefixes of 0 to 16 bytes place the pair at the start, just before, at and after an
            // 8-byte boundary, and at 16.
            for (std::size_t prefix : {0, 1, 7, 8, 9, 16}) {
                const std::string s = std::string(prefix, 'a') + pair;
                ASSERT_EQ(text::check_utf8(s), expected(s)) << first << " " << second << " " << prefix;
            }
            for (unsigned char third : thirds) {
                const std::string s = pair + static_cast<char>(third);
                ASSERT_EQ(text::check_utf8(s), expected(s)) << first << " " << second << " " << int(third);
            }
        }
        const std::string one(1, static_cast<char>(first));
        ASSERT_EQ(text::check_utf8(one), expected(one)) << first;
    }
    for (std::string s : {"\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80",
                          "\xf3\xbf\xbf\xbf", "\xf5\x80\x80\x80", "\xf0\x90\x80", "\xed\xa0\x80"}) {
        EXPECT_EQ(text::check_utf8(s), expected(s)) << s;
        // Each form is also checked after 13 ASCII bytes and before a tail, away from the string's
        // start and end.
        EXPECT_EQ(text::check_utf8(std::string(13, 'x') + s + "tail"), expected(s + "tail")) << s;
    }
}
