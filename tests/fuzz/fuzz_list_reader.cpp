// libFuzzer target for the list reader and the CSV row writer: any bytes as a
// list file, split with a separator taken from the first input byte.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/listfile/csv_writer.hpp"
#include "core/listfile/list_reader.hpp"

using namespace plimso::core::listfile;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string_view separators[] = {" ", "\t", ",", "::", "\xe3\x80\x80", ""};
    const std::string_view sep = separators[data[0] % 6];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const TextKind kind = check_utf8(text);
    if (kind == TextKind::invalid) return 0;
    ListReader reader(text, sep, kind);
    const std::size_t lines = reader.line_count();
    ListRecord record;
    std::string out;
    while (reader.next(record)) {
        std::string_view cells[] = {text.substr(record.first.offset, record.first.size),
                                    text.substr(record.second.offset, record.second.size)};
        // Field 1 ends before the first separator of the stripped line.
        if (cells[0].find(sep) != std::string_view::npos) std::abort();
        append_csv_row(out, cells, ' ');
    }
    if (reader.status().ok() && reader.line() != lines) std::abort();
    // A line that could not be split is handed back whole, without its line end.
    if (!reader.status().ok() && (reader.failed_line().find('\n') != std::string_view::npos ||
                                  static_cast<std::size_t>(reader.status().line) != reader.line())) {
        std::abort();
    }
    return 0;
}
