// The training-log relay: a command-line tool that follows the result file of
// the first trial of a running search and prints one progress line per new
// training iteration. The core reads only the bytes added since the last poll
// and hands back the finished lines, and follows the file from its beginning
// again when it starts again (cut back, rewritten or replaced); everything
// about the records themselves (JSON values, comparisons, rounding, text
// forms) is done on Python objects, since the records may hold any JSON value
// and must behave as the interpreter's own values do.

#include "core/relay/follow.hpp"
#include "pyhelp/pyhelp.hpp"

namespace core = plimso::core;

namespace relay = plimso::core::relay;

namespace {

// parse_args and nb_print are read from the module when main uses them, so
// that callers can replace them.
ph::ModuleGlobals globals;

// Functions of standard modules are read on every call, so that a patched
// time.sleep, time.time or glob.glob is the one used.
void pause(py::handle seconds) { ph::module_attr("time", "sleep")(seconds); }
py::object wall_clock() { return ph::module_attr("time", "time")(); }
py::object list_matches(py::handle pattern) { return ph::module_attr("glob", "glob")(pattern); }

void nb_print(py::args args, py::kwargs kwargs) {
    for (auto item : kwargs) {
        ph::raise_type_error("nb_print() got an unexpected keyword argument '" +
                             py::str(item.first).cast<std::string>() + "'");
    }
    py::list texts;
    for (py::handle arg : args) texts.append(py::str(arg));
    py::object joined = py::str("").attr("join")(texts);
    py::object nowtime = ph::module_attr("time", "strftime")("%m-%d %H:%M:%S", ph::module_attr("time", "localtime")());
    ph::stdout_write(py::str("[QuarnelPro Data Augment Search {}] {}\n").format(nowtime, joined));
}

// The kinds of value a JSON setting may have; a bool is no integer here, as
// it is none on the command line.
bool is_integer(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }
bool is_number(py::handle value) { return is_integer(value) || PyFloat_Check(value.ptr()); }
bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }
// The platform's job number, as a search takes it too.
bool is_job_number(py::handle value) {
    return is_integer(value) ||
           (is_text(value) && ph::truth(value.attr("isascii")()) && ph::truth(value.attr("isdigit")()));
}
// The relay ends once an iteration reaches epochs: below 1, there is nothing
// to wait for.
bool is_epoch_count(py::handle value) { return is_integer(value) && value >= py::int_(1); }
// A pause the interpreter's sleep takes (it refuses a negative one, and one
// of Infinity or 1e20 overflows it) and that still looks at a training run:
// at most a day. NaN fails both comparisons.
bool is_pause(py::handle value) {
    return is_number(value) && value >= py::int_(0) && value <= py::int_(86400);
}

// What each setting must be. A wrong one is refused at the start, since it
// would show only much later or never: an epochs of "3" prints as 3 but is
// never reached, so the relay would follow forever.
struct SettingType {
    const char* key;
    bool (*accepts)(py::handle);
    const char* what;
};
constexpr SettingType setting_types[] = {
    {"task_id", is_job_number, "an integer or a text of decimal digits"},
    {"sleep_time", is_pause, "a number of seconds from 0 to 86400"},
    {"epochs", is_epoch_count, "an integer of at least 1"},
    {"cache_path", is_text, "text"},
    {"model_name", is_text, "text"},
};

// Raises a ValueError naming the first of the settings that is not what it
// must be.
void check_settings(py::handle settings) {
    for (const SettingType& setting : setting_types) {
        py::str key(setting.key);
        if (!ph::contains(settings, key)) continue;
        py::object value = ph::item(settings, key);
        if (!setting.accepts(value)) {
            ph::raise(PyExc_ValueError, py::str("{} must be {}, got {!r}").format(key, setting.what, value));
        }
    }
}

// The JSON kind of a value that json.loads made, for a message.
const char* json_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (PyList_Check(value.ptr())) return "an array";
    if (PyUnicode_Check(value.ptr())) return "a string";
    return "a number";
}

// The settings of the extra configuration file: one JSON object (a list of
// pairs would update the options too, but is no map of settings).
py::object file_settings(py::handle conf_path) {
    py::object settings = ph::module_attr("json", "loads")(ph::with_open_file(conf_path, "r", "read"));
    if (!PyDict_Check(settings.ptr())) {
        ph::raise(PyExc_ValueError,
                  py::str("the extra configuration must be a JSON object, got {}").format(json_kind(settings)));
    }
    return settings;
}

py::object parse_args() {
    py::object int_type = ph::module_attr("builtins", "int");
    py::object parser = ph::module_attr("argparse", "ArgumentParser")(py::arg("prog") = "data log output job");
    py::object add = parser.attr("add_argument");
    add("-tid", "--task_id", py::arg("type") = int_type, py::arg("default") = 0, py::arg("help") = "task_id");
    add("--sleep_time", py::arg("type") = int_type, py::arg("default") = 10, py::arg("help") = "sleep_time");
    add("-ec", "--extra_conf_path", py::arg("default") = py::none(), py::arg("help") = "extra json conf path");
    py::object relay_options = ph::module_attr("builtins", "vars")(parser.attr("parse_args")());

    py::object conf_path = ph::item(relay_options, py::str("extra_conf_path"));
    if (ph::truth(conf_path)) {
        try {
            py::object settings = file_settings(conf_path);
            check_settings(settings);
            relay_options.attr("update")(settings);
        } catch (const py::error_already_set& error) {
            ph::raise_in_file(error, conf_path);
        }
    }
    return relay_options;
}

// A look at the result file goes through the interpreter's own open instead
// of the core when the core delegates it (Status::delegated): the file is not
// a regular file (a FIFO or a device, whose open may block and which cannot
// seek), so the interpreter's open, seek and errors apply, and its waits stay
// interruptible. The follower still decides where the read starts and which
// lines it finished.
relay::NewLines read_new_lines_by_interpreter(relay::Follower& follower, py::handle worker_log) {
    py::object data = ph::with_open(worker_log, "rb", [&](py::handle file) {
        file.attr("seek")(follower.position());
        return file.attr("read")();
    });
    return follower.take(std::string_view(PyBytes_AS_STRING(data.ptr()),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))));
}

// One poll's finished lines of worker_log; the file is open only inside this call.
relay::NewLines read_new_lines(relay::Follower& follower, py::handle worker_log) {
    const std::string path = ph::fs_path(worker_log);
    core::Result<relay::NewLines> batch = ph::core_or_interpreter(
        true, [&] { return ph::without_gil([&] { return follower.read(path); }); },
        [&] { return read_new_lines_by_interpreter(follower, worker_log); });
    ph::check(batch.status(), worker_log);
    return std::move(batch.value());
}

// Says, once for each change, why there is no result file to read, so that a
// relay whose file is not there yet, or was deleted or replaced by something
// else, does not wait in silence. The note goes to standard error, flushed at
// once since the wait may be long, so that standard output carries only the
// progress lines.
void tell_wait(relay::Follower& follower, py::handle worker_log) {
    const std::string path = ph::fs_bytes(worker_log);
    const relay::Wait wait = [&] {
        py::gil_scoped_release release;
        return follower.absent(path);
    }();
    py::str text;
    switch (wait.why) {
        case relay::Absence::none: return;
        case relay::Absence::not_yet: text = py::str("waiting for {!r} to appear").format(worker_log); break;
        case relay::Absence::missing: text = py::str("waiting for {!r} to appear again").format(worker_log); break;
        case relay::Absence::directory:
            text = py::str("waiting for {!r} to be a file, not a directory").format(worker_log);
            break;
        case relay::Absence::not_regular:
            text = py::str("waiting for {!r} to be a regular file").format(worker_log);
            break;
        case relay::Absence::unreachable:
            text = py::str("waiting for {!r}: {}").format(worker_log, ph::module_attr("os", "strerror")(wait.err));
            break;
    }
    ph::stderr_line(text);
}

// The options, refused at the start when the relay could not end or a
// setting is not what it must be: a relay without epochs fails at once
// instead of after the wait. The command line (sleep_time) and a caller's own
// parse_args are checked here too; the file was checked where it was read.
py::object checked_options() {
    py::object relay_options = globals.get("parse_args")();
    py::str epochs_key("epochs");
    if (!relay_options.contains(epochs_key)) {
        py::object missing = py::handle(PyExc_KeyError)(epochs_key);
        missing.attr("add_note")("set it in the JSON file given by -ec/--extra_conf_path");
        ph::raise(PyExc_KeyError, missing);
    }
    check_settings(relay_options);
    return relay_options;
}

// The directory that holds the search's trial directories.
py::object job_directory(py::handle relay_options) {
    py::object cache_path = ph::get(relay_options, "cache_path", py::str(""));
    py::object task_id = ph::item(relay_options, py::str("task_id"));
    py::object model_name = ph::get(relay_options, "model_name", py::str("efficientnet-b1"));
    return ph::join(cache_path, py::str("kovrin-job-{}-0").format(task_id), model_name);
}

// Waits for the first trial directory under job_dir, looking again after
// each pause, and returns the path of its result file. A zero pause must not
// make the wait deaf to Ctrl-C. A wait that does not end at the first look
// says once what it waits for, since a mistyped path would otherwise wait in
// silence.
py::object first_trial_results(py::handle job_dir, py::handle sleep_time) {
    // The caller's directories may hold glob characters ("runs[1]"): only the
    // last part is a pattern.
    py::object log_path_grep = ph::join(ph::module_attr("glob", "escape")(job_dir), "Trainable*");
    py::object log_path = list_matches(log_path_grep);
    if (!ph::truth(log_path)) {
        ph::stderr_line(py::str("waiting for a trial directory matching {!r}").format(ph::join(job_dir, "Trainable*")));
    }
    while (!ph::truth(log_path)) {
        ph::check_signals();
        pause(sleep_time);
        log_path = list_matches(log_path_grep);
    }
    log_path.attr("sort")();
    return ph::join(ph::item(log_path, py::int_(0)), "result.json");
}

// The iterations reported so far of the result file followed, and the
// progress lines of new ones.
class Progress {
public:
    Progress(py::object worker_log, py::object epochs)
        : worker_log_(std::move(worker_log)), epochs_(std::move(epochs)) {}

    // Prints a line for each line of batch that reports an iteration past the
    // last one reported. A file that started again belongs to a new run: its
    // iterations count from the start, and its lines from its first.
    void report(const relay::NewLines& batch) {
        if (batch.restarted) {
            epoch_ = py::int_(0);
            line_number_ = 0;
        }
        for (const std::string& line : batch.lines) {
            ++line_number_;
            report_line(line);
        }
    }

    // Whether an iteration at or past epochs was reported: one past it ends
    // the relay too (it was started late, or the run goes on longer).
    bool done() const { return epoch_ >= epochs_; }

private:
    void report_line(const std::string& line) {
        py::object cur_epoch, cost_time;
        try {
            py::object log_dict = loads_(ph::decode_utf8(line));
            cur_epoch = ph::item(log_dict, py::str("training_iteration"));
            if (!(cur_epoch > epoch_)) return;
            py::object log_interval = ph::subtract(wall_clock(), start_time_);
            py::object epoch_iter = ph::item(log_dict, py::str("time_this_iter_s"));
            cost_time = (log_interval > epoch_iter) ? log_interval : epoch_iter;
        } catch (const py::error_already_set& error) {
            ph::raise_in_file(error, worker_log_, line_number_);
        }
        start_time_ = wall_clock();
        globals.get("nb_print")(py::str("epoch:{}/{}, cost:{}s").format(cur_epoch, epochs_, round_(cost_time, 2)));
        epoch_ = cur_epoch;
    }

    py::object worker_log_;
    py::object epochs_;
    py::object epoch_ = py::int_(0);
    std::uint64_t line_number_ = 0;  // of the last line read, in the file followed
    py::object start_time_ = wall_clock();
    py::object round_ = ph::module_attr("builtins", "round");
    py::object loads_ = ph::module_attr("json", "loads");
};

// Follows worker_log, one poll after each pause, until an iteration at or
// past epochs is reported.
void follow(py::handle worker_log, py::handle epochs, py::handle sleep_time) {
    relay::Follower follower;
    Progress progress(py::reinterpret_borrow<py::object>(worker_log), py::reinterpret_borrow<py::object>(epochs));
    for (;;) {
        ph::check_signals();
        if (!ph::isfile(worker_log)) {
            tell_wait(follower, worker_log);
            pause(sleep_time);
            continue;
        }
        progress.report(read_new_lines(follower, worker_log));
        ph::stdout_flush();
        if (progress.done()) return;
        pause(sleep_time);
    }
}

void relay_main() {
    py::object relay_options = checked_options();
    py::object job_dir = job_directory(relay_options);
    py::object sleep_time = ph::item(relay_options, py::str("sleep_time"));
    pause(sleep_time);
    py::object worker_log = first_trial_results(job_dir, sleep_time);
    follow(worker_log, ph::item(relay_options, py::str("epochs")), sleep_time);
}

}  // namespace

PYBIND11_MODULE(tailrelay, m) {
    m.doc() = "Relays the progress of the first trial of a running search as one line per epoch.";
    globals.bind(m);
    m.def("nb_print", &nb_print,
          "nb_print(*args)\n\nWrite one progress line, the texts of args joined after a time "
          "prefix, to sys.stdout without flushing.");
    m.def("parse_args", &parse_args,
          "Parse the command line and the optional extra JSON configuration (a JSON object) into the\n"
          "option map; a file that is no object, or a setting of it that the relay cannot use, is a ValueError.");
    m.def("main", &relay_main,
          "Wait for the first trial directory and print a progress line for each new iteration "
          "of its result.json until one at or past epochs is reported.");
}
