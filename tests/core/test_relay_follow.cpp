#include "core/relay/follow.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using plimso::core::io::Kind;
using plimso::core::relay::NewLines;
using plimso::core::relay::split_finished_lines;

namespace {

// The lines of one look; the look must succeed.
NewLines read_new_lines(const std::string& path, std::uint64_t position) {
    auto result = plimso::core::relay::read_new_lines(path, position);
    EXPECT_TRUE(result.ok()) << result.status().message << " errno " << result.status().err;
    return result.ok() ? std::move(result.value()) : NewLines{};
}

}  // namespace

TEST(RelaySplit, FinishedLinesAndTheUnfinishedTail) {
    struct Case {
        std::string data;
        std::vector<std::string> lines;
        std::size_t used;
    };
    const Case cases[] = {
        {"", {}, 0},
        {"{\"a\": 1}", {}, 0},
        {"a\nb\n", {"a\n", "b\n"}, 4},
        {"a\nb", {"a\n"}, 2},
        {"\n\n", {"\n", "\n"}, 2},
        // Universal newlines: "\r\n" and a lone "\r" end a line too.
        {"a\r\nb\rc\n", {"a\n", "b\n", "c\n"}, 7},
        // A final "\r" may still become "\r\n": left for the next look.
        {"a\nb\r", {"a\n"}, 2},
        {"a\r\r\n", {"a\n", "\n"}, 4},
    };
    for (const Case& c : cases) {
        NewLines out;
        EXPECT_EQ(split_finished_lines(c.data, out), c.used) << c.data;
        EXPECT_EQ(out.lines, c.lines) << c.data;
    }
}

class RelayFile : public ::testing::Test {
protected:
    // Unique per process: other builds may run these tests at the same time.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("relay_follow_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void append(const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }
    void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(RelayFile, ReadsOnlyWhatFollowsTheSavedOffset) {
    append("one\ntw");
    NewLines first = read_new_lines(path.string(), 0);
    EXPECT_EQ(first.lines, std::vector<std::string>{"one\n"});
    EXPECT_EQ(first.position, 4u);

    append("o\nthree\n");
    NewLines second = read_new_lines(path.string(), first.position);
    EXPECT_EQ(second.lines, (std::vector<std::string>{"two\n", "three\n"}));
    EXPECT_EQ(second.position, 14u);

    NewLines idle = read_new_lines(path.string(), second.position);
    EXPECT_TRUE(idle.lines.empty());
    EXPECT_EQ(idle.position, 14u);
    // An offset beyond the end reads nothing and is kept.
    EXPECT_EQ(read_new_lines(path.string(), 100).position, 100u);
}

TEST_F(RelayFile, LongerThanOneReadChunk) {
    const std::string line(200000, 'x');
    append(line + "\n" + line);
    NewLines out = read_new_lines(path.string(), 0);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].size(), line.size() + 1);
    EXPECT_EQ(out.position, line.size() + 1);
}

TEST_F(RelayFile, MissingFileIsItsErrnoWithThePath) {
    auto result = plimso::core::relay::read_new_lines(path.string(), 0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind, Kind::os_error);
    EXPECT_EQ(result.status().err, ENOENT);
    EXPECT_EQ(result.status().path, path.string());
}

TEST_F(RelayFile, DirectoryIsEisdir) {
    std::filesystem::create_directory(path);
    auto result = plimso::core::relay::read_new_lines(path.string(), 0);
    std::filesystem::remove(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind, Kind::os_error);
    EXPECT_EQ(result.status().err, EISDIR);
}

// A FIFO without a writer would block an open for reading for ever: the
// core does not open it and leaves it to the caller's general path.
TEST_F(RelayFile, FifoIsDelegatedWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto result = plimso::core::relay::read_new_lines(path.string(), 0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind, Kind::delegate);
}
