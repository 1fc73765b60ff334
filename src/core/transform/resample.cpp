#include "core/transform/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace plimso::core::transform {

namespace {

// The cubic convolution kernel with a = -0.5, written as the library writes
// it, so that every double rounds the same way (this file is built without
// contraction into fused multiply-adds).
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

// The triangle filter, as the library writes it.
double bilinear(double x) {
    if (x < 0.0) x = -x;
    if (x < 1.0) return 1.0 - x;
    return 0.0;
}

// The weights of `filter`, which reaches `filter_support` pixels either side
// at scale 1, for in_size -> out_size.
AxisWeights filter_weights(int in_size, int out_size, double (*filter)(double), double filter_support) {
    AxisWeights w;
    // The library passes the box edges as floats; in_size is exact in one.
    const double scale = static_cast<double>(static_cast<float>(in_size) - 0.0f) / out_size;
    const double filterscale = scale < 1.0 ? 1.0 : scale;
    const double support = filter_support * filterscale;
    w.span = static_cast<int>(std::ceil(support)) * 2 + 1;
    w.first.resize(out_size);
    w.count.resize(out_size);
    w.weights.assign(static_cast<std::size_t>(out_size) * w.span, 0);
    std::vector<double> k(w.span);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = 0.0 + (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double value = filter((x + xmin - center + 0.5) * ss);
            k[x] = value;
            ww += value;
        }
        std::int32_t* fixed = &w.weights[static_cast<std::size_t>(xx) * w.span];
        for (int x = 0; x < xmax; ++x) {
            if (ww != 0.0) k[x] /= ww;
            fixed[x] = k[x] < 0 ? static_cast<std::int32_t>(-0.5 + k[x] * (1 << kWeightBits))
                                : static_cast<std::int32_t>(0.5 + k[x] * (1 << kWeightBits));
        }
        w.first[xx] = xmin;
        w.count[xx] = xmax;
    }
    return w;
}

}  // namespace

AxisWeights bicubic_weights(int in_size, int out_size) { return filter_weights(in_size, out_size, bicubic, 2.0); }

AxisWeights bilinear_weights(int in_size, int out_size) { return filter_weights(in_size, out_size, bilinear, 1.0); }

void resample_row(const std::uint8_t* in, int channels, const AxisWeights& weights, std::uint8_t* out) {
    const int out_size = static_cast<int>(weights.first.size());
    constexpr std::int32_t half = 1 << (kWeightBits - 1);
    if (channels == 3) {
        for (int xx = 0; xx < out_size; ++xx) {
            const std::int32_t* k = &weights.weights[static_cast<std::size_t>(xx) * weights.span];
            const std::uint8_t* p = in + static_cast<std::size_t>(weights.first[xx]) * 3;
            std::int32_t s0 = half, s1 = half, s2 = half;
            for (int x = 0; x < weights.count[xx]; ++x, p += 3) {
                s0 += p[0] * k[x];
                s1 += p[1] * k[x];
                s2 += p[2] * k[x];
            }
            out[0] = clip8(s0);
            out[1] = clip8(s1);
            out[2] = clip8(s2);
            out += 3;
        }
        return;
    }
    for (int xx = 0; xx < out_size; ++xx) {
        const std::int32_t* k = &weights.weights[static_cast<std::size_t>(xx) * weights.span];
        const std::uint8_t* p = in + static_cast<std::size_t>(weights.first[xx]) * channels;
        for (int c = 0; c < channels; ++c) {
            std::int32_t s = half;
            for (int x = 0; x < weights.count[xx]; ++x) s += p[static_cast<std::size_t>(x) * channels + c] * k[x];
            *out++ = clip8(s);
        }
    }
}

void resample_across(const std::vector<const std::uint8_t*>& rows, std::size_t row_bytes, const AxisWeights& weights,
                     int index, std::vector<std::int32_t>& sums, std::uint8_t* out) {
    // Summed row by row: the terms of each output value are those of the
    // library's sum, and whole-number sums do not depend on their order.
    sums.assign(row_bytes, 1 << (kWeightBits - 1));
    const std::int32_t* k = &weights.weights[static_cast<std::size_t>(index) * weights.span];
    const int first = weights.first[index];
    for (int y = 0; y < weights.count[index]; ++y) {
        const std::uint8_t* row = rows[static_cast<std::size_t>(first + y)];
        const std::int32_t weight = k[y];
        for (std::size_t j = 0; j < row_bytes; ++j) sums[j] += row[j] * weight;
    }
    for (std::size_t j = 0; j < row_bytes; ++j) out[j] = clip8(sums[j]);
}

}  // namespace plimso::core::transform
