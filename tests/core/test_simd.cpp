#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/simd/targets.hpp"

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
