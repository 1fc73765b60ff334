#pragma once

// Reading the objects of a VOC annotation file with pugixml, without
// expanding user-defined entities and without fetching anything.
//
// The reader keeps what the conversion reads of each direct `object` child
// of the root: whether `name`, `bndbox`, `difficult` and the four corners are
// there, and their own texts (the text before the first child element; none
// when empty). Documents where pugixml's reading and the interpreter's XML
// parser could differ (a failed parse, namespaces, references other than the
// predefined ones, control characters, invalid UTF-8, other encodings, more
// than one root) are marked for the interpreter's parser; documents that
// declare entities are refused, so that parser never expands any.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimso::core::voc {

// The parts of one `object` element that the conversion reads.
struct VocXmlObject {
    bool has_name = false;
    std::optional<std::string> name;
    bool has_bndbox = false;
    bool has_difficult = false;
    std::optional<std::string> difficult;
    bool has_corner[4] = {false, false, false, false};  // xmin, ymin, xmax, ymax
    std::optional<std::string> corner[4];
};

// Outcome of reading one annotation file.
struct VocXmlRead {
    enum Status {
        ok,                  // objects is filled
        os_error,            // err holds the errno of opening or reading
        entity_declaration,  // refused; line and column locate the declaration
        malformed,           // refused by pugixml where no other parser may run; message set
        delegate,            // the interpreter's XML parser must read it
    } status = ok;
    int err = 0;
    int line = 0;
    int column = 0;
    std::string message;
    std::vector<VocXmlObject> objects;
};

// Reads the annotation file at path.
VocXmlRead read_voc_xml(const std::string& path);

// Reads an annotation document held in memory.
VocXmlRead parse_voc_xml(std::string_view bytes);

}  // namespace plimso::core::voc
