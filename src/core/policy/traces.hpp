#pragma once

// The reward traces of a population-based search written as files: every
// trial's result file is read (streamed, on worker threads), the trials are
// filed by number, and each trial that has a policy log is walked along its
// lineage and its trace written to pbt_<n>_result_trace.csv, in trial order,
// by threads of their own while the next walks run (their flushes to the disk
// overlap); the caller waits for the workers through a Waiter. What needs the
// interpreter (what the reader does not model, the trial numbers, the policy
// logs, the errors a walk ends in) is asked of a TraceHost, in the order the
// sequential algorithm meets it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/threads/waiter.hpp"
#include "core/status.hpp"
#include "core/policy/lineage.hpp"
#include "core/policy/trial_results.hpp"

namespace plimso::core::policy {

// What the trace writing leaves to its caller. An answer that is not ok ends
// the writing with that status (the traces before it are still written).
class TraceHost {
public:
    virtual ~TraceHost() = default;

    // Reads result file `file` whole, every line, into detail: a file the
    // core leaves to the caller (text that is not UTF-8, or every file when
    // TraceJob::native is false). What is no regular file is refused, as the
    // core refuses it.
    virtual Status read_file(std::size_t file, TrialDetail& detail) = 0;

    // Decodes a line the core left (its text as a text-mode read gives it),
    // line `line` (from 0) of result file `file`, and adds its record to detail.
    virtual Status add_line(std::size_t file, std::size_t line, std::string_view text, TrialDetail& detail) = 0;

    // The trial number of result file `file`, as decimal text.
    virtual Result<std::string> trial_number(std::size_t file) = 0;

    // The exploit records of the policy log of `trial` (decimal text), valid
    // until the next call; null when the trial has no log, and so no trace.
    virtual Result<ExploitRecords*> exploit_records(const std::string& trial) = 0;

    // Decides the policy comparisons that a walk leaves to the caller.
    virtual ForeignPolicyMatch& policy_match() = 0;

    // The status that ends the writing for a walk that ended early (any end
    // but done), as the walk's own statements fail.
    virtual Status walk_ended(const WalkResult& result, const TrialTable& table) = 0;

    // The CSV text of a trace whose form render_trace_csv leaves to the caller.
    virtual Result<std::string> trace_csv(const Trace& trace) = 0;

    // Writes a trace the writing threads left to the caller, text to path:
    // one whose path names no regular file (a FIFO, a device, whose opening
    // may block), and every trace after it. A symbolic link at path is
    // replaced, not followed, as the writing threads do.
    virtual Status write_left(const std::string& path, std::string_view text) = 0;
};

// What the trace writing reads and where it writes.
struct TraceJob {
    // The result files, in the order they were listed (paths as bytes).
    std::vector<std::string> result_files;
    // The directory the traces are written to (bytes; empty: the current one).
    std::string work_home;
    // The keys of a result line (see ResultKeys).
    ResultKeys keys;
    // The reward key as text for the CSV header; nothing when it is no text.
    std::optional<std::string> reward_key;
    // False when the host reads every result file (text files are not UTF-8
    // here); default true: the core reads them, on up to one worker per file.
    bool native = true;
};

// Writes the trace of every trial that has a policy log, waiting for the
// reading and writing threads through waiter. Returns ok or the first
// failure in the order of the sequential algorithm (a result file's os_error
// with its path, a walk's end, a trace's writing with its path, a host
// answer, or the waiter's); the traces before that failure are written.
Status write_traces(const TraceJob& job, TraceHost& host, threads::Waiter& waiter);

}  // namespace plimso::core::policy
