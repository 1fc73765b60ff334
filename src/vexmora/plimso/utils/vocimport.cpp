// The vocimport module: VOC annotation files listed in an image/XML list to
// one COCO JSON file, the legacy list readers, the image copy and the
// converter's command line. This file only binds; the work is in
// vocimport/, one file per concern (annotation_file.cpp, coco.cpp,
// command_line.cpp, legacy.cpp, and interpreter.cpp for what the core leaves
// to the interpreter).
//
// The module keeps the process-wide state `anno_id` (annotation ids run on
// across conversions), `label_dict` (the last class list) and `logger`, read
// and written as module attributes when used.

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace vi = plimso::vocimport;

PYBIND11_MODULE(vocimport, m) {
    vi::globals.bind(m);
    ph::set_attr(m, "anno_id", py::int_(0));
    ph::set_attr(m, "logger", ph::get_logger("vexmora.plimso.utils.vocimport"));

    m.def("get_class_info", &vi::get_class_info, py::arg("label_list"), py::arg("remove_first") = true,
          py::arg("label_remap_dict") = py::none());
    m.def("_parse_single_xml", &vi::parse_single_xml, py::arg("label_path"), py::pos_only());
    m.def("bbox_transform", &vi::bbox_transform, py::arg("box"), py::pos_only());
    m.def("parse_xml", &vi::parse_xml, py::arg("input_txt"), py::arg("image_prefix"));
    m.def("begin", &vi::begin, py::arg("input_txt"), py::arg("label_txt"), py::arg("output_json"),
          py::arg("image_prefix"));
    m.def("_convert_vocimport", &vi::convert_vocimport, py::arg("input_path"), py::arg("label_txt"),
          py::arg("json_path"), py::arg("image_prefix") = "");
    m.def("parse_args", &vi::parse_args);
    m.def("main", &vi::main_entry);
    m.def("get_label", &vi::get_label, py::arg("class_name"));
    m.def("parse", &vi::parse, py::arg("input_txt"));
    m.def("_cp", &vi::copy_images, py::arg("images"), py::arg("old_prefix"), py::arg("new_prefix"));
}
