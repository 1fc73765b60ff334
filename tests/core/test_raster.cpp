/*
 * Tests the element type lookup from buffer format codes and the row conversions between the image
 * library's four-byte pixels and dense interleaved buffers. read_rows keeps the first channels
 * bytes of each four-byte pixel. write_rgb_rows spreads dense pixels back into four bytes,
 * repeating a single channel into all three colours and setting the fourth byte to a given value.
 * to_u8 casts float levels to bytes. The row tests run once per compiled SIMD target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/raster/convert.hpp"
#include "core/raster/raster.hpp"
#include "core/simd/targets.hpp"

namespace raster = plimso::core::raster;
namespace simd = plimso::core::simd;

namespace {

// The element type of every struct-module format code that the interpreter's
// buffers and numpy's dtypes use, at its size and at a wrong one.
TEST(RasterElement, FromFormatCodes) {
    using raster::Element;
    // Each case pairs a format code and item size with the expected element, or nullopt where that
    // pair is not accepted.
    const struct {
        char code;
        std::size_t size;
        std::optional<Element> element;
    } cases[] = {
        {'?', 1, Element::boolean}, {'b', 1, Element::i8},   {'B', 1, Element::u8},   {'h', 2, Element::i16},
        {'H', 2, Element::u16},     {'i', 4, Element::i32},  {'I', 4, Element::u32},  {'l', 8, Element::i64},
        {'L', 8, Element::u64},     {'q', 8, Element::i64},  {'Q', 8, Element::u64},  {'n', 8, Element::i64},
        {'N', 8, Element::u64},     {'e', 2, Element::f16},  {'f', 4, Element::f32},  {'d', 8, Element::f64},
        {'g', sizeof(long double), Element::long_double},
        {'?', 2, std::nullopt},     {'i', 3, std::nullopt},  {'f', 8, std::nullopt}, {'d', 4, std::nullopt},
        {'e', 4, std::nullopt},     {'Z', 16, std::nullopt}, {'O', 8, std::nullopt}, {'s', 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both code and size must fit: 'f' at 8 bytes and 'd' at 4 give nullopt, while 'l', 'q'
        // and 'n' at 8 bytes all give i64.
        EXPECT_EQ(raster::element_of(c.code, c.size), c.element) << c.code << " " << c.size;
        if (c.element) {
            // The size of each accepted element is checked to round-trip to the size it was looked
            // up with.
            EXPECT_EQ(raster::element_size(*c.element), c.size) << c.code;
            // Only f16 and long double ('e' and 'g') are reported as unable to hold pixels;
            // boolean and every integer and other float type can.
            EXPECT_EQ(raster::holds_pixels(*c.element), c.code != 'e' && c.code != 'g') << c.code;
        }
    }
}

// Row copies of every width from 1 to 40 (vector blocks and one-pixel tails)
// against the per-pixel definition, with either fourth byte, with every
// compiled target.
TEST(RasterConvert, RowCopiesOfEveryWidth) {
    // The generator is reseeded inside the lambda, so every target sees the same bytes.
    simd::for_each_target([](std::int64_t target) {
        std::mt19937 rng(7);
        for (int width = 1; width <= 40; ++width) {
            const int height = 3;
            // The library rows keep four bytes per pixel, all random, so a copy that leaks the
            // fourth byte into a three-channel output fails.
            std::vector<std::vector<std::uint8_t>> library(height, std::vector<std::uint8_t>(4 * width));
            std::vector<std::uint8_t*> rows;
            for (auto& row : library) {
                for (auto& b : row) b = static_cast<std::uint8_t>(rng());
                rows.push_back(row.data());
            }
            for (int channels : {3, 4}) {
                std::vector<std::uint8_t> dense(height * width * channels);
                // Output byte (y * width + x) * channels + k must equal library byte 4 * x + k of
                // row y.
                raster::read_rows(rows.data(), height, width, 4, channels, dense.data());
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        for (int k = 0; k < channels; ++k)
                            ASSERT_EQ(dense[(y * width + x) * channels + k], library[y][4 * x + k])
                                << width << " " << simd::target_name(target);
            }
            for (int channels : {1, 3, 4}) {
                // Output rows start as 0x5a, so any byte left unwritten, including the fourth,
                // shows against both 0 and 255.
                for (const std::uint8_t fourth : {0, 255}) {
                    std::vector<std::uint8_t> dense(height * width * channels);
                    for (auto& b : dense) b = static_cast<std::uint8_t>(rng());
                    std::vector<std::vector<std::uint8_t>> out(height, std::vector<std::uint8_t>(4 * width, 0x5a));
                    std::vector<std::uint8_t*> out_rows;
                    for (auto& row : out) out_rows.push_back(row.data());
                    raster::write_rgb_rows(dense.data(), height, width, channels, fourth, out_rows.data());
                    for (int y = 0; y < height; ++y) {
                        for (int x = 0; x < width; ++x) {
                            const std::uint8_t* p = &dense[(y * width + x) * channels];
                            for (int k = 0; k < 3; ++k) {
                                // A single channel fills all three colour bytes; with three or
                                // four channels the first three are copied, and a fourth input
                                // channel is replaced by fourth.
                                ASSERT_EQ(out[y][4 * x + k], p[channels == 1 ? 0 : k])
                                    << width << " " << simd::target_name(target);
                            }
                            ASSERT_EQ(out[y][4 * x + 3], fourth) << width << " " << simd::target_name(target);
                        }
                    }
                }
            }
        }
    });
}

TEST(RasterConvert, RowsAndEightBitCast) {
    // Two rows of three colour pixels as the image library keeps them.
    std::vector<std::uint8_t> row0{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
    std::vector<std::uint8_t> row1{10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
    std::uint8_t* rows[] = {row0.data(), row1.data()};
    std::vector<std::uint8_t> dense(18);
    // The trailing 255 of each pixel is dropped, leaving 1 to 18 in order.
    raster::read_rows(rows, 2, 3, 4, 3, dense.data());
    EXPECT_EQ(dense, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));

    std::vector<std::uint8_t> out0(12, 0), out1(12, 0);
    std::uint8_t* out_rows[] = {out0.data(), out1.data()};
    const std::vector<std::uint8_t> grey{1, 2, 3, 4, 5, 6};
    // The grey value 4, first pixel of the second row, becomes 4, 4, 4 followed by the fourth byte
    // 255.
    raster::write_rgb_rows(grey.data(), 2, 3, 1, 255, out_rows);
    EXPECT_EQ(out1, (std::vector<std::uint8_t>{4, 4, 4, 255, 5, 5, 5, 255, 6, 6, 6, 255}));

    // Expected bytes: -3 saturates to 0, 0.9 truncates to 0, 127.99 to 127, 255 stays, 1e9
    // saturates to 255, and NaN gives 0.
    const std::vector<float> levels{-3.f, 0.9f, 127.99f, 255.f, 1e9f, std::nanf("")};
    std::vector<std::uint8_t> cast(levels.size());
    // The const_cast is needed because Raster holds a non-const pointer.
    raster::to_u8(raster::Raster{const_cast<float*>(levels.data()), 1, 6, 1, raster::Element::f32}, cast.data());
    EXPECT_EQ(cast, (std::vector<std::uint8_t>{0, 0, 127, 255, 255, 0}));
}

}  // namespace
