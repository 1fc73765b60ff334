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

#include "core/pixels/raster.hpp"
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
inline std::optional<core::pixels::Element> element_of(const py::dtype& dtype) {
    using core::pixels::Element;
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
inline core::pixels::Raster raster_of(const py::array& array, core::pixels::Element element) {
    core::pixels::Raster raster;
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

// The rows of `image` (a Pillow image, already loaded) when its pixel memory
// has the mode `mode` and the size width x height and the library exposes
// its row pointers; nothing otherwise, and callers then take numpy's route
// (numpy.asarray, Image.fromarray), which gives the same pixels.
inline std::optional<PillowRows> pillow_rows(py::handle image, std::string_view mode, std::int64_t width,
                                             std::int64_t height) {
    static PyObject* const im_name = interned("im");
    static PyObject* const mode_name = interned("mode");
    static PyObject* const size_name = interned("size");
    static PyObject* const pointers_name = interned("unsafe_ptrs");
    PillowRows found;
    found.core = steal(PyObject_GetAttr(image.ptr(), im_name));
    py::object core_mode = steal(PyObject_GetAttr(found.core.ptr(), mode_name));
    if (utf8(core_mode) != mode) return std::nullopt;
    auto size = unpack<2>(steal(PyObject_GetAttr(found.core.ptr(), size_name)));
    if (saturated_count(size[0]) != width || saturated_count(size[1]) != height) return std::nullopt;
    PyObject* pointers = PyObject_GetAttr(found.core.ptr(), pointers_name);
    if (pointers == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object held = py::reinterpret_steal<py::object>(pointers);
    if (!PyTuple_Check(pointers)) return std::nullopt;
    for (py::handle entry : py::reinterpret_borrow<py::tuple>(pointers)) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return std::nullopt;
        PyObject* name = PyTuple_GET_ITEM(entry.ptr(), 0);
        PyObject* value = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "image") != 0 || !PyLong_Check(value)) {
            continue;
        }
        void* address = PyLong_AsVoidPtr(value);
        if (address == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (address == nullptr && height > 0) return std::nullopt;
        found.rows = static_cast<std::uint8_t* const*>(address);
        return found;
    }
    return std::nullopt;
}

}  // namespace plimso::pyhelp
