// Classification data preparation: the caller's training and validation
// lists are read, sampled and written into the workspace, and data_config is
// pointed at the written lists. The steps work on the caller's own objects;
// the list reading, sampling and writing underneath are native.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/listfile/list_reader.hpp"
#include "pyhelp/frame_text.hpp"
#include "pyhelp/pyhelp.hpp"

namespace core = plimso::core;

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

// Refuses, naming the list and the line, a sampled row whose image name or
// label the trials could not read back whole: the sampled lists separate the
// two fields with one blank, quoting a field that holds a blank or a double
// quote, and the trials' reader splits each line at every blank (and at
// every line break) without unquoting. Rows are checked once sampled, so a
// list that works today, whose odd rows the sample leaves out, still works.
void refuse_unlistable(const py::object& frame, const py::object& ann_file) {
    py::object values = frame.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 2 || array.dtype().kind() != 'O') return;
    const char* base = static_cast<const char*>(array.data());
    for (py::ssize_t r = 0; r < array.shape(0); ++r) {
        for (py::ssize_t c = 0; c < array.shape(1); ++c) {
            PyObject* cell =
                *reinterpret_cast<PyObject* const*>(base + r * array.strides(0) + c * array.strides(1));
            if (!cell || !PyUnicode_Check(cell)) continue;
            const std::optional<std::string_view> text = ph::utf8(cell);
            if (!text) continue;  // no UTF-8 form: the writer refuses it
            const std::size_t at = core::listfile::first_unlistable(*text);
            if (at == std::string_view::npos) continue;
            const char found = (*text)[at];
            const char* what = found == ' ' ? "a blank" : found == '"' ? "a double quote" : "a line break";
            py::object label = ph::item(frame.attr("index"), py::int_(r));
            const std::int64_t line = PyLong_Check(label.ptr()) ? label.cast<std::int64_t>() + 1 : 0;
            py::str message = py::str("{} {!r} holds {}, which the sampled list cannot carry to the trials: "
                                      "they split its lines at every blank and line break")
                                  .format(c == 0 ? "image name" : "label", py::handle(cell), what);
            ph::raise(PyExc_ValueError, ph::file_message(ann_file, message, line));
        }
    }
}

// Reads one of the caller's lists, samples it by the policy and checks that
// the sampled rows can be written for the trials.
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
    py::object sampled = globals.get("sample_data")(df, sample, classifier_type);
    refuse_unlistable(sampled, ann_file);
    return sampled;
}

py::object labelprep_converter(py::object workspace, py::object data_config) {
    py::object train_ann_file = data_config["train_ann_file"];
    py::object val_ann_file = data_config["val_ann_file"];
    py::object delimiter = data_config["delimiter"];
    py::object anno_type = data_config["anno_type"];
    py::object sample = data_config["sample"];
    py::object classifier_type = data_config["classifier_type"];
    if (!anno_type.equal(py::str("txt"))) ph::raise_not_implemented();

    // Both lists are read, sampled and checked before either is written, so
    // that a list refused leaves the workspace's earlier lists as they were.
    // Only training images named without an extension are taken as ".jpg" files.
    py::object train = prepare_list(train_ann_file, delimiter, sample, classifier_type, py::str(".jpg"));
    py::object val = prepare_list(val_ann_file, delimiter, sample, classifier_type, py::none());

    py::object train_path = ph::join(workspace, "sample_train.txt");
    data_config["train_total_images"] = py::int_(py::len(train));
    ph::print(py::str("train_total_images:{}").format(data_config["train_total_images"]));
    ph::write_frame_csv(train, train_path, ' ');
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
