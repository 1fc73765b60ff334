// The cutout and rotation augmentation operations. Each turns a policy level
// into its parameter through the outside `int_parameter`, does the pixel
// work with one coarse-dropout or rotation transform object that it
// reconfigures on every call, and returns an RGB Pillow image. The two
// operation objects `cutout` and `rotate` are built at import by the outside
// `TransformT`.
//
// Images cross between Pillow and arrays through the helper layer
// (pyhelp/images.hpp), which copies colour and grey pixels straight from and
// into the image's own rows.

#include <pybind11/eval.h>

#include <utility>

#include "core/augment/rotate.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "pyhelp/pyhelp.hpp"

namespace augment = plimso::core::augment;

namespace {

// Everything the module took at import (random, np, Image, the transform
// classes, TransformT, int_parameter) is read from it when used, so that
// callers can replace it.
ph::ModuleGlobals globals;

// Interned texts of the names used on every call.
struct Names {
    PyObject *random = ph::interned("random"), *np = ph::interned("np"), *Image = ph::interned("Image"),
             *int_parameter = ph::interned("int_parameter"), *size = ph::interned("size"),
             *fill_value = ph::interned("fill_value"), *value = ph::interned("value"),
             *reset_param = ph::interned("reset_param"), *get_params = ph::interned("get_params_dependent_on_targets"),
             *apply = ph::interned("apply"), *image = ph::interned("image"), *holes = ph::interned("holes"),
             *angle = ph::interned("angle");
};
// The module's names for one call, looked up in its namespace as it is now.
struct Globals {
    py::dict ns = globals.namespace_();
    py::object get(PyObject* name) const { return ph::ModuleGlobals::get(ns, name); }

    // An image as an array, and an array result as an RGB image, with the
    // module's Pillow and numpy.
    py::object to_array(py::object image) const {
        return ph::image_array(get(ph::names<Names>().Image), get(ph::names<Names>().np), std::move(image));
    }
    py::object to_rgb_image(py::object result) const {
        return ph::rgb_image(get(ph::names<Names>().Image), get(ph::names<Names>().np), std::move(result));
    }
};

// The hole-side bound of an axis: max(int(side * 0.25), 16).
py::object hole_bound(py::handle side) {
    py::object quarter = ph::steal(PyNumber_Long(ph::multiply(side, py::float_(0.25)).ptr()));
    py::int_ least(16);
    return ph::less(quarter, least) ? py::object(least) : quarter;
}

bool at_most_zero(py::handle value) {
    return ph::truth(ph::steal(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_LE)));
}

py::object cutout(const py::object& transform, py::object image, py::object level, py::object replace) {
    const Globals g;
    py::object fill = ph::item(replace, py::int_(0));
    ph::set_attr(transform, ph::names<Names>().fill_value, fill);
    auto size = ph::unpack<2>(ph::attr(image, ph::names<Names>().size));
    py::object height_bound = hole_bound(size[1]), width_bound = hole_bound(size[0]);
    py::object int_parameter = g.get(ph::names<Names>().int_parameter);
    py::object hole_height = int_parameter(level, height_bound);
    py::object hole_width = int_parameter(level, width_bound);
    if (at_most_zero(hole_height) || at_most_zero(hole_width)) return image;

    py::object array = g.to_array(image);
    ph::attr(transform, ph::names<Names>().reset_param)(hole_height, hole_width);
    py::dict params;
    params[py::handle(ph::names<Names>().image)] = array;
    py::object holes =
        ph::item(ph::attr(transform, ph::names<Names>().get_params)(params), py::handle(ph::names<Names>().holes));
    py::dict options;
    options[py::handle(ph::names<Names>().fill_value)] = fill;
    options[py::handle(ph::names<Names>().holes)] = holes;
    py::object result = ph::steal(
        PyObject_Call(ph::attr(transform, ph::names<Names>().apply).ptr(), py::make_tuple(array).ptr(), options.ptr()));
    return g.to_rgb_image(result);
}

py::object rotate(const py::object& transform, py::object image, py::object level, py::object replace) {
    const Globals g;
    ph::set_attr(transform, ph::names<Names>().value, replace);
    py::object array = g.to_array(image);
    py::object angle = g.get(ph::names<Names>().int_parameter)(level, 30);
    py::object draw = ph::attr(g.get(ph::names<Names>().random), ph::names<Names>().random)();
    if (ph::truth(ph::steal(PyObject_RichCompare(draw.ptr(), py::float_(0.5).ptr(), Py_GT)))) {
        angle = ph::steal(PyNumber_Negative(angle.ptr()));
    }
    py::dict options;
    options[py::handle(ph::names<Names>().angle)] = angle;
    py::object result = ph::steal(
        PyObject_Call(ph::attr(transform, ph::names<Names>().apply).ptr(), py::make_tuple(array).ptr(), options.ptr()));
    return g.to_rgb_image(result);
}

// The operation function of one transform object, with the signature
// impl(image, level, replace=(128, 128, 128)).
template <py::object (*Operation)(const py::object&, py::object, py::object, py::object)>
py::object operation(py::object transform) {
    return py::cpp_function(
        [transform](py::object image, py::object level, py::object replace) {
            return Operation(transform, std::move(image), std::move(level), std::move(replace));
        },
        py::name("impl"), py::arg("image"), py::arg("level"), py::arg("replace") = py::make_tuple(128, 128, 128));
}

constexpr const char* kBuilderDoc = "# always apply , prob depend by total schedule";

py::object cutout_albumentations() {
    py::object transform = globals.get("CoarseDropoutOverride")(py::arg("max_holes") = 2, py::arg("min_holes") = 1,
                                                                py::arg("always_apply") = true);
    return operation<cutout>(transform);
}

py::object rotate_albumentations() {
    // OpenCV's constant border mode.
    py::object transform = globals.get("Rotate")(py::arg("limit") = 30,
                                                 py::arg("border_mode") = static_cast<int>(augment::Border::constant),
                                                 py::arg("always_apply") = true);
    return operation<rotate>(transform);
}

// CoarseDropoutOverride.reset_param: one hole size for every hole.
void reset_param(py::object self, py::object reset_height, py::object reset_width) {
    static PyObject* const min_height = ph::interned("min_height");
    static PyObject* const max_height = ph::interned("max_height");
    static PyObject* const min_width = ph::interned("min_width");
    static PyObject* const max_width = ph::interned("max_width");
    ph::set_attr(self, min_height, reset_height);
    ph::set_attr(self, max_height, reset_height);
    ph::set_attr(self, min_width, reset_width);
    ph::set_attr(self, max_width, reset_width);
    // assert 0 < low <= high, message.format(low, high)
    auto check = [&self](PyObject* low_name, PyObject* high_name, const char* message) {
        py::object low = ph::attr(self, low_name), high = ph::attr(self, high_name);
        const bool valid = ph::less(py::int_(0), low) &&
                           ph::truth(ph::steal(PyObject_RichCompare(low.ptr(), high.ptr(), Py_LE)));
        if (!valid) ph::raise_assertion(py::str(py::str(message).attr("format")(low, high)));
    };
    check(min_height, max_height, "min_height:{}, max_height:{}");
    check(min_width, max_width, "min_width:{}, max_width:{}");
}

}  // namespace

PYBIND11_MODULE(pixelops, m) {
    m.doc() = "Cutout and rotation augmentation operations driven by a policy level.";

    // Loaded in this order; a missing module or name fails the import.
    ph::set_attr(m, "random", py::module_::import("random"));
    ph::set_attr(m, "np", py::module_::import("numpy"));
    py::dict scope;
    py::exec("from vexmora.plimso.transform.ops.dropout_rotate import CoarseDropout, Rotate\n"
             "from vexmora.plimso.transform.ops.aug_utils import TransformT, int_parameter, float_parameter, "
             "PARAMETER_MAX\n"
             "from PIL import Image\n",
             scope);
    for (const char* name : {"CoarseDropout", "Rotate", "TransformT", "int_parameter", "float_parameter",
                             "PARAMETER_MAX", "Image"}) {
        ph::set_attr(m, name, scope[name]);
    }
    globals.bind(m);

    // Derived from CoarseDropout as a class statement would derive it.
    py::object override_class = ph::new_class("CoarseDropoutOverride", py::make_tuple(m.attr("CoarseDropout")),
                                              m.attr("__name__"), "CoarseDropoutOverride");
    ph::add_method(override_class, "reset_param", &reset_param, py::arg("reset_height"), py::arg("reset_width"),
                   "Set min_height and max_height to reset_height, min_width and max_width to reset_width; "
                   "both pairs must satisfy 0 < min <= max.");
    ph::set_attr(m, "CoarseDropoutOverride", override_class);

    m.def("cutout_albumentations", &cutout_albumentations, kBuilderDoc);
    m.def("rotate_albumentations", &rotate_albumentations, kBuilderDoc);

    ph::set_attr(m, "cutout", globals.get("TransformT")("Cutout", cutout_albumentations()));
    ph::set_attr(m, "rotate", globals.get("TransformT")("Rotate", rotate_albumentations()));
}
