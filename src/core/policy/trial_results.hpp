#pragma once

// The result records of the trials of a population-based search, as the
// lineage tracing reads them: one reward record per line of a trial's
// result.json (its policy and its reward), filed under the line's training
// iteration, and the table of all trials by trial number.
//
// Values keep the type the JSON decoder gives them (an integer stays an
// integer, a float a float) and compare as the interpreter compares numbers.
// What the core does not model (a string, a null, a container, an integer
// beyond 64 bits, a line that is not JSON) is left to the caller: a line the
// reader cannot represent exactly is handed back as text with a delegate
// status, and values the caller decodes itself may be stored as opaque ids.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::policy {

// One value of a result line: an integer, a floating-point number, or a
// value the core does not model, which the caller holds under an id.
struct Scalar {
    enum class Kind : std::uint8_t { integer, real, foreign };

    Kind kind = Kind::integer;
    union {
        std::int64_t integer = 0;
        double real;
        std::uint64_t foreign;
    };

    static Scalar of_integer(std::int64_t value) {
        Scalar s;
        s.kind = Kind::integer;
        s.integer = value;
        return s;
    }
    static Scalar of_real(double value) {
        Scalar s;
        s.kind = Kind::real;
        s.real = value;
        return s;
    }
    static Scalar of_foreign(std::uint64_t id) {
        Scalar s;
        s.kind = Kind::foreign;
        s.foreign = id;
        return s;
    }

    bool is_number() const { return kind != Kind::foreign; }
};

// a == b for two numbers, as the interpreter compares int and float: exactly,
// with NaN equal to nothing (foreign values are equal only by id).
bool numbers_equal(const Scalar& a, const Scalar& b);

// a > b for two numbers, exactly; false whenever a NaN takes part.
bool number_greater(const Scalar& a, const Scalar& b);

// The policy of a reward record: the numbers of a flat list, or a value the
// caller holds under an id (anything that is not a flat list of numbers).
struct PolicyRef {
    bool foreign = false;
    std::uint64_t foreign_id = 0;
    std::size_t offset = 0;  // into TrialDetail::numbers(), when not foreign
    std::size_t size = 0;
};

// One trial's result records: every line's reward record, filed under its
// training iteration. Iterations are keyed as a dict keys them (1 and 1.0 are
// one key, kept in the order of first appearance, foreign keys by id), and a
// key's records stay in line order.
class TrialDetail {
public:
    // A reward record: its policy (an index into policies()) and its reward.
    struct Record {
        Scalar reward;
        std::uint32_t policy = 0;
        std::uint32_t next = 0;  // the next record of the same key, or kNone
    };

    // One iteration key with the first and last of its records.
    struct Slot {
        Scalar key;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };

    static constexpr std::uint32_t kNone = 0xffffffffu;

    // Adds a policy given as its numbers and returns its index; a policy equal
    // to the one added just before (lines of one trial mostly repeat their
    // policy) gets that index again, so each is stored once per run of lines.
    std::uint32_t add_policy(std::span<const Scalar> numbers);

    // Adds a policy the caller holds under `id` and returns its index.
    std::uint32_t add_foreign_policy(std::uint64_t id);

    // Appends a record under `iteration`. A foreign iteration is a key the
    // caller made unique per value (a string, None); it orders with nothing.
    // Returns no_memory when the trial holds more records than an index fits.
    Status add(const Scalar& iteration, std::uint32_t policy, const Scalar& reward);

    // The records filed under the integer `iteration` (equal float keys
    // included), or nullptr when there are none.
    const Slot* find(std::int64_t iteration) const;

    // The keys in the order of their first appearance.
    const std::vector<Slot>& slots() const { return slots_; }
    const std::vector<Record>& records() const { return records_; }
    const std::vector<PolicyRef>& policies() const { return policies_; }
    const std::vector<Scalar>& numbers() const { return numbers_; }

    // The numbers of a policy that is not foreign.
    std::span<const Scalar> numbers_of(const PolicyRef& policy) const {
        return std::span<const Scalar>(numbers_).subspan(policy.offset, policy.size);
    }

    // True when the trial has no record, so its largest iteration is undefined.
    bool empty() const { return slots_.empty(); }

    // True when a foreign key makes the largest iteration undefined.
    bool unorderable() const { return unorderable_; }

    // The largest key as the interpreter's max() finds it over the keys in
    // their order (the first key that no later key exceeds); only when
    // neither empty() nor unorderable().
    const Scalar& max_key() const { return slots_[max_slot_].key; }

private:
    // A key reduced so that keys the interpreter holds equal reduce alike.
    struct KeyId {
        std::uint8_t tag;
        std::uint64_t bits;
        bool operator==(const KeyId&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const KeyId& k) const noexcept;
    };
    static KeyId key_id(const Scalar& key);

    std::vector<Scalar> numbers_;
    std::vector<PolicyRef> policies_;
    std::vector<Record> records_;
    std::vector<Slot> slots_;
    std::unordered_map<KeyId, std::uint32_t, KeyHash> index_;
    std::size_t max_slot_ = 0;
    bool unorderable_ = false;
};

// The reward records of every trial by trial number (its decimal text
// without leading zeros), in the order the trials were stored; storing a
// number again replaces its records and keeps its place.
class TrialTable {
public:
    // Stores detail under trial and returns the trial's position.
    std::size_t store(const std::string& trial, TrialDetail detail);

    // The records of trial, or nullptr when it was never stored.
    const TrialDetail* find(std::string_view trial) const;

    std::size_t size() const { return trials_.size(); }
    const std::string& trial(std::size_t i) const { return trials_[i]; }
    const TrialDetail& detail(std::size_t i) const { return details_[i]; }

private:
    std::vector<std::string> trials_;
    std::vector<TrialDetail> details_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The keys a result line is read for besides training_iteration and
// config -> search_space -> hp_policy: the reward key. When `native` is
// false (a key no JSON text names, or one that changes the record's layout)
// every line is delegated.
struct ResultKeys {
    std::string reward;
    bool native = true;
};

// The values a line contributes.
struct LineValues {
    Scalar iteration;
    Scalar reward;
    std::vector<Scalar> policy;
};

// Decodes one line of a result file (its text without the line end) into
// values. Returns ok, or delegate when the line is not JSON, lacks a key, or
// holds a needed value the core does not model (a string, a null, a nested
// policy, an integer beyond 64 bits, a reward that is a boolean): the caller
// then decodes the line itself, with its own errors.
Status read_result_line(std::string_view line, const ResultKeys& keys, LineValues& out);

// A line of a result file that the caller decodes: its position among the
// file's lines, its text as a text-mode read gives it (the line end made one
// "\n"), and why the core left it.
struct DelegatedLine {
    std::size_t line = 0;
    std::string text;
    Status status;
};

// A line after the first delegated line of its file, held so that the caller
// can add the lines to the detail in their order.
struct PendingLine {
    bool delegated = false;
    std::size_t delegated_index = 0;  // into ResultFile::delegated, when delegated
    Scalar iteration;
    Scalar reward;
    std::uint32_t policy = 0;  // into detail.policies(), when not delegated
};

// One result file as the core read it.
struct ResultFile {
    // The records of the lines before the first delegated line; the caller
    // adds the rest (pending) in order once it has decoded the delegated ones.
    TrialDetail detail;
    std::vector<PendingLine> pending;
    std::vector<DelegatedLine> delegated;
    // The number of lines read.
    std::size_t lines = 0;
};

// Reads the result file at path (a regular file only, anything else
// refused; streamed, never blocking) as UTF-8 text with universal line ends,
// in time linear in its size. Fails with os_error (not_regular_file for a
// FIFO or a device, with the path), no_memory, cancelled once *stop (when
// given) is set (the read ends at its next piece), or delegate when the
// caller must read the whole file itself (text that is not valid UTF-8).
Result<ResultFile> read_result_file(const std::string& path, const ResultKeys& keys,
                                    const std::atomic<bool>* stop = nullptr);

// Reads result text held in memory, exactly as read_result_file reads a file
// of that content; the text may come in any number of pieces.
Result<ResultFile> read_result_text(std::span<const std::string_view> pieces, const ResultKeys& keys);

}  // namespace plimso::core::policy
