// The vocimport module: VOC annotation files listed in an image/XML list to
// one COCO JSON file, the legacy list readers, the image copy and the
// converter's command line. This file adds the module's state and its parts,
// each added by the file of its concern in vocimport/ (interpreter.cpp holds
// what the core leaves to the interpreter).
//
// The module keeps the process-wide state `anno_id` (annotation ids run on
// across conversions), `label_dict` (the last class list) and `logger`, read
// and written as module attributes when used.

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

PYBIND11_MODULE(vocimport, m) {
    using namespace plimso::vocimport;
    globals.bind(m);
    ph::set_attr(m, "anno_id", py::int_(0));
    ph::set_attr(m, "logger", ph::get_logger("vexmora.plimso.utils.vocimport"));

    register_annotation_file(m);
    register_coco(m);
    register_command_line(m);
    register_legacy(m);
}
