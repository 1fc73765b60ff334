#pragma once

// A binding module's own attributes, read when they are used, as Python code
// reads its globals: what a module took from another one at import (a
// function, a module, a logger) can then be replaced by callers and tests.

#include <pybind11/pybind11.h>

namespace plimso::data {

namespace py = pybind11;

class ModuleGlobals {
public:
    // Called once, in the module's initialisation; the module lives as long as the process.
    void bind(const py::module_& module) { module_ = module.ptr(); }

    // The module's attribute `name` as it is now.
    py::object get(const char* name) const {
        return py::reinterpret_borrow<py::object>(module_).attr(name);
    }

private:
    PyObject* module_ = nullptr;
};

}  // namespace plimso::data
