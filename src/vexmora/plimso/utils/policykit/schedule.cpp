// The schedule expansion of the policykit module: a policy document's
// schedule stretched to one policy list per training epoch; the arithmetic
// is core/policy's.

#include <cstdint>
#include <vector>

#include "core/policy/schedule.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace core = plimso::core;

namespace plimso::policykit {

namespace policy = plimso::core::policy;

namespace {

using ph::add, ph::contains, ph::equals, ph::get, ph::item, ph::multiply, ph::saturated_count, ph::steal,
    ph::subtract;

// Interned texts of the keys read inside loops: lookups in the caller's dicts
// then match their (equally interned) keys by identity.
struct Names {
    PyObject *prob = ph::interned("prob"), *magtitude = ph::interned("magtitude"), *config = ph::interned("config"),
             *start_epoch = ph::interned("start_epoch"), *end_epoch = ph::interned("end_epoch");
};
// Reads each entry's epoch count and its flat value list, scales the counts by multiplier, and
// lets the core plan how often each list repeats and how many padding epochs follow. The result
// then holds shared references to those lists.
py::list parse_user_policy_schedule(py::object policy, py::object schedule_epoch, py::object multiplier) {
    py::object schedule = policy["schedule"];

    // Every entry is read before anything is expanded.
    std::vector<py::object> epochs;
    std::vector<py::list> policies;
    py::int_ zero(0), one(1);
    for (py::handle entry : schedule) {
        // A missing end_epoch defaults to schedule_epoch and a missing start_epoch to 0. For
        // example, start 0 and end 9 give a count of 10.
        py::object end = get(entry, ph::names<Names>().end_epoch, schedule_epoch);
        py::object start = get(entry, ph::names<Names>().start_epoch, zero);
        epochs.push_back(add(subtract(end, start), one));
        py::list values;
        // Each list holds prob and magtitude pairs in operator order, the layout
        // calculate_show_scheduler averages.
        for (py::handle setting : item(entry, ph::names<Names>().config)) {
            values.append(item(setting, ph::names<Names>().prob));
            values.append(item(setting, ph::names<Names>().magtitude));
        }
        policies.push_back(std::move(values));
    }

    std::vector<std::int64_t> counts;
    counts.reserve(epochs.size());
    // Both the scaled counts and the target pass through ph::saturated_count before the core
    // plans; remaining keeps the unconverted product for the debug log.
    for (const py::object& n : epochs) counts.push_back(saturated_count(multiply(n, multiplier)));
    py::object remaining = multiply(schedule_epoch, multiplier);
    std::int64_t target = saturated_count(remaining);

    core::Result<policy::ExpansionPlan> planned = policy::plan_expansion(counts, target);
    // A failed plan raises through ph::check before anything is allocated.
    ph::check(planned.status());
    const policy::ExpansionPlan& plan = planned.value();
    // Padding repeats the last entry's list, so a schedule with no entries but some padding raises
    // IndexError, as indexing an empty list would.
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
    // Stretches are filled in schedule order, repeats[s] times each, with the padding after them.
    for (std::size_t s = 0; s < policies.size(); ++s) fill(policies[s], plan.repeats[s]);
    if (plan.padding > 0) fill(policies.back(), plan.padding);

    globals.log("debug", py::str("final len {}").format(plan.length()));
    return result;
}

// Dispatches on plimso_mode, stores the result under hp_policy in the caller's dict itself, and
// returns that same dict. Any mode other than PBA or FastAA raises NotImplementedError.
py::object parse_user_policy(py::object policy, py::object train_epochs) {
    py::object mode = policy["plimso_mode"];
    py::object value;
    if (equals(mode, "PBA")) {
        // A PBA document without a schedule key raises NotImplementedError.
        if (!contains(policy, "schedule")) ph::raise_not_implemented();
        py::object schedule_epoch = policy["schedule_epoch"];
        py::object multiplier = py::int_(1);
        if (!train_epochs.is_none()) {
            // The multiplier is a float: train_epochs 100 with schedule_epoch 50 gives 2.0. A
            // schedule_epoch of zero raises ZeroDivisionError here.
            py::object epochs = steal(PyNumber_Float(train_epochs.ptr()));
            multiplier = steal(PyNumber_TrueDivide(epochs.ptr(), schedule_epoch.ptr()));
        }
        value = parse_user_policy_schedule(policy, schedule_epoch, multiplier);
    } else if (equals(mode, "FastAA")) {
        // A FastAA schedule is stored as it is, not expanded.
        value = policy["schedule"];
    } else {
        ph::raise_not_implemented();
    }
    policy["hp_policy"] = value;
    return policy;
}

}  // namespace

// Both functions are exposed; parse_user_policy_schedule defaults multiplier to 1, leaving counts
// unscaled.
void register_schedule(py::module_& m) {
    m.def("parse_user_policy", &parse_user_policy, py::arg("policy"), py::arg("train_epochs") = py::none(),
          "Store the document's policy per training epoch (PBA) or its schedule (FastAA) under "
          "hp_policy; return the document.");
    m.def("parse_user_policy_schedule", &parse_user_policy_schedule, py::arg("policy"),
          py::arg("schedule_epoch"), py::arg("multiplier") = 1,
          "Expand the document's schedule to one policy list per epoch, stretched by multiplier.");
}

}  // namespace plimso::policykit
