#pragma once

// Reads an image's width and height from its file header, for the PNG and
// JPEG layouts whose header the image library (Pillow) accepts without any
// doubt. Everything else is a delegate status, so that the set of files that
// open and their sizes stay exactly the library's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.hpp"

namespace plimso::core::decode {

// An image's width and height in pixels.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size in a header held in memory (the whole file or its first bytes):
// a plain PNG or JPEG header gives its size, anything else is delegate.
Result<Size> probe_header(const unsigned char* data, std::size_t size);

// Probes the file at path, reading at most the first 256 KiB. Only regular
// files are opened, without blocking: an os_error means the file cannot be
// opened for reading at all (the library cannot open it either); a FIFO, a
// device, a name with a NUL byte or a header the probe does not know is
// delegate.
Result<Size> probe_file(const std::string& path);

}  // namespace plimso::core::decode
