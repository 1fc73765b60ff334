#include "core/relay/follow.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using plimso::core::Kind;
using plimso::core::relay::Absence;
using plimso::core::relay::Follower;
using plimso::core::relay::kHeadBytes;
using plimso::core::relay::kTailBytes;
using plimso::core::relay::NewLines;
using plimso::core::relay::split_finished_lines;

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
public:  // the table of rewrites below points at the members
    // Unique per process: other builds may run these tests at the same time.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("relay_follow_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Follower follower;

    void append(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::app) << text; }
    // Truncates the file in place (same inode) and writes text.
    void rewrite(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    void remove() { std::filesystem::remove(path); }
    // Removes the file and writes a new one of the same name.
    void recreate(const std::string& text) {
        remove();
        append(text);
    }
    // Writes a new file beside it and renames it over the file.
    void replace(const std::string& text) {
        std::filesystem::path next = path;
        next += ".new";
        std::ofstream(next, std::ios::binary) << text;
        std::filesystem::rename(next, path);
    }
    // The lines of one look; the look must succeed.
    NewLines read() {
        auto result = follower.read(path.string());
        EXPECT_TRUE(result.ok()) << result.status().message() << " errno " << result.status().err();
        return result.ok() ? std::move(result.value()) : NewLines{};
    }
    void TearDown() override { std::filesystem::remove_all(path); }
};

TEST_F(RelayFile, ReadsOnlyWhatFollowsTheLastFinishedLine) {
    append("one\ntw");
    NewLines first = read();
    EXPECT_EQ(first.lines, std::vector<std::string>{"one\n"});
    EXPECT_EQ(follower.position(), 4u);

    append("o\nthree\n");
    NewLines second = read();
    EXPECT_EQ(second.lines, (std::vector<std::string>{"two\n", "three\n"}));
    EXPECT_FALSE(second.restarted);
    EXPECT_EQ(follower.position(), 14u);

    NewLines idle = read();
    EXPECT_TRUE(idle.lines.empty());
    EXPECT_FALSE(idle.restarted);
    EXPECT_EQ(follower.position(), 14u);
}

TEST_F(RelayFile, LongerThanOneReadChunk) {
    const std::string line(200000, 'x');
    append(line + "\n" + line);
    NewLines out = read();
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].size(), line.size() + 1);
    EXPECT_EQ(follower.position(), line.size() + 1);
}

// However the file starts again, the next look hands back every finished line
// of the new file, from its beginning.
TEST_F(RelayFile, FollowsAFileThatStartsAgainFromItsBeginning) {
    const std::string before = "{\"i\": 1}\n{\"i\": 2}\n{\"i\": 3}\n";
    struct Case {
        const char* name;
        void (RelayFile::*make)(const std::string&);
        std::string after;
    };
    const Case cases[] = {
        {"cut back", &RelayFile::rewrite, "{\"i\": 1}\n"},
        // The old offset would fall inside a line of the new file.
        {"longer", &RelayFile::rewrite, "{\"i\": 1, \"x\": 0}\n{\"i\": 2, \"x\": 0}\n{\"i\": 3}\n"},
        // As long as the old one, same inode: only the bytes before the offset differ.
        {"same size", &RelayFile::rewrite, "{\"i\": 7}\n{\"i\": 8}\n{\"i\": 9}\n{\"i\":"},
        // Removed and written again, as a new search in the same place does:
        // the system may give the new file the inode number of the old one.
        {"removed", &RelayFile::recreate, "{\"i\": 1, \"x\": 0}\n{\"i\": 2, \"x\": 0}\n"},
        {"renamed over", &RelayFile::replace, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        follower = Follower();
        rewrite(before);
        ASSERT_EQ(read().lines.size(), 3u);
        (this->*c.make)(c.after);
        NewLines out = read();
        EXPECT_TRUE(out.restarted);
        NewLines whole;
        split_finished_lines(c.after, whole);
        EXPECT_EQ(out.lines, whole.lines);
        EXPECT_EQ(read().lines, std::vector<std::string>{});
    }
}

// The kept bytes span several looks; a change among them (the file's first
// kHeadBytes, or the kTailBytes before the offset) is noticed however far back
// they were read, and a change between them is not looked for.
TEST_F(RelayFile, KeptBytesSpanSeveralLooks) {
    std::string text;
    for (int i = 0; text.size() < kHeadBytes + 2 * kTailBytes; ++i) {
        const std::string line = "{\"i\": " + std::to_string(i) + "}\n";
        append(line);
        text += line;
        ASSERT_EQ(read().lines, std::vector<std::string>{line});
    }
    struct Case {
        std::size_t at;
        bool noticed;
    };
    const Case cases[] = {
        {0, true},
        {kHeadBytes - 1, true},
        {kHeadBytes, false},
        {text.size() - kTailBytes - 1, false},
        {text.size() - kTailBytes, true},
        {text.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::string changed = text;
        changed[c.at] = '#';
        rewrite(changed);
        NewLines out = read();
        EXPECT_EQ(out.restarted, c.noticed);
        if (c.noticed) {
            NewLines whole;
            split_finished_lines(changed, whole);
            EXPECT_EQ(out.lines, whole.lines);
        }
        rewrite(text);  // back to following the first bytes, to their end
        read();
    }
}

// A new run written over the file in place (the same inode) whose records end
// in the same long configuration text: the bytes before the old offset match,
// but its first line (reward, times) does not.
TEST_F(RelayFile, NewRunWithTheSameTailIsNoticedByItsFirstLine) {
    const std::string config(300, 'c');
    auto run = [&](const char* reward, int lines) {
        std::string text;
        for (int i = 1; i <= lines; ++i) {
            text += std::string("{\"val_acc\": ") + reward + ", \"training_iteration\": " + std::to_string(i) +
                    ", \"config\": \"" + config + "\"}\n";
        }
        return text;
    };
    rewrite(run("0.51", 3));
    ASSERT_EQ(read().lines.size(), 3u);
    const std::string next = run("0.73", 5);
    rewrite(next);
    NewLines out = read();
    EXPECT_TRUE(out.restarted);
    EXPECT_EQ(out.lines.size(), 5u);
    EXPECT_EQ(out.lines[0], next.substr(0, next.find('\n') + 1));
}

// A file that keeps its bytes and only grows is the same file, even when it
// is written again whole.
TEST_F(RelayFile, RewrittenWithTheSameBytesAndMoreIsFollowedOn) {
    rewrite("a\nb\n");
    read();
    rewrite("a\nb\nc\n");
    NewLines out = read();
    EXPECT_FALSE(out.restarted);
    EXPECT_EQ(out.lines, std::vector<std::string>{"c\n"});
}

TEST_F(RelayFile, MissingFileIsItsErrnoWithThePath) {
    auto result = follower.read(path.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind(), Kind::os_error);
    EXPECT_EQ(result.status().err(), ENOENT);
    EXPECT_EQ(result.status().path(), path.string());
}

TEST_F(RelayFile, DirectoryIsEisdir) {
    std::filesystem::create_directory(path);
    auto result = follower.read(path.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind(), Kind::os_error);
    EXPECT_EQ(result.status().err(), EISDIR);
}

// A FIFO without a writer would block an open for reading for ever: the
// core does not open it and leaves it to the caller's general path, which
// starts at the beginning once a regular file became a FIFO.
TEST_F(RelayFile, FifoIsDelegatedWithoutBlocking) {
    append("a\n");
    read();
    ASSERT_EQ(follower.position(), 2u);
    remove();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto result = follower.read(path.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().kind(), Kind::delegate);
    EXPECT_EQ(follower.position(), 0u);
    EXPECT_EQ(follower.take("b\nc").lines, std::vector<std::string>{"b\n"});
    EXPECT_EQ(follower.position(), 2u);
}

// Each reason to wait is told once, until it changes or a file was read; a
// name that never held a file is the writer not having started yet.
TEST_F(RelayFile, TellsWhyItWaitsOncePerChange) {
    const std::string name = path.string();
    auto told = [&] {
        auto wait = follower.absent(name);
        return std::make_pair(wait.why, wait.err);
    };
    using Told = std::pair<Absence, int>;
    EXPECT_EQ(told(), Told(Absence::not_yet, 0));
    EXPECT_EQ(told(), Told(Absence::none, 0));

    append("a\nb\n");
    read();
    remove();
    EXPECT_EQ(told(), Told(Absence::missing, 0));
    EXPECT_EQ(told(), Told(Absence::none, 0));
    std::filesystem::create_directory(path);
    EXPECT_EQ(told(), Told(Absence::directory, 0));
    EXPECT_EQ(told(), Told(Absence::none, 0));
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(told(), Told(Absence::not_regular, 0));
    remove();
    std::filesystem::create_symlink(path.filename(), path);  // a link to itself
    EXPECT_EQ(told(), Told(Absence::unreachable, ELOOP));
    EXPECT_EQ(told(), Told(Absence::none, 0));
    EXPECT_EQ(follower.absent(name + std::string(1, '\0')).err, EINVAL);

    // The file that comes back is another one, read from its beginning, and
    // a later loss is told again.
    remove();
    append("a\nb\n");
    EXPECT_EQ(read().lines, (std::vector<std::string>{"a\n", "b\n"}));
    remove();
    EXPECT_EQ(told(), Told(Absence::missing, 0));
}
