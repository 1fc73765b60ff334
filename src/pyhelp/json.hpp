#pragma once

// Python values to JSON text as the interpreter's json encoder writes them
// with indent 4 and non-ASCII kept (the layout of policy documents).

#include <pybind11/pybind11.h>

#include <vector>

#include "core/text/indented_json.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/objects.hpp"
#include "pyhelp/text.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// Renders Python values as the interpreter's JSON encoder does with indent 4
// and non-ASCII kept: which types are accepted, how keys are converted, the
// circular-reference check and the errors are the encoder's.
class DocumentWriter {
public:
    void begin_object() { out_.begin_object(); }
    void end_object() { out_.end_object(); }
    void begin_array() { out_.begin_array(); }
    void end_array() { out_.end_array(); }
    void key(const char* name) { out_.key(name); }

    void member(const char* name, py::handle value) {
        out_.key(name);
        write(value);
    }

    void write(py::handle o) {
        PyObject* p = o.ptr();
        if (PyUnicode_Check(p)) {
            py::object holder;
            out_.string(*utf8(o, &holder));
        } else if (p == Py_None) {
            out_.literal("null");
        } else if (p == Py_True) {
            out_.literal("true");
        } else if (p == Py_False) {
            out_.literal("false");
        } else if (PyLong_Check(p)) {
            write_int(o);
        } else if (PyFloat_Check(p)) {
            out_.number(PyFloat_AS_DOUBLE(p));
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            write_array(o);
        } else if (PyDict_Check(p)) {
            write_object(o);
        } else {
            py::object name = o.attr("__class__").attr("__name__");
            raise_type_error("Object of type " + py::str(name).cast<std::string>() +
                                 " is not JSON serializable");
        }
    }

    py::str text() const {
        const std::string& s = out_.text();
        return steal<py::str>(
            PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
    }

private:
    // int.__repr__, whatever int subclass it is; small values natively.
    void write_int(py::handle o) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) {
            out_.integer(value);
            return;
        }
        py::object digits = steal(PyLong_Type.tp_repr(o.ptr()));
        py::object holder;
        out_.literal(*utf8(digits, &holder));
    }

    // Enters a container: a container already being written is a cycle.
    struct Nest {
        Nest(DocumentWriter& w, py::handle o) : w(w) {
            for (PyObject* open : w.open_) {
                if (open == o.ptr()) raise_value_error("Circular reference detected");
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
            w.open_.push_back(o.ptr());
        }
        ~Nest() {
            w.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        DocumentWriter& w;
    };

    void write_array(py::handle o) {
        Nest nest(*this, o);
        out_.begin_array();
        for (py::handle item : o) write(item);
        out_.end_array();
    }

    void write_object(py::handle o) {
        Nest nest(*this, o);
        out_.begin_object();
        if (PyDict_CheckExact(o.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o.ptr(), &pos, &k, &v)) {
                // Held, since writing a nested value may run Python code.
                write_member(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
            }
        } else {
            for (py::handle item : o.attr("items")()) {
                auto [k, v] = unpack<2>(item);
                write_member(k, v);
            }
        }
        out_.end_object();
    }

    // Keys become strings as the encoder makes them: floats and ints by their
    // repr, true/false/null for the three constants, anything else refused.
    void write_member(py::handle key, py::handle value) {
        PyObject* k = key.ptr();
        py::object holder;
        if (PyUnicode_Check(k)) {
            out_.key(*utf8(key, &holder));
        } else if (PyFloat_Check(k)) {
            core::text::IndentedJsonWriter number;
            number.number(PyFloat_AS_DOUBLE(k));
            out_.key(number.text());
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            out_.key(k == Py_True ? "true" : k == Py_False ? "false" : "null");
        } else if (PyLong_Check(k)) {
            py::object digits = steal(PyLong_Type.tp_repr(k));
            out_.key(*utf8(digits, &holder));
        } else {
            py::object name = key.attr("__class__").attr("__name__");
            raise_type_error("keys must be str, int, float, bool or None, not " +
                                 py::str(name).cast<std::string>());
        }
        write(value);
    }

    core::text::IndentedJsonWriter out_;
    std::vector<PyObject*> open_;
};

}  // namespace plimso::pyhelp
