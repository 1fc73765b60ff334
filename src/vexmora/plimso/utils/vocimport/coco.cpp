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
// is refused with a ValueError naming the list and the line. console, when
// given, is the console script's run (see ConsoleRun).
annotation::ListResult parse_list(py::object input_txt, py::object image_prefix, bool distinct_images,
                                  ConsoleRun* console = nullptr) {
    py::object text = ph::with_open_file(input_txt, "r", "read");
    // What was read counts, so a list being rewritten while it is read is
    // refused as well.
    if (console != nullptr && py::len(text) == 0) {
        ph::raise(PyExc_ValueError, ph::file_message(input_txt, py::str("the list is empty; nothing to convert")));
    }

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
    if (applied.kind() == core::Kind::invalid && applied.line() > 0) {
        ph::raise(PyExc_ValueError, ph::file_message(input_txt, py::str(applied.message()), applied.line()));
    }
    if (!applied.ok()) raise_conversion_failure(applied, py::handle(), /*row_fault_as_input_error=*/console != nullptr);
    if (console != nullptr) {
        console->listed = c.result().count + host.skipped_count();
        console->left_out = host.skipped_count();
        console->first_left_out = host.first_skipped();
    }
    return std::move(c.result());
}

py::object id_object(const annotation::ImageId& id) {
    if (!id.big) return py::int_(id.value);
    return ph::steal(PyLong_FromDouble(id.whole));
}

py::dict parse_xml(py::object input_txt, py::object image_prefix) {
    annotation::ListResult r = parse_list(input_txt, image_prefix, /*distinct_images=*/false);
    const CocoRecords records;
    py::list images, annotations;
    for (const annotation::CocoImage& im : r.images) {
        images.append(records.image(ph::str_of(im.file_name), id_object(im.id), py::int_(im.width),
                                    py::int_(im.height)));
    }
    for (const annotation::CocoAnnotation& a : r.annotations) {
        py::list bbox;
        for (double v : a.bbox) bbox.append(py::float_(v));
        annotations.append(records.annotation(id_object(a.image_id), bbox, py::int_(a.category_id), py::int_(a.id),
                                              /*segmentation=*/true));
    }
    py::dict out;
    out[annotation::coco_key::images] = images;
    out[annotation::coco_key::annotations] = annotations;
    out["old_prefix"] = r.old_prefix ? py::object(ph::str_of(*r.old_prefix)) : py::object(py::none());
    out["count"] = r.count;
    return out;
}

void begin(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix) {
    convert(input_txt, label_txt, output_json, image_prefix, nullptr);
}

void convert_vocimport(py::object input_path, py::object label_txt, py::object json_path, py::object image_prefix) {
    globals.get("begin")(input_path, label_txt, json_path, image_prefix);
}

}  // namespace

CocoRecords::CocoRecords()
    : file_name_(annotation::coco_key::file_name),
      id_(annotation::coco_key::id),
      width_(annotation::coco_key::width),
      height_(annotation::coco_key::height),
      image_id_(annotation::coco_key::image_id),
      bbox_(annotation::coco_key::bbox),
      category_id_(annotation::coco_key::category_id),
      area_(annotation::coco_key::area),
      iscrowd_(annotation::coco_key::iscrowd),
      segmentation_(annotation::coco_key::segmentation),
      area_value_(annotation::kAnnotationArea),
      iscrowd_value_(annotation::kAnnotationIscrowd) {}

py::dict CocoRecords::image(py::handle file_name, py::handle id, py::handle width, py::handle height) const {
    py::dict d;
    d[file_name_] = file_name;
    d[id_] = id;
    d[width_] = width;
    d[height_] = height;
    return d;
}

py::dict CocoRecords::annotation(py::handle image_id, py::handle bbox, py::handle category_id, py::handle id,
                                 bool segmentation) const {
    py::dict d;
    d[image_id_] = image_id;
    d[bbox_] = bbox;
    d[category_id_] = category_id;
    d[id_] = id;
    d[area_] = area_value_;
    d[iscrowd_] = iscrowd_value_;
    if (segmentation) d[segmentation_] = py::none();
    return d;
}

void convert(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix,
             ConsoleRun* console) {
    globals.log("info", py::str("begin parse %s").attr("__mod__")(input_txt));
    globals.set("label_dict", get_class_info(label_txt, py::bool_(false), py::none()));
    globals.log("info", globals.get("label_dict"));
    // No class list, no conversion: the first name looked up (or the
    // categories) would fail on None, without a word of the file.
    if (globals.get("label_dict").is_none()) {
        py::str what("no such class list file (the class list is None)");
        ph::raise(PyExc_TypeError, ph::file_message(label_txt, what));
    }

    annotation::ListResult r = parse_list(input_txt, image_prefix, /*distinct_images=*/true, console);
    if (console != nullptr && r.count == 0 && console->left_out > 0) {
        ph::raise(PyExc_ValueError, py::str("none of the {} listed images could be opened under {!r} (the first: {!r})")
                                        .format(console->listed, image_prefix, console->first_left_out));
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

void register_coco(py::module_& m) {
    m.def("parse_xml", &parse_xml, py::arg("input_txt"), py::arg("image_prefix"));
    m.def("begin", &begin, py::arg("input_txt"), py::arg("label_txt"), py::arg("output_json"),
          py::arg("image_prefix"));
    m.def("_convert_vocimport", &convert_vocimport, py::arg("input_path"), py::arg("label_txt"),
          py::arg("json_path"), py::arg("image_prefix") = "");
}

}  // namespace plimso::vocimport
