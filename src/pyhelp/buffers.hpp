#pragma once

// Arrays in through the buffer protocol: a read-only strided view of a
// caller's memory (a numpy array, a memoryview), held for the duration of a
// call, so that the core reads the elements in place without a copy.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// A read-only view with shape, strides and element format, released on
// destruction. The accessors need a view taken by acquire().
class Buffer {
public:
    // An empty holder, until acquire() takes a view.
    Buffer() = default;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Takes the view of object; false, with no error left set, when the
    // object offers none (the caller says which TypeError that is).
    bool acquire(py::handle object) {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }

    // The number of dimensions, and the extent and byte stride of dimension i.
    int ndim() const { return view_.ndim; }
    Py_ssize_t shape(int i) const { return view_.shape[i]; }
    Py_ssize_t stride(int i) const { return view_.strides[i]; }

    // The first element's address and the size of one element in bytes.
    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    Py_ssize_t itemsize() const { return view_.itemsize; }

    // The struct-module format text of one element as the exporter gave it ("B" when it gave none).
    std::string_view format() const { return view_.format ? view_.format : "B"; }

    // The format without its byte-order prefix ("@=<>!"), and whether the
    // elements are stored big-endian ('>' or '!'), the other order of the
    // little-endian machines this builds for.
    std::pair<std::string_view, bool> element_format() const {
        std::string_view f = format();
        bool swapped = false;
        if (!f.empty() && std::string_view("@=<>!").find(f.front()) != std::string_view::npos) {
            swapped = f.front() == '>' || f.front() == '!';
            f.remove_prefix(1);
        }
        return {f, swapped};
    }

    // The shape as the tuple the interpreter prints for array.shape.
    py::tuple shape_tuple() const {
        py::tuple t(view_.ndim);
        for (int i = 0; i < view_.ndim; ++i) t[i] = py::int_(view_.shape[i]);
        return t;
    }

    // True when both views have the same shape.
    bool same_shape(const Buffer& other) const {
        if (view_.ndim != other.view_.ndim) return false;
        for (int i = 0; i < view_.ndim; ++i) {
            if (view_.shape[i] != other.view_.shape[i]) return false;
        }
        return true;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace plimso::pyhelp
