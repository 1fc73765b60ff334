// libFuzzer target for the PNG header probe: any bytes after the PNG
// signature, so that every input reaches the chunk walk; a size it reports
// must be the IHDR's, which lies inside the input.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/decode/header_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<unsigned char> file(signature, signature + 8);
    file.insert(file.end(), data, data + size);
    auto probed = plimso::core::decode::probe_header(file.data(), file.size());
    if (!probed.ok()) return 0;
    // The size is the IHDR's width and height, never zero.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(file[at]) << 24) | (std::uint32_t(file[at + 1]) << 16) | (std::uint32_t(file[at + 2]) << 8) |
               file[at + 3];
    };
    if (file.size() < 24 || probed->width != be32(16) || probed->height != be32(20) || probed->width == 0 ||
        probed->height == 0) {
        std::abort();
    }
    return 0;
}
