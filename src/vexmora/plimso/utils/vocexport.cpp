// COCO detection file to VOC-layout XML files and an image/XML list.
//
// The usual input (plain COCO text, string paths, the module's own writer and
// offset in place) runs natively: simdjson reads it, the XML text is written
// by our own writer. Everything else (special float literals, huge integers,
// odd value types, bad records, a replaced `unparse`) takes the general path
// on the interpreter's objects, which gives the exact result or error.

#include <array>
#include <cstring>

#include "core/voc/coco_to_voc.hpp"
#include "core/voc/text_io.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace voc = plimso::core::voc;

namespace {

py::module_ this_module() { return py::module_::import("vexmora.plimso.utils.vocexport"); }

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

// `a, b, c, d = seq` with the interpreter's errors.
std::array<py::object, 4> unpack4(py::handle seq) {
    PyObject* it = PyObject_GetIter(seq.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            ph::raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(seq.ptr())->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::array<py::object, 4> out;
    for (int k = 0; k < 4; ++k) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            ph::raise_value_error("not enough values to unpack (expected 4, got " + std::to_string(k) + ")");
        }
        out[k] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        ph::raise_value_error("too many values to unpack (expected 4)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

bool rich_less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object number_add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object number_sub(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::dict base_object(py::object size_info, py::object name, py::object bbox) {
    auto [x1, y1, w, h] = unpack4(bbox);
    py::object x2 = number_add(x1, w);
    py::object y2 = number_add(y1, h);
    py::object width = size_info["width"];
    py::object height = size_info["height"];
    py::int_ zero(0), one(1);
    py::object xmin = rich_less(x1, zero) ? py::object(zero) : x1;
    py::object ymin = rich_less(y1, zero) ? py::object(zero) : y1;
    py::object w1 = number_sub(width, one);
    py::object xmax = rich_less(w1, x2) ? w1 : x2;
    py::object h1 = number_sub(height, one);
    py::object ymax = rich_less(h1, y2) ? h1 : y2;
    py::object offset = this_module().attr("BBOX_OFFSET");
    py::dict box;
    box["xmin"] = number_add(xmin, offset);
    box["ymin"] = number_add(ymin, offset);
    box["xmax"] = number_add(xmax, offset);
    box["ymax"] = number_add(ymax, offset);
    py::dict obj;
    obj["name"] = name;
    obj["pose"] = "Unspecified";
    obj["truncated"] = "0";
    obj["difficult"] = "0";
    obj["bndbox"] = box;
    return obj;
}

// The conversion on the interpreter's objects, for input outside the native
// path: JSON through the json module, documents through base_dict and
// base_object, XML text through the module's `unparse`.
void convert_general(py::module_ m, py::object image_prefix, py::object text, py::object output_anno_path,
                     py::object output_anno_txt) {
    py::object data = py::module_::import("json").attr("loads")(text);
    py::object os = py::module_::import("os");
    try {
        os.attr("makedirs")(output_anno_path, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        // A failed creation shows when the first file is written into it.
        if (!e.matches(PyExc_OSError)) throw;
    }
    py::dict categories;
    for (py::handle c : data["categories"]) {
        py::object name = c["name"];
        categories[c["id"]] = name;
    }
    py::dict images;
    py::object make_doc = m.attr("base_dict");
    for (py::handle im : data["images"]) {
        py::object doc = make_doc(im["file_name"], im["width"], im["height"], 3);
        images[im["id"]] = doc;
    }
    py::object make_object = m.attr("base_object");
    for (py::handle an : data["annotations"]) {
        py::object doc = images[an["image_id"]];
        py::object name = categories[an["category_id"]];
        py::object body = doc["annotation"];
        py::object obj = make_object(body["size"], name, an["bbox"]);
        body["object"].attr("append")(obj);
    }
    py::list lines;
    py::object path = os.attr("path");
    for (auto item : images) {
        py::object body = py::reinterpret_borrow<py::object>(item.second)["annotation"];
        if (!py::bool_(body["object"])) continue;
        py::object xml_name = py::str("{}.xml").format(py::str(item.first).attr("zfill")(12));
        py::object xml_path = path.attr("join")(output_anno_path, xml_name);
        py::object image_path = path.attr("join")(image_prefix, body["filename"]);
        if (!py::bool_(path.attr("isfile")(image_path))) {
            ph::raise_assertion(py::str("image path {}is not exist").format(image_path).cast<std::string>());
        }
        lines.append(py::str("{} {}").format(image_path, xml_path));
        py::object xml = m.attr("unparse")(item.second, py::arg("full_document") = false,
                                           py::arg("pretty") = true);
        ph::with_open_file(xml_path, "w", "write", xml);
    }
    ph::print("Write image sets");
    ph::with_open_file(output_anno_txt, "w", "write", py::str("\n").attr("join")(lines));
    ph::print("OK");
}

bool plain_path(py::handle p) {
    if (!PyUnicode_CheckExact(p.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::memchr(s, '\0', static_cast<size_t>(n)) == nullptr;
}

// True when text files are read and written as UTF-8, as our writer does.
bool utf8_locale() {
    py::object enc = py::module_::import("locale").attr("getpreferredencoding")(false);
    py::object name = py::module_::import("codecs").attr("lookup")(enc).attr("name");
    return name.cast<std::string>() == "utf-8";
}

void convert_vocexport(py::object image_prefix, py::object json_path, py::object output_anno_path,
                       py::object output_anno_txt) {
    py::module_ m = this_module();
    py::object text = ph::with_open_file(json_path, "r", "read");

    py::object offset = m.attr("BBOX_OFFSET");
    bool native = plain_path(image_prefix) && plain_path(output_anno_path) && plain_path(output_anno_txt) &&
                  PyLong_CheckExact(offset.ptr()) && PyObject_IsTrue(offset.ptr()) == 0 &&
                  m.attr("unparse").is(py::module_::import("xmltodict").attr("unparse")) &&
                  PyUnicode_Check(text.ptr()) &&
                  utf8_locale();
    std::optional<std::vector<voc::VocDoc>> docs;
    if (native) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        py::gil_scoped_release release;
        docs = voc::read_coco_docs(std::string_view(s, static_cast<size_t>(n)));
    }
    if (!docs) {
        convert_general(m, image_prefix, text, output_anno_path, output_anno_txt);
        return;
    }

    std::string prefix = image_prefix.cast<std::string>();
    std::string out_dir = output_anno_path.cast<std::string>();
    std::string list_path = output_anno_txt.cast<std::string>();
    voc::VocWriteResult written;
    {
        py::gil_scoped_release release;
        voc::make_dirs(out_dir);
        written = voc::write_voc_files(*docs, prefix, out_dir);
    }
    if (written.kind == voc::VocWriteResult::missing_image) {
        ph::raise_assertion("image path " + written.path + "is not exist");
    }
    if (written.kind == voc::VocWriteResult::os_error) ph::raise_os_error(written.err, written.path);

    ph::print("Write image sets");
    std::string list;
    for (std::size_t i = 0; i < written.lines.size(); ++i) {
        if (i) list += '\n';
        list += written.lines[i];
    }
    int err;
    {
        py::gil_scoped_release release;
        err = voc::write_file(list_path, list);
    }
    if (err) ph::raise_os_error(err, list_path);
    ph::print("OK");
}

}  // namespace

PYBIND11_MODULE(vocexport, m) {
    m.attr("BBOX_OFFSET") = 0;
    // Our own writer stands for this one; a replaced `unparse` is called instead.
    m.attr("unparse") = py::module_::import("xmltodict").attr("unparse");

    m.def("base_dict", &base_dict, py::arg("filename"), py::arg("width"), py::arg("height"),
          py::arg("depth") = 3);
    m.def("base_object", &base_object, py::arg("size_info"), py::arg("name"), py::arg("bbox"));
    m.def("_convert_vocexport", &convert_vocexport, py::arg("image_prefix"), py::arg("json_path"),
          py::arg("output_anno_path"), py::arg("output_anno_txt"));
}
