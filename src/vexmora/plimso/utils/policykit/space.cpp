// The search-space preparation of the policykit module: every operation
// brought into entry form, the operators repeated and the initial policy
// drawn. It is about the caller's own maps and lists (what is changed in
// place, copied or shared), so it works on Python objects.

#include <pybind11/numpy.h>

#include "pyhelp/copy.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace plimso::policykit {

namespace {

using ph::deep_copy, ph::equals, ph::get, ph::item, ph::set_item, ph::steal, ph::truth;

// Interned texts of the keys and methods used inside loops: lookups in the
// caller's dicts then match their (equally interned) keys by identity.
struct Names {
    PyObject *name = ph::interned("name"), *prob = ph::interned("prob"), *magtitude = ph::interned("magtitude"),
             *htype = ph::interned("htype"), *value = ph::interned("value"), *choice = ph::interned("choice"),
             *index = ph::interned("index"), *sort = ph::interned("sort");
};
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
        set_item(entry, ph::names<Names>().name, name);
        set_item(entry, ph::names<Names>().prob, choice());
        set_item(entry, ph::names<Names>().magtitude, choice());
        return entry;
    }

private:
    py::dict choice() const {
        py::list values(11);
        for (std::size_t k = 0; k < 11; ++k) PyList_SET_ITEM(values.ptr(), k, values_[k].inc_ref().ptr());
        py::dict choice;
        set_item(choice, ph::names<Names>().htype, ph::names<Names>().choice);
        set_item(choice, ph::names<Names>().value, values);
        return choice;
    }

    py::object values_[11];
};

// Sorts a choice map's value list in place (only a list has sort()).
void sort_if_choice(py::handle choice) {
    if (ph::compare(item(choice, ph::names<Names>().htype), ph::names<Names>().choice, Py_EQ)) {
        steal(PyObject_CallMethodNoArgs(item(choice, ph::names<Names>().value).ptr(), ph::names<Names>().sort));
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
            operators.append(item(element, ph::names<Names>().name));
            sort_if_choice(item(element, ph::names<Names>().prob));
            sort_if_choice(item(element, ph::names<Names>().magtitude));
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
        py::object prob_values = item(item(entry, ph::names<Names>().prob), ph::names<Names>().value);
        positions.append(steal(PyObject_CallMethodOneArg(prob_values.ptr(), ph::names<Names>().index, prob.ptr())));
        py::object mag_values = item(item(entry, ph::names<Names>().magtitude), ph::names<Names>().value);
        positions.append(steal(PyObject_CallMethodOneArg(mag_values.ptr(), ph::names<Names>().index, magtitude.ptr())));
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

    py::object repeat_value = ph::index(get(proto, "operators_repeat", py::int_(1)));
    Py_ssize_t repeat = PyNumber_AsSsize_t(repeat_value.ptr(), nullptr);
    py::list operators = repeated_copies(converted[0], repeat);
    py::list operator_space = repeated_copies(converted[1], repeat);
    proto["operators"] = operators;
    proto["operator_space"] = operator_space;
    proto["operators_repeat"] = 1;

    py::object local_init = get(proto, "local_init", py::bool_(true));
    bool other_mode = ph::compare(run_mode, py::str("ray"), Py_NE);
    if (other_mode && truth(local_init)) {
        ph::raise_assertion(py::str("run_mode:{} must not use local policy init").format(run_mode));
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

}  // namespace

void register_space(py::module_& m) {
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
}

}  // namespace plimso::policykit
