#include "core/annotation/coco_to_voc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/files/files.hpp"
#include "core/text/float_repr.hpp"
#include "core/threads/parallel.hpp"

namespace plimso::core::annotation {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Exact a < b for the interpreter's int/float comparison.
bool int_less_double(std::int64_t i, double d) {
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return true;
    if (d < -kTwo63) return false;
    return i < static_cast<std::int64_t>(std::ceil(d));
}
bool double_less_int(double d, std::int64_t i) {
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return false;
    if (d < -kTwo63) return true;
    return static_cast<std::int64_t>(std::floor(d)) < i;
}
bool less(const Number& a, const Number& b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    if (a.is_int) return int_less_double(a.i, b.d);
    if (b.is_int) return double_less_int(a.d, b.i);
    return a.d < b.d;
}

std::optional<Number> add(const Number& a, const Number& b) {
    if (a.is_int && b.is_int) {
        std::int64_t r;
        if (__builtin_add_overflow(a.i, b.i, &r)) return std::nullopt;
        return Number::of_int(r);
    }
    double x = a.is_int ? static_cast<double>(a.i) : a.d;
    double y = b.is_int ? static_cast<double>(b.i) : b.d;
    return Number::of_double(x + y);
}

// Adding the integer offset 0 turns a float -0.0 into 0.0, as in the interpreter.
Number add_offset(const Number& n) {
    return n.is_int ? n : Number::of_double(n.d + 0.0);
}

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The last value under key, as a dict built from the object keeps it.
std::optional<element> last_field(const object& obj, std::string_view key) {
    std::optional<element> found;
    for (auto field : obj) {
        if (field.key == key) found = field.value;
    }
    return found;
}

std::optional<object> as_object(const element& e) {
    if (e.type() != element_type::OBJECT) return std::nullopt;
    return object(e);
}

std::optional<std::int64_t> as_int(const element& e) {
    if (e.type() != element_type::INT64) return std::nullopt;
    return std::int64_t(e);
}

std::optional<Number> as_number(const element& e) {
    switch (e.type()) {
        case element_type::INT64: return Number::of_int(std::int64_t(e));
        case element_type::DOUBLE: return Number::of_double(double(e));
        default: return std::nullopt;
    }
}

std::optional<std::string_view> as_string(const element& e) {
    if (e.type() != element_type::STRING) return std::nullopt;
    return std::string_view(e);
}

template <typename T>
std::optional<T> field_as(const object& obj, std::string_view key,
                          std::optional<T> (*convert)(const element&)) {
    auto value = last_field(obj, key);
    if (!value) return std::nullopt;
    return convert(*value);
}

}  // namespace

void append_number(std::string& out, const Number& n) {
    if (n.is_int) {
        text::append_int(out, n.i);
    } else {
        text::append_float_repr(out, n.d);
    }
}

Result<VocObject> clamp_box(const Number& width, const Number& height, const Number bbox[4]) {
    auto x2 = add(bbox[0], bbox[2]);
    auto y2 = add(bbox[1], bbox[3]);
    auto w1 = add(width, Number::of_int(-1));
    auto h1 = add(height, Number::of_int(-1));
    if (!x2 || !y2 || !w1 || !h1) return Status::delegate("integer beyond 64 bits");
    const Number zero = Number::of_int(0);
    VocObject o;
    o.xmin = add_offset(less(bbox[0], zero) ? zero : bbox[0]);
    o.ymin = add_offset(less(bbox[1], zero) ? zero : bbox[1]);
    o.xmax = add_offset(less(*w1, *x2) ? *w1 : *x2);
    o.ymax = add_offset(less(*h1, *y2) ? *h1 : *y2);
    return o;
}

namespace {

// The parser and the text buffer of the COCO reader, kept per thread between
// calls, so that a conversion run again reuses their memory instead of
// faulting fresh pages in; buffers that grew past kKeptText are let go when
// the call ends.
struct ParseBuffers {
    static constexpr std::size_t kKeptText = std::size_t(64) << 20;
    simdjson::dom::parser parser;
    std::string text;  // the COCO text, then SIMDJSON_PADDING bytes

    struct LetGo {
        ParseBuffers& buffers;
        ~LetGo() {
            if (buffers.text.capacity() > kKeptText) {
                buffers.text = std::string();
                buffers.parser = simdjson::dom::parser();
            }
        }
    };
};

ParseBuffers& parse_buffers() {
    thread_local ParseBuffers buffers;
    return buffers;
}

using simdjson::dom::array;

// The three record arrays of a COCO document (the last of each key, as a
// dict built from the object keeps it).
struct CocoArrays {
    array categories, images, annotations;
};

std::optional<CocoArrays> coco_arrays(const element& root) {
    auto top = as_object(root);
    if (!top) return std::nullopt;
    auto categories = last_field(*top, "categories");
    auto images = last_field(*top, "images");
    auto annotations = last_field(*top, "annotations");
    if (!categories || !images || !annotations) return std::nullopt;
    if (categories->type() != element_type::ARRAY || images->type() != element_type::ARRAY ||
        annotations->type() != element_type::ARRAY) {
        return std::nullopt;
    }
    return CocoArrays{array(*categories), array(*images), array(*annotations)};
}

// The class name of each category id; a later record of an id replaces an earlier one.
using CategoryNames = std::unordered_map<std::int64_t, std::string_view>;

std::optional<CategoryNames> category_names(const array& categories) {
    CategoryNames names;
    for (element c : categories) {
        auto rec = as_object(c);
        if (!rec) return std::nullopt;
        auto id = field_as<std::int64_t>(*rec, "id", as_int);
        auto name = field_as<std::string_view>(*rec, "name", as_string);
        if (!id || !name) return std::nullopt;
        names[*id] = *name;
    }
    return names;
}

// The documents by image id: one per id in order of first appearance, a
// later record of an id replacing the earlier one in its place.
struct DocsById {
    std::vector<VocDoc> docs;
    std::unordered_map<std::int64_t, std::size_t> index;  // id -> position in docs
};

bool add_image_docs(const array& images, DocsById& out) {
    for (element im : images) {
        auto rec = as_object(im);
        if (!rec) return false;
        auto id = field_as<std::int64_t>(*rec, "id", as_int);
        auto file_name = field_as<std::string_view>(*rec, "file_name", as_string);
        auto width = field_as<Number>(*rec, "width", as_number);
        auto height = field_as<Number>(*rec, "height", as_number);
        if (!id || !file_name || !width || !height) return false;
        VocDoc doc;
        doc.id = *id;
        doc.filename = std::string(*file_name);
        doc.width = *width;
        doc.height = *height;
        auto [it, fresh] = out.index.emplace(*id, out.docs.size());
        if (fresh) {
            out.docs.push_back(std::move(doc));
        } else {
            out.docs[it->second] = std::move(doc);
        }
    }
    return true;
}

// The four numbers of an annotation's box.
std::optional<std::array<Number, 4>> box_numbers(const object& rec) {
    auto bbox = last_field(rec, "bbox");
    if (!bbox || bbox->type() != element_type::ARRAY) return std::nullopt;
    array values(*bbox);
    if (values.size() != 4) return std::nullopt;
    std::array<Number, 4> box;
    std::size_t k = 0;
    for (element v : values) {
        auto n = as_number(v);
        if (!n) return std::nullopt;
        box[k++] = *n;
    }
    return box;
}

// Attaches each annotation, as an object with its clamped box, to the
// document of its image.
bool attach_annotations(const array& annotations, const CategoryNames& names, DocsById& docs) {
    for (element an : annotations) {
        auto rec = as_object(an);
        if (!rec) return false;
        auto image_id = field_as<std::int64_t>(*rec, "image_id", as_int);
        if (!image_id) return false;
        auto doc_at = docs.index.find(*image_id);
        if (doc_at == docs.index.end()) return false;
        auto category_id = field_as<std::int64_t>(*rec, "category_id", as_int);
        if (!category_id) return false;
        auto name = names.find(*category_id);
        if (name == names.end()) return false;
        auto box = box_numbers(*rec);
        if (!box) return false;
        VocDoc& doc = docs.docs[doc_at->second];
        Result<VocObject> obj = clamp_box(doc.width, doc.height, box->data());
        if (!obj.ok()) return false;
        obj->name = std::string(name->second);
        doc.objects.push_back(std::move(*obj));
    }
    return true;
}

// The documents of the COCO text in buffers (already padded, size bytes of
// text); nothing when it is not of the plain shape.
std::optional<std::vector<VocDoc>> plain_coco_docs(ParseBuffers& buffers, std::size_t size) {
    std::string_view json(buffers.text.data(), size);
    // The interpreter's decoder rejects a byte-order mark; leave that to it.
    if (json.size() >= 3 && json.substr(0, 3) == "\xef\xbb\xbf") return std::nullopt;
    element root;
    if (buffers.parser.parse(buffers.text.data(), size, false).get(root) != simdjson::SUCCESS) return std::nullopt;
    std::optional<CocoArrays> arrays = coco_arrays(root);
    if (!arrays) return std::nullopt;
    std::optional<CategoryNames> names = category_names(arrays->categories);
    if (!names) return std::nullopt;
    DocsById docs;
    if (!add_image_docs(arrays->images, docs)) return std::nullopt;
    if (!attach_annotations(arrays->annotations, *names, docs)) return std::nullopt;
    return std::move(docs.docs);
}

}  // namespace

namespace {

// The documents of the COCO text now in buffers.text (unpadded).
Result<std::vector<VocDoc>> docs_of_text(ParseBuffers& buffers) {
    std::optional<std::vector<VocDoc>> docs;
    Status s = capture([&] {
        std::size_t size = buffers.text.size();
        buffers.text.append(simdjson::SIMDJSON_PADDING, '\0');
        docs = plain_coco_docs(buffers, size);
        return Status::success();
    });
    if (!s.ok()) return s;
    if (!docs) return Status::delegate("COCO text for the interpreter's decoder");
    return std::move(*docs);
}

}  // namespace

Result<std::vector<VocDoc>> read_coco_docs(std::string_view json) {
    ParseBuffers& buffers = parse_buffers();
    ParseBuffers::LetGo let_go{buffers};
    Status s = capture([&] {
        buffers.text.assign(json);
        return Status::success();
    });
    if (!s.ok()) return s;
    return docs_of_text(buffers);
}

Result<std::vector<VocDoc>> read_coco_file(const std::string& path) {
    Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) return file.status();
    ParseBuffers& buffers = parse_buffers();
    ParseBuffers::LetGo let_go{buffers};
    Status s = files::read_all(file->get(), buffers.text);
    if (!s.ok()) return std::move(s).at({.path = path});
    return docs_of_text(buffers);
}

void append_xml_text(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        out.append(text.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(text.substr(start));
}

void append_voc_xml(std::string& out, const VocDoc& doc) {
    out += "<annotation>\n\t<filename>";
    append_xml_text(out, doc.filename);
    out +=
        "</filename>\n"
        "\t<folder>VOCCOCO</folder>\n"
        "\t<segmented>0</segmented>\n"
        "\t<owner>\n\t\t<name>unknown</name>\n\t</owner>\n"
        "\t<source>\n"
        "\t\t<database>The COCO 2017 database</database>\n"
        "\t\t<annotation>COCO 2017</annotation>\n"
        "\t\t<image>unknown</image>\n"
        "\t</source>\n"
        "\t<size>\n\t\t<width>";
    append_number(out, doc.width);
    out += "</width>\n\t\t<height>";
    append_number(out, doc.height);
    out += "</height>\n\t\t<depth>3</depth>\n\t</size>\n";
    for (const VocObject& o : doc.objects) {
        out += "\t<object>\n\t\t<name>";
        append_xml_text(out, o.name);
        out +=
            "</name>\n"
            "\t\t<pose>Unspecified</pose>\n"
            "\t\t<truncated>0</truncated>\n"
            "\t\t<difficult>0</difficult>\n"
            "\t\t<bndbox>\n\t\t\t<xmin>";
        append_number(out, o.xmin);
        out += "</xmin>\n\t\t\t<ymin>";
        append_number(out, o.ymin);
        out += "</ymin>\n\t\t\t<xmax>";
        append_number(out, o.xmax);
        out += "</xmax>\n\t\t\t<ymax>";
        append_number(out, o.ymax);
        out += "</ymax>\n\t\t</bndbox>\n\t</object>\n";
    }
    out += "</annotation>";
}

std::string xml_file_name(std::int64_t id) {
    std::string digits;
    text::append_int(digits, id);
    // zfill(12): zeros after the sign up to 12 characters in all.
    std::string_view magnitude(digits);
    std::string name;
    if (id < 0) {
        name += '-';
        magnitude.remove_prefix(1);
    }
    if (digits.size() < 12) name.append(12 - digits.size(), '0');
    name.append(magnitude);
    name += ".xml";
    return name;
}

namespace {

// True when the regular file at path holds exactly data. Only a regular file
// is read, without blocking, and any failure means "no".
bool holds_exactly(const std::string& path, std::string_view data) {
    Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) return false;
    // One byte more than data is asked for: a regular file returns less than
    // asked only at its end, so one read usually tells the whole story.
    std::string buffer(data.size() + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const std::size_t asked = buffer.size() - got;
        ssize_t n = ::read(file->get(), buffer.data() + got, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got += static_cast<std::size_t>(n);
        if (got == buffer.size()) return false;  // longer than data
        if (n == 0 || static_cast<std::size_t>(n) < asked) break;
    }
    return got == data.size() && std::memcmp(buffer.data(), data.data(), data.size()) == 0;
}

// The names in directory dir; empty when it cannot be read (each file
// written into it then reports the failure itself).
std::unordered_set<std::string> names_in(const std::string& dir) {
    std::unordered_set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = ::readdir(d)) names.emplace(entry->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

Status write_generated_file(const std::string& path, std::string_view data) {
    if (holds_exactly(path, data)) return Status::success();
    return files::write_file_atomic(path, data, /*sync_data=*/false);
}

VocFilesWrite::VocFilesWrite(const std::vector<VocDoc>& docs, std::string image_prefix, std::string out_dir,
                             std::string list_path)
    : image_prefix_(std::move(image_prefix)), out_dir_(std::move(out_dir)), list_path_(std::move(list_path)) {
    // Names not listed here are created as new files, without a look at each first.
    const std::unordered_set<std::string> existing = names_in(out_dir_.empty() ? "." : out_dir_);
    for (const VocDoc& doc : docs) {
        if (doc.objects.empty()) continue;
        File f;
        f.doc = &doc;
        f.name = xml_file_name(doc.id);
        f.exists = existing.count(f.name) != 0;
        files_.push_back(std::move(f));
    }
}

template <typename Step>
Status VocFilesWrite::on_workers(threads::Waiter& waiter, std::size_t n, Step step) {
    if (n == 0) return Status::success();
    // kFilesPerTask files make one task, so that the workers take their next
    // task rarely; a task stops at the first failure of its step. One worker
    // per 64 files, at most 8, since the work waits on the file system.
    constexpr std::size_t kFilesPerTask = 16;
    threads::ParallelJob job((n + kFilesPerTask - 1) / kFilesPerTask, threads::worker_count(files_.size(), 64, 8),
                             [&](std::size_t t) {
                                 for (std::size_t i = t * kFilesPerTask; i < n && i < (t + 1) * kFilesPerTask; ++i) {
                                     Status s = step(i);
                                     if (!s.ok()) return s;
                                 }
                                 return Status::success();
                             });
    return waiter.wait(job);
}

Result<std::vector<std::string>> VocFilesWrite::run(threads::Waiter& waiter) {
    Result<std::vector<std::string>> lines = capture([&] { return write_files(waiter); });
    // The new files of a write that ended early go again, as if never written.
    discard_created();
    return lines;
}

Result<std::vector<std::string>> VocFilesWrite::write_files(threads::Waiter& waiter) {
    Status checked = on_workers(waiter, files_.size(), [this](std::size_t i) {
        check(i);
        return Status::success();
    });
    if (!checked.ok()) return checked;
    plan();
    Status created = on_workers(waiter, to_create_.size(), [this](std::size_t k) { return create(k); });
    if (!created.ok()) return created;
    return commit_on_worker(waiter);
}

void VocFilesWrite::check(std::size_t i) {
    File& f = files_[i];
    Status s = capture([&] {
        f.image_ok = files::is_regular_file(files::path_join(image_prefix_, f.doc->filename));
        if (f.image_ok && f.exists) {
            std::string text;
            append_voc_xml(text, *f.doc);
            f.same = holds_exactly(files::path_join(out_dir_, f.name), text);
        }
        return Status::success();
    });
    // Without memory for the comparison the file is written anyway.
    if (!s.ok()) f.same = false;
}

void VocFilesWrite::plan() {
    to_create_.clear();
    for (std::size_t i = 0; i < files_.size() && files_[i].image_ok; ++i) {
        if (!files_[i].exists) to_create_.push_back(i);
    }
}

Status VocFilesWrite::create(std::size_t k) {
    File& f = files_[to_create_[k]];
    Status s = capture([&] {
        std::string text;
        append_voc_xml(text, *f.doc);
        return files::write_new_file(files::path_join(out_dir_, f.name), text);
    });
    f.created = s.ok();
    // commit() writes what could not be made here: a name that appeared since
    // the listing, or any name where the file system has no unnamed files.
    if (s.delegated() || (s.kind() == Kind::os_error && s.err() == EEXIST)) return Status::success();
    return s;
}

void VocFilesWrite::discard_created() {
    for (File& f : files_) {
        if (f.created && !f.kept) {
            ::unlink(files::path_join(out_dir_, f.name).c_str());
            f.created = false;
        }
    }
}

Status VocFilesWrite::remove_earlier_list() {
    if (list_path_.empty()) return Status::success();
    Status s = files::remove_regular_file(list_path_);
    if (s.ok()) list_path_.clear();
    return s;
}

Result<std::vector<std::string>> VocFilesWrite::commit_on_worker(threads::Waiter& waiter) {
    // The files are replaced in order, so one worker does it, while the
    // calling thread stays the waiter's (Ctrl-C ends a long commit too).
    std::atomic<bool> stop{false};
    std::optional<Result<std::vector<std::string>>> lines;
    threads::ParallelJob job(
        1, 1,
        [&](std::size_t) {
            lines = commit(stop);
            return lines->status();
        },
        &stop);
    Status waited = waiter.wait(job);
    if (!waited.ok()) return waited;
    return std::move(*lines);
}

Result<std::vector<std::string>> VocFilesWrite::commit(const std::atomic<bool>& stop) {
    std::vector<std::string> lines;
    std::string text;
    for (File& f : files_) {
        if (stop.load(std::memory_order_relaxed)) return Status::cancelled();
        std::string xml_path = files::path_join(out_dir_, f.name);
        std::string image_path = files::path_join(image_prefix_, f.doc->filename);
        if (!f.image_ok) return Status::invalid("image path is not a regular file").at({.path = image_path});
        lines.push_back(image_path + " " + xml_path);
        if (!f.created && !f.same) {
            // A file that differs, or a new one that create() left: replaced whole.
            Status removed = remove_earlier_list();
            if (!removed.ok()) return removed;
            text.clear();
            append_voc_xml(text, *f.doc);
            Status written = write_generated_file(xml_path, text);
            if (!written.ok()) return written;
        }
        f.kept = true;
    }
    return lines;
}

}  // namespace plimso::core::annotation
