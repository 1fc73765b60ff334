// The conversion on the interpreter's objects (see conversion.cpp for when):
// JSON through the json module, documents through base_dict and base_object,
// XML text through the module's `unparse`, each file written as open()
// writes it. Only here can an image id be other than an integer, and so name
// a place outside the output directory.

#include <utility>
#include <vector>

#include "vexmora/plimso/utils/vocexport/vocexport.hpp"

namespace plimso::vocexport {

namespace {

// Makes the output directory as os.makedirs(exist_ok=True) does, its own
// error naming it; an empty name is the current directory.
void make_output_folder(py::handle output_anno_path) {
    py::object os = py::module_::import("os");
    if (ph::truth(os.attr("fspath")(output_anno_path))) os.attr("makedirs")(output_anno_path, py::arg("exist_ok") = true);
}

// The documents of data by image id, each with its objects.
py::dict image_documents(py::handle data) {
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
    return images;
}

}  // namespace

void convert_by_interpreter(py::object image_prefix, py::object json_path, py::object output_anno_path,
                            py::object output_anno_txt) {
    py::object data = py::module_::import("json").attr("loads")(ph::with_open_file(json_path, "r", "read"));
    make_output_folder(output_anno_path);
    files::FileHandle hold = hold_output_folder(ph::fs_path(output_anno_path));
    py::dict images = image_documents(data);
    // The names of all XML files first: an id that would place its file
    // outside the output directory is refused before any file is written.
    std::vector<std::pair<py::object, py::object>> xml_files;  // (document, XML path)
    for (auto item : images) {
        py::object doc = py::reinterpret_borrow<py::object>(item.second);
        if (!ph::truth(doc["annotation"]["object"])) continue;
        py::object xml_name = py::str("{}.xml").format(py::str(item.first).attr("zfill")(12));
        ph::check_data_name(xml_name, json_path, "image id", item.first);
        xml_files.emplace_back(doc, ph::join(output_anno_path, xml_name));
    }
    py::list lines;
    for (const auto& [doc, xml_path] : xml_files) {
        py::object image_path = ph::join(image_prefix, doc["annotation"]["filename"]);
        if (!ph::isfile(image_path)) ph::raise_assertion(py::str("image path {}is not exist").format(image_path));
        lines.append(py::str("{} {}").format(image_path, xml_path));
        py::object xml = globals.get("unparse")(doc, py::arg("full_document") = false, py::arg("pretty") = true);
        if (lines.size() == 1) remove_earlier_list(output_anno_txt);
        ph::write_text_atomic(xml_path, xml, /*sync_data=*/false);
    }
    ph::print("Write image sets");
    ph::write_text_atomic(output_anno_txt, py::str("\n").attr("join")(lines), /*sync_data=*/false);
    ph::print("OK");
}

}  // namespace plimso::vocexport
