// Detection data preparation: each split's VOC list (or COCO file, first
// turned into VOC files) is read, sampled, written into the workspace and
// converted into one COCO file there; data_config is then pointed at the two
// COCO files. The steps work on the caller's own objects; list reading and
// writing underneath are native.

#include <optional>
#include <string>
#include <string_view>

#include "core/annotation/voc_to_coco.hpp"
#include "pyhelp/frame_text.hpp"
#include "pyhelp/pyhelp.hpp"

namespace annotation = plimso::core::annotation;

namespace {

// The functions this module took from others are read from it when used, so that callers can replace them.
ph::ModuleGlobals globals;

// What differs between the two splits.
struct Split {
    const char* name;           // "train" or "val"
    const char* ann_file_key;   // the caller's list or COCO file
    const char* img_prefix_key; // the image root
    const char* job_pattern;    // module attribute: the hosted job's data directory
};

constexpr Split train_split{"train", "train_ann_file", "train_img_prefix", "TRAIN_JOB_DATA_PATTERN"};
constexpr Split val_split{"val", "val_ann_file", "val_img_prefix", "EVAL_JOB_DATA_PATTERN"};

py::list jpg_xml_names() {
    py::list names;
    names.append("jpg");
    names.append("xml");
    return names;
}

// The rows of the COCO-to-VOC export's list, each split where the export
// joined its two paths with a blank. The reader splits a line at its first
// blank, which lies inside the image path when that path holds one (a data
// folder or an image name with a blank); the XML path is the line's end that
// starts with the export's XML directory.
py::object split_at_xml_dir(py::object df, const py::object& xml_dir) {
    py::object holder;
    const std::optional<std::string_view> dir = ph::utf8(xml_dir, &holder);
    py::object values = df.attr("to_numpy")();
    if (!dir || py::len(df) == 0 || !py::isinstance<py::array>(values)) return df;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 2 || array.shape(1) != 2 || array.dtype().kind() != 'O') return df;
    py::list images, xmls;
    bool moved = false;
    for (py::ssize_t r = 0; r < array.shape(0); ++r) {
        py::object image = ph::item(values, py::make_tuple(r, 0)), xml = ph::item(values, py::make_tuple(r, 1));
        py::object image_holder, xml_holder;
        const std::optional<std::string_view> image_text = ph::utf8(image, &image_holder);
        const std::optional<std::string_view> xml_text = ph::utf8(xml, &xml_holder);
        if (image_text && xml_text) {
            const std::string line = std::string(*image_text) + ' ' + std::string(*xml_text);
            const std::size_t at = annotation::export_xml_path_start(line, *dir);
            if (at != std::string::npos && at != image_text->size() + 1) {
                image = ph::decode_utf8(std::string_view(line).substr(0, at - 1));
                xml = ph::decode_utf8(std::string_view(line).substr(at));
                moved = true;
            }
        }
        images.append(image);
        xmls.append(xml);
    }
    if (!moved) return df;
    py::dict columns;
    py::object names = df.attr("columns");
    columns[ph::item(names, py::int_(0))] = images;
    columns[ph::item(names, py::int_(1))] = xmls;
    return py::module_::import("pandas").attr("DataFrame")(columns);
}

// The split's image/XML list as a frame. The delimiter of VOC lists is read
// from data_config for the first split and reused for the second.
py::object read_split(const Split& split, py::object workspace, py::object data_config,
                      py::object ann_file, py::object anno_type, std::optional<py::object>& delimiter) {
    py::object parse = globals.get("_parse_csv");
    if (anno_type.equal(py::str("voc"))) {
        if (!delimiter) delimiter = data_config["delimiter"];
        py::object df = parse(ann_file, py::arg("sep") = *delimiter, py::arg("names") = jpg_xml_names());
        // Paths under a hosted job's data directory become relative to it.
        return df.attr("replace")(globals.get(split.job_pattern), "", py::arg("regex") = true);
    }
    if (anno_type.equal(py::str("coco"))) {
        // The arguments are taken in the order of the call, one by one (C++
        // leaves the order of evaluating call arguments open).
        const std::string dir = std::string("convert_voc_anno_") + split.name;
        py::object image_prefix = data_config[split.img_prefix_key];
        py::object json_path = data_config[split.ann_file_key];
        py::object anno_path = ph::join(workspace, dir + "/anno");
        py::object list_path = ph::join(workspace, dir + "/images.txt");
        globals.get("vocexport").attr("_convert_vocexport")(
            py::arg("image_prefix") = image_prefix, py::arg("json_path") = json_path,
            py::arg("output_anno_path") = anno_path, py::arg("output_anno_txt") = list_path);
        return split_at_xml_dir(parse(list_path, py::arg("sep") = " ", py::arg("names") = jpg_xml_names()),
                                anno_path);
    }
    ph::raise_not_implemented();
}

// The split sampled by the policy (None keeps every row).
py::object sample_split(py::object df, py::object sample) {
    if (sample.is_none()) return df;
    if (!py::object(sample["type"]).equal(py::str("random_sample"))) ph::raise_not_implemented();
    py::object sample_ratio = sample["sample_ratio"];
    py::object sample_max_num = sample["sample_max_num"];
    py::object sample_min_num = sample["sample_min_num"];
    return globals.get("random_sample")(df, py::arg("sample_ratio") = sample_ratio,
                                        py::arg("sample_min_num") = sample_min_num,
                                        py::arg("sample_max_num") = sample_max_num);
}

// Reads, samples and writes one split and converts its list into a COCO
// file; returns the path of that file.
py::object prepare_split(const Split& split, py::object workspace, py::object data_config,
                         py::object ann_file, py::object label_list, py::object anno_type,
                         py::object sample, std::optional<py::object>& delimiter) {
    py::object df = sample_split(read_split(split, workspace, data_config, ann_file, anno_type, delimiter),
                                 sample);
    const std::string name = split.name;
    py::object list_path = ph::join(workspace, "sample_" + name + ".txt");
    if (name == "train") {
        data_config["train_total_images"] = py::int_(py::len(df));
        ph::print(py::str("train_total_images:{}").format(data_config["train_total_images"]));
    }
    py::object coco_path = ph::join(workspace, "coco/instance_coco_sample_" + name + ".json");
    ph::write_frame_csv(df, list_path, ' ');
    globals.get("vocimport").attr("_convert_vocimport")(
        py::arg("input_path") = list_path, py::arg("label_txt") = label_list,
        py::arg("json_path") = coco_path, py::arg("image_prefix") = data_config[split.img_prefix_key]);
    return coco_path;
}

py::object boxprep_converter(py::object workspace, py::object data_config) {
    py::object train_ann_file = data_config["train_ann_file"];
    py::object val_ann_file = data_config["val_ann_file"];
    py::object label_list = data_config["label_list"];
    py::object anno_type = data_config["anno_type"];
    py::object sample = data_config["sample"];

    std::optional<py::object> delimiter;
    py::object train_coco = prepare_split(train_split, workspace, data_config, train_ann_file,
                                          label_list, anno_type, sample, delimiter);
    py::object val_coco = prepare_split(val_split, workspace, data_config, val_ann_file, label_list,
                                        anno_type, sample, delimiter);

    data_config["train_ann_file"] = train_coco;
    data_config["val_ann_file"] = val_coco;
    for (const char* key : {"label_list", "train_img_prefix", "val_img_prefix"}) {
        data_config[key] = ph::abspath(data_config[key]);
    }
    return data_config;
}

}  // namespace

PYBIND11_MODULE(boxprep, m) {
    m.doc() = "Detection data preparation: sampled image/XML lists and COCO files in the workspace.";
    py::module_ sample = py::module_::import("vexmora.plimso.data.sample");
    ph::set_attr(m, "_parse_csv", sample.attr("_parse_csv"));
    ph::set_attr(m, "random_sample", sample.attr("random_sample"));
    ph::set_attr(m, "vocimport", py::module_::import("vexmora.plimso.utils.vocimport"));
    ph::set_attr(m, "vocexport", py::module_::import("vexmora.plimso.utils.vocexport"));
    ph::set_attr(m, "TRAIN_JOB_DATA_PATTERN", py::str("/ssd1/tmp/quarnel_pro/kovrin-job-.*-0/train_data/"));
    ph::set_attr(m, "EVAL_JOB_DATA_PATTERN", py::str("/ssd1/tmp/quarnel_pro/kovrin-job-.*-0/eval_data/"));
    globals.bind(m);

    m.def("boxprep_converter", &boxprep_converter, py::arg("workspace"), py::arg("data_config"),
          "Write the sampled training and validation lists and their COCO files into workspace "
          "and point data_config (changed in place and returned) at the COCO files.");
}
