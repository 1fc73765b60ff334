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

// The keys of the COCO document's record lists and of its records, spelled
// once for the document the writer makes and for the records of the same
// fields that the bindings hand to Python (parse_xml, the legacy reader).
namespace coco_key {
inline constexpr const char* images = "images";
inline constexpr const char* annotations = "annotations";
inline constexpr const char* file_name = "file_name";
inline constexpr const char* id = "id";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* image_id = "image_id";
inline constexpr const char* bbox = "bbox";
inline constexpr const char* category_id = "category_id";
inline constexpr const char* area = "area";
inline constexpr const char* iscrowd = "iscrowd";
inline constexpr const char* segmentation = "segmentation";
}  // namespace coco_key

// The area and iscrowd of every annotation record (its segmentation, where
// it has one, is null).
inline constexpr double kAnnotationArea = 1.1;
inline constexpr std::int64_t kAnnotationIscrowd = 0;

// A COCO image record.
struct CocoImage {
    std::string file_name;  // UTF-8
    ImageId id;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A COCO annotation record (area, iscrowd and segmentation are fixed, above).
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
