#pragma once

// The core's one buffer type: the element types that arrays of numbers hold
// (the interpreter's buffers name them by struct-module format codes), and
// the raster, a dense, row-major block of height x width x channels elements
// in the machine's byte order, owned by the caller. The pixel routines take
// rasters: the bindings hand over contiguous native arrays (copying only when
// the caller's array is not one), so every routine can walk the buffer with
// plain pointer arithmetic. The metrics read their strided inputs in place
// (core/metrics) with the same element types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plimso::core::raster {

// The element types a buffer may hold.
enum class Element : unsigned char {
    boolean,
    u8,
    i8,
    u16,
    i16,
    u32,
    i32,
    u64,
    i64,
    f16,
    f32,
    f64,
    long_double,  // the platform's long double (x86-64: the x87 extended format, 64 significant bits)
};

// The size in bytes of one element.
constexpr std::size_t element_size(Element element) {
    switch (element) {
        case Element::boolean:
        case Element::u8:
        case Element::i8: return 1;
        case Element::u16:
        case Element::i16:
        case Element::f16: return 2;
        case Element::u32:
        case Element::i32:
        case Element::f32: return 4;
        case Element::u64:
        case Element::i64:
        case Element::f64: return 8;
        case Element::long_double: return sizeof(long double);
    }
    return 1;
}

// The element type of a buffer whose struct-module format code (numpy's
// dtype.char too) is `code` and whose items are `itemsize` bytes; nothing
// for anything but booleans, integers and real floating point numbers.
constexpr std::optional<Element> element_of(char code, std::size_t itemsize) {
    constexpr std::string_view signed_codes = "bhilqn", unsigned_codes = "BHILQN";
    if (code == '?' && itemsize == 1) return Element::boolean;
    if (signed_codes.find(code) != std::string_view::npos) {
        switch (itemsize) {
            case 1: return Element::i8;
            case 2: return Element::i16;
            case 4: return Element::i32;
            case 8: return Element::i64;
        }
    }
    if (unsigned_codes.find(code) != std::string_view::npos) {
        switch (itemsize) {
            case 1: return Element::u8;
            case 2: return Element::u16;
            case 4: return Element::u32;
            case 8: return Element::u64;
        }
    }
    if (code == 'e' && itemsize == 2) return Element::f16;
    if (code == 'f' && itemsize == 4) return Element::f32;
    if (code == 'd' && itemsize == 8) return Element::f64;
    if (code == 'g' && itemsize == sizeof(long double)) return Element::long_double;
    return std::nullopt;
}

// Whether the pixel routines take elements of this type: all but half
// precision and long double, which no image library stores.
constexpr bool holds_pixels(Element element) {
    return element != Element::f16 && element != Element::long_double;
}

// A dense image buffer: element (y, x, c) is at
// data + ((y * width + x) * channels + c) * element_size(element).
struct Raster {
    void* data = nullptr;
    std::int64_t height = 0;
    std::int64_t width = 0;
    std::int64_t channels = 1;
    Element element = Element::u8;

    std::int64_t row_bytes() const { return width * channels * static_cast<std::int64_t>(element_size(element)); }
};

}  // namespace plimso::core::raster
