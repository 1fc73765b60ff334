#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/augment/convert.hpp"
#include "core/augment/holes.hpp"
#include "core/augment/rotate.hpp"
#include "core/simd/targets.hpp"

namespace augment = plimso::core::augment;

namespace simd = plimso::core::simd;

namespace {

augment::Raster raster(cv::Mat& m, augment::Element element) {
    return augment::Raster{m.data, m.rows, m.cols, m.channels(), element};
}

// Our 8-bit kernels against cv::warpAffine with the rotation matrix about the
// centre, over random sizes (1 to 70 pixels, and 224), channels, border modes,
// border values and angles (whole degrees and fractions, beyond +-90 too).
TEST(PixelsRotate, EightBitKernelsMatchOpenCV) {
    std::mt19937 rng(20240611);
    const augment::Border borders[] = {augment::Border::constant, augment::Border::replicate, augment::Border::reflect,
                                  augment::Border::wrap, augment::Border::reflect_101};
    for (int trial = 0; trial < 1500; ++trial) {
        int height = 1 + static_cast<int>(rng() % 70), width = 1 + static_cast<int>(rng() % 70);
        if (trial % 25 == 0) height = width = 224;
        const int channels = 1 + static_cast<int>(rng() % 4);
        const augment::Border border = borders[rng() % 5];
        double angle = static_cast<int>(rng() % 61) - 30;
        if (trial % 3 == 0) angle = static_cast<double>(rng() % 720000) / 1000.0 - 360.0;
        const std::array<double, 4> value{double(rng() % 300) - 20, double(rng() % 256), 127.5, 300};

        cv::Mat src(height, width, CV_8UC(channels));
        cv::randu(src, 0, 256);
        const cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f((width - 1) / 2.0f, (height - 1) / 2.0f), angle, 1.0);
        cv::Mat expected;
        cv::warpAffine(src, expected, matrix, src.size(), cv::INTER_LINEAR, static_cast<int>(border),
                       cv::Scalar(value[0], value[1], value[2], value[3]));
        simd::for_each_target([&](std::int64_t target) {
            cv::Mat ours(height, width, CV_8UC(channels), cv::Scalar::all(7));
            ASSERT_TRUE(
                augment::rotate(raster(src, augment::Element::u8), raster(ours, augment::Element::u8), angle, border, value).ok());
            ASSERT_EQ(cv::norm(expected, ours, cv::NORM_INF), 0)
                << "size " << height << "x" << width << " channels " << channels << " border "
                << static_cast<int>(border) << " angle " << angle << " target " << simd::target_name(target);
        });
    }
}

TEST(PixelsRotate, OtherTypesGoToOpenCVAndBadInputIsRefused) {
    cv::Mat src(9, 13, CV_32FC3);
    cv::randu(src, -5, 5);
    cv::Mat ours(9, 13, CV_32FC3), expected;
    const std::array<double, 4> value{1.5, -2, 3, 0};
    ASSERT_TRUE(augment::rotate(raster(src, augment::Element::f32), raster(ours, augment::Element::f32), 17, augment::Border::constant,
                           value).ok());
    cv::warpAffine(src, expected, cv::getRotationMatrix2D(cv::Point2f(6, 4), 17, 1.0), src.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(1.5, -2, 3, 0));
    EXPECT_EQ(cv::norm(expected, ours, cv::NORM_INF), 0);

    EXPECT_FALSE(augment::rotate(raster(src, augment::Element::f32), raster(ours, augment::Element::f32), std::nan(""),
                            augment::Border::constant, value).ok());
    cv::Mat ints(4, 4, CV_32SC1, cv::Scalar(1));
    EXPECT_FALSE(augment::rotatable(raster(ints, augment::Element::i32)));
    EXPECT_EQ(augment::rotate(raster(ints, augment::Element::i32), raster(ints, augment::Element::i32), 5, augment::Border::constant,
                         value).kind,
              plimso::core::Kind::invalid);
}

// Border values beyond the int range: OpenCV's conversion to 8 bits passes
// through an int and makes them 0, not 255.
TEST(PixelsRotate, EightBitBorderValuesBeyondTheIntRangeAsOpenCV) {
    cv::Mat src(7, 9, CV_8UC3, cv::Scalar(100, 150, 200));
    const cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f(4, 3), 45, 1.0);
    for (double v : {2147483647.4, 2147483647.5, 4e9, 1e300, -4e9}) {
        const std::array<double, 4> value{v, v, v, v};
        cv::Mat expected;
        cv::warpAffine(src, expected, matrix, src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(v, v, v, v));
        simd::for_each_target([&](std::int64_t target) {
            cv::Mat ours(7, 9, CV_8UC3);
            ASSERT_TRUE(augment::rotate(raster(src, augment::Element::u8), raster(ours, augment::Element::u8), 45,
                                   augment::Border::constant, value).ok());
            EXPECT_EQ(cv::norm(expected, ours, cv::NORM_INF), 0) << "value " << v << " target "
                                                                 << simd::target_name(target);
        });
    }
}

TEST(PixelsHoles, FillsClippedHolesAndConvertsTheLevel) {
    cv::Mat image(4, 5, CV_8UC2, cv::Scalar::all(9));
    const augment::Hole holes[] = {{-2, 3, 2, 9}, {4, 0, 7, 1}, {3, 3, 3, 4}, {9, 9, 12, 12}};
    augment::fill_holes(raster(image, augment::Element::u8), holes, 300.7L);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            const bool in_hole = (y == 3 && x < 2) || (y == 0 && x == 4);
            EXPECT_EQ(image.at<cv::Vec2b>(y, x)[0], in_hole ? 255 : 9) << y << "," << x;
            EXPECT_EQ(image.at<cv::Vec2b>(y, x)[1], in_hole ? 255 : 9) << y << "," << x;
        }
    }
    cv::Mat small(1, 3, CV_16SC1, cv::Scalar(1));
    const augment::Hole all[] = {{0, 0, 3, 1}};
    augment::fill_holes(raster(small, augment::Element::i16), all, -7.9L);
    EXPECT_EQ(small.at<std::int16_t>(0, 2), -7);
    augment::fill_holes(raster(small, augment::Element::i16), all, std::numeric_limits<long double>::quiet_NaN());
    EXPECT_EQ(small.at<std::int16_t>(0, 1), 0);
}

// A level just past the largest float or double rounds to it, as a cast
// does; only from halfway to the next power of two on is it infinite.
TEST(PixelsHoles, FloatLevelsPastTheLargestValueRoundAsACast) {
    constexpr double fmax = std::numeric_limits<float>::max(), dmax = std::numeric_limits<double>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        augment::Element element;
        long double level;
        double expected;
    } cases[] = {
        {augment::Element::f32, 0x1.fffffe8p127L, fmax},          {augment::Element::f32, -0x1.fffffe8p127L, -fmax},
        {augment::Element::f32, 0x1.ffffffp127L, inf},            {augment::Element::f32, -0x1.ffffffp127L, -inf},
        {augment::Element::f64, 0x1.fffffffffffff4p1023L, dmax},  {augment::Element::f64, -0x1.fffffffffffff4p1023L, -dmax},
        {augment::Element::f64, 0x1.fffffffffffff8p1023L, inf},
    };
    const augment::Hole all[] = {{0, 0, 2, 1}};
    for (const auto& c : cases) {
        const bool single = c.element == augment::Element::f32;
        cv::Mat image(1, 2, single ? CV_32FC1 : CV_64FC1, cv::Scalar(0));
        augment::fill_holes(raster(image, c.element), all, c.level);
        EXPECT_EQ(single ? image.at<float>(0, 1) : image.at<double>(0, 1), c.expected)
            << static_cast<double>(c.level) << (single ? " as float" : " as double");
    }
}

// Row copies of every width from 1 to 40 (vector blocks and one-pixel tails)
// against the per-pixel definition, with every compiled target.
TEST(PixelsConvert, RowCopiesOfEveryWidth) {
    simd::for_each_target([](std::int64_t target) {
        std::mt19937 rng(7);
        for (int width = 1; width <= 40; ++width) {
            const int height = 3;
            std::vector<std::vector<std::uint8_t>> library(height, std::vector<std::uint8_t>(4 * width));
            std::vector<std::uint8_t*> rows;
            for (auto& row : library) {
                for (auto& b : row) b = static_cast<std::uint8_t>(rng());
                rows.push_back(row.data());
            }
            for (int channels : {3, 4}) {
                std::vector<std::uint8_t> dense(height * width * channels);
                augment::read_rows(rows.data(), height, width, 4, channels, dense.data());
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        for (int k = 0; k < channels; ++k)
                            ASSERT_EQ(dense[(y * width + x) * channels + k], library[y][4 * x + k])
                                << width << " " << simd::target_name(target);
            }
            for (int channels : {1, 3, 4}) {
                std::vector<std::uint8_t> dense(height * width * channels);
                for (auto& b : dense) b = static_cast<std::uint8_t>(rng());
                std::vector<std::vector<std::uint8_t>> out(height, std::vector<std::uint8_t>(4 * width, 0));
                std::vector<std::uint8_t*> out_rows;
                for (auto& row : out) out_rows.push_back(row.data());
                augment::write_rgb_rows(dense.data(), height, width, channels, out_rows.data());
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const std::uint8_t* p = &dense[(y * width + x) * channels];
                        for (int k = 0; k < 3; ++k) {
                            ASSERT_EQ(out[y][4 * x + k], p[channels == 1 ? 0 : k])
                                << width << " " << simd::target_name(target);
                        }
                        ASSERT_EQ(out[y][4 * x + 3], 255) << width << " " << simd::target_name(target);
                    }
                }
            }
        }
    });
}

TEST(PixelsConvert, RowsAndEightBitCast) {
    // Two rows of three colour pixels as the image library keeps them.
    std::vector<std::uint8_t> row0{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
    std::vector<std::uint8_t> row1{10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
    std::uint8_t* rows[] = {row0.data(), row1.data()};
    std::vector<std::uint8_t> dense(18);
    augment::read_rows(rows, 2, 3, 4, 3, dense.data());
    EXPECT_EQ(dense, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));

    std::vector<std::uint8_t> out0(12, 0), out1(12, 0);
    std::uint8_t* out_rows[] = {out0.data(), out1.data()};
    const std::vector<std::uint8_t> grey{1, 2, 3, 4, 5, 6};
    augment::write_rgb_rows(grey.data(), 2, 3, 1, out_rows);
    EXPECT_EQ(out1, (std::vector<std::uint8_t>{4, 4, 4, 255, 5, 5, 5, 255, 6, 6, 6, 255}));

    const std::vector<float> levels{-3.f, 0.9f, 127.99f, 255.f, 1e9f, std::nanf("")};
    std::vector<std::uint8_t> cast(levels.size());
    augment::to_u8(augment::Raster{const_cast<float*>(levels.data()), 1, 6, 1, augment::Element::f32}, cast.data());
    EXPECT_EQ(cast, (std::vector<std::uint8_t>{0, 0, 127, 255, 255, 0}));
}

}  // namespace
