// libFuzzer target for the result-file reader of the lineage tracing: any
// bytes after the first as a result.json, read whole, cut in two at a place
// taken from the first byte, and cut into many pieces whose sizes (all of one
// byte, up to 16, up to 4 KiB, or the 64 KiB pieces of a file read, as the
// first byte's low bits choose) come from a generator seeded by the input;
// the reads must agree. Then its records are rendered as a reward trace.
// The reader's cost must stay linear however the text is cut: run it with
// inputs of long lines, e.g. -max_len=1048576 (the corpus holds a line of
// 150 KiB, which raises libFuzzer's default limit to that), so that a reader
// that scans a line again for every piece runs into -timeout.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/policy/lineage.hpp"
#include "core/policy/trial_results.hpp"

using namespace plimso::core::policy;

namespace {

// Whether two reads agree: the same failure, or the same lines and records.
bool same(const plimso::core::Result<ResultFile>& x, const plimso::core::Result<ResultFile>& y) {
    if (x.status().kind() != y.status().kind()) return false;
    if (!x.ok()) return true;
    const ResultFile &a = *x, &b = *y;
    if (a.lines != b.lines || a.delegated.size() != b.delegated.size() ||
        a.pending.size() != b.pending.size() || a.detail.slots().size() != b.detail.slots().size() ||
        a.detail.records().size() != b.detail.records().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.delegated.size(); ++i) {
        if (a.delegated[i].text != b.delegated[i].text || a.delegated[i].line != b.delegated[i].line) return false;
    }
    for (std::size_t r = 0; r < a.detail.records().size(); ++r) {
        const Scalar &x = a.detail.records()[r].reward, &y = b.detail.records()[r].reward;
        if (x.kind != y.kind || std::memcmp(&x.integer, &y.integer, sizeof x.integer) != 0) return false;
    }
    return true;
}

// text in pieces of 1 + (a generated number below limit) bytes.
std::vector<std::string_view> pieces_of(std::string_view text, std::uint32_t seed, std::size_t limit) {
    std::vector<std::string_view> pieces;
    std::uint32_t state = seed | 1;
    for (std::size_t at = 0; at < text.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t size = limit == 1 ? 1 : 1 + state % limit;
        pieces.push_back(text.substr(at, size));
        at += size;
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ResultKeys keys{(data[0] & 0x80) ? "training_iteration" : "val_acc", true};
    const std::string_view whole[] = {text};
    const auto one = read_result_text(whole, keys);
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    const std::string_view halves[] = {text.substr(0, cut), text.substr(cut)};
    const auto two = read_result_text(halves, keys);
    if (!same(one, two)) std::abort();
    static const std::size_t limits[] = {1, 16, 4096, 65536};
    const std::vector<std::string_view> pieces =
        pieces_of(text, data[0] * 2654435761u + static_cast<std::uint32_t>(text.size()), limits[data[0] & 3]);
    const auto many = read_result_text(pieces, keys);
    if (!same(one, many)) std::abort();
    if (!one.ok()) return 0;
    const ResultFile& read = *one;
    // Every line is a record or left to the interpreter.
    if (read.detail.records().size() + read.pending.size() != read.lines) std::abort();

    // The records as a trace, in key order.
    Trace trace;
    for (const TrialDetail::Slot& slot : read.detail.slots()) {
        if (read.detail.find(1) == &slot && slot.key.kind == Scalar::Kind::foreign) std::abort();
        for (auto r = slot.first; r != TrialDetail::kNone; r = read.detail.records()[r].next) {
            trace.iterations.push_back(static_cast<std::int64_t>(trace.iterations.size()));
            trace.rewards.push_back(read.detail.records()[r].reward);
        }
    }
    if (!read.detail.empty() && !read.detail.unorderable()) (void)read.detail.max_key();
    auto csv = render_trace_csv(trace, keys.reward);
    if (csv.ok() && csv.value().find("training_iteration,") != 0) std::abort();
    return 0;
}
