#include "core/decode/header_probe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace core = plimso::core;
namespace decode = plimso::core::decode;

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t crc32(const Bytes& data, std::size_t from, std::size_t size) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = from; i < from + size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(Bytes& out, const char* kind, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t start = out.size();
    out.insert(out.end(), kind, kind + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32(out, start, 4 + data.size()));
}

// A PNG signature and an RGB IHDR of width x height.
Bytes png_head(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    return out;
}

}  // namespace

TEST(HeaderProbe, PlainPngGivesItsSize) {
    Bytes file = png_head(11, 5);
    chunk(file, "gAMA", {0, 1, 2, 3});
    chunk(file, "IDAT", {0});
    core::Result<decode::Size> probed = decode::probe_header(file.data(), file.size());
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed->width, 11u);
    EXPECT_EQ(probed->height, 5u);
}

// A chunk whose length field claims almost 2 GiB, in a file that ends 8 to
// 11 bytes after that field: the bounds check must not wrap around (the
// checksum was computed far past the buffer), and the library decides.
TEST(HeaderProbe, PngChunkClaimingMoreThanTheFile) {
    for (std::size_t extra = 0; extra < 4; ++extra) {
        Bytes file = png_head(3, 2);
        put32(file, 0x7FFFFFF0u);
        file.insert(file.end(), {'c', 'H', 'R', 'M'});
        file.insert(file.end(), extra, 0);
        ASSERT_EQ(file.size(), 41 + extra);
        core::Result<decode::Size> probed = decode::probe_header(file.data(), file.size());
        EXPECT_EQ(probed.status().kind(), core::Kind::delegate) << extra;
    }
}

TEST(HeaderProbe, JpegFrameGivesItsSize) {
    // SOI, a DQT of one 8-bit table, SOF0 of 7 rows and 9 columns with three components, SOS.
    Bytes file = {0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00};
    file.insert(file.end(), 64, 1);
    file.insert(file.end(), {0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x07, 0x00, 0x09, 0x03, 1, 0x11, 0, 2, 0x11, 0, 3,
                             0x11, 0, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00});
    core::Result<decode::Size> probed = decode::probe_header(file.data(), file.size());
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed->width, 9u);
    EXPECT_EQ(probed->height, 7u);
    // Cut anywhere before the start of scan, the header is the library's to judge.
    for (std::size_t size = 0; size + 10 < file.size(); ++size) {
        EXPECT_FALSE(decode::probe_header(file.data(), size).ok()) << size;
    }
}

class HeaderProbeFiles : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("header_probe_" + std::to_string(::getpid()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// Only regular files are opened, so that a FIFO without a writer never
// blocks the caller; what cannot be opened at all is an os_error.
TEST_F(HeaderProbeFiles, OnlyRegularFilesAreOpened) {
    std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(decode::probe_file(fifo).status().kind(), core::Kind::delegate);
    core::Result<decode::Size> missing = decode::probe_file((dir / "none.png").string());
    EXPECT_EQ(missing.status().kind(), core::Kind::os_error);
    EXPECT_EQ(missing.status().err(), ENOENT);
    EXPECT_EQ(decode::probe_file(dir.string()).status().err(), EISDIR);
    EXPECT_EQ(decode::probe_file(std::string("a\0b", 3)).status().kind(), core::Kind::delegate);

    Bytes file = png_head(4, 6);
    chunk(file, "IDAT", {0});
    std::string path = (dir / "a.png").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    core::Result<decode::Size> probed = decode::probe_file(path);
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed->width, 4u);
    EXPECT_EQ(probed->height, 6u);
}
