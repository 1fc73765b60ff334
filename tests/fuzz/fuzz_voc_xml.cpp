// libFuzzer target for the VOC XML reader: any bytes as an annotation
// document, read as a file is read (in chunks of io::kReadChunk) and fed in
// pieces of a size taken from the first byte. Expat's message for some
// malformed input depends on where the pieces end, so the two readings must
// agree on whether the document is read, and on every object when it is
// (texts split across pieces included).
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string_view>

#include "core/annotation/voc_xml.hpp"

using namespace plimso::core;

namespace {

bool same(const annotation::VocXmlObject& a, const annotation::VocXmlObject& b) {
    if (a.has_name != b.has_name || a.name != b.name || a.has_bndbox != b.has_bndbox ||
        a.has_difficult != b.has_difficult || a.difficult != b.difficult) {
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (a.has_corner[k] != b.has_corner[k] || a.corner[k] != b.corner[k]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    io::Result<annotation::VocXmlObjects> whole = annotation::parse_voc_xml(bytes);
    annotation::VocXmlReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!reader.feed(bytes.substr(at, piece)).ok()) break;
    }
    io::Result<annotation::VocXmlObjects> pieces = reader.finish();
    if (whole.ok() != pieces.ok()) std::abort();
    if (!whole.ok()) return 0;
    if (whole->size() != pieces->size()) std::abort();
    for (std::size_t i = 0; i < whole->size(); ++i) {
        if (!same((*whole)[i], (*pieces)[i])) std::abort();
    }
    return 0;
}
