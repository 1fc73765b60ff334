#include "core/decode/jpeg_square.hpp"

#include <unistd.h>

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

// Everything the decoding keeps across libjpeg's calls. It lives in the
// caller's frame, not in the frame that sets the jump point, so that its
// objects keep their values when libjpeg jumps back.
struct Decoding {
    PixelReservation reservation;       // released last, after libjpeg's memory
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    transform::AxisWeights along, across;
    std::vector<std::uint8_t> row;      // one decoded row
    std::vector<std::uint8_t> rows;     // every row, resampled along its length
    std::vector<const std::uint8_t*> row_pointers;
    std::vector<std::uint8_t> out_row;
    std::vector<std::int32_t> sums;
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
};

// The decoding itself. Its own locals are set before they are used and not
// read after a jump.
template <typename SetSource>
Status run(Decoding& d, const SetSource& set_source, int side, std::uint64_t max_pixels, PixelBudget* budget) {
    if (setjmp(d.errors.jump) != 0) return Status::delegate("the JPEG decoder failed or warned");
    jpeg_create_decompress(&d.cinfo);
    set_source(d.cinfo);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return Status::delegate("no image");

    // What the library reads as an "L" or "RGB" image, and nothing else.
    const int components = d.cinfo.num_components;
    const bool grey = components == 1 && d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool colour =
        components == 3 && (d.cinfo.jpeg_color_space == JCS_YCbCr || d.cinfo.jpeg_color_space == JCS_RGB);
    if (!grey && !colour) return Status::delegate("neither grey nor colour");
    if (d.cinfo.data_precision != 8) return Status::delegate("not 8-bit");
    const int width = static_cast<int>(d.cinfo.image_width), height = static_cast<int>(d.cinfo.image_height);
    if (width < 1 || height < 1) return Status::delegate("empty image");
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > max_pixels) return Status::delegate("too many pixels");
    if (budget != nullptr) {
        // What the decoding holds at once: libjpeg keeps the coefficients of
        // the whole image for a stream of several scans (a progressive one),
        // else a band of rows; then the rows resampled along their length.
        const std::uint64_t held = (jpeg_has_multiple_scans(&d.cinfo) ? pixels : std::uint64_t{kBandRows} * width) +
                                   static_cast<std::uint64_t>(height) * side;
        if (!d.reservation.take(*budget, held)) return Status::delegate("more than the whole budget");
    }

    // The library's decoder settings: libjpeg's defaults but for the output colour space.
    d.cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d.cinfo);
    if (static_cast<int>(d.cinfo.output_width) != width || static_cast<int>(d.cinfo.output_height) != height ||
        d.cinfo.output_components != components) {
        return Status::delegate("unexpected output");
    }

    // A pass is made only along an axis whose length changes.
    const bool along = width != side, across = height != side;
    if (along) d.along = transform::bicubic_weights(width, side);
    if (across) d.across = transform::bicubic_weights(height, side);
    const std::size_t row_bytes = static_cast<std::size_t>(side) * components;
    d.row.resize(static_cast<std::size_t>(width) * components);
    d.rows.resize(static_cast<std::size_t>(height) * row_bytes);
    for (int y = 0; y < height; ++y) {
        JSAMPROW target = along ? d.row.data() : &d.rows[static_cast<std::size_t>(y) * row_bytes];
        if (jpeg_read_scanlines(&d.cinfo, &target, 1) != 1) return Status::delegate("short read");
        if (along) transform::resample_row(d.row.data(), components, d.along, &d.rows[static_cast<std::size_t>(y) * row_bytes]);
    }
    jpeg_finish_decompress(&d.cinfo);

    d.square.width = width;
    d.square.height = height;
    d.square.components = components;
    d.square.side = side;
    d.square.rgb.resize(static_cast<std::size_t>(side) * side * 3);
    if (across) {
        d.row_pointers.resize(static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) d.row_pointers[y] = &d.rows[static_cast<std::size_t>(y) * row_bytes];
        d.out_row.resize(row_bytes);
    }
    for (int y = 0; y < side; ++y) {
        const std::uint8_t* source = &d.rows[static_cast<std::size_t>(y) * row_bytes];
        if (across) {
            transform::resample_across(d.row_pointers, row_bytes, d.across, y, d.sums, d.out_row.data());
            source = d.out_row.data();
        }
        std::uint8_t* target = &d.square.rgb[static_cast<std::size_t>(y) * side * 3];
        if (grey) {
            // The library's grey-to-RGB conversion copies the level into all three.
            for (int x = 0; x < side; ++x) target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = source[x];
        } else {
            std::memcpy(target, source, row_bytes);
        }
    }
    return Status::success();
}

template <typename SetSource>
Result<JpegSquare> decode(const SetSource& set_source, int side, std::uint64_t max_pixels,
                              PixelBudget* budget) {
    if (side < 1 || side > kMaxSide) return Status::delegate("square side out of range");
    try {
        Decoding d;
        Status status = run(d, set_source, side, max_pixels, budget);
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

void write_rgbx_rows(const std::uint8_t* rgb, std::int64_t height, std::int64_t width, std::uint8_t* const* rows) {
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* source = rgb + y * width * 3;
        std::uint8_t* target = rows[y];
        for (std::int64_t x = 0; x < width; ++x) {
            target[4 * x] = source[3 * x];
            target[4 * x + 1] = source[3 * x + 1];
            target[4 * x + 2] = source[3 * x + 2];
        }
    }
}

}  // namespace plimso::core::decode
