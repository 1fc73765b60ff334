#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "core/decode/cache_fill.hpp"
#include "core/decode/jpeg_square.hpp"
#include "core/simd/targets.hpp"
#include "core/threads/waiter.hpp"
#include "core/transform/resample.hpp"
#include "plain_resample.hpp"

namespace core = plimso::core;
namespace decode = plimso::core::decode;
namespace threads = plimso::core::threads;
namespace transform = plimso::core::transform;

namespace {

// A JPEG of width x height pixels (components 1 or 3) made by libjpeg itself.
std::string encode(const std::vector<std::uint8_t>& pixels, int width, int height, int components,
                   bool progressive = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<std::uint8_t*>(&pixels[static_cast<std::size_t>(y) * width * components]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    free(buffer);
    return out;
}

// The rows of a JPEG as libjpeg decodes them with the image library's
// settings (RGB for colour, grey for one component).
std::vector<std::vector<std::uint8_t>> decode_plain(const std::string& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<std::vector<std::uint8_t>> rows(cinfo.output_height,
                                                std::vector<std::uint8_t>(cinfo.output_width * cinfo.output_components));
    for (auto& row : rows) {
        JSAMPROW target = row.data();
        jpeg_read_scanlines(&cinfo, &target, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return rows;
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace

// The file and memory readers agree, colour and grey; a grey square has
// equal channels.
TEST(DecodeJpeg, FileAndMemoryAgree) {
    for (int components : {3, 1}) {
        const int width = 61, height = 40;
        const std::string jpeg = encode(noise(static_cast<std::size_t>(width) * height * components, 7), width,
                                        height, components);
        auto from_memory = decode::jpeg_square(jpeg, 32, UINT64_MAX);
        ASSERT_TRUE(from_memory.ok()) << from_memory.status().message();
        EXPECT_EQ(from_memory->width, width);
        EXPECT_EQ(from_memory->height, height);
        EXPECT_EQ(from_memory->components, components);
        ASSERT_EQ(from_memory->rgb.size(), 32u * 32 * 3);

        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(jpeg.data(), 1, jpeg.size(), file), jpeg.size());
        fflush(file);
        lseek(fileno(file), 0, SEEK_SET);
        auto from_file = decode::jpeg_square(fileno(file), 32, UINT64_MAX);
        fclose(file);
        ASSERT_TRUE(from_file.ok()) << from_file.status().message();
        EXPECT_EQ(from_file->rgb, from_memory->rgb);
        if (components == 1) {
            for (std::size_t i = 0; i < from_file->rgb.size(); i += 3) {
                ASSERT_EQ(from_file->rgb[i], from_file->rgb[i + 1]);
                ASSERT_EQ(from_file->rgb[i], from_file->rgb[i + 2]);
            }
        }
    }
}

// Whatever the image library might read otherwise is left to it.
TEST(DecodeJpeg, LeavesTheRestToTheLibrary) {
    const std::string jpeg = encode(noise(20 * 10 * 3, 3), 20, 10, 3);
    const std::string cases[] = {
        "", "\xff\xd8", "GIF89a", jpeg.substr(0, jpeg.size() / 2), jpeg.substr(0, jpeg.size() - 2),
        "\xff\xd8\xff" + std::string(100, '\0'), jpeg.substr(0, 2) + "junk" + jpeg.substr(2),
    };
    for (const std::string& data : cases) {
        auto square = decode::jpeg_square(data, 8, UINT64_MAX);
        EXPECT_FALSE(square.ok());
        EXPECT_EQ(square.status().kind(), core::Kind::delegate) << data.size();
    }
    EXPECT_EQ(decode::jpeg_square(jpeg, 8, 199).status().kind(), core::Kind::delegate);  // 200 pixels
    EXPECT_TRUE(decode::jpeg_square(jpeg, 8, 200).ok());
    EXPECT_EQ(decode::jpeg_square(jpeg, 0, UINT64_MAX).status().kind(), core::Kind::delegate);
    EXPECT_EQ(decode::jpeg_square(jpeg, decode::kMaxSide + 1, UINT64_MAX).status().kind(), core::Kind::delegate);
}

// Sizes that keep an axis's length skip its pass: a 16 x 16 file asked for
// 16 is its own decoded pixels.
TEST(DecodeJpeg, SameSizeIsTheDecodedImage) {
    const std::string jpeg = encode(noise(16 * 16 * 3, 11), 16, 16, 3);
    auto square = decode::jpeg_square(jpeg, 16, UINT64_MAX);
    ASSERT_TRUE(square.ok());
    std::vector<std::uint8_t> decoded;
    for (const auto& row : decode_plain(jpeg)) decoded.insert(decoded.end(), row.begin(), row.end());
    EXPECT_EQ(square->rgb, decoded);
}

// Every compiled target (the fallback among them) gives libjpeg's pixels
// through the plain bicubic passes: colour and grey, shrinking with many
// taps and enlarging, rows that one output pixel takes whole (an odd number
// of pixels among them), one axis or both.
TEST(DecodeJpeg, EveryTargetGivesThePlainPassesBytes) {
    const struct {
        int width, height, side;
    } cases[] = {{61, 40, 32}, {400, 7, 9}, {5, 5, 1}, {3, 9, 1}, {7, 300, 7}, {16, 33, 16}, {1, 1, 20}, {333, 250, 256}};
    for (int components : {3, 1}) {
        for (const auto& c : cases) {
            const std::string jpeg = encode(noise(static_cast<std::size_t>(c.width) * c.height * components, 13),
                                            c.width, c.height, components);
            std::vector<std::vector<std::uint8_t>> rows = decode_plain(jpeg);
            if (c.width != c.side) {
                const transform::AxisWeights weights = transform::bicubic_weights(c.width, c.side);
                for (auto& row : rows) row = plimso::test::plain_row(row.data(), components, weights);
            }
            if (c.height != c.side) rows = plimso::test::plain_across(rows, transform::bicubic_weights(c.height, c.side));
            std::vector<std::uint8_t> expected;
            for (const auto& row : rows) {
                for (std::size_t x = 0; x < row.size(); x += components) {
                    expected.insert(expected.end(), {row[x], row[x + components / 3], row[x + 2 * (components / 3)]});
                }
            }
            plimso::core::simd::for_each_target([&](std::int64_t target) {
                auto square = decode::jpeg_square(jpeg, c.side, UINT64_MAX);
                ASSERT_TRUE(square.ok()) << square.status().message();
                ASSERT_EQ(square->rgb, expected) << components << " components, " << c.width << "x" << c.height
                                                 << " -> " << c.side << ", "
                                                 << plimso::core::simd::target_name(target);
            });
        }
    }
}

// A share larger than the whole budget is refused at once; a share that does
// not fit now waits until enough is given back.
TEST(DecodeBudget, RefusesTooMuchAndWaitsForTheRest) {
    decode::PixelBudget budget(100);
    EXPECT_FALSE(budget.acquire(101));
    decode::PixelReservation first;
    ASSERT_TRUE(first.take(budget, 70));
    std::atomic<bool> second_taken{false};
    std::thread second([&] {
        decode::PixelReservation r;
        ASSERT_TRUE(r.take(budget, 40));
        second_taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_taken);
    first.release();
    second.join();
    EXPECT_TRUE(second_taken);
    EXPECT_TRUE(budget.acquire(100));  // everything was given back
}

// With a budget, a decoding that would hold more than all of it is left to
// the library: a progressive image holds all its pixels (libjpeg keeps the
// coefficients of the whole image), another only a band of rows; and a
// decoding gives its share back however it ends.
TEST(DecodeJpeg, BudgetIsTakenAndGivenBack) {
    const std::vector<std::uint8_t> pixels = noise(100 * 100 * 3, 3);
    const std::string baseline = encode(pixels, 100, 100, 3), progressive = encode(pixels, 100, 100, 3, true);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    auto decode = [&](const std::string& data, decode::PixelBudget& budget) {
        EXPECT_EQ(ftruncate(fileno(file), 0), 0);
        EXPECT_EQ(pwrite(fileno(file), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        lseek(fileno(file), 0, SEEK_SET);
        return decode::jpeg_square(fileno(file), 8, UINT64_MAX, &budget);
    };
    decode::PixelBudget budget(100 * 100);
    EXPECT_TRUE(decode(baseline, budget).ok());
    EXPECT_EQ(decode(progressive, budget).status().kind(), core::Kind::delegate);
    decode::PixelBudget larger(2 * 100 * 100);
    for (const std::string& data : {progressive, progressive.substr(0, progressive.size() / 2), baseline,
                                    baseline.substr(0, baseline.size() / 2)}) {
        static_cast<void>(decode(data, larger));  // whatever the outcome, the share comes back
    }
    EXPECT_TRUE(decode(progressive, larger).ok());
    EXPECT_TRUE(larger.acquire(larger.total()));
    fclose(file);
}

namespace {

// A host that records the calls of the calling thread and answers for a
// library that opens every file but `missing`, which no decoder reads.
class RecordingHost final : public decode::CacheHost {
public:
    explicit RecordingHost(std::vector<std::string> names) : names_(std::move(names)) {}

    core::Result<std::optional<std::uint64_t>> open_on_worker(std::size_t file, const std::string&) override {
        log_on_worker("open " + names_[file]);
        return std::optional<std::uint64_t>(10000);
    }
    bool finish_on_worker(std::size_t file) override {
        log_on_worker("finish " + names_[file]);
        return true;
    }
    void close_on_worker(std::size_t file) override { log_on_worker("close " + names_[file]); }
    core::Result<std::optional<bool>> reads_as(std::size_t file, const decode::JpegSquare&) override {
        log("reads_as " + names_[file]);
        return std::optional<bool>(true);
    }
    core::Result<bool> adopt(std::size_t file, const decode::JpegSquare& square) override {
        log("adopt " + names_[file] + " " + std::to_string(square.side));
        return true;
    }
    core::Result<bool> decode(std::size_t file, decode::Decoder decoder) override {
        log(std::string(decoder == decode::Decoder::image_library ? "first " : "second ") + names_[file]);
        return names_[file] != "missing";
    }
    core::Result<bool> store(std::size_t file, decode::Decoder decoder) override {
        log(std::string(decoder == decode::Decoder::image_library ? "store first " : "store second ") + names_[file]);
        return true;
    }
    core::Status report(std::size_t file, decode::Decoder decoder) override {
        log(std::string(decoder == decode::Decoder::image_library ? "report first " : "report second ") + names_[file]);
        return core::Status::success();
    }

    std::vector<std::string> calls, worker_calls;

private:
    void log(std::string call) { calls.push_back(std::move(call)); }
    void log_on_worker(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_calls.push_back(std::move(call));
    }
    std::vector<std::string> names_;
    std::mutex mutex_;
};

}  // namespace

// The records are stored and reported in list order, each file decoded once
// by the workers or by the calling thread for each record; files larger than
// the workers' budget are decoded on the calling thread, in order.
TEST(DecodeCacheFill, DecidesWhereEachFileIsDecoded) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "decode_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    auto write = [&](const std::string& name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    };
    const std::string small = write("small.jpg", encode(noise(20 * 10 * 3, 3), 20, 10, 3));
    const std::string large = write("large.jpg", encode(noise(100 * 100 * 3, 4), 100, 100, 3, true));
    const std::string other = write("other.png", std::string(40 * 1024, 'x'));  // large enough for a worker
    const std::string tiny = write("tiny.png", "x");

    // The timing of the workers differs from round to round; the calls do not.
    for (int round = 0; round < 3; ++round) {
        RecordingHost host({"small", "large", "other", "tiny", "missing", "nameless"});
        decode::CacheFillOptions options;
        options.side = 8;
        options.max_pixels = UINT64_MAX;
        options.worker_pixels = 5000;  // the progressive JPEG and the other file's 10,000 pixels do not fit
        decode::CacheFill fill({small, large, other, tiny, (dir / "missing").string(), std::nullopt},
                           {0, 1, 2, 3, 4, 5, 0, 4}, options);
        threads::PlainWaiter waiter;
        ASSERT_TRUE(fill.run(host, waiter).ok());
        const std::vector<std::string> expected = {
            "reads_as small", "adopt small 8", "store first small",
            "first large", "store first large",
            "first other", "store first other",
            "first tiny", "store first tiny",
            "first missing", "report first missing", "second missing", "report second missing",
            "first nameless", "store first nameless",
            "store first small",
            "first missing", "report first missing", "second missing", "report second missing",
        };
        EXPECT_EQ(host.calls, expected) << "round " << round;
        std::sort(host.worker_calls.begin(), host.worker_calls.end());
        EXPECT_EQ(host.worker_calls, (std::vector<std::string>{"close other", "open other"}));
    }
    fs::remove_all(dir);
}
