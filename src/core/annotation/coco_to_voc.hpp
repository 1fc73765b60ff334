#pragma once

// COCO detection file to VOC-layout XML files: reading the COCO text into
// one document per image, the box clamp, the XML text of a document and the
// writing of the XML files with their image/XML list lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/status.hpp"

namespace plimso::core::annotation {

// A JSON number as the interpreter keeps it: an integer stays an integer,
// anything else is a double.
struct Number {
    bool is_int = true;
    std::int64_t i = 0;
    double d = 0.0;

    static Number of_int(std::int64_t v) { return Number{true, v, 0.0}; }
    static Number of_double(double v) { return Number{false, 0, v}; }
};

// Appends the interpreter's text of a number (plain decimal, or float repr).
void append_number(std::string& out, const Number& n);

// One object of a VOC document: its class name and clamped corners.
struct VocObject {
    std::string name;
    Number xmin, ymin, xmax, ymax;
};

// One image's VOC document.
struct VocDoc {
    std::int64_t id = 0;
    std::string filename;
    Number width, height;
    std::vector<VocObject> objects;
};

// The corners of an [x, y, width, height] box clamped to a width x height
// image: low sides to 0, high sides to size - 1, with the interpreter's mixed
// integer/float arithmetic and exact comparisons. Delegate when a sum or
// difference leaves the 64-bit integer range (the interpreter's integers
// do not overflow).
io::Result<VocObject> clamp_box(const Number& width, const Number& height, const Number bbox[4]);

// Reads a COCO text (UTF-8, with simdjson's padding requirements handled
// inside) into one document per distinct image id, in order of first
// appearance, with every annotation attached. Delegate when the input is not
// the plain shape this reader handles (invalid JSON, missing keys or ids,
// values of other types, integers beyond 64 bits, boxes without exactly four
// numbers): the caller's general path then gives the exact result or error
// for such input. no_memory when memory ran out.
io::Result<std::vector<VocDoc>> read_coco_docs(std::string_view json);

// Appends text with &, < and > written as XML entities (nothing else changes).
void append_xml_text(std::string& out, std::string_view text);

// Appends the pretty-printed XML text of a document: tab indentation, no
// declaration, no line end after the closing root tag.
void append_voc_xml(std::string& out, const VocDoc& doc);

// The XML file name of an image id: its decimal text zero-filled to 12
// characters after any sign, then ".xml".
std::string xml_file_name(std::int64_t id);

// Makes the file at path hold exactly data, as the files of a conversion are
// written: a file that already holds exactly data is left as it is (a
// conversion run again rewrites nothing); otherwise data goes to a temporary
// file that replaces path (io::AtomicFile). The data are not synced to the
// disk first: a failure of the conversion (a full disk, an error, a killed
// process) still leaves the earlier file or the new one, and a sync per file
// would cost a conversion of many small files more than all its other work.
io::Status write_generated_file(const std::string& path, std::string_view data);

// Writes one XML file per document with objects, in order, into out_dir
// (path bytes), each with write_generated_file, and returns the image/XML
// list lines of the files written ("<image path> <xml path>", path bytes).
// Stops at the first image path that is no regular file (an invalid status
// whose path is that image path) or the first failed write (os_error with
// its path), leaving the files before it written.
io::Result<std::vector<std::string>> write_voc_files(const std::vector<VocDoc>& docs, const std::string& image_prefix,
                                                     const std::string& out_dir);

}  // namespace plimso::core::annotation
