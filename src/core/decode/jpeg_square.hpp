#pragma once

// JPEG files decoded as the image library decodes them and resized to a
// square as its resize does, without the interpreter: the same libjpeg with
// the library's settings (its default DCT and upsampling, output in RGB for
// three components and grey for one), then the bicubic resampling of
// resample.hpp, the rows resampled as they are decoded. Whatever the library
// might read differently is left to it: a stream that is not a clean JPEG
// (any decoder warning or error, a truncated file: the decoding stops at the
// first), four-component and 12-bit images, and images beyond a pixel limit.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/decode/pixel_budget.hpp"
#include "core/status.hpp"

namespace plimso::core::decode {

// A decoded JPEG resized to side x side pixels.
struct JpegSquare {
    int width = 0;        // the file's own size
    int height = 0;
    int components = 0;   // 1 (grey, which the library converts to RGB by copying) or 3
    int side = 0;
    std::vector<std::uint8_t> rgb;  // side rows of side x 3 bytes, red, green, blue
};

// The largest side this decoder produces; larger squares are left to the library.
inline constexpr int kMaxSide = 1 << 14;

// Decodes the JPEG stream read from fd (from its current position to its
// end) and resizes it to side x side. Returns delegate when the stream does
// not start as a JPEG, at the decoder's first warning or error, for other
// than one or three 8-bit components, for more than max_pixels pixels and
// for a side outside 1..kMaxSide; no_memory when an allocation fails. With a
// budget (none by default), what the decoding holds at once, in pixels (the
// whole image for a progressive stream, whose coefficients libjpeg keeps,
// else a band of rows; and height x side resampled rows), is taken from it
// once the header is read, before any of it is allocated, and held until the
// decoding ends; a decoding that would hold more than the whole budget is
// delegate.
Result<JpegSquare> jpeg_square(int fd, int side, std::uint64_t max_pixels, PixelBudget* budget = nullptr);

// The same for a stream held in memory.
Result<JpegSquare> jpeg_square(std::string_view data, int side, std::uint64_t max_pixels);

}  // namespace plimso::core::decode
