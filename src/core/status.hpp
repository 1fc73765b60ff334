#pragma once

// The one error style of the core: every function that can fail returns a
// Status, or a Result<T> holding either a value or a failed Status. The core
// never lets an exception out of a worker thread and never decides which
// Python exception a failure becomes: the binding layer maps a Status to it
// in one place (pyhelp/status.hpp).

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace plimso::core {

// What kind of failure a Status reports.
enum class Kind : unsigned char {
    ok,
    os_error,    // a system call failed: err holds errno, path the file it concerned
    no_memory,   // an allocation failed
    xml_syntax,  // a document is not well formed: code (0 when none), line, column, message
    invalid,     // content the operation refuses: message says why, code a refinement the operation defines
    delegate,    // a case the fast path does not model: the caller's general path decides
    cancelled,   // the caller stopped the work before it finished (a job cancelled, a stop flag set)
    raised,      // a callback of the caller's failed (a host answer, a signal handler run while waiting):
                 // the caller keeps its own error and raises that once the core has returned
    internal,    // a fault of the core itself (a Result made from a success, say): message says which
};

// Where in its input a failure happened: the file (path bytes; empty when
// unknown) and the line in it (from 1; 0 when unknown).
struct Where {
    std::string_view path = {};
    std::int64_t line = 0;
};

// The outcome of one core operation; not to be ignored. A Status is made by
// its factories where its value is known; the one way to add context later
// (the file or line that the failing step did not know) is at().
class [[nodiscard]] Status {
public:
    // What kind of failure this is; Kind::ok for a success.
    Kind kind() const { return kind_; }
    // The errno, for os_error.
    int err() const { return err_; }
    // The parser's error code for xml_syntax, the operation's refinement for invalid (0: none).
    int code() const { return code_; }
    // The line of the failure, where the kind has one (from 1; 0 when unknown).
    std::int64_t line() const { return line_; }
    // The column of the failure, where the kind has one.
    std::int64_t column() const { return column_; }
    // What went wrong; for os_error the reason shown instead of errno's text, when set.
    const std::string& message() const { return message_; }
    // The file concerned, when there is one.
    const std::string& path() const { return path_; }

    bool ok() const { return kind_ == Kind::ok; }
    // The one test for a case the fast path leaves to the caller's general
    // path (in a binding: the interpreter's own facility).
    bool delegated() const { return kind_ == Kind::delegate; }

    // This failure with where it happened, for its message: what `where`
    // gives (a path that is not empty, a line that is not 0) replaces what
    // the failure held. A success stays a success. The one way to add
    // context, since the step that fails (a read of a descriptor, the check
    // of one record) often knows neither the file nor the line.
    Status at(Where where) const& { return Status(*this).at(where); }
    Status at(Where where) && {
        if (!ok()) {
            if (!where.path.empty()) path_ = where.path;
            if (where.line != 0) line_ = where.line;
        }
        return std::move(*this);
    }

    static Status success() { return {}; }
    static Status os_error(int err, std::string path = {}) {
        Status s;
        s.kind_ = Kind::os_error;
        s.err_ = err;
        s.path_ = std::move(path);
        return s;
    }
    // Something other than a regular file (a FIFO, a device) where a reader
    // expects one: it is refused rather than read, since reading it may block
    // or never end.
    static Status not_regular_file(std::string path) {
        Status s = os_error(EINVAL, std::move(path));
        s.message_ = "not a regular file";
        return s;
    }
    static Status no_memory() { return of(Kind::no_memory); }
    static Status cancelled() { return of(Kind::cancelled); }
    static Status raised() { return of(Kind::raised); }
    static Status delegate(std::string why = {}) { return of(Kind::delegate, std::move(why)); }
    static Status invalid(std::string message, int code = 0) {
        Status s = of(Kind::invalid, std::move(message));
        s.code_ = code;
        return s;
    }
    static Status internal(std::string message) { return of(Kind::internal, std::move(message)); }
    static Status xml_syntax(int code, std::int64_t line, std::int64_t column, std::string message) {
        Status s = of(Kind::xml_syntax, std::move(message));
        s.code_ = code;
        s.line_ = line;
        s.column_ = column;
        return s;
    }

private:
    static Status of(Kind kind, std::string message = {}) {
        Status s;
        s.kind_ = kind;
        s.message_ = std::move(message);
        return s;
    }

    Kind kind_ = Kind::ok;
    int err_ = 0;
    int code_ = 0;
    std::int64_t line_ = 0;
    std::int64_t column_ = 0;
    std::string message_;
    std::string path_;
};

// What value() of a failed Result throws: a fault of the core, which
// capture() (and so every worker task) turns into an internal Status.
class FailedResultAccess : public std::logic_error {
public:
    FailedResultAccess() : std::logic_error("the value of a failed Result") {}
};

// A value, or the failed Status that explains why there is none; not to be
// ignored. ok() means "holds a value", in every build: a Result made from a
// Status that is a success holds an internal failure instead, and taking the
// value of a failed Result throws FailedResultAccess.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose, `return value;`
    Result(Status failure)  // NOLINT: implicit on purpose, `return Status::...;`
        : state_(std::in_place_index<1>, failure.ok() ? Status::internal("a Result made from a success")
                                                      : std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    // The failure; a success when ok(). Read-only: context is added with
    // Status::at on a copy.
    const Status& status() const {
        static const Status success;
        return ok() ? success : std::get<1>(state_);
    }

    // The value; throws FailedResultAccess when there is none.
    T& value() { return checked(); }
    const T& value() const { return checked(); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &checked(); }
    T& operator*() { return checked(); }
    const T& operator*() const { return checked(); }

private:
    T& checked() {
        if (T* value = std::get_if<0>(&state_)) return *value;
        throw FailedResultAccess();
    }
    const T& checked() const {
        if (const T* value = std::get_if<0>(&state_)) return *value;
        throw FailedResultAccess();
    }

    std::variant<T, Status> state_;
};

// Runs f() (which returns a Status or a Result) and turns whatever it throws
// into a failure, so that no exception crosses a thread or a C boundary: an
// allocation failure is no_memory; anything else is internal with its text,
// since the core throws nothing else on purpose (a FailedResultAccess, a
// bad_optional_access: a fault of ours, never the user's input).
template <typename F>
auto capture(F&& f) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return Status::no_memory();
    } catch (const std::exception& e) {
        try {
            return Status::internal(e.what());
        } catch (...) {
            return Status::no_memory();
        }
    } catch (...) {
        return Status::internal("unknown failure");
    }
}

}  // namespace plimso::core
