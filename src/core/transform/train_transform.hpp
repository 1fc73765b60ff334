#pragma once

// The training transform of a classification trial without the interpreter:
// the resize of an image, its random resized crop and horizontal flip with
// the image library's bilinear resampling (resample.hpp), and the conversion
// of the 8-bit result to normalised float32 planes. Every value is the one
// the library steps compute: the resize and the crop resize run the
// library's passes on the library's pixel layout, the crop box is drawn with
// the draws and the double arithmetic of the crop step, and the planes are
// the tensor library's float32 division by 255, subtraction of the mean and
// division by the deviation, each rounded in turn. The random draws
// themselves are the caller's (TrainDraws), so that they come from the
// generator and calls that the library steps use.

#include <cstdint>
#include <span>

#include "core/status.hpp"

namespace plimso::core::transform {

// The largest side, in and out, that the transform computes; larger images
// are left to the library.
inline constexpr int kMaxTrainSide = 1 << 14;

// An 8-bit image held as one pointer per row, each row `width` pixels of
// `pixel_bytes` bytes: 1 for grey, 4 for colour (red, green, blue and a
// fourth byte), the layout in which the image library keeps them.
struct PixelRows {
    std::uint8_t* const* rows = nullptr;
    int width = 0;
    int height = 0;
    int pixel_bytes = 1;
};

// A height x width size.
struct Size {
    int height = 0;
    int width = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle inside an image.
struct Box {
    int top = 0;
    int left = 0;
    int height = 0;
    int width = 0;
};

// What a resize step asks for: the shorter side brought to `shorter` with
// the aspect ratio kept (when shorter > 0), else exactly `exact`.
struct ResizeTarget {
    int shorter = 0;
    Size exact;
};

// The size a resize to `target` gives an image of size `in`, as the resize
// step computes it (the longer side scaled and truncated). Returns delegate
// for a side outside 1..kMaxTrainSide, in or out.
Result<Size> resized_size(const ResizeTarget& target, Size in);

// The random draws of the crop and the flip, which the caller makes with its
// own generator; a failure ends the transform with the caller's status.
class TrainDraws {
public:
    virtual ~TrainDraws() = default;
    // A float32 drawn uniformly from [from, to), as a double.
    virtual Result<double> uniform(double from, double to) = 0;
    // The float32 exponential of a float32 drawn uniformly from [from, to).
    virtual Result<double> exp_uniform(double from, double to) = 0;
    // An integer drawn uniformly from 0 .. count - 1.
    virtual Result<std::int64_t> below(std::int64_t count) = 0;
    // A float32 drawn uniformly from [0, 1), as a double.
    virtual Result<double> unit() = 0;
};

// The settings of the random resized crop and the flip. Defaults: those of
// the library steps.
struct CropSettings {
    double scale[2] = {0.08, 1.0};           // the range of the crop's share of the area
    double ratio[2] = {3.0 / 4.0, 4.0 / 3.0};  // the range of its aspect ratio, width / height
    // The logarithms of `ratio` as the tensor library computes them in float32
    // (the caller's, since they must be that library's values).
    double log_ratio[2] = {0.0, 0.0};
    double flip_probability = 0.5;
};

// The crop box and the flip of one image.
struct TrainParams {
    Box box;
    bool flip = false;
};

// Draws the crop box of an image of size `in` as the crop step does (up to
// ten tries of an area share and an aspect ratio, each box that fits taking
// its top and left from two more draws; else the central box of the ratio
// range), then the flip (a unit draw below the probability, compared in
// float32). A failed draw's status is returned as it is.
Result<TrainParams> draw_train_params(Size in, const CropSettings& settings, TrainDraws& draws);

// Resizes the box of `in` to the whole of `out` (same pixel_bytes) as the
// library's bilinear resize of the cropped image does: a pass along the rows
// and then one across them, each only where that side changes length, each
// rounding to 8 bits, a copy where neither does; mirrored left to right when
// `mirror`, as the flip step does after it. Returns invalid for a box
// outside `in` or images of different pixel sizes, no_memory when scratch
// space cannot be had. The passes run the vector kernels of the best
// instruction set the processor has (core/simd/targets.hpp); every one gives
// the same bytes.
Status bilinear_box_resize(const PixelRows& in, Box box, const PixelRows& out, bool mirror);

// The training steps on `in`: the resize to `resized` (the size
// resized_size gave), then, with `params`, the crop box resized to the size
// of `out` and the flip; without, the resized image itself is `out`.
Status train_geometry(const PixelRows& in, Size resized, const TrainParams* params, const PixelRows& out);

// An 8-bit array of height x width x channels with strides in bytes.
struct ByteGrid {
    const std::uint8_t* data = nullptr;
    std::int64_t height = 0;
    std::int64_t width = 0;
    std::int64_t channels = 0;
    std::int64_t strides[3] = {0, 0, 0};  // between rows, pixels and channels
};

// Writes `in` as `channels` float32 planes of height x width into out: value
// / 255, minus mean, divided by deviation, each in float32, where mean and
// deviation hold one value for every channel or one per channel.
void normalized_planes(const ByteGrid& in, std::span<const float> mean, std::span<const float> deviation, float* out);

}  // namespace plimso::core::transform
