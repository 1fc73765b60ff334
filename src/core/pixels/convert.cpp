// The byte shuffles of the row conversions are written once, in the
// per-target namespace below, and compiled for each instruction set:
// Highway's foreach_target includes this file again for each target, so what
// is to be compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/pixels/convert.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_CONVERT_ONCE
#define PLIMSO_CONVERT_ONCE
#include "core/pixels/convert.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#endif  // PLIMSO_CONVERT_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::pixels::HWY_NAMESPACE {
#if PLIMSO_SIMD_VECTOR_TARGET
namespace hn = hwy::HWY_NAMESPACE;

// Four pixels per step with one byte shuffle of a 128-bit block; each
// returns how many pixels of the row it did, and the caller finishes the
// row one pixel at a time. Loads and stores stay inside the row.

// Four 4-byte pixels to four 3-byte ones (the 16-byte store runs four bytes
// into the next block, which the next store overwrites).
std::int64_t PackRgb(const std::uint8_t* in, std::uint8_t* out, std::int64_t width) {
    const hn::Full128<std::uint8_t> d;
    alignas(16) static constexpr std::uint8_t kOrder[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0};
    const auto order = hn::Load(d, kOrder);
    std::int64_t x = 0;
    for (; x + 6 <= width; x += 4) hn::StoreU(hn::TableLookupBytes(hn::LoadU(d, in + 4 * x), order), d, out + 3 * x);
    return x;
}

// 1, 3 or 4 bytes per pixel to the library's red-green-blue rows, the
// fourth byte 255.
std::int64_t UnpackRgb(const std::uint8_t* in, int channels, std::uint8_t* out, std::int64_t width) {
    const hn::Full128<std::uint8_t> d;
    const auto opaque = hn::BitCast(d, hn::Set(hn::Full128<std::uint32_t>(), 0xFF000000u));
    alignas(16) static constexpr std::uint8_t kGrey[16] = {0, 0, 0, 0x80, 1, 1, 1, 0x80, 2, 2, 2, 0x80, 3, 3, 3, 0x80};
    alignas(16) static constexpr std::uint8_t kColour[16] = {0, 1, 2, 0x80, 3, 4,  5,  0x80,
                                                             6, 7, 8, 0x80, 9, 10, 11, 0x80};
    std::int64_t x = 0;
    if (channels == 1) {
        const auto spread = hn::Load(d, kGrey);
        for (; x + 4 <= width; x += 4) {
            const auto four = hn::LoadU(hn::Full32<std::uint8_t>(), in + x);
            hn::StoreU(hn::Or(hn::TableLookupBytesOr0(four, spread), opaque), d, out + 4 * x);
        }
    } else if (channels == 3) {
        const auto spread = hn::Load(d, kColour);
        for (; x + 6 <= width; x += 4) {
            hn::StoreU(hn::Or(hn::TableLookupBytesOr0(hn::LoadU(d, in + 3 * x), spread), opaque), d, out + 4 * x);
        }
    } else {
        for (; x + 4 <= width; x += 4) hn::StoreU(hn::Or(hn::LoadU(d, in + 4 * x), opaque), d, out + 4 * x);
    }
    return x;
}

#else  // the fallback: the caller's loop does every pixel

std::int64_t PackRgb(const std::uint8_t*, std::uint8_t*, std::int64_t) { return 0; }
std::int64_t UnpackRgb(const std::uint8_t*, int, std::uint8_t*, std::int64_t) { return 0; }

#endif  // PLIMSO_SIMD_VECTOR_TARGET
}  // namespace plimso::core::pixels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::pixels {

HWY_EXPORT(PackRgb);
HWY_EXPORT(UnpackRgb);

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
        std::int64_t x = HWY_DYNAMIC_DISPATCH(PackRgb)(in, o, width);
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
        std::int64_t x = HWY_DYNAMIC_DISPATCH(UnpackRgb)(in, channels, o, width);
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
#endif  // HWY_ONCE
