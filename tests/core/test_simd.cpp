// The helpers of core/simd/blocks-inl.hpp are checked on every target
// against their plain formulas: the test is compiled for each target as the
// kernels are (Highway's foreach_target includes this file again for each),
// and what is to be compiled once is guarded.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tests/core/test_simd.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include "core/simd/blocks-inl.hpp"

#ifndef PLIMSO_TEST_SIMD_ONCE
#define PLIMSO_TEST_SIMD_ONCE
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/simd/targets.hpp"

namespace plimso::test {
namespace {

// x86's multiply-add of 16-bit pairs: the signed halves of v times those of
// w, both products added to acc, in 32-bit arithmetic that wraps.
std::int32_t plain_mul_add_pairs(std::int32_t v, std::int32_t w, std::int32_t acc) {
    const auto half = [](std::int32_t x, int at) { return std::int32_t{static_cast<std::int16_t>(static_cast<std::uint32_t>(x) >> at)}; };
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) +
                                     static_cast<std::uint32_t>(half(v, 0) * half(w, 0)) +
                                     static_cast<std::uint32_t>(half(v, 16) * half(w, 16)));
}

// x86's multiply-add of bytes: unsigned bytes of v times signed bytes of w,
// two pairs to each 16-bit half, each sum clamped to the 16-bit range.
std::int32_t plain_mul_pairs_bytes(std::uint32_t v, std::uint32_t w) {
    const auto sum = [&](int at) {
        const int b0 = static_cast<int>((v >> at) & 255), b1 = static_cast<int>((v >> (at + 8)) & 255);
        const int w0 = static_cast<std::int8_t>(w >> at), w1 = static_cast<std::int8_t>(w >> (at + 8));
        return static_cast<std::uint32_t>(std::clamp(b0 * w0 + b1 * w1, -32768, 32767)) & 0xffffu;
    };
    return static_cast<std::int32_t>(sum(0) | sum(16) << 16);
}

// A lane narrowed to a byte with unsigned saturation.
std::uint8_t plain_byte(std::int32_t x) { return static_cast<std::uint8_t>(std::clamp(x, 0, 255)); }

// Four bytes as one 32-bit lane, the first lowest.
std::uint32_t bytes4(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    return (b0 & 255) | (b1 & 255) << 8 | (b2 & 255) << 16 | (b3 & 255) << 24;
}

}  // namespace
}  // namespace plimso::test
#endif  // PLIMSO_TEST_SIMD_ONCE

HWY_BEFORE_NAMESPACE();
namespace plimso::test::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
namespace simd = plimso::core::simd::HWY_NAMESPACE;

// The failures of one tag's checks, each named with the helper and its lanes.
struct Failures {
    std::vector<std::string>* list;
    std::size_t lanes;
    void check(bool ok, const char* helper, const std::string& detail = {}) {
        if (!ok && list->size() < 20) list->push_back(std::string(helper) + " (" + std::to_string(lanes) + " lanes) " + detail);
    }
    // The same for lanes of inputs v and w: their values name the failure.
    void check(bool ok, const char* helper, std::int32_t v, std::int32_t w) {
        if (!ok) check(false, helper, "of " + std::to_string(v) + " and " + std::to_string(w));
    }
};

// The vectors of D whose lanes are values[i], values[i + 1], ..., calling
// use(vector, first index) for each whole vector of the table.
template <class D, class T, class F>
void by_vectors(D d, const std::vector<T>& values, const F& use) {
    const std::size_t n = hn::MaxLanes(d);
    for (std::size_t i = 0; i + n <= values.size(); i += n) {
        use(hn::LoadU(d, reinterpret_cast<const hn::TFromD<D>*>(values.data() + i)), i);
    }
}

// The multiply-adds over the extremes of their inputs: 16-bit halves and
// sums at and next to the ends of their ranges (products that wrap), and
// every unsigned byte against every signed one, paired with partners that
// push the sum past either end of the 16-bit range.
template <class D>
void check_multiply_adds(D d, Failures& failures) {
    const std::int32_t halves[] = {-32768, -32767, -2048, -1, 0, 1, 2047, 2048, 32766, 32767};
    const std::int32_t sums[] = {INT32_MIN, -1, 0, 1, 0x40000000, INT32_MAX};
    std::vector<std::int32_t> v, w, acc;
    for (std::int32_t vl : halves) for (std::int32_t vh : halves) for (std::int32_t wl : halves) for (std::int32_t wh : halves) {
        for (std::int32_t a : sums) {
            v.push_back(static_cast<std::int32_t>(bytes4(vl, vl >> 8, vh, vh >> 8)));
            w.push_back(static_cast<std::int32_t>(bytes4(wl, wl >> 8, wh, wh >> 8)));
            acc.push_back(a);
        }
    }
    alignas(64) std::int32_t got[hn::MaxLanes(D())];
    by_vectors(d, v, [&](auto vv, std::size_t i) {
        const auto ww = hn::LoadU(d, &w[i]), aa = hn::LoadU(d, &acc[i]);
        hn::Store(simd::mul_add_pairs(d, vv, ww, aa), d, got);
        for (std::size_t j = 0; j < hn::MaxLanes(d); ++j) {
            failures.check(got[j] == plain_mul_add_pairs(v[i + j], w[i + j], acc[i + j]), "mul_add_pairs", v[i + j],
                           w[i + j]);
        }
    });

    std::vector<std::int32_t> bytes, weights;
    for (int b = 0; b < 256; ++b) {
        for (int k = -128; k < 128; ++k) {
            const int partners[][2] = {{b, k}, {255, 127}, {255, -128}, {0, 0}, {255 - b, -1 - k}};
            for (const auto& p : partners) {
                bytes.push_back(static_cast<std::int32_t>(bytes4(b, p[0], p[0], b)));
                weights.push_back(static_cast<std::int32_t>(bytes4(k, p[1], p[1], k)));
            }
        }
    }
    by_vectors(d, bytes, [&](auto vv, std::size_t i) {
        hn::Store(simd::mul_pairs_bytes(d, vv, hn::LoadU(d, &weights[i])), d, got);
        for (std::size_t j = 0; j < hn::MaxLanes(d); ++j) {
            failures.check(got[j] == plain_mul_pairs_bytes(static_cast<std::uint32_t>(bytes[i + j]),
                                                           static_cast<std::uint32_t>(weights[i + j])),
                           "mul_pairs_bytes", bytes[i + j], weights[i + j]);
        }
    });
}

// The loads that gather bytes into lanes, from rows of every byte value.
template <class D>
void check_loads(D d, Failures& failures) {
    constexpr std::size_t kLanes = hn::MaxLanes(D()), kGroupLanes = simd::kGroupLanes<D>;
    constexpr std::size_t kGroups = simd::kGroups<D>;
    std::vector<std::uint8_t> a(512), b(512);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(i * 7 + 3);
        b[i] = static_cast<std::uint8_t>(255 - i * 5);
    }
    alignas(64) std::int32_t got[kLanes];
    const auto lane = [&](std::size_t group, std::size_t i) { return got[group * kGroupLanes + i]; };
    // pair_words: group g of vector k pairs the bytes at slot(k, g) of a and b.
    hn::VFromD<D> words4[4], words1[1];
    simd::pair_words(d, a.data() + 5, b.data() + 9, words4);
    simd::pair_words(d, a.data() + 5, b.data() + 9, words1);
    for (std::size_t k = 0; k < 5; ++k) {
        hn::Store(k < 4 ? words4[k] : words1[0], d, got);
        for (std::size_t g = 0; g < kGroups; ++g) {
            for (std::size_t i = 0; i < kGroupLanes; ++i) {
                const std::size_t at = (k < 4 ? simd::slot<D, 4>(k, g) : simd::slot<D, 1>(0, g)) + i;
                failures.check(lane(g, i) == (a[5 + at] | b[9 + at] << 16), "pair_words");
            }
        }
    }
    // pair_lanes, neighbour_lanes: lane i of group g from p = groups[g].
    for (std::size_t offset = 0; offset < 256; offset += 37) {
        const std::uint8_t* groups[kGroups];
        for (std::size_t g = 0; g < kGroups; ++g) groups[g] = a.data() + offset + 40 * g;
        const std::ptrdiff_t step = 19;
        const auto check_group_lanes = [&](const char* helper, const auto& expected) {
            for (std::size_t g = 0; g < kGroups; ++g) {
                for (std::size_t i = 0; i < kGroupLanes; ++i) failures.check(lane(g, i) == expected(groups[g] + i), helper);
            }
        };
        hn::Store(simd::pair_lanes<1>(d, groups), d, got);
        check_group_lanes("pair_lanes<1>", [](const std::uint8_t* p) { return p[0] | p[1] << 16; });
        hn::Store(simd::pair_lanes<4>(d, groups), d, got);
        check_group_lanes("pair_lanes<4>", [](const std::uint8_t* p) { return p[0] | p[4] << 16; });
        simd::unroll<4>([&](auto c) {
            constexpr int kChannels = static_cast<int>(c) + 1;
            hn::Store(simd::neighbour_lanes<kChannels>(d, groups, step), d, got);
            check_group_lanes("neighbour_lanes", [&](const std::uint8_t* p) {
                return static_cast<std::int32_t>(bytes4(p[0], p[kChannels], p[step], p[step + kChannels]));
            });
        });
    }
}

// The stores that narrow lanes to bytes, with lanes over the whole 32-bit
// range; each writes exactly the bytes of its formula.
template <class D>
void check_stores(D d, Failures& failures) {
    constexpr std::size_t kLanes = hn::MaxLanes(D()), kGroupLanes = simd::kGroupLanes<D>;
    constexpr std::size_t kGroups = simd::kGroups<D>;
    const std::int32_t edges[] = {INT32_MIN, -32769, -32768, -256, -1, 0, 1, 127, 128, 254, 255, 256, 32767, 32768, INT32_MAX};
    std::mt19937 rng(3);
    for (int round = 0; round < 40; ++round) {
        alignas(64) std::int32_t lanes[4][kLanes];
        hn::VFromD<D> s[4];
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t j = 0; j < kLanes; ++j) {
                lanes[k][j] = round % 2 ? edges[rng() % std::size(edges)] : static_cast<std::int32_t>(rng() % 300) - 20;
            }
            s[k] = hn::Load(d, lanes[k]);
        }
        // The bytes of a step of four vectors, in slot order.
        std::vector<std::uint8_t> step(4 * kLanes);
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t g = 0; g < kGroups; ++g) {
                for (std::size_t i = 0; i < kGroupLanes; ++i) {
                    step[simd::slot<D, 4>(k, g) + i] = plain_byte(lanes[k][g * kGroupLanes + i]);
                }
            }
        }
        std::vector<std::uint8_t> out(4 * kLanes + 32, 0xAA);
        simd::store_bytes(d, s, out.data());
        failures.check(std::equal(step.begin(), step.end(), out.begin()) && out[4 * kLanes] == 0xAA, "store_bytes");

        std::vector<std::vector<std::uint8_t>> rows(kGroups, std::vector<std::uint8_t>(4 * kGroupLanes + 8, 0xAA));
        std::uint8_t* row_pointers[kGroups];
        for (std::size_t g = 0; g < kGroups; ++g) row_pointers[g] = rows[g].data();
        simd::store_rows(d, s, row_pointers, 3);
        for (std::size_t g = 0; g < kGroups; ++g) {
            for (std::size_t k = 0; k < 4; ++k) {
                for (std::size_t i = 0; i < kGroupLanes; ++i) {
                    failures.check(rows[g][3 + k * kGroupLanes + i] == plain_byte(lanes[k][g * kGroupLanes + i]), "store_rows");
                }
            }
            failures.check(rows[g][2] == 0xAA && rows[g][3 + 4 * kGroupLanes] == 0xAA, "store_rows", "wrote outside");
        }

        simd::unroll<4>([&](auto c) {
            constexpr int kChannels = static_cast<int>(c) + 1;
            std::vector<std::uint8_t> pixels(4 * kLanes + 32, 0xAA);
            simd::store_pixels<kChannels>(d, s, pixels.data());
            for (std::size_t p = 0; p < kLanes; ++p) {
                for (int ch = 0; ch < kChannels; ++ch) {
                    failures.check(pixels[p * kChannels + ch] == step[4 * p + ch], "store_pixels");
                }
            }
            failures.check(pixels[kChannels * kLanes] == 0xAA, "store_pixels", "wrote outside");
        });
    }
}

// The moves of three-byte pixels, over bytes of every value.
template <class D>
void check_rgb(D d, Failures& failures) {
    constexpr std::size_t kLanes = hn::MaxLanes(D());
    constexpr std::size_t kBytes = 3 * kLanes + simd::kRgbSlack<D>;
    alignas(64) std::uint32_t got[kLanes];
    for (std::size_t first = 0; first < 256; first += 3) {
        std::uint8_t in[kBytes + 4];
        for (std::size_t i = 0; i < std::size(in); ++i) in[i] = static_cast<std::uint8_t>(first + i * 41);
        hn::Store(simd::rgb_lanes(d, in), d, got);
        for (std::size_t j = 0; j < kLanes; ++j) {
            failures.check(got[j] == bytes4(in[3 * j], in[3 * j + 1], in[3 * j + 2], 0), "rgb_lanes");
        }
        for (std::size_t j = 0; j < kLanes; ++j) got[j] = bytes4(in[j], in[j + 1], in[j + 2], in[j + 3]);
        std::uint8_t out[kBytes + 1];
        std::fill(std::begin(out), std::end(out), 0xAA);
        simd::store_rgb(d, hn::Load(d, got), out);
        for (std::size_t j = 0; j < 3 * kLanes; ++j) failures.check(out[j] == in[j / 3 + j % 3], "store_rgb");
        failures.check(out[kBytes] == 0xAA, "store_rgb", "wrote past the slack");
    }
}

template <class D>
void check_tag(D d, std::vector<std::string>* list) {
    Failures failures{list, hn::MaxLanes(d)};
    check_multiply_adds(d, failures);
    check_loads(d, failures);
    check_stores(d, failures);
    check_rgb(hn::Repartition<std::uint32_t, D>(), failures);
}

}  // namespace

// Every helper with the vectors the kernels give it: whole vectors, vectors
// of one 128-bit block and of one lane.
void CheckBlocks(std::vector<std::string>* failures) {
    check_tag(hn::ScalableTag<std::int32_t>(), failures);
    check_tag(hn::CappedTag<std::int32_t, 4>(), failures);
    check_tag(hn::CappedTag<std::int32_t, 1>(), failures);
}

}  // namespace plimso::test::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plimso::test {
namespace {
HWY_EXPORT(CheckBlocks);
}  // namespace

namespace simd = plimso::core::simd;

// The kernels are compiled for more than one target, the plain fallback
// last, and for_each_target runs each of them once, in that order.
TEST(Simd, EveryUsableTargetRunsOnce) {
    const std::vector<std::int64_t> targets = simd::usable_targets();
    ASSERT_GE(targets.size(), 2u);
    const std::string fallback = simd::target_name(targets.back());
    EXPECT_TRUE(fallback == "EMU128" || fallback == "SCALAR") << fallback;
    std::vector<std::int64_t> seen;
    simd::for_each_target([&](std::int64_t target) { seen.push_back(target); });
    EXPECT_EQ(seen, targets);
    EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), seen.size());
}

// Each helper of the kernels gives its plain formula on every target, over
// the ends of its input range: multiply-adds whose sums wrap or clamp
// (negative weights among them), loads of every byte value, stores of lanes
// from the smallest 32-bit value to the largest, which write nothing beyond
// their bytes.
TEST(Simd, EveryHelperGivesItsFormulaOnEveryTarget) {
    simd::for_each_target([](std::int64_t target) {
        std::vector<std::string> failures;
        HWY_DYNAMIC_DISPATCH(CheckBlocks)(&failures);
        EXPECT_TRUE(failures.empty()) << simd::target_name(target) << ": " << failures.front();
    });
}

}  // namespace plimso::test
#endif  // HWY_ONCE
