// The policy documents of the policykit module: the JSON text of a
// population-based search's policy schedule, read from its policy log, and
// of a FastAA search's policy.

#include <vector>

#include "pyhelp/json.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace plimso::policykit {

namespace {

using ph::add, ph::contains, ph::subtract, ph::truth, ph::DocumentWriter;

// The values of one operator within a stretch, kept as Python objects so they are written exactly
// as the log gave them.
struct OperatorSetting {
    py::object name, prob, magtitude;
};

// One schedule entry, spanning start_epoch to end_epoch with both ends included.
struct Stretch {
    py::object start_epoch, end_epoch;
    std::vector<OperatorSetting> config;
};

// Reads the schedule and records from the log through parse_log, takes the operators and task type
// from the first record's old_config, turns each schedule pair into a Stretch, and only then
// writes the JSON document.
py::str pba_convert_user_policy(py::object best_trial_num, py::object res_txt, py::object schedule_epoch,
                                py::object task_type, py::object algo_name) {
    // An empty path or one that is not a file raises AssertionError naming it.
    if (!truth(res_txt) || !ph::isfile(res_txt)) {
        ph::raise_assertion(py::str("txt:{} is not exist").format(res_txt));
    }
    // parse_log is looked up on the module at call time, so a replacement is used; its result must
    // unpack into exactly two values.
    auto [policy_schedule, records] = ph::unpack<2>(globals.get("parse_log")(res_txt, schedule_epoch));

    // Only the first record is read; an empty records sequence fails here.
    py::object old_config = records[py::int_(0)].attr("old_config");
    py::object task_config = old_config["task_config"];
    // A task_type stored in the log's task_config overrides the argument.
    if (contains(task_config, "task_type")) task_type = task_config["task_type"];
    py::object operators = old_config["search_space"]["operators"];

    ph::print(py::str("policy:{}").format(policy_schedule));

    // The stretches are read completely before any text is written, so that a
    // short policy list fails before a value JSON cannot hold.
    std::vector<Stretch> schedule;
    // start counts epochs through the stretches. For example, iterations 3 and then 5 give
    // stretches 0–2 and 3–7.
    py::object start = py::int_(0);
    py::int_ one(1);
    for (py::handle pair : policy_schedule) {
        auto [iterations, policy] = ph::unpack<2>(pair);
        Stretch& stretch = schedule.emplace_back();
        stretch.start_epoch = start;
        stretch.end_epoch = subtract(add(start, iterations), one);
        start = add(start, iterations);
        Py_ssize_t i = 0;
        // Operator i takes policy values 2i and 2i+1. With 3 operators a policy needs at least 6
        // values; any extra values are ignored.
        for (py::handle name : operators) {
            stretch.config.push_back({py::reinterpret_borrow<py::object>(name), py::object(policy[py::int_(2 * i)]),
                                      py::object(policy[py::int_(2 * i + 1)])});
            ++i;
        }
    }

    // Key order in the output is plimso_mode, schedule, operators, schedule_epoch, best_trial_num,
    // task_type.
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

// user_policy is written unchanged as the schedule; unlike the PBA document, nothing is split into
// stretches.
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

}  // namespace

// The defaults are "classifier" for task_type and "PBA" or "FastAA" for algo_name, which become
// the document's plimso_mode.
void register_documents(py::module_& m) {
    m.def("pba_convert_user_policy", &pba_convert_user_policy, py::arg("best_trial_num"), py::arg("res_txt"),
          py::arg("schedule_epoch"), py::arg("task_type") = "classifier", py::arg("algo_name") = "PBA",
          "Return the policy document of a population-based search, read from the policy log res_txt.");
    m.def("fastaa_convert_user_policy", &fastaa_convert_user_policy, py::arg("operators"),
          py::arg("user_policy"), py::arg("task_type") = "classifier", py::arg("algo_name") = "FastAA",
          "Return the policy document of a FastAA search.");
}

}  // namespace plimso::policykit
