/*
 * Implements the escaping, path and whole-file helpers declared in the header. The two appenders
 * grow a caller's string in place, scanning the input once and copying each unchanged run with one
 * append. The file functions wrap raw POSIX calls and return 0 or an errno value instead of
 * throwing. write_file builds on write_all, every open uses close-on-exec, and no function keeps
 * state between calls.
 */
#include "core/voc/text_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plimso::core::voc {

void append_xml_text(std::string& out, std::string_view text) {
    // start marks the first byte not yet copied; each entity first flushes the run before it, so
    // "a<b" appends "a", then "&lt;", then "b" in the final append.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            // continue applies to the for loop, not the switch, so ordinary bytes only advance i
            // and stay in the pending run.
            default: continue;
        }
        out.append(text.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(text.substr(start));
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 15];
    out += kHex[(unit >> 8) & 15];
    out += kHex[(unit >> 4) & 15];
    out += kHex[unit & 15];
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // Bytes are read as unsigned so the range tests treat bytes 0x80 and above as non-ASCII rather
    // than as negative values.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            // The outer test already proved the first byte printable; the whole printable run is
            // then copied with a single append.
            const auto* run = p;
            while (p < end && *p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') ++p;
            out.append(reinterpret_cast<const char*>(run), p - run);
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: append_u_escape(out, c);
            }
            ++p;
            continue;
        }
        // Decode one UTF-8 sequence; the texts come from decoded interpreter
        // strings or a validating parser, so they are well formed.
        unsigned cp;
        int extra;
        // The lead byte picks the payload bits and the continuation count; every byte from 0x80 to
        // 0xdf is handled as a two-byte lead.
        if (c >= 0xf0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else {
            cp = c & 0x1f;
            extra = 1;
        }
        ++p;
        // The p < end test stops a sequence cut off at the end of the text from reading past it.
        for (int k = 0; k < extra && p < end; ++k, ++p) cp = (cp << 6) | (*p & 0x3f);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xd800 | (cp >> 10));
            append_u_escape(out, 0xdc00 | (cp & 0x3ff));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

std::string path_join(std::string_view first, std::string_view second) {
    // An empty second part keeps the first and adds a slash when it lacks one: "a" and "" give
    // "a/".
    if (!second.empty() && second.front() == '/') return std::string(second);
    std::string joined(first);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined.append(second);
    return joined;
}

int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // A short write returns fewer bytes than asked; the loop advances p and writes the rest.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // An interrupted write is retried; any other errno returns at once, possibly after
            // part of data was written.
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int write_file(const std::string& path, std::string_view data) {
    // The old content is overwritten in place and only a longer tail cut off
    // afterwards: the file ends up the same as after a truncating open, but
    // without the flush that file systems start on truncation to zero.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    struct stat st;
    // Only regular files are truncated; for pipes or devices st_size is not a file length.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = write_all(fd, data);
    // The tail is cut only after a successful write and only when the old file was longer: 100 old
    // bytes and 40 new ones leave 40.
    if (err == 0 && regular && st.st_size > static_cast<off_t>(data.size()) &&
        ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
        err = errno;
    }
    // A close error is reported only when nothing failed earlier, so the first error wins.
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    // A directory can be opened read-only, so it is detected here and reported as EISDIR.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    out.clear();
    // The size only sizes the reservation; reading goes on until read returns 0, so files
    // reporting size 0 or growing meanwhile are still read whole.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return err;
}

void make_dirs(const std::string& path) {
    if (path.empty()) return;
    // i runs up to size so the full path is the last prefix: "a/b/c" tries "a", "a/b", then
    // "a/b/c".
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            // Prefixes ending in '/' from doubled or trailing slashes are skipped; starting at 1
            // also skips the empty prefix of an absolute path.
            if (path[i - 1] == '/') continue;
            std::string part = path.substr(0, i);
            // A failing mkdir ends the walk only when the prefix does not exist; an existing
            // prefix lets the walk go on.
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                struct stat st;
                if (::stat(part.c_str(), &st) != 0) return;
            }
        }
    }
}

bool is_regular_file(const std::string& path) {
    // A name with a NUL byte names no file (the interpreter refuses it too).
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace plimso::core::voc
