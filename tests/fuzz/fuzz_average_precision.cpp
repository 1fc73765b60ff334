// libFuzzer target for the multi-label metric. The input picks the element
// types, shape and memory layout (row or column order, rows reversed, gaps
// between elements, other byte order) of a truth and a score matrix and their
// values: raw bytes, or a palette heavy in ties, zeros, NaN and infinities;
// or, with the top bit of the first byte, a recall/precision curve.
// Checks: every column scores the same, bit for bit, whatever the layout,
// the order of the tasks or when scored alone; with 0/1 truths the AP agrees
// with a plain transcription of the definition below (NaN where it is NaN,
// else in [0, 1]) and is unchanged by a permutation of the samples when no
// score is NaN or infinite; both curve forms agree with the definition.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "fuzz_input.hpp"
#include "core/metrics/average_precision.hpp"

namespace metrics = plimso::core::metrics;
namespace raster = plimso::core::raster;
using raster::Element;

namespace {

void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_average_precision", what); }

// Equal as results: the same bits, or both NaN.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

using fuzz::Input;

constexpr Element kElements[] = {Element::boolean, Element::i8,  Element::i16, Element::i32, Element::i64,
                                 Element::u8,      Element::u16, Element::u32, Element::u64, Element::f16,
                                 Element::f32,     Element::f64, Element::long_double};

template <class T>
T get(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void put(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

long double half_value(std::uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const long double v = e == 0    ? std::ldexp(static_cast<long double>(m), -24)
                          : e == 31 ? (m ? NAN : INFINITY)
                                    : std::ldexp(static_cast<long double>(m | 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// An element in the machine's byte order as a long double, which holds every
// value of every element type exactly.
long double value_of(const unsigned char* p, Element d) {
    switch (d) {
        case Element::boolean: return p[0] != 0;
        case Element::i8: return get<std::int8_t>(p);
        case Element::i16: return get<std::int16_t>(p);
        case Element::i32: return get<std::int32_t>(p);
        case Element::i64: return get<std::int64_t>(p);
        case Element::u8: return get<std::uint8_t>(p);
        case Element::u16: return get<std::uint16_t>(p);
        case Element::u32: return get<std::uint32_t>(p);
        case Element::u64: return get<std::uint64_t>(p);
        case Element::f16: return half_value(get<std::uint16_t>(p));
        case Element::f32: return get<float>(p);
        case Element::f64: return get<double>(p);
        case Element::long_double: return get<long double>(p);
    }
    return 0;
}

// A palette entry: for floating types the value, for integer types the whole
// number `whole` (the value of the first few entries).
struct PaletteEntry {
    double value;
    std::uint16_t half;
};
constexpr PaletteEntry kPalette[] = {
    {0.0, 0x0000},     {1.0, 0x3c00},      {-1.0, 0xbc00},     {2.0, 0x4000}, {0.5, 0x3800},
    {-0.0, 0x8000},    {NAN, 0x7e00},      {INFINITY, 0x7c00}, {-INFINITY, 0xfc00},
    {65504.0, 0x7bff},
};
constexpr int kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// Stores a whole number (0, 1, -1 or 2) or, for floating types, a palette value.
void store(unsigned char* p, Element d, int entry) {
    const PaletteEntry& e = kPalette[entry];
    const auto whole = static_cast<std::int64_t>(kPalette[entry % 4].value);
    switch (d) {
        case Element::boolean: p[0] = whole != 0; break;
        case Element::i8: put(p, static_cast<std::int8_t>(whole)); break;
        case Element::i16: put(p, static_cast<std::int16_t>(whole)); break;
        case Element::i32: put(p, static_cast<std::int32_t>(whole)); break;
        case Element::i64: put(p, whole); break;
        case Element::u8: put(p, static_cast<std::uint8_t>(whole)); break;
        case Element::u16: put(p, static_cast<std::uint16_t>(whole)); break;
        case Element::u32: put(p, static_cast<std::uint32_t>(whole)); break;
        case Element::u64: put(p, static_cast<std::uint64_t>(whole)); break;
        case Element::f16: put(p, e.half); break;
        case Element::f32: put(p, static_cast<float>(e.value)); break;
        case Element::f64: put(p, e.value); break;
        case Element::long_double: put(p, static_cast<long double>(e.value)); break;
    }
}

// How the elements of a logical matrix are held: one byte of the input.
struct Layout {
    bool column_major, reversed, swapped;
    int gap;  // unused elements between neighbours along the inner dimension
    explicit Layout(std::uint8_t b) : column_major(b & 1), reversed(b & 2), swapped(b & 4), gap((b >> 3) & 3) {}
};

// A row-major, native matrix copied into `layout`; `storage` is exactly as
// large as the layout needs, so that a read outside it is caught.
metrics::Matrix lay_out(const std::vector<unsigned char>& dense, Element d, std::int64_t rows, std::int64_t cols,
                        Layout layout, std::vector<unsigned char>& storage) {
    const auto size = static_cast<std::int64_t>(raster::element_size(d));
    const std::int64_t inner = layout.column_major ? rows : cols, outer = layout.column_major ? cols : rows;
    const std::int64_t inner_stride = size * (1 + layout.gap);
    const std::int64_t outer_stride = inner == 0 ? size : (inner - 1) * inner_stride + size;
    storage.assign(static_cast<std::size_t>(std::max<std::int64_t>(outer * outer_stride, 1)), 0xa5);
    std::int64_t row_stride = layout.column_major ? inner_stride : outer_stride;
    const std::int64_t col_stride = layout.column_major ? outer_stride : inner_stride;
    unsigned char* origin = storage.data();
    if (layout.reversed && rows > 0) {
        origin += (rows - 1) * row_stride;
        row_stride = -row_stride;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
            unsigned char* to = origin + r * row_stride + c * col_stride;
            std::memcpy(to, dense.data() + (r * cols + c) * size, static_cast<std::size_t>(size));
            if (layout.swapped) std::reverse(to, to + size);
        }
    }
    return metrics::Matrix{origin, d, layout.swapped, rows, cols, row_stride, col_stride};
}

// Scores every column, the tasks in order or from the last to the first.
std::vector<double> score(const metrics::Matrix& t, const metrics::Matrix& s, bool distinct, bool backwards) {
    std::vector<double> out(static_cast<std::size_t>(s.cols), -7.0);
    auto scorer = metrics::ClassScorer::make(t, s, out.data(), distinct);
    require(scorer.ok(), "a matrix with samples was refused");
    require(scorer->tasks() == static_cast<std::size_t>((s.cols + 7) / 8), "unexpected task count");
    for (std::size_t k = 0; k < scorer->tasks(); ++k) {
        require(scorer->score(backwards ? scorer->tasks() - 1 - k : k).ok(), "scoring failed");
    }
    return out;
}

// The area form of the definition, in double precision and summed in order.
double area_reference(const std::vector<double>& rec, const std::vector<double>& prec, double* magnitude) {
    std::vector<double> mrec{0.0}, mpre{0.0};
    mrec.insert(mrec.end(), rec.begin(), rec.end());
    mpre.insert(mpre.end(), prec.begin(), prec.end());
    mrec.push_back(1.0);
    mpre.push_back(0.0);
    for (std::size_t i = mpre.size() - 1; i > 0; --i) {
        const double a = mpre[i - 1], b = mpre[i];
        mpre[i - 1] = (std::isnan(a) || std::isnan(b)) ? NAN : std::max(a, b);
    }
    double ap = 0;
    long double total = 0;
    for (std::size_t i = 0; i + 1 < mrec.size(); ++i) {
        if (mrec[i + 1] != mrec[i]) {
            const double term = (mrec[i + 1] - mrec[i]) * mpre[i + 1];
            ap += term;
            total += std::fabs(static_cast<long double>(term));
        }
    }
    if (magnitude) *magnitude = static_cast<double>(total);
    return ap;
}

// The 11-point form of the definition, term by term.
double eleven_point_reference(const std::vector<double>& rec, const std::vector<double>& prec) {
    double ap = 0.0;
    for (int k = 0; k <= 10; ++k) {
        const double t = k * 0.1;
        bool any = false;
        double p = 0;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (rec[i] >= t) {
                p = !any ? prec[i] : (std::isnan(p) || std::isnan(prec[i])) ? NAN : std::max(p, prec[i]);
                any = true;
            }
        }
        ap = ap + (any ? p / 11.0 : 0.0);
    }
    return ap;
}

// The AP of one column of 0/1 truths by the definition: samples ranked by a
// stable ascending sort (NaN above everything) then reversed; a threshold at
// every sample or, with distinct thresholds, at the last of each run of
// scores whose difference is zero (never NaN or an infinity, as their
// difference from an equal neighbour is not zero). Half-precision truths
// divide the recall in half precision, where kEps is 0: a column without
// positives has recalls 0/0 and so a NaN AP.
double column_reference(const std::vector<long double>& scores, const std::vector<int>& truths, bool distinct,
                        bool half) {
    const std::size_t n = scores.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const long double x = scores[a], y = scores[b];
        return x < y || (std::isnan(y) && !std::isnan(x));
    });
    std::reverse(order.begin(), order.end());
    const int positives = std::accumulate(truths.begin(), truths.end(), 0);
    if (half && positives == 0) return NAN;
    std::vector<double> rec, prec;
    int tps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        tps += truths[order[k]];
        const long double a = scores[order[k]];
        const long double b = k + 1 < n ? scores[order[k + 1]] : 0;
        const bool differs = std::isnan(a) || std::isnan(b) || std::isinf(a) || a != b;
        if (distinct && k + 1 < n && !differs) continue;
        prec.push_back(tps / (static_cast<double>(k + 1) + metrics::kEps));
        rec.push_back(tps / (positives + metrics::kEps));
    }
    return area_reference(rec, prec, nullptr);
}

void fuzz_curve(Input& in) {
    const std::size_t n = in.byte() % 65;
    const std::uint8_t mode = in.byte();
    std::vector<double> rec(n), prec(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (double* v : {&rec[i], &prec[i]}) {
            if (mode & 1) {
                *v = kPalette[in.byte() % kPaletteSize].value;
            } else if (mode & 2) {
                *v = in.byte() / 255.0;
            } else {
                unsigned char raw[8];
                in.fill(raw, 8);
                *v = get<double>(raw);
            }
        }
    }
    if (mode & 4) std::sort(rec.begin(), rec.end(), [](double a, double b) { return a < b; });
    // The curve as given, and the same values every third element, byte-swapped.
    std::vector<unsigned char> spread_rec(std::max<std::size_t>(24 * n, 1)), spread_prec(spread_rec.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&spread_rec[24 * i], &rec[i], 8);
        std::memcpy(&spread_prec[24 * i], &prec[i], 8);
        std::reverse(&spread_rec[24 * i], &spread_rec[24 * i] + 8);
        std::reverse(&spread_prec[24 * i], &spread_prec[24 * i] + 8);
    }
    const auto count = static_cast<std::int64_t>(n);
    for (bool eleven : {false, true}) {
        auto plain = metrics::voc_ap(
            metrics::vector_view(reinterpret_cast<const unsigned char*>(rec.data()), Element::f64, false, count, 8),
            metrics::vector_view(reinterpret_cast<const unsigned char*>(prec.data()), Element::f64, false, count, 8),
            eleven);
        auto spread = metrics::voc_ap(metrics::vector_view(spread_rec.data(), Element::f64, true, count, 24),
                                      metrics::vector_view(spread_prec.data(), Element::f64, true, count, 24),
                                      eleven);
        require(plain.ok() && spread.ok(), "a curve was refused");
        require(same(*plain, *spread), "a curve scores differently in another layout");
        if (eleven) {
            require(same(*plain, eleven_point_reference(rec, prec)), "11-point form differs from the definition");
            continue;
        }
        double magnitude = 0;
        const double expected = area_reference(rec, prec, &magnitude);
        if (std::isnan(expected)) {
            require(std::isnan(*plain), "area form is not NaN where the definition is");
        } else if (std::isfinite(magnitude)) {
            // Only the order of the additions differs (the library sums in pairs).
            require(std::fabs(*plain - expected) <= 1e-13 * magnitude + 1e-300,
                    "area form differs from the definition");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t flags = in.byte();
    if (flags & 0x80) {
        fuzz_curve(in);
        return 0;
    }
    const bool distinct = flags & 1, binary = flags & 2, palette_scores = flags & 4, palette_truths = flags & 8;
    const Element truth_type = kElements[in.byte() % 13], score_type = kElements[in.byte() % 13];
    const std::int64_t rows = in.byte() % 65, cols = in.byte() % 21;
    const Layout truth_layout(in.byte()), score_layout(in.byte());
    const std::uint8_t shuffle = in.byte();

    // The values, row-major in the machine's order.
    const std::size_t ts = raster::element_size(truth_type), ss = raster::element_size(score_type);
    const auto count = static_cast<std::size_t>(rows * cols);
    std::vector<unsigned char> scores(count * ss), truths(count * ts);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* p = &scores[i * ss];
        if (palette_scores) {
            store(p, score_type, in.byte() % kPaletteSize);
        } else if (score_type == Element::long_double) {
            // From a double: raw bytes would also make encodings no arithmetic produces.
            unsigned char raw[8];
            in.fill(raw, 8);
            put(p, static_cast<long double>(get<double>(raw)));
        } else {
            in.fill(p, ss);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* p = &truths[i * ts];
        if (binary || palette_truths) {
            const std::uint8_t b = in.byte();
            store(p, truth_type, binary ? b & 1 : b % kPaletteSize);
        } else if (truth_type == Element::long_double) {
            unsigned char raw[8];
            in.fill(raw, 8);
            put(p, static_cast<long double>(get<double>(raw)));
        } else {
            in.fill(p, ts);
        }
    }

    std::vector<unsigned char> truth_storage, score_storage;
    const metrics::Matrix t = lay_out(truths, truth_type, rows, cols, truth_layout, truth_storage);
    const metrics::Matrix s = lay_out(scores, score_type, rows, cols, score_layout, score_storage);
    if (cols > 0 && rows == 0) {
        std::vector<double> out(1);
        auto scorer = metrics::ClassScorer::make(t, s, out.data(), distinct);
        require(!scorer.ok() && scorer.status().message() == metrics::kEmptyColumnMessage,
                "a column without samples was not refused");
        return 0;
    }
    const std::vector<double> ap = score(t, s, distinct, false);
    require(std::isnan(metrics::mean(ap.data(), 0)), "the mean of nothing is not NaN");
    if (cols == 0) return 0;

    // The plain layout, tasks backwards; and one column on its own.
    std::vector<unsigned char> plain_truths, plain_scores;
    const Layout plain(0);
    const auto plain_t = lay_out(truths, truth_type, rows, cols, plain, plain_truths);
    const auto plain_s = lay_out(scores, score_type, rows, cols, plain, plain_scores);
    const std::vector<double> again = score(plain_t, plain_s, distinct, true);
    for (std::int64_t c = 0; c < cols; ++c) {
        require(same(ap[c], again[c]), "a column scores differently in another layout or task order");
    }
    const std::int64_t alone = shuffle % cols;
    const auto one_t = metrics::vector_view(plain_t.data + alone * plain_t.col_stride, truth_type, false, rows,
                                            plain_t.row_stride);
    const auto one_s = metrics::vector_view(plain_s.data + alone * plain_s.col_stride, score_type, false, rows,
                                            plain_s.row_stride);
    require(same(ap[alone], score(one_t, one_s, distinct, false)[0]), "a column scores differently on its own");
    if (!binary) return 0;

    // 0/1 truths: the definition, and the bounds of an AP.
    const double tolerance = truth_type == Element::f16 ? 4e-3 : truth_type == Element::f32 ? 1e-6 : 1e-12;
    bool any_special = false, any_nan = false;
    for (std::int64_t c = 0; c < cols; ++c) {
        std::vector<long double> column(static_cast<std::size_t>(rows));
        std::vector<int> positive(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            column[r] = value_of(&scores[(r * cols + c) * ss], score_type);
            positive[r] = value_of(&truths[(r * cols + c) * ts], truth_type) != 0;
            any_special = any_special || !std::isfinite(column[r]);
        }
        const double expected = column_reference(column, positive, distinct, truth_type == Element::f16);
        if (std::isnan(expected)) {
            require(std::isnan(ap[c]), "an AP is not NaN where the definition is");
            any_nan = true;
            continue;
        }
        require(ap[c] >= 0 && ap[c] <= 1, "an AP of 0/1 truths is outside [0, 1]");
        require(std::fabs(ap[c] - expected) <= tolerance, "an AP differs from the definition");
    }
    const double m = metrics::mean(ap.data(), ap.size());
    require(any_nan ? std::isnan(m) : m >= 0 && m <= 1, "the mean AP is outside [0, 1] or not NaN");

    // Ties enter together, so the order of the samples does not matter
    // unless a NaN or an infinity stands alone at every position.
    if (!distinct || any_special) return 0;
    std::vector<unsigned char> moved_scores(scores.size()), moved_truths(truths.size());
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t to = (r + shuffle) % rows;
        if (shuffle & 0x80) to = rows - 1 - to;
        std::memcpy(&moved_scores[to * cols * ss], &scores[r * cols * ss], cols * ss);
        std::memcpy(&moved_truths[to * cols * ts], &truths[r * cols * ts], cols * ts);
    }
    std::vector<unsigned char> moved_t_storage, moved_s_storage;
    const std::vector<double> moved =
        score(lay_out(moved_truths, truth_type, rows, cols, truth_layout, moved_t_storage),
              lay_out(moved_scores, score_type, rows, cols, score_layout, moved_s_storage), distinct, false);
    for (std::int64_t c = 0; c < cols; ++c) require(same(ap[c], moved[c]), "permuting the samples changed an AP");
    return 0;
}
