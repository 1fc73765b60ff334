#pragma once

// The instruction sets of the vector kernels.
//
// Each kernel of the core (the training resize, the rotation, the pixel
// conversions) is written once with Highway and compiled for every target
// the build lists (meson.build's hwy_dep: SSSE3, SSE4, AVX2 and the fallback,
// SCALAR or EMU128, on x86-64); Highway probes the processor once, on the
// first call of any kernel, and every kernel then runs the best target it
// has. Every target gives the same bytes; these functions let tests check
// that, and the benchmarks time each target.

#include <cstdint>
#include <vector>

namespace plimso::core::simd {

// The compiled targets this processor can run, best first, as Highway's
// target bits.
std::vector<std::int64_t> usable_targets();

// Highway's name of a target ("AVX2", "SSE4", "EMU128", ...).
const char* target_name(std::int64_t target);

// Makes every kernel run `target` (one of usable_targets()) from the next
// call on; 0 returns to the best. It changes a process-wide choice and is
// meant for tests, run before the kernels are used from other threads.
void force_target(std::int64_t target);

// Calls f(target) with each usable target forced in turn, then returns to
// the best: for tests that check that every target gives the same bytes.
template <class F>
void for_each_target(F&& f) {
    for (std::int64_t target : usable_targets()) {
        force_target(target);
        f(target);
    }
    force_target(0);
}

}  // namespace plimso::core::simd
