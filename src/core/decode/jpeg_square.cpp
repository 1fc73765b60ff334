#include "core/decode/jpeg_square.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// jpeglib.h expects FILE and size_t to be declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "core/raster/convert.hpp"
#include "core/transform/resample.hpp"

namespace plimso::core::decode {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the decoding function, which then leaves the
// file to the library.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// A warning means a stream that is not clean, which the library may read
// otherwise: the decoding stops at the first one, before it decodes (and
// allocates for) the rest of a damaged stream, and the file is left to the
// library at once. Trace messages are ignored; nothing is ever printed.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0) std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void print_nothing(j_common_ptr) {}

constexpr std::size_t kChunk = 64 * 1024;

// The rows of the band libjpeg decodes at a time, with room for its
// upsampling context, at the largest sampling factors.
constexpr unsigned kBandRows = 64;

// A source that reads a file descriptor in chunks, so that no more of a
// file is held than one chunk.
struct FdSource {
    jpeg_source_mgr pub;
    int fd;
    JOCTET buffer[kChunk];
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_from_fd(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<FdSource*>(cinfo->src);
    ssize_t n;
    do {
        n = ::read(source->fd, source->buffer, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The file ended (or could not be read) before the image did: the
        // decoder gets an end marker, and the warning hands the file over.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        n = 2;
    }
    source->pub.next_input_byte = source->buffer;
    source->pub.bytes_in_buffer = static_cast<std::size_t>(n);
    return TRUE;
}

void skip_from_fd(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* source = cinfo->src;
    if (count <= 0) return;
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        fill_from_fd(cinfo);
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// The decoded rows that the pass along them takes at a time: enough for
// the widest vectors to resample several rows at once.
constexpr int kDecodedRows = 4;

// Everything the decoding keeps across libjpeg's calls. It lives in the
// caller's frame, not in the frame that sets the jump point, so that its
// objects keep their values when libjpeg jumps back; the steps below hold
// nothing of their own that a jump would have to destroy.
struct Decoding {
    PixelReservation reservation;       // released last, after libjpeg's memory
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    int side = 0;
    bool grey = false;
    bool along = false, across = false;  // the passes that run: along an axis whose length changes
    transform::PassWeights along_weights, across_weights;
    // Rows as decoded (1 byte a pixel for grey, 4 for colour, with room for
    // the pass along them) and resampled along their length, kDecodedRows of each.
    std::vector<std::uint8_t> decoded, resampled;
    std::vector<std::uint8_t*> decoded_rows, resampled_rows;
    std::vector<std::uint8_t> rows;     // every row, resampled along its length (1 or 3 bytes a pixel)
    std::vector<const std::uint8_t*> row_pointers;
    std::vector<std::uint8_t> out_row;
    JpegSquare square;

    Decoding() {
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = on_error;
        errors.pub.emit_message = on_message;
        errors.pub.output_message = print_nothing;
    }
    ~Decoding() { jpeg_destroy_decompress(&cinfo); }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    std::size_t row_bytes() const { return static_cast<std::size_t>(side) * (grey ? 1 : 3); }
};

// The steps of the decoding answer nullptr, or why the file is left to the
// library.

// What the header says, checked: what the library reads as an "L" or "RGB"
// image, and nothing else, within the pixel limit and the budget.
const char* check_header(Decoding& d, std::uint64_t max_pixels, PixelBudget* budget) {
    const int components = d.cinfo.num_components;
    d.grey = components == 1 && d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool colour =
        components == 3 && (d.cinfo.jpeg_color_space == JCS_YCbCr || d.cinfo.jpeg_color_space == JCS_RGB);
    if (!d.grey && !colour) return "neither grey nor colour";
    if (d.cinfo.data_precision != 8) return "not 8-bit";
    const int width = static_cast<int>(d.cinfo.image_width), height = static_cast<int>(d.cinfo.image_height);
    if (width < 1 || height < 1) return "empty image";
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > max_pixels) return "too many pixels";
    if (budget != nullptr) {
        // What the decoding holds at once: libjpeg keeps the coefficients of
        // the whole image for a stream of several scans (a progressive one),
        // else a band of rows; then the rows resampled along their length.
        const std::uint64_t held = (jpeg_has_multiple_scans(&d.cinfo) ? pixels : std::uint64_t{kBandRows} * width) +
                                   static_cast<std::uint64_t>(height) * d.side;
        if (!d.reservation.take(*budget, held)) return "more than the whole budget";
    }
    return nullptr;
}

// The library's decoder settings (libjpeg's defaults but for the output
// colour space), and the decoding started. Colour rows that are resampled
// along their length are decoded to four bytes a pixel, the layout of the
// vector pass; libjpeg converts each pixel to the same red, green and blue.
const char* start(Decoding& d) {
    const int width = static_cast<int>(d.cinfo.image_width), height = static_cast<int>(d.cinfo.image_height);
    d.along = width != d.side;
    d.across = height != d.side;
    d.cinfo.out_color_space = d.grey ? JCS_GRAYSCALE : d.along ? JCS_EXT_RGBX : JCS_RGB;
    const int output_components = d.grey ? 1 : d.along ? 4 : 3;
    jpeg_start_decompress(&d.cinfo);
    if (static_cast<int>(d.cinfo.output_width) != width || static_cast<int>(d.cinfo.output_height) != height ||
        d.cinfo.output_components != output_components) {
        return "unexpected output";
    }
    return nullptr;
}

// The weights of the passes and the rows they work in.
void prepare(Decoding& d) {
    const int width = static_cast<int>(d.cinfo.image_width), height = static_cast<int>(d.cinfo.image_height);
    d.rows.resize(static_cast<std::size_t>(height) * d.row_bytes());
    if (d.across) d.across_weights = transform::across_weights(transform::bicubic_weights(height, d.side));
    if (!d.along) return;
    const transform::AxisWeights along = transform::bicubic_weights(width, d.side);
    const int readable = transform::along_row_pixels(along, width);
    d.along_weights = transform::along_weights(along, readable, false);
    const int pixel_bytes = d.grey ? 1 : 4;
    const std::size_t decoded_bytes = static_cast<std::size_t>(readable) * pixel_bytes;
    const std::size_t resampled_bytes = static_cast<std::size_t>(d.side) * pixel_bytes;
    // The pixel of room after a row, where there is one, stays 0.
    d.decoded.assign(kDecodedRows * decoded_bytes, 0);
    d.resampled.resize(kDecodedRows * resampled_bytes);
    for (std::size_t i = 0; i < kDecodedRows; ++i) {
        d.decoded_rows.push_back(&d.decoded[i * decoded_bytes]);
        d.resampled_rows.push_back(&d.resampled[i * resampled_bytes]);
    }
}

// Decodes `count` rows into `rows`.
const char* read_rows(Decoding& d, JSAMPROW* rows, JDIMENSION count) {
    for (JDIMENSION got = 0; got < count;) {
        const JDIMENSION read = jpeg_read_scanlines(&d.cinfo, rows + got, count - got);
        if (read == 0) return "short read";
        got += read;
    }
    return nullptr;
}

// Every row decoded and, where its length changes, resampled along it into
// d.rows (colour rows packed back to three bytes a pixel), kDecodedRows at a
// time.
const char* decode_rows(Decoding& d) {
    const int height = static_cast<int>(d.cinfo.image_height);
    const std::size_t row_bytes = d.row_bytes();
    for (int y = 0; y < height; y += kDecodedRows) {
        const int count = std::min(kDecodedRows, height - y);
        std::uint8_t* target = &d.rows[static_cast<std::size_t>(y) * row_bytes];
        if (!d.along) {
            JSAMPROW rows[kDecodedRows];
            for (int i = 0; i < count; ++i) rows[i] = target + static_cast<std::size_t>(i) * row_bytes;
            if (const char* failed = read_rows(d, rows, static_cast<JDIMENSION>(count))) return failed;
            continue;
        }
        if (const char* failed = read_rows(d, d.decoded_rows.data(), static_cast<JDIMENSION>(count))) return failed;
        if (d.grey) {
            std::uint8_t* targets[kDecodedRows];
            for (int i = 0; i < count; ++i) targets[i] = target + static_cast<std::size_t>(i) * row_bytes;
            transform::resample_along(d.decoded_rows.data(), targets, count, 1, d.along_weights);
        } else {
            transform::resample_along(d.decoded_rows.data(), d.resampled_rows.data(), count, 4, d.along_weights);
            raster::read_rows(d.resampled_rows.data(), count, d.side, 4, 3, target);
        }
    }
    return nullptr;
}

// The square from d.rows: resampled across them where the height changes,
// grey copied into all three channels, as the library's conversion to RGB
// does.
void write_square(Decoding& d) {
    const int side = d.side;
    const std::size_t row_bytes = d.row_bytes();
    d.square.width = static_cast<int>(d.cinfo.image_width);
    d.square.height = static_cast<int>(d.cinfo.image_height);
    d.square.components = d.grey ? 1 : 3;
    d.square.side = side;
    d.square.rgb.resize(static_cast<std::size_t>(side) * side * 3);
    if (d.across) {
        for (std::size_t y = 0; y < static_cast<std::size_t>(d.square.height); ++y) {
            d.row_pointers.push_back(&d.rows[y * row_bytes]);
        }
        d.out_row.resize(row_bytes);
    }
    for (int y = 0; y < side; ++y) {
        std::uint8_t* target = &d.square.rgb[static_cast<std::size_t>(y) * side * 3];
        const std::uint8_t* source = &d.rows[static_cast<std::size_t>(y) * row_bytes];
        if (d.across) {
            std::uint8_t* resampled = d.grey ? d.out_row.data() : target;
            transform::resample_across(d.row_pointers.data(), row_bytes, d.across_weights, y, resampled);
            source = resampled;
        }
        if (d.grey) {
            for (int x = 0; x < side; ++x) target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = source[x];
        } else if (source != target) {
            std::memcpy(target, source, row_bytes);
        }
    }
}

// The decoding itself, its steps run where libjpeg can jump back to.
template <typename SetSource>
Status run(Decoding& d, const SetSource& set_source, std::uint64_t max_pixels, PixelBudget* budget) {
    if (setjmp(d.errors.jump) != 0) return Status::delegate("the JPEG decoder failed or warned");
    jpeg_create_decompress(&d.cinfo);
    set_source(d.cinfo);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return Status::delegate("no image");
    const char* failed = check_header(d, max_pixels, budget);
    if (failed == nullptr) failed = start(d);
    if (failed == nullptr) {
        prepare(d);
        failed = decode_rows(d);
    }
    if (failed != nullptr) return Status::delegate(failed);
    jpeg_finish_decompress(&d.cinfo);
    write_square(d);
    return Status::success();
}

template <typename SetSource>
Result<JpegSquare> decode(const SetSource& set_source, int side, std::uint64_t max_pixels,
                              PixelBudget* budget) {
    if (side < 1 || side > kMaxSide) return Status::delegate("square side out of range");
    try {
        Decoding d;
        d.side = side;
        Status status = run(d, set_source, max_pixels, budget);
        if (!status.ok()) return status;
        return std::move(d.square);
    } catch (const std::bad_alloc&) {
        return Status::no_memory();
    }
}

}  // namespace

Result<JpegSquare> jpeg_square(int fd, int side, std::uint64_t max_pixels, PixelBudget* budget) {
    // Only a stream that starts as the library's JPEG reader accepts it.
    unsigned char signature[3];
    std::size_t got = 0;
    while (got < sizeof signature) {
        ssize_t n = ::read(fd, signature + got, sizeof signature - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::delegate("not a JPEG");
        got += static_cast<std::size_t>(n);
    }
    if (signature[0] != 0xFF || signature[1] != 0xD8 || signature[2] != 0xFF) return Status::delegate("not a JPEG");

    auto source = std::make_unique<FdSource>();
    source->fd = fd;
    // The signature goes in front of the rest of the stream.
    source->buffer[0] = signature[0];
    source->buffer[1] = signature[1];
    source->buffer[2] = signature[2];
    auto set_source = [&source](jpeg_decompress_struct& cinfo) {
        source->pub.init_source = init_source;
        source->pub.fill_input_buffer = fill_from_fd;
        source->pub.skip_input_data = skip_from_fd;
        source->pub.resync_to_restart = jpeg_resync_to_restart;
        source->pub.term_source = term_source;
        source->pub.next_input_byte = source->buffer;
        source->pub.bytes_in_buffer = 3;
        cinfo.src = &source->pub;
    };
    return decode(set_source, side, max_pixels, budget);
}

Result<JpegSquare> jpeg_square(std::string_view data, int side, std::uint64_t max_pixels) {
    if (data.size() < 3 || static_cast<unsigned char>(data[0]) != 0xFF || static_cast<unsigned char>(data[1]) != 0xD8 ||
        static_cast<unsigned char>(data[2]) != 0xFF) {
        return Status::delegate("not a JPEG");
    }
    auto set_source = [data](jpeg_decompress_struct& cinfo) {
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
                     static_cast<unsigned long>(data.size()));
    };
    return decode(set_source, side, max_pixels, nullptr);
}

}  // namespace plimso::core::decode
