// The vector kernel of the rotation is written once, in the per-target
// namespace below, and compiled for each instruction set: Highway's
// foreach_target includes this file again for each target, so what is to be
// compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/pixels/rotate.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_ROTATE_ONCE
#define PLIMSO_ROTATE_ONCE
#include "core/pixels/rotate.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plimso::core::pixels {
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
// well inside the 16-bit range in which OpenCV holds them, so our kernels
// agree with it; larger images go to OpenCV itself.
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
        // Four spare entries let the vector kernel read whole groups.
        column_x.assign(static_cast<std::size_t>(width) + 4, 0);
        column_y.assign(static_cast<std::size_t>(width) + 4, 0);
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

// The geometry and border settings every 8-bit kernel shares.
struct Frame {
    const std::uint8_t* src;
    std::uint8_t* dst;
    int height, width;
    std::ptrdiff_t step;  // bytes per row, in and out
    Border border;
    std::uint8_t cval[4];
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

// Output columns [x, width) of row y, one pixel at a time.
template <int CN>
inline void row_scalar(const Frame& f, const InverseMap& map, int X0, int Y0, int y, int x) {
    std::uint8_t* d = f.dst + y * f.step;
    for (; x < f.width; ++x) {
        const int X = (X0 + map.column_x[x]) >> (kAbBits - kInterBits);
        const int Y = (Y0 + map.column_y[x]) >> (kAbBits - kInterBits);
        pixel<CN>(f, X, Y, d + x * CN);
    }
}

template <int CN>
void rotate_scalar(const Frame& f, const InverseMap& map) {
    for (int y = 0; y < f.height; ++y) row_scalar<CN>(f, map, map.row_x(y), map.row_y(y), y, 0);
}

}  // namespace
}  // namespace plimso::core::pixels
#endif  // PLIMSO_ROTATE_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::core::pixels::HWY_NAMESPACE {
#if PLIMSO_SIMD_VECTOR_TARGET
namespace {
namespace hn = hwy::HWY_NAMESPACE;
using simd::HWY_NAMESPACE::load_chunks;
using simd::HWY_NAMESPACE::mul_pairs_bytes;
using simd::HWY_NAMESPACE::pack_bytes;
using simd::HWY_NAMESPACE::to_every_block;

// One pixel per 8-byte chunk of a vector, two to each 128-bit block: the
// 2 x 2 neighbours of a pixel are two 8-byte loads (its source row and the
// next), interleaved so that one multiply-add of bytes by (32 - fx, fx)
// gives both horizontal sums of a channel, and a second one by (32 - fy, fy)
// the vertical sum: the same integers as pixel(), in 16- and 32-bit lanes.
// A group with any pixel at an edge goes through pixel() instead; for three
// channels so does one whose neighbours touch the last source row, as the
// 8-byte loads there could reach two bytes past the buffer.
template <int CN>
void rotate_vector(const Frame& f, const InverseMap& map) {
    static_assert(CN == 3 || CN == 4);
    const hn::ScalableTag<std::uint8_t> d8;
    constexpr std::size_t kPixels = hn::MaxLanes(d8) / 8;
    const hn::Repartition<std::int8_t, decltype(d8)> di8;
    const hn::Repartition<std::int16_t, decltype(d8)> d16;
    const hn::Repartition<std::int32_t, decltype(d8)> d32;
    const hn::Repartition<std::uint64_t, decltype(d8)> d64;
    const hn::Half<decltype(d32)> dp;  // one lane per pixel
    const hn::Half<decltype(d8)> d8_out;  // four bytes per pixel

    alignas(16) static constexpr std::uint8_t kInterleave[2][16] = {
        {0, 3, 1, 4, 2, 5, 0x80, 0x80, 8, 11, 9, 12, 10, 13, 0x80, 0x80},
        {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}};
    // From the 32-bit lanes (32 - fx, fx, 0, 0) of every pixel in each
    // block: the pair of pixel 2k and 2k + 1 four times each in block k.
    alignas(32) static constexpr std::uint8_t kSpreadX[32] = {0,  1,  0,  1,  0,  1,  0,  1,  4,  5,  4,
                                                              5,  4,  5,  4,  5,  8,  9,  8,  9,  8,  9,
                                                              8,  9,  12, 13, 12, 13, 12, 13, 12, 13};
    alignas(16) static constexpr std::uint8_t kCompact3[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0};
    const auto interleave = hn::LoadDup128(d8, kInterleave[CN - 3]);
    const auto spread_x = hn::Load(d8, kSpreadX);
    // The (32 - fy, fy) pair of pixel 2k (and of 2k + 1) in block k.
    const auto lane = hn::Mul(hn::ShiftRight<2>(hn::Iota(d32, 0)), hn::Set(d32, 2));
    const auto even_pixels = hn::IndicesFromVec(d32, lane);
    const auto odd_pixels = hn::IndicesFromVec(d32, hn::Add(lane, hn::Set(d32, 1)));
    const auto mask31 = hn::Set(dp, 31), v32 = hn::Set(dp, 32), minus1 = hn::Set(dp, -1), one = hn::Set(dp, 1);
    const auto end_x = hn::Set(dp, f.width - 1), end_y = hn::Set(dp, f.height - (CN == 3 ? 2 : 1));
    const auto last_y = hn::Set(dp, f.height - 1);
    const auto step = hn::Set(dp, static_cast<int>(f.step)), channels = hn::Set(dp, CN);
    const auto half = hn::Set(d32, 512);
    std::uint8_t border_pixels[kPixels * CN];
    for (std::size_t j = 0; j < kPixels * CN; ++j) border_pixels[j] = f.cval[j % CN];
    std::uint8_t* const end = f.dst + static_cast<std::ptrdiff_t>(f.height) * f.step;
    for (int y = 0; y < f.height; ++y) {
        const int X0 = map.row_x(y), Y0 = map.row_y(y);
        const auto vx0 = hn::Set(dp, X0), vy0 = hn::Set(dp, Y0);
        std::uint8_t* d = f.dst + y * f.step;
        int x = 0;
        for (; x + static_cast<int>(kPixels) <= f.width; x += static_cast<int>(kPixels)) {
            const auto X = hn::ShiftRight<kAbBits - kInterBits>(hn::Add(vx0, hn::LoadU(dp, &map.column_x[x])));
            const auto Y = hn::ShiftRight<kAbBits - kInterBits>(hn::Add(vy0, hn::LoadU(dp, &map.column_y[x])));
            const auto sx = hn::ShiftRight<kInterBits>(X), sy = hn::ShiftRight<kInterBits>(Y);
            const auto inside = hn::And(hn::And(sx > minus1, end_x > sx), hn::And(sy > minus1, end_y > sy));
            if (!hn::AllTrue(dp, inside)) {
                // A constant border around a rotated image is large: pixels
                // wholly outside are copies of the value.
                if (f.border == Border::constant) {
                    const auto outside = hn::Or(hn::Or(sx > end_x, minus1 > hn::Add(sx, one)),
                                                hn::Or(sy > last_y, minus1 > hn::Add(sy, one)));
                    if (hn::AllTrue(dp, outside)) {
                        std::memcpy(d + x * CN, border_pixels, sizeof border_pixels);
                        continue;
                    }
                }
                alignas(16) std::int32_t xs[kPixels], ys[kPixels];
                hn::Store(X, dp, xs);
                hn::Store(Y, dp, ys);
                for (std::size_t j = 0; j < kPixels; ++j) pixel<CN>(f, xs[j], ys[j], d + (x + j) * CN);
                continue;
            }
            const auto fx = hn::And(X, mask31), fy = hn::And(Y, mask31);
            alignas(16) std::int32_t offsets[kPixels];
            hn::Store(hn::Add(hn::Mul(sy, step), hn::Mul(sx, channels)), dp, offsets);
            const std::uint8_t* chunks[kPixels];
            for (std::size_t j = 0; j < kPixels; ++j) chunks[j] = f.src + offsets[j];
            // Bytes (32 - fx, fx) four times per pixel; 32-bit (32 - fy, fy) pairs.
            const auto wx = hn::BitCast(
                di8, hn::TableLookupBytes(
                         hn::BitCast(d8, to_every_block(d32, hn::Or(hn::ShiftLeft<8>(fx), hn::Sub(v32, fx)))),
                         spread_x));
            const auto wy = hn::ZeroExtendVector(d32, hn::Or(hn::ShiftLeft<16>(fy), hn::Sub(v32, fy)));
            const auto top = mul_pairs_bytes(
                hn::TableLookupBytesOr0(load_chunks(d8, chunks, 0), interleave), wx);
            const auto bottom = mul_pairs_bytes(
                hn::TableLookupBytesOr0(load_chunks(d8, chunks, static_cast<std::size_t>(f.step)), interleave), wx);
            // Pixels 2k in one vector, 2k + 1 in the other.
            auto odd = hn::Zero(d32);
            auto even_sums = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, top, bottom),
                                                           hn::BitCast(d16, hn::TableLookupLanes(wy, even_pixels)),
                                                           half, odd);
            even_sums = hn::ShiftRight<10>(hn::RearrangeToOddPlusEven(even_sums, odd));
            odd = hn::Zero(d32);
            auto odd_sums = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, top, bottom),
                                                          hn::BitCast(d16, hn::TableLookupLanes(wy, odd_pixels)),
                                                          half, odd);
            odd_sums = hn::ShiftRight<10>(hn::RearrangeToOddPlusEven(odd_sums, odd));
            // Block k: pixels 2k and 2k + 1 as bytes, twice; the first copies in order.
            const auto bytes = hn::BitCast(d64, pack_bytes(hn::ReorderDemote2To(d16, even_sums, odd_sums),
                                                           hn::ReorderDemote2To(d16, even_sums, odd_sums)));
            const auto pixels = hn::BitCast(d8_out, hn::LowerHalf(hn::ConcatEven(d64, bytes, bytes)));
            std::uint8_t* out = d + x * CN;
            if constexpr (CN == 4) {
                hn::StoreU(pixels, d8_out, out);
            } else {
                const auto packed = hn::TableLookupBytes(pixels, hn::LoadU(d8_out, kCompact3));
                // The four bytes a pixel stored may run into pixels written
                // later (of this row or the next), but not past the buffer.
                if (out + hn::MaxLanes(d8_out) <= end) {
                    hn::StoreU(packed, d8_out, out);
                } else {
                    alignas(16) std::uint8_t four_bytes[hn::MaxLanes(d8_out)];
                    hn::Store(packed, d8_out, four_bytes);
                    std::memcpy(out, four_bytes, kPixels * 3);
                }
            }
        }
        row_scalar<CN>(f, map, X0, Y0, y, x);
    }
}

}  // namespace

void Rotate3(const Frame& f, const InverseMap& map) { rotate_vector<3>(f, map); }
void Rotate4(const Frame& f, const InverseMap& map) { rotate_vector<4>(f, map); }

#else  // the fallback: one pixel at a time

void Rotate3(const Frame& f, const InverseMap& map) { rotate_scalar<3>(f, map); }
void Rotate4(const Frame& f, const InverseMap& map) { rotate_scalar<4>(f, map); }

#endif  // PLIMSO_SIMD_VECTOR_TARGET
}  // namespace plimso::core::pixels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::core::pixels {

HWY_EXPORT(Rotate3);
HWY_EXPORT(Rotate4);

namespace {

template <int CN>
void rotate_u8(const Frame& f, const InverseMap& map) {
    // The vector kernel's source offsets are 32-bit.
    const bool fits_offsets = static_cast<std::int64_t>(f.height) * f.step < (std::int64_t{1} << 31);
    if constexpr (CN == 3) {
        if (fits_offsets) return HWY_DYNAMIC_DISPATCH(Rotate3)(f, map);
    } else if constexpr (CN == 4) {
        if (fits_offsets) return HWY_DYNAMIC_DISPATCH(Rotate4)(f, map);
    }
    rotate_scalar<CN>(f, map);
}

std::uint8_t border_byte(double v) {
    // saturate_cast<uchar>: rounded to nearest (ties to even) to an int, then
    // clipped; a value that rounds past the int range comes out of that
    // conversion as INT_MIN (x86-64's cvtsd2si), and so as 0, like NaN.
    if (std::isnan(v) || v <= 0 || v >= 2147483647.5) return 0;
    if (v >= 255) return 255;
    return static_cast<std::uint8_t>(std::lrint(v));
}

int cv_depth(Element element) {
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

bool rotatable(const Raster& image) {
    return cv_depth(image.element) >= 0 && image.channels >= 1 && image.channels <= 4;
}

io::Status rotate(const Raster& image, Raster out, double angle, Border border, const std::array<double, 4>& value) {
    if (!rotatable(image)) return io::Status::invalid("unsupported element type or channel count");
    if (!std::isfinite(angle)) return io::Status::invalid("the angle must be a finite number");
    if (image.height == 0 || image.width == 0) return io::Status::success();
    return io::capture([&]() -> io::Status {
        const cv::Point2f centre(static_cast<float>((static_cast<double>(image.width) - 1) / 2),
                                 static_cast<float>((static_cast<double>(image.height) - 1) / 2));
        const cv::Mat matrix = cv::getRotationMatrix2D(centre, angle, 1.0);
        const int channels = static_cast<int>(image.channels);
        if (image.element == Element::u8 && image.width <= kMaxKernelSide && image.height <= kMaxKernelSide) {
            Frame f{static_cast<const std::uint8_t*>(image.data), static_cast<std::uint8_t*>(out.data),
                    static_cast<int>(image.height), static_cast<int>(image.width),
                    static_cast<std::ptrdiff_t>(image.row_bytes()), border, {}};
            for (int k = 0; k < 4; ++k) f.cval[k] = border_byte(value[k]);
            const InverseMap map(matrix, image.width);
            switch (channels) {
                case 1: rotate_u8<1>(f, map); break;
                case 2: rotate_u8<2>(f, map); break;
                case 3: rotate_u8<3>(f, map); break;
                default: rotate_u8<4>(f, map); break;
            }
            return io::Status::success();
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
        return io::Status::success();
    });
}

}  // namespace plimso::core::pixels

#endif  // HWY_ONCE
