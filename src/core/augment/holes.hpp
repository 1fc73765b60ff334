#pragma once

// Filling rectangular holes of an image with one level, the pixel work of
// the coarse-dropout transform.

#include <cstdint>
#include <span>

#include "core/raster/raster.hpp"

namespace plimso::core::augment {

// One hole: columns x1 <= x < x2 and rows y1 <= y < y2.
struct Hole {
    std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Writes `level` into every element of every hole of `image`, after clipping
// each hole to the image (a hole that reaches past an edge is cut there, one
// wholly outside or with no area is skipped). The level becomes the image's
// element type the way an array assignment casts it, except that it cannot
// wrap: an integer type takes it truncated toward zero and clipped to the
// type's range (NaN becomes 0), a boolean is true for any non-zero level, a
// floating type takes it rounded to its precision. The image holds pixels
// (raster::holds_pixels); any other element type is left as it is.
// The level is a long double so that every 64-bit integer and every double
// arrives exactly.
void fill_holes(raster::Raster image, std::span<const Hole> holes, long double level);

}  // namespace plimso::core::augment
