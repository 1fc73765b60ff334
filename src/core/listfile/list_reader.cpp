/*
 * Splits a text into lines of two fields, decoding it as valid UTF-8. Each line is stripped of
 * Python whitespace and cut at the first occurrence of the separator. ListReader keeps a byte
 * position and a line counter. After a line it cannot split, next() stores a delegate status and
 * the raw line, and returns false from then on. Fields are offsets into the text with an ASCII
 * flag.
 */
#include "core/listfile/list_reader.hpp"

#include <cstdint>
#include <cstring>

namespace plimso::core::listfile {

namespace {

inline unsigned char byte_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// Decodes the code point that starts at i of valid UTF-8 text; len receives its byte count.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
    unsigned char b0 = byte_at(text, i);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    // Any lead byte from 0x80 up to 0xDF takes this branch. Example: C2 A0 gives (0x02 << 6) |
    // 0x20 = 0xA0.
    if (b0 < 0xE0) {
        len = 2;
        return (char32_t(b0 & 0x1F) << 6) | (byte_at(text, i + 1) & 0x3F);
    }
    if (b0 < 0xF0) {
        len = 3;
        return (char32_t(b0 & 0x0F) << 12) | (char32_t(byte_at(text, i + 1) & 0x3F) << 6) |
               (byte_at(text, i + 2) & 0x3F);
    }
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(byte_at(text, i + 1) & 0x3F) << 12) |
           (char32_t(byte_at(text, i + 2) & 0x3F) << 6) | (byte_at(text, i + 3) & 0x3F);
}

bool is_ascii(std::string_view text, std::size_t offset, std::size_t size) {
    const char* p = text.data() + offset;
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    }
    return true;
}

// When the whole text is ASCII the scan is skipped; otherwise each field is scanned alone, so a
// plain field of mixed text keeps the flag.
Field make_field(std::string_view text, std::size_t begin, std::size_t end, bool ascii_text) {
    return Field{begin, end - begin, ascii_text || is_ascii(text, begin, end - begin)};
}

// Narrows [begin, end) so that it neither starts nor ends with whitespace.
void strip(std::string_view text, std::size_t& begin, std::size_t& end) {
    std::size_t len = 0;
    while (begin < end && is_python_space(decode_at(text, begin, len))) begin += len;
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (byte_at(text, start) & 0xC0) == 0x80) --start;
        if (!is_python_space(decode_at(text, start, len))) break;
        end = start;
    }
}

}  // namespace

bool is_python_space(char32_t c) {
    // Covers tab through CR, 0x1C to 0x1F, and space.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t first_unlistable(std::string_view field) {
    for (std::size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = byte_at(field, i);
        // Returns the index of the first space, '"', '\n' to '\r' or 0x1C to 0x1E byte, or of the
        // UTF-8 forms of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9); npos when there is none.
        if (c == ' ' || c == '"' || (c >= '\n' && c <= '\r') || (c >= 0x1C && c <= 0x1E)) return i;
        if (c == 0xC2 && i + 1 < field.size() && byte_at(field, i + 1) == 0x85) return i;
        if (c == 0xE2 && i + 2 < field.size() && byte_at(field, i + 1) == 0x80 &&
            (byte_at(field, i + 2) == 0xA8 || byte_at(field, i + 2) == 0xA9)) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool has_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    // The last dot must lie in the last component with some non-dot before it: "a/b.txt" is true,
    // while "a/.bashrc" and "a.b/c" are false.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return false;
    }
    for (std::size_t i = start; i < dot; ++i) {
        if (path[i] != '.') return true;
    }
    return false;
}

// has_cr_ is found once so that line_bounds can use memchr for '\n' on texts without '\r'.
ListReader::ListReader(std::string_view text, std::string_view sep, text::TextKind kind)
    : text_(text), sep_(sep), ascii_(kind == text::TextKind::ascii), has_cr_(std::memchr(text.data(), '\r', text.size()) != nullptr) {}

void ListReader::line_bounds(std::size_t pos, std::size_t& end, std::size_t& next) const {
    const std::size_t n = text_.size();
    if (!has_cr_) {
        // Without carriage returns every line ends at '\n' and memchr can find it.
        const void* nl = std::memchr(text_.data() + pos, '\n', n - pos);
        end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : n;
        next = end < n ? end + 1 : n;
        return;
    }
    end = pos;
    while (end < n && text_[end] != '\n' && text_[end] != '\r') ++end;
    next = end;
    // "\r\n" is one break, as is a lone '\r' or '\n': for "a\r\nb", end is 1 and next is 3.
    if (next < n) next += (text_[next] == '\r' && next + 1 < n && text_[next + 1] == '\n') ? 2 : 1;
}

std::size_t ListReader::line_count() const {
    std::size_t count = 0, end, next;
    // A last line without a break still counts, and a final break adds no empty line: "a\nb\n"
    // counts 2.
    for (std::size_t pos = 0; pos < text_.size(); pos = next, ++count) line_bounds(pos, end, next);
    return count;
}

bool ListReader::next(ListRecord& record) {
    // Once a status is set, every later call returns false.
    if (!status_.ok() || pos_ >= text_.size()) return false;
    std::size_t begin = pos_, end, next;
    line_bounds(pos_, end, next);
    const std::size_t line_end = end;
    strip(text_, begin, end);
    const std::size_t at = sep_.empty() ? std::string_view::npos : text_.substr(begin, end - begin).find(sep_);
    if (at == std::string_view::npos) {
        // Keeps the unstripped line without its break; pos_ is not advanced past it.
        failed_line_ = text_.substr(pos_, line_end - pos_);
        status_ = Status::delegate(sep_.empty() ? "empty separator" : "line without the separator")
                      .at({.line = static_cast<std::int64_t>(line_)});
        return false;
    }
    record.first = make_field(text_, begin, begin + at, ascii_);
    // The fields are not stripped on their own: with separator '=', " a = b " gives "a " and " b".
    record.second = make_field(text_, begin + at + sep_.size(), end, ascii_);
    // Only the first field is tested, e.g. "dir/name" lacks an extension.
    record.lacks_extension = !has_extension(text_.substr(begin, at));
    pos_ = next;
    ++line_;
    return true;
}

}  // namespace plimso::core::listfile
