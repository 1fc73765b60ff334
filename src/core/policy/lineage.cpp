/*
 * Rebuilds one trial's reward trace by following its exploit records segment by segment.
 * walk_lineage reads each record through ExploitRecords, derives one extra final segment from the
 * last record, and hands each segment to run_segment. run_segment scans that segment's trial
 * iteration by iteration and appends every row whose policy matches. SegmentMatcher decides those
 * matches: it compares numbers directly and otherwise asks ForeignPolicyMatch, keeping its answers
 * for the one segment. The walk position passes from segment to segment as each step's stop, and
 * render_trace_csv then turns the finished trace into two-column CSV text or answers delegate.
 */
#include "core/policy/lineage.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/text/float_repr.hpp"

namespace plimso::core::policy {

namespace {


WalkResult ended(WalkEnd end, std::string trial = {}, std::int64_t iteration = 0) {
    WalkResult r;
    r.end = end;
    r.trial = std::move(trial);
    r.iteration = iteration;
    return r;
}

WalkResult failed(Status status) {
    WalkResult r;
    r.end = WalkEnd::failed;
    r.status = std::move(status);
    return r;
}

// Whether a record's policy equals the segment's policy: number by number
// when both are flat lists of numbers, else as the caller decides (asked
// once per stored policy and segment).
class SegmentMatcher {
public:
    SegmentMatcher(const TrialDetail& detail, const SegmentPolicy& policy, ForeignPolicyMatch& foreign)
        : detail_(detail), policy_(policy), foreign_(foreign) {}

    // Number lists are compared on every call without caching; only the caller's verdicts are
    // kept, and only successful ones, so a failed question is asked again next time. Lists of
    // different lengths, such as {1, 2} against {1, 2, 3}, never match.
    Result<bool> operator()(std::uint32_t index) {
        const PolicyRef& ref = detail_.policies()[index];
        if (!ref.foreign && policy_.numbers) {
            const std::vector<Scalar>& wanted = *policy_.numbers;
            std::span<const Scalar> held = detail_.numbers_of(ref);
            if (held.size() != wanted.size()) return false;
            for (std::size_t k = 0; k < held.size(); ++k) {
                if (!numbers_equal(held[k], wanted[k])) return false;
            }
            return true;
        }
        auto known = decided_.find(index);
        if (known != decided_.end()) return known->second;
        Result<bool> verdict = foreign_.matches(detail_, ref, policy_);
        if (verdict.ok()) decided_.emplace(index, *verdict);
        return verdict;
    }

private:
    const TrialDetail& detail_;
    const SegmentPolicy& policy_;
    ForeignPolicyMatch& foreign_;
    // Keyed by the record's policy index. A matcher is built per segment, so its answers do not
    // carry over to the next segment.
    std::unordered_map<std::uint32_t, bool> decided_;
};

// One segment: the iterations from position up to (not including) stop.
WalkResult run_segment(const TrialTable& table, const ExploitStep& step, std::int64_t position, bool final,
                       ForeignPolicyMatch& foreign, Trace& trace) {
    // An empty range, such as position 5 with stop 5, ends as done before the trial is looked up,
    // so its trial may even be absent.
    if (position >= step.stop) return ended(WalkEnd::done);
    const TrialDetail* detail = table.find(step.clone_trial);
    if (detail == nullptr) return ended(WalkEnd::missing_trial, step.clone_trial, position);
    if (detail->empty()) return ended(WalkEnd::empty_trial, step.clone_trial, position);
    if (detail->unorderable()) return ended(WalkEnd::unorderable, step.clone_trial, position);
    const Scalar& max_iteration = detail->max_key();
    SegmentMatcher matches(*detail, step.old_policy, foreign);
    for (std::int64_t it = position; it < step.stop; ++it) {
        // The trial has no records this late: the segment ends here.
        if (number_greater(Scalar::of_integer(it), max_iteration)) break;
        bool matched = false;
        // Records at one iteration are chained through next until kNone, and every matching one
        // adds a row, so one iteration can give several rows.
        if (const TrialDetail::Slot* slot = detail->find(it)) {
            for (std::uint32_t r = slot->first; r != TrialDetail::kNone; r = detail->records()[r].next) {
                const TrialDetail::Record& record = detail->records()[r];
                Result<bool> verdict = matches(record.policy);
                // A failing match returns at once; the rows pushed so far stay in trace.
                if (!verdict.ok()) return failed(verdict.status());
                if (*verdict) {
                    trace.iterations.push_back(it);
                    trace.rewards.push_back(record.reward);
                    matched = true;
                }
            }
        }
        if (!matched) {
            if (final) break;
            return ended(WalkEnd::wrong_trace, step.clone_trial, it);
        }
    }
    return ended(WalkEnd::done);
}

}  // namespace

WalkResult walk_lineage(const TrialTable& table, ExploitRecords& records, ForeignPolicyMatch& match,
                        Trace& trace) {
    // n records give n + 1 segments, which is why i runs up to n inclusive.
    const std::size_t n = records.count();
    std::int64_t position = 1;
    ExploitStep last;
    for (std::size_t i = 0; i <= n; ++i) {
        const bool final = i == n;
        ExploitStep step;
        if (!final) {
            Result<ExploitStep> read = records.step(i);
            if (!read.ok()) return failed(read.status());
            step = std::move(*read);
        } else {
            // The final segment follows the trial named by the last record.
            if (n == 0) return ended(WalkEnd::no_records);
            Result<std::int64_t> stop = records.final_stop();
            if (!stop.ok()) return failed(stop.status());
            step.clone_trial = last.target_trial;
            step.stop = *stop;
            step.old_policy = last.new_policy;
        }
        WalkResult r = run_segment(table, step, position, final, match, trace);
        if (r.end != WalkEnd::done) return r;
        // Also after a segment that stopped early: the next one starts past
        // this one's last iteration (which may move the position back).
        position = step.stop;
        // The step is moved only after its stop has been read; the synthesized final step is never
        // kept as last.
        if (!final) last = std::move(step);
    }
    return ended(WalkEnd::done);
}

Result<std::string> render_trace_csv(const Trace& trace, std::optional<std::string_view> reward_key) {
    if (!reward_key) return Status::delegate("reward key is not text");
    const std::string_view key = *reward_key;
    // With that key both columns are one column; other keys would be quoted.
    if (key == "training_iteration") return Status::delegate("one column");
    if (key.find_first_of(",\"\r\n") != std::string_view::npos) return Status::delegate("quoted header");
    // Decided over the whole trace before any row is written, so rewards {3, 2.5} make both rows
    // float text; a foreign reward also returns before any output.
    bool all_integers = true;
    for (const Scalar& reward : trace.rewards) {
        if (reward.kind == Scalar::Kind::foreign) return Status::delegate("reward not a number");
        if (reward.kind != Scalar::Kind::integer) all_integers = false;
    }
    std::string out;
    // This is only a capacity hint of about 24 bytes per row; longer rows still append.
    out.reserve(32 + key.size() + trace.iterations.size() * 24);
    out.append("training_iteration,");
    out.append(key);
    out.push_back('\n');
    // Indexes both columns together, relying on the walk pushing iterations and rewards in pairs.
    for (std::size_t r = 0; r < trace.iterations.size(); ++r) {
        text::append_int(out, trace.iterations[r]);
        out.push_back(',');
        const Scalar& reward = trace.rewards[r];
        if (all_integers) {
            text::append_int(out, reward.integer);
        } else {
            // A float column: integers become floats, a missing value (NaN) an empty cell.
            const double value = reward.kind == Scalar::Kind::integer ? static_cast<double>(reward.integer)
                                                                      : reward.real;
            if (!std::isnan(value)) text::append_float_repr(out, value);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace plimso::core::policy
