#pragma once

// Text between the interpreter and the core: the one UTF-8 view of a str,
// str objects from UTF-8, and printing through sys.stdout.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// The UTF-8 text of a str, valid as long as the str lives. A str with lone
// surrogates has no UTF-8 form: without a holder the result is empty (and no
// error is left set); with one, the surrogates pass through as their
// three-byte forms, kept in holder (writers that must round-trip them).
inline std::optional<std::string_view> utf8(py::handle text, py::object* holder = nullptr) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data != nullptr) return std::string_view(data, static_cast<std::size_t>(size));
    if (holder == nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        if (holder != nullptr) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    PyErr_Clear();
    *holder = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string_view(PyBytes_AS_STRING(holder->ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(holder->ptr())));
}

// The UTF-8 text of a str, raising the codec's UnicodeEncodeError when it has none.
inline std::string_view utf8_or_raise(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A str from UTF-8 text (surrogates written by utf8() with a holder come back).
inline py::str str_of(std::string_view text) {
    return steal<py::str>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// A str from UTF-8 text, raising the codec's UnicodeDecodeError for bytes
// that are not UTF-8, as reading a UTF-8 text file does.
inline py::str decode_utf8(std::string_view text) {
    return steal<py::str>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// `fmt % args` with the interpreter's %-formatting.
inline py::str percent(const char* fmt, const py::tuple& args) {
    return steal<py::str>(PyUnicode_Format(py::str(fmt).ptr(), args.ptr()));
}

// print(text) through the interpreter, so that a redirected or captured
// sys.stdout sees it in order with the caller's own prints (and nothing is
// written when sys.stdout is None).
inline void print(py::handle text) { py::module_::import("builtins").attr("print")(text); }
inline void print(const std::string& text) { print(py::str(text)); }

// Writes text to the current sys.stdout without a line end; flush on demand.
// A str object goes as it is, so that texts the stream accepts but UTF-8 does
// not (lone surrogates) are still written.
inline void stdout_write(py::handle text) { py::module_::import("sys").attr("stdout").attr("write")(text); }
inline void stdout_flush() { py::module_::import("sys").attr("stdout").attr("flush")(); }

// Writes text and a line end to the current sys.stderr and flushes it, for a
// note to the user beside what standard output carries (nothing when
// sys.stderr is None).
inline void stderr_line(py::handle text) {
    py::object stream = py::module_::import("sys").attr("stderr");
    if (stream.is_none()) return;
    stream.attr("write")(py::str("{}\n").format(text));
    stream.attr("flush")();
}

}  // namespace plimso::pyhelp
