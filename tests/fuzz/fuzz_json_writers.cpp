// libFuzzer target for the number and JSON text writers; the first byte
// picks what the rest of the input becomes:
// - a double and an integer: the repr reads back (strtod) to the same bits,
//   has the shortest digits that do (the correctly rounded ones when those
//   are as short) and the interpreter's layout; the JSON number and the
//   integer read back too;
// - a text: the JSON string is a valid JSON document that decodes (simdjson)
//   to the same bytes, pure ASCII with lower-case escapes when asked,
//   otherwise passing every byte above 0x7f unchanged; invalid UTF-8 must
//   only not crash;
// - a tree of arrays, objects and scalars written with the indented writer:
//   the text equals a plain recursive rendering of the layout and parses
//   back (simdjson) to the same tree.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "core/text/float_repr.hpp"
#include "core/text/indented_json.hpp"
#include "core/text/json_text.hpp"

namespace text = plimso::core::text;

namespace {

// The entry point spends one byte to pick a check, and each check compares the writers against an
// independent reference: snprintf and strtod for numbers, and simdjson for strings and trees. For
// documents, make_node grows a random tree from the input, write feeds it to IndentedJsonWriter,
// render builds the expected text by the layout rules, and matches walks the parsed result beside
// the tree. The string and document checks share one static simdjson parser. Each failed condition
// goes through fuzz::require under this target's name.
void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_json_writers", what); }

using fuzz::Input;

// Compares representations, not values, so -0.0 and 0.0 differ and a NaN can equal itself; ==
// would get both cases wrong.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Numbers

void check_repr(double d) {
    // The repr is also checked when it is appended after existing text: it must leave the prefix
    // alone and add exactly the standalone string.
    const std::string s = text::float_repr(d);
    std::string prefixed = "x";
    text::append_float_repr(prefixed, d);
    require(prefixed == "x" + s, "append_float_repr does not append the repr");
    std::string json;
    text::append_json_number(json, d);
    // Non-finite values return early with fixed spellings, so the layout checks below only see
    // finite numbers.
    if (std::isnan(d)) {
        require(s == "nan" && json == "NaN", "NaN spelled wrongly");
        return;
    }
    if (std::isinf(d)) {
        require(s == (d > 0 ? "inf" : "-inf") && json == (d > 0 ? "Infinity" : "-Infinity"),
                "an infinity spelled wrongly");
        return;
    }
    require(json == s, "a finite JSON number is not the repr");
    char* end = nullptr;
    // end must reach the terminator, so strtod has to consume the whole repr and not just a
    // readable prefix.
    require(same_bits(std::strtod(s.c_str(), &end), d) && *end == '\0', "the repr does not read back");

    // Layout: [-]digits.digits in fixed notation for decimal exponents
    // -4..15, else d[.digits]e(+|-)dd[d]; the significant digits in `digits`.
    std::size_t i = s[0] == '-' ? 1 : 0;
    // signbit, unlike d < 0, makes -0.0 require a leading minus.
    require((s[0] == '-') == std::signbit(d), "the sign is wrong");
    const std::size_t e = s.find('e');
    std::string digits;
    int exponent;  // of the first significant digit
    // No 'e' means fixed notation, which must contain a point with at least one digit on each
    // side.
    if (e == std::string::npos) {
        const std::size_t point = s.find('.');
        require(point != std::string::npos && point > i && point + 1 < s.size(), "fixed notation without a point");
        require(s.find_first_not_of("0123456789", i) == point && s.find_first_not_of("0123456789", point + 1) ==
                                                                       std::string::npos,
                "fixed notation with other characters");
        // A leading zero is allowed only as the single integer digit, as in "0.5"; "05.0" fails.
        require(point - i == 1 || s[i] != '0', "a leading zero");
        // A trailing zero is allowed only as the single fraction digit, as in "1.0"; "1.50" fails.
        require(s.size() - point == 2 || s.back() != '0', "a trailing zero in the fraction");
        digits = s.substr(i, point - i) + s.substr(point + 1);
        const std::size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) {
            // All digits zero (after any sign) is only valid for a zero d, written "0.0", and -0.0
            // gives "-0.0".
            require(d == 0 && s.substr(i) == "0.0", "zero spelled wrongly");
            return;
        }
        // Worked example: "0.00123" gives point 1, digits "000123" and first 3, so the exponent is
        // 1 - 1 - 3 = -3; "123.5" gives 3 - 1 - 0 = 2.
        exponent = static_cast<int>(point - i) - 1 - static_cast<int>(first);
        digits = digits.substr(first);
        require(exponent >= -4 && exponent < 16, "fixed notation outside exponents -4..15");
    } else {
        // Scientific notation: one nonzero digit, an optional non-empty fraction that does not end
        // in zero, then 'e' and a sign.
        require(is_digit(s[i]) && s[i] != '0', "scientific notation starts without a digit");
        std::size_t m = i + 1;
        if (s[m] == '.') {
            require(m + 1 < e && s[e - 1] != '0', "an empty or zero-ended fraction");
            for (std::size_t k = m + 1; k < e; ++k) require(is_digit(s[k]), "a non-digit in the fraction");
            m = e;
        }
        require(m == e && (s[e + 1] == '+' || s[e + 1] == '-'), "an exponent without sign");
        const std::string mag = s.substr(e + 2);
        // The exponent has two digits, or three with no leading zero, so "1e+05" and "1e+100" pass
        // and "1e+5" and "1e+005" fail.
        require(mag.size() >= 2 && mag.size() <= 3 && mag.find_first_not_of("0123456789") == std::string::npos &&
                    (mag.size() == 2 || mag[0] != '0'),
                "an exponent of the wrong width");
        exponent = std::atoi(mag.c_str()) * (s[e + 1] == '-' ? -1 : 1);
        require(exponent < -4 || exponent >= 16, "scientific notation inside exponents -4..15");
        // The significant digits are the lead digit plus the fraction, so "1.25e-07" gives "125".
        digits = s.substr(i, 1) + (e > i + 1 ? s.substr(i + 2, e - i - 2) : "");
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // The fewest digits with which the correctly rounded decimal reads back.
    int fewest = 1;
    char buf[40];
    // Tries 1, 2, … significant digits of printf's correctly rounded form and stops at the first
    // that reads back; 17 digits always round-trip a double, so fewest never needs more.
    for (; fewest < 17; ++fewest) {
        std::snprintf(buf, sizeof buf, "%.*e", fewest - 1, d);
        if (same_bits(std::strtod(buf, nullptr), d)) break;
    }
    require(digits.size() <= static_cast<std::size_t>(fewest), "the repr is not the shortest");
    // When the repr ties the shortest length, its digits and exponent must be exactly the
    // correctly rounded ones; fabs keeps a sign out of buf.
    if (digits.size() == static_cast<std::size_t>(fewest)) {
        std::snprintf(buf, sizeof buf, "%.*e", fewest - 1, std::fabs(d));
        std::string rounded;
        for (const char* c = buf; *c && *c != 'e'; ++c) {
            if (*c != '.') rounded += *c;
        }
        while (rounded.size() > 1 && rounded.back() == '0') rounded.pop_back();
        // The text after 'e' in buf, such as "e-07", converts to the exponent -7 for comparison.
        require(rounded == digits && std::atoi(std::strchr(buf, 'e') + 1) == exponent,
                "the repr is not the closest of the shortest");
    }
}

// Writing after an "x" prefix checks that append_int adds to the string without replacing it.
void check_int(std::int64_t v) {
    std::string s = "x";
    text::append_int(s, v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "x%lld", static_cast<long long>(v));
    require(s == buf, "an integer is written wrongly");
}

// ---------------------------------------------------------------------------
// Strings

simdjson::dom::parser& parser() {
    // One parser serves every input, so its buffers are allocated once; each parse replaces what
    // the previous one returned.
    static simdjson::dom::parser p;
    return p;
}

void check_string(std::string_view text, bool ensure_ascii) {
    // The "[" prefix tests appending, and size >= 3 means the prefix plus at least the two quotes
    // of an empty string.
    std::string out = "[";
    text::append_json_string(out, text, ensure_ascii);
    require(out.size() >= 3 && out[1] == '"' && out.back() == '"', "a JSON string is not quoted");
    const std::string_view written = std::string_view(out).substr(1);
    // Invalid UTF-8 only has to be quoted without crashing; the decoding checks below need valid
    // text.
    if (!simdjson::validate_utf8(text.data(), text.size())) return;

    std::string_view decoded;
    // padded_string copies the text with the trailing padding that simdjson's parser requires.
    const simdjson::padded_string doc(written);
    require(parser().parse(doc).get_string().get(decoded) == simdjson::SUCCESS, "a JSON string does not parse");
    require(decoded == text, "a JSON string decodes to other bytes");
    if (ensure_ascii) {
        for (std::size_t k = 0; k < written.size(); ++k) {
            const auto c = static_cast<unsigned char>(written[k]);
            require(c >= 0x20 && c < 0x7f, "ensure_ascii left a byte outside space..tilde");
            if (c == '\\' && written[k + 1] == 'u') {
                require(written.substr(k + 2, 4).find_first_not_of("0123456789abcdef") == std::string_view::npos,
                        "an escape not in lower-case hex");
            }
            if (c == '\\') ++k;  // the escaped character is not a backslash of its own
        }
    } else {
        // The high bytes are compared in order, so bytes above 0x7f must be neither escaped,
        // dropped nor reordered.
        std::string high_in, high_out;
        for (char c : text) if (static_cast<unsigned char>(c) >= 0x80) high_in += c;
        for (char c : written) if (static_cast<unsigned char>(c) >= 0x80) high_out += c;
        require(high_in == high_out, "a byte above 0x7f was not passed unchanged");
    }
}

// ---------------------------------------------------------------------------
// Indented documents

struct Node {
    // The order matters: make_node forms 2 + pick % 4 to reach only the four scalar kinds, string
    // through literal.
    enum Kind { array, object, string, number, integer, literal } kind;
    std::string text;  // string value, or literal text
    double real = 0;
    std::int64_t whole = 0;
    std::vector<Node> items;
    // Parallel to items; keys may repeat, and matches compares them by position.
    std::vector<std::string> keys;  // of an object's items
};

// Pieces of valid UTF-8 that strings are made of: plain, escaped and
// multi-byte characters.
constexpr std::string_view kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                        "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0", ":"};

std::string make_text(Input& in) {
    std::string s;
    // A string is 0 to 5 pieces drawn from the 16 in kPieces, so it is always valid UTF-8.
    for (int n = in.byte() % 6; n > 0; --n) s += kPieces[in.byte() % 16];
    return s;
}

Node make_node(Input& in, int depth, int& budget) {
    Node node;
    const int pick = in.byte() % 6;
    // Past depth 6 or once the budget is spent, only scalars are made; the budget counts every
    // node, which bounds the size of the tree.
    node.kind = static_cast<Node::Kind>(depth >= 6 || budget <= 0 ? 2 + pick % 4 : pick);
    --budget;
    switch (node.kind) {
        case Node::array:
        case Node::object:
            // A container gets 0 to 4 children, and an object reads each key before its value.
            for (int n = in.byte() % 5; n > 0; --n) {
                if (node.kind == Node::object) node.keys.push_back(make_text(in));
                node.items.push_back(make_node(in, depth + 1, budget));
            }
            break;
        case Node::string: node.text = make_text(in); break;
        case Node::number:
            node.real = in.raw<double>();
            // A non-finite double would be written as NaN or Infinity, which the simdjson parse
            // rejects, so it is replaced by a finite byte / 8.
            if (!std::isfinite(node.real)) node.real = in.byte() / 8.0;
            break;
        case Node::integer: node.whole = in.raw<std::int64_t>(); break;
        case Node::literal: {
            static constexpr const char* kLiterals[] = {"true", "false", "null"};
            node.text = kLiterals[in.byte() % 3];
            break;
        }
    }
    return node;
}

// Replays the tree as writer calls in document order, with each object key given just before its
// value.
void write(text::IndentedJsonWriter& w, const Node& node) {
    switch (node.kind) {
        case Node::array:
            w.begin_array();
            for (const Node& item : node.items) write(w, item);
            w.end_array();
            break;
        case Node::object:
            w.begin_object();
            for (std::size_t k = 0; k < node.items.size(); ++k) {
                w.key(node.keys[k]);
                write(w, node.items[k]);
            }
            w.end_object();
            break;
        case Node::string: w.string(node.text); break;
        case Node::number: w.number(node.real); break;
        case Node::integer: w.integer(node.whole); break;
        case Node::literal: w.literal(node.text); break;
    }
}

// The layout by its rules, recursively.
void render(std::string& out, const Node& node, int level) {
    // Each item sits on its own line indented 4 spaces per level, items are separated by ",\n",
    // and the closing bracket drops back to the parent's indent. At level 0, [1] renders as "[\n
    // 1\n]", and an empty container stays "[]" or "{}".
    if (node.kind == Node::array || node.kind == Node::object) {
        const bool object = node.kind == Node::object;
        out += object ? '{' : '[';
        for (std::size_t k = 0; k < node.items.size(); ++k) {
            out += k ? ",\n" : "\n";
            out.append(4 * (level + 1), ' ');
            if (object) {
                text::append_json_string(out, node.keys[k], false);
                out += ": ";
            }
            render(out, node.items[k], level + 1);
        }
        if (!node.items.empty()) out += '\n' + std::string(4 * level, ' ');
        out += object ? '}' : ']';
    } else if (node.kind == Node::string) {
        text::append_json_string(out, node.text, false);
    } else if (node.kind == Node::number) {
        text::append_json_number(out, node.real);
    } else if (node.kind == Node::integer) {
        text::append_int(out, node.whole);
    } else {
        out += node.text;
    }
}

// Walks the parsed element and the tree together; any kind, size, key or value mismatch returns
// false.
bool matches(simdjson::dom::element e, const Node& node) {
    using simdjson::dom::element_type;
    switch (node.kind) {
        case Node::array: {
            simdjson::dom::array a;
            if (e.get_array().get(a) != simdjson::SUCCESS || a.size() != node.items.size()) return false;
            std::size_t k = 0;
            for (simdjson::dom::element item : a) {
                if (!matches(item, node.items[k++])) return false;
            }
            return true;
        }
        case Node::object: {
            simdjson::dom::object o;
            if (e.get_object().get(o) != simdjson::SUCCESS || o.size() != node.items.size()) return false;
            std::size_t k = 0;
            for (simdjson::dom::key_value_pair field : o) {
                if (field.key != node.keys[k] || !matches(field.value, node.items[k])) return false;
                ++k;
            }
            return true;
        }
        case Node::string: {
            std::string_view s;
            return e.get_string().get(s) == simdjson::SUCCESS && s == node.text;
        }
        case Node::number: {
            double d;
            // The type must be DOUBLE: a repr always has a point or an exponent, as in "1.0", so
            // an integral double must not parse back as an integer.
            return e.type() == element_type::DOUBLE && e.get_double().get(d) == simdjson::SUCCESS &&
                   same_bits(d, node.real);
        }
        case Node::integer: {
            std::int64_t i;
            return e.get_int64().get(i) == simdjson::SUCCESS && i == node.whole;
        }
        case Node::literal: {
            if (node.text == "null") return e.is_null();
            bool b;
            return e.get_bool().get(b) == simdjson::SUCCESS && b == (node.text == "true");
        }
    }
    return false;
}

void check_document(Input& in) {
    // At most 48 nodes, which keeps trees and their texts small.
    int budget = 48;
    const Node root = make_node(in, 0, budget);
    text::IndentedJsonWriter writer;
    write(writer, root);
    std::string expected;
    render(expected, root, 0);
    // The text must match the rules exactly before the parse checks that it also means the same
    // tree.
    require(writer.text() == expected, "the indented layout differs from its rules");
    const simdjson::padded_string doc(writer.text());
    simdjson::dom::element parsed;
    require(parser().parse(doc).get(parsed) == simdjson::SUCCESS,
            "an indented document does not parse");
    require(matches(parsed, root), "an indented document parses to another tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Input in{data, size};
    // 0 checks numbers, 1 or 2 check strings (half the selectors), and 3 checks a document.
    switch (in.byte() % 4) {
        case 0:
            check_repr(in.raw<double>());
            check_int(in.raw<std::int64_t>());
            break;
        case 1:
        case 2: {
            // The low bit of the next byte chooses ensure_ascii, and the rest of the input is the
            // text.
            const bool ensure_ascii = in.byte() & 1;
            check_string(std::string_view(reinterpret_cast<const char*>(in.p), in.n), ensure_ascii);
            break;
        }
        default: check_document(in); break;
    }
    return 0;
}
