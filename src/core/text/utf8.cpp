#include "core/text/utf8.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace plimso::core::text {

TextKind check_utf8(std::string_view text) {
    // Eight ASCII bytes at a time up to the first other byte: most lists and
    // names are ASCII, and an ASCII prefix is whole characters, so that the
    // vector validation only sees the rest.
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == n) return TextKind::ascii;
    return simdjson::validate_utf8(text.data() + i, n - i) ? TextKind::utf8 : TextKind::invalid;
}

}  // namespace plimso::core::text
