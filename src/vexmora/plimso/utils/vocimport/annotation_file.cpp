// The class list and one annotation file: the class names of a class-list
// file, the box rows of one VOC XML file's objects whose class the list
// holds, and a box's corners turned into a COCO box.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/annotation/voc_to_coco.hpp"
#include "core/annotation/voc_xml.hpp"
#include "vexmora/plimso/utils/vocimport/interpreter.hpp"
#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace core = plimso::core;

namespace plimso::vocimport {

namespace {

// Reads one annotation source, through the core reader for a path (with the GIL released) and
// through the interpreter's ElementTree otherwise. It returns one row per object the core turns
// into a box, each as [class index, the four corner values as floats].
py::list parse_single_xml(py::object label_path) {
    core::Result<annotation::VocXmlObjects> objects = ph::core_or_interpreter(
        ph::is_path(label_path),
        [&] {
            const std::string path = ph::fs_path(label_path);
            return ph::without_gil([&] { return annotation::read_voc_xml(path); });
        },
        [&] { return objects_by_interpreter(label_path); });
    // A failed read raises here, naming label_path, before any class lookup is made.
    ph::check(objects.status(), label_path);

    // The core gets a null label pointer when label_dict is not a list of plain texts, and then
    // asks the host, which looks names up in the module's list itself.
    std::optional<annotation::LabelIndex> labels = plain_labels();
    InterpreterHost host;
    core::Result<std::vector<annotation::BoxRow>> rows = annotation::box_rows(*objects, labels ? &*labels : nullptr, host);
    // A Python error kept by a host answer is raised before the status is checked, so the
    // interpreter's own exception wins over the core's failure.
    host.rethrow_pending();
    if (!rows.ok()) raise_conversion_failure(rows.status(), label_path);
    py::list out;
    for (const annotation::BoxRow& r : *rows) {
        py::list row;
        row.append(py::int_(r.cls));
        for (double v : r.corner) row.append(py::float_(v));
        out.append(row);
    }
    return out;
}

}  // namespace

// Turns corners into a COCO box: [10, 20, 50, 80] becomes [10.0, 20.0, 40.0, 60.0]. Fewer than
// four values raise IndexError, and values past the fourth are kept as floats.
py::list bbox_transform(py::object box) {
    py::list out;
    for (py::handle v : box) out.append(ph::to_float(v));
    auto item = [&](Py_ssize_t i) -> double {
        if (i >= static_cast<Py_ssize_t>(out.size())) ph::raise_index_error("list index out of range");
        return PyFloat_AS_DOUBLE(out[i].ptr());
    };
    double w = item(2) - item(0);
    out[2] = py::float_(w);
    double h = item(3) - item(1);
    out[3] = py::float_(h);
    return out;
}

// Returns None when the file does not exist. Each line gives one name. In "1:cat" it is the field
// after the first colon ("cat"). A line without a space gives the whole stripped line, so an empty
// line gives "". Otherwise it is the second whitespace field ("0 cat" gives "cat").
py::object get_class_info(py::object label_list, py::object remove_first, py::object label_remap_dict) {
    if (label_remap_dict.is_none()) label_remap_dict = py::dict();
    if (!ph::exists(label_list)) return py::none();
    py::list names;
    py::str colon(":"), blank(" ");
    std::int64_t number = 0;
    for (py::handle line_h : ph::with_open_file(label_list, "r", "readlines")) {
        py::str line = py::reinterpret_borrow<py::str>(line_h);
        // Lines are numbered from 1 for the IndexError message.
        ++number;
        py::object name;
        if (ph::contains(line, colon)) {
            name = line.attr("strip")().attr("split")(colon)[py::int_(1)];
        } else if (!ph::contains(line, blank)) {
            name = line.attr("strip")();
        } else {
            py::list fields = line.attr("strip")().attr("split")();
            if (py::len(fields) < 2) {
                py::str what = py::str("no class name in {!r}").format(line.attr("rstrip")("\n"));
                ph::raise(PyExc_IndexError, ph::file_message(label_list, what, number));
            }
            name = fields[1];
        }
        // Names that are keys of label_remap_dict are dropped before remove_first, so remove_first
        // drops the first surviving name.
        if (ph::contains(label_remap_dict.attr("keys")(), name)) continue;
        names.append(name);
    }
    if (ph::truth(remove_first)) return names[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return names;
}

void register_annotation_file(py::module_& m) {
    m.def("get_class_info", &get_class_info, py::arg("label_list"), py::arg("remove_first") = true,
          py::arg("label_remap_dict") = py::none());
    m.def("_parse_single_xml", &parse_single_xml, py::arg("label_path"), py::pos_only());
    m.def("bbox_transform", &bbox_transform, py::arg("box"), py::pos_only());
}

}  // namespace plimso::vocimport
