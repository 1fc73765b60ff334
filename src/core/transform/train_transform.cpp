// The vector passes of the resize are written once, in the per-target
// namespace below, and compiled for each instruction set: Highway's
// foreach_target includes this file again for each target, so what is to be
// compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/transform/train_transform.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_TRAIN_TRANSFORM_ONCE
#define PLIMSO_TRAIN_TRANSFORM_ONCE
#include "core/transform/train_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/transform/resample.hpp"

namespace plimso::core::transform {

namespace {

bool fits(int side) { return side >= 1 && side <= kMaxTrainSide; }

// Python's round() of a float: to the nearest whole number, halves to even
// (the default rounding mode, which the interpreter never changes).
double round_half_even(double value) { return std::nearbyint(value); }

constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

// The weights of a pass for 16-bit multiply-adds: each weight k split into
// k >> 11 and k & 2047, which fit in 16 bits, two taps to a 32-bit word (the
// first in its low half), each word in three places of four (a 128-bit
// block, a place for each channel of a colour pixel) and 0 in the fourth. The
// sums of the pixels times either part, the first shifted back by 11 bits,
// add up to the sum of the pixels times the weights, in the 32-bit
// arithmetic that wraps: the library's sum, which fits in 32 bits, exactly.
// The fourth channel's sum of 0 is the 0 the library sets there.
//
// Along the rows, every output position reads a window of the same number of
// input pixels (2 x pairs, inside the input), its own weights in their place
// and zeros around them: the same work for every pixel, without branches
// that the processor would mispredict.
struct SplitWeights {
    int pairs = 0;                    // words per output position
    std::vector<int> start;           // the first input position each output position reads
    std::vector<std::int32_t> high;   // per output position, `pairs` words for four channels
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

// The words of split weights that an output position takes.
int split_pairs(const AxisWeights& weights) {
    return (*std::max_element(weights.count.begin(), weights.count.end()) + 1) / 2;
}

// The split weights: `windowed` for the pass along rows of in_size pixels
// (at least 2 x split_pairs), else each position's own taps from its first.
// Mirrored, output position i takes the weights of position n - 1 - i.
SplitWeights split(const AxisWeights& weights, int in_size, bool windowed, bool mirror = false) {
    SplitWeights out;
    const int pairs = split_pairs(weights);
    out.pairs = pairs;
    const std::size_t positions = weights.first.size();
    out.start.resize(positions);
    out.high.assign(positions * pairs * 4, 0);
    out.low.assign(positions * pairs * 4, 0);
    constexpr std::int32_t low_mask = (1 << kSplitBits) - 1;
    std::vector<std::int32_t> taps(static_cast<std::size_t>(2 * pairs));
    for (std::size_t i = 0; i < positions; ++i) {
        const std::size_t from = mirror ? positions - 1 - i : i;
        const int first = weights.first[from];
        out.start[i] = windowed ? std::min(first, in_size - 2 * pairs) : first;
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
void prefetch_rows(const std::uint8_t* const* sources, int from, int to, int pixel_bytes, const SplitWeights& parts) {
    const auto [first, last] = std::minmax(parts.start.front(), parts.start.back());
    const std::size_t begin = static_cast<std::size_t>(first) * pixel_bytes;
    const std::size_t end = (static_cast<std::size_t>(last) + 2 * parts.pairs) * pixel_bytes;
    for (int y = from; y < to; ++y) {
        for (std::size_t at = begin; at < end; at += 64) hwy::Prefetch(sources[y] + at);
    }
}

}  // namespace
}  // namespace plimso::core::transform
#endif  // PLIMSO_TRAIN_TRANSFORM_ONCE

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
std::size_t along_steps(D d, const std::uint8_t* const* in, std::uint8_t* const* out, const SplitWeights& parts,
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
                  const SplitWeights& parts) {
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

// The pass along `rows` rows of pixel_bytes-byte pixels (1 or 4) with
// split weights: sources[i] points at row i's first pixel of the box,
// targets[i] at its output row.
void AlongRows(const std::uint8_t* const* sources, std::uint8_t* const* targets, int rows, int pixel_bytes,
               const SplitWeights& parts) {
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
std::size_t across_steps(D d, const std::uint8_t* const* taps, int count, const SplitWeights& parts,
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
void across_row(const std::uint8_t* const* taps, int count, const SplitWeights& parts, std::size_t position,
                std::size_t bytes, std::uint8_t* out) {
    const std::size_t j =
        across_steps<4, kPairs>(hn::ScalableTag<std::int32_t>(), taps, count, parts, position, 0, bytes, out);
    across_steps<1, kPairs>(hn::CappedTag<std::int32_t, 1>(), taps, count, parts, position, j, bytes, out);
}

}  // namespace

// One output row of `bytes` bytes of the pass across rows: `taps` are the
// `count` input rows it combines with the weights of `position`. Whole
// vectors, then a byte at a time.
void AcrossRow(const std::uint8_t* const* taps, int count, const SplitWeights& parts, std::size_t position,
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

namespace {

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

Result<Size> resized_size(const ResizeTarget& target, Size in) {
    if (!fits(in.height) || !fits(in.width)) return Status::delegate("image side out of range");
    Size out = target.exact;
    if (target.shorter > 0) {
        if (!fits(target.shorter)) return Status::delegate("resize side out of range");
        // The longer side is shorter * longer / shorter as a float, truncated;
        // the product and both sides are exact in a double.
        const bool wide = in.width > in.height;
        const std::int64_t shorter_in = wide ? in.height : in.width;
        const std::int64_t longer_in = wide ? in.width : in.height;
        const double longer = static_cast<double>(target.shorter * longer_in) / static_cast<double>(shorter_in);
        if (!(longer < kMaxTrainSide + 1.0)) return Status::delegate("resize side out of range");
        const int longer_out = static_cast<int>(longer);
        out = wide ? Size{target.shorter, longer_out} : Size{longer_out, target.shorter};
    }
    if (!fits(out.height) || !fits(out.width)) return Status::delegate("resize side out of range");
    return out;
}

Result<TrainParams> draw_train_params(Size in, const CropSettings& settings, TrainDraws& draws) {
    TrainParams params;
    Box& box = params.box;
    bool found = false;
    const double area = static_cast<double>(static_cast<std::int64_t>(in.height) * in.width);
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
        Result<double> share = draws.uniform(settings.scale[0], settings.scale[1]);
        if (!share.ok()) return share.status();
        const double target_area = area * *share;
        Result<double> aspect = draws.exp_uniform(settings.log_ratio[0], settings.log_ratio[1]);
        if (!aspect.ok()) return aspect.status();
        const double w = round_half_even(std::sqrt(target_area * *aspect));
        const double h = round_half_even(std::sqrt(target_area / *aspect));
        if (0 < w && w <= in.width && 0 < h && h <= in.height) {
            box.height = static_cast<int>(h);
            box.width = static_cast<int>(w);
            Result<std::int64_t> top = draws.below(in.height - box.height + 1);
            if (!top.ok()) return top.status();
            Result<std::int64_t> left = draws.below(in.width - box.width + 1);
            if (!left.ok()) return left.status();
            if (*top < 0 || *top > in.height - box.height || *left < 0 || *left > in.width - box.width) {
                return Status::invalid("a crop offset was drawn outside its range");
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
            return Status::invalid("the central crop of the ratio range is empty");
        }
        box.height = static_cast<int>(h);
        box.width = static_cast<int>(w);
        box.top = (in.height - box.height) / 2;
        box.left = (in.width - box.width) / 2;
    }
    Result<double> flip = draws.unit();
    if (!flip.ok()) return flip.status();
    params.flip = static_cast<float>(*flip) < static_cast<float>(settings.flip_probability);
    return params;
}

Status bilinear_box_resize(const PixelRows& in, Box box, const PixelRows& out, bool mirror) {
    const int pb = in.pixel_bytes;
    if ((pb != 1 && pb != 4) || out.pixel_bytes != pb || box.top < 0 || box.left < 0 || box.height < 1 ||
        box.width < 1 || box.top > in.height - box.height || box.left > in.width - box.width || out.width < 1 ||
        out.height < 1) {
        return Status::invalid("resize arguments out of range");
    }
    return capture([&]() -> Status {
        const std::size_t offset = static_cast<std::size_t>(box.left) * pb;
        const std::size_t out_bytes = static_cast<std::size_t>(out.width) * pb;
        const bool along_rows_needed = out.width != box.width;
        const bool across_rows_needed = out.height != box.height;
        const AxisWeights weights = along_rows_needed ? bilinear_weights(box.width, out.width) : AxisWeights();
        // The box's rows, from its first pixel.
        std::vector<const std::uint8_t*> sources(static_cast<std::size_t>(box.height));
        for (int y = 0; y < box.height; ++y) sources[static_cast<std::size_t>(y)] = in.rows[box.top + y] + offset;
        // The pass along the rows reads windows of an even number of pixels;
        // where one is wider than the box (an odd box, all of which one output
        // pixel takes), it reads copies of the rows with a pixel of zeros
        // added, which takes no weight.
        std::vector<std::uint8_t> padded;
        int readable = box.width;
        if (along_rows_needed && 2 * split_pairs(weights) > box.width) {
            readable = box.width + 1;
            const std::size_t row_bytes = static_cast<std::size_t>(readable) * pb;
            padded.assign(static_cast<std::size_t>(box.height) * row_bytes, 0);
            for (std::size_t y = 0; y < sources.size(); ++y) {
                std::memcpy(&padded[y * row_bytes], sources[y], row_bytes - pb);
                sources[y] = &padded[y * row_bytes];
            }
        }
        const SplitWeights parts = along_rows_needed ? split(weights, readable, true, mirror) : SplitWeights();
        const auto along_rows = [&](const std::uint8_t* const* from, std::uint8_t* const* to, int rows) {
            HWY_DYNAMIC_DISPATCH(AlongRows)(from, to, rows, pb, parts);
        };
        if (!across_rows_needed) {
            if (along_rows_needed) {
                along_rows(sources.data(), out.rows, out.height);
                return Status::success();
            }
            // The library copies the pixels whole, their fourth bytes with them.
            for (int y = 0; y < out.height; ++y) {
                std::memcpy(out.rows[y], sources[static_cast<std::size_t>(y)], out_bytes);
                if (mirror) reverse_pixels(out.rows[y], out.width, pb);
            }
            return Status::success();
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
            along_rows(&sources[static_cast<std::size_t>(first)], targets.data(), last - first);
            std::copy(targets.begin(), targets.end(), sources.begin() + first);
        }
        for (int y = 0; y < out.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y);
            HWY_DYNAMIC_DISPATCH(AcrossRow)(&sources[static_cast<std::size_t>(row_weights.first[at])],
                                            row_weights.count[at], row_parts, at, out_bytes, out.rows[y]);
            if (!along_rows_needed) {
                if (pb == 4) {
                    for (std::size_t j = 3; j < out_bytes; j += 4) out.rows[y][j] = 0;
                }
                if (mirror) reverse_pixels(out.rows[y], out.width, pb);
            }
        }
        return Status::success();
    });
}

Status train_geometry(const PixelRows& in, Size resized, const TrainParams* params, const PixelRows& out) {
    const Box whole{0, 0, in.height, in.width};
    if (params == nullptr) return bilinear_box_resize(in, whole, out, false);
    if (resized == Size{in.height, in.width}) return bilinear_box_resize(in, params->box, out, params->flip);
    if (!fits(resized.height) || !fits(resized.width)) return Status::invalid("resize arguments out of range");
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t*> rows;
    Status made = capture([&] {
        const std::size_t row_bytes = static_cast<std::size_t>(resized.width) * in.pixel_bytes;
        pixels.resize(row_bytes * resized.height);
        rows.resize(static_cast<std::size_t>(resized.height));
        for (int y = 0; y < resized.height; ++y) rows[static_cast<std::size_t>(y)] = pixels.data() + y * row_bytes;
        return Status::success();
    });
    if (!made.ok()) return made;
    const PixelRows middle{rows.data(), resized.width, resized.height, in.pixel_bytes};
    Status status = bilinear_box_resize(in, whole, middle, false);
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

}  // namespace plimso::core::transform

#endif  // HWY_ONCE
