// The training-log relay: a command-line tool that follows the result file of
// the first trial of a running search and prints one progress line per new
// training iteration. The core reads only the bytes added since the last poll
// and hands back the finished lines; everything about the records themselves
// (JSON values, comparisons, rounding, text forms) is done on Python objects,
// since the records may hold any JSON value and must behave as the
// interpreter's own values do.

#include <system_error>

#include "core/relay/follow.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace relay = plimso::core::relay;

namespace {

constexpr const char* kModule = "vexmora.plimso.utils.tailrelay";

// Attributes of standard modules are looked up on every call, so that a
// patched time.sleep, time.time or glob.glob is the one used.
py::object std_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

void pause(py::handle seconds) { std_attr("time", "sleep")(seconds); }

py::object wall_clock() { return std_attr("time", "time")(); }

bool truthy(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

void nb_print(py::args args, py::kwargs kwargs) {
    for (auto item : kwargs) {
        ph::raise_type_error("nb_print() got an unexpected keyword argument '" +
                             py::str(item.first).cast<std::string>() + "'");
    }
    py::list texts;
    for (py::handle arg : args) texts.append(py::str(arg));
    py::object joined = py::str("").attr("join")(texts);
    py::object nowtime = std_attr("time", "strftime")("%m-%d %H:%M:%S", std_attr("time", "localtime")());
    ph::stdout_write(py::str("[QuarnelPro Data Augment Search {}] {}\n").format(nowtime, joined));
}

py::object parse_args() {
    py::object builtins = py::module_::import("builtins");
    py::object parser = std_attr("argparse", "ArgumentParser")(py::arg("prog") = "data log output job");
    py::object add = parser.attr("add_argument");
    add("-tid", "--task_id", py::arg("type") = builtins.attr("int"), py::arg("default") = 0,
        py::arg("help") = "task_id");
    add("--sleep_time", py::arg("type") = builtins.attr("int"), py::arg("default") = 10,
        py::arg("help") = "sleep_time");
    add("-ec", "--extra_conf_path", py::arg("default") = py::none(), py::arg("help") = "extra json conf path");
    py::object relay_options = builtins.attr("vars")(parser.attr("parse_args")());

    py::object conf_path = relay_options["extra_conf_path"];
    if (truthy(conf_path)) {
        py::object file = builtins.attr("open")(conf_path);
        py::object text;
        try {
            text = file.attr("read")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        relay_options.attr("update")(std_attr("json", "loads")(text));
    }
    return relay_options;
}

// One poll's finished lines of worker_log from read_index on; the file is
// open only inside this call.
relay::NewLines read_new_lines(py::handle worker_log, std::uint64_t read_index) {
    py::object encoded = std_attr("os", "fsencode")(worker_log);
    std::string path = encoded.cast<std::string>();
    if (path.find('\0') != std::string::npos) ph::raise_value_error("embedded null byte");
    try {
        py::gil_scoped_release release;
        return relay::read_new_lines(path, read_index);
    } catch (const std::system_error& error) {
        ph::raise_os_error(error.code().value(), worker_log);
    }
}

py::object decode_line(const std::string& line) {
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

void relay_main() {
    py::object self = py::module_::import(kModule);
    py::object relay_options = self.attr("parse_args")();

    py::object cache_path = relay_options.attr("get")("cache_path", "");
    py::object task_id = relay_options["task_id"];
    py::object model_name = relay_options.attr("get")("model_name", "efficientnet-b1");
    py::object tmp_path = ph::join(cache_path, py::str("kovrin-job-{}-0").format(task_id), model_name);
    py::object log_path_grep = ph::join(tmp_path, "Trainable*");

    py::object sleep_time = relay_options["sleep_time"];
    pause(sleep_time);

    py::object log_path = std_attr("glob", "glob")(log_path_grep);
    while (!truthy(log_path)) {
        pause(sleep_time);
        log_path = std_attr("glob", "glob")(log_path_grep);
    }
    log_path.attr("sort")();
    py::object trainable_log_path = log_path[py::int_(0)];
    py::object worker_log = ph::join(trainable_log_path, "result.json");

    std::uint64_t read_index = 0;
    py::object epochs = relay_options["epochs"];
    py::object epoch = py::int_(0);
    py::object start_time = wall_clock();
    py::object py_round = std_attr("builtins", "round");
    py::object loads = std_attr("json", "loads");

    for (;;) {
        // A zero pause must not make the loop deaf to Ctrl-C.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!ph::isfile(worker_log)) {
            pause(sleep_time);
            continue;
        }
        relay::NewLines batch = read_new_lines(worker_log, read_index);
        for (const std::string& line : batch.lines) {
            py::object log_dict = loads(decode_line(line));
            py::object cur_epoch = log_dict["training_iteration"];
            if (!(cur_epoch > epoch)) continue;
            py::object log_interval = wall_clock() - start_time;
            py::object epoch_iter = log_dict["time_this_iter_s"];
            py::object cost_time = (log_interval > epoch_iter) ? log_interval : epoch_iter;
            start_time = wall_clock();
            self.attr("nb_print")(
                py::str("epoch:{}/{}, cost:{}s").format(cur_epoch, epochs, py_round(cost_time, 2)));
            epoch = cur_epoch;
        }
        ph::stdout_flush();
        read_index = batch.position;
        if (epoch.equal(epochs)) return;
        pause(sleep_time);
    }
}

}  // namespace

PYBIND11_MODULE(tailrelay, m) {
    m.doc() = "Relays the progress of the first trial of a running search as one line per epoch.";
    m.def("nb_print", &nb_print,
          "nb_print(*args)\n\nWrite one progress line, the texts of args joined after a time "
          "prefix, to sys.stdout without flushing.");
    m.def("parse_args", &parse_args,
          "Parse the command line and the optional extra JSON configuration into the option map.");
    m.def("main", &relay_main,
          "Wait for the first trial directory and print a progress line for each new iteration "
          "of its result.json until the last one reported equals epochs.");
}
