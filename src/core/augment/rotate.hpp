#pragma once

// Rotation of an image about its centre with bilinear interpolation, the
// pixel work of the rotation transform.
//
// The result is OpenCV's affine warp with the rotation matrix of
// cv::getRotationMatrix2D, pixel for pixel. 8-bit images of one to four
// channels take our own kernel, which computes the same fixed-point source
// positions and integer weights as OpenCV and is about twice as fast (the
// augmentation rotates every training image; for three and four channels it
// is a vector kernel compiled for each instruction set, core/simd/targets.hpp);
// other element types go to cv::warpAffine itself.

#include <array>

#include "core/raster/raster.hpp"
#include "core/status.hpp"

namespace plimso::core::augment {

// How the parts of the output that come from outside the image are filled;
// the values are OpenCV's border codes.
enum class Border : int { constant = 0, replicate = 1, reflect = 2, wrap = 3, reflect_101 = 4 };

// Whether `image` holds an element type and channel count rotate() accepts:
// u8, u16, i16, f32 or f64 with one to four channels.
bool rotatable(const raster::Raster& image);

// Writes into `out` (same size, channels and type as `image`, a separate
// buffer) the image rotated by `angle` degrees counter-clockwise about
// ((width - 1) / 2, (height - 1) / 2), bilinear. Outside the image the
// border mode decides; for Border::constant, channel c takes value[c]
// (converted to the element type as OpenCV converts a border value). Fails
// with `invalid` for an image rotatable() refuses or a non-finite angle.
Status rotate(const raster::Raster& image, raster::Raster out, double angle, Border border, const std::array<double, 4>& value);

}  // namespace plimso::core::augment
