#pragma once

// VOC annotation files listed in an image/XML list to one COCO document: the
// list lines, the per-line reads (image header and XML file, in parallel,
// without side effects), the number texts and the streaming JSON writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/voc/image_probe.hpp"
#include "core/voc/voc_xml.hpp"

namespace plimso::core::voc {

// One line of an image/XML list, cut at every single blank.
struct ListLine {
    std::string_view img_path;
    std::string_view xml_path;
    int fields = 0;  // the number of blank-separated fields; 2 is the only good one
};

// Cuts a list text (line ends already translated to "\n") into its lines, as
// readlines() and strip("\n") do: a text ending in "\n" has no empty last line.
std::vector<ListLine> split_image_xml_list(std::string_view text);

// What the reads of one list line found.
struct LineReads {
    ImageProbe image;
    VocXmlRead xml;
};

// Probes image_paths[i] and reads xml_paths[i] for every i where wanted[i],
// on up to `threads` threads. Only reads: the caller applies the results in
// list order.
std::vector<LineReads> read_list_files(const std::vector<std::string>& image_paths,
                                       const std::vector<std::string>& xml_paths,
                                       const std::vector<char>& wanted, unsigned threads);

// The number in a text when it is a plain decimal (ASCII white space around
// it allowed, no sign "+", no digit separators); nothing otherwise, and the
// caller asks the interpreter's float().
std::optional<double> parse_plain_float(std::string_view text);

// An image id: int(float(stem)), which may exceed 64 bits.
struct ImageId {
    bool big = false;
    std::int64_t value = 0;
    double whole = 0.0;  // the integral double when big
};

// The image id of a finite double, truncated toward zero.
ImageId image_id_of(double value);

// Appends an image id in plain decimal (all digits of a big one).
void append_image_id(std::string& out, const ImageId& id);

// A COCO image record.
struct CocoImage {
    std::string file_name;
    ImageId id;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A COCO annotation record (area 1.1, iscrowd 0 and no segmentation are fixed).
struct CocoAnnotation {
    ImageId image_id;
    double bbox[4] = {0, 0, 0, 0};
    std::int64_t category_id = 0;
    std::int64_t id = 0;
};

// A category entry.
struct CocoCategory {
    std::int64_t id = 0;
    std::string name;
};

// Writes the COCO document on one line (", " and ": " separators, ASCII with
// \u escapes, the interpreter's float forms) straight to path in bounded
// chunks. Returns 0 or the errno of the failing call.
int write_coco_json(const std::string& path, std::int64_t image_nums, const std::vector<CocoImage>& images,
                    const std::vector<CocoAnnotation>& annotations, const std::vector<CocoCategory>& categories);

}  // namespace plimso::core::voc
