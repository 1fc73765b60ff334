#pragma once

// copy.deepcopy, done natively for the containers that policies and
// configurations are made of.

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

#include "pyhelp/errors.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// copy.deepcopy, done natively for dicts, lists, tuples and immutable scalars.
// Every other kind of object goes to copy.deepcopy with a real deepcopy memo
// (id -> copy, plus the keep-alive list) holding everything copied so far, so
// sharing within one copy and custom __deepcopy__ methods behave as in the
// interpreter. Until such an object turns up, the memo is kept natively.
// One instance is one deepcopy call. (Immutable scalars skip the memo lookup:
// only a __deepcopy__ that files a scalar under its own id could tell.)
class DeepCopier {
public:
    py::object copy(py::handle x) {
        PyTypeObject* type = Py_TYPE(x.ptr());
        if (is_atomic(type)) return py::reinterpret_borrow<py::object>(x);
        if (py::object found = recall(x)) return found;
        if (type != &PyDict_Type && type != &PyList_Type && type != &PyTuple_Type) {
            return python_copy(x);
        }

        if (Py_EnterRecursiveCall(" in deepcopy")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (type == &PyDict_Type) return copy_dict(x);
        if (type == &PyList_Type) return copy_list(x);
        return copy_tuple(x);
    }

private:
    static bool is_atomic(PyTypeObject* type) {
        return type == Py_TYPE(Py_None) || type == &PyBool_Type || type == &PyLong_Type ||
               type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
               type == &PyComplex_Type;
    }

    // The copy already made of x in this deepcopy, or a null object.
    py::object recall(py::handle x) {
        if (!python_memo_) {
            auto found = memo_.find(x.ptr());
            return found == memo_.end() ? py::object() : found->second;
        }
        py::object id = steal(PyLong_FromVoidPtr(x.ptr()));
        PyObject* found = PyDict_GetItemWithError(python_memo_.ptr(), id.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found);
    }

    // Files y as the copy of x and keeps x alive, so that no id is reused meanwhile.
    void remember(py::handle x, const py::object& y) {
        if (!python_memo_) {
            memo_[x.ptr()] = y;
            kept_.push_back(py::reinterpret_borrow<py::object>(x));
            return;
        }
        python_memo_[steal(PyLong_FromVoidPtr(x.ptr()))] = y;
        PyObject* kept = PyDict_GetItemWithError(python_memo_.ptr(), keep_alive_id_.ptr());
        if (kept == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            python_memo_[keep_alive_id_] = py::list();
            kept = PyDict_GetItemWithError(python_memo_.ptr(), keep_alive_id_.ptr());
        }
        if (PyList_Append(kept, x.ptr()) < 0) throw py::error_already_set();
    }

    // Hands x to copy.deepcopy, first moving the native memo into the Python one.
    py::object python_copy(py::handle x) {
        if (!python_memo_) {
            python_memo_ = py::dict();
            keep_alive_id_ = steal(PyLong_FromVoidPtr(python_memo_.ptr()));
            for (const auto& [original, copied] : memo_) {
                python_memo_[steal(PyLong_FromVoidPtr(original))] = copied;
            }
            py::list kept;
            for (const py::object& original : kept_) kept.append(original);
            python_memo_[keep_alive_id_] = kept;
            memo_.clear();
            kept_.clear();
        }
        return py::module_::import("copy").attr("deepcopy")(x, python_memo_);
    }

    py::object copy_dict(py::handle x) {
        py::dict y;
        remember(x, y);
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(x.ptr());
        PyObject *k, *v;
        while (PyDict_Next(x.ptr(), &pos, &k, &v)) {
            auto key = py::reinterpret_borrow<py::object>(k);
            auto value = py::reinterpret_borrow<py::object>(v);
            py::object key_copy = copy(key);
            if (PyDict_SetItem(y.ptr(), key_copy.ptr(), copy(value).ptr()) < 0) throw py::error_already_set();
            if (PyDict_GET_SIZE(x.ptr()) != size) {
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
        return y;
    }

    py::object copy_list(py::handle x) {
        py::list y;
        remember(x, y);
        // The length is read afresh each round, as iterating the list does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x.ptr()); ++i) {
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(x.ptr(), i));
            if (PyList_Append(y.ptr(), copy(item).ptr()) < 0) throw py::error_already_set();
        }
        return y;
    }

    py::object copy_tuple(py::handle x) {
        Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
        py::tuple y(n);
        bool same = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = copy(PyTuple_GET_ITEM(x.ptr(), i));
            same = same && item.ptr() == PyTuple_GET_ITEM(x.ptr(), i);
            PyTuple_SET_ITEM(y.ptr(), i, item.release().ptr());
        }
        // A tuple that (through a list inside) holds itself was copied meanwhile.
        if (py::object found = recall(x)) return found;
        if (same) return py::reinterpret_borrow<py::object>(x);
        remember(x, y);
        return y;
    }

    std::unordered_map<PyObject*, py::object> memo_;
    std::vector<py::object> kept_;
    py::object python_memo_;  // null until an object needs copy.deepcopy
    py::object keep_alive_id_;
};

// copy.deepcopy(x).
inline py::object deep_copy(py::handle x) { return DeepCopier().copy(x); }

}  // namespace plimso::pyhelp
