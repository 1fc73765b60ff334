// Policy utilities, first part: search-space preparation with the initial
// policy, policy documents, their expansion to one policy per epoch and the
// averaged display policy. Most of this is about the caller's own maps and
// lists (what is changed in place, copied or shared), so it works on Python
// objects; the document text and the schedule arithmetic come from
// core/policy. The module's second part, the trial results of a search and
// the write-back of its result, is policykit_results.cpp; the module is
// defined here.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/policy/schedule.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/copy.hpp"
#include "pyhelp/json.hpp"
#include "pyhelp/pyhelp.hpp"

namespace io = plimso::core::io;
namespace policy = plimso::core::policy;
using ph::contains, ph::deep_copy, ph::equals, ph::get, ph::item, ph::multiply, ph::add, ph::subtract,
    ph::saturated_count, ph::set_item, ph::steal, ph::truth, ph::DocumentWriter;

namespace {

constexpr const char* kModuleName = "vexmora.plimso.utils.policykit";

// parse_log and logger are read from the module when used, so that callers can replace them.
ph::ModuleGlobals globals;

py::object global(const char* name) { return globals.get(name); }

// Interned texts of the keys and methods used inside loops: lookups in the
// caller's dicts then match their (equally interned) keys by identity.
struct Names {
    PyObject *name = ph::interned("name"), *prob = ph::interned("prob"), *magtitude = ph::interned("magtitude"),
             *htype = ph::interned("htype"), *value = ph::interned("value"), *choice = ph::interned("choice"),
             *config = ph::interned("config"), *start_epoch = ph::interned("start_epoch"),
             *end_epoch = ph::interned("end_epoch"), *index = ph::interned("index"), *sort = ph::interned("sort");
};
const Names& names() {
    static const Names made;
    return made;
}

// ---------------------------------------------------------------------------
// Search-space preparation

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
        set_item(entry, names().name, name);
        set_item(entry, names().prob, choice());
        set_item(entry, names().magtitude, choice());
        return entry;
    }

private:
    py::dict choice() const {
        py::list values(11);
        for (std::size_t k = 0; k < 11; ++k) PyList_SET_ITEM(values.ptr(), k, values_[k].inc_ref().ptr());
        py::dict choice;
        set_item(choice, names().htype, names().choice);
        set_item(choice, names().value, values);
        return choice;
    }

    py::object values_[11];
};

// Sorts a choice map's value list in place (only a list has sort()).
void sort_if_choice(py::handle choice) {
    if (ph::compare(item(choice, names().htype), names().choice, Py_EQ)) {
        steal(PyObject_CallMethodNoArgs(item(choice, names().value).ptr(), names().sort));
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
            operators.append(item(element, names().name));
            sort_if_choice(item(element, names().prob));
            sort_if_choice(item(element, names().magtitude));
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
        py::object prob_values = item(item(entry, names().prob), names().value);
        positions.append(steal(PyObject_CallMethodOneArg(prob_values.ptr(), names().index, prob.ptr())));
        py::object mag_values = item(item(entry, names().magtitude), names().value);
        positions.append(steal(PyObject_CallMethodOneArg(mag_values.ptr(), names().index, magtitude.ptr())));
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
        ph::raise_assertion(py::str("txt:{} is not exist").format(res_txt));
    }
    auto [policy_schedule, records] = ph::unpack<2>(global("parse_log")(res_txt, schedule_epoch));

    py::object old_config = records[py::int_(0)].attr("old_config");
    py::object task_config = old_config["task_config"];
    if (contains(task_config, "task_type")) task_type = task_config["task_type"];
    py::object operators = old_config["search_space"]["operators"];

    ph::print(py::str("policy:{}").format(policy_schedule));

    // The stretches are read completely before any text is written, so that a
    // short policy list fails before a value JSON cannot hold.
    std::vector<Stretch> schedule;
    py::object start = py::int_(0);
    py::int_ one(1);
    for (py::handle pair : policy_schedule) {
        auto [iterations, policy] = ph::unpack<2>(pair);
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
        py::object end = get(entry, names().end_epoch, schedule_epoch);
        py::object start = get(entry, names().start_epoch, zero);
        epochs.push_back(add(subtract(end, start), one));
        py::list values;
        for (py::handle setting : item(entry, names().config)) {
            values.append(item(setting, names().prob));
            values.append(item(setting, names().magtitude));
        }
        policies.push_back(std::move(values));
    }

    std::vector<std::int64_t> counts;
    counts.reserve(epochs.size());
    for (const py::object& n : epochs) counts.push_back(saturated_count(multiply(n, multiplier)));
    py::object remaining = multiply(schedule_epoch, multiplier);
    std::int64_t target = saturated_count(remaining);

    io::Result<policy::ExpansionPlan> planned = policy::plan_expansion(counts, target);
    ph::check(planned.status());
    const policy::ExpansionPlan& plan = planned.value();
    if (plan.padding > 0) {
        globals.log("debug", py::str("len: {}, remaining: {}").format(plan.produced, remaining));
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

    globals.log("debug", py::str("final len {}").format(plan.length()));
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

py::list calculate_show_scheduler(py::object policy, py::object operators_repeat) {
    std::vector<double> epochs, rows;
    Py_ssize_t length = -1;
    for (py::handle pair : policy) {
        auto [n, values] = ph::unpack<2>(pair);
        epochs.push_back(ph::as_double(n));
        py::object fast = steal(PySequence_Fast(values.ptr(), "a policy must be a sequence of numbers"));
        Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
        if (length >= 0 && size != length) {
            ph::raise_value_error("policy lists of different lengths: " + std::to_string(length) +
                                  " and " + std::to_string(size));
        }
        length = size;
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t j = 0; j < size; ++j) rows.push_back(ph::as_double(items[j]));
    }
    if (epochs.empty()) ph::raise_value_error("the policy schedule is empty: nothing to average");

    py::object repeat_value = ph::index(operators_repeat);
    Py_ssize_t repeat = PyNumber_AsSsize_t(repeat_value.ptr(), nullptr);
    if (repeat == 0) ph::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (repeat < 0) ph::raise_value_error("operators_repeat must be positive");

    io::Result<std::vector<double>> averaged =
        policy::average_display_policy(epochs, rows, static_cast<std::size_t>(repeat));
    // The one invalid case is a weighted mean over no epochs: a division by zero.
    if (averaged.status().kind == io::Kind::invalid) ph::raise(PyExc_ZeroDivisionError, averaged.status().message);
    ph::check(averaged.status());
    const std::vector<double>& shown = averaged.value();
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

namespace plimso::policykit {
// Adds the lineage reward tracing and the best-trial choice
// (policykit_results.cpp) to the module.
void register_trial_results(py::module_& m);
// Adds the result write-back (policykit_writeback.cpp) to the module.
void register_write_back(py::module_& m);
}  // namespace plimso::policykit

PYBIND11_MODULE(policykit, m) {
    m.doc() = "Policy utilities: search-space preparation, policy documents, schedule expansion "
              "and the averaged display policy; the reward traces of a population-based search's "
              "trials along their lineage, the best trial and its policy file, and the write-back "
              "of the search result to the result service.";

    // Exactly `from vexmora.plimso.transform.ops.utils import parse_log`: a missing
    // module or name fails the load with the ImportError that statement raises.
    py::dict scope;
    py::exec("from vexmora.plimso.transform.ops.utils import parse_log", scope);
    ph::set_attr(m, "parse_log", scope["parse_log"]);
    ph::set_attr(m, "logger", ph::get_logger(kModuleName));
    globals.bind(m);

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

    plimso::policykit::register_trial_results(m);
    plimso::policykit::register_write_back(m);
}
