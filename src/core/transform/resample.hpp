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
//
// The passes run the vector kernels of the best instruction set the
// processor has (core/simd/targets.hpp), for any number of taps; every
// instruction set gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plimso::core::transform {

// The fixed-point fraction bits of the weights.
inline constexpr int kWeightBits = 22;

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

// The weights of one pass as the vector kernels take them: each weight k
// split into k >> 11 and k & 2047, which fit in 16 bits, two taps to a
// 32-bit word (the first in its low half), each word in three places of four
// (a 128-bit block, a place for each channel of a colour pixel) and 0 in the
// fourth. The sums of the pixels times either part, the first shifted back
// by 11 bits, add up to the sum of the pixels times the weights, in the
// 32-bit arithmetic that wraps: the library's sum, which fits in 32 bits,
// exactly. Along the rows, the fourth channel's sum of 0 is the 0 the
// library sets there; across them, every byte takes the first place's word.
//
// Along the rows, every output position reads a window of the same number of
// input pixels (2 x pairs, inside the row), its own weights in their place
// and zeros around them: the same work for every pixel, without branches
// that the processor would mispredict. Across the rows, each output row
// reads its own taps from its first.
struct PassWeights {
    int pairs = 0;                    // words per output position
    std::vector<int> start;           // the first input position each output position reads
    std::vector<int> count;           // the input positions it reads with a weight
    std::vector<std::int32_t> high;   // per output position, `pairs` words for four channels
    std::vector<std::int32_t> low;
    const std::int32_t* high_at(std::size_t position, int pair) const {
        return &high[(position * pairs + pair) * 4];
    }
    const std::int32_t* low_at(std::size_t position, int pair) const { return &low[(position * pairs + pair) * 4]; }
};

// The pixels that each row of in_size pixels must hold for the pass along it
// with `weights`: in_size, or one more, of zeros (which take no weight),
// where a window is wider than the row (an odd number of pixels that one
// output pixel takes whole).
int along_row_pixels(const AxisWeights& weights, int in_size);

// The weights of the pass along rows that hold `readable` pixels
// (along_row_pixels); mirrored, output position i takes the weights of
// position n - 1 - i.
PassWeights along_weights(const AxisWeights& weights, int readable, bool mirror);

// The weights of the pass across rows.
PassWeights across_weights(const AxisWeights& weights);

// The pass along `rows` rows of pixel_bytes-byte pixels (1, or 4 of which
// the fourth comes out 0): sources[i] points at row i's first pixel (and
// holds the readable pixels of the weights), targets[i] at its output row of
// weights.start.size() pixels.
void resample_along(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows, int pixel_bytes,
                    const PassWeights& weights);

// Output row `index` of the pass across rows, `bytes` bytes of any layout:
// `rows` are the input rows, of which it combines those from
// weights.start[index] on.
void resample_across(const std::uint8_t* const* rows, std::size_t bytes, const PassWeights& weights, int index,
                     std::uint8_t* out);

}  // namespace plimso::core::transform
