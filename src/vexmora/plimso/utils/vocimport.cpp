// VOC annotation files listed in an image/XML list to one COCO JSON file, the
// legacy list readers, the image copy and the converter's command line.
//
// The module keeps the process-wide state `anno_id` (annotation ids run on
// across conversions), `label_dict` (the last class list) and `logger`, read
// and written as module attributes when used. The conversion is
// core/annotation's: it reads every listed image header and XML file on
// worker threads, then applies the lines in list order, so ids, log lines and
// errors come exactly as from one line after the other. This file hands it the
// interpreter's answers for the cases it delegates, and maps its failures to
// the interpreter's exceptions.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/annotation/coco_writer.hpp"
#include "core/annotation/voc_to_coco.hpp"
#include "core/annotation/voc_xml.hpp"
#include "core/image/header_probe.hpp"
#include "pyhelp/pyhelp.hpp"

namespace annotation = plimso::core::annotation;
namespace image = plimso::core::image;
namespace io = plimso::core::io;

namespace {

constexpr const char* kModuleName = "vexmora.plimso.utils.vocimport";

// anno_id, label_dict, logger, begin and parse_args are read from the module
// when used, so that callers and tests can replace them.
ph::ModuleGlobals globals;

// ---------------------------------------------------------------------------
// What the interpreter decides
//
// The core delegates these cases, and the interpreter's own facility answers
// them, because only it gives their exact result or error:
// - annotation documents in encodings expat lacks, or referring to entities
//   declared outside the document, and annotation sources that are no regular
//   file (a FIFO or device, where the interpreter's open blocks in a way that
//   Ctrl-C ends), a name with a NUL byte (its open raises ValueError) or no
//   path at all (a file object, a descriptor): the interpreter's ElementTree;
// - images whose header the probe is not sure of, above the pixel limit, or
//   not regular files: the image library's own Image.open;
// - number texts that are not plain decimals (digit separators, inf and nan
//   words, other scripts' digits and spaces): the interpreter's float();
// - a class list that is not a list of plain texts: its own `in` and index.

// Raises, for a failure of the core's conversion, the exception type that
// the interpreter's reading of the same lines and files raises; a row fault
// names its annotation file (xml_file, else the status's path), its object
// and the element.
[[noreturn]] void raise_conversion_failure(const io::Status& status, py::handle xml_file = py::handle()) {
    using annotation::RowFault;
    PyObject* type = nullptr;
    switch (annotation::row_fault_of(status)) {
        case RowFault::name_missing:
        case RowFault::difficult_missing:
        case RowFault::bndbox_missing:
        case RowFault::corner_missing: type = PyExc_AttributeError; break;
        case RowFault::difficult_empty:
        case RowFault::corner_empty: type = PyExc_TypeError; break;
        case RowFault::not_a_number: type = PyExc_ValueError; break;
        case RowFault::none: ph::raise_status(status);
    }
    py::object file = xml_file               ? py::reinterpret_borrow<py::object>(xml_file)
                      : status.path.empty() ? py::object()
                                            : ph::fs_decode(status.path);
    ph::raise(type, file ? ph::file_message(file, py::str(status.message)) : py::str(status.message));
}

std::optional<std::string> text_of(py::handle element) {
    py::object text = element.attr("text");
    if (text.is_none()) return std::nullopt;
    return std::string(ph::utf8_or_raise(text));
}

// The objects of an annotation source as the interpreter's ElementTree reads
// them (listed above). A first pass of the interpreter's expat
// refuses entity declarations, so that the tree is only built from documents
// without any and nothing is expanded. A parse error names the source (a
// file object by its name).
annotation::VocXmlObjects objects_by_interpreter(py::handle source) {
    py::object data = py::hasattr(source, "read") ? source.attr("read")() : ph::with_open_file(source, "rb", "read");
    py::object shown =
        ph::is_path(source) ? py::reinterpret_borrow<py::object>(source) : py::getattr(source, "name", source);
    py::module_ pyexpat = py::module_::import("pyexpat");
    py::object scan = pyexpat.attr("ParserCreate")(py::none(), "}");
    py::handle scanning = scan;  // alive for as long as its handler can run
    py::cpp_function refuse_entity([scanning, shown](py::args) {
        std::int64_t line = scanning.attr("CurrentLineNumber").cast<std::int64_t>();
        std::int64_t column = scanning.attr("CurrentColumnNumber").cast<std::int64_t>();
        ph::raise_xml_parse_error(annotation::entity_refusal_message(line, column), line, column, py::none(), shown);
    });
    ph::set_attr(scan, "EntityDeclHandler", refuse_entity);
    try {
        scan.attr("Parse")(data, true);
    } catch (py::error_already_set& e) {
        // Other faults are reported by the tree builder below, in its words.
        if (!e.matches(pyexpat.attr("error"))) throw;
    }
    py::object root;
    try {
        root = py::module_::import("xml.etree.ElementTree").attr("XML")(data);
    } catch (py::error_already_set& e) {
        if (e.matches(py::module_::import("xml.etree.ElementTree").attr("ParseError"))) ph::name_file_in_error(e, shown);
        throw;
    }
    annotation::VocXmlObjects objects;
    static const char* const corners[4] = {"xmin", "ymin", "xmax", "ymax"};
    for (py::handle obj : root.attr("findall")("object")) {
        annotation::VocXmlObject o;
        py::object name = obj.attr("find")("name");
        if (!name.is_none()) {
            o.has_name = true;
            o.name = text_of(name);
        }
        py::object box = obj.attr("find")("bndbox");
        o.has_bndbox = !box.is_none();
        py::object difficult = obj.attr("find")("difficult");
        if (!difficult.is_none()) {
            o.has_difficult = true;
            o.difficult = text_of(difficult);
        }
        if (o.has_bndbox) {
            for (int k = 0; k < 4; ++k) {
                py::object c = box.attr("find")(corners[k]);
                if (!c.is_none()) {
                    o.has_corner[k] = true;
                    o.corner[k] = text_of(c);
                }
            }
        }
        objects.push_back(std::move(o));
    }
    return objects;
}

// The module's class list for the core: an index when it is a list of plain
// texts; none (the host asks the list itself) otherwise, or when it is
// missing (the first lookup then raises NameError, as the interpreter does).
std::optional<annotation::LabelIndex> plain_labels() {
    PyObject* list = PyDict_GetItemString(globals.namespace_().ptr(), "label_dict");
    if (list == nullptr || !PyList_CheckExact(list)) return std::nullopt;
    annotation::LabelIndex index;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(item)) return std::nullopt;
        std::optional<std::string_view> name = ph::utf8(item);
        if (!name) return std::nullopt;
        index.add(std::string(*name));
    }
    return index;
}

// The interpreter's answers to what the core delegates. An answer that
// raises keeps the Python error and ends the conversion (a cancelled status);
// rethrow_pending() raises it once the core has returned.
class InterpreterHost final : public annotation::ConversionHost {
public:
    explicit InterpreterHost(py::object image_root = py::none()) : image_root_(std::move(image_root)) {}

    void rethrow_pending() { kept_.rethrow(); }

    io::Result<std::optional<std::int64_t>> class_index(const std::optional<std::string>& name) override {
        return kept_.answer([&]() -> io::Result<std::optional<std::int64_t>> {
            py::object list = globals.get("label_dict");
            py::object key = name ? py::object(ph::str_of(*name)) : py::object(py::none());
            if (!ph::contains(list, key)) return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(list.attr("index")(key).cast<std::int64_t>());
        });
    }

    io::Result<double> number(std::string_view text) override {
        return kept_.answer([&]() -> io::Result<double> {
            PyObject* value = PyFloat_FromString(ph::str_of(text).ptr());
            if (value == nullptr) {
                // Refused: a row fault in float()'s words, to which the core adds where it is.
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                py::error_already_set refused;
                return annotation::row_fault_status(annotation::RowFault::not_a_number,
                                                    py::str(refused.value()).cast<std::string>());
            }
            double v = PyFloat_AS_DOUBLE(value);
            Py_DECREF(value);
            return v;
        });
    }

    io::Result<std::optional<annotation::PixelSize>> library_size(const std::string& path) override;

    io::Result<annotation::VocXmlObjects> interpreter_objects(const std::string& path) override {
        return kept_.answer([&]() -> io::Result<annotation::VocXmlObjects> {
            return objects_by_interpreter(ph::fs_decode(path));
        });
    }

    io::Result<std::optional<double>> id_number(std::string_view stem) override {
        return kept_.answer([&]() -> io::Result<std::optional<double>> {
            PyObject* value = PyFloat_FromString(ph::str_of(stem).ptr());
            if (value == nullptr) {
                // int(float(stem)) under `except Exception`: the count stands in.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                return std::optional<double>();
            }
            double v = PyFloat_AS_DOUBLE(value);
            Py_DECREF(value);
            return std::optional<double>(v);
        });
    }

    io::Status skipped(const std::string& path, std::int64_t next_annotation_id) override {
        return kept_.answer([&] {
            // A log handler may look at the counter.
            globals.set("anno_id", py::int_(next_annotation_id));
            py::str message = py::str("open image:{} fail, skip...").format(ph::fs_decode(path));
            globals.log("info", message);
            return io::Status::success();
        });
    }

    io::Status join_root(std::string_view img_path) override {
        return kept_.answer([&]() -> io::Status {
            ph::join(image_root_, ph::str_of(img_path));
            ph::raise_type_error("expected str, bytes or os.PathLike object");
        });
    }

private:
    py::object image_root_;
    py::object image_module_;
    ph::KeptError kept_;
};

io::Result<std::optional<annotation::PixelSize>> InterpreterHost::library_size(const std::string& path) {
    return kept_.answer([&]() -> io::Result<std::optional<annotation::PixelSize>> {
        if (!image_module_) image_module_ = py::module_::import("PIL.Image");
        try {
            py::object im = image_module_.attr("open")(ph::fs_decode(path));
            py::tuple size = im.attr("size");
            annotation::PixelSize wh{size[0].cast<std::int64_t>(), size[1].cast<std::int64_t>()};
            im.attr("close")();
            return std::optional<annotation::PixelSize>(wh);
        } catch (py::error_already_set& e) {
            // Any error of the Exception family means the image does not open.
            if (e.matches(PyExc_Exception)) return std::optional<annotation::PixelSize>();
            throw;
        }
    });
}

// ---------------------------------------------------------------------------
// One annotation file

py::list parse_single_xml(py::object label_path) {
    io::Result<annotation::VocXmlObjects> objects = io::Status::delegate("no path");
    if (ph::is_path(label_path)) {
        std::string path = ph::fs_path(label_path);
        py::gil_scoped_release release;
        objects = annotation::read_voc_xml(path);
    }
    if (objects.status().delegated()) objects = objects_by_interpreter(label_path);
    ph::check(objects.status(), label_path);

    std::optional<annotation::LabelIndex> labels = plain_labels();
    InterpreterHost host;
    io::Result<std::vector<annotation::BoxRow>> rows = annotation::box_rows(*objects, labels ? &*labels : nullptr, host);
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

py::object get_class_info(py::object label_list, py::object remove_first, py::object label_remap_dict) {
    if (label_remap_dict.is_none()) label_remap_dict = py::dict();
    if (!ph::exists(label_list)) return py::none();
    py::list names;
    py::str colon(":"), blank(" ");
    std::int64_t number = 0;
    for (py::handle line_h : ph::with_open_file(label_list, "r", "readlines")) {
        py::str line = py::reinterpret_borrow<py::str>(line_h);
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
        if (ph::contains(label_remap_dict.attr("keys")(), name)) continue;
        names.append(name);
    }
    if (ph::truth(remove_first)) return names[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return names;
}

// ---------------------------------------------------------------------------
// Image/XML list to COCO records

// Converts the list's lines to COCO records.
annotation::ListResult parse_list(py::object input_txt, py::object image_prefix) {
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

    annotation::ListConversion c(std::string(ph::utf8_or_raise(text)), options);
    ph::check(ph::run_parallel(c.tasks(), c.workers(), [&c](std::size_t t) { return c.read_task(t); }));
    InterpreterHost host(image_prefix);
    io::Status applied = c.apply(host);
    // The ids used stay used, however the conversion ends.
    globals.set("anno_id", py::int_(c.next_annotation_id()));
    host.rethrow_pending();
    // A line of the wrong field count is named by its place in the list.
    if (applied.kind == io::Kind::invalid && applied.line > 0) {
        ph::raise(PyExc_ValueError, ph::file_message(input_txt, py::str(applied.message), applied.line));
    }
    if (!applied.ok()) raise_conversion_failure(applied);
    return std::move(c.result());
}

py::object id_object(const annotation::ImageId& id) {
    if (!id.big) return py::int_(id.value);
    return ph::steal(PyLong_FromDouble(id.whole));
}

py::dict parse_xml(py::object input_txt, py::object image_prefix) {
    annotation::ListResult r = parse_list(input_txt, image_prefix);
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

void begin(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix) {
    globals.log("info", py::str("begin parse %s").attr("__mod__")(input_txt));
    globals.set("label_dict", get_class_info(label_txt, py::bool_(false), py::none()));
    globals.log("info", globals.get("label_dict"));

    annotation::ListResult r = parse_list(input_txt, image_prefix);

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
    io::Status written;
    {
        py::gil_scoped_release release;
        written = annotation::write_coco_json(out, r.count, r.images, r.annotations, categories);
    }
    ph::check(written, output_json);
}

void convert_vocimport(py::object input_path, py::object label_txt, py::object json_path, py::object image_prefix) {
    globals.get("begin")(input_path, label_txt, json_path, image_prefix);
}

// ---------------------------------------------------------------------------
// The command line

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

// ---------------------------------------------------------------------------
// The legacy readers and the copy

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
    py::float_ area(1.1);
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
        io::Result<image::Size> probed = io::Status::delegate();
        {
            std::string bytes = ph::fs_bytes(path);
            py::gil_scoped_release release;
            probed = image::probe_file(bytes);
        }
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
            py::dict image;
            image["file_name"] = file_name;
            image["id"] = image_id;
            image["width"] = width;
            image["height"] = height;
            images.append(image);
        }
        py::dict a;
        a["image_id"] = image_id;
        a["bbox"] = converted([&] { return bbox_transform(fields[py::slice(1, -1, 1)]); });
        a["category_id"] = converted([&] { return py::int_(py::float_(fields[py::int_(-1)])); });
        py::object id = globals.get("anno_id");
        a["id"] = id;
        a["area"] = area;
        a["iscrowd"] = 0;
        globals.set("anno_id", ph::add(id, py::int_(1)));
        annotations.append(a);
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

PYBIND11_MODULE(vocimport, m) {
    globals.bind(m);
    ph::set_attr(m, "anno_id", py::int_(0));
    ph::set_attr(m, "logger", ph::get_logger(kModuleName));

    m.def("get_class_info", &get_class_info, py::arg("label_list"), py::arg("remove_first") = true,
          py::arg("label_remap_dict") = py::none());
    m.def("_parse_single_xml", &parse_single_xml, py::arg("label_path"), py::pos_only());
    m.def("bbox_transform", &bbox_transform, py::arg("box"), py::pos_only());
    m.def("parse_xml", &parse_xml, py::arg("input_txt"), py::arg("image_prefix"));
    m.def("begin", &begin, py::arg("input_txt"), py::arg("label_txt"), py::arg("output_json"),
          py::arg("image_prefix"));
    m.def("_convert_vocimport", &convert_vocimport, py::arg("input_path"), py::arg("label_txt"),
          py::arg("json_path"), py::arg("image_prefix") = "");
    m.def("parse_args", &parse_args);
    m.def("main", &main_entry);
    m.def("get_label", &get_label, py::arg("class_name"));
    m.def("parse", &parse, py::arg("input_txt"));
    m.def("_cp", &copy_images, py::arg("images"), py::arg("old_prefix"), py::arg("new_prefix"));
}
