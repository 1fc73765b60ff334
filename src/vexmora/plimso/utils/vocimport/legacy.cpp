// The legacy readers and the copy: a value/name class file (get_label), a
// list of image paths with one box each (parse), and the copy of listed
// images from one root to another (_cp).

#include <cstdint>
#include <string>

#include "core/decode/header_probe.hpp"
#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace core = plimso::core;
namespace decode = plimso::core::decode;

namespace plimso::vocimport {

namespace {

py::dict get_label(py::object class_name) {
    py::dict labels;
    py::str nl("\n"), blank(" ");
    std::int64_t number = 0;
    for (py::handle line : ph::with_open_file(class_name, "r", "readlines")) {
        ++number;
        py::list fields = line.attr("strip")(nl).attr("split")(blank);
        if (py::len(fields) < 2) {
            py::str what = py::str("no blank between value and name in {!r}").format(line.attr("rstrip")(nl));
            ph::raise(PyExc_IndexError, ph::file_message(class_name, what, number));
        }
        labels[fields[1]] = fields[0];
    }
    return labels;
}

py::tuple parse(py::object input_txt) {
    py::list lines = ph::with_open_file(input_txt, "r", "readlines");
    py::list images, annotations;
    py::set seen;
    py::object image_module = py::module_::import("PIL.Image");
    py::str nl("\n"), blank(" "), slash("/"), dot(".");
    const CocoRecords records;
    std::int64_t number = 0;
    // A value of the line that does not convert: its error names the list and the line.
    auto converted = [&](auto&& convert) -> py::object {
        try {
            return convert();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError)) ph::name_file_in_error(e, input_txt, number);
            throw;
        }
    };
    for (py::handle line : lines) {
        ++number;
        py::list fields = line.attr("strip")(nl).attr("split")(blank);
        py::object path = fields[py::int_(0)];
        py::object file_name = path.attr("split")(slash)[py::int_(-1)];
        py::object stem = file_name.attr("split")(dot)[py::int_(0)];
        py::object image_id = converted([&] { return py::int_(py::float_(stem)); });

        // The probe's size where it is sure and within the pixel limit; the
        // library's own open (with its errors) otherwise.
        const std::string bytes = ph::fs_bytes(path);
        core::Result<decode::Size> probed = ph::without_gil([&] { return decode::probe_file(bytes); });
        py::object max_pixels = image_module.attr("MAX_IMAGE_PIXELS");
        py::object width, height;
        if (probed.ok() &&
            (max_pixels.is_none() || !(double(probed->width) * double(probed->height) > max_pixels.cast<double>()))) {
            width = py::int_(probed->width);
            height = py::int_(probed->height);
        } else {
            py::object im = image_module.attr("open")(path);
            py::tuple wh = im.attr("size");
            width = wh[0];
            height = wh[1];
            im.attr("close")();
        }
        if (!seen.contains(file_name)) {
            seen.add(file_name);
            images.append(records.image(file_name, image_id, width, height));
        }
        py::object bbox = converted([&] { return bbox_transform(fields[py::slice(1, -1, 1)]); });
        py::object category_id = converted([&] { return py::int_(py::float_(fields[py::int_(-1)])); });
        py::object id = globals.get("anno_id");
        py::dict annotation = records.annotation(image_id, bbox, category_id, id, /*segmentation=*/false);
        globals.set("anno_id", ph::add(id, py::int_(1)));
        annotations.append(annotation);
    }
    return py::make_tuple(images, annotations);
}

void copy_images(py::object images, py::object old_prefix, py::object new_prefix) {
    py::object copyfile = py::module_::import("shutil").attr("copyfile");
    for (py::handle image : images) {
        py::object name = image["file_name"];
        // A record's name may hold directories (parse_xml keeps the listed
        // path), but never leads out of new_prefix; what is no path at all
        // gets the join's own error.
        if (ph::is_path(name)) ph::check_data_name(name, py::none(), "image file_name", name, /*subdirectories=*/true);
        copyfile(ph::join(old_prefix, name), ph::join(new_prefix, name));
    }
}

}  // namespace

void register_legacy(py::module_& m) {
    m.def("get_label", &get_label, py::arg("class_name"));
    m.def("parse", &parse, py::arg("input_txt"));
    m.def("_cp", &copy_images, py::arg("images"), py::arg("old_prefix"), py::arg("new_prefix"));
}

}  // namespace plimso::vocimport
