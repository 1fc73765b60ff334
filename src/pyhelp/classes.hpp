#pragma once

// Plain Python classes made by binding code: a class as a class statement
// makes it (instances with a __dict__, derivable by Python code), with an
// initialiser written in C, since pybind11 reserves the name __init__ for the
// constructors of its own types.

#include <pybind11/pybind11.h>

#include <exception>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// type(name, bases, namespace) with __module__, __qualname__ and __doc__ set,
// as a class statement at module level builds it; the metaclass is the one the
// bases call for.
inline py::object new_class(const char* name, py::tuple bases, py::handle module_name, const char* doc) {
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(name, bases, ns);
}

// Installs a C function (METH_VARARGS | METH_KEYWORDS, receiving the instance
// as the first positional argument) as cls.__init__, bound to instances as a
// def in the class body would be. `def` must live as long as the process.
inline void set_init(py::handle cls, PyMethodDef* def, py::handle module_name) {
    py::object function = steal(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    py::object method = steal(PyInstanceMethod_New(function.ptr()));
    if (PyObject_SetAttrString(cls.ptr(), "__init__", method.ptr()) != 0) throw py::error_already_set();
}

// The body of a C entry point such as an initialiser: runs `body` and returns
// None, or NULL with the Python exception that a C++ error maps to (the pending
// one for error_already_set), so that no C++ exception crosses the C API.
template <typename Body>
inline PyObject* c_entry(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        py::detail::translate_exception(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace plimso::pyhelp
