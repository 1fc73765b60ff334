#pragma once

// Files and paths from binding code: a caller's path as the bytes the core
// opens, the interpreter's os.path operations, and open-use-close through the
// interpreter's own open (its encoding, newline handling and file errors).

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/io/files.hpp"
#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// A path argument (str, bytes or os.PathLike) as the bytes os.fsencode makes
// of it, so that every name the interpreter's open accepts reaches the core,
// undecodable bytes (surrogate escapes) included. A NUL byte is refused with
// the interpreter's ValueError, as open refuses it; what is no path at all
// gets os.fspath's TypeError.
inline std::string fs_path(py::handle path) {
    py::object encoded = steal(PyOS_FSPath(path.ptr()));
    if (!PyBytes_Check(encoded.ptr())) {
        encoded = py::module_::import("os").attr("fsencode")(encoded);
    }
    std::string bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (bytes.find('\0') != std::string::npos) raise_value_error("embedded null byte");
    return bytes;
}

// The interpreter's os.path functions, looked up at call time, so that their
// exact results and errors (TypeError for a non-path) are the caller's.
inline py::object os_path(const char* function) { return py::module_::import("os").attr("path").attr(function); }
inline py::object abspath(py::handle path) { return os_path("abspath")(path); }
inline py::object normpath(py::handle path) { return os_path("normpath")(path); }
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
// released while it is written).
inline void write_file_atomic(py::handle path, std::string_view data) {
    const std::string target = fs_path(path);
    core::io::Status status;
    {
        py::gil_scoped_release release;
        status = core::io::write_file_atomic(target, data);
    }
    check(status, path);
}

// True when text files are read and written as UTF-8 (the locale's preferred
// encoding), which is what the core's text readers and writers assume.
inline bool locale_is_utf8() {
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    return py::module_::import("codecs").attr("lookup")(encoding).attr("name").cast<std::string>() == "utf-8";
}

}  // namespace plimso::pyhelp
