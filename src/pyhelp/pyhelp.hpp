#pragma once

// The one helper layer that every binding module shares: raising the
// interpreter's builtin exceptions, printing through sys.stdout, module
// loggers, os.path operations and the interpreter's float text.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/common/float_repr.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// Raises `type(message)`; pybind11 passes the pending error on unchanged.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raises `type()` with no arguments, as a bare `raise type` or `assert` does.
[[noreturn]] inline void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// Raises KeyError(key), as a failed dict lookup does (a tuple key stays one argument).
[[noreturn]] inline void raise_key_error(py::handle key) {
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(key));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise_key_error(const std::string& key) { raise_key_error(py::str(key)); }

// An assert statement that failed: without text, or with the given message.
[[noreturn]] inline void raise_assertion() { raise_bare(PyExc_AssertionError); }
[[noreturn]] inline void raise_assertion(const std::string& message) {
    raise(PyExc_AssertionError, message);
}

// `raise NotImplementedError` without text.
[[noreturn]] inline void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }

[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_index_error(const std::string& m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void raise_attribute_error(const std::string& m) { raise(PyExc_AttributeError, m); }
[[noreturn]] inline void raise_unbound_local_error(const std::string& m) {
    raise(PyExc_UnboundLocalError, m);
}

// Raises the OSError subclass the interpreter picks for errno (FileNotFoundError
// for ENOENT), carrying errno, its text and the file name, as open() does. The
// name is best passed as the caller's own path object: a path that is not
// valid UTF-8 (surrogate escapes) then survives unchanged.
[[noreturn]] inline void raise_os_error(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise_os_error(int err, const std::string& filename) {
    raise_os_error(err, py::str(filename));
}
[[noreturn]] inline void raise_file_not_found(const std::string& filename) {
    raise_os_error(ENOENT, filename);
}

// print(text) through the interpreter, so that a redirected or captured
// sys.stdout sees it in order with the caller's own prints.
inline void print(py::handle text) { py::module_::import("builtins").attr("print")(text); }
inline void print(const std::string& text) { print(py::str(text)); }

// Writes text to the current sys.stdout without a line end; flush on demand.
// A str object goes as it is, so that texts the stream accepts but UTF-8 does
// not (lone surrogates) are still written.
inline void stdout_write(py::handle text) {
    py::module_::import("sys").attr("stdout").attr("write")(text);
}
inline void stdout_write(const std::string& text) { stdout_write(py::str(text)); }
inline void stdout_flush() { py::module_::import("sys").attr("stdout").attr("flush")(); }

// logging.getLogger(name); no handler, level or format of our own.
inline py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

// The interpreter's os.path functions, looked up at call time, so that their
// exact results and errors (TypeError for a non-path) are the caller's.
inline py::object os_path(const char* function) {
    return py::module_::import("os").attr("path").attr(function);
}
inline py::object abspath(py::handle path) { return os_path("abspath")(path); }
inline py::object normpath(py::handle path) { return os_path("normpath")(path); }
template <typename... Parts>
inline py::object join(py::handle first, Parts&&... rest) {
    return os_path("join")(first, std::forward<Parts>(rest)...);
}
inline bool isfile(py::handle path) { return os_path("isfile")(path).cast<bool>(); }
inline bool isdir(py::handle path) { return os_path("isdir")(path).cast<bool>(); }

// open(path, mode), then file.<method>(*args), closing the file however the
// call ends: the interpreter's own encoding, newline handling and file errors.
template <typename... Args>
inline py::object with_open_file(py::handle path, const char* mode, const char* method, Args&&... args) {
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    py::object result;
    try {
        result = file.attr(method)(std::forward<Args>(args)...);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// A binding module's own attributes, read when they are used, as Python code
// reads its globals: what a module took from another one at import (a
// function, a module, a logger) can then be replaced by callers and tests.
// The module is found by name in sys.modules at each use, so a module object
// made by a fresh import is the one that counts.
class ModuleGlobals {
public:
    // Called once, in the module's initialisation.
    void bind(const py::module_& module) { name_ = module.attr("__name__").cast<std::string>(); }

    // The module's attribute `name` as it is now.
    py::object get(const char* name) const { return py::module_::import(name_.c_str()).attr(name); }

private:
    std::string name_;
};

// repr() of a float, computed natively (see core/common/float_repr.hpp).
inline std::string float_repr(double value) { return core::float_repr(value); }

}  // namespace plimso::pyhelp
