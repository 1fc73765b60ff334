// libFuzzer target for the VOC XML reader: any bytes as an annotation
// document, read as a file is read (in chunks of files::kReadChunk) and fed in
// pieces of a size taken from the first byte. Expat's message for some
// malformed input depends on where the pieces end, so the two readings must
// agree on whether the document is read, and on every text when it is.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "core/annotation/voc_xml.hpp"

using namespace plimso::core;

static auto texts(const annotation::VocXmlObject& o) {
    return std::tie(o.has_name, o.name, o.has_bndbox, o.has_difficult, o.difficult, o.has_corner[0], o.corner[0],
                    o.has_corner[1], o.corner[1], o.has_corner[2], o.corner[2], o.has_corner[3], o.corner[3]);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    Result<annotation::VocXmlObjects> whole = annotation::parse_voc_xml(bytes);
    annotation::VocXmlReader reader;
    for (std::size_t at = 0; at < bytes.size() && reader.feed(bytes.substr(at, piece)).ok(); at += piece) {
    }
    Result<annotation::VocXmlObjects> pieces = reader.finish();
    if (whole.ok() != pieces.ok() || (whole.ok() && whole->size() != pieces->size())) std::abort();
    for (std::size_t i = 0; whole.ok() && i < whole->size(); ++i) {
        if (texts((*whole)[i]) != texts((*pieces)[i])) std::abort();
    }
    return 0;
}
