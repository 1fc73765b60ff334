// The coarse dropout of the dropout_rotate module: CoarseDropout, which fills
// rectangular holes of an image with one level. Its holes are drawn from the
// module's `random`; the filling is core/augment/holes.hpp.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/augment/holes.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "vexmora/plimso/transform/ops/dropout_rotate/dropout_rotate.hpp"

namespace augment = plimso::core::augment;

namespace plimso::dropout_rotate {

namespace {

// Interned texts of the attribute and key names read on every call.
struct Names {
    PyObject *image = ph::interned("image"), *shape = ph::interned("shape"), *randint = ph::interned("randint"),
             *holes = ph::interned("holes"), *min_holes = ph::interned("min_holes"),
             *max_holes = ph::interned("max_holes"), *min_height = ph::interned("min_height"),
             *max_height = ph::interned("max_height"), *min_width = ph::interned("min_width"),
             *max_width = ph::interned("max_width");
};

// Draws come from random in a fixed order: the count, then for each hole its height, width, top
// and left. A given random.seed therefore repeats the same holes. Only the first two dimensions of
// params['image'].shape are read, as height and width.
py::dict dropout_params(py::object self, py::object params) {
    const Names& n = ph::names<Names>();
    py::object shape = ph::attr(ph::item(params, py::handle(n.image)), n.shape);
    const std::int64_t height = whole(ph::item(shape, py::int_(0)));
    const std::int64_t width = whole(ph::item(shape, py::int_(1)));
    // random.randint of the process-wide generator, as it is now.
    py::object randint = ph::attr(globals.get("random"), n.randint);
    auto draw = [&randint](py::handle low, py::handle high) {
        PyObject* args[] = {low.ptr(), high.ptr()};
        // This is randint(low, high) with two positional arguments; the result passes through
        // whole, so a huge draw saturates instead of overflowing.
        return whole(ph::steal(PyObject_Vectorcall(randint.ptr(), args, 2, nullptr)));
    };
    py::object min_height = ph::attr(self, n.min_height), max_height = ph::attr(self, n.max_height);
    py::object min_width = ph::attr(self, n.min_width), max_width = ph::attr(self, n.max_width);
    const py::int_ zero(0);

    py::list holes;
    // randint includes both ends; if min_holes is above max_holes, randint raises and no holes are
    // returned.
    const std::int64_t count = draw(ph::attr(self, n.min_holes), ph::attr(self, n.max_holes));
    for (std::int64_t i = 0; i < count; ++i) {
        // A hole larger than the image is cut to it, so that its position
        // can still be drawn; a negative size gives an empty hole.
        const std::int64_t hole_height = std::clamp<std::int64_t>(draw(min_height, max_height), 0, height);
        const std::int64_t hole_width = std::clamp<std::int64_t>(draw(min_width, max_width), 0, width);
        // The hole was clamped to the image, so the upper bound is at least 0 and the range is
        // never empty. For a 100-row image with an 8-row hole, top is drawn from 0..92, so the
        // hole ends at row 100 at most.
        const std::int64_t top = draw(zero, py::int_(height - hole_height));
        const std::int64_t left = draw(zero, py::int_(width - hole_width));
        // The tuple is (x1, y1, x2, y2), columns first: left 10, top 4 and an 8 by 8 hole give
        // (10, 4, 18, 12).
        holes.append(py::make_tuple(left, top, left + hole_width, top + hole_height));
    }
    py::dict result;
    result[py::handle(n.holes)] = holes;
    return result;
}

// A fill level as the core takes it: integers exactly (saturating beyond
// 64 bits), anything else through float().
long double fill_level(py::handle value) {
    // Integers and objects with __index__ take the exact path. Beyond the long long range,
    // negatives become negative infinity and positives are tried as unsigned. For example, 2**63
    // is kept and 2**70 becomes positive infinity.
    if (PyIndex_Check(value.ptr())) {
        py::object number = ph::index(value);
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return static_cast<long double>(small);
        if (overflow < 0) return -HUGE_VALL;
        const unsigned long long big = PyLong_AsUnsignedLongLong(number.ptr());
        if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // The unsigned overflow error is cleared on purpose, because too large a level means
            // +infinity rather than an exception.
            PyErr_Clear();
            return HUGE_VALL;
        }
        return static_cast<long double>(big);
    }
    // Floats and other objects with __float__ come here; anything else raises the interpreter's
    // TypeError.
    const double real = PyFloat_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return real;
}

std::vector<augment::Hole> read_holes(py::handle holes) {
    std::vector<augment::Hole> out;
    // Each hole must unpack to exactly four values; its coordinates saturate, like the draws.
    for (py::handle hole : holes) {
        auto corners = ph::unpack<4>(hole);
        out.push_back({whole(corners[0]), whole(corners[1]), whole(corners[2]), whole(corners[3])});
    }
    return out;
}

py::array dropout_apply(py::object /*self*/, py::object img, py::object fill_value, py::object holes) {
    py::array image = ph::as_array(img);
    const auto element = ph::pixel_element_of(image.dtype());
    // The dtype is checked before the number of dimensions, so an unsupported array of any shape
    // reports its dtype.
    if (!element) ph::raise_type_error("CoarseDropout cannot fill an array of dtype " + dtype_text(image));
    if (image.ndim() != 2 && image.ndim() != 3) {
        ph::raise_value_error("CoarseDropout needs an image array of shape (height, width) or "
                              "(height, width, channels), not " + shape_text(image));
    }
    // The level and the holes are parsed before the copy, so bad arguments fail before anything is
    // allocated.
    const long double level = fill_level(fill_value);
    const std::vector<augment::Hole> chosen = read_holes(holes);
    // The caller's array is never written; the holes are filled in a dense copy, which is
    // returned.
    py::array out = ph::dense_copy(image);
    augment::fill_holes(ph::raster_of(out, *element), chosen, level);
    return out;
}

// A minimum left as None is set to its maximum once, here. With the defaults, every call makes 8
// holes of 8 by 8, and later changes to a maximum do not move its minimum.
void dropout_init(py::object self, py::object max_holes, py::object max_height, py::object max_width,
                  py::object min_holes, py::object min_height, py::object min_width, py::object fill_value,
                  py::object always_apply, py::object p) {
    ph::set_attr(self, "max_holes", max_holes);
    ph::set_attr(self, "max_height", max_height);
    ph::set_attr(self, "max_width", max_width);
    ph::set_attr(self, "min_holes", min_holes.is_none() ? max_holes : min_holes);
    ph::set_attr(self, "min_height", min_height.is_none() ? max_height : min_height);
    ph::set_attr(self, "min_width", min_width.is_none() ? max_width : min_width);
    ph::set_attr(self, "fill_value", fill_value);
    ph::set_attr(self, "always_apply", always_apply);
    ph::set_attr(self, "p", p);
}

}  // namespace

void register_dropout(py::module_& m) {
    // A plain class: its settings are ordinary instance attributes.
    py::object dropout = ph::new_class(
        "CoarseDropout", py::tuple(), m.attr("__name__"),
        "Fill holes of an image with one level: between min_holes and max_holes holes, each "
        "min_height..max_height rows by min_width..max_width columns, placed at random. A minimum "
        "left None is the maximum.");
    ph::add_initializer(dropout, &dropout_init, py::arg("max_holes") = 8, py::arg("max_height") = 8,
                        py::arg("max_width") = 8, py::arg("min_holes") = py::none(),
                        py::arg("min_height") = py::none(), py::arg("min_width") = py::none(),
                        py::arg("fill_value") = 0, py::arg("always_apply") = false, py::arg("p") = 0.5);
    // The method and parameter names follow the keyword interface its callers use, such as
    // reset_param and cutout in pixelops.
    ph::add_method(dropout, "get_params_dependent_on_targets", &dropout_params, py::arg("params"),
                   "Draw the holes for params['image'] from the random module: the count "
                   "randint(min_holes, max_holes), then per hole its height, width, top and left. "
                   "Return {'holes': [(x1, y1, x2, y2), ...]}.");
    ph::add_method(dropout, "apply", &dropout_apply, py::arg("img"), py::arg("fill_value"), py::arg("holes"),
                   "Return a copy of img with every hole (x1, y1, x2, y2), cut to the image, set to fill_value.");
    ph::set_attr(m, "CoarseDropout", dropout);
}

}  // namespace plimso::dropout_rotate
