#pragma once

// Bicubic and bilinear resampling of 8-bit images along one axis at a time,
// with the arithmetic of the image library's resize (bicubic is Pillow's
// default filter for colour and grey images, bilinear the one of the
// training transform's resize steps): weights computed in double precision
// from the filter (the cubic convolution kernel with a = -0.5, or the
// triangle), widened by the scale when shrinking, normalised per output
// position, rounded to fixed point with 22 fraction bits, summed in 32-bit
// integers and clipped to 0..255. A resize is a pass along the rows followed
// by a pass across them; each pass is skipped when its axis keeps its
// length. Results are equal to the library's to the bit.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace plimso::core::transform {

// The fixed-point fraction bits of the weights.
inline constexpr int kWeightBits = 22;

// A weighted sum (with its rounding half already added) as an 8-bit value.
inline std::uint8_t clip8(std::int32_t value) {
    const std::int32_t level = value >> kWeightBits;  // arithmetic shift, as the library's table lookup
    return static_cast<std::uint8_t>(std::clamp(level, 0, 255));
}

// The weights that take an axis of in_size pixels to out_size pixels: output
// position i reads `count[i]` input positions from `first[i]` on, with the
// weights weights[i * span .. i * span + count[i] - 1].
struct AxisWeights {
    int span = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
};

// The weights of the bicubic filter for in_size -> out_size (both at least 1).
AxisWeights bicubic_weights(int in_size, int out_size);

// The weights of the bilinear filter for in_size -> out_size (both at least 1).
AxisWeights bilinear_weights(int in_size, int out_size);

// One row of `width` pixels of `channels` interleaved 8-bit channels,
// resampled along its length to weights.first.size() pixels.
void resample_row(const std::uint8_t* in, int channels, const AxisWeights& weights, std::uint8_t* out);

// One output row of the pass across rows: `rows` holds the input rows (each
// `row_bytes` bytes of interleaved 8-bit channels) and output row `index`
// combines rows first[index] .. first[index] + count[index] - 1. `sums` is
// scratch space of row_bytes entries.
void resample_across(const std::vector<const std::uint8_t*>& rows, std::size_t row_bytes, const AxisWeights& weights,
                     int index, std::vector<std::int32_t>& sums, std::uint8_t* out);

}  // namespace plimso::core::transform
