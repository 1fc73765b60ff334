/*
 * Builds indented JSON text into out_ from a stream of begin/end, key and value calls, and places
 * the commas, newlines and four-space indentation itself. The has_items_ stack holds one flag per
 * open container, telling whether that container has a child yet. The after_key_ flag marks that
 * the next value belongs on its key's line. For example, begin_object, key("a"), integer(1),
 * end_object gives "{", a newline, four spaces, "a": 1, a newline and "}".
 */
#include "core/policy/json_text.hpp"

#include <cmath>

#include "core/common/float_repr.hpp"

namespace plimso::core::policy {

namespace {
constexpr std::size_t kIndentWidth = 4;
}

void IndentedJsonWriter::newline_indent() {
    out_ += '\n';
    out_.append(has_items_.size() * kIndentWidth, ' ');
}

// Every value but a member's (which follows its key on the same line) starts
// on a fresh line inside its container, after a comma when it is not the first.
void IndentedJsonWriter::begin_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At the top level nothing is written before a value, so consecutive top-level values are
    // joined with nothing between them.
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline_indent();
}

void IndentedJsonWriter::begin_container(char open) {
    begin_value();
    out_ += open;
    has_items_.push_back(false);
}

// An empty container closes on the same line as it opened: "[]", "{}".
void IndentedJsonWriter::end_container(char close) {
    // Every end must pair with an earlier begin, since back() on an empty stack is undefined. The
    // pop comes before the newline so the closing bracket sits at its opener's indentation.
    bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items) newline_indent();
    out_ += close;
}

void IndentedJsonWriter::begin_array() { begin_container('['); }
void IndentedJsonWriter::end_array() { end_container(']'); }
void IndentedJsonWriter::begin_object() { begin_container('{'); }
void IndentedJsonWriter::end_object() { end_container('}'); }

void IndentedJsonWriter::key(std::string_view utf8) {
    begin_value();
    append_escaped(utf8);
    out_ += ": ";
    after_key_ = true;
}

void IndentedJsonWriter::string(std::string_view utf8) {
    begin_value();
    append_escaped(utf8);
}

void IndentedJsonWriter::number(double value) {
    begin_value();
    if (std::isnan(value)) {
        out_ += "NaN";
    } else if (std::isinf(value)) {
        out_ += value > 0 ? "Infinity" : "-Infinity";
    } else {
        append_float_repr(out_, value);
    }
}

void IndentedJsonWriter::integer(std::int64_t value) {
    begin_value();
    append_int(out_, value);
}

void IndentedJsonWriter::literal(std::string_view text) {
    begin_value();
    out_ += text;
}

void IndentedJsonWriter::append_escaped(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : utf8) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                if (u < 0x20) {
                    out_ += "\\u00";
                    out_ += kHex[u >> 4];
                    out_ += kHex[u & 0xF];
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
}

}  // namespace plimso::core::policy
