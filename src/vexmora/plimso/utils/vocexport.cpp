// COCO detection file to VOC-layout XML files and an image/XML list.
//
// The core (core/annotation) reads the COCO text and writes the XML files and
// the list; the conversion runs on the interpreter's objects only for the
// reasons listed at convert_vocexport. Every file is written to a temporary
// file beside its target and renamed into place, so a failure leaves the
// earlier file.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/annotation/coco_to_voc.hpp"
#include "core/files/files.hpp"
#include "core/text/utf8.hpp"
#include "pyhelp/pyhelp.hpp"

namespace core = plimso::core;
namespace files = plimso::core::files;

namespace annotation = plimso::core::annotation;

namespace {

// BBOX_OFFSET, unparse, base_dict and base_object are read from the module
// when used, so that callers can replace them.
ph::ModuleGlobals globals;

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
    auto [x1, y1, w, h] = ph::unpack<4>(bbox);
    py::object x2 = ph::add(x1, w);
    py::object y2 = ph::add(y1, h);
    py::object width = size_info["width"];
    py::object height = size_info["height"];
    py::int_ zero(0), one(1);
    py::object xmin = ph::less(x1, zero) ? py::object(zero) : x1;
    py::object ymin = ph::less(y1, zero) ? py::object(zero) : y1;
    py::object w1 = ph::subtract(width, one);
    py::object xmax = ph::less(w1, x2) ? w1 : x2;
    py::object h1 = ph::subtract(height, one);
    py::object ymax = ph::less(h1, y2) ? h1 : y2;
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

// ---------------------------------------------------------------------------
// What the interpreter decides

// The paths of the core's conversion, as bytes.
struct CorePaths {
    std::string image_prefix;
    std::string out_dir;
};

// The paths for the core's conversion where it applies: the module's
// settings are the ones its writer stands for and the arguments are paths it
// takes; nothing otherwise.
std::optional<CorePaths> core_paths(py::handle image_prefix, py::handle json_path, py::handle output_anno_path) {
    py::object offset = globals.get("BBOX_OFFSET");
    bool plain_settings = PyLong_CheckExact(offset.ptr()) && !ph::truth(offset) &&
                          globals.holds("unparse", py::module_::import("xmltodict").attr("unparse")) &&
                          ph::locale_is_utf8();
    if (!plain_settings) return std::nullopt;
    std::optional<std::string> prefix = ph::text_path_bytes(image_prefix);
    std::optional<std::string> out_dir = ph::text_path_bytes(output_anno_path);
    if (!prefix || !out_dir || out_dir->find('\0') != std::string::npos) return std::nullopt;
    // An open descriptor or another object that open() takes is the interpreter's to read.
    if (!ph::is_path(json_path)) return std::nullopt;
    return CorePaths{std::move(*prefix), std::move(*out_dir)};
}

// Writes the image/XML list: the core's lines as they are where they are
// UTF-8, else through the interpreter's text layer, which refuses what the
// locale cannot encode (a path's surrogate escapes) as writing the list with
// open() does.
void write_list(py::handle output_anno_txt, const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    if (core::text::check_utf8(text) != core::text::TextKind::invalid &&
        (PyUnicode_Check(output_anno_txt.ptr()) || PyBytes_Check(output_anno_txt.ptr()))) {
        const std::string path = ph::fs_path(output_anno_txt);
        ph::check(ph::without_gil([&] { return annotation::write_generated_file(path, text); }), output_anno_txt);
        return;
    }
    py::list parts;
    for (const std::string& line : lines) parts.append(ph::fs_decode(line));
    ph::write_text_atomic(output_anno_txt, py::str("\n").attr("join")(parts), /*sync_data=*/false);
}

// The conversion on the interpreter's objects (see convert_vocexport): JSON
// through the json module, documents through base_dict and base_object, XML
// text through the module's `unparse`, each file written as open() writes it.
// Only here can an image id be other than an integer, and so name a place
// outside the output directory.
void convert_by_interpreter(py::object image_prefix, py::object json_path, py::object output_anno_path,
                            py::object output_anno_txt) {
    py::object data = py::module_::import("json").attr("loads")(ph::with_open_file(json_path, "r", "read"));
    try {
        py::module_::import("os").attr("makedirs")(output_anno_path, py::arg("exist_ok") = true);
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
    py::object make_doc = globals.get("base_dict");
    for (py::handle im : data["images"]) {
        py::object doc = make_doc(im["file_name"], im["width"], im["height"], 3);
        images[im["id"]] = doc;
    }
    py::object make_object = globals.get("base_object");
    for (py::handle an : data["annotations"]) {
        py::object doc = images[an["image_id"]];
        py::object name = categories[an["category_id"]];
        py::object body = doc["annotation"];
        py::object obj = make_object(body["size"], name, an["bbox"]);
        body["object"].attr("append")(obj);
    }
    // The names of all XML files first: an id that would place its file
    // outside the output directory is refused before any file is written.
    std::vector<std::pair<py::object, py::object>> files;  // (document, XML path)
    for (auto item : images) {
        py::object doc = py::reinterpret_borrow<py::object>(item.second);
        if (!ph::truth(doc["annotation"]["object"])) continue;
        py::object xml_name = py::str("{}.xml").format(py::str(item.first).attr("zfill")(12));
        ph::check_data_name(xml_name, json_path, "image id", item.first);
        files.emplace_back(doc, ph::join(output_anno_path, xml_name));
    }
    py::list lines;
    for (const auto& [doc, xml_path] : files) {
        py::object image_path = ph::join(image_prefix, doc["annotation"]["filename"]);
        if (!ph::isfile(image_path)) ph::raise_assertion(py::str("image path {}is not exist").format(image_path));
        lines.append(py::str("{} {}").format(image_path, xml_path));
        py::object xml = globals.get("unparse")(doc, py::arg("full_document") = false, py::arg("pretty") = true);
        ph::write_text_atomic(xml_path, xml, /*sync_data=*/false);
    }
    ph::print("Write image sets");
    ph::write_text_atomic(output_anno_txt, py::str("\n").attr("join")(lines), /*sync_data=*/false);
    ph::print("OK");
}

// The conversion by the core: delegate, before anything is written, where
// the COCO text is not of the plain shape the core reads; a failure to read
// the COCO file as the core's status; every later failure raised here.
core::Status convert_by_core(const CorePaths& paths, py::handle json_path, py::handle output_anno_txt) {
    const std::string path = ph::fs_path(json_path);
    core::Result<std::vector<annotation::VocDoc>> docs =
        ph::without_gil([&] { return annotation::read_coco_file(path); });
    if (!docs.ok()) return docs.status();

    ph::without_gil([&] { files::make_dirs(paths.out_dir); });
    annotation::VocFilesWrite files(*docs, paths.image_prefix, paths.out_dir);
    using Files = annotation::VocFilesWrite;
    const std::size_t n = files.size();
    ph::check(ph::run_parallel(Files::tasks(n), files.workers(), [&](std::size_t t) {
        Files::run_task(t, n, [&](std::size_t i) { files.check(i); });
    }));
    // Interrupted here, the files destructor removes the new files made so far.
    const std::size_t created = files.plan();
    ph::check(ph::run_parallel(Files::tasks(created), files.workers(), [&](std::size_t t) {
        Files::run_task(t, created, [&](std::size_t k) { files.create(k); });
    }));
    core::Result<std::vector<std::string>> lines = ph::without_gil([&] { return files.commit(); });
    if (lines.status().kind == core::Kind::invalid) {
        ph::raise_assertion(py::str("image path {}is not exist").format(ph::fs_decode(lines.status().path)));
    }
    ph::check(lines.status());

    ph::print("Write image sets");
    write_list(output_anno_txt, *lines);
    ph::print("OK");
    return core::Status::success();
}

// The conversion runs on the interpreter's objects (convert_by_interpreter)
// instead of the core for one of these reasons, each of which has its exact
// result or error only there:
// - `unparse` is not the one the core's XML writer stands for (callers replace it);
// - BBOX_OFFSET is not the integer 0 (the offset's own arithmetic);
// - text files are not UTF-8 in this locale (the core writes UTF-8);
// - the image root or the output directory is no text path (joining raises),
//   or the directory's name has a NUL byte (os.makedirs raises);
// - the COCO text is not of the plain shape the core reads: special float
//   literals, integers beyond 64 bits, other value types, missing keys or
//   records (their KeyError, TypeError or ValueError), a byte-order mark,
//   bytes that are not UTF-8 (the reader's UnicodeDecodeError);
// - the COCO file is no regular file (a FIFO or device, which the
//   interpreter's open waits on in a way that Ctrl-C ends) or no path.
void convert_vocexport(py::object image_prefix, py::object json_path, py::object output_anno_path,
                       py::object output_anno_txt) {
    std::optional<CorePaths> paths = core_paths(image_prefix, json_path, output_anno_path);
    ph::check(ph::core_or_interpreter(
                  paths.has_value(), [&] { return convert_by_core(*paths, json_path, output_anno_txt); },
                  [&] { convert_by_interpreter(image_prefix, json_path, output_anno_path, output_anno_txt); }),
              json_path);
}

}  // namespace

PYBIND11_MODULE(vocexport, m) {
    globals.bind(m);
    ph::set_attr(m, "BBOX_OFFSET", py::int_(0));
    // Our own writer stands for this one; a replaced `unparse` is called instead.
    ph::set_attr(m, "unparse", py::module_::import("xmltodict").attr("unparse"));

    m.def("base_dict", &base_dict, py::arg("filename"), py::arg("width"), py::arg("height"),
          py::arg("depth") = 3);
    m.def("base_object", &base_object, py::arg("size_info"), py::arg("name"), py::arg("bbox"));
    m.def("_convert_vocexport", &convert_vocexport, py::arg("image_prefix"), py::arg("json_path"),
          py::arg("output_anno_path"), py::arg("output_anno_txt"));
}
