#pragma once

// Raising the interpreter's exceptions from binding code: each builtin kind
// with its message, OSError with errno and file name, and the form of an
// error about a file. Errors that need attributes set on the exception object
// (the mapping of a core Status among them) are in status.hpp.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plimso::pyhelp {

namespace py = pybind11;

// Takes ownership of a new reference from the C API; NULL means an error is set.
template <typename T = py::object>
inline T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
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

// Raises OSError(err, reason, filename): the subclass errno picks, with the
// core's own reason in place of errno's text.
[[noreturn]] inline void raise_os_error(int err, const std::string& reason, py::handle filename) {
    py::object error =
        steal(PyObject_CallFunction(PyExc_OSError, "isO", err, reason.c_str(), filename ? filename.ptr() : Py_None));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace plimso::pyhelp
