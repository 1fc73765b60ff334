// libFuzzer target for the training transform's resampling: the first bytes
// choose an image (grey or colour, up to 48 x 48), a box inside it, an output
// size (up to 64 x 64) and the flip, the rest are its pixels. The bilinear
// box resize must give the same bytes with every compiled instruction set
// (core/simd/targets.hpp), an image of one value must stay that value, and the crop
// box drawn from the remaining bytes must lie inside the image.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/transform/train_transform.hpp"
#include "core/simd/targets.hpp"

using namespace plimso::core;
using namespace plimso::core::transform;

namespace {

// Draws taken from the input's bytes, as the tensor library would make them.
class ByteDraws final : public TrainDraws {
public:
    ByteDraws(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    Result<double> uniform(double from, double to) override { return from + (to - from) * next() / 256.0; }
    Result<double> exp_uniform(double from, double to) override {
        return static_cast<double>(static_cast<float>(std::exp(from + (to - from) * next() / 256.0)));
    }
    Result<std::int64_t> below(std::int64_t count) override { return next() % count; }
    Result<double> unit() override { return next() / 256.0; }

private:
    unsigned next() { return at_ < size_ ? data_[at_++] : 0; }
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Image {
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t*> rows;
    PixelRows view;
    Image(int width, int height, int pixel_bytes, std::uint8_t fill)
        : pixels(static_cast<std::size_t>(width) * height * pixel_bytes, fill), rows(height) {
        for (int y = 0; y < height; ++y) rows[y] = &pixels[static_cast<std::size_t>(y) * width * pixel_bytes];
        view = {rows.data(), width, height, pixel_bytes};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 9) return 0;
    const int pixel_bytes = data[0] & 1 ? 4 : 1;
    const bool mirror = data[0] & 2;
    const bool flat = data[0] & 4;
    const int width = 1 + data[1] % 48, height = 1 + data[2] % 48;
    Box box;
    box.left = data[3] % width;
    box.top = data[4] % height;
    box.width = 1 + data[5] % (width - box.left);
    box.height = 1 + data[6] % (height - box.top);
    const int out_width = 1 + data[7] % 64, out_height = 1 + data[8] % 64;
    data += 9;
    size -= 9;

    Image in(width, height, pixel_bytes, flat && size > 0 ? data[0] : 0);
    if (!flat) {
        for (std::size_t i = 0; i < in.pixels.size() && i < size; ++i) in.pixels[i] = data[i];
    }
    std::vector<std::uint8_t> first;
    plimso::core::simd::for_each_target([&](std::int64_t) {
        Image out(out_width, out_height, pixel_bytes, 0x5a);
        if (!bilinear_box_resize(in.view, box, out.view, mirror).ok()) std::abort();
        if (first.empty()) {
            first = out.pixels;
        } else if (out.pixels != first) {
            std::abort();
        }
    });
    if (flat) {
        for (std::size_t i = 0; i < first.size(); ++i) {
            if ((pixel_bytes == 1 || i % 4 != 3) && first[i] != in.pixels[0]) std::abort();
        }
    }

    ByteDraws draws(data, size);
    CropSettings settings;
    settings.log_ratio[0] = -0.2876821;
    settings.log_ratio[1] = 0.2876821;
    Result<TrainParams> params = draw_train_params(Size{height, width}, settings, draws);
    if (params.ok()) {
        const Box& drawn = params->box;
        if (drawn.top < 0 || drawn.left < 0 || drawn.height < 1 || drawn.width < 1 ||
            drawn.top + drawn.height > height || drawn.left + drawn.width > width) {
            std::abort();
        }
    }
    return 0;
}
