/*
 * Passes each query straight to Highway's target functions; force_target sets Highway's
 * process-wide mask of targets, which 0 resets.
 */
#include "core/simd/targets.hpp"

#include <hwy/highway.h>
#include <hwy/targets.h>

namespace plimso::core::simd {

std::vector<std::int64_t> usable_targets() { return hwy::SupportedAndGeneratedTargets(); }

const char* target_name(std::int64_t target) { return hwy::TargetName(target); }

void force_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

}  // namespace plimso::core::simd
