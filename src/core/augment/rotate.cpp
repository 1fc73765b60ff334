// The vector kernel of the rotation is written once, in the per-target
// namespace below, and compiled for each instruction set: Highway's
// foreach_target includes this file again for each target, so what is to be
// compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/augment/rotate.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_ROTATE_ONCE
#define PLIMSO_ROTATE_ONCE
#include "core/augment/rotate.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plimso::core::augment {
namespace {

// OpenCV's fixed-point scheme for bilinear warps: source positions carry
// 5 fractional bits (a 32 x 32 grid of weights), the per-column and per-row
// terms are rounded at 10 fractional bits first, and the four weights of a
// position, (32 - fx)(32 - fy) and so on, are integers summing to 1024.
constexpr int kInterBits = 5;
constexpr int kAbBits = 10;
constexpr double kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = (1 << kAbBits) / (1 << kInterBits) / 2;

// Sides up to this keep every source position of a rotation about the centre
// well inside the 16-bit range in which OpenCV holds them, so our kernel
// agrees with it, and every byte offset in an image (below 2^30) inside the
// 32-bit lanes of the kernel; larger images go to OpenCV itself.
constexpr std::int64_t kMaxKernelSide = 16384;

// cvRound: to nearest, ties to even (the default rounding mode).
int round_to_int(double v) { return static_cast<int>(std::lrint(v)); }

// The inverse mapping of one rotation in OpenCV's fixed point: the source
// position of output pixel (x, y), in 1/1024 pixel, is
// (row_x(y) + column_x[x], row_y(y) + column_y[x]).
struct InverseMap {
    double m[6];
    std::vector<int> column_x, column_y;

    InverseMap(const cv::Mat& forward, std::int64_t width) {
        const double* f = forward.ptr<double>();
        std::copy(f, f + 6, m);
        // The matrix inverted as the warp inverts it, in the same operations.
        double d = m[0] * m[4] - m[1] * m[3];
        d = d != 0 ? 1. / d : 0;
        const double a11 = m[4] * d, a22 = m[0] * d;
        m[0] = a11;
        m[1] *= -d;
        m[3] *= -d;
        m[4] = a22;
        const double b1 = -m[0] * m[2] - m[1] * m[5];
        const double b2 = -m[3] * m[2] - m[4] * m[5];
        m[2] = b1;
        m[5] = b2;
        column_x.assign(static_cast<std::size_t>(width), 0);
        column_y.assign(static_cast<std::size_t>(width), 0);
        for (std::int64_t x = 0; x < width; ++x) {
            column_x[x] = round_to_int(m[0] * static_cast<double>(x) * kAbScale);
            column_y[x] = round_to_int(m[3] * static_cast<double>(x) * kAbScale);
        }
    }

    int row_x(std::int64_t y) const { return round_to_int((m[1] * static_cast<double>(y) + m[2]) * kAbScale) + kRoundDelta; }
    int row_y(std::int64_t y) const { return round_to_int((m[4] * static_cast<double>(y) + m[5]) * kAbScale) + kRoundDelta; }
};

// The source index that stands for position p of a side of `len` pixels
// under a border mode; -1 means "the constant value".
int border_index(int p, int len, Border border) {
    if (static_cast<unsigned>(p) < static_cast<unsigned>(len)) return p;
    switch (border) {
        case Border::constant: return -1;
        case Border::replicate: return p < 0 ? 0 : len - 1;
        case Border::wrap:
            if (p < 0) p -= ((p - len + 1) / len) * len;
            if (p >= len) p %= len;
            return p;
        case Border::reflect:
        case Border::reflect_101: {
            if (len == 1) return 0;
            const int delta = border == Border::reflect_101 ? 1 : 0;
            do {
                if (p < 0) {
                    p = -p - 1 + delta;
                } else {
                    p = len - 1 - (p - len) - delta;
                }
            } while (static_cast<unsigned>(p) >= static_cast<unsigned>(len));
            return p;
        }
    }
    return -1;
}

// The geometry and border settings of the 8-bit kernel.
struct Frame {
    const std::uint8_t* src;
    std::uint8_t* dst;
    int height, width;
    std::ptrdiff_t step;  // bytes per row, in and out
    Border border;
    std::uint8_t cval[4];
    // The last offset in src at which 8 bytes can be read, and 8 more a row
    // further on (the kernel's loads of a pixel's neighbours).
    int last_load;
};

// One output pixel from the fixed-point source position (X, Y) (5 fractional
// bits), exactly: inside, the weighted sum of the 2 x 2 neighbours rounded
// at 10 bits; at the edges, neighbours outside the image come from the
// border mode (a position wholly outside a constant border is the value).
template <int CN>
[[gnu::always_inline]] inline void pixel(const Frame& f, int X, int Y, std::uint8_t* d) {
    const int sx = X >> kInterBits, sy = Y >> kInterBits;
    const int fx = X & 31, fy = Y & 31;
    const int w00 = (32 - fx) * (32 - fy), w01 = fx * (32 - fy), w10 = (32 - fx) * fy, w11 = fx * fy;
    if (static_cast<unsigned>(sx) < static_cast<unsigned>(f.width - 1) &&
        static_cast<unsigned>(sy) < static_cast<unsigned>(f.height - 1)) {
        const std::uint8_t* s = f.src + sy * f.step + sx * CN;
        for (int k = 0; k < CN; ++k) {
            d[k] = static_cast<std::uint8_t>(
                (s[k] * w00 + s[k + CN] * w01 + s[f.step + k] * w10 + s[f.step + k + CN] * w11 + 512) >> 10);
        }
        return;
    }
    if (f.border == Border::constant && (sx >= f.width || sx + 1 < 0 || sy >= f.height || sy + 1 < 0)) {
        for (int k = 0; k < CN; ++k) d[k] = f.cval[k];
        return;
    }
    const int x0 = border_index(sx, f.width, f.border), x1 = border_index(sx + 1, f.width, f.border);
    const int y0 = border_index(sy, f.height, f.border), y1 = border_index(sy + 1, f.height, f.border);
    for (int k = 0; k < CN; ++k) {
        const int v00 = x0 >= 0 && y0 >= 0 ? f.src[y0 * f.step + x0 * CN + k] : f.cval[k];
        const int v01 = x1 >= 0 && y0 >= 0 ? f.src[y0 * f.step + x1 * CN + k] : f.cval[k];
        const int v10 = x0 >= 0 && y1 >= 0 ? f.src[y1 * f.step + x0 * CN + k] : f.cval[k];
        const int v11 = x1 >= 0 && y1 >= 0 ? f.src[y1 * f.step + x1 * CN + k] : f.cval[k];
        d[k] = static_cast<std::uint8_t>((v00 * w00 + v01 * w01 + v10 * w10 + v11 * w11 + 512) >> 10);
    }
}

}  // namespace
}  // namespace plimso::core::augment
#endif  // PLIMSO_ROTATE_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::augment::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
namespace simd = plimso::core::simd::HWY_NAMESPACE;

// The lane indices that spread, in vector k of a step, the lane of the
// pixel of each group's first byte over the group (the pixel whose channels
// the group holds).
template <class D>
struct Spread {
    decltype(hn::IndicesFromVec(D(), hn::Zero(D()))) of[4];
    explicit Spread(D d) {
        constexpr std::size_t kPixels = hn::MaxLanes(D());
        for (std::size_t k = 0; k < 4; ++k) {
            alignas(64) std::int32_t pixel_of[kPixels];
            for (std::size_t i = 0; i < kPixels; ++i) {
                pixel_of[i] = static_cast<std::int32_t>(simd::slot<D, 4>(k, i / simd::kGroupLanes<D>) / 4);
            }
            of[k] = hn::IndicesFromVec(d, hn::Load(d, pixel_of));
        }
    }
};

// The pixels of a step, one to a lane of X and Y (source positions with 5
// fractional bits; their 2 x 2 neighbours from byte offset at[i] of f.src
// on), blended and written to out. Each 32-bit lane holds one channel of a
// pixel (four lanes to a pixel, or one where vectors have fewer lanes): its
// neighbours as bytes, summed along the rows by one multiply-add of bytes
// with (32 - fx, fx) and across them by one of 16-bit values with
// (32 - fy, fy), the same integers as pixel().
template <int CN, class D>
HWY_INLINE void blend_step(D d, const Frame& f, const std::int32_t* at, hn::VFromD<D> X, hn::VFromD<D> Y,
                           const Spread<D>& spread, std::uint8_t* out) {
    const auto v32 = hn::Set(d, 32), mask31 = hn::Set(d, 31);
    const auto fx = hn::And(X, mask31), fy = hn::And(Y, mask31);
    // Bytes 32 - fx, fx, 32 - fx, fx; 16-bit values 32 - fy, fy.
    const auto wx_pair = hn::Or(hn::Sub(v32, fx), hn::ShiftLeft<8>(fx));
    const auto wx = hn::Or(wx_pair, hn::ShiftLeft<16>(wx_pair));
    const auto wy = hn::Or(hn::Sub(v32, fy), hn::ShiftLeft<16>(fy));
    hn::VFromD<D> sums[4];
    simd::unroll<4>([&](auto k) {
        const std::uint8_t* groups[simd::kGroups<D>];
        for (std::size_t g = 0; g < simd::kGroups<D>; ++g) {
            const std::size_t byte = simd::slot<D, 4>(k, g);
            groups[g] = f.src + at[byte / 4] + byte % 4;
        }
        const auto rows = simd::mul_pairs_bytes(d, simd::neighbour_lanes<CN>(d, groups, f.step),
                                                hn::TableLookupLanes(wx, spread.of[k]));
        sums[k] = hn::ShiftRight<10>(
            simd::mul_add_pairs(d, rows, hn::TableLookupLanes(wy, spread.of[k]), hn::Set(d, 512)));
    });
    simd::store_pixels<CN>(d, sums, out);
}

// The pixels of a step that are not `inside` done again by pixel().
template <int CN, class D, class M>
void redo_outside(D d, const Frame& f, hn::VFromD<D> X, hn::VFromD<D> Y, M inside, std::uint8_t* out) {
    constexpr std::size_t kPixels = hn::MaxLanes(D());
    alignas(64) std::int32_t xs[kPixels], ys[kPixels], in[kPixels];
    hn::Store(X, d, xs);
    hn::Store(Y, d, ys);
    hn::Store(hn::VecFromMask(d, inside), d, in);
    for (std::size_t j = 0; j < kPixels; ++j) {
        if (in[j] == 0) pixel<CN>(f, xs[j], ys[j], out + j * CN);
    }
}

// Output pixels x .. of row y, as many at a time as D has lanes, while that
// many remain; returns where it stopped. Positions are computed one pixel
// to a lane and blended by blend_step. A pixel whose neighbours are not all
// inside the image, or whose loads of 8 bytes would leave the buffer, goes
// through pixel() afterwards; a group of pixels all outside a constant
// border are copies of the value.
template <int CN, class D>
int row_steps(D d, const Frame& f, const InverseMap& map, int y, int x) {
    constexpr std::size_t kPixels = hn::MaxLanes(D());
    const auto vx0 = hn::Set(d, map.row_x(y)), vy0 = hn::Set(d, map.row_y(y));
    const auto minus1 = hn::Set(d, -1), one = hn::Set(d, 1);
    const auto end_x = hn::Set(d, f.width - 1), end_y = hn::Set(d, f.height - 1), last_offset = hn::Set(d, f.last_load);
    const auto step = hn::Set(d, static_cast<int>(f.step)), channels = hn::Set(d, CN);
    const Spread<D> spread(d);
    std::uint8_t border_pixels[kPixels * CN];
    for (std::size_t j = 0; j < kPixels * CN; ++j) border_pixels[j] = f.cval[j % CN];
    std::uint8_t* const row = f.dst + static_cast<std::ptrdiff_t>(y) * f.step;
    for (; x + static_cast<int>(kPixels) <= f.width; x += static_cast<int>(kPixels)) {
        const auto X = hn::ShiftRight<kAbBits - kInterBits>(hn::Add(vx0, hn::LoadU(d, &map.column_x[x])));
        const auto Y = hn::ShiftRight<kAbBits - kInterBits>(hn::Add(vy0, hn::LoadU(d, &map.column_y[x])));
        const auto sx = hn::ShiftRight<kInterBits>(X), sy = hn::ShiftRight<kInterBits>(Y);
        auto offsets = hn::Add(hn::Mul(sy, step), hn::Mul(sx, channels));
        const auto inside = hn::And(hn::And(hn::And(sx > minus1, end_x > sx), hn::And(sy > minus1, end_y > sy)),
                                    hn::Not(offsets > last_offset));
        std::uint8_t* const out = row + static_cast<std::ptrdiff_t>(x) * CN;
        const bool all_inside = hn::AllTrue(d, inside);
        if (!all_inside) {
            // A constant border around a rotated image is large: pixels
            // wholly outside are copies of the value.
            if (f.border == Border::constant) {
                const auto outside = hn::Or(hn::Or(sx > end_x, minus1 > hn::Add(sx, one)),
                                            hn::Or(sy > end_y, minus1 > hn::Add(sy, one)));
                if (hn::AllTrue(d, outside)) {
                    std::memcpy(out, border_pixels, sizeof border_pixels);
                    continue;
                }
            }
            // The others read the image's first bytes, and are done again below.
            offsets = hn::IfThenElseZero(inside, offsets);
        }
        alignas(64) std::int32_t at[kPixels];
        hn::Store(offsets, d, at);
        blend_step<CN>(d, f, at, X, Y, spread, out);
        if (!all_inside) redo_outside<CN>(d, f, X, Y, inside, out);
    }
    return x;
}

// The rotation of rows with CN channels: whole vectors of pixels, then one
// pixel at a time.
template <int CN>
void rotate_rows(const Frame& f, const InverseMap& map) {
    for (int y = 0; y < f.height; ++y) {
        const int x = row_steps<CN>(hn::ScalableTag<std::int32_t>(), f, map, y, 0);
        row_steps<CN>(hn::CappedTag<std::int32_t, 1>(), f, map, y, x);
    }
}

}  // namespace

void Rotate1(const Frame& f, const InverseMap& map) { rotate_rows<1>(f, map); }
void Rotate2(const Frame& f, const InverseMap& map) { rotate_rows<2>(f, map); }
void Rotate3(const Frame& f, const InverseMap& map) { rotate_rows<3>(f, map); }
void Rotate4(const Frame& f, const InverseMap& map) { rotate_rows<4>(f, map); }

}  // namespace plimso::core::augment::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::augment {

HWY_EXPORT(Rotate1);
HWY_EXPORT(Rotate2);
HWY_EXPORT(Rotate3);
HWY_EXPORT(Rotate4);

namespace {

std::uint8_t border_byte(double v) {
    // saturate_cast<uchar>: rounded to nearest (ties to even) to an int, then
    // clipped; a value that rounds past the int range comes out of that
    // conversion as INT_MIN (x86-64's cvtsd2si), and so as 0, like NaN.
    if (std::isnan(v) || v <= 0 || v >= 2147483647.5) return 0;
    if (v >= 255) return 255;
    return static_cast<std::uint8_t>(std::lrint(v));
}

int cv_depth(raster::Element element) {
    using raster::Element;
    switch (element) {
        case Element::u8: return CV_8U;
        case Element::u16: return CV_16U;
        case Element::i16: return CV_16S;
        case Element::f32: return CV_32F;
        case Element::f64: return CV_64F;
        default: return -1;
    }
}

}  // namespace

bool rotatable(const raster::Raster& image) {
    return cv_depth(image.element) >= 0 && image.channels >= 1 && image.channels <= 4;
}

Status rotate(const raster::Raster& image, raster::Raster out, double angle, Border border, const std::array<double, 4>& value) {
    if (!rotatable(image)) return Status::invalid("unsupported element type or channel count");
    if (!std::isfinite(angle)) return Status::invalid("the angle must be a finite number");
    if (image.height == 0 || image.width == 0) return Status::success();
    return capture([&]() -> Status {
        const cv::Point2f centre(static_cast<float>((static_cast<double>(image.width) - 1) / 2),
                                 static_cast<float>((static_cast<double>(image.height) - 1) / 2));
        const cv::Mat matrix = cv::getRotationMatrix2D(centre, angle, 1.0);
        const int channels = static_cast<int>(image.channels);
        if (image.element == raster::Element::u8 && image.width <= kMaxKernelSide && image.height <= kMaxKernelSide) {
            const std::int64_t step = image.row_bytes();
            const std::int64_t bytes = image.height * step;
            // An image too small for the kernel's loads is read from a copy
            // with room after it.
            const std::uint8_t* src = static_cast<const std::uint8_t*>(image.data);
            std::vector<std::uint8_t> roomy;
            if (bytes < step + 8) {
                roomy.assign(static_cast<std::size_t>(step + 8), 0);
                std::memcpy(roomy.data(), src, static_cast<std::size_t>(bytes));
                src = roomy.data();
            }
            Frame f{src, static_cast<std::uint8_t*>(out.data), static_cast<int>(image.height),
                    static_cast<int>(image.width), static_cast<std::ptrdiff_t>(step), border, {},
                    static_cast<int>(std::max(bytes, step + 8) - step - 8)};
            for (int k = 0; k < 4; ++k) f.cval[k] = border_byte(value[k]);
            const InverseMap map(matrix, image.width);
            switch (channels) {
                case 1: HWY_DYNAMIC_DISPATCH(Rotate1)(f, map); break;
                case 2: HWY_DYNAMIC_DISPATCH(Rotate2)(f, map); break;
                case 3: HWY_DYNAMIC_DISPATCH(Rotate3)(f, map); break;
                default: HWY_DYNAMIC_DISPATCH(Rotate4)(f, map); break;
            }
            return Status::success();
        }
        const int type = CV_MAKETYPE(cv_depth(image.element), channels);
        const cv::Mat src(static_cast<int>(image.height), static_cast<int>(image.width), type, image.data);
        cv::Mat dst(static_cast<int>(out.height), static_cast<int>(out.width), type, out.data);
        cv::warpAffine(src, dst, matrix, src.size(), cv::INTER_LINEAR, static_cast<int>(border),
                       cv::Scalar(value[0], value[1], value[2], value[3]));
        // warpAffine writes into the given buffer when size and type match;
        // should it ever have allocated its own, copy the result over.
        if (dst.data != out.data) {
            std::memcpy(out.data, dst.data, static_cast<std::size_t>(out.height * out.row_bytes()));
        }
        return Status::success();
    });
}

}  // namespace plimso::core::augment

#endif  // HWY_ONCE
