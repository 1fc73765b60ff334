#include "core/pixels/convert.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PLIMSO_PIXELS_SSSE3 1
#endif

namespace plimso::core::pixels {
namespace {

// A colour pixel as the library stores it: the bytes r, g, b, 255.
inline std::uint32_t rgb_word(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t bytes[4] = {r, g, b, 255};
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

template <typename T>
void cast_typed(const T* in, std::int64_t count, std::uint8_t* out) {
    for (std::int64_t i = 0; i < count; ++i) {
        const T v = in[i];
        if constexpr (std::is_floating_point_v<T>) {
            out[i] = std::isnan(v) || v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
        } else if constexpr (std::is_signed_v<T>) {
            out[i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
        } else {
            out[i] = v >= 255 ? 255 : static_cast<std::uint8_t>(v);
        }
    }
}

#ifdef PLIMSO_PIXELS_SSSE3

bool has_ssse3() {
    static const bool present = __builtin_cpu_supports("ssse3");
    return present;
}

// Four pixels per step with one byte shuffle; each returns how many pixels
// of the row it did, and the caller finishes the row one pixel at a time.
// Loads and stores stay inside the row.

// Four 4-byte pixels to four 3-byte ones (the 16-byte store runs four bytes
// into the next block, which the next store overwrites).
__attribute__((target("ssse3"))) std::int64_t pack_rgb(const std::uint8_t* in, std::uint8_t* out,
                                                       std::int64_t width) {
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    std::int64_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(v, order));
    }
    return x;
}

// 1, 3 or 4 bytes per pixel to the library's red-green-blue rows, the
// fourth byte 255.
__attribute__((target("ssse3"))) std::int64_t unpack_rgb(const std::uint8_t* in, int channels, std::uint8_t* out,
                                                         std::int64_t width) {
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::int64_t x = 0;
    if (channels == 1) {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1);
        for (; x + 4 <= width; x += 4) {
            std::int32_t four;
            std::memcpy(&four, in + x, 4);
            const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(four), spread);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(v, opaque));
        }
    } else if (channels == 3) {
        const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        for (; x + 6 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, spread), opaque));
        }
    } else {
        for (; x + 4 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(v, opaque));
        }
    }
    return x;
}

#endif  // PLIMSO_PIXELS_SSSE3

}  // namespace

void read_rows(const std::uint8_t* const* rows, std::int64_t height, std::int64_t width, int row_pixel_bytes,
               int channels, std::uint8_t* out) {
    const std::int64_t out_row = width * channels;
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = rows[y];
        std::uint8_t* o = out + y * out_row;
        if (row_pixel_bytes == channels) {
            std::memcpy(o, in, static_cast<std::size_t>(out_row));
            continue;
        }
        // Four bytes in, three out: each 4-byte store runs one byte into the
        // next pixel, which the next store overwrites; the last pixel of the
        // row is copied alone.
        std::int64_t x = 0;
#ifdef PLIMSO_PIXELS_SSSE3
        if (has_ssse3()) x = pack_rgb(in, o, width);
#endif
        for (; x + 1 < width; ++x) std::memcpy(o + 3 * x, in + 4 * x, 4);
        if (x < width) std::memcpy(o + 3 * x, in + 4 * x, 3);
    }
}

void write_rgb_rows(const std::uint8_t* pixels, std::int64_t height, std::int64_t width, int channels,
                    std::uint8_t* const* rows) {
    const std::int64_t in_row = width * channels;
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = pixels + y * in_row;
        std::uint8_t* o = rows[y];
        std::int64_t x = 0;
#ifdef PLIMSO_PIXELS_SSSE3
        if (has_ssse3()) x = unpack_rgb(in, channels, o, width);
#endif
        for (; x < width; ++x) {
            const std::uint8_t* p = in + x * channels;
            const std::uint32_t word = channels == 1 ? rgb_word(p[0], p[0], p[0]) : rgb_word(p[0], p[1], p[2]);
            std::memcpy(o + 4 * x, &word, 4);
        }
    }
}

void to_u8(const Raster& image, std::uint8_t* out) {
    const std::int64_t count = image.height * image.width * image.channels;
    const void* in = image.data;
    switch (image.element) {
        case Element::boolean: {
            // Read as bytes: an array may hold values other than 0 and 1 there.
            const auto* bytes = static_cast<const std::uint8_t*>(in);
            for (std::int64_t i = 0; i < count; ++i) out[i] = bytes[i] != 0 ? 1 : 0;
            return;
        }
        case Element::u8: std::memcpy(out, in, static_cast<std::size_t>(count)); return;
        case Element::i8: return cast_typed(static_cast<const std::int8_t*>(in), count, out);
        case Element::u16: return cast_typed(static_cast<const std::uint16_t*>(in), count, out);
        case Element::i16: return cast_typed(static_cast<const std::int16_t*>(in), count, out);
        case Element::u32: return cast_typed(static_cast<const std::uint32_t*>(in), count, out);
        case Element::i32: return cast_typed(static_cast<const std::int32_t*>(in), count, out);
        case Element::u64: return cast_typed(static_cast<const std::uint64_t*>(in), count, out);
        case Element::i64: return cast_typed(static_cast<const std::int64_t*>(in), count, out);
        case Element::f32: return cast_typed(static_cast<const float*>(in), count, out);
        case Element::f64: return cast_typed(static_cast<const double*>(in), count, out);
    }
}

}  // namespace plimso::core::pixels
