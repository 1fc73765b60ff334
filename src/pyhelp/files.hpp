#pragma once

// Files and paths from binding code: a caller's path as the bytes the core
// opens, the interpreter's os.path operations, and open-use-close through the
// interpreter's own open (its encoding, newline handling and file errors).

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/files/files.hpp"
#include "pyhelp/core_call.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/status.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// The bytes os.fsencode makes of a path argument, NUL bytes included: for a
// path that the interpreter only joins or tests (os.path.isfile says False
// for such a name, Image.open raises ValueError), so that the core can hand
// it back to the interpreter at the point where it matters.
inline std::string fs_bytes(py::handle path) {
    py::object encoded = steal(PyOS_FSPath(path.ptr()));
    if (!PyBytes_Check(encoded.ptr())) {
        encoded = py::module_::import("os").attr("fsencode")(encoded);
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// A path argument (str, bytes or os.PathLike) as the bytes os.fsencode makes
// of it, so that every name the interpreter's open accepts reaches the core,
// undecodable bytes (surrogate escapes) included. A NUL byte is refused with
// the interpreter's ValueError, as open refuses it; what is no path at all
// gets os.fspath's TypeError.
inline std::string fs_path(py::handle path) {
    std::string bytes = fs_bytes(path);
    if (bytes.find('\0') != std::string::npos) raise_value_error("embedded null byte");
    return bytes;
}

// True for what os.fspath takes: str, bytes or an os.PathLike object (not an
// open descriptor, which open() also takes).
inline bool is_path(py::handle path) {
    return PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr()) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())), "__fspath__");
}

// The bytes of a path that is text (str, or os.PathLike giving str), NUL
// bytes included (see fs_bytes); nothing for anything else (bytes, None, a
// number), which the interpreter's os.path.join refuses in its own words.
inline std::optional<std::string> text_path_bytes(py::handle path) {
    PyObject* p = PyOS_FSPath(path.ptr());
    if (p == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object held = py::reinterpret_steal<py::object>(p);
    if (!PyUnicode_Check(p)) return std::nullopt;
    return fs_bytes(held);
}

// Refuses with ValueError a name taken from a data file that would place the
// file written under it outside its output directory (core::files::stays_inside,
// subdirectories as there), before anything is written under it. The message
// names the data file (none: not named), what the value is and the value:
// "instances.json: image id '../x' would place a file outside the output directory".
inline void check_data_name(py::handle name, py::handle data_file, const char* what, py::handle value,
                            bool subdirectories = false) {
    if (core::files::stays_inside(fs_bytes(name), subdirectories)) return;
    py::str message = py::str("{} {!r} would place a file outside the output directory").format(what, value);
    if (data_file && !data_file.is_none()) message = file_message(data_file, message);
    raise(PyExc_ValueError, message);
}

// The interpreter's os.path functions, looked up at call time, so that their
// exact results and errors (TypeError for a non-path) are the caller's.
inline py::object os_path(const char* function) { return py::module_::import("os").attr("path").attr(function); }
inline py::object abspath(py::handle path) { return os_path("abspath")(path); }
template <typename... Parts>
inline py::object join(py::handle first, Parts&&... rest) {
    return os_path("join")(first, std::forward<Parts>(rest)...);
}
inline bool isfile(py::handle path) { return os_path("isfile")(path).cast<bool>(); }
inline bool isdir(py::handle path) { return os_path("isdir")(path).cast<bool>(); }
inline bool exists(py::handle path) { return os_path("exists")(path).cast<bool>(); }

// open(path, mode), then use(file), closing the file however use ends: the
// interpreter's own encoding, newline handling and file errors.
template <typename Use>
inline py::object with_open(py::handle path, const char* mode, Use&& use) {
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// with_open for one method call: file.<method>(*args).
template <typename... Args>
inline py::object with_open_file(py::handle path, const char* mode, const char* method, Args&&... args) {
    return with_open(path, mode, [&](py::object& file) { return file.attr(method)(std::forward<Args>(args)...); });
}

// Makes the file at the caller's path hold exactly data: written to a
// temporary file beside it and renamed into place, so that a failure leaves
// the earlier file or none; the failure raises the interpreter's OSError
// naming that path. data must not belong to a Python object (the GIL is
// released while it is written). follow_links: see core::files::AtomicFile.
inline void write_file_atomic(py::handle path, std::string_view data, bool follow_links = true) {
    const std::string target = fs_path(path);
    check(without_gil([&] { return core::files::write_file_atomic(target, data, /*sync_data=*/true, follow_links); }),
          path);
}

// open(path, "w").write(text) through the interpreter's own text layer (the
// locale's encoding with strict errors, write's type check), into a temporary
// file beside path that replaces it only once all of it is written
// (core::files::AtomicFile; sync_data as in its commit): a failure leaves the
// earlier file and still raises. An argument that is no path (an open
// descriptor, an object open() refuses) goes to open() itself.
inline void write_text_atomic(py::handle path, py::handle text, bool sync_data = true) {
    PyObject* as_path = PyOS_FSPath(path.ptr());
    if (as_path == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        with_open_file(path, "w", "write", text);
        return;
    }
    Py_DECREF(as_path);
    core::files::AtomicFile file;
    check(file.open(fs_path(path)), path);
    py::object stream = py::module_::import("builtins").attr("open")(file.fd(), "w", py::arg("closefd") = false);
    try {
        stream.attr("write")(text);
    } catch (...) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
            // The first error is the one to report.
        }
        throw;
    }
    stream.attr("close")();
    check(file.commit(sync_data), path);
}

// True when text files are read and written as UTF-8 (the locale's preferred
// encoding), which is what the core's text readers and writers assume.
inline bool locale_is_utf8() {
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    return py::module_::import("codecs").attr("lookup")(encoding).attr("name").cast<std::string>() == "utf-8";
}

}  // namespace plimso::pyhelp
