#pragma once

// Classes of the interpreter's own kind made from C++: the class object is
// what a class statement at module level would make, its methods are C++
// functions, and its instances are ordinary objects whose attributes live in
// their __dict__ (settable, deletable and seen by vars(), pickle and
// subclasses alike).

#include <pybind11/pybind11.h>

#include <utility>

#include "pyhelp/errors.hpp"
#include "pyhelp/objects.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// type(name, bases, namespace) with __module__, __qualname__ and __doc__ set;
// no bases means object, and the metaclass is the one the bases call for.
inline py::object new_class(const char* name, const py::tuple& bases, py::handle module_name, const char* doc) {
    py::dict body;
    body["__module__"] = module_name;
    body["__qualname__"] = name;
    body["__doc__"] = doc;
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(name, bases, body);
}

// Adds `f` as the method `name` of `cls`, bound to instances as a def in the
// class body would be; f's first parameter receives the instance, `extra`
// are pybind11's argument annotations and docstring for the others.
template <typename F, typename... Extra>
void add_method(const py::object& cls, const char* name, F&& f, const Extra&... extra) {
    set_attr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...));
}

// Sets `f` as the __init__ of `cls` (f's first parameter receives the new
// instance). The function is named "init": pybind11 treats any function
// named __init__ as a constructor of its own classes, which a plain class is not.
template <typename F, typename... Extra>
void add_initializer(const py::object& cls, F&& f, const Extra&... extra) {
    set_attr(cls, "__init__", py::cpp_function(std::forward<F>(f), py::name("init"), py::is_method(cls), extra...));
}

// Adds the read-only property `name` to `cls`, as @property over a def in the
// class body would: fget receives the instance.
template <typename F>
void add_property(const py::object& cls, const char* name, F&& fget, const char* doc) {
    py::cpp_function getter(std::forward<F>(fget), py::name(name), py::arg("self"), doc);
    set_attr(cls, name, py::module_::import("builtins").attr("property")(getter));
}

}  // namespace plimso::pyhelp
