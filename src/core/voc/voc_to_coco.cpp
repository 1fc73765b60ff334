/*
 * Provides the list splitting, the parallel per-line reads, float and image-id handling and the
 * COCO JSON writer declared in the header. read_list_files gives each worker distinct list indices
 * from a shared atomic counter, so every LineReads slot is written by one thread, and the results
 * are read only after all threads are joined. write_coco_json builds its text in a ChunkedFile
 * buffer that is written out about every megabyte; the first open, write or close error is kept
 * and returned by finish().
 */
#include "core/voc/voc_to_coco.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <thread>

#include "core/io/float_repr.hpp"
#include "core/io/json_text.hpp"
#include "core/voc/text_io.hpp"

namespace plimso::core::voc {

std::vector<ListLine> split_image_xml_list(std::string_view text) {
    std::vector<ListLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // next is fixed before end is replaced, so a last line without "\n" ends the loop at
        // text.size() and a text ending in "\n" yields no empty final line.
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        ListLine l;
        // fields is blanks plus one: "a.jpg b.xml" gives 2, "a.jpg" or an empty line gives 1, and
        // "a b c" gives 3 with xml_path "b c".
        l.fields = 1;
        std::size_t blank = line.find(' ');
        if (blank != std::string_view::npos) {
            l.img_path = line.substr(0, blank);
            l.xml_path = line.substr(blank + 1);
            l.fields = 2;
            for (char c : l.xml_path) l.fields += c == ' ';
        }
        lines.push_back(l);
        start = next;
    }
    return lines;
}

std::vector<LineReads> read_list_files(const std::vector<std::string>& image_paths,
                                       const std::vector<std::string>& xml_paths,
                                       const std::vector<char>& wanted, unsigned threads) {
    const std::size_t n = image_paths.size();
    std::vector<LineReads> reads(n);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            // Relaxed order is enough because the counter only hands out distinct indices; the
            // joins below make the slot writes visible to the caller.
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            // Unwanted indices keep a default-constructed LineReads.
            if (!wanted[i]) continue;
            reads[i].image = probe_image(image_paths[i]);
            // A file that does not open has its XML skipped by the caller.
            if (reads[i].image.status != ImageProbe::open_failed) reads[i].xml = read_voc_xml(xml_paths[i]);
        }
    };
    // One thread per eight lines at most: 20 lines and 8 threads give 2, and under 8 lines give 0,
    // so only the calling thread works.
    if (threads > n / 8) threads = static_cast<unsigned>(n / 8);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread is one of the workers, so only threads minus one extra threads are
    // started.
    work();
    for (auto& t : pool) t.join();
    return reads;
}

std::optional<double> parse_plain_float(std::string_view text) {
    auto space = [](char c) {
        // The blank set includes the separator controls 0x1c..0x1f as well as the usual white
        // space.
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               (c >= '\x1c' && c <= '\x1f');
    };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    // Empty or all-blank text yields nothing.
    if (b == e) return std::nullopt;
    // Words (inf, nan and the "nan(...)" form that only the C library reads)
    // are left to the interpreter.
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        // Only digits, '.', exponent letters and signs pass, so "inf", "nan" and '_' separators
        // are refused before from_chars runs.
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
            return std::nullopt;
        }
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    // Requiring the whole trimmed text to be consumed refuses "+1", "1e" and "1-2"; out-of-range
    // values such as "1e999" fail with an error code and are refused too.
    if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
    return value;
}

ImageId image_id_of(double value) {
    ImageId id;
    // Truncation is toward zero: -3.7 becomes -3.
    double whole = std::trunc(value);
    // The bounds are -2^63 and 2^63, both exact doubles; 2^63 itself does not fit int64, so it and
    // 1e19 are stored as big.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
        id.value = static_cast<std::int64_t>(whole);
    } else {
        id.big = true;
        id.whole = whole;
    }
    return id;
}

void append_image_id(std::string& out, const ImageId& id) {
    if (!id.big) {
        io::append_int(out, id.value);
        return;
    }
    // A finite double in fixed form without fraction has at most 309 integral digits plus a sign,
    // which fits in 400 bytes.
    char buf[400];
    // Precision 0 in fixed form writes every integral digit, so 1e20 becomes
    // "100000000000000000000".
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, id.whole, std::chars_format::fixed, 0);
    out.append(buf, ptr);
}

namespace {

// Appends to a buffer and hands it to the file whenever it grows past a
// bound, so the document never exists as one text in memory.
class ChunkedFile {
public:
    // The open truncates at once; a failed open keeps its errno in err_ for finish() to return.
    explicit ChunkedFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) err_ = errno;
        // The extra 4096 bytes let one more record be appended past the bound without regrowing in
        // the common case.
        buf_.reserve(kChunk + 4096);
    }
    ~ChunkedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    std::string& buf() { return buf_; }
    void maybe_flush() {
        // Called after each whole record, so the buffer stays near kChunk plus one record.
        if (buf_.size() >= kChunk) flush();
    }
    // Errors are reported only here; the destructor closes without reporting anything.
    int finish() {
        flush();
        if (fd_ >= 0) {
            if (::close(fd_) != 0 && err_ == 0) err_ = errno;
            fd_ = -1;
        }
        return err_;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    void flush() {
        // After the first error nothing more is written, yet the buffer is still cleared so memory
        // stays bounded while the caller keeps appending.
        if (err_ == 0) err_ = write_all(fd_, buf_);
        buf_.clear();
    }
    int fd_ = -1;
    int err_ = 0;
    std::string buf_;
};

}  // namespace

int write_coco_json(const std::string& path, std::int64_t image_nums, const std::vector<CocoImage>& images,
                    const std::vector<CocoAnnotation>& annotations, const std::vector<CocoCategory>& categories) {
    ChunkedFile file(path);
    // A failed open still reports its errno, through finish().
    if (!file.opened()) return file.finish();
    std::string& out = file.buf();
    out += "{\"info\": \"info\", \"licenses\": \"merrowin\", \"image_nums\": ";
    io::append_int(out, image_nums);
    out += ", \"images\": [";
    for (std::size_t i = 0; i < images.size(); ++i) {
        const CocoImage& im = images[i];
        if (i) out += ", ";
        out += "{\"file_name\": ";
        io::append_json_string(out, im.file_name, /*ensure_ascii=*/true);
        out += ", \"id\": ";
        append_image_id(out, im.id);
        out += ", \"width\": ";
        io::append_int(out, im.width);
        out += ", \"height\": ";
        io::append_int(out, im.height);
        out += '}';
        file.maybe_flush();
    }
    out += "], \"annotations\": [";
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const CocoAnnotation& a = annotations[i];
        if (i) out += ", ";
        out += "{\"image_id\": ";
        append_image_id(out, a.image_id);
        out += ", \"bbox\": [";
        for (int k = 0; k < 4; ++k) {
            if (k) out += ", ";
            // Box values are written as JSON numbers, while ids and sizes are written as integers.
            io::append_json_number(out, a.bbox[k]);
        }
        out += "], \"category_id\": ";
        io::append_int(out, a.category_id);
        out += ", \"id\": ";
        io::append_int(out, a.id);
        // area, iscrowd and segmentation get the same constant values in every annotation.
        out += ", \"area\": 1.1, \"iscrowd\": 0, \"segmentation\": null}";
        file.maybe_flush();
    }
    out += "], \"categories\": [";
    for (std::size_t i = 0; i < categories.size(); ++i) {
        if (i) out += ", ";
        out += "{\"id\": ";
        io::append_int(out, categories[i].id);
        out += ", \"name\": ";
        io::append_json_string(out, categories[i].name, /*ensure_ascii=*/true);
        out += '}';
        file.maybe_flush();
    }
    out += "]}";
    // finish writes the last partial chunk and returns the first error from open, write or close.
    return file.finish();
}

}  // namespace plimso::core::voc
