#pragma once

// Pixel buffers between the interpreter and the core: numpy arrays as the
// core's dense rasters, and the rows of a Pillow image's own pixel memory.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/augment/raster.hpp"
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

// The core's element type for a numpy dtype, or nothing for a type the core
// does not handle (complex, object, half precision, strings...).
inline std::optional<core::augment::Element> element_of(const py::dtype& dtype) {
    using core::augment::Element;
    const auto size = dtype.itemsize();
    switch (dtype.kind()) {
        case 'b': return size == 1 ? std::optional(Element::boolean) : std::nullopt;
        case 'u':
            if (size == 1) return Element::u8;
            if (size == 2) return Element::u16;
            if (size == 4) return Element::u32;
            if (size == 8) return Element::u64;
            return std::nullopt;
        case 'i':
            if (size == 1) return Element::i8;
            if (size == 2) return Element::i16;
            if (size == 4) return Element::i32;
            if (size == 8) return Element::i64;
            return std::nullopt;
        case 'f':
            if (size == 4) return Element::f32;
            if (size == 8) return Element::f64;
            return std::nullopt;
        default: return std::nullopt;
    }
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
inline core::augment::Raster raster_of(const py::array& array, core::augment::Element element) {
    core::augment::Raster raster;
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

}  // namespace plimso::pyhelp
