#pragma once

// What the files of the dropout_rotate module share: the module's `random`,
// read when drawing, so that callers can replace it; the texts and numbers
// both transforms read from their arguments; and the functions that add each
// transform to the module (dropout_rotate.cpp calls them).

#include <pybind11/numpy.h>

#include <string>

#include "pyhelp/pyhelp.hpp"

namespace plimso::dropout_rotate {

// `random`, read from the module when drawing.
inline ph::ModuleGlobals globals;

// An array's shape and dtype as the interpreter prints them, for messages.
inline std::string shape_text(const py::array& array) { return py::str(array.attr("shape")).cast<std::string>(); }
inline std::string dtype_text(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// A Python integer as a count or coordinate (beyond 64 bits it saturates).
inline std::int64_t whole(py::handle value) { return ph::saturated_count(ph::index(value)); }

// Add, in this order: CoarseDropout (dropout.cpp) and Rotate (rotate.cpp).
void register_dropout(py::module_& m);
void register_rotate(py::module_& m);

}  // namespace plimso::dropout_rotate
