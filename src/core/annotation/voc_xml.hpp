#pragma once

// Reading the objects of a VOC annotation file with expat, the parser the
// interpreter's ElementTree runs on, so that what is well formed, the texts
// read and the error messages are the same as there; without expanding
// user-defined entities and without fetching anything.
//
// The reader keeps what the conversion reads of each direct `object` child
// of the root: whether `name`, `bndbox`, `difficult` and the four corners are
// there, and their own texts (the text before the first child element; none
// when empty). Documents in encodings expat does not know itself, and those
// that refer to entities declared outside the document, are delegate (the
// interpreter's parser reads them); documents that declare entities are
// refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::annotation {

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

// The objects of one annotation document, in document order.
using VocXmlObjects = std::vector<VocXmlObject>;

// The message of the refusal of an entity declaration at line and column
// (the text of an xml_syntax status whose code is 0).
std::string entity_refusal_message(std::int64_t line, std::int64_t column);

// Reads one document fed in pieces, as the interpreter's ElementTree feeds
// its parser: memory grows with the objects kept, not with the document.
class VocXmlReader {
public:
    VocXmlReader();
    ~VocXmlReader();
    VocXmlReader(const VocXmlReader&) = delete;
    VocXmlReader& operator=(const VocXmlReader&) = delete;

    // Parses the next piece; the first status that is not ok ends the
    // document (later calls return it again).
    Status feed(std::string_view piece);

    // Ends the document and hands over its objects: xml_syntax for a
    // document that is not well formed (expat's code, message and position)
    // or that declares an entity (code 0), delegate for the documents the
    // interpreter's parser must read, no_memory when memory ran out.
    Result<VocXmlObjects> finish();

    // The parser and what it found so far; defined in the source file.
    struct Walk;

private:
    std::unique_ptr<Walk> walk_;
};

// Reads an annotation document held in memory, fed to the parser in the
// pieces read_voc_xml reads a file in (expat's message for some malformed
// documents depends on where its input pieces end; ElementTree reads files
// in the same pieces).
Result<VocXmlObjects> parse_voc_xml(std::string_view bytes);

// Reads the annotation file at path in chunks of files::kReadChunk, stopping at
// the first fault. Only regular files are opened, without blocking: anything
// else (a FIFO, a device, a name with a NUL byte) is delegate; failures to
// open or read are os_error, and parse errors xml_syntax, with the path.
Result<VocXmlObjects> read_voc_xml(const std::string& path);

}  // namespace plimso::core::annotation
