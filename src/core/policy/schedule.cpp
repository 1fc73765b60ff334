#include "core/policy/schedule.hpp"

#include <cmath>

namespace plimso::core::policy {

Result<ExpansionPlan> plan_expansion(std::span<const std::int64_t> stretch_epochs, std::int64_t target) {
    ExpansionPlan plan;
    Status status = capture([&] {
        plan.repeats.reserve(stretch_epochs.size());
        for (std::int64_t epochs : stretch_epochs) {
            std::int64_t repeat = epochs > 0 ? epochs : 0;
            if (__builtin_add_overflow(plan.produced, repeat, &plan.produced)) return Status::no_memory();
            plan.repeats.push_back(repeat);
        }
        return Status::success();
    });
    if (!status.ok()) return status;
    // produced >= 0, so the difference cannot overflow when target is larger.
    if (target > plan.produced) plan.padding = target - plan.produced;
    return plan;
}

Result<std::vector<double>> average_display_policy(std::span<const double> epochs,
                                                       std::span<const double> rows, std::size_t repeat) {
    double total = 0.0;
    for (double n : epochs) total += n;
    if (total == 0.0) return Status::invalid(kZeroEpochsMessage);

    std::vector<double> folded;
    Status status = capture([&] {
        const std::size_t length = epochs.empty() ? 0 : rows.size() / epochs.size();
        // Weighted column sums row by row, in schedule order, then the time average.
        // Sums start from the first term rather than 0.0 so that a sign of zero survives.
        std::vector<double> mean(length);
        for (std::size_t i = 0; i < epochs.size(); ++i) {
            const double* row = rows.data() + i * length;
            for (std::size_t j = 0; j < length; ++j) {
                double weighted = row[j] * epochs[i];
                mean[j] = i == 0 ? weighted : mean[j] + weighted;
            }
        }
        for (double& m : mean) m /= total;

        const std::size_t block = length / repeat;
        folded.assign(block, 0.0);
        for (std::size_t j = 0; j < block; ++j) {
            double sum = mean[j];
            for (std::size_t r = 1; r < repeat; ++r) sum += mean[r * block + j];
            double value = sum / static_cast<double>(repeat);
            // Probabilities: scale, round half to even, scale back; magnitudes: whole numbers.
            folded[j] = j % 2 == 0 ? std::nearbyint(value * 10.0) / 10.0 : std::trunc(value) + 0.0;
        }
        return Status::success();
    });
    if (!status.ok()) return status;
    return folded;
}

}  // namespace plimso::core::policy
