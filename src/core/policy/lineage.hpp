#pragma once

// The lineage walk of a population-based search: one trial's reward trace
// assembled from the result records of the trials it took over, segment by
// segment along its exploit records, and the trace's CSV text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "core/policy/trial_results.hpp"

namespace plimso::core::policy {

// A policy the walk matches records against: its numbers when it is a flat
// list of numbers, and in any case the id under which the caller holds it.
struct SegmentPolicy {
    std::optional<std::vector<Scalar>> numbers;
    std::uint64_t id = 0;
};

// One exploit record as the walk uses it.
struct ExploitStep {
    // The trial whose state was taken over, and the trial that made the step
    // (the trial the log belongs to): trial numbers as TrialTable keys them.
    std::string clone_trial;
    std::string target_trial;
    // One past the clone trial's last iteration (clone_trial_epochs + 1),
    // held to the 64-bit range; also where the next segment starts.
    std::int64_t stop = 0;
    // The policy the segment's records must carry, and the one the trial went on with.
    SegmentPolicy old_policy;
    SegmentPolicy new_policy;
};

// The exploit records of one trial's policy log, supplied by the caller one
// at a time in the walk's order, so that reading a record and running its
// segment interleave as they do in the walk.
class ExploitRecords {
public:
    virtual ~ExploitRecords() = default;

    // The number of records.
    virtual std::size_t count() const = 0;

    // Record i, for i < count(); a failure ends the walk with its status.
    virtual Result<ExploitStep> step(std::size_t i) = 0;

    // One past the final segment's last iteration (schedule_epoch + 1).
    virtual Result<std::int64_t> final_stop() = 0;
};

// Decides for the walk whether a record's policy equals the segment's policy
// when either of them is not a flat list of numbers.
class ForeignPolicyMatch {
public:
    virtual ~ForeignPolicyMatch() = default;
    virtual Result<bool> matches(const TrialDetail& detail, const PolicyRef& record_policy,
                                     const SegmentPolicy& policy) = 0;
};

// A reward trace: two columns of equal length, appended row by row.
struct Trace {
    std::vector<std::int64_t> iterations;
    std::vector<Scalar> rewards;
};

// How a walk ended.
enum class WalkEnd : std::uint8_t {
    done,            // every segment ran; the trace is complete
    no_records,      // the log has no exploit record: there is no final segment to follow
    missing_trial,   // a segment's trial has no result records (`trial` names it)
    empty_trial,     // a segment's trial has a result file without lines (`trial`)
    unorderable,     // a segment's trial has keys that do not order (`trial`, `iteration`)
    wrong_trace,     // a non-final segment found no record with its policy (`iteration`)
    failed,          // the caller's records or match failed (`status`)
};

// The outcome of a walk.
struct WalkResult {
    WalkEnd end = WalkEnd::done;
    std::string trial;
    std::int64_t iteration = 0;
    Status status;
};

// Walks the lineage of one trial through its exploit records and appends
// the trace rows to trace. Segment i < n reads the records of step i's clone
// trial from the walk position (1 at first) to its clone epochs, the final
// segment those of the last step's target trial up to the schedule's end
// with the last step's new policy; after each segment the walk position
// becomes its stop. Within a segment, an iteration past the trial's largest
// iteration ends the segment; every record at the iteration whose policy
// equals the segment's policy adds a row; an iteration without one ends the
// final segment and fails any other (wrong_trace). The rows appended before
// a failure stay in trace.
WalkResult walk_lineage(const TrialTable& table, ExploitRecords& records, ForeignPolicyMatch& match,
                        Trace& trace);

// The trace as CSV text in the form the data-frame writer gives it with a
// header and without the index: the header `training_iteration,<reward key>`,
// then one row per appended pair, the iteration in decimal and the reward as
// an integer when every reward is one, else every reward as the shortest
// float text ("1.0" for 1). A trace without rows is its header alone. Returns
// delegate where that writer's form is not modelled here: a foreign reward, a
// reward key absent (not text), equal to "training_iteration" or holding a
// character the writer would quote.
Result<std::string> render_trace_csv(const Trace& trace, std::optional<std::string_view> reward_key);

}  // namespace plimso::core::policy
