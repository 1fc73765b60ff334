#pragma once

// Errors raised with attributes set on the exception object: the one mapping
// of a core Status to its Python exception (the XML parser's ParseError
// carries its position and code), and errors raised again naming the file
// whose content caused them. They set attributes through objects.hpp, which
// itself raises through errors.hpp.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/status.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/objects.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// Names the file (and line, see file_message) in the error being handled,
// raised while reading it: its message becomes "<file>: <message>", and the
// error keeps its type, its other attributes (a ParseError's position and
// code) and its traceback. The caller rethrows it.
inline void name_file_in_error(const py::error_already_set& handled, py::handle filename, std::int64_t line = 0) {
    py::object error = handled.value();
    py::str message = file_message(filename, py::str(error), line);
    if (PyObject_IsInstance(error.ptr(), PyExc_SyntaxError) == 1) set_attr(error, "msg", message);
    set_attr(error, "args", py::make_tuple(message));
}

// Raises the XML parser's own ParseError (xml.etree.ElementTree.ParseError)
// with its position and code, so that callers' except clauses keep working;
// with a filename, the message names that file ("<file>: <message>").
[[noreturn]] inline void raise_xml_parse_error(const std::string& message, std::int64_t line, std::int64_t column,
                                               py::object code, py::handle filename = py::handle()) {
    py::object error_type = py::module_::import("xml.etree.ElementTree").attr("ParseError");
    py::object error = error_type(filename ? py::object(file_message(filename, py::str(message))) : py::str(message));
    set_attr(error, "position", py::make_tuple(line, column));
    set_attr(error, "code", code);
    PyErr_SetObject(error_type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The one mapping of a core failure to its Python exception. `filename` names
// the file an os_error or xml_syntax status concerns (the caller's own path
// object, so that its exact form is shown); without it, the status's own
// path. A delegate status must have been handled by the caller's general
// path, and a raised one by raising the error the caller kept (KeptError):
// reaching here with either is a fault of ours, reported as SystemError, as
// an internal failure is.
[[noreturn]] inline void raise_status(const core::Status& status, py::handle filename = py::handle()) {
    using core::Kind;
    switch (status.kind()) {
        case Kind::os_error: {
            py::object name = filename                ? py::reinterpret_borrow<py::object>(filename)
                              : status.path().empty() ? py::object()
                                                      : fs_decode(status.path());
            if (!status.message().empty()) raise_os_error(status.err(), status.message(), name);
            raise_os_error(status.err(), name);
        }
        case Kind::no_memory:
            PyErr_NoMemory();
            throw py::error_already_set();
        case Kind::xml_syntax: {
            py::object path = status.path().empty() ? py::object() : fs_decode(status.path());
            raise_xml_parse_error(status.message(), status.line(), status.column(),
                                  status.code() ? py::object(py::int_(status.code())) : py::object(py::none()),
                                  filename ? filename : py::handle(path));
        }
        case Kind::invalid: raise_value_error(status.message());
        case Kind::cancelled: raise_bare(PyExc_KeyboardInterrupt);
        case Kind::ok:
        case Kind::delegate:
        case Kind::raised:
        case Kind::internal: break;
    }
    raise(PyExc_SystemError, "unexpected status from the native core: " + status.message());
}

// Raises the status when it is a failure.
inline void check(const core::Status& status, py::handle filename = py::handle()) {
    if (!status.ok()) raise_status(status, filename);
}

// Raises again an error that the text of a file caused, so that it names the
// file (and the line, from 1, when the text was that one line with its line
// end; 0 when it was the whole file) and keeps its type: a JSON decoder's
// error says "<msg>: line <line> column <column> of '<file>'" (its lineno and
// colno becoming the file's; the end of a line is the column after its last
// character), a decode error adds "in [line <line> of ]'<file>'" to its
// reason, and any other error but an OSError (which names its file already)
// gets that text as a note, shown under its message in a traceback.
[[noreturn]] inline void raise_in_file(const py::error_already_set& error, py::handle filename,
                                       std::uint64_t line = 0) {
    py::object value = error.value();
    py::str where = line ? py::str("line {} of {!r}").format(line, filename) : py::str("{!r}").format(filename);
    if (error.matches(py::module_::import("json").attr("JSONDecodeError"))) {
        if (line) {
            const auto end = py::len(value.attr("doc").attr("rstrip")("\r\n"));
            set_attr(value, "lineno", py::int_(line));
            set_attr(value, "colno", py::int_(std::min(value.attr("pos").cast<std::size_t>(), end) + 1));
        }
        set_attr(value, "args", py::make_tuple(py::str("{}: line {} column {} of {!r}")
                                                   .format(value.attr("msg"), value.attr("lineno"),
                                                           value.attr("colno"), filename)));
    } else if (error.matches(PyExc_UnicodeDecodeError)) {
        set_attr(value, "reason", py::str("{} in {}").format(value.attr("reason"), where));
    } else if (error.matches(PyExc_Exception) && !error.matches(PyExc_OSError)) {
        value.attr("add_note")(py::str("in {}").format(where));
    }
    throw error;
}

// The Python error of a binding's answer to the core (a host interface, or
// a signal handler that the waiter ran), kept while the core ends its work
// in order: answer() runs one answer and turns what it raises into a raised
// status for the core; rethrow() raises the first error kept, once the core
// has returned, and check() does that before it maps the core's status.
class KeptError {
public:
    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            if (!error_) error_ = std::current_exception();
            return core::Status::raised();
        }
    }

    void rethrow() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    // Raises the first error kept, else status when it is a failure.
    void check(const core::Status& status, py::handle filename = py::handle()) {
        rethrow();
        pyhelp::check(status, filename);
    }

private:
    std::exception_ptr error_;
};

}  // namespace plimso::pyhelp
