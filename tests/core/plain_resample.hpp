#pragma once

// The resampling passes of core/transform/resample.hpp written plainly, a
// pixel and a tap at a time, as the image library writes them: the
// reference that the vector passes of every target must equal.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/transform/resample.hpp"

namespace plimso::test {

namespace transform = plimso::core::transform;

// A weighted sum (with its rounding half already added) as an 8-bit value.
inline std::uint8_t plain_clip8(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value >> transform::kWeightBits, 0, 255));
}

// One row of interleaved 8-bit channels resampled along its length to
// weights.first.size() pixels.
inline std::vector<std::uint8_t> plain_row(const std::uint8_t* in, int channels, const transform::AxisWeights& weights) {
    std::vector<std::uint8_t> out;
    for (std::size_t xx = 0; xx < weights.first.size(); ++xx) {
        const std::int32_t* k = &weights.weights[xx * weights.span];
        const std::uint8_t* p = in + static_cast<std::size_t>(weights.first[xx]) * channels;
        for (int c = 0; c < channels; ++c) {
            std::int32_t s = 1 << (transform::kWeightBits - 1);
            for (int x = 0; x < weights.count[xx]; ++x) s += p[static_cast<std::size_t>(x) * channels + c] * k[x];
            out.push_back(plain_clip8(s));
        }
    }
    return out;
}

// The rows resampled across them to weights.first.size() rows.
inline std::vector<std::vector<std::uint8_t>> plain_across(const std::vector<std::vector<std::uint8_t>>& rows,
                                                           const transform::AxisWeights& weights) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t yy = 0; yy < weights.first.size(); ++yy) {
        const std::int32_t* k = &weights.weights[yy * weights.span];
        std::vector<std::uint8_t> row(rows.front().size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            std::int32_t s = 1 << (transform::kWeightBits - 1);
            for (int y = 0; y < weights.count[yy]; ++y) s += rows[static_cast<std::size_t>(weights.first[yy] + y)][j] * k[y];
            row[j] = plain_clip8(s);
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace plimso::test
