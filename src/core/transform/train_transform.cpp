#include "core/transform/train_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/transform/resample.hpp"

namespace plimso::core::transform {

namespace {

bool fits(int side) { return side >= 1 && side <= kMaxTrainSide; }

// Python's round() of a float: to the nearest whole number, halves to even
// (the default rounding mode, which the interpreter never changes).
double round_half_even(double value) { return std::nearbyint(value); }

// Reverses the order of the pixels of a row in place.
void reverse_pixels(std::uint8_t* row, int width, int pixel_bytes) {
    if (pixel_bytes == 1) {
        std::reverse(row, row + width);
        return;
    }
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
        std::uint32_t left, right;
        std::memcpy(&left, row + static_cast<std::size_t>(a) * 4, 4);
        std::memcpy(&right, row + static_cast<std::size_t>(b) * 4, 4);
        std::memcpy(row + static_cast<std::size_t>(a) * 4, &right, 4);
        std::memcpy(row + static_cast<std::size_t>(b) * 4, &left, 4);
    }
}

// Whether `box` lies inside `in` and both images have the same pixel size,
// of 1 or 4 bytes, and `out` is not empty.
bool resize_fits(const PixelRows& in, Box box, const PixelRows& out) {
    const int pb = in.pixel_bytes;
    return (pb == 1 || pb == 4) && out.pixel_bytes == pb && box.top >= 0 && box.left >= 0 && box.height >= 1 &&
           box.width >= 1 && box.top <= in.height - box.height && box.left <= in.width - box.width &&
           out.width >= 1 && out.height >= 1;
}

// The rows of `box` in `in`, each from the box's first pixel and holding
// `readable` pixels (along_row_pixels): where that is one more than the
// box's width, copies of the rows with a pixel of zeros added, kept in
// `padded`.
std::vector<const std::uint8_t*> box_rows(const PixelRows& in, Box box, int readable,
                                          std::vector<std::uint8_t>& padded) {
    const int pb = in.pixel_bytes;
    const std::size_t offset = static_cast<std::size_t>(box.left) * pb;
    std::vector<const std::uint8_t*> sources(static_cast<std::size_t>(box.height));
    for (int y = 0; y < box.height; ++y) sources[static_cast<std::size_t>(y)] = in.rows[box.top + y] + offset;
    if (readable > box.width) {
        const std::size_t row_bytes = static_cast<std::size_t>(readable) * pb;
        padded.assign(static_cast<std::size_t>(box.height) * row_bytes, 0);
        for (std::size_t y = 0; y < sources.size(); ++y) {
            std::memcpy(&padded[y * row_bytes], sources[y], row_bytes - pb);
            sources[y] = &padded[y * row_bytes];
        }
    }
    return sources;
}

// The rows copied to `out` unchanged in size, as the library copies them
// (whole, their fourth bytes with them), mirrored when `mirror`.
void copy_rows(const std::vector<const std::uint8_t*>& sources, const PixelRows& out, bool mirror) {
    const std::size_t out_bytes = static_cast<std::size_t>(out.width) * out.pixel_bytes;
    for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.rows[y], sources[static_cast<std::size_t>(y)], out_bytes);
        if (mirror) reverse_pixels(out.rows[y], out.width, out.pixel_bytes);
    }
}

// Rows first .. last - 1 of `sources` resampled along their length to the
// width of `out` into `scratch`, and pointed at there.
void along_into_scratch(std::vector<const std::uint8_t*>& sources, int first, int last, const PixelRows& out,
                        const PassWeights& parts, std::vector<std::uint8_t>& scratch) {
    const std::size_t out_bytes = static_cast<std::size_t>(out.width) * out.pixel_bytes;
    const std::size_t rows = static_cast<std::size_t>(last - first);
    scratch.resize(rows * out_bytes);
    std::vector<std::uint8_t*> targets(rows);
    for (std::size_t y = 0; y < rows; ++y) targets[y] = scratch.data() + y * out_bytes;
    resample_along(&sources[static_cast<std::size_t>(first)], targets.data(), last - first, out.pixel_bytes, parts);
    std::copy(targets.begin(), targets.end(), sources.begin() + first);
}

// The pass across the rows `sources` into `out`. Where no pass along the
// rows ran (`finish`), each row is then what that pass would have left: the
// fourth byte of a colour pixel 0, and mirrored when `mirror`.
void across_into(const std::vector<const std::uint8_t*>& sources, const PassWeights& parts, const PixelRows& out,
                 bool finish, bool mirror) {
    const int pb = out.pixel_bytes;
    const std::size_t out_bytes = static_cast<std::size_t>(out.width) * pb;
    for (int y = 0; y < out.height; ++y) {
        resample_across(sources.data(), out_bytes, parts, y, out.rows[y]);
        if (!finish) continue;
        if (pb == 4) {
            for (std::size_t j = 3; j < out_bytes; j += 4) out.rows[y][j] = 0;
        }
        if (mirror) reverse_pixels(out.rows[y], out.width, pb);
    }
}

// Channel c's 256 values, converted as the tensor steps convert them.
void conversion_table(std::span<const float> mean, std::span<const float> deviation, std::int64_t c, float* table) {
    const float m = mean[mean.size() == 1 ? 0 : static_cast<std::size_t>(c)];
    const float d = deviation[deviation.size() == 1 ? 0 : static_cast<std::size_t>(c)];
    for (int v = 0; v < 256; ++v) table[v] = (static_cast<float>(v) / 255.0f - m) / d;
}


}  // namespace

Result<Size> resized_size(const ResizeTarget& target, Size in) {
    if (!fits(in.height) || !fits(in.width)) return Status::delegate("image side out of range");
    Size out = target.exact;
    if (target.shorter > 0) {
        if (!fits(target.shorter)) return Status::delegate("resize side out of range");
        // The longer side is shorter * longer / shorter as a float, truncated;
        // the product and both sides are exact in a double.
        const bool wide = in.width > in.height;
        const std::int64_t shorter_in = wide ? in.height : in.width;
        const std::int64_t longer_in = wide ? in.width : in.height;
        const double longer = static_cast<double>(target.shorter * longer_in) / static_cast<double>(shorter_in);
        if (!(longer < kMaxTrainSide + 1.0)) return Status::delegate("resize side out of range");
        const int longer_out = static_cast<int>(longer);
        out = wide ? Size{target.shorter, longer_out} : Size{longer_out, target.shorter};
    }
    if (!fits(out.height) || !fits(out.width)) return Status::delegate("resize side out of range");
    return out;
}

Result<TrainParams> draw_train_params(Size in, const CropSettings& settings, TrainDraws& draws) {
    TrainParams params;
    Box& box = params.box;
    bool found = false;
    const double area = static_cast<double>(static_cast<std::int64_t>(in.height) * in.width);
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
        Result<double> share = draws.uniform(settings.scale[0], settings.scale[1]);
        if (!share.ok()) return share.status();
        const double target_area = area * *share;
        Result<double> aspect = draws.exp_uniform(settings.log_ratio[0], settings.log_ratio[1]);
        if (!aspect.ok()) return aspect.status();
        const double w = round_half_even(std::sqrt(target_area * *aspect));
        const double h = round_half_even(std::sqrt(target_area / *aspect));
        if (0 < w && w <= in.width && 0 < h && h <= in.height) {
            box.height = static_cast<int>(h);
            box.width = static_cast<int>(w);
            Result<std::int64_t> top = draws.below(in.height - box.height + 1);
            if (!top.ok()) return top.status();
            Result<std::int64_t> left = draws.below(in.width - box.width + 1);
            if (!left.ok()) return left.status();
            if (*top < 0 || *top > in.height - box.height || *left < 0 || *left > in.width - box.width) {
                return Status::invalid("a crop offset was drawn outside its range");
            }
            box.top = static_cast<int>(*top);
            box.left = static_cast<int>(*left);
            found = true;
        }
    }
    if (!found) {
        // The central box of the image, narrowed to the ratio range.
        const double in_ratio = static_cast<double>(in.width) / static_cast<double>(in.height);
        const double low = std::min(settings.ratio[0], settings.ratio[1]);
        const double high = std::max(settings.ratio[0], settings.ratio[1]);
        double w = in.width, h = in.height;
        if (in_ratio < low) {
            h = round_half_even(w / low);
        } else if (in_ratio > high) {
            w = round_half_even(h * high);
        }
        if (!(0 < w && w <= in.width && 0 < h && h <= in.height)) {
            return Status::invalid("the central crop of the ratio range is empty");
        }
        box.height = static_cast<int>(h);
        box.width = static_cast<int>(w);
        box.top = (in.height - box.height) / 2;
        box.left = (in.width - box.width) / 2;
    }
    Result<double> flip = draws.unit();
    if (!flip.ok()) return flip.status();
    params.flip = static_cast<float>(*flip) < static_cast<float>(settings.flip_probability);
    return params;
}

Status bilinear_box_resize(const PixelRows& in, Box box, const PixelRows& out, bool mirror) {
    if (!resize_fits(in, box, out)) return Status::invalid("resize arguments out of range");
    return capture([&]() -> Status {
        const int pb = in.pixel_bytes;
        const bool along = out.width != box.width, across = out.height != box.height;
        const AxisWeights weights = along ? bilinear_weights(box.width, out.width) : AxisWeights();
        const int readable = along ? along_row_pixels(weights, box.width) : box.width;
        std::vector<std::uint8_t> padded, scratch;
        std::vector<const std::uint8_t*> sources = box_rows(in, box, readable, padded);
        const PassWeights parts = along ? along_weights(weights, readable, mirror) : PassWeights();
        if (!across) {
            if (along) {
                resample_along(sources.data(), out.rows, out.height, pb, parts);
            } else {
                copy_rows(sources, out, mirror);
            }
            return Status::success();
        }
        const AxisWeights row_weights = bilinear_weights(box.height, out.height);
        if (along) {
            // Only the rows the pass across reads are resampled, and
            // mirrored there, which the pass across keeps.
            const int first = row_weights.first.front();
            const int last = row_weights.first.back() + row_weights.count.back();
            along_into_scratch(sources, first, last, out, parts, scratch);
        }
        across_into(sources, across_weights(row_weights), out, !along, mirror);
        return Status::success();
    });
}

Status train_geometry(const PixelRows& in, Size resized, const TrainParams* params, const PixelRows& out) {
    const Box whole{0, 0, in.height, in.width};
    if (params == nullptr) return bilinear_box_resize(in, whole, out, false);
    if (resized == Size{in.height, in.width}) return bilinear_box_resize(in, params->box, out, params->flip);
    if (!fits(resized.height) || !fits(resized.width)) return Status::invalid("resize arguments out of range");
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t*> rows;
    Status made = capture([&] {
        const std::size_t row_bytes = static_cast<std::size_t>(resized.width) * in.pixel_bytes;
        pixels.resize(row_bytes * resized.height);
        rows.resize(static_cast<std::size_t>(resized.height));
        for (int y = 0; y < resized.height; ++y) rows[static_cast<std::size_t>(y)] = pixels.data() + y * row_bytes;
        return Status::success();
    });
    if (!made.ok()) return made;
    const PixelRows middle{rows.data(), resized.width, resized.height, in.pixel_bytes};
    Status status = bilinear_box_resize(in, whole, middle, false);
    if (!status.ok()) return status;
    return bilinear_box_resize(middle, params->box, out, params->flip);
}

void normalized_planes(const ByteGrid& in, std::span<const float> mean, std::span<const float> deviation, float* out) {
    const std::int64_t plane = in.height * in.width;
    if (in.channels == 3 && in.strides[2] == 1 && in.strides[1] == 3 && in.strides[0] == 3 * in.width) {
        // Packed colour pixels, as the engines return them: one read of each.
        float t0[256], t1[256], t2[256];
        conversion_table(mean, deviation, 0, t0);
        conversion_table(mean, deviation, 1, t1);
        conversion_table(mean, deviation, 2, t2);
        float* o0 = out;
        float* o1 = out + plane;
        float* o2 = out + 2 * plane;
        const std::uint8_t* p = in.data;
        std::int64_t i = 0;
        // Four pixels at a time, read before anything is stored: the stores
        // may alias the pixels as far as the compiler knows, and four values
        // of a plane in one block let it use one vector store for them.
        for (; i + 4 <= plane; i += 4, p += 12) {
            std::uint8_t v[12];
            std::memcpy(v, p, sizeof v);
            const float r[4] = {t0[v[0]], t0[v[3]], t0[v[6]], t0[v[9]]};
            const float g[4] = {t1[v[1]], t1[v[4]], t1[v[7]], t1[v[10]]};
            const float b[4] = {t2[v[2]], t2[v[5]], t2[v[8]], t2[v[11]]};
            std::memcpy(o0 + i, r, sizeof r);
            std::memcpy(o1 + i, g, sizeof g);
            std::memcpy(o2 + i, b, sizeof b);
        }
        for (; i < plane; ++i, p += 3) {
            o0[i] = t0[p[0]];
            o1[i] = t1[p[1]];
            o2[i] = t2[p[2]];
        }
        return;
    }
    for (std::int64_t c = 0; c < in.channels; ++c) {
        float table[256];
        conversion_table(mean, deviation, c, table);
        float* target = out + c * plane;
        const std::uint8_t* base = in.data + c * in.strides[2];
        for (std::int64_t y = 0; y < in.height; ++y) {
            const std::uint8_t* row = base + y * in.strides[0];
            for (std::int64_t x = 0; x < in.width; ++x) *target++ = table[row[x * in.strides[1]]];
        }
    }
}

}  // namespace plimso::core::transform
