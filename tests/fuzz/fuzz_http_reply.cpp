// libFuzzer target for the write-back's check that a reply arrived whole and
// uncoded and is no redirect. The input's first byte picks the status (among
// them the redirects), which headers are present, whether the body was
// chunked and whether the deadline passed; the next picks how many body bytes
// arrived (the declared length, one more or one less, or a number of the
// input's); the rest is the Content-Encoding text, a newline, the
// Content-Length text and, after a second newline, the Location text. Checks
// the outcome against a reading of the headers one character at a time
// (rather than element by element), that every failure says why, and that a
// redirect is refused, by the status alone as well, naming its target.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "core/http/http_reply.hpp"

namespace core = plimso::core;
namespace http = plimso::core::http;

namespace {

void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_http_reply", what); }

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether every element of the list is empty or "identity" in any case.
bool only_identity(std::string_view text) {
    std::string token;
    bool ended = false;  // a blank followed the token's last character
    for (std::size_t k = 0; k <= text.size(); ++k) {
        const char c = k < text.size() ? text[k] : ',';
        if (c == ',') {
            if (!token.empty() && token != "identity") return false;
            token.clear();
            ended = false;
        } else if (blank(c)) {
            ended = !token.empty();
        } else {
            if (ended) return false;
            token += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return true;
}

// Whether the text is a list of equal decimal numbers (at most 18 digits
// each), and the length they declare.
bool declared(std::string_view text, std::uint64_t& length) {
    bool first = true;
    std::uint64_t value = 0;
    int digits = 0;
    bool ended = false;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        const char c = k < text.size() ? text[k] : ',';
        if (c == ',') {
            if (digits == 0 || (!first && length != value)) return false;
            length = value;
            first = false;
            value = 0;
            digits = 0;
            ended = false;
        } else if (blank(c)) {
            ended = digits > 0;
        } else if (c >= '0' && c <= '9' && !ended && digits < 18) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            ++digits;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::uint8_t flags = in.byte();
    const std::uint8_t amount = in.byte();
    const std::string_view rest(reinterpret_cast<const char*>(in.p), in.n);
    const std::size_t newline = rest.find('\n');
    const std::size_t second = newline == std::string_view::npos ? newline : rest.find('\n', newline + 1);

    http::ReplySeen seen;
    constexpr int kStatuses[] = {200, 204, 304, 500, 101, 404, 199, 206, 301, 302, 303, 307, 308, 300, 399, 400};
    seen.status = kStatuses[(flags & 7) | ((flags >> 4) & 8)];
    if (flags & 8) seen.content_encoding = rest.substr(0, newline);
    if ((flags & 16) && newline != std::string_view::npos) {
        seen.content_length = rest.substr(newline + 1, second - newline - 1);
    }
    if (second != std::string_view::npos) seen.location = rest.substr(second + 1);
    seen.chunked = (flags & 32) != 0;
    seen.deadline_passed = (flags & 64) != 0;
    std::uint64_t length = 0;
    const bool valid = seen.content_length && declared(*seen.content_length, length);
    if (amount < 3 && valid) {
        seen.received = length + amount - 1;  // one less, the same, one more
    } else {
        seen.received = amount;
    }

    const core::Status status = http::check_reply(seen);
    const bool redirect = seen.status >= 300 && seen.status <= 399;
    if (redirect) {
        const std::string expected =
            "reply " + std::to_string(seen.status) + " redirects " +
            (seen.location && !seen.location->empty() ? "to " + std::string(*seen.location)
                                                      : std::string("without a Location header")) +
            "; give the result service's final URL";
        require(status.kind() == core::Kind::invalid && status.message() == expected, "a redirect not refused as such");
    }
    require(http::check_status(seen.status, seen.location).ok() == !redirect, "the status check differs");
    bool whole = true;
    if (redirect) {
        whole = false;
    } else if (seen.content_encoding && !only_identity(*seen.content_encoding)) {
        whole = false;
    } else if (seen.status == 204 || (seen.status >= 100 && seen.status < 200) || seen.chunked) {
        whole = true;
    } else if (seen.content_length) {
        whole = valid && length == seen.received;
    } else {
        whole = !seen.deadline_passed;
    }
    require(status.ok() == whole, "the outcome differs from the headers' reading");
    require(status.ok() || (status.kind() == core::Kind::invalid && !status.message().empty()),
            "a failure without why");
    return 0;
}
