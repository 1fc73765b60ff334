// The reward trace of every trial of a population-based search along its
// lineage. The trace writing runs in core/policy (traces.hpp): it reads the
// result files, walks the lineages and writes the traces, and asks this
// file, through its host interface, for what only the interpreter answers
// (the result lines the core does not read, through result_lines.cpp; the
// policy logs, a trace whose CSV form the core does not write, the
// exceptions).

#include <optional>
#include <string>
#include <utility>

#include "core/policy/lineage.hpp"
#include "core/policy/traces.hpp"
#include "vexmora/plimso/utils/policykit/result_lines.hpp"

namespace core = plimso::core;

namespace plimso::policykit {

namespace {

using ph::add, ph::contains, ph::item, ph::saturated_count, ph::steal, ph::truth;

// What the reader looks up besides the fixed keys. A reward key that is no
// str, or "hp_policy" (which would make the record's policy its reward), is
// looked up by the interpreter on every line.
policy::ResultKeys result_keys(py::handle reward_attr) {
    policy::ResultKeys keys;
    std::optional<std::string_view> text;
    if (PyUnicode_Check(reward_attr.ptr())) text = ph::utf8(reward_attr);
    if (!text || *text == "hp_policy") {
        keys.native = false;
    } else {
        keys.reward = std::string(*text);
    }
    return keys;
}

// A trial number as the table keys it: its decimal text.
std::string decimal(py::handle number) { return std::string(ph::utf8_or_raise(py::str(number))); }

// A number of the core as the interpreter's object.
py::object scalar_object(const policy::Scalar& value, const ForeignValues& foreign) {
    switch (value.kind) {
        case policy::Scalar::Kind::integer: return py::int_(value.integer);
        case policy::Scalar::Kind::real: return py::float_(value.real);
        case policy::Scalar::Kind::foreign: break;
    }
    return foreign.get(value.foreign);
}

// The policy of an exploit record's configuration: config["search_space"]["hp_policy"].
py::object config_policy(py::handle config) {
    static PyObject *const search_space = ph::interned("search_space"),
                    *const hp_policy = ph::interned("hp_policy");
    return item(item(config, search_space), hp_policy);
}

// The exploit records of one policy log, read as the walk reaches them. A
// Python failure is kept and ends the walk.
class LogRecords final : public policy::ExploitRecords {
public:
    LogRecords(py::object records, py::object schedule_epoch, ForeignValues& foreign, ph::KeptError& kept)
        : records_(std::move(records)), schedule_epoch_(std::move(schedule_epoch)), foreign_(foreign), kept_(kept) {
        const Py_ssize_t n = PyObject_Length(records_.ptr());
        if (n < 0) throw py::error_already_set();
        count_ = static_cast<std::size_t>(n);
    }

    std::size_t count() const override { return count_; }

    core::Result<policy::ExploitStep> step(std::size_t i) override {
        return kept_.answer([&]() -> core::Result<policy::ExploitStep> {
            py::object record = item(records_, py::int_(i));
            py::object target = steal(PyNumber_Long(record.attr("target_trial_name").ptr()));
            py::object clone = steal(PyNumber_Long(record.attr("clone_trial_name").ptr()));
            steal(PyNumber_Long(record.attr("target_trial_epochs").ptr()));
            py::object clone_epochs = steal(PyNumber_Long(record.attr("clone_trial_epochs").ptr()));
            py::object old_policy = config_policy(record.attr("old_config"));
            py::object new_policy = config_policy(record.attr("new_config"));
            policy::ExploitStep step;
            step.clone_trial = decimal(clone);
            step.target_trial = decimal(target);
            // Bounds beyond 64 bits saturate: the walk's iterations are bounded by
            // the records that exist, so they behave alike.
            step.stop = saturated_count(add(clone_epochs, py::int_(1)));
            step.old_policy = segment_policy(old_policy);
            step.new_policy = segment_policy(new_policy);
            return step;
        });
    }

    core::Result<std::int64_t> final_stop() override {
        return kept_.answer([&]() -> core::Result<std::int64_t> {
            // range() takes only integers: a float schedule_epoch fails here.
            py::object stop = ph::index(add(schedule_epoch_, py::int_(1)));
            return saturated_count(stop);
        });
    }

private:
    policy::SegmentPolicy segment_policy(py::handle value) {
        policy::SegmentPolicy p;
        p.numbers = policy_numbers(value);
        p.id = foreign_.add(value);
        return p;
    }

    py::object records_, schedule_epoch_;
    ForeignValues& foreign_;
    ph::KeptError& kept_;
    std::size_t count_ = 0;
};

// Compares with the interpreter's == where a policy is not a flat list of
// plain numbers (record policy on the left, as the walk writes it).
class InterpreterMatch final : public policy::ForeignPolicyMatch {
public:
    InterpreterMatch(const ForeignValues& foreign, ph::KeptError& kept) : foreign_(foreign), kept_(kept) {}

    core::Result<bool> matches(const policy::TrialDetail& detail, const policy::PolicyRef& held,
                             const policy::SegmentPolicy& wanted) override {
        return kept_.answer([&]() -> core::Result<bool> {
            py::object record_policy;
            if (held.foreign) {
                record_policy = foreign_.get(held.foreign_id);
            } else {
                auto numbers = detail.numbers_of(held);
                py::list values(numbers.size());
                for (std::size_t k = 0; k < numbers.size(); ++k) values[k] = scalar_object(numbers[k], foreign_);
                record_policy = values;
            }
            return truth(steal(PyObject_RichCompare(record_policy.ptr(), foreign_.get(wanted.id).ptr(), Py_EQ)));
        });
    }

private:
    const ForeignValues& foreign_;
    ph::KeptError& kept_;
};

// The interpreter's answers to what the trace writing leaves to it: result
// files and lines the core does not read, trial numbers, policy logs (through
// the module's parse_log), policy comparisons, the errors a walk ends in, the
// CSV form the core does not write, and traces written to what is no regular
// file. An answer that raises keeps its error, which the call then raises.
class TraceAnswers final : public policy::TraceHost {
public:
    TraceAnswers(py::list files, py::object work_home, py::object reward_attr, py::object schedule_epoch,
                 const policy::ResultKeys& keys)
        : files_(std::move(files)), work_home_(std::move(work_home)), reward_attr_(std::move(reward_attr)),
          schedule_epoch_(std::move(schedule_epoch)), keys_(keys), match_(foreign_, kept_) {}

    // Where an answer (or the waiter of the same call) keeps its error.
    ph::KeptError& kept() { return kept_; }

    core::Status read_file(std::size_t file, policy::TrialDetail& detail) override {
        return kept_.answer([&] {
            detail = interpret_file(files_[file], reward_attr_, keys_, foreign_);
            return core::Status::success();
        });
    }

    core::Status add_line(std::size_t file, std::size_t line, std::string_view text,
                        policy::TrialDetail& detail) override {
        return kept_.answer([&] {
            if (!loads_) loads_ = py::module_::import("json").attr("loads");
            add_interpreted_line(ph::str_of(text), files_[file], line, reward_attr_, loads_, detail, foreign_);
            return core::Status::success();
        });
    }

    core::Result<std::string> trial_number(std::size_t file) override {
        return kept_.answer([&]() -> core::Result<std::string> {
            return decimal(trial_number_of(files_[file], work_home_));
        });
    }

    core::Result<policy::ExploitRecords*> exploit_records(const std::string& trial) override {
        return kept_.answer([&]() -> core::Result<policy::ExploitRecords*> {
            py::object number = steal(PyLong_FromString(trial.c_str(), nullptr, 10));
            py::object log = ph::join(work_home_, ph::percent("pbt_policy_%05d.txt", py::make_tuple(number)));
            if (!ph::isfile(log)) return static_cast<policy::ExploitRecords*>(nullptr);
            auto [schedule, exploits] = ph::unpack<2>(globals.get("parse_log")(log, schedule_epoch_));
            records_.emplace(exploits, schedule_epoch_, foreign_, kept_);
            return &*records_;
        });
    }

    policy::ForeignPolicyMatch& policy_match() override { return match_; }

    // Raises what ended a walk early, as the walk's own statements raise it.
    core::Status walk_ended(const policy::WalkResult& result, const policy::TrialTable& table) override {
        using policy::WalkEnd;
        if (result.end == WalkEnd::failed) return result.status;  // a kept error, or the core's
        return kept_.answer([&]() -> core::Status {
            switch (result.end) {
                case WalkEnd::no_records:
                    ph::raise_unbound_local_error(
                        "cannot access local variable 'target_trial_name' where it is not associated with a value");
                case WalkEnd::missing_trial:
                    ph::raise_key_error(steal(PyLong_FromString(result.trial.c_str(), nullptr, 10)));
                case WalkEnd::empty_trial: ph::raise_value_error("max() arg is an empty sequence");
                case WalkEnd::unorderable: {
                    // max() over the keys and the comparison with the iteration, by
                    // the interpreter, so that its TypeError is the one raised.
                    py::list keys;
                    for (const auto& slot : table.find(result.trial)->slots()) {
                        keys.append(scalar_object(slot.key, foreign_));
                    }
                    py::object largest = py::module_::import("builtins").attr("max")(keys);
                    truth(steal(PyObject_RichCompare(py::int_(result.iteration).ptr(), largest.ptr(), Py_GT)));
                    ph::raise_type_error("iteration keys that do not order");
                }
                case WalkEnd::wrong_trace: ph::raise_assertion(std::string("trial_res_trace wrong"));
                case WalkEnd::done:
                case WalkEnd::failed: break;
            }
            return core::Status::success();
        });
    }

    // The trace's CSV text by pandas, from the same two columns (one column
    // when the reward key is "training_iteration").
    core::Result<std::string> trace_csv(const policy::Trace& trace) override {
        return kept_.answer([&]() -> core::Result<std::string> {
            py::dict columns;
            columns["training_iteration"] = py::list();
            if (!contains(columns, reward_attr_)) {
                if (PyObject_SetItem(columns.ptr(), reward_attr_.ptr(), py::list().ptr()) < 0) {
                    throw py::error_already_set();
                }
            }
            py::object iterations = columns["training_iteration"];
            py::object rewards = item(columns, reward_attr_);
            for (std::size_t r = 0; r < trace.iterations.size(); ++r) {
                iterations.attr("append")(py::int_(trace.iterations[r]));
                rewards.attr("append")(scalar_object(trace.rewards[r], foreign_));
            }
            py::object csv = py::module_::import("pandas")
                                 .attr("DataFrame")(columns)
                                 .attr("to_csv")(py::none(), py::arg("index") = false);
            py::bytes encoded = csv.attr("encode")("utf-8");
            return std::string(encoded);
        });
    }

    core::Status write_left(const std::string& path, std::string_view text) override {
        return kept_.answer([&] {
            ph::write_file_atomic(ph::fs_decode(path), text, /*follow_links=*/false);
            return core::Status::success();
        });
    }

private:
    py::list files_;
    py::object work_home_, reward_attr_, schedule_epoch_, loads_;
    const policy::ResultKeys& keys_;
    ph::KeptError kept_;
    ForeignValues foreign_;
    InterpreterMatch match_;
    std::optional<LogRecords> records_;
};

void trace_trial_sched(py::object work_home, py::object cls_prefix, py::object reward_attr,
                       py::object schedule_epoch) {
    // The caller's parts of the pattern are escaped: a directory such as
    // "runs[1]" is a name, not a set of characters.
    py::object escape = ph::module_attr("glob", "escape");
    py::object pattern =
        ph::join(escape(work_home), escape(py::str("{}").format(cls_prefix)) + py::str("_*/result.json"));
    py::list files = ph::module_attr("glob", "glob")(pattern);

    policy::TraceJob job;
    job.keys = result_keys(reward_attr);
    if (PyUnicode_Check(reward_attr.ptr())) {
        if (std::optional<std::string_view> key = ph::utf8(reward_attr)) job.reward_key = std::string(*key);
    }
    // Read natively unless text files are not UTF-8 here.
    job.native = PyList_GET_SIZE(files.ptr()) > 0 && ph::locale_is_utf8();
    for (py::handle path : files) job.result_files.push_back(ph::fs_path(path));
    job.work_home = ph::fs_path(work_home);

    TraceAnswers answers(files, work_home, reward_attr, schedule_epoch, job.keys);
    ph::Waiter waiter(answers.kept());
    const core::Status written = policy::write_traces(job, answers, waiter);
    answers.kept().check(written);
}

}  // namespace

py::object trial_number_of(py::handle path, py::handle work_home) {
    py::object relative = truth(work_home) ? ph::os_path("relpath")(path, work_home) : ph::os_path("relpath")(path);
    py::object found = py::module_::import("re").attr("search")(R"(\d+)", relative);
    if (found.is_none()) ph::raise_index_error("list index out of range");
    return steal(PyNumber_Long(found.attr("group")().ptr()));
}

void register_traces(py::module_& m) {
    m.def("trace_trial_sched", &trace_trial_sched, py::arg("work_home"), py::arg("cls_prefix") = "RayModel",
          py::arg("reward_attr") = "val_acc", py::arg("schedule_epoch") = 50,
          "Write every traced trial's reward trace pbt_<n>_result_trace.csv into work_home, following its "
          "lineage through its policy log.");
}

}  // namespace plimso::policykit
