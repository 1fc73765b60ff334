#pragma once

// The one error style of the core: every function that can fail returns a
// Status, or a Result<T> holding either a value or a Status. The core never
// lets an exception out of a worker thread and never decides which Python
// exception a failure becomes: the binding layer maps a Status to it in one
// place (pyhelp/errors.hpp).

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace plimso::core::io {

// What kind of failure a Status reports.
enum class Kind : unsigned char {
    ok,
    os_error,    // a system call failed: err holds errno, path the file it concerned
    no_memory,   // an allocation failed
    xml_syntax,  // a document is not well formed: code (0 when none), line, column, message
    invalid,     // content the operation refuses: message says why
    delegate,    // a case the fast path does not model: the caller's general path decides
    cancelled,   // the caller stopped the work before it finished
};

// The outcome of one core operation; not to be ignored.
struct [[nodiscard]] Status {
    Kind kind = Kind::ok;
    int err = 0;              // errno, for os_error
    int code = 0;             // the parser's error code, for xml_syntax (0: none)
    std::int64_t line = 0;    // position, where the kind has one
    std::int64_t column = 0;
    std::string message;      // for os_error: the reason shown instead of errno's text, when set
    std::string path;         // the file concerned, when there is one

    bool ok() const { return kind == Kind::ok; }
    // The one test for a case the fast path leaves to the caller's general
    // path (in a binding: the interpreter's own facility).
    bool delegated() const { return kind == Kind::delegate; }

    static Status success() { return {}; }
    static Status os_error(int err, std::string path = {}) {
        Status s;
        s.kind = Kind::os_error;
        s.err = err;
        s.path = std::move(path);
        return s;
    }
    // Something other than a regular file (a FIFO, a device) where a reader
    // expects one: it is refused rather than read, since reading it may block
    // or never end.
    static Status not_regular_file(std::string path) {
        Status s = os_error(EINVAL, std::move(path));
        s.message = "not a regular file";
        return s;
    }
    static Status no_memory() { return of(Kind::no_memory); }
    static Status cancelled() { return of(Kind::cancelled); }
    static Status delegate(std::string why = {}) { return of(Kind::delegate, std::move(why)); }
    static Status invalid(std::string message) { return of(Kind::invalid, std::move(message)); }
    static Status xml_syntax(int code, std::int64_t line, std::int64_t column, std::string message) {
        Status s = of(Kind::xml_syntax, std::move(message));
        s.code = code;
        s.line = line;
        s.column = column;
        return s;
    }

private:
    static Status of(Kind kind, std::string message = {}) {
        Status s;
        s.kind = kind;
        s.message = std::move(message);
        return s;
    }
};

// A value, or the failed Status that explains why there is none; not to be
// ignored. A success always holds its value: a Result built from an ok
// Status, and a value taken from a failed Result, are faults of the caller,
// caught by assertions in debug builds.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, `return value;`
    Result(Status status) : status_(std::move(status)) {  // NOLINT: `return Status::...;`
        assert(!status_.ok() && "a successful Result holds a value");
    }

    bool ok() const { return status_.ok(); }
    const Status& status() const { return status_; }
    Status& status() { return status_; }

    // The value; only when ok().
    T& value() { return checked(); }
    const T& value() const { return checked(); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &checked(); }
    T& operator*() { return checked(); }

private:
    T& checked() {
        assert(value_.has_value() && "value() of a failed Result");
        return *value_;
    }
    const T& checked() const {
        assert(value_.has_value() && "value() of a failed Result");
        return *value_;
    }

    Status status_;
    std::optional<T> value_;
};

// Runs f() and turns whatever it throws into a Status, so that no exception
// crosses a thread or a C boundary: an allocation failure is no_memory,
// anything else invalid with its text.
template <typename F>
Status capture(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return Status::no_memory();
    } catch (const std::exception& e) {
        try {
            return Status::invalid(e.what());
        } catch (...) {
            return Status::no_memory();
        }
    } catch (...) {
        return Status::invalid("unknown failure");
    }
}

}  // namespace plimso::core::io
