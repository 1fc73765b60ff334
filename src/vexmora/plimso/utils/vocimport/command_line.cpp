// The converter's command line: its options and the run of the console
// script plimso-vocimport.

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace plimso::vocimport {

py::object parse_args() {
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(py::arg("description") = "Train a detector");
    const char* gpus = "number of gpus to use (only applicable to non-distributed training)";
    parser.attr("add_argument")("--image_prefix", py::arg("default") = "version1_xml",
                                py::arg("help") = "the dir to save logs and models");
    parser.attr("add_argument")("--label_txt", py::arg("default") = "version1_xml/fake.txt", py::arg("help") = gpus);
    parser.attr("add_argument")("--input_txt", py::arg("default") = "version1_xml/fake.txt", py::arg("help") = gpus);
    parser.attr("add_argument")("--json_name", py::arg("default") = "'version1_coco/annotations/instances_val.json'",
                                py::arg("help") = "random seed");
    return parser.attr("parse_args")();
}

void main_entry() {
    py::object args = globals.get("parse_args")();
    globals.get("begin")(args.attr("input_txt"), args.attr("label_txt"), args.attr("json_name"),
                         args.attr("image_prefix"));
}

}  // namespace plimso::vocimport
