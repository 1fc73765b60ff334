// libFuzzer target for the image cache's JPEG decoding, reached as the cache
// reaches it: any bytes as the content of a file, decoded through the file's
// descriptor within a pixel budget shared with other decodings. The first two
// input bytes choose the square's side (1..1024), the third the budget (16 Ki
// to 4 Mi pixels); the rest is the file. A decoded square must have the size
// it claims, and the whole budget must be free again afterwards.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/decode/jpeg_square.hpp"
#include "core/files/files.hpp"

using namespace plimso::core;

// The library's default pixel limit is far larger; this one lets the
// decoder meet large images while an input stays within a second or so.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 22;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 3) return 0;
    const int side = 1 + ((data[0] << 8) | data[1]) % 1024;
    decode::PixelBudget budget((std::uint64_t{data[2]} + 1) << 14);
    const std::string_view file(reinterpret_cast<const char*>(data) + 3, size - 3);

    // One file in memory for the whole run, rewritten for every input.
    static const int fd = memfd_create("fuzz_jpeg_square", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 || !files::write_all(fd, file).ok() ||
        lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    auto square = decode::jpeg_square(fd, side, kMaxPixels, &budget);
    if (square.ok() && (square->side != side || square->rgb.size() != static_cast<std::size_t>(side) * side * 3)) {
        std::abort();
    }
    // A share left taken would make this wait forever (the fuzzer's timeout).
    budget.acquire(budget.total());
    return 0;
}
