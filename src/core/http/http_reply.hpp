#pragma once

// Whether an HTTP reply arrived whole: the client reads the body with its
// HTTP library and hands what it saw here, so that a reply cut short (by the
// peer or by the attempt's deadline) is told from a complete one by one rule.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/status.hpp"

namespace plimso::core::http {

// What a client saw of one reply to a request that asked for the body
// without content coding (Accept-Encoding: identity).
struct ReplySeen {
    int status = 200;                                   // the status code
    std::optional<std::string_view> content_encoding;   // the Content-Encoding header; none by default
    std::optional<std::string_view> content_length;     // the Content-Length header; none by default
    std::optional<std::string_view> location;           // the Location header; none by default
    bool chunked = false;         // read as chunked up to its last chunk (else the reader fails); false by default
    std::uint64_t received = 0;   // the body's bytes as read; 0 by default
    bool deadline_passed = false; // the deadline passed before the reader stopped; false by default
};

// Fails `invalid` when the status is a redirect (3xx), naming the status and
// its `location` (none or empty: no target): an attempt follows no redirect,
// so that its limits hold for every reply it reads and the request goes to
// no host but the one named. Decidable from the head alone, before any of
// the body is read.
[[nodiscard]] Status check_status(int status, std::optional<std::string_view> location);

// Succeeds when the reply is complete and uncoded; otherwise fails
// `invalid` with why, in this order: a redirect (check_status); a content
// coding other than identity; a Content-Length that is not a decimal number
// (or a list of equal ones); a body of another length than it declares; a
// body delimited by the end of the connection that the deadline may have
// cut. A reply whose status has no body (1xx, 204) and a chunked body are
// complete.
[[nodiscard]] Status check_reply(const ReplySeen& reply);

}  // namespace plimso::core::http
