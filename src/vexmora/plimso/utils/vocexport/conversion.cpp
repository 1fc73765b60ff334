// The conversion of the vocexport module, _convert_vocexport: the core
// (core/annotation) reads the COCO text and writes the XML files and the
// list; the interpreter's objects do the work (interpreter.cpp) only for the
// reasons listed at convert_vocexport. The conversion holds its output folder
// from before the first file it writes until its list is written. Every file
// is written to a temporary file beside its target and renamed into place,
// so a failure leaves the earlier file; the earlier list goes before the
// first XML file is rewritten, and the new one comes last.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/annotation/coco_to_voc.hpp"
#include "core/text/utf8.hpp"
#include "vexmora/plimso/utils/vocexport/vocexport.hpp"

namespace plimso::vocexport {

namespace annotation = core::annotation;

files::FileHandle hold_output_folder(const std::string& dir) {
    core::Result<files::FileHandle> hold = ph::without_gil([&] { return files::hold_directory(dir); });
    if (hold.status().kind() == core::Kind::os_error && hold.status().err() == EWOULDBLOCK) {
        ph::raise(PyExc_ValueError,
                  py::str("output folder '{}' is in use by another export; wait for it or choose another output "
                          "folder")
                      .format(ph::fs_decode(dir.empty() ? "." : dir)));
    }
    ph::check(hold.status());
    return std::move(*hold);
}

std::string list_file(py::handle output_anno_txt) {
    return ph::is_path(output_anno_txt) ? ph::fs_path(output_anno_txt) : std::string();
}

void remove_earlier_list(py::handle output_anno_txt) {
    const std::string path = list_file(output_anno_txt);
    if (!path.empty()) ph::check(ph::without_gil([&] { return files::remove_regular_file(path); }), output_anno_txt);
}

namespace {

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

// The conversion by the core: delegate, before anything is written, where
// the COCO text is not of the plain shape the core reads; a failure to read
// the COCO file as the core's status; every later failure raised here.
core::Status convert_by_core(const CorePaths& paths, py::handle json_path, py::handle output_anno_txt) {
    const std::string path = ph::fs_path(json_path);
    core::Result<std::vector<annotation::VocDoc>> docs =
        ph::without_gil([&] { return annotation::read_coco_file(path); });
    if (!docs.ok()) return docs.status();

    ph::check(ph::without_gil([&] { return files::make_dirs(paths.out_dir); }));
    files::FileHandle hold = hold_output_folder(paths.out_dir);
    annotation::VocFilesWrite files(*docs, paths.image_prefix, paths.out_dir, list_file(output_anno_txt));
    ph::KeptError kept;
    ph::Waiter waiter(kept);
    core::Result<std::vector<std::string>> lines = files.run(waiter);
    kept.rethrow();
    if (lines.status().kind() == core::Kind::invalid) {
        ph::raise_assertion(py::str("image path {}is not exist").format(ph::fs_decode(lines.status().path())));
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

void register_conversion(py::module_& m) {
    m.def("_convert_vocexport", &convert_vocexport, py::arg("image_prefix"), py::arg("json_path"),
          py::arg("output_anno_path"), py::arg("output_anno_txt"));
}

}  // namespace plimso::vocexport
