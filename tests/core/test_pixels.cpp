/*
 * Compares the 8-bit rotation kernels with cv::warpAffine, requiring identical bytes under every
 * compiled SIMD target, and checks that other element types match OpenCV too while a NaN angle and
 * an unrotatable type are refused. Rasters are built over cv::Mat storage, so results are read
 * straight from the Mats. fill_holes is checked for clipping holes to the image and for converting
 * the fill level to the element type: saturating, truncating toward zero, NaN to 0, and float
 * overflow rounding as a cast does.
 */
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/augment/holes.hpp"
#include "core/augment/rotate.hpp"
#include "core/simd/targets.hpp"

namespace augment = plimso::core::augment;
namespace raster = plimso::core::raster;

namespace simd = plimso::core::simd;

namespace {

// Points at the Mat's own pixels, so writes through the Raster land in the Mat; the caller must
// pass the element type that matches the Mat's depth.
raster::Raster raster(cv::Mat& m, raster::Element element) {
    return raster::Raster{m.data, m.rows, m.cols, m.channels(), element};
}

// Our 8-bit kernels against cv::warpAffine with the rotation matrix about the
// centre, over random sizes (1 to 70 pixels, and 224), channels, border modes,
// border values and angles (whole degrees and fractions, beyond +-90 too).
TEST(PixelsRotate, EightBitKernelsMatchOpenCV) {
    // A fixed seed makes a failing trial repeat with the same size, border and angle.
    std::mt19937 rng(20240611);
    const augment::Border borders[] = {augment::Border::constant, augment::Border::replicate, augment::Border::reflect,
                                  augment::Border::wrap, augment::Border::reflect_101};
    for (int trial = 0; trial < 1500; ++trial) {
        int height = 1 + static_cast<int>(rng() % 70), width = 1 + static_cast<int>(rng() % 70);
        // Every 25th trial (0, 25, 50, ...) replaces the random size with 224x224.
        if (trial % 25 == 0) height = width = 224;
        const int channels = 1 + static_cast<int>(rng() % 4);
        // The Border value is passed to OpenCV by static_cast below, so each enumerator must equal
        // the matching cv::BORDER_* code.
        const augment::Border border = borders[rng() % 5];
        // Whole degrees from -30 to 30; every third trial instead draws rng() % 720000 / 1000 -
        // 360, a value from -360 to 359.999 in thousandths.
        double angle = static_cast<int>(rng() % 61) - 30;
        if (trial % 3 == 0) angle = static_cast<double>(rng() % 720000) / 1000.0 - 360.0;
        // The first value ranges from -20 to 279, the third is fractional and the fourth is 300,
        // so the kernels must round and saturate border values as OpenCV does.
        const std::array<double, 4> value{double(rng() % 300) - 20, double(rng() % 256), 127.5, 300};

        cv::Mat src(height, width, CV_8UC(channels));
        cv::randu(src, 0, 256);
        // The centre is ((width - 1) / 2, (height - 1) / 2), e.g. 111.5 for a 224-pixel side.
        const cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f((width - 1) / 2.0f, (height - 1) / 2.0f), angle, 1.0);
        cv::Mat expected;
        cv::warpAffine(src, expected, matrix, src.size(), cv::INTER_LINEAR, static_cast<int>(border),
                       cv::Scalar(value[0], value[1], value[2], value[3]));
        // The output is refilled with 7 for each target, so a pixel the kernel leaves unwritten
        // shows as a difference.
        simd::for_each_target([&](std::int64_t target) {
            cv::Mat ours(height, width, CV_8UC(channels), cv::Scalar::all(7));
            ASSERT_TRUE(
                augment::rotate(raster(src, raster::Element::u8), raster(ours, raster::Element::u8), angle, border, value).ok());
            // NORM_INF of 0 demands that every byte is equal, not merely close.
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
    ASSERT_TRUE(augment::rotate(raster(src, raster::Element::f32), raster(ours, raster::Element::f32), 17, augment::Border::constant,
                           value).ok());
    // The centre (6, 4) is ((13 - 1) / 2, (9 - 1) / 2) for this 9x13 image.
    cv::warpAffine(src, expected, cv::getRotationMatrix2D(cv::Point2f(6, 4), 17, 1.0), src.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(1.5, -2, 3, 0));
    EXPECT_EQ(cv::norm(expected, ours, cv::NORM_INF), 0);

    // A NaN angle yields a failing status rather than an image.
    EXPECT_FALSE(augment::rotate(raster(src, raster::Element::f32), raster(ours, raster::Element::f32), std::nan(""),
                            augment::Border::constant, value).ok());
    cv::Mat ints(4, 4, CV_32SC1, cv::Scalar(1));
    // i32 is not rotatable, and rotate reports it as Kind::invalid.
    EXPECT_FALSE(augment::rotatable(raster(ints, raster::Element::i32)));
    EXPECT_EQ(augment::rotate(raster(ints, raster::Element::i32), raster(ints, raster::Element::i32), 5, augment::Border::constant,
                         value).kind(),
              plimso::core::Kind::invalid);
}

// Border values beyond the int range: OpenCV's conversion to 8 bits passes
// through an int and makes them 0, not 255.
TEST(PixelsRotate, EightBitBorderValuesBeyondTheIntRangeAsOpenCV) {
    cv::Mat src(7, 9, CV_8UC3, cv::Scalar(100, 150, 200));
    const cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f(4, 3), 45, 1.0);
    // The source is uniform, so only the pixels the rotation brings in from outside show the
    // border value.
    for (double v : {2147483647.4, 2147483647.5, 4e9, 1e300, -4e9}) {
        const std::array<double, 4> value{v, v, v, v};
        cv::Mat expected;
        cv::warpAffine(src, expected, matrix, src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(v, v, v, v));
        simd::for_each_target([&](std::int64_t target) {
            cv::Mat ours(7, 9, CV_8UC3);
            ASSERT_TRUE(augment::rotate(raster(src, raster::Element::u8), raster(ours, raster::Element::u8), 45,
                                   augment::Border::constant, value).ok());
            EXPECT_EQ(cv::norm(expected, ours, cv::NORM_INF), 0) << "value " << v << " target "
                                                                 << simd::target_name(target);
        });
    }
}

TEST(PixelsHoles, FillsClippedHolesAndConvertsTheLevel) {
    cv::Mat image(4, 5, CV_8UC2, cv::Scalar::all(9));
    // Holes are {x0, y0, x1, y1} with ends excluded: {-2, 3, 2, 9} clips to x 0..1 of row 3, {4,
    // 0, 7, 1} to pixel (0, 4), {3, 3, 3, 4} has no width, and {9, 9, 12, 12} lies wholly outside.
    const augment::Hole holes[] = {{-2, 3, 2, 9}, {4, 0, 7, 1}, {3, 3, 3, 4}, {9, 9, 12, 12}};
    // A level of 300.7 saturates to 255 in both channels.
    augment::fill_holes(raster(image, raster::Element::u8), holes, 300.7L);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            const bool in_hole = (y == 3 && x < 2) || (y == 0 && x == 4);
            EXPECT_EQ(image.at<cv::Vec2b>(y, x)[0], in_hole ? 255 : 9) << y << "," << x;
            EXPECT_EQ(image.at<cv::Vec2b>(y, x)[1], in_hole ? 255 : 9) << y << "," << x;
        }
    }
    cv::Mat small(1, 3, CV_16SC1, cv::Scalar(1));
    const augment::Hole all[] = {{0, 0, 3, 1}};
    // -7.9 becomes -7: the level is truncated toward zero, not rounded.
    augment::fill_holes(raster(small, raster::Element::i16), all, -7.9L);
    EXPECT_EQ(small.at<std::int16_t>(0, 2), -7);
    // A NaN level writes 0.
    augment::fill_holes(raster(small, raster::Element::i16), all, std::numeric_limits<long double>::quiet_NaN());
    EXPECT_EQ(small.at<std::int16_t>(0, 1), 0);
}

// A level just past the largest float or double rounds to it, as a cast
// does; only from halfway to the next power of two on is it infinite.
TEST(PixelsHoles, FloatLevelsPastTheLargestValueRoundAsACast) {
    constexpr double fmax = std::numeric_limits<float>::max(), dmax = std::numeric_limits<double>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // FLT_MAX is 0x1.fffffep127 and the next step is 2^128, so 0x1.ffffffp127 is the halfway point
    // that turns infinite, while 0x1.fffffe8p127, a quarter step past, still gives FLT_MAX; the
    // double cases follow the same pattern.
    const struct {
        raster::Element element;
        long double level;
        double expected;
    } cases[] = {
        {raster::Element::f32, 0x1.fffffe8p127L, fmax},          {raster::Element::f32, -0x1.fffffe8p127L, -fmax},
        {raster::Element::f32, 0x1.ffffffp127L, inf},            {raster::Element::f32, -0x1.ffffffp127L, -inf},
        {raster::Element::f64, 0x1.fffffffffffff4p1023L, dmax},  {raster::Element::f64, -0x1.fffffffffffff4p1023L, -dmax},
        {raster::Element::f64, 0x1.fffffffffffff8p1023L, inf},
    };
    // The hole covers both pixels of the 1x2 image; the second one is checked.
    const augment::Hole all[] = {{0, 0, 2, 1}};
    for (const auto& c : cases) {
        const bool single = c.element == raster::Element::f32;
        cv::Mat image(1, 2, single ? CV_32FC1 : CV_64FC1, cv::Scalar(0));
        augment::fill_holes(raster(image, c.element), all, c.level);
        EXPECT_EQ(single ? image.at<float>(0, 1) : image.at<double>(0, 1), c.expected)
            << static_cast<double>(c.level) << (single ? " as float" : " as double");
    }
}

}  // namespace
