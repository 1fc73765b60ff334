#include "core/annotation/coco_writer.hpp"

#include <charconv>

#include "core/files/files.hpp"
#include "core/text/float_repr.hpp"
#include "core/text/json_text.hpp"

namespace plimso::core::annotation {

void append_image_id(std::string& out, const ImageId& id) {
    if (!id.big) {
        text::append_int(out, id.value);
        return;
    }
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, id.whole, std::chars_format::fixed, 0);
    out.append(buf, ptr);
}

namespace {

// Appends to a buffer and hands it to the file whenever it grows past a
// bound, so the document never exists as one text in memory.
class ChunkedWriter {
public:
    explicit ChunkedWriter(files::AtomicFile& file) : file_(file) { buf_.reserve(kChunk + 4096); }
    std::string& buf() { return buf_; }
    // Hands the buffer over once it is full; the first failure is kept.
    void maybe_flush() {
        if (buf_.size() >= kChunk) flush();
    }
    Status finish() {
        flush();
        return status_;
    }
    bool failed() const { return !status_.ok(); }

private:
    // Small enough to come from the heap the allocator keeps (a fresh mapping
    // per call would fault its pages in anew), large enough that the writes
    // cost nothing beside the text.
    static constexpr std::size_t kChunk = 64 * 1024;
    void flush() {
        if (status_.ok()) status_ = file_.write(buf_);
        buf_.clear();
    }
    files::AtomicFile& file_;
    Status status_;
    std::string buf_;
};

// `{"key": ` opening a record, and `, "key": ` before each further value.
std::string first_key(const char* key) { return std::string("{\"") + key + "\": "; }
std::string next_key(const char* key) { return std::string(", \"") + key + "\": "; }

// The texts around the values of the document's records, made once from
// their keys, so that a record takes as many appends as literal texts would.
struct RecordTexts {
    std::string images = next_key(coco_key::images) + "[";
    std::string file_name = first_key(coco_key::file_name);
    std::string image_id_of_image = next_key(coco_key::id);
    std::string width = next_key(coco_key::width);
    std::string height = next_key(coco_key::height);
    std::string annotations = "]" + next_key(coco_key::annotations) + "[";
    std::string image_id = first_key(coco_key::image_id);
    std::string bbox = next_key(coco_key::bbox) + "[";
    std::string category_id = "]" + next_key(coco_key::category_id);
    std::string id = next_key(coco_key::id);
    std::string fixed_values = [] {
        std::string tail = next_key(coco_key::area);
        text::append_json_number(tail, kAnnotationArea);
        tail += next_key(coco_key::iscrowd);
        text::append_int(tail, kAnnotationIscrowd);
        return tail + next_key(coco_key::segmentation) + "null}";
    }();
};

Status write_document(ChunkedWriter& file, std::int64_t image_nums, const std::vector<CocoImage>& images,
                          const std::vector<CocoAnnotation>& annotations,
                          const std::vector<CocoCategory>& categories) {
    static const RecordTexts texts;
    std::string& out = file.buf();
    out += "{\"info\": \"info\", \"licenses\": \"merrowin\", \"image_nums\": ";
    text::append_int(out, image_nums);
    out += texts.images;
    for (std::size_t i = 0; i < images.size() && !file.failed(); ++i) {
        const CocoImage& im = images[i];
        if (i) out += ", ";
        out += texts.file_name;
        text::append_json_string(out, im.file_name, /*ensure_ascii=*/true);
        out += texts.image_id_of_image;
        append_image_id(out, im.id);
        out += texts.width;
        text::append_int(out, im.width);
        out += texts.height;
        text::append_int(out, im.height);
        out += '}';
        file.maybe_flush();
    }
    out += texts.annotations;
    for (std::size_t i = 0; i < annotations.size() && !file.failed(); ++i) {
        const CocoAnnotation& a = annotations[i];
        if (i) out += ", ";
        out += texts.image_id;
        append_image_id(out, a.image_id);
        out += texts.bbox;
        for (int k = 0; k < 4; ++k) {
            if (k) out += ", ";
            text::append_json_number(out, a.bbox[k]);
        }
        out += texts.category_id;
        text::append_int(out, a.category_id);
        out += texts.id;
        text::append_int(out, a.id);
        out += texts.fixed_values;
        file.maybe_flush();
    }
    out += "], \"categories\": [";
    for (std::size_t i = 0; i < categories.size() && !file.failed(); ++i) {
        if (i) out += ", ";
        out += "{\"id\": ";
        text::append_int(out, categories[i].id);
        out += ", \"name\": ";
        text::append_json_string(out, categories[i].name, /*ensure_ascii=*/true);
        out += '}';
        file.maybe_flush();
    }
    out += "]}";
    return file.finish();
}

}  // namespace

Status write_coco_json(const std::string& path, std::int64_t image_nums, const std::vector<CocoImage>& images,
                           const std::vector<CocoAnnotation>& annotations,
                           const std::vector<CocoCategory>& categories) {
    return capture([&] {
        files::AtomicFile file;
        Status opened = file.open(path);
        if (!opened.ok()) return opened;
        ChunkedWriter writer(file);
        Status written = write_document(writer, image_nums, images, annotations, categories);
        if (!written.ok()) return written;
        // No sync of its own, as for every file a conversion generates (see
        // write_generated_file): the rename alone keeps the earlier file or the new one.
        return file.commit(/*sync_data=*/false);
    }).at({.path = path});
}

}  // namespace plimso::core::annotation
