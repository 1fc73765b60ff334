#include "core/metrics/average_precision.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/threads/parallel.hpp"

namespace plimso::core::metrics {

using raster::Element;

Status check_vector_pair(std::string_view name_a, int ndim_a, std::int64_t length_a,
                             std::string_view name_b, int ndim_b, std::int64_t length_b) {
    if (ndim_a != 1 || ndim_b != 1) {
        return Status::invalid(std::string(name_a) + " and " + std::string(name_b) +
                                   " must be one-dimensional arrays");
    }
    if (length_a != length_b) {
        return Status::invalid(std::string(name_a) + " length " + std::to_string(length_a) +
                                   " is different from " + std::string(name_b) + " length " +
                                   std::to_string(length_b));
    }
    return Status::success();
}

namespace {

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------
// Element access

// Reads one element of type T at p, which need not be aligned; a byte-swapped
// element is put back into the machine's order first.
template <class T>
T load(const unsigned char* p, bool byteswapped) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (byteswapped) std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

inline const unsigned char* at(const Matrix& m, std::int64_t r, std::int64_t c) {
    return m.data + r * m.row_stride + c * m.col_stride;
}

// ---------------------------------------------------------------------------
// Half precision, with the rounding of the array library's float16 loops:
// operands are widened to float, the float result is rounded to half.

float half_to_float(std::uint16_t h) {
    const bool negative = h & 0x8000u;
    const unsigned exponent = (h >> 10) & 0x1fu;
    const unsigned mantissa = h & 0x3ffu;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa ? std::numeric_limits<float>::quiet_NaN()
                         : std::numeric_limits<float>::infinity();
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    return negative ? -value : value;
}

// Rounds x to the nearest half (ties to even); values from 65520 up become
// infinity. A float widened to double rounds exactly as the float would.
std::uint16_t to_half(double x) {
    const std::uint16_t sign = std::signbit(x) ? 0x8000u : 0u;
    const double a = std::fabs(x);
    if (std::isnan(x)) return sign | 0x7e00u;
    if (a >= 65520.0) return sign | 0x7c00u;
    if (a < 0x1p-14) {
        // Subnormal: a whole number of 2^-24 units; 1024 units is the
        // smallest normal, which the same bit pattern encodes.
        return sign | static_cast<std::uint16_t>(std::nearbyint(a * 0x1p24));
    }
    int e;
    std::frexp(a, &e);  // a = m * 2^e with m in [0.5, 1)
    const auto q = static_cast<unsigned>(std::nearbyint(std::ldexp(a, 11 - e)));  // 1024..2048
    // q == 2048 carries into the exponent field by itself.
    return sign | static_cast<std::uint16_t>(((e + 14u) << 10) + (q - 1024u));
}

float half_sum(std::uint16_t a, std::uint16_t b) { return half_to_float(a) + half_to_float(b); }

// ---------------------------------------------------------------------------
// Element conversions used by the curve functions.

template <class To>
To convert(const unsigned char* p, Element d, bool swapped) {
    switch (d) {
        case Element::boolean: return static_cast<To>(load<std::uint8_t>(p, swapped) != 0);
        case Element::i8: return static_cast<To>(load<std::int8_t>(p, swapped));
        case Element::i16: return static_cast<To>(load<std::int16_t>(p, swapped));
        case Element::i32: return static_cast<To>(load<std::int32_t>(p, swapped));
        case Element::i64: return static_cast<To>(load<std::int64_t>(p, swapped));
        case Element::u8: return static_cast<To>(load<std::uint8_t>(p, swapped));
        case Element::u16: return static_cast<To>(load<std::uint16_t>(p, swapped));
        case Element::u32: return static_cast<To>(load<std::uint32_t>(p, swapped));
        case Element::u64: return static_cast<To>(load<std::uint64_t>(p, swapped));
        case Element::f16: return static_cast<To>(half_to_float(load<std::uint16_t>(p, swapped)));
        case Element::f32: return static_cast<To>(load<float>(p, swapped));
        case Element::f64: return static_cast<To>(load<double>(p, swapped));
        case Element::long_double: return static_cast<To>(load<long double>(p, swapped));
    }
    return To{};
}

template <class To>
std::vector<To> column(const Matrix& m) {
    std::vector<To> out(static_cast<std::size_t>(m.rows));
    for (std::int64_t r = 0; r < m.rows; ++r) out[r] = convert<To>(at(m, r, 0), m.element, m.byteswapped);
    return out;
}

// ---------------------------------------------------------------------------
// Sums and the area form

// The maximum that keeps a NaN in the first operand, as the array library's.
template <class T>
T nan_max(T a, T b) {
    return (a >= b || std::isnan(a)) ? a : b;
}

// Pairwise summation in the blocks of the array library's reductions: below
// 8 terms one by one, up to 128 terms in 8 interleaved partial sums, above
// that split in two halves of whole blocks of 8.
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
    if (n < 8) {
        T res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// A sum reduction starts from 0 and adds the pairwise sums of successive
// chunks of 8192 terms, the array library's default buffer size.
template <class T>
T array_sum(const T* a, std::size_t n) {
    constexpr std::size_t kChunk = 8192;
    T sum = 0;
    for (std::size_t start = 0; start < n; start += kChunk) sum += pairwise_sum(a + start, std::min(kChunk, n - start));
    return sum;
}

// Area form over rec/prec[0..n) extended by (0, 0) in front and (1, 0) at the
// end. Recall differences are taken in the recall's type, products and sum
// in the wider of the two. `terms` needs room for n + 1 values.
template <class Mr, class Mp>
auto area_form(const Mr* rec, const Mp* prec, std::size_t n, std::vector<std::common_type_t<Mr, Mp>>& terms) {
    using C = std::common_type_t<Mr, Mp>;
    const std::size_t len = n + 2;
    auto mrec = [&](std::size_t i) { return i == 0 ? Mr(0) : i == len - 1 ? Mr(1) : rec[i - 1]; };
    auto mpre = [&](std::size_t i) { return (i == 0 || i == len - 1) ? Mp(0) : prec[i - 1]; };
    terms.resize(len - 1);
    // One pass from the right: `envelope` is the running maximum at i + 1 when
    // step i (from mrec[i] to mrec[i + 1]) is weighed; terms fill from the
    // back so that they stand in position order for the summation.
    std::size_t first = len - 1;
    Mp envelope = mpre(len - 1);
    for (std::size_t i = len - 1; i-- > 0;) {
        const Mr a = mrec(i), b = mrec(i + 1);
        if (b != a) terms[--first] = static_cast<C>(b - a) * static_cast<C>(envelope);
        envelope = nan_max(mpre(i), envelope);
    }
    return array_sum(terms.data() + first, len - 1 - first);
}

// 11-point form: rec holds the recalls in the type they are compared in,
// `threshold` casts each recall threshold to that type.
template <class Cmp, class W, class Cast>
W eleven_point(const std::vector<Cmp>& rec, const std::vector<W>& prec, Cast threshold) {
    W ap = 0.0;
    for (int k = 0; k <= 10; ++k) {
        const Cmp t = threshold(k * 0.1);
        bool any = false;
        W p = 0;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (rec[i] >= t) {
                p = any ? nan_max(p, prec[i]) : prec[i];
                any = true;
            }
        }
        ap = ap + (any ? p / W(11.0) : W(0.0));
    }
    return ap;
}

// ---------------------------------------------------------------------------
// Sort keys: unsigned integers in the order of the scores, with every NaN
// above +inf and -0.0 equal to +0.0, as the array library's sort sees them.

std::uint32_t float_key(float x) {
    if (std::isnan(x)) return std::numeric_limits<std::uint32_t>::max();
    if (x == 0) x = 0.0f;
    const auto u = std::bit_cast<std::uint32_t>(x);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

std::uint64_t double_key(double x) {
    if (std::isnan(x)) return std::numeric_limits<std::uint64_t>::max();
    if (x == 0) x = 0.0;
    const auto u = std::bit_cast<std::uint64_t>(x);
    return (u & (1ull << 63)) ? ~u : (u | (1ull << 63));
}

// The extended double as sign, 15-bit exponent and 64-bit significand with
// its explicit leading bit: exponent and significand together order the
// magnitudes.
u128 long_double_key(long double x) {
    if (std::isnan(x)) return ~u128(0);
    if (x == 0) x = 0.0L;
    std::uint64_t significand;
    std::uint16_t sign_exponent;
    std::memcpy(&significand, &x, 8);
    std::memcpy(&sign_exponent, reinterpret_cast<const unsigned char*>(&x) + 8, 2);
    const u128 magnitude = (u128(sign_exponent & 0x7fffu) << 64) | significand;
    const u128 top = u128(1) << 79;
    return (sign_exponent & 0x8000u) ? (top - 1) - magnitude : (top | magnitude);
}

template <Element D>
auto key_of(const unsigned char* p, bool swapped) {
    if constexpr (D == Element::boolean) return std::uint32_t{load<std::uint8_t>(p, swapped) != 0};
    else if constexpr (D == Element::i8) return std::uint32_t(std::int32_t{load<std::int8_t>(p, swapped)}) ^ 0x80000000u;
    else if constexpr (D == Element::i16) return std::uint32_t(std::int32_t{load<std::int16_t>(p, swapped)}) ^ 0x80000000u;
    else if constexpr (D == Element::i32) return std::uint32_t(load<std::int32_t>(p, swapped)) ^ 0x80000000u;
    else if constexpr (D == Element::i64) return std::uint64_t(load<std::int64_t>(p, swapped)) ^ (1ull << 63);
    else if constexpr (D == Element::u8) return std::uint32_t{load<std::uint8_t>(p, swapped)};
    else if constexpr (D == Element::u16) return std::uint32_t{load<std::uint16_t>(p, swapped)};
    else if constexpr (D == Element::u32) return load<std::uint32_t>(p, swapped);
    else if constexpr (D == Element::u64) return load<std::uint64_t>(p, swapped);
    else if constexpr (D == Element::f16) return float_key(half_to_float(load<std::uint16_t>(p, swapped)));
    else if constexpr (D == Element::f32) return float_key(load<float>(p, swapped));
    else if constexpr (D == Element::f64) return double_key(load<double>(p, swapped));
    else return long_double_key(load<long double>(p, swapped));
}

template <Element D>
using KeyOf = decltype(key_of<D>(nullptr, false));

// Scores whose difference from an equal neighbour is not zero (NaN, and
// infinity, since inf - inf is NaN) start a threshold of their own.
template <class K>
struct SelfDistinct {
    bool any = false;
    K nan{}, pos_inf{}, neg_inf{};
    bool operator()(K key) const { return any && (key == nan || key == pos_inf || key == neg_inf); }
};

template <Element D>
SelfDistinct<KeyOf<D>> self_distinct() {
    SelfDistinct<KeyOf<D>> s;
    if constexpr (D == Element::f16 || D == Element::f32) {
        s = {true, float_key(NAN), float_key(INFINITY), float_key(-INFINITY)};
    } else if constexpr (D == Element::f64) {
        s = {true, double_key(NAN), double_key(INFINITY), double_key(-INFINITY)};
    } else if constexpr (D == Element::long_double) {
        const long double inf = std::numeric_limits<long double>::infinity();
        s = {true, long_double_key(std::numeric_limits<long double>::quiet_NaN()), long_double_key(inf),
             long_double_key(-inf)};
    }
    return s;
}

// The order of a column is sorted as 64-bit items: the top 32 bits of the
// key above the row index. Wider keys are kept beside them, in row order, and
// only items whose top bits tie are compared on the whole key afterwards.
template <class K>
std::uint32_t top_bits(K key) {
    if constexpr (sizeof(K) == 4) return key;
    else if constexpr (sizeof(K) == 8) return std::uint32_t(key >> 32);
    else return std::uint32_t(key >> 48);  // the extended double's key has 80 bits
}

inline std::uint64_t pack(std::uint32_t top, std::int64_t row) {
    return (std::uint64_t(top) << 32) | std::uint64_t(row);
}

inline std::uint32_t row_of(std::uint64_t item) { return std::uint32_t(item); }

// Stable least-significant-digit radix sort of the items by their top 32
// bits, in passes of 11, 11 and 10 bits; a pass in which all items share the
// digit is skipped. Returns the buffer (items or spare) holding the result.
std::uint64_t* radix_sort(std::uint64_t* items, std::uint64_t* spare, std::size_t n,
                          std::vector<std::uint32_t>& counts) {
    constexpr int kPasses = 3;
    constexpr int kShift[kPasses] = {32, 43, 54};
    constexpr std::size_t kBuckets = 2048;
    counts.assign(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t item = items[i];
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((item >> kShift[p]) & (kBuckets - 1))];
    }
    std::uint64_t* src = items;
    std::uint64_t* dst = spare;
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* c = counts.data() + p * kBuckets;
        if (c[(src[0] >> kShift[p]) & (kBuckets - 1)] == n) continue;
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t count = c[b];
            c[b] = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> kShift[p]) & (kBuckets - 1)]++] = src[i];
        std::swap(src, dst);
    }
    return src;
}

// Completes the order of radix-sorted items: a run of items with equal top
// bits, in row order from the stable sort, is put in (whole key, row) order
// when its keys are not already ascending. Sets joined[i] when items i and
// i + 1 hold the same score and so share a threshold; NaN and infinities
// never do, as their difference from an equal neighbour is not zero.
template <class K>
void finish_order(std::uint64_t* items, std::size_t n, const K* keys, const SelfDistinct<K>& self_distinct,
                  std::vector<std::uint8_t>& joined) {
    // Implicit capture: the 4-byte form reads no key array, and clang warns
    // about a capture that is named but unused.
    auto key = [=](std::uint64_t item) {
        if constexpr (sizeof(K) == 4) return K(item >> 32);
        else return keys[row_of(item)];
    };
    auto less = [&](std::uint64_t a, std::uint64_t b) {
        const K ka = key(a), kb = key(b);
        return ka < kb || (ka == kb && row_of(a) < row_of(b));
    };
    // Marks the run [i, j) and tells whether its keys ascend.
    auto mark = [&](std::size_t i, std::size_t j) {
        bool ascending = true;
        K previous = key(items[i]);
        for (std::size_t a = i + 1; a < j; ++a) {
            const K current = key(items[a]);
            ascending = ascending && !(current < previous);
            joined[a - 1] = current == previous && !self_distinct(current);
            previous = current;
        }
        return ascending;
    };
    joined.assign(n, 0);
    for (std::size_t i = 0, j; i < n; i = j) {
        const std::uint64_t top = items[i] >> 32;
        for (j = i + 1; j < n && (items[j] >> 32) == top;) ++j;
        if (j - i == 1 || mark(i, j)) continue;
        if (j - i > 32) {
            std::sort(items + i, items + j, less);
        } else {
            for (std::size_t a = i + 1; a < j; ++a) {
                const std::uint64_t item = items[a];
                std::size_t b = a;
                for (; b > i && less(item, items[b - 1]); --b) items[b] = items[b - 1];
                items[b] = item;
            }
        }
        mark(i, j);
    }
}

// ---------------------------------------------------------------------------
// Cumulative sums of the truths and the precision/recall at a threshold, in
// the element types the array library gives them. `k` is the position of the
// threshold in descending-score order, so 1 + k samples lie at or above it.

// Booleans and signed integers: 64-bit sums that wrap.
struct SignedSum {
    using T = std::int64_t;
    using W = double;
    static T add(T a, T b) { return T(std::uint64_t(a) + std::uint64_t(b)); }
    static W precision(T tps, std::int64_t k) {
        const T fps = T(std::uint64_t(1) + std::uint64_t(k) - std::uint64_t(tps));
        const T total = T(std::uint64_t(tps) + std::uint64_t(fps));
        return double(tps) / (double(total) + kEps);
    }
    struct Recall {
        double denominator;
        explicit Recall(T last) : denominator(double(last) + kEps) {}
        W operator()(T tps) const { return double(tps) / denominator; }
    };
};

// Unsigned integers: 64-bit unsigned sums; the false positives, an unsigned
// taken from a signed count, are doubles.
struct UnsignedSum {
    using T = std::uint64_t;
    using W = double;
    static T add(T a, T b) { return a + b; }
    static W precision(T tps, std::int64_t k) {
        const double fps = double(1 + k) - double(tps);
        return double(tps) / ((double(tps) + fps) + kEps);
    }
    struct Recall {
        double denominator;
        explicit Recall(T last) : denominator(double(last) + kEps) {}
        W operator()(T tps) const { return double(tps) / denominator; }
    };
};

// Doubles and extended doubles: everything in the truths' own type.
template <class F>
struct FloatSum {
    using T = F;
    using W = F;
    static T add(T a, T b) { return a + b; }
    static W precision(T tps, std::int64_t k) {
        const F fps = F(1 + k) - tps;
        return tps / ((tps + fps) + F(kEps));
    }
    struct Recall {
        F denominator;
        explicit Recall(T last) : denominator(last + F(kEps)) {}
        W operator()(T tps) const { return tps / denominator; }
    };
};

// float32 truths: float32 sums, a double precision, and a float32 recall,
// since a double scalar within float range does not widen a float32 array;
// only a finite denominator beyond +-3.4e38 does.
struct Float32Sum {
    using T = float;
    using W = double;
    static T add(T a, T b) { return a + b; }
    static W precision(T tps, std::int64_t k) {
        const double t = tps;
        const double fps = double(1 + k) - t;
        return t / ((t + fps) + kEps);
    }
    struct Recall {
        double denominator;
        bool wide;
        explicit Recall(T last)
            : denominator(double(last) + kEps),
              wide(std::isfinite(denominator) && !(denominator > -3.4e38 && denominator < 3.4e38)) {}
        W operator()(T tps) const {
            return wide ? double(tps) / denominator : double(tps / float(denominator));
        }
    };
};

// float16 truths: sums rounded to half at every step; the recall divides in
// half, float or double according to the size of the double denominator, as
// the array library picks the smallest type that holds a scalar.
struct Float16Sum {
    using T = std::uint16_t;
    using W = double;
    static T add(T a, T b) { return to_half(half_sum(a, b)); }
    static W precision(T tps, std::int64_t k) {
        const double t = half_to_float(tps);
        const double fps = double(1 + k) - t;
        return t / ((t + fps) + kEps);
    }
    struct Recall {
        double denominator;
        float half_denominator;
        int width;  // 16, 32 or 64 bits
        explicit Recall(T last) : denominator(double(half_to_float(last)) + kEps) {
            if ((denominator > -65000 && denominator < 65000) || !std::isfinite(denominator)) width = 16;
            else if (denominator > -3.4e38 && denominator < 3.4e38) width = 32;
            else width = 64;
            half_denominator = half_to_float(to_half(denominator));
        }
        W operator()(T tps) const {
            const float t = half_to_float(tps);
            if (width == 16) return half_to_float(to_half(t / half_denominator));
            if (width == 32) return t / float(denominator);
            return double(t) / denominator;
        }
    };
};

template <Element D, class A>
typename A::T truth_of(const unsigned char* p, bool swapped) {
    if constexpr (D == Element::f16) return load<std::uint16_t>(p, swapped);
    else return convert<typename A::T>(p, D, swapped);
}

// ---------------------------------------------------------------------------
// One column

// Buffers of one worker, reused from column to column.
template <class K, class A>
struct Workspace {
    std::vector<std::uint64_t> items, spare;
    std::vector<K> keys;
    std::vector<typename A::T> truths, tps;
    std::vector<typename A::W> precision, recall, terms;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> joined;
};

// The AP of one column whose items are sorted ascending by (key, row), with
// its truths in row order and the joined marks of finish_order. Walking the
// items from the back gives the descending order with the later sample
// first among equal scores.
template <class K, class A>
double score_sorted(const std::uint64_t* items, std::size_t n, const typename A::T* truths, bool distinct,
                    Workspace<K, A>& ws) {
    ws.tps.resize(n);
    ws.precision.resize(n);
    std::size_t m = 0;
    typename A::T cumulative{};
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t position = n - 1 - k;
        if (position >= 32) __builtin_prefetch(truths + row_of(items[position - 32]));
        const typename A::T t = truths[row_of(items[position])];
        cumulative = k == 0 ? t : A::add(cumulative, t);
        const bool threshold = !distinct || position == 0 || !ws.joined[position - 1];
        if (threshold) {
            typename A::W p = A::precision(cumulative, std::int64_t(k));
            ws.precision[m] = std::isnan(p) ? 0 : p;
            ws.tps[m] = cumulative;
            ++m;
        }
    }
    const typename A::Recall recall(cumulative);
    ws.recall.resize(m);
    for (std::size_t i = 0; i < m; ++i) ws.recall[i] = recall(ws.tps[i]);
    return static_cast<double>(area_form(ws.recall.data(), ws.precision.data(), m, ws.terms));
}

// Calls fill(r, j, element) for the elements of `width` columns from c0 on,
// row by row, so that columns adjacent in memory share their cache lines.
// Rows a little ahead are prefetched: a row-major matrix puts each row of a
// block on its own page, which the hardware does not fetch ahead by itself.
template <class Fill>
void for_block(const Matrix& m, std::int64_t c0, std::int64_t width, Fill fill) {
    constexpr std::int64_t kAhead = 8;
    const std::int64_t span = (width - 1) * m.col_stride;
    for (std::int64_t r = 0; r < m.rows; ++r) {
        if (r + kAhead < m.rows) {
            const unsigned char* ahead = at(m, r + kAhead, c0);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + span);
        }
        const unsigned char* row = at(m, r, c0);
        for (std::int64_t j = 0; j < width; ++j) fill(r, j, row + j * m.col_stride);
    }
}

// Fills the keys and sort items of `width` columns from c0 on, column j
// from index j * rows on.
template <Element D>
void load_keys(const Matrix& s, std::int64_t c0, std::int64_t width, KeyOf<D>* keys, std::uint64_t* items) {
    auto fill = [&](auto swapped) {
        for_block(s, c0, width, [&](std::int64_t r, std::int64_t j, const unsigned char* p) {
            const auto key = key_of<D>(p, swapped());
            if constexpr (sizeof(key) > 4) keys[j * s.rows + r] = key;
            items[j * s.rows + r] = pack(top_bits(key), r);
        });
    };
    s.byteswapped ? fill(std::true_type{}) : fill(std::false_type{});
}

template <Element D, class A>
void load_truths(const Matrix& t, std::int64_t c0, std::int64_t width, typename A::T* out) {
    auto fill = [&](auto swapped) {
        for_block(t, c0, width, [&](std::int64_t r, std::int64_t j, const unsigned char* p) {
            out[j * t.rows + r] = truth_of<D, A>(p, swapped());
        });
    };
    t.byteswapped ? fill(std::true_type{}) : fill(std::false_type{});
}

template <class K>
using KeyLoader = void (*)(const Matrix&, std::int64_t, std::int64_t, K*, std::uint64_t*);
template <class A>
using TruthLoader = void (*)(const Matrix&, std::int64_t, std::int64_t, typename A::T*);


// Columns are scored in blocks of kBlock adjacent columns, so that a
// row-major matrix is read a cache line at a time; each block is one task.
constexpr std::int64_t kBlock = 8;

// A worker is worth starting for at least this many elements; up to twice
// as many (a few milliseconds of work) run on the calling thread.
constexpr std::size_t kElementsPerWorker = std::size_t(1) << 16;

// The curve form of voc_ap; throws std::bad_alloc when memory runs out.
double voc_ap_value(const Matrix& rec, const Matrix& prec, bool use_07_metric) {
    const bool wide_rec = rec.element == Element::long_double;
    const bool wide_prec = prec.element == Element::long_double;
    if (use_07_metric) {
        // Recalls are compared with each threshold in their own floating
        // type; integers compare as doubles. Precisions are widened in an
        // order-preserving way, so their maximum is that of the originals.
        auto with_prec = [&](const auto& r, auto cast) -> double {
            if (wide_prec) return static_cast<double>(eleven_point(r, column<long double>(prec), cast));
            return eleven_point(r, column<double>(prec), cast);
        };
        switch (rec.element) {
            case Element::f16:
                return with_prec(column<float>(rec), [](double t) { return half_to_float(to_half(t)); });
            case Element::f32:
                return with_prec(column<float>(rec), [](double t) { return float(t); });
            case Element::long_double:
                return with_prec(column<long double>(rec), [](double t) { return static_cast<long double>(t); });
            default:
                return with_prec(column<double>(rec), [](double t) { return t; });
        }
    }
    const std::size_t n = std::size_t(rec.rows);
    auto area = [n](const auto& r, const auto& p) -> double {
        using C = std::common_type_t<typename std::decay_t<decltype(r)>::value_type,
                                     typename std::decay_t<decltype(p)>::value_type>;
        std::vector<C> terms;
        return static_cast<double>(area_form(r.data(), p.data(), n, terms));
    };
    if (wide_rec && wide_prec) return area(column<long double>(rec), column<long double>(prec));
    if (wide_rec) return area(column<long double>(rec), column<double>(prec));
    if (wide_prec) return area(column<double>(rec), column<long double>(prec));
    return area(column<double>(rec), column<double>(prec));
}

}  // namespace

// The block scoring of one pair of element types. Buffers are kept in a pool
// and reused from block to block, so that each thread allocates them once
// whichever blocks it happens to take.
struct ScoreKernel {
    virtual ~ScoreKernel() = default;
    // Scores the columns of block b; throws std::bad_alloc when memory runs out.
    virtual void score_block(std::int64_t b) = 0;
};

namespace {

template <class K, class A>
class Kernel final : public ScoreKernel {
public:
    Kernel(const Matrix& t, const Matrix& s, double* out, bool distinct, KeyLoader<K> load_keys,
           SelfDistinct<K> self_distinct, TruthLoader<A> load_truths)
        : t_(t), s_(s), out_(out), distinct_(distinct), load_keys_(load_keys), self_distinct_(self_distinct),
          load_truths_(load_truths) {}

    void score_block(std::int64_t b) override {
        std::unique_ptr<Workspace<K, A>> ws = take();
        const std::int64_t n = s_.rows;
        const std::int64_t c0 = b * kBlock;
        const std::int64_t width = std::min(kBlock, s_.cols - c0);
        load_keys_(s_, c0, width, ws->keys.data(), ws->items.data());
        load_truths_(t_, c0, width, ws->truths.data());
        for (std::int64_t j = 0; j < width; ++j) {
            const K* keys = ws->keys.data() + (sizeof(K) > 4 ? j * n : 0);
            std::uint64_t* items = radix_sort(ws->items.data() + j * n, ws->spare.data(), std::size_t(n), ws->counts);
            finish_order(items, std::size_t(n), keys, self_distinct_, ws->joined);
            out_[c0 + j] = score_sorted<K, A>(items, std::size_t(n), ws->truths.data() + j * n, distinct_, *ws);
        }
        give(std::move(ws));
    }

private:
    // A workspace from the pool, or a new one sized for a whole block.
    std::unique_ptr<Workspace<K, A>> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pool_.empty()) {
                std::unique_ptr<Workspace<K, A>> ws = std::move(pool_.back());
                pool_.pop_back();
                return ws;
            }
        }
        const auto n = std::size_t(s_.rows);
        const auto block = std::size_t(std::min(kBlock, s_.cols));
        auto ws = std::make_unique<Workspace<K, A>>();
        ws->items.resize(block * n);
        if constexpr (sizeof(K) > 4) ws->keys.resize(block * n);
        ws->spare.resize(n);
        ws->truths.resize(block * n);
        return ws;
    }

    void give(std::unique_ptr<Workspace<K, A>> ws) {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_.push_back(std::move(ws));
    }

    const Matrix t_, s_;
    double* const out_;
    const bool distinct_;
    const KeyLoader<K> load_keys_;
    const SelfDistinct<K> self_distinct_;
    const TruthLoader<A> load_truths_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Workspace<K, A>>> pool_;
};

template <class K>
std::unique_ptr<ScoreKernel> make_for_truths(const Matrix& t, const Matrix& s, double* out, bool distinct,
                                             KeyLoader<K> keys, SelfDistinct<K> self_distinct) {
    switch (t.element) {
#define PLIMSO_TRUTH(D, A) \
    case Element::D:         \
        return std::make_unique<Kernel<K, A>>(t, s, out, distinct, keys, self_distinct, load_truths<Element::D, A>);
        PLIMSO_TRUTH(boolean, SignedSum)
        PLIMSO_TRUTH(i8, SignedSum)
        PLIMSO_TRUTH(i16, SignedSum)
        PLIMSO_TRUTH(i32, SignedSum)
        PLIMSO_TRUTH(i64, SignedSum)
        PLIMSO_TRUTH(u8, UnsignedSum)
        PLIMSO_TRUTH(u16, UnsignedSum)
        PLIMSO_TRUTH(u32, UnsignedSum)
        PLIMSO_TRUTH(u64, UnsignedSum)
        PLIMSO_TRUTH(f16, Float16Sum)
        PLIMSO_TRUTH(f32, Float32Sum)
        PLIMSO_TRUTH(f64, FloatSum<double>)
        PLIMSO_TRUTH(long_double, FloatSum<long double>)
#undef PLIMSO_TRUTH
    }
    return nullptr;
}

std::unique_ptr<ScoreKernel> make_kernel(const Matrix& t, const Matrix& s, double* out, bool distinct) {
    switch (s.element) {
#define PLIMSO_SCORE(D) \
    case Element::D: return make_for_truths(t, s, out, distinct, load_keys<Element::D>, self_distinct<Element::D>());
        PLIMSO_SCORE(boolean)
        PLIMSO_SCORE(i8)
        PLIMSO_SCORE(i16)
        PLIMSO_SCORE(i32)
        PLIMSO_SCORE(i64)
        PLIMSO_SCORE(u8)
        PLIMSO_SCORE(u16)
        PLIMSO_SCORE(u32)
        PLIMSO_SCORE(u64)
        PLIMSO_SCORE(f16)
        PLIMSO_SCORE(f32)
        PLIMSO_SCORE(f64)
        PLIMSO_SCORE(long_double)
#undef PLIMSO_SCORE
    }
    return nullptr;
}

}  // namespace

Result<double> voc_ap(const Matrix& rec, const Matrix& prec, bool use_07_metric) {
    double ap = 0;
    Status status = capture([&] {
        ap = voc_ap_value(rec, prec, use_07_metric);
        return Status::success();
    });
    if (!status.ok()) return status;
    return ap;
}

ClassScorer::ClassScorer(std::unique_ptr<ScoreKernel> kernel, std::size_t tasks, std::size_t elements)
    : kernel_(std::move(kernel)), tasks_(tasks), elements_(elements) {}
ClassScorer::ClassScorer(ClassScorer&&) noexcept = default;
ClassScorer& ClassScorer::operator=(ClassScorer&&) noexcept = default;
ClassScorer::~ClassScorer() = default;

Result<ClassScorer> ClassScorer::make(const Matrix& y_true, const Matrix& y_score, double* out,
                                          bool distinct_threshold) {
    if (y_score.cols <= 0) return ClassScorer(nullptr, 0, 0);
    if (y_score.rows <= 0) return Status::invalid(kEmptyColumnMessage);
    if (y_score.rows > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
        return Status::invalid("too many samples");
    }
    std::unique_ptr<ScoreKernel> kernel;
    Status status = capture([&] {
        kernel = make_kernel(y_true, y_score, out, distinct_threshold);
        return Status::success();
    });
    if (!status.ok()) return status;
    const auto tasks = std::size_t((y_score.cols + kBlock - 1) / kBlock);
    // Products beyond the size range saturate: such a matrix is large anyway.
    std::size_t elements;
    if (__builtin_mul_overflow(std::size_t(y_score.rows), std::size_t(y_score.cols), &elements)) {
        elements = std::numeric_limits<std::size_t>::max();
    }
    return ClassScorer(std::move(kernel), tasks, elements);
}

unsigned ClassScorer::workers() const {
    return threads::worker_count(elements_, kElementsPerWorker, unsigned(std::min<std::size_t>(tasks_, UINT_MAX)));
}

Status ClassScorer::score(std::size_t i) noexcept {
    return capture([&] {
        kernel_->score_block(std::int64_t(i));
        return Status::success();
    });
}

Status ClassScorer::score_all(threads::Waiter& waiter) {
    if (elements_ < 2 * kElementsPerWorker) {
        for (std::size_t i = 0; i < tasks_; ++i) {
            Status status = score(i);
            if (!status.ok()) return status;
        }
        return Status::success();
    }
    threads::ParallelJob job(tasks_, workers(), [this](std::size_t i) { return score(i); });
    return waiter.wait(job);
}

Status score_classes(const Matrix& y_true, const Matrix& y_score, double* out, bool distinct_threshold,
                     threads::Waiter& waiter) {
    Result<ClassScorer> scorer = ClassScorer::make(y_true, y_score, out, distinct_threshold);
    if (!scorer.ok()) return scorer.status();
    return scorer->score_all(waiter);
}

double mean(const double* values, std::size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return array_sum(values, n) / double(n);
}

}  // namespace plimso::core::metrics
