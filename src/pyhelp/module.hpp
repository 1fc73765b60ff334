#pragma once

// A binding module's own attributes, read when they are used, as Python code
// reads its globals: what a module took from another one at import (a
// function, a module, a logger) can then be replaced by callers and tests.

#include <pybind11/pybind11.h>

#include <string>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// The namespace of one binding module. Names are looked up in the module now
// registered under the module's name in sys.modules (importing it again after
// removing it makes a new module object sharing these functions, and callers
// patch that one); without one there, in the namespace of the first load.
class ModuleGlobals {
public:
    // Called once, in the module's initialisation.
    void bind(const py::module_& module) {
        name_ = module.attr("__name__").cast<std::string>();
        // Kept for the life of the process, as the interpreter keeps an imported module's dict.
        first_ = py::reinterpret_borrow<py::dict>(module.attr("__dict__")).release().ptr();
    }

    // The module's namespace as it is now.
    py::dict namespace_() const {
        PyObject* module = PyImport_GetModule(py::str(name_).ptr());
        if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
        auto held = py::reinterpret_steal<py::object>(module);
        PyObject* dict = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : first_;
        return py::reinterpret_borrow<py::dict>(dict);
    }

    // The module itself as it is now (for setting attributes).
    py::object module() const {
        PyObject* module = PyImport_GetModule(py::str(name_).ptr());
        if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (module != nullptr) return py::reinterpret_steal<py::object>(module);
        return py::module_::import(name_.c_str());
    }

    // The module attribute `name`, or NameError as for an undefined global.
    py::object get(const char* name) const {
        PyObject* value = PyDict_GetItemString(namespace_().ptr(), name);
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The attribute `name` (an interned str) of `ns`, a namespace_() taken
    // once for several lookups in one call, or NameError as get() raises it.
    static py::object get(const py::dict& ns, PyObject* name) {
        PyObject* value = PyDict_GetItemWithError(ns.ptr(), name);
        if (value == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // Whether the module attribute `name` is `object` itself; false once a
    // caller replaced it, where a converter's core path, which stands for
    // that very object, no longer applies (see core_or_interpreter).
    bool holds(const char* name, py::handle object) const { return get(name).is(object); }

    // Sets the module attribute `name`, as a `global` statement's assignment does.
    void set(const char* name, py::handle value) const {
        if (PyDict_SetItemString(namespace_().ptr(), name, value.ptr()) != 0) throw py::error_already_set();
    }

    // Logs `message` through the module attribute `logger` (read now, so a
    // replaced logger is the one used) at `level`: "debug", "info", "error"...
    void log(const char* level, py::handle message) const { get("logger").attr(level)(message); }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    PyObject* first_ = nullptr;
};

// The attribute `name` of the importable module `module`, read at call time,
// so that a function a caller replaced (a patched time.sleep) is the one used.
inline py::object module_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

// logging.getLogger(name); no handler, level or format of our own.
inline py::object get_logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

}  // namespace plimso::pyhelp
