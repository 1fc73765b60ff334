#pragma once

// The COCO document of a VOC-to-COCO conversion: its records and the
// streaming writer that puts it into a file atomically.

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace plimso::core::annotation {

// An image id: int(float(stem)), which may exceed 64 bits.
struct ImageId {
    bool big = false;
    std::int64_t value = 0;
    double whole = 0.0;  // the integral double when big
};

// Appends an image id in plain decimal (all digits of a big one).
void append_image_id(std::string& out, const ImageId& id);

// A COCO image record.
struct CocoImage {
    std::string file_name;  // UTF-8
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
    std::string name;  // UTF-8
};

// Writes the COCO document on one line (", " and ": " separators, ASCII with
// \u escapes, the interpreter's float forms) to path, in bounded chunks into
// a temporary file that replaces path only when all of it is written (see
// files::AtomicFile; not synced, as write_generated_file explains): a failure
// leaves the earlier file. os_error carries path.
Status write_coco_json(const std::string& path, std::int64_t image_nums, const std::vector<CocoImage>& images,
                           const std::vector<CocoAnnotation>& annotations,
                           const std::vector<CocoCategory>& categories);

}  // namespace plimso::core::annotation
