// Policy utilities, second part: the reward trace of every trial of a
// population-based search along its lineage, the choice of the best trial and
// its policy file. The trace writing runs in core/policy (traces.hpp): it
// reads the result files, walks the lineages and writes the traces, and asks
// this file, through its host interface, for what only the interpreter
// answers (a line the core cannot represent exactly, a value that is not a
// number, the policy logs, a trace whose CSV form the core does not write,
// the exceptions). The write-back is in policykit_writeback.cpp.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/policy/lineage.hpp"
#include "core/policy/traces.hpp"
#include "core/policy/trial_results.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/pyhelp.hpp"

namespace io = plimso::core::io;
namespace policy = plimso::core::policy;
using ph::add, ph::contains, ph::item, ph::saturated_count, ph::set_item, ph::steal, ph::truth;

namespace {

// parse_log and logger are read from the module when used, so that callers
// can replace them.
ph::ModuleGlobals globals;

py::object global(const char* name) { return globals.get(name); }

// A trial number as the table keys it: its decimal text.
std::string decimal(py::handle number) { return std::string(ph::utf8_or_raise(py::str(number))); }

// The values of one call that the core holds by id: rewards, policies and
// iteration keys that are not plain numbers, and the policies of the
// exploit records.
class ForeignValues {
public:
    std::uint64_t add(py::handle value) {
        objects_.append(value);
        return static_cast<std::uint64_t>(PyList_GET_SIZE(objects_.ptr()) - 1);
    }

    // One id per distinct key, as a dict tells keys apart (and refuses
    // unhashable ones with its own TypeError).
    std::uint64_t key(py::handle value) {
        PyObject* known = PyDict_GetItemWithError(keys_.ptr(), value.ptr());
        if (known != nullptr) return PyLong_AsUnsignedLongLong(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        std::uint64_t id = add(value);
        if (PyDict_SetItem(keys_.ptr(), value.ptr(), py::int_(id).ptr()) < 0) throw py::error_already_set();
        return id;
    }

    py::object get(std::uint64_t id) const {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(objects_.ptr(), static_cast<Py_ssize_t>(id)));
    }

private:
    py::list objects_;
    py::dict keys_;
};

// A flat list of plain numbers as the core compares them (a bool is its
// integer); nothing for anything else, which is then compared with ==.
// A NaN is left to ==, which finds the decoder's one NaN object equal to itself.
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

// A number of the core as the interpreter's object.
py::object scalar_object(const policy::Scalar& value, const ForeignValues& foreign) {
    switch (value.kind) {
        case policy::Scalar::Kind::integer: return py::int_(value.integer);
        case policy::Scalar::Kind::real: return py::float_(value.real);
        case policy::Scalar::Kind::foreign: break;
    }
    return foreign.get(value.foreign);
}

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

// The names a result line's reward record is built from.
struct RecordNames {
    PyObject *config = ph::interned("config"), *search_space = ph::interned("search_space"),
             *hp_policy = ph::interned("hp_policy"), *training_iteration = ph::interned("training_iteration");
};
const RecordNames& record_names() {
    static const RecordNames made;
    return made;
}

// Decodes line `number` (from 0) of result file `path` with the
// interpreter's json.loads (its errors are the call's, a JSONDecodeError
// naming the file and the line), builds the reward record as a dict (so that
// a reward key equal to "hp_policy" replaces the policy, as it does there)
// and files it under its training iteration.
void add_interpreted_line(py::handle text, py::handle path, std::size_t number, py::handle reward_attr,
                          py::handle loads, policy::TrialDetail& detail, ForeignValues& foreign) {
    const RecordNames& n = record_names();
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

// A result file read by the interpreter (open in text mode, every line): one
// that is not UTF-8 text, or under a locale whose text encoding is not UTF-8.
// Lines the core can read are still read by it. What is no regular file is
// refused, as the core refuses it.
policy::TrialDetail interpret_file(py::handle path, py::handle reward_attr, const policy::ResultKeys& keys,
                                   ForeignValues& foreign) {
    ph::check(io::check_regular_file(ph::fs_path(path)), path);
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

// The trial number of a file: the first run of digits in its path relative
// to work_home (an empty work_home is the current directory), as an int.
py::object trial_number_of(py::handle path, py::handle work_home) {
    py::object relative = truth(work_home) ? ph::os_path("relpath")(path, work_home) : ph::os_path("relpath")(path);
    py::object found = py::module_::import("re").attr("search")(R"(\d+)", relative);
    if (found.is_none()) ph::raise_index_error("list index out of range");
    return steal(PyNumber_Long(found.attr("group")().ptr()));
}

// The policy of an exploit record's configuration: config["search_space"]["hp_policy"].
py::object config_policy(py::handle config) {
    const RecordNames& n = record_names();
    return item(item(config, n.search_space), n.hp_policy);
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

    io::Result<policy::ExploitStep> step(std::size_t i) override {
        return kept_.answer([&]() -> io::Result<policy::ExploitStep> {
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

    io::Result<std::int64_t> final_stop() override {
        return kept_.answer([&]() -> io::Result<std::int64_t> {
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

    io::Result<bool> matches(const policy::TrialDetail& detail, const policy::PolicyRef& held,
                             const policy::SegmentPolicy& wanted) override {
        return kept_.answer([&]() -> io::Result<bool> {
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

    // Raises the first error an answer kept.
    void rethrow() { kept_.rethrow(); }

    io::Status wait(io::ParallelJob& job) override {
        return kept_.answer([&] { return ph::wait(job); });
    }

    io::Status read_file(std::size_t file, policy::TrialDetail& detail) override {
        return kept_.answer([&] {
            detail = interpret_file(files_[file], reward_attr_, keys_, foreign_);
            return io::Status::success();
        });
    }

    io::Status add_line(std::size_t file, std::size_t line, std::string_view text,
                        policy::TrialDetail& detail) override {
        return kept_.answer([&] {
            if (!loads_) loads_ = py::module_::import("json").attr("loads");
            add_interpreted_line(ph::str_of(text), files_[file], line, reward_attr_, loads_, detail, foreign_);
            return io::Status::success();
        });
    }

    io::Result<std::string> trial_number(std::size_t file) override {
        return kept_.answer([&]() -> io::Result<std::string> {
            return decimal(trial_number_of(files_[file], work_home_));
        });
    }

    io::Result<policy::ExploitRecords*> exploit_records(const std::string& trial) override {
        return kept_.answer([&]() -> io::Result<policy::ExploitRecords*> {
            py::object number = steal(PyLong_FromString(trial.c_str(), nullptr, 10));
            py::object log = ph::join(work_home_, ph::percent("pbt_policy_%05d.txt", py::make_tuple(number)));
            if (!ph::isfile(log)) return static_cast<policy::ExploitRecords*>(nullptr);
            auto [schedule, exploits] = ph::unpack<2>(global("parse_log")(log, schedule_epoch_));
            records_.emplace(exploits, schedule_epoch_, foreign_, kept_);
            return &*records_;
        });
    }

    policy::ForeignPolicyMatch& policy_match() override { return match_; }

    // Raises what ended a walk early, as the walk's own statements raise it.
    io::Status walk_ended(const policy::WalkResult& result, const policy::TrialTable& table) override {
        using policy::WalkEnd;
        if (result.end == WalkEnd::failed) return result.status;  // a kept error, or the core's
        return kept_.answer([&]() -> io::Status {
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
            return io::Status::success();
        });
    }

    // The trace's CSV text by pandas, from the same two columns (one column
    // when the reward key is "training_iteration").
    io::Result<std::string> trace_csv(const policy::Trace& trace) override {
        return kept_.answer([&]() -> io::Result<std::string> {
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

    io::Status write_left(const std::string& path, std::string_view text) override {
        return kept_.answer([&] {
            ph::write_file_atomic(ph::fs_decode(path), text, /*follow_links=*/false);
            return io::Status::success();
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
    io::Status written = policy::write_traces(job, answers);
    if (written.kind == io::Kind::cancelled) answers.rethrow();
    ph::check(written);
}

py::tuple get_best_policy(py::object work_home, py::object /*cls_prefix*/, py::object reward_attr,
                          py::object /*epochs*/) {
    py::object directory = ph::module_attr("glob", "escape")(work_home);
    py::list traces = ph::module_attr("glob", "glob")(ph::join(directory, "pbt_*_result_trace.csv"));
    py::object read_csv = py::module_::import("pandas").attr("read_csv");
    py::object best_res = py::int_(0), best_trial_res_txt = py::none(), best_trial_num = py::int_(0);
    for (py::handle trace : traces) {
        // A trace that is no regular file (a link to a device) would never end.
        ph::check(io::check_regular_file(ph::fs_path(trace)), trace);
        py::object frame = read_csv(trace);
        py::object number = trial_number_of(trace, work_home);
        py::object log = ph::join(work_home, ph::percent("pbt_policy_%05d.txt", py::make_tuple(number)));
        if (!ph::isfile(log)) continue;
        py::object top = item(frame, reward_attr).attr("max")();
        // Less or equal: a later trace with the same maximum wins.
        if (truth(steal(PyObject_RichCompare(best_res.ptr(), top.ptr(), Py_LE)))) {
            best_res = top;
            best_trial_res_txt = log;
            best_trial_num = number;
        }
    }
    if (best_trial_res_txt.is_none()) ph::raise_assertion(py::str("no policy txt:{}").format(best_trial_res_txt));
    globals.log("info", py::str("best policy file:{}, {}:{}").format(best_trial_res_txt, reward_attr, best_res));
    return py::make_tuple(best_trial_res_txt, best_trial_num);
}

// The best-policy file: best_policy's text written unchanged to path, or to
// plimso_config.json inside path when it is a directory. The text is encoded
// before anything is written, so that a document that is not text leaves an
// existing file as it was. A link at the name this function chooses itself
// is replaced, never the file it points to; a path the caller names is
// written as open() would write it.
void dump_best_policy(py::object self, py::object path) {
    if (!truth(path)) ph::raise_assertion();
    const bool own_name = ph::isdir(path);
    py::object target = own_name ? py::object(ph::percent("%s/plimso_config.json", py::make_tuple(path))) : path;
    py::object text = self.attr("best_policy");
    if (!PyUnicode_Check(text.ptr())) ph::raise_type_error("write() argument must be str, not " + ph::type_name(text));
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    py::bytes data = text.attr("encode")(encoding);
    ph::write_file_atomic(target, std::string(data), /*follow_links=*/!own_name);
    globals.log("info", py::str("dump best policy to {}").format(target));
}

}  // namespace

namespace plimso::policykit {

void register_trial_results(py::module_& m) {
    globals.bind(m);
    m.def("trace_trial_sched", &trace_trial_sched, py::arg("work_home"), py::arg("cls_prefix") = "RayModel",
          py::arg("reward_attr") = "val_acc", py::arg("schedule_epoch") = 50,
          "Write every traced trial's reward trace pbt_<n>_result_trace.csv into work_home, following its "
          "lineage through its policy log.");
    m.def("get_best_policy", &get_best_policy, py::arg("work_home"), py::arg("cls_prefix") = "RayModel",
          py::arg("reward_attr") = "val_acc", py::arg("epochs") = 50,
          "Return (policy log path, trial number) of the trial whose reward trace holds the highest reward.");
    {
        py::object cls = ph::new_class("trial_result", py::tuple(), m.attr("__name__"),
                                       "Holds a policy document and writes it to a file.");
        ph::add_initializer(
            cls, [](py::object self, py::object best_policy) { ph::set_attr(self, "best_policy", best_policy); },
            py::arg("best_policy"), "Hold the policy document best_policy.");
        ph::add_method(cls, "get_best_policy", [](py::object self) -> py::object { return self.attr("best_policy"); },
                       "Return the policy document this object holds.");
        ph::add_method(cls, "dump_best_policy", &dump_best_policy, py::arg("path") = py::none(),
                       "Write the policy document to path, or to plimso_config.json inside path when it is a "
                       "directory.");
        ph::set_attr(m, "trial_result", cls);
    }
}

}  // namespace plimso::policykit
