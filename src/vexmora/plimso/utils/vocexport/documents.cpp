// The VOC document builders of the vocexport module: an image's document
// without objects, and one object with its box clamped to the image.

#include "vexmora/plimso/utils/vocexport/vocexport.hpp"

namespace plimso::vocexport {

namespace {

// Builds one image's document as nested dicts under "annotation"; its "object" list starts empty,
// and the interpreter's conversion appends each object to it and skips a document left without
// objects. Width, height and depth go in as given.
py::dict base_dict(py::object filename, py::object width, py::object height, py::object depth) {
    py::dict owner;
    owner["name"] = "unknown";
    py::dict source;
    source["database"] = "The COCO 2017 database";
    source["annotation"] = "COCO 2017";
    source["image"] = "unknown";
    py::dict size;
    size["width"] = width;
    size["height"] = height;
    size["depth"] = depth;
    py::dict body;
    body["filename"] = filename;
    body["folder"] = "VOCCOCO";
    body["segmented"] = "0";
    body["owner"] = owner;
    body["source"] = source;
    body["size"] = size;
    body["object"] = py::list();
    py::dict doc;
    doc["annotation"] = body;
    return doc;
}

py::dict base_object(py::object size_info, py::object name, py::object bbox) {
    // The COCO box is taken as x, y, width and height, so the far corner is x1 + w and y1 + h.
    auto [x1, y1, w, h] = ph::unpack<4>(bbox);
    py::object x2 = ph::add(x1, w);
    py::object y2 = ph::add(y1, h);
    py::object width = size_info["width"];
    py::object height = size_info["height"];
    py::int_ zero(0), one(1);
    // Minima are clamped at 0 and maxima at width - 1 and height - 1: bbox [-5, 10, 30, 20] in a
    // 20 by 40 image gives xmin 0, ymin 10, xmax min(19, 25) = 19, ymax min(39, 30) = 30.
    py::object xmin = ph::less(x1, zero) ? py::object(zero) : x1;
    py::object ymin = ph::less(y1, zero) ? py::object(zero) : y1;
    py::object w1 = ph::subtract(width, one);
    py::object xmax = ph::less(w1, x2) ? w1 : x2;
    py::object h1 = ph::subtract(height, one);
    py::object ymax = ph::less(h1, y2) ? h1 : y2;
    // BBOX_OFFSET is read at each call and added after clamping, so an offset of 1 makes the
    // bounds above 1, 11, 20, 31.
    py::object offset = globals.get("BBOX_OFFSET");
    py::dict box;
    box["xmin"] = ph::add(xmin, offset);
    box["ymin"] = ph::add(ymin, offset);
    box["xmax"] = ph::add(xmax, offset);
    box["ymax"] = ph::add(ymax, offset);
    py::dict obj;
    obj["name"] = name;
    obj["pose"] = "Unspecified";
    obj["truncated"] = "0";
    obj["difficult"] = "0";
    obj["bndbox"] = box;
    return obj;
}

}  // namespace

// Depth defaults to 3, the value the interpreter's conversion also passes.
void register_documents(py::module_& m) {
    m.def("base_dict", &base_dict, py::arg("filename"), py::arg("width"), py::arg("height"),
          py::arg("depth") = 3);
    m.def("base_object", &base_object, py::arg("size_info"), py::arg("name"), py::arg("bbox"));
}

}  // namespace plimso::vocexport
