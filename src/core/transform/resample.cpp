// The vector passes are written once, in the per-target namespace below, and
// compiled for each instruction set: Highway's foreach_target includes this
// file again for each target, so what is to be compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/transform/resample.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_RESAMPLE_ONCE
#define PLIMSO_RESAMPLE_ONCE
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

constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);
constexpr int kSplitBits = 11;

// Two 16-bit halves as one word, the first in the low half.
std::int32_t word(std::int32_t first, std::int32_t second) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                     (static_cast<std::uint32_t>(first) & 0xffffu));
}

// The words of split weights that an output position takes.
int split_pairs(const AxisWeights& weights) {
    return (*std::max_element(weights.count.begin(), weights.count.end()) + 1) / 2;
}

// The split weights: `windowed` for the pass along rows of in_size pixels
// (at least 2 x split_pairs), else each position's own taps from its first.
PassWeights split(const AxisWeights& weights, int in_size, bool windowed, bool mirror) {
    PassWeights out;
    const int pairs = split_pairs(weights);
    out.pairs = pairs;
    const std::size_t positions = weights.first.size();
    out.start.resize(positions);
    out.count.resize(positions);
    out.high.assign(positions * pairs * 4, 0);
    out.low.assign(positions * pairs * 4, 0);
    constexpr std::int32_t low_mask = (1 << kSplitBits) - 1;
    std::vector<std::int32_t> taps(static_cast<std::size_t>(2 * pairs));
    for (std::size_t i = 0; i < positions; ++i) {
        const std::size_t from = mirror ? positions - 1 - i : i;
        const int first = weights.first[from];
        out.start[i] = windowed ? std::min(first, in_size - 2 * pairs) : first;
        out.count[i] = weights.count[from];
        std::fill(taps.begin(), taps.end(), 0);
        std::copy_n(&weights.weights[from * weights.span], weights.count[from], taps.begin() + (first - out.start[i]));
        for (int q = 0; q < pairs; ++q) {
            const std::int32_t a = taps[static_cast<std::size_t>(2 * q)];
            const std::int32_t b = taps[static_cast<std::size_t>(2 * q + 1)];
            const std::size_t at = (i * pairs + q) * 4;
            std::fill_n(&out.high[at], 3, word(a >> kSplitBits, b >> kSplitBits));
            std::fill_n(&out.low[at], 3, word(a & low_mask, b & low_mask));
        }
    }
    return out;
}

// Asks for the pixels that the pass along rows reads of rows from .. to - 1
// (images mostly come from memory, not the caches): fetched while the rows
// before them are resampled, they are there when their turn comes.
void prefetch_rows(const std::uint8_t* const* sources, int from, int to, int pixel_bytes, const PassWeights& parts) {
    const auto [first, last] = std::minmax(parts.start.front(), parts.start.back());
    const std::size_t begin = static_cast<std::size_t>(first) * pixel_bytes;
    const std::size_t end = (static_cast<std::size_t>(last) + 2 * parts.pairs) * pixel_bytes;
    for (int y = from; y < to; ++y) {
        for (std::size_t at = begin; at < end; at += 64) hwy::Prefetch(sources[y] + at);
    }
}

}  // namespace
}  // namespace plimso::core::transform
#endif  // PLIMSO_RESAMPLE_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::transform::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
namespace simd = plimso::core::simd::HWY_NAMESPACE;

// The 32-bit sums of a split multiply-add, shifted down to 8 bits.
template <class D>
hn::VFromD<D> finish(D d, hn::VFromD<D> high, hn::VFromD<D> low) {
    return hn::ShiftRight<kWeightBits>(hn::Add(hn::Add(hn::ShiftLeft<kSplitBits>(high), low), hn::Set(d, kHalf)));
}

// The pass along the rows in[0 .. groups - 1] of D (one to each group of
// lanes; they share their weights) from output pixel `from` on, a step of
// V vectors at a time while a whole step remains; returns where it stopped.
// Each lane is a byte of the output (a channel of a colour pixel): vector k
// of a step holds, in group g, the bytes at simd::slot(k, 0) of row g's
// bytes of the step. The weights are in the order of the output (mirrored
// by split). kPairs is parts.pairs where it is known when compiled (the
// common few, without a loop), else 0.
template <int kPixelBytes, std::size_t V, int kPairs, class D>
std::size_t along_steps(D d, const std::uint8_t* const* in, std::uint8_t* const* out, const PassWeights& parts,
                        std::size_t from) {
    constexpr std::size_t kGroups = simd::kGroups<D>;
    constexpr std::size_t kStep = V * simd::kGroupLanes<D> / kPixelBytes;  // output pixels of a step
    static_assert(kStep * kPixelBytes == V * simd::kGroupLanes<D>);
    const int pairs = kPairs > 0 ? kPairs : parts.pairs;
    const std::size_t n = parts.start.size();
    std::size_t x = from;
    for (; x + kStep <= n; x += kStep) {
        hn::VFromD<D> sums[V];
        simd::unroll<V>([&](auto k) {
            constexpr std::size_t kByte = simd::slot<D, V>(k, 0);
            constexpr std::size_t kChannel = kByte % kPixelBytes;
            const std::size_t pixel = x + kByte / kPixelBytes;
            const std::size_t at = static_cast<std::size_t>(parts.start[pixel]) * kPixelBytes + kChannel;
            const std::int32_t* high_weights = parts.high_at(pixel, 0) + kChannel;
            const std::int32_t* low_weights = parts.low_at(pixel, 0) + kChannel;
            auto high = hn::Zero(d), low = hn::Zero(d);
            for (int q = 0; q < pairs; ++q) {
                const std::uint8_t* taps[kGroups];
                for (std::size_t g = 0; g < kGroups; ++g) taps[g] = in[g] + at + 2 * kPixelBytes * q;
                const auto v = simd::pair_lanes<kPixelBytes>(d, taps);
                high = simd::mul_add_pairs(d, v, hn::LoadDup128(d, high_weights + 4 * q), high);
                low = simd::mul_add_pairs(d, v, hn::LoadDup128(d, low_weights + 4 * q), low);
            }
            sums[k] = finish(d, high, low);
        });
        simd::store_rows(d, sums, out, x * kPixelBytes);
    }
    return x;
}

// The pass along colour rows y .. rows - 1, as many rows at a time as D
// has groups, each row's last pixels one at a time; the rows left over
// take half vectors.
template <int kPairs, class D>
void along_colour(D d, const std::uint8_t* const* sources, std::uint8_t* const* targets, int y, int rows,
                  const PassWeights& parts) {
    constexpr int kRows = static_cast<int>(simd::kGroups<D>);
    const hn::CappedTag<std::int32_t, 1> one;
    for (; y + kRows <= rows; y += kRows) {
        prefetch_rows(sources, y + 2, std::min(y + 2 + kRows, rows), 4, parts);
        const std::size_t x = along_steps<4, 4, kPairs>(d, sources + y, targets + y, parts, 0);
        for (int r = 0; r < kRows; ++r) along_steps<4, 4, kPairs>(one, sources + y + r, targets + y + r, parts, x);
    }
    if constexpr (kRows > 1) along_colour<kPairs>(hn::Half<D>(), sources, targets, y, rows, parts);
}

}  // namespace

// The pass along `rows` rows of pixel_bytes-byte pixels (1 or 4).
void AlongRows(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows, int pixel_bytes,
               const PassWeights& parts) {
    if (pixel_bytes == 4) {
        const hn::ScalableTag<std::int32_t> d;
        switch (parts.pairs) {
            case 1: return along_colour<1>(d, sources, targets, 0, rows, parts);
            case 2: return along_colour<2>(d, sources, targets, 0, rows, parts);
            default: return along_colour<0>(d, sources, targets, 0, rows, parts);
        }
    }
    // Grey pixels a lane at a time: neighbouring lanes would need weights of
    // their own.
    for (int y = 0; y < rows; ++y) {
        prefetch_rows(sources, y + 2, std::min(y + 3, rows), 1, parts);
        along_steps<1, 1, 0>(hn::CappedTag<std::int32_t, 1>(), sources + y, targets + y, parts, 0);
    }
}

namespace {

// One output row of the pass across rows from byte j on, a step of V
// vectors at a time while a whole step remains; returns where it stopped.
// `taps` are the `count` input rows it combines with the weights of
// `position`, two at a time (an odd last one with itself, under a weight of
// 0); kPairs is (count + 1) / 2 where it is known when compiled, else 0.
template <std::size_t V, int kPairs, class D>
std::size_t across_steps(D d, const std::uint8_t* const* taps, int count, const PassWeights& parts,
                         std::size_t position, std::size_t j, std::size_t bytes, std::uint8_t* out) {
    constexpr std::size_t kStep = V * hn::MaxLanes(d);
    const int pairs = kPairs > 0 ? kPairs : (count + 1) / 2;
    for (; j + kStep <= bytes; j += kStep) {
        hn::VFromD<D> high[V], low[V];
        simd::unroll<V>([&](auto k) { high[k] = low[k] = hn::Zero(d); });
        for (int q = 0; q < pairs; ++q) {
            hn::VFromD<D> v[V];
            simd::pair_words(d, taps[2 * q] + j, taps[2 * q + 1 < count ? 2 * q + 1 : 2 * q] + j, v);
            const auto wh = hn::Set(d, *parts.high_at(position, q));
            const auto wl = hn::Set(d, *parts.low_at(position, q));
            simd::unroll<V>([&](auto k) {
                high[k] = simd::mul_add_pairs(d, v[k], wh, high[k]);
                low[k] = simd::mul_add_pairs(d, v[k], wl, low[k]);
            });
        }
        hn::VFromD<D> sums[V];
        simd::unroll<V>([&](auto k) { sums[k] = finish(d, high[k], low[k]); });
        simd::store_bytes(d, sums, out + j);
    }
    return j;
}

template <int kPairs>
void across_row(const std::uint8_t* const* taps, int count, const PassWeights& parts, std::size_t position,
                std::size_t bytes, std::uint8_t* out) {
    const std::size_t j =
        across_steps<4, kPairs>(hn::ScalableTag<std::int32_t>(), taps, count, parts, position, 0, bytes, out);
    across_steps<1, kPairs>(hn::CappedTag<std::int32_t, 1>(), taps, count, parts, position, j, bytes, out);
}

}  // namespace

// One output row of `bytes` bytes of the pass across rows: `taps` are the
// `count` input rows it combines with the weights of `position`. Whole
// vectors, then a byte at a time.
void AcrossRow(const std::uint8_t* const* taps, int count, const PassWeights& parts, std::size_t position,
               std::size_t bytes, std::uint8_t* out) {
    switch ((count + 1) / 2) {
        case 1: return across_row<1>(taps, count, parts, position, bytes, out);
        case 2: return across_row<2>(taps, count, parts, position, bytes, out);
        default: return across_row<0>(taps, count, parts, position, bytes, out);
    }
}

}  // namespace plimso::core::transform::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::transform {

HWY_EXPORT(AlongRows);
HWY_EXPORT(AcrossRow);

AxisWeights bicubic_weights(int in_size, int out_size) { return filter_weights(in_size, out_size, bicubic, 2.0); }

AxisWeights bilinear_weights(int in_size, int out_size) { return filter_weights(in_size, out_size, bilinear, 1.0); }

int along_row_pixels(const AxisWeights& weights, int in_size) {
    return 2 * split_pairs(weights) > in_size ? in_size + 1 : in_size;
}

PassWeights along_weights(const AxisWeights& weights, int readable, bool mirror) {
    return split(weights, readable, true, mirror);
}

PassWeights across_weights(const AxisWeights& weights) { return split(weights, 0, false, false); }

void resample_along(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows, int pixel_bytes,
                    const PassWeights& weights) {
    HWY_DYNAMIC_DISPATCH(AlongRows)(sources, targets, rows, pixel_bytes, weights);
}

void resample_across(const std::uint8_t* const* rows, std::size_t bytes, const PassWeights& weights, int index,
                     std::uint8_t* out) {
    const std::size_t at = static_cast<std::size_t>(index);
    HWY_DYNAMIC_DISPATCH(AcrossRow)(rows + weights.start[at], weights.count[at], weights, at, bytes, out);
}

}  // namespace plimso::core::transform
#endif  // HWY_ONCE
