#pragma once

// COCO detection file to VOC-layout XML files: reading the COCO text into
// one document per image, the box clamp, the XML text of a document and the
// writing of the XML files with their image/XML list lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimso::core::voc {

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
// integer/float arithmetic and exact comparisons. Empty when a sum or
// difference leaves the 64-bit integer range.
std::optional<VocObject> clamp_box(const Number& width, const Number& height, const Number bbox[4]);

// Reads a COCO text (UTF-8, with simdjson's padding requirements handled
// inside) into one document per distinct image id, in order of first
// appearance, with every annotation attached. Empty when the input is not
// the plain shape this reader handles (invalid JSON, missing keys or ids,
// values of other types, integers beyond 64 bits, boxes
// without exactly four numbers): the caller then takes the general path,
// which gives the exact result or error for such input.
std::optional<std::vector<VocDoc>> read_coco_docs(std::string_view json);

// Appends the pretty-printed XML text of a document: tab indentation, no
// declaration, no line end after the closing root tag.
void append_voc_xml(std::string& out, const VocDoc& doc);

// The XML file name of an image id: its decimal text zero-filled to 12
// characters after any sign, then ".xml".
std::string xml_file_name(std::int64_t id);

// Outcome of writing the XML files of a conversion.
struct VocWriteResult {
    enum Kind { ok, missing_image, os_error } kind = ok;
    int err = 0;               // errno for os_error
    std::string path;          // the missing image or the file that failed
    std::vector<std::string> lines;  // list lines of the files written
};

// Writes one XML file per document with objects, in order, into out_dir;
// stops at the first image path that is no regular file or the first failed
// write, leaving the files before it written.
VocWriteResult write_voc_files(const std::vector<VocDoc>& docs, const std::string& image_prefix,
                               const std::string& out_dir);

}  // namespace plimso::core::voc
