#pragma once

// Moving pixels between the interpreter's two image forms: arrays (dense,
// 1, 3 or 4 bytes per pixel) and the image library's rows (one pointer per
// row, 1 byte per pixel for grey and 4 for colour, red-green-blue plus a
// fourth byte), and the 8-bit cast that ends every augmentation.

#include <cstdint>

#include "core/raster/raster.hpp"

namespace plimso::core::raster {

// Copies `height` rows of `width` pixels from image-library rows of
// `row_pixel_bytes` (1 or 4) bytes per pixel into the dense 8-bit array
// `out` of `channels` bytes per pixel: the first `channels` bytes of every
// pixel. Valid pairs: (1, 1), (4, 3), (4, 4).
void read_rows(const std::uint8_t* const* rows, std::int64_t height, std::int64_t width, int row_pixel_bytes,
               int channels, std::uint8_t* out);

// Writes the dense 8-bit array `pixels` (`channels` = 1, 3 or 4 bytes per
// pixel) into red-green-blue image-library rows of 4 bytes per pixel, as the
// library's conversion to RGB would: grey g becomes (g, g, g), a fourth
// channel is dropped. The fourth byte of every pixel becomes `fourth`: 255
// where the library's conversions write it, 0 where its resize leaves it.
void write_rgb_rows(const std::uint8_t* pixels, std::int64_t height, std::int64_t width, int channels,
                    std::uint8_t fourth, std::uint8_t* const* rows);

// Writes every element of `image` as an 8-bit value into `out` (same count):
// integers clipped to 0..255, real numbers truncated toward zero and clipped
// (NaN becomes 0), booleans 0 or 1. Values already in 0..255 come out as an
// unsigned 8-bit cast makes them; values outside are clipped instead of
// wrapping around. The image holds pixels (holds_pixels); for any other
// element type nothing is written.
void to_u8(const Raster& image, std::uint8_t* out);

}  // namespace plimso::core::raster
