// The vocexport module: COCO detection file to VOC-layout XML files and an
// image/XML list. The module keeps its settings BBOX_OFFSET and unparse
// (the XML writer, which the core's own stands for); its parts are added by
// the files of their concern in vocexport/.

#include "vexmora/plimso/utils/vocexport/vocexport.hpp"

PYBIND11_MODULE(vocexport, m) {
    using namespace plimso::vocexport;
    globals.bind(m);
    ph::set_attr(m, "BBOX_OFFSET", py::int_(0));
    // Our own writer stands for this one; a replaced `unparse` is called instead.
    ph::set_attr(m, "unparse", py::module_::import("xmltodict").attr("unparse"));

    register_documents(m);
    register_conversion(m);
}
