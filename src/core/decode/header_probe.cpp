#include "core/decode/header_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/files/files.hpp"

namespace plimso::core::decode {

namespace {

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
    static std::uint32_t table[256];
    static const bool ready = [] {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
unsigned be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

// The status of a header the probe does not decide: the library must.
Status undecided() { return Status::delegate(); }

const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The colour-space chunks whose handling in the library cannot fail once
// their checksum is good and they have the length checked here.
bool plain_colour_chunk(const unsigned char* kind, std::uint32_t length) {
    if (std::memcmp(kind, "gAMA", 4) == 0) return length >= 4;
    if (std::memcmp(kind, "sRGB", 4) == 0) return length >= 1;
    if (std::memcmp(kind, "pHYs", 4) == 0) return length >= 9;
    if (std::memcmp(kind, "cHRM", 4) == 0) return length % 4 == 0;
    return false;
}

// Signature, an IHDR of 13 bytes with a good checksum, a bit depth and colour
// type the library maps to a mode, filter method 0, then only plain colour
// chunks before IDAT: the library reads exactly these chunks and stops at IDAT.
Result<Size> probe_png(const unsigned char* d, std::size_t n) {
    const Status r = undecided();
    if (n < 41) return r;
    if (be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0) return r;
    const unsigned char* s = d + 16;
    if (crc32(d + 12, 17) != be32(d + 29)) return r;
    unsigned depth = s[8], colour = s[9];
    bool known = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                 (colour == 2 && (depth == 8 || depth == 16)) ||
                 (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                 (colour == 4 && (depth == 8 || depth == 16)) || (colour == 6 && (depth == 8 || depth == 16));
    if (!known || s[11] != 0) return r;
    std::size_t at = 33;
    for (;;) {
        if (n - at < 8) return r;
        std::uint32_t length = be32(d + at);
        const unsigned char* kind = d + at + 4;
        if (std::memcmp(kind, "IDAT", 4) == 0) break;
        // The chunk needs its length, kind, data and checksum inside the
        // header read: 12 bytes beside the data.
        if (!plain_colour_chunk(kind, length) || n - at < 12 || n - at - 12 < length) return r;
        if (crc32(kind, 4 + std::size_t(length)) != be32(kind + 4 + length)) return r;
        at += 12 + std::size_t(length);
    }
    std::uint32_t w = be32(s), h = be32(s + 4);
    if (w == 0 || h == 0) return r;
    return Size{w, h};
}

// Sequential reads over a header held in memory.
struct Cursor {
    const unsigned char* d;
    std::size_t n;
    std::size_t pos = 0;
};

bool starts(const unsigned char* s, std::size_t len, const char* tag, std::size_t tag_len) {
    return len >= tag_len && std::memcmp(s, tag, tag_len) == 0;
}

// SOI, then markers without padding or junk, each from the set whose handling
// in the library cannot fail or change the outcome once the checks below
// pass, up to the start of scan.
Result<Size> probe_jpeg(const unsigned char* d, std::size_t n) {
    const Status r = undecided();
    Cursor c{d, n, 3};
    bool have_frame = false;
    unsigned width = 0, height = 0;
    for (;;) {
        if (c.n - c.pos < 3) return r;
        unsigned m = d[c.pos];
        std::size_t at = c.pos + 1;
        unsigned length = be16(d + at);
        if (length < 2) return r;
        std::size_t body = at + 2;
        std::size_t len = length - 2;
        if (n - body < len) return r;
        const unsigned char* s = d + body;
        bool sof = (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) || m == 0xde;
        if (sof) {
            if (len < 6 || (len - 6) % 3 != 0 || s[0] != 8) return r;
            if (s[5] != 1 && s[5] != 3 && s[5] != 4) return r;
            height = be16(s + 1);
            width = be16(s + 3);
            have_frame = true;
        } else if (m == 0xdb) {
            std::size_t k = 0;
            while (k < len) {
                std::size_t table = 1 + ((s[k] >> 4) == 0 ? 64 : 128);
                if (len - k < table) return r;
                k += table;
            }
        } else if (m >= 0xe0 && m <= 0xef) {
            if (m == 0xe0 && starts(s, len, "JFIF", 4) && len < 7) return r;
            if (m == 0xe1 && starts(s, len, "Exif\0", 5)) return r;
            if (m == 0xe2 && (starts(s, len, "ICC_PROFILE\0", 12) || starts(s, len, "MPF\0", 4))) return r;
            if (m == 0xed && starts(s, len, "Photoshop 3.0\0", 14)) return r;
            if (m == 0xee && starts(s, len, "Adobe", 5) && len < 7) return r;
        } else if (m == 0xc4 || m == 0xcc || m == 0xdc || m == 0xdd || m == 0xdf || m == 0xfe || m == 0xda) {
            // Skipped by the library.
        } else {
            return r;
        }
        c.pos = body + len;
        if (m == 0xda) break;
        if (c.n - c.pos < 2 || d[c.pos] != 0xff) return r;
        c.pos += 1;
    }
    if (!have_frame || width == 0 || height == 0) return r;
    return Size{width, height};
}

}  // namespace

Result<Size> probe_header(const unsigned char* d, std::size_t n) {
    if (n >= 8 && std::memcmp(d, kPng, 8) == 0) return probe_png(d, n);
    if (n >= 4 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return probe_jpeg(d, n);
    return undecided();
}

Result<Size> probe_file(const std::string& path) {
    Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
    if (!file.ok()) return file.status();
    // JPEG headers with large application segments need more than the first
    // block; 256 KiB covers nearly every camera file, the rest asks the library.
    constexpr std::size_t kFirst = 4096, kMost = 262144;
    unsigned char first[kFirst];
    std::size_t got = 0;
    bool at_end = false;
    // Reads into buffer up to size; a short read of a regular file is its end.
    auto fill = [&](unsigned char* buffer, std::size_t size) {
        while (got < size && !at_end) {
            ssize_t k = ::read(file->get(), buffer + got, size - got);
            if (k < 0 && errno == EINTR) continue;
            // A read error leaves the decision to the library, as does a short header.
            if (k <= 0 || static_cast<std::size_t>(k) < size - got) at_end = true;
            if (k > 0) got += static_cast<std::size_t>(k);
        }
    };
    fill(first, kFirst);
    Result<Size> probed = probe_header(first, got);
    if (probed.ok() || at_end) return probed;
    std::string more;
    Status s = capture([&] {
        more.resize(kMost);
        std::memcpy(more.data(), first, got);
        fill(reinterpret_cast<unsigned char*>(more.data()), kMost);
        return Status::success();
    });
    if (!s.ok()) return s;
    return probe_header(reinterpret_cast<const unsigned char*>(more.data()), got);
}

}  // namespace plimso::core::decode
