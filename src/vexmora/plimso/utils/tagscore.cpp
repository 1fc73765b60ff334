// Average precision per class and its mean for multi-label scores. Arrays
// are read in place through the buffer protocol; the scoring runs without
// the GIL, over the worker threads of a job for all but short work, while
// the calling thread waits and watches for signals.

#include <pybind11/numpy.h>

#include <optional>
#include <string>

#include "core/metrics/average_precision.hpp"
#include "pyhelp/buffers.hpp"
#include "pyhelp/pyhelp.hpp"

namespace metrics = plimso::core::metrics;
namespace raster = plimso::core::raster;

namespace {

// The element type of an argument's buffer; anything but booleans, integers
// and real floating point numbers is refused with a TypeError naming it.
raster::Element element_type(const ph::Buffer& buffer, const char* name, bool& swapped) {
    const auto [format, big_endian] = buffer.element_format();
    std::optional<raster::Element> element;
    if (format.size() == 1) element = raster::element_of(format[0], static_cast<std::size_t>(buffer.itemsize()));
    if (!element) {
        ph::raise_type_error(std::string(name) + " must hold booleans, integers or real numbers, not '" +
                             std::string(buffer.format()) + "'");
    }
    // A boolean is one byte: it has no byte order.
    swapped = big_endian && *element != raster::Element::boolean;
    return *element;
}

// An argument's array, held for the call, with its core view: column 0 of a
// one-dimensional array, or the whole of a two-dimensional one.
struct Array {
    ph::Buffer buffer;
    const char* name;

    Array(py::handle object, const char* name) : name(name) {
        if (!buffer.acquire(object)) {
            ph::raise_type_error(std::string(name) + " must be a numeric array, not " + Py_TYPE(object.ptr())->tp_name);
        }
    }

    metrics::Matrix matrix() const {
        bool swapped = false;
        const raster::Element element = element_type(buffer, name, swapped);
        if (buffer.ndim() == 1) {
            return metrics::vector_view(buffer.data(), element, swapped, buffer.shape(0), buffer.stride(0));
        }
        return metrics::Matrix{buffer.data(),   element,          swapped,         buffer.shape(0),
                               buffer.shape(1), buffer.stride(0), buffer.stride(1)};
    }
};

void require_vectors(const Array& a, const Array& b) {
    // A zero-dimensional buffer has no shape to read.
    auto length = [](const Array& x) { return x.buffer.ndim() > 0 ? std::int64_t{x.buffer.shape(0)} : 0; };
    ph::check(metrics::check_vector_pair(a.name, a.buffer.ndim(), length(a), b.name, b.buffer.ndim(), length(b)));
}

// Scores every class into the scorer's output: short work on this thread,
// anything longer on the job's threads, so that Ctrl-C ends a long call.
void score(const metrics::Matrix& y_true, const metrics::Matrix& y_score, double* out, bool distinct) {
    // Taking the last threshold of an empty column is an index error.
    if (y_score.cols > 0 && y_score.rows == 0) ph::raise_index_error(metrics::kEmptyColumnMessage);
    ph::KeptError kept;
    ph::Waiter waiter(kept);
    kept.check(metrics::score_classes(y_true, y_score, out, distinct, waiter));
}

double voc_ap(py::object rec, py::object prec, py::object use_07_metric) {
    const bool eleven = ph::truth(use_07_metric);
    Array r(rec, "rec"), p(prec, "prec");
    require_vectors(r, p);
    const metrics::Matrix rm = r.matrix(), pm = p.matrix();
    plimso::core::Result<double> ap = [&] {
        py::gil_scoped_release release;
        return metrics::voc_ap(rm, pm, eleven);
    }();
    ph::check(ap.status());
    return *ap;
}

double precision_recall_one_class(py::object y_true, py::object y_score, py::object distinct_threshold) {
    Array t(y_true, "y_true"), s(y_score, "y_score");
    require_vectors(t, s);
    const metrics::Matrix tm = t.matrix(), sm = s.matrix();
    // Only a value equal to False selects one threshold per sample.
    const bool distinct = !ph::equals(distinct_threshold, Py_False);
    double ap = 0;
    score(tm, sm, &ap, distinct);
    return ap;
}

py::object map_calculate(py::object y_true, py::object y_score, py::object return_ap) {
    Array t(y_true, "y_true"), s(y_score, "y_score");
    if (!t.buffer.same_shape(s.buffer)) {
        ph::raise_assertion(py::str("y_true shape {} is different from y_score shape {}!")
                                .format(t.buffer.shape_tuple(), s.buffer.shape_tuple()));
    }
    const int ndim = s.buffer.ndim();
    if (ndim == 0) ph::raise_index_error("tuple index out of range");
    // A one-dimensional array has as many classes as elements; only when there
    // is a first one does taking its column fail.
    if (ndim == 1 && s.buffer.shape(0) > 0) {
        ph::raise_index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
    }
    if (ndim > 2) {
        ph::raise_value_error("y_true and y_score must be two-dimensional, not " + std::to_string(ndim) +
                              "-dimensional");
    }
    metrics::Matrix tm, sm;  // no class at all for an empty one-dimensional array
    if (ndim == 2) {
        tm = t.matrix();
        sm = s.matrix();
    }

    py::array_t<double> per_class(sm.cols);
    double* out = per_class.mutable_data();
    score(tm, sm, out, true);
    const double mAP = metrics::mean(out, std::size_t(sm.cols));
    if (sm.cols == 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) != 0) {
        throw py::error_already_set();
    }
    if (ph::truth(return_ap)) return py::make_tuple(mAP, per_class);
    return py::float_(mAP);
}

}  // namespace

PYBIND11_MODULE(tagscore, m) {
    py::object numpy = py::module_::import("numpy");
    ph::set_attr(m, "kEps", numpy.attr("finfo")(numpy.attr("float64")).attr("eps"));

    m.def("voc_ap", &voc_ap, py::arg("rec"), py::arg("prec"), py::arg("use_07_metric") = false,
          "Average precision of one recall/precision curve: the 11-point form when use_07_metric is true, "
          "else the area under the interpolated curve.");
    m.def("precision_recall_one_class", &precision_recall_one_class, py::arg("y_true"), py::arg("y_score"),
          py::arg("distinct_threshold") = true,
          "Average precision (area form) of one class, one threshold per distinct score or, when "
          "distinct_threshold == False, one per sample.");
    m.def("map_calculate", &map_calculate, py::arg("y_true"), py::arg("y_score"), py::arg("return_ap") = false,
          "Mean over the classes (columns) of their average precision; with return_ap, the pair "
          "(mean, per-class array).");
}
