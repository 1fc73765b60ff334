// The two image transforms the augmentation operations are built on: a
// coarse dropout, which fills rectangular holes of an image with one level,
// and a rotation about the image centre. Their settings are plain, writable
// attributes, as the operations reconfigure one object on every call; the
// random choices come from the interpreter's `random` module, so that one
// random.seed reproduces a whole augmented epoch. The pixel work is in
// core/pixels.

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/pixels/holes.hpp"
#include "core/pixels/rotate.hpp"
#include "pyhelp/images.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace pixels = plimso::core::pixels;

namespace {

// `random` is read from the module when drawing, so that callers can replace it.
ph::ModuleGlobals globals;

// Settings of a coarse dropout; a None minimum given to the constructor
// stands for the maximum.
struct CoarseDropout {
    py::object max_holes, max_height, max_width, min_holes, min_height, min_width, fill_value, always_apply, p;
};

// Settings of a rotation; `limit` and `p` are kept for callers, `apply`
// reads `border_mode` and `value`.
struct Rotate {
    py::object limit, border_mode, value, always_apply, p;
};

std::string shape_text(const py::array& array) { return py::str(array.attr("shape")).cast<std::string>(); }
std::string dtype_text(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// A Python integer as a count or coordinate (beyond 64 bits it saturates).
std::int64_t whole(py::handle value) { return ph::saturated_count(ph::steal(PyNumber_Index(value.ptr()))); }

// ---------------------------------------------------------------------------
// Coarse dropout

py::dict dropout_params(py::object self, py::handle params) {
    py::object shape = ph::item(params, py::str("image")).attr("shape");
    const std::int64_t height = whole(ph::item(shape, py::int_(0)));
    const std::int64_t width = whole(ph::item(shape, py::int_(1)));
    // random.randint of the process-wide generator, as it is now.
    py::object randint = globals.get("random").attr("randint");
    py::object min_height = self.attr("min_height"), max_height = self.attr("max_height");
    py::object min_width = self.attr("min_width"), max_width = self.attr("max_width");

    py::list holes;
    const std::int64_t count = whole(randint(self.attr("min_holes"), self.attr("max_holes")));
    for (std::int64_t i = 0; i < count; ++i) {
        // A hole larger than the image is cut to it, so that its position
        // can still be drawn; a negative size gives an empty hole.
        const std::int64_t hole_height = std::clamp<std::int64_t>(whole(randint(min_height, max_height)), 0, height);
        const std::int64_t hole_width = std::clamp<std::int64_t>(whole(randint(min_width, max_width)), 0, width);
        const std::int64_t top = whole(randint(0, height - hole_height));
        const std::int64_t left = whole(randint(0, width - hole_width));
        holes.append(py::make_tuple(left, top, left + hole_width, top + hole_height));
    }
    py::dict result;
    result["holes"] = holes;
    return result;
}

// A fill level as the core takes it: integers exactly (saturating beyond
// 64 bits), anything else through float().
long double fill_level(py::handle value) {
    if (PyIndex_Check(value.ptr())) {
        py::object number = ph::steal(PyNumber_Index(value.ptr()));
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return static_cast<long double>(small);
        if (overflow < 0) return -HUGE_VALL;
        const unsigned long long big = PyLong_AsUnsignedLongLong(number.ptr());
        if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return HUGE_VALL;
        }
        return static_cast<long double>(big);
    }
    const double real = PyFloat_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return real;
}

std::vector<pixels::Hole> read_holes(py::handle holes) {
    std::vector<pixels::Hole> out;
    for (py::handle hole : holes) {
        auto corners = ph::unpack<4>(hole);
        out.push_back({whole(corners[0]), whole(corners[1]), whole(corners[2]), whole(corners[3])});
    }
    return out;
}

// A new native array with the image's values (never the caller's array).
py::array native_copy(const py::array& array) {
    py::object dtype = array.dtype();
    if (!ph::truth(dtype.attr("isnative"))) dtype = dtype.attr("newbyteorder")("=");
    return py::reinterpret_steal<py::array>(array.attr("astype")(dtype, py::arg("order") = "C").release());
}

py::array dropout_apply(py::object /*self*/, py::handle img, py::handle fill_value, py::handle holes) {
    py::array image = ph::as_array(img);
    const auto element = ph::element_of(image.dtype());
    if (!element) ph::raise_type_error("CoarseDropout cannot fill an array of dtype " + dtype_text(image));
    if (image.ndim() != 2 && image.ndim() != 3) {
        ph::raise_value_error("CoarseDropout needs an image array of shape (height, width) or "
                              "(height, width, channels), not " + shape_text(image));
    }
    const long double level = fill_level(fill_value);
    const std::vector<pixels::Hole> chosen = read_holes(holes);
    py::array out = native_copy(image);
    pixels::fill_holes(ph::raster_of(out, *element), chosen, level);
    return out;
}

// ---------------------------------------------------------------------------
// Rotation

// The border value per channel: None is 0, a number every channel, a
// sequence channel by channel (missing channels 0, extra elements unused).
std::array<double, 4> border_value(py::handle value) {
    std::array<double, 4> out{0, 0, 0, 0};
    if (value.is_none()) return out;
    auto real = [](py::handle v) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    };
    if (PyNumber_Check(value.ptr()) && !PySequence_Check(value.ptr())) {
        out.fill(real(value));
        return out;
    }
    py::object items = ph::steal(PySequence_Fast(value.ptr(), "Rotate value must be None, a number or a sequence of numbers"));
    const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(items.ptr()), 4);
    for (Py_ssize_t k = 0; k < n; ++k) out[k] = real(PySequence_Fast_GET_ITEM(items.ptr(), k));
    return out;
}

pixels::Border border_of(py::handle mode) {
    const std::int64_t code = whole(mode);
    if (code < 0 || code > 4) {
        ph::raise_value_error("Rotate border_mode must be one of OpenCV's border codes 0 (constant), 1 (replicate), "
                              "2 (reflect), 3 (wrap) or 4 (reflect 101), not " + std::to_string(code));
    }
    return static_cast<pixels::Border>(code);
}

py::array rotate_apply(py::object self, py::handle img, py::handle angle_value) {
    py::array image = ph::as_array(img);
    const auto element = ph::element_of(image.dtype());
    if (image.ndim() != 2 && image.ndim() != 3) {
        ph::raise_value_error("Rotate needs an image array of shape (height, width) or (height, width, channels), not " +
                              shape_text(image));
    }
    pixels::Raster probe;
    if (element) probe.element = *element;
    if (!element || !pixels::rotatable(probe)) {
        ph::raise_type_error("Rotate cannot rotate an array of dtype " + dtype_text(image) +
                             " (uint8, uint16, int16, float32 and float64 can be rotated)");
    }
    probe = ph::raster_of(image, *element);
    if (!pixels::rotatable(probe)) {
        ph::raise_value_error("Rotate needs 1 to 4 channels, not an array of shape " + shape_text(image));
    }
    const double angle = PyFloat_AsDouble(angle_value.ptr());
    if (angle == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(angle)) ph::raise_value_error("Rotate angle must be a finite number of degrees");
    const pixels::Border border = border_of(self.attr("border_mode"));
    const std::array<double, 4> value = border_value(self.attr("value"));

    py::array source = ph::dense_native(image);
    py::array out(source.dtype(), std::vector<py::ssize_t>(source.shape(), source.shape() + source.ndim()));
    const pixels::Raster in = ph::raster_of(source, *element), target = ph::raster_of(out, *element);
    plimso::core::io::Status status;
    {
        py::gil_scoped_release release;
        status = pixels::rotate(in, target, angle, border, value);
    }
    ph::check(status);
    return out;
}

}  // namespace

PYBIND11_MODULE(dropout_rotate, m) {
    m.doc() = "Coarse dropout and rotation transforms for the augmentation operations.";
    m.attr("random") = py::module_::import("random");
    globals.bind(m);

    py::class_<CoarseDropout>(m, "CoarseDropout",
                              "Fill holes of an image with one level: between min_holes and max_holes holes, each "
                              "min_height..max_height rows by min_width..max_width columns, placed at random.")
        .def(py::init([](py::object max_holes, py::object max_height, py::object max_width, py::object min_holes,
                         py::object min_height, py::object min_width, py::object fill_value, py::object always_apply,
                         py::object p) {
                 auto or_max = [](py::object minimum, const py::object& maximum) {
                     return minimum.is_none() ? maximum : minimum;
                 };
                 return CoarseDropout{max_holes,  max_height, max_width,    or_max(min_holes, max_holes),
                                      or_max(min_height, max_height), or_max(min_width, max_width), fill_value,
                                      always_apply, p};
             }),
             py::arg("max_holes") = 8, py::arg("max_height") = 8, py::arg("max_width") = 8,
             py::arg("min_holes") = py::none(), py::arg("min_height") = py::none(), py::arg("min_width") = py::none(),
             py::arg("fill_value") = 0, py::arg("always_apply") = false, py::arg("p") = 0.5)
        .def_readwrite("max_holes", &CoarseDropout::max_holes)
        .def_readwrite("max_height", &CoarseDropout::max_height)
        .def_readwrite("max_width", &CoarseDropout::max_width)
        .def_readwrite("min_holes", &CoarseDropout::min_holes)
        .def_readwrite("min_height", &CoarseDropout::min_height)
        .def_readwrite("min_width", &CoarseDropout::min_width)
        .def_readwrite("fill_value", &CoarseDropout::fill_value)
        .def_readwrite("always_apply", &CoarseDropout::always_apply)
        .def_readwrite("p", &CoarseDropout::p)
        .def("get_params_dependent_on_targets", &dropout_params, py::arg("params"),
             "Draw the holes for params['image'] from the random module: the count "
             "randint(min_holes, max_holes), then per hole its height, width, top and left. "
             "Return {'holes': [(x1, y1, x2, y2), ...]}.")
        .def("apply", &dropout_apply, py::arg("img"), py::arg("fill_value"), py::arg("holes"),
             "Return a copy of img with every hole (x1, y1, x2, y2), cut to the image, set to fill_value.");

    py::class_<Rotate>(m, "Rotate", "Rotate an image about its centre, bilinear, keeping its size.")
        .def(py::init([](py::object limit, py::object border_mode, py::object value, py::object always_apply,
                         py::object p) { return Rotate{limit, border_mode, value, always_apply, p}; }),
             py::arg("limit") = 90, py::arg("border_mode") = static_cast<int>(pixels::Border::reflect_101),
             py::arg("value") = py::none(), py::arg("always_apply") = false, py::arg("p") = 0.5)
        .def_readwrite("limit", &Rotate::limit)
        .def_readwrite("border_mode", &Rotate::border_mode)
        .def_readwrite("value", &Rotate::value)
        .def_readwrite("always_apply", &Rotate::always_apply)
        .def_readwrite("p", &Rotate::p)
        .def("apply", &rotate_apply, py::arg("img"), py::arg("angle"),
             "Return img rotated by angle degrees counter-clockwise about its centre, bilinear, the same size; "
             "the uncovered area follows border_mode (OpenCV's codes) and, for the constant mode, value.");
}
