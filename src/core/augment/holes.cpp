/*
 * Fills clipped rectangles of a raster with one level. fill_holes picks the element type from the
 * raster's tag, element_value converts the level to that type once per call, and fill_with writes
 * the converted value over each hole one row run at a time.
 */
#include "core/augment/holes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plimso::core::augment {
namespace {

// The level as an element of type T, by the rules stated in the header.
template <typename T>
T element_value(long double v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v != 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Past the largest value a level rounds to it up to halfway to the
        // next power of two and to infinity from there on, as a cast rounds;
        // the cast itself is left to values in range.
        using limits = std::numeric_limits<T>;
        // The threshold is max plus half an ulp at max: for float, 2^(128-24-1) = 2^103 above
        // FLT_MAX. From there on a cast rounds to infinity, because max's mantissa is odd and a
        // tie rounds to even. Below it the value rounds to max.
        if (std::isfinite(v) && std::fabs(v) > limits::max()) {
            const long double overflow = limits::max() + std::ldexp(1.0L, limits::max_exponent - limits::digits - 1);
            const T rounded = std::fabs(v) >= overflow ? limits::infinity() : limits::max();
            return v > 0 ? rounded : -rounded;
        }
        return static_cast<T>(v);
    } else {
        // NaN is caught first because trunc and the comparisons cannot place it. The level is then
        // clipped to the type's range, never wrapped. For u8, 300.7 truncates to 300 and becomes
        // 255, and -3.9 truncates to -3 and becomes 0.
        if (std::isnan(v)) return 0;
        const long double whole = std::trunc(v);
        if (whole <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (whole >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(whole);
    }
}

template <typename T>
void fill_with(raster::Raster image, std::span<const Hole> holes, T value) {
    auto* base = static_cast<T*>(image.data);
    // Elements per row. Rows are assumed to be dense and back to back, so a row starts at y *
    // per_row.
    const std::int64_t per_row = image.width * image.channels;
    for (const Hole& hole : holes) {
        const std::int64_t x1 = std::clamp<std::int64_t>(hole.x1, 0, image.width);
        const std::int64_t x2 = std::clamp<std::int64_t>(hole.x2, 0, image.width);
        const std::int64_t y1 = std::clamp<std::int64_t>(hole.y1, 0, image.height);
        const std::int64_t y2 = std::clamp<std::int64_t>(hole.y2, 0, image.height);
        // After clipping, a hole with x1 = -5 and x2 = 3 on a width of 10 covers columns 0 to 3. A
        // hole wholly outside the image clips to zero width and is skipped here.
        if (x2 <= x1 || y2 <= y1) continue;
        const std::int64_t run = (x2 - x1) * image.channels;
        for (std::int64_t y = y1; y < y2; ++y) {
            T* row = base + y * per_row + x1 * image.channels;
            std::fill(row, row + run, value);
        }
    }
}

template <typename T>
void fill_typed(raster::Raster image, std::span<const Hole> holes, long double level) {
    fill_with<T>(image, holes, element_value<T>(level));
}

}  // namespace

void fill_holes(raster::Raster image, std::span<const Hole> holes, long double level) {
    using raster::Element;
    switch (image.element) {
        case Element::boolean:  // stored as one byte, 0 or 1
            // Boolean pixels are written as bytes holding 0 or 1, so any non-zero level writes 1.
            return fill_with<std::uint8_t>(image, holes, element_value<bool>(level) ? 1 : 0);
        case Element::u8: return fill_typed<std::uint8_t>(image, holes, level);
        case Element::i8: return fill_typed<std::int8_t>(image, holes, level);
        case Element::u16: return fill_typed<std::uint16_t>(image, holes, level);
        case Element::i16: return fill_typed<std::int16_t>(image, holes, level);
        case Element::u32: return fill_typed<std::uint32_t>(image, holes, level);
        case Element::i32: return fill_typed<std::int32_t>(image, holes, level);
        case Element::u64: return fill_typed<std::uint64_t>(image, holes, level);
        case Element::i64: return fill_typed<std::int64_t>(image, holes, level);
        case Element::f32: return fill_typed<float>(image, holes, level);
        case Element::f64: return fill_typed<double>(image, holes, level);
        case Element::f16:
        // These element types hold no pixels, so the buffer is left untouched.
        case Element::long_double: return;  // no pixels
    }
}

}  // namespace plimso::core::augment
