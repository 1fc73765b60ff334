// libFuzzer target for the COCO reader and the VOC XML text written from what
// it reads: any bytes as a COCO file.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   tests/fuzz/fuzz_coco_reader.cpp src/core/annotation/coco_to_voc.cpp src/core/io/files.cpp \
//   src/core/io/float_repr.cpp src/core/io/parallel.cpp -lsimdjson -o fuzz_coco_reader
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/annotation/coco_to_voc.hpp"

using namespace plimso::core;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    io::Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(json);
    if (!docs.ok()) {
        if (docs.status().kind != io::Kind::delegate && docs.status().kind != io::Kind::no_memory) std::abort();
        return 0;
    }
    std::string text;
    for (const annotation::VocDoc& doc : *docs) {
        annotation::append_voc_xml(text, doc);
        annotation::xml_file_name(doc.id);
    }
    return 0;
}
