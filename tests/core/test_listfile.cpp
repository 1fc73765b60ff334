#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/containers/text_table.hpp"
#include "core/files/file_content.hpp"
#include "core/listfile/csv_writer.hpp"
#include "core/listfile/list_reader.hpp"
#include "core/text/utf8.hpp"

namespace core = plimso::core;

namespace containers = plimso::core::containers;
namespace files = plimso::core::files;
namespace listfile = plimso::core::listfile;
namespace text = plimso::core::text;
namespace fs = std::filesystem;

namespace {

// A fresh directory, removed with what it holds at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "listfile_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Text that differs at every position, so that a misplaced page shows.
std::string pattern_text(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return text;
}

}  // namespace

// The buffer grows with what is read: sizes around the growth steps (whole
// huge pages) come back exactly, from a regular file and from a pipe.
TEST(FileContent, ReadsEverySizeExactly) {
    TempDir dir;
    const std::size_t mib2 = std::size_t(2) << 20;
    for (std::size_t size : {std::size_t(0), std::size_t(1), mib2 - 1, mib2, mib2 + 1, 5 * mib2 + 3}) {
        const std::string text = pattern_text(size);
        write_file(dir.file("list.txt"), text);
        files::FileContent from_file;
        ASSERT_TRUE(from_file.read_file(dir.file("list.txt")).ok());
        EXPECT_TRUE(from_file.view() == text) << size;

        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::thread writer([&] {
            std::string_view rest = text;
            while (!rest.empty()) {
                ssize_t n = ::write(ends[1], rest.data(), std::min<std::size_t>(rest.size(), 100000));
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(ends[1]);
        });
        files::FileContent from_pipe;
        core::Status s = from_pipe.read_all(ends[0]);
        writer.join();
        ::close(ends[0]);
        ASSERT_TRUE(s.ok());
        EXPECT_TRUE(from_pipe.view() == text) << size;
    }
}

// Failures carry errno and path; what is not a regular file is left to the
// interpreter without being opened (a FIFO without a writer would block).
TEST(FileContent, FailuresAndWhatIsLeftToTheInterpreter) {
    TempDir dir;
    files::FileContent missing;
    core::Status s = missing.read_file(dir.file("missing.txt"));
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), ENOENT);
    EXPECT_EQ(s.path(), dir.file("missing.txt"));

    files::FileContent directory;
    s = directory.read_file(dir.file(""));
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), EISDIR);

    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    files::FileContent fifo;
    EXPECT_EQ(fifo.read_file(dir.file("fifo")).kind(), core::Kind::delegate);
    files::FileContent device;
    EXPECT_EQ(device.read_file("/dev/null").kind(), core::Kind::delegate);
}

// A line that cannot be split stops the reader with a delegate status naming
// the line, and hands the line back without its end.
TEST(ListReader, LineThatCannotBeSplit) {
    struct Case {
        std::string text, sep;
        std::size_t line;
        std::string failed;
    };
    const Case cases[] = {
        {"a b\r\nc d\r\nno-separator\r\ne f\r\n", " ", 2, "no-separator"},
        {"a b\rc d\r \t \r", " ", 2, " \t "},
        {"a b\n\n", " ", 1, ""},
        {"a b\n", "", 0, "a b"},
        {"a::b\nc:d", "::", 1, "c:d"},
    };
    for (const Case& c : cases) {
        listfile::ListReader reader(c.text, c.sep, text::check_utf8(c.text));
        listfile::ListRecord record;
        std::size_t read = 0;
        while (reader.next(record)) ++read;
        EXPECT_EQ(read, c.line) << c.text;
        EXPECT_EQ(reader.status().kind(), core::Kind::delegate) << c.text;
        EXPECT_EQ(reader.status().line(), static_cast<std::int64_t>(c.line)) << c.text;
        EXPECT_EQ(reader.failed_line(), c.failed) << c.text;
        EXPECT_FALSE(reader.next(record));
    }
    std::string text = "a b\nc d";
    listfile::ListReader reader(text, " ", text::TextKind::ascii);
    listfile::ListRecord record;
    while (reader.next(record)) {
    }
    EXPECT_TRUE(reader.status().ok());
    EXPECT_EQ(reader.line(), reader.line_count());
}

// The characters that a list split at every blank and line break cannot carry.
TEST(ListFields, FirstUnlistable) {
    const std::size_t none = std::string_view::npos;
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"plain/a.jpg", none}, {"tab\tin", none}, {"caf\xc3\xa9", none}, {"", none},
        {"my img.jpg", 2}, {"q\"", 1}, {"a\nb", 1}, {"a\rb", 1}, {"a\vb", 1}, {"a\fb", 1},
        {"a\x1c", 1}, {"a\x1e", 1}, {"a\x1f", none}, {"x\xc2\x85", 1}, {"x\xc2\xa0", none},
        {"x\xe2\x80\xa8", 1}, {"x\xe2\x80\xa9", 1}, {"x\xe2\x80\xaa", none}, {"x\xe2\x80", none},
    };
    for (const auto& [field, at] : cases) EXPECT_EQ(listfile::first_unlistable(field), at) << field;
}

// Labels that repeat stay shared; texts that hardly repeat stop sharing once
// the first lookups have shown it.
TEST(SharedTexts, SharesWhileTextsRepeat) {
    using Shared = containers::SharedTexts<int>;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 3 * Shared::kProbe; ++i) texts.push_back("label" + std::to_string(i));

    Shared repeating;
    std::size_t hits = 0;
    for (std::size_t i = 0; i < 3 * Shared::kProbe; ++i) {
        const std::string& key = texts[i % 10];
        if (repeating.find(key)) {
            ++hits;
        } else {
            repeating.insert(key, static_cast<int>(i));
        }
    }
    EXPECT_EQ(hits, 3 * Shared::kProbe - 10);

    Shared unique;
    for (std::size_t i = 0; i < Shared::kProbe; ++i) {
        EXPECT_EQ(unique.find(texts[i]), nullptr);
        unique.insert(texts[i], static_cast<int>(i));
    }
    // Sharing has stopped: even a text seen before is not found.
    EXPECT_EQ(unique.find(texts[0]), nullptr);
}

// The written file replaces the earlier one only on commit; without it (or
// after a failure) the earlier file stays and no temporary file is left.
TEST(CsvFileWriter, ReplacesTheTargetOnlyOnCommit) {
    TempDir dir;
    const std::string target = dir.file("sample_train.txt");
    write_file(target, "earlier\n");
    const std::vector<std::string_view> cells = {"a b", "x", "q\"", "", "plain", "new\nline", ""};
    {
        listfile::CsvFileWriter writer(' ');
        ASSERT_TRUE(writer.open(target).ok());
        writer.write_rows(cells, 2);
        EXPECT_EQ(read_back(target), "earlier\n");
    }
    EXPECT_EQ(read_back(target), "earlier\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"sample_train.txt"});

    listfile::CsvFileWriter writer(' ');
    ASSERT_TRUE(writer.open(target).ok());
    writer.write_rows(cells, 2);
    ASSERT_TRUE(writer.restart().ok());  // what was written is dropped
    writer.write_rows(std::span(cells).first(6), 3);
    writer.write_rows(std::span(cells).last(1), 1);  // one empty cell: a row that is not nothing
    writer.write_text("tail\n");
    ASSERT_TRUE(writer.commit().ok());
    EXPECT_EQ(read_back(target), "\"a b\" x \"q\"\"\"\n plain \"new\nline\"\n\"\"\ntail\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"sample_train.txt"});
}

TEST(CsvFileWriter, FailuresCarryErrnoAndPath) {
    TempDir dir;
    listfile::CsvFileWriter nowhere(' ');
    core::Status s = nowhere.open(dir.file("missing/sample_train.txt"));
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), ENOENT);
    EXPECT_EQ(s.path(), dir.file("missing/sample_train.txt"));

    // A device is written in place; a full one fails at the latest on commit.
    if (::access("/dev/full", W_OK) == 0) {
        listfile::CsvFileWriter full(' ');
        ASSERT_TRUE(full.open("/dev/full").ok());
        const std::vector<std::string_view> cells = {"a", "b"};
        full.write_rows(cells, 2);
        s = full.commit();
        EXPECT_EQ(s.kind(), core::Kind::os_error);
        EXPECT_EQ(s.err(), ENOSPC);
        EXPECT_EQ(s.path(), "/dev/full");
    }
}
