// An image/XML list to COCO records (parse_xml) and the whole conversion to
// one COCO JSON file (begin). The conversion is core/annotation's: it reads
// every listed image header and XML file on worker threads, then applies the
// lines in list order, so ids, log lines and errors come exactly as from one
// line after the other; the interpreter answers what it delegates. In the
// document every image record needs an id and a file name of its own, so
// begin refuses a list that would give two images one (parse_xml keeps its
// records as the lines give them).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/annotation/coco_writer.hpp"
#include "core/annotation/voc_to_coco.hpp"
#include "vexmora/plimso/utils/vocimport/interpreter.hpp"
#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace core = plimso::core;

namespace plimso::vocimport {

namespace {

// Converts the list's lines to COCO records; for one COCO document
// (distinct_images), a list whose images would share an id or a file name
// is refused with a ValueError naming the list and the line. left_out, when
// given, learns of the images that did not open.
annotation::ListResult parse_list(py::object input_txt, py::object image_prefix, bool distinct_images,
                                  LeftOut* left_out = nullptr) {
    py::object text = ph::with_open_file(input_txt, "r", "read");

    annotation::ListOptions options;
    // Where the root is no text path, joining it with the first line raises
    // the interpreter's error there (ConversionHost::join_root).
    options.image_root = ph::text_path_bytes(image_prefix);
    py::object max_pixels = py::module_::import("PIL.Image").attr("MAX_IMAGE_PIXELS");
    if (!max_pixels.is_none()) options.max_pixels = max_pixels.cast<double>();
    options.first_annotation_id = globals.get("anno_id").cast<std::int64_t>();
    std::optional<annotation::LabelIndex> labels = plain_labels();
    options.labels = labels ? &*labels : nullptr;
    options.distinct_images = distinct_images;

    annotation::ListConversion c(std::string(ph::utf8_or_raise(text)), options);
    InterpreterHost host(image_prefix);
    ph::Waiter waiter(host.kept());
    core::Status applied = c.run(host, waiter);
    // The ids used stay used, however the conversion ends.
    globals.set("anno_id", py::int_(c.next_annotation_id()));
    host.rethrow_pending();
    // A line of the wrong field count, or whose image repeats an id or a
    // file name, is named by its place in the list.
    if (applied.kind == core::Kind::invalid && applied.line > 0) {
        ph::raise(PyExc_ValueError, ph::file_message(input_txt, py::str(applied.message), applied.line));
    }
    if (!applied.ok()) raise_conversion_failure(applied);
    if (left_out != nullptr) {
        *left_out = LeftOut{c.result().count + host.skipped_count(), host.skipped_count(), host.first_skipped()};
    }
    return std::move(c.result());
}

py::object id_object(const annotation::ImageId& id) {
    if (!id.big) return py::int_(id.value);
    return ph::steal(PyLong_FromDouble(id.whole));
}

}  // namespace

py::dict parse_xml(py::object input_txt, py::object image_prefix) {
    annotation::ListResult r = parse_list(input_txt, image_prefix, /*distinct_images=*/false);
    py::list images, annotations;
    for (const annotation::CocoImage& im : r.images) {
        py::dict d;
        d["file_name"] = ph::str_of(im.file_name);
        d["id"] = id_object(im.id);
        d["width"] = im.width;
        d["height"] = im.height;
        images.append(d);
    }
    py::float_ area(1.1);
    for (const annotation::CocoAnnotation& a : r.annotations) {
        py::dict d;
        d["image_id"] = id_object(a.image_id);
        py::list bbox;
        for (double v : a.bbox) bbox.append(py::float_(v));
        d["bbox"] = bbox;
        d["category_id"] = a.category_id;
        d["id"] = a.id;
        d["area"] = area;
        d["iscrowd"] = 0;
        d["segmentation"] = py::none();
        annotations.append(d);
    }
    py::dict out;
    out["images"] = images;
    out["annotations"] = annotations;
    out["old_prefix"] = r.old_prefix ? py::object(ph::str_of(*r.old_prefix)) : py::object(py::none());
    out["count"] = r.count;
    return out;
}

void convert(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix,
             LeftOut* left_out) {
    globals.log("info", py::str("begin parse %s").attr("__mod__")(input_txt));
    globals.set("label_dict", get_class_info(label_txt, py::bool_(false), py::none()));
    globals.log("info", globals.get("label_dict"));
    // No class list, no conversion: the first name looked up (or the
    // categories) would fail on None, without a word of the file.
    if (globals.get("label_dict").is_none()) {
        py::str what("no such class list file (the class list is None)");
        ph::raise(PyExc_TypeError, ph::file_message(label_txt, what));
    }

    annotation::ListResult r = parse_list(input_txt, image_prefix, /*distinct_images=*/true, left_out);
    if (left_out != nullptr && r.count == 0 && left_out->count > 0) {
        ph::raise(PyExc_ValueError, py::str("none of the {} listed images could be opened under {!r} (the first: {!r})")
                                        .format(left_out->listed, image_prefix, left_out->first));
    }

    std::vector<annotation::CocoCategory> categories;
    std::int64_t position = 0;
    for (py::handle name : globals.get("label_dict")) {
        if (position > 0) {
            if (!PyUnicode_Check(name.ptr())) ph::raise_type_error("class names must be text");
            categories.push_back(annotation::CocoCategory{position, std::string(ph::utf8_or_raise(name))});
        }
        ++position;
    }
    globals.log("info", py::str("begin dump"));

    py::object directory = ph::os_path("dirname")(output_json);
    if (ph::truth(directory) && !ph::exists(directory)) py::module_::import("os").attr("makedirs")(directory);
    std::string out = ph::fs_path(output_json);
    ph::check(ph::without_gil([&] {
                  return annotation::write_coco_json(out, r.count, r.images, r.annotations, categories);
              }),
              output_json);
}

void begin(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix) {
    convert(input_txt, label_txt, output_json, image_prefix, nullptr);
}

void convert_vocimport(py::object input_path, py::object label_txt, py::object json_path, py::object image_prefix) {
    globals.get("begin")(input_path, label_txt, json_path, image_prefix);
}

}  // namespace plimso::vocimport
