// The tuning workflow: RayAutoExperiment turns the experiment configuration
// into a search spec (workspace, sampled data, task settings, prepared
// search space, stop criterion) and hands it to the search algorithm. All of
// it is about the caller's own maps, changed in place and shared with every
// trial, so it works on the Python objects. What the module took from other
// modules at load is read from the module when used, and the object's own
// steps are looked up on the object, so that replacements and overrides are
// seen.

#include <pybind11/eval.h>

#include "pyhelp/classes.hpp"
#include "pyhelp/pyhelp.hpp"

using ph::item;

namespace {

ph::ModuleGlobals globals;

// Sets each environment variable that is absent to str(value), in the order
// given, through os.environ so that the interpreter's view and the processes
// started later agree.
void set_env_flags(py::kwargs flags) {
    py::object environ = py::module_::import("os").attr("environ");
    for (auto [name, value] : flags) {
        if (!ph::contains(environ, name)) environ[name] = py::str(value);
    }
}

py::object getcwd() { return py::module_::import("os").attr("getcwd")(); }

// The data step: the converter of the task type samples the lists into the
// workspace and rewrites data_config in place (its result is not needed).
void convert_data_spec(py::object self) {
    py::object conf = self.attr("conf");
    py::object data_config = item(conf, "data_config");
    py::object task_config = item(conf, "task_config");
    py::object task_type = item(task_config, "task_type");
    py::object workspace = item(task_config, "workspace");
    const char* converter = nullptr;
    if (ph::equals(task_type, "classifier")) {
        py::object settings = item(task_config, "classifier");
        data_config["classifier_type"] = ph::get(settings, "classifier_type", py::str("single_label"));
        converter = "labelprep_converter";
    } else if (ph::equals(task_type, "detector")) {
        converter = "boxprep_converter";
    } else {
        ph::raise_not_implemented();
    }
    globals.get(converter)(py::arg("workspace") = workspace, py::arg("data_config") = data_config);
}

// The task step: reward key and model for the trials, the working directory,
// and model_yaml joined onto it (os.path.join: an absolute path stays, nothing is normalised).
void convert_task_spec(py::object self) {
    py::object conf = self.attr("conf");
    py::object task_config = item(conf, "task_config");
    py::object task_type = item(task_config, "task_type");
    if (ph::equals(task_type, "classifier")) {
        task_config["reward_attr"] = py::str("val_acc");
        if (!ph::contains(task_config, "model_type")) {
            task_config["model_type"] = py::str("model_classifer_orvane.ModelClassiferKovrin");
        }
    } else if (ph::equals(task_type, "detector")) {
        task_config["reward_attr"] = py::str("val_map");
        task_config["model_type"] = py::str("model_detector_ulmest.ModelDetector");
    } else {
        ph::raise_not_implemented();
    }
    conf["cwd"] = getcwd();
    py::object task_type_config = item(task_config, task_type);
    if (ph::contains(task_type_config, "model_yaml")) {
        py::object cwd = getcwd();
        task_type_config["model_yaml"] = ph::join(cwd, item(task_type_config, "model_yaml"));
    }
}

// The search-space step: marks the space for local initialisation, records
// the algorithm's class name and stores what the preparation returns.
void convert_search_space_spec(py::object self) {
    py::object conf = self.attr("conf");
    py::object task_config = item(conf, "task_config");
    py::object search_space = ph::get(conf, "search_space", py::none());
    if (search_space.is_none()) return;
    search_space["local_init"] = py::bool_(true);
    py::object algo_name = self.attr("algo").attr("__class__").attr("__name__");
    ph::get(conf, "search_space", py::none())["plimso_mode"] = algo_name;
    py::object prepared = globals.get("automl_proto_analyze")(search_space, item(task_config, "run_mode"));
    conf["search_space"] = prepared;
}

// The stop criterion, built with keyword arguments only, in the order the stopper documents them.
py::object get_custom_stopper(py::object /*self*/, py::object conf) {
    py::object task_config = item(conf, "task_config");
    py::object task_type_config = item(task_config, item(task_config, "task_type"));
    py::object early_stopper = ph::get(task_type_config, "early_stopper", py::none());
    py::object epochs = item(task_type_config, "epochs");
    py::object stopper = globals.get("CustomStopper");
    if (early_stopper.is_none()) {
        return stopper(py::arg("use_early_stopping") = false, py::arg("epochs") = epochs);
    }
    py::object baseline = ph::get(early_stopper, "baseline", py::float_(0.1));
    py::object patience = ph::get(early_stopper, "patience", py::int_(30));
    py::object min_delta = ph::get(early_stopper, "min_delta", py::float_(0.001));
    py::object reward_attr = item(early_stopper, "reward_attr");
    return stopper(py::arg("use_early_stopping") = true, py::arg("reward_attr") = reward_attr,
                   py::arg("epochs") = epochs, py::arg("baseline") = baseline, py::arg("patience") = patience,
                   py::arg("min_delta") = min_delta);
}

// Creates the workspace with its parents; a failure (a file in the way, an
// empty path, no permission) is the workflow's assertion, the OS error kept as its context.
void make_workspace(py::handle workspace) {
    try {
        py::module_::import("os").attr("makedirs")(workspace, py::arg("exist_ok") = true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        ph::raise_in_handler(PyExc_AssertionError, py::str("mkdir -p {} error").format(workspace), error);
    }
}

// The workspace named by conf's task settings, refused when None.
py::object workspace_path(py::handle conf) {
    py::object workspace = item(item(conf, "task_config"), "workspace");
    if (workspace.is_none()) ph::raise_assertion(py::str("task_config workspace:{} should not none").format(workspace));
    return workspace;
}

// The workspace of conf's task settings, created with its parents when missing.
py::object workspace_of(py::handle conf) {
    py::object workspace = workspace_path(conf);
    if (!ph::isdir(workspace)) make_workspace(workspace);
    return workspace;
}

py::dict search_spec(py::handle conf, py::handle stop, py::handle workspace) {
    py::object resource_config = item(conf, "resource_config");
    py::dict resources;
    resources["cpu"] = item(resource_config, "cpu");
    resources["gpu"] = item(resource_config, "gpu");
    py::dict spec;
    spec["resources_per_trial"] = resources;
    spec["stop"] = stop;
    spec["config"] = conf;
    spec["local_dir"] = workspace;
    spec["checkpoint_freq"] = 0;
    return spec;
}

py::dict get_search_spec(py::object self) {
    py::object conf = self.attr("conf");
    py::object workspace = workspace_of(conf);

    self.attr("convert_data_spec")();
    self.attr("convert_task_spec")();
    self.attr("convert_search_space_spec")();
    py::object stop = self.attr("get_custom_stopper")(conf);
    return search_spec(conf, stop, workspace);
}

// What each task type's converter takes, refused as the converter refuses it
// (NotImplementedError), so that the refusal comes before the workspace is touched.
void check_data_types(py::handle task_type, py::handle data_config) {
    py::object anno_type = item(data_config, "anno_type");
    const char* sample_type = "stratify_sample";
    if (ph::equals(task_type, "classifier")) {
        if (!ph::equals(anno_type, "txt")) ph::raise_not_implemented();
    } else if (ph::equals(task_type, "detector")) {
        if (!ph::equals(anno_type, "voc") && !ph::equals(anno_type, "coco")) ph::raise_not_implemented();
        sample_type = "random_sample";
    } else {
        ph::raise_not_implemented();
    }
    py::object sample = item(data_config, "sample");
    if (!sample.is_none() && !ph::equals(item(sample, "type"), sample_type)) ph::raise_not_implemented();
}

// Refuses a run whose settings the run would refuse, before its first write
// of any kind (the workspace, its lock, the sampled lists): the object's own
// task and search-space steps and its stop criterion run on a copy of conf
// (with a fixed initial policy, so that no random number is drawn), the data
// step's types are checked, and the algorithm checks the search space they make
// (check_search_spec, where it has one; the model's settings included).
void check_before_writing(py::object self, py::handle workspace) {
    py::object conf = self.attr("conf");
    py::module_ copy = py::module_::import("copy");
    py::dict plan;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(conf)) {
        plan[key] = ph::equals(key, "fitter") ? py::reinterpret_borrow<py::object>(value) : copy.attr("deepcopy")(value);
    }
    py::object probe = copy.attr("copy")(self);
    ph::set_attr(probe, "conf", plan);
    probe.attr("convert_task_spec")();
    // A data step of a subclass's own may take other types.
    py::object data_step = py::getattr(self.attr("convert_data_spec"), "__func__", py::none());
    if (data_step.is(globals.get("RayAutoExperiment").attr("convert_data_spec"))) {
        check_data_types(item(item(plan, "task_config"), "task_type"), item(plan, "data_config"));
    }
    py::object space = ph::get(plan, "search_space", py::none());
    if (!space.is_none()) {
        space["static_init"] = py::bool_(true);
        space["policy_init_value"] = py::int_(5);
    }
    probe.attr("convert_search_space_spec")();
    py::object stop = probe.attr("get_custom_stopper")(plan);
    py::dict spec = search_spec(plan, stop, workspace);
    py::object check = py::getattr(self.attr("algo"), "check_search_spec", py::none());
    if (!check.is_none()) check(spec);
}

py::object result_export(py::object self) {
    py::object export_result = self.attr("algo").attr("result_export");
    return export_result(self.attr("conf"));
}

// Checks every setting (check_before_writing), then builds the search space,
// keeps it as search_spec and runs it; ray_fit returns once the tuning run
// has ended. The search then returns what result_export() returns, the
// training nothing. This process holds the workspace from before the data
// step samples into it until the run and its export have ended, so that a
// second search there is refused before it touches anything
// (vexmora.plimso.experiment._workspace); a refused run has not created it.
py::object run(py::object self, bool export_result) {
    check_before_writing(self, workspace_path(self.attr("conf")));
    py::cpp_function work([self, export_result]() -> py::object {
        ph::set_attr(self, "search_spec", self.attr("get_search_spec")());
        py::object ray_fit = self.attr("algo").attr("ray_fit");
        ray_fit(self.attr("search_spec"));
        return export_result ? self.attr("result_export")() : py::none();
    });
    py::object run_holding = ph::module_attr("vexmora.plimso.experiment._workspace", "run_holding");
    return run_holding(workspace_of(self.attr("conf")), work);
}

py::object search(py::object self) {
    if (ph::get(self.attr("conf"), "search_space", py::none()).is_none()) ph::raise_assertion();
    return run(self, /*export_result=*/true);
}

void train(py::object self) { run(self, /*export_result=*/false); }

}  // namespace

PYBIND11_MODULE(tunedrive, m) {
    m.doc() = "The tuning workflow RayAutoExperiment: search spec, search and training.";

    m.def("set_env_flags", &set_env_flags,
          "Set each keyword's environment variable to str(value) unless it is already set.");
    // First of all, before any module is loaded: the tuning framework's
    // reinforcement-learning library must not import its tensor backend.
    py::dict flags;
    flags["RLLIB_TEST_NO_TF_IMPORT"] = 1;
    set_env_flags(py::reinterpret_borrow<py::kwargs>(flags));

    // The import statements in their order: a missing module or name fails
    // the load with the ImportError they raise.
    py::dict scope;
    py::exec(R"(
from vexmora.plimso.experiment.experiment import PlimsoExperiment
from vexmora.plimso.data.labelprep import labelprep_converter
from vexmora.plimso.data.boxprep import boxprep_converter
from vexmora.plimso.utils.callbacks import CustomStopper
from vexmora.plimso.utils.policykit import get_best_policy, trace_trial_sched, trial_result, automl_proto_analyze
)",
             scope);
    // The trial-result operations are loaded with the preparation and not used here.
    for (const char* name : {"PlimsoExperiment", "labelprep_converter", "boxprep_converter", "CustomStopper",
                             "get_best_policy", "trace_trial_sched", "trial_result", "automl_proto_analyze"}) {
        ph::set_attr(m, name, scope[name]);
    }
    globals.bind(m);

    py::object module_name = m.attr("__name__");
    py::object cls = ph::new_class("RayAutoExperiment", py::make_tuple(globals.get("PlimsoExperiment")), module_name,
                                   "The experiment that runs its search on the tuning framework.");
    ph::add_method(cls, "convert_data_spec", &convert_data_spec,
                   "Sample the dataset into the workspace; the converter rewrites data_config in place.");
    ph::add_method(cls, "convert_task_spec", &convert_task_spec,
                   "Set reward_attr and model_type, record cwd and join model_yaml onto it.");
    ph::add_method(cls, "convert_search_space_spec", &convert_search_space_spec,
                   "Mark the search space for local initialisation, record the algorithm and prepare it.");
    ph::add_method(cls, "get_custom_stopper", &get_custom_stopper, py::arg("conf"),
                   "Return the stop criterion of the task settings in conf.");
    ph::add_method(cls, "get_search_spec", &get_search_spec,
                   "Create the workspace, run the three steps and return a new search spec.");
    ph::add_method(cls, "result_export", &result_export, "Return what the algorithm's result_export(conf) returns.");
    ph::add_method(cls, "_search", &search, "Build and run the search; return the exported result.");
    ph::add_method(cls, "_train", &train, "Build and run the training; return nothing.");
    ph::set_attr(m, "RayAutoExperiment", cls);
}
