/*
 * Exercises the core's error values, its parallel runner and its file helpers. Status carries a
 * kind, an errno, a message and a location that at() fills in, and Result pairs a Status with a
 * value, throwing FailedResultAccess when read while failed. ParallelJob runs an index range on
 * its own threads and reports the lowest failed index. It stops on cancel or destruction and turns
 * exceptions thrown by tasks into statuses. The IoFiles fixture gives each test a fresh directory
 * whose listing exposes any temporary left by AtomicFile or write_file_atomic.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files/file_content.hpp"
#include "core/files/files.hpp"
#include "core/threads/parallel.hpp"

namespace core = plimso::core;
namespace files = plimso::core::files;
namespace threads = plimso::core::threads;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Status and Result

TEST(Result, OkMeansItHoldsAValue) {
    core::Result<int> value = 7;
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 7);
    EXPECT_TRUE(value.status().ok());

    // The second argument of os_error ends up as the path, as the ParallelJob failure test also
    // checks.
    core::Result<int> failed = core::Status::os_error(ENOENT, "f");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().err, ENOENT);
    // Both value() and the dereference throw instead of handing out an unset int.
    EXPECT_THROW(failed.value(), core::FailedResultAccess);
    EXPECT_THROW(*failed, core::FailedResultAccess);

    // A success holds no value: made into a Result, it is a fault of ours.
    core::Result<int> none = core::Status::success();
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.status().kind, core::Kind::internal);
    EXPECT_THROW(none.value(), core::FailedResultAccess);
}

TEST(Status, AtAddsWhereAFailureHappened) {
    const core::Status parsed = core::Status::xml_syntax(4, 3, 9, "mismatched tag");
    // at() takes designated fields and returns a new Status, so only the fields that are named
    // change.
    const core::Status named = parsed.at({.path = "a.xml"});
    EXPECT_EQ(named.path, "a.xml");
    EXPECT_EQ(named.line, 3);  // not given: kept
    EXPECT_EQ(named.column, 9);
    EXPECT_EQ(named.at({.line = 5}).line, 5);
    EXPECT_EQ(named.at({.line = 5}).path, "a.xml");
    EXPECT_TRUE(parsed.path.empty());  // the original stays as it was
    // A success takes no location at all, so at() cannot make it look like a failure.
    EXPECT_TRUE(core::Status::success().at({.path = "a.xml", .line = 2}).path.empty());
}

// ---------------------------------------------------------------------------
// Worker rule and ParallelJob

TEST(WorkerCount, FollowsItemsCapAndProcessors) {
    const unsigned processors = threads::usable_processors();
    EXPECT_GE(processors, 1u);
    // The expected counts fit items divided by the second argument and rounded up, at least 1 and
    // at most the processors. For example, 300 items over 100 give 3, and 99 items give 1. A third
    // argument caps the result, and a second argument of 0 leaves only that cap and the
    // processors.
    EXPECT_EQ(threads::worker_count(0, 1), 1u);
    EXPECT_EQ(threads::worker_count(99, 100), 1u);
    EXPECT_EQ(threads::worker_count(1000000, 1), processors);
    EXPECT_EQ(threads::worker_count(1000000, 1, 1), 1u);
    EXPECT_EQ(threads::worker_count(1000000, 0, 2), std::min(processors, 2u));
    EXPECT_EQ(threads::worker_count(300, 100), std::min(processors, 3u));
}

TEST(ParallelJob, EveryIndexRunsOnce) {
    for (std::size_t n : {0u, 1u, 7u, 5000u}) {
        for (unsigned workers : {0u, 1u, 3u, 16u}) {
            // One counter per index, made atomic because workers touch them at once, so a doubled
            // or skipped run shows as a count other than 1.
            std::vector<std::atomic<int>> runs(n);
            std::set<std::thread::id> threads;
            std::mutex lock;
            // A task that cannot fail returns nothing.
            threads::ParallelJob job(n, workers, [&](std::size_t i) {
                runs[i].fetch_add(1);
                std::lock_guard<std::mutex> guard(lock);
                threads.insert(std::this_thread::get_id());
            });
            job.join();
            EXPECT_TRUE(job.status().ok()) << n << " " << workers;
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
            // The caller only waits: the work runs on the job's own threads.
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
            // Zero workers is still served by one thread, which is why the bound is at least 1.
            EXPECT_LE(threads.size(), std::max(workers, 1u));
        }
    }
}

TEST(ParallelJob, LowestFailedIndexWins) {
    // Index 300 fails late, 700 and 900 at once: whatever the timing, every
    // index below a failed one has been started, so 300 is the one reported,
    // as a sequential run would meet it first.
    for (int round = 0; round < 20; ++round) {
        threads::ParallelJob job(1000, 4, [&](std::size_t i) {
            if (i == 300) {
                // The delay makes index 300 fail after 700 and 900 have already failed on other
                // threads.
                std::this_thread::sleep_for(2ms);
                return core::Status::invalid("300");
            }
            if (i == 700 || i == 900) return core::Status::invalid(std::to_string(i));
            return core::Status::success();
        });
        job.join();
        ASSERT_EQ(job.status().kind, core::Kind::invalid);
        EXPECT_EQ(job.status().message, "300");
    }
}

TEST(ParallelJob, NoIndexStartsAfterAFailure) {
    std::vector<std::size_t> ran;
    // With one worker the indices run in order on a single thread, so the unguarded push_back
    // calls never overlap.
    threads::ParallelJob job(100, 1, [&](std::size_t i) {
        ran.push_back(i);
        return i == 5 ? core::Status::os_error(EIO, "f") : core::Status::success();
    });
    job.join();
    // Index 5 fails, and nothing after it starts.
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(job.status().kind, core::Kind::os_error);
    EXPECT_EQ(job.status().err, EIO);
    EXPECT_EQ(job.status().path, "f");
}

TEST(ParallelJob, CancelStopsNewIndices) {
    std::atomic<std::size_t> ran{0};
    threads::ParallelJob job(100000, 2, [&](std::size_t) {
        std::this_thread::sleep_for(1ms);
        ran.fetch_add(1);
        return core::Status::success();
    });
    // 100000 one-millisecond tasks on two workers cannot finish in 20ms, so the wait must time
    // out.
    EXPECT_FALSE(job.wait_for(20ms));
    job.cancel();
    EXPECT_TRUE(job.wait_for(5s));
    job.join();
    const std::size_t after_cancel = ran.load();
    EXPECT_LT(after_cancel, 100000u);
    EXPECT_EQ(job.status().kind, core::Kind::cancelled);
    // After join no further task may start, so the count taken at that point stays fixed through
    // the sleep.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), after_cancel);
}

TEST(ParallelJob, CancelSetsTheStopFlagOfRunningTasks) {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    // The pointer passed last is a stop flag that cancel() sets, letting a task that is already
    // running notice and return.
    threads::ParallelJob job(
        1, 1,
        [&](std::size_t) {
            started = true;
            while (!stop.load()) std::this_thread::sleep_for(1ms);  // one long task
            return core::Status::cancelled();
        },
        &stop);
    while (!started.load()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(job.wait_for(20ms));
    job.cancel();
    EXPECT_TRUE(job.wait_for(5s));
    EXPECT_EQ(job.status().kind, core::Kind::cancelled);
}

TEST(ParallelJob, DestructorCancelsAndJoins) {
    std::atomic<std::size_t> ran{0};
    {
        // Leaving this scope destroys the job while tasks remain, so the destructor has to cancel
        // and wait for its threads.
        threads::ParallelJob job(100000, 3, [&](std::size_t) {
            std::this_thread::sleep_for(1ms);
            ran.fetch_add(1);
            return core::Status::success();
        });
        std::this_thread::sleep_for(5ms);
    }
    // The count is read after the destructor, and the later sleep checks that no thread still
    // runs.
    const std::size_t after = ran.load();
    EXPECT_LT(after, 100000u);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), after);
}

TEST(ParallelJob, ExceptionsInTasksBecomeStatuses) {
    struct Case {
        std::function<void()> fail;
        core::Kind kind;
        std::string message;
    };
    // bad_alloc maps to no_memory with an empty message, and runtime_error keeps its what() text
    // under invalid. Any other thrown value becomes invalid "unknown failure", and reading a
    // failed Result becomes internal.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, core::Kind::no_memory, ""},
        {[] { throw std::runtime_error("boom"); }, core::Kind::invalid, "boom"},
        {[] { throw 42; }, core::Kind::invalid, "unknown failure"},
        {[] { (void)core::Result<int>(core::Status::cancelled()).value(); }, core::Kind::internal,
         "the value of a failed Result"},
    };
    for (const Case& c : cases) {
        threads::ParallelJob job(50, 4, [&](std::size_t i) {
            // Only index 10 throws, and c is captured by reference, so each job sees the current
            // case.
            if (i == 10) c.fail();
            return core::Status::success();
        });
        job.join();
        EXPECT_EQ(job.status().kind, c.kind) << c.message;
        EXPECT_EQ(job.status().message, c.message);
    }
}

// ---------------------------------------------------------------------------
// Files

class IoFiles : public ::testing::Test {
protected:
    // Unique per process: other builds may run these tests at the same time.
    fs::path dir = fs::temp_directory_path() /
                   ("core_io_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path target = dir / "out.txt";

    void SetUp() override {
        // Removing first clears a directory left by an earlier process that had the same pid and
        // test name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& path, const std::string& text) {
        // trunc makes put replace the whole content rather than overwrite a prefix.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string content(const fs::path& path) {
        files::FileContent content;
        // Reads through FileContent, so each check also exercises the project's reader and fails
        // the test if the read fails.
        EXPECT_TRUE(content.read_file(path.string()).ok()) << path;
        return std::string(content.view());
    }
    // The names in dir: a temporary file left behind shows here.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
        // Sorted so that the listing compares equal whatever the directory order is.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(IoFiles, CommitReplacesAndKeepsThePermissionBits) {
    put(target, "earlier");
    // A mode other than the default makes it visible whether the commit carried the earlier bits
    // over.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    files::AtomicFile file;
    ASSERT_TRUE(file.open(target.string()).ok());
    ASSERT_TRUE(file.write("new ").ok());
    ASSERT_TRUE(file.write("text").ok());
    // Until the commit, readers see the earlier file.
    EXPECT_EQ(content(target), "earlier");
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(content(target), "new text");
    // Masking with perms::all compares only the permission bits, not set-id or sticky flags.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    // The single name shows that the temporary was renamed into place and not left beside the
    // target.
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(IoFiles, CommitCreatesAMissingTarget) {
    ASSERT_TRUE(files::write_file_atomic(target.string(), "fresh").ok());
    EXPECT_EQ(content(target), "fresh");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(IoFiles, DiscardOrDestructorLeavesTheEarlierFileAndNoTemporary) {
    for (bool explicit_discard : {true, false}) {
        put(target, "earlier");
        {
            files::AtomicFile file;
            ASSERT_TRUE(file.open(target.string()).ok());
            ASSERT_TRUE(file.write("half of a new").ok());
            // In the second pass discard() is skipped, so the destructor alone must drop the
            // unfinished write.
            if (explicit_discard) file.discard();
        }
        EXPECT_EQ(content(target), "earlier");
        EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
    }
}

TEST_F(IoFiles, ALinkHasTheFileItPointsToReplaced) {
    const fs::path real = dir / "real.txt";
    put(real, "earlier");
    // The link's target is relative, so it resolves inside dir.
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
    fs::create_symlink("sub/middle", target);
    // "../made.txt" is resolved from sub, so the chain ends at dir/made.txt.
    fs::create_symlink("../made.txt", dir / "sub" / "middle");
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new").ok());
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "middle"));
    EXPECT_EQ(content(dir / "made.txt"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"made.txt", "out.txt", "sub"}));
}

TEST_F(IoFiles, MissingDirectoryIsItsErrno) {
    core::Status s = files::write_file_atomic((dir / "no" / "out.txt").string(), "x");
    EXPECT_EQ(s.kind, core::Kind::os_error);
    EXPECT_EQ(s.err, ENOENT);
    // The path in the failure is the target as given, not the temporary that could not be created.
    EXPECT_EQ(s.path, (dir / "no" / "out.txt").string());
}

TEST_F(IoFiles, FailingWriteLeavesTheEarlierFile) {
    // A file size limit makes writes beyond it fail with EFBIG, as a full
    // disk makes them fail with ENOSPC.
    put(target, "earlier");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
    // turns the event into a write that fails with EFBIG.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    // 4096 bytes is far below the 100000 about to be written, so the write must cross the limit.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and handler are restored right after the call, before any check, so later tests run
    // under the normal settings.
    core::Status s = files::write_file_atomic(target.string(), std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(s.kind, core::Kind::os_error);
    EXPECT_EQ(s.err, EFBIG);
    EXPECT_EQ(s.path, target.string());
    EXPECT_EQ(content(target), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(IoFiles, OpenForReadingLeavesWhatMayBlockToTheCaller) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer: an open of the FIFO for reading would wait for one.
    auto opened = files::open_for_reading(fifo.string(), /*regular_only=*/true);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.status().kind, core::Kind::delegate);
    // A device is no regular file either.
    EXPECT_EQ(files::open_for_reading("/dev/null", true).status().kind, core::Kind::delegate);
    // Without regular_only a device is opened normally.
    EXPECT_TRUE(files::open_for_reading("/dev/null", false).ok());
}

TEST_F(IoFiles, OpenForReadingErrors) {
    for (bool regular_only : {true, false}) {
        auto missing = files::open_for_reading((dir / "missing").string(), regular_only);
        EXPECT_EQ(missing.status().kind, core::Kind::os_error);
        EXPECT_EQ(missing.status().err, ENOENT);
        EXPECT_EQ(missing.status().path, (dir / "missing").string());
        auto directory = files::open_for_reading(dir.string(), regular_only);
        EXPECT_EQ(directory.status().kind, core::Kind::os_error);
        EXPECT_EQ(directory.status().err, EISDIR);
        // A name with an embedded NUL cannot be passed to the system as a C string, so it is
        // delegated rather than turned into an errno.
        EXPECT_EQ(files::open_for_reading(std::string("a\0b", 3), regular_only).status().kind, core::Kind::delegate);
    }
}

TEST_F(IoFiles, ReadChunksHandsOverBoundedChunksAndStopsOnASinkFailure) {
    // 3 chunks plus 5 bytes forces at least four sink calls, and the cycling letters make any
    // reordered or repeated chunk change the result.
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
    // The sink fails on its first chunk. read_chunks must return that status and call the sink no
    // more.
    s = files::read_chunks(again->get(), [&](std::string_view) {
        ++chunks;
        return core::Status::invalid("enough");
    });
    EXPECT_EQ(s.message, "enough");
    EXPECT_EQ(chunks, 1u);
}

TEST(IoStreams, ReadChunksHandsOverDataBeforeTheEnd) {
    // The writer sends its second part only after the sink has seen the
    // first: a reader that waited for the end would never return.
    int fds[2];
    // A pipe hands data over as it is written, unlike a regular file that is complete before the
    // read starts.
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex lock;
    std::condition_variable changed;
    bool first_seen = false;
    std::thread writer([&] {
        ASSERT_TRUE(files::write_all(fds[1], "first part").ok());
        {
            std::unique_lock<std::mutex> guard(lock);
            // The 5s bound keeps the test from hanging, and first_seen being true at the end
            // proves the first part arrived before the rest was written.
            changed.wait_for(guard, 5s, [&] { return first_seen; });
        }
        ASSERT_TRUE(files::write_all(fds[1], " and the rest").ok());
        ::close(fds[1]);
    });
    std::string seen;
    core::Status s = files::read_chunks(fds[0], [&](std::string_view chunk) {
        seen.append(chunk);
        // Comparing the whole accumulated text works even when the first part comes in several
        // pieces.
        if (seen == "first part") {
            std::lock_guard<std::mutex> guard(lock);
            first_seen = true;
            changed.notify_all();
        }
        return core::Status::success();
    });
    // The writer closes its end of the pipe after the rest, and that end of data is what lets
    // read_chunks return.
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(first_seen);
    EXPECT_EQ(seen, "first part and the rest");
}

TEST(IoPaths, JoinAsTheInterpreterDoes) {
    // A second part that is absolute replaces the first, an empty first part adds no slash, and an
    // empty second part leaves a trailing one.
    EXPECT_EQ(files::path_join("a", "b"), "a/b");
    EXPECT_EQ(files::path_join("a/", "b"), "a/b");
    EXPECT_EQ(files::path_join("", "b"), "b");
    EXPECT_EQ(files::path_join("a", "/b"), "/b");
    EXPECT_EQ(files::path_join("a", ""), "a/");
}

TEST(IoPaths, NamesFromDataStayInside) {
    // Dots are allowed inside a name as long as no component is exactly "." or "..".
    for (const char* good : {"000000000042.xml", "..x", "x..", "a b", "...xml"}) {
        EXPECT_TRUE(files::stays_inside(good)) << good;
        EXPECT_TRUE(files::stays_inside(good, /*subdirectories=*/true)) << good;
    }
    // These pass only when subdirectories are allowed, which also admits "." and empty components
    // inside the path.
    for (const char* inside : {"images/1.jpg", "a/./b", "a//b"}) {
        EXPECT_FALSE(files::stays_inside(inside)) << inside;
        EXPECT_TRUE(files::stays_inside(inside, true)) << inside;
    }
    // These fail in both modes: empty names, absolute paths, any ".." component, and paths ending
    // in a slash or a dot.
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
    // With follow_links false the name itself is replaced by a regular file, and the file the link
    // pointed to keeps its content.
    ASSERT_TRUE(files::write_file_atomic(target.string(), "new", /*sync_data=*/true, /*follow_links=*/false).ok());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(content(real), "earlier");
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "real.txt"}));
}

TEST(IoRegularFile, WhatIsNoRegularFileIsRefusedAndNamed) {
    // /dev/null and /dev/zero are both devices. The second call shows the details the refusal
    // carries: EINVAL, the path and a fixed message.
    EXPECT_TRUE(files::check_regular_file("/dev/null").kind == core::Kind::os_error);
    const core::Status refused = files::check_regular_file("/dev/zero");
    EXPECT_EQ(refused.err, EINVAL);
    EXPECT_EQ(refused.path, "/dev/zero");
    EXPECT_EQ(refused.message, "not a regular file");
    // A missing name and a directory are left to the open that follows.
    EXPECT_TRUE(files::check_regular_file("/nonexistent/x").ok());
    EXPECT_TRUE(files::check_regular_file("/").ok());
}
