// Classification data preparation: the caller's training and validation
// lists are read, sampled and written into the workspace, and data_config is
// pointed at the written lists. The steps work on the caller's own objects;
// the list reading, sampling and writing underneath are native.

#include "pyhelp/frame_text.hpp"
#include "pyhelp/pyhelp.hpp"

namespace {

// The functions this module took from others are read from it when used, so that callers can replace them.
ph::ModuleGlobals globals;

py::object sample_data(py::object df, py::object sample, py::object classifier_type) {
    if (sample.is_none()) return df;
    // Classification lists are only sampled stratified ("random_sample" included).
    if (!py::object(sample["type"]).equal(py::str("stratify_sample"))) ph::raise_not_implemented();
    py::object sample_max_num = sample["sample_max_num"];
    py::object sample_min_num = sample["sample_min_num"];
    py::object sample_nmu_each_class = sample["sample_nmu_each_class"];
    py::object sample_ratio = sample["sample_ratio"];
    return globals.get("stratify_sample")(
        df, py::arg("sample_nmu_each_class") = sample_nmu_each_class,
        py::arg("sample_max_num") = sample_max_num, py::arg("sample_ratio") = sample_ratio,
        py::arg("sample_min_num") = sample_min_num, py::arg("train_type") = classifier_type);
}

// Reads one of the caller's lists and samples it by the policy.
py::object prepare_list(py::object ann_file, py::object delimiter, py::object sample,
                        py::object classifier_type, py::object suffix) {
    py::object parse = globals.get("_parse_csv");
    py::list names;
    names.append("FileName");
    names.append("class");
    py::object df = suffix.is_none()
                        ? parse(ann_file, py::arg("sep") = delimiter, py::arg("names") = names)
                        : parse(ann_file, py::arg("sep") = delimiter, py::arg("names") = names,
                                py::arg("img_suffix") = suffix);
    return globals.get("sample_data")(df, sample, classifier_type);
}

py::object labelprep_converter(py::object workspace, py::object data_config) {
    py::object train_ann_file = data_config["train_ann_file"];
    py::object val_ann_file = data_config["val_ann_file"];
    py::object delimiter = data_config["delimiter"];
    py::object anno_type = data_config["anno_type"];
    py::object sample = data_config["sample"];
    py::object classifier_type = data_config["classifier_type"];
    if (!anno_type.equal(py::str("txt"))) ph::raise_not_implemented();

    // Only training images named without an extension are taken as ".jpg" files.
    py::object train = prepare_list(train_ann_file, delimiter, sample, classifier_type, py::str(".jpg"));
    py::object train_path = ph::join(workspace, "sample_train.txt");
    data_config["train_total_images"] = py::int_(py::len(train));
    ph::print(py::str("train_total_images:{}").format(data_config["train_total_images"]));
    ph::write_frame_csv(train, train_path, ' ');

    py::object val = prepare_list(val_ann_file, delimiter, sample, classifier_type, py::none());
    py::object val_path = ph::join(workspace, "sample_val.txt");
    ph::write_frame_csv(val, val_path, ' ');

    for (const char* key : {"label_list", "train_img_prefix", "val_img_prefix"}) {
        data_config[key] = ph::abspath(data_config[key]);
    }
    data_config["train_ann_file"] = train_path;
    data_config["val_ann_file"] = val_path;
    data_config["delimiter"] = " ";
    return data_config;
}

}  // namespace

PYBIND11_MODULE(labelprep, m) {
    m.doc() = "Classification data preparation: sampled image/label lists in the workspace.";
    py::module_ sample = py::module_::import("vexmora.plimso.data.sample");
    ph::set_attr(m, "_parse_csv", sample.attr("_parse_csv"));
    ph::set_attr(m, "stratify_sample", sample.attr("stratify_sample"));
    globals.bind(m);

    m.def("sample_data", &sample_data, py::arg("df"), py::arg("sample"), py::arg("classifier_type"),
          "Sample a parsed list by the policy map sample (None keeps df itself); only the type "
          "'stratify_sample' is supported.");
    m.def("labelprep_converter", &labelprep_converter, py::arg("workspace"), py::arg("data_config"),
          "Write the sampled training and validation lists into workspace and point data_config "
          "(changed in place and returned) at them.");
}
