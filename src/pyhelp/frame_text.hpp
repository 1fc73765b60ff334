#pragma once

// A data frame written as CSV text, with the same bytes as
// `frame.to_csv(path, sep=delimiter, index=False, header=False)`. Frames whose
// cells are all str (what the list reader produces) are formatted natively;
// any other frame is formatted by its own writer. Either way the file is
// written to a temporary file beside the target and renamed into place, so a
// failure (a full disk, a cell that cannot be encoded) leaves the earlier
// file or none, and still raises.

#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/listfile/csv_writer.hpp"
#include "pyhelp/core_call.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/files.hpp"
#include "pyhelp/status.hpp"
#include "pyhelp/text.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// The UTF-8 views of the cells of a 2-D object array, a batch of rows at a
// time, when every cell is exactly a str. The views are used without the GIL
// while another thread might replace cells of the array: the batch holds its
// str objects, so that their text stays alive.
class StrCells {
public:
    explicit StrCells(py::array array) : array_(std::move(array)) {}
    StrCells(const StrCells&) = delete;
    StrCells& operator=(const StrCells&) = delete;
    ~StrCells() { release(); }

    // Replaces the batch by rows [first, last). False when a cell is not
    // exactly a str or has no UTF-8 form (lone surrogates).
    bool take(py::ssize_t first, py::ssize_t last) {
        release();
        const py::ssize_t columns = array_.shape(1);
        const py::ssize_t row_stride = array_.strides(0), column_stride = array_.strides(1);
        const char* base = static_cast<const char*>(array_.data());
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
                std::optional<std::string_view> text = utf8(cell);
                if (!text) return false;
                Py_INCREF(cell);
                held_.push_back(cell);
                views_.push_back(*text);
            }
        }
        return true;
    }

    // The views of the batch, row by row.
    std::span<const std::string_view> views() const { return views_; }

private:
    py::array array_;
    std::vector<PyObject*> held_;
    std::vector<std::string_view> views_;

    // Lets go of the batch's strings and views.
    void release() {
        for (PyObject* object : held_) Py_DECREF(object);
        held_.clear();
        views_.clear();
    }
};

// Formats the str cells of values (a frame's to_numpy()) into writer, a batch
// of rows at a time: gathered with the GIL held, formatted and written
// without it. False, having written part or nothing, when values are not a
// 2-D object array of str cells with at least one column.
inline bool write_str_cells(const py::object& values, core::listfile::CsvFileWriter& writer) {
    if (!py::isinstance<py::array>(values)) return false;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 2 || array.dtype().kind() != 'O' || array.shape(1) == 0) return false;
    const py::ssize_t rows = array.shape(0), columns = array.shape(1);
    constexpr py::ssize_t batch = 1 << 10;
    StrCells cells(array);
    for (py::ssize_t first = 0; first < rows; first += batch) {
        if (!cells.take(first, std::min(rows, first + batch))) return false;
        py::gil_scoped_release nogil;
        writer.write_rows(cells.views(), static_cast<std::size_t>(columns));
    }
    return true;
}

// Writes frame to path as `frame.to_csv(path, sep=delimiter, index=False,
// header=False)` does (no header, no index, minimal quoting, '\n' after every
// row), atomically. As that writer, it expands "~" and refuses a missing
// parent directory with its message; a path whose name implies compression is
// not compressed.
inline void write_frame_csv(const py::object& frame, const py::object& path, char delimiter) {
    py::object target = os_path("expanduser")(path);
    py::object parent = py::module_::import("pathlib").attr("Path")(target).attr("parent");
    if (!parent.attr("is_dir")().cast<bool>()) {
        raise(PyExc_OSError,
              py::str("Cannot save file into a non-existent directory: '{}'").format(parent));
    }
    core::listfile::CsvFileWriter writer(delimiter);
    check(writer.open(fs_path(target)), target);
    if (!write_str_cells(frame.attr("to_numpy")(), writer)) {
        // The frame's own writer formats the text in memory; it is written
        // like the native rows, after whatever they had written is dropped.
        py::object text = frame.attr("to_csv")(py::arg("sep") = py::str(std::string(1, delimiter)),
                                               py::arg("index") = false, py::arg("header") = false);
        const std::string_view bytes = utf8_or_raise(text);
        check(writer.restart(), target);
        py::gil_scoped_release nogil;
        writer.write_text(bytes);
    }
    check(without_gil([&] { return writer.commit(); }), target);
}

}  // namespace plimso::pyhelp
