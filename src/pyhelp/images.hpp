#pragma once

// Pixel buffers between the interpreter and the core: numpy arrays as the
// core's dense rasters, the rows of a Pillow image's own pixel memory, and
// the conversions of images between Pillow and numpy that copy colour and
// grey pixels straight from and into those rows, with the values of numpy's
// and Pillow's own route.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/raster/convert.hpp"
#include "core/raster/raster.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/objects.hpp"
#include "pyhelp/text.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// A numpy function, looked up once and kept for the life of the process.
inline py::handle numpy_function(const char* name) {
    return py::object(py::module_::import("numpy").attr(name)).release();
}

// numpy.asarray(value): the array itself, or numpy's array of it.
inline py::array as_array(py::handle value) {
    static const py::handle asarray = numpy_function("asarray");
    return py::reinterpret_steal<py::array>(steal(PyObject_CallOneArg(asarray.ptr(), value.ptr())).release());
}

// The element type of a numpy dtype when the pixel routines take it
// (core/raster's holds_pixels), or nothing (complex, object, half precision,
// strings...).
inline std::optional<core::raster::Element> pixel_element_of(const py::dtype& dtype) {
    const auto element = core::raster::element_of(dtype.char_(), static_cast<std::size_t>(dtype.itemsize()));
    if (!element || !core::raster::holds_pixels(*element)) return std::nullopt;
    return element;
}

// Whether a dtype stores its elements in the machine's byte order.
inline bool native_order(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    return std::endian::native == std::endian::little ? order != '>' : order != '<';
}

// The same values as a C-contiguous array in the machine's byte order: the
// array itself when it is one, else numpy's copy.
inline py::array dense_native(py::array array) {
    static const py::handle ascontiguousarray = numpy_function("ascontiguousarray");
    py::dtype dtype = array.dtype();
    if (!native_order(dtype)) {
        array = py::reinterpret_steal<py::array>(
            array.attr("astype")(dtype.attr("newbyteorder")("=")).release());
    }
    if (!(array.flags() & py::array::c_style)) {
        array = py::reinterpret_steal<py::array>(
            steal(PyObject_CallOneArg(ascontiguousarray.ptr(), array.ptr())).release());
    }
    return array;
}

// A new C-contiguous array in the machine's byte order with the same values
// (never the array itself).
inline py::array dense_copy(const py::array& array) {
    py::dtype dtype = array.dtype();
    if (native_order(dtype) && (array.flags() & py::array::c_style)) {
        py::array out(dtype, std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
        std::memcpy(out.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
        return out;
    }
    py::object target = native_order(dtype) ? py::object(dtype) : dtype.attr("newbyteorder")("=");
    return py::reinterpret_steal<py::array>(array.attr("astype")(target, py::arg("order") = "C").release());
}

// The raster of a dense native array of 2 dimensions (one channel) or 3
// (the last one the channels). The core writes through it only into arrays
// the caller made for the purpose.
inline core::raster::Raster raster_of(const py::array& array, core::raster::Element element) {
    core::raster::Raster raster;
    raster.data = const_cast<void*>(array.data());
    raster.height = array.shape(0);
    raster.width = array.shape(1);
    raster.channels = array.ndim() == 3 ? array.shape(2) : 1;
    raster.element = element;
    return raster;
}

// The pixel memory of a loaded Pillow image, one pointer per row. The image
// library keeps a colour pixel in 4 bytes (red, green, blue and a fourth)
// and a grey one in 1; `core` holds the memory alive.
struct PillowRows {
    py::object core;
    std::uint8_t* const* rows = nullptr;
};

// The start of the image record that the capsule of Image.getim() points to
// (Pillow's ImagingMemoryInstance), up to the row pointers and the pixel
// geometry; its layout is checked against the image before it is trusted.
struct PillowImageRecord {
    char mode[7];  // the mode's name, NUL-terminated
    int type, depth, bands, xsize, ysize;
    void* palette;
    std::uint8_t** image8;
    std::int32_t** image32;
    std::uint8_t** image;  // the rows
    char* block;
    void* blocks;
    int pixelsize, linesize;
};

// The rows of `image` (a Pillow image, already loaded) when its pixel memory
// has the mode `mode` and the size width x height; nothing otherwise, and
// callers then take numpy's route (numpy.asarray, Image.fromarray), which
// gives the same pixels. The rows are read through the image's capsule,
// Image.getim(), the access Pillow supports for C code (its row-pointer
// attribute is private and deprecated); a record whose mode, size and row
// geometry do not match the image's is not read.
inline std::optional<PillowRows> pillow_rows(py::handle image, std::string_view mode, std::int64_t width,
                                             std::int64_t height) {
    static PyObject* const getim_name = interned("getim");
    static PyObject* const im_name = interned("im");
    static constexpr const char* kCapsuleName = "PIL Imaging";
    py::object capsule = steal(PyObject_CallMethodNoArgs(image.ptr(), getim_name));
    if (!PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) return std::nullopt;
    PillowRows found;
    found.core = steal(PyObject_GetAttr(image.ptr(), im_name));
    const auto* record = static_cast<const PillowImageRecord*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
    if (record == nullptr) throw py::error_already_set();
    const int pixel_bytes = mode == "L" ? 1 : 4;
    const std::string_view record_mode(record->mode, strnlen(record->mode, sizeof record->mode));
    if (record_mode != mode || record->xsize != width || record->ysize != height ||
        record->pixelsize != pixel_bytes || static_cast<std::int64_t>(record->linesize) != width * pixel_bytes ||
        (record->image == nullptr && height > 0)) {
        return std::nullopt;
    }
    found.rows = record->image;
    return found;
}

// Interned texts of the names the conversions below use on every call.
struct ImageNames {
    PyObject *Image = interned("Image"), *mode = interned("mode"), *size = interned("size"),
             *convert = interned("convert"), *load = interned("load"), *new_ = interned("new"),
             *fromarray = interned("fromarray"), *asarray = interned("asarray"), *ndarray = interned("ndarray"),
             *uint8 = interned("uint8"), *RGB = interned("RGB");
};

// The dense 8-bit copy of a loaded Pillow image's own rows for the modes "L"
// (height x width), "RGB" and "RGBA" (height x width x 3 or 4), or nothing
// when Pillow does not expose them.
inline std::optional<py::array> pillow_pixels(py::handle image, std::string_view mode) {
    auto size = unpack<2>(attr(image, names<ImageNames>().size));
    const std::int64_t width = saturated_count(size[0]), height = saturated_count(size[1]);
    auto rows = pillow_rows(image, mode, width, height);
    if (!rows) return std::nullopt;
    const int channels = mode == "L" ? 1 : mode == "RGB" ? 3 : 4;
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    py::array_t<std::uint8_t> out(shape);
    core::raster::read_rows(rows->rows, height, width, channels == 1 ? 1 : 4, channels, out.mutable_data());
    return out;
}

// Whether the numpy array of a Pillow image of this mode holds grey or
// red-green-blue(-alpha) levels. The array of any other mode (palette
// indices, bilevel booleans, CMYK, YCbCr, LAB, HSV, premultiplied alpha)
// would come back as wrong colours.
inline bool array_holds_levels(std::string_view mode) {
    for (std::string_view m : {"L", "LA", "RGB", "RGBA", "RGBX", "I", "F"}) {
        if (mode == m) return true;
    }
    return mode.substr(0, 4) == "I;16";
}

// An image as an array: for an instance of Image.Image (`Image` the caller's
// Pillow module), numpy.asarray's values (`np` the caller's numpy), after a
// conversion to RGB when the image's array would hold no levels; colour and
// grey pixels are copied straight from the image's own rows where Pillow
// exposes them. Any other object is returned as it is.
inline py::object image_array(py::handle Image, py::handle np, py::object image) {
    const ImageNames& n = names<ImageNames>();
    const int found = PyObject_IsInstance(image.ptr(), attr(Image, n.Image).ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return image;
    py::object mode_text = attr(image, n.mode);
    std::string_view mode = utf8(mode_text).value_or("");
    if (!array_holds_levels(mode)) {
        image = attr(image, n.convert)(py::handle(n.RGB));
        mode = "RGB";
    }
    if (mode == "L" || mode == "RGB" || mode == "RGBA") {
        attr(image, n.load)();
        if (auto array = pillow_pixels(image, mode)) return *array;
    }
    return attr(np, n.asarray)(image);
}

// A new RGB image (Image.new of the caller's Pillow module) of the dense
// 8-bit pixels (height x width x channels, channels 1, 3 or 4), written
// straight into its rows as Image.fromarray(...).convert("RGB") makes them:
// grey copied to all three channels, a fourth channel dropped. The fourth
// byte of each pixel, which Pillow's reading never shows, is `fourth`: 255
// as Pillow's conversions write it, 0 as its resize leaves it. Nothing when
// Pillow does not expose the new image's rows.
inline std::optional<py::object> rgb_image_of(py::handle Image, const std::uint8_t* pixels, std::int64_t height,
                                              std::int64_t width, int channels, std::uint8_t fourth) {
    const ImageNames& n = names<ImageNames>();
    py::object image = attr(Image, n.new_)(py::handle(n.RGB), py::make_tuple(width, height));
    auto rows = pillow_rows(image, "RGB", width, height);
    if (!rows) return std::nullopt;
    core::raster::write_rgb_rows(pixels, height, width, channels, fourth, rows->rows);
    return image;
}

// An array as an RGB Pillow image (`Image` and `np` the caller's modules):
// cast to 8 bits (levels outside 0..255 clipped rather than wrapped), made
// an image and converted to RGB. Any other object is returned as it is.
inline py::object rgb_image(py::handle Image, py::handle np, py::object value) {
    const ImageNames& n = names<ImageNames>();
    if (!py::isinstance(value, attr(np, n.ndarray))) return value;
    py::array array = py::reinterpret_borrow<py::array>(value);
    const auto element = pixel_element_of(array.dtype());
    if (!element) {
        py::object image = attr(Image, n.fromarray)(attr(np, n.uint8)(array));
        return attr(image, n.convert)(py::handle(n.RGB));
    }
    array = dense_native(array);
    if (*element != core::raster::Element::u8) {
        py::array_t<std::uint8_t> levels(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
        core::raster::to_u8(raster_of(array, *element), levels.mutable_data());
        array = levels;
    }
    if (array.ndim() == 2 || (array.ndim() == 3 && (array.shape(2) == 3 || array.shape(2) == 4))) {
        const int channels = array.ndim() == 2 ? 1 : static_cast<int>(array.shape(2));
        if (auto image = rgb_image_of(Image, static_cast<const std::uint8_t*>(array.data()), array.shape(0),
                                      array.shape(1), channels, 255)) {
            return *image;
        }
    }
    return attr(attr(Image, n.fromarray)(array), n.convert)(py::handle(n.RGB));
}

}  // namespace plimso::pyhelp
