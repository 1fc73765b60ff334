// libFuzzer target for the image cache's JPEG decoding: any bytes as a JPEG
// file, resized to a square whose side is taken from the first input byte;
// a decoded square must have the size it claims.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string_view>

#include "core/imaging/jpeg_square.hpp"

using namespace plimso::core::imaging;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const int side = 1 + data[0] % 64;
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A pixel limit keeps the decoder's memory small whatever size a header claims.
    auto square = jpeg_square(file, side, 1 << 16);
    if (square.ok() && (square->side != side || square->rgb.size() != static_cast<std::size_t>(side) * side * 3)) {
        std::abort();
    }
    return 0;
}
