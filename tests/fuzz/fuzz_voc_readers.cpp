// libFuzzer target for the three readers of outside bytes in the annotation
// converters: the VOC XML reader, the image header reader and the COCO reader.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <string_view>

#include "core/voc/coco_to_voc.hpp"
#include "core/voc/image_probe.hpp"
#include "core/voc/voc_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    plimso::core::voc::parse_voc_xml(bytes);
    plimso::core::voc::probe_image_bytes(data, size);
    if (auto docs = plimso::core::voc::read_coco_docs(bytes)) {
        std::string text;
        for (const auto& doc : *docs) plimso::core::voc::append_voc_xml(text, doc);
    }
    return 0;
}
