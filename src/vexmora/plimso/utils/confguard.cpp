// Configuration defaults, the recursive merge and one check per section.
// Everything here is about the caller's own dicts (what is shared, what is
// copied, where keys land), so it works on Python objects throughout.

#include <limits>

#include "pyhelp/pyhelp.hpp"

namespace {

// Lays source over destination: nested dicts are merged level by level into
// dicts of the destination, any other value is stored as it is.
py::object merge(py::object source, py::object destination) {
    // Deeply nested input must end in RecursionError, as the pure form would.
    if (Py_EnterRecursiveCall(" in merge")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;

    static PyObject* const items_name = ph::interned("items");
    py::object items = ph::steal(PyObject_CallMethodNoArgs(source.ptr(), items_name));
    for (py::handle item : items) {
        auto [key, value] = ph::unpack<2>(item);
        if (PyDict_Check(value.ptr())) {
            merge(value, ph::setdefault(destination, key, py::dict()));
        } else {
            ph::set_item(destination, key, value);
        }
    }
    return destination;
}

// Replaces d[key] by its absolute, normalised form when the value is truthy.
void make_absolute(py::dict& d, const char* key) {
    py::object value = d[key];
    if (ph::truth(value)) d[key] = ph::abspath(value);
}

py::dict check_task_config(py::object config) {
    py::dict task;
    task["run_mode"] = "ray";
    task["workspace"] = py::none();
    task["task_type"] = "classifier";
    // A missing section yields the defaults alone.
    if (config.is_none()) return task;
    merge(config, task);
    make_absolute(task, "workspace");
    return task;
}

py::dict check_resource_config(py::object config) {
    py::dict resource;
    resource["gpu"] = 1;
    resource["cpu"] = 1;
    if (config.is_none()) return resource;
    resource.attr("update")(config);
    merge(config, resource);
    return resource;
}

py::dict check_data_config(py::object config) {
    const double inf = std::numeric_limits<double>::infinity();
    py::dict policy;
    policy["type"] = "stratify_sample";
    policy["sample_ratio"] = 1;
    policy["mode"] = "static";
    policy["sample_min_num"] = -1;
    policy["sample_max_num"] = inf;
    policy["sample_nmu_each_class"] = inf;

    py::dict data;
    data["train_img_prefix"] = py::none();
    data["val_img_prefix"] = py::none();
    data["val_ann_file"] = py::none();
    data["train_ann_file"] = py::none();
    data["anno_type"] = "txt";
    data["sample"] = policy;
    if (config.is_none()) return data;
    merge(config, data);

    for (const char* key : {"train_img_prefix", "val_img_prefix", "val_ann_file", "train_ann_file"}) {
        make_absolute(data, key);
    }

    // The ratio is read afresh for each bound, as two separate asserts would.
    auto ratio = [&] { return ph::item(ph::item(data, py::str("sample")), py::str("sample_ratio")); };
    if (!ph::compare(ratio(), py::int_(1), Py_LE)) ph::raise_assertion();
    if (!ph::compare(ratio(), py::int_(0), Py_GT)) ph::raise_assertion();
    return data;
}

py::object identity(py::object config) { return config; }

}  // namespace

PYBIND11_MODULE(confguard, m) {
    m.doc() = "Configuration defaults, merging and checks of an experiment's sections.";
    m.def("merge", &merge, py::arg("source"), py::arg("destination"),
          "Merge source into destination recursively (the source's leaves win); "
          "return destination.");
    m.def("check_task_config", &check_task_config, py::arg("config") = py::none(),
          "Return the task section: defaults with config merged in, workspace made absolute.");
    m.def("check_resource_config", &check_resource_config, py::arg("config") = py::none(),
          "Return the resource section: defaults updated with config's entries.");
    m.def("check_data_config", &check_data_config, py::arg("config") = py::none(),
          "Return the data section: defaults with config merged in, the four paths made "
          "absolute and the sample ratio checked to lie in (0, 1].");
    m.def("check_algo_config", &identity, py::arg("config") = py::none(),
          "Return the algorithm section itself.");
    m.def("check_search_space", &identity, py::arg("config") = py::none(),
          "Return the search space itself.");
}
