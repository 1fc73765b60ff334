#pragma once

// Raising the interpreter's exceptions from binding code, and the one mapping
// of a core Status to its Python exception.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/io/status.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// Takes ownership of a new reference from the C API; NULL means an error is set.
template <typename T = py::object>
inline T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// `object.name = value`, for an interned name (objects.hpp's interned()) or a
// C string, with the interpreter's error passed on: the one way binding code
// sets an attribute. It sits with the errors because raising the XML
// parser's error sets attributes.
inline void set_attr(py::handle object, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}
inline void set_attr(py::handle object, const char* name, py::handle value) {
    if (PyObject_SetAttrString(object.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// Raises `type(message)`; pybind11 passes the pending error on unchanged.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raises `type(value)` with a Python object as its argument (a str keeps
// characters that UTF-8 cannot carry, such as a path's surrogate escapes).
[[noreturn]] inline void raise(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

// Raises `type()` with no arguments, as a bare `raise type` or `assert` does.
[[noreturn]] inline void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// Runs the signal handlers of signals that arrived meanwhile and raises what
// they raise (KeyboardInterrupt for Ctrl-C), as the interpreter's own loops
// do between steps; for loops of binding code that may run without end.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Raises KeyError(key), as a failed dict lookup does (a tuple key stays one argument).
[[noreturn]] inline void raise_key_error(py::handle key) {
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(key));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}

// An assert statement that failed: without text, or with the given message.
[[noreturn]] inline void raise_assertion() { raise_bare(PyExc_AssertionError); }
[[noreturn]] inline void raise_assertion(const std::string& message) { raise(PyExc_AssertionError, message); }
[[noreturn]] inline void raise_assertion(const py::str& message) { raise(PyExc_AssertionError, py::handle(message)); }

// Raises type(message) while `handled` is being handled, as a raise inside an
// except clause does: the handled error stays visible as __context__.
[[noreturn]] inline void raise_in_handler(PyObject* type, py::handle message, const py::error_already_set& handled) {
    py::object error = steal(PyObject_CallOneArg(type, message.ptr()));
    py::object cause = handled.value();
    auto traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(cause.ptr()));
    if (!traceback && handled.trace()) PyException_SetTraceback(cause.ptr(), handled.trace().ptr());
    PyException_SetContext(error.ptr(), cause.release().ptr());
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// `raise type(message) from None`: no cause, and the context suppressed; in an
// except clause the handled error (when given) stays the hidden __context__.
[[noreturn]] inline void raise_from_none(PyObject* type, py::handle message,
                                         const py::error_already_set* handled = nullptr) {
    py::object error = steal(PyObject_CallOneArg(type, message.ptr()));
    if (handled != nullptr) PyException_SetContext(error.ptr(), handled->value().inc_ref().ptr());
    PyException_SetCause(error.ptr(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// `raise NotImplementedError` without text.
[[noreturn]] inline void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }

[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_index_error(const std::string& m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void raise_attribute_error(const std::string& m) { raise(PyExc_AttributeError, m); }
[[noreturn]] inline void raise_unbound_local_error(const std::string& m) { raise(PyExc_UnboundLocalError, m); }

// Raises the OSError subclass the interpreter picks for errno (FileNotFoundError
// for ENOENT), carrying errno, its text and the file name, as open() does. The
// name is best passed as the caller's own path object: a path that is not
// valid UTF-8 (surrogate escapes) then survives unchanged.
[[noreturn]] inline void raise_os_error(int err, py::handle filename) {
    errno = err;
    if (filename) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    } else {
        PyErr_SetFromErrno(PyExc_OSError);
    }
    throw py::error_already_set();
}

// A file name from the core (bytes, as os.fsencode made them) as the str the
// interpreter shows for it (os.fsdecode: undecodable bytes as surrogate escapes).
inline py::object fs_decode(const std::string& path) {
    return steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

[[noreturn]] inline void raise_os_error(int err, const std::string& filename) {
    raise_os_error(err, fs_decode(filename));
}

// A file named in a message: a path as os.fsdecode shows it, anything else
// open() takes (a descriptor, a file object) by its repr.
inline py::object shown_path(py::handle path) {
    PyObject* fs = PyOS_FSPath(path.ptr());
    if (fs == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::repr(path);
    }
    py::object held = py::reinterpret_steal<py::object>(fs);
    if (!PyBytes_Check(fs)) return held;
    return fs_decode(std::string(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs))));
}

// "<file>: <message>", or "<file>: line <n>: <message>" with a line number
// (1-based; 0: none): the form of an error about a file.
inline py::str file_message(py::handle filename, py::handle message, std::int64_t line = 0) {
    if (line > 0) return py::str("{}: line {}: {}").format(shown_path(filename), line, message);
    return py::str("{}: {}").format(shown_path(filename), message);
}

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

// Raises OSError(err, reason, filename): the subclass errno picks, with the
// core's own reason in place of errno's text.
[[noreturn]] inline void raise_os_error(int err, const std::string& reason, py::handle filename) {
    py::object error =
        steal(PyObject_CallFunction(PyExc_OSError, "isO", err, reason.c_str(), filename ? filename.ptr() : Py_None));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The one mapping of a core failure to its Python exception. `filename` names
// the file an os_error or xml_syntax status concerns (the caller's own path
// object, so that its exact form is shown); without it, the status's own
// path. A delegate status must have been handled by the caller's general
// path: reaching here is a fault of ours, reported as SystemError.
[[noreturn]] inline void raise_status(const core::io::Status& status, py::handle filename = py::handle()) {
    using core::io::Kind;
    switch (status.kind) {
        case Kind::os_error: {
            py::object name = filename ? py::reinterpret_borrow<py::object>(filename)
                              : status.path.empty() ? py::object()
                                                    : fs_decode(status.path);
            if (!status.message.empty()) raise_os_error(status.err, status.message, name);
            raise_os_error(status.err, name);
        }
        case Kind::no_memory:
            PyErr_NoMemory();
            throw py::error_already_set();
        case Kind::xml_syntax: {
            py::object path = status.path.empty() ? py::object() : fs_decode(status.path);
            raise_xml_parse_error(status.message, status.line, status.column,
                                  status.code ? py::object(py::int_(status.code)) : py::object(py::none()),
                                  filename ? filename : py::handle(path));
        }
        case Kind::invalid: raise_value_error(status.message);
        case Kind::cancelled: raise_bare(PyExc_KeyboardInterrupt);
        case Kind::ok:
        case Kind::delegate: break;
    }
    raise(PyExc_SystemError, "unexpected status from the native core: " + status.message);
}

// Raises the status when it is a failure.
inline void check(const core::io::Status& status, py::handle filename = py::handle()) {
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

// The Python error of a binding's answer to the core (a host interface),
// kept while the core ends its work in order: answer() runs one answer and
// turns what it raises into a cancelled status for the core; rethrow()
// raises the first error kept, once the core has returned.
class KeptError {
public:
    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            if (!error_) error_ = std::current_exception();
            return core::io::Status::cancelled();
        }
    }

    void rethrow() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::exception_ptr error_;
};

}  // namespace plimso::pyhelp
