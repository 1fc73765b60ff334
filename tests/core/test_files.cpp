/*
 * Tests the file layer: atomic replacement through AtomicFile and write_file_atomic, directory
 * making and holding, regular-file checks, opening and chunked reading, path helpers, and the
 * ordered FileQueue writer. Most tests run in a fresh directory that the IoFiles fixture makes in
 * SetUp and removes in TearDown. They check both the contents and, by listing that directory, that
 * no temporary file is left. Tests that change process-wide state (the file size limit, the
 * SIGXFSZ handler, the umask, use_unnamed_files) set it back before they end, so later tests see
 * the usual settings.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files/file_content.hpp"
#include "core/files/file_queue.hpp"
#include "core/files/files.hpp"

namespace core = plimso::core;
namespace files = plimso::core::files;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each TEST_F gets its own directory, built from the process id and the test's name, so two tests
// never share leftovers.
class IoFiles : public ::testing::Test {
protected:
    // Unique per process: other builds may run these tests at the same time.
    fs::path dir = fs::temp_directory_path() /
                   ("core_io_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path target = dir / "out.txt";

    // A directory left by an earlier crashed run with the same pid and name is cleared first, so
    // names() lists only what this test made.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Reads through FileContent rather than a stream, so every check also exercises that reader; a
    // failed read is a non-fatal failure and returns whatever the view holds.
    static std::string content(const fs::path& path) {
        files::FileContent content;
        EXPECT_TRUE(content.read_file(path.string()).ok()) << path;
        return std::string(content.view());
    }
    // The names in dir: a temporary file left behind shows here.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
        // Sorted so comparisons with the expected lists do not depend on the order the directory
        // yields its entries.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The target starts at 0640; the replacement must carry those bits over rather than take the
// defaults for a new file.
TEST_F(IoFiles, CommitReplacesAndKeepsThePermissionBits) {
    put(target, "earlier");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    files::AtomicFile file;
    ASSERT_TRUE(file.open(target.string()).ok());
    ASSERT_TRUE(file.write("new ").ok());
    ASSERT_TRUE(file.write("text").ok());
    // Until the commit, readers see the earlier file.
    EXPECT_EQ(content(target), "earlier");
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(content(target), "new text");
    // Masking with perms::all keeps only the rwx bits for user, group and others, so other mode
    // bits do not affect the comparison.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(IoFiles, CommitCreatesAMissingTarget) {
    ASSERT_TRUE(files::write_file_atomic(target.string(), "fresh").ok());
    EXPECT_EQ(content(target), "fresh");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// Runs twice: once with an explicit discard and once only leaving the scope, so the destructor
// alone must drop the half-written temporary.
TEST_F(IoFiles, DiscardOrDestructorLeavesTheEarlierFileAndNoTemporary) {
    for (bool explicit_discard : {true, false}) {
        put(target, "earlier");
        {
            files::AtomicFile file;
            ASSERT_TRUE(file.open(target.string()).ok());
            ASSERT_TRUE(file.write("half of a new").ok());
            if (explicit_discard) file.discard();
        }
        EXPECT_EQ(content(target), "earlier");
        EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
    }
}

// Writing through a link replaces the file it points to; the link itself stays a link, and no
// third name appears.
TEST_F(IoFiles, ALinkHasTheFileItPointsToReplaced) {
    const fs::path real = dir / "real.txt";
    put(real, "earlier");
    fs::create_symlink("real.txt", target);
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new").ok());
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(content(real), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "real.txt"}));
}

TEST_F(IoFiles, ADanglingLinkHasTheFileItNamesCreated) {
    // As open(target, "w") does: the link stays, and the file at the end of
    // the chain of links is created.
    fs::create_directories(dir / "sub");
    // The chain is out.txt to sub/middle to ../made.txt, which resolves from sub to dir/made.txt,
    // so the file is made two links away from the name written.
    fs::create_symlink("sub/middle", target);
    fs::create_symlink("../made.txt", dir / "sub" / "middle");
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new").ok());
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "middle"));
    EXPECT_EQ(content(dir / "made.txt"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"made.txt", "out.txt", "sub"}));
}

// The error names the full target path with ENOENT, not the missing directory that caused it.
TEST_F(IoFiles, MissingDirectoryIsItsErrno) {
    core::Status s = files::write_file_atomic((dir / "no" / "out.txt").string(), "x");
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), ENOENT);
    EXPECT_EQ(s.path(), (dir / "no" / "out.txt").string());
}

// Made as os.makedirs(path, exist_ok=True) makes it: a directory already
// there is success; otherwise the errno of the first part that could not be
// made, named.
TEST_F(IoFiles, MakeDirsNamesThePartThatCouldNotBeMade) {
    // A regular file in the way lets the failing cases be made: a path through it fails with
    // ENOTDIR naming the first part under it, and the file itself fails with EEXIST.
    put(dir / "file", "x");
    struct Case {
        fs::path path;
        int err;          // 0: made
        fs::path named;  // the part the failure names
    } cases[] = {
        {dir / "a" / "b" / "c", 0, {}},
        {dir / "a" / "b" / "c", 0, {}},  // again: already there
        {dir / "a" / "b/", 0, {}},
        {dir / "file" / "sub" / "deeper", ENOTDIR, dir / "file" / "sub"},
        {dir / "file", EEXIST, dir / "file"},
    };
    for (const Case& c : cases) {
        core::Status s = files::make_dirs(c.path.string());
        if (c.err == 0) {
            EXPECT_TRUE(s.ok()) << c.path;
            EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
        } else {
            EXPECT_EQ(s.err(), c.err) << c.path;
            EXPECT_EQ(s.path(), c.named.string()) << c.path;
        }
    }
    EXPECT_TRUE(files::make_dirs("").ok());  // the current directory
}

// One holder at a time, in this process or another; closing the handle (or
// the holder's end) lets the next one in.
TEST_F(IoFiles, HoldDirectoryRefusesASecondHolder) {
    // The first hold returns an open handle; a second hold on the same directory from this process
    // still fails with EWOULDBLOCK and names the directory.
    core::Result<files::FileHandle> first = files::hold_directory(dir.string());
    ASSERT_TRUE(first.ok());
    ASSERT_GE(first->get(), 0);
    core::Result<files::FileHandle> second = files::hold_directory(dir.string());
    EXPECT_EQ(second.status().err(), EWOULDBLOCK);
    EXPECT_EQ(second.status().path(), dir.string());
    *first = files::FileHandle();  // closed: the hold ends
    EXPECT_TRUE(files::hold_directory(dir.string()).ok());
    // Leaves no file behind; a directory it cannot open holds nothing and is no failure.
    EXPECT_TRUE(names().empty());
    // A missing directory gives success with a handle below zero, which holds nothing.
    core::Result<files::FileHandle> missing = files::hold_directory((dir / "no").string());
    ASSERT_TRUE(missing.ok());
    EXPECT_LT(missing->get(), 0);
}

// The regular file a write would replace goes, at the end of any links;
// what is no regular file stays.
TEST_F(IoFiles, RemoveRegularFileLeavesLinksAndOtherKinds) {
    // Removing through the link deletes real.txt but keeps out.txt as a dangling link; the write
    // below then makes real.txt again through that link.
    put(dir / "real.txt", "x");
    fs::create_symlink("real.txt", target);
    ASSERT_TRUE(files::remove_regular_file(target.string()).ok());
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
    EXPECT_TRUE(fs::is_symlink(target));
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new").ok());  // made again through the link
    EXPECT_EQ(content(dir / "real.txt"), "new");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "sub");
    // A FIFO, a directory, a missing name and a path under a missing name all report success and
    // remove nothing.
    for (const char* name : {"fifo", "sub", "missing", "missing/deeper"}) {
        EXPECT_TRUE(files::remove_regular_file((dir / name).string()).ok()) << name;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "out.txt", "real.txt", "sub"}));
}

TEST_F(IoFiles, FailingWriteLeavesTheEarlierFile) {
    // A file size limit makes writes beyond it fail with EFBIG, as a full
    // disk makes them fail with ENOSPC.
    put(target, "earlier");
    // The limit and the SIGXFSZ handler are saved so both can be put back; with the signal
    // ignored, going over the limit fails the write with EFBIG instead of ending the process.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    // 4096 bytes against a 100000-byte write makes the failure come part way through the data,
    // after the temporary file has been made and written to.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Both settings are put back right after this one call, so no other code in the process runs
    // under the small limit.
    core::Status s = files::write_file_atomic(target.string(), std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), EFBIG);
    EXPECT_EQ(s.path(), target.string());
    EXPECT_EQ(content(target), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// With regular_only set, a FIFO is refused as delegate instead of being opened, so the call
// returns at once.
TEST_F(IoFiles, OpenForReadingLeavesWhatMayBlockToTheCaller) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer: an open of the FIFO for reading would wait for one.
    auto opened = files::open_for_reading(fifo.string(), /*regular_only=*/true);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.status().kind(), core::Kind::delegate);
    // A device is no regular file either.
    EXPECT_EQ(files::open_for_reading("/dev/null", true).status().kind(), core::Kind::delegate);
    // Without regular_only the device opens, since opening /dev/null does not block.
    EXPECT_TRUE(files::open_for_reading("/dev/null", false).ok());
}

TEST_F(IoFiles, OpenForReadingErrors) {
    for (bool regular_only : {true, false}) {
        auto missing = files::open_for_reading((dir / "missing").string(), regular_only);
        EXPECT_EQ(missing.status().kind(), core::Kind::os_error);
        EXPECT_EQ(missing.status().err(), ENOENT);
        EXPECT_EQ(missing.status().path(), (dir / "missing").string());
        auto directory = files::open_for_reading(dir.string(), regular_only);
        EXPECT_EQ(directory.status().kind(), core::Kind::os_error);
        EXPECT_EQ(directory.status().err(), EISDIR);
        // A path with an embedded NUL cannot be passed to the system as a C string, so it is left
        // to the caller as delegate rather than reported as an OS error.
        EXPECT_EQ(files::open_for_reading(std::string("a\0b", 3), regular_only).status().kind(), core::Kind::delegate);
    }
}

TEST_F(IoFiles, ReadChunksHandsOverBoundedChunksAndStopsOnASinkFailure) {
    // Three chunks and five bytes force at least four sink calls, and the repeating letters make
    // any lost, doubled or reordered chunk show in the comparison.
    std::string data(3 * files::kReadChunk + 5, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    put(target, data);
    auto file = files::open_for_reading(target.string(), true);
    ASSERT_TRUE(file.ok());
    std::string seen;
    std::size_t chunks = 0;
    core::Status s = files::read_chunks(file->get(), [&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), files::kReadChunk);
        seen.append(chunk);
        ++chunks;
        return core::Status::success();
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(seen, data);
    EXPECT_GE(chunks, 4u);

    auto again = files::open_for_reading(target.string(), true);
    ASSERT_TRUE(again.ok());
    chunks = 0;
    // A sink failure ends reading after the first chunk, and its status comes back unchanged.
    s = files::read_chunks(again->get(), [&](std::string_view) {
        ++chunks;
        return core::Status::invalid("enough");
    });
    EXPECT_EQ(s.message(), "enough");
    EXPECT_EQ(chunks, 1u);
}

TEST(IoStreams, ReadChunksHandsOverDataBeforeTheEnd) {
    // The writer sends its second part only after the sink has seen the
    // first: a reader that waited for the end would never return.
    int fds[2];
    // A pipe has no known end until the writer closes it, unlike a regular file.
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex lock;
    std::condition_variable changed;
    bool first_seen = false;
    std::thread writer([&] {
        ASSERT_TRUE(files::write_all(fds[1], "first part").ok());
        {
            std::unique_lock<std::mutex> guard(lock);
            // The five-second bound keeps the test from hanging: a reader that waited for the end
            // would get everything in a later call, seen would never equal the first part alone,
            // and first_seen would stay false.
            changed.wait_for(guard, 5s, [&] { return first_seen; });
        }
        ASSERT_TRUE(files::write_all(fds[1], " and the rest").ok());
        ::close(fds[1]);
    });
    std::string seen;
    core::Status s = files::read_chunks(fds[0], [&](std::string_view chunk) {
        seen.append(chunk);
        // Matches only when the first chunk is exactly the first write; the writer sends nothing
        // more until first_seen is set.
        if (seen == "first part") {
            std::lock_guard<std::mutex> guard(lock);
            first_seen = true;
            changed.notify_all();
        }
        return core::Status::success();
    });
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(first_seen);
    EXPECT_EQ(seen, "first part and the rest");
}

TEST(IoPaths, JoinAsTheInterpreterDoes) {
    // As the interpreter's path join: an absolute second part drops the first, an empty first part
    // adds no slash, and an empty second part leaves a trailing slash.
    EXPECT_EQ(files::path_join("a", "b"), "a/b");
    EXPECT_EQ(files::path_join("a/", "b"), "a/b");
    EXPECT_EQ(files::path_join("", "b"), "b");
    EXPECT_EQ(files::path_join("a", "/b"), "/b");
    EXPECT_EQ(files::path_join("a", ""), "a/");
}

TEST(IoPaths, NamesFromDataStayInside) {
    // Names with dots that are not whole components, and names with spaces, pass in both modes.
    for (const char* good : {"000000000042.xml", "..x", "x..", "a b", "...xml"}) {
        EXPECT_TRUE(files::stays_inside(good)) << good;
        EXPECT_TRUE(files::stays_inside(good, /*subdirectories=*/true)) << good;
    }
    // Names with separators pass only when subdirectories are allowed; a dot component and a
    // doubled slash are accepted there.
    for (const char* inside : {"images/1.jpg", "a/./b", "a//b"}) {
        EXPECT_FALSE(files::stays_inside(inside)) << inside;
        EXPECT_TRUE(files::stays_inside(inside, true)) << inside;
    }
    // Empty, dot, dot-dot, absolute, climbing, trailing-slash and root names fail in both modes.
    for (const char* bad : {"", ".", "..", "/etc/x", "../x", "a/../../x", "a/..", "a/", "a/.", "/"}) {
        EXPECT_FALSE(files::stays_inside(bad)) << bad;
        EXPECT_FALSE(files::stays_inside(bad, true)) << bad;
    }
    EXPECT_FALSE(files::stays_inside(std::string_view("x\0y", 3), true));
}

TEST_F(IoFiles, ALinkIsItselfReplacedWhenLinksAreNotFollowed) {
    // The writer's own files: a link left at the name is replaced, and the
    // file it points to keeps its content.
    const fs::path real = dir / "real.txt";
    put(real, "earlier");
    fs::create_symlink("real.txt", target);
    // With follow_links false the link at the name is itself replaced by a regular file, and
    // real.txt keeps its earlier content.
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new", /*sync_data=*/true, /*follow_links=*/false).ok());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(content(real), "earlier");
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "real.txt"}));
}

TEST(IoRegularFile, WhatIsNoRegularFileIsRefusedAndNamed) {
    // A character device such as /dev/null is refused as an OS error.
    EXPECT_TRUE(files::check_regular_file("/dev/null").kind() == core::Kind::os_error);
    const core::Status refused = files::check_regular_file("/dev/zero");
    EXPECT_EQ(refused.err(), EINVAL);
    EXPECT_EQ(refused.path(), "/dev/zero");
    EXPECT_EQ(refused.message(), "not a regular file");
    // A missing name and a directory are left to the open that follows.
    EXPECT_TRUE(files::check_regular_file("/nonexistent/x").ok());
    EXPECT_TRUE(files::check_regular_file("/").ok());
}

// ---------------------------------------------------------------------------
// The ordered file writer

TEST(FileQueue, WritesInOrderAndStopsAtTheFirstFailure) {
    const auto dir = std::filesystem::temp_directory_path() / ("file_queue_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    files::FileQueue queue;
    // The middle write targets a missing directory and fails; writing stops there, so a is
    // written, c is not, and the two unwritten entries come back from take_rest.
    queue.push((dir / "a").string(), "1");
    queue.push((dir / "missing" / "b").string(), "2");
    queue.push((dir / "c").string(), "3");
    queue.close();
    core::Status s = queue.run();
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.path(), (dir / "missing" / "b").string());
    EXPECT_TRUE(queue.stopped());
    EXPECT_EQ(queue.written(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
    EXPECT_EQ(queue.take_rest().size(), 2u);
    std::filesystem::remove_all(dir);
}

TEST(FileQueue, SeveralWritersKeepTheOrderOfPlaces) {
    const auto dir = std::filesystem::temp_directory_path() / ("file_queue_many_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    files::FileQueue queue;
    std::vector<std::thread> writers;
    std::vector<core::Status> outcomes(4);
    // Four writers run before anything is pushed, so run must wait for pushes until close instead
    // of returning on an empty queue.
    for (int t = 0; t < 4; ++t) writers.emplace_back([&, t] { outcomes[t] = queue.run(); });
    for (int i = 0; i < 150; ++i) {
        // Entry 100 fails; the 100 entries before it are written and it plus the 49 after it stay
        // unwritten, which gives the counts checked below.
        const auto name = i == 100 ? dir / "missing" / "x" : dir / ("f" + std::to_string(i));
        queue.push(name.string(), std::string(100, 'a' + i % 26));
    }
    queue.close();
    for (auto& w : writers) w.join();
    // Every writer reports the file the writing stopped at.
    for (const core::Status& s : outcomes) {
        EXPECT_EQ(s.kind(), core::Kind::os_error);
        EXPECT_EQ(s.path(), (dir / "missing" / "x").string());
    }
    EXPECT_TRUE(queue.stopped());
    EXPECT_EQ(queue.written(), 100u);
    EXPECT_EQ(queue.take_rest().size(), 50u);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Temporary files start with a dot, so a first letter of f rules them out.
        ASSERT_EQ(name[0], 'f') << name;  // no temporary file is left
        EXPECT_LT(std::stoi(name.substr(1)), 100) << name;
        ++files;
    }
    EXPECT_EQ(files, 100u);
    std::filesystem::remove_all(dir);
}

// A writer killed while it writes, with unnamed files and with the named
// temporary files of file systems that have none: nothing of it outlives
// the next write of the same target, whose directory it shares.
TEST_F(IoFiles, AKilledWriterLeavesNothingAfterTheNextWrite) {
    for (bool unnamed : {true, false}) {
        files::use_unnamed_files(unnamed);
        const fs::path sub = dir / (unnamed ? "unnamed" : "named");
        fs::create_directories(sub);
        const fs::path out = sub / "out.txt";
        put(out, "earlier");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child holds an AtomicFile part written, tells the parent through the pipe, then
        // pauses until it is killed; _exit on failure keeps the child from running the test
        // framework's exit handlers.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            files::AtomicFile file;
            if (!file.open(out.string()).ok() || !file.write("half of a new").ok()) ::_exit(1);
            char done = 'x';
            (void)!::write(ready[1], &done, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char done = 0;
        // Waiting for the byte makes the kill land after the write, while the temporary is still
        // open.
        EXPECT_EQ(::read(ready[0], &done, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::vector<std::string> before;
        for (const auto& entry : fs::directory_iterator(sub)) before.push_back(entry.path().filename().string());
        // Only the named temporary file can outlive its writer.
        EXPECT_EQ(before.size(), unnamed ? 1u : 2u);

        // A leftover whose pid runs, or that a process still holds locked (a
        // writer seen from another pid namespace), is no leftover.
        const std::string running = ".out.txt.tmp1.0.0";
        const std::string locked = ".out.txt.tmp" + std::to_string(child) + ".7.0";
        put(sub / running, "live");
        put(sub / locked, "live");
        const int held = ::open((sub / locked).c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        // This write must remove the killed writer's named temporary while leaving both decoys,
        // which the listing below checks.
        ASSERT_TRUE(files::write_file_atomic(out.string(), "new").ok());
        ::close(held);
        EXPECT_EQ(content(out), "new");
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(sub)) after.push_back(entry.path().filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, (std::vector<std::string>{running, locked, "out.txt"})) << unnamed;
    }
    files::use_unnamed_files(true);
}

TEST_F(IoFiles, NewFilesTakeTheUmaskAndReplacedOnesTheirBits) {
    // With umask 027 a new file gets 0666 without 027, which is 0640.
    const mode_t saved = ::umask(027);
    for (bool unnamed : {true, false}) {
        files::use_unnamed_files(unnamed);
        const fs::path made = dir / (unnamed ? "made-unnamed" : "made-named");
        ASSERT_TRUE(files::write_file_atomic(made.string(), "x").ok());
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms(0640)) << unnamed;
        // 0604 without 027 would be 0600, so seeing 0604 after the rewrite shows the replaced
        // file's bits are copied rather than taken from the umask.
        ASSERT_EQ(::chmod(made.c_str(), 0604), 0);
        ASSERT_TRUE(files::write_file_atomic(made.string(), "y").ok());
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms(0604)) << unnamed;
    }
    files::use_unnamed_files(true);
    ::umask(saved);
}
