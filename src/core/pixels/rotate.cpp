#include "core/pixels/rotate.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PLIMSO_PIXELS_AVX2 1
#endif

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

#ifdef PLIMSO_PIXELS_AVX2

// Four output pixels per step, two in each 128-bit half: the 2 x 2
// neighbours of a pixel are two 8-byte loads (its source row and the next),
// interleaved so that one multiply-add of bytes by (32 - fx, fx) gives both
// horizontal sums of a channel, and a second one by (32 - fy, fy) the
// vertical sum: the same integers as pixel(), in 16- and 32-bit lanes. A
// group with any pixel at an edge goes through pixel() instead; for three
// channels so does one whose neighbours touch the last source row, as the
// 8-byte loads there could reach two bytes past the buffer.
template <int CN>
__attribute__((target("avx2"))) void rotate_avx2(const Frame& f, const InverseMap& map) {
    static_assert(CN == 3 || CN == 4);
    const __m256i interleave =
        CN == 4 ? _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                   0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15)
                : _mm256_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1,  //
                                   0, 3, 1, 4, 2, 5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1);
    // From 32-bit lanes (32 - fx, fx, 0, 0): pixels 0 and 1 in the low half, 2 and 3 in the high.
    const __m256i spread_wx = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5,  //
                                               8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13);
    const __m128i compact3 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i first_of_half = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
    const __m256i second_of_half = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
    const __m256i half = _mm256_set1_epi32(512);
    const __m128i mask31 = _mm_set1_epi32(31), v32 = _mm_set1_epi32(32), minus1 = _mm_set1_epi32(-1);
    const __m128i end_x = _mm_set1_epi32(f.width - 1), end_y = _mm_set1_epi32(f.height - (CN == 3 ? 2 : 1));
    const __m128i step = _mm_set1_epi32(static_cast<int>(f.step));
    const __m128i one = _mm_set1_epi32(1), last_y = _mm_set1_epi32(f.height - 1);
    std::uint8_t border_pixels[4 * CN];
    for (int j = 0; j < 4 * CN; ++j) border_pixels[j] = f.cval[j % CN];
    for (int y = 0; y < f.height; ++y) {
        const int X0 = map.row_x(y), Y0 = map.row_y(y);
        const __m128i vx0 = _mm_set1_epi32(X0), vy0 = _mm_set1_epi32(Y0);
        std::uint8_t* d = f.dst + y * f.step;
        // A 16-byte store for three 3-byte pixels' worth of 12 may run into
        // the next row (written later), but not past the buffer.
        const int wide_store_end = y + 1 < f.height ? f.width + 2 : f.width;
        int x = 0;
        for (; x + 4 <= f.width; x += 4) {
            const __m128i X = _mm_srai_epi32(
                _mm_add_epi32(vx0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&map.column_x[x]))), 5);
            const __m128i Y = _mm_srai_epi32(
                _mm_add_epi32(vy0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&map.column_y[x]))), 5);
            const __m128i sx = _mm_srai_epi32(X, 5), sy = _mm_srai_epi32(Y, 5);
            const __m128i inside =
                _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(sx, minus1), _mm_cmpgt_epi32(end_x, sx)),
                              _mm_and_si128(_mm_cmpgt_epi32(sy, minus1), _mm_cmpgt_epi32(end_y, sy)));
            if (_mm_movemask_ps(_mm_castsi128_ps(inside)) != 15) {
                // A constant border around a rotated image is large: four
                // pixels wholly outside are four copies of the value.
                if (f.border == Border::constant) {
                    const __m128i outside = _mm_or_si128(
                        _mm_or_si128(_mm_cmpgt_epi32(sx, end_x), _mm_cmpgt_epi32(minus1, _mm_add_epi32(sx, one))),
                        _mm_or_si128(_mm_cmpgt_epi32(sy, last_y), _mm_cmpgt_epi32(minus1, _mm_add_epi32(sy, one))));
                    if (_mm_movemask_ps(_mm_castsi128_ps(outside)) == 15) {
                        std::memcpy(d + x * CN, border_pixels, 4 * CN);
                        continue;
                    }
                }
                alignas(16) int xs[4], ys[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(xs), X);
                _mm_store_si128(reinterpret_cast<__m128i*>(ys), Y);
                for (int j = 0; j < 4; ++j) pixel<CN>(f, xs[j], ys[j], d + (x + j) * CN);
                continue;
            }
            const __m128i fx = _mm_and_si128(X, mask31), fy = _mm_and_si128(Y, mask31);
            const __m128i column = CN == 4 ? _mm_slli_epi32(sx, 2) : _mm_add_epi32(_mm_slli_epi32(sx, 1), sx);
            const __m128i offsets = _mm_add_epi32(_mm_mullo_epi32(sy, step), column);

            // Bytes (32 - fx, fx) four times per pixel; 32-bit (32 - fy, fy) pairs.
            const __m128i wx = _mm_or_si128(_mm_slli_epi32(fx, 8), _mm_sub_epi32(v32, fx));
            const __m256i WX = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(wx), spread_wx);
            const __m256i WY = _mm256_castsi128_si256(_mm_or_si128(_mm_slli_epi32(fy, 16), _mm_sub_epi32(v32, fy)));

            const std::uint8_t* s0 = f.src + _mm_cvtsi128_si32(offsets);
            const std::uint8_t* s1 = f.src + _mm_extract_epi32(offsets, 1);
            const std::uint8_t* s2 = f.src + _mm_extract_epi32(offsets, 2);
            const std::uint8_t* s3 = f.src + _mm_extract_epi32(offsets, 3);
            auto pair = [](const std::uint8_t* a, const std::uint8_t* b) {
                return _mm_castpd_si128(_mm_loadh_pd(
                    _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))), reinterpret_cast<const double*>(b)));
            };
            const __m256i top = _mm256_shuffle_epi8(_mm256_setr_m128i(pair(s0, s1), pair(s2, s3)), interleave);
            const __m256i bottom = _mm256_shuffle_epi8(
                _mm256_setr_m128i(pair(s0 + f.step, s1 + f.step), pair(s2 + f.step, s3 + f.step)), interleave);
            const __m256i h_top = _mm256_maddubs_epi16(top, WX), h_bottom = _mm256_maddubs_epi16(bottom, WX);
            // Pixels 0 and 2 in one register, 1 and 3 in the other.
            __m256i v02 = _mm256_madd_epi16(_mm256_unpacklo_epi16(h_top, h_bottom),
                                            _mm256_permutevar8x32_epi32(WY, first_of_half));
            __m256i v13 = _mm256_madd_epi16(_mm256_unpackhi_epi16(h_top, h_bottom),
                                            _mm256_permutevar8x32_epi32(WY, second_of_half));
            v02 = _mm256_srli_epi32(_mm256_add_epi32(v02, half), 10);
            v13 = _mm256_srli_epi32(_mm256_add_epi32(v13, half), 10);
            const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v02, v13), _mm256_setzero_si256());
            // Pixels 0..3 as four 4-byte groups in the low 16 bytes.
            const __m128i four = _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08));
            std::uint8_t* out = d + x * CN;
            if constexpr (CN == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), four);
            } else {
                const __m128i packed = _mm_shuffle_epi8(four, compact3);
                if (x + 6 <= wide_store_end) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
                } else {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
                    const std::uint32_t rest = static_cast<std::uint32_t>(_mm_extract_epi32(packed, 2));
                    std::memcpy(out + 8, &rest, 4);
                }
            }
        }
        row_scalar<CN>(f, map, X0, Y0, y, x);
    }
}

bool has_avx2() {
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}

#endif  // PLIMSO_PIXELS_AVX2

template <int CN>
void rotate_u8(const Frame& f, const InverseMap& map, Kernel kernel) {
#ifdef PLIMSO_PIXELS_AVX2
    if constexpr (CN == 3 || CN == 4) {
        const bool fits_offsets = static_cast<std::int64_t>(f.height) * f.step < (std::int64_t{1} << 31);
        if (kernel != Kernel::scalar && fits_offsets && has_avx2()) return rotate_avx2<CN>(f, map);
    }
#endif
    (void)kernel;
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

io::Status rotate(const Raster& image, Raster out, double angle, Border border, const std::array<double, 4>& value,
                  Kernel kernel) {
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
                case 1: rotate_u8<1>(f, map, kernel); break;
                case 2: rotate_u8<2>(f, map, kernel); break;
                case 3: rotate_u8<3>(f, map, kernel); break;
                default: rotate_u8<4>(f, map, kernel); break;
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
