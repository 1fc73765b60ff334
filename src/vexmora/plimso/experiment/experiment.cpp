// The experiment base class and its factory `create`, the entry point of a
// search. The class is a plain Python class (base `object`, instances with a
// __dict__), so that the tuning workflow and callers derive from it as from
// any Python class; every operation looks up what it calls at call time (the
// module's checks and algorithm classes, the object's own steps), so that
// overrides and replaced names are seen.

#include <pybind11/eval.h>

#include "pyhelp/classes.hpp"
#include "pyhelp/pyhelp.hpp"

using ph::item;

namespace {

// The checks and the algorithm classes taken at import, read from the module when used.
ph::ModuleGlobals globals;

// __init__(self, conf): keeps conf, prints it and builds the search algorithm.
void construct(py::handle self, py::handle conf) {
    ph::set_attr(self, "conf", conf);
    ph::print(py::str("PlimsoExperiment conf:{}").format(conf));
    py::object algo_config = item(conf, "algo_config");
    py::object algo_name = item(algo_config, "algo_name");
    py::object algo_class = globals.get(ph::equals(algo_name, "PBA") ? "PBA" : "FastAA");
    py::object algo = ph::call_with_keywords(algo_class, item(algo_config, "algo_param"));
    ph::set_attr(self, "algo", algo);
}

// The module `tunedrive` of this module's package, as `from .tunedrive import RayAutoExperiment`.
py::object workflow_class() {
    const std::string& name = globals.name();
    py::dict scope;
    scope["__name__"] = name;
    scope["__package__"] = name.substr(0, name.rfind('.'));
    py::exec("from .tunedrive import RayAutoExperiment", scope);
    return scope["RayAutoExperiment"];
}

// create(cls, algo_config, task_config, resource_config, data_config, search_space=None, fitter=None).
py::object create(py::object /*cls*/, py::object algo_config, py::object task_config, py::object resource_config,
                  py::object data_config, py::object search_space, py::object fitter) {
    algo_config = globals.get("check_algo_config")(algo_config);
    data_config = globals.get("check_data_config")(data_config);
    task_config = globals.get("check_task_config")(task_config);
    resource_config = globals.get("check_resource_config")(resource_config);
    search_space = globals.get("check_search_space")(search_space);

    py::dict conf;
    conf["algo_config"] = algo_config;
    conf["task_config"] = task_config;
    conf["resource_config"] = resource_config;
    conf["data_config"] = data_config;
    conf["search_space"] = search_space;
    conf["fitter"] = fitter;

    if (!ph::equals(item(task_config, "run_mode"), "ray")) ph::raise_not_implemented();
    return workflow_class()(conf);
}

}  // namespace

PYBIND11_MODULE(experiment, m) {
    m.doc() = "The experiment base class PlimsoExperiment and its factory create.";

    // Exactly the two import statements: a missing module or name fails the
    // load with the ImportError they raise.
    py::dict scope;
    py::exec(R"(
from vexmora.plimso.utils.confguard import (check_task_config, check_resource_config, check_data_config,
                                           check_search_space, check_algo_config)
from vexmora.plimso.algo import PBA, FastAA
)",
             scope);
    for (const char* name : {"check_task_config", "check_resource_config", "check_data_config", "check_search_space",
                             "check_algo_config", "PBA", "FastAA"}) {
        ph::set_attr(m, name, scope[name]);
    }
    globals.bind(m);

    py::object module_name = m.attr("__name__");
    py::object cls = ph::new_class("PlimsoExperiment", py::tuple(), module_name,
                                   "Base class of a data-augmentation policy search; create() builds one.");

    ph::add_initializer(cls, &construct, py::arg("conf"),
                        "Keep the experiment configuration conf (the map itself), print it and build the search\n"
                        "algorithm that conf['algo_config'] names: PBA for the algo_name 'PBA', FastAA for any\n"
                        "other, with the entries of algo_param as keyword arguments.\n\n"
                        "A search runs as a chain of classes: the policy-search flow (PlimsomentSearch) calls the\n"
                        "model-training flow (TrainableBase), which calls the model class (a classifier or a\n"
                        "detector), which calls the data-augmentation transform (PlimsomentTransform).");
    // create ignores the class it is invoked on: it always builds the workflow.
    py::cpp_function create_function(&create, py::name("create"), py::arg("cls"), py::arg("algo_config"),
                                     py::arg("task_config"), py::arg("resource_config"), py::arg("data_config"),
                                     py::arg("search_space") = py::none(), py::arg("fitter") = py::none(),
                                     "Complete and check the five configuration sections, pack them into conf "
                                     "and return the workflow object for its run_mode ('ray' only).");
    ph::set_attr(cls, "create", ph::steal(PyClassMethod_New(create_function.ptr())));
    ph::add_method(cls, "_search", [](py::object /*self*/) { ph::raise_not_implemented(); },
                   "The search step; left to a subclass.");
    ph::add_method(cls, "search", [](py::object self) { return self.attr("_search")(); },
                   "Run the search: return what the object's _search() returns.");
    ph::add_method(cls, "_train", [](py::object /*self*/) { ph::raise_not_implemented(); },
                   "The training step; left to a subclass.");
    ph::add_method(cls, "train", [](py::object self) { return self.attr("_train")(); },
                   "Run the training: return what the object's _train() returns.");
    ph::set_attr(m, "PlimsoExperiment", cls);
}
