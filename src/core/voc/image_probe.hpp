#pragma once

// Reads an image's width and height from its file header, for the PNG and
// JPEG layouts whose header the image library (Pillow) accepts without any
// doubt. Everything else is left to the library, so that the set of files
// that open and their sizes stay exactly the library's.

#include <cstdint>
#include <string>

namespace plimso::core::voc {

// What the header reader learnt about one file.
struct ImageProbe {
    enum Status {
        size_known,   // a plain PNG or JPEG header: width and height are set
        open_failed,  // the file cannot be opened for reading at all
        ask_library,  // anything else: the image library must decide
    } status = ask_library;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Probes the file at path; reads only the header bytes.
ImageProbe probe_image(const std::string& path);

// Probes a header held in memory (the whole file or its first bytes).
ImageProbe probe_image_bytes(const unsigned char* data, std::size_t size);

}  // namespace plimso::core::voc
