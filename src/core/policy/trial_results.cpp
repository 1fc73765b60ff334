#include "core/policy/trial_results.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "core/files/files.hpp"

namespace plimso::core::policy {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

constexpr double kTwo63 = 9223372036854775808.0;

// Compares an integer with a double exactly: -1, 0 or 1 as i is below,
// equal to or above d; 2 when d is NaN.
int compare_integer_real(std::int64_t i, double d) {
    if (std::isnan(d)) return 2;
    if (d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    // |d| < 2^63 here, so its whole part converts exactly.
    const double whole = std::trunc(d);
    const auto w = static_cast<std::int64_t>(whole);
    if (i < w) return -1;
    if (i > w) return 1;
    const double fraction = d - whole;
    if (fraction > 0) return -1;
    if (fraction < 0) return 1;
    return 0;
}

// The same order for two numbers: -1, 0, 1, or 2 when unordered (NaN).
int compare_numbers(const Scalar& a, const Scalar& b) {
    using K = Scalar::Kind;
    if (a.kind == K::integer && b.kind == K::integer) return a.integer < b.integer ? -1 : a.integer > b.integer;
    if (a.kind == K::integer) return compare_integer_real(a.integer, b.real);
    if (b.kind == K::integer) {
        int c = compare_integer_real(b.integer, a.real);
        return c == 2 ? 2 : -c;
    }
    if (std::isnan(a.real) || std::isnan(b.real)) return 2;
    return a.real < b.real ? -1 : a.real > b.real;
}

// Two policy numbers are stored once when they are the very same value.
bool identical(const Scalar& a, const Scalar& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Scalar::Kind::integer: return a.integer == b.integer;
        case Scalar::Kind::real: return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
        case Scalar::Kind::foreign: return a.foreign == b.foreign;
    }
    return false;
}

}  // namespace

bool numbers_equal(const Scalar& a, const Scalar& b) {
    if (a.kind == Scalar::Kind::foreign || b.kind == Scalar::Kind::foreign) {
        return a.kind == b.kind && a.foreign == b.foreign;
    }
    return compare_numbers(a, b) == 0;
}

bool number_greater(const Scalar& a, const Scalar& b) { return compare_numbers(a, b) == 1; }

// ---------------------------------------------------------------------------
// TrialDetail

std::uint32_t TrialDetail::add_policy(std::span<const Scalar> numbers) {
    if (!policies_.empty()) {
        const PolicyRef& last = policies_.back();
        if (!last.foreign && last.size == numbers.size()) {
            std::span<const Scalar> held = numbers_of(last);
            bool same = true;
            for (std::size_t k = 0; k < numbers.size() && same; ++k) same = identical(held[k], numbers[k]);
            if (same) return static_cast<std::uint32_t>(policies_.size() - 1);
        }
    }
    PolicyRef ref;
    ref.offset = numbers_.size();
    ref.size = numbers.size();
    numbers_.insert(numbers_.end(), numbers.begin(), numbers.end());
    policies_.push_back(ref);
    return static_cast<std::uint32_t>(policies_.size() - 1);
}

std::uint32_t TrialDetail::add_foreign_policy(std::uint64_t id) {
    PolicyRef ref;
    ref.foreign = true;
    ref.foreign_id = id;
    policies_.push_back(ref);
    return static_cast<std::uint32_t>(policies_.size() - 1);
}

std::size_t TrialDetail::KeyHash::operator()(const KeyId& k) const noexcept {
    return std::hash<std::uint64_t>()(k.bits * 0x9e3779b97f4a7c15ull + k.tag);
}

TrialDetail::KeyId TrialDetail::key_id(const Scalar& key) {
    switch (key.kind) {
        case Scalar::Kind::integer: return {0, static_cast<std::uint64_t>(key.integer)};
        case Scalar::Kind::real: {
            const double d = key.real;
            // The decoder hands out one NaN object, so NaN keys are one key.
            if (std::isnan(d)) return {1, 0};
            if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) {
                return {0, static_cast<std::uint64_t>(static_cast<std::int64_t>(d))};
            }
            return {2, std::bit_cast<std::uint64_t>(d)};
        }
        case Scalar::Kind::foreign: return {3, key.foreign};
    }
    return {3, 0};
}

Status TrialDetail::add(const Scalar& iteration, std::uint32_t policy, const Scalar& reward) {
    if (records_.size() >= kNone) return Status::no_memory();
    const auto at = static_cast<std::uint32_t>(records_.size());
    records_.push_back({reward, policy, kNone});
    auto [found, fresh] = index_.try_emplace(key_id(iteration), static_cast<std::uint32_t>(slots_.size()));
    if (!fresh) {
        Slot& slot = slots_[found->second];
        records_[slot.last].next = at;
        slot.last = at;
        return Status::success();
    }
    slots_.push_back({iteration, at, at});
    // max() keeps the first of the keys that no later key exceeds.
    if (iteration.kind == Scalar::Kind::foreign) {
        unorderable_ = true;
    } else if (slots_.size() == 1 || number_greater(iteration, slots_[max_slot_].key)) {
        max_slot_ = slots_.size() - 1;
    }
    return Status::success();
}

const TrialDetail::Slot* TrialDetail::find(std::int64_t iteration) const {
    auto found = index_.find(KeyId{0, static_cast<std::uint64_t>(iteration)});
    return found == index_.end() ? nullptr : &slots_[found->second];
}

// ---------------------------------------------------------------------------
// TrialTable

std::size_t TrialTable::store(const std::string& trial, TrialDetail detail) {
    auto [found, fresh] = index_.try_emplace(trial, trials_.size());
    if (fresh) {
        trials_.push_back(trial);
        details_.push_back(std::move(detail));
    } else {
        details_[found->second] = std::move(detail);
    }
    return found->second;
}

const TrialDetail* TrialTable::find(std::string_view trial) const {
    auto found = index_.find(std::string(trial));
    return found == index_.end() ? nullptr : &details_[found->second];
}

// ---------------------------------------------------------------------------
// Reading result lines

namespace {

// Lines nested deeper than this go to the interpreter's decoder, whose own
// recursion limit then decides (real result lines nest a few levels).
constexpr std::size_t kMaxDepth = 128;

simdjson::dom::parser& line_parser() {
    thread_local simdjson::dom::parser parser;
    thread_local bool ready = false;
    if (!ready) {
        if (parser.allocate(64 * 1024, kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
        ready = true;
    }
    return parser;
}

// The last value of `key` in an object, as the interpreter's decoder keeps
// the last of repeated keys.
bool last_field(const object& obj, std::string_view key, element& out) {
    bool found = false;
    for (auto field : obj) {
        if (field.key == key) {
            out = field.value;
            found = true;
        }
    }
    return found;
}

// A number as decoded; a boolean as its integer where it only meets numeric
// comparisons (it equals 0 or 1 there).
bool number_of(const element& e, bool boolean_as_integer, Scalar& out) {
    switch (e.type()) {
        case element_type::INT64: out = Scalar::of_integer(int64_t(e.get_int64())); return true;
        case element_type::DOUBLE: out = Scalar::of_real(double(e.get_double())); return true;
        case element_type::BOOL:
            if (!boolean_as_integer) return false;
            out = Scalar::of_integer(bool(e.get_bool()) ? 1 : 0);
            return true;
        default: return false;  // beyond 64 bits (UINT64), strings, null, containers
    }
}

Status delegate(const char* why) { return Status::delegate(why); }

// read_result_line; `padded` says that the SIMDJSON_PADDING bytes after the
// line may be read, so that the parser reads it in place instead of copying it.
Status decode_line(std::string_view line, bool padded, const ResultKeys& keys, LineValues& out) {
    if (!keys.native) return delegate("reward key not modelled");
    // The interpreter's decoder refuses a byte-order mark with its own message.
    if (line.size() >= 3 && std::memcmp(line.data(), "\xef\xbb\xbf", 3) == 0) return delegate("byte-order mark");
    element root;
    if (line_parser().parse(line.data(), line.size(), !padded).get(root) != simdjson::SUCCESS) {
        return delegate("not JSON the fast reader models");
    }
    if (root.type() != element_type::OBJECT) return delegate("not an object");
    element config, reward, iteration;
    bool has_config = false, has_reward = false, has_iteration = false;
    for (auto field : object(root)) {
        if (field.key == "config") {
            config = field.value;
            has_config = true;
        }
        if (field.key == keys.reward) {
            reward = field.value;
            has_reward = true;
        }
        if (field.key == "training_iteration") {
            iteration = field.value;
            has_iteration = true;
        }
    }
    if (!has_config || !has_reward || !has_iteration) return delegate("missing key");
    element search_space, hp_policy;
    if (config.type() != element_type::OBJECT || !last_field(object(config), "search_space", search_space)) {
        return delegate("no search_space");
    }
    if (search_space.type() != element_type::OBJECT || !last_field(object(search_space), "hp_policy", hp_policy)) {
        return delegate("no hp_policy");
    }
    if (hp_policy.type() != element_type::ARRAY) return delegate("policy not a list");
    out.policy.clear();
    for (element value : simdjson::dom::array(hp_policy)) {
        Scalar n;
        if (!number_of(value, true, n)) return delegate("policy not a list of numbers");
        out.policy.push_back(n);
    }
    if (!number_of(reward, false, out.reward)) return delegate("reward not a number");
    if (!number_of(iteration, true, out.iteration)) return delegate("iteration not a number");
    return Status::success();
}

}  // namespace

Status read_result_line(std::string_view line, const ResultKeys& keys, LineValues& out) {
    return decode_line(line, false, keys, out);
}

// ---------------------------------------------------------------------------
// Reading result files

namespace {

// The next occurrence of one byte in text that grows at its end, found by
// scans that each go on where the last one stopped, so that every byte is
// looked at once however the text arrives.
class NextByte {
public:
    explicit NextByte(char byte) : byte_(byte) {}

    // The first occurrence in text[from, end), or nothing; `from` never goes
    // back between calls, and `end` is at most text's size.
    std::optional<std::size_t> find(std::string_view text, std::size_t from, std::size_t end) {
        if (found_ && at_ >= from) {
            if (at_ < end) return at_;
            return std::nullopt;
        }
        const std::size_t begin = found_ ? from : std::max(from, at_);
        found_ = false;
        if (begin >= end) return std::nullopt;
        const void* hit = std::memchr(text.data() + begin, byte_, end - begin);
        if (hit == nullptr) {
            at_ = end;
            return std::nullopt;
        }
        found_ = true;
        at_ = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        return at_;
    }

    // The text lost its first n bytes, all before the next `from`.
    void shift(std::size_t n) {
        if (at_ >= n) {
            at_ -= n;
        } else {
            found_ = false;
            at_ = 0;
        }
    }

private:
    char byte_;
    std::size_t at_ = 0;  // the occurrence when found_, else where the last scan stopped
    bool found_ = false;
};

// The text a reader holds: it grows by realloc, which moves a large block by
// remapping its pages instead of copying them, and keeps SIMDJSON_PADDING
// bytes after its end readable (and zero), so that a line of any length is
// parsed where it lies.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(data_); }

    std::string_view text() const { return {data_, size_}; }

    void append(std::string_view piece) {
        const std::size_t size = size_ + piece.size();
        if (size + simdjson::SIMDJSON_PADDING > capacity_) {
            const std::size_t capacity = std::max(size + simdjson::SIMDJSON_PADDING, 2 * capacity_);
            void* grown = std::realloc(data_, capacity);
            if (grown == nullptr) throw std::bad_alloc();
            data_ = static_cast<char*>(grown);
            capacity_ = capacity;
        }
        if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
        size_ = size;
        std::memset(data_ + size_, 0, simdjson::SIMDJSON_PADDING);
    }

    // Drops the first n bytes.
    void drop(std::size_t n) {
        std::memmove(data_, data_ + n, size_ - n + simdjson::SIMDJSON_PADDING);
        size_ -= n;
    }

    void clear() { size_ = 0; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Splits text arriving in pieces into lines at "\n", "\r\n" and a lone "\r"
// (a text-mode read's universal line ends) and reads each line. A line that
// spans many pieces is scanned for its end once, not again with every piece.
class ResultReader {
public:
    explicit ResultReader(const ResultKeys& keys) : keys_(keys) {}

    // What was read, or why the file is not the core's to read.
    Result<ResultFile> take() && {
        if (!failure_.ok()) return std::move(failure_);
        return std::move(out_);
    }

    // Reads the complete lines of piece; false once the file is left to the caller.
    bool feed(std::string_view piece) {
        if (start_ > 0 && start_ >= buffer_.text().size() / 2) {
            buffer_.drop(start_);
            lf_.shift(start_);
            cr_.shift(start_);
            start_ = 0;
        }
        buffer_.append(piece);
        return take_lines(false);
    }

    // Reads the last line, which may lack a line end.
    void finish() {
        if (take_lines(true) && start_ < buffer_.text().size()) {
            take_line(buffer_.text().substr(start_), false);
        }
        buffer_.clear();
        start_ = 0;
    }

private:
    bool take_lines(bool at_end) {
        const std::string_view text = buffer_.text();
        while (!stopped_ && start_ < text.size()) {
            const std::optional<std::size_t> lf = lf_.find(text, start_, text.size());
            const std::optional<std::size_t> cr = cr_.find(text, start_, lf ? *lf : text.size());
            std::size_t end, terminator;
            if (cr) {
                end = *cr;
                if (end + 1 < text.size()) {
                    terminator = text[end + 1] == '\n' ? 2 : 1;
                } else if (at_end) {
                    terminator = 1;
                } else {
                    break;  // a "\r" at the end of what arrived may be half of "\r\n"
                }
            } else if (lf) {
                end = *lf;
                terminator = 1;
            } else {
                break;
            }
            take_line(text.substr(start_, end - start_), true);
            start_ = end + terminator;
        }
        return !stopped_;
    }

    void take_line(std::string_view text, bool terminated) {
        const std::size_t number = out_.lines++;
        Status s = decode_line(text, true, keys_, values_);
        if (s.ok()) {
            const std::uint32_t policy = out_.detail.add_policy(values_.policy);
            if (out_.delegated.empty()) {
                Status added = out_.detail.add(values_.iteration, policy, values_.reward);
                if (!added.ok()) stop(std::move(added));
            } else {
                out_.pending.push_back({false, 0, values_.iteration, values_.reward, policy});
            }
            return;
        }
        // Text that is not UTF-8 fails the interpreter's read of the whole
        // file before any line is decoded: the caller reads it and reports that.
        if (!simdjson::validate_utf8(text.data(), text.size())) {
            stop(Status::delegate("not UTF-8 text"));
            return;
        }
        DelegatedLine line;
        line.line = number;
        line.text.reserve(text.size() + 1);
        line.text.append(text);
        if (terminated) line.text.push_back('\n');
        line.status = std::move(s);
        out_.pending.push_back({true, out_.delegated.size(), {}, {}, 0});
        out_.delegated.push_back(std::move(line));
    }

    void stop(Status status) {
        stopped_ = true;
        failure_ = std::move(status);
        out_ = ResultFile();
    }

    const ResultKeys& keys_;
    ResultFile out_;
    Status failure_;
    LineValues values_;
    TextBuffer buffer_;
    std::size_t start_ = 0;  // where the first line not yet read begins
    NextByte lf_{'\n'}, cr_{'\r'};
    bool stopped_ = false;
};

}  // namespace

Result<ResultFile> read_result_text(std::span<const std::string_view> pieces, const ResultKeys& keys) {
    return capture([&]() -> Result<ResultFile> {
        ResultReader reader(keys);
        for (std::string_view piece : pieces) {
            if (!reader.feed(piece)) return std::move(reader).take();
        }
        reader.finish();
        return std::move(reader).take();
    });
}

Result<ResultFile> read_result_file(const std::string& path, const ResultKeys& keys, const std::atomic<bool>* stop) {
    // Not even the caller reads what is no regular file: a device such as
    // /dev/zero never ends, a FIFO may never open.
    Status regular = files::check_regular_file(path);
    if (!regular.ok()) return regular;
    Result<files::FileHandle> file = files::open_for_reading(path, true);
    if (!file.ok()) return file.status();
    Result<ResultFile> read = capture([&]() -> Result<ResultFile> {
        ResultReader reader(keys);
        bool stopped = false;
        Status chunks = files::read_chunks(file->get(), [&](std::string_view chunk) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Status::cancelled();
            if (reader.feed(chunk)) return Status::success();
            stopped = true;
            return Status::cancelled();
        });
        if (stopped) return std::move(reader).take();
        if (!chunks.ok()) return chunks;
        reader.finish();
        return std::move(reader).take();
    });
    if (!read.ok() && !read.status().delegated()) return read.status().at({.path = path});
    return read;
}

}  // namespace plimso::core::policy
