// The trial result lines that the reward traces leave to the interpreter: a
// line the core cannot represent exactly, a value that is not a number, and
// whole files that are not UTF-8 text here, as json.loads reads them.

#include <cmath>
#include <string>

#include "core/files/files.hpp"
#include "vexmora/plimso/utils/policykit/result_lines.hpp"

namespace files = plimso::core::files;

namespace plimso::policykit {

namespace {

using ph::item, ph::set_item;

// An iteration key: a number as a number (a bool as its integer, an integer
// beyond 64 bits as the nearest float, which no walk iteration reaches),
// anything else a key of its own value.
policy::Scalar iteration_key(py::handle value, ForeignValues& foreign) {
    PyObject* p = value.ptr();
    if (PyBool_Check(p)) return policy::Scalar::of_integer(p == Py_True ? 1 : 0);
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0) return policy::Scalar::of_integer(n);
        double d = PyLong_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            d = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
        }
        return policy::Scalar::of_real(d);
    }
    if (PyFloat_CheckExact(p)) return policy::Scalar::of_real(PyFloat_AS_DOUBLE(p));
    return policy::Scalar::of_foreign(foreign.key(value));
}

// A reward: an integer of 64 bits or a float as itself, anything else held.
policy::Scalar reward_value(py::handle value, ForeignValues& foreign) {
    PyObject* p = value.ptr();
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0) return policy::Scalar::of_integer(n);
    } else if (PyFloat_CheckExact(p)) {
        return policy::Scalar::of_real(PyFloat_AS_DOUBLE(p));
    }
    return policy::Scalar::of_foreign(foreign.add(value));
}

// The names a result line's reward record is built from.
struct RecordNames {
    PyObject *config = ph::interned("config"), *search_space = ph::interned("search_space"),
             *hp_policy = ph::interned("hp_policy"), *training_iteration = ph::interned("training_iteration");
};
}  // namespace

std::optional<std::vector<policy::Scalar>> policy_numbers(py::handle value) {
    if (!PyList_CheckExact(value.ptr())) return std::nullopt;
    const Py_ssize_t size = PyList_GET_SIZE(value.ptr());
    std::vector<policy::Scalar> numbers;
    numbers.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t k = 0; k < size; ++k) {
        PyObject* item = PyList_GET_ITEM(value.ptr(), k);
        if (PyBool_Check(item)) {
            numbers.push_back(policy::Scalar::of_integer(item == Py_True ? 1 : 0));
        } else if (PyLong_CheckExact(item)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) return std::nullopt;
            numbers.push_back(policy::Scalar::of_integer(n));
        } else if (PyFloat_CheckExact(item) && !std::isnan(PyFloat_AS_DOUBLE(item))) {
            numbers.push_back(policy::Scalar::of_real(PyFloat_AS_DOUBLE(item)));
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

void add_interpreted_line(py::handle text, py::handle path, std::size_t number, py::handle reward_attr,
                          py::handle loads, policy::TrialDetail& detail, ForeignValues& foreign) {
    const RecordNames& n = ph::names<RecordNames>();
    py::object line;
    try {
        line = loads(text);
    } catch (py::error_already_set& error) {
        ph::raise_in_file(error, path, number + 1);
    }
    py::dict record;
    set_item(record, n.hp_policy, item(item(item(line, n.config), n.search_space), n.hp_policy));
    if (PyObject_SetItem(record.ptr(), reward_attr.ptr(), item(line, reward_attr).ptr()) < 0) {
        throw py::error_already_set();
    }
    const policy::Scalar key = iteration_key(item(line, n.training_iteration), foreign);
    py::object hp_policy = item(record, n.hp_policy);
    std::uint32_t policy_index;
    if (auto numbers = policy_numbers(hp_policy)) {
        policy_index = detail.add_policy(*numbers);
    } else {
        policy_index = detail.add_foreign_policy(foreign.add(hp_policy));
    }
    ph::check(detail.add(key, policy_index, reward_value(item(record, reward_attr), foreign)));
}

policy::TrialDetail interpret_file(py::handle path, py::handle reward_attr, const policy::ResultKeys& keys,
                                   ForeignValues& foreign) {
    ph::check(files::check_regular_file(ph::fs_path(path)), path);
    py::object lines = ph::with_open_file(path, "r", "readlines");
    py::object loads = py::module_::import("json").attr("loads");
    policy::TrialDetail detail;
    policy::LineValues values;
    std::size_t number = 0;
    for (py::handle line : lines) {
        std::optional<std::string_view> text = ph::utf8(line);
        if (text && policy::read_result_line(*text, keys, values).ok()) {
            ph::check(detail.add(values.iteration, detail.add_policy(values.policy), values.reward));
        } else {
            add_interpreted_line(line, path, number, reward_attr, loads, detail, foreign);
        }
        ++number;
    }
    return detail;
}

}  // namespace plimso::policykit
