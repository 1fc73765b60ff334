#include "core/text/indented_json.hpp"


#include "core/text/float_repr.hpp"
#include "core/text/json_text.hpp"

namespace plimso::core::text {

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
    append_json_string(out_, utf8, /*ensure_ascii=*/false);
    out_ += ": ";
    after_key_ = true;
}

void IndentedJsonWriter::string(std::string_view utf8) {
    begin_value();
    append_json_string(out_, utf8, /*ensure_ascii=*/false);
}

void IndentedJsonWriter::number(double value) {
    begin_value();
    append_json_number(out_, value);
}

void IndentedJsonWriter::integer(std::int64_t value) {
    begin_value();
    append_int(out_, value);
}

void IndentedJsonWriter::literal(std::string_view text) {
    begin_value();
    out_ += text;
}

}  // namespace plimso::core::text
