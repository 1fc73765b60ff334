#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/transform/resample.hpp"
#include "plain_resample.hpp"
#include "core/transform/train_transform.hpp"
#include "core/simd/targets.hpp"

namespace core = plimso::core;
namespace transform = plimso::core::transform;

namespace {

// An image of its own pixels with the row pointers the transform takes.
struct Image {
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t*> rows;
    transform::PixelRows view;
    Image(int width, int height, int pixel_bytes) : pixels(static_cast<std::size_t>(width) * height * pixel_bytes),
                                                    rows(static_cast<std::size_t>(height)) {
        for (int y = 0; y < height; ++y) rows[y] = &pixels[static_cast<std::size_t>(y) * width * pixel_bytes];
        view = {rows.data(), width, height, pixel_bytes};
    }
};

// Draws that replay a script; past its end, a draw fails.
class ScriptedDraws final : public transform::TrainDraws {
public:
    explicit ScriptedDraws(std::vector<double> script) : script_(std::move(script)) {}
    core::Result<double> uniform(double from, double to) override {
        auto v = next();
        if (!v.ok()) return v;
        return from + (to - from) * *v;
    }
    core::Result<double> exp_uniform(double, double) override { return next(); }  // the script holds the ratio
    core::Result<std::int64_t> below(std::int64_t) override {
        auto v = next();
        if (!v.ok()) return v.status();
        return static_cast<std::int64_t>(*v);
    }
    core::Result<double> unit() override { return next(); }
    std::size_t used() const { return at_; }

private:
    core::Result<double> next() {
        if (at_ == script_.size()) return core::Status::cancelled();
        return script_[at_++];
    }
    std::vector<double> script_;
    std::size_t at_ = 0;
};

// The resize written plainly with the image library's passes (plain_resample.hpp):
// along the rows, then across them, each where its side changes length, the
// fourth byte of a colour pixel 0 after a pass, then mirrored.
std::vector<std::uint8_t> plain_resize(const Image& in, transform::Box box, int out_width, int out_height, bool mirror) {
    const int pb = in.view.pixel_bytes;
    const std::size_t box_bytes = static_cast<std::size_t>(box.width) * pb;
    std::vector<std::vector<std::uint8_t>> rows;
    for (int y = 0; y < box.height; ++y) {
        const std::uint8_t* from = in.rows[box.top + y] + static_cast<std::size_t>(box.left) * pb;
        rows.emplace_back(from, from + box_bytes);
    }
    const bool along = out_width != box.width, across = out_height != box.height;
    if (along) {
        const transform::AxisWeights weights = transform::bilinear_weights(box.width, out_width);
        for (auto& row : rows) row = plimso::test::plain_row(row.data(), pb, weights);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(out_width) * pb;
    if (across) rows = plimso::test::plain_across(rows, transform::bilinear_weights(box.height, out_height));
    std::vector<std::uint8_t> out;
    for (auto& row : rows) {
        for (std::size_t j = 3; pb == 4 && (along || across) && j < row_bytes; j += 4) row[j] = 0;
        for (int x = 0; x < out_width; ++x) {
            const int from = mirror ? out_width - 1 - x : x;
            out.insert(out.end(), row.begin() + from * pb, row.begin() + (from + 1) * pb);
        }
    }
    return out;
}

}  // namespace

// Each output position's weights add up to one within the rounding of its
// terms, and reach only pixels of the input, shrinking and enlarging alike;
// the triangle's weights are never negative.
TEST(Resample, WeightsCoverTheInput) {
    const struct {
        const char* name;
        transform::AxisWeights (*weights)(int, int);
        bool non_negative;
    } filters[] = {{"bicubic", transform::bicubic_weights, false}, {"bilinear", transform::bilinear_weights, true}};
    for (const auto& filter : filters) {
        for (auto [in, out] : {std::pair{1000, 256}, {256, 256}, {17, 256}, {1, 5}, {5, 1}, {300, 299},
                               {256, 224}, {120, 224}, {224, 224}, {1000, 3}}) {
            const transform::AxisWeights w = filter.weights(in, out);
            ASSERT_EQ(w.first.size(), static_cast<std::size_t>(out));
            for (int i = 0; i < out; ++i) {
                ASSERT_GE(w.first[i], 0);
                ASSERT_LE(w.first[i] + w.count[i], in);
                ASSERT_LE(w.count[i], w.span);
                const std::int32_t* k = &w.weights[static_cast<std::size_t>(i) * w.span];
                if (filter.non_negative) {
                    for (int t = 0; t < w.count[i]; ++t) ASSERT_GE(k[t], 0) << filter.name;
                }
                EXPECT_NEAR(std::accumulate(k, k + w.count[i], std::int64_t{0}), 1 << transform::kWeightBits, w.count[i])
                    << filter.name << " " << in << " -> " << out << " at " << i;
            }
        }
    }
}

// A flat row stays flat at every length.
TEST(Resample, FlatRowStaysFlat) {
    for (int level : {0, 1, 128, 254, 255}) {
        std::vector<std::uint8_t> row(3 * 37, static_cast<std::uint8_t>(level));
        for (int out : {1, 10, 37, 90}) {
            for (auto v : plimso::test::plain_row(row.data(), 3, transform::bicubic_weights(37, out))) ASSERT_EQ(v, level);
        }
    }
}

// Every compiled target (the fallback among them) gives the bytes of the
// plain passes: colour and grey, enlarging and shrinking (beyond the taps the
// vector passes take too, and boxes of one or an odd number of pixels that
// one output pixel takes whole), one axis or both, mirrored or not.
TEST(TrainTransform, EveryTargetGivesThePlainPassesBytes) {
    std::mt19937 rng(5);
    for (int pixel_bytes : {4, 1}) {
        for (int round = 0; round < 300; ++round) {
            const int width = 1 + static_cast<int>(rng() % 70), height = 1 + static_cast<int>(rng() % 70);
            Image in(width, height, pixel_bytes);
            for (auto& b : in.pixels) b = static_cast<std::uint8_t>(rng());
            transform::Box box;
            box.top = static_cast<int>(rng() % height);
            box.left = static_cast<int>(rng() % width);
            box.height = 1 + static_cast<int>(rng() % (height - box.top));
            box.width = 1 + static_cast<int>(rng() % (width - box.left));
            int out_width = round % 5 == 0 ? box.width : 1 + static_cast<int>(rng() % 80);
            const int out_height = round % 7 == 0 ? box.height : 1 + static_cast<int>(rng() % 80);
            if (round % 11 == 0) out_width = 1 + static_cast<int>(rng() % 2);
            const bool mirror = rng() & 1;
            const std::vector<std::uint8_t> expected = plain_resize(in, box, out_width, out_height, mirror);
            plimso::core::simd::for_each_target([&](std::int64_t target) {
                Image out(out_width, out_height, pixel_bytes);
                ASSERT_TRUE(transform::bilinear_box_resize(in.view, box, out.view, mirror).ok());
                ASSERT_EQ(out.pixels, expected) << width << "x" << height << " box " << box.left << "," << box.top
                                                << " " << box.width << "x" << box.height << " -> " << out_width
                                                << "x" << out_height << " mirror " << mirror << " target "
                                                << plimso::core::simd::target_name(target);
            });
        }
    }
    Image wide(300, 2, 4), narrow(2, 2, 4);  // 150 taps a position
    ASSERT_TRUE(transform::bilinear_box_resize(wide.view, {0, 0, 2, 300}, narrow.view, false).ok());
}

// A box outside the image, or sizes that do not match, are refused.
TEST(TrainTransform, RefusesBoxesOutsideTheImage) {
    Image in(10, 10, 4), out(5, 5, 4), grey(5, 5, 1);
    for (transform::Box box : {transform::Box{-1, 0, 5, 5}, transform::Box{0, 6, 5, 5}, transform::Box{0, 0, 0, 5}, transform::Box{6, 0, 5, 5}}) {
        EXPECT_EQ(transform::bilinear_box_resize(in.view, box, out.view, false).kind(), core::Kind::invalid);
    }
    EXPECT_EQ(transform::bilinear_box_resize(in.view, {0, 0, 5, 5}, grey.view, false).kind(), core::Kind::invalid);
}

// The resize step's sizes: the shorter side to the target, the longer one
// scaled and truncated; an exact size as given; out of range, delegated.
TEST(TrainTransform, ResizedSize) {
    auto shorter = [](int side, transform::Size in) { return transform::resized_size({side, {}}, in); };
    EXPECT_EQ(*shorter(224, {375, 500}), (transform::Size{224, 298}));
    EXPECT_EQ(*shorter(224, {500, 375}), (transform::Size{298, 224}));
    EXPECT_EQ(*shorter(256, {300, 300}), (transform::Size{256, 256}));
    EXPECT_EQ(*shorter(3, {7, 10}), (transform::Size{3, 4}));
    EXPECT_EQ(*transform::resized_size({0, {30, 50}}, {7, 10}), (transform::Size{30, 50}));
    EXPECT_EQ(shorter(1, {1, 1 << 15}).status().kind(), core::Kind::delegate);
    EXPECT_EQ(shorter(transform::kMaxTrainSide + 1, {10, 10}).status().kind(), core::Kind::delegate);
    EXPECT_EQ(shorter(10, {0, 10}).status().kind(), core::Kind::delegate);
}

// The crop box: the first try that fits, with its offsets drawn; after ten
// that do not, the central box of the ratio range; then the flip, compared
// in float32. A failed draw ends it with its own status.
TEST(TrainTransform, DrawsTheCropLikeTheStep) {
    transform::CropSettings settings;
    // share of the area 0.5, ratio 1 on a 100 x 100 image: 71 x 71, at (3, 20).
    ScriptedDraws fits({(0.5 - 0.08) / 0.92, 1.0, 3, 20, 0.25});
    auto params = transform::draw_train_params({100, 100}, settings, fits);
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(params->box.height, 71);
    EXPECT_EQ(params->box.width, 71);
    EXPECT_EQ(params->box.top, 3);
    EXPECT_EQ(params->box.left, 20);
    EXPECT_TRUE(params->flip);
    EXPECT_EQ(fits.used(), 5u);

    // Ten boxes wider than the image, then no flip.
    for (auto [size, expected] : {std::pair{transform::Size{10, 100}, transform::Box{0, 43, 10, 13}},
                                  {transform::Size{100, 10}, transform::Box{43, 0, 13, 10}},
                                  {transform::Size{40, 40}, transform::Box{0, 0, 40, 40}}}) {
        std::vector<double> script;
        for (int i = 0; i < 10; ++i) script.insert(script.end(), {1.0, 100.0});
        script.push_back(0.5);
        ScriptedDraws central(script);
        auto drawn = transform::draw_train_params(size, settings, central);
        ASSERT_TRUE(drawn.ok());
        EXPECT_EQ(drawn->box.top, expected.top);
        EXPECT_EQ(drawn->box.left, expected.left);
        EXPECT_EQ(drawn->box.height, expected.height);
        EXPECT_EQ(drawn->box.width, expected.width);
        EXPECT_FALSE(drawn->flip);
    }

    ScriptedDraws short_script({0.5, 1.0, 3});
    EXPECT_EQ(transform::draw_train_params({100, 100}, settings, short_script).status().kind(), core::Kind::cancelled);
    ScriptedDraws outside({0.5, 1.0, 90, 0, 0.0});
    EXPECT_EQ(transform::draw_train_params({100, 100}, settings, outside).status().kind(), core::Kind::invalid);
}

// The planes are (value / 255 - mean) / deviation in float32, from packed
// colour pixels and from any strides alike, with one statistic for all
// channels or one each.
TEST(TrainTransform, NormalizedPlanes) {
    std::mt19937 rng(9);
    const int height = 5, width = 7;
    std::vector<std::uint8_t> packed(height * width * 3);
    for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
    const float mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
    auto expected = [&](std::uint8_t v, int c, bool one) {
        const int i = one ? 0 : c;
        return (static_cast<float>(v) / 255.0f - mean[i]) / deviation[i];
    };
    for (bool one : {false, true}) {
        const std::span<const float> m(mean, one ? 1 : 3), d(deviation, one ? 1 : 3);
        std::vector<float> out(packed.size());
        transform::ByteGrid grid{packed.data(), height, width, 3, {width * 3, 3, 1}};
        transform::normalized_planes(grid, m, d, out.data());
        // The same pixels read as the transposed array, channel by channel.
        std::vector<float> transposed(packed.size());
        transform::ByteGrid columns{packed.data(), width, height, 3, {3, width * 3, 1}};
        transform::normalized_planes(columns, m, d, transposed.data());
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const float want = expected(packed[(y * width + x) * 3 + c], c, one);
                    ASSERT_EQ(out[(c * height + y) * width + x], want);
                    ASSERT_EQ(transposed[(c * width + x) * height + y], want);
                }
            }
        }
    }
}
