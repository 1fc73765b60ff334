// libFuzzer target for the relay's follower of a growing result file: the
// input is a script of what a writer does to the file between the relay's
// looks (append a chunk, rewrite it in place, rename another file over it,
// cut it back, remove it, put a directory in its place) and of the looks
// themselves, run against a real file. Each look must hand back exactly the
// finished lines after the offset (or, when the file started again, after its
// beginning), each whole and once; the lines of a file that only grew must be
// those of reading it whole; the follower must start again whenever the file
// is shorter, another file, or holds other bytes in its first kHeadBytes or
// in the kTailBytes before the offset, and never when it only grew; and each
// reason to wait must be told once per change.
// Built by meson (tests/fuzz/meson.build); make fuzz runs it on its corpus.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay/follow.hpp"

using namespace plimso::core::relay;

namespace {

std::string directory;
std::string path;

void remove_directory() {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    ::unlink((path + ".new").c_str());
    ::rmdir(directory.c_str());
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_relay_lines: %s\n", what);
        std::abort();
    }
}

// The finished lines of text as the interpreter's universal newlines read
// them, one character at a time; used is the number of bytes they take.
std::string reference_lines(std::string_view text, std::size_t& used) {
    std::string lines;
    std::string line;
    used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (c == '\r') {
            if (i + 1 == text.size()) break;
            if (text[i + 1] == '\n') ++i;
        }
        lines += line + '\n';
        line.clear();
        used = i + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        check(!line.empty() && line.back() == '\n' &&
                  line.find_first_of("\r\n") == line.size() - 1, "a line is not whole");
        all += line;
    }
    return all;
}

void write_file(const std::string& name, std::string_view bytes, int flags) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    check(fd >= 0, "cannot write the file");
    check(::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "short write");
    ::close(fd);
}

// A directory of this process's own for the file, made at the first input
// (so that the replay driver, which calls nothing else, gets one too) and
// removed at exit; in memory where the system offers it, for speed.
void make_directory() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string name = std::string(base) + "/fuzz_relay_lines_XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) {
            directory = name;
            path = directory + "/result.json";
            std::atexit(remove_directory);
            return;
        }
    }
    check(false, "no temporary directory");
}

// Whether the follower still has the file it read last.
enum class Identity { same, other, maybe };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (directory.empty()) make_directory();
    ::unlink(path.c_str());
    ::rmdir(path.c_str());

    enum class At { missing, file, directory } at = At::missing;
    std::string content;      // the file's bytes now
    std::string seen;         // its bytes at the last look that read it
    std::uint64_t position = 0;
    Identity identity = Identity::same;
    bool only_grew = true;    // nothing but appends since the follower (re)started
    std::string since;        // the lines handed back since then
    bool followed = false;
    bool known = false;       // a look read the file since the follower last forgot it
    bool gone = false;        // a followed file went away: the next read starts again
    Absence told = Absence::none;
    Follower follower;

    auto look = [&] {
        if (at != At::file) {
            Absence why = at == At::directory ? Absence::directory
                                              : followed ? Absence::missing : Absence::not_yet;
            const Wait wait = follower.absent(path);
            check(wait.why == (why == told ? Absence::none : why), "wrong reason told");
            told = why;
            if (why != Absence::none) {
                gone = gone || known;
                known = false;
                position = 0;
                seen.clear();
                only_grew = true;
                since.clear();
            }
            check(follower.position() == position, "offset moved while waiting");
            return;
        }
        // A follower that holds no line yet reads from the beginning whatever
        // happened before.
        if (position == 0) only_grew = true;
        auto result = follower.read(path);
        check(result.ok(), "a look failed");
        const NewLines& out = result.value();

        const std::size_t head = std::min<std::uint64_t>(position, kHeadBytes);
        const std::size_t keep = std::min<std::uint64_t>(position, kTailBytes);
        const bool must = gone || (position > 0 &&
                                   (content.size() < position ||
                                    content.compare(0, head, seen, 0, head) != 0 ||
                                    content.compare(position - keep, keep, seen, position - keep, keep) != 0 ||
                                    identity == Identity::other));
        const bool may = must || (position > 0 && identity == Identity::maybe);
        check(out.restarted == must || (may && out.restarted), "wrong decision to start again");
        if (out.restarted) {
            position = 0;
            only_grew = true;
            since.clear();
        }

        std::size_t used = 0;
        const std::string expected = reference_lines(std::string_view(content).substr(position), used);
        const std::string lines = joined(out.lines);
        check(lines == expected, "not the finished lines after the offset");
        position += used;
        check(follower.position() == position, "wrong offset");
        since += lines;
        if (only_grew) {
            check(since == reference_lines(content, used) && used == position,
                  "reading in chunks differs from reading whole");
        }
        seen = content;
        identity = Identity::same;
        followed = true;
        known = true;
        gone = false;
        told = Absence::none;
    };

    std::size_t i = 0;
    while (i < size) {
        const unsigned op = data[i++] % 8;
        const std::size_t length = i < size ? data[i++] : 0;
        const std::string_view chunk(reinterpret_cast<const char*>(data) + i, std::min(length, size - i));
        switch (op) {
            case 0:  // the writer appends a chunk
                if (at == At::directory) break;
                write_file(path, chunk, O_APPEND);
                at = At::file;
                content += chunk;
                i += chunk.size();
                break;
            case 1:  // the file is written again in place
                if (at == At::directory) break;
                write_file(path, chunk, O_TRUNC);
                at = At::file;
                content = chunk;
                only_grew = false;
                i += chunk.size();
                break;
            case 2:  // another file is renamed over it
                if (at == At::directory) break;
                write_file(path + ".new", chunk, O_TRUNC);
                check(::rename((path + ".new").c_str(), path.c_str()) == 0, "rename failed");
                // Only the first new file is sure to have another inode: the
                // old one's number is free for the next.
                identity = identity == Identity::same && at == At::file ? Identity::other : Identity::maybe;
                at = At::file;
                content = chunk;
                only_grew = false;
                i += chunk.size();
                break;
            case 3:  // the file is cut back
                if (at != At::file) break;
                content.resize(length % (content.size() + 1));
                check(::truncate(path.c_str(), off_t(content.size())) == 0, "truncate failed");
                only_grew = false;
                break;
            case 4:  // the file or directory is removed
                check(::unlink(path.c_str()) == 0 || ::rmdir(path.c_str()) == 0 || at == At::missing,
                      "remove failed");
                at = At::missing;
                content.clear();
                identity = Identity::maybe;
                only_grew = false;
                break;
            case 5:  // a directory takes the name
                if (at != At::missing) break;
                check(::mkdir(path.c_str(), 0700) == 0, "mkdir failed");
                at = At::directory;
                break;
            default:
                look();
        }
    }
    look();
    return 0;
}
