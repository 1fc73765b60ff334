#include "core/policy/traces.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "core/files/file_queue.hpp"
#include "core/files/files.hpp"

namespace plimso::core::policy {

namespace {

// Threads that write trace files at most: concurrent flushes to the disk
// share the file system's journal commits, and beyond a few they gain nothing.
constexpr unsigned kTraceWriters = 4;

// Reads every result file on worker threads into read (one slot per file);
// an interrupt of the wait stops the reads at their next piece.
Status read_result_files(const TraceJob& job, threads::Waiter& waiter,
                         std::vector<std::optional<Result<ResultFile>>>& read) {
    const std::size_t count = job.result_files.size();
    read.resize(count);
    std::atomic<bool> stop{false};
    threads::ParallelJob reads(
        count, threads::worker_count(count),
        [&](std::size_t i) {
            read[i] = read_result_file(job.result_files[i], job.keys, &stop);
            return read[i]->status().kind() == Kind::cancelled ? Status::cancelled() : Status::success();
        },
        &stop);
    return waiter.wait(reads);
}

// The records of result file i: as the core read it (file), completed with
// the lines it left to the host in line order; or all read by the host.
Status file_records(Result<ResultFile>* file, std::size_t i, TraceHost& host, TrialDetail& detail) {
    if (file == nullptr || file->status().delegated()) return host.read_file(i, detail);
    if (!file->ok()) return file->status();
    ResultFile& read = **file;
    detail = std::move(read.detail);
    for (const PendingLine& line : read.pending) {
        Status s;
        if (!line.delegated) {
            s = detail.add(line.iteration, line.policy, line.reward);
        } else {
            const DelegatedLine& left = read.delegated[line.delegated_index];
            s = left.status.delegated() ? host.add_line(i, left.line, left.text, detail) : left.status;
        }
        if (!s.ok()) return s;
    }
    return Status::success();
}

// Every trial's records by trial number, the files in their order (a number
// found again replaces the records and keeps its place).
Status file_trials(const TraceJob& job, TraceHost& host, threads::Waiter& waiter, TrialTable& table) {
    std::vector<std::optional<Result<ResultFile>>> read;
    if (job.native && !job.result_files.empty()) {
        Status s = read_result_files(job, waiter, read);
        if (!s.ok()) return s;
    }
    for (std::size_t i = 0; i < job.result_files.size(); ++i) {
        TrialDetail detail;
        Status s = file_records(read.empty() ? nullptr : &*read[i], i, host, detail);
        if (!s.ok()) return s;
        if (!read.empty()) read[i].reset();
        Result<std::string> number = host.trial_number(i);
        if (!number.ok()) return number.status();
        table.store(*number, std::move(detail));
    }
    return Status::success();
}

// Walks the trials that have a policy log, one after the other, and hands
// each trace to the queue; a failed write ends the walks. Returns the failure
// that ended them, if any.
Status walk_trials(const TraceJob& job, TraceHost& host, const TrialTable& table, files::FileQueue& queue) {
    for (std::size_t t = 0; t < table.size() && !queue.failed(); ++t) {
        const std::string& trial = table.trial(t);
        Result<ExploitRecords*> records = host.exploit_records(trial);
        if (!records.ok()) return records.status();
        if (*records == nullptr) continue;
        Trace trace;
        WalkResult walked = walk_lineage(table, **records, host.policy_match(), trace);
        if (walked.end != WalkEnd::done) return host.walk_ended(walked, table);
        Result<std::string> text = render_trace_csv(
            trace, job.reward_key ? std::optional<std::string_view>(*job.reward_key) : std::nullopt);
        if (text.status().delegated()) text = host.trace_csv(trace);
        if (!text.ok()) return text.status();
        queue.push(files::path_join(job.work_home, "pbt_" + trial + "_result_trace.csv"), std::move(*text));
    }
    return Status::success();
}

Status write_all_traces(const TraceJob& job, TraceHost& host, threads::Waiter& waiter) {
    TrialTable table;
    Status s = file_trials(job, host, waiter, table);
    if (!s.ok()) return s;

    // The traces are the search's own files: a link left at a trace's name
    // is replaced, never the file it points to.
    files::FileQueue queue(/*follow_links=*/false);
    const unsigned writers = threads::worker_count(table.size(), 1, kTraceWriters);
    threads::ParallelJob writing(writers, writers, [&](std::size_t) { return queue.run(); });
    struct CloseFirst {
        files::FileQueue& queue;
        ~CloseFirst() { queue.close(); }  // before the job's destructor waits for the writers
    } close_first{queue};
    const Status walked = walk_trials(job, host, table, queue);
    queue.close();
    // A failed write comes before the walk that stopped on it; a walk's
    // failure comes after the traces before it are in place.
    const Status written = waiter.wait(writing);
    if (written.delegated()) {
        // A trace path that names no regular file, and the traces after it.
        for (auto& [path, text] : queue.take_rest()) {
            Status w = host.write_left(path, text);
            if (!w.ok()) return w;
        }
    } else if (!written.ok()) {
        return written;
    }
    return walked;
}

}  // namespace

Status write_traces(const TraceJob& job, TraceHost& host, threads::Waiter& waiter) {
    return capture([&] { return write_all_traces(job, host, waiter); });
}

}  // namespace plimso::core::policy
