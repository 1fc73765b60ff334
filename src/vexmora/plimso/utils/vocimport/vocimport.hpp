#pragma once

// What the sources of the vocimport module share: the module's attributes,
// read when they are used, and the entry points that the module definition
// (vocimport.cpp) binds, each defined in the file of its concern.

#include <cstdint>

#include "pyhelp/pyhelp.hpp"

namespace plimso::vocimport {

// anno_id, label_dict, logger, begin and parse_args are read from the module
// when used, so that callers and tests can replace them.
inline ph::ModuleGlobals globals;

// annotation_file.cpp: the class list and the rows of one annotation file.
py::object get_class_info(py::object label_list, py::object remove_first, py::object label_remap_dict);
py::list parse_single_xml(py::object label_path);
py::list bbox_transform(py::object box);

// coco.cpp: an image/XML list to COCO records and the COCO document.
py::dict parse_xml(py::object input_txt, py::object image_prefix);
void begin(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix);
void convert_vocimport(py::object input_path, py::object label_txt, py::object json_path, py::object image_prefix);

// The listed images of a conversion that did not open and were left out.
struct LeftOut {
    std::int64_t listed = 0;        // the images listed
    std::int64_t count = 0;         // those left out
    py::object first = py::none();  // the first one left out, its joined path
};

// begin's conversion. Run by the command line (left_out not null), it also
// refuses a list of which no image opens, with a ValueError before anything
// is written, and reports the images left out in *left_out.
void convert(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix,
             LeftOut* left_out);

// command_line.cpp: the converter's command line. main_entry returns the
// note for the user about images left out, or None.
py::object parse_args();
py::object main_entry();

// legacy.cpp: the legacy readers and the image copy.
py::dict get_label(py::object class_name);
py::tuple parse(py::object input_txt);
void copy_images(py::object images, py::object old_prefix, py::object new_prefix);

}  // namespace plimso::vocimport
