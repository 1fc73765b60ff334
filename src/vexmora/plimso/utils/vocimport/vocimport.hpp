#pragma once

// What the sources of the vocimport module share: the module's attributes,
// read when they are used; the functions that add each part to the module
// (vocimport.cpp calls them); and what one part asks of another.

#include <cstdint>

#include "pyhelp/pyhelp.hpp"

namespace plimso::vocimport {

// anno_id, label_dict, logger, begin and parse_args are read from the module
// when used, so that callers and tests can replace them.
inline ph::ModuleGlobals globals;

// Add, in this order: the class list and the rows of one annotation file
// (annotation_file.cpp), the list conversion and the COCO document
// (coco.cpp), the converter's command line (command_line.cpp), and the
// legacy readers and the image copy (legacy.cpp).
void register_annotation_file(py::module_& m);
void register_coco(py::module_& m);
void register_command_line(py::module_& m);
void register_legacy(py::module_& m);

// get_class_info (annotation_file.cpp): the class names of a class list.
py::object get_class_info(py::object label_list, py::object remove_first, py::object label_remap_dict);

// bbox_transform (annotation_file.cpp): a box's corners as a COCO box.
py::list bbox_transform(py::object box);

// The COCO records as dicts, for parse_xml and the legacy reader: the keys
// the document gives them (core/annotation/coco_writer.hpp), and the fixed
// area and iscrowd, made once and shared by every record.
class CocoRecords {
public:
    CocoRecords();
    py::dict image(py::handle file_name, py::handle id, py::handle width, py::handle height) const;
    // segmentation: whether the record has the key segmentation (None), as
    // parse_xml's records have and the legacy reader's have not.
    py::dict annotation(py::handle image_id, py::handle bbox, py::handle category_id, py::handle id,
                        bool segmentation) const;

private:
    py::str file_name_, id_, width_, height_, image_id_, bbox_, category_id_, area_, iscrowd_, segmentation_;
    py::float_ area_value_;
    py::int_ iscrowd_value_;
};

// A run of begin's conversion by the console script, which refuses what the
// library accepts but a user would not want converted, with a ValueError
// before anything is written: a list of zero bytes, and one of which no
// image opens. An annotation file's missing or empty element is a ValueError
// there too (the library raises the interpreter's AttributeError or
// TypeError). The run learns which listed images were left out.
struct ConsoleRun {
    std::int64_t listed = 0;                 // the images listed
    std::int64_t left_out = 0;               // those that did not open
    py::object first_left_out = py::none();  // the first of them, its joined path
};

// begin's conversion; console: the console script's run, or null.
void convert(py::object input_txt, py::object label_txt, py::object output_json, py::object image_prefix,
             ConsoleRun* console);

}  // namespace plimso::vocimport
