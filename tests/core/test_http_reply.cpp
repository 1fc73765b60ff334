/*
 * Drives check_status and check_reply through tables of reply heads. Each ReplyCheck case fills a
 * ReplySeen from its fields, and check_reply must succeed with an empty message exactly when the
 * case expects no error, and fail with kind invalid otherwise. Each RedirectCheck case first asks
 * check_status about a status and Location alone. It then gives check_reply the same head with a
 * short body, so a redirect must be reported ahead of both the body length and the coding.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_reply.hpp"

namespace core = plimso::core;
namespace http = plimso::core::http;

namespace {

struct Case {
    int status;
    // Unset means the header was absent. An empty string is a header present with no value, which
    // for the length is invalid.
    std::optional<std::string> encoding, length;
    bool chunked;
    std::uint64_t received;
    bool deadline_passed;
    std::string error;  // empty: whole
};

class ReplyCheck : public testing::TestWithParam<Case> {};

TEST_P(ReplyCheck, TellsAWholeReplyFromACutOne) {
    const Case& c = GetParam();
    http::ReplySeen seen;
    seen.status = c.status;
    // Only headers that are present are copied, so an absent one leaves the default-built field
    // untouched.
    if (c.encoding) seen.content_encoding = *c.encoding;
    if (c.length) seen.content_length = *c.length;
    seen.chunked = c.chunked;
    seen.received = c.received;
    seen.deadline_passed = c.deadline_passed;
    const core::Status status = http::check_reply(seen);
    EXPECT_EQ(status.ok(), c.error.empty());
    EXPECT_EQ(status.message(), c.error);
    EXPECT_EQ(status.kind(), c.error.empty() ? core::Kind::ok : core::Kind::invalid);
}

// The message quotes the header value, a NUL byte included, and cuts a 100-character value to its
// first 80 plus three dots. Identity passes in any case, amid spaces and a trailing comma, and so
// does an empty header. A list naming any other coding fails, even next to identity. For
// "identity, deflate" the coding is reported although the length "x" is invalid too.
const std::string kCoding = "reply in a content coding that was not asked for (Content-Encoding: ";

// Repeated equal lengths count as one, so "10, 10" is compared as 10. Differing values, a sign, a
// trailing comma, an empty value and a 19-digit number are rejected. The deadline matters only
// when the end of the connection delimits the body. A 204 passes with 0 of 10 bytes, while a 500
// is held to its length.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCheck,
    testing::Values(
        // Delimited by its length.
        Case{200, {}, "22", false, 22, false, ""},
        Case{200, {}, "22", false, 22, true, ""},
        Case{200, {}, " 22 , 22", false, 22, false, ""},
        Case{200, {}, "1000", false, 22, false, "reply body of 22 bytes where Content-Length declares 1000"},
        Case{200, {}, "1000", false, 24, true, "reply body of 24 bytes where Content-Length declares 1000"},
        Case{200, {}, "10, 10", false, 12, false, "reply body of 12 bytes where Content-Length declares 10"},
        Case{200, {}, "0", false, 0, false, ""},
        Case{200, {}, "", false, 0, false, "reply with an invalid Content-Length ()"},
        Case{200, {}, "+5", false, 5, false, "reply with an invalid Content-Length (+5)"},
        Case{200, {}, "5, 6", false, 5, false, "reply with an invalid Content-Length (5, 6)"},
        Case{200, {}, "5,", false, 5, false, "reply with an invalid Content-Length (5,)"},
        Case{200, {}, "9999999999999999999", false, 0, false,
             "reply with an invalid Content-Length (9999999999999999999)"},
        // Chunked: the reader fails by itself without the last chunk; a length is not what delimits it.
        Case{200, {}, {}, true, 5, false, ""},
        Case{200, {}, "1000", true, 5, true, ""},
        // Delimited by the end of the connection, which the deadline may have cut.
        Case{200, {}, {}, false, 5, false, ""},
        Case{200, {}, {}, false, 5, true, "reply body without its end before the deadline"},
        // Statuses without a body.
        Case{204, {}, "10", false, 0, false, ""},
        Case{500, {}, "10", false, 3, false, "reply body of 3 bytes where Content-Length declares 10"},
        // Content codings: only identity was asked for, and it is checked first.
        Case{200, "identity", "2", false, 2, false, ""},
        Case{200, " Identity, ", "2", false, 2, false, ""},
        Case{200, "", "2", false, 2, false, ""},
        Case{200, "gzip, gzip", "806", false, 806, false, kCoding + "gzip, gzip)"},
        Case{204, "br", {}, false, 0, false, kCoding + "br)"},
        Case{200, "identity, deflate", "x", false, 0, false, kCoding + "identity, deflate)"},
        Case{200, std::string("identit\0", 8), {}, false, 0, false, kCoding + std::string("identit\0)", 9)},
        Case{200, std::string(100, 'x'), {}, false, 0, false, kCoding + std::string(80, 'x') + "...)"}));

// An unset location and an empty one both count as no Location header, as the 399 case shows.
struct Redirect {
    int status;
    std::optional<std::string> location, encoding;
    std::string error;  // empty: no redirect
};

class RedirectCheck : public testing::TestWithParam<Redirect> {};

// A 3xx fails from its head alone, before the coding and whatever of the body arrived.
TEST_P(RedirectCheck, FailsAnAttemptFromItsHead) {
    const Redirect& c = GetParam();
    std::optional<std::string_view> location;
    if (c.location) location = *c.location;
    EXPECT_EQ(http::check_status(c.status, location).message(), c.error);
    http::ReplySeen seen;
    seen.status = c.status;
    seen.location = location;
    if (c.encoding) seen.content_encoding = *c.encoding;
    // A body of 3 bytes against a declared 10 makes any non-redirect fail on its length. A
    // redirect message seen here therefore came before that check.
    seen.content_length = "10";
    seen.received = 3;
    const core::Status status = http::check_reply(seen);
    if (c.error.empty()) {
        EXPECT_EQ(status.message(), "reply body of 3 bytes where Content-Length declares 10");
    } else {
        EXPECT_EQ(status.message(), c.error);
        EXPECT_EQ(status.kind(), core::Kind::invalid);
    }
}

std::string redirects(int status, const std::string& target) {
    return "reply " + std::to_string(status) + " redirects " + target + "; give the result service's final URL";
}

// Every status from 300 through 399 is a redirect, 304 included, while 299 and 400 are not. A
// 300-character target is quoted whole, and the 307 case carries gzip to show the coding is not
// judged first.
INSTANTIATE_TEST_SUITE_P(
    Replies, RedirectCheck,
    testing::Values(Redirect{301, "http://elsewhere:81/api?x=1", {}, redirects(301, "to http://elsewhere:81/api?x=1")},
                    Redirect{302, "/api/write", {}, redirects(302, "to /api/write")},
                    Redirect{303, "x", {}, redirects(303, "to x")},
                    Redirect{307, "http://h/\xc3\xa9", "gzip", redirects(307, "to http://h/\xc3\xa9")},
                    Redirect{308, std::string(300, 'u'), {}, redirects(308, "to " + std::string(300, 'u'))},
                    Redirect{300, {}, {}, redirects(300, "without a Location header")},
                    Redirect{304, {}, {}, redirects(304, "without a Location header")},
                    Redirect{399, "", {}, redirects(399, "without a Location header")},
                    Redirect{299, "http://elsewhere/", {}, ""},
                    Redirect{400, "http://elsewhere/", {}, ""}));

}  // namespace
