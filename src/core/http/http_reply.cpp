/*
 * Decides from what a client saw of one HTTP reply whether it arrived whole and uncoded, and
 * returns the answer as a Status. check_reply first runs check_status on the head, then uses
 * each_element to split the Content-Encoding and Content-Length lists, is_identity to accept only
 * the identity coding, and declared_length to read the declared size. shown caps header values
 * quoted in messages. No state is shared; each function works only on its arguments.
 */
#include "core/http/http_reply.hpp"

#include <string>

namespace plimso::core::http {

namespace {

// The elements of a comma-separated header list, without the blanks around them.
template <typename F>
bool each_element(std::string_view list, F&& f) {
    // Each pass takes the text up to the next comma, so "a," yields "a" and then an empty element;
    // a false from f ends the walk early.
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        const std::size_t first = element.find_first_not_of(" \t");
        element = first == std::string_view::npos ? std::string_view() : element.substr(first);
        // For an all-blank element, find_last_not_of gives npos and npos + 1 wraps to 0, so the
        // element stays empty.
        element = element.substr(0, element.find_last_not_of(" \t") + 1);
        if (!f(element)) return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

bool is_identity(std::string_view coding) {
    constexpr std::string_view identity = "identity";
    if (coding.size() != identity.size()) return false;
    for (std::size_t k = 0; k < coding.size(); ++k) {
        // OR-ing 0x20 folds ASCII capitals to lower case, so "Identity" matches the lower-case
        // literal.
        if ((coding[k] | 0x20) != identity[k]) return false;
    }
    return true;
}

// A header value as an error message shows it: at most 80 bytes.
std::string shown(std::string_view value) {
    return value.size() <= 80 ? std::string(value) : std::string(value.substr(0, 80)) + "...";
}

// The length a Content-Length header declares: a decimal number, or a list of
// equal ones (which a sender may repeat); nothing for anything else.
std::optional<std::uint64_t> declared_length(std::string_view header) {
    std::optional<std::uint64_t> length;
    const bool valid = each_element(header, [&](std::string_view element) {
        // An empty element, as in "5,", rejects the whole header.
        if (element.empty() || element.size() > 18) return false;  // 18 digits cannot overflow
        std::uint64_t value = 0;
        for (char c : element) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // "10, 10" gives 10, while "10, 11" gives nothing.
        if (length && *length != value) return false;
        length = value;
        return true;
    });
    return valid ? length : std::nullopt;
}

}  // namespace

Status check_status(int status, std::optional<std::string_view> location) {
    // Any status outside 300..399 passes here.
    if (status < 300 || status >= 400) return Status::success();
    const std::string target =
        !location || location->empty() ? "without a Location header" : "to " + std::string(*location);
    return Status::invalid("reply " + std::to_string(status) + " redirects " + target +
                           "; give the result service's final URL");
}

Status check_reply(const ReplySeen& reply) {
    if (Status redirect = check_status(reply.status, reply.location); !redirect.ok()) return redirect;
    // Empty elements are accepted, so "identity, " passes.
    if (reply.content_encoding && !each_element(*reply.content_encoding, [](std::string_view coding) {
            return coding.empty() || is_identity(coding);
        })) {
        return Status::invalid("reply in a content coding that was not asked for (Content-Encoding: " +
                               shown(*reply.content_encoding) + ")");
    }
    if ((reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.chunked) {
        return Status::success();
    }
    if (reply.content_length) {
        const std::optional<std::uint64_t> length = declared_length(*reply.content_length);
        if (!length) {
            return Status::invalid("reply with an invalid Content-Length (" + shown(*reply.content_length) + ")");
        }
        // For example, 100 bytes received against "100" succeeds, while 99 fails naming both
        // numbers.
        if (reply.received == *length) return Status::success();
        return Status::invalid("reply body of " + std::to_string(reply.received) +
                               " bytes where Content-Length declares " + std::to_string(*length));
    }
    // Without a length or chunking, the connection's end marks the body's end, so only a passed
    // deadline shows it may be cut.
    if (reply.deadline_passed) return Status::invalid("reply body without its end before the deadline");
    return Status::success();
}

}  // namespace plimso::core::http
