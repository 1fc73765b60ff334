// libFuzzer target for the result-file reader of the lineage tracing: any
// bytes as a result.json, read whole and cut in two at a place taken from the
// first input byte (the two reads must agree), then its records rendered as a
// reward trace.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string_view>

#include "core/policy/lineage.hpp"
#include "core/policy/trial_results.hpp"

using namespace plimso::core::policy;

namespace {

bool same(const ResultFile& a, const ResultFile& b) {
    if (a.status.kind != b.status.kind || a.lines != b.lines || a.delegated.size() != b.delegated.size() ||
        a.pending.size() != b.pending.size() || a.detail.slots().size() != b.detail.slots().size() ||
        a.detail.records().size() != b.detail.records().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.delegated.size(); ++i) {
        if (a.delegated[i].text != b.delegated[i].text || a.delegated[i].line != b.delegated[i].line) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ResultKeys keys{(data[0] & 0x80) ? "training_iteration" : "val_acc", true};
    const std::string_view whole[] = {text};
    ResultFile one;
    read_result_text(whole, keys, one);
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    const std::string_view halves[] = {text.substr(0, cut), text.substr(cut)};
    ResultFile two;
    read_result_text(halves, keys, two);
    if (!same(one, two)) std::abort();
    if (!one.status.ok()) return 0;
    // Every line is a record or left to the interpreter.
    if (one.detail.records().size() + one.pending.size() != one.lines) std::abort();

    // The records as a trace, in key order.
    Trace trace;
    for (const TrialDetail::Slot& slot : one.detail.slots()) {
        if (one.detail.find(1) == &slot && slot.key.kind == Scalar::Kind::foreign) std::abort();
        for (auto r = slot.first; r != TrialDetail::kNone; r = one.detail.records()[r].next) {
            trace.iterations.push_back(static_cast<std::int64_t>(trace.iterations.size()));
            trace.rewards.push_back(one.detail.records()[r].reward);
        }
    }
    if (!one.detail.empty() && !one.detail.unorderable()) (void)one.detail.max_key();
    auto csv = render_trace_csv(trace, keys.reward);
    if (csv.ok() && csv.value().find("training_iteration,") != 0) std::abort();
    return 0;
}
