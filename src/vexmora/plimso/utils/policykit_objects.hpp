#pragma once

// The Python-object side of policykit: looking up the module's own names at
// call time, reading the caller's maps as compiled Python code would, unpacking
// pairs, deep copies and the JSON text of policy documents. Only the binding
// policykit.cpp includes it.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/policy/json_text.hpp"
#include "pyhelp/pyhelp.hpp"

namespace plimso::policykit {

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace cp = plimso::core::policy;

// ---------------------------------------------------------------------------
// Module state and small helpers on Python objects

// The module's full dotted name and its namespace as first loaded. Names such
// as parse_log and logger are looked up at call time, as a Python module looks
// up its globals, so that replacing them on the module (monkeypatch) is seen.
inline constexpr const char* kModuleName = "vexmora.plimso.utils.policykit";
inline PyObject* g_globals = nullptr;

// The namespace to look names up in: that of the module now in sys.modules.
// Importing the module again after removing it from sys.modules makes a new
// module object sharing these functions, and callers patch that one; without
// a module there, the namespace of the first load.
inline py::dict current_globals() {
    PyObject* module = PyImport_GetModule(py::str(kModuleName).ptr());
    if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
    auto held = py::reinterpret_steal<py::object>(module);
    PyObject* globals = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : g_globals;
    return py::reinterpret_borrow<py::dict>(globals);
}

// The module attribute `name`, or NameError as for an undefined global.
inline py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(current_globals().ptr(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Takes ownership of a new reference from the C API; NULL means an error is set.
template <typename T = py::object>
inline T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// The interpreter's truth test of a value.
inline bool truth(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// `value == text` as the interpreter evaluates it (the value's __eq__ first).
inline bool equals(py::handle value, const char* text) {
    return truth(steal(PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ)));
}

// `key in container`.
inline bool contains(py::handle container, const char* key) {
    int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Interned texts of the keys and methods used inside loops, made once at load
// and kept for the life of the process: lookups in the caller's dicts then
// match their (equally interned) keys by identity, as compiled Python code does.
struct Names {
    PyObject *name, *prob, *magtitude, *htype, *value, *choice, *config, *start_epoch, *end_epoch, *get,
        *index, *sort;
};
inline Names g_names;

inline void make_names() {
    auto intern = [](const char* text) {
        PyObject* name = PyUnicode_InternFromString(text);
        if (name == nullptr) throw py::error_already_set();
        return name;
    };
    g_names = {intern("name"),  intern("prob"),        intern("magtitude"), intern("htype"),
               intern("value"), intern("choice"),      intern("config"),    intern("start_epoch"),
               intern("end_epoch"), intern("get"),     intern("index"),     intern("sort")};
}

// `container[key]`; an exact dict is read directly.
inline py::object item(py::handle container, PyObject* key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* found = PyDict_GetItemWithError(container.ptr(), key);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        ph::raise_key_error(key);
    }
    return steal(PyObject_GetItem(container.ptr(), key));
}

// `map.get(key, fallback)`; an exact dict is read directly, anything else
// through its own get (which a list, say, lacks: AttributeError).
inline py::object get(py::handle map, PyObject* key, py::handle fallback) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(map.ptr(), key);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return steal(PyObject_CallMethodObjArgs(map.ptr(), g_names.get, key, fallback.ptr(), nullptr));
}

// `map.get(key, fallback)` for a key read once per call.
inline py::object get(py::handle map, const char* key, py::handle fallback) {
    return get(map, py::str(key).ptr(), fallback);
}

// The interpreter's +, - and * on any numbers.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// `first, second = value`, with the interpreter's errors for the wrong count.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it);
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        ph::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// Converts a Python int to a count; beyond the 64-bit range it saturates, which
// downstream is either "nothing" (negative) or too long to build (positive).
inline std::int64_t saturated_count(py::handle number) {
    py::object whole = steal(PyNumber_Long(number.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return value;
}

// Logs through the module attribute `logger` at debug level.
inline void log_debug(const py::str& message) { global("logger").attr("debug")(message); }

// Raises AssertionError(message), keeping a path's undecodable characters as they are.
[[noreturn]] inline void raise_assertion(const py::str& message) {
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Deep copies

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
                ph::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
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

// ---------------------------------------------------------------------------
// Policy document text

// Text of a str as UTF-8; lone surrogates pass through (and come back on decoding).
inline std::string_view utf8(py::handle text, py::object& holder) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        holder = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        return {PyBytes_AS_STRING(holder.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(holder.ptr()))};
    }
    return {data, static_cast<std::size_t>(size)};
}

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
            out_.string(utf8(o, holder));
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
            ph::raise_type_error("Object of type " + py::str(name).cast<std::string>() +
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
        out_.literal(utf8(digits, holder));
    }

    // Enters a container: a container already being written is a cycle.
    struct Nest {
        Nest(DocumentWriter& w, py::handle o) : w(w) {
            for (PyObject* open : w.open_) {
                if (open == o.ptr()) ph::raise_value_error("Circular reference detected");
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
                auto [k, v] = unpack_pair(item);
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
            out_.key(utf8(key, holder));
        } else if (PyFloat_Check(k)) {
            cp::IndentedJsonWriter number;
            number.number(PyFloat_AS_DOUBLE(k));
            out_.key(number.text());
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            out_.key(k == Py_True ? "true" : k == Py_False ? "false" : "null");
        } else if (PyLong_Check(k)) {
            py::object digits = steal(PyLong_Type.tp_repr(k));
            out_.key(utf8(digits, holder));
        } else {
            py::object name = key.attr("__class__").attr("__name__");
            ph::raise_type_error("keys must be str, int, float, bool or None, not " +
                                 py::str(name).cast<std::string>());
        }
        write(value);
    }

    cp::IndentedJsonWriter out_;
    std::vector<PyObject*> open_;
};

}  // namespace plimso::policykit
