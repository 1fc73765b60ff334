// VOC annotation files listed in an image/XML list to one COCO JSON file, the
// legacy list readers, the image copy and the converter's command line.
//
// The module keeps the process-wide state `anno_id` (annotation ids run on
// across conversions), `label_dict` (the last class list) and `logger`.
// A conversion reads every listed image header and XML file in parallel
// (reads only), then applies the results line by line in list order, so ids,
// log lines and errors come exactly as from one line after the other.

#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/voc/image_probe.hpp"
#include "core/voc/text_io.hpp"
#include "core/voc/voc_to_coco.hpp"
#include "core/voc/voc_xml.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace voc = plimso::core::voc;

namespace {

constexpr const char* kModule = "vexmora.plimso.utils.vocimport";

py::module_ this_module() { return py::module_::import(kModule); }

std::string_view utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, static_cast<std::size_t>(n));
}

py::str str_of(std::string_view s) { return py::str(s.data(), s.size()); }

// float(text) as the interpreter reads it; plain decimals natively.
double to_float(std::string_view text) {
    if (auto v = voc::parse_plain_float(text)) return *v;
    PyObject* f = PyFloat_FromString(str_of(text).ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

[[noreturn]] void raise_none_attribute(const char* attribute) {
    ph::raise_attribute_error(std::string("'NoneType' object has no attribute '") + attribute + "'");
}

[[noreturn]] void raise_float_of_none() {
    ph::raise_type_error("float() argument must be a string or a real number, not 'NoneType'");
}

[[noreturn]] void raise_parse_error(const std::string& message, int line, int column) {
    py::object error_type = py::module_::import("xml.etree.ElementTree").attr("ParseError");
    py::object error = error_type(message);
    error.attr("position") = py::make_tuple(line, column);
    error.attr("code") = py::none();
    PyErr_SetObject(error_type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The module's class list as the object test and index use it.
class Labels {
public:
    explicit Labels(py::module_ m) {
        if (!py::hasattr(m, "label_dict")) return;
        list_ = m.attr("label_dict");
        kind_ = general;
        if (!PyList_CheckExact(list_.ptr())) return;
        std::unordered_map<std::string, std::int64_t> first;
        Py_ssize_t n = PyList_GET_SIZE(list_.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(list_.ptr(), i);
            if (!PyUnicode_CheckExact(item)) return;
            Py_ssize_t len = 0;
            const char* p = PyUnicode_AsUTF8AndSize(item, &len);
            if (!p) {
                PyErr_Clear();
                return;
            }
            first.emplace(std::string(p, static_cast<std::size_t>(len)), i);
        }
        first_ = std::move(first);
        kind_ = plain;
    }

    // The first position of name in the list; nothing when it is not there.
    std::optional<std::int64_t> find(const std::optional<std::string>& name) {
        if (kind_ == missing) ph::raise(PyExc_NameError, "name 'label_dict' is not defined");
        if (kind_ == plain) {
            if (!name) return std::nullopt;
            auto it = first_.find(*name);
            if (it == first_.end()) return std::nullopt;
            return it->second;
        }
        py::object key = name ? py::object(str_of(*name)) : py::object(py::none());
        int in = PySequence_Contains(list_.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) return std::nullopt;
        return list_.attr("index")(key).cast<std::int64_t>();
    }

private:
    enum { missing, plain, general } kind_ = missing;
    py::object list_;
    std::unordered_map<std::string, std::int64_t> first_;
};

// A box row: class index and the four corners.
struct BoxRow {
    std::int64_t cls;
    double corner[4];
};

// The rows of the objects whose class the list knows, with the interpreter's
// errors for missing elements and texts, in the order they are met.
std::vector<BoxRow> rows_of(const std::vector<voc::VocXmlObject>& objects, Labels& labels) {
    std::vector<BoxRow> rows;
    for (const voc::VocXmlObject& o : objects) {
        if (!o.has_name) raise_none_attribute("text");
        auto cls = labels.find(o.name);
        if (!cls) continue;
        if (!o.has_difficult) raise_none_attribute("text");
        if (!o.difficult) raise_float_of_none();
        to_float(*o.difficult);
        BoxRow row{*cls, {0, 0, 0, 0}};
        for (int k = 0; k < 4; ++k) {
            if (!o.has_bndbox) raise_none_attribute("find");
            if (!o.has_corner[k]) raise_none_attribute("text");
            if (!o.corner[k]) raise_float_of_none();
            row.corner[k] = to_float(*o.corner[k]);
        }
        rows.push_back(row);
    }
    return rows;
}

std::optional<std::string> text_of(py::handle element) {
    py::object text = element.attr("text");
    if (text.is_none()) return std::nullopt;
    return std::string(utf8_of(text));
}

// The objects of an annotation file as the interpreter's ElementTree reads
// them; used where our reader leaves the document to that parser (entity
// declarations were refused before, so nothing is expanded).
std::vector<voc::VocXmlObject> objects_by_etree(py::handle path) {
    py::object root = py::module_::import("xml.etree.ElementTree").attr("parse")(path).attr("getroot")();
    std::vector<voc::VocXmlObject> objects;
    static const char* const corners[4] = {"xmin", "ymin", "xmax", "ymax"};
    for (py::handle obj : root.attr("findall")("object")) {
        voc::VocXmlObject o;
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

// Turns a native read into objects, or raises what the interpreter's reading
// of the same file raises.
std::vector<voc::VocXmlObject> objects_of(voc::VocXmlRead& read, const std::string& path) {
    switch (read.status) {
        case voc::VocXmlRead::ok: return std::move(read.objects);
        case voc::VocXmlRead::os_error: ph::raise_os_error(read.err, path);
        case voc::VocXmlRead::entity_declaration:
            raise_parse_error("entity declarations are not allowed: line " + std::to_string(read.line) +
                                  ", column " + std::to_string(read.column),
                              read.line, read.column);
        case voc::VocXmlRead::malformed: raise_parse_error(read.message, 1, 0);
        case voc::VocXmlRead::delegate: break;
    }
    return objects_by_etree(str_of(path));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

py::list parse_single_xml(py::object label_path) {
    std::vector<voc::VocXmlObject> objects;
    if (PyUnicode_CheckExact(label_path.ptr()) && !has_nul(utf8_of(label_path))) {
        std::string path(utf8_of(label_path));
        voc::VocXmlRead read;
        {
            py::gil_scoped_release release;
            read = voc::read_voc_xml(path);
        }
        objects = objects_of(read, path);
    } else {
        objects = objects_by_etree(label_path);
    }
    Labels labels(this_module());
    py::list out;
    for (const BoxRow& r : rows_of(objects, labels)) {
        py::list row;
        row.append(py::int_(r.cls));
        for (double v : r.corner) row.append(py::float_(v));
        out.append(row);
    }
    return out;
}

py::list bbox_transform(py::object box) {
    py::list out;
    for (py::handle v : box) {
        PyObject* f = PyNumber_Float(v.ptr());
        if (!f) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(f));
    }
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
    if (!ph::os_path("exists")(label_list).cast<bool>()) return py::none();
    py::list names;
    py::str colon(":"), blank(" ");
    for (py::handle line_h : ph::with_open_file(label_list, "r", "readlines")) {
        py::str line = py::reinterpret_borrow<py::str>(line_h);
        py::object name;
        if (PySequence_Contains(line.ptr(), colon.ptr()) == 1) {
            name = line.attr("strip")().attr("split")(colon)[py::int_(1)];
        } else if (PySequence_Contains(line.ptr(), blank.ptr()) != 1) {
            name = line.attr("strip")();
        } else {
            name = line.attr("strip")().attr("split")()[py::int_(1)];
        }
        py::object keys = label_remap_dict.attr("keys")();
        int excluded = PySequence_Contains(keys.ptr(), name.ptr());
        if (excluded < 0) throw py::error_already_set();
        if (excluded) continue;
        names.append(name);
    }
    int drop = PyObject_IsTrue(remove_first.ptr());
    if (drop < 0) throw py::error_already_set();
    if (drop) return names[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return names;
}

// The result of reading an image/XML list, before it becomes objects or JSON.
struct ListResult {
    std::vector<voc::CocoImage> images;
    std::vector<voc::CocoAnnotation> annotations;
    std::optional<std::string> old_prefix;
    std::int64_t count = 0;
};

// Writes the native annotation counter back to the module whenever other code
// may look at it (a log handler) and when the parse ends, however it ends.
class AnnoIdSync {
public:
    explicit AnnoIdSync(py::module_ m) : m_(m) { value = m.attr("anno_id").cast<std::int64_t>(); }
    ~AnnoIdSync() {
        PyObject *type, *value_, *trace;
        PyErr_Fetch(&type, &value_, &trace);
        if (PyObject* v = PyLong_FromLongLong(value)) {
            if (PyObject_SetAttrString(m_.ptr(), "anno_id", v) != 0) PyErr_Clear();
            Py_DECREF(v);
        } else {
            PyErr_Clear();
        }
        PyErr_Restore(type, value_, trace);
    }
    void sync() { m_.attr("anno_id") = value; }
    std::int64_t value;

private:
    py::module_ m_;
};

// Opens an image with the library and returns its size; nothing when the
// library refuses it (any error of the Exception family).
std::optional<std::pair<std::int64_t, std::int64_t>> library_size(py::handle image_module, const std::string& path) {
    try {
        py::object im = image_module.attr("open")(path);
        py::tuple size = im.attr("size");
        std::pair<std::int64_t, std::int64_t> wh{size[0].cast<std::int64_t>(), size[1].cast<std::int64_t>()};
        im.attr("close")();
        return wh;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return std::nullopt;
        throw;
    }
}

// The size of a probed image, or nothing when the library must decide: also
// above the library's pixel limit, where it warns or refuses.
std::optional<std::pair<std::int64_t, std::int64_t>> native_size(const voc::ImageProbe& p, py::handle max_pixels) {
    if (p.status != voc::ImageProbe::size_known) return std::nullopt;
    if (!max_pixels.is_none()) {
        double pixels = double(p.width) * double(p.height);
        if (pixels > max_pixels.cast<double>()) return std::nullopt;
    }
    return std::pair<std::int64_t, std::int64_t>{p.width, p.height};
}

voc::ImageId image_id_for(std::string_view stem, std::int64_t count) {
    std::optional<double> v = voc::parse_plain_float(stem);
    if (!v) {
        PyObject* f = PyFloat_FromString(str_of(stem).ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            v = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
    }
    if (!v || !std::isfinite(*v)) {
        voc::ImageId id;
        id.value = count;
        return id;
    }
    return voc::image_id_of(*v);
}

unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    return n < 8 ? n : 8;
}

ListResult parse_list(py::module_ m, py::object input_txt, py::object image_prefix) {
    py::object text = ph::with_open_file(input_txt, "r", "read");
    std::vector<voc::ListLine> lines = voc::split_image_xml_list(utf8_of(text));

    // The image root as text; when it is no path at all, joining it with the
    // first line raises the interpreter's error at that point.
    std::optional<std::string> prefix;
    if (PyUnicode_CheckExact(image_prefix.ptr())) {
        prefix = std::string(utf8_of(image_prefix));
    } else {
        try {
            py::object p = py::module_::import("os").attr("fspath")(image_prefix);
            if (PyUnicode_Check(p.ptr())) prefix = std::string(utf8_of(p));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    const std::size_t n = lines.size();
    std::vector<std::string> image_paths(n), xml_paths(n);
    std::vector<char> wanted(n, 0);
    if (prefix) {
        for (std::size_t i = 0; i < n && lines[i].fields == 2; ++i) {
            image_paths[i] = voc::path_join(*prefix, lines[i].img_path);
            xml_paths[i] = voc::path_join(*prefix, lines[i].xml_path);
            wanted[i] = 1;
        }
    }
    std::vector<voc::LineReads> reads;
    {
        py::gil_scoped_release release;
        reads = voc::read_list_files(image_paths, xml_paths, wanted, worker_count());
    }

    ListResult result;
    AnnoIdSync anno(m);
    Labels labels(m);
    py::object image_module = py::module_::import("PIL.Image");
    py::object max_pixels = image_module.attr("MAX_IMAGE_PIXELS");
    std::unordered_set<std::string_view> mark;
    for (std::size_t i = 0; i < n; ++i) {
        const voc::ListLine& line = lines[i];
        if (line.fields > 2) ph::raise_value_error("too many values to unpack (expected 2)");
        if (line.fields < 2) ph::raise_value_error("not enough values to unpack (expected 2, got 1)");
        std::size_t slash = line.img_path.rfind('/');
        std::string_view file_name =
            slash == std::string_view::npos ? line.img_path : line.img_path.substr(slash + 1);
        if (!result.old_prefix || result.old_prefix->empty()) {
            result.old_prefix = std::string(slash == std::string_view::npos ? std::string_view()
                                                                            : line.img_path.substr(0, slash));
        }
        if (!prefix) {
            // Joining raises here: the root is neither text nor a text path.
            ph::join(image_prefix, str_of(line.img_path));
            ph::raise_type_error("expected str, bytes or os.PathLike object");
        }
        const std::string& image_path = image_paths[i];
        voc::LineReads& read = reads[i];

        auto size = native_size(read.image, max_pixels);
        if (!size && read.image.status != voc::ImageProbe::open_failed) size = library_size(image_module, image_path);
        if (!size) {
            anno.sync();
            m.attr("logger").attr("info")(py::str("open image:{} fail, skip...").format(str_of(image_path)));
            continue;
        }

        std::size_t dot = file_name.find('.');
        voc::ImageId id = image_id_for(file_name.substr(0, dot), result.count);
        result.count += 1;
        if (mark.insert(file_name).second) {
            result.images.push_back(voc::CocoImage{std::string(line.img_path), id, size->first, size->second});
        }

        if (has_nul(xml_paths[i])) ph::raise_value_error("embedded null byte");
        std::vector<voc::VocXmlObject> objects = objects_of(read.xml, xml_paths[i]);
        for (const BoxRow& row : rows_of(objects, labels)) {
            voc::CocoAnnotation a;
            a.image_id = id;
            a.bbox[0] = row.corner[0];
            a.bbox[1] = row.corner[1];
            a.bbox[2] = row.corner[2] - row.corner[0];
            a.bbox[3] = row.corner[3] - row.corner[1];
            a.category_id = row.cls;
            a.id = anno.value;
            anno.value += 1;
            result.annotations.push_back(a);
        }
    }
    return result;
}

py::object id_object(const voc::ImageId& id) {
    if (!id.big) return py::int_(id.value);
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(id.whole));
}

py::dict parse_xml(py::object input_txt, py::object image_prefix) {
    ListResult r = parse_list(this_module(), input_txt, image_prefix);
    py::list images, annotations;
    for (const voc::CocoImage& im : r.images) {
        py::dict d;
        d["file_name"] = str_of(im.file_name);
        d["id"] = id_object(im.id);
        d["width"] = im.width;
        d["height"] = im.height;
        images.append(d);
    }
    py::float_ area(1.1);
    for (const voc::CocoAnnotation& a : r.annotations) {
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
    out["old_prefix"] = r.old_prefix ? py::object(str_of(*r.old_prefix)) : py::object(py::none());
    out["count"] = r.count;
    return out;
}

// A path argument as bytes for the system calls (text or os.PathLike).
std::string fs_path(py::handle path) {
    py::object p = py::module_::import("os").attr("fspath")(path);
    if (PyBytes_Check(p.ptr())) return std::string(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr()));
    std::string_view s = utf8_of(p);
    if (has_nul(s)) ph::raise_value_error("embedded null byte");
    return std::string(s);
}

void begin(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix) {
    py::module_ m = this_module();
    py::object logger = m.attr("logger");
    logger.attr("info")(py::str("begin parse %s").attr("__mod__")(input_txt));
    m.attr("label_dict") = get_class_info(label_txt, py::bool_(false), py::none());
    logger.attr("info")(m.attr("label_dict"));

    ListResult r = parse_list(m, input_txt, image_prefix);

    std::vector<voc::CocoCategory> categories;
    std::int64_t position = 0;
    for (py::handle name : m.attr("label_dict")) {
        if (position > 0) {
            if (!PyUnicode_Check(name.ptr())) ph::raise_type_error("class names must be text");
            categories.push_back(voc::CocoCategory{position, std::string(utf8_of(name))});
        }
        ++position;
    }
    m.attr("logger").attr("info")("begin dump");

    py::object path = py::module_::import("os").attr("path");
    py::object directory = path.attr("dirname")(output_json);
    if (py::bool_(directory) && !path.attr("exists")(directory).cast<bool>()) {
        py::module_::import("os").attr("makedirs")(directory);
    }
    std::string out = fs_path(output_json);
    int err;
    {
        py::gil_scoped_release release;
        err = voc::write_coco_json(out, r.count, r.images, r.annotations, categories);
    }
    if (err) ph::raise_os_error(err, out);
}

void convert_vocimport(py::object input_path, py::object label_txt, py::object json_path, py::object image_prefix) {
    this_module().attr("begin")(input_path, label_txt, json_path, image_prefix);
}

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
    py::module_ m = this_module();
    py::object args = m.attr("parse_args")();
    m.attr("begin")(args.attr("input_txt"), args.attr("label_txt"), args.attr("json_name"), args.attr("image_prefix"));
}

py::dict get_label(py::object class_name) {
    py::dict labels;
    py::str nl("\n"), blank(" ");
    for (py::handle line : ph::with_open_file(class_name, "r", "readlines")) {
        py::list fields = line.attr("strip")(nl).attr("split")(blank);
        py::object value = fields[py::int_(0)];
        labels[fields[py::int_(1)]] = value;
    }
    return labels;
}

py::tuple parse(py::object input_txt) {
    py::module_ m = this_module();
    py::list lines = ph::with_open_file(input_txt, "r", "readlines");
    py::list images, annotations;
    py::set seen;
    py::object image_module = py::module_::import("PIL.Image");
    py::str nl("\n"), blank(" "), slash("/"), dot(".");
    py::float_ area(1.1);
    for (py::handle line : lines) {
        py::list fields = line.attr("strip")(nl).attr("split")(blank);
        py::object path = fields[py::int_(0)];
        py::object file_name = path.attr("split")(slash)[py::int_(-1)];
        py::object stem = file_name.attr("split")(dot)[py::int_(0)];
        py::object image_id = py::int_(py::float_(stem));

        std::optional<std::pair<std::int64_t, std::int64_t>> size;
        if (PyUnicode_CheckExact(path.ptr())) {
            std::string p(utf8_of(path));
            voc::ImageProbe probe;
            {
                py::gil_scoped_release release;
                probe = voc::probe_image(p);
            }
            size = native_size(probe, image_module.attr("MAX_IMAGE_PIXELS"));
        }
        py::object width, height;
        if (size) {
            width = py::int_(size->first);
            height = py::int_(size->second);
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
        a["bbox"] = bbox_transform(fields[py::slice(1, -1, 1)]);
        a["category_id"] = py::int_(py::float_(fields[py::int_(-1)]));
        py::object id = m.attr("anno_id");
        a["id"] = id;
        a["area"] = area;
        a["iscrowd"] = 0;
        m.attr("anno_id") = id + py::int_(1);
        annotations.append(a);
    }
    return py::make_tuple(images, annotations);
}

void copy_images(py::object images, py::object old_prefix, py::object new_prefix) {
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object copyfile = py::module_::import("shutil").attr("copyfile");
    for (py::handle image : images) {
        py::object name = image["file_name"];
        copyfile(join(old_prefix, name), join(new_prefix, name));
    }
}

}  // namespace

PYBIND11_MODULE(vocimport, m) {
    m.attr("anno_id") = 0;
    m.attr("logger") = ph::get_logger(kModule);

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
