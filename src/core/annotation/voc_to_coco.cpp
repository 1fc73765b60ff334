#include "core/annotation/voc_to_coco.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/files/files.hpp"
#include "core/threads/parallel.hpp"

namespace plimso::core::annotation {

namespace {

// Reads the fields of the line [begin, end) of text as the CSV writer writes
// them with the delimiter ' '. With write false it only checks that every
// quoted field closes before a blank or the line's end; with write true it
// moves each field's text to the front of its place and records it in line.
bool read_quoted_line(std::string& text, std::size_t begin, std::size_t end, bool write, ListLine& line) {
    std::size_t r = begin, w = begin;
    line.fields = 0;
    for (;;) {
        const std::size_t start = w;
        if (r < end && text[r] == '"') {
            ++r;
            for (;;) {
                if (r == end) return false;  // no closing quote
                if (text[r] == '"') {
                    if (r + 1 < end && text[r + 1] == '"') {
                        if (write) text[w] = '"';
                        ++w;
                        r += 2;
                        continue;
                    }
                    ++r;
                    break;
                }
                if (write) text[w] = text[r];
                ++w;
                ++r;
            }
            if (r < end && text[r] != ' ') return false;  // text after the closing quote
        } else {
            while (r < end && text[r] != ' ') {
                if (write) text[w] = text[r];
                ++w;
                ++r;
            }
        }
        const std::string_view field(text.data() + start, w - start);
        if (line.fields == 0) line.img_path = field;
        if (line.fields == 1) line.xml_path = field;
        ++line.fields;
        if (r == end) return true;
        ++r;  // the blank
    }
}

}  // namespace

std::vector<ListLine> split_image_xml_list(std::string& text) {
    std::vector<ListLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        ListLine l;
        const bool quoted = !line.empty() && (line[0] == '"' || line.find(" \"") != std::string_view::npos);
        if (!quoted || !read_quoted_line(text, start, end, /*write=*/false, l)) {
            l.fields = 1;
            std::size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                l.img_path = line.substr(0, blank);
                l.xml_path = line.substr(blank + 1);
                l.fields = 2;
                for (char c : l.xml_path) l.fields += c == ' ';
            }
        } else {
            read_quoted_line(text, start, end, /*write=*/true, l);
        }
        lines.push_back(l);
        start = next;
    }
    return lines;
}

std::size_t export_xml_path_start(std::string_view line, std::string_view xml_dir) {
    const std::string separator = " " + files::path_join(xml_dir, "");
    const std::size_t at = line.rfind(separator);
    if (at == std::string_view::npos || line.find('/', at + separator.size()) != std::string_view::npos) {
        return std::string_view::npos;
    }
    return at + 1;
}

std::optional<double> parse_plain_float(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               (c >= '\x1c' && c <= '\x1f');
    };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    if (b == e) return std::nullopt;
    // Words (inf, nan and the "nan(...)" form that only the C library reads)
    // are left to the interpreter.
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
            return std::nullopt;
        }
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
    return value;
}

ImageId image_id_of(double value) {
    ImageId id;
    double whole = std::trunc(value);
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
        id.value = static_cast<std::int64_t>(whole);
    } else {
        id.big = true;
        id.whole = whole;
    }
    return id;
}

void LabelIndex::add(std::string name) { first_.emplace(std::move(name), size_++); }

std::optional<std::int64_t> LabelIndex::find(std::string_view name) const {
    auto it = first_.find(name);
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

Status row_fault_status(RowFault fault, std::string message) {
    return Status::invalid(std::move(message), static_cast<int>(fault));
}

RowFault row_fault_of(const Status& status) {
    if (status.kind() != Kind::invalid || status.code() <= 0 ||
        status.code() > static_cast<int>(RowFault::not_a_number)) {
        return RowFault::none;
    }
    return static_cast<RowFault>(status.code());
}

namespace {

// float(text) of a number element's text: plain decimals here, the rest by the host.
Result<double> number_of(const std::string& text, RowHost& host) {
    if (std::optional<double> v = parse_plain_float(text)) return *v;
    return host.number(text);
}

// The rows of box_rows, without its guard against running out of memory.
Result<std::vector<BoxRow>> rows_of(const VocXmlObjects& objects, const LabelIndex* labels, RowHost& host) {
    static const char* const corners[4] = {"xmin", "ymin", "xmax", "ymax"};
    std::vector<BoxRow> rows;
    std::size_t position = 0;
    for (const VocXmlObject& o : objects) {
        // Which object a fault concerns: its place among the root's objects, and its class.
        const std::string object = "object " + std::to_string(++position);
        if (!o.has_name) return row_fault_status(RowFault::name_missing, object + " has no <name> element");
        std::optional<std::int64_t> cls;
        if (labels != nullptr) {
            if (o.name) cls = labels->find(*o.name);
        } else {
            Result<std::optional<std::int64_t>> found = host.class_index(o.name);
            if (!found.ok()) return found.status();
            cls = *found;
        }
        if (!cls) continue;
        // A class list of other objects may hold None, the name of an empty <name>.
        const std::string known = o.name ? object + " (" + *o.name + ")" : object;
        auto number = [&](const std::string& text, const char* element) -> Result<double> {
            Result<double> v = number_of(text, host);
            if (row_fault_of(v.status()) != RowFault::not_a_number) return v;
            // float()'s words, after the object and element they concern.
            return row_fault_status(RowFault::not_a_number, known + ": <" + element + ">: " + v.status().message());
        };
        if (!o.has_difficult) return row_fault_status(RowFault::difficult_missing, known + " has no <difficult> element");
        if (!o.difficult) return row_fault_status(RowFault::difficult_empty, known + ": <difficult> has no text");
        // The value is not kept, but a text float() refuses fails the file.
        Result<double> difficult = number(*o.difficult, "difficult");
        if (!difficult.ok()) return difficult.status();
        BoxRow row;
        row.cls = *cls;
        for (int k = 0; k < 4; ++k) {
            if (!o.has_bndbox) return row_fault_status(RowFault::bndbox_missing, known + " has no <bndbox> element");
            const std::string corner = corners[k];
            if (!o.has_corner[k]) {
                return row_fault_status(RowFault::corner_missing, known + ": <bndbox> has no <" + corner + "> element");
            }
            if (!o.corner[k]) return row_fault_status(RowFault::corner_empty, known + ": <" + corner + "> has no text");
            Result<double> v = number(*o.corner[k], corners[k]);
            if (!v.ok()) return v.status();
            row.corner[k] = *v;
        }
        rows.push_back(row);
    }
    return rows;
}

// The refusal of line (0-based) of a list: an invalid status with message
// and the line's 1-based number.
Status line_refusal(std::string message, std::size_t line) {
    return Status::invalid(std::move(message)).at({.line = static_cast<std::int64_t>(line) + 1});
}

// The image ids given so far with the lines that gave them, for the check
// that each image record of a document has an id of its own: one lookup a
// line, so the check stays linear.
class IdsGiven {
public:
    // Takes id for line (0-based) of lines, numeric when the id came from the
    // file name's number rather than the running count; a refusal (an invalid
    // status with the line's 1-based number) when an earlier line has it.
    Status take(const std::vector<ListLine>& lines, std::size_t line, const ImageId& id, bool numeric) {
        auto [given, added] = ids_.emplace(id, Given{line, numeric});
        if (added) return Status::success();
        const ListLine& earlier = lines[given->second.line];
        std::string text = "image '";
        text.append(lines[line].img_path).append("' takes id ");
        append_image_id(text, id);
        text.append(", which line " + std::to_string(given->second.line + 1) + " gave to '");
        text.append(earlier.img_path).append("'; ");
        text.append(numeric == given->second.numeric ? "give each image a name with a number of its own"
                                                     : "give the images numeric names or names that are no number, "
                                                       "not both");
        return line_refusal(std::move(text), line);
    }

private:
    struct Given {
        std::size_t line;
        bool numeric;
    };
    struct Hash {
        std::size_t operator()(const ImageId& id) const {
            return id.big ? std::hash<double>{}(id.whole) : std::hash<std::int64_t>{}(id.value);
        }
    };
    struct Same {
        bool operator()(const ImageId& a, const ImageId& b) const {
            return a.big == b.big && (a.big ? a.whole == b.whole : a.value == b.value);
        }
    };
    std::unordered_map<ImageId, Given, Hash, Same> ids_;
};

// The last part of a list line's image path, and the part before it (empty
// when there is none).
std::string_view file_name_of(std::string_view img_path) {
    std::size_t slash = img_path.rfind('/');
    return slash == std::string_view::npos ? img_path : img_path.substr(slash + 1);
}
std::string_view directory_of(std::string_view img_path) {
    std::size_t slash = img_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : img_path.substr(0, slash);
}

// The size of a line's image: the probe's where it is sure and within the
// library's pixel limit, else the library's own answer (asked of the host
// for the image at image_path()); nothing when the image does not open.
template <typename ImagePath>
Result<std::optional<PixelSize>> image_size(const Result<decode::Size>& probe, const std::optional<double>& max_pixels,
                                            ConversionHost& host, ImagePath&& image_path) {
    if (probe.ok()) {
        double pixels = double(probe->width) * double(probe->height);
        if (!max_pixels || !(pixels > *max_pixels)) {
            return std::optional<PixelSize>(PixelSize{probe->width, probe->height});
        }
    }
    if (probe.status().kind() == Kind::os_error) return std::optional<PixelSize>();
    return host.library_size(image_path());
}

// A line's image id, numeric when it came from the file name's number.
struct LineImageId {
    ImageId id;
    bool numeric = false;
};

// int(float(stem)) of file_name's stem, or count (the running count of
// images) where that fails: no number, inf or nan.
Result<LineImageId> image_id_for(std::string_view file_name, std::int64_t count, ConversionHost& host) {
    std::string_view stem = file_name.substr(0, file_name.find('.'));
    std::optional<double> value = parse_plain_float(stem);
    if (!value) {
        Result<std::optional<double>> asked = host.id_number(stem);
        if (!asked.ok()) return asked.status();
        value = *asked;
    }
    if (value && std::isfinite(*value)) return LineImageId{image_id_of(*value), true};
    ImageId id;
    id.value = count;
    return LineImageId{id, false};
}

// Which file names have their image record, with the line that made it;
// for one COCO document (distinct), also the ids given, so that a line whose
// image repeats an earlier line's file name or id is refused.
class ImageRecords {
public:
    ImageRecords(const std::vector<ListLine>& lines, bool distinct) : lines_(lines), distinct_(distinct) {}

    // Whether line i's image, of file_name, gets a record (the first of its
    // file name does); a refusal (an invalid status with the line's 1-based
    // number) when distinct and the image repeats a file name or an id.
    Result<bool> take(std::size_t i, std::string_view file_name, const LineImageId& id) {
        auto [first, is_new] = recorded_.emplace(file_name, i);
        if (!distinct_) return is_new;
        if (!is_new) {
            return line_refusal("image '" + std::string(lines_[i].img_path) + "' has the file name '" +
                                    std::string(file_name) + "' of line " + std::to_string(first->second + 1) + " ('" +
                                    std::string(lines_[first->second].img_path) +
                                    "'); list each image once, under a file name of its own",
                                i);
        }
        Status taken = ids_.take(lines_, i, id.id, id.numeric);
        if (!taken.ok()) return taken;
        return true;
    }

private:
    const std::vector<ListLine>& lines_;
    bool distinct_;
    std::unordered_map<std::string_view, std::size_t> recorded_;
    IdsGiven ids_;
};

// Appends an annotation of image id for each row, numbered from next_id on.
void append_annotations(const std::vector<BoxRow>& rows, const ImageId& id, std::int64_t& next_id,
                        std::vector<CocoAnnotation>& annotations) {
    for (const BoxRow& row : rows) {
        CocoAnnotation a;
        a.image_id = id;
        a.bbox[0] = row.corner[0];
        a.bbox[1] = row.corner[1];
        a.bbox[2] = row.corner[2] - row.corner[0];
        a.bbox[3] = row.corner[3] - row.corner[1];
        a.category_id = row.cls;
        a.id = next_id++;
        annotations.push_back(a);
    }
}

}  // namespace

Result<std::vector<BoxRow>> box_rows(const VocXmlObjects& objects, const LabelIndex* labels, RowHost& host) {
    return capture([&] { return rows_of(objects, labels, host); });
}

ListConversion::ListConversion(std::string list_text, ListOptions options)
    : text_(std::move(list_text)), options_(std::move(options)), next_id_(options_.first_annotation_id) {
    lines_ = split_image_xml_list(text_);
    std::size_t readable = 0;
    if (options_.image_root) {
        while (readable < lines_.size() && lines_[readable].fields == 2) ++readable;
    }
    reads_.resize(readable);
}

unsigned ListConversion::workers() const { return threads::worker_count(tasks(), 1, 8); }

void ListConversion::read_task(std::size_t t) {
    for (std::size_t i = t * kLinesPerTask; i < reads_.size() && i < (t + 1) * kLinesPerTask; ++i) read(i);
}

void ListConversion::read(std::size_t i) {
    const ListLine& line = lines_[i];
    // Running out of memory is this line's outcome too: apply() reports it
    // in its turn, so that earlier lines keep their own outcomes.
    reads_[i] = capture([&]() -> Result<LineReads> {
        Result<decode::Size> image = decode::probe_file(files::path_join(*options_.image_root, line.img_path));
        // An image that cannot be opened at all skips its line: its XML file does not matter.
        if (image.status().kind() == Kind::os_error) return LineReads{std::move(image), std::nullopt};
        return LineReads{std::move(image), read_voc_xml(files::path_join(*options_.image_root, line.xml_path))};
    });
}

Status ListConversion::run(ConversionHost& host, threads::Waiter& waiter) {
    if (!reads_.empty()) {
        threads::ParallelJob reads(tasks(), workers(), [this](std::size_t t) { read_task(t); });
        Status read = waiter.wait(reads);
        if (!read.ok()) return read;
    }
    return apply(host);
}

Status ListConversion::apply(ConversionHost& host) {
    return capture([&] { return apply_lines(host); });
}

Status ListConversion::apply_lines(ConversionHost& host) {
    ImageRecords records(lines_, options_.distinct_images);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const ListLine& line = lines_[i];
        if (line.fields != 2) {
            return line_refusal(line.fields > 2 ? "too many values to unpack (expected 2)"
                                                : "not enough values to unpack (expected 2, got 1)",
                                i);
        }
        const std::string_view file_name = file_name_of(line.img_path);
        if (!result_.old_prefix || result_.old_prefix->empty()) {
            result_.old_prefix = std::string(directory_of(line.img_path));
        }
        if (!options_.image_root) {
            Status joined = host.join_root(line.img_path);
            return joined.ok() ? Status::internal("the image root is no path, yet the host joined it") : joined;
        }
        // What the reads found, taken out of reads_ so that its memory goes with this line.
        Result<LineReads> reads = std::move(reads_[i].value());
        reads_[i].reset();
        if (!reads.ok()) return reads.status();
        auto image_path = [&] { return files::path_join(*options_.image_root, line.img_path); };

        Result<std::optional<PixelSize>> size = image_size(reads->image, options_.max_pixels, host, image_path);
        if (!size.ok()) return size.status();
        if (!*size) {
            Status told = host.skipped(image_path(), next_id_);
            if (!told.ok()) return told;
            continue;
        }
        Result<LineImageId> id = image_id_for(file_name, result_.count, host);
        if (!id.ok()) return id.status();
        result_.count += 1;
        Result<bool> is_new = records.take(i, file_name, *id);
        if (!is_new.ok()) return is_new.status();
        if (*is_new) {
            result_.images.push_back(CocoImage{std::string(line.img_path), id->id, (*size)->width, (*size)->height});
        }

        const std::string xml_path = files::path_join(*options_.image_root, line.xml_path);
        Result<VocXmlObjects>& read_xml = reads->xml.value();
        Result<VocXmlObjects> xml =
            read_xml.status().delegated() ? host.interpreter_objects(xml_path) : std::move(read_xml);
        if (!xml.ok()) return xml.status();
        Result<std::vector<BoxRow>> rows = rows_of(*xml, options_.labels, host);
        if (!rows.ok()) return rows.status().at({.path = xml_path});
        append_annotations(*rows, id->id, next_id_, result_.annotations);
    }
    return Status::success();
}

}  // namespace plimso::core::annotation
