// libFuzzer target for the three readers of outside bytes in the annotation
// converters at once: the VOC XML reader, the image header probe and the COCO
// reader, each given the same bytes (the dedicated targets fuzz_voc_xml,
// fuzz_png_probe, fuzz_jpeg_probe and fuzz_coco_reader go deeper into each).
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   tests/fuzz/fuzz_voc_readers.cpp src/core/annotation/*.cpp src/core/image/header_probe.cpp \
//   src/core/io/files.cpp src/core/io/float_repr.cpp src/core/io/json_text.cpp src/core/io/parallel.cpp \
//   -lexpat -lsimdjson -o fuzz_voc_readers
#include <string>
#include <string_view>

#include "core/annotation/coco_to_voc.hpp"
#include "core/annotation/voc_xml.hpp"
#include "core/image/header_probe.hpp"

using namespace plimso::core;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    annotation::parse_voc_xml(bytes);
    image::probe_header(data, size);
    io::Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(bytes);
    std::string text;
    for (std::size_t i = 0; docs.ok() && i < docs->size(); ++i) annotation::append_voc_xml(text, (*docs)[i]);
    return 0;
}
