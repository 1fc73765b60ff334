// The vector kernels of the core with each instruction set they were
// compiled for, against the same kernels on the fallback target (SCALAR or
// EMU128, Highway's plain lanes), in one process. As bench/harness.py does,
// runs alternate (target, fallback, target, ...) and the figure is the
// median of the per-pair ratios fallback time / target time, so 4.0 means
// the target is four times faster than the fallback; a target slower than
// it should be shows as a ratio that drops. Before timing, every target must
// give the fallback's bytes.
//
// Built by meson (bench/meson.build), not installed; bench/run.py runs it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/transform/train_transform.hpp"
#include "core/augment/rotate.hpp"
#include "core/raster/convert.hpp"
#include "core/simd/targets.hpp"

namespace augment = plimso::core::augment;
namespace raster = plimso::core::raster;
namespace transform = plimso::core::transform;

namespace simd = plimso::core::simd;

namespace {

// An image of random bytes with a pointer to each row.
struct Rows {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t*> rows;
    Rows(int width, int height, int pixel_bytes, std::mt19937& rng)
        : bytes(static_cast<std::size_t>(width) * height * pixel_bytes), rows(static_cast<std::size_t>(height)) {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (int y = 0; y < height; ++y) rows[y] = &bytes[static_cast<std::size_t>(y) * width * pixel_bytes];
    }
};

// One kernel's work: `run` writes `out`.
struct Kernel {
    std::string name;
    std::function<void()> run;
    const std::vector<std::uint8_t>* out;
};

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
    constexpr int kRounds = 15;
    std::mt19937 rng(2026);

    // The training resize: crops of a 256 x 256 colour image, from a
    // quarter of its side to all of it, to 224 x 224, every other one mirrored.
    Rows photo(256, 256, 4, rng), crop(224, 224, 4, rng);
    std::vector<transform::Box> boxes;
    for (int i = 0; i < 16; ++i) {
        const int side = 64 + 12 * i;
        boxes.push_back({(256 - side) / 3, (256 - side) / 2, side, side - i % 3});
    }
    // The rotation of 224 x 224 images of one, three and four channels by a
    // few angles, with a constant border; the row copies between the image
    // library's four-byte pixels and three-byte ones.
    Rows grey(224, 224, 1, rng), colour(224, 224, 3, rng), colour4(224, 224, 4, rng), turned(224, 224, 4, rng);
    Rows library(224, 224, 4, rng), dense(224, 224, 3, rng);

    std::vector<Kernel> kernels;
    kernels.push_back({"training resize, 16 crops of a 256 x 256 colour image to 224 x 224", [&] {
                           for (std::size_t i = 0; i < boxes.size(); ++i) {
                               if (!transform::bilinear_box_resize({photo.rows.data(), 256, 256, 4}, boxes[i],
                                                            {crop.rows.data(), 224, 224, 4}, i % 2 == 1)
                                        .ok()) {
                                   std::abort();
                               }
                           }
                       },
                       &crop.bytes});
    for (Rows* image : {&grey, &colour, &colour4}) {
        const int channels = static_cast<int>(image->bytes.size() / (224 * 224));
        kernels.push_back({"rotation of a 224 x 224 image of " + std::to_string(channels) +
                               (channels == 1 ? " channel" : " channels") + ", 5 angles",
                           [image, channels, &turned] {
                               const raster::Raster from{image->bytes.data(), 224, 224, channels, raster::Element::u8};
                               const raster::Raster to{turned.bytes.data(), 224, 224, channels, raster::Element::u8};
                               for (double angle : {-17.5, -6.0, 3.25, 12.0, 20.75}) {
                                   if (!augment::rotate(from, to, angle, augment::Border::constant, {7, 8, 9, 10}).ok()) {
                                       std::abort();
                                   }
                               }
                           },
                           &turned.bytes});
    }
    kernels.push_back({"row copies of 20 images of 224 x 224 four-byte pixels to three bytes",
                       [&] {
                           for (int i = 0; i < 20; ++i) {
                               raster::read_rows(library.rows.data(), 224, 224, 4, 3, dense.bytes.data());
                           }
                       },
                       &dense.bytes});
    kernels.push_back({"row copies of 20 images of 224 x 224 three-byte pixels to four bytes",
                       [&] {
                           for (int i = 0; i < 20; ++i) {
                               raster::write_rgb_rows(colour.bytes.data(), 224, 224, 3, 255, library.rows.data());
                           }
                       },
                       &library.bytes});

    const std::vector<std::int64_t> targets = simd::usable_targets();
    const std::int64_t fallback = targets.back();
    std::printf("targets:");
    for (std::int64_t target : targets) std::printf(" %s", simd::target_name(target));
    std::printf("; each against the fallback, %s\n", simd::target_name(fallback));
    std::fflush(stdout);

    for (const Kernel& kernel : kernels) {
        simd::force_target(fallback);
        kernel.run();
        const std::vector<std::uint8_t> expected = *kernel.out;
        for (std::int64_t target : targets) {
            simd::force_target(target);
            kernel.run();
            if (*kernel.out != expected) {
                std::printf("%s: %s gives other bytes than %s\n", kernel.name.c_str(), simd::target_name(target),
                            simd::target_name(fallback));
                return 1;
            }
        }
        for (std::int64_t target : targets) {
            if (target == fallback) continue;
            std::vector<double> ours, reference, ratios;
            for (int round = 0; round < kRounds; ++round) {
                simd::force_target(target);
                ours.push_back(seconds(kernel.run));
                simd::force_target(fallback);
                reference.push_back(seconds(kernel.run));
                ratios.push_back(reference.back() / ours.back());
            }
            std::printf("%s, %s: ours %.2f ms, reference %.2f ms, ratio %.2fx\n", kernel.name.c_str(),
                        simd::target_name(target), median(ours) * 1e3, median(reference) * 1e3, median(ratios));
            std::fflush(stdout);
        }
    }
    simd::force_target(0);
    return 0;
}
