#pragma once

// Pixel buffers as the core sees them: a dense, row-major block of
// height x width x channels elements in the machine's byte order, owned by
// the caller. The bindings hand over contiguous native arrays (copying only
// when the caller's array is not one), so every routine here can walk the
// buffer with plain pointer arithmetic.

#include <cstddef>
#include <cstdint>

namespace plimso::core::augment {

// The element types a pixel buffer may hold.
enum class Element : unsigned char { boolean, u8, i8, u16, i16, u32, i32, u64, i64, f32, f64 };

// The size in bytes of one element.
constexpr std::size_t element_size(Element element) {
    switch (element) {
        case Element::boolean:
        case Element::u8:
        case Element::i8: return 1;
        case Element::u16:
        case Element::i16: return 2;
        case Element::u32:
        case Element::i32:
        case Element::f32: return 4;
        case Element::u64:
        case Element::i64:
        case Element::f64: return 8;
    }
    return 1;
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

}  // namespace plimso::core::augment
