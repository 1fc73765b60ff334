// The rotation of the dropout_rotate module: Rotate, which turns an image
// about its centre, keeping its size; the pixel work is
// core/augment/rotate.hpp.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/augment/rotate.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "vexmora/plimso/transform/ops/dropout_rotate/dropout_rotate.hpp"

namespace augment = plimso::core::augment;
namespace raster = plimso::core::raster;

namespace plimso::dropout_rotate {

namespace {

// Interned texts of the attribute names read on every call.
struct Names {
    PyObject *border_mode = ph::interned("border_mode"), *value = ph::interned("value");
};

// The border value per channel: None is 0, a number every channel, a
// sequence channel by channel (missing channels 0, extra elements unused).
std::array<double, 4> border_value(py::handle value) {
    // There are four slots, one per channel for up to four channels; unused slots stay 0.
    std::array<double, 4> out{0, 0, 0, 0};
    if (value.is_none()) return out;
    auto real = [](py::handle v) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    };
    // A plain number fills every channel, so 255 gives {255, 255, 255, 255}. A sequence fills in
    // order, so (10, 20) gives {10, 20, 0, 0}.
    if (PyNumber_Check(value.ptr()) && !PySequence_Check(value.ptr())) {
        out.fill(real(value));
        return out;
    }
    // Anything that cannot be iterated raises TypeError with this message.
    py::object items = ph::steal(PySequence_Fast(value.ptr(), "Rotate value must be None, a number or a sequence of numbers"));
    const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(items.ptr()), 4);
    for (Py_ssize_t k = 0; k < n; ++k) out[k] = real(PySequence_Fast_GET_ITEM(items.ptr(), k));
    return out;
}

augment::Border border_of(py::handle mode) {
    // The code goes through whole first, so a non-integer raises TypeError; 0 to 4 are cast
    // straight to Border, and 5 or -1 raise ValueError.
    const std::int64_t code = whole(mode);
    if (code < 0 || code > 4) {
        ph::raise_value_error("Rotate border_mode must be one of OpenCV's border codes 0 (constant), 1 (replicate), "
                              "2 (reflect), 3 (wrap) or 4 (reflect 101), not " + std::to_string(code));
    }
    return static_cast<augment::Border>(code);
}

py::array rotate_apply(py::object self, py::object img, py::object angle_value) {
    py::array image = ph::as_array(img);
    const auto element = ph::pixel_element_of(image.dtype());
    // The shape is checked first, then the dtype, then the channel count, so each error names one
    // fault.
    if (image.ndim() != 2 && image.ndim() != 3) {
        ph::raise_value_error("Rotate needs an image array of shape (height, width) or (height, width, channels), not " +
                              shape_text(image));
    }
    // This probe has only its element type set, so rotatable tests the dtype alone before a raster
    // is built over the array.
    raster::Raster probe;
    if (element) probe.element = *element;
    if (!element || !augment::rotatable(probe)) {
        ph::raise_type_error("Rotate cannot rotate an array of dtype " + dtype_text(image) +
                             " (uint8, uint16, int16, float32 and float64 can be rotated)");
    }
    // Now built over the real array, rotatable also checks the channel count, so a shape such as
    // (h, w, 5) is rejected here.
    probe = ph::raster_of(image, *element);
    if (!augment::rotatable(probe)) {
        ph::raise_value_error("Rotate needs 1 to 4 channels, not an array of shape " + shape_text(image));
    }
    // The angle goes through float(); NaN and the infinities are rejected after conversion.
    const double angle = PyFloat_AsDouble(angle_value.ptr());
    if (angle == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(angle)) ph::raise_value_error("Rotate angle must be a finite number of degrees");
    // border_mode and value are read on every call, so reconfiguring them between calls, as
    // pixelops does, takes effect.
    const augment::Border border = border_of(ph::attr(self, ph::names<Names>().border_mode));
    const std::array<double, 4> value = border_value(ph::attr(self, ph::names<Names>().value));

    py::array source = ph::dense_native(image);
    // The output has the source's dtype and shape; augment::rotate writes its pixels.
    py::array out(source.dtype(), std::vector<py::ssize_t>(source.shape(), source.shape() + source.ndim()));
    const raster::Raster in = ph::raster_of(source, *element), target = ph::raster_of(out, *element);
    // The GIL is released for the pixel loop, which uses only the C++ rasters, angle, border and
    // value built above; ph::check is given rotate's result.
    ph::check(ph::without_gil([&] { return augment::rotate(in, target, angle, border, value); }));
    return out;
}

void rotate_init(py::object self, py::object limit, py::object border_mode, py::object value, py::object always_apply,
                 py::object p) {
    // The settings are stored as given, with no checks; border_mode and value are first checked
    // when apply reads them.
    ph::set_attr(self, "limit", limit);
    ph::set_attr(self, "border_mode", border_mode);
    ph::set_attr(self, "value", value);
    ph::set_attr(self, "always_apply", always_apply);
    ph::set_attr(self, "p", p);
}

}  // namespace

void register_rotate(py::module_& m) {
    // A plain class: its settings are ordinary instance attributes.
    py::object rotate = ph::new_class("Rotate", py::tuple(), m.attr("__name__"),
                                      "Rotate an image about its centre, bilinear, keeping its size.");
    ph::add_initializer(rotate, &rotate_init, py::arg("limit") = 90,
                        py::arg("border_mode") = static_cast<int>(augment::Border::reflect_101),
                        py::arg("value") = py::none(), py::arg("always_apply") = false, py::arg("p") = 0.5);
    ph::add_method(rotate, "apply", &rotate_apply, py::arg("img"), py::arg("angle"),
                   "Return img rotated by angle degrees counter-clockwise about its centre, bilinear, the same "
                   "size; the uncovered area follows border_mode (OpenCV's codes) and, for the constant mode, "
                   "value.");
    ph::set_attr(m, "Rotate", rotate);
}

}  // namespace plimso::dropout_rotate
