// The row conversions between the library's four-byte pixels and dense
// arrays are written once, in the per-target namespace below, and compiled for each instruction set:
// Highway's foreach_target includes this file again for each target, so what
// is to be compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/raster/convert.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_CONVERT_ONCE
#define PLIMSO_CONVERT_ONCE
#include "core/raster/convert.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#endif  // PLIMSO_CONVERT_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::raster::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
namespace simd = plimso::core::simd::HWY_NAMESPACE;

// The row conversions from pixel x on, a vector of pixels (one to a 32-bit
// lane) at a time while a whole one remains (with room for the slack of the
// moves of three-byte pixels); each returns where it stopped.

template <class D>
std::int64_t pack_steps(D d, const std::uint8_t* in, std::uint8_t* out, std::int64_t x, std::int64_t width) {
    constexpr std::int64_t kStep = hn::MaxLanes(D());
    for (; 3 * (x + kStep) + static_cast<std::int64_t>(simd::kRgbSlack<D>) <= 3 * width; x += kStep) {
        simd::store_rgb(d, hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(in + 4 * x)), out + 3 * x);
    }
    return x;
}

template <class D>
std::int64_t unpack_steps(D d, const std::uint8_t* in, int channels, std::uint8_t* out, std::int64_t x,
                          std::int64_t width, std::uint8_t fourth) {
    constexpr std::int64_t kStep = hn::MaxLanes(D());
    const hn::Rebind<std::uint8_t, D> d8;
    const auto opaque = hn::Set(d, std::uint32_t{fourth} << 24);
    auto* const words = reinterpret_cast<std::uint32_t*>(out);
    if (channels == 1) {
        for (; x + kStep <= width; x += kStep) {
            const auto grey = hn::PromoteTo(d, hn::LoadU(d8, in + x));
            hn::StoreU(hn::Or(hn::Or(grey, hn::ShiftLeft<8>(grey)), hn::Or(hn::ShiftLeft<16>(grey), opaque)), d,
                       words + x);
        }
    } else if (channels == 3) {
        for (; 3 * (x + kStep) + static_cast<std::int64_t>(simd::kRgbSlack<D>) <= 3 * width; x += kStep) {
            hn::StoreU(hn::Or(simd::rgb_lanes(d, in + 3 * x), opaque), d, words + x);
        }
    } else {
        const auto colour = hn::Set(d, 0x00FFFFFFu);
        for (; x + kStep <= width; x += kStep) {
            const auto pixels = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(in) + x);
            hn::StoreU(hn::Or(hn::And(pixels, colour), opaque), d, words + x);
        }
    }
    return x;
}

}  // namespace

// Four bytes a pixel (the library's rows) to three: a block of four pixels
// at a time, then one.
void PackRgb(const std::uint8_t* in, std::uint8_t* out, std::int64_t width) {
    const std::int64_t x = pack_steps(hn::CappedTag<std::uint32_t, 4>(), in, out, 0, width);
    pack_steps(hn::CappedTag<std::uint32_t, 1>(), in, out, x, width);
}

// 1, 3 or 4 bytes a pixel to the library's red-green-blue rows, the fourth
// byte `fourth`: a block of four pixels at a time, then one.
void UnpackRgb(const std::uint8_t* in, int channels, std::uint8_t fourth, std::uint8_t* out, std::int64_t width) {
    const std::int64_t x = unpack_steps(hn::CappedTag<std::uint32_t, 4>(), in, channels, out, 0, width, fourth);
    unpack_steps(hn::CappedTag<std::uint32_t, 1>(), in, channels, out, x, width, fourth);
}

}  // namespace plimso::core::raster::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::raster {

HWY_EXPORT(PackRgb);
HWY_EXPORT(UnpackRgb);

namespace {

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
        HWY_DYNAMIC_DISPATCH(PackRgb)(in, o, width);
    }
}

void write_rgb_rows(const std::uint8_t* pixels, std::int64_t height, std::int64_t width, int channels,
                    std::uint8_t fourth, std::uint8_t* const* rows) {
    const std::int64_t in_row = width * channels;
    for (std::int64_t y = 0; y < height; ++y) {
        HWY_DYNAMIC_DISPATCH(UnpackRgb)(pixels + y * in_row, channels, fourth, rows[y], width);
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
        case Element::f16:
        case Element::long_double: return;  // no pixels
    }
}

}  // namespace plimso::core::raster
#endif  // HWY_ONCE
