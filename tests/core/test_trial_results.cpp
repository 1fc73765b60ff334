/*
 * Tests the trial result code: exact comparison of integer and real scalars, per-trial detail
 * whose iteration keys merge when equal as numbers, decoding of one JSON result line or handing it
 * to the interpreter, reading of result text split into pieces of any size, the lineage walk over
 * a table of trials, and CSV rendering of the walk's trace. The tests expect a read to put lines
 * before the first delegated line into the detail and to hold that line and the ones after it as
 * pending. walk_lineage reads stored TrialDetails through ExploitRecords and ForeignPolicyMatch
 * and fills a Trace, which render_trace_csv turns into text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/policy/lineage.hpp"
#include "core/policy/trial_results.hpp"

namespace core = plimso::core;

using namespace plimso::core::policy;

namespace {

// Short builders for integer and real scalars, the two kinds the comparisons and keys below mix.
Scalar I(std::int64_t v) { return Scalar::of_integer(v); }
Scalar D(double v) { return Scalar::of_real(v); }

// The reward key every reading test uses; it names the val_acc field that result_line writes.
const ResultKeys kKeys{"val_acc", true};

// Splices its three arguments into the JSON unquoted, so callers can put strings, booleans, null,
// huge numbers or nested arrays in any field to test delegation.
std::string result_line(const std::string& it, const std::string& reward, const std::string& policy) {
    return R"({"training_iteration": )" + it + R"(, "val_acc": )" + reward +
           R"(, "config": {"search_space": {"hp_policy": )" + policy + "}}}";
}

}  // namespace

TEST(TrialResultsNumbers, CompareExactlyAsTheInterpreter) {
    // 2^53 is where doubles start skipping integers: 2^53 + 1 rounds to it as a double, so only an
    // exact comparison tells the two apart.
    const double two53 = 9007199254740992.0;
    EXPECT_TRUE(numbers_equal(I(1), D(1.0)));
    EXPECT_TRUE(numbers_equal(I(0), D(-0.0)));
    EXPECT_FALSE(numbers_equal(I(9007199254740993), D(two53)));  // no rounding through double
    EXPECT_TRUE(number_greater(I(9007199254740993), D(two53)));
    // 9223372036854775808.0 is 2^63, one above INT64_MAX, so the integer is not greater; the
    // INT64_MIN case compares against a double 2048 below -2^63.
    EXPECT_FALSE(number_greater(I(INT64_MAX), D(9223372036854775808.0)));
    EXPECT_TRUE(number_greater(I(INT64_MIN), D(-9223372036854777856.0)));
    EXPECT_TRUE(number_greater(D(2.5), I(2)));
    EXPECT_FALSE(number_greater(I(2), D(2.5)));
    // NaN is neither equal to itself nor greater or less than any number, on either side of the
    // comparison.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(numbers_equal(D(nan), D(nan)));
    EXPECT_FALSE(number_greater(I(1), D(nan)));
    EXPECT_FALSE(number_greater(D(nan), I(1)));
    EXPECT_TRUE(number_greater(D(INFINITY), I(INT64_MAX)));
}

TEST(TrialResultsDetail, KeysMergeAsDictKeysAndMaxFollowsInsertionOrder) {
    TrialDetail d;
    // A policy of a single real, added twice to show that both calls return the same index.
    const Scalar p[] = {D(0.5)};
    std::uint32_t policy = d.add_policy(p);
    EXPECT_EQ(d.add_policy(p), policy);  // a repeated policy is stored once
    // Keys arrive as 2.0, 1, 2, -0.0 and 0 with rewards 10 to 14: 2.0 and 2 share a slot, as do
    // -0.0 and 0, which leaves three slots for keys 2, 1 and 0.
    ASSERT_TRUE(d.add(D(2.0), policy, I(10)).ok());
    ASSERT_TRUE(d.add(I(1), policy, I(11)).ok());
    ASSERT_TRUE(d.add(I(2), policy, I(12)).ok());
    ASSERT_TRUE(d.add(D(-0.0), policy, I(13)).ok());
    ASSERT_TRUE(d.add(I(0), policy, I(14)).ok());
    ASSERT_EQ(d.slots().size(), 3u);
    const TrialDetail::Slot* two = d.find(2);
    ASSERT_NE(two, nullptr);
    std::vector<std::int64_t> rewards;
    // A slot's records form a list through next, from first to kNone, in the order they were
    // added: 10 from key 2.0, then 12 from key 2.
    for (auto r = two->first; r != TrialDetail::kNone; r = d.records()[r].next) {
        rewards.push_back(d.records()[r].reward.integer);
    }
    EXPECT_EQ(rewards, (std::vector<std::int64_t>{10, 12}));
    EXPECT_EQ(d.find(3), nullptr);
    EXPECT_EQ(d.max_key().kind, Scalar::Kind::real);  // the first key of the largest value
    EXPECT_FALSE(d.unorderable());

    TrialDetail nan_first;
    ASSERT_TRUE(nan_first.add(D(NAN), policy, I(0)).ok());
    ASSERT_TRUE(nan_first.add(I(5), policy, I(0)).ok());
    EXPECT_TRUE(std::isnan(nan_first.max_key().real));  // nothing is greater than NaN
    // A foreign scalar cannot be ordered against numbers, and unorderable reports that once one is
    // among the keys.
    ASSERT_TRUE(nan_first.add(Scalar::of_foreign(0), policy, I(0)).ok());
    EXPECT_TRUE(nan_first.unorderable());
}

TEST(TrialResultsLine, DecodesOrDelegates) {
    LineValues v;
    // A boolean inside the policy list reads as the integer 1, while the same value as the reward
    // is delegated below.
    ASSERT_TRUE(read_result_line(result_line("3", "0.5", "[1, 0.5, true]"), kKeys, v).ok());
    EXPECT_EQ(v.iteration.integer, 3);
    EXPECT_EQ(v.reward.real, 0.5);
    ASSERT_EQ(v.policy.size(), 3u);
    EXPECT_EQ(v.policy[2].integer, 1);
    // The last of repeated keys counts, as the interpreter's decoder keeps it.
    ASSERT_TRUE(read_result_line(R"({"val_acc": 1, "val_acc": 7, "training_iteration": 1, "config": {"search_space": {"hp_policy": [9], "hp_policy": []}}})",
                                 kKeys, v)
                    .ok());
    EXPECT_EQ(v.reward.integer, 7);
    EXPECT_TRUE(v.policy.empty());
    // Each of these goes to the interpreter: empty or blank text, non-objects, a byte-order mark,
    // NaN, a boolean, null or out-of-range reward, a nested or string policy entry, a quoted
    // iteration, an overflowing exponent, trailing text and a missing hp_policy.
    const std::string delegated[] = {
        "", " ", "[]", "{}", "\xef\xbb\xbf{}", "{\"a\": NaN}",
        result_line("1", "true", "[1]"),                      // the data-frame writer writes True
        result_line("1", "null", "[1]"),
        result_line("1", "18446744073709551615", "[1]"),      // beyond 64 signed bits
        result_line("1", "1", "[1, [2]]"),
        result_line("1", "1", "[\"a\"]"),
        result_line("\"1\"", "1", "[1]"),
        result_line("1", "1e400", "[1]"),
        result_line("1", "1", "[1]") + " x",
        R"({"training_iteration": 1, "val_acc": 1, "config": {"search_space": {}}})",
    };
    for (const std::string& text : delegated) {
        core::Status s = read_result_line(text, kKeys, v);
        EXPECT_EQ(s.kind(), core::Kind::delegate) << text;
    }
    // A well-formed line is still delegated when the keys have an empty name and false.
    EXPECT_EQ(read_result_line(result_line("1", "1", "[1]"), ResultKeys{"", false}, v).kind(), core::Kind::delegate);
}

TEST(TrialResultsFile, PiecesSplitAnywhereReadAlike) {
    // Four lines ended by \r\n, \r, \n and \r; the third is not JSON.
    const std::string text = result_line("1", "1", "[0.5]") + "\r\n" + result_line("2", "2", "[0.5]") + "\r" +
                             "not json\n" + result_line("3", "3", "[0.5]") + "\r";
    const std::string_view one[] = {text};
    const core::Result<ResultFile> read = read_result_text(one, kKeys);
    ASSERT_TRUE(read.ok());
    const ResultFile& whole = *read;
    EXPECT_EQ(whole.lines, 4u);
    ASSERT_EQ(whole.delegated.size(), 1u);
    EXPECT_EQ(whole.delegated[0].text, "not json\n");
    // Line numbers count from zero, and the delegated text keeps its own line end.
    EXPECT_EQ(whole.delegated[0].line, 2u);
    EXPECT_EQ(whole.detail.slots().size(), 2u);  // the lines before the delegated one
    // From the delegated line on, entries wait in pending: first a marker for that line, then the
    // line of iteration 3.
    ASSERT_EQ(whole.pending.size(), 2u);
    EXPECT_TRUE(whole.pending[0].delegated);
    EXPECT_EQ(whole.pending[1].iteration.integer, 3);
    // Every cut, including the one between \r and \n, must still give four lines, so a \r\n split
    // across two pieces counts as one line end.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view two[] = {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)};
        const core::Result<ResultFile> read_split = read_result_text(two, kKeys);
        ASSERT_TRUE(read_split.ok()) << cut;
        const ResultFile& split = *read_split;
        EXPECT_EQ(split.lines, whole.lines) << cut;
        EXPECT_EQ(split.detail.slots().size(), 2u) << cut;
        ASSERT_EQ(split.delegated.size(), 1u) << cut;
        EXPECT_EQ(split.delegated[0].text, "not json\n") << cut;
    }
    // Text that is not UTF-8 leaves the whole file to the interpreter.
    const std::string_view bad[] = {"{\"a\": \"\xff\"}\n"};
    EXPECT_EQ(read_result_text(bad, kKeys).status().kind(), core::Kind::delegate);
}

TEST(TrialResultsFile, PiecesOfAnySizeReadAlike) {
    // Seven lines: the \r before \r\n after not json and the \n\n after iteration 3 each leave an
    // empty line that lines counts; the last line has iteration 1.0.
    const std::string text = result_line("1", "1", "[0.5]") + "\r\n" + result_line("2", "2.5", "[0.5, 1]") + "\r" +
                             "not json\r\r\n" + result_line("3", "3", "[0.5]") + "\n\n" +
                             result_line("1.0", "4", "[true]") + "\r";
    const std::string_view one[] = {text};
    const core::Result<ResultFile> read = read_result_text(one, kKeys);
    ASSERT_TRUE(read.ok());
    const ResultFile& whole = *read;
    EXPECT_EQ(whole.lines, 7u);
    // Pieces of one to nine bytes put every line end, each \r\n among them, across piece
    // boundaries at many offsets.
    for (std::size_t size = 1; size <= 9; ++size) {
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < text.size(); at += size) {
            pieces.push_back(std::string_view(text).substr(at, size));
        }
        const core::Result<ResultFile> read_cut = read_result_text(pieces, kKeys);
        ASSERT_TRUE(read_cut.ok()) << size;
        const ResultFile& cut = *read_cut;
        EXPECT_EQ(cut.lines, whole.lines) << size;
        EXPECT_EQ(cut.detail.records().size(), whole.detail.records().size()) << size;
        EXPECT_EQ(cut.pending.size(), whole.pending.size()) << size;
        ASSERT_EQ(cut.delegated.size(), whole.delegated.size()) << size;
        for (std::size_t i = 0; i < cut.delegated.size(); ++i) {
            EXPECT_EQ(cut.delegated[i].text, whole.delegated[i].text) << size;
            EXPECT_EQ(cut.delegated[i].line, whole.delegated[i].line) << size;
        }
    }
}

TEST(TrialResultsFile, CostIsLinearInTheText) {
    // A line of 16 MiB in pieces of 64 bytes, and 16 MiB of lines ended by a
    // lone "\r" in one piece: scanning again what was scanned would take
    // minutes for either, reading each byte once takes milliseconds.
    const std::string long_line =
        result_line("1", "1", "[0.5]").insert(1, "\"log\": \"" + std::string(16 << 20, 'x') + "\", ");
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < long_line.size(); at += 64) {
        pieces.push_back(std::string_view(long_line).substr(at, 64));
    }
    std::string short_lines;
    while (short_lines.size() < (16u << 20)) short_lines += result_line("2", "2", "[0.5]") + "\r";
    const std::string_view one[] = {short_lines};

    const auto start = std::chrono::steady_clock::now();
    const core::Result<ResultFile> long_read = read_result_text(pieces, kKeys);
    const core::Result<ResultFile> short_read = read_result_text(one, kKeys);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 10.0);
    ASSERT_TRUE(long_read.ok());
    EXPECT_EQ(long_read->detail.records().size(), 1u);
    ASSERT_TRUE(short_read.ok());
    // One record per line shows that each lone \r was taken as a line end.
    EXPECT_EQ(short_read->detail.records().size(), short_read->lines);
    EXPECT_GT(short_read->lines, 50000u);
}

TEST(TrialResultsFile, StopFlagEndsTheRead) {
    // The process id keeps the file name apart from other test processes running at the same time.
    const auto path = std::filesystem::temp_directory_path() / ("trial_results_stop_" + std::to_string(::getpid()));
    std::ofstream(path) << result_line("1", "1", "[0.5]") << "\n";
    std::atomic<bool> stop{false};
    const core::Result<ResultFile> read = read_result_file(path.string(), kKeys, &stop);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->lines, 1u);
    // With the flag set before the call, the read ends cancelled, and its status carries the path
    // being read.
    stop = true;
    const core::Result<ResultFile> stopped = read_result_file(path.string(), kKeys, &stop);
    EXPECT_EQ(stopped.status().kind(), core::Kind::cancelled);
    EXPECT_EQ(stopped.status().path(), path.string());
    std::filesystem::remove(path);
}

namespace {

// Exploit records given in advance.
class Steps final : public ExploitRecords {
public:
    // The test sets steps and stop before each walk; step indexes the vector as given.
    std::vector<ExploitStep> steps;
    std::int64_t stop = 0;
    std::size_t count() const override { return steps.size(); }
    core::Result<ExploitStep> step(std::size_t i) override { return steps[i]; }
    core::Result<std::int64_t> final_stop() override { return stop; }
};

// Answers every match with an invalid status; the walks below use only numeric policies.
class NoForeign final : public ForeignPolicyMatch {
public:
    core::Result<bool> matches(const TrialDetail&, const PolicyRef&, const SegmentPolicy&) override {
        return core::Status::invalid("unexpected");
    }
};

// A policy of numbers only, the form the exploit steps below carry.
SegmentPolicy numbers(std::vector<Scalar> n) {
    SegmentPolicy p;
    p.numbers = std::move(n);
    return p;
}

// Builds a trial of (integer iteration, real reward) rows under one single-number policy;
// add_policy returns the same index for every row.
TrialDetail trial(const std::vector<std::pair<std::int64_t, double>>& rows, double policy) {
    TrialDetail d;
    const Scalar p[] = {D(policy)};
    for (auto [it, reward] : rows) EXPECT_TRUE(d.add(I(it), d.add_policy(p), D(reward)).ok());
    return d;
}

}  // namespace

TEST(TrialResultsWalk, WorkedExampleAndItsFailures) {
    TrialTable table;
    // Trial 2 runs iterations 1 to 6 under policy 0.25; trial 4 first runs only 1 to 3 under 0.75.
    table.store("2", trial({{1, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}, {5, 0.5}, {6, 0.6}}, 0.25));
    table.store("4", trial({{1, 9}, {2, 9}, {3, 9}}, 0.75));
    TrialDetail four = trial({{1, 9}, {2, 9}, {3, 9}}, 0.75);
    const Scalar q[] = {D(0.5)};
    // Trial 4 goes on from 4 to 6 under 0.5, with the reward equal to the iteration, and is stored
    // again under the same name.
    for (std::int64_t it = 4; it <= 6; ++it) ASSERT_TRUE(four.add(I(it), four.add_policy(q), D(it)).ok());
    EXPECT_EQ(table.store("4", std::move(four)), 1u);  // replaced in its place

    Steps steps;
    // At iteration 4 the lineage moves from trial 2 under 0.25 to trial 4 under 0.5, and the walk
    // stops at 6.
    steps.steps.push_back({"2", "4", 4, numbers({D(0.25)}), numbers({D(0.5)})});
    steps.stop = 6;
    NoForeign none;
    Trace trace;
    WalkResult r = walk_lineage(table, steps, none, trace);
    ASSERT_EQ(r.end, WalkEnd::done);
    // Iterations 1 to 3 come from trial 2 and 4 to 5 from trial 4, ending before the stop;
    // rewards[4] is trial 4's 5.0, where trial 2 holds 0.5.
    EXPECT_EQ(trace.iterations, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(trace.rewards[4].real, 5.0);

    // An old policy of 0.3 matches no record of trial 2, and the walk ends as wrong_trace at
    // iteration 1.
    steps.steps[0].old_policy = numbers({D(0.3)});
    trace = {};
    r = walk_lineage(table, steps, none, trace);
    EXPECT_EQ(r.end, WalkEnd::wrong_trace);
    EXPECT_EQ(r.iteration, 1);

    // An unknown clone trial ends the walk with missing_trial, and no exploit steps at all end it
    // with no_records.
    steps.steps[0].clone_trial = "9";
    EXPECT_EQ(walk_lineage(table, steps, none, trace).end, WalkEnd::missing_trial);
    steps.steps.clear();
    EXPECT_EQ(walk_lineage(table, steps, none, trace).end, WalkEnd::no_records);
}

TEST(TrialResultsCsv, FormsOfTheDataFrameWriter) {
    // A Trace is built as the iteration list, then the reward list.
    Trace ints{{1, 2}, {I(3), I(-4)}};
    EXPECT_EQ(render_trace_csv(ints, "val_acc").value(), "training_iteration,val_acc\n1,3\n2,-4\n");
    Trace mixed{{1, 2, 3, 4}, {I(1), D(0.5), D(1e16), D(NAN)}};
    // Once a real is in the column, the integer 1 prints as 1.0; 1e16 prints in exponent form and
    // NaN as an empty field.
    EXPECT_EQ(render_trace_csv(mixed, "r").value(), "training_iteration,r\n1,1.0\n2,0.5\n3,1e+16\n4,\n");
    // An empty trace gives the header alone, here with an empty reward name.
    EXPECT_EQ(render_trace_csv(Trace{}, "").value(), "training_iteration,\n");
    // A missing reward name, one equal to the iteration column, one holding a quote, and a foreign
    // reward are each delegated.
    EXPECT_EQ(render_trace_csv(ints, std::nullopt).status().kind(), core::Kind::delegate);
    EXPECT_EQ(render_trace_csv(ints, "training_iteration").status().kind(), core::Kind::delegate);
    EXPECT_EQ(render_trace_csv(ints, "a\"b").status().kind(), core::Kind::delegate);
    Trace foreign{{1}, {Scalar::of_foreign(0)}};
    EXPECT_EQ(render_trace_csv(foreign, "r").status().kind(), core::Kind::delegate);
}
