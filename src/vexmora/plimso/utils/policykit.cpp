// Policy utilities: search-space preparation with the initial policy, policy
// documents, their expansion to one policy per epoch and the averaged display
// policy. Most of this is about the caller's own maps and lists (what is
// changed in place, copied or shared), so it works on Python objects; the
// document text and the schedule arithmetic come from core/policy.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/policy/json_text.hpp"
#include "core/policy/schedule.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace cp = plimso::core::policy;

namespace {

// ---------------------------------------------------------------------------
// Module state and small helpers on Python objects

// The module's namespace. Names such as parse_log and logger are looked up
// there at call time, as a Python module looks up its globals, so that
// replacing them on the module (monkeypatch) is seen.
PyObject* g_globals = nullptr;

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Takes ownership of a new reference from the C API; NULL means an error is set.
template <typename T = py::object>
T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

bool truth(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// `value == text` as the interpreter evaluates it (the value's __eq__ first).
bool equals(py::handle value, const char* text) {
    return truth(steal(PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ)));
}

bool contains(py::handle container, const char* key) {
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
Names g_names;

void make_names() {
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
py::object item(py::handle container, PyObject* key) {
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
py::object get(py::handle map, PyObject* key, py::handle fallback) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(map.ptr(), key);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return steal(PyObject_CallMethodObjArgs(map.ptr(), g_names.get, key, fallback.ptr(), nullptr));
}

py::object get(py::handle map, const char* key, py::handle fallback) {
    return get(map, py::str(key).ptr(), fallback);
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// `first, second = value`, with the interpreter's errors for the wrong count.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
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
std::int64_t saturated_count(py::handle number) {
    py::object whole = steal(PyNumber_Long(number.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return value;
}

void log_debug(const py::str& message) { global("logger").attr("debug")(message); }

// Raises AssertionError(message), keeping a path's undecodable characters as they are.
[[noreturn]] void raise_assertion(const py::str& message) {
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

py::object deep_copy(py::handle x) { return DeepCopier().copy(x); }

// ---------------------------------------------------------------------------
// Policy document text

// Text of a str as UTF-8; lone surrogates pass through (and come back on decoding).
std::string_view utf8(py::handle text, py::object& holder) {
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

// ---------------------------------------------------------------------------
// Search-space preparation

void set_item(py::handle dict, PyObject* key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// The entry of an operation named without its own lists: a "choice" of
// 0, 0.1, ..., 0.9, 1 for both, each its own new list. The numbers themselves
// are shared, as the constants of a list display are.
class DefaultEntries {
public:
    DefaultEntries() {
        values_[0] = py::int_(0);
        for (int k = 1; k < 10; ++k) values_[k] = py::float_(k / 10.0);
        values_[10] = py::int_(1);
    }

    py::dict make(py::handle name) const {
        py::dict entry;
        set_item(entry, g_names.name, name);
        set_item(entry, g_names.prob, choice());
        set_item(entry, g_names.magtitude, choice());
        return entry;
    }

private:
    py::dict choice() const {
        py::list values(11);
        for (std::size_t k = 0; k < 11; ++k) PyList_SET_ITEM(values.ptr(), k, values_[k].inc_ref().ptr());
        py::dict choice;
        set_item(choice, g_names.htype, g_names.choice);
        set_item(choice, g_names.value, values);
        return choice;
    }

    py::object values_[11];
};

// Sorts a choice map's value list in place (only a list has sort()).
void sort_if_choice(py::handle choice) {
    py::object htype = item(choice, g_names.htype);
    if (truth(steal(PyObject_RichCompare(htype.ptr(), g_names.choice, Py_EQ)))) {
        steal(PyObject_CallMethodNoArgs(item(choice, g_names.value).ptr(), g_names.sort));
    }
}

py::tuple convert_operator_space(py::object operator_space) {
    if (!truth(operator_space)) ph::raise_assertion();
    if (!PyList_Check(operator_space.ptr())) ph::raise_assertion();

    py::list operators;
    DefaultEntries defaults;
    const Py_ssize_t count = PyObject_Length(operator_space.ptr());
    if (count < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object element = steal(PySequence_GetItem(operator_space.ptr(), i));
        if (PyDict_Check(element.ptr())) {
            operators.append(item(element, g_names.name));
            sort_if_choice(item(element, g_names.prob));
            sort_if_choice(item(element, g_names.magtitude));
        } else {
            operators.append(deep_copy(element));
            py::dict entry = defaults.make(element);
            if (PySequence_SetItem(operator_space.ptr(), i, entry.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
    return py::make_tuple(operators, operator_space);
}

py::list locate_policy_value(py::object hp_policy, py::object operator_space) {
    py::list positions;
    Py_ssize_t i = 0;
    for (py::handle entry : operator_space) {
        py::object prob = steal(PySequence_GetItem(hp_policy.ptr(), 2 * i));
        py::object magtitude = steal(PySequence_GetItem(hp_policy.ptr(), 2 * i + 1));
        py::object prob_values = item(item(entry, g_names.prob), g_names.value);
        positions.append(steal(PyObject_CallMethodOneArg(prob_values.ptr(), g_names.index, prob.ptr())));
        py::object mag_values = item(item(entry, g_names.magtitude), g_names.value);
        positions.append(steal(PyObject_CallMethodOneArg(mag_values.ptr(), g_names.index, magtitude.ptr())));
        ++i;
    }
    return positions;
}

// Concatenation of `repeat` independent deep copies of a list.
py::list repeated_copies(py::handle list, Py_ssize_t repeat) {
    const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    // A count that cannot be held fails at once instead of after copying for ever.
    if (size > 0 && repeat > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)) / size) {
        ph::raise_bare(PyExc_MemoryError);
    }
    py::list out;
    for (Py_ssize_t r = 0; r < repeat; ++r) {
        py::object copy = deep_copy(list);
        Py_ssize_t end = PyList_GET_SIZE(out.ptr());
        if (PyList_SetSlice(out.ptr(), end, end, copy.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// The initial policy as integers k from 0 to 10, each drawn by the caller-visible
// numpy.random.randint(0, 11) on numpy's process-wide generator, first to last,
// so that numpy.random.seed makes it reproducible.
py::list random_initial_policy(Py_ssize_t size) {
    py::object randint = py::module_::import("numpy.random").attr("randint");
    py::int_ low(0), high(11);
    PyObject* args[] = {low.ptr(), high.ptr()};
    py::list values(size);
    for (Py_ssize_t k = 0; k < size; ++k) {
        PyList_SET_ITEM(values.ptr(), k, steal(PyObject_Vectorcall(randint.ptr(), args, 2, nullptr)).release().ptr());
    }
    return values;
}

// The policy as tenths: a float64 array of the values divided by 10.0, handed
// back element by element as numpy float64 scalars.
py::list to_tenths(py::handle policy) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(
        py::reinterpret_borrow<py::object>(policy));
    py::array_t<double> tenths(values.size());
    const double* in = values.data();
    double* out = tenths.mutable_data();
    for (py::ssize_t k = 0; k < values.size(); ++k) out[k] = in[k] / 10.0;
    return steal<py::list>(PySequence_List(tenths.ptr()));
}

py::object automl_proto_analyze(py::object proto, py::object run_mode) {
    py::tuple converted = convert_operator_space(proto["operator_space"]);
    proto["operators"] = converted[0];
    proto["operator_space"] = converted[1];

    py::object repeat_value = steal(PyNumber_Index(get(proto, "operators_repeat", py::int_(1)).ptr()));
    Py_ssize_t repeat = PyNumber_AsSsize_t(repeat_value.ptr(), nullptr);
    py::list operators = repeated_copies(converted[0], repeat);
    py::list operator_space = repeated_copies(converted[1], repeat);
    proto["operators"] = operators;
    proto["operator_space"] = operator_space;
    proto["operators_repeat"] = 1;

    py::object local_init = get(proto, "local_init", py::bool_(true));
    bool other_mode = truth(steal(PyObject_RichCompare(run_mode.ptr(), py::str("ray").ptr(), Py_NE)));
    if (other_mode && truth(local_init)) {
        raise_assertion(py::str("run_mode:{} must not use local policy init").format(run_mode));
    }
    if (!truth(local_init)) ph::raise_not_implemented();

    const Py_ssize_t size = 2 * PyList_GET_SIZE(operators.ptr());
    py::list initial;
    if (truth(get(proto, "static_init", py::bool_(false)))) {
        py::object value = steal(PyNumber_Long(get(proto, "policy_init_value", py::int_(5)).ptr()));
        initial = py::list(size);
        for (Py_ssize_t k = 0; k < size; ++k) initial[k] = value;
    } else {
        initial = random_initial_policy(size);
    }
    proto["hp_policy"] = initial;
    py::list hp_policy = to_tenths(proto["hp_policy"]);
    proto["hp_policy"] = hp_policy;

    if (equals(proto["plimso_mode"], "PBA")) {
        proto["hp_policy_index"] = locate_policy_value(hp_policy, operator_space);
    }
    return proto;
}

py::object is_url(py::object path) {
    py::object secure = path.attr("startswith")("http://");
    if (truth(secure)) return secure;
    return path.attr("startswith")("https://");
}

// ---------------------------------------------------------------------------
// Policy documents

struct OperatorSetting {
    py::object name, prob, magtitude;
};

struct Stretch {
    py::object start_epoch, end_epoch;
    std::vector<OperatorSetting> config;
};

py::str pba_convert_user_policy(py::object best_trial_num, py::object res_txt, py::object schedule_epoch,
                                py::object task_type, py::object algo_name) {
    if (!truth(res_txt) || !ph::isfile(res_txt)) {
        raise_assertion(py::str("txt:{} is not exist").format(res_txt));
    }
    auto [policy_schedule, records] = unpack_pair(global("parse_log")(res_txt, schedule_epoch));

    py::object old_config = records[py::int_(0)].attr("old_config");
    py::object task_config = old_config["task_config"];
    if (contains(task_config, "task_type")) task_type = task_config["task_type"];
    py::object operators = old_config["search_space"]["operators"];

    py::print(py::str("policy:{}").format(policy_schedule));

    // The stretches are read completely before any text is written, so that a
    // short policy list fails before a value JSON cannot hold.
    std::vector<Stretch> schedule;
    py::object start = py::int_(0);
    py::int_ one(1);
    for (py::handle pair : policy_schedule) {
        auto [iterations, policy] = unpack_pair(pair);
        Stretch& stretch = schedule.emplace_back();
        stretch.start_epoch = start;
        stretch.end_epoch = subtract(add(start, iterations), one);
        start = add(start, iterations);
        Py_ssize_t i = 0;
        for (py::handle name : operators) {
            stretch.config.push_back({py::reinterpret_borrow<py::object>(name), py::object(policy[py::int_(2 * i)]),
                                      py::object(policy[py::int_(2 * i + 1)])});
            ++i;
        }
    }

    DocumentWriter doc;
    doc.begin_object();
    doc.member("plimso_mode", algo_name);
    doc.key("schedule");
    doc.begin_array();
    for (const Stretch& stretch : schedule) {
        doc.begin_object();
        doc.member("start_epoch", stretch.start_epoch);
        doc.member("end_epoch", stretch.end_epoch);
        doc.key("config");
        doc.begin_array();
        for (const OperatorSetting& setting : stretch.config) {
            doc.begin_object();
            doc.member("name", setting.name);
            doc.member("prob", setting.prob);
            doc.member("magtitude", setting.magtitude);
            doc.end_object();
        }
        doc.end_array();
        doc.end_object();
    }
    doc.end_array();
    doc.member("operators", operators);
    doc.member("schedule_epoch", schedule_epoch);
    doc.member("best_trial_num", best_trial_num);
    doc.member("task_type", task_type);
    doc.end_object();
    return doc.text();
}

py::str fastaa_convert_user_policy(py::object operators, py::object user_policy, py::object task_type,
                                   py::object algo_name) {
    DocumentWriter doc;
    doc.begin_object();
    doc.member("plimso_mode", algo_name);
    doc.member("schedule", user_policy);
    doc.member("operators", operators);
    doc.member("task_type", task_type);
    doc.end_object();
    return doc.text();
}

// ---------------------------------------------------------------------------
// Schedule expansion

py::list parse_user_policy_schedule(py::object policy, py::object schedule_epoch, py::object multiplier) {
    py::object schedule = policy["schedule"];

    // Every entry is read before anything is expanded.
    std::vector<py::object> epochs;
    std::vector<py::list> policies;
    py::int_ zero(0), one(1);
    for (py::handle entry : schedule) {
        py::object end = get(entry, g_names.end_epoch, schedule_epoch);
        py::object start = get(entry, g_names.start_epoch, zero);
        epochs.push_back(add(subtract(end, start), one));
        py::list values;
        for (py::handle setting : item(entry, g_names.config)) {
            values.append(item(setting, g_names.prob));
            values.append(item(setting, g_names.magtitude));
        }
        policies.push_back(std::move(values));
    }

    std::vector<std::int64_t> counts;
    counts.reserve(epochs.size());
    for (const py::object& n : epochs) counts.push_back(saturated_count(multiply(n, multiplier)));
    py::object remaining = multiply(schedule_epoch, multiplier);
    std::int64_t target = saturated_count(remaining);

    cp::ExpansionPlan plan;
    try {
        plan = cp::plan_expansion(counts, target);
    } catch (const std::overflow_error&) {
        ph::raise_bare(PyExc_MemoryError);
    }
    if (plan.padding > 0) {
        log_debug(py::str("len: {}, remaining: {}").format(plan.produced, remaining));
        if (policies.empty()) ph::raise_index_error("list index out of range");
    }

    // Every epoch of a stretch, and every padding epoch, holds the one list object.
    PyObject* expanded = PyList_New(static_cast<Py_ssize_t>(plan.length()));
    if (expanded == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::list>(expanded);
    Py_ssize_t at = 0;
    auto fill = [&](const py::list& values, std::int64_t times) {
        for (std::int64_t k = 0; k < times; ++k) {
            PyList_SET_ITEM(expanded, at++, values.inc_ref().ptr());
        }
    };
    for (std::size_t s = 0; s < policies.size(); ++s) fill(policies[s], plan.repeats[s]);
    if (plan.padding > 0) fill(policies.back(), plan.padding);

    log_debug(py::str("final len {}").format(plan.length()));
    return result;
}

py::object parse_user_policy(py::object policy, py::object train_epochs) {
    py::object mode = policy["plimso_mode"];
    py::object value;
    if (equals(mode, "PBA")) {
        if (!contains(policy, "schedule")) ph::raise_not_implemented();
        py::object schedule_epoch = policy["schedule_epoch"];
        py::object multiplier = py::int_(1);
        if (!train_epochs.is_none()) {
            py::object epochs = steal(PyNumber_Float(train_epochs.ptr()));
            multiplier = steal(PyNumber_TrueDivide(epochs.ptr(), schedule_epoch.ptr()));
        }
        value = parse_user_policy_schedule(policy, schedule_epoch, multiplier);
    } else if (equals(mode, "FastAA")) {
        value = policy["schedule"];
    } else {
        ph::raise_not_implemented();
    }
    policy["hp_policy"] = value;
    return policy;
}

// ---------------------------------------------------------------------------
// Averaged display policy

double as_double(py::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::list calculate_show_scheduler(py::object policy, py::object operators_repeat) {
    std::vector<double> epochs, rows;
    Py_ssize_t length = -1;
    for (py::handle pair : policy) {
        auto [n, values] = unpack_pair(pair);
        epochs.push_back(as_double(n));
        py::object fast = steal(PySequence_Fast(values.ptr(), "a policy must be a sequence of numbers"));
        Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
        if (length >= 0 && size != length) {
            ph::raise_value_error("policy lists of different lengths: " + std::to_string(length) +
                                  " and " + std::to_string(size));
        }
        length = size;
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t j = 0; j < size; ++j) rows.push_back(as_double(items[j]));
    }
    if (epochs.empty()) ph::raise_value_error("the policy schedule is empty: nothing to average");

    py::object repeat_value = steal(PyNumber_Index(operators_repeat.ptr()));
    Py_ssize_t repeat = PyNumber_AsSsize_t(repeat_value.ptr(), nullptr);
    if (repeat == 0) ph::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (repeat < 0) ph::raise_value_error("operators_repeat must be positive");

    std::vector<double> shown;
    try {
        shown = cp::average_display_policy(epochs, rows, static_cast<std::size_t>(repeat));
    } catch (const std::domain_error& e) {
        ph::raise(PyExc_ZeroDivisionError, e.what());
    }
    py::list result(shown.size());
    for (std::size_t j = 0; j < shown.size(); ++j) {
        // A magnitude is made a whole number the way int() does it.
        if (j % 2 == 1 && std::isnan(shown[j])) ph::raise_value_error("cannot convert float NaN to integer");
        if (j % 2 == 1 && std::isinf(shown[j])) {
            ph::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        }
        result[j] = py::float_(shown[j]);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(policykit, m) {
    m.doc() = "Policy utilities: search-space preparation, policy documents, schedule expansion "
              "and the averaged display policy.";

    // Exactly `from vexmora.plimso.transform.ops.utils import parse_log`: a missing
    // module or name fails the load with the ImportError that statement raises.
    py::dict scope;
    py::exec("from vexmora.plimso.transform.ops.utils import parse_log", scope);
    m.attr("parse_log") = scope["parse_log"];
    m.attr("logger") = ph::get_logger("vexmora.plimso.utils.policykit");
    make_names();
    // Held for the life of the process, like any imported module's namespace.
    g_globals = py::object(m.attr("__dict__")).release().ptr();

    m.def("convert_operator_space", &convert_operator_space, py::arg("operator_space"), py::pos_only(),
          "Bring every element of operator_space into entry form, in place; return "
          "(operators, operator_space).");
    m.def("automl_proto_analyze", &automl_proto_analyze, py::arg("proto"), py::arg("run_mode") = "ray",
          "Prepare the search space proto in place (entries, repeats, initial policy and, "
          "for PBA, its index); return proto.");
    m.def("locate_policy_value", &locate_policy_value, py::arg("hp_policy"), py::arg("operator_space"),
          "Return the position of every policy value in its operation's value list.");
    m.def("is_url", &is_url, py::arg("path"), py::pos_only(),
          "Whether path begins with http:// or https://.");

    m.def("pba_convert_user_policy", &pba_convert_user_policy, py::arg("best_trial_num"), py::arg("res_txt"),
          py::arg("schedule_epoch"), py::arg("task_type") = "classifier", py::arg("algo_name") = "PBA",
          "Return the policy document of a population-based search, read from the policy log res_txt.");
    m.def("fastaa_convert_user_policy", &fastaa_convert_user_policy, py::arg("operators"),
          py::arg("user_policy"), py::arg("task_type") = "classifier", py::arg("algo_name") = "FastAA",
          "Return the policy document of a FastAA search.");

    m.def("parse_user_policy", &parse_user_policy, py::arg("policy"), py::arg("train_epochs") = py::none(),
          "Store the document's policy per training epoch (PBA) or its schedule (FastAA) under "
          "hp_policy; return the document.");
    m.def("parse_user_policy_schedule", &parse_user_policy_schedule, py::arg("policy"),
          py::arg("schedule_epoch"), py::arg("multiplier") = 1,
          "Expand the document's schedule to one policy list per epoch, stretched by multiplier.");

    m.def("calculate_show_scheduler", &calculate_show_scheduler, py::arg("policy"),
          py::arg("operators_repeat") = 2,
          "Average a policy schedule over its epochs and operator repeats into one display policy.");
}
