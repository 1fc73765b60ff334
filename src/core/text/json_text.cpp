/*
 * Writes doubles and UTF-8 texts as JSON the way the interpreter's encoder does. Non-finite
 * numbers become bare words, others their repr. Strings copy runs of plain bytes in one append and
 * escape the rest one at a time; a multi-byte character is decoded only with ensure_ascii, since
 * without it every byte from 0x80 up counts as plain.
 */
#include "core/text/json_text.hpp"

#include <cmath>

#include "core/text/float_repr.hpp"

namespace plimso::core::text {

void append_json_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        append_float_repr(out, value);
    }
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 15];
    out += kHex[(unit >> 8) & 15];
    out += kHex[(unit >> 4) & 15];
    out += kHex[unit & 15];
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    // Bytes that go out unchanged; without ensure_ascii that is every byte of
    // a multi-byte character and DEL too.
    const unsigned limit = ensure_ascii ? 0x7f : 0x100;
    auto plain = [limit](unsigned c) { return c >= 0x20 && c < limit && c != '"' && c != '\\'; };
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (plain(c)) {
            const auto* run = p;
            while (p < end && plain(*p)) ++p;
            out.append(reinterpret_cast<const char*>(run), p - run);
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: append_u_escape(out, c);
            }
            ++p;
            continue;
        }
        // Decode one UTF-8 sequence; the texts come from decoded interpreter
        // strings or a validating parser, so they are well formed.
        unsigned cp;
        int extra;
        if (c >= 0xf0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else {
            cp = c & 0x1f;
            extra = 1;
        }
        ++p;
        for (int k = 0; k < extra && p < end; ++k, ++p) cp = (cp << 6) | (*p & 0x3f);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xd800 | (cp >> 10));
            append_u_escape(out, 0xdc00 | (cp & 0x3ff));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

}  // namespace plimso::core::text
