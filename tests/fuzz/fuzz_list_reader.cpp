// libFuzzer target for the list readers and the CSV row writer: any bytes as a
// list file, split with a separator taken from the first input byte, and as
// an image/XML list (quoted fields included) and its lines as the export's.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/annotation/voc_to_coco.hpp"
#include "core/listfile/csv_writer.hpp"
#include "core/listfile/list_reader.hpp"
#include "core/text/utf8.hpp"

using namespace plimso::core::listfile;
using plimso::core::text::check_utf8;
using plimso::core::text::TextKind;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string_view separators[] = {" ", "\t", ",", "::", "\xe3\x80\x80", ""};
    const std::string_view sep = separators[data[0] % 6];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The image/XML list reader takes any bytes: every field it gives lies in
    // its (rewritten) text, and the export's split point lies in the line.
    std::string image_xml(text);
    for (const auto& line : plimso::core::annotation::split_image_xml_list(image_xml)) {
        for (std::string_view field : {line.img_path, line.xml_path}) {
            if (!field.empty() && (field.data() < image_xml.data() ||
                                   field.data() + field.size() > image_xml.data() + image_xml.size())) {
                std::abort();
            }
        }
        if (line.fields < 1) std::abort();
        const std::string joined = std::string(line.img_path) + " " + std::string(line.xml_path);
        const std::size_t at = plimso::core::annotation::export_xml_path_start(joined, line.img_path);
        if (at != std::string_view::npos && (at == 0 || at > joined.size() || joined[at - 1] != ' ')) std::abort();
        const std::size_t bad = first_unlistable(line.img_path);
        if (bad != std::string_view::npos && bad >= line.img_path.size()) std::abort();
    }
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
                                  static_cast<std::size_t>(reader.status().line()) != reader.line())) {
        std::abort();
    }
    return 0;
}
