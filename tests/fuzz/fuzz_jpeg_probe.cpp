// libFuzzer target for the JPEG header probe: any bytes after the start of
// image marker, so that every input reaches the marker walk; a size it
// reports is never zero.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   tests/fuzz/fuzz_jpeg_probe.cpp src/core/image/header_probe.cpp src/core/io/files.cpp -o fuzz_jpeg_probe
#include <cstdlib>
#include <vector>

#include "core/image/header_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<unsigned char> file = {0xff, 0xd8, 0xff};
    file.insert(file.end(), data, data + size);
    auto probed = plimso::core::image::probe_header(file.data(), file.size());
    if (probed.ok() && (probed->width == 0 || probed->height == 0)) std::abort();
    return 0;
}
