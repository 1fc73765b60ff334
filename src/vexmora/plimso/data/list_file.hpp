#pragma once

// Writing a sampled list frame into the workspace, with the same bytes as
// `frame.to_csv(path, sep=" ", index=False, header=False)`. Frames of str cells
// (all that the list reader produces) are formatted natively; anything else is
// handed to the data frame's own writer.

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/listfile/csv_writer.hpp"
#include "pyhelp/pyhelp.hpp"

namespace plimso::data {

namespace py = pybind11;

// The str objects whose text a batch of views points into. The views are
// used without the GIL, while another thread might replace cells of the
// frame: holding the objects keeps their text alive.
class HeldStrings {
public:
    HeldStrings() = default;
    HeldStrings(const HeldStrings&) = delete;
    HeldStrings& operator=(const HeldStrings&) = delete;
    ~HeldStrings() { clear(); }

    void hold(PyObject* object) {
        Py_INCREF(object);
        objects_.push_back(object);
    }
    void clear() {
        for (PyObject* object : objects_) Py_DECREF(object);
        objects_.clear();
    }

private:
    std::vector<PyObject*> objects_;
};

// Appends the UTF-8 views of rows [first, last) of a 2-D object array, holding
// their strings. False when a cell is not a plain str (or cannot be encoded),
// which leaves the frame to its own writer.
inline bool append_str_cells(const py::array& array, py::ssize_t first, py::ssize_t last,
                             std::vector<std::string_view>& cells, HeldStrings& held) {
    const py::ssize_t columns = array.shape(1);
    const py::ssize_t row_stride = array.strides(0), column_stride = array.strides(1);
    const char* base = static_cast<const char*>(array.data());
    auto cell_at = [&](py::ssize_t r, py::ssize_t c) {
        return *reinterpret_cast<PyObject* const*>(base + r * row_stride + c * column_stride);
    };
    // Sampled rows lie scattered in memory: fetch the strings a few rows ahead.
    constexpr py::ssize_t ahead = 8;
    for (py::ssize_t r = first; r < last; ++r) {
        if (r + ahead < last) {
            for (py::ssize_t c = 0; c < columns; ++c) __builtin_prefetch(cell_at(r + ahead, c));
        }
        for (py::ssize_t c = 0; c < columns; ++c) {
            PyObject* cell = cell_at(r, c);
            if (!cell || !PyUnicode_CheckExact(cell)) return false;
            Py_ssize_t size;
            const char* utf8 = PyUnicode_AsUTF8AndSize(cell, &size);
            if (!utf8) {
                PyErr_Clear();
                return false;
            }
            held.hold(cell);
            cells.emplace_back(utf8, static_cast<std::size_t>(size));
        }
    }
    return true;
}

// Writes the str cells of values (the frame's to_numpy()) to target natively;
// false when the frame must go to its own writer instead.
inline bool write_str_cells(const py::object& values, const py::object& target) {
    if (!py::isinstance<py::array>(values)) return false;
    py::array array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 2 || array.dtype().kind() != 'O' || array.shape(1) == 0) return false;
    const py::ssize_t rows = array.shape(0), columns = array.shape(1);

    const std::string native_name = py::module_::import("os").attr("fsencode")(target).cast<std::string>();
    core::listfile::CsvFileWriter writer(' ');
    if (int err = writer.open(native_name)) pyhelp::raise_os_error(err, py::str(target).cast<std::string>());
    // Cells are gathered with the GIL held, a batch at a time, and formatted
    // and written without it.
    constexpr py::ssize_t batch = 1 << 16;
    std::vector<std::string_view> cells;
    cells.reserve(static_cast<std::size_t>(std::min(rows, batch) * columns));
    HeldStrings held;
    for (py::ssize_t first = 0; first < rows; first += batch) {
        cells.clear();
        held.clear();
        if (!append_str_cells(array, first, std::min(rows, first + batch), cells, held)) return false;
        py::gil_scoped_release nogil;
        writer.write_rows(cells, static_cast<std::size_t>(columns));
    }
    int err;
    {
        py::gil_scoped_release nogil;
        err = writer.close();
    }
    if (err) pyhelp::raise_os_error(err, py::str(target).cast<std::string>());
    return true;
}

// Writes frame to path as a list with one blank between the columns, no
// header, no index, minimal quoting and a '\n' after every row.
inline void write_list(const py::object& frame, const py::object& path) {
    // The frame's writer expands "~" and refuses a missing parent directory.
    py::object target = pyhelp::os_path("expanduser")(path);
    py::object parent = py::module_::import("pathlib").attr("Path")(target).attr("parent");
    if (!parent.attr("is_dir")().cast<bool>()) {
        pyhelp::raise(PyExc_OSError, py::str("Cannot save file into a non-existent directory: '{}'")
                                         .format(parent)
                                         .cast<std::string>());
    }
    if (!write_str_cells(frame.attr("to_numpy")(), target)) {
        frame.attr("to_csv")(path, py::arg("sep") = " ", py::arg("index") = false,
                             py::arg("header") = false);
    }
}

}  // namespace plimso::data
