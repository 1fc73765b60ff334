// libFuzzer target for the JPEG header probe: any bytes after the start of
// image marker, so that every input reaches the marker walk; a size it
// reports is never zero.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <vector>

#include "core/decode/header_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<unsigned char> file = {0xff, 0xd8, 0xff};
    file.insert(file.end(), data, data + size);
    auto probed = plimso::core::decode::probe_header(file.data(), file.size());
    if (probed.ok() && (probed->width == 0 || probed->height == 0)) std::abort();
    return 0;
}
