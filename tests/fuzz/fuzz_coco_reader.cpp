// libFuzzer target for the COCO reader and the VOC XML text and file names
// written from what it reads: any bytes as a COCO file.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/annotation/coco_to_voc.hpp"
#include "core/files/files.hpp"

using namespace plimso::core;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(json);
    if (!docs.ok()) {
        if (docs.status().kind() != Kind::delegate && docs.status().kind() != Kind::no_memory) std::abort();
        return 0;
    }
    std::string text;
    for (const annotation::VocDoc& doc : *docs) {
        annotation::append_voc_xml(text, doc);
        // The ids this reader takes are integers: their files stay in the output directory.
        if (!files::stays_inside(annotation::xml_file_name(doc.id))) std::abort();
    }
    return 0;
}
