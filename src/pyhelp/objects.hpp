#pragma once

// Python-object operations as compiled Python code performs them: the truth
// test, comparisons, item and get lookups, unpacking and number arithmetic,
// each with the interpreter's own errors.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// A str made once and kept for the life of the process, interned so that
// lookups in the caller's dicts (whose literal keys are interned too) match
// by identity. Use for keys and method names read inside loops.
inline PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

// The one instance of a binding file's struct of interned names (members made
// with interned()), made when first used: `ph::names<Names>().key`.
template <typename Names>
const Names& names() {
    static const Names made;
    return made;
}

// The interpreter's truth test of a value (`if value:`).
inline bool truth(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// `a == b` and `a < b` as the interpreter evaluates them, then tested for truth.
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equals(py::handle value, const char* text) {
    return truth(steal(PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ)));
}
inline bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` as the interpreter evaluates it (op one of Py_LT, Py_LE, Py_EQ,
// Py_NE, Py_GT, Py_GE), then tested for truth; unlike equals and less, an
// object is not taken as equal to itself without asking it.
inline bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }

// `object.name` for an interned name (see interned()).
inline py::object attr(py::handle object, PyObject* name) { return steal(PyObject_GetAttr(object.ptr(), name)); }

// `object.name = value`, for an interned name or a C string, with the
// interpreter's error passed on: the one way binding code sets an attribute.
inline void set_attr(py::handle object, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}
inline void set_attr(py::handle object, const char* name, py::handle value) {
    if (PyObject_SetAttrString(object.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// operator.index(value): the interpreter's integer of an int-like value (TypeError otherwise).
inline py::object index(py::handle value) { return steal(PyNumber_Index(value.ptr())); }

// `container[key]`; an exact dict is read directly.
inline py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* found = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(key);
    }
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline py::object item(py::handle container, const char* key) { return item(container, py::str(key)); }

// `container[key] = value`; an exact dict is written directly.
inline void set_item(py::handle container, py::handle key, py::handle value) {
    int failed = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                                    : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (failed != 0) throw py::error_already_set();
}

// `map.setdefault(key, fallback)`: the value under key, after storing
// fallback there when there was none; an exact dict is served directly,
// anything else through its own setdefault.
inline py::object setdefault(py::handle map, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* value = PyDict_SetDefault(map.ptr(), key.ptr(), fallback.ptr());
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    static PyObject* const setdefault_name = interned("setdefault");
    return steal(PyObject_CallMethodObjArgs(map.ptr(), setdefault_name, key.ptr(), fallback.ptr(), nullptr));
}

// `map.get(key, fallback)`; an exact dict is read directly, anything else
// through its own get (which a list, say, lacks: AttributeError).
inline py::object get(py::handle map, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    static PyObject* const get_name = interned("get");
    return steal(PyObject_CallMethodObjArgs(map.ptr(), get_name, key.ptr(), fallback.ptr(), nullptr));
}
inline py::object get(py::handle map, const char* key, py::handle fallback) {
    return get(map, py::str(key), fallback);
}

// The interpreter's +, - and * on any numbers, and float(x).
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object to_float(py::handle x) { return steal(PyNumber_Float(x.ptr())); }

// A real number as a C double, as the interpreter's C functions take one
// (through __float__ or __index__; a str is a TypeError), for the core.
inline double as_double(py::handle x) {
    double value = PyFloat_AsDouble(x.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// `a, b, ... = value` for N targets, with the interpreter's errors for a
// value that is not iterable and for too few or too many items.
template <std::size_t N>
inline std::array<py::object, N> unpack(py::handle value) {
    // A tuple of the right size (a dict item, say) is taken apart directly.
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == static_cast<Py_ssize_t>(N)) {
        std::array<py::object, N> items;
        for (std::size_t i = 0; i < N; ++i) {
            items[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
        }
        return items;
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::array<py::object, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* next = PyIter_Next(it);
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_value_error("not enough values to unpack (expected " + std::to_string(N) + ", got " +
                              std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise_value_error("too many values to unpack (expected " + std::to_string(N) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// Converts a Python number to a count as int() would; beyond the 64-bit range
// it saturates, which downstream is either "nothing" (negative) or too long to
// build (positive).
inline std::int64_t saturated_count(py::handle number) {
    py::object whole = steal(PyNumber_Long(number.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return value;
}

// `callable(**mapping)`: the mapping's entries as keyword arguments, with the
// interpreter's TypeErrors for a mapping that is none and for keys that are
// not strings (checked before the call, whatever the callable accepts).
inline py::object call_with_keywords(py::handle callable, py::handle mapping) {
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "keys")) {
        // Named as the interpreter names the callee: module.qualname() outside builtins.
        py::object module = py::getattr(callable, "__module__", py::none());
        py::object qualname = py::getattr(callable, "__qualname__", py::str(callable));
        py::object name = (PyUnicode_Check(module.ptr()) && !equals(module, "builtins"))
                              ? py::object(py::str("{}.{}").format(module, qualname))
                              : qualname;
        raise(PyExc_TypeError, py::str("{}() argument after ** must be a mapping, not {}")
                                   .format(name, Py_TYPE(mapping.ptr())->tp_name));
    }
    py::dict keywords;
    if (PyDict_Merge(keywords.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
    if (!PyArg_ValidateKeywordArguments(keywords.ptr())) throw py::error_already_set();
    return steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr()));
}

// A callee as the interpreter's call errors name it: "module.qualname()"
// outside builtins, "qualname()" inside, str(callable) without a qualname.
inline py::str function_str(py::handle callable) {
    // A pybind11 function is a builtin bound to a capsule, whose qualified
    // name starts with "PyCapsule."; its own name is what a def would show.
    PyObject* bound = PyCFunction_Check(callable.ptr()) ? PyCFunction_GET_SELF(callable.ptr()) : nullptr;
    const bool bound_to_capsule = bound != nullptr && PyCapsule_CheckExact(bound);
    PyObject* qualname = PyObject_GetAttrString(callable.ptr(), bound_to_capsule ? "__name__" : "__qualname__");
    if (qualname == nullptr) {
        PyErr_Clear();
        return steal<py::str>(PyObject_Str(callable.ptr()));
    }
    py::object held = py::reinterpret_steal<py::object>(qualname);
    py::object module = py::getattr(callable, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && !equals(module, "builtins")) return py::str("{}.{}()").format(module, held);
    return py::str("{}()").format(held);
}

// callable(*args, **named, **extra), as a call that names some keywords and
// spreads a dict after them: a key of extra that named holds too is the
// interpreter's TypeError "<callee> got multiple values for keyword argument
// '<key>'", raised before the callee runs.
inline py::object call_spread(py::handle callable, const py::tuple& args, const py::dict& named,
                              const py::dict& extra) {
    py::dict keywords;
    if (PyDict_Update(keywords.ptr(), named.ptr()) != 0) throw py::error_already_set();
    for (auto entry : extra) {
        int found = PyDict_Contains(keywords.ptr(), entry.first.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) {
            raise(PyExc_TypeError, py::str("{} got multiple values for keyword argument '{}'")
                                       .format(function_str(callable), entry.first));
        }
        if (PyDict_SetItem(keywords.ptr(), entry.first.ptr(), entry.second.ptr()) != 0) throw py::error_already_set();
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr()));
}

// The name of an object's class, as error messages show it.
inline std::string type_name(py::handle value) {
    return py::str(value.attr("__class__").attr("__name__")).cast<std::string>();
}

}  // namespace plimso::pyhelp
