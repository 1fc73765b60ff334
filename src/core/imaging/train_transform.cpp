#include "core/imaging/train_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PLIMSO_TRAIN_AVX2 1
#endif

#include "core/imaging/resample.hpp"

namespace plimso::core::imaging {

namespace {

bool fits(int side) { return side >= 1 && side <= kMaxTrainSide; }

// Python's round() of a float: to the nearest whole number, halves to even
// (the default rounding mode, which the interpreter never changes).
double round_half_even(double value) { return std::nearbyint(value); }

constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

// Which vector instructions the passes use.
struct Kernel {
    bool sse2 = false;
    bool avx2 = false;
};

Kernel kernel_for(Instructions use) {
    Kernel kernel;
#if defined(__SSE2__)
    kernel.sse2 = use != Instructions::scalar;
#endif
#if defined(PLIMSO_TRAIN_AVX2)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    kernel.avx2 = use == Instructions::best && has_avx2;
#endif
    return kernel;
}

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

#if defined(__SSE2__)
// The 32-bit sums of a split multiply-add, shifted down to 8 bits.
inline __m128i finish(__m128i high, __m128i low) {
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, kSplitBits), low), _mm_set1_epi32(kHalf));
    return _mm_srai_epi32(sum, kWeightBits);
}

inline __m128i load_words(const std::int32_t* words) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
}

// The sums of output pixel xx of a colour row, two taps to a multiply-add.
inline __m128i colour_pixel(const std::uint8_t* in, const SplitWeights& parts, std::size_t xx) {
    const __m128i zero = _mm_setzero_si128();
    const std::uint8_t* p = in + static_cast<std::size_t>(parts.start[xx]) * 4;
    __m128i h = zero, l = zero;
    for (int q = 0; q < parts.pairs; ++q, p += 8) {
        // Two pixels' bytes as 16-bit values, paired by channel: r0 r1 g0 g1 b0 b1 x0 x1.
        __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
        h = _mm_add_epi32(h, _mm_madd_epi16(v, load_words(parts.high_at(xx, q))));
        l = _mm_add_epi32(l, _mm_madd_epi16(v, load_words(parts.low_at(xx, q))));
    }
    return finish(h, l);
}

// The pass along one row of colour pixels, four output pixels to a store.
// Saturating packs clamp to 0..255, as the library's clip does; the fourth
// byte of each pixel becomes 0.
void along_colour(const std::uint8_t* in, const SplitWeights& parts, std::uint8_t* out, bool mirror) {
    const __m128i colour = _mm_set1_epi32(0x00ffffff);
    const std::size_t n = parts.start.size();
    std::size_t xx = 0;
    for (; xx + 4 <= n; xx += 4) {
        const __m128i first = _mm_packs_epi32(colour_pixel(in, parts, xx), colour_pixel(in, parts, xx + 1));
        const __m128i second = _mm_packs_epi32(colour_pixel(in, parts, xx + 2), colour_pixel(in, parts, xx + 3));
        __m128i four = _mm_packus_epi16(first, second);
        four = _mm_and_si128(four, colour);
        if (mirror) four = _mm_shuffle_epi32(four, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (mirror ? n - 4 - xx : xx) * 4), four);
    }
    for (; xx < n; ++xx) {
        const __m128i sum = colour_pixel(in, parts, xx);
        const __m128i one = _mm_and_si128(_mm_packus_epi16(_mm_packs_epi32(sum, sum), sum), colour);
        const std::int32_t value = _mm_cvtsi128_si32(one);
        std::memcpy(out + (mirror ? n - 1 - xx : xx) * 4, &value, 4);
    }
}

// One output row of the pass across rows, sixteen bytes at a time from byte
// j on, while sixteen remain; returns where it stopped. `taps` are the
// `count` input rows it combines.
std::size_t across_sse2(const std::uint8_t* const* taps, int count, const SplitWeights& parts, std::size_t position,
                        std::size_t j, std::size_t bytes, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    for (; j + 16 <= bytes; j += 16) {
        __m128i h0 = zero, h1 = zero, h2 = zero, h3 = zero, l0 = zero, l1 = zero, l2 = zero, l3 = zero;
        for (int t = 0; t < count; t += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[t] + j));
            const __m128i b =
                t + 1 < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[t + 1] + j)) : zero;
            // The two rows' bytes paired, as 16-bit values: a0 b0 a1 b1 ...
            const __m128i pairs_low = _mm_unpacklo_epi8(a, b), pairs_high = _mm_unpackhi_epi8(a, b);
            const __m128i v0 = _mm_unpacklo_epi8(pairs_low, zero), v1 = _mm_unpackhi_epi8(pairs_low, zero);
            const __m128i v2 = _mm_unpacklo_epi8(pairs_high, zero), v3 = _mm_unpackhi_epi8(pairs_high, zero);
            const __m128i wh = load_words(parts.high_at(position, t / 2));
            const __m128i wl = load_words(parts.low_at(position, t / 2));
            h0 = _mm_add_epi32(h0, _mm_madd_epi16(v0, wh));
            h1 = _mm_add_epi32(h1, _mm_madd_epi16(v1, wh));
            h2 = _mm_add_epi32(h2, _mm_madd_epi16(v2, wh));
            h3 = _mm_add_epi32(h3, _mm_madd_epi16(v3, wh));
            l0 = _mm_add_epi32(l0, _mm_madd_epi16(v0, wl));
            l1 = _mm_add_epi32(l1, _mm_madd_epi16(v1, wl));
            l2 = _mm_add_epi32(l2, _mm_madd_epi16(v2, wl));
            l3 = _mm_add_epi32(l3, _mm_madd_epi16(v3, wl));
        }
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(finish(h0, l0), finish(h1, l1)),
                                                _mm_packs_epi32(finish(h2, l2), finish(h3, l3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), packed);
    }
    return j;
}
#endif

#if defined(PLIMSO_TRAIN_AVX2)
// The same with 256-bit vectors, for processors that have them: each 128-bit
// lane does what the 128-bit code does, on the next sixteen bytes or on the
// next row.
#define PLIMSO_AVX2_FUNCTION __attribute__((target("avx2")))

PLIMSO_AVX2_FUNCTION inline __m256i finish_avx2(__m256i high, __m256i low) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, kSplitBits), low), _mm256_set1_epi32(kHalf));
    return _mm256_srai_epi32(sum, kWeightBits);
}

PLIMSO_AVX2_FUNCTION inline __m256i load_words_avx2(const std::int32_t* words) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
}

PLIMSO_AVX2_FUNCTION std::size_t across_avx2(const std::uint8_t* const* taps, int count, const SplitWeights& parts,
                                             std::size_t position, std::size_t bytes, std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t j = 0;
    for (; j + 32 <= bytes; j += 32) {
        __m256i h0 = zero, h1 = zero, h2 = zero, h3 = zero, l0 = zero, l1 = zero, l2 = zero, l3 = zero;
        for (int t = 0; t < count; t += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[t] + j));
            const __m256i b =
                t + 1 < count ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[t + 1] + j)) : zero;
            const __m256i pairs_low = _mm256_unpacklo_epi8(a, b), pairs_high = _mm256_unpackhi_epi8(a, b);
            const __m256i v0 = _mm256_unpacklo_epi8(pairs_low, zero), v1 = _mm256_unpackhi_epi8(pairs_low, zero);
            const __m256i v2 = _mm256_unpacklo_epi8(pairs_high, zero), v3 = _mm256_unpackhi_epi8(pairs_high, zero);
            const __m256i wh = load_words_avx2(parts.high_at(position, t / 2));
            const __m256i wl = load_words_avx2(parts.low_at(position, t / 2));
            h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(v0, wh));
            h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(v1, wh));
            h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(v2, wh));
            h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(v3, wh));
            l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(v0, wl));
            l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(v1, wl));
            l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(v2, wl));
            l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(v3, wl));
        }
        // The packs work within each lane, which puts every byte back in its place.
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(finish_avx2(h0, l0), finish_avx2(h1, l1)),
                                                   _mm256_packs_epi32(finish_avx2(h2, l2), finish_avx2(h3, l3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
    }
    return j;
}

// The sums of output pixel xx of two colour rows (the first in the low lane).
PLIMSO_AVX2_FUNCTION inline __m256i colour_pixel_avx2(const std::uint8_t* in0, const std::uint8_t* in1,
                                                      const SplitWeights& parts, std::size_t xx) {
    const __m256i zero = _mm256_setzero_si256();
    // Two pixels' bytes r0 g0 b0 x0 r1 g1 b1 x1 as the 16-bit values r0 r1 g0 g1 b0 b1 x0 x1.
    const __m256i by_channel =
        _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6,
                         -1, 3, -1, 7, -1);
    const std::size_t at = static_cast<std::size_t>(parts.start[xx]) * 4;
    const std::uint8_t* p0 = in0 + at;
    const std::uint8_t* p1 = in1 + at;
    __m256i h = zero, l = zero;
    for (int q = 0; q < parts.pairs; ++q, p0 += 8, p1 += 8) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
        const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        v = _mm256_shuffle_epi8(v, by_channel);
        h = _mm256_add_epi32(h, _mm256_madd_epi16(v, load_words_avx2(parts.high_at(xx, q))));
        l = _mm256_add_epi32(l, _mm256_madd_epi16(v, load_words_avx2(parts.low_at(xx, q))));
    }
    return finish_avx2(h, l);
}

// The pass along two colour rows at once, which share their weights.
PLIMSO_AVX2_FUNCTION void along_colour_avx2(const std::uint8_t* in0, const std::uint8_t* in1,
                                            const SplitWeights& parts, std::uint8_t* out0, std::uint8_t* out1,
                                            bool mirror) {
    const __m256i colour = _mm256_set1_epi32(0x00ffffff);
    const std::size_t n = parts.start.size();
    std::size_t xx = 0;
    for (; xx + 4 <= n; xx += 4) {
        __m256i four = _mm256_packus_epi16(
            _mm256_packs_epi32(colour_pixel_avx2(in0, in1, parts, xx), colour_pixel_avx2(in0, in1, parts, xx + 1)),
            _mm256_packs_epi32(colour_pixel_avx2(in0, in1, parts, xx + 2), colour_pixel_avx2(in0, in1, parts, xx + 3)));
        four = _mm256_and_si256(four, colour);
        if (mirror) four = _mm256_shuffle_epi32(four, _MM_SHUFFLE(0, 1, 2, 3));
        const std::size_t at = (mirror ? n - 4 - xx : xx) * 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + at), _mm256_castsi256_si128(four));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + at), _mm256_extracti128_si256(four, 1));
    }
    for (; xx < n; ++xx) {
        const __m256i sum = colour_pixel_avx2(in0, in1, parts, xx);
        const __m256i one = _mm256_and_si256(_mm256_packus_epi16(_mm256_packs_epi32(sum, sum), sum), colour);
        const std::int32_t value0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(one));
        const std::int32_t value1 = _mm_cvtsi128_si32(_mm256_extracti128_si256(one, 1));
        const std::size_t at = (mirror ? n - 1 - xx : xx) * 4;
        std::memcpy(out0 + at, &value0, 4);
        std::memcpy(out1 + at, &value1, 4);
    }
}
#endif

// Asks for the pixels that the pass along rows reads of rows from .. to - 1
// (images mostly come from memory, not the caches): fetched while the rows
// before them are resampled, they are there when their turn comes.
void prefetch_rows(const std::uint8_t* const* sources, int from, int to, const SplitWeights& parts) {
#if defined(__SSE2__)
    const std::size_t begin = static_cast<std::size_t>(parts.start.front()) * 4;
    const std::size_t end = (static_cast<std::size_t>(parts.start.back()) + 2 * parts.pairs) * 4;
    for (int y = from; y < to; ++y) {
        for (std::size_t at = begin; at < end; at += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(sources[y] + at), _MM_HINT_T0);
        }
    }
#else
    (void)sources;
    (void)from;
    (void)to;
    (void)parts;
#endif
}

// The pass along the rows for `rows` rows: sources[i] points at row i's
// first pixel of the box, targets[i] at its output row.
void along_rows(const Kernel& kernel, int pixel_bytes, const std::uint8_t* const* sources,
                std::uint8_t* const* targets, int rows, const AxisWeights& weights, const SplitWeights& parts,
                bool mirror) {
    int y = 0;
    const bool split_taps = pixel_bytes == 4 && parts.pairs > 0;
#if defined(PLIMSO_TRAIN_AVX2)
    if (split_taps && kernel.avx2) {
        for (; y + 2 <= rows; y += 2) {
            prefetch_rows(sources, y + 2, std::min(y + 4, rows), parts);
            along_colour_avx2(sources[y], sources[y + 1], parts, targets[y], targets[y + 1], mirror);
        }
    }
#endif
    for (; y < rows; ++y) {
        if (split_taps) prefetch_rows(sources, y + 2, std::min(y + 3, rows), parts);
        if (pixel_bytes == 1) {
            along_each<1>(sources[y], weights, targets[y], mirror);
#if defined(__SSE2__)
        } else if (split_taps && kernel.sse2) {
            along_colour(sources[y], parts, targets[y], mirror);
#endif
        } else {
            along_each<4>(sources[y], weights, targets[y], mirror);
        }
    }
    (void)kernel;
    (void)split_taps;
}

// Output row `position` of the pass across rows: `taps` are its input rows.
void across(const Kernel& kernel, const std::uint8_t* const* taps, const AxisWeights& weights,
            const SplitWeights& parts, std::size_t position, std::size_t bytes, std::uint8_t* out) {
    const int count = weights.count[position];
    std::size_t j = 0;
#if defined(PLIMSO_TRAIN_AVX2)
    if (kernel.avx2) j = across_avx2(taps, count, parts, position, bytes, out);
#endif
#if defined(__SSE2__)
    if (kernel.sse2) j = across_sse2(taps, count, parts, position, j, bytes, out);
#endif
    (void)kernel;
    (void)parts;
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

io::Status bilinear_box_resize(const PixelRows& in, Box box, const PixelRows& out, bool mirror, Instructions use) {
    const int pb = in.pixel_bytes;
    if ((pb != 1 && pb != 4) || out.pixel_bytes != pb || box.top < 0 || box.left < 0 || box.height < 1 ||
        box.width < 1 || box.top > in.height - box.height || box.left > in.width - box.width || out.width < 1 ||
        out.height < 1) {
        return io::Status::invalid("resize arguments out of range");
    }
    return io::capture([&]() -> io::Status {
        const Kernel kernel = kernel_for(use);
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
                along_rows(kernel, pb, sources.data(), out.rows, out.height, weights, parts, mirror);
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
            along_rows(kernel, pb, &sources[static_cast<std::size_t>(first)], targets.data(), last - first, weights,
                       parts, mirror);
            std::copy(targets.begin(), targets.end(), sources.begin() + first);
        }
        for (int y = 0; y < out.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y);
            across(kernel, &sources[static_cast<std::size_t>(row_weights.first[at])], row_weights, row_parts, at,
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
#if defined(__SSE2__)
        // Four values of a plane to a store.
        for (; i + 4 <= plane; i += 4, p += 12) {
            _mm_storeu_ps(o0 + i, _mm_setr_ps(t0[p[0]], t0[p[3]], t0[p[6]], t0[p[9]]));
            _mm_storeu_ps(o1 + i, _mm_setr_ps(t1[p[1]], t1[p[4]], t1[p[7]], t1[p[10]]));
            _mm_storeu_ps(o2 + i, _mm_setr_ps(t2[p[2]], t2[p[5]], t2[p[8]], t2[p[11]]));
        }
#endif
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
