// The vector passes of the resize are written once, in the per-target
// namespace below, and compiled for each instruction set: Highway's
// foreach_target includes this file again for each target, so what is to be
// compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/imaging/train_transform.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_TRAIN_TRANSFORM_ONCE
#define PLIMSO_TRAIN_TRANSFORM_ONCE
#include "core/imaging/train_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/imaging/resample.hpp"

namespace plimso::core::imaging {

namespace {

bool fits(int side) { return side >= 1 && side <= kMaxTrainSide; }

// Python's round() of a float: to the nearest whole number, halves to even
// (the default rounding mode, which the interpreter never changes).
double round_half_even(double value) { return std::nearbyint(value); }

constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

// The weights of a pass for 16-bit multiply-adds: each weight k split into
// k >> 11 and k & 2047, which fit in 16 bits, two taps to a 32-bit word (the
// first in its low half), each word four times over (a 128-bit lane of
// them). The sums of the pixels times either part, the first shifted back by
// 11 bits, add up to the sum of the pixels times the weights, in the 32-bit
// arithmetic that wraps: the library's sum, which fits in 32 bits, exactly.
//
// Along the rows, every output position reads a window of the same number of
// input pixels (2 x pairs, inside the input), its own weights in their place
// and zeros around them: the same work for every pixel, without branches
// that the processor would mispredict.
struct SplitWeights {
    int pairs = 0;                    // words per output position; 0: the pass sums one value at a time
    std::vector<int> start;           // the first input position each output position reads
    std::vector<std::int32_t> high;   // per output position, `pairs` words of four copies
    std::vector<std::int32_t> low;
    const std::int32_t* high_at(std::size_t position, int pair) const {
        return &high[(position * pairs + pair) * 4];
    }
    const std::int32_t* low_at(std::size_t position, int pair) const { return &low[(position * pairs + pair) * 4]; }
};

constexpr int kSplitBits = 11;

// Two 16-bit halves as one word, the first in the low half.
std::int32_t word(std::int32_t first, std::int32_t second) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                     (static_cast<std::uint32_t>(first) & 0xffffu));
}

// The split weights: `windowed` for the pass along rows of in_size pixels,
// else each position's own taps from its first. No pairs where a window
// does not fit in the input.
SplitWeights split(const AxisWeights& weights, int in_size, bool windowed) {
    SplitWeights out;
    const int pairs = (*std::max_element(weights.count.begin(), weights.count.end()) + 1) / 2;
    if (windowed && 2 * pairs > in_size) return out;
    out.pairs = pairs;
    const std::size_t positions = weights.first.size();
    out.start.resize(positions);
    out.high.assign(positions * pairs * 4, 0);
    out.low.assign(positions * pairs * 4, 0);
    constexpr std::int32_t low_mask = (1 << kSplitBits) - 1;
    std::vector<std::int32_t> taps(static_cast<std::size_t>(2 * pairs));
    for (std::size_t i = 0; i < positions; ++i) {
        const int first = weights.first[i];
        out.start[i] = windowed ? std::min(first, in_size - 2 * pairs) : first;
        std::fill(taps.begin(), taps.end(), 0);
        std::copy_n(&weights.weights[i * weights.span], weights.count[i], taps.begin() + (first - out.start[i]));
        for (int q = 0; q < pairs; ++q) {
            const std::int32_t a = taps[static_cast<std::size_t>(2 * q)];
            const std::int32_t b = taps[static_cast<std::size_t>(2 * q + 1)];
            const std::size_t at = (i * pairs + q) * 4;
            std::fill_n(&out.high[at], 4, word(a >> kSplitBits, b >> kSplitBits));
            std::fill_n(&out.low[at], 4, word(a & low_mask, b & low_mask));
        }
    }
    return out;
}

// The pass along one row, a value at a time: `in` points at the box's first
// pixel. The fourth byte of a colour pixel is summed like the others and
// then set to 0, as the library sets it.
template <int P>
void along_each(const std::uint8_t* in, const AxisWeights& weights, std::uint8_t* out, bool mirror) {
    const int n = static_cast<int>(weights.first.size());
    for (int xx = 0; xx < n; ++xx) {
        const std::int32_t* k = &weights.weights[static_cast<std::size_t>(xx) * weights.span];
        const std::uint8_t* p = in + static_cast<std::size_t>(weights.first[xx]) * P;
        std::uint8_t* d = out + static_cast<std::size_t>(mirror ? n - 1 - xx : xx) * P;
        for (int c = 0; c < P; ++c) {
            std::int32_t sum = kHalf;
            for (int x = 0; x < weights.count[xx]; ++x) sum += p[x * P + c] * k[x];
            d[c] = clip8(sum);
        }
        if constexpr (P == 4) d[3] = 0;
    }
}

// One output row of the pass across rows, a value at a time, from byte j on:
// `taps` are the `count` input rows it combines with the weights k.
void across_each(const std::uint8_t* const* taps, int count, const std::int32_t* k, std::size_t j, std::size_t bytes,
                 std::uint8_t* out) {
    for (; j < bytes; ++j) {
        std::int32_t sum = kHalf;
        for (int t = 0; t < count; ++t) sum += taps[t][j] * k[t];
        out[j] = clip8(sum);
    }
}

// Asks for the pixels that the pass along rows reads of rows from .. to - 1
// (images mostly come from memory, not the caches): fetched while the rows
// before them are resampled, they are there when their turn comes.
void prefetch_rows(const std::uint8_t* const* sources, int from, int to, const SplitWeights& parts) {
    const std::size_t begin = static_cast<std::size_t>(parts.start.front()) * 4;
    const std::size_t end = (static_cast<std::size_t>(parts.start.back()) + 2 * parts.pairs) * 4;
    for (int y = from; y < to; ++y) {
        for (std::size_t at = begin; at < end; at += 64) hwy::Prefetch(sources[y] + at);
    }
}

}  // namespace
}  // namespace plimso::core::imaging
#endif  // PLIMSO_TRAIN_TRANSFORM_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::imaging::HWY_NAMESPACE {
#if PLIMSO_SIMD_VECTOR_TARGET
namespace {
namespace hn = hwy::HWY_NAMESPACE;
using simd::HWY_NAMESPACE::load_chunks;
using simd::HWY_NAMESPACE::pack_bytes;
using simd::HWY_NAMESPACE::store_blocks;

// The 32-bit sums of a split multiply-add, shifted down to 8 bits.
template <class D>
hn::VFromD<D> finish(D d, hn::VFromD<D> high, hn::VFromD<D> low) {
    return hn::ShiftRight<kWeightBits>(hn::Add(hn::Add(hn::ShiftLeft<kSplitBits>(high), low), hn::Set(d, kHalf)));
}

// The sums of output pixel xx of colour rows, two taps to a multiply-add:
// 128-bit block k of the result holds the four channels of rows[k].
template <class D>
HWY_INLINE hn::VFromD<D> colour_pixel(D d32, const std::uint8_t* const* rows, const SplitWeights& parts,
                                      std::size_t xx) {
    const hn::Repartition<std::uint8_t, D> d8;
    const hn::Repartition<std::int16_t, D> d16;
    constexpr std::size_t kRows = hn::MaxLanes(d8) / 16;
    // Two pixels' bytes r0 g0 b0 x0 r1 g1 b1 x1 as the 16-bit values r0 r1 g0 g1 b0 b1 x0 x1.
    alignas(16) static constexpr std::uint8_t kByChannel[16] = {0, 0x80, 4, 0x80, 1, 0x80, 5, 0x80,
                                                                2, 0x80, 6, 0x80, 3, 0x80, 7, 0x80};
    const auto by_channel = hn::LoadDup128(d8, kByChannel);
    std::size_t at = static_cast<std::size_t>(parts.start[xx]) * 4;
    // The pixels of a pair in the low half of each block (the high half is not read).
    const std::uint8_t* chunks[2 * kRows];
    for (std::size_t k = 0; k < kRows; ++k) chunks[2 * k] = chunks[2 * k + 1] = rows[k];
    auto h = hn::Zero(d32), h_odd = hn::Zero(d32), l = hn::Zero(d32), l_odd = hn::Zero(d32);
    for (int q = 0; q < parts.pairs; ++q, at += 8) {
        const auto v = hn::BitCast(d16, hn::TableLookupBytesOr0(load_chunks(d8, chunks, at), by_channel));
        h = hn::ReorderWidenMulAccumulate(d32, v, hn::BitCast(d16, hn::LoadDup128(d32, parts.high_at(xx, q))), h,
                                          h_odd);
        l = hn::ReorderWidenMulAccumulate(d32, v, hn::BitCast(d16, hn::LoadDup128(d32, parts.low_at(xx, q))), l,
                                          l_odd);
    }
    return finish(d32, hn::RearrangeToOddPlusEven(h, h_odd), hn::RearrangeToOddPlusEven(l, l_odd));
}

// The pass along colour rows, one row to each 128-bit block (they share
// their weights), four output pixels to a store. Saturating packs clamp to
// 0..255, as the library's clip does; the fourth byte of each pixel
// becomes 0.
template <class D>
void along_colour(D d32, const std::uint8_t* const* in, std::uint8_t* const* out, const SplitWeights& parts,
                  bool mirror) {
    const hn::Repartition<std::int16_t, D> d16;
    const hn::Repartition<std::uint32_t, D> du32;
    constexpr std::size_t kRows = hn::MaxLanes(du32) / 4;
    const auto colour = hn::Set(du32, 0x00ffffffu);
    const std::size_t n = parts.start.size();
    std::size_t xx = 0;
    for (; xx + 4 <= n; xx += 4) {
        const auto first =
            hn::ReorderDemote2To(d16, colour_pixel(d32, in, parts, xx), colour_pixel(d32, in, parts, xx + 1));
        const auto second =
            hn::ReorderDemote2To(d16, colour_pixel(d32, in, parts, xx + 2), colour_pixel(d32, in, parts, xx + 3));
        auto four = hn::And(hn::BitCast(du32, pack_bytes(first, second)), colour);
        if (mirror) four = hn::Shuffle0123(four);
        store_blocks(du32, four, out, (mirror ? n - 4 - xx : xx) * 4);
    }
    for (; xx < n; ++xx) {
        const auto sum = hn::ReorderDemote2To(d16, colour_pixel(d32, in, parts, xx), hn::Zero(d32));
        alignas(64) std::uint32_t pixels[hn::MaxLanes(du32)];
        hn::Store(hn::And(hn::BitCast(du32, pack_bytes(sum, sum)), colour), du32, pixels);
        for (std::size_t k = 0; k < kRows; ++k) std::memcpy(out[k] + (mirror ? n - 1 - xx : xx) * 4, &pixels[4 * k], 4);
    }
}

}  // namespace

// The pass along `rows` rows of colour pixels with split weights: sources[i]
// points at row i's first pixel of the box, targets[i] at its output row.
// As many rows at a time as a vector has 128-bit blocks, the rest one at a
// time.
void AlongColourRows(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows,
                     const AxisWeights&, const SplitWeights& parts, bool mirror) {
    const hn::ScalableTag<std::int32_t> d32;
    constexpr int kRows = static_cast<int>(hn::MaxLanes(d32) / 4);
    int y = 0;
    for (; y + kRows <= rows; y += kRows) {
        prefetch_rows(sources, y + 2, std::min(y + 2 + kRows, rows), parts);
        along_colour(d32, sources + y, targets + y, parts, mirror);
    }
    for (; y < rows; ++y) {
        prefetch_rows(sources, y + 2, std::min(y + 3, rows), parts);
        along_colour(hn::Full128<std::int32_t>(), sources + y, targets + y, parts, mirror);
    }
}

// One output row of the pass across rows, a vector of bytes at a time,
// while that many bytes remain; returns where it stopped. `taps` are the
// `count` input rows it combines with the weights of `position`.
std::size_t AcrossRow(const std::uint8_t* const* taps, int count, const SplitWeights& parts, std::size_t position,
                      std::size_t bytes, std::uint8_t* out) {
    const hn::ScalableTag<std::uint8_t> d8;
    const hn::Repartition<std::uint16_t, decltype(d8)> du16;
    const hn::Repartition<std::int16_t, decltype(d8)> d16;
    const hn::Repartition<std::int32_t, decltype(d8)> d32;
    const std::size_t step = hn::Lanes(d8);
    const auto zero = hn::Zero(d8);
    std::size_t j = 0;
    for (; j + step <= bytes; j += step) {
        auto h0 = hn::Zero(d32), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
        auto h0_odd = h0, h1_odd = h0, h2_odd = h0, h3_odd = h0, l0_odd = h0, l1_odd = h0, l2_odd = h0, l3_odd = h0;
        for (int t = 0; t < count; t += 2) {
            const auto a = hn::LoadU(d8, taps[t] + j);
            const auto b = t + 1 < count ? hn::LoadU(d8, taps[t + 1] + j) : zero;
            // The two rows' bytes paired, a0 b0 a1 b1 ..., as 16-bit values:
            // within each block, the quarters of its bytes in turn.
            const auto pairs_low = hn::InterleaveLower(d8, a, b), pairs_high = hn::InterleaveUpper(d8, a, b);
            const auto v0 = hn::BitCast(d16, hn::ZipLower(du16, pairs_low, zero));
            const auto v1 = hn::BitCast(d16, hn::ZipUpper(du16, pairs_low, zero));
            const auto v2 = hn::BitCast(d16, hn::ZipLower(du16, pairs_high, zero));
            const auto v3 = hn::BitCast(d16, hn::ZipUpper(du16, pairs_high, zero));
            const auto wh = hn::BitCast(d16, hn::Set(d32, *parts.high_at(position, t / 2)));
            const auto wl = hn::BitCast(d16, hn::Set(d32, *parts.low_at(position, t / 2)));
            h0 = hn::ReorderWidenMulAccumulate(d32, v0, wh, h0, h0_odd);
            h1 = hn::ReorderWidenMulAccumulate(d32, v1, wh, h1, h1_odd);
            h2 = hn::ReorderWidenMulAccumulate(d32, v2, wh, h2, h2_odd);
            h3 = hn::ReorderWidenMulAccumulate(d32, v3, wh, h3, h3_odd);
            l0 = hn::ReorderWidenMulAccumulate(d32, v0, wl, l0, l0_odd);
            l1 = hn::ReorderWidenMulAccumulate(d32, v1, wl, l1, l1_odd);
            l2 = hn::ReorderWidenMulAccumulate(d32, v2, wl, l2, l2_odd);
            l3 = hn::ReorderWidenMulAccumulate(d32, v3, wl, l3, l3_odd);
        }
        const auto sum = [&](auto high, auto high_odd, auto low, auto low_odd) {
            return finish(d32, hn::RearrangeToOddPlusEven(high, high_odd), hn::RearrangeToOddPlusEven(low, low_odd));
        };
        // The packs work within each block, which puts every byte back in its place.
        const auto first = hn::ReorderDemote2To(d16, sum(h0, h0_odd, l0, l0_odd), sum(h1, h1_odd, l1, l1_odd));
        const auto second = hn::ReorderDemote2To(d16, sum(h2, h2_odd, l2, l2_odd), sum(h3, h3_odd, l3, l3_odd));
        hn::StoreU(pack_bytes(first, second), d8, out + j);
    }
    return j;
}

#else  // the fallback: the plain passes, all of the work left to the caller's finish


void AlongColourRows(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows,
                     const AxisWeights& weights, const SplitWeights&, bool mirror) {
    for (int y = 0; y < rows; ++y) along_each<4>(sources[y], weights, targets[y], mirror);
}

std::size_t AcrossRow(const std::uint8_t* const*, int, const SplitWeights&, std::size_t, std::size_t, std::uint8_t*) {
    return 0;
}

#endif  // PLIMSO_SIMD_VECTOR_TARGET

}  // namespace plimso::core::imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::imaging {

HWY_EXPORT(AlongColourRows);
HWY_EXPORT(AcrossRow);

namespace {

// The pass along the rows for `rows` rows: sources[i] points at row i's
// first pixel of the box, targets[i] at its output row.
void along_rows(int pixel_bytes, const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows,
                const AxisWeights& weights, const SplitWeights& parts, bool mirror) {
    if (pixel_bytes == 4 && parts.pairs > 0) {
        HWY_DYNAMIC_DISPATCH(AlongColourRows)(sources, targets, rows, weights, parts, mirror);
        return;
    }
    for (int y = 0; y < rows; ++y) {
        if (pixel_bytes == 1) {
            along_each<1>(sources[y], weights, targets[y], mirror);
        } else {
            along_each<4>(sources[y], weights, targets[y], mirror);
        }
    }
}

// Output row `position` of the pass across rows: `taps` are its input rows.
void across(const std::uint8_t* const* taps, const AxisWeights& weights, const SplitWeights& parts,
            std::size_t position, std::size_t bytes, std::uint8_t* out) {
    const int count = weights.count[position];
    const std::size_t j = HWY_DYNAMIC_DISPATCH(AcrossRow)(taps, count, parts, position, bytes, out);
    across_each(taps, count, &weights.weights[position * weights.span], j, bytes, out);
}

// Reverses the order of the pixels of a row in place.
void reverse_pixels(std::uint8_t* row, int width, int pixel_bytes) {
    if (pixel_bytes == 1) {
        std::reverse(row, row + width);
        return;
    }
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
        std::uint32_t left, right;
        std::memcpy(&left, row + static_cast<std::size_t>(a) * 4, 4);
        std::memcpy(&right, row + static_cast<std::size_t>(b) * 4, 4);
        std::memcpy(row + static_cast<std::size_t>(a) * 4, &right, 4);
        std::memcpy(row + static_cast<std::size_t>(b) * 4, &left, 4);
    }
}

// Channel c's 256 values, converted as the tensor steps convert them.
void conversion_table(std::span<const float> mean, std::span<const float> deviation, std::int64_t c, float* table) {
    const float m = mean[mean.size() == 1 ? 0 : static_cast<std::size_t>(c)];
    const float d = deviation[deviation.size() == 1 ? 0 : static_cast<std::size_t>(c)];
    for (int v = 0; v < 256; ++v) table[v] = (static_cast<float>(v) / 255.0f - m) / d;
}


}  // namespace

io::Result<Size> resized_size(const ResizeTarget& target, Size in) {
    if (!fits(in.height) || !fits(in.width)) return io::Status::delegate("image side out of range");
    Size out = target.exact;
    if (target.shorter > 0) {
        if (!fits(target.shorter)) return io::Status::delegate("resize side out of range");
        // The longer side is shorter * longer / shorter as a float, truncated;
        // the product and both sides are exact in a double.
        const bool wide = in.width > in.height;
        const std::int64_t shorter_in = wide ? in.height : in.width;
        const std::int64_t longer_in = wide ? in.width : in.height;
        const double longer = static_cast<double>(target.shorter * longer_in) / static_cast<double>(shorter_in);
        if (!(longer < kMaxTrainSide + 1.0)) return io::Status::delegate("resize side out of range");
        const int longer_out = static_cast<int>(longer);
        out = wide ? Size{target.shorter, longer_out} : Size{longer_out, target.shorter};
    }
    if (!fits(out.height) || !fits(out.width)) return io::Status::delegate("resize side out of range");
    return out;
}

io::Result<TrainParams> draw_train_params(Size in, const CropSettings& settings, TrainDraws& draws) {
    TrainParams params;
    Box& box = params.box;
    bool found = false;
    const double area = static_cast<double>(static_cast<std::int64_t>(in.height) * in.width);
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
        io::Result<double> share = draws.uniform(settings.scale[0], settings.scale[1]);
        if (!share.ok()) return share.status();
        const double target_area = area * *share;
        io::Result<double> aspect = draws.exp_uniform(settings.log_ratio[0], settings.log_ratio[1]);
        if (!aspect.ok()) return aspect.status();
        const double w = round_half_even(std::sqrt(target_area * *aspect));
        const double h = round_half_even(std::sqrt(target_area / *aspect));
        if (0 < w && w <= in.width && 0 < h && h <= in.height) {
            box.height = static_cast<int>(h);
            box.width = static_cast<int>(w);
            io::Result<std::int64_t> top = draws.below(in.height - box.height + 1);
            if (!top.ok()) return top.status();
            io::Result<std::int64_t> left = draws.below(in.width - box.width + 1);
            if (!left.ok()) return left.status();
            if (*top < 0 || *top > in.height - box.height || *left < 0 || *left > in.width - box.width) {
                return io::Status::invalid("a crop offset was drawn outside its range");
            }
            box.top = static_cast<int>(*top);
            box.left = static_cast<int>(*left);
            found = true;
        }
    }
    if (!found) {
        // The central box of the image, narrowed to the ratio range.
        const double in_ratio = static_cast<double>(in.width) / static_cast<double>(in.height);
        const double low = std::min(settings.ratio[0], settings.ratio[1]);
        const double high = std::max(settings.ratio[0], settings.ratio[1]);
        double w = in.width, h = in.height;
        if (in_ratio < low) {
            h = round_half_even(w / low);
        } else if (in_ratio > high) {
            w = round_half_even(h * high);
        }
        if (!(0 < w && w <= in.width && 0 < h && h <= in.height)) {
            return io::Status::invalid("the central crop of the ratio range is empty");
        }
        box.height = static_cast<int>(h);
        box.width = static_cast<int>(w);
        box.top = (in.height - box.height) / 2;
        box.left = (in.width - box.width) / 2;
    }
    io::Result<double> flip = draws.unit();
    if (!flip.ok()) return flip.status();
    params.flip = static_cast<float>(*flip) < static_cast<float>(settings.flip_probability);
    return params;
}

io::Status bilinear_box_resize(const PixelRows& in, Box box, const PixelRows& out, bool mirror) {
    const int pb = in.pixel_bytes;
    if ((pb != 1 && pb != 4) || out.pixel_bytes != pb || box.top < 0 || box.left < 0 || box.height < 1 ||
        box.width < 1 || box.top > in.height - box.height || box.left > in.width - box.width || out.width < 1 ||
        out.height < 1) {
        return io::Status::invalid("resize arguments out of range");
    }
    return io::capture([&]() -> io::Status {
        const std::size_t offset = static_cast<std::size_t>(box.left) * pb;
        const std::size_t out_bytes = static_cast<std::size_t>(out.width) * pb;
        const bool along_rows_needed = out.width != box.width;
        const bool across_rows_needed = out.height != box.height;
        const AxisWeights weights = along_rows_needed ? bilinear_weights(box.width, out.width) : AxisWeights();
        const SplitWeights parts = along_rows_needed && pb == 4 ? split(weights, box.width, true) : SplitWeights();
        // The box's rows, from its first pixel.
        std::vector<const std::uint8_t*> sources(static_cast<std::size_t>(box.height));
        for (int y = 0; y < box.height; ++y) sources[static_cast<std::size_t>(y)] = in.rows[box.top + y] + offset;
        if (!across_rows_needed) {
            if (along_rows_needed) {
                along_rows(pb, sources.data(), out.rows, out.height, weights, parts, mirror);
                return io::Status::success();
            }
            // The library copies the pixels whole, their fourth bytes with them.
            for (int y = 0; y < out.height; ++y) {
                std::memcpy(out.rows[y], sources[static_cast<std::size_t>(y)], out_bytes);
                if (mirror) reverse_pixels(out.rows[y], out.width, pb);
            }
            return io::Status::success();
        }
        const AxisWeights row_weights = bilinear_weights(box.height, out.height);
        const SplitWeights row_parts = split(row_weights, box.height, false);
        // With a pass along the rows first, only the rows the pass across
        // reads are resampled (into scratch), and mirrored there, which the
        // pass across keeps.
        std::vector<std::uint8_t> scratch;
        if (along_rows_needed) {
            const int first = row_weights.first.front();
            const int last = row_weights.first.back() + row_weights.count.back();
            scratch.resize(static_cast<std::size_t>(last - first) * out_bytes);
            std::vector<std::uint8_t*> targets(static_cast<std::size_t>(last - first));
            for (int y = first; y < last; ++y) {
                targets[static_cast<std::size_t>(y - first)] =
                    scratch.data() + static_cast<std::size_t>(y - first) * out_bytes;
            }
            along_rows(pb, &sources[static_cast<std::size_t>(first)], targets.data(), last - first, weights,
                       parts, mirror);
            std::copy(targets.begin(), targets.end(), sources.begin() + first);
        }
        for (int y = 0; y < out.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y);
            across(&sources[static_cast<std::size_t>(row_weights.first[at])], row_weights, row_parts, at,
                   out_bytes, out.rows[y]);
            if (!along_rows_needed) {
                if (pb == 4) {
                    for (std::size_t j = 3; j < out_bytes; j += 4) out.rows[y][j] = 0;
                }
                if (mirror) reverse_pixels(out.rows[y], out.width, pb);
            }
        }
        return io::Status::success();
    });
}

io::Status train_geometry(const PixelRows& in, Size resized, const TrainParams* params, const PixelRows& out) {
    const Box whole{0, 0, in.height, in.width};
    if (params == nullptr) return bilinear_box_resize(in, whole, out, false);
    if (resized == Size{in.height, in.width}) return bilinear_box_resize(in, params->box, out, params->flip);
    if (!fits(resized.height) || !fits(resized.width)) return io::Status::invalid("resize arguments out of range");
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t*> rows;
    io::Status made = io::capture([&] {
        const std::size_t row_bytes = static_cast<std::size_t>(resized.width) * in.pixel_bytes;
        pixels.resize(row_bytes * resized.height);
        rows.resize(static_cast<std::size_t>(resized.height));
        for (int y = 0; y < resized.height; ++y) rows[static_cast<std::size_t>(y)] = pixels.data() + y * row_bytes;
        return io::Status::success();
    });
    if (!made.ok()) return made;
    const PixelRows middle{rows.data(), resized.width, resized.height, in.pixel_bytes};
    io::Status status = bilinear_box_resize(in, whole, middle, false);
    if (!status.ok()) return status;
    return bilinear_box_resize(middle, params->box, out, params->flip);
}

void normalized_planes(const ByteGrid& in, std::span<const float> mean, std::span<const float> deviation, float* out) {
    const std::int64_t plane = in.height * in.width;
    if (in.channels == 3 && in.strides[2] == 1 && in.strides[1] == 3 && in.strides[0] == 3 * in.width) {
        // Packed colour pixels, as the engines return them: one read of each.
        float t0[256], t1[256], t2[256];
        conversion_table(mean, deviation, 0, t0);
        conversion_table(mean, deviation, 1, t1);
        conversion_table(mean, deviation, 2, t2);
        float* o0 = out;
        float* o1 = out + plane;
        float* o2 = out + 2 * plane;
        const std::uint8_t* p = in.data;
        std::int64_t i = 0;
        // Four pixels at a time, read before anything is stored: the stores
        // may alias the pixels as far as the compiler knows, and four values
        // of a plane in one block let it use one vector store for them.
        for (; i + 4 <= plane; i += 4, p += 12) {
            std::uint8_t v[12];
            std::memcpy(v, p, sizeof v);
            const float r[4] = {t0[v[0]], t0[v[3]], t0[v[6]], t0[v[9]]};
            const float g[4] = {t1[v[1]], t1[v[4]], t1[v[7]], t1[v[10]]};
            const float b[4] = {t2[v[2]], t2[v[5]], t2[v[8]], t2[v[11]]};
            std::memcpy(o0 + i, r, sizeof r);
            std::memcpy(o1 + i, g, sizeof g);
            std::memcpy(o2 + i, b, sizeof b);
        }
        for (; i < plane; ++i, p += 3) {
            o0[i] = t0[p[0]];
            o1[i] = t1[p[1]];
            o2[i] = t2[p[2]];
        }
        return;
    }
    for (std::int64_t c = 0; c < in.channels; ++c) {
        float table[256];
        conversion_table(mean, deviation, c, table);
        float* target = out + c * plane;
        const std::uint8_t* base = in.data + c * in.strides[2];
        for (std::int64_t y = 0; y < in.height; ++y) {
            const std::uint8_t* row = base + y * in.strides[0];
            for (std::int64_t x = 0; x < in.width; ++x) *target++ = table[row[x * in.strides[1]]];
        }
    }
}

}  // namespace plimso::core::imaging

#endif  // HWY_ONCE
