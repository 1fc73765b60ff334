#pragma once

// The one UTF-8 check of the core: whether bytes are text that the
// interpreter's strict UTF-8 codec decodes, and whether they are ASCII alone
// (whose characters need no decoding at all).

#include <string_view>

namespace plimso::core::text {

// What a text holds, as far as its decoding is concerned.
enum class TextKind {
    invalid,  // not UTF-8 in the strict form (see check_utf8)
    ascii,    // ASCII only
    utf8,     // valid UTF-8 with characters beyond ASCII
};

// Checks that text is UTF-8 in the strict form (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), as the interpreter's UTF-8 codec demands.
TextKind check_utf8(std::string_view text);

}  // namespace plimso::core::text
