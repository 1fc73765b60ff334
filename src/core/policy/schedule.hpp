#pragma once

// The arithmetic of policy schedules: how stretches of epochs expand to one
// policy per training epoch, and how stretch policies condense into one
// display policy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::policy {

// How a schedule of stretches becomes one policy per epoch: each stretch's
// policy repeated for its number of epochs, then the last stretch's policy
// repeated until the target number of epochs is reached.
struct ExpansionPlan {
    // Epochs each stretch contributes, in schedule order (never negative).
    std::vector<std::int64_t> repeats;
    // Sum of repeats: the epochs the stretches produce on their own.
    std::int64_t produced = 0;
    // Epochs filled with the last stretch's policy after the stretches.
    std::int64_t padding = 0;

    // Length of the expanded schedule: the larger of produced and the target.
    std::int64_t length() const { return produced + padding; }
};

// Plans the expansion of stretches of `stretch_epochs` epochs (a zero or
// negative count contributes nothing) to at least `target` epochs; epochs
// beyond the target are kept, never cut. A total that does not fit in 64
// bits could never be built: no_memory, as for any list too long to hold.
Result<ExpansionPlan> plan_expansion(std::span<const std::int64_t> stretch_epochs, std::int64_t target);

// Condenses stretch policies into one display policy. `rows` holds one
// policy of `rows.size() / epochs.size()` numbers per stretch, row after row,
// and `epochs` each stretch's weight. The rows are averaged weighted by their
// epochs, cut into `repeat` consecutive blocks of length / repeat numbers
// (any rest is dropped) and the blocks averaged position by position. Even
// positions (probabilities) are then rounded to one decimal, halves to even;
// odd positions (magnitudes) are truncated toward zero, a negative zero made
// 0.0, while NaN and infinities stay as they are for the caller to judge.
// Requires repeat > 0. Fails with an invalid status (kZeroEpochsMessage)
// when the epochs add up to 0, as the weighted mean then divides by zero,
// and with no_memory when memory runs out.
Result<std::vector<double>> average_display_policy(std::span<const double> epochs,
                                                       std::span<const double> rows, std::size_t repeat);

// The message of average_display_policy's one invalid status.
inline constexpr const char* kZeroEpochsMessage = "the numbers of epochs add up to 0";

}  // namespace plimso::core::policy
