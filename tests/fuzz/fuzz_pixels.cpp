// libFuzzer target for the pixel kernels of the augmentations, on small
// images whose size, channels, element type and contents the input picks
// (the first byte chooses the kernel), each buffer allocated to its exact
// size so that AddressSanitizer sees any access outside it:
// - holes: any holes (inside, across the edges, far outside, empty) and fill
//   levels (NaN, infinities, beyond every type's range); the image must equal
//   a copy filled by the definition, unchanged where no hole reaches;
// - rotate: any angle, border mode and border value; refused exactly for an
//   unsupported type or channel count or a non-finite angle; the 8-bit
//   kernel of every compiled instruction set agrees with the others and with
//   OpenCV's warp, and a rotation by 0
//   gives the image back;
// - row copies and the 8-bit cast: every output byte as defined.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "fuzz_input.hpp"
#include "core/augment/holes.hpp"
#include "core/augment/rotate.hpp"
#include "core/raster/convert.hpp"
#include "core/simd/targets.hpp"

namespace augment = plimso::core::augment;
namespace raster = plimso::core::raster;

using raster::Element;

namespace {

void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_pixels", what); }

using fuzz::Input;

constexpr Element kElements[] = {Element::boolean, Element::u8,  Element::i8,  Element::u16,
                                 Element::i16,     Element::u32, Element::i32, Element::u64,
                                 Element::i64,     Element::f32, Element::f64};

// memcmp, which must not be given a null pointer even for no bytes.
bool same_bytes(const void* a, const void* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// A buffer of exactly `size` bytes (a read or write past it is caught).
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
    explicit Buffer(std::size_t n) : bytes(new std::uint8_t[n]), size(n) {}
    std::uint8_t* data() const { return bytes.get(); }
};

// ---------------------------------------------------------------------------
// Holes

// Fill levels that sit on the edges of the conversions.
constexpr long double kLevels[] = {
    0, 1, -1, 0.5L, -0.5L, 127.9L, 128, -129, 255.9L, 256, 32767.5L, -32769, 65536, 2147483648.0L,
    -2147483649.0L, 0x1p63L, -0x1p63L, 0x1p64L, 1e300L, -1e300L, 1e-320L,
    // Just above the largest float and double, where they round down or up.
    0x1.fffffe8p127L, 0x1.ffffffp127L, 0x1.fffffffffffff4p1023L, 0x1.fffffffffffff8p1023L,
    NAN, INFINITY, -INFINITY, -0.0L,
};

// The level as element type T, stated apart from the kernel's own code:
// numpy's assignment of an out-of-range fill value truncates toward zero
// and then wraps an integer (300.7 into uint8 gives 44, -7.9 gives 249) or
// raises (NaN, 1e300); the fill keeps the truncation but saturates, as
// OpenCV's conversions do, and makes NaN 0. Here the level is clamped to
// the type's range first and then converted, which truncates what is left.
// A floating type takes the level rounded at its own precision (ties to
// even) in long double arithmetic, and an infinity where that rounding
// passes its largest value, as numpy gives float32 inf for 1e300.
template <typename T>
T level_as(long double v) {
    using limits = std::numeric_limits<T>;
    if constexpr (std::is_same_v<T, bool>) {
        return static_cast<bool>(v);  // NaN is not zero: true, as numpy's bool(nan)
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v) || v == 0) return static_cast<T>(v);
        const long double unit = std::max(std::ldexp(1.0L, std::ilogb(v) - (limits::digits - 1)),
                                          static_cast<long double>(limits::denorm_min()));
        const long double rounded = std::nearbyint(v / unit) * unit;
        if (std::fabs(rounded) > limits::max()) return std::signbit(v) ? -limits::infinity() : limits::infinity();
        return static_cast<T>(rounded);
    } else {
        if (std::isnan(v)) return 0;
        const auto low = static_cast<long double>(limits::lowest()), high = static_cast<long double>(limits::max());
        return static_cast<T>(std::clamp(v, low, high));
    }
}

template <typename T>
void expect_fill(std::uint8_t* image, std::int64_t height, std::int64_t width, std::int64_t channels,
                 const std::vector<augment::Hole>& holes, T value) {
    for (const augment::Hole& h : holes) {
        for (std::int64_t y = 0; y < height; ++y) {
            for (std::int64_t x = 0; x < width; ++x) {
                if (x < h.x1 || x >= h.x2 || y < h.y1 || y >= h.y2) continue;
                for (std::int64_t c = 0; c < channels; ++c) {
                    std::memcpy(image + ((y * width + x) * channels + c) * sizeof(T), &value, sizeof(T));
                }
            }
        }
    }
}

void expect_level(Element e, std::uint8_t* image, std::int64_t h, std::int64_t w, std::int64_t c,
                  const std::vector<augment::Hole>& holes, long double level) {
    switch (e) {
        case Element::boolean: return expect_fill<std::uint8_t>(image, h, w, c, holes, level_as<bool>(level));
        case Element::u8: return expect_fill(image, h, w, c, holes, level_as<std::uint8_t>(level));
        case Element::i8: return expect_fill(image, h, w, c, holes, level_as<std::int8_t>(level));
        case Element::u16: return expect_fill(image, h, w, c, holes, level_as<std::uint16_t>(level));
        case Element::i16: return expect_fill(image, h, w, c, holes, level_as<std::int16_t>(level));
        case Element::u32: return expect_fill(image, h, w, c, holes, level_as<std::uint32_t>(level));
        case Element::i32: return expect_fill(image, h, w, c, holes, level_as<std::int32_t>(level));
        case Element::u64: return expect_fill(image, h, w, c, holes, level_as<std::uint64_t>(level));
        case Element::i64: return expect_fill(image, h, w, c, holes, level_as<std::int64_t>(level));
        case Element::f32: return expect_fill(image, h, w, c, holes, level_as<float>(level));
        case Element::f64: return expect_fill(image, h, w, c, holes, level_as<double>(level));
        case Element::f16:
        case Element::long_double: return;  // not in kElements
    }
}

// A corner coordinate: small, around the image, or one of the extremes.
std::int64_t coordinate(Input& in) {
    const auto b = static_cast<std::int8_t>(in.byte());
    if (b == -128) return std::numeric_limits<std::int64_t>::min();
    if (b == 127) return std::numeric_limits<std::int64_t>::max();
    return b / 4;
}

void fuzz_holes(Input& in) {
    const Element element = kElements[in.byte() % 11];
    const std::int64_t height = in.byte() % 17, width = in.byte() % 17, channels = 1 + in.byte() % 4;
    std::vector<augment::Hole> holes(in.byte() % 9);
    for (augment::Hole& h : holes) h = {coordinate(in), coordinate(in), coordinate(in), coordinate(in)};
    const std::uint8_t how = in.byte();
    long double level;
    if (how < 128) level = kLevels[how % (sizeof kLevels / sizeof kLevels[0])];
    else if (how < 192) level = in.real();
    else if (how < 224) level = in.raw<std::int64_t>();
    else level = in.raw<std::uint64_t>();

    const auto bytes = static_cast<std::size_t>(height * width * channels) * raster::element_size(element);
    Buffer image(bytes);
    in.fill(image.data(), bytes);
    std::vector<std::uint8_t> expected(image.data(), image.data() + bytes);
    expect_level(element, expected.data(), height, width, channels, holes, level);
    augment::fill_holes(raster::Raster{image.data(), height, width, channels, element}, holes, level);
    // Byte for byte: a level converts to the same bits in both, NaN included.
    require(same_bytes(image.data(), expected.data(), bytes), "holes differ from the definition");
}

// ---------------------------------------------------------------------------
// Rotation

// Whether a floating image rotated by 0 is the image: by value (-0 comes
// back as +0), and only when every pixel and border value is finite as T,
// since a neighbour weighted 0 still makes a NaN of a NaN or an infinity.
template <typename T>
bool unrotated(const std::uint8_t* image, const std::uint8_t* out, std::size_t count,
               const std::array<double, 4>& value) {
    for (double v : value) {
        if (!(std::fabs(v) <= std::numeric_limits<T>::max())) return true;
    }
    std::vector<T> before(count), after(count);
    std::memcpy(before.data(), image, count * sizeof(T));
    std::memcpy(after.data(), out, count * sizeof(T));
    for (T v : before) {
        if (!std::isfinite(v)) return true;
    }
    return before == after;
}

void fuzz_rotate(Input& in) {
    const Element element = kElements[in.byte() % 11];
    const int height = in.byte() % 41, width = in.byte() % 41, channels = in.byte() % 6;
    const auto border = static_cast<augment::Border>(in.byte() % 5);
    const std::uint8_t how = in.byte();
    double angle = 0;
    if (how >= 192) {
        angle = in.real();
    } else if (how >= 32) {
        const int high = in.byte();
        angle = static_cast<std::int16_t>(high << 8 | in.byte()) / 16.0;
    }
    static constexpr double kValues[] = {0, 255, 127.5, 128.5, 300, -20, 65535.5, 2147483647.4, 2147483647.5,
                                         4e9, -4e9, 1e300, NAN, INFINITY};
    std::array<double, 4> value{};
    for (double& v : value) {
        const std::uint8_t b = in.byte();
        v = b < 224 ? kValues[b % (sizeof kValues / sizeof kValues[0])] : in.real();
    }

    const raster::Raster probe{nullptr, height, width, channels, element};
    const auto bytes = static_cast<std::size_t>(probe.row_bytes() * height);
    Buffer image(bytes), out(bytes);
    in.fill(image.data(), bytes);
    std::memset(out.data(), 0xa5, bytes);
    const raster::Raster src{image.data(), height, width, channels, element};
    const raster::Raster dst{out.data(), height, width, channels, element};
    const bool ok = augment::rotate(src, dst, angle, border, value).ok();
    require(ok == (augment::rotatable(src) && std::isfinite(angle)), "rotate refused or took the wrong input");
    if (!ok || height == 0 || width == 0) return;

    if (angle == 0) {
        const std::size_t count = bytes / raster::element_size(element);
        const bool back = element == Element::f32   ? unrotated<float>(image.data(), out.data(), count, value)
                          : element == Element::f64 ? unrotated<double>(image.data(), out.data(), count, value)
                                                    : same_bytes(image.data(), out.data(), bytes);
        require(back, "rotation by 0 moved pixels");
    }
    if (element != Element::u8) return;

    plimso::core::simd::for_each_target([&](std::int64_t) {
        Buffer again(bytes);
        std::memset(again.data(), 0x5a, bytes);
        require(augment::rotate(src, raster::Raster{again.data(), height, width, channels, element}, angle, border, value).ok(),
                "a target's kernel failed");
        require(same_bytes(out.data(), again.data(), bytes), "the targets' 8-bit kernels disagree");
    });

    const cv::Mat from(height, width, CV_8UC(channels), image.data());
    cv::Mat expected;
    const cv::Mat matrix = cv::getRotationMatrix2D(
        cv::Point2f(static_cast<float>((width - 1) / 2.0), static_cast<float>((height - 1) / 2.0)), angle, 1.0);
    cv::warpAffine(from, expected, matrix, from.size(), cv::INTER_LINEAR, static_cast<int>(border),
                   cv::Scalar(value[0], value[1], value[2], value[3]));
    require(expected.isContinuous() && same_bytes(expected.data, out.data(), bytes),
            "the 8-bit rotation differs from OpenCV's warp");
}

// ---------------------------------------------------------------------------
// Row copies and the 8-bit cast

void fuzz_rows(Input& in) {
    const std::int64_t height = in.byte() % 9, width = in.byte() % 41;
    const std::uint8_t pick = in.byte();

    // Library rows, each its own allocation, into a dense array.
    static constexpr int kPairs[][2] = {{1, 1}, {4, 3}, {4, 4}};
    const int row_bytes = kPairs[pick % 3][0], channels = kPairs[pick % 3][1];
    std::vector<Buffer> rows;
    std::vector<std::uint8_t*> pointers;
    for (std::int64_t y = 0; y < height; ++y) {
        rows.emplace_back(static_cast<std::size_t>(width * row_bytes));
        in.fill(rows.back().data(), rows.back().size);
        pointers.push_back(rows.back().data());
    }
    Buffer dense(static_cast<std::size_t>(height * width * channels));
    raster::read_rows(pointers.data(), height, width, row_bytes, channels, dense.data());
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k)
                require(dense.data()[(y * width + x) * channels + k] == rows[y].data()[x * row_bytes + k],
                        "read_rows copied a wrong byte");

    // A dense array of 1, 3 or 4 channels into red-green-blue rows, either fourth byte.
    const int from = pick / 3 % 3 == 0 ? 1 : pick / 3 % 3 == 1 ? 3 : 4;
    const std::uint8_t fourth = pick / 9 % 2 == 0 ? 255 : 0;
    Buffer pixels(static_cast<std::size_t>(height * width * from));
    in.fill(pixels.data(), pixels.size);
    for (Buffer& row : rows) row = Buffer(static_cast<std::size_t>(width * 4));
    for (std::int64_t y = 0; y < height; ++y) pointers[y] = rows[y].data();
    raster::write_rgb_rows(pixels.data(), height, width, from, fourth, pointers.data());
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const std::uint8_t* p = pixels.data() + (y * width + x) * from;
            const std::uint8_t* o = rows[y].data() + 4 * x;
            require(o[0] == p[0] && o[1] == p[from == 1 ? 0 : 1] && o[2] == p[from == 1 ? 0 : 2] && o[3] == fourth,
                    "write_rgb_rows wrote a wrong pixel");
        }
    }
}

template <typename T>
std::uint8_t cast_definition(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v) || v <= 0) return 0;
        return v >= 255 ? 255 : static_cast<std::uint8_t>(std::trunc(v));
    } else {
        if (v <= 0) return 0;
        return v >= 255 ? 255 : static_cast<std::uint8_t>(v);
    }
}

std::uint8_t cast_definition(Element e, const std::uint8_t* p) {
    switch (e) {
        case Element::boolean: return *p != 0;
        case Element::u8: return *p;
        case Element::i8: return cast_definition<std::int8_t>(p);
        case Element::u16: return cast_definition<std::uint16_t>(p);
        case Element::i16: return cast_definition<std::int16_t>(p);
        case Element::u32: return cast_definition<std::uint32_t>(p);
        case Element::i32: return cast_definition<std::int32_t>(p);
        case Element::u64: return cast_definition<std::uint64_t>(p);
        case Element::i64: return cast_definition<std::int64_t>(p);
        case Element::f32: return cast_definition<float>(p);
        case Element::f64: return cast_definition<double>(p);
        case Element::f16:
        case Element::long_double: break;  // not in kElements
    }
    return 0;
}

void fuzz_cast(Input& in) {
    const Element element = kElements[in.byte() % 11];
    const std::int64_t height = in.byte() % 9, width = in.byte() % 33, channels = 1 + in.byte() % 4;
    const std::int64_t count = height * width * channels;
    const std::size_t size = raster::element_size(element);
    Buffer image(static_cast<std::size_t>(count) * size), out(static_cast<std::size_t>(count));
    in.fill(image.data(), image.size);
    raster::to_u8(raster::Raster{image.data(), height, width, channels, element}, out.data());
    for (std::int64_t i = 0; i < count; ++i) {
        require(out.data()[i] == cast_definition(element, image.data() + i * size), "to_u8 cast a value wrongly");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Input in{data, size};
    switch (in.byte() % 4) {
        case 0: fuzz_holes(in); break;
        case 1: fuzz_rotate(in); break;
        case 2: fuzz_rows(in); break;
        default: fuzz_cast(in); break;
    }
    return 0;
}
